#include "engine/access/CvxDBaseFile.h"

#include <gtest/gtest.h>

#include "engine/access/CvxDBaseTable.h"
#include "engine/access/tests/CvxDBaseTestFiles.h"
#include "engine/storage/kqFileSystem.h"

namespace {

const std::vector<TDbfFieldSpec> Fields = {
    {"NAME", 'C', 6, 0}, {"WERT", 'N', 6, 2}, {"DATUM", 'D', 8, 0}, {"OK", 'L', 1, 0}, {"NOTIZ", 'M', 10, 0}};

std::string Row(const std::string& Name, const std::string& Wert, const std::string& Datum, char Ok,
                const std::string& Block) {
  return " " + Name + Wert + Datum + Ok + Block;
}

// A memo block of Size bytes: Text, then fill bytes.
std::string Block(const std::string& Text, size_t Size, char Fill = '\x1A') {
  std::string B = Text;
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
    for (T.First(); !T.Eof(); T.Next()) {
      Rows.emplace_back();
      for (int i = 0; i < T.ColumnCount(); ++i) Rows.back().push_back(T.GetFieldString(i));
    }
    return Rows;
  }

  // The code of the ETable that opening Name raises; 0 when it opens.
  int16_t OpenError(const std::string& Name) {
    TDBaseTable T(FS);
    T.SetTableName(std::u16string(Name.begin(), Name.end()));
    try {
      T.Open();
    } catch (const ETable& E) {
      return E.ErrorCode();
    }
    return 0;
  }

  TTempFolder Dir{"cvxdbf"};
  TkqOSFileSystem FS;
};

const std::string Rows[] = {
    Row("Anna  ", "  3.25", "20171231", 'T', "         1"),
    Row("  Bo  ", " -0.50", "        ", 'j', "         2"),
    Row("Cy    ", "      ", "19990101", '?', "          "),
};

using TRows = std::vector<std::vector<std::u16string>>;

TEST_F(DBaseReadTest, MemoVariantsReadTheirTexts) {
  const std::string Long = std::string(500, 'x') + std::string(20, 'y');
  struct TCase {
    uint8_t Version;
    std::string MemoName;
    std::string Memo;
    std::u16string First, Second;
  };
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
    std::filesystem::remove((Dir / "t.dbt").string());
    std::filesystem::remove((Dir / "t.fpt").string());
    WriteFileBytes((Dir / "t.dbf").string(), DbfImage(C.Version, Fields, {Rows[0], Rows[1], Rows[2]}));
    WriteFileBytes((Dir / C.MemoName).string(), C.Memo);
    const TRows Expected = {{u"Anna", u"3.25", u"31.12.2017", u"True", C.First},
                            {u"Bo", u"-0.50", u"", u"True", C.Second},
                            {u"Cy", u"", u"01.01.1999", u"False", u""}};
    EXPECT_EQ(ReadAll("t.dbf"), Expected);
  }
}

TEST_F(DBaseReadTest, PlainTableNamesItsColumnsAndIgnoresMissingMemoFile) {
  WriteFileBytes((Dir / "p.dbf").string(), DbfImage(0x03, Fields, {Rows[0]}));
  TDBaseTable T(FS);
  T.SetTableName(u"p");
  T.Open();
  ASSERT_EQ(T.ColumnCount(), 5);
  const std::u16string Names[] = {u"NAME", u"WERT", u"DATUM", u"OK", u"NOTIZ"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(T.GetColumnName(i), Names[i]);
  EXPECT_EQ(T.GetColumnName(5), u"");
  T.First();
  EXPECT_EQ(T.GetFieldString(0), u"Anna");
  EXPECT_EQ(T.GetFieldString(4), u"");
  EXPECT_EQ(T.GetFieldString(9), u"");
}

TEST_F(DBaseReadTest, DamagedMemoReferencesReadAsEmptyOrUpToTheFileEnd) {
  const std::string Memo = Block(Le32(2), 512, '\0') + std::string("\xFF\xFF\x08\x00", 4) + Le32(0xFFFFFFFF) + "Rest";
  WriteFileBytes((Dir / "m.dbt").string(), Memo);
  WriteFileBytes((Dir / "m.dbf").string(),
                 DbfImage(0x8B, Fields,
                          {Row("a     ", "      ", "        ", 'F', "         1"),
                           Row("b     ", "      ", "        ", 'F', "      9999"),
                           Row("c     ", "      ", "        ", 'F', "   abc    ")}));
  const TRows Rows = ReadAll("m.dbf");
  ASSERT_EQ(Rows.size(), 3u);
  EXPECT_EQ(Rows[0][4], u"Rest");
  EXPECT_EQ(Rows[1][4], u"");
  EXPECT_EQ(Rows[2][4], u"");
}

TEST_F(DBaseReadTest, ATruncatedLastRecordEndsTheRows) {
  std::string Image = DbfImage(0x03, Fields, {Rows[0], Rows[1]});
  Image.resize(Image.size() - 10);
  WriteFileBytes((Dir / "kurz.dbf").string(), Image);
  const TRows Read = ReadAll("kurz.dbf");
  ASSERT_EQ(Read.size(), 1u);
  EXPECT_EQ(Read[0][0], u"Anna");
}

TEST_F(DBaseReadTest, BadHeadersAreRefusedWithTheirCode) {
  std::string WrongVersion = DbfImage(0x30, Fields, {});
  std::string Descriptors = DbfImage(0x03, Fields, {}).substr(0, 32 + 40);
  std::string RecordTooSmall = DbfImage(0x03, Fields, {});
  RecordTooSmall.replace(10, 2, Le16(20));
  std::string NoRecordSize = DbfImage(0x03, {}, {});
  NoRecordSize.replace(10, 2, Le16(0));
  const std::pair<std::string, int16_t> Cases[] = {
      {WrongVersion, 200}, {"", 2}, {"\x03\x5A\x06", 2}, {Descriptors, 2}, {RecordTooSmall, 200}, {NoRecordSize, 200},
  };
  for (const auto& [Bytes, Code] : Cases) {
    WriteFileBytes((Dir / "b.dbf").string(), Bytes);
    EXPECT_EQ(OpenError("b.dbf"), Code) << Bytes.size();
  }
}

TEST_F(DBaseReadTest, UnknownVersionGivesTheOpenMessage) {
  WriteFileBytes((Dir / "v.dbf").string(), DbfImage(0x04, Fields, {}));
  TDBaseTable T(FS);
  T.SetTableName(u"v.dbf");
  try {
    T.Open();
    ADD_FAILURE();
  } catch (const ETable& E) {
    EXPECT_EQ(E.Message(), u"Cannot open dBase file \"v.dbf\".");
    EXPECT_EQ(E.ErrorCode(), 200);
  }
  EXPECT_TRUE(T.Eof());
  EXPECT_EQ(T.ColumnCount(), 0);
}

}  // namespace
