#include "engine/tables/CvxRelationKeys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/foundation/kqMemory.h"
#include "engine/tables/CvxRelationLocks.h"
#include "engine/tables/tests/CvxIndexedTestRelation.h"

using namespace cvxtest;

namespace {

// A key buffer large enough for every test key.
struct TKey {
  TKey() { std::memset(&Info, 0, sizeof(Info)); }
  TCvxLongIndexInfo Info;
  const uint8_t* Bytes() const { return Info.Key; }
};

// Names and numbers in a level-6 table: Name String(20) nullable, Nr LongInt nullable.
class KeyLookupTest : public IndexedRelationTest {
 protected:
  void SetUp() override {
    Rel.AddColumn(u"Name", StringType(20, true, 6), CVX_COL_NULLABLE);
    Rel.AddColumn(u"Nr", PlainType(ctLongInt, true, 6), CVX_COL_NULLABLE);
    Open();
    for (auto [Name, Nr] : std::vector<std::pair<std::string, int32_t>>{
             {"dora", 4}, {"anna", 1}, {"carl", 3}, {"bert", 2}, {"anna", 0}}) {
      Rel.Add([&](uint8_t* B) {
        Rel.SetAnsiString(B, 1, Name, false);
        Rel.SetInt32(B, 2, Nr, Nr == 0);
      });
    }
  }
  std::vector<int32_t> Walk(TCvxIndexNo No, bool Backwards) {
    std::vector<int32_t> Order;
    TKey K;
    int16_t R = Backwards ? Rel.FindLastIndexInfo(No, K.Info) : Rel.FindFirstIndexInfo(No, K.Info);
    while (R == 0) {
      Order.push_back(K.Info.DateiVerweis);
      R = Backwards ? Rel.FindPrevIndexInfo(No, K.Info) : Rel.FindNextIndexInfo(No, K.Info);
    }
    return Order;
  }
};

TEST_F(KeyLookupTest, WalksAnIndexBothWaysUnderAReadLock) {
  const TCvxIndexNo No = Index(u"ByName", u"Name, -Nr");
  EXPECT_EQ(Walk(No, false), (std::vector<int32_t>{2, 5, 4, 3, 1}));
  EXPECT_EQ(Walk(No, true), (std::vector<int32_t>{1, 3, 4, 5, 2}));
  EXPECT_EQ(Rel.ReadLocks, 0);
  EXPECT_GT(Rel.ReadLocksTaken, 10);
}

}  // namespace
