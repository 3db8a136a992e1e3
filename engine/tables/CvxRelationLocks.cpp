/*
 * Orders bookmark lists by an index order, either sorting a whole list through the session's
 * sorter or placing one record into an ordered list by binary search. Both routes read each record
 * into the relation's own record buffer and build its key there, so whatever that buffer held is
 * lost.
 */
#include "engine/tables/CvxRelationLocks.h"

#include <memory>
#include <vector>

#include "engine/foundation/CvxBookmarkList.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"

namespace {

// Runs the session's sorter over one sort, ended whatever happens.
class TSortScope {
 public:
  TSortScope(TCvxSorter& Sorter, TCvxSortDef& Def) : FSorter(Sorter) {
    FSorter.InitSort();
    FSorter.InitSortVar(&Def);
  }
  ~TSortScope() { FSorter.ExitSort(); }
  TSortScope(const TSortScope&) = delete;
  TSortScope& operator=(const TSortScope&) = delete;

 private:
  TCvxSorter& FSorter;
};

}  // namespace

// A calculated order is prepared for the relation here, as a key cannot be
// built from an unprepared calculation.
int16_t SortBookmarks(TCvxRelation& Relation, const std::u16string& IndexExpression, TCvxBookmarkList& Bookmarks) {
  std::unique_ptr<TCvxSortDef> Def;
  const int16_t Defined = CalcIndexDefinition(Relation, IndexExpression, false, Def);
  if (Defined < 0) return Defined;
  const TRelationLock Lock(Relation, TRelationLock::lkRead);
  if (!Lock.Held()) return Lock.Result();
  int16_t Result = 0;
  try {
    if (Def->IsCalculated) PrepareIndexCalculation(Relation, *Def);
    TCvxSorter& Sorter = Relation.Services()->Sorter();
    // Declared after the lock, so the sorter is ended before the lock is given back, on an early
    // return or an exception too.
    TSortScope Sort(Sorter, *Def);
    std::vector<uint8_t> Key(static_cast<size_t>(Def->Size()), 0);
    auto& Info = *reinterpret_cast<TCvxLongIndexInfo*>(Key.data());
    for (int32_t Slot = Bookmarks.FindFirst(); Slot >= 0; Slot = Bookmarks.FindNext(Slot)) {
      const int32_t RecNo = Bookmarks.GetItem(Slot);
      Result = Relation.ReadRecord(RecNo, Relation.RecBuffer());
      const int16_t Length = CalcIndexInfo(Relation, Relation.RecBuffer(), *Def, RecNo, Info);
      if (Length < 0) return Length;
      Sorter.ToSort(Key.data(), static_cast<int16_t>(Length + 4));
    }
    // The list is the source until the last key is in the sorter, so a key that cannot be built
    // returns above with the list unchanged.
    Bookmarks.Clear();
    Sorter.SortStart(SortKeyOrder(Relation), 0);
    while (!Sorter.SortEmpty()) {
      Sorter.FromSort(Key.data());
      // The record number given to CalcIndexInfo travels with its key and is read back here.
      Bookmarks.Append(Info.DateiVerweis);
    }
  } catch (const ECvxEngine& E) {
    return Relation.Services()->SetLastError(E);
  }
  return Result;
}

void InsertRecordIntoBookmarks(TCvxRelation& Relation, int32_t RecNo, TCvxBookmarkList& Bookmarks,
                               TCvxIndexNo IndexNo) {
  Bookmarks.Compress();
  const TRelationLock Lock(Relation, TRelationLock::lkRead);
  if (!Lock.Held()) return;
  TCvxLongIndexInfo* NewKey = Relation.GetIndexWorkInfo(IndexNo, 0);
  TCvxLongIndexInfo* Other = Relation.GetIndexWorkInfo(IndexNo, 1);
  const TCvxSortDef& Def = *Relation.GetIndexFile(IndexNo)->IndexDef();
  uint8_t* Buffer = Relation.RecBuffer();
  auto KeyOf = [&](int32_t Number, TCvxLongIndexInfo& Into) {
    Relation.ReadRecord(Number, Buffer);
    CalcIndexInfo(Relation, Buffer, Def, Number, Into);
  };
  auto Less = [&](const TCvxLongIndexInfo& A, const TCvxLongIndexInfo& B) {
    bool Unique = true;
    return IndexLess(Relation, &A, &B, Def, TStrCmpOptions(), Unique);
  };
  KeyOf(RecNo, *NewKey);
  const int32_t Count = Bookmarks.Count();
  int32_t Lo = 0, Hi = Count;
  // With four items and a key that belongs between items 1 and 2, Mid 2 sets Hi to 2, Mid 1 sets
  // Lo to 1, and the test below moves Lo to 2.
  while (Lo + 1 < Hi) {
    const int32_t Mid = (Lo + Hi) / 2;
    KeyOf(Bookmarks.GetItem(Mid), *Other);
    if (Less(*NewKey, *Other))
      Hi = Mid;
    else
      Lo = Mid;
  }
  // The loop can end with item 0 never compared, and this settles it. An empty list skips the test
  // and inserts at 0.
  if (Lo < Count) {
    KeyOf(Bookmarks.GetItem(Lo), *Other);
    if (!Less(*NewKey, *Other)) ++Lo;
  }
  Bookmarks.InsertAt(Lo, RecNo);
}
