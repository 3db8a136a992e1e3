/*
 * Checks TDBaseTable against table and memo files that the tests build byte by byte in a temporary
 * directory. DbfImage makes a valid table image, which some tests then patch or cut before
 * WriteTestFile stores it. The fixture points the file system at that directory, so tables are
 * opened by bare name and walked with First, Next and Eof. Two tests on deleted rows and logical
 * bytes, and the one on the field list, also hold DbfReadRecords to the same content. Damage must
 * show up as an ETable with a fixed code, or as an empty field where the reader tolerates it.
 */
#include "engine/access/exchange/CvxDBaseFile.h"

#include <gtest/gtest.h>

#include "engine/access/exchange/CvxDBaseTable.h"
#include "testing/CvxDBaseTestFiles.h"
#include "engine/storage/kqFileSystem.h"

namespace {

// The widths add up to 31, so with the leading deletion flag a record takes 32 bytes. The size
// sums in the tests below depend on this.
const std::vector<TDbfFieldSpec> Fields = {
    {"NAME", 'C', 6, 0}, {"WERT", 'N', 6, 2}, {"DATUM", 'D', 8, 0}, {"OK", 'L', 1, 0}, {"NOTIZ", 'M', 10, 0}};

// Nothing is padded here: callers must pass each text at its full field width, or the later fields
// shift. The leading blank marks the record as not deleted.
std::string Row(const std::string& Name, const std::string& Wert, const std::string& Datum, char Ok,
                const std::string& Block) {
  return " " + Name + Wert + Datum + Ok + Block;
}

// A memo block of Size bytes: Text, then fill bytes.
std::string Block(const std::string& Text, size_t Size, char Fill = '\x1A') {
  std::string B = Text;
  // A Text longer than Size would be cut, so Size must cover the whole text, in as many blocks as
  // it needs.
  B.resize(Size, Fill);
  return B;
}

class DBaseReadTest : public ::testing::Test {
 protected:
  void SetUp() override { FS.SetBaseDirectory(Dir.Dir()); }

  // All rows of a file, each as its field texts.
  std::vector<std::vector<std::u16string>> ReadAll(const std::string& Name) {
    TDBaseTable T(FS);
    T.SetTableName(std::u16string(Name.begin(), Name.end()));
    T.Open();
    std::vector<std::vector<std::u16string>> Rows;
    // Deleted records never appear here, because First and Next already step over them; an ETable
    // from Open or from a field passes through to the test.
    for (T.First(); !T.Eof(); T.Next()) {
      Rows.emplace_back();
      for (int i = 0; i < T.ColumnCount(); ++i) Rows.back().push_back(T.GetFieldString(i));
    }
    return Rows;
  }

  // The code of the ETable that opening Name raises; 0 when it opens.
  int16_t OpenError(const std::string& Name) {
    // Zero doubles as "opened", so a test that expects a refusal must list a nonzero code.
    TDBaseTable T(FS);
    T.SetTableName(std::u16string(Name.begin(), Name.end()));
    try {
      T.Open();
    } catch (const ETable& E) {
      return E.ErrorCode();
    }
    return 0;
  }

  // Declared before FS and therefore destroyed after it, so the directory outlives the file system
  // object that was pointed at it.
  TTempDir Dir;
  TkqOSFileSystem FS;
};

// The last field is the memo block number, right-aligned; blanks mean no memo. The rows also cover
// a name padded on both sides, a blank number, a blank date, 'j' as a true value and '?' as an
// unset one.
const std::string Rows[] = {
    Row("Anna  ", "  3.25", "20171231", 'T', "         1"),
    Row("  Bo  ", " -0.50", "        ", 'j', "         2"),
    Row("Cy    ", "      ", "19990101", '?', "          "),
};

using TRows = std::vector<std::vector<std::u16string>>;

TEST_F(DBaseReadTest, MemoVariantsReadTheirTexts) {
  // 520 characters do not fit one 512-byte block, so the dBase III text runs from block 2 into
  // block 3.
  const std::string Long = std::string(500, 'x') + std::string(20, 'y');
  struct TCase {
    uint8_t Version;
    std::string MemoName;
    std::string Memo;
    std::u16string First, Second;
  };
  // The fill bytes and extra letters show where reading stops: length 4 cuts "VierXYZ" to "Vier",
  // while length 3 over "ab" still ends at the zero byte. In the FoxPro file block 2 starts at 2 *
  // 64 = 128, and its 8 header bytes plus 70 characters cross the next block border.
  const TCase Cases[] = {
      // dBase III: text up to 0 or 1A, across block borders.
      {0x83, "t.dbt", Block(Le32(4), 512, '\0') + Block("Hallo", 512) + Block(Long, 1024),
       u"Hallo", std::u16string(500, 'x') + std::u16string(20, 'y')},
      // dBase IV: the length in the block header limits the text.
      {0x8B, "t.dbt", Block(Le32(3), 512, '\0') + Block(std::string("\xFF\xFF\x08\x00", 4) + Le32(4) + "VierXYZ", 512, 'Q') +
                          Block(std::string("\xFF\xFF\x08\x00", 4) + Le32(3) + "ab", 512, '\0'),
       u"Vier", u"ab"},
      // FoxPro: big-endian header fields and 64-byte blocks.
      {0xF5, "t.fpt", Block(Be32(3) + Be16(0) + Be16(64), 64, '\0') + Block(Be32(1) + Be32(5) + "FoxProZZ", 64, 'Q') +
                          Block(Be32(1) + Be32(70) + std::string(70, 'k'), 128, 'Q'),
       u"FoxPr", std::u16string(70, 'k')},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Version);
    // Both names go, so a memo file left by the previous case cannot be picked up by the next one.
    std::filesystem::remove(Dir.Path("t.dbt"));
    std::filesystem::remove(Dir.Path("t.fpt"));
    WriteTestFile(Dir.Path("t.dbf"), DbfImage(C.Version, Fields, {Rows[0], Rows[1], Rows[2]}));
    WriteTestFile(Dir.Path(C.MemoName), C.Memo);
    const TRows Expected = {{u"Anna", u"3.25", u"31.12.2017", u"True", C.First},
                            {u"Bo", u"-0.50", u"", u"True", C.Second},
                            {u"Cy", u"", u"01.01.1999", u"", u""}};
    EXPECT_EQ(ReadAll("t.dbf"), Expected);
  }
}

TEST_F(DBaseReadTest, PlainTableNamesItsColumnsAndIgnoresMissingMemoFile) {
  WriteTestFile(Dir.Path("p.dbf"), DbfImage(0x03, Fields, {Rows[0]}));
  TDBaseTable T(FS);
  // The name has no extension, yet p.dbf must be found.
  T.SetTableName(u"p");
  T.Open();
  ASSERT_EQ(T.ColumnCount(), 5);
  const std::u16string Names[] = {u"NAME", u"WERT", u"DATUM", u"OK", u"NOTIZ"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(T.GetColumnName(i), Names[i]);
  // With five columns, index 5 is the first one out of range; it gives an empty text instead of an
  // error, as field index 9 does below.
  EXPECT_EQ(T.GetColumnName(5), u"");
  T.First();
  EXPECT_EQ(T.GetFieldString(0), u"Anna");
  EXPECT_EQ(T.GetFieldString(4), u"");
  EXPECT_EQ(T.GetFieldString(9), u"");
}

TEST_F(DBaseReadTest, DamagedMemoReferencesReadAsEmptyOrUpToTheFileEnd) {
  // The explicit length 4 keeps the zero byte that would otherwise end the literal. The stored
  // text length 0xFFFFFFFF goes far past the file, so reading has to stop at its end, after
  // "Rest".
  const std::string Memo = Block(Le32(2), 512, '\0') + std::string("\xFF\xFF\x08\x00", 4) + Le32(0xFFFFFFFF) + "Rest";
  WriteTestFile(Dir.Path("m.dbt"), Memo);
  WriteTestFile(Dir.Path("m.dbf"),
                 DbfImage(0x8B, Fields,
                          {Row("a     ", "      ", "        ", 'F', "         1"),
                           Row("b     ", "      ", "        ", 'F', "      9999"),
                           Row("c     ", "      ", "        ", 'F', "   abc    ")}));
  const TRows Rows = ReadAll("m.dbf");
  // Must stop the test on a wrong count, since the lines below index three rows.
  ASSERT_EQ(Rows.size(), 3u);
  EXPECT_EQ(Rows[0][4], u"Rest");
  EXPECT_EQ(Rows[1][4], u"");
  EXPECT_EQ(Rows[2][4], u"");
}

// A record of one character field and one logical field.
std::string Flagged(char Flag, const std::string& Name, char Logical = 'T') { return Flag + Name + Logical; }
// A record is 4 bytes here: the flag, two for the name and one for the logical value.
const std::vector<TDbfFieldSpec> NameAndFlag = {{"NAME", 'C', 2, 0}, {"OK", 'L', 1, 0}};

TEST_F(DBaseReadTest, RowsAreTheCountedRecordsNotFlaggedDeleted) {
  const struct {
    const char* Name;
    std::vector<std::string> Records;
    std::vector<std::u16string> Names;
  } Cases[] = {
      {"deleted between", {Flagged(' ', "a1"), Flagged('*', "b2"), Flagged(' ', "c3")}, {u"a1", u"c3"}},
      {"deleted first and last", {Flagged('*', "a1"), Flagged(' ', "b2"), Flagged('*', "c3")}, {u"b2"}},
      {"all deleted", {Flagged('*', "a1"), Flagged('*', "b2")}, {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    WriteTestFile(Dir.Path("d.dbf"), DbfImage(0x03, NameAndFlag, C.Records));
    std::vector<std::u16string> Names;
    // Built from the rows TDBaseTable returned, so the comparison below sets the two readers
    // against each other; with all records deleted only the heading line remains.
    std::string Independent = "NAME,OK\n";
    for (const auto& Row : ReadAll("d.dbf")) {
      Names.push_back(Row[0]);
      Independent += "'" + std::string(Row[0].begin(), Row[0].end()) + "'|True\n";
    }
    EXPECT_EQ(Names, C.Names);
    EXPECT_EQ(DbfReadRecords(Dir.Path("d.dbf"), "cp1250"), Independent);
  }
  // Bytes beyond the counted records (here a whole further record) are no row.
  std::string Image = DbfImage(0x03, NameAndFlag, {Flagged(' ', "a1")});
  // Goes in before the final end marker while the header still counts one record, so the file
  // holds two records but only "a1" may be read.
  Image.insert(Image.size() - 1, Flagged(' ', "zz"));
  WriteTestFile(Dir.Path("d.dbf"), Image);
  EXPECT_EQ(ReadAll("d.dbf").size(), 1u);
}

TEST_F(DBaseReadTest, LogicalBytesReadAsTrueFalseOrNull) {
  const std::pair<char, std::u16string> Cases[] = {
      {'T', u"True"},  {'t', u"True"},  {'Y', u"True"},  {'y', u"True"},  {'F', u"False"}, {'f', u"False"},
      {'N', u"False"}, {'n', u"False"}, {'?', u""},      {' ', u""},
  };
  std::vector<std::string> Records;
  std::string Independent = "NAME,OK\n";
  for (const auto& [Byte, Text] : Cases) {
    Records.push_back(Flagged(' ', "ab", Byte));
    // DbfReadRecords writes an unset logical value as None, where TDBaseTable gives an empty text.
    Independent += std::string("'ab'|") + (Text.empty() ? "None" : Text == u"True" ? "True" : "False") + "\n";
  }
  WriteTestFile(Dir.Path("l.dbf"), DbfImage(0x03, NameAndFlag, Records));
  const TRows Read = ReadAll("l.dbf");
  ASSERT_EQ(Read.size(), std::size(Cases));
  for (size_t i = 0; i < Read.size(); ++i) EXPECT_EQ(Read[i][1], Cases[i].second) << Cases[i].first;
  EXPECT_EQ(DbfReadRecords(Dir.Path("l.dbf"), "cp1250"), Independent);
}

// Writers may leave room after the descriptors (a back link of 263 bytes,
// here not zero): the header size then counts more than the fields.
TEST_F(DBaseReadTest, FieldListEndsAtTheTerminator) {
  std::string Image = DbfImage(0x03, NameAndFlag, {Flagged(' ', "a1"), Flagged(' ', "b2", 'F')});
  // The header, two descriptors and the terminator take 97 bytes, and 263 more make 360. Deriving
  // the field count from that size would give (360 - 33) / 32 = 10 columns instead of 2.
  const uint32_t Offset = 32 * 2 + 33 + 263;
  // Index 97 is the byte just after the terminator; the records move back by 263, so the header
  // size at bytes 8 and 9 has to follow.
  Image.insert(32 * 3 + 1, std::string(263, 'X'));
  Image.replace(8, 2, Le16(Offset));
  WriteTestFile(Dir.Path("v.dbf"), Image);
  TDBaseTable T(FS);
  T.SetTableName(u"v.dbf");
  T.Open();
  ASSERT_EQ(T.ColumnCount(), 2);
  EXPECT_EQ(T.GetColumnName(1), u"OK");
  T.Close();
  EXPECT_EQ(ReadAll("v.dbf"), (TRows{{u"a1", u"True"}, {u"b2", u"False"}}));
  EXPECT_EQ(DbfReadRecords(Dir.Path("v.dbf"), "cp1250"), "NAME,OK\n'a1'|True\n'b2'|False\n");
}

TEST_F(DBaseReadTest, DateFieldsReadAsDayMonthYearOrRaise) {
  // Blanks and eight zeros count as empty dates. The refused ones have letters, month 13, 29
  // February in a common year, a missing digit or year 0; 2000 is a leap year, so its 29 February
  // stands.
  const struct {
    std::string Stored;
    std::u16string Text;  // empty with Code 0: an empty date
    int16_t Code;
  } Cases[] = {
      {"20171231", u"31.12.2017", 0}, {"20000229", u"29.02.2000", 0}, {"        ", u"", 0},
      {"00000000", u"", 0},           {"2017AB31", u"", 137},         {"20171332", u"", 137},
      {"20170229", u"", 137},         {"2017123 ", u"", 137},         {"00001231", u"", 137},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Stored);
    WriteTestFile(Dir.Path("dt.dbf"), DbfImage(0x03, {{"DATUM", 'D', 8, 0}}, {" " + C.Stored}));
    TDBaseTable T(FS);
    T.SetTableName(u"dt.dbf");
    // Outside the try block, because a bad date must not keep the table from opening; it is raised
    // when the field is read.
    T.Open();
    T.First();
    ASSERT_FALSE(T.Eof());
    try {
      EXPECT_EQ(T.GetFieldString(0), C.Text);
      // Reached only when nothing was raised, so an invalid date that slips through fails here.
      EXPECT_EQ(C.Code, 0);
    } catch (const ETable& E) {
      EXPECT_EQ(E.ErrorCode(), C.Code);
      EXPECT_EQ(E.Message(), u"dBase file \"dt.dbf\" holds an invalid date in field DATUM.");
    }
  }
}

TEST_F(DBaseReadTest, AFileShorterThanItsRecordCountIsRefused) {
  // The image has 258 bytes: 193 up to the first record, two records of 32 and the end marker. A
  // count of 2 needs 257, so cutting 10 bytes is refused while cutting just the marker is
  // accepted.
  const std::string Whole = DbfImage(0x03, Fields, {Rows[0], Rows[1]});
  std::string Negative = Whole;
  // Bytes 4 to 7 hold the record count; this value turns negative if taken as a signed 32-bit
  // number and must not pass the size check that way.
  Negative.replace(4, 4, Le32(0x80000000));
  const std::pair<const char*, std::string> Cases[] = {
      {"last record cut", Whole.substr(0, Whole.size() - 10)},
      {"count above the records", DbfImage(0x03, Fields, {Rows[0], Rows[1]}).replace(4, 4, Le32(3))},
      {"count beyond 2^31", Negative},
  };
  for (const auto& [Name, Bytes] : Cases) {
    WriteTestFile(Dir.Path("kurz.dbf"), Bytes);
    TDBaseTable T(FS);
    T.SetTableName(u"kurz.dbf");
    try {
      T.Open();
      ADD_FAILURE() << Name;
    } catch (const ETable& E) {
      EXPECT_EQ(E.Message(), u"dBase file \"kurz.dbf\" holds fewer records than its header counts.") << Name;
      EXPECT_EQ(E.ErrorCode(), 2) << Name;
    }
    // A refused table must not keep columns from the header it had already read.
    EXPECT_EQ(T.ColumnCount(), 0) << Name;
  }
  // Without the end marker the file is still whole.
  WriteTestFile(Dir.Path("kurz.dbf"), Whole.substr(0, Whole.size() - 1));
  EXPECT_EQ(ReadAll("kurz.dbf").size(), 2u);
}

TEST_F(DBaseReadTest, BadHeadersAreRefusedWithTheirCode) {
  std::string WrongVersion = DbfImage(0x30, Fields, {});
  // Cuts the file 8 bytes into the second descriptor, before any terminator.
  std::string Descriptors = DbfImage(0x03, Fields, {}).substr(0, 32 + 40);
  std::string RecordTooSmall = DbfImage(0x03, Fields, {});
  // Bytes 10 and 11 hold the record size; 20 is less than the 32 the fields need.
  RecordTooSmall.replace(10, 2, Le16(20));
  std::string NoRecordSize = DbfImage(0x03, {}, {});
  NoRecordSize.replace(10, 2, Le16(0));
  // Files that end too early give 2, while complete headers with unusable values give 200.
  const std::pair<std::string, int16_t> Cases[] = {
      {WrongVersion, 200}, {"", 2}, {"\x03\x5A\x06", 2}, {Descriptors, 2}, {RecordTooSmall, 200}, {NoRecordSize, 200},
  };
  for (const auto& [Bytes, Code] : Cases) {
    WriteTestFile(Dir.Path("b.dbf"), Bytes);
    EXPECT_EQ(OpenError("b.dbf"), Code) << Bytes.size();
  }
}

TEST_F(DBaseReadTest, UnknownVersionGivesTheOpenMessage) {
  WriteTestFile(Dir.Path("v.dbf"), DbfImage(0x04, Fields, {}));
  TDBaseTable T(FS);
  T.SetTableName(u"v.dbf");
  try {
    T.Open();
    ADD_FAILURE();
  } catch (const ETable& E) {
    EXPECT_EQ(E.Message(), u"Cannot open dBase file \"v.dbf\".");
    EXPECT_EQ(E.ErrorCode(), 200);
  }
  // After the failed Open the object can still be asked, and it answers like a table without rows
  // or columns.
  EXPECT_TRUE(T.Eof());
  EXPECT_EQ(T.ColumnCount(), 0);
}

}  // namespace
