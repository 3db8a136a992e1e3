// The controls of the advertisement areas: a label and a group box that
// report a click, and the text box area (title, memo, link) of the browse
// window and the about box, which asks the advertisement service for its
// advertisement and counts its clicks. GUI thread only; the service belongs
// to the main window and outlives every area.
#pragma once
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>

#include <string>

#include "AdService.h"

class TClickLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
 signals:
  void clicked();
  void doubleClicked();

 protected:
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseDoubleClickEvent(QMouseEvent* Event) override;
};

class TClickGroupBox : public QGroupBox {
  Q_OBJECT
 public:
  using QGroupBox::QGroupBox;
 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* Event) override;
};

// Styles a label as an advertisement link (underlined, green, hand cursor).
void AdStyleLink(QLabel& Label);

// What an area remembers of the advertisement it shows, so that a click
// counts against that advertisement.
struct TAdShown {
  std::string Key;
  QString Link;
};

// The text box area: GroupBox1 with Label19 (title), Memo1 (text) and
// Label20 (link); Timer1 asks again every 13000 ms. Visible tells the window
// whether the service is usable, so that it can shrink or enlarge itself.
class TAdTextBox : public QObject {
  Q_OBJECT
 public:
  TAdTextBox(TAdService* Service, TAdArea Area, QWidget* Parent);

  // Clears the box and asks for an advertisement (ShowBoxAd).
  void ShowBoxAd();

  TClickGroupBox* GroupBox1;
  TClickLabel* Label19;
  QPlainTextEdit* Memo1;
  TClickLabel* Label20;
  QTimer* Timer1;

 signals:
  // The service is (not) usable: the window enlarges (shrinks) itself.
  void ConnectionChanged(bool Connected);

 private:
  void Answered(int Area, bool Connected, bool Found, const TAdvertisement& Ad);
  // A click anywhere on the box counts against the advertisement shown.
  void Label20Click();

  TAdService* FService;
  TAdArea FArea;
  TAdShown FShown;
};
