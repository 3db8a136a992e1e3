/*
 * Adds a filter button and an advertisement box to the joke browser and switches between two
 * layouts as the box reports its connection. Each show returns to the start of the jokes and then
 * asks the box for an advertisement.
 */
#include "Unit5.h"

#include "AdWidgets.h"
#include "JokeWindows.h"
#include "Unit6.h"

TForm5::TForm5(TDataSource& Source, TForm6& Filter, TAdService* Service, QWidget* Parent)
    : TJokeBrowser(Source, QStringLiteral("Tárolt rekordok száma"), Parent), FForm6(Filter) {
  // The base class constructor has already set the size, which is passed on unchanged.
  SetUpJokeWindow(*this, QStringLiteral(" Adatok áttekintése:"), width(), height());
  SpeedButton1 = new QToolButton(Panel1);
  SpeedButton1->setText(QStringLiteral("Szűrés"));
  SpeedButton1->setGeometry(8, 6, 80, 29);
  SetHint(*SpeedButton1, QStringLiteral("Szűrés|Megjelenített adatok szűrése !"));
  connect(SpeedButton1, &QToolButton::clicked, this, [this] { Guarded([this] { SpeedButton1Click(); }); });
  AdBox = new TAdTextBox(Service, aaBrowseBox, Panel2);
  AdBox->GroupBox1->setGeometry(8, 254, width() - 16, 146);
  connect(AdBox, &TAdTextBox::ConnectionChanged, this, &TForm5::ArrangeAd);
  // Starts in the small layout, which stays until the box first reports a connection.
  ArrangeAd(false);
}

void TForm5::ArrangeAd(bool AdShown) {
  if (!AdShown) AdBox->GroupBox1->hide();
  if (AdShown) Arrange(407, 476);
  else Arrange(256, 324);
}

void TForm5::showEvent(QShowEvent* Event) {
  TJokeBrowser::showEvent(Event);
  Guarded([this] { ShowFromStart(); });
  AdBox->ShowBoxAd();
}

void TForm5::SpeedButton1Click() {
  FForm6.exec();
  ShowFromStart();
}
