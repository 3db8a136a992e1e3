/*
 * Shows one grid row for each category with its number of jokes, and the number of rows above the
 * grid. The constructor prepares the query without opening it; each show opens it, names the
 * columns and reads the count, and closing the window closes it again. Data reaches the grid from
 * Query1 through DataSource1, so both must outlive that link.
 */
#include "Unit9.h"

#include <QCloseEvent>
#include <QHeaderView>

#include "JokeTables.h"
#include "JokeWindows.h"

namespace {
constexpr int WINDOW_WIDTH = 400;
}  // namespace

TForm9::TForm9(const std::u16string& DatabaseName, QWidget* Parent)
    : QDialog(Parent), Query1(std::make_unique<TCvxQuery>()), DataSource1(std::make_unique<TDataSource>()) {
  SetUpJokeWindow(*this, QStringLiteral(" Adatok áttekintése:"), WINDOW_WIDTH, 420);
  BitBtn1 = AddTopPanel(*this, WINDOW_WIDTH);
  Label1 = new QLabel(QStringLiteral("Tárolt típusok száma"), this);
  Label1->setGeometry(8, 52, 160, 16);
  Label2 = new QLabel(this);
  Label2->setGeometry(170, 52, 60, 16);
  // The category column comes from the table's TIP, wide enough for every
  // category name.
  Query1->Name = "Query1";
  Query1->SetDatabaseName(DatabaseName);
  // The condition leaves out rows whose category is empty or null, so they form no group and are
  // not counted as a category.
  Query1->SetSQL({u"SELECT TIP,  COUNT(TIP)", u"FROM Datas", u"WHERE TIP > ''", u"GROUP BY TIP"});
  Query1->SetRequestLive(true);
  Query1->SetRequestStable(false);
  Query1->SetUniDirectional(false);
  DataSource1->SetDataSet(Query1.get());
  DBGrid1 = new TDBGrid(this);
  DBGrid1->SetDataSource(DataSource1.get());
  DBGrid1->setGeometry(8, 76, WINDOW_WIDTH - 16, 336);
  DBGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  DBGrid1->verticalHeader()->hide();
}

TForm9::~TForm9() {
  // The grid is a child widget and is destroyed after the members, so it must let go of the data
  // source first.
  DBGrid1->SetDataSource(nullptr);
  Query1->Close();
}

void TForm9::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  Guarded([this] { FormShow(); });
}

// "Befejezés" and the window's own close both close the query, so the next
// show counts again.
void TForm9::closeEvent(QCloseEvent* Event) {
  Guarded([this] { Query1->Close(); });
  QDialog::closeEvent(Event);
}

void TForm9::FormShow() {
  // Cleared first, so a failing Open leaves no number from an earlier show.
  Label2->clear();
  Query1->Open();
  ShowColumns();
  Label2->setText(QString::number(Query1->RecordCount()));
}

// Needs the open query. Fields 0 and 1 follow the order of the SELECT list.
void TForm9::ShowColumns() {
  TField& tip = Query1->Fields().Items(0);
  TField& count = Query1->Fields().Items(1);
  tip.DisplayLabel = u"Típus";
  count.DisplayLabel = u"Tárolva";
  tip.ReadOnly = true;
  count.ReadOnly = true;
  DBGrid1->Model().Changed(true);
  DBGrid1->setColumnWidth(0, 278);
  DBGrid1->setColumnWidth(1, 80);
}
