// The run-time library's Format: "%[index:][-][width][.prec]type" with the
// types d u x s f e g n m p and "%%", over a list of typed arguments (the
// engine's "array of const"). Numbers always use "." as decimal separator.
// Also the library's plain and conversion exceptions and its format-settings
// record. Pure functions; safe from any thread.
#pragma once
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

// The run-time library's plain exception: a message and nothing more.
class ERtlException : public std::runtime_error {
 public:
  explicit ERtlException(const std::u16string& AMessage);
  const std::u16string& Message() const { return FMessage; }

 private:
  std::u16string FMessage;
};

// The run-time library's conversion error (text that is no number, ...).
class EkqConvertError : public ERtlException {
 public:
  using ERtlException::ERtlException;
};

// The number and date format settings of a locale. Date and time formats use
// the library's letters: d dd ddd dddd, m mm mmm mmmm, yy yyyy, h hh, n nn,
// s ss, z zzz, ampm; quoted text stands as it is. Day names start on Sunday.
struct TkqFormatSettings {
  char16_t DecimalSeparator = u'.';
  char16_t ThousandSeparator = u',';
  char16_t DateSeparator = u'/';
  char16_t TimeSeparator = u':';
  std::u16string ShortDateFormat = u"mm/dd/yyyy";
  std::u16string LongDateFormat = u"dddd, dd mmmm yyyy";
  std::u16string ShortTimeFormat = u"hh:nn";
  std::u16string LongTimeFormat = u"hh:nn:ss";
  std::u16string TimeAMString = u"AM";
  std::u16string TimePMString = u"PM";
  std::array<std::u16string, 12> ShortMonthNames;
  std::array<std::u16string, 12> LongMonthNames;
  std::array<std::u16string, 7> ShortDayNames;
  std::array<std::u16string, 7> LongDayNames;
};

// One argument of a format call: an integer, a floating value or a string.
struct TkqFormatArg {
  std::variant<int64_t, double, std::u16string> Value;

  TkqFormatArg(int v) : Value(int64_t{v}) {}
  TkqFormatArg(unsigned v) : Value(int64_t{v}) {}
  TkqFormatArg(long v) : Value(int64_t{v}) {}
  TkqFormatArg(long long v) : Value(int64_t{v}) {}
  TkqFormatArg(unsigned long v) : Value(static_cast<int64_t>(v)) {}
  TkqFormatArg(double v) : Value(v) {}
  TkqFormatArg(std::u16string v) : Value(std::move(v)) {}
  TkqFormatArg(const char16_t* v) : Value(std::u16string(v)) {}
  // UTF-8 text from C++ literals and the operating system.
  TkqFormatArg(const std::string& v);
  TkqFormatArg(const char* v);
};

using TkqFormatArgs = std::vector<TkqFormatArg>;

// Raised when a placeholder has no argument or an argument of the wrong kind.
class EkqFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Formats Fmt with Args; throws EkqFormatError on a bad placeholder.
std::u16string kqFormat(const std::u16string& Fmt, const TkqFormatArgs& Args);
