// The maintenance window: the jokes of the joke table with a navigator of
// all ten buttons, the category edit with its pop-up menu of the 29
// categories, the joke memo, the record count and the filter button. The
// table itself asks before a delete. GUI thread only; owned by the main
// window, which owns the table and the filter window.
#pragma once
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QToolButton>

#include "platform/ui/DataControls.h"

class TCvxTable;
class TForm6;

class TForm2 : public QDialog {
  Q_OBJECT
 public:
  TForm2(TCvxTable& Table, TDataSource& Source, TForm6& Filter, QWidget* Parent = nullptr);

  QPushButton* BitBtn1;  // "Befejezés"
  TDBNavigator* DBNavigator1;
  QToolButton* SpeedButton1;  // the filter window
  QLabel* Label1;
  QLabel* Label2;  // record count
  TDBEdit* DBEdit1;
  TDBMemo* DBMemo1;
  QMenu* PopupMenu1;  // the categories

  // Shows the table's record count.
  void ShowCount();
  // The filter window, then the count.
  void SpeedButton1Click();
  // Puts the table into edit state when it is not editing and sets the
  // category; the record is posted with the navigator.
  void ChooseCategory(const QString& Category);
  // Enter moves the focus on from the category edit.
  bool DBEdit1KeyPress(QKeyEvent& Key);
  // The items of the category pop-up menu, in its order; each chooses its
  // category.
  void Abszoltviccek1Click();
  void Anysviccek1Click();
  void Arisztokrataviccek1Click();
  void llatosviccek1Click();
  void ltalnosviccek1Click();
  void Bldviccek1Click();
  void Bolondviccek1Click();
  void Bnzk1Click();
  void DikGyerekviccek1Click();
  void Faviccek1Click();
  void Feministaviccek1Click();
  void HorgszVadszviccek1Click();
  void Kanniblviccek1Click();
  void Katonaviccek1Click();
  void Kzlekedsiviccek1Click();
  void Mvszviccek1Click();
  void Orvosviccek1Click();
  void Prkapcsolat1Click();
  void Politikaiviccek1Click();
  void Rendrviccek1Click();
  void Rszegesviccek1Click();
  void Romaviccek1Click();
  void Sktviccek1Click();
  void Szkelyviccek1Click();
  void Szjtkok1Click();
  void Szkensviccek1Click();
  void Vallsviccek1Click();
  void Zsidviccek1Click();
  void Egyb1Click();

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  TCvxTable& FTable;
  TForm6& FForm6;
};
