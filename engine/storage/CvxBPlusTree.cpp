#include "CvxBPlusTree.h"

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxPageMan.h"

namespace {

constexpr int16_t kErrItemTooLarge = 11;
// Deeper than any tree of 2^31 pages: a taller header is damaged.
constexpr int kMaxHeight = 64;
constexpr uint16_t kNoPosition = 65535;
// Marks on pages checked as leaf or inner pages.
constexpr uint8_t kLeafCheckedMark = 1;
constexpr uint8_t kInnerCheckedMark = 2;

// Header field positions relative to the tree's offset.
constexpr int kHdrPageCount = 0;
constexpr int kHdrHeight = 4;
constexpr int kHdrRoot = 6;
constexpr int kHdrFreeList = 10;
constexpr int kHdrPageSize = 14;
constexpr int kHdrItemCount = 18;

constexpr uint16_t kInnerItemOffset = 4;
constexpr uint16_t kLeafItemOffset = 8;

// Inner items end in a child number; leaf items hold at least one byte.
int MinItemBytes(bool Leaf) { return Leaf ? 1 : 5; }

uint8_t* MemoryOf(TCvxStoragePageSite& Page) { return static_cast<uint8_t*>(Page.GetAddress(0)); }

// The position-table entry of item KeyIndex (1-based entries grow downward).
int32_t EntryOffset(int32_t PageSize, int KeyIndex) { return PageSize - 2 - 2 * KeyIndex; }

void SetCountOf(uint8_t* M, int32_t PageSize, int Count) {
  TkqMemory::WriteInt16(M, PageSize - 2, static_cast<int16_t>(Count));
}

uint16_t ReadPos(const uint8_t* M, int32_t PageSize, int KeyIndex) {
  return static_cast<uint16_t>(TkqMemory::ReadInt16(M, EntryOffset(PageSize, KeyIndex)));
}

void WritePos(uint8_t* M, int32_t PageSize, int KeyIndex, uint32_t Value) {
  TkqMemory::WriteInt16(M, EntryOffset(PageSize, KeyIndex), static_cast<int16_t>(Value));
}

// Count position entries move from From to To, one entry up or down, each
// Delta bytes more (mod 2^16), eight entries per step: an insert's entries
// from the last one's (at the lowest address) move down by one entry, what
// writing entry K + 1 from entry K does for each of them; a delete's move up,
// entry K written from entry K + 1. Bytes left behind keep their value.
// One pass reads and writes: it starts at the end the entries move to, so
// that every entry is read before a write reaches its bytes.
void MoveEntries(uint8_t* From, uint8_t* To, int Count, int Delta) {
  const auto MoveOne = [&](int I) {
    TkqMemory::WriteInt16(To, 2 * I, static_cast<int16_t>(TkqMemory::ReadInt16(From, 2 * I) + Delta));
  };
#if defined(__SSE2__)
  const __m128i Add = _mm_set1_epi16(static_cast<int16_t>(Delta));
  const auto MoveEight = [&](int I) {
    const __m128i Eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(From + 2 * I));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(To + 2 * I), _mm_add_epi16(Eight, Add));
  };
#endif
  if (To > From) {
    int I = Count;
#if defined(__SSE2__)
    for (; I >= 8; I -= 8) MoveEight(I - 8);
#endif
    for (; I > 0; --I) MoveOne(I - 1);
    return;
  }
  int I = 0;
#if defined(__SSE2__)
  for (; I + 8 <= Count; I += 8) MoveEight(I);
#endif
  for (; I < Count; ++I) MoveOne(I);
}

// An empty page of either kind on a bare cursor.
void InitializeRawPage(TCvxStoragePageSite& Page, bool Leaf) {
  uint8_t* M = MemoryOf(Page);
  SetCountOf(M, Page.PageSize(), 0);
  TkqMemory::WriteInt32(M, 0, 0);
  if (Leaf) TkqMemory::WriteInt32(M, 4, 0);
  Page.Modify();
}

// One run of comparisons under an order between which nothing but the
// compared items is read (a page's search, the kept leaves' copies): the
// order's prepared comparison where it offers one, else the order itself.
// The order is prepared at the run's first comparison, so that a run that
// needs none (a hint or the record numbers tell) costs no preparation.
class TRunLess {
 public:
  TRunLess(const TCvxDirectLess& Direct, const TVglFun& Order, const void* Param)
      : FDirect(Direct), FOrder(Order), FParam(Param) {}
  bool operator()(const void* X, const void* Y) const {
    if (!FPrepared) {
      FFn = FDirect.ForRun(FParam);
      FPrepared = true;
    }
    bool Equal = false;
    return FFn ? FFn(FDirect.State, X, Y, FParam, 0, Equal) : FOrder(X, Y, FParam, 0, Equal);
  }

 private:
  const TCvxDirectLess& FDirect;
  const TVglFun& FOrder;
  const void* FParam;
  mutable TCvxBoundLess::TFn FFn = nullptr;
  mutable bool FPrepared = false;
};

// Whether the Size bytes at X and Y are alike, as memcmp finds them: in
// line, as an index item's few key bytes are compared so at most changes,
// where the call costs more than the comparison. Reads no byte outside.
[[gnu::always_inline]] inline bool SameBytes(const uint8_t* X, const uint8_t* Y, size_t Size) {
  const auto Eight = [](const uint8_t* P) {
    uint64_t V;
    std::memcpy(&V, P, 8);
    return V;
  };
  const auto Four = [](const uint8_t* P) {
    uint32_t V;
    std::memcpy(&V, P, 4);
    return V;
  };
  if (Size >= 8) {
    for (size_t I = 0; I + 8 < Size; I += 8)
      if (Eight(X + I) != Eight(Y + I)) return false;
    return Eight(X + Size - 8) == Eight(Y + Size - 8);
  }
  if (Size >= 4) return Four(X) == Four(Y) && Four(X + Size - 4) == Four(Y + Size - 4);
  for (size_t I = 0; I < Size; ++I)
    if (X[I] != Y[I]) return false;
  return true;
}

// Under an order with record-number ties: true when X and Y, of XSize and
// YSize bytes (XSize 0: not known), are alike after their first four bytes,
// with Less telling whether X's number there is below Y's, as the order
// tells for such items. In line: every search of a leaf with record-number
// ties asks it.
[[gnu::always_inline]] inline bool TiedItems(const uint8_t* X, int32_t XSize, const uint8_t* Y, int32_t YSize,
                                             bool& Less) {
  if (XSize != YSize || XSize <= 4 || !SameBytes(X + 4, Y + 4, static_cast<size_t>(XSize - 4))) return false;
  Less = TkqMemory::ReadInt32(X, 0) < TkqMemory::ReadInt32(Y, 0);
  return true;
}

// Bytes 4 to 11 of an item of Size bytes, as far as it has them: items
// alike after the record number have the same tag. In line: every change
// with record-number ties asks it.
[[gnu::always_inline]] inline uint64_t ValueTag(const uint8_t* Item, size_t Size) {
  uint64_t Tag = 0;
  if (Size > 4) std::memcpy(&Tag, Item + 4, std::min<size_t>(Size - 4, 8));
  return Tag;
}

}  // namespace

// While the storage's change count stays, no byte of it changed: the copy
// of the header read at that count answers as the page would. Always in
// line, as every call of the tree reads some fields of it, a change several.
[[gnu::always_inline]] inline int32_t TCvxBPlusTree::ReadHeader(int Field) {
  const uint64_t Count = FStorage->ChangeCount();
  if (Count == 0 || Count != FHeaderReadAt) ReadHeaderCopy(Count);
  if (Field == kHdrHeight) return TkqMemory::ReadInt16(FHeader, Field);
  return TkqMemory::ReadInt32(FHeader, Field);
}

// Height's, PageCount's and PageSize's answers, in line.
inline int TCvxBPlusTree::HeaderHeight() { return IsOpen() ? static_cast<uint16_t>(ReadHeader(kHdrHeight)) : 0; }
inline int32_t TCvxBPlusTree::HeaderPageCount() { return IsOpen() ? ReadHeader(kHdrPageCount) : 0; }
inline int32_t TCvxBPlusTree::HeaderPageSize() { return IsOpen() ? ReadHeader(kHdrPageSize) : 0; }
// Bounded so that any split finds a point where both halves fit their
// pages: every item, also as a separator of an inner page, takes at most a
// quarter of a page.
inline int32_t TCvxBPlusTree::HeaderMaxItemSize() { return (HeaderPageSize() - 6) / 4 - 6; }

// ---- pages ------------------------------------------------------------------

TCvxBPlusPage::TCvxBPlusPage(std::unique_ptr<TCvxStoragePageSite> PageSite, const TVglFun& CompareFunction,
                             const void* CompareParam, uint16_t ItemOffset, bool Leaf)
    : FOnIsLess(CompareFunction),
      FIsLessParameter(CompareParam),
      FStoragePage(std::move(PageSite)),
      FItemOffset(ItemOffset),
      FLeaf(Leaf),
      FDirect(FOnIsLess) {}

TCvxBPlusPage::~TCvxBPlusPage() = default;

int32_t TCvxBPlusPage::PageNo() const { return FStoragePage->PageNo(); }

int TCvxBPlusPage::CountOf(TCvxStoragePageSite& Page) {
  return static_cast<uint16_t>(Page.ReadInt16(Page.PageSize() - 2));
}

uint16_t TCvxBPlusPage::PositionOf(TCvxStoragePageSite& Page, int KeyIndex, uint16_t ItemOffset) {
  if (KeyIndex == 0) return ItemOffset;
  return static_cast<uint16_t>(Page.ReadInt16(EntryOffset(Page.PageSize(), KeyIndex)));
}

// The count's two bytes end every page: read in place, as the page's other
// layout reads are.
int TCvxBPlusPage::Count() {
  return static_cast<uint16_t>(TkqMemory::ReadInt16(MemoryOf(*FStoragePage), FStoragePage->PageSize() - 2));
}

bool TCvxBPlusPage::IsSound(int MinItemSize) {
  const int32_t PageSize = FStoragePage->PageSize();
  const int N = Count();
  const int32_t TableStart = PageSize - 2 - 2 * N;
  if (TableStart < FItemOffset) return false;
  const uint8_t* M = MemoryOf(*FStoragePage);
  int32_t Previous = FItemOffset;
  int K = 1;
#if defined(__SSE2__)
  // Eight entries a step from entry 2 on, each against the one before it
  // (two bytes higher up): an entry at least MinItemSize above it (the sum
  // saturating, as no entry past the table start passes anyway) and not past
  // the table start. Entry 1 goes first, as the one before it is no entry.
  if (N >= 9) {
    const int32_t First = ReadPos(M, PageSize, 1);
    if (First - Previous < MinItemSize || First > TableStart) return false;
    const __m128i Min = _mm_set1_epi16(static_cast<int16_t>(MinItemSize));
    const __m128i Limit = _mm_set1_epi16(static_cast<int16_t>(TableStart));
    __m128i Bad = _mm_setzero_si128();
    for (K = 2; K + 7 <= N; K += 8) {
      // Lane J holds entry K + 7 - J, and the entry before it.
      const uint8_t* At = M + EntryOffset(PageSize, K + 7);
      const __m128i Position = _mm_loadu_si128(reinterpret_cast<const __m128i*>(At));
      const __m128i Before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(At + 2));
      Bad = _mm_or_si128(Bad, _mm_subs_epu16(_mm_adds_epu16(Before, Min), Position));
      Bad = _mm_or_si128(Bad, _mm_subs_epu16(Position, Limit));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(Bad, _mm_setzero_si128())) != 0xFFFF) return false;
    Previous = ReadPos(M, PageSize, K - 1);
  }
#endif
  for (; K <= N; ++K) {
    const int32_t Position = ReadPos(M, PageSize, K);
    if (Position - Previous < MinItemSize || Position > TableStart) return false;
    Previous = Position;
  }
  return true;
}

// Count's and ItemStart(Count())'s reads, on one look at the memory.
uint16_t TCvxBPlusPage::ItemsEnd(int& N) {
  const uint8_t* M = MemoryOf(*FStoragePage);
  const int32_t PageSize = FStoragePage->PageSize();
  N = static_cast<uint16_t>(TkqMemory::ReadInt16(M, PageSize - 2));
  return N == 0 ? FItemOffset : ReadPos(M, PageSize, N);
}

uint16_t TCvxBPlusPage::ItemStart(int KeyIndex) {
  if (KeyIndex == 0) return FItemOffset;
  return ReadPos(MemoryOf(*FStoragePage), FStoragePage->PageSize(), KeyIndex);
}

const uint8_t* TCvxBPlusPage::ItemAddress(int KeyIndex) { return MemoryOf(*FStoragePage) + ItemStart(KeyIndex); }

bool TCvxBPlusPage::IsLess(const void* X, const void* Y) {
  bool Equal = false;
  if (FDirect.Fn) return FDirect.Fn(FDirect.State, X, Y, FIsLessParameter, 0, Equal);
  return FOnIsLess(X, Y, FIsLessParameter, 0, Equal);
}

int TCvxBPlusPage::UpperBound(const void* Key, uint16_t TieSize) {
  const uint8_t* M = MemoryOf(*FStoragePage);
  const int32_t PageSize = FStoragePage->PageSize();
  int Lo = -1, Hi = Count();
  if (Hi == 0) return 0;
  // Nothing but the page's items is read between these comparisons.
  const TRunLess Lt(FDirect, FOnIsLess, FIsLessParameter);
  const auto* K = static_cast<const uint8_t*>(Key);
  while (Lo + 1 < Hi) {
    const int Mid = (Lo + Hi) / 2;
    const uint16_t Start = Mid == 0 ? FItemOffset : ReadPos(M, PageSize, Mid);
    bool Before;
    if (TieSize == 0 || !TiedItems(K, TieSize, M + Start, ReadPos(M, PageSize, Mid + 1) - Start, Before))
      Before = Lt(Key, M + Start);
    if (Before)
      Hi = Mid;
    else
      Lo = Mid;
  }
  return Hi;
}

int TCvxBPlusPage::UpperBoundAt(const void* Key, int Hint, uint16_t TieSize, int OtherHint, bool* TiedBefore) {
  if (TiedBefore) *TiedBefore = false;
  const uint8_t* M = MemoryOf(*FStoragePage);
  const int32_t PageSize = FStoragePage->PageSize();
  const int N = static_cast<uint16_t>(TkqMemory::ReadInt16(M, PageSize - 2));
  const TRunLess Lt(FDirect, FOnIsLess, FIsLessParameter);
  const auto* K = static_cast<const uint8_t*>(Key);
  // The page was found sound when it was loaded: its positions lie inside it.
  const auto Start = [&](int I) { return I == 0 ? FItemOffset : ReadPos(M, PageSize, I); };
  // Per hint, once found: whether item H - 1 is alike with Key after the
  // number, and whether Key's number is below its number then.
  struct TAsk {
    int H;
    bool Known = false, Tied = false, Before = false;
  };
  const auto Learn = [&](TAsk& A) {
    if (!A.Known)
      A.Tied = TieSize != 0 && A.H > 0 && A.H <= N &&
               TiedItems(K, TieSize, M + Start(A.H - 1), Start(A.H) - Start(A.H - 1), A.Before);
    A.Known = true;
    return A.Tied && !A.Before;
  };
  // A hint behind an item of Key's value with a lower number is asked
  // first: that side needs no comparison. Either order gives the same
  // answer, each hint being checked on both sides.
  TAsk Asks[2] = {{Hint}, {OtherHint}};
  if (TieSize != 0 && !Learn(Asks[0]) && Learn(Asks[1])) std::swap(Asks[0], Asks[1]);
  for (TAsk& A : Asks) {
    const int H = A.H;
    if (H <= 0 || H > N) continue;
    Learn(A);
    const uint8_t* Prev = M + Start(H - 1);
    const bool PrevTied = A.Tied;
    bool Before = A.Before;
    if (PrevTied ? Before : Lt(Key, Prev)) continue;
    if (TiedBefore) *TiedBefore = PrevTied;
    if (H == N) return H;
    const uint8_t* Next = M + Start(H);
    // Item H - 1, of Key's value, sorts up to item H with a higher number:
    // its value sorts strictly before item H's, and so does Key's.
    if (TieSize == 0 || !TiedItems(K, TieSize, Next, Start(H + 1) - Start(H), Before))
      Before = (PrevTied && TkqMemory::ReadInt32(Prev, 0) > TkqMemory::ReadInt32(Next, 0)) || Lt(Key, Next);
    if (Before) return H;
  }
  if (TiedBefore) *TiedBefore = false;
  return UpperBound(Key, TieSize);
}

int TCvxBPlusPage::Fill() {
  const int32_t PageSize = FStoragePage->PageSize();
  int N;
  const uint16_t End = ItemsEnd(N);
  return (End + 2 * N + 2) * 100 / PageSize;
}

uint16_t TCvxBPlusPage::GetKeySize(int /*KeyIndex*/) { return 0; }

void TCvxBPlusPage::InitializePage() {
  SetCountOf(MemoryOf(*FStoragePage), FStoragePage->PageSize(), 0);
  FStoragePage->Modify();
}

void TCvxBPlusPage::CreatePage(int32_t PageNo) {
  FStoragePage->InitPage(PageNo);
  InitializePage();
}

void TCvxBPlusPage::LoadPage(int32_t PageNo) { FStoragePage->LoadPage(PageNo); }

void TCvxBPlusPage::UnloadPage() { FStoragePage->UnloadPage(); }

void TCvxBPlusPage::GetItem(int KeyIndex, void* Item, int32_t MaxItemSize) {
  const int32_t Size = std::min<int32_t>(ItemSize(KeyIndex), std::max<int32_t>(MaxItemSize, 0));
  std::memmove(Item, ItemAddress(KeyIndex), static_cast<size_t>(Size));
}

// A page found sound keeps its mark: the items around the gap keep their
// sizes, so only the new item's size and the end of the items against the
// grown position table can break it.
uint16_t TCvxBPlusPage::OpenGap(int KeyIndex, uint16_t Size) {
  const uint8_t Mark = FStoragePage->CheckedMark();
  uint8_t* M = MemoryOf(*FStoragePage);
  const int32_t PageSize = FStoragePage->PageSize();
  // Count's and ItemStart's reads, on the memory taken above.
  const int N = static_cast<uint16_t>(TkqMemory::ReadInt16(M, PageSize - 2));
  const uint16_t Start = KeyIndex == 0 ? FItemOffset : ReadPos(M, PageSize, KeyIndex);
  const uint16_t End = N == 0 ? FItemOffset : ReadPos(M, PageSize, N);
  // On a sound page the items and the grown table stay inside the page.
  const bool Fits = Mark != 0 && KeyIndex >= 0 && KeyIndex <= N && int32_t{End} + Size <= PageSize - 2 - 2 * (N + 1);
  std::memmove(M + Start + Size, M + Start, End - Start);
  if (KeyIndex >= 0 && KeyIndex < N)
    MoveEntries(M + EntryOffset(PageSize, N), M + EntryOffset(PageSize, N + 1), N - KeyIndex, Size);
  else
    for (int K = N; K > KeyIndex; --K) WritePos(M, PageSize, K + 1, ReadPos(M, PageSize, K) + Size);
  WritePos(M, PageSize, KeyIndex + 1, Start + Size);
  SetCountOf(M, PageSize, N + 1);
  if (!Fits) {
    FStoragePage->Modify();
    return Start;
  }
  FStoragePage->ModifyWithinPage(Size >= MinItemBytes(IsLeaf()));
  return Start;
}

// A page found sound stays sound: the items behind the deleted one move down
// by its size and keep theirs, and the position table shrinks.
void TCvxBPlusPage::DeleteKey(int KeyIndex) {
  const uint8_t Mark = FStoragePage->CheckedMark();
  uint8_t* M = MemoryOf(*FStoragePage);
  const int32_t PageSize = FStoragePage->PageSize();
  // Count's, ItemStart's and ItemSize's reads, on the memory taken above.
  const int N = static_cast<uint16_t>(TkqMemory::ReadInt16(M, PageSize - 2));
  const auto At = [&](int K) { return K == 0 ? FItemOffset : ReadPos(M, PageSize, K); };
  const uint16_t Start = At(KeyIndex);
  const uint16_t Size = static_cast<uint16_t>(At(KeyIndex + 1) - Start);
  const uint16_t End = At(N);
  std::memmove(M + Start, M + Start + Size, End - Start - Size);
  if (KeyIndex >= 0 && KeyIndex < N)
    MoveEntries(M + EntryOffset(PageSize, N), M + EntryOffset(PageSize, N - 1), N - KeyIndex - 1, -Size);
  else
    for (int K = KeyIndex + 1; K < N; ++K) WritePos(M, PageSize, K, ReadPos(M, PageSize, K + 1) - Size);
  SetCountOf(M, PageSize, N - 1);
  KeepMarkIf(Mark, KeyIndex >= 0 && KeyIndex < N);
}

// The new key fills the old item exactly, so the layout stays as it was.
void TCvxBPlusPage::OverwriteKey(int KeyIndex, const void* Key, uint16_t KeySize) {
  const uint8_t Mark = FStoragePage->CheckedMark();
  const bool Inside = KeyIndex >= 0 && KeyIndex < Count() && KeySize <= ItemSize(KeyIndex);
  std::memcpy(MemoryOf(*FStoragePage) + ItemStart(KeyIndex), Key, KeySize);
  KeepMarkIf(Mark, Inside);
}

// After a change of the page's own items that, on a page found sound, stays
// inside the page and keeps it sound: the page keeps Mark, read before the
// change, and the other pages of its tile keep theirs. Otherwise every mark
// of the tile goes.
void TCvxBPlusPage::KeepMarkIf(uint8_t Mark, bool KeepsSound) {
  if (Mark == 0 || !KeepsSound) {
    FStoragePage->Modify();
    return;
  }
  FStoragePage->ModifyWithinPage(true);
}

void TCvxBPlusPage::MoveItemsTo(TCvxStoragePageSite& Target, int FromIndex) {
  uint8_t* M = MemoryOf(*FStoragePage);
  uint8_t* T = MemoryOf(Target);
  const int32_t PageSize = FStoragePage->PageSize();
  const int N = Count();
  const uint16_t From = ItemStart(FromIndex);
  std::memcpy(T + FItemOffset, M + From, ItemEnd() - From);
  for (int K = FromIndex + 1; K <= N; ++K) WritePos(T, PageSize, K - FromIndex, ReadPos(M, PageSize, K) - From + FItemOffset);
  SetCountOf(T, PageSize, N - FromIndex);
  Target.Modify();
  SetCountOf(M, PageSize, FromIndex);
  FStoragePage->Modify();
}

void TCvxBPlusPage::AppendItemsFrom(TCvxStoragePageSite& Source) {
  uint8_t* M = MemoryOf(*FStoragePage);
  const uint8_t* S = MemoryOf(Source);
  const int32_t PageSize = FStoragePage->PageSize();
  const int N = Count();
  const int SN = CountOf(Source);
  const uint16_t End = ItemEnd();
  const uint16_t SourceEnd = PositionOf(Source, SN, FItemOffset);
  std::memcpy(M + End, S + FItemOffset, SourceEnd - FItemOffset);
  for (int K = 1; K <= SN; ++K) WritePos(M, PageSize, N + K, ReadPos(S, PageSize, K) + End - FItemOffset);
  SetCountOf(M, PageSize, N + SN);
  FStoragePage->Modify();
}

// ---- inner pages ------------------------------------------------------------

TCvxBPlusInnerPage::TCvxBPlusInnerPage(std::unique_ptr<TCvxStoragePageSite> PageSite,
                                       const TVglFun& CompareFunction, const void* CompareParam)
    : TCvxBPlusPage(std::move(PageSite), CompareFunction, CompareParam, kInnerItemOffset, false) {}

uint16_t TCvxBPlusInnerPage::GetKeySize(int KeyIndex) { return static_cast<uint16_t>(ItemSize(KeyIndex) - 4); }

int32_t TCvxBPlusInnerPage::GetChildPageNo(int KeyIndex) {
  return TkqMemory::ReadInt32(MemoryOf(*FStoragePage), KeyIndex == 0 ? 0 : ItemStart(KeyIndex) - 4);
}

void TCvxBPlusInnerPage::SetChildPageNo(int32_t PageNo) { FStoragePage->WriteInt32(0, PageNo); }

int32_t TCvxBPlusInnerPage::FindFollowUpPage(const void* Key, uint16_t /*Options*/) {
  return GetChildPageNo(UpperBound(Key));
}

void TCvxBPlusInnerPage::MoveItemsTo(TCvxStoragePageSite& Target, int FromIndex) {
  Target.WriteInt32(0, GetChildPageNo(FromIndex));
  TCvxBPlusPage::MoveItemsTo(Target, FromIndex);
}

bool TCvxBPlusInnerPage::CanInsert(uint16_t KeySize) {
  int N;
  const uint16_t End = ItemsEnd(N);
  const int32_t Free = FStoragePage->PageSize() - 2 * N - End - 2;
  return Free >= KeySize + 6;
}

bool TCvxBPlusInnerPage::CanMerge(uint16_t ParentKeySize, TCvxStoragePageSite& Other) {
  const int ON = CountOf(Other);
  const int32_t OtherItems = PositionOf(Other, ON, FItemOffset) - FItemOffset;
  return FStoragePage->PageSize() >= ItemEnd() + OtherItems + ParentKeySize + 8 + 2 * (Count() + ON);
}

void TCvxBPlusInnerPage::InsertKey(int KeyIndex, const void* Key, const void* Data, uint16_t KeySize) {
  const uint16_t Start = OpenGap(KeyIndex, static_cast<uint16_t>(KeySize + 4));
  uint8_t* M = MemoryOf(*FStoragePage);
  std::memcpy(M + Start, Key, KeySize);
  std::memcpy(M + Start + KeySize, Data, 4);
}

// ---- leaf pages -------------------------------------------------------------

TCvxBPlusLeafPage::TCvxBPlusLeafPage(std::unique_ptr<TCvxStoragePageSite> PageSite, const TVglFun& CompareFunction,
                                     const void* CompareParam, uint16_t ValueSize)
    : TCvxBPlusPage(std::move(PageSite), CompareFunction, CompareParam, kLeafItemOffset, true),
      FValueSize(ValueSize),
      FWorkPageSite(FStoragePage->CreateSibling()) {}

TCvxBPlusLeafPage::~TCvxBPlusLeafPage() = default;

uint16_t TCvxBPlusLeafPage::GetKeySize(int KeyIndex) { return static_cast<uint16_t>(ItemSize(KeyIndex) - FValueSize); }

int32_t TCvxBPlusLeafPage::NextLeaf() { return FStoragePage->ReadInt32(4); }

void TCvxBPlusLeafPage::GetKey(int KeyIndex, void* Key) { std::memcpy(Key, ItemAddress(KeyIndex), GetKeySize(KeyIndex)); }

void TCvxBPlusLeafPage::InitializePage() {
  TCvxBPlusPage::InitializePage();
  FStoragePage->WriteInt32(0, 0);
  FStoragePage->WriteInt32(4, 0);
}

// The new right sibling on Target joins the leaf chain behind this page.
void TCvxBPlusLeafPage::MoveItemsTo(TCvxStoragePageSite& Target, int FromIndex) {
  const int32_t OldNext = NextLeaf();
  Target.WriteInt32(0, PageNo());
  Target.WriteInt32(4, OldNext);
  if (OldNext != 0) {
    FWorkPageSite->LoadPage(OldNext);
    FWorkPageSite->WriteInt32(0, Target.PageNo());
    FWorkPageSite->UnloadPage();
  }
  FStoragePage->WriteInt32(4, Target.PageNo());
  TCvxBPlusPage::MoveItemsTo(Target, FromIndex);
}

void TCvxBPlusLeafPage::AppendItemsFrom(TCvxStoragePageSite& Source) {
  TCvxBPlusPage::AppendItemsFrom(Source);
  FStoragePage->WriteInt32(4, Source.ReadInt32(4));
}

bool TCvxBPlusLeafPage::CanInsert(uint16_t KeySize) {
  int N;
  const uint16_t End = ItemsEnd(N);
  const int32_t Free = FStoragePage->PageSize() - 2 * N - End - 2;
  return Free >= KeySize + FValueSize + 2;
}

bool TCvxBPlusLeafPage::CanMerge(uint16_t /*ParentKeySize*/, TCvxStoragePageSite& Other) {
  const int ON = CountOf(Other);
  const int32_t OtherItems = PositionOf(Other, ON, FItemOffset) - FItemOffset;
  return FStoragePage->PageSize() >= ItemEnd() + OtherItems + 2 + 2 * (Count() + ON);
}

void TCvxBPlusLeafPage::InsertKey(int KeyIndex, const void* Key, const void* /*Data*/, uint16_t KeySize) {
  const uint16_t Start = OpenGap(KeyIndex, static_cast<uint16_t>(KeySize + FValueSize));
  std::memcpy(MemoryOf(*FStoragePage) + Start, Key, KeySize);
}

// ---- the tree: header and path ----------------------------------------------

TCvxBPlusTree::TCvxBPlusTree(TCvxClientStorage& Storage, uint16_t /*Version*/, uint16_t Offset,
                             TVglFun CompareFunction)
    : FStorage(&Storage), FOffset(Offset), FOnIsLess(std::move(CompareFunction)), FDirect(FOnIsLess) {}

TCvxBPlusTree::TCvxBPlusTree(TCvxClientStorage& Storage, const TCvxBPlusTree& Source)
    : TCvxBPlusTree(Storage, 6, Source.FOffset, Source.FOnIsLess) {
  FRecordNoTies = Source.FRecordNoTies;
}

TCvxBPlusTree::~TCvxBPlusTree() = default;

void TCvxBPlusTree::ReadHeaderCopy(uint64_t Count) {
  std::memcpy(FHeader, FHeaderPageSite->View(FOffset, HEADER_SIZE), HEADER_SIZE);
  FHeaderReadAt = Count;
}

// The copy takes the value too, once it is on the page: at the end of the
// change the copy is the page's header again (EndChange).
void TCvxBPlusTree::WriteHeader(int Field, int32_t Value) {
  if (Field == kHdrItemCount) FCountOwed = false;
  if (Field == kHdrHeight) {
    FHeaderPageSite->WriteInt16(FOffset + Field, static_cast<int16_t>(Value));
    TkqMemory::WriteInt16(FHeader, Field, static_cast<int16_t>(Value));
  } else {
    FHeaderPageSite->WriteInt32(FOffset + Field, Value);
    TkqMemory::WriteInt32(FHeader, Field, Value);
  }
}

// A new height changes the path of every leaf: none is kept across it.
void TCvxBPlusTree::SetHeight(int Value) {
  DropKeptLeaves();
  WriteHeader(kHdrHeight, Value);
}

inline int32_t TCvxBPlusTree::ItemsNow() { return FCountOwed ? FItemsOwed : ReadHeader(kHdrItemCount); }

void TCvxBPlusTree::SettleItemCount() {
  if (FCountOwed) WriteHeader(kHdrItemCount, FItemsOwed);
}

uint16_t TCvxBPlusTree::Height() { return IsOpen() ? static_cast<uint16_t>(ReadHeader(kHdrHeight)) : 0; }
int32_t TCvxBPlusTree::ItemCount() { return IsOpen() ? ItemsNow() : 0; }
int32_t TCvxBPlusTree::PageSize() { return IsOpen() ? ReadHeader(kHdrPageSize) : 0; }
int32_t TCvxBPlusTree::PageCount() { return IsOpen() ? ReadHeader(kHdrPageCount) : 0; }

int32_t TCvxBPlusTree::MaxItemSize() { return HeaderMaxItemSize(); }

int32_t TCvxBPlusTree::CalcPageSize(uint16_t, uint16_t, int32_t) { return 4096; }

int32_t TCvxBPlusTree::CalcCapacity() { return std::numeric_limits<int32_t>::max(); }

std::unique_ptr<TCvxTreeBase> TCvxBPlusTree::Clone(TCvxClientStorage& Storage) {
  return std::make_unique<TCvxBPlusTree>(Storage, *this);
}

// In line: every descent and kept leaf asks for its level's page object.
[[gnu::always_inline]] inline TCvxBPlusPage& TCvxBPlusTree::Level(int L, int H) {
  if (FPages.size() <= static_cast<size_t>(L)) FPages.resize(L + 4);
  const bool Leaf = L == (H < 0 ? HeaderHeight() : H) - 1;
  auto& Page = FPages[L];
  if (!Page || Page->IsLeaf() != Leaf) NewLevel(Page, Leaf);
  return *Page;
}

void TCvxBPlusTree::NewLevel(std::unique_ptr<TCvxBPlusPage>& Page, bool Leaf) {
  if (Leaf)
    Page = std::make_unique<TCvxBPlusLeafPage>(FStorage->CreatePageSite(), FOnIsLess, FIsLessParam, FValueSize);
  else
    Page = std::make_unique<TCvxBPlusInnerPage>(FStorage->CreatePageSite(), FOnIsLess, FIsLessParam);
}

TCvxBPlusPage& TCvxBPlusTree::LoadLevel(int L, int32_t PageNo, int H) {
  auto& Page = Level(L, H);
  if (Page.PageNo() == PageNo) return Page;
  CheckedPageNo(PageNo);
  if (!Page.IsLeaf() || !SwapInLeafSite(Page, PageNo)) Page.LoadPage(PageNo);
  CheckPage(Page);
  return Page;
}

// The slot a page last went to is asked first, then every slot: a page
// stands in one slot at most, so either finds the same one.
int TCvxBPlusTree::FindLeafSite(int32_t PageNo) const {
  const int N = static_cast<int>(FLeafSitePages.size());
  const int32_t* Pages = FLeafSitePages.data();
  if (const int Hinted = FLeafSiteHints[LeafSiteHint(PageNo)] - 1; Hinted >= 0 && Hinted < N && Pages[Hinted] == PageNo)
    return Hinted;
  int I = 0;
#if defined(__SSE2__)
  const __m128i Wanted = _mm_set1_epi32(PageNo);
  for (; I + 4 <= N; I += 4) {
    const __m128i Four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Pages + I));
    if (const int Hits = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(Four, Wanted))))
      return I + std::countr_zero(static_cast<unsigned>(Hits));
  }
#endif
  for (; I < N; ++I)
    if (Pages[I] == PageNo) return I;
  return -1;
}

bool TCvxBPlusTree::SwapInLeafSite(TCvxBPlusPage& Leaf, int32_t PageNo) {
  constexpr size_t kMaxLeafSites = 64;
  if (FLeafSites.empty() && FKeptLeaves.empty()) return false;
  const int32_t Old = Leaf.PageNo();
  int Slot = FindLeafSite(PageNo);
  const bool Held = Slot >= 0;
  if (!Held) {
    if (FKeptLeaves.empty() || Old < 1) return false;
    if (FLeafSites.size() < kMaxLeafSites) {
      Slot = static_cast<int>(FLeafSites.size());
      FLeafSites.push_back(FStorage->CreatePageSite());
      FLeafSitePages.push_back(-1);
      FLeafSiteAges.push_back(0);
    } else {
      Slot = static_cast<int>(std::min_element(FLeafSiteAges.begin(), FLeafSiteAges.end()) - FLeafSiteAges.begin());
    }
  }
  const auto S = static_cast<size_t>(Slot);
  Leaf.SwapSite(FLeafSites[S]);
  FLeafSitePages[S] = Old;
  FLeafSiteHints[LeafSiteHint(Old)] = static_cast<uint8_t>(S + 1);
  FLeafSiteAges[S] = ++FLeafSiteAge;
  return Held;
}

void TCvxBPlusTree::ReleaseLeafSites() {
  FLeafSites.clear();
  FLeafSitePages.clear();
  FLeafSiteAges.clear();
}

// A freed page's cursor goes, so that the pool pins no page the file may lose.
void TCvxBPlusTree::ReleaseLeafSite(int32_t PageNo) {
  if (const int Slot = FindLeafSite(PageNo); Slot >= 0) {
    FLeafSites[static_cast<size_t>(Slot)]->UnloadPage();
    FLeafSitePages[static_cast<size_t>(Slot)] = -1;
  }
}

void TCvxBPlusTree::RaiseDamaged() { throw ECvxTreeDamaged("B+ tree page is damaged"); }

inline int TCvxBPlusTree::CheckedHeight() {
  const int H = HeaderHeight();
  if (H > kMaxHeight || H >= std::max(HeaderPageCount(), 1)) RaiseDamaged();
  return H;
}

inline int32_t TCvxBPlusTree::CheckedPageNo(int32_t PageNo) {
  if (PageNo < 1 || PageNo >= HeaderPageCount()) RaiseDamaged();
  return PageNo;
}

// A refused page is unloaded, so that the next descent checks it again. A
// page found sound keeps a mark until its content changes other than by an
// insert, delete or same-size overwrite of the tree's own, or is read again.
void TCvxBPlusTree::CheckPage(TCvxBPlusPage& Page) {
  const uint8_t Mark = Page.IsLeaf() ? kLeafCheckedMark : kInnerCheckedMark;
  TCvxStoragePageSite& Site = Page.Site();
  if (Site.CheckedMark() == Mark) return;
  if (Page.IsSound(MinItemBytes(Page.IsLeaf()))) {
    Site.SetCheckedMark(Mark);
    return;
  }
  Page.UnloadPage();
  RaiseDamaged();
}

void TCvxBPlusTree::CheckSite(TCvxStoragePageSite& Site, bool Leaf) {
  const int N = TCvxBPlusPage::CountOf(Site);
  const uint16_t ItemOffset = Leaf ? kLeafItemOffset : kInnerItemOffset;
  const int32_t TableStart = Site.PageSize() - 2 - 2 * N;
  if (TableStart < ItemOffset) RaiseDamaged();
  uint16_t Previous = ItemOffset;
  for (int K = 1; K <= N; ++K) {
    const uint16_t Position = TCvxBPlusPage::PositionOf(Site, K, ItemOffset);
    if (Position < Previous + MinItemBytes(Leaf) || Position > TableStart) RaiseDamaged();
    Previous = Position;
  }
}

TCvxBPlusLeafPage& TCvxBPlusTree::Descend(int L, bool Leftmost) {
  const int H = CheckedHeight();
  if (L == 0) FPathUnknown = false;
  for (; L < H - 1; ++L) {
    auto& Page = Inner(L);
    const int Child = Leftmost ? 0 : Page.Count();
    LoadLevel(L + 1, Page.GetChildPageNo(Child));
    SetPositionHint(L + 1, Child);
  }
  return LeafAt(H - 1);
}

TCvxBPlusLeafPage& TCvxBPlusTree::DescendByKey(const void* Key) {
  const int H = CheckedHeight();
  FPathUnknown = false;
  LoadLevel(0, Root());
  for (int L = 0; L < H - 1; ++L) {
    auto& Page = Inner(L);
    const int Child = Page.UpperBound(Key);
    LoadLevel(L + 1, Page.GetChildPageNo(Child));
    SetPositionHint(L + 1, Child);
  }
  return LeafAt(H - 1);
}

// A kept leaf is found by the last one whose low item sorts before Item:
// kept ranges don't overlap, so no other can hold it, and any kept leaf whose
// copies hold Item between them is that one.
TCvxBPlusLeafPage& TCvxBPlusTree::LeafForChange(const void* Item, bool Keep, uint16_t ItemSize) {
  FKeptTaken = -1;
  FWitnessTaken = -1;
  if (FKeptLeaves.empty()) {
    auto& Leaf = DescendByKey(Item);
    if (Keep && Height() > 1) KeepLeaf(Leaf);
    return Leaf;
  }
  const int H = CheckedHeight();
  if (FKeptLeavesStamp != FStorage->ChangeCount() || FKeptLeavesHeight != H) DropKeptLeaves();
  if (H > 1 && !FKeptLeaves.empty()) {
    // Only the kept copies and Item are read between these comparisons.
    const TRunLess Lt(FDirect, FOnIsLess, FIsLessParam);
    // With record-number ties, the last kept leaf whose low item holds
    // Item's value (the bytes after the record number) with a lower number
    // is asked first; it is taken only where its copies hold Item between
    // them, as any other.
    // Items alike after the number compare by it (ItemSize 0: not known).
    const auto* Bytes = static_cast<const uint8_t*>(Item);
    const int32_t TieSize = FRecordNoTies ? ItemSize : 0;
    const auto Less = [&](const uint8_t* X, int32_t XSize, const uint8_t* Y, int32_t YSize) {
      bool Before;
      if (TieSize == 0 || !TiedItems(X, XSize, Y, YSize, Before)) Before = Lt(X, Y);
      return Before;
    };
    int Lo = FRecordNoTies && ItemSize > 4 ? KeptLeafByWitness(Bytes, ItemSize) : -1;
    const bool Witnessed = Lo >= 0;
    if (!Witnessed && FRecordNoTies && ItemSize > 4) {
      // Such a low item sorts before Item: the numbers tell. Where there is
      // none, the first kept leaf whose high item is of Item's value with a
      // higher number is asked (the leaf where the value's run starts); its
      // low item is compared by the order.
      const uint64_t Tag = ValueTag(Bytes, ItemSize);
      const int32_t RecordNo = TkqMemory::ReadInt32(Bytes, 0);
      const auto Alike = [&](const std::vector<uint8_t>& Copy, uint64_t CopyTag) {
        return CopyTag == Tag && Copy.size() == ItemSize &&
               (ItemSize <= 12 || SameBytes(Copy.data() + 12, Bytes + 12, ItemSize - 12u));
      };
      int Above = -1;
      for (size_t K = 0; K < FKeptLeaves.size(); ++K) {
        const TKeptLeaf& Kept = *FKeptLeaves[K];
        if (Alike(Kept.Low, Kept.LowTag) && TkqMemory::ReadInt32(Kept.Low.data(), 0) < RecordNo)
          Lo = static_cast<int>(K);
        if (Above < 0 && Alike(Kept.High, Kept.HighTag) && TkqMemory::ReadInt32(Kept.High.data(), 0) > RecordNo)
          Above = static_cast<int>(K);
      }
      const auto AboveAt = static_cast<size_t>(Above);
      if (Lo < 0 && Above >= 0) {
        const auto& AboveLow = FKeptLeaves[AboveAt]->Low;
        if (Less(AboveLow.data(), static_cast<int32_t>(AboveLow.size()), Bytes, TieSize)) Lo = Above;
      }
    }
    if (Lo < 0 && !Witnessed) {
      int Hi = static_cast<int>(FKeptLeaves.size());
      while (Lo + 1 < Hi) {
        const std::vector<uint8_t>& Low = FKeptLeaves[static_cast<size_t>((Lo + Hi) / 2)]->Low;
        if (Less(Low.data(), static_cast<int32_t>(Low.size()), Bytes, TieSize))
          Lo = (Lo + Hi) / 2;
        else
          Hi = (Lo + Hi) / 2;
      }
    }
    if (Witnessed || (Lo >= 0 && (FKeptLeaves[static_cast<size_t>(Lo)]->HighOpen ||
                                  Less(Bytes, TieSize, FKeptLeaves[static_cast<size_t>(Lo)]->High.data(),
                                       static_cast<int32_t>(FKeptLeaves[static_cast<size_t>(Lo)]->High.size()))))) {
      TKeptLeaf& Kept = *FKeptLeaves[static_cast<size_t>(Lo)];
      if (!Witnessed && FRecordNoTies && ItemSize > 4) NoteWitness(static_cast<size_t>(Lo), Bytes, ItemSize);
      Kept.Age = ++FKeptLeavesAge;
      FKeptTaken = Lo;
      auto& Leaf = LoadLevel(H - 1, Kept.PageNo, H);
      if (!Leaf.IsLeaf()) RaiseDamaged();
      FPathUnknown = true;
      FKept.Valid = false;
      return static_cast<TCvxBPlusLeafPage&>(Leaf);
    }
  }
  auto& Leaf = DescendByKey(Item);
  if (Keep && H > 1) KeepLeaf(Leaf);
  return Leaf;
}

// A witness of Item's value tells one side of the range; the other side is
// told by the witness too, by a flag, or by one comparison with the copy,
// which sets the flag where Item's number does not favour it.
// In line: LeafForChange, its one caller, asks it for nearly every change.
[[gnu::always_inline]] inline int TCvxBPlusTree::KeptLeafByWitness(const uint8_t* Item, uint16_t ItemSize) {
  const uint64_t Tag = ValueTag(Item, ItemSize);
  const int32_t RecordNo = TkqMemory::ReadInt32(Item, 0);
  const size_t ValueSize = ItemSize - 4u;
  constexpr int kNone = -1, kOutside = -2;
  // Kept leaf K when its witness W of Item's value tells, kOutside when the
  // comparison puts Item outside the leaf.
  // The lambdas in line: each call asks a few leaves, whose calls would
  // cost more than their bodies.
  const auto Ask = [&](size_t K, TKeptLeaf::TWitness& W) __attribute__((always_inline)) {
    TKeptLeaf& Kept = *FKeptLeaves[K];
    const bool LowKnown = W.AboveLow || RecordNo >= W.MinNo;
    const bool HighKnown = Kept.HighOpen || W.BelowHigh || RecordNo <= W.MaxNo;
    if (!LowKnown || !HighKnown) {
      // Only the kept copy and Item are read by this comparison.
      const TRunLess Lt(FDirect, FOnIsLess, FIsLessParam);
      const std::vector<uint8_t>& Copy = LowKnown ? Kept.High : Kept.Low;
      const auto CopySize = static_cast<int32_t>(Copy.size());
      bool Inside;
      if (TiedItems(Item, ItemSize, Copy.data(), CopySize, Inside)) {
        if (!LowKnown) Inside = !Inside && TkqMemory::ReadInt32(Copy.data(), 0) != RecordNo;
      } else if (LowKnown) {
        Inside = Lt(Item, Copy.data());
        if (Inside && RecordNo >= TkqMemory::ReadInt32(Copy.data(), 0)) W.BelowHigh = true;
      } else {
        Inside = Lt(Copy.data(), Item);
        if (Inside && TkqMemory::ReadInt32(Copy.data(), 0) >= RecordNo) W.AboveLow = true;
      }
      if (!Inside) return kOutside;
    }
    W.MinNo = std::min(W.MinNo, RecordNo);
    W.MaxNo = std::max(W.MaxNo, RecordNo);
    W.Age = Kept.Age = ++FKeptLeavesAge;
    HintWitness(Tag, K);
    FWitnessTaken = static_cast<int>(&W - Kept.Witnesses);
    return static_cast<int>(K);
  };
  const auto Holds = [&](const TKeptLeaf::TWitness& W) __attribute__((always_inline)) {
    return W.Tag == Tag && W.Value.size() == ValueSize &&
           (ValueSize <= 8 || SameBytes(W.Value.data() + 8, Item + 12, ValueSize - 8));
  };
  // The leaves where values of the tag's hash were last met are asked first:
  // only hints. A value's items lie in several leaves: one that puts Item
  // outside leaves the others to ask, up to two comparisons.
  int Outside = 0;
  const uint64_t Bit = WitnessBit(Tag);
  const auto Try = [&](size_t K) __attribute__((always_inline)) {
    TKeptLeaf& Kept = *FKeptLeaves[K];
    if ((Kept.WitnessBits & Bit) == 0) return kNone;
    // Slots from Used on are empty.
    for (int I = 0; I < Kept.Used; ++I)
      if (TKeptLeaf::TWitness& W = Kept.Witnesses[I]; Holds(W)) {
        if (const int Found = Ask(K, W); Found != kOutside) return Found;
        ++Outside;
      }
    return kNone;
  };
  const auto& Hinted = FWitnessHints[WitnessHint(Tag)];
  for (const size_t Hint : Hinted)
    if (Hint > 0 && Hint <= FKeptLeaves.size())
      if (const int Found = Try(Hint - 1); Found >= 0) return Found;
  for (size_t K = 0; K < FKeptLeaves.size() && Outside < 2; ++K)
    if (K + 1 != Hinted[0] && K + 1 != Hinted[1])
      if (const int Found = Try(K); Found >= 0) return Found;
  return kNone;
}

void TCvxBPlusTree::HintWitness(uint64_t Tag, size_t Kept) {
  auto& Hints = FWitnessHints[WitnessHint(Tag)];
  const auto Hint = static_cast<uint8_t>(Kept + 1);
  if (Hints[0] != Hint) Hints = {Hint, Hints[0]};
}

// Slots fill from the first one up; once all are in use the oldest is
// taken again.
void TCvxBPlusTree::NoteWitness(size_t K, const uint8_t* Item, uint16_t ItemSize) {
  TKeptLeaf& Kept = *FKeptLeaves[K];
  const uint64_t Tag = ValueTag(Item, ItemSize);
  const int32_t RecordNo = TkqMemory::ReadInt32(Item, 0);
  TKeptLeaf::TWitness* Slot = &Kept.Witnesses[0];
  for (int I = 0; I < Kept.Used; ++I) {
    TKeptLeaf::TWitness& W = Kept.Witnesses[I];
    if (W.Tag == Tag && W.Value.size() == ItemSize - 4u && std::memcmp(W.Value.data(), Item + 4, ItemSize - 4u) == 0) {
      W.MinNo = std::min(W.MinNo, RecordNo);
      W.MaxNo = std::max(W.MaxNo, RecordNo);
      W.Age = ++FKeptLeavesAge;
      HintWitness(Tag, K);
      FWitnessTaken = I;
      return;
    }
    if (W.Age < Slot->Age) Slot = &W;
  }
  if (Kept.Used < TKeptLeaf::kWitnesses) Slot = &Kept.Witnesses[Kept.Used++];
  Kept.WitnessBits |= WitnessBit(Tag);
  Slot->Value.assign(Item + 4, Item + ItemSize);
  Slot->Tag = Tag;
  Slot->MinNo = Slot->MaxNo = RecordNo;
  Slot->AboveLow = Slot->BelowHigh = false;
  Slot->Age = ++FKeptLeavesAge;
  Kept.WitnessPlaces[Slot - Kept.Witnesses] = 0;
  HintWitness(Tag, K);
  FWitnessTaken = static_cast<int>(Slot - Kept.Witnesses);
}

void TCvxBPlusTree::EnsurePath(const void* Item) {
  if (!FPathUnknown) return;
  const int32_t PageNo = LeafAt(Height() - 1).PageNo();
  if (DescendByKey(Item).PageNo() != PageNo) RaiseDamaged();
}

// The descent to Leaf passed its range's upper bound: the separator right of
// the leaf's subtree at the lowest level where that subtree is not the last
// child. Items below it and above the leaf's first item descend to the leaf;
// where the subtree is the last child at every level (the tree's last leaf),
// every item above the first does.
TCvxBPlusTree::TBound TCvxBPlusTree::BoundAfter(TCvxBPlusLeafPage& Leaf, const uint8_t*& Separator, int32_t& Size) {
  const int H = Height();
  if (FPathUnknown || H < 2 || FPages.size() < static_cast<size_t>(H) || FPages[H - 1].get() != &Leaf ||
      FPositionHints.size() < static_cast<size_t>(H) || Level(0).PageNo() != Root())
    return TBound::Unknown;
  for (int L = H - 2; L >= 0; --L) {
    auto& Parent = Inner(L);
    const int Child = FPositionHints[L + 1];
    if (Child < 0 || Child > Parent.Count() || Parent.GetChildPageNo(Child) != Level(L + 1).PageNo())
      return TBound::Unknown;
    if (Child < Parent.Count()) {
      Separator = Parent.ItemAddress(Child);
      Size = Parent.GetKeySize(Child);
      return TBound::Separator;
    }
  }
  return TBound::Open;
}

void TCvxBPlusTree::KeepLeaf(TCvxBPlusLeafPage& Leaf, int Place, bool Bounded) {
  constexpr size_t kMaxKeptLeaves = 64;
  const int N = Leaf.Count();
  if (N < 2) return;
  // The range's upper end: the separator after the leaf where the descent
  // shows it, none for the last leaf, else the last item (the range then
  // ends strictly inside).
  const uint8_t* High = nullptr;
  int32_t HighSize = 0;
  const TBound Bound = BoundAfter(Leaf, High, HighSize);
  if (Bound == TBound::Unknown && Bounded) return;
  if (Bound == TBound::Unknown) {
    High = Leaf.ItemAddress(N - 1);
    HighSize = Leaf.ItemSize(N - 1);
  }
  FKeptLeavesHeight = static_cast<uint16_t>(Height());
  // The leaf's own entry, else a new one (the oldest once all are in use),
  // taken out and put back at its place in the order.
  std::unique_ptr<TKeptLeaf> Taken;
  auto Same = std::find_if(FKeptLeaves.begin(), FKeptLeaves.end(),
                           [&](const std::unique_ptr<TKeptLeaf>& K) { return K->PageNo == Leaf.PageNo(); });
  if (Same == FKeptLeaves.end() && FKeptLeaves.size() >= kMaxKeptLeaves)
    Same = std::min_element(FKeptLeaves.begin(), FKeptLeaves.end(),
                            [](const std::unique_ptr<TKeptLeaf>& A, const std::unique_ptr<TKeptLeaf>& B) {
                              return A->Age < B->Age;
                            });
  if (Same != FKeptLeaves.end()) {
    Taken = std::move(*Same);
    FKeptLeaves.erase(Same);
  } else {
    Taken = std::make_unique<TKeptLeaf>();
  }
  TKeptLeaf& Kept = *Taken;
  Kept.PageNo = Leaf.PageNo();
  Kept.Age = ++FKeptLeavesAge;
  Kept.Places[0] = Place;
  Kept.Places[1] = 0;
  // Slots from Used on are empty already; the values keep their room.
  for (int I = 0; I < Kept.Used; ++I) {
    TKeptLeaf::TWitness& W = Kept.Witnesses[I];
    W.Value.clear();
    W.Tag = 0;
    W.MinNo = W.MaxNo = 0;
    W.AboveLow = W.BelowHigh = false;
    W.Age = 0;
  }
  Kept.Used = 0;
  std::fill(std::begin(Kept.WitnessPlaces), std::end(Kept.WitnessPlaces), 0);
  Kept.WitnessBits = 0;
  Kept.Low.assign(Leaf.ItemAddress(0), Leaf.ItemAddress(0) + Leaf.ItemSize(0));
  Kept.LowTag = ValueTag(Kept.Low.data(), Kept.Low.size());
  Kept.HighOpen = Bound == TBound::Open;
  if (Kept.HighOpen)
    Kept.High.clear();
  else
    Kept.High.assign(High, High + HighSize);
  Kept.HighTag = ValueTag(Kept.High.data(), Kept.High.size());
  const TRunLess Lt(FDirect, FOnIsLess, FIsLessParam);
  auto At = std::partition_point(FKeptLeaves.begin(), FKeptLeaves.end(), [&](const std::unique_ptr<TKeptLeaf>& K) {
    return Lt(K->Low.data(), Kept.Low.data());
  });
  FKeptLeaves.insert(At, std::move(Taken));
}

// A place behind an insert at K, or behind a delete of item K, moves with
// the items there. A change next to the last one's place takes it over, so
// that changes taking turns at one spot leave the other spot's place.
void TCvxBPlusTree::NotePlace(TCvxBPlusLeafPage& Leaf, int K, bool Inserted) {
  if (FKeptTaken < 0) return;
  TKeptLeaf& Kept = *FKeptLeaves[static_cast<size_t>(FKeptTaken)];
  if (Kept.PageNo != Leaf.PageNo()) return;
  // Places after From move by Step.
  const int From = Inserted ? K - 1 : K, Step = Inserted ? 1 : -1;
  const auto Move = [&](int& Place) { Place += Place > From ? Step : 0; };
  for (int& Place : Kept.Places) Move(Place);
#if defined(__SSE2__)
  // Four places a step, each moved as Move moves it.
  static_assert(TKeptLeaf::kWitnesses % 4 == 0);
  const __m128i After = _mm_set1_epi32(From), By = _mm_set1_epi32(Step);
  for (int I = 0; I < TKeptLeaf::kWitnesses; I += 4) {
    auto* Four = reinterpret_cast<__m128i*>(Kept.WitnessPlaces + I);
    const __m128i Places = _mm_loadu_si128(Four);
    _mm_storeu_si128(Four, _mm_add_epi32(Places, _mm_and_si128(_mm_cmpgt_epi32(Places, After), By)));
  }
#else
  for (int& Place : Kept.WitnessPlaces) Move(Place);
#endif
  const int New = Inserted ? K + 1 : K;
  if (std::abs(New - Kept.Places[0]) > 2) Kept.Places[1] = Kept.Places[0];
  Kept.Places[0] = New;
  if (FWitnessTaken >= 0) Kept.WitnessPlaces[FWitnessTaken] = New;
}

// Runs of deletes meet their next item at a place or just before it, going
// up or down; a delete after an insert behind it meets it one further back.
// Item K being Item's bytes, every item before it sorts up to Item; the one
// after it (a sorted leaf holds it no lower than Item) sorts strictly after
// Item where its number differs, as the order puts alike keys by their
// numbers, and otherwise where the order says so. K + 1 is then the upper
// bound a search would find.
int TCvxBPlusTree::UpperBoundAtPlace(TCvxBPlusLeafPage& Leaf, const void* Item, uint16_t ItemSize) {
  if (!FRecordNoTies || ItemSize <= 4 || FKeptTaken < 0) return 0;
  const TKeptLeaf& Kept = *FKeptLeaves[static_cast<size_t>(FKeptTaken)];
  if (Kept.PageNo != Leaf.PageNo()) return 0;
  const uint8_t* M = MemoryOf(Leaf.Site());
  const int32_t PageSize = Leaf.Site().PageSize();
  const int N = static_cast<uint16_t>(TkqMemory::ReadInt16(M, PageSize - 2));
  const auto* Bytes = static_cast<const uint8_t*>(Item);
  // The page was found sound when it was loaded: its positions lie inside it.
  const auto Start = [&](int I) { return I == 0 ? kLeafItemOffset : ReadPos(M, PageSize, I); };
  // The place of the last change of Item's value in the leaf is asked too.
  const int ValuePlace = FWitnessTaken >= 0 ? Kept.WitnessPlaces[FWitnessTaken] : 0;
  const bool ByValue = ValuePlace > 0 && ValuePlace != Kept.Places[0] && ValuePlace != Kept.Places[1];
  const int Places[3] = {Kept.Places[0], Kept.Places[1], ValuePlace};
  const int32_t RecordNo = TkqMemory::ReadInt32(Bytes, 0);
  for (int I = 0; I < (ByValue ? 3 : 2); ++I)
    for (int K = std::min(Places[I], N - 1); K >= 0 && K > Places[I] - 3; --K) {
      // An item a place before this one asked already gave no answer.
      if (I > 0 && K <= Places[0] && K > Places[0] - 3) continue;
      if (I > 1 && K <= Places[1] && K > Places[1] - 3) continue;
      const uint16_t At = Start(K);
      // The record number first: the items of a value's run differ there.
      if (TkqMemory::ReadInt32(M + At, 0) != RecordNo) continue;
      const uint16_t End = ReadPos(M, PageSize, K + 1);
      if (End - At != ItemSize || !SameBytes(M + At + 4, Bytes + 4, ItemSize - 4u)) continue;
      if (K + 1 == N) return N;
      const uint8_t* Next = M + End;
      if (TkqMemory::ReadInt32(Next, 0) != RecordNo || ItemLess(Leaf, Bytes, ItemSize, Next, Start(K + 2) - End))
        return K + 1;
    }
  return 0;
}

void TCvxBPlusTree::DropKeptLeaf(int32_t PageNo) {
  std::erase_if(FKeptLeaves, [PageNo](const std::unique_ptr<TKeptLeaf>& K) { return K->PageNo == PageNo; });
}

bool TCvxBPlusTree::StampHolds() { return FKeptLeavesStamp == FStorage->ChangeCount(); }

// A height change takes or frees a page, which drops the kept leaves.
// Every change that ends here read the header first (its height), so the
// header's copy held at its start, and took each of the change's own header
// writes: it holds at the count the change left.
void TCvxBPlusTree::EndChange() {
  const uint64_t Count = FStorage->ChangeCount();
  if (!FKeptLeaves.empty()) FKeptLeavesStamp = Count;
  FHeaderReadAt = Count;
}

// The owner wrote its own bytes only, none of the tree's header: a copy of
// the header that held before that write holds after it.
void TCvxBPlusTree::KeepLeavesAfterOwnerWrite() {
  if (FKeptLeaves.empty()) return;
  const bool HeaderHeld = FHeaderReadAt == FKeptLeavesStamp;
  FKeptLeavesStamp = FStorage->ChangeCount();
  if (HeaderHeld) FHeaderReadAt = FKeptLeavesStamp;
}

// The position the last descent or step took is tried first; the parent is
// searched when the tree changed since.
int TCvxBPlusTree::PositionInParent(int L) {
  auto& Parent = Inner(L - 1);
  const int32_t PageNo = Level(L).PageNo();
  const int N = Parent.Count();
  if (static_cast<size_t>(L) < FPositionHints.size()) {
    const int Hint = FPositionHints[L];
    if (Hint >= 0 && Hint <= N && Parent.GetChildPageNo(Hint) == PageNo) return Hint;
  }
  for (int I = 0; I <= N; ++I)
    if (Parent.GetChildPageNo(I) == PageNo) {
      SetPositionHint(L, I);
      return I;
    }
  return kNoPosition;
}

void TCvxBPlusTree::SetPositionHint(int L, int Position) {
  if (FPositionHints.size() <= static_cast<size_t>(L)) FPositionHints.resize(static_cast<size_t>(L) + 4, -1);
  FPositionHints[L] = Position;
}

bool TCvxBPlusTree::Equal(const void* X, const void* Y) {
  bool Unused = false;
  return !FOnIsLess(X, Y, FIsLessParam, 0, Unused) && !FOnIsLess(Y, X, FIsLessParam, 0, Unused);
}

void TCvxBPlusTree::CopyItem(TCvxBPlusPage& Page, int KeyIndex, void* Dest, int32_t DestSize) {
  Page.GetItem(KeyIndex, Dest, DestSize);
}

int16_t TCvxBPlusTree::Deliver(TCvxBPlusLeafPage& Leaf, int KeyIndex, void* Dest, int32_t DestSize) {
  CopyItem(Leaf, KeyIndex, Dest, DestSize);
  FKept.Leaf = &Leaf;
  FKept.Height = Height();
  FKept.PageNo = Leaf.PageNo();
  FKept.Index = KeyIndex;
  FKept.ChangeCount = FStorage->ChangeCount();
  // A shorter copy cannot be recognised when it is handed back.
  FKept.Valid = DestSize >= Leaf.ItemSize(KeyIndex);
  return FOUND;
}

int16_t TCvxBPlusTree::StepKept(const void* Item, bool Forward, void* Dest, int32_t DestSize) {
  if (!FKept.Valid || FKept.ChangeCount != FStorage->ChangeCount()) return NO_STEP;
  // With the count unchanged the header and so the height are as they were
  // (counts are unique across storages): the path's leaf is the same object.
  const size_t H = FKept.Height;
  if (H == 0 || FPages.size() < H || FPages[H - 1].get() != FKept.Leaf || FKept.Leaf->PageNo() != FKept.PageNo)
    return NO_STEP;
  auto& Leaf = *FKept.Leaf;
  // The leaf was found sound when it was loaded and has not changed since
  // (the change count says so), so its positions are read straight from its
  // memory: a step is a handful of reads, two compares and a copy.
  const uint8_t* M = Leaf.Site().Memory();
  const int32_t PageSize = Leaf.Site().PageSize();
  const int N = static_cast<uint16_t>(TkqMemory::ReadInt16(M, PageSize - 2));
  const int K = FKept.Index;
  if (K >= N) return NO_STEP;
  auto Start = [&](int I) { return I == 0 ? kLeafItemOffset : ReadPos(M, PageSize, I); };
  const uint16_t KeptStart = Start(K);
  if (std::memcmp(Item, M + KeptStart, Start(K + 1) - KeptStart) != 0) return NO_STEP;
  const int Next = Forward ? K + 1 : K - 1;
  if (Next < 0 || Next >= N) return StepKeptAcrossLeaves(Item, Forward, Dest, DestSize);
  const uint16_t NextStart = Start(Next);
  const uint8_t* Neighbour = M + NextStart;
  const int32_t Size = Start(Next + 1) - NextStart;
  const auto* Kept = static_cast<const uint8_t*>(Item);
  const int32_t KeptSize = Start(K + 1) - KeptStart;
  if (Forward ? !ItemLess(Leaf, Kept, KeptSize, Neighbour, Size) : !ItemLess(Leaf, Neighbour, Size, Kept, KeptSize))
    return NO_STEP;
  std::memmove(Dest, Neighbour, static_cast<size_t>(std::min(Size, std::max<int32_t>(DestSize, 0))));
  FKept.Index = Next;
  FKept.Valid = DestSize >= Size;
  return FOUND;
}

int32_t TCvxBPlusTree::SkipEqualRun(const void* Item, void* Last, int32_t LastSize) {
  if (!FRecordNoTies || !FKept.Valid || FKept.ChangeCount != FStorage->ChangeCount()) return 0;
  const size_t H = FKept.Height;
  if (H == 0 || FPages.size() < H || FPages[H - 1].get() != FKept.Leaf || FKept.Leaf->PageNo() != FKept.PageNo)
    return 0;
  // As in StepKept, the unchanged leaf is read straight from its memory.
  auto& Leaf = *FKept.Leaf;
  const uint8_t* M = Leaf.Site().Memory();
  const int32_t PageSize = Leaf.Site().PageSize();
  const int N = static_cast<uint16_t>(TkqMemory::ReadInt16(M, PageSize - 2));
  const int K = FKept.Index;
  if (K >= N) return 0;
  auto Start = [&](int I) { return I == 0 ? kLeafItemOffset : ReadPos(M, PageSize, I); };
  const uint16_t KeptStart = Start(K);
  const int32_t Size = Start(K + 1) - KeptStart;
  if (Size <= 4 || std::memcmp(Item, M + KeptStart, static_cast<size_t>(Size)) != 0) return 0;
  const auto* Kept = static_cast<const uint8_t*>(Item);
  // Each item taken sorts after the one before it, as FindNext checks.
  int At = K;
  int32_t Before = TkqMemory::ReadInt32(Kept, 0);
  while (At + 1 < N) {
    const uint16_t NextStart = Start(At + 1);
    const uint8_t* Next = M + NextStart;
    if (Start(At + 2) - NextStart != Size || std::memcmp(Next + 4, Kept + 4, static_cast<size_t>(Size - 4)) != 0) break;
    const int32_t RecordNo = TkqMemory::ReadInt32(Next, 0);
    if (RecordNo <= Before) break;
    Before = RecordNo;
    ++At;
  }
  if (At == K) return 0;
  const uint8_t* Found = M + Start(At);
  std::memmove(Last, Found, static_cast<size_t>(std::min(Size, std::max<int32_t>(LastSize, 0))));
  FKept.Index = At;
  FKept.Valid = LastSize >= Size;
  return At - K;
}

bool TCvxBPlusTree::ItemLess(TCvxBPlusPage& Page, const uint8_t* X, int32_t XSize, const uint8_t* Y,
                             int32_t YSize) const {
  bool Less;
  if (FRecordNoTies && TiedItems(X, XSize, Y, YSize, Less)) return Less;
  return Page.IsLess(X, Y);
}

// The kept item ends its leaf: the unchanged path above it leads to the
// neighbouring leaf without a search from the root. The end of the tree, a
// path not wholly loaded or a neighbour out of order is left to that search.
int16_t TCvxBPlusTree::StepKeptAcrossLeaves(const void* Item, bool Forward, void* Dest, int32_t DestSize) {
  const int H = Height();
  if (H < 2 || Level(0).PageNo() != Root()) return NO_STEP;
  for (int L = 1; L < H - 1; ++L)
    if (Level(L).PageNo() < 1) return NO_STEP;
  TCvxBPlusLeafPage* Other = StepLeaf(Forward) ? SkipEmptyLeaves(Forward) : nullptr;
  if (!Other) return NO_STEP;
  const int I = Forward ? 0 : Other->Count() - 1;
  const uint8_t* Neighbour = Other->ItemAddress(I);
  if (Forward ? !Other->IsLess(Item, Neighbour) : !Other->IsLess(Neighbour, Item)) return NO_STEP;
  return Deliver(*Other, I, Dest, DestSize);
}

// ---- pages of the file ------------------------------------------------------

int32_t TCvxBPlusTree::TakeNewPage() {
  const int32_t PageNo = ReadHeader(kHdrPageCount);
  WriteHeader(kHdrPageCount, PageNo + 1);
  return PageNo;
}

// The last page of the file is cut off; any other goes on the free list.
void TCvxBPlusTree::FreePage(int32_t PageNo, TCvxStoragePageSite& Site) {
  DropKeptLeaf(PageNo);
  ReleaseLeafSite(PageNo);
  const int32_t Count = ReadHeader(kHdrPageCount);
  if (PageNo == Count - 1) {
    Site.UnloadPage();
    WriteHeader(kHdrPageCount, Count - 1);
    FStorage->SetPageCount(Count - 1);
  } else {
    Site.WriteInt32(0, ReadHeader(kHdrFreeList));
    WriteHeader(kHdrFreeList, PageNo);
  }
}

// ---- inserting --------------------------------------------------------------

bool TCvxBPlusTree::Insert(const void* Item, uint16_t ItemSize) {
  if (ItemSize > MaxItemSize()) {
    const std::u16string Detail =
        kqFormat(u"%s: %d bytes, at most %d", {FStorage->Name(), int{ItemSize}, MaxItemSize()});
    throw ECvxEngine(kErrItemTooLarge, TkqFormatArgs{Detail});
  }
  const int H = Height();
  if (H == 0) {
    const int32_t PageNo = TakeNewPage();
    SetHeight(1);
    WriteHeader(kHdrRoot, PageNo);
    auto& Leaf = Level(0);
    Leaf.CreatePage(PageNo);
    Leaf.InsertKey(0, Item, nullptr, ItemSize);
  } else {
    DescendByKey(Item);
    InsertIntoLevel(H - 1, Item, ItemSize, nullptr);
  }
  WriteHeader(kHdrItemCount, ItemsNow() + 1);
  return true;
}

bool TCvxBPlusTree::InsertUnlessHeld(const void* Item, uint16_t ItemSize) {
  const int H = HeaderHeight();
  if (H > 0 && ItemSize <= HeaderMaxItemSize()) {
    auto& Leaf = LeafForChange(Item, false, ItemSize);
    const int Taken = FKeptTaken;
    const uint16_t TieSize = FRecordNoTies ? ItemSize : 0;
    int P;
    bool TiedBefore = false;
    if (Taken >= 0) {
      // The place of the last change of Item's value in the leaf comes
      // first, then the leaf's last one.
      const TKeptLeaf& Kept = *FKeptLeaves[static_cast<size_t>(Taken)];
      const int ValuePlace = FWitnessTaken >= 0 ? Kept.WitnessPlaces[FWitnessTaken] : 0;
      const bool ByValue = ValuePlace > 0 && ValuePlace != Kept.Places[0];
      P = Leaf.UpperBoundAt(Item, ByValue ? ValuePlace : Kept.Places[0], TieSize,
                            ByValue ? Kept.Places[0] : Kept.Places[1], &TiedBefore);
    } else {
      P = Leaf.UpperBound(Item, TieSize);
    }
    // Items before P sort up to Item, those from P on and in later leaves
    // after it: only item P - 1 can equal Item. At P = 0 an equal run may
    // end in an earlier leaf, which the search below finds. The search
    // found Item not less than item P - 1, so one comparison tells; where the
    // search found item P - 1 alike with Item after the number, and its
    // number no higher, the numbers tell as that comparison would.
    if (P > 0) {
      // Item P - 1's place, read straight from the page memory in hand (the
      // page was found sound when it was loaded).
      const uint8_t* M = MemoryOf(Leaf.Site());
      const int32_t PageSize = Leaf.Site().PageSize();
      const uint16_t Before = P == 1 ? kLeafItemOffset : ReadPos(M, PageSize, P - 1);
      if (TiedBefore ? TkqMemory::ReadInt32(M + Before, 0) == TkqMemory::ReadInt32(Item, 0)
                     : !ItemLess(Leaf, M + Before, ReadPos(M, PageSize, P) - Before,
                                 static_cast<const uint8_t*>(Item), ItemSize))
        return false;
      // An item that lands inside a descended leaf keeps it, so that inserts
      // taking turns between several places (the values of a non-unique
      // index) find their leaves again, each asking first for the place
      // after its last item (rising record numbers); one past the leaf's
      // last item (a rising run) keeps it only where the separator after
      // the leaf bounds its range, as no range up to its last item would
      // hold the next (the tree's last leaf has none).
      if (Taken >= 0)
        NotePlace(Leaf, P, true);
      else if (H > 1)
        KeepLeaf(Leaf, P + 1, P == Leaf.Count());
      // Read while the header's copy holds: the insert and its splits leave
      // the item count as it is.
      const int32_t Items = ItemsNow();
      InsertIntoLevel(H - 1, Item, ItemSize, nullptr, P, &Leaf);
      WriteHeader(kHdrItemCount, Items + 1);
      EndChange();
      return true;
    }
  }
  if (H > 0) {
    std::vector<uint8_t> Found(static_cast<size_t>(std::max<int32_t>(MaxItemSize(), 4)));
    if (Find(Item, Found.data(), static_cast<int32_t>(Found.size())) == FOUND && Equal(Found.data(), Item)) return false;
  }
  return Insert(Item, ItemSize);
}

void TCvxBPlusTree::InsertIntoLevel(int L, const void* Key, uint16_t KeySize, const void* Data, int Pos,
                                    TCvxBPlusPage* Loaded) {
  TCvxBPlusPage* Page = Loaded ? Loaded : &Level(L);
  if (Pos < 0) Pos = Page->UpperBound(Key);
  if (!Page->CanInsert(KeySize)) {
    EnsurePath(Key);
    const uint16_t Cost = static_cast<uint16_t>(KeySize + (Page->IsLeaf() ? FValueSize + 2 : 6));
    Split(L, Pos, Cost);
    Page = &Level(L);
  }
  Page->InsertKey(Pos, Key, Data, KeySize);
}

// The split index: items from it on move to the new right page (an inner
// page pushes it up instead). The middle of the used bytes is preferred, as
// long as both halves keep at least one item and fit their pages with the
// pending item (PendingCost bytes, its position entry included) placed.
int TCvxBPlusTree::ChooseSplitIndex(TCvxBPlusPage& Page, int Pos, uint16_t PendingCost) {
  const int N = Page.Count();
  const bool Leaf = Page.IsLeaf();
  const int32_t Start = Page.ItemStart(0);
  const int32_t Room = Page.Site().PageSize() - Start - 2;
  const int32_t Total = Page.ItemEnd() - Start + 2 * N;
  auto Prefix = [&](int S) { return Page.ItemStart(S) - Start + 2 * S; };
  // Imbalance of a valid split index, -1 for an invalid one.
  auto Imbalance = [&](int S) -> int32_t {
    if (S < 0 || S >= N) return -1;
    int32_t Left = Prefix(S);
    int32_t Right = Total - (Leaf ? Prefix(S) : Prefix(S + 1));
    int LeftCount = S;
    int RightCount = Leaf ? N - S : N - S - 1;
    if (Pos <= S) {
      Left += PendingCost;
      ++LeftCount;
    } else {
      Right += PendingCost;
      ++RightCount;
    }
    if (LeftCount < 1 || RightCount < 1 || Left > Room || Right > Room) return -1;
    return std::abs(Left - Right);
  };
  const int32_t Middle = (Start + Page.ItemEnd()) / 2;
  int S = 0;
  while (S < N - 1 && Page.ItemStart(S + 1) < Middle) ++S;
  if (S == Pos - 1) S = Pos;
  if (Imbalance(S) >= 0) return S;
  int Best = -1;
  int32_t BestImbalance = std::numeric_limits<int32_t>::max();
  for (int Candidate = 0; Candidate < N; ++Candidate) {
    const int32_t Value = Imbalance(Candidate);
    if (Value >= 0 && Value < BestImbalance) {
      Best = Candidate;
      BestImbalance = Value;
    }
  }
  if (Best < 0) throw ECvxEngine(kErrItemTooLarge, TkqFormatArgs{FStorage->Name()});
  return Best;
}

// Splits the page of level L before the pending insert at Pos; on return L
// and Pos name the page (loaded in its level object) and position that take it.
void TCvxBPlusTree::Split(int& L, int& Pos, uint16_t PendingCost) {
  if (L == 0) {
    const int32_t NewRoot = TakeNewPage();
    const int32_t OldRoot = Level(0).PageNo();
    auto RootPage = std::make_unique<TCvxBPlusInnerPage>(FStorage->CreatePageSite(), FOnIsLess, FIsLessParam);
    RootPage->CreatePage(NewRoot);
    RootPage->SetChildPageNo(OldRoot);
    FPages.insert(FPages.begin(), std::move(RootPage));
    SetHeight(Height() + 1);
    WriteHeader(kHdrRoot, NewRoot);
    L = 1;
  }
  const int32_t NewPageNo = TakeNewPage();
  TCvxBPlusPage& Page = Level(L);
  // The page gives the new one the upper part of its range.
  DropKeptLeaf(Page.PageNo());
  const bool Leaf = Page.IsLeaf();
  const int S = ChooseSplitIndex(Page, Pos, PendingCost);
  const uint16_t SeparatorSize = Page.GetKeySize(S);
  const std::vector<uint8_t> Separator(Page.ItemAddress(S), Page.ItemAddress(S) + SeparatorSize);
  uint8_t Child[4];
  TkqMemory::WriteInt32(Child, 0, NewPageNo);
  const int HeightBefore = Height();
  // The separator goes right behind the split page's own child entry: with
  // equal separators an upper-bound position could lie behind a later child.
  const int ChildPos = PositionInParent(L);
  if (ChildPos == kNoPosition) RaiseDamaged();
  InsertIntoLevel(L - 1, Separator.data(), SeparatorSize, Child, ChildPos);
  L += Height() - HeightBefore;

  FWorkPageSite->InitPage(NewPageNo);
  InitializeRawPage(*FWorkPageSite, Leaf);
  int MovedFrom;
  if (Leaf) {
    Page.MoveItemsTo(*FWorkPageSite, S);
    MovedFrom = S;
  } else {
    Page.MoveItemsTo(*FWorkPageSite, S + 1);
    Page.DeleteKey(S);
    MovedFrom = S + 1;
  }
  if (Leaf ? Pos > MovedFrom : Pos >= MovedFrom) {
    FWorkPageSite->UnloadPage();
    Page.LoadPage(NewPageNo);
    Pos -= MovedFrom;
  }
}

// ---- deleting ---------------------------------------------------------------

bool TCvxBPlusTree::Delete(const void* Item, uint16_t ItemSize) {
  const int H = HeaderHeight();
  if (H == 0) return false;
  int P = 0;
  bool Bounded = false, Same = false;
  auto& Leaf = FindEqualRun(Item, P, &Bounded, true, ItemSize, &Same);
  if (!Same && !EndsEqualRun(Leaf, P, Bounded, Item, ItemSize)) return false;
  NotePlace(Leaf, P - 1, false);
  DeleteAt(Leaf, P - 1, Item);
  EndChange();
  return true;
}

// The item count is read while the header's copy holds: the delete and its
// merges leave it as it is. A leaf left too empty has the count written
// before the merges: a read of theirs that fails leaves a tree whose count
// is the items it holds, for the other readers of the storage until the undo.
bool TCvxBPlusTree::DeleteAt(TCvxBPlusLeafPage& Leaf, int K, const void* Item) {
  const int32_t Items = ItemsNow();
  Leaf.DeleteKey(K);
  const bool Stays = Leaf.Fill() >= 30;
  if (!Stays) {
    WriteHeader(kHdrItemCount, Items - 1);
    EnsurePath(Item);
    Rebalance(Height() - 1);
    return Stays;
  }
  if (FMayOweCount) {
    FCountOwed = true;
    FItemsOwed = Items - 1;
    return Stays;
  }
  WriteHeader(kHdrItemCount, Items - 1);
  return Stays;
}

TCvxTreeBase::TReplaced TCvxBPlusTree::ReplaceOrDeleteBeforeInsert(const void* Item, const void* NewItem,
                                                                   uint16_t ItemSize) {
  FMayOweCount = true;
  try {
    const TReplaced Done = ReplaceOrDelete(Item, NewItem, ItemSize);
    FMayOweCount = false;
    return Done;
  } catch (...) {
    FMayOweCount = false;
    throw;
  }
}

// Separators bound a leaf's items from outside: an item between two of the
// leaf's own items sorts within them too.
// Otherwise Item is deleted where the search found it, as Delete does.
TCvxTreeBase::TReplaced TCvxBPlusTree::ReplaceOrDelete(const void* Item, const void* NewItem, uint16_t ItemSize) {
  const int H = HeaderHeight();
  if (H == 0) return trNothing;
  FKept.Valid = false;
  int P = 0;
  bool Bounded = false, Same = false;
  // Item has ItemSize bytes, as NewItem has.
  auto& Leaf = FindEqualRun(Item, P, &Bounded, true, ItemSize, &Same);
  const int K = P - 1;
  if (!Same && !EndsEqualRun(Leaf, P, Bounded, Item, ItemSize)) return trNothing;
  const auto* New = static_cast<const uint8_t*>(NewItem);
  // ItemAddress's and ItemSize's reads, straight from the leaf's memory (the
  // page was found sound when it was loaded).
  const uint8_t* M = MemoryOf(Leaf.Site());
  const int32_t PageSize = Leaf.Site().PageSize();
  const auto Start = [&](int I) { return I == 0 ? kLeafItemOffset : ReadPos(M, PageSize, I); };
  const auto Size = [&](int I) { return Start(I + 1) - Start(I); };
  if (K >= 1 && K + 1 < Leaf.Count() && Leaf.GetKeySize(K) == ItemSize &&
      ItemLess(Leaf, M + Start(K - 1), Size(K - 1), New, ItemSize) &&
      ItemLess(Leaf, New, ItemSize, M + Start(K + 1), Size(K + 1))) {
    Leaf.OverwriteKey(K, NewItem, ItemSize);
    EndChange();
    return trReplaced;
  }
  const int Q = PlaceBeforeInLeaf(Leaf, K, New, ItemSize);
  NotePlace(Leaf, K, false);
  const int32_t Items = ItemsNow();
  const bool Stayed = DeleteAt(Leaf, K, Item);
  // The insert the caller would make next, as that insert makes it: in this
  // leaf at Q, with room for it now that Item's bytes are gone.
  if (Q > 0 && Stayed && Leaf.CanInsert(ItemSize)) {
    bool Unused;
    if (!TiedItems(New, ItemSize, static_cast<const uint8_t*>(Item), ItemSize, Unused)) FWitnessTaken = -1;
    NotePlace(Leaf, Q, true);
    InsertIntoLevel(H - 1, NewItem, ItemSize, nullptr, Q, &Leaf);
    WriteHeader(kHdrItemCount, Items);
    EndChange();
    return trReplaced;
  }
  EndChange();
  return trDeleted;
}

// Items 0 to Q - 1 sort up to NewItem, and Item (item K) after it: the
// separators around the leaf's range hold every item of the leaf between
// them (an item equal to the upper one may stay before it), so NewItem lies
// in that range and a descent for it ends in this leaf; an insert after the
// delete of item K puts it at Q (K and the items after it sort after
// NewItem, so Q stays). Item Q - 1 equal to NewItem under the order holds
// it, where the insert adds nothing.
int TCvxBPlusTree::PlaceBeforeInLeaf(TCvxBPlusLeafPage& Leaf, int K, const uint8_t* New, uint16_t ItemSize) {
  const uint8_t* M = MemoryOf(Leaf.Site());
  const int32_t PageSize = Leaf.Site().PageSize();
  if (K < 1 || K >= static_cast<uint16_t>(TkqMemory::ReadInt16(M, PageSize - 2))) return 0;
  // The page was found sound when it was loaded: its positions lie inside it.
  const auto Start = [&](int I) { return I == 0 ? kLeafItemOffset : ReadPos(M, PageSize, I); };
  const auto Size = [&](int I) { return Start(I + 1) - Start(I); };
  // The leaf's first item first: a moved key's new place usually lies in an
  // earlier leaf of its value's run, whose items there the numbers order.
  if (ItemLess(Leaf, New, ItemSize, M + kLeafItemOffset, Size(0)) ||
      !ItemLess(Leaf, New, ItemSize, M + Start(K), Size(K)) || ItemSize > MaxItemSize())
    return 0;
  const int Q = Leaf.UpperBound(New, FRecordNoTies ? ItemSize : 0);
  if (Q < 1 || Q > K) return 0;
  return ItemLess(Leaf, M + Start(Q - 1), Size(Q - 1), New, ItemSize) ? Q : 0;
}

void TCvxBPlusTree::Rebalance(int L) {
  if (L == 0) {
    auto& Root = Level(0);
    if (Root.Count() > 0) return;
    const int32_t NextRoot = Root.IsLeaf() ? 0 : Inner(0).GetChildPageNo(0);
    FreePage(Root.PageNo(), Root.Site());
    FPages.erase(FPages.begin());
    SetHeight(Height() - 1);
    WriteHeader(kHdrRoot, Height() == 0 ? 0 : NextRoot);
    return;
  }
  const int C = PositionInParent(L);
  if (C == kNoPosition) return;
  if (C < Level(L - 1).Count() && Merge(L, C)) return;
  if (C > 0) Merge(L, C - 1);
}

// Merges children I and I + 1 of the parent at level L - 1 into child I when
// they fit one page.
bool TCvxBPlusTree::Merge(int L, int I) {
  auto& Parent = Inner(L - 1);
  const int32_t RightNo = Parent.GetChildPageNo(I + 1);
  auto& Page = LoadLevel(L, Parent.GetChildPageNo(I));
  FWorkPageSite->LoadPage(CheckedPageNo(RightNo));
  CheckSite(*FWorkPageSite, Page.IsLeaf());
  const uint16_t SeparatorSize = Parent.GetKeySize(I);
  if (!Page.CanMerge(SeparatorSize, *FWorkPageSite)) return false;
  if (!Page.IsLeaf()) {
    uint8_t Child[4];
    TkqMemory::WriteInt32(Child, 0, FWorkPageSite->ReadInt32(0));
    Page.InsertKey(Page.Count(), Parent.ItemAddress(I), Child, SeparatorSize);
  }
  Page.AppendItemsFrom(*FWorkPageSite);
  FreePage(RightNo, *FWorkPageSite);
  Parent.DeleteKey(I);
  if (Parent.Fill() < 50) Rebalance(L - 1);
  return true;
}

// ---- searching --------------------------------------------------------------

// Moves the path from the current leaf to the next (or previous) one,
// climbing through the parents; false at the end of the tree.
bool TCvxBPlusTree::StepLeaf(bool Forward) {
  for (int Up = Height() - 1; Up > 0; --Up) {
    const int C = PositionInParent(Up);
    if (C == kNoPosition) return false;
    auto& Parent = Inner(Up - 1);
    if (Forward ? C < Parent.Count() : C > 0) {
      const int Child = Forward ? C + 1 : C - 1;
      LoadLevel(Up, Parent.GetChildPageNo(Child));
      SetPositionHint(Up, Child);
      Descend(Up, Forward);
      return true;
    }
  }
  return false;
}

// The current leaf, or the nearest one in the direction, that holds items. A
// leaf can be left empty when its parent has no other child to merge it with.
TCvxBPlusLeafPage* TCvxBPlusTree::SkipEmptyLeaves(bool Forward) {
  for (int32_t Steps = PageCount(); Steps > 0; --Steps) {
    auto& Leaf = LeafAt(Height() - 1);
    if (Leaf.Count() > 0) return &Leaf;
    if (!StepLeaf(Forward)) return nullptr;
  }
  RaiseDamaged();
}

TCvxBPlusLeafPage& TCvxBPlusTree::FindEqualRun(const void* Item, int& Pos, bool* Bounded, bool ForChange,
                                                uint16_t ItemSize, bool* Same) {
  auto& Leaf = ForChange ? LeafForChange(Item, true, ItemSize) : DescendByKey(Item);
  Pos = ForChange ? UpperBoundAtPlace(Leaf, Item, ItemSize) : 0;
  if (Same) *Same = Pos > 0;
  if (Pos == 0) Pos = Leaf.UpperBound(Item, FRecordNoTies ? ItemSize : 0);
  if (Bounded) *Bounded = Pos > 0;
  if (Pos > 0) return Leaf;
  // The way back steps through the parents.
  EnsurePath(Item);
  return EqualRunBefore(Leaf, Item, Pos);
}

// The upper bound's search compared the item before its position with Item
// and found it not above: equal when not below. The last item of an earlier
// leaf is asked both ways.
bool TCvxBPlusTree::EndsEqualRun(TCvxBPlusLeafPage& Leaf, int Pos, bool Bounded, const void* Item,
                                 uint16_t ItemSize) {
  if (Pos <= 0) return false;
  const uint8_t* Before = Leaf.ItemAddress(Pos - 1);
  return Bounded ? !ItemLess(Leaf, Before, Leaf.ItemSize(Pos - 1), static_cast<const uint8_t*>(Item), ItemSize)
                 : Equal(Before, Item);
}

// Every item of Leaf, where the path stands, is greater than Item: the run
// of equal items, if any, ends in an earlier leaf, since separators equal to
// Item send the descent to the right.
TCvxBPlusLeafPage& TCvxBPlusTree::EqualRunBefore(TCvxBPlusLeafPage& Leaf, const void* Item, int& Pos) {
  Pos = 0;
  if (!StepLeaf(false)) return Leaf;
  TCvxBPlusLeafPage* Previous = SkipEmptyLeaves(false);
  if (!Previous) return DescendByKey(Item);
  Pos = Previous->Count();
  return *Previous;
}

int16_t TCvxBPlusTree::FindFirst(void* Item, int32_t MaxSize) {
  if (Height() == 0) return NO_ITEM;
  LoadLevel(0, Root());
  Descend(0, true);
  TCvxBPlusLeafPage* Leaf = SkipEmptyLeaves(true);
  if (!Leaf) return NO_ITEM;
  return Deliver(*Leaf, 0, Item, MaxSize);
}

int16_t TCvxBPlusTree::FindLast(void* Item, int32_t MaxSize) {
  if (Height() == 0) return NO_ITEM;
  LoadLevel(0, Root());
  Descend(0, false);
  TCvxBPlusLeafPage* Leaf = SkipEmptyLeaves(false);
  if (!Leaf) return NO_ITEM;
  return Deliver(*Leaf, Leaf->Count() - 1, Item, MaxSize);
}

int16_t TCvxBPlusTree::Find(const void* Item, void* FoundItem, int32_t FoundSize) {
  if (Height() == 0) return NO_ITEM;
  auto* Leaf = &DescendByKey(Item);
  int P = Leaf->UpperBound(Item);
  if (P > 0) {
    // The search found item P - 1 not above Item: equal when not below it.
    if (!Leaf->IsLess(Leaf->ItemAddress(P - 1), Item)) {
      CopyItem(*Leaf, P - 1, FoundItem, FoundSize);
      return FOUND;
    }
  } else {
    auto& Found = EqualRunBefore(*Leaf, Item, P);
    if (P > 0 && Equal(Found.ItemAddress(P - 1), Item)) {
      CopyItem(Found, P - 1, FoundItem, FoundSize);
      return FOUND;
    }
    Leaf = &DescendByKey(Item);
    P = Leaf->UpperBound(Item);
  }
  if (P < Leaf->Count()) {
    CopyItem(*Leaf, P, FoundItem, FoundSize);
    return FOUND;
  }
  // Every item of this leaf is below Item: the answer opens a later leaf.
  TCvxBPlusLeafPage* Next = StepLeaf(true) ? SkipEmptyLeaves(true) : nullptr;
  if (!Next) return NO_ITEM;
  CopyItem(*Next, 0, FoundItem, FoundSize);
  return FOUND;
}

// The successor follows the last item equal to Item; it must sort after
// Item, or the tree is out of order and a scan would never end.
int16_t TCvxBPlusTree::FindNext(const void* Item, void* SuccItem, int32_t SuccSize) {
  if (const int16_t Stepped = StepKept(Item, true, SuccItem, SuccSize); Stepped != NO_STEP) return Stepped;
  FKept.Valid = false;
  if (Height() == 0) return NO_ITEM;
  int P = 0;
  auto& Leaf = FindEqualRun(Item, P);
  if (P == 0 || !Equal(Leaf.ItemAddress(P - 1), Item)) return NOT_IN_TREE;
  TCvxBPlusLeafPage* Next = &Leaf;
  if (P >= Leaf.Count()) {
    Next = StepLeaf(true) ? SkipEmptyLeaves(true) : nullptr;
    if (!Next) return NO_ITEM;
    P = 0;
  }
  if (!Next->IsLess(Item, Next->ItemAddress(P))) RaiseDamaged();
  return Deliver(*Next, P, SuccItem, SuccSize);
}

int16_t TCvxBPlusTree::FindPrev(const void* Item, void* PrevItem, int32_t PrevSize) {
  if (const int16_t Stepped = StepKept(Item, false, PrevItem, PrevSize); Stepped != NO_STEP) return Stepped;
  FKept.Valid = false;
  if (Height() == 0) return NO_ITEM;
  int P = 0;
  auto& Leaf = FindEqualRun(Item, P);
  if (P == 0 || !Equal(Leaf.ItemAddress(P - 1), Item)) return NOT_IN_TREE;
  // The predecessor precedes the whole run of items equal to Item, which
  // may reach back over several leaves; it must sort before Item.
  TCvxBPlusLeafPage* Prev = &Leaf;
  P -= 1;
  for (int32_t Leaves = PageCount(); Equal(Prev->ItemAddress(P), Item);) {
    if (--P >= 0) continue;
    if (--Leaves < 0) RaiseDamaged();
    Prev = StepLeaf(false) ? SkipEmptyLeaves(false) : nullptr;
    if (!Prev) return NO_ITEM;
    P = Prev->Count() - 1;
  }
  if (!Prev->IsLess(Prev->ItemAddress(P), Item)) RaiseDamaged();
  return Deliver(*Prev, P, PrevItem, PrevSize);
}

int32_t TCvxBPlusTree::CalcItemSequenceNo(const void* Item) {
  if (Height() == 0) return 0;
  LoadLevel(0, Root());
  auto& Leaf = Descend(0, true);
  int32_t Count = 1;
  for (int32_t Leaves = PageCount(); Leaves > 0; --Leaves) {
    const int N = Leaf.Count();
    for (int K = 0; K < N; ++K, ++Count) {
      const uint8_t* Current = Leaf.ItemAddress(K);
      if (!Leaf.IsLess(Current, Item)) return Equal(Current, Item) ? Count : 0;
    }
    const int32_t Next = Leaf.NextLeaf();
    if (Next == 0) return 0;
    Leaf.LoadPage(CheckedPageNo(Next));
    CheckPage(Leaf);
  }
  RaiseDamaged();
}

void TCvxBPlusTree::Check(int32_t& ItemCount, int32_t& WrongSortCount) {
  ItemCount = 0;
  WrongSortCount = 0;
  if (Height() == 0) return;
  LoadLevel(0, Root());
  Descend(0, true);
  int32_t Leaves = PageCount();
  do {
    if (--Leaves < 0) RaiseDamaged();
    auto& Leaf = LeafAt(Height() - 1);
    const int N = Leaf.Count();
    for (int K = 0; K < N; ++K) {
      const uint8_t* Current = Leaf.ItemAddress(K);
      if (ItemCount > 0 && !Leaf.IsLess(FItemBuffer.data(), Current)) ++WrongSortCount;
      Leaf.GetItem(K, FItemBuffer.data(), static_cast<int32_t>(FItemBuffer.size()));
      ++ItemCount;
    }
  } while (StepLeaf(true));
}

// ---- lifecycle --------------------------------------------------------------

void TCvxBPlusTree::New(int32_t PageSize, const void* CompareParam) {
  if (PageSize < MIN_PAGE_SIZE || PageSize > MAX_PAGE_SIZE)
    throw std::invalid_argument("B+ tree page size must lie between 256 and 65536 bytes");
  auto Site = FStorage->CreatePageSite();
  Site->InitPage(0);
  Site->WriteInt32(FOffset + kHdrPageSize, PageSize);
  Site->WriteInt16(FOffset + kHdrHeight, 0);
  Site->WriteInt32(FOffset + kHdrPageCount, 1);
  Site->WriteInt32(FOffset + kHdrRoot, 0);
  Site->WriteInt32(FOffset + kHdrFreeList, 0);
  Site->WriteInt32(FOffset + kHdrItemCount, 0);
  Site->UnloadPage();
  FStorage->Flush();
  Site.reset();
  Open(CompareParam);
}

void TCvxBPlusTree::Open(const void* CompareParam) {
  DropKeptLeaves();
  FCountOwed = false;
  FIsLessParam = CompareParam;
  FWorkPageSite = FStorage->CreatePageSite();
  FHeaderPageSite = FStorage->CreatePageSite();
  FHeaderPageSite->LoadPage(0);
  FValueSize = 0;
  FPages.clear();
  FPages.resize(10);
  const int32_t Size = PageSize();
  if (Size < MIN_PAGE_SIZE || Size > MAX_PAGE_SIZE) {
    Close();
    throw std::runtime_error("B+ tree header is damaged");
  }
  FItemBuffer.assign(static_cast<size_t>(Size), 0);
}

void TCvxBPlusTree::Preload() {
  const int32_t Count = PageCount();
  for (int32_t PageNo = 1; PageNo < Count; ++PageNo) FWorkPageSite->LoadPage(PageNo);
}

void TCvxBPlusTree::Flush() {
  FStorage->Flush();
  const int32_t Count = PageCount();
  if (FStorage->PageCount() != Count) {
    FStorage->SetPageCount(Count);
    FStorage->Flush();
  }
}

void TCvxBPlusTree::Undo() {
  DropKeptLeaves();
  FCountOwed = false;
  FStorage->Undo();
}

void TCvxBPlusTree::Update() {
  DropKeptLeaves();
  FCountOwed = false;
  FWorkPageSite->UnloadPage();
  FHeaderPageSite->UnloadPage();
  FPages.clear();
  FPages.resize(10);
  FStorage->Invalidate();
  FHeaderPageSite->LoadPage(0);
}

void TCvxBPlusTree::UpdateDir() { FStorage->UpdateDir(); }

void TCvxBPlusTree::Close() {
  DropKeptLeaves();
  FCountOwed = false;
  FPages.clear();
  FHeaderPageSite.reset();
  FWorkPageSite.reset();
  FItemBuffer.clear();
}

void TCvxBPlusTree::Clear() {
  DropKeptLeaves();
  FPages.clear();
  FPages.resize(10);
  SetHeight(0);
  WriteHeader(kHdrFreeList, 0);
  WriteHeader(kHdrPageCount, 1);
  WriteHeader(kHdrItemCount, 0);
  FStorage->SetPageCount(1);
}
