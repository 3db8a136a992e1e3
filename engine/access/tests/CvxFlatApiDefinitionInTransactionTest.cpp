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
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxRelation.h"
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

// Level 3 tables keywords(Word, Hits, Id) and docs(Id, Body, Terms), whose
// Relation column Terms links docs to keywords through the link table,
// with the keyword build run over two rows; beside them people with ByName
// and the full-text index first over words, one row.
struct TLegacyDatabase {
  TLegacyDatabase() {
    People = Db.People();
    CreateWordsDictionary(Db.Sess);
    EXPECT_EQ(CvxRltnCreateFullTextIndex2(People, u"first", u"Name", u"words", u"", nullptr, nullptr), 0)
        << LastError(Db.Sess);
    TCvxTableInfo Keywords = Info(u"keywords", 3);
    TCvxFieldSpec KeywordFields[] = {Field(u"Word", 1, 30), Field(u"Hits", 2), Field(u"Id", 9, 0, u"Word")};
    EXPECT_EQ(CvxSessCreateTable(Db.Sess, &Keywords, u"", KeywordFields, 3, nullptr, 0, nullptr, 0, nullptr, 0), 0)
        << LastError(Db.Sess);
    TCvxTableInfo DocsInfo = Info(u"docs", 3);
    TCvxFieldSpec DocFields[] = {Field(u"Id", 9), Field(u"Body", 1, 250), Field(u"Terms", 12, 0, u"keywords")};
    EXPECT_EQ(CvxSessCreateTable(Db.Sess, &DocsInfo, u"", DocFields, 3, nullptr, 0, nullptr, 0, nullptr, 0), 0)
        << LastError(Db.Sess);
    Docs = CvxSessOpenTable(Db.Sess, u"docs", u"", 15, 1, 0);
    EXPECT_GT(Docs, 0) << LastError(Db.Sess);
    EXPECT_EQ(Insert(0), 2);
    EXPECT_EQ(Build(), 0) << LastError(Db.Sess);
    // Closed and opened again, the tables' files hold all that was written.
    EXPECT_EQ(CvxRltnClose(Docs), 0) << LastError(Db.Sess);
    Docs = CvxSessOpenTable(Db.Sess, u"docs", u"", 15, 1, 0);
    EXPECT_GT(Docs, 0) << LastError(Db.Sess);
  }
  // A row into people and one into docs; the rows inserted.
  int32_t Insert(int32_t No) {
    const std::u16string N = Utf8ToUtf16(std::to_string(No));
    TCvxRelation& R = *LocalRelation(Docs);
    TCvxAccessor A(&R, u"fill");
    if (A.Append() != 0) return -1;
    R.SetAsStringW(A.RecordPtr(), 2, u"pear plum " + N, false);
    return RunSql(Db.Sess, u"INSERT INTO people (Name, Age) VALUES ('red fox " + N + u"', " + N + u")") +
           (A.Post() >= 0 ? 1 : 0);
  }
  // The keyword build of docs over Body into keywords.
  int16_t Build(bool UseExisting = false) {
    TCvxFullTextDefinition Def{};
    SetField(Def.IndexTable, std::u16string(u"keywords"));
    SetField(Def.Relation, std::u16string(u"Terms"));
    SetField(Def.FieldList, std::u16string(u"Body\0\0", 6));
    Def.IncludeNewWords = 1;
    Def.UseExistingIndexTable = UseExisting ? 1 : 0;
    return CvxRltnCreateFullTextIndex(Docs, &Def, nullptr);
  }
  TApiDatabase Db;
  int16_t People = 0, Docs = 0;
};

// As Files, for tables of level 3 too, and but for the page images that go
// with a redo log and the record-move files that a session keeps for itself
// beside the tables.
std::map<std::string, std::string> LegacyFiles(const std::u16string& Db) {
  return FolderFileBytes(Utf16ToUtf8(Db), {".cvxl", ".cvxr", ".net", ".rnt", ".tra", ".rtr", ".cvxp", ".tpi", ".rpi",
                                           ".cvxv", ".mov", ".rmv"});
}

// The rows of every table of the legacy database, counted, and people's
// and docs' index names and full-text index counts, as Sess reads them.
std::string LegacyState(int16_t Sess) {
  std::string Text;
  const int16_t DocsHdl = Relation(Sess, u"docs");
  TCvxChar Link[100] = {0};
  if (DocsHdl > 0) CvxRltnGetRelationTableName(DocsHdl, u"Terms", Link, 99);
  for (const std::u16string& Name : {std::u16string(u"people"), std::u16string(u"words"), std::u16string(u"docs"),
                                     std::u16string(u"keywords"), std::u16string(Link)}) {
    const int16_t R = Relation(Sess, Name.c_str());
    Text += Utf16ToUtf8(Name) + " " + (R > 0 ? std::to_string(CvxRltnRecordCount(R)) : "absent");
    TCvxChar Indexes[400] = {0};
    if (R > 0) CvxRltnGetIndexNames(R, Indexes, 399);
    std::vector<std::string> Sorted;
    std::istringstream List(Utf16ToUtf8(Indexes));
    for (std::string Index; std::getline(List, Index, ',');) Sorted.push_back(Index);
    std::sort(Sorted.begin(), Sorted.end());
    for (const std::string& Index : Sorted) Text += " [" + Index + "]";
    Text += " " + std::to_string(R > 0 ? CvxRltnGetFullTextIndexCount(R) : 0) + "\n";
  }
  return Text;
}

// The other calls that build, rebuild or empty a table's files, on the
// legacy tables and on people, inside a transaction that inserted a row
// into people and docs. A refused call answers its code with last error
// -183 and leaves every file as it was; a call that runs in a transaction
// (Refused 0) is taken back whole by the rollback. Either way the
// transaction's rows commit or roll back as asked, read by another process.
TEST(FlatApiDefinitionInTransaction, RebuildsAndEmptyingsAreRefusedOrTakenBack) {
  struct TCase {
    const char* What;
    std::function<int32_t(TLegacyDatabase&)> Call;
    int32_t Refused;
  };
  const TCase Cases[] = {
      {"legacy keyword build", [](TLegacyDatabase& D) { return D.Build(); }, -100},
      {"legacy keyword build on the existing keywords", [](TLegacyDatabase& D) { return D.Build(true); }, -100},
      {"rebuild every index", [](TLegacyDatabase& D) { return CvxRltnRefreshIndex(D.Docs, nullptr, nullptr); }, -100},
      {"rebuild one index", [](TLegacyDatabase& D) { return CvxRltnRefreshIndex(D.People, u"ByName", nullptr); },
       -100},
      {"refresh a full-text index",
       [](TLegacyDatabase& D) { return CvxRltnRefreshFullTextIndex(D.People, u"first", nullptr, nullptr); }, -100},
      {"recalculate the auto-increment", [](TLegacyDatabase& D) { return CvxRltnRecalcAutoInc(D.Docs); }, 0},
      {"compress the database", [](TLegacyDatabase& D) { return CvxSessCompressDatabase(D.Db.Sess); }, 0},
      {"remove a table from the session", [](TLegacyDatabase& D) { return CvxSessRemoveTable(D.Db.Sess, u"people"); },
       0},
      {"close the tables not needed", [](TLegacyDatabase& D) { return CvxSessCloseUnneededTables(D.Db.Sess); }, 0},
      {"empty a table",
       [](TLegacyDatabase& D) {
         const int16_t T = CvxTableCreate(D.People, u"empty");
         const int16_t R = CvxTableEmpty(T);
         CvxTableDelete(T);
         return R;
       },
       0},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TLegacyDatabase D;
    const int16_t Sess = D.Db.Sess;
    const std::string Start = LegacyState(Sess);
    int32_t Rows = 1;
    for (const bool Commit : {false, true}) {
      SCOPED_TRACE(Commit ? "committed" : "rolled back");
      const auto Before = LegacyFiles(D.Db.Db);
      ASSERT_EQ(CvxSessBeginTransaction(Sess), 0) << LastError(Sess);
      ASSERT_EQ(D.Insert(Rows + 1), 2) << LastError(Sess);
      const auto Held = LegacyFiles(D.Db.Db);
      const std::string Inserted = LegacyState(Sess);
      EXPECT_EQ(C.Call(D), C.Refused) << LastError(Sess);
      if (C.Refused < 0) {
        EXPECT_EQ(LastError(Sess).substr(0, 5), "-183:") << LastError(Sess);
        EXPECT_EQ(ChangedFiles(Held, LegacyFiles(D.Db.Db)), "");
        EXPECT_EQ(LegacyState(Sess), Inserted);
      }
      ASSERT_EQ(Commit ? CvxSessEndTransaction(Sess) : CvxSessCancelTransaction(Sess), 0) << LastError(Sess);
      Rows += Commit;
      const std::string Now = LegacyState(Sess);
      if (!Commit) {
        EXPECT_EQ(ChangedFiles(Before, LegacyFiles(D.Db.Db)), "");
        EXPECT_EQ(Now, Start);
      } else if (C.Refused < 0) {
        EXPECT_EQ(Now, Inserted);
      }
      EXPECT_EQ(InAnotherProcess([&] { return InNewSession(D.Db.Db, LegacyState); }), Now) << "another process";
    }
    if (C.Refused < 0) {
      EXPECT_GE(C.Call(D), 0) << LastError(Sess);
    }
  }
}

}  // namespace
