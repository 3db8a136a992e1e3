/*
 * Builds the shared browsing window and keeps a progress bar in step with the table behind it. The
 * navigator and both data controls work on one data source, so moving the table changes what they
 * show. The bar has no such link: ShowFromStart sets its range and start, and the navigator's
 * BeforeAction hook moves it afterwards.
 */
#include "JokeBrowser.h"

#include "JokeTables.h"
#include "JokeWindows.h"

namespace {
constexpr int WINDOW_WIDTH = 440;
constexpr int PANEL_HEIGHT = 256;
constexpr int WINDOW_HEIGHT = 324;
}  // namespace

TJokeBrowser::TJokeBrowser(TDataSource& Source, const QString& CountCaption, QWidget* Parent)
    : QDialog(Parent), FSource(Source) {
  BitBtn1 = AddTopPanel(*this, WINDOW_WIDTH, &Panel1);
  Panel2 = new QFrame(this);
  Panel2->setFrameStyle(QFrame::Panel | QFrame::Raised);
  DBNavigator1 = new TDBNavigator(Panel2);
  DBNavigator1->SetVisibleButtons({nbFirst, nbPrior, nbNext, nbLast});
  DBNavigator1->SetDataSource(&Source);
  DBNavigator1->setGeometry(8, 8, 160, 25);
  DBNavigator1->BeforeAction = [this](TNavigateBtn Button) { DBNavigator1BeforeAction(Button); };
  Label1 = new QLabel(CountCaption, Panel2);
  Label1->setGeometry(190, 12, 170, 16);
  Label2 = new QLabel(Panel2);
  Label2->setGeometry(360, 12, 70, 16);
  DBEdit1 = new TDBEdit(Panel2);
  DBEdit1->ReadOnly = true;
  DBEdit1->SetDataSource(&Source);
  DBEdit1->SetDataField(FIELD_TIP);
  DBEdit1->setGeometry(8, 42, WINDOW_WIDTH - 16, 22);
  DBMemo1 = new TDBMemo(Panel2);
  DBMemo1->ReadOnly = true;
  DBMemo1->SetDataSource(&Source);
  DBMemo1->SetDataField(FIELD_SZOV);
  DBMemo1->setGeometry(8, 70, WINDOW_WIDTH - 16, 178);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setTextVisible(false);
  Arrange(PANEL_HEIGHT, WINDOW_HEIGHT);
}

void TJokeBrowser::Arrange(int PanelHeight, int WindowHeight) {
  Panel2->setGeometry(0, 41, WINDOW_WIDTH, PanelHeight);
  // With the default heights 256 and 324 the bar starts at 41 + 256 + 4 = 301 and is 324 - 256 -
  // 49 = 19 high, which leaves 4 below it.
  ProgressBar1->setGeometry(4, 41 + PanelHeight + 4, WINDOW_WIDTH - 8, WindowHeight - PanelHeight - 49);
  setFixedSize(WINDOW_WIDTH, WindowHeight);
}

void TJokeBrowser::ShowFromStart() {
  const int32_t count = Table().RecordCount();
  Label2->setText(QString::number(count));
  ProgressBar1->setRange(0, count);
  SetBarPosition(*ProgressBar1, 1);
  Table().First();
}

// The bar moves before the table does, also when the table cannot move.
void TJokeBrowser::DBNavigator1BeforeAction(TNavigateBtn Button) {
  // Prior and next count from the bar's own value, not from the table's position, so a move made
  // outside the navigator leaves the bar behind. With 50 records, last sets 50 and prior then sets
  // 49.
  const int position = ProgressBar1->value();
  switch (Button) {
    case nbFirst: SetBarPosition(*ProgressBar1, 1); break;
    case nbPrior: SetBarPosition(*ProgressBar1, position - 1); break;
    case nbNext: SetBarPosition(*ProgressBar1, position + 1); break;
    case nbLast: SetBarPosition(*ProgressBar1, Table().RecordCount()); break;
    default: break;
  }
}
