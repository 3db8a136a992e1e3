// Ending a transaction over two tables when the disk refuses the first
// table's commit: that table is rolled back, the later one is rolled back
// instead of committed, and neither keeps its write lock.
#include <gtest/gtest.h>

#include <vector>

#include "platform/rtl/Unicode.h"
#include "testing/TestDatabase.h"

TEST(CatalogTransactionFailureTest, AFailedCommitRollsBackTheLaterTablesAndFreesEveryWriteLock) {
  TTestDatabase Db;
  for (const char16_t* Name : {u"people.cvxt", u"orders.cvxt"})
    ASSERT_EQ(Db.CreateTable(Name, 6, {{u"_XXX", ctRecordId, 1, u""}, {u"Name", ctString, 20, u""}}), 0);
  TCvxCatalog& Catalog = Db.OpenCatalog();
  const TCvxRltnIdx People = Catalog.TryOpenTable(u"people", u"", 15, true, false);
  const TCvxRltnIdx Orders = Catalog.TryOpenTable(u"orders", u"", 15, true, false);
  ASSERT_GT(People, 0);
  ASSERT_GT(Orders, People);
  auto Table = [&](TCvxRltnIdx Idx) -> TCvxBaseTable& { return dynamic_cast<TCvxBaseTable&>(*Catalog.GetRelation(Idx)); };

  ASSERT_EQ(Catalog.BeginTransaction(), 0);
  for (TCvxRltnIdx Idx : {People, Orders}) {
    TCvxBaseTable& T = Table(Idx);
    std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
    ASSERT_EQ(T.InitRecord(Rec.data(), true), 0);
    T.SetAnsiString(Rec.data(), 2, "Ann", false);
    ASSERT_GT(T.AppendRecord(Rec.data(), {}), 0) << Utf16ToUtf8(Db.Services.LastErrorMsg());
  }
  Db.FileSystem.ResetCounts();
  Db.FileSystem.FailWrite(1, 112, true);  // the disk is full from here on
  EXPECT_LT(Catalog.EndTransaction(true), 0);
  EXPECT_EQ(Db.Services.LastErrorCode(), 3);
  Db.FileSystem.ClearFaults();

  for (TCvxRltnIdx Idx : {People, Orders}) {
    SCOPED_TRACE(Idx == People ? "people" : "orders");
    EXPECT_EQ(Table(Idx).RecordCount(), 0);
    EXPECT_FALSE(Table(Idx).HasRedoLog());
    EXPECT_EQ(Table(Idx).CountWriteLocks(), 0);
  }
}

// A flush that the disk refuses inside a write the session holds is answered
// by the next write the session begins, and only by that one.
TEST(CatalogTransactionFailureTest, AFailedFlushInsideAHeldWriteIsAnsweredByTheNextWrite) {
  TTestDatabase Db;
  ASSERT_EQ(Db.CreateTable(u"people.cvxt", 6, {{u"_XXX", ctRecordId, 1, u""}, {u"Name", ctString, 20, u""}}), 0);
  TCvxCatalog& Catalog = Db.OpenCatalog();
  const TCvxRltnIdx People = Catalog.TryOpenTable(u"people", u"", 15, true, false);
  ASSERT_GT(People, 0);
  auto& T = dynamic_cast<TCvxBaseTable&>(*Catalog.GetRelation(People));
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  const auto Append = [&] {
    EXPECT_EQ(T.InitRecord(Rec.data(), true), 0);
    T.SetAnsiString(Rec.data(), 2, "Ann", false);
    return T.AppendRecord(Rec.data(), {});
  };

  ASSERT_EQ(T.BeginWrite(true), 0);
  ASSERT_GT(Append(), 0) << Utf16ToUtf8(Db.Services.LastErrorMsg());
  Db.FileSystem.ResetCounts();
  Db.FileSystem.FailWrite(1, 112, true);
  EXPECT_LT(T.Flush(false), 0);
  Db.FileSystem.ClearFaults();
  EXPECT_EQ(T.BeginWrite(true), -3);
  EXPECT_EQ(Db.Services.LastErrorCode(), 3);
  ASSERT_EQ(T.BeginWrite(true), 0);
  EXPECT_EQ(T.EndWrite(), 0);
  EXPECT_EQ(Append(), 2);
  EXPECT_EQ(T.RecordCount(), 2);
  EXPECT_EQ(T.CountWriteLocks(), 1);
  EXPECT_EQ(T.EndWrite(), 0);
  EXPECT_EQ(T.CountWriteLocks(), 0);
}
