// The data set's window of record buffers and its state machine. The window
// holds up to BufferCount consecutive records around the active one; the
// subclass's cursor is put on an edge buffer's record before each fetch
// beyond the window, so the window never depends on where the cursor was
// left by another operation.
#include "DataSet.h"

#include <algorithm>

#include "platform/rtl/Unicode.h"

// Keeps a window of record buffers over a subclass's cursor, drives the browse, edit, insert and
// key states, and tells attached sources and links what changed. Moves and edits first go through
// CheckBrowseMode, which posts a pending change, then call the subclass's Internal methods and
// refill the window. Events travel from TDataSet::DataEvent through TDataSource::Notify to
// TDataLink::DataEvent; in the other direction links ask for buffers, and the largest wish sets
// the window's size. FBuffers, FRecordCount and FActiveRecord describe one window and must change
// together.
void DatabaseError(const std::string& Message, const std::string& ComponentName) {
  throw EDatabaseError(ComponentName.empty() ? Message : ComponentName + ": " + Message);
}

TDataSet::TDataSet() = default;

TDataSet::~TDataSet() {
  // Clears the pointers directly: SetDataSet would call back into this half-destroyed object and
  // notify the links.
  for (TDataSource* S : std::vector<TDataSource*>(FDataSources)) S->FDataSet = nullptr;
}

// Sends deUpdateState only on a real change. Open and InsertOrAppend rely on this: they assign
// FState directly for a silent change, then put the old value back so that this call notifies
// once.
void TDataSet::SetState(TDataSetState Value) {
  if (FState == Value) return;
  FState = Value;
  DataEvent(deUpdateState);
}

void TDataSet::CheckActive() const {
  if (FState == dsInactive) DatabaseError("Cannot perform this operation on a closed dataset", Name);
}

void TDataSet::CheckInactive() const {
  if (FState != dsInactive) DatabaseError("Cannot perform this operation on an open dataset", Name);
}

TField& TDataSet::FieldByName(std::u16string_view FieldName) {
  TField* F = FindField(FieldName);
  if (!F) DatabaseError("Field '" + Utf16ToUtf8(FieldName) + "' not found", Name);
  return *F;
}

std::unique_ptr<TBlobStream> TDataSet::CreateBlobStream(TField&, TBlobStreamMode) { return nullptr; }

void TDataSet::CreateFields() {
  int32_t BlobIndex = 0;
  for (int32_t i = 0; i < FFieldDefs.Count(); ++i) {
    const TFieldDef& D = FFieldDefs.Items(i);
    if (D.Attributes & faHiddenCol) continue;
    std::unique_ptr<TField> F = CreateField(D.DataType);
    F->FieldName = D.Name;
    F->FieldNo = D.FieldNo;
    F->Size = D.Size;
    F->Precision = D.Precision;
    F->Required = D.Required;
    F->ReadOnly = (D.Attributes & faReadonly) != 0;
    if (D.InternalCalcField) F->FieldKind = fkInternalCalc;
    // A blob's Offset is its ordinal among the blob fields, not a byte position.
    if (F->IsBlob()) F->Offset = BlobIndex++;
    FFields.Add(std::move(F));
  }
  FDefaultFields = true;
}

std::unique_ptr<TField> TDataSet::CreateField(TFieldType Type) { return CreateDefaultField(this, Type); }

int32_t TDataSet::BlobFieldCount() const {
  int32_t N = 0;
  for (int32_t i = 0; i < FFields.Count(); ++i) N += FFields.Items(i).IsBlob() ? 1 : 0;
  return N;
}

void TDataSet::DestroyFields() {
  FFields.Clear();
  FDefaultFields = false;
}

void TDataSet::InitFieldDefs() {
  FFieldDefs.Clear();
  InternalInitFieldDefs();
  FFieldDefs.Updated = true;
}

// Packs the calculated fields one after the other, each with one byte beyond its data: data sizes
// 4 and 8 give offsets 0 and 5 and a total of 14. Blobs are renumbered from 0 in field order; the
// Offset of other fields is left alone.
void TDataSet::CalculateFieldOffsets() {
  int32_t BlobIndex = 0;
  FCalcFieldsSize = 0;
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    TField& F = FFields.Items(i);
    if (F.Calculated()) {
      if (F.IsBlob()) DatabaseError("Calculated field " + Utf16ToUtf8(F.FieldName) + " cannot be a blob", Name);
      F.Offset = FCalcFieldsSize;
      FCalcFieldsSize += F.DataSize() + 1;
    } else if (F.IsBlob()) {
      F.Offset = BlobIndex++;
    }
  }
}

void TDataSet::Open() {
  if (Active()) return;
  Fire(BeforeOpen);
  CalculateFieldOffsets();
  // Assigned without SetState, so links hear nothing of an opening that may still fail.
  FState = dsOpening;
  try {
    InternalOpen();
  } catch (...) {
    FState = dsInactive;
    // InternalOpen may have failed after it opened the cursor, so the cursor is closed here before
    // the exception goes on.
    if (IsCursorOpen()) InternalClose();
    throw;
  }
  FState = dsInactive;
  // Links hear of the open data set before it has buffers; ActiveBuffer answers nullptr until
  // SetBufferCount has run. The buffers must exist before First, which fills them.
  SetState(dsBrowse);
  SetBufferCount(std::max(1, FWantedBuffers));
  First();
  Fire(AfterOpen);
}

// Does not post a pending edit; the state goes straight to dsInactive. The buffers are given back
// before InternalClose ends the subclass's cursor.
void TDataSet::Close() {
  if (!Active()) return;
  Fire(BeforeClose);
  SetState(dsInactive);
  for (TRecordBuffer& B : FBuffers) FreeRecordBuffer(B);
  FBuffers.clear();
  if (FTempBuffer) FreeRecordBuffer(FTempBuffer);
  FRecordCount = 0;
  FActiveRecord = 0;
  FBOF = FEOF = true;
  InternalClose();
  DataEvent(deDataSetChange);
  Fire(AfterClose);
}

void TDataSet::SetBufferCount(int32_t Count) {
  if (!FTempBuffer) FTempBuffer = AllocRecordBuffer();
  while (BufferCount() < Count) FBuffers.push_back(AllocRecordBuffer());
  while (BufferCount() > Count) {
    // Drop records from the end unless the active one is there.
    int32_t Victim = BufferCount() - 1;
    // With 5 full buffers, the active one at 4 and Count 3, the first buffer goes twice and the
    // active index falls to 2, still on the same record. With the active one at 1 the last buffer
    // goes instead.
    if (FActiveRecord >= Count) Victim = 0;
    TRecordBuffer B = FBuffers[Victim];
    FBuffers.erase(FBuffers.begin() + Victim);
    FreeRecordBuffer(B);
    // A buffer beyond FRecordCount holds no record, so dropping it leaves the counts as they are.
    if (Victim < FRecordCount) {
      --FRecordCount;
      if (Victim < FActiveRecord) --FActiveRecord;
    }
  }
}

// Takes the largest wish of all links, at least 1. Outside dsBrowse it is only remembered in
// FWantedBuffers, so a pending edit keeps its buffers and a closed data set uses the number when
// it opens.
void TDataSet::UpdateBufferCount() {
  int32_t Wanted = 1;
  for (TDataSource* S : FDataSources)
    for (TDataLink* L : S->FLinks) Wanted = std::max(Wanted, L->BufferCount());
  FWantedBuffers = Wanted;
  if (FState != dsBrowse) return;
  const int32_t Old = BufferCount();
  SetBufferCount(Wanted);
  if (Wanted > Old && FRecordCount > 0) {
    // Fills the new buffers with following records first and turns to preceding ones only at the
    // end of the data. Both loops stop at a full window, so no record already held is dropped.
    while (FRecordCount < BufferCount() && GetNextRecord()) {}
    while (FRecordCount < BufferCount() && GetPriorRecord()) {}
    DataEvent(deDataSetChange);
  }
}

TRecordBuffer TDataSet::ActiveBuffer() const {
  if (FBuffers.empty() || FActiveRecord >= static_cast<int32_t>(FBuffers.size())) return nullptr;
  return FBuffers[FActiveRecord];
}

void TDataSet::SetActiveRecordIndex(int32_t Index) {
  // An index out of range is ignored; 0 is accepted even when the window is empty.
  if (Index >= 0 && Index < std::max(1, FRecordCount)) FActiveRecord = Index;
}

void TDataSet::ClearBuffers() {
  FRecordCount = 0;
  FActiveRecord = 0;
  for (TRecordBuffer B : FBuffers) InternalInitRecord(B);
}

// Fetches the record after the window's last; a full window drops its first.
bool TDataSet::GetNextRecord() {
  // An empty window has no edge record, so the fetch starts where InternalFirst or another call
  // put the cursor.
  if (FRecordCount > 0) InternalSetToRecord(FBuffers[FRecordCount - 1]);
  // Fetching into the spare buffer leaves the window untouched when there is no further record.
  if (GetRecord(FTempBuffer, gmNext, true) != grOK) return false;
  if (FRecordCount == BufferCount()) {
    // The dropped first record's buffer becomes the new spare, and the fetched one rotates to the
    // end.
    std::swap(FTempBuffer, FBuffers[0]);
    std::rotate(FBuffers.begin(), FBuffers.begin() + 1, FBuffers.end());
    // Keeps the index on the same record, which has moved down by one. If that record was the
    // dropped one the index is now -1, and the caller must set it, as MoveBy does.
    --FActiveRecord;
  } else {
    std::swap(FTempBuffer, FBuffers[FRecordCount]);
    ++FRecordCount;
  }
  return true;
}

// Fetches the record before the window's first; a full window drops its last.
bool TDataSet::GetPriorRecord() {
  if (FRecordCount > 0) InternalSetToRecord(FBuffers[0]);
  if (GetRecord(FTempBuffer, gmPrior, true) != grOK) return false;
  const int32_t Last = FRecordCount == BufferCount() ? FRecordCount - 1 : FRecordCount;
  std::swap(FTempBuffer, FBuffers[Last]);
  // Brings the fetched buffer from Last to the front and shifts the others up by one; buffers
  // beyond Last stay in place.
  std::rotate(FBuffers.begin(), FBuffers.begin() + Last, FBuffers.begin() + Last + 1);
  if (FRecordCount < BufferCount()) ++FRecordCount;
  // Follows the active record up by one. The index can pass the end of the window when the active
  // record was dropped or the window was empty, so Last, MoveBy and BeginInsert set it afterwards.
  ++FActiveRecord;
  return true;
}

void TDataSet::First() {
  CheckBrowseMode();
  Fire(BeforeScroll);
  ClearBuffers();
  InternalFirst();
  while (FRecordCount < BufferCount() && GetNextRecord()) {}
  FActiveRecord = 0;
  FBOF = true;
  FEOF = FRecordCount == 0;
  DataEvent(deDataSetChange);
  Fire(AfterScroll);
}

void TDataSet::Last() {
  CheckBrowseMode();
  Fire(BeforeScroll);
  ClearBuffers();
  InternalLast();
  while (FRecordCount < BufferCount() && GetPriorRecord()) {}
  FActiveRecord = std::max(0, FRecordCount - 1);
  FEOF = true;
  FBOF = FRecordCount == 0;
  DataEvent(deDataSetChange);
  Fire(AfterScroll);
}

// Steps one record at a time and answers the signed number of steps made. With the active record
// second of three in the window and one more record behind them, MoveBy(3) advances inside the
// window, fetches once, then fails: it answers 2 and sets FEOF. Standing on the last record does
// not set FEOF; only a failed step past it does.
int32_t TDataSet::MoveBy(int32_t Distance) {
  CheckBrowseMode();
  if (Distance == 0 || (Distance > 0 && FEOF) || (Distance < 0 && FBOF)) return 0;
  Fire(BeforeScroll);
  int32_t Moved = 0;
  for (; Distance > 0; --Distance, ++Moved) {
    FBOF = false;
    if (FActiveRecord < FRecordCount - 1) ++FActiveRecord;
    else if (GetNextRecord()) FActiveRecord = FRecordCount - 1;
    else { FEOF = true; break; }
  }
  for (; Distance < 0; ++Distance, --Moved) {
    FEOF = false;
    if (FActiveRecord > 0) --FActiveRecord;
    else if (GetPriorRecord()) FActiveRecord = 0;
    else { FBOF = true; break; }
  }
  DataEvent(deDataSetScroll, Moved);
  Fire(AfterScroll);
  return Moved;
}

// Rebuilds the window around the cursor's present position, so callers must place the cursor
// first. If the current record can't be read, as after a deletion, the next one is tried, then the
// prior one; if all fail the window stays empty with FBOF and FEOF both set.
void TDataSet::Resync(bool Centered) {
  ClearBuffers();
  TRecordBuffer B0 = FBuffers[0];
  TGetResult R = GetRecord(B0, gmCurrent, false);
  if (R != grOK) R = GetRecord(B0, gmNext, false);
  if (R != grOK) R = GetRecord(B0, gmPrior, false);
  if (R != grOK) {
    FBOF = FEOF = true;
    DataEvent(deDataSetChange);
    return;
  }
  FRecordCount = 1;
  // With 5 buffers up to 2 prior records are fetched, which puts the active one in the middle. The
  // loops below fill what is left, near the end of the data with more prior records.
  if (Centered)
    for (int32_t i = 0; i < (BufferCount() - 1) / 2 && GetPriorRecord(); ++i) {}
  while (FRecordCount < BufferCount() && GetNextRecord()) {}
  while (FRecordCount < BufferCount() && GetPriorRecord()) {}
  FBOF = FEOF = false;
  DataEvent(deDataSetChange);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  InternalRefresh();
  // InternalRefresh may have moved the cursor; without this Resync could land on another record.
  if (FRecordCount > 0) InternalSetToRecord(ActiveBuffer());
  Resync(false);
}

int32_t TDataSet::RecordCount() { return FRecordCount; }
int32_t TDataSet::GetRecNo() { return -1; }
void TDataSet::SetRecNo(int32_t) {}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode);
  if (FState == dsEdit || FState == dsInsert || FState == dsSetKey) {
    UpdateRecord();
    Post();
  }
}

void TDataSet::UpdateRecord() {
  if (FState != dsEdit && FState != dsInsert && FState != dsSetKey)
    DatabaseError("Dataset not in edit or insert mode", Name);
  DataEvent(deUpdateRecord);
}

void TDataSet::Edit() {
  if (FState == dsEdit || FState == dsInsert) return;
  CheckBrowseMode();
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", Name);
  // An empty data set has no record to edit, so a new one is begun instead.
  if (IsEmpty()) { Append(); return; }
  Fire(BeforeEdit);
  InternalEdit();
  SetState(dsEdit);
  DataEvent(deRecordChange);
  Fire(AfterEdit);
}

// Puts a fresh buffer at Index, dropping the window's last record when full.
TRecordBuffer TDataSet::MakeRoomAt(int32_t Index) {
  // Takes the first unused buffer, or the last one when the window is full. For a full window A,
  // B, C and Index 1, C's buffer is cleared and the window becomes A, new, B.
  const int32_t From = FRecordCount < BufferCount() ? FRecordCount : BufferCount() - 1;
  TRecordBuffer B = FBuffers[From];
  FBuffers.erase(FBuffers.begin() + From);
  FBuffers.insert(FBuffers.begin() + Index, B);
  if (FRecordCount < BufferCount()) ++FRecordCount;
  FActiveRecord = Index;
  InternalInitRecord(B);
  return B;
}

void TDataSet::BeginInsert(bool AtEnd) {
  CheckBrowseMode();
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", Name);
  Fire(BeforeInsert);
  if (AtEnd) {
    ClearBuffers();
    InternalLast();
    // Stops one short of a full window, so the new record drops none of those just fetched. With a
    // single buffer nothing is fetched and the new record stands alone.
    while (FRecordCount < BufferCount() - 1 && GetPriorRecord()) {}
    FEOF = true;
  }
  MakeRoomAt(AtEnd ? FRecordCount < BufferCount() ? FRecordCount : BufferCount() - 1
                   : std::min(FActiveRecord, FRecordCount));
}

void TDataSet::InsertOrAppend(bool AtEnd) {
  BeginInsert(AtEnd);
  TRecordBuffer B = ActiveBuffer();
  // InternalInsert runs in the insert state, but links are not told until it succeeds. On failure
  // Resync replaces the blank record with stored ones.
  FState = dsInsert;
  try {
    InternalInsert();
  } catch (...) {
    FState = dsBrowse;
    Resync(false);
    throw;
  }
  SetBookmarkFlag(B, AtEnd ? bfEOF : bfInserted);
  FState = dsBrowse;
  SetState(dsInsert);
  DoOnNewRecord();
  DataEvent(deDataSetChange);
  Fire(AfterInsert);
}

void TDataSet::Insert() { InsertOrAppend(false); }
void TDataSet::Append() { InsertOrAppend(true); }

void TDataSet::DoOnNewRecord() { Fire(OnNewRecord); }

// Inserts and stores in one step, without sending deUpdateState itself. Values go to fields by
// position: surplus values are ignored, and fields without one keep what InternalInitRecord set.
void TDataSet::AddRecord(const std::vector<std::u16string>& Values, bool AtEnd) {
  BeginInsert(AtEnd);
  TRecordBuffer B = ActiveBuffer();
  FState = dsInsert;
  try {
    for (size_t i = 0; i < Values.size() && static_cast<int32_t>(i) < FFields.Count(); ++i)
      FFields.Items(static_cast<int32_t>(i)).SetAsString(Values[i]);
    InternalAddRecord(B, AtEnd);
  } catch (...) {
    FState = dsBrowse;
    Resync(false);
    throw;
  }
  FState = dsBrowse;
  Resync(false);
}

// If BeforePost or InternalPost throws, the state stays dsEdit or dsInsert, so the change can be
// corrected or cancelled. In dsSetKey this method leaves the state and the window alone after
// InternalPost.
void TDataSet::Post() {
  if (FState != dsEdit && FState != dsInsert && FState != dsSetKey) return;
  DataEvent(deUpdateRecord);
  if (FState == dsSetKey) {
    InternalPost();
    return;
  }
  Fire(BeforePost);
  InternalPost();
  SetState(dsBrowse);
  Resync(false);
  Fire(AfterPost);
}

void TDataSet::Cancel() {
  if (FState != dsEdit && FState != dsInsert && FState != dsSetKey) return;
  Fire(BeforeCancel);
  if (FState != dsSetKey) InternalCancel();
  // Must be read before SetState overwrites it; leaving dsSetKey needs no reread of the window.
  const bool WasKey = FState == dsSetKey;
  SetState(dsBrowse);
  if (!WasKey) Resync(false);
  Fire(AfterCancel);
}

void TDataSet::Delete() {
  CheckActive();
  // A record still being inserted is not stored yet, so dropping it is a cancel.
  if (FState == dsInsert) { Cancel(); return; }
  if (IsEmpty()) DatabaseError("Cannot perform this operation on an empty dataset", Name);
  Fire(BeforeDelete);
  InternalDelete();
  SetState(dsBrowse);
  Resync(false);
  Fire(AfterDelete);
}

// Answers an empty bookmark when there is no record or no bookmark size; GotoBookmark ignores such
// a bookmark.
TBookmark TDataSet::GetBookmark() {
  if (!Active() || FRecordCount == 0 || BookmarkSize <= 0) return {};
  TBookmark B(BookmarkSize);
  GetBookmarkData(ActiveBuffer(), B.data());
  return B;
}

void TDataSet::GotoBookmark(const TBookmark& Bookmark) {
  if (Bookmark.empty()) return;
  CheckBrowseMode();
  Fire(BeforeScroll);
  InternalGotoBookmark(Bookmark);
  Resync(true);
  Fire(AfterScroll);
}

bool TDataSet::BookmarkValid(const TBookmark& Bookmark) { return !Bookmark.empty(); }
int32_t TDataSet::CompareBookmarks(const TBookmark&, const TBookmark&) { return 0; }

void TDataSet::SetFiltered(bool Value) {
  FFiltered = Value;
  // The window may hold records that the new setting excludes, so it is read again from the start;
  // during an edit this is skipped.
  if (Active() && FState == dsBrowse) First();
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent Handler) {
  FOnFilterRecord = std::move(Handler);
  if (Active() && FFiltered && FState == dsBrowse) First();
}

// For deFieldChange Info is a TField pointer, and the field is marked as modified even while
// controls are disabled. Disabling holds back display events only: state changes and the requests
// to write pending input still pass.
void TDataSet::DataEvent(TDataEvent Event, intptr_t Info) {
  if (Event == deFieldChange && Info) reinterpret_cast<TField*>(Info)->Modified = true;
  if (FDisableCount > 0 && Event != deUpdateState && Event != deUpdateRecord && Event != deCheckBrowseMode) return;
  NotifyLinks(Event, Info);
}

void TDataSet::NotifyLinks(TDataEvent Event, intptr_t Info) {
  // Loops over a copy, so a handler that attaches or detaches a source does not invalidate the
  // iteration.
  for (TDataSource* S : std::vector<TDataSource*>(FDataSources)) S->Notify(Event, Info);
}

void TDataSet::EnableControls() {
  // Calls nest, and only the last one sends a single deDataSetChange for everything held back; a
  // surplus call does nothing.
  if (FDisableCount > 0 && --FDisableCount == 0) NotifyLinks(deDataSetChange, 0);
}

void TDataSet::AddDataSource(TDataSource* Source) { FDataSources.push_back(Source); }

void TDataSet::RemoveDataSource(TDataSource* Source) { std::erase(FDataSources, Source); }

TDataSource::~TDataSource() {
  // SetDataSource erases the link from FLinks, hence the copy.
  for (TDataLink* L : std::vector<TDataLink*>(FLinks)) L->SetDataSource(nullptr);
  SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* Value) {
  if (FDataSet == Value) return;
  if (FDataSet) FDataSet->RemoveDataSource(this);
  FDataSet = Value;
  if (FDataSet) {
    FDataSet->AddDataSource(this);
    // Sizes the window before the links are notified, so they find enough records when they read
    // it.
    FDataSet->UpdateBufferCount();
  }
  Notify(deUpdateState, 0);
  Notify(deDataSetChange, 0);
}

void TDataSource::Notify(TDataEvent Event, intptr_t Info) {
  if (!Enabled) return;
  for (TDataLink* L : std::vector<TDataLink*>(FLinks)) L->DataEvent(Event, Info);
  if (Event == deUpdateState && OnStateChange) OnStateChange(*this);
  if ((Event == deFieldChange || Event == deRecordChange || Event == deDataSetChange || Event == deDataSetScroll) &&
      OnDataChange)
    OnDataChange(*this, Event == deFieldChange ? reinterpret_cast<TField*>(Info) : nullptr);
}

// An override of ActiveChanged no longer runs here, since the derived part is already destroyed.
TDataLink::~TDataLink() { SetDataSource(nullptr); }

void TDataLink::SetDataSource(TDataSource* Value) {
  if (FDataSource == Value) return;
  if (FDataSource) std::erase(FDataSource->FLinks, this);
  FDataSource = Value;
  if (FDataSource) {
    FDataSource->FLinks.push_back(this);
    if (DataSet()) DataSet()->UpdateBufferCount();
  }
  // Remembers the new source's state, so that the next deUpdateState reports only later changes.
  // ActiveChanged is called for every new source, even if activity stayed the same.
  FWasActive = Active();
  FWasEditing = Editing();
  ActiveChanged();
}

void TDataLink::SetBufferCount(int32_t Value) {
  FBufferCount = std::max(1, Value);
  if (DataSet()) DataSet()->UpdateBufferCount();
}

bool TDataLink::Editing() const {
  const TDataSetState S = DataSet() ? DataSet()->State() : dsInactive;
  return S == dsEdit || S == dsInsert || S == dsSetKey;
}

bool TDataLink::Edit() {
  if (!Active()) return false;
  if (!Editing()) DataSet()->Edit();
  return Editing();
}

// FUpdating makes DataEvent ignore a deUpdateRecord that arrives while UpdateData is running,
// which would otherwise recurse. It is reset on an exception too, or the link would never write
// again.
void TDataLink::UpdateRecord() {
  FUpdating = true;
  try { UpdateData(); } catch (...) { FUpdating = false; throw; }
  FUpdating = false;
}

void TDataLink::DataEvent(TDataEvent Event, intptr_t Info) {
  switch (Event) {
    case deUpdateState:
      // The remembered value is updated before the callback, so a nested event does not report the
      // change twice. A move from dsEdit to dsInsert calls nothing, as both count as editing.
      if (Active() != FWasActive) { FWasActive = Active(); ActiveChanged(); }
      if (Editing() != FWasEditing) { FWasEditing = Editing(); EditingChanged(); }
      break;
    case deDataSetChange: if (Active()) DataSetChanged(); break;
    case deLayoutChange: if (Active()) LayoutChanged(); break;
    case deDataSetScroll: if (Active()) DataSetScrolled(static_cast<int32_t>(Info)); break;
    case deRecordChange: RecordChanged(nullptr); break;
    case deFieldChange: RecordChanged(reinterpret_cast<TField*>(Info)); break;
    case deUpdateRecord: if (!FUpdating) UpdateRecord(); break;
    case deCheckBrowseMode: CheckBrowseMode(); break;
  }
}

// Splits FieldNames at semicolons and skips empty parts: "a;b" gives a, then b, and ends when
// Start reaches 4. A name the data set lacks raises through FieldByName.
std::vector<TField*> TMasterDataLink::Fields() {
  std::vector<TField*> Out;
  if (!DataSet()) return Out;
  size_t Start = 0;
  while (Start <= FieldNames.size()) {
    size_t End = FieldNames.find(u';', Start);
    if (End == std::u16string::npos) End = FieldNames.size();
    const std::u16string_view Name = std::u16string_view(FieldNames).substr(Start, End - Start);
    if (!Name.empty()) Out.push_back(&DataSet()->FieldByName(Name));
    Start = End + 1;
  }
  return Out;
}

void TMasterDataLink::ActiveChanged() {
  if (Active()) { if (OnMasterChange) OnMasterChange(); }
  else if (OnMasterDisable) OnMasterDisable();
}

void TMasterDataLink::RecordChanged(TField* Field) {
  if (!Active() || !OnMasterChange) return;
  // While the master is being edited, a change of the whole record is ignored; a change of one
  // field passes only if it is a linked field.
  if (DataSet()->State() != dsBrowse && Field == nullptr) return;
  if (Field) {
    const auto Linked = Fields();
    if (std::find(Linked.begin(), Linked.end(), Field) == Linked.end()) return;
  }
  OnMasterChange();
}

// Does nothing when the state already matches. If DoConnect or DoDisconnect throws, the After
// event is not fired.
void TCustomConnection::SetConnected(bool Value) {
  if (Value == GetConnected()) return;
  if (Value) {
    if (BeforeConnect) BeforeConnect(*this);
    DoConnect();
    if (AfterConnect) AfterConnect(*this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(*this);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(*this);
  }
}

void TCustomConnection::RegisterClient(TDataSet* Client) {
  if (std::find(FClients.begin(), FClients.end(), Client) == FClients.end()) FClients.push_back(Client);
}

void TCustomConnection::UnRegisterClient(TDataSet* Client) { std::erase(FClients, Client); }
