// Test support for the trees and the index file: a page file in a fresh
// temporary folder on the operating-system file system, items made of an
// int32 key and key-derived filler bytes, and a seeded run of random inserts
// and deletes that checks a tree against std::map after every batch.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/CvxTreeBase.h"
#include "engine/storage/kqFileSystem.h"
#include "testing/TempFolder.h"

namespace cvxtest {

constexpr int32_t kClientHdl = 7;

// A temporary folder with an operating-system file system on it.
class TTestFolder {
 public:
  TTestFolder() : Path(Folder.Path()) {
    FileSystem.SetBaseDirectory(Folder.Dir());
    GetPageManager().RegisterClient(kClientHdl, 64 * 1024);
  }
  ~TTestFolder() { GetPageManager().UnregisterClient(kClientHdl, 64 * 1024); }
  TTestFolder(const TTestFolder&) = delete;
  TTestFolder& operator=(const TTestFolder&) = delete;

  std::unique_ptr<TCvxClientStorage> NewStorage(const std::u16string& Name, int32_t PageSize) {
    auto Storage = MakeStorage(Name);
    Storage->SetPageSize(PageSize);
    Storage->NewStorage();
    return Storage;
  }
  std::unique_ptr<TCvxClientStorage> MakeStorage(const std::u16string& Name) {
    auto Storage = std::make_unique<TCvxClientStorage>(GetPageManager(), FileSystem, kClientHdl, nullptr);
    Storage->SetName(Name);
    return Storage;
  }
  int64_t FileSize(const std::string& Name) const { return static_cast<int64_t>(std::filesystem::file_size(Path / Name)); }

  TTempFolder Folder{"cvxtree"};
  std::filesystem::path Path;
  TkqOSFileSystem FileSystem;
};

inline int32_t KeyOf(const void* Item) { return TkqMemory::ReadInt32(Item, 0); }

// Items order by their first int32.
inline bool LessByKey(const void* X, const void* Y, const void*, uint16_t, bool&) { return KeyOf(X) < KeyOf(Y); }

// An item of Size bytes: Key, then filler that depends on Key and position.
inline std::vector<uint8_t> MakeItem(int32_t Key, int Size) {
  std::vector<uint8_t> Item(static_cast<size_t>(std::max(Size, 4)));
  TkqMemory::WriteInt32(Item.data(), 0, Key);
  for (size_t I = 4; I < Item.size(); ++I) Item[I] = static_cast<uint8_t>(Key * 7 + I);
  return Item;
}

inline bool SameItem(const uint8_t* Found, const std::vector<uint8_t>& Expected) {
  return std::memcmp(Found, Expected.data(), Expected.size()) == 0;
}

// Checks count, order, both scans and a few lower-bound finds against Model.
inline void ExpectTreeMatches(TCvxTreeBase& Tree, const std::map<int32_t, std::vector<uint8_t>>& Model,
                              std::mt19937& Rng, int32_t KeyRange) {
  int32_t Count = 0, Wrong = 0;
  Tree.Check(Count, Wrong);
  ASSERT_EQ(Count, static_cast<int32_t>(Model.size()));
  ASSERT_EQ(Wrong, 0);
  std::vector<uint8_t> Buffer(70000), Next(70000);
  auto It = Model.begin();
  for (int16_t R = Tree.FindFirst(Buffer.data(), 70000); R == 0;
       R = Tree.FindNext(Buffer.data(), Buffer.data(), 70000), ++It) {
    ASSERT_NE(It, Model.end());
    ASSERT_TRUE(SameItem(Buffer.data(), It->second)) << "key " << It->first;
  }
  ASSERT_EQ(It, Model.end());
  auto Back = Model.rbegin();
  for (int16_t R = Tree.FindLast(Buffer.data(), 70000); R == 0;
       R = Tree.FindPrev(Buffer.data(), Buffer.data(), 70000), ++Back) {
    ASSERT_NE(Back, Model.rend());
    ASSERT_EQ(KeyOf(Buffer.data()), Back->first);
  }
  ASSERT_EQ(Back, Model.rend());
  for (int Probe = 0; Probe < 20; ++Probe) {
    const int32_t Key = static_cast<int32_t>(Rng() % (KeyRange + 10)) - 5;
    const auto Probed = MakeItem(Key, 4);
    const int16_t R = Tree.Find(Probed.data(), Next.data(), 70000);
    const auto Bound = Model.lower_bound(Key);
    if (Bound == Model.end()) {
      ASSERT_NE(R, 0) << "key " << Key;
    } else {
      ASSERT_EQ(R, 0) << "key " << Key;
      ASSERT_EQ(KeyOf(Next.data()), Bound->first);
    }
  }
}

struct TRandomRun {
  unsigned Seed;
  int Operations;
  int32_t KeyRange;
  int MinItemSize;
  int MaxItemSize;
};

// Random inserts and deletes (inserts dominate the first half, deletes the
// second, then every key is deleted); the tree is checked every 500 steps.
inline void RunAgainstMap(TCvxTreeBase& Tree, const TRandomRun& Run) {
  std::mt19937 Rng(Run.Seed);
  std::map<int32_t, std::vector<uint8_t>> Model;
  for (int Step = 0; Step < Run.Operations; ++Step) {
    const int32_t Key = static_cast<int32_t>(Rng() % Run.KeyRange);
    const int Size = Run.MinItemSize + static_cast<int>(Rng() % (Run.MaxItemSize - Run.MinItemSize + 1));
    const bool Insert = Step < Run.Operations / 2 ? Rng() % 3 != 0 : Rng() % 3 == 0;
    const auto Item = MakeItem(Key, Size);
    if (Insert) {
      if (Model.count(Key)) continue;
      ASSERT_TRUE(Tree.Insert(Item.data(), static_cast<uint16_t>(Item.size())));
      Model[Key] = Item;
    } else {
      ASSERT_EQ(Tree.Delete(Item.data()), Model.erase(Key) == 1) << "step " << Step;
    }
    if (Step % 500 == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Tree, Model, Rng, Run.KeyRange)) << "step " << Step;
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Tree, Model, Rng, Run.KeyRange));
  while (!Model.empty()) {
    auto It = Model.begin();
    std::advance(It, static_cast<long>(Rng() % Model.size()));
    ASSERT_TRUE(Tree.Delete(It->second.data()));
    Model.erase(It);
    if (Model.size() % 300 == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Tree, Model, Rng, Run.KeyRange));
    }
  }
  std::vector<uint8_t> Buffer(70000);
  EXPECT_EQ(Tree.FindFirst(Buffer.data(), 70000), 1);
}

// Two tree objects on one storage and the model both must match: the
// kept-leaves tests, where one tree's kept leaves must not outlive the
// other's changes or an undo.
struct TTwoTreeModel {
  TCvxTreeBase& Mine;
  TCvxTreeBase& Other;
  int32_t KeyRange;
  std::map<int32_t, std::vector<uint8_t>> Model, Flushed;

  // A delete of Item's key in Tree, or an overwrite with Item (its key kept).
  void Change(TCvxTreeBase& Tree, const std::vector<uint8_t>& Item, bool Overwrite, int Step) {
    const int32_t Key = KeyOf(Item.data());
    const bool Held = Model.count(Key) != 0;
    if (!Overwrite) {
      ASSERT_EQ(Tree.Delete(Item.data()), Held) << "step " << Step;
      Model.erase(Key);
      return;
    }
    const TCvxTreeBase::TReplaced Done =
        Tree.ReplaceOrDelete(Item.data(), Item.data(), static_cast<uint16_t>(Item.size()));
    ASSERT_EQ(Done == TCvxTreeBase::trNothing, !Held) << "step " << Step;
    if (Done == TCvxTreeBase::trReplaced) Model[Key] = Item;
    if (Done == TCvxTreeBase::trDeleted) Model.erase(Key);
  }

  // One step of the mixed work on Key in Tree, then FlushOrUndo: an insert of
  // VersionOf(Key, 0) through Insert, the tree's own insert (6 steps in 10
  // for the first 6,000 steps, 3 after), else a delete or, 2 in 10, an
  // overwrite with a new version.
  template <class TInsert, class TVersionOf>
  void MixedStep(TCvxTreeBase& Tree, int32_t Key, std::mt19937& Rng, int Step, TInsert Insert, TVersionOf VersionOf) {
    const bool Held = Model.count(Key) != 0;
    const unsigned Kind = Rng() % 10;
    if (Kind < (Step < 6000 ? 6u : 3u)) {
      const auto Item = VersionOf(Key, 0);
      ASSERT_EQ(Insert(Item), !Held) << "step " << Step;
      if (!Held) Model[Key] = Item;
    } else {
      const bool Overwrite = Kind >= 8;
      ASSERT_NO_FATAL_FAILURE(
          Change(Tree, VersionOf(Key, Overwrite ? static_cast<int>(Rng() % 200) + 1 : 0), Overwrite, Step));
    }
    ASSERT_NO_FATAL_FAILURE(FlushOrUndo(Rng, Step));
  }

  // Every 400th step the unflushed changes are taken back (one time in
  // three: that rewrites pages under both trees) or flushed, and both trees
  // are checked.
  void FlushOrUndo(std::mt19937& Rng, int Step) {
    if (Step % 400 != 399) return;
    if (Rng() % 3 == 0) {
      Mine.Undo();
      Model = Flushed;
    } else {
      Mine.Flush();
      Flushed = Model;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Mine, Model, Rng, KeyRange)) << "step " << Step;
    ASSERT_NO_FATAL_FAILURE(ExpectTreeMatches(Other, Model, Rng, KeyRange)) << "step " << Step;
  }
};

}  // namespace cvxtest
