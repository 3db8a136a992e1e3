// TCvxCursor: the table cursor behind a table handle of the flat interface,
// a navigational view of one open relation of a local session with its own
// accessor, access order, key range, marks and filter lists; and the
// process-wide cursor table of 255 slots (the slot number is the handle).
// A cursor is used by the thread that calls the interface; only the slot
// search and the storing of a new cursor run under the cursor-table lock.
// Failures: every member answers a result of the interface's result table;
// only a record number outside the table raises ECvxEngine (19).
// Files: CvxCursor.h, CvxCursor.cpp, CvxCursorLists.cpp, CvxCursorFilters.cpp,
// CvxCursorLinks.cpp.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxBookmarkList.h"
#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxDefinitions.h"
#include "engine/foundation/kqUtils.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxAccessorSet.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/tables/CvxRelation.h"

// The local session as the cursor sees it: its catalog. The local session
// implements it; TableHdlToLocalSession finds it in the session registry.
class ICvxCursorSession {
 public:
  virtual TCvxCatalog* Catalog() = 0;

 protected:
  ~ICvxCursorSession() = default;
};

// The change callback of a cursor: a record was deleted and the relation's
// last record moved into its place.
using TCvxTableCallback = void (*)(uint16_t SessHdl, uint16_t TableHdl, int32_t TRecNo1, int32_t RecNo2);

class TCvxQueryExecutionPlan;
class TCvxAdlModel;

enum TCvxFilterKind : uint8_t { tfkNone, tfkIncremental, tfkStatic, tfkBookmarks };

// A host's progress callback: (achieved, total); its answer may ask to stop.
using TCvxCursorProgress = int16_t (*)(int32_t Achieved, int32_t Total);

// Results of the flat interface's result table used by the cursor.
constexpr int16_t CVX_CUR_UNKNOWN_COLUMN = -10;
constexpr int16_t CVX_CUR_NO_RECORD = -11;
constexpr int16_t CVX_CUR_INVALID_ACCESS = -15;
constexpr int16_t CVX_CUR_INDEX_MISSING = -16;
constexpr int16_t CVX_CUR_INVALID_INDEX_DEF = -18;
constexpr int16_t CVX_CUR_NOT_POSSIBLE = -19;
constexpr int16_t CVX_CUR_CANNOT_DELETE = -20;
constexpr int16_t CVX_CUR_CANNOT_WRITE = -25;
constexpr int16_t CVX_CUR_NOT_ACCESSIBLE = -31;
constexpr int16_t CVX_CUR_NOT_EDITING = -57;
constexpr int16_t CVX_CUR_INVALID_CONDITION = -44;
constexpr int16_t CVX_CUR_TRANSACTION_FAILED = -63;
constexpr int16_t CVX_CUR_ENGINE_ERROR = -100;
constexpr int16_t CVX_CUR_READ_ERROR = -201;

class TCvxCursor {
 public:
  static constexpr int32_t CVX_MAX_TABLE_HANDLES = 255;
  static constexpr int32_t CVX_MARKS_CAPACITY = 10000;

  // ATableHdl 0 makes an unregistered cursor. Session is not owned.
  TCvxCursor(uint16_t ATableHdl, ICvxCursorSession* Session, TCvxRltnIdx RltnIdx, const std::u16string& Name);
  // A cursor on Source's relation with a cloned accessor, Source's base
  // files and empty marks of its own.
  static std::unique_ptr<TCvxCursor> CreateClone(uint16_t ATableHdl, const TCvxCursor& Source);
  virtual ~TCvxCursor();
  TCvxCursor(const TCvxCursor&) = delete;
  TCvxCursor& operator=(const TCvxCursor&) = delete;

  // ---- Cursor table. Callers hold CursorTableLock () around a slot search,
  // the creation and the storing of a cursor.

  // Moves the cursor into the first empty slot and answers its handle; 0
  // when all 255 are taken (Cursor stays with the caller).
  static uint16_t RegisterHandle(std::unique_ptr<TCvxCursor>& Cursor);
  // Empties the cursor's slot and hands the cursor back.
  std::unique_ptr<TCvxCursor> UnregisterHandle();

  // ---- Properties
  ICvxCursorSession* Session() const { return FSession; }
  TCvxCatalog* Catalog() const { return FSession->Catalog(); }
  TCvxRltnIdx RltnIdx() const { return FRltnIdx; }
  int16_t DFNo() const { return FDFNo; }
  TCvxAccessor* Accessor() const { return FAccessor.get(); }
  TCvxRelation* Relation() const { return Catalog()->GetRelation(FRltnIdx); }
  uint16_t TableHdl() const { return FTableHdl; }
  TCvxFilterKind ActiveFilterKind() const { return FActiveFilterKind; }
  TCvxFilterKind UserFilterKind() const { return FUserFilterKind; }
  const TCvxRltnIdxSet& BaseFiles() const { return FBaseFiles; }
  int32_t CountMarks() const { return FUserBookmarks->Count(); }
  const std::u16string& Sorting() const { return FSorting; }
  TCvxTableCallback OnChangeProc() const { return FOnChangeProc; }
  void SetOnChangeProc(TCvxTableCallback Value) { FOnChangeProc = Value; }
  uint16_t PrimHdl() const { return FPrimaryTableHdl; }
  void SetPrimHdl(uint16_t Value) { FPrimaryTableHdl = Value; }

  // ---- Opening (virtual operations in slot order)
  virtual void Open();
  virtual void Close();

  // ---- Editing: 0 or a result of the interface's table
  virtual int16_t Append();
  virtual int16_t AppendDuplicate();
  // Appends a detail record whose link columns take the current values of
  // the master cursor in slot PrimaryHdl; -25 when no record can be added.
  virtual int16_t AppendLinked(int16_t PrimaryHdl);
  // IdInfo: the record-id index's level values separated by ",".
  virtual int16_t AppendWithIdInfo(const std::u16string& IdInfo);
  virtual int16_t AppendConfirm();
  virtual int16_t AppendCancel();
  virtual int16_t Edit();
  virtual int16_t EditConfirm();
  virtual int16_t EditCancel();
  virtual int16_t DeleteRecord();

  // ---- Navigation: First and Last answer 1, MoveBy and Next 0 on success;
  // -11 at the end of the data, -201 for other failures.
  int16_t First();
  int16_t Last();
  int16_t MoveBy(int32_t Delta);
  int16_t Next() { return MoveBy(1); }
  // -1 goes before the first record (0); a record valid in the access
  // answers its number.
  int32_t SetRecordNo(int32_t ARecordNo);
  int32_t RecordNo() const { return FAccessor->RecordNo(); }
  int32_t GetPhysicalRecordNo() const { return FAccessor->RecordNo(); }
  int32_t SetSequenceNo(int32_t SequenceNo);
  int32_t GetSequenceNo() { return FAccessor->SequenceNo(); }
  bool IsSequenced() const { return FAccessor->IsSequenced(); }
  int32_t RecordCount() { return FAccessor->RecordCount(); }
  int32_t RowCount() { return FAccessor->RecordCount(); }
  // Delta's sign gives the direction; Restart walks from the last or first
  // record. 1 on a marked record, -11 when none is reached, -31 without
  // the read lock.
  int16_t GotoMark(int32_t Delta, bool Restart);

  // ---- Records and fields (FieldNo 1-based; a nullptr record pointer is
  // the accessor's current record)
  void GetRecord(uint8_t* Buffer);
  void SetRecord(const uint8_t* Buffer);
  uint8_t* GetRecordPtr() { return FAccessor->RecordPtr(); }
  int32_t GetRecordSize() const { return Relation()->RecordSize(); }
  int32_t RecordSize() const { return GetRecordSize(); }
  int16_t GetRecordField(const uint8_t* RecordPtr, int32_t FieldNo, int16_t DataType, void* Buffer,
                         int32_t BufferLength, int32_t& Indicator);
  int16_t SetFieldAsString(uint8_t* RecordPtr, const std::u16string& FieldName, const std::string& AnsiText);
  int16_t SetFieldAsStringW(uint8_t* RecordPtr, const std::u16string& FieldName, const std::u16string& WideText);
  int32_t GetCountFields() const { return Relation()->ColumnCount(); }
  std::u16string GetFieldName(int32_t FieldNo) const { return Relation()->GetFieldName(FieldNo); }
  int32_t GetDataType(int32_t FieldNo) const { return Relation()->GetDataType(FieldNo); }
  int16_t GetFieldSpec(int32_t FieldNo, TCvxFieldSpec& FieldSpec);
  int32_t GetEnumValue(int32_t FieldNo, const std::u16string& Name) const {
    return Relation()->GetEnumValue(FieldNo, Name);
  }
  int16_t GetBaseField(int16_t FieldNo, std::u16string& TableName, std::u16string& ColumnName) {
    return Relation()->GetBaseField(FieldNo, TableName, ColumnName);
  }
  std::u16string GetPhysicalColumnName(int16_t FieldNo) { return Relation()->GetPhysicalColumnName(FieldNo); }
  int16_t GetLinkInfo(int32_t FieldNo, int32_t RecordId, std::u16string& Text);
  // Any of the append, edit and delete rights.
  bool CanModify() const { return (Relation()->Rights() & 7) != 0; }
  bool IsEditingRecord(TCvxRltnIdx ARltnIdx, int32_t ARecordNo) const;
  const TCvxRltnIdxSet& GetBrowseFiles() const { return TableBrowseFiles; }

  // ---- Blobs (memo, blob and wide-memo columns); -10 for a bad column,
  // -57 for a write outside edit mode, -100 for engine failures.
  int32_t InitGetBlob(int32_t FieldNo, int32_t MaxSize, int16_t& BlobType);
  int16_t GetBlobChunk(int32_t Start, int32_t Size, void* Blob);
  int16_t PerformGetBlob(void* Blob, int32_t Size);
  void DoneGetBlob() { FAccessor->DoneGetBlob(); }
  int16_t InitSetBlob(int32_t FieldNo, int32_t Size);
  int16_t SetBlobChunk(int32_t Start, int32_t Size, const void* Blob);
  void DoneSetBlob() { FAccessor->DoneSetBlob(); }
  int16_t SetBlob(int32_t FieldNo, const void* Blob, int32_t Size);

  // ---- Marks
  // RecNo outside 1..record count raises engine error 19.
  void AddMark(int32_t RecNo);
  void RemoveMark(int32_t RecNo);
  int16_t ToggleMark(int32_t RecNo);
  int16_t Unmark();
  void ClearMarks() { FUserBookmarks->Clear(); }
  bool IsMarked(int32_t RecNo) const { return RecNo > 0 && FUserBookmarks->Find(RecNo) >= 0; }
  void GetMarks(TCvxBookmarkList& Bookmarks) const { Bookmarks.CopyFrom(*FUserBookmarks); }
  // The marks as consecutive 32-bit values; their count.
  int32_t GetMarks(int32_t* Buffer) const;
  int16_t SortMarks(const std::u16string& SortOrder);
  void ExchangeMarks(TCvxAccessor& Accessor);

  // ---- Access, sort orders and ranges
  // Name: "" or "Nummer" record order, "Markierung" the marks, else an index.
  int16_t SetAccess(const std::u16string& Name, bool SwitchMarks);
  int16_t SetIndex(const std::u16string& IndexName, bool Reverse);
  int16_t SetSortOrder(const std::u16string& SortOrder);
  // Count <= 0: all levels of the current index.
  int16_t SetUserRange(const uint8_t* RangeLower, const uint8_t* RangeUpper, int16_t FieldCountStart,
                       int16_t FieldCountEnd);
  void ClearUserRange();

  // ---- The filter lists: pending (the marks) and active (the accessor's)
  int16_t ActivateFilter();
  void DeactivateFilter();
  void SetActiveFilter(TCvxFilterKind Kind, std::unique_ptr<TCvxCondition> Filter, bool SaveActive,
                       std::unique_ptr<TCvxBookmarkList> Bookmarks, const TCvxColumnNoList& WordFilterColumns,
                       const std::u16string& WordFilter);
  void ClearUserFilter();

  // ---- Filters, search and bulk operations (CvxCursorFilters.cpp). Texts
  // a user typed are compiled against a class library without file,
  // directory or system procedures.

  // A condition over the cursor's relation in the given syntax; the own
  // accessor supplies the record when UseOwnAccessor, else the catalog's
  // shared one. Mode bits 0x10 case-insensitive, 0x20 wildcards, 0x40 local
  // formats and native wildcards. Raises on a text that does not compile.
  std::unique_ptr<TCvxCondition> CompileFilter(const std::u16string& Source, TCvxExpressionSyntax Syntax,
                                               bool UseOwnAccessor, int16_t Mode);
  // Mode and 15: 1 static, 15 incremental filter, 3 unmark, 6 keep marked,
  // 7 mark matching records; Background: the pending side. Raises on failure.
  void SetUserSqlFilter(const std::u16string& FilterExpression, TCvxExpressionSyntax Syntax, int16_t Mode,
                        bool Background);
  void SetWordFilter(const std::u16string& AFilter, int16_t Mode, bool Background);
  // 1 found, 0 not, -44 for a failure; (Mode and 15) = 5 moves there.
  int16_t Locate(const std::u16string& FilterExpression, TCvxExpressionSyntax Syntax, int16_t Mode);
  // The visited records; raises on failure. Transaction: all or nothing.
  int32_t SearchAndReplace(const std::u16string& ConditionText, const std::u16string& ReplacementText,
                           TCvxCursorProgress ProgressFunc, bool Transaction);
  // 0 or the first failure; an answer 1 of the progress function stops.
  int16_t DeleteMarkedRecords(TCvxCursorProgress ProgressFunc, bool Transaction);
  // Mode 1 appends a destination record per record, destination column n
  // taking source column SourceColumns[n - 1] (0: none). The rows written,
  // or the failure; a break is engine error 114 with the rows written.
  int32_t ExportInto(TCvxCursor& Destination, const std::u16string& Selection,
                     const std::vector<int16_t>& SourceColumns, int16_t Mode, bool Transaction,
                     TCvxCursorProgress ProgressFunc);
  // 0 when the replacement compiles as SearchAndReplace compiles it.
  int16_t CheckReplacement(const std::u16string& ReplacementText);
  int32_t FindLinkedRecordId(int16_t FieldNo, const std::u16string& IdInfo, int16_t& MatchKind);
  // Whether the session's break flag is set (a progress answer sets it).
  bool BreakRequested() const;

  // ---- Master-detail links (CvxCursorLinks.cpp)

  // Links the cursor to the master cursor in slot ParentHdl (0 unlinks):
  // the cursor then shows the detail records of master record ParentRecNo,
  // in SortBy order. StaticLink: "detail[fields]=master[fields]", or a
  // Relation column as "table[column]=table[]"; empty uses the database's
  // link model. 0, or -31 when a table cannot be read-locked (the cursor
  // then shows no record), -16 for a master of another database, or the
  // negated engine code of the failure (stored as the last error).
  int16_t SetLink(int16_t ParentHdl, int32_t ParentRecNo, const std::u16string& StaticLink,
                  const std::u16string& SortBy);
  // Builds the link's list; the answer as SetLink's.
  int16_t ApplyLink(int16_t ParentHdl, int32_t ParentRecNo, const std::u16string& IndexSpecification,
                    const std::u16string& StaticLink);
  // Appends the two temporary links through a Relation column of RltnIdx
  // (a leading "$" dropped): 0, or -154 with last error 154.
  int16_t LinkRelationColumn(TCvxRltnIdx RltnIdx, const std::u16string& Spec);
  int16_t ParentTableHdl() const { return FParentTableHdl; }

  // ---- Position exchange with the catalog's shared accessor
  void AttachTable();
  void RestoreTable(TCvxAccessorSet& Context);

  // Rebuilds the lists when the relation changed; 1 then, else 0.
  int16_t Refresh(bool CheckNet);
  void CheckModifications();

  // ---- Listener entries, bound to the accessor's events
  void RecordDeleted(TCvxAccessor* Sender, int32_t DeletedRecordNo, int32_t MovedRecordNo);
  void RelationChanged() { FDirtyFlag = true; }
  void RelationEmptied() { FUserBookmarks->Clear(); }

  // Set by the interface when the cursor shows a Relation column's table.
  bool IsRelTable = false;

 private:
  TCvxCursor(uint16_t ATableHdl, ICvxCursorSession* Session, TCvxRltnIdx RltnIdx,
             std::unique_ptr<TCvxAccessor> Accessor);
  void BindAccessorEvents();
  void Rebuild();
  void ApplyUserRange();
  // The position after a post: the current record when valid, else the next,
  // prior or first one, else before the first.
  void RepairPosition();
  bool IsBlobColumn(int32_t FieldNo) const;
  bool IsValidFieldNo(int32_t FieldNo) const { return FieldNo >= 1 && FieldNo <= GetCountFields(); }
  // Uses the index covering FSorting (or the record order when none is set).
  void SetSortedAccess();
  int16_t SetFieldText(uint8_t* RecordPtr, const std::u16string& FieldName,
                       const std::function<int16_t(uint8_t*, int32_t)>& Store);
  // Combine mode 1 adds the records satisfying Condition, 6 keeps only those.
  void AddConditionBookmarks(TCvxCondition& Condition, TCvxBookmarkList& List, int16_t Mode);
  void ApplyWordFilter(const std::u16string& Text, const TCvxColumnNoList& Columns, int16_t Mode,
                       TCvxBookmarkList& List);
  void BuildStaticList(TCvxCondition* Condition, const std::u16string& WordFilter,
                       const TCvxColumnNoList& Columns, TCvxBookmarkList& List, int16_t Mode);
  void RefreshActiveStatic();
  void RefreshUserStatic();
  void UpdateListsAfterPost(bool WasEdit);
  void InsertCurrentRecord(TCvxBookmarkList& List, bool WasEdit);
  void RemoveCurrentRecord(TCvxBookmarkList& List, bool Move);
  // Does Condition hold for the record the cursor's accessor is on.
  bool HoldsForCurrent(TCvxCondition& Condition);
  void FreeFilterCondition(std::unique_ptr<TCvxCondition>& Condition) { Condition.reset(); }
  // The marks operations of SetUserSqlFilter on the pending side.
  void MarksOperation(TCvxCondition& Condition, int16_t Action);
  void SetBreak(bool Value) const;
  // Link steps: the temporary links of a link text, the access without a
  // parent in the model, the detail list, and the values a new detail
  // record takes from its master.
  int16_t AddLinkText(TCvxRltnIdx MasterIdx, const std::u16string& AliasName, const std::u16string& StaticLink);
  void SetUnlinkedAccess(const std::u16string& IndexSpecification);
  int16_t CollectDetails(TCvxAdlModel& Model, TCvxRltnIdx MasterIdx, int32_t ParentRecNo, TCvxSortDef* SortDef);
  int16_t SortDetails(TCvxQueryExecutionPlan& Plan, TCvxAccessor& Detail, TCvxSortDef& SortDef,
                      TCvxBookmarkList& List);
  void CopyLinkValues(TCvxAdlModel& Model, TCvxCursor& Master);

  ICvxCursorSession* FSession;
  TCvxRltnIdx FRltnIdx;
  int16_t FDFNo;
  std::unique_ptr<TCvxAccessor> FAccessor;
  TCvxTableCallback FOnChangeProc = nullptr;
  bool FDirtyFlag = false;
  uint16_t FTableHdl;
  int16_t FParentTableHdl = 0;
  uint16_t FPrimaryTableHdl = 0;
  int32_t FParentRecNo = 0;
  // The answer of the last link build, kept for SetLink.
  int16_t FLinkResult = 0;
  std::u16string FStaticLink;
  std::u16string FSorting;
  TCvxFilterKind FActiveFilterKind = tfkNone;
  std::unique_ptr<TCvxCondition> FActiveCondition;
  std::u16string FActiveWordFilter;
  TCvxColumnNoList FActiveWordFilterColumns;
  TCvxFilterKind FUserFilterKind = tfkNone;
  std::unique_ptr<TCvxCondition> FUserCondition;
  std::u16string FUserWordFilter;
  TCvxColumnNoList FUserWordFilterColumns;
  std::unique_ptr<TCvxBookmarkList> FUserBookmarks;
  std::unique_ptr<TCvxLongIndexInfo> FUserRangeLower;
  std::unique_ptr<TCvxLongIndexInfo> FUserRangeUpper;
  TCvxRltnIdxSet TableBrowseFiles{};
  TCvxRltnIdxSet FBaseFiles{};
};

// The cursor-table lock: re-entrant; held while a slot is searched and a new
// cursor created, stored and opened.
TkqCriticalSection& CursorTableLock();
// The cursor in a slot; nullptr for an empty slot or a handle outside 1..255.
TCvxCursor* GetCursor(int32_t Hdl);
// Closes and frees every cursor still in the table (program end).
void FreeAllCursors();

bool IsValidTableHdl(int32_t Hdl);
// Above 255 a remote handle (session x 256 + server index); else the session
// of the cursor's relation handle, 0 for an invalid handle.
int16_t TableHdlToSessionHdl(int32_t Hdl);
ICvxCursorSession* TableHdlToLocalSession(int32_t Hdl);
