// The fast form of a comparison against the general evaluation: every pair of
// column types, columns against literals and parameters, each comparison
// operator, NULL on either side, mixed integer sizes, floats against integers
// and empty texts. Each statement must give the same rows, or the same error,
// with the fast form on and off; where both sides are integers the fast form
// must have decided, and where both are narrow texts or a float is compared
// with a number.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include "engine/language/CvxSearchCondition.h"
#include "engine/sql/CvxCommand.h"
#include "engine/sql/CvxSqlTree.h"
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
          if ((IsInteger(Left) && IsInteger(Right)) || Texts || FloatLeft) {
            EXPECT_TRUE(Fast) << Sql;
          }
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

namespace {

// LIKE over memo columns: the memo's text matched as read against the
// general evaluation's copied cell. Memos with every kind of line end (each
// reads back as CR LF), empty and NULL ones, one past the kept buffer's
// size; patterns as literals, as parameters set again between runs (NULL
// among them), from a text column and from another memo of the same row; a
// case-blind collation; escapes.
class SqlFastLike : public ::testing::Test {
 protected:
  void SetUp() override {
    // n and o: the same rows under case-blind collations, the system's and the engine's own.
    for (const char* Table : {"m", "n COLLATE German_CI", "o COLLATE CorvoDB_CI"})
      ASSERT_EQ(Db.Run(std::string("CREATE TABLE ") + Table + " (id INTEGER, a LONGVARCHAR, b LONGVARCHAR, t VARCHAR(10))"),
                0)
          << Db.Error();
    const std::string Long = std::string(70000, 'x') + "needle";
    const struct {
      int Id;
      const char* A;  // nil: NULL
      const char* B;
      const char* T;
    } Rows[] = {
        {1, nullptr, "%", "%"},       {2, "", "", ""},          {3, "abc", "a_c", "a%"},
        {4, "a\r\nb", "a__b", "a_b"}, {5, "a\nb", "a_b", "%b"}, {6, "a\rb", nullptr, nullptr},
        {7, "ABC def", "%C d%", "abc%"}, {8, Long.c_str(), "%needle", "%x_x%"}, {9, "50% off_now", "50!%%", "%!_%"},
        {10, "a\r\n\r\nz", "a____z", "%\r\n%"},
    };
    TCvxStatement Insert(Db.Catalog);
    ASSERT_EQ(Insert.SetText(u"INSERT INTO m VALUES (:id, :a, :b, :t)"), 0);
    ASSERT_EQ(Insert.AddParameter(u"id", ctLongInt, 0), 0);
    ASSERT_EQ(Insert.AddParameter(u"a", ctMemo, 0), 0);
    ASSERT_EQ(Insert.AddParameter(u"b", ctMemo, 0), 0);
    ASSERT_EQ(Insert.AddParameter(u"t", ctString, 0), 0);
    ASSERT_EQ(Insert.Prepare(), 0) << Db.Error();
    for (const auto& Row : Rows) {
      const auto Set = [&](const char16_t* Name, const char* Text) {
        const std::u16string Wide = Text ? Utf8ToUtf16(Text) : u"";
        ASSERT_EQ(Insert.SetParamValue(Name, Wide.c_str(), Text ? 0 : -1), 0) << Db.Error();
      };
      Set(u"id", std::to_string(Row.Id).c_str());
      Set(u"a", Row.A);
      Set(u"b", Row.B);
      Set(u"t", Row.T);
      ASSERT_EQ(Insert.Execute(), 1) << Db.Error();
    }
    // The long memo only once: the system's comparison takes long over it.
    ASSERT_EQ(Db.Run("INSERT INTO n SELECT * FROM m WHERE id <> 8"), 9) << Db.Error();
    ASSERT_EQ(Db.Run("INSERT INTO o SELECT * FROM m WHERE id <> 8"), 9) << Db.Error();
  }
  // The rows of each run of Sql with the fast form off and then on; Fast
  // tells whether it decided. Values are the parameter's values, one run each.
  std::pair<TRows, TRows> BothWays(const std::string& Sql, const std::vector<const char*>& Values, bool& Fast) {
    TRows Rows[2];
    for (bool On : {false, true}) {
      SetFastComparisons(On);
      const int64_t Before = FastComparisonCount();
      TCvxStatement Statement(Db.Catalog);
      Statement.RequestedCursorType = tctStatic;
      EXPECT_EQ(Statement.SetText(Utf8ToUtf16(Sql)), 0);
      if (!Values.empty()) {
        EXPECT_EQ(Statement.AddParameter(u"p", ctString, 0), 0);
      }
      if (Statement.Prepare() < 0) {
        Rows[On].push_back("prepare: " + Db.Error());
        continue;
      }
      for (size_t Run = 0; Run < std::max<size_t>(Values.size(), 1); ++Run) {
        if (!Values.empty()) {
          const std::u16string Wide = Values[Run] ? Utf8ToUtf16(Values[Run]) : u"";
          Statement.SetParamValue(u"p", Wide.c_str(), Values[Run] ? 0 : -1);
        }
        if (Statement.Execute() < 0) {
          Rows[On].push_back("error: " + Db.Error());
          continue;
        }
        const TRows Got =
            TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Statement.ResultRltnIdx()), Statement.ResultIndexNo());
        Rows[On].insert(Rows[On].end(), Got.begin(), Got.end());
        Rows[On].push_back("--");
      }
      if (On) Fast = FastComparisonCount() > Before;
    }
    SetFastComparisons(true);
    return {Rows[0], Rows[1]};
  }
  TSqlTestDb Db;
};

TEST_F(SqlFastLike, MemoLikeGivesTheGeneralRows) {
  const char* const Patterns[] = {"'%'",     "''",     "'_'",       "'a_b'",    "'a__b'",     "'a%b'",
                                  "'%b'",    "'abc'",  "'ABC%'",    "'%C d%'",  "'%needle'",  "'%x_x%'",
                                  "'a%z'",   "'a____z'", "'a______z'", "NULL",   "t",          "b",
                                  "a"};
  int32_t Decided = 0;
  for (const char* Table : {"m", "n", "o"})
    for (const char* Pattern : Patterns)
      for (const char* Form : {"a LIKE %s", "NOT (a LIKE %s)", "a LIKE %s AND id > 3", "a LIKE %s OR id = 2"}) {
        char Text[128];
        std::snprintf(Text, sizeof Text, Form, Pattern);
        const std::string Sql = std::string("SELECT id FROM ") + Table + " WHERE " + Text + " ORDER BY id";
        bool Fast = false;
        const auto [General, Compiled] = BothWays(Sql, {}, Fast);
        EXPECT_EQ(Compiled, General) << Sql;
        Decided += Fast;
      }
  for (const std::string Escaped : {"a LIKE '50!%%' ESCAPE '!'", "a LIKE '%!_%' ESCAPE '!'", "a LIKE b ESCAPE '!'",
                                    "a LIKE 'abc%' ESCAPE 'a'", "a LIKE '%\\_%' ESCAPE '\\'"}) {
    const std::string Sql = "SELECT id FROM m WHERE " + Escaped + " ORDER BY id";
    bool Fast = false;
    const auto [General, Compiled] = BothWays(Sql, {}, Fast);
    EXPECT_EQ(Compiled, General) << Sql;
  }
  for (const char* Table : {"m", "n", "o"}) {
    const std::string Sql = std::string("SELECT id FROM ") + Table + " WHERE a LIKE :p ORDER BY id";
    bool Fast = false;
    const auto [General, Compiled] =
        BothWays(Sql, {"%b", nullptr, "A%", "", "%", "a_b", "%needle", "a\r\nb"}, Fast);
    EXPECT_EQ(Compiled, General) << Sql;
    EXPECT_TRUE(Fast) << Sql;
  }
  EXPECT_GT(Decided, 0);
  // The case-blind collation matches across cases, and a stored line end is
  // two characters.
  bool Fast = false;
  for (const char* Table : {"n", "o"})
    EXPECT_EQ(BothWays(std::string("SELECT id FROM ") + Table + " WHERE a LIKE 'abc%' ORDER BY id", {}, Fast).second,
              (TRows{"3", "7", "--"}));
  EXPECT_EQ(BothWays("SELECT id FROM m WHERE a LIKE 'a__b' ORDER BY id", {}, Fast).second,
            (TRows{"4", "5", "6", "--"}));
}

// A memo another session changes between two runs of a prepared LIKE is
// matched as it is now.
TEST_F(SqlFastLike, AMemoChangedByAnotherSessionIsReadAgain) {
  TCvxStatement Statement(Db.Catalog);
  Statement.RequestedCursorType = tctStatic;
  ASSERT_EQ(Statement.SetText(u"SELECT id FROM m WHERE a LIKE '%qq%' ORDER BY id"), 0);
  ASSERT_EQ(Statement.Prepare(), 0) << Db.Error();
  const auto Run = [&] {
    EXPECT_GE(Statement.Execute(), 0) << Db.Error();
    return TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Statement.ResultRltnIdx()), Statement.ResultIndexNo());
  };
  const int64_t Before = FastComparisonCount();
  EXPECT_EQ(Run(), TRows{});
  EXPECT_GT(FastComparisonCount(), Before);
  TOtherSession Other(Db.Location);
  EXPECT_EQ(Other.Run("UPDATE m SET a = 'xqqx' WHERE id = 3"), 1);
  EXPECT_EQ(Other.Run("UPDATE m SET a = 'qq' WHERE id = 1"), 1);
  EXPECT_EQ(Run(), (TRows{"1", "3"}));
  EXPECT_EQ(Other.Run("UPDATE m SET a = NULL WHERE id = 3"), 1);
  EXPECT_EQ(Other.Run("UPDATE m SET a = 'a longer text that takes more than one block of the memo file: " +
                      std::string(600, 'y') + " qq' WHERE id = 8"),
            1);
  EXPECT_EQ(Run(), (TRows{"1", "8"}));
}

}  // namespace

namespace {

// Whole conditions compiled into one program against the tree's evaluation:
// random AND / OR / NOT nestings of comparisons between integer columns of
// every size and two of one type (NULLs and the limits among the values), literals, a parameter
// set again between runs and an operation on it, beside comparisons that keep
// the general evaluation (IS NULL, IN, a text column, a float), over one table
// and over a join, whose cut depends on the relations deciding each outcome.
class SqlConditionProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* Table : {"p", "q"})
      ASSERT_EQ(Db.Run(std::string("CREATE TABLE ") + Table +
                       " (id INTEGER, b BYTE, s SMALLINT, i INTEGER, j INTEGER, g BIGINT, f DOUBLE, t VARCHAR(4))"),
                0)
          << Db.Error();
    // Each column's values reach its limits: BYTE's first 6, SMALLINT's first 8, and so on.
    const char* const Values[] = {"NULL", "0", "1", "7", "127", "255", "-1", "-32768", "32767",
                                  "-2147483647", "2147483647", "-9000000000", "5000000000"};
    std::mt19937 Random(17300);
    const auto Pick = [&](int Limit) { return std::string(Values[Random() % Limit]); };
    for (const char* Table : {"p", "q"})
      for (int Id = 1; Id <= 24; ++Id) {
        const std::string Row = std::to_string(Id) + ", " + Pick(6) + ", " + Pick(9) + ", " + Pick(11) + ", " +
                                Pick(11) + ", " + Pick(13) + ", " + Pick(7) + ", " + (Random() % 3 ? "'a'" : "NULL");
        ASSERT_EQ(Db.Run(std::string("INSERT INTO ") + Table + " VALUES (" + Row + ")"), 1) << Db.Error();
      }
  }

  std::string Operand(std::mt19937& Random, const std::string& Table) {
    static const char* const Columns[] = {"b", "s", "i", "j", "g"};
    static const char* const Literals[] = {"0", "1", "-1", "7", "255", "300", "-32768", "70000", "5000000000", "NULL"};
    switch (Random() % 5) {
      case 0: return Literals[Random() % 10];
      case 1: return ":v";
      case 2: return ":v + " + std::to_string(Random() % 300);
      default: return Table + "." + Columns[Random() % 5];
    }
  }

  std::string Comparison(std::mt19937& Random, const std::vector<std::string>& Tables) {
    static const char* const Operators[] = {"=", "<>", "<", "<=", ">", ">="};
    const std::string& Table = Tables[Random() % Tables.size()];
    static const char* const Columns[] = {"b", "s", "i", "j", "g"};
    const std::string Column = Table + "." + Columns[Random() % 5];
    switch (Random() % 12) {
      case 0: return Column + " IS NULL";
      case 1: return Column + " IN (1, 7, NULL)";
      case 2: return Table + ".t = 'a'";
      case 3: return Table + ".f < " + Operand(Random, Tables[Random() % Tables.size()]);
      default: {
        const std::string Right = Operand(Random, Tables[Random() % Tables.size()]);
        return Random() % 4 ? Column + " " + Operators[Random() % 6] + " " + Right
                            : Right + " " + Operators[Random() % 6] + " " + Column;
      }
    }
  }

  std::string Condition(std::mt19937& Random, const std::vector<std::string>& Tables, int Depth) {
    if (Depth == 0 || Random() % 3 == 0) return Comparison(Random, Tables);
    const char* Joint = Random() % 2 ? " AND " : " OR ";
    std::string Text = Condition(Random, Tables, Depth - 1);
    for (uint32_t N = 1 + Random() % 3; N > 0; --N) Text += Joint + Condition(Random, Tables, Depth - 1);
    return Random() % 3 == 0 ? "NOT (" + Text + ")" : "(" + Text + ")";
  }

  // The rows of each run (the parameter given each value in turn), or the
  // error, with the compiled forms off or on.
  TRows Runs(const std::string& Sql, bool On) {
    SetFastComparisons(On);
    TRows Rows;
    TCvxStatement Statement(Db.Catalog);
    Statement.RequestedCursorType = tctStatic;
    EXPECT_EQ(Statement.SetText(Utf8ToUtf16(Sql)), 0);
    EXPECT_EQ(Statement.AddParameter(u"v", ctLongInt, 0), 0);
    if (Statement.Prepare() < 0) Rows.push_back("prepare: " + Db.Error());
    for (const char16_t* Value : {u"7", u"-1", static_cast<const char16_t*>(nullptr), u"2147483000", u"0"}) {
      if (!Rows.empty() && Rows[0].rfind("prepare", 0) == 0) break;
      if (Statement.SetParamValue(u"v", Value, Value ? 0 : -1) < 0 || Statement.Execute() < 0) {
        Rows.push_back("error: " + Db.Error());
        continue;
      }
      const TRows Got =
          TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Statement.ResultRltnIdx()), Statement.ResultIndexNo());
      Rows.insert(Rows.end(), Got.begin(), Got.end());
      Rows.push_back("--");
    }
    SetFastComparisons(true);
    return Rows;
  }

  TSqlTestDb Db;
};

TEST_F(SqlConditionProgram, RandomConditionsGiveTheTreesRows) {
  std::mt19937 Random(17301);
  int32_t Compiled = 0, Statements = 0;
  for (int N = 0; N < 160; ++N, ++Statements) {
    const bool Join = N % 2 == 1;
    const std::vector<std::string> Tables = Join ? std::vector<std::string>{"p", "q"} : std::vector<std::string>{"p"};
    const std::string Where = Condition(Random, Tables, 3);
    const std::string Sql = Join ? "SELECT p.id, q.id FROM p INNER JOIN q ON p.id <= q.id WHERE " + Where +
                                       " ORDER BY p.id, q.id"
                                 : "SELECT id FROM p WHERE " + Where + " ORDER BY id";
    const TRows General = Runs(Sql, false);
    const int64_t Before = ConditionProgramCount();
    EXPECT_EQ(Runs(Sql, true), General) << Sql;
    Compiled += ConditionProgramCount() > Before;
  }
  // Nearly every condition holds an integer comparison of a compiled form.
  EXPECT_GT(Compiled, Statements / 2);
}

}  // namespace

namespace {

// Range reads, joins and deletes by a WHERE on a key column against the same
// statements on a twin table without indexes: keys of every integer width, a
// text under a case-blind collation, falling and two-level keys; the bounds
// given by parameters of another type than the column (narrower, wider, a
// text) and by null, changed between runs; another session inserting and
// deleting rows of both tables between runs. A plan of one relation asks its
// condition for the outcome alone, a join works the deciding relations out:
// both give the rows (or the error) of the unindexed twin read with the
// general evaluation.
class SqlRangeWhereTwins : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* Table : {"r", "u"}) {
      ASSERT_EQ(Db.Run(std::string("CREATE TABLE ") + Table +
                       " (id INTEGER, s SMALLINT, i INTEGER, g BIGINT, t VARCHAR(8) COLLATE German_CI)"),
                0)
          << Db.Error();
      for (int32_t Id = 1; Id <= 30; ++Id) ASSERT_EQ(Db.Run(Insert(Table, Id)), 1) << Db.Error();
    }
    for (const char* Index : {"CREATE INDEX rs ON r (s)", "CREATE INDEX ri ON r (i DESC)",
                              "CREATE INDEX rg ON r (g, i)", "CREATE INDEX rt ON r (t)"})
      ASSERT_EQ(Db.Run(Index), 0) << Db.Error();
    ASSERT_EQ(Db.Run("CREATE TABLE c (g BIGINT, name VARCHAR(8))"), 0) << Db.Error();
    ASSERT_EQ(Db.Run("CREATE INDEX cg ON c (g)"), 0) << Db.Error();
    for (int32_t G = -3; G <= 4; ++G)
      ASSERT_EQ(Db.Run("INSERT INTO c VALUES (" + std::to_string(G * 1000000000LL) + ", 'c" + std::to_string(G) + "')"),
                1)
          << Db.Error();
  }
  // Row Id's values: NULL in every seventh row's key columns, the limits of
  // SMALLINT, texts differing in case only.
  static std::string Insert(const std::string& Table, int32_t Id) {
    static const char* const Texts[] = {"'abc'", "'ABC'", "'Abd'", "'b'", "''", "'B'", "'ä'", "'Ä'"};
    if (Id % 7 == 0) return "INSERT INTO " + Table + " VALUES (" + std::to_string(Id) + ", NULL, NULL, NULL, NULL)";
    const int32_t S = Id == 1 ? -32768 : Id == 2 ? 32767 : Id % 9 - 4;
    const int64_t G = static_cast<int64_t>(Id % 8 - 3) * 1000000000LL;
    return "INSERT INTO " + Table + " VALUES (" + std::to_string(Id) + ", " + std::to_string(S) + ", " +
           std::to_string(Id % 11 - 5) + ", " + std::to_string(G) + ", " + Texts[Id % 8] + ")";
  }
  // Each run's rows of Sql, the parameters set to each pair in turn (nil:
  // null), with Between run before each run but the first.
  TRows Runs(const std::string& Sql, int16_t Type,
             const std::vector<std::pair<const char16_t*, const char16_t*>>& Pairs,
             const std::function<void(size_t)>& Between) {
    TRows Rows;
    TCvxStatement Statement(Db.Catalog);
    Statement.RequestedCursorType = tctStatic;
    EXPECT_EQ(Statement.SetText(Utf8ToUtf16(Sql)), 0);
    EXPECT_EQ(Statement.AddParameter(u"a", Type, 0), 0);
    EXPECT_EQ(Statement.AddParameter(u"b", Type, 0), 0);
    if (Statement.Prepare() < 0) return {"prepare: " + Db.Error()};
    for (size_t Run = 0; Run < Pairs.size(); ++Run) {
      if (Run > 0) Between(Run);
      const auto [A, B] = Pairs[Run];
      if (Statement.SetParamValue(u"a", A, A ? 0 : -1) < 0 || Statement.SetParamValue(u"b", B, B ? 0 : -1) < 0) {
        Rows.push_back("set: " + Db.Error());
        continue;
      }
      const int32_t Result = Statement.Execute();
      if (Result < 0) {
        Rows.push_back("error: " + Db.Error());
        continue;
      }
      if (Sql.rfind("DELETE", 0) == 0) {
        Rows.push_back("deleted " + std::to_string(Result));
      } else {
        const TRows Got =
            TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Statement.ResultRltnIdx()), Statement.ResultIndexNo());
        Rows.insert(Rows.end(), Got.begin(), Got.end());
      }
      Rows.push_back("--");
    }
    return Rows;
  }
  TSqlTestDb Db;
};

TEST_F(SqlRangeWhereTwins, RangesJoinsAndDeletesGiveTheUnindexedTwinsRows) {
  using TPairs = std::vector<std::pair<const char16_t*, const char16_t*>>;
  struct TKey {
    const char* Column;
    std::vector<std::pair<int16_t, TPairs>> Parameters;  // by the parameters' type
  };
  const TPairs Integers = {{u"-4", u"3"}, {u"-32768", u"0"}, {nullptr, u"2"}, {u"1", nullptr}, {u"0", u"32767"},
                           {u"3", u"-2"}};
  const TPairs Wide = {{u"-40000", u"40000"}, {u"-5000000000", u"2"}, {u"2", u"5000000000"}, {nullptr, nullptr}};
  const TPairs Texts = {{u"a", u"b"}, {u"ABC", u"abd"}, {u"", u"Ä"}, {nullptr, u"b"}, {u"B", u"a"}};
  const TKey Keys[] = {
      {"s", {{ctInt16, Integers}, {ctLongInt, Wide}, {ctInt64, Integers}}},
      {"i", {{ctLongInt, Integers}, {ctInt64, Wide}, {ctInt16, Integers}}},
      {"g", {{ctInt64, {{u"-2000000000", u"1000000000"}, {u"-9000000000", u"0"}, {nullptr, u"0"}}},
             {ctLongInt, {{u"-2000000000", u"2000000000"}, {u"0", u"1"}}}}},
      {"t", {{ctString, Texts}, {0, Texts}}},
  };
  const char* const Shapes[] = {
      "SELECT id FROM %T WHERE %K >= :a AND %K < :b ORDER BY id",
      "SELECT id FROM %T WHERE %K > :a AND %K <= :b AND id <> 5 ORDER BY id",
      "SELECT id FROM %T WHERE (%K >= :a OR %K IS NULL) AND NOT %K > :b ORDER BY id",
      "SELECT x.id, c.name FROM %T x INNER JOIN c ON x.g = c.g WHERE x.%K >= :a AND x.%K < :b ORDER BY x.id",
      "DELETE FROM %T WHERE %K >= :a AND %K < :b",
  };
  const auto Text = [](std::string Shape, const std::string& Table, const std::string& Key) {
    for (size_t At; (At = Shape.find("%T")) != std::string::npos;) Shape.replace(At, 2, Table);
    for (size_t At; (At = Shape.find("%K")) != std::string::npos;) Shape.replace(At, 2, Key);
    return Shape;
  };
  int32_t Found = 0;
  for (const TKey& Key : Keys)
    for (const auto& [Type, Pairs] : Key.Parameters)
      for (const char* Shape : Shapes) {
        // Between two runs another session (of this process, then of another
        // one, by turns) inserts a row into the statement's table and deletes
        // another: the same changes at the same steps for both tables.
        const auto RunOn = [&](const std::string& Table) {
          const auto Between = [&](size_t Run) {
            const std::string Add = Insert(Table, 100 + static_cast<int32_t>(Run));
            const std::string Drop = "DELETE FROM " + Table + " WHERE id = " + std::to_string(Run * 4);
            if (Run % 2 == 1) {
              TOtherSession Other(Db.Location);
              EXPECT_EQ(Other.Run(Add), 1);
              EXPECT_GE(Other.Run(Drop), 0);
              return;
            }
            const pid_t Pid = ::fork();
            ASSERT_GE(Pid, 0);
            if (Pid == 0) {
              int Failed = 0;
              {
                TOtherSession Other(Db.Location);
                if (Other.Run(Add) != 1 || Other.Run(Drop) < 0) Failed = 1;
              }
              ::_exit(Failed);
            }
            int Status = -1;
            ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
            ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
          };
          return Runs(Text(Shape, Table, Key.Column), Type, Pairs, Between);
        };
        const TRows Got = RunOn("r");
        SetFastComparisons(false);
        const TRows Want = RunOn("u");
        SetFastComparisons(true);
        EXPECT_EQ(Got, Want) << Text(Shape, "r", Key.Column) << " parameters of type " << Type;
        for (const std::string& Row : Want)
          Found += Row != "--" && Row.rfind("error", 0) != 0 && Row.rfind("set", 0) != 0 && Row != "deleted 0";
        EXPECT_FALSE(Want.empty() || Want[0].rfind("prepare", 0) == 0) << Text(Shape, "u", Key.Column);
        // Both tables to their first rows again.
        for (const char* Table : {"r", "u"}) {
          ASSERT_GE(Db.Run(std::string("DELETE FROM ") + Table), 0) << Db.Error();
          for (int32_t Id = 1; Id <= 30; ++Id) ASSERT_EQ(Db.Run(Insert(Table, Id)), 1) << Db.Error();
        }
      }
  // Most runs find rows (a few parameters are refused, alike on both tables).
  EXPECT_GT(Found, 1000);
}

// A comparison of an index's first level with a parameter that the walk's
// start or end key was laid from is not compared again for the run's rows
// (where the column is not null), and a bound such as `:a + 3` is calculated
// through the condition's own operand of that calculation. Each shape puts
// such a comparison beside others that the range was not made from, of the
// same column: a second bound of another parameter, a strict one of the same
// value, a value that agrees with the key's in all but its high byte, an
// equality that made both keys, a falling index whose end key bounds >=,
// `:a + n` near the limits, operations that differ from a bound's in their
// parameter or operator only, nulls. Each run's rows, or error, must be the
// unindexed twin's read the general way, runs after runs
// where the proof held or failed, and another session or process changing
// the rows between runs.
TEST_F(SqlRangeWhereTwins, ComparisonsTheWalkImpliesGiveTheUnindexedTwinsRows) {
  // The first rows, the limits of each width and values a high byte away
  // from small ones.
  const auto Fill = [&](const std::string& Table) {
    ASSERT_GE(Db.Run("DELETE FROM " + Table), 0) << Db.Error();
    for (int32_t Id = 1; Id <= 30; ++Id) ASSERT_EQ(Db.Run(Insert(Table, Id)), 1) << Db.Error();
    const char* const Extremes[] = {
        "(201, 260, 2147483647, 9223372036854775807, 'z')", "(202, -32767, -2147483648, -9223372036854775808, 'Z')",
        "(203, 4, 16777219, 72057595037927936, 'ÄB')",      "(204, 32766, 3, 1000000000, 'äb')",
        "(205, NULL, 2147483646, 9223372036854775806, NULL)"};
    for (const char* Row : Extremes)
      ASSERT_EQ(Db.Run("INSERT INTO " + Table + " (id, s, i, g, t) VALUES " + Row), 1) << Db.Error();
  };
  for (const char* Table : {"r", "u"}) Fill(Table);
  using TPairs = std::vector<std::pair<const char16_t*, const char16_t*>>;
  struct TKey {
    const char* Column;
    std::vector<std::pair<int16_t, TPairs>> Parameters;  // by the parameters' type
  };
  const TPairs Small = {{u"-4", u"3"},  {u"260", u"4"},   {u"4", u"4"},     {u"3", u"-2"},     {nullptr, u"2"},
                        {u"1", nullptr}, {u"-32768", u"0"}, {u"32766", u"32767"}, {u"-3", u"-3"}};
  const TPairs Integers = {{u"-4", u"3"},          {u"16777219", u"3"}, {u"3", u"3"},           {u"2", u"-5"},
                           {nullptr, u"1"},         {u"0", nullptr},     {u"2147483646", u"-1"}, {u"-2147483648", u"5"},
                           {u"2147483647", u"2147483647"}};
  const TPairs Wide = {{u"72057595037927936", u"1000000000"},
                       {u"1000000000", u"1000000000"},
                       {u"-2000000000", u"1000000000"},
                       {u"9223372036854775806", u"0"},
                       {u"9223372036854775807", u"9223372036854775807"},
                       {u"-9223372036854775808", u"-3000000000"},
                       {nullptr, u"0"},
                       {u"0", nullptr}};
  const TPairs Fractions = {{u"2.5", u"3"}, {u"-3.5", u"-3.5"}, {u"3.0", u"3"}, {u"1e9", u"2e9"}};
  const TPairs Texts = {{u"a", u"b"}, {u"ABC", u"abd"}, {u"äb", u"ÄB"}, {u"", u"Ä"}, {nullptr, u"b"}, {u"B", u"a"}};
  const TKey Keys[] = {
      {"s", {{ctInt16, Small}, {ctLongInt, Small}, {ctInt64, Small}, {ctFloat, Fractions}, {ctString, Small}}},
      {"i", {{ctLongInt, Integers}, {ctInt64, Integers}, {ctInt16, Small}, {ctFloat, Fractions}}},
      {"g", {{ctInt64, Wide}, {ctLongInt, Integers}, {ctFloat, Fractions}}},
      {"t", {{ctString, Texts}}},
  };
  const char* const Shapes[] = {
      "SELECT id FROM %T WHERE %K >= :a AND %K < :b ORDER BY id",
      "SELECT id FROM %T WHERE %K <= :a AND %K > :b ORDER BY id",
      "SELECT id FROM %T WHERE %K >= :a AND %K = :b ORDER BY id",
      "SELECT id FROM %T WHERE %K <= :a AND %K = :b ORDER BY id",
      "SELECT id FROM %T WHERE %K > :a AND %K >= :b ORDER BY id",
      "SELECT id FROM %T WHERE %K < :a AND %K <= :b ORDER BY id",
      "SELECT id FROM %T WHERE %K <= :b AND %K >= :a AND %K <= :a ORDER BY id",
      "SELECT id FROM %T WHERE %K >= :b AND %K <= :a AND %K >= :a ORDER BY id",
      "SELECT id FROM %T WHERE %K >= :a AND %K < :a + 3 ORDER BY id",
      "SELECT id FROM %T WHERE %K <= :a AND %K > :a - 2 AND id <> 5 ORDER BY id",
      "SELECT id FROM %T WHERE %K <> :a - :b AND %K <> :b + :b AND %K >= :a AND %K < :a + :b ORDER BY id",
      "SELECT id FROM %T WHERE (%K IS NULL OR id > 3) AND %K >= :a AND NOT %K > :b ORDER BY id",
      "DELETE FROM %T WHERE %K >= :a AND %K < :b",
  };
  const auto Text = [](std::string Shape, const std::string& Table, const std::string& Key) {
    for (size_t At; (At = Shape.find("%T")) != std::string::npos;) Shape.replace(At, 2, Table);
    for (size_t At; (At = Shape.find("%K")) != std::string::npos;) Shape.replace(At, 2, Key);
    return Shape;
  };
  int32_t Found = 0;
  for (const TKey& Key : Keys)
    for (const auto& [Type, Pairs] : Key.Parameters)
      for (const char* Shape : Shapes) {
        const auto RunOn = [&](const std::string& Table) {
          const auto Between = [&](size_t Run) {
            const std::string Add = Insert(Table, 100 + static_cast<int32_t>(Run));
            const std::string Change = "UPDATE " + Table + " SET " + Key.Column + " = NULL WHERE id = " +
                                       std::to_string(Run * 3 + 1);
            const std::string Drop = "DELETE FROM " + Table + " WHERE id = " + std::to_string(Run * 4);
            if (Run % 2 == 1) {
              TOtherSession Other(Db.Location);
              EXPECT_EQ(Other.Run(Add), 1);
              EXPECT_GE(Other.Run(Change), 0);
              EXPECT_GE(Other.Run(Drop), 0);
              return;
            }
            const pid_t Pid = ::fork();
            ASSERT_GE(Pid, 0);
            if (Pid == 0) {
              int Failed = 0;
              {
                TOtherSession Other(Db.Location);
                if (Other.Run(Add) != 1 || Other.Run(Change) < 0 || Other.Run(Drop) < 0) Failed = 1;
              }
              ::_exit(Failed);
            }
            int Status = -1;
            ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
            ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
          };
          // The twin's operations are in brackets: each is calculated by a
          // factor of its own, alike in value and error, that no bound
          // takes over.
          std::string Sql = Text(Shape, Table, Key.Column);
          if (Table == "u")
            for (const std::string Operation : {":a + :b", ":a - :b", ":b + :b", ":a + 3", ":a - 2"})
              for (size_t At = 0; (At = Sql.find(Operation, At)) != std::string::npos; At += Operation.size() + 2)
                Sql.replace(At, Operation.size(), "(" + Operation + ")");
          return Runs(Sql, Type, Pairs, Between);
        };
        const TRows Got = RunOn("r");
        SetFastComparisons(false);
        const TRows Want = RunOn("u");
        SetFastComparisons(true);
        EXPECT_EQ(Got, Want) << Text(Shape, "r", Key.Column) << " parameters of type " << Type;
        for (const std::string& Row : Want)
          Found += Row != "--" && Row.rfind("error", 0) != 0 && Row.rfind("set", 0) != 0 && Row != "deleted 0";
        for (const char* Table : {"r", "u"}) Fill(Table);
      }
  EXPECT_GT(Found, 1000);
}

// A point query of a parameter on an index's first level: each key type,
// the parameter of the column's type and of others, floats, texts and
// case-blind texts, nulls, 0 beside the nulls, values beyond the column's
// range, an extra term of another column or of the same one, OR, NOT, a
// range beside the point, a delete. Each run's rows, or error, must be the
// unindexed twin's read the general way, the parameters changed from run to
// run and another session or process inserting, nulling, changing and
// deleting rows between runs.
TEST_F(SqlRangeWhereTwins, PointQueriesGiveTheUnindexedTwinsRows) {
  static const char* const Texts[] = {"'abc'", "'ABC'", "'Abd'", "'b'", "''", "'B'", "'ä'", "'Ä'"};
  const auto Row = [](const std::string& Table, int32_t Id) {
    const auto Or = [Id](const std::string& Value) { return Id % 7 == 0 ? std::string("NULL") : Value; };
    const int32_t B = Id == 1 ? 0 : Id == 2 ? 255 : Id % 4;
    const int32_t S = Id == 3 ? -32768 : Id == 4 ? 32767 : Id % 3 - 1;
    const int64_t I = Id == 5 ? 2147483647LL : Id == 6 ? -2147483648LL : Id % 5 - 2;
    const std::string G = Id == 8 ? "9223372036854775807" : std::to_string((Id % 4 - 1) * 3000000000LL);
    return "INSERT INTO " + Table + " VALUES (" + std::to_string(Id) + ", " + Or(std::to_string(B)) + ", " +
           Or(std::to_string(S)) + ", " + Or(std::to_string(I)) + ", " + Or(G) + ", " + std::to_string(Id % 4) +
           ", " + Or(Texts[Id % 8]) + ")";
  };
  for (const char* Table : {"p", "q"}) {
    ASSERT_EQ(Db.Run(std::string("CREATE TABLE ") + Table +
                     " (id INTEGER, b BYTE, s SMALLINT, i INTEGER, g BIGINT, n INTEGER NOT NULL, "
                     "t VARCHAR(8) COLLATE German_CI)"),
              0)
        << Db.Error();
  }
  for (const char* Index : {"CREATE INDEX pb ON p (b)", "CREATE INDEX ps ON p (s DESC)", "CREATE INDEX pi ON p (i)",
                            "CREATE INDEX pg ON p (g, i)", "CREATE INDEX pn ON p (n)", "CREATE INDEX pt ON p (t)"})
    ASSERT_EQ(Db.Run(Index), 0) << Db.Error();
  const auto Fill = [&](const std::string& Table) {
    ASSERT_GE(Db.Run("DELETE FROM " + Table), 0) << Db.Error();
    for (int32_t Id = 1; Id <= 30; ++Id) ASSERT_EQ(Db.Run(Row(Table, Id)), 1) << Db.Error();
  };
  for (const char* Table : {"p", "q"}) Fill(Table);
  using TValues = std::vector<const char16_t*>;
  struct TKey {
    const char* Column;
    bool OneLevel;                                     // its index has no other level
    const char* Changed;                               // a value another session sets
    std::vector<std::pair<int16_t, TValues>> Values;  // by the parameters' type; nil: null
  };
  const TKey Keys[] = {
      {"b", true, "3",
       {{ctByte, {u"0", u"255", u"3", nullptr, u"1", u"2"}},
        {ctInt16, {u"0", u"300", u"-1", u"2"}},
        {ctLongInt, {u"255", u"0"}},
        {ctString, {u"1", u"0"}}}},
      {"s", true, "0",
       {{ctInt16, {u"0", u"-32768", u"32767", nullptr, u"1", u"-1"}},
        {ctLongInt, {u"70000", u"0", u"-1"}},
        {ctInt64, {u"1", u"-32769"}},
        {ctFloat, {u"0.5", u"1"}}}},
      {"i", true, "-2",
       {{ctLongInt, {u"0", u"2147483647", u"-2147483648", nullptr, u"2", u"-2"}},
        {ctInt64, {u"5000000000", u"0", u"1"}},
        {ctInt16, {u"-2", u"0"}}}},
      {"g", false, "0",
       {{ctInt64, {u"0", u"3000000000", u"-3000000000", u"9223372036854775807", nullptr}},
        {ctLongInt, {u"0", u"-1"}},
        {ctFloat, {u"3e9", u"0"}}}},
      {"n", true, "2", {{ctLongInt, {u"0", u"1", u"3", u"2"}}, {ctInt16, {u"2", u"0"}}}},
      {"t", true, "'ABD'", {{ctString, {u"abc", u"ABC", u"ä", u"", nullptr, u"b"}}, {ctLongInt, {u"1", u"0"}}}},
  };
  const char* const Shapes[] = {
      "SELECT id, %K FROM %T WHERE %K = :a ORDER BY id",
      "SELECT id, %K FROM %T WHERE %K = :a",
      "SELECT id FROM %T WHERE %K = :a AND id <> 5 ORDER BY id",
      "SELECT id FROM %T WHERE %K = :a AND %K = :b ORDER BY id",
      "SELECT id FROM %T WHERE %K = :b AND %K >= :a ORDER BY id",
      "SELECT id FROM %T WHERE %K <= :a AND %K = :b ORDER BY id",
      "SELECT id FROM %T WHERE %K BETWEEN :a AND :b AND %K = :b ORDER BY id",
      "SELECT id FROM %T WHERE %K <= :a AND id > 2 ORDER BY id",
      "SELECT id FROM %T WHERE %K = :a AND (%K IS NULL OR id > 3) ORDER BY id",
      "SELECT id FROM %T WHERE NOT %K <> :a ORDER BY id",
      "SELECT id FROM %T WHERE %K = :a OR id = 2 ORDER BY id",
      "SELECT id FROM %T WHERE %K = :a + 0 ORDER BY id",
      "DELETE FROM %T WHERE %K = :a",
  };
  const auto Text = [](std::string Shape, const std::string& Table, const std::string& Key) {
    for (size_t At; (At = Shape.find("%T")) != std::string::npos;) Shape.replace(At, 2, Table);
    for (size_t At; (At = Shape.find("%K")) != std::string::npos;) Shape.replace(At, 2, Key);
    return Shape;
  };
  int32_t Found = 0;
  for (const TKey& Key : Keys)
    for (const auto& [Type, Values] : Key.Values)
      for (const char* Shape : Shapes) {
        // A row's order without ORDER BY is the index's only where the key
        // has one level (equal keys go by record number, as the twin's rows).
        if (!Key.OneLevel && std::string(Shape).find("ORDER BY") == std::string::npos &&
            std::string(Shape).rfind("DELETE", 0) != 0)
          continue;
        // Each value beside the next one, and beside itself.
        std::vector<std::pair<const char16_t*, const char16_t*>> Pairs;
        for (size_t At = 0; At < Values.size(); ++At) Pairs.push_back({Values[At], Values[(At + 1) % Values.size()]});
        Pairs.push_back({Values[0], Values[0]});
        const auto RunOn = [&](const std::string& Table) {
          const auto Between = [&](size_t Run) {
            const std::vector<std::string> Changes = {
                Row(Table, 100 + static_cast<int32_t>(Run)),
                "UPDATE " + Table + " SET " + Key.Column + " = " + (Key.Column == std::string("n") ? "3" : "NULL") +
                    " WHERE id = " + std::to_string(Run * 3 + 1),
                "UPDATE " + Table + " SET " + Key.Column + " = " + Key.Changed + " WHERE id = " +
                    std::to_string(Run * 5 + 2),
                "DELETE FROM " + Table + " WHERE id = " + std::to_string(Run * 4)};
            if (Run % 2 == 1) {
              TOtherSession Other(Db.Location);
              for (const std::string& Change : Changes) EXPECT_GE(Other.Run(Change), 0) << Change;
              return;
            }
            const pid_t Pid = ::fork();
            ASSERT_GE(Pid, 0);
            if (Pid == 0) {
              int Failed = 0;
              {
                TOtherSession Other(Db.Location);
                for (const std::string& Change : Changes)
                  if (Other.Run(Change) < 0) Failed = 1;
              }
              ::_exit(Failed);
            }
            int Status = -1;
            ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
            ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
          };
          return Runs(Text(Shape, Table, Key.Column), Type, Pairs, Between);
        };
        const TRows Got = RunOn("p");
        SetFastComparisons(false);
        const TRows Want = RunOn("q");
        SetFastComparisons(true);
        EXPECT_EQ(Got, Want) << Text(Shape, "p", Key.Column) << " parameters of type " << Type;
        // An operation on a byte parameter may be refused.
        if (std::string(Shape).find(":a + 0") == std::string::npos) {
          EXPECT_FALSE(Want.empty() || Want[0].rfind("prepare", 0) == 0) << Text(Shape, "q", Key.Column);
        }
        for (const std::string& Row : Want)
          Found += Row != "--" && Row.rfind("error", 0) != 0 && Row.rfind("set", 0) != 0 && Row != "deleted 0";
        for (const char* Table : {"p", "q"}) Fill(Table);
      }
  EXPECT_GT(Found, 1000);
}

// The comparisons a range's proof may take are sought once and kept while
// the trees stay as they are; what may change between two runs of the same
// prepared statement is then seen at the next run: the condition edited in
// place (the operator of the comparison the proof takes, its NOT), a
// parameter retyped, the index dropped and made again falling, or on another
// column, under the same name. Each run's rows, or error, must be those of
// the same runs with the compiled comparisons off, which never take a proof.
TEST_F(SqlRangeWhereTwins, AKeptProofCandidateFollowsEditsRetypesAndIndexChanges) {
  const auto FirstFactor = [](TCvxStatement& Statement) -> TCvxBooleanFactor* {
    struct TFinder : TCvxSyntaxNodeVisitor {
      TCvxSearchCondition* Where = nullptr;
      bool PerformOperation(TCvxSyntaxNode& Node) override {
        if (auto* Condition = dynamic_cast<TCvxSearchCondition*>(&Node); Condition && !Where) Where = Condition;
        return true;
      }
    } Finder;
    Statement.Commands->GetCommand(0)->SqlCommand()->TraverseDepthFirst(Finder);
    TCvxBooleanTerm* First = Finder.Where ? Finder.Where->BooleanTerm() : nullptr;
    return First ? First->BooleanFactor() : nullptr;
  };
  // The column, the parameters' type, the index the range takes and what it
  // is made again as, in turn: falling and rising, on another column of the
  // same type, and at last as it was.
  struct TCase {
    const char* Column;
    int8_t Type;
    const char* Index;
    std::vector<const char*> Remade;
  };
  const TCase Cases[] = {
      {"s", ctInt16, "rs", {"(s DESC)", "(s)"}},
      {"i", ctLongInt, "ri", {"(i)", "(id DESC)", "(id)", "(i DESC)"}},
  };
  for (const TCase& Case : Cases) {
    using TChange = std::function<void(TCvxStatement&)>;
    const auto Edit = [&](TCvxComparisonOperator Op, bool IsNot) -> TChange {
      return [&, Op, IsNot](TCvxStatement& Statement) {
        TCvxBooleanFactor* Factor = FirstFactor(Statement);
        ASSERT_NE(Factor, nullptr);
        Factor->SetComparisonOperator(Op);
        Factor->SetIsNot(IsNot);
      };
    };
    const auto Retype = [&](int8_t Type) -> TChange {
      return [Type](TCvxStatement& Statement) {
        Statement.Parameters->FindVariable(u"a")->SetDataType(CvxData::TCvxDataType::GetDataType(Type, true, 6));
      };
    };
    const auto RemakeNow = [&](const char* Definition) {
      ASSERT_EQ(Db.Run(std::string("DROP INDEX r.") + Case.Index), 0) << Db.Error();
      ASSERT_EQ(Db.Run(std::string("CREATE INDEX ") + Case.Index + " ON r " + Definition), 0) << Db.Error();
    };
    const auto Remake = [&](const char* Definition) -> TChange {
      return [&, Definition](TCvxStatement&) { RemakeNow(Definition); };
    };
    const TChange Nothing = [](TCvxStatement&) {};
    // What happens before each run, and the run's parameters.
    struct TStep {
      TChange Change;
      const char16_t* A;
      const char16_t* B;
    };
    std::vector<TStep> Steps = {
        {Nothing, u"-3", u"3"},
        {Nothing, u"-2", u"4"},
        {Edit(tcoGreater, false), u"-2", u"4"},
        {Edit(tcoGreaterOrEqual, false), u"-2", u"4"},
        {Edit(tcoLessOrEqual, false), u"-2", u"4"},
        {Edit(tcoGreaterOrEqual, false), u"-1", u"4"},
        {Edit(tcoGreaterOrEqual, true), u"-1", u"4"},
        {Edit(tcoGreaterOrEqual, false), u"-1", u"4"},
        {Retype(ctInt64), u"-2", u"3"},
        {Nothing, u"-3", u"3"},
        {Retype(ctFloat), u"-2", u"3"},
        {Retype(Case.Type), u"-2", u"3"},
    };
    for (const char* Definition : Case.Remade) {
      Steps.push_back({Remake(Definition), u"-2", u"3"});
      Steps.push_back({Nothing, u"-3", u"4"});
      Steps.push_back({Nothing, u"-4", u"2"});
    }
    const auto RunAll = [&] {
      TRows Rows;
      TCvxStatement Statement(Db.Catalog);
      Statement.RequestedCursorType = tctStatic;
      const std::string Sql = std::string("SELECT id FROM r WHERE ") + Case.Column + " >= :a AND " + Case.Column +
                              " < :b ORDER BY id";
      EXPECT_EQ(Statement.SetText(Utf8ToUtf16(Sql)), 0);
      EXPECT_EQ(Statement.AddParameter(u"a", Case.Type, 0), 0);
      EXPECT_EQ(Statement.AddParameter(u"b", Case.Type, 0), 0);
      if (Statement.Prepare() < 0) return TRows{"prepare: " + Db.Error()};
      for (const TStep& Step : Steps) {
        Step.Change(Statement);
        if (Statement.SetParamValue(u"a", Step.A, 0) < 0 || Statement.SetParamValue(u"b", Step.B, 0) < 0) {
          Rows.push_back("set: " + Db.Error());
          continue;
        }
        if (const int32_t Result = Statement.Execute(); Result < 0) {
          Rows.push_back("error: " + Db.Error());
          continue;
        }
        const TRows Got =
            TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Statement.ResultRltnIdx()), Statement.ResultIndexNo());
        Rows.insert(Rows.end(), Got.begin(), Got.end());
        Rows.push_back("--");
      }
      return Rows;
    };
    const TRows Got = RunAll();
    RemakeNow(Case.Remade.back());
    SetFastComparisons(false);
    const TRows Want = RunAll();
    SetFastComparisons(true);
    EXPECT_EQ(Got, Want) << Case.Column;
    EXPECT_GT(std::count(Want.begin(), Want.end(), "--"), 12);
  }
}

}  // namespace
