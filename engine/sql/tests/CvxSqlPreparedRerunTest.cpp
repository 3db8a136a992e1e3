// Prepared SELECTs run again with new parameters: a point and a range read
// through an index and the top rows by an unindexed column. A run after
// another session has changed the table shows the rows as they are now, and
// each run shows only the rows of its own parameter.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "engine/sql/tests/CvxSqlExecTestDb.h"

namespace {

class SqlPreparedRerun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Db.Run("CREATE TABLE k (id INTEGER, tip VARCHAR(20), memo LONGVARCHAR, n INTEGER)"), 0) << Db.Error();
    ASSERT_EQ(Db.Run("CREATE INDEX kid ON k (id)"), 0) << Db.Error();
    for (int32_t I = 1; I <= 8; ++I)
      ASSERT_EQ(Db.Run("INSERT INTO k VALUES (" + std::to_string(I) + ", 'tip" + std::to_string(I % 3) +
                       "', 'memo of " + std::to_string(I) + "', " + std::to_string((I * 5) % 8) + ")"),
                1)
          << Db.Error();
  }
  std::unique_ptr<TCvxStatement> Prepare(const std::u16string& Sql, bool WithParameter) {
    auto Statement = std::make_unique<TCvxStatement>(Db.Catalog);
    Statement->RequestedCursorType = tctStatic;
    EXPECT_EQ(Statement->SetText(Sql), 0) << Db.Error();
    if (WithParameter) {
      EXPECT_EQ(Statement->AddParameter(u"v", ctLongInt, 0), 0);
    } else if (Sql.find(u":w") != std::u16string::npos) {
      EXPECT_EQ(Statement->AddParameter(u"w", 0, 0), 0);
    }
    EXPECT_EQ(Statement->Prepare(), 0) << Db.Error();
    return Statement;
  }
  TRows Run(TCvxStatement& Statement, const char16_t* Value = nullptr) {
    if (Value) {
      EXPECT_EQ(Statement.SetParamValue(u"v", Value, 0), 0) << Db.Error();
    }
    if (Statement.Execute() < 0) return {"error: " + Db.Error()};
    TCvxRelation* Result = Db.Catalog->GetRelation(Statement.ResultRltnIdx());
    return Result ? TSqlTestDb::ReadRows(*Result, Statement.ResultIndexNo()) : TRows{"no result"};
  }
  TSqlTestDb Db;
};

TEST_F(SqlPreparedRerun, EachRunShowsItsParameterAndAnotherSessionsChanges) {
  auto Point = Prepare(u"SELECT id, tip FROM k WHERE id = :v", true);
  auto Range = Prepare(u"SELECT id, n FROM k WHERE id >= :v AND id < :v + 3", true);
  auto Top = Prepare(u"SELECT TOP 3 id, n FROM k ORDER BY n DESC", false);
  EXPECT_EQ(Run(*Point, u"2"), (TRows{"2|tip2"}));
  EXPECT_EQ(Run(*Point, u"7"), (TRows{"7|tip1"}));
  EXPECT_EQ(Run(*Point, u"40"), TRows{});
  EXPECT_EQ(Run(*Range, u"3"), (TRows{"3|7", "4|4", "5|1"}));
  EXPECT_EQ(Run(*Range, u"7"), (TRows{"7|3", "8|0"}));
  EXPECT_EQ(Run(*Top), (TRows{"3|7", "6|6", "1|5"}));

  TOtherSession Other(Db.Location);
  EXPECT_EQ(Other.Run("UPDATE k SET tip = 'changed', n = 9 WHERE id = 2"), 1);
  EXPECT_EQ(Other.Run("DELETE FROM k WHERE id = 4"), 1);
  EXPECT_EQ(Run(*Point, u"4"), TRows{});
  EXPECT_EQ(Other.Run("INSERT INTO k VALUES (4, 'again', 'a second four', 8)"), 1);

  EXPECT_EQ(Run(*Point, u"2"), (TRows{"2|changed"}));
  EXPECT_EQ(Run(*Point, u"4"), (TRows{"4|again"}));
  EXPECT_EQ(Run(*Range, u"3"), (TRows{"3|7", "4|8", "5|1"}));
  EXPECT_EQ(Run(*Top), (TRows{"2|9", "4|8", "3|7"}));

  // Changes of the session itself between two runs.
  EXPECT_EQ(Db.Run("DELETE FROM k WHERE id = 3"), 1) << Db.Error();
  EXPECT_EQ(Run(*Range, u"3"), (TRows{"4|8", "5|1"}));
  EXPECT_EQ(Run(*Top), (TRows{"2|9", "4|8", "6|6"}));
}

// The compared key itself changed by another session between runs: a row
// moved into the range, one moved out, one set to NULL; and the same with a
// comparison of two columns.
TEST_F(SqlPreparedRerun, AComparedKeyChangedByAnotherSessionIsReadAgain) {
  auto Range = Prepare(u"SELECT id, n FROM k WHERE id >= :v AND id < :v + 3", true);
  auto Columns = Prepare(u"SELECT id FROM k WHERE n > id ORDER BY id", false);
  EXPECT_EQ(Run(*Range, u"2"), (TRows{"2|2", "3|7", "4|4"}));
  EXPECT_EQ(Run(*Columns), (TRows{"1", "3"}));
  TOtherSession Other(Db.Location);
  EXPECT_EQ(Other.Run("UPDATE k SET id = 3 WHERE id = 8"), 1);
  EXPECT_EQ(Other.Run("UPDATE k SET id = 20 WHERE id = 2"), 1);
  EXPECT_EQ(Other.Run("UPDATE k SET id = NULL WHERE id = 4"), 1);
  EXPECT_EQ(Run(*Range, u"2"), (TRows{"3|7", "3|0"}));
  EXPECT_EQ(Run(*Range, u"3"), (TRows{"3|7", "3|0", "5|1"}));
  EXPECT_EQ(Other.Run("UPDATE k SET n = 30 WHERE id = 5"), 1);
  EXPECT_EQ(Run(*Columns), (TRows{"1", "3", "5"}));
}

// An operation on the parameter alone, tested at every row of an unindexed
// column: each run sees its own value, and rows another session changed.
TEST_F(SqlPreparedRerun, AnOperationOnTheParameterFollowsEachRun) {
  auto Filter = Prepare(u"SELECT id FROM k WHERE n >= :v - 1 AND n < (:v * 2) + 1 ORDER BY id", true);
  EXPECT_EQ(Run(*Filter, u"3"), (TRows{"1", "2", "4", "6", "7"}));
  EXPECT_EQ(Run(*Filter, u"1"), (TRows{"2", "5", "8"}));
  TOtherSession Other(Db.Location);
  EXPECT_EQ(Other.Run("UPDATE k SET n = 0 WHERE id = 4"), 1);
  EXPECT_EQ(Run(*Filter, u"3"), (TRows{"1", "2", "6", "7"}));
  EXPECT_EQ(Run(*Filter, u"0"), (TRows{"4", "8"}));
}

}  // namespace

// Another process changes the table between two runs of a prepared point
// SELECT: the run gives what a statement prepared afresh gives then, rows or
// a failure.
TEST_F(SqlPreparedRerun, ARunAfterAnotherProcessChangedTheTableGivesWhatAFreshStatementGives) {
  struct TCase {
    const char* What;
    std::vector<std::string> Sql;  // run by the other process; "rename" renames k to k2
  };
  const TCase Cases[] = {
      {"update", {"UPDATE k SET tip = 'changed' WHERE id = 2"}},
      {"alter", {"ALTER TABLE k DROP memo, MODIFY tip VARCHAR(4)"}},
      {"add a column", {"ALTER TABLE k ADD extra INTEGER"}},
      {"drop and create", {"DROP TABLE k", "CREATE TABLE k (tip VARCHAR(9), id INTEGER)",
                           "CREATE INDEX kid ON k (id)", "INSERT INTO k VALUES ('new', 2)"}},
      {"drop, create without index", {"DROP TABLE k", "CREATE TABLE k (id INTEGER, tip INTEGER)",
                                      "INSERT INTO k VALUES (2, 22)"}},
      {"rename", {"rename"}},
      {"drop", {"DROP TABLE k"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    Db.Run("DROP TABLE k");  // the previous case's table, under either name
    Db.Run("DROP TABLE k2");
    SetUp();
    auto Point = Prepare(u"SELECT id, tip FROM k WHERE id = :v", true);
    EXPECT_EQ(Run(*Point, u"2"), (TRows{"2|tip2"}));
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      int Failed = 0;
      {
        TOtherSession Other(Db.Location);
        for (const std::string& Sql : C.Sql) {
          const int32_t R = Sql == "rename" ? Other.Session()->Catalog()->RenameTable(u"k", u"k2", u"")
                                            : Other.Run(Sql);
          if (R < 0) Failed = 1;
        }
      }
      ::_exit(Failed);
    }
    int Status = -1;
    ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
    ASSERT_TRUE(WIFEXITED(Status));
    // While this session has the table open the other may be refused its
    // change; either way the run must agree with a fresh statement.
    if (std::string(C.What) == "update") {
      EXPECT_EQ(WEXITSTATUS(Status), 0);
    }
    const TRows Fresh = Db.Query("SELECT id, tip FROM k WHERE id = 2");
    const TRows Again = Run(*Point, u"2");
    if (Fresh.size() == 1 && Fresh[0].rfind("error", 0) == 0) {
      ASSERT_EQ(Again.size(), 1u);
      EXPECT_EQ(Again[0].substr(0, 5), "error") << Again[0];
    } else {
      EXPECT_EQ(Again, Fresh);
    }
  }
}

// A prepared point SELECT given NULL, a text, a number of another type and
// values it does not hold finds what a fresh statement with the literal finds.
TEST_F(SqlPreparedRerun, ParameterValuesOfEveryKindGiveTheRowsOfTheLiteral) {
  auto Point = Prepare(u"SELECT id, tip FROM k WHERE id = :v", true);
  struct TCase {
    const char16_t* Value;  // nullptr: NULL
    const char* Literal;
  };
  const TCase Cases[] = {{u"3", "3"}, {nullptr, "NULL"}, {u"5", "5"}, {u"-1", "-1"},
                         {nullptr, "NULL"}, {u"8", "8"}, {u"0", "0"}, {u"2147483647", "2147483647"}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Literal);
    if (C.Value) {
      ASSERT_EQ(Point->SetParamValue(u"v", C.Value, 0), 0);
    } else {
      ASSERT_EQ(Point->SetParamValue(u"v", nullptr, -1), 0);
    }
    ASSERT_GE(Point->Execute(), 0) << Db.Error();
    TRows Got = TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Point->ResultRltnIdx()), Point->ResultIndexNo());
    EXPECT_EQ(Got, Db.Query(std::string("SELECT id, tip FROM k WHERE id = ") + C.Literal));
  }
  // Texts the integer parameter refuses, each followed by one it takes.
  for (const char16_t* Refused : {u"four", u"2147483648", u"6x", u"-2147483649"}) {
    EXPECT_LT(Point->SetParamValue(u"v", Refused, 0), 0);
    ASSERT_EQ(Point->SetParamValue(u"v", u"6", 0), 0);
    ASSERT_GE(Point->Execute(), 0) << Db.Error();
    EXPECT_EQ(TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Point->ResultRltnIdx()), Point->ResultIndexNo()),
              (TRows{"6|tip0"}));
  }
  // Values of other types into a parameter without a type, each after one
  // that found a row.
  auto Untyped = Prepare(u"SELECT id, tip FROM k WHERE id = :w", false);
  struct TTyped {
    TCvxColumnType Type;
    const char16_t* Value;
    const char* Literal;
  };
  const TTyped Others[] = {{ctLongInt, u"4", "4"}, {ctFloat, u"4", "4.0"},  {ctLongInt, u"7", "7"},
                           {ctFloat, u"4.5", "4.5"}, {ctString, u"6", "'6'"}, {ctLongInt, u"1", "1"},
                           {ctString, u"x", "'x'"}};
  for (const TTyped& C : Others) {
    SCOPED_TRACE(C.Literal);
    TCvxDataValue Value;
    CvxData::TCvxDataType::InitValue(Value);
    const CvxData::TCvxDataType* Type = nullptr;
    TextToValue(C.Value, C.Type, Value, false, Type);
    // A value the parameter's type cannot take is refused when set.
    bool Taken = false;
    try {
      Taken = Untyped->SetParamValue(u"w", Value, Type) == 0;
    } catch (const ECvxEngine&) {
    }
    ReleaseValueCell(Value);
    if (!Taken) continue;
    const int32_t R = Untyped->Execute();
    const TRows Fresh = Db.Query(std::string("SELECT id, tip FROM k WHERE id = ") + C.Literal);
    if (R < 0) {
      EXPECT_EQ(Fresh.at(0).substr(0, 5), "error");
      continue;
    }
    EXPECT_EQ(TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Untyped->ResultRltnIdx()), Untyped->ResultIndexNo()),
              Fresh);
  }
}

// Another process changes the table between the run's walk and the reading of
// its rows, taking turns at every row read: before each row it raises n of
// the row about to be read and, every other turn, deletes the row after it.
// A range, a join and a top-n result, each run twice, must show every row as
// it stands when read and never a deleted one. (The top-n result, read
// through its order, meets updates only.)
TEST_F(SqlPreparedRerun, RowsReadAfterTheWalkShowAnotherProcesssChangesOfEachStep) {
  ASSERT_EQ(Db.Run("CREATE TABLE c (t VARCHAR(20), label VARCHAR(20))"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX ct ON c (t)"), 0) << Db.Error();
  for (int32_t I = 0; I < 3; ++I)
    ASSERT_EQ(Db.Run("INSERT INTO c VALUES ('tip" + std::to_string(I) + "', 'label" + std::to_string(I) + "')"), 1);
  const struct {
    const char16_t* Sql;
    bool Deletes;
  } Statements[] = {
      {u"SELECT id, n FROM k WHERE id >= :v AND id < :v + 8", true},
      {u"SELECT k.id, k.n, c.label FROM k, c WHERE k.tip = c.t AND k.id >= :v", true},
      {u"SELECT TOP 6 id, n FROM k WHERE id >= :v ORDER BY id DESC", false},
  };
  for (const auto& [Sql, Deletes] : Statements) {
    for (int32_t Run = 0; Run < 2; ++Run) {
      SCOPED_TRACE(Utf16ToUtf8(Sql) + " run " + std::to_string(Run));
      Db.Run("DELETE FROM k");
      for (int32_t I = 1; I <= 8; ++I)
        ASSERT_EQ(Db.Run("INSERT INTO k VALUES (" + std::to_string(I) + ", 'tip" + std::to_string(I % 3) +
                         "', 'm', " + std::to_string(I) + ")"),
                  1);
      auto Statement = Prepare(Sql, true);
      ASSERT_EQ(Statement->SetParamValue(u"v", u"1", 0), 0) << Db.Error();
      if (Run == 1) {
        ASSERT_GE(Statement->Execute(), 0) << Db.Error();  // a run before, as a prepared re-run
      }
      int ToChild[2], FromChild[2];
      ASSERT_EQ(::pipe(ToChild), 0);
      ASSERT_EQ(::pipe(FromChild), 0);
      const pid_t Pid = ::fork();
      ASSERT_GE(Pid, 0);
      if (Pid == 0) {
        // Per turn: the id to raise and the id to delete (0: none); a byte back.
        ::close(ToChild[1]);
        ::close(FromChild[0]);
        int Failed = 0;
        {
          TOtherSession Other(Db.Location);
          int32_t Ids[2];
          while (::read(ToChild[0], Ids, sizeof Ids) == static_cast<ssize_t>(sizeof Ids)) {
            if (Other.Run("UPDATE k SET n = n + 100 WHERE id = " + std::to_string(Ids[0])) != 1) Failed = 1;
            if (Ids[1] > 0 && Other.Run("DELETE FROM k WHERE id = " + std::to_string(Ids[1])) != 1) Failed = 1;
            const char Done = static_cast<char>(Failed);
            if (::write(FromChild[1], &Done, 1) != 1) break;
          }
        }
        ::_exit(Failed);
      }
      ::close(ToChild[0]);
      ::close(FromChild[1]);
      ASSERT_GE(Statement->Execute(), 0) << Db.Error();
      TCvxRelation* Result = Db.Catalog->GetRelation(Statement->ResultRltnIdx());
      ASSERT_NE(Result, nullptr);
      // The ids the walk found, in order; the turns change them ahead of the reading.
      const TRows Walked = TSqlTestDb::ReadRows(*Result, Statement->ResultIndexNo());
      std::vector<int32_t> Ahead;
      for (const std::string& Row : Walked) Ahead.push_back(std::stoi(Row));
      ASSERT_GE(Ahead.size(), 5u);
      std::set<int32_t> Deleted;
      TRows Read, Expected;
      TCvxAccessor A(Result, u"TestRead");
      if (Statement->ResultIndexNo() < 255) A.SetAccess(tatIndex, Statement->ResultIndexNo(), false);
      size_t Next = 0;  // into Ahead: the row to be read next
      const auto Turn = [&] {
        while (Next < Ahead.size() && Deleted.count(Ahead[Next])) ++Next;
        if (Next >= Ahead.size()) return;
        size_t After = Next + 1;
        while (After < Ahead.size() && Deleted.count(Ahead[After])) ++After;
        const int32_t Ids[2] = {Ahead[Next], After < Ahead.size() && Next % 2 == 0 && Deletes ? Ahead[After] : 0};
        ASSERT_EQ(::write(ToChild[1], Ids, sizeof Ids), static_cast<ssize_t>(sizeof Ids));
        char Done = 1;
        ASSERT_EQ(::read(FromChild[0], &Done, 1), 1);
        ASSERT_EQ(Done, 0);
        if (Ids[1] > 0) Deleted.insert(Ids[1]);
        Expected.push_back(std::to_string(Ids[0]) + "|" + std::to_string(Ids[0] + 100));
        ++Next;
      };
      Turn();
      for (int16_t R = A.First(); R == 0; R = A.Next()) {
        std::u16string Id, N;
        A.GetAsString(1, Id);
        A.GetAsString(2, N);
        Read.push_back(Utf16ToUtf8(Id) + "|" + Utf16ToUtf8(N));
        Turn();
      }
      ::close(ToChild[1]);
      int Status = -1;
      ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
      ::close(FromChild[0]);
      EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
      EXPECT_EQ(Read, Expected);
      EXPECT_EQ(Deleted.empty(), !Deletes);
    }
  }
}

// The session's own changes between the walk of a range and the reading of
// its rows, or between two of its rows: another statement's UPDATE and
// DELETE, an accessor's edit of the table, and the rollback of a transaction
// the walk ran in. Every row read after the change shows it, as a fresh
// statement does.
TEST_F(SqlPreparedRerun, RowsReadAfterTheSessionsOwnChangeShowIt) {
  struct TCase {
    const char* What;
    int32_t ReadBefore;  // rows read before the change
    std::function<void(TSqlTestDb&)> Change;
  };
  const auto Edit = [](TSqlTestDb& Db) {
    TCvxAccessor Table(Db.Catalog->FindRelation(u"k"), u"Edit");
    for (int16_t R = Table.First(); R == 0; R = Table.Next()) {
      ASSERT_EQ(Table.Edit(), 0) << Db.Error();
      ASSERT_GE(Table.SetAsStringW(4, u"77", false), 0);
      ASSERT_EQ(Table.Post(), 0) << Db.Error();
    }
  };
  const TCase Cases[] = {
      {"update", 1, [](TSqlTestDb& Db) { ASSERT_EQ(Db.Run("UPDATE k SET n = n + 100 WHERE id > 1"), 7) << Db.Error(); }},
      {"update before the first row", 0,
       [](TSqlTestDb& Db) { ASSERT_EQ(Db.Run("UPDATE k SET n = n + 100"), 8) << Db.Error(); }},
      // The last record moves into the place of the one deleted.
      {"delete", 2, [](TSqlTestDb& Db) { ASSERT_EQ(Db.Run("DELETE FROM k WHERE id = 4"), 1) << Db.Error(); }},
      {"delete and update", 1,
       [](TSqlTestDb& Db) {
         ASSERT_EQ(Db.Run("DELETE FROM k WHERE id = 3"), 1) << Db.Error();
         ASSERT_EQ(Db.Run("UPDATE k SET n = 50 WHERE id = 8"), 1) << Db.Error();
       }},
      {"an accessor's edit", 3, Edit},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    Db.Run("DROP TABLE k");
    SetUp();
    auto Range = Prepare(u"SELECT id, n FROM k WHERE id >= :v AND id < :v + 8", true);
    ASSERT_EQ(Range->SetParamValue(u"v", u"1", 0), 0);
    ASSERT_GE(Range->Execute(), 0) << Db.Error();
    TCvxAccessor A(Db.Catalog->GetRelation(Range->ResultRltnIdx()), u"TestRead");
    TRows Read;
    int32_t Last = 0;
    int16_t Step = A.First();
    for (int32_t I = 0; I < C.ReadBefore && Step == 0; ++I, Step = A.Next()) {
      std::u16string Id, N;
      A.GetAsString(1, Id);
      A.GetAsString(2, N);
      Last = std::stoi(Utf16ToUtf8(Id));
    }
    C.Change(Db);
    for (; Step == 0; Step = A.Next()) {
      std::u16string Id, N;
      A.GetAsString(1, Id);
      A.GetAsString(2, N);
      Read.push_back(Utf16ToUtf8(Id) + "|" + Utf16ToUtf8(N));
    }
    EXPECT_EQ(Read, Db.Query("SELECT id, n FROM k WHERE id > " + std::to_string(Last) + " ORDER BY id"));
  }
}

// A walk inside a transaction sees its changes; rolled back between two rows,
// the rows read after show the table as it was.
TEST_F(SqlPreparedRerun, RowsReadAfterARollbackShowTheTableAsItWas) {
  const TRows Before = Db.Query("SELECT id, n FROM k ORDER BY id");
  auto Range = Prepare(u"SELECT id, n FROM k WHERE id >= :v AND id < :v + 8", true);
  ASSERT_EQ(Range->SetParamValue(u"v", u"1", 0), 0);
  ASSERT_EQ(Db.Catalog->BeginTransaction(), 0) << Db.Error();
  ASSERT_EQ(Db.Run("UPDATE k SET n = n + 100"), 8) << Db.Error();
  ASSERT_GE(Range->Execute(), 0) << Db.Error();
  TCvxAccessor A(Db.Catalog->GetRelation(Range->ResultRltnIdx()), u"TestRead");
  ASSERT_EQ(A.First(), 0);
  std::u16string Id, N;
  A.GetAsString(2, N);
  EXPECT_EQ(Utf16ToUtf8(N), "105");
  ASSERT_EQ(Db.Catalog->EndTransaction(false), 0) << Db.Error();
  TRows Read;
  for (int16_t Step = A.Next(); Step == 0; Step = A.Next()) {
    A.GetAsString(1, Id);
    A.GetAsString(2, N);
    Read.push_back(Utf16ToUtf8(Id) + "|" + Utf16ToUtf8(N));
  }
  EXPECT_EQ(Read, TRows(Before.begin() + 1, Before.end()));
}

// Another process commits after the walk and before the first row is read:
// every row shows its commit.
TEST_F(SqlPreparedRerun, RowsReadAfterAnotherProcesssCommitShowIt) {
  auto Range = Prepare(u"SELECT id, n FROM k WHERE id >= :v AND id < :v + 8", true);
  ASSERT_EQ(Range->SetParamValue(u"v", u"1", 0), 0);
  for (int32_t Run = 0; Run < 2; ++Run) {
    SCOPED_TRACE(Run);
    ASSERT_GE(Range->Execute(), 0) << Db.Error();
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      int Failed = 0;
      {
        TOtherSession Other(Db.Location);
        if (Other.Run("UPDATE k SET n = n + 1000") != 8) Failed = 1;
      }
      ::_exit(Failed);
    }
    int Status = -1;
    ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
    ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
    EXPECT_EQ(TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Range->ResultRltnIdx()), Range->ResultIndexNo()),
              Db.Query("SELECT id, n FROM k ORDER BY id"));
  }
}
