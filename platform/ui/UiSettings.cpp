/*
 * Opens an INI file through QSettings after making sure that it exists with user-only permissions,
 * then fills in the missing defaults. The order matters: the file is protected while still empty,
 * and QSettings gets it only afterwards.
 */
#include "UiSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <stdexcept>

namespace {

constexpr auto USER_ONLY_FILE = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr auto USER_ONLY_FOLDER = USER_ONLY_FILE | QFileDevice::ExeOwner;

[[noreturn]] void Fail(const QString& What, const QString& Path) {
  throw std::runtime_error((What + " " + Path).toStdString());
}

// Creates the file empty and user-only before anything is written into it.
void CreateUserOnly(const QString& Path) {
  const QString folder = QFileInfo(Path).absolutePath();
  if (!QDir().mkpath(folder)) Fail("Cannot create the settings folder", folder);
  QFile::setPermissions(folder, USER_ONLY_FOLDER);
  QFile file(Path);
  // NewOnly makes the open fail rather than truncate a file that appeared since the exists test.
  if (!file.exists() && !file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
    Fail("Cannot create the settings file", Path);
  file.close();
  if (!QFile::setPermissions(Path, USER_ONLY_FILE)) Fail("Cannot protect the settings file", Path);
}

}  // namespace

TUiSettings::TUiSettings(const QString& Path, const TDefaults& Defaults) {
  CreateUserOnly(Path);
  FSettings = std::make_unique<QSettings>(Path, QSettings::IniFormat);
  bool added = false;
  for (const auto& [key, value] : Defaults) {
    // A key that is present with an empty value counts as set and keeps it.
    if (FSettings->contains(key)) continue;
    FSettings->setValue(key, value);
    added = true;
  }
  if (added) {
    FSettings->sync();
    if (FSettings->status() != QSettings::NoError) Fail("Cannot write the settings file", Path);
    // Writing through sync may put a new file in place of the old one, so the permissions are set
    // again.
    QFile::setPermissions(Path, USER_ONLY_FILE);
  }
}

TUiSettings::~TUiSettings() = default;

QString TUiSettings::UserFile(const QString& FileName) {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/mirthel/" + FileName;
}

// A missing key yields an invalid QVariant, which toString turns into an empty text.
QString TUiSettings::Value(const QString& Key) const { return FSettings->value(Key).toString(); }
