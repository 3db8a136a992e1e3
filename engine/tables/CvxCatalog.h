// TCvxCatalog: the open database of one local session. It owns the session's
// open relations in numbered slots 1..254 with their default accessor set and
// link model, registers them in the relation registry, opens and closes
// tables, locks groups of relations, runs the session's transaction and owns
// the housekeeping thread. Used on the
// session's thread; slot changes take FRelationListSync, which the unlock
// thread holds for each scan (lock order: this section, then a base table's
// locking mutex, then the lock-file mutex).
// Failures: opening, creating and locking tables answer a relation index or a
// negative engine code with the last error set; opening the catalog, bad
// locations and whole-database copies raise ECvxEngine.
// Files: CvxCatalog.h, CvxCatalogImpl.h, CvxCatalog.cpp, CvxCatalogCreate.cpp,
// CvxCatalogInfo.cpp, CvxCatalogIntegrity.cpp, CvxCatalogLocks.cpp,
// CvxCatalogRestructure.cpp, CvxCatalogTables.cpp.
#pragma once
#include <array>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/CvxCommon.h"
#include "engine/storage/CvxServices.h"
#include "engine/foundation/kqUtils.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxAccessorSet.h"
#include "engine/tables/CvxAdlModel.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelation.h"

class TCvxCatalog;

enum TCvxManagementLevel : uint8_t { tmlUnmanaged, tmlManaged };
// One access-right bit of a rights word: tarAppend, tarEdit, tarDelete or
// tarIndex (all four: 15).
using TCvxAccessRight = uint16_t;
// Which relation tables an operation touches.
enum TRelFieldsMode : uint8_t { rfmNone, rfmAll, rfmList };

// A restructure's progress: called with the position and the total; an
// answer of 1 asks the operation to stop.
using TCvxStopProgressFunc = std::function<int16_t(int32_t Position, int32_t Total)>;

// The referential-integrity events that the catalog installs on every
// relation it opens; they live with the integrity rules.
class ICvxCatalogTableOps {
 public:
  virtual ~ICvxCatalogTableOps() = default;
  virtual void BindIntegrityEvents(TCvxRelation& Relation) = 0;
};

// The housekeeping thread: every 5 ms it lets each open base table give up
// an expired physical lock. Created suspended; the catalog starts it and, on
// close, terminates and joins it.
class TCvxUnlockThread {
 public:
  explicit TCvxUnlockThread(TCvxCatalog* Catalog) : FCatalog(Catalog) {}
  // Terminates and joins a running thread.
  ~TCvxUnlockThread();
  TCvxUnlockThread(const TCvxUnlockThread&) = delete;
  TCvxUnlockThread& operator=(const TCvxUnlockThread&) = delete;

  void Start();
  void Terminate();
  void WaitFor();

 private:
  void Execute();

  TCvxCatalog* FCatalog;
  std::thread FThread;
  std::mutex FMutex;
  std::condition_variable FWake;
  bool FTerminated = false;
};

class TCvxCatalog : public ICvxTableCatalog {
 public:
  static constexpr int32_t CVX_DEFAULT_CACHE_SIZE = 40960;
  static constexpr int32_t CVX_RELATION_SLOTS = 256;

  // Neither Services nor the hooks set later are owned.
  explicit TCvxCatalog(TCvxServices* Services);
  // Does not close: the session closes first.
  ~TCvxCatalog();
  TCvxCatalog(const TCvxCatalog&) = delete;
  TCvxCatalog& operator=(const TCvxCatalog&) = delete;

  void SetTableOps(ICvxCatalogTableOps* Value) { FTableOps = Value; }

  // ---- Database state
  const std::u16string& Location() const { return FLocation; }
  // A relative directory part raises code 191; nothing is stored then.
  void SetLocation(const std::u16string& Value);
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  bool SharedReadOnly() const { return FSharedReadOnly; }
  void SetSharedReadOnly(bool Value) { FSharedReadOnly = Value; }
  bool DeepFlush() const { return FDeepFlush; }
  void SetDeepFlush(bool Value) { FDeepFlush = Value; }
  // Closed: the stored key; open and managed: the key of sys_UserTables.
  std::u16string GetKey() const;
  void SetKey(const std::u16string& Value) { FKey = Value; }
  int32_t CacheSize() const { return FCacheSize; }
  void SetCacheSize(int32_t Value) { FCacheSize = Value; }
  TCvxManagementLevel DbManagementLevel() const { return FManagementLevel; }
  TCvxEncryptionMethod DbEncryptionMethod() const;
  TCvxServices* Services() const { return FServices; }
  // The default set: one accessor per open relation.
  TCvxAccessorSet* AccessorSet() const { return FAccessorSet.get(); }
  TCvxAdlModel* AdlModel() const { return FAdlModel.get(); }
  // The catalog's look-ups as the language and the accessor sets see them.
  ICvxLinkCatalog* LinkCatalog() const;
  const TCvxRltnIdxSet& LegalFiles() const { return FLegalFiles; }
  bool IsSingleFile() const;
  int16_t Handle() const { return static_cast<int16_t>(FServices->SessionHdl()); }
  int32_t RelationCount() const;
  TCvxRltnIdx MaxRltnIdx() const;
  char16_t GetDecimalChar() const { return FServices->DecimalChar(); }
  void SetDecimalChar(char16_t Value) { FServices->SetDecimalChar(Value); }

  bool IsOpen() const { return FRelationListSync != nullptr; }
  // Engine errors while opening the catalog tables raise ECvxEngine 9999.
  void Open();
  void Close();
  // Opens every table that GetTableNames lists, ignoring failures.
  void OpenAllTables();

  // ---- Slots and handles
  TCvxRelation* GetRelation(TCvxRltnIdx RltnIdx) const;
  bool IsValidRltnIdx(TCvxRltnIdx RltnIdx) const { return GetRelation(RltnIdx) != nullptr; }
  bool IsActiveRltnIdx(TCvxRltnIdx RltnIdx) const;
  TCvxRltnIdx GetFreeRltnIdx() const;
  TCvxRltnIdxSet GetCurrentRltnSet() const;
  TCvxAccessor* GetAccessor(TCvxRltnIdx RltnIdx) const { return FAccessorSet->GetAccessor(RltnIdx); }
  int16_t CalcRltnHdl(TCvxRltnIdx RltnIdx) const { return TRelationList::CalcRltnHdl(Handle(), RltnIdx); }
  static TCvxRltnIdx GetRltnIdx(int16_t RltnHdl) { return TRelationList::GetRltnIdx(RltnHdl); }
  // The new index, or -94 when no slot is free after closing unneeded tables.
  TCvxRltnIdx AddRelation(std::unique_ptr<TCvxRelation> Relation);
  void FreeRelation(TCvxRltnIdx RltnIdx);

  // ---- Lookup (never fails: 0, nullptr or false)
  TCvxRltnIdx FindRltnIdx(const std::u16string& RelationName) const;
  TCvxRelation* FindRelation(const std::u16string& RelationName) const { return GetRelation(FindRltnIdx(RelationName)); }
  static bool IsTableNameEqual(const std::u16string& TableName1, const std::u16string& TableName2);
  static bool IsSystemName(const std::u16string& Name);
  bool FindField(const std::u16string& FieldName, const TCvxRltnIdxSet& RltnIdxSet, bool CaseSensitive,
                 TCvxRltnIdx& RltnIdx, int16_t& FieldNo) const;
  int32_t GetEnumValue(const std::u16string& Name, const TCvxRltnIdxSet& AllowedRltnIdxs,
                       TCvxRltnIdx PrimaryRltnIdx) const;
  void GetTableNames(std::vector<std::u16string>& TableNames) const;
  bool ExistsTable(const std::u16string& TablePath) const;
  std::u16string CalcTemporaryTableName(const std::u16string& BaseName) const;
  int32_t CountVirtualRelations(TCvxRltnIdx RltnIdx) const;
  TCvxRltnIdxSet LinkedRltnSet(const TCvxRltnIdxSet& RltnSet) const;
  static TCvxRltnIdxSet AllFiles(const TCvxAdlModel& AdlModel, const TCvxRltnIdxSet& FW);
  bool TestFiles(const TCvxRltnIdxSet& fs) const;
  // Chain: 3-byte entries (relation handle byte, 16-bit field number).
  static bool TestChain(const uint8_t* Chain, int32_t a);

  // ---- Link columns
  void CheckFiles(TCvxRltnIdx Ab);
  void UncheckFiles(TCvxRltnIdx Ab);

  // ---- Opening and closing tables. Results: a relation index, 0, or a
  // negative engine code with the last error set where the code is recorded.
  TCvxRltnIdx OpenTable(const std::u16string& StoragePath, const std::u16string& Key, uint16_t Rights,
                        bool WithRelTables, bool Force, bool Internal) override;
  TCvxRltnIdx TryOpenTable(const std::u16string& TableName, const std::u16string& Key, uint16_t Rights,
                           bool WithRelTables, bool MustBeWritable) override;
  TCvxRltnIdx AddTable(const std::u16string& TableFileName, const std::u16string& Key, uint16_t Rights, bool Force);
  int16_t OpenRelTables(TCvxRltnIdx RltnIdx);
  TCvxRltnIdx OpenVirtualRelation(const std::u16string& Name, TCvxRelation* Base);
  int16_t CloseRelation(TCvxRltnIdx RltnIdx, bool WithRelFields, bool Remove);
  int16_t TryCloseRelation(TCvxRltnIdx RltnIdx, bool WithRelFields, bool Remove);
  void CloseRelations(const TCvxRltnIdxSet& Relations);
  void CloseUnneededTables(bool TemporaryOnly, bool IncludeSystem);

  // ---- Creating and deleting tables (the catalog must be open). Results: 0
  // or a negative engine code; the definition lists stay the caller's and
  // nullptr lists mean none.
  // Creates the files of a table and of the relation tables of its Relation
  // columns; the table is left closed. BaseRelation (restructuring) names a
  // table whose relation tables are reused.
  int16_t CreateTable(const std::u16string& StoragePath, const std::u16string& Collation,
                      TCvxEncryptionMethod EncryptionMethod, const std::u16string& Key, int16_t Level,
                      int32_t Capacity, const TCvxColumnDefs* ColumnDefs, const TCvxNamedDefs* KeyDefs,
                      const TCvxNamedDefs* CheckDefs, const TCvxNamedDefs* ForeignKeyDefs,
                      const TCvxNamedDefs* IndexDefs, TRelFieldsMode RelFieldsMode, TCvxBaseTable* BaseRelation);
  // A table in the private directory, open exclusively and deleted on close:
  // its relation index or a negative code.
  TCvxRltnIdx CreateAndOpenTempTable(const std::u16string& TableName, const TCvxColumnDefs& ColumnDefs);
  // Deletes a table with its files and, by RelFieldsMode, the relation tables
  // of its Relation columns (rfmList: all but those of RelFieldsToSave).
  int16_t DeleteTable(const std::u16string& TableName, const std::u16string& Key, TRelFieldsMode RelFieldsMode,
                      const std::vector<int16_t>& RelFieldsToSave);
  int16_t DeleteTable(TCvxRltnIdx RltnIdx, TRelFieldsMode RelFieldsMode, const std::vector<int16_t>& RelFieldsToSave,
                      bool Remove);

  // ---- Managed catalog tables (sys_UserTables, sys_UserColumns in slots 1
  // and 2; nothing happens in an unmanaged database) and the computed
  // information tables
  // Lists a newly added table and its columns.
  void EnterTable(TCvxBaseTable& Table);
  // Removes the rows of the table of that exact standard name.
  void RemoveTableRows(const std::u16string& TableName);
  void RenameTableRows(const std::u16string& OldName, const std::u16string& NewName);
  // The columns of sys_UserTables, or with UserColumns of sys_UserColumns.
  static void CatalogTableColumns(bool UserColumns, TCvxColumnDefs& Defs);
  // Removes the table's catalog rows and closes it when open; its files stay.
  int16_t RemoveTable(const std::u16string& TableName);
  // Each builds a snapshot of the database as a temporary table: its
  // relation index or a negative code.
  TCvxRltnIdx OpenUserTablesTable();
  TCvxRltnIdx OpenUserColumnsTable();
  TCvxRltnIdx OpenUserTableConstraintsTable();
  TCvxRltnIdx OpenUserKeyColumnsTable();
  TCvxRltnIdx OpenUserCheckConstraintsTable();
  TCvxRltnIdx OpenUserReferentialConstraintsTable();
  TCvxRltnIdx OpenUserIndexesTable();
  TCvxRltnIdx OpenUserIndexColumnsTable();

  // ---- Restructuring, copying, renaming and database maintenance (results
  // as above unless stated)

  // Rebuilds a table with new columns, keys, checks, foreign keys, level,
  // encryption and capacity and copies its rows through Transfer; the table
  // keeps its relation index and handle. A temDefault method keeps the
  // table's method, an empty key its pass phrase. A failure, or a stop
  // asked by ProgFun (code 114), leaves the table as it was.
  int16_t AlterTable(TCvxRltnIdx RltnIdx, const std::u16string& Language, TCvxEncryptionMethod NewEncryptionMethod,
                     const std::u16string& NewKey, int16_t NewLevel, int32_t Capacity, const TCvxColumnDefs* ColumnDefs,
                     const TCvxNamedDefs* KeyDefs, const TCvxNamedDefs* CheckDefs, const TCvxNamedDefs* ForeignKeyDefs,
                     const TCvxTransferVector& Transfer, const TCvxStopProgressFunc& ProgFun);
  // Copies the rows of Von (that Filter accepts) into Nach through the
  // column pairs, with their relation rows: the number copied, 0 when
  // stopped by ProgFun, or a negative code. With IgnoreDuplicates a row that
  // breaks a unique key is skipped.
  int32_t TransferRelation(TCvxRltnIdx Von, TCvxRltnIdx Nach, const TCvxTransferVector& Vector, TCvxCondition* Filter,
                           bool IgnoreDuplicates, const TCvxStopProgressFunc& ProgFun);
  // Pairs Nach's columns with Von's of the same name that convert.
  void GetTakeOver(TCvxRltnIdx Von, TCvxRltnIdx Nach, TCvxTransferVector& Vector, bool TransferRecordId) const;
  bool CanTransferField(TCvxRltnIdx SrcRltnIdx, int16_t SrcFieldNo, TCvxRltnIdx TgtRltnIdx, int16_t TgtFieldNo) const;
  // Creates, closed, a table FN with R's columns only. StartAuto is not used.
  int16_t CloneRelation(TCvxRltnIdx R, const std::u16string& FN, int32_t StartAuto, int16_t Version);
  // Renames a table with its relation tables and catalog rows.
  int16_t RenameTable(const std::u16string& OldName, const std::u16string& NewName, const std::u16string& Key);
  // Copies every table's files into a new container or folder; raises
  // ECvxEngine (72 when the target exists).
  void BackupDatabase(CvxServices::TCvxDatabaseType DatabaseType, const std::u16string& BackupFilePath);
  // Compacts a single-file database (0 for a directory); -100 on failure,
  // with 183 inside a transaction.
  int16_t CompressDatabase();
  // Checks one open relation (0: every one) into the temporary table
  // "CheckResults": its relation index, 0 for a relation not open, or a
  // negative code.
  int16_t CheckTable(TCvxRltnIdx RltnIdx, const TCvxProgressFunc& ProgFun);
  static void CheckResultColumns(TCvxColumnDefs& Defs);
  // The legacy full-text indexing of a table of level 3 and below through
  // its Relation column: loads the stop words of the file ContraIndex and
  // builds the keyword and link tables (CvxFullText). MaskFieldNo is not
  // used: the link items carry mask 0.
  int16_t CreateFullTextIndex(TCvxRltnIdx RltnIdx, const std::u16string& RelationFieldName,
                              const std::u16string& Fields, const std::u16string& ExtendedCharSet, int16_t MaskFieldNo,
                              int32_t Cut, const std::u16string& ContraIndex, uint16_t Mode, int32_t Step,
                              const std::function<void(int32_t, int32_t)>& ProgressFunc, int32_t& SizeRelTable,
                              int32_t& SizeIndexTable, int32_t& CountRecordsRead);

  // ---- Lock groups and transactions
  int16_t AcquireReadLocks(const TCvxRltnIdxVector& Relations);
  int16_t AcquireWriteLocks(const TCvxRltnIdxVector& Relations);
  int16_t ReleaseReadLocks(const TCvxRltnIdxVector& Relations);
  int16_t ReleaseWriteLocks(const TCvxRltnIdxVector& Relations);
  int16_t WaitReadFiles(const TCvxRltnIdxSet& fs) override;
  int16_t WaitWriteFiles(const TCvxRltnIdxSet& fs);
  int16_t EndReadFiles(const TCvxRltnIdxSet& fs) override;
  int16_t EndWriteFiles(const TCvxRltnIdxSet& fs);
  int16_t BeginTransaction();
  int16_t EndTransaction(bool Commit);

 private:
  friend class TCvxUnlockThread;
  // The catalog as its accessor sets and link model see it.
  class TLinkCatalog;

  // Restructuring.
  struct TFullTextDef {
    std::u16string Name, Fields, Dictionary, Separators;
  };
  struct TAlterPlan {
    std::u16string OldPath, NewPath, FinalPath, Base, Key;
    uint16_t OldRights = 0;
    TCvxEncryptionMethod Method = temNone;
    int16_t Level = 6;
    std::vector<TFullTextDef> FullText;
  };
  struct TLinkRows;
  std::vector<TLinkRows> CollectLinkRows(TCvxRelation& From, TCvxRelation& To);
  int16_t CopyLinkRows(const std::vector<TLinkRows>& Links, int32_t SourceId, int32_t NewId);
  int32_t TransferRows(TCvxRltnIdx Von, TCvxRltnIdx Nach, const TCvxTransferVector& Vector, TCvxCondition* Filter,
                       bool IgnoreDuplicates, const TCvxStopProgressFunc& ProgFun, bool& Stopped);
  void CollectIndexDefs(TCvxBaseTable& Old, const std::vector<std::pair<std::u16string, std::u16string>>& Renames,
                        int16_t NewLevel, TCvxNamedDefs& IndexDefs);
  void CollectFullTextDefs(TCvxBaseTable& Old, const std::vector<std::pair<std::u16string, std::u16string>>& Renames,
                           int16_t NewLevel, TAlterPlan& Plan);
  int16_t CopyIntoNewTable(TCvxRltnIdx RltnIdx, TCvxRltnIdx NewIdx, const TCvxTransferVector& Transfer,
                           const TCvxStopProgressFunc& ProgFun, const TAlterPlan& Plan);
  int16_t RestoreAfterAlter(TCvxRltnIdx RltnIdx, uint16_t OldRights, int16_t Failure);
  int16_t DropNewTable(TCvxRltnIdx RltnIdx, TCvxRltnIdx NewIdx, const TAlterPlan& Plan, int16_t Failure);
  int16_t ReplaceOldTable(TCvxRltnIdx RltnIdx, TCvxRltnIdx NewIdx, const TAlterPlan& Plan);
  void CopyTablesInto(TkqFileSystem& Target);
  // The replacement journal of a table, in the lock file system.
  std::u16string JournalName(const std::u16string& TableName) const;
  // Finishes a replacement that a kill interrupted, before the table opens.
  void FinishReplacement(const std::u16string& TableName);

  // Referential integrity: the handlers installed on every opened relation.
  void BindIntegrity(TCvxRelation& Relation);
  TCvxRelation* RuleParent(TCvxForeignKeyDef& Rule);
  int16_t CheckReferentialIntegrity(TCvxRelation& Child, TCvxForeignKeyDef& Rule, const uint8_t* NewRecBuffer);
  // An accessor over exactly the children of the parent row's key; nullptr
  // with the last error set when the indexes cannot be opened.
  std::unique_ptr<TCvxAccessor> ChildRange(TCvxRelation& Parent, const uint8_t* ParentRecBuffer,
                                           TCvxRelation& Child, TCvxForeignKeyDef& Rule);
  // No relation in the slots holds an integrity rule, as of now.
  bool NoIntegrityRules();
  int16_t ExecuteIntegrityRules(TCvxRelation& Parent, const uint8_t* NewRecBuffer, const uint8_t* OrigRecBuffer,
                                bool Before, bool Deleting);
  bool SameParentKey(TCvxRelation& Parent, TCvxForeignKeyDef& Rule, const uint8_t* NewRecBuffer,
                     const uint8_t* OrigRecBuffer);
  int16_t CascadeDelete(TCvxRelation& Child, TCvxAccessor& Range);
  // Before the parent row changes: whether the children of the range can
  // take the key a set-null or set-default rule gives them.
  int16_t CheckKeyToSet(TCvxRelation& Parent, TCvxRelation& Child, TCvxForeignKeyDef& Rule, TCvxAccessor& Range,
                        TCvxReferentialAction Action, const uint8_t* OrigRecBuffer);
  int16_t RewriteChildren(TCvxRelation& Parent, TCvxRelation& Child, TCvxForeignKeyDef& Rule, TCvxAccessor& Range,
                          TCvxReferentialAction Action, const uint8_t* NewRecBuffer);
  // One scan of the unlock thread.
  void CheckUnlocks();
  // Reopens a relation still in its slot after its Close.
  int16_t ReopenRelation(TCvxRltnIdx RltnIdx, bool NoAccessor, bool Force);
  void PlaceRelation(TCvxRltnIdx RltnIdx, std::unique_ptr<TCvxRelation> Relation);
  void AddDefaultAccessor(TCvxRelation& Relation, const std::u16string& Tag);
  // 0, or -175 without a last error.
  int16_t InUse(TCvxRltnIdx RltnIdx) const;
  bool IsManagedDatabase() const;
  // The members of a group, kept on the stack: a statement takes and ends
  // its locks at every run.
  struct TMembers {
    std::array<TCvxRltnIdx, CVX_MAX_RLTN_IDX> Items;
    size_t Count = 0;
    const TCvxRltnIdx* begin() const { return Items.data(); }
    const TCvxRltnIdx* end() const { return Items.data() + Count; }
  };
  // The members of Relations, in order (vector rule).
  static TMembers Members(const TCvxRltnIdxVector& Relations);
  static TMembers Members(const TCvxRltnIdxSet& Relations);
  int16_t AcquireGroup(const TMembers& Members, bool Write);
  int16_t OpenFoundTable(TCvxRltnIdx RltnIdx, const std::u16string& FileName, const std::u16string& Key,
                         uint16_t Rights, bool WithRelTables, bool Force, bool Internal,
                         const TCvxRltnIdxSet& OpenBefore);
  void CloseNewRelations(const TCvxRltnIdxSet& OpenBefore);
  uint16_t ApplyDatabaseRights(uint16_t Rights) const;
  void CheckColumnLinks(TCvxRelation& Relation);
  // Table creation steps.
  std::u16string TableFilePath(const std::u16string& StoragePath, int16_t Level) const;
  int16_t DefineTable(TCvxBaseTable& Table, TCvxRltnIdx RltnIdx, TCvxEncryptionMethod EncryptionMethod,
                      const std::u16string& Key, TCvxNamedDefs& Keys, TCvxNamedDefs& Checks,
                      TCvxNamedDefs& ForeignKeys, const TCvxNamedDefs* IndexDefs);
  int16_t CreateRelTable(TCvxBaseTable& Table, const std::u16string& OwnBase, const std::u16string& LinkedTable,
                         const std::u16string& RelTableName);
  // Information tables.
  TCvxRltnIdx OpenInformationTable(const std::u16string& Name);
  void CloseInformationTables();
  TCvxRltnIdx BuildInformationTable(const std::u16string& Name, const TCvxColumnDefs& Columns,
                                    const std::function<void(TCvxAccessor&, TCvxRelation&)>& Producer);
  // Whether an open table enciphers its data; temporary tables are then
  // enciphered under TempTableKey, a key of this catalog that no file holds.
  bool HoldsEncipheredTable() const;
  const std::u16string& TempTableKey();

  std::u16string FLocation;
  bool FExclusive = false;
  bool FReadOnly = false;
  bool FSharedReadOnly = false;
  std::u16string FKey;
  std::u16string FTempTableKey;
  int32_t FCacheSize = CVX_DEFAULT_CACHE_SIZE;
  TCvxManagementLevel FManagementLevel = tmlUnmanaged;
  bool FDeepFlush = false;
  TCvxServices* FServices;
  std::array<std::unique_ptr<TCvxRelation>, CVX_RELATION_SLOTS> FRelations;
  // No slot above this one holds a relation (it only grows until all close),
  // so walks over the slots stop there.
  TCvxRltnIdx FHighestSlot = 0;
  // The rule edit count at which no relation in the slots held an integrity
  // rule (0: not known); placing or freeing a relation forgets it.
  uint64_t FNoRulesAt = 0;
  std::unique_ptr<TLinkCatalog> FLinkCatalog;
  std::unique_ptr<TCvxAccessorSet> FAccessorSet;
  std::unique_ptr<TCvxAdlModel> FAdlModel;
  std::unique_ptr<TkqCriticalSection> FRelationListSync;
  std::unique_ptr<TCvxUnlockThread> FUnlockThread;
  TCvxRltnIdxSet FLegalFiles;
  ICvxCatalogTableOps* FTableOps = nullptr;
};

// The transaction of one call that writes outside an explicit transaction
// (an SQL statement, a cursor's append, edit or delete), so that what the
// call acknowledges is whole and on the disk when it returns: begun at
// construction when the session runs no transaction and no relation holds a
// lock (a caller's own table lock keeps the call's writes under it, as
// before), committed by Commit, rolled back at destruction otherwise.
// Inside a running transaction it does nothing.
class TCvxCallTransaction {
 public:
  explicit TCvxCallTransaction(TCvxCatalog& Catalog);
  ~TCvxCallTransaction();
  TCvxCallTransaction(const TCvxCallTransaction&) = delete;
  TCvxCallTransaction& operator=(const TCvxCallTransaction&) = delete;
  // 0, or the commit's negative code with the last error set (the call's
  // changes are then rolled back).
  int16_t Commit();

 private:
  TCvxCatalog& FCatalog;
  bool FOwn = false;
};
