// The run-time library's Format: "%[index:][-][width][.prec]type" with the
// types d u x s f e g n m p and "%%", over a list of typed arguments (the
// engine's "array of const"). Numbers always use "." as decimal separator.
// Pure functions; safe from any thread.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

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
