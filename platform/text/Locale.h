// The locale services of the operating system, over ICU: the list of
// supported locales by Windows locale id with their English language names,
// locale comparison, case mapping, ligature folding and format settings.
// Safe from any thread without locks: the locale list is built once on first
// use, and each thread keeps its own collators.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Format.h"

// The invariant locale: known to every service but not in the locale list.
constexpr uint32_t SYS_LOCALE_INVARIANT = 127;

struct TkqSysLocale {
  uint32_t Id;                     // Windows locale id of a specific locale
  std::u16string EnglishLanguage;  // "English", "German", "Hungarian", ...
};

// Every supported specific locale once, in ascending id order.
const std::vector<TkqSysLocale>& SysLocales();

// True for a locale of the list or the invariant locale.
bool SysLocaleKnown(uint32_t Id);
// The English language name; empty for an unknown locale.
std::u16string SysLocaleLanguage(uint32_t Id);
// The locale's default ANSI code page; 0 for an unknown locale or one whose
// script has no ANSI code page.
uint32_t SysLocaleCodePage(uint32_t Id);

// Compares two UTF-16 strings with the locale's collation; Result is -1, 0
// or 1. IgnoreNonSpace lets accents and other marks not count. Returns false
// when the locale is unknown.
bool SysLocaleCompare(uint32_t Id, bool IgnoreCase, bool IgnoreNonSpace, std::u16string_view S1,
                      std::u16string_view S2, int& Result);

// Writes the upper (lower) case of Src to Dest[0 .. Src.size()) by the
// locale's rules, one character for each (Dest may be Src's own buffer).
// Raises ERtlException with the system's message for an unknown locale or when
// DestLen is smaller than Src.
void SysLocaleUpperCase(uint32_t Id, char16_t* Dest, int32_t DestLen, std::u16string_view Src);
void SysLocaleLowerCase(uint32_t Id, char16_t* Dest, int32_t DestLen, std::u16string_view Src);

// The letters a ligature stands for (æ: ae, ß: ss, ﬁ: fi); empty for any
// other character.
std::u16string_view SysLigatureLetters(char16_t Ch);
// S with every ligature written as its letters.
std::u16string SysExpandLigatures(std::u16string_view S);

// The format settings of a locale; the invariant ones for the invariant or an
// unknown locale.
TkqFormatSettings SysLocaleFormatSettings(uint32_t Id);
