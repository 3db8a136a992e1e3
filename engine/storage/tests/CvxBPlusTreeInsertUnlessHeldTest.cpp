// Inserting unless an equal item is held: refused exactly where some copy
// of the key is in the tree, also when the copies form runs that span
// leaves and the new item's leaf starts after them.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "engine/storage/CvxBPlusTree.h"
#include "testing/CvxTreeTestStorage.h"

using namespace cvxtest;

namespace {

struct TUnlessHeldCase {
  unsigned Seed;
  int32_t PageSize;
  int ItemSize;
};

class BPlusTreeInsertUnlessHeldTest : public ::testing::TestWithParam<TUnlessHeldCase> {};

// Equal runs made with plain inserts, then random inserts unless held and
// deletes over the same keys; the model counts the copies of each key.
TEST_P(BPlusTreeInsertUnlessHeldTest, RefusesExactlyTheKeysHeld) {
  const TUnlessHeldCase& P = GetParam();
  TTestFolder Folder;
  auto Storage = Folder.NewStorage(u"unless.cvxi", P.PageSize);
  TCvxBPlusTree Tree(*Storage, 6, 6, LessByKey);
  Tree.New(P.PageSize, nullptr);
  std::mt19937 Rng(P.Seed);
  std::map<int32_t, int> Copies;
  for (int32_t Key = 0; Key < 400; Key += 4)
    for (int C = 0; C < 12; ++C) {
      const auto Item = MakeItem(Key, P.ItemSize);
      ASSERT_TRUE(Tree.Insert(Item.data(), static_cast<uint16_t>(Item.size())));
      ++Copies[Key];
    }
  for (int Step = 0; Step < 4000; ++Step) {
    const int32_t Key = static_cast<int32_t>(Rng() % 400);
    const auto Item = MakeItem(Key, P.ItemSize);
    const bool Held = Copies.count(Key) != 0;
    if (Rng() % 3 != 0) {
      ASSERT_EQ(Tree.InsertUnlessHeld(Item.data(), static_cast<uint16_t>(Item.size())), !Held)
          << "step " << Step << ", key " << Key;
      if (!Held) Copies[Key] = 1;
    } else {
      ASSERT_EQ(Tree.Delete(Item.data()), Held) << "step " << Step << ", key " << Key;
      if (Held && --Copies[Key] == 0) Copies.erase(Key);
    }
  }
  int32_t Total = 0;
  for (const auto& [Key, Count] : Copies) Total += Count;
  EXPECT_EQ(Tree.ItemCount(), Total);
  std::vector<uint8_t> Buffer(4096);
  std::vector<int32_t> Scanned, Expected;
  for (int16_t R = Tree.FindFirst(Buffer.data(), 4096); R == 0; R = Tree.FindNext(Buffer.data(), Buffer.data(), 4096))
    Scanned.push_back(KeyOf(Buffer.data()));
  for (const auto& [Key, Count] : Copies) Expected.push_back(Key);
  EXPECT_EQ(Scanned, Expected);
  Tree.Close();
  Storage->Close();
}

INSTANTIATE_TEST_SUITE_P(Runs, BPlusTreeInsertUnlessHeldTest,
                         ::testing::Values(TUnlessHeldCase{1, 512, 40}, TUnlessHeldCase{2, 512, 100},
                                           TUnlessHeldCase{3, 4096, 200}));

}  // namespace
