// The joke program on a generated database of 100,000 jokes in all 29
// categories, offscreen: from start to the main window shown with the
// joke count, the browse window shown on its first joke, a random draw of
// 500 copied into the selection table, and the statistics window shown.
// The goal for each is 300 ms; the counters report the time as a ratio of
// it. CVX_BENCH_SMALL=1 generates a tenth of the jokes.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>

#include "app/AdService.h"
#include "app/JokeTables.h"
#include "app/RandomSelection.h"
#include "app/SampleJokes.h"
#include "app/Unit1.h"
#include "app/Unit5.h"
#include "app/Unit9.h"
#include "testing/TempFolder.h"

namespace {

constexpr double kGoalMs = 300;

int32_t JokeCount() { return std::getenv("CVX_BENCH_SMALL") ? 10000 : 100000; }

// The database, generated once from the sample jokes, and the current folder.
struct TBenchDatabase {
  TBenchDatabase() {
    TCvxDatabase database;
    database.SetDatabaseName(u"BenchJokes");
    database.SetLocation(Folder.Dir());
    database.Open();
    EnsureJokeTables(database);
    TCvxTable table;
    SetUpJokeTable(table, database.DatabaseName(), JOKE_TABLE);
    table.Open();
    const auto samples = SampleJokes();
    for (int32_t i = 0; i < JokeCount(); ++i) {
      const auto& [tip, text] = samples[static_cast<size_t>(i) % samples.size()];
      AppendJoke(table, tip, text + " (" + QString::number(i) + ")");
    }
    table.Close();
    database.Close();
    QDir::setCurrent(QString::fromStdString(Folder.Str()));
  }
  TTempFolder Folder{"mirthelbench"};
};

TBenchDatabase& Database() {
  static TBenchDatabase database;
  return database;
}

// The main window of the program, shown, as a fresh start makes it.
std::unique_ptr<TForm1> Started() {
  auto form = std::make_unique<TForm1>(TAdSettings{});
  form->show();
  QApplication::processEvents();
  return form;
}

void Report(benchmark::State& State, double TotalMs) {
  State.counters["ms"] = benchmark::Counter(TotalMs, benchmark::Counter::kAvgIterations);
  State.counters["of_goal"] = benchmark::Counter(TotalMs / kGoalMs, benchmark::Counter::kAvgIterations);
}

template <class F>
double TimedMs(F&& Body) {
  const auto start = std::chrono::steady_clock::now();
  Body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_StartToMainWindowWithCount(benchmark::State& State) {
  Database();
  double total = 0;
  for (auto _ : State) {
    std::unique_ptr<TForm1> form;
    total += TimedMs([&] {
      form = Started();
      benchmark::DoNotOptimize(form->Table1->RecordCount());
    });
    State.PauseTiming();
    form.reset();
    State.ResumeTiming();
  }
  Report(State, total);
}

void BM_BrowseWindowOnFirstJoke(benchmark::State& State) {
  Database();
  auto form = Started();
  double total = 0;
  for (auto _ : State) {
    total += TimedMs([&] {
      form->Form5()->show();
      QApplication::processEvents();
      benchmark::DoNotOptimize(form->Form5()->DBMemo1->toPlainText());
    });
    form->Form5()->hide();
  }
  Report(State, total);
}

void BM_RandomDrawOf500(benchmark::State& State) {
  Database();
  auto form = Started();
  std::mt19937 random(11);
  double total = 0, reading = 0;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    total += TimedMs([&] {
      const int32_t available = form->Table1->RecordCount();
      CopySelection(*form->Table1, *form->Table2, DrawPositions(random, MAX_SELECTION, available), [&](int32_t Done) {
        if (Done == 1)
          reading += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      });
    });
    State.PauseTiming();
    form->Table2->EmptyTable();
    State.ResumeTiming();
  }
  Report(State, total);
  State.counters["reading_ms"] = benchmark::Counter(reading, benchmark::Counter::kAvgIterations);
}

void BM_StatisticsWindow(benchmark::State& State) {
  Database();
  auto form = Started();
  double total = 0;
  for (auto _ : State) {
    total += TimedMs([&] {
      form->Form9()->show();
      QApplication::processEvents();
    });
    form->Form9()->hide();
  }
  Report(State, total);
}

BENCHMARK(BM_StartToMainWindowWithCount)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BrowseWindowOnFirstJoke)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RandomDrawOf500)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StatisticsWindow)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// The application lives in main, so that it ends before Qt's own statics.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
