// The engine's generic containers: a dynamic array of fixed-size items with
// a stack on top of it, a doubly linked list of fixed-size items with a
// cursor and a stable merge sort, and a read-buffered file stream. Each
// object is owned and used by one thread at a time; nothing here locks.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/Stream.h"

enum TDynArraySortOrder { dasoNone, dasoAscending, dasoDescending };

// Negative, zero or positive as Item1 sorts before, with or after Item2.
using TDynArrayCompareProc = int32_t (*)(const void* Item1, const void* Item2);

// Items of ItemSize bytes back to back: item i at List() + i * ItemSize.
// Addresses stay valid until the array grows. An index outside the items
// raises EListError.
class TDynArray {
 public:
  // AutoSize true, no items, no compare procedure, unsorted.
  TDynArray(int32_t ACapacity, int32_t ItemSize);
  TDynArray(const TDynArray&) = delete;
  TDynArray& operator=(const TDynArray&) = delete;
  // Destroy: frees the item memory.
  virtual ~TDynArray() = default;

  // Shifts the following items down.
  virtual void Delete(int32_t Index);
  // The first index whose item compares 0 with Item, -1 if none. Without a
  // compare procedure items compare by their bytes.
  virtual int32_t IndexOf(const void* Item) const;
  // Appends a copy of Item; with a sort order an equal item already present
  // raises EListError "Duplicates not allowed." unless duplicates are allowed.
  // The array stays in the order of insertion (see FindItem).
  virtual void Insert(const void* Item);

  // Makes room for one more item and returns its index; the caller fills it
  // through GetItemAddr. A full array doubles its capacity (at least 1).
  int32_t Append();
  // Inserts a copy of Item before Index (Index = Count appends).
  void InsertAt(int32_t Index, const void* Item);
  void PutItem(int32_t Index, const void* Item);
  void GetItem(int32_t Index, void* Item) const;
  void* GetItemAddr(int32_t Index) const;
  // Unsorted: IndexOf, with Index = Count when absent. Sorted: a binary
  // search for callers that keep the items in order; when absent Index is
  // the last position probed.
  bool FindItem(int32_t& Index, const void* Item) const;
  // No items; the memory stays.
  void Clear() { FCount = 0; }

  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool Value) { FAutoSize = Value; }
  int32_t Capacity() const { return FCapacity; }
  // Reallocates to Value items (0 frees the memory); Count is cut to it.
  void SetCapacity(int32_t Value);
  TDynArrayCompareProc CompareProc() const { return FCompareProc; }
  void SetCompareProc(TDynArrayCompareProc Value) { FCompareProc = Value; }
  int32_t Count() const { return FCount; }
  bool Duplicates() const { return FDuplicates; }
  void SetDuplicates(bool Value) { FDuplicates = Value; }
  int32_t ItemSize() const { return FItemSize; }
  uint8_t* List() const { return FList.get(); }
  TDynArraySortOrder SortOrder() const { return FSortOrder; }
  void SetSortOrder(TDynArraySortOrder Value) { FSortOrder = Value; }

 protected:
  // Count + 1, growing when full; returns the new item's index.
  int32_t Grow();
  int32_t Compare(const void* Item1, const void* Item2) const;
  uint8_t* Address(int32_t Index) const { return FList.get() + static_cast<size_t>(Index) * FItemSize; }
  void CheckIndex(int32_t Index) const;

  bool FAutoSize = true;  // kept for callers; growth does not depend on it
  int32_t FCapacity = 0;
  TDynArrayCompareProc FCompareProc = nullptr;
  int32_t FCount = 0;
  bool FDuplicates = false;
  int32_t FItemSize;
  std::unique_ptr<uint8_t[]> FList;
  TDynArraySortOrder FSortOrder = dasoNone;
};

// A stack of fixed-size entries: Push makes room for the new top, which the
// caller fills through Top.
class TkqStack : public TDynArray {
 public:
  using TDynArray::TDynArray;

  void Push() { Grow(); }
  // Drops the top; an empty stack raises EListError.
  void Pop();
  // The address of the last entry; nil when the stack is empty.
  void* Top() const { return FCount ? Address(FCount - 1) : nullptr; }
};

// A method (Data1, Data2) -> Boolean. A function that answers true when Data1
// is greater than Data2 makes Sort a stable ascending sort.
using TDoubleLinkedListCompareFunc = std::function<bool(const void* Data1, const void* Data2)>;

// A doubly linked list of nodes holding ItemSize bytes each, with a current
// node. Position is the current node's 0-based place, Count when there is
// no current node.
class TDoubleLinkedList {
 public:
  explicit TDoubleLinkedList(int32_t ItemSize);
  TDoubleLinkedList(const TDoubleLinkedList&) = delete;
  TDoubleLinkedList& operator=(const TDoubleLinkedList&) = delete;
  // Destroy: deletes every node.
  virtual ~TDoubleLinkedList() { Clear(); }

  // Links a copy of Item in before the current node, which stays current;
  // without a current node the copy is appended and there is still none.
  void Insert(const void* Item);
  // Frees the current node; the next one becomes current at the same Position.
  void Delete();
  void First();
  void Last();
  // From no current node to the first; past the last to none.
  void Next();
  // From no current node to the last; before the first to none.
  void Previous();
  // Deletes every node.
  void Clear();
  // Stable merge sort by CompareFunc; the first node is current afterwards.
  void Sort(const TDoubleLinkedListCompareFunc& CompareFunc);

  // The current node's data, nil without a current node.
  void* Data() const;
  int32_t ItemSize() const { return FItemSize; }
  bool Empty() const { return !FFirst; }
  int32_t Count() const { return FCount; }
  int32_t Position() const { return FPosition; }
  // Walks to Value (0 .. Count); another value raises EListError.
  void SetPosition(int32_t Value);

 private:
  struct TNode {
    TNode* Prev = nullptr;
    std::unique_ptr<TNode> Next;
    std::unique_ptr<uint8_t[]> Data;
  };
  static std::unique_ptr<TNode> SortChain(std::unique_ptr<TNode> Head, int32_t Count,
                                          const TDoubleLinkedListCompareFunc& CompareFunc);
  static std::unique_ptr<TNode> Merge(std::unique_ptr<TNode> A, std::unique_ptr<TNode> B,
                                      const TDoubleLinkedListCompareFunc& CompareFunc);
  // The owner of the node before Node (FFirst for the first node).
  std::unique_ptr<TNode>& OwnerOf(TNode* Node);

  int32_t FItemSize;
  std::unique_ptr<TNode> FFirst;  // owns the chain through the Next links
  TNode* FLast = nullptr;
  TNode* FCurrent = nullptr;
  int32_t FCount = 0;
  int32_t FPosition = 0;
};

// A file stream with a read buffer, for reading text files front to back or
// for writing them. Reads are served from the buffer, which is refilled a
// whole buffer at a time; writes go straight to the file at the file's own
// position and leave the read buffer and the logical position alone, so a
// stream is used either for reading or for writing.
class TkqBufferedFileStream : public TStream {
 public:
  // Mode as for OsStreamOpen (fmCreate with a share mode in the low byte, or
  // an open-mode word); the buffer has BufferSizeKB KB (at least 1). Raises
  // EFCreateError "Cannot create file stream %s: %s." or EFOpenError "Cannot
  // open file stream %s: %s." with the expanded name and the system's text.
  TkqBufferedFileStream(const std::u16string& AFileName, uint32_t Mode, int32_t BufferSizeKB);
  // Closes the file.
  ~TkqBufferedFileStream() override;

  // Delivers up to Count bytes from the logical position.
  int32_t Read(void* Buffer, int32_t Count) override;
  // Writes at the file's position; the bytes written, 0 on failure.
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Origin 1 with Offset 0 reports the logical position; any other seek
  // moves the file and empties the buffer. A seek before the start answers
  // -1 and leaves the stream at position 0.
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  // The file's size, without touching the buffer.
  int64_t GetSize() override;

  int32_t Handle() const { return FFileHandle; }

 private:
  bool FillBuffer();

  std::u16string FFileName;
  int32_t FFileHandle;
  std::vector<uint8_t> FBuffer;
  int32_t FBufferPosition = 0;  // next byte to hand out
  int64_t FPosition = 0;        // logical position of the reader
  int32_t FBufferEnd = 0;       // bytes valid in the buffer
  int64_t FFilePosition = 0;    // where the file's next read or write happens
};
