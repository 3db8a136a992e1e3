// The scale of a float result is that of its type, whatever float columns
// the process met before: a function's result is the plain float of two
// decimals, as reported and as shown, after columns of other scales made
// their types first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/tests/CvxSqlExecTestDb.h"

namespace {

struct TScaleCase {
  const char* Query;
  std::string Text;
};

// The first row's first column of the query's result: its reported scale
// and its text.
std::string FirstValue(TSqlTestDb& Db, const std::string& Sql) {
  TCvxStatement Statement(Db.Catalog);
  Statement.RequestedCursorType = tctStatic;
  int32_t R = Statement.SetText(Utf8ToUtf16(Sql));
  if (R >= 0) R = Statement.Prepare();
  if (R >= 0) R = Statement.Execute();
  if (R < 0) return "error " + std::to_string(R) + ": " + Db.Error();
  TCvxRelation* Result = Db.Catalog->GetRelation(Statement.ResultRltnIdx());
  if (!Result) return "no result";
  TCvxFieldSpec Spec{};
  Result->GetFieldSpec(1, Spec);
  std::vector<uint8_t> Rec(static_cast<size_t>(Result->RecordSize()));
  std::string Text;
  if (Result->ReadRecord(1, Rec.data()) != 0 || Result->GetAsStringA(Rec.data(), 1, Text) < 0) return "no row";
  return "scale " + std::to_string(Spec.Param) + ": " + Text;
}

TEST(SqlFloatScale, AFunctionsFloatResultKeepsItsScaleAfterColumnsOfOtherScales) {
  TSqlTestDb Db;
  ASSERT_EQ(Db.Run("CREATE TABLE t (id INTEGER NOT NULL, x DOUBLE(7) NOT NULL, y DOUBLE(5))"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("INSERT INTO t (id, x, y) VALUES (1, 2.25, 6.5)"), 1) << Db.Error();
  const TScaleCase Cases[] = {
      {"SELECT SQRT(x) FROM t", "scale 2: 1.50"},
      {"SELECT ABS(y) FROM t", "scale 2: 6.50"},
      {"SELECT AVG(y) FROM t", "scale 2: 6.50"},
      {"SELECT SUM(x) FROM t", "scale 2: 2.25"},
  };
  for (const TScaleCase& Case : Cases) EXPECT_EQ(FirstValue(Db, Case.Query), Case.Text) << Case.Query;
}

}  // namespace
