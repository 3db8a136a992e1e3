#include "CvxPageMan.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/kqLog.h"
#include "kqCrypt.h"
#include "kqFileSystem.h"
#include "platform/rtl/Unicode.h"
#include "testing/FaultFileSystem.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kTile = 8192;
constexpr int32_t kClient = 1;

class CvxPageManTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = FTemp.Path();
    osfs.SetBaseDirectory(Utf8ToUtf16(root.string()));
  }

  // A file of Tiles tiles; byte i of tile t holds t + i.
  void MakeFile(const std::string& name, int tiles) const {
    std::ofstream out(root / name, std::ios::binary);
    for (int t = 0; t < tiles; ++t)
      for (int i = 0; i < kTile; ++i) out.put(static_cast<char>(t + i));
  }
  std::string FileBytes(const std::string& name) const {
    std::ifstream in(root / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::unique_ptr<TCvxClientStorage> Client(const std::u16string& name, TkqCryptor* cryptor = nullptr,
                                            int32_t client = kClient) {
    auto c = std::make_unique<TCvxClientStorage>(manager, osfs, client, cryptor);
    c->SetName(name);
    return c;
  }

  TTempFolder FTemp{"pageman"};
  fs::path root;
  TkqOSFileSystem osfs;
  TCvxPageManager manager;
};

template <class E>
std::u16string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return u"<no exception>";
}

}  // namespace

TEST_F(CvxPageManTest, WithoutALimitEveryLoadTrims) {
  MakeFile("t.dat", 4);
  auto c = Client(u"t.dat");
  c->Open(false, false);
  EXPECT_EQ(c->PageCount(), 4);
  for (int p = 0; p < 4; ++p) {
    auto site = c->ReadPage(p);
    EXPECT_EQ(site->ReadInt8(5), static_cast<uint8_t>(p + 5));
    EXPECT_EQ(manager.CacheSize(), kTile);  // the others left the cache
  }
  manager.RegisterClient(kClient, 64);
  EXPECT_EQ(manager.CacheLimit(), 64 * 1024);
  for (int p = 0; p < 4; ++p) c->ReadPage(p);
  EXPECT_EQ(manager.CacheSize(), 4 * kTile);
  manager.UnregisterClient(kClient, 100);
  EXPECT_EQ(manager.CacheLimit(), 0);
  EXPECT_EQ(manager.CacheSize(), 0);
}

TEST_F(CvxPageManTest, ClientsOfOneFileShareOneStorage) {
  MakeFile("t.dat", 2);
  auto a = Client(u"t.dat");
  auto b = Client(u"T.DAT", nullptr, 2);
  a->Open(false, false);
  b->Open(false, false);
  EXPECT_EQ(a->StorageHdl(), b->StorageHdl());
  a->ReadPage(1)->WriteInt32(100, 0x12345678);
  EXPECT_EQ(b->ReadPage(1)->ReadInt32(100), 0x12345678);

  auto c = Client(u"t.dat");
  EXPECT_EQ(MessageOf<ECvxPMStorageAccessDenied>([&] { c->Open(false, true); }),
            u"Cannot open storage \"t.dat\": May not be opened twice if one is exclusive");
  EXPECT_FALSE(c->IsOpen());
  auto missing = Client(u"none.dat");
  EXPECT_EQ(MessageOf<ECvxPMStorageNotFound>([&] { missing->Open(false, false); }), u"Storage \"none.dat\" not found");

  a->Flush();
  a->Close();
  b->Close();
  EXPECT_EQ(FileBytes("t.dat").substr(kTile + 100, 4), std::string("\x78\x56\x34\x12", 4));
}

// A reader opens the file first, a writer then shares its storage: the
// writer's pages, direct writes, growth and syncs reach the file, and the
// reader still reads through the handle it had.
TEST_F(CvxPageManTest, AWriterJoiningAReaderWritesTheFile) {
  MakeFile("r.dat", 2);
  auto reader = Client(u"r.dat");
  reader->Open(true, false);
  EXPECT_TRUE(reader->ReadOnly());
  uint8_t head[4] = {};
  ASSERT_EQ(reader->ReadDirect(kTile + 1, head, 4), 4);
  auto writer = Client(u"r.dat", nullptr, 2);
  writer->Open(false, false);
  EXPECT_EQ(writer->StorageHdl(), reader->StorageHdl());
  EXPECT_FALSE(writer->ReadOnly());
  writer->ReadPage(1)->WriteInt32(100, 0x12345678);
  writer->NewPage(2)->WriteInt32(0, 0x0BADCAFE);
  writer->Flush();
  writer->Sync();
  ASSERT_EQ(writer->WriteDirect(4, "\x01\x02", 2), 2);
  writer->Close();
  EXPECT_EQ(reader->ReadPage(1)->ReadInt32(100), 0x12345678);
  uint8_t direct[2] = {};
  EXPECT_EQ(reader->ReadDirect(4, direct, 2), 2);
  EXPECT_EQ(direct[1], 2);
  reader->Close();
  const std::string bytes = FileBytes("r.dat");
  ASSERT_EQ(bytes.size(), 3u * kTile);
  EXPECT_EQ(bytes.substr(kTile + 100, 4), std::string("\x78\x56\x34\x12", 4));
  EXPECT_EQ(bytes.substr(2 * kTile, 4), std::string("\xFE\xCA\xAD\x0B", 4));
  EXPECT_EQ(bytes.substr(4, 2), std::string("\x01\x02", 2));
}

TEST_F(CvxPageManTest, ExclusiveStorageRefusesEveryOtherOpener) {
  MakeFile("x.dat", 1);
  auto a = Client(u"x.dat");
  a->Open(true, true);
  EXPECT_TRUE(a->ReadOnly());
  EXPECT_TRUE(a->Exclusive());
  auto b = Client(u"x.dat");
  EXPECT_THROW(b->Open(true, false), ECvxPMStorageAccessDenied);
  // Another process (another file system object here) is refused by the file's share mode.
  TkqOSFileSystem other;
  other.SetBaseDirectory(osfs.BaseDirectory());
  TCvxClientStorage c(manager, other, kClient, nullptr);
  c.SetName(u"x.dat");
  EXPECT_NE(MessageOf<ECvxPMStorageAccessDenied>([&] { c.Open(true, false); }).find(u"Cannot open storage \"x.dat\": "),
            std::u16string::npos);
}

TEST_F(CvxPageManTest, SmallPagesShareATile) {
  auto c = Client(u"small.dat");
  c->SetPageSize(1024);
  c->NewStorage();
  EXPECT_EQ(c->PageCount(), 0);
  {
    auto site = c->NewPage(9);
    site->WriteWPAnsiString(10, "joke");
    int32_t offset = 20;
    site->WriteWPWideString(u"vicc", offset);
    EXPECT_EQ(offset, 30);
  }
  EXPECT_EQ(c->Size(), 2 * kTile);
  auto sibling = c->CreateSibling();
  sibling->SetName(u"small.dat");
  sibling->Open(false, false);
  EXPECT_EQ(sibling->PageSize(), 1024);
  auto other = sibling->ReadPage(9);
  EXPECT_EQ(other->ReadWPAnsiString(10), "joke");
  EXPECT_EQ(other->ReadWPWideString(20), u"vicc");
  c->Flush();
  EXPECT_EQ(FileBytes("small.dat").substr(kTile + 1024 + 10, 6), std::string("\x04\0joke", 6));
  other.reset();
  sibling->Close();
}

// A site that goes from page to page of one tile reads each page's own
// bytes, also where the tile was read only in part.
TEST_F(CvxPageManTest, ASiteGoingThroughItsTileReadsEachPage) {
  {
    std::ofstream out(root / "p.dat", std::ios::binary);
    for (int32_t i = 0; i < kTile; ++i) out.put(static_cast<char>(i / 256 + 1));
  }
  auto c = Client(u"p.dat");
  c->SetPageSize(256);
  c->Open(false, false);
  auto site = c->CreatePageSite();
  for (int32_t page : {0, 1, 20, 3, 31, 16, 0}) {
    site->LoadPage(page);
    EXPECT_EQ(site->ReadInt8(5), page + 1) << "page " << page;
  }
}

// A file system whose tiles are three parts of 4 KB: a size that is no power
// of two.
class TOddTileFileSystem : public TkqOSFileSystem {
 public:
  int32_t GetPageSize() override { return 3 * 4096; }
};

// Pages of 1 KB written and read in a scattered order through one site lie
// at their own places of the file, in tiles of that size, and read back so
// through a client that opens the file afresh (the manager has no memory
// limit, so that its tiles are read in parts).
TEST_F(CvxPageManTest, PagesInTilesOfASizeThatIsNoPowerOfTwoLieInPlace) {
  TOddTileFileSystem odd;
  odd.SetBaseDirectory(Utf8ToUtf16(root.string()));
  constexpr int32_t kPage = 1024;
  constexpr int32_t kPages = 40;  // three tiles and part of a fourth
  const auto scattered = [](int32_t i) { return i * 17 % kPages; };
  {
    TCvxClientStorage writer(manager, odd, kClient, nullptr);
    writer.SetName(u"odd.dat");
    writer.SetPageSize(kPage);
    writer.NewStorage();
    auto site = writer.CreatePageSite();
    for (int32_t i = 0; i < kPages; ++i) {
      site->InitPage(scattered(i));
      site->WriteInt32(0, scattered(i) * 7 + 1);
      site->WriteInt32(kPage - 4, scattered(i));
    }
    writer.Flush();
    site.reset();
    writer.Close();
  }
  const std::string bytes = FileBytes("odd.dat");
  ASSERT_EQ(bytes.size(), 4u * 3 * 4096);
  for (int32_t page = 0; page < kPages; ++page) {
    EXPECT_EQ(TkqMemory::ReadInt32(bytes.data() + page * kPage, 0), page * 7 + 1) << "page " << page;
    EXPECT_EQ(TkqMemory::ReadInt32(bytes.data() + (page + 1) * kPage - 4, 0), page) << "page " << page;
  }
  TCvxClientStorage reader(manager, odd, kClient, nullptr);
  reader.SetName(u"odd.dat");
  reader.SetPageSize(kPage);
  reader.Open(false, false);
  auto site = reader.CreatePageSite();
  for (int32_t i = kPages - 1; i >= 0; --i) {
    site->LoadPage(scattered(i));
    EXPECT_EQ(site->ReadInt32(0), scattered(i) * 7 + 1) << "page " << scattered(i);
    EXPECT_EQ(site->ReadInt32(kPage - 4), scattered(i)) << "page " << scattered(i);
  }
  site.reset();
  reader.Close();
}

// Two storages on file systems of different tile sizes (12 KB and 8 KB)
// share one manager and take turns at every binding, for pages of 1 KB, 4 KB
// and 24 KB (several pages in a tile, read in parts when the cache has no
// room, and pages of several tiles), with pages written, files flushed,
// pages changed in the file by another writer between two bindings, and the
// Nth read of the 8 KB storage failing (each of them in turn). Every page
// reads as written last, and each file holds it at its place in whole tiles
// of its own file system.
TEST_F(CvxPageManTest, StoragesOfTwoTileSizesTakingTurnsAtEveryBindingReadWhatWasWritten) {
  constexpr int kStorages = 2;
  constexpr int32_t kPages = 37;  // a file size that is whole tiles of neither size
  const std::string names[kStorages] = {"tiles12.dat", "tiles8.dat"};
  TOddTileFileSystem odd;
  odd.SetBaseDirectory(Utf8ToUtf16(root.string()));
  TFaultFileSystem faulty(Utf8ToUtf16(root.string()));
  TkqFileSystem* const systems[kStorages] = {&odd, &faulty};
  const auto byteOf = [](int S, int32_t P, int32_t G, int32_t I) {
    return static_cast<uint8_t>(S * 57 + P * 31 + G * 7 + I % 251);
  };
  struct TCase {
    int32_t PageSize;
    int32_t LimitKb;  // 0: no room, tiles of smaller pages are read in parts
  };
  for (const TCase each : {TCase{1024, 0}, TCase{1024, 4096}, TCase{4096, 0}, TCase{24576, 0}, TCase{24576, 4096}}) {
    const int32_t pageSize = each.PageSize;
    SCOPED_TRACE("pages of " + std::to_string(pageSize) + ", cache of " + std::to_string(each.LimitKb) + " KB");
    std::vector<int32_t> generation[kStorages];
    std::unique_ptr<TCvxClientStorage> clients[kStorages];
    std::unique_ptr<TCvxStoragePageSite> sites[kStorages];
    const auto write = [&](TCvxStoragePageSite& site, int S, int32_t P) {
      const int32_t G = generation[S][static_cast<size_t>(P)] + 1;
      uint8_t* memory = site.GetAddress(0);
      for (int32_t i = 0; i < pageSize; ++i) memory[i] = byteOf(S, P, G, i);
      site.Modify();
      generation[S][static_cast<size_t>(P)] = G;
    };
    const auto holds = [&](TCvxStoragePageSite& site, int S, int32_t P) {
      const uint8_t* memory = site.GetAddress(0);
      const int32_t G = generation[S][static_cast<size_t>(P)];
      for (int32_t i = 0; i < pageSize; i += 61)
        if (memory[i] != byteOf(S, P, G, i)) return false;
      return memory[pageSize - 1] == byteOf(S, P, G, pageSize - 1);
    };
    const auto open = [&] {
      for (int S = 0; S < kStorages; ++S) {
        const std::u16string name = Utf8ToUtf16(names[S]);
        {
          TCvxClientStorage writer(manager, *systems[S], kClient, nullptr);
          writer.SetName(name);
          writer.SetPageSize(pageSize);
          writer.NewStorage();
          generation[S].assign(static_cast<size_t>(kPages), -1);
          for (int32_t P = 0; P < kPages; ++P) write(*writer.NewPage(P), S, P);
          writer.Flush();
          writer.Close();
        }
        clients[S] = std::make_unique<TCvxClientStorage>(manager, *systems[S], kClient, nullptr);
        clients[S]->SetName(name);
        clients[S]->SetPageSize(pageSize);
        clients[S]->Open(false, false);
        sites[S] = clients[S]->CreatePageSite();
      }
      manager.RegisterClient(kClient, each.LimitKb);
    };
    const auto close = [&] {
      for (int S = 0; S < kStorages; ++S) {
        sites[S].reset();
        clients[S]->Close();
        clients[S].reset();
      }
      manager.UnregisterClient(kClient, each.LimitKb);
    };
    // Page P's next generation written into the file past the manager, after
    // a flush; then the storage invalidated, as the layers above do when they
    // see another process's change.
    const auto changeInFile = [&](int S, int32_t P) {
      clients[S]->Flush();
      const int32_t G = ++generation[S][static_cast<size_t>(P)];
      std::string bytes(static_cast<size_t>(pageSize), '\0');
      for (int32_t i = 0; i < pageSize; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(byteOf(S, P, G, i));
      std::fstream file(root / names[S], std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(std::streamoff{P} * pageSize);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      file.close();
      clients[S]->Invalidate();
    };
    // The storages take turns at every binding; answers the reads raised.
    const auto run = [&](const std::string& where) {
      std::mt19937 rng(5);
      int raised = 0;
      for (int k = 0; k < 160; ++k) {
        const int S = k % kStorages;
        const int32_t P = static_cast<int32_t>(rng() % kPages);
        const unsigned op = rng() % 8;
        try {
          sites[S]->LoadPage(P);
          EXPECT_TRUE(holds(*sites[S], S, P)) << where << " step " << k << " storage " << S << " page " << P;
          if (op < 3) {
            write(*sites[S], S, P);
          } else if (op == 3) {
            clients[S]->Flush();
          } else if (op == 4) {
            const int32_t held = sites[1 - S]->PageNo();
            changeInFile(1 - S, held >= 0 ? held : P);
            if (held >= 0) {
              EXPECT_TRUE(holds(*sites[1 - S], 1 - S, held)) << where << " step " << k << " changed page " << held;
            }
          } else if (op == 5) {
            const int32_t Q = (P ^ 1) < kPages ? P ^ 1 : P - 1;
            auto other = clients[S]->ReadPage(Q);
            EXPECT_TRUE(holds(*other, S, Q)) << where << " step " << k << " storage " << S << " page " << Q;
          }
        } catch (const ECvxPageManager&) {
          ++raised;
        }
        if (::testing::Test::HasFailure()) return -1;
      }
      return raised;
    };
    const auto expectAllAsWritten = [&](const std::string& where) {
      for (int S = 0; S < kStorages; ++S) {
        for (int32_t P = 0; P < kPages; ++P)
          EXPECT_TRUE(holds(*clients[S]->ReadPage(P), S, P)) << where << " storage " << S << " page " << P;
        clients[S]->Flush();
        const std::string bytes = FileBytes(names[S]);
        // Whole tiles of the storage's own file system.
        const int64_t tile = systems[S]->PageSize();
        ASSERT_EQ(static_cast<int64_t>(bytes.size()), (int64_t{kPages} * pageSize + tile - 1) / tile * tile) << where;
        for (int32_t P = 0; P < kPages; ++P) {
          const int32_t G = generation[S][static_cast<size_t>(P)];
          int32_t wrong = 0;
          for (int32_t i = 0; i < pageSize; ++i)
            wrong += static_cast<uint8_t>(bytes[static_cast<size_t>(P) * pageSize + i]) != byteOf(S, P, G, i);
          EXPECT_EQ(wrong, 0) << where << " file " << S << " page " << P;
        }
      }
    };
    open();
    faulty.ResetCounts();
    ASSERT_EQ(run("clean run"), 0);
    const int64_t reads = faulty.Reads();
    expectAllAsWritten("clean run");
    close();
    ASSERT_GT(reads, 5);
    for (int64_t n = 1; n <= reads; ++n) {
      const std::string where = "read " + std::to_string(n) + " failing";
      open();
      faulty.ResetCounts();
      faulty.FailRead(n);
      ASSERT_GE(run(where), 0) << where;
      faulty.ClearFaults();
      expectAllAsWritten(where);
      close();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// One reader of a shared storage caches a tile (whole or a part of it),
// another one then asks for it with the following tiles, which enlarges the
// cached page. Each read fails in turn: a load that raised leaves no page
// claiming bytes it never read, so that every later load of either reader
// gives the file's bytes.
TEST_F(CvxPageManTest, APageEnlargedByAFailingReadGivesEveryLaterReaderTheFilesBytes) {
  TFaultFileSystem faulty(Utf8ToUtf16(root.string()));
  constexpr int32_t kTiles = 8;
  constexpr int32_t kCached[] = {0, 4};
  struct TCase {
    int32_t Tiles, PartSize;  // of the second reader, of the first (0: the whole tile)
  };
  for (const TCase each : {TCase{2, 0}, TCase{4, 0}, TCase{4, 1024}, TCase{3, 4096}}) {
    SCOPED_TRACE(std::to_string(each.Tiles) + " tiles, part of " + std::to_string(each.PartSize));
    std::string bytes;
    // Against the run before's memory, each run's file holds other bytes.
    const auto run = [&](int64_t failing) {
      SCOPED_TRACE("failing read " + std::to_string(failing));
      bytes.assign(static_cast<size_t>(kTiles) * kTile, '\0');
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 / 5 + i / kTile + failing * 13);
      {
        std::ofstream out(root / "e.dat", std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      manager.RegisterClient(kClient, 1024);
      TCvxClientStorage first(manager, faulty, kClient, nullptr), second(manager, faulty, 2, nullptr);
      for (TCvxClientStorage* c : {&first, &second}) {
        c->SetName(u"e.dat");
        c->Open(false, false);
      }
      EXPECT_EQ(first.StorageHdl(), second.StorageHdl());
      const TCvxStorageHdl handle = first.StorageHdl();
      const auto holdsFile = [&](const TCvxStoragePage* page, int32_t tileNo, int32_t tiles) {
        return page->FMemorySize >= tiles * kTile &&
               std::memcmp(page->FMemory.get(), bytes.data() + static_cast<size_t>(tileNo) * kTile,
                           static_cast<size_t>(tiles) * kTile) == 0;
      };
      for (const int32_t tileNo : kCached) manager.ReadStorageTile(kClient, handle, 1, tileNo, 0, each.PartSize);
      faulty.ResetCounts();
      if (failing > 0) faulty.FailRead(failing);
      for (const int32_t tileNo : kCached) try {
          EXPECT_TRUE(holdsFile(manager.ReadStorageTile(2, handle, each.Tiles, tileNo), tileNo, each.Tiles)) << tileNo;
        } catch (const ECvxPMReadFailed&) {
          EXPECT_GT(failing, 0);
        }
      const int64_t reads = faulty.Reads();
      faulty.ClearFaults();
      for (const int32_t tileNo : kCached) {
        EXPECT_TRUE(holdsFile(manager.ReadStorageTile(2, handle, each.Tiles, tileNo), tileNo, each.Tiles)) << tileNo;
        EXPECT_TRUE(holdsFile(manager.ReadStorageTile(kClient, handle, 1, tileNo), tileNo, 1)) << tileNo;
      }
      first.Close();
      second.Close();
      manager.UnregisterClient(kClient, 1024);
      return reads;
    };
    const int64_t reads = run(0);
    ASSERT_GE(reads, 2);
    for (int64_t n = 1; n <= reads && !::testing::Test::HasFailure(); ++n) run(n);
  }
}

TEST_F(CvxPageManTest, PageRangeAndPageCount) {
  MakeFile("t.dat", 3);
  auto c = Client(u"t.dat");
  c->Open(false, false);
  auto site = c->CreatePageSite();
  EXPECT_EQ(MessageOf<ECvxPageManager>([&] { site->LoadPage(3); }),
            u"Loading page 3 of storage \"t.dat\": Page no is invalid");
  EXPECT_EQ(site->PageNo(), -1);
  site->InitPage(3);
  EXPECT_EQ(c->PageCount(), 4);
  EXPECT_EQ(site->ReadInt32(0), 0);  // a new page holds zeros
  site->UnloadPage();
  c->SetPageCount(0);
  EXPECT_EQ(c->Size(), kTile);
  c->Flush();
  EXPECT_EQ(fs::file_size(root / "t.dat"), static_cast<uintmax_t>(kTile));
}

// Cuts of a few tiles (which visit only the cut tiles' buckets) and of many,
// between writes and growth, on a file with more tiles than buckets: no page
// past a cut is ever read again, a tile grown anew holds zeros, and the file
// after a flush holds the model.
TEST_F(CvxPageManTest, CutsDropEveryPagePastTheEnd) {
  constexpr int32_t kTiles = 200;  // more than the 64 buckets of a new storage
  MakeFile("t.dat", kTiles);
  manager.RegisterClient(kClient, 2 * kTiles * kTile / 1024);  // every page stays cached
  auto c = Client(u"t.dat");
  c->Open(false, false);
  std::vector<int32_t> model(kTiles);
  const std::string start = FileBytes("t.dat");
  for (size_t t = 0; t < model.size(); ++t) model[t] = TkqMemory::ReadInt32(start.data() + t * kTile, 0);
  uint32_t random = 19201;
  const auto next = [&](uint32_t n) { return (random = random * 1103515245u + 12345u) / 65536u % n; };
  for (int32_t step = 0; step < 600; ++step) {
    const int32_t count = static_cast<int32_t>(model.size());
    const uint32_t action = next(10);
    if (action < 4 && count > 0) {
      const int32_t t = static_cast<int32_t>(next(static_cast<uint32_t>(count)));
      c->ReadPage(t)->WriteInt32(0, step + 1);
      model[static_cast<size_t>(t)] = step + 1;
    } else if (action < 7 && count > 1) {
      const int32_t cut = static_cast<int32_t>(action == 6 ? next(static_cast<uint32_t>(count - 1)) + 1 : next(3) + 1);
      model.resize(static_cast<size_t>(std::max(1, count - cut)));
      c->SetPageCount(static_cast<int32_t>(model.size()));
    } else if (action < 9 && count < kTiles) {
      c->NewPage(count)->WriteInt32(4, 0);
      model.push_back(0);
    } else {
      c->Flush();
    }
    ASSERT_EQ(c->PageCount(), static_cast<int32_t>(model.size())) << "step " << step;
    for (int32_t t = 0; t < static_cast<int32_t>(model.size()); ++t)
      ASSERT_EQ(c->ReadPage(t)->ReadInt32(0), model[static_cast<size_t>(t)]) << "step " << step << " tile " << t;
  }
  c->Flush();
  const std::string bytes = FileBytes("t.dat");
  ASSERT_EQ(bytes.size(), model.size() * kTile);
  for (size_t t = 0; t < model.size(); ++t)
    EXPECT_EQ(TkqMemory::ReadInt32(bytes.data() + t * kTile, 0), model[t]) << "tile " << t;
}

TEST_F(CvxPageManTest, UndoMakesAHeldPageStale) {
  MakeFile("t.dat", 1);
  auto c = Client(u"t.dat");
  c->Open(false, false);
  auto site = c->ReadPage(0);
  site->WriteInt8(7, 0xEE);
  EXPECT_EQ(site->ReadInt8(7), 0xEE);
  c->Undo();
  EXPECT_EQ(site->ReadInt8(7), 7);  // read again from the file
  c->Flush();
  EXPECT_EQ(FileBytes("t.dat")[7], 7);
}

TEST_F(CvxPageManTest, InvalidateRereadsWhatOthersWrote) {
  MakeFile("t.dat", 1);
  auto c = Client(u"t.dat");
  c->Open(false, false);
  auto site = c->ReadPage(0);
  EXPECT_EQ(site->ReadInt8(1), 1);
  EXPECT_EQ(c->WriteDirect(1, "\x55", 1), 1);
  EXPECT_EQ(site->ReadInt8(1), 1);  // still the cached tile
  c->Invalidate();
  EXPECT_EQ(site->ReadInt8(1), 0x55);
  char b = 0;
  EXPECT_EQ(c->ReadDirect(1, &b, 1), 1);
  EXPECT_EQ(b, 0x55);
}

TEST_F(CvxPageManTest, MovePageCopiesTheCurrentPage) {
  MakeFile("t.dat", 2);
  auto c = Client(u"t.dat");
  c->Open(false, false);
  auto site = c->ReadPage(0);
  site->MovePage(4);
  EXPECT_EQ(site->PageNo(), 4);
  EXPECT_EQ(site->ReadInt8(9), 9);
  site->WriteInt8(9, 0);
  EXPECT_EQ(c->ReadPage(0)->ReadInt8(9), 9);  // the old page keeps its content
  site.reset();
  c->Flush();
  EXPECT_EQ(fs::file_size(root / "t.dat"), static_cast<uintmax_t>(5 * kTile));
  EXPECT_EQ(FileBytes("t.dat")[4 * kTile + 10], 10);
}

TEST_F(CvxPageManTest, PagesLargerThanATileAndCopies) {
  auto c = Client(u"big.dat");
  c->SetPageSize(2 * kTile);
  c->NewStorage();
  auto a = c->NewPage(1);
  std::vector<uint8_t> bytes(300, 0xAB);
  a->CopyFrom(bytes.data(), 0, kTile + 100, 300);
  a->Copy(kTile + 100, 10, 300);
  auto b = c->NewPage(0);
  b->CopyFrom(*a, 10, 0, 4);
  uint8_t out[4] = {};
  b->CopyTo(0, out, 0, 4);
  EXPECT_EQ(out[3], 0xAB);
  EXPECT_EQ(c->Size(), 4 * kTile);
  EXPECT_THROW(c->SetPageSize(3000), ECvxPageManager);
  a.reset();
  b.reset();
  c->Flush();
  EXPECT_EQ(static_cast<uint8_t>(FileBytes("big.dat")[3 * kTile + 399]), 0xAB);
}

// A change of the page geometry drops the cached pages; what they held
// that the file lacked reaches the file first, held or not.
TEST_F(CvxPageManTest, NoModificationIsLostToAPageSizeChange) {
  MakeFile("t.dat", 4);
  auto c = Client(u"t.dat");
  c->Open(false, false);
  auto held = c->ReadPage(1);
  held->WriteInt32(0, 111);
  c->ReadPage(2)->WriteInt32(0, 222);
  c->SetPageSize(2 * kTile);
  EXPECT_EQ(held->PageNo(), 1);
  held.reset();
  c->Flush();
  const std::string bytes = FileBytes("t.dat");
  EXPECT_EQ(static_cast<uint8_t>(bytes[kTile]), 111);
  EXPECT_EQ(static_cast<uint8_t>(bytes[2 * kTile]), 222);
  EXPECT_EQ(c->ReadPage(0)->ReadInt32(kTile), 111);
}

TEST_F(CvxPageManTest, EncryptedStoragesKeepEachTileEncryptedAlone) {
  TkqCryptor cryptor;
  cryptor.SetEncryptionMethod(emBlowfish);
  cryptor.SetKey(u"titok");
  ASSERT_TRUE(cryptor.Initialize());
  auto c = Client(u"enc.dat", &cryptor);
  c->NewStorage();
  {
    auto p0 = c->NewPage(0), p1 = c->NewPage(1);
    p0->WriteWPAnsiString(0, "first tile");
    p1->WriteWPAnsiString(0, "first tile");
  }
  c->Flush();
  EXPECT_EQ(c->ReadPage(0)->ReadWPAnsiString(0), "first tile");  // plain in the cache
  const std::string bytes = FileBytes("enc.dat");
  ASSERT_EQ(bytes.size(), 2u * kTile);
  EXPECT_EQ(bytes.substr(0, kTile), bytes.substr(kTile));  // each tile on its own
  std::vector<uint8_t> tile(bytes.begin(), bytes.begin() + kTile);
  TCvxBlowfishEncryption(u"titok").DecryptBlock(tile.data(), kTile);
  EXPECT_EQ(std::string(tile.begin() + 2, tile.begin() + 12), "first tile");
  c->Close();

  auto reopened = Client(u"enc.dat", &cryptor);
  reopened->Open(true, false);
  EXPECT_EQ(reopened->ReadPage(1)->ReadWPAnsiString(0), "first tile");
  TkqCryptor wrong;
  wrong.SetEncryptionMethod(emBlowfish);
  wrong.SetKey(u"Titok");
  auto second = Client(u"enc.dat", &wrong);
  EXPECT_EQ(MessageOf<ECvxPMStorageAccessDenied>([&] { second->Open(true, false); }), u"Wrong encryption");
  auto plain = Client(u"enc.dat");
  EXPECT_EQ(MessageOf<ECvxPMStorageAccessDenied>([&] { plain->Open(true, false); }), u"Wrong encryption");
}

TEST_F(CvxPageManTest, NewStorageRefusesAFileInUse) {
  MakeFile("t.dat", 1);
  auto a = Client(u"t.dat");
  a->Open(false, false);
  TkqOSFileSystem other;
  other.SetBaseDirectory(osfs.BaseDirectory());
  TCvxClientStorage b(manager, other, kClient, nullptr);
  b.SetName(u"t.dat");
  EXPECT_EQ(MessageOf<ECvxPageManager>([&] { b.NewStorage(); }), u"Cannot create storage t.dat: Error 32");
  EXPECT_EQ(fs::file_size(root / "t.dat"), static_cast<uintmax_t>(kTile));
}

TEST_F(CvxPageManTest, FileSystemRegistry) {
  auto created = std::make_unique<TkqOSFileSystem>();
  created->SetBaseDirectory(u"/data/db");
  TkqFileSystem* registered = created.get();
  EXPECT_EQ(manager.GetFileSystem(u"/data/db"), nullptr);
  EXPECT_TRUE(manager.AddFileSystem(u"/data/db", std::move(created)));
  EXPECT_EQ(manager.GetFileSystem(u"/DATA/DB"), registered);
  EXPECT_FALSE(manager.AddFileSystem(u"/Data/Db", std::make_unique<TkqOSFileSystem>()));
  manager.ReleaseFileSystem(registered);
  manager.ReleaseFileSystem(registered);
  EXPECT_EQ(manager.GetFileSystem(u"/data/db"), nullptr);
  TkqOSFileSystem stray;
  stray.SetBaseDirectory(u"/x");
  EXPECT_EQ(MessageOf<ECvxPageManager>([&] { manager.ReleaseFileSystem(&stray); }),
            u"Releasing file system: File system \"/x\" not fond");
}

TEST_F(CvxPageManTest, WritesItsDiagnosticsToALog) {
  TkqLog log;
  log.SetFilePath(Utf8ToUtf16((root / "logs" / "pm.txt").string()));
  log.SetSeverityThreshold(3);
  manager.SetLog(&log);
  MakeFile("t.dat", 1);
  auto c = Client(u"t.dat");
  c->Open(false, false);
  c->ReadPage(0);  // no client registered: the cache is always over its limit
  EXPECT_THROW(c->ReadPage(5), ECvxPageManager);
  c->Close();
  manager.SetLog(nullptr);
  log.SetSeverityThreshold(-1);
  std::ifstream in(root / "logs" / "pm0001.txt");
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  EXPECT_NE(text.find("Storage \"t.dat\" opened."), std::string::npos);
  EXPECT_NE(text.find("There are 1 open storages"), std::string::npos);
  EXPECT_NE(text.find("Loading page 5 of storage \"t.dat\""), std::string::npos);
  EXPECT_NE(text.find("Cache size is over limit (0) but cannot be reduced"), std::string::npos);
}

// Sessions on several threads write their own pages of one storage while
// another thread keeps trimming the cache; every modification reaches the
// file at the next flush.
TEST_F(CvxPageManTest, NoModifiedPageIsLostToTrimmingOnAnotherThread) {
  constexpr int kWriters = 4, kPagesEach = 8, kRounds = 40;
  MakeFile("shared.dat", kWriters * kPagesEach);
  MakeFile("other.dat", 16);
  std::vector<std::unique_ptr<TCvxClientStorage>> clients;
  for (int w = 0; w < kWriters; ++w) {
    clients.push_back(Client(u"shared.dat", nullptr, w + 1));
    clients.back()->Open(false, false);
  }
  auto reader = Client(u"other.dat", nullptr, 99);
  reader->Open(true, false);
  std::atomic<bool> done{false};
  std::thread trimmer([&] {
    for (int i = 0; !done; ++i) reader->ReadPage(i % 16)->ReadInt32(0);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int r = 1; r <= kRounds; ++r)
        for (int p = 0; p < kPagesEach; ++p) clients[w]->ReadPage(w * kPagesEach + p)->WriteInt32(64, r * 1000 + w);
    });
  for (std::thread& t : writers) t.join();
  done = true;
  trimmer.join();
  clients[0]->Flush();
  const std::string bytes = FileBytes("shared.dat");
  for (int w = 0; w < kWriters; ++w)
    for (int p = 0; p < kPagesEach; ++p) {
      int32_t value;
      std::memcpy(&value, bytes.data() + (w * kPagesEach + p) * kTile + 64, 4);
      EXPECT_EQ(value, kRounds * 1000 + w) << "page " << w * kPagesEach + p;
    }
}

// A client that sets the page count it set last returns at once. Whatever
// changed the tile count in between (another client's cut, a page made past
// the end, an invalidation or undo reading the file's size) makes the same
// count work again.
TEST_F(CvxPageManTest, ThePageCountSetAgainAfterAnotherChangeOfSizeHolds) {
  struct TCase {
    const char* Name;
    std::function<void(TCvxClientStorage& Own, TCvxClientStorage& Other)> Between;
  };
  const TCase Cases[] = {
      {"nothing", [](TCvxClientStorage&, TCvxClientStorage&) {}},
      {"another client's cut", [](TCvxClientStorage&, TCvxClientStorage& Other) { Other.SetPageCount(1); }},
      {"another client's growth", [](TCvxClientStorage&, TCvxClientStorage& Other) { Other.SetPageCount(6); }},
      {"a page past the end", [](TCvxClientStorage& Own, TCvxClientStorage&) { Own.NewPage(7)->WriteInt32(0, 1); }},
      {"an invalidation", [](TCvxClientStorage& Own, TCvxClientStorage&) { Own.Invalidate(); }},
      {"an undo", [](TCvxClientStorage& Own, TCvxClientStorage&) { Own.Undo(); }},
  };
  MakeFile("t.dat", 2);
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Own = Client(u"t.dat");
    auto Other = Client(u"t.dat", nullptr, 2);
    Own->Open(false, false);
    Other->Open(false, false);
    Own->SetPageCount(3);
    ASSERT_EQ(Own->PageCount(), 3);
    Case.Between(*Own, *Other);
    Own->SetPageCount(3);
    EXPECT_EQ(Own->PageCount(), 3);
    EXPECT_EQ(Other->PageCount(), 3);
    Own->Undo();
    Other->Close();
    Own->Close();
  }
}

// The process's page manager is used by a forked child while another thread
// of the parent takes and lets go of its lock without a pause (as the
// catalog's unlock thread does now and then): no child may start with the
// lock held by a thread it does not have. A child that does not end within
// ten seconds is taken as hung.
TEST(CvxPageManForkTest, AChildForkedWhileAnotherThreadTakesTheLockUsesTheManager) {
  TCvxPageManager& Manager = GetPageManager();
  std::atomic<bool> Stop{false};
  std::atomic<int64_t> Taken{0};
  std::thread Taker([&] {
    while (!Stop.load(std::memory_order_relaxed)) {
      (void)Manager.CacheLimit();
      Taken.fetch_add(1, std::memory_order_relaxed);
    }
  });
  while (Taken.load() == 0) std::this_thread::yield();
  int Hung = 0, Forks = 0;
  for (; Forks < 200 && Hung == 0; ++Forks) {
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      (void)Manager.CacheLimit();
      ::_exit(0);
    }
    int Status = -1;
    pid_t Ended = 0;
    for (int Wait = 0; Wait < 1000 && Ended == 0; ++Wait) {
      Ended = ::waitpid(Pid, &Status, WNOHANG);
      if (Ended == 0) ::usleep(10000);
    }
    if (Ended == Pid) {
      EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "fork " << Forks;
    } else {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, &Status, 0);
      ++Hung;
    }
  }
  Stop = true;
  Taker.join();
  EXPECT_EQ(Hung, 0) << "a child hung at fork " << Forks;
}

namespace {

// The operating system's files, counting the writes of several pieces and
// the single writes; the Nth of either kind (counted together) fails, a
// write of several pieces after writing the first half of them.
class TCountingWritesFileSystem : public TkqOSFileSystem {
 public:
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    ++Singles;
    if (++Calls == FailAt) return -1;
    return TkqOSFileSystem::FileWrite(Handle, Pos, Data, Count);
  }
  bool FileWritePieces(int32_t Handle, const TkqWritePiece* Pieces, int32_t Count) override {
    ++Runs;
    RunPieces += Count;
    if (++Calls == FailAt) {
      TkqOSFileSystem::FileWritePieces(Handle, Pieces, Count / 2);
      return false;
    }
    return TkqOSFileSystem::FileWritePieces(Handle, Pieces, Count);
  }
  void Reset(int64_t Fail = 0) {
    Singles = Runs = RunPieces = Calls = 0;
    FailAt = Fail;
  }

  int64_t Singles = 0, Runs = 0, RunPieces = 0, Calls = 0, FailAt = 0;
};

}  // namespace

// Modified pages that lie next to each other in the file and follow each
// other in the modified chain (upwards or downwards) are flushed in one write
// of several pieces; pages apart, a tile of which only half was read and a
// run longer than one write takes are written on their own. For each layout
// the file then holds every page as modified and every other byte as it was;
// the same holds when the Nth write fails, for each N in turn (the write of
// several pieces failing halfway), after a second flush, through the
// operating system's files and through a file system that writes the pieces
// one by one (its Nth single write failing).
TEST_F(CvxPageManTest, PagesNextToEachOtherFlushInOneWriteAndAFailingWriteLosesNothing) {
  struct TCase {
    const char* Name;
    int32_t PageSize;
    int32_t Tiles;  // of the file before
    std::vector<int32_t> Modified;  // pages read and changed, in this order
    int64_t Runs, RunPieces, Singles;  // the writes of a flush that does not fail
  };
  const auto upTo = [](int32_t N, bool Down) {
    std::vector<int32_t> pages;
    for (int32_t i = 0; i < N; ++i) pages.push_back(Down ? N - 1 - i : i);
    return pages;
  };
  const TCase cases[] = {
      {"rising, a downward chain", kTile, 12, upTo(10, false), 1, 10, 0},
      {"falling, an upward chain", kTile, 12, upTo(10, true), 1, 10, 0},
      {"apart", kTile, 12, {0, 2, 4, 6}, 0, 0, 4},
      {"three runs", kTile, 12, {0, 1, 2, 5, 6, 9}, 2, 5, 1},
      {"a page above, then a run", kTile, 12, {2, 1, 0, 3}, 1, 3, 1},
      {"new tiles past the end", kTile, 2, {1, 2, 3, 4, 5}, 1, 5, 0},
      {"pages of two tiles", 2 * kTile, 12, upTo(5, false), 1, 5, 0},
      {"half tiles, one read in half", kTile / 2, 8, {4, 6, 7, 2, 3, 0, 1}, 1, 2, 2},
      {"longer than one write", kTile, 1100, upTo(1100, false), 2, 1100, 0},
  };
  TCountingWritesFileSystem counting;
  counting.SetBaseDirectory(Utf8ToUtf16(root.string()));
  TFaultFileSystem faulty(Utf8ToUtf16(root.string()));
  manager.RegisterClient(kClient, 64 * 1024);
  const auto byteOf = [](int32_t Page, int32_t I) { return static_cast<char>(Page * 13 + I % 241 + 1); };
  for (const TCase& each : cases) {
    SCOPED_TRACE(each.Name);
    MakeFile("runs.dat", each.Tiles);
    std::string expected = FileBytes("runs.dat");
    for (const int32_t page : each.Modified) {
      const size_t end = static_cast<size_t>(page + 1) * static_cast<size_t>(each.PageSize);
      if (expected.size() < end) expected.resize(end, '\0');
      const size_t first = static_cast<size_t>(page) * static_cast<size_t>(each.PageSize);
      for (int32_t i = 0; i < each.PageSize; ++i) expected[first + static_cast<size_t>(i)] = byteOf(page, i);
    }
    const std::string before = FileBytes("runs.dat");
    // Fail 0: no failure. Answers whether the first flush failed.
    const auto flush = [&](TkqFileSystem& Fs, int64_t Fail) {
      {
        std::ofstream out(root / "runs.dat", std::ios::binary | std::ios::trunc);
        out << before;
      }
      TCvxClientStorage storage(manager, Fs, kClient, nullptr);
      storage.SetName(u"runs.dat");
      storage.SetPageSize(each.PageSize);
      storage.Open(false, false);
      for (const int32_t page : each.Modified) {
        auto site = page < storage.PageCount() ? storage.ReadPage(page) : storage.NewPage(page);
        uint8_t* memory = site->GetAddress(0);
        for (int32_t i = 0; i < each.PageSize; ++i) memory[i] = static_cast<uint8_t>(byteOf(page, i));
        site->Modify();
      }
      counting.Reset(&Fs == &counting ? Fail : 0);
      faulty.ResetCounts();
      if (&Fs == &faulty && Fail > 0) faulty.FailWrite(Fail);
      bool failed = false;
      try {
        storage.Flush();
      } catch (const ECvxPageManager&) {
        failed = true;
      }
      faulty.ClearFaults();
      if (Fail == 0 && &Fs == &counting) {
        EXPECT_EQ(counting.Runs, each.Runs);
        EXPECT_EQ(counting.RunPieces, each.RunPieces);
        EXPECT_EQ(counting.Singles, each.Singles);
      }
      counting.Reset();
      storage.Flush();
      storage.Close();
      EXPECT_TRUE(FileBytes("runs.dat") == expected) << "failing write " << Fail;
      return failed;
    };
    for (TkqFileSystem* fs : {static_cast<TkqFileSystem*>(&counting), static_cast<TkqFileSystem*>(&faulty)}) {
      SCOPED_TRACE(fs == &counting ? "gathered" : "one by one");
      EXPECT_FALSE(flush(*fs, 0));
      // Each write failing in turn; of a long flush the first, those at the
      // border of the first write of several and the last.
      const int64_t writes = fs == &counting ? each.Runs + each.Singles : each.RunPieces + each.Singles;
      std::vector<int64_t> failing;
      for (int64_t n = 1; n <= writes; ++n)
        if (writes <= 64 || n <= 2 || (n >= 1023 && n <= 1025) || n == writes) failing.push_back(n);
      for (const int64_t n : failing) EXPECT_TRUE(flush(*fs, n)) << "failing write " << n;
      EXPECT_FALSE(flush(*fs, writes + 1));
    }
  }
  manager.UnregisterClient(kClient, 64 * 1024);
}

// A storage under an encryption that leaves the bytes as they are writes its
// pages as a plain one does: next to each other in one write, the file then
// holding every page as its memory holds it; under a cipher each page goes
// on its own, enciphered. Either way, when the Nth write fails (each N in
// turn) a second flush leaves the file as one that never failed.
TEST_F(CvxPageManTest, PagesUnderAnEncryptionThatKeepsTheBytesFlushAsPlainOnes) {
  struct TCase {
    const char* Name;
    TkqEncryptionMethod Method;
    int64_t Runs, RunPieces, Singles;
  };
  const TCase cases[] = {{"kept bytes", emNone, 1, 6, 1}, {"a cipher", emBlowfish, 0, 0, 7}};
  const std::vector<int32_t> modified{0, 1, 2, 3, 4, 5, 9};
  TCountingWritesFileSystem counting;
  counting.SetBaseDirectory(Utf8ToUtf16(root.string()));
  manager.RegisterClient(kClient, 64 * 1024);
  const auto byteOf = [](int32_t Page, int32_t I) { return static_cast<uint8_t>(Page * 7 + I % 251 + 3); };
  for (const TCase& each : cases) {
    SCOPED_TRACE(each.Name);
    TkqCryptor cryptor;
    cryptor.SetEncryptionMethod(each.Method);
    cryptor.SetKey(u"kulcs");
    ASSERT_TRUE(cryptor.Initialize());
    MakeFile("kept.dat", 12);
    const std::string before = FileBytes("kept.dat");
    std::string expected = before;
    for (const int32_t page : modified) {
      std::vector<uint8_t> tile(static_cast<size_t>(kTile));
      for (int32_t i = 0; i < kTile; ++i) tile[static_cast<size_t>(i)] = byteOf(page, i);
      if (each.Method != emNone) TCvxBlowfishEncryption(u"kulcs").EncryptBlock(tile.data(), kTile);
      expected.replace(static_cast<size_t>(page) * kTile, kTile, reinterpret_cast<const char*>(tile.data()), kTile);
    }
    // Answers whether the first flush failed.
    const auto flush = [&](int64_t Fail) {
      {
        std::ofstream out(root / "kept.dat", std::ios::binary | std::ios::trunc);
        out << before;
      }
      TCvxClientStorage storage(manager, counting, kClient, &cryptor);
      storage.SetName(u"kept.dat");
      storage.SetPageSize(kTile);
      storage.Open(false, false);
      for (const int32_t page : modified) {
        auto site = storage.ReadPage(page);
        uint8_t* memory = site->GetAddress(0);
        for (int32_t i = 0; i < kTile; ++i) memory[i] = byteOf(page, i);
        site->Modify();
      }
      counting.Reset(Fail);
      bool failed = false;
      try {
        storage.Flush();
      } catch (const ECvxPageManager&) {
        failed = true;
      }
      if (Fail == 0) {
        EXPECT_EQ(counting.Runs, each.Runs);
        EXPECT_EQ(counting.RunPieces, each.RunPieces);
        EXPECT_EQ(counting.Singles, each.Singles);
      }
      counting.Reset();
      storage.Flush();
      storage.Close();
      EXPECT_TRUE(FileBytes("kept.dat") == expected) << "failing write " << Fail;
      return failed;
    };
    EXPECT_FALSE(flush(0));
    for (int64_t n = 1; n <= each.Runs + each.Singles; ++n) EXPECT_TRUE(flush(n)) << "failing write " << n;
  }
  manager.UnregisterClient(kClient, 64 * 1024);
}

namespace {

// Records every read (a failing one too) and every announcement of reads to
// come, in order; the Nth read fails when FailAt is N.
class TAnnouncedReadsFileSystem : public TkqOSFileSystem {
 public:
  struct TCall {
    bool Announced;
    int64_t Pos, Count;
  };
  int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) override {
    Calls.push_back({false, Pos, Count});
    if (++Reads == FailAt) return -1;
    return TkqOSFileSystem::FileRead(Handle, Pos, Data, Count);
  }
  void FileWillRead(int32_t Handle, int64_t Pos, int64_t Count) override {
    Calls.push_back({true, Pos, Count});
    TkqOSFileSystem::FileWillRead(Handle, Pos, Count);
  }
  void Reset(int64_t Fail = 0) {
    Calls.clear();
    Reads = 0;
    FailAt = Fail;
  }

  std::vector<TCall> Calls;
  int64_t Reads = 0, FailAt = 0;
};

}  // namespace

// A walk down the file, each load one tile below the last, is announced to
// the file system ahead of the loads: every announced range lies below the
// load that made it, inside the file, each tile once; of a walk down the
// whole file every load from the third on was announced before, in a few
// announcements. Walks up, by steps of two, or of tiles in the cache are not
// announced. For every walk each page holds the file's bytes as they are when
// it is loaded (another handle rewrote the file below the walk halfway down,
// and the tile it held, which went stale), and so it does when the Nth read
// fails (the failed load is taken again), for each N of the first reads,
// every 37th and the last.
TEST_F(CvxPageManTest, AWalkDownTheFileIsAnnouncedAheadAndEveryLoadReadsTheFile) {
  constexpr int32_t kTiles = 300;
  const auto down = [](int32_t From, int32_t To, int32_t Step = 1) {
    std::vector<int32_t> pages;
    for (int32_t p = From; p >= To; p -= Step) pages.push_back(p);
    return pages;
  };
  const auto join = [](std::vector<int32_t> A, const std::vector<int32_t>& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  };
  std::vector<int32_t> up, everySeventh;
  for (int32_t p = 0; p < kTiles; ++p) up.push_back(p);
  for (int32_t p = 0; p < kTiles; p += 7) everySeventh.push_back(p);
  struct TCase {
    const char* Name;
    int32_t PageSize;
    int32_t CacheKB;
    std::vector<int32_t> Warm;  // pages loaded first, with nothing checked
    std::vector<int32_t> Walk;  // then these, in order
    bool Announced;             // whether the walk's loads are announced
    bool Covered;               // every load of the walk from its third on announced before
    bool OtherWrites;           // another handle rewrites the file below the walk halfway
    int32_t Walks = 1;          // the most times a tile may be announced
  };
  const TCase cases[] = {
      {"down the whole file", kTile, 64 * 1024, {}, down(kTiles - 1, 0), true, true, false},
      {"down, another handle writing below", kTile, 64 * 1024, {}, down(kTiles - 1, 0), true, true, true},
      {"up the whole file", kTile, 64 * 1024, {}, up, false, false, false},
      {"down by two", kTile, 64 * 1024, {}, down(kTiles - 1, 0, 2), false, false, false},
      {"down over cached tiles", kTile, 64 * 1024, up, down(kTiles - 1, 0), false, false, false},
      {"down past every seventh cached", kTile, 64 * 1024, everySeventh, down(kTiles - 1, 0), true, false, false},
      {"down twice in a small cache", kTile, 64, {}, join(down(kTiles - 1, 0), down(kTiles - 1, 0)), true, false,
       false, 2},
      {"down, a jump, down again", kTile, 64 * 1024, {}, join(down(kTiles - 1, 200), down(100, 0)), true, false,
       false},
      {"half pages down", kTile / 2, 64 * 1024, {}, down(2 * kTiles - 1, 0), true, true, false},
  };
  TAnnouncedReadsFileSystem recording;
  recording.SetBaseDirectory(Utf8ToUtf16(root.string()));
  const auto newByte = [](int32_t Tile, int32_t I) { return static_cast<uint8_t>(Tile * 3 + I + 1); };
  for (const TCase& each : cases) {
    SCOPED_TRACE(each.Name);
    manager.RegisterClient(kClient, each.CacheKB);
    // Fail 0: no failure. Answers the reads made.
    const auto walk = [&](int64_t Fail) {
      MakeFile("walk.dat", kTiles);
      TCvxClientStorage storage(manager, recording, kClient, nullptr);
      storage.SetName(u"walk.dat");
      storage.SetPageSize(each.PageSize);
      storage.Open(false, false);
      for (const int32_t page : each.Warm) storage.ReadPage(page);
      recording.Reset(Fail);
      bool rewritten = false;
      int32_t rewrittenBelow = 0;  // tiles below this one hold the new bytes
      for (size_t n = 0; n < each.Walk.size(); ++n) {
        const int32_t page = each.Walk[n];
        const int32_t tileNo = static_cast<int32_t>(int64_t{page} * each.PageSize / kTile);
        if (each.OtherWrites && !rewritten && n == each.Walk.size() / 2) {
          // Below the walk and the tile it loaded last, which it holds: that
          // one goes stale and is read again.
          {
            std::fstream out(root / "walk.dat", std::ios::binary | std::ios::in | std::ios::out);
            for (int32_t t = 0; t <= tileNo + 1; ++t)
              for (int32_t i = 0; i < kTile; ++i) out.put(static_cast<char>(newByte(t, i)));
          }
          rewritten = true;
          rewrittenBelow = tileNo + 2;
          storage.Invalidate();
          const auto held = storage.ReadPage(each.Walk[n - 1]);
          for (int32_t i = 0; i < each.PageSize; i += 97) EXPECT_EQ(held->ReadInt8(i), newByte(tileNo + 1, i));
        }
        std::unique_ptr<TCvxStoragePageSite> site;
        try {
          site = storage.ReadPage(page);
        } catch (const ECvxPageManager&) {
          EXPECT_GT(Fail, 0);
          site = storage.ReadPage(page);
        }
        const int32_t first = static_cast<int32_t>(int64_t{page} * each.PageSize % kTile);
        for (int32_t i = 0; i < each.PageSize; i += 97) {
          const uint8_t expected = tileNo < rewrittenBelow ? newByte(tileNo, first + i)
                                                           : static_cast<uint8_t>(tileNo + first + i);
          if (site->ReadInt8(i) == expected) continue;
          ADD_FAILURE() << "page " << page << " byte " << i << " failing read " << Fail;
          break;
        }
      }
      storage.Close();
      return recording.Calls;
    };
    const std::vector<TAnnouncedReadsFileSystem::TCall> calls = walk(0);
    std::vector<int32_t> announcedTimes(kTiles, 0);
    int64_t reads = 0, announcements = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      const auto& call = calls[i];
      if (!call.Announced) {
        ++reads;
        continue;
      }
      ++announcements;
      // The load that made it follows, above the range.
      ASSERT_LT(i + 1, calls.size());
      ASSERT_FALSE(calls[i + 1].Announced);
      EXPECT_EQ(call.Pos % kTile, 0);
      EXPECT_EQ(call.Count % kTile, 0);
      EXPECT_GE(call.Pos, 0);
      EXPECT_GT(call.Count, 0);
      EXPECT_LE(call.Pos + call.Count, calls[i + 1].Pos);
      for (int64_t t = call.Pos / kTile; t < (call.Pos + call.Count) / kTile; ++t) ++announcedTimes[t];
    }
    EXPECT_EQ(announcements > 0, each.Announced);
    for (int32_t t = 0; t < kTiles; ++t) EXPECT_LE(announcedTimes[t], each.Walks) << "tile " << t;
    if (each.Covered) {
      EXPECT_LE(announcements, 12);
      std::vector<bool> announced(kTiles, false);
      int32_t loads = 0;
      for (const auto& call : calls) {
        for (int64_t t = call.Pos / kTile; call.Announced && t < (call.Pos + call.Count) / kTile; ++t)
          announced[t] = true;
        if (call.Announced || call.Pos % kTile != 0) continue;
        if (++loads > 2) {
          EXPECT_TRUE(announced[call.Pos / kTile]) << "tile " << call.Pos / kTile;
        }
      }
    }
    // Each read failing in turn; of the long walks a few.
    for (int64_t n = 1; n <= reads; ++n)
      if (reads <= 40 || n <= 6 || n % 37 == 0 || n == reads) walk(n);
    manager.UnregisterClient(kClient, each.CacheKB);
  }
}
