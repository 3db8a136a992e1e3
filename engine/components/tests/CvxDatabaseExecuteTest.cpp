// Statements and procedure runs through the database component.
#include <gtest/gtest.h>

#include "CvxComponentTestUtil.h"

using namespace CvxComponentTest;

// Nine jokes give three per category, so each statement below affects exactly three rows.
TEST(CvxDatabaseExecute, ExecuteRunsSqlWithAndWithoutParameters) {
  TJokeDb D;
  D.Jokes(9)->Close();
  TParams P;
  // Parameters are matched by name: C is created first although the statement uses T first.
  P.CreateParam(ftInteger, u"C", ptInput).SetAsInteger(1);
  P.CreateParam(ftWideString, u"T", ptInput).SetAsWideString(u"it's");
  EXPECT_EQ(D.Db.Execute(u"UPDATE Datas SET Title = :T WHERE Category = :C", &P), 3);
  // Finds the rows just updated, which shows that the parameter was stored with its single quote
  // intact.
  EXPECT_EQ(D.Db.Execute(u"DELETE FROM Datas WHERE Title = 'it''s'"), 3);
  EXPECT_EQ(D.Db.Execute(u"DELETE FROM Datas WHERE Category = 0"), 3);
  auto T = D.Table();
  T->Open();
  // Only category 2 is left: jokes 2, 5 and 8.
  EXPECT_EQ(T->RecordCount(), 3);
  EXPECT_THROW(D.Db.Execute(u"DELETE FROM Nowhere"), EDatabaseError);
}

TEST(CvxDatabaseExecute, ProgramsLoadAndProcedureRunsLeaveTheirParametersAndReportFailures) {
  TJokeDb D;
  EXPECT_NO_THROW(D.Db.LoadProgram(u"Prog")) << "the engine keeps no programs: loading one succeeds";
  TParams In, Out;
  In.CreateParam(ftInteger, u"X", ptInput).SetAsInteger(1);
  // Runs once with input parameters and once with none; both must fail with an error that names
  // the procedure.
  for (const TParams* Given : {static_cast<const TParams*>(&In), static_cast<const TParams*>(nullptr)}) {
    try {
      D.Db.ExecuteProcedure(u"Nope", Given, &Out);
      // FAIL records the failure and returns from the test, so the handler below does not catch
      // it.
      FAIL() << "a missing procedure ran";
    } catch (const EDatabaseError& E) {
      EXPECT_NE(std::string(E.what()).find("Executing procedure \"Nope\""), std::string::npos) << E.what();
    }
  }
  EXPECT_EQ(Out.Count(), 0) << "out parameters stay unassigned";
}
