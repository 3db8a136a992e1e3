/* The flat engine interface as a C library (libcvxengine.so): plain
 * functions over 16-bit handles, zero-terminated UTF-16 strings, caller
 * buffers and fixed-size records. Every function answers 0 or a count on
 * success and a negative code of the result table (CvxGetErrorMsg, the
 * CVX_R_ names below) on failure; a few pass an engine code through. No
 * exception leaves a function.
 *
 * Order of calls: CvxCreateSession, then CvxSessCreateDatabase or
 * CvxSessOpenDb (once: a session with an open database refuses another
 * open with -19 until CvxSessCloseDb), then tables (CvxSessOpenTable gives
 * a relation handle, CvxTableCreate a cursor on it) and statements; last
 * CvxSessCloseDb and CvxSessDelete, which also free the session's cursors
 * and statements.
 *
 * The last error: the engine's detail of the session's last call
 * (CvxSessGetLastError, CvxSessGetLastErrorPos). Each call on a session
 * clears it when it starts, so it never shows an earlier call's failure; a
 * failure without engine detail (a short buffer, a bad handle) leaves code
 * 0, and a call that stops on the host's request (a progress callback)
 * answers its count with the cancellation as the last error. Reading it
 * (the two functions above and CvxStmtGetErrorPos) keeps it.
 *
 * Threads: a session and its handles serve one thread at a time. A call
 * made while another thread is inside the same session is refused with
 * -19 and changes nothing; calls from a callback on the session's own
 * thread are served. Creating sessions, cursors and statements is safe
 * from several threads.
 *
 * Limits: 100 sessions (-53 beyond), 255 open relations per session,
 * 255 cursors and 255 statements per process (-2 beyond, the last error
 * names the limit); column names of 40 characters, table names whose
 * files fit a file name of 255 bytes (UTF-8); CvxSessOpenDb's CacheSize
 * 0..2097151 KB (-53 otherwise). */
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

/* ---- Result codes a host can get (CvxGetErrorMsg gives each one's text;
 * -59's text leaves out the row and column, which CvxStmtGetErrorPos
 * gives). */
#define CVX_R_OK 0
#define CVX_R_CANNOT_OPEN_TABLE (-1)
#define CVX_R_OUT_OF_MEMORY (-2) /* also: 255 cursors, statements or relations reached */
#define CVX_R_CANNOT_OPEN_MODULE (-3)
#define CVX_R_RECORD_INVALID (-5)
#define CVX_R_INVALID_EXPRESSION (-7)
#define CVX_R_UNKNOWN_COLUMN (-10)
#define CVX_R_NO_RECORD (-11)
#define CVX_R_WRONG_PASSWORD (-12)
#define CVX_R_CANNOT_CREATE_TABLE (-14)
#define CVX_R_INVALID_ACCESS (-15)
#define CVX_R_NO_INDEX (-16)
#define CVX_R_INVALID_RELATION (-17)
#define CVX_R_INVALID_INDEX_DEFINITION (-18)
#define CVX_R_NOT_IN_THIS_CONTEXT (-19) /* also: another thread is inside the session */
#define CVX_R_CANNOT_DELETE_RECORD (-20)
#define CVX_R_RESTRUCTURE_FAILED (-21)
#define CVX_R_NO_RECORD_ID (-22)
#define CVX_R_WRONG_COLUMN_TYPE (-23)
#define CVX_R_CANNOT_WRITE_RECORD (-25)
#define CVX_R_NOT_UNIQUE (-26)
#define CVX_R_INDEX_IN_USE (-27)
#define CVX_R_READ_ONLY (-30)
#define CVX_R_NOT_NOW (-31)
#define CVX_R_INDEX_NOT_AVAILABLE (-32)
#define CVX_R_RECORD_NULL (-33)
#define CVX_R_RECORD_UNCHANGED (-38)
#define CVX_R_NO_PROCEDURE (-40)
#define CVX_R_NO_MODULE (-41)
#define CVX_R_PROCEDURE_EXISTS (-42)
#define CVX_R_INVALID_IDENTIFIER (-43)
#define CVX_R_INVALID_CONDITION (-44)
#define CVX_R_RELATION_OPEN (-45)
#define CVX_R_SQL_FAILED (-46) /* also: CvxStmtExecute before CvxStmtPrepare */
#define CVX_R_TABLE_LOCKED (-47)
#define CVX_R_CANNOT_DELETE_INDEX (-48)
#define CVX_R_CANNOT_CLOSE_RELATION (-49)
#define CVX_R_INVALID_JOIN (-50)
#define CVX_R_CANNOT_DELETE_TABLE (-51)
#define CVX_R_NO_RELATION_TABLE (-52)
#define CVX_R_CANNOT_CREATE_SESSION (-53) /* also: no server answers a remote location */
#define CVX_R_CANNOT_CREATE_DATABASE (-54)
#define CVX_R_BLOB_TRANSFER_ACTIVE (-55)
#define CVX_R_NO_BLOB_TRANSFER (-56)
#define CVX_R_NOT_EDITING (-57)
#define CVX_R_DATABASE_NOT_FOUND (-58)
#define CVX_R_SQL_SYNTAX (-59)
#define CVX_R_CANNOT_EXECUTE (-60)
#define CVX_R_COMPILER_ERROR (-61)
#define CVX_R_PROGRAM_ERROR (-62)
#define CVX_R_TRANSACTION_FAILED (-63)
#define CVX_R_CANNOT_PREPARE (-64)
#define CVX_R_ENGINE_ERROR (-100)
#define CVX_R_INVALID_TABLE (-101)
#define CVX_R_GENERAL_ERROR (-102)
#define CVX_R_BUFFER_TOO_SMALL (-103)
#define CVX_R_INVALID_STATEMENT (-104)
#define CVX_R_INVALID_SESSION (-105)
#define CVX_R_SERVER_TIMEOUT (-106)
#define CVX_R_NOT_SUPPORTED_REMOTE (-107)
#define CVX_R_COMMUNICATION_ERROR (-108)
#define CVX_R_READ_ERROR (-201)
#define CVX_R_VERSION_MISMATCH (-202)
#define CVX_R_UNSPECIFIED (-203)
#define CVX_R_EXPORT_FAILED (-204)
#define CVX_R_IMPORT_FAILED (-205)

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
/* Blob, memo and wide-memo values. A blob column's value starts with its
 * 2-byte blob type, low byte first (the content kind, TCvxBlobFormat; bit 0
 * set marks a linked file), followed by the contents: CvxTableSetBlob takes
 * the value with those 2 bytes. CvxTableInitGetBlob answers the size of the
 * contents without them and stores the type in *BlobType, an unsigned
 * 16-bit value (read it as uint16_t); CvxTablePerformGetBlob then copies
 * the contents. Memo values are bytes of the engine's code page and wide
 * memo values UTF-16 units (an even Size), both without a type. */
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
