// Prepared statements of every form that reads a table through a plan of
// its own or of a part (set operations, sub-queries of IN, EXISTS and
// comparisons, a whole table, joins) while this session, another session or
// another process drops an index of the table and makes it again under the
// same name in another form: each later run, with changing parameters,
// answers the rows of the literal statement in a fresh statement, in its
// order where the statement orders them.
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "engine/sql/tests/CvxSqlExecTestDb.h"

namespace {

std::string Bind(std::string Sql, int32_t A, int32_t B) {
  for (size_t At = Sql.find(":a"); At != std::string::npos; At = Sql.find(":a"))
    Sql.replace(At, 2, std::to_string(A));
  for (size_t At = Sql.find(":b"); At != std::string::npos; At = Sql.find(":b"))
    Sql.replace(At, 2, std::to_string(B));
  return Sql;
}

class SqlIndexRemadeForms : public ::testing::Test {
 protected:
  // m: s runs against id, g in three groups; n: k over the ids of m twice.
  void Fill() {
    ASSERT_EQ(Db.Run("CREATE TABLE m (id INTEGER, s INTEGER, g INTEGER)"), 0) << Db.Error();
    ASSERT_EQ(Db.Run("CREATE INDEX ms ON m (s)"), 0) << Db.Error();
    ASSERT_EQ(Db.Run("CREATE TABLE n (k INTEGER, t INTEGER)"), 0) << Db.Error();
    ASSERT_EQ(Db.Run("CREATE INDEX nt ON n (t)"), 0) << Db.Error();
    for (int32_t I = 1; I <= 12; ++I) AddRow(I);
  }
  void AddRow(int32_t I) {
    ASSERT_EQ(Db.Run("INSERT INTO m VALUES (" + std::to_string(I) + ", " + std::to_string(40 - I) + ", " +
                     std::to_string(I % 3) + ")"),
              1)
        << Db.Error();
    ASSERT_EQ(Db.Run("INSERT INTO n VALUES (" + std::to_string(I) + ", " + std::to_string(I * 7 % 13) + ")"), 1)
        << Db.Error();
  }
  std::unique_ptr<TCvxStatement> Prepare(const std::string& Sql) {
    auto Statement = std::make_unique<TCvxStatement>(Db.Catalog);
    Statement->RequestedCursorType = tctStatic;
    EXPECT_EQ(Statement->SetText(Utf8ToUtf16(Sql)), 0) << Sql << ": " << Db.Error();
    if (Sql.find(":a") != std::string::npos) {
      EXPECT_EQ(Statement->AddParameter(u"a", ctLongInt, 0), 0);
    }
    if (Sql.find(":b") != std::string::npos) {
      EXPECT_EQ(Statement->AddParameter(u"b", ctLongInt, 0), 0);
    }
    EXPECT_EQ(Statement->Prepare(), 0) << Sql << ": " << Db.Error();
    return Statement;
  }
  // A query's rows; for an UPDATE of n the count it changed and then the
  // rows of n.
  TRows Run(TCvxStatement& Statement, const std::string& Sql, int32_t A, int32_t B) {
    const std::u16string TextA = Utf8ToUtf16(std::to_string(A)), TextB = Utf8ToUtf16(std::to_string(B));
    if (Sql.find(":a") != std::string::npos) {
      EXPECT_EQ(Statement.SetParamValue(u"a", TextA.c_str(), 0), 0) << Db.Error();
    }
    if (Sql.find(":b") != std::string::npos) {
      EXPECT_EQ(Statement.SetParamValue(u"b", TextB.c_str(), 0), 0) << Db.Error();
    }
    const int32_t R = Statement.Execute();
    if (R < 0) return {"error " + std::to_string(R) + ": " + Db.Error()};
    if (IsUpdate(Sql)) return Changed(R);
    TCvxRelation* Result = Db.Catalog->GetRelation(Statement.ResultRltnIdx());
    return Result ? TSqlTestDb::ReadRows(*Result, Statement.ResultIndexNo()) : TRows{"no result"};
  }
  // The same of the literal statement in a fresh statement: an UPDATE runs
  // over what the prepared one wrote, and changes nothing more when that
  // was what the literal one writes.
  TRows Literal(const std::string& Sql, int32_t A, int32_t B) {
    if (!IsUpdate(Sql)) return Db.Query(Bind(Sql, A, B));
    const int32_t R = Db.Run(Bind(Sql, A, B));
    return R < 0 ? TRows{"error " + std::to_string(R) + ": " + Db.Error()} : Changed(R);
  }
  static bool IsUpdate(const std::string& Sql) { return Sql.rfind("UPDATE", 0) == 0; }
  TRows Changed(int32_t Count) {
    TRows Rows = Db.Query("SELECT k, t FROM n ORDER BY k, t");
    Rows.insert(Rows.begin(), "changed " + std::to_string(Count));
    return Rows;
  }
  // The index dropped and made again by Maker: this session, another
  // session or another process. The held tables refuse another's drop: this
  // session drops then, and the other makes the index again.
  void Change(const std::string& Maker, const std::string& Drop, const std::string& Create) {
    if (Maker == "session") {
      ASSERT_EQ(Db.Run(Drop), 0) << Db.Error();
      ASSERT_EQ(Db.Run(Create), 0) << Db.Error();
    } else if (Maker == "other session") {
      if (TOtherSession(Db.Location).Run(Drop) != 0) {
        ASSERT_EQ(Db.Run(Drop), 0) << Db.Error();
      }
      TOtherSession Other(Db.Location);
      EXPECT_EQ(Other.Run(Create), 0) << Utf16ToUtf8(Other.Session()->Services()->LastErrorMsg());
    } else {
      // The other process answers 0 when it dropped and made the index, 2
      // when its drop was refused.
      const pid_t Pid = ::fork();
      ASSERT_GE(Pid, 0);
      if (Pid == 0) {
        int Answer = 1;
        {
          TOtherSession Other(Db.Location);
          if (Other.Run(Drop) != 0)
            Answer = 2;
          else if (Other.Run(Create) == 0)
            Answer = 0;
        }
        ::_exit(Answer);
      }
      int Status = -1;
      ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
      ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) != 1) << "dropped and not made again";
      if (WEXITSTATUS(Status) == 2) {
        ASSERT_EQ(Db.Run(Drop), 0) << Db.Error();
        RunInAnotherProcess(Db.Location, Create, 0);
      }
    }
  }
  // Each statement prepared once, run under changing parameters after each
  // form of the index Index (of Table) made again by Maker, and again after
  // another process added rows: against the literal statement.
  void Check(const std::vector<std::string>& Reads, const std::string& Table, const std::string& Index,
             const std::vector<std::string>& Forms) {
    for (const char* Maker : {"session", "other session", "other process"}) {
      SCOPED_TRACE(Maker);
      Db.Run("DROP TABLE m");
      Db.Run("DROP TABLE n");
      Fill();
      std::vector<std::unique_ptr<TCvxStatement>> Prepared;
      for (const std::string& Sql : Reads) Prepared.push_back(Prepare(Sql));
      const auto RunAll = [&](const std::string& Where) {
        for (const auto& [A, B] : {std::pair{30, 34}, std::pair{2, 9}, std::pair{33, 33}, std::pair{27, 40}})
          for (size_t S = 0; S < Prepared.size(); ++S)
            EXPECT_EQ(Run(*Prepared[S], Reads[S], A, B), Literal(Reads[S], A, B))
                << Where << ": " << Reads[S] << " for " << A << ", " << B;
      };
      for (const std::string& Sql : Reads) {
        const TRows Rows = IsUpdate(Sql) ? TRows{} : Db.Query(Bind(Sql, 2, 40));
        EXPECT_TRUE(Rows.empty() || Rows[0].rfind("error", 0) != 0) << Sql << ": " << Rows[0];
      }
      RunAll("first");
      int32_t Rows = 12;
      for (const std::string& Form : Forms) {
        Change(Maker, "DROP INDEX " + Table + "." + Index, "CREATE INDEX " + Index + " ON " + Table + " " + Form);
        RunAll("remade " + Form);
        ++Rows;
        RunInAnotherProcess(Db.Location,
                            "INSERT INTO m VALUES (" + std::to_string(Rows) + ", " + std::to_string(Rows % 7 + 29) +
                                ", " + std::to_string(Rows % 3) + ")",
                            1);
        RunInAnotherProcess(Db.Location,
                            "INSERT INTO n VALUES (" + std::to_string(Rows % 9) + ", " + std::to_string(Rows % 13) + ")",
                            1);
        RunAll("remade " + Form + ", rows added");
      }
    }
  }
  TSqlTestDb Db;
};

const std::vector<std::string> MForms = {"(s DESC)", "(id)", "(s, id)", "(id DESC, s)", "(g, s DESC)", "(s)"};

TEST_F(SqlIndexRemadeForms, SetOperationsFollowTheIndex) {
  Check({"SELECT id, s FROM m WHERE s >= :a AND s < :b UNION SELECT id, s FROM m WHERE s = :b ORDER BY 2, 1",
         "SELECT id, s FROM m WHERE s >= :a AND s < :b UNION ALL SELECT id, s FROM m WHERE s >= :b ORDER BY 2 DESC, 1",
         "SELECT id, s FROM m WHERE s >= :a EXCEPT SELECT id, s FROM m WHERE s >= :b ORDER BY 2, 1",
         "SELECT id, s FROM m WHERE s >= :a INTERSECT SELECT id, s FROM m WHERE s < :b ORDER BY 2, 1",
         "SELECT id, s FROM m WHERE s >= :a AND s < :b UNION SELECT id, s FROM m WHERE s = :b",
         "SELECT g, MAX(s) FROM m WHERE s >= :a GROUP BY g UNION SELECT g, MIN(s) FROM m WHERE s < :b GROUP BY g"},
        "m", "ms", MForms);
}

TEST_F(SqlIndexRemadeForms, SubQueriesFollowTheIndex) {
  Check({"SELECT id, s FROM m WHERE id IN (SELECT id FROM m WHERE s >= :a AND s < :b) ORDER BY id",
         "SELECT id FROM m WHERE id NOT IN (SELECT id FROM m WHERE s >= :a AND s < :b) ORDER BY id",
         "SELECT k, t FROM n WHERE k IN (SELECT id FROM m WHERE s = :a OR s = :b) ORDER BY k, t",
         "SELECT id FROM m WHERE s < :b AND EXISTS (SELECT id FROM m WHERE s = :a) ORDER BY id",
         "SELECT k FROM n WHERE EXISTS (SELECT id FROM m WHERE m.id = n.k AND m.s >= :a AND m.s < :b) ORDER BY k",
         "SELECT k FROM n WHERE NOT EXISTS (SELECT id FROM m WHERE m.id = n.k AND m.s >= :a) ORDER BY k",
         "SELECT g, COUNT(*) FROM m WHERE id IN (SELECT id FROM m WHERE s >= :a AND s < :b) GROUP BY g",
         "SELECT id FROM m WHERE s > ALL (SELECT s FROM m WHERE s < :b) ORDER BY id",
         "SELECT id FROM m WHERE s = ANY (SELECT s FROM m WHERE s >= :a AND s < :b) ORDER BY id"},
        "m", "ms", MForms);
}

// An UPDATE whose new values come from a sub-query over m, plain and
// correlated with the row written.
TEST_F(SqlIndexRemadeForms, UpdatesBySubQueriesFollowTheIndex) {
  Check({"UPDATE n SET t = (SELECT MAX(s) FROM m WHERE s < :b) WHERE k < :a - 24",
         "UPDATE n SET t = (SELECT MIN(s) FROM m WHERE m.id = n.k AND m.s >= :a) WHERE k >= :b - 30"},
        "m", "ms", MForms);
}

TEST_F(SqlIndexRemadeForms, AWholeTableFollowsTheIndex) {
  Check({"SELECT * FROM m", "SELECT * FROM m ORDER BY s", "SELECT * FROM m ORDER BY s DESC, id"}, "m", "ms", MForms);
}

// Joins whose sides the plan may take in another order than written (the
// better narrowed side first, a kept right side moved to the left), with
// TOP over orders with ties; the plan made again after each index edit and
// the tables grown between the runs.
TEST_F(SqlIndexRemadeForms, JoinsAnswerAsAFreshStatement) {
  Check({"SELECT m.id, n.k, n.t FROM n INNER JOIN m ON m.id = n.k WHERE m.s >= :a AND m.s < :b",
         "SELECT m.id, n.t FROM m INNER JOIN n ON m.id = n.k WHERE n.t >= :a - 30 ORDER BY m.id",
         "SELECT m.id, n.t FROM n, m WHERE m.id = n.k AND m.s >= :a AND m.s < :b ORDER BY n.t",
         "SELECT TOP 3 m.g, m.id, n.k FROM n INNER JOIN m ON m.id = n.k WHERE m.s < :b ORDER BY m.g",
         "SELECT TOP 4 m.g, n.t FROM n INNER JOIN m ON m.g = n.k WHERE m.s >= :a ORDER BY m.g DESC",
         "SELECT m.id, n.k FROM m LEFT OUTER JOIN n ON n.k = m.id AND n.t < :a - 25 WHERE m.s < :b",
         "SELECT m.id, n.k FROM n RIGHT OUTER JOIN m ON n.k = m.id AND m.s >= :a ORDER BY m.id, n.k",
         "SELECT m.id, n.k FROM n FULL OUTER JOIN m ON n.k = m.id AND m.s >= :a AND m.s < :b",
         "SELECT m.g, COUNT(*) FROM n INNER JOIN m ON m.id = n.k WHERE m.s >= :a GROUP BY m.g",
         "SELECT m.id, n.k FROM n INNER JOIN m ON m.g = n.k WHERE n.t = :b - 30 OR m.s = :a",
         "SELECT m.id, m.g, n.t FROM m INNER JOIN n ON m.g = n.k",
         "SELECT TOP 5 m.id, n.t FROM n, m WHERE m.g = n.k ORDER BY m.id"},
        "m", "ms", MForms);
  Check({"SELECT m.id, n.k, n.t FROM n INNER JOIN m ON m.id = n.k WHERE n.t >= :b - 30",
         "SELECT TOP 2 m.g, m.id, n.t FROM m INNER JOIN n ON m.id = n.k WHERE n.t < :a - 25 ORDER BY m.g"},
        "n", "nt", {"(t DESC)", "(k)", "(t, k)", "(k DESC, t)", "(t)"});
}

}  // namespace
