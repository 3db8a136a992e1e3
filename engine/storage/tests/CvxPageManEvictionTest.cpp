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

}  // namespace
