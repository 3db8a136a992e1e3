/*
 * Covers path handling, folder creation and clearing, and the calls on open files, with Windows
 * and Unix path forms side by side. The path tests work on text alone, while the rest act on real
 * files in a temporary folder. Clearing a folder gets the closest look: which arguments it must
 * refuse, what it spares, and that links are not followed. Failures are reported partly by a false
 * result with a last error to fetch, partly by an exception, and the tests fix which is which.
 */
#include "kqDelCompat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/rtl/OsError.h"
#include "platform/os/OsFile.h"
#include "platform/os/RtlException.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

TEST(Paths, DirectoryOfPath) {
  // The separator before the name is dropped unless it is part of a root, as in "C:\" and "/".
  // Only one goes: with a doubled separator after "a" both are kept. A bare drive stays "C:", and
  // a name without a folder gives an empty text.
  struct Case {
    const char16_t* Path;
    const char16_t* Dir;
  } cases[] = {{u"C:\\data\\t.dat", u"C:\\data"}, {u"C:\\t.dat", u"C:\\"},  {u"C:t.dat", u"C:"},
               {u"/data/db/t.dat", u"/data/db"},   {u"/t.dat", u"/"},       {u"t.dat", u""},
               {u"\\\\srv\\x", u"\\\\srv"},         {u"a\\\\b", u"a\\\\"},   {u"C:\\", u"C:\\"}};
  for (const Case& c : cases) EXPECT_EQ(DirectoryOfPath(c.Path), c.Dir) << Utf16ToUtf8(c.Path);
}

TEST(Paths, RelativeAndAbsolute) {
  // A drive letter with a colon is enough for absolute, even without a separator; a digit in its
  // place is not.
  struct Case {
    const char16_t* Path;
    bool Absolute;
  } cases[] = {{u"C:\\x", true}, {u"c:x", true}, {u"\\x", true}, {u"/x", true},
               {u"x", false},    {u".\\x", false}, {u"", false}, {u"1:x", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsAbsolutePath(c.Path), c.Absolute) << Utf16ToUtf8(c.Path);
    EXPECT_EQ(PathIsRelative(c.Path), !c.Absolute) << Utf16ToUtf8(c.Path);
  }
}

TEST(Paths, ResolveRelativePath) {
  // Only leading dot steps are resolved against the base, so "sub/../x" stays as it is. From
  // C:\data\db two steps up lead to C:\, and further steps stop at the root. An added separator is
  // always "/", which gives "C:\data/t.dat". An absolute name replaces the base, and an empty one
  // gives the base with a closing separator.
  struct Case {
    const char16_t* Base;
    const char16_t* FileName;
    const char16_t* Result;
  } cases[] = {
      {u"C:\\data\\db", u"..\\..\\x.dat", u"C:\\x.dat"},
      {u"C:\\data", u".\\t.dat", u"C:\\data/t.dat"},
      {u"C:\\data", u"D:\\t.dat", u"D:\\t.dat"},
      {u"C:\\data\\", u"", u"C:\\data\\"},
      {u"/srv/db", u"", u"/srv/db/"},
      {u"/srv/db/", u"t.dat", u"/srv/db/t.dat"},
      {u"/srv/db", u"../../../x", u"/x"},
      {u"/srv/db", u"/etc/x", u"/etc/x"},
      {u"/", u"x", u"/x"},
      {u"data", u"../x", u"x"},
      {u"", u"x", u"x"},
      {u"/srv/db", u"sub/../x", u"/srv/db/sub/../x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ResolveRelativePath(c.Base, c.FileName), c.Result) << Utf16ToUtf8(c.Base) << " + " << Utf16ToUtf8(c.FileName);
}

TEST(FreeAndClear, FreesAndClears) {
  auto p = std::make_unique<int>(5);
  FreeAndClear(p);
  EXPECT_EQ(p, nullptr);
  // Clearing an empty pointer again does no harm.
  FreeAndClear(p);
}

namespace {

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    root = FTemp.Path();
  }

  std::u16string U(const fs::path& p) const { return Utf8ToUtf16(p.string()); }
  void Touch(const fs::path& p) const { std::ofstream(p) << "x"; }

  TTempFolder FTemp{"kqdelcompat"};
  fs::path root;
};

}  // namespace

TEST_F(Folders, CreateDirectoryChainMakesEveryLevel) {
  EXPECT_TRUE(CreateDirectoryChain(U(root / "a" / "b" / "c") + u"\\"));
  EXPECT_TRUE(IsDirectory(U(root / "a" / "b" / "c")));
  // A folder that already exists counts as success, and so does a drive root.
  EXPECT_TRUE(CreateDirectoryChain(U(root / "a")));
  EXPECT_TRUE(CreateDirectoryChain(u"C:\\"));
  Touch(root / "file");
  EXPECT_FALSE(CreateDirectoryChain(U(root / "file" / "sub")));
  EXPECT_FALSE(IsDirectory(U(root / "file")));
}

TEST_F(Folders, ClearDirectoryRefusesRootsDrivesAndRelativePaths) {
  // Recursion is requested, so these must be turned down before anything is deleted.
  for (const char16_t* dir : {u"", u"/", u"\\", u"//", u"C:", u"C:\\", u"C:/", u"relative", u"./x"})
    EXPECT_FALSE(ClearDirectory(dir, true)) << Utf16ToUtf8(dir);
  EXPECT_FALSE(ClearDirectory(U(root / "missing"), true));
}

TEST_F(Folders, ClearDirectoryDeletesFilesAndWithRecursionFolders) {
  Touch(root / "a.dat");
  Touch(root / ".hidden");
  fs::create_directories(root / "sub" / "deeper");
  Touch(root / "sub" / "deeper" / "x");
  fs::create_directories(root / ".keep");
  Touch(root / ".keep" / "y");

  EXPECT_TRUE(ClearDirectory(U(root) + u"/", false));
  EXPECT_FALSE(fs::exists(root / "a.dat"));
  EXPECT_FALSE(fs::exists(root / ".hidden"));
  // Without recursion every plain file goes, dot files included, but folders stay with all they
  // hold.
  EXPECT_TRUE(fs::exists(root / "sub" / "deeper" / "x"));

  EXPECT_TRUE(ClearDirectory(U(root), true));
  EXPECT_FALSE(fs::exists(root / "sub"));
  // Recursion spares folders whose name begins with a dot, though dot files are deleted, and the
  // cleared folder itself remains.
  EXPECT_TRUE(fs::exists(root / ".keep" / "y"));
  EXPECT_TRUE(fs::exists(root));
}

// Links are removed as links: nothing outside the cleared folder is touched.
TEST_F(Folders, ClearDirectoryNeverFollowsLinks) {
  fs::create_directories(root / "outside" / "inner");
  Touch(root / "outside" / "keep.dat");
  Touch(root / "outside" / "inner" / "keep2.dat");
  fs::create_directories(root / "target" / "sub");
  fs::create_directory_symlink(root / "outside", root / "target" / "dirlink");
  fs::create_directory_symlink(root / "outside", root / "target" / "sub" / "deeplink");
  fs::create_symlink(root / "outside" / "keep.dat", root / "target" / "filelink");
  fs::create_symlink(root / "nowhere", root / "target" / "dangling");

  // Links to files, and links that lead nowhere, are treated as files and go at once; a link to a
  // folder is left for the recursive run, like a folder.
  EXPECT_TRUE(ClearDirectory(U(root / "target"), false));
  EXPECT_FALSE(fs::is_symlink(root / "target" / "filelink"));
  EXPECT_FALSE(fs::is_symlink(root / "target" / "dangling"));
  EXPECT_TRUE(fs::is_symlink(root / "target" / "dirlink"));

  EXPECT_TRUE(ClearDirectory(U(root / "target"), true));
  EXPECT_TRUE(fs::is_empty(root / "target"));
  EXPECT_TRUE(fs::exists(root / "outside" / "keep.dat"));
  EXPECT_TRUE(fs::exists(root / "outside" / "inner" / "keep2.dat"));
}

TEST_F(Folders, ClearDirectoryReportsWhatItCannotDelete) {
  Touch(root / "busy.dat");
  // An open handle blocks deletion even when it shares everything.
  int32_t h = OsFileOpen((root / "busy.dat").string(), OS_OPEN_READ | OS_SHARE_DENY_NONE);
  ASSERT_GE(h, 0);
  try {
    // A file that cannot be deleted raises an exception naming it; a false result is used for
    // refused or missing folders.
    ClearDirectory(U(root), false);
    ADD_FAILURE();
  } catch (const ERtlException& e) {
    EXPECT_EQ(e.Message(), u"Cannot delete file \"" + U(root / "busy.dat") + u"\".");
  }
  OsFileClose(h);
  EXPECT_TRUE(ClearDirectory(U(root), false));
}

TEST_F(Folders, OpenFileCalls) {
  const std::string path = (root / "f.dat").string();
  int32_t a = OsFileCreate(path);
  ASSERT_GE(a, 0);
  ASSERT_EQ(OsFileWrite(a, 0, "0123456789", 10), 10);
  EXPECT_EQ(GetFileSize64(a), 10);
  EXPECT_TRUE(TruncateFile(a, 4));
  EXPECT_EQ(GetFileSize64(a), 4);
  OsFileClose(a);

  a = OsFileOpen(path, OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
  int32_t b = OsFileOpen(path, OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
  // The end is exclusive: 100 to 110 covers bytes 100 to 109, so the other handle is refused at
  // 105 but may lock from 110. Locks belong to the handle, which is why one test can collide with
  // itself.
  EXPECT_TRUE(LockFileRange(a, 100, 110));
  EXPECT_FALSE(LockFileRange(b, 105, 106));
  EXPECT_EQ(GetLastOSError(), OS_ERROR_LOCK_VIOLATION);
  EXPECT_TRUE(LockFileRange(b, 110, 120));
  EXPECT_TRUE(UnlockFileRange(a, 100, 110));
  EXPECT_TRUE(LockFileRange(b, 105, 106));
  // A range whose end lies before its start is refused. The error has to be fetched directly after
  // the failing call, as a later one may replace it.
  EXPECT_FALSE(LockFileRange(a, 10, 5));
  EXPECT_EQ(GetLastOSError(), OS_ERROR_INVALID_PARAMETER);
  OsFileClose(a);
  OsFileClose(b);

  SetLastOSError(OS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetLastOSError(), OS_ERROR_INVALID_HANDLE);
  try {
    // The handle is closed by now, so the query fails, and the message carries the error code for
    // an invalid handle, 6.
    GetFileSize64(b);
    ADD_FAILURE();
  } catch (const ERtlException& e) {
    EXPECT_EQ(e.Message(), u"Windows cannot determine file size (6).");
  }
}
