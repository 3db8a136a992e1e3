/*
 * Drives one update from a window: the Start button runs a chain of steps in RunUpdate, and the
 * other button cleans up, starts the program and closes. A step that returns false has already
 * logged its reason, so the chain just stops there. The steps hand data on through members:
 * FParams holds what the parameter file says, FInfo what the server offers, and the window
 * compares the two before it downloads anything large. The FTP connection opened by Connect stays
 * open through Install, which still fetches from the server, and is ended only by BitBtn2Click.
 */
#include "Unit1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <limits>

#include "platform/net/NetFtp.h"
#include "platform/ui/UiMessages.h"
#include "platform/ui/UiProgram.h"
#include "platform/ui/UiSettings.h"
#include "platform/zip/ZipArchive.h"
#include "updater/UpdSignature.h"
#include "updater/UpdVersion.h"

namespace {

const QString CAPTION_DONE = QStringLiteral("Frissítési művelet kész:");
const QString CLICK_CLOSE = QStringLiteral("Kattintson a BEFEJEZÉS gombra !");
const QString CLICK_CLOSE_LOUD = QStringLiteral("KATTINTSON A BEFEJEZÉS GOMBRA !");
const QString BAD_INFO = QStringLiteral("HIBA TÖRTÉNT: Hibás információs adatok !!!");
const QString NO_NEWER = QStringLiteral("Nincs elérhető újabb verzió !!!");

constexpr int LOG_WIDTH = 480;
constexpr int LOG_HEIGHT = 260;
// A signature file is 64 bytes; anything much longer is not one.
constexpr size_t MAX_SIGNATURE_FILE = 4096;
// The description file is four short lines: it is fetched into memory, and
// a larger one is a transfer failure. Each value is cut to a name's length.
constexpr size_t MAX_INFO_FILE = 16 * 1024;
constexpr qsizetype MAX_INFO_VALUE = 255;

// The code behind ReadUpdateFile, ExtractAll and the FTP client takes paths as byte strings. Qt's
// file-name encoding makes them name the same files that QFile opens from the same QString.
std::string FileName(const QString& Path) { return QFile::encodeName(Path).toStdString(); }

// The progress bar counts in 32 bits.
int ProgressValue(int64_t Bytes) {
  // A count of 3,000,000,000 becomes 2,147,483,647 and a negative one becomes 0; a plain cast
  // could turn a large count negative.
  return static_cast<int>(std::clamp<int64_t>(Bytes, 0, std::numeric_limits<int>::max()));
}

// Restores the default mouse cursor however the installation ends.
class TBusyCursor {
 public:
  // Qt keeps override cursors on a stack, so this push needs exactly one matching pop.
  TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusyCursor() { Restore(); }
  // A copy would carry its own active flag and pop the cursor a second time.
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
  // May be called early, before a message box, and again by the destructor: the exchange clears
  // the flag, so only the first call pops the cursor.
  void Restore() {
    if (std::exchange(FActive, false)) QApplication::restoreOverrideCursor();
  }

 private:
  bool FActive = true;
};

}  // namespace

TUpdaterSettings LoadUpdaterSettings(const QString& Path) {
  const TUiSettings ini(Path, {{"FtpHost", ""},
                               {"FtpUserName", ""},
                               {"FtpPassword", ""},
                               {"FtpRemoteDir", "hwdy_vha/yxvtelac"},
                               {"UpdatePublicKey", ""}});
  // The values fill TUpdaterSettings by position. All five are strings, so a changed order here or
  // in the struct would still compile and mix them up.
  return {ini.Value("FtpHost"), ini.Value("FtpUserName"), ini.Value("FtpPassword"), ini.Value("FtpRemoteDir"),
          ini.Value("UpdatePublicKey")};
}

// The window hints ask for a title bar without a close button. FormCreate runs inside this
// constructor, so a refusal is already decided when it returns and the caller can ask Refused()
// before showing the window.
TForm1::TForm1(const QStringList& Arguments, const TUpdaterSettings& Settings, const QString& OwnDir,
               QWidget* Parent)
    : QWidget(Parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      FArguments(Arguments),
      FSettings(Settings),
      FOwnDirGiven(OwnDir),
      FTP(std::make_unique<TNetFtpClient>()) {
  setWindowTitle(QStringLiteral("Kvnx - Alkalmazás frissítő:"));
  Memo1 = new QPlainTextEdit(this);
  Memo1->setReadOnly(true);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setFixedSize(LOG_WIDTH, LOG_HEIGHT);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setTextVisible(false);
  BitBtn1 = new QPushButton(QStringLiteral("Start"), this);
  BitBtn2 = new QPushButton(QStringLiteral("Befejezés"), this);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(BitBtn1);
  buttons->addWidget(BitBtn2);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Memo1);
  layout->addWidget(ProgressBar1);
  layout->addLayout(buttons);
  // The window takes the size its contents ask for and the user can't resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
  connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });
  // The callbacks hold a bare this pointer, which works because the form owns the FTP client and
  // so outlives it.
  FTP->OnWorkBegin = [this] { FTPWorkBegin(); };
  FTP->OnWork = [this](int64_t Count) { FTPWork(Count); };
  FormCreate();
}

// Defined here because the header only declares TNetFtpClient, and unique_ptr needs the complete
// type to delete it.
TForm1::~TForm1() = default;

void TForm1::FormCreate() {
  // Element 0 is the program's name, so a usable command line has at least two elements. This test
  // must come first, since the next one indexes element 1.
  if (FArguments.size() < 2) {
    UiShowMessage(QStringLiteral("Ez az alkalmazás önmagában nem futtatható !!!"), UI_CAPTION_ERROR);
    FRefused = true;
  } else if (!QFileInfo(FArguments[1]).isFile()) {
    UiShowMessage(QStringLiteral("Nem található a konfigurációs állomány !!!"), UI_CAPTION_ERROR);
    FRefused = true;
  }
}

void TForm1::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // Qt sends a show event each time the window reappears, so the flag keeps FormShow from centring
  // it again and logging a second ready line.
  if (!std::exchange(FShown, true)) FormShow();
}

void TForm1::FormShow() {
  if (const QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  // Empty until the window has been shown; Install extracts into this folder and the final program
  // start uses it.
  FOwnDir = FOwnDirGiven;
  Log(QStringLiteral("Az alkalmazásfrissítő futtatásra kész (kattintson a Start gombra)."));
  ProgressBar1->setValue(0);
}

void TForm1::closeEvent(QCloseEvent* Event) {
  // The window is left through "Befejezés" only.
  if (FClosing)
    Event->accept();
  else
    Event->ignore();
}

void TForm1::FTPWorkBegin() { ProgressBar1->setValue(0); }

void TForm1::FTPWork(int64_t Count) {
  // Like the position of a native bar, a value past the maximum fills it.
  ProgressBar1->setValue(std::min(ProgressValue(Count), ProgressBar1->maximum()));
}

void TForm1::Log(const QString& Line) { Memo1->appendPlainText(Line); }

// The common end of a failed step before the installation: a box, the reason in the log, and the
// line that tells the user which button to press.
void TForm1::Fail(const QString& Box, const QString& LogLine) {
  UiShowMessage(Box, UI_CAPTION_ERROR);
  Log(LogLine);
  Log(CLICK_CLOSE);
}

QString TForm1::Param(TUpdateLine Line) const { return QString::fromStdU16String(FParams[Line]); }

// FInfo keeps the raw bytes for the FTP calls. Latin-1 maps each byte to the character of the same
// value, as DecodeUpdateLine does for the parameters, so comparing the two texts compares bytes.
QString TForm1::Info(TInfoLine Line) const { return QString::fromLatin1(FInfo[Line]); }

// Local working files bear only the file-name part of a name from outside,
// in the current folder.
QString TForm1::LocalPath(const QString& Name) {
  // For example "csomag/mirthel-2.10.zip" becomes "mirthel-2.10.zip" in the current folder. An
  // empty result means that no usable file name is left.
  const QString name = UiFileNamePart(Name);
  if (name.isEmpty() || name == "." || name == "..") return {};
  return QDir::current().filePath(name);
}

// Qt does not support exceptions that leave a slot. Most steps turn their errors into a message
// themselves; an EUpdateFileIo from ReadUpdateFile is one that arrives here.
void TForm1::BitBtn1Click() {
  try {
    RunUpdate();
  } catch (const std::exception& E) {
    UiShowException(E);
  }
}

void TForm1::RunUpdate() {
  // Nothing enables the button again, so a window makes one run at most.
  BitBtn1->setEnabled(false);
  Log(QStringLiteral("Konfigurációs állomány beolvasása..."));
  FParams = {};
  FInfFile.clear();
  FAfterRun.clear();
  FInfo = {};
  FInfoBytes.clear();
  if (!ReadParameters()) return;
  if (!Connect() || !ChangeRemoteDir() || !FetchInfo()) return;
  ReadInfo();
  if (!CheckOffer() || !FetchArchive()) return;
  Log(QStringLiteral("Frissítő állomány letöltése: RENDBEN."));
  Log(QStringLiteral("Frissítő állomány telepítése..."));
  // Unlike the earlier steps, a failed installation does not return early: both outcomes get a
  // closing box and log lines.
  FinishInstall(Install());
}

bool TForm1::Install() {
  TBusyCursor cursor;
  const std::unique_ptr<TZipArchive> archive = CheckArchive();
  if (!archive) {
    // The wait cursor goes before the box appears, so the user meets the box with the normal
    // pointer.
    cursor.Restore();
    UiShowMessage(QStringLiteral("Nem elérhető, vagy hibás a megadott fájl !!!"), UI_CAPTION_WARNING);
    Log(QStringLiteral("HIBA TÖRTÉNT: Nem elérhető vagy hibás a kicsomagolandó állomány !!!"));
    return false;
  }
  try {
    archive->ExtractAll(FileName(FOwnDir));
  } catch (const std::exception&) {
    cursor.Restore();
    UiShowMessage(QStringLiteral("Hiba az állományok kicsomagolásakor !!!"), UI_CAPTION_WARNING);
    Log(QStringLiteral("HIBA TÖRTÉNT: Hiba az állományok kicsomagolásakor !!!"));
    return false;
  }
  return true;
}

bool TForm1::ReadParameters() {
  const bool good = ReadUpdateFile(FileName(FArguments.value(1)), FParams);
  FInfFile = Param(uplServerInfFile);
  FAfterRun = Param(uplAfterRun);
  if (!good) {
    Fail(QStringLiteral("Hibás konfigurációs állomány !!!"), QStringLiteral("HIBA TÖRTÉNT: Hibás konfigurációs állomány !!!"));
    return false;
  }
  Log(QStringLiteral("Konfigurációs állomány beolvasása kész."));
  Log(QStringLiteral("Frissítendő program: ") + Param(uplProgramName) + " V" + Param(uplProgramVersion));
  return true;
}

// Action reports failure only by throwing. By the time this returns false, Fail has shown and
// logged the error, so callers add nothing.
bool TForm1::Attempt(const std::function<void()>& Action, const QString& Box, const QString& LogLine) {
  try {
    Action();
    return true;
  } catch (const std::exception&) {
    Fail(Box, LogLine);
    return false;
  }
}

bool TForm1::Connect() {
  Log(QStringLiteral("Csatlakozás a frissítő kiszolgálóhoz..."));
  const bool ok = Attempt(
      [this] {
        FTP->Connect(FSettings.FtpHost.toStdString(), FSettings.FtpUserName.toStdString(),
                     FSettings.FtpPassword.toStdString());
      },
      QStringLiteral("Nem hozható létre kapcsolat a frissítő kiszolgálóval !!!"),
      QStringLiteral("HIBA TÖRTÉNT: Nem hozható létre kapcsolat a frissítő kiszolgálóval !!!"));
  if (ok) Log(QStringLiteral("Csatlakozás a frissítő kiszolgálóhoz: RENDBEN."));
  return ok;
}

bool TForm1::ChangeRemoteDir() {
  // Announced before the folder change, so FetchInfo logs only the end of this download.
  Log(QStringLiteral("Információs állomány letöltése..."));
  Log(QStringLiteral("Távoli könyvtár beállítása..."));
  const bool ok = Attempt([this] { FTP->ChangeDir(FSettings.FtpRemoteDir.toStdString()); },
                          QStringLiteral("Távoli könyvtár beállítása nem lehetsége !!!"),
                          QStringLiteral("HIBA TÖRTÉNT: Távoli könyvtár beállítása nem lehetséges!!!"));
  if (ok) Log(QStringLiteral("Távoli könyvtár beállítása: RENDBEN."));
  return ok;
}

bool TForm1::FetchInfo() {
  const bool ok = Attempt(
      [this] {
        FTPWorkBegin();
        FInfoBytes = QByteArray::fromStdString(FTP->GetBytes(FInfFile.toLatin1().toStdString(), MAX_INFO_FILE));
        // The bar still has Qt's default maximum of 100 here, so a description of 100 bytes or
        // more shows as a full bar.
        FTPWork(FInfoBytes.size());
      },
                          QStringLiteral("Információs állomány nem tölthető le (átviteli hiba)!!!"),
                          QStringLiteral("HIBA TÖRTÉNT: Információs állomány nem tölthető le (átviteli hiba)!!!"));
  if (ok) Log(QStringLiteral("Információs állomány letöltése: RENDBEN."));
  return ok;
}

void TForm1::Download(const std::string& Remote, const QString& Name) {
  const QString local = LocalPath(Name);
  // Thrown inside the caller's Attempt, so an unusable name is reported like any other failed
  // download.
  if (local.isEmpty()) throw ENetFtpError("no local file name for " + Remote);
  FTP->Get(Remote, FileName(local));
}

void TForm1::ReadInfo() {
  Log(QStringLiteral("Információs állomány beolvasása..."));
  qsizetype start = 0;
  // The first line "PROGRAM NAME    : Mirthel Revelo" plus CR LF has its line feed at index 33.
  // The text loses its CR, leaving 32 bytes, and the value is the 14 bytes from index 18; the next
  // search starts at 34. The key itself is not compared.
  for (auto& line : FInfo) {
    qsizetype end = FInfoBytes.indexOf('\n', start);
    // A last line without a line feed runs to the end of the data. Lines missing after it read as
    // empty values, because start then stays at the size.
    if (end < 0) end = FInfoBytes.size();
    QByteArray text = FInfoBytes.mid(start, end - start);
    start = std::min(end + 1, FInfoBytes.size());
    while (text.endsWith('\r')) text.chop(1);
    line = text.mid(UPDATE_VALUE_START, MAX_INFO_VALUE);
  }
  FInfoBytes.clear();
  Log(QStringLiteral("Információs állomány beolvasása: RENDBEN."));
  Log(QStringLiteral("Elérhető verzió: ") + Info(uilName) + " V" + Info(uilVersion));
}

bool TForm1::CheckOffer() {
  // Exact and case-sensitive: an offer of type "full" does not suit a program of type "FULL".
  if (Info(uilName) != Param(uplProgramName) || Info(uilType) != Param(uplProgramType)) {
    Log(BAD_INFO);
    Log(CLICK_CLOSE);
    return false;
  }
  const int order = CompareVersions(FParams[uplProgramVersion], Info(uilVersion).toStdU16String());
  if (order > 0) {
    UiShowMessage(NO_NEWER, UI_CAPTION_WARNING);
    Log(BAD_INFO);
    Log(CLICK_CLOSE);
    return false;
  }
  if (order == 0) {
    UiShowMessage(NO_NEWER, UI_CAPTION_WARNING);
    Log(QString());
    Log(QStringLiteral("FIGYELEM: NINCS ELÉRHETŐ ÚJABB VERZIÓ !!!"));
    Log(CLICK_CLOSE_LOUD);
    return false;
  }
  return true;
}

bool TForm1::FetchArchive() {
  Log(QStringLiteral("Frissítő állomány letöltése..."));
  const std::string remote = FInfo[uilArchive].toStdString();
  // Must precede the download, since FTPWork caps the position at the maximum, which is still 100
  // until now.
  if (!Attempt([&] { ProgressBar1->setMaximum(ProgressValue(FTP->Size(remote))); },
               QStringLiteral("Frissítő állomány mérete nem határozható meg !!!"),
               QStringLiteral("HIBA TÖRTÉNT: Frissítő állomány mérete nem határozható meg !!!")))
    return false;
  Log(QStringLiteral("Frissítő állomány mérete: ") + QString::number(ProgressBar1->maximum()) + " byte.");
  // The server gets the full name with its folder, while the local file gets only the file-name
  // part.
  return Attempt([&] { Download(remote, Info(uilArchive)); }, QStringLiteral("Frissítő állomány nem tölthető le !!!"),
                 QStringLiteral("HIBA TÖRTÉNT: Frissítő állomány nem tölthető le !!!"));
}

// The archive counts only when its signature on the server matches the
// publisher's key for the offered name, version and type, and it is a valid
// ZIP file; null otherwise. The bytes checked are the bytes extracted.
std::unique_ptr<TZipArchive> TForm1::CheckArchive() {
  try {
    QFile file(LocalPath(Info(uilArchive)));
    // For a name that LocalPath rejects the path is empty, and a QFile without a name does not
    // open, so that case ends as null too.
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    std::string bytes = file.readAll().toStdString();
    const std::string signature = FTP->GetBytes(FInfo[uilArchive].toStdString() + ".sig", MAX_SIGNATURE_FILE);
    if (VerifyUpdateSignature(bytes, signature, FSettings.UpdatePublicKey.toStdString(), FInfo[uilName].toStdString(),
                              FInfo[uilVersion].toStdString(), FInfo[uilType].toStdString()))
      return std::make_unique<TZipArchive>(std::move(bytes));
  } catch (const std::exception&) {
    // A signature that can't be fetched, or bytes that are no archive, fail
    // the check like a bad signature.
  }
  return nullptr;
}

void TForm1::FinishInstall(bool Installed) {
  if (Installed) {
    UiShowMessage(QStringLiteral("A telepítési folyamat rendben lezajlott !!!"), CAPTION_DONE);
    Log(QString());
    Log(QStringLiteral("FRISSÍTÉSI MŰVELET RENDBEN LEZAJLOTT !!!"));
  } else {
    UiShowMessage(QStringLiteral("A telepítési folyamat nem zajlott le !!!"), UI_CAPTION_ERROR);
    Log(QString());
    Log(QStringLiteral("FRISSÍTÉSI MŰVELET NEM ZAJLOTT LE !!!"));
  }
  Log(CLICK_CLOSE_LOUD);
}

void TForm1::DeleteLocal(const QString& Name) {
  const QString path = LocalPath(Name);
  // isFile is false for a link whose target is gone, hence the second test. Removing a link leaves
  // its target alone, and real folders are never touched.
  const QFileInfo info(path);
  if (!path.isEmpty() && (info.isFile() || info.isSymLink())) QFile::remove(path);
}

void TForm1::BitBtn2Click() {
  FTP->Quit();
  // Only a file that reads as a parameter file is deleted as one.
  const QString params = FArguments.value(1);
  // This path comes whole from the command line and is not reduced to the current folder, so the
  // content has to prove itself, keys included.
  if (!params.isEmpty() && IsUpdateFile(FileName(params))) QFile::remove(params);
  // If Start was never pressed both names are empty, and DeleteLocal then does nothing.
  DeleteLocal(FInfFile);
  DeleteLocal(Info(uilArchive));
  const QString afterRun = FAfterRun.trimmed();
  if (!afterRun.isEmpty()) UiStartProgramIn(FOwnDir, afterRun);
  // Must be set before close(), which calls closeEvent at once and would otherwise be ignored.
  FClosing = true;
  close();
}
