// The leaves a tree keeps for its next changes: inserts, deletes and
// overwrites that find their leaf that way, on small pages that split and
// merge all the time, while a second tree object on the same storage changes
// it too and unflushed changes are taken back, both trees checked against
// one model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/CvxBPlusTree.h"
#include "testing/CvxTreeTestStorage.h"
#include "testing/FaultFileSystem.h"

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
  TTwoTreeModel Trees{Mine, Other, kKeyRange, {}, {}};
  auto& Model = Trees.Model;
  // Keys near each other come in bursts, as a statement's rows do, so that
  // kept leaves are met again; a burst elsewhere now and then.
  int32_t Near = 0;
  for (int Step = 0; Step < 12000; ++Step) {
    if (Rng() % 16 == 0) Near = static_cast<int32_t>(Rng() % kKeyRange);
    const int32_t Key = (Near + static_cast<int32_t>(Rng() % 60)) % kKeyRange;
    TCvxBPlusTree& Tree = Rng() % 5 == 0 ? Other : Mine;
    // Inserts dominate the first half, deletes the second.
    ASSERT_NO_FATAL_FAILURE(Trees.MixedStep(
        Tree, Key, Rng, Step,
        [&](const std::vector<uint8_t>& Item) {
          return Tree.InsertUnlessHeld(Item.data(), static_cast<uint16_t>(Item.size()));
        },
        VersionOf));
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

// The checked marks the tree leaves on its pages, as its source names them.
constexpr uint8_t kLeafMark = 1, kInnerMark = 2;

// Every page of the tree's storage that carries a checked mark holds what the
// mark tells: a sound page of that kind (its item count and position table
// inside the page, every item at least one byte, an inner one five), and
// where the walk from the root meets the page, of the kind found there.
// Answers the number of marked pages.
int ExpectMarksHold(TCvxClientStorage& Storage, int32_t PageSize) {
  auto Header = Storage.ReadPage(0);
  const int32_t Pages = Header->ReadInt32(kOffset);
  const int Height = static_cast<uint16_t>(Header->ReadInt16(kOffset + 4));
  const auto PositionsOf = [&](TCvxStoragePageSite& Page, uint16_t ItemOffset) {
    const int N = static_cast<uint16_t>(Page.ReadInt16(PageSize - 2));
    std::vector<int32_t> Positions{ItemOffset};
    for (int K = 1; K <= N && 2 + 2 * K <= PageSize; ++K)
      Positions.push_back(static_cast<uint16_t>(Page.ReadInt16(PageSize - 2 - 2 * K)));
    return Positions;
  };
  std::map<int32_t, uint8_t> Kinds;
  std::vector<int32_t> Level{Height > 0 ? Header->ReadInt32(kOffset + 6) : 0};
  for (int L = 0; L < Height; ++L) {
    std::vector<int32_t> Below;
    for (const int32_t PageNo : Level) {
      const bool Leaf = L == Height - 1;
      Kinds[PageNo] = Leaf ? kLeafMark : kInnerMark;
      if (Leaf) continue;
      auto Page = Storage.ReadPage(PageNo);
      const std::vector<int32_t> Positions = PositionsOf(*Page, 4);
      Below.push_back(Page->ReadInt32(0));
      for (size_t K = 1; K < Positions.size(); ++K) Below.push_back(Page->ReadInt32(Positions[K] - 4));
    }
    Level = std::move(Below);
  }
  int Marked = 0;
  for (int32_t PageNo = 1; PageNo < Pages; ++PageNo) {
    auto Page = Storage.ReadPage(PageNo);
    const uint8_t Mark = Page->CheckedMark();
    if (Mark == 0) continue;
    ++Marked;
    EXPECT_TRUE(Mark == kLeafMark || Mark == kInnerMark) << "page " << PageNo;
    if (const auto Kind = Kinds.find(PageNo); Kind != Kinds.end()) {
      EXPECT_EQ(Mark, Kind->second) << "page " << PageNo;
    }
    const uint16_t ItemOffset = Mark == kLeafMark ? 8 : 4;
    const int MinItem = Mark == kLeafMark ? 1 : 5;
    const std::vector<int32_t> Positions = PositionsOf(*Page, ItemOffset);
    const int32_t TableStart = PageSize - 2 - 2 * static_cast<int32_t>(Positions.size() - 1);
    EXPECT_GE(TableStart, ItemOffset) << "page " << PageNo;
    for (size_t K = 1; K < Positions.size(); ++K) {
      EXPECT_GE(Positions[K] - Positions[K - 1], MinItem) << "page " << PageNo << ", item " << K;
      EXPECT_LE(Positions[K], TableStart) << "page " << PageNo << ", item " << K;
    }
  }
  return Marked;
}

// Two trees take turns at inserts, deletes and same-size overwrites on pages
// that share their tiles (each with a mark of its own), and another session's
// tree on its own opening of the file changes it between them now and then:
// after every step every marked page holds what its mark tells, while the
// trees keep the marks of the pages their changes keep sound (some stay
// marked).
TEST(BPlusTreeKeptLeavesTest, ThePagesMarksTellTheTruthWhileTreesTakeTurns) {
  TTestFolder Folder;
  auto Storage = Folder.NewStorage(u"marks.cvxi", kPageSize);
  ASSERT_GE(Folder.FileSystem.PageSize() / kPageSize, 8);
  TCvxBPlusTree Mine(*Storage, 6, kOffset, LessByKey);
  Mine.New(kPageSize, nullptr);
  TCvxBPlusTree Other(*Storage, 6, kOffset, LessByKey);
  Other.Open(nullptr);
  std::mt19937 Rng(5);
  TTwoTreeModel Trees{Mine, Other, kKeyRange, {}, {}};
  int32_t Near = 0;
  int64_t Marked = 0, Pages = 0;
  for (int Step = 0; Step < 8000; ++Step) {
    if (Rng() % 16 == 0) Near = static_cast<int32_t>(Rng() % kKeyRange);
    const int32_t Key = (Near + static_cast<int32_t>(Rng() % 60)) % kKeyRange;
    TCvxBPlusTree& Tree = Rng() % 3 == 0 ? Other : Mine;
    ASSERT_NO_FATAL_FAILURE(Trees.MixedStep(
        Tree, Key, Rng, Step,
        [&](const std::vector<uint8_t>& Item) {
          return Tree.InsertUnlessHeld(Item.data(), static_cast<uint16_t>(Item.size()));
        },
        VersionOf));
    if (Step % 250 == 125) {
      // Another session's tree on its own opening of the file changes it and
      // flushes; the first drops its pages as after another process's change.
      Mine.Flush();
      Trees.Flushed = Trees.Model;
      auto Second = Folder.MakeStorage(u"marks.cvxi");
      Second->Open(false, false);
      {
        TCvxBPlusTree Third(*Second, 6, kOffset, LessByKey);
        Third.Open(nullptr);
        const auto Item = VersionOf(Key, 0);
        const bool Held = Trees.Model.count(Key) != 0;
        const auto Size = static_cast<uint16_t>(Item.size());
        ASSERT_TRUE(Held ? Third.Delete(Item.data()) : Third.InsertUnlessHeld(Item.data(), Size));
        if (Held)
          Trees.Model.erase(Key);
        else
          Trees.Model[Key] = Item;
        Trees.Flushed = Trees.Model;
        Third.Flush();
        Third.Close();
      }
      Second->Close();
      Mine.Update();
    }
    const int Now = ExpectMarksHold(*Storage, kPageSize);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "step " << Step;
    Marked += Now;
    Pages += Mine.PageCount() - 1;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Mine, Trees.Model, Rng, kKeyRange));
  ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Other, Trees.Model, Rng, kKeyRange));
  EXPECT_GT(Marked * 20, Pages);
  Other.Close();
  Mine.Close();
  Storage->Close();
}

// Items of a non-unique index: a record number, then the value; ordered by
// the value, ties by the record number.
std::vector<uint8_t> ValueItem(int32_t Value, int32_t RecordNo) {
  std::vector<uint8_t> Item(8);
  TkqMemory::WriteInt32(Item.data(), 0, RecordNo);
  TkqMemory::WriteInt32(Item.data(), 4, Value);
  return Item;
}
bool LessByValue(const void* X, const void* Y, const void*, uint16_t, bool&) {
  const auto Key = [](const void* I) { return std::pair(TkqMemory::ReadInt32(I, 4), TkqMemory::ReadInt32(I, 0)); };
  return Key(X) < Key(Y);
}

// The tree's count, order and items, each read by KeyOf, against Model in
// its order.
template <typename TModelItems, typename TKeyOf>
void ExpectInOrder(TCvxBPlusTree& Tree, const TModelItems& Model, TKeyOf KeyOf) {
  int32_t Count = 0, Wrong = 0;
  Tree.Check(Count, Wrong);
  ASSERT_EQ(Count, static_cast<int32_t>(Model.size()));
  ASSERT_EQ(Wrong, 0);
  std::vector<uint8_t> Buffer(64);
  auto It = Model.begin();
  for (int16_t R = Tree.FindFirst(Buffer.data(), 64); R == 0; R = Tree.FindNext(Buffer.data(), Buffer.data(), 64), ++It) {
    ASSERT_NE(It, Model.end());
    ASSERT_EQ(KeyOf(Buffer.data()), *It);
  }
  ASSERT_EQ(It, Model.end());
}

// The same for (value, record number) items.
void ExpectValuesInOrder(TCvxBPlusTree& Tree, const std::vector<std::pair<int32_t, int32_t>>& Model) {
  ExpectInOrder(Tree, Model, [](const uint8_t* Item) {
    return std::pair(TkqMemory::ReadInt32(Item, 4), TkqMemory::ReadInt32(Item, 0));
  });
}

// The same for a model of (value / 2, record number) -> value, as the moves'
// tests keep it.
void ExpectValuesInOrder(TCvxBPlusTree& Tree, const std::map<std::pair<int32_t, int32_t>, int32_t>& Model) {
  std::vector<std::pair<int32_t, int32_t>> InOrder;
  for (const auto& [Key, V] : Model) InOrder.emplace_back(V, Key.second);
  ExpectValuesInOrder(Tree, InOrder);
}

// Values taking turns, as rows of a category column arrive, first with
// rising record numbers, then with record numbers between those held in
// random order (an insert sorting before the low item of a kept leaf of its
// value), the tree checked in order against the model.
TEST(BPlusTreeKeptLeavesTest, ValuesTakingTurnsWithRecordNumberTies) {
  TTestFolder Folder;
  auto Storage = Folder.NewStorage(u"ties.cvxi", kPageSize);
  TCvxBPlusTree Tree(*Storage, 6, kOffset, LessByValue);
  Tree.New(kPageSize, nullptr);
  Tree.SetRecordNoTies(true);
  std::vector<std::pair<int32_t, int32_t>> Model;
  const auto Insert = [&](int32_t RecordNo) {
    const int32_t Value = RecordNo / 2 % 29;
    const auto Item = ValueItem(Value, RecordNo);
    ASSERT_TRUE(Tree.InsertUnlessHeld(Item.data(), static_cast<uint16_t>(Item.size()))) << RecordNo;
    Model.emplace_back(Value, RecordNo);
  };
  for (int32_t R = 0; R < 6000; R += 2) ASSERT_NO_FATAL_FAILURE(Insert(R));
  std::vector<int32_t> Between;
  for (int32_t R = 1; R < 6000; R += 2) Between.push_back(R);
  std::shuffle(Between.begin(), Between.end(), std::mt19937(7));
  for (int32_t R : Between) ASSERT_NO_FATAL_FAILURE(Insert(R));
  std::sort(Model.begin(), Model.end());
  ASSERT_NO_FATAL_FAILURE(ExpectValuesInOrder(Tree, Model));
  Tree.Close();
  Storage->Close();
}

// Items of values that differ only in their last byte or are prefixes of
// one another, short ones and ones past the first eight bytes after the
// number, each with record numbers below and above zero: an item is
// the number, the value's length and its bytes; ordered by the value, ties
// by the signed number.
std::vector<uint8_t> TieItem(const std::string& Value, int32_t RecordNo) {
  std::vector<uint8_t> Item(5 + Value.size());
  TkqMemory::WriteInt32(Item.data(), 0, RecordNo);
  Item[4] = static_cast<uint8_t>(Value.size());
  std::memcpy(Item.data() + 5, Value.data(), Value.size());
  return Item;
}
std::pair<std::string, int32_t> TieKey(const void* Item) {
  const auto* Bytes = static_cast<const char*>(Item);
  return {std::string(Bytes + 5, static_cast<uint8_t>(Bytes[4])), TkqMemory::ReadInt32(Item, 0)};
}
bool LessByTieKey(const void* X, const void* Y, const void*, uint16_t, bool&) { return TieKey(X) < TieKey(Y); }

// Two trees with record-number ties on one storage take turns at inserts
// unless held (held items among them), deletes and overwrites (a value's
// item moved to another number, as a moved record's key), with flushes and
// undos, on small pages: every answer and the scanned order match the model.
TEST(BPlusTreeKeptLeavesTest, RecordNumberTiesAnswerAsTheOrder) {
  std::vector<std::string> Values;
  for (const char* Value : {"a", "b", "aa", "ab", "ba", "bb", "aab", "aba", "abb", "bab", "abab", "abba", "abababab",
                            "ababababa", "ababababb", "ababababab", "ababababba"})
    Values.push_back(Value);
  for (unsigned Seed : {1u, 2u}) {
    SCOPED_TRACE(Seed);
    TTestFolder Folder;
    auto Storage = Folder.NewStorage(u"ties2.cvxi", kPageSize);
    TCvxBPlusTree Mine(*Storage, 6, kOffset, LessByTieKey);
    Mine.SetRecordNoTies(true);
    Mine.New(kPageSize, nullptr);
    TCvxBPlusTree Other(*Storage, 6, kOffset, LessByTieKey);
    Other.SetRecordNoTies(true);
    Other.Open(nullptr);
    std::mt19937 Rng(Seed);
    std::set<std::pair<std::string, int32_t>> Model, Flushed;
    const auto Pick = [&] {
      return std::pair(Values[Rng() % Values.size()], static_cast<int32_t>(Rng() % 700) - 200);
    };
    for (int Step = 0; Step < 8000; ++Step) {
      TCvxBPlusTree& Tree = Rng() % 6 == 0 ? Other : Mine;
      const auto Key = Pick();
      const auto Item = TieItem(Key.first, Key.second);
      const auto Size = static_cast<uint16_t>(Item.size());
      const bool Held = Model.count(Key) != 0;
      const unsigned Kind = Rng() % 10;
      if (Kind < (Step < 4000 ? 6u : 3u)) {
        ASSERT_EQ(Tree.InsertUnlessHeld(Item.data(), Size), !Held) << "step " << Step;
        Model.insert(Key);
      } else if (Kind < 8) {
        ASSERT_EQ(Tree.Delete(Item.data()), Held) << "step " << Step;
        Model.erase(Key);
      } else {
        const std::pair Moved(Key.first, static_cast<int32_t>(Rng() % 700) - 200);
        if (Model.count(Moved)) continue;
        const auto NewItem = TieItem(Moved.first, Moved.second);
        const TCvxTreeBase::TReplaced Done = Tree.ReplaceOrDelete(Item.data(), NewItem.data(), Size);
        ASSERT_EQ(Done == TCvxTreeBase::trNothing, !Held) << "step " << Step;
        if (Done == TCvxTreeBase::trDeleted) {
          ASSERT_TRUE(Tree.InsertUnlessHeld(NewItem.data(), Size)) << "step " << Step;
        }
        if (Held) {
          Model.erase(Key);
          Model.insert(Moved);
        }
      }
      if (Step % 500 == 499) {
        if (Rng() % 3 == 0) {
          Mine.Undo();
          Model = Flushed;
        } else {
          Mine.Flush();
          Flushed = Model;
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectInOrder(Mine, Model, TieKey));
    Other.Close();
    Mine.Close();
    Storage->Close();
  }
}

// A table's index of a category with record-number ties as deletes move the
// last record into each freed place: the deleted record's item goes, the
// last one's item is rewritten with the freed number (in place where its
// neighbours allow, else deleted and inserted), and appends take turns with
// runs of deletes, as a statement's rows come. Values 2k and 2k + 1 sort
// alike, so that items of different bytes tie too. The tree that keeps its
// leaves must write every page as one that finds each leaf from the root
// (a tree object made new for each change) and hold what the records say.
std::vector<uint8_t> TiedItem(int32_t Value, int32_t RecordNo) {
  std::vector<uint8_t> Item(8 + static_cast<size_t>(Value % 3));
  TkqMemory::WriteInt32(Item.data(), 0, RecordNo);
  TkqMemory::WriteInt32(Item.data(), 4, Value);
  for (size_t I = 8; I < Item.size(); ++I) Item[I] = static_cast<uint8_t>(Value * 3 + I);
  return Item;
}
bool LessByTiedValue(const void* X, const void* Y, const void*, uint16_t, bool& Unique) {
  const int32_t A = TkqMemory::ReadInt32(X, 4) / 2, B = TkqMemory::ReadInt32(Y, 4) / 2;
  if (A != B) return A < B;
  Unique = false;
  return TkqMemory::ReadInt32(X, 0) < TkqMemory::ReadInt32(Y, 0);
}

// A tree with record-number ties that keeps its leaves, and the same changes
// on a second file through a tree object opened for each change, which
// finds every leaf from the root: both must answer alike and write the same
// bytes.
struct TKeptAndFresh {
  TTestFolder Folder;
  std::unique_ptr<TCvxClientStorage> Kept = Folder.NewStorage(u"kept.cvxi", kPageSize);
  std::unique_ptr<TCvxClientStorage> Fresh = Folder.NewStorage(u"fresh.cvxi", kPageSize);
  TCvxBPlusTree Tree{*Kept, 6, kOffset, LessByTiedValue};
  TKeptAndFresh() {
    Tree.New(kPageSize, nullptr);
    Tree.SetRecordNoTies(true);
    TCvxBPlusTree Made(*Fresh, 6, kOffset, LessByTiedValue);
    Made.New(kPageSize, nullptr);
    Made.Close();
  }
  template <typename TChange>
  auto Both(TChange&& Change) {
    return BothBy(Tree, Change);
  }
  // The same, the change on the kept file made by Mine, another tree object
  // on it where given.
  template <typename TChange>
  auto BothBy(TCvxBPlusTree& Mine, TChange&& Change) {
    TCvxBPlusTree Once(*Fresh, 6, kOffset, LessByTiedValue);
    Once.Open(nullptr);
    Once.SetRecordNoTies(true);
    const auto Done = Change(Mine);
    EXPECT_EQ(Change(Once), Done);
    Once.Close();
    return Done;
  }
  void ExpectSameFiles() {
    Tree.Flush();
    Tree.Close();
    {
      TCvxBPlusTree Once(*Fresh, 6, kOffset, LessByTiedValue);
      Once.Open(nullptr);
      Once.Flush();
      Once.Close();
    }
    Kept->Close();
    Fresh->Close();
    ASSERT_EQ(Folder.FileSize("kept.cvxi"), Folder.FileSize("fresh.cvxi"));
    std::ifstream A(Folder.Path / "kept.cvxi", std::ios::binary), B(Folder.Path / "fresh.cvxi", std::ios::binary);
    const std::vector<char> KeptBytes{std::istreambuf_iterator<char>(A), {}};
    const std::vector<char> FreshBytes{std::istreambuf_iterator<char>(B), {}};
    EXPECT_TRUE(KeptBytes == FreshBytes);
  }
};

TEST(BPlusTreeKeptLeavesTest, MovedRecordsTiesWriteThePagesOfTreesSearchedFromTheRoot) {
  for (unsigned Seed : {11u, 12u}) {
    SCOPED_TRACE(Seed);
    TKeptAndFresh Trees;
    TCvxBPlusTree& Tree = Trees.Tree;
    const auto Both = [&](auto&& Change) { return Trees.Both(Change); };
    std::mt19937 Rng(Seed);
    std::vector<int32_t> Values{0};  // by record number, from 1
    const auto Append = [&](int32_t Value) {
      const auto Item = TiedItem(Value, static_cast<int32_t>(Values.size()));
      ASSERT_TRUE(Both([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(Item.data(), static_cast<uint16_t>(Item.size())); }));
      Values.push_back(Value);
    };
    const auto Delete = [&](int32_t RecordNo) {
      const int32_t Last = static_cast<int32_t>(Values.size()) - 1;
      const auto Gone = TiedItem(Values[RecordNo], RecordNo);
      const auto GoneSize = static_cast<uint16_t>(Gone.size());
      ASSERT_TRUE(Both([&](TCvxBPlusTree& T) { return T.Delete(Gone.data(), GoneSize); })) << RecordNo;
      if (RecordNo != Last) {
        const auto From = TiedItem(Values[Last], Last), To = TiedItem(Values[Last], RecordNo);
        const auto Size = static_cast<uint16_t>(To.size());
        const auto Done = Both([&](TCvxBPlusTree& T) { return T.ReplaceOrDelete(From.data(), To.data(), Size); });
        ASSERT_NE(Done, TCvxTreeBase::trNothing) << RecordNo;
        if (Done == TCvxTreeBase::trDeleted) {
          ASSERT_TRUE(Both([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(To.data(), Size); })) << RecordNo;
        }
        Values[RecordNo] = Values[Last];
      }
      Values.pop_back();
    };
    for (int Round = 0; Round < 24; ++Round) {
      const int Appends = 100 + static_cast<int>(Rng() % 200);
      for (int I = 0; I < Appends; ++I) ASSERT_NO_FATAL_FAILURE(Append(static_cast<int32_t>(Rng() % 23)));
      // A run of neighbouring records, now and then the last ones.
      const int32_t Count = static_cast<int32_t>(Values.size()) - 1;
      int32_t From = 1 + static_cast<int32_t>(Rng() % static_cast<uint32_t>(Count));
      for (int I = 0, Deletes = static_cast<int>(Rng() % 120); I < Deletes && Values.size() > 1; ++I) {
        if (From >= static_cast<int32_t>(Values.size()) || Rng() % 16 == 0) From = static_cast<int32_t>(Values.size()) - 1;
        ASSERT_NO_FATAL_FAILURE(Delete(From++));
      }
    }
    std::vector<std::pair<int32_t, int32_t>> Model;
    for (int32_t R = 1; R < static_cast<int32_t>(Values.size()); ++R) Model.emplace_back(Values[R], R);
    std::sort(Model.begin(), Model.end(), [](const auto& A, const auto& B) {
      return std::pair(A.first / 2, A.second) < std::pair(B.first / 2, B.second);
    });
    ASSERT_NO_FATAL_FAILURE(ExpectValuesInOrder(Tree, Model));
    ASSERT_NO_FATAL_FAILURE(Trees.ExpectSameFiles());
  }
}

// A DELETE statement's rows on a table with a category index: records
// numbered in a run, each deleted with the last record moved into its place
// (its item deleted at the end of its value's run and inserted with the
// freed number near the run's start), over many values taking turns, so
// that each value's changes take turns between two leaves and values share
// the hashes their hints go by. Values 2k and 2k + 1 sort alike. Every
// answer, the scanned order and the file's bytes match the model and a tree
// that finds every leaf from the root.
struct TStatementPattern {
  const char* Name;
  int32_t Values;
  int32_t Records;
  // The first record deleted, as a share of the records in tenths, and the
  // step to the next (-1: falling); Deletes rows in all.
  int32_t FromTenths;
  int32_t Step;
  int32_t Deletes;
  // Values of the records by number: taking turns, or at random.
  bool Random;
};

void PrintTo(const TStatementPattern& Pattern, std::ostream* Out) { *Out << Pattern.Name; }

class BPlusTreeStatementPatterns : public ::testing::TestWithParam<TStatementPattern> {};

TEST_P(BPlusTreeStatementPatterns, DeletesMovingTheLastRecordWriteThePagesOfTreesSearchedFromTheRoot) {
  const TStatementPattern& Pattern = GetParam();
  TKeptAndFresh Trees;
  std::mt19937 Rng(static_cast<unsigned>(Pattern.Values * 7 + Pattern.Step + 3));
  std::vector<int32_t> Values{0};  // by record number, from 1
  for (int32_t R = 1; R <= Pattern.Records; ++R) {
    const auto Value = Pattern.Random ? static_cast<int32_t>(Rng() % static_cast<uint32_t>(Pattern.Values))
                                      : R % Pattern.Values;
    const auto Item = TiedItem(Value, R);
    const auto Size = static_cast<uint16_t>(Item.size());
    ASSERT_TRUE(Trees.Both([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(Item.data(), Size); }));
    Values.push_back(Value);
  }
  int32_t RecordNo = std::max(1, Pattern.Records * Pattern.FromTenths / 10);
  for (int32_t I = 0; I < Pattern.Deletes && Values.size() > 1; ++I, RecordNo += Pattern.Step) {
    const int32_t Last = static_cast<int32_t>(Values.size()) - 1;
    RecordNo = std::clamp(RecordNo, 1, Last);
    const auto Gone = TiedItem(Values[RecordNo], RecordNo);
    ASSERT_TRUE(Trees.Both([&](TCvxBPlusTree& T) { return T.Delete(Gone.data(), static_cast<uint16_t>(Gone.size())); }))
        << RecordNo;
    if (RecordNo != Last) {
      const auto From = TiedItem(Values[Last], Last), To = TiedItem(Values[Last], RecordNo);
      const auto Size = static_cast<uint16_t>(To.size());
      const auto Done = Trees.Both([&](TCvxBPlusTree& T) { return T.ReplaceOrDelete(From.data(), To.data(), Size); });
      ASSERT_NE(Done, TCvxTreeBase::trNothing) << RecordNo;
      if (Done == TCvxTreeBase::trDeleted) {
        ASSERT_TRUE(Trees.Both([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(To.data(), Size); })) << RecordNo;
      }
      Values[RecordNo] = Values[Last];
    }
    Values.pop_back();
  }
  std::vector<std::pair<int32_t, int32_t>> Model;
  for (int32_t R = 1; R < static_cast<int32_t>(Values.size()); ++R) Model.emplace_back(Values[R], R);
  std::sort(Model.begin(), Model.end(), [](const auto& A, const auto& B) {
    return std::pair(A.first / 2, A.second) < std::pair(B.first / 2, B.second);
  });
  ASSERT_NO_FATAL_FAILURE(ExpectValuesInOrder(Trees.Tree, Model));
  ASSERT_NO_FATAL_FAILURE(Trees.ExpectSameFiles());
}

const TStatementPattern kStatementPatterns[] = {
    {"two values from the first record", 2, 3000, 0, 1, 900, false},
    {"29 values from the first record", 29, 4000, 0, 1, 1500, false},
    {"29 values from the middle", 29, 4000, 5, 1, 1200, false},
    {"29 values falling from the middle", 29, 4000, 5, -1, 1200, false},
    {"64 values at random from the first record", 64, 4000, 0, 1, 1500, true},
    {"200 values at random, most rows deleted", 200, 3000, 1, 1, 2600, true},
    {"29 values, the last records deleted, nothing moving", 29, 2000, 10, -1, 600, false},
};

INSTANTIATE_TEST_SUITE_P(Patterns, BPlusTreeStatementPatterns, ::testing::ValuesIn(kStatementPatterns),
                         [](const ::testing::TestParamInfo<TStatementPattern>& Info) {
                           std::string Name = Info.param.Name;
                           for (char& C : Name)
                             if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
                           return Name;
                         });

// Items of one size and record number but of values the order puts apart
// stand next to each other where one value's run ends and the next one's
// starts, as a record's words do in a full-text index: a delete or a move
// of the first value's item, asked for just after a change at the place of
// the second's, takes its own item, not the other of the same number.
TEST(BPlusTreeKeptLeavesTest, AnItemOfTheSameNumberAndSizeAtTheKeptPlaceIsNoOtherValuesItem) {
  for (const bool Moving : {false, true}) {
    SCOPED_TRACE(Moving);
    TKeptAndFresh Trees;
    // Values 0 and 6 sort apart and make items of one size.
    std::vector<std::pair<int32_t, int32_t>> Model;
    for (int32_t R = 1; R <= 5; ++R) Model.emplace_back(0, R);
    for (int32_t R = 5; R <= 300; ++R) Model.emplace_back(6, R);
    for (const auto& [Value, R] : Model) {
      const auto Item = TiedItem(Value, R);
      const auto Size = static_cast<uint16_t>(Item.size());
      ASSERT_TRUE(Trees.Both([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(Item.data(), Size); }));
    }
    // Two items of the second value after its first go, the first delete
    // keeping the leaf, the second making its place the leaf's last change.
    for (const int32_t R : {8, 6}) {
      const auto Near = TiedItem(6, R);
      const auto Size = static_cast<uint16_t>(Near.size());
      ASSERT_TRUE(Trees.Both([&](TCvxBPlusTree& T) { return T.Delete(Near.data(), Size); }));
      Model.erase(std::find(Model.begin(), Model.end(), std::pair(6, R)));
    }
    const auto Own = TiedItem(0, 5);
    const auto Size = static_cast<uint16_t>(Own.size());
    if (Moving) {
      const auto To = TiedItem(0, 400);
      const auto Done = Trees.Both([&](TCvxBPlusTree& T) { return T.ReplaceOrDelete(Own.data(), To.data(), Size); });
      ASSERT_NE(Done, TCvxTreeBase::trNothing);
      if (Done == TCvxTreeBase::trDeleted) {
        ASSERT_TRUE(Trees.Both([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(To.data(), Size); }));
      }
      Model.insert(std::find(Model.begin(), Model.end(), std::pair(6, 5)), std::pair(0, 400));
    } else {
      ASSERT_TRUE(Trees.Both([&](TCvxBPlusTree& T) { return T.Delete(Own.data(), Size); }));
    }
    Model.erase(std::find(Model.begin(), Model.end(), std::pair(0, 5)));
    ASSERT_NO_FATAL_FAILURE(ExpectValuesInOrder(Trees.Tree, Model));
    ASSERT_NO_FATAL_FAILURE(Trees.ExpectSameFiles());
  }
}

// Items alike under the order with one record number (the tree admits equal
// items), each next to its twin of other bytes, deleted in runs by the
// bytes of the first: a delete takes the last equal item, so the twin goes
// first, also where the item sits at the place of the leaf's last change.
TEST(BPlusTreeKeptLeavesTest, ADeleteAtTheKeptPlaceTakesTheLastEqualItem) {
  TKeptAndFresh Trees;
  std::mt19937 Rng(21);
  std::vector<std::pair<int32_t, int32_t>> Model;  // (value, record number) in the tree's order
  const auto Place = [&](int32_t Value, int32_t RecordNo) {
    return std::upper_bound(Model.begin(), Model.end(), std::pair(Value, RecordNo), [](const auto& A, const auto& B) {
      return std::pair(A.first / 2, A.second) < std::pair(B.first / 2, B.second);
    });
  };
  std::vector<int32_t> Values{0}, Twins{-1};  // by record number, from 1; -1: no twin
  for (int32_t R = 1; R <= 700; ++R) {
    const auto Value = static_cast<int32_t>(Rng() % 7), Twin = Rng() % 3 == 0 ? Value ^ 1 : -1;
    Values.push_back(Value);
    Twins.push_back(Twin);
    for (const int32_t V : {Value, Twin}) {
      if (V < 0) continue;
      const auto Item = TiedItem(V, R);
      Trees.Both([&](TCvxBPlusTree& T) { return T.Insert(Item.data(), static_cast<uint16_t>(Item.size())); });
      Model.insert(Place(V, R), std::pair(V, R));
    }
  }
  const auto Delete = [&](int32_t R) {
    const auto Item = TiedItem(Values[R], R);
    const auto Size = static_cast<uint16_t>(Item.size());
    for (int Times = Twins[R] < 0 ? 1 : 2; Times > 0; --Times) {
      ASSERT_TRUE(Trees.Both([&](TCvxBPlusTree& T) { return T.Delete(Item.data(), Size); })) << R;
      Model.erase(std::prev(Place(Values[R], R)));
    }
  };
  for (int32_t From : {40, 300, 520})
    for (int32_t R = From; R < From + 120; ++R) ASSERT_NO_FATAL_FAILURE(Delete(R));
  // With the twins of the rows never deleted gone too, the order is strict.
  for (int32_t R = 1; R < static_cast<int32_t>(Values.size()); ++R)
    if (Twins[R] >= 0 && std::find(Model.begin(), Model.end(), std::pair(Twins[R], R)) != Model.end()) {
      const auto Twin = TiedItem(Twins[R], R);
      ASSERT_TRUE(Trees.Both([&](TCvxBPlusTree& T) { return T.Delete(Twin.data(), static_cast<uint16_t>(Twin.size())); }));
      Model.erase(std::prev(Place(Twins[R], R)));
    }
  ASSERT_NO_FATAL_FAILURE(ExpectValuesInOrder(Trees.Tree, Model));
  ASSERT_NO_FATAL_FAILURE(Trees.ExpectSameFiles());
}

// Values 2k and 2k + 1 sort alike though their bytes and sizes differ, so
// that a kept leaf's bound is often an item of another value that ties with
// a changed one under the order, its place told by the numbers alone. Items
// of one value come in bursts with numbers above and below the others held,
// so that a value's run ends and starts inside leaves and at their bounds;
// inserts, deletes and moves to another number, on small pages that split
// and merge, must answer as the model and write the bytes of a tree that
// finds every leaf from the root.
TEST(BPlusTreeKeptLeavesTest, ValuesTiedUnderTheOrderFindTheirLeavesByTheNumbers) {
  TKeptAndFresh Trees;
  std::mt19937 Rng(31);
  std::map<std::pair<int32_t, int32_t>, int32_t> Model;  // (value / 2, record number) -> value
  const auto Change = [&](auto&& Step) { return Trees.Both(Step); };
  int32_t Value = 0, Near = 0;
  for (int Step = 0; Step < 9000; ++Step) {
    if (Rng() % 24 == 0) {
      Value = static_cast<int32_t>(Rng() % 6);
      Near = static_cast<int32_t>(Rng() % 2000);
    }
    const int32_t RecordNo = Near + static_cast<int32_t>(Rng() % 200);
    const auto Key = std::pair(Value / 2, RecordNo);
    const auto Held = Model.find(Key);
    const unsigned Kind = Rng() % 20;
    if (Held == Model.end()) {
      if (Kind >= (Step < 5000 ? 15u : 9u)) continue;
      const auto Item = TiedItem(Value, RecordNo);
      ASSERT_TRUE(Change([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(Item.data(), static_cast<uint16_t>(Item.size())); }))
          << "step " << Step;
      Model.emplace(Key, Value);
    } else if (Kind < 14) {
      const auto Item = TiedItem(Held->second, RecordNo);
      ASSERT_TRUE(Change([&](TCvxBPlusTree& T) { return T.Delete(Item.data(), static_cast<uint16_t>(Item.size())); }))
          << "step " << Step;
      Model.erase(Held);
    } else {
      const int32_t To = Near + static_cast<int32_t>(Rng() % 200);
      if (Model.count(std::pair(Key.first, To))) continue;
      const int32_t Moved = Held->second;
      const auto From = TiedItem(Moved, RecordNo), New = TiedItem(Moved, To);
      const auto Size = static_cast<uint16_t>(New.size());
      const auto Done = Change([&](TCvxBPlusTree& T) { return T.ReplaceOrDelete(From.data(), New.data(), Size); });
      ASSERT_NE(Done, TCvxTreeBase::trNothing) << "step " << Step;
      if (Done == TCvxTreeBase::trDeleted) {
        ASSERT_TRUE(Change([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(New.data(), Size); })) << "step " << Step;
      }
      Model.erase(Held);
      Model.emplace(std::pair(Key.first, To), Moved);
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectValuesInOrder(Trees.Tree, Model));
  ASSERT_NO_FATAL_FAILURE(Trees.ExpectSameFiles());
}

// Twins alike under the order with one record number, the first of other
// bytes than the second, and runs of rows deleted in turn, so that each
// value's delete meets its own place in the leaf after other values changed
// it: a delete by the first's bytes takes the last equal item, the twin, and
// leaves the first, where its value's place holds it too.
TEST(BPlusTreeKeptLeavesTest, DeletesOfValuesTakingTurnsTakeTheLastEqualItem) {
  TKeptAndFresh Trees;
  std::mt19937 Rng(51);
  std::vector<int32_t> Values{0};
  std::vector<bool> Twinned{false};
  // Few rows per value, so that one leaf holds the runs of several.
  for (int32_t R = 1; R <= 400; ++R) {
    const auto Value = static_cast<int32_t>(Rng() % 60);
    Values.push_back(Value);
    Twinned.push_back(Rng() % 2 == 0);
    for (const int32_t V : {Value, Value ^ 1}) {
      const auto Item = TiedItem(V, R);
      Trees.Both([&](TCvxBPlusTree& T) { return T.Insert(Item.data(), static_cast<uint16_t>(Item.size())); });
      if (!Twinned.back()) break;
    }
  }
  std::vector<uint8_t> Found(64);
  for (int32_t From : {20, 150, 280})
    for (int32_t R = From; R < From + 100; ++R) {
      const auto Item = TiedItem(Values[R], R);
      const auto Size = static_cast<uint16_t>(Item.size());
      ASSERT_TRUE(Trees.Both([&](TCvxBPlusTree& T) { return T.Delete(Item.data(), Size); })) << R;
      if (!Twinned[R]) continue;
      ASSERT_EQ(Trees.Tree.Find(Item.data(), Found.data(), 64), 0) << R;
      ASSERT_EQ(std::vector<uint8_t>(Found.begin(), Found.begin() + Size), Item) << R;
      ASSERT_TRUE(Trees.Both([&](TCvxBPlusTree& T) { return T.Delete(Item.data(), Size); })) << R;
    }
  ASSERT_NO_FATAL_FAILURE(Trees.ExpectSameFiles());
}

// Values taking turns at appends with rising record numbers, as a category
// column's rows come, more of them than there are places a leaf keeps, so
// that the runs of several values end inside one leaf and each append meets
// its value's place after other values changed the leaf. Values 2k and
// 2k + 1 sort alike, so that the item after a run's last one may be of the
// other value with a number in between; some appends take numbers below all
// held, twins alike under the order are refused, bursts of deletes and of
// moves to numbers below all held merge leaves, and now and then a second
// tree object on the same file makes the change between two calls. Answers,
// item counts, the scanned order and the file's bytes match the model and a
// tree that finds every leaf from the root.
TEST(BPlusTreeKeptLeavesTest, ValuesEndingTheirRunsInOneLeafFindTheirOwnPlaces) {
  struct TCase {
    int32_t Values;
    int32_t Rows;
    unsigned OtherEvery;  // 0: the kept tree makes every change
  };
  for (const TCase& Case : {TCase{5, 2500, 0}, TCase{12, 3000, 7}, TCase{29, 4000, 29}, TCase{60, 3000, 0}}) {
    SCOPED_TRACE(Case.Values);
    TKeptAndFresh Trees;
    TCvxBPlusTree Other(*Trees.Kept, 6, kOffset, LessByTiedValue);
    Other.Open(nullptr);
    Other.SetRecordNoTies(true);
    std::mt19937 Rng(static_cast<unsigned>(Case.Values) + 100);
    std::map<std::pair<int32_t, int32_t>, int32_t> Model;  // (value / 2, record number) -> value
    const auto Change = [&](auto&& Step) {
      const bool ByOther = Case.OtherEvery != 0 && Rng() % Case.OtherEvery == 0;
      return Trees.BothBy(ByOther ? Other : Trees.Tree, Step);
    };
    int32_t Next = 5000, Low = 4999;
    const auto Insert = [&](int32_t Value, int32_t RecordNo) {
      const auto Item = TiedItem(Value, RecordNo);
      ASSERT_TRUE(Change([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(Item.data(), static_cast<uint16_t>(Item.size())); }))
          << RecordNo;
      Model.emplace(std::pair(Value / 2, RecordNo), Value);
    };
    for (int32_t Row = 0; Row < Case.Rows; ++Row) {
      const int32_t Value = Row % Case.Values;
      const int32_t RecordNo = Rng() % 6 == 0 ? Low-- : Next++;
      ASSERT_NO_FATAL_FAILURE(Insert(Value, RecordNo));
      if (Rng() % 10 == 0) {
        const auto Twin = TiedItem(Value ^ 1, RecordNo);
        ASSERT_FALSE(Change([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(Twin.data(), static_cast<uint16_t>(Twin.size())); }))
            << RecordNo;
      }
      if (Row % 97 == 96) {
        for (int I = 0, Burst = 1 + static_cast<int>(Rng() % 40); I < Burst && Model.size() > 1; ++I) {
          const auto Held = std::next(Model.begin(), static_cast<std::ptrdiff_t>(Rng() % Model.size()));
          const auto Item = TiedItem(Held->second, Held->first.second);
          const auto Size = static_cast<uint16_t>(Item.size());
          if (I % 3 != 2) {
            ASSERT_TRUE(Change([&](TCvxBPlusTree& T) { return T.Delete(Item.data(), Size); })) << Held->first.second;
            Model.erase(Held);
            continue;
          }
          const int32_t Moved = Held->second, To = Low--;
          const auto New = TiedItem(Moved, To);
          const auto Done = Change([&](TCvxBPlusTree& T) { return T.ReplaceOrDelete(Item.data(), New.data(), Size); });
          ASSERT_NE(Done, TCvxTreeBase::trNothing) << Held->first.second;
          Model.erase(Held);
          if (Done == TCvxTreeBase::trDeleted)
            ASSERT_NO_FATAL_FAILURE(Insert(Moved, To));
          else
            Model.emplace(std::pair(Moved / 2, To), Moved);
        }
      }
      ASSERT_EQ(Trees.Tree.ItemCount(), static_cast<int32_t>(Model.size())) << Row;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectValuesInOrder(Trees.Tree, Model));
    Other.Close();
    ASSERT_NO_FATAL_FAILURE(Trees.ExpectSameFiles());
  }
}

}  // namespace

namespace {

// An order whose prepared comparison reads what its last preparation took
// from the compare parameter into state that several trees share, as the
// indexes of one table share their table's order: values 2k and 2k + 1
// alike, ascending or descending, ties by the record number. The general
// comparison reads the direction from the parameter itself.
struct TSharedDirection {
  bool Descending = false;
};

bool TiedLessIn(bool Descending, const void* X, const void* Y) {
  const int32_t A = TkqMemory::ReadInt32(X, 4) / 2, B = TkqMemory::ReadInt32(Y, 4) / 2;
  if (A != B) return Descending ? B < A : A < B;
  return TkqMemory::ReadInt32(X, 0) < TkqMemory::ReadInt32(Y, 0);
}

TVglFun SharedTiedOrder(std::shared_ptr<TSharedDirection> Shared) {
  TCvxBoundLess Order;
  Order.Fn = [](void*, const void* X, const void* Y, const void* Z, uint16_t, bool&) {
    return TiedLessIn(*static_cast<const bool*>(Z), X, Y);
  };
  Order.Prepare = [](void* State, const void* Z) -> TCvxBoundLess::TFn {
    static_cast<TSharedDirection*>(State)->Descending = *static_cast<const bool*>(Z);
    return [](void* State, const void* X, const void* Y, const void*, uint16_t, bool&) {
      return TiedLessIn(static_cast<TSharedDirection*>(State)->Descending, X, Y);
    };
  };
  Order.State = std::move(Shared);
  return Order;
}

}  // namespace

// Three trees with record-number ties share one prepared order: two objects
// of one storage in ascending order and a third on another storage in
// descending order, taking turns at every step (inserts unless held,
// deletes, moves to another number, bursts of one value above and below the
// numbers held, on small pages that split and merge). Each comparison must
// use the order as prepared for its own tree, also where a change needs
// none before the other trees prepare theirs; every item count, answer and
// scanned order matches the models.
TEST(BPlusTreeKeptLeavesTest, TreesSharingOnePreparedOrderKeepTheirOwnOrders) {
  static const bool kAscending = false;
  static const bool kDescending = true;
  auto Shared = std::make_shared<TSharedDirection>();
  TTestFolder Folder;
  auto UpStorage = Folder.NewStorage(u"up.cvxi", kPageSize);
  auto DownStorage = Folder.NewStorage(u"down.cvxi", kPageSize);
  TCvxBPlusTree Mine(*UpStorage, 6, kOffset, SharedTiedOrder(Shared));
  Mine.New(kPageSize, &kAscending);
  TCvxBPlusTree Other(*UpStorage, 6, kOffset, SharedTiedOrder(Shared));
  Other.Open(&kAscending);
  TCvxBPlusTree Down(*DownStorage, 6, kOffset, SharedTiedOrder(Shared));
  Down.New(kPageSize, &kDescending);
  for (TCvxBPlusTree* T : {&Mine, &Other, &Down}) T->SetRecordNoTies(true);
  // (value / 2 in the tree's direction, record number) -> value, per storage.
  std::map<std::pair<int32_t, int32_t>, int32_t> UpModel, DownModel;
  std::mt19937 Rng(41);
  int32_t Value = 0, Near = 0;
  for (int Step = 0; Step < 12000; ++Step) {
    if (Rng() % 24 == 0) {
      Value = static_cast<int32_t>(Rng() % 8);
      Near = static_cast<int32_t>(Rng() % 2000);
    }
    const unsigned Pick = Rng() % 3;
    TCvxBPlusTree& Tree = Pick == 0 ? Mine : Pick == 1 ? Other : Down;
    auto& Model = Pick == 2 ? DownModel : UpModel;
    const int32_t Sign = Pick == 2 ? -1 : 1;
    const int32_t RecordNo = Near + static_cast<int32_t>(Rng() % 200);
    const auto Key = std::pair(Sign * (Value / 2), RecordNo);
    const auto Held = Model.find(Key);
    const unsigned Kind = Rng() % 20;
    if (Held == Model.end()) {
      if (Kind >= (Step < 7000 ? 15u : 9u)) continue;
      const auto Item = TiedItem(Value, RecordNo);
      ASSERT_TRUE(Tree.InsertUnlessHeld(Item.data(), static_cast<uint16_t>(Item.size()))) << "step " << Step;
      Model.emplace(Key, Value);
    } else if (Kind < 6) {
      // An item alike under the order with other bytes is held already.
      const auto Twin = TiedItem(Held->second ^ 1, RecordNo);
      ASSERT_FALSE(Tree.InsertUnlessHeld(Twin.data(), static_cast<uint16_t>(Twin.size()))) << "step " << Step;
    } else if (Kind < 14) {
      const auto Item = TiedItem(Held->second, RecordNo);
      ASSERT_TRUE(Tree.Delete(Item.data(), static_cast<uint16_t>(Item.size()))) << "step " << Step;
      Model.erase(Held);
    } else {
      const int32_t To = Near + static_cast<int32_t>(Rng() % 200);
      if (Model.count(std::pair(Key.first, To))) continue;
      const int32_t Moved = Held->second;
      const auto From = TiedItem(Moved, RecordNo), New = TiedItem(Moved, To);
      const auto Size = static_cast<uint16_t>(New.size());
      const auto Done = Tree.ReplaceOrDelete(From.data(), New.data(), Size);
      ASSERT_NE(Done, TCvxTreeBase::trNothing) << "step " << Step;
      if (Done == TCvxTreeBase::trDeleted) {
        ASSERT_TRUE(Tree.InsertUnlessHeld(New.data(), Size)) << "step " << Step;
      }
      Model.erase(Held);
      Model.emplace(std::pair(Key.first, To), Moved);
    }
    ASSERT_EQ(Tree.ItemCount(), static_cast<int32_t>(Model.size())) << "step " << Step;
  }
  for (auto* Case : {&UpModel, &DownModel}) {
    TCvxBPlusTree& Tree = Case == &UpModel ? Mine : Down;
    std::vector<std::pair<int32_t, int32_t>> InOrder;
    for (const auto& [Key, V] : *Case) InOrder.emplace_back(V, Key.second);
    ASSERT_NO_FATAL_FAILURE(ExpectInOrder(Tree, InOrder, [](const uint8_t* Item) {
      return std::pair(TkqMemory::ReadInt32(Item, 4), TkqMemory::ReadInt32(Item, 0));
    }));
  }
  Down.Close();
  Other.Close();
  Mine.Close();
  DownStorage->Close();
  UpStorage->Close();
}

// Appends with rising record numbers, the values taking turns as a category
// column's rows come: each value's run ends at the end of a leaf now and
// then (its next append lies past the leaf's last item, the separator after
// the leaf bounds it) and the greatest value's run ends the tree's last leaf,
// whose range has no upper end; bursts of deletes at the end merge the last
// leaves and deletes in the middle merge others. Answers, scanned order and
// the file's bytes match the model and a tree that finds every leaf from the
// root.
TEST(BPlusTreeKeptLeavesTest, AppendsPastALeafsLastItemFindTheLeafByItsBound) {
  struct TCase {
    int32_t Values;
    int32_t Rows;
    int DeleteEvery;
  };
  for (const TCase& Case : {TCase{1, 2500, 0}, TCase{3, 2500, 97}, TCase{29, 3000, 61}, TCase{2, 2000, 13}}) {
    SCOPED_TRACE(Case.Values);
    TKeptAndFresh Trees;
    std::mt19937 Rng(static_cast<unsigned>(Case.Values));
    std::map<std::pair<int32_t, int32_t>, int32_t> Model;  // (value / 2, record number) -> value
    std::vector<int32_t> Held;                              // record numbers in the tree, rising
    const auto Delete = [&](size_t At) {
      const int32_t RecordNo = Held[At];
      const auto Key = std::find_if(Model.begin(), Model.end(), [&](const auto& E) { return E.first.second == RecordNo; });
      const auto Item = TiedItem(Key->second, RecordNo);
      ASSERT_TRUE(Trees.Both([&](TCvxBPlusTree& T) { return T.Delete(Item.data(), static_cast<uint16_t>(Item.size())); }))
          << RecordNo;
      Model.erase(Key);
      Held.erase(Held.begin() + static_cast<std::ptrdiff_t>(At));
    };
    for (int32_t R = 1; R <= Case.Rows; ++R) {
      // Values 2k and 2k + 1 sort alike; the cycle runs down and up.
      const int32_t Turn = R % (2 * Case.Values);
      const int32_t Value = Turn < Case.Values ? Turn : 2 * Case.Values - 1 - Turn;
      const auto Item = TiedItem(Value, R);
      ASSERT_TRUE(Trees.Both([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(Item.data(), static_cast<uint16_t>(Item.size())); }))
          << R;
      Model.emplace(std::pair(Value / 2, R), Value);
      Held.push_back(R);
      if (Case.DeleteEvery == 0 || R % Case.DeleteEvery != 0) continue;
      const size_t Burst = 1 + Rng() % 40;
      for (size_t I = 0; I < Burst && Held.size() > 1; ++I) ASSERT_NO_FATAL_FAILURE(Delete(Held.size() - 1));
      const size_t From = Rng() % Held.size();
      for (size_t I = 0; I < Burst / 2 && From < Held.size(); ++I) ASSERT_NO_FATAL_FAILURE(Delete(From));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectValuesInOrder(Trees.Tree, Model));
    ASSERT_NO_FATAL_FAILURE(Trees.ExpectSameFiles());
  }
}

namespace {

// A key moved to another record number by ReplaceOrDelete, with the insert
// after it where the tree answers trDeleted (as the index file makes them),
// against a tree opened fresh for each call that deletes the old key and
// then inserts the new one: both must answer alike and write the same bytes.
// Values of a few classes take turns at appends, values 2k and 2k + 1 sorting
// alike; moves go to numbers just below the old one (the old and new places
// in one leaf), anywhere (neighbour and other leaves) or above it, in bursts
// with deletes that merge leaves between appends that split them, and where
// a number is taken by an item alike under the order the new key is held;
// now and then a second tree object on the same file makes the change.
TEST(BPlusTreeKeptLeavesTest, AMoveInsideOneLeafWritesWhatItsDeleteAndInsertWrite) {
  struct TCase {
    int32_t Values;
    unsigned OtherEvery;  // 0: the kept tree makes every change
  };
  for (const TCase& Case : {TCase{2, 0}, TCase{6, 5}, TCase{29, 0}, TCase{29, 3}}) {
    SCOPED_TRACE(Case.Values);
    TKeptAndFresh Trees;
    TCvxBPlusTree Other(*Trees.Kept, 6, kOffset, LessByTiedValue);
    Other.Open(nullptr);
    Other.SetRecordNoTies(true);
    std::mt19937 Rng(static_cast<unsigned>(Case.Values * 10 + Case.OtherEvery) + 300);
    std::map<std::pair<int32_t, int32_t>, int32_t> Model;  // (value / 2, record number) -> value
    const auto Mine = [&]() -> TCvxBPlusTree& {
      return Case.OtherEvery != 0 && Rng() % Case.OtherEvery == 0 ? Other : Trees.Tree;
    };
    const auto Fresh = [&](auto&& Call) {
      TCvxBPlusTree Once(*Trees.Fresh, 6, kOffset, LessByTiedValue);
      Once.Open(nullptr);
      Once.SetRecordNoTies(true);
      const auto Done = Call(Once);
      Once.Close();
      return Done;
    };
    int Moves = 0, Held = 0;
    int32_t Next = 1;
    // Deletes a random key, or moves it to another number.
    const auto DeleteOrMove = [&](bool Delete) {
      const auto From = std::next(Model.begin(), static_cast<std::ptrdiff_t>(Rng() % Model.size()));
      const int32_t Value = From->second, FromNo = From->first.second;
      const auto Old = TiedItem(Value, FromNo);
      const auto Size = static_cast<uint16_t>(Old.size());
      if (Delete) {
        ASSERT_TRUE(Mine().Delete(Old.data(), Size));
        ASSERT_TRUE(Fresh([&](TCvxBPlusTree& T) { return T.Delete(Old.data(), Size); }));
        Model.erase(From);
        return;
      }
      const unsigned Where = Rng() % 4;
      const int32_t ToNo = Where < 2 ? FromNo - 1 - static_cast<int32_t>(Rng() % 6)
                           : Where == 2 ? 1 + static_cast<int32_t>(Rng() % static_cast<uint32_t>(Next - 1))
                                        : std::min(Next - 1, FromNo + 1 + static_cast<int32_t>(Rng() % 6));
      const auto New = TiedItem(Value, ToNo);
      // Another item of the class between the two numbers sorts between
      // the two keys: no overwrite in place can make the move, which the
      // tree made so far by a delete and then an insert.
      auto Low = Model.upper_bound(std::pair(Value / 2, std::min(FromNo, ToNo)));
      if (Low != Model.end() && Low->first.second == FromNo) ++Low;
      const bool Between =
          Low != Model.end() && Low->first.first == Value / 2 && Low->first.second < std::max(FromNo, ToNo);
      TCvxBPlusTree& Tree = Mine();
      const auto Done = Tree.ReplaceOrDelete(Old.data(), New.data(), Size);
      ASSERT_NE(Done, TCvxTreeBase::trNothing) << FromNo;
      const bool Added = Done == TCvxTreeBase::trReplaced || Tree.InsertUnlessHeld(New.data(), Size);
      if (Between) {
        ASSERT_TRUE(Fresh([&](TCvxBPlusTree& T) { return T.Delete(Old.data(), Size); }));
        ASSERT_EQ(Fresh([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(New.data(), Size); }), Added) << ToNo;
      } else {
        const auto Again = Fresh([&](TCvxBPlusTree& T) { return T.ReplaceOrDelete(Old.data(), New.data(), Size); });
        ASSERT_NE(Again, TCvxTreeBase::trNothing) << FromNo;
        ASSERT_EQ(Again == TCvxTreeBase::trReplaced ||
                      Fresh([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(New.data(), Size); }),
                  Added)
            << ToNo;
      }
      Moves += Done == TCvxTreeBase::trReplaced && Between ? 1 : 0;
      Held += Added ? 0 : 1;
      Model.erase(From);
      if (Added) Model.emplace(std::pair(Value / 2, ToNo), Value);
    };
    for (int32_t Row = 0; Row < 3000; ++Row) {
      const auto Item = TiedItem(Row % Case.Values, Next++);
      const auto Size = static_cast<uint16_t>(Item.size());
      ASSERT_TRUE(Mine().InsertUnlessHeld(Item.data(), Size));
      ASSERT_TRUE(Fresh([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(Item.data(), Size); }));
      Model.emplace(std::pair((Row % Case.Values) / 2, Next - 1), Row % Case.Values);
      if (Row % 61 != 60) continue;
      for (int I = 0, Burst = 1 + static_cast<int>(Rng() % 50); I < Burst && Model.size() > 1; ++I)
        ASSERT_NO_FATAL_FAILURE(DeleteOrMove(I % 4 == 3));
      ASSERT_EQ(Trees.Tree.ItemCount(), static_cast<int32_t>(Model.size())) << Row;
    }
    // The tree's last leaf shrinks from its end while its keys move below
    // the key before them: the delete that takes it below its fill limit
    // and merges it into the leaf before it comes with a move too.
    for (int Round = 0; Round < 1500 && Model.size() > 3; ++Round) {
      const auto Last = std::prev(Model.end());
      const auto Moved = std::prev(Last), Before = std::prev(Moved);
      if (Round % 3 == 0 || Moved->first.first != Last->first.first || Before->first.first != Moved->first.first) {
        const auto Old = TiedItem(Last->second, Last->first.second);
        const auto Size = static_cast<uint16_t>(Old.size());
        ASSERT_TRUE(Mine().Delete(Old.data(), Size));
        ASSERT_TRUE(Fresh([&](TCvxBPlusTree& T) { return T.Delete(Old.data(), Size); }));
        Model.erase(Last);
        continue;
      }
      const auto Old = TiedItem(Moved->second, Moved->first.second);
      const auto New = TiedItem(Moved->second, Before->first.second - 1);
      const auto Size = static_cast<uint16_t>(Old.size());
      TCvxBPlusTree& Tree = Mine();
      const auto Done = Tree.ReplaceOrDelete(Old.data(), New.data(), Size);
      ASSERT_NE(Done, TCvxTreeBase::trNothing);
      const bool Added = Done == TCvxTreeBase::trReplaced || Tree.InsertUnlessHeld(New.data(), Size);
      ASSERT_TRUE(Fresh([&](TCvxBPlusTree& T) { return T.Delete(Old.data(), Size); }));
      ASSERT_EQ(Fresh([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(New.data(), Size); }), Added);
      const int32_t Value = Moved->second, ToNo = Before->first.second - 1;
      Model.erase(Moved);
      if (Added) Model.emplace(std::pair(Value / 2, ToNo), Value);
    }
    // The tree shrinks: leaves merge while keys move.
    while (Model.size() > 40) {
      ASSERT_NO_FATAL_FAILURE(DeleteOrMove(Rng() % 3 != 0));
      ASSERT_EQ(Trees.Tree.ItemCount(), static_cast<int32_t>(Model.size()));
    }
    EXPECT_GT(Moves, 40);
    EXPECT_GT(Held, 5);
    ASSERT_NO_FATAL_FAILURE(ExpectValuesInOrder(Trees.Tree, Model));
    Other.Close();
    ASSERT_NO_FATAL_FAILURE(Trees.ExpectSameFiles());
  }
}

// A DELETE's changes of a category index, as the table makes them: the
// deleted record's key goes, then the last record takes the freed number, its
// key moved by ReplaceOrDelete and, where that only deleted it, put in again
// by InsertUnlessHeld. Values take turns; 2k and 2k + 1 sort alike though
// their bytes differ, and deletes by a number no item has or by the bytes of
// the twin value come between. The deleted rows lie inside the runs of their
// values, or at the end, where the last leaves shrink and merge while their
// keys move within one leaf; now and then another tree object on the file
// makes the call. With no cache room every page not pinned is read again.
// Each read of the run fails in turn: the tree then takes its changes back, as
// the table's undo does, and must hold what was flushed; a run the failure
// missed answers as the clean run. The run made at last without a failure
// writes the bytes of trees opened fresh for each call.
class BPlusTreeDeleteChangesTest : public ::testing::Test {
 public:
  void SetUp() override {
    FileSystem.SetBaseDirectory(Folder.Dir());
    Manager.RegisterClient(1, 0);
  }
  void TearDown() override { Manager.UnregisterClient(1, 0); }
  std::unique_ptr<TCvxClientStorage> NewStorage(const std::u16string& Name) {
    auto Storage = std::make_unique<TCvxClientStorage>(Manager, FileSystem, 1, nullptr);
    Storage->SetName(Name);
    Storage->SetPageSize(kPageSize);
    Storage->NewStorage();
    return Storage;
  }
  TTempFolder Folder{"bplusdelete"};
  TFaultFileSystem FileSystem;
  TCvxPageManager Manager;
};

// A move as the index file makes it, in one call of one tree object: Owing
// (the kept trees), the delete leaves the header's item count to the insert
// and the count is settled after it, also where it fails; otherwise as
// before. The answer tells what was done.
int MoveAsTheIndexFile(TCvxBPlusTree& T, bool Owing, const std::vector<uint8_t>& From, const std::vector<uint8_t>& To) {
  const auto Size = static_cast<uint16_t>(To.size());
  try {
    const auto Done = Owing ? T.ReplaceOrDeleteBeforeInsert(From.data(), To.data(), Size)
                            : T.ReplaceOrDelete(From.data(), To.data(), Size);
    if (Done != TCvxTreeBase::trDeleted) return Done;
    const bool Inserted = T.InsertUnlessHeld(To.data(), Size);
    if (Owing) T.SettleItemCount();
    return 10 + Inserted;
  } catch (const std::exception&) {
    if (Owing) try {
        T.SettleItemCount();
      } catch (const std::exception&) {
      }
    throw;
  }
}

// The run of the tests below; AsTheIndexFile: each move made by
// MoveAsTheIndexFile, and after every failure the count the kept file
// stores, as another tree object reads it, is the one the kept tree goes on
// from, and after the undo the flushed one.
void RunDeleteChanges(BPlusTreeDeleteChangesTest& F, bool AsTheIndexFile) {
  auto& FileSystem = F.FileSystem;
  const TTempFolder& Folder = F.Folder;
  const auto NewStorage = [&](const std::u16string& Name) { return F.NewStorage(Name); };
  struct TCase {
    int32_t Values, Rows, From, Deletes;
    unsigned OtherEvery;  // 0: the kept tree makes every call
  };
  // Files of more tiles than the tree pins for its kept leaves.
  for (const TCase& Case :
       {TCase{2, 20000, 9000, 60, 0}, TCase{29, 40000, 20000, 70, 4}, TCase{29, 30000, 29910, 90, 0}}) {
    SCOPED_TRACE(Case.Values * 10000 + Case.From);
    auto Kept = NewStorage(u"kept.ind"), Fresh = NewStorage(u"fresh.ind");
    TCvxBPlusTree Tree(*Kept, 6, kOffset, LessByTiedValue), Other(*Kept, 6, kOffset, LessByTiedValue);
    Tree.New(kPageSize, nullptr);
    Tree.SetRecordNoTies(true);
    Other.Open(nullptr);
    Other.SetRecordNoTies(true);
    {
      TCvxBPlusTree Made(*Fresh, 6, kOffset, LessByTiedValue);
      Made.New(kPageSize, nullptr);
      Made.Close();
    }
    const auto OnFresh = [&](auto&& Call) {
      TCvxBPlusTree Once(*Fresh, 6, kOffset, LessByTiedValue);
      Once.Open(nullptr);
      Once.SetRecordNoTies(true);
      const int Done = static_cast<int>(Call(Once));
      Once.Close();
      return Done;
    };
    std::vector<int32_t> Values{-1};  // by record number, from 1
    for (int32_t R = 1; R <= Case.Rows; ++R) {
      const int32_t Value = R % 5 == 0 ? (R % Case.Values) ^ 1 : R % Case.Values;
      const auto Item = TiedItem(Value, R);
      const auto Size = static_cast<uint16_t>(Item.size());
      ASSERT_TRUE(Tree.InsertUnlessHeld(Item.data(), Size));
      ASSERT_TRUE(OnFresh([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(Item.data(), Size); }));
      Values.push_back(Value);
    }
    Tree.Flush();
    Fresh->Flush();
    // The pages cached so far go: from here on they are read from the file.
    Tree.Update();
    Other.Update();
    std::vector<std::pair<int32_t, int32_t>> Flushed;
    for (int32_t R = 1; R <= Case.Rows; ++R) Flushed.emplace_back(Values[R], R);
    std::sort(Flushed.begin(), Flushed.end(), [](const auto& A, const auto& B) {
      return std::pair(A.first / 2, A.second) < std::pair(B.first / 2, B.second);
    });
    // One run of the DELETE's calls through On, every answer noted; Left
    // takes the records' values after it.
    std::vector<int32_t> Left;
    const auto Work = [&](auto&& On) {
      std::vector<int> Answers;
      std::vector<int32_t> V = Values;
      for (int32_t I = 0, R = Case.From; I < Case.Deletes && R < static_cast<int32_t>(V.size()); ++I, ++R) {
        const int32_t Last = static_cast<int32_t>(V.size()) - 1;
        if (I % 5 == 2) {
          const auto Absent = I % 10 == 2 ? TiedItem(V[R], Case.Rows + 1 + I) : TiedItem(V[R] ^ 1, R);
          const auto Size = static_cast<uint16_t>(Absent.size());
          Answers.push_back(On([&](TCvxBPlusTree& T) { return T.Delete(Absent.data(), Size); }));
          if (I % 10 != 2) {
            // The twin's bytes took the row's own item, as an equal one.
            V[R] = -1;
          }
        }
        if (V[R] >= 0) {
          const auto Gone = TiedItem(V[R], R);
          const auto GoneSize = static_cast<uint16_t>(Gone.size());
          Answers.push_back(On([&](TCvxBPlusTree& T) { return T.Delete(Gone.data(), GoneSize); }));
        }
        if (R != Last && AsTheIndexFile) {
          const auto From = TiedItem(V[Last], Last), To = TiedItem(V[Last], R);
          Answers.push_back(On([&](TCvxBPlusTree& T) {
            return MoveAsTheIndexFile(T, &T == &Tree || &T == &Other, From, To);
          }));
          V[R] = V[Last];
        } else if (R != Last) {
          const auto From = TiedItem(V[Last], Last), To = TiedItem(V[Last], R);
          const auto Size = static_cast<uint16_t>(To.size());
          const int Done = On([&](TCvxBPlusTree& T) { return T.ReplaceOrDelete(From.data(), To.data(), Size); });
          Answers.push_back(Done);
          if (Done == TCvxTreeBase::trDeleted)
            Answers.push_back(On([&](TCvxBPlusTree& T) { return T.InsertUnlessHeld(To.data(), Size); }));
          V[R] = V[Last];
        }
        V.pop_back();
      }
      Left = V;
      return Answers;
    };
    unsigned Turn = 0;
    const auto OnKept = [&](auto&& Call) {
      return static_cast<int>(Call(Case.OtherEvery != 0 && ++Turn % Case.OtherEvery == 0 ? Other : Tree));
    };
    // Takes the run back and checks the tree holds what was flushed.
    const auto TakeBack = [&]() {
      Tree.Undo();
      Other.Update();
      ASSERT_NO_FATAL_FAILURE(ExpectValuesInOrder(Tree, Flushed));
    };
    const std::vector<int> Clean = Work(OnFresh);
    Fresh->Flush();
    FileSystem.ResetCounts();
    Turn = 0;
    ASSERT_EQ(Work(OnKept), Clean);
    const int64_t Reads = FileSystem.Reads();
    ASSERT_GT(Reads, 5);
    ASSERT_NO_FATAL_FAILURE(TakeBack());
    int Met = 0;
    for (int64_t N = 1; N <= Reads; ++N) {
      SCOPED_TRACE(N);
      FileSystem.ResetCounts();
      FileSystem.FailRead(N);
      Turn = 0;
      std::vector<int> Answers;
      bool Raised = false;
      try {
        Answers = Work(OnKept);
      } catch (const std::exception&) {
        Raised = true;
      }
      FileSystem.ClearFaults();
      if (Raised)
        ++Met;
      else
        ASSERT_EQ(Answers, Clean);
      if (AsTheIndexFile) {
        TCvxBPlusTree Reader(*Kept, 6, kOffset, LessByTiedValue);
        Reader.Open(nullptr);
        ASSERT_EQ(Reader.ItemCount(), Tree.ItemCount());
        Reader.Close();
      }
      ASSERT_NO_FATAL_FAILURE(TakeBack());
      if (AsTheIndexFile) {
        ASSERT_EQ(Tree.ItemCount(), static_cast<int32_t>(Flushed.size()));
      }
    }
    EXPECT_GT(Met, Reads / 2);
    Turn = 0;
    ASSERT_EQ(Work(OnKept), Clean);
    std::vector<std::pair<int32_t, int32_t>> After;
    for (int32_t R = 1; R < static_cast<int32_t>(Left.size()); ++R) After.emplace_back(Left[R], R);
    std::sort(After.begin(), After.end(), [](const auto& A, const auto& B) {
      return std::pair(A.first / 2, A.second) < std::pair(B.first / 2, B.second);
    });
    ASSERT_NO_FATAL_FAILURE(ExpectValuesInOrder(Tree, After));
    Tree.Flush();
    Tree.Close();
    Other.Close();
    Kept->Close();
    Fresh->Close();
    std::ifstream A(Folder / "kept.ind", std::ios::binary), B(Folder / "fresh.ind", std::ios::binary);
    const std::vector<char> KeptBytes{std::istreambuf_iterator<char>(A), {}};
    const std::vector<char> FreshBytes{std::istreambuf_iterator<char>(B), {}};
    EXPECT_FALSE(KeptBytes.empty());
    EXPECT_TRUE(KeptBytes == FreshBytes);
    std::filesystem::remove(Folder / "kept.ind");
    std::filesystem::remove(Folder / "fresh.ind");
  }
}

TEST_F(BPlusTreeDeleteChangesTest, AReadFailingAtAnyCallLeavesTheFlushedTreeAndTheCleanRunWritesAsFreshTrees) {
  RunDeleteChanges(*this, false);
}

TEST_F(BPlusTreeDeleteChangesTest, MovesOwingTheCountToTheirInsertStoreTheItemsHeldAtAnyFailingRead) {
  RunDeleteChanges(*this, true);
}

// Deletes of two items of every three in the middle of a tree read from the
// file, of more tiles than the tree pins, empty leaves, which merge with
// their neighbours. Each read fails in turn: the tree the failed delete
// leaves, as another tree object on the storage reads it and as another
// process reads the file flushed then, counts the items it holds.
TEST_F(BPlusTreeDeleteChangesTest, ADeleteFailingAtAnyReadLeavesTheCountOfTheItemsHeld) {
  constexpr int32_t kItems = 20000, kFrom = 1000, kTo = 7000;
  const auto ItemOf = [](int32_t Key) { return MakeItem(Key, 12 + Key % 37); };
  {
    auto Storage = NewStorage(u"made.ind");
    TCvxBPlusTree Made(*Storage, 6, kOffset, LessByKey);
    Made.New(kPageSize, nullptr);
    for (int32_t Key = 1; Key <= kItems; ++Key) {
      const auto Item = ItemOf(Key);
      Made.Insert(Item.data(), static_cast<uint16_t>(Item.size()));
    }
    Made.Flush();
    Made.Close();
    Storage->Close();
  }
  const auto Run = [&](int64_t Failing) -> int64_t {
    SCOPED_TRACE("failing read " + std::to_string(Failing));
    std::filesystem::copy_file(Folder / "made.ind", Folder / "count.ind",
                               std::filesystem::copy_options::overwrite_existing);
    auto Storage = std::make_unique<TCvxClientStorage>(Manager, FileSystem, 1, nullptr);
    Storage->SetName(u"count.ind");
    Storage->SetPageSize(kPageSize);
    Storage->Open(false, false);
    TCvxBPlusTree Tree(*Storage, 6, kOffset, LessByKey), Other(*Storage, 6, kOffset, LessByKey);
    Tree.Open(nullptr);
    Other.Open(nullptr);
    FileSystem.ResetCounts();
    if (Failing > 0) FileSystem.FailRead(Failing);
    int32_t Deleted = 0;
    try {
      for (int32_t Key = kFrom; Key < kTo; ++Key) {
        if (Key % 3 == 0) continue;
        const auto Item = ItemOf(Key);
        EXPECT_TRUE(Tree.Delete(Item.data(), static_cast<uint16_t>(Item.size())));
        ++Deleted;
      }
    } catch (const std::exception&) {
      EXPECT_GT(Failing, 0);
    }
    const int64_t Reads = FileSystem.Reads();
    FileSystem.ClearFaults();
    const auto ExpectCountHeld = [&](TCvxBPlusTree& T, const char* Who) {
      int32_t Count = 0, Wrong = 0;
      T.Check(Count, Wrong);
      EXPECT_EQ(Wrong, 0) << Who;
      EXPECT_EQ(T.ItemCount(), Count) << Who;
      EXPECT_TRUE(Count == kItems - Deleted || Count == kItems - Deleted - 1) << Who << ": " << Count;
    };
    ExpectCountHeld(Other, "another tree object");
    Tree.Flush();
    Other.Close();
    Tree.Close();
    Storage->Close();
    TkqOSFileSystem Os;
    Os.SetBaseDirectory(Folder.Dir());
    TCvxPageManager Apart;
    TCvxClientStorage File(Apart, Os, 1, nullptr);
    File.SetName(u"count.ind");
    File.SetPageSize(kPageSize);
    File.Open(true, false);
    TCvxBPlusTree Reader(File, 6, kOffset, LessByKey);
    Reader.Open(nullptr);
    ExpectCountHeld(Reader, "another process");
    Reader.Close();
    File.Close();
    return Reads;
  };
  const int64_t Reads = Run(0);
  ASSERT_GT(Reads, 20);
  for (int64_t N = 1; N <= Reads && !::testing::Test::HasFailure(); ++N) Run(N);
}

}  // namespace
