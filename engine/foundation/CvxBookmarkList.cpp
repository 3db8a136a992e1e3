/*
 * Stores record numbers in the first FSize entries of FData, where 0 marks a deleted slot and
 * FCount counts the rest. Append goes through InsertAt, which makes room with Grow before it
 * shifts anything. Deleting writes a 0 and then trims zeros off the end, so the entries that
 * remain keep their slots until an insertion, Compress, Sort or CopyFrom moves them. Lookup by
 * record number is a linear scan.
 */
#include "CvxBookmarkList.h"

#include <algorithm>
#include "CvxBitArray.h"
#include "platform/os/RtlException.h"

namespace {
constexpr int32_t kFirstCapacity = 1024;
}

TCvxBookmarkList::TCvxBookmarkList(int32_t Capacity) {
  if (Capacity > 0) SetCapacity(Capacity);
}

void TCvxBookmarkList::SetCapacity(int32_t N) {
  if (FCapacity >= N) return;
  FCapacity = FCapacity == 0 ? kFirstCapacity : N;
  FData.resize(FCapacity);
}

void TCvxBookmarkList::Grow() {
  if (FSize == FCapacity) SetCapacity(FCapacity == 0 ? kFirstCapacity : 2 * FCapacity);
}

void TCvxBookmarkList::CheckIndex(int32_t Index, int32_t Limit) const {
  if (Index < 0 || Index >= Limit) RaiseListIndexError(Index);
}

void TCvxBookmarkList::Append(int32_t RecNo) { InsertAt(FSize, RecNo); }

void TCvxBookmarkList::InsertAt(int32_t Index, int32_t RecNo) {
  // The limit is FSize + 1 because a new entry may go right behind the last used slot, which is
  // how Append uses it. Grow has to come before the shift, since the shift writes slot FSize.
  CheckIndex(Index, FSize + 1);
  Grow();
  // The two ranges overlap, so the copy runs from the back; going forward would overwrite slots
  // not yet moved.
  std::copy_backward(FData.begin() + Index, FData.begin() + FSize, FData.begin() + FSize + 1);
  FData[Index] = RecNo;
  ++FSize;
  if (RecNo != 0) ++FCount;
}

int32_t TCvxBookmarkList::Find(int32_t RecNo) const {
  // A search for 0 would otherwise stop at a deleted slot.
  if (RecNo <= 0) return -1;
  const auto It = std::find(FData.begin(), FData.begin() + FSize, RecNo);
  return It == FData.begin() + FSize ? -1 : static_cast<int32_t>(It - FData.begin());
}

int32_t TCvxBookmarkList::FindSequence(int32_t RecNo) const {
  if (RecNo <= 0) return -1;
  // With slots 7, 0, 9 Find(9) gives 2 but this gives 1, as the deleted slot is not counted.
  int32_t Ordinal = 0;
  for (int32_t i = 0; i < FSize; ++i) {
    if (FData[i] == RecNo) return Ordinal;
    if (FData[i] != 0) ++Ordinal;
  }
  return -1;
}

int32_t TCvxBookmarkList::LiveSlotFrom(int32_t Index, int32_t Step) const {
  for (; Index >= 0 && Index < FSize; Index += Step)
    if (FData[Index] != 0) return Index;
  return -1;
}

int32_t TCvxBookmarkList::FindFirst() const { return LiveSlotFrom(0, 1); }

int32_t TCvxBookmarkList::FindLast() const { return LiveSlotFrom(FSize - 1, -1); }

int32_t TCvxBookmarkList::FindNext(int32_t Index) const {
  if (Index < 0 || Index >= FSize) return -1;
  return LiveSlotFrom(Index + 1, 1);
}

int32_t TCvxBookmarkList::FindPrev(int32_t Index) const {
  if (Index < 0 || Index >= FSize) return -1;
  return LiveSlotFrom(Index - 1, -1);
}

void TCvxBookmarkList::DeleteAt(int32_t Index) {
  // Delete hands on the -1 of a failed Find, which ends here without effect.
  if (Index < 0 || Index >= FSize || FData[Index] == 0) return;
  FData[Index] = 0;
  --FCount;
  while (FSize > 0 && FData[FSize - 1] == 0) --FSize;
}

void TCvxBookmarkList::RemoveMovingDown(int32_t RecNo) {
  if (RecNo <= 0) return;
  // Runs through all slots because a number may be stored twice. Slots 5, 3, 8 with RecNo 5 become
  // 0, 3, 7.
  for (int32_t i = 0; i < FSize; ++i) {
    if (FData[i] == RecNo) {
      FData[i] = 0;
      --FCount;
    } else if (FData[i] > RecNo) {
      --FData[i];
    }
  }
  while (FSize > 0 && FData[FSize - 1] == 0) --FSize;
}

void TCvxBookmarkList::Flip(int32_t RecNo) {
  const int32_t Slot = Find(RecNo);
  if (Slot >= 0)
    DeleteAt(Slot);
  else
    Append(RecNo);
}

int32_t TCvxBookmarkList::GetItem(int32_t Index) const {
  CheckIndex(Index, FSize);
  return FData[Index];
}

void TCvxBookmarkList::SetItem(int32_t Index, int32_t Value) {
  CheckIndex(Index, FSize);
  // Each test counts as 0 or 1, so FCount changes by -1, 0 or 1. A 0 written to the last slot is
  // not trimmed here.
  FCount += (Value != 0) - (FData[Index] != 0);
  FData[Index] = Value;
}

void TCvxBookmarkList::Clear() {
  FCount = 0;
  FSize = 0;
}

void TCvxBookmarkList::Compress() {
  const auto End = std::remove(FData.begin(), FData.begin() + FSize, 0);
  FSize = static_cast<int32_t>(End - FData.begin());
}

void TCvxBookmarkList::Sort() {
  // Zeros left in place would be sorted in among the live numbers.
  Compress();
  std::sort(FData.begin(), FData.begin() + FSize);
}

void TCvxBookmarkList::Shrink() {
  FCapacity = FSize;
  FData.resize(FCapacity);
  FData.shrink_to_fit();
}

void TCvxBookmarkList::CopyFrom(const TCvxBookmarkList& Other) {
  // Clear would empty the source as well; compressing gives the same result as copying the live
  // entries.
  if (&Other == this) {
    Compress();
    return;
  }
  Clear();
  for (int32_t i = 0; i < Other.FSize; ++i)
    if (Other.FData[i] != 0) Append(Other.FData[i]);
}

void TCvxBookmarkList::CopyFromBitArray(const TCvxBitArray& Bits) {
  Clear();
  for (int32_t i = 0; i < Bits.Length(); ++i)
    if (Bits.TestBit(i)) Append(i + 1);
}

void TCvxBookmarkList::IntersectWithBitArray(const TCvxBitArray& Bits) {
  // DeleteAt may lower FSize during the loop, but it never moves an entry, so no slot is skipped.
  for (int32_t i = 0; i < FSize; ++i)
    if (FData[i] > 0 && !Bits.TestBit(FData[i] - 1)) DeleteAt(i);
}

void TCvxBookmarkList::WriteTo(int32_t* Buffer) const {
  for (int32_t i = 0; i < FSize; ++i)
    if (FData[i] != 0) *Buffer++ = FData[i];
}
