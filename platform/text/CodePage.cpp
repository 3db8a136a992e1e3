/*
 * Converts between UTF-16 and three single-byte code pages. Reading indexes a constant table of
 * 128 characters with the byte less 0x80; writing searches a sorted reverse of that table, after
 * composing letters with their marks. Both directions pass bytes and units below 0x80 through
 * unchanged and send the requested page through Effective, which puts the engine's ANSI code page
 * in place of an unsupported one. That setting is the only state that changes; the reverse tables
 * are built once, on first use.
 */
#include "CodePage.h"

#include <unicode/unorm2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/rtl/Format.h"
#include "platform/rtl/Unicode.h"
#include "platform/rtl/OsError.h"

namespace {

// The upper halves (bytes 0x80..0xFF) of the code pages; the lower halves are
// ASCII in all three.
constexpr char16_t kCp1250[128] = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021,
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};
// From byte 0xA0 on, each entry equals its byte; only the first four rows hold characters from
// elsewhere.
constexpr char16_t kCp1252[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};
// The same byte means different characters in different pages: 0x82 is U+00E9 here but U+201A in
// the two tables above.
constexpr char16_t kCp850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Relaxed access is enough, because the number stands alone and no other data is published through
// it.
std::atomic<uint32_t> gEngineAnsiCodePage{CP_WINDOWS_1250};

// Decides which pages count as supported, since IsSupportedCodePage tests this result for null. A
// page added here also needs its own table in Reverse, whose last branch takes whatever is left.
const char16_t* UpperHalf(uint32_t CodePage) {
  switch (CodePage) {
    case CP_WINDOWS_1250: return kCp1250;
    case CP_WINDOWS_1252: return kCp1252;
    case CP_OEM_850: return kCp850;
    default: return nullptr;
  }
}

// The result always has a table, because the setting starts as a supported page and
// SetEngineAnsiCodePage refuses others. Callers therefore index UpperHalf of it without a null
// check.
uint32_t Effective(uint32_t CodePage) { return IsSupportedCodePage(CodePage) ? CodePage : EngineAnsiCodePage(); }

// The reverse of one upper half, sorted by character for a binary search.
using TReverseTable = std::array<std::pair<char16_t, uint8_t>, 128>;

TReverseTable BuildReverse(const char16_t* Half) {
  TReverseTable t;
  for (int i = 0; i < 128; ++i) t[i] = {Half[i], static_cast<uint8_t>(0x80 + i)};
  // Pairs compare by character first, which is the order that the search in Utf16CharToCodePage
  // needs.
  std::sort(t.begin(), t.end());
  return t;
}

// Expects a page that has passed through Effective, as anything but 1250 and 1252 gets the table
// of 850. The first call builds all three tables, and the language makes that initialization safe
// between threads.
const TReverseTable& Reverse(uint32_t CodePage) {
  static const TReverseTable k1250 = BuildReverse(kCp1250);
  static const TReverseTable k1252 = BuildReverse(kCp1252);
  static const TReverseTable k850 = BuildReverse(kCp850);
  return CodePage == CP_WINDOWS_1250 ? k1250 : CodePage == CP_WINDOWS_1252 ? k1252 : k850;
}

// Combining marks start at U+0300, and NFC leaves text below that unchanged. The test is
// deliberately coarse: a euro sign (U+20AC) also passes it, which costs a normalization but does
// not alter the result.
bool MayCompose(std::u16string_view S) {
  return std::any_of(S.begin(), S.end(), [](char16_t c) { return c >= 0x300; });
}

// NFC of S when it may hold combining marks; S itself otherwise.
std::u16string Composed(std::u16string_view S) {
  if (!MayCompose(S)) return std::u16string(S);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  std::u16string out(S.size(), u'\0');
  int32_t n = U_SUCCESS(status) ? unorm2_normalize(nfc, S.data(), static_cast<int32_t>(S.size()), out.data(),
                                                    static_cast<int32_t>(out.size()), &status)
                                : 0;
  // On any ICU failure, a result longer than the buffer included, the text goes on uncomposed
  // instead of raising an error.
  if (U_FAILURE(status)) return std::u16string(S);
  // Composition can shorten the text: "e" followed by U+0301 is two units before and one after.
  out.resize(n);
  return out;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

void RaiseSysTextError(uint32_t OsError) {
  // OsErrorText has no case for this number and would answer "Unknown error.", so its text is
  // supplied here.
  const char* text = OsError == SYS_ERROR_INSUFFICIENT_BUFFER ? "The data area passed to a system call is too small."
                                                              : OsErrorText(OsError);
  throw ERtlException(Utf8ToUtf16(text));
}

bool IsSupportedCodePage(uint32_t CodePage) { return UpperHalf(CodePage) != nullptr; }

uint32_t EngineAnsiCodePage() { return gEngineAnsiCodePage.load(std::memory_order_relaxed); }

bool SetEngineAnsiCodePage(uint32_t CodePage) {
  // Refusing the value here upholds what Effective relies on: the stored page always has a table.
  if (!IsSupportedCodePage(CodePage)) return false;
  gEngineAnsiCodePage.store(CodePage, std::memory_order_relaxed);
  return true;
}

char16_t CodePageCharToUtf16(uint8_t Ch, uint32_t CodePage) {
  // Byte 0xE9 in page 1250 reads entry 0x69, which is U+00E9.
  return Ch < 0x80 ? Ch : UpperHalf(Effective(CodePage))[Ch - 0x80];
}

// Byte is written only when the result is true. A surrogate has no entry in the tables, so either
// half of a pair gives false.
bool Utf16CharToCodePage(char16_t Ch, uint32_t CodePage, uint8_t& Byte) {
  if (Ch < 0x80) {
    Byte = static_cast<uint8_t>(Ch);
    return true;
  }
  const TReverseTable& t = Reverse(Effective(CodePage));
  // The stored bytes are all 0x80 or more, so a probe with byte 0 sorts just before the entry of
  // the same character and the search lands on that entry.
  auto it = std::lower_bound(t.begin(), t.end(), std::pair<char16_t, uint8_t>{Ch, 0});
  if (it == t.end() || it->first != Ch) return false;
  Byte = it->second;
  return true;
}

void AnsiToUtf16Into(std::string_view S, uint32_t CodePage, std::u16string& Out) {
  // One byte gives exactly one unit, so the size is known in advance.
  Out.resize(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    const auto Ch = static_cast<uint8_t>(S[i]);
    Out[i] = Ch < 0x80 ? Ch : CodePageCharToUtf16(Ch, CodePage);
  }
}

std::u16string AnsiToUtf16(std::string_view S, uint32_t CodePage) {
  std::u16string out;
  AnsiToUtf16Into(S, CodePage, out);
  return out;
}

// The setting is read once here, so the whole text is converted with one page even if the setting
// changes meanwhile.
std::u16string AnsiToUtf16(std::string_view S) { return AnsiToUtf16(S, EngineAnsiCodePage()); }

// Stops at the first unit of 0x80 or more, and leaves Out untouched from that position on. Without
// SSE2 the last loop does all the work.
size_t CopyAsciiRun(std::u16string_view S, char* Out) {
  const size_t Size = S.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen units at a time while none of them is above 0x7F.
  const __m128i High = _mm_set1_epi16(static_cast<int16_t>(0xFF80)), Zero = _mm_setzero_si128();
  for (; i + 16 <= Size; i += 16) {
    const __m128i A = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S.data() + i));
    const __m128i B = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S.data() + i + 8));
    // Merging both halves lets one test cover sixteen units: a bit within 0xFF80 in any of them
    // leaves a nonzero byte, and the mask is then no longer 0xFFFF. The loop below finds the exact
    // place.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(_mm_or_si128(A, B), High), Zero)) != 0xFFFF) break;
    // The pack saturates, but values up to 0x7F fit in a byte and come through exactly.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + i), _mm_packus_epi16(A, B));
  }
#endif
  for (; i < Size && S[i] < 0x80; ++i) Out[i] = static_cast<char>(S[i]);
  return i;
}

void Utf16ToAnsiInto(std::u16string_view S, uint32_t CodePage, std::string& Out) {
  // Every character, a surrogate pair too, gives at most one byte.
  Out.resize(S.size());
  // Plain ASCII is its own bytes in every code page and holds no mark to
  // compose. Anything else goes the whole way from the start, since a mark
  // may compose with the letter before it.
  if (CopyAsciiRun(S, Out.data()) == S.size()) return;
  // A text without combining marks is read in place.
  std::u16string composed;
  if (MayCompose(S)) {
    composed = Composed(S);
    // S now views composed, which therefore has to be declared outside this block to outlive the
    // loop.
    S = composed;
    Out.resize(S.size());
  }
  // n never passes i, as each step writes one byte and consumes one or two units; the writes stay
  // within Out.
  size_t n = 0;
  for (size_t i = 0; i < S.size(); ++i) {
    const char16_t c = S[i];
    uint8_t b;
    if (c < 0x80) {
      Out[n++] = static_cast<char>(c);
    } else if (Utf16CharToCodePage(c, CodePage, b)) {
      Out[n++] = static_cast<char>(b);
    } else {
      Out[n++] = '?';
      // Skips the second half of a pair, so an emoji such as D83D DE00 becomes one "?" and not
      // two.
      if (IsHighSurrogate(c) && i + 1 < S.size() && IsLowSurrogate(S[i + 1])) ++i;
    }
  }
  Out.resize(n);
}

std::string Utf16ToAnsi(std::u16string_view S, uint32_t CodePage) {
  std::string Out;
  Utf16ToAnsiInto(S, CodePage, Out);
  return Out;
}

std::string Utf16ToAnsi(std::u16string_view S) { return Utf16ToAnsi(S, EngineAnsiCodePage()); }
