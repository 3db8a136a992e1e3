// The handlers of the joke windows' single controls: each category item of
// the maintenance window's pop-up menu chooses its own category, and Enter
// moves the focus on from every edit field that takes it, offscreen.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTest>

#include "AppTestSupport.h"
#include "app/Unit11.h"
#include "app/Unit2.h"
#include "app/Unit6.h"
#include "testing/QtTestApp.h"

namespace {

TEST(JokeHandlers, EachCategoryItemChoosesItsOwnCategory) {
  TJokeList jokes;
  AddJokes(jokes, "Faviccek", 2);
  TJokeProgram program(jokes);
  TForm2& form = *program.Form->Form2();
  form.show();
  const QList<QAction*> items = form.PopupMenu1->actions();
  ASSERT_EQ(items.size(), CATEGORY_COUNT);
  for (int i = 0; i < CATEGORY_COUNT; ++i) {
    items[i]->trigger();
    EXPECT_EQ(program.Table1().State(), dsEdit) << i;
    EXPECT_EQ(JokeTip(program.Table1()), JokeCategories()[i]) << items[i]->objectName().toStdString();
  }
  form.Abszoltviccek1Click();  // called by its name as well
  EXPECT_EQ(form.DBEdit1->text(), "Abszolút viccek");
  program.Table1().Cancel();
  EXPECT_EQ(JokeTip(program.Table1()), "Faviccek");
  EXPECT_TRUE(program.Boxes.Shown.isEmpty()) << program.Boxes.Shown.join("; ").toStdString();
}

// Focuses Edit in its shown window, presses Enter there and answers where
// the focus went; the window must stay open.
QWidget* FocusAfterEnter(QDialog& Window, QWidget& Edit) {
  Window.show();
  QApplication::setActiveWindow(&Window);
  Edit.setFocus();
  if (!QTest::qWaitFor([&] { return Edit.hasFocus(); }, 2000)) return &Edit;
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  QWidget* focused = QApplication::focusWidget();
  EXPECT_TRUE(Window.isVisible()) << Edit.metaObject()->className();
  Window.hide();
  return focused;
}

TEST(JokeHandlers, EnterMovesOnFromEveryEditField) {
  TJokeList jokes;
  AddJokes(jokes, "Faviccek", 2);
  TJokeProgram program(jokes);
  TForm2& maintenance = *program.Form->Form2();
  TForm6& filter = *program.Form->Form6();
  TForm11& random = *program.Form->Form11();
  // The last field of a window hands the focus round to the first button.
  const std::tuple<QDialog*, QWidget*, QWidget*> fields[] = {
      {&maintenance, maintenance.DBEdit1, maintenance.DBMemo1},
      {&filter, filter.ComboBox1, filter.ComboBox2},
      {&filter, filter.ComboBox2, filter.RadioButton1},
      {&random, random.MaskEdit1, random.BitBtn2},
  };
  for (const auto& [window, edit, next] : fields) {
    QWidget* focused = FocusAfterEnter(*window, *edit);
    EXPECT_TRUE(focused == next || next->isAncestorOf(focused))
        << edit->metaObject()->className() << " to " << (focused ? focused->metaObject()->className() : "none");
  }
  EXPECT_EQ(maintenance.DBEdit1->text(), "Faviccek");
  EXPECT_EQ(program.Table1().State(), dsBrowse);  // Enter typed nothing
  EXPECT_TRUE(program.Boxes.Shown.isEmpty()) << program.Boxes.Shown.join("; ").toStdString();
}

}  // namespace
