/*
 * Checks TCvxBookmarkList, a list of record numbers kept in slots. Deleting writes a 0 into the
 * slot, so the other entries keep their index; Size counts slots and Count the live entries. The
 * tests follow this difference through searching, inserting, sorting, copying and the exchange
 * with bit arrays.
 */
#include "CvxBookmarkList.h"

#include <gtest/gtest.h>

#include <vector>

#include "CvxBitArray.h"
#include "platform/os/RtlException.h"

namespace {
// Returns the raw slots, with a 0 for each deleted one.
std::vector<int32_t> Slots(const TCvxBookmarkList& L) {
  std::vector<int32_t> Out;
  for (int32_t i = 0; i < L.Size(); ++i) Out.push_back(L.GetItem(i));
  return Out;
}
TCvxBookmarkList& Fill(TCvxBookmarkList& L, std::initializer_list<int32_t> RecNos) {
  for (int32_t R : RecNos) L.Append(R);
  return L;
}
}  // namespace

// The constructor's capacity is capped at 1024, but SetCapacity is not. Appending to a full list
// adds room, and a smaller SetCapacity is ignored; only Shrink gives room back, down to the slots
// in use.
TEST(CvxBookmarkList, CapacityRules) {
  EXPECT_EQ(TCvxBookmarkList(5000).Capacity(), 1024);
  EXPECT_EQ(TCvxBookmarkList(0).Capacity(), 0);
  TCvxBookmarkList L(1);
  for (int32_t i = 1; i <= 1024; ++i) L.Append(i);
  EXPECT_EQ(L.Capacity(), 1024);
  L.Append(1025);
  EXPECT_EQ(L.Capacity(), 2048);
  L.SetCapacity(100);
  EXPECT_EQ(L.Capacity(), 2048);
  L.SetCapacity(3000);
  EXPECT_EQ(L.Capacity(), 3000);
  L.Shrink();
  EXPECT_EQ(L.Capacity(), 1025);
  TCvxBookmarkList Empty;
  Empty.Append(7);  // the first allocation of a list without slots
  EXPECT_EQ(Empty.Capacity(), 1024);
}

TEST(CvxBookmarkList, DeletedSlotsAndSearch) {
  TCvxBookmarkList L;
  Fill(L, {4, 8, 15, 16, 23});
  L.Delete(8);
  EXPECT_EQ(L.Count(), 4);
  EXPECT_EQ(L.Size(), 5);
  EXPECT_EQ(L.Find(8), -1);
  EXPECT_EQ(L.Find(0), -1);
  // Find returns the slot, FindSequence the place among the live entries: 15 sits in slot 2 but is
  // second in sequence.
  EXPECT_EQ(L.Find(15), 2);
  EXPECT_EQ(L.FindSequence(15), 1);
  EXPECT_EQ(L.FindSequence(99), -1);
  // Slot 1 is deleted and passed over in both directions.
  EXPECT_EQ(L.FindNext(0), 2);
  EXPECT_EQ(L.FindPrev(2), 0);
  EXPECT_EQ(L.FindPrev(0), -1);
  EXPECT_EQ(L.FindNext(4), -1);
  EXPECT_EQ(L.FindNext(9), -1);
  L.Delete(23);  // the last slot: Size drops with Count
  EXPECT_EQ(L.Size(), 4);
  L.Delete(16);
  L.Delete(15);  // trailing deleted slots go, down to the last live one
  EXPECT_EQ(L.Size(), 1);
  EXPECT_EQ(L.Count(), 1);
  EXPECT_EQ(L.FindFirst(), 0);
  EXPECT_EQ(L.FindLast(), 0);
  L.DeleteAt(0);
  EXPECT_EQ(L.FindFirst(), -1);
  EXPECT_EQ(L.FindLast(), -1);
  L.DeleteAt(0);  // nothing
  EXPECT_EQ(L.Count(), 0);
}

TEST(CvxBookmarkList, FlipInsertAndDirectAccess) {
  TCvxBookmarkList L;
  Fill(L, {5, 6});
  // Flip removes a number that is present and appends one that is not, so 5 leaves a 0 and 9 goes
  // to the end.
  L.Flip(5);
  L.Flip(9);
  EXPECT_EQ(Slots(L), (std::vector<int32_t>{0, 6, 9}));
  L.InsertAt(0, 1);
  EXPECT_EQ(Slots(L), (std::vector<int32_t>{1, 0, 6, 9}));
  EXPECT_EQ(L.Count(), 3);
  // Filling a deleted slot raises Count, and writing a 0 lowers it again, so it is 3 after both.
  L.SetItem(1, 2);
  L.SetItem(3, 0);
  EXPECT_EQ(L.Count(), 3);
  EXPECT_THROW(L.GetItem(4), EListError);
  EXPECT_THROW(L.InsertAt(6, 1), EListError);
  L.Compress();
  EXPECT_EQ(Slots(L), (std::vector<int32_t>{1, 2, 6}));
  L.Clear();
  EXPECT_EQ(L.Count(), 0);
  EXPECT_EQ(L.Size(), 0);
  EXPECT_EQ(L.Capacity(), 1024);
}

// The deleted slot has to go before sorting, or its 0 would end up in front.
TEST(CvxBookmarkList, SortCompressesAndKeepsDuplicates) {
  TCvxBookmarkList L;
  Fill(L, {3, 7, 1, 2, 2});
  L.Delete(7);
  L.Sort();
  EXPECT_EQ(Slots(L), (std::vector<int32_t>{1, 2, 2, 3}));
  EXPECT_EQ(L.Count(), 4);
}

TEST(CvxBookmarkList, CopiesAndBitArrays) {
  TCvxBookmarkList A;
  Fill(A, {9, 3, 5});
  A.Delete(3);
  TCvxBookmarkList B;
  Fill(B, {100});
  // The old content is replaced, and the deleted slot is not copied.
  B.CopyFrom(A);
  EXPECT_EQ(Slots(B), (std::vector<int32_t>{9, 5}));

  TCvxBitArray Bits(12, false);
  Bits.SetBit(4);   // record 5
  Bits.SetBit(11);  // record 12
  // Bit n stands for record n + 1. Record 9 is not in the bits and is deleted in place, so 5
  // remains in slot 1.
  B.IntersectWithBitArray(Bits);
  EXPECT_EQ(B.Count(), 1);
  EXPECT_EQ(B.Find(5), 1);

  B.CopyFromBitArray(Bits);
  EXPECT_EQ(Slots(B), (std::vector<int32_t>{5, 12}));

  // Two places are enough, since WriteTo leaves out the deleted slot in the middle.
  int32_t Out[2] = {};
  A.WriteTo(Out);
  EXPECT_EQ(Out[0], 9);
  EXPECT_EQ(Out[1], 5);
}
