// Prepared SELECTs run again with new parameters: a point and a range read
// through an index and the top rows by an unindexed column. A run after
// another session has changed the table shows the rows as they are now, and
// each run shows only the rows of its own parameter.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "engine/sql/tests/CvxSqlExecTestDb.h"
#include "engine/storage/CvxPageMan.h"

namespace {

// Rows in one order, for results whose order the statement leaves open.
TRows SortedRows(TRows Rows) {
  std::sort(Rows.begin(), Rows.end());
  return Rows;
}

// The rows "id|tip" of a model's keys from From up to To, sorted.
TRows ModelRows(const std::map<int32_t, std::vector<std::string>>& Model, int32_t From, int32_t To) {
  TRows Rows;
  for (auto It = Model.lower_bound(From); It != Model.end() && It->first < To; ++It)
    for (const std::string& Tip : It->second) Rows.push_back(std::to_string(It->first) + "|" + Tip);
  return SortedRows(Rows);
}

// Sets parameter w of a prepared statement to Text read as a value of Type
// (0: NULL). False where the statement refuses it: a value the parameter's
// type cannot take is refused when set (a text into a parameter typed by a
// number column raises).
bool TakeParameter(TCvxStatement& Statement, TCvxColumnType Type, const char16_t* Text) {
  if (Type == 0) return Statement.SetParamValue(u"w", nullptr, -1) == 0;
  TCvxDataValue Value;
  CvxData::TCvxDataType::InitValue(Value);
  const CvxData::TCvxDataType* ValueType = nullptr;
  TextToValue(Text, Type, Value, false, ValueType);
  bool Taken = false;
  try {
    Taken = Statement.SetParamValue(u"w", Value, ValueType) == 0;
  } catch (const std::exception&) {
  }
  ReleaseValueCell(Value);
  return Taken;
}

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
  // The prepared point and range reads of Table at V (the range Width keys
  // wide) give the model's rows and the literal statements' rows; rows of one
  // key compare sorted against the model, as a freed record number taken
  // again may change their order.
  void ExpectPointAndRangeRows(TCvxStatement& Point, TCvxStatement& Range, const std::string& Table, int32_t V,
                               int32_t Width, const std::map<int32_t, std::vector<std::string>>& Model) {
    const std::u16string Value = Utf8ToUtf16(std::to_string(V));
    const TRows Points = Run(Point, Value.c_str());
    EXPECT_EQ(SortedRows(Points), ModelRows(Model, V, V + 1));
    EXPECT_EQ(Points, Db.Query("SELECT id, tip FROM " + Table + " WHERE id = " + std::to_string(V)));
    const TRows Ranges = Run(Range, Value.c_str());
    EXPECT_EQ(SortedRows(Ranges), ModelRows(Model, V, V + Width));
    EXPECT_EQ(Ranges, Db.Query("SELECT id, tip FROM " + Table + " WHERE id >= " + std::to_string(V) + " AND id < " +
                               std::to_string(V + Width)));
  }
  // Sql run by a session of another process, which must change Rows rows.
  void RunInAnotherProcess(const std::string& Sql, int32_t Rows) { ::RunInAnotherProcess(Db.Location, Sql, Rows); }
  // A statement that changes one row, run by another process (By 0), another
  // session (1) or this session (2).
  void MoveOneRecord(const std::string& Sql, int32_t By) {
    if (By == 0) {
      RunInAnotherProcess(Sql, 1);
    } else if (By == 1) {
      TOtherSession Other(Db.Location);
      ASSERT_EQ(Other.Run(Sql), 1);
    } else {
      ASSERT_EQ(Db.Run(Sql), 1) << Db.Error();
    }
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

// Index bounds from a parameter with a sign and from a parameter in a sum:
// each bound takes the value calculated, not the parameter's own. A point
// range holds every record of its key.
TEST_F(SqlPreparedRerun, ABoundOfASignedOrCalculatedParameterTakesItsValue) {
  for (const char* Sql : {"INSERT INTO k VALUES (3, 'three', '', 0)", "INSERT INTO k VALUES (3, 'again', '', 0)"})
    ASSERT_EQ(Db.Run(Sql), 1) << Db.Error();
  auto Point = Prepare(u"SELECT tip FROM k WHERE id = :v", true);
  EXPECT_EQ(Run(*Point, u"3"), (TRows{"tip0", "three", "again"}));
  EXPECT_EQ(Run(*Point, u"4"), (TRows{"tip1"}));
  ASSERT_EQ(Db.Run("DELETE FROM k WHERE tip = 'three' OR tip = 'again'"), 2) << Db.Error();
  auto Negated = Prepare(u"SELECT id FROM k WHERE id = -:v", true);
  auto Summed = Prepare(u"SELECT id FROM k WHERE id >= :v + 2 AND id <= :v + 3", true);
  EXPECT_EQ(Run(*Negated, u"-3"), (TRows{"3"}));
  EXPECT_EQ(Run(*Negated, u"3"), TRows{});
  EXPECT_EQ(Run(*Summed, u"4"), (TRows{"6", "7"}));
  EXPECT_EQ(Run(*Summed, u"-1"), (TRows{"1", "2"}));
  // A sum of the type of its 64-bit parameter.
  TCvxStatement Wide(Db.Catalog);
  Wide.RequestedCursorType = tctStatic;
  ASSERT_EQ(Wide.SetText(u"SELECT id FROM k WHERE id = :v + 2"), 0);
  ASSERT_EQ(Wide.AddParameter(u"v", ctInt64, 0), 0);
  ASSERT_EQ(Wide.Prepare(), 0) << Db.Error();
  EXPECT_EQ(Run(Wide, u"3"), (TRows{"5"}));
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

// Results read at every run by accessors made for the reading and dropped
// again, the oldest or the newest first, while accessors made at the first
// run stay on rows of each result, and the statements' own accessors of the
// table stay on rows of theirs. Between runs another process inserts,
// updates and deletes rows the runs find and makes and drops an index of the
// table; half way a parameter is refused and a run reads a value the
// statement cannot take. Every read shows each run's rows as a fresh
// statement finds them, and each holder still walks its result.
TEST_F(SqlPreparedRerun, ResultsReadByAccessorsMadeForEachRunBesideHoldersShowEachRunsRows) {
  auto Point = Prepare(u"SELECT id, tip, n FROM k WHERE id = :v", true);
  auto Range = Prepare(u"SELECT id, tip, n FROM k WHERE id >= :v AND id < :v + 3", true);
  const auto Literal = [](const std::string& Sql, int32_t V) {
    std::string Out = Sql;
    for (size_t At; (At = Out.find(":v")) != std::string::npos;) Out.replace(At, 2, std::to_string(V));
    return Out;
  };
  const std::string PointSql = "SELECT id, tip, n FROM k WHERE id = :v";
  const std::string RangeSql = "SELECT id, tip, n FROM k WHERE id >= :v AND id < :v + 3";
  const auto Result = [&](TCvxStatement& Statement) { return Db.Catalog->GetRelation(Statement.ResultRltnIdx()); };
  const auto WalkAll = [](TCvxAccessor& A) {
    TRows Rows;
    for (int16_t R = A.First(); R == 0; R = A.Next()) {
      std::string Line;
      for (int32_t C = 1; C <= A.Relation()->ColumnCount(); ++C) {
        std::u16string S;
        if (A.GetAsString(C, S) == 0) S = u"null";
        Line += (C > 1 ? "|" : "") + Utf16ToUtf8(S);
      }
      Rows.push_back(Line);
    }
    return Rows;
  };
  std::vector<std::unique_ptr<TCvxAccessor>> Holders;  // made at the first run, kept
  std::vector<std::unique_ptr<TCvxAccessor>> Readers;  // made and dropped at the runs
  // A change the other process may be refused while this session has the
  // table open; the runs must agree with a fresh statement either way.
  const auto MayRunInAnotherProcess = [&](const std::string& Sql) {
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      {
        TOtherSession Other(Db.Location);
        Other.Run(Sql);
      }
      ::_exit(0);
    }
    int Status = -1;
    ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
    ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  };
  const auto Count = [&](int32_t Id) {
    return static_cast<int32_t>(Db.Query("SELECT id FROM k WHERE id = " + std::to_string(Id)).size());
  };
  const int32_t Values[] = {2, 5, 7, 3, 40, 6, 1, 8, 4, 2};
  for (int32_t Turn = 0; Turn < static_cast<int32_t>(std::size(Values)); ++Turn) {
    const int32_t V = Values[Turn];
    SCOPED_TRACE("run " + std::to_string(Turn) + " for " + std::to_string(V));
    if (Turn > 0) {
      // The other process's turn: the rows of this run's value changed, the
      // rows after it deleted, a row of the value inserted; at every third
      // turn an index made, dropped at the next.
      const std::string Id = std::to_string(V), Next = std::to_string(V + 1), Tag = std::to_string(Turn);
      RunInAnotherProcess("UPDATE k SET n = n + 10, tip = 'u" + Tag + "' WHERE id = " + Id, Count(V));
      RunInAnotherProcess("DELETE FROM k WHERE id = " + Next, Count(V + 1));
      RunInAnotherProcess("INSERT INTO k VALUES (" + Id + ", 'r" + Tag + "', 'memo', " + Tag + ")", 1);
      if (Turn % 3 == 0) MayRunInAnotherProcess("CREATE INDEX kn ON k (n)");
      if (Turn % 3 == 1) MayRunInAnotherProcess("DROP INDEX k.kn");
    }
    if (Turn == 5) {
      // The handle after a refused value.
      EXPECT_LT(Point->SetParamValue(u"v", u"no number", 0), 0);
      EXPECT_LT(Range->SetParamValue(u"v", u"no number", 0), 0);
    }
    const std::u16string Text = Utf8ToUtf16(std::to_string(V));
    const std::pair<TCvxStatement*, const std::string*> Statements[] = {{Point.get(), &PointSql},
                                                                         {Range.get(), &RangeSql}};
    for (const auto& [Statement, Sql] : Statements) {
      ASSERT_EQ(Statement->SetParamValue(u"v", Text.c_str(), 0), 0) << Db.Error();
      ASSERT_GE(Statement->Execute(), 0) << Db.Error();
      const TRows Fresh = Db.Query(Literal(*Sql, V));
      // Two readers made, one of an earlier run dropped between them, the
      // oldest or the newest left dropped after.
      Readers.push_back(std::make_unique<TCvxAccessor>(Result(*Statement), u"TestRead"));
      EXPECT_EQ(WalkAll(*Readers.back()), Fresh);
      if (Readers.size() > 2) Readers.erase(Turn % 2 == 0 ? Readers.begin() : Readers.end() - 2);
      Readers.push_back(std::make_unique<TCvxAccessor>(Result(*Statement), u"TestRead"));
      EXPECT_EQ(WalkAll(*Readers.back()), Fresh);
      EXPECT_EQ(TSqlTestDb::ReadRows(*Result(*Statement), Statement->ResultIndexNo()), Fresh);
      Readers.erase(Turn % 2 == 0 ? Readers.begin() : Readers.end() - 1);
      if (Turn == 0) Holders.push_back(std::make_unique<TCvxAccessor>(Result(*Statement), u"TestHold"));
    }
    // Each holder walks its result as it stands now, and ends on its last row.
    for (size_t H = 0; H < Holders.size(); ++H)
      EXPECT_EQ(WalkAll(*Holders[H]), Db.Query(Literal(H == 0 ? PointSql : RangeSql, V))) << H;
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

// A parameter compared with a column of each integer width (so typed after
// it), run again with values, NULL and the width's extremes in turn: every
// run finds what the literal query finds, never the value of the run before.
TEST_F(SqlPreparedRerun, IntegerParametersOfEveryWidthTakeEachRunsValue) {
  ASSERT_EQ(Db.Run("CREATE TABLE w (b BYTE, s SMALLINT, i INTEGER, g BIGINT)"), 0) << Db.Error();
  const char* Rows[] = {"3, 3, 3, 3", "0, -32768, -2147483648, -9223372036854775807", "255, 32767, 2147483647, 255",
                        "NULL, NULL, NULL, NULL", "8, 8, 8, 9223372036854775807"};
  for (const char* Row : Rows) ASSERT_EQ(Db.Run(std::string("INSERT INTO w VALUES (") + Row + ")"), 1) << Db.Error();
  for (const char* Index : {"CREATE INDEX wb ON w (b)", "CREATE INDEX wg ON w (g)"}) ASSERT_EQ(Db.Run(Index), 0);
  const struct {
    const char* Column;
    TCvxColumnType Type;
    std::vector<const char*> Values;  // nullptr: NULL
  } Widths[] = {
      {"b", ctByte, {"3", nullptr, "8", "0", "255", nullptr, "3"}},
      {"s", ctInt16, {"3", nullptr, "-32768", "32767", "8", "3"}},
      {"i", ctLongInt, {"3", nullptr, "-2147483648", "2147483647", nullptr, "3"}},
      {"g", ctInt64, {"3", nullptr, "9223372036854775807", "255", "-9223372036854775807", "3"}},
  };
  for (const auto& W : Widths) {
    const std::string Select = std::string("SELECT b, s, i, g FROM w WHERE ") + W.Column + " = ";
    auto Statement = std::make_unique<TCvxStatement>(Db.Catalog);
    Statement->RequestedCursorType = tctStatic;
    ASSERT_EQ(Statement->SetText(Utf8ToUtf16(Select + ":p")), 0) << Db.Error();
    ASSERT_EQ(Statement->AddParameter(u"p", W.Type, 0), 0);
    ASSERT_EQ(Statement->Prepare(), 0) << Db.Error();
    for (const char* Value : W.Values) {
      SCOPED_TRACE(std::string(W.Column) + " = " + (Value ? Value : "NULL"));
      const std::u16string Text = Value ? Utf8ToUtf16(Value) : u"";
      ASSERT_EQ(Statement->SetParamValue(u"p", Value ? Text.c_str() : nullptr, Value ? 0 : -1), 0) << Db.Error();
      ASSERT_GE(Statement->Execute(), 0) << Db.Error();
      const TRows Fresh = Db.Query(Select + (Value ? Value : "NULL"));
      EXPECT_EQ(TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Statement->ResultRltnIdx()), Statement->ResultIndexNo()),
                Fresh);
      if (Value) {
        EXPECT_FALSE(Fresh.empty());
      }
    }
  }
}

// A point read of every integer width, through ascending and descending
// indexes of one and two levels, with parameters of the column's own type
// and of a wider one, prepared once and run again while another process
// inserts, renames and deletes rows of the value of the next run: each run
// gives the rows a fresh statement with the literals gives.
TEST_F(SqlPreparedRerun, APointReadOfEveryIntegerWidthShowsAnotherProcesssChangesOfEachRun) {
  ASSERT_EQ(Db.Run("CREATE TABLE p (b BYTE, s SMALLINT, i INTEGER, g BIGINT, t VARCHAR(10))"), 0) << Db.Error();
  const char* Rows[] = {"3, 3, 3, 3, 'a'", "0, -32768, -2147483648, -9223372036854775807, 'b'",
                        "255, 32767, 2147483647, 9223372036854775807, 'c'", "NULL, NULL, NULL, NULL, 'd'",
                        "3, 3, 4, 3, 'e'", "8, -1, -1, -1, 'f'"};
  for (const char* Row : Rows) ASSERT_EQ(Db.Run(std::string("INSERT INTO p VALUES (") + Row + ")"), 1) << Db.Error();
  for (const char* Index : {"CREATE INDEX pb ON p (b DESC)", "CREATE INDEX ps ON p (s)", "CREATE INDEX pi ON p (i DESC)",
                            "CREATE INDEX pgi ON p (g, i DESC)"})
    ASSERT_EQ(Db.Run(Index), 0) << Db.Error();
  struct TParameter {
    const char* Column;
    TCvxColumnType Type;
  };
  const struct {
    std::vector<TParameter> Parameters;
    std::vector<const char*> Values;  // one per parameter and run; nullptr: NULL
  } Cases[] = {
      {{{"b", ctByte}}, {"3", "255", nullptr, "0", "3", "8"}},
      {{{"b", ctInt64}}, {"3", "255", "8", nullptr}},
      {{{"s", ctInt16}}, {"3", "-32768", "32767", nullptr, "-1", "3"}},
      {{{"s", ctLongInt}}, {"3", "32767", nullptr, "-1"}},
      {{{"i", ctLongInt}}, {"4", "-2147483648", "2147483647", nullptr, "3", "-1", "4"}},
      {{{"i", ctInt64}}, {"3", "2147483647", nullptr, "4"}},
      {{{"g", ctInt64}}, {"3", "9223372036854775807", "-9223372036854775807", nullptr, "-1", "3"}},
      {{{"g", ctLongInt}}, {"3", "-1", nullptr, "3"}},
      {{{"g", ctInt64}, {"i", ctLongInt}}, {"3", "4", "3", "3", "-1", "-1", nullptr, "4", "3", nullptr, "3", "4"}},
  };
  int32_t Tag = 0;
  for (const auto& Case : Cases) {
    std::string Where, Columns;
    for (const TParameter& P : Case.Parameters) {
      Where += std::string(Where.empty() ? "" : " AND ") + P.Column + " = %" + P.Column;
      Columns += std::string(P.Column) + ", ";
    }
    const auto With = [&](const std::string& Text, const std::vector<std::string>& Values) {
      std::string Out = Text;
      for (size_t K = 0; K < Case.Parameters.size(); ++K)
        Out.replace(Out.find(std::string("%") + Case.Parameters[K].Column), 1 + std::strlen(Case.Parameters[K].Column),
                    Values[K]);
      return Out;
    };
    std::vector<std::string> Names;
    for (size_t K = 0; K < Case.Parameters.size(); ++K) Names.push_back(":p" + std::to_string(K));
    const std::string Select = "SELECT b, s, i, g, t FROM p WHERE ";
    auto Statement = std::make_unique<TCvxStatement>(Db.Catalog);
    Statement->RequestedCursorType = tctStatic;
    ASSERT_EQ(Statement->SetText(Utf8ToUtf16(Select + With(Where, Names))), 0) << Db.Error();
    for (size_t K = 0; K < Case.Parameters.size(); ++K)
      ASSERT_EQ(Statement->AddParameter(Utf8ToUtf16("p" + std::to_string(K)), Case.Parameters[K].Type, 0), 0);
    ASSERT_EQ(Statement->Prepare(), 0) << Db.Error();
    const size_t Width = Case.Parameters.size();
    for (size_t Run = 0; Run * Width < Case.Values.size(); ++Run) {
      std::vector<std::string> Literals;
      for (size_t K = 0; K < Width; ++K) {
        const char* Value = Case.Values[Run * Width + K];
        Literals.push_back(Value ? Value : "NULL");
      }
      SCOPED_TRACE(With(Where, Literals));
      // The other process's turn: a row of this run's values, the row of the
      // run before renamed, the row of two runs before deleted.
      ++Tag;
      std::string Inserted;
      for (const std::string& V : Literals) Inserted += V + ", ";
      RunInAnotherProcess("INSERT INTO p (" + Columns + "t) VALUES (" + Inserted + "'r" + std::to_string(Tag) + "')", 1);
      if (Run >= 1) RunInAnotherProcess("UPDATE p SET t = 'u" + std::to_string(Tag - 1) + "' WHERE t = 'r" +
                                            std::to_string(Tag - 1) + "'",
                                        1);
      if (Run >= 2) RunInAnotherProcess("DELETE FROM p WHERE t = 'u" + std::to_string(Tag - 2) + "'", 1);
      for (size_t K = 0; K < Width; ++K) {
        const char* Value = Case.Values[Run * Width + K];
        const std::u16string Text = Value ? Utf8ToUtf16(Value) : u"";
        ASSERT_EQ(Statement->SetParamValue(Utf8ToUtf16("p" + std::to_string(K)), Value ? Text.c_str() : nullptr,
                                           Value ? 0 : -1),
                  0)
            << Db.Error();
      }
      ASSERT_GE(Statement->Execute(), 0) << Db.Error();
      const TRows Fresh = Db.Query(Select + With(Where, Literals));
      EXPECT_EQ(TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Statement->ResultRltnIdx()), Statement->ResultIndexNo()),
                Fresh);
      // The row just inserted is among them unless some value is NULL.
      if (std::find(Literals.begin(), Literals.end(), "NULL") == Literals.end()) {
        const std::string Suffix = "|r" + std::to_string(Tag);
        EXPECT_NE(std::find_if(Fresh.begin(), Fresh.end(),
                               [&](const std::string& Row) {
                                 return Row.size() >= Suffix.size() &&
                                        Row.compare(Row.size() - Suffix.size(), std::string::npos, Suffix) == 0;
                               }),
                  Fresh.end());
      }
    }
  }
}

// A range read of every integer width, through ascending and descending
// indexes of one and two levels, bounded by a parameter and an operation on
// it, of the column's own type, a narrower, a wider and a fractional one,
// at the limits of the column's width and beyond them, and NULL; prepared
// once and run again while another process inserts, renames and deletes
// rows of the range of the next run. Each run gives the rows a fresh
// statement with the literals gives, and, in any order, the rows a scan
// that uses no index finds.
TEST_F(SqlPreparedRerun, ARangeReadOfEveryIntegerWidthShowsAnotherProcesssChangesOfEachRun) {
  ASSERT_EQ(Db.Run("CREATE TABLE r (b BYTE, s SMALLINT, i INTEGER, g BIGINT, t VARCHAR(10))"), 0) << Db.Error();
  const char* Rows[] = {"3, 3, 3, 3, 'a'", "0, -32768, -2147483648, -9223372036854775807, 'b'",
                        "255, 32767, 2147483647, 9223372036854775807, 'c'", "NULL, NULL, NULL, NULL, 'd'",
                        "4, 4, 4, 3, 'e'", "254, -1, -1, -1, 'f'", "1, 32766, 2147483646, 3, 'g'"};
  for (const char* Row : Rows) ASSERT_EQ(Db.Run(std::string("INSERT INTO r VALUES (") + Row + ")"), 1) << Db.Error();
  for (const char* Index : {"CREATE INDEX rb ON r (b DESC)", "CREATE INDEX rs ON r (s)", "CREATE INDEX ri ON r (i DESC)",
                            "CREATE INDEX rgi ON r (g, i DESC)"})
    ASSERT_EQ(Db.Run(Index), 0) << Db.Error();
  const struct {
    const char* Where;  // %p: the parameter
    TCvxColumnType Type;
    std::vector<const char*> Values;  // one per run; nullptr: NULL
  } Cases[] = {
      {"i >= %p AND i < %p + 3", ctLongInt, {"2", "2147483645", "-2147483648", nullptr, "-3", "2"}},
      {"i > %p AND i <= %p + 2", ctInt64, {"2147483645", "2147483647", "-2147483650", "-2", nullptr, "2147483648"}},
      {"i >= %p - 1 AND i <= %p + 0", ctInt16, {"4", "-32768", "0", nullptr, "32767"}},
      {"i >= %p AND i < %p + 2", ctFloat, {"2.5", "3.5", "-0.5", "2147483646.5", nullptr, "-2147483648.6"}},
      {"b >= %p - 1 AND b < %p + 2", ctInt16, {"254", "0", "-1", "256", nullptr, "3"}},
      {"b > %p AND b <= %p", ctByte, {"3", "255", "0", nullptr}},
      {"s >= %p AND s <= %p + 1", ctLongInt, {"32766", "-32768", "40000", "-40000", nullptr, "-1"}},
      {"s > %p AND s < %p + 5", ctInt64, {"-32770", "32766", "2", nullptr}},
      {"g >= %p AND g < %p + 4", ctInt64, {"2", "-9223372036854775807", "9223372036854775800", nullptr, "-2"}},
      {"g >= %p AND g < %p + 4", ctLongInt, {"2", "-1", nullptr, "2147483647"}},
      {"g = 3 AND i >= %p AND i < %p + 2", ctLongInt, {"3", "2147483645", "-1", nullptr, "4"}},
      {"g >= %p AND g <= %p + 1 AND i < 4", ctInt64, {"2", "-2", nullptr, "3"}},
  };
  // The parameter's value as a literal of each column's width where it has
  // one (rounded), else NULL, for the row the other process inserts.
  const auto ColumnLiteral = [](const char* Value, int64_t Min, int64_t Max) -> std::string {
    if (!Value) return "NULL";
    const long double N = std::nearbyint(std::strtold(Value, nullptr));
    if (N < Min || N > Max) return "NULL";
    return std::to_string(static_cast<int64_t>(N));
  };
  int32_t Tag = 0, Found = 0, Refused = 0;
  for (const auto& Case : Cases) {
    const auto With = [&](const std::string& Text, const std::string& Value) {
      std::string Out = Text;
      for (size_t At = Out.find("%p"); At != std::string::npos; At = Out.find("%p", At + Value.size()))
        Out.replace(At, 2, Value);
      return Out;
    };
    const std::string Select = "SELECT b, s, i, g, t FROM r WHERE ";
    auto Statement = std::make_unique<TCvxStatement>(Db.Catalog);
    Statement->RequestedCursorType = tctStatic;
    ASSERT_EQ(Statement->SetText(Utf8ToUtf16(Select + With(Case.Where, ":p"))), 0) << Db.Error();
    ASSERT_EQ(Statement->AddParameter(u"p", Case.Type, 0), 0);
    ASSERT_EQ(Statement->Prepare(), 0) << Db.Error();
    for (const char* Value : Case.Values) {
      const std::string Literal = Value ? Value : "NULL";
      SCOPED_TRACE(With(Case.Where, Literal));
      // The other process's turn: a row of this run's value, the row of the
      // run before renamed, the row of two runs before deleted.
      ++Tag;
      RunInAnotherProcess("INSERT INTO r VALUES (" + ColumnLiteral(Value, 0, 255) + ", " +
                              ColumnLiteral(Value, INT16_MIN, INT16_MAX) + ", " +
                              ColumnLiteral(Value, INT32_MIN, INT32_MAX) + ", " +
                              ColumnLiteral(Value, INT64_MIN + 1, INT64_MAX) + ", 'r" + std::to_string(Tag) + "')",
                          1);
      if (Tag >= 2)
        RunInAnotherProcess("UPDATE r SET t = 'u" + std::to_string(Tag - 1) + "' WHERE t = 'r" +
                                std::to_string(Tag - 1) + "'",
                            1);
      if (Tag >= 3) RunInAnotherProcess("DELETE FROM r WHERE t = 'u" + std::to_string(Tag - 2) + "'", 1);
      const std::u16string Text = Value ? Utf8ToUtf16(Value) : u"";
      // A value beyond the parameter's type is refused when it is set.
      if (Statement->SetParamValue(u"p", Value ? Text.c_str() : nullptr, Value ? Case.Type : -1) != 0) {
        ++Refused;
        continue;
      }
      const int32_t Executed = Statement->Execute();
      const TRows Got = Executed < 0 ? TRows{"error " + std::to_string(Executed) + ": " + Db.Error()}
                                     : TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Statement->ResultRltnIdx()),
                                                            Statement->ResultIndexNo());
      EXPECT_EQ(Got, Db.Query(Select + With(Case.Where, Literal)));
      // The scan compares each column plus zero, which no index serves.
      std::string Scan = With(Case.Where, Literal);
      for (const char* Column : {"b", "s", "i", "g"})
        for (size_t At = Scan.find(std::string(Column) + " "); At != std::string::npos;
             At = Scan.find(std::string(Column) + " ", At + 8))
          Scan.replace(At, 1, std::string("(") + Column + " + 0)");
      TRows Scanned = Db.Query(Select + Scan), Sorted = Got;
      std::sort(Scanned.begin(), Scanned.end());
      std::sort(Sorted.begin(), Sorted.end());
      EXPECT_EQ(Sorted, Scanned) << Scan;
      Found += static_cast<int32_t>(Got.size());
    }
  }
  EXPECT_GE(Found, 40);
  EXPECT_LE(Refused, 10);
}

namespace {

// Another process whose session runs one turn of changes whenever the test
// asks, through two pipes: the test sends four numbers and waits for the
// byte back; the process ends when the test ends the turns.
class TOtherProcessTurns {
 public:
  // Turn: the changes of one turn; true when each of them went through.
  using TTurn = std::function<bool(TOtherSession&, const int32_t (&)[4])>;
  TOtherProcessTurns(const std::u16string& Location, const TTurn& Turn) {
    int ToChild[2], FromChild[2];
    if (::pipe(ToChild) != 0 || ::pipe(FromChild) != 0 || (FPid = ::fork()) < 0)
      throw std::runtime_error("no process for the turns");
    if (FPid == 0) {
      ::close(ToChild[1]);
      ::close(FromChild[0]);
      bool Failed = false;
      {
        TOtherSession Other(Location);
        int32_t Ids[4];
        while (::read(ToChild[0], Ids, sizeof Ids) == static_cast<ssize_t>(sizeof Ids)) {
          Failed = !Turn(Other, Ids) || Failed;
          const char Done = Failed ? 1 : 0;
          if (::write(FromChild[1], &Done, 1) != 1) break;
        }
      }
      ::_exit(Failed ? 1 : 0);
    }
    ::close(ToChild[0]);
    ::close(FromChild[1]);
    FTo = ToChild[1];
    FFrom = FromChild[0];
  }
  ~TOtherProcessTurns() { End(); }
  TOtherProcessTurns(const TOtherProcessTurns&) = delete;
  TOtherProcessTurns& operator=(const TOtherProcessTurns&) = delete;

  // One turn; true when it and every turn before went through.
  bool Run(const int32_t (&Ids)[4]) {
    char Done = 1;
    return ::write(FTo, Ids, sizeof Ids) == static_cast<ssize_t>(sizeof Ids) && ::read(FFrom, &Done, 1) == 1 &&
           Done == 0;
  }
  // Ends the turns and the process; true when it ended well.
  bool End() {
    if (FPid <= 0) return FEnded;
    ::close(FTo);
    int Status = -1;
    FEnded = ::waitpid(FPid, &Status, 0) == FPid && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
    ::close(FFrom);
    FPid = -1;
    return FEnded;
  }

 private:
  pid_t FPid = -1;
  int FTo = -1, FFrom = -1;
  bool FEnded = false;
};

// The accessor's current row as its columns' texts joined by "|", a null
// column as "null".
std::string RowAsText(TCvxAccessor& A, TCvxRelation& Result) {
  std::string Line;
  for (int32_t C = 1; C <= Result.ColumnCount(); ++C) {
    std::u16string Value;
    if (A.GetAsString(C, Value) == 0) Value = u"null";
    Line += (C > 1 ? "|" : "") + Utf16ToUtf8(Value);
  }
  return Line;
}

// Reads the rows of a prepared range of the ids 1 to 12 (:v = 1; run 1 runs
// it once before, as a prepared re-run) while, by turns, another process and
// another session of this one make Change before every row read: the row
// about to be read takes the next case, every third turn deletes the row
// after it (its number takes the table's last record), every turn inserts a
// row outside the range. Every row left reads as LineOf gives its case.
void ReadRangeBetweenOtherTurns(TSqlTestDb& Db, TCvxStatement& Statement, int32_t Run,
                                const TOtherProcessTurns::TTurn& Change,
                                const std::function<std::string(int32_t, size_t)>& LineOf) {
  ASSERT_EQ(Statement.SetParamValue(u"v", u"1", 0), 0) << Db.Error();
  if (Run == 1) {
    ASSERT_GE(Statement.Execute(), 0) << Db.Error();  // a run before, as a prepared re-run
  }
  TOtherProcessTurns Other(Db.Location, Change);
  TOtherSession Near(Db.Location);
  ASSERT_GE(Statement.Execute(), 0) << Db.Error();
  TCvxRelation* Result = Db.Catalog->GetRelation(Statement.ResultRltnIdx());
  ASSERT_NE(Result, nullptr);
  std::vector<int32_t> Ahead;
  for (const std::string& Row : TSqlTestDb::ReadRows(*Result, 255)) Ahead.push_back(std::stoi(Row));
  ASSERT_EQ(Ahead.size(), 12u);
  std::set<int32_t> Deleted;
  size_t Next = 0;  // into Ahead: the row to be read next
  int32_t Turns = 0;
  TRows Read, Expected;
  const auto Turn = [&] {
    while (Next < Ahead.size() && Deleted.count(Ahead[Next])) ++Next;
    if (Next >= Ahead.size()) return;
    size_t After = Next + 1;
    while (After < Ahead.size() && Deleted.count(Ahead[After])) ++After;
    const int32_t Id = Ahead[Next];
    const size_t Case = static_cast<size_t>(Turns + Run);
    const int32_t Ids[4] = {Id, static_cast<int32_t>(Case), Turns % 3 == 0 && After < Ahead.size() ? Ahead[After] : 0,
                            50 + Turns};
    if (Turns % 2 == 0) {
      ASSERT_TRUE(Other.Run(Ids));
    } else {
      ASSERT_TRUE(Change(Near, Ids));
    }
    if (Ids[2] > 0) Deleted.insert(Ids[2]);
    Expected.push_back(LineOf(Id, Case));
    ++Next;
    ++Turns;
  };
  TCvxAccessor A(Result, u"TestRead");
  Turn();
  for (int16_t R = A.First(); R == 0; R = A.Next()) {
    Read.push_back(RowAsText(A, *Result));
    Turn();
  }
  EXPECT_TRUE(Other.End());
  EXPECT_EQ(Read, Expected);
  EXPECT_EQ(Read.size(), Ahead.size() - Deleted.size());
}

}  // namespace

// Another process changes the tables between the run's walk and the reading
// of its rows, taking turns at every row read: before each row it raises n
// of the row about to be read, every other turn deletes the row after it (a
// delete fills the freed record number with the table's last record), and
// deletes a row already read, by turns the one just read and the first one
// left (after the last row too). A range, a sorted and a top-n result and
// joins, each run twice and read forward and backward, must show every row
// left once, whole, as it stands when read, and never a deleted one, and
// stay on the last row read; a join also loses the rows of a joined record
// deleted at the first turn, a left outer join shows nulls for it; marks on
// every row stay on their rows. A grouping shows the rows as its walk found
// them.
TEST_F(SqlPreparedRerun, RowsReadAfterTheWalkShowAnotherProcesssChangesOfEachStep) {
  ASSERT_EQ(Db.Run("CREATE TABLE c (t VARCHAR(20), label VARCHAR(20))"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX ct ON c (t)"), 0) << Db.Error();
  const struct {
    const char16_t* Sql;
    bool Deletes;    // rows of k, every other turn
    bool DropsTip1;  // the row of c for 'tip1', at the first turn: 'tip2' takes its record
    bool AsWalked;   // the rows as the walk found them
    bool KeepsOuter = false;  // a row losing 'tip1' shows a null label, as a fresh run does
  } Statements[] = {
      {u"SELECT id, n FROM k WHERE id >= :v AND id < :v + 8", true, false, false},
      {u"SELECT id, n FROM k WHERE id >= :v ORDER BY id DESC", true, false, false},
      {u"SELECT TOP 6 id, n FROM k WHERE id >= :v ORDER BY id DESC", true, false, false},
      {u"SELECT TOP 6 id, n FROM k WHERE id >= :v ORDER BY n DESC, id", true, false, false},
      {u"SELECT k.id, k.n, c.label FROM k, c WHERE k.tip = c.t AND k.id >= :v", true, false, false},
      {u"SELECT k.id, k.n, c.label FROM k, c WHERE k.tip = c.t AND k.id >= :v ORDER BY c.label DESC, k.id", false,
       true, false},
      {u"SELECT id, MAX(n) FROM k WHERE id >= :v GROUP BY id", true, false, true},
      {u"SELECT k.id, k.n, c.label FROM k LEFT JOIN c ON k.tip = c.t AND k.id >= :v", true, true, false, true},
  };
  for (const auto& [Sql, Deletes, DropsTip1, AsWalked, KeepsOuter] : Statements) {
    for (int32_t Run = 0; Run < 4; ++Run) {
      const bool Backward = Run >= 2;
      SCOPED_TRACE(Utf16ToUtf8(Sql) + " run " + std::to_string(Run % 2) + (Backward ? " backward" : ""));
      Db.Run("DELETE FROM k");
      Db.Run("DELETE FROM c");
      for (int32_t I = 1; I <= 8; ++I)
        ASSERT_EQ(Db.Run("INSERT INTO k VALUES (" + std::to_string(I) + ", 'tip" + std::to_string(I % 3) +
                         "', 'm', " + std::to_string(I) + ")"),
                  1)
            << Db.Error();
      for (int32_t I = 0; I < 3; ++I)
        ASSERT_EQ(Db.Run("INSERT INTO c VALUES ('tip" + std::to_string(I) + "', 'label" + std::to_string(I) + "')"),
                  1);
      auto Statement = Prepare(Sql, true);
      ASSERT_EQ(Statement->SetParamValue(u"v", u"1", 0), 0) << Db.Error();
      if (Run % 2 == 1) {
        ASSERT_GE(Statement->Execute(), 0) << Db.Error();  // a run before, as a prepared re-run
      }
      // Per turn: the id to raise (0: none), the id to delete (0: none),
      // whether to drop 'tip1' and a read id to delete (0: none).
      TOtherProcessTurns Other(Db.Location, [](TOtherSession& Session, const int32_t (&Ids)[4]) {
        bool Done = true;
        if (Ids[0] > 0 && Session.Run("UPDATE k SET n = n + 100 WHERE id = " + std::to_string(Ids[0])) != 1) Done = false;
        if (Ids[1] > 0 && Session.Run("DELETE FROM k WHERE id = " + std::to_string(Ids[1])) != 1) Done = false;
        if (Ids[2] > 0 && Session.Run("DELETE FROM c WHERE t = 'tip1'") != 1) Done = false;
        if (Ids[3] > 0 && Session.Run("DELETE FROM k WHERE id = " + std::to_string(Ids[3])) != 1) Done = false;
        return Done;
      });
      ASSERT_GE(Statement->Execute(), 0) << Db.Error();
      TCvxRelation* Result = Db.Catalog->GetRelation(Statement->ResultRltnIdx());
      ASSERT_NE(Result, nullptr);
      // The rows the walk found, in order; the turns change them ahead of the reading.
      TRows Walked = TSqlTestDb::ReadRows(*Result, Statement->ResultIndexNo());
      const TRows InRowOrder = Walked;
      if (Backward) std::reverse(Walked.begin(), Walked.end());
      std::vector<int32_t> Ahead;
      for (const std::string& Row : Walked) Ahead.push_back(std::stoi(Row));
      ASSERT_GE(Ahead.size(), 5u);
      std::set<int32_t> Deleted;
      TRows Read, Expected;
      TCvxAccessor A(Result, u"TestRead");
      if (Statement->ResultIndexNo() < 255) A.SetAccess(tatIndex, Statement->ResultIndexNo(), false);
      for (int32_t RecNo = 1; RecNo <= static_cast<int32_t>(Walked.size()); ++RecNo) A.Bookmarks().Append(RecNo);
      size_t Next = 0;  // into Ahead: the row to be read next
      const auto Send = [&](const int32_t (&Ids)[4]) {
        ASSERT_TRUE(Other.Run(Ids));
        if (Ids[1] > 0) Deleted.insert(Ids[1]);
        if (Ids[3] > 0) Deleted.insert(Ids[3]);
        if (Ids[2] > 0 && !KeepsOuter)
          for (int32_t Gone : Ahead)
            if (Gone % 3 == 1) Deleted.insert(Gone);
      };
      bool Ended = false;
      const auto Turn = [&] {
        while (!AsWalked && Next < Ahead.size() && Deleted.count(Ahead[Next])) ++Next;
        if (Next >= Ahead.size()) {
          // After the last row: the first row left goes, once.
          size_t First = 0;
          while (First < Ahead.size() && Deleted.count(Ahead[First])) ++First;
          if (!Ended && Deletes && !AsWalked && First < Ahead.size()) Send({0, 0, 0, Ahead[First]});
          Ended = true;
          return;
        }
        size_t After = Next + 1;
        while (After < Ahead.size() && Deleted.count(Ahead[After])) ++After;
        const int32_t Id = Ahead[Next];
        // A row read and not yet deleted: the one just read or the first one.
        size_t Passed = Next % 2 == 1 ? Next - 1 : 0;
        while (Passed < Next && Deleted.count(Ahead[Passed])) ++Passed;
        Send({Deleted.count(Id) ? 0 : Id, After < Ahead.size() && Next % 2 == 0 && Deletes ? Ahead[After] : 0,
              DropsTip1 && Next == 0 ? 1 : 0, Passed < Next && Deletes ? Ahead[Passed] : 0});
        const bool NullLabel = KeepsOuter && Id % 3 == 1;
        if (AsWalked)
          Expected.push_back(Walked[Next]);
        else
          Expected.push_back(std::to_string(Id) + "|" + std::to_string(Id + 100) +
                             (Result->ColumnCount() > 2 ? NullLabel ? "|" : "|label" + std::to_string(Id % 3) : ""));
        ++Next;
      };
      const auto LineOf = [&] {
        std::string Line;
        for (int32_t C = 1; C <= Result->ColumnCount(); ++C) {
          std::u16string Value;
          A.GetAsString(C, Value);
          Line += (C > 1 ? "|" : "") + Utf16ToUtf8(Value);
        }
        return Line;
      };
      Turn();
      for (int16_t R = Backward ? A.Last() : A.First(); R == 0; R = Backward ? A.Prior() : A.Next()) {
        Read.push_back(LineOf());
        Turn();
      }
      // The step past the end leaves the reader on the last row read, or,
      // when that one went after it, on the row that took its place.
      ASSERT_FALSE(Read.empty());
      const int32_t Left = Result->RecordCount();
      EXPECT_EQ(A.RecordNo(), Left == 0 ? -1 : Backward ? 1 : Left);
      if (!Deleted.count(std::stoi(Read.back()))) {
        EXPECT_EQ(LineOf(), Read.back());
      }
      EXPECT_TRUE(Other.End());
      EXPECT_EQ(Read, Expected);
      EXPECT_EQ(Deleted.empty(), !Deletes && !DropsTip1);
      std::vector<int32_t> MarkedIds, LeftIds;
      for (int32_t Slot = A.Bookmarks().FindFirst(); Slot >= 0; Slot = A.Bookmarks().FindNext(Slot)) {
        ASSERT_EQ(A.GotoRecord(A.Bookmarks().GetItem(Slot)), 0);
        std::u16string Value;
        A.GetAsString(1, Value);
        MarkedIds.push_back(std::stoi(Utf16ToUtf8(Value)));
      }
      for (const std::string& Row : InRowOrder)
        if (AsWalked || !Deleted.count(std::stoi(Row))) LeftIds.push_back(std::stoi(Row));
      EXPECT_EQ(MarkedIds, LeftIds);
    }
  }
}

// The inner record of a join's rows read for an earlier row serves a later
// row only while it reads the same: after the third and the sixth row read,
// by turns another process and the session itself relabel every inner
// record, and each row shows the labels as they stand when it is read, in a
// first run and in prepared re-runs (whose inner walks are held, so the
// inner records are first read for the rows).
TEST_F(SqlPreparedRerun, InnerRecordsReadForEarlierRowsServeOnlyWhileTheyReadTheSame) {
  ASSERT_EQ(Db.Run("CREATE TABLE c (t VARCHAR(20), label VARCHAR(20))"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX ct ON c (t)"), 0) << Db.Error();
  for (int32_t I = 0; I < 3; ++I)
    ASSERT_EQ(Db.Run("INSERT INTO c VALUES ('tip" + std::to_string(I) + "', 'label')"), 1);
  for (int32_t I = 9; I <= 30; ++I)
    ASSERT_EQ(Db.Run("INSERT INTO k VALUES (" + std::to_string(I) + ", 'tip" + std::to_string(I % 3) + "', 'm', 0)"), 1);
  auto Statement = Prepare(u"SELECT k.id, c.label FROM k INNER JOIN c ON k.tip = c.t WHERE k.id >= :v", true);
  ASSERT_EQ(Statement->SetParamValue(u"v", u"1", 0), 0) << Db.Error();
  int32_t Turns = 0;
  std::string Label = "label";
  for (int32_t Run = 0; Run < 4; ++Run) {
    SCOPED_TRACE(Run);
    ASSERT_GE(Statement->Execute(), 0) << Db.Error();
    TCvxRelation* Result = Db.Catalog->GetRelation(Statement->ResultRltnIdx());
    ASSERT_NE(Result, nullptr);
    TCvxAccessor A(Result, u"TestRead");
    TRows Read, Expected;
    for (int16_t R = A.First(); R == 0; R = A.Next()) {
      std::u16string Id, Text;
      A.GetAsString(1, Id);
      A.GetAsString(2, Text);
      Read.push_back(Utf16ToUtf8(Id) + "|" + Utf16ToUtf8(Text));
      Expected.push_back(Utf16ToUtf8(Id) + "|" + Label);
      if (Read.size() % 10 != 0) continue;
      Label = "turn" + std::to_string(++Turns);
      const std::string Relabel = "UPDATE c SET label = '" + Label + "'";
      if (Turns % 2 == 0) {
        ASSERT_EQ(Db.Run(Relabel), 3) << Db.Error();
      } else {
        RunInAnotherProcess(Relabel, 3);
      }
    }
    EXPECT_EQ(Read.size(), 30u);
    EXPECT_EQ(Read, Expected);
  }
}

// The inner walks a prepared join holds serve its re-runs only while the
// inner table reads as when they were walked: between runs, by turns another
// process and the session delete the inner table's last record (its highest
// record number drops) and its first (the last moves into its place), add
// one and move one to another key; every re-run gives a fresh run's rows.
TEST_F(SqlPreparedRerun, AJoinsHeldInnerWalksServeReRunsOnlyWhileTheInnerTableReadsTheSame) {
  ASSERT_EQ(Db.Run("CREATE TABLE c (t VARCHAR(20), label VARCHAR(20))"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX ct ON c (t)"), 0) << Db.Error();
  for (const char* Row : {"'tip0', 'a0'", "'tip1', 'a1'", "'tip2', 'a2'", "'tip0', 'b0'", "'tip1', 'b1'", "'tip2', 'b2'"})
    ASSERT_EQ(Db.Run(std::string("INSERT INTO c VALUES (") + Row + ")"), 1) << Db.Error();
  const char* Sql = "SELECT k.id, c.label FROM k INNER JOIN c ON k.tip = c.t WHERE k.id >= 1";
  auto Statement = Prepare(u"SELECT k.id, c.label FROM k INNER JOIN c ON k.tip = c.t WHERE k.id >= :v", true);
  ASSERT_EQ(Statement->SetParamValue(u"v", u"1", 0), 0) << Db.Error();
  const auto Rerun = [&] {
    EXPECT_GE(Statement->Execute(), 0) << Db.Error();
    TCvxRelation* Result = Db.Catalog->GetRelation(Statement->ResultRltnIdx());
    return Result ? TSqlTestDb::ReadRows(*Result, Statement->ResultIndexNo()) : TRows{};
  };
  ASSERT_EQ(Rerun(), Db.Query(Sql));
  ASSERT_EQ(Rerun(), Db.Query(Sql));
  const struct {
    const char* Change;
    int32_t Rows;
  } Changes[] = {{"DELETE FROM c WHERE label = 'b2'", 1},
                 {"DELETE FROM c WHERE label = 'a0'", 1},
                 {"INSERT INTO c VALUES ('tip1', 'c1')", 1},
                 {"UPDATE c SET t = 'tip2' WHERE label = 'a1'", 1}};
  bool Other = true;
  for (const auto& C : Changes) {
    SCOPED_TRACE(C.Change);
    if (std::exchange(Other, !Other)) {
      RunInAnotherProcess(C.Change, C.Rows);
    } else {
      ASSERT_EQ(Db.Run(C.Change), C.Rows) << Db.Error();
    }
    EXPECT_EQ(Rerun(), Db.Query(Sql));
    EXPECT_EQ(Rerun(), Db.Query(Sql));
  }
}

// A prepared join with a parameter, whose inner range follows the outer
// row's field (its keys kept by the field's bytes), run again with the values
// in turn (NULL, a value no record has, one again after another): each run
// gives the literal query's rows, with another process and the session
// changing the table of the parameter between runs by turns, and with nothing
// changed at all.
TEST_F(SqlPreparedRerun, APreparedJoinWithAParameterGivesEachRunsRows) {
  ASSERT_EQ(Db.Run("CREATE TABLE c (t VARCHAR(20), n INTEGER, label VARCHAR(20))"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX ctn ON c (t, n)"), 0) << Db.Error();
  for (int32_t Tip = 0; Tip < 3; ++Tip)
    for (int32_t N = 1; N <= 3; ++N)
      ASSERT_EQ(Db.Run("INSERT INTO c VALUES ('tip" + std::to_string(Tip) + "', " + std::to_string(N) + ", 'l" +
                       std::to_string(Tip) + std::to_string(N) + "')"),
                1)
          << Db.Error();
  const std::string Select = "SELECT k.id, c.label FROM k INNER JOIN c ON k.tip = c.t WHERE c.n = ";
  auto Statement = Prepare(Utf8ToUtf16(Select + ":v"), true);
  const struct {
    const char16_t* Value;  // nullptr: NULL
    const char* Literal;
    const char* Change;  // before the run, or nullptr
    int32_t Rows;
  } Runs[] = {{u"1", "1", nullptr, 0},
              {u"2", "2", nullptr, 0},
              {u"2", "2", nullptr, 0},
              {u"3", "3", "UPDATE c SET n = 3 WHERE label = 'l01'", 1},
              {u"1", "1", "DELETE FROM c WHERE label = 'l11'", 1},
              {nullptr, "NULL", nullptr, 0},
              {u"9", "9", "INSERT INTO c VALUES ('tip2', 9, 'l29')", 1},
              {u"3", "3", nullptr, 0},
              {u"1", "1", "UPDATE c SET t = 'tip1' WHERE label = 'l21'", 1},
              {u"2", "2", nullptr, 0}};
  bool Other = true;
  for (const auto& R : Runs) {
    SCOPED_TRACE(R.Literal);
    if (R.Change && std::exchange(Other, !Other)) {
      RunInAnotherProcess(R.Change, R.Rows);
    } else if (R.Change) {
      ASSERT_EQ(Db.Run(R.Change), R.Rows) << Db.Error();
    }
    if (R.Value) {
      ASSERT_EQ(Statement->SetParamValue(u"v", R.Value, 0), 0) << Db.Error();
    } else {
      ASSERT_EQ(Statement->SetParamValue(u"v", nullptr, -1), 0) << Db.Error();
    }
    EXPECT_EQ(Run(*Statement), Db.Query(Select + R.Literal));
  }
}

// Another session deletes the inner records of a left outer join's rows
// after the run: a row whose outer record still has a partner goes, one whose
// outer record lost its last partner shows nulls for the inner side, as a
// fresh run of the statement gives them.
TEST_F(SqlPreparedRerun, ALeftJoinsRowsAfterAnotherSessionDeletedInnerRecordsAreThoseOfAFreshRun) {
  ASSERT_EQ(Db.Run("CREATE TABLE c (t VARCHAR(20), label VARCHAR(20))"), 0) << Db.Error();
  for (const char* Row : {"'tip1', 'one'", "'tip2', 'two'", "'tip1', 'uno'", "'tip0', 'zero'"})
    ASSERT_EQ(Db.Run(std::string("INSERT INTO c VALUES (") + Row + ")"), 1) << Db.Error();
  const char* Sql = "SELECT k.id, c.label FROM k LEFT JOIN c ON k.tip = c.t";
  auto Statement = Prepare(Utf8ToUtf16(Sql), false);
  ASSERT_GE(Statement->Execute(), 0) << Db.Error();
  TCvxRelation* Result = Db.Catalog->GetRelation(Statement->ResultRltnIdx());
  ASSERT_NE(Result, nullptr);
  const auto Sorted = SortedRows;
  ASSERT_EQ(Sorted(TSqlTestDb::ReadRows(*Result, Statement->ResultIndexNo())), Sorted(Db.Query(Sql)));
  TOtherSession Other(Db.Location);
  for (const char* Label : {"uno", "one", "two"}) {
    SCOPED_TRACE(Label);
    ASSERT_EQ(Other.Run(std::string("DELETE FROM c WHERE label = '") + Label + "'"), 1);
    EXPECT_EQ(Sorted(TSqlTestDb::ReadRows(*Result, Statement->ResultIndexNo())), Sorted(Db.Query(Sql)));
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
    RunInAnotherProcess("UPDATE k SET n = n + 1000", 8);
    EXPECT_EQ(TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Range->ResultRltnIdx()), Range->ResultIndexNo()),
              Db.Query("SELECT id, n FROM k ORDER BY id"));
  }
}

// Another process deletes rows after the walk and before the first row is
// read: the first step lands on the first row left, or reports the end when
// none is left.
TEST_F(SqlPreparedRerun, TheFirstStepAfterAnotherProcesssDeletionTakesItIn) {
  auto Range = Prepare(u"SELECT id, n FROM k WHERE id >= :v AND id < :v + 8", true);
  ASSERT_EQ(Range->SetParamValue(u"v", u"1", 0), 0);
  const struct {
    const char* Where;
    std::vector<std::string> Left;
  } Cases[] = {{"id >= 1", {}}, {"id <= 3", {"4", "5", "6", "7", "8"}}, {"id >= 3", {"1", "2"}}};
  for (const auto& [Where, Left] : Cases) {
    SCOPED_TRACE(Where);
    ASSERT_GE(Db.Run("DELETE FROM k"), 0) << Db.Error();
    for (int32_t I = 1; I <= 8; ++I)
      ASSERT_EQ(Db.Run("INSERT INTO k VALUES (" + std::to_string(I) + ", 'tip', 'm', " + std::to_string(I) + ")"), 1);
    ASSERT_GE(Range->Execute(), 0) << Db.Error();
    RunInAnotherProcess(std::string("DELETE FROM k WHERE ") + Where, static_cast<int32_t>(8 - Left.size()));
    TCvxAccessor A(Db.Catalog->GetRelation(Range->ResultRltnIdx()), u"TestRead");
    std::vector<std::string> Read;
    const int16_t First = A.First();
    EXPECT_EQ(First == 0, !Left.empty());
    for (int16_t Step = First; Step == 0; Step = A.Next()) {
      std::u16string Id;
      A.GetAsString(1, Id);
      Read.push_back(Utf16ToUtf8(Id));
    }
    EXPECT_EQ(Read, Left);
  }
}

// Another process deletes, updates and inserts between every step of a walk
// (a record moves into each number freed, an insert takes the number the moved
// record left): each step lands on the next row left, read as it is now and
// never as the inserted record; the rows left read as a fresh statement reads
// them.
TEST_F(SqlPreparedRerun, EachStepTakesInAnotherProcesssDeletesUpdatesAndInserts) {
  ASSERT_EQ(Db.Run("CREATE TABLE c (t VARCHAR(20), label VARCHAR(20))"), 0) << Db.Error();
  for (int32_t I = 0; I < 3; ++I)
    ASSERT_EQ(Db.Run("INSERT INTO c VALUES ('tip" + std::to_string(I) + "', 'label" + std::to_string(I) + "')"), 1);
  const std::string Statements[] = {"SELECT id, n FROM k WHERE id >= :v AND id < :v + 100",
                                    "SELECT k.id, k.n, c.label FROM k, c WHERE k.tip = c.t AND k.id >= :v"};
  for (const std::string& Sql : Statements) {
    for (int32_t Runs = 1; Runs <= 2; ++Runs) {
      SCOPED_TRACE(Sql + ", runs " + std::to_string(Runs));
      ASSERT_GE(Db.Run("DELETE FROM k"), 0) << Db.Error();
      for (int32_t I = 1; I <= 12; ++I)
        ASSERT_EQ(Db.Run("INSERT INTO k VALUES (" + std::to_string(I) + ", 'tip" + std::to_string(I % 3) + "', 'm', " +
                         std::to_string(I) + ")"),
                  1);
      auto Statement = Prepare(Utf8ToUtf16(Sql), true);
      ASSERT_EQ(Statement->SetParamValue(u"v", u"1", 0), 0) << Db.Error();
      for (int32_t Run = 0; Run < Runs; ++Run) ASSERT_GE(Statement->Execute(), 0) << Db.Error();
      TCvxRelation* Result = Db.Catalog->GetRelation(Statement->ResultRltnIdx());
      ASSERT_NE(Result, nullptr);
      std::vector<int32_t> Ahead;
      for (const std::string& Row : TSqlTestDb::ReadRows(*Result, 255)) Ahead.push_back(std::stoi(Row));
      ASSERT_EQ(Ahead.size(), 12u);
      // Per turn: the id to raise, the ids to delete, the id to insert (0: none).
      TOtherProcessTurns Other(Db.Location, [](TOtherSession& Session, const int32_t (&Ids)[4]) {
        bool Done = true;
        if (Ids[0] > 0 && Session.Run("UPDATE k SET n = n + 100 WHERE id = " + std::to_string(Ids[0])) != 1) Done = false;
        for (const int32_t Gone : {Ids[1], Ids[2]})
          if (Gone > 0 && Session.Run("DELETE FROM k WHERE id = " + std::to_string(Gone)) != 1) Done = false;
        if (Ids[3] > 0 && Session.Run("INSERT INTO k VALUES (" + std::to_string(Ids[3]) + ", 'tip0', 'm', 0)") != 1)
          Done = false;
        return Done;
      });
      std::set<int32_t> Deleted;
      size_t Next = 0;  // into Ahead: the row to be read next
      TRows Read, Expected;
      const auto Turn = [&] {
        while (Next < Ahead.size() && Deleted.count(Ahead[Next])) ++Next;
        if (Next >= Ahead.size()) return;
        // Every other turn the row after the next one and the row read last
        // (its number takes the last record, whose number the insert takes).
        size_t After = Next + 1;
        while (After < Ahead.size() && Deleted.count(Ahead[After])) ++After;
        const int32_t Id = Ahead[Next];
        const bool Even = Read.size() % 2 == 0;
        const int32_t Ids[4] = {Id, After < Ahead.size() && Even ? Ahead[After] : 0,
                                Even && !Read.empty() ? std::stoi(Read.back()) : 0, 50 + static_cast<int32_t>(Next)};
        ASSERT_TRUE(Other.Run(Ids));
        Deleted.insert(Ids[1]);
        Deleted.insert(Ids[2]);
        Expected.push_back(std::to_string(Id) + "|" + std::to_string(Id + 100) +
                           (Result->ColumnCount() > 2 ? "|label" + std::to_string(Id % 3) : ""));
        ++Next;
      };
      TCvxAccessor A(Result, u"TestRead");
      Turn();
      for (int16_t R = A.First(); R == 0; R = A.Next()) {
        std::string Line;
        for (int32_t C = 1; C <= Result->ColumnCount(); ++C) {
          std::u16string Value;
          A.GetAsString(C, Value);
          Line += (C > 1 ? "|" : "") + Utf16ToUtf8(Value);
        }
        Read.push_back(Line);
        Turn();
      }
      EXPECT_TRUE(Other.End());
      EXPECT_EQ(Read, Expected);
      // The rows read and left are those a fresh statement reads.
      std::string Fresh = Sql;
      for (size_t At = Fresh.find(":v"); At != std::string::npos; At = Fresh.find(":v")) Fresh.replace(At, 2, "1");
      std::set<std::string> Left, ReadLeft;
      for (const std::string& Row : Db.Query(Fresh))
        if (Row.find("error") == 0 || std::stoi(Row) < 50) Left.insert(Row);
      for (const std::string& Row : Read)
        if (!Deleted.count(std::stoi(Row))) ReadLeft.insert(Row);
      EXPECT_FALSE(ReadLeft.empty());
      EXPECT_EQ(Left, ReadLeft);
    }
  }
}

// Text columns of every room a short text has (one character, 20, 255, and
// 256, which takes a two-byte length) read from a range's rows while, by
// turns, another process and another session of this one change the tables
// between every two row reads: each turn gives the row about to be read
// the next texts of a table of cases (empty, null, the longest, a character
// above ASCII, cases equal but for upper and lower case), every third turn
// deletes the row after it (its number takes the table's last record) and
// every turn inserts a row outside the range. Every row left shows its texts
// as they stand when it is read, in a first run and in a prepared re-run.
TEST_F(SqlPreparedRerun, TextsOfEveryRoomReadBetweenOtherSessionsChangesShowEachRowAsItStands) {
  ASSERT_EQ(Db.Run("CREATE TABLE t (id INTEGER, a VARCHAR(1), b VARCHAR(20), c VARCHAR(255), d VARCHAR(256))"), 0)
      << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX tid ON t (id)"), 0) << Db.Error();
  const std::string Longest255(255, 'q'), Longest256(256, 'r'), Longest20 = "abcdefghijklmnopqrst";
  // The texts of a, b, c and d; nullptr for a null.
  const std::vector<std::vector<const char*>> Cases = {
      {"", "", "", ""},
      {nullptr, nullptr, nullptr, nullptr},
      {"z", Longest20.c_str(), Longest255.c_str(), Longest256.c_str()},
      {"\xc3\xa9", "\xc3\xa9t\xc3\xa9 ABC", "abc", "ABC"},
      {"A", "abc", "ABC", "\xc3\xa9"},
      {"a", "ABC", Longest255.c_str() + 1, Longest256.c_str() + 200},
  };
  const auto Literal = [](const char* Text) { return Text ? "'" + std::string(Text) + "'" : std::string("NULL"); };
  const auto LineOf = [&](int32_t Id, size_t Case) {
    std::string Line = std::to_string(Id);
    for (const char* Text : Cases[Case % Cases.size()]) Line += "|" + std::string(Text ? Text : "null");
    return Line;
  };
  // One turn: the id to change and its case, the id to delete, the id to insert (0: none).
  const auto Change = [&](TOtherSession& Session, const int32_t (&Ids)[4]) {
    bool Done = true;
    if (Ids[0] > 0) {
      const auto& Texts = Cases[static_cast<size_t>(Ids[1]) % Cases.size()];
      if (Session.Run("UPDATE t SET a = " + Literal(Texts[0]) + ", b = " + Literal(Texts[1]) + ", c = " +
                      Literal(Texts[2]) + ", d = " + Literal(Texts[3]) + " WHERE id = " + std::to_string(Ids[0])) != 1)
        Done = false;
    }
    if (Ids[2] > 0 && Session.Run("DELETE FROM t WHERE id = " + std::to_string(Ids[2])) != 1) Done = false;
    if (Ids[3] > 0 && Session.Run("INSERT INTO t VALUES (" + std::to_string(Ids[3]) + ", 'x', 'y', 'z', 'w')") != 1)
      Done = false;
    return Done;
  };
  for (int32_t Run = 0; Run < 2; ++Run) {
    SCOPED_TRACE("run " + std::to_string(Run));
    Db.Run("DELETE FROM t");
    for (int32_t I = 1; I <= 12; ++I)
      ASSERT_EQ(Db.Run("INSERT INTO t VALUES (" + std::to_string(I) + ", 'k', 'tip" + std::to_string(I % 3) +
                       "', 'long " + std::to_string(I) + "', 'longer " + std::to_string(I) + "')"),
                1)
          << Db.Error();
    auto Statement = Prepare(u"SELECT id, a, b, c, d FROM t WHERE id >= :v AND id < :v + 12", true);
    ReadRangeBetweenOtherTurns(Db, *Statement, Run, Change, LineOf);
  }
}

// NOT NULL texts of every room (one character, 20, 255 and 256) beside
// integers of every width, nullable and NOT NULL, read from a range's rows
// while, by turns, another process and another session of this one change
// the table between every two row reads: each turn gives the row about to be
// read the next values of a table of cases (empty texts and zeros, the
// longest texts and the highest integers, a character above ASCII with the
// lowest integers and nulls), every third turn deletes the row after it
// (its number takes the table's last record) and every turn inserts a row
// outside the range. Every row left shows its values as they stand when it
// is read, in a first run and in a prepared re-run.
TEST_F(SqlPreparedRerun, NotNullTextsAndIntegersOfEveryWidthReadBetweenOtherSessionsChangesShowEachRowAsItStands) {
  ASSERT_EQ(Db.Run("CREATE TABLE u (id INTEGER, a VARCHAR(1) NOT NULL, e VARCHAR(20) NOT NULL, c VARCHAR(255) NOT NULL, "
                   "d VARCHAR(256) NOT NULL, b BYTE, s SMALLINT NOT NULL, g BIGINT)"),
            0)
      << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX uid ON u (id)"), 0) << Db.Error();
  const std::string Longest255(255, 'q'), Longest256(256, 'r'), Longest20 = "abcdefghijklmnopqrst";
  // The texts of a, e, c and d, then b, s and g as literals; nullptr for a null.
  const std::vector<std::vector<const char*>> Cases = {
      {"", "", "", "", "0", "0", "0"},
      {"z", Longest20.c_str(), Longest255.c_str(), Longest256.c_str(), "255", "32767", "9223372036854775807"},
      {"\xc3\xa9", "\xc3\xa9t\xc3\xa9 ABC", "abc", "\xc3\xa9", nullptr, "-32768", "-9223372036854775807"},
      {"A", "abc", Longest255.c_str() + 1, Longest256.c_str() + 200, "1", "-1", nullptr},
      {" ", "ABC", "ABC", "abc", "7", "100", "-100"},
  };
  const auto Literal = [](const char* Text, bool Quoted) {
    return !Text ? std::string("NULL") : Quoted ? "'" + std::string(Text) + "'" : std::string(Text);
  };
  const auto LineOf = [&](int32_t Id, size_t Case) {
    std::string Line = std::to_string(Id);
    for (const char* Value : Cases[Case % Cases.size()]) Line += "|" + std::string(Value ? Value : "null");
    return Line;
  };
  const char* const Columns[] = {"a", "e", "c", "d", "b", "s", "g"};
  // One turn: the id to change and its case, the id to delete, the id to insert (0: none).
  const auto Change = [&](TOtherSession& Session, const int32_t (&Ids)[4]) {
    bool Done = true;
    if (Ids[0] > 0) {
      const auto& Values = Cases[static_cast<size_t>(Ids[1]) % Cases.size()];
      std::string Sql = "UPDATE u SET ";
      for (size_t C = 0; C < Values.size(); ++C)
        Sql += std::string(C > 0 ? ", " : "") + Columns[C] + " = " + Literal(Values[C], C < 4);
      if (Session.Run(Sql + " WHERE id = " + std::to_string(Ids[0])) != 1) Done = false;
    }
    if (Ids[2] > 0 && Session.Run("DELETE FROM u WHERE id = " + std::to_string(Ids[2])) != 1) Done = false;
    if (Ids[3] > 0 &&
        Session.Run("INSERT INTO u VALUES (" + std::to_string(Ids[3]) + ", 'x', 'y', 'z', 'w', 1, 2, 3)") != 1)
      Done = false;
    return Done;
  };
  for (int32_t Run = 0; Run < 2; ++Run) {
    SCOPED_TRACE("run " + std::to_string(Run));
    Db.Run("DELETE FROM u");
    for (int32_t I = 1; I <= 12; ++I)
      ASSERT_EQ(Db.Run("INSERT INTO u VALUES (" + std::to_string(I) + ", 'k', 'tip" + std::to_string(I % 3) +
                       "', 'long " + std::to_string(I) + "', 'longer " + std::to_string(I) + "', " +
                       std::to_string(I) + ", " + std::to_string(-I) + ", " + std::to_string(I * 1000) + ")"),
                1)
          << Db.Error();
    auto Statement = Prepare(u"SELECT id, a, e, c, d, b, s, g FROM u WHERE id >= :v AND id < :v + 12", true);
    ReadRangeBetweenOtherTurns(Db, *Statement, Run, Change, LineOf);
  }
}

// A range of every integer width whose end is the sum of two parameters of
// the column's type, through the column's index, prepared once and run with
// new values, NULL and the width's limits in turn (ends beyond the column's
// range, and a BIGINT sum beyond 64 bits), another session changing a row
// before every run: each run gives the rows, or the error, of a fresh
// statement with the literals.
TEST_F(SqlPreparedRerun, ARangeEndingAtASumOfParametersOfEveryWidthGivesEachRunsRowsOrError) {
  ASSERT_EQ(Db.Run("CREATE TABLE w (b BYTE, s SMALLINT, i INTEGER, g BIGINT)"), 0) << Db.Error();
  const char* Rows[] = {"3, 3, 3, 3", "0, -32768, -2147483648, -9223372036854775807", "255, 32767, 2147483647, 255",
                        "NULL, NULL, NULL, NULL", "8, 8, 8, 9223372036854775807", "254, 32766, 2147483646, 9"};
  for (const char* Row : Rows) ASSERT_EQ(Db.Run(std::string("INSERT INTO w VALUES (") + Row + ")"), 1) << Db.Error();
  for (const char* Index : {"CREATE INDEX wb ON w (b)", "CREATE INDEX ws ON w (s)", "CREATE INDEX wi ON w (i)",
                            "CREATE INDEX wg ON w (g)"})
    ASSERT_EQ(Db.Run(Index), 0) << Db.Error();
  // From, Count; nullptr: NULL.
  using TRun = std::pair<const char*, const char*>;
  const struct {
    const char* Column;
    TCvxColumnType Type;
    std::vector<TRun> Runs;
  } Widths[] = {
      {"b", ctByte, {{"3", "6"}, {"250", "255"}, {nullptr, "1"}, {"0", "255"}, {"254", nullptr}, {"0", "4"}}},
      {"s", ctInt16, {{"3", "6"}, {"32766", "32767"}, {"-32768", "1"}, {nullptr, nullptr}, {"-32768", "-32768"},
                      {"3", "1"}}},
      {"i", ctLongInt, {{"3", "6"}, {"2147483646", "2147483647"}, {"-2147483648", "2"}, {"5", nullptr},
                        {"-2147483648", "-2147483648"}, {"2", "2"}}},
      {"g", ctInt64, {{"3", "6"}, {"9223372036854775807", "1"}, {"9", "9223372036854775807"},
                      {"-9223372036854775807", "-2"}, {nullptr, "3"}, {"-9223372036854775807", "9"},
                      {"255", "9223372036854775806"}, {"3", "1"}}},
  };
  TOtherSession Other(Db.Location);
  int32_t Turn = 0;
  for (const auto& W : Widths) {
    const std::string Select = std::string("SELECT b, s, i, g FROM w WHERE ") + W.Column + " >= ";
    auto Statement = std::make_unique<TCvxStatement>(Db.Catalog);
    Statement->RequestedCursorType = tctStatic;
    ASSERT_EQ(Statement->SetText(Utf8ToUtf16(Select + ":p AND " + W.Column + " < :p + :q")), 0) << Db.Error();
    ASSERT_EQ(Statement->AddParameter(u"p", W.Type, 0), 0);
    ASSERT_EQ(Statement->AddParameter(u"q", W.Type, 0), 0);
    ASSERT_EQ(Statement->Prepare(), 0) << Db.Error();
    for (const TRun& Run : W.Runs) {
      const std::string From = Run.first ? Run.first : "NULL", Count = Run.second ? Run.second : "NULL";
      SCOPED_TRACE(std::string(W.Column) + " from " + From + " for " + Count);
      // Another session moves the row of 3 to 4 and back, one turn each run.
      ASSERT_EQ(Other.Run(++Turn % 2 ? "UPDATE w SET b = 4, s = 4, i = 4, g = 4 WHERE b = 3"
                                     : "UPDATE w SET b = 3, s = 3, i = 3, g = 3 WHERE b = 4"),
                1);
      for (const auto& [Name, Value] : {std::pair{u"p", Run.first}, std::pair{u"q", Run.second}}) {
        const std::u16string Text = Value ? Utf8ToUtf16(Value) : u"";
        ASSERT_EQ(Statement->SetParamValue(Name, Value ? Text.c_str() : nullptr, Value ? 0 : -1), 0) << Db.Error();
      }
      const TRows Fresh = Db.Query(Select + From + " AND " + W.Column + " < " + From + " + " + Count);
      if (Statement->Execute() < 0) {
        ASSERT_EQ(Fresh.size(), 1u);
        EXPECT_EQ(Fresh[0].substr(Fresh[0].find(':') + 2), Db.Error());
        continue;
      }
      EXPECT_EQ(TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Statement->ResultRltnIdx()), Statement->ResultIndexNo()),
                Fresh);
    }
  }
}

// The columns of a join's two tables taking turns, a calculated column
// between them and a table's column twice, read from a range's rows while,
// by turns, another process and another session of this one change both
// tables between every two row reads: each turn gives the row about to be
// read the next values of a table of cases (empty texts and zeros, nulls
// and the highest integers, a character above ASCII and the lowest), every
// third turn deletes the row after it (its number takes the table's last
// record) and every turn inserts a row outside the range. Every row left
// shows the values of both tables as they stand when it is read, each
// column from its own table, in a first run and in a prepared re-run.
TEST_F(SqlPreparedRerun, ColumnsOfTwoTablesByTurnsReadBetweenOtherSessionsChangesShowEachRowAsItStands) {
  ASSERT_EQ(Db.Run("CREATE TABLE a (id INTEGER, x VARCHAR(20) NOT NULL, n INTEGER NOT NULL)"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE TABLE b (id INTEGER, y VARCHAR(20), m SMALLINT)"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX aid ON a (id)"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX bid ON b (id)"), 0) << Db.Error();
  // b.y, a.x, a.n and b.m as literals; nullptr for a null.
  const std::vector<std::vector<const char*>> Cases = {
      {"", "", "0", "0"},
      {nullptr, "abcdefghijklmnopqrst", "2147483646", "32767"},
      {"\xc3\xa9t\xc3\xa9", "ABC", "-2147483648", nullptr},
      {"abc", "\xc3\xa9", "-1", "-32768"},
  };
  const auto Text = [](const char* Value) { return Value ? std::string(Value) : std::string("null"); };
  const auto LineOf = [&](int32_t Id, size_t Case) {
    const auto& V = Cases[Case % Cases.size()];
    return std::to_string(Id) + "|" + Text(V[0]) + "|" + Text(V[1]) + "|" + std::to_string(std::stoll(V[2]) + 1) +
           "|" + Text(V[2]) + "|" + Text(V[3]) + "|" + Text(V[1]);
  };
  const auto Literal = [](const char* Value, bool Quoted) {
    return !Value ? std::string("NULL") : Quoted ? "'" + std::string(Value) + "'" : std::string(Value);
  };
  // One turn: the id to change and its case, the id to delete, the id to insert (0: none).
  const auto Change = [&](TOtherSession& Session, const int32_t (&Ids)[4]) {
    bool Done = true;
    if (Ids[0] > 0) {
      const auto& V = Cases[static_cast<size_t>(Ids[1]) % Cases.size()];
      const std::string Id = std::to_string(Ids[0]);
      if (Session.Run("UPDATE a SET x = " + Literal(V[1], true) + ", n = " + V[2] + " WHERE id = " + Id) != 1 ||
          Session.Run("UPDATE b SET y = " + Literal(V[0], true) + ", m = " + Literal(V[3], false) + " WHERE id = " +
                      Id) != 1)
        Done = false;
    }
    if (Ids[2] > 0 && Session.Run("DELETE FROM a WHERE id = " + std::to_string(Ids[2])) != 1) Done = false;
    if (Ids[3] > 0 && Session.Run("INSERT INTO a VALUES (" + std::to_string(Ids[3]) + ", 'w', 5)") != 1) Done = false;
    return Done;
  };
  for (int32_t Run = 0; Run < 2; ++Run) {
    SCOPED_TRACE("run " + std::to_string(Run));
    Db.Run("DELETE FROM a");
    Db.Run("DELETE FROM b");
    for (int32_t I = 1; I <= 12; ++I) {
      ASSERT_EQ(Db.Run("INSERT INTO a VALUES (" + std::to_string(I) + ", 'x" + std::to_string(I) + "', " +
                       std::to_string(I * 10) + ")"),
                1)
          << Db.Error();
      ASSERT_EQ(Db.Run("INSERT INTO b VALUES (" + std::to_string(I) + ", 'y" + std::to_string(I) + "', " +
                       std::to_string(-I) + ")"),
                1)
          << Db.Error();
    }
    auto Statement =
        Prepare(u"SELECT a.id, b.y, a.x, a.n + 1, a.n, b.m, a.x FROM a JOIN b ON b.id = a.id "
                u"WHERE a.id >= :v AND a.id < :v + 12",
                true);
    ReadRangeBetweenOtherTurns(Db, *Statement, Run, Change, LineOf);
  }
}

// Columns of every kind (integers of every width, a short text and a memo,
// each null on some rows) read as text from a range's rows, forward and
// backward, in a first run and a prepared re-run, while between every two
// steps, by turns, another process and another session of this one delete
// the row just read, the row the step goes to, the last row left, all three
// or none (each delete moves the table's last record into the number it
// frees): every step lands on the next row left in its direction, never on
// a deleted row nor on one row twice, and every row reads its values.
TEST_F(SqlPreparedRerun, EveryStepAfterOtherSessionsDeleteTheCurrentNextOrLastRowLandsOnTheNextRowLeft) {
  ASSERT_EQ(Db.Run("CREATE TABLE v (id INTEGER, b BYTE, s SMALLINT, g BIGINT, t VARCHAR(20), m LONGVARCHAR)"), 0)
      << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX vid ON v (id)"), 0) << Db.Error();
  constexpr int32_t kRows = 16;
  // The values of a row as literals and as read; std::nullopt for a null.
  const auto ValuesOf = [](int32_t Id) {
    const std::string Memo = "memo " + std::to_string(Id) + std::string(40, 'm');
    const std::string Small[] = {"-32768", "32767", "0", std::to_string(-Id * 100)};
    const std::string Big[] = {"9223372036854775807", "-9223372036854775807", std::to_string(Id * 1000000007LL)};
    return std::vector<std::optional<std::string>>{
        std::to_string(Id),
        Id % 5 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(Id % 2 ? 255 : Id)),
        Id % 7 == 0 ? std::nullopt : std::optional<std::string>(Small[Id % 4]),
        Id % 6 == 0 ? std::nullopt : std::optional<std::string>(Big[Id % 3]),
        Id % 4 == 0 ? std::nullopt : std::optional<std::string>(Id % 3 ? "t" + std::to_string(Id) : ""),
        Id % 3 == 0 ? std::nullopt : std::optional<std::string>(Memo)};
  };
  const auto LineOf = [&](int32_t Id) {
    std::string Line;
    for (const auto& Value : ValuesOf(Id)) Line += (Line.empty() ? "" : "|") + Value.value_or("null");
    return Line;
  };
  // One turn: up to four ids to delete (0: none).
  const auto Change = [](TOtherSession& Session, const int32_t (&Ids)[4]) {
    bool Done = true;
    for (const int32_t Id : Ids)
      if (Id > 0 && Session.Run("DELETE FROM v WHERE id = " + std::to_string(Id)) != 1) Done = false;
    return Done;
  };
  auto Statement = Prepare(u"SELECT id, b, s, g, t, m FROM v WHERE id >= :v AND id < :v + 100", true);
  ASSERT_EQ(Statement->SetParamValue(u"v", u"1", 0), 0) << Db.Error();
  for (int32_t Run = 0; Run < 4; ++Run) {
    const bool Backward = Run % 2 == 1;
    SCOPED_TRACE("run " + std::to_string(Run));
    ASSERT_GE(Db.Run("DELETE FROM v"), 0) << Db.Error();
    for (int32_t Id = 1; Id <= kRows; ++Id) {
      const auto Values = ValuesOf(Id);
      std::string Insert = "INSERT INTO v VALUES (";
      for (size_t C = 0; C < Values.size(); ++C)
        Insert += (C > 0 ? ", " : "") + (!Values[C] ? "NULL" : C >= 4 ? "'" + *Values[C] + "'" : *Values[C]);
      ASSERT_EQ(Db.Run(Insert + ")"), 1) << Db.Error();
    }
    if (Run >= 2) {
      ASSERT_GE(Statement->Execute(), 0) << Db.Error();  // a run before, as a prepared re-run
    }
    TOtherProcessTurns Other(Db.Location, Change);
    TOtherSession Near(Db.Location);
    ASSERT_GE(Statement->Execute(), 0) << Db.Error();
    TCvxRelation* Result = Db.Catalog->GetRelation(Statement->ResultRltnIdx());
    ASSERT_NE(Result, nullptr);
    // The ids left, in the order of the walk.
    std::vector<int32_t> Left;
    for (int32_t Id = 1; Id <= kRows; ++Id) Left.push_back(Id);
    if (Backward) std::reverse(Left.begin(), Left.end());
    TRows Read, Expected{LineOf(Left.front())};
    int32_t Turns = 0;
    // Before the step from the row read last, Current: the turn's deletes,
    // and the row the step is to land on noted.
    const auto Turn = [&](int32_t Current) {
      const auto Here = std::find(Left.begin(), Left.end(), Current);
      ASSERT_NE(Here, Left.end());
      const int32_t Next = Here + 1 != Left.end() ? *(Here + 1) : 0;
      const int32_t Last = Left.back() != Current && Left.back() != Next ? Left.back() : 0;
      int32_t Ids[4] = {0, 0, 0, 0};
      switch (Turns % 5) {
        case 0: Ids[0] = Current; break;
        case 1: Ids[0] = Next; break;
        case 2: Ids[0] = Last; break;
        case 3: Ids[0] = Current, Ids[1] = Next, Ids[2] = Last; break;
        default: break;
      }
      int32_t Lands = 0;
      for (auto After = Here + 1; After != Left.end() && Lands == 0; ++After)
        if (std::find(std::begin(Ids), std::end(Ids), *After) == std::end(Ids)) Lands = *After;
      if (Turns % 2 == 0) {
        ASSERT_TRUE(Other.Run(Ids));
      } else {
        ASSERT_TRUE(Change(Near, Ids));
      }
      ++Turns;
      for (const int32_t Id : Ids)
        if (Id > 0) Left.erase(std::find(Left.begin(), Left.end(), Id));
      if (Lands > 0) Expected.push_back(LineOf(Lands));
    };
    TCvxAccessor A(Result, u"TestRead");
    for (int16_t R = Backward ? A.Last() : A.First(); R == 0; R = Backward ? A.Prior() : A.Next()) {
      const std::string Line = RowAsText(A, *Result);
      Read.push_back(Line);
      ASSERT_LE(Read.size(), static_cast<size_t>(kRows)) << Line;
      Turn(std::stoi(Line));
    }
    EXPECT_TRUE(Other.End());
    EXPECT_EQ(Read, Expected);
    EXPECT_GE(Turns, 8);
  }
}

namespace {

// The pass phrase of the enciphered tables below, for a session that opens one.
int16_t GiveThePassPhrase(int16_t, const char16_t*, char16_t* Key) {
  const std::u16string PassPhrase = u"Titkos";
  std::copy(PassPhrase.begin(), PassPhrase.end(), Key);
  Key[PassPhrase.size()] = 0;
  return 0;
}

}  // namespace

// A prepared point and range read of a table under each cipher (and none),
// run again with new values while another process and the session by turns
// update, insert and delete rows between runs: every run gives the rows of
// the literal statement, each record read back through its cipher.
TEST_F(SqlPreparedRerun, PointAndRangeReadsOfAnEncipheredTableShowEachRunsRows) {
  const char* Ciphers[] = {"", "ENCRYPTION Fast PASSWORD 'Titkos'", "ENCRYPTION Blowfish PASSWORD 'Titkos'",
                           "ENCRYPTION Rijndael PASSWORD 'Titkos'"};
  const struct {
    const char* Change;
    int32_t Rows;
  } Changes[] = {{"UPDATE %t SET t = 'new' || t WHERE id >= 4 AND id <= 6", 3},
                 {"INSERT INTO %t VALUES (5, 'five again')", 1},
                 {"DELETE FROM %t WHERE id = 1", 1},
                 {"UPDATE %t SET id = id + 1 WHERE id >= 7", 2},
                 {"DELETE FROM %t WHERE id = 9", 1},
                 {"INSERT INTO %t VALUES (1, 'one back')", 1}};
  const char16_t* Values[] = {u"5", u"1", u"8", u"9", u"0", u"5"};
  int32_t Table = 0;
  for (const char* Cipher : Ciphers) {
    SCOPED_TRACE(Cipher);
    const std::string Name = "e" + std::to_string(++Table);
    const auto Named = [&](std::string Sql) {
      for (size_t At = Sql.find("%t"); At != std::string::npos; At = Sql.find("%t")) Sql.replace(At, 2, Name);
      return Sql;
    };
    ASSERT_EQ(Db.Run(Named("CREATE TABLE %t ") + Cipher + " (id INTEGER, t VARCHAR(20))"), 0) << Db.Error();
    ASSERT_EQ(Db.Run(Named("CREATE INDEX %tid ON %t (id)")), 0) << Db.Error();
    for (int32_t I = 1; I <= 8; ++I)
      ASSERT_EQ(Db.Run(Named("INSERT INTO %t VALUES (") + std::to_string(I) + ", 'text " + std::to_string(I) + "')"),
                1)
          << Db.Error();
    auto Point = Prepare(Utf8ToUtf16(Named("SELECT id, t FROM %t WHERE id = :v")), true);
    auto Range = Prepare(Utf8ToUtf16(Named("SELECT id, t FROM %t WHERE id >= :v AND id < :v + 3")), true);
    bool Other = true;
    for (size_t Step = 0; Step < std::size(Changes); ++Step) {
      SCOPED_TRACE(Step);
      const std::string Value = Utf16ToUtf8(Values[Step]);
      for (int32_t Again = 0; Again < 2; ++Again) {
        EXPECT_EQ(Run(*Point, Values[Step]), Db.Query(Named("SELECT id, t FROM %t WHERE id = ") + Value));
        EXPECT_EQ(Run(*Range, Values[Step]),
                  Db.Query(Named("SELECT id, t FROM %t WHERE id >= ") + Value + " AND id < " + Value + " + 3"));
      }
      const std::string Change = Named(Changes[Step].Change);
      if (std::exchange(Other, !Other)) {
        const pid_t Pid = ::fork();
        ASSERT_GE(Pid, 0);
        if (Pid == 0) {
          int Failed = 0;
          {
            TOtherSession Writer(Db.Location);
            Writer.Session()->Services()->SetPasswordCallback(&GiveThePassPhrase);
            if (Writer.Run(Change) != Changes[Step].Rows) Failed = 1;
          }
          ::_exit(Failed);
        }
        int Status = -1;
        ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
        ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
      } else {
        ASSERT_EQ(Db.Run(Change), Changes[Step].Rows) << Db.Error();
      }
    }
  }
}

// Columns of every kind read as text (integers of every width and BOOLEAN,
// nullable and NOT NULL, texts with a one- and a two-byte length, a memo,
// nulls) from a range's rows while, by turns, another process and another
// session of this one change the table between every step and the reading
// of the row it landed on: each turn gives that row the next values of a
// table of cases, every third turn deletes the row the walk reaches next,
// every fourth the row read before, and walking forward now and then both
// the row landed on and the row read before, so that the row after it is
// read; every turn inserts a row outside the range. Each delete moves the
// table's last record, often the row's own, into the freed number; a row
// before the one landed on in the rows' order is erased when the read takes
// the deletion in, after the row's number was chosen. Every row left is read
// once, whole, with the values it has when read, in a first run and in a
// prepared re-run, forward and backward.
TEST_F(SqlPreparedRerun, ColumnsOfEveryKindReadAfterOtherSessionsChangeTheRowBetweenTheStepAndItsReadShowItAsItStands) {
  ASSERT_EQ(Db.Run("CREATE TABLE x (id INTEGER, b BYTE, o BOOLEAN, s SMALLINT, i INTEGER, n INTEGER NOT NULL, "
                   "g BIGINT, t VARCHAR(20), w VARCHAR(300), m LONGVARCHAR)"),
            0)
      << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX xid ON x (id)"), 0) << Db.Error();
  const std::string Longest20 = "abcdefghijklmnopqrst", Longest300(300, 'w'), Memo = "memo " + std::string(400, 'm');
  // The values of b, o, s, i, n, g, t, w and m as literals (texts unquoted);
  // nullptr for a null. BOOLEAN reads as True or False.
  const std::vector<std::vector<const char*>> Cases = {
      {nullptr, nullptr, nullptr, nullptr, "0", nullptr, nullptr, nullptr, nullptr},
      {"0", "0", "0", "0", "-1", "0", "", "", "m"},
      {"255", "1", "32767", "2147483647", "2147483647", "9223372036854775807", Longest20.c_str(), Longest300.c_str(),
       Memo.c_str()},
      {"1", "0", "-32768", "-2147483647", "-2147483647", "-9223372036854775807", "\xc3\xa9", "ABC",
       "memo \xc3\xa9"},
      {"7", "1", "-1", "-100", "100", "100", "x", nullptr, nullptr},
  };
  const auto TextOf = [](size_t Column, const char* Value) {
    if (!Value) return std::string("null");
    if (Column == 1) return std::string(Value[0] == '1' ? "True" : "False");
    return std::string(Value);
  };
  const auto Literal = [](size_t Column, const char* Value) {
    return !Value ? std::string("NULL") : Column >= 6 ? "'" + std::string(Value) + "'" : std::string(Value);
  };
  const auto LineOf = [&](int32_t Id, size_t Case) {
    std::string Line = std::to_string(Id);
    const auto& Values = Cases[Case % Cases.size()];
    for (size_t C = 0; C < Values.size(); ++C) Line += "|" + TextOf(C, Values[C]);
    return Line;
  };
  const char* const Columns[] = {"b", "o", "s", "i", "n", "g", "t", "w", "m"};
  // One turn: the id to change and its case, up to two ids to delete, the id
  // to insert (0: none), packed as {id, case, deleted * 1000 + deleted, insert}.
  const auto Change = [&](TOtherSession& Session, const int32_t (&Ids)[4]) {
    bool Done = true;
    if (Ids[0] > 0) {
      const auto& Values = Cases[static_cast<size_t>(Ids[1]) % Cases.size()];
      std::string Sql = "UPDATE x SET ";
      for (size_t C = 0; C < Values.size(); ++C)
        Sql += std::string(C > 0 ? ", " : "") + Columns[C] + " = " + Literal(C, Values[C]);
      if (Session.Run(Sql + " WHERE id = " + std::to_string(Ids[0])) != 1) Done = false;
    }
    for (const int32_t Gone : {Ids[2] / 1000, Ids[2] % 1000})
      if (Gone > 0 && Session.Run("DELETE FROM x WHERE id = " + std::to_string(Gone)) != 1) Done = false;
    if (Ids[3] > 0 && Session.Run("INSERT INTO x VALUES (" + std::to_string(Ids[3]) +
                                  ", 1, 1, 1, 1, 1, 1, 'y', 'z', 'q')") != 1)
      Done = false;
    return Done;
  };
  constexpr int32_t kRows = 14;
  // A row as inserted below.
  const auto FirstLineOf = [](int32_t I) {
    return std::to_string(I) + "|" + std::to_string(I) + "|True|" + std::to_string(-I) + "|" + std::to_string(I * 7) +
           "|" + std::to_string(I) + "|" + std::to_string(I * 1000) + "|tip" + std::to_string(I % 3) + "|w|memo " +
           std::to_string(I);
  };
  for (int32_t Run = 0; Run < 4; ++Run) {
    const bool Backward = Run >= 2;
    SCOPED_TRACE("run " + std::to_string(Run));
    ASSERT_GE(Db.Run("DELETE FROM x"), 0) << Db.Error();
    for (int32_t I = 1; I <= kRows; ++I)
      ASSERT_EQ(Db.Run("INSERT INTO x VALUES (" + std::to_string(I) + ", " + std::to_string(I) + ", 1, " +
                       std::to_string(-I) + ", " + std::to_string(I * 7) + ", " + std::to_string(I) + ", " +
                       std::to_string(I * 1000) + ", 'tip" + std::to_string(I % 3) + "', 'w', 'memo " +
                       std::to_string(I) + "')"),
                1)
          << Db.Error();
    auto Statement = Prepare(u"SELECT id, b, o, s, i, n, g, t, w, m FROM x WHERE id >= :v AND id < :v + 100", true);
    ASSERT_EQ(Statement->SetParamValue(u"v", u"1", 0), 0) << Db.Error();
    if (Run % 2 == 1) {
      ASSERT_GE(Statement->Execute(), 0) << Db.Error();  // a run before, as a prepared re-run
    }
    TOtherProcessTurns Other(Db.Location, Change);
    TOtherSession Near(Db.Location);
    ASSERT_GE(Statement->Execute(), 0) << Db.Error();
    TCvxRelation* Result = Db.Catalog->GetRelation(Statement->ResultRltnIdx());
    ASSERT_NE(Result, nullptr);
    // The ids in the order of the walk, those deleted, and the place in it
    // of the row read last (-1: none yet).
    std::vector<int32_t> Walk;
    for (int32_t Id = 1; Id <= kRows; ++Id) Walk.push_back(Id);
    if (Backward) std::reverse(Walk.begin(), Walk.end());
    std::set<int32_t> Deleted;
    int32_t Turns = 0, Unread = 0;  // Unread: rows deleted before their read
    ptrdiff_t ReadLast = -1;
    TRows Read, Expected;
    // The place of the first row left after the place At.
    const auto NextLeft = [&](ptrdiff_t At) {
      for (++At; At < static_cast<ptrdiff_t>(Walk.size()) && Deleted.count(Walk[static_cast<size_t>(At)]); ++At) {
      }
      return At;
    };
    TCvxAccessor A(Result, u"TestRead");
    for (int16_t R = Backward ? A.Last() : A.First(); R == 0; R = Backward ? A.Prior() : A.Next()) {
      // After the step, before the read of the row it landed on.
      const ptrdiff_t Here = NextLeft(ReadLast);
      ASSERT_LT(Here, static_cast<ptrdiff_t>(Walk.size()));
      const int32_t Current = Walk[static_cast<size_t>(Here)];
      const ptrdiff_t AfterAt = NextLeft(Here);
      // Walking forward, every sixth turn from the second deletes the row
      // landed on and the row read before instead: the read shows the row
      // after it as it stands.
      const bool Gone = !Backward && Turns % 6 == 1 && ReadLast >= 0 && AfterAt < static_cast<ptrdiff_t>(Walk.size());
      const int32_t After = Gone ? Current
                            : Turns % 3 == 0 && AfterAt < static_cast<ptrdiff_t>(Walk.size())
                                ? Walk[static_cast<size_t>(AfterAt)]
                                : 0;
      const int32_t Earlier = (Gone || Turns % 4 == 1) && ReadLast >= 0 ? Walk[static_cast<size_t>(ReadLast)] : 0;
      const size_t Case = static_cast<size_t>(Turns + Run);
      const int32_t Ids[4] = {Gone ? 0 : Current, static_cast<int32_t>(Case), After * 1000 + Earlier, 200 + Turns};
      if (Turns % 2 == 0) {
        ASSERT_TRUE(Other.Run(Ids));
      } else {
        ASSERT_TRUE(Change(Near, Ids));
      }
      ++Turns;
      if (After > 0) ++Unread;
      Deleted.insert(After);
      Deleted.insert(Earlier);
      const ptrdiff_t Shown = Gone ? AfterAt : Here;
      const int32_t ShownId = Walk[static_cast<size_t>(Shown)];
      Expected.push_back(Gone ? FirstLineOf(ShownId) : LineOf(Current, Case));
      const std::string Line = RowAsText(A, *Result);
      Read.push_back(Line);
      ASSERT_LE(Read.size(), static_cast<size_t>(kRows)) << Line;
      ReadLast = Shown;
    }
    EXPECT_TRUE(Other.End());
    EXPECT_EQ(Read, Expected);
    EXPECT_EQ(Read.size(), static_cast<size_t>(kRows - Unread));
    EXPECT_GE(Turns, 7);
  }
}

// Prepared point and range reads through indexes of every kind of key (an
// integer, a falling small integer, a text under a case-blind collation, a
// text and an integer on two levels), each run with a value of its own: a
// longer text before shorter ones, case variants, a null, a value of another
// type, an integer beside the column's limits. Between runs another process
// and another session of this one by turns insert, update and delete rows
// the runs find and make or drop an index of the table. Every run shows what
// the literal query shows then, or fails as it fails.
TEST_F(SqlPreparedRerun, ReadsThroughKeysOfEveryKindShowEachRunsValueBetweenOthersChanges) {
  for (const char* Sql : {"CREATE TABLE x COLLATE German_CI (id INTEGER, t VARCHAR(12), n SMALLINT)",
                          "CREATE INDEX xid ON x (id)", "CREATE INDEX xt ON x (t)", "CREATE INDEX xn ON x (n DESC)",
                          "CREATE INDEX xti ON x (t, id DESC)"})
    ASSERT_EQ(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
  const char* Texts[] = {"Abcdefghijkl", "abc", "ABC", "ab", "b", "", "Zz", "zZ y"};
  for (int32_t I = 1; I <= 12; ++I) {
    const std::string Text = I % 5 == 0 ? "NULL" : std::string("'") + Texts[I % 8] + "'";
    const std::string N = I % 4 == 0 ? "NULL" : std::to_string(I % 3 - 1);
    ASSERT_EQ(Db.Run("INSERT INTO x VALUES (" + std::to_string(I) + ", " + Text + ", " + N + ")"), 1) << Db.Error();
  }
  struct TStatement {
    const char* Sql;  // :w is the value of the run
    bool Text;        // whether the runs' values are texts
  };
  const TStatement Statements[] = {
      {"SELECT id, t FROM x WHERE id = :w", false},
      {"SELECT id, t FROM x WHERE id >= :w AND id < :w + 3", false},
      {"SELECT id, n FROM x WHERE n = :w", false},
      {"SELECT id, n FROM x WHERE n >= :w AND n <= 1", false},
      {"SELECT id, t FROM x WHERE t = :w", true},
      {"SELECT id, t FROM x WHERE t >= :w AND t < 'c'", true},
      {"SELECT id FROM x WHERE t = :w AND id >= 2", true},
  };
  struct TValue {
    TCvxColumnType Type;  // 0: NULL
    const char16_t* Value;
    const char* Literal;
  };
  const TValue IntegerValues[] = {{ctLongInt, u"3", "3"},       {0, nullptr, "NULL"},     {ctLongInt, u"-1", "-1"},
                                  {ctFloat, u"2.5", "2.5"},     {ctLongInt, u"0", "0"},   {ctString, u"2", "'2'"},
                                  {ctLongInt, u"32767", "32767"}, {ctLongInt, u"1", "1"}, {ctInt64, u"40000", "40000"},
                                  {ctLongInt, u"7", "7"}};
  const TValue TextValues[] = {{ctString, u"Abcdefghijkl", "'Abcdefghijkl'"},
                               {ctString, u"ab", "'ab'"},
                               {0, nullptr, "NULL"},
                               {ctString, u"ABC", "'ABC'"},
                               {ctString, u"", "''"},
                               {ctLongInt, u"5", "5"},
                               {ctString, u"zz", "'zz'"},
                               {ctString, u"abcdefghijkl", "'abcdefghijkl'"},
                               {ctString, u"b", "'b'"},
                               {ctString, u"Ab", "'Ab'"}};
  static_assert(std::size(IntegerValues) == std::size(TextValues));
  std::vector<std::unique_ptr<TCvxStatement>> Prepared;
  for (const TStatement& S : Statements) Prepared.push_back(Prepare(Utf8ToUtf16(S.Sql), false));
  // Turn k's change, made by the other process on even turns and by the
  // other session of this process on odd ones.
  const auto Change = [](TOtherSession& Session, const int32_t (&Ids)[4]) {
    const int32_t Turn = Ids[0];
    const std::string Id = std::to_string(100 + Turn);
    switch (Turn % 5) {
      case 0: return Session.Run("INSERT INTO x VALUES (" + Id + ", 'aB', " + std::to_string(Turn % 3 - 1) + ")") == 1;
      case 1: return Session.Run("UPDATE x SET t = 'ABCDEFGHIJKL', n = 1 WHERE id = " + std::to_string(Turn)) >= 0;
      case 2: return Session.Run("DELETE FROM x WHERE id = " + std::to_string(Turn + 1)) >= 0;
      case 3:
        // Either may be refused while another session has the table open.
        if (Session.Run("DROP INDEX x.xe") < 0) Session.Run("CREATE INDEX xe ON x (n, id)");
        return true;
      default: return Session.Run("UPDATE x SET t = 'b', n = NULL WHERE id = " + std::to_string(Turn - 2)) >= 0;
    }
  };
  TOtherProcessTurns Other(Db.Location, Change);
  TOtherSession Near(Db.Location);
  for (int32_t Turn = 0; Turn < static_cast<int32_t>(std::size(IntegerValues)); ++Turn) {
    SCOPED_TRACE("turn " + std::to_string(Turn));
    const int32_t Ids[4] = {Turn, 0, 0, 0};
    if (Turn % 2 == 0) {
      ASSERT_TRUE(Other.Run(Ids));
    } else {
      ASSERT_TRUE(Change(Near, Ids));
    }
    for (size_t S = 0; S < std::size(Statements); ++S) {
      const TValue& V = Statements[S].Text ? TextValues[Turn] : IntegerValues[Turn];
      SCOPED_TRACE(std::string(Statements[S].Sql) + " with " + V.Literal);
      TCvxStatement& Statement = *Prepared[S];
      if (!TakeParameter(Statement, V.Type, V.Value)) continue;
      int32_t R = 0;
      try {
        R = Statement.Execute();
      } catch (const std::exception& E) {
        ADD_FAILURE() << "run raised " << E.what();
        continue;
      }
      std::string Literal = Statements[S].Sql;
      for (size_t At = Literal.find(":w"); At != std::string::npos; At = Literal.find(":w"))
        Literal.replace(At, 2, V.Literal);
      const TRows Fresh = Db.Query(Literal);
      if (R < 0) {
        EXPECT_EQ(Fresh.at(0).substr(0, 5), "error") << Db.Error();
        continue;
      }
      TRows Got = TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Statement.ResultRltnIdx()), Statement.ResultIndexNo());
      EXPECT_EQ(Got, Fresh);
    }
  }
  EXPECT_TRUE(Other.End());
}

// Prepared point and range reads, whose accessor takes the index at each run
// and record order between runs, run again while by turns another process,
// another session and this session change the table between runs: rows
// inserted, updated and deleted, another index made and dropped, a column
// added and dropped, a column renamed and named back (a change may be
// refused while another session holds the table). A read of a range's
// result is left standing on its first row across the next turn and runs,
// and one statement's runs are stopped by an error in the middle of its
// walk. Every run shows what the literal query shows in this session then,
// and so does the standing read.
TEST_F(SqlPreparedRerun, PointAndRangeReadsRunAgainAcrossIndexAndTableChangesShowWhatTheLiteralShows) {
  for (int32_t I = 9; I <= 16; ++I)
    ASSERT_EQ(Db.Run("INSERT INTO k VALUES (" + std::to_string(I) + ", 'tip" + std::to_string(I % 3) + "', 'm', " +
                     std::to_string(I % 4) + ")"),
              1)
        << Db.Error();
  const char* Statements[] = {
      "SELECT id, tip FROM k WHERE id = :v",
      "SELECT id, tip, n FROM k WHERE id >= :v AND id < :v + 3",
      "SELECT id, n FROM k WHERE n = :v",
      "SELECT id FROM k WHERE id = :v AND n >= 0",
      "SELECT id, n FROM k WHERE id >= :v AND 12 / (id - 6) >= 0",
  };
  std::vector<std::unique_ptr<TCvxStatement>> Prepared;
  for (const char* Sql : Statements) Prepared.push_back(Prepare(Utf8ToUtf16(Sql), true));
  // Turn t's change, true when it went through.
  const auto Change = [](const std::function<int32_t(const std::string&)>& Run, int32_t Turn) {
    const int32_t Id = Turn % 16 + 1;
    switch (Turn % 7) {
      case 0:
        return Run("INSERT INTO k VALUES (" + std::to_string(100 + Turn) + ", 'new', 'm', " +
                   std::to_string(Turn % 3) + ")") == 1;
      case 1:
        return Run("UPDATE k SET n = " + std::to_string(Turn % 4) + ", id = " + std::to_string(Id + 40) +
                   " WHERE id = " + std::to_string(Id)) >= 0;
      case 2: return Run("DELETE FROM k WHERE id = " + std::to_string(Id + 1) + " OR id = " + std::to_string(Id + 41)) >= 0;
      case 3:
        if (Run("DROP INDEX k.kn") < 0) Run("CREATE INDEX kn ON k (n)");
        return true;
      case 4:
        if (Run("ALTER TABLE k ADD extra INTEGER") < 0) Run("ALTER TABLE k DROP extra");
        return true;
      case 5:
        if (Run("ALTER TABLE k RENAME tip TO tap") >= 0 && Run("ALTER TABLE k RENAME tap TO tip") < 0) return false;
        return true;
      default: return Run("UPDATE k SET tip = 'six', n = NULL WHERE id = " + std::to_string(Id + 2)) >= 0;
    }
  };
  TOtherProcessTurns Other(Db.Location, [&](TOtherSession& Session, const int32_t (&Ids)[4]) {
    // Its writes may be refused as the sessions' are.
    Change([&](const std::string& Sql) { return Session.Run(Sql); }, Ids[0]);
    return true;
  });
  TOtherSession Near(Db.Location);
  // A read of the range's result left standing on its first row; the
  // literal of the range's last run, whose rows the result holds.
  std::unique_ptr<TCvxAccessor> Standing;
  std::string RangeLiteral;
  const auto ReadStanding = [&] {
    if (!Standing) return;
    SCOPED_TRACE("the standing read of " + RangeLiteral);
    TRows Got;
    TCvxRelation& Result = *Standing->Relation();
    for (int16_t R = Standing->First(); R == 0; R = Standing->Next()) Got.push_back(RowAsText(*Standing, Result));
    EXPECT_EQ(Got, Db.Query(RangeLiteral));
    Standing.reset();
  };
  // The sessions' changes that went through (a write may be refused while
  // another session holds the table's old index list).
  int32_t Changed = 0, Refused = 0, Shown = 0;
  for (int32_t Turn = 0; Turn < 42; ++Turn) {
    SCOPED_TRACE("turn " + std::to_string(Turn));
    const int32_t Ids[4] = {Turn, 0, 0, 0};
    if (Turn < 4) {
      Changed += Change([&](const std::string& Sql) { return Db.Run(Sql); }, Turn) ? 1 : 0;
    } else if (Turn % 3 == 0) {
      ASSERT_TRUE(Other.Run(Ids));
    } else if (Turn % 3 == 1) {
      Changed += Change([&](const std::string& Sql) { return Near.Run(Sql); }, Turn) ? 1 : 0;
    } else {
      Changed += Change([&](const std::string& Sql) { return Db.Run(Sql); }, Turn) ? 1 : 0;
    }
    const int32_t Values[] = {Turn % 17, (Turn * 5) % 19 - 1, 41 + Turn % 16, Turn % 4};
    for (size_t S = 0; S < std::size(Statements); ++S) {
      for (int32_t V : Values) {
        const std::string Literal = [&] {
          std::string Text = Statements[S];
          for (size_t At = Text.find(":v"); At != std::string::npos; At = Text.find(":v"))
            Text.replace(At, 2, std::to_string(V));
          return Text;
        }();
        SCOPED_TRACE(Literal);
        const std::u16string Value = Utf8ToUtf16(std::to_string(V));
        TCvxStatement& Statement = *Prepared[S];
        ASSERT_EQ(Statement.SetParamValue(u"v", Value.c_str(), 0), 0) << Db.Error();
        const int32_t R = Statement.Execute();
        const TRows Fresh = Db.Query(Literal);
        if (R < 0) {
          // A statement prepared over an index that was dropped since may
          // refuse its runs (old behaviour); no run shows other rows than
          // the literal's.
          if (S == 2 && Turn >= 3 && Fresh.at(0).substr(0, 5) != "error") {
            ++Refused;
            continue;
          }
          EXPECT_EQ(Fresh.at(0).substr(0, 5), "error") << Db.Error();
          continue;
        }
        TCvxRelation* Result = Db.Catalog->GetRelation(Statement.ResultRltnIdx());
        ASSERT_NE(Result, nullptr);
        EXPECT_EQ(TSqlTestDb::ReadRows(*Result, Statement.ResultIndexNo()), Fresh);
        ++Shown;
        if (S == 1) RangeLiteral = Literal;
      }
      if (S == 1) ReadStanding();
    }
    // Left on the first row of the range's last run across the next turn
    // and the next runs of the statements before the range.
    if (TCvxRelation* RangeResult = Db.Catalog->GetRelation(Prepared[1]->ResultRltnIdx())) {
      Standing = std::make_unique<TCvxAccessor>(RangeResult, u"Standing");
      Standing->First();
    }
  }
  Standing.reset();
  EXPECT_GE(Changed, 16);
  EXPECT_GE(Shown, 600) << Refused << " refused";
  EXPECT_TRUE(Other.End());
}

// Prepared range reads of every kind of bounds (closed and open ends, a
// falling key, two levels, a case-blind text, nulls, further AND and OR
// terms the bounds leave open, parameters of other types) run while by turns
// another process, another session and this session change the table and
// its unindexed twin alike. Every run shows the rows of the literal query in
// its order, the twin's rows, and its key column in the index's order.
TEST_F(SqlPreparedRerun, RangeReadsShowTheLiteralsRowsTheTwinsRowsAndKeyOrderBetweenOthersChanges) {
  for (const char* Table : {"r", "u"})
    ASSERT_EQ(Db.Run(std::string("CREATE TABLE ") + Table +
                     " COLLATE German_CI (id INTEGER, t VARCHAR(12), n SMALLINT, s INTEGER)"),
              0)
        << Db.Error();
  for (const char* Sql :
       {"CREATE INDEX rid ON r (id)", "CREATE INDEX rn ON r (n DESC)", "CREATE INDEX rti ON r (t, id)"})
    ASSERT_EQ(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
  const char* Texts[] = {"ab", "AB", "b", "Ab", "abc", "", "Zz", "B"};
  const auto Insert = [&](const auto& Run, int32_t S) {
    const std::string Id = S % 9 == 4 ? "NULL" : std::to_string((S * 7) % 23);
    const std::string T = S % 11 == 6 ? "NULL" : std::string("'") + Texts[S % 8] + "'";
    const std::string N = S % 6 == 5 ? "NULL" : std::to_string(S % 5 - 2);
    for (const char* Table : {"r", "u"})
      if (Run(std::string("INSERT INTO ") + Table + " VALUES (" + Id + ", " + T + ", " + N + ", " + std::to_string(S) +
              ")") != 1)
        return false;
    return true;
  };
  for (int32_t S = 1; S <= 40; ++S)
    ASSERT_TRUE(Insert([&](const std::string& Sql) { return Db.Run(Sql); }, S)) << Db.Error();
  struct TStatement {
    const char* Sql;  // % is the table, :w the run's value
    int32_t Order;    // 1: the first column rises along the rows, -1: falls, 0: not asked
  };
  const TStatement Statements[] = {
      {"SELECT id, s FROM % WHERE id >= :w AND id < :w + 5", 1},
      {"SELECT id, s FROM % WHERE id > :w AND id <= :w + 4", 1},
      {"SELECT id, s FROM % WHERE id >= :w", 1},
      {"SELECT id, s FROM % WHERE id < :w", 1},
      {"SELECT id, s FROM % WHERE :w <= id AND id <= :w", 1},
      {"SELECT n, s FROM % WHERE n >= :w AND n <= :w + 2", -1},
      {"SELECT id, t, s FROM % WHERE t = 'ab' AND id >= :w AND id < :w + 9", 1},
      {"SELECT t, id, s FROM % WHERE t >= 'AB' AND t < 'b' AND id >= :w", 0},
      {"SELECT id, n, s FROM % WHERE id >= :w AND id < :w + 8 AND (n = 1 OR t = 'b')", 1},
      {"SELECT id, s FROM % WHERE id >= :w AND id < :w + 8 AND n IS NULL", 1},
      {"SELECT id, s FROM % WHERE id >= :w AND id < :w + 8 AND NOT (n >= 0)", 1},
  };
  struct TValue {
    TCvxColumnType Type;  // 0: NULL
    const char16_t* Value;
    const char* Literal;
  };
  const TValue Values[] = {{ctLongInt, u"3", "3"},  {ctLongInt, u"0", "0"},   {0, nullptr, "NULL"},
                           {ctInt64, u"12", "12"},  {ctFloat, u"6.5", "6.5"}, {ctLongInt, u"-2", "-2"},
                           {ctString, u"9", "'9'"}, {ctLongInt, u"20", "20"}, {ctLongInt, u"-40000", "-40000"},
                           {ctInt16, u"1", "1"},    {ctLongInt, u"15", "15"}, {ctInt64, u"7", "7"}};
  const auto Text = [](const char* Sql, const char* Table, const char* Value) {
    std::string S = Sql;
    S.replace(S.find('%'), 1, Table);
    for (size_t At = S.find(":w"); At != std::string::npos; At = S.find(":w", At + std::strlen(Value)))
      S.replace(At, 2, Value);
    return S;
  };
  std::vector<std::unique_ptr<TCvxStatement>> Prepared;
  for (const TStatement& S : Statements) Prepared.push_back(Prepare(Utf8ToUtf16(Text(S.Sql, "r", ":w")), false));
  // A turn's change of both tables: rows inserted, keys moved (to null as
  // well), rows deleted.
  const auto Change = [Insert](TOtherSession& Session, const int32_t (&Ids)[4]) {
    const int32_t Turn = Ids[0];
    const auto Run = [&](const std::string& Sql) { return Session.Run(Sql); };
    bool Done = true;
    for (const char* Table : {"r", "u"}) {
      const std::string On = std::string(Table) + " SET ";
      const std::string Sql =
          Turn % 4 == 1   ? "UPDATE " + On + "id = id + 3, t = 'aB' WHERE s = " + std::to_string(Turn + 2)
          : Turn % 4 == 2 ? std::string("DELETE FROM ") + Table + " WHERE s = " + std::to_string(Turn * 3)
                          : "UPDATE " + On + "id = NULL, n = NULL WHERE s = " + std::to_string(Turn);
      if (Turn % 4 != 0) Done = Run(Sql) >= 0 && Done;
    }
    return Turn % 4 == 0 ? Insert(Run, 100 + Turn) : Done;
  };
  TOtherProcessTurns Other(Db.Location, Change);
  TOtherSession Near(Db.Location);
  int32_t Shown = 0;
  for (int32_t Turn = 0; Turn < static_cast<int32_t>(std::size(Values)); ++Turn) {
    SCOPED_TRACE("turn " + std::to_string(Turn));
    const int32_t Ids[4] = {Turn, 0, 0, 0};
    if (Turn % 3 == 0) {
      ASSERT_TRUE(Other.Run(Ids));
    } else if (Turn % 3 == 1) {
      ASSERT_TRUE(Change(Near, Ids));
    } else {
      ASSERT_EQ(Db.Run("UPDATE r SET n = n - 1 WHERE s = " + std::to_string(Turn * 2)), 1) << Db.Error();
      ASSERT_EQ(Db.Run("UPDATE u SET n = n - 1 WHERE s = " + std::to_string(Turn * 2)), 1) << Db.Error();
    }
    const TValue& V = Values[Turn];
    for (size_t S = 0; S < std::size(Statements); ++S) {
      SCOPED_TRACE(Text(Statements[S].Sql, "r", V.Literal));
      TCvxStatement& Statement = *Prepared[S];
      if (!TakeParameter(Statement, V.Type, V.Value)) continue;
      const TRows Fresh = Db.Query(Text(Statements[S].Sql, "r", V.Literal));
      if (Statement.Execute() < 0) {
        EXPECT_EQ(Fresh.at(0).substr(0, 5), "error") << Db.Error();
        continue;
      }
      const TRows Got =
          TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Statement.ResultRltnIdx()), Statement.ResultIndexNo());
      EXPECT_EQ(Got, Fresh);
      EXPECT_EQ(Sorted(Got), Sorted(Db.Query(Text(Statements[S].Sql, "u", V.Literal))));
      // Nulls stand nowhere in a range: every first column is a number.
      for (size_t Row = 1; Statements[S].Order != 0 && Row < Got.size(); ++Row) {
        const int32_t Before = std::stoi(Got[Row - 1]), Now = std::stoi(Got[Row]);
        EXPECT_TRUE(Statements[S].Order > 0 ? Before <= Now : Before >= Now) << Got[Row - 1] << " then " << Got[Row];
      }
      Shown += Got.empty() ? 0 : 1;
    }
  }
  EXPECT_GE(Shown, 60);
  EXPECT_TRUE(Other.End());
}

// An accessor's walk of an index, with the record it has just stepped onto
// changed before its read: by another process, another session, this
// session's statement, its key moved up or down or to null. The read shows
// the record as it is, and the walk goes on from the key it holds now.
TEST_F(SqlPreparedRerun, AnIndexWalkGoesOnFromTheKeyOfTheRecordAsReadAfterOthersMoveIt) {
  struct TCase {
    const char* Move;  // run after the step onto id 4, before its read
    int32_t By;        // 0: another process, 1: another session, 2: this session
    TRows Read;        // the ids the walk reads
  };
  const TCase Cases[] = {
      {"UPDATE k SET id = 50 WHERE id = 4", 0, {"1", "2", "3", "50"}},
      {"UPDATE k SET id = 0 WHERE id = 4", 1, {"1", "2", "3", "0", "1", "2", "3", "5", "6", "7", "8"}},
      {"UPDATE k SET id = 6 WHERE id = 4", 2, {"1", "2", "3", "6", "6", "7", "8"}},
      {"UPDATE k SET id = 2 WHERE id = 4", 0, {"1", "2", "3", "2", "3", "5", "6", "7", "8"}},
      {"UPDATE k SET n = 40 WHERE id = 4", 1, {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {"UPDATE k SET id = 7 WHERE id = 5", 2, {"1", "2", "3", "4", "6", "7", "7", "8"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Move);
    Db.Run("DROP TABLE k");
    SetUp();
    TCvxRelation* Table = Db.Catalog->FindRelation(u"k");
    ASSERT_NE(Table, nullptr);
    TCvxAccessor Walk(Table, u"Walk");
    Walk.SetAccess(tatIndex, 0, false);
    TRows Read;
    for (int16_t Step = Walk.First(); Step == 0 && Read.size() < 20; Step = Walk.Next()) {
      if (Walk.RecordNo() == 4 && !Read.empty() && Read.back() == "3") {
        ASSERT_NO_FATAL_FAILURE(MoveOneRecord(C.Move, C.By));
      }
      std::u16string Id;
      Walk.GetAsString(1, Id);
      Read.push_back(Utf16ToUtf8(Id));
    }
    EXPECT_EQ(Read, C.Read);
  }
}

// The first key of an accessor's walk of an index, forward and backward,
// with its record changed before the read: by another process, another
// session, this session's statement, its key moved or left. The read shows
// the record as it is, and the walk goes on from the key it holds now.
TEST_F(SqlPreparedRerun, AWalksFirstKeyGoesOnFromTheKeyOfTheRecordAsReadAfterOthersMoveIt) {
  struct TCase {
    const char* Move;  // run after the walk's first key, before its read
    int32_t By;        // 0: another process, 1: another session, 2: this session
    bool Backward;
    TRows Read;  // the ids the walk reads
  };
  const TCase Cases[] = {
      {"UPDATE k SET id = 50 WHERE id = 1", 0, false, {"50"}},
      {"UPDATE k SET id = 6 WHERE id = 1", 1, false, {"6", "6", "7", "8"}},
      {"UPDATE k SET id = 3 WHERE id = 1", 2, false, {"3", "3", "4", "5", "6", "7", "8"}},
      {"UPDATE k SET n = 40 WHERE id = 1", 0, false, {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {"UPDATE k SET id = 0 WHERE id = 8", 0, true, {"0"}},
      {"UPDATE k SET id = 3 WHERE id = 8", 1, true, {"3", "3", "2", "1"}},
      {"UPDATE k SET id = 6 WHERE id = 8", 2, true, {"6", "6", "5", "4", "3", "2", "1"}},
      {"UPDATE k SET tip = 'x' WHERE id = 8", 1, true, {"8", "7", "6", "5", "4", "3", "2", "1"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Move);
    Db.Run("DROP TABLE k");
    SetUp();
    TCvxRelation* Table = Db.Catalog->FindRelation(u"k");
    ASSERT_NE(Table, nullptr);
    TCvxAccessor Walk(Table, u"Walk");
    Walk.SetAccess(tatIndex, 0, false);
    TRows Read;
    for (int16_t Step = C.Backward ? Walk.Last() : Walk.First(); Step == 0 && Read.size() < 20;
         Step = C.Backward ? Walk.Prior() : Walk.Next()) {
      if (Read.empty()) {
        ASSERT_NO_FATAL_FAILURE(MoveOneRecord(C.Move, C.By));
      }
      std::u16string Id;
      Walk.GetAsString(1, Id);
      Read.push_back(Utf16ToUtf8(Id));
    }
    EXPECT_EQ(Read, C.Read);
  }
}

// Prepared point and range reads through an index that is dropped and made
// again between runs in another form at the same place (falling, over
// another column, over a text, as before), while this session and another
// process by turns add rows: every run gives the literal statement's rows
// and the model's.
TEST_F(SqlPreparedRerun, PointAndRangeReadsAcrossTheirIndexMadeAgainInAnotherFormShowWhatTheLiteralShows) {
  std::map<int32_t, std::vector<std::string>> Model;
  for (int32_t I = 1; I <= 8; ++I) Model[I].push_back("tip" + std::to_string(I % 3));
  auto Point = Prepare(u"SELECT id, tip FROM k WHERE id = :v", true);
  auto Range = Prepare(u"SELECT id, tip FROM k WHERE id >= :v AND id < :v + 3", true);
  const char* Forms[] = {"id DESC", "id", "n", "id DESC", "tip", "id", "n DESC", "id DESC", "id"};
  for (int32_t Turn = 0; Turn < static_cast<int32_t>(std::size(Forms)); ++Turn) {
    SCOPED_TRACE(Forms[Turn]);
    ASSERT_EQ(Db.Run("DROP INDEX k.kid"), 0) << Db.Error();
    ASSERT_EQ(Db.Run(std::string("CREATE INDEX kid ON k (") + Forms[Turn] + ")"), 0) << Db.Error();
    const int32_t Id = 20 + Turn;
    const std::string Insert = "INSERT INTO k VALUES (" + std::to_string(Id) + ", 'new', 'm', 1)";
    if (Turn % 2 == 0) {
      ASSERT_EQ(Db.Run(Insert), 1) << Db.Error();
    } else {
      RunInAnotherProcess(Insert, 1);
    }
    Model[Id].push_back("new");
    for (int32_t V : {1, 3, 7, Id - 1, Id, 0, 99}) {
      SCOPED_TRACE(V);
      ExpectPointAndRangeRows(*Point, *Range, "k", V, 3, Model);
    }
  }
}

// An index walk over keys of every fixed-size type and both orders (and a
// text key beside them) reads each record after the step onto it. Where a
// record's key changed between the step and the read (changed by another
// process, another session, this session, inside this session's open
// transaction, or changed and rolled back), the walk goes on from the
// current record's key as read: its rows are those of a walk before the
// change up to the current record, then those of a walk after it from there.
TEST_F(SqlPreparedRerun, IndexWalksOverKeysOfEveryTypeGoOnFromTheKeyAsReadAfterAChangeBeforeTheRead) {
  struct TKeyType {
    const char* Column;
    const char* Order;
  };
  const TKeyType Types[] = {{"INTEGER", ""},     {"SMALLINT", ""}, {"BIGINT", ""},  {"DOUBLE", ""},
                            {"INTEGER", " DESC"}, {"BIGINT", " DESC"}, {"CHAR(8)", ""}};
  enum TBy { kProcess, kSession, kThis, kInTransaction, kRolledBack };
  struct TMove {
    int32_t At;      // the id of the record stepped onto before the change
    int32_t Id;      // the id of the record changed
    int32_t NewKey;  // its new key; -1: another column changes
    TBy By;
  };
  const TMove Moves[] = {{4, 4, 95, kProcess},   {4, 4, 5, kSession},        {4, 4, 40, kThis},
                         {5, 5, 20, kProcess},   {4, 7, 15, kSession},       {4, 4, -1, kProcess},
                         {2, 2, 65, kInTransaction}, {6, 6, 1, kRolledBack}, {1, 1, 45, kThis}};
  const int32_t Keys[] = {30, 10, 50, 20, 40, 20, 60, 70};  // of ids 1 to 8
  for (const TKeyType& T : Types) {
    const std::string Type = T.Column;
    const auto Literal = [&](int32_t Key) {
      if (Type == "DOUBLE") return std::to_string(Key) + ".5";
      if (Type == "CHAR(8)") return std::string("'k") + (Key < 10 ? "0" : "") + std::to_string(Key) + "'";
      return std::to_string(Key);
    };
    for (const TMove& M : Moves) {
      SCOPED_TRACE(Type + T.Order + " at " + std::to_string(M.At) + ", id " + std::to_string(M.Id) + " to " +
                   std::to_string(M.NewKey) + " by " + std::to_string(M.By));
      Db.Run("DROP TABLE x");
      ASSERT_EQ(Db.Run("CREATE TABLE x (id INTEGER, k " + Type + ", n INTEGER)"), 0) << Db.Error();
      ASSERT_EQ(Db.Run(std::string("CREATE INDEX xk ON x (k") + T.Order + ")"), 0) << Db.Error();
      for (int32_t I = 1; I <= 8; ++I)
        ASSERT_EQ(Db.Run("INSERT INTO x VALUES (" + std::to_string(I) + ", " + Literal(Keys[I - 1]) + ", 0)"), 1)
            << Db.Error();
      TCvxRelation* Table = Db.Catalog->FindRelation(u"x");
      ASSERT_NE(Table, nullptr);
      // The ids in index order, as a whole walk reads them now.
      const auto WholeWalk = [&] {
        TCvxAccessor A(Table, u"Whole");
        A.SetAccess(tatIndex, 0, false);
        TRows Ids;
        std::u16string Id;
        for (int16_t Step = A.First(); Step == 0; Step = A.Next()) {
          A.GetAsString(1, Id);
          Ids.push_back(Utf16ToUtf8(Id));
        }
        return Ids;
      };
      const TRows Before = WholeWalk();
      const std::string Sql = "UPDATE x SET " +
                              (M.NewKey < 0 ? std::string("n = 7") : "k = " + Literal(M.NewKey)) +
                              " WHERE id = " + std::to_string(M.Id);
      TCvxAccessor Walk(Table, u"Walk");
      Walk.SetAccess(tatIndex, 0, false);
      TRows Read;
      TRows After;
      bool InTransaction = false;
      for (int16_t Step = Walk.First(); Step == 0 && Read.size() < 20; Step = Walk.Next()) {
        if (Walk.RecordNo() == M.At && After.empty()) {
          switch (M.By) {
            case kProcess: RunInAnotherProcess(Sql, 1); break;
            case kSession: {
              TOtherSession Other(Db.Location);
              ASSERT_EQ(Other.Run(Sql), 1);
              break;
            }
            case kThis: ASSERT_EQ(Db.Run(Sql), 1) << Db.Error(); break;
            case kInTransaction:
            case kRolledBack:
              ASSERT_EQ(Db.Catalog->BeginTransaction(), 0);
              InTransaction = true;
              ASSERT_EQ(Db.Run(Sql), 1) << Db.Error();
              if (M.By == kRolledBack) {
                ASSERT_EQ(Db.Catalog->EndTransaction(false), 0);
                InTransaction = false;
              }
              break;
          }
          After = WholeWalk();
        }
        std::u16string Id;
        Walk.GetAsString(1, Id);
        Read.push_back(Utf16ToUtf8(Id));
      }
      if (InTransaction) {
        EXPECT_EQ(Db.Catalog->EndTransaction(true), 0);
      }
      ASSERT_FALSE(After.empty());
      const std::string At = std::to_string(M.At);
      TRows Expected(Before.begin(), std::find(Before.begin(), Before.end(), At));
      Expected.insert(Expected.end(), std::find(After.begin(), After.end(), At), After.end());
      EXPECT_EQ(Read, Expected);
    }
  }
}

// A point and a range read prepared once and run again on a table many times
// the page cache: every run loads tiles that other loads dropped, while
// another session (inside an open transaction of its own and after its
// commit) and another process change the rows of the next runs. Each run
// gives the rows the table holds, as a model of it tells them, and the rows
// of the literal statement.
TEST_F(SqlPreparedRerun, PointAndRangeReadsOfATableManyTimesTheCacheShowEachRunsRows) {
  // Closed first: the close takes back the size the opening registered.
  Db.Session()->CloseDb();
  Db.Session()->Catalog()->SetCacheSize(512);
  Db.Open();
  ASSERT_EQ(Db.Run("CREATE TABLE g (id INTEGER, tip VARCHAR(200))"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX gid ON g (id)"), 0) << Db.Error();
  constexpr int32_t kRows = 12000;
  std::map<int32_t, std::vector<std::string>> Model;  // id -> the tips of its rows
  // Tips long enough that the table's file takes many tiles of the cache.
  const std::string Fill(150, 'f');
  ASSERT_EQ(Db.Catalog->BeginTransaction(), 0);
  for (int32_t I = 0; I < kRows; ++I) {
    const std::string Tip = "t" + std::to_string(I % 29) + Fill;
    ASSERT_EQ(Db.Run("INSERT INTO g VALUES (" + std::to_string(I) + ", '" + Tip + "')"), 1)
        << Db.Error();
    Model[I].push_back(Tip);
  }
  ASSERT_EQ(Db.Catalog->EndTransaction(true), 0);
  auto Point = Prepare(u"SELECT id, tip FROM g WHERE id = :v", true);
  auto Range = Prepare(u"SELECT id, tip FROM g WHERE id >= :v AND id < :v + 7", true);
  // Another session of the process, whose cache counts to the limit as well.
  struct TSmallSession {
    explicit TSmallSession(const std::u16string& Location) {
      Handle = SessionList().AddSession(std::make_unique<TCvxLocalSession>());
      EXPECT_EQ(GetLocalSession(Handle)->Initialize(static_cast<uint16_t>(Handle)), 0);
      GetLocalSession(Handle)->Catalog()->SetLocation(Location);
      GetLocalSession(Handle)->Catalog()->SetCacheSize(512);
      EXPECT_EQ(GetLocalSession(Handle)->OpenDb(), 0);
    }
    ~TSmallSession() {
      GetLocalSession(Handle)->CloseDb();
      SessionList().DeleteSession(Handle);
    }
    int32_t Run(const std::string& Sql) {
      TCvxStatement Statement(GetLocalSession(Handle)->Catalog());
      if (const int16_t R = Statement.SetText(Utf8ToUtf16(Sql)); R < 0) return R;
      if (const int16_t R = Statement.Prepare(); R < 0) return R;
      return Statement.Execute();
    }
    int16_t Handle = 0;
  } Other(Db.Location);
  ASSERT_EQ(GetPageManager().CacheLimit(), 1024 * 1024);
  for (int32_t Turn = 0; Turn < 60; ++Turn) {
    const int32_t V = static_cast<int32_t>((int64_t{Turn} * 7919) % (kRows - 10));
    SCOPED_TRACE("run " + std::to_string(Turn) + ", v = " + std::to_string(V));
    const std::string Tip = "r" + std::to_string(Turn);
    switch (Turn % 4) {
      case 0:  // another process renames the key's row and adds one to the range
        RunInAnotherProcess("UPDATE g SET tip = '" + Tip + "' WHERE id = " + std::to_string(V), 1);
        RunInAnotherProcess("INSERT INTO g VALUES (" + std::to_string(V + 3) + ", '" + Tip + "')", 1);
        Model[V].assign(1, Tip);
        Model[V + 3].push_back(Tip);
        break;
      case 1:  // another process deletes the key's row
        RunInAnotherProcess("DELETE FROM g WHERE id = " + std::to_string(V), 1);
        Model.erase(V);
        break;
      case 2:  // another session of this process, committed
        ASSERT_EQ(Other.Run("UPDATE g SET tip = '" + Tip + "' WHERE id >= " + std::to_string(V + 1) + " AND id < " +
                            std::to_string(V + 3)),
                  2);
        for (int32_t K = V + 1; K < V + 3; ++K) Model[K].assign(1, Tip);
        break;
      default:  // this session inside its transaction, read before its commit
        ASSERT_EQ(Db.Catalog->BeginTransaction(), 0);
        // Enough rows that their tiles are still modified while the cache
        // takes others in and rearranges what it holds.
        ASSERT_GT(Db.Run("UPDATE g SET tip = '" + Tip + "' WHERE id >= " + std::to_string(V) + " AND id < " +
                         std::to_string(V + 2000)),
                  0)
            << Db.Error();
        for (auto It = Model.lower_bound(V); It != Model.end() && It->first < V + 2000; ++It)
          It->second.assign(It->second.size(), Tip);
        break;
    }
    ExpectPointAndRangeRows(*Point, *Range, "g", V, 7, Model);
    if (Turn % 4 == 3) {
      ASSERT_EQ(Db.Catalog->EndTransaction(true), 0);
    }
  }
}

// A transaction many times the page cache that writes a memo file, the
// table and its index: the long run of memo pages leaves the memory first,
// the table's and the index's pages partly too. Prepared point and range
// reads inside it, with a new parameter at every run, show the rows of the
// literal statement and of a model of the transaction's view; after the
// commit, or the rollback, and after another process's and another
// session's changes, the rows a model of the table gives.
TEST_F(SqlPreparedRerun, PointAndRangeReadsInsideAndAfterATransactionManyTimesTheCacheShowItsRows) {
  Db.Session()->CloseDb();
  Db.Session()->Catalog()->SetCacheSize(512);
  Db.Open();
  ASSERT_EQ(Db.Run("CREATE TABLE w (id INTEGER, tip VARCHAR(250), memo LONGVARCHAR)"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX wid ON w (id)"), 0) << Db.Error();
  std::map<int32_t, std::vector<std::string>> Model;  // id -> the tips of its rows
  // Memos twice the tips: the table's own pages are more than the cache too.
  const std::string Fill(200, 'f'), Memo(400, 'm');
  const auto Insert = [&](int32_t I, const std::string& Tip) {
    ASSERT_EQ(Db.Run("INSERT INTO w VALUES (" + std::to_string(I) + ", '" + Tip + "', '" + Memo + Tip + "')"), 1)
        << Db.Error();
    Model[I].push_back(Tip);
  };
  constexpr int32_t kCommitted = 1500;
  ASSERT_EQ(Db.Catalog->BeginTransaction(), 0);
  for (int32_t I = 0; I < kCommitted; ++I) Insert(I * 2, "c" + std::to_string(I % 17) + Fill);
  ASSERT_EQ(Db.Catalog->EndTransaction(true), 0);
  const auto Sorted = SortedRows;
  const auto Expected = [&](int32_t From, int32_t To) { return ModelRows(Model, From, To); };
  auto Point = Prepare(u"SELECT id, tip FROM w WHERE id = :v", true);
  auto Range = Prepare(u"SELECT id, tip FROM w WHERE id >= :v AND id < :v + 9", true);
  int32_t Turn = 0;
  const auto Check = [&](const std::string& When) {
    for (int32_t K = 0; K < 6; ++K, ++Turn) {
      const int32_t V = static_cast<int32_t>((int64_t{Turn} * 7919) % (4 * kCommitted));
      SCOPED_TRACE(When + ", v = " + std::to_string(V));
      ExpectPointAndRangeRows(*Point, *Range, "w", V, 9, Model);
      if (HasFailure()) return;
    }
  };
  for (const bool Commit : {false, true}) {
    SCOPED_TRACE(Commit ? "committed" : "rolled back");
    const auto Before = Model;
    ASSERT_LE(GetPageManager().CacheLimit(), 1024 * 1024);
    ASSERT_EQ(Db.Catalog->BeginTransaction(), 0);
    for (int32_t I = 0; I < 3000; ++I) {
      // New odd keys between the committed ones, and a committed row's tip
      // changed now and then.
      Insert(I * 2 + 1, "n" + std::to_string(I) + Fill);
      if (I % 7 == 0) {
        const int32_t Id = (I * 13 % kCommitted) * 2;
        ASSERT_EQ(Db.Run("UPDATE w SET tip = 'u" + std::to_string(I) + Fill + "' WHERE id = " + std::to_string(Id)),
                  static_cast<int32_t>(Model[Id].size()))
            << Db.Error();
        Model[Id].assign(Model[Id].size(), "u" + std::to_string(I) + Fill);
      }
      if (I % 300 == 299) Check("inside, after " + std::to_string(I + 1) + " rows");
    }
    ASSERT_EQ(Db.Catalog->EndTransaction(Commit), 0) << Db.Error();
    if (!Commit) Model = Before;
    Check("after the transaction");
    RunInAnotherProcess("UPDATE w SET tip = 'p' WHERE id = 8", static_cast<int32_t>(Model[8].size()));
    Model[8].assign(Model[8].size(), "p");
    {
      // Another session of the process, whose cache counts to the limit while it is open.
      TOtherSession Other(Db.Location);
      ASSERT_EQ(Other.Run("DELETE FROM w WHERE id = " + std::to_string(10 + 4 * Commit)),
                static_cast<int32_t>(Model[10 + 4 * Commit].size()));
    }
    Model.erase(10 + 4 * Commit);
    for (const int32_t V : {8, 10, 14, 5, 3}) {
      const std::u16string Value = Utf8ToUtf16(std::to_string(V));
      EXPECT_EQ(Sorted(Run(*Point, Value.c_str())), Expected(V, V + 1)) << V;
      EXPECT_EQ(Sorted(Run(*Range, Value.c_str())), Expected(V, V + 9)) << V;
    }
    Check("after the others' changes");
  }
}

// Prepared range reads whose bounds the index walk settles in whole or in
// part (inclusive and strict ends, a bound calculated from the parameter,
// a fractional bound, a falling key, an open end that walks the nulls, a
// bound beyond the column's range, further AND and OR terms, another
// column's comparison), with parameters of other types and null, run while
// by turns another process, another session and this session change the
// table and its unindexed twin alike. Every run shows the rows of the
// literal query in its order, the twin's rows and the rows a model of the
// table gives.
TEST_F(SqlPreparedRerun, SettledRangeReadsShowTheLiteralsTheTwinsAndTheModelsRowsBetweenOthersChanges) {
  for (const char* Table : {"r", "u"})
    ASSERT_EQ(Db.Run(std::string("CREATE TABLE ") + Table + " (id INTEGER, n SMALLINT, s INTEGER)"), 0) << Db.Error();
  for (const char* Sql : {"CREATE INDEX rid ON r (id)", "CREATE INDEX rn ON r (n DESC)"})
    ASSERT_EQ(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
  struct TModelRow {
    std::optional<int64_t> Id, N;
    int64_t S;
  };
  std::vector<TModelRow> Model;
  const auto Insert = [](const auto& Run, std::vector<TModelRow>* Rows, int32_t S) {
    const std::optional<int64_t> Id = S % 9 == 4 ? std::nullopt : std::optional<int64_t>((S * 7) % 23);
    const std::optional<int64_t> N = S % 6 == 5 ? std::nullopt : std::optional<int64_t>(S % 5 - 2);
    const auto Text = [](const std::optional<int64_t>& V) { return V ? std::to_string(*V) : std::string("NULL"); };
    for (const char* Table : {"r", "u"})
      if (Run(std::string("INSERT INTO ") + Table + " VALUES (" + Text(Id) + ", " + Text(N) + ", " +
              std::to_string(S) + ")") != 1)
        return false;
    if (Rows) Rows->push_back({Id, N, S});
    return true;
  };
  for (int32_t S = 1; S <= 40; ++S)
    ASSERT_TRUE(Insert([&](const std::string& Sql) { return Db.Run(Sql); }, &Model, S)) << Db.Error();
  // Three-valued comparisons of the model: nullopt is unknown.
  using TTruth = std::optional<bool>;
  using TNumber = std::optional<double>;
  const auto Cmp = [](TNumber A, TNumber B, int Sign, bool OrEqual) -> TTruth {
    if (!A || !B) return std::nullopt;
    return *A == *B ? OrEqual : (Sign > 0 ? *A > *B : *A < *B);
  };
  const auto Ge = [Cmp](TNumber A, TNumber B) { return Cmp(A, B, 1, true); };
  const auto Gt = [Cmp](TNumber A, TNumber B) { return Cmp(A, B, 1, false); };
  const auto Le = [Cmp](TNumber A, TNumber B) { return Cmp(A, B, -1, true); };
  const auto Lt = [Cmp](TNumber A, TNumber B) { return Cmp(A, B, -1, false); };
  const auto Eq = [](TNumber A, TNumber B) { return A && B ? TTruth(*A == *B) : std::nullopt; };
  const auto And = [](TTruth A, TTruth B) -> TTruth {
    if ((A && !*A) || (B && !*B)) return false;
    if (!A || !B) return std::nullopt;
    return true;
  };
  const auto Or = [](TTruth A, TTruth B) -> TTruth {
    if ((A && *A) || (B && *B)) return true;
    if (!A || !B) return std::nullopt;
    return false;
  };
  const auto Plus = [](TNumber A, double B) { return A ? TNumber(*A + B) : std::nullopt; };
  const auto Num = [](const std::optional<int64_t>& V) { return V ? TNumber(static_cast<double>(*V)) : std::nullopt; };
  struct TStatement {
    const char* Sql;  // % is the table, :w the run's value; the result is id (or n) and s
    std::function<TTruth(const TModelRow&, TNumber)> Holds;
  };
  const TStatement Statements[] = {
      {"SELECT id, s FROM % WHERE id >= :w AND id < :w + 5",
       [&](const TModelRow& R, TNumber W) { return And(Ge(Num(R.Id), W), Lt(Num(R.Id), Plus(W, 5))); }},
      {"SELECT id, s FROM % WHERE id > :w AND id <= :w + 4",
       [&](const TModelRow& R, TNumber W) { return And(Gt(Num(R.Id), W), Le(Num(R.Id), Plus(W, 4))); }},
      {"SELECT id, s FROM % WHERE id >= :w AND id < :w + 3 AND id < :w + 5",
       [&](const TModelRow& R, TNumber W) {
         return And(And(Ge(Num(R.Id), W), Lt(Num(R.Id), Plus(W, 3))), Lt(Num(R.Id), Plus(W, 5)));
       }},
      {"SELECT id, s FROM % WHERE id >= :w AND id <= :w",
       [&](const TModelRow& R, TNumber W) { return And(Ge(Num(R.Id), W), Le(Num(R.Id), W)); }},
      {"SELECT id, s FROM % WHERE id >= :w AND id < :w + 0.5",
       [&](const TModelRow& R, TNumber W) { return And(Ge(Num(R.Id), W), Lt(Num(R.Id), Plus(W, 0.5))); }},
      {"SELECT id, s FROM % WHERE id <= :w AND id > :w - 4",
       [&](const TModelRow& R, TNumber W) { return And(Le(Num(R.Id), W), Gt(Num(R.Id), Plus(W, -4))); }},
      {"SELECT id, s FROM % WHERE id <= :w", [&](const TModelRow& R, TNumber W) { return Le(Num(R.Id), W); }},
      {"SELECT n, s FROM % WHERE n >= :w", [&](const TModelRow& R, TNumber W) { return Ge(Num(R.N), W); }},
      {"SELECT id, s FROM % WHERE id >= :w AND id < :w * 2",
       [&](const TModelRow& R, TNumber W) {
         return And(Ge(Num(R.Id), W), Lt(Num(R.Id), W ? TNumber(*W * 2) : std::nullopt));
       }},
      {"SELECT n, s FROM % WHERE n >= :w AND n < :w + 2",
       [&](const TModelRow& R, TNumber W) { return And(Ge(Num(R.N), W), Lt(Num(R.N), Plus(W, 2))); }},
      {"SELECT n, s FROM % WHERE n <= :w AND n > :w - 3",
       [&](const TModelRow& R, TNumber W) { return And(Le(Num(R.N), W), Gt(Num(R.N), Plus(W, -3))); }},
      {"SELECT n, s FROM % WHERE n >= :w AND n < :w + 40000",
       [&](const TModelRow& R, TNumber W) { return And(Ge(Num(R.N), W), Lt(Num(R.N), Plus(W, 40000))); }},
      {"SELECT id, s FROM % WHERE id >= :w AND id < :w + 5 OR id = 20",
       [&](const TModelRow& R, TNumber W) {
         return Or(And(Ge(Num(R.Id), W), Lt(Num(R.Id), Plus(W, 5))), Eq(Num(R.Id), 20));
       }},
      {"SELECT id, s FROM % WHERE id >= :w AND id < :w + 6 AND n < 0",
       [&](const TModelRow& R, TNumber W) {
         return And(And(Ge(Num(R.Id), W), Lt(Num(R.Id), Plus(W, 6))), Lt(Num(R.N), 0));
       }},
      {"SELECT id, s FROM % WHERE id >= :w AND s < :w + 30",
       [&](const TModelRow& R, TNumber W) {
         return And(Ge(Num(R.Id), W), Lt(TNumber(static_cast<double>(R.S)), Plus(W, 30)));
       }},
  };
  struct TValue {
    TCvxColumnType Type;  // 0: NULL
    const char16_t* Value;
    const char* Literal;
    TNumber Number;
  };
  const TValue Values[] = {{ctLongInt, u"3", "3", 3},      {ctLongInt, u"0", "0", 0},
                           {0, nullptr, "NULL", {}},        {ctInt64, u"12", "12", 12},
                           {ctFloat, u"6.5", "6.5", 6.5},   {ctLongInt, u"-2", "-2", -2},
                           {ctString, u"9", "'9'", 9},      {ctLongInt, u"20", "20", 20},
                           {ctLongInt, u"-40000", "-40000", -40000}, {ctInt16, u"1", "1", 1},
                           {ctLongInt, u"15", "15", 15},    {ctInt64, u"7", "7", 7},
                           {ctLongInt, u"18", "18", 18},    {ctLongInt, u"-1", "-1", -1}};
  const auto Text = [](const char* Sql, const char* Table, const char* Value) {
    std::string S = Sql;
    S.replace(S.find('%'), 1, Table);
    for (size_t At = S.find(":w"); At != std::string::npos; At = S.find(":w", At + std::strlen(Value)))
      S.replace(At, 2, Value);
    return S;
  };
  std::vector<std::unique_ptr<TCvxStatement>> Prepared;
  for (const TStatement& S : Statements) Prepared.push_back(Prepare(Utf8ToUtf16(Text(S.Sql, "r", ":w")), false));
  // A turn's change of both tables and the model: keys moved up, rows
  // deleted, keys set to null, rows inserted.
  const auto Change = [Insert](TOtherSession& Session, const int32_t (&Ids)[4]) {
    const int32_t Turn = Ids[0];
    const auto Run = [&](const std::string& Sql) { return Session.Run(Sql); };
    bool Done = true;
    for (const char* Table : {"r", "u"}) {
      const std::string On = std::string(Table) + " SET ";
      const std::string Sql =
          Turn % 4 == 1   ? "UPDATE " + On + "id = id + 3 WHERE s = " + std::to_string(Turn + 2)
          : Turn % 4 == 2 ? std::string("DELETE FROM ") + Table + " WHERE s = " + std::to_string(Turn * 3)
                          : "UPDATE " + On + "id = NULL, n = NULL WHERE s = " + std::to_string(Turn);
      if (Turn % 4 != 0) Done = Run(Sql) >= 0 && Done;
    }
    return Turn % 4 == 0 ? Insert(Run, nullptr, 100 + Turn) : Done;
  };
  const auto ChangeModel = [&](int32_t Turn) {
    if (Turn % 4 == 0) {
      Insert([](const std::string&) { return 1; }, &Model, 100 + Turn);
      return;
    }
    for (auto It = Model.begin(); It != Model.end();) {
      if (Turn % 4 == 1 && It->S == Turn + 2 && It->Id) *It->Id += 3;
      if (Turn % 4 == 3 && It->S == Turn) It->Id = It->N = std::nullopt;
      It = Turn % 4 == 2 && It->S == Turn * 3 ? Model.erase(It) : It + 1;
    }
  };
  TOtherProcessTurns Other(Db.Location, Change);
  TOtherSession Near(Db.Location);
  int32_t Shown = 0;
  for (int32_t Turn = 0; Turn < static_cast<int32_t>(std::size(Values)); ++Turn) {
    SCOPED_TRACE("turn " + std::to_string(Turn));
    const int32_t Ids[4] = {Turn, 0, 0, 0};
    if (Turn % 3 == 0) {
      ASSERT_TRUE(Other.Run(Ids));
      ChangeModel(Turn);
    } else if (Turn % 3 == 1) {
      ASSERT_TRUE(Change(Near, Ids));
      ChangeModel(Turn);
    } else {
      const std::string Where = " SET n = n - 1 WHERE s = " + std::to_string(Turn * 2);
      ASSERT_EQ(Db.Run("UPDATE r" + Where), 1) << Db.Error();
      ASSERT_EQ(Db.Run("UPDATE u" + Where), 1) << Db.Error();
      for (TModelRow& R : Model)
        if (R.S == Turn * 2 && R.N) --*R.N;
    }
    const TValue& V = Values[Turn];
    for (size_t S = 0; S < std::size(Statements); ++S) {
      SCOPED_TRACE(Text(Statements[S].Sql, "r", V.Literal));
      TCvxStatement& Statement = *Prepared[S];
      if (!TakeParameter(Statement, V.Type, V.Value)) continue;
      const TRows Fresh = Db.Query(Text(Statements[S].Sql, "r", V.Literal));
      if (Statement.Execute() < 0) {
        EXPECT_EQ(Fresh.at(0).substr(0, 5), "error") << Db.Error();
        continue;
      }
      const TRows Got =
          TSqlTestDb::ReadRows(*Db.Catalog->GetRelation(Statement.ResultRltnIdx()), Statement.ResultIndexNo());
      EXPECT_EQ(Got, Fresh);
      EXPECT_EQ(Sorted(Got), Sorted(Db.Query(Text(Statements[S].Sql, "u", V.Literal))));
      const bool OfN = std::strncmp(Statements[S].Sql, "SELECT n", 8) == 0;
      TRows Expected;
      for (const TModelRow& R : Model)
        if (const TTruth Holds = Statements[S].Holds(R, V.Number); Holds && *Holds)
          Expected.push_back(std::to_string(OfN ? *R.N : *R.Id) + "|" + std::to_string(R.S));
      EXPECT_EQ(Sorted(Got), Sorted(Expected));
      Shown += Got.empty() ? 0 : 1;
    }
  }
  EXPECT_GE(Shown, 60);
  EXPECT_TRUE(Other.End());
}

// Prepared range reads over an index of many leaves whose walk lays each
// record's key as it reads the record (a range across leaves, an empty one,
// one of a single key, open ends, text and null columns), run while by turns
// another process, another session and this session delete rows (the last
// record moved into each deleted one's place), move keys and insert. Every
// run shows the literal query's rows in its order, the unindexed twin's and
// the model's; rows another session deletes after a run are gone from that
// run's rows, and the others stay as they were.
TEST_F(SqlPreparedRerun, RangeReadsAcrossLeavesShowTheLiteralsTheTwinsAndTheModelsRowsAsRowsAreDeletedAndMoved) {
  for (const char* Table : {"r", "u"})
    ASSERT_EQ(Db.Run(std::string("CREATE TABLE ") + Table + " (id INTEGER, t VARCHAR(12), s INTEGER)"), 0)
        << Db.Error();
  ASSERT_EQ(Db.Run("CREATE INDEX rid ON r (id)"), 0) << Db.Error();
  struct TModelRow {
    std::optional<int64_t> Id;
    std::optional<std::string> T;
    int64_t S;
  };
  std::vector<TModelRow> Model;
  const auto Row = [](int32_t S) {
    return TModelRow{S % 50 == 7 ? std::nullopt : std::optional<int64_t>((S * 37) % 1000),
                     S % 7 == 3 ? std::nullopt : std::optional<std::string>("w" + std::to_string(S % 13)), S};
  };
  const auto InsertText = [](const char* Table, const TModelRow& R) {
    return std::string("INSERT INTO ") + Table + " VALUES (" + (R.Id ? std::to_string(*R.Id) : "NULL") + ", " +
           (R.T ? "'" + *R.T + "'" : "NULL") + ", " + std::to_string(R.S) + ")";
  };
  ASSERT_EQ(Db.Catalog->BeginTransaction(), 0);
  for (int32_t S = 1; S <= 1500; ++S) {
    Model.push_back(Row(S));
    for (const char* Table : {"r", "u"}) ASSERT_EQ(Db.Run(InsertText(Table, Model.back())), 1) << Db.Error();
  }
  ASSERT_EQ(Db.Catalog->EndTransaction(true), 0);
  struct TStatement {
    const char* Sql;  // % is the table, :w the run's value
    int64_t Below, Above;  // the ids from :w + Below to :w + Above are in
    bool WithId;  // the result shows id, t, s; else t, s
  };
  const TStatement Statements[] = {
      {"SELECT id, t, s FROM % WHERE id >= :w AND id < :w + 400", 0, 399, true},
      {"SELECT id, t, s FROM % WHERE id >= :w AND id < :w", 0, -1, true},
      {"SELECT t, s FROM % WHERE id >= :w AND id <= :w", 0, 0, false},
      {"SELECT id, t, s FROM % WHERE id > :w AND id <= :w + 1", 1, 1, true},
      {"SELECT id, t, s FROM % WHERE id <= :w", -1000000, 0, true},
      {"SELECT t, s FROM % WHERE id >= :w", 0, 1000000, false},
  };
  const auto Text = [](const char* Sql, const char* Table, const std::string& Value) {
    std::string S = Sql;
    S.replace(S.find('%'), 1, Table);
    for (size_t At = S.find(":w"); At != std::string::npos; At = S.find(":w", At + Value.size())) S.replace(At, 2, Value);
    return S;
  };
  const auto Shows = [](const TModelRow& R, bool WithId) {
    return (WithId ? std::to_string(*R.Id) + "|" : std::string()) + (R.T ? *R.T : std::string("null")) + "|" +
           std::to_string(R.S);
  };
  std::vector<std::unique_ptr<TCvxStatement>> Prepared;
  for (const TStatement& S : Statements) Prepared.push_back(Prepare(Utf8ToUtf16(Text(S.Sql, "r", ":w")), false));
  // A turn's change of both tables: a run of 12 rows (by s) deleted, the
  // keys of the next 9 moved up by 250, and a row inserted.
  const auto DeletedFrom = [](int32_t Turn) { return (Turn * 613) % 1400 + 1; };
  const auto ChangeSql = [DeletedFrom](int32_t Turn, const char* Table) {
    const int32_t From = DeletedFrom(Turn);
    return std::vector<std::string>{std::string("DELETE FROM ") + Table + " WHERE s >= " + std::to_string(From) +
                                        " AND s < " + std::to_string(From + 12),
                                    std::string("UPDATE ") + Table + " SET id = id + 250 WHERE s >= " +
                                        std::to_string(From + 12) + " AND s < " + std::to_string(From + 21)};
  };
  const auto Change = [ChangeSql, InsertText, Row](TOtherSession& Session, const int32_t (&Ids)[4]) {
    for (const char* Table : {"r", "u"}) {
      for (const std::string& Sql : ChangeSql(Ids[0], Table))
        if (Session.Run(Sql) < 0) return false;
      if (Session.Run(InsertText(Table, Row(2000 + Ids[0]))) != 1) return false;
    }
    return true;
  };
  const auto ChangeModel = [&](int32_t Turn) {
    const int32_t From = DeletedFrom(Turn);
    std::erase_if(Model, [&](const TModelRow& R) { return R.S >= From && R.S < From + 12; });
    for (TModelRow& R : Model)
      if (R.S >= From + 12 && R.S < From + 21 && R.Id) *R.Id += 250;
    Model.push_back(Row(2000 + Turn));
  };
  const int64_t Values[] = {0, 300, 999, 600, -5, 1000, 37, 1100, 250, 74, 880, 1};
  TOtherProcessTurns Other(Db.Location, Change);
  TOtherSession Near(Db.Location);
  int32_t Shown = 0;
  size_t DeletedUnder = 0;
  for (int32_t Turn = 0; Turn < static_cast<int32_t>(std::size(Values)); ++Turn) {
    SCOPED_TRACE("turn " + std::to_string(Turn));
    const int32_t Ids[4] = {Turn, 0, 0, 0};
    if (Turn % 3 == 0) {
      ASSERT_TRUE(Other.Run(Ids));
    } else if (Turn % 3 == 1) {
      ASSERT_TRUE(Change(Near, Ids));
    } else {
      for (const char* Table : {"r", "u"}) {
        for (const std::string& Sql : ChangeSql(Turn, Table)) ASSERT_GE(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
        ASSERT_EQ(Db.Run(InsertText(Table, Row(2000 + Turn))), 1) << Db.Error();
      }
    }
    ChangeModel(Turn);
    const std::string V = std::to_string(Values[Turn]);
    for (size_t S = 0; S < std::size(Statements); ++S) {
      SCOPED_TRACE(Text(Statements[S].Sql, "r", V));
      TCvxStatement& Statement = *Prepared[S];
      ASSERT_EQ(Statement.SetParamValue(u"w", Utf8ToUtf16(V).c_str(), 0), 0) << Db.Error();
      const TRows Fresh = Db.Query(Text(Statements[S].Sql, "r", V));
      ASSERT_GE(Statement.Execute(), 0) << Db.Error();
      TCvxRelation& Result = *Db.Catalog->GetRelation(Statement.ResultRltnIdx());
      const TRows Got = TSqlTestDb::ReadRows(Result, Statement.ResultIndexNo());
      EXPECT_EQ(Got, Fresh);
      EXPECT_EQ(Sorted(Got), Sorted(Db.Query(Text(Statements[S].Sql, "u", V))));
      TRows Expected;
      for (const TModelRow& R : Model)
        if (R.Id && *R.Id >= Values[Turn] + Statements[S].Below && *R.Id <= Values[Turn] + Statements[S].Above)
          Expected.push_back(Shows(R, Statements[S].WithId));
      EXPECT_EQ(Sorted(Got), Sorted(Expected));
      Shown += Got.empty() ? 0 : 1;
    }
    // Rows of the first read deleted by another session under it: the
    // others stay, each with its own record's values, in their order.
    TCvxStatement& First = *Prepared[0];
    ASSERT_EQ(First.SetParamValue(u"w", Utf8ToUtf16(V).c_str(), 0), 0) << Db.Error();
    ASSERT_GE(First.Execute(), 0) << Db.Error();
    TCvxRelation& Result = *Db.Catalog->GetRelation(First.ResultRltnIdx());
    const TRows Before = TSqlTestDb::ReadRows(Result, First.ResultIndexNo());
    const int32_t Gone = (Turn * 331) % 1300 + 1;
    const auto IsGone = [Gone](int64_t S) { return S >= Gone && S < Gone + 90; };
    for (const char* Table : {"r", "u"})
      ASSERT_GE(Near.Run(std::string("DELETE FROM ") + Table + " WHERE s >= " + std::to_string(Gone) + " AND s < " +
                         std::to_string(Gone + 90)),
                0);
    std::erase_if(Model, [&](const TModelRow& R) { return IsGone(R.S); });
    TRows Kept;
    for (const std::string& Line : Before)
      if (!IsGone(std::stoll(Line.substr(Line.rfind('|') + 1)))) Kept.push_back(Line);
    DeletedUnder += Before.size() - Kept.size();
    EXPECT_EQ(TSqlTestDb::ReadRows(Result, First.ResultIndexNo()), Kept);
  }
  EXPECT_GE(Shown, 40);
  EXPECT_GE(DeletedUnder, 100u);
  EXPECT_TRUE(Other.End());
}
