/*
 * Compares strings, matches prefixes and maps case under either a built-in collation or a locale
 * of the operating system, and also parses collation names and translates between OEM and ANSI
 * characters. The locale comparisons meet in GeneralT, which settles lengths, treats a final zero
 * as an upper bound with the help of PrefixT, and then hands over to CompareBuiltin or
 * CompareSystem. The built-in path works on the characters as they are, while ANSI text for the
 * system is first converted to UTF-16 in the locale's code page. The only shared state is constant
 * tables built on first use.
 */
#include "CvxCollation.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/rtl/OsError.h"
#include "platform/text/CodePage.h"
#include "platform/text/Locale.h"

namespace {

// --- built-in collation ---

// The replacement of each character 0x80..0xFF: its base letter, or itself.
constexpr std::array<uint8_t, 128> BuildAccentTable() {
  std::array<uint8_t, 128> t{};
  // Starts with every character standing for itself, so only those with a base letter need an
  // entry below.
  for (int i = 0; i < 128; ++i) t[i] = static_cast<uint8_t>(0x80 + i);
  auto set = [&t](int From, int To, char Letter) {
    for (int c = From; c <= To; ++c) t[c - 0x80] = static_cast<uint8_t>(Letter);
  };
  set(0x8A, 0x8A, 'S'), set(0x9A, 0x9A, 's'), set(0x8C, 0x8C, 'O'), set(0x9C, 0x9C, 'o'), set(0x9F, 0x9F, 'Y');
  set(0xC0, 0xC6, 'A'), set(0xC7, 0xC7, 'C'), set(0xC8, 0xCB, 'E'), set(0xCC, 0xCF, 'I'), set(0xD0, 0xD0, 'D');
  set(0xD1, 0xD1, 'N'), set(0xD2, 0xD6, 'O'), set(0xD8, 0xD8, 'O'), set(0xD9, 0xDC, 'U'), set(0xDD, 0xDD, 'Y');
  set(0xDF, 0xDF, 's'), set(0xE0, 0xE6, 'a'), set(0xE7, 0xE7, 'c'), set(0xE8, 0xEB, 'e'), set(0xEC, 0xEF, 'i');
  set(0xF0, 0xF0, 'd'), set(0xF1, 0xF1, 'n'), set(0xF2, 0xF6, 'o'), set(0xF8, 0xF8, 'o'), set(0xF9, 0xFC, 'u');
  set(0xFD, 0xFD, 'y'), set(0xFF, 0xFF, 'y');
  return t;
}

constexpr std::array<uint8_t, 128> kAccentTable = BuildAccentTable();

uint32_t Code(char c) { return static_cast<uint8_t>(c); }
uint32_t Code(char16_t c) { return c; }

// The highest character value of a string form: what 0x7F counts as.
template <typename TChar>
constexpr uint32_t kHighest = sizeof(TChar) == 1 ? 0xFF : 0xFFFF;

// One character as the built-in comparison sees it, the sharp s without
// ligature sensitivity aside: '^' counts as a blank, 0x7F as the highest
// character, 0x80..0xFF as their base letters (Accented tells), and without
// case sensitivity the letters a..z as capitals.
template <typename TChar>
uint32_t FoldedCode(uint32_t c, bool CaseSensitive, bool& Accented) {
  Accented = false;
  if (c == 0x5E) {
    c = 0x20;
  } else if (c == 0x7F) {
    // Leaves before the case step and with Accented false. In the char form no other character
    // folds to 0xFF, since 0xFF itself becomes 'y'.
    return kHighest<TChar>;
  } else if (c >= 0x80 && c <= 0xFF) {
    c = kAccentTable[c - 0x80];
    // Set for the whole range 0x80..0xFF, also for characters the table leaves unchanged.
    Accented = true;
  }
  // Case comes after the accent step, so an accented small letter is folded twice: 0xE4 becomes
  // 'a' and then, without case sensitivity, 'A'.
  return !CaseSensitive && c >= 'a' && c <= 'z' ? c - 32 : c;
}

// Walks one string of a built-in comparison, handing out folded characters;
// sharp s (without ligature sensitivity) hands out two.
template <typename TChar>
class TBuiltinReader {
 public:
  TBuiltinReader(const TChar* S, int32_t Len, TStrCmpOptions Options)
      : FS(S), FLen(Len), FCase(Options.Contains(scoCaseSensitive)), FLig(Options.Contains(scoLigatureSensitive)) {}

  // False at the end; Accented tells whether the character was 0x80..0xFF.
  bool Next(uint32_t& Ch, bool& Accented) {
    Accented = false;
    // The second half of a sharp s is due before the next character is read, and also when the
    // sharp s was the last one. Neither half counts as accented.
    if (FPendingS) {
      FPendingS = false;
      Ch = Cased('s');
      return true;
    }
    if (FPos >= FLen) return false;
    const uint32_t c = Code(FS[FPos++]);
    if (c == 0xDF && !FLig) {
      FPendingS = true;
      Ch = Cased('s');
      return true;
    }
    Ch = FoldedCode<TChar>(c, FCase, Accented);
    return true;
  }

 private:
  uint32_t Cased(uint32_t c) const { return !FCase && c >= 'a' && c <= 'z' ? c - 32 : c; }

  const TChar* FS;
  int32_t FLen;
  int32_t FPos = 0;
  bool FCase, FLig;
  bool FPendingS = false;
};

// Equal folded characters at every place, and under accent sensitivity an
// accented character exactly where the other string has one, is what makes
// CompareBuiltin answer 0 for strings of one length (the sharp s aside).
template <typename TChar>
uint32_t FoldOne(uint32_t c, TStrCmpOptions Options) {
  // One code cannot hold the two letters the reader hands out, so the sharp s gets a marker that
  // callers of the table must treat separately.
  if (c == 0xDF && !Options.Contains(scoLigatureSensitive)) return CVX_FOLDED_SHARP_S;
  bool accented;
  const uint32_t f = FoldedCode<TChar>(c, Options.Contains(scoCaseSensitive), accented);
  // The flag lies above the 16-bit character range, so an accented code never equals a plain one.
  // 0xE9 without case sensitivity gives 'E' with the flag, 0x20045, while a plain 'e' gives 0x45.
  return Options.Contains(scoAccentSensitive) && accented ? f | 0x20000 : f;
}

// The codes of the characters below 256 for each option set.
template <typename TChar>
using TFoldTables = std::array<std::array<uint32_t, 256>, 8>;

template <typename TChar>
TFoldTables<TChar> BuildFoldTables() {
  TFoldTables<TChar> t{};
  // The index is the bit pattern of the option set, so the three options make eight rows.
  for (uint8_t bits = 0; bits < 8; ++bits)
    for (uint32_t c = 0; c < 256; ++c) t[bits][c] = FoldOne<TChar>(c, TStrCmpOptions::FromBits(bits));
  return t;
}

template <typename TChar>
const uint32_t* FoldTableT(TStrCmpOptions Options) {
  // Built once for each character type on first use; the language makes this initialization
  // thread-safe. The returned pointer stays valid until the program ends.
  static const TFoldTables<TChar> kTables = BuildFoldTables<TChar>();
  return kTables[Options.Bits()].data();
}

template <typename TChar>
int32_t ZeroTerminatedLength(const TChar* S) {
  int32_t n = 0;
  while (S[n] != 0) ++n;
  return n;
}

template <typename TChar>
int32_t ResolveLength(const TChar* S, int32_t Len) {
  // A negative length means zero-terminated, and a null pointer then counts as empty. A length of
  // 0 or more is taken as given, zeros inside the text included.
  return Len < 0 ? (S ? ZeroTerminatedLength(S) : 0) : Len;
}

template <typename TChar>
int32_t CompareBuiltin(const TChar* S1, const TChar* S2, int32_t Len1, TStrCmpOptions Options, int32_t Len2) {
  Len1 = ResolveLength(S1, Len1);
  Len2 = ResolveLength(S2, Len2);
  // The same characters at the start fold alike one by one, and an accent
  // among them stands at the same place in both: they decide nothing and
  // are passed over (keys of one index often share their first letters).
  const int32_t Shorter = std::min(Len1, Len2);
  int32_t Start = 0;
  while (Start < Shorter && S1[Start] == S2[Start]) ++Start;
  // Characters below 0x80 fold to one code each, unaccented, by the table:
  // a run of them on both sides is compared code by code. Where it ends both
  // sides have given the same codes without an accent, so the readers below
  // take over from there as if they had read the run.
  const uint32_t* Fold = FoldTableT<TChar>(Options);
  for (; Start < Shorter; ++Start) {
    const uint32_t c1 = Code(S1[Start]), c2 = Code(S2[Start]);
    // The OR is below 0x80 only when both characters are, so one test covers both sides.
    if ((c1 | c2) >= 0x80) break;
    if (c1 != c2 && Fold[c1] != Fold[c2]) return Fold[c1] < Fold[c2] ? -1 : 1;
  }
  // One string is used up and has matched so far, so the longer one is greater: "ab" sorts before
  // "abc".
  if (Start == Shorter) return Len1 == Len2 ? 0 : (Len1 > Len2 ? 1 : -1);
  S1 += Start, S2 += Start, Len1 -= Start, Len2 -= Start;
  // The readers count from Start, not from the beginning of the strings. That is enough, because
  // accent positions are only compared with each other.
  TBuiltinReader<TChar> r1(S1, Len1, Options), r2(S2, Len2, Options);
  const bool accents = Options.Contains(scoAccentSensitive);
  int32_t accent1 = -1, accent2 = -1;  // remembered positions of the first accented characters
  // pos counts folded characters, not source characters, so an expanded sharp s takes two places
  // and what follows still lines up with a written "ss".
  for (int32_t pos = 0;; ++pos) {
    uint32_t c1, c2;
    bool a1, a2;
    bool more1 = r1.Next(c1, a1), more2 = r2.Next(c2, a2);
    if (!more1 || !more2) {
      if (more1 != more2) return more1 ? 1 : -1;
      break;
    }
    // A different base character decides at once, even if an accent was seen earlier; accents
    // matter only when the folded strings are equal to the end.
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    if (!accents) continue;
    if (a1 && accent1 < 0) accent1 = pos;
    if (a2 && accent2 < 0) accent2 = pos;
    // First accents at the same place cancel out and the search for a difference starts afresh.
    // Which accent it is does not matter: 0xE8 and 0xE9 both fold to 'e' and compare equal.
    if (accent1 >= 0 && accent1 == accent2) accent1 = accent2 = -1;
  }
  // An accented string sorts after the plain one: the earlier accent is greater.
  if (accent1 < 0 && accent2 < 0) return 0;
  if (accent1 < 0) return -1;
  if (accent2 < 0) return 1;
  // With 0xE9 'a' against 'e' 0xE1 the accents stand at 0 and 1, so the first string is greater
  // and the result is 1.
  return accent1 < accent2 ? 1 : -1;
}

// --- text forms for the operating system ---

// The code page of ANSI text under a collation locale.
uint32_t AnsiCodePageOf(uint32_t Locale) {
  return Locale == CVX_LOCALE_BUILTIN ? CP_WINDOWS_1252 : static_cast<uint32_t>(LocaleCodePage(Locale));
}

// Needs no locale, as the text is already UTF-16; the char overload below does, to choose the code
// page.
std::u16string Wide(const char16_t* S, int32_t Len) { return std::u16string(S, Len); }
std::u16string Wide(const char* S, int32_t Len, uint32_t Locale) {
  return AnsiToUtf16(std::string_view(S, Len), AnsiCodePageOf(Locale));
}

// Counts the characters S would have with its ligatures written out: a ligature of two letters
// counts 2, a character without letters of its own in the lookup counts 1.
int32_t ExpandedLength(std::u16string_view S) {
  int32_t n = 0;
  for (char16_t c : S) {
    size_t letters = SysLigatureLetters(c).size();
    n += letters ? static_cast<int32_t>(letters) : 1;
  }
  return n;
}

// The unused locale parameter gives both character types the same call, which the template PrefixT
// relies on.
int32_t ExpandedLength(const char16_t* S, int32_t Len, uint32_t) { return ExpandedLength(std::u16string_view(S, Len)); }
int32_t ExpandedLength(const char* S, int32_t Len, uint32_t Locale) { return ExpandedLength(Wide(S, Len, Locale)); }

int32_t CompareWithSystem(uint32_t Locale, TStrCmpOptions Options, const std::u16string& S1, const std::u16string& S2) {
  int result = 0;
  // The options say what to respect and the system call takes what to ignore, hence the negations.
  // Ligature sensitivity is not passed on. A false return means the locale could not be used and
  // becomes an exception.
  if (!SysLocaleCompare(Locale, !Options.Contains(scoCaseSensitive), !Options.Contains(scoAccentSensitive), S1, S2,
                        result))
    throw ERtlException(kqFormat(u"Locale %d (%s) is not supported on this computer.",
                                {static_cast<int64_t>(Locale), LocaleName(Locale)}));
  // Reduced to -1, 0 or 1, so callers can negate it and treat it like a built-in result.
  return result < 0 ? -1 : result > 0 ? 1 : 0;
}

int32_t CompareSystem(const char16_t* S1, const char16_t* S2, int32_t Len1, TStrCmpOptions Options, uint32_t Locale,
                      int32_t Len2) {
  return CompareWithSystem(Locale, Options, Wide(S1, Len1), Wide(S2, Len2));
}

int32_t CompareSystem(const char* S1, const char* S2, int32_t Len1, TStrCmpOptions Options, uint32_t Locale,
                      int32_t Len2) {
  return CompareWithSystem(Locale, Options, Wide(S1, Len1, Locale), Wide(S2, Len2, Locale));
}

// Declared ahead because GeneralT and PrefixT call each other. The recursion ends, since GeneralT
// passes on the string with the final zero one character shorter.
template <typename TChar>
int32_t PrefixT(const TChar* Text, const TChar* Part, int32_t TextLen, int32_t& Used, TStrCmpOptions Options,
                uint32_t Locale, int32_t PartLen);

template <typename TChar>
int32_t GeneralT(const TChar* S1, const TChar* S2, int32_t Len1, TStrCmpOptions Options, uint32_t Locale,
                 int32_t Len2) {
  Len1 = ResolveLength(S1, Len1);
  Len2 = ResolveLength(S2, Len2);
  // A final zero makes a string the upper bound of all that begin with the rest.
  for (;;) {
    // Only an explicit length can include a final zero; a zero-terminated length stops before it.
    bool zero1 = Len1 > 0 && S1[Len1 - 1] == 0, zero2 = Len2 > 0 && S2[Len2 - 1] == 0;
    // Two upper bounds compare like the strings in front of their zeros, so both zeros are dropped
    // and the test is repeated.
    if (zero1 && zero2) {
      --Len1, --Len2;
      continue;
    }
    int32_t used;
    if (zero1) {
      // "ab" plus zero against "abc": "abc" begins with "ab", d is 0 and the bound is greater,
      // giving 1. If d is not 0 it is negated, because the arguments are swapped here. Accent
      // sensitivity is taken out so that 'a' plus zero also lies above strings beginning with an
      // accented a.
      int32_t d = PrefixT(S2, S1, Len2, used, Options - scoAccentSensitive, Locale, Len1 - 1);
      return d != 0 ? -d : 1;
    }
    if (zero2) {
      // The mirror case: the arguments keep their order, so d is returned as it is, and a matching
      // prefix puts S1 below the bound.
      int32_t d = PrefixT(S1, S2, Len1, used, Options - scoAccentSensitive, Locale, Len2 - 1);
      return d != 0 ? d : -1;
    }
    break;
  }
  if (Locale == CVX_LOCALE_BUILTIN) return CompareBuiltin(S1, S2, Len1, Options, Len2);
  return CompareSystem(S1, S2, Len1, Options, Locale, Len2);
}

template <typename TChar>
int32_t PrefixT(const TChar* Text, const TChar* Part, int32_t TextLen, int32_t& Used, TStrCmpOptions Options,
                uint32_t Locale, int32_t PartLen) {
  TextLen = ResolveLength(Text, TextLen);
  PartLen = ResolveLength(Part, PartLen);
  // Taken out for the comparison itself; below, the option only decides how much of Text is
  // compared.
  const TStrCmpOptions plain = Options - scoLigatureSensitive;
  if (Options.Contains(scoLigatureSensitive)) {
    // Both sides are cut to the same number of characters. Text "ab" with Part "abc" gives n = 2
    // and equal halves, and since Part is longer the result is -1.
    const int32_t n = std::min(TextLen, PartLen);
    Used = n;
    int32_t r = GeneralT(Text, Part, n, plain, Locale, n);
    return r != 0 ? r : n < PartLen ? -1 : 0;
  }
  // Ligatures may expand on either side, so the part of Text that
  // corresponds to Part is estimated from both expanded lengths.
  const int32_t e = ExpandedLength(Part, PartLen, Locale);
  const int32_t n = std::min(TextLen, e);
  // Each extra letter that ligatures add within the first n characters shortens the compared part
  // by one. With Part of two plain letters, e = 2; if Text starts with a two-letter ligature and a
  // plain letter, f = 3 and Used = 2 * 2 - 3 = 1, the ligature alone. Without ligatures Used is
  // PartLen or, if smaller, TextLen.
  const int32_t f = ExpandedLength(Text, n, Locale);
  // The lower bound of 0 matters, because GeneralT would take a negative length to mean
  // zero-terminated.
  Used = std::max(0, std::min(TextLen, 2 * e - f));
  return GeneralT(Text, Part, Used, plain, Locale, PartLen);
}

// --- case mapping ---

char16_t BuiltinUpper(char16_t c) {
  // 0xF7 is the division sign and has no capital. 0xFF is the one small letter here whose capital
  // lies outside the block, at 0x178. The sharp s at 0xDF stays as it is.
  if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  return c == 0xFF ? 0x178 : c;
}

char16_t BuiltinLower(char16_t c) {
  // The reverse of BuiltinUpper; 0xD7 is the multiplication sign and is left alone.
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  return c == 0x178 ? 0xFF : c;
}

uint8_t BuiltinUpperAnsi(uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  // In Windows-1252 the capital of 0xFF is the byte 0x9F, where the UTF-16 form uses 0x178.
  return c == 0xFF ? 0x9F : c;
}

uint8_t BuiltinLowerAnsi(uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  return c == 0x9F ? 0xFF : c;
}

using TSysCaseMap = void (*)(uint32_t, char16_t*, int32_t, std::u16string_view);

void MapCaseWide(char16_t* Dest, const char16_t* Src, int32_t DestLen, uint32_t Locale, int32_t SrcLen,
                 char16_t (*Builtin)(char16_t), TSysCaseMap Sys) {
  SrcLen = ResolveLength(Src, SrcLen);
  // An empty source leaves Dest untouched, and the built-in mapping writes no terminating zero
  // either.
  if (SrcLen == 0) return;
  if (Locale == CVX_LOCALE_BUILTIN) {
    for (int32_t i = 0, n = std::min(SrcLen, DestLen); i < n; ++i) Dest[i] = Builtin(Src[i]);
    return;
  }
  // The source is passed as a copy, so writing to Dest cannot change the text being read even if
  // both are the same buffer.
  Sys(Locale, Dest, DestLen, std::u16string(Src, SrcLen));
}

// ANSI text goes through UTF-16 in the locale's code page; a character whose
// other case has no byte keeps its own.
void MapCaseAnsi(char* Dest, const char* Src, int32_t DestLen, uint32_t Locale, int32_t SrcLen,
                 uint8_t (*Builtin)(uint8_t), TSysCaseMap Sys) {
  SrcLen = ResolveLength(Src, SrcLen);
  if (SrcLen == 0) return;
  // The built-in collation needs no detour through UTF-16: its bytes are mapped one by one, up to
  // the shorter of the two lengths.
  if (Locale == CVX_LOCALE_BUILTIN) {
    for (int32_t i = 0, n = std::min(SrcLen, DestLen); i < n; ++i)
      Dest[i] = static_cast<char>(Builtin(static_cast<uint8_t>(Src[i])));
    return;
  }
  const uint32_t cp = AnsiCodePageOf(Locale);
  std::u16string wide = Wide(Src, SrcLen, Locale);
  std::string original(Src, SrcLen);
  Sys(Locale, wide.data(), DestLen, wide);
  for (int32_t i = 0; i < SrcLen; ++i) {
    uint8_t b;
    Dest[i] = Utf16CharToCodePage(wide[i], cp, b) ? static_cast<char>(b) : original[i];
  }
}

// --- collation names ---

bool SameIgnoringCase(std::u16string_view A, std::u16string_view B) {
  // The sizes must be compared first, because std::equal reads as many characters from B as A has.
  // Characters beyond those BuiltinUpper knows have to match exactly.
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char16_t a, char16_t b) { return BuiltinUpper(a) == BuiltinUpper(b); });
}

// --- OEM tables ---

struct TOemTables {
  std::array<uint8_t, 256> ToAnsi;
  std::array<uint8_t, 256> ToOem;
};

// The standard mapping between the two code pages where both hold a
// character; the exceptions stand for what one of them lacks.
TOemTables BuildOemTables() {
  TOemTables t;
  for (int b = 0; b < 256; ++b) {
    uint8_t mapped = '?';
    // A character without a counterpart in the other code page becomes '?', unless an exception
    // below replaces it.
    t.ToAnsi[b] = Utf16CharToCodePage(CodePageCharToUtf16(b, CP_OEM_850), CP_WINDOWS_1252, mapped) ? mapped : '?';
    t.ToOem[b] = Utf16CharToCodePage(CodePageCharToUtf16(b, CP_WINDOWS_1252), CP_OEM_850, mapped) ? mapped : '?';
  }
  // The exceptions must follow the loop, which would overwrite them. Several bytes can share one
  // target, such as OEM 0xB0 and 0xB1 both becoming 0xA6, so translating there and back does not
  // always restore the text.
  auto toAnsi = [&t](std::initializer_list<int> Oem, int Ansi) {
    for (int c : Oem) t.ToAnsi[c] = static_cast<uint8_t>(Ansi);
  };
  toAnsi({0x0F}, 0xA4), toAnsi({0x14}, 0xB6), toAnsi({0x15}, 0xA7);
  toAnsi({0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB9, 0xBA, 0xCC, 0xDB, 0xFE}, 0xA6);
  toAnsi({0xBB, 0xBC, 0xBF, 0xC0, 0xC3, 0xC5, 0xC8, 0xC9, 0xCE, 0xD9, 0xDA}, '+');
  toAnsi({0xC1, 0xC2, 0xC4, 0xCA, 0xCB, 0xCD}, '-');
  toAnsi({0xD5}, 'i'), toAnsi({0xDC}, '_'), toAnsi({0xDF}, 0xAF), toAnsi({0xF2}, '='), toAnsi({0xFF}, 0xFF);
  auto toOem = [&t](std::initializer_list<int> Ansi, int Oem) {
    for (int c : Ansi) t.ToOem[c] = static_cast<uint8_t>(Oem);
  };
  // 0xFF maps to itself in both directions, in place of the standard mapping.
  toOem({0xFF}, 0xFF);
  toOem({0x80, 0x81, 0x8D, 0x8F, 0x90, 0x9D}, '_'), toOem({0x82, 0x91, 0x92}, '\''), toOem({0x84, 0x93, 0x94}, '"');
  toOem({0x85}, '.'), toOem({0x86}, 0xC5), toOem({0x87}, 0xCE), toOem({0x88}, '^'), toOem({0x89}, '%');
  toOem({0x8A}, 'S'), toOem({0x8B}, '<'), toOem({0x8C}, 'O'), toOem({0x8E}, 'Z'), toOem({0x95}, 0x07);
  toOem({0x96, 0x97}, '-'), toOem({0x98}, '~'), toOem({0x99}, 'T'), toOem({0x9A}, 's'), toOem({0x9B}, '>');
  toOem({0x9C}, 'o'), toOem({0x9E}, 'z'), toOem({0x9F}, 'Y');
  return t;
}

const TOemTables& OemTables() {
  // Built on the first call and only read afterwards.
  static const TOemTables kTables = BuildOemTables();
  return kTables;
}

void MapLowChars(std::u16string& S, const std::array<uint8_t, 256>& Table) {
  // Each character below 256 is taken as one byte of the source code page; higher ones pass
  // through unchanged.
  for (char16_t& c : S)
    if (c < 256) c = Table[c];
}

}  // namespace

int32_t CompareStrLocale(const char16_t* S1, const char16_t* S2, int32_t Len1, TStrCmpOptions Options,
                         uint32_t Locale, int32_t Len2) {
  // Goes through GeneralT, so a final zero within an explicit length makes that string an upper
  // bound.
  return GeneralT(S1, S2, Len1, Options, Locale, Len2);
}

int32_t CompareAnsiStrLocale(const char* S1, const char* S2, int32_t Len1, TStrCmpOptions Options, uint32_t Locale,
                             int32_t Len2) {
  return GeneralT(S1, S2, Len1, Options, Locale, Len2);
}

int32_t ComparePrefix(const char16_t* Text, const char16_t* Part, int32_t TextLen, int32_t& Used,
                      TStrCmpOptions Options, uint32_t Locale, int32_t PartLen) {
  // A result of 0 means Text begins with Part. Used then tells how many characters of Text stand
  // for Part, which can differ from PartLen when ligatures are expanded.
  return PrefixT(Text, Part, TextLen, Used, Options, Locale, PartLen);
}

int32_t ComparePrefixAnsi(const char* Text, const char* Part, int32_t TextLen, int32_t& Used, TStrCmpOptions Options,
                          uint32_t Locale, int32_t PartLen) {
  return PrefixT(Text, Part, TextLen, Used, Options, Locale, PartLen);
}

int32_t CompareStrBuiltin(const char16_t* S1, const char16_t* S2, int32_t Len1, TStrCmpOptions Options,
                          int32_t Len2) {
  // Skips GeneralT, so a final zero is an ordinary lowest character here: "ab" plus zero sorts
  // before "abc", while CompareStrLocale puts it after.
  return CompareBuiltin(S1, S2, Len1, Options, Len2);
}

int32_t CompareAnsiStrBuiltin(const char* S1, const char* S2, int32_t Len1, TStrCmpOptions Options, int32_t Len2) {
  return CompareBuiltin(S1, S2, Len1, Options, Len2);
}

const uint32_t* BuiltinFoldTable(TStrCmpOptions Options) { return FoldTableT<char16_t>(Options); }

const uint32_t* BuiltinFoldTableAnsi(TStrCmpOptions Options) { return FoldTableT<char>(Options); }

int32_t CompareIdentifiers(std::u16string_view S1, std::u16string_view S2) {
  // The empty option set ignores case and accents and expands the sharp s, so 0xFC equals 'U'. The
  // system locale has no influence, which keeps the order of identifiers the same on every
  // computer.
  return CompareBuiltin(S1.data(), S2.data(), static_cast<int32_t>(S1.size()), {}, static_cast<int32_t>(S2.size()));
}

int32_t CompareShortStrIdentifiers(const ShortString& S1, const ShortString& S2) {
  return CompareBuiltin(S1.Chars, S2.Chars, S1.Len, {}, S2.Len);
}

void UpperCaseStrLocale(char16_t* Dest, const char16_t* Src, int32_t DestLen, uint32_t Locale, int32_t SrcLen) {
  MapCaseWide(Dest, Src, DestLen, Locale, SrcLen, BuiltinUpper, SysLocaleUpperCase);
}

void UpperCaseAnsiStrLocale(char* Dest, const char* Src, int32_t DestLen, uint32_t Locale, int32_t SrcLen) {
  MapCaseAnsi(Dest, Src, DestLen, Locale, SrcLen, BuiltinUpperAnsi, SysLocaleUpperCase);
}

void LowerCaseStrLocale(char16_t* Dest, const char16_t* Src, int32_t DestLen, uint32_t Locale, int32_t SrcLen) {
  MapCaseWide(Dest, Src, DestLen, Locale, SrcLen, BuiltinLower, SysLocaleLowerCase);
}

void LowerCaseAnsiStrLocale(char* Dest, const char* Src, int32_t DestLen, uint32_t Locale, int32_t SrcLen) {
  MapCaseAnsi(Dest, Src, DestLen, Locale, SrcLen, BuiltinLowerAnsi, SysLocaleLowerCase);
}

std::u16string ExpandLigatures(const char16_t* Src, int32_t Len, uint32_t Locale) {
  std::u16string text(Src, ResolveLength(Src, Len));
  // The built-in collation returns the text unchanged, ligatures included.
  return Locale == CVX_LOCALE_BUILTIN ? text : SysExpandLigatures(text);
}

std::string ExpandLigaturesAnsi(const char* Src, int32_t Len, uint32_t Locale) {
  const int32_t n = ResolveLength(Src, Len);
  if (Locale == CVX_LOCALE_BUILTIN) return std::string(Src, n);
  // The result can be longer than the source, which is why it is returned as a new string instead
  // of being written to a caller's buffer.
  return Utf16ToAnsi(SysExpandLigatures(Wide(Src, n, Locale)), AnsiCodePageOf(Locale));
}

int32_t StrToAnsiCodePage(char* Dest, const char16_t* Src, int32_t DestBytes, uint32_t CodePage, int32_t SrcLen) {
  if (!IsSupportedCodePage(CodePage)) RaiseSysTextError(OS_ERROR_INVALID_PARAMETER);
  std::string bytes = Utf16ToAnsi(std::u16string_view(Src, ResolveLength(Src, SrcLen)), CodePage);
  // Tested on the converted bytes, as a character can take more than one byte in some code pages.
  // The copy below relies on the raise not returning. No terminating zero is written; the caller
  // gets the byte count.
  if (static_cast<int32_t>(bytes.size()) > DestBytes) RaiseSysTextError(SYS_ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(Dest, bytes.data(), bytes.size());
  return static_cast<int32_t>(bytes.size());
}

bool IsLatin1Text(const char16_t* S, int32_t N) {
  // N is a plain count here: a negative value does not mean zero-terminated, and like 0 it gives
  // true.
  for (int32_t i = 0; i < N; ++i)
    if (S[i] >= 256) return false;
  return true;
}

uint32_t LocaleIdFromName(std::u16string_view Name) {
  // The built-in name must match exactly, while language names are compared without case. The
  // first system locale with the language wins, and 0 means none was found.
  if (Name == CVX_BUILTIN_COLLATION_NAME) return CVX_LOCALE_BUILTIN;
  for (const TkqSysLocale& l : SysLocales())
    if (SameIgnoringCase(l.EnglishLanguage, Name)) return l.Id;
  return 0;
}

std::u16string LocaleName(uint32_t Locale) {
  if (Locale == CVX_LOCALE_BUILTIN) return CVX_BUILTIN_COLLATION_NAME;
  std::u16string name = SysLocaleLanguage(Locale);
  // A language name of more than 8 characters is reported as an empty string.
  return name.size() <= 8 ? name : std::u16string();
}

int32_t LocaleCodePage(uint32_t Locale) {
  if (Locale == CVX_LOCALE_BUILTIN) return CP_WINDOWS_1252;
  return static_cast<int32_t>(SysLocaleCodePage(Locale));
}

TkqFormatSettings LocaleFormatSettings(uint32_t Locale) {
  // The built-in collation is no locale of the system, so the invariant one supplies its formats.
  return SysLocaleFormatSettings(Locale == CVX_LOCALE_BUILTIN ? CVX_LOCALE_INVARIANT : Locale);
}

int StripCollationSuffix(std::u16string& Name, char16_t Letter, int Default) {
  const size_t n = Name.size();
  if (n < 3 || Name[n - 3] != u'_' || BuiltinUpper(Name[n - 2]) != BuiltinUpper(Letter)) return Default;
  const char16_t last = BuiltinUpper(Name[n - 1]);
  if (last != u'S' && last != u'I') return Default;
  Name.resize(n - 3);
  return last == u'S' ? 1 : 0;
}

bool ParseCollationName(std::u16string_view Name, uint32_t& LocaleId, TStrCmpOptions& Options) {
  if (Name.empty() || Name == CVX_BUILTIN_COLLATION_NAME) {
    LocaleId = CVX_LOCALE_BUILTIN;
    // The built-in collation respects accents and ligatures but not case.
    Options = {scoLigatureSensitive, scoAccentSensitive};
    return true;
  }
  std::u16string language(Name);
  // The accent suffix stands last, so it has to be stripped first. "German_CS_AI" loses "_AI" and
  // then "_CS", leaving "German" with case but not accent sensitivity. In the other order,
  // "German_AI_CS" would leave "German_AI" to be looked up as the language.
  const bool accents = StripCollationSuffix(language, u'A', 1) == 1;
  const bool cases = StripCollationSuffix(language, u'C', 0) == 1;
  // Without suffixes a name means accent sensitive and case insensitive. Ligature sensitivity is
  // never set for a parsed name.
  Options = {};
  if (cases) Options = Options + scoCaseSensitive;
  if (accents) Options = Options + scoAccentSensitive;
  LocaleId = LocaleIdFromName(language);
  // For an unknown language the result is false, with LocaleId 0 and Options already filled in.
  return LocaleId != 0;
}

uint8_t OemToAnsiChar(uint8_t Ch) { return OemTables().ToAnsi[Ch]; }
uint8_t AnsiToOemChar(uint8_t Ch) { return OemTables().ToOem[Ch]; }

void OemToAnsiShortStr(ShortString& S) {
  // One byte replaces one byte, so the length stays the same.
  for (int i = 0; i < S.Len; ++i) S.Chars[i] = static_cast<char>(OemToAnsiChar(S[i]));
}

void OemToAnsiBuf(char* Buf) {
  // Accepts a null pointer and stops at the terminating zero, which is not translated.
  for (; Buf && *Buf; ++Buf) *Buf = static_cast<char>(OemToAnsiChar(static_cast<uint8_t>(*Buf)));
}

// Works on UTF-16 strings whose characters still carry OEM byte values, not real Unicode text.
void OemToAnsiStr(std::u16string& S) { MapLowChars(S, OemTables().ToAnsi); }

void AnsiToOemAnsiStr(std::string& S) {
  for (char& c : S) c = static_cast<char>(AnsiToOemChar(static_cast<uint8_t>(c)));
}

void AnsiToOemStr(std::u16string& S) { MapLowChars(S, OemTables().ToOem); }
