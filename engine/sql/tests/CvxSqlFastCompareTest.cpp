// The fast form of a comparison against the general evaluation: every pair of
// column types, columns against literals and parameters, each comparison
// operator, NULL on either side, mixed integer sizes, floats against integers
// and empty texts. Each statement must give the same rows, or the same error,
// with the fast form on and off; where both sides are integers the fast form
// must have decided, and where both are narrow texts or a float is compared
// with a number.
#include "engine/language/CvxSearchCondition.h"
#include "engine/sql/tests/CvxSqlExecTestDb.h"

namespace {

class SqlFastCompare : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Db.Run("CREATE TABLE v (id INTEGER, b BYTE, s SMALLINT, i INTEGER, g BIGINT, f DOUBLE, t VARCHAR(10), "
                     "u VARCHAR(10))"),
              0)
        << Db.Error();
    ASSERT_EQ(Db.Run("CREATE INDEX v_i ON v (i)"), 0) << Db.Error();
    ASSERT_EQ(Db.Run("CREATE INDEX v_g ON v (g)"), 0) << Db.Error();
    const char* const Rows[] = {
        "(1, 1, 1, 1, 1, 1.0, '', '')",
        "(2, 0, -2, -2, -2, -2.0, 'a', '')",
        "(3, NULL, 300, 70000, 5000000000, 2.5, NULL, 'a')",
        "(4, 255, NULL, 300, 300, 300.0, 'b', NULL)",
        "(5, 7, 7, NULL, 7, NULL, 'a', 'A')",
        "(6, 2, 300, 300, NULL, 7.0, 'B', 'b')",
        "(7, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
        "(8, 127, -32768, -2147483647, -9000000000, 0.0, ' ', '')",
    };
    for (const char* Row : Rows) ASSERT_EQ(Db.Run(std::string("INSERT INTO v VALUES ") + Row), 1) << Db.Error();
  }
  // The rows of Sql with the fast form off and on; Fast tells whether it decided.
  std::pair<TRows, TRows> BothWays(const std::string& Sql, bool& Fast) {
    SetFastComparisons(false);
    TRows General = Db.Query(Sql);
    SetFastComparisons(true);
    const int64_t Before = FastComparisonCount();
    TRows Compiled = Db.Query(Sql);
    Fast = FastComparisonCount() > Before;
    return {General, Compiled};
  }
  TSqlTestDb Db;
};

const char* const Operators[] = {"=", "<>", "<", "<=", ">", ">="};
const char* const IntegerColumns[] = {"b", "s", "i", "g"};
const char* const OtherColumns[] = {"f", "t", "u"};

bool IsInteger(const std::string& Name) {
  for (const char* C : IntegerColumns)
    if (Name == C) return true;
  return false;
}

TEST_F(SqlFastCompare, ColumnsAgainstColumnsGiveTheGeneralRows) {
  std::vector<std::string> Columns(std::begin(IntegerColumns), std::end(IntegerColumns));
  Columns.insert(Columns.end(), std::begin(OtherColumns), std::end(OtherColumns));
  for (const std::string& Left : Columns)
    for (const std::string& Right : Columns)
      for (const char* Op : Operators) {
        for (const std::string& Form : {Left + " " + Op + " " + Right, "NOT (" + Left + " " + Op + " " + Right + ")"}) {
          const std::string Sql = "SELECT id FROM v WHERE " + Form + " ORDER BY id";
          bool Fast = false;
          const auto [General, Compiled] = BothWays(Sql, Fast);
          EXPECT_EQ(Compiled, General) << Sql;
          const bool Texts = (Left == "t" || Left == "u") && (Right == "t" || Right == "u");
          const bool FloatLeft = Left == "f" && (IsInteger(Right) || Right == "f");
          if ((IsInteger(Left) && IsInteger(Right)) || Texts || FloatLeft) EXPECT_TRUE(Fast) << Sql;
        }
      }
}

TEST_F(SqlFastCompare, ColumnsAgainstLiteralsGiveTheGeneralRows) {
  const char* const Literals[] = {"0",   "-2",   "255", "300",  "70000",       "-32768",
                                  "256", "2.5",  "-1.0", "NULL", "5000000000", "''", "'a'"};
  for (const char* Column : {"b", "s", "i", "g", "f", "t"})
    for (const char* Literal : Literals)
      for (const char* Op : Operators)
        for (bool Mirrored : {false, true}) {
          const std::string Form = Mirrored ? std::string(Literal) + " " + Op + " " + Column
                                            : std::string(Column) + " " + Op + " " + Literal;
          const std::string Sql = "SELECT id FROM v WHERE " + Form + " ORDER BY id";
          bool Fast = false;
          const auto [General, Compiled] = BothWays(Sql, Fast);
          EXPECT_EQ(Compiled, General) << Sql;
        }
  // An integer column against a small integer literal is compiled.
  bool Fast = false;
  BothWays("SELECT id FROM v WHERE s >= 7", Fast);
  EXPECT_TRUE(Fast);
}

// Parameters of each integer size and a float, set again between runs, and an
// operation on the parameter; NULL (nil) and an empty text as a parameter's
// value.
TEST_F(SqlFastCompare, ColumnsAgainstParametersGiveTheGeneralRows) {
  const std::pair<int8_t, std::vector<const char16_t*>> Parameters[] = {
      {ctLongInt, {u"300", u"-2", nullptr, u"7", u""}},
      {ctInt16, {u"1", u"-32768"}},
      {ctInt64, {u"5000000000", nullptr, u"-9000000000", u"0"}},
      {ctFloat, {u"2.5", u"300"}},
  };
  for (const char* Column : {"b", "s", "i", "g"})
    for (const char* Op : Operators)
      for (const std::string& Right : {std::string(":v"), std::string(":v + 1")})
        for (const auto& [Type, Values] : Parameters) {
          const std::string Sql = std::string("SELECT id FROM v WHERE ") + Column + " " + Op + " " + Right + " ORDER BY id";
          TRows Rows[2];
          for (bool On : {false, true}) {
            SetFastComparisons(On);
            TCvxStatement Statement(Db.Catalog);
            Statement.RequestedCursorType = tctStatic;
            ASSERT_EQ(Statement.SetText(Utf8ToUtf16(Sql)), 0);
            ASSERT_EQ(Statement.AddParameter(u"v", Type, 0), 0);
            if (Statement.Prepare() < 0) {
              Rows[On].push_back("prepare: " + Db.Error());
              continue;
            }
            for (const char16_t* Value : Values) {
              if (Statement.SetParamValue(u"v", Value, Value ? 0 : -1) < 0 || Statement.Execute() < 0) {
                Rows[On].push_back("error: " + Db.Error());
                continue;
              }
              const TRows Got = TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Statement.ResultRltnIdx()),
                                                     Statement.ResultIndexNo());
              Rows[On].insert(Rows[On].end(), Got.begin(), Got.end());
              Rows[On].push_back("--");
            }
          }
          SetFastComparisons(true);
          EXPECT_EQ(Rows[1], Rows[0]) << Sql << " as type " << int{Type};
        }
}

}  // namespace
