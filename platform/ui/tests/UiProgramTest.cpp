/*
 * Tests name cutting, the choice of the program file and one real start. The choice is tested with
 * a recorder in place of the start, so no program runs there; the last test runs a small script
 * and reads what it leaves behind.
 */
#include "platform/ui/UiProgram.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

namespace {

// The ASSERT macro needs a function returning void, and its failure leaves only this helper, not
// the calling test.
void MakeFile(const QString& Path, const QByteArray& Data, bool Executable) {
  QFile f(Path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(Data);
  f.close();
  auto perms = QFile::ReadOwner | QFile::WriteOwner;
  if (Executable) perms |= QFile::ExeOwner;
  QFile::setPermissions(Path, perms);
}

TEST(UiProgram, FileNamePart) {
  EXPECT_EQ(UiFileNamePart("a/b\\c.zip"), "c.zip");
  EXPECT_EQ(UiFileNamePart("..\\..\\x"), "x");
  EXPECT_EQ(UiFileNamePart("plain"), "plain");
  EXPECT_EQ(UiFileNamePart("dir/"), "");
}

TEST(UiProgram, StartsOnlyAnExecutableFileOfTheFolder) {
  QTemporaryDir dir, other;
  const QString d = dir.path();
  MakeFile(d + "/mirthel", "#!/bin/sh\n", true);
  MakeFile(d + "/Tool", "#!/bin/sh\n", true);
  MakeFile(d + "/notes.txt", "text", false);
  MakeFile(other.path() + "/elsewhere", "#!/bin/sh\n", true);
  // The link leads to an executable file, so it is refused for being a link and not for its
  // target.
  QFile::link(other.path() + "/elsewhere", d + "/linked");
  QDir(d).mkdir("folder");

  QStringList started;
  // Answering true makes the result of UiStartProgramIn depend only on whether a file was found.
  const TUiProgramStarter before = UiSetProgramStarter([&](const QString& P) { started << P; return true; });
  const struct {
    const char* Name;
    const char* Started;  // file started in the folder, or nullptr
  } cases[] = {
      {"mirthel", "mirthel"},      {"Mirthel.exe", "mirthel"}, {"TOOL", "Tool"},
      {"../x/mirthel", "mirthel"}, {"C:\\Prg\\Tool", "Tool"},   {"notes.txt", nullptr},
      {"linked", nullptr},         {"folder", nullptr},         {"..", nullptr},
      {"", nullptr},               {"missing.exe", nullptr},    {".exe", nullptr},
  };
  for (const auto& c : cases) {
    started.clear();
    EXPECT_EQ(UiStartProgramIn(d, c.Name), c.Started != nullptr) << c.Name;
    EXPECT_EQ(started, c.Started ? QStringList{d + "/" + c.Started} : QStringList{}) << c.Name;
  }
  UiSetProgramStarter(before);
}

TEST(UiProgram, RealStartRunsTheProgramInTheCurrentFolder) {
  QTemporaryDir dir;
  const QString marker = dir.path() + "/started";
  // The script writes its argument count to a relative path, so the marker shows both the working
  // folder and the empty argument list.
  MakeFile(dir.path() + "/prog", "#!/bin/sh\necho \"$#\" > started\n", true);
  const QString previous = QDir::currentPath();
  QDir::setCurrent(dir.path());
  ASSERT_TRUE(UiStartProgramIn(dir.path(), "prog"));
  QDir::setCurrent(previous);
  // The program runs detached, so the test polls for up to 200 times 50 ms, or 10 seconds; size is
  // 0 while the file is missing or still empty.
  for (int i = 0; i < 200 && QFile(marker).size() == 0; ++i) QThread::msleep(50);
  QFile f(marker);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "0\n");  // no arguments
}

}  // namespace
