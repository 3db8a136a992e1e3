// Message boxes of the programs: an OK box with a text and a caption, a
// question with Yes and No, and the box for an exception that no handler
// caught. Tests route the boxes to a
// recorder, so no box blocks them. GUI thread only.
#pragma once
#include <QString>

#include <exception>
#include <functional>

// Caption of the boxes that report a failure.
inline const QString UI_CAPTION_ERROR = QStringLiteral("Hiba történt:");
// Caption of the boxes that warn.
inline const QString UI_CAPTION_WARNING = QStringLiteral("Figyelem:");

using TUiMessageSink = std::function<void(const QString& Text, const QString& Caption)>;
using TUiQuestionSink = std::function<bool(const QString& Text, const QString& Caption)>;

// Shows Text in a modal box with an OK button and Caption as its title.
void UiShowMessage(const QString& Text, const QString& Caption);

// The program's title, the caption of the box for an exception. It is kept
// here rather than as the toolkit's application display name, which desktop
// platforms append to every window title; until one is set, the toolkit's
// application name stands for it.
void UiSetApplicationTitle(const QString& Title);
QString UiApplicationTitle();

// The box for an exception that ends a handler: its text, captioned with the
// application's title.
void UiShowException(const std::exception& Error);

// Sends every box to Sink instead of the screen; an empty Sink shows them on
// the screen again. Returns the sink that was set before.
TUiMessageSink UiSetMessageSink(TUiMessageSink Sink);

// Asks Text in a modal box captioned Caption with Yes and No; answers true
// for Yes.
bool UiAskYesNo(const QString& Text, const QString& Caption);

// Sends every question to Sink, which gives the answer; an empty Sink asks on
// the screen again. Returns the sink that was set before.
TUiQuestionSink UiSetQuestionSink(TUiQuestionSink Sink);
