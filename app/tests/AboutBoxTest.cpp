/*
 * Tests the about box through its real widgets: the fixed texts, the two layouts, the picture
 * window and an advertisement delivered by a test database server. Without a service the box must
 * stay hidden and the window short; with one, the advertisement arrives asynchronously and
 * stretches the window. Results of other threads are awaited with a running event loop, since they
 * reach the widgets only through it.
 */
#include "app/Unit7.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "app/AdService.h"
#include "app/AdWidgets.h"
#include "app/SysInfo.h"
#include "app/Unit8.h"
#include "testing/MariaDbTestServer.h"
#include "testing/QtTestApp.h"

namespace {

// The search is recursive, so labels inside the panels are found as well as those directly in the
// window.
QStringList Texts(const QWidget& Parent) {
  QStringList texts;
  for (const QLabel* label : Parent.findChildren<QLabel*>()) texts << label->text();
  return texts;
}

TEST(AboutBox, ShowsTheProductAndTheSystemInformation) {
  TForm7 form(nullptr);
  form.show();
  EXPECT_EQ(form.windowTitle(), " Névjegy:");
  const QStringList texts = Texts(form);
  for (const char* text : {"Mirthel Revelo", "V2.1.0.0", "Operációs rendszer:", "Processzor típusa:",
                           "Processzor sebessége:", "Fizikai memória:", "Memória használatban:"})
    EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
  EXPECT_EQ(form.BitBtn1->text(), "Befejezés");
  EXPECT_EQ(form.BitBtn2->text(), "MS Info");
  EXPECT_EQ(form.BitBtn2->statusTip(), "Rendszerinformáció megjelenítése !");
  EXPECT_EQ(form.Label7->toolTip(), "E-mail küldése");
  EXPECT_EQ(form.Label7->statusTip(), "E-mail küldése a szerzőnek !");
  EXPECT_EQ(form.Label18->statusTip(), "Cím behívása böngésző programba !");
  EXPECT_FALSE(form.BitBtn2->isEnabled());  // no information tool here

  // A name without blanks, two blanks, then three numbers in brackets, as in "Name  (1.2.3)".
  EXPECT_TRUE(QRegularExpression("^\\S+  \\(\\d+\\.\\d+\\.\\d+\\)$").match(form.Label13->text()).hasMatch())
      << form.Label13->text().toStdString();
  EXPECT_TRUE(QRegularExpression("^\\d+  Rev\\. \\d+$").match(form.Label14->text()).hasMatch()) << form.Label14->text().toStdString();
  EXPECT_TRUE(form.Label16->text().endsWith(" KB")) << form.Label16->text().toStdString();
  EXPECT_TRUE(QRegularExpression("^\\d{1,3} %$").match(form.Label17->text()).hasMatch()) << form.Label17->text().toStdString();
  // The clock rate arrives from its own thread; the window did not wait for it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !form.Label15->text().isEmpty(); }, 5000));
  // Two decimals are required, but the separator may be a comma or a point, as the locale decides.
  EXPECT_TRUE(QRegularExpression("^\\d+[.,]\\d\\d MHz$").match(form.Label15->text()).hasMatch()) << form.Label15->text().toStdString();

  // Without advertisements the window is the short one.
  EXPECT_FALSE(form.AdBox->GroupBox1->isVisible());
  // These are the positions Arrange sets for a hidden box.
  EXPECT_EQ(form.height(), 347);
  EXPECT_EQ(form.Panel1->y(), 175);
  EXPECT_EQ(form.BitBtn1->y(), 283);
  EXPECT_EQ(form.BitBtn2->y(), 283);
}

TEST(AboutBox, ClockRateTextHasTwoDecimalsAndNoGrouping) {
  QLocale::setDefault(QLocale::c());
  // 2993.4567 rounds to 2993.46. The replacement accepts either decimal separator, yet a grouped
  // "2,993.46" would become "2.993.46" and fail.
  EXPECT_EQ(CpuSpeedText(2993.4567).replace(',', '.'), "2993.46 MHz");
  EXPECT_GT(MeasureCpuSpeed(), 1.0);
}

TEST(AboutBox, TheAuthorLineOpensThePictureWindowAndAClickClosesIt) {
  TForm7 form(nullptr);
  form.show();
  bool wasShown = false;
  // The double click below runs the picture window modally and returns only after it closes. The
  // check and the closing click must therefore be scheduled beforehand, and they run inside the
  // modal loop.
  QTimer::singleShot(50, [&] {
    wasShown = form.Form8->isVisible();
    QTest::mouseClick(form.Form8->Image1, Qt::LeftButton);
  });
  QTest::mouseDClick(form.Label3, Qt::LeftButton);
  EXPECT_TRUE(wasShown);
  EXPECT_FALSE(form.Form8->isVisible());
  EXPECT_TRUE(form.Form8->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(form.Form8->size(), QSize(145, 153));
}

TEST(AboutBox, ShowsABoxAdvertisementFromTheServerAndCountsIt) {
  TMariaDbTestServer& server = TMariaDbTestServer::Shared();
  server.CreateAdvertisementDatabase("aboutbox_test", "aboutbox", "pw");
  // One advertisement of kind 2, the kind of the text box, valid on every day with five clicks
  // left. The doubled backslash reaches the server as \n, which it stores as a line break, so the
  // memo shows two lines.
  server.Execute({
      "INSERT INTO aboutbox_test.tbl_Hdetes_sum VALUES"
      " (4, '2000-01-01', '2099-12-31', '00:00', '23:59:59', 2, 1, 1, 1, 1, 1, 1, 1, 5, 0, 0)",
      "INSERT INTO aboutbox_test.tbl_Hdetes (AZON, CIM, SZOVEG, SZOVEGMEGJELEN, LINK) VALUES"
      " (4, 'Doboz címe', 'Első sor\\nMásodik sor', 1, 'www.doboz.hu')",
  });
  TAdService service(TAdSettings{server.Host(), server.Port(), "aboutbox_test", "aboutbox", "pw", ""});
  TForm7 form(&service);
  form.show();
  // The title changes once the advertisement has arrived from the service; the checks after it
  // need no further waiting.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.AdBox->Label19->text() == "Doboz címe"; }, 30000));
  EXPECT_TRUE(form.AdBox->GroupBox1->isVisible());
  EXPECT_EQ(form.AdBox->Memo1->toPlainText(), "Első sor\nMásodik sor");
  EXPECT_EQ(form.AdBox->Label20->text(), "www.doboz.hu");
  EXPECT_EQ(form.height(), 490);
  EXPECT_EQ(form.AdBox->GroupBox1->y(), 175);
  EXPECT_EQ(form.Panel1->y(), 328);
  EXPECT_EQ(form.BitBtn2->y(), 427);
  // Read without waiting, so the display must be counted on the server before the advertisement
  // appears.
  EXPECT_EQ(server.Value("SELECT MEGJELENITVE FROM aboutbox_test.tbl_Hdetes_sum WHERE AZON = 4"), "1");

  // The spy has to be in place before the click, or the signal could be missed.
  QSignalSpy clicked(&service, &TAdService::ClickCounted);
  // A scrolling text widget receives its mouse events on the viewport, so the click goes there.
  QTest::mouseClick(form.AdBox->Memo1->viewport(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return clicked.count() == 1; }, 30000));
  EXPECT_EQ(server.Value("SELECT KLIKKELVE FROM aboutbox_test.tbl_Hdetes_sum WHERE AZON = 4"), "1");
  EXPECT_EQ(form.AdBox->Timer1->interval(), 13000);
}

}  // namespace
