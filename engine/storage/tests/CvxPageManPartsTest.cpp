// Tiles of smaller pages read in parts, in a cache at its limit and below
// it: every page reads back what was written, whichever half of its tile
// came in first, and a tile written back leaves its unread half as the file
// holds it, also when the write fails the flush once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "testing/FaultFileSystem.h"
#include "testing/TempFolder.h"

namespace {

constexpr int32_t kClient = 1;
constexpr int32_t kPages = 96;

// The byte at Offset of page P in generation G.
uint8_t PatternByte(int32_t P, int32_t G, int32_t Offset) { return static_cast<uint8_t>(P * 31 + G * 7 + Offset % 251); }

class PageManPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileSystem.SetBaseDirectory(Folder.Dir());
    Tile = FileSystem.PageSize();
    PageSize = Tile / 2;
  }
  void TearDown() override {
    if (Storage) Storage->Close();
    Manager.UnregisterClient(kClient, LimitKb);
  }
  // A flushed storage of kPages pages in generation 0, reopened with a
  // cache of CacheTiles tiles (a few: at its limit).
  void Fill(int32_t CacheTiles = 4) {
    {
      TCvxClientStorage Writer(Manager, FileSystem, kClient, nullptr);
      Writer.SetName(u"parts.dat");
      Writer.SetPageSize(PageSize);
      Writer.NewStorage();
      for (int32_t P = 0; P < kPages; ++P) Write(*Writer.NewPage(P), P, 0);
      Writer.Flush();
      Writer.Close();
    }
    for (int32_t P = 0; P < kPages; ++P) Generation[P] = 0;
    LimitKb = CacheTiles * Tile / 1024;
    Manager.RegisterClient(kClient, LimitKb);
    Storage = std::make_unique<TCvxClientStorage>(Manager, FileSystem, kClient, nullptr);
    Storage->SetName(u"parts.dat");
    Storage->SetPageSize(PageSize);
    Storage->Open(false, false);
  }
  void Write(TCvxStoragePageSite& Site, int32_t P, int32_t G) {
    uint8_t* M = Site.GetAddress(0);
    for (int32_t I = 0; I < PageSize; ++I) M[I] = PatternByte(P, G, I);
    Site.Modify();
  }
  // Page Q of the next generation written to the file past the cache, as
  // another process would, after a flush; the storage then invalidated.
  void WriteAsAnotherProcess(int32_t Q) {
    Storage->Flush();
    ++Generation[Q];
    std::vector<uint8_t> Bytes(static_cast<size_t>(PageSize));
    for (int32_t I = 0; I < PageSize; ++I) Bytes[static_cast<size_t>(I)] = PatternByte(Q, Generation[Q], I);
    ASSERT_EQ(Storage->WriteDirect(int64_t{Q} * PageSize, Bytes.data(), PageSize), PageSize);
    Storage->Invalidate();
  }
  // A change by others than a held site, for Op below 38: another site's
  // write near page P (below 33), a flush, an undo or another process's
  // write; Flushed follows what the file holds.
  void ChangeElsewhere(unsigned Op, std::mt19937& Rng, int32_t P, std::map<int32_t, int32_t>& Flushed) {
    if (Op < 33) {
      const int32_t Q = std::clamp(P + static_cast<int32_t>(Rng() % 9) - 4, 0, kPages - 1);
      Write(*Storage->ReadPage(Q), Q, ++Generation[Q]);
    } else if (Op < 35) {
      Storage->Flush();
      Flushed = Generation;
    } else if (Op < 37) {
      Storage->Undo();
      Generation = Flushed;
    } else {
      WriteAsAnotherProcess(static_cast<int32_t>(Rng() % kPages));
      Flushed = Generation;
    }
  }
  // True when page P reads as its generation through the cache.
  bool Reads(int32_t P) {
    auto Site = Storage->ReadPage(P);
    const uint8_t* M = Site->GetAddress(0);
    for (int32_t I = 0; I < PageSize; I += 97)
      if (M[I] != PatternByte(P, Generation[P], I)) return false;
    return M[PageSize - 1] == PatternByte(P, Generation[P], PageSize - 1);
  }
  // True when page P holds its generation in the file itself.
  bool InFile(int32_t P) {
    std::ifstream In(Folder.Path() / "parts.dat", std::ios::binary);
    In.seekg(static_cast<std::streamoff>(P) * PageSize);
    std::vector<char> Bytes(static_cast<size_t>(PageSize));
    In.read(Bytes.data(), PageSize);
    for (int32_t I = 0; I < PageSize; ++I)
      if (static_cast<uint8_t>(Bytes[static_cast<size_t>(I)]) != PatternByte(P, Generation[P], I)) return false;
    return true;
  }

  // True when Count bytes of page P from Offset read as its generation
  // through Site.ReadPageBytes.
  bool ReadsBytes(TCvxStoragePageSite& Site, int32_t P, int32_t Offset, int32_t Count) {
    std::vector<uint8_t> Bytes(static_cast<size_t>(Count), 0xEE);
    Site.ReadPageBytes(P, Offset, Bytes.data(), Count);
    for (int32_t I = 0; I < Count; ++I)
      if (Bytes[static_cast<size_t>(I)] != PatternByte(P, Generation[P], Offset + I)) return false;
    return true;
  }

  TTempFolder Folder{"pageparts"};
  TFaultFileSystem FileSystem;
  TCvxPageManager Manager;
  std::unique_ptr<TCvxClientStorage> Storage;
  std::map<int32_t, int32_t> Generation;
  int32_t Tile = 0, PageSize = 0, LimitKb = 0;
};

// Random reads and writes of pages through a cache of four tiles, with
// flushes between; the pages and then the file agree with the model.
TEST_F(PageManPartsTest, PagesReadAndWrittenThroughPartlyReadTilesStayExact) {
  Fill();
  std::mt19937 Rng(5);
  for (int Step = 0; Step < 3000; ++Step) {
    const int32_t P = static_cast<int32_t>(Rng() % kPages);
    const unsigned Op = Rng() % 10;
    if (Op < 6) {
      ASSERT_TRUE(Reads(P)) << "step " << Step << " page " << P;
    } else if (Op < 9) {
      Write(*Storage->ReadPage(P), P, ++Generation[P]);
    } else {
      Storage->Flush();
    }
    // The other page of the tile, read right after, comes from the other part.
    if (Op == 0) {
      ASSERT_TRUE(Reads(P ^ 1)) << "step " << Step << " page " << (P ^ 1);
    }
  }
  Storage->Flush();
  for (int32_t P = 0; P < kPages; ++P) {
    ASSERT_TRUE(InFile(P)) << "page " << P;
  }
  for (int32_t P = kPages - 1; P >= 0; --P) {
    ASSERT_TRUE(Reads(P)) << "page " << P;
  }
  EXPECT_LE(Manager.CacheSize(), 6 * Tile);
}

// A page changed in a tile whose other half was never read: the flush
// writes the changed half alone and reads nothing, so the file keeps the
// other half as it holds it. When that write fails, the flush fails, the
// file keeps both halves as they were, and the next flush writes the change.
TEST_F(PageManPartsTest, AFlushWritesOnlyTheHeldHalfOfATileAndAFailedWriteLosesNothing) {
  Fill();
  for (int32_t P = 40; P < 60; P += 2) ASSERT_TRUE(Reads(P));  // the cache turns over: read in halves
  Write(*Storage->ReadPage(10), 10, ++Generation[10]);           // page 11, the other half, unread
  FileSystem.ResetCounts();
  FileSystem.FailWrite(1);
  EXPECT_THROW(Storage->Flush(), std::exception);
  EXPECT_EQ(FileSystem.Reads(), 0);
  FileSystem.ClearFaults();
  --Generation[10];
  EXPECT_TRUE(InFile(10));
  EXPECT_TRUE(InFile(11));
  ++Generation[10];
  FileSystem.ResetCounts();
  Storage->Flush();
  EXPECT_EQ(FileSystem.Reads(), 0);
  EXPECT_EQ(FileSystem.Writes(), 1);
  EXPECT_TRUE(InFile(10));
  EXPECT_TRUE(InFile(11));
  EXPECT_TRUE(Reads(11));
  EXPECT_TRUE(Reads(10));
  EXPECT_GT(FileSystem.Reads(), 0);
}

// Pages changed in three tiles whose other halves were never read, flushed
// with a failure at each of the flush's writes in turn: after each failure a
// second flush leaves every page, changed or unread, as the model has it.
TEST_F(PageManPartsTest, AFlushFailingAtEachWriteOfHeldHalvesLosesNothing) {
  Fill();
  const int32_t Changed[] = {10, 20, 30};
  bool Failed = true;
  for (int64_t N = 1; Failed; ++N) {
    for (int32_t P = 40; P < 60; P += 2) ASSERT_TRUE(Reads(P));  // the tiles below leave: read in halves again
    for (int32_t P : Changed) Write(*Storage->ReadPage(P), P, ++Generation[P]);
    FileSystem.ResetCounts();
    FileSystem.FailWrite(N);
    Failed = false;
    try {
      Storage->Flush();
    } catch (const std::exception&) {
      Failed = true;
    }
    FileSystem.ClearFaults();
    Storage->Flush();
    for (int32_t P : Changed) {
      ASSERT_TRUE(InFile(P)) << "write " << N << " page " << P;
      ASSERT_TRUE(InFile(P + 1)) << "write " << N << " page " << (P + 1);
    }
    ASSERT_LE(N, 4) << "a flush of three held halves writes three times";
  }
  for (int32_t P : Changed) {
    EXPECT_TRUE(Reads(P));
    EXPECT_TRUE(Reads(P + 1));
  }
}

// One site stepping through neighbouring pages, most steps within its tile,
// reads what the cache holds at each step while other sites write, flushes,
// undos, another process's write with the storage invalidated, and new
// pages beyond the file's end (left empty, so an undo cuts them again) change
// the storage behind it; a page beyond the end raises.
TEST_F(PageManPartsTest, ASiteSteppingThroughItsTileReadsEveryChangeBehindIt) {
  PageSize = Tile / 8;
  Fill();
  auto Held = Storage->CreatePageSite();
  std::map<int32_t, int32_t> Flushed = Generation;
  // The expected byte at Offset of page P: beyond the filled pages, zeros.
  const auto Expected = [&](int32_t P, int32_t Offset) {
    return P < kPages ? PatternByte(P, Generation[P], Offset) : uint8_t{0};
  };
  std::mt19937 Rng(11);
  int32_t P = 0;
  for (int Step = 0; Step < 6000; ++Step) {
    const unsigned Op = Rng() % 40;
    if (Op < 26) {
      P = Op == 0 ? static_cast<int32_t>(Rng() % (kPages + 16)) : std::max(0, P + static_cast<int32_t>(Rng() % 5) - 2);
      if (P >= Storage->PageCount()) {
        if (P == Held->PageNo()) continue;  // the page held stays, also past a cut end
        EXPECT_THROW(Held->LoadPage(P), ECvxPageManager) << "step " << Step << " page " << P;
        continue;
      }
      Held->LoadPage(P);
      const uint8_t* M = Held->View(0, PageSize);
      for (int32_t I : {0, 1, PageSize / 2, PageSize - 1})
        ASSERT_EQ(M[I], Expected(P, I)) << "step " << Step << " page " << P << " byte " << I;
    } else if (Op < 38) {
      ChangeElsewhere(Op, Rng, P, Flushed);
    } else {
      // A new empty page in a tile beyond the end, the held site on it.
      P = std::max(Storage->PageCount(), kPages) + static_cast<int32_t>(Rng() % 8);
      Held->InitPage(P);
    }
  }
}

// A site writing its own pages, moving on within its tile and creating pages
// there and beyond the end, while other sites write, flushes, undos and
// another process's write change the storage: every page it comes to reads
// as the model says, and the storage size its binding saw is the storage's.
TEST_F(PageManPartsTest, ASiteWritingAsItStepsReadsAndSeesTheStorageAsItIs) {
  PageSize = Tile / 8;
  Fill();
  auto Held = Storage->CreatePageSite();
  std::map<int32_t, int32_t> Flushed = Generation;
  // Pages never written (beyond the filled ones) read as zeros.
  const auto Expected = [&](int32_t P, int32_t Offset) {
    const auto It = Generation.find(P);
    return It == Generation.end() ? uint8_t{0} : PatternByte(P, It->second, Offset);
  };
  // After a load or creation, the storage size the site saw is the storage's.
  const auto Check = [&](int Step, bool Bound) {
    const int32_t P = Held->PageNo();
    const uint8_t* M = Held->View(0, PageSize);
    for (int32_t I : {0, 1, PageSize / 2, PageSize - 1})
      ASSERT_EQ(M[I], Expected(P, I)) << "step " << Step << " page " << P << " byte " << I;
    if (Bound) {
      ASSERT_EQ(Held->StorageSizeSeen(), Storage->Size()) << "step " << Step << " page " << P;
    }
  };
  std::mt19937 Rng(23);
  int32_t P = 0;
  Held->LoadPage(0);
  for (int Step = 0; Step < 6000; ++Step) {
    const unsigned Op = Rng() % 40;
    if (Op < 24) {
      P = Op == 0 ? static_cast<int32_t>(Rng() % (kPages + 16)) : std::max(0, P + static_cast<int32_t>(Rng() % 5) - 2);
      if (P >= Storage->PageCount()) {
        P = Held->PageNo();
        continue;
      }
      if (Op % 2)
        Held->InitPage(P);
      else
        Held->LoadPage(P);
      Check(Step, true);
    } else if (Op < 30) {
      Write(*Held, Held->PageNo(), ++Generation[Held->PageNo()]);
      Check(Step, false);
    } else if (Op < 38) {
      ChangeElsewhere(Op, Rng, P, Flushed);
    } else {
      // A new page beyond the end, the held site on it; the next ones of
      // its tile are created through it as well.
      P = std::max(Storage->PageCount(), kPages) + static_cast<int32_t>(Rng() % 8);
      Held->InitPage(P);
      Check(Step, true);
    }
    // An undo or another process's write cuts never-written new pages again.
    if (Held->PageNo() >= Storage->PageCount()) Held->LoadPage(P = 0);
  }
}

// In a cache below its limit a lookup reads only the part of the tile its
// page lies in, and the other part when a page there is wanted; a scan up
// or down reads its first tile so and every tile after it whole, in one
// read. Pages of half a tile and of an eighth (four to a part).
TEST_F(PageManPartsTest, BelowTheLimitALookupReadsItsPartAndAScanWholeTiles) {
  struct TStep {
    int32_t First, Last;  // pages read in turn, downwards when Last < First
    int64_t Reads;
  };
  struct TCase {
    int32_t PagesPerTile;
    std::vector<TStep> Steps;
  };
  const TCase cases[] = {
      {2,
       {{40, 40, 1}, {41, 41, 1}, {40, 41, 0}, {10, 29, 11}, {79, 60, 11}, {60, 61, 0}, {90, 90, 1}, {88, 88, 1},
        {89, 89, 0}}},
      {8, {{40, 40, 1}, {43, 43, 0}, {44, 44, 1}, {8, 31, 4}, {95, 64, 5}, {60, 60, 1}, {56, 56, 0}}},
  };
  for (const TCase& each : cases) {
    SCOPED_TRACE(std::to_string(each.PagesPerTile) + " pages a tile");
    if (Storage) Storage->Close();
    Manager.UnregisterClient(kClient, LimitKb);
    PageSize = Tile / each.PagesPerTile;
    Fill(1024);
    for (const TStep& step : each.Steps) {
      FileSystem.ResetCounts();
      const int32_t by = step.Last < step.First ? -1 : 1;
      for (int32_t P = step.First; P != step.Last + by; P += by) ASSERT_TRUE(Reads(P)) << "page " << P;
      EXPECT_EQ(FileSystem.Reads(), step.Reads) << "pages " << step.First << " to " << step.Last;
    }
    EXPECT_LT(Manager.CacheSize(), LimitKb * 1024);
  }
}

// Below the cache's limit, for pages of half and an eighth of a tile: reads
// of single pages, of their neighbours and short scans up and down, with
// pages written, flushes, undos and another process's writes (the storage
// invalidated) between them, and the next read failing now and then. A site
// held across all of it on a page of a tile read in part reads its page as
// the model has it after every change; every page read does; a failed read
// raises and the same read then succeeds; the file holds the model at the
// end.
TEST_F(PageManPartsTest, BelowTheLimitPartlyReadTilesStayExactThroughOthersWritesAndFailingReads) {
  for (const int32_t pagesPerTile : {2, 8}) {
    SCOPED_TRACE(std::to_string(pagesPerTile) + " pages a tile");
    if (Storage) Storage->Close();
    Manager.UnregisterClient(kClient, LimitKb);
    PageSize = Tile / pagesPerTile;
    Fill(1024);
    std::map<int32_t, int32_t> Flushed = Generation;
    std::mt19937 Rng(static_cast<unsigned>(31 + pagesPerTile));
    auto Held = Storage->CreatePageSite();
    int32_t HeldPage = 50;
    Held->LoadPage(HeldPage);
    int64_t FailedReads = 0;
    for (int Step = 0; Step < 4000; ++Step) {
      const unsigned Op = Rng() % 50;
      const int32_t P = static_cast<int32_t>(Rng() % kPages);
      if (Op < 20) {
        ASSERT_TRUE(Reads(P)) << "step " << Step << " page " << P;
      } else if (Op < 26) {
        // A neighbour, often in the other part of the same tile.
        const int32_t Q = std::clamp(P + (Op % 2 ? 1 : -1), 0, kPages - 1);
        ASSERT_TRUE(Reads(P)) << "step " << Step << " page " << P;
        ASSERT_TRUE(Reads(Q)) << "step " << Step << " page " << Q;
      } else if (Op < 30) {
        const int32_t by = Op % 2 ? 1 : -1;
        for (int32_t Q = P, N = 0; N < 12 && Q >= 0 && Q < kPages; Q += by, ++N)
          ASSERT_TRUE(Reads(Q)) << "step " << Step << " page " << Q;
      } else if (Op < 33) {
        // With the cache dropped, the next read fails, then the same read
        // succeeds.
        Storage->Flush();
        Flushed = Generation;
        Storage->Invalidate();
        FileSystem.ResetCounts();
        FileSystem.FailRead(1);
        EXPECT_THROW(Reads(P), ECvxPageManager) << "step " << Step;
        ++FailedReads;
        FileSystem.ClearFaults();
        ASSERT_TRUE(Reads(P)) << "step " << Step << " page " << P;
      } else if (Op < 48) {
        // Writes of other sites, flushes, undos and another process's writes.
        constexpr unsigned Change[] = {0, 0, 0, 0, 0, 33, 34, 35, 36, 37, 37, 37, 37, 37, 37};
        ChangeElsewhere(Change[Op - 33], Rng, P, Flushed);
      } else {
        HeldPage = P;
        Held->LoadPage(HeldPage);
      }
      const uint8_t* M = Held->View(0, PageSize);
      for (int32_t I : {0, PageSize / 2, PageSize - 1})
        ASSERT_EQ(M[I], PatternByte(HeldPage, Generation[HeldPage], I)) << "step " << Step << " held page " << HeldPage;
      ASSERT_LT(Manager.CacheSize(), LimitKb * 1024);
    }
    EXPECT_GT(FailedReads, 0);
    Held.reset();
    Storage->Flush();
    for (int32_t P = 0; P < kPages; ++P) {
      ASSERT_TRUE(InFile(P)) << "page " << P;
    }
  }
}

// A lookup's first read of bytes of a tile not cached reads only them, in
// one call, and takes no tile into the cache; the next read of the tile
// (the same page or another) caches it as a load does, and reads after that
// find it. A tile next to the one loaded last is a scan's and loads whole.
// Bytes of one site in turn, in a cache below its limit; pages of half a
// tile and of an eighth.
TEST_F(PageManPartsTest, AFirstLookupInATileNotCachedReadsOnlyItsBytesAndTheNextCachesTheTile) {
  struct TStep {
    int32_t Page, Offset, Count;
    int64_t Reads;
    bool Grows;  // the cache takes the tile in
  };
  struct TCase {
    int32_t PagesPerTile;
    std::vector<TStep> Steps;
  };
  const TCase cases[] = {
      {2,
       {{40, 100, 46, 1, false}, {40, 200, 46, 1, true}, {41, 0, 46, 1, false}, {41, 7, 30, 0, false},
        {10, 0, 46, 1, false}, {11, 0, 46, 1, true}, {12, 0, 46, 1, true}, {90, 3, 1, 1, false},
        {91, 3, 1, 1, true}, {90, 4, 9, 1, false}, {90, 5, 9, 0, false}}},
      {8,
       {{40, 0, 46, 1, false}, {43, 9, 46, 1, true}, {44, 0, 46, 1, false}, {60, 50, 10, 1, false},
        {56, 0, 46, 1, true}, {64, 0, 8, 1, true}, {70, 0, 8, 0, false}}},
  };
  for (const TCase& each : cases) {
    SCOPED_TRACE(std::to_string(each.PagesPerTile) + " pages a tile");
    if (Storage) Storage->Close();
    Manager.UnregisterClient(kClient, LimitKb);
    PageSize = Tile / each.PagesPerTile;
    Fill(1024);
    auto Site = Storage->CreatePageSite();
    for (const TStep& step : each.Steps) {
      SCOPED_TRACE("page " + std::to_string(step.Page) + " from " + std::to_string(step.Offset));
      const int32_t Before = Manager.CacheSize();
      FileSystem.ResetCounts();
      ASSERT_TRUE(ReadsBytes(*Site, step.Page, step.Offset, step.Count));
      EXPECT_EQ(FileSystem.Reads(), step.Reads);
      EXPECT_EQ(Manager.CacheSize() > Before, step.Grows);
    }
    // The site reads its page as it is, bound or not.
    const int32_t Last = each.Steps.back().Page;
    for (int32_t I : {0, PageSize - 1}) EXPECT_EQ(Site->View(0, PageSize)[I], PatternByte(Last, 0, I));
  }
}

// Bytes read through one site by ReadPageBytes, in a cache at its limit
// (modified pages spilled) and below it, for pages of half and an eighth of
// a tile: first the pages just written of more tiles than the cache holds,
// then single lookups, neighbours and short scans, with other sites'
// writes, flushes, undos, another process's writes (the storage
// invalidated) and the storage opened again (no tile read yet) between
// them, and the next read failing now and then at its
// first, second or third call: every read gives the bytes the model has, a
// failed one raises and the same read then succeeds, and the file holds
// the model at the end.
TEST_F(PageManPartsTest, BytesReadAloneOrThroughTheCacheStayExactThroughOthersWritesAndFailingReads) {
  for (const int32_t cacheTiles : {4, 1024})
    for (const int32_t pagesPerTile : {2, 8}) {
      SCOPED_TRACE(std::to_string(pagesPerTile) + " pages a tile, cache of " + std::to_string(cacheTiles));
      if (Storage) Storage->Close();
      Manager.UnregisterClient(kClient, LimitKb);
      PageSize = Tile / pagesPerTile;
      Fill(cacheTiles);
      std::map<int32_t, int32_t> Flushed = Generation;
      std::mt19937 Rng(static_cast<unsigned>(57 + pagesPerTile + cacheTiles));
      auto Site = Storage->CreatePageSite();
      const auto Lookup = [&](int32_t P) {
        const int32_t Offset = static_cast<int32_t>(Rng() % static_cast<unsigned>(PageSize));
        const int32_t Count = 1 + static_cast<int32_t>(Rng() % static_cast<unsigned>(std::min(64, PageSize - Offset)));
        return ReadsBytes(*Site, P, Offset, Count);
      };
      // Pages of more tiles written than the cache holds: at its limit some
      // of them wait in the spill file when their bytes are first read.
      for (int32_t P = 0; P < 8 * pagesPerTile; P += pagesPerTile) Write(*Storage->ReadPage(P), P, ++Generation[P]);
      for (int32_t P = 0; P < 8 * pagesPerTile; P += pagesPerTile)
        ASSERT_TRUE(ReadsBytes(*Site, P, 5, 40)) << "page " << P;
      int64_t FailedReads = 0;
      for (int Step = 0; Step < 3000; ++Step) {
        const unsigned Op = Rng() % 50;
        const int32_t P = static_cast<int32_t>(Rng() % kPages);
        if (Op < 22) {
          ASSERT_TRUE(Lookup(P)) << "step " << Step << " page " << P;
        } else if (Op < 28) {
          const int32_t by = Op % 2 ? 1 : -1;
          for (int32_t Q = P, N = 0; N < 6 && Q >= 0 && Q < kPages; Q += by, ++N)
            ASSERT_TRUE(Lookup(Q)) << "step " << Step << " page " << Q;
        } else if (Op < 32) {
          // Dropped from the cache (or not), the next read fails at its
          // first, second or third call, then the same read succeeds.
          if (Op < 30) {
            Storage->Flush();
            Flushed = Generation;
            Storage->Invalidate();
          }
          FileSystem.ResetCounts();
          FileSystem.FailRead(1 + Op % 3);
          const int32_t Offset = static_cast<int32_t>(Rng() % static_cast<unsigned>(PageSize - 8));
          bool Failed = false;
          for (int32_t Q = P, N = 0; N < 3 && !Failed; Q = (Q + 17) % kPages, ++N) {
            try {
              ASSERT_TRUE(ReadsBytes(*Site, Q, Offset, 8)) << "step " << Step << " page " << Q;
            } catch (const ECvxPageManager&) {
              Failed = true;
              FileSystem.ClearFaults();
              ASSERT_TRUE(ReadsBytes(*Site, Q, Offset, 8)) << "step " << Step << " page " << Q;
            }
          }
          FailedReads += Failed;
          FileSystem.ClearFaults();
        } else if (Op < 48) {
          constexpr unsigned Change[] = {0, 0, 0, 0, 0, 0, 33, 34, 35, 36, 37, 37, 37, 37, 37, 37};
          ChangeElsewhere(Change[Op - 32], Rng, P, Flushed);
        } else if (Op < 49) {
          ASSERT_TRUE(Reads(P)) << "step " << Step << " page " << P;
        } else {
          // Opened again: no tile was read yet.
          Site.reset();
          Storage->Flush();
          Flushed = Generation;
          Storage->Close();
          Storage->Open(false, false);
          Site = Storage->CreatePageSite();
        }
      }
      EXPECT_GT(FailedReads, 0);
      Site.reset();
      Storage->Flush();
      for (int32_t P = 0; P < kPages; ++P) {
        ASSERT_TRUE(InFile(P)) << "page " << P;
      }
    }
}

}  // namespace
