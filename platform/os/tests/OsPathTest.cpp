/*
 * Checks file name comparison without regard to case, the search for existing files under
 * differently spelled paths, and the expansion of paths to absolute ones.
 */
#include "OsPath.h"
#include "testing/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(OsPath, SameFileNameIgnoresCase) {
  EXPECT_TRUE(OsSameFileName("Datas.DAT", "datas.dat"));
  // Accented letters must fold as well, which a byte-wise ASCII comparison would miss.
  EXPECT_TRUE(OsSameFileName("LEÍRÁS.pdf", "Leírás.PDF"));
  EXPECT_TRUE(OsSameFileName("ŐSZ", "ősz"));
  EXPECT_FALSE(OsSameFileName("Datas", "Data"));
  EXPECT_FALSE(OsSameFileName("a.dat", "b.dat"));
}

TEST(OsPath, ResolveFindsExistingFileInAnyCase) {
  const TTempFolder Temp("ospath");
  const fs::path root = Temp.Path();
  fs::create_directories(root / "DbDir");
  std::ofstream(root / "DbDir" / "Datas.dat") << "x";
  const std::string r = root.string();

  // Backslashes become slashes, and each existing part takes the spelling it has on disk.
  EXPECT_EQ(OsResolvePath(r + "\\dbdir\\DATAS.DAT"), r + "/DbDir/Datas.dat");
  EXPECT_EQ(OsResolvePath(r + "/DbDir/Datas.dat"), r + "/DbDir/Datas.dat");
  // A missing name keeps its spelling, under the folder that does exist.
  EXPECT_EQ(OsResolvePath(r + "/dbdir/New.dat"), r + "/DbDir/New.dat");
  EXPECT_EQ(OsResolvePath(r + "/nothere/x/y"), r + "/nothere/x/y");
}

TEST(OsPath, ExpandFileName) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Dot parts are folded, ".." at the root stays at the root, a trailing separator is kept, and a
  // relative name starts from the current folder.
  struct Case {
    std::string Path, Expanded;
  } cases[] = {{"/a/b/../c", "/a/c"},     {"\\a\\.\\b\\", "/a/b/"}, {"/../x", "/x"},
               {"/", "/"},                {"x.dat", std::string(cwd) + "/x.dat"}};
  for (const Case& c : cases) EXPECT_EQ(OsExpandFileName(c.Path), c.Expanded) << c.Path;
}
