#include "CvxBTree.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxPageMan.h"

namespace {

constexpr int32_t kMinPageSize = 256;
constexpr int16_t kErrDeleteFromIndex = 5;
constexpr int16_t kErrWriteToIndex = 90;
constexpr int16_t kErrCapacityReached = 171;

// Page-cache failures become engine error Code; engine errors pass unchanged.
template <typename F>
void WithEngineError(int16_t Code, F&& Body) {
  try {
    Body();
  } catch (const ECvxEngine&) {
    throw;
  } catch (const std::exception&) {
    throw ECvxEngine(Code, TkqFormatArgs{});
  }
}

[[noreturn]] void RaiseTreeError(const char* Text) { throw ECvxTreeDamaged(Text); }

int64_t CapacityOf(uint16_t Version, int64_t PageCapacity) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (Version <= 3) return std::min(PageCapacity * 65535, kMax);
  return std::min(PageCapacity * kMax, kMax);
}

// Size bytes from Source to Dest, which may overlap. The usual number items
// and slots, of 8 to 16 bytes, go in two 8-byte words, both read before
// either is written.
[[gnu::always_inline]] inline void MoveBytes(void* Dest, const void* Source, size_t Size) {
  if (Size >= 8 && Size <= 16) {
    uint64_t Head, Tail;
    std::memcpy(&Head, Source, 8);
    std::memcpy(&Tail, static_cast<const uint8_t*>(Source) + Size - 8, 8);
    std::memcpy(Dest, &Head, 8);
    std::memcpy(static_cast<uint8_t*>(Dest) + Size - 8, &Tail, 8);
    return;
  }
  std::memmove(Dest, Source, Size);
}

}  // namespace

TCvxBTree::TCvxBTree(TCvxClientStorage& Storage, uint16_t Version, uint16_t Offset, TVglFun CompareFunc)
    : FOffset(static_cast<int16_t>(Offset)), FVersion(Version), FStorage(&Storage), Less(std::move(CompareFunc)) {
  if (const TLessFn* Fn = Less.target<TLessFn>()) FLessFn = *Fn;
  FDirect = TCvxDirectLess(Less);
}

TCvxBTree::TCvxBTree(const TCvxBTree& BTree, TCvxClientStorage& Storage)
    : TCvxBTree(Storage, BTree.FVersion, static_cast<uint16_t>(BTree.FOffset), BTree.Less) {}

TCvxBTree::~TCvxBTree() = default;

void TCvxBTree::SetItemSize(uint16_t ItemSize) { FKeySize = ItemSize; }

int32_t TCvxBTree::GetMaxPageSize(uint16_t Version) { return Version >= 4 ? 16777216 : 16384; }

int32_t TCvxBTree::PageSizeFor(uint16_t Version, uint16_t MaxKeySize, int32_t Capacity) {
  const int64_t Item = MaxKeySize + (Version <= 3 ? 2 : 4);
  const int64_t MaxSize = GetMaxPageSize(Version);
  const int64_t DataOffset = Version <= 3 ? 4 : 6;
  int64_t Size = 4096;
  while (Size < Item + 8) Size *= 2;
  while (Size / Item < 39 && 2 * Size <= MaxSize) Size *= 2;
  while (CapacityOf(Version, (Size - DataOffset) / Item) < 2 * int64_t{Capacity} && 2 * Size <= MaxSize) Size *= 2;
  return static_cast<int32_t>(Size);
}

int32_t TCvxBTree::CalcPageSize(uint16_t Version, uint16_t MaxKeySize, int32_t Capacity) {
  return PageSizeFor(Version, MaxKeySize, Capacity);
}

int32_t TCvxBTree::CalcCapacity() { return static_cast<int32_t>(CapacityOf(FVersion, FPageCapacity)); }

std::unique_ptr<TCvxTreeBase> TCvxBTree::Clone(TCvxClientStorage& Storage) {
  return std::make_unique<TCvxBTree>(*this, Storage);
}

bool TCvxBTree::IsOpen() const { return FStorage->IsOpen(); }

int32_t TCvxBTree::MaxItemCount() {
  const int64_t Count = int64_t{FStorage->PageCount()} * FPageCapacity;
  return static_cast<int32_t>(std::min<int64_t>(Count, std::numeric_limits<int32_t>::max()));
}

uint16_t TCvxBTree::HeaderSize() {
  if (FVersion <= 3) return 14;
  return FVersion <= 6 ? 24 : 0;
}

int64_t TCvxBTree::Size() { return FStorage->Size(); }

uint16_t TCvxBTree::Height() { return static_cast<uint16_t>(HeaderHeight()); }

inline int TCvxBTree::HeaderHeight() {
  if (!FHeaderPage) return 0;
  return static_cast<uint16_t>(FHeaderPage->ReadInt16(FHeightOffset));
}

// ---- header -----------------------------------------------------------------

void TCvxBTree::SetHeaderPositions() {
  if (WideLayout()) {
    FHeightOffset = static_cast<int16_t>(FOffset + 8);
    FPageCountOffset = static_cast<int16_t>(FOffset + 10);
    FNextPageOffset = static_cast<int16_t>(FOffset + 18);
  } else {
    FHeightOffset = 6;
    FPageCountOffset = 8;
    FNextPageOffset = static_cast<int16_t>(FPageSize - 2);
  }
}

void TCvxBTree::AllocWorkItems() {
  u.assign(FKeySize + 4u, 0);
  v.assign(FKeySize + 4u, 0);
  w.assign(FKeySize + 4u, 0);
}

int32_t TCvxBTree::HeaderPageCount() {
  if (WideLayout()) return FHeaderPage->ReadInt32(FPageCountOffset);
  return FHeaderPage->ReadInt16(FPageCountOffset);
}

void TCvxBTree::SetHeaderPageCount(int32_t Value) {
  if (WideLayout())
    FHeaderPage->WriteInt32(FPageCountOffset, Value);
  else
    FHeaderPage->WriteInt16(FPageCountOffset, static_cast<int16_t>(Value));
}

void TCvxBTree::SetHeaderHeight(int16_t Value) { FHeaderPage->WriteInt16(FHeightOffset, Value); }

// Versions 1 and 2 keep no free list: the head reads as 0 and is never written.
int32_t TCvxBTree::FreeHead() {
  if (WideLayout()) return FHeaderPage->ReadInt32(FNextPageOffset);
  if (FVersion == 3) return FHeaderPage->ReadInt16(FNextPageOffset);
  return 0;
}

void TCvxBTree::SetFreeHead(int32_t Value) {
  if (WideLayout())
    FHeaderPage->WriteInt32(FNextPageOffset, Value);
  else if (FVersion == 3)
    FHeaderPage->WriteInt16(FNextPageOffset, static_cast<int16_t>(Value));
}

// ---- node access ------------------------------------------------------------

inline TCvxStoragePageSite& TCvxBTree::PathPage(int Level) {
  auto& Entry = FPath[Level];
  if (!Entry.Page) [[unlikely]]
    Entry.Page = FStorage->CreatePageSite();
  return *Entry.Page;
}

// A cursor that holds PageNo since the storage's last change of bindings
// (no page count or page size change, no page dropped, made stale, undone
// or read again) holds it as a new load would: the load is skipped. Bytes
// written since, by this tree or another, are read where they lie, as a new
// load reads them; every caller checks the node's count and children.
inline const uint8_t* TCvxBTree::LoadLevel(int Level, int32_t PageNo) {
  FKept.Valid = false;
  auto& Entry = FPath[Level];
  const uint64_t Bindings = FStorage->BindChangeCount();
  if (Entry.Page && Entry.PageNo == PageNo && Entry.LoadedAt == Bindings && Entry.Page->PageNo() == PageNo)
    return PathBytes(Level);
  return LoadLevelPage(Level, PageNo, Bindings);
}

// LoadLevel's load, out of line: Bindings is the count read before it.
const uint8_t* TCvxBTree::LoadLevelPage(int Level, int32_t PageNo, uint64_t Bindings) {
  auto& Entry = FPath[Level];
  Entry.PageNo = 0;
  try {
    PathPage(Level).LoadPage(PageNo);
  } catch (const std::exception&) {
    FTreeError = TREE_LOAD_FAILED;
    return nullptr;
  }
  const uint8_t* Node = CheckedBytes(*Entry.Page);
  Entry.PageNo = PageNo;
  Entry.LoadedAt = Bindings;
  return Node;
}

inline int TCvxBTree::Count(TCvxStoragePageSite& Page) { return Page.ReadInt16(FItemCountOffset); }

void TCvxBTree::SetCount(TCvxStoragePageSite& Page, int Value) {
  Page.WriteInt16(FItemCountOffset, static_cast<int16_t>(Value));
}

int32_t TCvxBTree::Child(TCvxStoragePageSite& Page, int Slot) {
  const int32_t Pos = ChildOffset(Slot);
  return WideLayout() ? Page.ReadInt32(Pos) : Page.ReadInt16(Pos);
}

void TCvxBTree::SetChild(TCvxStoragePageSite& Page, int Slot, int32_t PageNo) {
  const int32_t Pos = ChildOffset(Slot);
  if (WideLayout())
    Page.WriteInt32(Pos, PageNo);
  else
    Page.WriteInt16(Pos, static_cast<int16_t>(PageNo));
}

const void* TCvxBTree::ItemAt(TCvxStoragePageSite& Page, int Slot) {
  return Page.GetAddress(ItemOffset(Slot));
}

void TCvxBTree::ReadSlot(TCvxStoragePageSite& Page, int Slot, uint8_t* Work) {
  TkqMemory::WriteInt32(Work, 0, Child(Page, Slot));
  Page.CopyTo(ItemOffset(Slot), Work, 4, FKeySize);
}

void TCvxBTree::WriteSlot(TCvxStoragePageSite& Page, int Slot, const uint8_t* Work) {
  // In the wide layout a slot's child lies right before its item, as in
  // Work: one copy writes the bytes of both.
  if (WideLayout() && Slot >= 1) {
    Page.CopyFrom(Work, 0, SlotOffset(Slot), 4 + FKeySize);
    return;
  }
  SetChild(Page, Slot, TkqMemory::ReadInt32(Work, 0));
  Page.CopyFrom(Work, 4, ItemOffset(Slot), FKeySize);
}

inline void TCvxBTree::PutSlot(uint8_t* Node, int Slot, const uint8_t* Work) {
  if (WideLayout()) {
    MoveBytes(Node + SlotOffset(Slot), Work, 4 + size_t{FKeySize});
    return;
  }
  TkqMemory::WriteInt16(Node, ChildOffset(Slot), static_cast<int16_t>(TkqMemory::ReadInt32(Work, 0)));
  MoveBytes(Node + ItemOffset(Slot), Work + 4, FKeySize);
}

inline void TCvxBTree::PutChild(uint8_t* Node, int Slot, int32_t PageNo) {
  if (WideLayout())
    TkqMemory::WriteInt32(Node, ChildOffset(Slot), PageNo);
  else
    TkqMemory::WriteInt16(Node, ChildOffset(Slot), static_cast<int16_t>(PageNo));
}

void TCvxBTree::MoveSlots(TCvxStoragePageSite& Page, int FromSlot, int ToSlot, int Count) {
  if (Count > 0) Page.Copy(SlotOffset(FromSlot), SlotOffset(ToSlot), Count * FItemSize);
}

void TCvxBTree::CopySlots(TCvxStoragePageSite& Source, int FromSlot, TCvxStoragePageSite& Target, int ToSlot,
                          int Count) {
  if (Count > 0) Target.CopyFrom(Source, SlotOffset(FromSlot), SlotOffset(ToSlot), Count * FItemSize);
}

void TCvxBTree::InitNode(TCvxStoragePageSite& Page, int32_t PageNo, int32_t Child0) {
  Page.InitPage(PageNo);
  SetChild(Page, 0, Child0);
  SetCount(Page, 0);
}

inline bool TCvxBTree::IsLess(const void* X, const void* Y) {
  if (FDirect.Fn) return FDirect.Fn(FDirect.State, X, Y, FCompareParam, 0, FUnique);
  return FLessFn ? FLessFn(X, Y, FCompareParam, 0, FUnique) : Less(X, Y, FCompareParam, 0, FUnique);
}

inline TCvxBTree::TRunLess TCvxBTree::RunLess() {
  TRunLess Lt{*this, nullptr, {}};
  Lt.Fn = FDirect.ForRun(FCompareParam, Lt.Shape);
  return Lt;
}

[[gnu::always_inline]] inline bool TCvxBTree::TRunLess::operator()(const void* X, const void* Y) const {
  if (Shape.Kind == TCvxItemShape::Int32)
    return Shape.NullByte ? CvxInt32ItemLess<true>(X, Y, Shape.Descending, Tree.FUnique)
                          : CvxInt32ItemLess<false>(X, Y, Shape.Descending, Tree.FUnique);
  return Fn ? Fn(Tree.FDirect.State, X, Y, Tree.FCompareParam, 0, Tree.FUnique) : Tree.IsLess(X, Y);
}

inline const uint8_t* TCvxBTree::CheckedBytes(TCvxStoragePageSite& Page) {
  Page.ReadInt8(FPageSize - 1);  // raises when the page is shorter
  return Page.Memory();
}

inline const uint8_t* TCvxBTree::PathBytes(int Level) { return FPath[Level].Page->Memory(); }

inline int TCvxBTree::NodeCount(const uint8_t* Node) const { return TkqMemory::ReadInt16(Node, FItemCountOffset); }

inline int32_t TCvxBTree::NodeChild(const uint8_t* Node, int Slot) const {
  const int32_t Pos = ChildOffset(Slot);
  return WideLayout() ? TkqMemory::ReadInt32(Node, Pos) : TkqMemory::ReadInt16(Node, Pos);
}

inline const uint8_t* TCvxBTree::NodeItem(const uint8_t* Node, int Slot) const {
  return Node + ItemOffset(Slot);
}

inline void TCvxBTree::CopyItem(const void* Source, void* Dest, int32_t DestSize) {
  MoveBytes(Dest, Source, static_cast<size_t>(std::clamp<int32_t>(DestSize, 0, FKeySize)));
}

inline bool TCvxBTree::SameItemBytes(const void* X, const void* Y) const {
  const size_t Size = FKeySize;
  if (Size < 8 || Size > 16) return std::memcmp(X, Y, Size) == 0;
  // Two 8-byte words that together cover the item.
  uint64_t X1, X2, Y1, Y2;
  std::memcpy(&X1, X, 8);
  std::memcpy(&Y1, Y, 8);
  std::memcpy(&X2, static_cast<const uint8_t*>(X) + Size - 8, 8);
  std::memcpy(&Y2, static_cast<const uint8_t*>(Y) + Size - 8, 8);
  return ((X1 ^ Y1) | (X2 ^ Y2)) == 0;
}

// ---- searching --------------------------------------------------------------

// Binary search: the position r (0..n) with item r <= Key < item r + 1.
int TCvxBTree::NodeSearch(const uint8_t* Node, const void* Key, bool& Found) {
  return NodeSearch(Node, Key, Found, RunLess());
}

// Rising keys, as appended record numbers and counters give, sort after
// every item of each node on their path: after a search that ended so, the
// last item is asked first, which answers with one comparison what the
// halving below answers (the items are in order). Items of the Int32 shape
// are compared in line, by the comparison their order's function makes.
int TCvxBTree::NodeSearch(const uint8_t* Node, const void* Key, bool& Found, const TRunLess& Lt) {
  Found = false;
  const int N = NodeCount(Node);
  if (N < 0 || N > FPageCapacity) {
    FTreeError = TREE_DAMAGED_PAGE;
    return 0;
  }
  if (Lt.Shape.Kind == TCvxItemShape::Int32) {
    if (Lt.Shape.NullByte)
      return Lt.Shape.Descending ? HalveInt32<true, true>(Node, N, Key, Found)
                                 : HalveInt32<true, false>(Node, N, Key, Found);
    return Lt.Shape.Descending ? HalveInt32<false, true>(Node, N, Key, Found)
                               : HalveInt32<false, false>(Node, N, Key, Found);
  }
  return HalveByOrder(Node, N, Key, Found, Lt);
}

// NodeSearch's halving for items of no shape, with the order's function;
// out of line, so that the searches of shaped items keep a small frame.
[[gnu::noinline]] int TCvxBTree::HalveByOrder(const uint8_t* Node, int N, const void* Key, bool& Found,
                                              const TRunLess& Lt) {
  // The order's answers about equal keys are not asked for here.
  bool Equal = false;
  if (const TCvxBoundLess::TFn RunFn = Lt.Fn) {
    void* const State = FDirect.State;
    const void* const Param = FCompareParam;
    const auto Less = [=, &Equal](const void* X, const void* Y) { return RunFn(State, X, Y, Param, 0, Equal); };
    return HalveNode(
        Node, N, Found, [&](const uint8_t* Item) { return Less(Item, Key); },
        [&](const uint8_t* Item) { return Less(Key, Item); });
  }
  return HalveNode(
      Node, N, Found, [&](const uint8_t* Item) { return IsLess(Item, Key); },
      [&](const uint8_t* Item) { return IsLess(Key, Item); });
}

// The halving of NodeSearch: Below(item) tells whether the item sorts
// before the key, Above(item) whether the key sorts before the item; item
// Slot lies at Items + (Slot - 1) * FItemSize.
template <typename TBelow, typename TAbove>
inline int TCvxBTree::HalveNode(const uint8_t* Node, int N, bool& Found, TBelow&& Below, TAbove&& Above) {
  const uint8_t* const Items = NodeItem(Node, 1);
  const size_t Stride = FItemSize;
  const auto Item = [&](int Slot) { return Items + static_cast<size_t>(Slot - 1) * Stride; };
  if (FAboveLast && N > 0 && Below(Item(N))) return N;
  // Hi: the first item that is not below the key, N + 1 when there is none.
  int Lo = 1, Hi = N + 1;
  while (Lo < Hi) {
    const int Mid = (Lo + Hi) / 2;
    if (Below(Item(Mid)))
      Lo = Mid + 1;
    else
      Hi = Mid;
  }
  FAboveLast = Hi > N && N > 0;
  if (Hi > N) return N;
  if (Above(Item(Hi))) return Hi - 1;
  Found = true;
  return Hi;
}

// The halving over items of the Int32 shape, with the shape's null byte and
// direction fixed. A key that is not null is read once: an item then sorts
// before it or after it as CvxInt32ItemLess answers, by the item's null
// byte alone where that is 0 (a null sorts first, last when falling), else
// by the values, falling ones turned round, else by the record numbers.
// A null key takes the shape's comparison for each pair.
template <bool NullByte, bool Descending>
int TCvxBTree::HalveInt32(const uint8_t* Node, int N, const void* Key, bool& Found) {
  const auto* const K = static_cast<const uint8_t*>(Key);
  if (NullByte && K[4] == 0) {
    // The order's answers about equal keys are not asked for here.
    bool Equal = false;
    return HalveNode(
        Node, N, Found, [&](const uint8_t* Item) { return CvxInt32ItemLess<NullByte>(Item, Key, Descending, Equal); },
        [&](const uint8_t* Item) { return CvxInt32ItemLess<NullByte>(Key, Item, Descending, Equal); });
  }
  int32_t KeyValue, KeyRecord;
  std::memcpy(&KeyValue, K + (NullByte ? 5 : 4), 4);
  std::memcpy(&KeyRecord, K, 4);
  const auto Value = [](const uint8_t* Item) {
    int32_t V;
    std::memcpy(&V, Item + (NullByte ? 5 : 4), 4);
    return V;
  };
  const auto Record = [](const uint8_t* Item) {
    int32_t R;
    std::memcpy(&R, Item, 4);
    return R;
  };
  return HalveNode(
      Node, N, Found,
      [&](const uint8_t* Item) {
        if (NullByte && Item[4] == 0) return !Descending;
        const int32_t V = Value(Item);
        if (V < KeyValue) return !Descending;
        if (V > KeyValue) return Descending;
        return Record(Item) < KeyRecord;
      },
      [&](const uint8_t* Item) {
        if (NullByte && Item[4] == 0) return Descending;
        const int32_t V = Value(Item);
        if (KeyValue < V) return !Descending;
        if (KeyValue > V) return Descending;
        return KeyRecord < Record(Item);
      });
}

int TCvxBTree::PageSearch(TCvxStoragePageSite& Page, const void* Key, bool& Found) {
  return NodeSearch(CheckedBytes(Page), Key, Found);
}

// Between the levels' comparisons only the tree's own pages are read, so
// the order is prepared once for the whole descent.
TCvxBTree::TPathResult TCvxBTree::PathSearch(const void* Key) {
  return PathSearch(Key, RunLess(), HeaderHeight());
}

TCvxBTree::TPathResult TCvxBTree::PathSearch(const void* Key, const TRunLess& Lt, int H) {
  FKept.Valid = false;
  TPathResult Result;
  int32_t PageNo = 1;
  for (int Level = 1; Level <= H; ++Level) {
    const uint8_t* Node = Level <= MAX_PATH_LEVELS && PageNo > 0 ? LoadLevel(Level, PageNo) : nullptr;
    if (!Node) {
      Result.Error = true;
      return Result;
    }
    FTreeError = TREE_OK;
    bool Found;
    const int Pos = NodeSearch(Node, Key, Found, Lt);
    if (FTreeError != TREE_OK) {
      Result.Error = true;
      return Result;
    }
    Result.Level = Level;
    Result.Pos = Pos;
    FKept.Pos[Level] = Pos;
    if (Found) {
      Result.Found = true;
      return Result;
    }
    PageNo = NodeChild(Node, Pos);
  }
  return Result;
}

const uint8_t* TCvxBTree::DescendKeeping(int Level, int32_t PageNo, bool Leftmost, const char* Operation) {
  for (;;) {
    const uint8_t* Node = Level <= MAX_PATH_LEVELS && PageNo > 0 ? LoadLevel(Level, PageNo) : nullptr;
    if (!Node) RaiseTreeError(Operation);
    const int N = NodeCount(Node);
    if (N < 0 || N > FPageCapacity) RaiseTreeError(Operation);
    if (NodeChild(Node, 0) == 0) {
      FKept.Pos[Level] = Leftmost ? 1 : N;
      FKept.Level = Level;
      return N == 0 ? nullptr : NodeItem(Node, FKept.Pos[Level]);
    }
    FKept.Pos[Level] = Leftmost ? 0 : N;
    PageNo = NodeChild(Node, FKept.Pos[Level]);
    ++Level;
  }
}

inline int16_t TCvxBTree::Deliver(const uint8_t* Item, void* Dest, int32_t DestSize) {
  CopyItem(Item, Dest, DestSize);
  FKept.ChangeCount = FStorage->ChangeCount();
  if (!FKept.Valid) ++FKept.Epoch;
  FKept.Valid = DestSize >= FKeySize;  // a shorter copy cannot be recognised when handed back
  return FOUND;
}

bool TCvxBTree::PathHeld() const {
  for (int L = 1; L <= FKept.Level; ++L)
    if (!FPath[L].Page || FPath[L].Page->PageNo() != FPath[L].PageNo) return false;
  return true;
}

inline const uint8_t* TCvxBTree::KeptAt(const void* Item) {
  if (!FKept.Valid || FKept.ChangeCount != FStorage->ChangeCount()) return nullptr;
  assert(PathHeld() && "the kept path's cursors moved without a load or a change");
  const uint8_t* Node = PathBytes(FKept.Level);
  return SameItemBytes(Item, NodeItem(Node, FKept.Pos[FKept.Level])) ? Node : nullptr;
}

bool TCvxBTree::SearchPosition(const void* Item, const char* Operation, const TRunLess& Lt) {
  const TPathResult R = PathSearch(Item, Lt, HeaderHeight());
  if (R.Error) RaiseTreeError(Operation);
  FKept.Level = R.Level;
  return R.Found;
}

int16_t TCvxBTree::FindFirst(void* Item, int32_t MaxSize) {
  if (HeaderHeight() == 0) return NO_ITEM;
  const uint8_t* First = DescendKeeping(1, 1, true, "FindFirst");
  return First ? Deliver(First, Item, MaxSize) : NO_ITEM;
}

int16_t TCvxBTree::FindLast(void* Item, int32_t MaxSize) {
  if (HeaderHeight() == 0) return NO_ITEM;
  const uint8_t* Last = DescendKeeping(1, 1, false, "FindLast");
  return Last ? Deliver(Last, Item, MaxSize) : NO_ITEM;
}

// From the item at the kept position: the leftmost item of its right
// subtree, the next item of its page, or the item above the subtree left
// last on the way up. The step inside a leaf is done in line.
inline const uint8_t* TCvxBTree::StepForward(const uint8_t* Node, const char* Operation) {
  const int At = FKept.Level;
  const int Slot = FKept.Pos[At];
  if (NodeChild(Node, Slot) == 0 && Slot < NodeCount(Node)) {
    FKept.Pos[At] = Slot + 1;
    return NodeItem(Node, Slot + 1);
  }
  return StepOutForward(Node, Operation);
}

const uint8_t* TCvxBTree::StepOutForward(const uint8_t* Node, const char* Operation) {
  const int At = FKept.Level;
  const int32_t Right = NodeChild(Node, FKept.Pos[At]);
  if (Right != 0) return DescendKeeping(At + 1, Right, true, Operation);
  for (int Level = At - 1; Level >= 1; --Level) {
    const uint8_t* Up = PathBytes(Level);
    if (FKept.Pos[Level] + 1 <= NodeCount(Up)) {
      FKept.Level = Level;
      return NodeItem(Up, ++FKept.Pos[Level]);
    }
  }
  return nullptr;
}

// The mirror of StepForward.
inline const uint8_t* TCvxBTree::StepBackward(const uint8_t* Node, const char* Operation) {
  const int At = FKept.Level;
  const int Slot = FKept.Pos[At];
  if (NodeChild(Node, Slot - 1) == 0 && Slot >= 2) {
    FKept.Pos[At] = Slot - 1;
    return NodeItem(Node, Slot - 1);
  }
  return StepOutBackward(Node, Operation);
}

const uint8_t* TCvxBTree::StepOutBackward(const uint8_t* Node, const char* Operation) {
  const int At = FKept.Level;
  const int32_t Left = NodeChild(Node, FKept.Pos[At] - 1);
  if (Left != 0) {
    --FKept.Pos[At];
    return DescendKeeping(At + 1, Left, false, Operation);
  }
  for (int Level = At - 1; Level >= 1; --Level)
    if (FKept.Pos[Level] >= 1) {
      FKept.Level = Level;
      return NodeItem(PathBytes(Level), FKept.Pos[Level]);
    }
  return nullptr;
}

inline int16_t TCvxBTree::DeliverNext(const void* Item, const uint8_t* Found, void* Dest, int32_t DestSize,
                                      bool Forward, const char* Operation, const TRunLess& Lt) {
  if (!Found) {
    FKept.Valid = false;
    return NO_ITEM;
  }
  if (!(Forward ? Lt(Item, Found) : Lt(Found, Item))) {
    FKept.Valid = false;
    RaiseTreeError(Operation);
  }
  return Deliver(Found, Dest, DestSize);
}

inline bool TCvxBTree::RunCovers(int Slot, bool Forward) const {
  if (FChecked.Epoch != FKept.Epoch || FChecked.Level != FKept.Level) return false;
  return Forward ? FChecked.First <= Slot && Slot < FChecked.Last : FChecked.First < Slot && Slot <= FChecked.Last;
}

// A walk checks one pair at its first step, then twice as many pairs ahead
// at each step past the run's end, up to kMostAhead: a lone step checks no
// pair it does not take, and a long walk prepares the order seldom.
void TCvxBTree::ExtendCheckedRun(const uint8_t* Node, int From, bool Forward, const TRunLess& Lt) {
  constexpr int kMostAhead = 16;
  TCheckedRun& Run = FChecked;
  const bool Current = Run.Epoch == FKept.Epoch && Run.Level == FKept.Level;
  if (!Current || (Forward ? Run.Last != From || Run.First > From : Run.First != From || Run.Last < From)) {
    Run = TCheckedRun{FKept.Epoch, FKept.Level, Forward ? From : From - 1, Forward ? From + 1 : From, 1};
    return;
  }
  const bool NullByte = Lt.Shape.NullByte, Descending = Lt.Shape.Descending;
  const ptrdiff_t Stride = FItemSize;
  if (Forward) {
    Run.Last = From + 1;
    const int Most = std::min(Run.Ahead, NodeCount(Node) - Run.Last);
    const uint8_t* const Lower = NodeItem(Node, Run.Last);
    Run.Last += NullByte ? Int32PairsInOrder<true>(Lower, Stride, Most, Descending)
                         : Int32PairsInOrder<false>(Lower, Stride, Most, Descending);
  } else {
    Run.First = From - 1;
    const int Most = std::min(Run.Ahead, Run.First - 1);
    const uint8_t* const Lower = NodeItem(Node, Run.First - 1);
    Run.First -= NullByte ? Int32PairsInOrder<true>(Lower, -Stride, Most, Descending)
                          : Int32PairsInOrder<false>(Lower, -Stride, Most, Descending);
  }
  Run.Ahead = std::min(2 * Run.Ahead, kMostAhead);
}

// From the pair of the slot at Lower and the next one, then Step bytes on
// at each pair: how many pairs in a row, up to Most, have a zero child at
// their first slot (it lies right before the item) and sort in that order
// under the Int32 shape's comparison.
template <bool NullByte>
int TCvxBTree::Int32PairsInOrder(const uint8_t* Lower, ptrdiff_t Step, int Most, bool Descending) const {
  const size_t Stride = FItemSize;
  const bool Wide = WideLayout();
  // The order's answers about equal keys are not asked for here.
  bool Equal = false;
  int K = 0;
  for (; K < Most; ++K, Lower += Step) {
    const int32_t Child = Wide ? TkqMemory::ReadInt32(Lower - 4, 0) : TkqMemory::ReadInt16(Lower - 2, 0);
    if (Child != 0 || !CvxInt32ItemLess<NullByte>(Lower, Lower + Stride, Descending, Equal)) break;
  }
  return K;
}

// A step from the kept position, whose slot holds Item's bytes, between two
// slots of the checked run takes the pair checked before: done in line, it
// answers true; else the step is FindNeighbour's. The run's check found the
// child the step passes zero and the slot it goes to within the count, in
// this epoch, in which the node's bytes stood: the step stays in the node,
// as StepForward or StepBackward would find.
inline bool TCvxBTree::StepWithinRun(const uint8_t* Node, void* Dest, int32_t DestSize, bool Forward) {
  const int At = FKept.Level;
  if (!Node || !RunCovers(FKept.Pos[At], Forward)) return false;
  const int Slot = Forward ? FKept.Pos[At] + 1 : FKept.Pos[At] - 1;
  FKept.Pos[At] = Slot;
  // Deliver's work but for the change count and the epoch, which KeptAt
  // found standing.
  CopyItem(NodeItem(Node, Slot), Dest, DestSize);
  FKept.Valid = DestSize >= FKeySize;
  return true;
}

// Between the search, the step and the order check only the tree's own
// pages are read: one preparation of the order serves them all. Node: what
// KeptAt answered for Item.
[[gnu::noinline]] int16_t TCvxBTree::FindNeighbour(const uint8_t* Node, const void* Item, void* Dest,
                                                   int32_t DestSize, bool Forward, const char* Operation) {
  const TRunLess Lt = RunLess();
  const bool Kept = Node != nullptr;
  if (!Kept) {
    if (!SearchPosition(Item, Operation, Lt)) return NOT_IN_TREE;
    Node = PathBytes(FKept.Level);
  }
  const int Level = FKept.Level;
  const int From = FKept.Pos[Level];
  const uint8_t* Found = Forward ? StepForward(Node, Operation) : StepBackward(Node, Operation);
  const int16_t Result = DeliverNext(Item, Found, Dest, DestSize, Forward, Operation, Lt);
  // The step stayed in the node (a step out moves the level) from Item's bytes.
  if (Kept && Result == FOUND && FKept.Level == Level && Lt.Shape.Kind == TCvxItemShape::Int32)
    ExtendCheckedRun(Node, From, Forward, Lt);
  return Result;
}

int16_t TCvxBTree::FindNext(const void* Item, void* SuccItem, int32_t SuccSize) {
  const uint8_t* Node = KeptAt(Item);
  if (StepWithinRun(Node, SuccItem, SuccSize, true)) return FOUND;
  return FindNeighbour(Node, Item, SuccItem, SuccSize, true, "FindNext");
}

int16_t TCvxBTree::FindPrev(const void* Item, void* PrevItem, int32_t PrevSize) {
  const uint8_t* Node = KeptAt(Item);
  if (StepWithinRun(Node, PrevItem, PrevSize, false)) return FOUND;
  return FindNeighbour(Node, Item, PrevItem, PrevSize, false, "FindPrev");
}

int16_t TCvxBTree::Find(const void* Item, void* FoundItem, int32_t FoundSize) {
  const int H = HeaderHeight();
  if (H == 0) return NOT_IN_TREE;
  // The search and the step past the leaf's end read only the tree's pages.
  const TRunLess Lt = RunLess();
  const TPathResult R = PathSearch(Item, Lt, H);
  if (R.Error) return NOT_IN_TREE;
  const uint8_t* Node = PathBytes(R.Level);
  // The item handed back keeps its position, so a step from it (a point
  // search's look at the next key) goes on without searching again.
  FKept.Level = R.Level;
  const int N = NodeCount(Node);
  if (R.Found || R.Pos < N) {
    const int Slot = R.Found ? R.Pos : R.Pos + 1;
    FKept.Pos[R.Level] = Slot;
    const int16_t Result = Deliver(NodeItem(Node, Slot), FoundItem, FoundSize);
    // The step a point search makes next goes to the next slot: that pair
    // is checked here, with the order as prepared for the search.
    if (Lt.Shape.Kind == TCvxItemShape::Int32 && Slot < N && NodeChild(Node, Slot) == 0 &&
        Lt(NodeItem(Node, Slot), NodeItem(Node, Slot + 1)))
      FChecked = TCheckedRun{FKept.Epoch, R.Level, Slot, Slot + 1, 1};
    return Result;
  }
  if (R.Pos == 0) return NO_ITEM;
  // The leaf's largest item is below Item: its successor, reached from the
  // path just searched, is the answer; without one, that item is handed back.
  std::memcpy(v.data() + 4, NodeItem(Node, R.Pos), FKeySize);
  const int16_t Result =
      DeliverNext(v.data() + 4, StepForward(Node, "FindNext"), v.data() + 4, FKeySize, true, "FindNext", Lt);
  CopyItem(v.data() + 4, FoundItem, FoundSize);
  return Result;
}

// Visits the items of the subtree at PageNo in order until Visit answers false.
// A page that cannot be loaded, holds an impossible count, lies deeper than
// the height or is met more often than the tree has pages ends the walk with
// the TreeError that says so.
void TCvxBTree::WalkInOrder(int32_t PageNo, int Depth, const std::function<bool(const void*)>& Visit,
                            std::vector<std::unique_ptr<TCvxStoragePageSite>>& Sites, int32_t& PagesLeft) {
  if (PageNo <= 0 || Depth >= MAX_PATH_LEVELS || Depth >= HeaderHeight() || --PagesLeft < 0) {
    FTreeError = TREE_DAMAGED_PAGE;
    Sites.clear();
    return;
  }
  if (Sites.size() <= static_cast<size_t>(Depth)) Sites.push_back(FStorage->CreatePageSite());
  auto& Page = *Sites[Depth];
  try {
    Page.LoadPage(PageNo);
  } catch (const std::exception&) {
    FTreeError = TREE_LOAD_FAILED;
    Sites.clear();
    return;
  }
  const int N = Count(Page);
  if (N < 0 || N > FPageCapacity) {
    FTreeError = TREE_DAMAGED_PAGE;
    Sites.clear();
    return;
  }
  const bool Leaf = Child(Page, 0) == 0;
  for (int Slot = 0; Slot <= N; ++Slot) {
    if (Slot > 0 && !Visit(ItemAt(Page, Slot))) {
      Sites.clear();
      return;
    }
    if (!Leaf) {
      WalkInOrder(Child(Page, Slot), Depth + 1, Visit, Sites, PagesLeft);
      if (Sites.empty()) return;
    }
  }
}

int32_t TCvxBTree::CalcItemSequenceNo(const void* Item) {
  const int32_t PageCount = HeaderPageCount();
  if (PageCount <= 0) return 0;
  if (PageCount > 1000) {
    if (!LoadLevel(1, 1)) return 0;
    auto& Root = PathPage(1);
    const int N = Count(Root);
    if (N <= 0) return 0;
    bool Found;
    const int R = PageSearch(Root, Item, Found);
    return static_cast<int32_t>(std::nearbyint(PageCount * 1.5 * FOrder * R / N)) + 1;
  }
  int32_t Position = 0;
  int32_t Result = 0;
  std::vector<std::unique_ptr<TCvxStoragePageSite>> Sites;
  int32_t PagesLeft = PageCount;
  WalkInOrder(1, 0, [&](const void* Current) {
    ++Position;
    if (!IsLess(Current, Item)) {
      if (!IsLess(Item, Current)) Result = Position;
      return false;
    }
    return true;
  }, Sites, PagesLeft);
  return Result;
}

void TCvxBTree::Check(int32_t& ItemCount, int32_t& WrongSortCount) {
  ItemCount = 0;
  WrongSortCount = 0;
  if (HeaderPageCount() <= 0 || HeaderHeight() == 0) return;
  FTreeError = TREE_OK;
  std::vector<std::unique_ptr<TCvxStoragePageSite>> Sites;
  int32_t PagesLeft = HeaderPageCount();
  WalkInOrder(1, 0, [&](const void* Current) {
    if (ItemCount > 0 && !IsLess(w.data() + 4, Current)) ++WrongSortCount;
    std::memcpy(w.data() + 4, Current, FKeySize);
    ++ItemCount;
    return true;
  }, Sites, PagesLeft);
}

// ---- inserting --------------------------------------------------------------

int32_t TCvxBTree::TakeNewPage() {
  const int32_t Head = FreeHead();
  if (Head != 0) {
    auto& Work = PathPage(0);
    WithEngineError(kErrWriteToIndex, [&] { Work.LoadPage(Head); });
    SetFreeHead(-Child(Work, 0));
    return Head;
  }
  const int32_t PageCount = HeaderPageCount();
  if (PageCount >= PageLimit()) throw ECvxEngine(kErrCapacityReached, TkqFormatArgs{FStorage->Name()});
  SetHeaderPageCount(PageCount + 1);
  return PageCount + 1;
}

void TCvxBTree::FreePage(TCvxStoragePageSite& Page) {
  const int32_t PageNo = Page.PageNo();
  SetCount(Page, 0);
  SetChild(Page, 0, -FreeHead());
  SetFreeHead(PageNo);
}

bool TCvxBTree::Insert(const void* Item, uint16_t /*ItemSize*/) {
  // u: a zero child number, then the item (all its KeySize + 4 bytes).
  TkqMemory::WriteInt32(u.data(), 0, 0);
  MoveBytes(u.data() + 4, Item, FKeySize);
  const int H = HeaderHeight();
  if (H == 0) {
    try {
      auto& Root = PathPage(0);
      InitNode(Root, 1, 0);
      WriteSlot(Root, 1, u.data());
      SetCount(Root, 1);
      SetHeaderHeight(1);
      SetHeaderPageCount(1);
    } catch (const std::exception&) {
      RaiseTreeError("BTree error while inserting item in root page");
    }
    return true;
  }
  TPathResult R;
  // Only the tree's pages are read between the comparisons of both searches.
  const TRunLess Lt = RunLess();
  const bool Appending = SearchAppendLeaf(Item, R, Lt, H);
  if (!Appending) R = PathSearch(Item, Lt, H);
  if (R.Error) RaiseTreeError("BTree error while searching start node for insertion");
  if (R.Found) return false;
  const bool Rightmost = Appending || EndsRightmostPath(R, H);
  const bool AtEnd = Rightmost && (Appending || NodeCount(PathBytes(R.Level)) < FPageCapacity);
  FAppendLeaf = TAppendLeaf{};
  WithEngineError(kErrWriteToIndex, [&] { InsertIntoFullPage(R.Level, R.Pos, Rightmost && !AtEnd); });
  if (AtEnd) FAppendLeaf = TAppendLeaf{FPath[R.Level].PageNo, R.Level, FStorage->ChangeCount()};
  return true;
}

// An item past the last one of the rightmost leaf, which holds the greatest
// item of the tree, goes behind it: every search from the root takes each
// node's last child down to it and ends there.
bool TCvxBTree::SearchAppendLeaf(const void* Item, TPathResult& Result, const TRunLess& Lt, int H) {
  if (FAppendLeaf.PageNo <= 0 || FAppendLeaf.Stamp != FStorage->ChangeCount() || FAppendLeaf.Height != H ||
      H > MAX_PATH_LEVELS)
    return false;
  const uint8_t* Leaf = LoadLevel(H, FAppendLeaf.PageNo);
  if (!Leaf || NodeChild(Leaf, 0) != 0) return false;
  const int N = NodeCount(Leaf);
  if (N < 1 || N >= FPageCapacity) return false;
  FTreeError = TREE_OK;
  if (!Lt(NodeItem(Leaf, N), Item) || FTreeError != TREE_OK) return false;
  Result = TPathResult{false, false, H, N};
  return true;
}

// The search ended behind the last item of a leaf, having taken the last
// child at every node above: the leaf is the rightmost one, and the item
// inserted there becomes the tree's greatest.
bool TCvxBTree::EndsRightmostPath(const TPathResult& R, int H) {
  if (R.Level != H || R.Level > MAX_PATH_LEVELS) return false;
  for (int L = 1; L <= R.Level; ++L)
    if (FKept.Pos[L] != NodeCount(PathBytes(L))) return false;
  return true;
}

// Puts u behind slot Pos of the path page at Level, splitting full pages
// upward; the item that a split pushes up travels in u. A split halves the
// page, except where Rising: u is the tree's greatest item, going behind the
// last item of the rightmost leaf, and a full page behind whose last item u
// goes keeps all but its last item (which moves up) and the new page takes
// u alone. Rising keys so fill every page but the rightmost ones, where
// halves would leave each page half empty behind them for good.
void TCvxBTree::InsertIntoFullPage(int Level, int Pos, bool Rising) {
  for (;;) {
    auto& Page = PathPage(Level);
    const int Count = this->Count(Page);
    if (Count < FPageCapacity) {
      // The bytes of MoveSlots, WriteSlot and SetCount, written in place
      // into the path page (it spans the page size) and marked once.
      uint8_t* const Node = Page.Memory();
      if (Count > Pos)
        std::memmove(Node + SlotOffset(Pos + 2), Node + SlotOffset(Pos + 1),
                     static_cast<size_t>(Count - Pos) * FItemSize);
      PutSlot(Node, Pos + 1, u.data());
      TkqMemory::WriteInt16(Node, FItemCountOffset, static_cast<int16_t>(Count + 1));
      Page.Modify();
      return;
    }
    // The old page keeps K items, the new one takes Count - K. A tree that
    // keeps no free list halves always: a greatest item added and deleted
    // again and again would otherwise split and merge a page each time and
    // lose that page to the file each time.
    const bool Dense = Rising && !FHalfSplitsOnly && KeepsFreeList() && Pos == Count;
    const int K = Dense ? Count - 1 : FOrder;
    const int32_t NewPageNo = TakeNewPage();
    auto& Sibling = PathPage(0);
    InitNode(Sibling, NewPageNo, 0);
    if (Pos > K) {
      ReadSlot(Page, K + 1, v.data());
      CopySlots(Page, K + 2, Sibling, 1, Pos - K - 1);
      WriteSlot(Sibling, Pos - K, u.data());
      CopySlots(Page, Pos + 1, Sibling, Pos - K + 1, Count - Pos);
    } else if (Pos == K) {
      v = u;
      CopySlots(Page, K + 1, Sibling, 1, Count - K);
    } else {
      ReadSlot(Page, K, v.data());
      MoveSlots(Page, Pos + 1, Pos + 2, K - 1 - Pos);
      WriteSlot(Page, Pos + 1, u.data());
      CopySlots(Page, K + 1, Sibling, 1, Count - K);
    }
    SetCount(Page, K);
    SetCount(Sibling, Count - K);
    SetChild(Sibling, 0, TkqMemory::ReadInt32(v.data(), 0));
    u = v;
    TkqMemory::WriteInt32(u.data(), 0, NewPageNo);
    if (Level == 1) {
      SplitRoot();
      return;
    }
    --Level;
    bool Found;
    Pos = PageSearch(PathPage(Level), u.data() + 4, Found);
  }
}

// The root keeps page 1: its old content moves to a new page, and page 1
// becomes a root with that page and the pushed-up item u.
void TCvxBTree::SplitRoot() {
  const int32_t MovedTo = TakeNewPage();
  SetHeaderHeight(static_cast<int16_t>(HeaderHeight() + 1));
  auto& OldRoot = PathPage(1);
  OldRoot.LoadPage(1);
  OldRoot.MovePage(MovedTo);
  auto& Root = PathPage(0);
  InitNode(Root, 1, MovedTo);
  WriteSlot(Root, 1, u.data());
  SetCount(Root, 1);
  LoadLevel(1, 1);
}

// ---- deleting ---------------------------------------------------------------

bool TCvxBTree::SearchKeptLeaf(const void* Item, TPathResult& Result, const TRunLess& Lt, int H) {
  FKeptFound = -1;
  if (FKeptLeaves.empty()) return false;
  if (FKeptLeavesStamp != FStorage->ChangeCount()) {
    FKeptLeaves.clear();
    return false;
  }
  for (TKeptLeaf& Kept : FKeptLeaves) {
    // An item of a copy's bytes is the copied one (the tree holds no two
    // equal items): in the leaf still, or gone from the tree, as every
    // change that takes it out of the leaf otherwise renews or drops the
    // copies. Runs of deletes meet it at either end of the leaf.
    if ((!Lt(Kept.Low.data(), Item) && !SameItemBytes(Kept.Low.data(), Item)) ||
        (!Lt(Item, Kept.High.data()) && !SameItemBytes(Item, Kept.High.data())))
      continue;
    FKept.Valid = false;
    const uint8_t* Node = H <= MAX_PATH_LEVELS ? LoadKeptLeaf(H, Kept) : nullptr;
    if (!Node || NodeChild(Node, 0) != 0) return false;
    const int N = NodeCount(Node);
    if (N < 0 || N > FPageCapacity) return false;
    Kept.Age = ++FKeptLeavesAge;
    // The tree holds no two equal items: an item of Item's bytes at the
    // slot of the leaf's last change or before it is the one a search
    // finds.
    for (const int Slot : {Kept.Slot, Kept.Slot - 1})
      if (Slot >= 1 && Slot <= N && SameItemBytes(NodeItem(Node, Slot), Item)) {
        Result = TPathResult{false, true, H, Slot};
        FKeptFound = static_cast<int>(&Kept - FKeptLeaves.data());
        return true;
      }
    FTreeError = TREE_OK;
    bool Found;
    const int Pos = NodeSearch(Node, Item, Found, Lt);
    if (FTreeError != TREE_OK) return false;
    Result = TPathResult{false, Found, H, Pos};
    FKeptFound = static_cast<int>(&Kept - FKeptLeaves.data());
    return true;
  }
  return false;
}

const uint8_t* TCvxBTree::LoadKeptLeaf(int Level, TKeptLeaf& Kept) {
  auto& Entry = FPath[Level];
  const auto Holds = [](const std::unique_ptr<TCvxStoragePageSite>& Site, int32_t PageNo) {
    return Site && Site->PageNo() == PageNo;
  };
  if (Entry.PageNo != Kept.PageNo && Holds(Kept.Site, Kept.PageNo)) {
    std::swap(Entry.Page, Kept.Site);
    for (TKeptLeaf& Other : FKeptLeaves)
      if (&Other != &Kept && !Holds(Other.Site, Other.PageNo) && Holds(Kept.Site, Other.PageNo))
        std::swap(Other.Site, Kept.Site);
    Kept.Site.reset();
    Entry.PageNo = Kept.PageNo;
    Entry.LoadedAt = FStorage->BindChangeCount();
    try {
      return CheckedBytes(*Entry.Page);
    } catch (const std::exception&) {
      Entry.PageNo = 0;
      FTreeError = TREE_LOAD_FAILED;
      return nullptr;
    }
  }
  if (Entry.PageNo != Kept.PageNo && Entry.Page)
    for (TKeptLeaf& Other : FKeptLeaves)
      if (&Other != &Kept && !Holds(Other.Site, Other.PageNo) && Entry.PageNo == Other.PageNo &&
          Holds(Entry.Page, Other.PageNo)) {
        Other.Site = std::move(Entry.Page);
        Entry.PageNo = 0;
        break;
      }
  return LoadLevel(Level, Kept.PageNo);
}

// Two leaves: a statement's deletes and the moves of the last records into
// the freed places change items in two places of the tree at a time.
void TCvxBTree::KeepLeaf(int Level, int Slot) {
  constexpr size_t kMaxKeptLeaves = 2;
  // A page on the path spans the page size (it was checked joining it).
  const uint8_t* const Node = PathPage(Level).Memory();
  const int N = NodeCount(Node);
  if (Level < 2 || NodeChild(Node, 0) != 0 || N < 2) return;
  const int32_t PageNo = FPath[Level].PageNo;
  auto Kept = std::find_if(FKeptLeaves.begin(), FKeptLeaves.end(),
                           [&](const TKeptLeaf& K) { return K.PageNo == PageNo; });
  if (Kept == FKeptLeaves.end()) {
    if (FKeptLeaves.size() < kMaxKeptLeaves)
      Kept = FKeptLeaves.emplace(FKeptLeaves.end(), std::move(FSpareLeaf));
    else
      Kept = std::min_element(FKeptLeaves.begin(), FKeptLeaves.end(),
                              [](const TKeptLeaf& A, const TKeptLeaf& B) { return A.Age < B.Age; });
  }
  if (Kept->PageNo != PageNo) Kept->Site.reset();
  Kept->PageNo = PageNo;
  Kept->Age = ++FKeptLeavesAge;
  Kept->Slot = Slot;
  const auto Copy = [this](std::vector<uint8_t>& To, const uint8_t* From) {
    if (To.size() == FKeySize)
      MoveBytes(To.data(), From, FKeySize);
    else
      To.assign(From, From + FKeySize);
  };
  Copy(Kept->Low, NodeItem(Node, 1));
  Copy(Kept->High, NodeItem(Node, N));
  FKeptLeavesStamp = FStorage->ChangeCount();
}

// The entry's copies are the leaf's first and last items as KeepLeaf took
// them, or bounds that still hold for it (every other change of those items
// renews or drops them): KeepLeaf would take them again.
void TCvxBTree::KeepLeafInside(int Level, int Slot) {
  const auto Found = static_cast<size_t>(FKeptFound);
  if (FKeptFound < 0 || Found >= FKeptLeaves.size() || Level < 2 || FKeptLeaves[Found].PageNo != FPath[Level].PageNo) {
    KeepLeaf(Level, Slot);
    return;
  }
  TKeptLeaf& Kept = FKeptLeaves[Found];
  Kept.Age = ++FKeptLeavesAge;
  Kept.Slot = Slot;
  FKeptLeavesStamp = FStorage->ChangeCount();
}

bool TCvxBTree::KeptLeavesHold() {
  FOwnerWriteFrom = FStorage->ChangeCount();
  return (!FKeptLeaves.empty() && FKeptLeavesStamp == FOwnerWriteFrom) ||
         (FAppendLeaf.PageNo > 0 && FAppendLeaf.Stamp == FOwnerWriteFrom);
}

void TCvxBTree::KeepLeavesAfterOwnerWrite() {
  const uint64_t Now = FStorage->ChangeCount();
  if (FKeptLeavesStamp == FOwnerWriteFrom) FKeptLeavesStamp = Now;
  if (FAppendLeaf.Stamp == FOwnerWriteFrom) FAppendLeaf.Stamp = Now;
}

bool TCvxBTree::Delete(const void* Item) {
  TPathResult R;
  // Only the tree's pages are read between the searches' comparisons.
  const auto Lt = RunLess();
  const int H = HeaderHeight();
  // A leaf left short takes its neighbour through the path above it: the
  // kept chain where it still leads to the leaf, else a search from the root.
  // Path: the path's pages 1..H and the positions in FKept are the leaf's.
  bool Path = true;
  if (!SearchKeptLeaf(Item, R, Lt, H))
    R = PathSearch(Item, Lt, H);
  else if (!R.Found || NodeCount(PathBytes(R.Level)) - 1 >= FOrder)
    Path = false;
  else if (!LoadChain(H, FPath[H].PageNo))
    R = PathSearch(Item, Lt, H);
  if (R.Error) throw ECvxEngine(kErrDeleteFromIndex, TkqFormatArgs{});
  if (!R.Found) return false;
  Path = Path && R.Level == H;
  WithEngineError(kErrDeleteFromIndex, [&] {
    int Level = R.Level;
    int Pos = R.Pos;
    // ReadSlot's bytes, read from the path page (it spans the page size and
    // its search checked the count that bounds Pos).
    const uint8_t* const Found = PathBytes(Level);
    TkqMemory::WriteInt32(u.data(), 0, NodeChild(Found, Pos));
    MoveBytes(u.data() + 4, NodeItem(Found, Pos), FKeySize);
    if (Level < H) {
      // An inner item is replaced by its successor, the first item of the
      // leftmost leaf of its right subtree; that leaf then loses its first item.
      int32_t PageNo = TkqMemory::ReadInt32(u.data(), 0);
      int Down = Level + 1;
      for (;;) {
        if (Down > MAX_PATH_LEVELS || Down > H || PageNo <= 0 || !LoadLevel(Down, PageNo))
          throw ECvxEngine(kErrDeleteFromIndex, TkqFormatArgs{});
        PageNo = Child(PathPage(Down), 0);
        if (PageNo == 0) break;
        // The path's positions, as a mend of the leaf upward reads them.
        FKept.Pos[Down] = 0;
        ++Down;
      }
      auto& Leaf = PathPage(Down);
      if (Count(Leaf) <= 0) throw ECvxEngine(kErrDeleteFromIndex, TkqFormatArgs{});
      MoveBytes(u.data() + 4, ItemAt(Leaf, 1), FKeySize);
      WriteSlot(PathPage(Level), Pos, u.data());
      Level = Down;
      Pos = 1;
    }
    auto& Page = PathPage(Level);
    // The bytes of MoveSlots and SetCount, written in place into the path
    // page (it spans the page size) and marked once.
    uint8_t* const Node = Page.Memory();
    const int N = NodeCount(Node);
    if (N > Pos)
      std::memmove(Node + SlotOffset(Pos), Node + SlotOffset(Pos + 1), static_cast<size_t>(N - Pos) * FItemSize);
    TkqMemory::WriteInt16(Node, FItemCountOffset, static_cast<int16_t>(N - 1));
    Page.Modify();
    // A leaf left short is mended below, which moves the count again.
    const bool Short = N - 1 < FOrder;
    // Between the leaf's first and last item, its copies stay as they were.
    if (!Short && Level == R.Level && Pos > 1 && Pos < N)
      KeepLeafInside(Level, Pos);
    else if (!Short)
      KeepLeaf(Level, Pos);
    const int32_t Lender = RebalanceAfterDelete(Level);
    if (Lender > 0) {
      KeepLeavesBesideBorrow(FPath[Level].PageNo, Lender);
      KeepLeaf(Level, Pos);
    }
    if (Path && (!Short || Lender > 0))
      KeepChain(H, FKept.Pos);
    else if (Short)
      FChain.Height = 0;
  });
  return true;
}

bool TCvxBTree::LoadChain(int H, int32_t LeafPageNo) {
  if (FChain.Height != H || H < 2 || H > MAX_PATH_LEVELS || FChain.PageNo[H] != LeafPageNo || FChain.PageNo[1] != 1)
    return false;
  for (int L = 1; L < H; ++L) {
    const uint8_t* Node = LoadLevel(L, FChain.PageNo[L]);
    if (!Node) return false;
    const int N = NodeCount(Node);
    const int Pos = FChain.Pos[L];
    if (N < 0 || N > FPageCapacity || Pos < 0 || Pos > N || NodeChild(Node, Pos) != FChain.PageNo[L + 1])
      return false;
    FKept.Pos[L] = Pos;
  }
  FTreeError = TREE_OK;
  return true;
}

void TCvxBTree::KeepChain(int H, const std::array<int, MAX_PATH_LEVELS + 1>& Pos) {
  FChain.Height = H;
  for (int L = 1; L <= H; ++L) {
    FChain.PageNo[L] = FPath[L].PageNo;
    FChain.Pos[L] = Pos[L];
  }
}

// Only in a leaf: an inner item bounds whole subtrees on both sides. The
// parent's separators bound the leaf, so an item between two of its own
// items sorts within them too.
// Otherwise, or when the search fails, Delete takes over.
TCvxTreeBase::TReplaced TCvxBTree::ReplaceOrDelete(const void* Item, const void* NewItem, uint16_t /*ItemSize*/) {
  TPathResult R;
  // Only the tree's pages are read between the comparisons up to the change.
  const auto Lt = RunLess();
  const int H = HeaderHeight();
  if (!SearchKeptLeaf(Item, R, Lt, H)) R = PathSearch(Item, Lt, H);
  if (!R.Error && R.Found) {
    auto& Page = PathPage(R.Level);
    const uint8_t* const Node = Page.Memory();
    const int N = NodeCount(Node);
    if (NodeChild(Node, 0) == 0 && R.Pos > 1 && R.Pos < N && Lt(NodeItem(Node, R.Pos - 1), NewItem) &&
        Lt(NewItem, NodeItem(Node, R.Pos + 1))) {
      // CopyFrom's bytes, written in place into the path page (it spans the
      // page size and its search checked the count that bounds Pos).
      MoveBytes(Page.Memory() + ItemOffset(R.Pos), NewItem, FKeySize);
      Page.Modify();
      KeepLeafInside(R.Level, R.Pos);
      return trReplaced;
    }
  }
  return Delete(Item) ? trDeleted : trNothing;
}

// Mends underflow from Level upward: merges with a neighbour when both fit
// one page, else borrows one item through the parent.
int32_t TCvxBTree::RebalanceAfterDelete(int Level) {
  bool Merged = false;
  while (Level > 1) {
    auto& Page = PathPage(Level);
    const int PageNo = FPath[Level].PageNo;
    const int N = NodeCount(Page.Memory());
    if (N >= FOrder) return 0;
    auto& Parent = PathPage(Level - 1);
    const int ParentCount = Count(Parent);
    // The child taken at the parent on the way down where the path's
    // positions still name the page (a search of the parent finds no other
    // in a sound tree); else that search.
    int K = FKept.Pos[Level - 1];
    if (ParentCount < 0 || ParentCount > FPageCapacity || K < 0 || K > ParentCount ||
        NodeChild(PathBytes(Level - 1), K) != PageNo) {
      bool Found;
      K = PageSearch(Parent, u.data() + 4, Found);
    }
    const bool Right = K == 0;
    if (Right) K = 1;
    const int32_t NeighbourNo = Right ? Child(Parent, 1) : Child(Parent, K - 1);
    auto& Neighbour = PathPage(0);
    Neighbour.LoadPage(NeighbourNo);
    const int NN = Count(Neighbour);
    // w: the parent's separator with the child number that goes with it.
    std::memcpy(w.data() + 4, ItemAt(Parent, K), FKeySize);
    if (N + NN < FPageCapacity) {
      if (Right) {
        TkqMemory::WriteInt32(w.data(), 0, Child(Neighbour, 0));
        WriteSlot(Page, N + 1, w.data());
        CopySlots(Neighbour, 1, Page, N + 2, NN);
        SetCount(Page, N + 1 + NN);
        FreePage(Neighbour);
      } else {
        TkqMemory::WriteInt32(w.data(), 0, Child(Page, 0));
        WriteSlot(Neighbour, NN + 1, w.data());
        CopySlots(Page, 1, Neighbour, NN + 2, N);
        SetCount(Neighbour, NN + 1 + N);
        FreePage(Page);
      }
      MoveSlots(Parent, K + 1, K, ParentCount - K);
      SetCount(Parent, ParentCount - 1);
      if (Level - 1 == 1 && ParentCount - 1 == 0) {
        CollapseRoot();
        return 0;
      }
      Merged = true;
      --Level;
      continue;
    }
    // The path pages span the page size (checked joining the path): their
    // bytes are written in place, each page marked once after its writes.
    if (Right) {
      TkqMemory::WriteInt32(w.data(), 0, Child(Neighbour, 0));
      uint8_t* const Node = Page.Memory();
      PutSlot(Node, N + 1, w.data());
      TkqMemory::WriteInt16(Node, FItemCountOffset, static_cast<int16_t>(N + 1));
      Page.Modify();
      ReadSlot(Neighbour, 1, v.data());
      SetChild(Neighbour, 0, TkqMemory::ReadInt32(v.data(), 0));
      MoveSlots(Neighbour, 2, 1, NN - 1);
      SetCount(Neighbour, NN - 1);
      TkqMemory::WriteInt32(v.data(), 0, NeighbourNo);
    } else {
      ReadSlot(Neighbour, NN, v.data());
      SetCount(Neighbour, NN - 1);
      uint8_t* const Node = Page.Memory();
      if (N > 0) std::memmove(Node + SlotOffset(2), Node + SlotOffset(1), static_cast<size_t>(N) * FItemSize);
      TkqMemory::WriteInt32(w.data(), 0, NodeChild(Node, 0));
      PutSlot(Node, 1, w.data());
      TkqMemory::WriteInt16(Node, FItemCountOffset, static_cast<int16_t>(N + 1));
      PutChild(Node, 0, TkqMemory::ReadInt32(v.data(), 0));
      Page.Modify();
      TkqMemory::WriteInt32(v.data(), 0, PageNo);
    }
    PutSlot(PathPage(Level - 1).Memory(), K, v.data());
    Parent.Modify();
    return Merged ? 0 : NeighbourNo;
  }
  return 0;
}

// A borrow moves items between the two leaves and their parent only: the
// other kept leaves hold the items they held, bounded as before.
void TCvxBTree::KeepLeavesBesideBorrow(int32_t PageNo, int32_t Lender) {
  for (auto K = FKeptLeaves.begin(); K != FKeptLeaves.end();)
    if (K->PageNo == PageNo || K->PageNo == Lender) {
      K->Site.reset();
      FSpareLeaf = std::move(*K);
      K = FKeptLeaves.erase(K);
    } else {
      ++K;
    }
  if (!FKeptLeaves.empty()) FKeptLeavesStamp = FStorage->ChangeCount();
}

// The root lost its last item: its only child moves to page 1.
void TCvxBTree::CollapseRoot() {
  const int32_t ChildNo = Child(PathPage(1), 0);
  FKept.Valid = false;
  FKeptLeaves.clear();
  for (auto& Entry : FPath) {
    if (Entry.Page) Entry.Page->UnloadPage();
    Entry.PageNo = 0;
  }
  auto& Site = PathPage(0);
  Site.LoadPage(ChildNo);
  Site.MovePage(1);
  Site.LoadPage(ChildNo);
  FreePage(Site);
  SetHeaderHeight(static_cast<int16_t>(HeaderHeight() - 1));
}

// ---- lifecycle --------------------------------------------------------------

void TCvxBTree::New(int32_t PageSize, const void* CompareParam) {
  FKept.Valid = false;
  FKeptLeaves.clear();
  for (auto& Entry : FPath) {
    Entry.Page.reset();
    Entry.PageNo = 0;
  }
  FCompareParam = CompareParam;
  if (PageSize < kMinPageSize || PageSize > GetMaxPageSize(FVersion)) {
    FTreeError = TREE_BAD_PAGE_SIZE;
    return;
  }
  FPageSize = PageSize;
  FOrder = 0;
  if (FVersion >= 1 && FVersion <= 3) {
    FItemCountOffset = 2;
    FDataOffset = 4;
    FItemSize = static_cast<uint16_t>(FKeySize + 2);
    FOrder = static_cast<int16_t>(((PageSize - 4) / FItemSize) / 2);
  } else if (FVersion >= 4 && FVersion <= 6) {
    FItemCountOffset = 4;
    FDataOffset = 6;
    FItemSize = static_cast<uint16_t>(FKeySize + 4);
    FOrder = static_cast<int16_t>(std::min(((PageSize - 6) / FItemSize) / 2, 32767));
  }
  SetItemPositions();
  if (FOrder <= 0) {
    FTreeError = TREE_BAD_PAGE_SIZE;
    return;
  }
  SetHeaderPositions();
  FStorage->SetPageCount(1);
  FHeaderPage = FStorage->CreatePageSite();
  FPageCapacity = static_cast<uint16_t>(2 * FOrder);
  AllocWorkItems();
  try {
    FHeaderPage->InitPage(0);
    if (WideLayout()) {
      FHeaderPage->WriteInt32(FOffset, FPageSize);
      FHeaderPage->WriteInt16(FOffset + 4, static_cast<int16_t>(FKeySize));
      FHeaderPage->WriteInt16(FOffset + 6, static_cast<int16_t>(FItemSize));
      FHeaderPage->WriteInt16(FOffset + 14, FOrder);
      FHeaderPage->WriteInt16(FOffset + 16, static_cast<int16_t>(FPageCapacity));
    } else {
      FHeaderPage->WriteInt16(0, static_cast<int16_t>(FPageSize));
      FHeaderPage->WriteInt16(2, static_cast<int16_t>(FKeySize));
      FHeaderPage->WriteInt16(4, static_cast<int16_t>(FItemSize));
      FHeaderPage->WriteInt16(10, FOrder);
      FHeaderPage->WriteInt16(12, static_cast<int16_t>(FPageCapacity));
    }
    SetHeaderHeight(0);
    SetHeaderPageCount(0);
    SetFreeHead(0);
    FTreeError = TREE_OK;
  } catch (const std::exception&) {
    FTreeError = TREE_WRITE_FAILED;
  }
}

void TCvxBTree::Open(const void* CompareParam) {
  FCompareParam = CompareParam;
  FHeaderPage = FStorage->CreatePageSite();
  FKept.Valid = false;
  FKeptLeaves.clear();
  for (auto& Entry : FPath) {
    Entry.Page.reset();
    Entry.PageNo = 0;
  }
  FPageSize = 0;
  SetHeaderPositions();
  try {
    FHeaderPage->LoadPage(0);
    if (WideLayout()) {
      FPageSize = FHeaderPage->ReadInt32(FOffset);
      FKeySize = static_cast<uint16_t>(FHeaderPage->ReadInt16(FOffset + 4));
      FItemSize = static_cast<uint16_t>(FHeaderPage->ReadInt16(FOffset + 6));
      FOrder = FHeaderPage->ReadInt16(FOffset + 14);
      FPageCapacity = static_cast<uint16_t>(FHeaderPage->ReadInt16(FOffset + 16));
      FItemCountOffset = 4;
      FDataOffset = 6;
    } else {
      FPageSize = static_cast<uint16_t>(FHeaderPage->ReadInt16(0));
      FKeySize = static_cast<uint16_t>(FHeaderPage->ReadInt16(2));
      FItemSize = static_cast<uint16_t>(FHeaderPage->ReadInt16(4));
      FOrder = FHeaderPage->ReadInt16(10);
      FPageCapacity = static_cast<uint16_t>(FHeaderPage->ReadInt16(12));
      FItemCountOffset = 2;
      FDataOffset = 4;
    }
    SetItemPositions();
    if (!SoundLayout()) {
      FTreeError = TREE_BAD_PAGE_SIZE;
      return;
    }
    FStorage->SetPageSize(FPageSize);
    SetHeaderPositions();
    AllocWorkItems();
    const int32_t PageCount = HeaderPageCount();
    const bool Fits = PageCount >= 0 && (PageCount == 0 || FStorage->PageCount() >= PageCount + 1) &&
                      HeaderHeight() <= MAX_PATH_LEVELS && HeaderHeight() <= PageCount;
    FTreeError = Fits ? TREE_OK : TREE_LOAD_FAILED;
  } catch (const ECvxPMReadFailed&) {
    // A failed read says nothing of the header: the opener answers it.
    throw;
  } catch (const std::bad_alloc&) {
    // Nor does memory that ran out.
    throw;
  } catch (const std::exception&) {
    FTreeError = TREE_LOAD_FAILED;
  }
}

// The stored page layout sizes every slot access: the items must fit the
// page with the capacity New gives a page of that size.
bool TCvxBTree::SoundLayout() const {
  if (FPageSize < kMinPageSize || FPageSize > GetMaxPageSize(FVersion)) return false;
  if (FItemSize != FKeySize + ChildWidth() || FOrder <= 0 || FPageCapacity != 2 * FOrder) return false;
  return FDataOffset + int64_t{FPageCapacity} * FItemSize <= FPageSize;
}

void TCvxBTree::Preload() {
  const int32_t PageCount = HeaderPageCount();
  for (int32_t PageNo = 1; PageNo < PageCount; ++PageNo) FHeaderPage->LoadPage(PageNo);
  FHeaderPage->LoadPage(0);
}

void TCvxBTree::Flush() {
  if (FStorage->ReadOnly()) return;
  FStorage->Flush();
  if (FTreeError != TREE_OK) return;
  const int32_t Wanted = HeaderPageCount() + 1;
  if (FStorage->PageCount() == Wanted) return;
  try {
    FStorage->SetPageCount(Wanted);
    FStorage->Flush();
    FTreeError = TREE_OK;
  } catch (const std::exception&) {
    FTreeError = TREE_WRITE_FAILED;
  }
}

void TCvxBTree::Undo() { FStorage->Undo(); }

void TCvxBTree::Update() {
  FKept.Valid = false;
  FKeptLeaves.clear();
  for (auto& Entry : FPath) {
    if (Entry.Page) Entry.Page->UnloadPage();
    Entry.PageNo = 0;
  }
  FStorage->Invalidate();
}

void TCvxBTree::UpdateDir() { FStorage->UpdateDir(); }

void TCvxBTree::Close() {
  FTreeError = TREE_OK;
  FKept.Valid = false;
  FKeptLeaves.clear();
  for (auto& Entry : FPath) {
    Entry.Page.reset();
    Entry.PageNo = 0;
  }
  FHeaderPage.reset();
  u.clear();
  v.clear();
  w.clear();
}

void TCvxBTree::Clear() {
  FKept.Valid = false;
  FKeptLeaves.clear();
  for (auto& Entry : FPath) {
    Entry.Page.reset();
    Entry.PageNo = 0;
  }
  SetHeaderPageCount(0);
  SetHeaderHeight(0);
  SetFreeHead(0);
}

void TCvxBTree::ReadUserData(int32_t Offset, void* Data, int32_t Size) {
  FHeaderPage->CopyTo(FOffset + HeaderSize() + Offset, Data, 0, Size);
}

void TCvxBTree::WriteUserData(int32_t Offset, const void* Data, int32_t Size) {
  FHeaderPage->CopyFrom(Data, 0, FOffset + HeaderSize() + Offset, Size);
}
