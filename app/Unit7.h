// The about box: product name, version, the maker's contact lines, the
// system information panel, the "MS Info" button and an advertisement text
// box. The clock rate is measured on a thread of its own so the window never
// waits for it. GUI thread only; created by the main window, which owns the
// advertisement service.
#pragma once
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include <memory>
#include <thread>

class TAdService;
class TAdTextBox;
class TClickLabel;
class TForm8;

// The file whose presence enables "MS Info".
inline const QString MSINFO_PATH = QStringLiteral("C:\\Program Files\\Common Files\\Microsoft Shared\\MSINFO\\Msinfo32.exe");

class TForm7 : public QDialog {
  Q_OBJECT
 public:
  explicit TForm7(TAdService* Service, QWidget* Parent = nullptr);
  ~TForm7() override;

  QFrame* TopPanel;
  QLabel* ProductName;
  QLabel* Version;
  TClickLabel* Label3;  // author line
  TClickLabel* Label7;  // e-mail line
  TClickLabel* Label18;  // web line
  QFrame* Panel1;  // system information
  QLabel* Label13;
  QLabel* Label14;
  QLabel* Label15;
  QLabel* Label16;
  QLabel* Label17;
  QPushButton* BitBtn1;
  QPushButton* BitBtn2;
  TAdTextBox* AdBox;
  std::unique_ptr<TForm8> Form8;

  // Places the box, the panel and the buttons for a hidden or shown box.
  void Arrange(bool AdShown);
  // The e-mail line: a new message to the maker.
  void Label7Click();
  // The web line: the maker's address in the browser.
  void Label18Click();
  // The author line, double-clicked: the picture window.
  void Label3DblClick();

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void FormShow();
  void MeasureSpeed();

  std::thread FMeasure;
};
