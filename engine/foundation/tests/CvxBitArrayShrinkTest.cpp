// A bit array made shorter: the bits beyond its new length are cleared, so
// that the count and a later growth see only the array's own bits.
#include <gtest/gtest.h>

#include "CvxBitArray.h"

namespace {

struct TShrinkCase {
  int32_t Length;
  int32_t Shorter;
};

TEST(CvxBitArrayShrink, ShorterLengthDropsTheBitsBeyondIt) {
  const TShrinkCase Cases[] = {{16, 5}, {16, 8}, {16, 0}, {70, 33}, {9, 8}};
  for (const TShrinkCase& C : Cases) {
    TCvxBitArray A(C.Length, false);
    A.Fill();
    A.SetLength(C.Shorter);
    EXPECT_EQ(A.nBits(), C.Shorter) << C.Length << " -> " << C.Shorter;
    A.SetLength(C.Length);
    EXPECT_EQ(A.nBits(), C.Shorter) << C.Length << " -> " << C.Shorter << " and back";
    EXPECT_FALSE(A.TestBit(C.Shorter));
    if (C.Shorter > 0) {
      EXPECT_TRUE(A.TestBit(C.Shorter - 1));
    }
  }
}

TEST(CvxBitArrayShrink, ShorterWrapperClearsTheCallersBits) {
  uint8_t Buffer[2] = {0xFF, 0xFF};
  auto A = TCvxBitArray::CreateWrapper(15, Buffer);
  A->SetLength(5);
  EXPECT_EQ(A->nBits(), 5);
  EXPECT_EQ(Buffer[0], 0x1F);
  EXPECT_EQ(Buffer[1], 0x00);
}

}  // namespace
