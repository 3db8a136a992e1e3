// The classic B-tree of fixed-size items behind index files of every table
// level and the full-text index. Its header lies at an offset of page 0 of
// its owner's storage; pages 1.. hold the nodes, the root always page 1.
// One thread at a time; the tree keeps no copy of the header values that
// change, so a second tree object on the same storage sees its changes.
#pragma once
#include <array>
#include <memory>
#include <vector>

#include "engine/storage/CvxTreeBase.h"

class TCvxStoragePageSite;

class TCvxBTree : public TCvxTreeBase {
 public:
  // Status codes of TreeError.
  static constexpr int16_t TREE_OK = 0;
  static constexpr int16_t TREE_DAMAGED_PAGE = 1;
  static constexpr int16_t TREE_LOAD_FAILED = 2;
  static constexpr int16_t TREE_WRITE_FAILED = 3;
  static constexpr int16_t TREE_BAD_PAGE_SIZE = 98;
  // Levels of the root-to-leaf path; entry 0 of the path is the work page.
  static constexpr int MAX_PATH_LEVELS = 30;

  // Create: stores the four values; reads nothing.
  TCvxBTree(TCvxClientStorage& Storage, uint16_t Version, uint16_t Offset, TVglFun CompareFunc);
  // CreateCopy: a new, unopened tree on Storage with BTree's version, offset and callback.
  TCvxBTree(const TCvxBTree& BTree, TCvxClientStorage& Storage);
  ~TCvxBTree() override;

  // Sets the owner's item size; called right after construction and before New.
  void SetItemSize(uint16_t ItemSize);
  // Largest page size of a version.
  static int32_t GetMaxPageSize(uint16_t Version);
  // The page-size rule of CalcPageSize, callable without a tree.
  static int32_t PageSizeFor(uint16_t Version, uint16_t MaxKeySize, int32_t Capacity);
  // Copy Size bytes between Data and the owner's area of page 0 behind the tree header.
  void ReadUserData(int32_t Offset, void* Data, int32_t Size);
  void WriteUserData(int32_t Offset, const void* Data, int32_t Size);

  bool IsOpen() const;
  int16_t TreeError() const { return FTreeError; }
  void SetTreeError(int16_t Value) { FTreeError = Value; }
  void SetVersion(uint16_t Value) {
    FVersion = Value;
    SetItemPositions();
  }
  int16_t Order() const { return FOrder; }
  uint16_t PageCapacity() const { return FPageCapacity; }
  uint16_t KeySize() const { return FKeySize; }
  // Storage page count times PageCapacity: an upper bound of the item count.
  int32_t MaxItemCount();

  uint16_t Version() override { return FVersion; }
  uint16_t Height() override;
  int32_t ItemCount() override { return MaxItemCount(); }
  uint16_t Offset() override { return static_cast<uint16_t>(FOffset); }
  uint16_t HeaderSize() override;
  int64_t Size() override;
  int32_t PageSize() override { return FPageSize; }
  int32_t CalcPageSize(uint16_t Version, uint16_t MaxKeySize, int32_t Capacity) override;
  int32_t CalcCapacity() override;
  std::unique_ptr<TCvxTreeBase> Clone(TCvxClientStorage& Storage) override;
  void New(int32_t PageSize, const void* CompareParam) override;
  void Open(const void* CompareParam) override;
  void Preload() override;
  void Flush() override;
  void Undo() override;
  void Update() override;
  void UpdateDir() override;
  void Close() override;
  void Check(int32_t& ItemCount, int32_t& WrongSortCount) override;
  int16_t FindFirst(void* Item, int32_t MaxSize) override;
  int16_t FindLast(void* Item, int32_t MaxSize) override;
  int16_t FindNext(const void* Item, void* SuccItem, int32_t SuccSize) override;
  int16_t FindPrev(const void* Item, void* PrevItem, int32_t PrevSize) override;
  int16_t Find(const void* Item, void* FoundItem, int32_t FoundSize) override;
  int32_t CalcItemSequenceNo(const void* Item) override;
  bool Insert(const void* Item, uint16_t ItemSize) override;
  bool Delete(const void* Item) override;
  TReplaced ReplaceOrDelete(const void* Item, const void* NewItem, uint16_t ItemSize) override;
  void Clear() override;
  void BulkInsert() override {}
  bool KeptLeavesHold() override;
  void KeepLeavesAfterOwnerWrite() override;
  // Tests only: every split halves its page, as builds before the dense
  // split of rising inserts wrote their files.
  void SetHalfSplitsOnly(bool Value) { FHalfSplitsOnly = Value; }

 private:
  // One level of the path: the page number, its cursor and the storage's
  // binding change count when it was loaded; while that count stands, the
  // cursor still holds the page as a new load would bind it.
  struct TPathEntry {
    int32_t PageNo = 0;
    uint64_t LoadedAt = 0;
    std::unique_ptr<TCvxStoragePageSite> Page;
  };
  // Outcome of a path search: found or not, the level and the position there.
  struct TPathResult {
    bool Error = false;
    bool Found = false;
    int Level = 0;
    int Pos = 0;
  };

  // Where the item that the last step delivered lies: the level of the path
  // and per level the position (the slot of the item at Level, the child
  // taken above it), with the storage's change count. The path's cursors
  // change only by loads, which drop the position, or by changes, which move
  // the count; so while the count stands, the item at the position is the
  // one delivered, and a step handed back that item goes on from there
  // instead of searching from the root.
  struct TKeptPosition {
    bool Valid = false;
    uint64_t ChangeCount = 0;
    int Level = 0;
    std::array<int, MAX_PATH_LEVELS + 1> Pos{};
    // Moves each time a position is set anew after it was dropped: while it
    // stands, the path's cursors have held their pages since.
    uint64_t Epoch = 0;
  };
  // Slots First..Last of the node at Level of the kept path, checked while
  // the kept position stood at Epoch: each slot but the last has a zero
  // child and sorts before the next one under the comparison of the Int32
  // shape. Within one epoch the storage's change count has stood (a change
  // fails the kept position and drops it), so the node's bytes are the ones
  // checked, and a step between two of those slots, which stays in the node,
  // needs no order check of its own. Ahead: how many pairs the next
  // extension checks beyond the step, doubling while the walk goes on.
  struct TCheckedRun {
    uint64_t Epoch = 0;
    int Level = 0;
    int First = 0;
    int Last = 0;
    int Ahead = 0;
  };
  using TLessFn = bool (*)(const void*, const void*, const void*, uint16_t, bool&);

  // A leaf of the tree's own recent deletes and overwrites, with copies of
  // its first and last items then. A leaf holds a run of neighbouring items
  // bounded by items above it, which move only by a split, a rebalance or
  // the delete of an inner item: so an item strictly between the copies lies
  // in that leaf if anywhere, as a search from the root would find, and so
  // does an item of either copy's bytes.
  // Each keeps a cursor on its page while another leaf stands on the path,
  // so that changes taking turns between the two leaves find each one bound
  // (a cursor reads its page's current bytes, binding again where stale),
  // and the slot of its last change, where the next one in a run of
  // neighbouring items is looked for first.
  struct TKeptLeaf {
    int32_t PageNo = 0;
    uint64_t Age = 0;
    std::vector<uint8_t> Low, High;
    std::unique_ptr<TCvxStoragePageSite> Site;
    int Slot = 0;
  };

  bool WideLayout() const { return FVersion >= 4; }
  // Freed pages go to a list and are taken again (versions 1 and 2 lose them).
  bool KeepsFreeList() const { return WideLayout() || FVersion == 3; }
  int ChildWidth() const { return WideLayout() ? 4 : 2; }
  int32_t PageLimit() const { return WideLayout() ? 1073741822 : 32766; }
  void SetHeaderPositions();
  bool SoundLayout() const;
  void AllocWorkItems();

  // Header values, read from page 0 at each use.
  int HeaderHeight();
  int32_t HeaderPageCount();
  void SetHeaderPageCount(int32_t Value);
  void SetHeaderHeight(int16_t Value);
  int32_t FreeHead();
  void SetFreeHead(int32_t Value);

  // Node access; slots are 1-based, slot 0 names child 0.
  TCvxStoragePageSite& PathPage(int Level);
  // The page's bytes once it is loaded at Level; nil when it cannot be.
  const uint8_t* LoadLevel(int Level, int32_t PageNo);
  const uint8_t* LoadLevelPage(int Level, int32_t PageNo, uint64_t Bindings);
  int Count(TCvxStoragePageSite& Page);
  void SetCount(TCvxStoragePageSite& Page, int Value);
  int32_t SlotOffset(int Slot) const { return FDataOffset + (Slot - 1) * FItemSize; }
  // Where the child of Slot (child 0 at the page's start) and the item of Slot lie.
  int32_t ChildOffset(int Slot) const { return Slot == 0 ? 0 : SlotOffset(Slot); }
  int32_t ItemOffset(int Slot) const { return FItemsBefore + Slot * FItemSize; }
  // ItemOffset(Slot) is SlotOffset(Slot) + ChildWidth(): FItemsBefore is
  // that sum less Slot items, set whenever the layout is.
  void SetItemPositions() { FItemsBefore = FDataOffset - FItemSize + ChildWidth(); }
  int32_t Child(TCvxStoragePageSite& Page, int Slot);
  void SetChild(TCvxStoragePageSite& Page, int Slot, int32_t PageNo);
  const void* ItemAt(TCvxStoragePageSite& Page, int Slot);
  void ReadSlot(TCvxStoragePageSite& Page, int Slot, uint8_t* Work);
  void WriteSlot(TCvxStoragePageSite& Page, int Slot, const uint8_t* Work);
  // WriteSlot's bytes for a slot from 1 on, into the bytes of a page on the
  // path; the caller marks the page modified.
  void PutSlot(uint8_t* Node, int Slot, const uint8_t* Work);
  // SetChild's bytes, written into a node's memory.
  void PutChild(uint8_t* Node, int Slot, int32_t PageNo);
  void MoveSlots(TCvxStoragePageSite& Page, int FromSlot, int ToSlot, int Count);
  void CopySlots(TCvxStoragePageSite& Source, int FromSlot, TCvxStoragePageSite& Target, int ToSlot, int Count);
  void InitNode(TCvxStoragePageSite& Page, int32_t PageNo, int32_t Child0);
  bool IsLess(const void* X, const void* Y);
  // IsLess for one run of comparisons between which nothing but the compared
  // items is read: the order's prepared comparison where it offers one, made
  // in line for items of the shape that preparation named.
  struct TRunLess {
    TCvxBTree& Tree;
    TCvxBoundLess::TFn Fn = nullptr;
    TCvxItemShape Shape;
    bool operator()(const void* X, const void* Y) const;
  };
  TRunLess RunLess();

  // Reading a node through its bytes, for searches and steps: CheckedBytes
  // checks that the page spans the tree's page size, inside which the sound
  // layout puts every slot up to the capacity. A page joining the path is
  // checked so, and its count against the capacity before it is used; while
  // it stays on the path, PathBytes reads it without checks.
  const uint8_t* CheckedBytes(TCvxStoragePageSite& Page);
  const uint8_t* PathBytes(int Level);
  int NodeCount(const uint8_t* Node) const;
  int32_t NodeChild(const uint8_t* Node, int Slot) const;
  const uint8_t* NodeItem(const uint8_t* Node, int Slot) const;

  // Algorithms.
  int PageSearch(TCvxStoragePageSite& Page, const void* Key, bool& Found);
  int NodeSearch(const uint8_t* Node, const void* Key, bool& Found);
  // The same with the order as prepared for the caller's run.
  int NodeSearch(const uint8_t* Node, const void* Key, bool& Found, const TRunLess& Lt);
  int HalveByOrder(const uint8_t* Node, int N, const void* Key, bool& Found, const TRunLess& Lt);
  template <typename TBelow, typename TAbove>
  int HalveNode(const uint8_t* Node, int N, bool& Found, TBelow&& Below, TAbove&& Above);
  template <bool NullByte, bool Descending>
  int HalveInt32(const uint8_t* Node, int N, const void* Key, bool& Found);
  TPathResult PathSearch(const void* Key);
  // With the order as prepared for the caller's run and the height it read.
  TPathResult PathSearch(const void* Key, const TRunLess& Lt, int H);
  // The bytes of the kept position's page when that position is still
  // Item's, else nil.
  const uint8_t* KeptAt(const void* Item);
  // Whether every cursor of the kept path still holds its level's page.
  bool PathHeld() const;
  // The kept position set by a search for Item; false when Item is not in
  // the tree.
  bool SearchPosition(const void* Item, const char* Operation, const TRunLess& Lt);
  // Loads PageNo at Level and follows child 0 (or the last child) down to a
  // leaf, keeping the positions of the levels passed on the way; returns the
  // first (last) item of the leaf, nil when it is empty.
  const uint8_t* DescendKeeping(int Level, int32_t PageNo, bool Leftmost, const char* Operation);
  // Copies Item (at the kept position) out and keeps the position.
  int16_t Deliver(const uint8_t* Item, void* Dest, int32_t DestSize);
  // Moves the kept position one item on from Node, the bytes of its page;
  // the item there, nil at the end.
  const uint8_t* StepForward(const uint8_t* Node, const char* Operation);
  const uint8_t* StepBackward(const uint8_t* Node, const char* Operation);
  // The steps out of Node, the kept position's page: into a subtree or up.
  const uint8_t* StepOutForward(const uint8_t* Node, const char* Operation);
  const uint8_t* StepOutBackward(const uint8_t* Node, const char* Operation);
  // Whether a step from Slot of the kept position goes between two slots of
  // the checked run.
  bool RunCovers(int Slot, bool Forward) const;
  // After a step that stayed in Node, the kept position's node, from From,
  // an item of the caller's bytes, to the next slot in that direction and
  // was checked so under Lt, which names the Int32 shape: the run takes that
  // pair in and, when the step went on from its end, checks pairs beyond
  // with that shape's comparison.
  void ExtendCheckedRun(const uint8_t* Node, int From, bool Forward, const TRunLess& Lt);
  // See ExtendCheckedRun.
  template <bool NullByte>
  int Int32PairsInOrder(const uint8_t* Lower, ptrdiff_t Step, int Most, bool Descending) const;
  // The step of FindNext (Forward) or FindPrev from Node, what KeptAt
  // answered for their item, when the checked run covers it; false else.
  bool StepWithinRun(const uint8_t* Node, void* Dest, int32_t DestSize, bool Forward);
  // FindNext (Forward) or FindPrev where StepWithinRun did not step.
  int16_t FindNeighbour(const uint8_t* Node, const void* Item, void* Dest, int32_t DestSize, bool Forward,
                        const char* Operation);
  // Delivers Found, the item after (before) Item, once it sorts so under Lt,
  // the caller's run: else the tree is out of order and a scan would never end.
  int16_t DeliverNext(const void* Item, const uint8_t* Found, void* Dest, int32_t DestSize, bool Forward,
                      const char* Operation, const TRunLess& Lt);
  // The search of a delete or overwrite of Item in a kept leaf whose copies
  // hold it between them; false when none does (the search goes from the root).
  // Lt: the caller's run of comparisons, in which only the tree's pages are read.
  bool SearchKeptLeaf(const void* Item, TPathResult& Result, const TRunLess& Lt, int H);
  // The path's cursor at Level (the leaf level) on Kept's page: Kept's own
  // cursor where it holds the page, and the path's cursor goes to the kept
  // leaf whose page it holds; the node's bytes, nil where the load failed.
  const uint8_t* LoadKeptLeaf(int Level, TKeptLeaf& Kept);
  // Right after one of the tree's own changes in the leaf at Level of the
  // path: keeps that leaf with the others, all valid at the change count now.
  void KeepLeaf(int Level, int Slot);
  // The same after a change inside the leaf SearchKeptLeaf found (neither its
  // first nor its last item changed): its copies hold, only the slot renews.
  void KeepLeafInside(int Level, int Slot);
  int32_t TakeNewPage();
  void FreePage(TCvxStoragePageSite& Page);
  void InsertIntoFullPage(int Level, int Pos, bool Rising);
  void SplitRoot();
  // The page that the leaf at Level, left short, borrowed one item from,
  // where that was all the mending changed; 0 where nothing was short or
  // pages merged.
  int32_t RebalanceAfterDelete(int Level);
  // After a delete whose leaf PageNo borrowed from the leaf Lender: the other
  // kept leaves, untouched, stay valid at the change count now.
  void KeepLeavesBesideBorrow(int32_t PageNo, int32_t Lender);
  // The path above the leaf at level H, loaded from the kept chain where each
  // of its pages still holds the next one at the child position kept; false
  // where one does not (or cannot be loaded), and a search from the root sets it.
  bool LoadChain(int H, int32_t LeafPageNo);
  // Keeps the path's pages 1..H, with the child positions of levels 1..H - 1.
  void KeepChain(int H, const std::array<int, MAX_PATH_LEVELS + 1>& Pos);
  void CollapseRoot();
  void CopyItem(const void* Source, void* Dest, int32_t DestSize);
  // Whether two items hold the same KeySize bytes.
  bool SameItemBytes(const void* X, const void* Y) const;
  void WalkInOrder(int32_t PageNo, int Depth, const std::function<bool(const void*)>& Visit,
                   std::vector<std::unique_ptr<TCvxStoragePageSite>>& Sites, int32_t& PagesLeft);

  int16_t FOffset;
  int16_t FHeightOffset = 0;
  int16_t FPageCountOffset = 0;
  int16_t FNextPageOffset = 0;
  int32_t FPageSize = 0;
  uint16_t FKeySize = 0;
  uint16_t FItemSize = 0;
  int16_t FOrder = 0;
  uint16_t FPageCapacity = 0;
  uint16_t FVersion;
  int16_t FTreeError = TREE_OK;
  TCvxClientStorage* FStorage;
  std::unique_ptr<TCvxStoragePageSite> FHeaderPage;
  int32_t FItemCountOffset = 0;
  int32_t FDataOffset = 0;
  int32_t FItemsBefore = 0;
  bool FUnique = false;
  bool FHalfSplitsOnly = false;
  // The last node search found its key above every item: NodeSearch then
  // asks the last item first. Only a hint for the next search.
  bool FAboveLast = false;
  // Work items of KeySize + 4 bytes: a 32-bit child page number, then the item.
  std::vector<uint8_t> u, v, w;
  TVglFun Less;
  // Less's plain function when it holds one, called without the wrapper.
  TLessFn FLessFn = nullptr;
  // Or its bound order.
  TCvxDirectLess FDirect;
  const void* FCompareParam = nullptr;
  std::array<TPathEntry, MAX_PATH_LEVELS + 1> FPath;
  TKeptPosition FKept;
  TCheckedRun FChecked;
  // Valid while the storage's change count is the one the tree's own last
  // kept change left: any other write, the tree's own inserts and rebalances
  // included, moves it, and the next search drops them. (An inner item's
  // delete takes the first item of a leaf up: the ranges around it only
  // lose or gain that item.)
  std::vector<TKeptLeaf> FKeptLeaves;
  // An entry a borrow dropped, without its cursor: the room of its copies
  // serves the next new entry, as a borrow's leaf takes one again at once.
  TKeptLeaf FSpareLeaf;
  uint64_t FKeptLeavesStamp = 0;
  uint64_t FKeptLeavesAge = 0;
  // The entry of the leaf the last SearchKeptLeaf found; -1 where it found none.
  int FKeptFound = -1;
  // The rightmost leaf, where the tree's own last insert put the greatest
  // item at the end: valid while the storage's change count is the one that
  // insert left (rising keys, as appended record numbers give, then go
  // behind its last item without a search from the root).
  struct TAppendLeaf {
    int32_t PageNo = 0;
    int Height = 0;
    uint64_t Stamp = 0;
  };
  TAppendLeaf FAppendLeaf;
  // The pages of the root-to-leaf path of the last leaf a delete changed,
  // with the child taken at each level above it. A delete that leaves its
  // leaf short mends it through its parents, which only a search from the
  // root loads: where every page of the chain still holds the next one at
  // the position kept (read from its current bytes, page 1 the root at the
  // height kept), the chain is the path to that leaf, each page having one
  // parent, and the search is spared. A borrow leaves the positions; a merge
  // drops the chain.
  struct TKeptChain {
    int Height = 0;
    std::array<int32_t, MAX_PATH_LEVELS + 1> PageNo{};
    std::array<int, MAX_PATH_LEVELS + 1> Pos{};
  };
  TKeptChain FChain;
  // The change count KeptLeavesHold saw: what held then holds after the
  // owner's write that follows.
  uint64_t FOwnerWriteFrom = 0;
  // Lt: the insert's run of comparisons; H: the height it read.
  bool SearchAppendLeaf(const void* Item, TPathResult& Result, const TRunLess& Lt, int H);
  bool EndsRightmostPath(const TPathResult& R, int H);
};
