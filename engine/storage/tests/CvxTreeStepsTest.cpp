// Next and previous steps of both trees while the tree changes around the
// current item: random inserts and deletes, some through a second tree
// object on another client of the same file, flushes and reloads, and
// deletes of the item itself, interleaved with steps in both directions (also
// straight after a search, held item or not) and checked against a
// std::multimap after every operation.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/storage/CvxBPlusTree.h"
#include "engine/storage/CvxBTree.h"
#include "testing/CvxTreeTestStorage.h"

using namespace cvxtest;

namespace {

// Items: int32 key, int32 tag, filler; ordered by key, then tag. Tags grow,
// so the multimap's order of equal keys (insertion order) is the tree's.
constexpr int kItemSize = 16;

bool LessByKeyAndTag(const void* X, const void* Y, const void*, uint16_t, bool&) {
  const int32_t KX = KeyOf(X), KY = KeyOf(Y);
  if (KX != KY) return KX < KY;
  return TkqMemory::ReadInt32(X, 4) < TkqMemory::ReadInt32(Y, 4);
}

std::vector<uint8_t> Item(int32_t Key, int32_t Tag) {
  std::vector<uint8_t> I(kItemSize, static_cast<uint8_t>(Key * 3 + Tag));
  TkqMemory::WriteInt32(I.data(), 0, Key);
  TkqMemory::WriteInt32(I.data(), 4, Tag);
  return I;
}

using TModel = std::multimap<int32_t, int32_t>;

enum TTreeKind { kBTree, kBPlusTree };

struct TStepsCase {
  const char* Label;
  TTreeKind Kind;
  int32_t PageSize;
  int32_t KeyRange;
  unsigned Seed;
};

class TreeStepsTest : public ::testing::TestWithParam<TStepsCase> {
 protected:
  std::unique_ptr<TCvxTreeBase> MakeTree(TCvxClientStorage& Storage) {
    if (GetParam().Kind == kBTree) {
      auto Tree = std::make_unique<TCvxBTree>(Storage, 6, 6, LessByKeyAndTag);
      Tree->SetItemSize(kItemSize);
      return Tree;
    }
    return std::make_unique<TCvxBPlusTree>(Storage, 6, 6, LessByKeyAndTag);
  }
  void SetUp() override {
    Storage = Folder.NewStorage(u"steps.tree", GetParam().PageSize);
    Tree = MakeTree(*Storage);
    Tree->New(GetParam().PageSize, nullptr);
    Tree->Flush();
    OtherStorage = Folder.MakeStorage(u"steps.tree");
    OtherStorage->SetPageSize(GetParam().PageSize);
    OtherStorage->Open(false, false);
    Other = MakeTree(*OtherStorage);
    Other->Open(nullptr);
  }
  void TearDown() override {
    Other->Close();
    OtherStorage->Close();
    Tree->Close();
    Storage->Close();
  }

  TTestFolder Folder;
  std::unique_ptr<TCvxClientStorage> Storage, OtherStorage;
  std::unique_ptr<TCvxTreeBase> Tree, Other;
};

TEST_P(TreeStepsTest, StepsMatchTheModelWhileTheTreeChanges) {
  const TStepsCase& C = GetParam();
  std::mt19937 Rng(C.Seed);
  TModel Model;
  int32_t NextTag = 1;
  // The current item (a copy handed back at each step) and its place in the model.
  std::vector<uint8_t> Current(kItemSize);
  TModel::iterator At = Model.end();
  auto Expect = [&](int16_t Result, TModel::iterator Want, const char* Op) {
    if (Want == Model.end()) {
      EXPECT_EQ(Result, TCvxTreeBase::NO_ITEM) << Op;
      At = Model.end();
      return;
    }
    ASSERT_EQ(Result, TCvxTreeBase::FOUND) << Op << " expected key " << Want->first;
    ASSERT_EQ(KeyOf(Current.data()), Want->first) << Op;
    ASSERT_EQ(TkqMemory::ReadInt32(Current.data(), 4), Want->second) << Op;
    At = Want;
  };
  for (int Step = 0; Step < 6000; ++Step) {
    SCOPED_TRACE("step " + std::to_string(Step));
    const unsigned Op = Rng() % 100;
    TCvxTreeBase& Writer = Rng() % 4 == 0 ? *Other : *Tree;
    if (Op < 30 || Model.empty()) {  // insert, often next to the current item
      const int32_t Key = At != Model.end() && Rng() % 2 ? At->first + static_cast<int32_t>(Rng() % 3) - 1
                                                         : static_cast<int32_t>(Rng() % C.KeyRange);
      const auto I = Item(Key, NextTag);
      ASSERT_TRUE(Writer.Insert(I.data(), kItemSize));
      Model.emplace(Key, NextTag++);
    } else if (Op < 45) {  // delete a random item, sometimes the current one
      auto Victim = At != Model.end() && Rng() % 4 == 0 ? At : std::next(Model.begin(), Rng() % Model.size());
      const auto I = Item(Victim->first, Victim->second);
      ASSERT_TRUE(Writer.Delete(I.data()));
      if (Victim == At) At = Model.end();
      Model.erase(Victim);
    } else if (Op < 47) {  // written to the file and read again by the other object
      Writer.Flush();
      Other->Update();
    } else if (At == Model.end()) {  // no current item: start at an end or from a search
      if (Op < 70) {
        Expect(Tree->FindFirst(Current.data(), kItemSize), Model.begin(), "first");
      } else if (Op < 85) {
        Expect(Tree->FindLast(Current.data(), kItemSize), Model.empty() ? Model.end() : std::prev(Model.end()),
               "last");
      } else if (Rng() % 2 && !Model.empty()) {  // a search for an item the tree holds
        const auto Held = std::next(Model.begin(), Rng() % Model.size());
        const auto Probe = Item(Held->first, Held->second);
        Expect(Tree->Find(Probe.data(), Current.data(), kItemSize), Held, "find held");
      } else {
        const int32_t Key = static_cast<int32_t>(Rng() % C.KeyRange);
        const auto Probe = Item(Key, 0);
        Expect(Tree->Find(Probe.data(), Current.data(), kItemSize), Model.lower_bound(Key), "find");
      }
    } else if (Op < 80) {
      Expect(Tree->FindNext(Current.data(), Current.data(), kItemSize), std::next(At), "next");
    } else {
      Expect(Tree->FindPrev(Current.data(), Current.data(), kItemSize),
             At == Model.begin() ? Model.end() : std::prev(At), "prev");
    }
    if (HasFatalFailure()) return;
  }
  // The current item deleted: a step from it finds it gone.
  if (At != Model.end()) {
    const auto I = Item(At->first, At->second);
    ASSERT_TRUE(Tree->Delete(I.data()));
    EXPECT_EQ(Tree->FindNext(Current.data(), Current.data(), kItemSize), TCvxTreeBase::NOT_IN_TREE);
    EXPECT_EQ(Tree->FindPrev(Current.data(), Current.data(), kItemSize), TCvxTreeBase::NOT_IN_TREE);
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeStepsTest,
                         ::testing::Values(TStepsCase{"btree_small_pages", kBTree, 256, 400, 1},
                                           TStepsCase{"btree_many_equal_keys", kBTree, 512, 30, 2},
                                           TStepsCase{"bplus_small_pages", kBPlusTree, 256, 400, 3},
                                           TStepsCase{"bplus_many_equal_keys", kBPlusTree, 512, 30, 4}),
                         [](const auto& Info) { return std::string(Info.param.Label); });

}  // namespace
