// Page binding under the page manager's one lock and its hash: sessions on
// two threads, each with its own clients of two storages sharing one cache,
// take turns at every binding; every page reads what was written last and
// the files end as written, for pages of half, one and two tiles, with no
// cache, one just too small for the pages and an ample one, with a read
// failing at any binding, and with another process changing a file between
// two bindings. A free-for-all run of both threads over pages of their own
// checks that bindings at once keep the cache whole, and the lock itself is
// entered nested on four threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "testing/FaultFileSystem.h"
#include "testing/TempFolder.h"

namespace {

constexpr int kStorages = 2;
constexpr int kThreads = 2;
const char* const kNames[kStorages] = {"bind0.dat", "bind1.dat"};

// The byte at Offset of page P of storage S in generation G.
uint8_t PatternByte(int S, int32_t P, int32_t G, int32_t Offset) {
  return static_cast<uint8_t>(S * 57 + P * 31 + G * 7 + Offset % 251);
}

struct TCase {
  const char* Name;
  int32_t PageTimesTwoOverTile;  // 1: half a tile, 2: a tile, 4: two tiles
  int32_t LimitTiles;            // -1: the pages' tiles less one
  int32_t Pages = 24;            // of each storage
};
// Storages of 700 tiles open with more hash buckets than the least, and
// their cached pages outgrow those buckets.
const TCase kCases[] = {
    {"half-tile pages, no cache", 1, 0},
    {"half-tile pages, one tile short", 1, -1},
    {"half-tile pages, ample cache", 1, 512},
    {"one-tile pages, no cache", 2, 0},
    {"one-tile pages, one tile short", 2, -1},
    {"two-tile pages, no cache", 4, 0},
    {"two-tile pages, one tile short", 4, -1},
    {"two-tile pages, ample cache", 4, 512},
    {"one-tile pages of large storages, ample cache", 2, 4096, 700},
    {"half-tile pages of large storages, a small cache", 1, 64, 1400},
};

class PageManBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileSystem.SetBaseDirectory(Folder.Dir());
    Tile = FileSystem.PageSize();
  }
  void TearDown() override { Close(); }

  // Both storages of the case's pages in generation 0, flushed, then opened by
  // one client per thread and storage with one site each, in a cache of
  // the case's size.
  void Open(const TCase& Case) {
    PageSize = Tile * Case.PageTimesTwoOverTile / 2;
    Pages = Case.Pages;
    const int32_t tiles = kStorages * Pages * PageSize / Tile;
    LimitKb = (Case.LimitTiles < 0 ? tiles - 1 : Case.LimitTiles) * Tile / 1024;
    for (int S = 0; S < kStorages; ++S) {
      TCvxClientStorage Writer(Manager, FileSystem, 99, nullptr);
      Writer.SetName(std::u16string(kNames[S], kNames[S] + std::char_traits<char>::length(kNames[S])));
      Writer.SetPageSize(PageSize);
      Writer.NewStorage();
      for (int32_t P = 0; P < Pages; ++P) Write(*Writer.NewPage(P), S, P, 0);
      Writer.Flush();
      Writer.Close();
      Generation[S].assign(static_cast<size_t>(Pages), 0);
    }
    Manager.RegisterClient(1, LimitKb);
    for (int T = 0; T < kThreads; ++T)
      for (int S = 0; S < kStorages; ++S) {
        auto& C = Clients[T][S];
        C = std::make_unique<TCvxClientStorage>(Manager, FileSystem, T + 1, nullptr);
        C->SetName(std::u16string(kNames[S], kNames[S] + std::char_traits<char>::length(kNames[S])));
        C->SetPageSize(PageSize);
        C->Open(false, false);
        Sites[T][S] = C->CreatePageSite();
      }
  }
  void Close() {
    for (int T = 0; T < kThreads; ++T)
      for (int S = 0; S < kStorages; ++S) {
        Sites[T][S].reset();
        if (Clients[T][S]) Clients[T][S]->Close();
        Clients[T][S].reset();
      }
    Manager.UnregisterClient(1, LimitKb);
    LimitKb = 0;
  }

  void Write(TCvxStoragePageSite& Site, int S, int32_t P, int32_t G) {
    uint8_t* M = Site.GetAddress(0);
    for (int32_t I = 0; I < PageSize; ++I) M[I] = PatternByte(S, P, G, I);
    Site.Modify();
  }
  // Whether the site's current page reads as page P of storage S in its
  // generation (every 97th byte and the last).
  bool Holds(TCvxStoragePageSite& Site, int S, int32_t P) {
    const uint8_t* M = Site.GetAddress(0);
    const int32_t G = Generation[S][static_cast<size_t>(P)];
    for (int32_t I = 0; I < PageSize; I += 97)
      if (M[I] != PatternByte(S, P, G, I)) return false;
    return M[PageSize - 1] == PatternByte(S, P, G, PageSize - 1);
  }
  // The cache holds no more than its limit, the four sites' pages and the
  // one being loaded.
  bool WithinBound() {
    const int32_t page = std::max(Tile, PageSize);
    return Manager.CacheSize() <= LimitKb * 1024 + (kThreads * kStorages + 1) * page;
  }
  // Page P of storage S in its next generation written into the file by a
  // forked process, after a flush; then the storage invalidated, as the
  // layers above do when they see another process's change.
  void ChangeInAnotherProcess(int S, int32_t P) {
    Clients[0][S]->Flush();
    const int32_t G = ++Generation[S][static_cast<size_t>(P)];
    std::vector<uint8_t> Bytes(static_cast<size_t>(PageSize));
    for (int32_t I = 0; I < PageSize; ++I) Bytes[static_cast<size_t>(I)] = PatternByte(S, P, G, I);
    const std::string Path = (Folder / kNames[S]).string();
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      const int Fd = open(Path.c_str(), O_WRONLY);
      const bool Done =
          Fd >= 0 && pwrite(Fd, Bytes.data(), Bytes.size(), off_t{P} * PageSize) == static_cast<ssize_t>(Bytes.size());
      _exit(Done && close(Fd) == 0 ? 0 : 1);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
    Clients[1][S]->Invalidate();
  }
  // One binding of thread T: its site on a storage goes to a page, which
  // must read as written last; then, by Op, a write, a second site on the
  // same tile, a flush, or another process's change of a page the other
  // thread's site may hold, read again by every site at its next access.
  void Step(int T, std::mt19937& Rng, const std::string& Where) {
    const int S = static_cast<int>(Rng() % kStorages);
    const int32_t P = static_cast<int32_t>(Rng() % static_cast<unsigned>(Pages));
    const unsigned Op = Rng() % 16;
    TCvxStoragePageSite& Site = *Sites[T][S];
    Site.LoadPage(P);
    ASSERT_TRUE(Holds(Site, S, P)) << Where << " storage " << S << " page " << P;
    if (Op < 5) {
      Write(Site, S, P, ++Generation[S][static_cast<size_t>(P)]);
    } else if (Op == 5) {
      const int32_t Q = P ^ 1;
      auto Other = Clients[T][S]->ReadPage(Q);
      ASSERT_TRUE(Holds(*Other, S, Q)) << Where << " storage " << S << " page " << Q;
    } else if (Op == 6) {
      Clients[T][S]->Flush();
    } else if (Op == 7) {
      const TCvxStoragePageSite& Held = *Sites[1 - T][S];
      const int32_t Q = Held.PageNo() >= 0 && Rng() % 2 ? Held.PageNo() ^ static_cast<int32_t>(Rng() % 2) : P;
      ChangeInAnotherProcess(S, Q);
      for (int U = 0; U < kThreads; ++U) {
        TCvxStoragePageSite& Any = *Sites[U][S];
        if (Any.PageNo() >= 0) {
          ASSERT_TRUE(Holds(Any, S, Any.PageNo())) << Where << " site of " << U << " on page " << Any.PageNo();
        }
      }
    }
    ASSERT_TRUE(WithinBound()) << Where << " cache " << Manager.CacheSize();
  }
  // Every page of both storages reads as written last through fresh sites,
  // and so does each file after a flush.
  void ExpectAllAsWritten(const std::string& Where) {
    for (int S = 0; S < kStorages; ++S) {
      for (int32_t P = 0; P < Pages; ++P)
        EXPECT_TRUE(Holds(*Clients[0][S]->ReadPage(P), S, P)) << Where << " storage " << S << " page " << P;
      Clients[0][S]->Flush();
      std::ifstream In(Folder / kNames[S], std::ios::binary);
      std::vector<char> Bytes(static_cast<size_t>(Pages) * PageSize);
      In.read(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
      ASSERT_EQ(In.gcount(), static_cast<std::streamsize>(Bytes.size())) << Where;
      for (int32_t P = 0; P < Pages; ++P) {
        const int32_t G = Generation[S][static_cast<size_t>(P)];
        int32_t Wrong = 0;
        for (int32_t I = 0; I < PageSize; ++I)
          Wrong += static_cast<uint8_t>(Bytes[static_cast<size_t>(P) * PageSize + I]) != PatternByte(S, P, G, I);
        EXPECT_EQ(Wrong, 0) << Where << " file " << S << " page " << P;
      }
    }
  }

  TTempFolder Folder{"pagebind"};
  TFaultFileSystem FileSystem;
  TCvxPageManager Manager;
  int32_t Tile = 0, PageSize = 0, LimitKb = 0, Pages = 0;
  std::unique_ptr<TCvxClientStorage> Clients[kThreads][kStorages];
  std::unique_ptr<TCvxStoragePageSite> Sites[kThreads][kStorages];
  std::vector<int32_t> Generation[kStorages];
};

}  // namespace

// Two threads hand the turn to each other after every binding, so each
// binding finds the lock, the hash, the pins and the list of evictable
// pages as the other thread's last one left them.
TEST_F(PageManBindTest, ThreadsAndStoragesTakingTurnsAtEveryBindingReadWhatWasWritten) {
  constexpr int kStepsEach = 400;
  for (const TCase& Case : kCases) {
    SCOPED_TRACE(Case.Name);
    Open(Case);
    std::atomic<int> Turn{0};
    std::atomic<bool> Failed{false};
    std::vector<std::thread> Threads;
    for (int T = 0; T < kThreads; ++T)
      Threads.emplace_back([&, T] {
        std::mt19937 Rng(static_cast<unsigned>(17 + T));
        for (int K = 0; K < kStepsEach; ++K) {
          while (Turn.load() != T) std::this_thread::yield();
          if (!Failed) {
            Step(T, Rng, "thread " + std::to_string(T) + " step " + std::to_string(K));
            if (::testing::Test::HasFatalFailure()) Failed = true;
          }
          Turn.store(1 - T);
        }
      });
    for (std::thread& Thread : Threads) Thread.join();
    ASSERT_FALSE(Failed);
    ExpectAllAsWritten(Case.Name);
    Close();
  }
}

// The same turns in one thread, with the Nth read of the files failing (each
// of the first 40 a run makes, then every fifth): the binding that met it
// raises, nothing is left pinned or counted twice, and every page and file
// still ends as written.
TEST_F(PageManBindTest, AReadFailingAtAnyBindingLeavesEveryPageAsWritten) {
  constexpr int kSteps = 120;
  const auto Run = [&](const std::string& Where) {
    std::mt19937 Rng(29);
    int Raised = 0;
    for (int K = 0; K < kSteps; ++K) {
      try {
        Step(K % kThreads, Rng, Where + " step " + std::to_string(K));
      } catch (const ECvxPageManager&) {
        ++Raised;
        EXPECT_TRUE(WithinBound()) << Where << " step " << K;
      }
      if (::testing::Test::HasFatalFailure()) return -1;
    }
    return Raised;
  };
  // A cache one tile short for each page shape, and none for whole tiles.
  for (const TCase* Each : {&kCases[1], &kCases[3], &kCases[6]}) {
    const TCase& Case = *Each;
    SCOPED_TRACE(Case.Name);
    Open(Case);
    FileSystem.ResetCounts();
    ASSERT_EQ(Run("clean run"), 0);
    const int64_t Reads = FileSystem.Reads();
    Close();
    ASSERT_GT(Reads, 20);
    for (int64_t N = 1; N <= Reads; N += (N < 40 ? 1 : 5)) {
      const std::string Where = "read " + std::to_string(N) + " failing";
      Open(Case);
      FileSystem.ResetCounts();
      FileSystem.FailRead(N);
      const int Raised = Run(Where);
      ASSERT_GE(Raised, 0) << Where;
      FileSystem.ClearFaults();
      ExpectAllAsWritten(Where);
      Close();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Both threads at once, each over pages of its own (the writers of one page
// are kept apart by the table locks above), sharing the storages, their
// hashes and the cache: each binding excludes every other.
TEST_F(PageManBindTest, BindingsOnTwoThreadsAtOnceKeepTheCacheWhole) {
  constexpr int kStepsEach = 20000;
  Open(kCases[1]);  // half-tile pages, a cache one tile short
  std::vector<std::thread> Threads;
  std::atomic<int> Wrong{0};
  for (int T = 0; T < kThreads; ++T)
    Threads.emplace_back([&, T] {
      std::mt19937 Rng(static_cast<unsigned>(41 + T));
      for (int K = 0; K < kStepsEach; ++K) {
        const int S = static_cast<int>(Rng() % kStorages);
        const int32_t P = static_cast<int32_t>(Rng() % static_cast<unsigned>(Pages / kThreads)) * kThreads + T;
        TCvxStoragePageSite& Site = *Sites[T][S];
        Site.LoadPage(P);
        if (!Holds(Site, S, P)) ++Wrong;
        if (Rng() % 4 == 0) Write(Site, S, P, ++Generation[S][static_cast<size_t>(P)]);
      }
    });
  for (std::thread& Thread : Threads) Thread.join();
  EXPECT_EQ(Wrong.load(), 0);
  EXPECT_TRUE(WithinBound()) << Manager.CacheSize();
  ExpectAllAsWritten("after both threads");
}

// The page manager's lock, entered twice by each of four threads at once
// again and again: a count changed between the inner and the outer leave
// and one changed inside both stay exact, and every waiter wakes.
TEST(PageLockTest, NestedEntriesOnManyThreadsExcludeEachOther) {
  constexpr int kThreadCount = 4, kRounds = 20000;
  TCvxPageLock Lock;
  int64_t Inner = 0, Outer = 0;
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreadCount; ++T)
    Threads.emplace_back([&] {
      for (int K = 0; K < kRounds; ++K) {
        std::lock_guard<TCvxPageLock> Hold(Lock);
        {
          std::lock_guard<TCvxPageLock> Again(Lock);
          ++Inner;
        }
        const int64_t Seen = Outer;
        std::this_thread::yield();
        Outer = Seen + 1;
      }
    });
  for (std::thread& Thread : Threads) Thread.join();
  EXPECT_EQ(Inner, int64_t{kThreadCount} * kRounds);
  EXPECT_EQ(Outer, int64_t{kThreadCount} * kRounds);
}
