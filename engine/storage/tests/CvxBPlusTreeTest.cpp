#include "engine/storage/CvxBPlusTree.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/foundation/CvxCommon.h"
#include "engine/storage/CvxPageMan.h"
#include "testing/CvxTreeTestStorage.h"

using namespace cvxtest;

namespace {

constexpr uint16_t kOffset = 6;

class BPlusTreeTest : public ::testing::Test {
 protected:
  TCvxBPlusTree& NewTree(int32_t PageSize) {
    Storage = Folder.NewStorage(u"tree.cvxi", PageSize);
    Tree = std::make_unique<TCvxBPlusTree>(*Storage, 6, kOffset, LessByKey);
    Tree->New(PageSize, nullptr);
    return *Tree;
  }
  void Insert(int32_t Key, int Size) {
    const auto Item = MakeItem(Key, Size);
    Tree->Insert(Item.data(), static_cast<uint16_t>(Item.size()));
  }
  int32_t Header(int Field) { return Storage->ReadPage(0)->ReadInt32(kOffset + Field); }
  void TearDown() override {
    if (Tree) Tree->Close();
    Tree.reset();
    if (Storage) Storage->Close();
  }

  TTestFolder Folder;
  std::unique_ptr<TCvxClientStorage> Storage;
  std::unique_ptr<TCvxBPlusTree> Tree;
  uint8_t Found[2048] = {};
};

struct BPlusRun {
  int32_t PageSize;
  TRandomRun Run;
};

class BPlusTreeRandomTest : public BPlusTreeTest, public ::testing::WithParamInterface<BPlusRun> {};

TEST_P(BPlusTreeRandomTest, MatchesMapUnderRandomInsertsAndDeletes) {
  const BPlusRun& P = GetParam();
  TCvxBPlusTree& T = NewTree(P.PageSize);
  RunAgainstMap(T, P.Run);
  EXPECT_EQ(T.Height(), 0);
  EXPECT_EQ(T.ItemCount(), 0);
}

// Item sizes up to the largest a page takes, so that splits meet items of
// very different sizes.
INSTANTIATE_TEST_SUITE_P(ItemSizes, BPlusTreeRandomTest,
                         ::testing::Values(BPlusRun{512, {11, 6000, 1500, 4, 120}},
                                           BPlusRun{512, {12, 6000, 1500, 100, 120}},
                                           BPlusRun{4096, {13, 6000, 3000, 4, 1016}},
                                           BPlusRun{4096, {14, 30000, 20000, 8, 8}},
                                           BPlusRun{65536, {15, 3000, 3000, 4, 16376}}));

// Splits of pages whose items differ much in size: each half keeps at least
// one item and fits its page, wherever the new item goes.
TEST_F(BPlusTreeTest, SplitsOfMixedSizesKeepEveryPageValid) {
  struct Case {
    const char* Name;
    std::vector<int> Sizes;  // item sizes, inserted with ascending keys
    bool Descending;
  } Cases[] = {
      {"big after small", {8, 8, 8, 8, 8, 8, 8, 8, 120, 120, 120, 120, 120}, false},
      {"small after big", {120, 120, 120, 8, 8, 8, 8, 8, 8, 8, 8, 120, 8}, false},
      {"big first", {120, 120, 120, 120, 8, 8, 8, 8, 8, 8}, true},
      {"alternating", {120, 4, 120, 4, 120, 4, 120, 4, 120, 4, 120, 4, 120, 4}, false},
  };
  for (const Case& C : Cases) {
    TCvxBPlusTree& T = NewTree(512);
    std::map<int32_t, std::vector<uint8_t>> Model;
    for (int Round = 0; Round < 30; ++Round) {
      for (size_t I = 0; I < C.Sizes.size(); ++I) {
        const int32_t Key = static_cast<int32_t>(Round * 100 + (C.Descending ? 99 - I : I));
        const auto Item = MakeItem(Key, C.Sizes[I]);
        ASSERT_TRUE(T.Insert(Item.data(), static_cast<uint16_t>(Item.size())));
        Model[Key] = Item;
      }
    }
    std::mt19937 Rng(1);
    ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(T, Model, Rng, 3000)) << C.Name;
    TearDown();
  }
}

// A leaf the tree's own inserts, deletes or overwrites left marked as
// checked is still refused at the next descent once a writer outside the
// tree damages it.
TEST_F(BPlusTreeTest, ALeafDamagedAfterTheTreesOwnChangesIsRefused) {
  enum TChange { cInsert, cDelete, cOverwrite };
  for (const TChange Change : {cInsert, cDelete, cOverwrite}) {
    SCOPED_TRACE(Change);
    TCvxBPlusTree& T = NewTree(512);
    for (int32_t K = 0; K < 200; ++K) Insert(10 * K, 20);
    ASSERT_GE(T.Height(), 2);
    // Page 1 holds the smallest keys; the changes go to it and to the last
    // leaf in turn, so that it is loaded again for each.
    for (int32_t K = 1; K < 4; ++K)
      for (const int32_t Key : {Change == cInsert ? K : 10 * K, Change == cInsert ? 1990 + K : 1990 - 10 * K}) {
        auto Item = MakeItem(Key, 20);
        if (Change == cInsert) {
          ASSERT_TRUE(T.Insert(Item.data(), static_cast<uint16_t>(Item.size())));
        } else if (Change == cDelete) {
          ASSERT_TRUE(T.Delete(Item.data()));
        } else {
          Item.back() ^= 0x5a;  // the same key with other bytes behind it
          ASSERT_EQ(T.ReplaceOrDelete(Item.data(), Item.data(), static_cast<uint16_t>(Item.size())),
                    TCvxTreeBase::trReplaced);
        }
      }
    int32_t Count = 0, Wrong = 0;
    T.Check(Count, Wrong);
    ASSERT_EQ(Count, Change == cInsert ? 206 : Change == cDelete ? 194 : 200);
    ASSERT_EQ(Wrong, 0);
    Storage->ReadPage(1)->WriteInt16(512 - 2, 0x7fff);  // an item count past the page
    const auto Item = MakeItem(4, 20);
    EXPECT_THROW(T.Insert(Item.data(), static_cast<uint16_t>(Item.size())), ECvxTreeDamaged);
    TearDown();
  }
}

// The check a page read from the file passes before use, against a walk of
// its position table one entry after another: tables of every length around
// the eight entries checked together, each entry in turn set just below its
// least position, to it, to the table's start, past it and to the largest
// positions, on leaf and inner pages.
TEST_F(BPlusTreeTest, EveryEntryOfAPagesPositionTableIsChecked) {
  constexpr int32_t kSize = 512;
  NewTree(kSize);
  for (const bool Leaf : {true, false}) {
    SCOPED_TRACE(Leaf);
    std::unique_ptr<TCvxBPlusPage> Page;
    if (Leaf)
      Page = std::make_unique<TCvxBPlusLeafPage>(Storage->CreatePageSite(), LessByKey, nullptr, 0);
    else
      Page = std::make_unique<TCvxBPlusInnerPage>(Storage->CreatePageSite(), LessByKey, nullptr);
    Page->CreatePage(1);
    TCvxStoragePageSite& Site = Page->Site();
    const int32_t Offset = Leaf ? 8 : 4, Min = Leaf ? 1 : 5;
    const auto Entry = [&](int K) { return kSize - 2 - 2 * K; };
    const auto Position = [&](int K) { return K == 0 ? Offset : static_cast<uint16_t>(Site.ReadInt16(Entry(K))); };
    const auto Walked = [&](int N) {
      const int32_t TableStart = kSize - 2 - 2 * N;
      if (TableStart < Offset) return false;
      for (int K = 1; K <= N; ++K)
        if (Position(K) - Position(K - 1) < Min || Position(K) > TableStart) return false;
      return true;
    };
    int Sound = 0, Refused = 0;
    for (const int N : {0, 1, 2, 7, 8, 9, 10, 16, 17, 18, 24, 25, 26, 33, 71, 72, 167, 252, 253, 254}) {
      SCOPED_TRACE(N);
      const int32_t TableStart = kSize - 2 - 2 * N;
      Site.WriteInt16(kSize - 2, static_cast<int16_t>(N));
      // Items of the least size, the last one grown to the table's start
      // where it fits.
      for (int K = 1; K <= N; ++K) Site.WriteInt16(Entry(K), static_cast<int16_t>(Offset + Min * K));
      if (N > 0 && Offset + Min * N <= TableStart) Site.WriteInt16(Entry(N), static_cast<int16_t>(TableStart));
      ASSERT_EQ(Page->IsSound(Min), Walked(N));
      for (int K = 1; K <= N && TableStart >= Offset; ++K) {
        const int16_t Kept = Site.ReadInt16(Entry(K));
        for (const int32_t Value : {Position(K - 1) + Min - 1, Position(K - 1) + Min, Position(K - 1), TableStart,
                                    TableStart + 1, 0, 0xFFFF, 0x8000, Position(K - 1) + Min + 0xFFFF}) {
          Site.WriteInt16(Entry(K), static_cast<int16_t>(Value));
          const bool Expected = Walked(N);
          ASSERT_EQ(Page->IsSound(Min), Expected) << "entry " << K << " at " << Value;
          ++(Expected ? Sound : Refused);
        }
        Site.WriteInt16(Entry(K), Kept);
      }
    }
    EXPECT_GT(Sound, 100);
    EXPECT_GT(Refused, 100);
    Page->UnloadPage();
  }
}

TEST_F(BPlusTreeTest, ItemsTooLargeForAPageAreRefused) {
  TCvxBPlusTree& T = NewTree(512);
  ASSERT_EQ(T.MaxItemSize(), 120);
  Insert(1, 120);
  const auto Big = MakeItem(2, 121);
  try {
    T.Insert(Big.data(), 121);
    FAIL() << "no error";
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 11);
  }
  EXPECT_EQ(T.ItemCount(), 1);
  int32_t Count = 0, Wrong = 0;
  T.Check(Count, Wrong);
  EXPECT_EQ(Count, 1);
}

TEST_F(BPlusTreeTest, NewTreeHeaderAndFirstInsert) {
  TCvxBPlusTree& T = NewTree(4096);
  EXPECT_EQ(T.PageCount(), 1);
  EXPECT_EQ(T.Height(), 0);
  EXPECT_EQ(Header(14), 4096);
  Insert(5, 10);
  EXPECT_EQ(T.PageCount(), 2);
  EXPECT_EQ(Header(6), 1);  // the root
  EXPECT_EQ(T.ItemCount(), 1);
}

TEST_F(BPlusTreeTest, DeletingTheOnlyItemFreesTheLeaf) {
  TCvxBPlusTree& T = NewTree(4096);
  Insert(5, 10);
  EXPECT_TRUE(T.Delete(MakeItem(5, 4).data()));
  EXPECT_EQ(T.Height(), 0);
  EXPECT_EQ(T.PageCount(), 1);
  EXPECT_EQ(T.FindFirst(Found, sizeof Found), 1);
  EXPECT_FALSE(T.Delete(MakeItem(5, 4).data()));
}

TEST_F(BPlusTreeTest, EqualItemsGoBehindTheirEquals) {
  TCvxBPlusTree& T = NewTree(4096);
  Insert(1, 8);
  for (int Size : {10, 11, 12}) Insert(5, Size);
  Insert(9, 8);
  EXPECT_EQ(T.ItemCount(), 5);
  ASSERT_EQ(T.Find(MakeItem(5, 4).data(), Found, sizeof Found), 0);
  EXPECT_NE(Found[11], 0);  // the last of the equal items has 12 bytes
  EXPECT_TRUE(T.Delete(MakeItem(5, 4).data()));
  int32_t Count = 0, Wrong = 0;
  T.Check(Count, Wrong);
  EXPECT_EQ(Count, 4);
  EXPECT_EQ(Wrong, 1);  // equal neighbours count as out of order
  std::memset(Found, 0, sizeof Found);
  ASSERT_EQ(T.Find(MakeItem(5, 4).data(), Found, sizeof Found), 0);
  EXPECT_NE(Found[10], 0);
  EXPECT_EQ(Found[11], 0);  // the delete took the 12-byte item
}

TEST_F(BPlusTreeTest, RootSplitPutsTheNewRootAtTheEndOfTheFile) {
  TCvxBPlusTree& T = NewTree(512);
  int32_t Key = 0;
  while (T.Height() < 2) Insert(++Key, 40);
  EXPECT_EQ(Header(6), T.PageCount() - 2);  // taken just before the new sibling
  EXPECT_NE(Header(6), 1);
}

TEST_F(BPlusTreeTest, PagesFreedInsideTheFileGoOnTheFreeList) {
  TCvxBPlusTree& T = NewTree(512);
  for (int32_t Key = 1; Key <= 200; ++Key) Insert(Key, 40);
  const int32_t Pages = T.PageCount();
  for (int32_t Key = 1; Key <= 40; ++Key) T.Delete(MakeItem(Key, 4).data());
  EXPECT_NE(Header(10), 0);
  EXPECT_EQ(T.PageCount(), Pages);
  for (int32_t Key = 1; Key <= 40; ++Key) Insert(Key, 40);
  EXPECT_GT(T.PageCount(), Pages);  // new pages still come from the end
}

TEST_F(BPlusTreeTest, FindsNeighboursBoundsAndPositions) {
  TCvxBPlusTree& T = NewTree(512);
  for (int32_t Key = 1; Key <= 100; ++Key) Insert(Key * 10, 40);
  struct Case {
    const char* Name;
    int16_t (TCvxBPlusTree::*Op)(const void*, void*, int32_t);
    int32_t Key;
    int16_t Result;
    int32_t FoundKey;
  } Cases[] = {
      {"find between", &TCvxBPlusTree::Find, 255, 0, 260},
      {"find beyond", &TCvxBPlusTree::Find, 1005, 1, 0},
      {"next of absent", &TCvxBPlusTree::FindNext, 255, -1, 0},
      {"next of largest", &TCvxBPlusTree::FindNext, 1000, 1, 0},
      {"prev of smallest", &TCvxBPlusTree::FindPrev, 10, 1, 0},
      {"prev", &TCvxBPlusTree::FindPrev, 500, 0, 490},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ((T.*C.Op)(MakeItem(C.Key, 4).data(), Found, sizeof Found), C.Result) << C.Name;
    if (C.Result == 0) {
      EXPECT_EQ(KeyOf(Found), C.FoundKey) << C.Name;
    }
  }
  EXPECT_EQ(T.CalcItemSequenceNo(MakeItem(10, 4).data()), 1);
  EXPECT_EQ(T.CalcItemSequenceNo(MakeItem(730, 4).data()), 73);
  EXPECT_EQ(T.CalcItemSequenceNo(MakeItem(735, 4).data()), 0);
  // The first item of the second leaf follows all items of the first.
  auto FirstLeaf = Storage->ReadPage(1);
  const int InFirst = static_cast<uint16_t>(FirstLeaf->ReadInt16(510));
  auto Second = Storage->ReadPage(FirstLeaf->ReadInt32(4));
  EXPECT_EQ(T.CalcItemSequenceNo(Second->GetAddress(8)), InFirst + 1);
}

TEST_F(BPlusTreeTest, ClearLeavesAOnePageFile) {
  TCvxBPlusTree& T = NewTree(4096);
  for (int32_t Key = 1; Key <= 3000; ++Key) Insert(Key, 30);
  T.Flush();
  T.Clear();
  T.Flush();
  EXPECT_EQ(T.Height(), 0);
  EXPECT_EQ(T.ItemCount(), 0);
  EXPECT_EQ(T.PageCount(), 1);
  EXPECT_EQ(Folder.FileSize("tree.cvxi"), 8192);
}

TEST_F(BPlusTreeTest, FlushedTreeOpensAgain) {
  TCvxBPlusTree& T = NewTree(1024);
  for (int32_t Key = 1; Key <= 700; ++Key) Insert(Key, 4 + Key % 50);
  T.Flush();
  TearDown();
  Storage = Folder.MakeStorage(u"tree.cvxi");
  Storage->SetPageSize(1024);
  Storage->Open(false, false);
  Tree = std::make_unique<TCvxBPlusTree>(*Storage, 6, kOffset, LessByKey);
  Tree->Open(nullptr);
  EXPECT_EQ(Tree->ItemCount(), 700);
  ASSERT_EQ(Tree->FindLast(Found, sizeof Found), 0);
  EXPECT_TRUE(SameItem(Found, MakeItem(700, 4 + 700 % 50)));
}

}  // namespace
