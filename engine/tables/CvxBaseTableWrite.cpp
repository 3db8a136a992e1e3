// The base table's record operations: reading and initialising records,
// calculated columns, record ids, appending, replacing and deleting with the
// tests, index keys, memo and blob chains, full-text words, redo-log entries
// and record moves that go with them.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "engine/foundation/CvxDataDateTime.h"
#include "engine/foundation/kqMemory.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/CvxRelationLocks.h"

namespace {

// Sets a flag for its lifetime; the value before comes back at its end.
class TKeepFlag {
 public:
  explicit TKeepFlag(bool& Flag) : FFlag(Flag), FWas(Flag) { Flag = true; }
  ~TKeepFlag() { FFlag = FWas; }
  TKeepFlag(const TKeepFlag&) = delete;
  TKeepFlag& operator=(const TKeepFlag&) = delete;

 private:
  bool& FFlag;
  bool FWas;
};

// Whether the column is calculated for one of the purposes.
bool IsCalculatedFor(const TCvxColumnDef& Col, TCvxCalculationPurposes Purposes) {
  return Col.Calculation() && (Col.CalculationPurposes() & Purposes);
}

bool IsBlockColumn(TCvxColumnType Type) { return Type == ctMemo || Type == ctBlob || Type == ctWideMemo; }

// The packed date of 1 January of year 1.
constexpr int32_t kFirstDate = 545;

// Ends the locks a write took, newest first, when the scope is left.
class TWriteLocks {
 public:
  explicit TWriteLocks(TCvxRelation& Relation) : FRelation(Relation) {}
  ~TWriteLocks() {
    if (FWrite) FRelation.EndWrite();
    if (FUpgrade) FRelation.EndUpgrade();
  }
  TWriteLocks(const TWriteLocks&) = delete;
  TWriteLocks& operator=(const TWriteLocks&) = delete;
  void Upgrade(int16_t Result) { FUpgrade = Take(Result); }
  void Write(int16_t Result) { FWrite = Take(Result); }

 private:
  static bool Take(int16_t Result) {
    if (Result < 0) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
    return true;
  }
  TCvxRelation& FRelation;
  bool FUpgrade = false;
  bool FWrite = false;
};

// A failure whose error is already recorded.
[[noreturn]] void RaiseRecorded() { throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{}); }

void Must(int16_t Result) {
  if (Result < 0) RaiseRecorded();
}

[[noreturn]] void RaiseLogFailure(const TCvxRedoLog& Log, int16_t Result) {
  // An old value the log reads in pieces fails with its read's error.
  if (Result == TCvxRedoLog::kValueUnread) RaiseRecorded();
  throw ECvxEngine(3, TkqFormatArgs{Log.FileName()});
}

}  // namespace

// A write left by an exception between its first change of the cached
// pages and its last is taken back where PrepareTakeBack allows it; else
// its transaction is marked broken. The word changes it collected and did
// not merge are dropped, so that no later write merges them.
class TCvxBaseTable::TChangeScope {
 public:
  explicit TChangeScope(TCvxBaseTable& Table) : FTable(Table), FTakeBack(Table.PrepareTakeBack()) {}
  ~TChangeScope() {
    if (FDone) return;
    FTable.RestartFullTextScans();
    FTable.EndFailedChange(FTakeBack);
  }
  TChangeScope(const TChangeScope&) = delete;
  TChangeScope& operator=(const TChangeScope&) = delete;
  void Done() { FDone = true; }

 private:
  TCvxBaseTable& FTable;
  const bool FTakeBack;
  bool FDone = false;
};

// A write outside a transaction changes only the cached pages; they reach
// the files when its lock is lowered (a write the flat interface
// acknowledges is a transaction of its own, made durable by its commit).
// The changes of earlier writes go to the files before this one changes
// anything, so the cached pages that a failure drops are this write's
// alone. Inside a transaction, in its replay, with a transaction's log
// still open and on a temporary table the pages stay.
bool TCvxBaseTable::PrepareTakeBack() {
  if (InTransaction() || FRedoLog || FRecovering || Temporary) return false;
  if (Flush(false) < 0) {
    // Answered here; the earlier changes stay cached for the next flush.
    FWriteError = 0;
    throw ECvxEngine(3, TkqFormatArgs{FStdName});
  }
  return true;
}

// The call answers its own failure: one that dropping the pages meets
// stays unrecorded.
void TCvxBaseTable::EndFailedChange(bool TakeBack) noexcept {
  if (!TakeBack) {
    FTransactionBroken = true;
    return;
  }
  try {
    const int16_t Code = FServices->LastErrorCode();
    const std::u16string Message = FServices->LastErrorMsg();
    if (DropCachedChanges() < 0) FServices->SetLastErrorMsgPos(Code, Message, 0, std::u16string());
    NotifyRelationChanged();
  } catch (...) {
    // A destructor's work: nothing may leave it.
  }
}

// ---------------------------------------------------------------------------
// Reading and initialising

int16_t TCvxBaseTable::ReadRecord(int32_t RecNo, uint8_t* RecBuffer) {
  // Inside a read this session holds (a statement's run, a walk) no lock of
  // its own is taken.
  const TStepReadLock Lock(*this);
  if (!Lock.Held()) return Lock.Result();
  return FDataFile ? FDataFile->ReadRecord(RecNo, RecBuffer) : -CVX_INTERNAL_EXCEPTION;
}

int16_t TCvxBaseTable::InitRecord(uint8_t* RecBuffer, bool Preset) {
  std::memset(RecBuffer, 0, static_cast<size_t>(RecordSize()));
  for (int32_t No = 1; No <= ColumnCount(); ++No) {
    const TCvxColumnDef* Col = GetColumnDef(No);
    if (Col->Nullable()) continue;
    if (Col->ColumnType() == ctDate) SetInt32(RecBuffer, No, kFirstDate, false);
    if (Col->ColumnType() == ctDateTime) SetTimeStamp(RecBuffer, No, TCvxTimeStamp{kFirstDate, 0}, false);
  }
  if (Preset && HasRecordId()) return SetAutoNum(RecBuffer);
  return 0;
}

namespace {

// Read locks on a set of relations through the catalog, ended when the
// guard goes.
class TReadFilesLock {
 public:
  TReadFilesLock() = default;
  ~TReadFilesLock() {
    if (FCatalog) FCatalog->EndReadFiles(FSet);
  }
  TReadFilesLock(const TReadFilesLock&) = delete;
  TReadFilesLock& operator=(const TReadFilesLock&) = delete;
  // 0, or the failure with nothing held; without a catalog nothing is taken.
  int16_t Take(ICvxTableCatalog* Catalog, const TCvxRltnIdxSet& Set) {
    if (!Catalog) return 0;
    if (const int16_t r = Catalog->WaitReadFiles(Set); r < 0) return r;
    FCatalog = Catalog;
    FSet = Set;
    return 0;
  }

 private:
  ICvxTableCatalog* FCatalog = nullptr;
  TCvxRltnIdxSet FSet{};
};

}  // namespace

int16_t TCvxBaseTable::BerechneFormeln(uint8_t* ARecordPtr, TCvxCalculationPurposes Purposes) {
  // Asked at every appended and changed row, where a table seldom has a
  // calculated column: a column with no calculation is never calculated for
  // any purpose, so a table whose columns have none answers from a scan that
  // calls nothing, and only a table with one takes the frame of the
  // calculation.
  const int32_t Count = ColumnCount();
  int32_t First = 1;
  while (First <= Count && !GetColumnDef(First)->Calculation()) ++First;
  if (First > Count) return 0;
  return CalculateColumns(ARecordPtr, Purposes, First);
}

// No column before First has a calculation; the first one calculated for
// the purposes starts the list.
int16_t TCvxBaseTable::CalculateColumns(uint8_t* ARecordPtr, TCvxCalculationPurposes Purposes, int32_t First) {
  const int32_t Count = ColumnCount();
  while (First <= Count && !IsCalculatedFor(*GetColumnDef(First), Purposes)) ++First;
  if (First > Count) return 0;
  std::vector<int32_t> Columns;
  for (int32_t No = First; No <= Count; ++No)
    if (IsCalculatedFor(*GetColumnDef(No), Purposes)) Columns.push_back(No);
  std::vector<uint8_t> Previous(ARecordPtr, ARecordPtr + RecordSize());
  TCvxRltnIdxSet Read = SingleRltnIdxSet(FRltnIdx);
  TReadFilesLock Locks;
  try {
    for (int32_t No : Columns) {
      TCvxColumnDef* Col = GetColumnDef(No);
      Col->Calculation()->Unprepare();
      Col->Calculation()->Prepare(FRltnIdx, 0);
      const CvxData::TCvxDataType* Result = Col->Calculation()->ResultType();
      if (Result && !IsAssignableColumnType(Col->ColumnType(), Result->ColumnType()))
        throw ECvxEngine(44, TkqFormatArgs{Result->SqlName() + u"->" + Col->DataType->SqlName()});
      UnionRltnIdxSet(Read, Col->Calculation()->UsedRelations());
    }
    // The relations read keep still while the columns are computed.
    if (const int16_t r = Locks.Take(FCatalog, Read); r < 0) return r;
    for (int32_t Pass = 0; Pass < ColumnCount(); ++Pass) {
      bool Changed = false;
      for (int32_t No : Columns) {
        TCvxColumnDef* Col = GetColumnDef(No);
        TCvxDataValue Value{};
        Col->Calculation()->Calculate(FRltnIdx, ARecordPtr, Value);
        const CvxData::TCvxDataType* Type = Col->Calculation()->ResultType();
        if (Type->IsNull(Value) && !Col->Nullable()) throw ECvxEngine(47, TkqFormatArgs{Col->Name});
        PutValue(ARecordPtr, No, Value, Type);
        Type->DoneValue(Value);
        std::u16string Now, Before;
        GetAsStringW(ARecordPtr, No, Now);
        GetAsStringW(Previous.data(), No, Before);
        Changed = Changed || Now != Before;
      }
      if (!Changed) break;
      Previous.assign(ARecordPtr, ARecordPtr + RecordSize());
    }
    return 0;
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  }
}

// ---------------------------------------------------------------------------
// Record ids

int16_t TCvxBaseTable::SetAutoNum(const uint8_t* RecBuffer) {
  if (!HasRecordId()) return FServices->SetLastError(64, TkqFormatArgs{FStdName});
  if ((FRights & tarAppend) == 0) return FServices->SetLastError(160, TkqFormatArgs{FStdName});
  if (int16_t R = BeginWrite(true); R < 0) return R;
  const int32_t Id = FDataFile->ObtainNewRecordId();
  EndWrite();
  if (Id < 0) return static_cast<int16_t>(Id);
  // The relation hands the record in as read-only; the id field is the
  // caller's buffer all the same.
  SetRecordId(const_cast<uint8_t*>(RecBuffer), Id);
  return 0;
}

int16_t TCvxBaseTable::AdjustRecordId(const uint8_t* RecBuffer) {
  int32_t Id = 0;
  if (GetRecordId(RecBuffer, Id) < 0) return 0;
  if (Id >= FDataFile->ReadNextRecordId()) FDataFile->WriteNextRecordId(Id + 1);
  return 0;
}

void TCvxBaseTable::CancelAutoNum(int32_t RecordId) {
  if (!HasRecordId() || BeginWrite(true) < 0) return;
  FDataFile->RevokeRecordId(RecordId);
  EndWrite();
}

int32_t TCvxBaseTable::ReadNextRecordId() { return FDataFile ? FDataFile->ReadNextRecordId() : 0; }

int16_t TCvxBaseTable::SetNextRecordId(int32_t Value) {
  if (int16_t R = BeginWrite(true); R < 0) return R;
  const int16_t Result = FDataFile->WriteNextRecordId(Value);
  EndWrite();
  return Result;
}

void TCvxBaseTable::RecalcAutoInc() {
  TCvxIndexFile* File = OpenedIndex(FInrIndexNo);
  if (!File) return;
  TCvxLongIndexInfo* Key = File->GetWorkInfo(0);
  int32_t Next = 1;
  if (File->Letzter_Index(Key) == 0) Next = TkqMemory::ReadInt32(Key->Key, 0) + 1;
  SetNextRecordId(Next);
}

// ---------------------------------------------------------------------------
// Tests before writing

namespace {

// OpenedIndex, in a form the loops over a written row's indexes take in:
// an open file, the usual answer, costs one lookup.
inline TCvxIndexFile* OpenedIndexOf(TCvxRelation& Table, TCvxIndexNo IndexNo) {
  if (TCvxIndexFile* File = Table.GetIndexFile(IndexNo); !File || File->IsOpen) return File;
  return CheckIndexOpen(Table, IndexNo, true) ? Table.GetIndexFile(IndexNo) : nullptr;
}

}  // namespace

TCvxIndexFile* TCvxBaseTable::OpenedIndex(TCvxIndexNo IndexNo) { return OpenedIndexOf(*this, IndexNo); }

int16_t TCvxBaseTable::CheckUniqueKeys(const uint8_t* RecBuffer, int32_t RecNo) {
  for (int16_t No = 0; No <= FLastIndexNo; ++No) {
    const TCvxIndexNo IndexNo = static_cast<TCvxIndexNo>(No);
    TCvxIndexFile* File = GetIndexFile(IndexNo);
    if (!File) continue;
    // An open file is what OpenedIndex would answer again.
    if (!File->IsOpen && !OpenedIndex(IndexNo)) return FServices->SetLastError(95, TkqFormatArgs{File->Name()});
    if (!File->MustBeUnique()) continue;
    TCvxLongIndexInfo* Key = File->GetWorkInfo(1);
    if (CalcIndexInfo(*this, RecBuffer, *File->IndexDef(), 0, *Key) < 0) return -CVX_INTERNAL_EXCEPTION;
    const auto* Bytes = reinterpret_cast<const uint8_t*>(Key);
    const std::vector<uint8_t> Wanted(Bytes, Bytes + File->IndexDef()->Size());
    if (File->Suche_Index(Key) != 0) continue;
    if (IsSameIndexKey(*this, Wanted.data(), Key, *File->IndexDef()) && Key->DateiVerweis != RecNo)
      return FServices->SetLastError(30, TkqFormatArgs{GetIndexSpecification(*this, IndexNo, true, false, 0, false)});
  }
  return 0;
}

int16_t TCvxBaseTable::CheckConstraints(const uint8_t* RecBuffer) {
  try {
    for (int32_t i = 0; i < ConstraintCount(); ++i) {
      TCvxCondition* Condition = GetConstraint(i)->Condition();
      if (Condition && !Condition->Evaluate(FRltnIdx, const_cast<uint8_t*>(RecBuffer)))
        return FServices->SetLastError(167, TkqFormatArgs{Condition->Source()});
    }
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  }
  return 0;
}

int16_t TCvxBaseTable::CheckReferentialIntegrity(const uint8_t* RecBuffer) {
  if (!FOnCheckReferentialIntegrity) return 0;
  for (int32_t i = 0; i < IntegrityRuleCount(); ++i)
    if (int16_t R = FOnCheckReferentialIntegrity(this, GetIntegrityRule(i), RecBuffer); R < 0) return R;
  return 0;
}

// ---------------------------------------------------------------------------
// Memo, blob and index upkeep

// Tested for every value before the row changes anything, so that a
// refused row leaves the files and the transaction as they were: a column
// without its file, a damaged file, a memo text holding a byte that ends
// stored texts, a source too long for a blob. Each value is tested in the
// order its write tests it. A memo source's bytes are tested as its pieces
// are written.
int16_t TCvxBaseTable::TestBlobs(const TCvxBlobDataList& Blobs, uint64_t& PlainTexts) {
  PlainTexts = 0;
  for (size_t i = 0; i < Blobs.size(); ++i) {
    const TCvxBlobData& Value = Blobs[i];
    if (Value.FieldNo <= 0 || Value.FieldNo > ColumnCount()) continue;
    const TCvxColumnType Type = GetDataType(Value.FieldNo);
    if (Value.Source) {
      const bool IsMemo = Type == ctMemo;
      TCvxBlockedBinaryFile* File = IsMemo ? static_cast<TCvxBlockedBinaryFile*>(Memo.get()) : Blob.get();
      if (!File) return RecordWriteError(IsMemo ? -31 : -111, Name());
      if (!IsMemo && Value.Source->Size() > INT32_MAX) return RecordWriteError(CVX_BLOB_WRITE_ERROR, Name());
      if (File->Damaged()) return RecordWriteError(CVX_BLOB_DAMAGED, Name());
      continue;
    }
    if (Type == ctMemo) {
      if (!Memo) return RecordWriteError(-31, Name());
      const int32_t Tested = TCvxMemoFile::TestText(Value.AnsiData);
      if (Tested == CVX_MEMO_TEXT_REFUSED) return MemoTextRefused(Value.FieldNo);
      if (Memo->Damaged()) return RecordWriteError(CVX_BLOB_DAMAGED, Name());
      if (Tested == 1 && i < 64) PlainTexts |= uint64_t{1} << i;
    } else if (Type == ctBlob || Type == ctWideMemo) {
      if (!Blob) return RecordWriteError(-111, Name());
      if (Blob->Damaged()) return RecordWriteError(CVX_BLOB_DAMAGED, Name());
    }
  }
  return 0;
}

// A memo text among the first 64 values was tested already; a later one is
// tested again by its write.
void TCvxBaseTable::WriteBlobs(uint8_t* RecBuffer, const TCvxBlobDataList& Blobs, uint64_t PlainTexts) {
  for (size_t i = 0; i < Blobs.size(); ++i) {
    const TCvxBlobData& Value = Blobs[i];
    if (Value.FieldNo <= 0 || Value.FieldNo > ColumnCount()) continue;
    if (Value.Source) {
      Must(WriteValueSource(RecBuffer, Value.FieldNo, *Value.Source));
      continue;
    }
    switch (GetDataType(Value.FieldNo)) {
      case ctMemo:
        if (i < 64)
          Must(WriteTestedMemo(RecBuffer, Value.FieldNo, Value.AnsiData, static_cast<int32_t>(PlainTexts >> i & 1)));
        else
          Must(WriteMemoString(RecBuffer, Value.FieldNo, Value.AnsiData));
        break;
      case ctBlob: Must(WriteBlobData(RecBuffer, Value.FieldNo, Value.AnsiData)); break;
      case ctWideMemo: Must(WriteBlobDataWide(RecBuffer, Value.FieldNo, Value.WideData)); break;
      default: break;
    }
  }
}

void TCvxBaseTable::AddRecordToIndexes(const uint8_t* RecBuffer, int32_t RecNo) {
  for (int16_t No = 0; No <= FLastIndexNo; ++No) {
    TCvxIndexFile* File = OpenedIndexOf(*this, static_cast<TCvxIndexNo>(No));
    if (!File) continue;
    TCvxLongIndexInfo* Key = File->GetWorkInfo(1);
    const int16_t Size = CalcIndexInfo(*this, RecBuffer, *File->IndexDef(), RecNo, *Key);
    if (Size >= 0 && File->Add_Index(Key, static_cast<uint16_t>(Size + sizeof(int32_t))) >= 0) continue;
    FServices->SetLastError(4, TkqFormatArgs{File->Name()});
    for (int16_t Back = static_cast<int16_t>(No - 1); Back >= 0; --Back) {
      TCvxIndexFile* Done = OpenedIndexOf(*this, static_cast<TCvxIndexNo>(Back));
      if (!Done) continue;
      TCvxLongIndexInfo* Old = Done->GetWorkInfo(1);
      if (CalcIndexInfo(*this, RecBuffer, *Done->IndexDef(), RecNo, *Old) >= 0) Done->Loesche_Index(Old);
    }
    RaiseRecorded();
  }
}

void TCvxBaseTable::DeleteRecordFromIndexes(const uint8_t* RecBuffer, int32_t RecNo) {
  for (int16_t No = 0; No <= FLastIndexNo; ++No) {
    TCvxIndexFile* File = OpenedIndexOf(*this, static_cast<TCvxIndexNo>(No));
    if (!File) continue;
    TCvxLongIndexInfo* Key = File->GetWorkInfo(1);
    const int16_t Size = CalcIndexInfo(*this, RecBuffer, *File->IndexDef(), RecNo, *Key);
    if (Size < 0 || File->Loesche_Index(Key, static_cast<uint16_t>(Size + sizeof(int32_t))) < 0)
      throw ECvxEngine(5, TkqFormatArgs{File->Name()});
  }
}

// Moves each index key of a record from (old record, OldRecNo) to (new
// record, NewRecNo); unchanged keys stay unless Always.
void TCvxBaseTable::ReplaceIndexKeys(const uint8_t* NewRecBuffer, const uint8_t* OldRecBuffer, int32_t OldRecNo,
                                     int32_t NewRecNo, bool Always) {
  for (int16_t No = 0; No <= FLastIndexNo; ++No) {
    TCvxIndexFile* File = OpenedIndexOf(*this, static_cast<TCvxIndexNo>(No));
    if (!File) continue;
    // Equal key columns give equal keys, which the comparison below skips.
    if (!Always && OldRecNo == NewRecNo && SameKeyColumns(*this, NewRecBuffer, OldRecBuffer, *File->IndexDef()))
      continue;
    TCvxLongIndexInfo* NewKey = File->GetWorkInfo(1);
    TCvxLongIndexInfo* OldKey = File->GetWorkInfo(2);
    const TCvxSortDef& Def = *File->IndexDef();
    int16_t NewSize = 0, OldSize = 0;
    // A stored key's bytes come from its record alone: a moved record's
    // differ only in the record number.
    if (NewRecBuffer == OldRecBuffer && !Def.IsCalculated) {
      NewSize = OldSize = CalcIndexInfo(*this, OldRecBuffer, Def, OldRecNo, *OldKey);
      CopyIndexInfo(*NewKey, *OldKey, Def.Size());
      NewKey->DateiVerweis = NewRecNo;
    } else {
      NewSize = CalcIndexInfo(*this, NewRecBuffer, Def, NewRecNo, *NewKey);
      OldSize = CalcIndexInfo(*this, OldRecBuffer, Def, OldRecNo, *OldKey);
    }
    if (NewSize < 0 || OldSize < 0) RaiseRecorded();
    // A key item is the record reference followed by the key bytes.
    const size_t ItemSize = sizeof(int32_t) + static_cast<size_t>(NewSize);
    if (!Always && NewSize == OldSize && std::memcmp(NewKey, OldKey, ItemSize) == 0) continue;
    // A key that keeps its place, as a moved record's usually does where its
    // key is unique, is written over the old one; else the search that found
    // it deletes it.
    if (NewSize == OldSize) {
      bool Adding = false;
      if (File->Replace_Index(OldKey, NewKey, static_cast<uint16_t>(ItemSize), Adding) < 0)
        throw ECvxEngine(Adding ? 4 : 5, TkqFormatArgs{File->Name()});
      continue;
    }
    if (File->Loesche_Index(OldKey) < 0) throw ECvxEngine(5, TkqFormatArgs{File->Name()});
    if (File->Add_Index(NewKey, static_cast<uint16_t>(ItemSize)) < 0) throw ECvxEngine(4, TkqFormatArgs{File->Name()});
  }
}

// Each memo and blob value of the record goes to its file's free list, as
// writing an empty value in its place would free it; the record's bytes stay.
void TCvxBaseTable::FreeBlobChains(const uint8_t* RecBuffer) {
  for (int32_t No = 1; No <= ColumnCount(); ++No) {
    const TCvxColumnType Type = GetDataType(No);
    if (Type != ctMemo && Type != ctBlob && Type != ctWideMemo) continue;
    const bool IsMemo = Type == ctMemo;
    TCvxBlockedBinaryFile* File = IsMemo ? static_cast<TCvxBlockedBinaryFile*>(Memo.get()) : Blob.get();
    if (!File) Must(RecordWriteError(IsMemo ? -31 : -111, Name()));
    int32_t Old = 0;
    GetBlockIdx(RecBuffer, No, Old);
    if (const int32_t Freed = File->FreeValue(Old); Freed < 0)
      Must(RecordWriteError(static_cast<int16_t>(Freed), Name()));
  }
}

bool TCvxBaseTable::InTransaction() const { return FServices->IsolationLevel() != tilNone; }

void TCvxBaseTable::LogTableAction(TCvxTableActionKind Kind, int32_t RecNo, const TCvxBlobDataList& Blobs,
                                   const uint8_t* RecBuffer) {
  if (Temporary || !InTransaction() || !FRedoLog) return;
  int16_t Result = 0;
  switch (Kind) {
    case takInsert: Result = FRedoLog->LogInsert(RecNo); break;
    case takUpdate: Result = FRedoLog->LogUpdate(RecNo, RecBuffer, Blobs); break;
    case takDelete: Result = FRedoLog->LogDelete(RecNo, RecBuffer, Blobs); break;
    default: break;
  }
  if (Result < 0) RaiseLogFailure(*FRedoLog, Result);
}

bool TCvxBaseTable::LogsDeletedMemosStraight() {
  if (Temporary || !InTransaction() || !FRedoLog || !Memo || HasFullTextIndexes()) return false;
  // Where BeginWrite only counts the lock.
  if (FWriteLocks.load(std::memory_order_relaxed) == 0 || FWriteError != 0 || FFilesUnread) return false;
  for (int16_t No = 1; No <= ColumnCount(); ++No)
    if (const TCvxColumnType Type = GetDataType(No); Type == ctBlob || Type == ctWideMemo) return false;
  return true;
}

// The texts are read in the order CollectBlobData reads them, with its
// errors, so the first failure is the one the list would meet.
bool TCvxBaseTable::LogDeletedMemos(int32_t RecNo, const uint8_t* RecBuffer) {
  constexpr int32_t kWhole = static_cast<int32_t>(CVX_VALUE_SOURCE_SIZE);
  const size_t Group = FRedoLog->BeginDelete(RecNo, RecBuffer);
  for (int16_t No = 1; No <= ColumnCount(); ++No) {
    if (GetDataType(No) != ctMemo) continue;
    int32_t Block = 0;
    GetBlockIdx(RecBuffer, No, Block);
    size_t Entry = 0;
    TkqByteBuffer& Text = FRedoLog->BeginValue(No, Entry);
    const size_t Before = Text.Size();
    if (const int16_t Read = Memo->AppendMemo(Block, Text, kWhole); Read < 0) {
      FRedoLog->DropGroup(Group);
      RecordWriteError(Read, FStdName);
      RaiseRecorded();
    }
    // A text read up to the size may be longer: the list reads it as a source.
    if (Text.Size() - Before + 1 >= size_t{kWhole}) {
      FRedoLog->DropGroup(Group);
      return false;
    }
    FRedoLog->EndValue(Entry);
  }
  if (const int16_t Result = FRedoLog->EndDelete(Group); Result < 0) RaiseLogFailure(*FRedoLog, Result);
  return true;
}

// ---------------------------------------------------------------------------
// Appending, replacing, deleting

int32_t TCvxBaseTable::AppendRecord(const uint8_t* RecBuffer, const TCvxBlobDataList& Blobs) {
  try {
    TWriteLocks Locks(*this);
    // Under the session's own held write lock the upgrade would only be counted.
    if (!HoldsWriteLock()) Locks.Upgrade(BeginUpgrade(true));
    if (!FRecovering) Must(OpenFullTextIndexes());
    if (!FDataFile->CanAppend()) throw ECvxEngine(171, TkqFormatArgs{FullName()});
    // The heap appends behind the last record; a B+ tree file numbers a
    // record by its id.
    const int32_t NewRecNo = FDataFile->NewRecordNo(RecBuffer);
    if (NewRecNo < 0) RaiseRecorded();
    if (!FRollingBack) {
      Must(CheckUniqueKeys(RecBuffer, NewRecNo));
      Must(CheckConstraints(RecBuffer));
      Must(CheckReferentialIntegrity(RecBuffer));
    }
    Locks.Write(BeginWrite(true));
    uint64_t PlainTexts = 0;
    if (!Blobs.empty()) Must(TestBlobs(Blobs, PlainTexts));
    LogTableAction(takInsert, NewRecNo, {}, nullptr);
    TChangeScope Changing(*this);
    NoteRecordsChange();
    // Only memo and blob values change the record on its way in: without
    // them the caller's bytes are stored as they are.
    // The copy goes into the table's kept room unless an append inside this
    // one holds it.
    std::vector<uint8_t> Own;
    std::vector<uint8_t>& Record = FAppendImageHeld ? Own : FAppendImage;
    const TKeepFlag Holding(FAppendImageHeld);
    const uint8_t* Stored = RecBuffer;
    if (!Blobs.empty()) {
      Record.assign(RecBuffer, RecBuffer + RecordSize());
      WriteBlobs(Record.data(), Blobs, PlainTexts);
      Stored = Record.data();
    }
    if (!FRecovering) AddRecordToIndexes(Stored, NewRecNo);
    AddToFullTextIndexes(Stored, Blobs, NewRecNo);
    ApplyFullTextScans();
    const int32_t RecNo = FDataFile->InsertRecord(Stored);
    if (RecNo < 0) RaiseRecorded();
    assert(RecNo == NewRecNo);
    Changing.Done();
    NotifyRelationChanged();
    return RecNo;
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  }
}

int16_t TCvxBaseTable::ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer,
                                     const TCvxBlobDataList& Blobs, int32_t RecNo) {
  if ((FRights & tarEdit) == 0) return FServices->SetLastError(160, TkqFormatArgs{FullName()});
  try {
    TWriteLocks Locks(*this);
    // Under the session's own held write lock the upgrade would only be counted.
    if (!HoldsWriteLock()) Locks.Upgrade(BeginUpgrade(true));
    if (!FRecovering) Must(OpenFullTextIndexes());
    if (!FRollingBack) {
      Must(CheckUniqueKeys(RecBuffer, RecNo));
      Must(CheckConstraints(RecBuffer));
      Must(CheckReferentialIntegrity(RecBuffer));
      if (FOnExecuteUpdateIntegrityRules) Must(FOnExecuteUpdateIntegrityRules(this, RecBuffer, OrigRecBuffer, true));
    }
    // Only the memo and blob values written anew have old ones to log; with
    // none the collected list would hold no column, which the log passes
    // over, so only the full-text indexes need it then.
    TCvxBlobDataList OldValues, KeptValues;
    if (HasFullTextIndexes() || (InTransaction() && !Blobs.empty()))
      Must(CollectBlobData(OrigRecBuffer, !InTransaction(), &Blobs, OldValues));
    if (HasFullTextIndexes()) Must(CollectKeptFullText(OrigRecBuffer, RecBuffer, Blobs, KeptValues));
    Locks.Write(BeginWrite(true));
    uint64_t PlainTexts = 0;
    if (!Blobs.empty()) Must(TestBlobs(Blobs, PlainTexts));
    LogTableAction(takUpdate, RecNo, OldValues, OrigRecBuffer);
    // Only memo and blob values change the record on its way in: without
    // them the caller's bytes are stored as they are.
    std::vector<uint8_t> Record;
    const uint8_t* Stored = RecBuffer;
    try {
      TChangeScope Changing(*this);
      NoteRecordsChange();
      if (!Blobs.empty()) {
        Record.assign(RecBuffer, RecBuffer + RecordSize());
        WriteBlobs(Record.data(), Blobs, PlainTexts);
        Stored = Record.data();
      }
      UpdateFullTextIndexes(OrigRecBuffer, Stored, RecNo, Blobs, OldValues);
      KeepFullTextWords(KeptValues, RecNo);
      Must(FDataFile->WriteRecord(RecNo, Stored));
      if (!FRecovering) ReplaceIndexKeys(Stored, OrigRecBuffer, RecNo, RecNo, false);
      ApplyFullTextScans();
      Changing.Done();
      NotifyRecordChanged(RecNo);
    } catch (const ECvxEngine&) {
      RestartFullTextScans();
      throw;
    }
    if (!FRollingBack && FOnExecuteUpdateIntegrityRules)
      Must(FOnExecuteUpdateIntegrityRules(this, Stored, OrigRecBuffer, false));
    return 0;
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  }
}

// The last record takes the place of the deleted one at RecNo.
void TCvxBaseTable::MoveLastRecord(int32_t RecNo, int32_t LastRecNo, const TCvxBlobDataList& DeletedValues,
                                   const uint8_t* DeletedRecord) {
  uint8_t* Last = FRecBuffer.get();
  NoteRecordsChange();
  Must(FDataFile->ReadRecord(LastRecNo, Last));
  if (!FRecovering) ReplaceIndexKeys(Last, Last, LastRecNo, RecNo, true);
  if (HasFullTextIndexes()) {
    TCvxBlobDataList LastValues;
    Must(CollectBlobData(Last, true, nullptr, LastValues));
    UpdateFullTextIndexes(DeletedRecord, Last, RecNo, LastValues, DeletedValues);
    RemoveFromFullTextIndexes(Last, LastValues, LastRecNo);
  }
  Must(FDataFile->WriteRecord(RecNo, Last));
}

int16_t TCvxBaseTable::DeleteRecord(const uint8_t* RecBuffer, int32_t RecNo) {
  // A rollback takes back the session's own inserts, and a temporary table
  // is the session's own scratch space, whatever the rights.
  if ((FRights & tarDelete) == 0 && !FRollingBack && !Temporary)
    return FServices->SetLastError(160, TkqFormatArgs{FullName()});
  try {
    TWriteLocks Locks(*this);
    if (!HoldsWriteLock()) Locks.Upgrade(WaitUpgrade(*this));
    if (!FRecovering) Must(OpenFullTextIndexes());
    const int32_t LastRecNo = RecordCount();
    if (!FDataFile->HasRecord(RecNo)) throw ECvxEngine(19, TkqFormatArgs{});
    Must(CheckNotEdited(RecNo));
    if (!FRollingBack && FOnExecuteDeleteIntegrityRules)
      Must(FOnExecuteDeleteIntegrityRules(this, nullptr, RecBuffer, true));
    // Where the old memo texts go straight to the log the list stays as it
    // was kept: without full-text indexes nothing below reads it.
    TCvxBlobDataList Values = std::move(FDeletedValues);
    const bool Straight = LogsDeletedMemosStraight();
    if (!Straight) {
      if (InTransaction() || HasFullTextIndexes())
        Must(CollectBlobData(RecBuffer, !InTransaction(), nullptr, Values));
      else
        Values.clear();
    }
    Locks.Write(WaitWrite(*this));
    // A text too long for the pending entries goes by the list.
    const bool Listed = !Straight || !LogDeletedMemos(RecNo, RecBuffer);
    if (Listed) {
      if (Straight) Must(CollectBlobData(RecBuffer, false, nullptr, Values));
      LogTableAction(takDelete, RecNo, Values, RecBuffer);
    }
    TChangeScope Changing(*this);
    NoteRecordsChange();
    FreeBlobChains(RecBuffer);
    if (!FRecovering) DeleteRecordFromIndexes(RecBuffer, RecNo);
    const bool Moves = !FDataFile->CanDelete() && RecNo != LastRecNo;
    if (Moves)
      MoveLastRecord(RecNo, LastRecNo, Values, RecBuffer);
    else
      RemoveFromFullTextIndexes(RecBuffer, Values, RecNo);
    if (const int16_t Deleted = FDataFile->DeleteRecord(RecNo); Deleted < 0) {
      RestartFullTextScans();
      throw ECvxEngine(static_cast<int16_t>(-Deleted), TkqFormatArgs{Name()});
    }
    if (HasFullTextIndexes()) ApplyFullTextScans();
    Changing.Done();
    if (!FRollingBack && FOnExecuteDeleteIntegrityRules)
      Must(FOnExecuteDeleteIntegrityRules(this, nullptr, RecBuffer, false));
    if (Listed)
      KeepDeletedValues(Values);
    else
      FDeletedValues = std::move(Values);
    NotifyRecordDeleted(RecNo, Moves ? LastRecNo : 0);
    if (FLockFile && !FDataFile->CanDelete()) {
      if (Moves) SwitchEdit(LastRecNo, RecNo);
      FLockFile->AddRecordMove(LastRecNo, RecNo, FRedoLog != nullptr);
    }
    return 0;
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  }
}

// ---------------------------------------------------------------------------
// Memo and blob values

int32_t TCvxBaseTable::GetMemoLength(int16_t /*FieldNo*/, int32_t BlockIdx) {
  if (!Memo) return 0;
  const TRelationLock Lock(*this, TRelationLock::lkRead);
  return Lock.Held() ? Memo->CalcMemoLength(BlockIdx) : 0;
}

int32_t TCvxBaseTable::GetBlobLength(int16_t /*FieldNo*/, int32_t BlockIdx) {
  if (!Blob) return 0;
  const TRelationLock Lock(*this, TRelationLock::lkRead);
  return Lock.Held() ? Blob->CalcBlobLength(BlockIdx) : 0;
}

int16_t TCvxBaseTable::GetBlobType(int16_t /*FieldNo*/, int32_t BlockIdx) {
  if (!Blob) return 0;
  const TRelationLock Lock(*this, TRelationLock::lkRead);
  if (!Lock.Held()) return Lock.Result();
  return Blob->ReadBlobType(BlockIdx);
}

int16_t TCvxBaseTable::RecordWriteError(int16_t Code, const std::u16string& Name) {
  return FServices->SetLastError(static_cast<int16_t>(-Code), TkqFormatArgs{Name});
}

int16_t TCvxBaseTable::MemoTextRefused(int32_t FieldNo) {
  return FServices->SetLastError(-CVX_MEMO_TEXT_REFUSED, TkqFormatArgs{GetColumnDef(FieldNo)->Name});
}

int16_t TCvxBaseTable::ReadMemoString(int16_t /*FieldNo*/, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                                      std::string& MemoStr) {
  MemoStr.clear();
  if (!Memo) return RecordWriteError(-31, FStdName);
  const int16_t Result = Memo->ReadMemo(BlockIdx, MemoStr, MaxLen, SupressCrLf);
  return Result < 0 ? RecordWriteError(Result, FStdName) : Result;
}

int16_t TCvxBaseTable::ReadBlobData(int16_t /*FieldNo*/, int32_t BlockIdx, std::string& BlobData) {
  BlobData.clear();
  if (!Blob) return RecordWriteError(-111, FStdName);
  const int16_t Result = Blob->ReadString(BlockIdx, BlobData);
  return Result < 0 ? RecordWriteError(Result, FStdName) : Result;
}

int16_t TCvxBaseTable::ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, std::u16string& BlobData) {
  std::string Bytes;
  const int16_t Result = ReadBlobData(FieldNo, BlockIdx, Bytes);
  if (Result < 0) {
    BlobData = u"Error in Blob";
    return Result;
  }
  BlobData.assign(Bytes.size() / 2, u'\0');
  for (size_t i = 0; i < BlobData.size(); ++i)
    BlobData[i] = static_cast<char16_t>(static_cast<uint16_t>(TkqMemory::ReadInt16(Bytes.data(), static_cast<int32_t>(2 * i))));
  return Result;
}

int16_t TCvxBaseTable::ReadValuePiece(int16_t FieldNo, int32_t BlockIdx, int64_t Start, int32_t Size, void* Dest) {
  const bool IsMemo = GetDataType(FieldNo) == ctMemo;
  TCvxBlockedBinaryFile* File = IsMemo ? static_cast<TCvxBlockedBinaryFile*>(Memo.get()) : Blob.get();
  if (!File) return RecordWriteError(IsMemo ? -31 : -111, FStdName);
  const TRelationLock Lock(*this, TRelationLock::lkRead);
  if (!Lock.Held()) return Lock.Result();
  TCvxValuePosition& Pos = IsMemo ? FMemoPiece : FBlobPiece;
  int16_t Result;
  try {
    Result = File->ReadPiece(Pos, BlockIdx, Start, Size, static_cast<uint8_t*>(Dest));
  } catch (const std::exception&) {
    Pos = TCvxValuePosition{};
    Result = CVX_BLOB_READ_ERROR;
  }
  return Result < 0 ? RecordWriteError(Result, FStdName) : Result;
}

int16_t TCvxBaseTable::WriteMemoString(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& MemoStr) {
  if (!Memo) return RecordWriteError(-31, Name());
  const int32_t Tested = TCvxMemoFile::TestText(MemoStr);
  if (Tested == CVX_MEMO_TEXT_REFUSED) return MemoTextRefused(FieldNo);
  return WriteTestedMemo(ARecordPtr, FieldNo, MemoStr, Tested);
}

int16_t TCvxBaseTable::WriteTestedMemo(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& MemoStr,
                                       int32_t Tested) {
  int32_t Old = 0;
  GetBlockIdx(ARecordPtr, FieldNo, Old);
  const int32_t New = Memo->WriteTestedString(Old, MemoStr, Tested);
  if (New < 0) return RecordWriteError(static_cast<int16_t>(New), Name());
  return SetBlockIdx(ARecordPtr, FieldNo, New);
}

int16_t TCvxBaseTable::WriteBlobData(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& BlobData) {
  if (!Blob) return RecordWriteError(-111, Name());
  int32_t Old = 0;
  GetBlockIdx(ARecordPtr, FieldNo, Old);
  const int32_t New = Blob->WriteData(Old, BlobData.data(), static_cast<int32_t>(BlobData.size()));
  if (New < 0) return RecordWriteError(static_cast<int16_t>(New), Name());
  return SetBlockIdx(ARecordPtr, FieldNo, New);
}

int16_t TCvxBaseTable::WriteValueSource(uint8_t* ARecordPtr, int32_t FieldNo, TCvxValueSource& Source) {
  // A wide memo's source holds its stored bytes, as a blob's does.
  const bool IsMemo = GetDataType(FieldNo) == ctMemo;
  TCvxBlockedBinaryFile* File = IsMemo ? static_cast<TCvxBlockedBinaryFile*>(Memo.get()) : Blob.get();
  if (!File) return RecordWriteError(IsMemo ? -31 : -111, Name());
  int32_t Old = 0;
  GetBlockIdx(ARecordPtr, FieldNo, Old);
  const int32_t New = File->WriteSource(Old, Source);
  if (New == CVX_MEMO_TEXT_REFUSED) return MemoTextRefused(FieldNo);
  if (New < 0) return RecordWriteError(static_cast<int16_t>(New), Name());
  return SetBlockIdx(ARecordPtr, FieldNo, New);
}

int16_t TCvxBaseTable::WriteBlobDataWide(uint8_t* ARecordPtr, int32_t FieldNo, const std::u16string& BlobData) {
  std::string Bytes(BlobData.size() * 2, '\0');
  for (size_t i = 0; i < BlobData.size(); ++i)
    TkqMemory::WriteInt16(Bytes.data(), static_cast<int32_t>(2 * i), static_cast<int16_t>(BlobData[i]));
  return WriteBlobData(ARecordPtr, FieldNo, Bytes);
}

int16_t TCvxBaseTable::DoGetLinkString(int32_t RecordId, std::u16string& Str) {
  const int32_t RecNo = FindRecordId(*this, RecordId);
  if (RecNo <= 0) return -98;
  if (int16_t R = ReadRecord(RecNo, FRecBuffer.get()); R < 0) return R;
  IndString(*this, FRecBuffer.get(), FIdIndexNo, Str);
  return 0;
}

// ---------------------------------------------------------------------------
// Full-text values

bool TCvxBaseTable::HasFullTextIndexes() const {
  for (auto& Entry : FFullTextIndexes)
    if (Entry && Entry->Index) return true;
  return false;
}

bool TCvxBaseTable::IsFullTextColumn(int16_t FieldNo) {
  for (int16_t No = 1; No <= FullTextIndexCount(); ++No)
    if (ICvxFulltextIndex* Index = OpenFullText(No))
      for (int16_t Col : Index->Columns())
        if (Col == FieldNo) return true;
  return false;
}

TCvxBlobDataList TCvxBaseTable::CollectFullTextStrings(const uint8_t* RecBuffer) {
  TCvxBlobDataList List;
  for (int16_t No = 1; No <= ColumnCount(); ++No) {
    if (!IsFullTextColumn(No)) continue;
    TCvxBlobData Entry;
    Entry.FieldNo = No;
    const TCvxColumnType Type = GetDataType(No);
    if (Type == ctWideString)
      GetAsStringW(RecBuffer, No, Entry.WideData);
    else if (!IsBlockColumn(Type))
      GetAsStringA(RecBuffer, No, Entry.AnsiData);
    List.push_back(std::move(Entry));
  }
  return List;
}

TCvxBlobDataList TCvxBaseTable::CollectBlobData(const uint8_t* RecBuffer, bool FullTextOnly,
                                                const TCvxBlobDataList* Given) {
  TCvxBlobDataList List;
  CollectBlobData(RecBuffer, FullTextOnly, Given, List);
  return List;
}

// The old values go to the log and the full-text indexes: one that cannot
// be read fails the change before it changes anything, as an empty one in
// its place would be put back by a rollback or a recovery.
int16_t TCvxBaseTable::CollectBlobData(const uint8_t* RecBuffer, bool FullTextOnly, const TCvxBlobDataList* Given,
                                       TCvxBlobDataList& List) {
  List.resize(static_cast<size_t>(ColumnCount()));
  for (TCvxBlobData& Entry : List) {
    Entry.FieldNo = 0;
    Entry.AnsiData.clear();
    Entry.WideData.clear();
    Entry.Source.reset();
  }
  for (int16_t No = 1; No <= ColumnCount(); ++No) {
    const TCvxColumnType Type = GetDataType(No);
    if (!IsBlockColumn(Type)) continue;
    bool Taken = !Given;
    if (Given)
      for (const auto& G : *Given) Taken = Taken || G.FieldNo == No;
    if (!Taken || (FullTextOnly && !IsFullTextColumn(No))) continue;
    TCvxBlobData& Entry = List[static_cast<size_t>(No - 1)];
    Entry.FieldNo = No;
    int32_t Block = 0;
    GetBlockIdx(RecBuffer, No, Block);
    if (Block == 0) continue;
    // A large old value for the log is read from its chain in pieces as the
    // log takes it, before the chain is freed.
    const bool MayStream = !FullTextOnly && !HasFullTextIndexes();
    // A memo read up to that size that ends short of it is whole (a CR LF
    // pair that does not fit ends a cut read one byte short), which spares
    // the walk along the chain that measures it.
    if (MayStream && Type == ctMemo) {
      constexpr int32_t kWhole = static_cast<int32_t>(CVX_VALUE_SOURCE_SIZE);
      if (const int16_t Read = ReadMemoString(No, Block, kWhole, false, Entry.AnsiData); Read < 0) return Read;
      if (Entry.AnsiData.size() + 1 < size_t{kWhole}) continue;
      Entry.AnsiData.clear();
    }
    // A source whose length cannot be read is none: the value is read whole.
    if (MayStream && (Entry.Source = StoredValueSource(No, Block))) continue;
    int16_t Read = 0;
    if (Type == ctMemo) Read = ReadMemoString(No, Block, -1, false, Entry.AnsiData);
    if (Type == ctBlob) Read = ReadBlobData(No, Block, Entry.AnsiData);
    if (Type == ctWideMemo) Read = ReadBlobDataWide(No, Block, Entry.WideData);
    if (Read < 0) return Read;
  }
  return 0;
}

// The list is kept for the next deletion without its sources and without
// texts of more room than a few blocks, so no large value stays held.
void TCvxBaseTable::KeepDeletedValues(TCvxBlobDataList& Values) {
  constexpr size_t kKeptRoom = 16 * 1024;
  for (TCvxBlobData& Entry : Values) {
    Entry.Source.reset();
    if (Entry.AnsiData.capacity() > kKeptRoom) std::string().swap(Entry.AnsiData);
    if (Entry.WideData.capacity() > kKeptRoom / 2) std::u16string().swap(Entry.WideData);
  }
  FDeletedValues = std::move(Values);
}

void TCvxBaseTable::AddToFullTextIndexes(const uint8_t* RecBuffer, const TCvxBlobDataList& Blobs, int32_t RecNo) {
  for (int16_t No = 1; No <= FullTextIndexCount(); ++No)
    if (ICvxFulltextIndex* Index = OpenFullText(No)) {
      Index->InsertStrings(CollectFullTextStrings(RecBuffer), RecNo);
      Index->InsertStrings(Blobs, RecNo);
    }
}

void TCvxBaseTable::RemoveFromFullTextIndexes(const uint8_t* RecBuffer, const TCvxBlobDataList& Blobs,
                                              int32_t RecNo) {
  for (int16_t No = 1; No <= FullTextIndexCount(); ++No)
    if (ICvxFulltextIndex* Index = OpenFullText(No)) {
      Index->RemoveStrings(CollectFullTextStrings(RecBuffer), RecNo);
      Index->RemoveStrings(Blobs, RecNo);
    }
}

void TCvxBaseTable::UpdateFullTextIndexes(const uint8_t* Old, const uint8_t* New, int32_t RecNo,
                                          const TCvxBlobDataList& NewBlobs, const TCvxBlobDataList& OldBlobs) {
  for (int16_t No = 1; No <= FullTextIndexCount(); ++No)
    if (ICvxFulltextIndex* Index = OpenFullText(No)) {
      Index->UpdateStrings(CollectFullTextStrings(Old), CollectFullTextStrings(New), RecNo);
      Index->UpdateStrings(OldBlobs, NewBlobs, RecNo);
    }
}

int16_t TCvxBaseTable::CollectKeptFullText(const uint8_t* Old, const uint8_t* New, const TCvxBlobDataList& Blobs,
                                           TCvxBlobDataList& Kept) {
  TCvxBlobDataList Untouched;
  bool Changes = false;
  for (int16_t No = 1; No <= ColumnCount(); ++No) {
    if (!IsFullTextColumn(No)) continue;
    const TCvxColumnType Type = GetDataType(No);
    const bool Written =
        std::any_of(Blobs.begin(), Blobs.end(), [No](const TCvxBlobData& B) { return B.FieldNo == No; });
    if (!IsBlockColumn(Type)) {
      if (Changes) continue;
      std::u16string OldText, NewText;
      GetAsStringW(Old, No, OldText);
      GetAsStringW(New, No, NewText);
      Changes = OldText != NewText;
      continue;
    }
    Changes = Changes || Written;
    int32_t OldBlock = 0, NewBlock = 0;
    GetBlockIdx(Old, No, OldBlock);
    GetBlockIdx(New, No, NewBlock);
    if (Written || OldBlock == 0 || OldBlock != NewBlock) continue;
    Untouched.emplace_back();
    Untouched.back().FieldNo = No;
  }
  // A change that changes no word changes no count: the kept values are not read.
  return Changes && !Untouched.empty() ? CollectBlobData(Old, true, &Untouched, Kept) : 0;
}

void TCvxBaseTable::KeepFullTextWords(const TCvxBlobDataList& Kept, int32_t RecNo) {
  if (Kept.empty()) return;
  for (int16_t No = 1; No <= FullTextIndexCount(); ++No)
    if (ICvxFulltextIndex* Index = OpenFullText(No)) Index->KeepStrings(Kept, RecNo);
}

void TCvxBaseTable::ApplyFullTextScans() {
  for (int16_t No = 1; No <= FullTextIndexCount(); ++No)
    if (ICvxFulltextIndex* Index = OpenFullText(No)) Index->ApplyScan(nullptr, 0, 0, 0);
}

void TCvxBaseTable::RestartFullTextScans() {
  for (int16_t No = 1; No <= FullTextIndexCount(); ++No)
    if (ICvxFulltextIndex* Index = OpenFullText(No)) Index->StartScan();
}
