/*
 * Shows the selection table from its start each time the window opens; closing empties it and
 * leaves it open again before the base class handles the event.
 */
#include "Unit10.h"

#include <QCloseEvent>

#include "JokeWindows.h"
#include "engine/components/CvxDataSet.h"

TForm10::TForm10(TCvxTable& Table, TDataSource& Source, QWidget* Parent)
    : TJokeBrowser(Source, QStringLiteral("Kiválasztott rekordok száma"), Parent), FTable(Table) {
  SetUpJokeWindow(*this, QStringLiteral(" Adatok áttekintése:"), width(), height());
}

void TForm10::showEvent(QShowEvent* Event) {
  TJokeBrowser::showEvent(Event);
  Guarded([this] { ShowFromStart(); });
}

void TForm10::closeEvent(QCloseEvent* Event) {
  Guarded([this] {
    FTable.Close();
    FTable.EmptyTable();
    FTable.Open();
  });
  TJokeBrowser::closeEvent(Event);
}
