// Every comparison of text in the engine: the built-in collation "CorvoDB"
// (the engine's own order, the same on every computer), the locale collations
// of the operating system, collation names, locale case mapping and ligature
// expansion, and the OEM 850 tables of level-1 tables and dBase files.
// Pure functions without shared state; safe from any thread without locks.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/rtl/Format.h"
#include "platform/text/ShortString.h"

// Locale 512 stands for the built-in collation; 127 is the invariant locale.
constexpr uint32_t CVX_LOCALE_BUILTIN = 512;
constexpr uint32_t CVX_LOCALE_INVARIANT = 127;
// The name of the built-in collation.
inline constexpr char16_t CVX_BUILTIN_COLLATION_NAME[] = u"CorvoDB";

enum TStrCmpOption : uint8_t { scoCaseSensitive = 0, scoLigatureSensitive = 1, scoAccentSensitive = 2 };

// A set of TStrCmpOption, stored as its bits (option N is bit N). The empty
// set compares case-, ligature- and accent-insensitively.
class TStrCmpOptions {
 public:
  constexpr TStrCmpOptions() = default;
  constexpr TStrCmpOptions(std::initializer_list<TStrCmpOption> Options) {
    for (TStrCmpOption o : Options) FBits |= Bit(o);
  }
  static constexpr TStrCmpOptions FromBits(uint8_t Bits) {
    TStrCmpOptions s;
    s.FBits = Bits & 7;
    return s;
  }
  constexpr uint8_t Bits() const { return FBits; }
  constexpr bool Contains(TStrCmpOption o) const { return (FBits & Bit(o)) != 0; }
  constexpr TStrCmpOptions operator+(TStrCmpOption o) const { return FromBits(FBits | Bit(o)); }
  constexpr TStrCmpOptions operator-(TStrCmpOption o) const { return FromBits(FBits & ~Bit(o)); }
  constexpr bool operator==(const TStrCmpOptions&) const = default;

 private:
  static constexpr uint8_t Bit(TStrCmpOption o) { return static_cast<uint8_t>(1u << o); }
  uint8_t FBits = 0;
};

// All comparisons answer -1 (first less), 0 (equal) or 1 (first greater).
// Lengths count characters; a negative length means "up to the terminating
// zero". ANSI text is Windows-1252 for the built-in collation and the
// locale's code page otherwise (the engine's ANSI code page where the
// locale's is none of Windows-1250, Windows-1252 and OEM 850).

// The general comparison. A final zero character makes a string the upper
// bound of all strings that begin with the rest. Locale 512 is the built-in
// collation; any other locale is compared by the operating system, and an
// unknown one raises ERtlException "Locale %d (%s) is not supported on this
// computer.".
int32_t CompareStrLocale(const char16_t* S1, const char16_t* S2, int32_t Len1, TStrCmpOptions Options,
                         uint32_t Locale, int32_t Len2);
int32_t CompareAnsiStrLocale(const char* S1, const char* S2, int32_t Len1, TStrCmpOptions Options, uint32_t Locale,
                             int32_t Len2);

// Compares the beginning of Text with Part: 0 when Text begins with Part.
// Used is the number of characters of Text that correspond to Part (ligatures
// may make them more or fewer than Part's).
int32_t ComparePrefix(const char16_t* Text, const char16_t* Part, int32_t TextLen, int32_t& Used,
                      TStrCmpOptions Options, uint32_t Locale, int32_t PartLen);
int32_t ComparePrefixAnsi(const char* Text, const char* Part, int32_t TextLen, int32_t& Used, TStrCmpOptions Options,
                          uint32_t Locale, int32_t PartLen);

// The built-in collation "CorvoDB". Never fails, never allocates.
int32_t CompareStrBuiltin(const char16_t* S1, const char16_t* S2, int32_t Len1, TStrCmpOptions Options,
                          int32_t Len2);
int32_t CompareAnsiStrBuiltin(const char* S1, const char* S2, int32_t Len1, TStrCmpOptions Options, int32_t Len2);

// The built-in collation's equality as a mapping of single characters: the
// codes of the characters below 256 under Options (a wide character from 256
// up is its own code), in a table that lives as long as the program. Two
// strings of one length without a zero character compare equal under Options
// exactly when their codes are equal, except that without ligature
// sensitivity a sharp s, which expands to two characters, has the code
// CVX_FOLDED_SHARP_S: the mapping then holds only where one of the strings
// has none.
constexpr uint32_t CVX_FOLDED_SHARP_S = 0x40000;
const uint32_t* BuiltinFoldTable(TStrCmpOptions Options);
const uint32_t* BuiltinFoldTableAnsi(TStrCmpOptions Options);

// The comparison of every name lookup (tables, columns, indexes, named
// definitions): the built-in collation with empty options.
int32_t CompareIdentifiers(std::u16string_view S1, std::u16string_view S2);
int32_t CompareShortStrIdentifiers(const ShortString& S1, const ShortString& S2);

// Upper-cases (lower-cases) SrcLen characters of Src into Dest, which holds
// DestLen: for locale 512 by the built-in Latin-1 rule (at most DestLen
// characters), otherwise by the operating system, which raises ERtlException
// for an unknown locale or a too small Dest. Dest may be Src.
void UpperCaseStrLocale(char16_t* Dest, const char16_t* Src, int32_t DestLen, uint32_t Locale, int32_t SrcLen);
void UpperCaseAnsiStrLocale(char* Dest, const char* Src, int32_t DestLen, uint32_t Locale, int32_t SrcLen);
void LowerCaseStrLocale(char16_t* Dest, const char16_t* Src, int32_t DestLen, uint32_t Locale, int32_t SrcLen);
void LowerCaseAnsiStrLocale(char* Dest, const char* Src, int32_t DestLen, uint32_t Locale, int32_t SrcLen);

// The text with its ligatures written out (æ as ae); a plain copy for 512.
std::u16string ExpandLigatures(const char16_t* Src, int32_t Len, uint32_t Locale);
std::string ExpandLigaturesAnsi(const char* Src, int32_t Len, uint32_t Locale);

// Converts SrcLen characters into CodePage, decomposed characters composed
// first, "?" for each character the code page lacks; returns the number of
// bytes written. Raises ERtlException for an unsupported code page or when
// DestBytes is too small.
int32_t StrToAnsiCodePage(char* Dest, const char16_t* Src, int32_t DestBytes, uint32_t CodePage, int32_t SrcLen);

// True when the first N characters are all below 256 (true for N <= 0).
bool IsLatin1Text(const char16_t* S, int32_t N);

// "CorvoDB" (exactly) gives 512; otherwise the first locale whose English
// language name equals Name ignoring case; 0 if none.
uint32_t LocaleIdFromName(std::u16string_view Name);
// "CorvoDB" for 512; the English language name when it has at most 8
// characters; else empty.
std::u16string LocaleName(uint32_t Locale);
// 1252 for 512; the locale's default ANSI code page; 0 when unknown.
int32_t LocaleCodePage(uint32_t Locale);
// The number and date format settings of a locale.
TkqFormatSettings LocaleFormatSettings(uint32_t Locale);

// Reads a collation name ("", "CorvoDB", "German_CS_AI", "CorvoDB_CI", ...)
// into a locale and options; false for an unknown language (the caller then
// reports code 138).
bool ParseCollationName(std::u16string_view Name, uint32_t& LocaleId, TStrCmpOptions& Options);
// Removes a final "_" Letter "S" (result 1) or "_" Letter "I" (result 0),
// ignoring case; without one, Name stays and the result is Default.
int StripCollationSuffix(std::u16string& Name, char16_t Letter, int Default);

// One character through the OEM tables (code page 850 and Windows-1252).
uint8_t OemToAnsiChar(uint8_t Ch);
uint8_t AnsiToOemChar(uint8_t Ch);
// In place: a ShortString, a zero-terminated buffer, and the characters below
// 256 of a UTF-16 string (higher characters untouched).
void OemToAnsiShortStr(ShortString& S);
void OemToAnsiBuf(char* Buf);
void OemToAnsiStr(std::u16string& S);
void AnsiToOemAnsiStr(std::string& S);
void AnsiToOemStr(std::u16string& S);
