// The filter window: narrows down what the joke table shows by its category
// and a comparison operator, or switches the filter off. Every window that
// shows the table sees the filter. GUI thread only; owned by the main
// window, which owns the table.
#pragma once
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include "JokeFilter.h"

class TForm6 : public QDialog {
  Q_OBJECT
 public:
  TForm6(TCvxTable& Table, QWidget* Parent = nullptr);

  QPushButton* BitBtn1;  // "Befejezés"
  QLabel* Label1;  // "Szűrés"
  QLabel* Label2;  // the state
  QPushButton* BitBtn2;  // "Beállít"
  QLabel* Label3;  // "Típus"
  QComboBox* ComboBox1;  // operator
  QComboBox* ComboBox2;  // category
  QRadioButton* RadioButton1;  // "Bekapcsolva"
  QRadioButton* RadioButton2;  // "Kikapcsolva"

  // "Beállít": sets the filter of the chosen operator and category, or
  // switches it off. A refused filter is reported and the table keeps the
  // view it had.
  void BitBtn2Click();
  // Enter moves the focus on from the operator and the category.
  bool ComboBox1KeyPress(QKeyEvent& Key);
  bool ComboBox2KeyPress(QKeyEvent& Key);

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void ShowState();
  TJokeFilter FFilter;
};
