/*
 * Builds the editing window of the joke table and turns its input into changes of the current
 * record. The category edit, the memo and the navigator work through one shared data source, so no
 * code here copies text between controls and table. A category picked from the pop-up menu goes
 * through the handler at the same index to ChooseCategory, which writes the field directly. The
 * count label is bound to nothing: ShowCount refreshes it when the window is shown and after the
 * filter window closes.
 */
#include "Unit2.h"

#include <iterator>

#include "JokeTables.h"
#include "JokeWindows.h"
#include "Unit6.h"
#include "engine/components/CvxDataSet.h"

namespace {

constexpr int WINDOW_WIDTH = 480;

// The pop-up menu's handlers in the order of JokeCategories().
using TCategoryHandler = void (TForm2::*)();
// Position is the only link between a handler and its menu item: item i takes its text from
// JokeCategories()[i] and calls entry i here. Entry 4, for instance, is ltalnosviccek1Click, which
// passes JokeCategories()[4], so the text shown and the category stored agree.
constexpr TCategoryHandler CATEGORY_HANDLERS[] = {
    &TForm2::Abszoltviccek1Click,
    &TForm2::Anysviccek1Click,
    &TForm2::Arisztokrataviccek1Click,
    &TForm2::llatosviccek1Click,
    &TForm2::ltalnosviccek1Click,
    &TForm2::Bldviccek1Click,
    &TForm2::Bolondviccek1Click,
    &TForm2::Bnzk1Click,
    &TForm2::DikGyerekviccek1Click,
    &TForm2::Faviccek1Click,
    &TForm2::Feministaviccek1Click,
    &TForm2::HorgszVadszviccek1Click,
    &TForm2::Kanniblviccek1Click,
    &TForm2::Katonaviccek1Click,
    &TForm2::Kzlekedsiviccek1Click,
    &TForm2::Mvszviccek1Click,
    &TForm2::Orvosviccek1Click,
    &TForm2::Prkapcsolat1Click,
    &TForm2::Politikaiviccek1Click,
    &TForm2::Rendrviccek1Click,
    &TForm2::Rszegesviccek1Click,
    &TForm2::Romaviccek1Click,
    &TForm2::Sktviccek1Click,
    &TForm2::Szkelyviccek1Click,
    &TForm2::Szjtkok1Click,
    &TForm2::Szkensviccek1Click,
    &TForm2::Vallsviccek1Click,
    &TForm2::Zsidviccek1Click,
    &TForm2::Egyb1Click,
};
// Checks the number of entries only: a shorter table would let the constructor's loop read past
// its end, but two swapped entries would still compile.
static_assert(std::size(CATEGORY_HANDLERS) == CATEGORY_COUNT);

}  // namespace

TForm2::TForm2(TCvxTable& Table, TDataSource& Source, TForm6& Filter, QWidget* Parent)
    : QDialog(Parent), FTable(Table), FForm6(Filter) {
  SetUpJokeWindow(*this, QStringLiteral(" Adatok Karbantartása:"), WINDOW_WIDTH, 340);
  // AddTopPanel hands back its panel through this pointer; the navigator and the filter button
  // become children of it, so their positions count from the panel's corner.
  QFrame* top = nullptr;
  BitBtn1 = AddTopPanel(*this, WINDOW_WIDTH, &top);
  DBNavigator1 = new TDBNavigator(top);
  DBNavigator1->SetDataSource(&Source);
  DBNavigator1->setGeometry(8, 8, 250, 25);
  SpeedButton1 = new QToolButton(top);
  SpeedButton1->setText(QStringLiteral("Szűrés"));
  SpeedButton1->setGeometry(266, 6, 80, 29);
  SetHint(*SpeedButton1, QStringLiteral("Szűrés|Megjelenített adatok körének szűrése !"));
  Label1 = new QLabel(QStringLiteral("Tárolt rekordok száma"), this);
  Label1->setGeometry(8, 52, 170, 16);
  Label2 = new QLabel(this);
  Label2->setGeometry(180, 52, 80, 16);
  DBEdit1 = new TDBEdit(this);
  DBEdit1->SetDataSource(&Source);
  DBEdit1->SetDataField(FIELD_TIP);
  DBEdit1->setMaxLength(TIP_SIZE);
  DBEdit1->setGeometry(8, 76, WINDOW_WIDTH - 16, 22);
  SetHint(*DBEdit1, QStringLiteral("Típus választáshoz használja a jobb egérgombot|Típus választáshoz használja a jobb "
                                   "egérgombot !"));
  OnKeyPress(*DBEdit1, [this](QKeyEvent& Key) { return DBEdit1KeyPress(Key); });
  PopupMenu1 = new QMenu(this);
  for (int i = 0; i < CATEGORY_COUNT; ++i) {
    QAction* item = PopupMenu1->addAction(JokeCategories()[i]);
    item->setObjectName(JokeCategoryItems()[i]);
    // Copied into the connection, because the click comes after this loop variable is gone.
    const TCategoryHandler handler = CATEGORY_HANDLERS[i];
    connect(item, &QAction::triggered, this, [this, handler] { Guarded([&] { (this->*handler)(); }); });
  }
  // With this policy the edit emits customContextMenuRequested instead of opening its standard
  // menu; the position arrives in the edit's own coordinates, hence the mapping to the screen.
  DBEdit1->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(DBEdit1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& At) { PopupMenu1->popup(DBEdit1->mapToGlobal(At)); });
  DBMemo1 = new TDBMemo(this);
  DBMemo1->SetDataSource(&Source);
  DBMemo1->SetDataField(FIELD_SZOV);
  DBMemo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  DBMemo1->setGeometry(8, 106, WINDOW_WIDTH - 16, 226);
  connect(SpeedButton1, &QToolButton::clicked, this, [this] { Guarded([this] { SpeedButton1Click(); }); });
}

void TForm2::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  Guarded([this] { ShowCount(); });
}

void TForm2::ShowCount() { Label2->setText(QString::number(FTable.RecordCount())); }

void TForm2::SpeedButton1Click() {
  // exec returns once the filter window is closed, whatever its result, so the count is then read
  // from the table as the filter left it.
  FForm6.exec();
  ShowCount();
}

void TForm2::ChooseCategory(const QString& Category) {
  // An edit or insert already under way is kept, so a category chosen for a new joke lands in that
  // joke; in any other state the current record is opened for editing before its field is set.
  if (FTable.State() != dsEdit && FTable.State() != dsInsert) FTable.Edit();
  FTable.FieldByName(FIELD_TIP).SetAsString(U(Category));
}

bool TForm2::DBEdit1KeyPress(QKeyEvent& Key) { return MoveFocusOnEnter(*DBEdit1, Key); }

// The index in each of these handlers has to match the handler's place in CATEGORY_HANDLERS, from
// 0 here up to 28 for Egyb1Click.
void TForm2::Abszoltviccek1Click() { ChooseCategory(JokeCategories()[0]); }
void TForm2::Anysviccek1Click() { ChooseCategory(JokeCategories()[1]); }
void TForm2::Arisztokrataviccek1Click() { ChooseCategory(JokeCategories()[2]); }
void TForm2::llatosviccek1Click() { ChooseCategory(JokeCategories()[3]); }
void TForm2::ltalnosviccek1Click() { ChooseCategory(JokeCategories()[4]); }
void TForm2::Bldviccek1Click() { ChooseCategory(JokeCategories()[5]); }
void TForm2::Bolondviccek1Click() { ChooseCategory(JokeCategories()[6]); }
void TForm2::Bnzk1Click() { ChooseCategory(JokeCategories()[7]); }
void TForm2::DikGyerekviccek1Click() { ChooseCategory(JokeCategories()[8]); }
void TForm2::Faviccek1Click() { ChooseCategory(JokeCategories()[9]); }
void TForm2::Feministaviccek1Click() { ChooseCategory(JokeCategories()[10]); }
void TForm2::HorgszVadszviccek1Click() { ChooseCategory(JokeCategories()[11]); }
void TForm2::Kanniblviccek1Click() { ChooseCategory(JokeCategories()[12]); }
void TForm2::Katonaviccek1Click() { ChooseCategory(JokeCategories()[13]); }
void TForm2::Kzlekedsiviccek1Click() { ChooseCategory(JokeCategories()[14]); }
void TForm2::Mvszviccek1Click() { ChooseCategory(JokeCategories()[15]); }
void TForm2::Orvosviccek1Click() { ChooseCategory(JokeCategories()[16]); }
void TForm2::Prkapcsolat1Click() { ChooseCategory(JokeCategories()[17]); }
void TForm2::Politikaiviccek1Click() { ChooseCategory(JokeCategories()[18]); }
void TForm2::Rendrviccek1Click() { ChooseCategory(JokeCategories()[19]); }
void TForm2::Rszegesviccek1Click() { ChooseCategory(JokeCategories()[20]); }
void TForm2::Romaviccek1Click() { ChooseCategory(JokeCategories()[21]); }
void TForm2::Sktviccek1Click() { ChooseCategory(JokeCategories()[22]); }
void TForm2::Szkelyviccek1Click() { ChooseCategory(JokeCategories()[23]); }
void TForm2::Szjtkok1Click() { ChooseCategory(JokeCategories()[24]); }
void TForm2::Szkensviccek1Click() { ChooseCategory(JokeCategories()[25]); }
void TForm2::Vallsviccek1Click() { ChooseCategory(JokeCategories()[26]); }
void TForm2::Zsidviccek1Click() { ChooseCategory(JokeCategories()[27]); }
void TForm2::Egyb1Click() { ChooseCategory(JokeCategories()[28]); }
