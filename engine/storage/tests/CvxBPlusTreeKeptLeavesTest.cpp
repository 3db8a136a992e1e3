// The leaves a tree keeps for its next changes: inserts, deletes and
// overwrites that find their leaf that way, on small pages that split and
// merge all the time, while a second tree object on the same storage changes
// it too and unflushed changes are taken back, both trees checked against
// one model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "engine/storage/CvxBPlusTree.h"
#include "testing/CvxTreeTestStorage.h"

using namespace cvxtest;

namespace {

constexpr uint16_t kOffset = 6;
constexpr int32_t kPageSize = 512;
constexpr int32_t kKeyRange = 1500;

// The item of Key in its Version: the size and filler follow both, so that
// an overwrite keeps the size and changes the bytes.
std::vector<uint8_t> VersionOf(int32_t Key, int Version) {
  auto Item = MakeItem(Key, 12 + Key % 37);
  Item.back() = static_cast<uint8_t>(Version);
  return Item;
}

void RunTwoTrees(unsigned Seed) {
  TTestFolder Folder;
  auto Storage = Folder.NewStorage(u"kept.cvxi", kPageSize);
  TCvxBPlusTree Mine(*Storage, 6, kOffset, LessByKey);
  Mine.New(kPageSize, nullptr);
  TCvxBPlusTree Other(*Storage, 6, kOffset, LessByKey);
  Other.Open(nullptr);
  std::mt19937 Rng(Seed);
  std::map<int32_t, std::vector<uint8_t>> Model, Flushed;
  // Keys near each other come in bursts, as a statement's rows do, so that
  // kept leaves are met again; a burst elsewhere now and then.
  int32_t Near = 0;
  for (int Step = 0; Step < 12000; ++Step) {
    if (Rng() % 16 == 0) Near = static_cast<int32_t>(Rng() % kKeyRange);
    const int32_t Key = (Near + static_cast<int32_t>(Rng() % 60)) % kKeyRange;
    TCvxBPlusTree& Tree = Rng() % 5 == 0 ? Other : Mine;
    const bool Held = Model.count(Key) != 0;
    // Inserts dominate the first half, deletes the second.
    const unsigned Kind = Rng() % 10;
    const bool Grow = Step < 6000;
    if (Kind < (Grow ? 6u : 3u)) {
      const auto Item = VersionOf(Key, 0);
      ASSERT_EQ(Tree.InsertUnlessHeld(Item.data(), static_cast<uint16_t>(Item.size())), !Held) << "step " << Step;
      if (!Held) Model[Key] = Item;
    } else if (Kind < 8) {
      const auto Item = VersionOf(Key, 0);
      ASSERT_EQ(Tree.Delete(Item.data()), Held) << "step " << Step;
      Model.erase(Key);
    } else {
      const auto Item = VersionOf(Key, static_cast<int>(Rng() % 200) + 1);
      const TCvxTreeBase::TReplaced Done =
          Tree.ReplaceOrDelete(Item.data(), Item.data(), static_cast<uint16_t>(Item.size()));
      ASSERT_EQ(Done == TCvxTreeBase::trNothing, !Held) << "step " << Step;
      if (Done == TCvxTreeBase::trReplaced) Model[Key] = Item;
      if (Done == TCvxTreeBase::trDeleted) Model.erase(Key);
    }
    if (Step % 400 == 399) {
      // Taking back the unflushed changes rewrites pages under both trees.
      if (Rng() % 3 == 0) {
        Mine.Undo();
        Model = Flushed;
      } else {
        Mine.Flush();
        Flushed = Model;
      }
      ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Mine, Model, Rng, kKeyRange)) << "step " << Step;
      ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Other, Model, Rng, kKeyRange)) << "step " << Step;
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Mine, Model, Rng, kKeyRange));
  Other.Close();
  Mine.Close();
  Storage->Close();
}

TEST(BPlusTreeKeptLeavesTest, ChangesMatchTheModelWhileAnotherTreeChangesTheStorage) {
  for (unsigned Seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(Seed);
    ASSERT_NO_FATAL_FAILURE(RunTwoTrees(Seed));
  }
}

}  // namespace
