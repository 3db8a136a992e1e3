// The random selection: the checks of the wanted number, positions drawn
// over the whole table, one walk for all picks, "Indul" that cannot start a
// second selection from the message loop, and a random view that never
// shows an earlier selection.
#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>

#include <set>

#include "AppTestSupport.h"
#include "app/JokeFilter.h"
#include "app/RandomSelection.h"
#include "app/Unit10.h"
#include "app/Unit11.h"
#include "testing/QtTestApp.h"

namespace {

TEST(RandomSelection, TheWantedNumberIsChecked) {
  struct {
    const char* Text;
    int32_t Available;
    const char* Warning;
  } cases[] = {
      {"", 600, "Nincs megadva a kívánt adatmennyiség !!!"},
      {"   ", 600, "Nincs megadva a kívánt adatmennyiség !!!"},
      {"0", 600, "Nem lehet nulla a kívánt adatmennyiség !!!"},
      {"000", 600, "Nem lehet nulla a kívánt adatmennyiség !!!"},
      {"501", 9000, "Max. 500 lehet a kívánt adatmennyiség !!!"},
      {"999", 9000, "Max. 500 lehet a kívánt adatmennyiség !!!"},
      {"20", 30, "Nincs elég adatrekord !!!"},  // n + 10 jokes are too few
      {"19", 30, ""},                          // n + 11 are enough
      {"500", 511, ""},
      {" 7 ", 18, ""},
  };
  for (const auto& c : cases) {
    int32_t count = -1;
    EXPECT_EQ(CheckSelection(c.Text, c.Available, count), QString::fromUtf8(c.Warning)) << c.Text;
  }
}

TEST(RandomSelection, EveryPositionCanBeDrawnAndNoneTwice) {
  std::mt19937 random(42);
  std::set<int32_t> seen;
  for (int round = 0; round < 200; ++round) {
    const std::vector<int32_t> drawn = DrawPositions(random, 8, 19);
    EXPECT_EQ(std::set<int32_t>(drawn.begin(), drawn.end()).size(), 8u);
    for (int32_t p : drawn) {
      EXPECT_GE(p, 1);
      EXPECT_LE(p, 19);
    }
    seen.insert(drawn.begin(), drawn.end());
  }
  EXPECT_EQ(seen.size(), 19u);  // the last joke of the table included
}

// The jokes of the view, read through its table.
QStringList Shown(TDataSet& Table) {
  QStringList texts;
  for (Table.First(); !Table.Eof(); Table.Next()) texts << JokeText(Table);
  return texts;
}

TEST(RandomSelection, OneWalkVisitsEveryPickInTheOrderDrawnUnderAFilter) {
  TJokeList jokes;
  AddJokes(jokes, "Faviccek", 300);
  AddJokes(jokes, "Skót viccek", 100);
  TJokeProgram program(jokes);
  TCvxTable& table = program.Table1();
  TJokeFilter(table).SwitchOn("=", "Faviccek");
  ASSERT_EQ(table.RecordCount(), 300);
  // Count the records the walk reads: each that passes the condition is
  // also shown to a handler, which takes it.
  int32_t reads = 0;
  table.SetOnFilterRecord([&](TDataSet&, bool& Accept) {
    ++reads;
    Accept = true;
  });
  QStringList byPosition;
  for (table.First(); !table.Eof(); table.Next()) byPosition << JokeText(table);
  const std::vector<int32_t> positions{300, 1, 150, 299, 2, 77};
  reads = 0;
  std::vector<int32_t> progress;
  CopySelection(table, *program.Form->Table2, positions, [&](int32_t Done) { progress.push_back(Done); });
  EXPECT_GE(reads, 299);  // the walk reached the 300th joke
  EXPECT_LE(reads, 2 * 300);  // from the first record for every pick it would be about 1000
  QStringList expected;
  for (int32_t p : positions) expected << byPosition[p - 1];
  EXPECT_EQ(Shown(*program.Form->Table2), expected);
  EXPECT_EQ(progress, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(RandomSelection, WithoutAFilterThePicksAreReachedDirectlyInIndexOrder) {
  TJokeList jokes;
  AddJokes(jokes, "Skót viccek", 40);
  AddJokes(jokes, "Abszolút viccek", 40);
  AddJokes(jokes, "Faviccek", 40);
  TJokeProgram program(jokes);
  TCvxTable& table = program.Table1();
  QStringList byPosition;
  for (table.First(); !table.Eof(); table.Next()) byPosition << JokeText(table);
  ASSERT_EQ(byPosition.size(), 120);
  EXPECT_TRUE(byPosition[0].startsWith("Abszolút"));
  const std::vector<int32_t> positions{120, 1, 41, 80, 81, 3, 119};
  CopySelection(table, *program.Form->Table2, positions, {});
  QStringList expected;
  for (int32_t p : positions) expected << byPosition[p - 1];
  EXPECT_EQ(Shown(*program.Form->Table2), expected);
}

TEST(RandomSelection, IndulRunsOnceAtATimeAndTheViewNeverShowsAnEarlierSelection) {
  TJokeList jokes;
  AddJokes(jokes, "Faviccek", 30);
  TJokeProgram program(jokes);
  TForm11& form = *program.Form->Form11();
  TForm10& view = *program.Form->Form10();
  EXPECT_EQ(form.windowTitle(), " Viccek száma:");
  EXPECT_EQ(form.BitBtn1->text(), "Indul");
  EXPECT_EQ(form.BitBtn1->statusTip(), "Véletlenszerű adatmegjelenítés indítása !");
  EXPECT_EQ(form.Label1->text(), "Kívánt adatmennyiség");
  EXPECT_EQ(view.windowTitle(), " Adatok áttekintése:");
  EXPECT_EQ(view.Label1->text(), "Kiválasztott rekordok száma");
  form.show();
  form.MaskEdit1->setFocus();
  form.MaskEdit1->home(false);
  QTest::keyClicks(form.MaskEdit1, "4x275");  // three digits at most, nothing else
  EXPECT_EQ(form.MaskEdit1->text(), "427");

  // While a selection runs, a timer presses "Indul" again at every turn of
  // the message loop; the view is read and closed as soon as it shows.
  int presses = 0, enabledWhileRunning = 0;
  std::vector<QStringList> views;
  QTimer pressAgain;
  pressAgain.setInterval(0);
  QObject::connect(&pressAgain, &QTimer::timeout, [&] {
    if (view.isVisible()) {
      views.push_back(Shown(*program.Form->Table2));
      EXPECT_EQ(view.Label2->text(), "19");
      view.close();
      return;
    }
    ++presses;
    if (form.BitBtn1->isEnabled()) ++enabledWhileRunning;
    form.BitBtn1Click();
  });
  for (int round = 0; round < 2; ++round) {
    form.MaskEdit1->setText("19");
    pressAgain.start();
    form.BitBtn1->click();
    pressAgain.stop();
    EXPECT_EQ(program.Form->Table2->RecordCount(), 0);  // emptied when the view closed
  }
  EXPECT_TRUE(form.BitBtn1->isEnabled());
  EXPECT_GT(presses, 10);
  EXPECT_EQ(enabledWhileRunning, 0);
  ASSERT_EQ(views.size(), 2u);
  for (const QStringList& shown : views) {
    EXPECT_EQ(shown.size(), 19);
    EXPECT_EQ(QSet<QString>(shown.begin(), shown.end()).size(), 19);
  }
  EXPECT_TRUE(program.Boxes.Shown.isEmpty()) << program.Boxes.Shown.join("; ").toStdString();

  form.MaskEdit1->setText("20");  // 30 jokes are too few for 20
  form.BitBtn1->click();
  EXPECT_EQ(program.Boxes.Shown, QStringList("Figyelem: Nincs elég adatrekord !!!"));
  EXPECT_EQ(program.Form->Table2->RecordCount(), 0);
}

TEST(RandomSelection, FiveHundredOfFiveHundredElevenJokes) {
  TJokeList jokes;
  AddJokes(jokes, "Faviccek", 300);
  AddJokes(jokes, "Vallás viccek", 211);
  TJokeProgram program(jokes);
  TForm11& form = *program.Form->Form11();
  TForm10& view = *program.Form->Form10();
  form.show();
  QStringList shown;
  QString count;
  QTimer closer;
  closer.setInterval(10);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (!view.isVisible()) return;
    count = view.Label2->text();
    shown = Shown(*program.Form->Table2);
    view.close();
  });
  closer.start();
  form.MaskEdit1->setText("500");
  form.BitBtn1->click();
  EXPECT_EQ(count, "500");
  EXPECT_EQ(QSet<QString>(shown.begin(), shown.end()).size(), 500);
  EXPECT_EQ(form.ProgressBar1->value(), 500);
  EXPECT_TRUE(program.Boxes.Shown.isEmpty()) << program.Boxes.Shown.join("; ").toStdString();
}

TEST(RandomSelection, TheSelectionSeesOnlyTheFilteredJokes) {
  TJokeList jokes;
  AddJokes(jokes, "Faviccek", 40);
  AddJokes(jokes, "Skót viccek", 40);
  TJokeProgram program(jokes);
  TJokeFilter(program.Table1()).SwitchOn("=", "Skót viccek");
  std::mt19937 random(7);
  CopySelection(program.Table1(), *program.Form->Table2, DrawPositions(random, 25, 40), {});
  TCvxTable& selection = *program.Form->Table2;
  int32_t count = 0;
  for (selection.First(); !selection.Eof(); selection.Next(), ++count) EXPECT_EQ(JokeTip(selection), "Skót viccek");
  EXPECT_EQ(count, 25);
}

}  // namespace
