// A growable bit array with set operations and a count of set bits; bit i
// stands for record number i + 1 when it marks records of a table. Bits at
// and beyond Length are kept clear by every whole-array operation, so nBits
// counts the array's own bits. Not thread-safe; the 16 process-wide save
// slots are used under the caller's own exclusion.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

class TCvxBitArray {
 public:
  // Owns a zeroed buffer of (Length + 7) div 8 bytes.
  TCvxBitArray(int32_t Length, bool AutoGrow);
  // Works on Data, which it does not own: bits 0 .. Length are valid
  // (Length + 1 bits in (Length + 8) div 8 bytes); never grows.
  static std::unique_ptr<TCvxBitArray> CreateWrapper(int32_t Length, uint8_t* Data);
  // Same length and AutoGrow; a copy of an owning array gets its own buffer,
  // a copy of a wrapper wraps the same buffer.
  static std::unique_ptr<TCvxBitArray> CreateCopy(const TCvxBitArray& Source);
  std::unique_ptr<TCvxBitArray> Clone() const { return CreateCopy(*this); }
  TCvxBitArray(const TCvxBitArray&) = delete;
  TCvxBitArray& operator=(const TCvxBitArray&) = delete;

  int32_t Length() const { return FLength; }
  int32_t MaxBytes() const { return FByteCount; }
  const uint8_t* Data() const { return FData; }
  // Grows the buffer when more bytes are needed (new bytes zero), never
  // shrinks it; a shorter length clears the bits beyond it. A wrapper keeps
  // its length when Value does not fit its buffer.
  void SetLength(int32_t Value);

  // With AutoGrow and Index >= Length the length first becomes
  // max(2 * Length, Index + 1); a write outside the buffer is ignored.
  void AssignBit(int32_t Index, bool Value);
  void SetBit(int32_t Index) { AssignBit(Index, true); }
  void ResetBit(int32_t Index) { AssignBit(Index, false); }
  // Bits outside the buffer read as 0.
  bool TestBit(int32_t Index) const;
  bool GetBit(int32_t Index) const { return TestBit(Index); }

  void Clear();
  // Sets bits 0 .. Length - 1.
  void Fill();
  // Inverts bits 0 .. Length - 1.
  void InvertBits();
  // Number of set bits.
  int32_t nBits() const;

  // Over the bytes both arrays have; the first array's bits beyond its
  // length stay clear, and And clears the bits that B2 lacks.
  static void AssignBitArray(TCvxBitArray& Dest, const TCvxBitArray& Src);
  static void AndBitArray(TCvxBitArray& B1, const TCvxBitArray& B2);
  static void OrBitArray(TCvxBitArray& B1, const TCvxBitArray& B2);
  static void AndNotBitArray(TCvxBitArray& B1, const TCvxBitArray& B2);
  static void OrNotBitArray(TCvxBitArray& B1, const TCvxBitArray& B2);

  // Process-wide save slot N mod 16: ToSysBits stores a non-growing copy with
  // its own buffer (replacing the slot's array); FromSysBits copies the slot
  // into this array over the common bytes (an empty slot changes nothing).
  void ToSysBits(int32_t N) const;
  void FromSysBits(int32_t N);

 private:
  TCvxBitArray() = default;
  // Clears every buffer bit from bit Index on.
  void ClearFrom(int64_t Index);
  template <typename Op>
  static void Combine(TCvxBitArray& B1, const TCvxBitArray& B2, Op Operation);

  bool FAutoGrow = false;
  int32_t FLength = 0;
  uint8_t* FData = nullptr;
  int32_t FByteCount = 0;
  bool FWrapper = false;
  std::vector<uint8_t> FOwnedData;  // the buffer of an owning array
};
