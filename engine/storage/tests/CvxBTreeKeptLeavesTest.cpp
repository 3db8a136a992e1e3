// The leaves the classic B-tree keeps for its next deletes and overwrites:
// changes in two places at a time, on small pages that split, merge and
// borrow all the time, while a second tree object on the same storage
// changes it too and unflushed changes are taken back, both trees checked
// against one model.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/storage/CvxBTree.h"
#include "testing/CvxTreeTestStorage.h"

using namespace cvxtest;

namespace {

constexpr uint16_t kVersion = 4;
constexpr uint16_t kOffset = 6;
constexpr int32_t kPageSize = 256;
constexpr uint16_t kKeySize = 12;
constexpr int32_t kKeyRange = 1500;

// The item of Key in its Version: an overwrite keeps the key and changes the bytes.
std::vector<uint8_t> VersionOf(int32_t Key, int Version) {
  auto Item = MakeItem(Key, kKeySize);
  Item.back() = static_cast<uint8_t>(Version);
  return Item;
}

// Two tree objects on one storage: Mine made new and flushed (what an undo
// goes back to), Other opened on it.
struct TTreesOnOneStorage {
  explicit TTreesOnOneStorage(const char16_t* Name)
      : Storage(Folder.NewStorage(Name, kPageSize)),
        Mine(*Storage, kVersion, kOffset, LessByKey),
        Other(*Storage, kVersion, kOffset, LessByKey) {}
  void Start() {
    Mine.SetItemSize(kKeySize);
    Mine.New(kPageSize, nullptr);
    ASSERT_EQ(Mine.TreeError(), 0);
    Mine.Flush();
    Other.SetItemSize(kKeySize);
    Other.Open(nullptr);
  }
  void Close() {
    Other.Close();
    Mine.Close();
    Storage->Close();
  }

  TTestFolder Folder;
  std::unique_ptr<TCvxClientStorage> Storage;
  TCvxBTree Mine;
  TCvxBTree Other;
};

void RunTwoTrees(unsigned Seed) {
  TTreesOnOneStorage Two(u"kept.ind");
  ASSERT_NO_FATAL_FAILURE(Two.Start());
  TCvxBTree& Mine = Two.Mine;
  TCvxBTree& Other = Two.Other;
  std::mt19937 Rng(Seed);
  TTwoTreeModel Trees{Mine, Other, kKeyRange, {}, {}};
  auto& Model = Trees.Model;
  // Two places change at a time, as a statement's deletes and the moves of
  // the last records do; either place jumps elsewhere now and then.
  int32_t Near[2] = {0, kKeyRange / 2};
  for (int Step = 0; Step < 12000; ++Step) {
    const int Place = static_cast<int>(Rng() % 2);
    if (Rng() % 24 == 0) Near[Place] = static_cast<int32_t>(Rng() % kKeyRange);
    const int32_t Key = (Near[Place] + static_cast<int32_t>(Rng() % 40)) % kKeyRange;
    TCvxBTree& Tree = Rng() % 5 == 0 ? Other : Mine;
    // Inserts dominate the first half, deletes the second.
    ASSERT_NO_FATAL_FAILURE(Trees.MixedStep(
        Tree, Key, Rng, Step, [&](const std::vector<uint8_t>& Item) { return Tree.Insert(Item.data(), kKeySize); },
        VersionOf));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Mine, Model, Rng, kKeyRange));
  Two.Close();
}

// Rising keys, as appended record numbers give, go behind the last item of
// the rightmost leaf the tree's own last insert left: here the other tree
// appends too (its splits make a new rightmost leaf), the greatest items are
// deleted (leaves merge and pages are freed and taken again), smaller keys
// go in between, and unflushed changes are taken back.
void RunRisingInserts(unsigned Seed) {
  TTreesOnOneStorage Two(u"rising.ind");
  ASSERT_NO_FATAL_FAILURE(Two.Start());
  TCvxBTree& Mine = Two.Mine;
  TCvxBTree& Other = Two.Other;
  std::mt19937 Rng(Seed);
  constexpr int32_t kRange = 8000;
  TTwoTreeModel Trees{Mine, Other, kRange, {}, {}};
  auto& Model = Trees.Model;
  int32_t Next = 0;
  for (int Step = 0; Step < 6000 && Next < kRange; ++Step) {
    TCvxBTree& Tree = Rng() % 6 == 0 ? Other : Mine;
    const unsigned Kind = Rng() % 20;
    if (Kind < 2 && !Model.empty()) {
      // The greatest item, or one just below it.
      auto It = std::prev(Model.end());
      if (Kind == 1 && It != Model.begin()) --It;
      ASSERT_NO_FATAL_FAILURE(Trees.Change(Tree, It->second, false, Step));
      continue;
    }
    const int32_t Key = Kind == 2 && Next > 0 ? static_cast<int32_t>(Rng() % static_cast<uint32_t>(Next)) : Next++;
    const auto Item = VersionOf(Key, 0);
    const bool Held = Model.count(Key) != 0;
    ASSERT_EQ(Tree.Insert(Item.data(), kKeySize), !Held) << "step " << Step;
    if (!Held) Model[Key] = Item;
    ASSERT_NO_FATAL_FAILURE(Trees.FlushOrUndo(Rng, Step));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Mine, Model, Rng, kRange));
  ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Other, Model, Rng, kRange));
  Two.Close();
}

TEST(BTreeKeptLeavesTest, RisingInsertsMatchTheModelWhileAnotherTreeChangesTheStorage) {
  for (unsigned Seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(Seed);
    ASSERT_NO_FATAL_FAILURE(RunRisingInserts(Seed));
  }
}

TEST(BTreeKeptLeavesTest, ChangesMatchTheModelWhileAnotherTreeChangesTheStorage) {
  for (unsigned Seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(Seed);
    ASSERT_NO_FATAL_FAILURE(RunTwoTrees(Seed));
  }
}

// An order whose prepared comparison reads what its last preparation took
// from the compare parameter into state that several trees share, as the
// indexes of one table share their table's order: ascending or descending.
struct TSharedOrder {
  bool Descending = false;
};

bool DirectionLess(bool Descending, const void* X, const void* Y) {
  return Descending ? KeyOf(Y) < KeyOf(X) : KeyOf(X) < KeyOf(Y);
}

TVglFun SharedOrder(std::shared_ptr<TSharedOrder> Shared) {
  TCvxBoundLess Order;
  Order.Fn = [](void*, const void* X, const void* Y, const void* Z, uint16_t, bool&) {
    return DirectionLess(*static_cast<const bool*>(Z), X, Y);
  };
  Order.Prepare = [](void* State, const void* Z) -> TCvxBoundLess::TFn {
    static_cast<TSharedOrder*>(State)->Descending = *static_cast<const bool*>(Z);
    return [](void* State, const void* X, const void* Y, const void*, uint16_t, bool&) {
      return DirectionLess(static_cast<TSharedOrder*>(State)->Descending, X, Y);
    };
  };
  Order.State = std::move(Shared);
  return Order;
}

// Two trees of one storage in ascending order and a third of another storage
// in descending order take turns at every step with one shared order: each
// search must use the order as prepared for its own tree, while the second
// tree of the first storage changes it between the first's steps.
TEST(BTreeKeptLeavesTest, TreesSharingOnePreparedOrderKeepTheirOwnOrders) {
  static const bool kAscending = false;
  static const bool kDescending = true;
  auto Shared = std::make_shared<TSharedOrder>();
  TTestFolder Folder;
  auto Storage = Folder.NewStorage(u"up.ind", kPageSize);
  auto DownStorage = Folder.NewStorage(u"down.ind", kPageSize);
  TCvxBTree Mine(*Storage, kVersion, kOffset, SharedOrder(Shared));
  TCvxBTree Other(*Storage, kVersion, kOffset, SharedOrder(Shared));
  TCvxBTree Down(*DownStorage, kVersion, kOffset, SharedOrder(Shared));
  Mine.SetItemSize(kKeySize);
  Mine.New(kPageSize, &kAscending);
  ASSERT_EQ(Mine.TreeError(), 0);
  Mine.Flush();
  Other.SetItemSize(kKeySize);
  Other.Open(&kAscending);
  Down.SetItemSize(kKeySize);
  Down.New(kPageSize, &kDescending);
  ASSERT_EQ(Down.TreeError(), 0);
  std::mt19937 Rng(7);
  TTwoTreeModel Trees{Mine, Other, kKeyRange, {}, {}};
  std::map<int32_t, std::vector<uint8_t>> DownModel;
  for (int Step = 0; Step < 8000; ++Step) {
    const int32_t Key = static_cast<int32_t>(Rng() % kKeyRange);
    const unsigned Pick = Rng() % 3;
    if (Pick == 2) {
      const auto Item = VersionOf(Key, 0);
      const bool Held = DownModel.count(Key) != 0;
      if (Rng() % 10 < (Step < 5000 ? 6u : 3u)) {
        ASSERT_EQ(Down.Insert(Item.data(), kKeySize), !Held) << "step " << Step;
        DownModel[Key] = Item;
      } else {
        ASSERT_EQ(Down.Delete(Item.data()), Held) << "step " << Step;
        DownModel.erase(Key);
      }
      continue;
    }
    TCvxBTree& Tree = Pick == 0 ? Mine : Other;
    ASSERT_NO_FATAL_FAILURE(Trees.MixedStep(
        Tree, Key, Rng, Step, [&](const std::vector<uint8_t>& Item) { return Tree.Insert(Item.data(), kKeySize); },
        VersionOf));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Mine, Trees.Model, Rng, kKeyRange));
  // The descending tree walks the model backwards, and finds each key.
  std::vector<uint8_t> Buffer(kKeySize);
  auto Back = DownModel.rbegin();
  for (int16_t R = Down.FindFirst(Buffer.data(), kKeySize); R == 0;
       R = Down.FindNext(Buffer.data(), Buffer.data(), kKeySize), ++Back) {
    ASSERT_NE(Back, DownModel.rend());
    ASSERT_TRUE(SameItem(Buffer.data(), Back->second)) << "key " << Back->first;
  }
  ASSERT_EQ(Back, DownModel.rend());
  for (const auto& [Key, Item] : DownModel) {
    ASSERT_EQ(Down.Find(Item.data(), Buffer.data(), kKeySize), 0) << "key " << Key;
    ASSERT_TRUE(SameItem(Buffer.data(), Item)) << "key " << Key;
  }
  Down.Close();
  Other.Close();
  Mine.Close();
  DownStorage->Close();
  Storage->Close();
}

// The walks of an ascending tree and a descending one take turns at every
// step with one shared order, whose prepared comparison reads what the last
// preparation took: each step, search and order check must use the order as
// prepared for its own tree. A second tree on the ascending tree's storage
// inserts and deletes between the steps, so the ascending walk's kept
// position goes stale and its steps search from the root again; searches
// for absent keys step past a leaf's end.
TEST(BTreeKeptLeavesTest, StepsOfTreesSharingOnePreparedOrderTakeTurns) {
  static const bool kAscending = false;
  static const bool kDescending = true;
  constexpr int32_t kRange = 3000;
  auto Shared = std::make_shared<TSharedOrder>();
  TTestFolder Folder;
  auto Storage = Folder.NewStorage(u"up.ind", kPageSize);
  auto DownStorage = Folder.NewStorage(u"down.ind", kPageSize);
  TCvxBTree Up(*Storage, kVersion, kOffset, SharedOrder(Shared));
  TCvxBTree Other(*Storage, kVersion, kOffset, SharedOrder(Shared));
  TCvxBTree Down(*DownStorage, kVersion, kOffset, SharedOrder(Shared));
  Up.SetItemSize(kKeySize);
  Up.New(kPageSize, &kAscending);
  ASSERT_EQ(Up.TreeError(), 0);
  Down.SetItemSize(kKeySize);
  Down.New(kPageSize, &kDescending);
  ASSERT_EQ(Down.TreeError(), 0);
  std::map<int32_t, std::vector<uint8_t>> UpModel, DownModel;
  // Even keys only, so that a search for an odd one finds its successor.
  for (int32_t Key = 0; Key < kRange; Key += 2) {
    const auto Item = VersionOf(Key, 0);
    ASSERT_TRUE(Up.Insert(Item.data(), kKeySize));
    ASSERT_TRUE(Down.Insert(Item.data(), kKeySize));
    UpModel[Key] = DownModel[Key] = Item;
  }
  Up.Flush();
  Other.SetItemSize(kKeySize);
  Other.Open(&kAscending);
  ASSERT_GE(Up.Height(), 3);
  std::vector<uint8_t> UpAt(kKeySize), DownAt(kKeySize);
  ASSERT_EQ(Up.FindFirst(UpAt.data(), kKeySize), 0);
  ASSERT_EQ(Down.FindFirst(DownAt.data(), kKeySize), 0);
  std::mt19937 Rng(11);
  for (int Step = 0; Step < 20000; ++Step) {
    SCOPED_TRACE(Step);
    const int32_t UpKey = KeyOf(UpAt.data());
    const int32_t DownKey = KeyOf(DownAt.data());
    const unsigned Pick = Rng() % 8;
    if (Pick < 3) {
      // The ascending walk: on, or back now and then; from either end again
      // once it ran out.
      const bool Forward = Pick < 2;
      const int16_t R = Forward ? Up.FindNext(UpAt.data(), UpAt.data(), kKeySize)
                                : Up.FindPrev(UpAt.data(), UpAt.data(), kKeySize);
      auto It = UpModel.find(UpKey);
      ASSERT_NE(It, UpModel.end());
      if (Forward) {
        ++It;
      } else {
        It = It == UpModel.begin() ? UpModel.end() : std::prev(It);
      }
      if (It == UpModel.end()) {
        ASSERT_EQ(R, TCvxTreeBase::NO_ITEM);
        ASSERT_EQ(Forward ? Up.FindFirst(UpAt.data(), kKeySize) : Up.FindLast(UpAt.data(), kKeySize), 0);
        continue;
      }
      ASSERT_EQ(R, 0);
      ASSERT_TRUE(SameItem(UpAt.data(), It->second)) << "key " << It->first;
    } else if (Pick < 5) {
      // The descending walk, whose next item is the next lower key.
      const bool Forward = Pick == 3;
      const int16_t R = Forward ? Down.FindNext(DownAt.data(), DownAt.data(), kKeySize)
                                : Down.FindPrev(DownAt.data(), DownAt.data(), kKeySize);
      const auto It = Forward ? (DownKey == 0 ? DownModel.end() : DownModel.find(DownKey - 2))
                              : DownModel.find(DownKey + 2);
      if (It == DownModel.end()) {
        ASSERT_EQ(R, TCvxTreeBase::NO_ITEM);
        ASSERT_EQ(Down.FindFirst(DownAt.data(), kKeySize), 0);
        continue;
      }
      ASSERT_EQ(R, 0);
      ASSERT_TRUE(SameItem(DownAt.data(), It->second)) << "key " << It->first;
    } else if (Pick == 5) {
      // A search, held or absent: the walk goes on from what it found.
      const int32_t Key = static_cast<int32_t>(Rng() % (kRange + 4));
      const auto Probe = VersionOf(Key, 0);
      std::vector<uint8_t> Got(kKeySize);
      const int16_t R = Up.Find(Probe.data(), Got.data(), kKeySize);
      const auto Bound = UpModel.lower_bound(Key);
      if (Bound == UpModel.end()) {
        ASSERT_NE(R, 0) << "key " << Key;
        continue;
      }
      ASSERT_EQ(R, 0) << "key " << Key;
      ASSERT_TRUE(SameItem(Got.data(), Bound->second)) << "key " << Key;
      UpAt = Got;
    } else {
      // The other tree changes the ascending storage between two steps (never
      // the item the walk stands on).
      const int32_t Key = static_cast<int32_t>(Rng() % kRange);
      if (Key == UpKey) continue;
      const auto Item = VersionOf(Key, 0);
      const bool Held = UpModel.count(Key) != 0;
      if (Held) {
        ASSERT_TRUE(Other.Delete(Item.data()));
        UpModel.erase(Key);
      } else {
        ASSERT_TRUE(Other.Insert(Item.data(), kKeySize));
        UpModel[Key] = Item;
      }
    }
  }
  Other.Close();
  Down.Close();
  Up.Close();
  DownStorage->Close();
  Storage->Close();
}

}  // namespace
