// TCvxResultSet: the relation of a query's rows, each a list of record numbers
// of the plan's relations whose fields are read from the base records when the
// row is read; over one writable table it is live and writes through. Owned by
// the catalog once registered; its plan and accessors are its own, and the
// plan's expressions read the statement's parameters themselves.
// A grouping over one relation may instead walk the plan once, keeping no
// rows (WalkGroups). Statement's thread only; reads take read locks on every
// base relation.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/language/CvxSqlVariable.h"
#include "engine/sql/CvxQueryPlan.h"
#include "engine/sql/CvxSqlCommon.h"

enum TCursorColumnKind : uint8_t { qckData, qckCalculated, qckAggregate };

// Where a result column's value comes from.
class TCvxColumnOrigin {
 public:
  explicit TCvxColumnOrigin(TCursorColumnKind AKind, std::unique_ptr<TCvxCalculation> ACalculation = nullptr)
      : Kind(AKind), Calculation(std::move(ACalculation)) {}

  TCursorColumnKind Kind;
  std::unique_ptr<TCvxCalculation> Calculation;
};
using TCvxColumnOrigins = std::vector<std::unique_ptr<TCvxColumnOrigin>>;
// Byte ranges (position, size) of fields in a record.
using TCvxFieldSpans = std::vector<std::pair<int32_t, int32_t>>;
// Fields by the accessor that reads them.
using TCvxRowFields = std::vector<std::pair<TCvxAccessor*, int16_t>>;

// The rows of a result, each the base record numbers of the plan's relations,
// end to end in one buffer of a fixed width per row, so that adding a row
// costs no allocation of its own.
class TCvxRowList {
 public:
  // Empties the list for rows of Width record numbers.
  void Reset(size_t Width) {
    FWidth = Width;
    FCount = 0;
    FRecords.clear();
  }
  size_t Width() const { return FWidth; }
  size_t size() const { return FCount; }
  bool empty() const { return FCount == 0; }
  void reserve(size_t Rows) { FRecords.reserve(Rows * FWidth); }
  const int32_t* Row(size_t Index) const { return FRecords.data() + Index * FWidth; }
  int32_t* Row(size_t Index) { return FRecords.data() + Index * FWidth; }
  // Appends a row of Width record numbers; a row of one relation's record
  // (a plan of one leaf) by the inline push, not the general insert.
  void Append(const int32_t* Records) {
    if (FWidth == 1)
      FRecords.push_back(*Records);
    else
      FRecords.insert(FRecords.end(), Records, Records + FWidth);
    ++FCount;
  }
  // Keeps the first Rows rows, or adds zeroed rows up to Rows.
  void Resize(size_t Rows) {
    FRecords.resize(Rows * FWidth, 0);
    FCount = Rows;
  }

 private:
  size_t FWidth = 0;
  size_t FCount = 0;
  std::vector<int32_t> FRecords;
};

// A map of record numbers to record numbers in one flat table of open
// addressing, for the deletion notes of a result set: it only sets and finds,
// and clearing it keeps a room of up to 16,384 slots, so notes worked in again
// and again allocate nothing once it has grown. Key 0 is kept apart, as 0
// marks a free slot.
class TCvxRecordNoMap {
 public:
  bool empty() const { return FCount == 0 && !FHasZero; }
  // The value set at Key, or nullptr when none is.
  const int32_t* Find(int32_t Key) const;
  void Set(int32_t Key, int32_t Value);
  void Clear();

 private:
  struct TSlot {
    int32_t Key;
    int32_t Value;
  };
  size_t SlotOf(int32_t Key) const;
  void Grow();

  std::vector<TSlot> FSlots;  // a power of two of them, or none
  size_t FCount = 0;          // slots taken
  int FShift = 32;            // 32 - log2 of the slot count
  bool FHasZero = false;
  int32_t FZeroValue = 0;
};

// Final: its own calls on the row path (locks, counts, sizes) are bound at
// compile time.
class TCvxResultSet final : public TCvxRelation, public ICvxSqlResultSet {
 public:
  using TCvxRelation::GetBlobLength;
  using TCvxRelation::GetBlobType;
  using TCvxRelation::GetMemoLength;
  using TCvxRelation::ReadBlobData;
  using TCvxRelation::ReadBlobDataWide;
  using TCvxRelation::ReadMemoString;

  // The own row order of a result, as an access id.
  static constexpr TCvxSortNo NATIVE_ORDER = 100;

  TCvxResultSet(TCvxCatalog* Catalog, const std::u16string& Name);
  ~TCvxResultSet() override;

  // ---- Set-up (the SELECT command, in this order)
  void SetAccessors(std::unique_ptr<TCvxAccessorSet> Accessors);
  // Refuses a calculated long column (engine error 117).
  void SetSchema(std::unique_ptr<TCvxColumnDefs> ColumnDefs, TCvxColumnOrigins ColumnOrigins);
  int16_t SetSortOrder(const std::u16string& SortOrder);
  void SetQueryExecutionPlan(std::unique_ptr<TCvxQueryExecutionPlan> Plan);
  void SetTopCount(int32_t Value) override { FTopCount = Value; }
  void SetFullTextResult(TCvxRltnIdx RltnIdx, TCvxFulltextResult* Result);
  // Runs the plan and fills the rows: 0 or a negative engine code.
  int16_t Recalc();

  bool IsLive();
  TCvxRelation* GetPrimaryBaseRelation() const;
  TCvxAccessorSet* AccessorSet() const { return FAccessors.get(); }
  // Hands the accessor set back (the command's context owned it first).
  std::unique_ptr<TCvxAccessorSet> DetachAccessorSet() { return std::move(FAccessors); }
  TCvxQueryExecutionPlan* QueryExecutionPlan() const { return FQEP.get(); }
  int32_t TopCount() const { return FTopCount; }
  bool RecordFieldsEqual(const uint8_t* Rec1, const uint8_t* Rec2);
  int16_t CalcAggregatedRecordFields() { return 0; }
  // The base record numbers of a 1-based row; empty when there is none.
  std::vector<int32_t> RowRecords(int32_t RecNo) const;
  // After a sorting Recalc: whether the rows' runs of equal keys are known,
  // and whether a 1-based row is the first of its run.
  bool KnowsGroups() const;
  bool StartsGroup(int32_t RecNo) const;
  // Puts the base accessors on a 1-based row without building its record.
  void PositionRow(int32_t RecNo);
  // The bytes of the spans of a record, end to end.
  static void TakeFieldBytes(const uint8_t* Record, const TCvxFieldSpans& Spans, std::string& Bytes);
  // Adds the span of a field that is not long; false for any other.
  static bool AddFieldSpan(TCvxRelation& Relation, int16_t FieldNo, TCvxFieldSpans& Spans);
  // Whether WalkGroups can serve: a plan over one relation.
  bool CanWalkGroups() const;
  // A grouping in one walk of the plan, keeping no rows: OnRow with the
  // accessors on each row, OnGroupEnd with them on the last row of each run
  // of equal keys (of the sort order; without one, all rows are one run)
  // once the run has ended. RowFields (nil: not known) lists every field
  // OnRow reads; OnRow's argument then says the row repeats the one before
  // in them (its record may be left unread). Stops with InOrder false as
  // soon as a key sorts before the one walked before it. Answers the rows
  // walked or a negative engine code (a callback's code, or the walk's
  // failure as Recalc gives it).
  int32_t WalkGroups(const std::function<int16_t(bool Repeats)>& OnRow, const std::function<int16_t()>& OnGroupEnd,
                     const TCvxRowFields* RowFields, bool& InOrder);

  // ---- Relation operations
  void ClearDefinitions() override;
  bool Active() override { return FUsingRowList; }
  bool ReadOnly() override { return (FRights & 7) == 0; }
  bool Exclusive() override { return (FRights & 0x100) != 0; }
  std::u16string FullName() override { return FName; }
  std::u16string Name() override { return FName; }
  int16_t Level() override { return FTableLevel; }
  int32_t RecordSize() override;
  int32_t RecordCount() override {
    SettleDeletions();
    return static_cast<int32_t>(FRowList.size());
  }
  int32_t ConstraintCount() override;
  TCvxCheckDef* GetConstraint(int32_t Index) override;
  int32_t IntegrityRuleCount() override { return 0; }
  TCvxForeignKeyDef* GetIntegrityRule(int32_t) override { return nullptr; }
  int16_t OpenTableFiles(bool Force) override;
  void ScanColumnDefs() override;
  int16_t CloseTableFiles() override;
  int16_t InitIndex(const std::u16string& IndexName, TCvxSortDef* IndexDef) override;
  TCvxIndexFile* GetIndexFile(TCvxIndexNo Index) override;
  int16_t BeginRead(bool Wait) override;
  int16_t BeginUpgrade(bool Wait) override;
  int16_t BeginWrite(bool Wait) override;
  int16_t BeginExclusive() override;
  int16_t NewIndex(const std::u16string& IndexName, TCvxSortDef* IndexDef, int32_t Capacity,
                   const TCvxProgressFunc& ProgFun) override;
  void RemoveInd(TCvxIndexNo IndexNo) override;
  int32_t GetBlobLength(int16_t FieldNo, int32_t BlockIdx) override;
  int32_t GetMemoLength(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                         std::string& MemoStr) override;
  int16_t GetBlobType(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t ReadBlobData(int16_t FieldNo, int32_t BlockIdx, std::string& BlobData) override;
  int16_t ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, std::u16string& BlobData) override;
  int16_t ReadValuePiece(int16_t FieldNo, int32_t BlockIdx, int64_t Start, int32_t Size, void* Dest) override;
  TCvxSortDef* GetNativeSortDef() override { return FIndexDef.get(); }
  int16_t Check(TCvxRelation*, const TCvxProgressFunc&) override { return 0; }
  bool CanRealDelete() override { return true; }
  int16_t OpenForTranslate() override { return 0; }
  int16_t Setup(bool) override { return 0; }
  int16_t CloseForTranslate() override { return 0; }
  int32_t ClearDat() override;
  int16_t Flush(bool NewFileSize) override;
  void Undo() override;
  std::u16string GetBlobBaseDir(int16_t FieldNo) override;
  int16_t GetBaseField(int16_t AFieldNo, std::u16string& TableName, std::u16string& ColumnName) override;
  int32_t GetCapacity() override { return 100000; }
  int16_t FindColumn(const std::u16string& S, bool CaseSensitive) override;
  std::u16string GetPhysicalColumnName(int16_t AFieldNo) override;
  TCvxLongIndexInfo* GetIndexWorkInfo(TCvxSortNo AccessId, int32_t WorkInfoIndex) override;
  void MoveIndex(TCvxIndexNo, TCvxIndexNo) override;
  int16_t FindSortInfo(TCvxSortNo AccessId, const TCvxLongIndexInfo& SearchInfo, TCvxLongIndexInfo& FoundInfo) override;
  int16_t GetNativeSortInfo(int32_t, TCvxLongIndexInfo&) override { return -187; }
  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t RecNo) override;
  int32_t GetPrevRecordNo(int32_t RecNo) override;
  int32_t GetLastRecordNo() override;
  // Another session's deletions are taken in once for both.
  int32_t FirstAndHighestRecordNo(int32_t& Highest) override;
  int16_t SetAutoNum(const uint8_t* RecBuffer) override;
  int16_t AdjustRecordId(const uint8_t* RecBuffer) override;
  void CancelAutoNum(int32_t RecordId) override;
  int16_t ReadRecord(int32_t RecNo, uint8_t* RecBuffer) override;
  int16_t InitRecord(uint8_t* RecBuffer, bool Preset) override;
  int32_t AppendRecord(const uint8_t* RecBuffer, const TCvxBlobDataList& Blobs) override;
  int16_t ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer, const TCvxBlobDataList& Blobs,
                        int32_t RecNo) override;
  int16_t DeleteRecord(const uint8_t* RecBuffer, int32_t RecNo) override;
  int16_t BerechneFormeln(uint8_t* ARecordPtr, TCvxCalculationPurposes Purposes) override;
  int32_t ReadNextRecordId() override { return 0; }
  int16_t WriteMemoString(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& MemoStr) override;
  int16_t WriteBlobData(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& BlobData) override;
  int16_t WriteBlobDataWide(uint8_t* ARecordPtr, int32_t FieldNo, const std::u16string& BlobData) override;
  int16_t DoGetLinkString(int32_t RecordId, std::u16string& Str) override;
  TCvxSortNo FindIndex(const TCvxSortDef& IndexDef, TCvxIndexFindOptions Options, bool& Reverse) override;
  int16_t FindFtIndexNo(const TCvxColumnNoList&) override { return 0; }
  std::u16string GetRealIndexName(const std::u16string&) override { return u""; }
  int16_t GetFullTextIndexNo(const std::u16string&) override { return 0; }
  int16_t SearchFullText(const TCvxColumnNoList& Columns, const std::u16string& SearchExpression,
                         TCvxFulltextResult* FulltextResult, int16_t Mode,
                         const TCvxProgressFunc& ProgressFun) override;
  int16_t NetUsers() override;
  int16_t CountReadLocks() override;
  int16_t CountWriteLocks() override;
  int16_t CheckUpdate() override;
  int16_t EndRead() override;
  int16_t EndUpgrade() override;
  int16_t EndWrite() override;
  int16_t EndExclusive() override;
  int16_t CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) override;
  int16_t SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) override;
  int16_t EndEdit(int32_t RecordNo) override;
  void UpdateTable(int64_t TableChangeCount, int32_t RecordCount, int16_t IndexCount) override;

 private:
  // Raises engine error 187 with the standard name.
  [[noreturn]] void Unsupported() const;
  TCvxAccessor* PrimaryAccessor() const;
  TCvxAccessor* BaseAccessor(int16_t FieldNo) const;
  // The result record from the accessors' current records: 0 or the negated
  // code of the last failed calculation. With KeyOnly, only the columns of
  // that sort order are filled (the rest stays zero), for the key of a row.
  int16_t BuildRecord(uint8_t* Buffer, const TCvxSortDef* KeyOnly = nullptr);
  void WriteToPrimary(const uint8_t* Buffer, const TCvxBlobDataList& Blobs);
  int32_t BaseRecordOfRow(int32_t RecNo) const;
  struct TKeptReads;
  void PositionAccessorsOnRow(int32_t RecNo, TKeptReads* Reading = nullptr);
  // Empties the rows for the plan's relations.
  void ResetRows();
  void ResetPlanAccessors();
  // A deletion told to the callback of a base accessor.
  void AccessorRecordDeleted(TCvxAccessor& Sender, int32_t DeletedRecNo, int32_t MovedRecNo);
  // Narrows the numbers Accessor's callback is told of to those of the rows.
  void NarrowNoteRange(TCvxAccessor& Accessor);
  // Every base accessor's callback is told of every deletion again; at once
  // when none was narrowed (every run asks).
  void OpenNoteRanges() {
    if (FNoteRangesNarrowed) OpenNarrowedNoteRanges();
  }
  void OpenNarrowedNoteRanges();
  // Notes a deletion in the plan relation at Leaf of the rows.
  void BaseRecordDeleted(size_t Leaf, int32_t DeletedRecNo, int32_t MovedRecNo);
  // Applies the base deletions noted since the rows were last read, in one
  // pass over the row list; at once when none is noted (every row read asks).
  void SettleDeletions() const {
    if (FDeletionsNoted) SettleNotedDeletions();
  }
  void SettleNotedDeletions() const;
  void ForgetDeletions() const;
  void MapToldDeletions() const;
  // Places in a row, [first, end).
  using TLeafSpan = std::pair<int32_t, int32_t>;
  enum TRowFate : uint8_t { rfKeep, rfErase, rfNulled };
  // Rows (0-based) whose span of places was nulled.
  using TNulledRows = std::vector<std::pair<size_t, TLeafSpan>>;
  void DropJoinedTwins(std::vector<TRowFate>& Fates, const TNulledRows& Nulled) const;
  void TakeInDeletions();
  // The round of TakeInDeletions past its test: settles under the base read
  // locks and notes the stamps.
  [[gnu::noinline]] void SettleUnderReadLocks();
  // Notes the record stamps of the read-lock relations, under their read
  // locks, once every deletion noted so far is settled; none when one of them
  // keeps no stamp.
  void NoteSettledStamps();
  // Whether the rows are as settled at the noted stamps: nothing noted since,
  // and each relation reads as under them (which takes its read lock, and so
  // another process's change, unless it is held).
  bool SettledAsNoted() const;
  // A row number from before another session's deletions were taken in, as
  // it stands after them; Gone when its row was erased (the number is then
  // the row's after it). Every step comes here: while the rows stand as
  // settled, the round of TakeInDeletions is not entered and the number
  // stands.
  int32_t FollowDeletions(int32_t RecNo, bool& Gone) {
    Gone = false;
    return SettledAsNoted() ? RecNo : FollowNewDeletions(RecNo, Gone);
  }
  // FollowDeletions once the rows were found not settled as noted.
  [[gnu::noinline]] int32_t FollowNewDeletions(int32_t RecNo, bool& Gone);
  // The base read locks over the read of one row.
  class TRowReadLock;
  int16_t SortRows(const TCvxRowList& Pending, const std::vector<uint8_t>& Keys, size_t Stride);
  void CollectTopRows(std::vector<uint8_t>& Record, size_t Stride);
  class TIntegerKey;
  class TWhereMemo;
  class TWalkRecords;
  bool KeyFieldSpans(TCvxAccessor& Accessor, TCvxFieldSpans& Spans, std::vector<int16_t>& Fields);
  bool IndexHoldsFields(TCvxAccessor& Accessor, const std::vector<int16_t>& Fields);
  enum TKeyStep : uint8_t { ksSameRun, ksNewRun, ksBefore };
  TKeyStep StepOfKey(const uint8_t* Previous, const uint8_t* Current, size_t Stride);
  void NoteOrder(const std::vector<uint8_t>& Keys, size_t Stride, std::vector<uint8_t>& Starts, bool& InOrder);
  void TakeOrderedRows(const TCvxRowList& Pending, std::vector<uint8_t>& Starts);
  int32_t KeySize() const;

  TCvxCatalog* FCatalog;  // not owned
  std::u16string FName;
  int16_t FTableLevel = 6;
  int32_t FTopCount = 0;
  TCvxColumnOrigins FColumnOrigins;
  std::unique_ptr<TCvxAccessorSet> FAccessors;
  std::unique_ptr<TCvxQueryExecutionPlan> FQEP;
  std::unique_ptr<TCvxSortDef> FIndexDef;
  std::vector<std::unique_ptr<TCvxLongIndexInfo>> FIndexWorkInfos;
  bool FUsingRowList = false;
  // The row list and the group starts are settled lazily by readers that are
  // const otherwise: a base record deleted is only noted (O(1)) and applied to
  // the rows when they are next read, so deleting many rows never walks the
  // rows of every open result set per deleted row.
  mutable TCvxRowList FRowList;
  mutable std::vector<uint8_t> FGroupStarts;  // per row of a sorted Recalc: 1 where a run of equal keys begins
  // Noted deletions of one plan relation: where a base record of the rows
  // went (Fate; 0: deleted), and which row record a current base record
  // number stands for (Origin; 0: a record the rows never held, as one
  // appended after a deletion freed its number).
  struct TLeafDeletions {
    // (deleted, moved) as the base table told them, in order, not yet taken
    // into the maps: a run started again forgets them unread.
    std::vector<std::pair<int32_t, int32_t>> Told;
    TCvxRecordNoMap Fate;
    TCvxRecordNoMap Origin;
  };
  mutable std::vector<TLeafDeletions> FDeletions;  // by the relation's place in a row
  // Whether a deletion was told since the notes were last forgotten: false
  // only while every list and map of FDeletions is empty (the notes come only
  // from BaseRecordDeleted, and only ForgetDeletions, which empties them all,
  // clears it).
  mutable bool FDeletionsNoted = false;
  // Whether some base accessor's callback is told of fewer than every
  // deletion (NarrowNoteRange), and whether a run is adding rows.
  bool FNoteRangesNarrowed = false;
  bool FFillingRows = false;
  mutable std::vector<int32_t> FErasedRows;  // the 1-based rows the last settling erased, ascending
  mutable uint32_t FSettlings = 0;           // settlings that erased rows
  // By the relation's place in a row: the places of the inner side of the
  // left outer join it is on, [first, end); {0, 0} off any.
  std::vector<TLeafSpan> FNullableSides;
  TCvxRltnIdxSet FReadLockRelations{};
  // The same relations in a list, so that a read lock costs a call per
  // relation and not a walk of every relation index.
  TCvxRltnIdxVector FReadLockList = EmptyRltnIdxVector();
  size_t FReadLockCount = 0;  // of FReadLockList
  // By the place in FReadLockList: the record stamps at the last settling
  // under the read locks; empty when not noted.
  std::vector<uint64_t> FSettledStamps;
  bool FDeletionReports = true;
  // The base records as the last walk read them, for the reading of its
  // rows while their tables' record stamps stay the same.
  std::unique_ptr<TWalkRecords> FWalkRecords;
  // By result column: its integer copy and the definition it was worked out
  // for (type, position, size, null byte, table level).
  struct TColumnCopy {
    const CvxData::TCvxDataType* Type = nullptr;
    int32_t Position = -1;
    int16_t Size = 0;
    bool NullByte = false;
    int16_t Level = 0;
    TCvxIntegerFieldCopy Copy;
    bool Ansi = false;  // an ANSI text type into a text column
    // Of an ANSI text column whose value holds one length byte and at most
    // 255 characters, where the store puts them (AnsiLengthAt -1 for any
    // other column): its indicator (-1 for none), the length byte and the
    // characters after it, at most AnsiMaxChars of them.
    int32_t AnsiIndicatorAt = -1;
    int32_t AnsiLengthAt = -1;
    int32_t AnsiMaxChars = 0;
    // Where the base field of the column's type keeps its parts, when its
    // length takes one byte (FieldLengthAt -1 otherwise): its indicator (-1
    // for none), the length byte and the first character.
    int32_t FieldIndicatorAt = -1;
    int32_t FieldLengthAt = -1;
    int32_t FieldCharsAt = 0;
  };
  std::vector<TColumnCopy> FColumnCopies;
  // How result column C is stored from a base field of its own type, worked
  // out again whenever what it follows from has changed.
  const TColumnCopy& CopyOf(TColumnCopy& Kept, const TCvxColumnDef& C) const {
    if (Kept.Type != C.DataType || Kept.Position != C.Position || Kept.Size != C.Size ||
        Kept.NullByte != C.HasNullByte() || Kept.Level != FTableLevel) {
      Kept = TColumnCopy{C.DataType,
                         C.Position,
                         C.Size,
                         C.HasNullByte(),
                         FTableLevel,
                         IntegerFieldCopy(C.ColumnType(), C.Position, C.DataType, FTableLevel, C.HasNullByte(), C.Size),
                         IsAnsiStringType(C.DataType) && C.ColumnType() == ctString};
      // The text's parts follow from the place, size, null byte and level
      // checked above.
      if (Kept.Ansi) PlanAnsiCopy(Kept);
    }
    return Kept;
  }
  // Works out where a short ANSI text column's store puts its parts.
  static void PlanAnsiCopy(TColumnCopy& Kept);
  // Stores the text of an ANSI text field (of the column's own type) into
  // the column as StoreAnsiFieldFrom does; false where that store is left
  // to it.
  static bool StoreAnsiCopy(const TColumnCopy& Kept, uint8_t* Buffer, const TCvxAnsiStringType& Type,
                            const uint8_t* Field);
};
