// The furniture the joke windows share: the fixed window frame, the top
// panel with its "Befejezés" button, hints in the "short|long" form, Enter
// moving the focus on, a progress bar kept inside its range, and the edge
// of every handler, where an error becomes the error box. GUI thread only;
// the widgets made here belong to the window passed in.
#pragma once
#include <QDialog>
#include <QFrame>
#include <QKeyEvent>
#include <QProgressBar>
#include <QPushButton>

#include <functional>

// A hint "short|long": the short part as tool tip, the long part in the
// status bar; a hint without "|" is both.
void SetHint(QWidget& Widget, const QString& Hint);

// Single fixed border with system menu and minimize button, modal, Width x
// Height; Sizable leaves the border sizable.
void SetUpJokeWindow(QDialog& Window, const QString& Caption, int Width, int Height, bool Sizable = false);

// The top panel across Width with the "Befejezés" button that closes Window.
QPushButton* AddTopPanel(QDialog& Window, int Width, QFrame** Panel = nullptr);

// Hands the key presses of Edit (and of its parts) to Handler, which answers
// whether it took the key; a key it leaves goes on to Edit.
void OnKeyPress(QWidget& Edit, std::function<bool(QKeyEvent&)> Handler);

// Enter in Edit moves the focus to the next control in tab order; answers
// whether Key was Enter.
bool MoveFocusOnEnter(QWidget& Edit, const QKeyEvent& Key);

// Sets Bar to Value held inside its minimum and maximum.
void SetBarPosition(QProgressBar& Bar, int Value);

// Runs Handler; an EAbort ends it silently, any other error shows the
// error box. Answers whether Handler ended normally.
bool Guarded(const std::function<void()>& Handler);
