// A prepared INSERT run again and again with parameters stores each value of
// an integer parameter through the integer store; the same INSERT with every
// integer value calculated (`:p + 0`) takes the general store. Both run side by side
// on twin tables, with the same values at every limit, nulls, refusals half
// way through a row, values of other types, and the same schema changes and
// other sessions' and processes' rows between runs: the same answers, the
// same error texts and the same record bytes after every run.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "engine/foundation/CvxDataNumeric.h"
#include "engine/sql/CvxSqlStatementNodes.h"
#include "engine/sql/tests/CvxSqlExecTestDb.h"
#include "platform/text/CodePage.h"

namespace {

// The records of a table, byte for byte, in record order.
std::vector<std::string> RecordBytes(TCvxCatalog& Catalog, const std::u16string& Table) {
  TCvxRelation* Relation = Catalog.FindRelation(Table);
  if (!Relation) return {"no table"};
  std::vector<std::string> Records;
  TCvxAccessor A(Relation, u"TestBytes");
  const auto Size = static_cast<size_t>(Relation->RecordSize());
  for (int16_t R = A.First(); R == 0; R = A.Next())
    Records.emplace_back(reinterpret_cast<const char*>(A.RecordPtr()), Size);
  return Records;
}

class SqlPreparedInsert : public ::testing::Test {
 protected:
  static constexpr const char* kColumns[] = {"id", "b", "s", "i", "g", "n", "o", "v", "a"};
  static constexpr TCvxColumnType kTypes[] = {ctLongInt, ctByte,    ctInt16,  ctLongInt, ctInt64,
                                              ctLongInt, ctBoolean, ctString, ctLongInt};
  static constexpr size_t kCount = std::size(kColumns);

  void SetUp() override {
    for (const char* Table : {"f", "r"})
      ASSERT_EQ(Db.Run(std::string("CREATE TABLE ") + Table +
                       " (id INTEGER, b BYTE, s SMALLINT, i INTEGER, g BIGINT, n INTEGER NOT NULL, o BOOLEAN,"
                       " v VARCHAR(12), a AUTOINC)"),
                0)
          << Db.Error();
    SetUpStatements();
  }
  // f takes each parameter as it stands, r each integer one calculated.
  void SetUpStatements() {
    std::string Fast = "INSERT INTO f VALUES (", General = "INSERT INTO r VALUES (";
    for (size_t C = 0; C < kCount; ++C) {
      Fast += std::string(C ? ", :" : ":") + kColumns[C];
      const bool Integer = kTypes[C] != ctString && kTypes[C] != ctBoolean;
      General += std::string(C ? ", :" : ":") + kColumns[C] + (Integer ? " + 0" : "");
    }
    FFast = Prepare(Fast + ")");
    FGeneral = Prepare(General + ")");
  }
  std::unique_ptr<TCvxStatement> Prepare(const std::string& Sql) {
    auto Statement = std::make_unique<TCvxStatement>(Db.Catalog);
    EXPECT_EQ(Statement->SetText(Utf8ToUtf16(Sql)), 0) << Db.Error();
    for (size_t C = 0; C < kCount; ++C) EXPECT_EQ(Statement->AddParameter(Utf8ToUtf16(kColumns[C]), kTypes[C], 0), 0);
    EXPECT_EQ(Statement->Prepare(), 0) << Sql << ": " << Db.Error();
    return Statement;
  }
  // A value as text (nullptr: NULL) into the parameter of column C of both
  // statements: the outcomes of the two settings (a null into a parameter of
  // a NOT NULL column raises), which must agree.
  void SetBoth(size_t C, const char* Value) {
    const std::u16string Name = Utf8ToUtf16(kColumns[C]), Text = Value ? Utf8ToUtf16(Value) : u"";
    std::string Outcomes[2];
    for (int K = 0; K < 2; ++K) {
      TCvxStatement& S = K == 0 ? *FFast : *FGeneral;
      try {
        const int16_t Answer = S.SetParamValue(Name, Value ? Text.c_str() : nullptr, Value ? 0 : -1);
        Outcomes[K] = std::to_string(Answer) + (Answer < 0 ? " " + Db.Error() : "");
      } catch (const ECvxEngine& E) {
        Outcomes[K] = "raised " + std::to_string(E.Code()) + " " + E.what();
      }
    }
    EXPECT_EQ(Outcomes[0], Outcomes[1]) << kColumns[C] << " = " << (Value ? Value : "NULL");
  }
  // A typed value into both statements' parameter of column C.
  void SetBothTyped(size_t C, TCvxColumnType Type, const char16_t* Text) {
    TCvxDataValue Value;
    CvxData::TCvxDataType::InitValue(Value);
    const CvxData::TCvxDataType* ValueType = nullptr;
    TextToValue(Text, Type, Value, false, ValueType);
    std::string Outcomes[2];
    for (int K = 0; K < 2; ++K) {
      TCvxStatement& S = K == 0 ? *FFast : *FGeneral;
      try {
        Outcomes[K] = std::to_string(S.SetParamValue(Utf8ToUtf16(kColumns[C]), Value, ValueType));
      } catch (const ECvxEngine& E) {
        Outcomes[K] = "raised " + std::to_string(E.Code());
      }
    }
    ReleaseValueCell(Value);
    EXPECT_EQ(Outcomes[0], Outcomes[1]) << kColumns[C];
  }
  // Runs both statements and compares their answers, error texts, the rows
  // and the record bytes of the two tables.
  void RunBoth(const std::string& Trace) {
    SCOPED_TRACE(Trace);
    const int32_t FastResult = FFast->Execute();
    const std::string FastError = FastResult < 0 ? Db.Error() : "";
    const int32_t GeneralResult = FGeneral->Execute();
    const std::string GeneralError = GeneralResult < 0 ? Db.Error() : "";
    EXPECT_EQ(FastResult, GeneralResult);
    EXPECT_EQ(FastError, GeneralError);
    Results.push_back(FastResult);
    ExpectTwins();
  }
  void ExpectTwins() {
    EXPECT_EQ(Db.Query("SELECT * FROM f"), Db.Query("SELECT * FROM r"));
    EXPECT_EQ(RecordBytes(*Db.Catalog, u"f"), RecordBytes(*Db.Catalog, u"r"));
  }
  // Sql with % for the table, run on both tables by this session (0),
  // another session of this process (1) or one of another process (2),
  // with the same answers.
  void OnBoth(const std::string& Sql, int Where) {
    std::vector<std::string> Texts;
    for (const char* Table : {"f", "r"}) {
      std::string Text = Sql;
      for (size_t At; (At = Text.find('%')) != std::string::npos;) Text.replace(At, 1, Table);
      Texts.push_back(Text);
    }
    if (Where == 0) {
      const int32_t First = Db.Run(Texts[0]);
      EXPECT_EQ(First, Db.Run(Texts[1])) << Sql;
      return;
    }
    if (Where == 1) {
      TOtherSession Other(Db.Location);
      const int32_t First = Other.Run(Texts[0]);
      EXPECT_EQ(First, Other.Run(Texts[1])) << Sql;
      return;
    }
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      int Failed = 0;
      {
        TOtherSession Other(Db.Location);
        if (Other.Run(Texts[0]) != Other.Run(Texts[1])) Failed = 1;
      }
      ::_exit(Failed);
    }
    int Status = -1;
    ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
    ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Sql;
  }

  TSqlTestDb Db;
  std::unique_ptr<TCvxStatement> FFast, FGeneral;
  std::vector<int32_t> Results;
};

// Rows of values at every width's limits and beyond them (refused when set,
// so the value before stays), nulls into nullable and NOT NULL columns, a
// key twice under a unique index, which refuses the row after its values
// were stored, and the run after it, inside and outside a transaction.
TEST_F(SqlPreparedInsert, ValuesAtEveryLimitAreStoredOrRefusedAsByTheGeneralStore) {
  OnBoth("CREATE UNIQUE INDEX %id ON % (id)", 0);
  // id, b, s, i, g, n, o, v, a; nullptr: NULL.
  const std::vector<std::array<const char*, kCount>> Rows = {
      {"1", "0", "-32768", "-2147483648", "-9223372036854775808", "0", "TRUE", "low", "1"},
      {"2", "255", "32767", "2147483647", "9223372036854775807", "2147483647", "FALSE", "high", "2147483647"},
      {"3", nullptr, nullptr, nullptr, nullptr, "-2147483648", nullptr, nullptr, nullptr},
      {"2", "1", "1", "1", "1", "1", "TRUE", "id twice", "0"},
      {"4", "256", "7", "7", "7", "7", "TRUE", "byte over", "-1"},
      {"5", "-1", "32768", "7", "7", "7", "TRUE", "both over", "3"},
      {"6", "7", "-32769", "2147483648", "-9223372036854775809", "7", "FALSE", "all over", "7"},
      {"7", "7", "7", "7", "7", nullptr, "TRUE", "null n", "8"},
      {"8", "1", "-1", "-1", "-1", "-1", "1", "o refused", "-2147483648"},
      {"-2147483648", "128", "0", "0", "0", "0", "FALSE", "0", "9"},
      {"2147483647", "7", "7", "7", "7", "7", "TRUE", "7", "10"},
  };
  for (const bool InTransaction : {false, true}) {
    if (InTransaction) {
      ASSERT_EQ(Db.Catalog->BeginTransaction(), 0) << Db.Error();
    }
    for (size_t K = 0; K < Rows.size(); ++K) {
      const auto& Row = Rows[K];
      // In the transaction the ids are new, but for the one given twice.
      const bool Twice = Row[7] && std::string(Row[7]) == "id twice";
      const std::string Id = InTransaction ? std::to_string(1000 + (Twice ? 1 : K)) : Row[0];
      SetBoth(0, Id.c_str());
      for (size_t C = 1; C < kCount; ++C) SetBoth(C, Row[C]);
      RunBoth(std::string(Row[0]) + "|" + (Row[1] ? Row[1] : "NULL") + (InTransaction ? " in a transaction" : ""));
    }
    if (InTransaction) {
      ASSERT_EQ(Db.Catalog->EndTransaction(true), 0) << Db.Error();
    }
  }
  // A NOT NULL column refuses its null; at least one row of each kind ran.
  EXPECT_NE(std::find(Results.begin(), Results.end(), 1), Results.end());
  EXPECT_NE(std::find_if(Results.begin(), Results.end(), [](int32_t R) { return R < 0; }), Results.end());
  FFast.reset();
  FGeneral.reset();
  Db.Reopen();
  ASSERT_EQ(Db.Query("SELECT COUNT(*) FROM f"), Db.Query("SELECT COUNT(*) FROM r"));
  ExpectTwins();
}

// Values of other integer widths and of other types through the typed
// setting, between runs of the column's own type.
TEST_F(SqlPreparedInsert, ParametersGivenValuesOfOtherTypesBetweenRunsStoreWhatTheGeneralStoreStores) {
  const struct {
    size_t Column;
    TCvxColumnType Type;
    const char16_t* Value;
  } Typed[] = {
      {3, ctInt64, u"2147483647"}, {3, ctInt16, u"-32768"}, {3, ctByte, u"255"},    {2, ctInt64, u"32767"},
      {2, ctLongInt, u"-32768"},   {1, ctInt16, u"255"},    {4, ctLongInt, u"-1"},  {4, ctByte, u"0"},
      {3, ctString, u"41"},        {5, ctInt64, u"-5"},     {1, ctLongInt, u"0"},   {6, ctString, u"FALSE"},
  };
  int32_t Id = 0;
  for (const auto& T : Typed) {
    for (size_t C = 0; C < kCount; ++C)
      SetBoth(C, C == 0 ? std::to_string(++Id).c_str() : C == 7 ? "t" : C == 6 ? "TRUE" : "9");
    RunBoth("own types " + std::to_string(Id));
    SetBoth(0, std::to_string(++Id).c_str());
    SetBothTyped(T.Column, T.Type, T.Value);
    RunBoth(std::string(kColumns[T.Column]) + " of another type " + std::to_string(Id));
  }
}

// Between runs this session, another one or another process inserts and
// deletes rows, makes indexes (a unique one among them) and tries to change
// the columns, which is refused while the statements hold the table; then
// the table is changed with the statements gone and they are made again.
// Each run after a change answers and stores as the general store does.
TEST_F(SqlPreparedInsert, RunsBetweenOtherSessionsChangesOfTheRowsAndTheSchemaStoreWhatTheGeneralStoreStores) {
  enum TWhere { wThisSession, wOtherSession, wOtherProcess };
  const struct {
    const char* Sql;  // % for the table
    TWhere Where;
  } Changes[] = {
      {"INSERT INTO % VALUES (100, 1, 2, 3, 4, 5, TRUE, 'other')", wOtherSession},
      {"DELETE FROM % WHERE id = 1", wOtherProcess},
      {"ALTER TABLE % MODIFY g SMALLINT", wOtherSession},
      {"CREATE INDEX %ix ON % (i)", wThisSession},
      {"INSERT INTO % VALUES (101, 1, 2, 3, 40000, 5, TRUE, 'g')", wOtherProcess},
      {"CREATE UNIQUE INDEX %id ON % (id)", wOtherProcess},
      {"ALTER TABLE % ADD extra INTEGER", wThisSession},
      {"DELETE FROM % WHERE id > 2", wOtherSession},
      {"CREATE INDEX %gs ON % (g, s)", wOtherSession},
  };
  // Values that fit every column, then the limits of the widths, then nulls;
  // each row is run again with its id, which a unique index refuses.
  const std::vector<std::array<const char*, 8>> Values = {
      {"1", "2", "3", "4", "5", "TRUE", "x", "4"},
      {"255", "32767", "2147483647", "9223372036854775807", "-2147483648", "FALSE", "limits", "2147483647"},
      {"0", "-32768", "-2147483648", "-9223372036854775808", "2147483647", "TRUE", "low", "-2147483648"},
      {nullptr, nullptr, nullptr, nullptr, "0", nullptr, nullptr, nullptr},
  };
  int32_t Id = 0;
  const auto RunValues = [&](const std::string& After) {
    for (const auto& V : Values) {
      SetBoth(0, std::to_string(++Id).c_str());
      for (size_t C = 1; C < kCount; ++C) SetBoth(C, V[C - 1]);
      RunBoth(After + ", row " + std::to_string(Id));
      RunBoth(After + ", row " + std::to_string(Id) + " again");
    }
  };
  RunValues("before the changes");
  for (const auto& Change : Changes) {
    OnBoth(Change.Sql, Change.Where);
    RunValues(Change.Sql);
  }
  // Columns changed with no statement holding the table: two integers made
  // wider.
  FFast.reset();
  FGeneral.reset();
  OnBoth("DELETE FROM % WHERE id < 100", wThisSession);
  OnBoth("ALTER TABLE % MODIFY s INTEGER, MODIFY b SMALLINT", wThisSession);
  SetUpStatements();
  for (const char* Wide : {"-2147483648", "2147483647", "0"}) {
    SetBoth(0, std::to_string(++Id).c_str());
    for (size_t C = 1; C < kCount; ++C) SetBoth(C, C == 2 ? Wide : C == 6 ? "TRUE" : "7");
    RunBoth(std::string("after the columns changed, s = ") + Wide);
  }
  FFast.reset();
  FGeneral.reset();
  Db.Reopen();
  ASSERT_EQ(Db.Query("SELECT COUNT(*) FROM f"), Db.Query("SELECT COUNT(*) FROM r"));
  ExpectTwins();
}

// Texts and memos: the prepared INSERT on f takes its text parameters as
// they stand; r gets each row as an INSERT of literals. Texts of every
// length up to the column's room and one past it (refused when set, so the
// value before stays), empty, null and past ASCII; memos of every length
// around the memo blocks' room, plain or with line ends at their borders,
// and one holding a byte that ends stored texts, refused half way through
// its row; a key twice; inside and outside a transaction, between other
// sessions' and another process's inserts and deletes and a new index. The
// same answers, rows, record bytes and, after reopening, memo files.
class SqlPreparedInsertTexts : public SqlPreparedInsert {
 protected:
  void SetUp() override {
    for (const char* Table : {"f", "r"})
      ASSERT_EQ(Db.Run(std::string("CREATE TABLE ") + Table +
                       " (id INTEGER, v VARCHAR(12), w VARCHAR(12) NOT NULL, m LONGVARCHAR)"),
                0)
          << Db.Error();
    FFast = std::make_unique<TCvxStatement>(Db.Catalog);
    ASSERT_EQ(FFast->SetText(u"INSERT INTO f VALUES (:id, :v, :w, :m)"), 0) << Db.Error();
    ASSERT_EQ(FFast->AddParameter(u"id", ctLongInt, 0), 0);
    ASSERT_EQ(FFast->AddParameter(u"v", ctString, 0), 0);
    ASSERT_EQ(FFast->AddParameter(u"w", ctString, 0), 0);
    ASSERT_EQ(FFast->AddParameter(u"m", ctMemo, 0), 0);
    ASSERT_EQ(FFast->Prepare(), 0) << Db.Error();
  }
  static std::string Literal(const std::optional<std::string>& Value) {
    if (!Value) return "NULL";
    std::string Quoted = "'";
    for (const char C : *Value) Quoted += C == '\'' ? std::string("''") : std::string(1, C);
    return Utf16ToUtf8(AnsiToUtf16(Quoted + "'"));
  }
  // Sets the parameters (a value of v longer than its room is refused and
  // the one before stays), runs the statement and the literal INSERT of
  // what the parameters hold, and compares.
  void Row(int32_t Id, const std::optional<std::string>& V, const std::string& W, const std::optional<std::string>& M,
           const std::string& Trace) {
    SCOPED_TRACE(Trace);
    const std::u16string IdText = Utf8ToUtf16(std::to_string(Id));
    ASSERT_EQ(FFast->SetParamValue(u"id", IdText.c_str(), 0), 0);
    const std::u16string VText = V ? AnsiToUtf16(*V) : u"";
    const int16_t VSet = FFast->SetParamValue(u"v", V ? VText.c_str() : nullptr, V ? 0 : -1);
    EXPECT_EQ(VSet, V && V->size() > 12 ? -43 : 0) << Db.Error();
    if (VSet == 0) FHeldV = V;
    const std::u16string WText = AnsiToUtf16(W), MText = M ? AnsiToUtf16(*M) : u"";
    ASSERT_EQ(FFast->SetParamValue(u"w", WText.c_str(), 0), 0) << Db.Error();
    ASSERT_EQ(FFast->SetParamValue(u"m", M ? MText.c_str() : nullptr, M ? 0 : -1), 0) << Db.Error();
    const int32_t FastResult = FFast->Execute();
    const std::string FastError = FastResult < 0 ? Db.Error() : "";
    const int32_t LiteralResult = Db.Run("INSERT INTO r VALUES (" + std::to_string(Id) + ", " + Literal(FHeldV) + ", " +
                                         Literal(W) + ", " + Literal(M) + ")");
    const std::string LiteralError = LiteralResult < 0 ? Db.Error() : "";
    EXPECT_EQ(FastResult, LiteralResult);
    EXPECT_EQ(FastError, LiteralError);
    Results.push_back(FastResult);
    ExpectTwins();
  }
  std::vector<uint8_t> MemoFile(const std::string& Table) {
    std::ifstream In(std::filesystem::path(Utf16ToUtf8(Db.Location)) / (Table + ".cvxm"), std::ios::binary);
    return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  }
  std::optional<std::string> FHeldV;
};

TEST_F(SqlPreparedInsertTexts, TextsAndMemosOfEveryLengthStoreWhatLiteralsStore) {
  OnBoth("CREATE UNIQUE INDEX %id ON % (id)", 0);
  std::string Plain = "\xe4\xf6\xfc";
  for (int V = 32; Plain.size() < 3000; V = V == 126 ? 32 : V + 1) Plain += static_cast<char>(V);
  const auto Memo = [&](size_t Length, size_t LineEndAt) {
    std::string S = Plain.substr(Length % 7, Length);
    if (LineEndAt != std::string::npos && LineEndAt + 2 <= Length) S.replace(LineEndAt, 2, "\r\n");
    return S;
  };
  int32_t Id = 0;
  const auto Rows = [&](const std::string& After, bool InTransaction) {
    for (size_t Length = 0; Length <= 13; ++Length) {
      // Past the room: refused, or a null every other time.
      const std::optional<std::string> V =
          Length == 13 && Id % 2 ? std::nullopt : std::optional<std::string>(Plain.substr(Id % 4, Length));
      Row(++Id, V, Plain.substr(Length, Length % 12 + 1), std::nullopt, After + ", text of " + std::to_string(Length));
    }
    for (const size_t Length : {1, 2, 251, 252, 253, 254, 503, 504, 505, 1000, 2017})
      for (const size_t LineEndAt : {std::string::npos, size_t{250}, size_t{251}, size_t{502}}) {
        if (LineEndAt != std::string::npos && LineEndAt + 2 > Length) continue;
        Row(++Id, "m", "w", Memo(Length, LineEndAt),
            After + ", memo of " + std::to_string(Length) + " with a line end at " + std::to_string(LineEndAt));
      }
    // A byte that ends stored texts refuses the row before it changes
    // anything, so that a transaction goes on; the next row and a key twice.
    Row(++Id, "before", "refused", Memo(300, 100).replace(200, 1, "\x1a"),
        After + (InTransaction ? ", refused memo in a transaction" : ", refused memo"));
    Row(++Id, "after", "w", Memo(300, 100), After + ", after the refused memo");
    Row(Id, "twice", "w", Memo(600, 251), After + ", a key twice");
    Row(++Id, std::nullopt, "e", std::string(), After + ", empty");
  };
  Rows("at first", false);
  ASSERT_EQ(Db.Catalog->BeginTransaction(), 0) << Db.Error();
  Rows("in a transaction", true);
  ASSERT_EQ(Db.Catalog->EndTransaction(true), 0) << Db.Error();
  const struct {
    const char* Sql;  // % for the table
    int Where;        // this session, another one, another process
  } Changes[] = {
      {"INSERT INTO % VALUES (100000, 'other', 'session', 'a memo of another session')", 1},
      {"DELETE FROM % WHERE id > 20 AND id < 40", 2},
      {"INSERT INTO % VALUES (100001, 'other', 'process', 'a memo of another process')", 2},
      {"CREATE INDEX %v ON % (v)", 1},
      {"DELETE FROM % WHERE id < 5", 1},
  };
  for (const auto& Change : Changes) {
    OnBoth(Change.Sql, Change.Where);
    ExpectTwins();
    Rows(Change.Sql, false);
  }
  EXPECT_NE(std::find(Results.begin(), Results.end(), 1), Results.end());
  EXPECT_NE(std::find_if(Results.begin(), Results.end(), [](int32_t R) { return R < 0; }), Results.end());
  FFast.reset();
  Db.Reopen();
  ExpectTwins();
  const std::vector<uint8_t> Fast = MemoFile("f");
  EXPECT_GT(Fast.size(), 100000u);
  EXPECT_TRUE(Fast == MemoFile("r"));
}

// Parameters whose names differ only in their last unit, or only in case,
// each set by its own name: every value reaches its own column.
TEST(SqlPreparedInsertNames, ParametersOfLikeNamesEachTakeTheirOwnValue) {
  TSqlTestDb Db;
  ASSERT_EQ(Db.Run("CREATE TABLE p (a INTEGER, b INTEGER, c INTEGER, d VARCHAR(4))"), 0) << Db.Error();
  TCvxStatement S(Db.Catalog);
  ASSERT_EQ(S.SetText(u"INSERT INTO p VALUES (:val1, :val2, :vaL3, :val4)"), 0) << Db.Error();
  for (const char16_t* Name : {u"val1", u"val2", u"vaL3", u"val4"}) ASSERT_EQ(S.AddParameter(Name, ctLongInt, 0), 0);
  EXPECT_EQ(S.AddParameter(u"VAL2", ctLongInt, 0), -71);
  ASSERT_EQ(S.Prepare(), 0) << Db.Error();
  const struct {
    const char16_t* Names[4];
    const char* Row;
  } Runs[] = {
      {{u"val1", u"val2", u"vaL3", u"val4"}, "1|2|3|4"},
      {{u"val4", u"val3", u"val2", u"val1"}, "4|3|2|1"},
      {{u"VAL1", u"Val2", u"VAL3", u"val4"}, "1|2|3|4"},
      {{u"val2", u"val1", u"val4", u"vaL3"}, "2|1|4|3"},
  };
  int32_t Rows = 0;
  for (const auto& Run : Runs) {
    SCOPED_TRACE(Run.Row);
    for (int32_t K = 0; K < 4; ++K) {
      const std::u16string Value = Utf8ToUtf16(std::to_string(K + 1));
      ASSERT_EQ(S.SetParamValue(Run.Names[K], Value.c_str(), 0), 0) << Db.Error();
    }
    EXPECT_EQ(S.SetParamValue(u"val", u"9", 0), -43);
    EXPECT_EQ(S.SetParamValue(u"val12", u"9", 0), -43);
    ASSERT_EQ(S.Execute(), 1) << Db.Error();
    ++Rows;
    const TRows Got = Db.Query("SELECT * FROM p");
    ASSERT_EQ(Got.size(), static_cast<size_t>(Rows));
    EXPECT_EQ(Got.back(), Run.Row);
  }
}

// A prepared INSERT whose tree is edited in place between runs: a value's
// lone parameter becomes a literal, the literal another parameter and the
// statement is prepared again, the first value's parameter is renamed, and a
// lone parameter gains a sum. Every run stores what its tree says at that run.
TEST(SqlPreparedInsertTree, ARunAfterAnEditOfTheTreeStoresWhatTheEditedTreeSays) {
  TSqlTestDb Db;
  ASSERT_EQ(Db.Run("CREATE TABLE e (a INTEGER, b INTEGER, c VARCHAR(8))"), 0) << Db.Error();
  TCvxStatement S(Db.Catalog);
  ASSERT_EQ(S.SetText(u"INSERT INTO e VALUES (:a, :b, :c)"), 0) << Db.Error();
  ASSERT_EQ(S.AddParameter(u"a", ctLongInt, 0), 0);
  ASSERT_EQ(S.AddParameter(u"b", ctLongInt, 0), 0);
  ASSERT_EQ(S.AddParameter(u"c", ctString, 8), 0);
  ASSERT_EQ(S.Prepare(), 0) << Db.Error();
  const auto FactorOf = [&](int32_t Index) {
    auto* Node = dynamic_cast<TCvxSqlInsertCommand*>(S.Commands->GetCommand(0)->SqlCommand());
    EXPECT_NE(Node, nullptr);
    return Node ? dynamic_cast<TCvxSimpleFactor*>(Node->GetValue(Index)->FirstFactor()) : nullptr;
  };
  const auto Run = [&](int32_t A, int32_t B, const char16_t* C) {
    EXPECT_EQ(S.SetParamValue(u"a", Utf8ToUtf16(std::to_string(A)).c_str(), 0), 0) << Db.Error();
    EXPECT_EQ(S.SetParamValue(u"b", Utf8ToUtf16(std::to_string(B)).c_str(), 0), 0) << Db.Error();
    EXPECT_EQ(S.SetParamValue(u"c", C, 0), 0) << Db.Error();
    EXPECT_EQ(S.Execute(), 1) << Db.Error();
    const TRows Got = Db.Query("SELECT * FROM e");
    return Got.empty() ? std::string() : Got.back();
  };
  EXPECT_EQ(Run(1, 2, u"x"), "1|2|x");
  EXPECT_EQ(Run(3, 4, u"y"), "3|4|y");
  // :b becomes the literal 70: no longer a lone parameter.
  const CvxData::TCvxDataType* Integer = CvxData::TCvxDataType::GetCorvoPLDataType(ctLongInt);
  TCvxDataValue Seventy;
  CvxData::TCvxDataType::InitValue(Seventy);
  static_cast<const TCvxIntegerType*>(Integer)->SetInteger(Seventy, 70);
  TCvxSimpleFactor* Second = FactorOf(1);
  ASSERT_NE(Second, nullptr);
  Second->SetLiteralValue(Seventy, Integer);
  Integer->DoneValue(Seventy);
  EXPECT_EQ(Run(5, 6, u"z"), "5|70|z");
  EXPECT_EQ(Run(7, 8, u"w"), "7|70|w");
  // The literal becomes :a, prepared again: a lone parameter once more.
  Second->SetParameterName(u"a");
  ASSERT_EQ(S.Prepare(), 0) << Db.Error();
  EXPECT_EQ(Run(9, 10, u"v"), "9|9|v");
  // The first value takes :b instead of :a.
  TCvxSimpleFactor* First = FactorOf(0);
  ASSERT_NE(First, nullptr);
  First->SetParameterName(u"b");
  ASSERT_EQ(S.Prepare(), 0) << Db.Error();
  EXPECT_EQ(Run(11, 12, u"u"), "12|11|u");
  // The second value, :a, becomes :a + 100: its first factor is the same
  // parameter, yet the value is no longer one alone.
  auto* Node = dynamic_cast<TCvxSqlInsertCommand*>(S.Commands->GetCommand(0)->SqlCommand());
  ASSERT_NE(Node, nullptr);
  Node->GetValue(1)->SetBinaryOperator(dboPlus);
  Node->GetValue(1)->SetExpression(TCvxExpression::CreateLiteral(u"100", ctLongInt));
  ASSERT_EQ(S.Prepare(), 0) << Db.Error();
  EXPECT_EQ(Run(13, 14, u"t"), "14|113|t");
  EXPECT_EQ(Run(15, 16, u"s"), "16|115|s");
  EXPECT_EQ(Db.Query("SELECT * FROM e").size(), 8u);
}

// Names of one length that differ in a single unit, first, inner or last,
// shorter than four units and longer (compared four at a time, the last four
// again), and names that hold another one: each is set by its own name, in
// every order, and one spelt in other case still finds its parameter.
TEST(SqlPreparedInsertNames, NamesDifferingInOneUnitAnywhereEachTakeTheirOwnValue) {
  TSqlTestDb Db;
  ASSERT_EQ(Db.Run("CREATE TABLE q (a INTEGER, b INTEGER, c INTEGER, d INTEGER, e INTEGER, f INTEGER, g INTEGER, "
                   "h INTEGER, i INTEGER, j INTEGER)"),
            0)
      << Db.Error();
  TCvxStatement S(Db.Catalog);
  const std::u16string Names[] = {u"xab",    u"yab",    u"xcb",    u"xac",    u"xa",
                                  u"rating", u"ratinh", u"ratjng", u"sating", u"ratingsx"};
  std::u16string Sql = u"INSERT INTO q VALUES (";
  for (const std::u16string& Name : Names) Sql += (Name == Names[0] ? u":" : u", :") + Name;
  ASSERT_EQ(S.SetText(Sql + u")"), 0) << Db.Error();
  for (const std::u16string& Name : Names) ASSERT_EQ(S.AddParameter(Name, ctLongInt, 0), 0);
  ASSERT_EQ(S.Prepare(), 0) << Db.Error();
  constexpr int32_t Count = 10;
  const int32_t Orders[][Count] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {1, 0, 3, 2, 5, 4, 7, 6, 9, 8},
      {6, 2, 8, 4, 0, 9, 3, 7, 5, 1}};
  int32_t Rows = 0;
  for (const auto& Order : Orders) {
    for (int32_t K = 0; K < Count; ++K) {
      const int32_t Column = Order[K];
      const std::u16string Value = Utf8ToUtf16(std::to_string(100 * Rows + Column));
      // The last one set is spelt in upper case: the look falls back on the
      // identifier comparison.
      std::u16string Name = Names[Column];
      if (K == Count - 1)
        for (char16_t& C : Name) C = static_cast<char16_t>(C - u'a' + u'A');
      ASSERT_EQ(S.SetParamValue(Name, Value.c_str(), 0), 0) << Db.Error();
    }
    std::string Row;
    for (int32_t Column = 0; Column < Count; ++Column)
      Row += (Column ? "|" : "") + std::to_string(100 * Rows + Column);
    SCOPED_TRACE(Row);
    for (const char16_t* Unknown : {u"xb", u"zab", u"ratin", u"ratings", u"satinh"})
      EXPECT_EQ(S.SetParamValue(Unknown, u"9", 0), -43);
    ASSERT_EQ(S.Execute(), 1) << Db.Error();
    ++Rows;
    const TRows Got = Db.Query("SELECT * FROM q");
    ASSERT_EQ(Got.size(), static_cast<size_t>(Rows));
    EXPECT_EQ(Got.back(), Row);
  }
}

}  // namespace

namespace {

// Runs Sql with % for the table on f and on r, by this session (0), another
// session of this process (1) or a session of a forked process (2); the
// answers for f, then r.
std::pair<int32_t, int32_t> RunOnTwins(TSqlTestDb& Db, const std::string& Sql, int Where) {
  std::string Texts[2];
  for (int K = 0; K < 2; ++K) {
    Texts[K] = Sql;
    for (size_t At; (At = Texts[K].find('%')) != std::string::npos;) Texts[K].replace(At, 1, K ? "r" : "f");
  }
  if (Where == 0) return {Db.Run(Texts[0]), Db.Run(Texts[1])};
  if (Where == 1) {
    TOtherSession Other(Db.Location);
    const int32_t First = Other.Run(Texts[0]);
    return {First, Other.Run(Texts[1])};
  }
  // The child answers through its exit code: 0 where both succeeded, 1 where
  // only r did (f still held), 2 otherwise.
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    int Code = 2;
    {
      TOtherSession Other(Db.Location);
      const int32_t First = Other.Run(Texts[0]);
      const int32_t Second = Other.Run(Texts[1]);
      Code = First >= 0 && Second >= 0 ? 0 : First < 0 && Second >= 0 ? 1 : 2;
    }
    ::_exit(Code);
  }
  int Status = -1;
  if (Pid < 0 || ::waitpid(Pid, &Status, 0) != Pid || !WIFEXITED(Status)) return {-1, -1};
  const int Code = WEXITSTATUS(Status);
  return {Code == 0 ? 0 : -1, Code <= 1 ? 0 : -1};
}

}  // namespace

// A prepared INSERT of three of the table's columns re-run while this
// session, another one and another process give the table calculated
// columns (first, last and between), a default and a NOT NULL and take them
// away again between runs. A change the prepared statement keeps from its
// table is made with the statement let go and then prepared again. Twin
// table r takes each row as an INSERT of literals. After every run both hold
// the same rows and record bytes, and each calculated column holds what its
// formula gives from the row read back; once a column is NOT NULL a null
// for it is refused, and a row the table refuses gives the same answer and
// error text.
TEST(SqlPreparedInsertSchema, RunsBetweenChangesOfCalculatedColumnsDefaultsAndNotNullCalculateWhatTheTableSays) {
  TSqlTestDb Db;
  for (const char* Table : {"f", "r"})
    ASSERT_EQ(Db.Run(std::string("CREATE TABLE ") + Table + " (p INTEGER SET a + 1, id INTEGER, a INTEGER, t VARCHAR(8))"),
              0)
        << Db.Error();
  std::unique_ptr<TCvxStatement> S;
  const auto Prepare = [&] {
    S = std::make_unique<TCvxStatement>(Db.Catalog);
    ASSERT_EQ(S->SetText(u"INSERT INTO f (id, a, t) VALUES (:id, :a, :t)"), 0) << Db.Error();
    ASSERT_EQ(S->AddParameter(u"id", ctLongInt, 0), 0);
    ASSERT_EQ(S->AddParameter(u"a", ctLongInt, 0), 0);
    ASSERT_EQ(S->AddParameter(u"t", ctString, 8), 0);
    ASSERT_EQ(S->Prepare(), 0) << Db.Error();
  };
  Prepare();
  // Each change with the formulas it leaves in the table ("" where the
  // column is not calculated now), read back as a condition every row meets.
  const struct {
    const char* Sql;
    int Where;
    const char* Holds;
  } Changes[] = {
      {"ALTER TABLE % ADD c INTEGER SET a * 2", 2, "p = a + 1 AND c = a * 2"},
      {"ALTER TABLE % ADD d INTEGER DEFAULT 7", 1, "p = a + 1 AND c = a * 2"},
      {"ALTER TABLE % ADD e INTEGER SET a - id", 0, "p = a + 1 AND c = a * 2 AND e = a - id"},
      {"ALTER TABLE % DROP c", 2, "p = a + 1 AND e = a - id"},
      {"ALTER TABLE % DROP p", 1, "e = a - id"},
      {"ALTER TABLE % DROP e", 2, ""},
      {"ALTER TABLE % MODIFY a INTEGER NOT NULL", 1, ""},
      {"ALTER TABLE % ADD c INTEGER SET id + a", 0, "c = id + a"},
      {"ALTER TABLE % DROP c", 1, ""},
  };
  int32_t Id = 0;
  std::string Holds = "p = a + 1";
  const auto RunRows = [&](const std::string& After) {
    // a: small values and null (refused where a column
    // needs it).
    for (const char16_t* A : std::initializer_list<const char16_t*>{u"5", u"-7", u"1000", nullptr}) {
      ++Id;
      SCOPED_TRACE(After + ", row " + std::to_string(Id));
      const std::u16string IdText = Utf8ToUtf16(std::to_string(Id));
      ASSERT_EQ(S->SetParamValue(u"id", IdText.c_str(), 0), 0) << Db.Error();
      ASSERT_EQ(S->SetParamValue(u"t", u"row", 0), 0) << Db.Error();
      const std::string Literal = "INSERT INTO r (id, a, t) VALUES (" + std::to_string(Id) + ", " +
                                  (A ? Utf16ToUtf8(A) : std::string("NULL")) + ", 'row')";
      // A parameter typed after a NOT NULL column refuses its null.
      try {
        ASSERT_EQ(S->SetParamValue(u"a", A, A ? 0 : -1), 0) << Db.Error();
      } catch (const ECvxEngine& E) {
        EXPECT_EQ(A, nullptr) << E.what();
        EXPECT_LT(Db.Run(Literal), 0);
        continue;
      }
      const int32_t Fast = S->Execute();
      const std::string FastError = Fast < 0 ? Db.Error() : "";
      const int32_t LiteralResult = Db.Run(Literal);
      EXPECT_EQ(Fast, LiteralResult);
      EXPECT_EQ(FastError, LiteralResult < 0 ? Db.Error() : "");
      EXPECT_EQ(Db.Query("SELECT * FROM f"), Db.Query("SELECT * FROM r"));
      EXPECT_EQ(RecordBytes(*Db.Catalog, u"f"), RecordBytes(*Db.Catalog, u"r"));
      if (!Holds.empty()) {
        // A column left null meets no condition: every row of a value meets them.
        EXPECT_EQ(Db.Query("SELECT COUNT(*) FROM f WHERE " + Holds),
                  Db.Query("SELECT COUNT(*) FROM f WHERE a IS NOT NULL"));
      }
    }
  };
  RunRows("before the changes");
  int32_t Refused = 0;
  for (const auto& Change : Changes) {
    // Tried first where the change says; a table another session or this
    // statement holds refuses it, and this session then makes it there, f
    // with the statement let go and prepared again.
    const auto [OnF, OnR] = RunOnTwins(Db, Change.Sql, Change.Where);
    const auto Here = [&](const char* Table) {
      std::string Text = Change.Sql;
      Text.replace(Text.find('%'), 1, Table);
      return Db.Run(Text);
    };
    if (OnR < 0) {
      ASSERT_GE(Here("r"), 0) << Db.Error();
    }
    if (OnF < 0) {
      ++Refused;
      S.reset();
      ASSERT_GE(Here("f"), 0) << Db.Error();
      Prepare();
    }
    // Another session and another process append a row each under the
    // columns as they now stand.
    for (const int Where : {1, 2}) {
      const std::string Row = std::to_string(++Id);
      const auto [OtherF, OtherR] = RunOnTwins(Db, "INSERT INTO % (id, a, t) VALUES (" + Row + ", 3, 'other')", Where);
      EXPECT_EQ(OtherF, OtherR) << Change.Sql;
    }
    Holds = Change.Holds;
    RunRows(Change.Sql);
  }
  RecordProperty("RefusedWhileHeld", Refused);
  EXPECT_EQ(Db.Query("SELECT COUNT(*) FROM f"), Db.Query("SELECT COUNT(*) FROM r"));
  S.reset();
  Db.Reopen();
  EXPECT_EQ(Db.Query("SELECT * FROM f"), Db.Query("SELECT * FROM r"));
  EXPECT_EQ(RecordBytes(*Db.Catalog, u"f"), RecordBytes(*Db.Catalog, u"r"));
}
