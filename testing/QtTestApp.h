// The one QApplication of a test program, created before the first test and
// destroyed after the last, on the offscreen platform unless another is
// chosen, so no display is needed. Include it in one test file of a program.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <memory>
#include <ostream>

// Lets failed expectations show texts as text.
inline void PrintTo(const QString& Text, std::ostream* Out) { *Out << '"' << Text.toStdString() << '"'; }

class TQtTestApp : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    FApp = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { FApp.reset(); }

 private:
  std::unique_ptr<QApplication> FApp;
};

inline ::testing::Environment* const QtTestAppEnvironment = ::testing::AddGlobalTestEnvironment(new TQtTestApp);
