// The classic B-tree under the delete patterns of statements: runs in one
// leaf and across leaves, rising and falling, a leaf emptied in any order,
// the whole tree, runs of one value's items (the value alike, the record
// number after it telling them apart), each beside moves of the greatest
// items, as the moves of the last records into the freed places make them,
// and beside deletes of a second tree object on the same storage.
// Small pages make the short leaves borrow and merge all the time; every
// change is checked against a model, the whole tree every few steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/CvxBTree.h"
#include "testing/CvxTreeTestStorage.h"

using namespace cvxtest;

namespace {

constexpr uint16_t kVersion = 4;
constexpr uint16_t kOffset = 6;
constexpr int32_t kPageSize = 256;
constexpr uint16_t kKeySize = 12;
constexpr int32_t kKeys = 1200;
// Items of one value: the key is value * kRun + number.
constexpr int32_t kRun = 60;

std::vector<uint8_t> VersionOf(int32_t Key, int Version, uint16_t KeySize = kKeySize) {
  auto Item = MakeItem(Key, KeySize);
  Item.back() = static_cast<uint8_t>(Version);
  return Item;
}

// What goes with each delete: nothing, an overwrite of the greatest item in
// its place, or a move of it to the key just deleted (a new item far below).
enum class TBeside { Nothing, Overwrite, MoveDown };

// What another tree object on the storage deletes: nothing, one of the
// greatest items now and then, or at every step the key half the key range
// above (below) the one just deleted, a run of its own elsewhere in the tree.
enum class TOther { Nothing, NowAndThen, OwnRun };

struct TPattern {
  const char* Name;
  // The keys deleted, in order.
  std::function<std::vector<int32_t>(std::mt19937&)> Keys;
  TBeside Beside;
  TOther Other;
};

std::vector<int32_t> Range(int32_t From, int32_t To) {
  std::vector<int32_t> Keys;
  for (int32_t K = From; From <= To ? K < To : K > To; K += From <= To ? 1 : -1) Keys.push_back(K);
  return Keys;
}

std::vector<int32_t> Shuffled(std::vector<int32_t> Keys, std::mt19937& Rng) {
  std::shuffle(Keys.begin(), Keys.end(), Rng);
  return Keys;
}

const TPattern kPatterns[] = {
    {"run rising in the first leaf", [](std::mt19937&) { return Range(0, 12); }, TBeside::Nothing, TOther::Nothing},
    {"run rising across leaves", [](std::mt19937&) { return Range(0, 500); }, TBeside::Nothing, TOther::Nothing},
    {"run falling across leaves", [](std::mt19937&) { return Range(kKeys - 1, kKeys - 501); }, TBeside::Nothing,
     TOther::Nothing},
    {"run rising in the middle", [](std::mt19937&) { return Range(400, 800); }, TBeside::Nothing, TOther::Nothing},
    {"leaves emptied in the middle in any order", [](std::mt19937& Rng) { return Shuffled(Range(500, 560), Rng); },
     TBeside::Nothing, TOther::Nothing},
    {"whole tree rising", [](std::mt19937&) { return Range(0, kKeys); }, TBeside::Nothing, TOther::Nothing},
    {"whole tree falling", [](std::mt19937&) { return Range(kKeys - 1, -1); }, TBeside::Nothing, TOther::Nothing},
    {"whole tree in any order", [](std::mt19937& Rng) { return Shuffled(Range(0, kKeys), Rng); }, TBeside::Nothing,
     TOther::Nothing},
    {"one value's items rising",
     [](std::mt19937&) { return Range(7 * kRun, 8 * kRun); }, TBeside::Nothing, TOther::Nothing},
    {"every value's first items, value after value",
     [](std::mt19937&) {
       std::vector<int32_t> Keys;
       for (int32_t No = 0; No < 8; ++No)
         for (int32_t Value = 0; Value < kKeys / kRun; ++Value) Keys.push_back(Value * kRun + No);
       return Keys;
     },
     TBeside::Overwrite, TOther::Nothing},
    {"run rising beside overwrites of the greatest item", [](std::mt19937&) { return Range(0, 500); },
     TBeside::Overwrite, TOther::Nothing},
    {"run rising in the middle beside overwrites of the greatest item",
     [](std::mt19937&) { return Range(400, 800); }, TBeside::Overwrite, TOther::Nothing},
    {"run rising in the middle beside overwrites while another tree deletes",
     [](std::mt19937&) { return Range(400, 800); }, TBeside::Overwrite, TOther::NowAndThen},
    {"run rising beside moves of the greatest item into the freed key", [](std::mt19937&) { return Range(0, 500); },
     TBeside::MoveDown, TOther::Nothing},
    {"run falling in the middle beside moves down", [](std::mt19937&) { return Range(900, 500); },
     TBeside::MoveDown, TOther::Nothing},
    {"leaves emptied in any order beside overwrites",
     [](std::mt19937& Rng) { return Shuffled(Range(300, 700), Rng); }, TBeside::Overwrite, TOther::Nothing},
    {"run rising beside overwrites while another tree deletes", [](std::mt19937&) { return Range(0, 500); },
     TBeside::Overwrite, TOther::NowAndThen},
    {"leaves emptied in any order beside moves while another tree deletes",
     [](std::mt19937& Rng) { return Shuffled(Range(200, 600), Rng); }, TBeside::MoveDown, TOther::NowAndThen},
    {"run falling across leaves beside moves down", [](std::mt19937&) { return Range(1100, 600); },
     TBeside::MoveDown, TOther::Nothing},
    {"one value's items falling beside overwrites", [](std::mt19937&) { return Range(8 * kRun - 1, 7 * kRun - 1); },
     TBeside::Overwrite, TOther::Nothing},
    {"run rising beside moves down while another tree deletes a run of its own",
     [](std::mt19937&) { return Range(0, 500); }, TBeside::MoveDown, TOther::OwnRun},
    {"run falling while another tree deletes a run of its own", [](std::mt19937&) { return Range(1199, 699); },
     TBeside::Nothing, TOther::OwnRun},
    {"run rising in the middle beside overwrites while another tree deletes a run of its own",
     [](std::mt19937&) { return Range(300, 600); }, TBeside::Overwrite, TOther::OwnRun},
};

void PrintTo(const TPattern& Pattern, std::ostream* Out) { *Out << Pattern.Name; }

// The tree a pattern runs on. ReadAgain: the flushed file, opened again on a
// storage of its own, matches the model too; pages of the file system's page
// size stand alone in the cache, so that every page a change wrote must have
// been marked for the flush.
struct TTreeShape {
  uint16_t Version;
  int32_t PageSize;
  uint16_t KeySize;
  bool ReadAgain;
};

void RunPattern(const TPattern& Pattern, const TTreeShape& Shape) {
  const uint16_t Version = Shape.Version, KeySize = Shape.KeySize;
  const auto VersionOf = [KeySize](int32_t Key, int Step) { return ::VersionOf(Key, Step, KeySize); };
  for (unsigned Seed : {1u, 2u}) {
    SCOPED_TRACE(Seed);
    TTestFolder Folder;
    auto Storage = Folder.NewStorage(u"patterns.ind", Shape.PageSize);
    TCvxBTree Tree(*Storage, Version, kOffset, LessByKey);
    TCvxBTree Other(*Storage, Version, kOffset, LessByKey);
    Tree.SetItemSize(KeySize);
    Tree.New(Shape.PageSize, nullptr);
    ASSERT_EQ(Tree.TreeError(), 0);
    std::mt19937 Rng(Seed);
    std::map<int32_t, std::vector<uint8_t>> Model;
    // Filled in an order of its own, so that the leaves are not all alike.
    for (int32_t Key : Shuffled(Range(0, kKeys), Rng)) {
      const auto Item = VersionOf(Key, 0);
      ASSERT_TRUE(Tree.Insert(Item.data(), KeySize));
      Model[Key] = Item;
    }
    Tree.Flush();
    Other.SetItemSize(KeySize);
    Other.Open(nullptr);
    ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Tree, Model, Rng, kKeys));
    std::vector<uint8_t> Found(KeySize);
    int Step = 0;
    for (int32_t Key : Pattern.Keys(Rng)) {
      SCOPED_TRACE(Step);
      const bool Held = Model.erase(Key) == 1;
      ASSERT_EQ(Tree.Delete(VersionOf(Key, 0).data()), Held) << "key " << Key;
      if (Pattern.Beside != TBeside::Nothing && !Model.empty()) {
        const auto Greatest = std::prev(Model.end());
        const int32_t NewKey = Pattern.Beside == TBeside::MoveDown && Held ? Key : Greatest->first;
        const auto New = VersionOf(NewKey, Step % 200 + 1);
        const auto Old = Greatest->second;
        const TCvxTreeBase::TReplaced Done = Tree.ReplaceOrDelete(Old.data(), New.data(), KeySize);
        ASSERT_NE(Done, TCvxTreeBase::trNothing);
        Model.erase(Greatest);
        if (Done == TCvxTreeBase::trDeleted) {
          ASSERT_TRUE(Tree.Insert(New.data(), KeySize));
        }
        Model[NewKey] = New;
      }
      if (Pattern.Other == TOther::NowAndThen && Step % 7 == 3 && Model.size() > 2) {
        const auto Below = std::prev(Model.end(), 2);
        ASSERT_TRUE(Other.Delete(Below->second.data()));
        Model.erase(Below);
      }
      if (Pattern.Other == TOther::OwnRun) {
        const int32_t OtherKey = (Key + kKeys / 2) % kKeys;
        const auto Held = Model.find(OtherKey);
        ASSERT_EQ(Other.Delete(VersionOf(OtherKey, 0).data()), Held != Model.end()) << "key " << OtherKey;
        if (Held != Model.end()) Model.erase(Held);
      }
      // The next key's neighbourhood as a search finds it.
      const auto Probe = VersionOf(Key, 0);
      const auto Bound = Model.lower_bound(Key);
      const int16_t R = Tree.Find(Probe.data(), Found.data(), KeySize);
      if (Bound == Model.end()) {
        ASSERT_NE(R, 0);
      } else {
        ASSERT_EQ(R, 0);
        ASSERT_TRUE(SameItem(Found.data(), Bound->second)) << "key " << Bound->first;
      }
      if (++Step % 25 == 0) {
        ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Tree, Model, Rng, kKeys));
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Tree, Model, Rng, kKeys));
    ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Other, Model, Rng, kKeys));
    Tree.Flush();
    Other.Close();
    Tree.Close();
    Storage->Close();
    if (!Shape.ReadAgain) continue;
    auto Again = Folder.MakeStorage(u"patterns.ind");
    Again->Open(false, false);
    TCvxBTree Read(*Again, Version, kOffset, LessByKey);
    Read.Open(nullptr);
    ASSERT_EQ(Read.TreeError(), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Read, Model, Rng, kKeys));
    Read.Close();
    Again->Close();
  }
}

class BTreeDeletePatterns : public ::testing::TestWithParam<TPattern> {};

TEST_P(BTreeDeletePatterns, EveryChangeMatchesTheModel) { RunPattern(GetParam(), {kVersion, kPageSize, kKeySize, false}); }

// Slots of both layouts (two-byte child numbers up to version 3) on pages
// of their own in the cache, and the file read again.
TEST_P(BTreeDeletePatterns, PagesOfTheirOwnInBothLayoutsReadAgainMatchTheModel) {
  for (const uint16_t Version : {uint16_t{3}, kVersion}) {
    SCOPED_TRACE(Version);
    RunPattern(GetParam(), {Version, 8192, 200, true});
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, BTreeDeletePatterns, ::testing::ValuesIn(kPatterns),
                         [](const ::testing::TestParamInfo<TPattern>& Info) {
                           std::string Name = Info.param.Name;
                           for (char& C : Name)
                             if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
                           return Name;
                         });

}  // namespace
