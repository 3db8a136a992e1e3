// The statistics window: how many jokes each category of the joke table
// holds, counted each time the window is shown. GUI thread only; owned by
// the main window, whose database it reads.
#pragma once
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include <string>

class TForm9 : public QDialog {
  Q_OBJECT
 public:
  TForm9(std::u16string DatabaseName, QWidget* Parent = nullptr);

  QPushButton* BitBtn1;  // "Befejezés"
  QLabel* Label1;  // "Tárolt típusok száma"
  QLabel* Label2;  // the number of categories
  QTableWidget* DBGrid1;

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void FormShow();
  std::u16string FDatabaseName;
};
