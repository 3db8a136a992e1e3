// An index dropped and made again while prepared statements of the same
// session hold its table: a drop answered with success leaves no file of the
// index behind, and the statements' later runs answer what a fresh statement
// answers. Another session and another process change and read the table
// between the steps.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/sql/tests/CvxSqlExecTestDb.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelationIndex.h"
#include "platform/os/OsFile.h"

namespace {

// Another process whose session keeps the database open between its turns:
// at each turn it inserts the row (Id, 'standing') and reads the rows of Id
// back; the test waits for the answer, the number of rows read or -1.
class TStandingProcess {
 public:
  explicit TStandingProcess(const std::u16string& Location) {
    int ToChild[2], FromChild[2];
    if (::pipe(ToChild) != 0 || ::pipe(FromChild) != 0 || (FPid = ::fork()) < 0)
      throw std::runtime_error("no standing process");
    if (FPid == 0) {
      ::close(ToChild[1]);
      ::close(FromChild[0]);
      {
        TOtherSession Other(Location);
        int32_t Id = 0;
        while (::read(ToChild[0], &Id, sizeof Id) == static_cast<ssize_t>(sizeof Id)) {
          int32_t Answer = Other.Run("INSERT INTO k VALUES (" + std::to_string(Id) + ", 'standing')") == 1 ? 0 : -1;
          TCvxStatement Read(Other.Session()->Catalog());
          if (Answer == 0 && Read.SetText(Utf8ToUtf16("SELECT tip FROM k WHERE id = " + std::to_string(Id))) == 0 &&
              Read.Prepare() == 0 && Read.Execute() >= 0) {
            TCvxRelation* Result = Other.Session()->Catalog()->GetRelation(Read.ResultRltnIdx());
            Answer = Result ? static_cast<int32_t>(TSqlTestDb::ReadRows(*Result, Read.ResultIndexNo()).size()) : -1;
          } else {
            Answer = -1;
          }
          if (::write(FromChild[1], &Answer, sizeof Answer) != static_cast<ssize_t>(sizeof Answer)) break;
        }
      }
      ::_exit(0);
    }
    ::close(ToChild[0]);
    ::close(FromChild[1]);
    FTo = ToChild[1];
    FFrom = FromChild[0];
  }
  ~TStandingProcess() {
    ::close(FTo);
    int Status = -1;
    ::waitpid(FPid, &Status, 0);
    ::close(FFrom);
  }
  TStandingProcess(const TStandingProcess&) = delete;
  TStandingProcess& operator=(const TStandingProcess&) = delete;

  int32_t Turn(int32_t Id) {
    int32_t Answer = -2;
    if (::write(FTo, &Id, sizeof Id) != static_cast<ssize_t>(sizeof Id) ||
        ::read(FFrom, &Answer, sizeof Answer) != static_cast<ssize_t>(sizeof Answer))
      return -2;
    return Answer;
  }

 private:
  pid_t FPid = -1;
  int FTo = -1, FFrom = -1;
};

class SqlDropIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Db.Run("CREATE TABLE k (id INTEGER, tip VARCHAR(20))"), 0) << Db.Error();
    ASSERT_EQ(Db.Run("CREATE INDEX kid ON k (id)"), 0) << Db.Error();
    for (int32_t I = 1; I <= 8; ++I)
      ASSERT_EQ(Db.Run("INSERT INTO k VALUES (" + std::to_string(I) + ", 'tip" + std::to_string(I) + "')"), 1)
          << Db.Error();
  }
  std::unique_ptr<TCvxStatement> Prepare(const std::string& Sql) {
    auto Statement = std::make_unique<TCvxStatement>(Db.Catalog);
    Statement->RequestedCursorType = tctStatic;
    EXPECT_EQ(Statement->SetText(Utf8ToUtf16(Sql)), 0) << Db.Error();
    if (Sql.find(":v") != std::string::npos) {
      EXPECT_EQ(Statement->AddParameter(u"v", ctLongInt, 0), 0);
    }
    EXPECT_EQ(Statement->Prepare(), 0) << Db.Error();
    return Statement;
  }
  TRows Run(TCvxStatement& Statement, int32_t Value) {
    const std::u16string Text = Utf8ToUtf16(std::to_string(Value));
    EXPECT_EQ(Statement.SetParamValue(u"v", Text.c_str(), 0), 0) << Db.Error();
    if (Statement.Execute() < 0) return {"error: " + Db.Error()};
    TCvxRelation* Result = Db.Catalog->GetRelation(Statement.ResultRltnIdx());
    return Result ? TSqlTestDb::ReadRows(*Result, Statement.ResultIndexNo()) : TRows{"no result"};
  }
  // The query with the parameter replaced by Value.
  static std::string Literal(std::string Sql, int32_t Value) {
    for (size_t At = Sql.find(":v"); At != std::string::npos; At = Sql.find(":v"))
      Sql.replace(At, 2, std::to_string(Value));
    return Sql;
  }
  // The files of the database folder whose names hold Part.
  int32_t FilesNamed(const std::string& Part) const {
    int32_t Count = 0;
    for (const auto& Entry : std::filesystem::directory_iterator(Utf16ToUtf8(Db.Location)))
      Count += Entry.path().filename().string().find(Part) != std::string::npos;
    return Count;
  }
  TSqlTestDb Db;
};

// The statements hold the table from their first run on: a point and a
// range read over kid, and a read whose temporary index on tip lies in the
// slot after kid's. Each case is a list of steps: d drops kid and c makes it
// again on the same column, by a fresh statement each time or, in capitals,
// by a prepared statement run again; r runs the reads with two values and
// compares each with the literal query; p and s insert a row from another
// process and from another session, which reads it back through the index
// or the table; o does the same from a process that keeps the database open
// between its turns, so that the drop after it is refused. A drop answered
// with success leaves no file of kid; a refused one leaves it whole.
TEST_F(SqlDropIndex, AnIndexDroppedAndMadeAgainUnderPreparedStatementsServesTheirRuns) {
  const char* Reads[] = {"SELECT id, tip FROM k WHERE id = :v", "SELECT id, tip FROM k WHERE id >= :v AND id < :v + 3",
                         "SELECT id, tip FROM k WHERE tip >= 'tip' AND id + 0 > :v"};
  const char* Cases[] = {"dprcsr", "dcr", "drcr", "drprscrpdrcr", "DCrDCrp", "rDrrCrrdcr", "DrpCsrDsCr", "odorcor", "rodoroCor"};
  for (const char* Steps : Cases) {
    SCOPED_TRACE(Steps);
    Db.Run("DROP TABLE k");
    SetUp();
    std::vector<std::unique_ptr<TCvxStatement>> Prepared;
    for (const char* Sql : Reads) Prepared.push_back(Prepare(Sql));
    for (size_t S = 0; S < Prepared.size(); ++S)
      EXPECT_EQ(Run(*Prepared[S], 3), Db.Query(Literal(Reads[S], 3))) << Reads[S];
    ASSERT_EQ(FilesNamed("!tmp"), 1) << "the third read makes its own index";
    auto HeldDrop = Prepare("DROP INDEX k.kid");
    auto HeldCreate = Prepare("CREATE INDEX kid ON k (id)");
    std::unique_ptr<TStandingProcess> Standing;
    bool Indexed = true;
    int32_t Rows = 8;
    for (int32_t Step = 0; Steps[Step] != 0; ++Step) {
      SCOPED_TRACE("step " + std::to_string(Step));
      const int32_t Id = Step % 6 + 2;
      const std::string Row = "(" + std::to_string(Id) + ", 'step " + std::to_string(Step) + "')";
      switch (Steps[Step]) {
        case 'd':
        case 'D': {
          if (Standing) {
            EXPECT_LT(Db.Run("DROP INDEX k.kid"), 0);
            EXPECT_FALSE(Db.Error().empty());
            EXPECT_EQ(FilesNamed("!kid."), 1);
            break;
          }
          // Nothing but this session holds the table: the drop goes through.
          EXPECT_EQ(Steps[Step] == 'D' ? HeldDrop->Execute() : Db.Run("DROP INDEX k.kid"), 0) << Db.Error();
          Indexed = false;
          EXPECT_EQ(FilesNamed("!kid."), 0) << "the dropped index's file stayed";
          break;
        }
        case 'c':
        case 'C':
          if (!Indexed) {
            EXPECT_EQ(Steps[Step] == 'C' ? HeldCreate->Execute() : Db.Run("CREATE INDEX kid ON k (id)"), 0)
                << Db.Error();
            Indexed = true;
          }
          EXPECT_EQ(FilesNamed("!kid."), 1);
          break;
        case 'p':
          RunInAnotherProcess(Db.Location, "INSERT INTO k VALUES " + Row, 1);
          ++Rows;
          break;
        case 'o':
          if (!Standing) Standing = std::make_unique<TStandingProcess>(Db.Location);
          EXPECT_EQ(Standing->Turn(Id), static_cast<int32_t>(Db.Query("SELECT tip FROM k WHERE id = " +
                                                                       std::to_string(Id)).size()) + 1);
          ++Rows;
          break;
        case 's': {
          TOtherSession Other(Db.Location);
          EXPECT_EQ(Other.Run("INSERT INTO k VALUES " + Row), 1);
          TCvxStatement Read(Other.Session()->Catalog());
          ASSERT_EQ(Read.SetText(Utf8ToUtf16("SELECT tip FROM k WHERE id = " + std::to_string(Id))), 0);
          ASSERT_EQ(Read.Prepare(), 0);
          ASSERT_GE(Read.Execute(), 0);
          TCvxRelation* Result = Other.Session()->Catalog()->GetRelation(Read.ResultRltnIdx());
          ASSERT_NE(Result, nullptr);
          EXPECT_EQ(TSqlTestDb::ReadRows(*Result, Read.ResultIndexNo()).back(), "step " + std::to_string(Step));
          ++Rows;
          break;
        }
        default:
          for (const int32_t V : {Id, 4})
            for (size_t S = 0; S < Prepared.size(); ++S)
              EXPECT_EQ(Run(*Prepared[S], V), Db.Query(Literal(Reads[S], V))) << Reads[S] << " for " << V;
      }
    }
    Standing.reset();
    // Another session and another process write after the last step, and
    // what is stored reads the same after a reopen.
    {
      TOtherSession Other(Db.Location);
      EXPECT_EQ(Other.Run("INSERT INTO k VALUES (5, 'last')"), 1);
    }
    RunInAnotherProcess(Db.Location, "INSERT INTO k VALUES (6, 'last')", 1);
    Rows += 2;
    const std::string All = "SELECT id, tip FROM k WHERE id >= 1 ORDER BY id, tip";
    const TRows Before = Db.Query(All);
    EXPECT_EQ(Before.size(), static_cast<size_t>(Rows));
    Prepared.clear();
    HeldDrop.reset();
    HeldCreate.reset();
    Db.Reopen();
    EXPECT_EQ(Db.Query(All), Before);
    EXPECT_EQ(Db.Query("SELECT COUNT(*) FROM k"), (TRows{std::to_string(Rows)}));
    EXPECT_EQ(FilesNamed("!kid."), 1);
  }
}

// A program outside the engine holds the index's file open (as a copy or a
// scan of the folder may) while the session drops the index under its
// prepared reads: the file cannot go, so the drop must not answer success
// with the file left behind; either way the index made again under its name
// and the reads serve what a fresh statement serves.
TEST_F(SqlDropIndex, ADropWhoseFileIsHeldOpenLeavesNoFileOfADroppedIndex) {
  std::vector<std::unique_ptr<TCvxStatement>> Prepared;
  const char* Reads[] = {"SELECT id, tip FROM k WHERE id = :v", "SELECT id, tip FROM k WHERE id >= :v AND id < :v + 3"};
  for (const char* Sql : Reads) Prepared.push_back(Prepare(Sql));
  for (size_t S = 0; S < Prepared.size(); ++S) EXPECT_EQ(Run(*Prepared[S], 3), Db.Query(Literal(Reads[S], 3)));
  const std::string FileName = Utf16ToUtf8(Db.Location) + "/k!kid.cvxi";
  const int32_t Held = OsFileOpen(FileName, OS_OPEN_READ | OS_SHARE_DENY_NONE);
  ASSERT_GE(Held, 0);
  const int32_t Dropped = Db.Run("DROP INDEX k.kid");
  const std::string Message = Db.Error();
  const bool Stayed = FilesNamed("!kid.") == 1;
  OsFileClose(Held);
  if (Dropped == 0) {
    EXPECT_FALSE(Stayed) << "the dropped index's file stayed";
    EXPECT_EQ(Db.Run("CREATE INDEX kid ON k (id)"), 0) << Db.Error();
  } else {
    EXPECT_LT(Dropped, 0);
    EXPECT_NE(Message.find("k!kid.cvxi"), std::string::npos) << Message;
    EXPECT_TRUE(Stayed);
  }
  RunInAnotherProcess(Db.Location, "INSERT INTO k VALUES (4, 'process')", 1);
  for (const int32_t V : {4, 2})
    for (size_t S = 0; S < Prepared.size(); ++S)
      EXPECT_EQ(Run(*Prepared[S], V), Db.Query(Literal(Reads[S], V))) << Reads[S] << " for " << V;
  if (Dropped != 0) {
    // The index refused is whole: with the file let go it drops, and is
    // made again.
    EXPECT_EQ(Db.Run("DROP INDEX k.kid"), 0) << Db.Error();
    EXPECT_EQ(FilesNamed("!kid."), 0);
    EXPECT_EQ(Db.Run("CREATE INDEX kid ON k (id)"), 0) << Db.Error();
  }
  RunInAnotherProcess(Db.Location, "INSERT INTO k VALUES (2, 'process')", 1);
  for (const int32_t V : {4, 2})
    for (size_t S = 0; S < Prepared.size(); ++S)
      EXPECT_EQ(Run(*Prepared[S], V), Db.Query(Literal(Reads[S], V))) << Reads[S] << " for " << V;
  EXPECT_EQ(Db.Query("SELECT tip FROM k WHERE id = 4"), (TRows{"tip4", "process"}));
  Prepared.clear();
  Db.Reopen();
  EXPECT_EQ(Db.Query("SELECT tip FROM k WHERE id = 4"), (TRows{"tip4", "process"}));
  EXPECT_EQ(Db.Query("SELECT COUNT(*) FROM k"), (TRows{"10"}));
  EXPECT_EQ(FilesNamed("!kid."), 1);
}

// Inside a transaction an index drop is refused before it changes anything,
// as the other definitions are (last error 183): by a statement, by a
// prepared statement and by the table's own drop, which the flat interface
// calls; of this session, of another session and of another process, while
// this session's prepared reads hold the table. The transaction inserts a
// row and ends in a commit or a rollback, which keeps or takes back the row
// and leaves the index whole with its file; a drop after it goes through and
// leaves no file.
TEST_F(SqlDropIndex, ADropInsideATransactionIsRefusedAndLeavesTheIndexWhole) {
  const char* Reads[] = {"SELECT id, tip FROM k WHERE id = :v", "SELECT id, tip FROM k WHERE id >= :v AND id < :v + 3"};
  // In Catalog's session: the transaction with its row (Id, 'held') and the
  // drop in Form; empty when all went as it should, else what did not.
  const auto DropInTransaction = [&](TCvxCatalog& Catalog, const std::string& Form, bool Commit, int32_t Id) {
    const auto Statement = [&](const std::string& Sql) {
      auto Made = std::make_unique<TCvxStatement>(&Catalog);
      return Made->SetText(Utf8ToUtf16(Sql)) == 0 && Made->Prepare() == 0 ? std::move(Made) : nullptr;
    };
    auto Held = Statement("DROP INDEX k.kid");
    auto Insert = Statement("INSERT INTO k VALUES (" + std::to_string(Id) + ", 'held')");
    if (!Held || !Insert) return std::string("not prepared");
    if (Catalog.BeginTransaction() != 0) return std::string("no transaction");
    if (Insert->Execute() != 1) return std::string("no row");
    auto* Table = dynamic_cast<TCvxBaseTable*>(Catalog.FindRelation(u"k"));
    if (!Table || GetIndexNo(*Table, u"kid") < 0) return std::string("no index before");
    int32_t Dropped = 0;
    if (Form == "statement") {
      Dropped = Statement("DROP INDEX k.kid")->Execute();
    } else if (Form == "prepared") {
      Dropped = Held->Execute();
    } else {
      Dropped = Table->DeleteIndex(static_cast<TCvxIndexNo>(GetIndexNo(*Table, u"kid")));
    }
    std::string Fault;
    if (Dropped >= 0) Fault += "the drop answered " + std::to_string(Dropped) + "; ";
    if (Catalog.Services()->LastErrorCode() != 183)
      Fault += "last error " + std::to_string(Catalog.Services()->LastErrorCode()) + "; ";
    if (GetIndexNo(*Table, u"kid") < 0) Fault += "the index went; ";
    if (FilesNamed("!kid.") != 1) Fault += "the file went; ";
    if (Catalog.EndTransaction(Commit) != 0) Fault += "the transaction did not end; ";
    if (GetIndexNo(*Table, u"kid") < 0 || FilesNamed("!kid.") != 1) Fault += "no index after the end; ";
    return Fault;
  };
  for (const char* Dropper : {"session", "other session", "other process"})
    for (const char* Form : {"statement", "prepared", "table"})
      for (const bool Commit : {true, false}) {
        SCOPED_TRACE(std::string(Dropper) + ", " + Form + (Commit ? ", committed" : ", rolled back"));
        Db.Run("DROP TABLE k");
        SetUp();
        std::vector<std::unique_ptr<TCvxStatement>> Prepared;
        for (const char* Sql : Reads) Prepared.push_back(Prepare(Sql));
        for (size_t S = 0; S < Prepared.size(); ++S) EXPECT_EQ(Run(*Prepared[S], 3), Db.Query(Literal(Reads[S], 3)));
        const int32_t Id = 5;
        EXPECT_EQ(InSessionOf(Dropper, *Db.Catalog, Db.Location,
                              [&](TCvxCatalog& Catalog) { return DropInTransaction(Catalog, Form, Commit, Id); }),
                  "");
        EXPECT_EQ(FilesNamed("!kid."), 1);
        EXPECT_EQ(Db.Query("SELECT tip FROM k WHERE id = 5"), Commit ? (TRows{"tip5", "held"}) : (TRows{"tip5"}));
        for (const int32_t V : {Id, 4})
          for (size_t S = 0; S < Prepared.size(); ++S)
            EXPECT_EQ(Run(*Prepared[S], V), Db.Query(Literal(Reads[S], V))) << Reads[S] << " for " << V;
        // The index is whole: outside a transaction it drops, and is made again.
        EXPECT_EQ(Db.Run("DROP INDEX k.kid"), 0) << Db.Error();
        EXPECT_EQ(FilesNamed("!kid."), 0);
        EXPECT_EQ(Db.Run("CREATE INDEX kid ON k (id)"), 0) << Db.Error();
        for (size_t S = 0; S < Prepared.size(); ++S)
          EXPECT_EQ(Run(*Prepared[S], Id), Db.Query(Literal(Reads[S], Id))) << Reads[S];
        Prepared.clear();
        Db.Reopen();
        EXPECT_EQ(Db.Query("SELECT COUNT(*) FROM k"), (TRows{Commit ? "9" : "8"}));
        EXPECT_EQ(FilesNamed("!kid."), 1);
      }
}

}  // namespace

// Prepared point and range reads over an index on s, which this session,
// another session or another process drops and makes again under the same
// name in another form: in the other direction, on another column of the
// same type, with another number of levels. Each later run answers what the
// literal query answers in a fresh statement.
TEST(SqlIndexRemade, PreparedReadsFollowAnIndexMadeAgainInAnotherForm) {
  const char* Reads[] = {"SELECT id, s FROM m WHERE s = :a", "SELECT id, s FROM m WHERE s >= :a AND s < :b",
                         "SELECT id, s FROM m WHERE s >= :a AND s < :b ORDER BY s DESC, id"};
  const char* Forms[] = {"(s DESC)", "(id)", "(s, id)", "(id DESC, s)", "(s)"};
  const char* Makers[] = {"session", "other session", "other process"};
  const auto Literal = [](std::string Sql, int32_t A, int32_t B) {
    for (size_t At = Sql.find(":a"); At != std::string::npos; At = Sql.find(":a"))
      Sql.replace(At, 2, std::to_string(A));
    for (size_t At = Sql.find(":b"); At != std::string::npos; At = Sql.find(":b"))
      Sql.replace(At, 2, std::to_string(B));
    return Sql;
  };
  for (const char* Maker : Makers) {
    SCOPED_TRACE(Maker);
    TSqlTestDb Db;
    ASSERT_EQ(Db.Run("CREATE TABLE m (id INTEGER, s INTEGER)"), 0) << Db.Error();
    ASSERT_EQ(Db.Run("CREATE INDEX ms ON m (s)"), 0) << Db.Error();
    // s runs against id: a range of s is another range of id.
    int32_t Rows = 13;
    for (int32_t I = 1; I < Rows; ++I)
      ASSERT_EQ(Db.Run("INSERT INTO m VALUES (" + std::to_string(I) + ", " + std::to_string(40 - I) + ")"), 1)
          << Db.Error();
    std::vector<std::unique_ptr<TCvxStatement>> Prepared;
    for (const char* Sql : Reads) {
      auto Statement = std::make_unique<TCvxStatement>(Db.Catalog);
      Statement->RequestedCursorType = tctStatic;
      ASSERT_EQ(Statement->SetText(Utf8ToUtf16(Sql)), 0) << Db.Error();
      ASSERT_EQ(Statement->AddParameter(u"a", ctLongInt, 0), 0);
      if (std::string(Sql).find(":b") != std::string::npos) {
        ASSERT_EQ(Statement->AddParameter(u"b", ctLongInt, 0), 0);
      }
      ASSERT_EQ(Statement->Prepare(), 0) << Db.Error();
      Prepared.push_back(std::move(Statement));
    }
    const auto RunAll = [&](const std::string& Where) {
      for (const auto& [A, B] : {std::pair{30, 34}, std::pair{2, 9}, std::pair{33, 33}})
        for (size_t S = 0; S < Prepared.size(); ++S) {
          TCvxStatement& Statement = *Prepared[S];
          const std::u16string TextA = Utf8ToUtf16(std::to_string(A)), TextB = Utf8ToUtf16(std::to_string(B));
          ASSERT_EQ(Statement.SetParamValue(u"a", TextA.c_str(), 0), 0) << Db.Error();
          if (std::string(Reads[S]).find(":b") != std::string::npos) {
            ASSERT_EQ(Statement.SetParamValue(u"b", TextB.c_str(), 0), 0) << Db.Error();
          }
          TRows Rows{"error: " + Db.Error()};
          if (Statement.Execute() >= 0) {
            TCvxRelation* Result = Db.Catalog->GetRelation(Statement.ResultRltnIdx());
            Rows = Result ? TSqlTestDb::ReadRows(*Result, Statement.ResultIndexNo()) : TRows{"no result"};
          }
          EXPECT_EQ(Rows, Db.Query(Literal(Reads[S], A, B))) << Where << ": " << Reads[S] << " for " << A << ", " << B;
        }
    };
    RunAll("first");
    for (const char* Form : Forms) {
      const std::string Drop = "DROP INDEX m.ms", Create = std::string("CREATE INDEX ms ON m ") + Form;
      if (Maker == Makers[0]) {
        ASSERT_EQ(Db.Run(Drop), 0) << Db.Error();
        ASSERT_EQ(Db.Run(Create), 0) << Db.Error();
      } else if (Maker == Makers[1]) {
        // The statements hold the table open: another's drop may be refused,
        // and the index then stays as it was.
        TOtherSession Other(Db.Location);
        if (Other.Run(Drop) == 0) {
          EXPECT_EQ(Other.Run(Create), 0);
        }
      } else {
        const pid_t Pid = ::fork();
        ASSERT_GE(Pid, 0);
        if (Pid == 0) {
          int Failed = 0;
          {
            TOtherSession Other(Db.Location);
            if (Other.Run(Drop) == 0 && Other.Run(Create) != 0) Failed = 1;
          }
          ::_exit(Failed);
        }
        int Status = -1;
        ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
        EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "dropped and not made again";
      }
      RunAll(std::string("remade ") + Form);
      // Another process adds rows in the range read between the runs.
      RunInAnotherProcess(Db.Location, "INSERT INTO m VALUES (" + std::to_string(Rows) + ", " +
                                           std::to_string(Rows % 7 + 29) + ")", 1);
      ++Rows;
      RunAll(std::string("remade ") + Form + ", a row added");
    }
  }
}

// Indexes ma, mb, mc and md on m, in slots one after another, each in
// another order of the rows. An accessor placed on mc as a cursor is, and a
// prepared read whose plan walks mc, while this session, another session or
// another process drops the lowest index, the one just below mc, mc itself
// (refused: it is in use) or the one above: the accessor keeps walking mc
// from where it stood (next, prior, first to last, a key found), and the
// read answers what a fresh statement answers.
TEST(SqlIndexDroppedBelow, AnAccessorKeepsReadingThroughItsIndex) {
  const char* Read = "SELECT id, c FROM m WHERE c >= 3 AND c < 7";
  for (const char* Dropper : {"session", "other session", "other process"})
    for (const char* Dropped : {"ma", "mb", "mc", "md"}) {
      SCOPED_TRACE(std::string(Dropper) + " drops " + Dropped);
      TSqlTestDb Db;
      ASSERT_EQ(Db.Run("CREATE TABLE m (id INTEGER, a INTEGER, b INTEGER, c INTEGER, d INTEGER)"), 0) << Db.Error();
      // c runs through 1..10 as (5 id) mod 11, d as (3 id) mod 11, b against id.
      for (int32_t I = 1; I <= 10; ++I)
        ASSERT_EQ(Db.Run("INSERT INTO m VALUES (" + std::to_string(I) + ", " + std::to_string(I) + ", " +
                         std::to_string(20 - I) + ", " + std::to_string(I * 5 % 11) + ", " +
                         std::to_string(I * 3 % 11) + ")"),
                  1)
            << Db.Error();
      for (const char* Index : {"ma ON m (a)", "mb ON m (b)", "mc ON m (c)", "md ON m (d)"})
        ASSERT_EQ(Db.Run(std::string("CREATE INDEX ") + Index), 0) << Db.Error();
      auto* Table = dynamic_cast<TCvxBaseTable*>(Db.Catalog->FindRelation(u"m"));
      ASSERT_NE(Table, nullptr);
      const int16_t Own = GetIndexNo(*Table, u"mc");
      ASSERT_EQ(GetIndexNo(*Table, u"mb"), Own - 1);
      ASSERT_EQ(GetIndexNo(*Table, u"md"), Own + 1);
      auto Statement = std::make_unique<TCvxStatement>(Db.Catalog);
      Statement->RequestedCursorType = tctStatic;
      ASSERT_EQ(Statement->SetText(Utf8ToUtf16(Read)), 0);
      ASSERT_EQ(Statement->Prepare(), 0) << Db.Error();
      const auto RunRead = [&] {
        if (Statement->Execute() < 0) return TRows{"error: " + Db.Error()};
        TCvxRelation* Result = Db.Catalog->GetRelation(Statement->ResultRltnIdx());
        return Result ? TSqlTestDb::ReadRows(*Result, Statement->ResultIndexNo()) : TRows{"no result"};
      };
      EXPECT_EQ(RunRead(), Db.Query(Read));
      TCvxAccessor Accessor(Table, u"Placed");
      Accessor.SetAccess(tatIndex, static_cast<TCvxIndexNo>(Own), false);
      // The c of the record the accessor stands on; -1 off the records.
      const auto C = [&] {
        int32_t Value = -1;
        return Accessor.ReadInt32(4, Value) ? Value : -1;
      };
      ASSERT_EQ(Accessor.LocateRecord(Accessor.CurrentIndexNo(), u"4", u','), 1);
      ASSERT_EQ(C(), 4);
      const std::string Drop = std::string("DROP INDEX m.") + Dropped;
      if (Dropper == std::string("session")) {
        const int32_t Result = Db.Run(Drop);
        if (Dropped == std::string("mc")) {
          EXPECT_LT(Result, 0) << "the accessor's index dropped under it";
        } else {
          EXPECT_EQ(Result, 0) << Db.Error();
        }
      } else if (Dropper == std::string("other session")) {
        // This session holds the files open: the drop may be refused.
        TOtherSession Other(Db.Location);
        Other.Run(Drop);
      } else {
        const pid_t Pid = ::fork();
        ASSERT_GE(Pid, 0);
        if (Pid == 0) {
          {
            TOtherSession Other(Db.Location);
            Other.Run(Drop);
          }
          ::_exit(0);
        }
        int Status = -1;
        ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
      }
      EXPECT_EQ(Accessor.CurrentIndexNo(), Own);
      EXPECT_EQ(Accessor.Next(), 0);
      EXPECT_EQ(C(), 5);
      EXPECT_EQ(Accessor.Prior(), 0);
      EXPECT_EQ(Accessor.Prior(), 0);
      EXPECT_EQ(C(), 3);
      std::vector<int32_t> Walked;
      for (int16_t R = Accessor.First(); R == 0; R = Accessor.Next()) Walked.push_back(C());
      EXPECT_EQ(Walked, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
      EXPECT_EQ(Accessor.LocateRecord(Accessor.CurrentIndexNo(), u"7", u','), 1);
      EXPECT_EQ(C(), 7);
      EXPECT_EQ(Accessor.Last(), 0);
      EXPECT_EQ(C(), 10);
      EXPECT_EQ(RunRead(), Db.Query(Read));
      // A row written after the drop reaches the index walked.
      EXPECT_EQ(Db.Run("INSERT INTO m VALUES (11, 11, 9, 0, 0)"), 1) << Db.Error();
      EXPECT_EQ(Accessor.First(), 0);
      EXPECT_EQ(C(), 0);
      EXPECT_EQ(RunRead(), Db.Query(Read));
    }
}
