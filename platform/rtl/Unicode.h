// Conversions between the engine's UTF-16 strings and the UTF-8 of the
// operating system, the GUI and the C++ library. Pure functions; safe from
// any thread. Ill-formed input becomes U+FFFD, never an exception.
#pragma once
#include <string>
#include <string_view>

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

// The number of units before the first zero unit of s, as
// std::char_traits<char16_t>::length counts them, eight units per step.
size_t Utf16Length(const char16_t* s);

// The upper-case form of an ASCII letter; every other character as it is.
// For names and keywords that compare ASCII-only, without a locale.
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// True when A and B are equal but for the case of their ASCII letters.
inline bool SameTextAscii(std::u16string_view A, std::u16string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (AsciiUpper(A[i]) != AsciiUpper(B[i])) return false;
  return true;
}
