/*
 * Drives a file stream against a scratch folder in which every test starts from a fresh 100-byte
 * f.mov, and checks the exact result code of each operation. The cases cover opening and
 * reopening, reads past the end, truncation, erasing and enciphered transfers. The lock cases open
 * the same file through a second stream, in the same thread, from another thread or in a forked
 * process, since a lock shows its effect on other holders of the file.
 */
#include "CvxStream.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "kqCrypt.h"
#include "kqFileSystem.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kShared = 0x42;  // read and write, deny none

class CvxStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = FTemp.Path();
    osfs.SetBaseDirectory(Utf8ToUtf16(root.string()));
    // The unnamed ofstream closes at the end of this statement, so all 100 bytes are in the file
    // before a test opens it.
    std::ofstream(root / "f.mov", std::ios::binary) << std::string(100, 'x');
  }

  TTempFolder FTemp{"cvxstream"};
  fs::path root;
  TkqOSFileSystem osfs;
};

}  // namespace

TEST_F(CvxStreamTest, MissingFileIsRetriedAtEveryUse) {
  TkqFileSystemCvxStream s(osfs);
  EXPECT_EQ(s.Reset(u"none.mov", kShared), -1);
  EXPECT_EQ(s.Error(), 1);
  char buf[4];
  EXPECT_EQ(s.ReadNBytes(0, 4, buf, false), -1);
  EXPECT_EQ(s.Size(), -1);
  std::ofstream(root / "none.mov") << "abcd";
  // No second Reset is needed: the stream kept the name from the failed one and opens the file
  // itself now that it exists.
  EXPECT_EQ(s.ReadNBytes(0, 4, buf, false), 0);
  EXPECT_TRUE(s.IsOpen());
  s.Close();
}

TEST_F(CvxStreamTest, ShortReadClosesTheFile) {
  TkqFileSystemCvxStream s(osfs);
  ASSERT_EQ(s.Reset(u"F.MOV", kShared), 0);
  char buf[10];
  // Bytes 95 to 104 are asked for and the file ends after 99, so the read falls five bytes short.
  // The next read, 90 to 99, ends exactly at the end and reopens the file by itself.
  EXPECT_EQ(s.ReadNBytes(95, 10, buf, false), -2);
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(s.ReadNBytes(90, 10, buf, false), 0);
  EXPECT_EQ(s.Size(), 100);
  EXPECT_EQ(s.Cut(500), 0);  // never grows
  EXPECT_EQ(s.Size(), 100);
  EXPECT_EQ(s.Cut(40), 0);
  EXPECT_EQ(s.Size(), 40);
  s.Close();
}

TEST_F(CvxStreamTest, RewriteTruncatesAndStaysOpen) {
  TkqFileSystemCvxStream s(osfs);
  ASSERT_EQ(s.Rewrite(u"f.mov", kShared, TCvxLowFileRights().set(lfrReadUser).set(lfrWriteUser)), 0);
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(s.FileMode(), kShared);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.WriteNBytes(0, 3, "abc", false), 0);
  s.Close();
  EXPECT_EQ(s.Erase(), 0);
  EXPECT_FALSE(fs::exists(root / "f.mov"));
  EXPECT_EQ(s.Erase(), -3);
}

TEST_F(CvxStreamTest, EncryptedTransfersKeepTheCallersDataPlain) {
  TCvxFastEncryption fast(77);
  TkqFileSystemCvxStream s(osfs);
  ASSERT_EQ(s.Reset(u"f.mov", kShared), 0);
  s.SetEncryption(&fast);
  std::string plain = "record bytes";
  const int32_t n = static_cast<int32_t>(plain.size());
  EXPECT_EQ(s.WriteNBytes(0, n, plain.data(), true), 0);
  EXPECT_EQ(plain, "record bytes");
  std::string raw(plain.size(), '\0');
  EXPECT_EQ(s.ReadNBytes(0, n, raw.data(), false), 0);
  EXPECT_NE(raw, plain);
  std::string back(plain.size(), '\0');
  EXPECT_EQ(s.ReadNBytes(0, n, back.data(), true), 0);
  EXPECT_EQ(back, plain);
  // TestNBytes leaves its bytes in the file unenciphered even though an encryption is set, which
  // the raw read below shows. Offset 20 is clear of the 12 enciphered bytes at the start.
  EXPECT_EQ(s.TestNBytes(20, n, plain.data()), 0);
  EXPECT_EQ(s.ReadNBytes(20, n, raw.data(), false), 0);
  EXPECT_EQ(raw, plain);
  s.Close();
}

TEST_F(CvxStreamTest, LockNestsAndOnlyTheLastUnlockReleases) {
  TkqFileSystemCvxStream a(osfs), b(osfs);
  ASSERT_EQ(a.Reset(u"f.mov", kShared), 0);
  ASSERT_EQ(b.Reset(u"f.mov", kShared), 0);
  EXPECT_EQ(a.Lock(), 1);
  EXPECT_EQ(a.Lock(), 1);
  EXPECT_TRUE(b.IsRangeLocked(0, 1));
  char buf[10];
  EXPECT_EQ(b.ReadNBytes(0, 10, buf, false), -9);  // a lock violation keeps the file open
  EXPECT_TRUE(b.IsOpen());
  a.Unlock();
  EXPECT_TRUE(b.IsRangeLocked(0, 1));
  a.Unlock();
  EXPECT_FALSE(b.IsRangeLocked(0, 1));
  EXPECT_EQ(b.ReadNBytes(0, 10, buf, false), 0);
  a.Close();
  b.Close();
}

// A second session waits for the lock and gets it once the first lets go.
TEST_F(CvxStreamTest, LockWaitsForAnotherSession) {
  TkqFileSystemCvxStream a(osfs), b(osfs);
  ASSERT_EQ(a.Reset(u"f.mov", kShared), 0);
  ASSERT_EQ(b.Reset(u"f.mov", kShared), 0);
  ASSERT_EQ(a.Lock(), 1);
  // Whether b asks before or after the unlock below, Lock must return 1, so the test does not
  // depend on thread timing.
  std::future<int16_t> waiting = std::async(std::launch::async, [&] { return b.Lock(); });
  a.Unlock();
  EXPECT_EQ(waiting.get(), 1);
  EXPECT_TRUE(a.IsRangeLocked(0, 1));
  b.Unlock();
  a.Close();
  b.Close();
}

TEST_F(CvxStreamTest, LockHoldsAgainstAnotherProcess) {
  TkqFileSystemCvxStream a(osfs);
  ASSERT_EQ(a.Reset(u"f.mov", kShared), 0);
  ASSERT_EQ(a.Lock(), 1);
  pid_t child = ::fork();
  if (child == 0) {
    TkqFileSystemCvxStream s(osfs);
    // The lock covers byte 0 and must leave byte 1 free. The child reports through its exit status
    // and leaves by _exit, which skips the fixture's destructors and so keeps the parent's scratch
    // folder in place.
    bool ok = s.Reset(u"f.mov", kShared) == 0 && s.IsRangeLocked(0, 1) && !s.IsRangeLocked(1, 1);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  a.Unlock();
  a.Close();
}
