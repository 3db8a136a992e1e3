// The table component over a real directory database: create, browse, edit,
// insert, delete, bookmarks and record numbers, emptying, and a change seen
// from another process after reopening.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "CvxComponentTestUtil.h"
#include "platform/rtl/Unicode.h"

using namespace CvxComponentTest;

namespace {
// Reads the title of the current record. UTF-8 lets the tests compare it with plain literals.
std::string Title(TCvxTable& T) { return Utf16ToUtf8(T.FieldByName(u"Title").AsString()); }
}  // namespace

TEST(CvxTable, CreatesBrowsesAndEdits) {
  TJokeDb D;
  auto T = D.Jokes(25);
  EXPECT_EQ(T->RecordCount(), 25);
  T->First();
  EXPECT_EQ(Title(*T), "Joke 1");
  EXPECT_EQ(T->FieldByName(u"Id").AsInteger(), 1);
  // MoveBy returns how many records it really moved. Nine steps from record 1 end on record 10.
  EXPECT_EQ(T->MoveBy(9), 9);
  EXPECT_EQ(Title(*T), "Joke 10");
  EXPECT_EQ(T->GetRecNo(), 10);
  // The bookmark is taken before the edit and must still lead to the same record after the Post
  // and the move to the end.
  const TBookmark B = T->GetBookmark();
  T->Edit();
  T->FieldByName(u"Title").SetAsString(u"Tíz");
  T->Post();
  T->Last();
  EXPECT_EQ(Title(*T), "Joke 25");
  EXPECT_TRUE(T->Eof());
  T->GotoBookmark(B);
  EXPECT_EQ(Title(*T), "Tíz");
  T->Delete();
  EXPECT_EQ(T->RecordCount(), 24);
  // Delete leaves the cursor on the record that followed the deleted one, so Joke 11 becomes
  // current.
  EXPECT_EQ(Title(*T), "Joke 11");
  T->Edit();
  T->FieldByName(u"Title").SetAsString(u"discarded");
  T->Cancel();
  EXPECT_EQ(Title(*T), "Joke 11");
  T->Close();
  T->Open();
  int32_t Seen = 0;
  // Counts by walking the reopened table, which checks the stored records themselves and not only
  // the count the table reports.
  for (T->First(); !T->Eof(); T->Next()) ++Seen;
  EXPECT_EQ(Seen, 24);
}

TEST(CvxTable, EmptyTableKeepsAClosedTableClosedAndEmptyStateAnswers) {
  TJokeDb D;
  auto T = D.Jokes(3);
  T->Close();
  T->EmptyTable();
  EXPECT_FALSE(T->Active());
  T->Open();
  EXPECT_TRUE(T->IsEmpty());
  EXPECT_TRUE(T->Bof());
  // An empty table has no current record, and its record number is then -1.
  EXPECT_EQ(T->RecordNo(), -1);
  EXPECT_EQ(T->RecordCount(), 0);
}

TEST(CvxTable, DeleteAllWithAFilterDeletesOnlyThePassingRecords) {
  TJokeDb D;
  auto T = D.Jokes(9);
  // Passes jokes 1, 4 and 7. The filter is only applied once Filtered is switched on below.
  T->SetOnFilterRecord([](TDataSet& S, bool& Accept) { Accept = S.FieldByName(u"Category").AsInteger() == 1; });
  T->SetFiltered(true);
  EXPECT_EQ(T->RecordCount(), 3);
  T->DeleteAll();
  // With the filter off the table shows what is left: six of nine, none of category 1.
  T->SetFiltered(false);
  EXPECT_EQ(T->RecordCount(), 6);
  for (T->First(); !T->Eof(); T->Next()) EXPECT_NE(T->FieldByName(u"Category").AsInteger(), 1);
}

// Runs in a child process: opens the database named by the environment and
// checks the title of the record given there.
TEST(CvxTableReader, FindsTheTitle) {
  // In an ordinary run the variable is not set and the test skips itself.
  // ChangeIsSeenFromAnotherProcess is what gives it something to check.
  const char* Dir = std::getenv("CVX_READER_DIR");
  if (!Dir) GTEST_SKIP() << "run by CvxTable.ChangeIsSeenFromAnotherProcess";
  TCvxDatabase Db;
  // The child process registers a database under a name of its own, and the table below finds it
  // by that name.
  Db.SetDatabaseName(u"reader");
  Db.SetLocation(Utf8ToUtf16(Dir));
  TCvxTable T;
  T.SetDatabaseName(u"reader");
  T.SetTableName(u"Datas");
  T.Open();
  // The row counts from 1 and the newly opened table stands on its first record, so row 3 means a
  // move by 2.
  T.MoveBy(std::atoi(std::getenv("CVX_READER_ROW")) - 1);
  EXPECT_EQ(Title(T), std::getenv("CVX_READER_TITLE"));
}

TEST(CvxTable, ChangeIsSeenFromAnotherProcess) {
  TJokeDb D;
  auto T = D.Jokes(5);
  T->First();
  T->MoveBy(2);
  T->Edit();
  T->FieldByName(u"Title").SetAsString(u"Harmadik vicc");
  T->Post();
  T->Close();
  EXPECT_TRUE(ReaderFinds(D.Folder.Str(), 3, "Harmadik vicc"));
}

TEST(CvxTable, DefinitionsGoIntoTheTableAndComeBackOnOpen) {
  TJokeDb D;
  auto Cat = D.Table(u"Cats");
  Cat->FieldDefsCvx().Add(u"No", CvxDataSet::dtInteger, 0, true);
  // The primary index on No is the parent key that the foreign key of the second table refers to.
  Cat->IndexDefs().push_back({u"PK_Cats", u"No", u"", u"", ixPrimary | ixUnique});
  Cat->Constraints().push_back({u"NoPositive", u"@No >= 0"});
  Cat->CreateTable();
  Cat->Open();
  Cat->Append();
  Cat->FieldByName(u"No").SetAsInteger(-1);
  // The value -1 breaks the check @No >= 0, which is tested at Post and not when the field is set.
  // The record is still being edited afterwards, so Cancel has to end that.
  EXPECT_THROW(Cat->Post(), EDatabaseError);  // the check holds
  Cat->Cancel();
  auto T = D.Table();
  DefineJokes(*T);
  // The third value names those fields of the index that run downwards: here Category ascends and
  // Title descends.
  T->IndexDefs().push_back({u"ByCat", u"Category;Title", u"Title", u"", 0});
  T->IndexDefs().push_back({u"sys_skip", u"Title", u"", u"", 0});
  // The table Cats must already exist. The last argument is the action on delete, which is read
  // back below as tiaCascade.
  T->ForeignKeyDefs().Add(u"Cats", u"No", u"Category", tiaReject, tiaCascade).Name = u"FK_Cat";
  T->CreateTable();
  T->Open();
  std::vector<std::u16string> Names = T->GetIndexNames();
  EXPECT_NE(std::find(Names.begin(), Names.end(), u"ByCat"), Names.end());
  EXPECT_EQ(std::find(Names.begin(), Names.end(), u"sys_skip"), Names.end());
  for (const auto& I : T->IndexDefs())
    if (I.Name == u"ByCat") {
      EXPECT_EQ(I.Fields, u"Category;Title");
      EXPECT_EQ(I.DescFields, u"Title");
    }
  ASSERT_EQ(T->ForeignKeyDefs().Count(), 1);
  EXPECT_EQ(T->ForeignKeyDefs()[0].DeleteAction, tiaCascade);
  EXPECT_EQ(T->ForeignKeyDefs()[0].ChildFields, u"Category");
}

TEST(CvxTable, RangesOnTheActiveIndex) {
  TJokeDb D;
  auto T = D.Jokes(30);
  // The index can be added while the table is open, but it orders the records only after
  // SetIndexName makes it the active one.
  T->AddIndex(u"ByCategory", u"Category", 0);
  T->SetIndexName(u"ByCategory");
  // The bounds are texts, one for each index field, and both ends belong to the range. From 1 to 1
  // thus means exactly category 1, ten of the thirty jokes.
  T->SetRange({u"1"}, {u"1"});
  int32_t Seen = 0;
  for (T->First(); !T->Eof(); T->Next(), ++Seen) EXPECT_EQ(T->FieldByName(u"Category").AsInteger(), 1);
  EXPECT_EQ(Seen, 10);
  T->CancelRange();
  Seen = 0;
  for (T->First(); !T->Eof(); T->Next()) ++Seen;
  EXPECT_EQ(Seen, 30);
}
