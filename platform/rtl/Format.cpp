/*
 * Builds UTF-16 text from a format string and a list of typed arguments. kqFormat copies plain
 * text and parses each placeholder into a Spec, in the order index, minus sign, width, precision,
 * type. Convert then renders one argument by that Spec, and kqFormat pads the result to the width.
 * The index of the next argument is shared by the whole run, so an explicit index also moves the
 * placeholders after it. Malformed placeholders, missing arguments and arguments of the wrong type
 * throw EkqFormatError.
 */
#include "Format.h"

#include <cstdio>

#include "Unicode.h"

// The base class gets a UTF-8 copy for what(), while FMessage keeps the UTF-16 text.
ERtlException::ERtlException(const std::u16string& AMessage)
    : std::runtime_error(Utf16ToUtf8(AMessage)), FMessage(AMessage) {}

TkqFormatArg::TkqFormatArg(const std::string& v) : Value(Utf8ToUtf16(v)) {}
TkqFormatArg::TkqFormatArg(const char* v) : Value(Utf8ToUtf16(v)) {}

namespace {

// A width or precision of -1 means that none was given; Type holds the letter in lower case.
struct Spec {
  bool Left = false;
  int Width = -1;
  int Prec = -1;
  char Type = 0;
};

// Widens char by char, which is right only for ASCII; the callers pass it formatted numbers.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Reads a decimal number or "*" (taken from the next argument).
int ReadNumber(const std::u16string& f, size_t& i, const TkqFormatArgs& args, size_t& next) {
  if (i < f.size() && f[i] == u'*') {
    ++i;
    if (next >= args.size() || !std::holds_alternative<int64_t>(args[next].Value))
      throw EkqFormatError("Format: '*' needs an integer argument");
    return static_cast<int>(std::get<int64_t>(args[next++].Value));
  }
  // Stays -1 if there is no digit, so a missing number differs from a written 0.
  int n = -1;
  while (i < f.size() && f[i] >= u'0' && f[i] <= u'9') n = (n < 0 ? 0 : n * 10) + (f[i++] - u'0');
  return n;
}

std::string UnsignedDigits(uint64_t n, unsigned base) {
  std::string s;
  // The body runs at least once, so 0 gives "0" and not an empty string.
  do {
    s.insert(s.begin(), "0123456789ABCDEF"[n % base]);
    n /= base;
  } while (n);
  return s;
}

// Inserts thousands separators into the integer part of a fixed number.
std::string WithThousands(std::string s) {
  size_t start = (!s.empty() && s[0] == '-') ? 1 : 0;
  size_t end = s.find('.');
  if (end == std::string::npos) end = s.size();
  std::string out = s.substr(0, start);
  for (size_t i = start; i < end; ++i) {
    // A comma goes in where the digits left are a multiple of three, but not before the first:
    // "1234567.89" has commas before 2 and 5 and becomes "1,234,567.89".
    if (i > start && (end - i) % 3 == 0) out.push_back(',');
    out.push_back(s[i]);
  }
  return out + s.substr(end);
}

std::string FormatFloat(double v, const Spec& sp) {
  char buf[512];
  int prec = sp.Prec;
  switch (sp.Type) {
    // Here the precision counts all significant digits, one of which stands before the point: 3
    // gives two decimals, as in 1.23E+003 or with however many exponent digits the C library
    // prints.
    case 'e': std::snprintf(buf, sizeof buf, "%.*E", prec < 0 ? 15 : prec - 1 < 0 ? 0 : prec - 1, v); break;
    case 'g': std::snprintf(buf, sizeof buf, "%.*G", prec < 0 ? 15 : prec, v); break;
    case 'n': std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 2 : prec, v); return WithThousands(buf);
    default: std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 2 : prec, v); break;
  }
  return buf;
}

std::u16string Convert(const Spec& sp, const TkqFormatArg& arg) {
  const auto& v = arg.Value;
  switch (sp.Type) {
    case 's': {
      if (!std::holds_alternative<std::u16string>(v)) throw EkqFormatError("Format: %s needs a string");
      const auto& s = std::get<std::u16string>(v);
      // For strings the precision is a maximum length in UTF-16 units: "%.3s" makes "abc" of
      // "abcdef".
      return sp.Prec >= 0 && static_cast<size_t>(sp.Prec) < s.size() ? s.substr(0, sp.Prec) : s;
    }
    case 'd':
    case 'u':
    case 'x': {
      if (!std::holds_alternative<int64_t>(v)) throw EkqFormatError("Format: integer placeholder needs an integer");
      int64_t n = std::get<int64_t>(v);
      // The sign is split off and the magnitude taken in unsigned arithmetic, so that even the
      // lowest int64_t, which has no positive counterpart, converts.
      bool negative = sp.Type == 'd' && n < 0;
      std::string digits;
      if (sp.Type == 'x') digits = UnsignedDigits(static_cast<uint64_t>(n), 16);
      else if (sp.Type == 'u') digits = UnsignedDigits(static_cast<uint32_t>(n), 10);
      else digits = UnsignedDigits(negative ? 0ULL - static_cast<uint64_t>(n) : static_cast<uint64_t>(n), 10);
      // Zeros are added before the sign, so "%.5d" of -42 gives "-00042".
      if (sp.Prec > 0 && digits.size() < static_cast<size_t>(sp.Prec)) digits.insert(0, sp.Prec - digits.size(), '0');
      if (negative) digits.insert(0, 1, '-');
      return Ascii(digits);
    }
    case 'f':
    case 'e':
    case 'g':
    case 'n':
    case 'm': {
      double d;
      // Integers are not converted: "%f" with an integer argument throws.
      if (std::holds_alternative<double>(v)) d = std::get<double>(v);
      else throw EkqFormatError("Format: floating placeholder needs a floating value");
      Spec s2 = sp;
      if (s2.Type == 'm') s2.Type = 'n';
      return Ascii(FormatFloat(d, s2));
    }
    case 'p': {
      if (!std::holds_alternative<int64_t>(v)) throw EkqFormatError("Format: %p needs an integer");
      char buf[32];
      std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(std::get<int64_t>(v)));
      return Ascii(buf);
    }
  }
  throw EkqFormatError("Format: unknown placeholder");
}

}  // namespace

std::u16string kqFormat(const std::u16string& f, const TkqFormatArgs& args) {
  std::u16string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != u'%') {
      out.push_back(f[i]);
      continue;
    }
    if (++i >= f.size()) throw EkqFormatError("Format: lone '%' at end");
    if (f[i] == u'%') {
      out.push_back(u'%');
      continue;
    }
    Spec sp;
    // A number here is an index only if a colon follows; otherwise it is read again as the width.
    // "%1:s" takes the second argument, while "%10s" goes back and gets width 10.
    size_t save = i;
    int n = ReadNumber(f, i, args, next);
    if (i < f.size() && f[i] == u':') {
      next = static_cast<size_t>(n < 0 ? 0 : n);
      ++i;
    } else {
      i = save;
    }
    if (i < f.size() && f[i] == u'-') {
      sp.Left = true;
      ++i;
    }
    sp.Width = ReadNumber(f, i, args, next);
    if (i < f.size() && f[i] == u'.') {
      ++i;
      sp.Prec = ReadNumber(f, i, args, next);
      // A point without digits counts as precision 0, so "%.s" gives an empty string.
      if (sp.Prec < 0) sp.Prec = 0;
    }
    if (i >= f.size()) throw EkqFormatError("Format: placeholder without type");
    char16_t t = f[i];
    sp.Type = static_cast<char>(t >= u'A' && t <= u'Z' ? t - u'A' + u'a' : t);
    // Also catches an explicit index beyond the list, since the index has already been stored in
    // next.
    if (next >= args.size()) throw EkqFormatError("Format: not enough arguments");
    std::u16string piece = Convert(sp, args[next++]);
    // The width only pads and never cuts: "%5s" of "ab" gets three spaces in front, "%-5s" gets
    // them behind.
    if (sp.Width > 0 && piece.size() < static_cast<size_t>(sp.Width)) {
      std::u16string pad(sp.Width - piece.size(), u' ');
      piece = sp.Left ? piece + pad : pad + piece;
    }
    out += piece;
  }
  return out;
}
