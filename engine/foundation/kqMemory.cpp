/*
 * Allocates raw blocks and moves bytes, 6-byte reals and strings between them and C++ values. The
 * string writers first work out how many characters to keep, then store the prefix or terminator
 * and let Copy move the rest, so length and contents agree. Offsets count bytes, also for wide
 * strings, whose lengths count 2-byte units. Nothing here knows the size of a block; the caller
 * has to provide room for prefix, characters and terminator.
 */
#include "kqMemory.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

namespace {

uint8_t* At(void* Ptr, int32_t Offset) { return static_cast<uint8_t*>(Ptr) + Offset; }
const uint8_t* At(const void* Ptr, int32_t Offset) { return static_cast<const uint8_t*>(Ptr) + Offset; }

// The number of characters a writer keeps: Len cut to MaxLen (when not
// negative) and to what the prefix can count.
int32_t StoredLength(size_t Len, int32_t MaxLen, int32_t PrefixMax) {
  // Cutting while still in size_t matters: the result is at most PrefixMax, so the cast to int32_t
  // cannot overflow even for a huge Len.
  size_t n = std::min(Len, static_cast<size_t>(PrefixMax));
  if (MaxLen >= 0) n = std::min(n, static_cast<size_t>(MaxLen));
  return static_cast<int32_t>(n);
}

// Length up to the first 0 character, at most Limit characters.
template <typename C>
size_t ZeroTerminatedLength(std::basic_string_view<C> Value, size_t Limit) {
  // "ab", a zero and "cd" give 2; without a zero inside the limit the limit itself is the length.
  size_t n = std::min(Value.size(), Limit);
  size_t zero = Value.substr(0, n).find(C(0));
  return zero == std::basic_string_view<C>::npos ? n : zero;
}

size_t ZeroTerminatedLimit(size_t Len, int32_t MaxLen) {
  return MaxLen >= 0 ? std::min(Len, static_cast<size_t>(MaxLen)) : Len;
}

}  // namespace

void* TkqMemory::AllocMemory(int32_t Size, bool Init) {
  // A block of 0 bytes is still a distinct, freeable block.
  size_t bytes = static_cast<size_t>(std::max(Size, 1));
  void* p = Init ? std::calloc(bytes, 1) : std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  return p;
}

void TkqMemory::ReallocMemory(void*& Ptr, int32_t Size) {
  void* p = std::realloc(Ptr, static_cast<size_t>(std::max(Size, 1)));
  // A failed realloc leaves the old block alive, and Ptr has not been changed yet, so the caller
  // still owns it and can free it.
  if (!p) throw std::bad_alloc();
  Ptr = p;
}

// The variable keeps the old address, so the caller must not use it or free it again. A null Ptr
// does nothing.
void TkqMemory::FreeMemory(void*& Ptr) { std::free(Ptr); }

void TkqMemory::Copy(const void* SrcPtr, int32_t SrcOffset, void* DstPtr, int32_t DstOffset, int32_t Size) {
  // With a Size of 0 or less neither pointer is touched, so an empty value may come with a null
  // pointer.
  if (Size > 0) std::memmove(At(DstPtr, DstOffset), At(SrcPtr, SrcOffset), static_cast<size_t>(Size));
}

void TkqMemory::Copy(std::span<const uint8_t> Source, int32_t SrcOffset, void* DstPtr, int32_t Size) {
  // The length of the span is not consulted; SrcOffset + Size has to lie inside it.
  if (Size > 0) std::memmove(DstPtr, Source.data() + SrcOffset, static_cast<size_t>(Size));
}

void TkqMemory::Fill(void* Ptr, int32_t Offset, int32_t Size, uint8_t Value) {
  if (Size > 0) std::memset(At(Ptr, Offset), Value, static_cast<size_t>(Size));
}

double TkqMemory::ReadReal48(const void* Ptr, int32_t Offset) {
  const uint8_t* b = At(Ptr, Offset);
  if (b[0] == 0) return 0.0;
  uint64_t fraction = 0;
  // Goes from byte 5 down to 1 because byte 5 holds the most significant bits.
  for (int i = 5; i >= 1; --i) fraction = (fraction << 8) | b[i];
  // Drops bit 39, the sign, which is read again from byte 5 at the end.
  fraction &= (uint64_t{1} << 39) - 1;
  double mantissa = 1.0 + std::ldexp(static_cast<double>(fraction), -39);
  // The bytes 82 00 00 00 00 A0 give an exponent of 130 - 129 = 1 and a fraction of 0.25; the top
  // bit of A0 is the sign, so the value is -(1.25 x 2) = -2.5.
  double value = std::ldexp(mantissa, b[0] - 129);
  return (b[5] & 0x80) ? -value : value;
}

std::string TkqMemory::ReadBPAnsiString(const void* Ptr, int32_t Offset) {
  uint8_t n = ReadUInt8(Ptr, Offset);
  return std::string(reinterpret_cast<const char*>(At(Ptr, Offset + 1)), n);
}

std::string TkqMemory::ReadWPAnsiString(const void* Ptr, int32_t Offset) {
  uint16_t n = Load<uint16_t>(Ptr, Offset);
  return std::string(reinterpret_cast<const char*>(At(Ptr, Offset + 2)), n);
}

std::u16string TkqMemory::ReadWPWideString(const void* Ptr, int32_t Offset) {
  uint16_t n = Load<uint16_t>(Ptr, Offset);
  std::u16string s(n, u'\0');
  // Copied as bytes since the characters may lie at an odd address; n counts 2-byte units.
  if (n) std::memcpy(s.data(), At(Ptr, Offset + 2), size_t{n} * 2);
  return s;
}

std::string TkqMemory::ReadZTAnsiString(const void* Ptr, int32_t Offset) {
  return std::string(reinterpret_cast<const char*>(At(Ptr, Offset)));
}

std::u16string TkqMemory::ReadZTWideString(const void* Ptr, int32_t Offset) {
  std::u16string s;
  // The zero character is the one thing that ends this loop, so it must exist inside the block.
  for (int32_t at = Offset;; at += 2) {
    char16_t c = Load<char16_t>(Ptr, at);
    if (c == 0) return s;
    s.push_back(c);
  }
}

void TkqMemory::WriteBPAnsiString(void* Ptr, int32_t Offset, std::string_view Value, int32_t MaxLen) {
  int32_t n = StoredLength(Value.size(), MaxLen, 255);
  WriteUInt8(Ptr, Offset, static_cast<uint8_t>(n));
  Copy(Value.data(), 0, Ptr, Offset + 1, n);
}

void TkqMemory::WriteWPAnsiString(void* Ptr, int32_t Offset, std::string_view Value, int32_t MaxLen) {
  int32_t n = StoredLength(Value.size(), MaxLen, 65535);
  Store(Ptr, Offset, static_cast<uint16_t>(n));
  Copy(Value.data(), 0, Ptr, Offset + 2, n);
}

void TkqMemory::WriteWPWideString(void* Ptr, int32_t Offset, std::u16string_view Value, int32_t MaxLen) {
  int32_t n = StoredLength(Value.size(), MaxLen, 65535);
  Store(Ptr, Offset, static_cast<uint16_t>(n));
  // Needs 2 + 2 x n bytes in the block: a MaxLen of 10 takes up to 22.
  Copy(Value.data(), 0, Ptr, Offset + 2, n * 2);
}

void TkqMemory::WriteZTAnsiString(void* Ptr, int32_t Offset, std::string_view Value, int32_t MaxLen) {
  size_t n = ZeroTerminatedLength(Value, ZeroTerminatedLimit(Value.size(), MaxLen));
  Copy(Value.data(), 0, Ptr, Offset, static_cast<int32_t>(n));
  // The terminator comes on top of MaxLen: a MaxLen of 5 may write 6 bytes.
  WriteUInt8(Ptr, Offset + static_cast<int32_t>(n), 0);
}

void TkqMemory::WriteZTWideString(void* Ptr, int32_t Offset, std::u16string_view Value, int32_t MaxLen) {
  size_t n = ZeroTerminatedLength(Value, ZeroTerminatedLimit(Value.size(), MaxLen));
  Copy(Value.data(), 0, Ptr, Offset, static_cast<int32_t>(n * 2));
  // Room is needed for MaxLen + 1 characters, that is, twice as many bytes.
  Store(Ptr, Offset + static_cast<int32_t>(n * 2), char16_t{0});
}
