// A list of record numbers in slots; deleting a record number leaves a 0 in
// its slot until the list is compressed, so slot positions stay stable while
// a cursor walks the list. Belongs to one session; not thread-safe.
#pragma once
#include <cstdint>
#include <vector>

class TCvxBitArray;

class TCvxBookmarkList {
 public:
  // A positive Capacity allocates 1024 slots whatever the number asked.
  explicit TCvxBookmarkList(int32_t Capacity = 0);
  TCvxBookmarkList(const TCvxBookmarkList&) = delete;
  TCvxBookmarkList& operator=(const TCvxBookmarkList&) = delete;

  int32_t Count() const { return FCount; }  // live record numbers
  int32_t Size() const { return FSize; }    // used slots, live or deleted
  int32_t Capacity() const { return FCapacity; }

  // Nothing when the capacity is already N or more; the first allocation is
  // always 1024 slots, later ones N.
  void SetCapacity(int32_t N);
  // Appends RecNo (also one already in the list); doubles the capacity when full.
  void Append(int32_t RecNo);
  // Stores RecNo at slot Index (0 .. Size), shifting the following slots up.
  // A bad index here and in GetItem / SetItem raises EListError.
  void InsertAt(int32_t Index, int32_t RecNo);
  // The slot of RecNo, -1 when absent or RecNo <= 0.
  int32_t Find(int32_t RecNo) const;
  // The 0-based ordinal of RecNo among the live entries, -1 when absent.
  int32_t FindSequence(int32_t RecNo) const;
  // First / last live slot, -1 when none.
  int32_t FindFirst() const;
  int32_t FindLast() const;
  // Next / previous live slot after / before Index; -1 at the ends or for an
  // Index outside the used slots.
  int32_t FindNext(int32_t Index) const;
  int32_t FindPrev(int32_t Index) const;
  // Deletes a live slot and drops deleted slots from the end; otherwise nothing.
  void DeleteAt(int32_t Index);
  void Delete(int32_t RecNo) { DeleteAt(Find(RecNo)); }
  // Deletes every slot of RecNo and lowers every record number above it by
  // one: the records after a removed one moved down a number.
  void RemoveMovingDown(int32_t RecNo);
  // Deletes RecNo when present, appends it otherwise.
  void Flip(int32_t RecNo);
  // Direct access to a used slot (0 .. Size - 1); Count follows the slot's
  // change between live and deleted.
  int32_t GetItem(int32_t Index) const;
  void SetItem(int32_t Index, int32_t Value);
  // Count and Size 0; the memory stays.
  void Clear();
  // Removes the deleted slots, keeping the order of the live ones.
  void Compress();
  // Compress, then sort ascending.
  void Sort();
  // Capacity := Size.
  void Shrink();
  // Clear, then the other list's live entries in slot order.
  void CopyFrom(const TCvxBookmarkList& Other);
  // Clear, then i + 1 for every set bit i below the array's length, ascending.
  void CopyFromBitArray(const TCvxBitArray& Bits);
  // Deletes every live entry whose bit (record number - 1) is not set.
  void IntersectWithBitArray(const TCvxBitArray& Bits);
  // Writes the live record numbers in slot order as consecutive int32 values;
  // Buffer must hold Count of them.
  void WriteTo(int32_t* Buffer) const;

 private:
  void Grow();
  // The first live slot from Index on, walking by Step; -1 when none.
  int32_t LiveSlotFrom(int32_t Index, int32_t Step) const;
  void CheckIndex(int32_t Index, int32_t Limit) const;

  int32_t FCount = 0;
  int32_t FSize = 0;
  int32_t FCapacity = 0;
  std::vector<int32_t> FData;
};
