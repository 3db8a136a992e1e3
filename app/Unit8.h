// The borderless picture window of the about box: a lowered panel holding a
// picture; a click on the picture or the panel closes it. GUI thread only;
// owned by the about box.
#pragma once
#include <QDialog>
#include <QFrame>

class TClickLabel;

class TForm8 : public QDialog {
  Q_OBJECT
 public:
  explicit TForm8(QWidget* Parent = nullptr);

  QFrame* Panel1;
  TClickLabel* Image1;

  // A click on the picture or on the panel around it closes the window.
  void Image1Click();
  void Panel1Click();

 protected:
  void mousePressEvent(QMouseEvent* Event) override;
};
