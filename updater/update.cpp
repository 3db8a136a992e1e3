// The updater's main program: started by mirthel with the parameter file's
// name as its argument; shows the one window and runs the message loop.
#include <QApplication>

#include <exception>

#include "platform/ui/UiMessages.h"
#include "platform/ui/UiSettings.h"
#include "updater/Unit1.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The application's title; set as its name so that the window keeps its
  // caption exactly.
  QApplication::setApplicationName(QStringLiteral("Alkalmazás frissítő"));
  TUpdaterSettings settings;
  try {
    settings = LoadUpdaterSettings(TUiSettings::UserFile(QStringLiteral("update.ini")));
  } catch (const std::exception& e) {
    UiShowException(e);
    return 1;
  }
  TForm1 form(QApplication::arguments(), settings, QApplication::applicationDirPath());
  if (form.Refused()) return 1;
  form.show();
  return app.exec();
}
