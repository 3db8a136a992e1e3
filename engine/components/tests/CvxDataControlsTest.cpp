// The data-aware controls over a real table on the offscreen platform: a
// grid that scrolls through a large table reading only its buffer window,
// edits in an edit and a memo posted through the navigator and found after
// reopening, a master/detail pair, and the navigator's hints and hook.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>

#include "CvxComponentTestUtil.h"
#include "platform/ui/DataControls.h"
#include "testing/QtTestApp.h"

using namespace CvxComponentTest;

namespace {
// Types text as key presses, accented letters too.
void TypeText(QWidget* W, const QString& Text) {
  // The events carry key code 0 and only the text, so no keyboard layout is involved. sendEvent
  // delivers at once, so the widget has handled all the text on return. Each UTF-16 unit becomes
  // one press and one release.
  for (QChar C : Text) {
    QKeyEvent Press(QEvent::KeyPress, 0, Qt::NoModifier, QString(C));
    QKeyEvent Release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(C));
    QApplication::sendEvent(W, &Press);
    QApplication::sendEvent(W, &Release);
  }
}
}  // namespace

TEST(CvxDataControls, GridScrollsOverTheBufferWindowOnly) {
  TJokeDb D;
  auto T = D.Jokes(2000);
  // Filling the table left the cursor on the last joke.
  T->First();
  TDataSource S;
  S.SetDataSet(T.get());
  TDBGrid Grid;
  Grid.resize(400, 300);
  Grid.SetDataSource(&S);
  Grid.show();
  // Lets the shown grid lay itself out and paint before the row count and the buffer window are
  // checked.
  QApplication::processEvents();
  EXPECT_EQ(Grid.Model().rowCount(), 2000);
  EXPECT_LT(T->BufferCount(), 40);
  // Column 2 is Title, after Id and Category.
  EXPECT_EQ(Grid.Model().data(Grid.Model().index(0, 2), Qt::DisplayRole).toString(), "Joke 1");
  EXPECT_FALSE(Grid.Model().data(Grid.Model().index(1500, 2), Qt::DisplayRole).isValid());  // not fetched
  // Cleared after the first painting, so the count below covers the scroll alone.
  Grid.Model().RowsServed = 0;
  // Scrolling also moves the table's cursor: row 1500 counts from 0, so the current record becomes
  // Joke 1501.
  Grid.verticalScrollBar()->setValue(1500);
  QApplication::processEvents();
  EXPECT_EQ(T->FieldByName(u"Title").AsString(), u"Joke 1501");
  EXPECT_EQ(Grid.Model().data(Grid.Model().index(1500, 2), Qt::DisplayRole).toString(), "Joke 1501");
  EXPECT_EQ(Grid.Model().data(Grid.Model().index(1501, 2), Qt::DisplayRole).toString(), "Joke 1502");
  EXPECT_LT(Grid.Model().RowsServed, 200);  // painting read visible rows only
  // Selecting a cell moves the cursor too, here to row 1503, which is Joke 1504.
  Grid.setCurrentIndex(Grid.Model().index(1503, 2));
  EXPECT_EQ(T->FieldByName(u"Title").AsString(), u"Joke 1504");
}

TEST(CvxDataControls, EditAndMemoPostThroughTheNavigatorAndSurviveReopening) {
  TJokeDb D;
  auto T = D.Jokes(3);
  T->First();
  T->Next();
  TDataSource S;
  S.SetDataSet(T.get());
  TDBEdit Edit;
  Edit.SetDataSource(&S);
  Edit.SetDataField(u"Title");
  TDBMemo Memo;
  Memo.SetDataSource(&S);
  Memo.SetDataField(u"Body");
  TDBNavigator Nav;
  Nav.SetDataSource(&S);
  std::vector<TNavigateBtn> Actions;
  // Collects each button the navigator reports, to show that one click gives exactly one action.
  Nav.BeforeAction = [&](TNavigateBtn B) { Actions.push_back(B); };
  EXPECT_EQ(Edit.text(), "Joke 2");
  EXPECT_EQ(Nav.Button(nbFirst)->toolTip(), "Első rekord");
  EXPECT_EQ(Nav.Button(nbRefresh)->toolTip(), "Frissítés");
  EXPECT_FALSE(Nav.Button(nbPost)->isEnabled());
  // With the whole text selected, the first key replaces "Joke 2" instead of adding to it.
  Edit.selectAll();
  TypeText(&Edit, "Árvíztűrő");
  // No call to Edit was made: typing in the control put the table in edit state, which in turn
  // enabled the post button.
  EXPECT_EQ(T->State(), dsEdit);
  EXPECT_TRUE(Nav.Button(nbPost)->isEnabled());
  TypeText(&Memo, "Egy hosszú vicc.");
  QTest::mouseClick(Nav.Button(nbPost), Qt::LeftButton);
  EXPECT_EQ(T->State(), dsBrowse);
  EXPECT_EQ(Actions, std::vector<TNavigateBtn>{nbPost});
  // EAbort ends the action quietly: the click returns normally and the record stays.
  Nav.BeforeAction = [](TNavigateBtn) { throw EAbort(); };
  QTest::mouseClick(Nav.Button(nbNext), Qt::LeftButton);
  EXPECT_EQ(Edit.text(), "Árvíztűrő");  // the hook stopped the move
  T->Close();
  T->Open();
  // Reopening starts at Joke 1, so one step leads back to the edited record. The controls follow
  // without being bound again.
  T->Next();
  EXPECT_EQ(Edit.text(), "Árvíztűrő");
  EXPECT_EQ(Memo.toPlainText(), "Egy hosszú vicc.");
  T->Close();
  // The table is closed first, then a separate process reads the record, so the answer cannot come
  // from buffers of this process.
  EXPECT_TRUE(ReaderFinds(D.Folder.Str(), 2, "Árvíztűrő"));
}

TEST(CvxDataControls, DetailFollowsItsMaster) {
  TJokeDb D;
  auto Cat = D.Table(u"Categories");
  Cat->FieldDefsCvx().Add(u"No", CvxDataSet::dtInteger);
  Cat->FieldDefsCvx().Add(u"Name", CvxDataSet::dtWideString, 20);
  Cat->CreateTable();
  Cat->Open();
  for (int32_t i = 0; i < 3; ++i) {
    Cat->Append();
    Cat->FieldByName(u"No").SetAsInteger(i);
    Cat->FieldByName(u"Name").SetAsString(u"Cat");
    Cat->Post();
  }
  auto Jokes = D.Jokes(10);
  TDataSource MasterSource;
  MasterSource.SetDataSet(Cat.get());
  // MasterFields names the column in Cat and DetailFields the matching one in Jokes.
  Jokes->MasterFields = u"No";
  Jokes->DetailFields = u"Category";
  Jokes->SetMasterSource(&MasterSource);
  Cat->First();
  // Of ten jokes, 3, 6 and 9 fall in category 0; 1, 4, 7 and 10 in category 1; 2, 5 and 8 in
  // category 2.
  struct { int32_t Master; int32_t Count; } Cases[] = {{0, 3}, {1, 4}, {2, 3}};
  for (const auto& C : Cases) {
    EXPECT_EQ(Cat->FieldByName(u"No").AsInteger(), C.Master);
    EXPECT_EQ(Jokes->RecordCount(), C.Count);
    for (Jokes->First(); !Jokes->Eof(); Jokes->Next())
      EXPECT_EQ(Jokes->FieldByName(u"Category").AsInteger(), C.Master);
    // Moving the master alone changes the detail's rows; nothing is refreshed by hand.
    Cat->Next();
  }
  Cat->First();
  // Category is left unset on purpose, so its value can come only from the link. The count then
  // goes from 3 to 4.
  Jokes->Append();
  Jokes->FieldByName(u"Title").SetAsString(u"new");
  Jokes->Post();
  EXPECT_EQ(Jokes->FieldByName(u"Category").AsInteger(), 0);  // takes the master's value
  EXPECT_EQ(Jokes->RecordCount(), 4);
}
