/*
 * Pins the on-disk form of compound container files and the rules for their names, paths and time
 * stamps. The file cases write into a temporary folder that each test gets anew; the others pass
 * buffers or strings straight to the functions. A golden image under CVX_TEST_DATA serves both as
 * the expected result of a new container and as the valid header that the header cases damage.
 */
#include "kqCompoundFormat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Bytes(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Put(const fs::path& Path, const std::vector<uint8_t>& Data) {
  std::ofstream out(Path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

class kqCompoundFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = FTemp.Path();
  }
  std::u16string Name(const char* File) const { return Utf8ToUtf16((root / File).string()); }

  TTempFolder FTemp{"kqcformat"};
  fs::path root;
};

}  // namespace

TEST_F(kqCompoundFormatTest, NewContainerIsTheGoldenImage) {
  WriteNewCompoundFile(Name("db.cvxd"));
  const std::vector<uint8_t> written = Bytes(root / "db.cvxd");
  EXPECT_EQ(written.size(), static_cast<size_t>(CF_NEW_FILE_SIZE));
  EXPECT_EQ(written, Bytes(fs::path(CVX_TEST_DATA) / "new.cvxd"));
  // Created anew over an existing file; refused where no file can be made.
  WriteNewCompoundFile(Name("db.cvxd"));
  // The literal fixes the size itself, where the check above only ties it to CF_NEW_FILE_SIZE; it
  // also shows that writing over a file does not append.
  EXPECT_EQ(Bytes(root / "db.cvxd").size(), 8301u);
  try {
    WriteNewCompoundFile(Name("missing/db.cvxd"));
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), u"Cannot create file " + Name("missing/db.cvxd") + u".");
  }
}

TEST_F(kqCompoundFormatTest, RecognisesContainers) {
  WriteNewCompoundFile(Name("db.cvxd"));
  Put(root / "short", {0x81, 0x75, 0xE4});
  Put(root / "other", {0x81, 0x75, 0xE4, 0x38, 0});
  struct Case {
    const char* File;
    bool Expected;
  } cases[] = {{"db.cvxd", true}, {"short", false}, {"other", false}, {"absent", true}};
  // The name without a file, absent, is expected to count as a container, so a true answer does
  // not prove that a file exists.
  for (const Case& c : cases) EXPECT_EQ(IsCompoundFileName(Name(c.File)), c.Expected) << c.File;
}

TEST_F(kqCompoundFormatTest, HeaderChecks) {
  std::vector<uint8_t> header = Bytes(fs::path(CVX_TEST_DATA) / "new.cvxd");
  EXPECT_NO_THROW(CheckCompoundFileHeader(header.data(), CF_HEADER_SIZE, u"db"));
  struct Case {
    int32_t Offset;
    uint8_t Value;
    int32_t Read;
    const char16_t* Message;
  } cases[] = {
      {0, 0x82, CF_HEADER_SIZE, u"File db is not a valid kelbrow Compound file."},
      {0, 0x81, 20, u"File db is not a valid kelbrow Compound file."},
      {CF_HDR_VERSION, 2, CF_HEADER_SIZE, u"Do not support kelbrow Compound file version 2 (db)."},
      {CF_HDR_ROOT_SIZE, 110, CF_HEADER_SIZE, u"File db is not a valid kelbrow Compound file."},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> h = header;
    h[c.Offset] = c.Value;
    try {
      CheckCompoundFileHeader(h.data(), c.Read, u"db");
      ADD_FAILURE() << c.Offset;
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

TEST_F(kqCompoundFormatTest, DirectoryEntries) {
  TkqDirEntry e;
  // Of 100 characters 79 are kept: they fill bytes 0 to 78, and byte 79 is left for the zero
  // checked below.
  e.Name = StoredName(std::u16string(100, u'n'));
  EXPECT_EQ(e.Name.size(), 79u);
  e.Attributes = CF_ATTR_DIRECTORY;
  // Needs more than 32 bits: cut to a 32-bit field it would come back as 0x3456789A.
  e.Size = 0x123456789A;
  e.CreationTime = 45000.5;
  e.ChangeTime = 45001.25;
  e.FirstTile = 7;
  uint8_t buffer[CF_ENTRY_SIZE];
  // The filler makes sure that the zero found at byte 79 was written by the encoder.
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  EncodeDirEntry(buffer, e);
  EXPECT_EQ(buffer[79], 0);
  EXPECT_EQ(buffer[80], 1);
  EXPECT_EQ(buffer[81], 0x9A);
  EXPECT_EQ(buffer[105], 7);
  TkqDirEntry back;
  DecodeDirEntry(buffer, back);
  EXPECT_EQ(back.Name, e.Name);
  EXPECT_TRUE(back.IsDirectory());
  EXPECT_EQ(back.Size, e.Size);
  EXPECT_EQ(back.CreationTime, e.CreationTime);
  EXPECT_EQ(back.ChangeTime, e.ChangeTime);
  EXPECT_EQ(back.FirstTile, 7);
  // A damaged name field without terminator is read up to its length.
  std::fill(buffer, buffer + CF_NAME_FIELD, 'x');
  DecodeDirEntry(buffer, back);
  EXPECT_EQ(back.Name.size(), 79u);
  // Names are stored in the engine's ANSI code page.
  EXPECT_EQ(StoredName(u"Vicc\u0151"), std::string("Vicc\xF5"));
  EXPECT_EQ(NameFromStored("Vicc\xF5"), u"Vicc\u0151");
}

TEST_F(kqCompoundFormatTest, NamesMatchPatterns) {
  // Letter case is ignored for ASCII only: 0xF5 and 0xD5 are the two cases of one letter in the
  // ANSI code page, yet differ. The pattern *.dat is expected to match Data, which has no
  // extension, and a question mark in the name stands for itself.
  struct Case {
    const char* Name;
    const char* Pattern;
    bool Matches;
  } cases[] = {
      {"Data", "DATA", true}, {"Data", "data", true}, {"Data", "Dat", false}, {"Data", "*", true},
      {"Data", "*.dat", true}, {"", "*", false},      {"D?ta", "Data", false}, {"\xF5", "\xD5", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NameMatches(c.Name, c.Pattern), c.Matches) << c.Name << " " << c.Pattern;
}

TEST_F(kqCompoundFormatTest, PathsSplitAtEitherSeparator) {
  struct Case {
    const char16_t* Path;
    const char16_t* Dir;
    const char16_t* Name;
    size_t Components;
  } cases[] = {
      {u"\\a\\b.dat", u"\\a", u"b.dat", 2}, {u"a/b", u"a", u"b", 2}, {u"b", u"", u"b", 1},
      {u"\\", u"", u"", 0},                 {u"", u"", u"", 0},      {u"\\/x\\\\y", u"\\/x\\", u"y", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathDirPart(c.Path), c.Dir) << Utf16ToUtf8(c.Path);
    EXPECT_EQ(PathNamePart(c.Path), c.Name) << Utf16ToUtf8(c.Path);
    EXPECT_EQ(PathComponents(c.Path).size(), c.Components) << Utf16ToUtf8(c.Path);
  }
  EXPECT_TRUE(HasPathPart(u"a/b"));
  EXPECT_FALSE(HasPathPart(u"ab"));
}

TEST_F(kqCompoundFormatTest, TimesAsPackedFileTimes) {
  // 2024-03-15 13:45:30 is day 45366 of the platform's date-time.
  const TDateTime t = 45366 + (13 * 3600 + 45 * 60 + 30) / 86400.0;
  // Date in the high half, time in the low: 2024 - 1980 = 44 years, month 3, day 15, then 13
  // hours, 45 minutes and 30 / 2 = 15 units of two seconds.
  EXPECT_EQ(DateTimeToPackedFileTime(t), static_cast<int32_t>((44u << 9 | 3 << 5 | 15) << 16 | (13 << 11 | 45 << 5 | 15)));
  // Day 0 lies before 1980, the first year this form can hold, so the result is held at 1 January
  // 1980, midnight.
  EXPECT_EQ(DateTimeToPackedFileTime(0), (1 << 5 | 1) << 16);
  const TDateTime now = CompoundFileNow();
  EXPECT_GT(now, 45000);
  EXPECT_LT(now, 80000);
}
