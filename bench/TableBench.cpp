// Base table against SQLite on the same work: a table of an integer key, a
// 40-character text and a float, indexed on the key; the records inserted in
// random key order in one transaction and outside one, looked up one by one
// in another random order, and scanned in key order. Each run goes in a
// child process, which reports its time and the peak resident memory it
// added; the cache holds all data or a tenth of it. CVX_BENCH_SMALL=1 runs a
// tenth of the records for quick iterations.
//
// The engine makes every commit durable, so SQLite's transaction inserts run
// with its own durable default (synchronous=FULL); the unsynced_* runs show
// SQLite with synchronous=OFF beside them. Lookups and scans commit nothing
// and keep synchronous=OFF.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/CvxServices.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxCatalog.h"
#include "platform/rtl/Unicode.h"

namespace {

// Each benchmark forks a child that opens the base table or the SQLite file in one shared
// temporary folder, does its work, checks the result itself and sends the seconds back through a
// pipe. The parent turns that message and the child's resource usage into the manual time and the
// peak_kb counter. The folder, the records and the idle memory figure must exist in the parent
// before the first measured fork, so that children inherit them and their cost stays out of the
// results. Lookups and scans need a filled table: the base table is filled again after an insert
// benchmark has replaced it, the SQLite file only once.
constexpr int32_t kTextSize = 40;
constexpr int32_t kLookupCount = 10000;

// Only the presence of the variable counts, so CVX_BENCH_SMALL=0 also selects 10000. The lookups
// stay at kLookupCount either way.
int32_t RecordCount() {
  static const int32_t Count = std::getenv("CVX_BENCH_SMALL") ? 10000 : 100000;
  return Count;
}

enum TCacheKind { kFullCache, kTenthCache };

// The records: record i has key Keys[i] (a permutation of 0..n-1 times 7),
// a text made from the key and the float key / 4.
struct TRecords {
  // The fixed seed gives both sides and every run the same orders. Multiplying by 7 leaves gaps
  // between keys; the largest is 99999 * 7 = 699993. Lookups are drawn with replacement, so a key
  // may repeat, but each one exists, which is why LookupAll can demand a hit for every lookup.
  TRecords() {
    std::mt19937 Rng(3);
    Keys.resize(static_cast<size_t>(RecordCount()));
    std::iota(Keys.begin(), Keys.end(), 0);
    std::shuffle(Keys.begin(), Keys.end(), Rng);
    for (auto& K : Keys) K *= 7;
    for (int32_t I = 0; I < kLookupCount; ++I) Lookups.push_back(Keys[Rng() % Keys.size()]);
  }
  // The letters depend on the length so far and on the key, so the text can be rebuilt from the
  // key alone. Key 7 starts as "name-7-" (7 characters), and the first letter added is 'a' + (7 *
  // 7 + 7) % 26 = 'e'. The result is exactly kTextSize ASCII characters, as the longest prefix has
  // 12.
  static std::string Text(int32_t Key) {
    std::string S = "name-" + std::to_string(Key) + "-";
    while (S.size() < kTextSize) S += static_cast<char>('a' + (S.size() * 7 + static_cast<size_t>(Key)) % 26);
    return S;
  }
  std::vector<int32_t> Keys;
  std::vector<int32_t> Lookups;
};

const TRecords& Records() {
  static const TRecords R;
  return R;
}

// The random name is drawn on the first call and then kept. A first call inside a child would give
// that child a folder of its own, which the parent could neither reuse nor remove.
std::filesystem::path BenchFolder() {
  static const std::filesystem::path Path = [] {
    auto P = std::filesystem::temp_directory_path() / ("cvx-table-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(P);
    return P;
  }();
  return Path;
}

// The page cache of both sides: the whole data with room to spare, or a tenth.
int32_t CacheKiloBytes(TCacheKind Cache) {
  // Counts 120 bytes a record: 100000 records give 11718 KB, so the full cache is 88972 KB and the
  // tenth 1171 KB.
  const int64_t DataKb = static_cast<int64_t>(RecordCount()) * 120 / 1024;
  return static_cast<int32_t>(Cache == kFullCache ? DataKb * 2 + 65536 : DataKb / 10);
}

// Runs Work in a child process; the seconds it took and the peak resident
// kilobytes above those of a child that does nothing.
struct TChildResult {
  double Seconds = 0;
  // RunInChild stores the child's whole peak here; Report subtracts the idle child's.
  long PeakKb = 0;
  bool Ok = false;
};

// A failed pipe returns the default result, whose Ok is false. Work runs on the child's copy of
// memory, so nothing it changes there reaches the parent; only the two doubles of the message come
// back.
TChildResult RunInChild(const std::function<bool()>& Work) {
  int Pipe[2];
  if (::pipe(Pipe) != 0) return {};
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    ::close(Pipe[0]);
    // The clock starts after the fork, so process creation is not counted. Objects local to Work
    // are destroyed before it returns, so closing the table or database is part of the time.
    const auto Start = std::chrono::steady_clock::now();
    const bool Ok = Work();
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    const double Message[2] = {Seconds, Ok ? 1.0 : 0.0};
    // The message is small enough to fit in the pipe at once, so the child need not wait for the
    // reader. Leaving by _exit skips the static destructors and the output buffers copied from the
    // parent, which would otherwise be flushed a second time.
    const bool Written = ::write(Pipe[1], Message, sizeof Message) == static_cast<ssize_t>(sizeof Message);
    ::_exit(Written ? 0 : 1);
  }
  ::close(Pipe[1]);
  double Message[2] = {0, 0};
  // Waits for the message or for the end of the pipe. The parent has to close its own write end
  // first: otherwise a child that dies without writing would leave this read waiting forever.
  const bool Read = ::read(Pipe[0], Message, sizeof Message) == static_cast<ssize_t>(sizeof Message);
  ::close(Pipe[0]);
  int Status = 0;
  // wait4 reaps this child and gives the usage of it alone, where getrusage for children would
  // give the largest peak of all children so far.
  rusage Usage{};
  ::wait4(Pid, &Status, 0, &Usage);
  TChildResult Result;
  Result.Seconds = Message[0];
  // Success needs a complete message, a true result from Work and a normal exit with code 0, so a
  // crash counts as a failure.
  Result.Ok = Read && Message[1] == 1.0 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
  Result.PeakKb = Usage.ru_maxrss;
  return Result;
}

// Measured once, in the parent. As main calls it after Records, the memory a child inherits with
// the records belongs to this baseline and not to the measured work.
long IdleChildKb() {
  static const long Kb = RunInChild([] { return true; }).PeakKb;
  return Kb;
}

void Report(benchmark::State& State, const TChildResult& R) {
  // SkipWithError marks the run as failed but does not leave the function, so the time and the
  // counter are still set.
  if (!R.Ok) State.SkipWithError("the work failed");
  State.SetIterationTime(R.Seconds);
  State.counters["peak_kb"] = static_cast<double>(R.PeakKb - IdleChildKb());
}

// ---- base table -------------------------------------------------------------

const char16_t* const kTableName = u"bench";

// One session over the bench folder with the bench table open through a catalog.
class TTableSession {
 public:
  explicit TTableSession(TCacheKind Cache) : FCacheKb(CacheKiloBytes(Cache)) {
    FFileSystem.SetBaseDirectory(Utf8ToUtf16(BenchFolder().string()));
    // The services get plain pointers to the member file system, while the lock file system is
    // handed over by unique_ptr.
    FServices.SetDataFileSystem(&FFileSystem);
    FServices.SetOSFileSystem(&FFileSystem);
    FServices.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
    FServices.SetStationId(100);
    GetPageManager().RegisterClient(FServices.SessionHdl(), FCacheKb);
  }
  // The catalog was built on FServices, so it is closed and released first, and only then is the
  // page manager client removed, with the same handle and size it was registered with. FCatalog is
  // null when Open was not reached.
  ~TTableSession() {
    if (FCatalog) FCatalog->Close();
    FCatalog.reset();
    GetPageManager().UnregisterClient(FServices.SessionHdl(), FCacheKb);
  }

  // Makes the empty table with its index on the key.
  bool Create() {
    // Empties the folder of earlier table files but spares the SQLite file, which
    // EnsureFilledSqlite makes only once.
    for (const auto& Entry : std::filesystem::directory_iterator(BenchFolder()))
      if (Entry.path().extension() != ".sqlite") std::filesystem::remove_all(Entry.path());
    TCvxBaseTable Table(&FServices);
    Table.SetLevel(6);
    Table.SetFileName(std::u16string(kTableName) + u".cvxt");
    // The columns are addressed by position from 1 in this order: InsertAll writes 1, 2 and 3, and
    // the reads use 1.
    if (Table.AddColumn(u"Key", ctLongInt, 4, 0, u"", u"") != 0 ||
        Table.AddColumn(u"Name", ctString, kTextSize, 0, u"", u"") != 0 ||
        Table.AddColumn(u"Value", ctFloat, 8, 0, u"", u"") != 0)
      return false;
    TCvxNamedDefs None;
    if (Table.NewFile(FFileSystem, None, None, None) != 0) return false;
    Table.SetRights(15);
    if (Table.Setup(false) != 0) return false;
    FIndexNo = Table.CreateUserIndex(u"ByKey", u"Key", false, RecordCount(), nullptr);
    // Closed here because Open reaches the same file again through the catalog, under kTableName
    // without the extension.
    Table.Close();
    return FIndexNo >= 0;
  }
  bool Open() {
    FCatalog = std::make_unique<TCvxCatalog>(&FServices);
    FCatalog->SetLocation(Utf8ToUtf16(BenchFolder().string()));
    FCatalog->Open();
    FIdx = FCatalog->TryOpenTable(kTableName, u"", 15, false, false);
    if (FIdx <= 0) return false;
    // Read from the table rather than kept from Create, since lookups and scans open a table that
    // another child created.
    FIndexNo = static_cast<TCvxIndexNo>(FCatalog->GetRelation(FIdx)->LastIndexNo());  // the one user index
    return FIndexNo >= 0;
  }

  // With OneTransaction false no transaction is opened around the loop, so each Post stands on its
  // own. Needs Open to have succeeded.
  bool InsertAll(bool OneTransaction) {
    if (OneTransaction && FCatalog->BeginTransaction() != 0) return false;
    TCvxAccessor A(FCatalog->GetRelation(FIdx), u"insert");
    const CvxData::TCvxDataType* FloatType = A.GetDataType(3);
    TCvxDataValue Value;
    CvxData::TCvxDataType::InitValue(Value);
    bool Ok = true;
    for (int32_t Key : Records().Keys) {
      Ok = A.Append() >= 0;
      A.WriteInt32(1, Key, false);
      Ok = Ok && A.SetAsStringA(2, TRecords::Text(Key), false) == 0;
      // Quarters are exact in binary floating point, so key 7 gives exactly 1.75.
      FloatType->SetDouble(Value, Key / 4.0);
      Ok = Ok && A.SetValue(3, Value, FloatType) == 0;
      Ok = Ok && A.Post() == 0;
      // Leaves the loop instead of returning, so that the value is still released and an open
      // transaction is ended with the failed outcome.
      if (!Ok) break;
    }
    FloatType->DoneValue(Value);
    if (OneTransaction && FCatalog->EndTransaction(Ok) != 0) return false;
    return Ok;
  }
  bool LookupAll() {
    TCvxAccessor A(FCatalog->GetRelation(FIdx), u"lookup");
    A.SetAccess(static_cast<TCvxSortNo>(FIndexNo), false);
    int32_t Hits = 0;
    for (int32_t Key : Records().Lookups) {
      // Reset for each lookup to a value no key has, so a number left from the previous record
      // cannot count as a hit.
      int32_t Found = -1;
      if (A.LocateRecord(FIndexNo, Utf8ToUtf16(std::to_string(Key)), u',') == 1 && A.ReadInt32(1, Found) && Found == Key)
        ++Hits;
    }
    return Hits == kLookupCount;
  }
  // Keys are distinct and start at 0, so Last begins at -1 and each key must be greater than the
  // one before. Together with the final count this shows that no record was missed or repeated; a
  // scan that stops early on an error fails on the count.
  bool ScanAll() {
    TCvxAccessor A(FCatalog->GetRelation(FIdx), u"scan");
    A.SetAccess(static_cast<TCvxSortNo>(FIndexNo), false);
    int32_t Count = 0, Last = -1, Key = 0;
    for (int16_t R = A.First(); R == 0; R = A.Next()) {
      if (!A.ReadInt32(1, Key) || Key <= Last) return false;
      Last = Key;
      ++Count;
    }
    return Count == RecordCount();
  }

 private:
  int32_t FCacheKb;
  // Declared before FServices, which points to it, so that it is destroyed after it.
  TkqOSFileSystem FFileSystem;
  TCvxServices FServices{1};
  std::unique_ptr<TCvxCatalog> FCatalog;
  TCvxRltnIdx FIdx = 0;
  TCvxIndexNo FIndexNo = 0;
};

// Whether the table on disk is the one filled for the lookups and scans (an
// insert benchmark replaces it with its own).
bool& FilledTableIsCurrent() {
  // Lives in the parent: a child setting it would change only its own copy.
  static bool Current = false;
  return Current;
}

// Fills the table for the lookups and scans in one transaction, as SQLite's.
void EnsureFilledTable() {
  if (FilledTableIsCurrent()) return;
  // Filled in a child of its own with the full cache, whichever cache is to be measured, so the
  // lookup or scan starts in a process whose page cache holds nothing from the fill.
  if (!RunInChild([] {
         TTableSession S(kFullCache);
         return S.Create() && S.Open() && S.InsertAll(true);
       }).Ok)
    throw std::runtime_error("filling the table failed");
  FilledTableIsCurrent() = true;
}

void BM_TableInsert(benchmark::State& State, bool OneTransaction, TCacheKind Cache) {
  for (auto _ : State) {
    Report(State, RunInChild([&] {
             TTableSession S(Cache);
             return S.Create() && S.Open() && S.InsertAll(OneTransaction);
           }));
  }
  State.SetItemsProcessed(State.iterations() * RecordCount());
  // Create has deleted the filled table, so the next lookup or scan must fill it again, even if
  // this insert failed.
  FilledTableIsCurrent() = false;
}

void BM_TableLookup(benchmark::State& State, TCacheKind Cache) {
  EnsureFilledTable();
  for (auto _ : State) {
    Report(State, RunInChild([&] {
             TTableSession S(Cache);
             return S.Open() && S.LookupAll();
           }));
  }
  State.SetItemsProcessed(State.iterations() * kLookupCount);
}

void BM_TableScan(benchmark::State& State, TCacheKind Cache) {
  EnsureFilledTable();
  for (auto _ : State) {
    Report(State, RunInChild([&] {
             TTableSession S(Cache);
             return S.Open() && S.ScanAll();
           }));
  }
  State.SetItemsProcessed(State.iterations() * RecordCount());
}

// ---- SQLite -----------------------------------------------------------------

enum TSyncKind { kUnsynced, kDurable };

class TSqlite {
 public:
  explicit TSqlite(TCacheKind Cache, TSyncKind Sync = kUnsynced) : FPath(BenchFolder() / "bench.sqlite") {
    if (sqlite3_open(FPath.string().c_str(), &FDb) != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
    Exec(Sync == kDurable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    // SQLite reads a negative cache_size as kibibytes, a positive one as pages. This setting and
    // synchronous belong to the connection, so they are given at every open.
    Exec("PRAGMA cache_size=-" + std::to_string(CacheKiloBytes(Cache)));
  }
  // Statements go first, because sqlite3_close refuses to close a connection that still has some.
  // Closing also rolls back a transaction left open by an early return.
  ~TSqlite() {
    for (auto* Statement : FStatements) sqlite3_finalize(Statement);
    sqlite3_close(FDb);
  }
  bool Exec(const std::string& Sql) { return sqlite3_exec(FDb, Sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  // The object owns the statement and finalizes it in the destructor; callers only reset it.
  sqlite3_stmt* Prepare(const std::string& Sql) {
    sqlite3_stmt* Statement = nullptr;
    if (sqlite3_prepare_v2(FDb, Sql.c_str(), -1, &Statement, nullptr) != SQLITE_OK) throw std::runtime_error(Sql);
    FStatements.push_back(Statement);
    return Statement;
  }

  // Needs a file without the table, as CREATE TABLE fails otherwise; callers delete the file
  // first. The index exists before the rows, so each insert maintains it, as on the base table
  // side.
  bool InsertAll() {
    if (!Exec("CREATE TABLE bench (k INTEGER, name TEXT, value REAL)") || !Exec("CREATE INDEX bykey ON bench (k)") ||
        !Exec("BEGIN"))
      return false;
    sqlite3_stmt* Insert = Prepare("INSERT INTO bench (k, name, value) VALUES (?, ?, ?)");
    for (int32_t Key : Records().Keys) {
      const std::string Text = TRecords::Text(Key);
      sqlite3_bind_int(Insert, 1, Key);
      // SQLITE_STATIC makes SQLite use the buffer without copying it. Text outlives the step, and
      // the next round binds a new buffer before stepping again.
      sqlite3_bind_text(Insert, 2, Text.data(), static_cast<int>(Text.size()), SQLITE_STATIC);
      sqlite3_bind_double(Insert, 3, Key / 4.0);
      if (sqlite3_step(Insert) != SQLITE_DONE) return false;
      sqlite3_reset(Insert);
    }
    return Exec("COMMIT");
  }
  // Lookups and scans run in one read transaction, as a user would run them.
  bool LookupAll() {
    sqlite3_stmt* Select = Prepare("SELECT k, name, value FROM bench WHERE k = ?");
    if (!Exec("BEGIN")) return false;
    int32_t Hits = 0;
    for (int32_t Key : Records().Lookups) {
      sqlite3_bind_int(Select, 1, Key);
      if (sqlite3_step(Select) == SQLITE_ROW && sqlite3_column_int(Select, 0) == Key) ++Hits;
      // Needed after a miss as well as a hit: a statement that has been stepped to a row refuses
      // new bindings until it is reset. The key is read before this, while the row is still valid.
      sqlite3_reset(Select);
    }
    return Exec("COMMIT") && Hits == kLookupCount;
  }
  bool ScanAll() {
    sqlite3_stmt* Scan = Prepare("SELECT k, name, value FROM bench ORDER BY k");
    if (!Exec("BEGIN")) return false;
    int32_t Count = 0, Last = -1;
    while (sqlite3_step(Scan) == SQLITE_ROW) {
      const int32_t Key = sqlite3_column_int(Scan, 0);
      if (Key <= Last) return false;
      Last = Key;
      ++Count;
    }
    return Exec("COMMIT") && Count == RecordCount();
  }

 private:
  std::filesystem::path FPath;
  sqlite3* FDb = nullptr;
  std::vector<sqlite3_stmt*> FStatements;
};

void EnsureFilledSqlite() {
  // The static keeps the outcome, so the fill runs once per process and a failure throws at every
  // call. BM_SqliteInsert later writes the same rows to the same file, so no flag like
  // FilledTableIsCurrent is used.
  static const bool Made = RunInChild([] {
                             std::filesystem::remove(BenchFolder() / "bench.sqlite");
                             return TSqlite(kFullCache).InsertAll();
                           }).Ok;
  if (!Made) throw std::runtime_error("filling the SQLite table failed");
}

void BM_SqliteInsert(benchmark::State& State, TCacheKind Cache, TSyncKind Sync) {
  for (auto _ : State) {
    Report(State, RunInChild([&] {
             std::filesystem::remove(BenchFolder() / "bench.sqlite");
             // The temporary is destroyed before the work returns, so closing the database is
             // timed here too.
             return TSqlite(Cache, Sync).InsertAll();
           }));
  }
  State.SetItemsProcessed(State.iterations() * RecordCount());
}

void BM_SqliteLookup(benchmark::State& State, TCacheKind Cache) {
  EnsureFilledSqlite();
  for (auto _ : State) Report(State, RunInChild([&] { return TSqlite(Cache).LookupAll(); }));
  State.SetItemsProcessed(State.iterations() * kLookupCount);
}

void BM_SqliteScan(benchmark::State& State, TCacheKind Cache) {
  EnsureFilledSqlite();
  for (auto _ : State) Report(State, RunInChild([&] { return TSqlite(Cache).ScanAll(); }));
  State.SetItemsProcessed(State.iterations() * RecordCount());
}

// One iteration per repetition means one child per figure, three in all. Manual time takes the
// seconds the child reported; the library's own clock would include the fork and the wait.
void Configure(benchmark::internal::Benchmark* B) {
  B->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->Unit(benchmark::kMillisecond)->UseManualTime();
}

#define CVX_TABLE_BENCH(Fn, Name, ...) BENCHMARK_CAPTURE(Fn, Name, __VA_ARGS__)->Apply(Configure)

// Benchmarks run in the order registered. The table inserts of each cache size precede its lookup,
// so the lookup fills the table and the scan after it reuses that table.
CVX_TABLE_BENCH(BM_TableInsert, transaction_full, true, kFullCache);
CVX_TABLE_BENCH(BM_TableInsert, single_full, false, kFullCache);
CVX_TABLE_BENCH(BM_SqliteInsert, transaction_full, kFullCache, kDurable);
CVX_TABLE_BENCH(BM_SqliteInsert, unsynced_full, kFullCache, kUnsynced);
CVX_TABLE_BENCH(BM_TableLookup, full, kFullCache);
CVX_TABLE_BENCH(BM_SqliteLookup, full, kFullCache);
CVX_TABLE_BENCH(BM_TableScan, full, kFullCache);
CVX_TABLE_BENCH(BM_SqliteScan, full, kFullCache);
CVX_TABLE_BENCH(BM_TableInsert, transaction_tenth, true, kTenthCache);
CVX_TABLE_BENCH(BM_TableInsert, single_tenth, false, kTenthCache);
CVX_TABLE_BENCH(BM_SqliteInsert, transaction_tenth, kTenthCache, kDurable);
CVX_TABLE_BENCH(BM_SqliteInsert, unsynced_tenth, kTenthCache, kUnsynced);
CVX_TABLE_BENCH(BM_TableLookup, tenth, kTenthCache);
CVX_TABLE_BENCH(BM_SqliteLookup, tenth, kTenthCache);
CVX_TABLE_BENCH(BM_TableScan, tenth, kTenthCache);
CVX_TABLE_BENCH(BM_SqliteScan, tenth, kTenthCache);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BenchFolder();  // chosen once, before any child runs
  Records();
  // Comes after Records so that the baseline child carries the same inherited data as the measured
  // ones.
  IdleChildKb();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code Ignored;
  // Only the parent removes the folder, after the last child has ended. The error code form keeps
  // a failed removal from throwing.
  std::filesystem::remove_all(BenchFolder(), Ignored);
  return 0;
}
