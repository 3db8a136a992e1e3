/*
 * Checks how texts are compared, folded and converted, for the built-in order and for system
 * locales. Comparison ignores case, accents and ligatures unless an option asks for them, and
 * gives -1, 0 or 1. The wide and the ANSI functions must agree, so many tests run the same words
 * through both. The later tests cover collation names, locale data, case mapping and the code page
 * and OEM conversions.
 */
#include "CvxCollation.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "platform/text/CodePage.h"
#include "platform/rtl/Unicode.h"

namespace {

// With no option set, case, accents and ligatures all make no difference.
constexpr TStrCmpOptions kNone{};
constexpr TStrCmpOptions kAccent{scoAccentSensitive};
constexpr TStrCmpOptions kLigature{scoLigatureSensitive};
constexpr TStrCmpOptions kCase{scoCaseSensitive};

// The compare functions take the first length before the options and the second one last; these
// wrappers keep that order in one place.
int Builtin(std::u16string_view a, std::u16string_view b, TStrCmpOptions o) {
  return CompareStrBuiltin(a.data(), b.data(), static_cast<int32_t>(a.size()), o, static_cast<int32_t>(b.size()));
}

int BuiltinAnsi(std::string_view a, std::string_view b, TStrCmpOptions o) {
  return CompareAnsiStrBuiltin(a.data(), b.data(), static_cast<int32_t>(a.size()), o, static_cast<int32_t>(b.size()));
}

int General(std::u16string_view a, std::u16string_view b, TStrCmpOptions o, uint32_t locale = CVX_LOCALE_BUILTIN) {
  return CompareStrLocale(a.data(), b.data(), static_cast<int32_t>(a.size()), o, locale, static_cast<int32_t>(b.size()));
}

std::string Ansi1252(std::u16string_view s) { return Utf16ToAnsi(s, CP_WINDOWS_1252); }

}  // namespace

// Letters decide first, and an accent or a ligature counts only when they are alike to the end. So
// "xéa" stands before "xéb" even with accents on, while "éa" beats "ea". With case on, capitals
// come first: "abc" is greater than "ABC".
TEST(CvxCollation, BuiltinOrder) {
  struct Case {
    std::u16string A, B;
    TStrCmpOptions Options;
    int Expected;
  } cases[] = {
      {u"Strasse", u"Straße", kNone, 0},
      {u"ab", u"abc", kNone, -1},
      {u"a^b", u"a b", kNone, 0},
      {u"café", u"CAFE", kNone, 0},
      {u"abc", u"ABD", kNone, -1},
      {u"abc", u"ABC", kCase, 1},
      {u"cafe", u"café", kAccent, -1},
      {u"éa", u"ea", kAccent, 1},
      {u"éé", u"ée", kAccent, 1},   // same first accent: the next one decides
      {u"éaé", u"éaa", kAccent, 1},
      {u"eé", u"ée", kAccent, -1},  // the earlier accent is greater
      {u"Straße", u"Strasse", kLigature, -1},
      {u"ßé", u"ssé", kAccent, 0},  // positions count folded characters
      {u"\x7F", u"\xFF", kNone, 1},
      {u"\x7F", u"\u20AC", kNone, 1},
      {u"\x7F", u"\uFFFF", kNone, 0},
      {u"\u0150", u"\u00D6", kNone, 1},  // above 0xFF: by code, never folded
      {u"", u"", kNone, 0},
      {u"", u"a", kNone, -1},
      // the same first characters, then the difference
      {u"tip12", u"tip3", kNone, -1},
      {u"xéa", u"xéb", kAccent, -1},
      {u"éxé", u"éxe", kAccent, 1},  // an accent in the shared part decides nothing
      {u"aßb", u"aßa", kNone, 1},
      {u"aßs", u"aßß", kNone, -1},   // the second s of ß against the s of "s"
      {u"Straße", u"Straßex", kNone, -1},
      {u"abé", u"abE", kNone, 0},
      {u"xAb", u"xaC", kNone, -1},  // the first difference folds alike
      {u"ab", u"aB", kCase, 1},
      {u"a^", u"a!", kNone, -1},    // '^' counts as a blank
      {u"a\x7F", u"az", kNone, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Builtin(c.A, c.B, c.Options), c.Expected) << Utf16ToUtf8(c.A) << " / " << Utf16ToUtf8(c.B);
    // Swapped arguments must give the opposite sign, or a sort could not rely on the order.
    EXPECT_EQ(Builtin(c.B, c.A, c.Options), -c.Expected) << Utf16ToUtf8(c.B) << " / " << Utf16ToUtf8(c.A);
  }
}

// Every pair of words is compared in both encodings under each option.
TEST(CvxCollation, BuiltinAnsiMatchesWide) {
  const char16_t* words[] = {u"Straße", u"strasse", u"café", u"CAFE", u"ÿ", u"Ö", u"a^b", u"a b", u"x\x7F", u"xz"};
  for (TStrCmpOptions o : {kNone, kAccent, kLigature, kCase})
    for (auto a : words)
      for (auto b : words) EXPECT_EQ(BuiltinAnsi(Ansi1252(a), Ansi1252(b), o), Builtin(a, b, o)) << Utf16ToUtf8(a);
  EXPECT_EQ(BuiltinAnsi("\x7F", "\xFF", kNone), 1);
}

// A leading run below 0x80 is compared by a shorter path than the rest: the
// same texts behind one letter above 0xFF (unaccented, never folded), which
// always takes the long path, keep their order, for random texts of plain,
// special and accented letters, wide and ANSI.
TEST(CvxCollation, PlainLeadingRunsKeepTheOrder) {
  // Plain letters, the specially treated characters and accented letters are mixed, so that words
  // often differ just where the short path ends.
  const char16_t Letters[] = u"aAbBzZ09 ^\x7F\x01-éÉßþ\xFF";
  // A fixed seed gives the same words in every run, so a failure can be repeated.
  std::mt19937 Random(10400);
  auto Word = [&] {
    std::u16string W(Random() % 6, u' ');
    // The array also holds the closing zero of the literal; the minus 1 keeps it out of the words.
    for (char16_t& C : W) C = Letters[Random() % (std::size(Letters) - 1)];
    return W;
  };
  for (int I = 0; I < 4000; ++I) {
    const std::u16string A = Word(), B = Word();
    // The values 0 to 7 walk through the combinations of the three options.
    const TStrCmpOptions O = TStrCmpOptions::FromBits(static_cast<uint8_t>(I % 8));
    SCOPED_TRACE(Utf16ToUtf8(A) + " / " + Utf16ToUtf8(B) + " / " + std::to_string(I % 8));
    const int Long = Builtin(u"\u0150" + A, u"\u0150" + B, O);
    EXPECT_EQ(Builtin(A, B, O), Long);
    // The letter Ő does not exist in code page 1252, so the ANSI result is held against the wide
    // one.
    EXPECT_EQ(BuiltinAnsi(Ansi1252(A), Ansi1252(B), O), Long);
  }
}

// A zero at the end sorts behind every text that starts with the same prefix, yet before the next
// prefix: "ab" with a zero is greater than "abc" and less than "ac". That makes it usable as the
// upper end of a prefix range.
TEST(CvxCollation, FinalZeroIsUpperBoundOfItsPrefix) {
  // The length is needed, as the constructor would otherwise stop at the zero.
  const std::u16string abZero(u"ab\0", 3);
  struct Case {
    std::u16string A, B;
    int Expected;
  } cases[] = {
      {abZero, u"abc", 1}, {abZero, u"ac", -1}, {abZero, u"ab", 1}, {abZero, u"aa", 1},
      {abZero, std::u16string(u"ac\0", 3), -1}, {abZero, abZero, 0}, {abZero, u"ABX", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(General(c.A, c.B, kNone), c.Expected) << Utf16ToUtf8(c.B);
    EXPECT_EQ(General(c.B, c.A, kNone), -c.Expected) << Utf16ToUtf8(c.B);
  }
}

// The count reports how many characters of the text matched the part, not the part's own length:
// "Straße" uses 7 characters of "Strasse!", and "Strasse" uses 6 of "Straße!".
TEST(CvxCollation, ComparePrefix) {
  struct Case {
    std::u16string Text, Part;
    TStrCmpOptions Options;
    int Expected, Used;
  } cases[] = {
      {u"abcdef", u"abc", kNone, 0, 3},
      {u"abcdef", u"ABD", kNone, -1, 3},
      {u"ab", u"abc", kLigature, -1, 2},  // the text ends inside the part
      {u"Strasse!", u"Straße", kNone, 0, 7},
      {u"Straße!", u"Strasse", kNone, 0, 6},
      {u"Straße", u"Straße", kLigature, 0, 6},
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, so a count that was not written would be noticed.
    int32_t used = -1;
    EXPECT_EQ(ComparePrefix(c.Text.data(), c.Part.data(), static_cast<int32_t>(c.Text.size()), used, c.Options,
                            CVX_LOCALE_BUILTIN, static_cast<int32_t>(c.Part.size())),
              c.Expected)
        << Utf16ToUtf8(c.Text) << " / " << Utf16ToUtf8(c.Part);
    EXPECT_EQ(used, c.Used) << Utf16ToUtf8(c.Text);
  }
  int32_t used = 0;
  // A length of -1 means that the text ends at its zero.
  EXPECT_EQ(ComparePrefix(u"hello", u"he", -1, used, kNone, CVX_LOCALE_BUILTIN, -1), 0);
  EXPECT_EQ(used, 2);
  // The literal is split because the e would otherwise be read as a further hex digit.
  EXPECT_EQ(ComparePrefixAnsi("Strasse", "Stra\xDF" "e", 7, used, kNone, CVX_LOCALE_BUILTIN, 6), 0);
  EXPECT_EQ(used, 7);
}

// Names fold ligatures too, so ß matches SS.
TEST(CvxCollation, IdentifiersIgnoreCaseAndAccents) {
  EXPECT_EQ(CompareIdentifiers(u"Kunden", u"KUNDEN"), 0);
  EXPECT_EQ(CompareIdentifiers(u"Größe", u"GROSSE"), 0);
  EXPECT_EQ(CompareIdentifiers(u"a", u"b"), -1);
  EXPECT_EQ(CompareShortStrIdentifiers(ShortString("Datas"), ShortString("DATAS")), 0);
  EXPECT_EQ(CompareShortStrIdentifiers(ShortString("Datas"), ShortString("Datas_tmp")), -1);
}

TEST(CvxCollation, LocaleComparison) {
  const uint32_t german = LocaleIdFromName(u"German");
  // An unknown name gives 0, and without the German locale the following comparisons would mean
  // nothing.
  ASSERT_NE(german, 0u);
  EXPECT_EQ(General(u"Äpfel", u"apfel", kNone, german), 0);
  EXPECT_EQ(General(u"Äpfel", u"apfel", kAccent, german), 1);
  // The system locale puts small letters first, the reverse of the built-in order.
  EXPECT_EQ(General(u"apfel", u"Apfel", kCase, german), -1);
  const std::string a = Ansi1252(u"Äpfel"), b = "apfel";
  EXPECT_EQ(CompareAnsiStrLocale(a.data(), b.data(), 5, kNone, german, 5), 0);
  try {
    General(u"a", u"b", kNone, 9999);
    FAIL() << "no exception";
  } catch (const ERtlException& e) {
    // The parentheses hold the locale's name, which is empty for an unknown number.
    EXPECT_EQ(e.Message(), u"Locale 9999 () is not supported on this computer.");
  }
}

// The suffixes choose the options, in any letter case, but the name in front must match exactly,
// so "corvodb" is not found. The built-in name alone is sensitive to ligatures and accents; any
// suffix turns the ligatures off, and _AI the accents as well.
TEST(CvxCollation, CollationNames) {
  const uint32_t english = LocaleIdFromName(u"english");
  const uint32_t german = LocaleIdFromName(u"German");
  ASSERT_NE(english, 0u);
  struct Case {
    std::u16string Name;
    bool Found;
    uint32_t Locale;
    TStrCmpOptions Options;
  } cases[] = {
      {u"", true, CVX_LOCALE_BUILTIN, {scoLigatureSensitive, scoAccentSensitive}},
      {u"CorvoDB", true, CVX_LOCALE_BUILTIN, {scoLigatureSensitive, scoAccentSensitive}},
      {u"CorvoDB_CI", true, CVX_LOCALE_BUILTIN, {scoAccentSensitive}},
      {u"CorvoDB_cs_ai", true, CVX_LOCALE_BUILTIN, {scoCaseSensitive}},
      {u"English_CI_AI", true, english, {}},
      {u"German_CS_AI", true, german, {scoCaseSensitive}},
      {u"German", true, german, {scoAccentSensitive}},
      {u"corvodb", false, 0, {scoAccentSensitive}},
      {u"Klingon", false, 0, {scoAccentSensitive}},
  };
  for (const auto& c : cases) {
    // Both results are preset to values that no case expects together, which shows that they are
    // also written when the name is unknown.
    uint32_t locale = 1;
    TStrCmpOptions options = kCase;
    EXPECT_EQ(ParseCollationName(c.Name, locale, options), c.Found) << Utf16ToUtf8(c.Name);
    EXPECT_EQ(locale, c.Locale) << Utf16ToUtf8(c.Name);
    EXPECT_EQ(options, c.Options) << Utf16ToUtf8(c.Name);
  }
  std::u16string name = u"X_AB";
  // "_AB" is no valid suffix, so the passed default 7 comes back and the name keeps its ending.
  EXPECT_EQ(StripCollationSuffix(name, u'A', 7), 7);
  EXPECT_EQ(name, u"X_AB");
}

TEST(CvxCollation, LocaleLookups) {
  const uint32_t english = LocaleIdFromName(u"English");
  EXPECT_EQ(english, 0x0409u);
  EXPECT_EQ(LocaleName(CVX_LOCALE_BUILTIN), u"CorvoDB");
  EXPECT_EQ(LocaleName(english), u"English");
  EXPECT_EQ(LocaleName(LocaleIdFromName(u"Hungarian")), u"");  // longer than 8 characters
  EXPECT_EQ(LocaleCodePage(CVX_LOCALE_BUILTIN), 1252);
  EXPECT_EQ(LocaleCodePage(LocaleIdFromName(u"Hungarian")), 1250);
  // An unknown locale gives code page 0, not an error.
  EXPECT_EQ(LocaleCodePage(4), 0);
  EXPECT_EQ(LocaleFormatSettings(LocaleIdFromName(u"German")).DecimalSeparator, u',');
  EXPECT_EQ(LocaleFormatSettings(CVX_LOCALE_BUILTIN).DecimalSeparator, u'.');
}

// The built-in mapping covers the characters of code page 1252, so ÿ and Ÿ form a pair but ő
// stays. Characters without a counterpart, such as ß, ÷ and ×, remain unchanged.
TEST(CvxCollation, CaseMapping) {
  struct Case {
    uint32_t Locale;
    std::u16string Src, Upper, Lower;
  } cases[] = {
      {CVX_LOCALE_BUILTIN, u"aZéÉÿŸß÷×őŐ", u"AZÉÉŸŸß÷×őŐ", u"azééÿÿß÷×őŐ"},
      {0x040E, u"őrült Ő", u"ŐRÜLT Ő", u"őrült ő"},
  };
  for (const auto& c : cases) {
    std::u16string s = c.Src;
    // Source and target are the same buffer, so mapping in place has to work.
    UpperCaseStrLocale(s.data(), s.data(), static_cast<int32_t>(s.size()), c.Locale, static_cast<int32_t>(s.size()));
    EXPECT_EQ(s, c.Upper);
    s = c.Src;
    LowerCaseStrLocale(s.data(), s.data(), static_cast<int32_t>(s.size()), c.Locale, static_cast<int32_t>(s.size()));
    EXPECT_EQ(s, c.Lower);
  }
  std::string ansi = Ansi1252(u"aéÿ");
  UpperCaseAnsiStrLocale(ansi.data(), ansi.data(), 3, CVX_LOCALE_BUILTIN, 3);
  EXPECT_EQ(ansi, Ansi1252(u"AÉŸ"));
  std::string hu = Utf16ToAnsi(u"őrült", CP_WINDOWS_1250);
  UpperCaseAnsiStrLocale(hu.data(), hu.data(), 5, 0x040E, 5);
  EXPECT_EQ(hu, Utf16ToAnsi(u"ŐRÜLT", CP_WINDOWS_1250));
  char16_t small[2] = {u'x', u'x'};
  UpperCaseStrLocale(small, u"abc", 2, CVX_LOCALE_BUILTIN, 3);  // never past Dest
  EXPECT_EQ(std::u16string(small, 2), u"AB");
  // A system locale fails when the target is too small, where the built-in mapping cuts the text
  // off.
  EXPECT_THROW(UpperCaseStrLocale(small, u"abc", 2, 0x0409, 3), ERtlException);
  UpperCaseStrLocale(small, u"abc", 2, 0x0409, 0);  // length 0 does nothing
  EXPECT_EQ(std::u16string(small, 2), u"AB");
}

TEST(CvxCollation, LigaturesAndCodePages) {
  // The built-in locale leaves ligatures alone; its comparison folds them by itself.
  EXPECT_EQ(ExpandLigatures(u"Straße", -1, CVX_LOCALE_BUILTIN), u"Straße");
  EXPECT_EQ(ExpandLigatures(u"Straße æ", -1, 0x0407), u"Strasse ae");
  EXPECT_EQ(ExpandLigaturesAnsi("Stra\xDF" "e", -1, 0x0407), "Strasse");
  char buf[8];
  // The e and the combining accent merge into one é, and ő has no place in the code page and
  // becomes a question mark, so three characters give two bytes.
  EXPECT_EQ(StrToAnsiCodePage(buf, u"e\u0301ő", 8, CP_WINDOWS_1252, 3), 2);
  EXPECT_EQ(std::string(buf, 2), "\xE9?");
  // The text does not fit into two bytes, and it is not cut but refused.
  EXPECT_THROW(StrToAnsiCodePage(buf, u"abc", 2, CP_WINDOWS_1252, 3), ERtlException);
  // Here the text would fit; the code page is what is refused.
  EXPECT_THROW(StrToAnsiCodePage(buf, u"abc", 8, 1251, 3), ERtlException);
  EXPECT_TRUE(IsLatin1Text(u"ÿx", 2));
  EXPECT_FALSE(IsLatin1Text(u"aő", 2));
  EXPECT_TRUE(IsLatin1Text(u"ő", 0));
}

// The two tables are not inverse to each other: several characters share one replacement, such as
// the plus sign for 0xC5, and do not come back.
TEST(CvxCollation, OemTables) {
  struct Case {
    // Both tables keep the order Oem, Ansi, so the second reads from right to left: ANSI 0x80
    // becomes an underscore.
    uint8_t Oem, Ansi;
  } toAnsi[] = {{0x82, 0xE9}, {0x99, 0xD6}, {0x0F, 0xA4}, {0x14, 0xB6}, {0x15, 0xA7}, {0xB0, 0xA6}, {0xC5, '+'},
                {0xCD, '-'},  {0xD5, 'i'},  {0xDC, '_'},  {0xDF, 0xAF}, {0xF2, '='},  {0xFF, 0xFF}, {'A', 'A'}},
    toOem[] = {{0x82, 0xE9}, {0x99, 0xD6}, {0xFF, 0xFF}, {'_', 0x80}, {'\'', 0x92}, {'"', 0x93}, {0xC5, 0x86},
               {0x07, 0x95}, {'Y', 0x9F},  {0x9F, 0x83}, {'A', 'A'}};
  for (const auto& c : toAnsi) EXPECT_EQ(OemToAnsiChar(c.Oem), c.Ansi) << int(c.Oem);
  for (const auto& c : toOem) EXPECT_EQ(AnsiToOemChar(c.Ansi), c.Oem) << int(c.Ansi);

  ShortString s("\x82t\x82");
  OemToAnsiShortStr(s);
  EXPECT_EQ(s.Str(), "\xE9t\xE9");
  char buf[] = "\x82\x99";
  OemToAnsiBuf(buf);
  EXPECT_EQ(std::string(buf), "\xE9\xD6");
  // Characters above 0xFF, like ő, pass through both directions unchanged.
  std::u16string w = u"\u0082ő";
  OemToAnsiStr(w);
  EXPECT_EQ(w, u"éő");
  AnsiToOemStr(w);
  EXPECT_EQ(w, u"\u0082ő");
  std::string a = "\xE9\x80";
  AnsiToOemAnsiStr(a);
  EXPECT_EQ(a, "\x82_");
}
