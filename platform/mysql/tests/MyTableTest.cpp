/*
 * Runs TMyTable and TMyConnection against a real MariaDB test server. SetUp asks for the
 * advertisement database, seeds three counter rows and their three detail rows through FServer,
 * then connects FConnection as the restricted account. The tests act through that connection,
 * while FServer plays the other client and reads stored values back, so an expectation never rests
 * on rows the table object has cached.
 */
#include "platform/mysql/MyTable.h"

#include <gtest/gtest.h>

#include "testing/MariaDbTestServer.h"

namespace {

constexpr const char* DB = "mytable_test";
constexpr const char* USER = "adreader";
constexpr const char* PASSWORD = "r3ad-only";

class MyTable : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.CreateAdvertisementDatabase(DB, USER, PASSWORD);
    // The counter rows go in as keys 3, 1, 2, so finding key 1 first shows ordering by key and not
    // by insertion.
    FServer.Execute({
        "INSERT INTO mytable_test.tbl_Hdetes_sum (AZON, TIP, HATRALEVOKLIKK, MEGJELENITVE) VALUES"
        " (3, 1, 5, 0), (1, 1, 1, 7), (2, 2, 0, 0)",
        "INSERT INTO mytable_test.tbl_Hdetes (AZON, CIM, AMEGJELEN, KEP) VALUES"
        " (1, 'Első', 1, NULL), (2, 'Árvíztűrő', 0, x'00ff00d8'), (3, 'Harmadik', 1, NULL)",
    });
    FConnection.Connect(Params(PASSWORD));
  }
  TMyConnectParams Params(const std::string& Password) const {
    return {FServer.Host(), FServer.Port(), DB, USER, Password, 5};
  }
  long long Counter(int Key, const std::string& Column) {
    return std::stoll(FServer.Value("SELECT " + Column + " FROM mytable_test.tbl_Hdetes_sum WHERE AZON = " +
                                    std::to_string(Key)));
  }

  TMariaDbTestServer& FServer = TMariaDbTestServer::Shared();
  TMyConnection FConnection;
};

TEST_F(MyTable, AWrongPasswordFailsWithoutShowingIt) {
  TMyConnection other;
  try {
    other.Connect(Params("not-the-Secret"));
    FAIL() << "connected with a wrong password";
  } catch (const EMyError& error) {
    EXPECT_EQ(std::string(error.what()).find("not-the-Secret"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(other.Connected());
}

TEST_F(MyTable, MasterDetailFollowsTheCurrentRowUnderAFilter) {
  TMyTable master(FConnection, "tbl_Hdetes_sum", "AZON");
  // Declared after the master and therefore destroyed before it, as a detail must not outlive its
  // master.
  TMyTable detail(FConnection, "tbl_Hdetes", "AZON");
  detail.SetMaster(&master, "AZON", "AZON");
  master.Open();
  detail.Open();
  ASSERT_EQ(master.RecordCount(), 3);
  EXPECT_EQ(master.FieldByName("azon").AsInteger(), 1);  // ordered by key, names without case
  EXPECT_EQ(detail.FieldByName("CIM").AsString(), "Első");
  EXPECT_EQ(master.MoveBy(1), 1);
  EXPECT_EQ(detail.FieldByName("CIM").AsString(), "Árvíztűrő");
  EXPECT_FALSE(detail.FieldByName("AMEGJELEN").AsBoolean());
  // The explicit length 4 is needed because the bytes start with a zero, at which a plain C string
  // would end.
  EXPECT_EQ(detail.BlobStream("KEP"), std::string("\x00\xff\x00\xd8", 4));
  EXPECT_EQ(master.MoveBy(5), 1);  // stops at the last row
  EXPECT_EQ(master.RecNo(), 3);

  // Keeps keys 1 and 3, with 1 and 5 in HATRALEVOKLIKK; key 2 fails both conditions.
  master.SetFilter("(TIP = 1) and (HATRALEVOKLIKK > 0)");
  master.SetFiltered(true);
  master.Refresh();
  ASSERT_EQ(master.RecordCount(), 2);
  master.First();
  EXPECT_EQ(detail.FieldByName("CIM").AsString(), "Első");
  EXPECT_TRUE(detail.FieldByName("AMEGJELEN").AsBoolean());
  EXPECT_THROW(master.FieldByName("NOSUCH"), EMyError);

  // No seeded row has this TIP, so the empty master must empty its detail too and leave Edit
  // without a row.
  master.SetFilter("TIP = 9");
  master.Refresh();
  EXPECT_EQ(master.RecordCount(), 0);
  EXPECT_EQ(detail.RecordCount(), 0);
  EXPECT_THROW(master.Edit(), EMyError);
}

TEST_F(MyTable, PostAppliesCounterStepsOnTheServerWithAFloorAtZero) {
  TMyTable master(FConnection, "tbl_Hdetes_sum", "AZON");
  // Reads 7 for key 1; the 100 expected below can only come from Edit reading the row again.
  master.Open();
  // Another client changes the row after we read it: the step adds to its value.
  FServer.Execute({"UPDATE mytable_test.tbl_Hdetes_sum SET MEGJELENITVE = 100 WHERE AZON = 1"});
  master.Edit();
  EXPECT_EQ(master.FieldByName("MEGJELENITVE").AsInteger(), 100);  // refreshed before edit
  master.AddToField("MEGJELENITVE", 1);
  master.Post();
  EXPECT_EQ(Counter(1, "MEGJELENITVE"), 101);
  EXPECT_EQ(master.FieldByName("MEGJELENITVE").AsInteger(), 101);  // refreshed after post

  struct TCase { int Key; long long Delta; long long Expected; };
  // The cases build on each other: key 1 goes from 1 to 0 and stays there, key 3 goes from 5 to 3
  // and then stops at 0 instead of -6.
  const TCase cases[] = {{1, -1, 0}, {1, -1, 0}, {3, -2, 3}, {3, -9, 0}};
  for (const TCase& c : cases) {
    master.AddToRow(std::to_string(c.Key), {{"HATRALEVOKLIKK", {c.Delta, true}}, {"KLIKKELVE", {1, false}}});
    EXPECT_EQ(Counter(c.Key, "HATRALEVOKLIKK"), c.Expected) << c.Key << " " << c.Delta;
  }
  // Two of the four cases step key 1, each adding 1.
  EXPECT_EQ(Counter(1, "KLIKKELVE"), 2);
}

TEST_F(MyTable, TheReadOnlyAccountCannotChangeOtherColumns) {
  EXPECT_THROW(FConnection.Execute("UPDATE tbl_Hdetes_sum SET TIP = 3"), EMyError);
  EXPECT_THROW(FConnection.Execute("UPDATE tbl_Hdetes SET CIM = 'x'"), EMyError);
  EXPECT_EQ(FServer.Value("SELECT COUNT(*) FROM mytable_test.tbl_Hdetes_sum WHERE TIP = 3"), "0");
}

}  // namespace
