// One large memo or blob value through the flat interface: appended in a new
// record with CvxTableSetBlob, then read back whole with CvxTableInitGetBlob
// and CvxTablePerformGetBlob, beside SQLite writing and reading a blob of the
// same size. Each run goes in a child process, which reports its time and the
// peak resident memory it added beyond the value's own buffer.
// CVX_BENCH_VALUE_MB sets the size (1024 by default).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <CvxEngineApi.h>

namespace {

size_t ValueSize() {
  const char* Mb = std::getenv("CVX_BENCH_VALUE_MB");
  return static_cast<size_t>(Mb ? std::atol(Mb) : 1024) << 20;
}

// SQLite's own limit on a value (SQLITE_MAX_LENGTH) lies below 1 GiB: its
// value is cut to that.
constexpr size_t kSqliteMaxLength = 1000000000 - 1000;
size_t SqliteValueSize() { return std::min(ValueSize(), kSqliteMaxLength); }

std::filesystem::path BenchFolder() {
  static const std::filesystem::path Path = [] {
    auto P = std::filesystem::temp_directory_path() / ("cvx-value-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(P);
    return P;
  }();
  return Path;
}

// A value of printable text without line ends, so a memo stores it unchanged.
std::vector<char> MakeValue(size_t Size = ValueSize()) {
  std::vector<char> V(Size);
  for (size_t I = 0; I < V.size(); ++I) V[I] = static_cast<char>('a' + (I * 7 + I / 4096) % 26);
  return V;
}

struct TChildResult {
  double WriteSeconds = 0;
  double ReadSeconds = 0;
  long PeakKb = 0;
  bool Ok = false;
};

// Runs Work(write seconds, read seconds) in a child process.
TChildResult RunInChild(const std::function<bool(double&, double&)>& Work) {
  int Pipe[2];
  if (::pipe(Pipe) != 0) return {};
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    ::close(Pipe[0]);
    double Message[3] = {0, 0, 0};
    Message[2] = Work(Message[0], Message[1]) ? 1.0 : 0.0;
    const bool Written = ::write(Pipe[1], Message, sizeof Message) == static_cast<ssize_t>(sizeof Message);
    ::_exit(Written ? 0 : 1);
  }
  ::close(Pipe[1]);
  double Message[3] = {0, 0, 0};
  const bool Read = ::read(Pipe[0], Message, sizeof Message) == static_cast<ssize_t>(sizeof Message);
  ::close(Pipe[0]);
  int Status = 0;
  rusage Usage{};
  ::wait4(Pid, &Status, 0, &Usage);
  TChildResult Result;
  Result.WriteSeconds = Message[0];
  Result.ReadSeconds = Message[1];
  Result.Ok = Read && Message[2] == 1.0 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
  Result.PeakKb = Usage.ru_maxrss;
  return Result;
}

double Since(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// The child's value buffer is made before the clock starts; the same buffer
// takes the value read back, so the value is in memory once.
bool EngineWork(int16_t FieldType, double& WriteSeconds, double& ReadSeconds) {
  std::vector<char> Value = MakeValue();
  const std::vector<char> Head(Value.begin(), Value.begin() + 4096);
  const std::string Path = (BenchFolder() / ("db" + std::to_string(FieldType))).string();
  const std::u16string Db(Path.begin(), Path.end());  // an ASCII temporary path
  const int16_t Sess = CvxCreateSession(u"");
  if (CvxSessCreateDatabase(Sess, 0, Db.c_str(), 0, 0, u"") < 0 || CvxSessOpenDb(Sess, Db.c_str(), u"", u"", 0, 0) < 0)
    return false;
  TCvxFieldSpec F[2]{};
  std::memcpy(F[0].Name, u"Id", 6);
  F[0].FldType = 9;
  std::memcpy(F[1].Name, u"Value", 12);
  F[1].FldType = FieldType;
  TCvxTableInfo T{};
  std::memcpy(T.FileName, u"big", 8);
  T.Level = 6;
  T.Capacity = 10;
  if (CvxSessCreateTable(Sess, &T, u"", F, 2, nullptr, 0, nullptr, 0, nullptr, 0) < 0) return false;
  const int16_t R = CvxSessOpenTable(Sess, u"big", u"", 15, 0, 0);
  const int16_t C = R > 0 ? CvxTableCreate(R, u"big") : -1;
  if (C <= 0) return false;
  const int32_t Size = static_cast<int32_t>(Value.size());
  auto Start = std::chrono::steady_clock::now();
  if (CvxTableAppend(C) < 0 || CvxTableSetBlob(C, 2, Value.data(), Size) < 0 || CvxTableAppendConfirm(C) < 0)
    return false;
  WriteSeconds = Since(Start);
  std::memset(Value.data(), 0, Value.size());
  Start = std::chrono::steady_clock::now();
  int16_t Type = 0;
  if (CvxTableFirst(C) != 1) return false;
  // A blob hands its 2-byte type apart.
  const int32_t Expected = FieldType == 11 ? Size - 2 : Size;
  if (CvxTableInitGetBlob(C, 2, -1, &Type) != Expected) return false;
  if (CvxTablePerformGetBlob(C, Value.data() + (Size - Expected), Expected) < 0) return false;
  ReadSeconds = Since(Start);
  const bool Same = std::memcmp(Value.data() + (Size - Expected), Head.data() + (Size - Expected), 1024) == 0;
  CvxTableDelete(C);
  CvxSessDelete(Sess);
  return Same;
}

bool SqliteWork(double& WriteSeconds, double& ReadSeconds) {
  std::vector<char> Value = MakeValue(SqliteValueSize());
  sqlite3* Db = nullptr;
  const std::string Path = (BenchFolder() / "big.sqlite").string();
  std::filesystem::remove(Path);
  if (sqlite3_open(Path.c_str(), &Db) != SQLITE_OK) return false;
  sqlite3_limit(Db, SQLITE_LIMIT_LENGTH, 0x7FFFFFFF);
  sqlite3_exec(Db, "CREATE TABLE big (id INTEGER PRIMARY KEY, value BLOB)", nullptr, nullptr, nullptr);
  auto Start = std::chrono::steady_clock::now();
  sqlite3_stmt* Insert = nullptr;
  sqlite3_prepare_v2(Db, "INSERT INTO big (value) VALUES (?)", -1, &Insert, nullptr);
  sqlite3_bind_blob64(Insert, 1, Value.data(), Value.size(), SQLITE_STATIC);
  const bool Inserted = sqlite3_step(Insert) == SQLITE_DONE;
  sqlite3_finalize(Insert);
  if (!Inserted) return false;
  WriteSeconds = Since(Start);
  std::memset(Value.data(), 0, Value.size());
  Start = std::chrono::steady_clock::now();
  // Incremental blob reading into the caller's buffer, the way the engine
  // reads into PerformGetBlob's.
  sqlite3_blob* Blob = nullptr;
  if (sqlite3_blob_open(Db, "main", "big", "value", 1, 0, &Blob) != SQLITE_OK) return false;
  const int Size = sqlite3_blob_bytes(Blob);
  constexpr int kPiece = 1 << 20;
  for (int At = 0; At < Size; At += kPiece)
    if (sqlite3_blob_read(Blob, Value.data() + At, std::min(kPiece, Size - At), At) != SQLITE_OK) return false;
  sqlite3_blob_close(Blob);
  ReadSeconds = Since(Start);
  sqlite3_close(Db);
  return static_cast<size_t>(Size) == Value.size();
}

long IdleChildKb() {
  static const long Kb = RunInChild([](double&, double&) {
                           std::vector<char> Value = MakeValue();
                           benchmark::DoNotOptimize(Value.data());
                           return true;
                         }).PeakKb;
  return Kb;
}

void Report(benchmark::State& State, const TChildResult& R, size_t Size = ValueSize()) {
  if (!R.Ok) State.SkipWithError("the work failed");
  State.SetIterationTime(R.WriteSeconds + R.ReadSeconds);
  State.counters["write_s"] = R.WriteSeconds;
  State.counters["read_s"] = R.ReadSeconds;
  State.counters["value_mb"] = static_cast<double>(Size) / (1 << 20);
  // What the work held beside the value's own buffer.
  State.counters["extra_peak_mb"] = static_cast<double>(R.PeakKb - IdleChildKb()) / 1024.0;
}

void BM_EngineMemo(benchmark::State& State) {
  for (auto _ : State) Report(State, RunInChild([](double& W, double& R) { return EngineWork(7, W, R); }));
}
void BM_EngineBlob(benchmark::State& State) {
  for (auto _ : State) Report(State, RunInChild([](double& W, double& R) { return EngineWork(11, W, R); }));
}
void BM_SqliteBlob(benchmark::State& State) {
  for (auto _ : State) Report(State, RunInChild(SqliteWork), SqliteValueSize());
}

BENCHMARK(BM_EngineMemo)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EngineBlob)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SqliteBlob)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(BenchFolder());
  return 0;
}
