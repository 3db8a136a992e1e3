/*
 * Converts numbers to text and back independently of the process locale, and classifies characters
 * for words and identifiers. Writers get their digits from std::to_chars through FixedText and
 * GeneralText, then trim, group or pad them. Floating-point readers share ScanFloat, and integer
 * readers use ScanInteger or a plain digit loop; UTF-16 text is narrowed to ASCII before a scan.
 * The Try functions report bad text by answering false, while ValToFloat and the StrToFloatPoint
 * functions throw EkqConvertError. The identifier and string literal helpers come last.
 */
#include "CvxUtils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "CvxCollation.h"
#include "platform/text/CodePage.h"

namespace {

// --- number text ---

const char* NonFiniteText(double X) { return std::isnan(X) ? "NAN" : X > 0 ? "INF" : "-INF"; }

// "-" in front of a text whose digits are all zero is dropped ("-0.00").
void DropNegativeZero(std::string& s) {
  if (!s.empty() && s[0] == '-' && s.find_first_not_of("0.", 1) == std::string::npos) s.erase(0, 1);
}

// The platform's fixed conversion with '.' and up to 18 decimals.
std::string FixedText(double X, int Decimals) {
  if (!std::isfinite(X)) return NonFiniteText(X);
  Decimals = std::clamp(Decimals, 0, 18);
  // The longest text is 329 characters: a sign, 309 digits, the point and 18 decimals.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, X, std::chars_format::fixed, Decimals);
  std::string s(buf, r.ptr);
  DropNegativeZero(s);
  return s;
}

// The general form with 15 significant digits.
std::string GeneralText(double X, char Decimal) {
  if (!std::isfinite(X)) return NonFiniteText(X);
  // Also catches -0.0, which would otherwise come out as "-0".
  if (X == 0) return "0";
  char buf[64];
  // One digit before the point and 14 after it make the 15 significant digits.
  auto r = std::to_chars(buf, buf + sizeof buf, X, std::chars_format::scientific, 14);
  std::string_view sci(buf, r.ptr - buf);  // [-]d.dddddddddddddde[+-]xx
  const bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  // Joins the digits without their point; the exponent alone then places it. 1234.5 gives digits
  // "12345", once the zeros are trimmed, and exponent 3, so four digits go before the separator.
  std::string digits = std::string(sci.substr(0, 1)) + std::string(sci.substr(2, e - 2));
  int exponent = 0;
  // std::from_chars accepts a minus but no plus, so a '+' is skipped.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  digits.erase(digits.find_last_not_of('0') + 1);
  std::string out = negative ? "-" : "";
  // Exponents -4 to 14 are written out, others in E form: 0.0001 stays "0.0001", 0.00001 becomes
  // "1E-5" and 1e15 becomes "1E15".
  if (exponent >= 15 || exponent < -4) {
    out += digits[0];
    if (digits.size() > 1) out += Decimal + digits.substr(1);
    return out + "E" + std::to_string(exponent);
  }
  if (exponent < 0) return out + "0" + Decimal + std::string(-exponent - 1, '0') + digits;
  // The digits end before the units place, so the trimmed zeros come back: 1200 has digits "12"
  // and exponent 3, and gets two zeros.
  if (digits.size() <= static_cast<size_t>(exponent) + 1) return out + digits + std::string(exponent + 1 - digits.size(), '0');
  return out + digits.substr(0, exponent + 1) + Decimal + digits.substr(exponent + 1);
}

// Copies byte by byte, which is right only for ASCII text such as the number texts passed here.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

char InvariantDecimal() { return static_cast<char>(InvariantFormatSettings().DecimalSeparator); }

// --- number parsing ---

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

size_t SkipDigits(std::string_view s, size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// The largest double written with 15 significant digits rounds up past it;
// a number up to that text is the largest double, so every finite value
// written comes back. Anything further out stays out of range.
template <typename TFloat>
bool NearLargest(const std::string& Number, TFloat& X) {
  if constexpr (std::is_same_v<TFloat, double>) {
    constexpr long double kLargestWritten = 1.79769313486232E308L;
    long double Wide = 0;
    const auto r = std::from_chars(Number.data(), Number.data() + Number.size(), Wide);
    // A number too small for a double, such as 1e-400, is reported as out of range too; the test
    // against 1 keeps it from turning into the largest double.
    if (r.ec != std::errc() || std::fabs(Wide) <= 1 || std::fabs(Wide) > kLargestWritten) return false;
    X = Wide < 0 ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
    return true;
  } else {
    return false;
  }
}

// Checks the grammar [blanks][sign]digits[Decimal digits][(e|E)[sign]digits]
// [blanks] and hands the number to the locale-free parser.
template <typename TFloat>
bool ScanFloat(std::string_view s, char Decimal, bool TrailingBlanks, TFloat& X) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  std::string number;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // A plus sign is accepted but not copied, since std::from_chars refuses one in front of a
    // number.
    if (s[i] == '-') number.push_back('-');
    ++i;
  }
  size_t start = i;
  i = SkipDigits(s, i);
  number.append(s.substr(start, i - start));
  size_t digitCount = i - start;
  if (i < s.size() && s[i] == Decimal) {
    start = ++i;
    i = SkipDigits(s, i);
    // The caller's separator becomes '.', the only one std::from_chars knows.
    number.append(".").append(s.substr(start, i - start));
    digitCount += i - start;
  }
  // Digits on one side of the separator are enough: ".5" and "5." pass, "." alone does not.
  if (digitCount == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    start = ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = SkipDigits(s, i);
    // An exponent mark needs at least one digit, so "1e" and "1e+" are refused.
    if (digits == i) return false;
    number.append("e").append(s.substr(start, digits - start));
    i = digits;
  }
  while (TrailingBlanks && i < s.size() && IsBlank(s[i])) ++i;
  if (i != s.size()) return false;
  auto r = std::from_chars(number.data(), number.data() + number.size(), X);
  // An out-of-range number leaves X unset, so NearLargest decides whether it still counts as the
  // largest double.
  if (r.ec == std::errc::result_out_of_range && r.ptr == number.data() + number.size()) return NearLargest(number, X);
  return r.ec == std::errc() && r.ptr == number.data() + number.size();
}

// Narrows text that can hold a number; false when a character is not ASCII.
bool Narrow(std::u16string_view s, std::string& out) {
  out.clear();
  for (char16_t c : s) {
    if (c >= 128) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

template <typename TInt>
bool ScanInteger(std::string_view s, TInt& N) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  // The plus is skipped only when no minus follows; otherwise "+-5" would be read as -5.
  if (i + 1 < s.size() && s[i] == '+' && s[i + 1] != '-') ++i;
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), N);
  // The whole text must be used up, so trailing blanks fail. N counts only when the answer is
  // true: "12x" answers false but has already stored 12.
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && r.ptr != s.data() + i;
}

// --- characters ---

char16_t UpperBuiltin(char16_t c) {
  UpperCaseStrLocale(&c, &c, 1, CVX_LOCALE_BUILTIN, 1);
  return c;
}

// Expects an uppercased character: a to z are not in the set, so callers convert first.
bool IsUpperLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || c == u'Ä' || c == u'Ö' || c == u'Ü' || c == u'ß'; }

bool IsUpperWordChar(char16_t c) {
  return IsUpperLetter(c) || c == u'-' || (c >= u'0' && c <= u'9') || c == u'@' || c == u'_';
}

bool IsIdentifierLetter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'Ä' || c == u'Ö' || c == u'Ü' || c == u'ä' ||
         c == u'ö' || c == u'ü';
}

// ß may stand inside an identifier but not start one, as IsIdentifierLetter leaves it out.
bool IsIdentifierChar(char16_t c) {
  return IsIdentifierLetter(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' || c == u'ß';
}

}  // namespace

// Touching the static here builds the settings now instead of at the first conversion.
void InitInvariantFormatSettings() { InvariantFormatSettings(); }

const TkqFormatSettings& InvariantFormatSettings() {
  static const TkqFormatSettings kSettings = [] {
    TkqFormatSettings fs = LocaleFormatSettings(CVX_LOCALE_INVARIANT);
    // Set explicitly so that the separator is '.' whatever the locale settings hold.
    fs.DecimalSeparator = u'.';
    return fs;
  }();
  return kSettings;
}

std::u16string FloatToStrPoint(double X) { return Widen(GeneralText(X, InvariantDecimal())); }

std::u16string FloatToStrFixed(double X) {
  if (!std::isfinite(X)) return Widen(NonFiniteText(X));
  // Whole numbers are written in full at any size, never in E form.
  if (X == std::trunc(X)) return Widen(FixedText(X, 0));
  const int integerDigits = static_cast<int>(FixedText(std::trunc(std::fabs(X)), 0).size());
  // Integer digits and decimals share 15 places: 1234.5678 has 4 integer digits, so 11 decimals
  // are written and the trailing zeros trimmed. A lone 0 before the point counts as one digit,
  // leaving 14 decimals.
  std::string s = FixedText(X, 15 - std::min(integerDigits, 15));
  // With 15 or more integer digits there is no point, and trailing zeros belong to the number and
  // must stay.
  if (s.find('.') != std::string::npos) {
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
  }
  DropNegativeZero(s);
  std::replace(s.begin(), s.end(), '.', InvariantDecimal());
  return Widen(s);
}

std::string FloatToAnsiStr(int Decimals, double X) {
  return Decimals < 0 ? GeneralText(X, InvariantDecimal()) : FixedText(X, Decimals);
}

// Buf needs MaxLen + 1 bytes, as the terminator is not counted in MaxLen. Longer text is cut, not
// rounded; 1.5 is written with all 15 decimals.
void FloatToAnsiBuf(char* Buf, int MaxLen, double X) {
  const std::string s = FixedText(X, 15);
  const size_t n = std::min(s.size(), static_cast<size_t>(std::max(MaxLen, 0)));
  std::copy_n(s.begin(), n, Buf);
  Buf[n] = '\0';
}

std::string FormatNumberAnsi(int Width, int Decimals, char ThousandsSep, char DecimalChar, char PadChar, double X) {
  const int d = std::clamp(Decimals, 0, 11);
  std::string text = FixedText(X, d).substr(0, 40);
  const size_t point = text.find('.');
  // A DecimalChar of 0 keeps the '.'.
  if (d > 0 && DecimalChar != 0 && point != std::string::npos) text[point] = DecimalChar;
  if (ThousandsSep != 0) {
    // 1-based position of the decimal point; groups of three to its left.
    size_t p = point == std::string::npos ? text.size() + 1 : point + 1;
    // Walks left from the point in steps of three. For 1234567.89, p starts at 8; separators go in
    // at p = 5 and p = 2, giving "1,234,567.89" when ThousandsSep is ','.
    while (p >= 5) {
      p -= 3;
      // The digit test stops a separator right after the sign: "-123456" becomes "-123,456", not
      // "-,123,456".
      if (text[p - 2] >= '0' && text[p - 2] <= '9') text.insert(p - 1, 1, ThousandsSep);
    }
  }
  const size_t width = static_cast<size_t>(std::clamp(Width, 0, 80));
  // Padding follows grouping, so the separators count towards the width. Text already wider is not
  // cut.
  if (PadChar != 0 && text.size() < width) text.insert(0, width - text.size(), PadChar);
  return text;
}

std::string SpellDigits(int64_t N) {
  static const char* const kWords[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
  // Negating in unsigned arithmetic also works for the smallest int64_t, which has no positive
  // counterpart. The sign is not spelled: -105 gives "one*zero*five".
  const uint64_t magnitude = N < 0 ? 0 - static_cast<uint64_t>(N) : static_cast<uint64_t>(N);
  std::string out;
  for (char digit : std::to_string(magnitude)) {
    if (!out.empty()) out += '*';
    out += kWords[digit - '0'];
  }
  return out;
}

// Unlike the StrToFloatPoint functions, this refuses trailing blanks.
long double ValToFloat(std::string_view S) {
  long double x;
  if (!ScanFloat(S, '.', false, x))
    throw EkqConvertError(kqFormat(u"%s is not a valid floating point number", {AnsiToUtf16(S)}));
  return x;
}

double StrToFloatPoint(std::u16string_view S) {
  double x;
  if (!TryStrToFloatPoint(S, x)) throw EkqConvertError(kqFormat(u"Invalid double: \"%s\"", {std::u16string(S)}));
  return x;
}

double StrToFloatPointAnsi(std::string_view S) {
  double x;
  if (!ScanFloat(S, InvariantDecimal(), true, x))
    throw EkqConvertError(kqFormat(u"Invalid double: \"%s\"", {AnsiToUtf16(S)}));
  return x;
}

bool TryStrToFloatPoint(std::u16string_view S, double& X) {
  std::string narrow;
  return Narrow(S, narrow) && ScanFloat(narrow, InvariantDecimal(), true, X);
}

bool TryShortStrToInt(const ShortString& S, int32_t& N) { return ScanInteger(S.View(), N); }

// Sums the digits without an overflow check, so MaxDigits must keep the value within int64_t; 18
// digits always fit. N is written only on success.
bool TryPlainDecimal(std::u16string_view S, size_t MaxDigits, int64_t& N) {
  const size_t Sign = !S.empty() && S[0] == u'-' ? 1 : 0;
  if (S.size() <= Sign || S.size() - Sign > MaxDigits) return false;
  int64_t Value = 0;
  for (size_t i = Sign; i < S.size(); ++i) {
    // A character below '0' wraps round to a large unsigned value, so one comparison refuses both
    // sides of the digit range.
    const unsigned Digit = static_cast<unsigned>(S[i]) - u'0';
    if (Digit > 9) return false;
    Value = Value * 10 + Digit;
  }
  N = Sign ? -Value : Value;
  return true;
}

bool TryStrToBigInt(std::u16string_view S, int64_t& N) {
  // Plain digits are summed in place; any other text takes the general scan,
  // which gives those texts the same value.
  if (TryPlainDecimal(S, 18, N)) return true;
  // Reached for leading blanks, a plus sign or more than 18 digits, as well as for text that is no
  // number.
  std::string narrow;
  return Narrow(S, narrow) && ScanInteger(narrow, N);
}

int32_t DoubleToIntSat(double X) {
  if (std::isnan(X)) return 0;
  constexpr double kLimit = 2147483647.0;
  // Under the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  const double r = std::nearbyint(X);
  // The range is symmetric, so -2147483648.0 gives -2147483647. Clamping comes before the cast,
  // which is undefined for values outside int32_t.
  return r > kLimit ? 2147483647 : r < -kLimit ? -2147483647 : static_cast<int32_t>(r);
}

// At least 1, also for small or negative N: 250 gives 2, 50 gives 1.
int32_t PercentStep(int32_t N) { return std::max(N / 100, 1); }

bool IsDigitChar(char16_t Ch) { return Ch >= u'0' && Ch <= u'9'; }

bool IsWordCharAnsi(char Ch) {
  char up = Ch;
  UpperCaseAnsiStrLocale(&up, &Ch, 1, CVX_LOCALE_BUILTIN, 1);
  // Where char is signed, the byte 0xC4 (Ä) would widen to 0xFFC4 without the cast and miss the
  // set.
  return IsUpperWordChar(static_cast<uint8_t>(up));  // the Latin-1 bytes of Ä, Ö, Ü and ß are their code points
}

bool IsWordChar(char16_t Ch) { return IsUpperWordChar(UpperBuiltin(Ch)); }

bool IsLetterChar(char16_t Ch) { return IsUpperLetter(UpperBuiltin(Ch)); }

bool IsLatin1Printable(char16_t Ch) { return Ch >= 32 && Ch <= 255; }

int CheckIdentifierName(std::u16string_view S) {
  // Answers 1 for a bad length and 2 for a bad character; testing the length first ensures that
  // S[0] exists.
  if (S.empty() || S.size() > CVX_MAX_IDENTIFIER_LENGTH) return 1;
  if (!IsIdentifierLetter(S[0]) || !std::all_of(S.begin() + 1, S.end(), IsIdentifierChar)) return 2;
  return 0;
}

std::u16string MakeIdentifierName(std::u16string_view S) {
  if (S.empty()) return {};
  // A bad first character is replaced, not prefixed: "1 x?" becomes "A_x", with the blank turned
  // into '_' and the '?' dropped. The result is not shortened, so CheckIdentifierName can still
  // answer 1 for it.
  std::u16string out(1, IsIdentifierLetter(S[0]) ? S[0] : u'A');
  for (char16_t c : S.substr(1)) {
    if (IsIdentifierChar(c)) out.push_back(c);
    else if (c == u' ') out.push_back(u'_');
  }
  return out;
}

std::u16string QuoteStringLiteral(std::u16string_view S) {
  if (S.empty()) return u"''";
  // Each segment holds one kind of quote at most and is delimited by the other.
  auto delimiter = [](char16_t quote) { return quote == u'\'' ? u'"' : u'\''; };
  std::u16string out, segment;
  char16_t kind = 0;
  for (char16_t c : S) {
    if (c == u'\'' || c == u'"') {
      // A segment is closed only when the other kind of quote turns up: it's "ok" becomes "it's
      // "+'"ok"'. Text without quotes keeps kind 0 and gets single quotes.
      if (kind != 0 && c != kind) {
        out += delimiter(kind) + segment + delimiter(kind) + u'+';
        segment.clear();
      }
      kind = c;
    }
    segment.push_back(c);
  }
  return out + delimiter(kind) + segment + delimiter(kind);
}
