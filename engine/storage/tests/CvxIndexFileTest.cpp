#include "engine/storage/CvxIndexFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "engine/storage/CvxServices.h"
#include "engine/storage/CvxBPlusTree.h"
#include "engine/storage/CvxBTree.h"
#include "testing/CvxTreeTestStorage.h"
#include "testing/FailingAllocation.h"
#include "testing/RemovingFileSystem.h"

using namespace cvxtest;

namespace {

// A calculation that only carries its syntax and source.
class TTestCalculation : public TCvxCalculation {
 public:
  TTestCalculation(TCvxExpressionSyntax Kind, std::u16string Source) : TCvxCalculation(std::move(Source)), FKind(Kind) {}
  TCvxExpressionSyntax Kind() const override { return FKind; }
  std::unique_ptr<TCvxCalculation> Clone() const override { return std::make_unique<TTestCalculation>(FKind, FSource); }
  void Prepare(TCvxRltnIdx, TCvxPrepareOptions) override {}
  void Unprepare() override {}
  bool IsSame(const TCvxCalculation& Other) const override { return Other.Source() == FSource; }
  void Calculate(TCvxDataValue&) override {}
  void Calculate(TCvxRltnIdx, uint8_t*, TCvxDataValue&) override {}

 private:
  TCvxExpressionSyntax FKind;
};

// Index items: the record number, then an int32 key; ordered by key, then record.
bool LessIndexItem(const void* X, const void* Y, const void* Z, uint16_t, bool&) {
  EXPECT_NE(TCvxIndexFile::CompareParamIndexDef(Z), nullptr);
  const int32_t KX = TkqMemory::ReadInt32(X, 4), KY = TkqMemory::ReadInt32(Y, 4);
  if (KX != KY) return KX < KY;
  return TkqMemory::ReadInt32(X, 0) < TkqMemory::ReadInt32(Y, 0);
}

std::vector<uint8_t> IndexItem(int32_t RecNo, int32_t Key) {
  std::vector<uint8_t> Item(8);
  TkqMemory::WriteInt32(Item.data(), 0, RecNo);
  TkqMemory::WriteInt32(Item.data(), 4, Key);
  return Item;
}

// One int32 level (descending when asked), key size 8.
std::unique_ptr<TCvxSortDef> KeyDef(bool VarSize, bool Descending = false) {
  auto Def = std::make_unique<TCvxSortDef>(u"idx");
  Def->LevelCount = 1;
  Def->Items[0] = TCvxSortLevel{16, 0, 1, 4, Descending, 0};
  Def->IsVarSize = VarSize;
  Def->SetSize(8);
  return Def;
}

class IndexFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<TCvxIndexFile> MakeFile(uint16_t Version, const std::u16string& FileName = u"idx.cvxi") {
    auto File = std::make_unique<TCvxIndexFile>(Services, Version, Folder.MakeStorage(FileName));
    File->SetName(u"idx");
    File->SetFileName(FileName);
    File->SetCompareFunction(LessIndexItem);
    File->SetOnError([this](int16_t Code, const TkqFormatArgs& Params) {
      Errors.push_back(Code);
      if (!Params.empty()) ErrorArgs.push_back(std::get<std::u16string>(Params[0].Value));
      return int16_t{0};
    });
    return File;
  }
  std::unique_ptr<TCvxIndexFile> NewFile(uint16_t Version, std::unique_ptr<TCvxSortDef> Def,
                                         const std::u16string& FileName = u"idx.cvxi") {
    auto File = MakeFile(Version, FileName);
    EXPECT_EQ(File->SetIndexDefinition(std::move(Def)), 0);
    EXPECT_EQ(File->NewStorage(Version, 4096), 0);
    return File;
  }
  std::unique_ptr<TCvxIndexFile> Reopen(std::unique_ptr<TCvxIndexFile> File, uint16_t Version) {
    EXPECT_EQ(File->Flush(), 0);
    const std::u16string FileName = File->FileName();
    EXPECT_EQ(File->Close(false), 0);
    File.reset();
    auto Again = MakeFile(Version, FileName);
    EXPECT_EQ(Again->Open(), 0);
    return Again;
  }
  int32_t Page0Int32(const std::string& FileName, int Offset) {
    std::ifstream In(Folder.Path / FileName, std::ios::binary);
    In.seekg(Offset);
    int32_t Value = 0;
    In.read(reinterpret_cast<char*>(&Value), 4);
    return Value;
  }

  TTestFolder Folder;
  TCvxServices Services{1};
  std::vector<int16_t> Errors;
  std::vector<std::u16string> ErrorArgs;
};

TEST_F(IndexFileTest, FileKindFollowsVersionAndKeyKind) {
  struct Case {
    uint16_t Version;
    bool VarSize;
    uint32_t Magic;  // 0: none
    bool BPlus;
    uint16_t OpenedVersion;
  } Cases[] = {{6, true, TCvxIndexFile::BPLUS_MAGIC, true, 6},
               {5, true, TCvxIndexFile::BTREE_MAGIC, false, 5},
               {6, false, TCvxIndexFile::BTREE_MAGIC, false, 6},
               {4, false, TCvxIndexFile::BTREE_MAGIC, false, 4},
               {3, false, 0, false, 1}};
  for (const Case& C : Cases) {
    auto File = NewFile(C.Version, KeyDef(C.VarSize));
    for (int32_t Key = 1; Key <= 300; ++Key) ASSERT_EQ(File->Add_Index(IndexItem(Key, Key % 50).data(), 8), 0);
    File = Reopen(std::move(File), C.Version);
    const int32_t Magic = Page0Int32("idx.cvxi", 0);
    if (C.Magic != 0)
      EXPECT_EQ(static_cast<uint32_t>(Magic), C.Magic) << C.Version;
    else
      EXPECT_EQ(Magic & 0xFFFF, 4096) << C.Version;  // the legacy header starts with its page size
    EXPECT_EQ(dynamic_cast<TCvxBPlusTree*>(File->BTree.get()) != nullptr, C.BPlus) << C.Version;
    EXPECT_EQ(File->Version(), C.OpenedVersion);
    EXPECT_EQ(File->ItemCount(), 300);
    EXPECT_EQ(File->IndexDef()->IsVarSize, C.BPlus);
    EXPECT_EQ(File->Close(false), 0);
  }
  EXPECT_TRUE(Errors.empty());
}

TEST_F(IndexFileTest, NavigatesAndKeepsItsDefinition) {
  auto Def = KeyDef(false, true);
  Def->IsUnique = true;
  auto File = NewFile(6, std::move(Def));
  for (int32_t Key : {40, 10, 30, 20}) ASSERT_EQ(File->Add_Index(IndexItem(Key + 1, Key).data(), 8), 0);
  File = Reopen(std::move(File), 6);
  const TCvxSortDef& Stored = *File->IndexDef();
  EXPECT_EQ(Stored.Name(), u"idx");
  EXPECT_EQ(Stored.LevelCount, 1);
  EXPECT_TRUE(Stored.Items[0].Descending);
  EXPECT_EQ(Stored.Items[0].FieldNo, 1);
  EXPECT_EQ(Stored.Items[0].Size, 4);
  EXPECT_EQ(Stored.Items[0].ColumnType, 16);
  EXPECT_TRUE(Stored.IsUnique);
  EXPECT_EQ(File->IndSize(), 8);

  TCvxLongIndexInfo* Key = File->GetWorkInfo(0);
  EXPECT_EQ(File->GetWorkInfo(0), Key);
  ASSERT_EQ(File->Erster_Index(Key), 0);
  EXPECT_EQ(TkqMemory::ReadInt32(Key, 4), 10);
  ASSERT_EQ(File->Naechster_Index(Key), 0);
  EXPECT_EQ(TkqMemory::ReadInt32(Key, 4), 20);
  ASSERT_EQ(File->Letzter_Index(Key), 0);
  EXPECT_EQ(TkqMemory::ReadInt32(Key, 4), 40);
  EXPECT_EQ(File->Naechster_Index(Key), 1);
  ASSERT_EQ(File->Vorheriger_Index(Key), 0);
  EXPECT_EQ(TkqMemory::ReadInt32(Key, 4), 30);
  std::memcpy(Key, IndexItem(0, 25).data(), 8);
  ASSERT_EQ(File->Suche_Index(Key), 0);
  EXPECT_EQ(TkqMemory::ReadInt32(Key, 4), 30);
  std::memcpy(Key, IndexItem(0, 25).data(), 8);
  EXPECT_EQ(File->Naechster_Index(Key), -1);
}

// Deleting a missing key or adding one the B-tree already holds leaves the
// stored count as it is, so that it always matches the tree.
TEST_F(IndexFileTest, ItemCountFollowsWhatTheTreeHolds) {
  for (bool VarSize : {false, true}) {
    auto File = NewFile(6, KeyDef(VarSize));
    for (int32_t Key = 1; Key <= 3; ++Key) ASSERT_EQ(File->Add_Index(IndexItem(Key, Key).data(), 8), 0);
    auto Missing = IndexItem(9, 9);
    EXPECT_EQ(File->Loesche_Index(Missing.data()), 0);
    EXPECT_EQ(File->ItemCount(), 3);
    auto Present = IndexItem(2, 2);
    EXPECT_EQ(File->Loesche_Index(Present.data()), 0);
    EXPECT_EQ(File->ItemCount(), 2);
    if (!VarSize) {
      EXPECT_EQ(File->Add_Index(IndexItem(1, 1).data(), 8), 0);
      EXPECT_EQ(File->ItemCount(), 2);
    }
    int32_t Count = 0, Wrong = 0;
    File->BTree->Check(Count, Wrong);
    EXPECT_EQ(Count, File->ItemCount());
    EXPECT_EQ(File->Close(false), 0);
  }
}

TEST_F(IndexFileTest, FirstOfAnEmptyIndexLeavesTheKey) {
  auto File = NewFile(5, KeyDef(false));
  auto Key = IndexItem(7, 7);
  EXPECT_EQ(File->Erster_Index(Key.data()), 1);
  EXPECT_EQ(Key, IndexItem(7, 7));
  File->Clear_Index();
  EXPECT_EQ(File->ItemCount(), 0);
}

TEST_F(IndexFileTest, MissingFileIsLostUntilCreated) {
  auto File = MakeFile(6, u"none.cvxi");
  ASSERT_EQ(File->SetIndexDefinition(KeyDef(false)), 0);
  EXPECT_EQ(File->Open(), -37);
  EXPECT_TRUE(File->IsLost);
  EXPECT_EQ(Errors, std::vector<int16_t>{37});
  EXPECT_EQ(ErrorArgs, std::vector<std::u16string>{u"none.cvxi"});
  EXPECT_EQ(File->NewStorage(6, 4096), 0);
  EXPECT_FALSE(File->IsLost);
  EXPECT_TRUE(File->IsOpen);
}

TEST_F(IndexFileTest, UnreadableFileIsReported) {
  {
    std::ofstream Out(Folder.Path / "bad.ind", std::ios::binary);
    Out << std::string(100, 'A');
  }
  auto File = MakeFile(4, u"bad.ind");
  EXPECT_EQ(File->Open(), -28);
  EXPECT_TRUE(File->IsLost);
  EXPECT_FALSE(File->IsOpen);
  EXPECT_EQ(Errors, std::vector<int16_t>{28});
  EXPECT_EQ(ErrorArgs, std::vector<std::u16string>{u"bad.ind"});
}

TEST_F(IndexFileTest, ProceduralSourceIsStoredWithItsMarkFromLevelFive) {
  Services.SetOnCreateCalculation([](TCvxExpressionSyntax Kind, const std::u16string& Source) {
    return std::make_unique<TTestCalculation>(Kind, Source);
  });
  struct Case {
    uint16_t Version;
    TCvxExpressionSyntax Kind;
    std::u16string Stored;
  } Cases[] = {{5, tesCorvoPL, u"@Upper(NAME)"}, {6, tesCorvoSQL, u"Upper(NAME)"}, {4, tesCorvoPL, u"Upper(NAME)"}};
  for (const Case& C : Cases) {
    auto Def = std::make_unique<TCvxSortDef>(u"idx", std::make_unique<TTestCalculation>(C.Kind, u"Upper(NAME)"), false);
    Def->IsCalculated = true;
    Def->LevelCount = 1;
    Def->Items[0] = TCvxSortLevel{1, 0, 0, 30, false, 0};
    Def->SetSize(34);
    auto File = NewFile(C.Version, std::move(Def));
    File = Reopen(std::move(File), C.Version);
    std::ifstream In(Folder.Path / "idx.cvxi", std::ios::binary);
    In.seekg(6 + 24 + 12);
    uint16_t Length = 0;
    In.read(reinterpret_cast<char*>(&Length), 2);
    std::u16string Source(Length, u' ');
    In.read(reinterpret_cast<char*>(Source.data()), 2 * Length);
    EXPECT_EQ(Source, C.Stored) << C.Version;
    ASSERT_TRUE(File->Calculated());
    ASSERT_NE(File->IndexDef()->Calculation(), nullptr);
    EXPECT_EQ(File->IndexDef()->Calculation()->Kind(), C.Kind);
    EXPECT_EQ(File->IndexDef()->Calculation()->Source(), u"Upper(NAME)");
    EXPECT_EQ(File->IndexDef()->Items[0].Size, 30);
    EXPECT_EQ(File->IndSize(), 34);
    EXPECT_EQ(File->Close(false), 0);
  }
}

TEST_F(IndexFileTest, DefinitionsWithTooManyLevelsAreNotTaken) {
  struct Case {
    uint16_t Version;
    int16_t Levels;
    int16_t Result;
  } Cases[] = {{3, 10, 0}, {3, 11, -61}, {4, 11, 0}, {6, 256, 0}, {6, 257, -61}};
  for (const Case& C : Cases) {
    auto File = MakeFile(C.Version);
    auto Def = KeyDef(false);
    Def->LevelCount = C.Levels;
    EXPECT_EQ(File->SetIndexDefinition(std::move(Def)), C.Result) << C.Version << " " << C.Levels;
    EXPECT_EQ(File->IndexDef() != nullptr, C.Result == 0);
    if (C.Result != 0) {
      EXPECT_NE(Def, nullptr);
    }
  }
}

TEST_F(IndexFileTest, BulkInsertFillsAndReportsProgress) {
  auto File = NewFile(6, KeyDef(false));
  int32_t Next = 0;
  auto Source = [&](void*, void* Item, uint16_t& Size, bool&) {
    if (Next == 2500) return false;
    std::memcpy(Item, IndexItem(Next, 2500 - Next).data(), 8);
    ++Next;
    Size = 8;
    return true;
  };
  std::vector<std::pair<int32_t, int32_t>> Progress;
  EXPECT_EQ(File->BulkInsert(nullptr, 2500, Source, [&](int32_t Current, int32_t Total) {
    Progress.emplace_back(Current, Total);
  }), 0);
  EXPECT_EQ(File->ItemCount(), 2500);
  const std::vector<std::pair<int32_t, int32_t>> Expected{{0, 2500}, {1000, 2500}, {2000, 2500}, {2500, 2500}};
  EXPECT_EQ(Progress, Expected);

  auto TooBig = [](void*, void*, uint16_t& Size, bool&) {
    Size = 100;
    return true;
  };
  EXPECT_EQ(File->BulkInsert(nullptr, 1, TooBig, nullptr), -11);
  EXPECT_EQ(Services.LastErrorCode(), 11);
}

TEST_F(IndexFileTest, KeysTooLargeForABPlusPageAreRefused) {
  auto Def = KeyDef(true);
  Def->SetSize(4000);
  auto File = NewFile(6, std::move(Def));
  std::vector<uint8_t> Item(4000, 1);
  EXPECT_EQ(File->Add_Index(Item.data(), 1500), -90);
  EXPECT_EQ(Errors, std::vector<int16_t>{90});
  EXPECT_EQ(File->ItemCount(), 0);
  EXPECT_EQ(File->Add_Index(Item.data(), 1000), 0);
  EXPECT_EQ(File->ItemCount(), 1);
}

TEST(IndexFileNames, StripsOnlyIndexExtensions) {
  struct Case {
    std::u16string Name;
    std::u16string Stripped;
  } Cases[] = {{u"Jokes.ind", u"Jokes"}, {u"Jokes.IND", u"Jokes"}, {u"a/b/Jokes.CvXi", u"a/b/Jokes"},
               {u"Jokes.dat", u"Jokes.dat"}, {u"Jokes", u"Jokes"}, {u"dir.ind/Jokes", u"dir.ind/Jokes"}};
  for (const Case& C : Cases) EXPECT_EQ(TCvxIndexFile::StripIndexFileExt(C.Name), C.Stripped);
}

TEST_F(IndexFileTest, SameNameIgnoresCaseAndExtension) {
  auto File = MakeFile(6);
  EXPECT_TRUE(File->IsSameName(u"IDX.cvxi"));
  EXPECT_TRUE(File->IsSameName(u"Idx"));
  EXPECT_FALSE(File->IsSameName(u"idx.dat"));
}

// An exact duplicate is refused by both trees, the B+ tree of a level 6
// variable-size index as by the B-tree; the item count follows.
TEST_F(IndexFileTest, ExactDuplicateIsStoredOnce) {
  for (bool VarSize : {true, false}) {
    auto File = NewFile(6, KeyDef(VarSize));
    for (int32_t Key : {5, 7, 5, 9, 7, 5}) ASSERT_EQ(File->Add_Index(IndexItem(Key, Key).data(), 8), 0);
    ASSERT_EQ(File->Add_Index(IndexItem(6, 5).data(), 8), 0);  // same key, other record
    EXPECT_EQ(File->ItemCount(), 4) << VarSize;
    std::vector<uint8_t> Key(8);
    int Scanned = 0;
    for (int16_t R = File->Erster_Index(Key.data()); R == 0; R = File->Naechster_Index(Key.data())) ++Scanned;
    EXPECT_EQ(Scanned, 4) << VarSize;
    EXPECT_EQ(File->Close(false), 0);
  }
}

// The item count written after each change leaves the leaves the tree keeps
// for its next changes valid only where they held before that write: inserts
// that split pages and deletes that merge them, in two places at a time,
// against a model, on both trees.
TEST_F(IndexFileTest, KeptLeavesOutliveOnlyTheCountWrittenAfterTheTreesOwnChange) {
  for (bool VarSize : {false, true}) {
    SCOPED_TRACE(VarSize);
    auto File = NewFile(6, KeyDef(VarSize), VarSize ? u"var.cvxi" : u"fixed.cvxi");
    std::mt19937 Rng(15300);
    std::set<std::pair<int32_t, int32_t>> Model;  // key, record number
    int32_t Near[2] = {0, 2500};
    for (int Step = 0; Step < 30000; ++Step) {
      const int Place = static_cast<int>(Rng() % 2);
      if (Rng() % 64 == 0) Near[Place] = static_cast<int32_t>(Rng() % 5000);
      const int32_t Key = Near[Place] + static_cast<int32_t>(Rng() % 100);
      const int32_t RecNo = static_cast<int32_t>(Rng() % 4);
      auto Item = IndexItem(RecNo, Key);
      const unsigned Kind = Rng() % 10;
      if (Kind < (Step < 15000 ? 6u : 3u)) {
        ASSERT_EQ(File->Add_Index(Item.data(), 8), 0);
        Model.insert({Key, RecNo});
      } else if (Kind < 8) {
        ASSERT_EQ(File->Loesche_Index(Item.data()), 0);
        Model.erase({Key, RecNo});
      } else {
        // The record moves to number 9: the key keeps its place among its
        // neighbours, or goes and comes back with the count written once.
        const auto Moved = IndexItem(9, Key);
        bool Adding = false;
        ASSERT_EQ(File->Replace_Index(Item.data(), Moved.data(), 8, Adding), 0);
        Model.erase({Key, RecNo});
        Model.insert({Key, 9});
      }
      if (Step % 1000 != 999) continue;
      ASSERT_EQ(File->ItemCount(), static_cast<int32_t>(Model.size())) << "step " << Step;
      uint8_t Found[8];
      auto It = Model.begin();
      for (int16_t R = File->BTree->FindFirst(Found, 8); R == 0; R = File->BTree->FindNext(Found, Found, 8), ++It) {
        ASSERT_NE(It, Model.end()) << "step " << Step;
        ASSERT_EQ(TkqMemory::ReadInt32(Found, 4), It->first) << "step " << Step;
        ASSERT_EQ(TkqMemory::ReadInt32(Found, 0), It->second) << "step " << Step;
      }
      ASSERT_EQ(It, Model.end()) << "step " << Step;
    }
    EXPECT_EQ(File->Close(false), 0);
  }
}

// The item count each change writes is what a second reader of the file in
// this process reads and, once flushed, what the file holds for another
// process, after every change: inserts, deletes and moves to another record
// number among items equal under the order in their key (the moved item its
// own place, the last, or one of a run of equals), on both trees, with the
// reader's walk giving the same items.
TEST_F(IndexFileTest, EveryCountWrittenIsWhatAnotherReaderAndTheFileHold) {
  for (bool VarSize : {false, true}) {
    SCOPED_TRACE(VarSize);
    const std::u16string Name = VarSize ? u"varcount.cvxi" : u"fixedcount.cvxi";
    auto File = NewFile(6, KeyDef(VarSize), Name);
    ASSERT_EQ(File->Flush(), 0);
    auto Reader = MakeFile(6, Name);
    Reader->SetReadOnly(true);
    ASSERT_EQ(Reader->Open(), 0);
    const int CountOffset = 6 + File->BTree->HeaderSize();
    const std::string DiskName(Name.begin(), Name.end());
    std::mt19937 Rng(22700);
    std::set<std::pair<int32_t, int32_t>> Model;  // key, record number
    // Enough items for leaves beyond page 0's tile, whose changes leave it.
    for (int k = 0; k < 4000; ++k) {
      const int32_t Key = static_cast<int32_t>(Rng() % 300), RecNo = 1 + static_cast<int32_t>(Rng() % 12);
      ASSERT_EQ(File->Add_Index(IndexItem(RecNo, Key).data(), 8), 0);
      Model.insert({Key, RecNo});
    }
    for (int Step = 0; Step < 600; ++Step) {
      // Keys of up to twelve items each, equal under the order but for their record numbers.
      const int32_t Key = static_cast<int32_t>(Rng() % 300);
      const int32_t RecNo = 1 + static_cast<int32_t>(Rng() % 12);
      auto Item = IndexItem(RecNo, Key);
      const unsigned Kind = Rng() % 4;
      if (Kind < 2) {
        ASSERT_EQ(File->Add_Index(Item.data(), 8), 0);
        Model.insert({Key, RecNo});
      } else if (Kind == 2) {
        ASSERT_EQ(File->Loesche_Index(Item.data()), 0);
        Model.erase({Key, RecNo});
      } else {
        // To its own number, to the last one, or to one among its equals.
        const int32_t To = Rng() % 3 == 0 ? RecNo : (Rng() % 2 == 0 ? 13 : 1 + static_cast<int32_t>(Rng() % 12));
        const auto Moved = IndexItem(To, Key);
        bool Adding = false;
        ASSERT_EQ(File->Replace_Index(Item.data(), Moved.data(), 8, Adding), 0);
        // An absent item is only added; a present one at To stays once.
        Model.erase({Key, RecNo});
        Model.insert({Key, To});
      }
      const int32_t Expected = static_cast<int32_t>(Model.size());
      ASSERT_EQ(File->ItemCount(), Expected) << "step " << Step;
      ASSERT_EQ(Reader->ItemCount(), Expected) << "step " << Step;
      ASSERT_EQ(File->Flush(), 0);
      ASSERT_EQ(Page0Int32(DiskName, CountOffset), Expected) << "step " << Step;
      uint8_t Found[8];
      auto It = Model.begin();
      for (int16_t R = Reader->Erster_Index(Found); R == 0; R = Reader->Naechster_Index(Found), ++It) {
        ASSERT_NE(It, Model.end()) << "step " << Step;
        ASSERT_EQ(TkqMemory::ReadInt32(Found, 4), It->first) << "step " << Step;
        ASSERT_EQ(TkqMemory::ReadInt32(Found, 0), It->second) << "step " << Step;
      }
      ASSERT_EQ(It, Model.end()) << "step " << Step;
    }
    EXPECT_EQ(Reader->Close(false), 0);
    EXPECT_EQ(File->Close(false), 0);
  }
}

// The file's bytes, empty when it cannot be read.
std::string FileBytes(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// Writes Bytes as a new file at Path, in place of any there (a new inode).
void ReplaceFile(const std::filesystem::path& Path, const std::string& Bytes) {
  std::filesystem::remove(Path);
  std::ofstream Out(Path, std::ios::binary);
  Out << Bytes;
}

// Memory running out at any allocation of an open answers it and leaves
// the file to the next open: not lost, not touched, and no storage of the
// half-opened file is kept for the next opener of the name, which opens
// what the file holds by then.
TEST_F(IndexFileTest, AnOpenThatRunsOutOfMemoryLeavesTheFileToTheNextOpen) {
  struct TKind {
    uint16_t Version;
    bool VarSize;
    int32_t FirstKey;
  };
  // A B-tree file with magic, and a B+ tree file.
  const TKind Kinds[] = {{5, false, 1000}, {6, true, 5000}};
  std::string Bytes[2];
  for (int K = 0; K < 2; ++K) {
    const std::u16string Name = K == 0 ? u"older.cvxi" : u"plus.cvxi";
    auto File = NewFile(Kinds[K].Version, KeyDef(Kinds[K].VarSize), Name);
    for (int32_t Key = Kinds[K].FirstKey; Key < Kinds[K].FirstKey + 600; ++Key)
      ASSERT_EQ(File->Add_Index(IndexItem(Key % 97 + 1, Key).data(), 8), 0);
    ASSERT_EQ(File->Flush(), 0);
    ASSERT_EQ(File->Close(false), 0);
    Bytes[K] = FileBytes(Folder.Path / std::string(Name.begin(), Name.end()));
  }
  const std::filesystem::path Path = Folder.Path / "idx.cvxi";
  // Opens File on idx.cvxi: what is wrong with it, for a file of kind K.
  const auto Opens = [&](TCvxIndexFile& File, int K) -> std::string {
    if (File.Open() != 0) return "does not open";
    if ((dynamic_cast<TCvxBPlusTree*>(File.BTree.get()) != nullptr) != Kinds[K].VarSize) return "another tree";
    uint8_t Found[8];
    int32_t Key = Kinds[K].FirstKey;
    for (int16_t R = File.Erster_Index(Found); R == 0; R = File.Naechster_Index(Found), ++Key)
      if (TkqMemory::ReadInt32(Found, 4) != Key || TkqMemory::ReadInt32(Found, 0) != Key % 97 + 1)
        return "item " + std::to_string(Key) + " differs";
    if (Key != Kinds[K].FirstKey + 600 || File.ItemCount() != 600) return "items missing";
    return File.Close(false) == 0 ? "" : "does not close";
  };
  for (int K = 0; K < 2; ++K) {
    SCOPED_TRACE(Kinds[K].VarSize ? "B+ tree" : "B-tree");
    int64_t Failed = 0;
    for (int64_t Nth = 1;; ++Nth) {
      SCOPED_TRACE(Nth);
      ReplaceFile(Path, Bytes[K]);
      auto File = MakeFile(Kinds[K].Version);
      Errors.clear();
      FailAllocation(Nth);
      const int16_t Opened = File->Open();
      const int64_t Calls = Allocations();
      FailAllocation(0);
      if (Calls < Nth) {
        EXPECT_EQ(Opened, 0);
        break;
      }
      ++Failed;
      EXPECT_EQ(Opened, -99);
      EXPECT_EQ(Errors, std::vector<int16_t>{99});
      EXPECT_FALSE(File->IsLost);
      EXPECT_FALSE(File->IsOpen);
      EXPECT_EQ(FileBytes(Path), Bytes[K]);
      EXPECT_EQ(Opens(*File, K), "");
      File.reset();
      // The name now holds the other kind of tree: a kept storage would show the first file.
      ReplaceFile(Path, Bytes[1 - K]);
      EXPECT_EQ(Opens(*MakeFile(Kinds[1 - K].Version), 1 - K), "");
    }
    EXPECT_GT(Failed, 0);
  }
}

// A file removed between any two calls of an open (its check, the page
// manager's check, the open of the file) is missing, as one removed before
// the open is; once the file is open, its removal leaves the open whole.
TEST_F(IndexFileTest, AFileRemovedDuringTheOpenIsMissing) {
  {
    auto File = NewFile(6, KeyDef(true));
    for (int32_t Key = 1; Key <= 50; ++Key) ASSERT_EQ(File->Add_Index(IndexItem(Key, Key).data(), 8), 0);
    ASSERT_EQ(File->Flush(), 0);
    ASSERT_EQ(File->Close(false), 0);
  }
  const std::string Bytes = FileBytes(Folder.Path / "idx.cvxi");
  TRemovingFileSystem Removing(Folder.Folder.Dir());
  int64_t Missing = 0;
  for (int64_t Nth = 1;; ++Nth) {
    SCOPED_TRACE(Nth);
    ReplaceFile(Folder.Path / "idx.cvxi", Bytes);
    auto Storage = std::make_unique<TCvxClientStorage>(GetPageManager(), Removing, kClientHdl, nullptr);
    TCvxIndexFile File(Services, 6, std::move(Storage));
    File.SetName(u"idx");
    File.SetFileName(u"idx.cvxi");
    File.SetCompareFunction(LessIndexItem);
    Removing.RemoveAfter(u"idx.cvxi", Nth);
    int16_t Opened = 0;
    EXPECT_NO_THROW(Opened = File.Open());
    const int64_t Calls = Removing.Calls();
    Removing.RemoveAfter(u"", 0);
    if (Opened == 0) {
      uint8_t Found[8];
      int32_t Key = 0;
      for (int16_t R = File.Erster_Index(Found); R == 0; R = File.Naechster_Index(Found))
        EXPECT_EQ(TkqMemory::ReadInt32(Found, 4), ++Key);
      EXPECT_EQ(Key, 50);
      EXPECT_EQ(File.Close(false), 0);
    } else {
      ++Missing;
      EXPECT_EQ(Opened, -37);
      EXPECT_TRUE(File.IsLost);
      EXPECT_FALSE(File.IsOpen);
    }
    if (Calls < Nth) break;
  }
  EXPECT_GE(Missing, 2);
}

}  // namespace
