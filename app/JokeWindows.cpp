/*
 * Shared plumbing for dialogs built on Qt. Key handling is layered: OnKeyPress puts one filter on
 * a control and its child widgets, the filter asks a handler, and MoveFocusOnEnter can serve as
 * that handler's answer, finding its target by walking the window's focus chain. The other
 * functions set up a frame, panel, hint or bar and keep no state between calls.
 */
#include "JokeWindows.h"

#include <QKeyEvent>

#include <algorithm>

#include "platform/dataset/DataSet.h"
#include "platform/ui/UiMessages.h"

namespace {

// The next control in tab order after Control and its own parts (the line
// edit of a combo box), or nullptr.
QWidget* NextControl(QWidget* Control) {
  // The focus chain is a ring, so meeting Control again means one full lap without a match.
  for (QWidget* next = Control->nextInFocusChain(); next != nullptr && next != Control; next = next->nextInFocusChain()) {
    // Without this skip Enter in a combo box could land in its own line edit.
    if (Control->isAncestorOf(next) || next->focusProxy() == Control) continue;
    // Visibility is asked relative to the window, so the answer also holds while the window itself
    // is hidden.
    if ((next->focusPolicy() & Qt::TabFocus) && next->isVisibleTo(Control->window()) && next->isEnabled())
      return next;
  }
  return nullptr;
}

// Hands every key press of a control (and of its parts) to its handler;
// the handler answers whether it took the key.
class TKeyPressHook : public QObject {
 public:
  // Being a child of Control, the hook is deleted together with it.
  TKeyPressHook(QWidget* Control, std::function<bool(QKeyEvent&)> Handler)
      : QObject(Control), FHandler(std::move(Handler)) {}
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    // Returning true ends the event here; the watched widget never sees the key.
    if (Event->type() == QEvent::KeyPress && FHandler(*static_cast<QKeyEvent*>(Event))) return true;
    return QObject::eventFilter(Watched, Event);
  }

 private:
  std::function<bool(QKeyEvent&)> FHandler;
};

}  // namespace

void SetHint(QWidget& Widget, const QString& Hint) {
  // For "Save|Save the record" bar is 4: left(4) gives "Save", mid(5) the rest.
  const qsizetype bar = Hint.indexOf('|');
  Widget.setToolTip(bar < 0 ? Hint : Hint.left(bar));
  Widget.setStatusTip(bar < 0 ? Hint : Hint.mid(bar + 1));
}

void SetUpJokeWindow(QDialog& Window, const QString& Caption, int Width, int Height, bool Sizable) {
  Window.setWindowTitle(Caption);
  Qt::WindowFlags flags = Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint;
  if (!Sizable) flags |= Qt::MSWindowsFixedSizeDialogHint;
  // Changing the flags hides a window already on screen, so this belongs before the first show.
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
  // At Width 640 the button spans 528 to 632, 8 pixels short of the edge.
  button->setGeometry(Width - 112, 6, 104, 29);
  SetHint(*button, QStringLiteral("Befejezés !"));
  QObject::connect(button, &QPushButton::clicked, &Window, &QDialog::close);
  if (Panel != nullptr) *Panel = panel;
  return button;
}

void OnKeyPress(QWidget& Edit, std::function<bool(QKeyEvent&)> Handler) {
  auto* hook = new TKeyPressHook(&Edit, std::move(Handler));
  // Child widgets are collected once, now; parts created later go unwatched.
  Edit.installEventFilter(hook);
  // The keys of an editable combo box reach its line edit.
  for (QWidget* part : Edit.findChildren<QWidget*>()) part->installEventFilter(hook);
}

// Enter counts as taken even when no next control exists.
bool MoveFocusOnEnter(QWidget& Edit, const QKeyEvent& Key) {
  if (Key.key() != Qt::Key_Return && Key.key() != Qt::Key_Enter) return false;
  if (QWidget* next = NextControl(&Edit)) next->setFocus(Qt::TabFocusReason);
  return true;
}

void SetBarPosition(QProgressBar& Bar, int Value) {
  // QProgressBar ignores a value outside its range, so 120 on a 0 to 100 bar would leave it
  // standing still.
  Bar.setValue(std::clamp(Value, Bar.minimum(), Bar.maximum()));
  // Draws at once, even while a long loop keeps the event loop waiting.
  Bar.repaint();
}

// The EAbort clause stands first so that a cancelled action shows no box; both kinds of failure
// answer false.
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
