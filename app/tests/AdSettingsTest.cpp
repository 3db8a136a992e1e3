/*
 * Reads the advertisement settings through a real ini file, first from a path in a fresh folder,
 * where the read itself must leave a file behind, then from four handwritten files that differ
 * only in their port.
 */
#include "app/AdClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>

#include "testing/TempFolder.h"

namespace {

TEST(AdSettings, TheFileGetsTheDefaultsUserOnlyAndBadPortsFallBack) {
  TTempFolder folder;
  const QString path = QString::fromStdString((folder / "cfg" / "mirthel.ini").string());
  {
    const TAdSettings settings = TAdSettings::From(TUiSettings(path, TAdSettings::Defaults()));
    EXPECT_FALSE(settings.Configured());
    EXPECT_EQ(settings.Port, 3306u);
    EXPECT_EQ(settings.Database, "qaiw_PWID");
  }
  // The mask drops the file type bits, so 0600 means read and write for the owner and nothing for
  // anyone else.
  struct stat info{};
  ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  struct TCase { const char* Port; unsigned Expected; };
  // Only a number that fits a port survives: 3307 is kept, while 0, 70000 (above 65535) and the
  // text x each end as 3306.
  for (const TCase& c : {TCase{"3307", 3307}, TCase{"0", 3306}, TCase{"70000", 3306}, TCase{"x", 3306}}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray("[General]\nAdServer=db.example\nAdPort=") + c.Port + "\nAdPassword=s3cret\n");
    file.close();
    const TAdSettings settings = TAdSettings::From(TUiSettings(path, TAdSettings::Defaults()));
    EXPECT_TRUE(settings.Configured());
    EXPECT_EQ(settings.Port, c.Expected) << c.Port;
    EXPECT_EQ(settings.Password, "s3cret");
    EXPECT_EQ(settings.Database, "qaiw_PWID");
  }
}

}  // namespace
