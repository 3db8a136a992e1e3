// The flat interface's database upkeep: checking tables into a result
// cursor, renaming, backing up and compressing databases, and building and
// searching full-text indexes, each with its result codes and its effect
// seen again after the database is reopened.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxRelation.h"
#include "testing/TestFiles.h"

using namespace CvxFlatApi;
using namespace CvxFlatApiTest;

namespace {

// Global because CountProgress is handed no user pointer; a test that checks the count sets it to
// zero before the call.
int32_t ProgressCalls = 0;
int16_t CountProgress(int32_t, int32_t) {
  ++ProgressCalls;
  return 0;
}
// Counts into the int32_t that Param points to, so the caller must pass the address of a live
// int32_t, as the full-text test does with &Calls.
int16_t CountProgress2(int32_t, int32_t, void* Param) {
  ++*static_cast<int32_t*>(Param);
  return 0;
}

// Each test starts from a folder database whose people table holds three rows. The cursor that
// filled it is deleted again, while the relation handle People stays open for the tests.
class FlatApiMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    People = D.People();
    const int16_t T = CvxTableCreate(People, u"people");
    ASSERT_GT(T, 0);
    for (const char16_t* Name : {u"Anna", u"Béla", u"Cili"}) ASSERT_EQ(AppendPerson(T, Name, 30), 0);
    ASSERT_EQ(CvxTableDelete(T), 0);
  }
  // Closes and reopens the database; the relation handle of Table, opened.
  int16_t Reopen(const std::u16string& Db, const std::u16string& Table) {
    // Handles taken before the close belong to the closed database, so callers go on with the
    // returned one. A failed close or open is recorded but does not stop the test, which is why
    // most callers check the handle themselves.
    EXPECT_EQ(CvxSessCloseDb(D.Sess), 0);
    EXPECT_EQ(CvxSessOpenDb(D.Sess, Db.c_str(), u"", u"", 0, 0), 0) << LastError(D.Sess);
    return CvxSessOpenTable(D.Sess, Table.c_str(), u"", 15, 0, 0);
  }
  TApiDatabase D;
  int16_t People = 0;
};

TEST_F(FlatApiMaintenanceTest, CheckTableAnswersACursorOnTheCheckResults) {
  struct {
    const char* What;
    // Handle 0 asks for all tables at once, while 200 is a handle that no open table has.
    int16_t RltnHdl;
    bool Opens;
  } Cases[] = {{"one table", People, true}, {"every table", 0, true}, {"a table not open", 200, false}};
  for (const auto& C : Cases) {
    ProgressCalls = 0;
    const int16_t T = CvxSessCheckTable(D.Sess, C.RltnHdl, CountProgress);
    if (!C.Opens) {
      // The failure code comes back in place of a cursor handle, so there is nothing to inspect or
      // delete.
      EXPECT_EQ(T, -100) << C.What;
      continue;
    }
    ASSERT_GT(T, 0) << C.What << " " << LastError(D.Sess);
    TCvxChar Name[64];
    ASSERT_EQ(CvxTableGetRltnName(T, Name, 63, 0), 0);
    EXPECT_NE(std::u16string(Name).find(u"CheckResults"), std::u16string::npos) << C.What;
    // The number of result rows is left open; the call only has to give a cursor that can be
    // counted.
    EXPECT_GE(CvxTableGetRowCount(T), 0) << C.What;
    EXPECT_EQ(CvxTableDelete(T), 0);
  }
  // A bad session handle has its own code, -105, apart from the -100 for a bad relation handle.
  EXPECT_EQ(CvxSessCheckTable(-3, 0, nullptr), -105);
}

TEST_F(FlatApiMaintenanceTest, RenameTableMovesTheTableAndItsRows) {
  // An empty second table gives the first rename a name that is already taken.
  TCvxTableInfo Other = Info(u"other");
  TCvxFieldSpec Id = Field(u"Id", 9);
  ASSERT_EQ(CvxSessCreateTable(D.Sess, &Other, u"", &Id, 1, nullptr, 0, nullptr, 0, nullptr, 0), 0) << LastError(D.Sess);
  // The refused renames run first, because the last one takes the name people away. Had a refused
  // one gone through, the later results would no longer match.
  struct {
    const char16_t* Old;
    const char16_t* New;
    int16_t Result;
  } Cases[] = {{u"people", u"other", -100}, {u"nobody", u"someone", -100}, {u"people", u"folk", 0}};
  for (const auto& C : Cases)
    EXPECT_EQ(CvxSessRenameTable(D.Sess, C.Old, C.New, u""), C.Result) << Utf16ToUtf8(C.New) << LastError(D.Sess);
  EXPECT_EQ(CvxSessExistsTable(D.Sess, u"people"), 0);
  const int16_t Folk = Reopen(D.Db, u"folk");
  ASSERT_GT(Folk, 0) << LastError(D.Sess);
  EXPECT_EQ(CvxRltnRecordCount(Folk), 3);
  EXPECT_LT(CvxSessOpenTable(D.Sess, u"people", u"", 15, 0, 0), 0);
  const int16_t Kept = CvxSessOpenTable(D.Sess, u"other", u"", 15, 0, 0);
  ASSERT_GT(Kept, 0) << LastError(D.Sess);
  // Still no rows here: the refused rename of people to other did not put the three people rows in
  // place of this table.
  EXPECT_EQ(CvxRltnRecordCount(Kept), 0);
}

TEST_F(FlatApiMaintenanceTest, BackupCopiesEveryTableIntoAFolderOrAContainer) {
  const std::u16string Folder = U((D.Folder / "copy").string());
  const std::u16string Single = U((D.Folder / "copy.cvxd").string());
  // The order matters: each "again" case finds the target that the case before it created and must
  // be refused instead of overwriting it.
  struct {
    const char* What;
    int16_t DbType;
    std::u16string Path;
    int16_t Result;
  } Cases[] = {{"folder", 0, Folder, 0},
               {"folder again", 0, Folder, -100},
               {"container", 1, Single, 0},
               {"container again", 1, Single, -100},
               {"unknown type", 7, U((D.Folder / "x").string()), -100}};
  for (const auto& C : Cases) EXPECT_EQ(CvxSessBackupDatabase(D.Sess, C.DbType, C.Path.c_str()), C.Result) << C.What;
  // The unknown type is refused before anything is created at its path.
  EXPECT_FALSE(std::filesystem::exists(D.Folder / "x"));
  // Reopen moves the session from the source to the copy, so the three rows are counted in the
  // copy itself.
  for (const std::u16string& Copy : {Folder, Single}) {
    const int16_t R = Reopen(Copy, u"people");
    ASSERT_GT(R, 0) << LastError(D.Sess);
    EXPECT_EQ(CvxRltnRecordCount(R), 3);
  }
}

TEST_F(FlatApiMaintenanceTest, CompressKeepsEveryRowOfAContainer) {
  const std::u16string Single = U((D.Folder / "packed.cvxd").string());
  EXPECT_EQ(CvxSessCompressDatabase(D.Sess), 0);  // a folder: nothing to do
  ASSERT_EQ(CvxSessBackupDatabase(D.Sess, 1, Single.c_str()), 0) << LastError(D.Sess);
  // Compression works on the session's open database, so the session first has to move from the
  // folder to the container.
  ASSERT_GT(Reopen(Single, u"people"), 0) << LastError(D.Sess);
  ASSERT_EQ(CvxSessCompressDatabase(D.Sess), 0) << LastError(D.Sess);
  const int16_t R = Reopen(Single, u"people");
  ASSERT_GT(R, 0) << LastError(D.Sess);
  EXPECT_EQ(CvxRltnRecordCount(R), 3);
}

// Inside a transaction a container's compaction is refused (last error
// -183) before it touches a file; the transaction's row then commits or
// rolls back as asked, and the compaction goes through outside it.
TEST_F(FlatApiMaintenanceTest, CompressInsideATransactionIsRefusedAndTouchesNoFile) {
  const std::u16string Single = U((D.Folder / "packed.cvxd").string());
  ASSERT_EQ(CvxSessBackupDatabase(D.Sess, 1, Single.c_str()), 0) << LastError(D.Sess);
  // Three rows come from SetUp. The rolled-back pass leaves 3 and the committed pass makes it 4;
  // both passes use the same container, so the count carries over.
  int32_t Rows = 3;
  for (const bool Commit : {false, true}) {
    SCOPED_TRACE(Commit ? "committed" : "rolled back");
    const int16_t R = Reopen(Single, u"people");
    ASSERT_GT(R, 0) << LastError(D.Sess);
    ASSERT_EQ(CvxSessBeginTransaction(D.Sess), 0) << LastError(D.Sess);
    const int16_t T = CvxTableCreate(R, u"people");
    ASSERT_EQ(AppendPerson(T, u"Dani", 40), 0) << LastError(D.Sess);
    // Only the cursor is closed here; the transaction stays open with Dani's row pending when
    // compression is tried.
    ASSERT_EQ(CvxTableDelete(T), 0);
    // Taken after the append, so file changes made by the transaction itself are already in the
    // snapshot and a difference can only come from the refused compression.
    const auto Held = FolderFileBytes(D.Folder.Path(), {});
    EXPECT_EQ(CvxSessCompressDatabase(D.Sess), -183);
    EXPECT_EQ(LastError(D.Sess).substr(0, 5), "-183:") << LastError(D.Sess);
    EXPECT_EQ(ChangedFiles(Held, FolderFileBytes(D.Folder.Path(), {})), "");
    ASSERT_EQ(Commit ? CvxSessEndTransaction(D.Sess) : CvxSessCancelTransaction(D.Sess), 0) << LastError(D.Sess);
    // Commit counts as 1 or 0, so only the committed pass raises the expected number.
    Rows += Commit;
    // Counted through the handle opened before the transaction, which must still work after the
    // refusal.
    EXPECT_EQ(CvxRltnRecordCount(R), Rows);
    EXPECT_EQ(CvxSessCompressDatabase(D.Sess), 0) << LastError(D.Sess);
    EXPECT_EQ(CvxRltnRecordCount(Reopen(Single, u"people")), Rows);
  }
}

// The rows of the cursor marked by a full-text search of Expression.
std::vector<int32_t> Marked(int16_t Table, const std::u16string& Expression) {
  TCvxFullTextSearch S{};
  SetField(S.Expression, Expression);
  EXPECT_EQ(CvxTableMarkFullText(Table, &S, 0, nullptr), 0);
  std::vector<int32_t> Rows;
  // Record numbers are tried from 1 up to the row count, which covers the whole table here because
  // the tests append rows and never delete them.
  for (int32_t RecNo = 1; RecNo <= CvxTableGetRowCount(Table); ++RecNo)
    if (CvxTableIsMarked(Table, RecNo) > 0) Rows.push_back(RecNo);
  return Rows;
}

TEST_F(FlatApiMaintenanceTest, FullTextIndexesAreBuiltAndSearchedOnTablesTheCatalogOpens) {
  // A fatal assertion inside a helper only leaves that helper; the wrapper makes this test stop
  // too.
  ASSERT_NO_FATAL_FAILURE(CreateWordsDictionary(D.Sess));
  int32_t Calls = 0;
  ASSERT_EQ(CvxRltnCreateFullTextIndex2(People, u"names", u"Name", u"words", u"", CountProgress2, &Calls), 0)
      << LastError(D.Sess);
  EXPECT_GT(Calls, 0);
  EXPECT_EQ(CvxRltnGetFullTextIndexCount(People), 1);
  {
    const int16_t T = CvxTableCreate(People, u"people");
    EXPECT_EQ(Marked(T, u"Béla"), std::vector<int32_t>{2});
    EXPECT_EQ(CvxTableDelete(T), 0);
  }
  // Failures leave no entry behind and say why.
  struct {
    const char16_t* Name;
    const char16_t* Fields;
    const char16_t* Dictionary;
  } Failures[] = {{u"names", u"Name", u"words"},
                  {u"bad", u"NoSuchColumn", u"words"},
                  {u"nodict", u"Name", u"nowords"},
                  {u"nodict", u"Name", u""}};
  // In turn: an index name already in use, a column that does not exist, a dictionary that does
  // not exist and no dictionary name. The count must stay at 1, the index built above.
  for (const auto& F : Failures) {
    EXPECT_LT(CvxRltnCreateFullTextIndex2(People, F.Name, F.Fields, F.Dictionary, u"", nullptr, nullptr), 0)
        << Utf16ToUtf8(F.Name);
    // LastError gives the code, a colon and the message, so a text starting with "0:" would mean
    // that no error was recorded.
    EXPECT_NE(LastError(D.Sess).substr(0, 2), "0:") << Utf16ToUtf8(F.Name);
    EXPECT_EQ(CvxRltnGetFullTextIndexCount(People), 1) << Utf16ToUtf8(F.Name);
  }
  const int16_t R = Reopen(D.Db, u"people");
  ASSERT_GT(R, 0);
  EXPECT_EQ(CvxRltnGetFullTextIndexCount(R), 1);
  const int16_t T = CvxTableCreate(R, u"people");
  // Searching for a different name after the reopen shows that the stored index answers, not just
  // that its entry is listed.
  EXPECT_EQ(Marked(T, u"Cili"), std::vector<int32_t>{3});
  EXPECT_EQ(CvxTableDelete(T), 0);
}

// Level 3 tables: keywords(Word, Hits, Id) and docs(Id, Body, Words) whose
// Relation column Words links docs to keywords.
TEST_F(FlatApiMaintenanceTest, LegacyFullTextIndexFillsTheKeywordTableThroughTheRelationColumn) {
  TCvxTableInfo Keywords = Info(u"keywords", 3);
  TCvxFieldSpec KeywordFields[] = {Field(u"Word", 1, 30), Field(u"Hits", 2), Field(u"Id", 9, 0, u"Word")};
  ASSERT_EQ(CvxSessCreateTable(D.Sess, &Keywords, u"", KeywordFields, 3, nullptr, 0, nullptr, 0, nullptr, 0), 0)
      << LastError(D.Sess);
  TCvxTableInfo Docs = Info(u"docs", 3);
  TCvxFieldSpec DocFields[] = {Field(u"Id", 9), Field(u"Body", 1, 250), Field(u"Words", 12, 0, u"keywords")};
  ASSERT_EQ(CvxSessCreateTable(D.Sess, &Docs, u"", DocFields, 3, nullptr, 0, nullptr, 0, nullptr, 0), 0)
      << LastError(D.Sess);
  int16_t DocsHdl = CvxSessOpenTable(D.Sess, u"docs", u"", 15, 1, 0);
  ASSERT_GT(DocsHdl, 0) << LastError(D.Sess);
  {
    // Fills the table through the relation object behind the handle, with a new accessor for each
    // row. The block ends the use of R before Reopen closes the database.
    TCvxRelation& R = *LocalRelation(DocsHdl);
    // Three documents hold five word entries but four different words, since pear occurs in the
    // first two.
    for (const char16_t* Body : {u"apple pear", u"pear plum", u"cherry"}) {
      TCvxAccessor A(&R, u"fill");
      ASSERT_EQ(A.Append(), 0);
      R.SetAsStringW(A.RecordPtr(), 2, Body, false);
      ASSERT_GE(A.Post(), 0);
    }
  }
  auto Definition = [](const char16_t* IndexTable, const char16_t* Relation) {
    TCvxFullTextDefinition Def{};
    SetField(Def.IndexTable, IndexTable);
    SetField(Def.Relation, Relation);
    // The explicit length 6 keeps both null characters after the four letters of Body; without it
    // the string would end at the first null.
    SetField(Def.FieldList, std::u16string(u"Body\0\0", 6));
    Def.IncludeNewWords = 1;
    return Def;
  };
  // The three failing cases run before the build, so entries left behind by one of them would show
  // in the exact counts below. An empty Error means the message is not checked.
  struct {
    const char* What;
    const char16_t* IndexTable;
    const char16_t* Relation;
    int16_t Result;
    const char* Error;
  } Cases[] = {{"index table not open", u"nowhere", u"Words", -17, ""},
               {"not a relation column", u"keywords", u"Body", -10, "-50:"},
               {"no such column", u"keywords", u"Nope", -10, "-50:"},
               {"built", u"keywords", u"Words", 0, ""}};
  for (const auto& C : Cases) {
    // Made anew for each case, because the call writes its counts back into the definition.
    TCvxFullTextDefinition Def = Definition(C.IndexTable, C.Relation);
    ProgressCalls = 0;
    EXPECT_EQ(CvxRltnCreateFullTextIndex(DocsHdl, &Def, CountProgress), C.Result) << C.What << LastError(D.Sess);
    if (*C.Error) {
      EXPECT_EQ(LastError(D.Sess).substr(0, 4), C.Error) << C.What;
    }
    if (C.Result != 0) continue;
    EXPECT_EQ(Def.RecordsRead, 3);
    EXPECT_EQ(Def.SizeOfIndexTable, 4);  // apple, pear, plum, cherry
    // One relation entry per word of each document: 2 for "apple pear", 2 for "pear plum" and 1
    // for "cherry".
    EXPECT_EQ(Def.SizeOfRelTable, 5);
    EXPECT_GT(ProgressCalls, 0);
  }
  DocsHdl = Reopen(D.Db, u"docs");
  ASSERT_GT(DocsHdl, 0);
  // The test does not open keywords after the reopen; it relies on opening docs to have opened the
  // table its Relation column names.
  const int16_t KeywordsHdl = CvxSessFindRltnHdl(D.Sess, u"keywords");
  EXPECT_EQ(CvxRltnRecordCount(KeywordsHdl), 4);
  const int16_t T = CvxTableCreate(DocsHdl, u"docs");
  EXPECT_EQ(Marked(T, u"pear"), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(CvxTableDelete(T), 0);
}

}  // namespace
