/*
 * Keeps items as raw bytes in an array and a linked list, and buffers reads from a file. Adding to
 * the array goes through Grow, which counts the new slot before its bytes are written. The list's
 * nodes are owned through the Next links, while Prev, FLast and FCurrent are plain pointers that
 * every change must bring back into step with FPosition. The stream tracks the reader's position
 * and the file's separately; while reading, the file's runs ahead by the bytes still unread in the
 * buffer.
 */
#include "kqClasses.h"

#include <algorithm>
#include <cstring>

#include "platform/os/OsFile.h"
#include "platform/os/RtlException.h"
#include "platform/rtl/Unicode.h"

// ---- TDynArray

TDynArray::TDynArray(int32_t ACapacity, int32_t ItemSize) : FItemSize(std::max(ItemSize, 0)) { SetCapacity(ACapacity); }

void TDynArray::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= FCount) RaiseListIndexError(Index);
}

void TDynArray::SetCapacity(int32_t Value) {
  if (Value < 0) RaiseListCapacityError(Value);
  if (Value == FCapacity) return;
  std::unique_ptr<uint8_t[]> list;
  // Allocated before any member changes, so a failed allocation leaves the array as it was. The
  // new block starts zeroed.
  if (Value > 0) list = std::make_unique<uint8_t[]>(static_cast<size_t>(Value) * FItemSize);
  FCount = std::min(FCount, Value);
  if (FCount > 0) std::memcpy(list.get(), FList.get(), static_cast<size_t>(FCount) * FItemSize);
  FList = std::move(list);
  FCapacity = Value;
}

// From empty, the capacity goes 0, 1, 2, 4, 8. The slot handed out is not cleared: after Delete,
// Pop or Clear it still holds the bytes of an earlier item.
int32_t TDynArray::Grow() {
  if (FCount == FCapacity) SetCapacity(std::max(1, FCapacity * 2));
  return FCount++;
}

int32_t TDynArray::Append() { return Grow(); }

void TDynArray::InsertAt(int32_t Index, const void* Item) {
  if (Index < 0 || Index > FCount) RaiseListIndexError(Index);
  // Item may lie inside the array, which growing moves.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(Item), static_cast<const uint8_t*>(Item) + FItemSize);
  Grow();
  // Grow has already counted the new item, hence the - 1: inserting at 2 into 5 items makes FCount
  // 6 and moves 3 items up. The ranges overlap, so this must be memmove.
  std::memmove(Address(Index + 1), Address(Index), static_cast<size_t>(FCount - 1 - Index) * FItemSize);
  std::memcpy(Address(Index), copy.data(), FItemSize);
}

void TDynArray::PutItem(int32_t Index, const void* Item) {
  CheckIndex(Index);
  std::memmove(Address(Index), Item, FItemSize);
}

void TDynArray::GetItem(int32_t Index, void* Item) const {
  CheckIndex(Index);
  std::memmove(Item, Address(Index), FItemSize);
}

void* TDynArray::GetItemAddr(int32_t Index) const {
  CheckIndex(Index);
  return Address(Index);
}

void TDynArray::Delete(int32_t Index) {
  CheckIndex(Index);
  std::memmove(Address(Index), Address(Index + 1), static_cast<size_t>(FCount - 1 - Index) * FItemSize);
  --FCount;
}

// Without a procedure the order is that of unsigned bytes, which on a little-endian machine is not
// numeric order for integers; padding bytes count too.
int32_t TDynArray::Compare(const void* Item1, const void* Item2) const {
  return FCompareProc ? FCompareProc(Item1, Item2) : std::memcmp(Item1, Item2, FItemSize);
}

int32_t TDynArray::IndexOf(const void* Item) const {
  for (int32_t i = 0; i < FCount; ++i)
    if (Compare(Address(i), Item) == 0) return i;
  return -1;
}

bool TDynArray::FindItem(int32_t& Index, const void* Item) const {
  if (FSortOrder == dasoNone) {
    Index = IndexOf(Item);
    if (Index >= 0) return true;
    Index = FCount;
    return false;
  }
  // The direction of FSortOrder is not consulted, so the compare procedure must itself match the
  // order the items stand in. Among equal items any one may be found. In 10, 20, 30, 40 a search
  // for 25 probes 2, then 1, and ends with Index 1, before the gap; a search for 35 ends with
  // Index 3, behind it.
  int32_t lo = 0, hi = FCount;
  Index = 0;
  while (lo < hi) {
    Index = lo + (hi - lo) / 2;
    int32_t c = Compare(Address(Index), Item);
    if (c == 0) return true;
    if (c < 0)
      lo = Index + 1;
    else
      hi = Index;
  }
  return false;
}

void TDynArray::Insert(const void* Item) {
  int32_t index;
  if (FSortOrder != dasoNone && !FDuplicates && FindItem(index, Item)) throw EListError(u"Duplicates not allowed.");
  InsertAt(FCount, Item);
}

// ---- TkqStack

void TkqStack::Pop() {
  if (FCount == 0) RaiseListIndexError(-1);
  --FCount;
}

// ---- TDoubleLinkedList

TDoubleLinkedList::TDoubleLinkedList(int32_t ItemSize) : FItemSize(std::max(ItemSize, 0)) {}

void* TDoubleLinkedList::Data() const { return FCurrent ? FCurrent->Data.get() : nullptr; }

std::unique_ptr<TDoubleLinkedList::TNode>& TDoubleLinkedList::OwnerOf(TNode* Node) {
  return Node->Prev ? Node->Prev->Next : FFirst;
}

void TDoubleLinkedList::Insert(const void* Item) {
  auto node = std::make_unique<TNode>();
  node->Data = std::make_unique<uint8_t[]>(FItemSize);
  std::memcpy(node->Data.get(), Item, FItemSize);
  TNode* added = node.get();
  if (FCurrent) {
    // Must be fetched before FCurrent->Prev changes, because OwnerOf finds the link through Prev.
    std::unique_ptr<TNode>& owner = OwnerOf(FCurrent);
    added->Prev = FCurrent->Prev;
    added->Next = std::move(owner);
    FCurrent->Prev = added;
    owner = std::move(node);
    ++FPosition;
  } else {
    added->Prev = FLast;
    (FLast ? FLast->Next : FFirst) = std::move(node);
    FLast = added;
    // Equals the count after the increment below, which is how "no current node" is expressed.
    FPosition = FCount + 1;
  }
  ++FCount;
}

void TDoubleLinkedList::Delete() {
  if (!FCurrent) return;
  TNode* next = FCurrent->Next.get();
  if (next)
    next->Prev = FCurrent->Prev;
  else
    FLast = FCurrent->Prev;
  std::unique_ptr<TNode>& owner = OwnerOf(FCurrent);
  // The move empties the node's Next before the node is freed, so the rest of the chain survives.
  // FPosition stays: it now names the next node, or equals Count if the last node went.
  owner = std::move(FCurrent->Next);  // frees the current node
  FCurrent = next;
  --FCount;
}

void TDoubleLinkedList::First() {
  FCurrent = FFirst.get();
  FPosition = 0;
}

void TDoubleLinkedList::Last() {
  FCurrent = FLast;
  FPosition = std::max(0, FCount - 1);
}

void TDoubleLinkedList::Next() {
  // Covers the empty list as well, so FCurrent is not null below.
  if (FPosition >= FCount) return First();
  FCurrent = FCurrent->Next.get();
  FPosition = FCurrent ? FPosition + 1 : FCount;
}

void TDoubleLinkedList::Previous() {
  if (FPosition >= FCount) return Last();
  FCurrent = FCurrent->Prev;
  FPosition = FCurrent ? FPosition - 1 : FCount;
}

// Steps from the present position, except that the first and last nodes are reached directly. From
// no current node, going backward enters at the last node.
void TDoubleLinkedList::SetPosition(int32_t Value) {
  if (Value < 0 || Value > FCount) RaiseListIndexError(Value);
  if (Value == FPosition) return;
  if (Value == 0) return First();
  if (Value == FCount - 1) return Last();
  const bool forward = Value > FPosition;
  while (FPosition != Value) forward ? Next() : Previous();
}

void TDoubleLinkedList::Clear() {
  // One node at a time: freeing the head would free the chain recursively.
  while (FFirst) FFirst = std::move(FFirst->Next);
  FLast = FCurrent = nullptr;
  FCount = FPosition = 0;
}

std::unique_ptr<TDoubleLinkedList::TNode> TDoubleLinkedList::Merge(std::unique_ptr<TNode> A, std::unique_ptr<TNode> B,
                                                                   const TDoubleLinkedListCompareFunc& CompareFunc) {
  std::unique_ptr<TNode> head;
  std::unique_ptr<TNode>* tail = &head;
  while (A && B) {
    // B is taken only when A's item is strictly greater; on a tie A goes first, which keeps the
    // sort stable.
    std::unique_ptr<TNode>& from = CompareFunc(A->Data.get(), B->Data.get()) ? B : A;
    // Detached first, since from gives up its node in the next step and must then own the
    // remainder.
    std::unique_ptr<TNode> rest = std::move(from->Next);
    *tail = std::move(from);
    from = std::move(rest);
    tail = &(*tail)->Next;
  }
  *tail = std::move(A ? A : B);
  return head;
}

std::unique_ptr<TDoubleLinkedList::TNode> TDoubleLinkedList::SortChain(
    std::unique_ptr<TNode> Head, int32_t Count, const TDoubleLinkedListCompareFunc& CompareFunc) {
  // Count must be the chain's true length, as the walk to the middle relies on it. Five nodes
  // split into 2 and 3, so the recursion depth grows only with the logarithm of the count.
  if (Count < 2) return Head;
  const int32_t half = Count / 2;
  TNode* last = Head.get();
  for (int32_t i = 1; i < half; ++i) last = last->Next.get();
  std::unique_ptr<TNode> second = std::move(last->Next);
  return Merge(SortChain(std::move(Head), half, CompareFunc), SortChain(std::move(second), Count - half, CompareFunc),
               CompareFunc);
}

void TDoubleLinkedList::Sort(const TDoubleLinkedListCompareFunc& CompareFunc) {
  FFirst = SortChain(std::move(FFirst), FCount, CompareFunc);
  // Merging relinks only Next, so Prev and FLast are stale until this pass rebuilds them.
  TNode* prev = nullptr;
  for (TNode* n = FFirst.get(); n; n = n->Next.get()) {
    n->Prev = prev;
    prev = n;
  }
  FLast = prev;
  First();
}

// ---- TkqBufferedFileStream

TkqBufferedFileStream::TkqBufferedFileStream(const std::u16string& AFileName, uint32_t Mode, int32_t BufferSizeKB)
    : FFileName(AFileName),
      FFileHandle(OsStreamOpen(Utf16ToUtf8(AFileName), Mode)),
      FBuffer(static_cast<size_t>(std::max(BufferSizeKB, 1)) * 1024) {
  if (FFileHandle < 0)
    RaiseFileStreamError(Utf16ToUtf8(AFileName), Mode, u"Cannot create file stream %s: %s.",
                         u"Cannot open file stream %s: %s.");
}

TkqBufferedFileStream::~TkqBufferedFileStream() { OsFileClose(FFileHandle); }

bool TkqBufferedFileStream::FillBuffer() {
  int32_t n = OsFileRead(FFileHandle, FFilePosition, FBuffer.data(), static_cast<int32_t>(FBuffer.size()));
  FBufferPosition = 0;
  // A failed read counts as zero bytes, so Read treats it like the end of the file.
  FBufferEnd = std::max(n, 0);
  FFilePosition += FBufferEnd;
  return FBufferEnd > 0;
}

int32_t TkqBufferedFileStream::Read(void* Buffer, int32_t Count) {
  auto* out = static_cast<uint8_t*>(Buffer);
  int32_t done = 0;
  // One call may span several refills; the result is below Count only when a refill brings
  // nothing.
  while (done < Count) {
    if (FBufferPosition >= FBufferEnd && !FillBuffer()) break;
    int32_t n = std::min(Count - done, FBufferEnd - FBufferPosition);
    std::memcpy(out + done, FBuffer.data() + FBufferPosition, n);
    FBufferPosition += n;
    done += n;
  }
  FPosition += done;
  return done;
}

int32_t TkqBufferedFileStream::Write(const void* Buffer, int32_t Count) {
  int32_t n = OsFileWrite(FFileHandle, FFilePosition, Buffer, Count);
  if (n <= 0) return 0;
  FFilePosition += n;
  return n;
}

int64_t TkqBufferedFileStream::GetSize() { return OsFileSize(FFileHandle); }

int64_t TkqBufferedFileStream::Seek(int64_t Offset, uint16_t Origin) {
  // Asking for the position must not discard the buffer. After reading 10 bytes through a 1 KB
  // buffer on a large file, this gives 10 while FFilePosition is 1024.
  if (Origin == soFromCurrent && Offset == 0) return FPosition;
  // Relative seeks start from the reader's position, not from the file's, which is ahead. An
  // unknown Origin fails like a negative target.
  int64_t target = Origin <= soFromEnd ? SeekTarget(FPosition, Offset, Origin) : -1;
  FBufferPosition = FBufferEnd = 0;
  // A failed seek leaves reader and file together at the start.
  if (target < 0) {
    FPosition = FFilePosition = 0;
    return -1;
  }
  FPosition = FFilePosition = target;
  return target;
}
