// The maintenance, browse, filter and statistics windows over the main
// window's real tables, and the roads out of the program, offscreen.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include "AppTestSupport.h"
#include "app/AdWidgets.h"
#include "app/Unit11.h"
#include "app/Unit2.h"
#include "app/Unit5.h"
#include "app/Unit6.h"
#include "app/Unit7.h"
#include "app/Unit9.h"
#include "testing/MariaDbTestServer.h"
#include "testing/QtTestApp.h"

namespace {

// Nine jokes, stored in another order than the index gives: along the index they run Faviccek 1 to
// 4, Orvos viccek 1 and 2, Skót viccek 1 to 3. The tests below rely on that total and on the first
// and last joke.
TJokeList SomeJokes() {
  TJokeList jokes;
  AddJokes(jokes, "Skót viccek", 3);
  AddJokes(jokes, "Faviccek", 4);
  AddJokes(jokes, "Orvos viccek", 2);
  return jokes;
}

// Asks isHidden() rather than isVisible(), since a button of a window not yet shown is never
// visible, while isHidden() still tells whether the button itself was switched off.
QStringList NavigatorHints(const TDBNavigator& Navigator) {
  QStringList hints;
  for (int b = nbFirst; b <= nbRefresh; ++b)
    if (!Navigator.Button(static_cast<TNavigateBtn>(b))->isHidden())
      hints << Navigator.Button(static_cast<TNavigateBtn>(b))->toolTip();
  return hints;
}

// The modal window that Open shows, closed again at once.
QWidget* OpenedBy(const std::function<void()>& Open) {
  // Open blocks in the event loop of the modal window, so the closing has to be arranged
  // beforehand. The zero timer fires inside that loop, notes the active modal window and closes
  // it, which lets Open return. The variable captured by reference is still alive then, as this
  // function is waiting in Open.
  QWidget* opened = nullptr;
  QTimer::singleShot(0, [&] {
    opened = QApplication::activeModalWidget();
    if (opened != nullptr) opened->close();
  });
  Open();
  return opened;
}

TEST(JokeWindows, TheMenuOpensEachWindowModally) {
  TJokeProgram program(SomeJokes());
  TForm1& main = *program.Form;
  const std::pair<QAction*, QDialog*> items[] = {
      {main.Adatkarbantarts1, main.Form2()}, {main.Norml1, main.Form5()}, {main.Vletlenszer1, main.Form11()},
      {main.Szrs1, main.Form6()}, {main.Statisztika1, main.Form9()}, {main.Nvjegy1, main.Form7()},
  };
  for (const auto& [item, window] : items) {
    // The init-capture copies the pointer out of the structured binding, which a lambda cannot
    // capture by name before C++20.
    EXPECT_EQ(OpenedBy([item = item] { item->trigger(); }), window) << item->text().toStdString();
    EXPECT_FALSE(window->isVisible());
  }
  // The filter buttons of the maintenance and browse windows open the filter window.
  for (QToolButton* button : {main.Form2()->SpeedButton1, main.Form5()->SpeedButton1})
    EXPECT_EQ(OpenedBy([button] { button->click(); }), main.Form6());
  EXPECT_TRUE(program.Boxes.Shown.isEmpty()) << program.Boxes.Shown.join("; ").toStdString();
}

TEST(JokeWindows, MaintenanceChoosesACategoryPostsAndAsksOnceBeforeADelete) {
  TJokeProgram program(SomeJokes());
  TForm2& form = *program.Form->Form2();
  EXPECT_EQ(form.windowTitle(), " Adatok Karbantartása:");
  EXPECT_EQ(form.BitBtn1->text(), "Befejezés");
  EXPECT_EQ(form.BitBtn1->statusTip(), "Befejezés !");
  EXPECT_EQ(form.SpeedButton1->statusTip(), "Megjelenített adatok körének szűrése !");
  EXPECT_EQ(form.DBEdit1->toolTip(), "Típus választáshoz használja a jobb egérgombot");
  // Ten is the whole range from nbFirst to nbRefresh, so maintenance hides no button; the browse
  // window keeps only the four that move.
  EXPECT_EQ(NavigatorHints(*form.DBNavigator1).size(), 10);
  ASSERT_EQ(form.PopupMenu1->actions().size(), CATEGORY_COUNT);
  EXPECT_EQ(form.PopupMenu1->actions()[3]->text(), "Állatos viccek");
  EXPECT_EQ(form.PopupMenu1->actions()[3]->objectName(), "llatosviccek1");
  form.show();
  EXPECT_EQ(form.Label1->text(), "Tárolt rekordok száma");
  EXPECT_EQ(form.Label2->text(), "9");

  // A category chosen while inserting belongs to the new joke, which stays in insert state.
  form.DBNavigator1->BtnClick(nbInsert);
  form.PopupMenu1->actions()[9]->trigger();
  EXPECT_EQ(program.Table1().State(), dsInsert);
  EXPECT_EQ(form.DBEdit1->text(), "Faviccek");
  // Fills the text field directly, past the memo, so that the new joke has both its category and
  // its text when it is posted.
  program.Table1().FieldByName(FIELD_SZOV).SetAsString(u"Új vicc");
  form.hide();  // the count follows a post also while the window is hidden
  form.DBNavigator1->BtnClick(nbPost);
  EXPECT_EQ(form.Label2->text(), "10");
  // On a stored joke the choice puts the table into edit state.
  form.PopupMenu1->actions()[28]->trigger();
  EXPECT_EQ(program.Table1().State(), dsEdit);
  form.DBNavigator1->BtnClick(nbPost);
  EXPECT_EQ(JokeTip(program.Table1()), "Egyéb");

  // The recorder answers No until told otherwise, so the question is asked and the ten jokes stay.
  form.DBNavigator1->BtnClick(nbDelete);  // answered No
  EXPECT_EQ(program.Boxes.Asked, QStringList("Törlés jóváhagyás: Biztosan törölhető ?"));
  EXPECT_EQ(program.Table1().RecordCount(), 10);
  program.Boxes.Answer = true;
  form.DBNavigator1->BtnClick(nbDelete);
  // Two questions after two deletes: the navigator and the window do not both ask for the same
  // one.
  EXPECT_EQ(program.Boxes.Asked.size(), 2);
  EXPECT_EQ(program.Table1().RecordCount(), 9);
  EXPECT_EQ(form.Label2->text(), "9");
  EXPECT_TRUE(program.Boxes.Shown.isEmpty()) << program.Boxes.Shown.join("; ").toStdString();
}

TEST(JokeWindows, TypingIntoAJokeAnotherProgramEditsShowsTheErrorAndKeepsTheStoredText) {
  // The timeout is shortened before the window is shown, so that each refused keystroke below
  // waits only briefly for the lock of the other session.
  TJokeProgram program(SomeJokes(), {}, [](TForm1& Form) { Form.CvxDatabase1->LockingTimeout = 100; });
  TCvxDatabase other;
  other.SetDatabaseName(u"Other");
  other.SetLocation(program.Work.Folder.Dir());
  other.Open();
  TCvxTable editing;
  SetUpJokeTable(editing, other.DatabaseName(), JOKE_TABLE);
  // With the same index, the first record here is the joke the maintenance window shows first, so
  // both sessions meet on one record.
  editing.SetIndexName(JOKE_INDEX);
  editing.Open();
  editing.Edit();  // holds the first joke
  TForm2& form = *program.Form->Form2();
  form.show();
  ASSERT_EQ(form.DBEdit1->text(), "Faviccek");
  QTest::keyClick(form.DBEdit1, Qt::Key_X);
  // The key press tries to start an edit, which the lock refuses. That must give one box, leave
  // the table browsing and drop the typed letter, or the field would show text that is not stored.
  ASSERT_EQ(program.Boxes.Shown.size(), 1);
  EXPECT_EQ(program.Table1().State(), dsBrowse);
  EXPECT_EQ(form.DBEdit1->text(), "Faviccek");
  // The memo goes the same way as the edit field: a second box, and the stored text stays.
  QTest::keyClick(form.DBMemo1, Qt::Key_X);
  EXPECT_EQ(program.Boxes.Shown.size(), 2);
  EXPECT_EQ(form.DBMemo1->toPlainText(), "Faviccek 1");
  editing.Cancel();
  QTest::keyClick(form.DBEdit1, Qt::Key_X);  // free again: the typing starts an edit
  EXPECT_EQ(program.Table1().State(), dsEdit);
}

TEST(JokeWindows, TheBrowseBarFollowsTheNavigatorAndStaysInItsRange) {
  TJokeProgram program(SomeJokes());
  TForm5& form = *program.Form->Form5();
  EXPECT_EQ(form.windowTitle(), " Adatok áttekintése:");
  EXPECT_EQ(NavigatorHints(*form.DBNavigator1),
            QStringList({"Első rekord", "Előző rekord", "Következő rekord", "Utolsó rekord"}));
  EXPECT_EQ(form.SpeedButton1->statusTip(), "Megjelenített adatok szűrése !");
  EXPECT_EQ(form.AdBox->Timer1->interval(), 13000);
  // Leaves the shared table on its last joke, so the first joke seen below proves that showing the
  // window moves the table back to the start.
  program.Table1().Last();
  form.show();
  QApplication::processEvents();
  EXPECT_EQ(form.Label2->text(), "9");
  EXPECT_EQ(form.DBEdit1->text(), "Faviccek");  // category order, from the first joke
  EXPECT_TRUE(form.DBEdit1->isReadOnly());
  EXPECT_EQ(form.ProgressBar1->maximum(), 9);
  EXPECT_EQ(form.ProgressBar1->value(), 1);
  EXPECT_FALSE(form.AdBox->GroupBox1->isVisible());  // no advertisement server: the short window
  EXPECT_EQ(form.height(), 324);
  // The bar follows the button presses and is no record number. It starts at 1; Prior on the first
  // joke takes it to 0 though the joke stays, so Next brings it to 1 on the second joke. Last sets
  // it to 9, where a further Next leaves it, and First sets it to 1 again.
  struct {
    TNavigateBtn Button;
    int Bar;
    const char* Text;
  } steps[] = {{nbPrior, 0, "Faviccek 1"}, {nbNext, 1, "Faviccek 2"}, {nbLast, 9, "Skót viccek 3"},
               {nbNext, 9, "Skót viccek 3"}, {nbFirst, 1, "Faviccek 1"}};
  for (const auto& step : steps) {
    form.DBNavigator1->BtnClick(step.Button);
    EXPECT_EQ(form.ProgressBar1->value(), step.Bar) << step.Button;
    EXPECT_EQ(form.DBMemo1->toPlainText(), step.Text) << step.Button;
  }
}

TEST(JokeWindows, TheBrowseWindowGrowsForABoxAdvertisementAndCountsIt) {
  // The server is shared by the tests, so this one works in a database and with a user of its own.
  TMariaDbTestServer& server = TMariaDbTestServer::Shared();
  server.CreateAdvertisementDatabase("browse_test", "browse", "pw");
  server.Execute({
      "INSERT INTO browse_test.tbl_Hdetes_sum VALUES"
      " (7, '2000-01-01', '2099-12-31', '00:00', '23:59:59', 2, 1, 1, 1, 1, 1, 1, 1, 5, 0, 0)",
      "INSERT INTO browse_test.tbl_Hdetes (AZON, CIM, SZOVEG, SZOVEGMEGJELEN, LINK) VALUES"
      " (7, 'Böngésző doboz', 'Szöveg', 1, 'www.doboz.hu')",
  });
  TJokeProgram program(SomeJokes(), TAdSettings{server.Host(), server.Port(), "browse_test", "browse", "pw", ""});
  TForm5& form = *program.Form->Form5();
  form.show();
  // The advertisement arrives while events are processed, so the sizes can be checked only after
  // its title has appeared.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.AdBox->Label19->text() == "Böngésző doboz"; }, 30000));
  EXPECT_TRUE(form.AdBox->GroupBox1->isVisible());
  // The window is 152 pixels higher than the 324 it has without an advertisement.
  EXPECT_EQ(form.height(), 476);
  EXPECT_EQ(form.Panel2->height(), 407);
  EXPECT_EQ(form.DBEdit1->text(), "Faviccek");
  // The display is counted apart from the showing, so the counter is polled instead of read once.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return server.Value("SELECT MEGJELENITVE FROM browse_test.tbl_Hdetes_sum WHERE AZON = 7") == "1"; }, 10000));
}

TEST(JokeWindows, EnterMovesToTheNextField) {
  TJokeProgram program(SomeJokes());
  TForm6& form = *program.Form->Form6();
  form.show();
  // A widget gets the keyboard focus only in the active window, so the window is activated first
  // and the focus waited for before the key is sent.
  QApplication::setActiveWindow(&form);
  form.ComboBox1->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.ComboBox1->hasFocus(); }, 2000));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);  // the combo box's line edit
  EXPECT_TRUE(form.ComboBox2->hasFocus());
}

TEST(JokeWindows, TheFilterWindowNarrowsTheTableAndARefusedFilterKeepsTheView) {
  TJokeList jokes = SomeJokes();
  // Brings the total to ten and adds a category whose apostrophe must survive the way into the
  // filter text.
  AddJokes(jokes, "O'Brien viccek", 1);
  TJokeProgram program(jokes);
  TForm6& form = *program.Form->Form6();
  EXPECT_EQ(form.windowTitle(), " Megjelenítendő adatok szűrése:");
  EXPECT_EQ(form.BitBtn2->text(), "Beállít");
  EXPECT_EQ(form.BitBtn2->statusTip(), "Megadott szűrési feltétel beállítása !");
  EXPECT_EQ(form.ComboBox1->count(), 6);
  EXPECT_EQ(form.ComboBox1->itemText(5), "<>");
  EXPECT_EQ(form.ComboBox2->count(), CATEGORY_COUNT);
  EXPECT_EQ(form.ComboBox2->itemText(1), "Állatos viccek");
  form.show();
  EXPECT_EQ(form.Label2->text(), "Kikapcsolva");
  EXPECT_TRUE(form.RadioButton2->isChecked());

  // The cases build on each other. Of ten jokes "=" Faviccek leaves 4, even with blanks around the
  // name, and "<>" the other 6. The fourth case switches the filter off, so the refused one starts
  // from the full view. Boxes is the running total, not the number per case.
  struct {
    const char* Operator;
    const char* Category;
    bool On;
    const char* State;
    int32_t Count;
    int Boxes;
  } cases[] = {
      {"=", " Faviccek ", true, "Bekapcsolva", 4, 0},
      {"<>", "Faviccek", true, "Bekapcsolva", 6, 0},
      {"=", "O'Brien viccek", true, "Bekapcsolva", 1, 0},
      {"=", "Faviccek", false, "Kikapcsolva", 10, 0},
      {"==", "Faviccek", true, "Kikapcsolva", 10, 1},  // refused: the view stays unfiltered
  };
  for (const auto& c : cases) {
    form.ComboBox1->setEditText(c.Operator);
    form.ComboBox2->setEditText(QString::fromUtf8(c.Category));
    (c.On ? form.RadioButton1 : form.RadioButton2)->setChecked(true);
    form.BitBtn2->click();
    EXPECT_EQ(form.Label2->text(), c.State) << c.Operator << c.Category;
    EXPECT_EQ(program.Table1().RecordCount(), c.Count) << c.Operator << c.Category;
    EXPECT_EQ(program.Boxes.Shown.size(), c.Boxes) << c.Operator << c.Category;
  }
  EXPECT_EQ(program.Boxes.Shown, QStringList("Szűrő beállítása: Hibás a szűrési feltétel !!!"));

  // The browse window sees the filter.
  form.ComboBox1->setEditText("=");
  form.ComboBox2->setEditText("Faviccek");
  form.RadioButton1->setChecked(true);
  form.BitBtn2->click();
  // Hiding and showing again makes the window set its radio buttons anew, which must then match
  // the filter that is still on.
  form.hide();
  form.show();
  EXPECT_TRUE(form.RadioButton1->isChecked());
  program.Form->Form5()->show();
  EXPECT_EQ(program.Form->Form5()->Label2->text(), "4");
}

TEST(JokeWindows, StatisticsCountTheJokesOfEachCategoryButTheEmptyOne) {
  TJokeList jokes = SomeJokes();
  // Jokes without a category are left out: the 13 stored jokes give four types, not five.
  AddJokes(jokes, "", 3);
  AddJokes(jokes, "Horgász - Vadász viccek", 1);
  TJokeProgram program(jokes);
  TForm9& form = *program.Form->Form9();
  EXPECT_EQ(form.windowTitle(), " Adatok áttekintése:");
  form.show();
  EXPECT_EQ(form.Label1->text(), "Tárolt típusok száma");
  EXPECT_EQ(form.Label2->text(), "4");
  const QAbstractItemModel& grid = *form.DBGrid1->model();
  EXPECT_EQ(grid.rowCount(), 4);
  // The query's own column names stay as the engine gives them; the Hungarian headings checked
  // below belong to the grid.
  EXPECT_EQ(form.Query1->Fields().Items(0).FieldName, u"TIP");
  EXPECT_EQ(form.Query1->Fields().Items(1).FieldName, u"COUNT([TIP])");
  EXPECT_GE(form.Query1->Fields().Items(0).Size, 23);  // the longest category name
  EXPECT_EQ(grid.headerData(0, Qt::Horizontal).toString(), "Típus");
  EXPECT_EQ(grid.headerData(1, Qt::Horizontal).toString(), "Tárolva");
  EXPECT_EQ(form.DBGrid1->columnWidth(0), 278);
  EXPECT_EQ(form.DBGrid1->columnWidth(1), 80);
  EXPECT_FALSE(grid.flags(grid.index(0, 0)) & Qt::ItemIsEditable);
  QStringList rows;
  // Walks the query itself rather than the grid, and so also checks that the groups come in
  // category order.
  for (form.Query1->First(); !form.Query1->Eof(); form.Query1->Next())
    rows << Q(form.Query1->Fields().Items(0).AsString()) + " " + Q(form.Query1->Fields().Items(1).AsString());
  EXPECT_EQ(rows, QStringList({"Faviccek 4", "Horgász - Vadász viccek 1", "Orvos viccek 2", "Skót viccek 3"}));
  // The query is closed with the window; a joke added later is counted on the next show.
  form.BitBtn1->click();
  EXPECT_FALSE(form.Query1->Active());
  // Appended while the query is closed. The next show has to run it again to reach 4 + 1 = 5
  // types.
  AppendJoke(program.Table1(), "Szójátékok", "Szó szót követ.");
  form.show();
  EXPECT_EQ(form.Label2->text(), "5");
  EXPECT_TRUE(program.Boxes.Shown.isEmpty()) << program.Boxes.Shown.join("; ").toStdString();
}

// Whether another session can open Datas exclusively, which it cannot while
// the program still holds it.
bool OpensExclusively(const std::u16string& Folder) {
  // A database component of its own makes this a second session beside the program's.
  TCvxDatabase other;
  other.SetDatabaseName(u"Other");
  other.SetLocation(Folder);
  other.Open();
  TCvxTable table;
  SetUpJokeTable(table, other.DatabaseName(), JOKE_TABLE);
  // Exclusive use has to be asked for before the table is opened.
  table.SetExclusive(true);
  try {
    table.Open();
  } catch (const EDatabaseError&) {
    // Only a database error counts as "still held"; any other exception leaves the function and
    // fails the test.
    return false;
  }
  return true;
}

TEST(JokeWindows, EveryRoadOutClosesTheTablesAndTheSession) {
  const std::function<void(TForm1&)> roads[] = {
      [](TForm1& Form) { Form.close(); },
      [](TForm1& Form) { Form.Befejezs1->trigger(); },
      [](TForm1& Form) {
        Form.SetStarter([](const QString&, const QStringList&) { return true; });
        Form.Keress3->trigger();
      },
  };
  for (const auto& road : roads) {
    // Each road ends its program, so each gets a fresh one in a fresh folder.
    TJokeProgram program(SomeJokes());
    // Without a Yes the close question would keep the window and its tables open.
    program.Boxes.Answer = true;
    ASSERT_TRUE(program.Table1().Active());
    // Checked before the road as well: it shows that the probe really fails while the program
    // holds the table, which gives the success at the end its meaning.
    EXPECT_FALSE(OpensExclusively(program.Work.Folder.Dir()));
    road(*program.Form);
    EXPECT_FALSE(program.Table1().Active());
    EXPECT_FALSE(program.Form->Table2->Active());
    EXPECT_FALSE(program.Form->CvxDatabase1->Connected());
    EXPECT_TRUE(OpensExclusively(program.Work.Folder.Dir()));
  }
}

TEST(JokeWindows, AnsweringNoKeepsTheProgramWithItsTablesOpen) {
  TJokeProgram program(SomeJokes());
  // The recorder answers No by default, so close() is refused, and the refusal must come before
  // any table is closed.
  EXPECT_FALSE(program.Form->close());
  EXPECT_TRUE(program.Table1().Active());
  EXPECT_TRUE(program.Form->Table2->Active());
}

}  // namespace
