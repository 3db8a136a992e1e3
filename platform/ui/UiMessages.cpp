/*
 * Holds the process-wide hooks behind the program's message boxes. Each hook lives in a
 * function-local static that starts empty; while it is set, the matching call goes to it and no
 * QMessageBox is built. The exception box goes through the plain message path, so one hook catches
 * both.
 */
#include "UiMessages.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace {

TUiMessageSink& Sink() {
  static TUiMessageSink sink;
  return sink;
}

TUiQuestionSink& QuestionSink() {
  static TUiQuestionSink sink;
  return sink;
}

QString& ApplicationTitle() {
  static QString title;
  return title;
}

}  // namespace

void UiShowMessage(const QString& Text, const QString& Caption) {
  if (Sink()) {
    Sink()(Text, Caption);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, Caption, Text, QMessageBox::Ok, QApplication::activeWindow());
  box.exec();
}

void UiSetApplicationTitle(const QString& Title) { ApplicationTitle() = Title; }

QString UiApplicationTitle() {
  // The fallback is looked up on each call, so a title set later takes effect at once.
  return ApplicationTitle().isEmpty() ? QApplication::applicationDisplayName() : ApplicationTitle();
}

void UiShowException(const std::exception& Error) {
  UiShowMessage(QString::fromUtf8(Error.what()), UiApplicationTitle());
}

TUiMessageSink UiSetMessageSink(TUiMessageSink NewSink) { return std::exchange(Sink(), std::move(NewSink)); }

bool UiAskYesNo(const QString& Text, const QString& Caption) {
  if (QuestionSink()) return QuestionSink()(Text, Caption);
  QMessageBox box(QMessageBox::Question, Caption, Text, QMessageBox::Yes | QMessageBox::No, QApplication::activeWindow());
  box.button(QMessageBox::Yes)->setText(QStringLiteral("Igen"));
  box.button(QMessageBox::No)->setText(QStringLiteral("Nem"));
  // Whatever ends the box other than Yes counts as a no.
  return box.exec() == QMessageBox::Yes;
}

TUiQuestionSink UiSetQuestionSink(TUiQuestionSink NewSink) { return std::exchange(QuestionSink(), std::move(NewSink)); }
