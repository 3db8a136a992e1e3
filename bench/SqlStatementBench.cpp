// SQL statements on this engine and on SQLite over the same work: a table
// like the joke table (integer key, an indexed category text of 29 values, a
// memo of 300 characters, an unindexed rating) filled through a prepared
// INSERT with parameters, then prepared statements run again with
// parameters: point and range SELECTs through an index, a grouped count, a
// join with the 29-row category table, LIKE '%word%', the top 20 by the
// unindexed rating, and an UPDATE and a DELETE of 1% of the rows. Both sides
// have the same durability (every write in a synced transaction) and the
// same 64 MB cache. Each work runs on the engine, then on SQLite, at 10k and
// 100k rows (CVX_BENCH_MILLION=1 adds 1M; CVX_BENCH_ROWS=n runs only n); the
// summary prints both times and engine time / SQLite time, so below 1.0 the
// engine is faster. CVX_BENCH_REPEAT=n runs every reading work n times as
// often, so a profile of one work is not drowned by the fill.
// CVX_BENCH_KEEP=1 leaves the engine's table files in TMPDIR.
// CVX_BENCH_GENERAL_COMPARE=1 turns off the fast form of WHERE and ON
// comparisons, for the engine's figures without it.
// CVX_BENCH_WORKS=DELETE or =UPDATE,point,DELETE runs only the works named
// by the first word of their name (point, range, GROUP, join, LIKE, top,
// UPDATE, DELETE), in the order given, after the bulk INSERT;
// CVX_BENCH_SQLITE_FIRST=1 runs each work on SQLite before the engine. Both
// are for finding what one work leaves to the next.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/CvxSession.h"
#include "engine/language/CvxSqlVariable.h"
#include "engine/sql/CvxSqlAdapters.h"
#include "engine/sql/CvxStatement.h"
#include "engine/language/CvxLocSess.h"
#include "engine/language/CvxSearchCondition.h"
#include "platform/rtl/Unicode.h"

namespace {

constexpr int32_t kCacheKb = 65536;

std::vector<int32_t> RowCounts() {
  if (const char* Text = std::getenv("CVX_BENCH_ROWS")) return {std::max(100, std::atoi(Text))};
  std::vector<int32_t> Counts{10000, 100000};
  if (const char* Million = std::getenv("CVX_BENCH_MILLION"); Million && *Million == '1') Counts.push_back(1000000);
  return Counts;
}

std::string Memo(int32_t I) {
  std::mt19937 Random(static_cast<uint32_t>(I));
  std::string Text(300, ' ');
  for (char& C : Text) C = static_cast<char>('a' + Random() % 26);
  return Text;
}

std::string Tip(int32_t I) { return "tip" + std::to_string(I % 29); }
int32_t Rating(int32_t I) { return (I * 7877) % 100003; }

// Seconds by size, work and side, for the summary, in the order measured.
struct TMeasure {
  int32_t Rows;
  std::string Work;
  double Seconds[2] = {-1, -1};  // engine, sqlite
};
std::vector<TMeasure>& Measures() {
  static std::vector<TMeasure> M;
  return M;
}

void Report(benchmark::State& State, int32_t Rows, const std::string& Work, bool OnEngine, double Operations,
            double Seconds) {
  State.counters["ops/s"] = benchmark::Counter(Operations / Seconds);
  State.SetIterationTime(Seconds);
  auto& M = Measures();
  auto It = std::find_if(M.begin(), M.end(), [&](const TMeasure& X) { return X.Rows == Rows && X.Work == Work; });
  if (It == M.end()) It = M.insert(M.end(), TMeasure{Rows, Work});
  It->Seconds[OnEngine ? 0 : 1] = Seconds;
}

// ---- Engine

using TParams = std::vector<std::pair<std::u16string, int8_t>>;

class TEngine {
 public:
  explicit TEngine(int32_t Rows)
      : FPath(std::filesystem::temp_directory_path() /
              ("cvxsqlbench-" + std::to_string(::getpid()) + "-" + std::to_string(Rows))) {
    std::filesystem::remove_all(FPath);
    std::filesystem::create_directories(FPath);
    RegisterSqlExpressionFactories();
    FHandle = SessionList().AddSession(std::make_unique<TCvxLocalSession>());
    Session()->Initialize(static_cast<uint16_t>(FHandle));
    const std::u16string Location = Utf8ToUtf16((FPath / "db").string());
    Session()->CreateDatabase(CvxServices::dbtDbDirectory, Location, tmlUnmanaged, temNone, u"");
    Session()->Catalog()->SetLocation(Location);
    Session()->Catalog()->SetCacheSize(kCacheKb);
    if (Session()->OpenDb() != 0) throw std::runtime_error("open");
    // Held as a program holds its handles, not looked up in the session list
    // at every call.
    FCatalog = Session()->Catalog();
    Run(u"CREATE TABLE joke (ID INTEGER, TIP VARCHAR(30), TEXT LONGVARCHAR, RATING INTEGER)");
    Run(u"CREATE INDEX joke_id ON joke (ID)");
    Run(u"CREATE INDEX joke_tip ON joke (TIP)");
    Run(u"CREATE TABLE tips (TIP VARCHAR(30), LABEL VARCHAR(30))");
    Run(u"CREATE INDEX tips_tip ON tips (TIP)");
    Begin();
    for (int32_t I = 0; I < 29; ++I)
      Run(Utf8ToUtf16("INSERT INTO tips VALUES ('" + Tip(I) + "', 'label" + std::to_string(I) + "')"));
    Commit();
  }
  ~TEngine() {
    FStatements.clear();
    Session()->CloseDb();
    SessionList().DeleteSession(FHandle);
    // CVX_BENCH_KEEP=1 leaves the engine's files, to compare two builds' bytes.
    if (const char* Keep = std::getenv("CVX_BENCH_KEEP"); Keep && *Keep == '1') return;
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  TCvxLocalSession* Session() const { return GetLocalSession(FHandle); }
  TCvxCatalog* Catalog() const { return FCatalog; }
  void Begin() {
    if (Catalog()->BeginTransaction() != 0) throw std::runtime_error("begin");
  }
  void Commit() {
    if (Catalog()->EndTransaction(true) != 0) throw std::runtime_error("commit");
  }
  int32_t Run(const std::u16string& Sql) {
    TCvxStatement S(Catalog());
    S.RequestedCursorType = tctStatic;
    if (S.SetText(Sql) < 0 || S.Prepare() < 0) throw std::runtime_error(Utf16ToUtf8(Sql));
    return S.Execute();
  }
  // Prepared once per database and kept, as a program keeps its statements.
  TCvxStatement& Prepare(const std::u16string& Sql, const TParams& Parameters) {
    auto& S = FStatements[Sql];
    if (S) return *S;
    S = std::make_unique<TCvxStatement>(Catalog());
    S->RequestedCursorType = tctStatic;
    if (S->SetText(Sql) < 0) throw std::runtime_error(Utf16ToUtf8(Sql));
    for (const auto& [Name, Type] : Parameters) S->AddParameter(Name, Type, 0);
    if (S->Prepare() < 0)
      throw std::runtime_error(Utf16ToUtf8(Sql) + ": " + Utf16ToUtf8(Catalog()->Services()->LastErrorMsg()));
    return *S;
  }
  // Executes and reads every field of every row; the row count.
  int32_t Fetch(TCvxStatement& S) {
    if (S.Execute() < 0) throw std::runtime_error("execute");
    TCvxRelation* R = Catalog()->GetRelation(S.ResultRltnIdx());
    TCvxAccessor A(R, u"Bench");
    int32_t Rows = 0;
    std::u16string Text;
    for (int16_t Step = A.First(); Step == 0; Step = A.Next(), ++Rows)
      for (int32_t C = 1; C <= R->ColumnCount(); ++C) A.GetAsString(C, Text);
    return Rows;
  }

 private:
  std::filesystem::path FPath;
  int16_t FHandle = 0;
  TCvxCatalog* FCatalog = nullptr;
  std::map<std::u16string, std::unique_ptr<TCvxStatement>> FStatements;
};

// ---- SQLite

class TSqlite {
 public:
  explicit TSqlite(int32_t Rows) {
    FPath = std::filesystem::temp_directory_path() /
            ("cvxsqlbench-" + std::to_string(::getpid()) + "-" + std::to_string(Rows) + ".sqlite");
    std::filesystem::remove(FPath);
    sqlite3_open(FPath.string().c_str(), &Db);
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA cache_size=-" + std::to_string(kCacheKb));
    Exec("CREATE TABLE joke (ID INTEGER, TIP VARCHAR(30), TEXT TEXT, RATING INTEGER)");
    Exec("CREATE INDEX joke_id ON joke (ID)");
    Exec("CREATE INDEX joke_tip ON joke (TIP)");
    Exec("CREATE TABLE tips (TIP VARCHAR(30), LABEL VARCHAR(30))");
    Exec("CREATE INDEX tips_tip ON tips (TIP)");
    Exec("BEGIN");
    for (int32_t I = 0; I < 29; ++I) Exec("INSERT INTO tips VALUES ('" + Tip(I) + "', 'label" + std::to_string(I) + "')");
    Exec("COMMIT");
  }
  ~TSqlite() {
    for (auto& [Sql, S] : FStatements) sqlite3_finalize(S);
    sqlite3_close(Db);
    std::filesystem::remove(FPath);
  }
  void Exec(const std::string& Sql) {
    if (sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(Sql);
  }
  sqlite3_stmt* Prepare(const std::string& Sql) {
    sqlite3_stmt*& S = FStatements[Sql];
    if (!S && sqlite3_prepare_v2(Db, Sql.c_str(), -1, &S, nullptr) != SQLITE_OK) throw std::runtime_error(Sql);
    return S;
  }
  int32_t Fetch(sqlite3_stmt* S) {
    int32_t Rows = 0;
    while (sqlite3_step(S) == SQLITE_ROW) {
      for (int C = 0; C < sqlite3_column_count(S); ++C) benchmark::DoNotOptimize(sqlite3_column_text(S, C));
      ++Rows;
    }
    sqlite3_reset(S);
    return Rows;
  }
  sqlite3* Db = nullptr;

 private:
  std::filesystem::path FPath;
  std::map<std::string, sqlite3_stmt*> FStatements;
};

// One database of each side per row count, made when first used.
struct TSides {
  std::unique_ptr<TEngine> Engine;
  std::unique_ptr<TSqlite> Lite;
};
std::map<int32_t, TSides>& AllSides() {
  static std::map<int32_t, TSides> All;
  return All;
}
TSides& Sides(int32_t Rows) {
  std::map<int32_t, TSides>& All = AllSides();
  TSides& S = All[Rows];
  if (!S.Engine) {
    All.clear();  // the previous size's files go before the next is filled
    TSides& Fresh = All[Rows];
    Fresh.Engine = std::make_unique<TEngine>(Rows);
    Fresh.Lite = std::make_unique<TSqlite>(Rows);
    return Fresh;
  }
  return S;
}

// ---- The work

void SetIntParam(TCvxStatement& S, const std::u16string& Name, int64_t Value) {
  const std::u16string Text = Utf8ToUtf16(std::to_string(Value));
  S.SetParamValue(Name, Text.c_str(), 0);
}

struct TTexts {
  std::vector<std::string> Narrow;
  std::vector<std::u16string> Wide;
};
// The memo texts, made outside the timed work in the form each side takes.
const TTexts& Memos(int32_t Rows) {
  static std::map<int32_t, TTexts> All;
  TTexts& T = All[Rows];
  if (T.Narrow.empty())
    for (int32_t I = 0; I < Rows; ++I) {
      T.Narrow.push_back(Memo(I));
      T.Wide.push_back(Utf8ToUtf16(T.Narrow.back()));
    }
  return T;
}

void BM_Insert(benchmark::State& State, int32_t N, bool OnEngine) {
  const TTexts& Texts = Memos(N);
  TSides& Db = Sides(N);
  for (auto _ : State) {
    const auto Start = std::chrono::steady_clock::now();
    if (OnEngine) {
      TCvxStatement& S = Db.Engine->Prepare(u"INSERT INTO joke VALUES (:id, :tip, :text, :rating)",
                                            {{u"id", ctLongInt}, {u"tip", ctString}, {u"text", ctMemo},
                                             {u"rating", ctLongInt}});
      Db.Engine->Begin();
      for (int32_t I = 0; I < N; ++I) {
        SetIntParam(S, u"id", I);
        const std::u16string T = Utf8ToUtf16(Tip(I));
        S.SetParamValue(u"tip", T.c_str(), 0);
        S.SetParamValue(u"text", Texts.Wide[static_cast<size_t>(I)].c_str(), 0);
        SetIntParam(S, u"rating", Rating(I));
        if (S.Execute() != 1) throw std::runtime_error("insert");
      }
      Db.Engine->Commit();
    } else {
      sqlite3_stmt* S = Db.Lite->Prepare("INSERT INTO joke VALUES (?, ?, ?, ?)");
      Db.Lite->Exec("BEGIN");
      for (int32_t I = 0; I < N; ++I) {
        const std::string T = Tip(I);
        const std::string& M = Texts.Narrow[static_cast<size_t>(I)];
        sqlite3_bind_int(S, 1, I);
        sqlite3_bind_text(S, 2, T.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(S, 3, M.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(S, 4, Rating(I));
        sqlite3_step(S);
        sqlite3_reset(S);
      }
      Db.Lite->Exec("COMMIT");
    }
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    Report(State, N, "bulk INSERT in one transaction", OnEngine, N, Seconds);
  }
}

// A statement run Count times with the parameter v (when it has one) from
// NextValue; a writing statement runs inside one synced transaction.
template <typename Next>
void Repeat(benchmark::State& State, int32_t N, const std::string& Work, bool OnEngine, bool Writes,
            const std::u16string& EngineSql, const std::string& LiteSql, int32_t Count, Next NextValue) {
  TSides& Db = Sides(N);
  const bool HasParameter = EngineSql.find(u":v") != std::u16string::npos;
  TCvxStatement* S = nullptr;
  sqlite3_stmt* L = nullptr;
  if (OnEngine)
    S = &Db.Engine->Prepare(EngineSql, HasParameter ? TParams{{u"v", ctLongInt}} : TParams{});
  else
    L = Db.Lite->Prepare(LiteSql);
  for (auto _ : State) {
    const auto Start = std::chrono::steady_clock::now();
    // A reader of SQLite keeps one read transaction over its queries, as the
    // engine keeps its files open; otherwise every statement opens one.
    if (OnEngine) {
      if (Writes) Db.Engine->Begin();
    } else {
      Db.Lite->Exec("BEGIN");
    }
    for (int32_t I = 0; I < Count; ++I) {
      const int64_t V = NextValue(I);
      if (OnEngine) {
        if (HasParameter) SetIntParam(*S, u"v", V);
        if (Writes) {
          if (S->Execute() < 0) throw std::runtime_error(Work);
        } else {
          benchmark::DoNotOptimize(Db.Engine->Fetch(*S));
        }
      } else {
        if (HasParameter) sqlite3_bind_int64(L, 1, V);
        benchmark::DoNotOptimize(Db.Lite->Fetch(L));
      }
    }
    if (OnEngine) {
      if (Writes) Db.Engine->Commit();
    } else {
      Db.Lite->Exec("COMMIT");
    }
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    Report(State, N, Work, OnEngine, Count, Seconds);
  }
}

struct TWork {
  const char* Name;
  bool Writes;
  const char16_t* EngineSql;
  const char* LiteSql;
  int32_t Count;                          // executions
  int64_t (*Value)(int32_t I, int32_t N);  // the parameter of execution I
};

int32_t ReadRepeat() {
  const char* Text = std::getenv("CVX_BENCH_REPEAT");
  return Text ? std::max(1, std::atoi(Text)) : 1;
}

int64_t RandomKey(int32_t I, int32_t N) { return (static_cast<int64_t>(I) * 7919) % N; }
// A range of up to 1000 rows from a start below N - 1000 (from 0 on tables that small).
int64_t RangeStart(int32_t I, int32_t N) { return RandomKey(I, std::max(1, N - 1000)); }
int64_t None(int32_t, int32_t) { return 0; }

// The work after the bulk INSERT, in the order run. The UPDATE and the DELETE
// each change 1% of the rows with one statement in one transaction.
const TWork kWorks[] = {
    {"point SELECT by key", false, u"SELECT ID, TIP FROM joke WHERE ID = :v", "SELECT ID, TIP FROM joke WHERE ID = ?",
     2000, RandomKey},
    {"range SELECT of 100 rows", false, u"SELECT ID, TIP FROM joke WHERE ID >= :v AND ID < :v + 100",
     "SELECT ID, TIP FROM joke WHERE ID >= ?1 AND ID < ?1 + 100", 200, RangeStart},
    {"GROUP BY category with COUNT", false, u"SELECT TIP, COUNT(TIP) FROM joke WHERE TIP > '' GROUP BY TIP",
     "SELECT TIP, COUNT(TIP) FROM joke WHERE TIP > '' GROUP BY TIP", 5, None},
    {"join of 1000 rows with the categories", false,
     u"SELECT j.ID, t.LABEL FROM joke j INNER JOIN tips t ON j.TIP = t.TIP WHERE j.ID >= :v AND j.ID < :v + 1000",
     "SELECT j.ID, t.LABEL FROM joke j INNER JOIN tips t ON j.TIP = t.TIP WHERE j.ID >= ?1 AND j.ID < ?1 + 1000", 10,
     RangeStart},
    {"LIKE '%word%' over the memo", false, u"SELECT ID FROM joke WHERE TEXT LIKE '%qxzj%'",
     "SELECT ID FROM joke WHERE TEXT LIKE '%qxzj%'", 3, None},
    {"top 20 by the unindexed rating", false, u"SELECT TOP 20 ID, RATING FROM joke ORDER BY RATING DESC",
     "SELECT ID, RATING FROM joke ORDER BY RATING DESC LIMIT 20", 3, None},
    {"UPDATE of 1% (one statement)", true, u"UPDATE joke SET RATING = RATING + 1 WHERE ID >= :v AND ID < :v + %",
     "UPDATE joke SET RATING = RATING + 1 WHERE ID >= ?1 AND ID < ?1 + %", 1, RandomKey},
    {"DELETE of 1% (one statement)", true, u"DELETE FROM joke WHERE ID >= :v AND ID < :v + %",
     "DELETE FROM joke WHERE ID >= ?1 AND ID < ?1 + %", 1, RangeStart},
};

// The works after the bulk INSERT: all of them in their order, or those
// CVX_BENCH_WORKS names; empty for a name no work has.
std::vector<const TWork*> WorksToRun() {
  std::vector<const TWork*> Works;
  const char* Names = std::getenv("CVX_BENCH_WORKS");
  if (!Names) {
    for (const TWork& W : kWorks) Works.push_back(&W);
    return Works;
  }
  std::string List(Names);
  for (size_t Start = 0; Start <= List.size();) {
    const size_t End = std::min(List.find(',', Start), List.size());
    const std::string Word = List.substr(Start, End - Start);
    const auto It = std::find_if(std::begin(kWorks), std::end(kWorks), [&](const TWork& W) {
      const std::string Name(W.Name);
      return Name.substr(0, Name.find(' ')) == Word;
    });
    if (It == std::end(kWorks)) {
      std::fprintf(stderr, "CVX_BENCH_WORKS: no work named %s\n", Word.c_str());
      return {};
    }
    Works.push_back(&*It);
    Start = End + 1;
  }
  return Works;
}

// The statement text with % replaced by 1% of the rows.
template <typename TText>
TText WithPercent(TText Sql, int32_t N) {
  if (Sql.back() != '%') return Sql;
  const std::string Count = std::to_string(N / 100);
  return Sql.substr(0, Sql.size() - 1) + TText(Count.begin(), Count.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* General = std::getenv("CVX_BENCH_GENERAL_COMPARE"); General && *General == '1')
    SetFastComparisons(false);
  const std::vector<const TWork*> Works = WorksToRun();
  if (Works.empty()) return 1;
  const char* LiteFirst = std::getenv("CVX_BENCH_SQLITE_FIRST");
  const std::array<bool, 2> Sides =
      LiteFirst && *LiteFirst == '1' ? std::array<bool, 2>{false, true} : std::array<bool, 2>{true, false};
  for (int32_t N : RowCounts()) {
    const auto Name = [&](const std::string& Work, bool OnEngine) {
      return Work + "/" + std::to_string(N) + "/" + (OnEngine ? "engine" : "sqlite");
    };
    for (bool OnEngine : Sides)
      benchmark::RegisterBenchmark(Name("Insert", OnEngine).c_str(), BM_Insert, N, OnEngine)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    for (const TWork* Work : Works)
      for (bool OnEngine : Sides)
        benchmark::RegisterBenchmark(Name(Work->Name, OnEngine).c_str(),
                                     [W = *Work, N, OnEngine](benchmark::State& State) {
                                       Repeat(State, N, W.Name, OnEngine, W.Writes,
                                              WithPercent(std::u16string(W.EngineSql), N),
                                              WithPercent(std::string(W.LiteSql), N),
                                              W.Writes ? W.Count : W.Count * ReadRepeat(),
                                              [&](int32_t I) { return W.Value(I, N); });
                                     })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  AllSides().clear();  // before the engine's session list goes at exit
  std::printf("\n%-40s %8s %12s %12s %8s\n", "work", "rows", "engine ms", "sqlite ms", "ratio");
  for (const TMeasure& M : Measures()) {
    const double E = M.Seconds[0], L = M.Seconds[1];
    std::printf("%-40s %8d %12.2f %12.2f %8.2f\n", M.Work.c_str(), M.Rows, E * 1e3, L * 1e3,
                E > 0 && L > 0 ? E / L : 0.0);
  }
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}
