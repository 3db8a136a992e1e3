/*
 * Runs the operating-system file system, and the stream built over it, against real files in a
 * temporary folder. The fixture bases the file system at the subfolder Db, so relative names land
 * there, and std::filesystem checks the results from outside. Failed opens, renames and the like
 * answer -1 or false and leave their code in LastError, while the stream raises exceptions. Two
 * tests swap in a fault file system to get a chosen error code.
 */
#include "kqFileSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/rtl/OsError.h"
#include "platform/os/RtlException.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"
#include "testing/FaultFileSystem.h"

namespace fs = std::filesystem;

namespace {

class kqFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = FTemp.Path();
    fs::create_directories(root / "Db");
    osfs.SetBaseDirectory(Utf8ToUtf16((root / "Db").string()));
  }

  void Put(const fs::path& p, size_t size) const {
    std::ofstream out(p, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 13));
  }

  TTempFolder FTemp{"kqfs"};
  fs::path root;
  TkqOSFileSystem osfs;
};

}  // namespace

TEST_F(kqFileSystemTest, HandlesAndErrorMessages) {
  EXPECT_TRUE(TkqFileSystem::IsValidHandle(0));
  EXPECT_FALSE(TkqFileSystem::IsValidHandle(-1));
  EXPECT_EQ(osfs.GetErrorMessage(1000), u"No locking support");
  EXPECT_EQ(osfs.GetErrorMessage(1001), u"Unknown reason");
  EXPECT_EQ(osfs.GetErrorMessage(2), Utf8ToUtf16(OsErrorText(2)));
  EXPECT_EQ(osfs.GetPageSize(), 8192);
  EXPECT_TRUE(osfs.SupportsExclusiveFiles());
}

TEST_F(kqFileSystemTest, ReadWriteSizeAndEnd) {
  int32_t h = osfs.CreateFile(u"T.dat");
  ASSERT_TRUE(TkqFileSystem::IsValidHandle(h));
  EXPECT_EQ(osfs.FileWrite(h, 0, "0123456789", 10), 10);
  char buf[4];
  EXPECT_EQ(osfs.FileRead(h, 10, buf, 4), 0);
  // Only bytes 8 and 9 are left of the 10, so a short count is the normal answer and not an error;
  // at the end or before the start it is 0.
  EXPECT_EQ(osfs.FileRead(h, 8, buf, 4), 2);
  EXPECT_EQ(osfs.FileRead(h, -1, buf, 4), 0);
  EXPECT_TRUE(osfs.EndOfFile(h, 10));
  EXPECT_FALSE(osfs.EndOfFile(h, 9));
  osfs.SetFileSize(h, 100);  // never grows
  EXPECT_EQ(osfs.GetFileSize(h), 10);
  osfs.SetFileSize(h, 4);
  EXPECT_EQ(osfs.GetFileSize(h), 4);
  osfs.CloseFile(h);
  // The closed handle must raise; a size of 0 would look like an empty file.
  EXPECT_THROW(osfs.GetFileSize(h), ERtlException);
  EXPECT_EQ(fs::file_size(root / "Db" / "T.dat"), 4u);
}

TEST_F(kqFileSystemTest, ExpandFileName) {
  const std::u16string base = Utf8ToUtf16((root / "Db").string());
  // Backslashes become slashes and .. climbs from Db to root; without a base directory the last
  // check wants the name back untouched.
  EXPECT_EQ(osfs.ExpandFileName(u"..\\x.dat"), Utf8ToUtf16(root.string()) + u"/x.dat");
  EXPECT_EQ(osfs.ExpandFileName(u"/y.dat"), u"/y.dat");
  EXPECT_EQ(osfs.ExpandFileName(u"t.dat"), base + u"/t.dat");
  TkqOSFileSystem plain;
  EXPECT_EQ(plain.ExpandFileName(u"..\\x.dat"), u"..\\x.dat");
}

TEST_F(kqFileSystemTest, ExistenceIgnoresCase) {
  Put(root / "Db" / "Datas.DAT", 3);
  fs::create_directories(root / "Db" / "Sub");
  EXPECT_TRUE(osfs.FileExists(u"datas.dat"));
  EXPECT_FALSE(osfs.FileExists(u"sub"));
  EXPECT_FALSE(osfs.FileExists(u"none.dat"));
  EXPECT_TRUE(osfs.DirectoryExists(u"SUB/"));
  EXPECT_FALSE(osfs.DirectoryExists(u"Datas.dat"));
  TkqFindFileRec rec;
  // The pattern *.* also takes Sub, which has no dot. The checks count on the file coming before
  // the folder and on no entries for the folder itself or its parent.
  ASSERT_TRUE(osfs.FindFirstFile(u"*.*", OS_FA_DIRECTORY, rec));
  EXPECT_EQ(rec.Name, u"Datas.DAT");
  EXPECT_EQ(rec.Size, 3);
  ASSERT_TRUE(osfs.FindNextFile(rec));
  EXPECT_EQ(rec.Name, u"Sub");
  EXPECT_EQ(rec.Attr & OS_FA_DIRECTORY, OS_FA_DIRECTORY);
  EXPECT_FALSE(osfs.FindNextFile(rec));
  osfs.FindFileClose(rec);
}

TEST_F(kqFileSystemTest, DirectoriesRenameDelete) {
  EXPECT_TRUE(osfs.CreateDir(u"New"));
  // The name differs only in case from the folder just made, so even where the host would allow
  // both the second is refused.
  EXPECT_FALSE(osfs.CreateDir(u"new"));
  EXPECT_EQ(osfs.LastError(), static_cast<int32_t>(OS_ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(osfs.RemoveDir(u"NEW"));
  Put(root / "Db" / "a.dat", 1);
  EXPECT_TRUE(osfs.RenameFile(u"A.dat", u"b.dat"));
  EXPECT_TRUE(osfs.DeleteFile(u"B.DAT"));
  EXPECT_FALSE(osfs.DeleteFile(u"b.dat"));
  EXPECT_EQ(osfs.LastError(), static_cast<int32_t>(OS_ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(osfs.Clear(), 0);
  // The answer is true although no folder is made, so it cannot be taken as proof that the path
  // exists.
  EXPECT_TRUE(osfs.ForcePath(u"not/made"));
  EXPECT_FALSE(fs::exists(root / "Db" / "not"));
}

TEST_F(kqFileSystemTest, PhysicallyExclusiveOpensWithoutSharing) {
  Put(root / "Db" / "x.dat", 1);
  osfs.SetPhysicallyExclusive(true);
  // The mode asks for sharing, but the exclusive setting overrides it; the refusal shows in the
  // second object, which has no such setting.
  int32_t a = osfs.OpenFile(u"x.dat", OS_OPEN_READ | OS_SHARE_DENY_NONE);
  ASSERT_GE(a, 0);
  TkqOSFileSystem other;
  other.SetBaseDirectory(osfs.BaseDirectory());
  EXPECT_EQ(other.OpenFile(u"x.dat", OS_OPEN_READ | OS_SHARE_DENY_NONE), -1);
  EXPECT_EQ(other.LastError(), static_cast<int32_t>(OS_ERROR_SHARING_VIOLATION));
  osfs.CloseFile(a);
}

TEST_F(kqFileSystemTest, CopyFile) {
  Put(root / "Db" / "empty.dat", 0);
  EXPECT_TRUE(osfs.CopyFile(u"empty.dat", u"copy.dat"));
  EXPECT_EQ(fs::file_size(root / "Db" / "copy.dat"), 0u);
  Put(root / "Db" / "big.dat", 10000);
  fs::create_directories(root / "Db" / "Into");
  // The target is an existing folder, found whatever its case, so the file goes into it under its
  // own name.
  EXPECT_TRUE(osfs.CopyFile(u"big.dat", u"into"));
  EXPECT_EQ(fs::file_size(root / "Db" / "Into" / "big.dat"), 10000u);
  EXPECT_FALSE(osfs.CopyFile(u"missing.dat", u"x.dat"));
  EXPECT_EQ(osfs.LastError(), static_cast<int32_t>(OS_ERROR_FILE_NOT_FOUND));
}

TEST_F(kqFileSystemTest, CopyFromCopiesATree) {
  fs::create_directories(root / "Src" / "Sub");
  Put(root / "Src" / "a.dat", 40000);
  Put(root / "Src" / "Sub" / "b.dat", 5);
  TkqOSFileSystem source;
  source.SetBaseDirectory(Utf8ToUtf16(root.string()));
  osfs.CopyFrom(source, u"Src", Utf8ToUtf16((root / "Db").string()));
  EXPECT_EQ(fs::file_size(root / "Db" / "a.dat"), 40000u);
  EXPECT_EQ(fs::file_size(root / "Db" / "Sub" / "b.dat"), 5u);
  std::ifstream a(root / "Src" / "a.dat", std::ios::binary), b(root / "Db" / "a.dat", std::ios::binary);
  // The comparison stops at the end of the source, so it is the size check above that would catch
  // a longer copy.
  EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b)));
  try {
    osfs.CopyFrom(source, u"Src", u"/nonexistent/dir");
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), u"Cannot create directory \"/nonexistent/dir/Sub\".");
  }
}

TEST_F(kqFileSystemTest, StreamCreateOpenAndErrors) {
  {
    TkqFileSystemStream s(u"s.dat", static_cast<int32_t>(fmCreate), osfs);
    EXPECT_EQ(s.Write("abcdef", 6), 6);
    EXPECT_EQ(s.Seek(-2, soFromEnd), 4);
    char c[2];
    EXPECT_EQ(s.Read(c, 2), 2);
    EXPECT_EQ(s.Position(), 6);
    EXPECT_EQ(s.FileName(), u"s.dat");
    // A live file can neither be created anew nor opened against its sharing.
    EXPECT_THROW(TkqFileSystemStream(u"S.DAT", static_cast<int32_t>(fmCreate), osfs), EFCreateError);
    try {
      TkqFileSystemStream(u"s.dat", OS_OPEN_READ | OS_SHARE_DENY_NONE, osfs);
      FAIL();
    } catch (const EkqFileNotFoundError&) {
      // The file is there but held by the first stream, so a not-found error would mislead the
      // caller.
      FAIL();
    } catch (const EFOpenError& e) {
      EXPECT_NE(e.Message().find(u"Cannot open file \""), std::u16string::npos);
    }
  }
  EXPECT_THROW(TkqFileSystemStream(u"none.dat", OS_OPEN_READ, osfs), EkqFileNotFoundError);
  TFaultFileSystem failing;
  failing.FailCreate(static_cast<int32_t>(OS_ERROR_ALREADY_EXISTS));
  EXPECT_THROW(TkqFileSystemStream(u"x.dat", static_cast<int32_t>(fmCreate), failing), EkqFileAlreadyExistsError);
}

TEST_F(kqFileSystemTest, StreamLocksBetweenSessions) {
  Put(root / "Db" / "l.net", 100);
  TkqFileSystemStream a(u"l.net", OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE, osfs);
  TkqFileSystemStream b(u"l.net", OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE, osfs);
  ASSERT_TRUE(a.LockRange(0, 4, true));
  // Both streams share one process and one file system object, yet must conflict; classic POSIX
  // record locks, owned by the process, would not.
  EXPECT_FALSE(b.LockRange(0, 4, true));
  // The lock covers bytes 0 to 3, so byte 2 is taken and byte 4 is free.
  EXPECT_TRUE(b.IsRangeLocked(2, 1));
  EXPECT_FALSE(b.IsRangeLocked(4, 1));
  EXPECT_TRUE(b.LockRange(4, 1, true));  // the probe left nothing behind
  a.UnlockRange(0, 4, true);
  EXPECT_FALSE(b.IsRangeLocked(0, 4));
}

TEST_F(kqFileSystemTest, StreamLockErrorsRaise) {
  Put(root / "Db" / "l.net", 1);
  TFaultFileSystem failing(osfs.BaseDirectory());
  failing.FailLock(2);
  TkqFileSystemStream s(u"l.net", OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE, failing);
  try {
    // A conflict gives false, as in the test before; an error like code 2 raises, so callers can
    // tell the two apart.
    s.LockRange(0, 1, true);
    FAIL();
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message(), u"Cannot lock storage \"l.net\"; error code = 2");
  }
}
