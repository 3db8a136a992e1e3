// TCvxCursor's lists: marks, access orders, sort orders and key ranges, the
// pending and active filter lists and their rebuilding, and the keeping of
// the lists in step with posted and deleted records.
#include <stdexcept>

#include "engine/access/cursor/CvxCursor.h"
#include "engine/foundation/CvxCollation.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxFulltextResult.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/CvxRelationLocks.h"

namespace {

// How a filter result meets a list: added to it, or used to keep only the entries both have. The
// value is handed on as it is to Hits.ApplyToBookmarks, so it cannot be renumbered here alone.
constexpr int16_t MODE_ADD = 1;
constexpr int16_t MODE_INTERSECT = 6;
// Passed as the reference of a range's upper bound, where the lower bound gets 1.
constexpr int32_t MAX_REFERENCE = 0x7FFFFFFF;
// The access id of the bookmark list.
constexpr TCvxSortNo BOOKMARK_ORDER = 101;

std::unique_ptr<TCvxBookmarkList> NewList() {
  return std::make_unique<TCvxBookmarkList>(TCvxCursor::CVX_MARKS_CAPACITY);
}

// A record may be marked more than once (marking does not look for an
// earlier mark), so unmarking and renumbering touch every entry of it.
void DeleteEvery(TCvxBookmarkList& Marks, int32_t RecNo) {
  // The search starts afresh after each deletion, as the entries behind the deleted one change
  // their index. Each pass removes one entry, so the loop ends when none is left.
  for (int32_t Index = Marks.Find(RecNo); Index >= 0; Index = Marks.Find(RecNo)) Marks.DeleteAt(Index);
}

// From and To must differ: otherwise Find would return the entry just written again and the loop
// would never end. RecordDeleted compares the two numbers before it calls this.
void ReplaceEvery(TCvxBookmarkList& Marks, int32_t From, int32_t To) {
  for (int32_t Index = Marks.Find(From); Index >= 0; Index = Marks.Find(From)) Marks.SetItem(Index, To);
}

}  // namespace

// ---- Marks

void TCvxCursor::AddMark(int32_t RecNo) {
  // Only numbers from 1 to the highest record number can be marked; with any other number the list
  // stays as it was.
  if (RecNo < 1 || RecNo > Relation()->HighestRecordNo()) throw ECvxEngine(19, TkqFormatArgs{});
  FUserBookmarks->Append(RecNo);
  // From here on the pending list counts as made by hand. If it stayed tfkStatic, the next
  // RefreshUserStatic would clear it and rebuild it from the condition, losing the mark.
  FUserFilterKind = tfkBookmarks;
}

void TCvxCursor::RemoveMark(int32_t RecNo) {
  DeleteEvery(*FUserBookmarks, RecNo);
  FUserFilterKind = tfkBookmarks;
}

int16_t TCvxCursor::ToggleMark(int32_t RecNo) {
  // A record marked several times loses all its entries in one call, so a toggle never leaves it
  // half marked.
  if (FUserBookmarks->Find(RecNo) >= 0)
    DeleteEvery(*FUserBookmarks, RecNo);
  else
    FUserBookmarks->Append(RecNo);
  return 0;
}

int16_t TCvxCursor::Unmark() {
  FUserBookmarks->Clear();
  return 0;
}

int32_t TCvxCursor::GetMarks(int32_t* Buffer) const {
  // No size is passed along, so the buffer must have room for Count() numbers.
  FUserBookmarks->WriteTo(Buffer);
  return FUserBookmarks->Count();
}

int16_t TCvxCursor::SortMarks(const std::u16string& SortOrder) {
  return SortBookmarks(*Relation(), SortOrder, *FUserBookmarks) < 0 ? CVX_CUR_ENGINE_ERROR : 0;
}

void TCvxCursor::ExchangeMarks(TCvxAccessor& Accessor) {
  // The two lists change owners: the accessor gets the cursor's marks, and the cursor keeps what
  // the accessor held. FUserBookmarks is empty while the call runs.
  FUserBookmarks = Accessor.ExchangeBookmarks(std::move(FUserBookmarks));
}

void TCvxCursor::RecordDeleted(TCvxAccessor*, int32_t DeletedRecordNo, int32_t MovedRecordNo) {
  // There are three outcomes: all later records moved down by one, one record moved into the gap,
  // or nothing moved.
  if (MovedRecordNo == RECORDS_MOVED_DOWN) {
    // The records after the deleted one moved down a number: the marks follow.
    FUserBookmarks->RemoveMovingDown(DeletedRecordNo);
    // With 0 the renumbering below is skipped, and the change callback gets 0 as well, not the
    // special value.
    MovedRecordNo = 0;
  } else {
    DeleteEvery(*FUserBookmarks, DeletedRecordNo);
  }
  // This has to follow the deletion. With marks on 5 and 9, deleting 5 and moving 9 into its place
  // first leaves 9, which then becomes 5. In the other order the renumbered mark would be deleted
  // too.
  if (MovedRecordNo > 0 && MovedRecordNo != DeletedRecordNo) ReplaceEvery(*FUserBookmarks, MovedRecordNo, DeletedRecordNo);
  // Only the marks were adjusted here. The flag makes the next Refresh rebuild the filter lists.
  FDirtyFlag = true;
  if (FOnChangeProc)
    FOnChangeProc(static_cast<uint16_t>(Catalog()->Handle()), FTableHdl, DeletedRecordNo, MovedRecordNo);
}

// ---- Access, sort orders and ranges

int16_t TCvxCursor::SetAccess(const std::u16string& Name, bool SwitchMarks) {
  TCvxRelation& Rel = *Relation();
  // With a negative record count the name is not looked at: access goes through the id index, and
  // the marks stay where they are.
  if (Rel.RecordCount() < 0) {
    FAccessor->SetAccess(tatIndex, Rel.IdIndexNo(), false);
    return 0;
  }
  TCvxAccessType Type = tatIndex;
  TCvxIndexNo IndexNo = -1;
  // An empty name and "Nummer" both mean record number order, "Markierung" means the marks, and
  // any other name is looked up among the indexes. An index with one of these two names therefore
  // cannot be reached here.
  if (Name.empty() || CompareIdentifiers(Name, u"Nummer") == 0) {
    Type = tatRecordNo;
  } else if (CompareIdentifiers(Name, u"Markierung") == 0) {
    Type = tatBookmarks;
  } else {
    // The first index with the name ends the search. Numbers without an index file are passed
    // over.
    for (int16_t No = Rel.FirstIndexNo(); No <= Rel.LastIndexNo() && IndexNo < 0; ++No) {
      const TCvxIndexFile* File = Rel.GetIndexFile(static_cast<TCvxIndexNo>(No));
      if (File && CompareIdentifiers(File->Name(), Name) == 0) IndexNo = static_cast<TCvxIndexNo>(No);
    }
    if (IndexNo < 0) return CVX_CUR_INVALID_ACCESS;
  }
  if (Type == tatBookmarks) {
    // The marks can only be chosen by a caller that also lets them move into the accessor.
    if (!SwitchMarks) return CVX_CUR_INVALID_ACCESS;
    FUserBookmarks = FAccessor->ExchangeBookmarks(std::move(FUserBookmarks));
    FUserBookmarks->Clear();
  } else if (SwitchMarks && FAccessor->AccessType() == tatBookmarks) {
    // Leaving the marks takes them back from the accessor into the cursor. The list the accessor
    // receives in return is emptied, so no old entries remain in it.
    FUserBookmarks = FAccessor->ExchangeBookmarks(std::move(FUserBookmarks));
    FAccessor->Bookmarks().Clear();
  }
  if (Type == tatBookmarks)
    FAccessor->SetAccess(BOOKMARK_ORDER, false);
  else
    FAccessor->SetAccess(Type, IndexNo, false);
  return 0;
}

int16_t TCvxCursor::SetIndex(const std::u16string& IndexName, bool Reverse) {
  // The index is not set directly. Its specification becomes FSorting, and Rebuild looks up the
  // index from that, so that links and filter lists follow the same order. An empty name leaves
  // FSorting empty, which means record number order.
  TCvxRelation& Rel = *Relation();
  std::u16string SortOrder;
  if (!IndexName.empty()) {
    const int16_t IndexNo = GetIndexNo(Rel, IndexName);
    if (IndexNo < 0 || !CheckIndexOpen(Rel, static_cast<TCvxIndexNo>(IndexNo), false)) return CVX_CUR_INDEX_MISSING;
    SortOrder = GetIndexSpecification(Rel, static_cast<TCvxIndexNo>(IndexNo), false, false, 0, Reverse);
  }
  // An unchanged order returns early and saves a complete rebuild.
  if (SortOrder == FSorting) return 0;
  FSorting = SortOrder;
  try {
    Rebuild();
  } catch (const ECvxEngine& E) {
    Catalog()->Services()->SetLastError(E);
    // Engine errors come back as negative numbers: code 6 is returned as -6, and the full error is
    // kept in the catalog's services.
    return static_cast<int16_t>(-E.Code());
  }
  return 0;
}

int16_t TCvxCursor::SetSortOrder(const std::u16string& SortOrder) {
  if (SortOrder.empty()) {
    SetIndex(u"", false);
    return 0;
  }
  TCvxRelation& Rel = *Relation();
  bool Reverse = false;
  const TCvxSortNo IndexNo = FindIndex(Rel, SortOrder, tifoCreate, Reverse);
  const TCvxIndexFile* File = IndexNo >= 0 ? Rel.GetIndexFile(static_cast<TCvxIndexNo>(IndexNo)) : nullptr;
  if (!File) return CVX_CUR_INVALID_INDEX_DEF;
  // Going through the index name stores the specification SetIndex derives from the index, not the
  // caller's wording, so the comparison with FSorting there works on one form.
  SetIndex(File->Name(), Reverse);
  return 0;
}

int16_t TCvxCursor::SetUserRange(const uint8_t* RangeLower, const uint8_t* RangeUpper, int16_t FieldCountStart,
                                 int16_t FieldCountEnd) {
  // A range is made of index keys, so it can only be set while the accessor walks an index.
  if (FAccessor->AccessType() != tatIndex) return CVX_CUR_INVALID_ACCESS;
  TCvxRelation& Rel = *Relation();
  const TCvxIndexNo IndexNo = FAccessor->CurrentIndexNo();
  const TCvxIndexFile* File = Rel.GetIndexFile(IndexNo);
  if (!File || !File->IndexDef()) throw std::out_of_range("Index number out of range");
  const TCvxSortDef& Def = *File->IndexDef();
  const auto Levels = static_cast<int16_t>(Def.LevelCount);
  // Both bounds are computed from the caller's values and then completed for the index. A field
  // count of 0 or less means all levels: with three levels, a start count of 0 becomes 3, while an
  // end count of 2 stays 2. The last argument tells the upper bound from the lower one.
  CheckEngineResult(CalcIndexInfo(Rel, RangeLower, Def, 1, *FUserRangeLower));
  CompleteIndexInfo(Rel, *FUserRangeLower, IndexNo, FieldCountStart <= 0 ? Levels : FieldCountStart, false);
  CheckEngineResult(CalcIndexInfo(Rel, RangeUpper, Def, MAX_REFERENCE, *FUserRangeUpper));
  CompleteIndexInfo(Rel, *FUserRangeUpper, IndexNo, FieldCountEnd <= 0 ? Levels : FieldCountEnd, true);
  ApplyUserRange();
  return 0;
}

void TCvxCursor::ClearUserRange() {
  // A DateiVerweis of 0 stands for "no range". ApplyUserRange tests the lower bound only.
  FUserRangeLower->DateiVerweis = 0;
  FUserRangeUpper->DateiVerweis = 0;
  FAccessor->ClearRange();
}

void TCvxCursor::ApplyUserRange() {
  if (FUserRangeLower->DateiVerweis > 0)
    FAccessor->SetRange(FAccessor->CurrentIndexNo(), FUserRangeLower.get(), FUserRangeUpper.get());
  else
    FAccessor->ClearRange();
  // Setting or clearing the range leaves the accessor on the first record. Rebuild therefore calls
  // this before it looks for the remembered record.
  FAccessor->First();
}

void TCvxCursor::SetSortedAccess() {
  // Without a sort order the records come in record number order, which needs no index.
  if (FSorting.empty()) {
    FAccessor->SetAccess(tatRecordNo, -1, false);
    return;
  }
  bool Reverse = false;
  const TCvxSortNo IndexNo = FindIndex(*Relation(), FSorting, tifoCreate, Reverse);
  if (IndexNo < 0) throw ECvxEngine(6, TkqFormatArgs{FSorting});
  FAccessor->SetAccess(tatIndex, static_cast<TCvxIndexNo>(IndexNo), Reverse);
}

// ---- Rebuilding

void TCvxCursor::Rebuild() {
  // Read before Reset, so that the cursor can be brought back at the end.
  const int32_t Remembered = FAccessor->RecordNo();
  // Reset drops the accessor's filter and list; an incremental filter and a
  // list of marks in force are kept, as nothing else would bring them back.
  std::unique_ptr<TCvxCondition> Incremental =
      FActiveFilterKind == tfkIncremental ? FAccessor->ExchangeFilter(nullptr) : nullptr;
  std::unique_ptr<TCvxBookmarkList> ActiveMarks =
      FActiveFilterKind == tfkBookmarks ? FAccessor->ExchangeBookmarks(NewList()) : nullptr;
  FAccessor->Reset();
  // The link comes before the filters, because it may leave the accessor on a list of its own. The
  // static lists below are then narrowed to that list.
  if (FParentTableHdl > 0) {
    FLinkResult = ApplyLink(FParentTableHdl, FParentRecNo, FSorting, FStaticLink);
    if (FLinkResult < 0) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  }
  if (FUserFilterKind == tfkStatic) {
    int16_t Mode = MODE_ADD;
    FUserBookmarks->Clear();
    // The pending list starts as a copy of the list the link produced, so that intersecting does
    // not touch the accessor's own list.
    if (FAccessor->AccessType() == tatBookmarks) {
      FUserBookmarks->CopyFrom(FAccessor->Bookmarks());
      Mode = MODE_INTERSECT;
    }
    BuildStaticList(FUserCondition.get(), FUserWordFilter, FUserWordFilterColumns, *FUserBookmarks, Mode);
  }
  if (FActiveFilterKind == tfkStatic) {
    // The active list is built in place. If the link left records 3, 7 and 9 and the condition
    // holds for 7, 9 and 12, then 7 and 9 remain. Without such a list it is filled from empty.
    const int16_t Mode = FAccessor->AccessType() == tatBookmarks ? MODE_INTERSECT : MODE_ADD;
    if (Mode == MODE_ADD) FAccessor->Bookmarks().Clear();
    BuildStaticList(FActiveCondition.get(), FActiveWordFilter, FActiveWordFilterColumns, FAccessor->Bookmarks(), Mode);
    FAccessor->SetAccess(BOOKMARK_ORDER, false);
  }
  if (ActiveMarks) {
    // The marks kept from before Reset may be in another order than FSorting, so they are sorted
    // before they go back.
    if (!FSorting.empty()) SortBookmarks(*Relation(), FSorting, *ActiveMarks);
    FAccessor->SetBookmarks(std::move(ActiveMarks));
    FAccessor->SetAccess(BOOKMARK_ORDER, false);
  }
  // A list in force carries its own order, so an index is chosen only without one. An exactly
  // matching index is preferred to one obtained with tifoCreate.
  if (!FSorting.empty() && FAccessor->AccessType() != tatBookmarks) {
    bool Reverse = false;
    TCvxSortNo IndexNo = FindIndex(*Relation(), FSorting, tifoExact, Reverse);
    if (IndexNo < 0) IndexNo = FindIndex(*Relation(), FSorting, tifoCreate, Reverse);
    if (IndexNo < 0) throw ECvxEngine(6, TkqFormatArgs{FSorting});
    FAccessor->SetAccess(tatIndex, static_cast<TCvxIndexNo>(IndexNo), Reverse);
  }
  if (Incremental) FAccessor->SetFilter(std::move(Incremental));
  ApplyUserRange();
  // The old position is kept only if the record can still be reached and is valid. Otherwise the
  // cursor goes to the first record, or before the start if there is none.
  const bool Back = Remembered > 0 && FAccessor->GotoRecord(Remembered) == 0 && FAccessor->IsValidRecord();
  if (!Back && FAccessor->First() != 0) FAccessor->ToBoT();
  FDirtyFlag = false;
}

int16_t TCvxCursor::Refresh(bool CheckNet) {
  if (CheckNet) CheckModifications();
  // The buffered record is dropped even when the lists are up to date, so the next access reads it
  // again.
  FAccessor->InvalidateRecBuf();
  if (!FDirtyFlag) return 0;
  // A linked cursor needs the whole Rebuild, as its lists depend on the link. Without a parent it
  // is enough to fill the static lists anew. The return value 1 tells the caller that this
  // happened.
  if (FParentTableHdl > 0) {
    Rebuild();
  } else {
    RefreshUserStatic();
    RefreshActiveStatic();
  }
  FDirtyFlag = false;
  return 1;
}

void TCvxCursor::CheckModifications() {
  // A copy is extended, so that TableBrowseFiles itself stays unchanged.
  TCvxRltnIdxSet Files = TableBrowseFiles;
  UnionRltnIdxSet(Files, FBaseFiles);
  for (TCvxRltnIdx Idx = 1; Idx <= CVX_MAX_RLTN_IDX; ++Idx)
    if (RltnIdxInSet(Files, Idx) && Catalog()->IsValidRltnIdx(Idx)) Catalog()->GetRelation(Idx)->CheckUpdate();
}

// ---- Filter lists

void TCvxCursor::AddConditionBookmarks(TCvxCondition& Condition, TCvxBookmarkList& List, int16_t Mode) {
  // The search runs on the catalog's accessor for the table, not on the cursor's own. Modes other
  // than the two leave the list as it is.
  TCvxAccessor* Shared = Catalog()->GetAccessor(FRltnIdx);
  if (Mode == MODE_ADD)
    Shared->AppendBookmarks(Condition, FAccessor.get(), List);
  else if (Mode == MODE_INTERSECT)
    Shared->IntersectBookmarks(Condition, List);
}

void TCvxCursor::ApplyWordFilter(const std::u16string& Text, const TCvxColumnNoList& Columns, int16_t Mode,
                                 TCvxBookmarkList& List) {
  // An empty text means no word filter: the list stays as the condition left it.
  if (Text.empty()) return;
  // Full-text search exists only in base tables; for any other relation a word filter raises an
  // error.
  auto* Table = dynamic_cast<TCvxBaseTable*>(Relation());
  if (!Table) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  TCvxFulltextResult Hits(Table->HighestRecordNo());
  if (Table->SearchFullText(Columns, Text, &Hits, 1, nullptr) < 0)
    throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  Hits.ApplyToBookmarks(List, Mode);
}

void TCvxCursor::BuildStaticList(TCvxCondition* Condition, const std::u16string& WordFilter,
                                 const TCvxColumnNoList& Columns, TCvxBookmarkList& List, int16_t Mode) {
  if (Condition) {
    // No reference accessor: the list may be the cursor's own, emptied here.
    if (Mode == MODE_ADD)
      Catalog()->GetAccessor(FRltnIdx)->AppendBookmarks(*Condition, nullptr, List);
    else
      AddConditionBookmarks(*Condition, List, Mode);
    // The condition has already filled or narrowed the list, so the words may only narrow it
    // further: a record has to meet both. Without a condition the words are applied in the
    // caller's mode.
    Mode = MODE_INTERSECT;
  }
  ApplyWordFilter(WordFilter, Columns, Mode, List);
  // The list is sorted whichever way it was filled, by the sort order or else by its own default
  // order.
  if (!FSorting.empty())
    SortBookmarks(*Relation(), FSorting, List);
  else
    List.Sort();
}

void TCvxCursor::RefreshActiveStatic() {
  if (FActiveFilterKind != tfkStatic) return;
  // MODE_ADD fills the list without removing anything, so old hits have to go first.
  FAccessor->Bookmarks().Clear();
  BuildStaticList(FActiveCondition.get(), FActiveWordFilter, FActiveWordFilterColumns, FAccessor->Bookmarks(),
                  MODE_ADD);
  // The accessor has to be told, since its list was changed in place and not replaced.
  FAccessor->BookmarksChanged();
}

void TCvxCursor::RefreshUserStatic() {
  if (FUserFilterKind != tfkStatic) return;
  FUserBookmarks->Clear();
  BuildStaticList(FUserCondition.get(), FUserWordFilter, FUserWordFilterColumns, *FUserBookmarks, MODE_ADD);
}

void TCvxCursor::SetActiveFilter(TCvxFilterKind Kind, std::unique_ptr<TCvxCondition> Filter, bool SaveActive,
                                 std::unique_ptr<TCvxBookmarkList> Bookmarks,
                                 const TCvxColumnNoList& WordFilterColumns, const std::u16string& WordFilter) {
  // The active filter becomes the pending one before anything below overwrites it. A static
  // condition lies in FActiveCondition, an incremental one in the accessor, hence the two
  // branches.
  if (SaveActive) {
    ClearUserFilter();
    FUserFilterKind = FActiveFilterKind;
    if (FActiveFilterKind == tfkStatic) {
      FUserCondition = std::move(FActiveCondition);
      FUserWordFilter = FActiveWordFilter;
      FUserWordFilterColumns = FActiveWordFilterColumns;
    } else if (FActiveFilterKind == tfkIncremental) {
      FUserCondition = FAccessor->ExchangeFilter(nullptr);
    }
    // The accessor gets an empty list in exchange, so that it is never without one.
    FUserBookmarks = FAccessor->ExchangeBookmarks(NewList());
  }
  if (Kind == tfkNone || Kind == tfkIncremental) {
    SetSortedAccess();
    if (Kind == tfkIncremental) FAccessor->SetFilter(std::move(Filter));
  } else {
    // Without a list handed over, the accessor goes on with the one it has.
    if (Bookmarks) FAccessor->SetBookmarks(std::move(Bookmarks));
    FAccessor->SetAccess(BOOKMARK_ORDER, false);
  }
  FActiveFilterKind = Kind;
  FreeFilterCondition(FActiveCondition);
  // The word filter and its columns come in by reference and are read only after this clearing, so
  // a caller must not pass the active fields themselves.
  FActiveWordFilter.clear();
  FActiveWordFilterColumns.clear();
  // Only a static filter keeps its condition here, for later rebuilding. An incremental one has
  // already gone to the accessor.
  if (Kind == tfkStatic) {
    FActiveCondition = std::move(Filter);
    FActiveWordFilter = WordFilter;
    FActiveWordFilterColumns = WordFilterColumns;
  }
}

void TCvxCursor::ClearUserFilter() {
  FreeFilterCondition(FUserCondition);
  FUserBookmarks->Clear();
  FUserWordFilter.clear();
  FUserWordFilterColumns.clear();
  FUserFilterKind = tfkNone;
}

int16_t TCvxCursor::ActivateFilter() {
  std::unique_ptr<TCvxBookmarkList> List;
  // Static filters and marks hand over their finished list, with no new search. The cursor gets an
  // empty list at once, so that FUserBookmarks is never left null.
  if (FUserFilterKind == tfkStatic || FUserFilterKind == tfkBookmarks) {
    List = std::move(FUserBookmarks);
    FUserBookmarks = NewList();
  }
  const TCvxColumnNoList Columns = FUserWordFilterColumns;
  const std::u16string Words = FUserWordFilter;
  SetActiveFilter(FUserFilterKind, std::move(FUserCondition), false, std::move(List), Columns, Words);
  FUserFilterKind = tfkNone;
  FUserWordFilter.clear();
  FUserWordFilterColumns.clear();
  return 0;
}

void TCvxCursor::DeactivateFilter() {
  // Saving the active filter as the pending one allows ActivateFilter to bring it back.
  SetActiveFilter(tfkNone, nullptr, true, nullptr, {}, u"");
  // Sorted access alone does not apply the link to the parent; Rebuild does.
  if (FParentTableHdl > 0) Rebuild();
}

// ---- Lists after a post

bool TCvxCursor::HoldsForCurrent(TCvxCondition& Condition) {
  return Condition.Evaluate(FRltnIdx, FAccessor->RecordPtr());
}

void TCvxCursor::InsertCurrentRecord(TCvxBookmarkList& List, bool WasEdit) {
  const int32_t RecNo = FAccessor->RecordNo();
  TCvxRelation& Rel = *Relation();
  bool Reverse = false;
  // In a list sorted by an index the record goes to its place by key. An edit may have changed
  // that key, so the old entry is removed first. Without a usable index the record is appended,
  // unless an edited one is already listed.
  const TCvxSortNo IndexNo = FSorting.empty() ? -1 : FindIndex(Rel, FSorting, tifoNoReverse, Reverse);
  if (IndexNo >= 0 && Rel.GetIndexFile(static_cast<TCvxIndexNo>(IndexNo))) {
    const int32_t Listed = WasEdit ? List.Find(RecNo) : -1;
    if (Listed >= 0) List.DeleteAt(Listed);
    InsertRecordIntoBookmarks(Rel, RecNo, List, static_cast<TCvxIndexNo>(IndexNo));
  } else if (!WasEdit || List.Find(RecNo) < 0) {
    List.Append(RecNo);
  }
}

void TCvxCursor::RemoveCurrentRecord(TCvxBookmarkList& List, bool Move) {
  const int32_t Listed = List.Find(FAccessor->RecordNo());
  if (Listed < 0) return;
  // The neighbour is looked up before the deletion and kept as a record number, because list
  // indexes shift afterwards.
  int32_t Neighbour = List.FindNext(Listed);
  if (Neighbour < 0) Neighbour = List.FindPrev(Listed);
  const int32_t Target = Neighbour >= 0 ? List.GetItem(Neighbour) : 0;
  List.DeleteAt(Listed);
  if (!Move) return;
  // If the removed entry was the only one, Target is 0 and the cursor goes before the first
  // record.
  if (Target <= 0 || FAccessor->GotoRecord(Target) != 0) FAccessor->ToBoT();
}

void TCvxCursor::UpdateListsAfterPost(bool WasEdit) {
  TCvxAccessor* Shared = Catalog()->GetAccessor(FRltnIdx);
  bool Positioned = false;
  // The shared accessor is brought to the cursor's record at most once, and only if a condition
  // has to be evaluated.
  const auto Position = [&] {
    if (!Positioned && Shared) Shared->TakeOver(*FAccessor, tomIgnore);
    Positioned = true;
  };
  const int32_t RecNo = FAccessor->RecordNo();
  // A record meeting the condition enters the pending list, and an edited one that no longer meets
  // it leaves. The cursor does not move, as it is not walking this list.
  if (FUserFilterKind == tfkStatic && FUserCondition) {
    Position();
    if (HoldsForCurrent(*FUserCondition))
      InsertCurrentRecord(*FUserBookmarks, WasEdit);
    else if (WasEdit)
      RemoveCurrentRecord(*FUserBookmarks, false);
  } else if (FUserFilterKind == tfkStatic) {
    InsertCurrentRecord(*FUserBookmarks, WasEdit);
  } else if (FUserFilterKind == tfkBookmarks && !WasEdit) {
    FUserBookmarks->Append(RecNo);
  }
  if (FActiveFilterKind == tfkStatic) {
    if (FActiveCondition) {
      Position();
      if (!HoldsForCurrent(*FActiveCondition)) {
        // Here the cursor walks the list the record leaves, so it moves on to a neighbour.
        if (WasEdit) RemoveCurrentRecord(FAccessor->Bookmarks(), true);
        FAccessor->BookmarksChanged();
        return;
      }
    }
    InsertCurrentRecord(FAccessor->Bookmarks(), WasEdit);
    FAccessor->BookmarksChanged();
  } else if (FActiveFilterKind == tfkBookmarks && !WasEdit) {
    // A new record joins the marks in force; otherwise it would be missing from the cursor's list
    // right after the post.
    FAccessor->Bookmarks().Append(RecNo);
    FAccessor->BookmarksChanged();
  }
}

// ---- Position exchange

void TCvxCursor::AttachTable() {
  // The cursor takes over the state of the catalog's accessor for its table. RestoreTable goes the
  // other way, into the accessor of the given set.
  if (TCvxAccessor* Shared = Catalog()->GetAccessor(FRltnIdx)) FAccessor->TakeOver(*Shared, tomCopy);
}

void TCvxCursor::RestoreTable(TCvxAccessorSet& Context) {
  if (TCvxAccessor* Target = Context.GetAccessor(FRltnIdx)) Target->TakeOver(*FAccessor, tomCopy);
}
