// Index file against SQLite on the same work: 1,000,000 keys (a 4-byte
// integer or a 40-byte text) inserted in random order, looked up one by one
// in another random order, and scanned in key order; once with a page cache
// that holds all data and once with a cache of a tenth of the data. The
// index file items are a record number followed by the key; SQLite gets the
// same structure, one ordered tree of (key, record number) items (a table
// without row ids keyed on both), filled in one transaction, and runs its
// lookups and scans in one read transaction, as a user would. A table with a
// separate index would hold every key twice, and its "tenth of the data"
// cache would be a fifth of the tree the lookups read. CVX_BENCH_SMALL=1 runs a tenth of
// the keys for quick iterations.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/CvxServices.h"
#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxIndexFile.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "platform/rtl/Unicode.h"

namespace {

// Only the presence of the variable is tested, so even CVX_BENCH_SMALL=0 selects the small run.
// The key set, the builds and the hit checks all use this one number.
const int32_t kKeyCount = std::getenv("CVX_BENCH_SMALL") ? 100000 : 1000000;
constexpr int32_t kTextSize = 40;
constexpr int32_t kClientHdl = 11;
// Used only by inserts that ask for frequent flushes: 1,000,000 keys give 100 flushes inside the
// loop and one more after it.
constexpr int32_t kFlushEvery = 10000;

enum TKeyKind { kIntKey, kTextKey };
enum TCacheKind { kFullCache, kTenthCache };

// The keys of one kind: key i belongs to record i + 1; inserts and lookups
// visit them in two different random orders.
struct TKeys {
  // The fixed seeds, 1 and 2, repeat the same keys and orders on each run. One generator feeds the
  // keys and both shuffles in turn, so an added or removed draw changes everything after it.
  explicit TKeys(TKeyKind AKind) : Kind(AKind), Size(AKind == kIntKey ? 4 : kTextSize) {
    std::mt19937 Rng(AKind == kIntKey ? 1 : 2);
    Bytes.resize(static_cast<size_t>(kKeyCount) * Size);
    if (Kind == kIntKey) {
      std::vector<int32_t> Values(kKeyCount);
      std::iota(Values.begin(), Values.end(), 0);
      std::shuffle(Values.begin(), Values.end(), Rng);
      // Multiplying a shuffled 0..n-1 by 3 gives distinct keys with gaps, from 0 to 2,999,997 for
      // a million keys. The lookups rely on a key belonging to one record only.
      for (int32_t I = 0; I < kKeyCount; ++I) TkqMemory::WriteInt32(Bytes.data(), I * Size, Values[I] * 3);
    } else {
      const char Alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
      // 62 is the number of characters without the terminating zero of the array, so no key
      // contains a zero byte.
      for (auto& Byte : Bytes) Byte = static_cast<uint8_t>(Alphabet[Rng() % 62]);
    }
    InsertOrder.resize(kKeyCount);
    std::iota(InsertOrder.begin(), InsertOrder.end(), 0);
    std::shuffle(InsertOrder.begin(), InsertOrder.end(), Rng);
    LookupOrder = InsertOrder;
    // The second shuffle starts from the insert order and continues the same generator. Both lists
    // stay permutations of 0..kKeyCount-1, so each key is inserted once and looked up once.
    std::shuffle(LookupOrder.begin(), LookupOrder.end(), Rng);
  }
  // The pointer stays valid as long as the TKeys object, because Bytes is not resized after the
  // constructor. The key has no terminator; callers must pass Size along.
  const uint8_t* Key(int32_t I) const { return Bytes.data() + static_cast<size_t>(I) * Size; }
  std::string Text(int32_t I) const { return std::string(reinterpret_cast<const char*>(Key(I)), Size); }

  TKeyKind Kind;
  int32_t Size;
  std::vector<uint8_t> Bytes;
  std::vector<int32_t> InsertOrder;
  std::vector<int32_t> LookupOrder;
};

// The first call builds both key sets, whichever kind is asked for. The benchmarks make that call
// before their timed loops. The sets then live until the program ends, which the references and
// bound pointers taken from them rely on.
const TKeys& Keys(TKeyKind Kind) {
  static const TKeys Int(kIntKey), Text(kTextKey);
  return Kind == kIntKey ? Int : Text;
}

// Index items order by key, then by record number.
bool LessIntItem(const void* X, const void* Y, const void*, uint16_t, bool&) {
  // An item holds the record number at offset 0 and the key at offset 4. With equal keys, record 2
  // comes before record 7, and a probe with record number 0 comes before every stored item of its
  // key, since records start at 1.
  const int32_t KX = TkqMemory::ReadInt32(X, 4), KY = TkqMemory::ReadInt32(Y, 4);
  if (KX != KY) return KX < KY;
  return TkqMemory::ReadInt32(X, 0) < TkqMemory::ReadInt32(Y, 0);
}

bool LessTextItem(const void* X, const void* Y, const void*, uint16_t, bool&) {
  // Compares unsigned bytes, so digits come before capitals and capitals before small letters.
  // SQLite's default text collation also compares bytes, so both sides order the keys alike. Both
  // items must hold all 40 key bytes.
  const int C = std::memcmp(static_cast<const uint8_t*>(X) + 4, static_cast<const uint8_t*>(Y) + 4, kTextSize);
  if (C != 0) return C < 0;
  return TkqMemory::ReadInt32(X, 0) < TkqMemory::ReadInt32(Y, 0);
}

// The random suffix keeps simultaneous runs apart. The folder is created on the first call, and
// later calls return the same path; main deletes it at the end.
std::filesystem::path BenchFolder() {
  static const std::filesystem::path Path = [] {
    auto P = std::filesystem::temp_directory_path() / ("cvx-index-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(P);
    return P;
  }();
  return Path;
}

// The data size of each workload, taken from the first full-cache build.
std::map<std::string, int64_t>& DataSizes() {
  static std::map<std::string, int64_t> Sizes;
  return Sizes;
}

// A page-cache limit of the whole data (with room to spare) or of a tenth of it.
class TCacheLimit {
 public:
  // For 10,240,000 bytes of data the full limit is 10000 * 2 + 65536 = 85536 KB and the tenth is
  // 1000 KB.
  TCacheLimit(TCacheKind Kind, int64_t DataSize)
      : FKiloBytes(static_cast<int32_t>(Kind == kFullCache ? DataSize / 1024 * 2 + 65536 : DataSize / 10240)) {
    GetPageManager().RegisterClient(kClientHdl, FKiloBytes);
  }
  // Hands back exactly the client and amount that the constructor registered, so FKiloBytes must
  // not change in between.
  ~TCacheLimit() { GetPageManager().UnregisterClient(kClientHdl, FKiloBytes); }
  int32_t KiloBytes() const { return FKiloBytes; }

 private:
  int32_t FKiloBytes;
};

// ---- index file -------------------------------------------------------------

class TIndexBench {
 public:
  // Sets up the index object without creating or opening its file; the caller then chooses Create
  // or Open. Objects of the same kind and tree type share one file name, which lets a later one
  // open what an earlier one built.
  TIndexBench(TKeyKind Kind, bool BPlus) : FKeys(Keys(Kind)), FName(std::string(BPlus ? "bplus" : "btree") + (Kind == kIntKey ? "-int" : "-text")) {
    FFileSystem.SetBaseDirectory(Utf8ToUtf16(BenchFolder().string()));
    auto Def = std::make_unique<TCvxSortDef>(u"bench");
    Def->LevelCount = 1;
    Def->Items[0] = TCvxSortLevel{static_cast<int8_t>(Kind == kIntKey ? 16 : 1), 0, 1, static_cast<int16_t>(FKeys.Size), false, 0};
    // Apart from the file name, this flag is the only thing that differs here between the "bplus"
    // and "btree" workloads.
    Def->IsVarSize = BPlus;
    // Four bytes of record number plus the key: 8 bytes for an integer item, 44 for a text item.
    // FItem below has the same size.
    Def->SetSize(4 + FKeys.Size);
    FFile = std::make_unique<TCvxIndexFile>(FServices, 6, std::make_unique<TCvxClientStorage>(GetPageManager(), FFileSystem, kClientHdl, nullptr));
    FFile->SetName(u"bench");
    FFile->SetFileName(Utf8ToUtf16(FName + ".cvxi"));
    // The comparison must fit the key kind: the text version reads 40 bytes after the record
    // number, far beyond the end of an integer item.
    FFile->SetCompareFunction(Kind == kIntKey ? LessIntItem : LessTextItem);
    FFile->SetIndexDefinition(std::move(Def));
    FItem.resize(4 + FKeys.Size);
  }
  ~TIndexBench() {
    // The test is needed because BuiltIndexSize may return before the file was ever opened.
    // Otherwise this closes a file that an exception left open.
    if (FFile->IsOpen) FFile->Close(false);
  }

  const std::string& Name() const { return FName; }
  // Asks the file system, so call it after Close, when the pages have been flushed.
  int64_t FileSize() const { return static_cast<int64_t>(std::filesystem::file_size(BenchFolder() / (FName + ".cvxi"))); }

  void Create() {
    // The page size is derived from the key count, so a small run may use other pages than a full
    // one. A nonzero result becomes an exception, so a failed build does not pass as a
    // measurement.
    if (FFile->NewStorage(6, FFile->CalcPageSizeForCapacity(kKeyCount)) != 0) throw std::runtime_error("NewStorage failed");
  }
  void Open() {
    if (FFile->Open() != 0) throw std::runtime_error("Open failed");
  }
  void Close() {
    // If Flush fails, Close is not tried here; the exception leaves that to the destructor.
    if (FFile->Flush() != 0 || FFile->Close(false) != 0) throw std::runtime_error("Close failed");
  }
  void InsertAll(bool FlushOften) {
    int32_t Done = 0;
    for (int32_t I : FKeys.InsertOrder) {
      MakeItem(I, I + 1);
      if (FFile->Add_Index(FItem.data(), static_cast<uint16_t>(FItem.size())) != 0) throw std::runtime_error("Add_Index failed");
      // Done advances only when FlushOften is set, as && stops before it otherwise.
      if (FlushOften && ++Done % kFlushEvery == 0) FFile->Flush();
    }
    FFile->Flush();
  }
  int32_t LookupAll() {
    int32_t Hits = 0;
    for (int32_t I : FKeys.LookupOrder) {
      MakeItem(I, 0);
      // A hit needs a zero result and the wanted key in FItem after the call, so a neighbouring
      // key left there would not count. MakeItem rewrites the whole buffer for each lookup, so
      // nothing carries over from the one before.
      if (FFile->Suche_Index(FItem.data()) == 0 && std::memcmp(FItem.data() + 4, FKeys.Key(I), FKeys.Size) == 0) ++Hits;
    }
    return Hits;
  }
  int32_t ScanAll() {
    int32_t Count = 0;
    // Any nonzero result ends the loop, whether it means the end or an error. The callers
    // therefore compare the count with kKeyCount to notice a scan cut short.
    for (int16_t R = FFile->Erster_Index(FItem.data()); R == 0; R = FFile->Naechster_Index(FItem.data())) ++Count;
    return Count;
  }

 private:
  void MakeItem(int32_t I, int32_t RecNo) {
    TkqMemory::WriteInt32(FItem.data(), 0, RecNo);
    std::memcpy(FItem.data() + 4, FKeys.Key(I), FKeys.Size);
  }

  const TKeys& FKeys;
  std::string FName;
  TkqOSFileSystem FFileSystem;
  TCvxServices FServices{1};
  // Declared after FFileSystem and FServices, so it is destroyed before them and they outlive the
  // index file that was built on them.
  std::unique_ptr<TCvxIndexFile> FFile;
  std::vector<uint8_t> FItem;
};

// Builds the index of a workload with the whole cache (once) and records its data size.
int64_t BuiltIndexSize(TKeyKind Kind, bool BPlus) {
  TIndexBench Bench(Kind, BPlus);
  auto& Sizes = DataSizes();
  // Later calls stop here; the Bench above then served only to supply the name.
  if (auto It = Sizes.find(Bench.Name()); It != Sizes.end()) return It->second;
  // The real size is not known yet, so 256 MB stands in for it, which gives a limit of 589,824 KB.
  TCacheLimit Limit(kFullCache, 256LL * 1024 * 1024);
  Bench.Create();
  Bench.InsertAll(false);
  Bench.Close();
  // The right side is evaluated first, so if FileSize throws, no zero entry stays behind in the
  // map to be taken for a size.
  return Sizes[Bench.Name()] = Bench.FileSize();
}

void BM_IndexInsert(benchmark::State& State, TKeyKind Kind, bool BPlus, TCacheKind Cache) {
  // Runs before the loop, so the first build of a workload is not part of the measured time.
  const int64_t DataSize = BuiltIndexSize(Kind, BPlus);
  for (auto _ : State) {
    TIndexBench Bench(Kind, BPlus);
    // Declared after Bench, so the limit is released first at the end of the turn. Bench.Close()
    // must therefore come before that, while the limit still applies.
    TCacheLimit Limit(Cache, DataSize);
    Bench.Create();
    Bench.InsertAll(Cache == kTenthCache);
    // Inside the timed part, so the insert time includes writing the remaining pages.
    Bench.Close();
    State.counters["cache_kb"] = Limit.KiloBytes();
  }
  State.SetItemsProcessed(State.iterations() * kKeyCount);
}

void BM_IndexLookup(benchmark::State& State, TKeyKind Kind, bool BPlus, TCacheKind Cache) {
  const int64_t DataSize = BuiltIndexSize(Kind, BPlus);
  for (auto _ : State) {
    TIndexBench Bench(Kind, BPlus);
    TCacheLimit Limit(Cache, DataSize);
    Bench.Open();
    // A count below kKeyCount reports the run as an error instead of as a fast time.
    if (Bench.LookupAll() != kKeyCount) State.SkipWithError("lookup missed keys");
    Bench.Close();
  }
  State.SetItemsProcessed(State.iterations() * kKeyCount);
}

void BM_IndexScan(benchmark::State& State, TKeyKind Kind, bool BPlus, TCacheKind Cache) {
  const int64_t DataSize = BuiltIndexSize(Kind, BPlus);
  for (auto _ : State) {
    TIndexBench Bench(Kind, BPlus);
    TCacheLimit Limit(Cache, DataSize);
    Bench.Open();
    if (Bench.ScanAll() != kKeyCount) State.SkipWithError("scan missed keys");
    Bench.Close();
  }
  State.SetItemsProcessed(State.iterations() * kKeyCount);
}

// A scan of an open index whose whole tree the cache already holds: the
// engine's own cost per item, without the file reads that the scans above
// pay, set beside the walk below.
void BM_IndexScanCached(benchmark::State& State, TKeyKind Kind, bool BPlus) {
  const int64_t DataSize = BuiltIndexSize(Kind, BPlus);
  for (auto _ : State) {
    State.PauseTiming();
    TIndexBench Bench(Kind, BPlus);
    TCacheLimit Limit(kFullCache, DataSize);
    Bench.Open();
    // This untimed scan brings the tree into the cache; the second one is measured.
    if (Bench.ScanAll() != kKeyCount) State.SkipWithError("scan missed keys");
    State.ResumeTiming();
    if (Bench.ScanAll() != kKeyCount) State.SkipWithError("scan missed keys");
    State.PauseTiming();
    Bench.Close();
    // The library pauses the timer itself when the loop ends and expects it to be running, so each
    // turn must end with it resumed.
    State.ResumeTiming();
  }
  State.SetItemsProcessed(State.iterations() * kKeyCount);
}

// ---- SQLite -----------------------------------------------------------------

class TSqlite {
 public:
  explicit TSqlite(const std::string& Name) : FPath(BenchFolder() / (Name + ".sqlite")) {
    if (sqlite3_open(FPath.string().c_str(), &FDb) != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
    // SQLite hands its writes to the operating system without waiting for them to reach the disk.
    Exec("PRAGMA synchronous=OFF");
  }
  ~TSqlite() {
    // The statements go first, because sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    for (auto* Statement : FStatements) sqlite3_finalize(Statement);
    sqlite3_close(FDb);
  }
  void Exec(const std::string& Sql) {
    char* Error = nullptr;
    if (sqlite3_exec(FDb, Sql.c_str(), nullptr, nullptr, &Error) != SQLITE_OK) {
      // The message is copied before it is freed; SQLite allocated it, so sqlite3_free must
      // release it.
      const std::string Text = Error ? Error : "?";
      sqlite3_free(Error);
      throw std::runtime_error(Text);
    }
  }
  // The returned statement belongs to this object. Callers reset it but must not finalize it, or
  // the destructor would do so a second time.
  sqlite3_stmt* Prepare(const std::string& Sql) {
    sqlite3_stmt* Statement = nullptr;
    if (sqlite3_prepare_v2(FDb, Sql.c_str(), -1, &Statement, nullptr) != SQLITE_OK) throw std::runtime_error(Sql);
    FStatements.push_back(Statement);
    return Statement;
  }
  void SetCache(TCacheKind Cache, int64_t DataSize) {
    // A negative cache_size is taken as KiB, a positive one as pages. The formula matches
    // TCacheLimit and must change together with it to keep the comparison fair.
    Exec("PRAGMA cache_size=-" + std::to_string(Cache == kFullCache ? DataSize / 1024 * 2 + 65536 : DataSize / 10240));
  }
  int64_t FileSize() const { return static_cast<int64_t>(std::filesystem::file_size(FPath)); }
  static void Remove(const std::string& Name) { std::filesystem::remove(BenchFolder() / (Name + ".sqlite")); }

 private:
  std::filesystem::path FPath;
  sqlite3* FDb = nullptr;
  std::vector<sqlite3_stmt*> FStatements;
};

std::string SqliteName(TKeyKind Kind) { return Kind == kIntKey ? "sqlite-int" : "sqlite-text"; }

// SQLITE_STATIC makes SQLite use the key bytes in place without copying them, which holds because
// Keys() keeps them until the program ends.
void BindKey(sqlite3_stmt* Statement, int Index, const TKeys& K, int32_t I) {
  if (K.Kind == kIntKey)
    sqlite3_bind_int(Statement, Index, TkqMemory::ReadInt32(K.Key(I), 0));
  else
    sqlite3_bind_text(Statement, Index, reinterpret_cast<const char*>(K.Key(I)), K.Size, SQLITE_STATIC);
}

void SqliteInsertAll(TKeyKind Kind, TCacheKind Cache, int64_t DataSize) {
  const TKeys& K = Keys(Kind);
  // Without this the CREATE TABLE below would fail on the file of an earlier build. Removing a
  // file that does not exist is no error.
  TSqlite::Remove(SqliteName(Kind));
  TSqlite Db(SqliteName(Kind));
  Db.SetCache(Cache, DataSize);
  Db.Exec(std::string("CREATE TABLE t (k ") + (Kind == kIntKey ? "INTEGER" : "TEXT") +
          ", r INTEGER, PRIMARY KEY (k, r)) WITHOUT ROWID");
  Db.Exec("BEGIN");
  // The parameters follow the column list of the statement, not of the table: 1 is the record
  // number, 2 the key.
  sqlite3_stmt* Insert = Db.Prepare("INSERT INTO t (r, k) VALUES (?, ?)");
  for (int32_t I : K.InsertOrder) {
    sqlite3_bind_int(Insert, 1, I + 1);
    BindKey(Insert, 2, K, I);
    if (sqlite3_step(Insert) != SQLITE_DONE) throw std::runtime_error("insert failed");
    // A statement must be reset before new values can be bound to it.
    sqlite3_reset(Insert);
  }
  Db.Exec("COMMIT");
}

int64_t BuiltSqliteSize(TKeyKind Kind) {
  auto& Sizes = DataSizes();
  if (auto It = Sizes.find(SqliteName(Kind)); It != Sizes.end()) return It->second;
  SqliteInsertAll(Kind, kFullCache, 256LL * 1024 * 1024);
  // The building connection is closed by now; a second one is opened just to ask for the file
  // size.
  return Sizes[SqliteName(Kind)] = TSqlite(SqliteName(Kind)).FileSize();
}

void BM_SqliteInsert(benchmark::State& State, TKeyKind Kind, TCacheKind Cache) {
  const int64_t DataSize = BuiltSqliteSize(Kind);
  for (auto _ : State) SqliteInsertAll(Kind, Cache, DataSize);
  State.SetItemsProcessed(State.iterations() * kKeyCount);
}

void BM_SqliteLookup(benchmark::State& State, TKeyKind Kind, TCacheKind Cache) {
  const int64_t DataSize = BuiltSqliteSize(Kind);
  const TKeys& K = Keys(Kind);
  for (auto _ : State) {
    TSqlite Db(SqliteName(Kind));
    Db.SetCache(Cache, DataSize);
    sqlite3_stmt* Select = Db.Prepare("SELECT r FROM t WHERE k = ?");
    // One transaction around all lookups keeps the read lock from the first SELECT on; otherwise
    // each SELECT would take and release it.
    Db.Exec("BEGIN");
    int32_t Hits = 0;
    for (int32_t I : K.LookupOrder) {
      BindKey(Select, 1, K, I);
      // One step is enough, since a key has one record. Checking for I + 1 also proves that the
      // row belongs to the key.
      if (sqlite3_step(Select) == SQLITE_ROW && sqlite3_column_int(Select, 0) == I + 1) ++Hits;
      sqlite3_reset(Select);
    }
    Db.Exec("COMMIT");
    if (Hits != kKeyCount) State.SkipWithError("lookup missed keys");
  }
  State.SetItemsProcessed(State.iterations() * kKeyCount);
}

void BM_SqliteScan(benchmark::State& State, TKeyKind Kind, TCacheKind Cache) {
  const int64_t DataSize = BuiltSqliteSize(Kind);
  for (auto _ : State) {
    TSqlite Db(SqliteName(Kind));
    Db.SetCache(Cache, DataSize);
    // The primary key starts with k, so SQLite can walk the tree in order without a sort. The loop
    // counts rows and does not fetch their columns.
    sqlite3_stmt* Scan = Db.Prepare("SELECT k FROM t ORDER BY k");
    Db.Exec("BEGIN");
    int32_t Count = 0;
    while (sqlite3_step(Scan) == SQLITE_ROW) ++Count;
    sqlite3_reset(Scan);
    Db.Exec("COMMIT");
    if (Count != kKeyCount) State.SkipWithError("scan missed keys");
  }
  State.SetItemsProcessed(State.iterations() * kKeyCount);
}

// ---- the floor: the same items walked one by one in memory ---------------------

void BM_MemoryWalk(benchmark::State& State, TKeyKind Kind) {
  const TKeys& K = Keys(Kind);
  const size_t ItemSize = 4 + static_cast<size_t>(K.Size);
  std::vector<int32_t> Order(kKeyCount);
  std::iota(Order.begin(), Order.end(), 0);
  // Sorts key numbers instead of the keys, so that the record number of each item still follows
  // from it as number + 1.
  std::sort(Order.begin(), Order.end(), [&](int32_t A, int32_t B) {
    return std::memcmp(K.Key(A), K.Key(B), static_cast<size_t>(K.Size)) < 0;
  });
  std::vector<uint8_t> Items(ItemSize * kKeyCount);
  for (size_t I = 0; I < Order.size(); ++I) {
    TkqMemory::WriteInt32(Items.data(), static_cast<int32_t>(I * ItemSize), Order[I] + 1);
    std::memcpy(Items.data() + I * ItemSize + 4, K.Key(Order[I]), static_cast<size_t>(K.Size));
  }
  std::vector<uint8_t> Item(ItemSize);
  for (auto _ : State) {
    int32_t Count = 0;
    // Copies each item into one buffer, as a scan hands its items to a caller. DoNotOptimize keeps
    // the compiler from dropping copies that nobody reads.
    for (size_t Pos = 0; Pos < Items.size(); Pos += ItemSize, ++Count) {
      std::memcpy(Item.data(), Items.data() + Pos, ItemSize);
      benchmark::DoNotOptimize(Item.data());
    }
    if (Count != kKeyCount) State.SkipWithError("walk missed items");
  }
  State.SetItemsProcessed(State.iterations() * kKeyCount);
}

// One iteration already covers the whole key set. Real time is used because CPU time would leave
// out waiting for the disk.
void Configure(benchmark::internal::Benchmark* B) { B->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); }

// The arguments after Name are passed to Fn behind State, and the reported name starts with
// Fn/Name, such as BM_IndexScan/bplus_text_full.
#define CVX_INDEX_BENCH(Fn, Name, ...) BENCHMARK_CAPTURE(Fn, Name, __VA_ARGS__)->Apply(Configure)

CVX_INDEX_BENCH(BM_MemoryWalk, int, kIntKey);
CVX_INDEX_BENCH(BM_MemoryWalk, text, kTextKey);
// Benchmarks run in the order of registration, but none depends on an earlier one: each builds its
// data on demand, so a filtered run works too.
CVX_INDEX_BENCH(BM_IndexInsert, btree_int_full, kIntKey, false, kFullCache);
CVX_INDEX_BENCH(BM_SqliteInsert, int_full, kIntKey, kFullCache);
CVX_INDEX_BENCH(BM_IndexLookup, btree_int_full, kIntKey, false, kFullCache);
CVX_INDEX_BENCH(BM_SqliteLookup, int_full, kIntKey, kFullCache);
CVX_INDEX_BENCH(BM_IndexScan, btree_int_full, kIntKey, false, kFullCache);
CVX_INDEX_BENCH(BM_IndexScanCached, btree_int, kIntKey, false);
CVX_INDEX_BENCH(BM_SqliteScan, int_full, kIntKey, kFullCache);
CVX_INDEX_BENCH(BM_IndexInsert, btree_int_tenth, kIntKey, false, kTenthCache);
CVX_INDEX_BENCH(BM_SqliteInsert, int_tenth, kIntKey, kTenthCache);
CVX_INDEX_BENCH(BM_IndexLookup, btree_int_tenth, kIntKey, false, kTenthCache);
CVX_INDEX_BENCH(BM_SqliteLookup, int_tenth, kIntKey, kTenthCache);
CVX_INDEX_BENCH(BM_IndexScan, btree_int_tenth, kIntKey, false, kTenthCache);
CVX_INDEX_BENCH(BM_SqliteScan, int_tenth, kIntKey, kTenthCache);

// Text keys run on both tree types, integer keys on "btree" only.
CVX_INDEX_BENCH(BM_IndexInsert, btree_text_full, kTextKey, false, kFullCache);
CVX_INDEX_BENCH(BM_IndexInsert, bplus_text_full, kTextKey, true, kFullCache);
CVX_INDEX_BENCH(BM_SqliteInsert, text_full, kTextKey, kFullCache);
CVX_INDEX_BENCH(BM_IndexLookup, btree_text_full, kTextKey, false, kFullCache);
CVX_INDEX_BENCH(BM_IndexLookup, bplus_text_full, kTextKey, true, kFullCache);
CVX_INDEX_BENCH(BM_SqliteLookup, text_full, kTextKey, kFullCache);
CVX_INDEX_BENCH(BM_IndexScan, btree_text_full, kTextKey, false, kFullCache);
CVX_INDEX_BENCH(BM_IndexScan, bplus_text_full, kTextKey, true, kFullCache);
CVX_INDEX_BENCH(BM_IndexScanCached, btree_text, kTextKey, false);
CVX_INDEX_BENCH(BM_IndexScanCached, bplus_text, kTextKey, true);
CVX_INDEX_BENCH(BM_SqliteScan, text_full, kTextKey, kFullCache);
CVX_INDEX_BENCH(BM_IndexInsert, btree_text_tenth, kTextKey, false, kTenthCache);
CVX_INDEX_BENCH(BM_IndexInsert, bplus_text_tenth, kTextKey, true, kTenthCache);
CVX_INDEX_BENCH(BM_SqliteInsert, text_tenth, kTextKey, kTenthCache);
CVX_INDEX_BENCH(BM_IndexLookup, btree_text_tenth, kTextKey, false, kTenthCache);
CVX_INDEX_BENCH(BM_IndexLookup, bplus_text_tenth, kTextKey, true, kTenthCache);
CVX_INDEX_BENCH(BM_SqliteLookup, text_tenth, kTextKey, kTenthCache);
CVX_INDEX_BENCH(BM_IndexScan, btree_text_tenth, kTextKey, false, kTenthCache);
CVX_INDEX_BENCH(BM_IndexScan, bplus_text_tenth, kTextKey, true, kTenthCache);
CVX_INDEX_BENCH(BM_SqliteScan, text_tenth, kTextKey, kTenthCache);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code Ignored;
  // With an error code the call does not throw, so leftover files cannot turn a finished run into
  // a failure.
  std::filesystem::remove_all(BenchFolder(), Ignored);
  return 0;
}
