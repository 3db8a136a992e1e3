/*
 * Keeps a bit array in bytes, lowest bit first, either in a buffer of its own or as a wrapper
 * around memory of the caller. Counting and combining work on whole bytes, so operations that may
 * set bits past the length clear them again through ClearFrom. The set operations change their
 * first operand in place and keep its length. Sixteen global slots let one array hand its bits to
 * another through ToSysBits and FromSysBits; access to them is not locked.
 */
#include "CvxBitArray.h"

#include <algorithm>
#include <array>
#include <bit>

namespace {

std::array<std::unique_ptr<TCvxBitArray>, 16> SysBits;

// Rounds up to whole bytes: 8 bits need 1 byte, 9 need 2, and 0 or less needs none.
int32_t BytesFor(int64_t Bits) { return static_cast<int32_t>((std::max<int64_t>(Bits, 0) + 7) / 8); }

}  // namespace

// The buffer is sized from FLength, so FLength must be declared before FOwnedData in the class.
TCvxBitArray::TCvxBitArray(int32_t Length, bool AutoGrow)
    : FAutoGrow(AutoGrow), FLength(std::max(Length, 0)), FOwnedData(BytesFor(FLength)) {
  FData = FOwnedData.data();
  FByteCount = static_cast<int32_t>(FOwnedData.size());
}

// Length is the highest bit index here, hence the + 1: with 8 the array has 9 bits in 2 bytes.
// Data is not copied, so it must be that large and outlive the wrapper.
std::unique_ptr<TCvxBitArray> TCvxBitArray::CreateWrapper(int32_t Length, uint8_t* Data) {
  std::unique_ptr<TCvxBitArray> A(new TCvxBitArray());
  A->FWrapper = true;
  A->FLength = std::max(Length, 0) + 1;
  A->FData = Data;
  A->FByteCount = BytesFor(A->FLength);
  return A;
}

std::unique_ptr<TCvxBitArray> TCvxBitArray::CreateCopy(const TCvxBitArray& Source) {
  std::unique_ptr<TCvxBitArray> A(new TCvxBitArray());
  A->FAutoGrow = Source.FAutoGrow;
  A->FLength = Source.FLength;
  A->FWrapper = Source.FWrapper;
  A->FByteCount = Source.FByteCount;
  // A copy of a wrapper shares the same memory; a copy of an owning array gets its own buffer.
  if (Source.FWrapper) {
    A->FData = Source.FData;
  } else {
    A->FOwnedData = Source.FOwnedData;
    A->FData = A->FOwnedData.data();
  }
  return A;
}

void TCvxBitArray::SetLength(int32_t Value) {
  Value = std::max(Value, 0);
  const int32_t Needed = BytesFor(Value);
  if (Needed > FByteCount) {
    // A wrapper cannot enlarge foreign memory, so its length stays unchanged.
    if (FWrapper) return;
    FOwnedData.resize(Needed, 0);
    FData = FOwnedData.data();
    FByteCount = Needed;
  }
  // Bits beyond the length stay clear, so that nBits counts the array's own.
  if (Value < FLength) ClearFrom(Value);
  FLength = Value;
}

void TCvxBitArray::AssignBit(int32_t Index, bool Value) {
  if (Index < 0) return;
  // Growth at least doubles the length: from 10, index 10 gives 20 and index 50 gives 51.
  if (FAutoGrow && Index >= FLength) SetLength(static_cast<int32_t>(std::max<int64_t>(2LL * FLength, Index + 1LL)));
  if (Index / 8 >= FByteCount) return;
  const uint8_t Mask = static_cast<uint8_t>(1u << (Index % 8));
  if (Value)
    FData[Index / 8] |= Mask;
  else
    FData[Index / 8] &= static_cast<uint8_t>(~Mask);
}

bool TCvxBitArray::TestBit(int32_t Index) const {
  if (Index < 0 || Index / 8 >= FByteCount) return false;
  return (FData[Index / 8] >> (Index % 8)) & 1;
}

void TCvxBitArray::ClearFrom(int64_t Index) {
  if (Index < 0) Index = 0;
  int64_t Byte = Index / 8;
  if (Byte >= FByteCount) return;
  // For index 10 the mask is 3, which keeps bits 8 and 9 of byte 1; clearing goes on at byte 2.
  if (Index % 8 != 0) {
    FData[Byte] &= static_cast<uint8_t>((1u << (Index % 8)) - 1);
    ++Byte;
  }
  std::fill(FData + Byte, FData + FByteCount, uint8_t{0});
}

void TCvxBitArray::Clear() { std::fill(FData, FData + FByteCount, uint8_t{0}); }

void TCvxBitArray::Fill() {
  std::fill(FData, FData + FByteCount, uint8_t{0xFF});
  ClearFrom(FLength);
}

void TCvxBitArray::InvertBits() {
  for (int32_t i = 0; i < FByteCount; ++i) FData[i] = static_cast<uint8_t>(~FData[i]);
  ClearFrom(FLength);
}

int32_t TCvxBitArray::nBits() const {
  int32_t Count = 0;
  for (int32_t i = 0; i < FByteCount; ++i) Count += std::popcount(FData[i]);
  return Count;
}

template <typename Op>
void TCvxBitArray::Combine(TCvxBitArray& B1, const TCvxBitArray& B2, Op Operation) {
  // Bytes of B1 beyond the end of B2 are left as they are.
  const int32_t Common = std::min(B1.FByteCount, B2.FByteCount);
  for (int32_t i = 0; i < Common; ++i) B1.FData[i] = static_cast<uint8_t>(Operation(B1.FData[i], B2.FData[i]));
  B1.ClearFrom(B1.FLength);
}

void TCvxBitArray::AssignBitArray(TCvxBitArray& Dest, const TCvxBitArray& Src) {
  Combine(Dest, Src, [](uint8_t, uint8_t b) { return b; });
}

void TCvxBitArray::AndBitArray(TCvxBitArray& B1, const TCvxBitArray& B2) {
  Combine(B1, B2, [](uint8_t a, uint8_t b) { return a & b; });
  // Bits that B2 lacks count as zero, so B1 loses them too.
  B1.ClearFrom(std::min<int64_t>(B2.FLength, 8LL * B2.FByteCount));
}

void TCvxBitArray::OrBitArray(TCvxBitArray& B1, const TCvxBitArray& B2) {
  Combine(B1, B2, [](uint8_t a, uint8_t b) { return a | b; });
}

void TCvxBitArray::AndNotBitArray(TCvxBitArray& B1, const TCvxBitArray& B2) {
  Combine(B1, B2, [](uint8_t a, uint8_t b) { return a & ~b; });
}

void TCvxBitArray::OrNotBitArray(TCvxBitArray& B1, const TCvxBitArray& B2) {
  Combine(B1, B2, [](uint8_t a, uint8_t b) { return a | ~b; });
}

void TCvxBitArray::ToSysBits(int32_t N) const {
  auto Copy = std::make_unique<TCvxBitArray>(FLength, false);
  std::copy(FData, FData + std::min(FByteCount, Copy->FByteCount), Copy->FData);
  SysBits[static_cast<uint32_t>(N) % 16] = std::move(Copy);
}

void TCvxBitArray::FromSysBits(int32_t N) {
  // The unsigned cast keeps negative numbers in range: -1 selects slot 15. An empty slot changes
  // nothing.
  const auto& Slot = SysBits[static_cast<uint32_t>(N) % 16];
  if (Slot) AssignBitArray(*this, *Slot);
}
