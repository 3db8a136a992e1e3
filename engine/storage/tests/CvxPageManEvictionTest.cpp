// The page cache over its limit: the least recently let go clean pages
// leave first, a page in use again stays, and modified pages wait in the
// spill file (or, past a memo file's committed size, in its tail) until they
// are written or undone, however many pages one storage caches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "testing/FaultFileSystem.h"
#include "testing/TempFolder.h"

namespace {

constexpr int32_t kClient = 1;

class PageCacheEvictionTest : public ::testing::Test {
 protected:
  void SetUp() override { FileSystem.SetBaseDirectory(Folder.Dir()); }
  void TearDown() override {
    if (Storage) Storage->Close();
  }
  // A new storage of Pages tiles, page p holding Marker(p) at byte 0.
  void Fill(int32_t Pages, bool FlushEach) {
    Tile = FileSystem.PageSize();
    Storage = std::make_unique<TCvxClientStorage>(Manager, FileSystem, kClient, nullptr);
    Storage->SetName(u"cache.dat");
    Storage->NewStorage();
    for (int32_t P = 0; P < Pages; ++P) {
      auto Site = Storage->NewPage(P);
      Site->WriteInt8(0, Marker(P));
      if (FlushEach) Storage->Flush();
    }
  }
  static uint8_t Marker(int32_t P) { return static_cast<uint8_t>(P * 7 + 1); }
  uint8_t Cached(int32_t P) { return Storage->ReadPage(P)->ReadInt8(0); }
  // Byte 0 of tile P in the file itself.
  uint8_t InFile(int32_t P) {
    std::ifstream In(Folder.Path() / "cache.dat", std::ios::binary);
    In.seekg(static_cast<std::streamoff>(P) * Tile);
    return static_cast<uint8_t>(In.get());
  }

  TTempFolder Folder{"pagecache"};
  TkqOSFileSystem FileSystem;
  TCvxPageManager Manager;
  std::unique_ptr<TCvxClientStorage> Storage;
  int32_t Tile = 0;
};

TEST_F(PageCacheEvictionTest, APageInUseOutlivesColderPages) {
  Fill(32, true);
  Manager.RegisterClient(kClient, 8 * Tile / 1024);
  for (int32_t P = 1; P < 32; ++P) {
    EXPECT_EQ(Cached(0), Marker(0));
    EXPECT_EQ(Cached(P), Marker(P));
  }
  // Changed in the file behind the cache: a cached page still shows the old byte.
  const uint8_t Changed = 0xEE;
  for (int32_t P : {0, 1}) ASSERT_EQ(Storage->WriteDirect(int64_t{P} * Tile, &Changed, 1), 1);
  EXPECT_EQ(Cached(2), Marker(2));  // a load that evicts
  EXPECT_EQ(Cached(0), Marker(0));
  EXPECT_EQ(Cached(1), Changed);
  EXPECT_LE(Manager.CacheSize(), 9 * Tile);
}

// A page pinned after it joined the list of evictable pages stays while it
// is held, however often the cache turns over, and may leave once let go.
TEST_F(PageCacheEvictionTest, AHeldPageStaysWhileTheCacheTurnsOver) {
  Fill(64, true);
  Manager.RegisterClient(kClient, 8 * Tile / 1024);
  for (int32_t P = 0; P < 8; ++P) Cached(P);  // page 0 is in the list now
  const uint8_t Changed = 0xEE;
  ASSERT_EQ(Storage->WriteDirect(0, &Changed, 1), 1);
  {
    auto Held = Storage->ReadPage(0);
    for (int32_t Round = 0; Round < 3; ++Round)
      for (int32_t P = 1; P < 64; ++P) EXPECT_EQ(Cached(P), Marker(P));
    EXPECT_EQ(Held->ReadInt8(0), Marker(0));
    EXPECT_EQ(Cached(0), Marker(0));
  }
  for (int32_t P = 1; P < 64; ++P) Cached(P);
  EXPECT_EQ(Cached(0), Changed);  // let go, it left and was read again
  EXPECT_LE(Manager.CacheSize(), 9 * Tile);
}

TEST_F(PageCacheEvictionTest, ModifiedPagesBeyondTheLimitAreAllWritten) {
  Manager.RegisterClient(kClient, 1);
  Fill(600, false);
  for (int32_t P = 0; P < 600; P += 37) EXPECT_EQ(Cached(P), Marker(P));
  Storage->Flush();
  for (int32_t P = 0; P < 600; ++P) ASSERT_EQ(InFile(P), Marker(P)) << "page " << P;
  // Written pages are clean and may leave; what is read again is the file's.
  for (int32_t P = 0; P < 600; ++P) ASSERT_EQ(Cached(P), Marker(P)) << "page " << P;
  EXPECT_LE(Manager.CacheSize(), 2 * Tile);
}

// Modified pages over the limit leave the memory for the spill file, never
// for their own file: reads bring them back, Undo drops them with the file
// untouched, and Flush writes every one of them.
TEST_F(PageCacheEvictionTest, ModifiedPagesOverTheLimitWaitOutsideTheMemory) {
  Manager.RegisterClient(kClient, 8 * FileSystem.PageSize() / 1024);
  for (const bool Flushed : {false, true}) {
    SCOPED_TRACE(Flushed ? "flushed" : "undone");
    Fill(200, false);
    EXPECT_LE(Manager.CacheSize(), 10 * Tile);
    EXPECT_EQ(std::filesystem::file_size(Folder.Path() / "cache.dat"), 0u);
    EXPECT_EQ(Storage->FlushPlan().Places.size(), 200u);
    for (int32_t P = 0; P < 200; P += 7) ASSERT_EQ(Cached(P), Marker(P)) << "page " << P;
    for (int32_t P = 0; P < 200; P += 7) Storage->ReadPage(P)->WriteInt8(1, Marker(P));
    EXPECT_LE(Manager.CacheSize(), 10 * Tile);
    if (Flushed) {
      Storage->Flush();
      for (int32_t P = 0; P < 200; ++P) ASSERT_EQ(InFile(P), Marker(P)) << "page " << P;
      for (int32_t P = 0; P < 200; P += 7) ASSERT_EQ(Storage->ReadPage(P)->ReadInt8(1), Marker(P)) << "page " << P;
    } else {
      Storage->Undo();
      EXPECT_EQ(Storage->FlushPlan().Places.size(), 0u);
      Storage->Flush();
      EXPECT_EQ(std::filesystem::file_size(Folder.Path() / "cache.dat"), 0u);
    }
    Storage->Close();
  }
}

// A storage that allows it (a memo or blob file) lets modified pages wholly
// past the file's committed size go to the file's tail when the cache is
// over its limit: the committed tiles keep every byte until Flush, reads see
// the new content, Undo gives back the file exactly as it was committed, and
// Flush writes what stayed in the memory or the spill file.
TEST_F(PageCacheEvictionTest, ModifiedPagesPastTheCommittedSizeWaitInTheFilesTail) {
  for (const bool Flushed : {false, true}) {
    SCOPED_TRACE(Flushed ? "flushed" : "undone");
    Fill(10, false);
    Storage->AllowTailWrites();
    Storage->Flush();
    const auto Committed = std::filesystem::file_size(Folder.Path() / "cache.dat");
    ASSERT_EQ(Committed, 10u * static_cast<uint32_t>(Tile));
    Manager.RegisterClient(kClient, 8 * Tile / 1024);
    const auto Changed = [](int32_t P) { return static_cast<uint8_t>(Marker(P) ^ 0x5A); };
    for (int32_t P = 0; P < 200; ++P) {
      auto Site = P < 10 ? Storage->ReadPage(P) : Storage->NewPage(P);
      Site->WriteInt8(0, Changed(P));
    }
    EXPECT_LE(Manager.CacheSize(), 10 * Tile);
    EXPECT_GT(std::filesystem::file_size(Folder.Path() / "cache.dat"), Committed);
    for (int32_t P = 0; P < 10; ++P) ASSERT_EQ(InFile(P), Marker(P)) << "committed page " << P;
    EXPECT_TRUE(Storage->HasUnwrittenChanges());
    for (int32_t P = 0; P < 200; P += 3) ASSERT_EQ(Cached(P), Changed(P)) << "page " << P;
    if (Flushed) {
      Storage->Flush();
      for (int32_t P = 0; P < 200; ++P) ASSERT_EQ(InFile(P), Changed(P)) << "page " << P;
    } else {
      Storage->Undo();
      EXPECT_EQ(std::filesystem::file_size(Folder.Path() / "cache.dat"), Committed);
      EXPECT_FALSE(Storage->HasUnwrittenChanges());
      for (int32_t P = 0; P < 10; ++P) ASSERT_EQ(Cached(P), Marker(P)) << "page " << P;
      EXPECT_EQ(Storage->PageCount(), 10);
    }
    Manager.UnregisterClient(kClient, 8 * Tile / 1024);
    Storage->Close();
  }
}

// Of two storages over the limit, one that may write its tail leaves first,
// and of two such the one holding the more modified pages, whichever of them
// came first: a storage written in one long run, as a bulk insert writes a
// memo file, goes before the few pages of another that stay in the memory.
// Each tail write fails in turn (its page then goes to the spill file). Every
// page reads as written meanwhile, and Flush writes both files whole.
TEST(PageCacheSpillOrder, OneWritingItsTailThenTheOneWithTheMostModifiedPagesLeavesFirstThoughEachTailWriteFails) {
  struct TCase {
    int32_t Pages[2];  // written in the first, then the second storage
    bool Tails[2];     // whether it may write its tail
    int Leaves;        // the storage whose tail grows; the other's file stays empty
  };
  const TCase Cases[] = {{{3, 60}, {true, true}, 1},  {{60, 3}, {true, true}, 0},  {{2, 30}, {true, true}, 1},
                         {{3, 60}, {true, false}, 0}, {{60, 3}, {false, true}, 1}};
  const auto Marker = [](int S, int32_t P) { return static_cast<uint8_t>(S * 101 + P * 7 + 1); };
  for (const TCase& C : Cases) {
    for (int64_t Fail = 0;; ++Fail) {
      SCOPED_TRACE(std::to_string(C.Pages[0]) + (C.Tails[0] ? "" : " spilled") + " and " +
                   std::to_string(C.Pages[1]) + (C.Tails[1] ? "" : " spilled") + " pages, tail write " +
                   std::to_string(Fail) + " fails");
      TTempFolder Folder{"spillorder"};
      TFaultFileSystem FileSystem(Folder.Dir());
      TCvxPageManager Manager;
      const int32_t Tile = FileSystem.PageSize();
      std::unique_ptr<TCvxClientStorage> Storages[2];
      const char* Names[2] = {"first.dat", "second.dat"};
      for (int S = 0; S < 2; ++S) {
        Storages[S] = std::make_unique<TCvxClientStorage>(Manager, FileSystem, kClient, nullptr);
        Storages[S]->SetName(S == 0 ? u"first.dat" : u"second.dat");
        Storages[S]->NewStorage();
        if (C.Tails[S]) Storages[S]->AllowTailWrites();
        Storages[S]->Flush();
      }
      Manager.RegisterClient(kClient, 8 * Tile / 1024);
      FileSystem.ResetCounts();
      if (Fail > 0) FileSystem.FailWrite(Fail);
      for (int S = 0; S < 2; ++S)
        for (int32_t P = 0; P < C.Pages[S]; ++P) Storages[S]->NewPage(P)->WriteInt8(0, Marker(S, P));
      const int64_t Writes = FileSystem.Writes();
      EXPECT_LE(Manager.CacheSize(), 10 * Tile);
      const int Stays = 1 - C.Leaves;
      EXPECT_EQ(Storages[Stays]->FileSizeDirect(), 0);
      EXPECT_GT(Storages[C.Leaves]->FileSizeDirect(), 0);
      for (int S = 0; S < 2; ++S)
        for (int32_t P = 0; P < C.Pages[S]; ++P)
          ASSERT_EQ(Storages[S]->ReadPage(P)->ReadInt8(0), Marker(S, P)) << "storage " << S << ", page " << P;
      FileSystem.FailWrite(0);
      for (int S = 0; S < 2; ++S) {
        Storages[S]->Flush();
        ASSERT_EQ(Storages[S]->FileSizeDirect(), int64_t{C.Pages[S]} * Tile);
        std::ifstream In(Folder.Path() / Names[S], std::ios::binary);
        for (int32_t P = 0; P < C.Pages[S]; ++P) {
          In.seekg(static_cast<std::streamoff>(P) * Tile);
          ASSERT_EQ(static_cast<uint8_t>(In.get()), Marker(S, P)) << "storage " << S << ", page " << P << " in the file";
        }
      }
      for (auto& Storage : Storages) Storage->Close();
      if (Fail >= Writes) break;
    }
  }
}

}  // namespace
