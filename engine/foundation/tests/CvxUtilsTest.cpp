/*
 * Pins down the text forms of numbers, the parsing of numbers, and the character, identifier and
 * quoting rules that go with them. The tests are mostly tables of input and expected result, run
 * in one loop that prints the failing input. Formatting and parsing meet at the edges of the
 * double range, where a 15-digit text can lie beyond the largest double and must still be read
 * back. The integer parser is also checked against itself, by sending the same number along two
 * routes.
 */
#include "CvxUtils.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/rtl/Unicode.h"

TEST(CvxUtils, InvariantSettingsUseAPoint) {
  // The settings are filled in here and must be set up before they are read.
  InitInvariantFormatSettings();
  EXPECT_EQ(InvariantFormatSettings().DecimalSeparator, u'.');
  EXPECT_EQ(InvariantFormatSettings().LongMonthNames[0], u"January");
}

TEST(CvxUtils, FloatToStrPoint) {
  // At most 15 significant digits are written, so 1/3 ends after fifteen 3s. 123456789012345 has
  // 15 digits and stays plain, while 1e15 has 16 and takes an exponent. At the small end 0.0001 is
  // still plain and 0.00001 becomes 1E-5. The exponent carries no plus sign and no leading zeros.
  struct Case {
    double X;
    const char16_t* Expected;
  } cases[] = {
      {0, u"0"},           {1.5, u"1.5"},         {-2.25, u"-2.25"},
      {0.1, u"0.1"},       {1.0 / 3, u"0.333333333333333"},
      {123456789012345.0, u"123456789012345"},   {1e15, u"1E15"},
      {1e20, u"1E20"},     {1.5e-7, u"1.5E-7"},   {0.0001, u"0.0001"},
      {0.00001, u"1E-5"},  {-1.25e-300, u"-1.25E-300"},
      {std::numeric_limits<double>::infinity(), u"INF"},
      {std::numeric_limits<double>::quiet_NaN(), u"NAN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStrPoint(c.X), c.Expected) << c.X;
}

TEST(CvxUtils, FixedForms) {
  // No exponent is used here, however large the value. Values too small for the decimals become a
  // plain 0, and -1e-20 loses its sign with them.
  struct Case {
    double X;
    const char16_t* Expected;
  } fixed[] = {{42, u"42"},        {-7, u"-7"},       {1e20, u"100000000000000000000"},
               {123.456, u"123.456"}, {0.5, u"0.5"},   {-0.125, u"-0.125"},
               {1e-16, u"0"},      {-1e-20, u"0"},    {1.1, u"1.1"}};
  for (const auto& c : fixed) EXPECT_EQ(FloatToStrFixed(c.X), c.Expected) << c.X;

  // A negative number of decimals writes as many as the value needs; 0 and above is an exact
  // count.
  EXPECT_EQ(FloatToAnsiStr(-1, 2.5), "2.5");
  EXPECT_EQ(FloatToAnsiStr(3, 2.5), "2.500");
  EXPECT_EQ(FloatToAnsiStr(0, 2.5), "2");  // halves to even, as the platform rounds
  // The sign goes when rounding leaves only zeros.
  EXPECT_EQ(FloatToAnsiStr(2, -0.001), "0.00");
  char buf[32];
  // The limit counts characters without the terminator, so 31 fits a buffer of 32. The text ends
  // after 15 decimals even though more would fit; with a limit of 4 it is cut to "1.50".
  FloatToAnsiBuf(buf, 31, 1.5);
  EXPECT_STREQ(buf, "1.500000000000000");
  FloatToAnsiBuf(buf, 4, 1.5);
  EXPECT_STREQ(buf, "1.50");
}

TEST(CvxUtils, FormatNumberAnsi) {
  // Padding goes on the left: "-1,234,567.89" has 13 characters, so width 15 adds two blanks and
  // width 12 adds none. A Sep of 0 means no grouping. A width of 200 yields 80 characters, 79 pads
  // and the digit.
  struct Case {
    int Width, Decimals;
    char Sep, Dec, Pad;
    double X;
    std::string Expected;
  } cases[] = {
      {15, 2, ',', '.', ' ', -1234567.891, "  -1,234,567.89"},
      {12, 2, ',', '.', ' ', -1234567.891, "-1,234,567.89"},  // longer than Width: whole
      {0, 2, '.', ',', 0, 1234567.891, "1.234.567,89"},
      {8, 0, ',', '.', '*', 1234, "***1,234"},
      {0, 0, ',', '.', 0, -123, "-123"},                      // no separator after the sign
      {0, 0, ',', '.', 0, -1234, "-1,234"},
      {0, 20, 0, '.', 0, 1.5, "1.50000000000"},               // at most 11 decimals
      {0, 2, 0, 0, 0, 1.5, "1.50"},                           // no decimal character: the point stays
      {200, 0, 0, '.', '0', 7, std::string(79, '0') + "7"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatNumberAnsi(c.Width, c.Decimals, c.Sep, c.Dec, c.Pad, c.X), c.Expected) << c.X;
  // 1e50 has 51 digits before the point, but the result ends at 40 characters.
  EXPECT_EQ(FormatNumberAnsi(0, 0, 0, '.', 0, 1e50).size(), 40u);
}

TEST(CvxUtils, SpellDigits) {
  EXPECT_EQ(SpellDigits(0), "zero");
  // The sign is not spelled, only the digits.
  EXPECT_EQ(SpellDigits(-203), "two*zero*three");
  EXPECT_EQ(SpellDigits(1234567890), "one*two*three*four*five*six*seven*eight*nine*zero");
  // The smallest int64 has no positive counterpart, so its digits cannot be had by simply negating
  // it.
  EXPECT_EQ(SpellDigits(INT64_MIN), "nine*two*two*three*three*seven*two*zero*three*six*eight*five*four*seven*seven*five*eight*zero*eight");
}

TEST(CvxUtils, FloatParsing) {
  // Value counts only where Valid is true. Blanks are accepted before and after the number but not
  // inside it, and a number that overflows or underflows to nothing is refused, not turned into
  // infinity or 0.
  struct Case {
    const char* Text;
    bool Valid;
    double Value;
  } cases[] = {
      {"1.5", true, 1.5},     {"-2", true, -2},      {"+.5", true, 0.5},   {"1.", true, 1},
      {"  3e2", true, 300},   {"1E-2", true, 0.01},  {"2.5 ", true, 2.5},  {"", false, 0},
      {"1,5", false, 0},      {"abc", false, 0},     {"1e", false, 0},     {".", false, 0},
      {"inf", false, 0},      {"1e999", false, 0},   {"1 2", false, 0},    {"--1", false, 0},
      // The largest double in its 15-digit form rounds up past it; up to
      // that text it is the largest double, beyond it out of range.
      {"1.79769313486232E308", true, DBL_MAX},      {"-1.79769313486232E308", true, -DBL_MAX},
      {"1.797693134862316E308", true, DBL_MAX},     {"1.79769313486233E308", false, 0},
      {"1.8E308", false, 0},                        {"4.94065645841247E-324", true, 4.9406564584124654e-324},
      {"1e-400", false, 0},
  };
  for (const auto& c : cases) {
    // No row expects -99, so a parser that reports success without storing a value is caught.
    double x = -99;
    EXPECT_EQ(TryStrToFloatPoint(Utf8ToUtf16(c.Text), x), c.Valid) << c.Text;
    if (c.Valid) {
      EXPECT_DOUBLE_EQ(x, c.Value) << c.Text;
      EXPECT_DOUBLE_EQ(StrToFloatPointAnsi(c.Text), c.Value) << c.Text;
    }
  }
  double x;
  EXPECT_FALSE(TryStrToFloatPoint(u"\uFF11", x));  // a full-width digit is no digit
  // A leading blank is accepted; the value is compared as a long double.
  EXPECT_EQ(ValToFloat(" -1.25e1"), -12.5L);
}

TEST(CvxUtils, FloatParsingErrors) {
  try {
    StrToFloatPoint(u"1,5");
    FAIL() << "no exception";
  } catch (const EkqConvertError& e) {
    EXPECT_EQ(e.Message(), u"Invalid double: \"1,5\"");
  }
  try {
    // The message shows the text unquoted, so its own trailing blank and the one before "is" make
    // two in a row.
    ValToFloat("2.5 ");  // no trailing blanks here
    FAIL() << "no exception";
  } catch (const EkqConvertError& e) {
    EXPECT_EQ(e.Message(), u"2.5  is not a valid floating point number");
  }
  EXPECT_THROW(StrToFloatPointAnsi("x"), EkqConvertError);
}

TEST(CvxUtils, IntegerParsing) {
  // Value is compared only for the widths marked valid. 2147483648 is one above the int32 maximum
  // and therefore fits 64 bits only. Unlike the float parser, both refuse a trailing blank.
  struct Case {
    const char* Text;
    bool Valid32, Valid64;
    int64_t Value;
  } cases[] = {
      {"42", true, true, 42},
      {"  -7", true, true, -7},
      {"+13", true, true, 13},
      {"2147483647", true, true, 2147483647},
      {"2147483648", false, true, 2147483648LL},
      {"-9223372036854775808", false, true, INT64_MIN},
      {"9223372036854775808", false, false, 0},
      {"", false, false, 0},
      {"12a", false, false, 0},
      {"+-1", false, false, 0},
      {"1 ", false, false, 0},
  };
  for (const auto& c : cases) {
    int32_t n32 = 0;
    int64_t n64 = 0;
    EXPECT_EQ(TryShortStrToInt(ShortString(c.Text), n32), c.Valid32) << c.Text;
    EXPECT_EQ(TryStrToBigInt(Utf8ToUtf16(c.Text), n64), c.Valid64) << c.Text;
    if (c.Valid32) {
      EXPECT_EQ(n32, c.Value);
    }
    if (c.Valid64) {
      EXPECT_EQ(n64, c.Value);
    }
  }
}

// Plain digit texts take a short way; a leading blank sends the same number
// through the general scan, which must agree on validity and value at every
// width, for both signs, leading zeros and the overflow edges included.
TEST(CvxUtils, IntegerParsingShortWayAgreesWithGeneralScan) {
  // Digits of other scripts are in the list because they must be refused on both routes, alone or
  // after a plain digit.
  std::vector<std::string> texts = {"",   "-",   "+5",   "-0",  "0",   "12a", "1-",  "--1", "-+1", "1 ",
                                    " 1", "0x1", "1.0",  "1e3", "٣",   "1٣",  "１",  "9223372036854775807",
                                    "9223372036854775808", "-9223372036854775808", "-9223372036854775809"};
  // Width 3 gives "999", "100" and "007", each also with a minus. The largest int64 has 19 digits,
  // so widths up to 22 cross the overflow edge, while the zero-led form stays 7 at every width.
  for (size_t width = 1; width <= 22; ++width)
    for (const std::string& digits :
         {std::string(width, '9'), "1" + std::string(width - 1, '0'), std::string(width - 1, '0') + "7"}) {
      texts.push_back(digits);
      texts.push_back("-" + digits);
    }
  for (const std::string& text : texts) {
    const std::u16string wide = Utf8ToUtf16(text);
    // Different start values, so a route that claims success without storing a result shows up as
    // a mismatch.
    int64_t shortWay = -1, general = -2;
    const bool valid = TryStrToBigInt(wide, shortWay);
    EXPECT_EQ(valid, TryStrToBigInt(u" " + wide, general)) << text;
    if (valid) {
      EXPECT_EQ(shortWay, general) << text;
    }
  }
  int64_t n = 0;
  EXPECT_TRUE(TryStrToBigInt(u"-000000000000000012", n));
  EXPECT_EQ(n, -12);
  EXPECT_TRUE(TryStrToBigInt(u"999999999999999999", n));
  EXPECT_EQ(n, 999999999999999999LL);
  // The view is three characters long, so the null character belongs to the text and makes it
  // invalid instead of ending it.
  EXPECT_FALSE(TryStrToBigInt(std::u16string_view(u"12\0", 3), n));
}

TEST(CvxUtils, SmallNumberHelpers) {
  // Out-of-range values stop at plus or minus 2147483647. The lower limit is symmetric, so even
  // -2147483648, which an int32 can hold, becomes -2147483647. Halves go to the even neighbour:
  // 2.5 gives 2, 3.5 gives 4. NaN gives 0.
  struct Case {
    double X;
    int32_t Expected;
  } cases[] = {{1e12, 2147483647}, {-1e12, -2147483647}, {-2147483648.0, -2147483647}, {2.5, 2},
               {3.5, 4},           {-2.5, -2},           {0.49, 0},                     {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(DoubleToIntSat(c.X), c.Expected) << c.X;
  // A hundredth of the total, rounded down but at least 1: 12345 gives 123, and 99 gives 1 instead
  // of 0.
  EXPECT_EQ(PercentStep(0), 1);
  EXPECT_EQ(PercentStep(99), 1);
  EXPECT_EQ(PercentStep(12345), 123);
  EXPECT_TRUE(IsDigitChar(u'7'));
  EXPECT_FALSE(IsDigitChar(u'a'));
}

TEST(CvxUtils, CharacterClasses) {
  for (char16_t c : std::u16string(u"-09@AZaz_ÄÖÜäöüß")) {
    EXPECT_TRUE(IsWordChar(c)) << int(c);
    // Narrowing keeps the low byte, which for these characters is their Latin-1 code, so both
    // versions must agree.
    EXPECT_TRUE(IsWordCharAnsi(static_cast<char>(c))) << int(c);
  }
  for (char16_t c : std::u16string(u" !.ÉéŐ\x7F")) EXPECT_FALSE(IsWordChar(c)) << int(c);
  EXPECT_FALSE(IsWordCharAnsi('\xE9'));
  for (char16_t c : std::u16string(u"AzÄüß")) EXPECT_TRUE(IsLetterChar(c)) << int(c);
  for (char16_t c : std::u16string(u"0_-é")) EXPECT_FALSE(IsLetterChar(c)) << int(c);
  EXPECT_TRUE(IsLatin1Printable(u' '));
  EXPECT_TRUE(IsLatin1Printable(u'ÿ'));
  EXPECT_FALSE(IsLatin1Printable(u'\x1F'));
  EXPECT_FALSE(IsLatin1Printable(u'Ő'));
}

TEST(CvxUtils, Identifiers) {
  // 0 means usable, 1 a bad length (empty or over 40 characters), 2 a bad character. The first
  // character must be a letter, and ß does not count there although it may follow later; a hyphen
  // or underscore is also fine only after the first.
  struct Case {
    std::u16string Name;
    int Expected;
  } cases[] = {
      {u"Größe", 0},           {u"Kunden", 0},  {u"Straße-1", 0},  {u"Ära_2", 0},
      {std::u16string(40, u'a'), 0},             {std::u16string(41, u'a'), 1},
      {u"", 1},                {u"9a", 2},      {u"_x", 2},        {u"a b", 2},
      {u"ßa", 2},              {u"Élan", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckIdentifierName(c.Name), c.Expected) << Utf16ToUtf8(c.Name);

  // Blanks become underscores and other unusable characters are dropped, so "x.y z" gives "xy_z".
  // Length is not touched: 50 characters stay 50, which is more than CheckIdentifierName accepts.
  struct Repair {
    std::u16string Text, Expected;
  } repairs[] = {{u"9 lives!", u"A_lives"}, {u"", u""}, {u"Größe", u"Größe"}, {u"x.y z", u"xy_z"},
                 {std::u16string(50, u'b'), std::u16string(50, u'b')}};
  for (const auto& r : repairs) EXPECT_EQ(MakeIdentifierName(r.Text), r.Expected) << Utf16ToUtf8(r.Text);
}

TEST(CvxUtils, QuoteStringLiteral) {
  // Single quotes are the default, and double quotes are used when the text holds a single quote.
  // With both kinds the text is split into pieces joined by +, each quoted with the kind it does
  // not contain: it's "x" becomes "it's " and '"x"'.
  struct Case {
    std::u16string Text, Expected;
  } cases[] = {
      {u"", u"''"},
      {u"abc", u"'abc'"},
      {u"it's", u"\"it's\""},
      {u"say \"hi\"", u"'say \"hi\"'"},
      {u"it's \"x\"", u"\"it's \"+'\"x\"'"},
      {u"\"'\"", u"'\"'+\"'\"+'\"'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteStringLiteral(c.Text), c.Expected) << Utf16ToUtf8(c.Text);
}
