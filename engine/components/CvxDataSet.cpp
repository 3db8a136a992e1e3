// The data set over one engine cursor: record buffers in the engine's record
// format with the component's record information behind them, fetching,
// positioning, editing, bookmarks and record numbers.
#include "CvxDataSet.h"

#include <cstring>

#include "CvxComponentText.h"

using namespace CvxDataSet;

namespace {
// The result code that Fetch turns into grBOF or grEOF instead of an error.
constexpr int32_t EndOfTable = -11;
constexpr const char* DeletedText = "This record has been deleted";
}  // namespace

// Takes over a database that ConnectDatabase created; the data set itself keeps just a plain
// pointer to it.
void AdoptAutomaticDatabase(std::unique_ptr<TCvxDatabase> Database);

// Record buffers refer to these slots by index, with -1 for none, so the cached blobs and
// relations live outside the raw buffer memory.
TCvxDataSet::TCvxDataSet() : FFieldDefsCvx(FieldDefs()) {
  FBlobInfoList.resize(100);
  FBlobSlotUsed.assign(100, false);
  FRelationInfoList.resize(100);
  FRelationSlotUsed.assign(100, false);
}

// An exception leaving a destructor would end the program, so a failing close is swallowed here.
TCvxDataSet::~TCvxDataSet() {
  try {
    Close();
  } catch (...) {
  }
}

std::string TCvxDataSet::Version() const {
  const int32_t V = CvxGetVersion();
  return "6.1.12/" + std::to_string(V / 1000) + "." + std::to_string(V % 1000 / 100) + "." + std::to_string(V % 10);
}

void TCvxDataSet::SetDatabaseName(std::u16string Value) {
  if (Value == FDatabaseName) return;
  const bool WasActive = Active();
  Close();
  // ConnectDatabase looks a database up only while this pointer is null, so it has to be dropped
  // for the new name to take effect.
  FDatabase = nullptr;
  while (!Value.empty() && Value.back() == u'\\') Value.pop_back();
  FDatabaseName = Value;
  if (WasActive) Open();
}

void TCvxDataSet::ConnectDatabase() {
  if (!FDatabase) {
    TCvxDatabaseList& L = DatabaseList();
    // The lock spans both the lookup and the adoption, so two threads opening the same unknown
    // name cannot each create a database for it.
    std::lock_guard<std::recursive_mutex> Guard(L.Lock);
    const int32_t I = FindDatabaseIndex(FDatabaseName, nullptr);
    if (I >= 0) {
      FDatabase = L.Items[I];
    } else {
      auto D = std::make_unique<TCvxDatabase>();
      D->SetAutomatic();
      D->SetDatabaseName(FDatabaseName);
      D->SetLocation(FDatabaseName);
      // The plain pointer is taken before the move, which leaves D empty.
      FDatabase = D.get();
      AdoptAutomaticDatabase(std::move(D));
    }
  }
  FDatabase->SetConnected(true);
}

// Works without connecting or creating a database. A name that is not registered, or a database
// without a name, makes FDatabaseName itself the directory; a single-file database yields a lone
// backslash.
std::u16string TCvxDataSet::DatabaseDirectory() {
  if (!FDatabase) {
    const int32_t I = FindDatabaseIndex(FDatabaseName, nullptr);
    if (I < 0) return FDatabaseName;
    TCvxDatabase* D = DatabaseList().Items[I];
    if (D->DatabaseName().empty()) return FDatabaseName;
    return D->DatabaseType() == dbtSingleFile ? u"\\" : D->Location();
  }
  if (FDatabase->DatabaseName().empty()) return FDatabaseName;
  return FDatabase->DatabaseType() == dbtSingleFile ? u"\\" : FDatabase->Location();
}

// Negative codes are failures; zero and positive results, such as counts and record numbers, pass.
void TCvxDataSet::CheckResult(int32_t Code, const std::string& Context) {
  if (Code < 0) RaiseApiError(SessionHandle(), Context, Code);
}

// ---- Record buffers

int32_t& TCvxDataSet::BlobSlotOf(TRecordBuffer B) const { return *reinterpret_cast<int32_t*>(B + FBlobCacheOfs); }
// Behind the record and its calculated fields come two 4-byte slot numbers, blob first, then
// relation. The record information follows at FRecInfoOfs: sequence number at 0, bookmark flag at
// 4, record number at 8, deleted mark at 12. InternalOpen computes the offsets, so these accessors
// need an open data set.
int32_t& TCvxDataSet::RelationSlotOf(TRecordBuffer B) const {
  return *reinterpret_cast<int32_t*>(B + FBlobCacheOfs + 4);
}
int32_t& TCvxDataSet::SeqNo(TRecordBuffer B) const { return *reinterpret_cast<int32_t*>(B + FRecInfoOfs); }
uint8_t& TCvxDataSet::FlagOf(TRecordBuffer B) const { return B[FRecInfoOfs + 4]; }
int32_t& TCvxDataSet::RecNoOf(TRecordBuffer B) const { return *reinterpret_cast<int32_t*>(B + FRecInfoOfs + 8); }
uint8_t& TCvxDataSet::DeletedOf(TRecordBuffer B) const { return B[FRecInfoOfs + 12]; }

TRecordBuffer TCvxDataSet::AllocRecordBuffer() {
  // Aligned so the record information can be read in place.
  auto* B = static_cast<TRecordBuffer>(::operator new(FRecBufSize, std::align_val_t(8)));
  std::memset(B, 0, FRecBufSize);
  // The zero left by memset would read as slot 0, so both slot numbers are set to -1.
  BlobSlotOf(B) = -1;
  RelationSlotOf(B) = -1;
  return B;
}

void TCvxDataSet::FreeRecordBuffer(TRecordBuffer& Buffer) {
  if (!Buffer) return;
  // The slot numbers are stored inside the buffer, so the slots must be released before its memory
  // goes.
  ReleaseBlobSlot(Buffer);
  ReleaseRelations(Buffer);
  ::operator delete(Buffer, std::align_val_t(8));
  Buffer = nullptr;
}

void TCvxDataSet::InternalInitRecord(TRecordBuffer Buffer) {
  // Clearing stops before the slot numbers: they are still needed by the two releases that follow.
  std::memset(Buffer, 0, FBlobCacheOfs);
  ReleaseBlobSlot(Buffer);
  ReleaseRelations(Buffer);
  SeqNo(Buffer) = -1;
  FlagOf(Buffer) = bfEOF;
  RecNoOf(Buffer) = -1;
  DeletedOf(Buffer) = 0;
}

TBookmarkFlag TCvxDataSet::GetBookmarkFlag(TRecordBuffer Buffer) { return static_cast<TBookmarkFlag>(FlagOf(Buffer)); }
void TCvxDataSet::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) { FlagOf(Buffer) = Value; }
// A bookmark is the 4-byte record number and nothing else, which matches the BookmarkSize set in
// InternalOpen.
void TCvxDataSet::GetBookmarkData(TRecordBuffer Buffer, uint8_t* Data) { std::memcpy(Data, &RecNoOf(Buffer), 4); }
void TCvxDataSet::SetBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) { std::memcpy(&RecNoOf(Buffer), Data, 4); }

// May be called repeatedly: buffers that already exist keep their key values.
void TCvxDataSet::AllocKeyBuffers() {
  for (auto& K : FKeyBuffers)
    if (!K) K = AllocRecordBuffer();
}

void TCvxDataSet::FreeKeyBuffers() {
  for (auto& K : FKeyBuffers) FreeRecordBuffer(K);
}

// Decides which record the fields read and write in the current state. During key entry that is
// the key buffer, and in filters and calculations FFilterBuffer. Other states have no buffer, and
// callers must expect null.
TRecordBuffer TCvxDataSet::ActiveRecordBuffer() {
  switch (State()) {
    case dsBrowse:
      // With no records the active buffer may still hold an old row, so it is blanked before
      // fields read it.
      if (IsEmpty() && ActiveBuffer()) InternalInitRecord(ActiveBuffer());
      return ActiveBuffer();
    case dsEdit: case dsInsert: return ActiveBuffer();
    case dsSetKey: return FKeyBuffers[FCurrentKeyIndex];
    case dsFilter: case dsCalcFields: return FFilterBuffer;
    default: return nullptr;
  }
}

// ---- Opening and closing

void TCvxDataSet::InternalOpen() {
  OpenTableHandle();
  FCanModify = CvxTableCanModify(FTableHdl) > 0;
  CvxTableSetChangeCallback(FTableHdl, &TableChangeCallback);
  FDatabase->RegisterClient(this);
  BookmarkSize = 4;
  FTableLevel = CvxTableGetRltnVersion(FTableHdl);
  FRecordSize = CvxTableGetRecordSize(FTableHdl);
  // A size of 0 would pass CheckResult, so it is replaced by a negative code and opening fails as
  // well.
  if (FRecordSize <= 0) CheckResult(FRecordSize < 0 ? FRecordSize : -102, "Opening table");
  // Rounded up to 8 so that the slots and record information read in place.
  FBlobCacheOfs = static_cast<int16_t>((FRecordSize + CalcFieldsSize() + 7) & ~7);
  // A record of 101 bytes without calculated fields puts the slots at 104, the record information
  // at 112 and the end of the buffer at 128.
  FRecInfoOfs = static_cast<int16_t>(FBlobCacheOfs + 8);
  FRecBufSize = static_cast<int16_t>(FBlobCacheOfs + 24);
  InitFieldDefs();
  if (Fields().Count() == 0) CreateFields();
  FFieldBuffer.assign(512, 0);
  ResetFilteredCount();
  FFilterUpdated = false;
  // A filter that was set while the data set was closed is applied here.
  if (Filtered() && (!FFilterW.empty() || !FWordFilter.empty())) UpdateFilter();
}

void TCvxDataSet::InternalClose() {
  if (FDatabase) {
    TCvxDatabase* D = FDatabase;
    // The pointer is cleared before unregistering, so code reached from that call finds the data
    // set already detached. The next open has to connect again.
    FDatabase = nullptr;
    D->UnRegisterClient(this);
  }
  FFieldBuffer.clear();
  for (auto& Slot : FRelationInfoList) Slot.clear();
  FRelationSlotUsed.assign(FRelationSlotUsed.size(), false);
  FreeKeyBuffers();
  if (DefaultFields()) DestroyFields();
  // The zeroed handle makes a second close skip the engine call.
  if (FTableHdl > 0) {
    CvxTableDelete(FTableHdl);
    FTableHdl = 0;
  }
}

void TCvxDataSet::InternalInitFieldDefs() {
  FFieldDefsCvx.Clear();
  const int16_t N = CvxTableGetNumFields(FTableHdl);
  // Engine columns are numbered from 1, and that number becomes the FieldNo.
  for (int16_t i = 1; i <= N; ++i) {
    TCvxFieldSpec Spec{};
    CheckResult(CvxTableGetFieldSpec(FTableHdl, i, &Spec), "Reading field definitions");
    const TCvxDataType Type = EngineTypeToDataType(Spec.FldType);
    TCvxFieldDef& D = FFieldDefsCvx.Add(TextOf(Spec.Name, 41), Type);
    TFieldDef& B = D.Base();
    B.FieldNo = i;
    D.FInitialFieldNo = i;
    B.InternalCalcField = (Spec.Options & 0x01) != 0;
    B.Attributes = B.InternalCalcField ? faReadonly : 0;
    // Bit 0x40 makes an auto-increment column required. For other types the sense is reversed: bit
    // 0x20 being clear makes them required, so options of 0 mean required and 0x20 means optional.
    B.Required = Type == dtAutoInc ? (Spec.Options & 0x40) != 0 : (Spec.Options & 0x20) == 0;
    if (B.Required) B.Attributes |= faRequired;
    D.FBufPosition = Spec.InternalPosition;
    D.FBufSize = Spec.InternalSize;
    D.FOptions = Spec.Options;
    const std::u16string Select = TextOf(Spec.SelectOrLink, 2001);
    switch (Type) {
      case dtString: case dtWideString: B.Size = Spec.Param; D.FSpec = Select; break;
      case dtFloat: case dtTime: B.Precision = Spec.Param; break;
      case dtEnum: D.FSpec = Select; B.Size = 40; break;
      case dtAutoInc: {
        std::u16string Items;
        bool Quoted = false;
        for (char16_t C : Select) {
          // Commas outside quotes become semicolons and the quotes are dropped: A,"B,C" turns into
          // A;B,C, where the quoted comma survives as part of a name.
          if (C == u'"') Quoted = !Quoted;
          else Items += (C == u',' && !Quoted) ? u';' : C;
        }
        D.FSpec = Items;
        B.Attributes |= faReadonly;
        break;
      }
      case dtLink: B.Size = 255; D.FSpec = Select; break;
      case dtRelation: B.Size = 8192; D.FSpec = Select; break;
      case dtGuid: B.Size = 38; break;
      default: break;
    }
    D.FCalcExpression = TextOf(Spec.RangeOrFormula, 256);
  }
}

// String, large integer and blob types get the components' own classes, which add link numbers and
// blob text; the rest come from the base class.
std::unique_ptr<TField> TCvxDataSet::CreateField(TFieldType Type) {
  switch (Type) {
    case ftString: return std::make_unique<TCvxStringField>(this, Type);
    case ftWideString: return std::make_unique<TCvxWideStringField>(this, Type);
    case ftLargeint: return std::make_unique<TCvxLargeIntField>(this);
    case ftBlob: case ftMemo: case ftWideMemo: return std::make_unique<TCvxBlobField>(this, Type);
    default: return TDataSet::CreateField(Type);
  }
}

TCvxFieldDef* TCvxDataSet::FieldDefOf(TField& Field) {
  // Matched by name, not by number. A field with no column of that name gives null, which callers
  // have to test.
  const int32_t I = FieldDefs().IndexOf(Field.FieldName);
  return I < 0 ? nullptr : &FFieldDefsCvx.GetFieldDef(I);
}

// ---- Fetching

void TCvxDataSet::FillBuffer(TRecordBuffer Buffer) {
  // The cached blobs and relations belong to the record that was in the buffer before, so they go
  // first.
  ReleaseBlobSlot(Buffer);
  ReleaseRelations(Buffer);
  CheckResult(CvxTableGetRecord(FTableHdl, Buffer, FRecordSize), "Fetching records");
  // Zero means not yet numbered; GetRecNo fills it in when it is asked for.
  SeqNo(Buffer) = 0;
  const int32_t No = CvxTableGetRecordNo(FTableHdl);
  // Fetch resets FOutOfTableState before it calls this, so on that path the flag is bfCurrent, or
  // bfInserted for record number 0.
  FlagOf(Buffer) = FOutOfTableState == ootBOT ? bfBOF : FOutOfTableState == ootEOT ? bfEOF
                   : No != 0 ? bfCurrent : bfInserted;
  RecNoOf(Buffer) = No;
  DeletedOf(Buffer) = 0;
  CalculateFields(Buffer);
}

// Moves the engine cursor and then loads the buffer, if one is given. When the move fails the
// buffer is blanked, so it never shows a stale row. Running off the table is a normal result;
// other errors raise only with DoCheck and otherwise return grError.
TGetResult TCvxDataSet::Fetch(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) {
  int32_t R = 0;
  TGetResult AtEnd = grEOF;
  switch (GetMode) {
    case gmCurrent:
      R = CvxTableMoveBy(FTableHdl, 0);
      AtEnd = FOutOfTableState == ootBOT ? grBOF : grEOF;
      break;
    case gmNext:
      // Before the first record, a step forward must land on record one. MoveBy would start from
      // where the engine cursor stands and could skip it.
      R = FOutOfTableState == ootBOT ? CvxTableFirst(FTableHdl) : CvxTableMoveBy(FTableHdl, 1);
      break;
    case gmPrior:
      R = FOutOfTableState == ootEOT ? CvxTableLast(FTableHdl) : CvxTableMoveBy(FTableHdl, -1);
      AtEnd = grBOF;
      break;
  }
  if (R < 0) {
    if (Buffer) InternalInitRecord(Buffer);
    if (R == EndOfTable) return AtEnd;
    if (DoCheck) CheckResult(R, "Fetching record");
    return grError;
  }
  FOutOfTableState = ootNone;
  if (Buffer) FillBuffer(Buffer);
  return grOK;
}

// Rows refused by the OnFilterRecord handler are skipped by fetching again in the same direction,
// until one is accepted or the table ends.
TGetResult TCvxDataSet::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) {
  for (;;) {
    const TGetResult R = Fetch(Buffer, GetMode, DoCheck);
    if (R != grOK) return R;
    if (!Filtered() || !OnFilterRecord()) return R;
    if (AcceptedByHandler(Buffer)) return grOK;
    // Fetching the current record again would return the same refused row forever, so the loop
    // ends here.
    if (GetMode == gmCurrent) return grError;
  }
}

bool TCvxDataSet::AcceptedByHandler(TRecordBuffer Buffer) {
  bool Accept = true;
  const TDataSetState Saved = State();
  FFilterBuffer = Buffer;
  // In dsFilter, ActiveRecordBuffer returns FFilterBuffer, so fields read inside the handler show
  // the candidate row and not the active one. The state is restored even if the handler throws.
  SetStateQuiet(dsFilter);
  try {
    OnFilterRecord()(*this, Accept);
  } catch (...) {
    SetStateQuiet(Saved);
    throw;
  }
  SetStateQuiet(Saved);
  return Accept;
}

void TCvxDataSet::InternalFirst() {
  CvxTableFirst(FTableHdl);
  // The engine stands on the first record, but the data set counts as before it, so the next
  // gmNext returns that record rather than the second.
  FOutOfTableState = ootBOT;
}

void TCvxDataSet::InternalLast() {
  if (State() == dsInsert) CvxTableSetRecNo(FTableHdl, 0);
  else CvxTableLast(FTableHdl);
  FOutOfTableState = ootEOT;
}

void TCvxDataSet::SetToRecordNo(int32_t No) {
  if (CvxTableGetRecordNo(FTableHdl) != No) CvxTableSetRecNo(FTableHdl, No);
  // A record that cannot be reached raises nothing here; the data set is then treated as past the
  // end. InternalGotoBookmark, in contrast, raises.
  FOutOfTableState = CvxTableGetRecordNo(FTableHdl) == No ? ootNone : ootEOT;
}

void TCvxDataSet::InternalSetToRecord(TRecordBuffer Buffer) { SetToRecordNo(RecNoOf(Buffer)); }

void TCvxDataSet::InternalGotoBookmark(const TBookmark& Bookmark) {
  int32_t No = 0;
  std::memcpy(&No, Bookmark.data(), 4);
  CheckResult(CvxTableSetRecNo(FTableHdl, No), "Going to bookmark");
  FOutOfTableState = ootNone;
}

void TCvxDataSet::InternalRefresh() { CvxTableRefresh(FTableHdl, 1); }

bool TCvxDataSet::BookmarkValid(const TBookmark& Bookmark) {
  if (Bookmark.size() < 4) return false;
  int32_t No = 0;
  std::memcpy(&No, Bookmark.data(), 4);
  // A range check alone: with 50 records, numbers 1 to 50 pass, while 0 and 51 do not.
  return No >= 1 && No <= CvxRltnRecordCount(CvxTableGetRltnHdl(FTableHdl));
}

// An empty bookmark sorts after one that is set, and two empty ones are equal.
int32_t TCvxDataSet::CompareBookmarks(const TBookmark& B1, const TBookmark& B2) {
  if (B1.empty() && B2.empty()) return 0;
  if (B1.empty()) return 1;
  if (B2.empty()) return -1;
  int32_t N1 = 0, N2 = 0;
  std::memcpy(&N1, B1.data(), 4);
  std::memcpy(&N2, B2.data(), 4);
  const int16_t R = CvxTableCompareBookmarks(FTableHdl, u"", N1, N2);
  CheckResult(R, "Comparing bookmarks");
  // The engine answers 0, 1 or 2 for less, equal and greater, shifted here to -1, 0 and 1;
  // negative codes have already raised.
  return R - 1;
}

bool TCvxDataSet::GetCurrentRecord(TRecordBuffer Buffer) {
  if (IsEmpty() || !ActiveBuffer() || FlagOf(ActiveBuffer()) != bfCurrent) return false;
  // Fetching other rows may have moved the engine cursor, so it returns to the active row first.
  // Only the engine's part of the record is copied, without slots or record information.
  InternalSetToRecord(ActiveBuffer());
  return CvxTableGetRecord(FTableHdl, Buffer, FRecordSize) == 0;
}

bool TCvxDataSet::IsSequenced() { return CvxTableIsSequenced(FTableHdl) == 1; }

// Without a handler the engine knows the count. With one, each row has to be fetched and offered
// to the handler, so the result is kept in FFilteredRecordCount until it is reset, as InternalOpen
// and InternalPost do.
int32_t TCvxDataSet::RecordCount() {
  CheckActive();
  if (!Filtered() || !OnFilterRecord()) return CvxTableGetRowCount(FTableHdl);
  if (FFilteredRecordCount >= 0) return FFilteredRecordCount;
  const int32_t Saved = CvxTableGetRecordNo(FTableHdl);
  const TOutOfTableState SavedState = FOutOfTableState;
  TRecordBuffer Tmp = AllocRecordBuffer();
  int32_t N = 0;
  try {
    // Makes the first gmNext start at the first record. The cursor and the state are put back
    // after the walk.
    FOutOfTableState = ootBOT;
    while (GetRecord(Tmp, gmNext, true) == grOK) ++N;
  } catch (...) {
    FreeRecordBuffer(Tmp);
    throw;
  }
  FreeRecordBuffer(Tmp);
  CvxTableSetRecNo(FTableHdl, Saved);
  FOutOfTableState = SavedState;
  FFilteredRecordCount = N;
  return N;
}

// Numbers the buffered rows on demand: if one of them still has 0, all are numbered again.
int32_t TCvxDataSet::GetRecNo() {
  CheckActive();
  if (!ActiveBuffer() || IsEmpty()) return -1;
  bool Unnumbered = false;
  for (int32_t i = 0; i < BufferedRecordCount(); ++i) Unnumbered |= SeqNo(Buffer(i)) == 0;
  if (Unnumbered) {
    if (IsSequenced()) {
      InternalSetToRecord(ActiveBuffer());
      const int32_t Base = CvxTableGetSequenceNo(FTableHdl);
      // The active row gets the engine's number and the others their distance from it: with Base
      // 20 and active row 2, rows 0 to 3 become 18, 19, 20 and 21.
      for (int32_t i = 0; i < BufferedRecordCount(); ++i) SeqNo(Buffer(i)) = Base + i - ActiveRecord();
    } else {
      // Without sequence numbers the physical record number stands in, and SetRecNo mirrors this
      // by calling SetRecordNo.
      for (int32_t i = 0; i < BufferedRecordCount(); ++i) SeqNo(Buffer(i)) = RecNoOf(Buffer(i));
    }
  }
  return SeqNo(ActiveBuffer());
}

void TCvxDataSet::SetRecNo(int32_t Value) {
  if (!IsSequenced()) { SetRecordNo(Value); return; }
  GotoNumber(Value, &CvxTableSetSequenceNo);
}

// Returns 0 for a record being inserted, which has no number yet, and -1 when there is no record.
int32_t TCvxDataSet::RecordNo() {
  CheckActive();
  if (State() == dsInsert) return 0;
  if (IsEmpty() || !ActiveBuffer()) return -1;
  return RecNoOf(ActiveBuffer());
}

void TCvxDataSet::SetRecordNo(int32_t Value) { GotoNumber(Value, &CvxTableSetRecNo); }

void TCvxDataSet::GotoNumber(int32_t Value, int32_t (*Move)(int16_t, int32_t)) {
  CheckActive();
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  const int32_t R = Move(FTableHdl, Value);
  // Move returns the number it reached. A negative one is an engine error, and a different one
  // means that the record does not exist. In both cases AfterScroll does not run, although
  // BeforeScroll already has.
  if (R != Value) {
    if (R < 0) RaiseApiErrorFmt(SessionHandle(), "Setting to record number %d", std::to_string(Value), R);
    throw EDatabaseError(FormatText("Record %d not found", std::to_string(Value)));
  }
  FOutOfTableState = ootNone;
  // The buffers still hold rows around the old position and must be loaded again around the new
  // one.
  Resync(true);
  if (AfterScroll) AfterScroll(*this);
}

// ---- Editing

void TCvxDataSet::InternalInsert() {
  int32_t R;
  // Set by AppendCopy alone in this unit. The cursor goes back to the base record because the
  // steps before the insert may have moved it.
  if (FCopyBaseRecordNo > 0) {
    CvxTableSetRecNo(FTableHdl, FCopyBaseRecordNo);
    R = CvxTableAppendDuplicate(FTableHdl);
  } else {
    R = CvxTableAppend(FTableHdl);
  }
  if (R < 0) RaiseApiErrorFmt(SessionHandle(), "Inserting record into dataset %s", Name, R);
  TRecordBuffer B = ActiveBuffer();
  // The new record is read back, so the buffer starts with the values the engine gave it,
  // including those of a duplicate.
  CheckResult(CvxTableGetRecord(FTableHdl, B, FRecordSize), "Fetching records");
  SeqNo(B) = 0;
  RecNoOf(B) = 0;
  DeletedOf(B) = 0;
  CalculateFields(B);
}

void TCvxDataSet::InternalEdit() {
  TRecordBuffer B = ActiveBuffer();
  // NotifyRecordMoved sets this mark. The buffer's record number now belongs to another record,
  // and editing by number would hit the wrong one.
  if (DeletedOf(B)) throw EDatabaseError(DeletedText);
  CvxTableSetRecNo(FTableHdl, RecNoOf(B));
  const int16_t R = CvxTableEdit(FTableHdl);
  if (R < 0) RaiseApiError(SessionHandle(), "Entering record", R);
  FOutOfTableState = ootNone;
  // Read again after the engine has granted the edit, so that changes start from the stored values
  // and not from an older buffer.
  Fetch(B, gmCurrent, true);
  ReleaseBlobSlot(B);
}

// Hands the buffer to the engine without confirming it; the callers decide whether an edit or an
// append is completed. Modified blobs and relations follow the plain record.
void TCvxDataSet::WriteRecord() {
  CheckResult(CvxTableSetRecord(FTableHdl, ActiveBuffer(), FRecordSize), "Writing record");
  WriteModifiedBlobs(ActiveBuffer());
  WriteRelations(ActiveBuffer());
}

void TCvxDataSet::InternalPost() {
  // The new values may change what the filter handler accepts, so the cached count is dropped.
  ResetFilteredCount();
  if (State() == dsEdit) {
    CvxTableSetRecNo(FTableHdl, RecNoOf(ActiveBuffer()));
    try {
      WriteRecord();
    } catch (const ECorvoDBError& E) {
      // Raised again with the data set's name, keeping the engine's error code.
      RaiseApiErrorFmt(SessionHandle(), "Writing record to dataset %s", Name, E.CvxError);
    }
    const int16_t R = CvxTableEditConfirm(FTableHdl);
    if (R < 0) RaiseApiErrorFmt(SessionHandle(), "Writing record to dataset %s", Name, R);
  } else if (State() == dsInsert) {
    WriteRecord();
    const int16_t R = CvxTableAppendConfirm(FTableHdl);
    if (R < 0) RaiseApiErrorFmt(SessionHandle(), "Appending record to dataset %s", Name, R);
    FOutOfTableState = ootNone;
  }
}

void TCvxDataSet::InternalCancel() {
  if (State() == dsEdit) {
    CheckResult(CvxTableEditCancel(FTableHdl), "Cancelling record");
  } else if (State() == dsInsert) {
    TRecordBuffer B = ActiveBuffer();
    CvxTableSetRecord(FTableHdl, B, FRecordSize);
    CheckResult(CvxTableAppendCancel(FTableHdl), "Cancelling Record");
    FOutOfTableState = ootNone;
    // InternalInsert gives a new record number 0, so this branch applies only if the buffer has
    // since received a real number. Otherwise the cursor goes to the last record, and if that
    // fails the table counts as ended.
    if (FlagOf(B) != bfBOF && FlagOf(B) != bfEOF && RecNoOf(B) != 0) {
      TBookmark Bm(4);
      std::memcpy(Bm.data(), &RecNoOf(B), 4);
      InternalGotoBookmark(Bm);
    } else if (CvxTableLast(FTableHdl) < 0) {
      FOutOfTableState = ootEOT;
    }
  }
}

void TCvxDataSet::InternalDelete() {
  if (!FCanModify) DatabaseError("Cannot modify a read-only dataset", Name);
  TRecordBuffer B = ActiveBuffer();
  if (DeletedOf(B)) throw EDatabaseError(DeletedText);
  // A pending edit is given up first; the record is then found by its number, as the cursor may
  // stand elsewhere.
  if (State() == dsEdit) CvxTableEditCancel(FTableHdl);
  CvxTableSetRecNo(FTableHdl, RecNoOf(B));
  const int16_t R = CvxTableDeleteRecord(FTableHdl);
  if (R < 0) RaiseApiError(SessionHandle(), "Deleting record", R);
  if (CvxTableGetRowCount(FTableHdl) == 0) FOutOfTableState = ootEOT;
}

void TCvxDataSet::InternalAddRecord(TRecordBuffer Buffer, bool) {
  const int16_t R = CvxTableAppend(FTableHdl);
  if (R < 0) RaiseApiError(SessionHandle(), "Adding record", R);
  // Writing the whole buffer would overwrite the automatic number the engine has just assigned, so
  // it is saved before and restored after.
  const int32_t Id = CvxTableGetAutoNo(FTableHdl);
  CvxTableSetRecord(FTableHdl, Buffer, FRecordSize);
  CvxTableSetAutoNo(FTableHdl, Id);
  const int16_t C = CvxTableAppendConfirm(FTableHdl);
  if (C < 0) {
    // Without this the engine would stay in its append after the failure.
    CvxTableAppendCancel(FTableHdl);
    RaiseApiErrorFmt(SessionHandle(), "Adding record", Name, C);
  }
  FOutOfTableState = ootNone;
}

void TCvxDataSet::AppendCopy() {
  // Resets the base record even if Append throws; otherwise a later plain insert would duplicate
  // this record again.
  struct TForget {
    int32_t& No;
    ~TForget() { No = 0; }
  } Forget{FCopyBaseRecordNo};
  FCopyBaseRecordNo = CvxTableGetRecordNo(FTableHdl);
  Append();
  DataEvent(deRecordChange);
}

void TCvxDataSet::BeginStoredProcedure() {
  CheckActive();
  InternalSetToRecord(ActiveBuffer());
  // Pending values reach the engine's record so the procedure can see them, but the edit or insert
  // is not confirmed and stays open.
  if (State() == dsEdit || State() == dsInsert) WriteRecord();
}

void TCvxDataSet::Post() {
  TDataSet::Post();
  // Key entry has no record to write; leaving it means going back to browsing and telling the
  // listeners.
  if (State() == dsSetKey) {
    DataEvent(deCheckBrowseMode);
    SetState(dsBrowse);
    DataEvent(deDataSetChange);
  }
}

void TCvxDataSet::Cancel() {
  TDataSet::Cancel();
  if (State() == dsSetKey) {
    DataEvent(deCheckBrowseMode);
    SetState(dsBrowse);
    DataEvent(deDataSetChange);
  }
}

// With Clear false the values entered before remain and can be changed further. The key buffers
// must already be allocated.
void TCvxDataSet::EnterKeyState(TKeyIndex KeyIndex, bool Clear) {
  CheckBrowseMode();
  FCurrentKeyIndex = KeyIndex;
  if (Clear) InternalInitRecord(FKeyBuffers[KeyIndex]);
  SetState(dsSetKey);
  DataEvent(deDataSetChange);
}

// Record OldNo has taken over NewNo, whose former record is gone. For NewNo 3 and OldNo 10, a
// buffered row 3 is marked deleted and a buffered row 10 becomes 3. The else keeps a row that was
// just renumbered from being marked as deleted.
void TCvxDataSet::NotifyRecordMoved(int32_t NewNo, int32_t OldNo) {
  const bool Sequenced = IsSequenced();
  for (int32_t i = 0; i < BufferCount(); ++i) {
    TRecordBuffer B = Buffer(i);
    if (RecNoOf(B) == NewNo) {
      DeletedOf(B) = 1;
    } else if (RecNoOf(B) == OldNo) {
      RecNoOf(B) = NewNo;
      if (!Sequenced) SeqNo(B) = NewNo;
    }
  }
}

void TCvxDataSet::FieldChanged(TField& Field) {
  // In these states values are set in passing, not edited by the user, so no change is announced.
  if (State() == dsCalcFields || State() == dsFilter || State() == dsNewValue) return;
  DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&Field));
}

std::u16string TCvxDataSet::ReadValueText(TField& Field, TRecordBuffer Buffer) {
  const TDataSetState Saved = State();
  TRecordBuffer SavedFilter = FFilterBuffer;
  // Uses the dsFilter redirection to read the field from a given buffer. The previous filter
  // buffer is restored too, so this can run inside a filter handler.
  FFilterBuffer = Buffer;
  SetStateQuiet(dsFilter);
  std::u16string Text;
  try {
    Text = Field.AsString();
  } catch (...) {
    SetStateQuiet(Saved);
    FFilterBuffer = SavedFilter;
    throw;
  }
  SetStateQuiet(Saved);
  FFilterBuffer = SavedFilter;
  return Text;
}

std::u16string TCvxDataSet::SemicolonToCommaList(const std::u16string& Text) {
  // Text starting with a parenthesis is an expression, where semicolons are not list separators,
  // so it stays as it is.
  if (Text.empty() || Text[0] == u'(') return Text;
  return ReplaceChar(Text, u';', u',');
}

// Builds the engine's index description. Fields Name;"A;B" with Name descending give
// -${Name},${A;B}: the minus marks descending order, and quotes protect a semicolon inside a name.
// Expressions are only put in parentheses.
std::u16string TCvxDataSet::IndexSpecText(const std::u16string& Fields, uint8_t Options,
                                          const std::u16string& DescFields) {
  if (Options & ixExpression) return u"(" + Fields + u")";
  const auto Split = [](const std::u16string& S) {
    std::vector<std::u16string> Out;
    std::u16string Cur;
    bool Quoted = false;
    for (char16_t C : S) {
      if (C == u'"') { Quoted = !Quoted; continue; }
      if (C == u';' && !Quoted) { Out.push_back(Cur); Cur.clear(); continue; }
      Cur += C;
    }
    // The last name has no semicolon after it and is added here; a trailing semicolon adds no
    // empty name.
    if (!Cur.empty()) Out.push_back(Cur);
    return Out;
  };
  const auto Desc = Split(DescFields);
  std::u16string Out;
  for (const auto& F : Split(Fields)) {
    bool IsDesc = false;
    for (const auto& D : Desc) IsDesc |= SameFieldName(D, F);
    if (!Out.empty()) Out += u',';
    Out += (IsDesc ? u"-$" : u"$") + (u"{" + F + u"}");
  }
  return Out;
}
