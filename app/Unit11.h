// The random setup window: the wanted number of jokes, the button "Indul"
// that draws them from the joke table as it is filtered into the selection
// table and opens the random view. "Indul" is disabled while a selection
// runs, and a selection cannot start inside another. GUI thread only;
// owned by the main window, which owns both tables and the random view.
#pragma once
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <random>

class TCvxTable;
class TForm10;

class TForm11 : public QDialog {
  Q_OBJECT
 public:
  TForm11(TCvxTable& Jokes, TCvxTable& Selection, TForm10& View, QWidget* Parent = nullptr);

  QPushButton* BitBtn2;  // "Befejezés"
  QPushButton* BitBtn1;  // "Indul"
  QLabel* Label1;
  QLineEdit* MaskEdit1;
  QProgressBar* ProgressBar1;

  // "Indul": checks the wanted number, draws, copies, opens the view.
  void BitBtn1Click();
  // Enter moves the focus on from the wanted number.
  bool MaskEdit1KeyPress(QKeyEvent& Key);

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void Run(int32_t Count, int32_t Available);
  void Progress(int32_t Done);

  TCvxTable& FJokes;
  TCvxTable& FSelection;
  TForm10& FView;
  std::mt19937 FRandom;
  bool FRunning = false;
  // Since the progress bar was last painted.
  QElapsedTimer FFrame;
};
