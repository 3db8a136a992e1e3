// The table component over a real directory database: create, browse, edit,
// insert, delete, bookmarks and record numbers, emptying, and a change seen
// from another process after reopening.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "CvxComponentTestUtil.h"
#include "platform/rtl/Unicode.h"

extern char** environ;

using namespace CvxComponentTest;

namespace {
std::string Title(TCvxTable& T) { return Utf16ToUtf8(T.FieldByName(u"Title").AsString()); }
}  // namespace

TEST(CvxTable, CreatesBrowsesAndEdits) {
  TJokeDb D;
  auto T = D.Jokes(25);
  EXPECT_EQ(T->RecordCount(), 25);
  T->First();
  EXPECT_EQ(Title(*T), "Joke 1");
  EXPECT_EQ(T->FieldByName(u"Id").AsInteger(), 1);
  EXPECT_EQ(T->MoveBy(9), 9);
  EXPECT_EQ(Title(*T), "Joke 10");
  EXPECT_EQ(T->GetRecNo(), 10);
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
  EXPECT_EQ(Title(*T), "Joke 11");
  T->Edit();
  T->FieldByName(u"Title").SetAsString(u"discarded");
  T->Cancel();
  EXPECT_EQ(Title(*T), "Joke 11");
  T->Close();
  T->Open();
  int32_t Seen = 0;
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
  EXPECT_EQ(T->RecordNo(), -1);
  EXPECT_EQ(T->RecordCount(), 0);
}

TEST(CvxTable, DeleteAllWithAFilterDeletesOnlyThePassingRecords) {
  TJokeDb D;
  auto T = D.Jokes(9);
  T->SetOnFilterRecord([](TDataSet& S, bool& Accept) { Accept = S.FieldByName(u"Category").AsInteger() == 1; });
  T->SetFiltered(true);
  EXPECT_EQ(T->RecordCount(), 3);
  T->DeleteAll();
  T->SetFiltered(false);
  EXPECT_EQ(T->RecordCount(), 6);
  for (T->First(); !T->Eof(); T->Next()) EXPECT_NE(T->FieldByName(u"Category").AsInteger(), 1);
}

// Runs in a child process: opens the database named by the environment and
// checks the title of the record given there.
TEST(CvxTableReader, FindsTheTitle) {
  const char* Dir = std::getenv("CVX_READER_DIR");
  if (!Dir) GTEST_SKIP() << "run by CvxTable.ChangeIsSeenFromAnotherProcess";
  TCvxDatabase Db;
  Db.SetDatabaseName(u"reader");
  Db.SetLocation(Utf8ToUtf16(Dir));
  TCvxTable T;
  T.SetDatabaseName(u"reader");
  T.SetTableName(u"Datas");
  T.Open();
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
  const std::string Env[] = {"CVX_READER_DIR=" + D.Folder.Str(), "CVX_READER_ROW=3",
                             "CVX_READER_TITLE=Harmadik vicc"};
  std::vector<char*> EnvP;
  for (const auto& E : Env) EnvP.push_back(const_cast<char*>(E.c_str()));
  for (char** E = environ; *E; ++E) EnvP.push_back(*E);
  EnvP.push_back(nullptr);
  std::string Self = "/proc/self/exe", Filter = "--gtest_filter=CvxTableReader.FindsTheTitle";
  char* Argv[] = {Self.data(), Filter.data(), nullptr};
  pid_t Pid = 0;
  ASSERT_EQ(posix_spawn(&Pid, "/proc/self/exe", nullptr, nullptr, Argv, EnvP.data()), 0);
  int Status = 0;
  ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
}
