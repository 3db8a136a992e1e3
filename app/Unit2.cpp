#include "Unit2.h"

#include "JokeTables.h"
#include "JokeWindows.h"
#include "Unit6.h"
#include "engine/components/CvxDataSet.h"

namespace {
constexpr int WINDOW_WIDTH = 480;
}  // namespace

TForm2::TForm2(TCvxTable& Table, TDataSource& Source, TForm6& Filter, QWidget* Parent)
    : QDialog(Parent), FTable(Table), FForm6(Filter) {
  SetUpJokeWindow(*this, QStringLiteral(" Adatok Karbantartása:"), WINDOW_WIDTH, 340);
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
  MoveFocusOnEnter(*DBEdit1);
  PopupMenu1 = new QMenu(this);
  for (int i = 0; i < CATEGORY_COUNT; ++i) {
    const QString category = JokeCategories()[i];
    QAction* item = PopupMenu1->addAction(category);
    item->setObjectName(JokeCategoryItems()[i]);
    connect(item, &QAction::triggered, this, [this, category] { Guarded([&] { ChooseCategory(category); }); });
  }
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
  FForm6.exec();
  ShowCount();
}

void TForm2::ChooseCategory(const QString& Category) {
  if (FTable.State() != dsEdit && FTable.State() != dsInsert) FTable.Edit();
  FTable.FieldByName(FIELD_TIP).SetAsString(U(Category));
}
