/*
 * Turns mouse presses into click signals and runs the text box area on top of them. ShowBoxAd
 * empties the box and queues a request; the service's AdReady signal later brings the answer to
 * Answered, which fills the box and stores key and link in FShown. Presses on the box, its labels
 * or its memo end in Label20Click, which counts against FShown.
 */
#include "AdWidgets.h"

#include <QEvent>
#include <QMouseEvent>

#include "platform/ui/UiWebLink.h"

// The press stops here, so that a click on a label inside a box counts once.
void TClickLabel::mousePressEvent(QMouseEvent* Event) {
  Event->accept();
  if (Event->button() == Qt::LeftButton) emit clicked();
}

// Qt sends a plain press before the double-click event, so a double click gives clicked once and
// then doubleClicked.
void TClickLabel::mouseDoubleClickEvent(QMouseEvent* Event) {
  Event->accept();
  if (Event->button() == Qt::LeftButton) emit doubleClicked();
}

void TClickGroupBox::mousePressEvent(QMouseEvent* Event) {
  QGroupBox::mousePressEvent(Event);
  if (Event->button() == Qt::LeftButton) emit clicked();
}

void AdStyleLink(QLabel& Label) {
  QFont font = Label.font();
  font.setUnderline(true);
  Label.setFont(font);
  Label.setStyleSheet("color: green;");
  Label.setCursor(Qt::PointingHandCursor);
}

namespace {

// A click on the memo counts like a click on the box.
class TMemoClickFilter : public QObject {
 public:
  TMemoClickFilter(QObject* Parent, std::function<void()> OnClick) : QObject(Parent), FOnClick(std::move(OnClick)) {}
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    // The memo's mouse events arrive at its viewport, which is why the filter sits there.
    // Returning true ends the press here, so the memo does not handle it; unlike the labels, a
    // press of any button counts.
    if (Event->type() != QEvent::MouseButtonPress) return QObject::eventFilter(Watched, Event);
    FOnClick();
    return true;
  }

 private:
  std::function<void()> FOnClick;
};

}  // namespace

TAdTextBox::TAdTextBox(TAdService* Service, TAdArea Area, QWidget* Parent)
    : QObject(Parent), FService(Service), FArea(Area) {
  GroupBox1 = new TClickGroupBox(Parent);
  GroupBox1->setCursor(Qt::PointingHandCursor);
  Label19 = new TClickLabel(GroupBox1);
  Label19->setGeometry(8, 16, 260, 16);
  QFont bold = Label19->font();
  bold.setBold(true);
  Label19->setFont(bold);
  Memo1 = new QPlainTextEdit(GroupBox1);
  Memo1->setReadOnly(true);
  Memo1->setGeometry(8, 34, 260, 82);
  Memo1->viewport()->setCursor(Qt::PointingHandCursor);
  Memo1->viewport()->installEventFilter(new TMemoClickFilter(this, [this] { Label20Click(); }));
  Label20 = new TClickLabel(GroupBox1);
  Label20->setGeometry(8, 120, 260, 16);
  AdStyleLink(*Label20);
  Timer1 = new QTimer(this);
  Timer1->setInterval(13000);
  connect(Timer1, &QTimer::timeout, this, &TAdTextBox::ShowBoxAd);
  connect(GroupBox1, &TClickGroupBox::clicked, this, &TAdTextBox::Label20Click);
  connect(Label19, &TClickLabel::clicked, this, &TAdTextBox::Label20Click);
  connect(Label20, &TClickLabel::clicked, this, &TAdTextBox::Label20Click);
  if (FService != nullptr) {
    // AdReady reports the answers for every area, so Answered has to sort out the foreign ones.
    connect(FService, &TAdService::AdReady, this,
            [this](int A, bool C, bool F, const TAdvertisement& Ad, const QImage&) { Answered(A, C, F, Ad); });
    // The first tick comes after 13 seconds; an advertisement before that needs a call of
    // ShowBoxAd.
    Timer1->start();
  }
}

void TAdTextBox::ShowBoxAd() {
  Label19->clear();
  Label20->clear();
  Memo1->clear();
  // Until the answer arrives the key is empty, so a click in between counts for nothing.
  FShown = {};
  if (FService == nullptr) return Answered(FArea, false, false, {});
  FService->Request(FArea);
}

void TAdTextBox::Answered(int Area, bool Connected, bool Found, const TAdvertisement& Ad) {
  if (Area != FArea) return;
  GroupBox1->setVisible(Connected);
  emit ConnectionChanged(Connected);
  if (!Connected || !Found) return;
  // Being connected shows the box at first, but an advertisement found with ShowText false hides
  // it again. When nothing is found, the emptied box stays visible.
  GroupBox1->setVisible(Ad.ShowText);
  Label19->setText(Ad.Title);
  Memo1->setPlainText(Ad.Text);
  Label20->setText(Ad.Link);
  FShown = {Ad.Key, Ad.Link};
}

void TAdTextBox::Label20Click() {
  if (FService == nullptr || FShown.Key.empty()) return;
  FService->Click(FArea, FShown.Key, FShown.Link);
}
