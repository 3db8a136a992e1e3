/*
 * Runs the settings class against real INI files in temporary folders. One test starts without a
 * file, one with a readable file that already holds values, and one checks how the path follows
 * the environment.
 */
#include "platform/ui/UiSettings.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

const TUiSettings::TDefaults kDefaults = {{"Host", ""}, {"Dir", "hwdy_vha/yxvtelac"}, {"Password", ""}};

TEST(UiSettings, CreatesAUserOnlyFileWithTheDefaults) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/conf/prog.ini";
  {
    TUiSettings settings(path, kDefaults);
    EXPECT_EQ(settings.Value("Dir"), "hwdy_vha/yxvtelac");
    EXPECT_EQ(settings.Value("Host"), "");
    EXPECT_EQ(settings.Value("Unknown"), "");
  }
  // Qt reports the owner's rights a second time as the User flags when the current user owns the
  // file, so both sets are expected.
  EXPECT_EQ(QFile::permissions(path), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
  EXPECT_EQ(QFile::permissions(dir.path() + "/conf") & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray text = f.readAll();
  EXPECT_TRUE(text.contains("Dir=hwdy_vha/yxvtelac")) << text.constData();
  EXPECT_TRUE(text.contains("Password=")) << text.constData();
}

TEST(UiSettings, KeepsWhatTheUserSetAndProtectsAnOldFile) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/prog.ini";
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("[General]\nHost=ftp.example.org\nPassword=s3cr\xc3\xa9t\n");
  f.close();
  // Lets others read the file first, so that the last check proves the constructor took that right
  // away.
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
  TUiSettings settings(path, kDefaults);
  EXPECT_EQ(settings.Value("Host"), "ftp.example.org");
  EXPECT_EQ(settings.Value("Password"), QStringLiteral("s3crét"));
  // The file lacks this key, so its default is added while the two values above stay as written.
  EXPECT_EQ(settings.Value("Dir"), "hwdy_vha/yxvtelac");
  EXPECT_FALSE(QFile::permissions(path) & QFile::ReadOther);
}

TEST(UiSettings, UserFileLivesInTheConfigurationFolder) {
  QTemporaryDir dir;
  const QByteArray old = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
  EXPECT_EQ(TUiSettings::UserFile("update.ini"), dir.path() + "/mirthel/update.ini");
  qputenv("XDG_CONFIG_HOME", old);
}

}  // namespace
