// The batch move between two real databases in every mode, and through dBase
// and text files, read back through the engine.
#include <gtest/gtest.h>

#include <map>

#include "CvxComponentTestUtil.h"
#include "testing/CvxDBaseTestFiles.h"
#include "engine/components/CvxBatchMove.h"
#include "platform/rtl/Unicode.h"

using namespace CvxComponentTest;

namespace {

// Title → category of every record.
std::map<std::string, int32_t> Contents(TCvxTable& T) {
  // Keyed by title, so records with equal titles would collapse into one entry. The walk leaves
  // the cursor at the end of the table.
  std::map<std::string, int32_t> M;
  for (T.First(); !T.Eof(); T.Next())
    M[Utf16ToUtf8(T.FieldByName(u"Title").AsString())] = T.FieldByName(u"Category").AsInteger();
  return M;
}

// The source holds Joke 1 to 6 with categories 1, 2, 0, 1, 2, 0. The target holds Joke 1, 2, 3 and
// 9, all in category 7. Three titles are thus in both tables, three only in the source and one
// only in the target, and a 7 that survives shows a row the move did not touch.
struct TTwoDatabases : ::testing::Test {
  TJokeDb A{u"source"};
  TJokeDb B{u"target"};
  std::unique_ptr<TCvxTable> Source = A.Jokes(6);  // Joke i in category i % 3
  std::unique_ptr<TCvxTable> Target = B.Table();
  TCvxBatchMove Move;
  void SetUp() override {
    DefineJokes(*Target);
    Target->CreateTable();
    Target->AddIndex(u"ByTitle", u"Title", ixUnique);
    Target->Open();
    for (int32_t i : {1, 2, 3, 9}) {
      Target->Append();
      Target->FieldByName(u"Title").SetAsString(u"Joke " + Utf8ToUtf16(std::to_string(i)));
      Target->FieldByName(u"Category").SetAsInteger(7);
      Target->Post();
    }
    // The title index is made current, and the expected results below pair the rows of both tables
    // by title.
    Target->SetIndexName(u"ByTitle");
    Move.Name = "Move1";
    Move.CvxDataSet = Target.get();
    Move.DataSet = Source.get();
  }
};

}  // namespace

// Moved is the expected MovedCount and After the target's complete contents, so rows that should
// have vanished are checked as well.
struct TModeCase {
  const char* Name;
  TCvxBatchMode Mode;
  int32_t Moved;
  std::map<std::string, int32_t> After;
};

TEST_F(TTwoDatabases, EveryModeGivesTheRowsCountedByHand) {
  // Append takes the three filtered rows, update the three shared titles, and append or update all
  // six. Delete removes Joke 1 to 3 but is expected to count 0. Copy drops Joke 9 because it
  // replaces the old contents.
  const TModeCase Cases[] = {
      {"append", tbmAppend, 3,
       {{"Joke 1", 7}, {"Joke 2", 7}, {"Joke 3", 7}, {"Joke 4", 1}, {"Joke 5", 2}, {"Joke 6", 0}, {"Joke 9", 7}}},
      {"update", tbmUpdate, 3, {{"Joke 1", 1}, {"Joke 2", 2}, {"Joke 3", 0}, {"Joke 9", 7}}},
      {"append or update", tbmAppendUpdate, 6,
       {{"Joke 1", 1}, {"Joke 2", 2}, {"Joke 3", 0}, {"Joke 4", 1}, {"Joke 5", 2}, {"Joke 6", 0}, {"Joke 9", 7}}},
      {"delete", tbmDelete, 0, {{"Joke 9", 7}}},
      {"copy", tbmCopy, 6,
       {{"Joke 1", 1}, {"Joke 2", 2}, {"Joke 3", 0}, {"Joke 4", 1}, {"Joke 5", 2}, {"Joke 6", 0}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    Target->Close();
    Target->DeleteTable();
    // The fixture is rebuilt by hand for each case, because GoogleTest runs SetUp once per test
    // and not once per loop pass. Each mode therefore starts from the same four rows.
    Target = B.Table();
    SetUp();
    Move.Mode = C.Mode;
    // Appending into a unique title index: the duplicates are skipped by
    // filtering the source in append mode.
    Move.SetFilter(C.Mode == tbmAppend ? u"Id > 3" : u"");
    if (C.Mode == tbmCopy) Target->SetIndexName(u"");  // the new table has no index yet
    Move.Execute();
    EXPECT_EQ(Move.MovedCount(), C.Moved);
    // Reopening makes the check read the stored table instead of the state the move left in the
    // open one.
    Target->Close();
    Target->Open();
    EXPECT_EQ(Contents(*Target), C.After);
    // The filter given to the move must not remain on the source data set.
    EXPECT_FALSE(Source->Filtered());
    EXPECT_EQ(Source->Filter(), u"");
  }
}

TEST_F(TTwoDatabases, ExportToAnEngineTableOfAnotherDatabase) {
  // For an export the roles are swapped: CvxDataSet is the source and DataSet receives the rows.
  Move.Direction = bmdExport;
  Move.CvxDataSet = Source.get();
  Move.DataSet = Target.get();
  Move.Mode = tbmAppendUpdate;
  // The left side names the target column. The right side is a source column, given by name or by
  // "$" and its number.
  Move.Mappings = {u"Title=Title", u"Category=$2"};
  Move.Execute();
  EXPECT_EQ(Move.MovedCount(), 6);
  // Four rows were there and six are moved, three of them onto existing titles: 4 + 6 - 3 = 7.
  EXPECT_EQ(Contents(*Target).size(), 7u);
}

TEST_F(TTwoDatabases, StopEndsAfterTheCurrentRecordAndRestoresTheSourceFilter) {
  // This text matches no joke but is not switched on, so it must not restrict the move. It serves
  // to show that the text is put back afterwards.
  Source->SetFilterText(u"Category = 9");
  Move.Mode = tbmAppendUpdate;
  int32_t Calls = 0;
  Move.OnProgress = [&](TCvxBatchMove&, int32_t Percent, bool& Stop) {
    ++Calls;
    if (Percent > 0) Stop = true;
  };
  Move.Execute();
  EXPECT_EQ(Move.MovedCount(), 1);
  // The first call reports 0 percent and lets the move go on. The second comes after one record
  // and stops it.
  EXPECT_EQ(Calls, 2);
  EXPECT_EQ(Source->Filter(), u"Category = 9");
  EXPECT_FALSE(Source->Filtered());
}

TEST_F(TTwoDatabases, RefusesBeforeAnyRecordMoves) {
  const std::vector<std::pair<std::vector<std::u16string>, const char*>> Cases = {
      {{u"Id=Id"}, "CvxBatchMove cannot assign to AutoInc field \"Id\", if property RecalcAutoInc is set"},
      {{u"Nope=Title"}, "Unknown target column name \"Nope\"."},
      {{u"Title=Nope"}, "Unknown source column name \"Nope\"."},
  };
  for (const auto& [Lines, Message] : Cases) {
    Move.Mappings = Lines;
    try {
      Move.Execute();
      ADD_FAILURE() << Message;
    } catch (const EDatabaseError& E) {
      EXPECT_STREQ(E.what(), Message);
    }
    // The target still has its four rows, so the mapping was refused before anything was written.
    EXPECT_EQ(Target->RecordCount(), 4);
  }
  // The same object is completed step by step, and each step reaches the next check: no data set,
  // a data set without a database, then neither file nor source.
  TCvxBatchMove Empty;
  Empty.Name = "Empty";
  EXPECT_THROW(Empty.Execute(), EDatabaseError);
  TCvxTable Nowhere;
  Nowhere.Name = "Nowhere";
  Empty.CvxDataSet = &Nowhere;
  try {
    Empty.Execute();
    ADD_FAILURE() << "no database";
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "CorvoDB data set Nowhere must be open or have database set.");
  }
  Empty.CvxDataSet = Target.get();
  try {
    Empty.Execute();
    ADD_FAILURE() << "neither file nor data set";
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "Empty: Either FileName or DataSet must be set for batch move.");
  }
}

struct TFileCase {
  const char* Name;
  TCvxTableFormat Type;
  std::string File;
};

TEST_F(TTwoDatabases, ExportAndImportThroughFiles) {
  // Each pass writes a file and reads it back. Copy mode empties the target first, so the passes
  // do not depend on each other.
  const TFileCase Cases[] = {
      {"dBase", tffDBase, "jokes.dbf"}, {"text", tffSDF, "jokes.txt"}, {"engine table", tffCvx, "jokescopy"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TCvxBatchMove Out;
    Out.CvxDataSet = Source.get();
    Out.Direction = bmdExport;
    Out.FileType = C.Type;
    Out.Quote = '"';
    Out.Separator = ',';
    Out.FileName = A.Folder.Dir(C.File);
    // Category 1 holds Joke 1 and Joke 4, since 1 % 3 and 4 % 3 are both 1. Hence the two moved
    // records below.
    Out.SetFilter(u"Category = 1");
    Out.Mappings = {u"ignored"};  // an export writes every column
    int32_t Calls = 0;
    Out.OnProgress = [&](TCvxBatchMove&, int32_t, bool&) { ++Calls; };
    Out.Execute();
    EXPECT_EQ(Out.MovedCount(), 2);
    if (C.Type == tffDBase) {
      // An independent reader sees both records.
      const std::string Read = DbfReadRecords(Utf16ToUtf8(Out.FileName), "cp1252");
      EXPECT_NE(Read.find("'Joke 1'"), std::string::npos) << Read;
      EXPECT_NE(Read.find("'Joke 4'"), std::string::npos) << Read;
      EXPECT_EQ(Read.find("'Joke 2'"), std::string::npos) << Read;
    }

    TCvxBatchMove In;
    In.CvxDataSet = Target.get();
    In.FileType = C.Type;
    In.Quote = '"';
    In.Separator = ',';
    In.FileName = Out.FileName;
    In.Mode = tbmCopy;  // empties the table first
    // In the exported file the title is column 3 and the category column 2. The second entry also
    // shows that spaces around "=" are accepted.
    In.Mappings = {u"Title=$3", u"Category = $2"};
    In.Execute();
    EXPECT_EQ(In.MovedCount(), 2);
    EXPECT_EQ(Contents(*Target), (std::map<std::string, int32_t>{{"Joke 1", 1}, {"Joke 4", 1}}));

    // Without the "$", "3" is not accepted as a column number.
    In.Mappings = {u"Title=3"};
    EXPECT_THROW(In.Execute(), EDatabaseError);
    // The auto-increment column is refused as a target for file imports too.
    In.Mappings = {u"Id=$1"};
    EXPECT_THROW(In.Execute(), EDatabaseError);
  }
}

TEST_F(TTwoDatabases, XmlPacketsAreExportOnly) {
  TCvxBatchMove Out;
  Out.CvxDataSet = Source.get();
  Out.Direction = bmdExport;
  Out.FileType = tffMyBase;
  Out.FileName = A.Folder.Dir("jokes.xml");
  Out.Execute();
  EXPECT_EQ(Out.MovedCount(), 6);
  // The shortcut must write as many records as the move object set up by hand.
  EXPECT_EQ(Source->SaveToFile(A.Folder.Dir("again.xml"), tffMyBase), 6);
  Out.Direction = bmdImport;
  try {
    Out.Execute();
    FAIL() << "imported an XML packet";
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "Cannot import from this table format.");
  }
  // Three titles are updated and three appended, and both kinds count as moved.
  EXPECT_EQ(Target->BatchMove(*Source, tbmAppendUpdate), 6);
}

TEST_F(TTwoDatabases, AStopFromTheProgressHandlerEndsAFileExportHalfway) {
  auto Many = B.Table(u"Many");
  DefineJokes(*Many);
  Many->CreateTable();
  Many->Open();
  // One commit for the fill: each post alone would be a durable commit.
  B.Db.StartTransaction();
  for (int32_t i = 0; i < 300; ++i) {
    Many->Append();
    Many->FieldByName(u"Title").SetAsString(u"Sok " + Utf8ToUtf16(std::to_string(i)));
    Many->Post();
  }
  B.Db.Commit();
  TCvxBatchMove Out;
  Out.CvxDataSet = Many.get();
  Out.Direction = bmdExport;
  Out.FileType = tffSDF;
  Out.Separator = ';';
  Out.FileName = B.Folder.Dir("many.txt");
  std::vector<int32_t> Seen;
  Out.OnProgress = [&](TCvxBatchMove&, int32_t Percent, bool& Stop) {
    Seen.push_back(Percent);
    // Stopping at 50 percent of 300 records must leave exactly 150 written.
    Stop = Percent >= 50;
  };
  Out.Execute();
  EXPECT_EQ(Out.MovedCount(), 150);  // the rows written up to the stop
  ASSERT_FALSE(Seen.empty());
  EXPECT_GE(Seen.back(), 50);
  // No call may follow the one that asked for the stop, so the last percentage seen lies from 50
  // up to below 100.
  EXPECT_LT(Seen.back(), 100);
  for (int32_t P : Seen) EXPECT_TRUE(P >= 0 && P <= 100) << P;
  // With the handler removed, the same object exports all 300 records, so the earlier stop does
  // not carry over.
  Out.OnProgress = nullptr;
  Out.Execute();
  EXPECT_EQ(Out.MovedCount(), 300);
}
