/*
 * Builds a fixed-size modal dialog for one picture advertisement and remembers the key and link of
 * the one last loaded. The button only sends a request; the window changes when LoadPictureAd is
 * called, so until then a click still counts against the advertisement on view.
 */
#include "Unit3.h"

#include <QPixmap>

TForm3::TForm3(TAdService* Service, QWidget* Parent) : QDialog(Parent), FService(Service) {
  setWindowTitle(QStringLiteral("Hirdetés:"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setModal(true);
  setFixedSize(338, 523);
  auto* top = new QFrame(this);
  top->setGeometry(0, 0, 338, 41);
  BitBtn1 = new QPushButton(QStringLiteral("Következő hirdetés"), top);
  BitBtn1->setGeometry(4, 4, 330, 33);
  Panel2 = new QFrame(this);
  Panel2->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Panel2->setGeometry(0, 41, 338, 482);
  Image1 = new TClickLabel(Panel2);
  Image1->setGeometry(4, 4, 330, 448);
  Image1->setAlignment(Qt::AlignCenter);
  // Stretches the picture to the full 330 by 448 label, whatever its own proportions.
  Image1->setScaledContents(true);
  Image1->setCursor(Qt::PointingHandCursor);
  Label1 = new TClickLabel(Panel2);
  Label1->setGeometry(4, 458, 330, 18);
  Label1->setAlignment(Qt::AlignCenter);
  AdStyleLink(*Label1);
  connect(Image1, &TClickLabel::clicked, this, &TForm3::Label1Click);
  connect(Label1, &TClickLabel::clicked, this, &TForm3::Label1Click);
  // NextPictureAd: the answer comes back to the main window, which loads it here.
  connect(BitBtn1, &QPushButton::clicked, this, [this] {
    if (FService != nullptr) FService->Request(aaPicture);
  });
}

void TForm3::LoadPictureAd(const TAdvertisement& Ad, const QImage& Picture) {
  Label1->setText(Ad.Link);
  Image1->setPixmap(QPixmap::fromImage(Picture));
  FShown = {Ad.Key, Ad.Link};
}

void TForm3::Label1Click() {
  // The key is empty until the first LoadPictureAd, so earlier clicks do nothing, as do clicks in
  // a window built without a service.
  if (FService == nullptr || FShown.Key.empty()) return;
  FService->Click(aaPicture, FShown.Key, FShown.Link);
}
