/*
 * Lays out the about box and fills it anew at each show. The constructor builds the widgets and
 * starts in the short layout; the advertisement box later reports through ConnectionChanged, and
 * Arrange moves the panel and buttons to match. FormShow writes the system texts directly, except
 * the clock rate, which a worker thread measures and posts back to the GUI thread. FMeasure stays
 * joinable from the start of a measurement until its result is shown, and so doubles as the busy
 * flag.
 */
#include "Unit7.h"

#include <QFile>
#include <QMetaObject>

#include "AdWidgets.h"
#include "JokeWindows.h"
#include "SysInfo.h"
#include "Unit8.h"
#include "platform/ui/UiWebLink.h"

namespace {

// The maker's contact lines are delivered texts; these stand in for them.
const QString AUTHOR_LINE = QStringLiteral("Készítette: a Mirthel Revelo szerzője");
const QString CONTACT_MAIL = QStringLiteral("");
const QString CONTACT_WEB = QStringLiteral("");

QLabel* Caption(QWidget* Parent, const QString& Text, int Top) {
  auto* label = new QLabel(Text, Parent);
  label->setGeometry(8, Top, 140, 16);
  return label;
}

QLabel* Value(QWidget* Parent, int Top) {
  auto* label = new QLabel(Parent);
  label->setGeometry(140, Top, 146, 16);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

}  // namespace

TForm7::TForm7(TAdService* Service, QWidget* Parent) : QDialog(Parent) {
  setWindowTitle(QStringLiteral(" Névjegy:"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setModal(true);
  setFixedSize(298, 461);

  TopPanel = new QFrame(this);
  TopPanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  TopPanel->setGeometry(4, 4, 290, 166);
  ProductName = new QLabel(QStringLiteral("Mirthel Revelo"), TopPanel);
  QFont big = ProductName->font();
  big.setBold(true);
  big.setPointSize(big.pointSize() + 6);
  ProductName->setFont(big);
  ProductName->setStyleSheet("color: blue;");
  ProductName->setGeometry(64, 8, 220, 28);
  Version = new QLabel(QStringLiteral("V2.1.0.0"), TopPanel);
  Version->setGeometry(64, 38, 220, 16);
  Label3 = new TClickLabel(AUTHOR_LINE, TopPanel);
  Label3->setGeometry(8, 64, 276, 16);
  Label7 = new TClickLabel(CONTACT_MAIL, TopPanel);
  Label7->setGeometry(8, 120, 276, 16);
  // The text before the bar becomes the tool tip, the text after it the status tip.
  SetHint(*Label7, QStringLiteral("E-mail küldése|E-mail küldése a szerzőnek !"));
  Label18 = new TClickLabel(CONTACT_WEB, TopPanel);
  Label18->setGeometry(8, 140, 276, 16);
  SetHint(*Label18, QStringLiteral("Cím behívása|Cím behívása böngésző programba !"));

  AdBox = new TAdTextBox(Service, aaAboutBox, this);
  AdBox->GroupBox1->setGeometry(4, 175, 290, 148);

  Panel1 = new QFrame(this);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Caption(Panel1, QStringLiteral("Operációs rendszer:"), 4);
  Caption(Panel1, QStringLiteral("Processzor típusa:"), 22);
  Caption(Panel1, QStringLiteral("Processzor sebessége:"), 40);
  Caption(Panel1, QStringLiteral("Fizikai memória:"), 58);
  Caption(Panel1, QStringLiteral("Memória használatban:"), 76);
  // Each value label uses the Top of its caption, 4, 22, 40, 58 and 76, so both must move
  // together.
  Label13 = Value(Panel1, 4);
  Label14 = Value(Panel1, 22);
  Label15 = Value(Panel1, 40);
  Label16 = Value(Panel1, 58);
  Label17 = Value(Panel1, 76);

  BitBtn1 = new QPushButton(QStringLiteral("Befejezés"), this);
  BitBtn2 = new QPushButton(QStringLiteral("MS Info"), this);
  SetHint(*BitBtn2, QStringLiteral("Rendszerinformáció megjelenítése !"));

  // The window has a Qt parent and a unique_ptr. The member is destroyed before the QObject base
  // deletes its children, and the dialog leaves its parent then, so it is deleted once.
  Form8 = std::make_unique<TForm8>(this);
  connect(BitBtn1, &QPushButton::clicked, this, &QDialog::close);
  connect(BitBtn2, &QPushButton::clicked, this, [] { UiOpenFile(MSINFO_PATH); });
  connect(Label7, &TClickLabel::clicked, this, &TForm7::Label7Click);
  connect(Label18, &TClickLabel::clicked, this, &TForm7::Label18Click);
  connect(Label3, &TClickLabel::doubleClicked, this, &TForm7::Label3DblClick);
  connect(AdBox, &TAdTextBox::ConnectionChanged, this, &TForm7::Arrange);
  Arrange(false);
}

// Destroying a joinable std::thread ends the program, and the worker uses this object, so closing
// down waits for a running measurement. A result still queued for the window is dropped with it.
TForm7::~TForm7() {
  if (FMeasure.joinable()) FMeasure.join();
}

void TForm7::Label7Click() { UiOpenMailTo(CONTACT_MAIL); }
void TForm7::Label18Click() { UiOpenWebLink(CONTACT_WEB); }
void TForm7::Label3DblClick() { Form8->exec(); }

// Hides the box but never shows it; that is left to the box. When shown, the box covers 175 to
// 323, the panel 328 to 424 and the buttons start at 427. When hidden, the panel takes the box's
// place at 175, ends at 271, and the buttons start at 283.
void TForm7::Arrange(bool AdShown) {
  if (!AdShown) AdBox->GroupBox1->hide();
  const int panelTop = AdShown ? 328 : 175;
  const int buttonTop = AdShown ? 427 : 283;
  Panel1->setGeometry(4, panelTop, 290, 96);
  BitBtn1->setGeometry(24, buttonTop, 110, 30);
  BitBtn2->setGeometry(164, buttonTop, 110, 30);
  setFixedSize(298, AdShown ? 490 : 347);
}

void TForm7::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  FormShow();
}

void TForm7::FormShow() {
  Label13->setText(OsLineText());
  Label16->setText(PhysicalMemoryText());
  Label17->setText(MemoryLoadText());
  MeasureSpeed();
  Label14->setText(ProcessorText());
  BitBtn2->setEnabled(QFile::exists(MSINFO_PATH));
  AdBox->ShowBoxAd();
}

void TForm7::MeasureSpeed() {
  if (FMeasure.joinable()) return;  // a measurement is running; it fills the label
  FMeasure = std::thread([this] {
    const double mhz = MeasureCpuSpeed();
    // Widgets may be touched only on the GUI thread, so the result travels through the event queue
    // of this window.
    QMetaObject::invokeMethod(this, [this, mhz] {
      Label15->setText(CpuSpeedText(mhz));
      // The worker has only to return after posting, so this join is short. It also makes FMeasure
      // free for a new measurement at the next show.
      if (FMeasure.joinable()) FMeasure.join();
    }, Qt::QueuedConnection);
  });
}
