// What the browse window and the random view window share: the top panel
// with "Befejezés", a navigator with first, prior, next and last, the count
// label, the read-only category edit and joke memo, and a progress bar that
// follows the position in the table. GUI thread only; the data source and
// its table belong to the main window and outlive the window.
#pragma once
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "platform/ui/DataControls.h"

class TJokeBrowser : public QDialog {
  Q_OBJECT
 public:
  TJokeBrowser(TDataSource& Source, const QString& CountCaption, QWidget* Parent);

  QFrame* Panel1;  // top panel
  QPushButton* BitBtn1;  // "Befejezés"
  QFrame* Panel2;
  TDBNavigator* DBNavigator1;
  QLabel* Label1;
  QLabel* Label2;  // record count
  TDBEdit* DBEdit1;
  TDBMemo* DBMemo1;
  QProgressBar* ProgressBar1;

 protected:
  // Count label and bar from the table's record count, bar at 1, table on
  // its first record.
  void ShowFromStart();
  // Places the panel and the bar for a panel of PanelHeight in a window of
  // WindowHeight.
  void Arrange(int PanelHeight, int WindowHeight);
  TDataSet& Table() const { return *FSource.DataSet(); }

 private:
  void DBNavigator1BeforeAction(TNavigateBtn Button);
  TDataSource& FSource;
};
