// Prepared SELECTs run again with new parameters: a point and a range read
// through an index and the top rows by an unindexed column. A run after
// another session has changed the table shows the rows as they are now, and
// each run shows only the rows of its own parameter.
#include "engine/sql/tests/CvxSqlExecTestDb.h"

namespace {

// A second session on the same database, as another program would open it.
class TOtherSession {
 public:
  explicit TOtherSession(const std::u16string& Location) {
    Handle = SessionList().AddSession(std::make_unique<TCvxLocalSession>());
    EXPECT_EQ(Session()->Initialize(static_cast<uint16_t>(Handle)), 0);
    Session()->Catalog()->SetLocation(Location);
    EXPECT_EQ(Session()->OpenDb(), 0);
  }
  ~TOtherSession() {
    Session()->CloseDb();
    SessionList().DeleteSession(Handle);
  }
  TCvxLocalSession* Session() const { return GetLocalSession(Handle); }
  int32_t Run(const std::string& Sql) {
    TCvxStatement Statement(Session()->Catalog());
    if (const int16_t R = Statement.SetText(Utf8ToUtf16(Sql)); R < 0) return R;
    if (const int16_t R = Statement.Prepare(); R < 0) return R;
    return Statement.Execute();
  }

 private:
  int16_t Handle = 0;
};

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
