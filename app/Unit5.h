// The browse window: the jokes of the joke table in category order, as the
// filter shows them, with a filter button and an advertisement text box
// that asks for a new advertisement every 13000 ms. GUI thread only; owned
// by the main window, which owns the table, the filter window and the
// advertisement service.
#pragma once
#include <QToolButton>

#include "JokeBrowser.h"

class TAdService;
class TAdTextBox;
class TForm6;

class TForm5 : public TJokeBrowser {
  Q_OBJECT
 public:
  TForm5(TDataSource& Source, TForm6& Filter, TAdService* Service, QWidget* Parent = nullptr);

  QToolButton* SpeedButton1;  // the filter window
  TAdTextBox* AdBox;

  // The filter window, then the count, the bar and the first joke again.
  void SpeedButton1Click();

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  // Shrinks the window without advertisements, enlarges it with them.
  void ArrangeAd(bool AdShown);
  TForm6& FForm6;
};
