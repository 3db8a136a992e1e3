// The accessor's life, its choice of access, its saved states and its duties
// as a listener of the relation.
#include "engine/tables/CvxAccessor.h"

#include <cstring>

#include "engine/tables/CvxAccessorImpl.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"

using namespace cvxaccessor;

namespace {

// Zeroes the first Size bytes (4 or more) of a key; a short key of record
// order or of one number level takes two stores that may overlap.
inline void ZeroKey(uint8_t* Key, size_t Size) {
  if (Size <= 8) {
    const uint32_t Zero = 0;
    std::memcpy(Key, &Zero, sizeof Zero);
    std::memcpy(Key + Size - sizeof Zero, &Zero, sizeof Zero);
  } else if (Size <= 16) {
    const uint64_t Zero = 0;
    std::memcpy(Key, &Zero, sizeof Zero);
    std::memcpy(Key + Size - sizeof Zero, &Zero, sizeof Zero);
  } else {
    std::memset(Key, 0, Size);
  }
}

}  // namespace

TCvxAccessor::TCvxAccessor(TCvxRelation* Relation, const std::u16string& Tag) : FRelation(Relation), FTag(Tag) {
  // What a fresh accessor would allocate is taken from the relation's store
  // and made as fresh: zeroed buffers of the same size, a bookmark list never
  // filled; the field values and key blocks are taken whole below, and a
  // move's start key at each move before it is read.
  TCvxRelation::TAccessorStore& Store = Relation->AccessorStore();
  FRecBufSize = static_cast<size_t>(std::max(Relation->RecordSize(), 1));
  if (Store.RecBufs && Store.RecBufSize == FRecBufSize) {
    FOwnRecBufs = std::move(Store.RecBufs);
    std::memset(FOwnRecBufs.get(), 0, 2 * FRecBufSize);
  } else {
    FOwnRecBufs = std::make_unique<uint8_t[]>(2 * FRecBufSize);
  }
  FCurrentRecBuf = FOwnRecBufs.get();
  FWorkRecBuf = FCurrentRecBuf + FRecBufSize;
  FOwnBookmarks = Store.Bookmarks ? std::move(Store.Bookmarks) : std::make_unique<TCvxBookmarkList>(kBookmarkCapacity);
  FBookmarks = FOwnBookmarks.get();
  FKeepsNoteState = true;
  // Swapped with the empty members, the store is left empty as a fresh one;
  // buffers of another size are freed. The field values and a move's start
  // key are written whole before they are read, and an accessor that reads
  // a result never makes them: they are swapped only where they were made.
  if (Store.Fields.data()) FFields.swap(Store.Fields);
  FCurrentIndexInfo.swap(Store.KeyBlocks[0]);
  FRangeLowerBound.swap(Store.KeyBlocks[1]);
  FRangeUpperBound.swap(Store.KeyBlocks[2]);
  if (Store.KeyBlocks[3].data()) FMoveStartKey.swap(Store.KeyBlocks[3]);
  Store.RecBufs.reset();
  Store.RecBufSize = 0;
  SizeKeyBlocks(KeyBlockSize());
  FRelation->AddAccessor(this);
}

std::unique_ptr<TCvxAccessor> TCvxAccessor::CreateClone(const TCvxAccessor& Accessor) {
  auto Clone = std::make_unique<TCvxAccessor>(Accessor.FRelation, std::u16string());
  Clone->FIsUnidirectional = Accessor.FIsUnidirectional;
  return Clone;
}

TCvxAccessor::~TCvxAccessor() {
  if (FCurrentEditState == esEdit) FRelation->CountEditingAccessor(-1);
  FRelation->RemoveAccessor(this);
  TCvxRelation::TAccessorStore& Store = FRelation->AccessorStore();
  Store.RecBufs = std::move(FOwnRecBufs);
  Store.RecBufSize = FRecBufSize;
  // What the store held before goes with the members; the field values and
  // the start key only where they were made, else the store keeps its own.
  if (FFields.data()) Store.Fields.swap(FFields);
  Store.KeyBlocks[0].swap(FCurrentIndexInfo);
  Store.KeyBlocks[1].swap(FRangeLowerBound);
  Store.KeyBlocks[2].swap(FRangeUpperBound);
  if (FMoveStartKey.data()) Store.KeyBlocks[3].swap(FMoveStartKey);
  // A list that held slots would differ from a fresh one in its capacity.
  if (FOwnBookmarks && FOwnBookmarks->Capacity() == 0 && FOwnBookmarks->Size() == 0)
    Store.Bookmarks = std::move(FOwnBookmarks);
  else
    Store.Bookmarks.reset();
}

TCvxSortDef* TCvxAccessor::CurrentSortDef() const {
  if (FCurrentAccessType == tatRecordNo) return FRelation->GetNativeSortDef();
  if (FCurrentAccessType != tatIndex) return nullptr;
  const TCvxIndexFile* File = CurrentIndexFile();
  return File ? File->IndexDef() : nullptr;
}

int32_t TCvxAccessor::IndexInfoSize() const {
  switch (FCurrentAccessType) {
    case tatRecordNo: {
      const TCvxSortDef* Native = FRelation->GetNativeSortDef();
      return Native ? Native->Size() : 4;
    }
    case tatBookmarks: return 4;
    case tatIndex: {
      const TCvxIndexFile* File = CurrentIndexFile();
      return File ? File->IndSize() : -1;
    }
    default: return -1;
  }
}

TCvxIndexFile* TCvxAccessor::CurrentIndexFile() const {
  return FCurrentIndexNo >= 0 ? FRelation->GetIndexFile(FCurrentIndexNo) : nullptr;
}

// An open file takes one lookup: every index step asks for it.
TCvxIndexFile& TCvxAccessor::OpenedIndexFile() {
  TCvxIndexFile* File = CurrentIndexFile();
  if (File && File->IsOpen) return *File;
  CheckIndexOpen(*FRelation, FCurrentIndexNo);
  return *CurrentIndexFile();
}

size_t TCvxAccessor::KeyBlockSize() const { return static_cast<size_t>(std::max(IndexInfoSize(), 4)); }

// Inline in its callers: a change of access pays no call for it.
[[gnu::always_inline]] inline void TCvxAccessor::SizeKeyBlocks(size_t Size) {
  // A block of the size already is zeroed in place: an access set at every
  // run of a statement keeps its size.
  if (FCurrentIndexInfo.size() != Size || FRangeLowerBound.size() != Size || FRangeUpperBound.size() != Size)
    FitKeyBlocks(Size);
  ZeroKey(FCurrentIndexInfo.data(), Size);
  ZeroKey(FRangeLowerBound.data(), Size);
  ZeroKey(FRangeUpperBound.data(), Size);
  // The work blocks are made afresh at their next use, in the buffers they
  // hold: an access set again at every run allocates nothing.
  ++FKeyBlocksMade;
}

void TCvxAccessor::ResizeKeyBlocks() {
  SizeKeyBlocks(KeyBlockSize());
  ForgetAccessTests();
}

// In line where the blocks are sized: a statement that switches between
// record and index order at every run takes this path twice a run.
[[gnu::always_inline]] inline void TCvxAccessor::FitKeyBlocks(size_t Size) {
  TWalkParts& Parts = WalkParts();
  const auto Fit = [Size](TKeyBlock& Block, TKeyBlock& Other) {
    if (Block.size() == Size) return;
    Block.swap(Other);
    if (Block.size() != Size) Block.resize(Size);
  };
  Fit(FCurrentIndexInfo, Parts.OtherSizeBlocks[0]);
  Fit(FRangeLowerBound, Parts.OtherSizeBlocks[1]);
  Fit(FRangeUpperBound, Parts.OtherSizeBlocks[2]);
}

TCvxAccessor::TWalkParts& TCvxAccessor::MakeWalkParts() {
  FWalkParts = std::make_unique<TWalkParts>();
  return *FWalkParts;
}

void TCvxAccessor::ForgetBoundTests() {
  if (FWalkParts)
    for (TPassedBound& Passed : FWalkParts->PassedBound) Passed.Def = nullptr;
  FBoundLess.Forget();
  FBoundLessTried = nullptr;
  FKeyFromIndex.Def = nullptr;
}

// A definition is made, and may take a freed one's place, only as an index
// slot is filled or given another definition (a table's files opened again
// among them), and each moves the slot count: a statement that switches
// between record and index order at every run asks its index's definition
// once.
void TCvxAccessor::ForgetAccessTests() {
  if (FWalkParts)
    for (TPassedBound& Passed : FWalkParts->PassedBound) Passed.Def = nullptr;
  const uint64_t Slots = IndexSlotEditCount();
  if (Slots == FDefsAskedAt) return;
  FBoundLess.Forget();
  FBoundLessTried = nullptr;
  FKeyFromIndex.Def = nullptr;
  FDefsAskedAt = Slots;
}

void TCvxAccessor::ChangeAccess(TCvxAccessType AccessType, TCvxIndexNo IndexNo, bool Reverse) {
  FCurrentAccessType = AccessType;
  FCurrentIndexNo = IndexNo;
  FReverse = Reverse;
  ResizeKeyBlocks();
}

// The index is opened before anything changes, so a failure leaves the
// access, range and position as they were.
void TCvxAccessor::SetAccess(TCvxSortNo AccessId, bool Reverse) {
  if (AccessId == kRecordOrder) {
    ChangeAccess(tatRecordNo, -1, Reverse);
    FCurrentSequenceNo = FCurrentRecordNo;
    return;
  }
  if (AccessId == kBookmarkOrder) {
    ChangeAccess(tatBookmarks, -1, Reverse);
    const int32_t Ordinal = FBookmarks->FindSequence(FCurrentRecordNo);
    if (Ordinal >= 0)
      FCurrentSequenceNo = Ordinal + 1;
    else if (First() != 0)
      ToBoT();
    return;
  }
  const bool Valid = AccessId >= 0 && AccessId <= 50;
  const TCvxIndexNo IndexNo = static_cast<TCvxIndexNo>(Valid ? AccessId : -1);
  // An open file, the usual answer, takes one lookup (as CheckIndexOpen
  // finds it); its key size is the one IndexInfoSize answers under the new
  // access.
  const TCvxIndexFile* File = Valid ? FRelation->GetIndexFile(IndexNo) : nullptr;
  if (!File || !File->IsOpen) {
    if (!Valid || !CheckIndexOpen(*FRelation, IndexNo, true)) {
      File = Valid ? FRelation->GetIndexFile(IndexNo) : nullptr;
      throw ECvxEngine(kErrIndexCorrupt,
                       TkqFormatArgs{File ? File->Name() : kqFormat(u"Index#%d", {static_cast<int32_t>(AccessId)})});
    }
    File = FRelation->GetIndexFile(IndexNo);
  }
  FCurrentAccessType = tatIndex;
  FCurrentIndexNo = IndexNo;
  FReverse = Reverse;
  SizeKeyBlocks(static_cast<size_t>(std::max<int32_t>(File->IndSize(), 4)));
  ForgetAccessTests();
  FCurrentSequenceNo = -1;
  // Off the records the current key is the empty one, as the sizing left it.
  if (FCurrentRecordNo >= 1) ComputeCurrentKey();
}

void TCvxAccessor::Reset() {
  ChangeAccess(tatRecordNo, -1, false);
  ToBoT();
  FFilter.reset();
  FBookmarks->Clear();
  FFullTextResult.reset();
}

void TCvxAccessor::SetFilter(std::unique_ptr<TCvxCondition> Filter) { FFilter = std::move(Filter); }

std::unique_ptr<TCvxCondition> TCvxAccessor::ExchangeFilter(std::unique_ptr<TCvxCondition> Filter) {
  std::swap(FFilter, Filter);
  return Filter;
}

void TCvxAccessor::AddFullTextResult(std::unique_ptr<TCvxFulltextResult> FullTextResult) {
  FFullTextResult = std::move(FullTextResult);
}

void TCvxAccessor::ClearFullTextResults() { FFullTextResult.reset(); }

void TCvxAccessor::BookmarksChanged() {
  if (FCurrentAccessType == tatBookmarks) FCurrentSequenceNo = -1;
}

TCvxLongIndexInfo* TCvxAccessor::GetIndexWorkInfo(int32_t Index) {
  if (Index < 0) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  const size_t At = static_cast<size_t>(Index);
  TWalkParts& Parts = WalkParts();
  if (At >= Parts.SortInfoWorkBuffers.size()) {
    Parts.SortInfoWorkBuffers.resize(At + 1);
    Parts.WorkBlocksMade.resize(At + 1, 0);
  }
  TKeyBlock& Block = Parts.SortInfoWorkBuffers[At];
  // Zeroed at the current key size when first used after a change of access.
  if (Block.empty() || Parts.WorkBlocksMade[At] != FKeyBlocksMade) {
    Block.resize(FCurrentIndexInfo.size());
    ZeroKey(Block.data(), Block.size());
    Parts.WorkBlocksMade[At] = FKeyBlocksMade;
  }
  return Info(Block);
}

// ---------------------------------------------------------------------------
// Saved states

void TCvxAccessor::Push() {
  TCvxStack& Stack = Services()->Stack();
  const int32_t Size = static_cast<int32_t>(FCurrentIndexInfo.size());
  Stack.Push(FRangeUpperBound.data(), Size);
  Stack.Push(FRangeLowerBound.data(), Size);
  Stack.Push(FCurrentIndexInfo.data(), Size);
  Stack.Push(&FCurrentIndexNo, 1);
  const uint8_t Type = FCurrentAccessType;
  Stack.Push(&Type, 1);
  const uint8_t Updated = FCurrentRecBufUpdated ? 1 : 0;
  Stack.Push(&Updated, 1);
  Stack.Push(&FCurrentSequenceNo, 4);
  Stack.Push(&FCurrentRecordNo, 4);
}

void TCvxAccessor::Pop() {
  TCvxStack& Stack = Services()->Stack();
  Stack.Pop(&FCurrentRecordNo, 4);
  Stack.Pop(&FCurrentSequenceNo, 4);
  uint8_t Updated = 0;
  Stack.Pop(&Updated, 1);
  uint8_t Type = tatRecordNo;
  Stack.Pop(&Type, 1);
  Stack.Pop(&FCurrentIndexNo, 1);
  FCurrentAccessType = static_cast<TCvxAccessType>(Type);
  ResizeKeyBlocks();
  const int32_t Size = static_cast<int32_t>(FCurrentIndexInfo.size());
  Stack.Pop(FCurrentIndexInfo.data(), Size);
  Stack.Pop(FRangeLowerBound.data(), Size);
  Stack.Pop(FRangeUpperBound.data(), Size);
  FCurrentRecBufUpdated = false;
}

void TCvxAccessor::DiscardState(TCvxStack& Stack) {
  constexpr int kPushedEntries = 8;
  for (int I = 0; I < kPushedEntries; ++I) Stack.Pop();
}

void TCvxAccessor::GetValue(int16_t FieldNo, TCvxDataValue& Value, const CvxData::TCvxDataType* DataType) {
  if (GetValue(static_cast<int32_t>(FieldNo), Value, DataType) < 0) throw *Services()->CreateLastErrorExc();
}

// ---------------------------------------------------------------------------
// Listener duties

void TCvxAccessor::RepositionAfterDelete(int32_t DeletedRecordNo) {
  FCurrentRecBufUpdated = false;
  switch (FCurrentAccessType) {
    case tatRecordNo:
      if (FRelation->RecordCount() == 0) {
        ToBoT();
        return;
      }
      if (!FRelation->CanRealDelete()) {
        // The record after the deleted one: its number is the next one in a
        // heap, the next id in a file numbered by record id.
        const int32_t Next = FRelation->GetNextRecordNo(DeletedRecordNo);
        FCurrentRecordNo = Next > 0 ? Next : DeletedRecordNo + 1;
      }
      FCurrentRecordNo = std::min(FCurrentRecordNo, FRelation->HighestRecordNo());
      return;
    case tatBookmarks: {
      const int32_t Slot = FBookmarks->Find(DeletedRecordNo);
      int32_t Other = Slot < 0 ? -1 : FBookmarks->FindNext(Slot);
      if (Other < 0 && Slot >= 0) Other = FBookmarks->FindPrev(Slot);
      if (Other < 0)
        ToBoT();
      else
        FCurrentRecordNo = FBookmarks->GetItem(Other);
      return;
    }
    case tatIndex: {
      TCvxIndexFile* File = CurrentIndexFile();
      TCvxLongIndexInfo& Key = *Info(FCurrentIndexInfo);
      Key.DateiVerweis = 0;
      bool Unique = true;
      const bool Found = File && File->IsOpen && File->Suche_Index(&Key) == 0 &&
                         !(Info(FRangeUpperBound)->DateiVerweis != 0 &&
                           IndexLess(*FRelation, Info(FRangeUpperBound), &Key, *File->IndexDef(), TStrCmpOptions(), Unique));
      if (Found)
        FCurrentRecordNo = Key.DateiVerweis;
      else if (Last() != 0)
        ToBoT();
      return;
    }
    default: return;
  }
}

// In a relation that keeps its order the records after the deleted one move
// down a number: the current one and the marks follow their records.
void TCvxAccessor::RecordsMovedDown(int32_t DeletedRecordNo) {
  if (FCurrentRecordNo > DeletedRecordNo) {
    TCvxLongIndexInfo& Key = *Info(FCurrentIndexInfo);
    if (Key.DateiVerweis == FCurrentRecordNo) --Key.DateiVerweis;
    --FCurrentRecordNo;
    FCurrentRecBufUpdated = false;
  } else if (FCurrentRecordNo == DeletedRecordNo) {
    RepositionAfterDelete(DeletedRecordNo);
  }
  if (FWorkRecordNo > DeletedRecordNo) --FWorkRecordNo;
  FCurrentSequenceNo = -1;
  FBookmarks->RemoveMovingDown(DeletedRecordNo);
}

void TCvxAccessor::RecordDeleted(int32_t DeletedRecordNo, int32_t MovedRecordNo) {
  if (MovedRecordNo == RECORDS_MOVED_DOWN) {
    RecordsMovedDown(DeletedRecordNo);
    if (FOnRecordDeleted) FOnRecordDeleted(this, DeletedRecordNo, MovedRecordNo);
    return;
  }
  if (DeletedRecordNo == FCurrentRecordNo) RepositionAfterDelete(DeletedRecordNo);
  if (MovedRecordNo != 0 && MovedRecordNo == FCurrentRecordNo) {
    FCurrentRecordNo = DeletedRecordNo;
    FCurrentRecBufUpdated = false;
  }
  if (MovedRecordNo != 0 && MovedRecordNo == FWorkRecordNo) FWorkRecordNo = DeletedRecordNo;
  // Record numbers after the deleted one may have shifted.
  FCurrentSequenceNo = -1;
  // An accessor is told while on a record as well, and then mostly keeps no bookmarks.
  if (FBookmarks->Size() > 0) {
    FBookmarks->Delete(DeletedRecordNo);
    if (MovedRecordNo > 0) {
      const int32_t Slot = FBookmarks->Find(MovedRecordNo);
      if (Slot >= 0) FBookmarks->SetItem(Slot, DeletedRecordNo);
    }
  }
  if (FOnRecordDeleted) FOnRecordDeleted(this, DeletedRecordNo, MovedRecordNo);
}

void TCvxAccessor::RecordRewritten(int32_t RecordNo) {
  if (RecordNo == FCurrentRecordNo) FCurrentRecBufUpdated = false;
  if (FOnRelationChanged) FOnRelationChanged();
}

void TCvxAccessor::RelationChanged() {
  FCurrentRecBufUpdated = false;
  ForgetBoundTests();
  if (FOnRelationChanged) FOnRelationChanged();
}

void TCvxAccessor::RelationEmptied() {
  if (FOnRelationEmptied) FOnRelationEmptied();
  ToBoT();
  FBookmarks->Clear();
  FFullTextResult.reset();
}

void TCvxAccessor::CanRemoveIndex(TCvxIndexNo IndexNo, bool& Allowed) {
  if (FCurrentAccessType == tatIndex && FCurrentIndexNo == IndexNo) Allowed = false;
}

// The relation empties the dropped index's slot and moves no other index:
// an accessor on another index keeps its number.
void TCvxAccessor::IndexRemoved(TCvxIndexNo IndexNo) {
  if (FCurrentAccessType == tatIndex && FCurrentIndexNo == IndexNo) ChangeAccess(tatRecordNo, -1, false);
}

bool TCvxAccessor::IsEditingRecord(int32_t RecordNo) {
  return FCurrentEditState == esEdit && RecordNo == FCurrentRecordNo;
}
