// Readers and writers in separate processes on one database, on this engine
// and on SQLite (its rollback journal, synchronous=FULL): 1, 2 and 4
// processes each run prepared point SELECTs by key, either reads only or 90%
// reads and 10% one-row UPDATE transactions. The processes of a run open
// their database, prepare and warm up, then start together behind a barrier
// and count for the same second. Each run is repeated over several rounds,
// the sides alternating, and the best rate of each side is kept, so that a
// moment of load on the shared machine does not stand for either side.
// Prints the operations per second of all processes together, engine time /
// SQLite time per operation (below 1.0 the engine is faster), each side's
// rate over its own one-process rate, and the engine's CPU time per operation
// (steady where the rate is not: it tells a machine short of CPUs from a cost
// that grows with the processes).
// CVX_BENCH_ROWS sets the row count (10000); CVX_BENCH_SECONDS the run (1);
// CVX_BENCH_ROUNDS the rounds (3); CVX_BENCH_WORK=mixed runs only the 90/10
// mix, =reads only the reads.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/foundation/CvxSession.h"
#include "engine/language/CvxSqlVariable.h"
#include "engine/sql/CvxSqlAdapters.h"
#include "engine/sql/CvxStatement.h"
#include "engine/language/CvxLocSess.h"
#include "platform/rtl/Unicode.h"

namespace {

int32_t EnvNumber(const char* Name, int32_t Default) {
  const char* Text = std::getenv(Name);
  return Text ? std::max(1, std::atoi(Text)) : Default;
}

// One engine session on the database folder; Create makes the table first.
class TEngineSession {
 public:
  TEngineSession(const std::filesystem::path& Folder, bool Create) {
    RegisterSqlExpressionFactories();
    FHandle = SessionList().AddSession(std::make_unique<TCvxLocalSession>());
    Session()->Initialize(static_cast<uint16_t>(FHandle));
    const std::u16string Location = Utf8ToUtf16((Folder / "db").string());
    if (Create) Session()->CreateDatabase(CvxServices::dbtDbDirectory, Location, tmlUnmanaged, temNone, u"");
    Catalog()->SetLocation(Location);
    Catalog()->SetCacheSize(65536);
    if (Session()->OpenDb() != 0) throw std::runtime_error("open");
  }
  ~TEngineSession() {
    FStatements.clear();
    Session()->CloseDb();
    SessionList().DeleteSession(FHandle);
  }
  TCvxLocalSession* Session() const { return GetLocalSession(FHandle); }
  TCvxCatalog* Catalog() const { return Session()->Catalog(); }
  TCvxStatement& Prepare(const std::u16string& Sql, bool WithParameter) {
    FStatements.push_back(std::make_unique<TCvxStatement>(Catalog()));
    TCvxStatement& S = *FStatements.back();
    S.RequestedCursorType = tctStatic;
    if (S.SetText(Sql) < 0) throw std::runtime_error(Utf16ToUtf8(Sql));
    if (WithParameter) S.AddParameter(u"v", ctLongInt, 0);
    if (S.Prepare() < 0) throw std::runtime_error(Utf16ToUtf8(Sql));
    return S;
  }
  static void SetKey(TCvxStatement& S, int64_t Key) {
    const std::u16string Text = Utf8ToUtf16(std::to_string(Key));
    S.SetParamValue(u"v", Text.c_str(), 0);
  }

 private:
  int16_t FHandle = 0;
  std::vector<std::unique_ptr<TCvxStatement>> FStatements;
};

void FillEngine(const std::filesystem::path& Folder, int32_t Rows) {
  TEngineSession E(Folder, true);
  E.Prepare(u"CREATE TABLE joke (ID INTEGER, TIP VARCHAR(30), RATING INTEGER)", false).Execute();
  E.Prepare(u"CREATE INDEX joke_id ON joke (ID)", false).Execute();
  TCvxStatement& Insert = E.Prepare(u"INSERT INTO joke VALUES (:v, 'tip', 0)", true);
  E.Catalog()->BeginTransaction();
  for (int32_t I = 0; I < Rows; ++I) {
    TEngineSession::SetKey(Insert, I);
    if (Insert.Execute() != 1) throw std::runtime_error("insert");
  }
  E.Catalog()->EndTransaction(true);
}

void FillSqlite(const std::string& Path, int32_t Rows) {
  sqlite3* Db = nullptr;
  sqlite3_open(Path.c_str(), &Db);
  std::string Sql = "CREATE TABLE joke (ID INTEGER, TIP VARCHAR(30), RATING INTEGER); CREATE INDEX joke_id ON joke (ID); BEGIN;";
  for (int32_t I = 0; I < Rows; ++I) Sql += "INSERT INTO joke VALUES (" + std::to_string(I) + ", 'tip', 0);";
  Sql += "COMMIT;";
  sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(Db);
}

// Seconds of CPU this process has used, all its threads together.
double CpuSeconds() {
  timespec T{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

// Reads before the barrier, so that both sides start counting on warm caches.
constexpr int64_t kWarmUpReads = 1000;

// The life of one process after it opened and prepared: Op(I, Mixed) does
// operation I (every tenth an UPDATE transaction when Mixed) and answers
// whether it succeeded. Warms up with reads, tells the parent it is ready,
// waits for the start (the parent closes the input of all processes at
// once) and prints the operations done in Seconds and the CPU time they took.
template <class TOperation>
void Drive(TOperation&& Op, bool Mixed, int32_t Seconds, int64_t Seed) {
  int64_t I = Seed;
  for (int64_t W = 0; W < kWarmUpReads; ++W) Op(I++, false);
  std::printf("ready\n");
  std::fflush(stdout);
  char Byte = 0;
  while (::read(0, &Byte, 1) > 0 || errno == EINTR) {
  }
  const double CpuStart = CpuSeconds();
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  int64_t Done = 0;
  for (; std::chrono::steady_clock::now() < End; ++I)
    if (Op(I, Mixed)) ++Done;
  std::printf("%lld %.6f\n", static_cast<long long>(Done), CpuSeconds() - CpuStart);
}

void RunEngine(const std::filesystem::path& Folder, int32_t Rows, bool Mixed, int32_t Seconds, int32_t Seed) {
  TEngineSession E(Folder, false);
  TCvxStatement& Select = E.Prepare(u"SELECT ID, TIP FROM joke WHERE ID = :v", true);
  TCvxStatement& Update = E.Prepare(u"UPDATE joke SET RATING = RATING + 1 WHERE ID = :v", true);
  std::u16string Text;
  auto Op = [&](int64_t I, bool WithUpdates) {
    const int64_t Key = (I * 7919) % Rows;
    if (WithUpdates && I % 10 == 0) {
      TEngineSession::SetKey(Update, Key);
      E.Catalog()->BeginTransaction();
      const bool Ok = Update.Execute() == 1;
      return E.Catalog()->EndTransaction(Ok) == 0 && Ok;
    }
    TEngineSession::SetKey(Select, Key);
    if (Select.Execute() < 0) return false;
    TCvxAccessor A(E.Catalog()->GetRelation(Select.ResultRltnIdx()), u"Bench");
    for (int16_t Step = A.First(); Step == 0; Step = A.Next()) A.GetAsString(2, Text);
    return true;
  };
  Drive(Op, Mixed, Seconds, Seed);
}

void RunSqlite(const std::string& Path, int32_t Rows, bool Mixed, int32_t Seconds, int32_t Seed) {
  sqlite3* Db = nullptr;
  sqlite3_open(Path.c_str(), &Db);
  sqlite3_busy_timeout(Db, 10000);
  sqlite3_exec(Db, "PRAGMA synchronous=FULL; PRAGMA cache_size=-65536", nullptr, nullptr, nullptr);
  sqlite3_stmt *Select = nullptr, *Update = nullptr;
  sqlite3_prepare_v2(Db, "SELECT ID, TIP FROM joke WHERE ID = ?", -1, &Select, nullptr);
  sqlite3_prepare_v2(Db, "UPDATE joke SET RATING = RATING + 1 WHERE ID = ?", -1, &Update, nullptr);
  auto Op = [&](int64_t I, bool WithUpdates) {
    const int64_t Key = (I * 7919) % Rows;
    if (WithUpdates && I % 10 == 0) {
      if (sqlite3_exec(Db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
      sqlite3_bind_int64(Update, 1, Key);
      const bool Ok = sqlite3_step(Update) == SQLITE_DONE;
      sqlite3_reset(Update);
      return sqlite3_exec(Db, Ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && Ok;
    }
    sqlite3_bind_int64(Select, 1, Key);
    bool Ok = true;
    for (int R; (R = sqlite3_step(Select)) != SQLITE_DONE;)
      if (R != SQLITE_ROW) {
        Ok = false;
        break;
      } else {
        sqlite3_column_text(Select, 1);
      }
    sqlite3_reset(Select);
    return Ok;
  };
  Drive(Op, Mixed, Seconds, Seed);
  sqlite3_finalize(Select);
  sqlite3_finalize(Update);
  sqlite3_close(Db);
}

// What the processes of one run did together.
struct TRunResult {
  double Rate = 0;  // operations per second
  double CpuPerOperation = 0;  // seconds
};

// Starts Processes children of this program, lets them go together once all
// are ready and sums what they report.
TRunResult RunProcesses(const std::string& Self, const std::string& Side, const std::filesystem::path& Folder,
                        bool Mixed, int32_t Processes, int32_t Seconds) {
  std::array<int, 2> Go{}, Out{};
  if (::pipe2(Go.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  struct TChild {
    pid_t Pid = 0;
    FILE* Out = nullptr;
  };
  std::vector<TChild> Children;
  for (int32_t P = 0; P < Processes; ++P) {
    if (::pipe2(Out.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Go[0], 0);
    posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
    const std::string Seed = std::to_string(P * 1000003);
    const std::string Path = Folder.string();
    std::vector<char*> Argv{const_cast<char*>(Self.c_str()), const_cast<char*>("child"),
                            const_cast<char*>(Side.c_str()), const_cast<char*>(Path.c_str()),
                            const_cast<char*>(Mixed ? "1" : "0"), const_cast<char*>(Seed.c_str()), nullptr};
    TChild Child;
    const int Failed = posix_spawn(&Child.Pid, Self.c_str(), &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Out[1]);
    if (Failed != 0) {
      ::close(Out[0]);
      continue;
    }
    Child.Out = fdopen(Out[0], "r");
    Children.push_back(Child);
  }
  ::close(Go[0]);
  char Line[64];
  for (TChild& Child : Children)
    if (!std::fgets(Line, sizeof Line, Child.Out)) Line[0] = 0;  // a child that failed: it counts nothing
  ::close(Go[1]);
  int64_t Total = 0;
  double Cpu = 0;
  for (TChild& Child : Children) {
    long long Done = 0;
    double Used = 0;
    if (std::fscanf(Child.Out, "%lld %lf", &Done, &Used) == 2) {
      Total += Done;
      Cpu += Used;
    }
    std::fclose(Child.Out);
    int Status = 0;
    ::waitpid(Child.Pid, &Status, 0);
  }
  TRunResult Result;
  Result.Rate = static_cast<double>(Total) / Seconds;
  Result.CpuPerOperation = Total > 0 ? Cpu / static_cast<double>(Total) : 0;
  return Result;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t Rows = EnvNumber("CVX_BENCH_ROWS", 10000);
  const int32_t Seconds = EnvNumber("CVX_BENCH_SECONDS", 1);
  const int32_t Rounds = EnvNumber("CVX_BENCH_ROUNDS", 3);
  const char* Work = std::getenv("CVX_BENCH_WORK");
  const int32_t FirstWork = Work && std::string(Work) == "mixed" ? 1 : 0;
  const int32_t EndWork = Work && std::string(Work) == "reads" ? 1 : 2;
  try {
    if (argc == 6 && std::string(argv[1]) == "child") {
      const std::filesystem::path Folder = argv[3];
      const bool Mixed = std::string(argv[4]) == "1";
      const int32_t Seed = std::atoi(argv[5]);
      if (std::string(argv[2]) == "engine")
        RunEngine(Folder, Rows, Mixed, Seconds, Seed);
      else
        RunSqlite((Folder / "bench.sqlite").string(), Rows, Mixed, Seconds, Seed);
      return 0;
    }
    const std::filesystem::path Folder =
        std::filesystem::temp_directory_path() / ("cvxsqlconcurrency-" + std::to_string(::getpid()));
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
    FillEngine(Folder, Rows);
    FillSqlite((Folder / "bench.sqlite").string(), Rows);
    const std::string Self = std::filesystem::canonical("/proc/self/exe").string();
    constexpr std::array<int32_t, 3> kProcesses{1, 2, 4};
    // Best of the rounds per work, process count and side (0 engine, 1 SQLite).
    TRunResult Best[2][kProcesses.size()][2];
    for (int32_t Round = 0; Round < Rounds; ++Round)
      for (int32_t Mixed = FirstWork; Mixed < EndWork; ++Mixed)
        for (size_t P = 0; P < kProcesses.size(); ++P)
          for (int32_t Turn = 0; Turn < 2; ++Turn) {
            const int32_t Side = (Turn + Round) % 2;
            const TRunResult R =
                RunProcesses(Self, Side == 0 ? "engine" : "sqlite", Folder, Mixed == 1, kProcesses[P], Seconds);
            if (R.Rate > Best[Mixed][P][Side].Rate) Best[Mixed][P][Side] = R;
          }
    std::printf("%-22s %9s %13s %13s %7s %9s %9s %12s\n", "work", "processes", "engine ops/s", "sqlite ops/s",
                "ratio", "engine x1", "sqlite x1", "engine us/op");
    for (int32_t Mixed = FirstWork; Mixed < EndWork; ++Mixed)
      for (size_t P = 0; P < kProcesses.size(); ++P) {
        const TRunResult& E = Best[Mixed][P][0];
        const TRunResult& L = Best[Mixed][P][1];
        const double E1 = Best[Mixed][0][0].Rate, L1 = Best[Mixed][0][1].Rate;
        std::printf("%-22s %9d %13.0f %13.0f %7.2f %9.2f %9.2f %12.2f\n",
                    Mixed ? "90% reads, 10% updates" : "reads only", kProcesses[P], E.Rate, L.Rate,
                    E.Rate > 0 ? L.Rate / E.Rate : 0.0, E1 > 0 ? E.Rate / E1 : 0.0, L1 > 0 ? L.Rate / L1 : 0.0,
                    E.CpuPerOperation * 1e6);
      }
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
  return 0;
}
