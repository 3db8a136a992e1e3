/*
 * Exercises writing, reading and recognising the updater's parameter file, whose lines are encoded
 * one by one. Tests build files from plain lines through the fixture, or let WriteUpdateFile make
 * them, then compare the values read and the verdicts. Bad content yields false from
 * ReadUpdateFile, while a file that can't be opened raises EUpdateFileIo.
 */
#include "updater/UpdateFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "testing/TestFiles.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a new fixture object and with it its own temporary folder, so files of one test
// don't reach another.
class UpdateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = FTemp.Path();
  }

  // A file of the given plain lines, each encoded, with the given line end.
  std::string Write(const std::vector<std::u16string>& Plain, const char* End = "\r\n") {
    const std::string path = (FDir / UPDATE_FILE_NAME).string();
    // Opening truncates, so a later call in the same test replaces the earlier file. Binary mode
    // keeps the line ends exactly as passed.
    std::ofstream out(path, std::ios::binary);
    for (const auto& line : Plain) out << EncodeUpdateLine(line) << End;
    return path;
  }
  // Gives the plain form of the first Count lines, key, colon and value; a smaller Count makes a
  // file that stops early.
  static std::vector<std::u16string> Lines(const TUpdateValues& Values, size_t Count = UPDATE_LINE_COUNT) {
    std::vector<std::u16string> lines;
    for (size_t i = 0; i < Count; ++i) lines.push_back(std::u16string(UpdateFileKeys[i]) + u": " + Values[i]);
    return lines;
  }

  TTempFolder FTemp{"updatefile"};
  fs::path FDir;
};

TEST_F(UpdateFile, WritesTheMainProgramsFileExactly) {
  const std::string path = (FDir / UPDATE_FILE_NAME).string();
  WriteUpdateFile(path, MirthelUpdateValues());
  // Compares bytes with the stored sample, so a change in key order, encoding or line ends fails
  // here even if the reader would still accept the file.
  EXPECT_EQ(ReadTestFile(path), ReadTestFile(fs::path(CVX_TEST_DATA) / "update.nfo"));
  TUpdateValues read;
  ASSERT_TRUE(ReadUpdateFile(path, read));
  TUpdateValues expected = MirthelUpdateValues();
  for (size_t i = uplProxyHost; i < UPDATE_LINE_COUNT; ++i) expected[i].clear();  // not read after "0"
  EXPECT_EQ(read, expected);
  EXPECT_TRUE(IsUpdateFile(path));
  // The folder "no" doesn't exist, so the file can't be created.
  EXPECT_THROW(WriteUpdateFile((FDir / "no" / "x.nfo").string(), MirthelUpdateValues()), EUpdateFileIo);
}

TEST_F(UpdateFile, LinesMapCharactersToSingleBytes) {
  EXPECT_EQ(DecodeUpdateLine(EncodeUpdateLine(u"PROGRAM NAME    : Mirthél Révelo")), u"PROGRAM NAME    : Mirthél Révelo");
  // é is U+00E9 and fits in one byte, but ő is U+0151 and becomes a question mark. The emoji takes
  // two UTF-16 units yet yields a single one.
  EXPECT_EQ(DecodeUpdateLine(EncodeUpdateLine(u"AFTER RUN       : Revelő \U0001F600.exe")),
            u"AFTER RUN       : Revel? ?.exe");
  EXPECT_EQ(EncodeUpdateLine(u""), "");
  EXPECT_EQ(DecodeUpdateLine(""), u"");
  EXPECT_EQ(UpdateLineValue(u"PROGRAM TYPE    : "), u"");
  EXPECT_EQ(UpdateLineValue(u"PROGRAM TYPE    : X"), u"X");
  // Text too short to hold a key and separator gives an empty value instead of failing.
  EXPECT_EQ(UpdateLineValue(u"short"), u"");
}

TEST_F(UpdateFile, ReaderVerdicts) {
  TUpdateValues proxy = MirthelUpdateValues();
  proxy[uplProxyUsing].assign(1, u'1');
  TUpdateValues keyOnly = MirthelUpdateValues();
  keyOnly[uplProgramType].clear();
  std::vector<std::u16string> swapped = Lines(MirthelUpdateValues());
  // Only the order changes. The reader still accepts the file because it doesn't check keys, while
  // IsUpdateFile, which does, refuses it.
  std::swap(swapped[0], swapped[1]);
  // Good and Deletable differ on purpose: text without a single key still reads as good, so
  // ReadUpdateFile alone can't tell whether a file is a parameter file.
  const struct {
    const char* Name;
    std::vector<std::u16string> Plain;
    bool Good;
    bool Deletable;  // reads as a parameter file, keys included
  } cases[] = {
      {"seven lines, no proxy", Lines(MirthelUpdateValues(), 7), true, true},
      {"proxy used, all lines", Lines(proxy), true, true},
      {"proxy used, line 8 missing", Lines(proxy, 7), false, false},
      {"a value left empty", Lines(keyOnly), false, false},
      {"empty file", {}, false, false},
      {"keys out of order", swapped, true, false},
      {"other text", std::vector<std::u16string>(12, u"a line of some other text file"), true, false},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.Plain);
    // Fresh for each case, so no values carry over from the one before.
    TUpdateValues values;
    EXPECT_EQ(ReadUpdateFile(path, values), c.Good) << c.Name;
    EXPECT_EQ(IsUpdateFile(path), c.Deletable) << c.Name;
  }
  // Line feeds alone end lines as well.
  TUpdateValues values;
  EXPECT_TRUE(ReadUpdateFile(Write(Lines(proxy), "\n"), values));
  EXPECT_EQ(values, proxy);
}

TEST_F(UpdateFile, UnreadableFilesRaise) {
  TUpdateValues values;
  EXPECT_THROW(ReadUpdateFile((FDir / "missing.nfo").string(), values), EUpdateFileIo);
  // The same missing file that makes the reader throw is simply not a parameter file here.
  EXPECT_FALSE(IsUpdateFile((FDir / "missing.nfo").string()));
  // Text that is no uuencoding at all still gives a verdict.
  std::ofstream((FDir / "raw.nfo"), std::ios::binary) << "\x01\x02\xff~~~~\r\n{|}\r\n";
  // Only the absence of an exception is checked; the verdict itself is left open.
  EXPECT_NO_THROW(ReadUpdateFile((FDir / "raw.nfo").string(), values));
}

}  // namespace
