// Conversions between the engine's UTF-16 strings and the UTF-8 of the
// operating system, the GUI and the C++ library. Pure functions; safe from
// any thread. Ill-formed input becomes U+FFFD, never an exception.
#pragma once
#include <string>
#include <string_view>

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
