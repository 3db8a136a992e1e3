// The updater's one window: reads the parameter file, fetches the version
// description and, when it offers a newer version, the signed archive from
// the update FTP server, extracts it into the updater's own folder, and on
// "Befejezés" cleans up and starts the program again. GUI thread only; the
// window's widgets belong to it through Qt's parent chain.
#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "updater/UpdateFile.h"

class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class TNetFtpClient;
class TZipArchive;

// The updater's settings. UpdatePublicKey is the publisher's Ed25519 public
// key (64 hexadecimal digits) that every archive's signature must match.
struct TUpdaterSettings {
  QString FtpHost;
  QString FtpUserName;
  QString FtpPassword;
  QString FtpRemoteDir;
  QString UpdatePublicKey;
};

// Reads the settings from the INI file at Path, creating it with the defaults
// when missing. Throws std::runtime_error when the file can't be written.
TUpdaterSettings LoadUpdaterSettings(const QString& Path);

class TForm1 : public QWidget {
 public:
  // Arguments are the command line (the parameter file's name second);
  // OwnDir is the folder of the updater's program file.
  TForm1(const QStringList& Arguments, const TUpdaterSettings& Settings, const QString& OwnDir,
         QWidget* Parent = nullptr);
  ~TForm1() override;

  // True when FormCreate refused to run; the program then ends.
  bool Refused() const { return FRefused; }

  void FormCreate();
  void FormShow();
  void BitBtn1Click();
  void BitBtn2Click();
  void FTPWorkBegin();
  void FTPWork(int64_t Count);

  QPlainTextEdit* Memo1;
  QPushButton* BitBtn1;
  QPushButton* BitBtn2;
  QProgressBar* ProgressBar1;

 protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  // Lines of the version description file.
  enum TInfoLine { uilName, uilVersion, uilType, uilArchive, uilCount };

  void Log(const QString& Line);
  void Fail(const QString& Box, const QString& LogLine);
  // Runs one step of the road; any error takes the step's failure road.
  bool Attempt(const std::function<void()>& Action, const QString& Box, const QString& LogLine);
  // Fetches Remote into the current folder under the file-name part of Name.
  void Download(const std::string& Remote, const QString& Name);
  void FinishInstall(bool Installed);

  void RunUpdate();
  bool ReadParameters();
  bool Connect();
  bool ChangeRemoteDir();
  bool FetchInfo();
  void ReadInfo();
  bool CheckOffer();
  bool FetchArchive();
  bool Install();
  std::unique_ptr<TZipArchive> CheckArchive();
  QString Param(TUpdateLine Line) const;
  QString Info(TInfoLine Line) const;
  static QString LocalPath(const QString& Name);
  static void DeleteLocal(const QString& Name);

  QStringList FArguments;
  TUpdaterSettings FSettings;
  QString FOwnDirGiven;
  QString FOwnDir;  // noted when the window is shown
  bool FRefused = false;
  bool FShown = false;
  bool FClosing = false;
  std::unique_ptr<TNetFtpClient> FTP;

  // Working values of a run of the Start road.
  TUpdateValues FParams;
  QString FInfFile;   // parameter line 5, kept until the end
  QString FAfterRun;  // parameter line 6, kept until the end
  std::array<QByteArray, uilCount> FInfo;
  QByteArray FInfoBytes;  // the description file as fetched, until it is read
};
