// The run-time library's ShortString: one length byte, then up to 255
// single-byte characters, 256 bytes in all, so that it can be copied into and
// out of fixed records and buffers as it stands. A plain value type; each
// object belongs to one thread at a time.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

struct ShortString {
  static constexpr int MaxLength = 255;

  uint8_t Len = 0;
  char Chars[MaxLength] = {};

  ShortString() = default;
  // The first 255 bytes of S.
  ShortString(std::string_view S) { Assign(S); }

  void Assign(std::string_view S) {
    Len = static_cast<uint8_t>(std::min<size_t>(S.size(), MaxLength));
    std::memcpy(Chars, S.data(), Len);
  }
  std::string_view View() const { return {Chars, Len}; }
  std::string Str() const { return std::string(View()); }
  uint8_t operator[](int I) const { return static_cast<uint8_t>(Chars[I]); }
  bool operator==(const ShortString& Other) const { return View() == Other.View(); }
};

static_assert(sizeof(ShortString) == 256, "ShortString keeps its stored layout");
