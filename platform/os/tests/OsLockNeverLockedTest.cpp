// A handle declared never locked: its transfers skip the lock test, and it
// cannot take a lock that the test would then miss.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "OsFile.h"
#include "OsLock.h"
#include "platform/rtl/OsError.h"
#include "testing/TempFolder.h"

namespace {

class OsLockNeverLockedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (FTemp / "pages.cvxi").string();
    std::ofstream(path) << std::string(100, 'x');
    for (int32_t* h : {&declared, &other})
      *h = OsFileOpen(path, OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
    ASSERT_GE(declared, 0);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(OsFileDeclareNeverLocked(declared));
  }
  void TearDown() override {
    OsFileClose(declared);
    OsFileClose(other);
  }

  TTempFolder FTemp{"osneverlocked"};
  std::string path;
  int32_t declared = -1, other = -1;
};

}  // namespace

TEST_F(OsLockNeverLockedTest, RefusesLocksAndKeepsOtherHandlesUnderTheRule) {
  EXPECT_TRUE(OsFileNeverLocked(declared));
  EXPECT_FALSE(OsFileNeverLocked(other));
  EXPECT_FALSE(OsLockFileRange(declared, 0, 4));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_LOCK_VIOLATION);
  // The declared handle could not lock, so the other one reads and writes freely.
  char buf[4] = {};
  EXPECT_EQ(OsFileRead(other, 0, buf, 4), 4);
  EXPECT_EQ(OsFileWrite(other, 0, "abcd", 4), 4);
  // An undeclared handle still follows the rule against other handles' locks.
  int32_t third = OsFileOpen(path, OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
  ASSERT_GE(third, 0);
  ASSERT_TRUE(OsLockFileRange(other, 0, 4));
  EXPECT_EQ(OsFileRead(third, 0, buf, 4), -1);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_LOCK_VIOLATION);
  EXPECT_EQ(OsFileRead(declared, 0, buf, 4), 4);  // no test: the lock broke the declaration
  EXPECT_TRUE(OsUnlockFileRange(other, 0, 4));
  OsFileClose(third);
}

TEST(OsLockNeverLocked, UnknownHandleIsRefused) {
  EXPECT_FALSE(OsFileDeclareNeverLocked(123456));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_HANDLE);
  EXPECT_FALSE(OsFileNeverLocked(123456));
}
