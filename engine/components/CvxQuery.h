// The SQL query component: a data set whose cursor is the result table of an
// engine statement. It holds the SQL lines and their parameters, prepares and
// runs the statement through the flat interface, executes statements without
// a result and takes parameter values from a master data source. Used on the
// application's thread like every data set; failures raise EDatabaseError,
// ECorvoSQLError for a rejected SQL text, ENoResultSet for an open without
// a result.
#pragma once
#include <cstdint>
#include <string>

#include "CvxDataSet.h"
#include "platform/dataset/DataSetParams.h"

class TCvxQuery;

// The link to the master data source whose fields fill unbound parameters.
class TQueryDataLink : public TDataLink {
 public:
  explicit TQueryDataLink(TCvxQuery* AQuery) : FQuery(AQuery) {}
  TDataSet* DetailDataSet() const;

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* Field) override;
  void CheckBrowseMode() override;

 private:
  TCvxQuery* FQuery;
};

int16_t FieldTypeToEngineType(TFieldType Type);

class TCvxQuery : public TCvxDataSet {
 public:
  TCvxQuery();
  ~TCvxQuery() override;

  bool Local() const { return FLocal; }
  bool RequestLive() const { return FRequestLive; }
  void SetRequestLive(bool Value) { FRequestLive = Value; }
  bool RequestStable() const { return FRequestStable; }
  void SetRequestStable(bool Value) { FRequestStable = Value; }
  bool UniDirectional() const { return FUniDirectional; }
  void SetUniDirectional(bool Value) { FUniDirectional = Value; }
  bool ParamCheck() const { return FParamCheck; }
  void SetParamCheck(bool Value) { FParamCheck = Value; }
  bool Prepared() const { return FPrepared; }
  void SetPrepared(bool Value) { Value ? Prepare() : UnPrepare(); }
  int32_t RowsAffected() const { return FRowsAffected; }
  int16_t StmtHandle() const { return FStmtHandle; }

  // The SQL lines; changing them closes the query and re-parses parameters.
  TStringList& SQL() { return FSQL; }
  void SetSQL(const std::vector<std::u16string>& Lines);
  const std::u16string& SQLW() const { return FSQLW; }
  void SetSQLW(const std::u16string& Value);
  // The SQL text as the parameter list parsed it ("?" for each parameter).
  const std::u16string& Text() const { return FText; }
  TParams& Params() { return FParams; }
  void SetParams(const TParams& Value) { FParams.AssignValues(Value); }
  TParam& ParamByName(std::u16string_view Value) { return FParams.ParamByName(Value); }

  TDataSource* DataSource() const { return FDataLink.DataSource(); }
  // Raises when Value shows this query itself.
  void SetDataSource(TDataSource* Value);
  // The data source is going away: the link is dropped.
  void Notification(TDataSource* Removed);

  void Prepare();
  void UnPrepare();
  // Runs a statement without a result; RowsAffected receives its count.
  void ExecSQL();
  virtual void CloseAndUnprepare();
  // Closes and reopens the query when the master moved.
  void RefreshParams();

  // Provider support: runs ASQL with "?" placeholders, taking the values of
  // AParams in order; answers RowsAffected.
  int32_t PSExecuteStatement(const std::u16string& ASQL, const TParams& AParams);
  TParams& PSGetParams() { return FParams; }
  std::u16string PSGetQuoteChar() const { return {}; }
  std::u16string PSGetTableName();
  bool PSIsSQLBased() const { return true; }
  bool PSIsSQLSupported() const { return true; }
  void PSSetParams(const TParams& AParams) { SetParams(AParams); }

 protected:
  void OpenTableHandle() override;
  void InternalOpen() override;
  void InternalClose() override;

 private:
  void QueryChanged();
  void SetStatementParams();
  void FillParamsFromMaster();
  [[noreturn]] void RaiseSqlError();
  void CheckSqlText() const;
  void CheckStatementResult(int32_t Code, const char* Context);

  bool FLocal = true;
  bool FRequestLive = true;
  bool FRequestStable = false;
  bool FUniDirectional = false;
  TParams FParams;
  int16_t FStmtHandle = 0;
  TStringList FSQL;
  std::u16string FSQLW;
  std::u16string FText;
  TQueryDataLink FDataLink{this};
  bool FParamCheck = true;
  bool FPrepared = false;
  bool FSQLWChanging = false;
  int32_t FRowsAffected = 0;
};
