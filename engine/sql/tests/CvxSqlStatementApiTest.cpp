// The statement as its users drive it: parameters of every type, the batch
// of several statements, and every result code it answers.
#include "engine/sql/tests/CvxSqlExecTestDb.h"

namespace {

class SqlStatementApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Db.Run("CREATE TABLE p (i INTEGER, s VARCHAR(30), f DOUBLE, d DATE, b BOOLEAN, w VARWCHAR(20))"), 0)
        << Db.Error();
    ASSERT_EQ(Db.Run("CREATE INDEX pi ON p (i)"), 0) << Db.Error();
    ASSERT_EQ(Db.Run("INSERT INTO p VALUES (1, 'one', 1.5, DATE '2020-01-02', TRUE, 'eins')"), 1) << Db.Error();
    ASSERT_EQ(Db.Run("INSERT INTO p VALUES (2, 'two', 2.5, DATE '2021-03-04', FALSE, 'zwei')"), 1) << Db.Error();
  }
  TRows ResultRows(TCvxStatement& Statement) {
    TCvxRelation* Result = Db.Catalog->GetRelation(Statement.ResultRltnIdx());
    return Result ? TSqlTestDb::ReadRows(*Result, Statement.ResultIndexNo()) : TRows{"no result"};
  }
  struct TParam {
    const char16_t* Name;
    int8_t Type;
    int32_t Spec;
  };
  void Prepare(TCvxStatement& Statement, const char16_t* Sql, std::initializer_list<TParam> Params) {
    ASSERT_EQ(Statement.SetText(Sql), 0);
    for (const TParam& P : Params) ASSERT_EQ(Statement.AddParameter(P.Name, P.Type, P.Spec), 0);
    ASSERT_EQ(Statement.Prepare(), 0) << Db.Error();
  }
  TSqlTestDb Db;
};

TEST_F(SqlStatementApi, ParametersOfEveryTypeSelectAndInsert) {
  struct TCase {
    const char* Where;
    int8_t Type;
    int32_t Spec;
    const char16_t* Value;
    const char* Expected;
  };
  const TCase Cases[] = {
      {"i = :v", ctLongInt, 0, u"2", "2"},
      {"s = :v", ctString, 30, u"one", "1"},
      {"w = :v", ctWideString, 20, u"zwei", "2"},
      {"f > :v", ctFloat, 0, u"2", "2"},
      {"d < :v", ctDate, 0, u"2021-01-01", "1"},
      {"b = :v", ctBoolean, 0, u"TRUE", "1"},
      {"i = :v", CVX_VARIABLE_UNTYPED, 0, u"1", "1"},
  };
  for (const TCase& Case : Cases) {
    TCvxStatement Statement(Db.Catalog);
    Statement.RequestedCursorType = tctStatic;
    ASSERT_EQ(Statement.SetText(Utf8ToUtf16(std::string("SELECT i FROM p WHERE ") + Case.Where)), 0) << Db.Error();
    ASSERT_EQ(Statement.AddParameter(u"v", Case.Type, Case.Spec), 0);
    ASSERT_EQ(Statement.Prepare(), 0) << Case.Where << ": " << Db.Error();
    ASSERT_EQ(Statement.SetParamValue(u"v", Case.Value, 0), 0) << Case.Where << ": " << Db.Error();
    ASSERT_EQ(Statement.Execute(), 0) << Case.Where << ": " << Db.Error();
    EXPECT_EQ(ResultRows(Statement), (TRows{Case.Expected})) << Case.Where;
  }
  // One prepared INSERT executed with new values each time; a null value.
  TCvxStatement Insert(Db.Catalog);
  ASSERT_EQ(Insert.SetText(u"INSERT INTO p (i, s) VALUES (:i, :s)"), 0);
  ASSERT_EQ(Insert.AddParameter(u"i", ctLongInt, 0), 0);
  ASSERT_EQ(Insert.AddParameter(u"s", ctString, 30), 0);
  ASSERT_EQ(Insert.Prepare(), 0) << Db.Error();
  for (const char16_t* I : {u"7", u"8"}) {
    ASSERT_EQ(Insert.SetParamValue(u"i", I, 0), 0);
    ASSERT_EQ(Insert.SetParamValue(u"s", u"x", 0), 0);
    EXPECT_EQ(Insert.Execute(), 1) << Db.Error();
  }
  ASSERT_EQ(Insert.SetParamValue(u"s", nullptr, -1), 0);
  EXPECT_EQ(Insert.Execute(), 1) << Db.Error();
  EXPECT_EQ(Sorted(Db.Query("SELECT i, s FROM p WHERE i > 6")), (TRows{"7|x", "8|null", "8|x"}));
  // A re-executed static query reads the data of now.
  TCvxStatement Select(Db.Catalog);
  Select.RequestedCursorType = tctStatic;
  ASSERT_EQ(Select.SetText(u"SELECT i FROM p WHERE i > 7"), 0);
  ASSERT_EQ(Select.Prepare(), 0);
  ASSERT_EQ(Select.Execute(), 0);
  EXPECT_EQ(ResultRows(Select).size(), 2u);
  EXPECT_EQ(Db.Run("DELETE FROM p WHERE i = 8"), 2);
  ASSERT_EQ(Select.Execute(), 0);
  EXPECT_EQ(ResultRows(Select), TRows{});
}

// One prepared INSERT whose parameters are set again for each row: a longer
// text after a shorter, a shorter after a longer, null after a value and a
// value after null, and a name spelt in another case; each row sets them in
// another order.
TEST_F(SqlStatementApi, ParametersSetAgainForEachRow) {
  ASSERT_EQ(Db.Run("CREATE TABLE q (i INTEGER, s VARCHAR(30), m LONGVARCHAR, w VARWCHAR(20))"), 0) << Db.Error();
  TCvxStatement Insert(Db.Catalog);
  ASSERT_NO_FATAL_FAILURE(Prepare(Insert, u"INSERT INTO q VALUES (:i, :s, :m, :w)",
                                  {{u"i", ctLongInt, 0}, {u"s", ctString, 30}, {u"m", ctMemo, 0}, {u"w", ctWideString, 20}}));
  const std::u16string Long(300, u'x');
  const struct {
    const char16_t* I;
    const char16_t* S;
    const char16_t* M;
    const char16_t* W;
  } Rows[] = {
      {u"1", u"a", u"short", u"w"},
      {u"2", u"a longer text", Long.c_str(), u"a longer wide"},
      {u"3", u"b", u"m", u"v"},
      {nullptr, nullptr, nullptr, nullptr},
      {u"5", u"after null", u"again", u"again"},
  };
  int First = 0;
  for (const auto& Row : Rows) {
    const char16_t* Names[] = {u"i", u"S", u"m", u"W"};
    const char16_t* Values[] = {Row.I, Row.S, Row.M, Row.W};
    for (int N = 0; N < 4; ++N) {
      const int P = (First + N * (First % 2 ? 3 : 1)) % 4;
      ASSERT_EQ(Insert.SetParamValue(Names[P], Values[P], Values[P] ? 0 : -1), 0);
    }
    ++First;
    EXPECT_EQ(Insert.Execute(), 1) << Db.Error();
  }
  const std::string L = Utf16ToUtf8(Long);
  EXPECT_EQ(Sorted(Db.Query("SELECT i, s, m, w FROM q")),
            (TRows{"1|a|short|w", "2|a longer text|" + L + "|a longer wide", "3|b|m|v", "5|after null|again|again",
                   "null|null|null|null"}));
}

// Parameters set again for each row where the value is worked on: a signed
// parameter, null after a value and back, a shorter text after a longer.
TEST_F(SqlStatementApi, ParametersTheColumnsChangeRowAfterRow) {
  ASSERT_EQ(Db.Run("CREATE TABLE t (i INTEGER, s VARCHAR(4))"), 0) << Db.Error();
  TCvxStatement Insert(Db.Catalog);
  ASSERT_NO_FATAL_FAILURE(Prepare(Insert, u"INSERT INTO t VALUES (-:i, :s)", {{u"i", ctLongInt, 0}, {u"s", ctString, 30}}));
  const struct {
    const char16_t* I;
    const char16_t* S;
  } Rows[] = {{u"3", u"abcd"}, {nullptr, u"xy"}, {u"4", nullptr}, {u"-5", u"z"}, {u"6", u"long"}};
  for (const auto& Row : Rows) {
    ASSERT_EQ(Insert.SetParamValue(u"i", Row.I, Row.I ? 0 : -1), 0);
    ASSERT_EQ(Insert.SetParamValue(u"s", Row.S, Row.S ? 0 : -1), 0);
    EXPECT_EQ(Insert.Execute(), 1) << Db.Error();
  }
  EXPECT_EQ(Sorted(Db.Query("SELECT i, s FROM t")), (TRows{"-3|abcd", "-4|null", "-6|long", "5|z", "null|xy"}));
}

// A parameter stored by a prepared INSERT, row after row, gives the row and
// the result code that the INSERT with the literal gives: nulls into NOT NULL
// columns and over defaults, texts cut to the column or to the parameter's
// own length, numbers narrowed or refused, a signed parameter, one that was
// never set, and values of another type than the column.
TEST_F(SqlStatementApi, AParameterStoresWhatItsLiteralStores) {
  ASSERT_EQ(Db.Run("CREATE TABLE c (s VARCHAR(5) NOT NULL, d VARCHAR(8) DEFAULT 'dflt', m LONGVARCHAR, "
                   "n SMALLINT NOT NULL DEFAULT 7, g BIGINT, t VARCHAR(3))"),
            0)
      << Db.Error();
  const struct {
    const char* Column;
    int8_t Type;
    int32_t Spec;
    const char* Expression;   // the parameter :v in the value
    const char16_t* Value;    // nullptr: NULL
    const char* Literal;      // nullptr: the parameter is never set, refused
  } Cases[] = {
      {"s", ctString, 30, ":v", u"abc", "'abc'"},
      {"s", ctString, 30, ":v", u"abcde", "'abcde'"},
      {"s", ctString, 30, ":v", nullptr, "NULL"},
      {"s", ctString, 30, ":v", u"", "''"},
      {"d", ctString, 30, ":v", nullptr, "NULL"},
      {"d", ctString, 30, ":v", u"given", "'given'"},
      {"m", ctMemo, 0, ":v", u"a memo", "'a memo'"},
      {"m", ctMemo, 0, ":v", nullptr, "NULL"},
      {"m", ctString, 30, ":v", u"text into memo", "'text into memo'"},
      {"n", ctLongInt, 0, ":v", u"12", "12"},
      {"n", ctLongInt, 0, ":v", u"40000", "40000"},
      {"n", ctLongInt, 0, ":v", nullptr, "NULL"},
      {"n", ctLongInt, 0, "+:v", u"5", "5"},
      {"n", ctLongInt, 0, "-:v", u"5", "-5"},
      {"n", ctString, 30, ":v", u"9", "'9'"},
      {"g", ctInt64, 0, ":v", u"9223372036854775807", "9223372036854775807"},
      {"g", ctLongInt, 0, ":v", u"-2147483648", "-2147483648"},
      {"t", ctLongInt, 0, ":v", u"123", "123"},
      {"t", ctString, 30, ":v", u"x", nullptr},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Column) + " = " + C.Expression + " / " + (C.Literal ? C.Literal : "unset"));
    const std::string Columns = std::string("s, ") + C.Column;
    const bool First = std::string(C.Column) == "s";
    const std::string Into = First ? "INSERT INTO c (s) VALUES (" : "INSERT INTO c (" + Columns + ") VALUES ('k', ";
    TCvxStatement Insert(Db.Catalog);
    ASSERT_NO_FATAL_FAILURE(Prepare(Insert, Utf8ToUtf16(Into + C.Expression + ")").c_str(), {{u"v", C.Type, C.Spec}}));
    // Twice, so the second row meets what the first left in the statement.
    const auto Outcome = [](int32_t Code) { return Code < 0 ? std::string("refused") : std::to_string(Code); };
    TRows ByParameter, ByLiteral;
    for (int Row = 0; Row < 2; ++Row) {
      // A value the parameter's type refuses (a null for a NOT NULL column)
      // is refused when set, as the literal is when stored.
      bool Set = true;
      try {
        Set = !C.Literal || Insert.SetParamValue(u"v", C.Value, C.Value ? 0 : -1) == 0;
      } catch (const std::exception&) {
        Set = false;
      }
      ByParameter.push_back(Set ? Outcome(Insert.Execute()) : "refused");
      ByLiteral.push_back(C.Literal ? Outcome(Db.Run(Into + C.Literal + ")")) : "refused");
    }
    const TRows Rows = Sorted(Db.Query("SELECT s, d, m, n, g, t FROM c"));
    // Each row stored twice: once by the parameter, once by the literal.
    for (size_t R = 0; R < Rows.size(); R += 2) {
      ByParameter.push_back(Rows[R]);
      ByLiteral.push_back(R + 1 < Rows.size() ? Rows[R + 1] : "missing");
    }
    ASSERT_GE(Db.Run("DELETE FROM c"), 0);
    EXPECT_EQ(ByParameter, ByLiteral);
  }
}

TEST_F(SqlStatementApi, CompatibleModeNumbersQuestionMarks) {
  TCvxStatement Statement(Db.Catalog);
  Statement.RequestedCursorType = tctStatic;
  ASSERT_EQ(Statement.SetCompat(1), 0);
  ASSERT_EQ(Statement.SetText(u"SELECT i FROM p WHERE i > ? AND s <> ?"), 0) << Db.Error();
  ASSERT_EQ(Statement.AddParameter(u"Param1", ctLongInt, 0), 0);
  ASSERT_EQ(Statement.AddParameter(u"Param2", ctString, 10), 0);
  ASSERT_EQ(Statement.Prepare(), 0) << Db.Error();
  ASSERT_EQ(Statement.SetParamValue(u"Param1", u"0", 0), 0);
  ASSERT_EQ(Statement.SetParamValue(u"Param2", u"two", 0), 0);
  ASSERT_EQ(Statement.Execute(), 0) << Db.Error();
  EXPECT_EQ(ResultRows(Statement), (TRows{"1"}));
  // Without the mode a question mark is no parameter.
  TCvxStatement Plain(Db.Catalog);
  EXPECT_EQ(Plain.SetText(u"SELECT i FROM p WHERE i > ?"), -59);
}

TEST_F(SqlStatementApi, ResultColumnsAreNamedOnce) {
  TCvxStatement Statement(Db.Catalog);
  Statement.RequestedCursorType = tctStatic;
  ASSERT_EQ(Statement.SetText(u"SELECT i, i, s AS label, i + 1 FROM p WHERE i > 0"), 0);
  ASSERT_EQ(Statement.Prepare(), 0) << Db.Error();
  ASSERT_EQ(Statement.Execute(), 0) << Db.Error();
  TCvxRelation* R = Db.Catalog->GetRelation(Statement.ResultRltnIdx());
  ASSERT_NE(R, nullptr);
  std::string Names;
  for (int32_t C = 1; C <= R->ColumnCount(); ++C) Names += Utf16ToUtf8(R->GetFieldName(C)) + ";";
  EXPECT_EQ(Names, "i;i_1;label;[i] + (1);");
}

TEST_F(SqlStatementApi, ParameterDeclarations) {
  TCvxStatement Statement(Db.Catalog);
  ASSERT_EQ(Statement.SetText(u"SELECT i FROM p"), 0);
  const struct {
    const char16_t* Name;
    int8_t Type;
    int32_t Spec;
    TCvxColumnType Expected;
    int32_t Length;
  } Cases[] = {
      {u"long", ctString, 40000, ctMemo, -1},   {u"empty", ctString, 0, ctString, 255},
      {u"wide", ctWideString, 20000, ctWideMemo, -1}, {u"wide0", ctWideString, -3, ctWideString, 255},
      {u"n", ctLongInt, 0, ctLongInt, -1},
  };
  for (const auto& Case : Cases) {
    ASSERT_EQ(Statement.AddParameter(Case.Name, Case.Type, Case.Spec), 0);
    const TCvxSqlVariable* V = Statement.Parameters->FindVariable(Case.Name);
    ASSERT_NE(V, nullptr);
    EXPECT_EQ(V->DataType()->ColumnType(), Case.Expected) << Utf16ToUtf8(Case.Name);
    if (Case.Length > 0) {
      EXPECT_EQ(static_cast<const TCvxStringType*>(V->DataType())->MaxLength(), Case.Length) << Utf16ToUtf8(Case.Name);
    }
  }
  ASSERT_EQ(Statement.AddParameter(u"P", ctLongInt, 0), 0);
  Db.Session()->Services()->SetLastError(50, TkqFormatArgs{u"before"});
  EXPECT_EQ(Statement.AddParameter(u"p", ctLongInt, 0), -71);
  EXPECT_NE(Db.Error().find("before"), std::string::npos);
  EXPECT_EQ(Statement.SetParamValue(u"nosuch", u"1", 0), -43);
  TCvxDataValue Value;
  CvxData::TCvxDataType::InitValue(Value);
  EXPECT_EQ(Statement.SetParamValue(u"nosuch", Value, CvxData::TCvxDataType::GetDataType(ctLongInt, true, 6)), -50);
  EXPECT_EQ(Statement.SetParamValue(u"n", u"not a number", 0), -100) << Db.Error();
  // An untyped parameter takes the type of its literal, or becomes a wide string.
  ASSERT_EQ(Statement.AddParameter(u"u1", CVX_VARIABLE_UNTYPED, 0), 0);
  ASSERT_EQ(Statement.SetParamValue(u"u1", u"12", 0), 0);
  EXPECT_NE(Statement.Parameters->FindVariable(u"u1")->DataType()->ColumnType(), ctWideString);
  ASSERT_EQ(Statement.AddParameter(u"u2", CVX_VARIABLE_UNTYPED, 0), 0);
  ASSERT_EQ(Statement.SetParamValue(u"u2", u"two words", 0), 0);
  EXPECT_EQ(Statement.Parameters->FindVariable(u"u2")->DataType()->ColumnType(), ctWideString);
  ASSERT_EQ(Statement.AddParameter(u"u3", CVX_VARIABLE_UNTYPED, 0), 0);
  ASSERT_EQ(Statement.SetParamValue(u"u3", nullptr, -1), 0);
  EXPECT_TRUE(Statement.Parameters->FindVariable(u"u3")->DataType()->IsNull(
      Statement.Parameters->FindVariable(u"u3")->Value()));
}

TEST_F(SqlStatementApi, ResultCodes) {
  struct TCase {
    const char* Name;
    const char* Sql;
    int32_t SetText;
    int32_t Prepare;
    int32_t Execute;
    const char* Message;  // part of the last error
  };
  const TCase Cases[] = {
      {"syntax error", "SELECT FROM WHERE", -59, 0, 0, ""},
      {"error in the second statement", "INSERT INTO p (i) VALUES (9); SELEC i FROM p", -59, 0, 0, ""},
      {"unknown table", "SELECT a FROM nosuch", 0, -1, 0, ""},
      {"column not grouped", "SELECT i, COUNT(*) FROM p", 0, -172, 0, "i"},
      {"order by unknown column", "SELECT i FROM p ORDER BY nosuch", 0, -50, 0, "nosuch"},
      {"values and columns differ", "INSERT INTO p (i, s, f) VALUES (1, 'x')", 0, -64, 0, "does not fit"},
      {"more values than columns", "INSERT INTO p VALUES (1, 'a', 1.0, DATE '2020-01-01', TRUE, 'w', 7)", 0, -64, 0,
       "does not fit"},
      {"more columns than the source has", "INSERT INTO p (i, s, f) SELECT i, s FROM p", 0, -64, 0, "does not fit"},
      {"sub-query in an ON condition", "SELECT e.i FROM p e INNER JOIN p f ON f.i IN (SELECT i FROM p) AND e.i = f.i",
       0, -187, 0, "Sub-query in this place"},
      {"failing second command", "INSERT INTO p (i) VALUES (10); DROP INDEX p.nosuch", 0, 0, -60, "nosuch"},
  };
  for (const TCase& Case : Cases) {
    TCvxStatement Statement(Db.Catalog);
    const int32_t SetText = Statement.SetText(Utf8ToUtf16(Case.Sql));
    EXPECT_EQ(SetText, Case.SetText) << Case.Name << ": " << Db.Error();
    if (SetText < 0) {
      EXPECT_EQ(Statement.Commands->CommandCount(), 0) << Case.Name;
      EXPECT_GT(Statement.LastErrorRow, 0) << Case.Name;
      EXPECT_GT(Statement.LastErrorCol, 0) << Case.Name;
      continue;
    }
    EXPECT_EQ(Statement.Execute(), -46) << Case.Name;
    const int32_t Prepare = Statement.Prepare();
    if (Case.Prepare < 0) {
      if (Case.Prepare == -1)
        EXPECT_LT(Prepare, 0) << Case.Name;
      else
        EXPECT_EQ(Prepare, Case.Prepare) << Case.Name << ": " << Db.Error();
      EXPECT_FALSE(Statement.IsPrepared());
      EXPECT_NE(Db.Error().find(Case.Message), std::string::npos) << Case.Name << ": " << Db.Error();
      continue;
    }
    ASSERT_EQ(Prepare, 0) << Case.Name << ": " << Db.Error();
    EXPECT_EQ(Statement.Execute(), Case.Execute) << Case.Name << ": " << Db.Error();
    EXPECT_NE(Db.Error().find(Case.Message), std::string::npos) << Case.Name << ": " << Db.Error();
  }
  // The first command of the failing batch did its work.
  EXPECT_EQ(Db.Query("SELECT i FROM p WHERE i = 10"), (TRows{"10"}));
  // A new text on a prepared statement leaves it unprepared.
  TCvxStatement Statement(Db.Catalog);
  ASSERT_EQ(Statement.SetText(u"SELECT i FROM p"), 0);
  ASSERT_EQ(Statement.Prepare(), 0);
  EXPECT_TRUE(Statement.IsPrepared());
  ASSERT_EQ(Statement.SetText(u"SELECT s FROM p"), 0);
  EXPECT_FALSE(Statement.IsPrepared());
  EXPECT_EQ(Statement.Execute(), -46);
  // A table named like the placeholder of split operands is read as itself.
  ASSERT_EQ(Db.Run("CREATE TABLE SplitQuery (i INTEGER)"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("INSERT INTO SplitQuery VALUES (99)"), 1) << Db.Error();
  EXPECT_EQ(Sorted(Db.Query("SELECT i FROM SplitQuery UNION SELECT i FROM p WHERE i < 3")), (TRows{"1", "2", "99"}));
  // HAVING without grouping filters the rows.
  EXPECT_EQ(Sorted(Db.Query("SELECT i FROM p WHERE i < 3 HAVING i > 1")), (TRows{"2"}));
  // Two statements: the sum of their rows.
  EXPECT_EQ(Db.Run("INSERT INTO p (i) VALUES (20); UPDATE p SET s = 'n' WHERE i >= 10"), 3) << Db.Error();
}

}  // namespace

namespace {

// A statement keeps its run's relation lists between runs: blanked after a
// run that added to them (and blanked some entries, as a managed relation is),
// they must be as a new one, so that the next run locks only its own.
TEST(SqlTouchedRelations, ResetGivesTheListsOfANewOne) {
  const TCvxTouchedRelations Fresh;
  TCvxTouchedRelations Touched;
  for (int Run = 0; Run < 3; ++Run) {
    for (TCvxRltnIdx Idx = 1; Idx <= 40 + Run * 100; Idx += 3) AddRltnIdx(Touched.ReadRelations, Touched.ReadRltnCount, Idx);
    for (TCvxRltnIdx Idx : {7, 2, 7, 200}) AddRltnIdx(Touched.WriteRelations, Touched.WriteRltnCount, Idx);
    AddRltnIdx(Touched.ManagedRelations, Touched.ManagedRltnCount, 2);
    Touched.WriteRelations[1] = 0;
    Touched.Reset();
    EXPECT_EQ(Touched.ReadRelations, Fresh.ReadRelations);
    EXPECT_EQ(Touched.WriteRelations, Fresh.WriteRelations);
    EXPECT_EQ(Touched.ManagedRelations, Fresh.ManagedRelations);
    EXPECT_EQ(Touched.ReadRltnCount + Touched.WriteRltnCount + Touched.ManagedRltnCount, 0);
  }
}

}  // namespace
