/*
 * Checks the file handle functions against Windows rules: share modes between handles and between
 * processes, names found without regard to case, and failures reported as Windows numbers in the
 * last error. Files are prepared with plain C++ streams, so the set-up does not depend on the
 * functions under test. A check of the last error has to follow the failing call directly, before
 * another call can replace it. Two tests fork a child, which leaves through _exit so that it does
 * not run on as a second test runner.
 */
#include "OsFile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "OsLock.h"
#include "platform/rtl/OsError.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

class OsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = FTemp.Path();
  }

  std::string Path(const std::string& name) const { return (root / name).string(); }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the test opens it.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(root / name) << text; }

  TTempFolder FTemp{"osfile"};
  fs::path root;
};

}  // namespace

// Windows share-mode rules: the second open succeeds only when neither
// handle denies what the other one asks for.
TEST_F(OsFileTest, ShareModesFollowWindowsRules) {
  struct Case {
    uint32_t first, second;
    bool granted;
  };
  // The rule works both ways: in the sixth row the first handle denies nothing, yet the second is
  // refused because it denies the writing that the first already holds. The last row has
  // compatibility mode refuse a second reader, as exclusive mode does.
  const Case cases[] = {
      {OS_OPEN_READ | OS_SHARE_DENY_NONE, OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE, true},
      {OS_OPEN_READ_WRITE | OS_SHARE_EXCLUSIVE, OS_OPEN_READ | OS_SHARE_DENY_NONE, false},
      {OS_OPEN_READ | OS_SHARE_DENY_NONE, OS_OPEN_READ | OS_SHARE_EXCLUSIVE, false},
      {OS_OPEN_READ | OS_SHARE_DENY_WRITE, OS_OPEN_READ | OS_SHARE_DENY_WRITE, true},
      {OS_OPEN_READ | OS_SHARE_DENY_WRITE, OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE, false},
      {OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE, OS_OPEN_READ | OS_SHARE_DENY_WRITE, false},
      {OS_OPEN_WRITE | OS_SHARE_DENY_READ, OS_OPEN_WRITE | OS_SHARE_DENY_NONE, true},
      {OS_OPEN_WRITE | OS_SHARE_DENY_READ, OS_OPEN_READ | OS_SHARE_DENY_NONE, false},
      {OS_OPEN_READ | OS_SHARE_COMPAT, OS_OPEN_READ | OS_SHARE_DENY_NONE, false},
  };
  Write("f.dat", "abc");
  for (const Case& c : cases) {
    int32_t a = OsFileOpen(Path("f.dat"), c.first);
    ASSERT_GE(a, 0);
    int32_t b = OsFileOpen(Path("f.dat"), c.second);
    EXPECT_EQ(b >= 0, c.granted) << std::hex << c.first << " then " << c.second;
    if (b >= 0)
      OsFileClose(b);
    else
      EXPECT_EQ(OsGetLastError(), OS_ERROR_SHARING_VIOLATION);
    // Each row has to start with no handle left on the file, or the modes of one row would decide
    // the next.
    OsFileClose(a);
  }
}

TEST_F(OsFileTest, CreateNeverTruncatesAFileOpenElsewhere) {
  Write("live.net", "0123456789");
  int32_t h = OsFileOpen(Path("live.net"), OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
  ASSERT_GE(h, 0);
  // The name in capitals must lead to the file that h holds open. The size read through h then
  // shows that the refused creation had not emptied it first.
  EXPECT_EQ(OsFileCreate(Path("LIVE.NET")), OS_INVALID_HANDLE);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_SHARING_VIOLATION);
  EXPECT_EQ(OsFileSize(h), 10);
  OsFileClose(h);

  int32_t c = OsFileCreate(Path("Live.Net"));
  ASSERT_GE(c, 0);
  EXPECT_EQ(OsFileSize(c), 0);
  // The existing entry was reused in its own case.
  EXPECT_TRUE(fs::exists(root / "live.net"));
  // Where the file system itself ignores case, both spellings exist but are one file; only a
  // second, separate entry fails this check.
  EXPECT_FALSE(fs::exists(root / "Live.Net") && !fs::equivalent(root / "Live.Net", root / "live.net"));
  OsFileClose(c);
}

TEST_F(OsFileTest, ReadWriteSizeTruncate) {
  int32_t h = OsFileCreate(Path("New.dat"));
  ASSERT_GE(h, 0);
  EXPECT_TRUE(fs::exists(root / "New.dat"));
  // Writing past the end extends the file: 3 bytes at offset 100 of an empty file make 103.
  EXPECT_EQ(OsFileWrite(h, 100, "xyz", 3), 3);
  EXPECT_EQ(OsFileSize(h), 103);
  char buf[8] = {};
  // Only the bytes at 101 and 102 are left, so a request for 8 answers 2. A read that starts past
  // the end answers 0, which is no error.
  EXPECT_EQ(OsFileRead(h, 101, buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "yz");
  EXPECT_EQ(OsFileRead(h, 500, buf, 8), 0);
  EXPECT_TRUE(OsFileTruncate(h, 50));
  EXPECT_EQ(OsFileSize(h), 50);
  OsFileClose(h);

  int32_t r = OsFileOpen(Path("new.dat"), OS_OPEN_READ | OS_SHARE_DENY_NONE);
  ASSERT_GE(r, 0);
  EXPECT_EQ(OsFileWrite(r, 0, "a", 1), -1);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_ACCESS_DENIED);
  EXPECT_FALSE(OsFileTruncate(r, 0));
  OsFileClose(r);
  // The handle was closed just above and nothing has been opened since, so its number must now be
  // refused.
  EXPECT_EQ(OsFileRead(r, 0, buf, 1), -1);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_HANDLE);
}

TEST_F(OsFileTest, OpenErrorsCarryWindowsNumbers) {
  fs::create_directories(root / "sub");
  struct Case {
    std::string path;
    uint32_t mode, error;
  };
  // The last two rows name the same folder: with a valid mode it is refused as a folder, but
  // access bits of 3 are no access mode, and that error takes precedence.
  const Case cases[] = {
      {"missing.dat", OS_OPEN_READ, OS_ERROR_FILE_NOT_FOUND},
      {"nodir/missing.dat", OS_OPEN_READ, OS_ERROR_PATH_NOT_FOUND},
      {"sub", OS_OPEN_READ, OS_ERROR_ACCESS_DENIED},
      {"sub", 0x03, OS_ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OsFileOpen(Path(c.path), c.mode), OS_INVALID_HANDLE) << c.path;
    EXPECT_EQ(OsGetLastError(), c.error) << c.path;
  }
  EXPECT_EQ(OsFileCreate(Path("nodir/x.dat")), OS_INVALID_HANDLE);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_PATH_NOT_FOUND);
}

TEST_F(OsFileTest, DeleteAndRenameRefuseOpenFiles) {
  Write("a.dat", "a");
  Write("b.dat", "b");
  int32_t h = OsFileOpen(Path("a.dat"), OS_OPEN_READ | OS_SHARE_DENY_NONE);
  ASSERT_GE(h, 0);
  // Even a handle that shares both reading and writing blocks deletion and renaming, also when the
  // file is named in another case.
  EXPECT_FALSE(OsFileDelete(Path("A.DAT")));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(OsFileRename(Path("a.dat"), Path("c.dat")));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_SHARING_VIOLATION);
  OsFileClose(h);

  // The target exists as b.dat, so the rename is refused instead of replacing it.
  EXPECT_FALSE(OsFileRename(Path("a.dat"), Path("B.dat")));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_ALREADY_EXISTS);
  // A change of case alone finds the file itself under the new name; this must not count as a name
  // already taken.
  EXPECT_TRUE(OsFileRename(Path("a.dat"), Path("A.dat")));
  EXPECT_TRUE(fs::exists(root / "A.dat"));
  EXPECT_TRUE(OsFileRename(Path("a.DAT"), Path("c.dat")));
  EXPECT_TRUE(OsFileDelete(Path("C.dat")));
  EXPECT_FALSE(OsFileDelete(Path("c.dat")));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_FILE_NOT_FOUND);
}

TEST_F(OsFileTest, Directories) {
  EXPECT_TRUE(OsCreateDir(Path("Db")));
  EXPECT_FALSE(OsCreateDir(Path("db")));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(OsCreateDir(Path("x/y")));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_PATH_NOT_FOUND);
  Write("Db/t.dat", "t");
  EXPECT_FALSE(OsRemoveDir(Path("DB")));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(OsFileDelete(Path("Db")));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_ACCESS_DENIED);
  // Once its only file is gone, the folder that was refused as not empty can be removed.
  fs::remove(root / "Db" / "t.dat");
  EXPECT_TRUE(OsRemoveDir(Path("dB")));
}

TEST_F(OsFileTest, FindByPattern) {
  for (const char* n : {"Log0001.txt", "log0002.TXT", "Log01.txt", "other.dat"}) Write(n, "x");
  fs::create_directories(root / "Logs.txt");
  // Collects the names that match, leaving out entries with an excluded attribute. Without a match
  // the list is empty and the last error of OsFindFirst is still there for the caller to check.
  auto names = [&](const std::string& pattern, int32_t exclude) {
    std::vector<std::string> out;
    TOsFindData d;
    TOsFindHandlePtr h = OsFindFirst(Path(pattern), exclude, d);
    if (!h) return out;
    // OsFindFirst has already filled d with the first match, so the name is taken before the next
    // one is asked for.
    do out.push_back(d.Name);
    while (OsFindNext(*h, d));
    return out;
  };
  // Four question marks need four characters here, so Log01.txt, with two digits, is left out.
  EXPECT_EQ(names("LOG????.txt", OS_FA_DIRECTORY), (std::vector<std::string>{"Log0001.txt", "log0002.TXT"}));
  // Four files match; the folder Logs.txt is the fifth entry, found only when folders are not
  // excluded.
  EXPECT_EQ(names("*.*", OS_FA_DIRECTORY).size(), 4u);
  EXPECT_EQ(names("*.*", 0).size(), 5u);
  EXPECT_EQ(names("logs.TXT", OS_FA_DIRECTORY).size(), 0u);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(names("logs.TXT", 0), (std::vector<std::string>{"Logs.txt"}));
  TOsFindData d;
  ASSERT_TRUE(OsFindFirst(Path("other.dat"), 0, d));
  EXPECT_EQ(d.Size, 1);
  EXPECT_EQ(d.Attr & OS_FA_DIRECTORY, 0);
  // The high word is a DOS date, whose top seven bits count the years from 1980, so a value above
  // 40 means 2021 or later.
  EXPECT_GT(d.Time >> 16 >> 9, 40);  // after 2020
  EXPECT_FALSE(OsFindFirst(Path("none/*.*"), 0, d));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_PATH_NOT_FOUND);
}

// Share modes hold between processes as they do between handles.
TEST_F(OsFileTest, ExclusiveOpenExcludesAnotherProcess) {
  Write("x.dat", "x");
  int32_t h = OsFileOpen(Path("x.dat"), OS_OPEN_READ_WRITE | OS_SHARE_EXCLUSIVE);
  ASSERT_GE(h, 0);
  pid_t child = ::fork();
  if (child == 0) {
    // An expectation that failed in the child would not reach the parent, so the result travels in
    // the exit code. The creation must be refused as well, since it would empty the file.
    bool refused = OsFileOpen(Path("x.dat"), OS_OPEN_READ | OS_SHARE_DENY_NONE) == OS_INVALID_HANDLE &&
                   OsGetLastError() == OS_ERROR_SHARING_VIOLATION && OsFileCreate(Path("x.dat")) == OS_INVALID_HANDLE;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  OsFileClose(h);
}

// Every access and share mode of a handle held here against every one that
// another process asks for: its open is granted exactly when neither denies
// what the other asks for, and a refused one fails as a sharing violation.
TEST_F(OsFileTest, EveryPairOfShareModesAcrossProcessesFollowsWindowsRules) {
  const uint32_t kAccesses[] = {OS_OPEN_READ, OS_OPEN_WRITE, OS_OPEN_READ_WRITE};
  const uint32_t kShares[] = {OS_SHARE_DENY_NONE, OS_SHARE_DENY_READ, OS_SHARE_DENY_WRITE, OS_SHARE_EXCLUSIVE};
  // What a mode asks for and denies, as bits: 1 read, 2 write.
  const auto Asks = [](uint32_t Access) { return Access == OS_OPEN_READ ? 1u : Access == OS_OPEN_WRITE ? 2u : 3u; };
  // Uses the same bits as Asks, so a conflict is a plain AND: denying writes (2) against
  // read-write access (3) gives 2, a refusal.
  const auto Denies = [](uint32_t Share) {
    return Share == OS_SHARE_DENY_NONE ? 0u : Share == OS_SHARE_DENY_READ ? 1u : Share == OS_SHARE_DENY_WRITE ? 2u : 3u;
  };
  Write("m.dat", "m");
  for (const uint32_t HeldAccess : kAccesses)
    for (const uint32_t HeldShare : kShares) {
      const int32_t Held = OsFileOpen(Path("m.dat"), HeldAccess | HeldShare);
      ASSERT_GE(Held, 0);
      int Pipe[2];
      // Made before the fork, so that parent and child hold the two ends of the same pipe.
      ASSERT_EQ(::pipe(Pipe), 0);
      const pid_t Child = ::fork();
      if (Child == 0) {
        // One byte per mode: 1 granted, 0 refused as a sharing violation, 2 otherwise.
        std::string Answers;
        for (const uint32_t Access : kAccesses)
          for (const uint32_t Share : kShares) {
            const int32_t H = OsFileOpen(Path("m.dat"), Access | Share);
            Answers += H >= 0 ? '1' : OsGetLastError() == OS_ERROR_SHARING_VIOLATION ? '0' : '2';
            // Closed at once, or the child's own handle would count against its next attempt.
            if (H >= 0) OsFileClose(H);
          }
        const bool Sent = ::write(Pipe[1], Answers.data(), Answers.size()) == static_cast<ssize_t>(Answers.size());
        ::_exit(Sent ? 0 : 1);
      }
      ::close(Pipe[1]);
      // Three accesses by four shares give 12 answers. The parent's writing end is closed above,
      // so that a child that dies early ends the read instead of leaving it waiting. The child
      // sends all 12 in one small write, which a pipe delivers whole, so one read is enough.
      char Answers[12] = {};
      const ssize_t Got = ::read(Pipe[0], Answers, sizeof Answers);
      ::close(Pipe[0]);
      int Status = 0;
      ::waitpid(Child, &Status, 0);
      EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
      ASSERT_EQ(Got, 12);
      // The answers carry no labels, so these loops must run in the same order as the child's.
      size_t No = 0;
      for (const uint32_t Access : kAccesses)
        for (const uint32_t Share : kShares) {
          // Both directions count. A held read that denies writing refuses a request to write
          // through the first half; a held write that denies nothing refuses a reader that denies
          // writing through the second.
          const bool Granted = !(Denies(HeldShare) & Asks(Access)) && !(Denies(Share) & Asks(HeldAccess));
          EXPECT_EQ(Answers[No++], Granted ? '1' : '0') << std::hex << (HeldAccess | HeldShare) << " then " << (Access | Share);
        }
      OsFileClose(Held);
    }
}

// A gathered write of more buffers than one system call takes, some of them
// empty, lands as one write of their bytes joined and answers their count;
// a handle without write access, a range another handle locks in part and
// bytes beyond 2 GB are refused with nothing written.
TEST_F(OsFileTest, AGatheredWriteLandsAsItsBuffersJoinedOrNotAtAll) {
  // The first 10 of these dots must survive the write at offset 10, which covers the rest.
  Write("g.dat", std::string(64, '.'));
  const int32_t h = OsFileOpen(Path("g.dat"), OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
  ASSERT_GE(h, 0);
  std::vector<std::string> texts;
  // Linux takes at most 1024 buffers in one call, so 2500 need several. Sizes run from 0 to 36,
  // and every seventh buffer is empty on top of those that i % 37 makes empty.
  for (int i = 0; i < 2500; ++i) {
    const size_t size = i % 7 == 3 ? 0 : static_cast<size_t>(i % 37);
    texts.push_back(std::string(size, static_cast<char>('a' + i % 26)));
  }
  std::vector<TOsWriteBuffer> buffers;
  std::string joined;
  // The buffers point into texts, so they are filled only once it is complete; growing the vector
  // could move the strings and leave the pointers dangling.
  for (const std::string& text : texts) {
    buffers.push_back({text.data(), static_cast<int32_t>(text.size())});
    joined += text;
  }
  EXPECT_EQ(OsFileWriteGather(h, 10, buffers.data(), static_cast<int32_t>(buffers.size())),
            static_cast<int32_t>(joined.size()));
  std::ifstream in(root / "g.dat", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(bytes == std::string(10, '.') + joined);

  const int32_t other = OsFileOpen(Path("g.dat"), OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(OsLockFileRange(other, 5000, 1));
  const std::string x(400, 'x');
  const TOsWriteBuffer across[] = {{x.data(), 400}, {x.data(), 400}};
  // The write would cover bytes 4500 to 5299. The locked byte 5000 falls in the second buffer,
  // which starts at 4900, so the first buffer must not be written either.
  EXPECT_EQ(OsFileWriteGather(h, 4500, across, 2), -1);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_LOCK_VIOLATION);
  // The counts add up to one more than INT32_MAX. The text holds only 400 bytes, so the refusal
  // has to come from the counts alone, before the memory is read.
  const TOsWriteBuffer huge[] = {{x.data(), INT32_MAX}, {x.data(), 1}};
  EXPECT_EQ(OsFileWriteGather(h, 0, huge, 2), -1);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_PARAMETER);
  OsFileClose(other);
  OsFileClose(h);
  const int32_t reader = OsFileOpen(Path("g.dat"), OS_OPEN_READ | OS_SHARE_DENY_NONE);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(OsFileWriteGather(reader, 0, across, 2), -1);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_ACCESS_DENIED);
  OsFileClose(reader);
  std::ifstream again(root / "g.dat", std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  // None of the three refused writes may have changed a byte.
  EXPECT_TRUE(after == bytes);
}

// Announcing a read reads nothing into the caller's memory and changes
// nothing: reads answer the same bytes (what another handle wrote after the
// announcement too), a range another handle locks stays refused to a read,
// and the last error stays as it was, whether the hint is taken (inside the
// file, past its end, empty) or refused (an unknown handle, one without
// read access, a negative range).
TEST_F(OsFileTest, AnAnnouncedReadChangesNothingAReadAnswers) {
  std::string text;
  // The pattern repeats every 23 bytes, which does not divide block sizes such as 8192, so bytes
  // from a wrong block would show as other letters.
  for (int i = 0; i < 40000; ++i) text.push_back(static_cast<char>('a' + i % 23));
  Write("w.dat", text);
  const int32_t h = OsFileOpen(Path("w.dat"), OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
  ASSERT_GE(h, 0);
  const int32_t other = OsFileOpen(Path("w.dat"), OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
  ASSERT_GE(other, 0);
  const int32_t writer = OsFileOpen(Path("w.dat"), OS_OPEN_WRITE | OS_SHARE_DENY_NONE);
  ASSERT_GE(writer, 0);
  const auto readAll = [&] {
    // Asks for 10 bytes more than the file should hold, so that a file grown by an announcement
    // would be noticed.
    std::string bytes(text.size() + 10, '\0');
    bytes.resize(static_cast<size_t>(OsFileRead(h, 0, bytes.data(), static_cast<int32_t>(bytes.size()))));
    return bytes;
  };
  struct TCase {
    const char* Name;
    int32_t Handle;
    int64_t Pos, Count;
    bool Taken;
  };
  // A range that reaches past the end, or lies wholly beyond the 40000 bytes, is still taken; a
  // negative position or count is refused.
  const TCase cases[] = {
      {"the whole file", h, 0, 40000, true},
      {"a part", h, 8192, 16384, true},
      {"past the end", h, 32768, 1 << 20, true},
      {"wholly past the end", h, 1 << 20, 8192, true},
      {"nothing", h, 100, 0, true},
      {"unknown handle", 987654, 0, 8192, false},
      {"no read access", writer, 0, 8192, false},
      {"negative position", h, -1, 8192, false},
      {"negative count", h, 0, -5, false},
  };
  for (const TCase& each : cases) {
    SCOPED_TRACE(each.Name);
    // A marker: finding it unchanged after the call shows that even a refused hint leaves the last
    // error alone.
    OsSetLastError(1234);
    EXPECT_EQ(OsFileWillRead(each.Handle, each.Pos, each.Count), each.Taken);
    EXPECT_EQ(OsGetLastError(), 1234u);
    EXPECT_TRUE(readAll() == text);
    // Another handle writes the announced range before it is read.
    const size_t at = static_cast<size_t>(std::max<int64_t>(each.Pos, 0)) % text.size();
    // Flips the case of one letter in the expected text and then in the file, so the two stay
    // equal. The remainder keeps the offset inside the file: 1 << 20 is 1048576, which becomes
    // 8576, and a negative position counts as 0.
    text[at] ^= 0x20;
    ASSERT_EQ(OsFileWrite(other, static_cast<int64_t>(at), &text[at], 1), 1);
    EXPECT_TRUE(readAll() == text);
  }
  // A locked range stays locked to a read after its announcement.
  ASSERT_TRUE(OsLockFileRange(other, 9000, 10));
  // The announced range, 8192 to 16383, contains the locked bytes 9000 to 9009. The hint is taken
  // all the same, and it is the read at 9005 that the lock refuses.
  EXPECT_TRUE(OsFileWillRead(h, 8192, 8192));
  char byte = 0;
  EXPECT_EQ(OsFileRead(h, 9005, &byte, 1), -1);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_LOCK_VIOLATION);
  OsFileClose(writer);
  OsFileClose(other);
  OsFileClose(h);
}
