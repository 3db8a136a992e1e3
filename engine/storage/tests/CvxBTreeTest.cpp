#include "engine/storage/CvxBTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <random>

#include "engine/foundation/CvxCommon.h"
#include "testing/CvxTreeTestStorage.h"

using namespace cvxtest;

namespace {

class BTreeTest : public ::testing::Test {
 protected:
  // A new tree of KeySize-byte items in a fresh storage.
  TCvxBTree& NewTree(uint16_t Version, int32_t PageSize, uint16_t KeySize) {
    Storage = Folder.NewStorage(u"tree.ind", PageSize);
    Tree = std::make_unique<TCvxBTree>(*Storage, Version, Version >= 4 ? 6 : 0, LessByKey);
    Tree->SetItemSize(KeySize);
    Tree->New(PageSize, nullptr);
    EXPECT_EQ(Tree->TreeError(), 0);
    return *Tree;
  }
  void Insert(int32_t Key) {
    const auto Item = MakeItem(Key, Tree->KeySize());
    Tree->Insert(Item.data(), Tree->KeySize());
  }
  // A header field of page 0 (16-bit for versions 1 to 3).
  int32_t HeaderPageCount() {
    auto Page = Storage->ReadPage(0);
    return Tree->Version() >= 4 ? Page->ReadInt32(Tree->Offset() + 10) : Page->ReadInt16(8);
  }
  void TearDown() override {
    if (Tree) Tree->Close();
    Tree.reset();
    if (Storage) Storage->Close();
  }

  TTestFolder Folder;
  std::unique_ptr<TCvxClientStorage> Storage;
  std::unique_ptr<TCvxBTree> Tree;
  uint8_t Found[64] = {};
};

struct BTreeRun {
  uint16_t Version;
  int32_t PageSize;
  uint16_t KeySize;
  TRandomRun Run;
};

class BTreeRandomTest : public BTreeTest, public ::testing::WithParamInterface<BTreeRun> {};

TEST_P(BTreeRandomTest, MatchesMapUnderRandomInsertsAndDeletes) {
  const BTreeRun& P = GetParam();
  TCvxBTree& T = NewTree(P.Version, P.PageSize, P.KeySize);
  RunAgainstMap(T, P.Run);
  EXPECT_EQ(T.Height(), 1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, BTreeRandomTest,
                         ::testing::Values(BTreeRun{4, 256, 12, {1, 6000, 1500, 12, 12}},
                                           BTreeRun{5, 512, 40, {2, 6000, 1500, 40, 40}},
                                           BTreeRun{3, 256, 12, {3, 6000, 1500, 12, 12}},
                                           BTreeRun{2, 256, 20, {4, 6000, 1500, 20, 20}},
                                           BTreeRun{6, 4096, 8, {5, 30000, 20000, 8, 8}}));

TEST_F(BTreeTest, EmptyTreeAnswersNoItem) {
  TCvxBTree& T = NewTree(4, 256, 8);
  const auto Probe = MakeItem(1, 8);
  EXPECT_EQ(T.Height(), 0);
  EXPECT_EQ(T.Find(Probe.data(), Found, 8), -1);
  EXPECT_EQ(T.FindNext(Probe.data(), Found, 8), -1);
  EXPECT_EQ(T.FindPrev(Probe.data(), Found, 8), -1);
  EXPECT_EQ(T.FindFirst(Found, 8), 1);
  EXPECT_EQ(T.FindLast(Found, 8), 1);
  EXPECT_EQ(T.CalcItemSequenceNo(Probe.data()), 0);
}

TEST_F(BTreeTest, FindsNeighboursAndBounds) {
  TCvxBTree& T = NewTree(4, 256, 8);
  for (int32_t Key : {30, 10, 20}) Insert(Key);
  struct Case {
    const char* Name;
    int16_t (TCvxBTree::*Op)(const void*, void*, int32_t);
    int32_t Key;
    int16_t Result;
    int32_t FoundKey;
  } Cases[] = {
      {"next of largest", &TCvxBTree::FindNext, 30, 1, 0},
      {"prev of smallest", &TCvxBTree::FindPrev, 10, 1, 0},
      {"next of absent", &TCvxBTree::FindNext, 15, -1, 0},
      {"prev of absent", &TCvxBTree::FindPrev, 15, -1, 0},
      {"next", &TCvxBTree::FindNext, 10, 0, 20},
      {"prev", &TCvxBTree::FindPrev, 30, 0, 20},
      {"find between", &TCvxBTree::Find, 25, 0, 30},
      {"find equal", &TCvxBTree::Find, 20, 0, 20},
      {"find beyond", &TCvxBTree::Find, 35, 1, 0},
      {"find below", &TCvxBTree::Find, 5, 0, 10},
  };
  for (const Case& C : Cases) {
    const auto Probe = MakeItem(C.Key, 8);
    EXPECT_EQ((T.*C.Op)(Probe.data(), Found, 8), C.Result) << C.Name;
    if (C.Result == 0) {
      EXPECT_EQ(KeyOf(Found), C.FoundKey) << C.Name;
    }
  }
}

TEST_F(BTreeTest, EqualItemIsRefusedAndAbsentDeleteChangesNothing) {
  TCvxBTree& T = NewTree(4, 256, 8);
  const auto Item = MakeItem(5, 8);
  EXPECT_TRUE(T.Insert(Item.data(), 8));
  EXPECT_FALSE(T.Insert(Item.data(), 8));
  const auto Absent = MakeItem(6, 8);
  EXPECT_FALSE(T.Delete(Absent.data()));
  int32_t Count = 0, Wrong = 0;
  T.Check(Count, Wrong);
  EXPECT_EQ(Count, 1);
}

// Rising keys over several levels, where a search asks each node's last item
// first: a repeat of the last key or of an earlier one is still refused, and
// keys below and between them still go in their places.
TEST_F(BTreeTest, RisingKeysThenRepeatsAndKeysBetween) {
  TCvxBTree& T = NewTree(4, 256, 8);
  for (int32_t Key = -798; Key <= 800; Key += 2) ASSERT_TRUE(T.Insert(MakeItem(Key, 8).data(), 8)) << Key;
  ASSERT_GE(T.Height(), 3);
  for (const auto& [Key, Fresh] : {std::pair(800, false), std::pair(802, true), std::pair(802, false),
                                   std::pair(400, false), std::pair(804, true), std::pair(1, true),
                                   std::pair(805, true), std::pair(803, true), std::pair(805, false)})
    EXPECT_EQ(T.Insert(MakeItem(Key, 8).data(), 8), Fresh) << Key;
  int32_t Count = 0, Wrong = 0;
  T.Check(Count, Wrong);
  EXPECT_EQ(Count, 805);
  EXPECT_EQ(Wrong, 0);
}

// Rising keys, as appended record numbers give, with deletes, keys between,
// flushes and undos: written under one split rule, then reopened and carried
// on under the other (the files of builds that halve every split, and theirs
// of ours), the tree matches the model throughout. A rising fill alone
// leaves every page full but for its last item, the rightmost path's pages
// excepted.
TEST_F(BTreeTest, RisingFillsWithDeletesAndUndoMatchTheModel) {
  const auto PagesBelowFull = [&] {
    int Sparse = 0;
    for (int32_t PageNo = 1; PageNo <= HeaderPageCount(); ++PageNo)
      if (Storage->ReadPage(PageNo)->ReadInt16(4) != Tree->PageCapacity() - 1) ++Sparse;
    return Sparse;
  };
  for (const bool HalfFirst : {false, true}) {
    NewTree(4, 256, 8);
    Tree->SetHalfSplitsOnly(HalfFirst);
    for (int32_t Key = 1; Key <= 3000; ++Key) Insert(Key);
    ASSERT_GE(Tree->Height(), 3);
    if (HalfFirst)
      EXPECT_GT(PagesBelowFull(), 100);
    else
      EXPECT_LE(PagesBelowFull(), Tree->Height());
    std::mt19937 Rng(HalfFirst ? 7 : 11);
    std::map<int32_t, std::vector<uint8_t>> Model, Flushed;
    for (int32_t Key = 1; Key <= 3000; ++Key) Model[Key] = MakeItem(Key, 8);
    Tree->Flush();
    Flushed = Model;
    int32_t Next = 3001;
    for (int Round = 0; Round < 2; ++Round) {
      for (int Step = 0; Step < 6000; ++Step) {
        const unsigned Kind = Rng() % 10;
        int32_t Key = Next;
        if (Kind < 7) {
          Next += 1 + static_cast<int32_t>(Rng() % 2);
        } else if (Kind < 9) {
          auto It = Model.lower_bound(static_cast<int32_t>(Rng() % Next));
          if (It == Model.end()) continue;
          ASSERT_TRUE(Tree->Delete(It->second.data())) << "step " << Step;
          Model.erase(It);
          Key = 0;
        } else {
          Key = static_cast<int32_t>(Rng() % Next);
        }
        if (Key != 0) {
          const auto Item = MakeItem(Key, 8);
          ASSERT_EQ(Tree->Insert(Item.data(), 8), Model.count(Key) == 0) << "step " << Step;
          Model[Key] = Item;
        }
        if (Step % 250 != 249) continue;
        if (Rng() % 3 == 0) {
          Tree->Undo();
          Model = Flushed;
        } else {
          Tree->Flush();
          Flushed = Model;
        }
        ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(*Tree, Model, Rng, Next)) << "step " << Step;
      }
      Tree->Flush();
      Flushed = Model;
      Tree->Close();
      Storage->Close();
      Storage = Folder.MakeStorage(u"tree.ind");
      Storage->Open(false, false);
      Tree = std::make_unique<TCvxBTree>(*Storage, 4, 6, LessByKey);
      Tree->Open(nullptr);
      ASSERT_EQ(Tree->TreeError(), 0);
      Tree->SetHalfSplitsOnly(!HalfFirst);
      ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(*Tree, Model, Rng, Next)) << "reopened";
    }
    TearDown();
  }
}

// Away from the rising end a split still halves its page: fills in other
// orders write the same bytes as under halves only.
TEST_F(BTreeTest, FillsOfOtherOrdersWriteWhatHalvesWrite) {
  std::vector<int32_t> Shuffled(3000), Falling(3000), Between;
  std::iota(Shuffled.begin(), Shuffled.end(), 0);
  std::shuffle(Shuffled.begin(), Shuffled.end(), std::mt19937(5));
  std::iota(Falling.rbegin(), Falling.rend(), 0);
  for (int32_t Key = 2999; Key > 0; Key -= 2) Between.push_back(Key);
  for (int32_t Key = 0; Key < 3000; Key += 2) Between.push_back(Key);
  const auto FileAfter = [&](const std::vector<int32_t>& Keys, bool HalvesOnly) {
    NewTree(4, 256, 8);
    Tree->SetHalfSplitsOnly(HalvesOnly);
    for (const int32_t Key : Keys) Insert(Key);
    Tree->Flush();
    TearDown();
    std::ifstream File(Folder.Path / "tree.ind", std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(File), {});
  };
  for (const auto* Keys : {&Shuffled, &Falling, &Between})
    EXPECT_EQ(FileAfter(*Keys, false), FileAfter(*Keys, true)) << Keys->front();
}

TEST_F(BTreeTest, RootSplitKeepsTheRootOnPageOne) {
  TCvxBTree& T = NewTree(4, 256, 12);
  ASSERT_EQ(T.PageCapacity(), 14);
  for (int32_t Key = 1; Key <= 15; ++Key) Insert(Key);
  EXPECT_EQ(T.Height(), 2);
  auto Root = Storage->ReadPage(1);
  EXPECT_EQ(Root->ReadInt16(4), 1);  // one separator
  const int32_t Left = Root->ReadInt32(0);
  EXPECT_GT(Left, 1);  // the old root's content moved to a new page
  auto Moved = Storage->ReadPage(Left);
  EXPECT_EQ(Moved->ReadInt32(0), 0);  // a leaf
  EXPECT_EQ(Moved->ReadInt32(6 + 4), 1);  // holding the smallest item
}

// A tree keeps the pages of its last search on its path for the next one.
// Between two searches the storage changes under it: a leaf on the path is
// rewritten by another tree, the storage is cut so that the leaf lies past
// its end. Each search must answer as one by a tree that never searched
// before (a load that fails is a failed search, not a page-manager error).
TEST_F(BTreeTest, ASearchAfterTheStorageChangesAnswersAsAFirstSearchDoes) {
  // Pages of a whole tile each, so that a cut drops the last one.
  TCvxBTree& T = NewTree(4, 8192, 12);
  for (int32_t Key = 0; Key < 1500; ++Key) Insert(Key);
  T.Flush();
  ASSERT_EQ(T.Height(), 2);
  // The rightmost leaf, filled last, lies on the last page.
  const int32_t Last = HeaderPageCount();
  auto Leaf = Storage->ReadPage(Last);
  ASSERT_EQ(Leaf->ReadInt32(0), 0);
  const auto Item = MakeItem(Leaf->ReadInt32(6 + 4), 12);
  const auto FirstSearch = [&](std::vector<uint8_t>& Into) {
    TCvxBTree Fresh(*Storage, 4, 6, LessByKey);
    Fresh.SetItemSize(12);
    Fresh.Open(nullptr);
    Into.assign(12, 0);
    const int16_t R = Fresh.Find(Item.data(), Into.data(), 12);
    Fresh.Close();
    return R;
  };
  std::vector<uint8_t> Expected, Got(12);
  ASSERT_EQ(T.Find(Item.data(), Got.data(), 12), 0);
  // Another tree object's write to the leaf: the leaf's first item goes.
  {
    TCvxBTree Other(*Storage, 4, 6, LessByKey);
    Other.SetItemSize(12);
    Other.Open(nullptr);
    ASSERT_TRUE(Other.Delete(Item.data()));
    Other.Close();
  }
  int16_t R = FirstSearch(Expected);
  ASSERT_EQ(T.Find(Item.data(), Got.data(), 12), R);
  EXPECT_EQ(Got, Expected);
  // The cut: the leaf the path holds lies past the end.
  Leaf.reset();
  Storage->SetPageCount(Last);
  R = FirstSearch(Expected);
  EXPECT_EQ(R, TCvxTreeBase::NOT_IN_TREE);
  EXPECT_EQ(T.Find(Item.data(), Got.data(), 12), R);
  EXPECT_EQ(T.TreeError(), TCvxBTree::TREE_LOAD_FAILED);
}

TEST_F(BTreeTest, DeletingEveryItemLeavesAnEmptyRootThatFillsAgain) {
  TCvxBTree& T = NewTree(4, 256, 12);
  for (int32_t Key = 1; Key <= 60; ++Key) Insert(Key);
  for (int32_t Key = 1; Key <= 60; ++Key) ASSERT_TRUE(T.Delete(MakeItem(Key, 12).data()));
  EXPECT_EQ(T.Height(), 1);
  EXPECT_EQ(T.FindFirst(Found, 12), 1);
  Insert(99);
  EXPECT_EQ(T.Height(), 1);
  ASSERT_EQ(T.FindFirst(Found, 12), 0);
  EXPECT_EQ(KeyOf(Found), 99);
}

// Version 3 takes freed pages from its free list before the file grows;
// versions 1 and 2 keep no list.
TEST_F(BTreeTest, FreedPagesAreReusedFromVersionThreeOn) {
  for (uint16_t Version : {2, 3, 4}) {
    TCvxBTree& T = NewTree(Version, 256, 20);
    for (int32_t Key = 0; Key < 300; ++Key) Insert(Key);
    for (int32_t Key = 0; Key < 250; ++Key) T.Delete(MakeItem(Key, 20).data());
    const int32_t Before = HeaderPageCount();
    for (int32_t Key = 0; Key < 100; ++Key) Insert(Key);
    const int32_t After = HeaderPageCount();
    if (Version == 2)
      EXPECT_GT(After, Before) << "version " << Version;
    else
      EXPECT_EQ(After, Before) << "version " << Version;
    TearDown();
  }
}

// A greatest item added and deleted again and again (a queue's key) must
// not grow the file by a page each time, with or without a free list.
TEST_F(BTreeTest, AGreatestItemAddedAndDeletedAgainKeepsThePageCount) {
  for (uint16_t Version : {2, 3, 4}) {
    TCvxBTree& T = NewTree(Version, 256, 20);
    int32_t Key = 0;
    for (; Key < 300; ++Key) Insert(Key);
    const int32_t Before = HeaderPageCount();
    for (int32_t Round = 0; Round < 200; ++Round, ++Key) {
      Insert(Key);
      T.Delete(MakeItem(Key, 20).data());
    }
    EXPECT_LE(HeaderPageCount(), Before + 1) << "version " << Version;
    TearDown();
  }
}

TEST_F(BTreeTest, SequenceNumbersAreExactUpToAThousandPagesAndEstimatedAbove) {
  TCvxBTree& T = NewTree(4, 256, 12);
  for (int32_t Key = 1; Key <= 300; ++Key) Insert(Key * 2);
  EXPECT_EQ(T.CalcItemSequenceNo(MakeItem(2, 12).data()), 1);
  EXPECT_EQ(T.CalcItemSequenceNo(MakeItem(400, 12).data()), 200);
  EXPECT_EQ(T.CalcItemSequenceNo(MakeItem(401, 12).data()), 0);
  for (int32_t Key = 301; Key <= 16000; ++Key) Insert(Key * 2);
  const int32_t Pages = HeaderPageCount();
  ASSERT_GT(Pages, 1000);
  const auto Item = MakeItem(12000, 12);
  auto Root = Storage->ReadPage(1);
  const int N = Root->ReadInt16(4);
  int R = 0;
  while (R < N && Root->ReadInt32(6 + R * 16 + 4) <= 12000) ++R;
  EXPECT_EQ(T.CalcItemSequenceNo(Item.data()),
            static_cast<int32_t>(std::nearbyint(Pages * 1.5 * T.Order() * R / N)) + 1);
}

TEST_F(BTreeTest, ClearAndFlushLeaveOnePage) {
  TCvxBTree& T = NewTree(4, 256, 12);
  for (int32_t Key = 1; Key <= 2000; ++Key) Insert(Key);
  T.Flush();
  EXPECT_GT(Folder.FileSize("tree.ind"), 8192);
  T.Clear();
  T.Flush();
  EXPECT_EQ(T.Height(), 0);
  EXPECT_EQ(Folder.FileSize("tree.ind"), 8192);  // one tile holds page 0
  EXPECT_EQ(T.FindFirst(Found, 12), 1);
}

TEST_F(BTreeTest, FlushedTreeOpensAgain) {
  TCvxBTree& T = NewTree(5, 512, 16);
  for (int32_t Key = 1; Key <= 500; ++Key) Insert(Key * 3);
  uint8_t UserData[4] = {1, 2, 3, 4};
  T.WriteUserData(2, UserData, 4);
  T.Flush();
  TearDown();
  Storage = Folder.MakeStorage(u"tree.ind");
  Storage->Open(false, false);
  Tree = std::make_unique<TCvxBTree>(*Storage, 5, 6, LessByKey);
  Tree->Open(nullptr);
  ASSERT_EQ(Tree->TreeError(), 0);
  EXPECT_EQ(Tree->KeySize(), 16);
  EXPECT_EQ(Tree->PageSize(), 512);
  uint8_t Back[4] = {};
  Tree->ReadUserData(2, Back, 4);
  EXPECT_EQ(std::memcmp(Back, UserData, 4), 0);
  int32_t Count = 0, Wrong = 0;
  Tree->Check(Count, Wrong);
  EXPECT_EQ(Count, 500);
  EXPECT_EQ(Wrong, 0);
  EXPECT_EQ(Tree->CalcItemSequenceNo(MakeItem(30, 16).data()), 10);
}

TEST_F(BTreeTest, NewRefusesPageSizesOutOfRange) {
  struct Case {
    uint16_t Version;
    int32_t PageSize;
    uint16_t KeySize;
  } Cases[] = {{4, 255, 8}, {4, 16777217, 8}, {3, 16385, 8}, {4, 256, 200}, {7, 4096, 8}};
  for (const Case& C : Cases) {
    auto S = Folder.NewStorage(u"bad.ind", 4096);
    TCvxBTree T(*S, C.Version, 6, LessByKey);
    T.SetItemSize(C.KeySize);
    T.New(C.PageSize, nullptr);
    EXPECT_EQ(T.TreeError(), TCvxBTree::TREE_BAD_PAGE_SIZE) << C.Version << " " << C.PageSize;
    T.Close();
    S->Close();
  }
}

TEST(BTreePageSize, GrowsForBigKeysAndCapacity) {
  struct Case {
    uint16_t Version;
    uint16_t KeySize;
    int32_t Capacity;
    int32_t PageSize;
  } Cases[] = {{4, 10, 1000, 4096}, {4, 200, 1000, 8192}, {2, 200, 1000, 8192},
               {2, 10, 10000000, 4096}, {2, 10, 20000000, 8192}, {2, 8000, 1000, 16384}};
  for (const Case& C : Cases)
    EXPECT_EQ(TCvxBTree::PageSizeFor(C.Version, C.KeySize, C.Capacity), C.PageSize) << C.KeySize << " " << C.Capacity;
}

TEST_F(BTreeTest, FullFileRaisesTheCapacityError) {
  TCvxBTree& T = NewTree(2, 256, 60);
  ASSERT_EQ(T.PageCapacity(), 4);
  int Code = 0;
  try {
    for (int32_t Key = 0; Key < 200000; ++Key) Insert(Key);
  } catch (const ECvxEngine& E) {
    Code = E.Code();
    EXPECT_NE(std::string(E.what()).find("tree.ind"), std::string::npos);
  }
  EXPECT_EQ(Code, 171);
}

}  // namespace
