// The B+ tree with equal items: runs of equal items that span leaves, and
// deletes that empty the right end of such a run, must still be found by
// Delete, Find and the scans.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "engine/storage/CvxBPlusTree.h"
#include "testing/CvxTreeTestStorage.h"

using namespace cvxtest;

namespace {

struct TEqualRun {
  unsigned Seed;
  int32_t PageSize;
  int ItemSize;
};

class BPlusTreeEqualItemsTest : public ::testing::TestWithParam<TEqualRun> {};

// 6,000 random inserts and deletes over 500 keys, equal items admitted; the
// model counts the copies of each key.
TEST_P(BPlusTreeEqualItemsTest, ScansAndDeletesFindEveryEqualItem) {
  const TEqualRun& P = GetParam();
  TTestFolder Folder;
  auto Storage = Folder.NewStorage(u"equal.cvxi", P.PageSize);
  TCvxBPlusTree Tree(*Storage, 6, 6, LessByKey);
  Tree.New(P.PageSize, nullptr);
  std::mt19937 Rng(P.Seed);
  std::map<int32_t, int> Copies;
  for (int Step = 0; Step < 6000; ++Step) {
    const int32_t Key = static_cast<int32_t>(Rng() % 500);
    const auto Item = MakeItem(Key, P.ItemSize);
    if (Rng() % 2 == 0) {
      Tree.Insert(Item.data(), static_cast<uint16_t>(Item.size()));
      ++Copies[Key];
    } else {
      const bool Present = Copies.count(Key) != 0;
      ASSERT_EQ(Tree.Delete(Item.data()), Present) << "step " << Step << ", key " << Key;
      if (Present && --Copies[Key] == 0) Copies.erase(Key);
    }
  }
  std::vector<uint8_t> Buffer(4096);
  std::vector<int32_t> Scanned;
  for (int16_t R = Tree.FindFirst(Buffer.data(), 4096); R == 0; R = Tree.FindNext(Buffer.data(), Buffer.data(), 4096))
    Scanned.push_back(KeyOf(Buffer.data()));
  std::vector<int32_t> Expected;
  for (const auto& [Key, Count] : Copies) Expected.push_back(Key);
  ASSERT_EQ(Scanned, Expected);
  std::vector<int32_t> Backward;
  for (int16_t R = Tree.FindLast(Buffer.data(), 4096); R == 0; R = Tree.FindPrev(Buffer.data(), Buffer.data(), 4096))
    Backward.push_back(KeyOf(Buffer.data()));
  ASSERT_EQ(Backward, std::vector<int32_t>(Expected.rbegin(), Expected.rend()));
  for (const auto& [Key, Count] : Copies) {
    const auto Item = MakeItem(Key, P.ItemSize);
    ASSERT_EQ(Tree.Find(Item.data(), Buffer.data(), 4096), 0);
    ASSERT_EQ(KeyOf(Buffer.data()), Key);
    for (int K = 0; K < Count; ++K) ASSERT_TRUE(Tree.Delete(Item.data())) << "key " << Key << ", copy " << K;
    ASSERT_FALSE(Tree.Delete(Item.data())) << "key " << Key;
  }
  EXPECT_EQ(Tree.Height(), 0);
  Tree.Close();
  Storage->Close();
}

INSTANTIATE_TEST_SUITE_P(Runs, BPlusTreeEqualItemsTest,
                         ::testing::Values(TEqualRun{1, 512, 40}, TEqualRun{2, 512, 100}, TEqualRun{3, 4096, 200}));

}  // namespace
