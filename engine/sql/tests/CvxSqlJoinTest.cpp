// Joins whose inner side is searched by a key that repeats among the outer
// rows: the rows, in their order, are those of a nested loop over the outer
// index walk and the inner index walk, whether a walk of the inner range
// was made before or not; and a prepared join run again sees the data of now.
// Text keys that share their start, are longer than the inner key or are
// null pair as they do on SQLite.
#include <sys/wait.h>
#include <unistd.h>

#include "engine/sql/tests/CvxSqlExecTestDb.h"

namespace {

// Runs Change in a forked process's own session; it must change one row.
void ChangeOneRowInAnotherProcess(const std::u16string& Location, const char* Change) {
  const pid_t Pid = ::fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    int Failed = 0;
    {
      TOtherSession Other(Location);
      if (Other.Run(Change) != 1) Failed = 1;
    }
    ::_exit(Failed);
  }
  int Status = -1;
  ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Change;
}

struct TLeft {
  int Id, K, F;
};
struct TRight {
  int K;
  const char* V;
};

// Keys cycle among the outer rows, so every inner range comes again; the
// inner rows of one key are stored apart from each other.
const TLeft kLeft[] = {{1, 1, 1}, {2, 2, 0}, {3, 3, 1}, {4, 2, 1}, {5, 1, 0}, {6, 4, 1},
                       {7, 2, 1}, {8, 3, 0}, {9, 1, 1}, {10, 2, 0}, {11, 4, 0}, {12, 3, 1}};
const TRight kRight[] = {{2, "b1"}, {1, "a1"}, {2, "b2"}, {3, "c1"}, {1, "a2"}, {2, "b3"}};

// The nested loop: outer rows by id, inner rows by key and then as stored.
TRows NestedLoop(bool (*Keep)(const TLeft&), bool Outer, const std::vector<TRight>& Right) {
  std::vector<TRight> Inner = Right;
  std::stable_sort(Inner.begin(), Inner.end(), [](const TRight& A, const TRight& B) { return A.K < B.K; });
  TRows Rows;
  for (const TLeft& L : kLeft) {
    if (!Keep(L)) continue;
    bool Found = false;
    for (const TRight& R : Inner)
      if (R.K == L.K) {
        Rows.push_back(std::to_string(L.Id) + "|" + R.V);
        Found = true;
      }
    if (Outer && !Found) Rows.push_back(std::to_string(L.Id) + "|null");
  }
  return Rows;
}

// The same with an ON of more terms than the key's equality.
TRows NestedLoopOn(bool (*On)(const TLeft&, const TRight&), bool Outer) {
  std::vector<TRight> Inner(std::begin(kRight), std::end(kRight));
  std::stable_sort(Inner.begin(), Inner.end(), [](const TRight& A, const TRight& B) { return A.K < B.K; });
  TRows Rows;
  for (const TLeft& L : kLeft) {
    bool Found = false;
    for (const TRight& R : Inner)
      if (R.K == L.K && On(L, R)) {
        Rows.push_back(std::to_string(L.Id) + "|" + R.V);
        Found = true;
      }
    if (Outer && !Found) Rows.push_back(std::to_string(L.Id) + "|null");
  }
  return Rows;
}

class SqlJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* Sql : {"CREATE TABLE l (id INTEGER, k INTEGER, f INTEGER)", "CREATE TABLE r (k INTEGER, v VARCHAR(10))",
                            "CREATE INDEX l_id ON l (id)", "CREATE INDEX r_k ON r (k)"})
      ASSERT_EQ(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
    for (const TLeft& L : kLeft)
      ASSERT_EQ(Db.Run("INSERT INTO l VALUES (" + std::to_string(L.Id) + ", " + std::to_string(L.K) + ", " +
                       std::to_string(L.F) + ")"),
                1);
    for (const TRight& R : kRight) Insert(R);
  }
  void Insert(const TRight& R) {
    ASSERT_EQ(Db.Run("INSERT INTO r VALUES (" + std::to_string(R.K) + ", '" + R.V + "')"), 1) << Db.Error();
  }
  TSqlTestDb Db;
};

TEST_F(SqlJoin, RepeatedInnerKeysGiveTheNestedLoopsRowsInOrder) {
  const std::vector<TRight> Right(std::begin(kRight), std::end(kRight));
  struct TCase {
    const char* Sql;
    bool (*Keep)(const TLeft&);
    bool Outer;
  } Cases[] = {
      {"SELECT l.id, r.v FROM l INNER JOIN r ON l.k = r.k WHERE l.id >= 1 AND l.id < 100",
       [](const TLeft&) { return true; }, false},
      {"SELECT l.id, r.v FROM l LEFT OUTER JOIN r ON l.k = r.k WHERE l.id >= 1", [](const TLeft&) { return true; },
       true},
      // A row failing on the outer side leaves the inner walk after its first
      // row; the next outer row of that key needs the whole walk.
      {"SELECT l.id, r.v FROM l INNER JOIN r ON l.k = r.k WHERE l.id > 0 AND l.f = 1",
       [](const TLeft& L) { return L.F == 1; }, false},
      {"SELECT l.id, r.v FROM l INNER JOIN r ON l.k = r.k WHERE l.id > 0 AND (l.f = 1 OR l.id > 9)",
       [](const TLeft& L) { return L.F == 1 || L.Id > 9; }, false},
  };
  for (const TCase& C : Cases) EXPECT_EQ(Db.Query(C.Sql), NestedLoop(C.Keep, C.Outer, Right)) << C.Sql;
}

// The ON's answer for an inner row met again is decided by every field it
// reads: outer fields beside the key vary among the outer rows of one key.
TEST_F(SqlJoin, OnTermsOfEitherSideAreDecidedForEveryRow) {
  struct TCase {
    const char* On;
    bool (*Holds)(const TLeft&, const TRight&);
  } Cases[] = {
      {"l.f = 1", [](const TLeft& L, const TRight&) { return L.F == 1; }},
      {"r.v <> 'b2'", [](const TLeft&, const TRight& R) { return std::string(R.V) != "b2"; }},
      {"(l.f = 0 OR r.v > 'b1')", [](const TLeft& L, const TRight& R) { return L.F == 0 || std::string(R.V) > "b1"; }},
      {"l.id < r.k + 3", [](const TLeft& L, const TRight& R) { return L.Id < R.K + 3; }},
  };
  for (const TCase& C : Cases)
    for (const bool Outer : {false, true}) {
      const std::string Sql = std::string("SELECT l.id, r.v FROM l ") + (Outer ? "LEFT OUTER" : "INNER") +
                              " JOIN r ON l.k = r.k AND " + C.On + " WHERE l.id >= 1";
      EXPECT_EQ(Db.Query(Sql), NestedLoopOn(C.Holds, Outer)) << Sql;
    }
}

// A parameter among the inner range's bounds makes the range a calculated
// one: a walk met again is found by its keys alone, and replayed by its
// record numbers. Each run takes the parameter given for it.
TEST_F(SqlJoin, AnInnerRangeWithAParameterReplaysOnlyItsOwnWalk) {
  ASSERT_EQ(Db.Run("CREATE INDEX r_kv ON r (k, v)"), 0) << Db.Error();
  TCvxStatement S(Db.Catalog);
  S.RequestedCursorType = tctStatic;
  ASSERT_GE(S.SetText(u"SELECT l.id, r.v FROM l INNER JOIN r ON l.k = r.k AND r.v >= :p WHERE l.id >= 1"), 0);
  ASSERT_EQ(S.AddParameter(u"p", ctString, 0), 0);
  ASSERT_GE(S.Prepare(), 0) << Db.Error();
  const std::vector<TRight> Right(std::begin(kRight), std::end(kRight));
  for (const char* P : {"a", "b2", "a", "z"}) {
    const std::u16string Value = Utf8ToUtf16(P);
    ASSERT_EQ(S.SetParamValue(u"p", Value.c_str(), 0), 0) << Db.Error();
    ASSERT_GE(S.Execute(), 0) << Db.Error();
    std::vector<TRight> From;
    for (const TRight& R : Right)
      if (std::string(R.V) >= P) From.push_back(R);
    EXPECT_EQ(TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(S.ResultRltnIdx()), S.ResultIndexNo()),
              NestedLoop([](const TLeft&) { return true; }, false, From))
        << P;
  }
}

// The equality's one value bounds both ends of the inner range; a null
// outer key bounds nothing and pairs with no inner row.
TEST_F(SqlJoin, AnOuterNullKeyPairsWithNoInnerRow) {
  ASSERT_EQ(Db.Run("INSERT INTO l VALUES (13, NULL, 1)"), 1) << Db.Error();
  const TRows Inner = Db.Query("SELECT l.id, r.v FROM l INNER JOIN r ON l.k = r.k WHERE l.id >= 12");
  EXPECT_EQ(Inner, (TRows{"12|c1"}));
  const TRows Outer = Db.Query("SELECT l.id, r.v FROM l LEFT OUTER JOIN r ON l.k = r.k WHERE l.id >= 12");
  EXPECT_EQ(Outer, (TRows{"12|c1", "13|null"}));
}

TEST_F(SqlJoin, APreparedJoinRunAgainSeesTheChangedInnerTable) {
  TCvxStatement S(Db.Catalog);
  S.RequestedCursorType = tctStatic;
  ASSERT_GE(S.SetText(u"SELECT l.id, r.v FROM l INNER JOIN r ON l.k = r.k WHERE l.id >= 1"), 0);
  ASSERT_GE(S.Prepare(), 0) << Db.Error();
  const auto Rows = [&] {
    EXPECT_GE(S.Execute(), 0) << Db.Error();
    return TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(S.ResultRltnIdx()), S.ResultIndexNo());
  };
  const auto All = [](const TLeft&) { return true; };
  std::vector<TRight> Right(std::begin(kRight), std::end(kRight));
  EXPECT_EQ(Rows(), NestedLoop(All, false, Right));
  Insert({2, "b4"});
  Insert({4, "d1"});
  Right.push_back({2, "b4"});
  Right.push_back({4, "d1"});
  EXPECT_EQ(Rows(), NestedLoop(All, false, Right));
  // A deletion moves stored rows, so the order of equal keys is that of a
  // statement prepared afresh.
  ASSERT_GE(Db.Run("DELETE FROM r WHERE v = 'b1' OR v = 'a2'"), 0) << Db.Error();
  const TRows Fresh = Db.Query("SELECT l.id, r.v FROM l INNER JOIN r ON l.k = r.k WHERE l.id >= 1");
  EXPECT_EQ(Fresh.size(), 20u);
  EXPECT_EQ(Rows(), Fresh);
}

// The inner walks, keys and ON answers a run holds serve the next runs only
// while the inner table reads as it did: after the session's own change in a
// transaction, its rollback, and another process's commits of a key, of a
// field only the ON reads and of a deletion, each run of the prepared join
// gives what a fresh statement gives, met first by the prepared one.
TEST_F(SqlJoin, HeldInnerWalksServeOnlyWhileTheInnerTableReadsAsItDid) {
  const std::string Sql =
      "SELECT l.id, r.v FROM l LEFT OUTER JOIN r ON l.k = r.k AND r.v <> 'a9' WHERE l.id >= 1";
  TCvxStatement S(Db.Catalog);
  S.RequestedCursorType = tctStatic;
  ASSERT_GE(S.SetText(Utf8ToUtf16(Sql)), 0);
  ASSERT_GE(S.Prepare(), 0) << Db.Error();
  const auto Agrees = [&](const std::string& After) {
    ASSERT_GE(S.Execute(), 0) << Db.Error();
    const TRows Prepared = TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(S.ResultRltnIdx()), S.ResultIndexNo());
    EXPECT_EQ(Prepared, Db.Query(Sql)) << After;
  };
  Agrees("the first run");
  Agrees("a run that replays");
  ASSERT_EQ(Db.Catalog->BeginTransaction(), 0) << Db.Error();
  ASSERT_EQ(Db.Run("UPDATE r SET k = 4 WHERE v = 'b2'"), 1) << Db.Error();
  Agrees("the own change in a transaction");
  ASSERT_EQ(Db.Catalog->EndTransaction(false), 0) << Db.Error();
  Agrees("the rollback");
  for (const char* Change :
       {"UPDATE r SET v = 'a9' WHERE v = 'a1'", "UPDATE r SET k = 1 WHERE v = 'c1'", "DELETE FROM r WHERE v = 'b3'"}) {
    ASSERT_NO_FATAL_FAILURE(ChangeOneRowInAnotherProcess(Db.Location, Change));
    Agrees(Change);
  }
}

// Integer keys alike in all bytes but one, each repeated among the outer
// rows: an inner range met again is found by every byte of the outer field.
TEST(SqlIntegerJoin, KeysAlikeButInOneBytePairOnlyWithTheirOwn) {
  TSqlTestDb Db;
  TSqliteDb Lite;
  const auto Both = [&](const std::string& Sql) {
    ASSERT_GE(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
    Lite.Exec(Sql);
  };
  for (const char* Sql : {"CREATE TABLE o (id INTEGER, k INTEGER)", "CREATE TABLE i (k INTEGER, v VARCHAR(10))",
                          "CREATE INDEX o_id ON o (id)", "CREATE INDEX i_k ON i (k)"})
    Both(Sql);
  const int64_t Keys[] = {1, 16777217, 257, 65537, -2147483647, 2147483647, -1};
  for (size_t I = 0; I < 3 * std::size(Keys); ++I)
    Both("INSERT INTO o VALUES (" + std::to_string(I + 1) + ", " + std::to_string(Keys[I % std::size(Keys)]) + ")");
  for (size_t I = 0; I + 1 < std::size(Keys); ++I)
    Both("INSERT INTO i VALUES (" + std::to_string(Keys[I]) + ", 'v" + std::to_string(I) + "')");
  for (const char* Sql : {"SELECT o.id, i.v FROM o INNER JOIN i ON o.k = i.k WHERE o.id >= 1",
                          "SELECT o.id, i.v FROM o LEFT OUTER JOIN i ON o.k = i.k WHERE o.id >= 1"})
    EXPECT_EQ(Db.Query(Sql), Lite.Query(Sql)) << Sql;
}

// Inner walks of every length from none to three, each replayed for later
// outer rows, end where their last row is handed out: every partner and no
// more, for inner and left outer joins, with a WHERE that fails on the outer
// or the inner side of some rows. Another process lengthens, shortens,
// empties and fills walks between two runs of each prepared join.
TEST(SqlJoinWalkEnds, EveryInnerWalkEndsAtItsLastPartner) {
  TSqlTestDb Db;
  TSqliteDb Lite;
  const auto Both = [&](const std::string& Sql) {
    ASSERT_GE(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
    Lite.Exec(Sql);
  };
  for (const char* Sql : {"CREATE TABLE o (id INTEGER, k INTEGER, f INTEGER)", "CREATE TABLE i (k INTEGER, v VARCHAR(10))",
                          "CREATE INDEX o_id ON o (id)", "CREATE INDEX i_k ON i (k)"})
    Both(Sql);
  // Key 0 has no inner row, key n has n; the outer rows cycle the keys.
  for (int Id = 1; Id <= 16; ++Id)
    Both("INSERT INTO o VALUES (" + std::to_string(Id) + ", " + std::to_string(Id % 4) + ", " +
         std::to_string(Id % 3 == 0 ? 0 : 1) + ")");
  for (int K = 1; K <= 3; ++K)
    for (int N = 1; N <= K; ++N)
      Both("INSERT INTO i VALUES (" + std::to_string(K) + ", 'v" + std::to_string(K) + std::to_string(N) + "')");
  const std::vector<std::string> Joins = {
      "SELECT o.id, i.v FROM o INNER JOIN i ON o.k = i.k WHERE o.id >= 1 ORDER BY o.id, i.v",
      "SELECT o.id, i.v FROM o LEFT OUTER JOIN i ON o.k = i.k WHERE o.id >= 1 ORDER BY o.id, i.v",
      "SELECT o.id, i.v FROM o INNER JOIN i ON o.k = i.k WHERE o.id >= 1 AND o.f = 1 ORDER BY o.id, i.v",
      "SELECT o.id, i.v FROM o INNER JOIN i ON o.k = i.k WHERE o.id >= 1 AND i.v <> 'v31' ORDER BY o.id, i.v",
      "SELECT o.id, i.v FROM o LEFT OUTER JOIN i ON o.k = i.k AND i.v <> 'v22' WHERE o.id >= 1 ORDER BY o.id, i.v",
  };
  std::vector<std::unique_ptr<TCvxStatement>> Prepared;
  for (const std::string& Sql : Joins) {
    Prepared.push_back(std::make_unique<TCvxStatement>(Db.Catalog));
    Prepared.back()->RequestedCursorType = tctStatic;
    ASSERT_GE(Prepared.back()->SetText(Utf8ToUtf16(Sql)), 0);
    ASSERT_GE(Prepared.back()->Prepare(), 0) << Db.Error();
  }
  const auto RunAll = [&](const std::string& After) {
    for (size_t N = 0; N < Prepared.size(); ++N)
      for (int Run = 0; Run < 2; ++Run) {
        ASSERT_GE(Prepared[N]->Execute(), 0) << Db.Error();
        EXPECT_EQ(TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Prepared[N]->ResultRltnIdx()),
                                       Prepared[N]->ResultIndexNo()),
                  Lite.Query(Joins[N]))
            << Joins[N] << " after " << After << ", run " << Run;
      }
  };
  RunAll("the fill");
  for (const char* Change : {"INSERT INTO i VALUES (1, 'v12')", "DELETE FROM i WHERE v = 'v33'",
                             "INSERT INTO i VALUES (0, 'v01')", "UPDATE i SET k = 2 WHERE v = 'v11'",
                             "DELETE FROM i WHERE v = 'v12'"}) {
    ASSERT_NO_FATAL_FAILURE(ChangeOneRowInAnotherProcess(Db.Location, Change));
    Lite.Exec(Change);
    RunAll(Change);
  }
}

// Outer keys alike in their first bytes, longer than the inner field, null,
// and repeated; the inner range of each is made from the outer row's bytes.
class SqlTextJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* Sql :
         {"CREATE TABLE o (id INTEGER, k VARCHAR(10))", "CREATE TABLE i (k VARCHAR(4), v VARCHAR(10))",
          "CREATE INDEX o_id ON o (id)", "CREATE INDEX i_k ON i (k)"})
      Both(Sql);
    const char* Outer[] = {"'ab'", "'a'", "'abc'", "NULL", "'abcdef'", "'ab'", "'b'", "NULL", "'abcd'", "'a'", "'c'"};
    for (size_t I = 0; I < std::size(Outer); ++I)
      Both("INSERT INTO o VALUES (" + std::to_string(I + 1) + ", " + Outer[I] + ")");
    for (const char* Row : {"'abc', 'r1'", "'a', 'r2'", "'b', 'r3'", "'ab', 'r4'", "'abcd', 'r5'", "'a', 'r6'"})
      InsertInner(Row);
  }
  void Both(const std::string& Sql) {
    ASSERT_GE(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
    Lite.Exec(Sql);
  }
  void InsertInner(const std::string& Values) { Both("INSERT INTO i VALUES (" + Values + ")"); }
  // Each join prepared once and run, then run again after each change that
  // another session makes, every run against SQLite.
  void RunAgainAfter(const std::vector<std::string>& Joins, const std::vector<std::string>& Changes) {
    std::vector<std::unique_ptr<TCvxStatement>> Prepared;
    for (const std::string& Sql : Joins) {
      Prepared.push_back(std::make_unique<TCvxStatement>(Db.Catalog));
      TCvxStatement& S = *Prepared.back();
      S.RequestedCursorType = tctStatic;
      ASSERT_GE(S.SetText(Utf8ToUtf16(Sql)), 0);
      ASSERT_GE(S.Prepare(), 0) << Db.Error();
    }
    const auto RunAll = [&] {
      for (size_t N = 0; N < Prepared.size(); ++N) {
        ASSERT_GE(Prepared[N]->Execute(), 0) << Db.Error();
        EXPECT_EQ(TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Prepared[N]->ResultRltnIdx()),
                                       Prepared[N]->ResultIndexNo()),
                  Lite.Query(Joins[N]))
            << Joins[N];
      }
    };
    RunAll();
    TOtherSession Other(Db.Location);
    for (const std::string& Sql : Changes) {
      ASSERT_GE(Other.Run(Sql), 1) << Sql;
      Lite.Exec(Sql);
      RunAll();
    }
  }
  TSqlTestDb Db;
  TSqliteDb Lite;
};

// The function makes the inner range a calculated one, kept by its keys only.
const char* const kTextJoins[] = {
    "SELECT o.id, i.v FROM o INNER JOIN i ON o.k = i.k WHERE o.id >= 1 ORDER BY o.id, i.v",
    "SELECT o.id, i.v FROM o LEFT OUTER JOIN i ON o.k = i.k WHERE o.id >= 1 ORDER BY o.id, i.v",
    "SELECT o.id, i.v FROM o INNER JOIN i ON i.k = LOWER(o.k) WHERE o.id >= 1 ORDER BY o.id, i.v",
    "SELECT o.id, i.v FROM o LEFT OUTER JOIN i ON i.k = LOWER(o.k) WHERE o.id >= 1 ORDER BY o.id, i.v",
};

TEST_F(SqlTextJoin, KeysAlikeInTheirStartPairOnlyWithTheirOwn) {
  for (const char* Sql : kTextJoins) EXPECT_EQ(Db.Query(Sql), Lite.Query(Sql)) << Sql;
}

// Another session inserts, deletes and re-keys inner rows between two runs of
// one prepared statement.
TEST_F(SqlTextJoin, APreparedJoinRunAgainSeesAnotherSessionsChanges) {
  RunAgainAfter(std::vector<std::string>(std::begin(kTextJoins), std::end(kTextJoins)),
                {"INSERT INTO i VALUES ('c', 'r7')", "INSERT INTO i VALUES ('ab', 'r8')", "DELETE FROM i WHERE v = 'r2'",
                 "UPDATE i SET k = 'b' WHERE v = 'r5'"});
}

// The ON's kept answers last one run: another session changes a field the
// ON reads but the key does not, and deletes a row and inserts another that
// may take its place, between two runs.
TEST_F(SqlTextJoin, AnOnOverAnInnerFieldIsDecidedAgainInTheNextRun) {
  RunAgainAfter(
      {"SELECT o.id, i.v FROM o INNER JOIN i ON o.k = i.k AND i.v <> 'r9' WHERE o.id >= 1 ORDER BY o.id, i.v",
       "SELECT o.id, i.v FROM o LEFT OUTER JOIN i ON o.k = i.k AND i.v > 'r3' WHERE o.id >= 1 ORDER BY o.id, i.v"},
      {"UPDATE i SET v = 'r9' WHERE v = 'r2'", "UPDATE i SET v = 'r0' WHERE v = 'r6'", "DELETE FROM i WHERE v = 'r4'",
       "INSERT INTO i VALUES ('ab', 'r9')", "UPDATE i SET v = 'r2' WHERE v = 'r9'"});
}

}  // namespace
