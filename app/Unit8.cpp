#include "Unit8.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include "AdWidgets.h"

namespace {

// The delivered picture is an asset of its own; until it is there the window
// shows the product's initials.
QPixmap Picture(const QSize& Size) {
  QPixmap pixmap(Size);
  pixmap.fill(QColor(0xf4, 0xee, 0xd8));
  QPainter painter(&pixmap);
  painter.setPen(Qt::darkBlue);
  QFont font = painter.font();
  font.setPointSize(28);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, "MR");
  return pixmap;
}

}  // namespace

TForm8::TForm8(QWidget* Parent) : QDialog(Parent, Qt::FramelessWindowHint | Qt::Dialog) {
  setFixedSize(145, 153);
  setModal(true);
  Panel1 = new QFrame(this);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Panel1->setGeometry(0, 0, 145, 153);
  Image1 = new TClickLabel(Panel1);
  Image1->setGeometry(4, 4, 137, 145);
  Image1->setPixmap(Picture(Image1->size()));
  connect(Image1, &TClickLabel::clicked, this, &TForm8::Image1Click);
}

void TForm8::Image1Click() { close(); }
void TForm8::Panel1Click() { close(); }

// The panel fills the window, so its clicks arrive here.
void TForm8::mousePressEvent(QMouseEvent* Event) {
  QDialog::mousePressEvent(Event);
  Panel1Click();
}
