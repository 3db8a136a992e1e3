// The query component: SQL lines and parameters, preparing, opening the
// result cursor, executing without a result, the master link and the
// provider-support execution.
#include "CvxQuery.h"

#include <cstdio>

#include "CvxComponentText.h"
#include "engine/foundation/CvxDateTime.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/foundation/kqStrUtils.h"

namespace {

constexpr const char* NoSqlText = "The SQL statement contains no text";
// Holds two placeholders, which SetDataSource fills with two nested FormatText calls.
constexpr const char* CircularDataLink = "DataSource property of query %s refers to a data source that is itself linked to %s";

// The width is a minimum: 7 with width 2 gives "07", while 123 stays "123".
std::string Pad(int32_t V, int Width) {
  char B[16];
  std::snprintf(B, sizeof B, "%0*d", Width, V);
  return B;
}

// Date texts of parameter values: the framework's day count (1 = 1.1.0001).
void DecodeRtlDate(int32_t RtlDays, int32_t& Y, int32_t& M, int32_t& D) {
  DecodePackedDate(DaysToPackedDate(RtlDaysToDays(RtlDays)), Y, M, D);
}

// 3,723,004 ms give "01:02:03.004".
std::string TimeText(int32_t Ms) {
  int32_t H = 0, N = 0, S = 0, Z = 0;
  DecodeTimeMs(Ms, H, N, S, Z);
  return Pad(H, 2) + ":" + Pad(N, 2) + ":" + Pad(S, 2) + "." + Pad(Z, 3);
}

// Padding concerns day and month, as in "05.03.2024" against "5.3.2024"; the year has at least
// four digits either way.
std::string DateText(int32_t RtlDays, bool Padded) {
  int32_t Y = 0, M = 0, D = 0;
  DecodeRtlDate(RtlDays, Y, M, D);
  const int W = Padded ? 2 : 1;
  return Pad(D, W) + "." + Pad(M, W) + "." + Pad(Y, 4);
}

// The text a date-time parameter is sent as: a time alone for a time
// parameter or a value without a date, a date alone for a date parameter or
// a value without a time, else both.
std::string DateTimeParamText(const TDateTimeValue& V, TFieldType Type) {
  if (Type == ftTime || (Type != ftDate && V.Date == 0)) return TimeText(V.Time);
  if (Type == ftDate || V.Time == 0) return DateText(V.Date, true);
  return DateText(V.Date, false) + "_" + TimeText(V.Time);
}

// The text and length of a parameter's value; Bytes receives the raw bytes
// of a blob parameter (Blob true).
void ParamValueText(const TParam& P, std::u16string& Text, std::string& Bytes, bool& Blob) {
  Blob = false;
  struct {
    const TParam& P;
    std::u16string& Text;
    std::string& Bytes;
    bool& Blob;
    void operator()(std::monostate) const {}
    void operator()(int64_t V) const { Text = U16(std::to_string(V)); }
    void operator()(double V) const { Text = FloatToStrFixed(V); }
    void operator()(bool V) const { Text = V ? u"true" : u"false"; }
    void operator()(const std::u16string& V) const {
      if (P.DataType != ftBlob) { Text = V; return; }
      Blob = true;
      Bytes = U8(V);
    }
    void operator()(const TBytesValue& V) const {
      if (P.DataType != ftBlob) { Text = std::u16string(V.Bytes.begin(), V.Bytes.end()); return; }
      Blob = true;
      Bytes = V.Bytes;
    }
    void operator()(const TDateTimeValue& V) const { Text = U16(DateTimeParamText(V, P.DataType)); }
  } Visit{P, Text, Bytes, Blob};
  std::visit(Visit, P.Value);
}

}  // namespace

// Used to declare parameters to the engine. Several field types share a number, so the mapping
// cannot be reversed; -99 marks a type without a counterpart.
int16_t FieldTypeToEngineType(TFieldType Type) {
  switch (Type) {
    case ftString: return 1;
    case ftSmallint: case ftWord: return 2;
    case ftInteger: return 16;
    case ftByte: return 4;
    case ftBoolean: return 5;
    case ftFloat: case ftCurrency: case ftBCD: return 3;
    case ftDate: return 6;
    case ftTime: return 13;
    case ftDateTime: return 17;
    case ftMemo: return 7;
    case ftWideMemo: return 19;
    case ftBytes: case ftVarBytes: case ftBlob: case ftGraphic: case ftFmtMemo: return 11;
    case ftAutoInc: return 9;
    case ftWideString: return 18;
    case ftLargeint: return 20;
    case ftGuid: return 21;
    default: return -99;
  }
}

// ---- TQueryDataLink

TDataSet* TQueryDataLink::DetailDataSet() const { return FQuery; }

void TQueryDataLink::ActiveChanged() {
  if (FQuery->Active()) FQuery->RefreshParams();
}

// A null Field means that the master moved to another record. A change in a single field does not
// reopen the query.
void TQueryDataLink::RecordChanged(TField* Field) {
  if (!Field && FQuery->Active()) FQuery->RefreshParams();
}

void TQueryDataLink::CheckBrowseMode() {
  if (FQuery->Active()) FQuery->CheckBrowseMode();
}

// ---- TCvxQuery

TCvxQuery::TCvxQuery() { FSQL.OnChange = [this] { QueryChanged(); }; }

TCvxQuery::~TCvxQuery() {
  try {
    CloseAndUnprepare();
  } catch (...) {
    // A destructor cannot report; the engine frees what is left with the session.
  }
  // The handler captured this object, so it is removed before the members go.
  FSQL.OnChange = nullptr;
  FDataLink.SetDataSource(nullptr);
}

// Close alone is not enough, since a query can be prepared without being open.
void TCvxQuery::CloseAndUnprepare() {
  Close();
  UnPrepare();
}

// Runs on each change of the SQL lines. A statement prepared from the old text must not outlive
// it, so the query is closed first, then the parameters are parsed anew.
void TCvxQuery::QueryChanged() {
  CloseAndUnprepare();
  if (FParamCheck) {
    TParams List;
    FText = List.ParseSQL(FSQL.Text(), true);
    // The old values are carried into the new list before FParams is cleared; the other order
    // would lose them.
    List.AssignValues(FParams);
    FParams.Clear();
    FParams.TakeItems(List);
  } else {
    FText = FSQL.Text();
  }
  // While SetSQLW is at work FSQLW already holds the exact text, which a copy made from the lines
  // could alter.
  if (!FSQLWChanging) FSQLW = FSQL.Text();
}

void TCvxQuery::SetSQL(const std::vector<std::u16string>& Lines) {
  // Equal lines return early, which leaves an open or prepared query as it is.
  if (Lines == FSQL.Lines()) return;
  CloseAndUnprepare();
  FSQL.BeginUpdate();
  FSQL.Assign(Lines);
  FSQL.EndUpdate();
}

void TCvxQuery::SetSQLW(const std::u16string& Value) {
  if (Value == FSQLW) return;
  CloseAndUnprepare();
  FSQLW = Value;
  // Tells QueryChanged, which SetText triggers, to leave FSQLW alone. It must be reset on failure
  // too, or later changes of the lines would no longer reach the text that Prepare sends.
  FSQLWChanging = true;
  try {
    FSQL.SetText(Value);
  } catch (...) {
    FSQLWChanging = false;
    throw;
  }
  FSQLWChanging = false;
}

void TCvxQuery::SetDataSource(TDataSource* Value) {
  if (Value && Value->DataSet() == this)
    DatabaseError(FormatText(FormatText(CircularDataLink, Name).c_str(), Name), Name);
  FDataLink.SetDataSource(Value);
}

void TCvxQuery::Notification(TDataSource* Removed) {
  if (Removed && Removed == DataSource()) SetDataSource(nullptr);
}

void TCvxQuery::CheckStatementResult(int32_t Code, const char* Context) {
  // SQL errors take their own way, because they carry a position in the text; RaiseSqlError does
  // not return.
  if (Code == -59) RaiseSqlError();
  if (Code < 0) RaiseApiError(SessionHandle(), Context, Code);
}

// Sends the text, declares the parameters and only then prepares. FPrepared is set last, so a
// failure leaves the query unprepared.
void TCvxQuery::Prepare() {
  if (FPrepared) UnPrepare();
  ConnectDatabase();
  const int16_t Stmt = CvxSessCreateStatement(SessionHandle());
  if (Stmt <= 0) RaiseApiError(SessionHandle(), "Preparing SQL statement", Stmt < 0 ? Stmt : -102);
  FStmtHandle = Stmt;
  try {
    CheckStatementResult(CvxStmtSetSqlText(FStmtHandle, FSQLW.c_str()), "Preparing SQL statement");
    for (int32_t i = 0; i < FParams.Count(); ++i) {
      const TParam& P = FParams[i];
      int32_t Size = 0;
      // Texts are declared with a length: the parameter's Size, or that of its present value when
      // no size is set.
      if (P.DataType == ftString || P.DataType == ftWideString)
        Size = P.Size >= 1 ? P.Size : static_cast<int32_t>(P.AsString().size());
      CvxStmtAddParam(FStmtHandle, P.Name.c_str(), FieldTypeToEngineType(P.DataType), Size);
    }
    // 0 asks for a result that is not live, 1 for a live and stable one, 2 for a live one without
    // that demand.
    const int16_t Mode = !FRequestLive ? 0 : FRequestStable ? 1 : 2;
    CheckStatementResult(CvxStmtPrepare(FStmtHandle, Mode), "Preparing SQL statement");
  } catch (...) {
    UnPrepare();
    throw;
  }
  FPrepared = true;
}

void TCvxQuery::UnPrepare() {
  if (FPrepared) {
    FPrepared = false;
    CvxStmtUnprepare(FStmtHandle);
  }
  // Tested apart from FPrepared, because a Prepare that failed halfway leaves a statement that
  // must still be deleted. A second call finds nothing to do.
  if (FStmtHandle > 0) {
    CvxStmtDelete(FStmtHandle);
    FStmtHandle = 0;
  }
}

void TCvxQuery::SetStatementParams() {
  CvxStmtClearParams(FStmtHandle);
  for (int32_t i = 0; i < FParams.Count(); ++i) {
    const TParam& P = FParams[i];
    int32_t R = 0;
    std::u16string Text;
    if (P.IsNull()) {
      // The length -1 distinguishes null from an empty text, which is sent with length 0.
      R = CvxStmtSetParam(FStmtHandle, P.Name.c_str(), u"", -1);
    } else {
      std::string Bytes;
      bool Blob = false;
      ParamValueText(P, Text, Bytes, Blob);
      // A blob value opens with its 2-byte format header (0: unknown format).
      if (Blob) Bytes.insert(0, 2, '\0');
      R = Blob ? CvxStmtSetParam(FStmtHandle, P.Name.c_str(), Bytes.data(), static_cast<int32_t>(Bytes.size()))
               : CvxStmtSetParam(FStmtHandle, P.Name.c_str(), Text.c_str(), static_cast<int32_t>(Text.size()));
    }
    if (R < 0)
      RaiseApiError(SessionHandle(),
                    FormatText(FormatText("Cannot set parameter \"%s\" to \"%s\"", U8(P.Name)).c_str(), U8(Text)), R);
  }
}

// Gives each parameter without a value of its own the master field of the same name. Bound
// parameters keep what was assigned to them.
void TCvxQuery::FillParamsFromMaster() {
  TDataSet* Master = FDataLink.DataSet();
  if (!Master || !Master->Active()) return;
  for (int32_t i = 0; i < FParams.Count(); ++i) {
    TParam& P = FParams[i];
    if (P.Bound) continue;
    if (TField* F = Master->FindField(P.Name)) {
      P.AssignField(*F);
      // Stays unbound on purpose: a bound parameter would be skipped at the next master record and
      // keep the old value.
      P.Bound = false;
    }
  }
}

void TCvxQuery::CheckSqlText() const {
  if (FSQLW.empty()) DatabaseError(NoSqlText, Name);
}

void TCvxQuery::OpenTableHandle() {
  CheckSqlText();
  ConnectDatabase();
  // A query prepared just for this opening is unprepared again on success and on failure; one that
  // the caller prepared stays so.
  const bool WasPrepared = FPrepared;
  if (!FPrepared) Prepare();
  int32_t R = 0;
  try {
    FillParamsFromMaster();
    SetStatementParams();
    R = CvxStmtExecute(FStmtHandle);
    if (R < 0) {
      FRowsAffected = -1;
    } else {
      FRowsAffected = R;
      // R now changes its meaning from the row count to the table handle. The handle has to be
      // fetched before UnPrepare deletes the statement.
      R = CvxStmtCreateResultTableHdl(FStmtHandle);
    }
  } catch (...) {
    if (!WasPrepared) UnPrepare();
    throw;
  }
  if (!WasPrepared) UnPrepare();
  if (R < 0) RaiseApiError(SessionHandle(), "Opening CorvoDB query", R);
  // Zero is no error code: the statement ran but has no result to open.
  if (R == 0) throw ENoResultSet(U8(FSQLW));
  FTableHdl = static_cast<int16_t>(R);
  FOutOfTableState = ootBOT;
}

void TCvxQuery::InternalOpen() {
  TCvxDataSet::InternalOpen();
  FCanModify = FCanModify && FRequestLive;
}

void TCvxQuery::InternalClose() {
  // A closed query is unprepared as well, so the next opening prepares it anew.
  if (FPrepared) UnPrepare();
  TCvxDataSet::InternalClose();
}

// Runs a statement without opening a result. The query must be closed, and parameters are not
// filled from the master here. The registration with the database lasts just for the execution and
// is undone on both exits.
void TCvxQuery::ExecSQL() {
  CheckInactive();
  CheckSqlText();
  ConnectDatabase();
  const bool WasPrepared = FPrepared;
  TCvxDatabase* Db = ConnectedDatabase();
  int32_t R = 0;
  try {
    if (!FPrepared) Prepare();
    Db->RegisterClient(this);
    SetStatementParams();
    R = CvxStmtExecute(FStmtHandle);
    FRowsAffected = R < 0 ? -1 : R;
    if (R < 0) RaiseApiError(SessionHandle(), "Executing SQL statement", R);
  } catch (...) {
    Db->UnRegisterClient(this);
    ForgetDatabase();
    if (!WasPrepared) UnPrepare();
    throw;
  }
  Db->UnRegisterClient(this);
  ForgetDatabase();
  if (!WasPrepared) UnPrepare();
}

// Closing and opening again makes OpenTableHandle read the master's current values. Nothing
// happens while the master is in dsSetKey, where its fields hold search values.
void TCvxQuery::RefreshParams() {
  DisableControls();
  try {
    TDataSet* Master = FDataLink.DataSet();
    if (Master && Master->Active() && Master->State() != dsSetKey) {
      Close();
      Open();
    }
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

[[noreturn]] void TCvxQuery::RaiseSqlError() {
  const int16_t Session = SessionHandle();
  const std::string Text = ResultText(-59);
  int16_t EngineCode = 0;
  TCvxChar Detail[256] = {0};
  CvxSessGetLastError(Session, &EngineCode, Detail, 255);
  int32_t Row = 0, Col = 0;
  // Needs the statement that failed, so this method must run before UnPrepare deletes it; Prepare
  // calls it from inside its try block for that reason.
  CvxStmtGetErrorPos(FStmtHandle, &Row, &Col);
  // 1-based positions of the row's start and of the error.
  const int RowStart = LineColToPos(FSQLW, Row, 1);
  const int ErrorAt = LineColToPos(FSQLW, Row, Col);
  std::u16string Excerpt;
  // The excerpt runs from the row's start up to the character before the error: positions 8 and 12
  // give four characters from index 7. Positions that do not fit leave it empty.
  if (RowStart >= 1 && ErrorAt >= RowStart) Excerpt = FSQLW.substr(RowStart - 1, ErrorAt - RowStart);
  // The interface's text of -59 leaves the row and column to its caller.
  std::string Message = Text + " at row " + std::to_string(Row) + ", column " + std::to_string(Col);
  Message += ": \r\n" + U8(Excerpt) + "\r\n" + U8(TextOf(Detail, 256)) + ".";
  throw ECorvoSQLError(-59, EngineCode, Row, Col, Message);
}

std::u16string TCvxQuery::PSGetTableName() {
  if (FTableHdl <= 0) return {};
  TCvxChar Buf[256] = {0};
  CvxTableGetRltnName(FTableHdl, Buf, 255, 0);
  return TextOf(Buf, 256);
}

int32_t TCvxQuery::PSExecuteStatement(const std::u16string& ASQL, const TParams& AParams) {
  const bool WasActive = Active();
  const std::u16string SavedSQL = FSQLW;
  TParams Saved;
  Saved.Assign(FParams);
  auto Restore = [&] {
    // Setting the text parses a new parameter list, so the saved parameters have to be assigned
    // after it, and the query opens last with both in place.
    SetSQLW(SavedSQL);
    FParams.Assign(Saved);
    if (WasActive) Open();
  };
  try {
    int32_t Count = 0;
    const std::u16string Numbered = NumberPlaceholders(ASQL, u"P", Count);
    // Emptied first, so that parsing the new text finds no old values to carry over to parameters
    // of the same name.
    FParams.Clear();
    SetSQLW(Numbered);
    // Values are matched by position, because the placeholders of the given text have just been
    // numbered; surplus entries on either side are ignored.
    for (int32_t i = 0; i < FParams.Count() && i < AParams.Count(); ++i) {
      TParam& P = FParams[i];
      P.DataType = AParams[i].DataType;
      P.ParamType = AParams[i].ParamType;
      P.Value = AParams[i].Value;
      P.Bound = true;
    }
    ExecSQL();
  } catch (...) {
    Restore();
    throw;
  }
  Restore();
  return FRowsAffected;
}
