#include "Unit9.h"

#include <QHeaderView>

#include "JokeStatistics.h"
#include "JokeWindows.h"

namespace {
constexpr int WINDOW_WIDTH = 400;
}  // namespace

TForm9::TForm9(std::u16string DatabaseName, QWidget* Parent) : QDialog(Parent), FDatabaseName(std::move(DatabaseName)) {
  SetUpJokeWindow(*this, QStringLiteral(" Adatok áttekintése:"), WINDOW_WIDTH, 420);
  BitBtn1 = AddTopPanel(*this, WINDOW_WIDTH);
  Label1 = new QLabel(QStringLiteral("Tárolt típusok száma"), this);
  Label1->setGeometry(8, 52, 160, 16);
  Label2 = new QLabel(this);
  Label2->setGeometry(170, 52, 60, 16);
  DBGrid1 = new QTableWidget(0, 2, this);
  DBGrid1->setGeometry(8, 76, WINDOW_WIDTH - 16, 336);
  DBGrid1->setHorizontalHeaderLabels({QStringLiteral("Típus"), QStringLiteral("Tárolva")});
  DBGrid1->setColumnWidth(0, 278);
  DBGrid1->setColumnWidth(1, 80);
  DBGrid1->horizontalHeaderItem(0)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  DBGrid1->horizontalHeaderItem(1)->setTextAlignment(Qt::AlignCenter);
  DBGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  DBGrid1->verticalHeader()->hide();
}

void TForm9::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  Guarded([this] { FormShow(); });
}

void TForm9::FormShow() {
  DBGrid1->setRowCount(0);
  Label2->clear();
  const std::vector<TCategoryCount> counts = CountJokesPerCategory(FDatabaseName);
  DBGrid1->setRowCount(static_cast<int>(counts.size()));
  for (int row = 0; row < DBGrid1->rowCount(); ++row) {
    DBGrid1->setItem(row, 0, new QTableWidgetItem(counts[row].Tip));
    auto* count = new QTableWidgetItem(QString::number(counts[row].Count));
    count->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    DBGrid1->setItem(row, 1, count);
  }
  Label2->setText(QString::number(counts.size()));
}
