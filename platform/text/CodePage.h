// The single-byte code pages the engine reads and writes: Windows-1250 (the
// engine's ANSI code page unless set otherwise), Windows-1252 and OEM 850.
// Conversions are pure functions over constant tables; the ANSI code page
// setting is written at start-up and may be read from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

constexpr uint32_t CP_WINDOWS_1250 = 1250;
constexpr uint32_t CP_WINDOWS_1252 = 1252;
constexpr uint32_t CP_OEM_850 = 850;

// The system error of a destination buffer that is too small.
constexpr uint32_t SYS_ERROR_INSUFFICIENT_BUFFER = 122;

// Raises ERtlException with the system's message for a Windows error number.
[[noreturn]] void RaiseSysTextError(uint32_t OsError);

// True for the three code pages above.
bool IsSupportedCodePage(uint32_t CodePage);

// The engine's ANSI code page: the code page of ANSI strings and of text files
// written "in the system's ANSI code page"; 1250 by default.
uint32_t EngineAnsiCodePage();
// Sets it; returns false (and keeps the old one) for an unsupported code page.
bool SetEngineAnsiCodePage(uint32_t CodePage);

// The character of one byte of a supported code page. Bytes a code page leaves
// undefined stand for the control character of the same value.
char16_t CodePageCharToUtf16(uint8_t Ch, uint32_t CodePage);
// The byte of one UTF-16 code unit; false when the code page has none.
bool Utf16CharToCodePage(char16_t Ch, uint32_t CodePage, uint8_t& Byte);

// Bytes of a supported code page to UTF-16 (an unsupported one reads as the
// engine's ANSI code page).
std::u16string AnsiToUtf16(std::string_view S, uint32_t CodePage);
// The same into Out, whose room is kept.
void AnsiToUtf16Into(std::string_view S, uint32_t CodePage, std::u16string& Out);
std::u16string AnsiToUtf16(std::string_view S);

// UTF-16 to a supported code page (an unsupported one writes the engine's
// ANSI code page). Decomposed sequences are composed first, so that "e" with a
// combining acute accent becomes one "é"; every character without a byte,
// including each unpaired surrogate, becomes "?"; nothing is replaced by a
// look-alike.
std::string Utf16ToAnsi(std::u16string_view S, uint32_t CodePage);
std::string Utf16ToAnsi(std::u16string_view S);
// The same into Out, whose buffer is kept.
void Utf16ToAnsiInto(std::u16string_view S, uint32_t CodePage, std::string& Out);
// Copies the leading units of S below 0x80 to Out (room for S.size() bytes)
// as bytes, which is what every code page makes of them; the number copied.
size_t CopyAsciiRun(std::u16string_view S, char* Out);
