// The remote session: a session of the flat interface whose database lives
// in a database server process reached over the local named pipe. Every
// method sends one request and reads one reply (two full-text requests read
// progress reports first) and returns the reply's result; handles are
// re-coded between the client's and the server's numbering. Owned by the
// session registry; one thread at a time, the session locks nothing.
// Failures: every request method answers a result code and never raises
// (-106 when nothing could be sent or received, -108 for a malformed reply);
// only the server-level methods 2..11 raise ERtlException, as a server
// administration tool expects. Split over CvxRemoteSession.cpp (frame,
// server and session requests), CvxRemoteRelation.cpp (relations) and
// CvxRemoteTable.cpp (tables, blobs, statements).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/access/api/CvxFlatApi.h"
#include "engine/access/remote/CvxFormatter.h"
#include "engine/access/remote/CvxNamedPipe.h"
#include "engine/foundation/CvxSession.h"

// The name under which database servers listen.
inline constexpr char16_t CVX_SERVER_PIPE_NAME[] = u"CorvoDBServer6";
// Request and reply kinds of the frame.
constexpr int16_t CVX_MSG_REQUEST = 1;
constexpr int16_t CVX_MSG_REPLY = 2;
constexpr int16_t CVX_MSG_PROGRESS = 4;
// The message buffer's first capacity.
constexpr int32_t CVX_REMOTE_BUFFER_SIZE = 8192;
// Blob chunks read and written per request.
constexpr int32_t CVX_REMOTE_GET_CHUNK = 4096;
constexpr int32_t CVX_REMOTE_SET_CHUNK = 32768;
// The interface results of a broken and of a malformed exchange.
constexpr int16_t CVX_REMOTE_NO_REPLY = -106;
constexpr int16_t CVX_REMOTE_BAD_REPLY = -108;

// Request codes, named after the method that sends them.
namespace CvxRq {
enum : int16_t {
  CreateSession = 1,
  GetVersion = 2,
  GetErrorMsg = 3,
  GetHomeDirectory = 4,
  SetHomeDirectory = 5,
  GetLogLevel = 6,
  SetLogLevel = 7,
  GetThreadCount = 8,
  SetThreadCount = 9,
  GetDatabaseNames = 10,
  SetDatabaseNames = 11,
  SessCreateDatabase = 1000,
  SessOpenDb = 1001,
  SessCloseDb = 1002,
  SessDelete = 1003,
  SessIsSingleFile = 1004,
  SessGetTableNames = 1006,
  SessGetRltnHdl = 1007,
  SessSetPrimaryRltn = 1008,
  SessGetLastError = 1009,
  SessGetLastErrorPos = 1010,
  SessOpenTable = 1011,
  SessRenameTable = 1012,
  SessSetSystemSettings = 1013,
  SessBeginTransaction = 1015,
  SessCancelTransaction = 1016,
  SessEndTransaction = 1017,
  SessAddTable = 1018,
  SessCheckStaticLink = 1019,
  SessCloseUnneededTables = 1020,
  SessDeleteTable = 1021,
  SessExistsTable = 1022,
  SessCheckTable = 1023,
  SessCompressDatabase = 1024,
  SessDeleteDatabase = 1025,
  SessGetDbInfo = 1026,
  SessGetStaticLinks = 1027,
  SessRemoveTable = 1028,
  SessCopyStructure = 1029,
  SessTokenizeSelection = 1030,
  SessCreateTable = 1031,
  CheckIndexDescription = 1032,
  IndexGetInfo = 1033,
  SessSetNetParams = 1039,
  SessFindRltnHdl = 1040,
  SessSetSettings = 1041,
  SessCreateStatement = 1042,
  SessTokenize = 1050,
  EnableBreak = 1054,
  SessGetDefaultNetParams = 1055,
  SetProjectDir = 1056,
  SessBackupDatabase = 1057,
  RltnGetName = 2000,
  RltnGetParentRltn = 2001,
  RltnRestructure = 2004,
  RltnGetCheckCount = 2005,
  RltnGetCheckSpec = 2006,
  RltnGetFullTextIndexCount = 2007,
  RltnGetFulltextIndexSpec = 2008,
  RltnGetIndexNames = 2009,
  RltnFullTextIndexGetIndexNames = 2010,
  RltnGetIndexDesc = 2011,
  RltnCreateIndex = 2012,
  RltnDeleteIndex = 2013,
  RltnGetTableInfo = 2015,
  RltnDeleteFulltextIndex = 2016,
  RltnGetIntegrityRuleCount = 2017,
  RltnGetIntegrityRuleSpec = 2018,
  RltnGetMasterLink = 2019,
  RltnRefreshIndex = 2020,
  RltnIsAdlRltn = 2021,
  RltnCreateFullTextIndex = 2022,
  RltnCreateFullTextIndex2 = 2023,
  RltnRefreshFullTextIndex = 2024,
  RltnRecordCount = 2025,
  RltnFullTextIndexGetRelationNames = 2026,
  RltnGetInfo = 2027,
  RltnClose = 2028,
  RltnGetRelationTableName = 2030,
  RltnActivateEditLocks = 2033,
  TableCreate = 3000,
  TableDelete = 3001,
  TableAppend = 3002,
  TableAppendConfirm = 3003,
  TableAppendCancel = 3004,
  TableDeleteRecord = 3005,
  TableEdit = 3006,
  TableEditConfirm = 3007,
  TableEditCancel = 3008,
  TableFindLinkedRecordId = 3009,
  TableGetAccess = 3010,
  TableGetAccessIndex = 3011,
  TableGetNumFields = 3014,
  TableGetRowCount = 3015,
  TableFirst = 3019,
  TableLast = 3020,
  TableMoveBy = 3021,
  TableGetRecordNo = 3022,
  TableMark = 3023,
  TableSetRecNo = 3024,
  TableGetFieldSpec = 3025,
  TableAppendWithIDInfo = 3027,
  TableAppendLinked = 3028,
  TableBatchMove = 3029,
  TableRecalc = 3030,
  TableClearRange = 3031,
  TableClone = 3032,
  TableCompareBookmarks = 3033,
  TableSetMarks = 3034,
  TableSetRange = 3035,
  TableSetWideBlob = 3036,
  TableSetWordFilter = 3037,
  TableGetMarks = 3038,
  TableGetMaxStrLen = 3039,
  TableLock = 3040,
  TableGotoAutoNo = 3041,
  TableGotoMark = 3042,
  TableExportToCvx = 3043,
  TableGetFieldName = 3045,
  TableGetBaseField = 3046,
  TableDeleteMarkedRecs = 3049,
  TableSetAccess = 3050,
  TableGetWideBlob = 3051,
  TableGetRltnHdl = 3052,
  TableGetIdInfo = 3053,
  TableGetAutoNo = 3054,
  TableCheckReplacement = 3055,
  TableReplace = 3056,
  TableGetNumMarks = 3057,
  TableLocateRec1 = 3058,
  TableLocateRec2 = 3059,
  TableGetUsage = 3060,
  TableToggleMark = 3061,
  TableUnlock = 3062,
  TableUnmark = 3063,
  TableGetRltnName = 3064,
  TableIsMarked = 3065,
  TableGetFieldNo = 3066,
  TableCreateRelTable = 3067,
  TableCreateLinkedTable = 3068,
  TableTokenize = 3069,
  TableChangeRelEntry = 3070,
  TableMarkDoubles = 3071,
  TableMarkFullText = 3072,
  TableLink = 3073,
  TableSetNextRecordId = 3074,
  TableAppendDuplicate = 3075,
  TableGetRecordSize = 3085,
  TableGetRecord = 3086,
  TableSetRecord = 3088,
  TableEmpty = 3089,
  TableGetEnumValue = 3090,
  TableCanModify = 3093,
  TableGetDataType = 3094,
  TableSetAutoNo = 3096,
  TableIsSequenced = 3098,
  TableActivateFilter = 3100,
  TableSetIndex = 3108,
  TableSetSQLFilter = 3109,
  TableGetSequenceNo = 3110,
  TableSetSequenceNo = 3111,
  TableSortMarkedRecs = 3112,
  TableGetRltnVersion = 3115,
  TableGetLinkInfo1 = 3116,
  TableRefresh = 3117,
  TableLocateRec3 = 3118,
  TableSetSortOrder = 3119,
  TableInitGetBlob = 3500,
  TableGetBlobChunk = 3501,
  TableGetBlobDone = 3502,
  TableInitSetBlob = 3503,
  TableSetBlobChunk = 3504,
  TableDoneSetBlob = 3505,
  StmtGetErrorPos = 4000,
  StmtIsPrepared = 4001,
  StmtSetCompat = 4002,
  StmtUnprepare = 4003,
  StmtSetSqlText = 4004,
  StmtAddParam = 4005,
  StmtSetParam = 4006,
  StmtPrepare = 4007,
  StmtExecute = 4008,
  StmtCreateResultTableHdl = 4009,
  StmtDelete = 4010,
  StmtClearParams = 4011,
};
}  // namespace CvxRq

// Wire images of the interface records that travel as LPData fields: the
// records' natural layout, little-endian, written field by field.
namespace CvxRemoteImage {
std::vector<uint8_t> Encode(const TCvxDatabaseInfo& R);
std::vector<uint8_t> Encode(const TCvxRltnInfo& R);
std::vector<uint8_t> Encode(const TCvxCheckSpec& R);
std::vector<uint8_t> Encode(const TCvxFullTextDefinition& R);
std::vector<uint8_t> Encode(const TCvxFullTextSearch& R);
std::vector<uint8_t> Encode(const TCvxTableUsage& R);
// Each fills the fields that Size bytes of Image cover; the rest stays.
void Decode(const uint8_t* Image, int32_t Size, TCvxDatabaseInfo& R);
void Decode(const uint8_t* Image, int32_t Size, TCvxRltnInfo& R);
void Decode(const uint8_t* Image, int32_t Size, TCvxCheckSpec& R);
void Decode(const uint8_t* Image, int32_t Size, TCvxFullTextDefinition& R);
void Decode(const uint8_t* Image, int32_t Size, TCvxFullTextSearch& R);
void Decode(const uint8_t* Image, int32_t Size, TCvxTableUsage& R);
}  // namespace CvxRemoteImage

class TCvxRemoteSession : public TCvxSession {
 public:
  // Create (ServerName): Location is the whole text database@server.
  explicit TCvxRemoteSession(const std::u16string& Location);
  ~TCvxRemoteSession() override;

  bool GetIsOpen() override { return FRemoteSessHdl > 0; }
  // Connects the pipe and asks the server for a session; the server's
  // handle (> 0), or the server's result <= 0 with the pipe closed, or -106.
  int16_t Initialize(uint16_t SessionHdl) override;
  void Uninitialize() override;

  const std::u16string& Location() const { return FLocation; }
  int16_t LocalSessHdl() const { return FLocalSessHdl; }
  int16_t RemoteSessHdl() const { return FRemoteSessHdl; }
  int16_t LastRequestNo() const { return FLastRequestNo; }
  int32_t CountRequests() const { return FCountRequests; }
  // The pipe, nullptr before Initialize and after Uninitialize.
  TCvxClientNamedPipe* Connection() const { return FConn.get(); }
  // The text before the first "@" of a location (the whole text without one).
  static std::u16string DatabasePart(const std::u16string& Location);
  static std::u16string ServerPart(const std::u16string& Location);

  // ---- Handle re-coding
  int16_t ServerTableHdl(int32_t Hdl) const;
  int16_t ServerRltnHdl(int32_t Hdl) const;
  int16_t LocalTableHdl(int32_t Value) const;
  int16_t LocalRltnHdl(int32_t Value) const;

  // ---- Requests without a counterpart on the server
  static int16_t NotYetImplemented() { return CvxFlatApi::kNotSupportedRemote; }
  int16_t CvxGenericInt16(int16_t Request, int16_t TableHdl) noexcept;
  int32_t CvxGenericInt32(int16_t Request, int16_t TableHdl) noexcept;

  // ---- Server-level requests: raise ERtlException on failure
  int16_t CvxGetVersion();
  int16_t CvxGetErrorMsg(int16_t ErrorCode, TCvxChar* ErrorMsg, int16_t MaxLen);
  std::u16string GetHomeDirectory();
  void SetHomeDirectory(const std::u16string& Directory);
  int16_t GetLogLevel();
  void SetLogLevel(int16_t Level);
  int16_t GetThreadCount();
  void SetThreadCount(int16_t Count);
  std::u16string GetDatabaseNames() noexcept;
  void SetDatabaseNames(const std::u16string& Names);

  // ---- Session requests
  int16_t CvxSessCreateDatabase(int16_t DbType, const TCvxChar* DbName, int16_t ManagementLevel, int16_t SecurityLevel,
                                const TCvxChar* Key) noexcept;
  int16_t CvxSessOpenDb(const TCvxChar* Location, const TCvxChar* UserName, const TCvxChar* Password,
                        int16_t Attributes) noexcept;
  int16_t CvxSessCloseDb() noexcept;
  int16_t CvxSessDelete() noexcept;
  int16_t CvxSessIsSingleFile() noexcept;
  int32_t CvxSessGetTableNames(TCvxChar* TableNames, int32_t MaxLen) noexcept;
  int16_t CvxSessGetRltnHdl(int16_t Index) noexcept;
  int16_t CvxSessSetPrimaryRltn(int16_t RltnHdl) noexcept;
  int16_t CvxSessGetLastError(int16_t* ErrCode, TCvxChar* ErrMsg, int16_t MaxLen) noexcept;
  int16_t CvxSessGetLastErrorPos(TCvxChar* ErrMsg, int16_t MaxLen) noexcept;
  int16_t CvxSessOpenTable(const TCvxChar* TableName, const TCvxChar* Key, uint16_t Rights, TCvxBool WithRelTables,
                           TCvxBool Force) noexcept;
  int16_t CvxSessRenameTable(const TCvxChar* OldTableName, const TCvxChar* NewTableName, const TCvxChar* Key) noexcept;
  int16_t CvxSessSetSystemSettings(int32_t IndPageSize, int32_t BlobBlockSize) noexcept;
  int16_t CvxSessBeginTransaction() noexcept;
  int16_t CvxSessCancelTransaction() noexcept;
  int16_t CvxSessEndTransaction() noexcept;
  int16_t CvxSessAddTable(const TCvxChar* TablePath) noexcept;
  int16_t CvxSessCheckStaticLink(const TCvxChar* Source) noexcept;
  int16_t CvxSessCloseUnneededTables() noexcept;
  int16_t CvxSessDeleteTable(const TCvxChar* APathName, const TCvxChar* AKey) noexcept;
  int16_t CvxSessExistsTable(const TCvxChar* TableName) noexcept;
  int16_t CvxSessCheckTable(int16_t RltnHdl) noexcept;
  int16_t CvxSessCompressDatabase() noexcept;
  int16_t CvxSessDeleteDatabase(const TCvxChar* DbName, const TCvxChar* Key) noexcept;
  int16_t CvxSessGetDbInfo(TCvxDatabaseInfo* DbInfo) noexcept;
  int16_t CvxSessGetStaticLinks(std::u16string& StaticLinks) noexcept;
  int16_t CvxSessRemoveTable(const TCvxChar* TableName) noexcept;
  int16_t CvxSessCopyStructure(const TCvxChar* OldName, const TCvxChar* Key, const TCvxChar* NewName) noexcept;
  int16_t CvxSessTokenizeSelection(const int16_t* TableHdls, int16_t TableHdlCount, int16_t ContextClassId,
                                   uint8_t* Tokens, const TCvxChar* Source, int32_t BufferSize) noexcept;
  int16_t CvxSessCreateTable(const TCvxTableInfo* TableInfo, const TCvxChar* Password, const TCvxFieldSpec* FieldSpecs,
                             int16_t FieldCount, const TCvxKeySpec* KeySpecs, int16_t KeyCount,
                             const TCvxCheckSpec* CheckSpecs, int16_t CheckCount,
                             const TCvxIntegrityRuleSpec* RuleSpecs, int16_t RuleCount) noexcept;
  int16_t CvxCheckIndexDescription(int16_t RltnHdl, const TCvxChar* Source) noexcept;
  int16_t CvxIndexGetInfo(int16_t RltnHdl, const TCvxChar* IndexName, TCvxIndexInfoBlock* Info) noexcept;
  int16_t CvxSessSetNetParams(const TCvxNetParams* NetParams) noexcept;
  int16_t CvxSessFindRltnHdl(const TCvxChar* Name) noexcept;
  int16_t CvxSessSetSettings(TCvxBool CaseSensitive, TCvxBool CaretSwitch, TCvxBool AutoCreateIndexes,
                             int32_t LockingTimeout) noexcept;
  int16_t CvxSessCreateStatement() noexcept;
  int16_t CvxSessTokenize(int16_t ContextClassId, const int16_t* TableHdls, int16_t TableHdlCount, uint8_t* Tokens,
                          const TCvxChar* Source, int32_t Size) noexcept;
  int16_t CvxEnableBreak(bool Switch) noexcept;
  int16_t CvxSessGetDefaultNetParams(TCvxNetParams* NetParams) noexcept;
  int16_t CvxSetProjectDir(const char* ProjectDir) noexcept;
  int16_t CvxSessBackupDatabase(int16_t DbType, const TCvxChar* BackupPath) noexcept;
  // Sends nothing.
  int16_t CvxSessRegisterModifications() noexcept { return 0; }

  // ---- Relation requests
  int16_t CvxRltnGetName(int16_t RltnHdl, TCvxChar* Name, int16_t TextLen, TCvxBool FullName) noexcept;
  int16_t CvxRltnGetParentRltn(int16_t RltnHdl, TCvxChar* ParentFields, TCvxChar* ChildFields, int16_t ParentMaxLen,
                               int16_t ChildMaxLen) noexcept;
  int16_t CvxRltnRestructure(int16_t RltnHdl, const TCvxTableInfo* TableInfo, const TCvxChar* NewKey,
                             const TCvxFieldSpec* FieldSpecs, int16_t FieldCount, const TCvxKeySpec* KeySpecs,
                             int16_t KeyCount, const TCvxCheckSpec* CheckSpecs, int16_t CheckCount,
                             const TCvxIntegrityRuleSpec* RuleSpecs, int16_t RuleCount) noexcept;
  int16_t CvxRltnGetCheckCount(int16_t RltnHdl) noexcept;
  int16_t CvxRltnGetCheckSpec(int16_t RltnHdl, int16_t Index, TCvxCheckSpec* CheckSpec) noexcept;
  int16_t CvxRltnGetFullTextIndexCount(int16_t RltnHdl) noexcept;
  int16_t CvxRltnGetFulltextIndexSpec(int16_t RltnHdl, int16_t IndexNo, TCvxFullTextIndexSpec* Spec) noexcept;
  int16_t CvxRltnGetIndexNames(int16_t RltnHdl, TCvxChar* Names, int16_t MaxLen) noexcept;
  int16_t CvxRltnFullTextIndexGetIndexNames(int16_t RltnHdl, TCvxChar* Names, int16_t MaxLen) noexcept;
  int16_t CvxRltnGetIndexDesc(int16_t RltnHdl, const TCvxChar* Name, TCvxChar* Desc, int16_t MaxLen, TCvxBool Readable,
                              TCvxBool IncludeLen) noexcept;
  int16_t CvxRltnCreateIndex(int16_t RltnHdl, const TCvxChar* Name, const TCvxChar* Desc,
                             TCvxBool MustBeUnique) noexcept;
  int16_t CvxRltnDeleteIndex(int16_t RltnHdl, const TCvxChar* Name) noexcept;
  int16_t CvxRltnGetTableInfo(int16_t RltnHdl, TCvxTableInfo* TableInfo) noexcept;
  int16_t CvxRltnDeleteFulltextIndex(int16_t RltnHdl, const TCvxChar* IndexName) noexcept;
  int16_t CvxRltnGetIntegrityRuleCount(int16_t RltnHdl) noexcept;
  int16_t CvxRltnGetIntegrityRuleSpec(int16_t RltnHdl, int16_t Index, TCvxIntegrityRuleSpec* Spec) noexcept;
  int16_t CvxRltnGetMasterLink(int16_t RltnHdl, int16_t MasterRltnHdl, TCvxChar* ParentIndexDesc,
                               TCvxChar* ChildIndexDesc, int16_t ParentMaxLen, int16_t ChildMaxLen) noexcept;
  int16_t CvxRltnRefreshIndex(int16_t RltnHdl, const TCvxChar* IndexName) noexcept;
  int16_t CvxRltnIsAdlRltn(int16_t RltnHdl) noexcept;
  int16_t CvxRltnCreateFullTextIndex(int16_t RltnHdl, TCvxFullTextDefinition* Definition) noexcept;
  int16_t CvxRltnCreateFullTextIndex2(int16_t RltnHdl, const TCvxChar* Name, const TCvxChar* Fields,
                                      const TCvxChar* Dictionary, const TCvxChar* Separators,
                                      TCvxProgressFunc2 ProgressFunc, void* ProgressParam) noexcept;
  int16_t CvxRltnRefreshFullTextIndex(int16_t RltnHdl, const TCvxChar* IndexName, TCvxProgressFunc2 ProgressFunc,
                                      void* ProgressParam) noexcept;
  int32_t CvxRltnRecordCount(int16_t RltnHdl) noexcept;
  int16_t CvxRltnFullTextIndexGetRelationNames(int16_t RltnHdl, int16_t IndexHdl, TCvxChar* Names,
                                               int16_t MaxLen) noexcept;
  int16_t CvxRltnGetInfo(int16_t RltnHdl, TCvxRltnInfo* Info) noexcept;
  int16_t CvxRltnClose(int16_t RltnHdl) noexcept;
  int16_t CvxRltnGetRelationTableName(int16_t RltnHdl, const TCvxChar* FieldName, TCvxChar* TableName,
                                      int16_t MaxLen) noexcept;
  int16_t CvxRltnActivateEditLocks(int16_t RltnHdl, TCvxBool Value) noexcept;
  // Sends nothing.
  int16_t CvxRltnGetRealIndexName() noexcept { return -1; }

  // ---- Table requests
  int16_t CvxTableCreate(int16_t RltnHdl, const TCvxChar* Name) noexcept;
  int16_t CvxTableDelete(int16_t TableHdl) noexcept;
  int32_t CvxTableFindLinkedRecordId(int16_t TableHdl, int16_t FieldNo, const TCvxChar* IdInfo,
                                     int16_t* MatchKind) noexcept;
  int16_t CvxTableGetAccess(int16_t TableHdl, TCvxChar* AccessName, int16_t TextLen) noexcept;
  int16_t CvxTableGetAccessIndex(int16_t TableHdl) noexcept;
  int16_t CvxTableGetNumFields(int16_t TableHdl) noexcept;
  int32_t CvxTableMoveBy(int16_t TableHdl, int32_t Delta) noexcept;
  int32_t CvxTableMark(int16_t TableHdl, const TCvxChar* Expression, int16_t Mode) noexcept;
  int32_t CvxTableSetRecNo(int16_t TableHdl, int32_t RecNo) noexcept;
  int16_t CvxTableGetFieldSpec(int16_t TableHdl, int16_t Index, TCvxFieldSpec* FieldSpec) noexcept;
  int16_t CvxTableAppendWithIDInfo(int16_t TableHdl, const TCvxChar* IdInfo) noexcept;
  int16_t CvxTableAppendLinked(int16_t LinkedHdl, int16_t PrimaryHdl) noexcept;
  int16_t CvxTableBatchMove(int16_t TableHdl, int16_t SourceTableHdl, const TCvxChar* Selection,
                            const std::vector<int16_t>& Columns, int16_t Mode, uint16_t Transaction) noexcept;
  int16_t CvxTableRecalc(int16_t TableHdl) noexcept;
  int16_t CvxTableClearRange(int16_t TableHdl) noexcept;
  int16_t CvxTableClone(int16_t TableHdl) noexcept;
  int16_t CvxTableCompareBookmarks(int16_t TableHdl, const TCvxChar* IndexName, int32_t Bookmark1,
                                   int32_t Bookmark2) noexcept;
  int16_t CvxTableSetMarks(int16_t TableHdl, const int32_t* Marks, int32_t MarkCount) noexcept;
  int16_t CvxTableSetRange(int16_t TableHdl, const uint8_t* RangeLower, const uint8_t* RangeUpper, int32_t BufferSize,
                           int16_t FieldCountStart, int16_t FieldCountEnd) noexcept;
  int16_t CvxTableSetWideBlob(int16_t TableHdl, int16_t FieldNo, const std::u16string& Text) noexcept;
  int16_t CvxTableSetWordFilter(int16_t TableHdl, const TCvxChar* FulltextIndexName, const TCvxChar* Words,
                                int16_t Mode) noexcept;
  // The marked record numbers into Marks (at most MaxCount); their count.
  int32_t CvxTableGetMarks(int16_t TableHdl, int32_t* Marks, int32_t MaxCount) noexcept;
  int16_t CvxTableGetMaxStrLen(int16_t TableHdl, uint16_t Field) noexcept;
  int16_t CvxTableLock(int16_t TableHdl, int16_t LockType, int32_t TimeOut) noexcept;
  int32_t CvxTableGotoAutoNo(int16_t TableHdl, int32_t AutoNo) noexcept;
  int32_t CvxTableGotoMark(int16_t TableHdl, int32_t Delta, TCvxBool Restart) noexcept;
  int32_t CvxTableExportToCvx(int16_t TableHdl, const TCvxChar* PathName, const int16_t* TargetColumns,
                              int16_t TargetCount, const TCvxChar* Condition) noexcept;
  int16_t CvxTableGetFieldName(int16_t TableHdl, int16_t FieldNo, TCvxChar* Name, int16_t MaxLen) noexcept;
  int16_t CvxTableGetBaseField(int16_t TableHdl, int16_t FieldNo, TCvxChar* TableName, int16_t TableNameMaxLen,
                               TCvxChar* ColumnName, int16_t ColumnNameMaxLen) noexcept;
  int16_t CvxTableDeleteMarkedRecs(int16_t TableHdl, TCvxBool Transaction) noexcept;
  int16_t CvxTableSetAccess(int16_t TableHdl, const TCvxChar* Name, int16_t SwitchMarks) noexcept;
  // The text of a wide memo: up to MaxLen bytes into Text; the server's result.
  int32_t CvxTableGetWideBlob(int16_t TableHdl, int16_t FieldNo, void* Text, int32_t MaxLen) noexcept;
  int16_t CvxTableGetRltnHdl(int16_t TableHdl) noexcept;
  int16_t CvxTableGetIdInfo(int16_t TableHdl, TCvxChar* IdInfo, int16_t AMaxLen) noexcept;
  int32_t CvxTableGetAutoNo(int16_t TableHdl) noexcept;
  int16_t CvxTableCheckReplacement(int16_t TableHdl, const TCvxChar* Replacement) noexcept;
  int32_t CvxTableReplace(int16_t TableHdl, const TCvxChar* Selection, const TCvxChar* Replacement,
                          TCvxBool Transaction) noexcept;
  int32_t CvxTableGetNumMarks(int16_t TableHdl) noexcept;
  int32_t CvxTableLocateRec1(int16_t TableHdl, const TCvxChar* IndexName, const TCvxChar* IndexStr,
                             int16_t IndexItemCount, int16_t* ExactMatch) noexcept;
  int32_t CvxTableLocateRec2(int16_t TableHdl, const TCvxChar* IndexName, const uint8_t* RecordBuffer,
                             int16_t IndexItemCount, TCvxBool* ExactMatch) noexcept;
  int16_t CvxTableGetUsage(int16_t TableHdl, TCvxTableUsage* TableUsage) noexcept;
  int16_t CvxTableToggleMark(int16_t TableHdl) noexcept;
  int16_t CvxTableUnlock(int16_t TableHdl, int16_t LockType) noexcept;
  int16_t CvxTableUnmark(int16_t TableHdl) noexcept;
  int16_t CvxTableGetRltnName(int16_t TableHdl, TCvxChar* RltnName, int16_t MaxLen, TCvxBool FullName) noexcept;
  int16_t CvxTableIsMarked(int16_t TableHdl, int32_t RecNo) noexcept;
  int16_t CvxTableGetFieldNo(int16_t TableHdl, const TCvxChar* Name) noexcept;
  int16_t CvxTableCreateRelTable(int16_t TableHdl, const uint8_t* RecordBuf, const TCvxChar* AFieldName) noexcept;
  int16_t CvxTableCreateLinkedTable(int16_t TableHdl, int16_t RltnHdl, int16_t RecNo, const TCvxChar* AStaticLink,
                                    const TCvxChar* ASortBy) noexcept;
  int16_t CvxTableTokenize(int16_t TableHdl, const std::string& Tokens, const TCvxChar* Source, int32_t Size) noexcept;
  int16_t CvxTableChangeRelEntry(int16_t TableHdl, int32_t PrimAutoNo, int32_t OldAutoNo, int32_t NewAutoNo) noexcept;
  int32_t CvxTableMarkDoubles(int16_t TableHdl) noexcept;
  int32_t CvxTableMarkFullText(int16_t TableHdl, const TCvxFullTextSearch* Search, TCvxBool AndMarks) noexcept;
  int16_t CvxTableLink(int16_t TableHdl, int16_t MasterTableHdl, int32_t RecNo, const TCvxChar* AStaticLink,
                       const TCvxChar* ASortBy) noexcept;
  int16_t CvxTableSetNextRecordId(int16_t TableHdl, int16_t FieldNo, int32_t RecordId) noexcept;
  int16_t CvxTableAppendDuplicate(int16_t TableHdl) noexcept;
  int16_t CvxTableGetRecord(int16_t TableHdl, uint8_t* Buffer, int32_t RecBufSize) noexcept;
  int16_t CvxTableSetRecord(int16_t TableHdl, const uint8_t* Buffer, int32_t RecBufSize) noexcept;
  int16_t CvxTableEmpty(int16_t TableHdl) noexcept;
  int16_t CvxTableGetEnumValue(int16_t TableHdl, int16_t FieldNo, const TCvxChar* EnumStr) noexcept;
  int16_t CvxTableGetDataType(int16_t TableHdl, int16_t FieldNo) noexcept;
  int16_t CvxTableSetAutoNo(int16_t TableHdl, int32_t AutoNo) noexcept;
  int16_t CvxTableActivateFilter(int16_t TableHdl, TCvxBool Active) noexcept;
  int16_t CvxTableSetIndex(int16_t TableHdl, const TCvxChar* IndexName, TCvxBool Reverse) noexcept;
  int16_t CvxTableSetSQLFilter(int16_t TableHdl, const TCvxChar* SQLFilter, int16_t Mode, TCvxBool Background) noexcept;
  int32_t CvxTableSetSequenceNo(int16_t TableHdl, int32_t SequenceNo) noexcept;
  int16_t CvxTableSortMarkedRecs(int16_t TableHdl, const TCvxChar* IndexDesc) noexcept;
  int16_t CvxTableGetRltnVersion(int16_t TableHdl) noexcept;
  int16_t CvxTableGetLinkInfo1(int16_t TableHdl, int16_t FieldNo, int32_t RecordId, TCvxChar* LinkInfo,
                               int16_t MaxLen) noexcept;
  int16_t CvxTableRefresh(int16_t TableHdl, TCvxBool CheckNet) noexcept;
  int16_t CvxTableLocateRec3(int16_t TableHdl, const TCvxChar* SearchCondition, int16_t Mode) noexcept;
  int16_t CvxTableSetSortOrder(int16_t TableHdl, const TCvxChar* SortOrder) noexcept;
  int32_t CvxTableInitGetBlob(int16_t TableHdl, int16_t FieldNo, int32_t MaxSize, int16_t* BlobType) noexcept;
  int16_t CvxTablePerformGetBlob(int16_t TableHdl, void* Blob, int32_t Size) noexcept;
  int16_t CvxTableSetBlob(int16_t TableHdl, int16_t FieldNo, const void* Blob, int32_t Size) noexcept;

  // ---- Statement requests
  int16_t CvxStmtGetErrorPos(int16_t StmtHdl, int32_t* Row, int32_t* Col) noexcept;
  int16_t CvxStmtIsPrepared(int16_t StmtHdl) noexcept;
  int16_t CvxStmtSetCompat(int16_t StmtHdl, int16_t Compat) noexcept;
  int16_t CvxStmtUnprepare(int16_t StmtHdl) noexcept;
  int16_t CvxStmtSetSqlText(int16_t StmtHdl, const TCvxChar* SqlText) noexcept;
  int16_t CvxStmtAddParam(int16_t StmtHdl, const TCvxChar* ParamName, int16_t ParamType, int32_t ParamSpec) noexcept;
  int16_t CvxStmtSetParam(int16_t StmtHdl, const TCvxChar* ParamName, const void* ParamValue,
                          int32_t ParamSize) noexcept;
  int16_t CvxStmtPrepare(int16_t StmtHdl, int16_t CursorType) noexcept;
  int32_t CvxStmtExecute(int16_t StmtHdl) noexcept;
  int16_t CvxStmtCreateResultTableHdl(int16_t StmtHdl) noexcept;
  int16_t CvxStmtDelete(int16_t StmtHdl) noexcept;
  int16_t CvxStmtClearParams(int16_t StmtHdl) noexcept;

 private:
  // The pipe's read time-out from the session's network parameters.
  void SetServerTimeout(int32_t Milliseconds) noexcept;
  // The three requests a blob write is made of (announce, chunk, end).
  int16_t CvxTableInitSetBlob(int16_t TableHdl, int16_t FieldNo, int32_t Size) noexcept;
  int16_t CvxTableSetBlobChunk(int16_t TableHdl, int32_t Start, const uint8_t* Chunk, int32_t ChunkSize) noexcept;
  int16_t CvxTableDoneSetBlob(int16_t TableHdl) noexcept;

  // The frame of one exchange.
  void BeginRequest(int16_t Code);
  // Sends the stream and receives the reply: 0 for a final reply, 1 for a
  // progress report to a request that expects them, else -106 or -108.
  // Expected (>= 0) is the reply's size after kind and echo.
  int16_t Transmit(int32_t Expected = -1) noexcept;
  int16_t ReceiveReply(int32_t Expected) noexcept;
  int16_t TransmitWithProgress(TCvxProgressFunc2 ProgressFunc, void* ProgressParam) noexcept;
  // Receives one raw message of at most Size bytes into Data; its length,
  // or -106.
  int32_t ReceiveRaw(void* Data, int32_t Size) noexcept;
  // Grows the message buffer so that a reply of Bytes fits one read.
  void Reserve(int64_t Bytes);

  // One request with an Int16 (or Int32) result: Write puts the fields,
  // Read takes the reply's; a reply too short for Read gives -108, any
  // other failure -102. Never raises.
  template <class R, class W, class Rd>
  R Call(int16_t Code, W&& Write, Rd&& Read, int32_t Expected = -1) noexcept;
  template <class W>
  int16_t Call16(int16_t Code, W&& Write) noexcept;
  template <class W>
  int32_t Call32(int16_t Code, W&& Write) noexcept;
  // A server-level request: raises Failure when the exchange fails.
  template <class W>
  void CallServer(int16_t Code, const char16_t* Failure, W&& Write);

  void WriteSpecLists(const TCvxFieldSpec* FieldSpecs, int16_t FieldCount, const TCvxKeySpec* KeySpecs,
                      int16_t KeyCount, const TCvxCheckSpec* CheckSpecs, int16_t CheckCount,
                      const TCvxIntegrityRuleSpec* RuleSpecs, int16_t RuleCount);
  int16_t TableText(int16_t Code, int16_t TableHdl, const TCvxChar* Text);

  std::u16string FLocation;
  int16_t FLocalSessHdl = 0;
  int16_t FRemoteSessHdl = 0;
  std::unique_ptr<TCvxClientNamedPipe> FConn;
  std::unique_ptr<TkqMemoryStream> FStream;
  std::unique_ptr<TCvxFormatter> FFormatter;
  int16_t FLastRequestNo = 0;
  int32_t FCountRequests = 0;
  // The receive size of a reply without an expected size: the buffer's
  // first capacity, raised for requests whose replies carry more.
  int32_t FBufferSize = CVX_REMOTE_BUFFER_SIZE;
};

namespace CvxFlatApi {
// The remote session that serves a session, relation, table or statement
// handle; nullptr when the handle belongs to no remote session.
TCvxRemoteSession* RemoteOfSession(int32_t SessHdl);
TCvxRemoteSession* RemoteOfRelation(int16_t RltnHdl);
TCvxRemoteSession* RemoteOfTable(int16_t TableHdl);
TCvxRemoteSession* RemoteOfStatement(int16_t StmtHdl);
// CvxCreateSession for a location database@server: registers a remote
// session and connects it; the new handle, or the failure with nothing left
// registered (a server that gives no session handle: -53).
int16_t CreateRemoteSession(const std::u16string& Location) noexcept;
// CvxSessDelete of a remote session: request 1003, then the session is
// uninitialised and leaves the registry; the server's result.
int16_t DeleteRemoteSession(int16_t SessHdl) noexcept;
}  // namespace CvxFlatApi

// ---- The request templates shared by the three source files.

template <class R, class W, class Rd>
R TCvxRemoteSession::Call(int16_t Code, W&& Write, Rd&& Read, int32_t Expected) noexcept {
  try {
    BeginRequest(Code);
    Write(*FFormatter);
  } catch (...) {
    return static_cast<R>(CvxFlatApi::kGeneralError);
  }
  if (const int16_t t = Transmit(Expected); t != 0) return static_cast<R>(t);
  try {
    return static_cast<R>(Read(*FFormatter));
  } catch (...) {
    return static_cast<R>(CVX_REMOTE_BAD_REPLY);
  }
}

template <class W>
int16_t TCvxRemoteSession::Call16(int16_t Code, W&& Write) noexcept {
  return Call<int16_t>(Code, std::forward<W>(Write), [](TCvxFormatter& F) { return F.ReadInt16(); });
}

template <class W>
int32_t TCvxRemoteSession::Call32(int16_t Code, W&& Write) noexcept {
  return Call<int32_t>(Code, std::forward<W>(Write), [](TCvxFormatter& F) { return F.ReadInt32(); });
}
