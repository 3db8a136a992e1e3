// Definitions inside a transaction, through SQL statements and the flat
// interface's calls, on a table with an index and a full-text index and on
// one with a memo column and no index: each is refused with its code and
// last error -183 and leaves every file of the database, the tables' rows
// and definitions as they were; the transaction's own inserts commit or roll
// back as asked (read by another process), and the same call outside a
// transaction goes through.
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "testing/InAnotherProcess.h"
#include "testing/TestFiles.h"

namespace {

using namespace CvxFlatApiTest;

// A statement run; its result, with the last error it left in Error.
int32_t RunSql(int16_t Sess, const std::u16string& Sql, std::string* Error = nullptr) {
  const int16_t St = CvxSessCreateStatement(Sess);
  if (St <= 0) return St;
  int32_t R = CvxStmtSetSqlText(St, Sql.c_str());
  if (R >= 0) R = CvxStmtPrepare(St, 0);
  if (R >= 0) R = CvxStmtExecute(St);
  if (Error) *Error = LastError(Sess);
  CvxStmtDelete(St);
  return R;
}

int16_t Relation(int16_t Sess, const char16_t* Name) {
  const int16_t R = CvxSessFindRltnHdl(Sess, Name);
  return R > 0 ? R : CvxSessOpenTable(Sess, Name, u"", 15, 0, 0);
}

// The tables of the database and, for people and notes, the columns, the
// index names and the full-text index count.
std::string Definition(int16_t Sess) {
  TCvxChar Names[400] = {0};
  CvxSessGetTableNames(Sess, Names, 399);
  std::string Text = Utf16ToUtf8(Names);
  for (const char16_t* Name : {u"people", u"notes"}) {
    Text += "\n" + Utf16ToUtf8(Name) + ":";
    const int16_t R = Relation(Sess, Name);
    if (R <= 0) continue;
    const int16_t T = CvxTableCreate(R, u"definition");
    for (int16_t F = 1; T > 0 && F <= CvxTableGetNumFields(T); ++F) {
      TCvxFieldSpec Spec{};
      CvxTableGetFieldSpec(T, F, &Spec);
      Text += " " + Utf16ToUtf8(Spec.Name) + "/" + std::to_string(Spec.FldType) + "/" + std::to_string(Spec.Param);
    }
    if (T > 0) CvxTableDelete(T);
    TCvxChar Indexes[400] = {0};
    CvxRltnGetIndexNames(R, Indexes, 399);
    std::vector<std::string> Sorted;
    std::istringstream List(Utf16ToUtf8(Indexes));
    for (std::string Index; std::getline(List, Index, ',');) Sorted.push_back(Index);
    std::sort(Sorted.begin(), Sorted.end());
    for (const std::string& Index : Sorted) Text += " [" + Index + "]";
    Text += " " + std::to_string(CvxRltnGetFullTextIndexCount(R));
  }
  return Text;
}

std::string Counts(int16_t Sess) {
  std::string Text;
  for (const char16_t* Name : {u"people", u"notes"}) {
    const int16_t R = Relation(Sess, Name);
    Text += Utf16ToUtf8(Name) + " " + (R > 0 ? std::to_string(CvxRltnRecordCount(R)) : "absent") + " ";
  }
  return Text;
}

// Every file of the database folder with its bytes, but for the lock files
// and redo logs of the tables.
std::map<std::string, std::string> Files(const std::u16string& Db) {
  return FolderFileBytes(Utf16ToUtf8(Db), {".cvxl", ".cvxr"});
}

// people (ByName, the full-text index first over Name) and notes (Id,
// Title, Body memo, no index), one row each.
struct TDatabase {
  TDatabase() {
    People = Db.People();
    CreateWordsDictionary(Db.Sess);
    EXPECT_EQ(CvxRltnCreateFullTextIndex2(People, u"first", u"Name", u"words", u"", nullptr, nullptr), 0)
        << LastError(Db.Sess);
    std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Title", 18, 30), Field(u"Body", 7)};
    TCvxTableInfo T = Info(u"notes");
    EXPECT_EQ(CvxSessCreateTable(Db.Sess, &T, u"", F.data(), 3, nullptr, 0, nullptr, 0, nullptr, 0), 0)
        << LastError(Db.Sess);
    Notes = Relation(Db.Sess, u"notes");
    EXPECT_GT(Notes, 0) << LastError(Db.Sess);
    EXPECT_EQ(Insert(0), 2) << LastError(Db.Sess);
  }
  // A row into each table; the rows inserted.
  int32_t Insert(int32_t No) {
    const std::u16string N = Utf8ToUtf16(std::to_string(No));
    return RunSql(Db.Sess, u"INSERT INTO people (Name, Age) VALUES ('red fox " + N + u"', " + N + u")") +
           RunSql(Db.Sess, u"INSERT INTO notes (Title, Body) VALUES ('note " + N + u"', 'a long text " + N + u"')");
  }
  TApiDatabase Db;
  int16_t People = 0, Notes = 0;
  // The last error a statement left, read before the statement went.
  std::string SqlError;
};

int16_t Restructure(int16_t Rltn, const char16_t* Name, std::vector<TCvxFieldSpec> F) {
  TCvxTableInfo T = Info(Name);
  return CvxRltnRestructure(Rltn, &T, u"", F.data(), static_cast<int16_t>(F.size()), nullptr, 0, nullptr, 0, nullptr, 0,
                            nullptr);
}

TCvxFieldSpec Kept(TCvxFieldSpec F, int16_t No) {
  F.No = No;
  return F;
}

TEST(FlatApiDefinitionInTransaction, EveryDefinitionIsRefusedAndChangesNothing) {
  struct TCase {
    const char* What;
    std::function<int32_t(TDatabase&)> Call;
    int32_t Refused;
  };
  const auto Sql = [](const char16_t* Text) {
    return [Text](TDatabase& D) { return RunSql(D.Db.Sess, Text, &D.SqlError); };
  };
  const TCase Cases[] = {
      {"SQL add a column", Sql(u"ALTER TABLE people ADD City VARCHAR(20)"), -60},
      {"SQL drop a column", Sql(u"ALTER TABLE notes DROP Title"), -60},
      {"SQL change a column", Sql(u"ALTER TABLE notes MODIFY Title VARCHAR(8)"), -60},
      {"SQL add a key", Sql(u"ALTER TABLE people ADD CONSTRAINT pk PRIMARY KEY (Age)"), -60},
      {"SQL create a table", Sql(u"CREATE TABLE fresh (a INTEGER)"), -60},
      {"SQL drop a table", Sql(u"DROP TABLE notes"), -60},
      {"SQL create an index", Sql(u"CREATE INDEX ByTitle ON notes (Title)"), -60},
      {"SQL create a full-text index", Sql(u"CREATE FULLTEXTINDEX second ON notes (Title, Body) DICTIONARY words"),
       -60},
      {"SQL drop an index", Sql(u"DROP INDEX people.ByName"), -60},
      {"restructure: add a column",
       [](TDatabase& D) {
         return Restructure(D.Notes, u"notes", {Kept(Field(u"Id", 9), 1), Kept(Field(u"Title", 18, 30), 2),
                                                Kept(Field(u"Body", 7), 3), Field(u"City", 18, 20)});
       },
       -21},
      {"restructure: drop a column",
       [](TDatabase& D) {
         return Restructure(D.People, u"people", {Kept(Field(u"Id", 9), 1), Kept(Field(u"Name", 18, 30), 2)});
       },
       -21},
      {"restructure: change a column",
       [](TDatabase& D) {
         return Restructure(D.Notes, u"notes", {Kept(Field(u"Id", 9), 1), Kept(Field(u"Title", 18, 60), 2),
                                                Kept(Field(u"Body", 7), 3)});
       },
       -21},
      {"create a table",
       [](TDatabase& D) {
         std::vector<TCvxFieldSpec> F = {Field(u"a", 16)};
         TCvxTableInfo T = Info(u"fresh");
         return CvxSessCreateTable(D.Db.Sess, &T, u"", F.data(), 1, nullptr, 0, nullptr, 0, nullptr, 0);
       },
       -14},
      {"delete a table", [](TDatabase& D) { return CvxSessDeleteTable(D.Db.Sess, u"notes", u""); }, -51},
      {"rename a table", [](TDatabase& D) { return CvxSessRenameTable(D.Db.Sess, u"notes", u"papers", u""); }, -100},
      {"create an index",
       [](TDatabase& D) { return CvxRltnCreateIndex(D.Notes, u"ByTitle", u"Title", 0, 0, nullptr); }, -18},
      {"drop an index", [](TDatabase& D) { return CvxRltnDeleteIndex(D.People, u"ByName"); }, -48},
      {"create a full-text index",
       [](TDatabase& D) {
         return CvxRltnCreateFullTextIndex2(D.Notes, u"second", u"Title,Body", u"words", u"", nullptr, nullptr);
       },
       -18},
      {"drop a full-text index", [](TDatabase& D) { return CvxRltnDeleteFulltextIndex(D.People, u"first"); }, -48},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TDatabase D;
    const int16_t Sess = D.Db.Sess;
    const std::string Defined = Definition(Sess);
    int32_t Rows = 1;
    for (const bool Commit : {false, true}) {
      SCOPED_TRACE(Commit ? "committed" : "rolled back");
      const auto Before = Files(D.Db.Db);
      ASSERT_EQ(CvxSessBeginTransaction(Sess), 0) << LastError(Sess);
      ASSERT_EQ(D.Insert(Rows + 1), 2) << LastError(Sess);
      const auto Held = Files(D.Db.Db);
      D.SqlError.clear();
      EXPECT_EQ(C.Call(D), C.Refused);
      const std::string Error = D.SqlError.empty() ? LastError(Sess) : D.SqlError;
      EXPECT_EQ(Error.substr(0, 5), "-183:") << Error;
      EXPECT_EQ(ChangedFiles(Held, Files(D.Db.Db)), "");
      EXPECT_EQ(Definition(Sess), Defined);
      ASSERT_EQ(Commit ? CvxSessEndTransaction(Sess) : CvxSessCancelTransaction(Sess), 0) << LastError(Sess);
      Rows += Commit;
      if (!Commit) {
        EXPECT_EQ(ChangedFiles(Before, Files(D.Db.Db)), "");
      }
      const std::string Wanted = "people " + std::to_string(Rows) + " notes " + std::to_string(Rows) + " ";
      EXPECT_EQ(Counts(Sess), Wanted);
      const auto Read = [&] { return InNewSession(D.Db.Db, Counts) + "\n" + InNewSession(D.Db.Db, Definition); };
      EXPECT_EQ(InAnotherProcess(Read), Wanted + "\n" + Defined) << "another process";
    }
    EXPECT_GE(C.Call(D), 0) << LastError(Sess) << D.SqlError;
    EXPECT_NE(Definition(Sess), Defined);
  }
}

}  // namespace
