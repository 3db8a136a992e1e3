// The joke program on a generated database of 100,000 jokes in all 29
// categories, offscreen: from start to the main window shown with the
// joke count, the browse window until it has painted its first joke, a click
// on the random draw of 500 until the random view has painted, and the
// statistics window until it has painted.
// The goal for each is 300 ms; the counters report the time as a ratio of
// it. CVX_BENCH_SMALL=1 generates a tenth of the jokes.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>

#include "app/AdService.h"
#include "app/JokeTables.h"
#include "app/RandomSelection.h"
#include "app/SampleJokes.h"
#include "app/Unit1.h"
#include "app/Unit10.h"
#include "app/Unit11.h"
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
    database.StartTransaction();
    for (int32_t i = 0; i < JokeCount(); ++i) {
      const auto& [tip, text] = samples[static_cast<size_t>(i) % samples.size()];
      AppendJoke(table, tip, text + " (" + QString::number(i) + ")");
    }
    database.Commit();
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

// Notes when Window has painted itself and its controls: a paint of the
// window itself, and then the end of the event that delivered it, in which
// the toolkit paints the window's controls too.
class TPaintClock : public QObject {
 public:
  using TClock = std::chrono::steady_clock;
  explicit TPaintClock(QWidget& Window, std::function<void()> Painted = {})
      : FWindow(Window), FPainted(std::move(Painted)) {
    FWindow.installEventFilter(this);
  }
  ~TPaintClock() override { FWindow.removeEventFilter(this); }

  // Milliseconds from Start until the window had painted; processes events
  // until then (at most 10 s).
  double MsSince(TClock::time_point Start) {
    const auto deadline = TClock::now() + std::chrono::seconds(10);
    while (!FDone && TClock::now() < deadline) QApplication::processEvents(QEventLoop::AllEvents, 5);
    return std::chrono::duration<double, std::milli>(FAt - Start).count();
  }

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Watched == &FWindow && Event->type() == QEvent::Paint && !FSeen) {
      FSeen = true;
      QTimer::singleShot(0, this, [this] {
        FAt = TClock::now();
        FDone = true;
        if (FPainted) FPainted();
      });
    }
    return false;
  }

 private:
  QWidget& FWindow;
  std::function<void()> FPainted;
  bool FSeen = false, FDone = false;
  TClock::time_point FAt;
};

// From the call of Show until Window has painted.
double MsUntilPainted(QWidget& Window, const std::function<void()>& Show) {
  TPaintClock clock(Window);
  const auto start = TPaintClock::TClock::now();
  Show();
  return clock.MsSince(start);
}

void BM_BrowseWindowOnFirstJoke(benchmark::State& State) {
  Database();
  auto form = Started();
  double total = 0;
  for (auto _ : State) {
    total += MsUntilPainted(*form->Form5(), [&] { form->Form5()->show(); });
    benchmark::DoNotOptimize(form->Form5()->DBMemo1->toPlainText());
    form->Form5()->hide();
  }
  Report(State, total);
}

// A click on "Indul" with 500 in the edit, until the random view window has
// painted the first drawn joke; the view is closed then, which empties the
// selection table again.
void BM_RandomDrawOf500(benchmark::State& State) {
  Database();
  auto form = Started();
  TForm11& setup = *form->Form11();
  TForm10& view = *form->Form10();
  setup.show();
  QApplication::processEvents();
  double total = 0;
  for (auto _ : State) {
    setup.MaskEdit1->setText(QString::number(MAX_SELECTION));
    TPaintClock clock(view, [&] { view.reject(); });
    const auto start = TPaintClock::TClock::now();
    setup.BitBtn1->click();
    total += clock.MsSince(start);
  }
  setup.hide();
  Report(State, total);
}

void BM_StatisticsWindow(benchmark::State& State) {
  Database();
  auto form = Started();
  double total = 0;
  for (auto _ : State) {
    total += MsUntilPainted(*form->Form9(), [&] { form->Form9()->show(); });
    form->Form9()->close();  // as "Befejezés" does, so the next show counts again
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
