// A prepared statement whose run meets a failing page read, at each read of
// the run in turn: the run answers the engine's error, keeps no lock of the
// tables it read or wrote, another process then changes a row without
// waiting out its lock budget, and the next run answers as the literal
// statement does for this session and for another process.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/sql/CvxResultSet.h"
#include "engine/sql/tests/CvxSqlExecTestDb.h"
#include "engine/storage/CvxPageMan.h"
#include "testing/FaultFileSystem.h"

namespace {

// The other process waits this long for a lock at most, far below the
// default budget: a lock this session kept makes its change fail.
constexpr int32_t kOtherBudgetMs = 3000;

// A database of two tables whose data files, or whose lock files, are read
// through a file system with faults on demand; each table has Rows rows.
class TFaultyDb {
 public:
  explicit TFaultyDb(bool LockFiles, int32_t Rows = 8) {
    EXPECT_EQ(Db.Run("CREATE TABLE k (id INTEGER, tip VARCHAR(20), n INTEGER)"), 0) << Db.Error();
    EXPECT_EQ(Db.Run("CREATE INDEX kid ON k (id)"), 0) << Db.Error();
    EXPECT_EQ(Db.Run("CREATE TABLE j (id INTEGER, x INTEGER)"), 0) << Db.Error();
    EXPECT_EQ(Db.Run("CREATE INDEX jid ON j (id)"), 0) << Db.Error();
    for (int32_t I = 1; I <= Rows; ++I) {
      const std::string No = std::to_string(I);
      EXPECT_EQ(Db.Run("INSERT INTO k VALUES (" + No + ", 'tip" + No + "', " + std::to_string(I * 10) + ")"), 1);
      EXPECT_EQ(Db.Run("INSERT INTO j VALUES (" + No + ", " + std::to_string(I * 100) + ")"), 1);
    }
    // Opened again with the faulty file system under the database's name,
    // which the session takes for its data and its own files; one
    // reference is this fixture's.
    Db.Session()->CloseDb();
    auto Owned = std::make_unique<TFaultFileSystem>(Db.Location);
    DataFs = Owned.get();
    EXPECT_TRUE(GetPageManager().AddFileSystem(Db.Location, std::move(Owned)));
    EXPECT_EQ(GetPageManager().GetFileSystem(Db.Location), DataFs);
    Db.Open();
    Fs = DataFs;
    if (LockFiles) {
      // No table is open yet: each takes its lock file through this one.
      auto Locks = std::make_unique<TFaultFileSystem>(Db.Location);
      Fs = Locks.get();
      Db.Session()->Services()->SetLockFileSystem(std::move(Locks));
    }
  }
  ~TFaultyDb() {
    Fs->ClearFaults();
    DataFs->FailReadOf(u"", 0);
    Db.Session()->CloseDb();
    GetPageManager().ReleaseFileSystem(DataFs);
    Db.Open();
  }

  // Statement, a static cursor, prepared with Sql, its parameter :v set to
  // Value.
  void Prepare(TCvxStatement& Statement, const std::string& Sql, const char16_t* Value) {
    Statement.RequestedCursorType = tctStatic;
    ASSERT_EQ(Statement.SetText(Utf8ToUtf16(Sql)), 0) << Db.Error();
    ASSERT_EQ(Statement.AddParameter(u"v", ctLongInt, 0), 0);
    ASSERT_EQ(Statement.Prepare(), 0) << Db.Error();
    ASSERT_EQ(Statement.SetParamValue(u"v", Value, 0), 0) << Db.Error();
  }

  // Sql run by a session of another process with the short lock budget:
  // the rows of a query (one row "error" when it fails), or for a change
  // one row "changed <n>".
  TRows InAnotherProcess(const std::string& Sql) {
    int Pipe[2];
    if (::pipe(Pipe) != 0) return {"no pipe"};
    const pid_t Pid = ::fork();
    if (Pid == 0) {
      ::close(Pipe[0]);
      std::string Out;
      {
        TOtherSession Other(Db.Location);
        Other.Session()->Services()->SetLockingTimeout(kOtherBudgetMs);
        TCvxStatement Statement(Other.Session()->Catalog());
        int32_t R = Statement.SetText(Utf8ToUtf16(Sql));
        if (R >= 0) R = Statement.Prepare();
        if (R >= 0) R = Statement.Execute();
        if (R < 0) {
          Out = "error\n";
        } else if (Sql.rfind("SELECT", 0) != 0) {
          Out = "changed " + std::to_string(R) + "\n";
        } else if (TCvxRelation* Result = Other.Session()->Catalog()->GetRelation(Statement.ResultRltnIdx())) {
          for (const std::string& Row : TSqlTestDb::ReadRows(*Result, Statement.ResultIndexNo())) Out += Row + "\n";
        }
      }
      const bool Sent = ::write(Pipe[1], Out.data(), Out.size()) == static_cast<ssize_t>(Out.size());
      ::_exit(Sent ? 0 : 1);
    }
    ::close(Pipe[1]);
    std::string In;
    char Buffer[512];
    for (ssize_t Got; (Got = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0;) In.append(Buffer, static_cast<size_t>(Got));
    ::close(Pipe[0]);
    int Status = -1;
    if (Pid < 0 || ::waitpid(Pid, &Status, 0) != Pid || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
      return {"no other process"};
    TRows Rows;
    for (size_t From = 0, To; (To = In.find('\n', From)) != std::string::npos; From = To + 1)
      Rows.push_back(In.substr(From, To - From));
    return Rows;
  }

  TSqlTestDb Db;
  TFaultFileSystem* DataFs = nullptr;
  // The one whose reads fail.
  TFaultFileSystem* Fs = nullptr;
};

// The rows of the run's result, or one row "changed <n>" for a change, or
// "error <code>" when it fails.
TRows RunOnce(TSqlTestDb& Db, TCvxStatement& Statement, bool Query) {
  const int32_t R = Statement.Execute();
  if (R < 0) return {"error " + std::to_string(R)};
  if (!Query) return {"changed " + std::to_string(R)};
  TCvxRelation* Result = Db.Catalog->GetRelation(Statement.ResultRltnIdx());
  return Result ? TSqlTestDb::ReadRows(*Result, Statement.ResultIndexNo()) : TRows{"no result"};
}

// Each statement run with its Nth read of the faulty files failing, for
// every N until a run passes.
void RunEveryFailingRead(bool LockFiles) {
  struct TCase {
    const char* What;
    std::string Sql;  // ":v" stands for the parameter, 2 in every run
  };
  const TCase Cases[] = {
      {"point", "SELECT id, tip, n FROM k WHERE id = :v"},
      {"range", "SELECT id, tip FROM k WHERE id > :v AND id < 7"},
      {"join", "SELECT k.id, k.tip, j.x FROM k INNER JOIN j ON k.id = j.id WHERE k.id >= :v AND j.x < 500"},
      {"update", "UPDATE k SET n = n + 1 WHERE id = :v"},
      {"delete", "DELETE FROM j WHERE id = :v"},
  };
  const std::string Tables[] = {"SELECT id, tip, n FROM k ORDER BY id", "SELECT id, x FROM j ORDER BY id"};
  for (const TCase& C : Cases) {
    const bool Query = C.Sql.rfind("SELECT", 0) == 0;
    std::string Literal = C.Sql;
    Literal.replace(Literal.find(":v"), 2, "2");
    int32_t Failed = 0;
    bool Passed = false;
    for (int64_t Nth = 1; !Passed && Nth < 400; ++Nth) {
      SCOPED_TRACE(std::string(C.What) + ", read " + std::to_string(Nth) + " fails");
      TFaultyDb F(LockFiles);
      TCvxStatement Statement(F.Db.Catalog);
      ASSERT_NO_FATAL_FAILURE(F.Prepare(Statement, C.Sql, u"2"));
      // Another process's change, which the run reads in as it takes its locks.
      ASSERT_EQ(F.InAnotherProcess("UPDATE k SET tip = 'first' WHERE id = 3"), TRows{"changed 1"});
      ASSERT_EQ(F.InAnotherProcess("UPDATE j SET x = 301 WHERE id = 3"), TRows{"changed 1"});
      F.Fs->ResetCounts();
      F.Fs->FailRead(Nth);
      const TRows Faulted = RunOnce(F.Db, Statement, Query);
      Passed = F.Fs->Reads() < Nth;
      F.Fs->ClearFaults();
      const bool Fails = Faulted.size() == 1 && Faulted[0].rfind("error", 0) == 0;
      if (Fails) {
        ++Failed;
        EXPECT_EQ(Faulted[0], "error -60");
        EXPECT_FALSE(F.Db.Error().empty());
      }
      // No lock of the run is left: another process writes at once.
      EXPECT_EQ(F.InAnotherProcess("UPDATE k SET tip = 'second' WHERE id = 4"), TRows{"changed 1"});
      EXPECT_EQ(F.InAnotherProcess("UPDATE j SET x = 401 WHERE id = 4"), TRows{"changed 1"});
      // The next run answers as the literal statement does, here and for
      // another process; a change of a failed run was not made.
      const TRows Before = Query ? TRows{} : F.InAnotherProcess(Tables[C.Sql.find(" j ") != std::string::npos]);
      const TRows Next = RunOnce(F.Db, Statement, Query);
      if (Query) {
        EXPECT_EQ(Next, F.Db.Query(Literal));
        EXPECT_EQ(Next, F.InAnotherProcess(Literal));
        if (!Fails) {
          EXPECT_NE(Faulted, TRows{});
        }
      } else {
        const bool Deletes = C.Sql.rfind("DELETE", 0) == 0;
        EXPECT_EQ(Next, TRows{Deletes && !Fails ? "changed 0" : "changed 1"});
        if (!Fails) {
          EXPECT_EQ(Faulted, TRows{"changed 1"});
        }
        const std::string& Table = Tables[Deletes ? 1 : 0];
        const TRows After = F.InAnotherProcess(Table);
        EXPECT_EQ(F.Db.Query(Table), After);
        // The row of the parameter went (or grew by one) with each run that
        // changed it, and only that row.
        const size_t Row2 = 1;
        ASSERT_GT(Before.size(), Row2);
        if (Deletes) {
          EXPECT_EQ(After.size() + 1, Before.size() + (Fails ? 0 : 1));
          EXPECT_EQ(Before[Row2].rfind("2|", 0) == 0, Fails);
          for (const std::string& Row : After) EXPECT_NE(Row.rfind("2|", 0), 0u) << Row;
        } else {
          EXPECT_EQ(Before[Row2], Fails ? "2|tip2|20" : "2|tip2|21");
          EXPECT_EQ(After[Row2], Fails ? "2|tip2|21" : "2|tip2|22");
        }
      }
    }
    EXPECT_TRUE(Passed) << C.What;
    EXPECT_GT(Failed, 0) << C.What;
    std::printf("%s: %d runs failed before one passed\n", C.What, Failed);
  }
}

// A lock-file read that fails while the run takes its locks raises out of
// the take, with the lock counted.
TEST(SqlFailedReadLocks, ARunWhoseNthLockFileReadFailsKeepsNoLockAndTheNextRunAnswersAsTheLiteral) {
  RunEveryFailingRead(true);
}

// A data-file read that fails, wherever in the run: while the locks read in
// the other's change, in an index walk, in a record read.
TEST(SqlFailedReadLocks, ARunWhoseNthPageReadFailsAnswersTheReadErrorAndTheNextRunAnswersAsTheLiteral) {
  RunEveryFailingRead(false);
}

// Outside a statement: a record read whose lock reads in another process's
// change, with the data file's read failing there, raises the read's error
// and keeps no lock, and the next read sees the change.
TEST(SqlFailedReadLocks, ARecordReadWhoseLockFailsToReadInTheChangeRaisesAndKeepsNoLock) {
  TFaultyDb F(false);
  ASSERT_EQ(F.Db.Query("SELECT tip FROM k WHERE id = 3"), TRows{"tip3"});
  TCvxRelation* Table = F.Db.Catalog->FindRelation(u"k");
  ASSERT_NE(Table, nullptr);
  ASSERT_EQ(F.InAnotherProcess("UPDATE k SET tip = 'other' WHERE id = 3"), TRows{"changed 1"});
  TCvxAccessor Reader(Table, u"Reader");
  ASSERT_EQ(Reader.GotoRecord(3), 0);
  int16_t Raised = 0;
  F.DataFs->FailReadOf(u"k.cvxt", 1);
  try {
    std::u16string Tip;
    Reader.GetAsString(2, Tip);
  } catch (const ECvxEngine& E) {
    Raised = E.Code();
  }
  EXPECT_EQ(F.DataFs->ReadsOf(), 1);
  F.DataFs->FailReadOf(u"", 0);
  EXPECT_EQ(Raised, 2);
  EXPECT_EQ(Table->CountReadLocks(), 0);
  EXPECT_EQ(F.InAnotherProcess("UPDATE k SET tip = 'again' WHERE id = 4"), TRows{"changed 1"});
  std::u16string Tip;
  Reader.GetAsString(2, Tip);
  EXPECT_EQ(Tip, u"other");
  EXPECT_EQ(F.Db.Query("SELECT tip FROM k WHERE id >= 3 AND id <= 4"), (TRows{"other", "again"}));
}

// The rows of a table as another process reads them, by id.
TRows TableRows(TFaultyDb& F, const std::string& Table) {
  return F.InAnotherProcess("SELECT * FROM " + Table + " ORDER BY id");
}

// Each statement run with the Nth read of one file failing, for every N
// until a run passes; before each run another process changes both tables,
// which the run reads in as it takes its locks. A run that fails answers
// the failed read's error (its code the last error); one that passes
// answers as the literal statement, its change made once. No run keeps a
// lock, and the run after each answers as the literal, here and for another
// process.
TEST(SqlFailedReadLocks, ARunWhoseReadOfOneFileFailsMidWalkAnswersThatReadsError) {
  struct TCase {
    const char* What;
    std::string Sql;  // ":v" stands for the parameter, 5 in every run
    const char16_t* File;  // the end of the name of the file whose read fails
    int16_t Code;  // the last error of a run that fails
    bool Walk;  // the run reads the file again and again
    bool Adds = false;  // another process adds a row before each run too
  };
  const TCase Cases[] = {
      {"range, k's index", "SELECT id, tip FROM k WHERE id > :v AND id < 1900", u"kid.cvxi", 91, true},
      {"range, k's records", "SELECT id, tip FROM k WHERE id > :v AND id < 1900", u"k.cvxt", 2, true},
      {"join, the inner index", "SELECT k.id, j.x FROM k INNER JOIN j ON k.id = j.id WHERE k.id < :v + 1200",
       u"jid.cvxi", 91, true},
      // Its first read is the one of the other's change as the locks are
      // taken.
      {"point, the record", "SELECT id, tip, n FROM k WHERE id = :v", u"k.cvxt", 2, false},
      // A count read in stale would miss the rows added last.
      {"rows another adds, k's records", "SELECT id, tip FROM k WHERE id > :v + 1990", u"k.cvxt", 2, false, true},
      {"update of a range, k's index", "UPDATE k SET n = n + 1 WHERE id > :v AND id < 1900", u"kid.cvxi", 91, true},
  };
  for (const TCase& C : Cases) {
    const bool Query = C.Sql.rfind("SELECT", 0) == 0;
    std::string Literal = C.Sql;
    Literal.replace(Literal.find(":v"), 2, "5");
    TFaultyDb F(false, 2000);
    int32_t Failed = 0;
    int64_t MostReads = 0;
    bool Passed = false;
    for (int64_t Nth = 1; !Passed && Nth < 400; ++Nth) {
      SCOPED_TRACE(std::string(C.What) + ", read " + std::to_string(Nth) + " fails");
      TCvxStatement Statement(F.Db.Catalog);
      ASSERT_NO_FATAL_FAILURE(F.Prepare(Statement, C.Sql, u"5"));
      const std::string Tip = "o" + std::to_string(Nth);
      ASSERT_EQ(F.InAnotherProcess("UPDATE k SET tip = '" + Tip + "' WHERE id = 7"), TRows{"changed 1"});
      ASSERT_EQ(F.InAnotherProcess("UPDATE j SET x = x + 1 WHERE id = 7"), TRows{"changed 1"});
      if (C.Adds) {
        ASSERT_EQ(F.InAnotherProcess("INSERT INTO k VALUES (" + std::to_string(2000 + Nth) + ", 'new', 0)"),
                  TRows{"changed 1"});
      }
      const TRows Before = Query ? TRows{} : TableRows(F, "k");
      F.DataFs->FailReadOf(C.File, Nth);
      const TRows Faulted = RunOnce(F.Db, Statement, Query);
      const int64_t Reads = F.DataFs->ReadsOf();
      F.DataFs->FailReadOf(u"", 0);
      MostReads = std::max(MostReads, Reads);
      Passed = Reads < Nth;
      const bool Fails = Faulted.size() == 1 && Faulted[0].rfind("error", 0) == 0;
      if (Fails) {
        ++Failed;
        EXPECT_EQ(Faulted[0], "error -60");
        EXPECT_EQ(F.Db.Session()->Services()->LastErrorCode(), C.Code) << F.Db.Error();
        // The message is the read's own: it names the file, or the index.
        const std::string Named = Utf16ToUtf8(C.File);
        EXPECT_NE(F.Db.Error().find(C.Code == 91 ? Named.substr(0, Named.find('.')) : Named), std::string::npos)
            << F.Db.Error();
      }
      // No lock of the run is left: another process writes at once.
      EXPECT_EQ(F.InAnotherProcess("UPDATE k SET n = n + 0 WHERE id = 1"), TRows{"changed 1"});
      EXPECT_EQ(F.InAnotherProcess("UPDATE j SET x = x + 0 WHERE id = 1"), TRows{"changed 1"});
      if (Query) {
        // A run that passed answered the literal's rows; so does the next.
        const TRows Expected = F.InAnotherProcess(Literal);
        ASSERT_FALSE(Expected.empty());
        if (!Fails) {
          EXPECT_EQ(Faulted, Expected);
        }
        EXPECT_EQ(RunOnce(F.Db, Statement, Query), Expected);
        EXPECT_EQ(F.Db.Query(Literal), Expected);
        continue;
      }
      // A change is made whole by a run that passes, not at all by one that
      // fails; the next run makes it once more.
      const auto Grown = [](const TRows& Rows) {
        TRows Out;
        for (const std::string& Row : Rows) {
          const int32_t Id = std::stoi(Row);
          const size_t Last = Row.rfind('|');
          Out.push_back(Id > 5 && Id < 1900 ? Row.substr(0, Last + 1) + std::to_string(std::stoi(Row.substr(Last + 1)) + 1)
                                            : Row);
        }
        return Out;
      };
      const TRows After = TableRows(F, "k");
      if (!Fails) {
        EXPECT_EQ(Faulted, TRows{"changed 1894"});
      }
      EXPECT_EQ(After, Fails ? Before : Grown(Before));
      EXPECT_EQ(RunOnce(F.Db, Statement, Query), TRows{"changed 1894"});
      EXPECT_EQ(TableRows(F, "k"), Grown(After));
      EXPECT_EQ(F.Db.Query("SELECT * FROM k ORDER BY id"), Grown(After));
    }
    EXPECT_TRUE(Passed) << C.What;
    // A walk read the file again and again: a read in its middle failed.
    if (C.Walk) {
      EXPECT_GE(MostReads, 3) << C.What;
    }
    EXPECT_GT(Failed, 0) << C.What;
    std::printf("%s: %d runs failed before one passed, of %lld reads\n", C.What, Failed,
                static_cast<long long>(MostReads));
  }
}

// Each query over a sub-query run with the Nth read of the sub-query's file
// failing, for every N until a run passes; before each run another process
// changes both tables, which the run reads in as it takes its locks. A run
// that fails answers the failed read's error (its code the last error), not
// the rows of a sub-query result that ended at the read; one that passes
// answers as the literal. No run keeps a lock, and the run after each
// answers as the literal, here and for another process.
TEST(SqlFailedReadLocks, ARunWhoseSubQueryReadFailsAnswersThatReadsError) {
  struct TCase {
    const char* What;
    std::string Sql;  // ":v" stands for the parameter, 5 in every run
    const char16_t* File;  // the end of the name of the file whose read fails
    int16_t Code;  // the last error of a run that fails
  };
  const TCase Cases[] = {
      {"IN, j's records", "SELECT id FROM k WHERE id IN (SELECT id FROM j WHERE x > :v AND x < 25000)", u"j.cvxt", 2},
      {"IN, j's index", "SELECT id FROM k WHERE id IN (SELECT id FROM j WHERE id > :v AND id < 1900)", u"jid.cvxi", 91},
      {"NOT IN, j's records", "SELECT id FROM k WHERE id NOT IN (SELECT id FROM j WHERE x > :v AND x < 25000)",
       u"j.cvxt", 2},
      {"EXISTS, j's records", "SELECT id FROM k WHERE EXISTS (SELECT id FROM j WHERE x > :v * 100)", u"j.cvxt", 2},
      {"correlated EXISTS, j's records",
       "SELECT id FROM k WHERE id < 40 AND EXISTS (SELECT x FROM j WHERE j.id = k.id AND j.x > :v)", u"j.cvxt", 2},
      {"correlated EXISTS, j's index",
       "SELECT id FROM k WHERE id < 40 AND EXISTS (SELECT x FROM j WHERE j.id = k.id AND j.x > :v)", u"jid.cvxi", 91},
      {"SOME, j's records", "SELECT id FROM k WHERE n * 10 > SOME (SELECT x FROM j WHERE x > :v * 1000)", u"j.cvxt", 2},
      {"ALL, j's records", "SELECT id FROM k WHERE n * 10 > ALL (SELECT x FROM j WHERE x < :v * 1000)", u"j.cvxt", 2},
  };
  for (const TCase& C : Cases) {
    std::string Literal = C.Sql;
    Literal.replace(Literal.find(":v"), 2, "5");
    TFaultyDb F(false, 2000);
    int32_t Failed = 0;
    bool Passed = false;
    for (int64_t Nth = 1; !Passed && Nth < 400; ++Nth) {
      SCOPED_TRACE(std::string(C.What) + ", read " + std::to_string(Nth) + " fails");
      TCvxStatement Statement(F.Db.Catalog);
      ASSERT_NO_FATAL_FAILURE(F.Prepare(Statement, C.Sql, u"5"));
      const std::string Tip = "o" + std::to_string(Nth);
      ASSERT_EQ(F.InAnotherProcess("UPDATE k SET tip = '" + Tip + "' WHERE id = 7"), TRows{"changed 1"});
      ASSERT_EQ(F.InAnotherProcess("UPDATE j SET x = x + 1 WHERE id = 7"), TRows{"changed 1"});
      F.DataFs->FailReadOf(C.File, Nth);
      const TRows Faulted = RunOnce(F.Db, Statement, true);
      const int64_t Reads = F.DataFs->ReadsOf();
      F.DataFs->FailReadOf(u"", 0);
      Passed = Reads < Nth;
      const bool Fails = Faulted.size() == 1 && Faulted[0].rfind("error", 0) == 0;
      if (Fails) {
        ++Failed;
        EXPECT_EQ(Faulted[0], "error -60");
        EXPECT_EQ(F.Db.Session()->Services()->LastErrorCode(), C.Code) << F.Db.Error();
        const std::string Named = Utf16ToUtf8(C.File);
        EXPECT_NE(F.Db.Error().find(C.Code == 91 ? Named.substr(0, Named.find('.')) : Named), std::string::npos)
            << F.Db.Error();
      }
      // No lock of the run is left: another process writes at once.
      EXPECT_EQ(F.InAnotherProcess("UPDATE k SET n = n + 0 WHERE id = 1"), TRows{"changed 1"});
      EXPECT_EQ(F.InAnotherProcess("UPDATE j SET x = x + 0 WHERE id = 1"), TRows{"changed 1"});
      const TRows Expected = F.InAnotherProcess(Literal);
      ASSERT_FALSE(Expected.empty());
      if (!Fails) {
        EXPECT_EQ(Faulted, Expected);
      }
      EXPECT_EQ(RunOnce(F.Db, Statement, true), Expected);
      EXPECT_EQ(F.Db.Query(Literal), Expected);
    }
    EXPECT_TRUE(Passed) << C.What;
    EXPECT_GT(Failed, 0) << C.What;
    std::printf("%s: %d runs failed before one passed\n", C.What, Failed);
  }
}

// The exclusive take of a table whose change test fails to read in another
// process's change raises the read's error and keeps no lock: another
// process then writes at once, and the next take sees the change.
TEST(SqlFailedReadLocks, AnExclusiveTakeWhoseChangeTestFailsRaisesAndKeepsNoLock) {
  TFaultyDb F(false);
  ASSERT_EQ(F.Db.Query("SELECT tip FROM k WHERE id = 3"), TRows{"tip3"});
  TCvxRelation* Table = F.Db.Catalog->FindRelation(u"k");
  ASSERT_NE(Table, nullptr);
  ASSERT_EQ(F.InAnotherProcess("UPDATE k SET tip = 'other' WHERE id = 3"), TRows{"changed 1"});
  int16_t Raised = 0;
  F.DataFs->FailReadOf(u"k.cvxt", 1);
  try {
    Table->BeginExclusive();
  } catch (const ECvxEngine& E) {
    Raised = E.Code();
  }
  EXPECT_EQ(F.DataFs->ReadsOf(), 1);
  F.DataFs->FailReadOf(u"", 0);
  ASSERT_EQ(Raised, 2);
  EXPECT_EQ(F.InAnotherProcess("UPDATE k SET tip = 'again' WHERE id = 4"), TRows{"changed 1"});
  ASSERT_EQ(Table->BeginExclusive(), 0) << F.Db.Error();
  EXPECT_EQ(Table->EndExclusive(), 0);
  EXPECT_EQ(F.InAnotherProcess("UPDATE k SET tip = 'last' WHERE id = 5"), TRows{"changed 1"});
  EXPECT_EQ(F.Db.Query("SELECT tip FROM k WHERE id >= 3 AND id <= 5"), (TRows{"other", "again", "last"}));
}

// A kept result read again while another process holds the write lock of
// its table: the read lock is refused within this session's budget, and
// the run answers the refusal with no rows instead of walking without the
// lock (a plain scan reads its records without a lock of its own). Once
// the other ends, the next run answers as the literal.
TEST(SqlFailedReadLocks, AKeptResultWhoseReadLockIsRefusedAnswersTheRefusal) {
  const char* Cases[] = {
      "SELECT id, tip FROM k WHERE id > 2 ORDER BY id",
      "SELECT id FROM k WHERE id > 2",
      "SELECT id, tip FROM k",
      "SELECT k.id, j.x FROM k INNER JOIN j ON k.id = j.id WHERE k.id > 2",
  };
  for (const std::string Sql : Cases) {
    SCOPED_TRACE(Sql);
    TFaultyDb F(false);
    TCvxStatement Statement(F.Db.Catalog);
    Statement.RequestedCursorType = tctStatic;
    ASSERT_EQ(Statement.SetText(Utf8ToUtf16(Sql)), 0) << F.Db.Error();
    ASSERT_EQ(Statement.Prepare(), 0) << F.Db.Error();
    const TRows First = RunOnce(F.Db, Statement, true);
    ASSERT_FALSE(First.empty());
    auto* Result = dynamic_cast<TCvxResultSet*>(F.Db.Catalog->GetRelation(Statement.ResultRltnIdx()));
    ASSERT_NE(Result, nullptr);
    // The other process changes a row in a transaction it holds until told.
    int Held[2], Go[2];
    ASSERT_EQ(::pipe(Held), 0);
    ASSERT_EQ(::pipe(Go), 0);
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      ::close(Held[0]);
      ::close(Go[1]);
      char Byte = 'n';
      {
        TOtherSession Other(F.Db.Location);
        Other.Session()->Services()->SetLockingTimeout(kOtherBudgetMs);
        TCvxCatalog* Catalog = Other.Session()->Catalog();
        if (Catalog->BeginTransaction() == 0 && Other.Run("UPDATE k SET tip = 'held' WHERE id = 4") == 1) Byte = 'y';
        char Told = 0;
        if (::write(Held[1], &Byte, 1) != 1 || ::read(Go[0], &Told, 1) != 1) Byte = 'n';
        if (Byte == 'y' && Catalog->EndTransaction(true) != 0) Byte = 'n';
      }
      ::_exit(Byte == 'y' ? 0 : 1);
    }
    ::close(Held[1]);
    ::close(Go[0]);
    char Byte = 0;
    EXPECT_EQ(::read(Held[0], &Byte, 1), 1);
    EXPECT_EQ(Byte, 'y');
    F.Db.Session()->Services()->SetLockingTimeout(300);
    const int16_t Refused = Result->Recalc();
    const int16_t Code = F.Db.Session()->Services()->LastErrorCode();
    const int32_t Rows = Result->RecordCount();
    EXPECT_EQ(::write(Go[1], "g", 1), 1);
    int Status = -1;
    EXPECT_EQ(::waitpid(Pid, &Status, 0), Pid);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
    ::close(Held[0]);
    ::close(Go[1]);
    EXPECT_LT(Refused, 0);
    EXPECT_EQ(Code, 104);
    EXPECT_EQ(Rows, 0);
    F.Db.Session()->Services()->SetLockingTimeout(0);
    EXPECT_EQ(Result->Recalc(), 0) << F.Db.Error();
    EXPECT_EQ(TSqlTestDb::ReadRows(*Result, Statement.ResultIndexNo()), F.Db.Query(Sql));
    EXPECT_EQ(F.Db.Query(Sql), F.InAnotherProcess(Sql));
    EXPECT_EQ(F.Db.Query("SELECT tip FROM k WHERE id = 4"), TRows{"held"});
  }
}

}  // namespace
