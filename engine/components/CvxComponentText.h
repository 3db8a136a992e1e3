// Small text helpers of the components: messages are UTF-8, engine texts
// UTF-16 in fixed buffers of the flat interface's records.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>

#include <CvxEngineApi.h>
#include "platform/rtl/Unicode.h"

// The flat interface's result text of Code (UTF-8).
std::string ResultText(int32_t Code);

inline std::string U8(const std::u16string& S) { return Utf16ToUtf8(S); }
inline std::u16string U16(const std::string& S) { return Utf8ToUtf16(S); }

// The text with its first "%s" or "%d" replaced by Arg.
inline std::string FormatText(const char* Format, const std::string& Arg) {
  std::string F(Format);
  const size_t P = std::min(F.find("%s"), F.find("%d"));
  if (P == std::string::npos) return F;
  return F.substr(0, P) + Arg + F.substr(P + 2);
}

// Copies at most Room - 1 characters and a terminating zero.
inline void CopyText(TCvxChar* Dest, size_t Room, std::u16string_view Text) {
  const size_t N = std::min(Room - 1, Text.size());
  std::copy_n(Text.data(), N, Dest);
  Dest[N] = 0;
}

inline std::u16string TextOf(const TCvxChar* Src, size_t Room) {
  size_t N = 0;
  while (N < Room && Src[N]) ++N;
  return std::u16string(Src, N);
}

inline std::u16string ReplaceChar(std::u16string S, char16_t From, char16_t To) {
  std::replace(S.begin(), S.end(), From, To);
  return S;
}
