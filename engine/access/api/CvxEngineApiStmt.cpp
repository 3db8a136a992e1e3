// The flat interface's statement functions over the process-wide statement
// list, and the procedural language's entry points of a session: the two
// tokenizers, evaluation of an expression or a selection, the procedure run
// and the print adapter. Statements are created under the statement-list
// lock; everything else runs on the session's thread.
#include <cstring>
#include <mutex>

#include "engine/access/api/CvxFlatApi.h"
#include "engine/access/remote/CvxRemoteSession.h"
#include "engine/sql/CvxStatement.h"
#include "platform/rtl/Unicode.h"

using namespace CvxFlatApi;

namespace {

constexpr int16_t kTokenizeFailed = -7;
constexpr int16_t kPrepareFailed = -64;
constexpr int16_t kRunStateUnknown = -203;

// A statement of the list with the SQL statement it owns.
class TCvxApiSqlStatement : public TCvxApiStatement {
 public:
  explicit TCvxApiSqlStatement(TCvxCatalog* Catalog) : Statement(Catalog) {}
  TCvxCatalog* Catalog() const override { return Statement.Catalog; }
  TCvxStatement Statement;
};

TCvxStatement* LocalStatement(int16_t StmtHdl) {
  auto* S = dynamic_cast<TCvxApiSqlStatement*>(GetLocalStatement(StmtHdl));
  return S ? &S->Statement : nullptr;
}

// Runs Local on the SQL statement of a local statement handle: -104 for an
// invalid handle, the remote result for one of a remote session. An engine
// exception is the session's last error and EngineFail; any other becomes
// engine error 123 and -102.
template <class R, class F>
R StatementCall(int16_t StmtHdl, R EngineFail, F&& Local, TLastErrorUse Use = TLastErrorUse::Describe) {
  return Guard<R>(StatementSessionHandle(StmtHdl), EngineFail, [&]() -> R {
    switch (StatementHandleKind(StmtHdl)) {
      case 1:
        if (TCvxStatement* S = LocalStatement(StmtHdl)) return Local(*S);
        return static_cast<R>(kInvalidStatement);
      case 2:
        return static_cast<R>(RemoteUnavailable());
      default:
        return static_cast<R>(kInvalidStatement);
    }
  }, Use);
}

// As Guard, but any failure (an engine one or another exception) becomes the
// session's last error and the result Failed.
template <class F>
int16_t LanguageCall(int16_t SessHdl, int16_t Failed, F&& Body) noexcept {
  TSessionCallFrame Frame(SessHdl, TLastErrorUse::Describe);
  if (!Frame.Entered()) return kSessionBusy;
  try {
    return Body();
  } catch (const ECvxEngine& E) {
    if (TCvxServices* S = SessionServices(SessHdl)) S->SetLastError(E);
  } catch (const std::exception& E) {
    RecordException(SessHdl, E);
  } catch (...) {
  }
  return Failed;
}

// The relations a source may use: those of the listed cursors, the first
// one primary; all open ones without a list. -101 for a handle that is no
// valid local cursor of the session, else 0.
int16_t SetAvailableRelations(TCvxApiLocalSession& S, const int16_t* TableHdls, int16_t Count) {
  TCvxRltnIdxSet Set;
  TCvxRltnIdx Primary = 0;
  if (TableHdls && Count > 0) {
    for (int16_t i = 0; i < Count; ++i) {
      TCvxCursor* C = TableHandleKind(TableHdls[i]) == 1 ? GetCursor(TableHdls[i]) : nullptr;
      if (!C || C->Catalog() != S.Catalog()) return kInvalidTable;
      IncludeRltnIdx(Set, C->RltnIdx());
      if (i == 0) Primary = C->RltnIdx();
    }
  } else {
    Set = S.Catalog()->LegalFiles();
  }
  S.DbEnvironment()->SetPrimaryRltnIdx(Primary);
  S.DbEnvironment()->SetAvailableRltnIdxs(Set);
  return 0;
}

// Int32 length and the tokens, when BufferSize holds them.
int16_t StoreTokens(const std::string& Tokens, uint8_t* Buffer, int32_t BufferSize) {
  const int64_t Needed = static_cast<int64_t>(Tokens.size()) + 4;
  if (!Buffer || BufferSize < Needed) return kBufferTooSmall;
  const int32_t Len = static_cast<int32_t>(Tokens.size());
  std::memcpy(Buffer, &Len, 4);
  std::memcpy(Buffer + 4, Tokens.data(), Tokens.size());
  return 0;
}

std::string ReadTokens(const uint8_t* Buffer) {
  if (!Buffer) return {};
  int32_t Len = 0;
  std::memcpy(&Len, Buffer, 4);
  if (Len <= 0) return {};
  return std::string(reinterpret_cast<const char*>(Buffer + 4), static_cast<size_t>(Len));
}

// The session whose database is open, or nullptr after setting nothing.
TCvxApiLocalSession* LanguageSession(int16_t SessHdl) {
  TCvxApiLocalSession* S = OpenLocalSession(SessHdl);
  return S && S->Compiler() && S->Interpreter() && S->Context() ? S : nullptr;
}

// The field that receives a result of PlType: strings are sized to the
// value, other types have their fixed field.
const CvxData::TCvxDataType* ResultFieldType(const CvxData::TCvxDataType* PlType, const TCvxDataValue& Value) {
  if (!CvxData::IsStringType(PlType)) return PlType;
  const int32_t Len = PlType->IsNull(Value) ? 0 : static_cast<int32_t>(PlType->GetWideString(Value).size());
  return CvxData::TCvxDataType::GetStringType(PlType->ColumnType(), true, std::max(Len, 1), u"", kCurrentTableLevel);
}

// Writes Value of PlType as a record field into the caller's buffer; -103
// when the field needs more than Size bytes (nothing written then).
int16_t WriteResultField(const CvxData::TCvxDataType* PlType, const TCvxDataValue& Value, void* Buffer,
                         int32_t Size) {
  const CvxData::TCvxDataType* Field = ResultFieldType(PlType, Value);
  const int32_t FieldSize = Field->DataSize();
  if (!Buffer || Size < FieldSize) return kBufferTooSmall;
  std::vector<uint8_t> Bytes(static_cast<size_t>(FieldSize), 0);
  TCvxDataValue Ref;
  CvxData::TCvxDataType::InitValue(Ref);
  Field->SetReference(Ref, Bytes.data());
  Field->Assign(Ref, Value, PlType);
  std::memcpy(Buffer, Bytes.data(), Bytes.size());
  return 0;
}

// Frees what a value owns when it leaves scope.
class TValueHolder {
 public:
  explicit TValueHolder(const CvxData::TCvxDataType* Type) : FType(Type) { CvxData::TCvxDataType::InitValue(Value); }
  ~TValueHolder() { FType->DoneValue(Value); }
  TValueHolder(const TValueHolder&) = delete;
  TValueHolder& operator=(const TValueHolder&) = delete;
  TCvxDataValue Value;

 private:
  const CvxData::TCvxDataType* FType;
};

}  // namespace

// ---- Statements

int16_t CvxSessCreateStatement(int16_t SessHdl) {
  CVX_REMOTE_FORWARD(CvxSessCreateStatement);
  return Guard<int16_t>(SessHdl, kEngineError, [&]() -> int16_t {
    switch (SessionHandleKind(SessHdl)) {
      case 1:
        break;
      case 2:
        return RemoteUnavailable();
      default:
        return kInvalidSession;
    }
    TCvxApiLocalSession* S = LocalSession(SessHdl);
    if (!S || !S->Catalog()) return kInvalidSession;
    std::lock_guard<TkqCriticalSection> Lock(StatementListLock());
    TkqObjectList<TCvxApiStatement>& L = StatementList();
    int32_t Pos = 0;
    while (Pos < L.Count() && L.GetItem(Pos)) ++Pos;
    // Handles above 255 would read as remote ones.
    if (Pos >= 255) return Fail(SessHdl, kOutOfMemory, kCapacityReachedCode, u"statements of a process (255)");
    auto Stmt = std::make_unique<TCvxApiSqlStatement>(S->Catalog());
    if (Pos == L.Count())
      L.Add(std::move(Stmt));
    else
      L.SetItem(Pos, std::move(Stmt));
    return static_cast<int16_t>(Pos + 1);
  });
}

int16_t CvxStmtSetSqlText(int16_t StmtHdl, const TCvxChar* SqlText) {
  CVX_REMOTE_FORWARD(CvxStmtSetSqlText);
  return StatementCall<int16_t>(StmtHdl, kEngineError, [&](TCvxStatement& S) { return S.SetText(Text(SqlText)); });
}

int16_t CvxStmtAddParam(int16_t StmtHdl, const TCvxChar* ParamName, int16_t ParamType, int32_t ParamSpec) {
  CVX_REMOTE_FORWARD(CvxStmtAddParam);
  return StatementCall<int16_t>(StmtHdl, kEngineError, [&](TCvxStatement& S) {
    return S.AddParameter(Text(ParamName), static_cast<int8_t>(ParamType), ParamSpec);
  });
}

int16_t CvxStmtClearParams(int16_t StmtHdl) {
  CVX_REMOTE_FORWARD(CvxStmtClearParams);
  return StatementCall<int16_t>(StmtHdl, kEngineError, [&](TCvxStatement& S) -> int16_t {
    S.ClearParams();
    return 0;
  });
}

int16_t CvxStmtSetParam(int16_t StmtHdl, const TCvxChar* ParamName, const void* ParamValue, int32_t ParamSize) {
  CVX_REMOTE_FORWARD(CvxStmtSetParam);
  return StatementCall<int16_t>(StmtHdl, kEngineError, [&](TCvxStatement& S) {
    return S.SetParamValue(Text(ParamName), ParamValue, ParamSize);
  });
}

int16_t CvxStmtPrepare(int16_t StmtHdl, int16_t CursorType) {
  CVX_REMOTE_FORWARD(CvxStmtPrepare);
  return StatementCall<int16_t>(StmtHdl, kGeneralError, [&](TCvxStatement& S) -> int16_t {
    // A statement made before its session opened a database has no tables
    // to work on until one is open.
    if (!S.Catalog->IsOpen())
      return Fail(StatementSessionHandle(StmtHdl), kPrepareFailed, kMessageCode, u"The session has no open database");
    switch (CursorType) {
      case 0:
        S.RequestedCursorType = tctStatic;
        break;
      case 1:
        S.RequestedCursorType = tctKeySet;
        break;
      case 2:
        S.RequestedCursorType = tctLiveResult;
        break;
      default:
        break;
    }
    return S.Prepare() < 0 ? kPrepareFailed : 0;
  });
}

int16_t CvxStmtUnprepare(int16_t StmtHdl) {
  CVX_REMOTE_FORWARD(CvxStmtUnprepare);
  return StatementCall<int16_t>(StmtHdl, kEngineError, [&](TCvxStatement& S) -> int16_t {
    S.Unprepare();
    return 0;
  });
}

int32_t CvxStmtExecute(int16_t StmtHdl) {
  CVX_REMOTE_FORWARD(CvxStmtExecute);
  return StatementCall<int32_t>(StmtHdl, kEngineError, [&](TCvxStatement& S) { return S.Execute(); });
}

int16_t CvxStmtGetErrorPos(int16_t StmtHdl, int32_t* Row, int32_t* Col) {
  CVX_REMOTE_FORWARD(CvxStmtGetErrorPos);
  return StatementCall<int16_t>(StmtHdl, kEngineError, [&](TCvxStatement& S) -> int16_t {
    if (Row) *Row = S.LastErrorRow;
    if (Col) *Col = S.LastErrorCol;
    return 0;
  }, TLastErrorUse::Keep);
}

int16_t CvxStmtCreateResultTableHdl(int16_t StmtHdl) {
  CVX_REMOTE_FORWARD(CvxStmtCreateResultTableHdl);
  return StatementCall<int16_t>(StmtHdl, kEngineError, [&](TCvxStatement& S) -> int16_t {
    const TCvxRltnIdx RltnIdx = S.ResultRltnIdx();
    if (RltnIdx <= 0) return 0;
    const int16_t Hdl = CvxTableCreate(S.Catalog->CalcRltnHdl(RltnIdx), u"ResultTable");
    const uint8_t IndexNo = S.ResultIndexNo();
    if (Hdl < 1 || IndexNo == 255) return Hdl;
    TCvxCursor& C = *GetCursor(Hdl);
    TCvxRelation& R = *C.Relation();
    if (TCvxIndexFile* Index = IndexNo <= R.LastIndexNo() ? R.GetIndexFile(IndexNo) : nullptr)
      C.SetIndex(Index->Name(), false);
    return Hdl;
  });
}

// ---- The procedural language

int16_t CvxSessTokenize(int16_t SessHdl, int16_t ContextClassId, const int16_t* TableHdls, int16_t TableHdlCount,
                        uint8_t* Tokens, const TCvxChar* Source, int32_t Size) {
  CVX_REMOTE_FORWARD(CvxSessTokenize);
  return LanguageCall(SessHdl, kTokenizeFailed, [&]() -> int16_t {
    if (SessionHandleKind(SessHdl) == 2) return kNotSupportedRemote;
    TCvxApiLocalSession* S = LanguageSession(SessHdl);
    if (!S) return kInvalidSession;
    S->Services()->ClearLastError();
    if (int16_t r = SetAvailableRelations(*S, TableHdls, TableHdlCount); r < 0) return r;
    std::string Code;
    const CvxData::TCvxDataType* Type = S->Compiler()->CompileScalarExpression(
        ContextClassId, Text(Source), S->DbEnvironment()->AvailableRltnIdxs(), Code, S->CvpProgram(),
        S->DbEnvironment());
    if (int16_t r = StoreTokens(Code, Tokens, Size); r < 0) return r;
    return Type ? static_cast<int16_t>(Type->ColumnType()) : 0;
  });
}

int16_t CvxSessTokenizeSelection(int16_t SessionHdl, const int16_t* TableHdls, int16_t TableHdlCount,
                                 int16_t ContextClassId, uint8_t* Tokens, const TCvxChar* Source,
                                 int32_t BufferSize) {
  CVX_REMOTE_FORWARD(CvxSessTokenizeSelection);
  return LanguageCall(SessionHdl, kEngineError, [&]() -> int16_t {
    if (SessionHandleKind(SessionHdl) == 2) return kNotSupportedRemote;
    TCvxApiLocalSession* S = LanguageSession(SessionHdl);
    if (!S) return kInvalidSession;
    if (Text(Source).empty()) {
      if (Tokens && BufferSize >= 1) Tokens[0] = 0;
      return 0;
    }
    S->Services()->ClearLastError();
    if (int16_t r = SetAvailableRelations(*S, TableHdls, TableHdlCount); r < 0) return r;
    std::string Code;
    S->Compiler()->CompileBooleanExpression(ContextClassId, Text(Source), {}, S->DbEnvironment()->AvailableRltnIdxs(),
                                            Code, S->DbEnvironment());
    return StoreTokens(Code, Tokens, BufferSize);
  });
}

// The relations an evaluation reads stand on the record of the first cursor
// of the list, the primary one; a handle that is no cursor of the session
// is refused.
static int16_t PlaceOnPrimaryCursor(TCvxApiLocalSession& S, const int16_t* TableHdls, int16_t TableHdlCount) {
  if (!TableHdls || TableHdlCount <= 0) return 0;
  TCvxCursor* C = TableHandleKind(TableHdls[0]) == 1 ? GetCursor(TableHdls[0]) : nullptr;
  if (!C || C->Catalog() != S.Catalog()) return kInvalidTable;
  C->RestoreTable(*S.Catalog()->AccessorSet());
  return 0;
}

int16_t CvxSessEvaluate(int16_t SessHdl, int32_t ObjectId, const int16_t* TableHdls, int16_t TableHdlCount,
                        int16_t ResultType, const uint8_t* Tokens, void* Value, int32_t Size) {
  return LanguageCall(SessHdl, kTokenizeFailed, [&]() -> int16_t {
    if (SessionHandleKind(SessHdl) == 2) return kNotSupportedRemote;
    TCvxApiLocalSession* S = LanguageSession(SessHdl);
    if (!S) return kInvalidSession;
    const CvxData::TCvxDataType* PlType =
        CvxData::TCvxDataType::GetCorvoPLDataType(static_cast<TCvxColumnType>(ResultType));
    if (!PlType || ResultType == ctBlob)
      return Fail(SessHdl, kTokenizeFailed, kNotSupportedCode, u"result type " + Utf8ToUtf16(std::to_string(ResultType)));
    if (int16_t r = PlaceOnPrimaryCursor(*S, TableHdls, TableHdlCount); r < 0) return r;
    TValueHolder Result(PlType);
    S->Interpreter()->EvaluateScalarExpression(ObjectId, ReadTokens(Tokens), PlType, Result.Value, S->Context());
    if (int16_t r = WriteResultField(PlType, Result.Value, Value, Size); r < 0) return r;
    return ResultType == ctEnum ? ResultType : static_cast<int16_t>(PlType->ColumnType());
  });
}

int16_t CvxSessRunProcedure(int16_t SessHdl, int32_t ObjectId, const int16_t*, int16_t,
                            const TCvxChar* AccessibleUnits, const TCvxChar* ProcedureName, int16_t DebugMode) {
  return LanguageCall(SessHdl, kEngineError, [&]() -> int16_t {
    if (SessionHandleKind(SessHdl) == 2) return kNotSupportedRemote;
    TCvxApiLocalSession* S = LanguageSession(SessHdl);
    if (!S) return kInvalidSession;
    const TCvpDebugMode Mode = DebugMode == 1 ? tdmRun : DebugMode == 2 ? tdmTraceInto : tdmNone;
    S->Context()->SetActiveObject(S->Context()->GetObject(ObjectId));
    TCvpInterpreter& I = *S->Interpreter();
    I.StartProcedure(Text(ProcedureName), S->Context(), Text(AccessibleUnits), S->CvpProgram());
    I.Run(Mode);
    switch (I.DebugState()) {
      case tdsNone:
        return 0;
      case tdsBreaked:
        return 1;
      case tdsHalted:
        return 2;
      default:
        return kRunStateUnknown;
    }
  });
}

int16_t CvxSessEvaluateSelection(int16_t SessHdl, int32_t ObjectId, const int16_t* TableHdls, int16_t TableHdlCount,
                                 const uint8_t* Tokens) {
  return LanguageCall(SessHdl, kEngineError, [&]() -> int16_t {
    if (SessionHandleKind(SessHdl) == 2) return kNotSupportedRemote;
    TCvxApiLocalSession* S = LanguageSession(SessHdl);
    if (!S) return kInvalidSession;
    // An empty selection (the empty token text) holds for every record.
    if (!Tokens || Tokens[0] == 0) return 0;
    if (int16_t r = PlaceOnPrimaryCursor(*S, TableHdls, TableHdlCount); r < 0) return r;
    return S->Interpreter()->EvaluateBooleanExpression(ObjectId, ReadTokens(Tokens), S->Context(), nullptr) ? 0 : 1;
  });
}

int16_t CvxSessLoadProgram(int16_t, const TCvxChar*) { return 0; }
int16_t CvxSessSelectObject(int16_t, int32_t) { return 0; }
int16_t CvxSessLoadModule(int16_t, const TCvxChar*) { return 0; }

// ---- The print adapter

namespace CvxJobs {

// The host's printing callbacks; nothing in the engine calls them.
class TPrintAdapter {
 public:
  void SetPrintCtlProcs(TIntFunc BeginPrinting, TIntFunc BeginPage, TIntFuncInt EndPage, TProc EndPrinting) {
    FBeginPrintingProc = BeginPrinting;
    FBeginPageProc = BeginPage;
    FEndPageProc = EndPage;
    FEndPrintingProc = EndPrinting;
  }
  void SetPrintProcs(TProcVarIntVarInt GetResolution, TProcVarIntVarInt GetPageSize, TProcIntIntStr PrintXY,
                     TProcVarIntVarInt GetCharSize, TProcStrIntVarIntVarInt GetTextSize, TIntFuncIntInt MoveTo,
                     TIntFuncIntInt LineTo, TIntFuncPtrLngBlbFmt4Int DrawPicture) {
    FGetResolutionProc = GetResolution;
    FGetPageSizeProc = GetPageSize;
    FPrintXYProc = PrintXY;
    FGetCharSizeProc = GetCharSize;
    FGetTextSizeProc = GetTextSize;
    FMoveToProc = MoveTo;
    FLineToProc = LineTo;
    FDrawPictureProc = DrawPicture;
  }

 private:
  TIntFunc FBeginPrintingProc = nullptr;
  TIntFunc FBeginPageProc = nullptr;
  TIntFuncInt FEndPageProc = nullptr;
  TProc FEndPrintingProc = nullptr;
  TProcVarIntVarInt FGetResolutionProc = nullptr;
  TProcVarIntVarInt FGetPageSizeProc = nullptr;
  TProcIntIntStr FPrintXYProc = nullptr;
  TProcVarIntVarInt FGetCharSizeProc = nullptr;
  TProcStrIntVarIntVarInt FGetTextSizeProc = nullptr;
  TIntFuncIntInt FMoveToProc = nullptr;
  TIntFuncIntInt FLineToProc = nullptr;
  TIntFuncPtrLngBlbFmt4Int FDrawPictureProc = nullptr;
};

// The process's one adapter, made on first use and freed at exit.
TPrintAdapter& PrintAdapter() {
  // Never destroyed: the sessions still open at exit are closed by a static
  // destructor that may run after this object's would, and use it.
  static TPrintAdapter& Adapter = *new TPrintAdapter;
  return Adapter;
}

}  // namespace CvxJobs

void CvxSetPrintCtlProcs(TIntFunc BeginPrinting, TIntFunc BeginPage, TIntFuncInt EndPage, TProc EndPrinting) {
  CvxJobs::PrintAdapter().SetPrintCtlProcs(BeginPrinting, BeginPage, EndPage, EndPrinting);
}

void CvxSetPrintProcs(TProcVarIntVarInt GetResolution, TProcVarIntVarInt GetPageSize, TProcIntIntStr PrintXY,
                      TProcVarIntVarInt GetCharSize, TProcStrIntVarIntVarInt GetTextSize, TIntFuncIntInt MoveTo,
                      TIntFuncIntInt LineTo, TIntFuncPtrLngBlbFmt4Int DrawPicture) {
  CvxJobs::PrintAdapter().SetPrintProcs(GetResolution, GetPageSize, PrintXY, GetCharSize, GetTextSize, MoveTo, LineTo,
                                        DrawPicture);
}
