// INSERT, UPDATE, DELETE and the schema statements: their answers and their
// effects, read back after the database was closed and opened again, against
// SQLite running the same statements.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <unordered_map>

#include "engine/sql/tests/CvxSqlExecTestDb.h"
#include "engine/sql/CvxResultSet.h"
#include "engine/tables/CvxRelationIndex.h"

namespace {

struct TChange {
  const char* Sql;
  const char* SqliteSql;  // nullptr: the same text
  int32_t Affected;
};

TEST(SqlDataChange, ChangesAgreeWithTheReferenceAfterReopening) {
  TSqlTestDb Db;
  TSqliteDb Lite;
  const TChange Changes[] = {
      {"CREATE TABLE t (id INTEGER, name VARCHAR(20), n INTEGER)", nullptr, 0},
      {"CREATE TABLE u (k INTEGER, label VARCHAR(10))", nullptr, 0},
      {"CREATE INDEX tn ON t (n)", nullptr, 0},
      {"UPDATE t SET n = 1", nullptr, 0},
      {"INSERT INTO t VALUES (1, 'a', 1)", nullptr, 1},
      {"INSERT INTO t VALUES (2, 'b', 2)", nullptr, 1},
      {"INSERT INTO t (n, id) VALUES (3, 3)", nullptr, 1},
      {"INSERT INTO t VALUES (4, 'd', 4)", nullptr, 1},
      {"INSERT INTO t VALUES (5, NULL, 5)", nullptr, 1},
      {"INSERT INTO t VALUES (6, 'f', NULL)", nullptr, 1},
      {"INSERT INTO u VALUES (2, 'two')", nullptr, 1},
      {"INSERT INTO u VALUES (4, 'four')", nullptr, 1},
      // The index column changes while the index serves the condition:
      // every matching row changes once.
      {"UPDATE t SET n = n + 10 WHERE n > 2", nullptr, 3},
      {"UPDATE t SET name = 'z' WHERE n >= 100", nullptr, 0},
      {"UPDATE t SET name = (SELECT label FROM u WHERE u.k = t.id) WHERE id IN (2, 4)", nullptr, 2},
      {"INSERT INTO u (label, k) SELECT name, id FROM t WHERE id < 3", nullptr, 2},
      {"DELETE FROM t WHERE id = 100", nullptr, 0},
      {"DELETE FROM t WHERE n IS NULL OR id = 1", nullptr, 2},
      {"DELETE FROM t WHERE id IN (SELECT k FROM u WHERE label = 'four')", nullptr, 1},
  };
  for (const TChange& Change : Changes) {
    EXPECT_EQ(Db.Run(Change.Sql), Change.Affected) << Change.Sql << ": " << Db.Error();
    Lite.Exec(Change.SqliteSql ? Change.SqliteSql : Change.Sql);
  }
  Db.Reopen();
  for (const char* Query : {"SELECT id, name, n FROM t", "SELECT k, label FROM u", "SELECT id FROM t WHERE n > 10"})
    EXPECT_EQ(Sorted(Db.Query(Query)), Sorted(Lite.Query(Query))) << Query;
  EXPECT_EQ(Db.Run("DELETE FROM u"), 4) << Db.Error();
  EXPECT_EQ(Db.Run("UPDATE u SET k = 1"), 0) << Db.Error();
  Db.Reopen();
  EXPECT_EQ(Db.Query("SELECT k FROM u"), TRows{});
}

TEST(SqlDataChange, SchemaStatementsCreateAndDropTablesAndIndexes) {
  TSqlTestDb Db;
  ASSERT_EQ(Db.Run("CREATE TABLE s (a INTEGER NOT NULL, b VARCHAR(5), c AUTOINC)"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE UNIQUE INDEX sa ON s (a)"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("INSERT INTO s (a, b) VALUES (1, 'x')"), 1) << Db.Error();
  // The unique index refuses a second row of the same key.
  EXPECT_EQ(Db.Run("INSERT INTO s (a, b) VALUES (1, 'y')"), -60);
  Db.Reopen();
  TCvxRltnIdx Idx = Db.Catalog->TryOpenTable(u"s", u"", 15, true, false);
  ASSERT_GT(Idx, 0) << Db.Error();
  TCvxRelation* S = Db.Catalog->GetRelation(Idx);
  EXPECT_FALSE(S->GetColumnDef(1)->Nullable());
  EXPECT_TRUE(S->GetColumnDef(2)->Nullable());
  EXPECT_EQ(S->GetDataType(3), ctRecordId);
  EXPECT_GE(GetIndexNo(*S, u"sa"), 0);
  EXPECT_EQ(Db.Query("SELECT a, b, c FROM s"), (TRows{"1|x|1"}));
  EXPECT_EQ(Db.Run("DROP INDEX s.sa"), 0) << Db.Error();
  EXPECT_EQ(Db.Run("DROP INDEX s.nothing"), -60);
  EXPECT_NE(Db.Error().find("nothing"), std::string::npos) << Db.Error();
  EXPECT_EQ(Db.Run("DROP TABLE s"), 0) << Db.Error();
  Db.Reopen();
  EXPECT_LT(Db.Catalog->TryOpenTable(u"s", u"", 15, true, false), 0);
}

// A definition statement inside a transaction fails with error 183 and
// changes nothing, so a rollback or a killed writer can never leave half of the
// transaction; the transaction's rows go on and commit or roll back alone.
TEST(SqlDataChange, DefinitionStatementsInsideATransactionAreRefused) {
  for (const bool Commit : {true, false}) {
    SCOPED_TRACE(Commit ? "committed" : "rolled back");
    TSqlTestDb Db;
    ASSERT_EQ(Db.Run("CREATE TABLE s (a INTEGER)"), 0) << Db.Error();
    ASSERT_EQ(Db.Catalog->BeginTransaction(), 0) << Db.Error();
    EXPECT_EQ(Db.Run("INSERT INTO s VALUES (1)"), 1) << Db.Error();
    for (const char* Sql : {"CREATE TABLE fresh (a INTEGER)", "ALTER TABLE s ADD b INTEGER", "DROP TABLE s"}) {
      EXPECT_LT(Db.Run(Sql), 0) << Sql;
      EXPECT_EQ(Db.Catalog->Services()->LastErrorCode(), 183) << Sql;
    }
    ASSERT_EQ(Db.Catalog->EndTransaction(Commit), 0) << Db.Error();
    Db.Reopen();
    EXPECT_EQ(Db.Query("SELECT a FROM s"), Commit ? TRows{"1"} : TRows{});
    EXPECT_LT(Db.Run("SELECT a FROM fresh"), 0);
    EXPECT_EQ(Db.Run("CREATE TABLE fresh (a INTEGER)"), 0) << Db.Error();
  }
}

TEST(SqlDataChange, AlterTableRestructuresAndKeepsTheRows) {
  TSqlTestDb Db;
  for (const char* Sql : {"CREATE TABLE r (a INTEGER, b VARCHAR(10), c INTEGER)", "INSERT INTO r VALUES (1, 'x', 10)",
                          "INSERT INTO r VALUES (2, 'y', 20)"})
    ASSERT_GE(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
  const struct {
    const char* Sql;
    int32_t Result;
    const char* Rows;
  } Steps[] = {
      {"ALTER TABLE r DROP b", 0, "1|10,2|20"},
      {"ALTER TABLE r ADD d VARCHAR(5)", 0, "1|10|null,2|20|null"},
      {"ALTER TABLE r RENAME c TO e", 0, "1|10|null,2|20|null"},
      {"ALTER TABLE r MODIFY e VARCHAR(8)", 0, "1|10|null,2|20|null"},
      {"ALTER TABLE r DROP nosuch", -60, "1|10|null,2|20|null"},
  };
  for (const auto& Step : Steps) {
    EXPECT_EQ(Db.Run(Step.Sql), Step.Result) << Step.Sql << ": " << Db.Error();
    Db.Reopen();
    std::string Joined;
    for (const std::string& Row : Sorted(Db.Query("SELECT * FROM r"))) Joined += (Joined.empty() ? "" : ",") + Row;
    EXPECT_EQ(Joined, Step.Rows) << Step.Sql;
  }
  EXPECT_EQ(Db.Query("SELECT e FROM r WHERE a = 2"), (TRows{"20"}));
  const TCvxRltnIdx Idx = Db.Catalog->FindRltnIdx(u"r");
  ASSERT_GT(Idx, 0);
  EXPECT_EQ(Db.Catalog->GetRelation(Idx)->GetDataType(2), ctString);
}

TEST(SqlDataChange, StoredExpressionsTakeTheSyntaxOfTheTableLevel) {
  TSqlTestDb Db;
  ASSERT_EQ(Db.Run("CREATE TABLE c4 LEVEL 4 (a INTEGER, CONSTRAINT pos CHECK (a > 0))"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE TABLE c6 LEVEL 6 (a INTEGER, CONSTRAINT pos CHECK (a > 0))"), 0) << Db.Error();
  Db.Reopen();
  for (const auto& [Name, Syntax] : {std::pair{u"c4", tesCorvoPL}, std::pair{u"c6", tesCorvoSQL}}) {
    const TCvxRltnIdx Idx = Db.Catalog->TryOpenTable(Name, u"", 15, true, false);
    ASSERT_GT(Idx, 0) << Db.Error();
    TCvxRelation& R = *Db.Catalog->GetRelation(Idx);
    ASSERT_EQ(R.ConstraintCount(), 1);
    ASSERT_NE(R.GetConstraint(0)->Condition(), nullptr);
    EXPECT_EQ(R.GetConstraint(0)->Condition()->Syntax(), Syntax) << Utf16ToUtf8(Name);
  }
  // The check holds in either syntax.
  EXPECT_EQ(Db.Run("INSERT INTO c4 VALUES (1)"), 1) << Db.Error();
  EXPECT_LT(Db.Run("INSERT INTO c6 VALUES (-1)"), 0);
  EXPECT_LT(Db.Run("INSERT INTO c4 VALUES (-1)"), 0);
}

TEST(SqlDataChange, AlterTableWithoutEncryptionClauseKeepsTheEncryption) {
  TSqlTestDb Db;
  ASSERT_EQ(Db.Run("CREATE TABLE enc ENCRYPTION Blowfish PASSWORD 'secret' (a INTEGER)"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("INSERT INTO enc VALUES (5)"), 1) << Db.Error();
  ASSERT_EQ(Db.Run("ALTER TABLE enc ADD b INTEGER"), 0) << Db.Error();
  auto* Table = dynamic_cast<TCvxBaseTable*>(Db.Catalog->FindRelation(u"enc"));
  ASSERT_NE(Table, nullptr);
  EXPECT_EQ(Table->EncryptionMethod(), temBlowfish);
  EXPECT_EQ(Db.Query("SELECT a, b FROM enc"), (TRows{"5|null"}));
}

TEST(SqlDataChange, ALiveResultWritesThroughToItsTable) {
  TSqlTestDb Db;
  for (const char* Sql : {"CREATE TABLE l (a INTEGER, b VARCHAR(5))", "INSERT INTO l VALUES (1, 'x')",
                          "INSERT INTO l VALUES (2, 'y')"})
    ASSERT_GE(Db.Run(Sql), 0) << Db.Error();
  TCvxStatement Statement(Db.Catalog);
  Statement.RequestedCursorType = tctLiveResult;
  ASSERT_EQ(Statement.SetText(u"SELECT a, b FROM l WHERE a > 1"), 0);
  ASSERT_EQ(Statement.Prepare(), 0) << Db.Error();
  ASSERT_EQ(Statement.Execute(), 0) << Db.Error();
  auto* Result = dynamic_cast<TCvxResultSet*>(Db.Catalog->GetRelation(Statement.ResultRltnIdx()));
  ASSERT_NE(Result, nullptr);
  EXPECT_TRUE(Result->IsLive());
  TCvxAccessor A(Result, u"Writer");
  ASSERT_EQ(A.First(), 0);
  ASSERT_EQ(A.Edit(), 0) << Db.Error();
  ASSERT_GE(A.SetAsStringW(2, u"z", false), 0);
  ASSERT_EQ(A.Post(), 0) << Db.Error();
  EXPECT_EQ(Sorted(Db.Query("SELECT a, b FROM l")), (TRows{"1|x", "2|z"}));
  // A join's result is read-only.
  TCvxStatement Join(Db.Catalog);
  ASSERT_EQ(Join.SetText(u"SELECT x.a, y.b FROM l x, l y WHERE x.a = y.a"), 0);
  ASSERT_EQ(Join.Prepare(), 0);
  ASSERT_EQ(Join.Execute(), 0);
  auto* Joined = dynamic_cast<TCvxResultSet*>(Db.Catalog->GetRelation(Join.ResultRltnIdx()));
  ASSERT_NE(Joined, nullptr);
  EXPECT_FALSE(Joined->IsLive());
  EXPECT_TRUE(Joined->ReadOnly());
}

// Results still open while rows of their table go: deletions that fill the
// freed numbers with the last record, appends that take freed numbers, and
// the last record itself. Read afterwards, each shows its rows that remain.
TEST(SqlDataChange, OpenResultsLoseTheDeletedRowsOnly) {
  TSqlTestDb Db;
  ASSERT_EQ(Db.Run("CREATE TABLE d (a INTEGER, b VARCHAR(5))"), 0) << Db.Error();
  for (int32_t A = 1; A <= 20; ++A)
    ASSERT_EQ(Db.Run("INSERT INTO d VALUES (" + std::to_string(A) + ", 'v" + std::to_string(A % 3) + "')"), 1);
  const char* Queries[] = {"SELECT a FROM d", "SELECT a, b FROM d ORDER BY b, a", "SELECT a, b FROM d WHERE a > 5"};
  std::vector<std::unique_ptr<TCvxStatement>> Open;
  std::vector<TRows> Before;
  for (const char* Sql : Queries) {
    Before.push_back(Db.Query(Sql));
    Open.push_back(std::make_unique<TCvxStatement>(Db.Catalog));
    Open.back()->RequestedCursorType = tctStatic;
    ASSERT_EQ(Open.back()->SetText(Utf8ToUtf16(Sql)), 0);
    ASSERT_EQ(Open.back()->Prepare(), 0) << Db.Error();
    ASSERT_EQ(Open.back()->Execute(), 0) << Db.Error();
  }
  const std::pair<const char*, int32_t> Changes[] = {
      {"DELETE FROM d WHERE a IN (3, 7)", 2}, {"INSERT INTO d VALUES (100, 'n')", 1},
      {"DELETE FROM d WHERE a = 100", 1},     {"DELETE FROM d WHERE a = 20", 1},
      {"INSERT INTO d VALUES (101, 'n')", 1}, {"DELETE FROM d WHERE a = 1 OR a = 101", 2},
  };
  for (const auto& [Sql, Affected] : Changes) ASSERT_EQ(Db.Run(Sql), Affected) << Sql << ": " << Db.Error();
  for (size_t Q = 0; Q < Open.size(); ++Q) {
    TRows Expected;
    for (const std::string& Row : Before[Q]) {
      const int32_t A = std::stoi(Row);
      if (A != 1 && A != 3 && A != 7 && A != 20) Expected.push_back(Row);
    }
    TCvxRelation* Result = Db.Catalog->GetRelation(Open[Q]->ResultRltnIdx());
    ASSERT_NE(Result, nullptr);
    EXPECT_EQ(TSqlTestDb::ReadRows(*Result, Open[Q]->ResultIndexNo()), Expected) << Queries[Q];
  }
}

// More deletions than a result keeps as bare notes, each moving the table's
// last record into the freed place, so that the result's own rows move again
// and again before it is read: it loses its deleted row only.
TEST(SqlDataChange, AnOpenResultFollowsThousandsOfDeletionsThatMoveItsRows) {
  TSqlTestDb Db;
  ASSERT_EQ(Db.Run("CREATE TABLE d (a INTEGER)"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("INSERT INTO d VALUES (1)"), 1) << Db.Error();
  for (int32_t N = 1; N < 8192; N *= 2)
    ASSERT_EQ(Db.Run("INSERT INTO d SELECT a + " + std::to_string(N) + " FROM d"), N) << Db.Error();
  const char* Sql = "SELECT a FROM d WHERE a > 8180";
  TRows Expected = Db.Query(Sql);
  TCvxStatement Open(Db.Catalog);
  Open.RequestedCursorType = tctStatic;
  ASSERT_EQ(Open.SetText(Utf8ToUtf16(Sql)), 0);
  ASSERT_EQ(Open.Prepare(), 0) << Db.Error();
  ASSERT_EQ(Open.Execute(), 0) << Db.Error();
  ASSERT_EQ(Db.Run("DELETE FROM d WHERE a <= 8000 OR a = 8185"), 8001) << Db.Error();
  Expected.erase(std::remove(Expected.begin(), Expected.end(), "8185"), Expected.end());
  ASSERT_EQ(Expected.size(), 11u);
  TCvxRelation* Result = Db.Catalog->GetRelation(Open.ResultRltnIdx());
  ASSERT_NE(Result, nullptr);
  EXPECT_EQ(TSqlTestDb::ReadRows(*Result, Open.ResultIndexNo()), Expected);
}

// An open result told of just fewer, exactly as many and more deletions
// than it keeps as a list before working them into its maps (4096), and of
// twice as many, the last of them moving a record of its rows: it shows
// the rows left, as a fresh statement does.
TEST(SqlDataChange, AnOpenResultFollowsDeletionsAroundTheCountItKeepsListed) {
  for (const int32_t Deletions : {4095, 4096, 4097, 8192}) {
    SCOPED_TRACE(Deletions);
    TSqlTestDb Db;
    ASSERT_EQ(Db.Run("CREATE TABLE d (a INTEGER)"), 0) << Db.Error();
    ASSERT_EQ(Db.Run("INSERT INTO d VALUES (1)"), 1) << Db.Error();
    for (int32_t N = 1; N < 16384; N *= 2)
      ASSERT_EQ(Db.Run("INSERT INTO d SELECT a + " + std::to_string(N) + " FROM d"), N) << Db.Error();
    const char* Sql = "SELECT a FROM d WHERE a > 16370";
    TCvxStatement Open(Db.Catalog);
    Open.RequestedCursorType = tctStatic;
    ASSERT_EQ(Open.SetText(Utf8ToUtf16(Sql)), 0);
    ASSERT_EQ(Open.Prepare(), 0) << Db.Error();
    ASSERT_EQ(Open.Execute(), 0) << Db.Error();
    // One row of the result goes too; deleting the lowest values moves the
    // table's last records, the result's, into their numbers.
    ASSERT_EQ(Db.Run("DELETE FROM d WHERE a < " + std::to_string(Deletions) + " OR a = 16380"), Deletions)
        << Db.Error();
    const TRows Expected = Db.Query(Sql);
    ASSERT_EQ(Expected.size(), 13u);
    TCvxRelation* Result = Db.Catalog->GetRelation(Open.ResultRltnIdx());
    ASSERT_NE(Result, nullptr);
    EXPECT_EQ(TSqlTestDb::ReadRows(*Result, Open.ResultIndexNo()), Expected);
  }
}

// The record number map of a result's deletion notes against a map of the
// standard library: keys that collide and come again, key 0, negative keys,
// growth through several sizes, and clearing that keeps the room.
TEST(SqlDataChange, RecordNumberMapAnswersAsAStandardMap) {
  std::mt19937 Random(286001);
  TCvxRecordNoMap Map;
  std::unordered_map<int32_t, int32_t> Model;
  const auto AllFound = [&] {
    for (const auto& [Key, Value] : Model) {
      const int32_t* Found = Map.Find(Key);
      if (!Found || *Found != Value) return false;
    }
    return true;
  };
  for (int Step = 0; Step < 300000; ++Step) {
    const uint32_t Pick = Random() % 40000;
    // Cleared seldom in even phases, so the map grows past the room it keeps
    // and lets it go, and often in odd ones, so it keeps its room.
    const bool Often = Step / 50000 % 2 == 1;
    if (Pick == 0 || (Often && Pick < 20)) {
      ASSERT_TRUE(AllFound()) << Step;
      Map.Clear();
      Model.clear();
    }
    const int32_t Span = Pick % 2 == 0 ? 30000 : 300;
    int32_t Key = static_cast<int32_t>(Random() % (2 * Span + 1)) - Span;
    if (Pick % 97 == 0) Key = 0;
    if (Pick % 3 != 0) {
      const int32_t Value = Pick % 5 == 0 ? 0 : static_cast<int32_t>(Random());
      Map.Set(Key, Value);
      Model[Key] = Value;
    }
    const int32_t* Found = Map.Find(Key);
    const auto At = Model.find(Key);
    ASSERT_EQ(Found != nullptr, At != Model.end()) << Step << " " << Key;
    if (Found) {
      ASSERT_EQ(*Found, At->second) << Step << " " << Key;
    }
    ASSERT_EQ(Map.empty(), Model.empty()) << Step;
  }
  EXPECT_TRUE(AllFound());
}

// Runs Delete in a forked process's own session; it must delete Count rows.
void DeleteInAnotherProcess(const std::u16string& Location, const std::string& Delete, int32_t Count) {
  const pid_t Pid = ::fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    int Failed = 0;
    {
      TOtherSession Other(Location);
      if (Other.Run(Delete) != Count) Failed = 1;
    }
    ::_exit(Failed);
  }
  int Status = -1;
  ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Delete;
}

// Open results, of one table and of a left outer join, read again and again
// while this session, another session and another process delete ranges of
// random length between every two reads, and insert rows that take the
// freed record numbers. Each deletion moves the table's last record into the
// freed number, so records move twice and more, moved records go, the last
// record goes and new records move into the rows' numbers; between two
// reads the deletions stay under the count a result keeps listed or run past
// it, several times over. Each read shows the first rows less the deleted
// ones, the join's rows whose inner record went showing nulls there.
TEST(SqlDataChange, OpenResultsFollowRandomDeletionsOfOthersBetweenReads) {
  constexpr int32_t Rows = 16000;
  TSqlTestDb Db;
  ASSERT_EQ(Db.Run("CREATE TABLE d (a INTEGER)"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE TABLE e (a INTEGER, b INTEGER)"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX e_a ON e (a)"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("INSERT INTO d VALUES (1)"), 1) << Db.Error();
  for (int32_t N = 1; N < Rows; N *= 2)
    ASSERT_EQ(Db.Run("INSERT INTO d SELECT a + " + std::to_string(N) + " FROM d WHERE a <= " +
                     std::to_string(Rows - N)),
              std::min(N, Rows - N))
        << Db.Error();
  ASSERT_EQ(Db.Run("INSERT INTO e SELECT a, a * 10 FROM d WHERE a % 2 = 0"), Rows / 2) << Db.Error();
  std::set<int32_t> Alive[2];  // the values of d and of e
  for (int32_t A = 1; A <= Rows; ++A) {
    Alive[0].insert(A);
    if (A % 2 == 0) Alive[1].insert(A);
  }
  const char* Tables[2] = {"d", "e"};

  struct TOpen {
    const char* Sql;
    std::unique_ptr<TCvxStatement> Statement;
    TRows First;
  } Opens[2] = {{"SELECT a FROM d WHERE a % 3 = 0", nullptr, {}},
                {"SELECT d.a, e.b FROM d LEFT OUTER JOIN e ON e.a = d.a", nullptr, {}}};
  const auto Read = [&](TOpen& Open) {
    TCvxRelation* Result = Db.Catalog->GetRelation(Open.Statement->ResultRltnIdx());
    return Result ? TSqlTestDb::ReadRows(*Result, Open.Statement->ResultIndexNo()) : TRows{"no result"};
  };
  for (TOpen& Open : Opens) {
    Open.Statement = std::make_unique<TCvxStatement>(Db.Catalog);
    Open.Statement->RequestedCursorType = tctStatic;
    ASSERT_EQ(Open.Statement->SetText(Utf8ToUtf16(Open.Sql)), 0);
    ASSERT_EQ(Open.Statement->Prepare(), 0) << Db.Error();
    ASSERT_EQ(Open.Statement->Execute(), 0) << Db.Error();
    Open.First = Read(Open);
  }
  ASSERT_EQ(Opens[0].First.size(), static_cast<size_t>(Rows / 3));
  ASSERT_EQ(Opens[1].First.size(), static_cast<size_t>(Rows));
  // The rows of the first read still there, as the model has them now.
  const auto Expected = [&](const TOpen& Open) {
    TRows Left;
    for (const std::string& Row : Open.First) {
      const size_t Bar = Row.find('|');
      const int32_t A = std::stoi(Row.substr(0, Bar));
      if (!Alive[0].count(A)) continue;
      Left.push_back(Bar == std::string::npos || Alive[1].count(A) ? Row : std::to_string(A) + "|null");
    }
    return Left;
  };

  TOtherSession Other(Db.Location);
  std::mt19937 Random(28600);
  int32_t Unread[2] = {0, 0};   // deletions of d since each result was read
  int32_t Longest = 0, Reads = 0, Inserted = 0;
  for (int Round = 0; Round < 400 && Alive[0].size() > 200; ++Round) {
    SCOPED_TRACE(Round);
    const size_t Table = Random() % 3 == 0 ? 1 : 0;
    const int32_t Length = Random() % 4 == 0 ? 1 + static_cast<int32_t>(Random() % 3000)
                                             : 1 + static_cast<int32_t>(Random() % 150);
    const int32_t Low = static_cast<int32_t>(Random() % (Rows + 60)) - 60;
    std::set<int32_t>& Values = Alive[Table];
    const auto From = Values.lower_bound(Low), To = Values.lower_bound(Low + Length);
    const int32_t Count = static_cast<int32_t>(std::distance(From, To));
    Values.erase(From, To);
    if (Table == 0) {
      Unread[0] += Count;
      Unread[1] += Count;
    }
    const std::string Delete = std::string("DELETE FROM ") + Tables[Table] + " WHERE a >= " + std::to_string(Low) +
                               " AND a < " + std::to_string(Low + Length);
    switch (Random() % 3) {
      case 0: ASSERT_EQ(Db.Run(Delete), Count) << Db.Error() << " " << Delete; break;
      case 1: ASSERT_EQ(Other.Run(Delete), Count) << Delete; break;
      default: DeleteInAnotherProcess(Db.Location, Delete, Count); break;
    }
    // A new row, outside both results, takes the number after the last.
    if (const int32_t A = -1 - Inserted++ % 50; Random() % 4 == 0 && Alive[Table].insert(A).second) {
      const std::string Insert = Table == 0 ? "INSERT INTO d VALUES (" + std::to_string(A) + ")"
                                            : "INSERT INTO e VALUES (" + std::to_string(A) + ", 0)";
      ASSERT_EQ(Other.Run(Insert), 1) << Insert;
    }
    for (size_t O = 0; O < 2; ++O) {
      if (Random() % 4 != 0) continue;
      SCOPED_TRACE(Opens[O].Sql);
      Longest = std::max(Longest, Unread[O]);
      Unread[O] = 0;
      ++Reads;
      ASSERT_EQ(Read(Opens[O]), Expected(Opens[O]));
    }
  }
  for (TOpen& Open : Opens) ASSERT_EQ(Read(Open), Expected(Open)) << Open.Sql;
  // What the rounds went through: deletions read past the listed count.
  EXPECT_GT(Longest, 4096);
  EXPECT_GT(Reads, 40);
  EXPECT_LT(Alive[0].size(), static_cast<size_t>(Rows / 4));
  // And the model is the data's: a fresh statement finds the same values.
  TRows Fresh = Db.Query("SELECT a FROM d WHERE a > 0 AND a % 3 = 0"), Left = Expected(Opens[0]);
  std::sort(Fresh.begin(), Fresh.end());
  std::sort(Left.begin(), Left.end());
  EXPECT_EQ(Fresh, Left);
}

// Kept results that each hold a narrow run of a table's records (a window of
// values, one value, a window in the other order, an inner join on a window,
// the inner side of a left outer join of a few rows), read, run again with a
// new window and closed and opened again at random points, while this
// session, another session and another process delete ranges of values. Each
// deletion moves the table's last record into the freed number: records of
// the windows move below them, are deleted or moved again there, the last
// record goes, and new rows take the numbers freed at the end; between two
// reads the deletions stay under the count a result keeps listed or run past
// it. Each read shows the rows of the last run less the deleted ones, the
// outer join's rows whose inner record went showing nulls there.
TEST(SqlDataChange, ResultsOfNarrowRunsOfRecordsFollowDeletionsAroundThem) {
  constexpr int32_t Rows = 20000;
  TSqlTestDb Db;
  for (const char* Sql : {"CREATE TABLE d (a INTEGER)", "CREATE INDEX d_a ON d (a)", "CREATE TABLE e (a INTEGER, b INTEGER)",
                          "CREATE INDEX e_a ON e (a)", "CREATE TABLE g (a INTEGER)", "INSERT INTO d VALUES (1)"})
    ASSERT_GE(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
  for (int32_t N = 1; N < Rows; N *= 2)
    ASSERT_EQ(Db.Run("INSERT INTO d SELECT a + " + std::to_string(N) + " FROM d WHERE a <= " +
                     std::to_string(Rows - N)),
              std::min(N, Rows - N))
        << Db.Error();
  ASSERT_EQ(Db.Run("INSERT INTO e SELECT a, a * 10 FROM d WHERE a % 2 = 0"), Rows / 2) << Db.Error();
  ASSERT_EQ(Db.Run("INSERT INTO g SELECT a FROM d WHERE a > " + std::to_string(Rows - 300) + " AND a % 5 = 0"), 60)
      << Db.Error();
  std::set<int32_t> Alive[2];  // the values of d and of e
  for (int32_t A = 1; A <= Rows; ++A) {
    Alive[0].insert(A);
    if (A % 2 == 0) Alive[1].insert(A);
  }
  const char* Tables[2] = {"d", "e"};

  enum TKind { kWindow, kOne, kDescending, kInner, kOuter };
  struct TOpen {
    TKind Kind;
    const char* Sql;
    std::unique_ptr<TCvxStatement> Statement;
    int32_t Low = 0, High = 0;
    TRows First;
  } Opens[] = {{kWindow, "SELECT a FROM d WHERE a >= :lo AND a < :hi", nullptr, 0, 0, {}},
               {kOne, "SELECT a FROM d WHERE a = :lo", nullptr, 0, 0, {}},
               {kDescending, "SELECT a FROM d WHERE a >= :lo AND a < :hi ORDER BY a DESC", nullptr, 0, 0, {}},
               {kInner, "SELECT d.a, e.b FROM d INNER JOIN e ON e.a = d.a WHERE d.a >= :lo AND d.a < :hi", nullptr,
                0, 0, {}},
               {kOuter, "SELECT g.a, d.a FROM g LEFT OUTER JOIN d ON d.a = g.a", nullptr, 0, 0, {}}};
  const auto Read = [&](TOpen& Open) {
    TCvxRelation* Result = Db.Catalog->GetRelation(Open.Statement->ResultRltnIdx());
    return Result ? TSqlTestDb::ReadRows(*Result, Open.Statement->ResultIndexNo()) : TRows{"no result"};
  };
  // The rows of the last run still there, as the model has them now.
  const auto Expected = [&](const TOpen& Open) {
    TRows Left;
    for (const std::string& Row : Open.First) {
      const size_t Bar = Row.find('|');
      const int32_t A = std::stoi(Row.substr(0, Bar));
      if (Open.Kind == kOuter)
        Left.push_back(std::to_string(A) + "|" + (Alive[0].count(A) ? std::to_string(A) : "null"));
      else if (Alive[0].count(A) && (Open.Kind != kInner || Alive[1].count(A)))
        Left.push_back(Row);
    }
    return Left;
  };
  // What a run finds now, as a set.
  const auto Found = [&](const TOpen& Open) {
    std::set<std::string> Set;
    if (Open.Kind == kOuter) {
      for (int32_t A = Rows - 295; A <= Rows; A += 5)
        Set.insert(std::to_string(A) + "|" + (Alive[0].count(A) ? std::to_string(A) : "null"));
      return Set;
    }
    const int32_t High = Open.Kind == kOne ? Open.Low + 1 : Open.High;
    for (auto At = Alive[0].lower_bound(Open.Low); At != Alive[0].end() && *At < High; ++At)
      if (Open.Kind != kInner)
        Set.insert(std::to_string(*At));
      else if (Alive[1].count(*At))
        Set.insert(std::to_string(*At) + "|" + std::to_string(*At * 10));
    return Set;
  };
  std::mt19937 Random(29300);
  // A new window, mostly among the highest values left (the last records).
  const auto Run = [&](TOpen& Open, bool Prepare) {
    if (Prepare) {
      Open.Statement = std::make_unique<TCvxStatement>(Db.Catalog);
      Open.Statement->RequestedCursorType = tctStatic;
      ASSERT_EQ(Open.Statement->SetText(Utf8ToUtf16(Open.Sql)), 0);
      if (Open.Kind != kOuter) {
        ASSERT_EQ(Open.Statement->AddParameter(u"lo", ctLongInt, 0), 0);
      }
      if (Open.Kind != kOuter && Open.Kind != kOne) {
        ASSERT_EQ(Open.Statement->AddParameter(u"hi", ctLongInt, 0), 0);
      }
      ASSERT_EQ(Open.Statement->Prepare(), 0) << Open.Sql << ": " << Db.Error();
    }
    if (Open.Kind != kOuter) {
      const int32_t Top = Alive[0].empty() ? Rows : *Alive[0].rbegin();
      Open.Low = Random() % 3 == 0 ? static_cast<int32_t>(Random() % Rows) : Top - static_cast<int32_t>(Random() % 400);
      if (Open.Kind == kOne && Random() % 2 == 0 && !Alive[0].empty()) Open.Low = Top;
      Open.High = Open.Low + 1 + static_cast<int32_t>(Random() % 200);
      const std::u16string Low = Utf8ToUtf16(std::to_string(Open.Low)), High = Utf8ToUtf16(std::to_string(Open.High));
      ASSERT_EQ(Open.Statement->SetParamValue(u"lo", Low.c_str(), 0), 0) << Db.Error();
      if (Open.Kind != kOne) {
        ASSERT_EQ(Open.Statement->SetParamValue(u"hi", High.c_str(), 0), 0) << Db.Error();
      }
    }
    ASSERT_GE(Open.Statement->Execute(), 0) << Open.Sql << ": " << Db.Error();
    Open.First = Read(Open);
    ASSERT_EQ(std::set<std::string>(Open.First.begin(), Open.First.end()), Found(Open)) << Open.Sql;
  };
  for (TOpen& Open : Opens) {
    Run(Open, true);
    if (::testing::Test::HasFatalFailure()) return;
  }

  TOtherSession Other(Db.Location);
  int32_t Unread[std::size(Opens)] = {};  // deletions of d since each result was read
  int32_t Longest = 0, Reads = 0, Runs = 0, Closes = 0, Inserted = 0;
  for (int Round = 0; Round < 300 && Alive[0].size() > 300; ++Round) {
    SCOPED_TRACE(Round);
    // Now and then one deletion longer than the count a result keeps listed.
    const bool Long = Round % 50 == 25;
    const size_t Table = !Long && Random() % 4 == 0 ? 1 : 0;
    const int32_t Length = Long ? 4200 + static_cast<int32_t>(Random() % 1000) : 1 + static_cast<int32_t>(Random() % 80);
    const int32_t Top = Alive[Table].empty() ? Rows : *Alive[Table].rbegin();
    const int32_t Low = !Long && Random() % 3 == 0 ? Top - static_cast<int32_t>(Random() % 300)
                                                   : static_cast<int32_t>(Random() % (Rows / 2 + 60)) - 60;
    std::set<int32_t>& Values = Alive[Table];
    const auto From = Values.lower_bound(Low), To = Values.lower_bound(Low + Length);
    const int32_t Count = static_cast<int32_t>(std::distance(From, To));
    Values.erase(From, To);
    if (Table == 0)
      for (int32_t& N : Unread) N += Count;
    const std::string Delete = std::string("DELETE FROM ") + Tables[Table] + " WHERE a >= " + std::to_string(Low) +
                               " AND a < " + std::to_string(Low + Length);
    switch (Random() % 3) {
      case 0: ASSERT_EQ(Db.Run(Delete), Count) << Db.Error() << " " << Delete; break;
      case 1: ASSERT_EQ(Other.Run(Delete), Count) << Delete; break;
      default: DeleteInAnotherProcess(Db.Location, Delete, Count); break;
    }
    // A new row, in no result, takes the number after the last.
    if (const int32_t A = -1 - Inserted++ % 50; Random() % 3 == 0 && Alive[Table].insert(A).second) {
      const std::string Insert = Table == 0 ? "INSERT INTO d VALUES (" + std::to_string(A) + ")"
                                            : "INSERT INTO e VALUES (" + std::to_string(A) + ", 0)";
      ASSERT_EQ(Other.Run(Insert), 1) << Insert;
    }
    for (size_t O = 0; O < std::size(Opens); ++O) {
      TOpen& Open = Opens[O];
      SCOPED_TRACE(Open.Sql);
      const uint32_t Pick = Random() % 20;
      if (Pick < 3) {
        Longest = std::max(Longest, Unread[O]);
        Unread[O] = 0;
        ++Reads;
        ASSERT_EQ(Read(Open), Expected(Open));
      } else if (Pick < 6) {
        Unread[O] = 0;
        ++(Pick == 5 ? Closes : Runs);
        if (Pick == 5) Open.Statement.reset();
        Run(Open, Pick == 5);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  for (TOpen& Open : Opens) ASSERT_EQ(Read(Open), Expected(Open)) << Open.Sql;
  // What the rounds went through.
  EXPECT_GT(Longest, 4096);
  EXPECT_GT(Reads, 100);
  EXPECT_GT(Runs, 20);
  EXPECT_GT(Closes, 2);
}

// A live result is told only of the deletions its rows' numbers can need. A
// row appended through it takes the number after the table's last, outside
// them, and is followed when a deletion below moves it there.
TEST(SqlDataChange, ARowAppendedThroughALiveResultFollowsTheDeletionThatMovesIt) {
  TSqlTestDb Db;
  ASSERT_EQ(Db.Run("CREATE TABLE l (a INTEGER)"), 0) << Db.Error();
  for (int32_t A = 1; A <= 50; ++A) ASSERT_EQ(Db.Run("INSERT INTO l VALUES (" + std::to_string(A) + ")"), 1);
  TCvxStatement Statement(Db.Catalog);
  Statement.RequestedCursorType = tctLiveResult;
  ASSERT_EQ(Statement.SetText(u"SELECT a FROM l WHERE a >= 20 AND a < 25"), 0);
  ASSERT_EQ(Statement.Prepare(), 0) << Db.Error();
  ASSERT_EQ(Statement.Execute(), 0) << Db.Error();
  auto* Result = dynamic_cast<TCvxResultSet*>(Db.Catalog->GetRelation(Statement.ResultRltnIdx()));
  ASSERT_NE(Result, nullptr);
  ASSERT_TRUE(Result->IsLive());
  // The last record moves below the rows: a note their numbers do not need.
  ASSERT_EQ(Db.Run("DELETE FROM l WHERE a = 30"), 1) << Db.Error();
  EXPECT_EQ(TSqlTestDb::ReadRows(*Result, 255), (TRows{"20", "21", "22", "23", "24"}));
  {
    TCvxAccessor A(Result, u"Writer");
    ASSERT_EQ(A.Append(), 0) << Db.Error();
    ASSERT_GE(A.SetAsStringW(1, u"100", false), 0);
    ASSERT_EQ(A.Post(), 0) << Db.Error();
  }
  // The appended record, now the last, moves into the freed number 1.
  ASSERT_EQ(Db.Run("DELETE FROM l WHERE a = 1"), 1) << Db.Error();
  EXPECT_EQ(TSqlTestDb::ReadRows(*Result, 255), (TRows{"20", "21", "22", "23", "24", "100"}));
  ASSERT_EQ(Db.Run("DELETE FROM l WHERE a = 100"), 1) << Db.Error();
  EXPECT_EQ(TSqlTestDb::ReadRows(*Result, 255), (TRows{"20", "21", "22", "23", "24"}));
}

TEST(SqlDataChange, TableNamesStayInsideTheDatabase) {
  TSqlTestDb Db;
  for (const char* Sql : {"CREATE TABLE \"../outside\" (a INTEGER)", "CREATE TABLE \"/tmp/abs\" (a INTEGER)",
                          "DROP TABLE \"../outside\""}) {
    EXPECT_LT(Db.Run(Sql), 0) << Sql;
  }
  EXPECT_FALSE(std::filesystem::exists(Db.Folder.Path() / "outside.cvxt"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/abs.cvxt"));
}

}  // namespace

// UPDATE of an integer column of each width by integer expressions of its
// own and of a wider type, at the width's limits: a value beyond them is
// refused and leaves the row as it was; a value at
// them is stored whole. Also inside a transaction, which commits the rows
// that fitted.
TEST(SqlDataChange, IntegerUpdatesAtEachWidthsLimitsStoreOrRefuse) {
  TSqlTestDb Db;
  ASSERT_EQ(Db.Run("CREATE TABLE w (id INTEGER, b BYTE, s SMALLINT, i INTEGER, g BIGINT)"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("INSERT INTO w VALUES (1, 7, 7, 7, 7)"), 1) << Db.Error();
  const struct {
    const char* Column;
    const char* Low;
    const char* High;
    const char* BelowLow;   // one under Low, as a BIGINT expression
    const char* AboveHigh;  // one over High, as a BIGINT expression
  } Widths[] = {
      {"b", "0", "255", "g - 8", "g + 249"},
      {"s", "-32768", "32767", "g - 32776", "g + 32761"},
      {"i", "-2147483648", "2147483647", "g - 2147483656", "g + 2147483641"},
      {"g", "-9223372036854775808", "9223372036854775807", nullptr, nullptr},
  };
  for (const auto& W : Widths) {
    const std::string C = W.Column;
    const auto Value = [&] { return Db.Query("SELECT " + C + " FROM w"); };
    for (const bool InTransaction : {false, true}) {
      SCOPED_TRACE(C + (InTransaction ? " in a transaction" : ""));
      if (InTransaction) {
        ASSERT_EQ(Db.Catalog->BeginTransaction(), 0) << Db.Error();
      }
      // g stays 7 while the narrower columns change: the BIGINT expressions
      // reach one past each limit.
      const struct {
        std::string Sql;
        const char* After;  // nullptr: refused
      } Steps[] = {
          {"UPDATE w SET " + C + " = " + W.High, W.High},
          {"UPDATE w SET " + C + " = " + C + " + 1", nullptr},
          {"UPDATE w SET " + C + " = " + (W.AboveHigh ? W.AboveHigh : "null"), nullptr},
          {"UPDATE w SET " + C + " = " + C + " - 0", W.High},
          {"UPDATE w SET " + C + " = " + W.Low, W.Low},
          {"UPDATE w SET " + C + " = " + C + " - 1", nullptr},
          {"UPDATE w SET " + C + " = " + (W.BelowLow ? W.BelowLow : "null"), nullptr},
          {"UPDATE w SET " + C + " = " + C + " + 0", W.Low},
          {"UPDATE w SET " + C + " = id + 6", "7"},
      };
      std::string Expected = "7";
      for (const auto& Step : Steps) {
        if (Step.Sql.find("null") != std::string::npos) continue;  // no wider expression for BIGINT
        const int32_t R = Db.Run(Step.Sql);
        if (Step.After) {
          EXPECT_EQ(R, 1) << Step.Sql << ": " << Db.Error();
          Expected = Step.After;
        } else {
          EXPECT_LT(R, 0) << Step.Sql;
          // The refusal says why: the value and the range it left.
          EXPECT_NE(Db.Error().find("exceeds the allowed range"), std::string::npos) << Step.Sql << ": " << Db.Error();
        }
        EXPECT_EQ(Value(), TRows{Expected}) << Step.Sql;
      }
      if (InTransaction) {
        ASSERT_EQ(Db.Catalog->EndTransaction(true), 0) << Db.Error();
      }
    }
  }
  Db.Reopen();
  EXPECT_EQ(Db.Query("SELECT b, s, i, g FROM w"), TRows{"7|7|7|7"});
}

// `column = column ± literal` on integer columns, stored straight from the
// record's bytes where it can, against the same statement with the literal in
// parentheses, which always takes the general calculation: the same answer,
// the same refusal text and the same rows after every statement, for every
// width, nulls, a NOT NULL column, a source of another width, the limits,
// and two columns set from each other in one statement.
TEST(SqlDataChange, IntegerSumsAgreeWithTheGeneralCalculation) {
  TSqlTestDb Db;
  for (const char* Table : {"f", "r"}) {
    ASSERT_EQ(Db.Run(std::string("CREATE TABLE ") + Table +
                     " (id INTEGER, b BYTE, s SMALLINT, i INTEGER, g BIGINT, n INTEGER NOT NULL)"),
              0)
        << Db.Error();
    for (const char* Row : {"(1, 0, -32768, -2147483648, -9223372036854775808, 0)",
                            "(2, 255, 32767, 2147483647, 9223372036854775807, 5)", "(3, null, null, null, null, -7)",
                            "(4, 100, 1000, 100000, 10000000000, 2147483647)"})
      ASSERT_EQ(Db.Run(std::string("INSERT INTO ") + Table + " VALUES " + Row), 1) << Db.Error();
  }
  struct TSum {
    const char* Set;  // with % for the literal
    const char* Literal;
  };
  const TSum Sums[] = {
      {"b = b + %", "1"},          {"b = b - %", "1"},         {"b = b + %", "0"},
      {"s = s + %", "1"},          {"s = s - %", "2"},         {"s = b + %", "300"},
      {"i = i + %", "1"},          {"i = i - %", "1"},         {"i = s - %", "70000"},
      {"g = g + %", "1"},          {"g = g - %", "1"},         {"g = i + %", "3000000000"},
      {"n = n + %", "1"},          {"n = n - %", "3"},         {"n = i + %", "0"},
      {"i = i + %", "0"},          {"b = i + %", "0"},         {"s = g - %", "0"},
      {"i = n + %, n = i - %", "2"}, {"b = s + %", "-900"},    {"i = b - %", "-2147483647"},
  };
  const auto Replaced = [](std::string Text, const std::string& Literal) {
    for (size_t At; (At = Text.find('%')) != std::string::npos;) Text.replace(At, 1, Literal);
    return Text;
  };
  for (const TSum& Sum : Sums)
    for (const bool InTransaction : {false, true}) {
      const std::string Fast = "UPDATE f SET " + Replaced(Sum.Set, Sum.Literal) + " WHERE id > 0";
      const std::string General = "UPDATE r SET " + Replaced(Sum.Set, "(" + std::string(Sum.Literal) + ")") + " WHERE id > 0";
      SCOPED_TRACE(Fast + (InTransaction ? " in a transaction" : ""));
      if (InTransaction) {
        ASSERT_EQ(Db.Catalog->BeginTransaction(), 0) << Db.Error();
      }
      const int32_t FastResult = Db.Run(Fast);
      const std::string FastError = FastResult < 0 ? Db.Error() : "";
      const int32_t GeneralResult = Db.Run(General);
      const std::string GeneralError = GeneralResult < 0 ? Db.Error() : "";
      EXPECT_EQ(FastResult, GeneralResult);
      EXPECT_EQ(FastError, GeneralError);
      if (InTransaction) {
        ASSERT_EQ(Db.Catalog->EndTransaction(true), 0) << Db.Error();
      }
      EXPECT_EQ(Db.Query("SELECT * FROM f ORDER BY id"), Db.Query("SELECT * FROM r ORDER BY id"));
    }
  Db.Reopen();
  EXPECT_EQ(Db.Query("SELECT * FROM f ORDER BY id"), Db.Query("SELECT * FROM r ORDER BY id"));
}

// Kept results and placed accessors over several aliases of one table (each
// statement opens its own, a self-join two; an alias of an alias), while
// this session deletes rows one by one through another alias inside a
// transaction, making, re-running, reading and dropping results between the
// rows, or a statement of this session, another session or another process
// deletes ranges of values. Every deletion moves the table's last record
// into the freed number, and rows added at the end take the numbers freed
// there. The model keeps the table's records in their numbers: each read
// shows the rows of the last run less the deleted ones, each placed accessor
// stays on its record wherever it moved, and sees its rewrites.
TEST(SqlDataChange, KeptResultsAndAccessorsOverAliasesOfOneTableFollowEveryDeletion) {
  constexpr int32_t Rows = 6000;
  TSqlTestDb Db;
  for (const char* Sql : {"CREATE TABLE d (a INTEGER, b INTEGER)", "CREATE INDEX d_a ON d (a)",
                          "INSERT INTO d VALUES (1, 0)"})
    ASSERT_GE(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
  for (int32_t N = 1; N < Rows; N *= 2)
    ASSERT_EQ(Db.Run("INSERT INTO d SELECT a + " + std::to_string(N) + ", 0 FROM d WHERE a <= " +
                     std::to_string(Rows - N)),
              std::min(N, Rows - N))
        << Db.Error();
  // The model: the value of each record number (from 1), and b of the
  // values an accessor stays on, which no deletion takes.
  std::vector<int32_t> Records;
  std::set<int32_t> Values;
  for (int32_t A = 1; A <= Rows; ++A) {
    Records.push_back(A);
    Values.insert(A);
  }
  const auto Pinned = [](int32_t A) { return A > 0 && A % 400 == 7; };
  std::unordered_map<int32_t, int32_t> PinnedB;
  const auto RecordOf = [&](int32_t A) {
    return static_cast<int32_t>(std::find(Records.begin(), Records.end(), A) - Records.begin()) + 1;
  };
  const auto Remove = [&](int32_t RecNo) {
    Values.erase(Records[static_cast<size_t>(RecNo) - 1]);
    Records[static_cast<size_t>(RecNo) - 1] = Records.back();
    Records.pop_back();
  };
  // What a DELETE of the values Low..High-1 does: the records go from the
  // highest number down.
  const auto RemoveRange = [&](int32_t Low, int32_t High) {
    int32_t Count = 0;
    for (int32_t RecNo = static_cast<int32_t>(Records.size()); RecNo >= 1; --RecNo) {
      const int32_t A = Records[static_cast<size_t>(RecNo) - 1];
      if (A >= Low && A < High && !Pinned(A)) {
        Remove(RecNo);
        ++Count;
      }
    }
    return Count;
  };
  const auto Alive = [&](int32_t A) { return Values.count(A) != 0; };

  enum TKind { kWindow, kOne, kSelfJoin, kScattered };
  struct TOpen {
    TKind Kind;
    std::unique_ptr<TCvxStatement> Statement{};
    int32_t Low = 0, High = 0;
    TRows First{};
  };
  const auto SqlOf = [](TKind Kind) {
    switch (Kind) {
      case kWindow: return "SELECT a FROM d WHERE a >= :lo AND a < :hi";
      case kOne: return "SELECT a FROM d WHERE a = :lo";
      case kSelfJoin: return "SELECT x.a, y.a FROM d x INNER JOIN d y ON y.a = x.a WHERE x.a >= :lo AND x.a < :hi";
      default: return "SELECT a FROM d WHERE a % 61 = 0";
    }
  };
  const auto Read = [&](TOpen& Open) {
    TCvxRelation* Result = Db.Catalog->GetRelation(Open.Statement->ResultRltnIdx());
    return Result ? TSqlTestDb::ReadRows(*Result, Open.Statement->ResultIndexNo()) : TRows{"no result"};
  };
  // The rows of the last run still there.
  const auto Expected = [&](const TOpen& Open) {
    TRows Left;
    for (const std::string& Row : Open.First) {
      const size_t Bar = Row.find('|');
      const int32_t A = std::stoi(Row.substr(0, Bar));
      if (Alive(A)) Left.push_back(Row);
    }
    return Left;
  };
  // What a run finds now, as a set.
  const auto Found = [&](const TOpen& Open) {
    std::set<std::string> Set;
    for (const int32_t A : Records) {
      if (Open.Kind == kScattered ? A % 61 != 0 : A < Open.Low || A >= (Open.Kind == kOne ? Open.Low + 1 : Open.High))
        continue;
      Set.insert(Open.Kind != kSelfJoin ? std::to_string(A) : std::to_string(A) + "|" + std::to_string(A));
    }
    return Set;
  };
  std::mt19937 Random(30850);
  // Prepares when asked, runs with a new window, mostly among the last records.
  const auto Run = [&](TOpen& Open, bool Prepare) {
    if (Prepare) {
      Open.Statement = std::make_unique<TCvxStatement>(Db.Catalog);
      Open.Statement->RequestedCursorType = tctStatic;
      ASSERT_EQ(Open.Statement->SetText(Utf8ToUtf16(SqlOf(Open.Kind))), 0);
      if (Open.Kind != kScattered) {
        ASSERT_EQ(Open.Statement->AddParameter(u"lo", ctLongInt, 0), 0);
      }
      if (Open.Kind == kWindow || Open.Kind == kSelfJoin) {
        ASSERT_EQ(Open.Statement->AddParameter(u"hi", ctLongInt, 0), 0);
      }
      ASSERT_EQ(Open.Statement->Prepare(), 0) << SqlOf(Open.Kind) << ": " << Db.Error();
    }
    if (Open.Kind != kScattered) {
      const int32_t Top = Records.empty() ? Rows : Records.back();
      Open.Low = Random() % 3 == 0 ? static_cast<int32_t>(Random() % Rows) : Top - static_cast<int32_t>(Random() % 100);
      Open.High = Open.Low + 1 + static_cast<int32_t>(Random() % 150);
      const std::u16string Low = Utf8ToUtf16(std::to_string(Open.Low)), High = Utf8ToUtf16(std::to_string(Open.High));
      ASSERT_EQ(Open.Statement->SetParamValue(u"lo", Low.c_str(), 0), 0) << Db.Error();
      if (Open.Kind == kWindow || Open.Kind == kSelfJoin) {
        ASSERT_EQ(Open.Statement->SetParamValue(u"hi", High.c_str(), 0), 0) << Db.Error();
      }
    }
    ASSERT_GE(Open.Statement->Execute(), 0) << SqlOf(Open.Kind) << ": " << Db.Error();
    Open.First = Read(Open);
    ASSERT_EQ(std::set<std::string>(Open.First.begin(), Open.First.end()), Found(Open)) << SqlOf(Open.Kind);
  };
  TOpen Opens[] = {{kWindow}, {kOne}, {kSelfJoin}, {kScattered}, {kWindow}};
  for (TOpen& Open : Opens) {
    Run(Open, true);
    if (::testing::Test::HasFatalFailure()) return;
  }

  // Accessors placed on records of pinned values: two on an alias of the
  // table, one on an alias of that alias; the rows are deleted through a
  // third alias.
  TCvxRelation* Table = Db.Catalog->FindRelation(u"d");
  ASSERT_NE(Table, nullptr);
  const TCvxRltnIdx Pins = Db.Catalog->OpenVirtualRelation(u"pins", Table);
  ASSERT_GT(Pins, 0);
  const TCvxRltnIdx Inner = Db.Catalog->OpenVirtualRelation(u"inner_pins", Db.Catalog->GetRelation(Pins));
  ASSERT_GT(Inner, 0);
  const TCvxRltnIdx Deleter = Db.Catalog->OpenVirtualRelation(u"deleter", Table);
  ASSERT_GT(Deleter, 0);
  struct TPlaced {
    std::unique_ptr<TCvxAccessor> Accessor;
    int32_t A;
  } Placed[] = {{std::make_unique<TCvxAccessor>(Db.Catalog->GetRelation(Pins), u"PinLow"), 407},
                {std::make_unique<TCvxAccessor>(Db.Catalog->GetRelation(Pins), u"PinHigh"), Rows - 393},
                {std::make_unique<TCvxAccessor>(Db.Catalog->GetRelation(Inner), u"PinInner"), Rows - 793}};
  for (TPlaced& P : Placed) {
    ASSERT_TRUE(Pinned(P.A));
    ASSERT_EQ(P.Accessor->GotoRecord(P.A), 0) << Db.Error();
  }
  const auto FieldOf = [](TCvxAccessor& A, int32_t FieldNo) {
    std::u16string S;
    if (A.GetAsString(FieldNo, S) == 0) S = u"null";
    return Utf16ToUtf8(S);
  };
  int32_t Moved = 0;  // placed accessors whose record moved
  const auto CheckPlaced = [&] {
    for (TPlaced& P : Placed) {
      SCOPED_TRACE(P.A);
      Moved += RecordOf(P.A) != P.A;
      EXPECT_EQ(P.Accessor->RecordNo(), RecordOf(P.A));
      EXPECT_EQ(FieldOf(*P.Accessor, 1), std::to_string(P.A));
      EXPECT_EQ(FieldOf(*P.Accessor, 2), std::to_string(PinnedB[P.A]));
    }
  };
  // A kept result: read, run again, or closed and prepared again.
  const auto Touch = [&](TOpen& Open) {
    SCOPED_TRACE(SqlOf(Open.Kind));
    const uint32_t Pick = Random() % 20;
    if (Pick < 3) {
      ASSERT_EQ(Read(Open), Expected(Open));
    } else if (Pick < 5) {
      if (Pick == 4) Open.Statement.reset();
      Run(Open, Pick == 4);
    }
  };

  TOtherSession Other(Db.Location);
  TCvxAccessor Deleting(Db.Catalog->GetRelation(Deleter), u"Deleting");
  std::vector<TOpen> Passing;  // results made and dropped between rows
  int32_t ByRow = 0, Made = 0, Inserted = 0, Rewrites = 0;
  for (int Round = 0; Round < 160 && Records.size() > 400; ++Round) {
    SCOPED_TRACE(Round);
    const int32_t Length = 1 + static_cast<int32_t>(Random() % 60);
    const int32_t Top = Records.back();
    const int32_t Low = Random() % 2 == 0 ? Top - static_cast<int32_t>(Random() % 60)
                                          : static_cast<int32_t>(Random() % Rows) - 20;
    const uint32_t Way = Random() % 4;
    if (Way == 3) {
      // One by one, the lowest record of the range first, so that the last
      // records move into the freed numbers.
      ASSERT_EQ(Db.Catalog->BeginTransaction(), 0) << Db.Error();
      for (int32_t RecNo = 1; RecNo <= static_cast<int32_t>(Records.size());) {
        const int32_t A = Records[static_cast<size_t>(RecNo) - 1];
        if (A < Low || A >= Low + Length || Pinned(A)) {
          ++RecNo;
          continue;
        }
        ASSERT_EQ(Deleting.GotoRecord(RecNo), 0) << Db.Error();
        ASSERT_EQ(FieldOf(Deleting, 1), std::to_string(A));
        ASSERT_EQ(Deleting.DeleteRecord(), 0) << Db.Error();
        Remove(RecNo);
        ++ByRow;
        if (Random() % 3 == 0) {
          Passing.push_back(TOpen{Random() % 2 == 0 ? kWindow : kSelfJoin});
          Run(Passing.back(), true);
          ++Made;
        }
        if (!Passing.empty() && Random() % 3 == 0) {
          const size_t At = Random() % Passing.size();
          ASSERT_EQ(Read(Passing[At]), Expected(Passing[At]));
          Passing.erase(Passing.begin() + static_cast<std::ptrdiff_t>(At));
        }
        Touch(Opens[Random() % std::size(Opens)]);
        if (::testing::Test::HasFatalFailure()) return;
      }
      ASSERT_EQ(Db.Catalog->EndTransaction(true), 0) << Db.Error();
    } else {
      const int32_t Count = RemoveRange(Low, Low + Length);
      const std::string Delete = "DELETE FROM d WHERE a >= " + std::to_string(Low) + " AND a < " +
                                 std::to_string(Low + Length) + " AND a % 400 <> 7";
      switch (Way) {
        case 0: ASSERT_EQ(Db.Run(Delete), Count) << Db.Error() << " " << Delete; break;
        case 1: ASSERT_EQ(Other.Run(Delete), Count) << Delete; break;
        default: DeleteInAnotherProcess(Db.Location, Delete, Count); break;
      }
    }
    // A new row, in no window, takes the number after the last.
    if (const int32_t A = -1 - Inserted++ % 50; Random() % 3 == 0 && !Alive(A)) {
      ASSERT_EQ(Other.Run("INSERT INTO d VALUES (" + std::to_string(A) + ", 0)"), 1);
      Records.push_back(A);
      Values.insert(A);
    }
    // A placed accessor's record rewritten by this session or the other.
    if (Random() % 4 == 0) {
      const int32_t A = Placed[Random() % std::size(Placed)].A;
      const std::string Update = "UPDATE d SET b = b + 1 WHERE a = " + std::to_string(A);
      ASSERT_EQ(Random() % 2 == 0 ? Db.Run(Update) : Other.Run(Update), 1) << Update;
      ++PinnedB[A];
      ++Rewrites;
    }
    for (TOpen& Open : Opens) {
      Touch(Open);
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (TOpen& Open : Passing) ASSERT_EQ(Read(Open), Expected(Open));
    ASSERT_EQ(Db.Query("SELECT COUNT(*) FROM d"), TRows{std::to_string(Records.size())});
    CheckPlaced();
  }
  for (TOpen& Open : Opens) ASSERT_EQ(Read(Open), Expected(Open)) << SqlOf(Open.Kind);
  CheckPlaced();
  // What the rounds went through.
  EXPECT_GT(ByRow, 300);
  EXPECT_GT(Made, 50);
  EXPECT_GT(Rewrites, 20);
  EXPECT_GT(Moved, 0);
  EXPECT_LT(Records.size(), static_cast<size_t>(Rows * 3 / 4));
}
