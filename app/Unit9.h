// The statistics window: how many jokes each category of the joke table
// holds, through the query Query1, opened each time the window is shown and
// closed when it closes. GUI thread only; owned by the main window, whose
// database the query reads.
#pragma once
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <memory>
#include <string>

#include "engine/components/CvxQuery.h"
#include "platform/ui/DataControls.h"

class TForm9 : public QDialog {
  Q_OBJECT
 public:
  TForm9(const std::u16string& DatabaseName, QWidget* Parent = nullptr);
  ~TForm9() override;

  QPushButton* BitBtn1;  // "Befejezés"
  QLabel* Label1;  // "Tárolt típusok száma"
  QLabel* Label2;  // the number of categories
  std::unique_ptr<TCvxQuery> Query1;
  std::unique_ptr<TDataSource> DataSource1;
  TDBGrid* DBGrid1;

 protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  void FormShow();
  void ShowColumns();
};
