#include "JokeWindows.h"

#include <QKeyEvent>

#include <algorithm>

#include "platform/dataset/DataSet.h"
#include "platform/ui/UiMessages.h"

namespace {

class TEnterMovesFocus : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() != QEvent::KeyPress) return QObject::eventFilter(Watched, Event);
    const int key = static_cast<QKeyEvent*>(Event)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return QObject::eventFilter(Watched, Event);
    auto* widget = qobject_cast<QWidget*>(Watched);
    if (QWidget* next = widget->nextInFocusChain()) next->setFocus(Qt::TabFocusReason);
    return true;
  }
};

}  // namespace

void SetHint(QWidget& Widget, const QString& Hint) {
  const qsizetype bar = Hint.indexOf('|');
  Widget.setToolTip(bar < 0 ? Hint : Hint.left(bar));
  Widget.setStatusTip(bar < 0 ? Hint : Hint.mid(bar + 1));
}

void SetUpJokeWindow(QDialog& Window, const QString& Caption, int Width, int Height, bool Sizable) {
  Window.setWindowTitle(Caption);
  Qt::WindowFlags flags = Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint;
  if (!Sizable) flags |= Qt::MSWindowsFixedSizeDialogHint;
  Window.setWindowFlags(flags);
  Window.setModal(true);
  if (Sizable) Window.resize(Width, Height);
  else Window.setFixedSize(Width, Height);
}

QPushButton* AddTopPanel(QDialog& Window, int Width, QFrame** Panel) {
  auto* panel = new QFrame(&Window);
  panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  panel->setGeometry(0, 0, Width, 41);
  auto* button = new QPushButton(QStringLiteral("Befejezés"), panel);
  button->setGeometry(Width - 112, 6, 104, 29);
  SetHint(*button, QStringLiteral("Befejezés !"));
  QObject::connect(button, &QPushButton::clicked, &Window, &QDialog::close);
  if (Panel != nullptr) *Panel = panel;
  return button;
}

void MoveFocusOnEnter(QWidget& Edit) { Edit.installEventFilter(new TEnterMovesFocus(&Edit)); }

void SetBarPosition(QProgressBar& Bar, int Value) {
  Bar.setValue(std::clamp(Value, Bar.minimum(), Bar.maximum()));
  Bar.repaint();
}

bool Guarded(const std::function<void()>& Handler) {
  try {
    Handler();
    return true;
  } catch (const EAbort&) {
  } catch (const std::exception& error) {
    UiShowException(error);
  }
  return false;
}
