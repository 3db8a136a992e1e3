// The cursor table, construction, navigation, records and fields, editing and
// blob transfer of TCvxCursor.
#include "engine/access/cursor/CvxCursor.h"

#include <cstring>
#include <mutex>

#include "engine/foundation/CvxData.h"
#include "engine/foundation/CvxFieldCodec.h"
#include "engine/foundation/CvxSession.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/CvxRelationLocks.h"

namespace {

// The slots 1..255; slot 0 stays empty. The destructor is the unit's
// finalization: it closes and frees the cursors still registered.
struct TCursorTable {
  // GetCursor reads the slots without taking this lock, so code that searches for a slot and then
  // fills it has to hold the lock across both steps.
  TkqCriticalSection Lock;
  std::array<std::unique_ptr<TCvxCursor>, TCvxCursor::CVX_MAX_TABLE_HANDLES + 1> Slots;
  ~TCursorTable() { FreeAll(); }
  // Each cursor is closed while it is still in its slot, so a lookup by handle finds it until
  // Close returns. Emptied slots are skipped, which makes a second run harmless: after
  // FreeAllCursors the destructor finds nothing left to do.
  void FreeAll() {
    std::lock_guard Guard(Lock);
    for (auto& Slot : Slots) {
      if (!Slot) continue;
      Slot->Close();
      Slot.reset();
    }
  }
};

// The table is built on first use, so it exists for whichever caller comes first, even one running
// during static initialization.
TCursorTable& CursorTable() {
  static TCursorTable Table;
  return Table;
}

// An engine code, not an interface result: the interface's own table uses -19 for
// CVX_CUR_NOT_POSSIBLE. Engine move results therefore pass through MoveResult before they reach a
// caller.
constexpr int16_t END_OF_DATA = -19;

// The interface's result for a failed move.
int16_t MoveResult(int16_t EngineResult) {
  return EngineResult == END_OF_DATA ? CVX_CUR_NO_RECORD : CVX_CUR_READ_ERROR;
}

}  // namespace

TkqCriticalSection& CursorTableLock() { return CursorTable().Lock; }

// The pointer is not owned by the caller and holds only until the slot is emptied and the cursor
// freed.
TCvxCursor* GetCursor(int32_t Hdl) {
  // The range check must come before the cast to size_t, which would turn a negative handle into a
  // huge index.
  if (Hdl < 1 || Hdl > TCvxCursor::CVX_MAX_TABLE_HANDLES) return nullptr;
  return CursorTable().Slots[static_cast<size_t>(Hdl)].get();
}

void FreeAllCursors() { CursorTable().FreeAll(); }

bool IsValidTableHdl(int32_t Hdl) { return GetCursor(Hdl) != nullptr; }

int16_t TableHdlToSessionHdl(int32_t Hdl) {
  // The server index in the low part is dropped by the division: handle 513 is 2 x 256 + 1 and
  // gives session 2.
  if (Hdl > TCvxCursor::CVX_MAX_TABLE_HANDLES) return static_cast<int16_t>(Hdl / 256);
  TCvxCursor* Cursor = GetCursor(Hdl);
  return Cursor ? TRelationList::GetSessionHandle(Cursor->DFNo()) : 0;
}

ICvxCursorSession* TableHdlToLocalSession(int32_t Hdl) {
  // The cast answers nullptr when the session found is not one that implements ICvxCursorSession,
  // so callers must test the result.
  return dynamic_cast<ICvxCursorSession*>(GetSession(TableHdlToSessionHdl(Hdl)));
}

// ---- Construction and registration

TCvxCursor::TCvxCursor(uint16_t ATableHdl, ICvxCursorSession* Session, TCvxRltnIdx RltnIdx,
                       std::unique_ptr<TCvxAccessor> Accessor)
    : FSession(Session),
      FRltnIdx(RltnIdx),
      FDFNo(Session->Catalog()->CalcRltnHdl(RltnIdx)),
      FAccessor(std::move(Accessor)),
      FTableHdl(ATableHdl),
      FUserBookmarks(std::make_unique<TCvxBookmarkList>(CVX_MARKS_CAPACITY)),
      FUserRangeLower(std::make_unique<TCvxLongIndexInfo>()),
      FUserRangeUpper(std::make_unique<TCvxLongIndexInfo>()) {
  // Both range bounds get this value before the accessor's events are bound and the cursor can be
  // used.
  FUserRangeLower->DateiVerweis = 0;
  FUserRangeUpper->DateiVerweis = 0;
  BindAccessorEvents();
}

TCvxCursor::TCvxCursor(uint16_t ATableHdl, ICvxCursorSession* Session, TCvxRltnIdx RltnIdx,
                       const std::u16string& Name)
    : TCvxCursor(ATableHdl, Session, RltnIdx,
                 std::make_unique<TCvxAccessor>(Session->Catalog()->GetRelation(RltnIdx), Name)) {}

std::unique_ptr<TCvxCursor> TCvxCursor::CreateClone(uint16_t ATableHdl, const TCvxCursor& Source) {
  // The constructor taking an accessor is private, so make_unique cannot call it and new is used
  // directly.
  std::unique_ptr<TCvxCursor> Clone(
      new TCvxCursor(ATableHdl, Source.FSession, Source.FRltnIdx, TCvxAccessor::CreateClone(*Source.FAccessor)));
  // These overwrite what the constructor derived: the relation handle is Source's own, and the
  // base files are copied because Open, which would compute them, does not run here. Filters,
  // sorting and marks are not taken over.
  Clone->FDFNo = Source.FDFNo;
  Clone->FBaseFiles = Source.FBaseFiles;
  return Clone;
}

TCvxCursor::~TCvxCursor() = default;

// The callbacks capture this cursor's address. That holds because the cursor cannot be copied and
// moving its unique_ptr leaves the object in place. A clone binds its own accessor here, so its
// events reach the clone and not the source.
void TCvxCursor::BindAccessorEvents() {
  FAccessor->SetOnRecordDeleted(
      [this](TCvxAccessor* Sender, int32_t Deleted, int32_t Moved) { RecordDeleted(Sender, Deleted, Moved); });
  FAccessor->SetOnRelationChanged([this] { RelationChanged(); });
  FAccessor->SetOnRelationEmptied([this] { RelationEmptied(); });
}

// The search starts at 1 and takes the first gap, so handles are reused: with 1, 2 and 4 taken the
// next cursor gets 3. Cursor is passed by reference so that a full table leaves it with the
// caller.
uint16_t TCvxCursor::RegisterHandle(std::unique_ptr<TCvxCursor>& Cursor) {
  std::lock_guard Guard(CursorTableLock());
  auto& Slots = CursorTable().Slots;
  for (size_t Hdl = 1; Hdl < Slots.size(); ++Hdl) {
    if (Slots[Hdl]) continue;
    // The handle is written before the move, since Cursor is null afterwards.
    Cursor->FTableHdl = static_cast<uint16_t>(Hdl);
    Slots[Hdl] = std::move(Cursor);
    return static_cast<uint16_t>(Hdl);
  }
  return 0;
}

std::unique_ptr<TCvxCursor> TCvxCursor::UnregisterHandle() {
  std::lock_guard Guard(CursorTableLock());
  auto& Slot = CursorTable().Slots.at(FTableHdl);
  // An unregistered cursor has handle 0 and meets the empty slot 0, so it gets nullptr. The
  // comparison also protects a slot that holds a different cursor with the same number.
  if (Slot.get() != this) return nullptr;
  return std::move(Slot);
}

// ---- Opening

void TCvxCursor::Open() {
  TableBrowseFiles = SingleRltnIdxSet(FRltnIdx);
  // The base files are the directly linked relations plus the cursor's own, whereas the browse set
  // above holds the own relation alone.
  FBaseFiles = Relation()->DirectLinkSet;
  IncludeRltnIdx(FBaseFiles, FRltnIdx);
  FActiveFilterKind = tfkNone;
  Rebuild();
}

void TCvxCursor::Close() {
  // A pending append or edit is dropped first, before the active filter and then the pending one
  // are taken away. The cursor stays registered; emptying the slot is a separate step.
  FAccessor->Cancel();
  SetActiveFilter(tfkNone, nullptr, true, nullptr, {}, u"");
  ClearUserFilter();
}

// ---- Navigation

int16_t TCvxCursor::First() {
  // The lists are brought up to date before the move, so that the first record is taken from the
  // current state of the relation. MoveBy does without this step.
  Refresh(true);
  const int16_t Result = FAccessor->First();
  return Result == 0 ? 1 : MoveResult(Result);
}

int16_t TCvxCursor::Last() {
  Refresh(true);
  const int16_t Result = FAccessor->Last();
  if (Result == 0) return 1;
  // The last error is stored as a positive engine code: a result of -19 is kept as 19, while the
  // caller receives -11.
  Catalog()->Services()->SetLastError(static_cast<int16_t>(-Result), TkqFormatArgs{});
  return MoveResult(Result);
}

int16_t TCvxCursor::MoveBy(int32_t Delta) {
  const int16_t Result = FAccessor->MoveBy(Delta);
  return Result == 0 ? 0 : MoveResult(Result);
}

int32_t TCvxCursor::SetRecordNo(int32_t ARecordNo) {
  if (ARecordNo < -1) return CVX_CUR_NO_RECORD;
  if (ARecordNo == -1) {
    FAccessor->ToBoT();
    return 0;
  }
  const int32_t Previous = FAccessor->RecordNo();
  if (FAccessor->GotoRecord(ARecordNo) != 0) return CVX_CUR_NO_RECORD;
  // GotoRecord can reach a record that the current access does not show. The cursor then returns
  // to where it was, or goes before the first record if it had no position or cannot get back.
  if (FAccessor->IsValidRecord()) return ARecordNo;
  if (Previous < 1 || FAccessor->GotoRecord(Previous) != 0) FAccessor->ToBoT();
  return CVX_CUR_NO_RECORD;
}

int32_t TCvxCursor::SetSequenceNo(int32_t SequenceNo) {
  return FAccessor->GotoSequenceNo(SequenceNo) > 0 ? SequenceNo : CVX_CUR_NO_RECORD;
}

int16_t TCvxCursor::GotoMark(int32_t Delta, bool Restart) {
  if (CountMarks() == 0) return CVX_CUR_NO_RECORD;
  TCvxRelation& Rel = *Relation();
  // The read lock is held for the whole walk and released when the function returns.
  const TRelationLock Lock(Rel, TRelationLock::lkRead);
  if (!Lock.Held()) return CVX_CUR_NOT_ACCESSIBLE;
  // Only the sign counts: -5 walks back to the nearest marked record, not five marks back, and 0
  // walks forwards.
  const bool Backwards = Delta < 0;
  int16_t Result;
  if (Restart)
    Result = Backwards ? FAccessor->Last() : FAccessor->First();
  else
    Result = Backwards ? FAccessor->Prior() : FAccessor->Next();
  // Without Restart one step has already been taken, so the record the cursor stood on is not
  // tested and repeated calls advance from mark to mark. With Restart the first or last record
  // itself can be the answer.
  while (Result == 0 && !IsMarked(FAccessor->RecordNo()))
    Result = Backwards ? FAccessor->Prior() : FAccessor->Next();
  return Result == 0 ? 1 : CVX_CUR_NO_RECORD;
}

// ---- Records and fields

bool TCvxCursor::IsBlobColumn(int32_t FieldNo) const {
  const int32_t Type = GetDataType(FieldNo);
  return Type == ctMemo || Type == ctBlob || Type == ctWideMemo;
}

namespace {

// The 32-bit block reference of a memo, blob or wide-memo field, read and
// written with the field codecs (table level and null byte honoured).
int32_t ReadBlockRef(TCvxRelation& Rel, const uint8_t* Buffer, int32_t FieldNo) {
  // Starting from 0 means that a read which stores nothing is reported as no block.
  int32_t Value = 0;
  ReadFieldInt32(Buffer, Rel.GetFieldPos(FieldNo), Rel.GetFieldSize(FieldNo), Rel.GetHasNullByte(FieldNo),
                 Rel.Level(), Value);
  return Value;
}

void WriteBlockRef(TCvxRelation& Rel, uint8_t* Buffer, int32_t FieldNo, int32_t Value) {
  WriteFieldInt32(Buffer, Rel.GetFieldPos(FieldNo), Rel.GetFieldSize(FieldNo), Rel.GetHasNullByte(FieldNo),
                  Rel.Level(), Value, false);
}

}  // namespace

void TCvxCursor::GetRecord(uint8_t* Buffer) {
  TCvxRelation& Rel = *Relation();
  // Buffer must have room for a full record of RecordSize bytes.
  std::memcpy(Buffer, FAccessor->RecordPtr(), static_cast<size_t>(Rel.RecordSize()));
  if (FAccessor->EditState() == esBrowse) return;
  // A pending value shows as reference -1, so that the caller knows the
  // field changed although nothing is stored yet.
  for (int32_t FieldNo = 1; FieldNo <= Rel.ColumnCount(); ++FieldNo)
    if (IsBlobColumn(FieldNo) && ReadBlockRef(Rel, Buffer, FieldNo) < 1 && FAccessor->HasPendingBlob(FieldNo))
      WriteBlockRef(Rel, Buffer, FieldNo, -1);
}

void TCvxCursor::SetRecord(const uint8_t* Buffer) {
  FAccessor->SetRecord(Buffer);
  TCvxRelation& Rel = *Relation();
  // The pointer is fetched after the copy, so the loop works on the accessor's record and the
  // caller's buffer stays unchanged. It turns the -1 that GetRecord shows for a pending value back
  // into 0, so that this marker never remains in the record as a block reference.
  uint8_t* Record = FAccessor->RecordPtr();
  for (int32_t FieldNo = 1; FieldNo <= Rel.ColumnCount(); ++FieldNo)
    if (IsBlobColumn(FieldNo) && ReadBlockRef(Rel, Record, FieldNo) < 0) WriteBlockRef(Rel, Record, FieldNo, 0);
}

int16_t TCvxCursor::GetRecordField(const uint8_t* RecordPtr, int32_t FieldNo, int16_t DataType, void* Buffer,
                                   int32_t BufferLength, int32_t& Indicator) {
  const uint8_t* Record = RecordPtr ? RecordPtr : FAccessor->RecordPtr();
  return Relation()->GetRecordField(Record, FieldNo, DataType, Buffer, BufferLength, Indicator);
}

// Shared path of the two text setters: it resolves the column and the target record, and Store
// does the conversion for its character type. Store is called before this returns, so the callers'
// lambdas may capture by reference.
int16_t TCvxCursor::SetFieldText(uint8_t* RecordPtr, const std::u16string& FieldName,
                                 const std::function<int16_t(uint8_t*, int32_t)>& Store) {
  TCvxRelation& Rel = *Relation();
  const int16_t FieldNo = Rel.FindColumn(FieldName, true);
  if (FieldNo < 1) return CVX_CUR_UNKNOWN_COLUMN;
  uint8_t* Record = RecordPtr ? RecordPtr : FAccessor->RecordPtr();
  const int16_t Result = Store(Record, FieldNo);
  // A text that does not convert is reported, not taken as stored.
  if (Result < 0) return Result;
  // Runs only after a successful store, and on the same buffer the text went into, which may be
  // the caller's and not the accessor's.
  Rel.BerechneFormeln(Record, clpUpdating);
  return 0;
}

int16_t TCvxCursor::SetFieldAsString(uint8_t* RecordPtr, const std::u16string& FieldName,
                                     const std::string& AnsiText) {
  return SetFieldText(RecordPtr, FieldName, [&](uint8_t* Record, int32_t FieldNo) {
    return Relation()->SetAsStringA(Record, FieldNo, AnsiText, false);
  });
}

int16_t TCvxCursor::SetFieldAsStringW(uint8_t* RecordPtr, const std::u16string& FieldName,
                                      const std::u16string& WideText) {
  return SetFieldText(RecordPtr, FieldName, [&](uint8_t* Record, int32_t FieldNo) {
    return Relation()->SetAsStringW(Record, FieldNo, WideText, false);
  });
}

int16_t TCvxCursor::GetFieldSpec(int32_t FieldNo, TCvxFieldSpec& FieldSpec) {
  if (!IsValidFieldNo(FieldNo)) return CVX_CUR_UNKNOWN_COLUMN;
  Relation()->GetFieldSpec(static_cast<int16_t>(FieldNo), FieldSpec);
  return 0;
}

int16_t TCvxCursor::GetLinkInfo(int32_t FieldNo, int32_t RecordId, std::u16string& Text) {
  const int16_t Result = Relation()->GetLinkInfo(FieldNo, RecordId, Text);
  return Result < 0 ? CVX_CUR_UNKNOWN_COLUMN : Result;
}

bool TCvxCursor::IsEditingRecord(TCvxRltnIdx ARltnIdx, int32_t ARecordNo) const {
  // A record being appended does not count, as only esEdit is accepted.
  return ARltnIdx == FRltnIdx && FAccessor->EditState() == esEdit && FAccessor->RecordNo() == ARecordNo;
}

// ---- Editing

int16_t TCvxCursor::Append() { return FAccessor->Append() < 0 ? CVX_CUR_CANNOT_WRITE : 0; }

int16_t TCvxCursor::AppendDuplicate() { return FAccessor->AppendDuplicate() < 0 ? CVX_CUR_CANNOT_WRITE : 0; }

int16_t TCvxCursor::AppendWithIdInfo(const std::u16string& IdInfo) {
  // The append comes first because the key is written into the new record's buffer. The text is
  // parsed into Key, Key is spread over the record's index columns, and the formulas follow once
  // those values are in place. The record still needs AppendConfirm or AppendCancel.
  if (FAccessor->Append() < 0) return CVX_CUR_CANNOT_WRITE;
  TCvxRelation& Rel = *Relation();
  auto Key = std::make_unique<TCvxLongIndexInfo>();
  CheckEngineResult(StringToIndex(Rel, Rel.IdIndexNo(), IdInfo, 1, u',', *Key));
  uint8_t* Record = FAccessor->RecordPtr();
  WriteIndexInfo(Rel, Rel.IdIndexNo(), *Key, Record);
  Rel.BerechneFormeln(Record, clpAppending | clpUpdating);
  return 0;
}

void TCvxCursor::RepairPosition() {
  if (FAccessor->IsValidRecord()) return;
  int16_t Result = FAccessor->Next();
  // Each fallback is tried only when the one before reported the end of the data; another failure
  // ends the chain. In an empty access Next, Prior and First all give -19 and the cursor ends
  // before the first record.
  if (Result == END_OF_DATA) Result = FAccessor->Prior();
  if (Result == END_OF_DATA) Result = FAccessor->First();
  if (Result == END_OF_DATA) FAccessor->ToBoT();
}

int16_t TCvxCursor::AppendConfirm() {
  if (FAccessor->EditState() != esAppend) return CVX_CUR_NOT_EDITING;
  if (FAccessor->Post() < 0) return CVX_CUR_CANNOT_WRITE;
  // The lists are updated before the position is repaired, because the posted record may no longer
  // belong to the access and only the updated lists can show that. A failed Post returns earlier
  // and leaves both untouched.
  UpdateListsAfterPost(false);
  RepairPosition();
  return 0;
}

int16_t TCvxCursor::AppendCancel() {
  if (FAccessor->EditState() != esAppend) return CVX_CUR_NOT_EDITING;
  FAccessor->Cancel();
  return 0;
}

int16_t TCvxCursor::Edit() { return FAccessor->Edit() < 0 ? CVX_CUR_NOT_ACCESSIBLE : 0; }

int16_t TCvxCursor::EditConfirm() {
  if (FAccessor->EditState() != esEdit) return CVX_CUR_NOT_EDITING;
  if (FAccessor->Post() < 0) return CVX_CUR_CANNOT_WRITE;
  UpdateListsAfterPost(true);
  RepairPosition();
  return 0;
}

int16_t TCvxCursor::EditCancel() {
  // Unlike AppendCancel this does not check the state, so it answers 0 even when nothing is being
  // edited.
  FAccessor->Cancel();
  return 0;
}

// The accessor reports deletions through the callback bound in BindAccessorEvents, which leads to
// RecordDeleted.
int16_t TCvxCursor::DeleteRecord() { return FAccessor->DeleteRecord() < 0 ? CVX_CUR_CANNOT_DELETE : 0; }

// ---- Blobs

int32_t TCvxCursor::InitGetBlob(int32_t FieldNo, int32_t MaxSize, int16_t& BlobType) {
  if (!IsValidFieldNo(FieldNo)) return CVX_CUR_UNKNOWN_COLUMN;
  const int32_t Result = FAccessor->InitGetBlob(FieldNo, MaxSize, BlobType);
  return Result < 0 ? CVX_CUR_ENGINE_ERROR : Result;
}

int16_t TCvxCursor::GetBlobChunk(int32_t Start, int32_t Size, void* Blob) {
  const int16_t Result = FAccessor->GetBlobChunk(Start, Size, Blob);
  return Result < 0 ? CVX_CUR_ENGINE_ERROR : Result;
}

int16_t TCvxCursor::PerformGetBlob(void* Blob, int32_t Size) {
  const int16_t Result = GetBlobChunk(0, Size, Blob);
  // The transfer is ended even when the read failed, so another read has to start again with
  // InitGetBlob.
  DoneGetBlob();
  return Result;
}

int16_t TCvxCursor::InitSetBlob(int32_t FieldNo, int32_t Size) {
  if (!IsValidFieldNo(FieldNo)) return CVX_CUR_UNKNOWN_COLUMN;
  // Append and edit mode are both accepted; only browse mode is refused.
  if (FAccessor->EditState() == esBrowse) return CVX_CUR_NOT_EDITING;
  if (!IsBlobColumn(FieldNo)) return CVX_CUR_UNKNOWN_COLUMN;
  // Wide text is counted in bytes but made of two-byte units, so a size of 7 is refused and 8 is
  // accepted.
  if (GetDataType(FieldNo) == ctWideMemo && Size % 2 != 0) return CVX_CUR_UNKNOWN_COLUMN;
  const int16_t Result = FAccessor->InitSetBlob(FieldNo, Size);
  return Result < 0 ? CVX_CUR_ENGINE_ERROR : Result;
}

int16_t TCvxCursor::SetBlobChunk(int32_t Start, int32_t Size, const void* Blob) {
  return FAccessor->SetBlobChunk(Start, Size, Blob) < 0 ? CVX_CUR_ENGINE_ERROR : 0;
}

int16_t TCvxCursor::SetBlob(int32_t FieldNo, const void* Blob, int32_t Size) {
  const int16_t Result = InitSetBlob(FieldNo, Size);
  // A failed start or an empty value ends here with the answer of InitSetBlob, before any chunk is
  // sent.
  if (Result < 0 || Size < 1) return Result;
  const int16_t Chunk = SetBlobChunk(0, Size, Blob);
  // The chunk's result is kept first, so the transfer is ended after a failure too and the caller
  // still sees that failure.
  DoneSetBlob();
  return Chunk;
}
