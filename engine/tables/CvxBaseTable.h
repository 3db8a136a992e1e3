// The base table: the relation that stands for one physical table and owns
// its data, memo, blob, index, full-text index, lock, record-move and redo
// files. The catalog creates one per open table. Used on its session's
// thread; the lock counters and the lock file are guarded by the table's
// locking mutex, which the catalog's housekeeping thread only tries.
// Failures: the relation's operations answer engine results with the last
// error set; the steps inside them raise ECvxEngine, which the operation
// catches and answers, and a few members that raise say so.
// Files: CvxBaseTable.h, CvxBaseTable.cpp, CvxBaseTableImages.cpp,
// CvxBaseTableIndex.cpp, CvxBaseTableLocks.cpp, CvxBaseTableMaint.cpp,
// CvxBaseTableWrite.cpp.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/kqUtils.h"
#include "engine/storage/CvxBlobFile.h"
#include "engine/storage/CvxDataFile.h"
#include "engine/storage/CvxLocks.h"
#include "engine/storage/kqCrypt.h"
#include "engine/tables/CvxRelation.h"

class TCvxAccessor;

// A full-text index as the base table drives it: the operations the table
// needs for upkeep, rebuilding, searching and maintenance. The full-text
// index file implements it; the table creates its objects through a factory.
class ICvxFulltextIndex {
 public:
  virtual ~ICvxFulltextIndex() = default;
  // 0 or a negative engine code (last error set).
  virtual int16_t Open() = 0;
  virtual int16_t NewFile() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Column numbers (1-based) of the indexed columns.
  virtual const TCvxColumnNoList& Columns() const = 0;
  virtual void SetColumns(const TCvxColumnNoList& Columns) = 0;
  // The dictionary table of the words and the configurable separators;
  // stored by NewFile, read by Open.
  virtual const std::u16string& DictionaryName() const = 0;
  virtual void SetDictionaryName(const std::u16string& Value) = 0;
  virtual std::u16string Separators() const = 0;
  virtual void SetSeparators(const std::u16string& Value) = 0;
  // Required before upkeep and searching; the index owns the accessor.
  virtual void SetDictionaryAccessor(std::unique_ptr<TCvxAccessor> Accessor) = 0;
  virtual void SetOpenModes(bool ReadOnly, bool Exclusive) = 0;
  // Writes from now on, for a reader that must repair the table; raises
  // when the open file does not open for writing.
  virtual void OpenForWriting() = 0;
  // Word changes collected for record RecNo until ApplyScan.
  virtual void InsertStrings(const TCvxBlobDataList& Strings, int32_t RecNo) = 0;
  virtual void RemoveStrings(const TCvxBlobDataList& Strings, int32_t RecNo) = 0;
  virtual void UpdateStrings(const TCvxBlobDataList& OldStrings, const TCvxBlobDataList& NewStrings,
                             int32_t RecNo) = 0;
  // The words of columns that a change of record RecNo leaves as they are:
  // each word the change collected counts as held that many times more.
  virtual void KeepStrings(const TCvxBlobDataList& /*Strings*/, int32_t /*RecNo*/) {}
  // Drops the collected changes.
  virtual void StartScan() = 0;
  virtual void ApplyScan(const TCvxProgressFunc& ProgFun, int32_t FromRecNo, int32_t ToRecNo, int32_t Total) = 0;
  // Distinct words collected since the last StartScan.
  virtual int32_t ScanWordCount() const = 0;
  virtual void EliminateFrequentWords(int32_t RecordCount) = 0;
  // Empties the dictionary table, and the index.
  virtual void ClearDictionary() = 0;
  virtual void Clear() = 0;
  virtual void Flush() = 0;
  // Starts writing the flushed pages to the disk, for a Sync beside others'.
  virtual void StartSync() {}
  // Whether pages were written since the last Sync; an index that cannot
  // tell says it was.
  virtual bool HasUnsyncedWrites() const { return true; }
  // Waits until the flushed pages are on the disk; raises when it fails.
  virtual void Sync() {}
  virtual void Undo() = 0;
  virtual void Update() = 0;
  virtual void UpdateDir() = 0;
  // Marks the hits of SearchExpression in the searched columns.
  virtual int16_t Search(const std::u16string& SearchExpression, TCvxFulltextResult& FulltextResult,
                         uint64_t ColumnMask) = 0;
  // The tree's item count and number of items out of order.
  virtual void CheckTree(int32_t& ItemCount, int32_t& UnorderedCount) = 0;
};

// Makes the full-text index object of a name over its own client storage.
// The services receive the index's errors.
using TCvxFulltextIndexFactory = std::function<std::unique_ptr<ICvxFulltextIndex>(
    const std::u16string& Name, int16_t Level, std::unique_ptr<TCvxClientStorage> Storage, TCvxServices* Services)>;

// One numbered full-text index of a table.
struct TCvxFulltextIndexEntry {
  std::u16string Name;
  std::u16string FileName;
  std::u16string FieldNames;  // column names joined by ","
  std::u16string DictionaryName;
  std::u16string Separators;
  std::unique_ptr<ICvxFulltextIndex> Index;  // nullptr when no factory is installed
};

// What a base table asks of the catalog that opened it: the tables it needs
// (foreign-key parents, full-text dictionaries) and read locks on the
// relations its calculated columns read. TCvxCatalog implements it; without
// one the table only finds relations that are open already and locks none.
class ICvxTableCatalog {
 public:
  virtual TCvxRltnIdx OpenTable(const std::u16string& StoragePath, const std::u16string& Key, uint16_t Rights,
                                bool WithRelTables, bool Force, bool Internal) = 0;
  virtual TCvxRltnIdx TryOpenTable(const std::u16string& TableName, const std::u16string& Key, uint16_t Rights,
                                   bool WithRelTables, bool MustBeWritable) = 0;
  virtual int16_t WaitReadFiles(const TCvxRltnIdxSet& fs) = 0;
  virtual int16_t EndReadFiles(const TCvxRltnIdxSet& fs) = 0;

 protected:
  ~ICvxTableCatalog() = default;
};

// Rights bits of an open table.
constexpr uint16_t tarAppend = 1;
constexpr uint16_t tarEdit = 2;
constexpr uint16_t tarDelete = 4;
constexpr uint16_t tarIndex = 8;
constexpr uint16_t CVX_RIGHTS_EXCLUSIVE = 256;
constexpr uint16_t CVX_RIGHTS_FLUSH_REOPEN = 512;
constexpr uint16_t CVX_RIGHTS_SHARED_READ_ONLY = 1024;
constexpr uint16_t CVX_RIGHTS_NEW_FILE = 271;
// The first word of page 0 of a B+ tree data file.
constexpr int32_t CVX_BPLUS_DATA_FILE_MAGIC = 20012002;
// Flushes after which the file handles are re-opened.
constexpr int32_t CVX_FLUSH_REOPEN_COUNT = 1000;
// A logical lock's end keeps the lock-file lock at least this long (ms).
constexpr uint32_t CVX_UNLOCK_DELAY = 10;
constexpr int32_t CVX_FULLTEXT_SCAN_WORDS = 10000;
// The largest record the B+ tree data file takes at 4096-byte pages.
constexpr int32_t CVX_BPLUS_RECORD_LIMIT = 1016;

// Whether Name can stand as one file name in the table's folder: no path
// delimiter, no drive and not a step to another folder. Index names and
// the names of Relation columns become parts of file names.
bool IsPlainFileNamePart(const std::u16string& Name);

class TCvxBaseTable : public TCvxRelation {
 public:
  using TCvxRelation::GetBlobLength;
  using TCvxRelation::GetBlobType;
  using TCvxRelation::GetMemoLength;
  using TCvxRelation::ReadBlobData;
  using TCvxRelation::ReadBlobDataWide;
  using TCvxRelation::ReadMemoString;

  explicit TCvxBaseTable(TCvxServices* Services);
  ~TCvxBaseTable() override;

  // ---- Definition (before NewFile or Open)

  // 0 or -9999 with the last error set.
  int16_t AddColumn(const std::u16string& Name, int8_t ColumnType, int32_t Size, uint16_t Options,
                    const std::u16string& Specification, const std::u16string& RangeOrFormula);
  void AddCheck(std::unique_ptr<TCvxCheckDef> Check);
  int16_t AddIndex(TCvxSortDef& IndexDef) { return InitIndex(IndexDef.Name(), &IndexDef); }
  const std::u16string& FileName() const { return FFileName; }
  void SetFileName(const std::u16string& Value);
  void SetLevel(int16_t Value) { FLevel = Value; }
  void SetCapacity(int32_t Value) { FCapacity = Value; }
  std::u16string GetCollationName() const;
  void SetCollationName(const std::u16string& Value);
  TCvxEncryptionMethod EncryptionMethod() const;
  void SetEncryptionMethod(TCvxEncryptionMethod Value);
  const std::u16string& Key() const { return FCryptor.Key(); }
  void SetKey(const std::u16string& Value) { FCryptor.SetKey(Value); }
  TkqFileSystem* FileSystem() const;
  int64_t StorageSize();
  int32_t CandidateKeyCount() const { return FKeyDefs.Count(); }
  TCvxCandidateKeyDef* GetCandidateKeyDef(int32_t Index) const;
  int16_t FullTextIndexCount() const { return static_cast<int16_t>(FFullTextIndexes.size()); }
  // 1-based; nullptr for a free number.
  TCvxFulltextIndexEntry* GetFullTextIndex(int16_t IndexNo) const;
  std::u16string PhysicalDirectory();
  void SetFulltextIndexFactory(TCvxFulltextIndexFactory Factory) { FFulltextIndexFactory = std::move(Factory); }
  // Not owned; the catalog sets itself before the table is opened.
  void SetCatalog(ICvxTableCatalog* Value) { FCatalog = Value; }
  ICvxTableCatalog* Catalog() const { return FCatalog; }

  // Creates the files of a new table (rights 271, no lock file); 0 or negative.
  int16_t NewFile(TkqFileSystem& FileSystem, const TCvxNamedDefs& CheckDefs, const TCvxNamedDefs& KeyDefs,
                  const TCvxNamedDefs& ForeignKeyDefs);
  void InitSystemIndexes(TCvxNamedDefs& KeyDefs);
  void WriteIndNames(bool NewFile);

  // ---- Relation overrides: creating, opening, closing
  int16_t OpenTableFiles(bool Force) override;
  int16_t CloseTableFiles() override;
  int16_t Setup(bool Force) override;
  void ClearDefinitions() override;
  std::u16string GetDirectory(TCvxIndexKind Kind) override;
  TCvxEncryption* Encryption() override { return FCryptor.Encryption(); }
  bool TakesValueSources() const override { return true; }
  bool Active() override;
  bool ReadOnly() override { return (FRights & (tarAppend | tarEdit | tarDelete | tarIndex)) == 0; }
  bool Exclusive() override { return (FRights & CVX_RIGHTS_EXCLUSIVE) != 0; }
  std::u16string FullName() override;
  std::u16string Name() override;
  int16_t Level() override { return FLevel; }
  int32_t RecordSize() override;
  int32_t RecordCount() override;
  int32_t ConstraintCount() override { return FChecks.Count(); }
  TCvxCheckDef* GetConstraint(int32_t Index) override;
  int32_t IntegrityRuleCount() override { return FForeignKeyDefs.Count(); }
  TCvxForeignKeyDef* GetIntegrityRule(int32_t Index) override;
  int32_t GetCapacity() override { return FCapacity; }
  std::u16string GetBlobBaseDir(int16_t FieldNo) override;
  int16_t GetBaseField(int16_t AFieldNo, std::u16string& TableName, std::u16string& ColumnName) override;
  using TCvxRelation::IsSameTableName;
  bool IsSameTableName(const std::u16string& TableName, const std::u16string& StdName) override;
  TkqFileSystem* GetIndexFileSystem(TCvxIndexKind Kind) override;
  TCvxSortDef* GetNativeSortDef() override { return FNativeSortDef.get(); }
  bool CanRealDelete() override { return false; }
  TCvxIndexFile* GetIndexFile(TCvxIndexNo Index) override;
  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t RecNo) override;
  int32_t GetPrevRecordNo(int32_t RecNo) override;
  int32_t GetLastRecordNo() override;

  // ---- Further operations
  void GetFileNames(std::vector<std::u16string>& FileList);
  bool HasRelTable(const std::u16string& RelTableName);
  int16_t DecodeAccessName(const std::u16string& Access);
  bool IsBlobDamaged() const { return Blob && Blob->Damaged(); }
  bool IsMemoDamaged() const { return Memo && Memo->Damaged(); }
  int64_t GetBlobStorageSize() const { return Blob ? Blob->FileSize() : 0; }
  int64_t GetMemoStorageSize() const { return Memo ? Memo->FileSize() : 0; }
  int16_t CalcSysIndexDef() { return 0; }
  void WriteVersion() {}
  std::u16string MemoFileName() const;
  std::u16string BlobFileName() const;
  std::u16string LockFileBaseName();
  std::u16string RedoLogBaseName();
  std::u16string FullTextFileName(const std::u16string& IndexName);
  TCvxDataFile* DataFile() const { return FDataFile.get(); }
  TCvxLockFile* LockFile() const { return FLockFile.get(); }

  // ---- Writing records
  int16_t ReadRecord(int32_t RecNo, uint8_t* RecBuffer) override;
  int16_t InitRecord(uint8_t* RecBuffer, bool Preset) override;
  int16_t BerechneFormeln(uint8_t* ARecordPtr, TCvxCalculationPurposes Purposes) override;
  int16_t SetAutoNum(const uint8_t* RecBuffer) override;
  int16_t AdjustRecordId(const uint8_t* RecBuffer) override;
  void CancelAutoNum(int32_t RecordId) override;
  int32_t ReadNextRecordId() override;
  int16_t SetNextRecordId(int32_t Value);
  void RecalcAutoInc();
  int32_t AppendRecord(const uint8_t* RecBuffer, const TCvxBlobDataList& Blobs) override;
  int16_t ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer, const TCvxBlobDataList& Blobs,
                        int32_t RecNo) override;
  int16_t DeleteRecord(const uint8_t* RecBuffer, int32_t RecNo) override;
  int32_t GetMemoLength(int16_t FieldNo, int32_t BlockIdx) override;
  int32_t GetBlobLength(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t GetBlobType(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                         std::string& MemoStr) override;
  int16_t ReadBlobData(int16_t FieldNo, int32_t BlockIdx, std::string& BlobData) override;
  int16_t ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, std::u16string& BlobData) override;
  int16_t ReadValuePiece(int16_t FieldNo, int32_t BlockIdx, int64_t Start, int32_t Size, void* Dest) override;
  int16_t WriteMemoString(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& MemoStr) override;
  int16_t WriteBlobData(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& BlobData) override;
  int16_t WriteBlobDataWide(uint8_t* ARecordPtr, int32_t FieldNo, const std::u16string& BlobData) override;
  // A memo or blob value read from Source in pieces.
  int16_t WriteValueSource(uint8_t* ARecordPtr, int32_t FieldNo, TCvxValueSource& Source);
  int16_t DoGetLinkString(int32_t RecordId, std::u16string& Str) override;
  // Full-text values of a record: column texts, and memo and blob values.
  TCvxBlobDataList CollectFullTextStrings(const uint8_t* RecBuffer);
  // Values from one that cannot be read on stay empty.
  TCvxBlobDataList CollectBlobData(const uint8_t* RecBuffer, bool FullTextOnly, const TCvxBlobDataList* Given);
  // The same into List, whose entries' texts keep the room they have; 0, or
  // the recorded error of a value that cannot be read.
  int16_t CollectBlobData(const uint8_t* RecBuffer, bool FullTextOnly, const TCvxBlobDataList* Given,
                          TCvxBlobDataList& List);

  // ---- Locking
  // A read under a held lock-file lock takes no mutex: the count goes up
  // first, and the unlock thread raises FLowering before it reads the counts,
  // so either it sees this read and keeps the lock, or this read sees it
  // lowering (or done lowering) and takes the mutex. Inline, so that an
  // alias of this table takes it without a call of its own.
  int16_t BeginRead(bool Wait) override {
    ++FReadLocks;
    if (!FLowering.load() && FUnlockAction.load() != tltNone && !FFilesUnread) return 0;
    --FReadLocks;
    return BeginReadLocked(Wait);
  }
  int16_t BeginUpgrade(bool Wait) override;
  int16_t BeginWrite(bool Wait) override;
  int16_t BeginWriteInRead() override;
  int16_t BeginExclusive() override;
  int16_t EndRead() override;
  int16_t EndUpgrade() override;
  int16_t EndWrite() override;
  int16_t EndExclusive() override;
  int16_t CheckUpdate() override;
  void UpdateTable(int64_t TableChangeCount, int32_t RecordCount, int16_t IndexCount) override;
  // Kept only with a lock file, through which another process's change is
  // met when the read lock is taken.
  bool RecordStamp(uint64_t& Stamp) override;
  const uint64_t* RecordStampAt() override { return FLockFile && FDataFile ? &FRecordStamp : nullptr; }
  // While the lock-file lock is held and not being lowered (the test a read
  // makes before it counts itself without the mutex), no other process has
  // changed the table since the change test of its taking, and the stamp
  // alone tells. Otherwise the read lock is taken, which runs that test.
  bool ReadsAsUnder(uint64_t Stamp) override {
    if (!FLockFile || Stamp == 0) return false;
    if (!FLowering.load() && FUnlockAction.load() != tltNone) return FRecordStamp == Stamp;
    return ReadsAsUnderLocked(Stamp);
  }
  int16_t CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) override;
  int16_t SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) override;
  int16_t EndEdit(int32_t RecordNo) override;
  // CheckEdit and, when granted, EndEdit at once, for a write that needs only
  // the answer: the same answer and the same lock-file calls.
  int16_t CheckNotEdited(int32_t RecordNo);
  void CountEditingAccessor(int32_t Change) override { FEditingAccessors += Change; }
  int16_t NetUsers() override;
  int16_t CountReadLocks() override { return static_cast<int16_t>(FReadLocks & 0xFFFF); }
  int16_t CountWriteLocks() override { return static_cast<int16_t>(FWriteLocks & 0xFFFF); }
  // Only the session changes the count, so its own thread reads it freely.
  bool HoldsWriteLock() const override { return FWriteLocks > 0; }
  void GetUsage(TCvxTableUsage& TableUsage);
  // Lowers the lock-file lock 10 ms after the last logical lock ended.
  void CheckUnlock(uint32_t Ticks);
  TCvxTableLockType UnlockAction() const { return FUnlockAction; }
  // A read lock of this session's is counted and the lock it needs is held,
  // not being lowered: a nested read needs no lock of its own.
  bool ReadHeldAlready() const override {
    return FReadLocks.load(std::memory_order_relaxed) > 0 && !FLowering.load() && FUnlockAction.load() != tltNone;
  }
  int32_t EditLocks() const { return FEditLocks; }
  // The mutex that guards the lock state against the unlock thread; a test
  // holds it to stand for that thread in the middle of a lowering.
  TkqCriticalSection& LockingMutex() { return FLockingMutex; }
  int32_t EditingAccessors() const { return FEditingAccessors; }

  // ---- Transactions and maintenance
  // A transaction's changed pages stay in this session's cache until it
  // ends (flushes wait), its log on the disk not armed. Commit arms the
  // log, writes and syncs every changed page (data file first), then
  // disarms and deletes the log: a crash before the arming leaves the
  // files as before the transaction, one after it a log the next session
  // replays. 0, or -3 (last error 3) when the transaction could not be
  // committed: it is rolled back, or its log is kept for the next session.
  int16_t CommitModifications();
  // Commits the transaction's part in every table of Tables as one: after
  // a crash at any moment the next session finds all parts or none. Every
  // table's log is armed and its pages synced, then one commit record
  // (CvxCommitRecord.h) takes the decision, then the logs end. Tables
  // without a log count for nothing; logs in different folders or file
  // systems are committed one after another. 0, or the first failure's
  // result with every part rolled back (or kept for the next session).
  static int16_t CommitTogether(const std::vector<TCvxBaseTable*>& Tables);
  // Drops the transaction's cached changes; 0 or a negative result.
  int16_t UndoModifications();
  bool HasRedoLog() const { return FRedoLog != nullptr; }
  int16_t Flush(bool NewFileSize) override;
  void Undo() override;
  int32_t ClearDat() override;
  int16_t OpenForTranslate() override;
  int16_t CloseForTranslate() override;
  int16_t Rename(const std::u16string& NewName);
  int16_t Check(TCvxRelation* ReportRelation, const TCvxProgressFunc& ProgFun) override;
  void CheckBlockedBinaryFile(TCvxRelation* Relation, int16_t DataType, TCvxBlockedBinaryFile& BlockedBinaryFile);
  // Answer 1 of the callback stops the analysis.
  void SetCheckProgress(std::function<int32_t(int32_t Step, int32_t Total)> Fun) { FCheckProgress = std::move(Fun); }
  int32_t FlushCounter() const { return FFlushCounter; }

  // ---- Indexes and full-text indexes
  int16_t InitIndex(const std::u16string& IndexName, TCvxSortDef* IndexDef) override;
  int16_t NewIndex(const std::u16string& IndexName, TCvxSortDef* IndexDef, int32_t Capacity,
                   const TCvxProgressFunc& ProgFun) override;
  void RemoveInd(TCvxIndexNo IndexNo) override;
  void IndexAdded() override;
  void IndexRemoved(TCvxIndexNo IndexNo) override;
  void MoveIndex(TCvxIndexNo IndexNoFrom, TCvxIndexNo IndexNoTo) override;
  TCvxSortNo FindIndex(const TCvxSortDef& IndexDef, TCvxIndexFindOptions Options, bool& Reverse) override;
  std::u16string GetRealIndexName(const std::u16string& IndexName) override;
  int16_t GetFullTextIndexNo(const std::u16string& IndexName) override;
  int16_t FindFtIndexNo(const TCvxColumnNoList& ColumnNos) override;
  int16_t SearchFullText(const TCvxColumnNoList& Columns, const std::u16string& SearchExpression,
                         TCvxFulltextResult* FulltextResult, int16_t Mode,
                         const TCvxProgressFunc& ProgressFun) override;
  int16_t CreateUserIndex(const std::u16string& IndexName, const std::u16string& IndexSpec, bool Unique,
                          int32_t Capacity, const TCvxProgressFunc& ProgFun);
  int16_t CreateFastRelIndex(TCvxIndexNo IndexNo, uint16_t MaskNr);
  int16_t DeleteIndex(TCvxIndexNo IndexNo);
  int16_t RenameIndex(TCvxIndexNo IndexNo, const std::u16string& NewName);
  int16_t RegenIndex(const TCvxProgressFunc& ProgFun);
  void EntladeIndex();
  int16_t NewFullTextIndex(const std::u16string& Name, const std::u16string& Fields, const std::u16string& Dictionary,
                           const std::u16string& Separators, const TCvxProgressFunc& ProgFun, int32_t ProgressParam);
  int16_t CreateFullTextIndex(const std::u16string& Name, const std::u16string& Fields,
                              const std::u16string& Dictionary, const std::u16string& Separators,
                              const TCvxProgressFunc& ProgFun, int32_t ProgressParam);
  int16_t DeleteFulltextIndex(int16_t IndexNo);
  // Refused (183) inside a transaction, before any file is touched.
  int16_t RefreshFullTextIndex(int16_t IndexNo, const TCvxProgressFunc& ProgFun, int32_t ProgressParam);
  void RefreshAllFulltextIndexes();
  bool CheckFullTextIndexOpen(int16_t IndexNo);
  int16_t SearchFullText4(const TCvxColumnNoList& Columns, const std::u16string& SearchExpression,
                          TCvxFulltextResult* FulltextResult);
  int16_t SearchFullText3(const std::u16string& RelationName, const std::u16string& SearchExpression,
                          TCvxFulltextResult* FulltextResult, int16_t Mode);

 private:
  // RefreshFullTextIndex's work, for the table's own upkeep (a new index,
  // a recovery, an emptied table) at any time.
  int16_t FillFullTextIndex(int16_t IndexNo, const TCvxProgressFunc& ProgFun);
  // BerechneFormeln's work from column First, the first with a calculation.
  int16_t CalculateColumns(uint8_t* ARecordPtr, TCvxCalculationPurposes Purposes, int32_t First);
  // ---- opening and closing
  std::unique_ptr<TCvxClientStorage> NewClientStorage(TkqFileSystem& FileSystem, const std::u16string& Name,
                                                      TkqCryptor* Cryptor);
  bool UseHeapDataFile();
  int16_t LogInToLockFile();
  void LogOutOfLockFile();
  void OpenDataFile(TkqFileSystem& FileSystem);
  // CountBeyondRecords: a stored record count beyond the records reads as none.
  void OpenDataFile(TkqFileSystem& FileSystem, bool CountBeyondRecords);
  void InitNativeSortDef();
  // The rule list to change: every change goes through here, so that the
  // catalogs' note of where rules are follows it.
  TCvxNamedDefs& EditIntegrityRules() {
    NoteIntegrityRuleEdit();
    return FForeignKeyDefs;
  }
  void VerifyFirstRecord();
  bool OpenMemoFile(TkqFileSystem& FileSystem, bool Force);
  bool OpenBlobFile(TkqFileSystem& FileSystem, bool Force);
  int16_t CreateBlockedFiles(TkqFileSystem& FileSystem);
  void RegisterStoredIndexes();
  // Opens or builds the automatic indexes; Upgraded says whether the upgrade
  // lock was taken for it.
  void OpenAutomaticIndexes(bool Force);
  void OpenAutomaticIndexes(bool Force, bool& Upgraded);
  void BindForeignKeys();
  // CreateUserIndex's work, inside a transaction too: a foreign key's index
  // is made when its table opens.
  int16_t MakeUserIndex(const std::u16string& IndexName, const std::u16string& IndexSpec, bool Unique,
                        int32_t Capacity, const TCvxProgressFunc& ProgFun);
  TCvxIndexNo LookUpSystemIndex(const std::u16string& Name, const TCvxSortDef& IndexDef);
  int16_t LevelFeatureError(const std::u16string& ColumnName, const std::u16string& Feature);
  int16_t IsValidColumnName(const std::u16string& Name);
  const CvxData::TCvxDataType* ColumnDataType(const std::u16string& Name, int8_t ColumnType, int32_t& Size,
                                              const std::u16string& Specification, bool Nullable, int16_t& Error);
  int32_t CountIndexedLinkColumns() const;
  void CloseAllLocks();

  // ---- writing
  int16_t CheckUniqueKeys(const uint8_t* RecBuffer, int32_t RecNo);
  int16_t CheckConstraints(const uint8_t* RecBuffer);
  int16_t CheckReferentialIntegrity(const uint8_t* RecBuffer);
  // What WriteBlobs refuses before it writes anything, for every value of
  // the row: 0, or the refusal recorded as the write records it. Bit i of
  // PlainTexts (i < 64) tells that value i is a plain memo text.
  int16_t TestBlobs(const TCvxBlobDataList& Blobs, uint64_t& PlainTexts);
  // Writes the values that TestBlobs passed with these PlainTexts.
  void WriteBlobs(uint8_t* RecBuffer, const TCvxBlobDataList& Blobs, uint64_t PlainTexts);
  // WriteMemoString of a text that TCvxMemoFile::TestText answered Tested (0 or 1) for.
  int16_t WriteTestedMemo(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& MemoStr, int32_t Tested);
  // The span of a write from its first change of the cached pages to its last.
  class TChangeScope;
  // Whether a write that fails half way is taken back by dropping the
  // cached pages: outside a transaction, but not in a replay or on a
  // temporary table. The changes before it are then written to the files
  // first; their failure raises.
  bool PrepareTakeBack();
  // After a write failed half way: the cached pages are dropped where
  // TakeBack, else the transaction is marked broken.
  void EndFailedChange(bool TakeBack) noexcept;
  void AddRecordToIndexes(const uint8_t* RecBuffer, int32_t RecNo);
  void DeleteRecordFromIndexes(const uint8_t* RecBuffer, int32_t RecNo);
  void ReplaceIndexKeys(const uint8_t* NewRecBuffer, const uint8_t* OldRecBuffer, int32_t OldRecNo,
                        int32_t NewRecNo, bool Always);
  void FreeBlobChains(const uint8_t* RecBuffer);
  void KeepDeletedValues(TCvxBlobDataList& Values);
  void MoveLastRecord(int32_t RecNo, int32_t LastRecNo, const TCvxBlobDataList& DeletedValues,
                      const uint8_t* DeletedRecord);
  void AddToFullTextIndexes(const uint8_t* RecBuffer, const TCvxBlobDataList& Blobs, int32_t RecNo);
  void RemoveFromFullTextIndexes(const uint8_t* RecBuffer, const TCvxBlobDataList& Blobs, int32_t RecNo);
  void UpdateFullTextIndexes(const uint8_t* Old, const uint8_t* New, int32_t RecNo, const TCvxBlobDataList& NewBlobs,
                             const TCvxBlobDataList& OldBlobs);
  // The full-text block columns a replacement that writes Blobs leaves as
  // they are (the same value in both records), read from the old record.
  int16_t CollectKeptFullText(const uint8_t* Old, const uint8_t* New, const TCvxBlobDataList& Blobs,
                              TCvxBlobDataList& Kept);
  void KeepFullTextWords(const TCvxBlobDataList& Kept, int32_t RecNo);
  void ApplyFullTextScans();
  void RestartFullTextScans();
  bool InTransaction() const;
  bool HasFullTextIndexes() const;
  void LogTableAction(TCvxTableActionKind Kind, int32_t RecNo, const TCvxBlobDataList& Blobs,
                      const uint8_t* RecBuffer);
  // Whether a delete's old values may go to the log read straight into its
  // entries: the log takes them, they are memo texts alone and no full-text
  // index needs them, and the write lock the delete takes is one the
  // session holds already, so taking it cannot fail before the reads.
  bool LogsDeletedMemosStraight();
  // The delete's log entries with the old memo texts read into them; false,
  // with nothing logged, where a text is too long for the pending entries.
  bool LogDeletedMemos(int32_t RecNo, const uint8_t* RecBuffer);
  int16_t RecordWriteError(int16_t Code, const std::u16string& Name);
  // A memo text holding a byte that ends stored texts, refused naming its column.
  int16_t MemoTextRefused(int32_t FieldNo);
  TCvxIndexFile* OpenedIndex(TCvxIndexNo IndexNo);
  // ClearDat's form inside a transaction; the count deleted or the code.
  int32_t DeleteAllLogged();

  // ---- locking
  void EnterLockingMutex();
  void LeaveLockingMutex();
  bool TryEnterLockingMutex();
  TCvxTableLockType NeededLock() const;
  void AdjustPhysicalLock();
  bool IsDeletedPosition(int32_t RecNo);
  bool TableChangedByOthers();
  void RunChangeTest();
  // Before anything that may change what a record reads: a write, a dropped
  // cache, another process's change taken over, a file opened or closed.
  void NoteRecordsChange();
  // The lock file's LockTable, waiting no longer than the session's
  // locking time-out allows.
  bool LockInFile(TCvxTableLockType FromLock, TCvxTableLockType ToLock, bool Immediate);
  void ArmDelayedUnlock();
  void DisarmDelayedUnlock() { FUnlockActive = false; }
  // Whether a lock's end, the need being Before, left the held lock above
  // the needed one; NoteLockEnd stamps FUnlockTime then.
  bool LowersNeed(TCvxTableLockType Before) const;
  void NoteLockEnd(TCvxTableLockType Before);
  // Whether another session had the table open when the lock file was last read.
  bool OthersUseTable() const;
  // Whether a session waits for a table lock, asked in the lock file.
  bool OthersWaitForLock();
  bool WaitersInLockFile();
  void PauseWhileOthersWait(bool MutexHeld);
  void MaybeReleaseAtOnce(bool LocksRemain);
  // The end of a read whose turn to give way has come, out of line, so that
  // the plain end keeps no frame: it draws the ends before the next turn,
  // gives way when a session waits for the lock, then NoteReadEnd. Before
  // and After: the lock the counts needed before the end and after it.
  [[gnu::noinline]] int16_t EndReadGivingWay(TCvxTableLockType Before, TCvxTableLockType After);
  // Marks the end of a read that left the held lock above the need.
  void NoteReadEnd(TCvxTableLockType Before, TCvxTableLockType After);
  // BeginRead and ReadsAsUnder when the lock-file lock is not held or is
  // being lowered.
  [[gnu::noinline]] int16_t BeginReadLocked(bool Wait);
  [[gnu::noinline]] bool ReadsAsUnderLocked(uint64_t Stamp);
  // BeginWrite and EndWrite other than inside a write this session holds.
  [[gnu::noinline]] int16_t BeginWriteLocked(bool Wait, bool InRead = false);
  [[gnu::noinline]] int16_t EndWriteLocked();
  int16_t LockRefused(int16_t Code);
  // False inside a write this session holds, which keeps the unlock thread
  // off the edit lock state.
  bool EditLocksNeedMutex() const;
  // Edit locks under the session's own write lock, which keeps every other
  // session from taking one: such a lock is noted here without a lock-file
  // call, unless another session held the record when the write lock began.
  bool HoldsWriteInLockFile() const;
  bool OthersEditLock(int32_t RecordNo);
  bool TakeEditLock(int32_t RecordNo);
  // Writes a privately noted edit lock into the lock file, before the write
  // lock that stood for it ends.
  void PublishEditLock();
  // Whether a listener other than Excluded has the record in edit.
  bool ListenerEdits(int32_t RecordNo, IRelationListener* Excluded);

  // ---- transactions
  int16_t StartRedoLog();
  // 0, or the result of the failing step (the log is kept then).
  int16_t RecoverFromRedoLog();
  // A reader that finds a dead writer's log repairs the table as a writer
  // would, or no session could read it before a writer came: while the
  // scope lasts it has a writer's rights and index modes; its files stay
  // open for writing after it (CvxBaseTableMaint.cpp).
  class TRepairAccess;
  int16_t UndoLeftRedoLog();
  bool LogNotInFiles();
  int16_t ReplayRedoLog(TCvxRedoLog& Log);
  int16_t FinishRecovery();
  int16_t RebuildIndexes();
  // After a replay: every memo and blob block that no record uses goes back
  // to its file's free list. 0 or the failing write's result.
  int16_t RebuildFreeBlocks();
  // Used[n] for each block n of File that a record's chain holds; false
  // when a chain leaves the file or meets another (Used is void then).
  bool MarkUsedBlocks(TCvxBlockedBinaryFile& File, bool IsMemo, std::vector<bool>& Used);
  // Whether column No keeps its values in the memo file (IsMemo) or in the
  // blob file.
  bool InBlockFile(int32_t No, bool IsMemo);
  void SetAppendOnlyBlocks(bool Value);
  // 0, or -3 with the last error set when a file's header could not be
  // read again; every file's cached pages are dropped either way.
  int16_t DropCachedChanges();
  // Raises ECvxEngine when a write or sync fails; the data file's page
  // images are saved first (SavePageImages) and dropped once it is synced.
  void WriteAllPagesDurably();
  // The page images of the data file (CvxBaseTableImages.cpp): the old bytes
  // of every place its next flush overwrites, saved and synced beside it
  // before that flush and put back by the recovery of the transaction's
  // armed log when the flush did not end. Save and Drop raise ECvxEngine on a failing write or sync;
  // Restore also on damaged images (never used then), and answers whether
  // it put images back.
  // KeepOpen leaves the file open for the Drop of the same commit, which
  // then needs no open of its own; CloseHeldImages closes it where no Drop
  // follows.
  std::u16string PageImagesName();
  void SavePageImages(bool KeepOpen = false);
  void DropPageImages(bool Durably = false);
  void CloseHeldImages();
  // The files the commits keep go when the table closes or is renamed, if
  // they are still as the last commit left them.
  void DropKeptFiles();
  bool RestorePageImages();
  // Before the open's recovery: the page images bound to the armed log of a
  // dead writer, put back, and the record count read again; false when there
  // are none or its commit was decided.
  bool RestoreImagesOfDeadFlush();
  // A commit refused before any of its pages was written: the transaction
  // is rolled back.
  int16_t CommitRefused();
  int16_t CommitFailed(int16_t Code);
  // The steps of a commit: PrepareCommit arms the log and puts every page
  // on the disk (a failure rolls the transaction back and answers its
  // code); FinishCommit ends the log, Decided when a commit record holds
  // the decision (a log that cannot end then stays for the next session's
  // recovery, which the record lets commit).
  int16_t PrepareCommit();
  int16_t FinishCommit(bool Decided);
  // Rolls back a transaction whose pages may be in the files through its
  // armed log, at once or, when the disk refuses, in the next session.
  void RollBackArmedLog();
  // Recovery of an armed log that a commit record names: the transaction
  // stands, its page images and its log go.
  int16_t EndCommittedLog(TCvxRedoLog& Log);
  int16_t RedoLogError();
  bool SameRecord(const uint8_t* A, const uint8_t* B);
  std::unique_ptr<TCvxRedoLog> MakeRedoLog();
  int16_t ReplayAction(TCvxRedoLog& Log);
  void ZeroBlobFields(uint8_t* RecBuffer);
  void CopyBlobFields(uint8_t* Target, const uint8_t* Source);
  void CheckIndex(TCvxRelation* Report, TCvxIndexNo IndexNo);
  void AddReportRow(TCvxRelation* Report, int16_t ObjectType, const std::u16string& ObjectName, int32_t Severity,
                    const std::u16string& Description);
  bool ReportProgress(TCvxRelation* Report, int32_t Step, int32_t Total, int16_t ObjectType,
                      const std::u16string& ObjectName);

  // ---- full-text
  int16_t AddFullTextIndexObject(const std::u16string& Name);
  int16_t OpenFullTextIndex(int16_t IndexNo);
  // Opens every full-text index not open yet, before a write changes
  // anything; the first that does not open answers its error.
  int16_t OpenFullTextIndexes();
  int16_t OpenDictionaryAccessor(int16_t IndexNo);
  int16_t ResolveFullTextColumns(int16_t IndexNo);
  ICvxFulltextIndex* OpenFullText(int16_t IndexNo);
  bool IsFullTextColumn(int16_t FieldNo);

  std::u16string FFileName;
  int16_t FLevel = 6;
  int32_t FCapacity = 0;
  std::u16string FCollationName;
  TkqCryptor FCryptor;
  TCvxNamedDefs FKeyDefs;
  TCvxNamedDefs FChecks;
  TCvxNamedDefs FForeignKeyDefs;  // changed only through EditIntegrityRules
  TCvxNamedDefs FTypeDefs;
  std::unique_ptr<TCvxSortDef> FNativeSortDef;
  std::unique_ptr<TCvxDataFile> FDataFile;
  std::vector<std::unique_ptr<TCvxFulltextIndexEntry>> FFullTextIndexes;
  std::unique_ptr<TCvxRedoLog> FRedoLog;
  // The room the last transaction's log entries took, for the next log's.
  TkqByteBuffer FLogRoom;
  bool FRollingBack = false;
  // Set while a commit writes the transaction's pages: flushes may write.
  bool FCommitting = false;
  // A write of the transaction failed after it began to change the files'
  // cached pages: the transaction can only be rolled back.
  bool FTransactionBroken = false;
  // Set while a dead writer's log is replayed: index keys are rebuilt
  // afterwards, memo and blob values only appended.
  bool FRecovering = false;
  // An appended record's copy with its memo and blob places, kept from row
  // to row; FAppendImageHeld while an append uses it.
  std::vector<uint8_t> FAppendImage;
  bool FAppendImageHeld = false;
  // The page images file is complete and still stands for the data file
  // as it was before a flush that has not ended.
  bool FPageImagesKept = false;
  // The images file as SavePageImages(KeepOpen) left it open, and its size;
  // -1 for none.
  int32_t FImagesHandle = -1;
  int64_t FImagesSize = -1;
  // The room the last page images took in memory, for the next commit's.
  TkqByteBuffer FImagesRoom;
  // A commit keeps its redo log and page-images file for the next one,
  // which then needs no folder sync for them: these are their stamps
  // (TkqFileSystem::FileStamp) as the last commit left them, their names
  // durable; empty when there is none. The next transaction takes them up.
  std::string FKeptLogStamp;
  std::string FKeptImagesStamp;
  int64_t FKeptImagesSize = -1;  // the kept images file's size, which its stamp holds
  // Whether the running commit's log and images file are the kept ones.
  bool FLogNamed = false;
  bool FImagesNamed = false;
  // The armed log whose transaction the next page images belong to (its
  // content end and check): recovery puts back only images of the log it
  // undoes.
  int64_t FImagesLogEnd = 0;
  uint32_t FImagesLogCheck = 0;
  // The rollback of a failed commit failed too: its log waits in the file
  // and is replayed before the next transaction starts.
  bool FRecoveryPending = false;
  // Others changed the table before its files were open: pages that another
  // session of the process cached may be older, and are read again once the
  // open has every file open.
  bool FChangedBeforeOpen = false;
  // A take-back or a change test could not read every file's header: the
  // next lock taken or counted reads them in, with a lock file or without.
  bool FFilesUnread = false;
  int32_t FFlushCounter = 0;
  std::unique_ptr<TCvxMemoFile> Memo;
  std::unique_ptr<TCvxBlobFile> Blob;
  // Where the last read in pieces of a memo or blob value stopped.
  TCvxValuePosition FMemoPiece;
  TCvxValuePosition FBlobPiece;
  // Slot i + 1 holds index number i (-1 to 50).
  std::array<std::unique_ptr<TCvxIndexFile>, 52> FIndexFiles;
  int32_t FEditLocks = 0;
  // The accessors in their edit state among the listeners, through aliases
  // too: while none is, no listener has a record in edit.
  int32_t FEditingAccessors = 0;
  // The record of an edit lock taken under the own write lock and not in the
  // lock file, 0 for none; and the edit locks other sessions held then, read
  // once per write lock when first needed.
  int32_t FPrivateEditRecNo = 0;
  std::vector<int32_t> FOthersEditLocks;
  bool FOthersEditLocksRead = false;
  TkqCriticalSection FLockingMutex;
  int32_t FLockingMutexCounter = 0;
  std::unique_ptr<TCvxLockFile> FLockFile;
  // Moved on by NoteRecordsChange to a value no table had before.
  uint64_t FRecordStamp = 0;
  // Changed only on the session's thread; atomic because a read under a held
  // lock counts itself without the mutex (see BeginRead).
  std::atomic<int32_t> FReadLocks{0};
  int32_t FUpgradeLocks = 0;
  // Changed only by the session's thread; the unlock thread reads it.
  std::atomic<int32_t> FWriteLocks{0};
  int32_t FExclusiveLocks = 0;
  // Written under FLockingMutex; atomic because the unlock thread reads
  // them before it tries the mutex.
  std::atomic<TCvxTableLockType> FUnlockAction{tltNone};
  std::atomic<bool> FUnlockActive{false};
  std::atomic<uint32_t> FUnlockTime{0};
  // Set by a read's end that would have stamped FUnlockTime; the unlock
  // thread stamps it instead.
  std::atomic<bool> FReadEnded{false};
  // Raised while AdjustPhysicalLock reads the counts to lower the lock.
  std::atomic<bool> FLowering{false};
  int16_t FWriteError = 0;
  TCvxFulltextIndexFactory FFulltextIndexFactory;
  ICvxTableCatalog* FCatalog = nullptr;
  std::function<int32_t(int32_t, int32_t)> FCheckProgress;
  // A deletion's old values, kept between deletions for their texts' room;
  // a deletion moves it out while it runs, so a nested one starts empty.
  TCvxBlobDataList FDeletedValues;
};
