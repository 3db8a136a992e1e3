/*
 * Keeps all elements in one deque and threads two chains through them: Next holds the collection
 * order, while Rest is relinked by the merge sort and followed by the reader. A sort runs from
 * InitSort through ToSort and SortStart to FromSort, then ExitSort. Nested sorts use the deque
 * like a stack: the inner sort's elements lie at the back and are removed before the outer sort
 * goes on.
 */
#include "CvxSorter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {
// Keeps 2 + 2 * length within the int16_t size that ToSort takes: 16382 characters need 32766
// bytes.
constexpr int32_t kMaxSortStrLen = (32767 - 2) / 2;
}

TCvxSorter::TCvxSorter(TCvxStack* Stack) : FStack(Stack), SortVar(&SortList) {}

void TCvxSorter::ResetList() {
  SortList = SList();
  FSortError = false;
  SortVar = &SortList;
}

void TCvxSorter::InitSort() {
  if (FStack) {
    // ExitSort pops these three in reverse, so both sequences must change together.
    FStack->Push(&SortList, sizeof(SortList));
    FStack->Push(&SortVar, sizeof(SortVar));
    FStack->Push(&FSortError, sizeof(FSortError));
  } else {
    ClearSort();
  }
  ResetList();
}

void TCvxSorter::ExitSort() {
  // Must come before the pops: ClearSort counts the inner sort's elements through SortList, which
  // the last Pop overwrites.
  ClearSort();
  if (!FStack) return;
  FStack->Pop(&FSortError, sizeof(FSortError));
  FStack->Pop(&SortVar, sizeof(SortVar));
  FStack->Pop(&SortList, sizeof(SortList));
}

void TCvxSorter::ToSort(const void* V, int16_t Size) {
  if (Size < 0) throw std::invalid_argument("sort element with a negative size");
  TCvxSortElement& E = FElements.emplace_back();
  E.Size = Size;
  E.Inhalt = std::make_unique<uint8_t[]>(Size);
  if (Size > 0) std::memcpy(E.Inhalt.get(), V, Size);
  if (!SortList.Start) {
    SortList.Start = &E;
  } else {
    // The current sort's elements are the last in the store, so the one
    // before E is the tail of the collection order.
    FElements[FElements.size() - 2].Next = &E;
  }
  if (SortList.Ende)
    SortList.Ende->Rest = &E;
  else
    SortList.Anfang = &E;
  SortList.Ende = &E;
  // Aktuell is also empty once the reader has passed the end, so an element added then is the next
  // one read.
  if (!SortList.Aktuell) SortList.Aktuell = &E;
}

void TCvxSorter::WStrToSort(const std::u16string& WStr) {
  if (WStr.size() > static_cast<size_t>(kMaxSortStrLen)) throw std::length_error("sort string too long");
  const uint16_t Length = static_cast<uint16_t>(WStr.size());
  const int16_t Size = static_cast<int16_t>(2 + 2 * Length);
  auto Buffer = std::make_unique<uint8_t[]>(Size);
  std::memcpy(Buffer.get(), &Length, 2);
  if (Length > 0) std::memcpy(Buffer.get() + 2, WStr.data(), 2 * Length);
  ToSort(Buffer.get(), Size);
}

TCvxSortElement* TCvxSorter::MergeSort(TCvxSortElement* Head, const TCompareFunction& Less, uint16_t Options) {
  if (!Head || !Head->Rest) return Head;
  TCvxSortElement* First = nullptr;
  TCvxSortElement* Second = nullptr;
  TCvxSortElement** FirstTail = &First;
  TCvxSortElement** SecondTail = &Second;
  bool ToFirst = true;
  // Deals the elements out by turns, so the halves differ by one at most and the recursion depth
  // grows with the logarithm of the count. Equal elements can change places: a, b, c split into a,
  // c and b, and come out as a, c, b.
  for (TCvxSortElement* P = Head; P;) {
    TCvxSortElement* Following = P->Rest;
    TCvxSortElement**& Tail = ToFirst ? FirstTail : SecondTail;
    *Tail = P;
    Tail = &P->Rest;
    ToFirst = !ToFirst;
    P = Following;
  }
  *FirstTail = nullptr;
  *SecondTail = nullptr;
  First = MergeSort(First, Less, Options);
  Second = MergeSort(Second, Less, Options);

  TCvxSortElement* Merged = nullptr;
  TCvxSortElement** Tail = &Merged;
  while (First && Second) {
    bool Unique = false;
    const bool SecondFirst = Less(Second->Inhalt.get(), First->Inhalt.get(), SortVar, Options, Unique);
    TCvxSortElement*& Taken = SecondFirst ? Second : First;
    *Tail = Taken;
    // Tail needs the address of this element's Rest before Taken, a reference to First or Second,
    // moves on.
    Tail = &Taken->Rest;
    Taken = Taken->Rest;
  }
  *Tail = First ? First : Second;
  return Merged;
}

void TCvxSorter::SortStart(const TCompareFunction& Less, uint16_t Options) {
  SortList.Anfang = MergeSort(SortList.Anfang, Less, Options);
  // Merging relinks Rest without tracking the last element, and ToSort needs Ende to append.
  TCvxSortElement* Tail = SortList.Anfang;
  while (Tail && Tail->Rest) Tail = Tail->Rest;
  SortList.Ende = Tail;
  SortList.Aktuell = SortList.Anfang;
}

int16_t TCvxSorter::FromSort(void* V) {
  TCvxSortElement* E = SortList.Aktuell;
  if (!E) {
    FSortError = true;
    return -1;
  }
  if (E->Size > 0) std::memcpy(V, E->Inhalt.get(), E->Size);
  SortList.Aktuell = E->Rest;
  return E->Size;
}

void TCvxSorter::WStrFromSort(std::u16string& WStr) {
  TCvxSortElement* E = SortList.Aktuell;
  WStr.clear();
  if (!E) {
    FSortError = true;
    return;
  }
  uint16_t Length = 0;
  if (E->Size >= 2) std::memcpy(&Length, E->Inhalt.get(), 2);
  Length = static_cast<uint16_t>(std::min<int32_t>(Length, (E->Size - 2) / 2));
  WStr.resize(Length);
  if (Length > 0) std::memcpy(WStr.data(), E->Inhalt.get() + 2, 2 * Length);
  SortList.Aktuell = E->Rest;
}

void TCvxSorter::ClearSort() {
  size_t Count = 0;
  for (TCvxSortElement* P = SortList.Start; P; P = P->Next) ++Count;
  // Cutting a deque at its end leaves the remaining elements where they are, so the links of
  // parked sorts stay valid.
  FElements.resize(FElements.size() - Count);
  SortList = SList();
  FSortError = false;
}
