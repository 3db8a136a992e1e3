#include "Unit11.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>

#include "JokeWindows.h"
#include "RandomSelection.h"
#include "Unit10.h"
#include "engine/components/CvxDataSet.h"
#include "platform/ui/UiMessages.h"

namespace {

constexpr int WINDOW_WIDTH = 320;

// Seeded once per window from the system's entropy and the clock, so that
// two selections in the same second draw apart.
std::mt19937 SeededGenerator() {
  std::random_device device;
  const auto ticks = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::seed_seq seed{device(), device(), ticks};
  return std::mt19937(seed);
}

// Disables the button and marks the selection running for its scope.
class TRunningGuard {
 public:
  TRunningGuard(bool& Running, QPushButton& Button) : FRunning(Running), FButton(Button) {
    FRunning = true;
    FButton.setEnabled(false);
  }
  ~TRunningGuard() {
    FButton.setEnabled(true);
    FRunning = false;
  }
  TRunningGuard(const TRunningGuard&) = delete;
  TRunningGuard& operator=(const TRunningGuard&) = delete;

 private:
  bool& FRunning;
  QPushButton& FButton;
};

}  // namespace

TForm11::TForm11(TCvxTable& Jokes, TCvxTable& Selection, TForm10& View, QWidget* Parent)
    : QDialog(Parent), FJokes(Jokes), FSelection(Selection), FView(View), FRandom(SeededGenerator()) {
  SetUpJokeWindow(*this, QStringLiteral(" Viccek száma:"), WINDOW_WIDTH, 150, true);
  BitBtn2 = AddTopPanel(*this, WINDOW_WIDTH);
  BitBtn1 = new QPushButton(QStringLiteral("Indul"), this);
  BitBtn1->setGeometry(8, 6, 104, 29);
  SetHint(*BitBtn1, QStringLiteral("Véletlenszerű adatmegjelenítés indítása !"));
  Label1 = new QLabel(QStringLiteral("Kívánt adatmennyiség"), this);
  Label1->setGeometry(8, 58, 150, 16);
  MaskEdit1 = new QLineEdit(this);
  MaskEdit1->setInputMask(QStringLiteral("000; "));
  MaskEdit1->setMaxLength(3);
  MaskEdit1->setGeometry(170, 54, 50, 24);
  OnKeyPress(*MaskEdit1, [this](QKeyEvent& Key) { return MaskEdit1KeyPress(Key); });
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->setGeometry(8, 100, WINDOW_WIDTH - 16, 20);
  connect(BitBtn1, &QPushButton::clicked, this, &TForm11::BitBtn1Click);
}

void TForm11::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  MaskEdit1->clear();
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
}

bool TForm11::MaskEdit1KeyPress(QKeyEvent& Key) { return MoveFocusOnEnter(*MaskEdit1, Key); }

void TForm11::BitBtn1Click() {
  if (FRunning) return;  // pressed again from the message loop of a running selection
  TRunningGuard running(FRunning, *BitBtn1);
  Guarded([this] {
    int32_t count = 0;
    const int32_t available = FJokes.RecordCount();
    const QString warning = CheckSelection(MaskEdit1->text(), available, count);
    if (!warning.isEmpty()) return UiShowMessage(warning, UI_CAPTION_WARNING);
    Run(count, available);
  });
}

void TForm11::Run(int32_t Count, int32_t Available) {
  const std::vector<int32_t> positions = DrawPositions(FRandom, Count, Available);
  ProgressBar1->setRange(1, Count);
  ProgressBar1->reset();
  FFrame.invalidate();
  // The selection table holds only this selection (CopySelection replaces
  // the one before), also after a failure.
  try {
    CopySelection(FJokes, FSelection, positions, [this](int32_t Done) { Progress(Done); });
  } catch (...) {
    FSelection.EmptyTable();
    throw;
  }
  FView.exec();
}

// The bar follows every joke and waiting messages are handled at every joke;
// the bar is painted at once only once a frame and after the last joke, since
// painting it at every joke would cost more than the copy and show nothing
// more.
void TForm11::Progress(int32_t Done) {
  constexpr qint64 FRAME_MS = 16;
  ProgressBar1->setValue(std::clamp(Done, ProgressBar1->minimum(), ProgressBar1->maximum()));
  if (!FFrame.isValid() || FFrame.hasExpired(FRAME_MS) || Done == ProgressBar1->maximum()) {
    ProgressBar1->repaint();
    FFrame.start();
  }
  QCoreApplication::processEvents();
}
