// The classic B-tree compares items of a shape its order's preparation names
// (a record number and one signed 32-bit key, with or without a null byte,
// rising or falling) itself. A tree whose order names the shape must answer
// every search, and leave every byte of its file, as a tree of the same
// order that names none and is called for each comparison; both are checked
// against the test's own statement of the order. Keys: nulls whose value
// bytes differ, null bytes that differ but are not null (equal under the
// order), the number limits, many records of one key; small pages that fill
// to their limit, split and merge; a second tree object on the same storage
// changing it between two searches, another process changing the file, and
// a read failing at every read of a run of searches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/CvxBTree.h"
#include "engine/storage/CvxPageMan.h"
#include "testing/FaultFileSystem.h"
#include "testing/TempFolder.h"

namespace {

constexpr uint16_t kVersion = 4;
constexpr uint16_t kOffset = 6;
constexpr int32_t kPageSize = 256;
// Record number, null byte, key, then bytes the order does not read.
constexpr uint16_t kKeySize = 12;

struct TCase {
  const char* Name;
  bool NullByte;
  bool Descending;
};
const TCase kCases[] = {
    {"no null byte, rising", false, false},
    {"no null byte, falling", false, true},
    {"null byte, rising", true, false},
    {"null byte, falling", true, true},
};

using TItem = std::vector<uint8_t>;

int32_t Load32(const uint8_t* P) {
  int32_t V;
  std::memcpy(&V, P, 4);
  return V;
}

// The order as this test states it: nulls first, then the keys by value,
// falling ones turned round; equal keys by their record numbers.
std::pair<int, int64_t> ModelKey(const TCase& Case, const uint8_t* Item) {
  if (Case.NullByte && Item[4] == 0) return {0, 0};
  return {1, Load32(Item + 4 + (Case.NullByte ? 1 : 0))};
}

bool ModelLess(const TCase& Case, const uint8_t* X, const uint8_t* Y) {
  const auto A = ModelKey(Case, X), B = ModelKey(Case, Y);
  if (A != B) return Case.Descending ? B < A : A < B;
  return Load32(X) < Load32(Y);
}

// The order a tree calls: the model, with a preparation that names the
// shape or not.
struct TOrderState {
  TCase Case;
  bool Names;
  TCvxItemShape Shape;
};

bool OrderLess(void* State, const void* X, const void* Y, const void*, uint16_t, bool& Equal) {
  const TCase& Case = static_cast<TOrderState*>(State)->Case;
  const auto* A = static_cast<const uint8_t*>(X);
  const auto* B = static_cast<const uint8_t*>(Y);
  if (ModelKey(Case, A) == ModelKey(Case, B)) Equal = false;
  return ModelLess(Case, A, B);
}

TCvxBoundLess::TFn PrepareOrder(void* State, const void*) {
  auto& O = *static_cast<TOrderState*>(State);
  O.Shape = O.Names ? TCvxItemShape{TCvxItemShape::Int32, O.Case.NullByte, O.Case.Descending} : TCvxItemShape{};
  return &OrderLess;
}

TVglFun MakeOrder(const TCase& Case, bool Names) {
  auto State = std::make_shared<TOrderState>(TOrderState{Case, Names, {}});
  const TCvxItemShape* Shape = &State->Shape;
  return TCvxBoundLess{&OrderLess, &PrepareOrder, std::move(State), Shape};
}

// Items of a run: keys around the limits, a few values that many records
// share, any value; nulls with value bytes of any kind; null bytes of
// every non-zero value.
TItem RandomItem(const TCase& Case, std::mt19937& Rng, int32_t RecordNo) {
  static const int32_t kLimits[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
  TItem Item(kKeySize);
  for (uint8_t& B : Item) B = static_cast<uint8_t>(Rng());
  std::memcpy(Item.data(), &RecordNo, 4);
  int32_t Value = 0;
  switch (Rng() % 4) {
    case 0: Value = kLimits[Rng() % std::size(kLimits)]; break;
    case 1: Value = static_cast<int32_t>(Rng() % 7) - 3; break;
    case 2: Value = static_cast<int32_t>(Rng() % 400) - 200; break;
    default: Value = static_cast<int32_t>(Rng()); break;
  }
  uint8_t* K = Item.data() + 4;
  if (Case.NullByte) {
    *K++ = Rng() % 8 == 0 ? 0 : static_cast<uint8_t>(1 + Rng() % 255);
  }
  std::memcpy(K, &Value, 4);
  return Item;
}

struct TModelLess {
  const TCase* Case;
  bool operator()(const TItem& X, const TItem& Y) const { return ModelLess(*Case, X.data(), Y.data()); }
};
using TModel = std::set<TItem, TModelLess>;

// One file with two tree objects on it, both of one order.
struct TFile {
  TFile(TCvxPageManager& Manager, TkqFileSystem& FileSystem, const std::u16string& Name, const TVglFun& Order,
        bool Create, int32_t PageSize = kPageSize, uint16_t Version = kVersion)
      : Storage(Manager, FileSystem, 1, nullptr), Mine(Storage, Version, kOffset, Order),
        Other(Storage, Version, kOffset, Order) {
    Storage.SetName(Name);
    Storage.SetPageSize(PageSize);
    Mine.SetItemSize(kKeySize);
    Other.SetItemSize(kKeySize);
    if (Create) {
      Storage.NewStorage();
      Mine.New(PageSize, nullptr);
      Mine.Flush();
    } else {
      Storage.Open(false, false);
      Mine.Open(nullptr);
    }
    Other.Open(nullptr);
  }
  ~TFile() {
    Other.Close();
    Mine.Close();
    Storage.Close();
  }
  TCvxClientStorage Storage;
  TCvxBTree Mine;
  TCvxBTree Other;
};

// What a search answered: its code and the item delivered, or "raised".
struct TAnswer {
  int Code = 0;
  TItem Item;
  bool operator==(const TAnswer&) const = default;
};
constexpr int kRaised = 99;

enum TSearch { sFind, sNext, sPrev };

TAnswer Search(TCvxBTree& Tree, TSearch Kind, const TItem& Item) {
  TAnswer A;
  A.Item.assign(kKeySize, 0xEE);
  try {
    switch (Kind) {
      case sFind: A.Code = Tree.Find(Item.data(), A.Item.data(), kKeySize); break;
      case sNext: A.Code = Tree.FindNext(Item.data(), A.Item.data(), kKeySize); break;
      case sPrev: A.Code = Tree.FindPrev(Item.data(), A.Item.data(), kKeySize); break;
    }
  } catch (const std::exception&) {
    A.Code = kRaised;
  }
  return A;
}

// What the model says a search answers; Find's item past the end is left
// to the comparison of the two trees.
void ExpectAsModel(const TModel& Model, TSearch Kind, const TItem& Item, const TAnswer& A, const std::string& Where) {
  const auto At = Model.lower_bound(Item);
  const bool Holds = At != Model.end() && !Model.key_comp()(Item, *At);
  switch (Kind) {
    case sFind:
      if (At == Model.end()) {
        EXPECT_NE(A.Code, TCvxTreeBase::FOUND) << Where;
      } else {
        ASSERT_EQ(A.Code, TCvxTreeBase::FOUND) << Where;
        EXPECT_EQ(A.Item, *At) << Where;
      }
      break;
    case sNext:
    case sPrev: {
      if (!Holds) {
        EXPECT_EQ(A.Code, TCvxTreeBase::NOT_IN_TREE) << Where;
        break;
      }
      const bool Edge = Kind == sNext ? std::next(At) == Model.end() : At == Model.begin();
      if (Edge) {
        EXPECT_EQ(A.Code, TCvxTreeBase::NO_ITEM) << Where;
      } else {
        ASSERT_EQ(A.Code, TCvxTreeBase::FOUND) << Where;
        EXPECT_EQ(A.Item, Kind == sNext ? *std::next(At) : *std::prev(At)) << Where;
      }
      break;
    }
  }
}

std::vector<uint8_t> FileBytes(const TTempFolder& Folder, const char* Name) {
  std::vector<uint8_t> Bytes;
  const int Fd = open((Folder / Name).string().c_str(), O_RDONLY);
  if (Fd < 0) return Bytes;
  uint8_t Chunk[4096];
  for (ssize_t N; (N = read(Fd, Chunk, sizeof Chunk)) > 0;) Bytes.insert(Bytes.end(), Chunk, Chunk + N);
  close(Fd);
  return Bytes;
}

class BTreeShapedItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileSystem.SetBaseDirectory(Folder.Dir());
    Manager.RegisterClient(1, 0);  // no cache room: pages not held are read again
  }
  void TearDown() override { Manager.UnregisterClient(1, 0); }

  TTempFolder Folder{"btreeshape"};
  TFaultFileSystem FileSystem;
  TCvxPageManager Manager;
};

// A child process inserts and deletes the same items in both files, each
// through a tree of its own, and flushes; the parent's storages are then
// read again, as the layers above do when they see another process's change.
void ChangeInAnotherProcess(const TCase& Case, TFile& Named, TFile& Plain, const TTempFolder& Folder, TModel& Model,
                            std::mt19937& Rng, int32_t& RecordNo) {
  Named.Storage.Flush();
  Plain.Storage.Flush();
  std::vector<TItem> Inserts, Deletes;
  for (int K = 0; K < 40; ++K) Inserts.push_back(RandomItem(Case, Rng, ++RecordNo));
  for (auto It = Model.begin(); It != Model.end(); ++It)
    if (Rng() % 9 == 0) Deletes.push_back(*It);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    bool Done = true;
    try {
      TkqOSFileSystem ChildFs;
      ChildFs.SetBaseDirectory(Folder.Dir());
      TCvxPageManager ChildManager;
      ChildManager.RegisterClient(1, 1024);
      for (const char16_t* Name : {u"named.ind", u"plain.ind"}) {
        TFile File(ChildManager, ChildFs, Name, MakeOrder(Case, Name[0] == u'n'), false);
        for (const TItem& Item : Inserts) File.Mine.Insert(Item.data(), kKeySize);
        for (const TItem& Item : Deletes) Done = File.Mine.Delete(Item.data()) && Done;
        File.Mine.Flush();
        File.Storage.Flush();
      }
    } catch (const std::exception& E) {
      fprintf(stderr, "child: %s\n", E.what());
      Done = false;
    }
    _exit(Done ? 0 : 1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  for (const TItem& Item : Inserts) Model.insert(Item);
  for (const TItem& Item : Deletes) Model.erase(Item);
  Named.Storage.Invalidate();
  Plain.Storage.Invalidate();
}

}  // namespace

// Both files take the same inserts, deletes and searches, by either tree
// object at each step, and now and then another process's changes; every
// answer is the model's and the same in both, and both files end byte for
// byte alike.
TEST_F(BTreeShapedItemsTest, SearchesAndChangesAnswerAsTheOrdersFunctionAndLeaveTheSameBytes) {
  for (const TCase& Case : kCases) {
    SCOPED_TRACE(Case.Name);
    std::mt19937 Rng(4711);
    TModel Model(TModelLess{&Case});
    int32_t RecordNo = 0;
    {
      // Made, then opened as shared, so that another process may open them too.
      TFile(Manager, FileSystem, u"named.ind", MakeOrder(Case, true), true);
      TFile(Manager, FileSystem, u"plain.ind", MakeOrder(Case, false), true);
    }
    {
      TFile Named(Manager, FileSystem, u"named.ind", MakeOrder(Case, true), false);
      TFile Plain(Manager, FileSystem, u"plain.ind", MakeOrder(Case, false), false);
      for (int Step = 0; Step < 6000; ++Step) {
        const std::string Where = std::string(Case.Name) + " step " + std::to_string(Step);
        const bool ByOther = Rng() % 4 == 0;
        TCvxBTree& N = ByOther ? Named.Other : Named.Mine;
        TCvxBTree& P = ByOther ? Plain.Other : Plain.Mine;
        const unsigned Op = Rng() % 16;
        // Mostly rising record numbers, as appends give; some anywhere.
        const int32_t No = Rng() % 5 == 0 ? static_cast<int32_t>(Rng() % (RecordNo + 1)) : ++RecordNo;
        if (Step == 3000 || Step == 4500) {
          ASSERT_NO_FATAL_FAILURE(ChangeInAnotherProcess(Case, Named, Plain, Folder, Model, Rng, RecordNo));
        } else if (Op < 6 || (Step < 2500 && Op < 10)) {
          const TItem Item = RandomItem(Case, Rng, No);
          const bool Inserted = N.Insert(Item.data(), kKeySize);
          ASSERT_EQ(Inserted, P.Insert(Item.data(), kKeySize)) << Where;
          ASSERT_EQ(Inserted, Model.insert(Item).second) << Where;
        } else if (Op < 10 && !Model.empty()) {
          auto It = Model.begin();
          std::advance(It, Rng() % Model.size());
          ASSERT_TRUE(N.Delete(It->data())) << Where;
          ASSERT_TRUE(P.Delete(It->data())) << Where;
          Model.erase(It);
        } else {
          // A probe: an item of the tree, one equal to it under the order
          // but not in its bytes, or any item.
          TItem Probe = RandomItem(Case, Rng, No);
          if (!Model.empty() && Rng() % 2 == 0) {
            auto It = Model.begin();
            std::advance(It, Rng() % Model.size());
            Probe = *It;
            Probe.back() ^= 0x5A;
            if (Case.NullByte && Probe[4] != 0 && Rng() % 2 == 0) Probe[4] = static_cast<uint8_t>(1 + Rng() % 255);
          }
          // A point search and the step after it, as a point query makes.
          for (const TSearch Kind : {sFind, sNext, sPrev}) {
            const TAnswer A = Search(N, Kind, Probe);
            ASSERT_EQ(A, Search(P, Kind, Probe)) << Where;
            ASSERT_NO_FATAL_FAILURE(ExpectAsModel(Model, Kind, Probe, A, Where));
            if (Kind == sFind && A.Code == TCvxTreeBase::FOUND) {
              const TAnswer Next = Search(N, sNext, A.Item);
              ASSERT_EQ(Next, Search(P, sNext, A.Item)) << Where;
              ASSERT_NO_FATAL_FAILURE(ExpectAsModel(Model, sNext, A.Item, Next, Where));
            }
          }
        }
      }
      int32_t Count = 0, Wrong = 0;
      Named.Mine.Check(Count, Wrong);
      EXPECT_EQ(Count, static_cast<int32_t>(Model.size()));
      EXPECT_EQ(Wrong, 0);
      Named.Mine.Flush();
      Plain.Mine.Flush();
    }
    const auto NamedBytes = FileBytes(Folder, "named.ind");
    ASSERT_GT(NamedBytes.size(), size_t{kPageSize} * 100);
    EXPECT_TRUE(NamedBytes == FileBytes(Folder, "plain.ind")) << Case.Name;
    std::filesystem::remove(Folder / "named.ind");
    std::filesystem::remove(Folder / "plain.ind");
  }
}

// A run of searches over two files of the same items, with the Nth read
// failing: both trees answer alike at every N, a search that met no failure
// answers as the model, and a run with no failure meets none.
TEST_F(BTreeShapedItemsTest, AReadFailingAtAnyReadOfASearchMeetsBothTreesAlike) {
  for (const TCase& Case : kCases) {
    SCOPED_TRACE(Case.Name);
    std::mt19937 Rng(97);
    TModel Model(TModelLess{&Case});
    {
      TFile Named(Manager, FileSystem, u"named.ind", MakeOrder(Case, true), true);
      TFile Plain(Manager, FileSystem, u"plain.ind", MakeOrder(Case, false), true);
      for (int32_t No = 1; No <= 1500; ++No) {
        const TItem Item = RandomItem(Case, Rng, Rng() % 3 == 0 ? static_cast<int32_t>(Rng() % No) : No);
        ASSERT_EQ(Named.Mine.Insert(Item.data(), kKeySize), Plain.Mine.Insert(Item.data(), kKeySize));
        Model.insert(Item);
      }
      Named.Mine.Flush();
      Plain.Mine.Flush();
    }
    std::vector<std::pair<TSearch, TItem>> Searches;
    for (int K = 0; K < 30; ++K) {
      auto It = Model.begin();
      std::advance(It, Rng() % Model.size());
      Searches.emplace_back(static_cast<TSearch>(K % 3), K % 2 ? *It : RandomItem(Case, Rng, 7));
    }
    const auto Run = [&](const char16_t* Name, bool Names, int64_t FailAt, int64_t& Reads) {
      std::vector<TAnswer> Answers;
      TFile File(Manager, FileSystem, Name, MakeOrder(Case, Names), false);
      FileSystem.ResetCounts();
      if (FailAt > 0) FileSystem.FailRead(FailAt);
      for (const auto& [Kind, Item] : Searches) Answers.push_back(Search(File.Mine, Kind, Item));
      Reads = FileSystem.Reads();
      FileSystem.ClearFaults();
      return Answers;
    };
    int64_t Reads = 0, PlainReads = 0;
    const auto Clean = Run(u"named.ind", true, 0, Reads);
    ASSERT_EQ(Clean, Run(u"plain.ind", false, 0, PlainReads));
    ASSERT_EQ(Reads, PlainReads);
    ASSERT_GT(Reads, 10);
    for (size_t K = 0; K < Searches.size(); ++K)
      ASSERT_NO_FATAL_FAILURE(ExpectAsModel(Model, Searches[K].first, Searches[K].second, Clean[K],
                                            "clean search " + std::to_string(K)));
    int Met = 0;
    for (int64_t N = 1; N <= Reads; ++N) {
      int64_t Ignored = 0;
      const auto Named = Run(u"named.ind", true, N, Ignored);
      ASSERT_EQ(Named, Run(u"plain.ind", false, N, Ignored)) << "read " << N << " failing";
      for (size_t K = 0; K < Searches.size(); ++K) {
        if (Named[K] == Clean[K]) continue;
        ++Met;
        EXPECT_TRUE(Named[K].Code == kRaised || Named[K].Code == TCvxTreeBase::NOT_IN_TREE)
            << "read " << N << " failing, search " << K;
      }
    }
    EXPECT_GT(Met, 0);
    std::filesystem::remove(Folder / "named.ind");
    std::filesystem::remove(Folder / "plain.ind");
  }
}

namespace {

// The node layout of the tree's version: a 32-bit child 0, a 16-bit count,
// then slots of a 32-bit child and an item; page 0 holds the count of the
// tree's pages behind the offset of its header.
constexpr int32_t kCountAt = 4;
constexpr int32_t kSlotsAt = 6;
constexpr int32_t kSlotSize = 4 + kKeySize;
constexpr int32_t kPageCountAt = kOffset + 10;

int32_t ItemAt(int Slot) { return kSlotsAt + (Slot - 1) * kSlotSize + 4; }

// The leaf holding an item's bytes, and its slot there.
struct TPlace {
  int32_t PageNo = 0;
  int Slot = 0;
  int Count = 0;
  bool operator==(const TPlace&) const = default;
};

TPlace PlaceOf(TCvxClientStorage& Storage, const TItem& Item) {
  auto Site = Storage.CreatePageSite();
  Site->LoadPage(0);
  const int32_t Pages = Site->ReadInt32(kPageCountAt);
  for (int32_t No = 1; No <= Pages; ++No) {
    Site->LoadPage(No);
    const int Count = Site->ReadInt16(kCountAt);
    if (Site->ReadInt32(0) != 0 || Count <= 0) continue;
    for (int Slot = 1; Slot <= Count; ++Slot)
      if (std::memcmp(Site->View(ItemAt(Slot), kKeySize), Item.data(), kKeySize) == 0) return {No, Slot, Count};
  }
  return {};
}

// Swaps the items of slots Slot and Slot + 1 of a page, as a damaged file
// holds them (or back).
void SwapNeighbours(TCvxClientStorage& Storage, int32_t PageNo, int Slot) {
  auto Site = Storage.CreatePageSite();
  Site->LoadPage(PageNo);
  uint8_t* Page = Site->Memory();
  std::swap_ranges(Page + ItemAt(Slot), Page + ItemAt(Slot) + kKeySize, Page + ItemAt(Slot + 1));
  Site->Modify();
}

// The same swap made by a child process in both files; the parent's
// storages are then read again.
void SwapInAnotherProcess(TFile& Named, TFile& Plain, const TTempFolder& Folder, int32_t PageSize, int32_t PageNo,
                          int Slot) {
  Named.Storage.Flush();
  Plain.Storage.Flush();
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    bool Done = true;
    try {
      TkqOSFileSystem ChildFs;
      ChildFs.SetBaseDirectory(Folder.Dir());
      TCvxPageManager ChildManager;
      ChildManager.RegisterClient(1, 1024);
      for (const char16_t* Name : {u"named.ind", u"plain.ind"}) {
        TCvxClientStorage Storage(ChildManager, ChildFs, 1, nullptr);
        Storage.SetName(Name);
        Storage.SetPageSize(PageSize);
        Storage.Open(false, false);
        SwapNeighbours(Storage, PageNo, Slot);
        Storage.Flush();
        Storage.Close();
      }
    } catch (const std::exception& E) {
      fprintf(stderr, "child: %s\n", E.what());
      Done = false;
    }
    _exit(Done ? 0 : 1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  Named.Storage.Invalidate();
  Plain.Storage.Invalidate();
}

TItem WithRecordNo(TItem Item, int32_t RecordNo) {
  std::memcpy(Item.data(), &RecordNo, 4);
  return Item;
}

}  // namespace

// Walks both ways, mostly on and now and then turning, over two files of
// the same items, on pages of two sizes. Between two steps another tree
// object on the storage inserts items right beside the walk's item or
// deletes its neighbours or itself (pages fill to their limit, split and
// merge), or two neighbouring items of its leaf, ahead of it or behind it,
// are swapped as a damaged file holds them, in this process or another,
// sometimes with a point search of the greater one, and swapped back some
// steps later; now and then a step starts from an item that shares the
// walk item's first bytes only. Every answer, a step refused as out of
// order included, is the same in both files; while nothing is swapped it is
// the model's, and now and then a tree's opened fresh for that call. The
// files end alike.
TEST_F(BTreeShapedItemsTest, WalksAnswerAlikeWhileOthersChangeOrSwapTheItemsAroundThem) {
  for (const int32_t PageSize : {256, 1024}) {
    for (const TCase& Case : kCases) {
      const std::string Name = std::string(Case.Name) + ", pages of " + std::to_string(PageSize);
      SCOPED_TRACE(Name);
      std::mt19937 Rng(2718 + PageSize);
      TModel Model(TModelLess{&Case});
      int32_t RecordNo = 0;
      {
        TFile Named(Manager, FileSystem, u"named.ind", MakeOrder(Case, true), true, PageSize);
        TFile Plain(Manager, FileSystem, u"plain.ind", MakeOrder(Case, false), true, PageSize);
        for (int K = 0; K < 1500; ++K) {
          const TItem Item = RandomItem(Case, Rng, ++RecordNo);
          ASSERT_EQ(Named.Mine.Insert(Item.data(), kKeySize), Plain.Mine.Insert(Item.data(), kKeySize));
          Model.insert(Item);
        }
        Named.Mine.Flush();
        Plain.Mine.Flush();
      }
      {
        TFile Named(Manager, FileSystem, u"named.ind", MakeOrder(Case, true), false, PageSize);
        TFile Plain(Manager, FileSystem, u"plain.ind", MakeOrder(Case, false), false, PageSize);
        const auto Fresh = [&](TSearch Kind, const TItem& Item) {
          TCvxBTree Tree(Named.Storage, kVersion, kOffset, MakeOrder(Case, true));
          Tree.SetItemSize(kKeySize);
          Tree.Open(nullptr);
          const TAnswer A = Search(Tree, Kind, Item);
          Tree.Close();
          return A;
        };
        TItem At;
        bool Restart = true, Forward = true;
        int SwapLeft = 0, Raised = 0, SwapsMet = 0;
        TPlace Swapped;
        for (int Step = 0; Step < 3000; ++Step) {
          const std::string Where = Name + " step " + std::to_string(Step);
          if (SwapLeft > 0 && --SwapLeft == 0) {
            SwapNeighbours(Named.Storage, Swapped.PageNo, Swapped.Slot);
            SwapNeighbours(Plain.Storage, Swapped.PageNo, Swapped.Slot);
          }
          TSearch Kind = Forward ? sNext : sPrev;
          TItem Item = At;
          const unsigned Event = Rng() % 24;
          if (Restart) {
            // A point search, from which the walk goes on.
            auto It = Model.begin();
            std::advance(It, Rng() % Model.size());
            Kind = sFind;
            Item = *It;
          } else if (SwapLeft == 0 && Event < 2) {
            // An item right beside the walk's item, when it is not in the tree.
            const int32_t No = Load32(At.data()) + (Event == 0 ? 1 : -1);
            const TItem Beside = WithRecordNo(At, No);
            const bool Inserted = Named.Other.Insert(Beside.data(), kKeySize);
            ASSERT_EQ(Inserted, Plain.Other.Insert(Beside.data(), kKeySize)) << Where;
            ASSERT_EQ(Inserted, Model.insert(Beside).second) << Where;
          } else if (SwapLeft == 0 && Event < 4) {
            // A neighbour of the walk's item, or the item itself.
            auto It = Model.find(At);
            ASSERT_TRUE(It != Model.end()) << Where;
            if (Rng() % 6 != 0) It = Event == 2 ? std::next(It) : (It == Model.begin() ? Model.end() : std::prev(It));
            if (It != Model.end()) {
              const TItem Gone = *It;
              ASSERT_TRUE(Named.Other.Delete(Gone.data())) << Where;
              ASSERT_TRUE(Plain.Other.Delete(Gone.data())) << Where;
              Model.erase(Gone);
            }
          } else if (SwapLeft == 0 && Event == 6) {
            // A step from an item that shares the walk item's first 8 bytes,
            // but not its ninth (with a null byte, the value's last).
            Item[8] ^= 0x40;
          } else if (SwapLeft == 0 && Event < 6) {
            const TPlace Place = PlaceOf(Named.Storage, At);
            ASSERT_EQ(Place, PlaceOf(Plain.Storage, At)) << Where;
            // The pair Slot, Slot + 1: ahead of the walk or behind it, near it or farther.
            const int Gap = static_cast<int>(Rng() % 3 == 0 ? Rng() % 24 : Rng() % 4);
            const int Slot = Forward ? Place.Slot + 1 + Gap : Place.Slot - 2 - Gap;
            if (Place.PageNo > 0 && Slot >= 1 && Slot + 1 <= Place.Count) {
              Swapped = TPlace{Place.PageNo, Slot, Place.Count};
              if (Rng() % 8 == 0) {
                ASSERT_NO_FATAL_FAILURE(SwapInAnotherProcess(Named, Plain, Folder, PageSize, Place.PageNo, Slot));
              } else {
                SwapNeighbours(Named.Storage, Place.PageNo, Slot);
                SwapNeighbours(Plain.Storage, Place.PageNo, Slot);
              }
              SwapLeft = 1 + static_cast<int>(Rng() % 30);
              ++SwapsMet;
              if (Rng() % 3 == 0) {
                // A point search of the item now in the first slot of the pair.
                std::vector<uint8_t> Bytes(kKeySize);
                auto Site = Named.Storage.CreatePageSite();
                Site->LoadPage(Place.PageNo);
                Site->CopyTo(ItemAt(Slot), Bytes.data(), 0, kKeySize);
                Kind = sFind;
                Item = Bytes;
              }
            }
          }
          if (Kind != sFind && Rng() % 8 == 0) {
            Forward = !Forward;
            Kind = Forward ? sNext : sPrev;
          }
          const TAnswer A = Search(Named.Mine, Kind, Item);
          ASSERT_EQ(A, Search(Plain.Mine, Kind, Item)) << Where;
          if (SwapLeft == 0) {
            ASSERT_NO_FATAL_FAILURE(ExpectAsModel(Model, Kind, Item, A, Where));
            if (Rng() % 4 == 0) {
              ASSERT_EQ(A, Fresh(Kind, Item)) << Where;
            }
          }
          Raised += A.Code == kRaised;
          Restart = A.Code != TCvxTreeBase::FOUND;
          if (!Restart) At = A.Item;
        }
        EXPECT_GT(SwapsMet, 20);
        EXPECT_GT(Raised, 5);
        if (SwapLeft > 0) {
          SwapNeighbours(Named.Storage, Swapped.PageNo, Swapped.Slot);
          SwapNeighbours(Plain.Storage, Swapped.PageNo, Swapped.Slot);
        }
        int32_t Count = 0, Wrong = 0;
        Named.Mine.Check(Count, Wrong);
        EXPECT_EQ(Count, static_cast<int32_t>(Model.size()));
        EXPECT_EQ(Wrong, 0);
        Named.Mine.Flush();
        Plain.Mine.Flush();
      }
      EXPECT_TRUE(FileBytes(Folder, "named.ind") == FileBytes(Folder, "plain.ind"));
      std::filesystem::remove(Folder / "named.ind");
      std::filesystem::remove(Folder / "plain.ind");
    }
  }
}

// Walks from point searches, on and back, over two files of the same items
// with the Nth read failing: both trees answer alike at every N, a walk that
// met no failure answers as the model, and a run with no failure meets none.
TEST_F(BTreeShapedItemsTest, AReadFailingAtAnyReadOfAWalkMeetsBothTreesAlike) {
  for (const TCase& Case : kCases) {
    SCOPED_TRACE(Case.Name);
    std::mt19937 Rng(3301);
    TModel Model(TModelLess{&Case});
    {
      TFile Named(Manager, FileSystem, u"named.ind", MakeOrder(Case, true), true, 1024);
      TFile Plain(Manager, FileSystem, u"plain.ind", MakeOrder(Case, false), true, 1024);
      for (int32_t No = 1; No <= 1500; ++No) {
        const TItem Item = RandomItem(Case, Rng, No);
        ASSERT_EQ(Named.Mine.Insert(Item.data(), kKeySize), Plain.Mine.Insert(Item.data(), kKeySize));
        Model.insert(Item);
      }
      Named.Mine.Flush();
      Plain.Mine.Flush();
    }
    // Each walk: a point search, then steps on, then back past its start.
    std::vector<TItem> Starts;
    for (int K = 0; K < 6; ++K) {
      auto It = Model.begin();
      std::advance(It, Rng() % Model.size());
      Starts.push_back(*It);
    }
    const auto Run = [&](const char16_t* Name, bool Names, int64_t FailAt, int64_t& Reads) {
      std::vector<TAnswer> Answers;
      TFile File(Manager, FileSystem, Name, MakeOrder(Case, Names), false, 1024);
      FileSystem.ResetCounts();
      if (FailAt > 0) FileSystem.FailRead(FailAt);
      for (const TItem& Start : Starts) {
        TAnswer A = Search(File.Mine, sFind, Start);
        Answers.push_back(A);
        TItem At = Start;
        for (int Step = 0; Step < 150; ++Step) {
          if (A.Code == TCvxTreeBase::FOUND) At = A.Item;
          A = Search(File.Mine, Step < 90 ? sNext : sPrev, At);
          Answers.push_back(A);
        }
      }
      Reads = FileSystem.Reads();
      FileSystem.ClearFaults();
      return Answers;
    };
    int64_t Reads = 0, PlainReads = 0;
    const auto Clean = Run(u"named.ind", true, 0, Reads);
    ASSERT_EQ(Clean, Run(u"plain.ind", false, 0, PlainReads));
    ASSERT_EQ(Reads, PlainReads);
    ASSERT_GT(Reads, 10);
    // The clean walks against the model.
    size_t K = 0;
    for (const TItem& Start : Starts) {
      ASSERT_NO_FATAL_FAILURE(ExpectAsModel(Model, sFind, Start, Clean[K++], "clean point search"));
      TItem At = Start;
      for (int Step = 0; Step < 150; ++Step, ++K) {
        if (Clean[K - 1].Code == TCvxTreeBase::FOUND) At = Clean[K - 1].Item;
        ASSERT_NO_FATAL_FAILURE(ExpectAsModel(Model, Step < 90 ? sNext : sPrev, At, Clean[K],
                                              "clean step " + std::to_string(Step)));
      }
    }
    int Met = 0;
    for (int64_t N = 1; N <= Reads; ++N) {
      int64_t Ignored = 0;
      const auto Named = Run(u"named.ind", true, N, Ignored);
      ASSERT_EQ(Named, Run(u"plain.ind", false, N, Ignored)) << "read " << N << " failing";
      for (size_t J = 0; J < Named.size(); ++J) Met += !(Named[J] == Clean[J]);
    }
    EXPECT_GT(Met, 0);
    std::filesystem::remove(Folder / "named.ind");
    std::filesystem::remove(Folder / "plain.ind");
  }
}

namespace {

int32_t ChildAt(int Slot) { return Slot == 0 ? 0 : kSlotsAt + (Slot - 1) * kSlotSize; }

// An item of an inner node with a leaf on either side, each holding more
// items than the item's slot number: the slot is then inside the runs a walk
// checks through either leaf.
struct TSeparator {
  int32_t PageNo = 0;
  int Slot = 0;
  int32_t Left = 0;
  int32_t Right = 0;
  int LeftCount = 0;
  int RightCount = 0;
};

TSeparator FindSeparator(TCvxClientStorage& Storage) {
  auto Site = Storage.CreatePageSite();
  auto Child = Storage.CreatePageSite();
  Site->LoadPage(0);
  const int32_t Pages = Site->ReadInt32(kPageCountAt);
  for (int32_t No = 1; No <= Pages; ++No) {
    Site->LoadPage(No);
    const int Count = Site->ReadInt16(kCountAt);
    if (Site->ReadInt32(0) == 0 || Count <= 0) continue;
    for (int Slot = 2; Slot < Count; ++Slot) {
      const int32_t Left = Site->ReadInt32(ChildAt(Slot - 1)), Right = Site->ReadInt32(ChildAt(Slot));
      Child->LoadPage(Left);
      if (Child->ReadInt32(0) != 0) break;
      const int LeftCount = Child->ReadInt16(kCountAt);
      Child->LoadPage(Right);
      const int RightCount = Child->ReadInt16(kCountAt);
      if (LeftCount > Slot && RightCount > Slot) return {No, Slot, Left, Right, LeftCount, RightCount};
    }
  }
  return {};
}

// Swaps the items of two slots of two pages (or back).
void SwapItems(TCvxClientStorage& Storage, int32_t PageA, int SlotA, int32_t PageB, int SlotB) {
  auto A = Storage.CreatePageSite();
  auto B = Storage.CreatePageSite();
  A->LoadPage(PageA);
  B->LoadPage(PageB);
  std::swap_ranges(A->Memory() + ItemAt(SlotA), A->Memory() + ItemAt(SlotA) + kKeySize, B->Memory() + ItemAt(SlotB));
  A->Modify();
  B->Modify();
}

TItem ItemOf(TCvxClientStorage& Storage, int32_t PageNo, int Slot) {
  auto Site = Storage.CreatePageSite();
  Site->LoadPage(PageNo);
  TItem Item(kKeySize);
  Site->CopyTo(ItemAt(Slot), Item.data(), 0, kKeySize);
  return Item;
}

}  // namespace

// A separator of an inner node swapped with the nearest item of a leaf
// beside it, as a damaged file holds them: a walk through the leaf climbs to
// the separator's slot, whose number lies inside the run of pairs the walk
// checked in the leaf, and the step down from there meets an item out of
// order and is refused, as a point search of the separator and the step
// after it are. Both ways, every shape; a tree that names the shape answers
// every step as one that does not, and with the swap undone every walk is
// the model's.
TEST_F(BTreeShapedItemsTest, AStepDownFromASeparatorOutOfOrderIsRefusedAfterAWalkThroughTheLeafBeside) {
  for (const TCase& Case : kCases) {
    SCOPED_TRACE(Case.Name);
    std::mt19937 Rng(6151);
    TModel Model(TModelLess{&Case});
    TFile Named(Manager, FileSystem, u"named.ind", MakeOrder(Case, true), true);
    TFile Plain(Manager, FileSystem, u"plain.ind", MakeOrder(Case, false), true);
    for (int32_t No = 1; No <= 600; ++No) {
      const TItem Item = RandomItem(Case, Rng, No);
      ASSERT_EQ(Named.Mine.Insert(Item.data(), kKeySize), Plain.Mine.Insert(Item.data(), kKeySize));
      Model.insert(Item);
    }
    const TSeparator Sep = FindSeparator(Named.Storage);
    ASSERT_GT(Sep.PageNo, 0);
    ASSERT_EQ(FindSeparator(Plain.Storage).PageNo, Sep.PageNo);
    // Steps from Start's point search on, each from the item the last one
    // delivered, until one fails; every answer alike in both files.
    const auto Walk = [&](const TItem& Start, bool Forward, const std::string& Where) {
      std::vector<TAnswer> Answers{Search(Named.Mine, sFind, Start)};
      EXPECT_EQ(Answers.back(), Search(Plain.Mine, sFind, Start)) << Where;
      for (int Step = 0; Step < 60 && Answers.back().Code == TCvxTreeBase::FOUND; ++Step) {
        const TItem At = Answers.back().Item;
        Answers.push_back(Search(Named.Mine, Forward ? sNext : sPrev, At));
        EXPECT_EQ(Answers.back(), Search(Plain.Mine, Forward ? sNext : sPrev, At)) << Where << " step " << Step;
      }
      return Answers;
    };
    const auto SwapBoth = [&](int32_t PageB, int SlotB) {
      SwapItems(Named.Storage, Sep.PageNo, Sep.Slot, PageB, SlotB);
      SwapItems(Plain.Storage, Sep.PageNo, Sep.Slot, PageB, SlotB);
    };
    for (const bool Forward : {true, false}) {
      const std::string Where = Forward ? "forward" : "backward";
      // Forward: the separator and the right leaf's first item; backward:
      // the separator and the left leaf's last item.
      const int32_t Leaf = Forward ? Sep.Right : Sep.Left;
      const int LeafSlot = Forward ? 1 : Sep.LeftCount;
      const TItem Start =
          Forward ? ItemOf(Named.Storage, Sep.Left, 1) : ItemOf(Named.Storage, Sep.Right, Sep.RightCount);
      const TItem Climbed = ItemOf(Named.Storage, Leaf, LeafSlot);
      SwapBoth(Leaf, LeafSlot);
      const auto Answers = Walk(Start, Forward, Where);
      // The walk reached the separator's slot, now holding Climbed, and the
      // step down from it was refused.
      ASSERT_GE(Answers.size(), 3u) << Where;
      EXPECT_EQ(Answers.back().Code, kRaised) << Where;
      EXPECT_EQ(Answers[Answers.size() - 2].Item, Climbed) << Where;
      // A point search of the item at the separator's slot, then the step down.
      const TAnswer Point = Search(Named.Mine, sFind, Climbed);
      ASSERT_EQ(Point, Search(Plain.Mine, sFind, Climbed)) << Where;
      ASSERT_EQ(Point.Code, TCvxTreeBase::FOUND) << Where;
      EXPECT_EQ(Point.Item, Climbed) << Where;
      const TAnswer Down = Search(Named.Mine, Forward ? sNext : sPrev, Climbed);
      EXPECT_EQ(Down, Search(Plain.Mine, Forward ? sNext : sPrev, Climbed)) << Where;
      EXPECT_EQ(Down.Code, kRaised) << Where;
      SwapBoth(Leaf, LeafSlot);
      // Undone: the same walk is the model's.
      const auto Sound = Walk(Start, Forward, Where + ", undone");
      auto It = Model.find(Start);
      ASSERT_TRUE(It != Model.end()) << Where;
      for (size_t K = 0; K < Sound.size(); ++K) {
        if (K > 0) It = Forward ? std::next(It) : (It == Model.begin() ? Model.end() : std::prev(It));
        if (It == Model.end()) {
          EXPECT_EQ(Sound[K].Code, TCvxTreeBase::NO_ITEM) << Where << " undone, answer " << K;
          break;
        }
        ASSERT_EQ(Sound[K].Code, TCvxTreeBase::FOUND) << Where << " undone, answer " << K;
        EXPECT_EQ(Sound[K].Item, *It) << Where << " undone, answer " << K;
      }
      EXPECT_GT(Sound.size(), static_cast<size_t>(Sep.LeftCount) + 1) << Where;
    }
    int32_t Count = 0, Wrong = 0;
    Named.Mine.Check(Count, Wrong);
    EXPECT_EQ(Count, static_cast<int32_t>(Model.size()));
    EXPECT_EQ(Wrong, 0);
    Named.Mine.Flush();
    Plain.Mine.Flush();
    EXPECT_TRUE(FileBytes(Folder, "named.ind") == FileBytes(Folder, "plain.ind"));
    std::filesystem::remove(Folder / "named.ind");
    std::filesystem::remove(Folder / "plain.ind");
  }
}

namespace {

// The layouts of the tree's versions: 16-bit children before version 4,
// 32-bit ones from there on.
const uint16_t kLayouts[] = {3, 4};

// An item of record number RecordNo, null byte Null (kept only where the
// case has one) and Value; the bytes the order does not read are Tail.
TItem ItemOf(const TCase& Case, int32_t RecordNo, uint8_t Null, int32_t Value, uint8_t Tail = 0) {
  TItem Item(kKeySize, Tail);
  std::memcpy(Item.data(), &RecordNo, 4);
  uint8_t* K = Item.data() + 4;
  if (Case.NullByte) *K++ = Null;
  std::memcpy(K, &Value, 4);
  return Item;
}

// Probes of an item: itself; equal to it under the order but not in its
// bytes (the bytes the order does not read, a null's value bytes, another
// null byte that is not null); and its neighbours by record number, by
// value and by the value's highest byte, as far as the limits leave them.
std::vector<TItem> ProbesOf(const TCase& Case, const TItem& Item) {
  std::vector<TItem> Probes{Item};
  TItem Tail = Item;
  Tail.back() ^= 0xA5;
  Probes.push_back(Tail);
  const int32_t No = Load32(Item.data());
  const uint8_t Null = Case.NullByte ? Item[4] : 1;
  const int32_t Value = Load32(Item.data() + (Case.NullByte ? 5 : 4));
  if (Case.NullByte && Null == 0) Probes.push_back(ItemOf(Case, No, 0, ~Value));
  if (Case.NullByte && Null != 0)
    Probes.push_back(ItemOf(Case, No, static_cast<uint8_t>(Null == 0xFF ? 1 : Null + 1), Value));
  if (No != INT32_MIN) Probes.push_back(ItemOf(Case, No - 1, Null, Value));
  if (No != INT32_MAX) Probes.push_back(ItemOf(Case, No + 1, Null, Value));
  if (Value != INT32_MIN) Probes.push_back(ItemOf(Case, No, Null, Value - 1));
  if (Value != INT32_MAX) Probes.push_back(ItemOf(Case, No, Null, Value + 1));
  Probes.push_back(ItemOf(Case, No, Null, static_cast<int32_t>(static_cast<uint32_t>(Value) ^ 0x01000000u)));
  return Probes;
}

}  // namespace

// Both layouts, every case: items at the limits of the 32-bit values and of
// the record numbers, many records of one value, nulls, and null bytes that
// differ but are not null. Every item's probes are searched for, stepped
// from and stepped on from what was found; walks go through the whole tree
// both ways; then items are deleted and overwritten by probes equal to them
// under the order but not in bytes, or by absent neighbours. Every answer is
// the same in both files and the model's; both files end byte for byte
// alike, and a fresh opening in another process finds the model's items.
TEST_F(BTreeShapedItemsTest, ItemsAtTheLimitsAnswerAsTheOrdersFunctionInEveryLayout) {
  static const int32_t kValues[] = {INT32_MIN, INT32_MIN + 1, -16777216, -1, 0, 1, 16777216, INT32_MAX - 1, INT32_MAX};
  static const int32_t kRecords[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, 2, 1000, INT32_MAX - 1, INT32_MAX};
  static const uint8_t kNulls[] = {0, 1, 0x80, 0xFF};
  for (const uint16_t Version : kLayouts) {
    for (const TCase& Case : kCases) {
      const std::string Name = std::string(Case.Name) + ", version " + std::to_string(Version);
      SCOPED_TRACE(Name);
      std::mt19937 Rng(5381 + Version);
      TModel Model(TModelLess{&Case});
      std::vector<TItem> Items;
      for (const int32_t Value : kValues)
        for (const int32_t No : kRecords)
          for (const uint8_t Null : kNulls)
            if (Case.NullByte || Null == 1) Items.push_back(ItemOf(Case, No, Null, Value, static_cast<uint8_t>(Rng())));
      std::shuffle(Items.begin(), Items.end(), Rng);
      {
        TFile Named(Manager, FileSystem, u"named.ind", MakeOrder(Case, true), true, kPageSize, Version);
        TFile Plain(Manager, FileSystem, u"plain.ind", MakeOrder(Case, false), true, kPageSize, Version);
        for (const TItem& Item : Items) {
          const bool Inserted = Named.Mine.Insert(Item.data(), kKeySize);
          ASSERT_EQ(Inserted, Plain.Mine.Insert(Item.data(), kKeySize)) << Name;
          ASSERT_EQ(Inserted, Model.insert(Item).second) << Name;
        }
        ASSERT_GT(Named.Mine.Height(), 1) << Name;
        const auto Both = [&](TSearch Kind, const TItem& Item, const std::string& Where) {
          const TAnswer A = Search(Named.Mine, Kind, Item);
          EXPECT_EQ(A, Search(Plain.Mine, Kind, Item)) << Where;
          ExpectAsModel(Model, Kind, Item, A, Where);
          return A;
        };
        for (const TItem& Item : Items) {
          for (const TItem& Probe : ProbesOf(Case, Item)) {
            for (const TSearch Kind : {sFind, sNext, sPrev}) {
              const TAnswer A = Both(Kind, Probe, Name + " probe");
              if (Kind != sFind || A.Code != TCvxTreeBase::FOUND) continue;
              // The point search's next step and the one back after it.
              const TAnswer Next = Both(sNext, A.Item, Name + " step after a search");
              if (Next.Code == TCvxTreeBase::FOUND) Both(sPrev, Next.Item, Name + " step back");
            }
          }
        }
        // Whole walks, on and back.
        for (const bool Forward : {true, false}) {
          TAnswer A;
          A.Item.assign(kKeySize, 0);
          A.Code =
              Forward ? Named.Mine.FindFirst(A.Item.data(), kKeySize) : Named.Mine.FindLast(A.Item.data(), kKeySize);
          auto It = Forward ? Model.begin() : std::prev(Model.end());
          for (size_t K = 0; K < Model.size(); ++K) {
            ASSERT_EQ(A.Code, TCvxTreeBase::FOUND) << Name << " walk " << K;
            ASSERT_EQ(A.Item, *It) << Name << " walk " << K;
            const TItem At = A.Item;
            A = Both(Forward ? sNext : sPrev, At, Name + " walk");
            if (K + 1 < Model.size()) It = Forward ? std::next(It) : std::prev(It);
          }
          EXPECT_EQ(A.Code, TCvxTreeBase::NO_ITEM) << Name;
        }
        // Deletes and overwrites in runs of neighbours, as a statement's
        // deletes and moved records make them, by probes of every kind.
        std::vector<TItem> Sorted(Model.begin(), Model.end());
        for (size_t K = 0; K < Sorted.size(); K += 1 + Rng() % 3) {
          const std::vector<TItem> Probes = ProbesOf(Case, Sorted[K]);
          // First an absent item whose first 8 bytes are the item's (only
          // the value's highest byte differs), right after the delete of
          // its neighbour: it must not be taken for the item.
          const TItem& Beside = Probes.back();
          const bool Absent = !Model.count(Beside);
          ASSERT_EQ(Named.Mine.Delete(Beside.data()), !Absent) << Name;
          ASSERT_EQ(Plain.Mine.Delete(Beside.data()), !Absent) << Name;
          Model.erase(Beside);
          const TItem& Probe = Probes[Rng() % Probes.size()];
          const auto Held = Model.find(Probe);
          if (Rng() % 3 == 0) {
            // An overwrite by the item's record number moved one on, as a
            // moved record's key gets its new number, with other bytes the
            // order does not read; on pages written out before and read
            // again after it.
            TItem Moved = Held != Model.end() ? *Held : Probe;
            const int32_t No = Load32(Moved.data());
            if (No == INT32_MAX) continue;
            Moved = WithRecordNo(Moved, No + 1);
            Moved.back() ^= 0x3C;
            for (TFile* File : {&Named, &Plain}) File->Storage.Flush();
            const auto Done = Named.Mine.ReplaceOrDelete(Probe.data(), Moved.data(), kKeySize);
            ASSERT_EQ(Done, Plain.Mine.ReplaceOrDelete(Probe.data(), Moved.data(), kKeySize)) << Name;
            for (TFile* File : {&Named, &Plain}) {
              File->Storage.Flush();
              File->Storage.Invalidate();
            }
            ASSERT_EQ(Done == TCvxTreeBase::trNothing, Held == Model.end()) << Name;
            if (Held == Model.end()) continue;
            Model.erase(Held);
            if (Done == TCvxTreeBase::trDeleted) {
              const bool Inserted = Named.Mine.Insert(Moved.data(), kKeySize);
              ASSERT_EQ(Inserted, Plain.Mine.Insert(Moved.data(), kKeySize)) << Name;
              ASSERT_EQ(Inserted, Model.insert(Moved).second) << Name;
            } else {
              ASSERT_TRUE(Model.insert(Moved).second) << Name;
            }
          } else {
            const bool Deleted = Named.Mine.Delete(Probe.data());
            ASSERT_EQ(Deleted, Plain.Mine.Delete(Probe.data())) << Name;
            ASSERT_EQ(Deleted, Held != Model.end()) << Name;
            if (Held != Model.end()) Model.erase(Held);
          }
          // The other tree object of each file finds the change.
          const TItem Near = Sorted[K];
          for (const TSearch Kind : {sFind, sNext, sPrev}) {
            const TAnswer A = Search(Named.Other, Kind, Near);
            ASSERT_EQ(A, Search(Plain.Other, Kind, Near)) << Name;
            ASSERT_NO_FATAL_FAILURE(ExpectAsModel(Model, Kind, Near, A, Name + " other tree"));
          }
        }
        int32_t Count = 0, Wrong = 0;
        Named.Mine.Check(Count, Wrong);
        EXPECT_EQ(Count, static_cast<int32_t>(Model.size())) << Name;
        EXPECT_EQ(Wrong, 0) << Name;
        Named.Mine.Flush();
        Plain.Mine.Flush();
        Named.Storage.Flush();
        Plain.Storage.Flush();
      }
      EXPECT_TRUE(FileBytes(Folder, "named.ind") == FileBytes(Folder, "plain.ind")) << Name;
      // Another process opens the file afresh and walks it.
      const std::vector<TItem> Expected(Model.begin(), Model.end());
      const pid_t Child = fork();
      ASSERT_GE(Child, 0);
      if (Child == 0) {
        bool Same = false;
        try {
          TkqOSFileSystem ChildFs;
          ChildFs.SetBaseDirectory(Folder.Dir());
          TCvxPageManager ChildManager;
          ChildManager.RegisterClient(1, 1024);
          TFile File(ChildManager, ChildFs, u"named.ind", MakeOrder(Case, true), false, kPageSize, Version);
          std::vector<TItem> Found;
          TItem At(kKeySize);
          for (int16_t Code = File.Mine.FindFirst(At.data(), kKeySize); Code == TCvxTreeBase::FOUND;
               Code = File.Mine.FindNext(At.data(), At.data(), kKeySize))
            Found.push_back(At);
          Same = Found == Expected;
        } catch (const std::exception& E) {
          fprintf(stderr, "child: %s\n", E.what());
        }
        _exit(Same ? 0 : 1);
      }
      int Status = 0;
      ASSERT_EQ(waitpid(Child, &Status, 0), Child);
      EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Name << ": another process finds other items";
      std::filesystem::remove(Folder / "named.ind");
      std::filesystem::remove(Folder / "plain.ind");
    }
  }
}

// Walks on and back through the leaves of both layouts while writers take
// turns at every step: the other tree object of each file, another process,
// or none (so that the walk goes on through pairs it checked before). A
// writer inserts right beside the walk's item, deletes the neighbour ahead
// or behind it, or the item itself, so leaves split and merge under the
// walk. Every step is the same in both files and the model's.
TEST_F(BTreeShapedItemsTest, WalksAnswerAsTheModelWhileWritersTakeTurnsAtEveryStep) {
  for (const uint16_t Version : kLayouts) {
    for (const TCase& Case : kCases) {
      const std::string Name = std::string(Case.Name) + ", version " + std::to_string(Version);
      SCOPED_TRACE(Name);
      std::mt19937 Rng(8191 + Version);
      TModel Model(TModelLess{&Case});
      int32_t RecordNo = 0;
      {
        TFile Named(Manager, FileSystem, u"named.ind", MakeOrder(Case, true), true, 1024, Version);
        TFile Plain(Manager, FileSystem, u"plain.ind", MakeOrder(Case, false), true, 1024, Version);
        for (int K = 0; K < 600; ++K) {
          const TItem Item = RandomItem(Case, Rng, RecordNo += 4);
          ASSERT_EQ(Named.Mine.Insert(Item.data(), kKeySize), Plain.Mine.Insert(Item.data(), kKeySize));
          Model.insert(Item);
        }
        Named.Mine.Flush();
        Plain.Mine.Flush();
      }
      {
        TFile Named(Manager, FileSystem, u"named.ind", MakeOrder(Case, true), false, 1024, Version);
        TFile Plain(Manager, FileSystem, u"plain.ind", MakeOrder(Case, false), false, 1024, Version);
        // One change by a writer of the turn: Writer 0 is the other tree
        // object, 1 another process.
        const auto Change = [&](int Writer, const TItem& At, bool Forward) {
          auto It = Model.find(At);
          ASSERT_TRUE(It != Model.end());
          const unsigned Kind = Rng() % 4;
          std::vector<TItem> Inserts, Deletes;
          if (Kind < 2) {
            const TItem Beside = WithRecordNo(At, Load32(At.data()) + (Kind == 0 ? 1 : -1));
            if (!Model.count(Beside)) Inserts.push_back(Beside);
          } else {
            auto Gone = Kind == 3 ? It : Forward ? std::next(It) : (It == Model.begin() ? Model.end() : std::prev(It));
            if (Gone != Model.end()) Deletes.push_back(*Gone);
          }
          if (Writer == 0) {
            for (const TItem& Item : Inserts) {
              ASSERT_TRUE(Named.Other.Insert(Item.data(), kKeySize));
              ASSERT_TRUE(Plain.Other.Insert(Item.data(), kKeySize));
            }
            for (const TItem& Item : Deletes) {
              ASSERT_TRUE(Named.Other.Delete(Item.data()));
              ASSERT_TRUE(Plain.Other.Delete(Item.data()));
            }
          } else {
            Named.Storage.Flush();
            Plain.Storage.Flush();
            const pid_t Child = fork();
            ASSERT_GE(Child, 0);
            if (Child == 0) {
              bool Done = true;
              try {
                TkqOSFileSystem ChildFs;
                ChildFs.SetBaseDirectory(Folder.Dir());
                TCvxPageManager ChildManager;
                ChildManager.RegisterClient(1, 1024);
                for (const char16_t* File : {u"named.ind", u"plain.ind"}) {
                  TFile Opened(ChildManager, ChildFs, File, MakeOrder(Case, File[0] == u'n'), false, 1024, Version);
                  for (const TItem& Item : Inserts) Done = Opened.Mine.Insert(Item.data(), kKeySize) && Done;
                  for (const TItem& Item : Deletes) Done = Opened.Mine.Delete(Item.data()) && Done;
                  Opened.Mine.Flush();
                  Opened.Storage.Flush();
                }
              } catch (const std::exception& E) {
                fprintf(stderr, "child: %s\n", E.what());
                Done = false;
              }
              _exit(Done ? 0 : 1);
            }
            int Status = 0;
            ASSERT_EQ(waitpid(Child, &Status, 0), Child);
            ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
            Named.Storage.Invalidate();
            Plain.Storage.Invalidate();
          }
          for (const TItem& Item : Inserts) Model.insert(Item);
          for (const TItem& Item : Deletes) Model.erase(Item);
        };
        TItem At;
        bool Restart = true, Forward = true;
        int Steps = 0, Changed = 0;
        for (int Step = 0; Step < 1500; ++Step) {
          const std::string Where = Name + " step " + std::to_string(Step);
          TSearch Kind = Forward ? sNext : sPrev;
          TItem Item = At;
          if (Restart) {
            auto It = Model.begin();
            std::advance(It, Rng() % Model.size());
            Kind = sFind;
            Item = *It;
          } else {
            // Stretches where a writer changes the leaf before every step,
            // the other tree and now and then another process taking turns,
            // and quiet stretches.
            if ((Step / 16) % 2 == 0) {
              ASSERT_NO_FATAL_FAILURE(Change(Step % 2 == 1 && Rng() % 4 == 0 ? 1 : 0, At, Forward)) << Where;
              ++Changed;
            }
            if (Rng() % 16 == 0) Forward = !Forward;
            Kind = Forward ? sNext : sPrev;
          }
          const TAnswer A = Search(Named.Mine, Kind, Item);
          ASSERT_EQ(A, Search(Plain.Mine, Kind, Item)) << Where;
          ASSERT_NO_FATAL_FAILURE(ExpectAsModel(Model, Kind, Item, A, Where));
          Steps += Kind != sFind && A.Code == TCvxTreeBase::FOUND;
          // A walk that lost its item (a writer deleted it) starts again.
          Restart = A.Code != TCvxTreeBase::FOUND || Rng() % 200 == 0;
          if (!Restart) At = A.Item;
        }
        EXPECT_GT(Steps, 1000) << Name;
        EXPECT_GT(Changed, 500) << Name;
        int32_t Count = 0, Wrong = 0;
        Named.Mine.Check(Count, Wrong);
        EXPECT_EQ(Count, static_cast<int32_t>(Model.size())) << Name;
        EXPECT_EQ(Wrong, 0) << Name;
        Named.Mine.Flush();
        Plain.Mine.Flush();
        Named.Storage.Flush();
        Plain.Storage.Flush();
        EXPECT_TRUE(FileBytes(Folder, "named.ind") == FileBytes(Folder, "plain.ind")) << Name;
      }
      std::filesystem::remove(Folder / "named.ind");
      std::filesystem::remove(Folder / "plain.ind");
    }
  }
}

// Runs of deletes and overwrites a few items apart, as a statement's
// deletes and moved records make them, over two files of the same items in
// both layouts, with the Nth read failing: both trees answer alike at every
// N (a change refused or raised), a run that met no failure answers as the
// model, and each run starts from the files as they were written.
TEST_F(BTreeShapedItemsTest, AReadFailingAtAnyReadOfADeleteMeetsBothTreesAlike) {
  for (const uint16_t Version : kLayouts) {
    for (const TCase& Case : kCases) {
      const std::string Name = std::string(Case.Name) + ", version " + std::to_string(Version);
      SCOPED_TRACE(Name);
      std::mt19937 Rng(6007 + Version);
      TModel Model(TModelLess{&Case});
      {
        TFile Named(Manager, FileSystem, u"named.ind", MakeOrder(Case, true), true, kPageSize, Version);
        TFile Plain(Manager, FileSystem, u"plain.ind", MakeOrder(Case, false), true, kPageSize, Version);
        for (int32_t No = 1; No <= 6000; ++No) {
          const TItem Item = RandomItem(Case, Rng, 2 * No);
          ASSERT_EQ(Named.Mine.Insert(Item.data(), kKeySize), Plain.Mine.Insert(Item.data(), kKeySize));
          Model.insert(Item);
        }
        Named.Mine.Flush();
        Plain.Mine.Flush();
      }
      for (const char* File : {"named.ind", "plain.ind"})
        std::filesystem::copy_file(Folder / File, Folder / (std::string(File) + ".kept"),
                                   std::filesystem::copy_options::overwrite_existing);
      // Two places at a time: deletes from the low end of a run, overwrites
      // of items near the high end by their record numbers moved one down.
      const std::vector<TItem> Sorted(Model.begin(), Model.end());
      const size_t Low = Rng() % (Sorted.size() / 2 - 1200);
      const size_t High = Sorted.size() / 2 + Rng() % (Sorted.size() / 2 - 1200);
      const auto Run = [&](const char16_t* File, bool Names, int64_t FailAt, int64_t& Reads) {
        const std::string FileName(File, File + std::char_traits<char16_t>::length(File));
        std::filesystem::copy_file(Folder / (FileName + ".kept"), Folder / FileName,
                                   std::filesystem::copy_options::overwrite_existing);
        std::vector<int> Answers;
        TFile Opened(Manager, FileSystem, File, MakeOrder(Case, Names), false, kPageSize, Version);
        FileSystem.ResetCounts();
        if (FailAt > 0) FileSystem.FailRead(FailAt);
        for (size_t K = 0; K < 30; ++K) {
          try {
            if (K % 2 == 0) {
              Answers.push_back(Opened.Mine.Delete(Sorted[Low + 37 * K].data()));
            } else {
              const TItem& Item = Sorted[High + 37 * (30 - K)];
              const TItem Moved = WithRecordNo(Item, Load32(Item.data()) - 1);
              Answers.push_back(10 + Opened.Mine.ReplaceOrDelete(Item.data(), Moved.data(), kKeySize));
            }
          } catch (const std::exception&) {
            Answers.push_back(kRaised);
          }
        }
        Reads = FileSystem.Reads();
        FileSystem.ClearFaults();
        // What the tree holds then, as the other tree object reads it.
        int32_t Count = 0, Wrong = 0;
        Opened.Other.Check(Count, Wrong);
        Answers.push_back(Count);
        Answers.push_back(Wrong);
        return Answers;
      };
      int64_t Reads = 0, PlainReads = 0;
      const auto Clean = Run(u"named.ind", true, 0, Reads);
      ASSERT_EQ(Clean, Run(u"plain.ind", false, 0, PlainReads));
      ASSERT_EQ(Reads, PlainReads);
      ASSERT_GT(Reads, 10);
      // The clean run: every delete found its item, every overwrite was made
      // in place or as a delete, and the files hold the rest.
      for (size_t K = 0; K < 30; ++K)
        EXPECT_EQ(Clean[K] == 1 || Clean[K] == 10 + TCvxTreeBase::trReplaced ||
                      Clean[K] == 10 + TCvxTreeBase::trDeleted,
                  true)
            << Name << " change " << K << " answered " << Clean[K];
      int Met = 0;
      for (int64_t N = 1; N <= Reads; ++N) {
        int64_t Ignored = 0;
        const auto Named = Run(u"named.ind", true, N, Ignored);
        ASSERT_EQ(Named, Run(u"plain.ind", false, N, Ignored)) << Name << ", read " << N << " failing";
        Met += !(Named == Clean);
      }
      EXPECT_GT(Met, 0) << Name;
      for (const char* File : {"named.ind", "plain.ind"}) {
        std::filesystem::remove(Folder / File);
        std::filesystem::remove(Folder / (std::string(File) + ".kept"));
      }
    }
  }
}
