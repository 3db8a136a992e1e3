// The accessor's editing cycle (append, edit, post, cancel, delete) through
// the relation's writers and locks, copying records between accessors,
// taking over another accessor's position, and bookmark lists built from
// conditions.
#include <cstring>
#include <optional>

#include "engine/foundation/kqUtils.h"
#include "engine/storage/CvxLocks.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxAccessorImpl.h"
#include "engine/tables/CvxRelationLocks.h"
#include "platform/os/OsTime.h"

using namespace cvxaccessor;
using CvxData::TCvxDataType;

namespace {

// Bits of the relation's rights word.
constexpr uint16_t tarAppend = 1;
// Edit tests this bit and the append methods test tarAppend, in each case before Cancel runs, so a
// refused call leaves an open edit or append as it was.
constexpr uint16_t tarEdit = 2;

// A new record is calculated for all three purposes when it is set up. AppendRecord later repeats
// the appending and updating ones, ReplaceRecord only the updating one.
constexpr TCvxCalculationPurposes kAllPurposes = clpInitialization | clpAppending | clpUpdating;

// A value of a data type, released when it goes out of scope.
class TOwnedValue {
 public:
  // The value is initialised before anything is read into it, so the destructor can release it
  // even when the read failed. The data type is held by pointer and must outlive this object.
  explicit TOwnedValue(const TCvxDataType* Type) : FType(Type) { TCvxDataType::InitValue(Value); }
  ~TOwnedValue() { FType->DoneValue(Value); }
  // A copy would release the same value a second time.
  TOwnedValue(const TOwnedValue&) = delete;
  TOwnedValue& operator=(const TOwnedValue&) = delete;
  TCvxDataValue Value;

 private:
  const TCvxDataType* FType;
};

// Source column types whose text a link or relation column resolves.
bool IsLinkTextSource(TCvxColumnType Type) {
  // TransferColumn asks this before its wide text branch, so a ctWideString going into a link
  // column is resolved as a link and not stored as plain text.
  switch (Type) {
    case ctString:
    case ctInt16:
    case ctByte:
    case ctDate:
    case ctTime:
    case ctLongInt:
    case ctDateTime:
    case ctWideString:
    case ctInt64:
    case ctGuid: return true;
    default: return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Append, edit, post, cancel

void TCvxAccessor::SetEditState(TCvxEditState State) {
  // The relation's count changes only when the state crosses into or out of esEdit. Setting esEdit
  // twice counts once, and moves between browse and append count nothing. State changes must pass
  // through here, or the count drifts.
  if (State == esEdit && FCurrentEditState != esEdit) FRelation->CountEditingAccessor(1);
  if (State != esEdit && FCurrentEditState == esEdit) FRelation->CountEditingAccessor(-1);
  FCurrentEditState = State;
}

// FWorkRecordNo has three kinds of value: -1 for no work record, 0 for a record being appended,
// and a positive number for the record being edited. Callers that still need the number, such as
// for EndEdit, must use it before this call.
void TCvxAccessor::EndWorkRecord() {
  ClearPending();
  FWorkRecordNo = -1;
  FBlobTransferFieldNo = 0;
  FBlobTransferBlock = 0;
}

// An exception from the record's initialisation fails the append like a
// negative answer: the accessor stays where it was, in browse state.
int16_t TCvxAccessor::InitWorkRecord() {
  // The position is 0, the appended record's place, while the record is initialised. The former
  // number is put back if that fails.
  const int32_t Former = FCurrentRecordNo;
  FCurrentRecordNo = 0;
  int16_t Result;
  try {
    Result = FRelation->InitRecord(FWorkRecBuf, true);
    if (Result >= 0) Result = FRelation->BerechneFormeln(FWorkRecBuf, kAllPurposes);
  } catch (const ECvxEngine& E) {
    Result = Services()->SetLastError(E);
  }
  if (Result < 0) {
    FCurrentRecordNo = Former;
    // The work on the new record has failed, so the buffer is marked stale and the former record
    // is read again when it is next needed.
    FCurrentRecBufUpdated = false;
    return Result;
  }
  FCurrentRecBufUpdated = true;
  // -2 says that the record has no sequence number. -1 would make SequenceNo() try to work one
  // out.
  FCurrentSequenceNo = -2;
  ClearPending();
  FWorkRecordNo = 0;
  // The id given at initialisation is kept, so that AppendRecord can compare it with the one the
  // stored record ends up with.
  FRelation->GetRecordId(FWorkRecBuf, FWorkRecordId);
  SetEditState(esAppend);
  return 0;
}

int16_t TCvxAccessor::Append() {
  if ((FRelation->Rights() & tarAppend) == 0) return Services()->SetLastError(kErrPermission, TkqFormatArgs{});
  // Cancel must come before the position is saved, since it leaves a running append. With record 7
  // current, a second Append in a row first returns to 7 and then saves 7; in the other order it
  // would save 0.
  Cancel();
  FSavedRecordNo = FCurrentRecordNo;
  FCurrentRecBufUpdated = false;
  return InitWorkRecord();
}

int16_t TCvxAccessor::AppendDuplicate() {
  if ((FRelation->Rights() & tarAppend) == 0) return Services()->SetLastError(kErrPermission, TkqFormatArgs{});
  // The duplicate is taken from FCurrentRecBuf, which must hold the current record first. Changes
  // waiting in the work buffer of an open edit are not part of it, and Append cancels that edit.
  if (!FCurrentRecBufUpdated) {
    const int16_t Updated = UpdateRecBuf();
    if (Updated < 0) return Updated;
  }
  // A copy of its own keeps the source bytes independent of whatever Append does to the accessor's
  // buffers. If copying the columns fails afterwards, the error is returned with the append still
  // open, so the caller has to cancel it.
  const std::vector<uint8_t> Duplicate(FCurrentRecBuf, FCurrentRecBuf + FRelation->RecordSize());
  const int16_t Result = Append();
  return Result < 0 ? Result : CopyDuplicateColumns(Duplicate.data());
}

// Relation columns keep their values outside the record, so they are not copied.
int16_t TCvxAccessor::CopyDuplicateColumns(const uint8_t* Duplicate) {
  // The read lock is taken at the first long column and then held to the end of the loop. A record
  // without long columns takes none.
  std::optional<TRelationLock> Lock;
  for (int32_t No = 1; No <= FRelation->ColumnCount(); ++No) {
    const TCvxColumnType Type = ColumnType(No);
    // The new record keeps the record id it received when it was initialised.
    if (Type == ctRecordId || Type == ctRelation) continue;
    const int16_t Field = static_cast<int16_t>(No);
    int16_t Result = 0;
    if (IsLongColumn(Type)) {
      if (!Lock) {
        Lock.emplace(*FRelation, TRelationLock::lkRead);
        if (!Lock->Held()) return Lock->Result();
      }
      std::string Data;
      if (Type == ctMemo) {
        // A negative length is an error code and is passed on as the result, without an attempt to
        // read.
        const int32_t Length = FRelation->GetMemoLength(Duplicate, Field);
        Result = Length < 0 ? static_cast<int16_t>(Length) : FRelation->ReadMemoString(Duplicate, Field, Data, Length, false);
        if (Result >= 0) Result = SetMemo(No, Data);
      } else {
        // Long columns other than ctMemo are moved as raw blob data.
        Result = FRelation->ReadBlobData(Duplicate, Field, Data);
        if (Result >= 0) Result = SetBlob(No, Data);
      }
    } else {
      // Reading and writing use the column's own type, so the value goes across without
      // conversion. It is written straight into the work buffer through the relation.
      const TCvxDataType* DataType = GetDataType(No);
      TOwnedValue Value(DataType);
      Result = FRelation->GetValue(Duplicate, No, Value.Value, DataType);
      if (Result >= 0) Result = FRelation->SetValue(FWorkRecBuf, No, Value.Value, DataType);
    }
    if (Result < 0) return Result;
  }
  return 0;
}

// Stores the record in RecordPtr() as a new one and makes it current. Post uses it to end an
// append and WriteTo uses it for record number 0; ending the edit state is left to the caller.
int16_t TCvxAccessor::AppendRecord() {
  if ((FRelation->Rights() & tarAppend) == 0) return Services()->SetLastError(kErrPermission, TkqFormatArgs{});
  uint8_t* Record = RecordPtr();
  const int16_t Calculated = FRelation->BerechneFormeln(Record, clpAppending | clpUpdating);
  if (Calculated < 0) return Calculated;
  const int32_t RecordNo = FRelation->AppendRecord(Record, FPendingBlobs);
  // The code is limited before it is narrowed to 16 bits. Without that, -40000 would wrap to 25536
  // and pass for success; limited, it becomes -32768.
  if (RecordNo <= 0) return static_cast<int16_t>(std::max<int32_t>(RecordNo, INT16_MIN));
  if (FRelation->HasAuto()) {
    int32_t Stored = 0;
    FRelation->GetRecordId(Record, Stored);
    // Compares the id reserved at the start with the one stored. With 12 reserved, a stored 5
    // means that 12 went unused and is given back, a stored 20 is handed to AdjustRecordId, and a
    // stored 12 needs nothing.
    if (Stored < FWorkRecordId)
      FRelation->CancelAutoNum(FWorkRecordId);
    else if (Stored > FWorkRecordId)
      FRelation->AdjustRecordId(Record);
  }
  FWorkRecordId = 0;
  FCurrentRecordNo = RecordNo;
  // The place of the new record in the current order is not known yet; SequenceNo() finds it when
  // asked.
  FCurrentSequenceNo = -1;
  FCurrentRecBufUpdated = false;
  return 0;
}

// The edit lock is asked for without holding the read lock while waiting.
int16_t TCvxAccessor::Edit() {
  if ((FRelation->Rights() & tarEdit) == 0)
    return Services()->SetLastError(kErrWriteProtected, TkqFormatArgs{FRelation->Name()});
  Cancel();
  // Tested after Cancel, because leaving an append puts the former record number back and that is
  // the one to edit.
  if (FCurrentRecordNo < 1) return Services()->SetLastError(kErrRecordNotFound, TkqFormatArgs{});
  const uint32_t Start = OsTickCount();
  for (;;) {
    int16_t Result;
    {
      TRelationLock Lock(*FRelation, TRelationLock::lkRead);
      Result = Lock.Held() ? FRelation->CheckEdit(FCurrentRecordNo, this) : Lock.Result();
    }
    if (Result >= 0) break;
    // The time is looked at after an attempt, so even a timeout of 0 tries once. Any negative
    // answer is retried until then, and the last one is what the caller gets.
    if (static_cast<int64_t>(OsTickCount() - Start) >= Services()->LockingTimeout()) return Result;
    SleepMs(static_cast<uint32_t>(20 * LockRetryDelay));
  }
  // The record is read after the edit has been granted, so the work copy starts from the state
  // that holds from then on.
  const int16_t Updated = UpdateRecBuf();
  if (Updated < 0) {
    // The edit was already granted, so it has to be given back, or the record would stay marked as
    // being edited.
    FRelation->EndEdit(FCurrentRecordNo);
    return Updated;
  }
  // From here two copies exist: FWorkRecBuf takes the changes, while FCurrentRecBuf keeps the
  // record as read, which Post hands to ReplaceRecord as the original.
  std::memcpy(FWorkRecBuf, FCurrentRecBuf, static_cast<size_t>(FRelation->RecordSize()));
  ClearPending();
  FWorkRecordNo = FCurrentRecordNo;
  SetEditState(esEdit);
  return 0;
}

// Each error return leaves the state, the work record and the pending blobs in place, so the
// caller can correct the record and post again, or cancel. Outside an edit or append the answer is
// kEndOfData.
int16_t TCvxAccessor::Post() {
  switch (FCurrentEditState) {
    case esEdit: {
      // The position may have been moved since Edit. The changes are written only while the
      // accessor still stands on the record they were made for.
      if (FWorkRecordNo <= 0 || FWorkRecordNo > FRelation->HighestRecordNo() || FWorkRecordNo != FCurrentRecordNo)
        return Services()->SetLastError(kErrRecordNotFound, TkqFormatArgs{});
      if (!FCurrentRecBufUpdated) {
        const int16_t Updated = UpdateRecBuf();
        if (Updated < 0) return Updated;
      }
      const int16_t Result = ReplaceRecord(FCurrentRecBuf);
      if (Result < 0) return Result;
      // Given back only after the record is stored, and before EndWorkRecord sets the number to
      // -1.
      FRelation->EndEdit(FWorkRecordNo);
      break;
    }
    case esAppend: {
      const int16_t Result = AppendRecord();
      if (Result < 0) return Result;
      break;
    }
    default: return kEndOfData;
  }
  EndWorkRecord();
  SetEditState(esBrowse);
  // Storing may have calculated or changed values, so the next access reads the record afresh.
  FCurrentRecBufUpdated = false;
  return 0;
}

// In browse state this does nothing, which lets Append and Edit call it without asking first.
void TCvxAccessor::Cancel() {
  switch (FCurrentEditState) {
    case esEdit:
      FRelation->EndEdit(FWorkRecordNo);
      EndWorkRecord();
      break;
    case esAppend: {
      // The number reserved for the abandoned record is returned to the relation. It is read from
      // the work buffer, so this comes before the work record is ended.
      if (FRelation->HasRecordId()) {
        int32_t Reserved = 0;
        FRelation->GetRecordId(FWorkRecBuf, Reserved);
        if (Reserved > 0) FRelation->CancelAutoNum(Reserved);
      }
      // Back to the record that was current when Append was called.
      FCurrentRecordNo = FSavedRecordNo;
      FCurrentSequenceNo = -1;
      EndWorkRecord();
      FCurrentRecBufUpdated = false;
      break;
    }
    default: return;
  }
  SetEditState(esBrowse);
}

// As in ReplaceRecord, under the session's own held write lock (a
// statement's rows inside a transaction) the upgrade lock is not taken.
int16_t TCvxAccessor::DeleteRecord() {
  if (FCurrentRecordNo < 1) return Services()->SetLastError(kErrRecordNotFound, TkqFormatArgs{});
  std::optional<TRelationLock> Lock;
  if (!FRelation->HoldsWriteLock()) {
    Lock.emplace(*FRelation, TRelationLock::lkUpgrade);
    if (!Lock->Held()) return Lock->Result();
  }
  // The record goes as it stands now. A read that fails refuses the delete:
  // the buffer would still hold the record read before, whose keys and
  // values the delete would take away in its place.
  if (!IsOnWorkRecord() && !FCurrentRecBufUpdated) {
    const int16_t Read = UpdateRecBuf();
    // The flag decides here, not the code: whatever UpdateRecBuf answered, nothing is deleted
    // unless the buffer now holds the record.
    if (!FCurrentRecBufUpdated) return Read;
  }
  FSavedRecordNo = FCurrentRecordNo;
  // The relation gets the record in the work buffer, and the number is kept in FSavedRecordNo, so
  // a refused delete can return to it.
  std::memcpy(FWorkRecBuf, RecordPtr(), static_cast<size_t>(FRelation->RecordSize()));
  const int16_t Result = FRelation->DeleteRecord(FWorkRecBuf, FSavedRecordNo);
  if (Result < 0) GotoRecord(FSavedRecordNo);
  return Result;
}

// Under the session's own held write lock an upgrade lock would only be
// counted: what it keeps out is kept out already.
int16_t TCvxAccessor::ReplaceRecord(const uint8_t* OrigRecBuffer) {
  std::optional<TRelationLock> Lock;
  if (!FRelation->HoldsWriteLock()) {
    Lock.emplace(*FRelation, TRelationLock::lkUpgrade);
    if (!Lock->Held()) return Lock->Result();
  }
  // Formulas are calculated once the record can no longer be changed by others, and before the
  // bytes are written. On failure nothing has been stored.
  const int16_t Calculated = FRelation->BerechneFormeln(RecordPtr(), clpUpdating);
  if (Calculated < 0) return Calculated;
  return FRelation->ReplaceRecord(FWorkRecBuf, OrigRecBuffer, FPendingBlobs, FCurrentRecordNo);
}

// Number 0 appends and 1 up to the highest number replaces; anything else answers kEndOfData and
// leaves the pending blobs alone.
int16_t TCvxAccessor::WriteTo(int32_t RecordNo) {
  if (RecordNo < 0 || RecordNo > FRelation->HighestRecordNo()) return kEndOfData;
  int16_t Result;
  if (RecordNo == 0) {
    Result = AppendRecord();
  } else {
    // RecordNo need not be the current record, so the original for ReplaceRecord is read from the
    // relation and not taken from the accessor's buffer. A positive answer of that read is turned
    // into a recorded error.
    std::vector<uint8_t> Stored(static_cast<size_t>(FRelation->RecordSize()), 0);
    Result = FRelation->ReadRecord(RecordNo, Stored.data());
    if (Result > 0) Result = Services()->SetLastError(Result, TkqFormatArgs{FRelation->Name()});
    if (Result == 0) Result = FRelation->ReplaceRecord(RecordPtr(), Stored.data(), FPendingBlobs, RecordNo);
  }
  // Pending blobs are dropped after a failure too, unlike in Post, where they are kept for another
  // attempt.
  ClearPending();
  return Result;
}

// ---------------------------------------------------------------------------
// Copying between accessors

int16_t TCvxAccessor::CopyColumn(int32_t Destination, TCvxAccessor& Source, int32_t SourceField) {
  // The destination's type picks the way: long columns are filled from text, all others from a
  // typed value that SetValue receives together with the source's type.
  switch (ColumnType(Destination)) {
    case ctMemo:
    case ctBlob: {
      std::string Text;
      const int16_t Read = Source.GetAsString(SourceField, Text);
      return Read < 0 ? Read : SetAsStringA(Destination, Text, false);
    }
    case ctWideMemo: {
      std::u16string Text;
      const int16_t Read = Source.GetAsString(SourceField, Text);
      return Read < 0 ? Read : SetAsStringW(Destination, Text, false);
    }
    default: {
      const TCvxDataType* SourceType = Source.GetDataType(SourceField);
      const TCvxDataType* DestinationType = GetDataType(Destination);
      TOwnedValue Value(SourceType);
      int16_t Result = Source.GetValue(SourceField, Value.Value, SourceType);
      if (Result < 0) return Result;
      // Tested before the value is set, so that a mismatch is reported with both type names and
      // the destination keeps its value.
      if (!DestinationType->CanConvertFrom(SourceType, false))
        return Services()->SetLastError(kErrTypeMismatch,
                                        TkqFormatArgs{SourceType->CvpName() + u"->" + DestinationType->CvpName()});
      return SetValue(Destination, Value.Value, SourceType);
    }
  }
}

int16_t TCvxAccessor::AssignRecordFrom(TCvxAccessor& Source, bool CopyRecordId) {
  // Columns are paired by number up to the shorter relation: with 5 and 8 columns, 1 to 5 are
  // copied and the rest stay untouched. An error stops the loop and leaves the earlier columns
  // assigned.
  const int32_t Count = std::min(FRelation->ColumnCount(), Source.FRelation->ColumnCount());
  for (int32_t No = 1; No <= Count; ++No) {
    if (!CopyRecordId && ColumnType(No) == ctRecordId) continue;
    const int16_t Result = CopyColumn(No, Source, No);
    if (Result < 0) return Result;
  }
  return 0;
}

int16_t TCvxAccessor::AssignRecordFrom(TCvxAccessor& Source, const TCvxTransferVector& Mapping, bool CopyRecordId) {
  // The size is clamped to the room in the mapping's arrays, so a negative one copies nothing. Row
  // 0 of FieldNos names the source columns, row 1 the destinations.
  const int32_t Count = std::clamp<int32_t>(Mapping.Size, 0, TCvxTransferVector::MAX_PAIRS);
  for (int32_t k = 0; k < Count; ++k) {
    const int32_t Destination = Mapping.FieldNos[1][static_cast<size_t>(k)];
    if (!CopyRecordId && ColumnType(Destination) == ctRecordId) continue;
    const int16_t Result = CopyColumn(Destination, Source, Mapping.FieldNos[0][static_cast<size_t>(k)]);
    if (Result < 0) return Result;
  }
  return 0;
}

// In contrast to CopyColumn, most values travel as text here. The order of the tests matters,
// since a later branch would also take types that an earlier one treats specially.
int16_t TCvxAccessor::TransferColumn(int32_t Destination, TCvxAccessor& Source, int32_t SourceField) {
  const TCvxColumnType DestinationType = ColumnType(Destination);
  const TCvxColumnType SourceType = Source.ColumnType(SourceField);
  if (DestinationType == ctRelation && SourceType == ctRelation) return 0;
  // Two float columns exchange the value itself, which spares the way through text and its
  // rounding.
  if (DestinationType == ctFloat && SourceType == ctFloat) {
    const TCvxDataType* Type = Source.GetDataType(SourceField);
    TOwnedValue Value(Type);
    const int16_t Read = Source.GetValue(SourceField, Value.Value, Type);
    return Read < 0 ? Read : SetValue(Destination, Value.Value, Type);
  }
  if ((DestinationType == ctLink || DestinationType == ctRelation) && IsLinkTextSource(SourceType)) {
    std::u16string Text;
    const int16_t Read = Source.GetAsString(SourceField, Text);
    if (Read < 0) return Read;
    const TCvxDataType* WideType = TCvxDataType::GetCorvoPLDataType(ctWideString);
    TOwnedValue Value(WideType);
    WideType->SetWideString(Value.Value, Text);
    return PutFieldValue(Destination, Value.Value, WideType);
  }
  if (SourceType == ctWideString || SourceType == ctWideMemo) {
    std::u16string Text;
    const int16_t Read = Source.GetAsString(SourceField, Text);
    // An answer of 0 and a positive one are both successes, but they are told apart in the last
    // argument.
    return Read < 0 ? Read : SetAsStringW(Destination, Text, Read == 0);
  }
  std::string Text;
  const int16_t Read = Source.GetAsString(SourceField, Text);
  return Read < 0 ? Read : SetAsStringA(Destination, Text, Read == 0);
}

int16_t TCvxAccessor::TransferRecordFrom(TCvxAccessor& Source, const TCvxTransferVector& Mapping) {
  const int32_t Count = std::clamp<int32_t>(Mapping.Size, 0, TCvxTransferVector::MAX_PAIRS);
  for (int32_t k = 0; k < Count; ++k) {
    // The record id gets no special treatment here: a mapping that names it has it transferred.
    const int16_t Result = TransferColumn(Mapping.FieldNos[1][static_cast<size_t>(k)], Source,
                                          Mapping.FieldNos[0][static_cast<size_t>(k)]);
    if (Result < 0) return Result;
  }
  return 0;
}

// Under tomIgnore the access stays this accessor's own, so the key of the
// taken record is computed in it.
void TCvxAccessor::TakeOver(TCvxAccessor& Accessor, TCvxTakeOverMode Mode) {
  // Taking over from itself would move the bookmark list out and then replace it with an empty
  // one.
  if (&Accessor == this) return;
  if (!Accessor.FCurrentRecBufUpdated) Accessor.UpdateRecBuf();
  // The length comes from this accessor's relation, so both accessors must work on records of the
  // same size.
  const size_t Size = static_cast<size_t>(FRelation->RecordSize());
  FCurrentRecordNo = Accessor.FCurrentRecordNo;
  FCurrentSequenceNo = Accessor.FCurrentSequenceNo;
  FCurrentRecBufUpdated = Accessor.FCurrentRecBufUpdated;
  std::memcpy(FCurrentRecBuf, Accessor.FCurrentRecBuf, Size);
  FPendingBlobs = Accessor.FPendingBlobs;
  if (Mode == tomIgnore) {
    if (FCurrentAccessType == tatIndex) ComputeCurrentKey();
    return;
  }
  FWorkRecordNo = Accessor.FWorkRecordNo;
  std::memcpy(FWorkRecBuf, Accessor.FWorkRecBuf, Size);
  // Set through SetEditState, so that an edit taken over is counted for this accessor as well.
  SetEditState(Accessor.FCurrentEditState);
  FIsUnidirectional = Accessor.FIsUnidirectional;
  FCurrentAccessType = Accessor.FCurrentAccessType;
  FCurrentIndexNo = Accessor.FCurrentIndexNo;
  // The key blocks are resized as soon as the new index number is in place, before the key and the
  // bounds are assigned.
  ResizeKeyBlocks();
  FCurrentIndexInfo = Accessor.FCurrentIndexInfo;
  FRangeLowerBound = Accessor.FRangeLowerBound;
  FRangeUpperBound = Accessor.FRangeUpperBound;
  if (Mode == tomCopy) {
    FBookmarks->CopyFrom(*Accessor.FBookmarks);
    return;
  }
  // The list itself changes owner here. The other accessor gets a new empty one, so that its
  // FBookmarks does not point at a list it no longer owns.
  FOwnBookmarks = std::move(Accessor.FOwnBookmarks);
  FBookmarks = FOwnBookmarks.get();
  Accessor.FOwnBookmarks = std::make_unique<TCvxBookmarkList>(kBookmarkCapacity);
  Accessor.FBookmarks = Accessor.FOwnBookmarks.get();
}

// ---------------------------------------------------------------------------
// Bookmark lists

template <typename Visit>
void TCvxAccessor::WalkCondition(TCvxCondition& Condition, Visit&& Step) {
  TRelationLock Lock(*FRelation, TRelationLock::lkRead);
  if (!Lock.Held()) return;
  // Goes back to record order when the walk ends, also by an exception. Being declared after Lock,
  // it runs while the lock is still held.
  struct TRestore {
    TCvxAccessor& A;
    ~TRestore() { A.ChangeAccess(tatRecordNo, -1, false); }
  } Restore{*this};
  // An index with bounds merely narrows the walk, so the condition is still evaluated for each
  // record reached.
  SetBestAccess(Condition);
  int16_t Result = First();
  for (; Result == 0; Result = Next()) {
    uint8_t* Record = RecordPtrExc();
    Step(Record, Condition.Evaluate(RltnIdx(), Record));
  }
  // A move that failed is no end of the records; a damaged index ends them
  // as its walk answers.
  if (Result != kEndOfData && Result != -kErrIndexCorrupt) RaiseReadFailure(Result);
}

void TCvxAccessor::AppendBookmarks(TCvxCondition& Condition, TCvxAccessor* ReferenceAccessor,
                                   TCvxBookmarkList& Bookmarks) {
  WalkCondition(Condition, [&](uint8_t* Record, bool Holds) {
    // Without a reference accessor the condition alone decides. With one, the record must also
    // pass its range, bookmarks and filter; the null key makes it compute its own, since the key
    // of this walk may belong to another index.
    if (Holds && (!ReferenceAccessor || ReferenceAccessor->IsValidRecord(FCurrentRecordNo, Record, nullptr)))
      Bookmarks.Append(FCurrentRecordNo);
  });
}

void TCvxAccessor::RemoveBookmarks(TCvxCondition& Condition, TCvxBookmarkList& Bookmarks) {
  WalkCondition(Condition, [&](uint8_t*, bool Holds) {
    if (Holds) Bookmarks.Delete(FCurrentRecordNo);
  });
}

// The walk runs over Bookmarks itself, from the last entry backwards, so
// that deleting the entry behind the position disturbs nothing ahead.
void TCvxAccessor::IntersectBookmarks(TCvxCondition& Condition, TCvxBookmarkList& Bookmarks) {
  TRelationLock Lock(*FRelation, TRelationLock::lkRead);
  if (!Lock.Held()) return;
  struct TRestore {
    TCvxAccessor& A;
    TCvxBookmarkList* Own;
    ~TRestore() {
      // The accessor's own list is put back before the access changes, so nothing goes on using
      // the caller's list after the return.
      A.FBookmarks = Own;
      A.ChangeAccess(tatRecordNo, -1, false);
    }
  } Restore{*this, FBookmarks};
  FBookmarks = &Bookmarks;
  ChangeAccess(tatBookmarks, -1, false);
  ToBoT();
  int16_t Result = Last();
  while (Result == 0) {
    // The number is noted before Prior moves on. With entries 3, 5 and 9 the walk starts at 9,
    // steps to 5 and only then deletes 9 if the condition fails for it.
    const int32_t RecordNo = FCurrentRecordNo;
    const bool Holds = Condition.Evaluate(RltnIdx(), RecordPtrExc());
    Result = Prior();
    if (!Holds) Bookmarks.Delete(RecordNo);
  }
}

void TCvxAccessor::SetBookmarks(std::unique_ptr<TCvxBookmarkList> Bookmarks) {
  // Null stands for an empty list, so FBookmarks has a list to point to in either case. The former
  // own list is destroyed here; ExchangeBookmarks hands it back instead.
  FOwnBookmarks = Bookmarks ? std::move(Bookmarks) : std::make_unique<TCvxBookmarkList>(kBookmarkCapacity);
  FBookmarks = FOwnBookmarks.get();
}

std::unique_ptr<TCvxBookmarkList> TCvxAccessor::ExchangeBookmarks(std::unique_ptr<TCvxBookmarkList> Bookmarks) {
  if (!Bookmarks) Bookmarks = std::make_unique<TCvxBookmarkList>(kBookmarkCapacity);
  // After the swap the parameter holds the former list, which is returned to the caller.
  // FBookmarks has to follow the new owner pointer.
  std::swap(FOwnBookmarks, Bookmarks);
  FBookmarks = FOwnBookmarks.get();
  return Bookmarks;
}

void TCvxAccessor::SortBookmarks(const std::u16string& SortOrder) {
  // An empty order uses the list's own sorting. The other call needs its leading :: because the
  // plain name would find this member function.
  if (SortOrder.empty())
    FBookmarks->Sort();
  else
    ::SortBookmarks(*FRelation, SortOrder, *FBookmarks);
  // The current record may now stand at another place in the list, so its sequence number is
  // worked out anew.
  if (FCurrentAccessType == tatBookmarks) FCurrentSequenceNo = -1;
}
