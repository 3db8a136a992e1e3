// The flat interface as a host program meets it: parameters set at any time
// before Execute, one parameter for columns of two collations, a last error
// that describes the last call, names outside the BMP and names too long
// for a file, limits that say which, misuse that must not corrupt memory or
// hang (a second open, closing in a running transaction, a statement
// without a database), and a session entered from a second thread.
#include <atomic>
#include <cstring>
#include <thread>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/foundation/CvxData.h"

namespace {

using namespace CvxFlatApiTest;

int16_t LastCode(int16_t Sess) {
  int16_t Code = 1;
  EXPECT_EQ(CvxSessGetLastError(Sess, &Code, nullptr, 0), 0);
  return Code;
}

class HostFaults : public ::testing::Test {
 protected:
  // Prepares and executes Sql with the text values of Params, each set
  // before Prepare when Early; Execute's result, the rows of a result set
  // in Rows.
  int32_t Run(const std::u16string& Sql, const std::vector<std::pair<std::u16string, std::u16string>>& Params,
              bool Early, int32_t* Rows = nullptr) {
    const int16_t St = CvxSessCreateStatement(Db.Sess);
    EXPECT_GT(St, 0);
    EXPECT_EQ(CvxStmtSetSqlText(St, Sql.c_str()), 0) << LastError(Db.Sess);
    for (const auto& [Name, Value] : Params) EXPECT_EQ(CvxStmtAddParam(St, Name.c_str(), ctString, 40), 0);
    auto Set = [&] {
      for (const auto& [Name, Value] : Params) EXPECT_EQ(CvxStmtSetParam(St, Name.c_str(), Value.c_str(), 0), 0);
    };
    if (Early) Set();
    EXPECT_EQ(CvxStmtPrepare(St, 0), 0) << LastError(Db.Sess);
    if (!Early) Set();
    const int32_t r = CvxStmtExecute(St);
    ExecuteError = LastError(Db.Sess);
    if (Rows) {
      const int16_t T = CvxStmtCreateResultTableHdl(St);
      if (T > 0) {
        EXPECT_EQ(LastError(Db.Sess), "0: ") << "a result cursor made leaves no error";
      }
      *Rows = T > 0 ? CvxTableGetRowCount(T) : T;
      if (T > 0) CvxTableDelete(T);
    }
    CvxStmtDelete(St);
    return r;
  }
  int32_t Run(const std::u16string& Sql) { return Run(Sql, {}, false); }

  // T1 (Nr integer, primary key when Indexed, Name) with Nr 1..4.
  void CreateT1(const std::u16string& Name, bool Indexed) {
    std::vector<TCvxFieldSpec> F = {Field(u"Nr", ctLongInt), Field(u"Name", ctWideString, 20)};
    TCvxTableInfo T = Info(Name);
    TCvxKeySpec Key{};
    Key.IsPrimaryKey = 1;
    SetField(Key.Name, u"PK");
    SetField(Key.Fields, u"Nr");
    ASSERT_EQ(CvxSessCreateTable(Db.Sess, &T, u"", F.data(), 2, Indexed ? &Key : nullptr, Indexed ? 1 : 0, nullptr,
                                 0, nullptr, 0),
              0)
        << LastError(Db.Sess);
    for (int i = 1; i <= 4; ++i)
      ASSERT_EQ(Run(u"INSERT INTO " + Name + u" (Nr, Name) VALUES (" + U(std::to_string(i)) + u", 'n')"), 1)
          << LastError(Db.Sess);
  }

  TApiDatabase Db;
  // The last error right after the last Execute.
  std::string ExecuteError;
};

TEST_F(HostFaults, ParametersSetBeforeOrAfterPrepareCount) {
  CreateT1(u"T1", true);
  CreateT1(u"T2", false);
  for (const char16_t* Table : {u"T1", u"T2"})
    for (bool Early : {true, false}) {
      int32_t Rows = -1;
      const std::u16string Sql = u"SELECT Nr, Name FROM " + std::u16string(Table) + u" WHERE Nr >= :lo ORDER BY Nr";
      EXPECT_GE(Run(Sql, {{u"lo", u"3"}}, Early, &Rows), 0) << ExecuteError;
      EXPECT_EQ(Rows, 2) << Utf16ToUtf8(Table) << (Early ? " set before Prepare" : " set after Prepare");
      EXPECT_EQ(ExecuteError, "0: ") << "a successful SELECT leaves no error";
    }
}

TEST_F(HostFaults, OneParameterFillsColumnsOfTwoCollations) {
  std::vector<TCvxFieldSpec> F = {Field(u"V", ctWideString, 20), Field(u"H", ctWideString, 20, u"Hungarian")};
  TCvxTableInfo T = Info(u"vals");
  ASSERT_EQ(CvxSessCreateTable(Db.Sess, &T, u"", F.data(), 2, nullptr, 0, nullptr, 0, nullptr, 0), 0)
      << LastError(Db.Sess);
  for (bool Early : {true, false}) {
    EXPECT_EQ(Run(u"INSERT INTO vals (V, H) VALUES (:v, :v)", {{u"v", u"árvíz"}}, Early), 1) << ExecuteError;
    EXPECT_EQ(Run(u"INSERT INTO vals (V, H) VALUES (:v, :w)", {{u"v", u"tű"}, {u"w", u"tű"}}, Early), 1);
  }
  int32_t Rows = -1;
  EXPECT_GE(Run(u"SELECT V FROM vals WHERE V = H", {}, false, &Rows), 0) << LastError(Db.Sess);
  EXPECT_EQ(Rows, 4);
}

// Each call leaves the last error its own: none after a success, whatever
// came before or happened inside; a failure's own detail otherwise.
TEST_F(HostFaults, TheLastErrorDescribesTheLastCall) {
  const int16_t People = Db.People();
  const int16_t T = CvxTableCreate(People, u"people");
  ASSERT_GT(T, 0);
  ASSERT_EQ(AppendPerson(T, u"Anna", 31), 0);
  ASSERT_EQ(AppendPerson(T, u"Bela", 25), 0);
  EXPECT_EQ(CvxTableAddMark(T, 0), -100);
  EXPECT_EQ(LastCode(Db.Sess), -19);
  EXPECT_EQ(CvxTableFirst(T), 1);
  EXPECT_EQ(LastCode(Db.Sess), 0) << "a success after a failure";
  EXPECT_EQ(CvxTableAddMark(T, 0), -100);
  TRecord R(T);
  EXPECT_EQ(CvxTableGetRecord(T, R.Bytes().data(), 1), -103);
  EXPECT_EQ(LastCode(Db.Sess), 0) << "a failure without engine detail shows no earlier one";
  EXPECT_EQ(CvxStmtGetErrorPos(0, nullptr, nullptr), -104);

  // Readers of the error keep it.
  EXPECT_EQ(CvxTableAddMark(T, 0), -100);
  TCvxChar Line[8];
  CvxSessGetLastErrorPos(Db.Sess, Line, 7);
  EXPECT_EQ(LastCode(Db.Sess), -19);

  int32_t Rows = -1;
  EXPECT_GE(Run(u"SELECT Name FROM people WHERE Age > :a", {{u"a", u"26"}}, true, &Rows), 0) << ExecuteError;
  EXPECT_EQ(Rows, 1);
  EXPECT_EQ(ExecuteError, "0: ") << "a successful parameterised SELECT leaves no error";

  EXPECT_EQ(CvxTableSetIndex(T, u"ByName", 0), 0);
  EXPECT_EQ(CvxTableAddMark(T, 0), -100);
  EXPECT_EQ(CvxTableReplace(T, u"", u"Age := Age + 1;", nullptr, 0), 2) << LastError(Db.Sess);
  EXPECT_EQ(LastCode(Db.Sess), 0) << LastError(Db.Sess);
  CvxTableDelete(T);
}

// Going beyond 255 cursors or statements answers -2, and the last error
// names the limit.
TEST_F(HostFaults, LimitsReachedSayWhichLimit) {
  const int16_t People = Db.People();
  std::vector<int16_t> Cursors;
  for (int16_t T; (T = CvxTableCreate(People, u"c")) > 0;) Cursors.push_back(T);
  EXPECT_EQ(CvxTableCreate(People, u"c"), -2);
  EXPECT_NE(LastError(Db.Sess).find("table handles"), std::string::npos) << LastError(Db.Sess);
  for (int16_t T : Cursors) CvxTableDelete(T);

  std::vector<int16_t> Statements;
  for (int16_t S; (S = CvxSessCreateStatement(Db.Sess)) > 0;) Statements.push_back(S);
  EXPECT_EQ(CvxSessCreateStatement(Db.Sess), -2);
  EXPECT_NE(LastError(Db.Sess).find("statements"), std::string::npos) << LastError(Db.Sess);
  for (int16_t S : Statements) CvxStmtDelete(S);
  EXPECT_GT(CvxSessCreateStatement(Db.Sess), 0);
}

// In a database of each management level.
TEST_F(HostFaults, TableNamesOutsideTheBmpAreListedOnceAndWhole) {
  const std::u16string Name = U("t\xF0\x9F\x98\x80");
  for (int16_t Level : {0, 1}) {
    TTempFolder Folder{"cvxapinames"};
    const std::u16string Path = U((Folder / "db").string());
    const int16_t S = CvxCreateSession(u"");
    ASSERT_EQ(CvxSessCreateDatabase(S, 0, Path.c_str(), Level, 0, u""), 0) << LastError(S);
    ASSERT_EQ(CvxSessOpenDb(S, Path.c_str(), u"", u"", 0, 0), 0) << LastError(S);
    std::vector<TCvxFieldSpec> F = {Field(u"A", ctLongInt)};
    TCvxTableInfo T = Info(Name);
    ASSERT_EQ(CvxSessCreateTable(S, &T, u"", F.data(), 1, nullptr, 0, nullptr, 0, nullptr, 0), 0) << LastError(S);
    TCvxChar Names[64];
    EXPECT_EQ(CvxSessGetTableNames(S, Names, 63), static_cast<int32_t>(Name.size())) << Level;
    EXPECT_EQ(std::u16string(Names), Name) << Level;
    const int16_t R = CvxSessOpenTable(S, Name.c_str(), u"", 15, 0, 0);
    ASSERT_GT(R, 0) << LastError(S);
    EXPECT_EQ(CvxSessGetTableNames(S, Names, 63), static_cast<int32_t>(Name.size())) << "open, still once " << Level;
    EXPECT_EQ(std::u16string(Names), Name) << Level;
    EXPECT_EQ(CvxSessDelete(S), 0);
  }
}

TEST_F(HostFaults, NamesTooLongAreRefusedWithAMessageAboutTheName) {
  std::vector<TCvxFieldSpec> F = {Field(u"A", ctLongInt)};
  for (size_t Len : {250u, 255u}) {
    TCvxTableInfo T = Info(std::u16string(Len, u'n'));
    EXPECT_EQ(CvxSessCreateTable(Db.Sess, &T, u"", F.data(), 1, nullptr, 0, nullptr, 0, nullptr, 0), -14) << Len;
    EXPECT_NE(LastError(Db.Sess).find("too long"), std::string::npos) << LastError(Db.Sess);
  }
  TCvxTableInfo Fits = Info(std::u16string(200, u'n'));
  EXPECT_EQ(CvxSessCreateTable(Db.Sess, &Fits, u"", F.data(), 1, nullptr, 0, nullptr, 0, nullptr, 0), 0)
      << LastError(Db.Sess);
  const std::u16string Long(300, u'c');
  EXPECT_LT(Run(u"CREATE TABLE wide (" + Long + u" INTEGER)"), 0);
  EXPECT_NE(ExecuteError.find("maximum length is 40"), std::string::npos) << ExecuteError;
  EXPECT_EQ(Run(u"CREATE TABLE wide (" + std::u16string(40, u'c') + u" INTEGER)"), 0) << ExecuteError;
}

// A second open would free what the open tables use; a cache size outside
// 0..2 GB is refused before it reaches the process-wide cache limit.
TEST_F(HostFaults, OpeningAnOpenDatabaseOrABadCacheSizeIsRefused) {
  const int16_t People = Db.People();
  const int16_t T = CvxTableCreate(People, u"people");
  ASSERT_GT(T, 0);
  EXPECT_EQ(CvxSessOpenDb(Db.Sess, Db.Db.c_str(), u"", u"", 0, 0), -19);
  EXPECT_NE(LastError(Db.Sess).find("already open"), std::string::npos) << LastError(Db.Sess);
  EXPECT_EQ(AppendPerson(T, u"Anna", 31), 0) << "the open tables stay whole";
  EXPECT_EQ(CvxTableDelete(T), 0);
  EXPECT_EQ(CvxSessCloseDb(Db.Sess), 0);
  for (int32_t Size : {-1, -2147483647 - 1, 2097152, 2147483647}) {
    EXPECT_EQ(CvxSessOpenDb(Db.Sess, Db.Db.c_str(), u"", u"", Size, 0), -53) << Size;
    EXPECT_NE(LastError(Db.Sess).find("CacheSize"), std::string::npos) << LastError(Db.Sess);
  }
  EXPECT_EQ(CvxSessOpenDb(Db.Sess, Db.Db.c_str(), u"", u"", 2097151, 0), 0) << LastError(Db.Sess);
}

// Closing the database or deleting the session in a running transaction
// rolls it back (it never hangs on the transaction's write locks); a table
// is not closed while the transaction runs.
TEST_F(HostFaults, ClosingInARunningTransactionRollsItBack) {
  for (bool Delete : {false, true}) {
    TApiDatabase D;
    const int16_t People = D.People();
    const int16_t T = CvxTableCreate(People, u"people");
    ASSERT_EQ(CvxSessBeginTransaction(D.Sess), 0);
    ASSERT_EQ(AppendPerson(T, u"Anna", 31), 0);
    EXPECT_EQ(CvxRltnClose(People), -51);
    EXPECT_NE(LastError(D.Sess).find("transaction"), std::string::npos) << LastError(D.Sess);
    if (Delete) {
      EXPECT_EQ(CvxSessDelete(D.Sess), 0);
      D.Sess = CvxCreateSession(u"");
    } else {
      EXPECT_EQ(CvxSessCloseDb(D.Sess), 0);
    }
    ASSERT_EQ(CvxSessOpenDb(D.Sess, D.Db.c_str(), u"", u"", 0, 0), 0) << LastError(D.Sess);
    const int16_t Again = CvxSessOpenTable(D.Sess, u"people", u"", 15, 0, 0);
    ASSERT_GT(Again, 0) << LastError(D.Sess);
    EXPECT_EQ(CvxRltnRecordCount(Again), 0) << "the uncommitted append is gone";
  }
}

// A statement may be made before its session opens a database; it is
// prepared only once one is open.
TEST_F(HostFaults, AStatementOfASessionWithoutADatabaseIsNotPrepared) {
  const int16_t S = CvxCreateSession(u"");
  const int16_t St = CvxSessCreateStatement(S);
  ASSERT_GT(St, 0);
  ASSERT_EQ(CvxStmtSetSqlText(St, u"CREATE TABLE later (A INTEGER)"), 0);
  EXPECT_EQ(CvxStmtPrepare(St, 0), -64);
  EXPECT_NE(LastError(S).find("no open database"), std::string::npos) << LastError(S);
  EXPECT_EQ(CvxStmtExecute(St), -46);
  ASSERT_EQ(CvxSessOpenDb(S, Db.Db.c_str(), u"", u"", 0, 0), 0) << LastError(S);
  EXPECT_EQ(CvxStmtPrepare(St, 0), 0) << LastError(S);
  EXPECT_EQ(CvxStmtExecute(St), 0) << LastError(S);
  EXPECT_EQ(CvxSessDelete(S), 0);
}

// Two threads, each with its own session, create statements (growing the
// process-wide list) while using their own: every statement call reads the
// list under its lock.
TEST_F(HostFaults, StatementsOfTwoSessionsAreMadeAndUsedFromTwoThreads) {
  TApiDatabase Other;
  std::atomic<int> Failures{0};
  auto Work = [&](int16_t Sess) {
    for (int Round = 0; Round < 20; ++Round) {
      std::vector<int16_t> Made;
      for (int i = 0; i < 40; ++i) {
        const int16_t St = CvxSessCreateStatement(Sess);
        if (St <= 0 || CvxStmtSetSqlText(St, u"SELECT 1 FROM people") < -59 || StatementHandleKind(St) != 1) ++Failures;
        Made.push_back(St);
      }
      for (int16_t St : Made)
        if (CvxStmtDelete(St) != 0) ++Failures;
    }
  };
  std::thread A(Work, Db.Sess), B(Work, Other.Sess);
  A.join();
  B.join();
  EXPECT_EQ(Failures, 0);
}

// The progress callback of an index build runs inside the session: a call
// from another thread then is refused and changes nothing, while the
// session's own thread may call in.
std::atomic<int16_t> OtherThreadResult{0};
std::atomic<int16_t> SameThreadResult{0};
int16_t ProgressTable = 0;

int16_t CallFromInside(int32_t, int32_t) {
  std::thread Other([] { OtherThreadResult = CvxTableAppend(ProgressTable); });
  Other.join();
  SameThreadResult = CvxTableGetRowCount(ProgressTable);
  return 0;
}

TEST_F(HostFaults, ACallFromASecondThreadWhileOneIsInsideTheSessionIsRefused) {
  const int16_t People = Db.People();
  ProgressTable = CvxTableCreate(People, u"people");
  ASSERT_GT(ProgressTable, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(AppendPerson(ProgressTable, u"P" + U(std::to_string(i)), i), 0);
  OtherThreadResult = 0;
  SameThreadResult = -1;
  ASSERT_EQ(CvxRltnCreateIndex(People, u"ByAge", u"Age", 0, 0, CallFromInside), 0) << LastError(Db.Sess);
  EXPECT_EQ(OtherThreadResult, -19);
  EXPECT_EQ(SameThreadResult, 3);
  EXPECT_EQ(CvxTableGetRowCount(ProgressTable), 3);
  int16_t After = 0;
  std::thread([&] { After = CvxTableGetRowCount(ProgressTable); }).join();
  EXPECT_EQ(After, 3) << "once the call returned, another thread may use the session";
  CvxTableDelete(ProgressTable);
}

}  // namespace
