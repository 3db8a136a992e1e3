/*
 * Checks TCvxBitArray in its three forms: fixed, growing and wrapped around a caller's buffer. The
 * tests set single bits and then look at the count, the length and the raw bytes, because bits in
 * the last byte beyond the length must not show up anywhere. The later tests combine two arrays
 * and pass copies through numbered save slots, which different arrays share.
 */
#include "CvxBitArray.h"

#include <gtest/gtest.h>

namespace {
// Builds a fixed array, so a listed bit outside its buffer is dropped without an error; the set
// operations below rely on that.
std::unique_ptr<TCvxBitArray> Bits(int32_t Length, std::initializer_list<int32_t> Set) {
  auto A = std::make_unique<TCvxBitArray>(Length, false);
  for (int32_t i : Set) A->SetBit(i);
  return A;
}
}  // namespace

// Ten bits need two bytes, and Fill leaves the six spare bits of the second one clear, hence 0x03.
// Growth takes the larger of twice the length and Index + 1: for bit 25 that is 26, not 20.
TEST(CvxBitArray, LengthBytesAndGrowth) {
  TCvxBitArray A(10, true);
  EXPECT_EQ(A.MaxBytes(), 2);
  A.Fill();
  EXPECT_EQ(A.Data()[0], 0xFF);
  EXPECT_EQ(A.Data()[1], 0x03);
  EXPECT_EQ(A.nBits(), 10);
  A.SetBit(25);
  EXPECT_EQ(A.Length(), 26);
  EXPECT_EQ(A.MaxBytes(), 4);
  EXPECT_TRUE(A.GetBit(25));
  EXPECT_FALSE(A.TestBit(24));
  A.SetBit(26);  // doubling beats Index + 1
  EXPECT_EQ(A.Length(), 52);
  A.SetLength(3);  // the buffer never shrinks
  EXPECT_EQ(A.MaxBytes(), 7);
  EXPECT_EQ(A.Length(), 3);
}

TEST(CvxBitArray, FixedArrayIgnoresWritesOutsideItsBuffer) {
  TCvxBitArray A(10, false);
  // Ten bits occupy two bytes, so 16 is the first index outside the buffer.
  A.SetBit(16);
  A.SetBit(-1);
  EXPECT_EQ(A.Length(), 10);
  EXPECT_EQ(A.nBits(), 0);
  EXPECT_FALSE(A.TestBit(1000));
  EXPECT_FALSE(A.TestBit(-5));
  A.SetBit(9);
  A.ResetBit(9);
  A.AssignBit(3, true);
  EXPECT_EQ(A.nBits(), 1);
  A.Clear();
  EXPECT_EQ(A.nBits(), 0);
}

// Of ten bits, 1 to 8 are set after the inversion. Bit 8 is the lowest of the second byte, and the
// spare bits above bit 9 must stay clear.
TEST(CvxBitArray, InvertCountsOnlyTheArraysBits) {
  auto A = Bits(10, {0, 9});
  A->InvertBits();
  EXPECT_EQ(A->nBits(), 8);
  EXPECT_EQ(A->Data()[1], 0x01);
  EXPECT_FALSE(A->TestBit(10));
}

TEST(CvxBitArray, WrapperUsesTheCallersBuffer) {
  uint8_t Buffer[2] = {0x81, 0xFF};
  // The first argument is the highest bit index, not a length, so 7 gives eight bits.
  auto W = TCvxBitArray::CreateWrapper(7, Buffer);
  EXPECT_EQ(W->Length(), 8);
  EXPECT_EQ(W->MaxBytes(), 1);
  EXPECT_TRUE(W->TestBit(7));
  EXPECT_FALSE(W->TestBit(8));  // the second byte is not the wrapper's
  W->ResetBit(0);
  EXPECT_EQ(Buffer[0], 0x80);
  W->SetLength(100);  // cannot grow
  EXPECT_EQ(W->Length(), 8);
  // A clone of a wrapper uses the same buffer, so its bit 1 turns 0x80 into 0x82.
  auto C = W->Clone();
  C->SetBit(1);
  EXPECT_EQ(Buffer[0], 0x82);
  W.reset();
  C.reset();
  EXPECT_EQ(Buffer[1], 0xFF);
}

TEST(CvxBitArray, CopyOfAnOwningArrayHasItsOwnBuffer) {
  TCvxBitArray A(12, true);
  A.SetBit(4);
  auto C = TCvxBitArray::CreateCopy(A);
  EXPECT_EQ(C->Length(), 12);
  // Twice the length would be 24, so Index + 1 decides and the length becomes 41.
  C->SetBit(40);  // keeps AutoGrow
  EXPECT_EQ(C->Length(), 41);
  C->ResetBit(4);
  EXPECT_TRUE(A.TestBit(4));
}

// Each case starts from {0, 2, 17} and {1, 2, 15}. OrNot sets everything up to bit 19 except 1 and
// 15, which the first array lacks and the second has.
TEST(CvxBitArray, SetOperations) {
  struct Case {
    const char* Name;
    void (*Op)(TCvxBitArray&, const TCvxBitArray&);
    int32_t Length2;
    std::vector<int32_t> Expected;
  } Cases[] = {
      {"assign", TCvxBitArray::AssignBitArray, 20, {1, 2, 15}},
      {"and", TCvxBitArray::AndBitArray, 20, {2}},
      {"or", TCvxBitArray::OrBitArray, 20, {0, 1, 2, 15, 17}},
      {"andnot", TCvxBitArray::AndNotBitArray, 20, {0, 17}},
      {"ornot", TCvxBitArray::OrNotBitArray, 20, {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19}},
      // A shorter second array: And loses what it lacks, Or and AndNot keep it.
      {"and short", TCvxBitArray::AndBitArray, 8, {2}},
      {"and shorter than a byte", TCvxBitArray::AndBitArray, 2, {}},
      {"or short", TCvxBitArray::OrBitArray, 8, {0, 1, 2, 17}},
      {"andnot short", TCvxBitArray::AndNotBitArray, 8, {0, 17}},
  };
  for (const auto& c : Cases) {
    auto B1 = Bits(20, {0, 2, 17});
    // With 8 bits the second array cannot take bit 15, and with a length of 2 its bit 2 lies
    // outside too.
    auto B2 = Bits(c.Length2, {1, 2, 15});
    c.Op(*B1, *B2);
    std::vector<int32_t> Got;
    // Runs over all 24 bits of the three bytes, so a stray bit beyond length 20 is noticed.
    for (int32_t i = 0; i < 24; ++i)
      if (B1->TestBit(i)) Got.push_back(i);
    EXPECT_EQ(Got, c.Expected) << c.Name;
    EXPECT_EQ(B1->nBits(), static_cast<int32_t>(c.Expected.size())) << c.Name;
  }
}

TEST(CvxBitArray, SaveSlotsHoldIndependentCopies) {
  uint8_t Buffer[2] = {0x05, 0};
  {
    auto W = TCvxBitArray::CreateWrapper(15, Buffer);
    // Numbers 19 and 3 lead to the same slot.
    W->ToSysBits(19);  // slot 3; the copy must outlive the wrapped buffer's contents
  }
  Buffer[0] = 0;
  TCvxBitArray A(16, false);
  A.FromSysBits(3);
  EXPECT_TRUE(A.TestBit(0));
  EXPECT_TRUE(A.TestBit(2));
  EXPECT_EQ(A.nBits(), 2);
  auto B = Bits(16, {7});
  B->ToSysBits(3);  // replaces the slot's array
  A.FromSysBits(3);
  EXPECT_EQ(A.nBits(), 1);
  TCvxBitArray Untouched(8, false);
  Untouched.SetBit(1);
  Untouched.FromSysBits(12);  // an empty slot changes nothing
  EXPECT_EQ(Untouched.nBits(), 1);
}
