// The joke program: settings, the main window and the message loop.
#include <QApplication>

#include "Unit1.h"
#include "platform/ui/UiMessages.h"
#include "platform/ui/UiSettings.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  InitializeApplication();
  TAdSettings settings;
  try {
    settings = TAdSettings::From(TUiSettings(TUiSettings::UserFile("mirthel.ini"), TAdSettings::Defaults()));
  } catch (const std::exception& error) {
    // Without settings the program runs without advertisements.
    UiShowException(error);
  }
  TForm1 form1(settings);
  form1.show();
  return app.exec();
}
