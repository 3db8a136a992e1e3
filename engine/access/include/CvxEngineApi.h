/* The flat engine interface as a C library (libcvxengine.so): plain
 * functions over 16-bit handles, zero-terminated UTF-16 strings, caller
 * buffers and fixed-size records. Every function answers 0 or a count on
 * success and a negative code of the result table (CvxGetErrorMsg) on
 * failure; the engine's detail is the session's last error
 * (CvxSessGetLastError). No exception leaves a function. A session and its
 * handles are used by one thread at a time; creating sessions, cursors and
 * statements is safe from several threads. */
#ifndef CVX_ENGINE_API_H
#define CVX_ENGINE_API_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef char16_t TCvxChar;
typedef uint8_t TCvxBool;

/* ---- Parameter records. A text field of n code units holds at most n - 1
 * characters and a terminating zero. Natural C alignment, little-endian. */

typedef struct TCvxNetParams {
  TCvxChar NetDirs[256];
  TCvxChar PrivateDir[256];
  uint32_t StationNo;
  TCvxChar StationName[41];
  TCvxChar ReadOnlyDirs[256];
  int32_t ServerTimeout;
} TCvxNetParams;

typedef struct TCvxDatabaseInfo {
  int16_t ManagementLevel;
  int16_t EncryptionMethod;
} TCvxDatabaseInfo;

typedef struct TCvxTableInfo {
  TCvxChar FileName[256];
  int16_t Level;
  TCvxChar Language[41];
  uint8_t EncryptionMethod;
  int32_t Capacity;
} TCvxTableInfo;

/* The engine declares these three itself; its sources define
 * CVX_ENGINE_RECORDS_DECLARED and check the layout against the sizes here. */
#define CVX_FIELD_SPEC_SIZE 4612
#define CVX_TABLE_USAGE_USER_INFO_SIZE 276000
#define CVX_TABLE_USAGE_SIZE (32 + CVX_TABLE_USAGE_USER_INFO_SIZE)
#ifndef CVX_ENGINE_RECORDS_DECLARED
typedef struct TCvxFieldSpec {
  int16_t No;
  TCvxChar Name[41];
  uint8_t Options;
  TCvxChar RangeOrFormula[256];
  TCvxChar SelectOrLink[2001];
  int16_t FldType;
  int32_t Param;
  int16_t InternalPosition;
  int16_t InternalSize;
} TCvxFieldSpec;

typedef struct TCvxTableUsage {
  int32_t ItemCount, UserCount, ReadCount, UpgradeCount, WriteCount, WaitCount, WaitWriteCount, UpdateCount;
  uint8_t UserInfo[CVX_TABLE_USAGE_USER_INFO_SIZE];
} TCvxTableUsage;

typedef struct TCvxKeySpec {
  TCvxBool IsPrimaryKey;
  TCvxChar Name[41];
  TCvxChar Fields[256];
} TCvxKeySpec;
#endif

typedef struct TCvxCheckSpec {
  int16_t ConstraintType;
  TCvxChar Name[41];
  TCvxChar SearchCondition[256];
} TCvxCheckSpec;

typedef struct TCvxIntegrityRuleSpec {
  TCvxChar Name[41];
  TCvxChar MasterTable[45];
  TCvxChar MasterIndexSpec[256];
  TCvxChar IndexSpec[256];
  int16_t InsertAction;
  int16_t UpdateAction;
  int16_t DeleteAction;
} TCvxIntegrityRuleSpec;

typedef struct TCvxFullTextIndexSpec {
  TCvxChar Name[41];
  TCvxChar Fields[1024];
  TCvxChar Separators[1024];
  TCvxChar Dictionary[41];
} TCvxFullTextIndexSpec;

typedef struct TCvxFullTextDefinition {
  TCvxChar IndexTable[45];
  TCvxChar Relation[41];
  TCvxChar FieldList[256];
  TCvxChar ExtendedCharSet[256];
  TCvxChar ContraIndex[256];
  TCvxBool ContraIndexIsAnsi;
  TCvxChar MaskField[41];
  int32_t MaxReference;
  int32_t WorkStep;
  TCvxBool UseExistingIndexTable;
  TCvxBool IncludeNewWords;
  TCvxBool ScanHtml;
  TCvxBool ScanRTF;
  TCvxBool MinimalMode;
  int32_t RecordsRead;
  int32_t SizeOfIndexTable;
  int32_t SizeOfRelTable;
} TCvxFullTextDefinition;

typedef struct TCvxFullTextSearch {
  TCvxChar IndexTable[45];
  TCvxChar RelationList[256];
  TCvxChar Expression[256];
  TCvxChar ExtendedCharSet[256];
  TCvxChar Operators[4];
  int16_t Mask;
} TCvxFullTextSearch;

typedef struct TCvxRltnInfo {
  int32_t nRecs;
  uint16_t nFields;
  uint16_t RecSize;
  int32_t FSize;
  int32_t TotalSize;
  TCvxBool MemoOkay;
  TCvxBool BlobOkay;
} TCvxRltnInfo;

typedef struct TCvxIndexInfoBlock {
  TCvxChar Name[45];
  uint16_t KeySize;
  uint16_t Order;
  uint16_t Height;
  int64_t Cap;
  int32_t PageSize;
} TCvxIndexInfoBlock;

/* ---- Callbacks (called on the thread that made the engine call) */

/* Answer 1 asks the running operation to stop where it can. */
typedef int16_t (*TCvxProgressFuncPtr)(int32_t Achieved, int32_t Total);
#ifndef CVX_ENGINE_RECORDS_DECLARED
typedef TCvxProgressFuncPtr TCvxProgressFunc;
#endif
typedef int16_t (*TCvxProgressFunc2)(int32_t Achieved, int32_t Total, void* Param);
/* Fill Key (at most 80 characters and a zero) and answer 0 to try it; any
 * other answer gives up. */
typedef int16_t (*TCvxPasswordCallback)(int16_t SessHdl, const TCvxChar* TableName, TCvxChar* Key);
/* A record was deleted and the relation's last record moved into its place. */
typedef void (*TCvxTableCallback)(uint16_t SessHdl, uint16_t TableHdl, int32_t DeletedRecNo, int32_t MovedRecNo);

/* ---- Frame */
int16_t CvxGetVersion(void);
int16_t CvxGetCurrentTableLevel(void);
int16_t CvxGetErrorMsg(int16_t ErrorCode, TCvxChar* ErrorMsg, int16_t MaxLen);
/* 1 local, 2 remote, -1 invalid. */
int16_t SessionHandleKind(int16_t SessHdl);
int16_t RelationHandleKind(int16_t RltnHdl);
int16_t TableHandleKind(int16_t TableHdl);
int16_t StatementHandleKind(int16_t StmtHdl);

/* ---- Sessions and databases */
int16_t CvxCreateSession(const TCvxChar* Location);
int16_t CvxSessDelete(int16_t SessHdl);
int16_t CvxSessCreateDatabase(int16_t SessHdl, int16_t DbType, const TCvxChar* DbName, int16_t ManagementLevel,
                              int16_t SecurityLevel, const TCvxChar* Key);
int16_t CvxSessDeleteDatabase(int16_t SessHdl, const TCvxChar* DbName, const TCvxChar* Key);
int16_t CvxSessOpenDb(int16_t SessHdl, const TCvxChar* Location, const TCvxChar* UserName, const TCvxChar* Password,
                      int32_t CacheSize, int16_t Attributes);
int16_t CvxSessCloseDb(int16_t SessHdl);
int16_t CvxSessBackupDatabase(int16_t SessHdl, int16_t DbType, const TCvxChar* BackupPath);
int16_t CvxSessCompressDatabase(int16_t SessHdl);
int16_t CvxSessGetDbInfo(int16_t SessHdl, TCvxDatabaseInfo* DbInfo);
int16_t CvxSessIsSingleFile(int16_t SessHdl);
int16_t CvxSessBeginTransaction(int16_t SessHdl);
int16_t CvxSessCancelTransaction(int16_t SessHdl);
int16_t CvxSessEndTransaction(int16_t SessHdl);
int16_t CvxSessGetIsolationLevel(int16_t SessHdl);
int16_t CvxSessSetSettings(int16_t SessHdl, TCvxBool CaseSensitive, TCvxBool CaretSwitch, TCvxBool AutoCreateIndexes,
                           int32_t LockingTimeout);
int16_t CvxSessSetSystemSettings(int16_t SessHdl, int32_t IndPageSize, int32_t BlobBlockSize);
int16_t CvxSessSetLogLevel(int16_t SessHdl, int16_t Level);
int16_t CvxSessSetNetParams(int16_t SessHdl, const TCvxNetParams* NetParams);
int16_t CvxSessGetDefaultNetParams(int16_t SessHdl, TCvxNetParams* NetParams);
int16_t CvxSessSetPasswordCallback(int16_t SessHdl, TCvxPasswordCallback Callback);
int16_t CvxSessGetLastError(int16_t SessHdl, int16_t* ErrCode, TCvxChar* ErrMsg, int16_t MaxLen);
int16_t CvxSessGetLastErrorPos(int16_t SessHdl, TCvxChar* ErrMsg, int16_t MaxLen);
/* Statements are created by the statement functions; deleting frees one. */
int16_t CvxStmtDelete(int16_t StmtHdl);

/* ---- Session-level table functions */
int16_t CvxSessCreateTable(int16_t SessHdl, const TCvxTableInfo* TableInfo, const TCvxChar* Password,
                           const TCvxFieldSpec* FieldSpecs, int16_t FieldCount, const TCvxKeySpec* KeySpecs,
                           int16_t KeyCount, const TCvxCheckSpec* CheckSpecs, int16_t CheckCount,
                           const TCvxIntegrityRuleSpec* RuleSpecs, int16_t RuleCount);
int16_t CvxSessOpenTable(int16_t SessHdl, const TCvxChar* TableName, const TCvxChar* Key, uint16_t Rights,
                         TCvxBool WithRelTables, TCvxBool Force);
int16_t CvxSessAddTable(int16_t SessHdl, const TCvxChar* TablePath);
int16_t CvxSessCloseUnneededTables(int16_t SessHdl);
int16_t CvxSessCheckTable(int16_t SessHdl, int16_t RltnHdl, TCvxProgressFuncPtr ProgFun);
int16_t CvxSessDeleteTable(int16_t SessHdl, const TCvxChar* APathName, const TCvxChar* AKey);
int16_t CvxSessExistsTable(int16_t SessHdl, const TCvxChar* TableName);
int16_t CvxSessFindRltnHdl(int16_t SessHdl, const TCvxChar* Name);
int32_t CvxSessGetTableNames(int16_t SessHdl, TCvxChar* TableNames, int32_t MaxLen);
int16_t CvxSessRegisterModifications(int16_t SessHdl);
int16_t CvxSessRemoveTable(int16_t SessHdl, const TCvxChar* TableName);
int16_t CvxSessRenameTable(int16_t SessHdl, const TCvxChar* OldTableName, const TCvxChar* NewTableName,
                           const TCvxChar* Key);

/* ---- Relation functions */
int16_t CvxRltnGetName(int16_t RltnHdl, TCvxChar* Name, int16_t TextLen, TCvxBool FullName);
int16_t CvxRltnGetTableInfo(int16_t RltnHdl, TCvxTableInfo* TableInfo);
int32_t CvxRltnRecordCount(int16_t RltnHdl);
int16_t CvxRltnClose(int16_t RltnHdl);
int16_t CvxRltnActivateEditLocks(int16_t RltnHdl, TCvxBool Value);
int16_t CvxRltnGetIndexNames(int16_t RltnHdl, TCvxChar* Names, int16_t MaxLen);
int16_t CvxRltnGetIndexDesc(int16_t RltnHdl, const TCvxChar* Name, TCvxChar* Desc, int16_t MaxLen, TCvxBool Readable,
                            TCvxBool IncludeLen);
int16_t CvxRltnGetRealIndexName(int16_t RltnHdl, const TCvxChar* IndexName, TCvxChar* RealIndexName, int16_t MaxLen);
int16_t CvxRltnCreateIndex(int16_t RltnHdl, const TCvxChar* Name, const TCvxChar* Desc, TCvxBool MustBeUnique,
                           int32_t Capacity, TCvxProgressFuncPtr ProgFun);
int16_t CvxRltnDeleteIndex(int16_t RltnHdl, const TCvxChar* Name);
int16_t CvxRltnRefreshIndex(int16_t RltnHdl, const TCvxChar* IndexName, TCvxProgressFuncPtr ProgFun);
int16_t CvxRltnRecalcAutoInc(int16_t RltnHdl);
int16_t CvxRltnGetCheckCount(int16_t RltnHdl);
int16_t CvxRltnGetCheckSpec(int16_t RltnHdl, int16_t Index, TCvxCheckSpec* CheckSpec);
int16_t CvxRltnGetIntegrityRuleCount(int16_t RltnHdl);
int16_t CvxRltnGetIntegrityRuleSpec(int16_t RltnHdl, int16_t Index, TCvxIntegrityRuleSpec* IntegrityRuleSpec);
int16_t CvxRltnGetParentRltn(int16_t RltnHdl, TCvxChar* ParentFields, TCvxChar* ChildFields, int16_t ParentMaxLen,
                             int16_t ChildMaxLen);
int16_t CvxRltnGetMasterLink(int16_t RltnHdl, int16_t MasterRltnHdl, TCvxChar* ParentIndexDesc,
                             TCvxChar* ChildIndexDesc, int16_t ParentMaxLen, int16_t ChildMaxLen);
int16_t CvxRltnGetRelationTableName(int16_t RltnHdl, const TCvxChar* FieldName, TCvxChar* TableName, int16_t MaxLen);
int16_t CvxRltnGetFullTextIndexCount(int16_t RltnHdl);
int16_t CvxRltnGetFulltextIndexSpec(int16_t RltnHdl, int16_t IndexNo, TCvxFullTextIndexSpec* FulltextSpec);
int16_t CvxRltnCreateFullTextIndex(int16_t RltnHdl, TCvxFullTextDefinition* FullTextDefinition,
                                   TCvxProgressFuncPtr Progress);
int16_t CvxRltnCreateFullTextIndex2(int16_t RltnHdl, const TCvxChar* Name, const TCvxChar* Fields,
                                    const TCvxChar* Dictionary, const TCvxChar* Separators,
                                    TCvxProgressFunc2 ProgressFunc, void* ProgressParam);
int16_t CvxRltnRefreshFullTextIndex(int16_t RltnHdl, const TCvxChar* IndexName, TCvxProgressFunc2 ProgressFunc,
                                    void* ProgressParam);
int16_t CvxRltnDeleteFulltextIndex(int16_t RltnHdl, const TCvxChar* IndexName);
int16_t CvxRltnFullTextIndexGetIndexNames(int16_t RltnHdl, TCvxChar* Names, int16_t MaxLen);
int16_t CvxRltnFullTextIndexGetRelationNames(int16_t RltnHdl, int16_t IndexHdl, TCvxChar* Names, int16_t MaxLen);

/* ---- Table (cursor) functions */
int16_t CvxTableCreate(int16_t RltnHdl, const TCvxChar* Name);
int16_t CvxTableDelete(int16_t TableHdl);
int16_t CvxTableCreateRelTable(int16_t TableHdl, const uint8_t* RecordBuf, const TCvxChar* AFieldName);
int16_t CvxTableLink(int16_t TableHdl, int16_t ParentHdl, int32_t ParentRecNo, const TCvxChar* AStaticLink,
                     const TCvxChar* ASortBy);
int16_t CvxTableSetChangeCallback(int16_t TableHdl, TCvxTableCallback Callback);
int32_t CvxTableFirst(int16_t TableHdl);
int32_t CvxTableLast(int16_t TableHdl);
int32_t CvxTableMoveBy(int16_t TableHdl, int32_t Delta);
int32_t CvxTableGetRecordNo(int16_t TableHdl);
int32_t CvxTableSetRecNo(int16_t TableHdl, int32_t RecNo);
int32_t CvxTableGetSequenceNo(int16_t TableHdl);
int32_t CvxTableSetSequenceNo(int16_t TableHdl, int32_t SequenceNo);
int32_t CvxTableGetRowCount(int16_t TableHdl);
int16_t CvxTableIsSequenced(int16_t TableHdl);
int32_t CvxTableGotoMark(int16_t TableHdl, int32_t Delta, TCvxBool Restart);
int16_t CvxTableRefresh(int16_t TableHdl, TCvxBool CheckNet);
int16_t CvxTableGetRecordSize(int16_t TableHdl);
int16_t CvxTableGetRecord(int16_t TableHdl, uint8_t* Buffer, int32_t RecBufSize);
int16_t CvxTableSetRecord(int16_t TableHdl, const uint8_t* Buffer, int32_t RecBufSize);
int16_t CvxTableAppend(int16_t TableHdl);
int16_t CvxTableAppendDuplicate(int16_t TableHdl);
int16_t CvxTableAppendLinked(int16_t TableHdl, int16_t PrimaryHdl);
int16_t CvxTableAppendConfirm(int16_t TableHdl);
int16_t CvxTableAppendCancel(int16_t TableHdl);
int16_t CvxTableEdit(int16_t TableHdl);
int16_t CvxTableEditConfirm(int16_t TableHdl);
int16_t CvxTableEditCancel(int16_t TableHdl);
int16_t CvxTableDeleteRecord(int16_t TableHdl);
int16_t CvxTableCanModify(int16_t TableHdl);
int16_t CvxTableEmpty(int16_t TableHdl);
int32_t CvxTableGetAutoNo(int16_t TableHdl);
int16_t CvxTableSetAutoNo(int16_t TableHdl, int32_t AutoNo);
int16_t CvxTableSetNextRecordId(int16_t TableHdl, int16_t FieldNo, int32_t RecordId);
int16_t CvxTableChangeRelEntry(int16_t TableHdl, int32_t PrimAutoNo, int32_t OldAutoNo, int32_t NewAutoNo);
int16_t CvxTableGetNumFields(int16_t TableHdl);
int16_t CvxTableGetFieldSpec(int16_t TableHdl, int16_t FieldNo, TCvxFieldSpec* FieldSpec);
int16_t CvxTableGetDataType(int16_t TableHdl, int16_t FieldNo);
int16_t CvxTableGetEnumValue(int16_t TableHdl, int16_t FieldNo, const TCvxChar* EnumStr);
int16_t CvxTableGetFieldNo(int16_t TableHdl, const TCvxChar* Name);
int16_t CvxTableGetLinkInfo1(int16_t TableHdl, int16_t FieldNo, int32_t RecordId, TCvxChar* LinkInfo, int16_t MaxLen);
int32_t CvxTableFindLinkedRecordId(int16_t TableHdl, int16_t FieldNo, const TCvxChar* IdInfo, int16_t* MatchKind);
int16_t CvxTableGetRltnHdl(int16_t TableHdl);
int16_t CvxTableGetRltnName(int16_t TableHdl, TCvxChar* RltnName, int16_t MaxLen, TCvxBool FullName);
int16_t CvxTableGetRltnVersion(int16_t TableHdl);
int16_t CvxTableGetUsage(int16_t TableHdl, TCvxTableUsage* TableUsage);
int32_t CvxTableInitGetBlob(int16_t TableHdl, int16_t FieldNo, int32_t MaxSize, int16_t* BlobType);
int16_t CvxTablePerformGetBlob(int16_t TableHdl, void* Blob, int32_t Size);
int16_t CvxTableSetBlob(int16_t TableHdl, int16_t FieldNo, const void* Blob, int32_t Size);
int16_t CvxTableGetAccess(int16_t TableHdl, TCvxChar* AccessName, int16_t TextLen);
int16_t CvxTableSetIndex(int16_t TableHdl, const TCvxChar* IndexName, TCvxBool Reverse);
int16_t CvxTableSetSortOrder(int16_t TableHdl, const TCvxChar* SortOrder);
int16_t CvxTableCompareBookmarks(int16_t TableHdl, const TCvxChar* IndexName, int32_t Bookmark1, int32_t Bookmark2);
int16_t CvxTableSetRange(int16_t TableHdl, const uint8_t* RangeLower, const uint8_t* RangeUpper, int32_t BufferSize,
                         int16_t FieldCountStart, int16_t FieldCountEnd);
int16_t CvxTableClearRange(int16_t TableHdl);
int16_t CvxTableSetSQLFilter(int16_t TableHdl, const TCvxChar* SQLFilter, int16_t Mode, TCvxBool Background);
int16_t CvxTableActivateFilter(int16_t TableHdl, TCvxBool Active);
int16_t CvxTableSetWordFilter(int16_t TableHdl, const TCvxChar* FulltextIndexName, const TCvxChar* Words, int16_t Mode);
int16_t CvxTableMarkFullText(int16_t TableHdl, const TCvxFullTextSearch* FullTextSearch, TCvxBool AndMarks,
                             TCvxProgressFuncPtr ProgressFunc);
int32_t CvxTableLocateRec2(int16_t TableHdl, const TCvxChar* IndexName, const uint8_t* RecordBuffer,
                           int16_t IndexItemCount, TCvxBool* ExactMatch);
int16_t CvxTableLocateRec3(int16_t TableHdl, const TCvxChar* SearchCondition, int16_t Mode);
int32_t CvxTableReplace(int16_t TableHdl, const TCvxChar* Selection, const TCvxChar* Replacement,
                        TCvxProgressFuncPtr ProgressFunc, TCvxBool Transaction);
int16_t CvxTableCheckReplacement(int16_t TableHdl, const TCvxChar* Replacement);
int16_t CvxTableAddMark(int16_t TableHdl, int32_t RecNo);
int16_t CvxTableRemoveMark(int16_t TableHdl, int32_t RecNo);
int16_t CvxTableIsMarked(int16_t TableHdl, int32_t RecNo);
int16_t CvxTableUnmark(int16_t TableHdl);
int16_t CvxTableDeleteMarkedRecs(int16_t TableHdl, TCvxProgressFuncPtr ProgressFunc, TCvxBool Transaction);
int16_t CvxTableLock(int16_t TableHdl, int16_t LockType, int32_t TimeOut);
int16_t CvxTableUnlock(int16_t TableHdl, int16_t LockType);

#ifdef __cplusplus
}
#endif

/* Statements, tokenizing, evaluation, procedure runs and the print adapter. */
#include "CvxEngineApiStmt.h"
/* Export and import of rows. */
#include "CvxEngineApiExchange.h"

#endif
