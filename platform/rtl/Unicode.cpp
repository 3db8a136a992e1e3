/*
 * Converts text between UTF-8 and UTF-16 by way of single code points and counts zero-terminated
 * UTF-16 text. Utf8ToUtf16 draws code points from DecodeUtf8, which moves the shared index itself,
 * and splits the large ones into surrogate pairs; Utf16ToUtf8 joins the pairs again and writes one
 * to four bytes.
 */
#include "Unicode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdint>

namespace {

// Decodes one UTF-8 sequence at s[i]; advances i. Returns U+FFFD for a
// malformed, overlong or surrogate sequence.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  // The caller must ensure i < s.size(). At least this byte is consumed, so the caller's loop ends
  // even on malformed input.
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : -1;
  if (extra < 0 || b0 > 0xF4) return 0xFFFD;
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or three
  // further bytes.
  char32_t c = b0 & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // The byte that breaks the sequence is not consumed and is decoded afresh: 0xC3 followed by
    // "A" gives U+FFFD and then "A".
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  return c;
}

}  // namespace

// Aligned 16-byte reads never cross into the next page, so the bytes read
// after the terminator inside its block are always mapped; the address
// checker would count them as out of bounds.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address")))
#endif
size_t Utf16Length(const char16_t* s) {
  const char16_t* p = s;
#if defined(__SSE2__)
  // Steps to a 16-byte boundary, at most seven units, because the aligned load below needs one.
  for (; reinterpret_cast<uintptr_t>(p) % 16 != 0; ++p)
    if (*p == 0) return static_cast<size_t>(p - s);
  const __m128i Zero = _mm_setzero_si128();
  for (;; p += 8) {
    const int Mask = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(p)), Zero));
    // The mask holds two bits per unit, hence the halving: a first zero at unit 3 sets bits 6 and
    // 7, and 6 / 2 = 3.
    if (Mask != 0) return static_cast<size_t>(p - s) + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(Mask))) / 2;
  }
#else
  while (*p != 0) ++p;
  return static_cast<size_t>(p - s);
#endif
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for the whole result, since no sequence gives more units than it has bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = DecodeUtf8(s, i);
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper bits give 0xD83D and its lower ten bits 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // The increment consumes the low surrogate as well, so the loop does not meet it again as an
      // unpaired one.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}
