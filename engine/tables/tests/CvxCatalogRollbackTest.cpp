// A rollback restores exactly the state at the start of its transaction:
// records written before it that were still only in the cache keep their
// entries in every index, whether the transaction deleted them one by one
// or emptied the table, in this session and after reopening, for each table
// kind.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/tables/CvxRelationIndex.h"
#include "platform/rtl/Unicode.h"
#include "testing/TestDatabase.h"

namespace {

constexpr int32_t kNr = 2;

// The number of entries of the index, or -1 when it is missing.
int32_t IndexEntries(TCvxBaseTable& T, const std::u16string& Name) {
  const int16_t No = GetIndexNo(T, Name);
  if (No < 0) return -1;
  auto Key = std::make_unique<TCvxLongIndexInfo>();
  int32_t Count = 0;
  for (int16_t R = T.FindFirstIndexInfo(static_cast<TCvxIndexNo>(No), *Key); R == 0 && Count <= T.RecordCount();
       R = T.FindNextIndexInfo(static_cast<TCvxIndexNo>(No), *Key))
    ++Count;
  return Count;
}

}  // namespace

TEST(CatalogRollbackTest, ARollbackKeepsTheIndexEntriesOfUnflushedWritesBeforeIt) {
  struct TKind {
    const char* Label;
    int16_t Level;
    const char16_t* IdName;
  };
  for (const TKind& K : {TKind{"level 5", 5, u"_XXX"}, TKind{"level 6", 6, u"Id"}, TKind{"B+ tree", 6, u"_XXX"}}) {
    SCOPED_TRACE(K.Label);
    TTestDatabase Db;
    const std::u16string File = K.Level >= 6 ? u"t.cvxt" : u"t.dat";
    ASSERT_EQ(Db.CreateTable(File, K.Level, {{K.IdName, ctRecordId, 1, u""}, {u"Nr", ctLongInt, 0, u""}}), 0);
    TCvxCatalog& Catalog = Db.OpenCatalog();
    const TCvxRltnIdx Idx = Catalog.TryOpenTable(u"t", u"", 15, true, false);
    ASSERT_GT(Idx, 0) << Utf16ToUtf8(Db.Services.LastErrorMsg());
    auto Table = [&]() -> TCvxBaseTable& { return dynamic_cast<TCvxBaseTable&>(*Catalog.GetRelation(Idx)); };
    ASSERT_GE(Table().CreateUserIndex(u"ByNr", u"Nr", false, 0, nullptr), 0);
    std::vector<uint8_t> Rec(static_cast<size_t>(Table().RecordSize()));
    for (int32_t Nr = 0; Nr < 20; ++Nr) {
      ASSERT_EQ(Table().InitRecord(Rec.data(), true), 0);
      Table().SetInt32(Rec.data(), kNr, Nr, false);
      ASSERT_GT(Table().AppendRecord(Rec.data(), {}), 0) << Utf16ToUtf8(Db.Services.LastErrorMsg());
    }

    // Record by record, then all at once as a DELETE without a condition.
    for (const bool AtOnce : {false, true}) {
      SCOPED_TRACE(AtOnce ? "emptied" : "deleted one by one");
      ASSERT_EQ(Catalog.BeginTransaction(), 0);
      if (AtOnce) {
        EXPECT_EQ(Table().ClearDat(), 20);
      }
      while (Table().RecordCount() > 0) {
        const int32_t RecNo = Table().GetFirstRecordNo();
        ASSERT_GE(Table().ReadRecord(RecNo, Rec.data()), 0);
        ASSERT_GE(Table().DeleteRecord(Rec.data(), RecNo), 0);
      }
      ASSERT_EQ(Catalog.EndTransaction(false), 0);
      EXPECT_EQ(Table().RecordCount(), 20);
      EXPECT_EQ(IndexEntries(Table(), u"ByNr"), 20);
    }

    Db.CloseCatalog();
    TCvxCatalog& Again = Db.OpenCatalog();
    const TCvxRltnIdx Reopened = Again.TryOpenTable(u"t", u"", 15, true, false);
    ASSERT_GT(Reopened, 0);
    auto& T = dynamic_cast<TCvxBaseTable&>(*Again.GetRelation(Reopened));
    EXPECT_EQ(T.RecordCount(), 20);
    EXPECT_EQ(IndexEntries(T, u"ByNr"), 20);
  }
}
