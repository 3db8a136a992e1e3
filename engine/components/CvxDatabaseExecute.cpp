// The database component's statement and procedure runs.
#include "CvxComponentText.h"
#include "CvxQuery.h"

int32_t TCvxDatabase::Execute(const std::u16string& SQL, const TParams* Params) {
  TCvxQuery Query;
  Query.SetDatabaseName(DatabaseName());
  Query.SetSQLW(SQL);
  if (Params) Query.Params().Assign(*Params);
  else Query.Params().Clear();
  Query.ExecSQL();
  return Query.RowsAffected();
}

void TCvxDatabase::ExecuteProcedure(const std::u16string& ProcedureName, const TParams* InParams, TParams*) {
  const std::string Context = FormatText("Executing procedure \"%s\"", U8(ProcedureName));
  // The run takes no arguments: the procedure starts with none, so InParams
  // cannot reach it and are not passed; OutParams stays unassigned.
  (void)InParams;
  CheckConnected();
  const int16_t R = CvxSessRunProcedure(FSessionHdl, 0, nullptr, 0, u"", ProcedureName.c_str(), 0);
  if (R < 0) RaiseApiError(FSessionHdl, Context, R);
}
