/*
 * Checks that a recorder set as the sink receives both a plain message and an exception's text,
 * the latter captioned with the application title.
 */
#include "platform/ui/UiMessages.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <stdexcept>
#include <utility>
#include <vector>

#include "testing/QtTestApp.h"

namespace {

TEST(UiMessages, BoxesGoToTheSinkWhileOneIsSet) {
  std::vector<std::pair<QString, QString>> boxes;
  const TUiMessageSink before = UiSetMessageSink([&](const QString& T, const QString& C) { boxes.emplace_back(T, C); });
  UiSetApplicationTitle(QStringLiteral("Alkalmazás"));
  UiShowMessage(QStringLiteral("Szöveg"), UI_CAPTION_WARNING);
  UiShowException(std::runtime_error("Ősz hiba"));
  // Puts the old sink back before the recorder's vector goes out of scope; the sink handed back
  // must be the non-empty recorder.
  const TUiMessageSink mine = UiSetMessageSink(before);
  EXPECT_TRUE(mine);
  const std::vector<std::pair<QString, QString>> expected = {
      {QStringLiteral("Szöveg"), QStringLiteral("Figyelem:")},
      {QStringLiteral("Ősz hiba"), QStringLiteral("Alkalmazás")},
  };
  EXPECT_EQ(boxes, expected);
}

}  // namespace
