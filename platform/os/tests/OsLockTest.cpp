/*
 * Exercises byte-range locks through two handles, a and b, that the fixture opens on one 100-byte
 * file with sharing allowed, so that a refusal can come from a lock and not from the open. The
 * first tests stay inside one process and check overlap, exact unlocking, refused transfers and
 * release on close. The last two fork: one has a child hold a lock while the parent probes it over
 * pipes, the other checks that children forked from a busy process can still read and lock.
 */
#include "OsLock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/rtl/OsError.h"
#include "OsFile.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

class OsLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (FTemp / "oslock.net").string();
    std::ofstream(path) << std::string(100, 'x');
    a = OsFileOpen(path, OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
    b = OsFileOpen(path, OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
  }
  void TearDown() override {
    OsFileClose(a);
    OsFileClose(b);
  }

  TTempFolder FTemp{"oslock"};
  std::string path;
  int32_t a = -1, b = -1;
};

// Waits for a byte from the child, which the child writes once it holds
// its lock; every read is bounded by the child's exit.
char ReadByte(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

}  // namespace

TEST_F(OsLockTest, TwoHandlesOfOneProcessExcludeEachOther) {
  ASSERT_TRUE(OsLockFileRange(a, 0, 4));
  // Bytes 2 to 5 meet a's bytes 0 to 3 at 2 and 3; byte 4 below is the first one past that lock.
  EXPECT_FALSE(OsLockFileRange(b, 2, 4));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_LOCK_VIOLATION);
  EXPECT_TRUE(OsLockFileRange(b, 4, 1));
  EXPECT_TRUE(OsUnlockFileRange(a, 0, 4));
  EXPECT_TRUE(OsLockFileRange(b, 0, 4));
}

TEST_F(OsLockTest, OneHandleFollowsWindowsRangeRules) {
  ASSERT_TRUE(OsLockFileRange(a, 10, 5));
  EXPECT_FALSE(OsLockFileRange(a, 12, 1));  // overlaps its own lock
  EXPECT_TRUE(OsLockFileRange(a, 15, 1));
  // An unlock must name the very range that was locked: 10 to 13 lies inside the locked 10 to 14
  // and is still refused.
  EXPECT_FALSE(OsUnlockFileRange(a, 10, 4));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_NOT_LOCKED);
  EXPECT_TRUE(OsUnlockFileRange(a, 10, 5));
  EXPECT_TRUE(OsLockFileRange(a, 0, 0));  // nothing to lock
  // Needs bytes 10 to 14 to be free again; a still holds byte 15, which this range stops just
  // short of.
  EXPECT_TRUE(OsLockFileRange(b, 0, 15));
}

TEST_F(OsLockTest, LockedBytesRefuseOtherHandlesReadsAndWrites) {
  ASSERT_TRUE(OsLockFileRange(a, 55, 1));
  char buf[60];
  EXPECT_EQ(OsFileRead(b, 0, buf, 55), 55);
  // One byte more than the read above, so it reaches the locked byte 55 and the whole read fails.
  EXPECT_EQ(OsFileRead(b, 0, buf, 56), -1);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_LOCK_VIOLATION);
  EXPECT_EQ(OsFileWrite(b, 50, buf, 10), -1);
  EXPECT_EQ(OsFileRead(a, 0, buf, 60), 60);
  EXPECT_EQ(OsFileWrite(a, 50, buf, 10), 10);
}

TEST_F(OsLockTest, ClosingAHandleReleasesItsLocks) {
  ASSERT_TRUE(OsLockFileRange(a, 0, 1));
  OsFileClose(a);
  // Reopened so that TearDown has a current handle in a to close.
  a = OsFileOpen(path, OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
  EXPECT_TRUE(OsLockFileRange(b, 0, 1));
}

TEST_F(OsLockTest, LocksHoldBetweenProcesses) {
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The child opens its own handle after the fork, so the lock belongs to the child process.
    int32_t h = OsFileOpen(path, OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
    char ok = h >= 0 && OsLockFileRange(h, 0, 4) ? 'L' : 'E';
    (void)!::write(toParent[1], &ok, 1);
    ReadByte(toChild[0]);  // hold the lock until the parent has looked
    ::_exit(0);
  }
  ASSERT_EQ(ReadByte(toParent[0]), 'L');
  EXPECT_FALSE(OsLockFileRange(a, 3, 1));
  EXPECT_TRUE(OsLockFileRange(a, 4, 1));
  char go = 'g';
  (void)!::write(toChild[1], &go, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The waitpid above must come first: until the child has ended, its lock on bytes 0 to 3 may
  // still stand.
  EXPECT_TRUE(OsLockFileRange(a, 0, 4));  // the dead process's lock is gone
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

// A thread reads and locks without pause while the process forks again and
// again: every child must read and lock on its own at once, never waiting on
// a mutex that the thread held at the fork.
TEST_F(OsLockTest, ChildrenForkedWhileAThreadLocksAndReadsCanLockAndRead) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    char buf[8];
    while (!stop.load()) {
      OsFileRead(a, 0, buf, 8);
      if (OsLockFileRange(a, 20, 1)) OsUnlockFileRange(a, 20, 1);
    }
  });
  int hung = 0;
  for (int i = 0; i < 300 && hung == 0; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      char buf[8];
      // Byte 40 and the read of bytes 0 to 7 stay clear of the thread's byte 20, so no lock
      // conflict can explain a failure here.
      const bool ok = OsFileRead(b, 0, buf, 8) == 8 && OsLockFileRange(b, 40, 1) && OsUnlockFileRange(b, 40, 1);
      ::_exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With WNOHANG, waitpid returns 0 while the child runs, so a stuck child is noticed after ten
    // seconds instead of blocking the test.
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // After a hang the status is that of the kill, so it is not checked.
    if (hung == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i;
    }
  }
  // The thread uses handle a, so it must end before TearDown closes it.
  stop = true;
  busy.join();
  EXPECT_EQ(hung, 0) << "a child waited on a mutex held at its fork";
}
