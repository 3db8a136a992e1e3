// Durable one-row commits, the engine beside SQLite: a table of an integer
// key and a 40-character text, indexed on the key; each transaction inserts
// one row and commits. SQLite runs with its rollback journal and full syncs
// (journal_mode=DELETE, synchronous=FULL), the engine as always durable.
// The engine's counters give the file and folder syncs and the file opens
// of one commit; "per_commit_ms" is the time of one commit. CVX_BENCH_COMMITS sets the
// commits of a run (default 200). BM_CommitsTakingTurns runs both in
// batches of 10 commits by turns, so that a disk shared with other work
// weighs on both alike; "ratio" is the engine's time over SQLite's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "engine/storage/CvxServices.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxCatalog.h"
#include "platform/rtl/Unicode.h"

namespace {

// Both the width of the engine's Name column and the length Text fills up to, so each row uses the
// full column.
constexpr int32_t kTextSize = 40;
// Goes to the engine's page manager and, negated, to SQLite's cache_size, where a negative number
// means KiB and not pages.
constexpr int32_t kCacheKb = 4096;

// The environment is read at the first call only, so the loops and the per-commit divisors use the
// same number.
int32_t Commits() {
  static const int32_t Count = std::getenv("CVX_BENCH_COMMITS") ? std::atoi(std::getenv("CVX_BENCH_COMMITS")) : 200;
  return Count;
}

// The text depends on the key alone, so both databases store the same rows. For key 7 the prefix
// "name-7-" has 7 characters, and the first filler is 'a' + (49 + 7) % 26 = 'e', the next 'l'.
std::string Text(int32_t Key) {
  std::string S = "name-" + std::to_string(Key) + "-";
  while (S.size() < kTextSize) S += static_cast<char>('a' + (S.size() * 7 + static_cast<size_t>(Key)) % 26);
  return S;
}

std::filesystem::path BenchFolder() {
  static const std::filesystem::path Path = [] {
    auto P = std::filesystem::temp_directory_path() / ("cvx-commit-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(P);
    return P;
  }();
  return Path;
}

// Removes the contents but keeps the folder itself, because BenchFolder creates it only once.
void EmptyFolder() {
  for (const auto& Entry : std::filesystem::directory_iterator(BenchFolder())) std::filesystem::remove_all(Entry.path());
}

// The operating system's files, counting file and folder syncs and the
// files opened or made.
class TCountingFileSystem : public TkqOSFileSystem {
 public:
  // The count goes up before the call is passed on, so a failed attempt counts too.
  int32_t CreateFile(const std::u16string& FilePath) override {
    ++Opens;
    return TkqOSFileSystem::CreateFile(FilePath);
  }
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override {
    ++Opens;
    return TkqOSFileSystem::OpenFile(FilePath, Mode);
  }
  bool FileSync(int32_t Handle) override {
    ++Syncs;
    return TkqOSFileSystem::FileSync(Handle);
  }
  bool SyncDirectory(const std::u16string& DirPath) override {
    ++Syncs;
    return TkqOSFileSystem::SyncDirectory(DirPath);
  }
  int64_t Syncs = 0;
  int64_t Opens = 0;
};

// Seconds covers the whole run: 1.5 s over 200 commits gives 7.5 ms each. A negative Syncs or
// Opens means not measured, and its counter is left out.
void Report(benchmark::State& State, double Seconds, int64_t Syncs, int64_t Opens = -1) {
  State.SetIterationTime(Seconds);
  State.counters["per_commit_ms"] = Seconds * 1000.0 / Commits();
  if (Syncs >= 0) State.counters["syncs_per_commit"] = static_cast<double>(Syncs) / Commits();
  if (Opens >= 0) State.counters["opens_per_commit"] = static_cast<double>(Opens) / Commits();
}

// ---- base table -------------------------------------------------------------

class TCommitSession {
 public:
  TCommitSession() {
    FFileSystem.SetBaseDirectory(Utf8ToUtf16(BenchFolder().string()));
    FServices.SetDataFileSystem(&FFileSystem);
    FServices.SetOSFileSystem(&FFileSystem);
    // A separate, plain file system: what goes through it does not reach the counters.
    FServices.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
    FServices.SetStationId(100);
    GetPageManager().RegisterClient(FServices.SessionHdl(), kCacheKb);
  }
  // The catalog goes first, while the services it was built on and the page manager registration
  // still stand. It is null if CreateAndOpen stopped early. The size given back must equal the one
  // registered.
  ~TCommitSession() {
    if (FCatalog) FCatalog->Close();
    FCatalog.reset();
    GetPageManager().UnregisterClient(FServices.SessionHdl(), kCacheKb);
  }

  // Works in two steps: a base table object writes the table file with its index, then the catalog
  // opens that table by name. The inner scope ends the first object before the catalog starts.
  bool CreateAndOpen() {
    EmptyFolder();
    {
      TCvxBaseTable Table(&FServices);
      Table.SetLevel(6);
      Table.SetFileName(u"bench.cvxt");
      // The order of the columns matters: CommitOne addresses Key as 1 and Name as 2.
      if (Table.AddColumn(u"Key", ctLongInt, 4, 0, u"", u"") != 0 ||
          Table.AddColumn(u"Name", ctString, kTextSize, 0, u"", u"") != 0)
        return false;
      TCvxNamedDefs None;
      if (Table.NewFile(FFileSystem, None, None, None) != 0) return false;
      Table.SetRights(15);
      if (Table.Setup(false) != 0 || Table.CreateUserIndex(u"ByKey", u"Key", false, 0, nullptr) < 0) return false;
      Table.Close();
    }
    FCatalog = std::make_unique<TCvxCatalog>(&FServices);
    FCatalog->SetLocation(Utf8ToUtf16(BenchFolder().string()));
    FCatalog->Open();
    FIdx = FCatalog->TryOpenTable(u"bench", u"", 15, false, false);
    return FIdx > 0;
  }

  // Inserts one row in its own transaction. A failed insert still ends the transaction, with false
  // passed to EndTransaction, and the result is then false even if that call succeeds.
  bool CommitOne(int32_t Key) {
    if (FCatalog->BeginTransaction() != 0) return false;
    bool Ok;
    {
      // The accessor lives in an inner scope, so it is gone before the transaction ends.
      TCvxAccessor A(FCatalog->GetRelation(FIdx), u"insert");
      Ok = A.Append() >= 0;
      A.WriteInt32(1, Key, false);
      Ok = Ok && A.SetAsStringA(2, Text(Key), false) == 0 && A.Post() == 0;
    }
    // EndTransaction must stand left of the &&: the other way round, a failed insert would skip it
    // and leave the transaction open.
    return FCatalog->EndTransaction(Ok) == 0 && Ok;
  }

  // Declared before FServices, which is given its address, so it is destroyed after it. Public so
  // that the benchmarks can reset and read the counters.
  TCountingFileSystem FFileSystem;

 private:
  TCvxServices FServices{1};
  std::unique_ptr<TCvxCatalog> FCatalog;
  TCvxRltnIdx FIdx = 0;
};

void BM_TableCommit(benchmark::State& State) {
  for (auto _ : State) {
    TCommitSession S;
    // The commit of key 0 comes before the counters are zeroed and the clock starts, so the costs
    // of a first commit stay out of the figures.
    if (!S.CreateAndOpen() || !S.CommitOne(0)) {
      State.SkipWithError("the table could not be made");
      break;
    }
    S.FFileSystem.Syncs = 0;
    S.FFileSystem.Opens = 0;
    const auto Start = std::chrono::steady_clock::now();
    bool Ok = true;
    // Keys run 7, 14, 21 and so on, never meeting the 0 already stored. The first failure ends the
    // loop.
    for (int32_t Key = 1; Ok && Key <= Commits(); ++Key) Ok = S.CommitOne(Key * 7);
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (!Ok) State.SkipWithError("a commit failed");
    Report(State, Seconds, S.FFileSystem.Syncs, S.FFileSystem.Opens);
  }
}

// ---- SQLite -----------------------------------------------------------------

bool Exec(sqlite3* Db, const std::string& Sql) {
  return sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The same table in SQLite, in the same folder as the engine's.
class TSqliteSession {
 public:
  TSqliteSession() {
    if (sqlite3_open((BenchFolder() / "bench.sqlite").string().c_str(), &FDb) != SQLITE_OK)
      throw std::runtime_error("sqlite3_open failed");
  }
  ~TSqliteSession() {
    // The statement must go before the connection, since sqlite3_close refuses while one is still
    // open. Finalizing null does nothing, which covers a Create that failed early.
    sqlite3_finalize(FInsert);
    sqlite3_close(FDb);
  }

  // The INSERT is prepared last because its table must exist by then. CommitOne reuses that one
  // statement.
  bool Create() {
    return Exec(FDb, "PRAGMA journal_mode=DELETE") && Exec(FDb, "PRAGMA synchronous=FULL") &&
           Exec(FDb, "PRAGMA cache_size=-" + std::to_string(kCacheKb)) &&
           Exec(FDb, "CREATE TABLE bench (k INTEGER, name TEXT)") && Exec(FDb, "CREATE INDEX bykey ON bench (k)") &&
           sqlite3_prepare_v2(FDb, "INSERT INTO bench (k, name) VALUES (?, ?)", -1, &FInsert, nullptr) == SQLITE_OK;
  }

  bool CommitOne(int32_t Key) {
    const std::string Name = Text(Key);
    bool Ok = Exec(FDb, "BEGIN");
    sqlite3_bind_int(FInsert, 1, Key);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so Name has to live until the
    // step is done.
    sqlite3_bind_text(FInsert, 2, Name.data(), static_cast<int>(Name.size()), SQLITE_STATIC);
    Ok = Ok && sqlite3_step(FInsert) == SQLITE_DONE;
    // Without the reset, the next call could not bind new values to the statement.
    sqlite3_reset(FInsert);
    return Ok && Exec(FDb, "COMMIT");
  }

 private:
  sqlite3* FDb = nullptr;
  sqlite3_stmt* FInsert = nullptr;
};

void BM_SqliteCommit(benchmark::State& State) {
  for (auto _ : State) {
    // A bench.sqlite left by an earlier repetition would make CREATE TABLE fail.
    EmptyFolder();
    TSqliteSession S;
    bool Ok = S.Create();
    const auto Start = std::chrono::steady_clock::now();
    for (int32_t Key = 1; Ok && Key <= Commits(); ++Key) Ok = S.CommitOne(Key * 7);
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (!Ok) State.SkipWithError("a commit failed");
    // SQLite does its own file access, past TCountingFileSystem, so there are no syncs to report.
    Report(State, Seconds, -1);
  }
}

// ---- both by turns ------------------------------------------------------------

void BM_CommitsTakingTurns(benchmark::State& State) {
  constexpr int32_t kBatch = 10;
  for (auto _ : State) {
    // The engine has to be set up first: CreateAndOpen empties the shared folder and would delete
    // SQLite's database.
    TCommitSession Engine;
    if (!Engine.CreateAndOpen() || !Engine.CommitOne(0)) {
      State.SkipWithError("the table could not be made");
      break;
    }
    TSqliteSession Sqlite;
    if (!Sqlite.Create()) {
      State.SkipWithError("the SQLite table could not be made");
      break;
    }
    Engine.FFileSystem.Syncs = 0;
    double EngineSeconds = 0, SqliteSeconds = 0;
    bool Ok = true;
    for (int32_t First = 1; Ok && First <= Commits(); First += kBatch) {
      // The last batch may be short: 25 commits run as 1 to 10, 11 to 20 and 21 to 25.
      const int32_t Last = std::min(Commits(), First + kBatch - 1);
      auto Start = std::chrono::steady_clock::now();
      for (int32_t Key = First; Ok && Key <= Last; ++Key) Ok = Engine.CommitOne(Key * 7);
      auto Now = std::chrono::steady_clock::now();
      EngineSeconds += std::chrono::duration<double>(Now - Start).count();
      // One clock reading ends the engine's span and starts SQLite's.
      Start = Now;
      for (int32_t Key = First; Ok && Key <= Last; ++Key) Ok = Sqlite.CommitOne(Key * 7);
      SqliteSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    }
    if (!Ok) State.SkipWithError("a commit failed");
    // The iteration time is the engine's alone; SQLite's appears only in the counters below.
    Report(State, EngineSeconds, Engine.FFileSystem.Syncs);
    State.counters["sqlite_per_commit_ms"] = SqliteSeconds * 1000.0 / Commits();
    // Above 1 the engine is slower: 3 s against 2 s gives 1.5.
    State.counters["ratio"] = EngineSeconds / SqliteSeconds;
  }
}

void Configure(benchmark::internal::Benchmark* B) {
  // One iteration is already a full run of Commits() transactions, so repetitions supply the
  // spread. Manual time makes the library take the seconds set in Report, which leaves the setup
  // out.
  B->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->Unit(benchmark::kMillisecond)->UseManualTime();
}

BENCHMARK(BM_TableCommit)->Apply(Configure);
BENCHMARK(BM_SqliteCommit)->Apply(Configure);
BENCHMARK(BM_CommitsTakingTurns)->Apply(Configure);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BenchFolder();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code Ignored;
  // With the error code overload, a folder that cannot be removed does not throw after the results
  // are out.
  std::filesystem::remove_all(BenchFolder(), Ignored);
  return 0;
}
