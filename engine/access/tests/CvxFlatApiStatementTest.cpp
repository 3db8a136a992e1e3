// The flat interface's statements and procedural-language entry points as a
// host drives them: SQL with parameters of every type and its result codes,
// result cursors, tokenized expressions and selections, evaluation into a
// caller's buffer and procedure runs with their results and errors.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/foundation/CvxData.h"
#include "testing/TestChild.h"

namespace {

using namespace CvxFlatApiTest;

class FlatApiStatement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Run(u"CREATE TABLE p (i INTEGER, s VARCHAR(30), f DOUBLE, d DATE, b BOOLEAN, w VARWCHAR(20))"), 0);
    ASSERT_EQ(Run(u"INSERT INTO p VALUES (1, 'one', 1.5, DATE '2020-01-02', TRUE, 'eins')"), 1);
    ASSERT_EQ(Run(u"INSERT INTO p VALUES (2, 'two', 2.5, DATE '2021-03-04', FALSE, 'zwei')"), 1);
  }
  // Runs one statement through the interface; Execute's result.
  int32_t Run(const std::u16string& Sql) {
    const int16_t St = CvxSessCreateStatement(Db.Sess);
    EXPECT_GT(St, 0);
    EXPECT_EQ(CvxStmtSetSqlText(St, Sql.c_str()), 0) << LastError(Db.Sess);
    EXPECT_EQ(CvxStmtPrepare(St, 0), 0) << LastError(Db.Sess);
    const int32_t r = CvxStmtExecute(St);
    EXPECT_GE(r, 0) << Utf16ToUtf8(Sql) << ": " << LastError(Db.Sess);
    CvxStmtDelete(St);
    return r;
  }
  // Compiles the modules (name, source) into the session's program.
  void Compile(std::initializer_list<std::pair<std::u16string, std::u16string>> Modules) {
    TCvpUnitList Units;
    std::vector<std::u16string> Sources;
    for (auto& [Name, Source] : Modules) {
      Units.emplace_back();
      const std::u16string Path = Name + u".cvp";
      std::copy(Path.begin(), Path.end(), Units.back().FilePath);
      Sources.push_back(Source);
    }
    for (size_t I = 0; I < Units.size(); ++I) Units[I].Source = Sources[I].c_str();
    LocalSession(Db.Sess)->CompileProgram(Units, u"", u"");
  }
  // Tokenizes an expression; the tokens with their length word.
  std::vector<uint8_t> Tokens(const std::u16string& Source, int16_t& Type) {
    std::vector<uint8_t> Buffer(4096);
    Type = CvxSessTokenize(Db.Sess, 0, nullptr, 0, Buffer.data(), Source.c_str(), 4096);
    return Buffer;
  }
  TApiDatabase Db;
};

TEST_F(FlatApiStatement, ParametersOfEveryTypeAndTheResultCursor) {
  struct TCase {
    const char16_t* Where;
    int16_t Type;
    int32_t Spec;
    const char16_t* Value;
    int32_t Rows;
  };
  const TCase Cases[] = {
      {u"i = :v", ctLongInt, 0, u"2", 1},       {u"s = :v", ctString, 30, u"one", 1},
      {u"w = :v", ctWideString, 20, u"zwei", 1}, {u"f > :v", ctFloat, 0, u"1", 2},
      {u"d < :v", ctDate, 0, u"2021-01-01", 1}, {u"b = :v", ctBoolean, 0, u"TRUE", 1},
      {u"i > :v", ctInt64, 0, u"5", 0},
  };
  for (const TCase& Case : Cases) {
    const int16_t St = CvxSessCreateStatement(Db.Sess);
    ASSERT_GT(St, 0);
    const std::u16string Sql = std::u16string(u"SELECT i FROM p WHERE ") + Case.Where;
    ASSERT_EQ(CvxStmtSetSqlText(St, Sql.c_str()), 0);
    ASSERT_EQ(CvxStmtAddParam(St, u"v", Case.Type, Case.Spec), 0);
    EXPECT_EQ(CvxStmtAddParam(St, u"v", Case.Type, Case.Spec), -71);
    ASSERT_EQ(CvxStmtPrepare(St, 0), 0) << LastError(Db.Sess);
    ASSERT_EQ(CvxStmtSetParam(St, u"v", Case.Value, 0), 0) << LastError(Db.Sess);
    ASSERT_EQ(CvxStmtExecute(St), 0) << LastError(Db.Sess);
    const int16_t T = CvxStmtCreateResultTableHdl(St);
    ASSERT_GT(T, 0) << LastError(Db.Sess);
    EXPECT_EQ(CvxTableGetRowCount(T), Case.Rows) << Utf16ToUtf8(Case.Where);
    EXPECT_EQ(CvxTableDelete(T), 0);
    EXPECT_EQ(CvxStmtDelete(St), 0);
  }
  // A prepared INSERT executed twice with new values, then with a null.
  const int16_t Ins = CvxSessCreateStatement(Db.Sess);
  ASSERT_EQ(CvxStmtSetSqlText(Ins, u"INSERT INTO p (i, s) VALUES (:i, :s)"), 0);
  ASSERT_EQ(CvxStmtAddParam(Ins, u"i", ctLongInt, 0), 0);
  ASSERT_EQ(CvxStmtAddParam(Ins, u"s", ctString, 30), 0);
  ASSERT_EQ(CvxStmtPrepare(Ins, 1), 0);
  for (const char16_t* I : {u"7", u"8"}) {
    ASSERT_EQ(CvxStmtSetParam(Ins, u"i", I, 0), 0);
    ASSERT_EQ(CvxStmtSetParam(Ins, u"s", u"x", 0), 0);
    EXPECT_EQ(CvxStmtExecute(Ins), 1) << LastError(Db.Sess);
  }
  ASSERT_EQ(CvxStmtSetParam(Ins, u"s", nullptr, -1), 0);
  EXPECT_EQ(CvxStmtExecute(Ins), 1);
  EXPECT_EQ(CvxStmtSetParam(Ins, u"nope", u"1", 0), -43);
  EXPECT_EQ(CvxStmtClearParams(Ins), 0);
  EXPECT_EQ(CvxStmtUnprepare(Ins), 0);
  CvxStmtDelete(Ins);
  EXPECT_EQ(Run(u"DELETE FROM p WHERE i > 6"), 3);
}

// A memo, wide memo or blob parameter holds its whole value, far beyond
// the longest string; a text longer than its parameter's type holds is
// refused, never cut.
TEST_F(FlatApiStatement, LongParameterValuesArriveWholeOrAreRefused) {
  ASSERT_EQ(Run(u"CREATE TABLE big (k INTEGER, m LONGVARCHAR, w LONGVARWCHAR, b LONGVARBINARY, s VARCHAR(10))"), 0);
  std::u16string Long;
  for (int i = 0; i < 100000; ++i) Long += static_cast<char16_t>(u'a' + i % 26);
  std::string Bytes(70000, '\0');
  for (size_t i = 0; i < Bytes.size(); ++i) Bytes[i] = static_cast<char>(i * 7);
  // A memo by its own type and by a string length beyond the longest
  // string; a wide memo the same two ways.
  const struct {
    int16_t MemoType;
    int32_t MemoSpec;
    int16_t WideType;
    int32_t WideSpec;
  } Declarations[] = {{ctMemo, 0, ctWideMemo, 0}, {ctString, 40000, ctWideString, 20000}};
  int32_t Key = 0;
  for (const auto& D : Declarations) {
    SCOPED_TRACE(D.MemoType);
    const int16_t Ins = CvxSessCreateStatement(Db.Sess);
    ASSERT_EQ(CvxStmtSetSqlText(Ins, u"INSERT INTO big (k, m, w, b, s) VALUES (:k, :m, :w, :b, :s)"), 0);
    ASSERT_EQ(CvxStmtAddParam(Ins, u"k", ctLongInt, 0), 0);
    ASSERT_EQ(CvxStmtAddParam(Ins, u"m", static_cast<int16_t>(D.MemoType), D.MemoSpec), 0);
    ASSERT_EQ(CvxStmtAddParam(Ins, u"w", static_cast<int16_t>(D.WideType), D.WideSpec), 0);
    ASSERT_EQ(CvxStmtAddParam(Ins, u"b", ctBlob, 0), 0);
    ASSERT_EQ(CvxStmtAddParam(Ins, u"s", ctString, 10), 0);
    ASSERT_EQ(CvxStmtPrepare(Ins, 0), 0) << LastError(Db.Sess);
    const std::u16string K = U(std::to_string(++Key));
    ASSERT_EQ(CvxStmtSetParam(Ins, u"k", K.c_str(), 0), 0);
    ASSERT_EQ(CvxStmtSetParam(Ins, u"m", Long.c_str(), 0), 0) << LastError(Db.Sess);
    ASSERT_EQ(CvxStmtSetParam(Ins, u"w", Long.c_str(), 0), 0) << LastError(Db.Sess);
    ASSERT_EQ(CvxStmtSetParam(Ins, u"b", Bytes.data(), static_cast<int32_t>(Bytes.size())), 0);
    ASSERT_EQ(CvxStmtSetParam(Ins, u"s", u"0123456789", 0), 0) << LastError(Db.Sess);
    // One character more than VARCHAR(10) holds: refused, the value before kept.
    EXPECT_EQ(CvxStmtSetParam(Ins, u"s", u"0123456789x", 0), -43);
    EXPECT_NE(LastError(Db.Sess).find("44: Type mismatch"), std::string::npos) << LastError(Db.Sess);
    ASSERT_EQ(CvxStmtExecute(Ins), 1) << LastError(Db.Sess);
    CvxStmtDelete(Ins);
  }
  const int16_t Sel = CvxSessCreateStatement(Db.Sess);
  ASSERT_EQ(CvxStmtSetSqlText(Sel, u"SELECT m, w, b, s FROM big"), 0);
  ASSERT_EQ(CvxStmtPrepare(Sel, 0), 0);
  ASSERT_EQ(CvxStmtExecute(Sel), 0) << LastError(Db.Sess);
  const int16_t T = CvxStmtCreateResultTableHdl(Sel);
  ASSERT_GT(T, 0);
  ASSERT_EQ(CvxTableGetRowCount(T), 2);
  const std::string Ansi(Long.begin(), Long.end());
  for (int32_t r = CvxTableFirst(T); r >= 0; r = CvxTableMoveBy(T, 1)) {
    int16_t Type = 0;
    ASSERT_EQ(CvxTableInitGetBlob(T, 1, -1, &Type), static_cast<int32_t>(Ansi.size()));
    std::string M(Ansi.size(), '\0');
    EXPECT_GE(CvxTablePerformGetBlob(T, M.data(), static_cast<int32_t>(M.size())), 0);
    EXPECT_EQ(M, Ansi);
    ASSERT_EQ(CvxTableInitGetBlob(T, 2, -1, &Type), static_cast<int32_t>(2 * Long.size()));
    std::u16string W(Long.size(), u'\0');
    EXPECT_GE(CvxTablePerformGetBlob(T, W.data(), static_cast<int32_t>(2 * W.size())), 0);
    EXPECT_EQ(W, Long);
    // A stored blob begins with its 16-bit type, which the cursor hands
    // out apart.
    ASSERT_EQ(CvxTableInitGetBlob(T, 3, -1, &Type), static_cast<int32_t>(Bytes.size()) - 2);
    EXPECT_EQ(Type, (static_cast<uint8_t>(Bytes[1]) << 8) | static_cast<uint8_t>(Bytes[0]));
    std::string B(Bytes.size() - 2, '\0');
    EXPECT_GE(CvxTablePerformGetBlob(T, B.data(), static_cast<int32_t>(B.size())), 0);
    EXPECT_EQ(B, Bytes.substr(2));
  }
  CvxTableDelete(T);
  CvxStmtDelete(Sel);
  // An untyped parameter takes a text as the longest wide string: beyond
  // that it is refused too.
  const int16_t Un = CvxSessCreateStatement(Db.Sess);
  ASSERT_EQ(CvxStmtSetSqlText(Un, u"SELECT k FROM big WHERE s = :u"), 0);
  ASSERT_EQ(CvxStmtAddParam(Un, u"u", 0, 0), 0);
  ASSERT_EQ(CvxStmtPrepare(Un, 0), 0);
  EXPECT_LT(CvxStmtSetParam(Un, u"u", (u"x" + Long).c_str(), 0), 0);
  CvxStmtDelete(Un);
}

TEST_F(FlatApiStatement, HandlesResultCodesAndErrorPositions) {
  const int16_t A = CvxSessCreateStatement(Db.Sess), B = CvxSessCreateStatement(Db.Sess),
                C = CvxSessCreateStatement(Db.Sess);
  ASSERT_GT(A, 0);
  EXPECT_EQ(B, A + 1);
  EXPECT_EQ(CvxStmtDelete(B), 0);
  EXPECT_EQ(CvxSessCreateStatement(Db.Sess), B);
  // A text that does not parse, and where it broke.
  EXPECT_EQ(CvxStmtSetSqlText(A, u"SELECT i FROM p\nWHERE i = = 1"), -59);
  int32_t Row = -1, Col = -1;
  EXPECT_EQ(CvxStmtGetErrorPos(A, &Row, &Col), 0);
  EXPECT_GE(Row, 0);
  // An UPDATE has no result set.
  ASSERT_EQ(CvxStmtSetSqlText(C, u"UPDATE p SET s = 'x' WHERE i = 1"), 0);
  ASSERT_EQ(CvxStmtPrepare(C, 7), 0);
  EXPECT_EQ(CvxStmtExecute(C), 1);
  EXPECT_EQ(CvxStmtCreateResultTableHdl(C), 0);
  // A table that does not exist fails to prepare.
  ASSERT_EQ(CvxStmtSetSqlText(A, u"SELECT * FROM nowhere"), 0);
  EXPECT_EQ(CvxStmtPrepare(A, 0), -64);
  for (int16_t Bad : {0, -1, 200}) {
    EXPECT_EQ(CvxStmtSetSqlText(Bad, u"SELECT 1"), -104);
    EXPECT_EQ(CvxStmtExecute(Bad), -104);
  }
  EXPECT_EQ(CvxSessCreateStatement(99), -105);
  // Closing the database deletes the session's statements.
  EXPECT_EQ(CvxSessCloseDb(Db.Sess), 0);
  EXPECT_EQ(StatementHandleKind(A), -1);
}

TEST_F(FlatApiStatement, TokenizeFitsTheBufferExactly) {
  int16_t Type = 0;
  std::vector<uint8_t> Full = Tokens(u"1 + 2", Type);
  EXPECT_EQ(Type, ctInt64);
  int32_t Len = 0;
  std::memcpy(&Len, Full.data(), 4);
  ASSERT_GT(Len, 0);
  std::vector<uint8_t> Exact(static_cast<size_t>(Len) + 4, 0xAB);
  EXPECT_EQ(CvxSessTokenize(Db.Sess, 0, nullptr, 0, Exact.data(), u"1 + 2", Len + 4), ctInt64);
  EXPECT_TRUE(std::equal(Exact.begin(), Exact.end(), Full.begin()));
  std::vector<uint8_t> Short(static_cast<size_t>(Len) + 4, 0xAB);
  EXPECT_EQ(CvxSessTokenize(Db.Sess, 0, nullptr, 0, Short.data(), u"1 + 2", Len + 3), -103);
  EXPECT_TRUE(std::all_of(Short.begin(), Short.end(), [](uint8_t V) { return V == 0xAB; }));
  // A compile error is the last error; a handle that is no cursor is -101.
  EXPECT_EQ(CvxSessTokenize(Db.Sess, 0, nullptr, 0, Full.data(), u"1 +", 4096), -7);
  EXPECT_NE(LastError(Db.Sess).rfind("0:", 0), 0u);
  const int16_t Bad = 77;
  EXPECT_EQ(CvxSessTokenize(Db.Sess, 0, &Bad, 1, Full.data(), u"1", 4096), -101);
  EXPECT_EQ(CvxSessTokenize(99, 0, nullptr, 0, Full.data(), u"1", 4096), -105);
  // An empty selection writes only the first byte.
  std::vector<uint8_t> Sel(8, 0xAB);
  EXPECT_EQ(CvxSessTokenizeSelection(Db.Sess, nullptr, 0, 0, Sel.data(), u"", 8), 0);
  EXPECT_EQ(Sel[0], 0);
  EXPECT_TRUE(std::all_of(Sel.begin() + 1, Sel.end(), [](uint8_t V) { return V == 0xAB; }));
  EXPECT_EQ(CvxSessTokenizeSelection(Db.Sess, nullptr, 0, 0, Sel.data(), u"1 <", 8), -100);
  EXPECT_EQ(CvxSessTokenizeSelection(Db.Sess, nullptr, 0, 0, Sel.data(), u"1 < 2", 5), -103);
}

TEST_F(FlatApiStatement, EvaluateWritesTheFieldWithinSize) {
  int16_t Type = 0;
  // An integer: a not-null byte, then eight bytes.
  std::vector<uint8_t> Code = Tokens(u"6 * 7", Type);
  uint8_t Value[16] = {};
  EXPECT_EQ(CvxSessEvaluate(Db.Sess, 0, nullptr, 0, ctInt64, Code.data(), Value, sizeof Value), ctInt64)
      << LastError(Db.Sess);
  int64_t N = 0;
  std::memcpy(&N, Value + 1, 8);
  EXPECT_EQ(N, 42);
  uint8_t Canary[16];
  std::memset(Canary, 0xCD, sizeof Canary);
  EXPECT_EQ(CvxSessEvaluate(Db.Sess, 0, nullptr, 0, ctInt64, Code.data(), Canary, 8), -103);
  EXPECT_TRUE(std::all_of(std::begin(Canary), std::end(Canary), [](uint8_t V) { return V == 0xCD; }));
  // A wide text needs room for all of its characters.
  Code = Tokens(u"'abc' + 'def'", Type);
  std::vector<uint8_t> Text(64, 0xCD);
  EXPECT_EQ(CvxSessEvaluate(Db.Sess, 0, nullptr, 0, ctWideString, Code.data(), Text.data(), 64), ctWideString)
      << LastError(Db.Sess);
  const char16_t Want[] = u"abcdef";
  const auto* W = reinterpret_cast<const uint8_t*>(Want);
  EXPECT_NE(std::search(Text.begin(), Text.end(), W, W + 12), Text.end());
  std::vector<uint8_t> Small(8, 0xCD);
  EXPECT_EQ(CvxSessEvaluate(Db.Sess, 0, nullptr, 0, ctWideString, Code.data(), Small.data(), 8), -103);
  EXPECT_TRUE(std::all_of(Small.begin(), Small.end(), [](uint8_t V) { return V == 0xCD; }));
  // A run-time failure is the last error and -7.
  Code = Tokens(u"10 / 0", Type);
  EXPECT_EQ(CvxSessEvaluate(Db.Sess, 0, nullptr, 0, ctInt64, Code.data(), Value, sizeof Value), -7);
  EXPECT_NE(LastError(Db.Sess).substr(0, 2), "0:");
}

TEST_F(FlatApiStatement, EvaluateSelectionAgainstTheCursorsRecord) {
  const int16_t R = Db.People();
  const int16_t T = CvxTableCreate(R, u"t");
  ASSERT_EQ(AppendPerson(T, u"Anna", 25), 0);
  ASSERT_EQ(AppendPerson(T, u"Béla", 40), 0);
  std::vector<uint8_t> Code(4096);
  ASSERT_EQ(CvxSessTokenizeSelection(Db.Sess, &T, 1, 0, Code.data(), u"Age > 30", 4096), 0) << LastError(Db.Sess);
  const struct {
    int32_t RecNo;
    int16_t Result;
  } Cases[] = {{1, 1}, {2, 0}, {1, 1}};
  for (const auto& Case : Cases) {
    ASSERT_EQ(CvxTableSetRecNo(T, Case.RecNo), Case.RecNo);
    EXPECT_EQ(CvxSessEvaluateSelection(Db.Sess, 0, &T, 1, Code.data()), Case.Result) << Case.RecNo;
  }
  std::vector<uint8_t> Empty(4, 0);
  EXPECT_EQ(CvxSessTokenizeSelection(Db.Sess, &T, 1, 0, Empty.data(), u"", 4), 0);
  EXPECT_EQ(CvxSessEvaluateSelection(Db.Sess, 0, &T, 1, Empty.data()), 0);
  CvxTableDelete(T);
}

TEST_F(FlatApiStatement, ProceduresRunWithAnEmptyTableList) {
  Compile({{u"M", u"vardef r: integer;\n"
                  u"procedure Main r := 1; r := r + 1; endproc"}});
  const struct {
    const char16_t* Units;
    const char16_t* Name;
    int16_t Mode;
    int16_t Result;
  } Cases[] = {
      {u"M", u"Main", 0, 0}, {u"M", u"Main", 1, 0},  {u"M", u"Main", 2, 1},
      {u"M", u"Nope", 0, -100}, {u"X", u"Main", 0, -100},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(CvxSessRunProcedure(Db.Sess, 0, nullptr, 0, Case.Units, Case.Name, Case.Mode), Case.Result)
        << Utf16ToUtf8(Case.Name) << " " << Case.Mode << " " << LastError(Db.Sess);
  EXPECT_EQ(CvxSessRunProcedure(Db.Sess, 0, nullptr, 0, u"M", u"Nope", 0), -100);
  EXPECT_NE(LastError(Db.Sess).find("Procedure \"Nope\" not found."), std::string::npos);
  EXPECT_EQ(CvxSessRunProcedure(99, 0, nullptr, 0, u"M", u"Main", 0), -105);
  // The loaders accept anything.
  EXPECT_EQ(CvxSessLoadProgram(Db.Sess, u"x"), 0);
  EXPECT_EQ(CvxSessLoadModule(Db.Sess, u"StoredProcs"), 0);
  EXPECT_EQ(CvxSessSelectObject(Db.Sess, 3), 0);
}

// Another process changes the table between the run's walk and the reading
// of the result cursor's rows, taking turns at every row: before each row it
// raises n of the row about to be read, every other turn deletes the row
// after it (its freed record number takes the table's last record), and
// deletes a row already read, by turns the one just read and the first one
// left. Read forward and backward, every row left is read once, whole and as
// it stands; no deleted row is read. Marks on every other row stay on their rows.
TEST_F(FlatApiStatement, AResultCursorReadsEachRowWholeWhileAnotherProcessChangesTheTable) {
  ASSERT_EQ(Run(u"CREATE TABLE k (id INTEGER, n INTEGER)"), 0);
  for (int32_t I = 1; I <= 8; ++I)
    ASSERT_EQ(Run(u"INSERT INTO k VALUES (" + Utf8ToUtf16(std::to_string(I)) + u", " + Utf8ToUtf16(std::to_string(I)) +
                  u")"),
              1);
  for (const bool Backward : {false, true}) {
    SCOPED_TRACE(Backward ? "backward" : "forward");
    if (Backward) {
      ASSERT_GE(Run(u"DELETE FROM k"), 0);
      for (int32_t I = 1; I <= 8; ++I)
        ASSERT_EQ(Run(u"INSERT INTO k VALUES (" + Utf8ToUtf16(std::to_string(I)) + u", " +
                      Utf8ToUtf16(std::to_string(I)) + u")"),
                  1);
    }
    const int16_t Sel = CvxSessCreateStatement(Db.Sess);
    ASSERT_EQ(CvxStmtSetSqlText(Sel, u"SELECT TOP 6 id, n FROM k ORDER BY id DESC"), 0);
    ASSERT_EQ(CvxStmtPrepare(Sel, 0), 0) << LastError(Db.Sess);
    int ToChild[2], FromChild[2];
    ASSERT_EQ(::pipe(ToChild), 0);
    ASSERT_EQ(::pipe(FromChild), 0);
    // The other process is this program started afresh, running the helper
    // test below: a child that went on in a copy of this process could
    // inherit a mutex another thread held at the fork, and wait for ever.
    std::vector<std::string> Args = TestChildArguments("FlatApiStatementTurns.ChangeTheTable");
    std::vector<std::string> Env = TestChildEnvironment(
        {"CVX_TURNS_DB=" + Utf16ToUtf8(Db.Db),
         "CVX_TURNS_FDS=" + std::to_string(ToChild[0]) + "," + std::to_string(FromChild[1])});
    const std::vector<char*> Argv = TestChildPointers(Args), EnvP = TestChildPointers(Env);
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      ::close(ToChild[1]);
      ::close(FromChild[0]);
      ::execve(Argv[0], Argv.data(), EnvP.data());
      ::_exit(127);
    }
    ::close(ToChild[0]);
    ::close(FromChild[1]);
    ASSERT_EQ(CvxStmtExecute(Sel), 0) << LastError(Db.Sess);
    const int16_t T = CvxStmtCreateResultTableHdl(Sel);
    ASSERT_GT(T, 0) << LastError(Db.Sess);
    std::vector<int32_t> Ahead = {8, 7, 6, 5, 4, 3};  // as the walk found them
    const std::set<int32_t> Marked = {8, 6, 4};
    // Marks where the session keeps them (the remote one does not).
    const bool Marks = CvxTableAddMark(T, 1) == 0;
    for (const int32_t RecNo : {3, 5}) {
      if (Marks) {
        ASSERT_EQ(CvxTableAddMark(T, RecNo), 0) << LastError(Db.Sess);
      }
    }
    if (Backward) std::reverse(Ahead.begin(), Ahead.end());
    std::set<int32_t> Deleted;
    std::vector<std::string> Read, Expected;
    size_t Next = 0;
    const auto Turn = [&] {
      while (Next < Ahead.size() && Deleted.count(Ahead[Next])) ++Next;
      if (Next >= Ahead.size()) return;
      size_t After = Next + 1;
      while (After < Ahead.size() && Deleted.count(Ahead[After])) ++After;
      // A row read and not yet deleted: the one just read or the first one.
      size_t Passed = Next % 2 == 1 ? Next - 1 : 0;
      while (Passed < Next && Deleted.count(Ahead[Passed])) ++Passed;
      const int32_t Ids[3] = {Ahead[Next], After < Ahead.size() && Next % 2 == 0 ? Ahead[After] : 0,
                              Passed < Next ? Ahead[Passed] : 0};
      ASSERT_EQ(::write(ToChild[1], Ids, sizeof Ids), static_cast<ssize_t>(sizeof Ids));
      char Failed = 1;
      ASSERT_EQ(::read(FromChild[0], &Failed, 1), 1);
      ASSERT_EQ(Failed, 0);
      if (Ids[1] > 0) Deleted.insert(Ids[1]);
      if (Ids[2] > 0) Deleted.insert(Ids[2]);
      Expected.push_back(std::to_string(Ids[0]) + "|" + std::to_string(Ids[0] + 100));
      ++Next;
    };
    Turn();
    for (int32_t R = Backward ? CvxTableLast(T) : CvxTableFirst(T); R >= 0; R = CvxTableMoveBy(T, Backward ? -1 : 1)) {
      TRecord Row(T);
      ASSERT_GE(Row.Read(), 0) << LastError(Db.Sess);
      // A nullable integer of the result: its null byte, then its value.
      const auto Value = [&](int16_t FieldNo) {
        int32_t V = 0;
        std::memcpy(&V, &Row.Bytes()[static_cast<size_t>(Row.Spec(FieldNo).InternalPosition) + 1], 4);
        return std::to_string(V);
      };
      Read.push_back(Value(1) + "|" + Value(2));
      Turn();
    }
    ::close(ToChild[1]);
    int Status = -1;
    ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
    ::close(FromChild[0]);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
    EXPECT_EQ(Read, Expected);
    EXPECT_FALSE(Deleted.empty());
    for (int32_t RecNo = 1; Marks && RecNo <= CvxTableGetRowCount(T); ++RecNo) {
      ASSERT_EQ(CvxTableSetRecNo(T, RecNo), RecNo);
      TRecord Row(T);
      ASSERT_GE(Row.Read(), 0) << LastError(Db.Sess);
      int32_t Id = 0;
      std::memcpy(&Id, &Row.Bytes()[static_cast<size_t>(Row.Spec(1).InternalPosition) + 1], 4);
      EXPECT_EQ(CvxTableIsMarked(T, RecNo) == 1, Marked.count(Id) == 1) << Id;
    }
    CvxTableDelete(T);
    CvxStmtDelete(Sel);
  }
}

// The other process of the test above: per turn it reads the id to raise,
// the id to delete and a read id to delete (0: none), and writes a byte back.
TEST(FlatApiStatementTurns, ChangeTheTable) {
  const char* Location = std::getenv("CVX_TURNS_DB");
  const char* Fds = std::getenv("CVX_TURNS_FDS");
  if (!Location || !Fds) GTEST_SKIP() << "started by AResultCursorReadsEachRowWholeWhileAnotherProcessChangesTheTable";
  int In = -1, Out = -1;
  if (std::sscanf(Fds, "%d,%d", &In, &Out) != 2) ::_exit(2);
  const int16_t Other = CvxCreateSession(u"");
  const std::u16string Db = Utf8ToUtf16(Location);
  char Failed = CvxSessOpenDb(Other, Db.c_str(), u"", u"", 0, 0) == 0 ? 0 : 1;
  const auto Change = [&](const std::string& Sql) {
    const int16_t St = CvxSessCreateStatement(Other);
    const std::u16string Text = Utf8ToUtf16(Sql);
    const bool Done =
        St > 0 && CvxStmtSetSqlText(St, Text.c_str()) == 0 && CvxStmtPrepare(St, 0) == 0 && CvxStmtExecute(St) == 1;
    CvxStmtDelete(St);
    if (!Done) Failed = 1;
  };
  int32_t Ids[3];
  while (::read(In, Ids, sizeof Ids) == static_cast<ssize_t>(sizeof Ids)) {
    Change("UPDATE k SET n = n + 100 WHERE id = " + std::to_string(Ids[0]));
    if (Ids[1] > 0) Change("DELETE FROM k WHERE id = " + std::to_string(Ids[1]));
    if (Ids[2] > 0) Change("DELETE FROM k WHERE id = " + std::to_string(Ids[2]));
    if (::write(Out, &Failed, 1) != 1) break;
  }
  CvxSessDelete(Other);
  ::_exit(Failed);
}

}  // namespace
