#include "UiMessages.h"

#include <QApplication>
#include <QMessageBox>

namespace {

TUiMessageSink& Sink() {
  static TUiMessageSink sink;
  return sink;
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

void UiShowException(const std::exception& Error) {
  UiShowMessage(QString::fromUtf8(Error.what()), QApplication::applicationDisplayName());
}

TUiMessageSink UiSetMessageSink(TUiMessageSink NewSink) { return std::exchange(Sink(), std::move(NewSink)); }
