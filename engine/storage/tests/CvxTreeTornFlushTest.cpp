// Trees torn by a kill during Flush: the file holds some pages of the newer
// state and the rest of the older one, in every mix. Opening, Check and both
// scans must end (within the tree's pages) and either report the damage or
// agree with each other.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/CvxBPlusTree.h"
#include "engine/storage/CvxBTree.h"
#include "testing/CvxTreeTestStorage.h"
#include "testing/MutatedBytes.h"

using namespace cvxtest;

namespace {

using TBytes = std::vector<uint8_t>;

constexpr int kItemSize = 24;
constexpr int32_t kPageSize = 512;
// Far above the 2300 items that 800 and then at most 1500 inserts can give, so a scan that reaches
// it is going round in a loop of pages.
constexpr int kScanLimit = 100000;

enum class TKind { BTree, BPlusTree };

std::unique_ptr<TCvxTreeBase> MakeTree(TKind Kind, TCvxClientStorage& Storage) {
  if (Kind == TKind::BPlusTree) return std::make_unique<TCvxBPlusTree>(Storage, 6, 6, LessByKey);
  auto Tree = std::make_unique<TCvxBTree>(Storage, 6, 6, LessByKey);
  Tree->SetItemSize(kItemSize);
  return Tree;
}

// The B+ tree has no error code to ask for here and gives 0; its damage has to show through
// exceptions, Check or the item count.
int16_t TreeErrorOf(TCvxTreeBase& Tree) {
  auto* B = dynamic_cast<TCvxBTree*>(&Tree);
  return B ? B->TreeError() : 0;
}

// Items found by a scan in one direction, -1 when the scan reported damage.
int ScanLength(TCvxTreeBase& Tree, bool Forward) {
  std::vector<uint8_t> Item(4096);
  int Count = 0;
  try {
    int16_t R = Forward ? Tree.FindFirst(Item.data(), 4096) : Tree.FindLast(Item.data(), 4096);
    for (; R == 0; ++Count) {
      if (Count >= kScanLimit) return kScanLimit;
      // The item just found is both the starting point and the buffer for the result, so each step
      // searches from the item the last one handed back.
      R = Forward ? Tree.FindNext(Item.data(), Item.data(), 4096) : Tree.FindPrev(Item.data(), Item.data(), 4096);
    }
    // NOT_IN_TREE means the tree could not find again an item it had just returned, which counts
    // as damage. Other nonzero results end the scan normally with the count so far.
    return R == TCvxTreeBase::NOT_IN_TREE ? -1 : Count;
  } catch (const std::exception&) {
    return -1;
  }
}

class TreeTornFlushTest : public ::testing::TestWithParam<TKind> {};

TEST_P(TreeTornFlushTest, EveryMixOfOldAndNewPagesIsNoticedOrConsistent) {
  TTestFolder Folder;
  std::mt19937 Rng(77);
  TBytes Old, New;
  {
    auto Storage = Folder.NewStorage(u"state.cvxi", kPageSize);
    auto Tree = MakeTree(GetParam(), *Storage);
    Tree->New(kPageSize, nullptr);
    for (int K = 0; K < 800; ++K) {
      const auto Item = MakeItem(static_cast<int32_t>(Rng() % 5000), kItemSize);
      Tree->Insert(Item.data(), kItemSize);
    }
    Tree->Flush();
    // The older state is taken right after a flush, while the tree stays open; the changes below
    // then build the newer state on the same pages.
    Old = ReadFileBytes(Folder.Path / "state.cvxi");
    for (int K = 0; K < 1500; ++K) {
      const auto Item = MakeItem(static_cast<int32_t>(Rng() % 5000), kItemSize);
      if (Rng() % 2)
        Tree->Insert(Item.data(), kItemSize);
      else
        Tree->Delete(Item.data());
    }
    Tree->Flush();
    New = ReadFileBytes(Folder.Path / "state.cvxi");
    Tree->Close();
    Storage->Close();
  }
  // Rounded up so that a partial last page counts: 1025 bytes would give 3 pages of 512.
  const size_t Pages = (std::max(Old.size(), New.size()) + kPageSize - 1) / kPageSize;
  int Noticed = 0;
  for (int Trial = 0; Trial < 150; ++Trial) {
    // The torn file takes the length of either state. Where a page is drawn from the shorter state
    // beyond its end, it is filled with zeros, like a page that was never written.
    TBytes Torn(Rng() % 2 ? New.size() : Old.size(), 0);
    for (size_t Page = 0; Page < Pages; ++Page) {
      const TBytes& From = Rng() % 2 ? New : Old;
      for (size_t B = Page * kPageSize; B < (Page + 1) * kPageSize && B < Torn.size(); ++B)
        Torn[B] = B < From.size() ? From[B] : 0;
    }
    const std::string Name = "torn" + std::to_string(Trial) + ".cvxi";
    WriteFileBytes(Folder.Path / Name, Torn);
    auto Storage = Folder.MakeStorage(std::u16string(Name.begin(), Name.end()));
    Storage->SetPageSize(kPageSize);
    Storage->Open(false, false);
    auto Tree = MakeTree(GetParam(), *Storage);
    bool Damaged = false;
    int32_t Count = 0, Wrong = 0;
    try {
      Tree->Open(nullptr);
      Damaged = TreeErrorOf(*Tree) != 0;
      if (!Damaged) Tree->Check(Count, Wrong);
      // Check can pass on pages that fit together but belong to different states, so for the B+
      // tree the items it counted must also equal the tree's own item count.
      Damaged = Damaged || TreeErrorOf(*Tree) != 0 || Wrong > 0 ||
                (GetParam() == TKind::BPlusTree && Count != Tree->ItemCount());
    } catch (const std::exception&) {
      Damaged = true;
    }
    const int Forward = Damaged ? 0 : ScanLength(*Tree, true);
    const int Backward = Damaged ? 0 : ScanLength(*Tree, false);
    if (Damaged) {
      ++Noticed;
      // Once damage is known, the scans may return -1 or a partial count; they must merely stop
      // before the limit. An undamaged tree has to give Check's count in both directions.
      EXPECT_LT(ScanLength(*Tree, true), kScanLimit) << "trial " << Trial;
      EXPECT_LT(ScanLength(*Tree, false), kScanLimit) << "trial " << Trial;
    } else {
      EXPECT_EQ(Forward, Count) << "trial " << Trial;
      EXPECT_EQ(Backward, Count) << "trial " << Trial;
    }
    Tree->Close();
    Storage->Close();
  }
  // Guards the test itself: if no mix were noticed as damaged, the trials would not be exercising
  // torn trees at all.
  EXPECT_GT(Noticed, 0);
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeTornFlushTest, ::testing::Values(TKind::BTree, TKind::BPlusTree),
                         [](const ::testing::TestParamInfo<TKind>& Info) {
                           return std::string(Info.param == TKind::BTree ? "BTree" : "BPlusTree");
                         });

}  // namespace
