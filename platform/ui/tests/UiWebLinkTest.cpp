/*
 * Feeds a table of texts to the link opener and compares what a recorder receives.
 */
#include "platform/ui/UiWebLink.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

TEST(UiWebLink, OpensOnlyWebAddresses) {
  struct TCase { QString Text; QString Opened; };
  const TCase cases[] = {
      {"http://example.org/a?b=1", "http://example.org/a?b=1"},
      {"HTTPS://Example.org", "https://example.org"},
      {"  www.pelda.hu/akcio ", "http://www.pelda.hu/akcio"},
      {"WWW.pelda.hu", "http://www.pelda.hu"},
      {"pelda.hu", ""},
      {"wwwx.pelda.hu", ""},
      {"file:///etc/passwd", ""},
      {"/usr/bin/xterm", ""},
      {"C:\\Windows\\notepad.exe", ""},
      {"javascript:alert(1)", ""},
      {"ftp://www.pelda.hu", ""},
      {"http://", ""},
      {"-e http://www.x.hu", ""},
      {"www.x.hu; rm -rf ~", ""},
      {"", ""},
  };
  QStringList opened;
  // The recorder refers to the local list, so the former opener is set back before the test ends.
  const TUiLinkOpener before = UiSetLinkOpener([&](const QString& Url) { opened << Url; return true; });
  for (const TCase& c : cases) {
    opened.clear();
    EXPECT_EQ(UiOpenWebLink(c.Text), !c.Opened.isEmpty()) << c.Text.toStdString();
    EXPECT_EQ(opened, c.Opened.isEmpty() ? QStringList() : QStringList{c.Opened}) << c.Text.toStdString();
  }
  UiSetLinkOpener(before);
}

}  // namespace
