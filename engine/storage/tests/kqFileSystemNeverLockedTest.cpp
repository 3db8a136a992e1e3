// The page files (table, memo, blob, index files) are never byte-range
// locked, so their reads skip the lock test; opening one through the
// operating-system file system declares it, and a lock on it is refused, so
// code that starts to lock such a file fails here and in every multi-user test.
#include <gtest/gtest.h>

#include <string>

#include "CvxFileNames.h"
#include "kqFileSystem.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace {

struct TNameCase {
  const char16_t* Name;
  bool NeverLocked;
};

constexpr TNameCase kNames[] = {
    {u"T.cvxt", true},  {u"T.dat", true},   {u"R.rel", true},   {u"T.cvxm", true},   {u"T.MMO", true},
    {u"T.cvxb", true},  {u"T.blb", true},   {u"T!I.cvxi", true}, {u"T!I.ind", true}, {u"~T.$$i", true},
    {u"T!F.cvxf", true}, {u"T!F.ift", true}, {u"T.cvxl", false}, {u"T.net", false},  {u"R.rnt", false},
    {u"T.cvxv", false}, {u"T.mov", false},  {u"T.cvxr", false}, {u"T.tra", false},   {u"T.cvxp", false},
    {u"T.tpi", false},  {u"D.cvxd", false}, {u"T.dbf", false},  {u"cvxt", false},
};

}  // namespace

TEST(kqFileSystemNeverLocked, PageFilesAreDeclaredAndRefuseLocks) {
  TTempFolder temp{"neverlocked"};
  TkqOSFileSystem osfs;
  osfs.SetBaseDirectory(Utf8ToUtf16(temp.Path().string()));
  for (const TNameCase& c : kNames) {
    SCOPED_TRACE(Utf16ToUtf8(c.Name));
    EXPECT_EQ(CvxFileNameNeverLocked(c.Name), c.NeverLocked);
    const int32_t created = osfs.CreateFile(c.Name);
    ASSERT_GE(created, 0);
    EXPECT_EQ(OsFileNeverLocked(created), c.NeverLocked);
    osfs.CloseFile(created);
    const int32_t h = osfs.OpenFile(c.Name, OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
    ASSERT_GE(h, 0);
    EXPECT_EQ(OsFileNeverLocked(h), c.NeverLocked);
    const int32_t locked = osfs.LockFile(h, 0, 1, true);
    EXPECT_EQ(locked == 1, !c.NeverLocked);
    if (locked == 1) osfs.UnlockFile(h, 0, 1, true);
    osfs.CloseFile(h);
  }
}
