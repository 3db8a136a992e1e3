/*
 * Checks the directory functions and the private folder against real entries on disk. The fixture
 * gives each test a folder "Sub" and a five-byte "Data.DAT", and several lookups spell these names
 * in another case. Effects on disk are confirmed through std::filesystem or stat, not only through
 * the functions under test.
 */
#include "OsDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/rtl/OsError.h"
#include "OsFile.h"
#include "OsTempDir.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

class OsDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = FTemp.Path();
    fs::create_directories(root / "Sub");
    std::ofstream(root / "Data.DAT") << "12345";
  }

  std::string P(const std::string& name) const { return (root / name).string(); }

  TTempFolder FTemp{"osdir"};
  fs::path root;
};

}  // namespace

TEST_F(OsDirTest, ExistsAndSizeByNameInAnyCase) {
  EXPECT_TRUE(OsFileExists(P("data.dat")));
  EXPECT_FALSE(OsFileExists(P("sub")));
  EXPECT_TRUE(OsDirectoryExists(P("SUB")));
  EXPECT_FALSE(OsDirectoryExists(P("Data.DAT")));
  EXPECT_EQ(OsFileSizeByName(P("DATA.dat")), 5);
  EXPECT_EQ(OsFileSizeByName(P("none.dat")), -1);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_FILE_NOT_FOUND);
  // A folder answers -1 like a missing file, not a size of its own.
  EXPECT_EQ(OsFileSizeByName(P("Sub")), -1);
}

TEST_F(OsDirTest, ListsEntriesWithLinksAsLinks) {
  fs::create_directory_symlink(root / "Sub", root / "dirlink");
  fs::create_symlink(root / "gone", root / "dangling");
  std::vector<TOsDirEntry> entries;
  ASSERT_TRUE(OsListDirectory(root.string(), entries));
  // The indexes below need a fixed order, with Data.DAT before Sub and both links last, as a
  // byte-wise sort of the names gives.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Name, "Data.DAT");
  EXPECT_EQ(entries[0].Kind, TOsEntryKind::File);
  EXPECT_EQ(entries[1].Name, "Sub");
  EXPECT_EQ(entries[1].Kind, TOsEntryKind::Directory);
  EXPECT_EQ(entries[2].Kind, TOsEntryKind::Link);
  EXPECT_EQ(entries[3].Kind, TOsEntryKind::Link);
  EXPECT_FALSE(OsListDirectory(P("missing"), entries));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_PATH_NOT_FOUND);

  // A real folder is refused. The two links go, whether their target exists or not, and Sub, the
  // target of one, must still be there afterwards.
  EXPECT_FALSE(OsDeleteLink(P("Sub")));
  EXPECT_TRUE(OsDeleteLink(P("dirlink")));
  EXPECT_TRUE(OsDeleteLink(P("dangling")));
  EXPECT_TRUE(fs::exists(root / "Sub"));
}

TEST_F(OsDirTest, NewFilesNeverTakeAnExistingName) {
  EXPECT_TRUE(OsCreateNewFile(P("new.dat")));
  EXPECT_EQ(fs::status(root / "new.dat").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The link's target does not exist, so a creation that followed the link would make target.dat;
  // the check after the loop rules that out.
  fs::create_symlink(root / "target.dat", root / "planted.dat");
  struct Case {
    const char* Name;
    uint32_t Error;
  } cases[] = {{"new.dat", OS_ERROR_FILE_EXISTS},
               {"NEW.DAT", OS_ERROR_FILE_EXISTS},
               {"planted.dat", OS_ERROR_FILE_EXISTS},
               {"nofolder/x.dat", OS_ERROR_PATH_NOT_FOUND}};
  for (const Case& c : cases) {
    EXPECT_FALSE(OsCreateNewFile(P(c.Name))) << c.Name;
    EXPECT_EQ(OsGetLastError(), c.Error) << c.Name;
  }
  EXPECT_FALSE(fs::exists(root / "target.dat"));
}

TEST_F(OsDirTest, PrivateDirectoryBelongsToTheUserAlone) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because setenv may invalidate the pointer from getenv. The variable belongs to the
  // whole process and is put back below for later tests.
  const std::string savedValue = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);

  std::string dir = OsPrivateDirectory();
  EXPECT_EQ(dir, P("cvx") + "/");
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0755);
  // A folder that was opened to others (0755) is tightened to 0700 again rather than refused.
  EXPECT_EQ(OsPrivateDirectory(), dir);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A name planted as a link to somewhere else is refused.
  fs::remove(root / "cvx");
  // Sub is a folder of this same user, so only the check for a link can refuse the name.
  fs::create_directory_symlink(root / "Sub", root / "cvx");
  EXPECT_EQ(OsPrivateDirectory(), "");
  EXPECT_EQ(OsGetLastError(), OS_ERROR_ACCESS_DENIED);

  if (saved)
    ::setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  std::string temp = OsTempPath();
  EXPECT_EQ(temp.back(), '/');
  EXPECT_TRUE(OsDirectoryExists(temp));
}
