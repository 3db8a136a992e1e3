// The database component: names compared alike at connect and at lookup,
// the read-only retry of a database that does not open, setters that
// reconnect, table names, automatic components, errors and progress.
#include <gtest/gtest.h>

#include "CvxComponentTestUtil.h"

using namespace CvxComponentTest;

TEST(CvxDatabase, NamesDifferingOnlyInCaseClashAtConnectAndAtLookup) {
  TJokeDb A(u"db");
  TCvxDatabase B;
  B.Name = "Second";
  B.SetDatabaseName(u"DB");
  // Both components point at the same folder, and their database names differ only in case.
  B.SetLocation(A.Folder.Dir());
  try {
    B.Open();
    FAIL() << "second connect accepted";
  } catch (const EDatabaseError& E) {
    // The message names the component, "Second", and not the database name.
    EXPECT_STREQ(E.what(), "Duplicate database name: \"Second\"");
  }
  EXPECT_FALSE(B.Connected());
  EXPECT_THROW(FindDatabaseIndex(u"Db", nullptr), EDatabaseError);  // two components answer
  // With the component given as well, the name is no longer ambiguous, and its case does not
  // change the index.
  EXPECT_EQ(FindDatabaseIndex(u"Db", &B), FindDatabaseIndex(u"DB", &B));
}

TEST(CvxDatabase, SettersThatReconnectAndRefusalsWhileConnected) {
  TJokeDb D;
  D.Db.SetExclusive(false);  // unchanged: stays connected
  EXPECT_TRUE(D.Db.Connected());
  D.Db.SetReadOnly(false);  // closes even when unchanged
  EXPECT_FALSE(D.Db.Connected());
  // Connected again, because the two refusals below apply only to an open database.
  D.Db.Open();
  EXPECT_EQ(D.Db.ServerTimeout, 20000);
  EXPECT_THROW(D.Db.SetLocation(u"/elsewhere"), EDatabaseError);
  EXPECT_THROW(D.Db.SetDatabaseName(u"other"), EDatabaseError);
  // The parts combine to 0xFAFF here and to 0xF9F0 in the next check.
  EXPECT_EQ(D.Db.GetRightsWord(false, AllAccessRights, tfmSecure), 0xF8F1 | 2 | 4 | 8 | 0x200);
  EXPECT_EQ(D.Db.GetRightsWord(true, 0, tfmDefault), 0xF8F0 | 0x100);
}

TEST(CvxDatabase, TableNamesConnectForTheCallAndDisconnectAgain) {
  TJokeDb D;
  D.Jokes(1)->Close();
  // The old entry shows that the list is replaced and not extended.
  std::vector<std::u16string> Names{u"stale"};
  D.Db.GetTableNames(Names, true);
  EXPECT_TRUE(Names.empty());
  // Closed on purpose: the next call has to connect by itself and must leave the database closed
  // again.
  D.Db.Close();
  D.Db.GetTableNames(Names, false);
  EXPECT_FALSE(D.Db.Connected());
  ASSERT_EQ(Names.size(), 1u);
  EXPECT_TRUE(SameFieldName(Names[0], u"Datas")) << Utf16ToUtf8(Names[0]);
}

TEST(CvxDatabase, ADataSetWithoutDatabaseMakesAnAutomaticOneThatGoesWithIt) {
  TTempFolder Folder("cvxauto");
  // The list is shared by the whole process, so only the difference from this count means
  // anything.
  const size_t Before = DatabaseList().Items.size();
  {
    TCvxTable T;
    // The database name is a folder path that belongs to no component here, so the table gets a
    // database of its own. The inner block destroys the table before the last count.
    T.SetDatabaseName(Folder.Dir());
    T.SetTableName(u"Datas");
    DefineJokes(T);
    T.CreateTable();
    T.Open();
    EXPECT_EQ(DatabaseList().Items.size(), Before + 1);
    EXPECT_TRUE(T.Database()->Automatic());
    T.Close();
  }
  EXPECT_EQ(DatabaseList().Items.size(), Before);
}

TEST(CvxDatabase, FailuresBecomeErrorsThatNameTheOperation) {
  TTempFolder Folder("cvxerr");
  TCvxDatabase Db;
  Db.SetDatabaseName(u"missing");
  Db.SetLocation(Folder.Dir(u"no/such/place"));
  EXPECT_THROW(Db.Open(), EDatabaseError);
  EXPECT_FALSE(Db.Connected());
  // A failed open leaves no handle behind.
  EXPECT_EQ(Db.Handle(), 0);
  try {
    RaiseApiError(0, "Fetching record", -103);
  } catch (const ECorvoDBError& E) {
    EXPECT_EQ(E.CvxError, -103);
    // rfind with position 0 tests for a prefix: the message must start with the operation.
    EXPECT_EQ(std::string(E.what()).rfind("Fetching record: ", 0), 0u);
  }
  EXPECT_THROW(RaiseApiError(0, "Fetching record", -101), EDatabaseError);
  // EXPECT_THROW above would also accept a class derived from EDatabaseError, so the same call is
  // repeated to rule out ECorvoDBError.
  try {
    RaiseApiError(0, "x", -101);
  } catch (const ECorvoDBError&) {
    FAIL() << "-101 is a plain database error";
  } catch (const EDatabaseError&) {
  }
  EXPECT_NO_THROW(Db.LoadProgram(u"prog"));
}

TEST(CvxDatabase, ProgressPercentagesIn64BitsAndAZeroTotalIsDone) {
  // A total of zero or less counts as done. In the last two cases Done * 100 no longer fits in 32
  // bits, and 1073741823 of 2147483647 is just under a half, so it is cut to 49.
  struct { int32_t Done, Total, Percent; } Cases[] = {
      {0, 0, 100}, {5, -1, 100}, {1, 2, 50}, {2000000000, 2000000000, 100}, {1073741823, 2147483647, 49},
  };
  for (const auto& C : Cases) EXPECT_EQ(ProgressPercent(C.Done, C.Total), C.Percent) << C.Done << "/" << C.Total;
}

TEST(CvxDatabase, IndexProgressReachesTheTableAndStopAsksToStop) {
  TJokeDb D;
  auto T = D.Jokes(50);
  std::vector<int32_t> Seen;
  T->OnProgress = [&](TCvxDataSet& Sender, int32_t Percent, bool&) {
    EXPECT_EQ(&Sender, T.get());
    Seen.push_back(Percent);
  };
  // Building the index over fifty records is what triggers the progress calls collected above.
  T->AddIndex(u"ByTitle", u"Title", 0);
  EXPECT_FALSE(Seen.empty());
  for (int32_t P : Seen) EXPECT_TRUE(P >= 0 && P <= 100) << P;
  EXPECT_EQ(TableProgressCallback(1, 2), 0);  // no progress table outside the call
  // The file extension is dropped from the name.
  T->SetIndexName(u"ByTitle.cvxi");
  EXPECT_EQ(T->IndexName(), u"ByTitle");
  T->First();
  EXPECT_EQ(T->FieldByName(u"Title").AsString(), u"Joke 1");
  T->Next();
  // The index sorts titles as text, so "Joke 10" follows "Joke 1" and comes before "Joke 2".
  EXPECT_EQ(T->FieldByName(u"Title").AsString(), u"Joke 10");
  struct { std::u16string Key; bool Found; std::u16string Title; } Cases[] = {
      {u"Joke 42", true, u"Joke 42"}, {u"Joke 420", false, u"Joke 42"}};
  // The second key is absent, and the table still shows Joke 42, the record found by the case
  // before it.
  for (const auto& C : Cases) {
    EXPECT_EQ(T->FindKey({C.Key}), C.Found) << Utf16ToUtf8(C.Key);
    EXPECT_EQ(T->FieldByName(u"Title").AsString(), C.Title);
  }
  T->FindNearest({u"Joke 5"});
  EXPECT_EQ(T->FieldByName(u"Title").AsString(), u"Joke 5");
  EXPECT_THROW(T->FindKey({u"a", u"b"}), EDatabaseError);  // one field in the index
  // The refused search must not leave the table in another state than browsing.
  EXPECT_EQ(T->State(), dsBrowse);
}

TEST(CvxDatabase, CheckReportsProgressAndOpensItsResultTable) {
  TJokeDb D;
  auto T = D.Jokes(30);
  int32_t Calls = 0;
  T->OnProgress = [&](TCvxDataSet&, int32_t Percent, bool&) {
    EXPECT_TRUE(Percent >= 0 && Percent <= 100);
    ++Calls;
  };
  // The result table starts without a name; after Check it must be open.
  auto Result = D.Table(u"");
  Result->SetDatabaseName(u"jokes");
  try {
    D.Db.Check(T.get(), *Result);
  } catch (const EDatabaseError& E) {
    // Only an error that says "not supported" skips the test; any other is thrown on and fails it.
    if (std::string(E.what()).find("not supported") == std::string::npos) throw;
    GTEST_SKIP() << "the flat interface does not check tables yet: " << E.what();
  }
  EXPECT_TRUE(Result->Active());
  EXPECT_GT(Calls, 0);
}
