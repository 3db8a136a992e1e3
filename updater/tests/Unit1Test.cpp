/*
 * Drives the updater's window through real button clicks against a local FTP server and checks the
 * log, the boxes, the progress bar and the files afterwards. A test describes its situation as a
 * TUpdateCase, Materialize writes that to disk, and Open shows the window on it. TRecorder stands
 * in for message boxes and program starts, so nothing waits for a user. StartRoads holds the bulk
 * of the cases as a table, in which each failure is described by how far it follows the log of a
 * successful run.
 */
#include "updater/Unit1.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "testing/TestFiles.h"
#include "testing/FtpTestServer.h"
#include "platform/ui/UiMessages.h"
#include "platform/ui/UiProgram.h"
#include "testing/QtTestApp.h"
#include "testing/ZipTestWriter.h"
#include "updater/tests/UpdTestSigner.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

using TBoxes = std::vector<std::pair<QString, QString>>;

const char* const kUser = "mirthel";
const char* const kPassword = "Titok-4711";
const QString kClick = QStringLiteral("Kattintson a BEFEJEZÉS gombra !");
const QString kClickLoud = QStringLiteral("KATTINTSON A BEFEJEZÉS GOMBRA !");
const QString kError = QStringLiteral("Hiba történt:");
const QString kWarning = QStringLiteral("Figyelem:");
const QString kNotInstalled = QStringLiteral("A telepítési folyamat nem zajlott le !!!");

std::vector<std::string> Names(const fs::path& Dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(Dir)) names.push_back(fs::relative(e.path(), Dir).string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

// Records the boxes and program starts of a window instead of showing or
// starting anything.
class TRecorder {
 public:
  TRecorder() {
    // Setting a sink returns the one it replaces; the destructor puts it back, so a recorder
    // affects only its own scope.
    FSink = UiSetMessageSink([this](const QString& T, const QString& C) { Boxes.emplace_back(T, C); });
    // Returns true to report a successful start.
    FStarter = UiSetProgramStarter([this](const QString& P) { Started << P; return true; });
  }
  ~TRecorder() {
    UiSetMessageSink(FSink);
    UiSetProgramStarter(FStarter);
  }
  // The installed callbacks point at this object, and a copy would also restore the old ones
  // twice.
  TRecorder(const TRecorder&) = delete;
  TRecorder& operator=(const TRecorder&) = delete;

  // Text first, caption second, in the order in which the boxes came.
  TBoxes Boxes;
  QStringList Started;

 private:
  TUiMessageSink FSink;
  TUiProgramStarter FStarter;
};

// One update as it stands on disk: the parameter file in the current folder,
// the installed program in the updater's own folder, and the description
// file, archive and signature on the server. Tests change the model, then
// write it.
struct TUpdateCase {
  TUpdateValues Params = MirthelUpdateValues();
  std::array<std::string, 4> Info = {"Mirthel Revelo", "2.10.0.0", "FULL", "csomag/mirthel-2.10.zip"};
  // The program entry carries Unix file type and permission bits, and the second entry has a
  // subfolder and accented letters in its name.
  std::vector<TZipTestEntry> Entries = {{"mirthel", "#!/bin/sh\necho new\n", S_IFREG | 0755},
                                        {"docs/Leírás.pdf", "%PDF-1.4"}};
  std::optional<std::string> ArchiveBytes;   // in place of the ZIP file
  std::optional<std::string> SignedVersion;  // version in the signature, else the offered one
  uint8_t SignerSeed = 7;                    // 7 is the key the updater trusts
  // StaleFiles puts leftovers under the names of the archive and the description file into the
  // current folder before the run.
  bool WriteInfo = true, WriteArchive = true, WriteSignature = true, StaleFiles = false;
  TUpdaterSettings Settings;
};

// The temporary folder and the server are shared by the whole suite; the folders inside are made
// afresh for each test.
class Updater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FTemp = new TTempFolder("updater");
    FRoot = new fs::path(FTemp->Path());
    fs::create_directories(*FRoot / "srv");
    FServer = new TFtpTestServer((*FRoot / "srv").string(), kUser, kPassword);
  }
  static void TearDownTestSuite() {
    // The server goes first, because it serves a folder that lies inside the temporary one.
    delete FServer;
    delete FRoot;
    delete FTemp;
  }

  void SetUp() override {
    FPrevious = QDir::currentPath();
    // "srv" is the server's root, "work" the current folder with the parameter file, and "own" the
    // folder of the installed program.
    for (const char* dir : {"srv", "work", "own"}) {
      fs::remove_all(*FRoot / dir);
      fs::create_directories(*FRoot / dir);
    }
    // The old program's text differs from the one in the archive, so its content later shows
    // whether an update was installed.
    WriteTestFile(Own() / "mirthel", "#!/bin/sh\necho old\n");
    fs::permissions(Own() / "mirthel", fs::perms(0755));
    // The updater puts its downloads into the current folder, so the tests move there to keep them
    // inside the temporary folder.
    QDir::setCurrent(QString::fromStdString(Work().string()));
  }
  void TearDown() override { QDir::setCurrent(FPrevious); }

  static fs::path Work() { return *FRoot / "work"; }
  static fs::path Own() { return *FRoot / "own"; }
  // Must match the FtpRemoteDir that DefaultCase sets.
  static fs::path Remote() { return *FRoot / "srv" / "hwdy_vha" / "yxvtelac"; }
  static fs::path ParamFile() { return Work() / UPDATE_FILE_NAME; }
  static QString Q(const fs::path& P) { return QString::fromStdString(P.string()); }

  static TUpdateCase DefaultCase() {
    TUpdateCase c;
    // The fields are filled by position: host, user, password, remote folder, public key. The key
    // is that of a signer made without a seed.
    c.Settings = {QString::fromStdString(FServer->Host()), kUser, kPassword, "hwdy_vha/yxvtelac",
                  QString::fromStdString(TUpdTestSigner().PublicKeyHex())};
    return c;
  }

  // Writes the case to disk and returns the archive's size.
  static size_t Materialize(const TUpdateCase& C) {
    WriteUpdateFile(ParamFile().string(), C.Params);
    // Each key is 18 characters long with its separator, because ReadInfo takes the value from
    // index 18 without looking at the key.
    const char* keys[] = {"PROGRAM NAME    : ", "PROGRAM VERSION : ", "PROGRAM TYPE    : ", "ARCHIVE NAME    : "};
    std::string info;
    for (size_t i = 0; i < C.Info.size(); ++i) info += keys[i] + C.Info[i] + "\r\n";
    if (C.WriteInfo) WriteTestFile(Remote() / "459zur-mirthelr.cfg", info);
    const fs::path archive = Remote() / C.Info[3];
    fs::create_directories(archive.parent_path());
    if (C.ArchiveBytes)
      WriteTestFile(archive, *C.ArchiveBytes);
    else
      WriteTestZip(archive.string(), C.Entries);
    // Read back while the archive still exists: the signature and the returned size need its bytes
    // even in the case that removes it below.
    const std::string bytes = ReadTestFile(archive);
    const TUpdTestSigner signer(C.SignerSeed);
    if (C.WriteSignature)
      WriteTestFile(archive.string() + ".sig",
                signer.Sign(C.Info[0], C.SignedVersion.value_or(C.Info[1]), C.Info[2], bytes));
    // Removed only after signing, so the signature file is still there and the archive is the one
    // thing missing.
    if (!C.WriteArchive) fs::remove(archive);
    if (C.StaleFiles) {
      // Twice as long as the real archive, so a download that did not shorten the old file would
      // leave a tail behind.
      WriteTestFile(Work() / "mirthel-2.10.zip", std::string(bytes.size() * 2, 'x'));
      // Names another program: if the updater read this local file instead of the server's, the
      // offer would be refused.
      WriteTestFile(Work() / "459zur-mirthelr.cfg", "PROGRAM NAME    : Other\r\n");
    }
    return bytes.size();
  }

  // Every line of the road to a successful installation.
  static QStringList FullRoad(const TUpdateCase& C, size_t ArchiveSize) {
    // Twenty entries, and the table in StartRoads counts them: 5 ends with the start of the
    // connection, 13 with the offered version, 17 with the start of the installation. The empty
    // string stands for the blank line logged before the closing message.
    return {QStringLiteral("Az alkalmazásfrissítő futtatásra kész (kattintson a Start gombra)."),
            QStringLiteral("Konfigurációs állomány beolvasása..."),
            QStringLiteral("Konfigurációs állomány beolvasása kész."),
            QStringLiteral("Frissítendő program: Mirthel Revelo V") + QString::fromStdU16String(C.Params[uplProgramVersion]),
            QStringLiteral("Csatlakozás a frissítő kiszolgálóhoz..."),
            QStringLiteral("Csatlakozás a frissítő kiszolgálóhoz: RENDBEN."),
            QStringLiteral("Információs állomány letöltése..."),
            QStringLiteral("Távoli könyvtár beállítása..."),
            QStringLiteral("Távoli könyvtár beállítása: RENDBEN."),
            QStringLiteral("Információs állomány letöltése: RENDBEN."),
            QStringLiteral("Információs állomány beolvasása..."),
            QStringLiteral("Információs állomány beolvasása: RENDBEN."),
            QStringLiteral("Elérhető verzió: ") + QString::fromLatin1(C.Info[0]) + " V" + QString::fromLatin1(C.Info[1]),
            QStringLiteral("Frissítő állomány letöltése..."),
            QStringLiteral("Frissítő állomány mérete: %1 byte.").arg(ArchiveSize),
            QStringLiteral("Frissítő állomány letöltése: RENDBEN."),
            QStringLiteral("Frissítő állomány telepítése..."),
            QString(),
            QStringLiteral("FRISSÍTÉSI MŰVELET RENDBEN LEZAJLOTT !!!"),
            kClickLoud};
  }

  // The text field keeps each logged line as its own paragraph, so a blank log line comes back as
  // an empty element.
  static QStringList LogOf(const TForm1& Form) { return Form.Memo1->toPlainText().split('\n'); }

  std::unique_ptr<TForm1> Open(const TUpdaterSettings& Settings, const QStringList& Args) {
    auto form = std::make_unique<TForm1>(Args, Settings, Q(Own()));
    // Showing the window runs FormShow, which notes the folder to install into and writes the
    // first log line.
    form->show();
    return form;
  }

  static TTempFolder* FTemp;
  static fs::path* FRoot;
  static TFtpTestServer* FServer;
  QString FPrevious;
};

TTempFolder* Updater::FTemp = nullptr;
fs::path* Updater::FRoot = nullptr;
TFtpTestServer* Updater::FServer = nullptr;

struct TRoad {
  const char* Name;
  // Changes the default case before it is written to disk.
  std::function<void(TUpdateCase&)> Arrange;
  int Reached;        // lines of the full road logged before it turns off
  QStringList Tail;   // the lines after them
  TBoxes Boxes;
};

// What FinishInstall(false) logs. It follows the specific error line of each road that fails
// during the installation.
const QStringList kNotInstalledTail = {QString(), QStringLiteral("FRISSÍTÉSI MŰVELET NEM ZAJLOTT LE !!!"), kClickLoud};

QStringList Plus(QStringList Head, const QStringList& Rest) { return Head << Rest; }

TEST_F(Updater, StartRoads) {
  // Declared outside the table because one Arrange function refers to it while the loop runs.
  TClosedTestPort closed;
  const QString badArchive = QStringLiteral("Nem elérhető, vagy hibás a megadott fájl !!!");
  const QStringList badArchiveTail =
      Plus({QStringLiteral("HIBA TÖRTÉNT: Nem elérhető vagy hibás a kicsomagolandó állomány !!!")}, kNotInstalledTail);
  const QStringList badInfoTail = {QStringLiteral("HIBA TÖRTÉNT: Hibás információs adatok !!!"), kClick};
  const QString noNewer = QStringLiteral("Nincs elérhető újabb verzió !!!");
  const QString noConnection = QStringLiteral("Nem hozható létre kapcsolat a frissítő kiszolgálóval !!!");
  const QString noSize = QStringLiteral("Frissítő állomány mérete nem határozható meg !!!");
  const TRoad roads[] = {
      {"installs", [](TUpdateCase&) {}, 20, {}, {{QStringLiteral("A telepítési folyamat rendben lezajlott !!!"), QStringLiteral("Frissítési művelet kész:")}}},
      {"replaces stale local files", [](TUpdateCase& c) { c.StaleFiles = true; }, 20, {},
       {{QStringLiteral("A telepítési folyamat rendben lezajlott !!!"), QStringLiteral("Frissítési művelet kész:")}}},
      {"bad parameter file", [](TUpdateCase& c) { c.Params[uplProgramType].clear(); }, 2,
       {QStringLiteral("HIBA TÖRTÉNT: Hibás konfigurációs állomány !!!"), kClick},
       {{QStringLiteral("Hibás konfigurációs állomány !!!"), kError}}},
      {"server unreachable", [&](TUpdateCase& c) { c.Settings.FtpHost = QString::fromStdString(closed.Host()); }, 5,
       {"HIBA TÖRTÉNT: " + noConnection, kClick}, {{noConnection, kError}}},
      {"login refused", [](TUpdateCase& c) { c.Settings.FtpPassword = "wrong"; }, 5,
       {"HIBA TÖRTÉNT: " + noConnection, kClick}, {{noConnection, kError}}},
      {"missing remote folder", [](TUpdateCase& c) { c.Settings.FtpRemoteDir = "hwdy_vha/nincs"; }, 8,
       {QStringLiteral("HIBA TÖRTÉNT: Távoli könyvtár beállítása nem lehetséges!!!"), kClick},
       {{QStringLiteral("Távoli könyvtár beállítása nem lehetsége !!!"), kError}}},
      {"missing description file", [](TUpdateCase& c) { c.WriteInfo = false; }, 9,
       {QStringLiteral("HIBA TÖRTÉNT: Információs állomány nem tölthető le (átviteli hiba)!!!"), kClick},
       {{QStringLiteral("Információs állomány nem tölthető le (átviteli hiba)!!!"), kError}}},
      {"description file over the cap", [](TUpdateCase& c) { c.Info[0] += std::string(20000, 'x'); }, 9,
       {QStringLiteral("HIBA TÖRTÉNT: Információs állomány nem tölthető le (átviteli hiba)!!!"), kClick},
       {{QStringLiteral("Információs állomány nem tölthető le (átviteli hiba)!!!"), kError}}},
      {"over-long value is cut", [](TUpdateCase& c) { c.Info[0] = std::string(300, 'x'); }, 12,
       Plus({QStringLiteral("Elérhető verzió: ") + QString(255, 'x') + " V2.10.0.0"}, badInfoTail), {}},
      {"other program name", [](TUpdateCase& c) { c.Info[0] = "Mirthel Pro"; }, 13, badInfoTail, {}},
      {"other program type", [](TUpdateCase& c) { c.Info[2] = "full"; }, 13, badInfoTail, {}},
      {"same version", [](TUpdateCase& c) { c.Info[1] = "2.1.0.0"; }, 13,
       {QString(), QStringLiteral("FIGYELEM: NINCS ELÉRHETŐ ÚJABB VERZIÓ !!!"), kClickLoud}, {{noNewer, kWarning}}},
      {"older version, numerically", [](TUpdateCase& c) { c.Params[uplProgramVersion] = u"2.10.0.0"; c.Info[1] = "2.9.0.0"; },
       13, badInfoTail, {{noNewer, kWarning}}},
      {"missing archive", [](TUpdateCase& c) { c.WriteArchive = false; }, 14, {"HIBA TÖRTÉNT: " + noSize, kClick},
       {{noSize, kError}}},
      {"missing signature", [](TUpdateCase& c) { c.WriteSignature = false; }, 17, badArchiveTail,
       {{badArchive, kWarning}, {kNotInstalled, kError}}},
      {"signed by another key", [](TUpdateCase& c) { c.SignerSeed = 99; }, 17, badArchiveTail,
       {{badArchive, kWarning}, {kNotInstalled, kError}}},
      {"old signature offered as newer", [](TUpdateCase& c) { c.SignedVersion = "2.0.0.0"; }, 17, badArchiveTail,
       {{badArchive, kWarning}, {kNotInstalled, kError}}},
      {"no public key set", [](TUpdateCase& c) { c.Settings.UpdatePublicKey.clear(); }, 17, badArchiveTail,
       {{badArchive, kWarning}, {kNotInstalled, kError}}},
      {"signed archive that is no ZIP", [](TUpdateCase& c) { c.ArchiveBytes = "PK\x03\x04 but no archive"; }, 17,
       badArchiveTail, {{badArchive, kWarning}, {kNotInstalled, kError}}},
      {"entry escaping the folder", [](TUpdateCase& c) { c.Entries.push_back({"../evil.txt", "evil"}); }, 17,
       Plus({QStringLiteral("HIBA TÖRTÉNT: Hiba az állományok kicsomagolásakor !!!")}, kNotInstalledTail),
       {{QStringLiteral("Hiba az állományok kicsomagolásakor !!!"), kWarning}, {kNotInstalled, kError}}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.Name);
    // Rebuilds the folders, so no road sees the files left by the one before.
    SetUp();
    TUpdateCase c = DefaultCase();
    road.Arrange(c);
    const size_t size = Materialize(c);
    // Must exist before the window, whose constructor may already show a box.
    TRecorder rec;
    auto form = Open(c.Settings, {"update", Q(ParamFile())});
    ASSERT_FALSE(form->Refused());
    // The click is handled before this call returns, so the whole run is over when the checks
    // begin.
    QTest::mouseClick(form->BitBtn1, Qt::LeftButton);

    EXPECT_EQ(LogOf(*form), Plus(FullRoad(c, size).mid(0, road.Reached), road.Tail));
    EXPECT_EQ(rec.Boxes, road.Boxes);
    // The button stays off after success and failure alike.
    EXPECT_FALSE(form->BitBtn1->isEnabled());
    // Whichever way the installation ends, the wait cursor must be gone.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(form->Memo1->toPlainText().contains(kPassword));
    // Only the full twenty lines mean an installed update.
    const bool installed = road.Reached == 20;
    EXPECT_EQ(ReadTestFile(Own() / "mirthel"), installed ? "#!/bin/sh\necho new\n" : "#!/bin/sh\necho old\n");
    EXPECT_EQ(fs::exists(Own() / "docs" / "Leírás.pdf"), installed);
    // The entry "../evil.txt", taken from the folder "own", would land here.
    EXPECT_FALSE(fs::exists(*FRoot / "evil.txt"));
    EXPECT_EQ(fs::exists(Work() / "459zur-mirthelr.cfg"), c.StaleFiles);  // read in memory only
    if (road.Reached >= 17) {
      EXPECT_EQ(form->ProgressBar1->maximum(), static_cast<int>(size));
      EXPECT_EQ(form->ProgressBar1->value(), static_cast<int>(size));
    } else if (road.Reached >= 10) {
      EXPECT_EQ(form->ProgressBar1->value(), 100);  // the short description file fills the bar of 100
    }

    QTest::mouseClick(form->BitBtn2, Qt::LeftButton);
    // More than two lines means the parameter file was accepted. A bad one must survive the
    // clean-up and must start no program.
    const bool paramsRead = road.Reached > 2;
    EXPECT_EQ(fs::exists(ParamFile()), !paramsRead);
    // An accepted file leads to an empty folder: the parameter file, the downloaded archive and
    // stale copies are all deleted.
    EXPECT_EQ(Names(Work()), paramsRead ? std::vector<std::string>{} : std::vector<std::string>{UPDATE_FILE_NAME});
    // The program is started after a failed update too, so the user gets the old version back. The
    // expected path ends in "mirthel" although the parameter value is "Mirthel.exe".
    EXPECT_EQ(rec.Started, paramsRead ? QStringList{Q(Own() / "mirthel")} : QStringList{});
    // This close is accepted because the button has set FClosing first.
    EXPECT_FALSE(form->isVisible());
  }
}

TEST_F(Updater, RefusesToRunWithoutAParameterFile) {
  // The folder case matters because the path exists: FormCreate demands a regular file, not just
  // something with that name.
  const struct {
    const char* Name;
    QStringList Args;
    QString Box;
  } cases[] = {
      {"no argument", {"update"}, QStringLiteral("Ez az alkalmazás önmagában nem futtatható !!!")},
      {"missing file", {"update", Q(Work() / "nincs.nfo")}, QStringLiteral("Nem található a konfigurációs állomány !!!")},
      {"a folder", {"update", Q(Work())}, QStringLiteral("Nem található a konfigurációs állomány !!!")},
  };
  for (const auto& c : cases) {
    TRecorder rec;
    // The window is never shown; the constructor alone has to refuse and show the box.
    TForm1 form(c.Args, DefaultCase().Settings, Q(Own()));
    EXPECT_TRUE(form.Refused()) << c.Name;
    EXPECT_EQ(rec.Boxes, (TBoxes{{c.Box, kError}})) << c.Name;
  }
}

TEST_F(Updater, WindowBeforeStart) {
  Materialize(DefaultCase());
  TRecorder rec;
  // The extra third argument must have no effect.
  auto form = Open(DefaultCase().Settings, {"update", Q(ParamFile()), "ignored"});
  EXPECT_EQ(form->windowTitle(), QStringLiteral("Kvnx - Alkalmazás frissítő:"));
  EXPECT_EQ(form->BitBtn1->text(), "Start");
  EXPECT_EQ(form->BitBtn2->text(), QStringLiteral("Befejezés"));
  EXPECT_TRUE(form->Memo1->isReadOnly());
  EXPECT_EQ(form->ProgressBar1->value(), 0);
  EXPECT_FALSE(form->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_EQ(LogOf(*form), QStringList{QStringLiteral("Az alkalmazásfrissítő futtatásra kész (kattintson a Start gombra).")});
  // closeEvent ignores the request until the finishing button was used, so close() returns false.
  EXPECT_FALSE(form->close());  // only "Befejezés" leaves
  EXPECT_TRUE(rec.Boxes.empty());
}

TEST_F(Updater, CloseRightAfterStartDeletesOnlyTheParameterFile) {
  Materialize(DefaultCase());
  // Carries the name given in the parameter file, which only Start reads. Without Start, FInfFile
  // is empty and this file has to stay.
  WriteTestFile(Work() / "459zur-mirthelr.cfg", "stays: its name was never read");
  TRecorder rec;
  auto form = Open(DefaultCase().Settings, {"update", Q(ParamFile())});
  QTest::mouseClick(form->BitBtn2, Qt::LeftButton);
  EXPECT_EQ(Names(Work()), std::vector<std::string>{"459zur-mirthelr.cfg"});
  // The program to start is also known only after Start, so nothing may be started.
  EXPECT_TRUE(rec.Started.isEmpty());
  EXPECT_TRUE(rec.Boxes.empty());
}

TEST_F(Updater, CloseKeepsAFileThatIsNoParameterFile) {
  // Looks like a decoded parameter line but is plain text, while the updater expects encoded
  // lines.
  WriteTestFile(Work() / "notes.txt", "PROGRAM NAME    : something else entirely\r\n");
  TRecorder rec;
  auto form = Open(DefaultCase().Settings, {"update", Q(Work() / "notes.txt")});
  // Start reports the bad file; the following click then has to leave it on disk although it was
  // named on the command line.
  QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
  QTest::mouseClick(form->BitBtn2, Qt::LeftButton);
  EXPECT_TRUE(fs::exists(Work() / "notes.txt"));
  EXPECT_EQ(rec.Boxes, (TBoxes{{QStringLiteral("Hibás konfigurációs állomány !!!"), kError}}));
}

TEST_F(Updater, UnreadableParameterFileShowsTheErrorBox) {
  Materialize(DefaultCase());
  TRecorder rec;
  // Set to a known value because the box for an exception is expected to have the application's
  // name as its caption.
  QApplication::setApplicationName(QStringLiteral("Alkalmazás frissítő"));
  auto form = Open(DefaultCase().Settings, {"update", Q(ParamFile())});
  // Removed after the constructor has accepted it, so opening fails only when Start is pressed.
  // That error is thrown, not returned as false.
  fs::remove(ParamFile());
  QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
  ASSERT_EQ(rec.Boxes.size(), 1u);
  EXPECT_EQ(rec.Boxes[0].second, QStringLiteral("Alkalmazás frissítő"));
  // The ready line and the announcement of reading: the exception leaves RunUpdate before Fail
  // could log anything.
  EXPECT_EQ(LogOf(*form).size(), 2);
}

TEST_F(Updater, SettingsFileHasTheDefaults) {
  // Neither the folder nor the file exists yet, so loading has to create both.
  const QString path = Q(*FRoot / "conf" / "update.ini");
  const TUpdaterSettings s = LoadUpdaterSettings(path);
  EXPECT_EQ(s.FtpRemoteDir, "hwdy_vha/yxvtelac");
  EXPECT_TRUE(s.FtpHost.isEmpty() && s.FtpUserName.isEmpty() && s.FtpPassword.isEmpty() && s.UpdatePublicKey.isEmpty());
  // The file has a place for the FTP password, so group and others must not be able to read it.
  EXPECT_EQ(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
  // SetUp clears only its own three folders, so this one is removed here.
  fs::remove_all(*FRoot / "conf");
}

}  // namespace
