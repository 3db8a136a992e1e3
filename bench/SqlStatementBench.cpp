// SQL statements on this engine and on SQLite over the same work: a table
// like the joke table (integer key, a category text of 29 values, a memo of
// 200 to 2000 characters) filled through a prepared INSERT with parameters,
// then point and range SELECTs through an index, a grouped count, a join on
// an indexed key, and an UPDATE and a DELETE of a tenth of the rows. Each
// benchmark reports operations per second; the summary prints both and the
// ratio. CVX_BENCH_ROWS sets the row count (100000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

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
#include "platform/rtl/Unicode.h"

namespace {

int32_t RowCount() {
  const char* Text = std::getenv("CVX_BENCH_ROWS");
  return Text ? std::max(100, std::atoi(Text)) : 100000;
}

std::string Memo(int32_t I) {
  std::mt19937 Random(static_cast<uint32_t>(I));
  const size_t Length = 200 + Random() % 1801;
  std::string Text(Length, ' ');
  for (char& C : Text) C = static_cast<char>('a' + Random() % 26);
  return Text;
}

std::string Tip(int32_t I) { return "tip" + std::to_string(I % 29); }

// Operations per second by benchmark and side, for the summary.
std::map<std::string, std::map<std::string, double>>& Rates() {
  static std::map<std::string, std::map<std::string, double>> R;
  return R;
}

void Report(benchmark::State& State, const std::string& Name, const std::string& Side, double Operations,
            double Seconds) {
  State.counters["ops/s"] = benchmark::Counter(Operations, benchmark::Counter::kIsRate);
  if (Seconds > 0) Rates()[Name][Side] = Operations / Seconds;
}

// ---- Engine

class TEngine {
 public:
  TEngine() : FPath(std::filesystem::temp_directory_path() / ("cvxsqlbench-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(FPath);
    std::filesystem::create_directories(FPath);
    RegisterSqlExpressionFactories();
    FHandle = SessionList().AddSession(std::make_unique<TCvxLocalSession>());
    Session()->Initialize(static_cast<uint16_t>(FHandle));
    const std::u16string Location = Utf8ToUtf16((FPath / "db").string());
    Session()->CreateDatabase(CvxServices::dbtDbDirectory, Location, tmlUnmanaged, temNone, u"");
    Session()->Catalog()->SetLocation(Location);
    if (Session()->OpenDb() != 0) throw std::runtime_error("open");
    Run(u"CREATE TABLE joke (ID INTEGER, TIP VARCHAR(30), TEXT LONGVARCHAR)");
    Run(u"CREATE INDEX joke_id ON joke (ID)");
    Run(u"CREATE INDEX joke_tip ON joke (TIP)");
    Run(u"CREATE TABLE tips (TIP VARCHAR(30), LABEL VARCHAR(30))");
    Run(u"CREATE INDEX tips_tip ON tips (TIP)");
    for (int32_t I = 0; I < 29; ++I)
      Run(Utf8ToUtf16("INSERT INTO tips VALUES ('" + Tip(I) + "', 'label" + std::to_string(I) + "')"));
  }
  ~TEngine() {
    Session()->CloseDb();
    SessionList().DeleteSession(FHandle);
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  TCvxLocalSession* Session() const { return GetLocalSession(FHandle); }
  TCvxCatalog* Catalog() const { return Session()->Catalog(); }
  int32_t Run(const std::u16string& Sql) {
    TCvxStatement S(Catalog());
    S.RequestedCursorType = tctStatic;
    if (S.SetText(Sql) < 0 || S.Prepare() < 0) throw std::runtime_error(Utf16ToUtf8(Sql));
    return S.Execute();
  }
  std::unique_ptr<TCvxStatement> Prepare(const std::u16string& Sql,
                                         const std::vector<std::pair<std::u16string, int8_t>>& Parameters) {
    auto S = std::make_unique<TCvxStatement>(Catalog());
    S->RequestedCursorType = tctStatic;
    if (S->SetText(Sql) < 0) throw std::runtime_error(Utf16ToUtf8(Sql));
    for (const auto& [Name, Type] : Parameters) S->AddParameter(Name, Type, 0);
    if (S->Prepare() < 0) throw std::runtime_error(Utf16ToUtf8(Sql) + ": " + Utf16ToUtf8(Catalog()->Services()->LastErrorMsg()));
    return S;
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
};

TEngine& Engine() {
  static TEngine E;
  return E;
}

// ---- SQLite

class TSqlite {
 public:
  TSqlite() {
    FPath = std::filesystem::temp_directory_path() / ("cvxsqlbench-" + std::to_string(::getpid()) + ".sqlite");
    std::filesystem::remove(FPath);
    sqlite3_open(FPath.string().c_str(), &Db);
    Exec("CREATE TABLE joke (ID INTEGER, TIP VARCHAR(30), TEXT TEXT)");
    Exec("CREATE INDEX joke_id ON joke (ID)");
    Exec("CREATE INDEX joke_tip ON joke (TIP)");
    Exec("CREATE TABLE tips (TIP VARCHAR(30), LABEL VARCHAR(30))");
    Exec("CREATE INDEX tips_tip ON tips (TIP)");
    for (int32_t I = 0; I < 29; ++I) Exec("INSERT INTO tips VALUES ('" + Tip(I) + "', 'label" + std::to_string(I) + "')");
  }
  ~TSqlite() {
    sqlite3_close(Db);
    std::filesystem::remove(FPath);
  }
  void Exec(const std::string& Sql) { sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, nullptr); }
  sqlite3_stmt* Prepare(const std::string& Sql) {
    sqlite3_stmt* S = nullptr;
    sqlite3_prepare_v2(Db, Sql.c_str(), -1, &S, nullptr);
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
};

TSqlite& Lite() {
  static TSqlite L;
  return L;
}

// ---- The work

void SetIntParam(TCvxStatement& S, const std::u16string& Name, int64_t Value) {
  const std::u16string Text = Utf8ToUtf16(std::to_string(Value));
  S.SetParamValue(Name, Text.c_str(), 0);
}

// The memo texts, made once outside the timed work.
const std::vector<std::string>& Memos() {
  static const std::vector<std::string> Texts = [] {
    std::vector<std::string> T;
    for (int32_t I = 0; I < RowCount(); ++I) T.push_back(Memo(I));
    return T;
  }();
  return Texts;
}

// The same texts as the engine's statement takes them, also made before the
// timed work, so neither side converts its input inside it.
const std::vector<std::u16string>& WideMemos() {
  static const std::vector<std::u16string> Texts = [] {
    std::vector<std::u16string> T;
    for (const std::string& M : Memos()) T.push_back(Utf8ToUtf16(M));
    return T;
  }();
  return Texts;
}

void BM_Insert(benchmark::State& State, bool OnEngine) {
  const int32_t N = RowCount();
  const std::vector<std::string>& Texts = Memos();
  static const std::vector<std::u16string> NoTexts;
  const std::vector<std::u16string>& WideTexts = OnEngine ? WideMemos() : NoTexts;
  for (auto _ : State) {
    const auto Start = std::chrono::steady_clock::now();
    if (OnEngine) {
      auto S = Engine().Prepare(u"INSERT INTO joke VALUES (:id, :tip, :text)",
                                {{u"id", ctLongInt}, {u"tip", ctString}, {u"text", ctMemo}});
      for (int32_t I = 0; I < N; ++I) {
        SetIntParam(*S, u"id", I);
        const std::u16string T = Utf8ToUtf16(Tip(I));
        S->SetParamValue(u"tip", T.c_str(), 0);
        S->SetParamValue(u"text", WideTexts[static_cast<size_t>(I)].c_str(), 0);
        if (S->Execute() != 1) throw std::runtime_error("insert");
      }
    } else {
      sqlite3_stmt* S = Lite().Prepare("INSERT INTO joke VALUES (?, ?, ?)");
      Lite().Exec("BEGIN");
      for (int32_t I = 0; I < N; ++I) {
        const std::string T = Tip(I);
        const std::string& M = Texts[static_cast<size_t>(I)];
        sqlite3_bind_int(S, 1, I);
        sqlite3_bind_text(S, 2, T.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(S, 3, M.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(S);
        sqlite3_reset(S);
      }
      Lite().Exec("COMMIT");
      sqlite3_finalize(S);
    }
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    Report(State, "bulk INSERT (rows)", OnEngine ? "engine" : "sqlite", N, Seconds);
  }
}

// A statement run Count times with a parameter from Next.
template <typename Next>
void Repeat(benchmark::State& State, const std::string& Name, bool OnEngine, const std::u16string& EngineSql,
            const std::string& LiteSql, int32_t Count, Next NextValue) {
  std::unique_ptr<TCvxStatement> S;
  sqlite3_stmt* L = nullptr;
  if (OnEngine)
    S = Engine().Prepare(EngineSql, EngineSql.find(u":v") != std::u16string::npos
                                        ? std::vector<std::pair<std::u16string, int8_t>>{{u"v", ctLongInt}}
                                        : std::vector<std::pair<std::u16string, int8_t>>{});
  else
    L = Lite().Prepare(LiteSql);
  for (auto _ : State) {
    const auto Start = std::chrono::steady_clock::now();
    // A reader of SQLite keeps one read transaction over its queries, as the
    // engine keeps its files open; otherwise every statement opens one.
    if (!OnEngine) Lite().Exec("BEGIN");
    for (int32_t I = 0; I < Count; ++I) {
      const int64_t V = NextValue(I);
      if (OnEngine) {
        if (S->Parameters->Count() > 0) SetIntParam(*S, u"v", V);
        benchmark::DoNotOptimize(Engine().Fetch(*S));
      } else {
        if (LiteSql.find('?') != std::string::npos) sqlite3_bind_int64(L, 1, V);
        benchmark::DoNotOptimize(Lite().Fetch(L));
      }
    }
    if (!OnEngine) Lite().Exec("COMMIT");
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    Report(State, Name, OnEngine ? "engine" : "sqlite", Count, Seconds);
  }
  if (L) sqlite3_finalize(L);
}

int64_t RandomKey(int32_t I) { return (static_cast<int64_t>(I) * 7919) % RowCount(); }

void BM_PointSelect(benchmark::State& State, bool OnEngine) {
  Repeat(State, "point SELECT by key", OnEngine, u"SELECT ID, TIP FROM joke WHERE ID = :v",
         "SELECT ID, TIP FROM joke WHERE ID = ?", 1000, RandomKey);
}

void BM_RangeSelect(benchmark::State& State, bool OnEngine) {
  Repeat(State, "range SELECT of 100 rows", OnEngine, u"SELECT ID, TIP FROM joke WHERE ID >= :v AND ID < :v + 100",
         "SELECT ID, TIP FROM joke WHERE ID >= ?1 AND ID < ?1 + 100", 100, RandomKey);
}

void BM_GroupBy(benchmark::State& State, bool OnEngine) {
  Repeat(State, "GROUP BY TIP", OnEngine, u"SELECT TIP, COUNT(*) FROM joke GROUP BY TIP",
         "SELECT TIP, COUNT(*) FROM joke GROUP BY TIP", 3, [](int32_t) { return 0; });
}

void BM_Join(benchmark::State& State, bool OnEngine) {
  Repeat(State, "join of 1000 rows on an indexed key", OnEngine,
         u"SELECT j.ID, t.LABEL FROM joke j INNER JOIN tips t ON j.TIP = t.TIP WHERE j.ID >= :v AND j.ID < :v + 1000",
         "SELECT j.ID, t.LABEL FROM joke j INNER JOIN tips t ON j.TIP = t.TIP WHERE j.ID >= ?1 AND j.ID < ?1 + 1000",
         10, RandomKey);
}

void BM_Change(benchmark::State& State, bool OnEngine, bool Delete) {
  const int32_t Tenth = RowCount() / 10;
  const std::string Where = " WHERE ID < " + std::to_string(Tenth);
  const std::string Sql = Delete ? "DELETE FROM joke" + Where : "UPDATE joke SET TIP = 'changed'" + Where;
  for (auto _ : State) {
    const auto Start = std::chrono::steady_clock::now();
    if (OnEngine) {
      if (Engine().Run(Utf8ToUtf16(Sql)) != Tenth) throw std::runtime_error(Sql);
    } else {
      Lite().Exec(Sql);
    }
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    Report(State, Delete ? "DELETE of 10% (rows)" : "UPDATE of 10% (rows)", OnEngine ? "engine" : "sqlite", Tenth,
           Seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (bool OnEngine : {true, false}) {
    const char* Side = OnEngine ? "engine" : "sqlite";
    const auto Name = [&](const char* Work) { return std::string(Work) + "/" + Side; };
    benchmark::RegisterBenchmark(Name("Insert").c_str(), BM_Insert, OnEngine)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark(Name("PointSelect").c_str(), BM_PointSelect, OnEngine)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark(Name("RangeSelect").c_str(), BM_RangeSelect, OnEngine)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark(Name("GroupBy").c_str(), BM_GroupBy, OnEngine)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark(Name("Join").c_str(), BM_Join, OnEngine)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark(Name("Update").c_str(), BM_Change, OnEngine, false)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark(Name("Delete").c_str(), BM_Change, OnEngine, true)->Iterations(1)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-40s %14s %14s %10s\n", "work", "engine ops/s", "sqlite ops/s", "ratio");
  for (const auto& [Work, Sides] : Rates()) {
    const double E = Sides.count("engine") ? Sides.at("engine") : 0, L = Sides.count("sqlite") ? Sides.at("sqlite") : 0;
    std::printf("%-40s %14.1f %14.1f %10.3f\n", Work.c_str(), E, L, L > 0 ? E / L : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
