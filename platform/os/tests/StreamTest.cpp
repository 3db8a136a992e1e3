/*
 * Tests the memory and file streams: positions, sizes, short transfers and the exceptions raised
 * when an open or a full read fails. The file tests work in a temporary folder and also check how
 * the share mode given at creation affects a second open of the same file.
 */
#include "Stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "OsFile.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

TEST(MemoryStreamPlain, ReadsWritesSeeksAndRaisesOnShortTransfers) {
  TMemoryStream s;
  s.WriteBuffer("abcdef", 6);
  EXPECT_EQ(s.GetSize(), 6);
  EXPECT_EQ(s.Seek(-2, soFromEnd), 4);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  s.SetPosition(1);
  s.ReadBuffer(buf, 3);
  EXPECT_EQ(std::string(buf, 3), "bcd");
  try {
    // The position is 4 of 6, so only two bytes are left: Read would return 2, while ReadBuffer
    // raises.
    s.ReadBuffer(buf, 3);
    FAIL();
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), u"Stream read error");
  }
  s.SetPosition(10);
  // Writing past the end grows the stream to 11 bytes and fills the gap from 6 to 9 with zeros.
  s.Write("z", 1);
  EXPECT_EQ(s.GetSize(), 11);
  EXPECT_EQ(s.Memory()[8], 0);
  s.SetSize(3);
  // Shrinking pulls the position back from 11 to the new end.
  EXPECT_EQ(s.Position(), 3);
  s.Clear();
  EXPECT_EQ(s.GetSize(), 0);
}

namespace {

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = FTemp.Path();
  }
  std::string P(const std::string& name) const { return (root / name).string(); }

  TTempFolder FTemp{"stream"};
  fs::path root;
};

}  // namespace

TEST_F(FileStreamTest, CreatesWritesAndReadsBack) {
  {
    // The inner block closes this stream before the file is opened again below, under a name in
    // other case.
    TFileStream s(P("a.txt"), fmCreate);
    s.WriteBuffer("hello world", 11);
    EXPECT_EQ(s.GetSize(), 11);
    s.SetSize(5);
    EXPECT_EQ(s.Position(), 5);
  }
  TFileStream s(P("A.TXT"), OS_OPEN_READ | OS_SHARE_DENY_WRITE);
  char buf[16];
  EXPECT_EQ(s.Read(buf, 16), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(s.Read(buf, 16), 0);
  EXPECT_EQ(s.Seek(-2, soFromEnd), 3);
  EXPECT_EQ(s.Write("x", 1), 0);  // opened for reading only
  EXPECT_THROW(s.SetSize(1), EStreamError);
}

TEST_F(FileStreamTest, FailuresNameTheFileAndTheReason) {
  try {
    TFileStream s(P("missing.txt"), OS_OPEN_READ);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), Utf8ToUtf16("Cannot open file \"" + P("missing.txt") + "\". The system cannot find the file specified."));
  }
  EXPECT_THROW(TFileStream(P("nofolder/x.txt"), fmCreate), EFCreateError);
  TFileStream held(P("held.txt"), fmCreate);
  // A plain fmCreate shares with nobody, so even a reader that denies nothing is refused.
  EXPECT_THROW(TFileStream(P("held.txt"), OS_OPEN_READ | OS_SHARE_DENY_NONE), EFOpenError);
}

TEST_F(FileStreamTest, CreateKeepsTheShareModeOfItsLowByte) {
  TFileStream shared(P("s.txt"), fmCreate | OS_SHARE_DENY_NONE);
  TFileStream reader(P("s.txt"), OS_OPEN_READ | OS_SHARE_DENY_NONE);
  shared.WriteBuffer("ab", 2);
  char buf[2];
  reader.ReadBuffer(buf, 2);
  EXPECT_EQ(std::string(buf, 2), "ab");

  // A low byte of 0xFF is no usable share mode, and the file is held exclusively.
  TFileStream exclusive(P("e.txt"), fmCreate | 0xFF);
  EXPECT_THROW(TFileStream(P("e.txt"), OS_OPEN_READ | OS_SHARE_DENY_NONE), EFOpenError);
}
