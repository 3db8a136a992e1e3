// The abstract table: TCvxRelation holds what every table-like object shares
// (session services, columns, a scratch record buffer, system index numbers,
// listeners, integrity events) and declares the virtual operations that base
// tables, virtual relations and result sets implement; its concrete operations
// use only those. TRelationList maps the process's relation handles to
// relations. A relation is owned by its catalog and used by its session's
// thread; neither class has a lock of its own.
// Failures: the table operations answer engine results (0 or more, -N for
// engine error N, recorded as the session's last error); helpers that cannot
// answer a code (typed field access, an index opened on demand) raise
// ECvxEngine.
// Files: CvxRelation.h, CvxRelation.cpp, CvxRelationExport.cpp,
// CvxRelationFields.cpp, CvxRelationIndex.cpp, CvxRelationKeys.cpp,
// CvxRelationLinks.cpp, CvxRelationValues.cpp.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/CvxBookmarkList.h"
#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxDefinitions.h"
#include "engine/storage/CvxServices.h"
#include "engine/storage/CvxIndexFile.h"

class TCvxRelation;
class TCvxBookmarkList;
class TCvxEncryption;
class TCvxFulltextResult;
class TkqFileSystem;
class TCvxAnsiStringType;

// One process-wide count of changes to the integrity rules base tables hold:
// every change of a table's rule list (created, read from its file at open,
// cleared) and every opening of an alias moves it. A catalog that found no rule in its slots at one count
// (and has placed or freed no relation since) needs no walk over its slots
// while the count stands. Rules another process adds reach this one only
// through a table's open, which moves the count.
inline std::atomic<uint64_t> GCvxIntegrityRuleEdits{1};
inline void NoteIntegrityRuleEdit() { GCvxIntegrityRuleEdits.fetch_add(1, std::memory_order_relaxed); }
inline uint64_t IntegrityRuleEditCount() { return GCvxIntegrityRuleEdits.load(std::memory_order_relaxed); }

// An access id: an index number 0..50, 100 the record order, 101 a bookmark list.
using TCvxSortNo = int16_t;
// Column numbers (1-based).
using TCvxColumnNoList = std::vector<int16_t>;

enum TCvxAccessType : uint8_t { tatRecordNo, tatBookmarks, tatIndex, tatNone };

// RecordDeleted's MovedRecNo when the records after the deleted one closed
// up its place, each keeping its place in the order.
constexpr int32_t RECORDS_MOVED_DOWN = -1;

// Told of changes of a relation's records and indexes. Implementers are
// accessors and virtual relations; they unregister before they are freed.
class IRelationListener {
 public:
  virtual std::u16string GetTag() = 0;
  // The record numbered MovedRecNo now has number DeletedRecNo (0: none
  // moved; RECORDS_MOVED_DOWN: every record after DeletedRecNo moved down one
  // number, in a relation that keeps its records' order).
  virtual void RecordDeleted(int32_t DeletedRecNo, int32_t MovedRecNo) = 0;
  virtual void RecordRewritten(int32_t RecNo) = 0;
  // Buffered records are stale.
  virtual void RelationChanged() = 0;
  virtual void RelationEmptied() = 0;
  // A listener that reads through the index sets Allowed to false.
  virtual void CanRemoveIndex(TCvxIndexNo IndexNo, bool& Allowed) = 0;
  // The index IndexNo is gone; the other indexes keep their numbers.
  virtual void IndexRemoved(TCvxIndexNo IndexNo) = 0;
  virtual bool IsEditingRecord(int32_t RecNo) = 0;
  // Whether RecordDeleted or RecordRewritten with these numbers could change
  // the listener: always, unless it keeps its note state here (an accessor),
  // and then exactly where the accessor's own handling would change or call
  // something. Asked at the listener's turn of every such note, so one passed
  // over is one the note would leave as it is.
  bool NeedsDeletionNote(int32_t DeletedRecNo, int32_t MovedRecNo) const {
    if (!FKeepsNoteState || FCurrentSequenceNo != -1 || FBookmarks->Size() != 0) return true;
    if (FDeletionCallback && CallbackTakesNote(DeletedRecNo, MovedRecNo)) return true;
    if (MovedRecNo == RECORDS_MOVED_DOWN) return FCurrentRecordNo >= DeletedRecNo || FWorkRecordNo > DeletedRecNo;
    return FCurrentRecordNo == DeletedRecNo ||
           (MovedRecNo != 0 && (FCurrentRecordNo == MovedRecNo || FWorkRecordNo == MovedRecNo));
  }
  bool NeedsRewriteNote(int32_t RecNo) const {
    return !FKeepsNoteState || FChangeCallback || FCurrentRecordNo == RecNo;
  }
  // Whether the deletion callback takes a note: every note whose deleted or
  // moved number lies in the callback's range (all numbers unless its owner
  // narrowed it), and every note of records moved down.
  bool CallbackTakesNote(int32_t DeletedRecNo, int32_t MovedRecNo) const {
    return MovedRecNo == RECORDS_MOVED_DOWN || (DeletedRecNo >= FCallbackFrom && DeletedRecNo <= FCallbackTo) ||
           (MovedRecNo >= FCallbackFrom && MovedRecNo <= FCallbackTo);
  }
  // A relay's own listeners; null for every other listener. A relay's
  // RecordDeleted and RecordRewritten do nothing but pass the note on to them
  // through TCvxRelation::RelayRecordDeleted and RelayRecordRewritten, so a
  // relation may do that itself in the relay's turn.
  const std::vector<IRelationListener*>* RelayedListeners() const { return FRelayedListeners; }

 protected:
  ~IRelationListener() = default;
  const std::vector<IRelationListener*>* FRelayedListeners = nullptr;
  // An accessor's positions and the bookmark list it uses (never null once
  // FKeepsNoteState is set), and whether it has the callbacks a deletion and
  // a rewrite call, kept here for its relation to read.
  bool FKeepsNoteState = false;
  bool FDeletionCallback = false;
  bool FChangeCallback = false;
  // The record numbers the deletion callback needs notes of: a note whose
  // deleted and moved numbers both lie outside would leave its owner as it
  // is, and passes it by. An owner narrows it only where it can prove that.
  int32_t FCallbackFrom = INT32_MIN;
  int32_t FCallbackTo = INT32_MAX;
  int32_t FCurrentRecordNo = -1;
  int32_t FCurrentSequenceNo = -1;
  int32_t FWorkRecordNo = -1;
  TCvxBookmarkList* FBookmarks = nullptr;
};

// Integrity events installed by the catalog; engine results.
using TCheckReferentialIntegrityEvent =
    std::function<int16_t(TCvxRelation* Relation, TCvxForeignKeyDef* Rule, const uint8_t* NewRecBuffer)>;
using TExecuteReferentialIntegrityRulesEvent = std::function<int16_t(
    TCvxRelation* Relation, const uint8_t* NewRecBuffer, const uint8_t* OrigRecBuffer, bool Before)>;

// The flat interface's description of a column; texts are zero-terminated.
struct TCvxFieldSpec {
  int16_t No;
  char16_t Name[41];
  uint8_t Options;
  char16_t RangeOrFormula[256];
  char16_t SelectOrLink[2001];
  int16_t FldType;
  int32_t Param;
  int16_t InternalPosition;
  int16_t InternalSize;
};

// StoreFieldValue of a value of DataType referring to the field at Source,
// for the integer and ANSI text types read in place instead of through a
// value: the same bytes. False, nothing stored, where it does not serve.
bool StoreFieldFrom(uint8_t* Buffer, TCvxColumnType ColumnType, int32_t Position, const CvxData::TCvxDataType* DataType,
                    const uint8_t* Source, int16_t Level, bool HasNullByte, int16_t Size);

// The copy StoreFieldFrom makes of an integer field into a column of the
// field's own code and width, worked out once for the column and the type so
// that a caller storing many records repeats only Apply. Width 0 where
// StoreFieldFrom stores otherwise.
struct TCvxIntegerFieldCopy {
  int32_t Width = 0;
  int32_t SourceNullAt = -1;  // in the field; -1: the type keeps no null byte
  int32_t SourceValueAt = 0;
  int32_t IndicatorAt = -1;  // in the buffer; -1: the column keeps no null byte
  int32_t ValueAt = 0;       // in the buffer
  void Apply(uint8_t* Buffer, const uint8_t* Source) const {
    if (SourceNullAt >= 0 && Source[SourceNullAt] == 0) {
      if (IndicatorAt >= 0) Buffer[IndicatorAt] = 0;
      return;
    }
    if (IndicatorAt >= 0) Buffer[IndicatorAt] = 1;
    // The usual widths in one load and store each instead of a copy call.
    uint8_t* To = Buffer + ValueAt;
    const uint8_t* From = Source + SourceValueAt;
    switch (Width) {
      case 4: std::memcpy(To, From, 4); return;
      case 8: std::memcpy(To, From, 8); return;
      case 2: std::memcpy(To, From, 2); return;
      default: std::memcpy(To, From, static_cast<size_t>(Width)); return;
    }
  }
};
TCvxIntegerFieldCopy IntegerFieldCopy(TCvxColumnType ColumnType, int32_t Position,
                                      const CvxData::TCvxDataType* DataType, int16_t Level, bool HasNullByte,
                                      int16_t Size);
// StoreFieldFrom of an ANSI text field into a text column, for a caller that
// knows the type and the column's code to be those.
bool StoreAnsiFieldFrom(uint8_t* Buffer, int32_t Position, const TCvxAnsiStringType& Type, const uint8_t* Source,
                        int16_t Level, bool HasNullByte, int16_t Size);

// Whether a value of column type SourceType may be stored in a column of DestType.
bool IsAssignableColumnType(int16_t DestType, int16_t SourceType);

// Stores Value (of DataType) into the field at Position of Buffer by the
// column's type; -81 when the value is outside the column's range (nothing
// recorded, the field unchanged), else 0.
int16_t StoreFieldValue(uint8_t* Buffer, TCvxColumnType ColumnType, int32_t Position,
                        const CvxData::TCvxDataType* DataType, const TCvxDataValue& Value, int16_t Level,
                        bool HasNullByte, int16_t Size);

class TCvxRelation {
 public:
  // Column list and listener list empty, no index, edit locks on.
  explicit TCvxRelation(TCvxServices* Services);
  // Frees the columns and the record buffer, not the listeners.
  virtual ~TCvxRelation();
  TCvxRelation(const TCvxRelation&) = delete;
  TCvxRelation& operator=(const TCvxRelation&) = delete;

  // ---- Virtual operations. SmallInt results: 0 or positive for success,
  // -N for engine error N. Pure ones are supplied by the subclasses.
  virtual void ClearDefinitions();
  // The directory in front of index file names of that kind.
  virtual std::u16string GetDirectory(TCvxIndexKind Kind);
  virtual TCvxEncryption* Encryption();
  // Whether AppendRecord and ReplaceRecord take a memo or blob value whose
  // Source is set, reading it in pieces.
  virtual bool TakesValueSources() const { return false; }
  virtual bool Active() = 0;
  virtual bool ReadOnly() = 0;
  virtual bool Exclusive() = 0;
  virtual std::u16string FullName() = 0;
  virtual std::u16string Name() = 0;
  virtual int16_t Level() = 0;
  virtual int32_t RecordSize() = 0;
  virtual int32_t RecordCount() = 0;
  virtual int32_t ConstraintCount() = 0;
  virtual TCvxCheckDef* GetConstraint(int32_t Index) = 0;
  virtual int32_t IntegrityRuleCount() = 0;
  virtual TCvxForeignKeyDef* GetIntegrityRule(int32_t Index) = 0;
  // A hook after an index was dropped.
  virtual void IndexRemoved(TCvxIndexNo IndexNo);
  // Opens the storage, loads the schema and allocates FRecBuffer.
  virtual int16_t OpenTableFiles(bool Force) = 0;
  // Derives the column summary: calculation purposes, record-id column,
  // memo and blob flags.
  virtual void ScanColumnDefs();
  virtual int16_t CloseTableFiles();
  // Registers an index definition under a name.
  virtual int16_t InitIndex(const std::u16string& IndexName, TCvxSortDef* IndexDef) = 0;
  virtual int16_t FirstIndexNo();
  virtual int16_t LastIndexNo();
  virtual int16_t IndexCount();
  // nullptr for an unused index number.
  virtual TCvxIndexFile* GetIndexFile(TCvxIndexNo Index) = 0;
  virtual int16_t BeginRead(bool Wait) = 0;
  virtual int16_t BeginUpgrade(bool Wait) = 0;
  virtual int16_t BeginWrite(bool Wait) = 0;
  // The write lock for work that keeps every other session out, taken too
  // inside a read lock this session holds: there the held read is turned
  // into the write at once, or the take is refused, never waited for (two
  // sessions that waited so would wait for each other). Elsewhere, and for
  // a relation without reads of its own to turn, BeginWrite(true).
  virtual int16_t BeginWriteInRead() { return BeginWrite(true); }
  virtual int16_t BeginExclusive() = 0;
  // Creates and fills a new index.
  virtual int16_t NewIndex(const std::u16string& IndexName, TCvxSortDef* IndexDef, int32_t Capacity,
                           const TCvxProgressFunc& ProgFun) = 0;
  // Forgets an index slot.
  virtual void RemoveInd(TCvxIndexNo IndexNo) = 0;
  // Defined with the index machinery (CvxRelationIndex.cpp).
  virtual std::u16string CalcIndexFileName(const std::u16string& IndexName);
  virtual void IndexAdded();
  // The session's lock file system.
  virtual TkqFileSystem* GetIndexFileSystem(TCvxIndexKind Kind);
  virtual int32_t GetBlobLength(int16_t FieldNo, int32_t BlockIdx) = 0;
  virtual int32_t GetMemoLength(int16_t FieldNo, int32_t BlockIdx) = 0;
  virtual int16_t ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                                 std::string& MemoStr) = 0;
  virtual int16_t GetBlobType(int16_t FieldNo, int32_t BlockIdx) = 0;
  virtual int16_t ReadBlobData(int16_t FieldNo, int32_t BlockIdx, std::string& BlobData) = 0;
  virtual int16_t ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, std::u16string& BlobData) = 0;
  // Size bytes from byte Start of the stored value at BlockIdx into Dest: a
  // memo's text with CR LF line ends, a blob's or wide memo's stored bytes;
  // 0 or a negative code. This one reads the whole value for each piece; a
  // table with block files reads only the blocks the piece lies in.
  virtual int16_t ReadValuePiece(int16_t FieldNo, int32_t BlockIdx, int64_t Start, int32_t Size, void* Dest);
  // The memo or blob value at BlockIdx as a source that reads it through
  // ReadValuePiece while its chain stands; nullptr for a value under
  // CVX_VALUE_SOURCE_SIZE (or one whose length cannot be read).
  std::shared_ptr<TCvxValueSource> StoredValueSource(int16_t FieldNo, int32_t BlockIdx);
  // The order in which record numbers run.
  virtual TCvxSortDef* GetNativeSortDef() = 0;
  // CalcStdTableName of TableName equals the standard name as identifiers.
  bool IsSameTableName(const std::u16string& TableName) {
    return IsSameTableName(TableName, CalcStdTableName(TableName));
  }
  // The same with StdName, CalcStdTableName of TableName, worked out once by
  // a caller that compares one name with many relations.
  virtual bool IsSameTableName(const std::u16string& TableName, const std::u16string& StdName);
  // Consistency check.
  virtual int16_t Check(TCvxRelation* ReportRelation, const TCvxProgressFunc& ProgFun) = 0;
  virtual bool CanRealDelete() = 0;
  virtual int16_t OpenForTranslate();
  // Prepares every check constraint's condition for this relation.
  virtual int16_t Setup(bool Force);
  // CloseTableFiles; when it succeeds the columns and the record buffer go.
  virtual int16_t Close();
  virtual int16_t CloseForTranslate();
  // Deletes all records.
  virtual int32_t ClearDat() = 0;
  virtual int16_t Flush(bool NewFileSize) = 0;
  virtual void Undo() = 0;
  virtual std::u16string GetBlobBaseDir(int16_t FieldNo) = 0;
  // The table and column a column comes from.
  virtual int16_t GetBaseField(int16_t AFieldNo, std::u16string& TableName, std::u16string& ColumnName) = 0;
  virtual int32_t GetCapacity() = 0;
  // The first column named S (exactly, or as identifiers), 0 when none.
  virtual int16_t FindColumn(const std::u16string& S, bool CaseSensitive);
  // The link-table file name of a Relation column of this relation.
  virtual std::u16string CalcRelTableFileName(const std::u16string& RelFieldName);
  virtual std::u16string GetPhysicalColumnName(int16_t AFieldNo);
  // Opens the index on demand (failure raises the internal error); defined
  // with the index machinery (CvxRelationIndex.cpp).
  virtual TCvxLongIndexInfo* GetIndexWorkInfo(TCvxSortNo AccessId, int32_t WorkInfoIndex);
  virtual void MoveIndex(TCvxIndexNo IndexNoFrom, TCvxIndexNo IndexNoTo) = 0;
  // The four walks and FindSortInfo: defined with the keys (CvxRelationKeys.cpp).
  virtual int16_t FindFirstIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value);
  virtual int16_t FindSortInfo(TCvxSortNo AccessId, const TCvxLongIndexInfo& SearchInfo, TCvxLongIndexInfo& FoundInfo);
  virtual int16_t FindNextIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value);
  virtual int16_t FindLastIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value);
  virtual int16_t FindPrevIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value);
  // From Value, the key a walk of the index stands on: steps over the keys
  // after it of the same bytes that the index can pass at once, as many
  // FindNextIndexInfo would, and leaves the last in Value; how many (0: none,
  // also where the index cannot be read, which the next step reports).
  int32_t SkipEqualIndexKeys(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value);
  // -187 without recording: a relation has no native key of its own.
  virtual int16_t GetNativeSortInfo(int32_t RecordNo, TCvxLongIndexInfo& SortInfo);
  virtual int32_t GetFirstRecordNo() = 0;
  virtual int32_t GetNextRecordNo(int32_t RecNo) = 0;
  virtual int32_t GetPrevRecordNo(int32_t RecNo) = 0;
  virtual int32_t GetLastRecordNo() = 0;
  // The highest record number in use, 0 when there is none: the record
  // count where records are numbered 1 to the count, the last record id
  // where records are numbered by id.
  int32_t HighestRecordNo();
  // GetFirstRecordNo, and in Highest HighestRecordNo, as of one moment: a
  // relation that takes in other sessions' changes at each call does so once.
  virtual int32_t FirstAndHighestRecordNo(int32_t& Highest) {
    const int32_t First = GetFirstRecordNo();
    Highest = HighestRecordNo();
    return First;
  }
  // Assigns the next record id.
  virtual int16_t SetAutoNum(const uint8_t* RecBuffer) = 0;
  virtual int16_t AdjustRecordId(const uint8_t* RecBuffer) = 0;
  virtual void CancelAutoNum(int32_t RecordId) = 0;
  // A positive result is an engine error code.
  virtual int16_t ReadRecord(int32_t RecNo, uint8_t* RecBuffer) = 0;
  // A stamp of the stored records, asked under a read lock: while it stays
  // the same, every record reads as it read before. False where none is
  // kept; then only a read tells.
  virtual bool RecordStamp(uint64_t& /*Stamp*/) { return false; }
  // Where that stamp is kept, for a reader that asks it at every record (a
  // stamp of 0 is none); nil where none is kept.
  virtual const uint64_t* RecordStampAt() { return nullptr; }
  // Whether a record read now would give what it gave under Stamp, met as a
  // read meets another session's change (a failed lock answers false).
  virtual bool ReadsAsUnder(uint64_t /*Stamp*/) { return false; }
  virtual int16_t InitRecord(uint8_t* RecBuffer, bool Preset) = 0;
  virtual int32_t AppendRecord(const uint8_t* RecBuffer, const TCvxBlobDataList& Blobs) = 0;
  // Does nothing here.
  virtual int16_t ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer, const TCvxBlobDataList& Blobs,
                                int32_t RecNo);
  virtual int16_t DeleteRecord(const uint8_t* RecBuffer, int32_t RecNo) = 0;
  // Computes the calculated columns.
  virtual int16_t BerechneFormeln(uint8_t* ARecordPtr, TCvxCalculationPurposes Purposes) = 0;
  virtual int32_t ReadNextRecordId() = 0;
  virtual int16_t WriteMemoString(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& MemoStr) = 0;
  virtual int16_t WriteBlobData(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& BlobData) = 0;
  virtual int16_t WriteBlobDataWide(uint8_t* ARecordPtr, int32_t FieldNo, const std::u16string& BlobData) = 0;
  // The display text of the record with that id.
  virtual int16_t DoGetLinkString(int32_t RecordId, std::u16string& Str) = 0;
  // Native order only; defined with the index machinery (CvxRelationIndex.cpp).
  virtual TCvxSortNo FindIndex(const TCvxSortDef& IndexDef, TCvxIndexFindOptions Options, bool& Reverse);
  virtual int16_t FindFtIndexNo(const TCvxColumnNoList& ColumnNos) = 0;
  virtual std::u16string GetRealIndexName(const std::u16string& IndexName) = 0;
  virtual int16_t GetFullTextIndexNo(const std::u16string& IndexName) = 0;
  virtual int16_t SearchFullText(const TCvxColumnNoList& Columns, const std::u16string& SearchExpression,
                                 TCvxFulltextResult* FulltextResult, int16_t Mode,
                                 const TCvxProgressFunc& ProgressFun) = 0;
  virtual int16_t NetUsers() = 0;
  virtual int16_t CountReadLocks() = 0;
  virtual int16_t CountWriteLocks() = 0;
  // Whether the session holds the table's write lock already (through its
  // transaction or an outer write), so that an upgrade lock taken inside it
  // would only be counted. Only a base table tells.
  virtual bool HoldsWriteLock() const { return false; }
  // Whether a read lock of this session's is held on the table and not being
  // lowered, so that a read lock taken inside it would only be counted up and
  // down. Only a base table (and an alias of one) tells.
  virtual bool ReadHeldAlready() const { return false; }
  virtual int16_t CheckUpdate() = 0;
  virtual int16_t EndRead() = 0;
  virtual int16_t EndUpgrade() = 0;
  virtual int16_t EndWrite() = 0;
  virtual int16_t EndExclusive() = 0;
  // May the record be edited.
  virtual int16_t CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) = 0;
  virtual int16_t SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) = 0;
  virtual int16_t EndEdit(int32_t RecordNo) = 0;
  // An accessor registered here went into (Change 1) or out of (-1) its
  // edit state; a base table counts them for its edit checks.
  virtual void CountEditingAccessor(int32_t /*Change*/) {}
  // Takes over changes made by other sessions.
  virtual void UpdateTable(int64_t TableChangeCount, int32_t RecordCount, int16_t IndexCount) = 0;

  // ---- Lifetime and identity

  // Clears IsRelFile and opens the storage; on failure the relation is closed
  // again and the result answered. Otherwise sets the standard name and the
  // standard names of the linked tables.
  int16_t Open(bool Force);
  void SetRights(uint16_t Rights) { FRights = Rights; }
  void SetRltnIdx(TCvxRltnIdx RltnIdx) { FRltnIdx = RltnIdx; }
  TCvxRltnIdx RltnIdx() const { return FRltnIdx; }
  // The relation handle of this relation in its session.
  int16_t GetRltnHdl() const;
  int16_t ActivateEditLocks(bool Value);

  // ---- Listeners and notifications

  // A listener is registered once, by its constructor, and the one dropped
  // is mostly the last one made: that one is taken off the back at once.
  void AddAccessor(IRelationListener* Accessor) { FClientAccessors.push_back(Accessor); }
  void RemoveAccessor(IRelationListener* Accessor) {
    if (!FClientAccessors.empty() && FClientAccessors.back() == Accessor)
      FClientAccessors.pop_back();
    else
      RemoveEarlierAccessor(Accessor);
  }
  int32_t GetCountAccessors() const { return static_cast<int32_t>(FClientAccessors.size()); }
  // The listener at a 0-based position in registration order.
  IRelationListener* GetAccessor(int32_t Index) const { return FClientAccessors.at(Index); }
  // The buffers of the last accessor dropped on this relation, taken by the
  // next one made on it instead of allocating its own: a reader that makes
  // and drops an accessor per query allocates nothing for it. Used where the
  // accessors register, so by the relation's one user at a time.
  struct TAccessorStore {
    std::unique_ptr<uint8_t[]> RecBufs;  // the current and the work buffer
    size_t RecBufSize = 0;               // of each of the two
    std::vector<TCvxDataValue> Fields;
    std::array<std::vector<uint8_t>, 4> KeyBlocks;
    std::unique_ptr<TCvxBookmarkList> Bookmarks;  // one never filled only
  };
  TAccessorStore& AccessorStore() { return FAccessorStore; }
  // False nests; the True that ends the nesting sends RelationChanged.
  void EnableNotifications(bool Enabled);
  void NotifyRelationChanged();
  void NotifyRelationEmptied();
  void NotifyRecordDeleted(int32_t DeletedRecNo, int32_t MovedRecNo);
  void NotifyRecordChanged(int32_t RecNo);
  // A relay's passing on of a note to its listeners: each that the note
  // would change is told, asked at its turn, from the list as it stood when
  // the relay was told (a listener may leave it while it is told).
  static void RelayRecordDeleted(const std::vector<IRelationListener*>& Listeners, int32_t DeletedRecNo,
                                 int32_t MovedRecNo);
  static void RelayRecordRewritten(const std::vector<IRelationListener*>& Listeners, int32_t RecNo);

  // ---- Names

  // The file name without directory; ".dat" and ".cvxt" are removed.
  static std::u16string CalcStdTableName(const std::u16string& TableName);
  // No folder, drive or extension in Name, as SQL gives a table's name: its
  // own standard name.
  static bool IsBareTableName(std::u16string_view Name) {
    for (const char16_t C : Name)
      if (C == u'/' || C == u'\\' || C == u':' || C == u'.') return false;
    return true;
  }
  static std::u16string CalcRelTableFileName(const std::u16string& TableStdName,
                                             const std::u16string& RelationColumnName, int16_t Level);

  // ---- Errors

  // The engine exception for Code and its arguments, for the caller to raise.
  [[nodiscard]] static ECvxEngine RaiseEngineError(int16_t Code, const TkqFormatArgs& Args = {});
  // Records the error as the session's last error; answers -9999.
  int16_t SetErrorResult(int16_t Code, const TkqFormatArgs& Args = {});

  // ---- Column description for the flat interface

  static void ConvertColumnDefToFieldSpec(int16_t FieldNo, TCvxColumnDef& ColumnDef, int16_t TableLevel,
                                          TCvxFieldSpec& FieldSpec);
  void GetFieldSpec(int16_t FieldNo, TCvxFieldSpec& FieldSpec);
  bool HasCalculationPurpose(TCvxCalculationPurpose Purpose) const { return (FCalculationPurposes & Purpose) != 0; }

  // ---- Column metadata (by 1-based column number)

  TCvxColumnDef* GetColumnDef(int32_t ColumnNo) const { return FColumnDefs->GetColumnDef(ColumnNo - 1); }
  int32_t ColumnCount() const { return FColumnDefs->Count(); }
  std::u16string GetFieldName(int32_t FieldNo) const { return GetColumnDef(FieldNo)->Name; }
  int32_t GetFieldPos(int32_t FieldNo) const { return GetColumnDef(FieldNo)->Position; }
  int32_t GetFieldSize(int32_t FieldNo) const { return GetColumnDef(FieldNo)->Size; }
  int32_t GetDataType(int32_t FieldNo) const { return GetColumnDef(FieldNo)->ColumnType(); }
  bool IsOptionSet(int32_t FieldNo, uint16_t Option) const { return (GetColumnDef(FieldNo)->Options & Option) != 0; }
  bool GetHasNullByte(int32_t FieldNo) const { return IsOptionSet(FieldNo, CVX_COL_NULL_BYTE); }
  bool GetCalculated(int32_t FieldNo) const { return IsOptionSet(FieldNo, CVX_COL_CALC_ON_STORE); }
  // The name of a 1-based value; empty for 0 and values beyond the items.
  std::u16string GetEnumString(int32_t FieldNo, int32_t Value) const;
  // The value of a name, 0 when it is no value of the type.
  int32_t GetEnumValue(int32_t FieldNo, const std::u16string& Str) const;
  // LinkedTable of a Link or Relation column, else empty.
  std::u16string GetLinkedTableName(int32_t FieldNo) const;
  void ColumnDefChanged() { FColumnDefs->ColumnDefChanged(); }
  int16_t CopyField() { return 0; }

  // ---- Typed field access. Readers answer true when the field is not null
  // (and deliver zero when it is); writers store null when Undefined.

  bool GetBoolean(const uint8_t* Buffer, int32_t FieldNo, bool& Value);
  void SetBoolean(uint8_t* Buffer, int32_t FieldNo, bool Value, bool Undefined);
  bool GetUInt8(const uint8_t* Buffer, int32_t FieldNo, uint8_t& Value);
  void SetUInt8(uint8_t* Buffer, int32_t FieldNo, uint8_t Value, bool Undefined);
  bool GetInt16(const uint8_t* Buffer, int32_t FieldNo, int16_t& Value);
  void SetInt16(uint8_t* Buffer, int32_t FieldNo, int16_t Value, bool Undefined);
  bool GetInt32(const uint8_t* Buffer, int32_t FieldNo, int32_t& Value);
  void SetInt32(uint8_t* Buffer, int32_t FieldNo, int32_t Value, bool Undefined);
  bool GetInt64(const uint8_t* Buffer, int32_t FieldNo, int64_t& Value);
  void SetInt64(uint8_t* Buffer, int32_t FieldNo, int64_t Value, bool Undefined);
  bool GetDouble(const uint8_t* Buffer, int32_t FieldNo, double& Value);
  void SetDouble(uint8_t* Buffer, int32_t FieldNo, double Value, bool Undefined);
  // 100-ns ticks of the day.
  bool GetTicks(const uint8_t* Buffer, int32_t FieldNo, int64_t& Value);
  void SetTicks(uint8_t* Buffer, int32_t FieldNo, int64_t Value, bool Undefined);
  bool GetTimeStamp(const uint8_t* Buffer, int32_t FieldNo, TCvxTimeStamp& Value);
  void SetTimeStamp(uint8_t* Buffer, int32_t FieldNo, const TCvxTimeStamp& Value, bool Undefined);
  // The linked record id; 0 is null.
  bool GetLink(const uint8_t* Buffer, int32_t FieldNo, int32_t& Value);
  void SetLink(uint8_t* Buffer, int32_t FieldNo, int32_t Value, bool Undefined);
  bool GetGuid(const uint8_t* Buffer, int32_t FieldNo, TGUID& Value);
  void SetGuid(uint8_t* Buffer, int32_t FieldNo, const TGUID& Value, bool Undefined);
  // Char and String columns; a Char write of an empty text stores a blank.
  bool GetAnsiString(const uint8_t* Buffer, int32_t FieldNo, std::string& Value);
  void SetAnsiString(uint8_t* Buffer, int32_t FieldNo, const std::string& Value, bool Undefined);
  bool GetWideString(const uint8_t* Buffer, int32_t FieldNo, std::u16string& Value);
  void SetWideString(uint8_t* Buffer, int32_t FieldNo, const std::u16string& Value, bool Undefined);
  // The 4 bytes of a Memo, Blob or WideMemo field, without null handling:
  // the reader answers 4, the writer 0.
  int16_t GetBlockIdx(const uint8_t* Buffer, int32_t FieldNo, int32_t& BlockIdx);
  int16_t SetBlockIdx(uint8_t* Buffer, int32_t FieldNo, int32_t BlockIdx);
  // Without a record-id column: RecordId $80000000 and -1; else 4.
  int16_t GetRecordId(const uint8_t* Buffer, int32_t& RecordId);
  // Without a record-id column -1; an id below 1 stores null; else 0.
  int16_t SetRecordId(uint8_t* Buffer, int32_t RecordId);

  // ---- Memo and blob contents of a record buffer's field (subclasses that
  // override the slots bring these in with a using-declaration)

  int32_t GetBlobLength(const uint8_t* ARecordPtr, int16_t FieldNo);
  int16_t GetBlobType(const uint8_t* ARecordPtr, int16_t FieldNo);
  int32_t GetMemoLength(const uint8_t* ARecordPtr, int16_t FieldNo);
  int16_t ReadMemoString(const uint8_t* ARecordPtr, int16_t FieldNo, std::string& MemoStr, int32_t MaxLen,
                         bool SupressCrLf);
  int16_t ReadBlobData(const uint8_t* ARecordPtr, int16_t FieldNo, std::string& BlobData);
  int16_t ReadBlobDataWide(const uint8_t* ARecordPtr, int16_t FieldNo, std::u16string& BlobData);

  // ---- Values and text

  // Value := the field as DataType; 0.
  int16_t GetValue(const uint8_t* Buffer, int32_t FieldNo, TCvxDataValue& Value, const CvxData::TCvxDataType* DataType);
  // StoreFieldValue; a negative result is recorded (code only) and answered.
  int16_t SetValue(uint8_t* Buffer, int32_t FieldNo, const TCvxDataValue& Value, const CvxData::TCvxDataType* DataType);
  // The full store: conversions, link and relation texts, enumeration names.
  int16_t PutValue(uint8_t* Buffer, int32_t FieldNo, const TCvxDataValue& DataValue,
                   const CvxData::TCvxDataType* DataType);
  // A non-null integer into a SMALLINT, BYTE, INTEGER or BIGINT column, stored
  // as PutValue stores an integer value there; -81 beyond the column's range
  // and -1 for any other column, unrecorded and with nothing written.
  int16_t PutInteger(uint8_t* Buffer, int32_t FieldNo, int64_t Value);
  // Display text; 1 when the text is not empty or a text field holds a value.
  int16_t GetAsStringA(const uint8_t* Buffer, int32_t FieldNo, std::string& S);
  int16_t GetAsStringW(const uint8_t* Buffer, int32_t FieldNo, std::u16string& S);
  // Parses text into the field; error 55 when it does not convert.
  int16_t SetAsStringA(uint8_t* Buffer, int32_t FieldNo, const std::string& S, bool Undefined);
  int16_t SetAsStringW(uint8_t* Buffer, int32_t FieldNo, const std::u16string& S, bool Undefined);
  // The record id of a record, read under a read lock; -64 without a record-id column.
  int32_t ReadRecordId(int32_t RecordNo);
  // The display text of the record a Link or Relation field points to.
  int16_t GetLinkInfo(int32_t FieldNo, int32_t RecordId, std::u16string& LinkInfo);

  // ---- Export of one field in a representation the caller chooses
  // (0 native, 1 int32, 2 double, 3 ANSI text, 4 short string, 5 UTF-16
  // text, 6 native 64-bit); -14 when the column type does not offer it.
  int16_t GetRecordField(const uint8_t* ARecordPtr, int32_t FieldNo, int16_t GenericType, void* Buffer,
                         int32_t BufferLength, int32_t& Indicator);

  // ---- Properties

  uint16_t Rights() const { return FRights; }
  // The index specification of the record-id column, empty without one.
  std::u16string IdIndexExpression() const;
  // The record-id column keeps unique ids (option 0x40).
  bool IdUnique() const;
  TCvxSortDef* NativeSortDef() { return GetNativeSortDef(); }
  TCvxServices* Services() const { return FServices; }
  const std::u16string& StdName() const { return FStdName; }
  TCvxColumnDefs& ColumnDefs() const { return *FColumnDefs; }
  bool HasAuto() const { return FRecordIdFieldNo > 0; }
  bool HasRecordId() const { return FRecordIdFieldNo > 0; }
  bool HasMemo() const { return FHasMemo; }
  bool HasBlob() const { return FHasBlob; }
  int16_t RecordIdFieldNo() const { return FRecordIdFieldNo; }
  const TCvxRltnIdxSet& BaseRelations() const { return FBaseRelations; }
  TCvxIndexNo InrIndexNo() const { return FInrIndexNo; }
  TCvxIndexNo IdIndexNo() const { return FIdIndexNo; }
  TCvxIndexNo PrimIndexNo() const { return FPrimIndexNo; }
  uint8_t* RecBuffer() const { return FRecBuffer.get(); }
  bool UseEditLocks() const { return FUseEditLocks; }

  const TCheckReferentialIntegrityEvent& OnCheckReferentialIntegrity() const { return FOnCheckReferentialIntegrity; }
  void SetOnCheckReferentialIntegrity(TCheckReferentialIntegrityEvent Value) {
    FOnCheckReferentialIntegrity = std::move(Value);
  }
  const TExecuteReferentialIntegrityRulesEvent& OnExecuteInsertIntegrityRules() const {
    return FOnExecuteInsertIntegrityRules;
  }
  void SetOnExecuteInsertIntegrityRules(TExecuteReferentialIntegrityRulesEvent Value) {
    FOnExecuteInsertIntegrityRules = std::move(Value);
  }
  const TExecuteReferentialIntegrityRulesEvent& OnExecuteUpdateIntegrityRules() const {
    return FOnExecuteUpdateIntegrityRules;
  }
  void SetOnExecuteUpdateIntegrityRules(TExecuteReferentialIntegrityRulesEvent Value) {
    FOnExecuteUpdateIntegrityRules = std::move(Value);
  }
  const TExecuteReferentialIntegrityRulesEvent& OnExecuteDeleteIntegrityRules() const {
    return FOnExecuteDeleteIntegrityRules;
  }
  void SetOnExecuteDeleteIntegrityRules(TExecuteReferentialIntegrityRulesEvent Value) {
    FOnExecuteDeleteIntegrityRules = std::move(Value);
  }

  // Set by the base table and the catalog.
  bool IsRelFile = false;
  bool HasLinkField = false;
  bool Temporary = false;
  TCvxRltnIdxSet DirectLinkSet;

 protected:
  // Allocates a zeroed FRecBuffer of RecordSize bytes.
  void AllocRecBuffer();
  // A field's place, null byte and level, handed to the record-field codecs.
  struct TFieldAccess {
    TCvxColumnDef* Col;
    int32_t FieldNo;
    int32_t Pos;
    int32_t Size;
    bool HasNullByte;
    int16_t Level;
    // Codec (Buffer, Pos, Size, HasNullByte, Level, Args...).
    template <class Codec, class Ptr, class... Args>
    auto Apply(Codec C, Ptr Buffer, Args&&... A) const {
      return C(Buffer, Pos, Size, HasNullByte, Level, std::forward<Args>(A)...);
    }
  };
  // In line: the stores of every prepared INSERT's row make it.
  TFieldAccess FieldAccess(int32_t FieldNo) {
    TCvxColumnDef* Col = GetColumnDef(FieldNo);
    return TFieldAccess{Col, FieldNo, Col->Position, Col->Size, Col->HasNullByte(), Level()};
  }

  int32_t FNotificationDisableCount = 0;
  TAccessorStore FAccessorStore;
  std::vector<IRelationListener*> FClientAccessors;
  TCheckReferentialIntegrityEvent FOnCheckReferentialIntegrity;
  TExecuteReferentialIntegrityRulesEvent FOnExecuteInsertIntegrityRules;
  TExecuteReferentialIntegrityRulesEvent FOnExecuteUpdateIntegrityRules;
  TExecuteReferentialIntegrityRulesEvent FOnExecuteDeleteIntegrityRules;
  TCvxServices* FServices;
  std::u16string FStdName;
  std::unique_ptr<TCvxColumnDefs> FColumnDefs;
  uint16_t FRights = 0;
  bool FUseEditLocks = true;
  int16_t FRecordIdFieldNo = 0;
  bool FHasMemo = false;
  bool FHasBlob = false;
  TCvxCalculationPurposes FCalculationPurposes = 0;
  std::unique_ptr<uint8_t[]> FRecBuffer;
  TCvxIndexNo FInrIndexNo = -1;
  TCvxIndexNo FIdIndexNo = -1;
  TCvxIndexNo FPrimIndexNo = -1;
  int16_t FLastIndexNo = -1;
  TCvxRltnIdxSet FBaseRelations;
  std::vector<IRelationListener*> FListeners;
  bool FUpdating = false;
  TCvxRltnIdx FRltnIdx = 0;

 private:
  // RemoveAccessor of a listener that is not the last one registered.
  void RemoveEarlierAccessor(IRelationListener* Accessor);
  // The record id the link now holds, or a negative engine result.
  int32_t SetLinkByText(uint8_t* Buffer, int32_t FieldNo, const std::u16string& Text);
  // Adds the pairs of the "/"-separated record texts; 0 or a negative result.
  int16_t SetRelationByText(uint8_t* Buffer, int32_t FieldNo, const std::u16string& Text);
  int16_t PutLinkValue(uint8_t* Buffer, TFieldAccess& F, const TCvxDataValue& DataValue,
                       const CvxData::TCvxDataType* DataType);
  int16_t PutEnumName(uint8_t* Buffer, TFieldAccess& F, const std::u16string& Text);
  // The display text of a field that is not null.
  std::string FieldTextA(const uint8_t* Buffer, int32_t FieldNo, TFieldAccess& F);
  // Parses S into the field; bad text raises.
  void ParseAnsiText(uint8_t* Buffer, TFieldAccess& F, const std::string& S, bool Undefined);
  uint8_t EnumOrdinalOfText(int32_t FieldNo, const std::string& S);
  // Records error 55 for Text and the field's type; answers its result.
  int16_t NotConvertible(const std::u16string& Text, TFieldAccess& F);
};

// The process-wide table from relation handle to relation. A handle is
// (session handle - 1) * 256 + relation index; the slots do not own the
// relations. Each slot is written only by the catalog of the session the
// handle names, so no lock is needed.
class TRelationList {
 public:
  static constexpr int32_t MAX_RELATION_HANDLE = 25602;

  constexpr TRelationList() = default;
  TRelationList(const TRelationList&) = delete;
  TRelationList& operator=(const TRelationList&) = delete;

  // A relation index above 0 gives its handle; others pass through unchanged.
  static int16_t CalcRltnHdl(int16_t SessHdl, TCvxRltnIdx RltnIdx);
  static TCvxRltnIdx GetRltnIdx(int16_t RltnHdl) { return static_cast<TCvxRltnIdx>(RltnHdl & 0xFF); }
  static int16_t GetSessionHandle(int16_t RltnHdl) { return static_cast<int16_t>((RltnHdl >> 8) + 1); }
  static int16_t GetTemporaryHandle(int16_t SessHdl) { return CalcRltnHdl(SessHdl, 254); }

  // nullptr for an empty slot or a handle outside the table.
  TCvxRelation* GetRelation(int16_t RltnHdl) const;
  TCvxRelation* GetSessionRelation(int16_t SessHdl, TCvxRltnIdx RltnIdx) const {
    return GetRelation(CalcRltnHdl(SessHdl, RltnIdx));
  }
  // A handle outside the table raises the internal error.
  void SetRelation(int16_t RltnHdl, TCvxRelation* Relation);
  void RemoveRelation(int16_t RltnHdl) { SetRelation(RltnHdl, nullptr); }
  // 1 <= RltnHdl <= CalcRltnHdl (100, 254) and an active relation in the slot.
  bool IsValidRltnHdl(int16_t RltnHdl) const;
  bool IsValidRelation(int16_t SessHdl, TCvxRltnIdx RltnIdx) const {
    return IsValidRltnHdl(CalcRltnHdl(SessHdl, RltnIdx));
  }

 private:
  std::array<TCvxRelation*, MAX_RELATION_HANDLE + 1> FRelations{};
};

extern TRelationList RelationList;
