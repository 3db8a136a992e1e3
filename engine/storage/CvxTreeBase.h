// The abstract ordered tree of opaque items kept in one page file: the one
// interface through which index files, the B+ tree table file and the
// full-text index use a B-tree or a B+ tree without knowing which it is.
// A tree does not own its storage; it is used by one thread at a time, and
// the page cache below it has its own lock.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

class TCvxClientStorage;

// Raised by a tree whose pages or header the file cannot hold (a damaged or
// torn file); owners turn it into the damaged-file error of their file kind.
class ECvxTreeDamaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The order of a tree's items: true when X sorts strictly before Y. Z is the
// compare parameter given to New or Open; the trees pass empty Options and
// never read Equal. Two items are equal when neither sorts before the other.
using TVglFun = std::function<bool(const void* X, const void* Y, const void* Z, uint16_t Options, bool& Equal)>;

// A layout of items that a prepared order may name, so that a tree compares
// such items in its own search instead of calling the order for each pair.
// Int32: a 32-bit record number, then a key of one signed 32-bit number,
// behind a null byte where NullByte (a key whose null byte is 0 sorts by
// that byte alone); equal keys go by their record numbers.
struct TCvxItemShape {
  enum TKind : uint8_t { None, Int32 };
  TKind Kind = None;
  bool NullByte = false;
  bool Descending = false;
};

// The order of two Int32 items, the one comparison of every order that
// names that shape. Equal is cleared when the keys are equal.
template <bool NullByte>
[[gnu::always_inline]] inline bool CvxInt32ItemLess(const void* X, const void* Y, bool Descending, bool& Equal) {
  const auto* K1 = static_cast<const uint8_t*>(X) + 4;
  const auto* K2 = static_cast<const uint8_t*>(Y) + 4;
  int Result;
  if (NullByte && (K1[0] == 0 || K2[0] == 0)) {
    Result = K1[0] - K2[0];
  } else {
    int32_t V1, V2;
    std::memcpy(&V1, K1 + (NullByte ? 1 : 0), 4);
    std::memcpy(&V2, K2 + (NullByte ? 1 : 0), 4);
    Result = V1 < V2 ? -1 : (V1 > V2 ? 1 : 0);
  }
  if (Descending) Result = -Result;
  if (Result != 0) return Result < 0;
  Equal = false;
  int32_t R1, R2;
  std::memcpy(&R1, X, 4);
  std::memcpy(&R2, Y, 4);
  return R1 < R2;
}

// An order that a TVglFun may hold so that a tree calls it without the
// wrapper's call: a plain function and the state it reads, which the holder
// owns (State lives as long as any copy of the TVglFun).
struct TCvxBoundLess {
  using TFn = bool (*)(void* State, const void* X, const void* Y, const void* Z, uint16_t Options, bool& Equal);
  TFn Fn = nullptr;
  // Optional: the comparison for a run of comparisons between which nothing
  // but the compared items and the tree's own pages is read (one node's
  // search, or one search from the root), which may use what this call took
  // of the order's owner once; it stays valid for that run.
  using TPrepareFn = TFn (*)(void* State, const void* Z);
  TPrepareFn Prepare = nullptr;
  std::shared_ptr<void> State;
  // Optional, inside State: where each Prepare call leaves the shape of the
  // items its comparison compares (None where it names none). A tree that
  // knows the shape may compare items so itself for that run.
  const TCvxItemShape* Shape = nullptr;
  bool operator()(const void* X, const void* Y, const void* Z, uint16_t Options, bool& Equal) const {
    return Fn(State.get(), X, Y, Z, Options, Equal);
  }
};

// What a tree takes of its TVglFun to call a bound order directly: Fn is
// null when the TVglFun holds none. The state stays owned by the TVglFun.
struct TCvxDirectLess {
  TCvxBoundLess::TFn Fn = nullptr;
  TCvxBoundLess::TPrepareFn Prepare = nullptr;
  void* State = nullptr;
  const TCvxItemShape* Shape = nullptr;
  TCvxDirectLess() = default;
  explicit TCvxDirectLess(const TVglFun& Order) {
    if (const TCvxBoundLess* Bound = Order.target<TCvxBoundLess>()) {
      Fn = Bound->Fn;
      Prepare = Bound->Prepare;
      State = Bound->State.get();
      Shape = Bound->Shape;
    }
  }
  // The comparison for one run of comparisons (a node's or a page's search):
  // the prepared one where the order offers it, else Fn.
  TCvxBoundLess::TFn ForRun(const void* Z) const { return Prepare ? Prepare(State, Z) : Fn; }
  // ForRun, with the shape that preparation named (None without one).
  TCvxBoundLess::TFn ForRun(const void* Z, TCvxItemShape& RunShape) const {
    if (!Prepare) {
      RunShape = TCvxItemShape{};
      return Fn;
    }
    const TCvxBoundLess::TFn Run = Prepare(State, Z);
    RunShape = Shape ? *Shape : TCvxItemShape{};
    return Run;
  }
};

class TCvxTreeBase {
 public:
  TCvxTreeBase() = default;
  TCvxTreeBase(const TCvxTreeBase&) = delete;
  TCvxTreeBase& operator=(const TCvxTreeBase&) = delete;
  virtual ~TCvxTreeBase() = default;

  // Results of the Find family.
  static constexpr int16_t FOUND = 0;     // an item was delivered
  static constexpr int16_t NO_ITEM = 1;   // there is no such item
  static constexpr int16_t NOT_IN_TREE = -1;  // the given item is not in the tree

  // Format version of the tree.
  virtual uint16_t Version() = 0;
  // Number of levels, 0 for an empty tree.
  virtual uint16_t Height() = 0;
  // Item count as the implementation defines it.
  virtual int32_t ItemCount() = 0;
  // Byte offset of the tree header in page 0.
  virtual uint16_t Offset() = 0;
  // Bytes reserved for the tree header.
  virtual uint16_t HeaderSize() = 0;
  // Size of the storage.
  virtual int64_t Size() = 0;
  // Page size of the tree.
  virtual int32_t PageSize() = 0;
  // Page size to use for a new tree of this class.
  virtual int32_t CalcPageSize(uint16_t Version, uint16_t MaxKeySize, int32_t Capacity) = 0;
  // How many items the tree can hold.
  virtual int32_t CalcCapacity() = 0;
  // A new, unopened tree of the same class on another storage; the caller owns it.
  virtual std::unique_ptr<TCvxTreeBase> Clone(TCvxClientStorage& Storage) = 0;
  // Initialises an empty tree in a freshly created storage.
  virtual void New(int32_t PageSize, const void* CompareParam) = 0;
  // Attaches to the tree stored in an open storage.
  virtual void Open(const void* CompareParam) = 0;
  // Reads the tree's pages into the page cache.
  virtual void Preload() = 0;
  // Writes modified pages and fixes the storage's page count.
  virtual void Flush() = 0;
  // Drops unflushed page changes.
  virtual void Undo() = 0;
  // Forgets cached pages after another process changed the file.
  virtual void Update() = 0;
  // Passes a directory change on to the storage.
  virtual void UpdateDir() = 0;
  // Releases page cursors and work buffers; the storage stays open.
  virtual void Close() = 0;
  // Counts the items and the neighbours that are out of order.
  virtual void Check(int32_t& ItemCount, int32_t& WrongSortCount) = 0;
  virtual int16_t FindFirst(void* Item, int32_t MaxSize) = 0;
  virtual int16_t FindLast(void* Item, int32_t MaxSize) = 0;
  // The item after Item; Item and SuccItem may be one buffer.
  virtual int16_t FindNext(const void* Item, void* SuccItem, int32_t SuccSize) = 0;
  // The item before Item; Item and PrevItem may be one buffer.
  virtual int16_t FindPrev(const void* Item, void* PrevItem, int32_t PrevSize) = 0;
  // Item or the next greater item.
  virtual int16_t Find(const void* Item, void* FoundItem, int32_t FoundSize) = 0;
  // 1-based position of Item in item order (0 when it cannot be told).
  virtual int32_t CalcItemSequenceNo(const void* Item) = 0;
  // Adds an item; false when the tree refused it as equal to one it holds.
  virtual bool Insert(const void* Item, uint16_t ItemSize) = 0;
  // Removes an item; false when it is absent.
  virtual bool Delete(const void* Item) = 0;
  // What ReplaceOrDelete did.
  enum TReplaced { trNothing, trReplaced, trDeleted };
  // Writes NewItem, of Item's size, over Item where it stands when both its
  // neighbours lie on the same leaf and NewItem sorts strictly between them,
  // so the order holds; otherwise deletes Item, and the caller inserts
  // NewItem, unless the tree made that insert itself, as the caller would
  // have made it (trReplaced too). trNothing when Item is absent.
  virtual TReplaced ReplaceOrDelete(const void* Item, const void* /*NewItem*/, uint16_t /*ItemSize*/) {
    return Delete(Item) ? trDeleted : trNothing;
  }
  // Makes the tree empty.
  virtual void Clear() = 0;
  // Reserved; does nothing in both trees.
  virtual void BulkInsert() = 0;
  // The owner's own bytes beside the tree's on its header page, written
  // right after one of the tree's changes, leave the leaves it keeps for the
  // next changes valid: Held, asked before that write, is passed after it.
  virtual bool KeptLeavesHold() { return false; }
  virtual void KeepLeavesAfterOwnerWrite() {}
};
