/*
 * Runs the real main window offscreen, from its captions and its close question to the launch of
 * the updater and the advertisements of a MariaDB test server. Boxes, questions, opened links and
 * started programs go to recorders, so a test can read what the user would have met; the link
 * opener is global and is put back at the end. The tests that show the window or look for files do
 * so in a temporary current folder, because the program works there. Advertisements arrive through
 * the event loop, so their tests wait for a visible change before they check counters.
 */
#include "app/Unit1.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QEnterEvent>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QSignalSpy>
#include <QTest>

#include "AppTestSupport.h"
#include "app/Unit2.h"
#include "app/Unit3.h"
#include "platform/jpeg/JpgImage.h"
#include "platform/ui/UiMessages.h"
#include "platform/ui/UiWebLink.h"
#include "testing/MariaDbTestServer.h"
#include "testing/QtTestApp.h"
#include "testing/TempFolder.h"
#include "testing/TestFiles.h"
#include "updater/UpdateFile.h"

namespace {

// Captions and hints of a menu, "-" for a separator, ">" before a submenu.
QStringList Items(const QMenu& Menu) {
  // Looks one level deep: a submenu appears as a single entry, and its own items are read by
  // another call.
  QStringList items;
  for (const QAction* action : Menu.actions()) {
    if (action->isSeparator()) items << "-";
    else items << (action->menu() ? ">" : "") + action->text() + " | " + action->statusTip();
  }
  return items;
}

TEST(MainWindow, CaptionMenusAndHints) {
  // The form is never shown here; captions, hints and the timer interval have to be in place once
  // it is constructed.
  TForm1 form(TAdSettings{});
  EXPECT_EQ(form.windowTitle(), "Mirthel Revelo V2.1.0.0 - Vicc gyűjtemény");
  QStringList top;
  for (const QAction* a : form.menuBar()->actions()) top << a->text() + " | " + a->statusTip();
  EXPECT_EQ(top, QStringList({"Műveletek | Program eljárásai !", "Információ | Programmal kapcsolatos információk !",
                              "Kilépés | Program használatának befejezése !"}));
  EXPECT_EQ(Items(*form.Mveletek1),
            QStringList({"Adatkarbantartás | Adatok karbantartása !", "-", ">Áttekintés | Tárolt viccek áttekintése !", "-",
                         "Szűrés | Megjelenítendő adatok szűrése !", "-",
                         "Statisztika | Vicc adatok megoszlása típus szerint !"}));
  EXPECT_EQ(Items(*form.ttekints1), QStringList({"Normál | Viccek áttekintése !",
                                                 "Véletlenszerű | Viccek áttekintése véletlen sorrend szerint !"}));
  EXPECT_EQ(Items(*form.Informci1),
            QStringList({"Leírás | Program használatának leírása !", "-",
                         ">Frissítés | Verzió frissítés keresése (internet kapcsolat szükséges) !", "-",
                         "Névjegy | Program bemutatkozása !"}));
  EXPECT_EQ(Items(*form.Frissts1), QStringList({"Keresés | Újabb verzió keresése, frissítés végrehajtása !"}));
  EXPECT_EQ(Items(*form.Kilps1), QStringList({"Befejezés | Program használatának befejezése !"}));
  EXPECT_EQ(form.GroupBox1->title(), " Hirdetés ");
  EXPECT_EQ(form.Timer1->interval(), 14000);
}

// Desktop platforms append the toolkit's application display name to every
// window title, so the program sets none and keeps its title for the boxes.
TEST(MainWindow, EveryWindowShowsItsOwnCaptionAlone) {
  InitializeApplication();
  EXPECT_EQ(UiApplicationTitle(), " Mirthel Revelo - Vicc gyűjtemény");
  // Qt answers with the application name when no display name is set, so equality means that none
  // was set.
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
  TForm1 form(TAdSettings{});
  EXPECT_EQ(form.windowTitle(), "Mirthel Revelo V2.1.0.0 - Vicc gyűjtemény");
  QStringList titles;
  // Searches all descendants, and isWindow() keeps those that are windows of their own rather than
  // controls inside one. The main window is not its own child and so is missing from the list.
  for (const QWidget* window : form.findChildren<QWidget*>())
    if (window->isWindow() && !window->windowTitle().isEmpty()) titles << window->windowTitle();
  // Sorted, so the order in which the windows were created does not matter; equal titles stay,
  // which is why one appears three times.
  titles.sort();
  EXPECT_EQ(titles, QStringList({" Adatok Karbantartása:", " Adatok áttekintése:", " Adatok áttekintése:",
                                 " Adatok áttekintése:", " Megjelenítendő adatok szűrése:", " Névjegy:",
                                 " Viccek száma:", "Hirdetés:"}));
}

TEST(MainWindow, OpensCentredOnTheScreen) {
  TForm1 form(TAdSettings{});
  const QRect screen = form.screen()->availableGeometry();
  // Centres are whole pixels, so odd sizes and the frame can shift them slightly; two pixels in
  // all are allowed.
  EXPECT_LE((form.geometry().center() - screen.center()).manhattanLength(), 2);
}

// A control's long hint reaches the main window's status bar also while a
// modal window of the program is the active one.
TEST(MainWindow, TheLongHintOfAModalWindowsControlShowsInTheStatusBar) {
  TJokeProgram program(TJokeList{{"Faviccek", "Egy"}});
  TForm1& form = *program.Form;
  TForm2& maintenance = *form.Form2();
  // open() makes the window modal but returns at once, where exec() would block the test until the
  // window closed.
  maintenance.open();
  // Sends the event a mouse pointer would cause, with its three positions, as no real pointer
  // moves in an offscreen run.
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QCoreApplication::sendEvent(maintenance.SpeedButton1, &enter);
  EXPECT_EQ(form.statusBar()->currentMessage(), "Megjelenített adatok körének szűrése !");
  maintenance.reject();
}

TEST(MainWindow, TheCloseQuestionKeepsOrEndsTheProgram) {
  // Declared before the form and so destroyed after it: the form is gone before the current folder
  // changes back and the temporary one is dropped.
  TWorkFolder work;
  TBoxes boxes;
  TForm1 form(TAdSettings{});
  form.show();
  EXPECT_FALSE(form.close());
  EXPECT_TRUE(form.isVisible());
  // A refused close leaves the hint of the exit in the status bar; only the accepted one below
  // clears it.
  EXPECT_EQ(form.statusBar()->currentMessage(), "Program használatának befejezése !");
  boxes.Answer = true;
  EXPECT_TRUE(form.close());
  EXPECT_TRUE(form.statusBar()->currentMessage().isEmpty());
  EXPECT_EQ(boxes.Asked, QStringList(2, "Program vége: Biztosan be kívánja fejezni a program használatát ?"));
}

TEST(MainWindow, TheExitItemAsksOnceAndClearsTheStatus) {
  TWorkFolder work;
  TBoxes boxes;
  TForm1 form(TAdSettings{});
  form.show();
  form.Befejezs1->trigger();
  // The answer is No here too, yet the bar is empty: unlike a plain close(), the menu item clears
  // the status after a refusal.
  EXPECT_TRUE(form.statusBar()->currentMessage().isEmpty());
  EXPECT_EQ(boxes.Asked.size(), 1);
}

TEST(MainWindow, AMissingManualIsReported) {
  TBoxes boxes;
  TTempFolder folder;
  const QString before = QDir::currentPath();
  // The fresh folder holds no manual, so the item fails wherever the tests are run from.
  QDir::setCurrent(QString::fromStdString(folder.Str()));
  TForm1 form(TAdSettings{});
  form.Lers1->trigger();
  // Put back before the check, so a failed expectation leaves no later test in the temporary
  // folder.
  QDir::setCurrent(before);
  EXPECT_EQ(boxes.Shown, QStringList("Hiba történt: Leírás.pdf állomány nem található vagy nincs telepítve Acrobat "
                                     "olvasó program !!!"));
}

TEST(MainWindow, TheUpdateLaunchWritesTheParameterFileAndStartsTheUpdater) {
  TTempFolder folder;
  const QString before = QDir::currentPath();
  QDir::setCurrent(QString::fromStdString(folder.Str()));
  TForm1 form(TAdSettings{});
  QStringList started;
  // Keeps only the last part of the program path, since the folder in front of it depends on where
  // the tests run.
  form.SetStarter([&](const QString& Program, const QStringList& Arguments) {
    started << Program.section('/', -1) << Arguments;
    return false;  // the program ends even when the updater cannot start
  });
  form.Keress3->trigger();
  QDir::setCurrent(before);
  EXPECT_EQ(started, QStringList({"update", "update.nfo"}));
  // Byte for byte the parameter file the updater's own tests hold.
  const std::filesystem::path golden =
      std::filesystem::path(CVX_TEST_DATA).parent_path().parent_path().parent_path() / "updater/tests/data/update.nfo";
  // Stops here when the reference file is missing, so that the comparison below cannot fail for
  // that reason.
  ASSERT_TRUE(std::filesystem::exists(golden)) << golden;
  EXPECT_EQ(ReadTestFile(folder.Path() / "update.nfo"), ReadTestFile(golden));
  // Reads the file back with the updater's own reader, which shows that the values can be used as
  // well as that the bytes match.
  TUpdateValues values;
  ReadUpdateFile(folder.Str() + "/update.nfo", values);
  EXPECT_EQ(values[uplProgramName], u"Mirthel Revelo");
}

TEST(MainWindow, TheBannerComesFromTheServerAndAClickIsCountedBeforeTheLinkOpens) {
  TWorkFolder work;
  TBoxes boxes;
  TMariaDbTestServer& server = TMariaDbTestServer::Shared();
  server.CreateAdvertisementDatabase("mainwindow_test", "mainwindow", "pw");
  server.Execute({
      "INSERT INTO mainwindow_test.tbl_Hdetes_sum VALUES"
      " (1, '2000-01-01', '2099-12-31', '00:00', '23:59:59', 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0)",
      "INSERT INTO mainwindow_test.tbl_Hdetes (AZON, CIM, SORA, SORB, SORC, AMEGJELEN, BMEGJELEN, CMEGJELEN, LINK)"
      " VALUES (1, 'Cím', 'Egy', 'Kettő', 'Három', 1, 0, 1, 'www.hirdeto.hu')",
  });
  QStringList opened;
  // Notes the click counter at the moment the link opens. A "1" behind the address proves that the
  // click was stored first; reading the counter afterwards could not show the order.
  const TUiLinkOpener before = UiSetLinkOpener([&](const QString& Url) {
    opened << Url + " " + QString::fromStdString(server.Value("SELECT KLIKKELVE FROM mainwindow_test.tbl_Hdetes_sum"));
    return true;
  });
  {
    // The inner block destroys the form before the old link opener returns, so the form cannot
    // open a link through the real one.
    TForm1 form(TAdSettings{server.Host(), server.Port(), "mainwindow_test", "mainwindow", "pw", ""});
    form.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Label2->text() == "Cím"; }, 30000));
    EXPECT_TRUE(form.v_conn);
    EXPECT_TRUE(form.GroupBox1->isVisible());
    // Each line has its own switch in the row: the first and third are on and show, the second is
    // off and stays hidden although it has a text.
    EXPECT_TRUE(form.Label3->isVisible());
    EXPECT_FALSE(form.Label4->isVisible());
    EXPECT_EQ(form.Label5->text(), "Három");
    EXPECT_EQ(server.Value("SELECT MEGJELENITVE FROM mainwindow_test.tbl_Hdetes_sum"), "1");

    QTest::mouseClick(form.Label6, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.isEmpty(); }, 30000));
    EXPECT_EQ(opened, QStringList("http://www.hirdeto.hu 1"));
    // The row allowed a single click, which is now used up; this is what empties the banner next.
    EXPECT_EQ(server.Value("SELECT HATRALEVOKLIKK FROM mainwindow_test.tbl_Hdetes_sum"), "0");

    // No clicks left: the banner stays visible and empty.
    form.ShowBannerAd();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Label2->text().isEmpty(); }, 30000));
    EXPECT_TRUE(form.GroupBox1->isVisible());
    boxes.Answer = true;
    EXPECT_TRUE(form.close());
    // Closing the window must also end its connection to the server.
    EXPECT_EQ(server.Sessions("mainwindow", 0), 0);
  }
  UiSetLinkOpener(before);
  EXPECT_TRUE(boxes.Shown.isEmpty()) << boxes.Shown.join("; ").toStdString();
}

TEST(MainWindow, WithoutAServerTheBannerIsHidden) {
  TWorkFolder work;
  TForm1 form(TAdSettings{});
  // The spy is attached before the form is shown, so a signal sent during the showing is not
  // missed.
  QSignalSpy ready(form.AdService(), &TAdService::AdReady);
  form.show();
  // The service reports once even without a server; the window needs that answer to know that it
  // should hide the banner.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() == 1; }, 2000));
  QApplication::processEvents();
  EXPECT_FALSE(form.v_conn);
  EXPECT_FALSE(form.GroupBox1->isVisible());
}

}  // namespace

namespace {

TEST(MainWindow, ThePicturePopUpShowsTheNextPictureAndCountsItsClicks) {
  TWorkFolder work;
  TMariaDbTestServer& server = TMariaDbTestServer::Shared();
  server.CreateAdvertisementDatabase("popup_test", "popup", "pw");
  for (int key = 1; key <= 3; ++key) {
    // Each picture is 10 times its key wide and 8 high with three bytes per pixel, so key 2 gives
    // 20 x 8 x 3 = 480 bytes. The width later tells which picture is on show.
    const auto jpeg = JpegEncode(TJpegImage{10 * key, 8, std::vector<std::uint8_t>(10 * key * 8 * 3, 120)});
    server.Execute({"INSERT INTO popup_test.tbl_Hdetes_sum VALUES (" + std::to_string(key) +
                        ", '2000-01-01', '2099-12-31', '00:00', '23:59:59', 3, 1, 1, 1, 1, 1, 1, 1, 9, 0, 0)",
                    "INSERT INTO popup_test.tbl_Hdetes (AZON, LINK, KEP) VALUES (" + std::to_string(key) +
                        ", 'https://kep" + std::to_string(key) + ".hu', " + TMariaDbTestServer::HexLiteral(jpeg) + ")"});
  }
  QStringList opened;
  const TUiLinkOpener before = UiSetLinkOpener([&](const QString& Url) { opened << Url; return true; });
  TForm1 form(TAdSettings{server.Host(), server.Port(), "popup_test", "popup", "pw", ""});
  TForm3& popup = *form.Form3();
  EXPECT_EQ(popup.windowTitle(), "Hirdetés:");
  EXPECT_EQ(popup.BitBtn1->text(), "Következő hirdetés");
  form.ShowPictureAdWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return popup.isVisible(); }, 30000));
  const QString first = popup.Label1->text();
  EXPECT_TRUE(first.startsWith("https://kep"));
  EXPECT_EQ(popup.Image1->pixmap().width(), 10 * first.mid(11, 1).toInt());
  popup.BitBtn1->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return popup.Label1->text() != first; }, 30000));  // three pictures: never the same
  // The display is counted by the worker, which may answer after the picture shows.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return server.Value("SELECT SUM(MEGJELENITVE) FROM popup_test.tbl_Hdetes_sum") == "2"; }, 10000));
  // Taken only now, after the switch, because the click has to be credited to the picture on show
  // and not to the first one.
  const QString second = popup.Label1->text();
  QTest::mouseClick(popup.Image1, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.isEmpty(); }, 30000));
  // A link that already has a scheme is opened unchanged.
  EXPECT_EQ(opened, QStringList(second));
  EXPECT_EQ(server.Value("SELECT KLIKKELVE FROM popup_test.tbl_Hdetes_sum WHERE AZON = " + second.mid(11, 1).toStdString()),
            "1");
  popup.close();
  UiSetLinkOpener(before);
}

}  // namespace
