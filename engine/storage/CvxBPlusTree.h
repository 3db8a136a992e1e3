// The B+ tree of variable-size items behind index files with variable-size
// keys and the B+ tree table file. All items live in slotted leaf pages
// chained left to right; inner pages hold separator keys and child numbers.
// The header lies at an offset of page 0 of the owner's storage and is
// written at once; the object reads it again whenever the storage changed
// since its last read by anything but the object's own changes (and its
// owner's bytes beside the header), which its copy takes too. One thread at
// a time.
// A page, header value or walk that the file cannot hold (a damaged or torn
// file) raises ECvxTreeDamaged; every walk is bounded by the page count.
#pragma once
#include <array>
#include <memory>
#include <vector>

#include "engine/storage/CvxTreeBase.h"

class TCvxStoragePageSite;

// One page of the tree on its own cursor. Items are packed from FItemOffset;
// a table of 16-bit item positions grows down from the item count in the
// page's last two bytes.
class TCvxBPlusPage {
 public:
  TCvxBPlusPage(std::unique_ptr<TCvxStoragePageSite> PageSite, const TVglFun& CompareFunction,
                const void* CompareParam, uint16_t ItemOffset, bool Leaf);
  TCvxBPlusPage(const TCvxBPlusPage&) = delete;
  TCvxBPlusPage& operator=(const TCvxBPlusPage&) = delete;
  virtual ~TCvxBPlusPage();

  // Not virtual: every load and check of a page asks it.
  bool IsLeaf() const { return FLeaf; }
  // Size of the key of item KeyIndex.
  virtual uint16_t GetKeySize(int KeyIndex);
  // Moves items FromIndex.. to the front of the empty page on Target.
  virtual void MoveItemsTo(TCvxStoragePageSite& Target, int FromIndex);
  // Appends all items of the page on Source behind this page's items.
  virtual void AppendItemsFrom(TCvxStoragePageSite& Source);
  virtual bool CanInsert(uint16_t KeySize) = 0;
  // True when this page and Other (with the parent's separator for inner pages) fit one page.
  virtual bool CanMerge(uint16_t ParentKeySize, TCvxStoragePageSite& Other) = 0;
  virtual void InitializePage();
  // Opens room at item KeyIndex and writes KeySize bytes of Key (and Data for inner pages).
  virtual void InsertKey(int KeyIndex, const void* Key, const void* Data, uint16_t KeySize) = 0;

  int32_t PageNo() const;
  TCvxStoragePageSite& Site() { return *FStoragePage; }
  // Trades the page's cursor for Other: the page then stands where Other stood.
  void SwapSite(std::unique_ptr<TCvxStoragePageSite>& Other) { FStoragePage.swap(Other); }
  void CreatePage(int32_t PageNo);
  void LoadPage(int32_t PageNo);
  void UnloadPage();
  // Copies item KeyIndex whole, at most MaxItemSize bytes.
  void GetItem(int KeyIndex, void* Item, int32_t MaxItemSize);
  void DeleteKey(int KeyIndex);
  // Writes Key over the first bytes of item KeyIndex, whose size stays.
  void OverwriteKey(int KeyIndex, const void* Key, uint16_t KeySize);

  int Count();
  uint16_t ItemStart(int KeyIndex);
  uint16_t ItemEnd() { return ItemStart(Count()); }
  // ItemEnd, with the item count in N.
  uint16_t ItemsEnd(int& N);
  uint16_t ItemSize(int KeyIndex) { return static_cast<uint16_t>(ItemStart(KeyIndex + 1) - ItemStart(KeyIndex)); }
  const uint8_t* ItemAddress(int KeyIndex);
  // The number of items <= Key: the index of the first item greater than Key.
  // TieSize, where given, is Key's size under an order with record-number
  // ties (TCvxBPlusTree::SetRecordNoTies): an item of that size whose bytes
  // after the first four are Key's is placed by its number, as the order
  // would place it, without asking the order.
  int UpperBound(const void* Key, uint16_t TieSize = 0);
  // UpperBound, asking first whether Key lies between items Hint - 1 and
  // Hint (the next place of a run of inserts), then so for OtherHint: the
  // same answer on a sorted page. TiedBefore, where given, tells whether a
  // hint gave the answer P with item P - 1 alike with Key after the number
  // (TieSize's test), its number then no higher than Key's.
  int UpperBoundAt(const void* Key, int Hint, uint16_t TieSize = 0, int OtherHint = 0, bool* TiedBefore = nullptr);
  // Percent of the page in use.
  int Fill();
  bool IsLess(const void* X, const void* Y);

  // True when the item count and position table fit the page and every
  // item takes at least MinItemSize bytes.
  bool IsSound(int MinItemSize);
  // Layout access on any cursor of a page with items from ItemOffset.
  static int CountOf(TCvxStoragePageSite& Page);
  static uint16_t PositionOf(TCvxStoragePageSite& Page, int KeyIndex, uint16_t ItemOffset);

 protected:
  // Opens Size bytes at item KeyIndex and returns their position.
  uint16_t OpenGap(int KeyIndex, uint16_t Size);
  // Marks the page modified after a change of its own items; Mark, the
  // page's mark before it, stays when the change kept a sound page sound.
  void KeepMarkIf(uint8_t Mark, bool KeepsSound);

  TVglFun FOnIsLess;
  const void* FIsLessParameter;
  std::unique_ptr<TCvxStoragePageSite> FStoragePage;
  uint16_t FItemOffset;
  const bool FLeaf;
  // FOnIsLess's bound order when it holds one, called without the wrapper.
  TCvxDirectLess FDirect;
};

// Inner page: +0 child 0, then separator keys each followed by the int32
// number of the child to its right.
class TCvxBPlusInnerPage final : public TCvxBPlusPage {
 public:
  TCvxBPlusInnerPage(std::unique_ptr<TCvxStoragePageSite> PageSite, const TVglFun& CompareFunction,
                     const void* CompareParam);
  uint16_t GetKeySize(int KeyIndex) override;
  void MoveItemsTo(TCvxStoragePageSite& Target, int FromIndex) override;
  bool CanInsert(uint16_t KeySize) override;
  bool CanMerge(uint16_t ParentKeySize, TCvxStoragePageSite& Other) override;
  void InsertKey(int KeyIndex, const void* Key, const void* Data, uint16_t KeySize) override;

  int32_t GetChildPageNo(int KeyIndex);
  void SetChildPageNo(int32_t PageNo);
  int32_t FindFollowUpPage(const void* Key, uint16_t Options);
};

// Leaf page: +0 previous leaf, +4 next leaf, then the items.
class TCvxBPlusLeafPage final : public TCvxBPlusPage {
 public:
  TCvxBPlusLeafPage(std::unique_ptr<TCvxStoragePageSite> PageSite, const TVglFun& CompareFunction,
                    const void* CompareParam, uint16_t ValueSize);
  ~TCvxBPlusLeafPage() override;
  uint16_t GetKeySize(int KeyIndex) override;
  void MoveItemsTo(TCvxStoragePageSite& Target, int FromIndex) override;
  void AppendItemsFrom(TCvxStoragePageSite& Source) override;
  bool CanInsert(uint16_t KeySize) override;
  bool CanMerge(uint16_t ParentKeySize, TCvxStoragePageSite& Other) override;
  void InitializePage() override;
  void InsertKey(int KeyIndex, const void* Key, const void* Data, uint16_t KeySize) override;

  void GetKey(int KeyIndex, void* Key);
  int32_t NextLeaf();

 private:
  uint16_t FValueSize;
  std::unique_ptr<TCvxStoragePageSite> FWorkPageSite;
};

class TCvxBPlusTree final : public TCvxTreeBase {
 public:
  static constexpr uint16_t HEADER_SIZE = 22;
  static constexpr int32_t MAX_PAGE_SIZE = 65536;
  static constexpr int32_t MIN_PAGE_SIZE = 256;

  // Create: Version is not used.
  TCvxBPlusTree(TCvxClientStorage& Storage, uint16_t Version, uint16_t Offset, TVglFun CompareFunction);
  // The copy constructor: Source's offset and callback on another storage.
  TCvxBPlusTree(TCvxClientStorage& Storage, const TCvxBPlusTree& Source);
  ~TCvxBPlusTree() override;

  bool IsOpen() const { return FHeaderPageSite != nullptr; }
  // The owner's order compares items by their bytes after the first four
  // (an index item's key, by what those bytes alone hold) and, where these
  // compare equal, by the signed little-endian number in the first four (its
  // record number): a step between neighbours alike after the number asks
  // no comparison of the order, and an item alike with the one before it
  // that has another number sorts strictly after it.
  void SetRecordNoTies(bool Value) { FRecordNoTies = Value; }
  bool IsEmpty() { return Height() == 0; }
  int32_t PageCount();
  // The largest item a page of this tree takes; larger ones are refused.
  int32_t MaxItemSize();

  uint16_t Version() override { return 6; }
  uint16_t Height() override;
  int32_t ItemCount() override;
  uint16_t Offset() override { return FOffset; }
  uint16_t HeaderSize() override { return HEADER_SIZE; }
  int64_t Size() override { return 0; }
  int32_t PageSize() override;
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
  // Inserts Item unless an equal item is held; true when it was inserted.
  // One descent serves the test and the insert where the leaf decides it.
  bool InsertUnlessHeld(const void* Item, uint16_t ItemSize);
  bool Delete(const void* Item) override { return Delete(Item, 0); }
  // Delete with Item's size, as LeafForChange takes it.
  bool Delete(const void* Item, uint16_t ItemSize);
  // With record-number ties: from Item, the item the last navigation
  // delivered, steps over the items after it in its leaf whose bytes after
  // the first four are Item's, as FindNext would one by one, and copies the
  // last of them to Last. The number stepped over; 0 where FindNext must go.
  int32_t SkipEqualRun(const void* Item, void* Last, int32_t LastSize);
  // Where Item's delete leaves its leaf whole and NewItem, not held, sorts
  // before Item and after another item of that leaf, the insert the caller
  // would make follows at once, as it would make it (trReplaced).
  TReplaced ReplaceOrDelete(const void* Item, const void* NewItem, uint16_t ItemSize) override;
  // As ReplaceOrDelete, for a caller that inserts NewItem next (InsertUnlessHeld)
  // where Item was deleted: a delete that leaves its leaf whole leaves the
  // header's item count to that insert, which writes the count both leave,
  // or to SettleItemCount, which the caller asks once the insert is done or
  // failed or inserted nothing.
  TReplaced ReplaceOrDeleteBeforeInsert(const void* Item, const void* NewItem, uint16_t ItemSize);
  void SettleItemCount();
  void Clear() override;
  void BulkInsert() override {}
  bool KeptLeavesHold() override { return !FKeptLeaves.empty() && StampHolds(); }
  void KeepLeavesAfterOwnerWrite() override;

 private:
  // Header fields at FOffset.
  int32_t ReadHeader(int Field);
  // Copies the header from its page at the storage's change count Count.
  void ReadHeaderCopy(uint64_t Count);
  void WriteHeader(int Field, int32_t Value);
  // The item count, the one a delete left unwritten where it owes one.
  int32_t ItemsNow();
  void SetHeight(int Value);
  int32_t Root() { return ReadHeader(6); }
  // Height, PageCount, PageSize and MaxItemSize, in line for this file's own
  // calls.
  int HeaderHeight();
  int32_t HeaderPageCount();
  int32_t HeaderPageSize();
  int32_t HeaderMaxItemSize();

  // The path: the page object of a level, created with the right kind. H,
  // where given, is the height as the caller read it.
  TCvxBPlusPage& Level(int L, int H = -1);
  // Makes Page a new page object of the kind Leaf tells, on a new cursor.
  void NewLevel(std::unique_ptr<TCvxBPlusPage>& Page, bool Leaf);
  TCvxBPlusPage& LoadLevel(int L, int32_t PageNo, int H = -1);
  TCvxBPlusInnerPage& Inner(int L) { return static_cast<TCvxBPlusInnerPage&>(Level(L)); }
  TCvxBPlusLeafPage& LeafAt(int L) { return static_cast<TCvxBPlusLeafPage&>(Level(L)); }
  TCvxBPlusLeafPage& DescendByKey(const void* Key);
  // The leaf a change of Item takes: a kept leaf whose range holds it, else
  // the descent, whose leaf is kept when Keep (deletes and overwrites keep
  // theirs; an insert keeps its leaf only when it lands inside it, so that a
  // run of appends costs nothing).
  // A kept leaf leaves the path above it unknown; a split or rebalance that
  // needs the path descends first (EnsurePath).
  // ItemSize, where the caller knows it, lets an item of a value met before
  // find its kept leaf without the search.
  TCvxBPlusLeafPage& LeafForChange(const void* Item, bool Keep, uint16_t ItemSize = 0);
  void EnsurePath(const void* Item);
  // Keeps Leaf, where LeafForChange found it, for the next changes; with
  // Bounded only where the separator after it bounds its range.
  void KeepLeaf(TCvxBPlusLeafPage& Leaf, int Place = 0, bool Bounded = false);
  // How Leaf's range ends on the path the descent to it took: before
  // Separator (of Size bytes), open (the last leaf), or not known there.
  enum class TBound { Unknown, Separator, Open };
  TBound BoundAfter(TCvxBPlusLeafPage& Leaf, const uint8_t*& Separator, int32_t& Size);
  // Notes an insert at K (Inserted) or a delete of item K in Leaf, when
  // Leaf is the kept leaf LeafForChange took.
  void NotePlace(TCvxBPlusLeafPage& Leaf, int K, bool Inserted);
  // With record-number ties: the upper-bound position of Item, of ItemSize
  // bytes, in Leaf, the kept leaf LeafForChange took, where the item at one
  // of the leaf's kept places or one of the two before it is Item's bytes:
  // without a search. 0 where none is.
  int UpperBoundAtPlace(TCvxBPlusLeafPage& Leaf, const void* Item, uint16_t ItemSize);
  // With record-number ties: the kept leaf that holds Item, of ItemSize
  // bytes, told by a witness of Item's value with at most one comparison;
  // -1 where none tells.
  int KeptLeafByWitness(const uint8_t* Item, uint16_t ItemSize);
  // Notes Item, of ItemSize bytes, as found strictly inside kept leaf K.
  void NoteWitness(size_t K, const uint8_t* Item, uint16_t ItemSize);
  void DropKeptLeaves() {
    FKeptLeaves.clear();
    if (!FLeafSites.empty()) ReleaseLeafSites();
  }
  // The leaf level's page object stands on PageNo through a pooled cursor
  // that holds it: true when one did. Otherwise, while leaves are kept, the
  // object's cursor on its old leaf joins the pool and the object gets a
  // free (or the oldest) pooled cursor, which the caller loads.
  bool SwapInLeafSite(TCvxBPlusPage& Leaf, int32_t PageNo);
  int FindLeafSite(int32_t PageNo) const;
  void ReleaseLeafSites();
  void ReleaseLeafSite(int32_t PageNo);
  // A split page's range shrinks and a freed page's number may come back as
  // any page: their copies go, the other kept leaves' ranges stay as they were.
  void DropKeptLeaf(int32_t PageNo);
  bool StampHolds();
  // Marks the end of one of the tree's own changes: the kept leaves hold
  // while no other change of the storage follows.
  void EndChange();
  // From the loaded page of level L down to a leaf by child 0 or the last child.
  TCvxBPlusLeafPage& Descend(int L, bool Leftmost);
  int PositionInParent(int L);
  void SetPositionHint(int L, int Position);
  bool Equal(const void* X, const void* Y);
  void CopyItem(TCvxBPlusPage& Page, int KeyIndex, void* Dest, int32_t DestSize);

  int32_t TakeNewPage();
  void FreePage(int32_t PageNo, TCvxStoragePageSite& Site);
  // Pos below 0: the upper-bound position of Key. Loaded, where given, is
  // level L's page object, as the caller has it.
  void InsertIntoLevel(int L, const void* Key, uint16_t KeySize, const void* Data, int Pos = -1,
                       TCvxBPlusPage* Loaded = nullptr);
  int ChooseSplitIndex(TCvxBPlusPage& Page, int Pos, uint16_t PendingCost);
  void Split(int& L, int& Pos, uint16_t PendingCost);
  // Deletes item K of the path's leaf; Item, in the leaf's range, finds the
  // path where a rebalance needs it. True when the leaf needed none.
  bool DeleteAt(TCvxBPlusLeafPage& Leaf, int K, const void* Item);
  // Where an insert of New, of ItemSize bytes, after the delete of item K of
  // Leaf (the kept leaf or the descent's) would put it in Leaf, New sorting
  // before item K: 0 where it might go to another leaf or New is held.
  int PlaceBeforeInLeaf(TCvxBPlusLeafPage& Leaf, int K, const uint8_t* New, uint16_t ItemSize);
  void Rebalance(int L);
  bool Merge(int L, int I);
  bool StepLeaf(bool Forward);
  TCvxBPlusLeafPage* SkipEmptyLeaves(bool Forward);
  // Copies item KeyIndex of the path's leaf out and keeps its position.
  int16_t Deliver(TCvxBPlusLeafPage& Leaf, int KeyIndex, void* Dest, int32_t DestSize);
  // The step from the kept position when Item is the item there and its
  // neighbour in that leaf sorts strictly after (before) it; NO_STEP when
  // only a search from the root can tell.
  static constexpr int16_t NO_STEP = -2;
  int16_t StepKept(const void* Item, bool Forward, void* Dest, int32_t DestSize);
  int16_t StepKeptAcrossLeaves(const void* Item, bool Forward, void* Dest, int32_t DestSize);
  // IsLess of X and Y, items of XSize and YSize bytes (0: not known) in or from Page.
  bool ItemLess(TCvxBPlusPage& Page, const uint8_t* X, int32_t XSize, const uint8_t* Y, int32_t YSize) const;
  // The leaf and position after the last item equal to Item (position 0 when
  // there is none): equal items may reach back into earlier leaves.
  // Bounded, when given, tells whether Pos is the leaf's own upper bound.
  // ForChange: the leaf as LeafForChange finds it.
  // ItemSize, where the caller knows it, lets items alike after the record
  // number compare by it (with record-number ties).
  // Same, when given, tells that item Pos - 1 was found to be Item's own
  // bytes (a kept place, with record-number ties), which sort as Item: the
  // run then ends there and EndsEqualRun would answer true.
  TCvxBPlusLeafPage& FindEqualRun(const void* Item, int& Pos, bool* Bounded = nullptr, bool ForChange = false,
                                  uint16_t ItemSize = 0, bool* Same = nullptr);
  // Whether the item before Pos, as FindEqualRun found it, equals Item.
  bool EndsEqualRun(TCvxBPlusLeafPage& Leaf, int Pos, bool Bounded, const void* Item, uint16_t ItemSize = 0);
  // FindEqualRun's way back from Leaf, where the path stands and every item
  // is greater than Item.
  TCvxBPlusLeafPage& EqualRunBefore(TCvxBPlusLeafPage& Leaf, const void* Item, int& Pos);

  [[noreturn]] void RaiseDamaged();
  // Height, checked against the page count.
  int CheckedHeight();
  // A child or leaf-link page number, checked against the page count.
  int32_t CheckedPageNo(int32_t PageNo);
  void CheckPage(TCvxBPlusPage& Page);
  void CheckSite(TCvxStoragePageSite& Site, bool Leaf);

  TCvxClientStorage* FStorage;
  uint16_t FOffset;
  // The header's bytes as read at the storage's change count FHeaderReadAt.
  uint8_t FHeader[HEADER_SIZE] = {};
  uint64_t FHeaderReadAt = 0;
  // ReplaceOrDeleteBeforeInsert under way: DeleteAt may owe the count.
  bool FMayOweCount = false;
  // The item count a delete left unwritten, until a write of the count.
  bool FCountOwed = false;
  int32_t FItemsOwed = 0;
  TVglFun FOnIsLess;
  // FOnIsLess's bound order when it holds one, for the runs over the kept leaves.
  TCvxDirectLess FDirect;
  const void* FIsLessParam = nullptr;
  bool FRecordNoTies = false;
  std::unique_ptr<TCvxStoragePageSite> FHeaderPageSite;
  std::unique_ptr<TCvxStoragePageSite> FWorkPageSite;
  uint16_t FValueSize = 0;
  std::vector<std::unique_ptr<TCvxBPlusPage>> FPages;
  // Per level, the child position in its parent the last descent or step
  // took: a hint that PositionInParent checks before it searches.
  std::vector<int> FPositionHints;
  // One page of scratch room for items that must outlive a page change.
  std::vector<uint8_t> FItemBuffer;
  // The leaf page and index of the item the last navigation delivered, with
  // the storage's change count then; valid while that count and the path's
  // leaf stay the same.
  struct TKeptPosition {
    bool Valid = false;
    uint64_t ChangeCount = 0;
    TCvxBPlusLeafPage* Leaf = nullptr;
    uint16_t Height = 0;
    int32_t PageNo = 0;
    int Index = 0;
  };
  TKeptPosition FKept;
  // Leaves of the tree's own recent changes, sorted by their low item, with
  // copies of their first item then and of the separator after them on the
  // descent's path (their last item where that is not known; none for the
  // last leaf, HighOpen). A leaf's range (between the separators around it)
  // changes only by a split or merge, so an item strictly between the two
  // copies (above the first, for the last leaf) belongs to that leaf, as a
  // descent would find; the last leaf stays last until it is split or freed. Valid while the storage's change count is the one the tree's own
  // last change left, the height stays and the leaf was not split or freed
  // since (a merge only widens the range of the page it keeps).
  struct TKeptLeaf {
    int32_t PageNo = 0;
    uint64_t Age = 0;
    std::vector<uint8_t> Low, High;
    bool HighOpen = false;
    // Low's and High's bytes 4 to 11, for finding the leaves of a value.
    uint64_t LowTag = 0, HighTag = 0;
    // The places of the last two changes in the leaf, the last first, 0 for
    // none: after an item inserted, or where an item deleted stood, each
    // moved on by the changes after it. Changes taking turns in a run of a
    // value (a deleted record's key and the moved record's new one) meet at
    // one of them or next to it, the end of the run before (the moved
    // record's old key) at the other; only hints, checked before use.
    int Places[2] = {0, 0};
    // With record-number ties: values (the bytes after the number) of items
    // this leaf's copies were found to hold strictly between them, each with
    // the lowest and highest number so found. An item of that value with a
    // number from the lowest on sorts after Low, one up to the highest before
    // High, as the order puts such items by their numbers. Above and Below
    // tell that every item of the value sorts after Low or before High: the
    // order said so for an item whose number does not favour it, so the value
    // alone decides. Empty values are unused slots.
    struct TWitness {
      std::vector<uint8_t> Value;
      uint64_t Tag = 0;
      int32_t MinNo = 0, MaxNo = 0;
      bool AboveLow = false, BelowHigh = false;
      uint64_t Age = 0;
    };
    // Eight slots, so that a leaf where the runs of several values end
    // (appends of values taking turns) keeps a witness of each.
    static constexpr int kWitnesses = 8;
    TWitness Witnesses[kWitnesses];
    // The slots in use, the first ones: the others are empty.
    int Used = 0;
    // Per witness, as Places for its value's own changes here only: after
    // its item inserted last, or where its item deleted last stood, 0 for
    // none. A value's next append meets it though other values changed the
    // leaf since; only a hint, checked before use. Apart from the witnesses,
    // so that a change moves them all in one short loop.
    int WitnessPlaces[kWitnesses] = {};
    // Bit WitnessBit(Tag) of every witness noted since the leaf was kept: a
    // leaf without a value's bit holds no witness of it.
    uint64_t WitnessBits = 0;
  };
  // Each by its own pointer, so that keeping a leaf moves no copies.
  std::vector<std::unique_ptr<TKeptLeaf>> FKeptLeaves;
  // By a hash of a value's tag, 1 + the kept leaves where witnesses of such
  // values were last met or noted, the last first, 0 for none: hints, checked
  // before use. Enough hashes that a few dozen values, each met in two
  // leaves by turns, seldom share one and take each other's hints.
  std::array<std::array<uint8_t, 2>, 1024> FWitnessHints{};
  static uint64_t TagHash(uint64_t Tag) { return Tag * 0x9E3779B97F4A7C15ull; }
  static size_t WitnessHint(uint64_t Tag) { return static_cast<size_t>(TagHash(Tag) >> 54); }
  static uint64_t WitnessBit(uint64_t Tag) { return uint64_t{1} << ((TagHash(Tag) >> 57) & 63); }
  void HintWitness(uint64_t Tag, size_t Kept);
  uint64_t FKeptLeavesStamp = 0;
  uint64_t FKeptLeavesAge = 0;
  uint16_t FKeptLeavesHeight = 0;
  // The path above the leaf level is not the leaf's since a kept leaf was taken.
  bool FPathUnknown = false;
  // The kept leaf the last LeafForChange took, -1 after a descent.
  int FKeptTaken = -1;
  // The slot of the witness of the changed item's value in that leaf, -1
  // for none.
  int FWitnessTaken = -1;
  // Cursors pinned on leaves the tree's changes used, at most one per kept
  // leaf, so that changes taking turns between leaves (the values of a
  // non-unique index, a delete's three keys) find each leaf bound instead of
  // binding its page again: a pinned cursor reads the page's current bytes
  // (a stale one binds again), as the path's own cursor does. By slot: the
  // cursor, the page it stands on (-1 for none) and when it was last used.
  // They go with the kept leaves.
  std::vector<std::unique_ptr<TCvxStoragePageSite>> FLeafSites;
  std::vector<int32_t> FLeafSitePages;
  std::vector<uint64_t> FLeafSiteAges;
  uint64_t FLeafSiteAge = 0;
  // By a hash of a page number, 1 + the slot the page last went to, 0 for
  // none: hints, checked before use.
  std::array<uint8_t, 128> FLeafSiteHints{};
  static size_t LeafSiteHint(int32_t PageNo) { return static_cast<uint32_t>(PageNo) & 127u; }
};
