// Readers and writers in separate processes on one database, on this engine
// and on SQLite (its rollback journal, synchronous=FULL): 1, 2 and 4
// processes each run prepared point SELECTs by key for a second, either
// reads only or 90% reads and 10% one-row UPDATE transactions. Prints the
// operations per second of all processes together and engine time / SQLite
// time per operation (below 1.0 the engine is faster). The sides alternate.
// CVX_BENCH_ROWS sets the row count (10000); CVX_BENCH_SECONDS the run (1).
#include <sqlite3.h>
#include <unistd.h>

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

// The work of one process: operations done in Seconds, every tenth an
// UPDATE transaction when Mixed.
int64_t RunEngine(const std::filesystem::path& Folder, int32_t Rows, bool Mixed, int32_t Seconds, int32_t Seed) {
  TEngineSession E(Folder, false);
  TCvxStatement& Select = E.Prepare(u"SELECT ID, TIP FROM joke WHERE ID = :v", true);
  TCvxStatement& Update = E.Prepare(u"UPDATE joke SET RATING = RATING + 1 WHERE ID = :v", true);
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  int64_t Done = 0;
  std::u16string Text;
  for (int64_t I = Seed; std::chrono::steady_clock::now() < End; ++I) {
    const int64_t Key = (I * 7919) % Rows;
    if (Mixed && I % 10 == 0) {
      TEngineSession::SetKey(Update, Key);
      E.Catalog()->BeginTransaction();
      const bool Ok = Update.Execute() == 1;
      if (E.Catalog()->EndTransaction(Ok) != 0 || !Ok) continue;
    } else {
      TEngineSession::SetKey(Select, Key);
      if (Select.Execute() < 0) continue;
      TCvxAccessor A(E.Catalog()->GetRelation(Select.ResultRltnIdx()), u"Bench");
      for (int16_t Step = A.First(); Step == 0; Step = A.Next()) A.GetAsString(2, Text);
    }
    ++Done;
  }
  return Done;
}

int64_t RunSqlite(const std::string& Path, int32_t Rows, bool Mixed, int32_t Seconds, int32_t Seed) {
  sqlite3* Db = nullptr;
  sqlite3_open(Path.c_str(), &Db);
  sqlite3_busy_timeout(Db, 10000);
  sqlite3_exec(Db, "PRAGMA synchronous=FULL; PRAGMA cache_size=-65536", nullptr, nullptr, nullptr);
  sqlite3_stmt *Select = nullptr, *Update = nullptr;
  sqlite3_prepare_v2(Db, "SELECT ID, TIP FROM joke WHERE ID = ?", -1, &Select, nullptr);
  sqlite3_prepare_v2(Db, "UPDATE joke SET RATING = RATING + 1 WHERE ID = ?", -1, &Update, nullptr);
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  int64_t Done = 0;
  for (int64_t I = Seed; std::chrono::steady_clock::now() < End; ++I) {
    const int64_t Key = (I * 7919) % Rows;
    if (Mixed && I % 10 == 0) {
      if (sqlite3_exec(Db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) continue;
      sqlite3_bind_int64(Update, 1, Key);
      const bool Ok = sqlite3_step(Update) == SQLITE_DONE;
      sqlite3_reset(Update);
      if (sqlite3_exec(Db, Ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK || !Ok) continue;
    } else {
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
      if (!Ok) continue;
    }
    ++Done;
  }
  sqlite3_finalize(Select);
  sqlite3_finalize(Update);
  sqlite3_close(Db);
  return Done;
}

// Operations per second of Processes children of this program together.
double RunProcesses(const std::string& Self, const std::string& Side, const std::filesystem::path& Folder,
                    bool Mixed, int32_t Processes, int32_t Seconds) {
  std::vector<FILE*> Children;
  for (int32_t P = 0; P < Processes; ++P) {
    const std::string Command = "'" + Self + "' child " + Side + " '" + Folder.string() + "' " + (Mixed ? "1" : "0") +
                                " " + std::to_string(P * 1000003);
    Children.push_back(popen(Command.c_str(), "r"));
  }
  int64_t Total = 0;
  for (FILE* Child : Children) {
    long long Done = 0;
    if (std::fscanf(Child, "%lld", &Done) == 1) Total += Done;
    pclose(Child);
  }
  return static_cast<double>(Total) / Seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t Rows = EnvNumber("CVX_BENCH_ROWS", 10000);
  const int32_t Seconds = EnvNumber("CVX_BENCH_SECONDS", 1);
  try {
    if (argc == 6 && std::string(argv[1]) == "child") {
      const std::filesystem::path Folder = argv[3];
      const bool Mixed = std::string(argv[4]) == "1";
      const int32_t Seed = std::atoi(argv[5]);
      const int64_t Done = std::string(argv[2]) == "engine"
                               ? RunEngine(Folder, Rows, Mixed, Seconds, Seed)
                               : RunSqlite((Folder / "bench.sqlite").string(), Rows, Mixed, Seconds, Seed);
      std::printf("%lld\n", static_cast<long long>(Done));
      return 0;
    }
    const std::filesystem::path Folder =
        std::filesystem::temp_directory_path() / ("cvxsqlconcurrency-" + std::to_string(::getpid()));
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
    FillEngine(Folder, Rows);
    FillSqlite((Folder / "bench.sqlite").string(), Rows);
    const std::string Self = std::filesystem::canonical("/proc/self/exe").string();
    std::printf("%-22s %9s %14s %14s %8s\n", "work", "processes", "engine ops/s", "sqlite ops/s", "ratio");
    for (bool Mixed : {false, true})
      for (int32_t Processes : {1, 2, 4}) {
        const double E = RunProcesses(Self, "engine", Folder, Mixed, Processes, Seconds);
        const double L = RunProcesses(Self, "sqlite", Folder, Mixed, Processes, Seconds);
        std::printf("%-22s %9d %14.0f %14.0f %8.2f\n", Mixed ? "90% reads, 10% updates" : "reads only", Processes, E, L,
                    E > 0 ? L / E : 0.0);
        std::fflush(stdout);
      }
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
  return 0;
}
