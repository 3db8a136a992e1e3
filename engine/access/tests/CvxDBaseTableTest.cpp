/*
 * Exports small tables to dBase files in a temporary folder and checks the result three ways: byte
 * by byte, through an independent reader, and by reading back with TDBaseTable. A test adds
 * columns to the shared relation, has the fixture copy them into a new table opened for writing,
 * appends and posts rows as text, and closes it before opening the file elsewhere. The column
 * structure has to be in place before the open, because the open writes it out. Further tests pin
 * down the refusals: values a field cannot hold, records too long, files that cannot be opened,
 * and operations the format class does not offer.
 */
#include "engine/access/exchange/CvxDBaseTable.h"

#include <gtest/gtest.h>

#include "testing/CvxDBaseTestFiles.h"
#include "engine/storage/kqFileSystem.h"
#include "platform/text/Unicode.h"
#include "testing/CvxTestRelation.h"

namespace {

using CvxData::TCvxDataType;

const TCvxDataType* Type(TCvxColumnType Code) { return TCvxDataType::GetDataType(Code, false, 6); }
const TCvxDataType* Text(TCvxColumnType Code, int32_t MaxLen) {
  return TCvxDataType::GetStringType(Code, false, MaxLen, u"", 6);
}

// The letters repeat every 26 characters, which does not divide the 512-byte memo block, so the
// second block starts with 's' and a swapped or shifted block shows up in a comparison.
std::string Memo(size_t Len) {
  std::string S;
  for (size_t i = 0; i < Len; ++i) S += static_cast<char>('a' + i % 26);
  return S;
}

// Each byte becomes one UTF-16 unit, which is right for ASCII alone; texts with umlauts are
// therefore written as u"" literals.
std::u16string W(const std::string& S) { return std::u16string(S.begin(), S.end()); }

class DBaseExportTest : public ::testing::Test {
 protected:
  // Table names are relative to the temporary folder, and the tests reach the same files through
  // Dir.Path.
  void SetUp() override { FS.SetBaseDirectory(Dir.Dir()); }

  // Name String(20), Menge Int16, Preis Float with 2 decimals, Aktiv Boolean,
  // Datum Date, Notiz Memo, Gross Int64.
  void AddArticleColumns() {
    Rel.AddColumn(u"Name", Text(ctString, 20));
    Rel.AddColumn(u"Menge", Type(ctInt16));
    Rel.AddColumn(u"Preis", TCvxDataType::GetFloatType(ctFloat, false, 2, 6));
    Rel.AddColumn(u"Aktiv", Type(ctBoolean));
    Rel.AddColumn(u"Datum", Type(ctDate));
    Rel.AddColumn(u"Notiz", Text(ctMemo, 0));
    Rel.AddColumn(u"Gross", Type(ctInt64));
  }

  // Rel must have its columns before this call. A Count of 0 takes them all. The table comes back
  // open for writing, and the caller closes it.
  std::unique_ptr<TDBaseTable> Export(const std::u16string& Name, TCvxCharSet CharSet = tcsAnsi, int32_t Count = 0) {
    auto T = std::make_unique<TDBaseTable>(FS);
    T->SetTableName(Name);
    T->SetCharSet(CharSet);
    T->CopyCvxStructure(Rel, Count);
    T->SetWriting(true);
    T->Open();
    return T;
  }

  // Values go to the columns by position, starting at 0; Post completes the row.
  static void AddRow(TDBaseTable& T, const std::vector<std::u16string>& Fields) {
    T.Append();
    for (size_t i = 0; i < Fields.size(); ++i) T.SetFieldString(static_cast<int32_t>(i), Fields[i]);
    T.Post();
  }

  TTempDir Dir;
  TkqOSFileSystem FS;
  // Declared before Rel, which is given its address and so must be destroyed first.
  TCvxServices Services{1};
  TTestRelation Rel{&Services, u"/data/Artikel.cvxt", 6};
};

// The name shows the conversion: upper case, ö to OE, ß to SS and the hyphen dropped, so "Größe-x"
// becomes GROESSEX. Without a memo column the first byte is 0x03 and no .dbt file is created.
TEST_F(DBaseExportTest, EmptyExportIsHeaderDescriptorsAndEndBytesWithoutMemoFile) {
  Rel.AddColumn(u"Größe-x", Text(ctString, 12));
  Rel.AddColumn(u"Menge", Type(ctInt16));
  Export(u"leer")->Close();
  EXPECT_EQ(ReadTestFile(Dir.Path("leer.dbf")), DbfImage(0x03, {{"GROESSEX", 'C', 12, 0}, {"MENGE", 'N', 6, 0}}, {}));
  EXPECT_FALSE(std::filesystem::exists(Dir.Path("leer.dbt")));
}

TEST_F(DBaseExportTest, ColumnTypesGiveLettersLengthsAndDecimals) {
  struct TCase {
    const TCvxDataType* Type;
    char Typ;
    int Len;
    int Dezimal;
  };
  // The length has a single byte in the descriptor, so 300 characters are capped at 255. Float
  // scales of -1 and 255 both count as no fixed scale and give the 22-wide field without decimals.
  const TCase Cases[] = {
      {Type(ctChar), 'C', 1, 0},          {Text(ctString, 33), 'C', 33, 0},
      {Text(ctWideString, 300), 'C', 255, 0},
      {Type(ctInt16), 'N', 6, 0},         {TCvxDataType::GetFloatType(ctFloat, false, 3, 6), 'N', 15, 3},
      {TCvxDataType::GetFloatType(ctFloat, false, -1, 6), 'N', 22, 0},
      {TCvxDataType::GetFloatType(ctFloat, false, 255, 6), 'N', 22, 0},
      {Type(ctByte), 'N', 3, 0},          {Type(ctBoolean), 'L', 1, 0},
      {Type(ctDate), 'D', 8, 0},          {Type(ctDateTime), 'D', 8, 0},
      {Text(ctWideMemo, 0), 'M', 10, 0},  {Type(ctRecordId), 'N', 10, 0},
      {Type(ctBlob), 'C', 9, 0},          {Type(ctTime), 'C', 5, 0},
      {Type(ctLongInt), 'N', 11, 0},      {Type(ctInt64), 'N', 20, 0},
      {Type(ctGuid), 'C', 38, 0},
  };
  for (size_t i = 0; i < std::size(Cases); ++i) Rel.AddColumn(u"F" + W(std::to_string(i)), Cases[i].Type);
  Export(u"typen.dbf")->Close();
  const std::string B = ReadTestFile(Dir.Path("typen.dbf"));
  // A 32-byte header, 32 bytes per column, one byte ending the descriptors and one ending the
  // file: 610 bytes for these 18 columns.
  ASSERT_EQ(B.size(), 32 * std::size(Cases) + 34);
  EXPECT_EQ(static_cast<uint8_t>(B[0]), 0x83);  // a wide memo column
  // Byte 0 of a record is the deletion mark, so the first field starts at 1. Adding each length
  // gives the next offset (1, 2, 35, ...) and at the end the record length, 478, which needs both
  // bytes of its header entry.
  int RecOfs = 1;
  for (size_t i = 0; i < std::size(Cases); ++i) {
    SCOPED_TRACE(i);
    const std::string D = B.substr(32 * (i + 1), 32);
    EXPECT_EQ(D[11], Cases[i].Typ);
    EXPECT_EQ(D.substr(12, 4), Le32(static_cast<uint32_t>(RecOfs)));
    // The cast is needed because 255 would read as -1 where char is signed.
    EXPECT_EQ(static_cast<uint8_t>(D[16]), Cases[i].Len);
    EXPECT_EQ(static_cast<uint8_t>(D[17]), Cases[i].Dezimal);
    RecOfs += Cases[i].Len;
  }
  EXPECT_EQ(B.substr(10, 2), Le16(static_cast<uint32_t>(RecOfs)));
  const std::string Memo = ReadTestFile(Dir.Path("typen.dbt"));
  // With no memo written the file is its header block alone, and the next free block is 1.
  EXPECT_EQ(Memo, Le32(1) + std::string(508, '\0'));
}

// A memo needs at least one fill byte after its text. 600 bytes take blocks 1 and 2 with 424 fill
// bytes; exactly 512 take block 3 and a block 4 of fill bytes alone; an empty memo takes none. The
// next free block is then 5.
TEST_F(DBaseExportTest, MemoTakesWholeBlocksEndedByFillBytes) {
  AddArticleColumns();
  auto T = Export(u"memo.dbf");
  const std::string M600 = Memo(600), M512 = Memo(512);
  for (const std::string& M : {M600, M512, std::string()})
    AddRow(*T, {u"", u"", u"", u"", u"", W(M), u""});
  T->Close();
  const std::string Dbt = ReadTestFile(Dir.Path("memo.dbt"));
  ASSERT_EQ(Dbt.size(), 5u * 512);
  EXPECT_EQ(Dbt.substr(0, 4), Le32(5));
  EXPECT_EQ(Dbt.substr(512, 512), M600.substr(0, 512));
  EXPECT_EQ(Dbt.substr(1024, 512), M600.substr(512) + std::string(424, '\x1A'));
  EXPECT_EQ(Dbt.substr(1536, 512), M512);
  EXPECT_EQ(Dbt.substr(2048, 512), std::string(512, '\x1A'));
  const std::string Dbf = ReadTestFile(Dir.Path("memo.dbf"));
  // These are the field widths of AddArticleColumns after the deletion mark: data starts at 257, a
  // record has 81 bytes and the memo number lies at 51, so three records make a file of 501 bytes.
  const size_t Offset = 32 * 7 + 33, RecSize = 1 + 20 + 6 + 15 + 1 + 8 + 10 + 20, MemoAt = 1 + 20 + 6 + 15 + 1 + 8;
  ASSERT_EQ(Dbf.size(), Offset + 3 * RecSize + 1);
  EXPECT_EQ(Dbf.substr(4, 4), Le32(3));
  EXPECT_EQ(Dbf.substr(Offset + MemoAt, 10), "         1");
  EXPECT_EQ(Dbf.substr(Offset + RecSize + MemoAt, 10), "         3");
  // An empty memo leaves the block number blank rather than zero.
  EXPECT_EQ(Dbf.substr(Offset + 2 * RecSize + MemoAt, 10), std::string(10, ' '));
  EXPECT_EQ(Dbf[Offset + 2 * RecSize], ' ');
  EXPECT_EQ(Dbf.back(), '\x1A');
}

TEST_F(DBaseExportTest, IndependentReaderReadsTheWrittenRows) {
  AddArticleColumns();
  auto T = Export(u"artikel.dbf");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would change the last digit.
  AddRow(*T, {u"Größe", u"12", u"3.5", u"j", u"31.12.2017", W(Memo(600)), u"9007199254740993"});
  AddRow(*T, {u"", u"", u"", u"", u"", u"", u""});
  // Two decimals are kept, so 1234.567 is stored rounded as 1234.57.
  AddRow(*T, {u"x", u"-7", u"1234.567", u"F", u"01.02.2003", W(Memo(512)), u"-1"});
  T->Close();
  EXPECT_EQ(DbfReadRecords(Dir.Path("artikel.dbf"), "cp1250"),
            "NAME,MENGE,PREIS,AKTIV,DATUM,NOTIZ,GROSS\n"
            "'Größe'|12|3.5|True|datetime.date(2017, 12, 31)|'" + Memo(600) + "'|9007199254740993\n"
            "''|None|None|False|None|None|None\n"
            "'x'|-7|1234.57|False|datetime.date(2003, 2, 1)|'" + Memo(512) + "'|-1\n");
}

TEST_F(DBaseExportTest, WrittenRowsReadBackAsText) {
  AddArticleColumns();
  auto T = Export(u"rund.dbf");
  AddRow(*T, {u"Größe", u"12", u"3.5", u"j", u"31.12.2017", W(Memo(600)), u"5"});
  AddRow(*T, {u"", u"", u"", u"n", u"", u"", u""});
  T->Close();

  // Without SetWriting the table opens for reading and takes its columns from the file, hence the
  // upper-case names below.
  TDBaseTable R(FS);
  R.SetTableName(u"rund.dbf");
  R.Open();
  ASSERT_EQ(R.ColumnCount(), 7);
  EXPECT_EQ(R.GetColumnName(0), u"NAME");
  EXPECT_EQ(R.GetColumnName(6), u"GROSS");
  R.First();
  ASSERT_FALSE(R.Eof());
  const int64_t RecSize = 1 + 20 + 6 + 15 + 1 + 8 + 10 + 20, Offset = 32 * 7 + 33;
  // After First the position is the end of the record just read, 257 + 81 = 338, not its start.
  EXPECT_EQ(R.Position(), Offset + RecSize);
  EXPECT_EQ(R.Size(), Offset + 2 * RecSize + 1);
  // Values return in the column's own form, not as entered: 3.5 becomes 3.50 and j becomes True.
  const std::vector<std::u16string> Row1 = {u"Größe", u"12", u"3.50", u"True", u"31.12.2017", W(Memo(600)), u"5"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(R.GetFieldString(i), Row1[static_cast<size_t>(i)]) << i;
  R.Next();
  ASSERT_FALSE(R.Eof());
  const std::vector<std::u16string> Row2 = {u"", u"", u"", u"False", u"", u"", u""};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(R.GetFieldString(i), Row2[static_cast<size_t>(i)]) << i;
  R.Next();
  EXPECT_TRUE(R.Eof());
  EXPECT_EQ(R.Position(), R.Size());
}

TEST_F(DBaseExportTest, OemTextIsStoredInCodePage850) {
  Rel.AddColumn(u"Name", Text(ctString, 8));
  Rel.AddColumn(u"Notiz", Text(ctMemo, 0));
  auto T = Export(u"oem.dbf", tcsOem);
  AddRow(*T, {u"Größe", u"Äpfel"});
  T->Close();
  const std::string Dbf = ReadTestFile(Dir.Path("oem.dbf"));
  // The literal is split because the e would otherwise be read as another hex digit of \xE1. Each
  // umlaut takes one byte, so five characters and three blanks fill the field.
  EXPECT_EQ(Dbf.substr(32 * 2 + 33 + 1, 8), "Gr\x94\xE1" "e   ");
  EXPECT_EQ(ReadTestFile(Dir.Path("oem.dbt")).substr(512, 6), "\x8E" "pfel\x1A");
  EXPECT_EQ(DbfReadRecords(Dir.Path("oem.dbf"), "cp850"), "NAME,NOTIZ\n'Größe'|'Äpfel'\n");

  TDBaseTable R(FS);
  // The reader is told the character set just as the writer was.
  R.SetCharSet(tcsOem);
  R.SetTableName(u"oem.dbf");
  R.Open();
  R.First();
  EXPECT_EQ(R.GetFieldString(0), u"Größe");
  EXPECT_EQ(R.GetFieldString(1), u"Äpfel");
}

TEST_F(DBaseExportTest, StructureTakesTheFirstColumnsAsAsked) {
  AddArticleColumns();
  // Zero, a negative count and one above the seven columns present all mean every column.
  const std::pair<int32_t, int32_t> Cases[] = {{0, 7}, {-1, 7}, {8, 7}, {2, 2}};
  for (const auto& [Asked, Written] : Cases) {
    TDBaseTable T(FS);
    T.CopyCvxStructure(Rel, Asked);
    EXPECT_EQ(T.ColumnCount(), Written) << Asked;
  }
}

TEST_F(DBaseExportTest, TableNameGetsDbfExtensionWhenItHasNone) {
  // An existing extension stays in its own case, and a dot in a folder name does not count as one.
  const std::pair<std::u16string, std::u16string> Cases[] = {
      {u"kunden", u"kunden.dbf"}, {u"kunden.DBF", u"kunden.DBF"}, {u"alt.d/kunden", u"alt.d/kunden.dbf"}};
  TDBaseTable T(FS);
  for (const auto& [Given, Stored] : Cases) {
    T.SetTableName(Given);
    EXPECT_EQ(T.TableName(), Stored);
  }
}

TEST_F(DBaseExportTest, RefusedFieldValuesAndOperationsRaiseTheirErrors) {
  AddArticleColumns();
  auto T = Export(u"fehler.dbf");
  T->Append();
  // Menge is six wide and Preis fifteen: text that is no number gives 46, while a number too long
  // for its field, or a column that does not exist, gives 43.
  const std::tuple<int32_t, std::u16string, int16_t> Cases[] = {
      {1, u"abc", 46}, {1, u"1234567", 43}, {2, u"1e300", 43}, {99, u"x", 43}};
  for (const auto& [Column, Value, Code] : Cases) {
    try {
      T->SetFieldString(Column, Value);
      ADD_FAILURE() << "accepted";
    } catch (const ETable& E) {
      EXPECT_EQ(E.Message(), u"Error while setting dBase field value.");
      EXPECT_EQ(E.ErrorCode(), Code);
    }
  }
  // Six characters just fill the field, and the same pending row still takes a value after the
  // refusals.
  EXPECT_NO_THROW(T->SetFieldString(1, u"-32768"));
  T->Close();

  TDBaseTable R(FS);
  R.SetTableName(u"fehler.dbf");
  R.Open();
  try {
    R.Append();
    R.Post();
    ADD_FAILURE() << "posted to a file opened for reading";
  } catch (const ETable& E) {
    EXPECT_EQ(E.Message(), u"Error while appending to dBase file.");
  }
  EXPECT_THROW(R.GetColumnType(0), ERtlException);
  try {
    R.GetColumnWidth(0);
  } catch (const ERtlException& E) {
    EXPECT_EQ(E.Message(), u"TDBaseTable.GetColumnWidth is not implemented.");
  }
}

// Names are cut to ten characters. A repeated one gets a number from 1, shortened further if
// needed to stay within ten: BESTELLNUM, then BESTELLN_1, but GROESSE_1 fits uncut.
TEST_F(DBaseExportTest, ColumnNamesMeetingAfterTheCutAreMadeUnique) {
  for (const char16_t* Name : {u"Bestellnummer1", u"Bestellnummer2", u"Bestellnummer3", u"Größe", u"Groesse", u"Menge"})
    Rel.AddColumn(Name, Type(ctInt16));
  auto T = Export(u"namen");
  AddRow(*T, {u"1", u"2", u"3", u"4", u"5", u"6"});
  T->Close();
  EXPECT_EQ(DbfReadRecords(Dir.Path("namen.dbf"), "cp1250"),
            "BESTELLNUM,BESTELLN_1,BESTELLN_2,GROESSE,GROESSE_1,MENGE\n1|2|3|4|5|6\n");
}

// A value the field cannot hold whole is refused with its code; the values
// beside them that fit are stored as they are. A time field keeps hours and
// minutes, the date field of a time stamp its date.
TEST_F(DBaseExportTest, ValuesTheFieldCannotHoldAreRefused) {
  Rel.AddColumn(u"Lang", Text(ctWideString, 300));
  Rel.AddColumn(u"Zeit", Type(ctTime));
  Rel.AddColumn(u"Stempel", Type(ctDateTime));
  Rel.AddColumn(u"Tag", Type(ctDate));
  const struct {
    int32_t Column;
    std::u16string Value;
    int16_t Code;       // 0: stored
    std::string Bytes;  // what the field then holds
  } Cases[] = {
      {0, std::u16string(255, u'x'), 0, std::string(255, 'x')},
      {0, std::u16string(256, u'x'), 43, ""},
      {1, u"12:30", 0, "12:30"},
      {1, u"12:30:15.250", 0, "12:30"},
      {2, u"31.12.2017 00:00:00", 0, "20171231"},
      {2, u"31.12.2017_12:30:00.000", 0, "20171231"},
      {2, u"31.02.2017_12:30:00.000", 137, ""},
      {3, u"31.12.2017", 0, "20171231"},
      {3, u"31.02.2017", 137, ""},
      {3, u"2017-12-31", 137, ""},
  };
  auto T = Export(u"grenzen");
  // Field starts within the record: 1 after the deletion mark, then plus 255, 5 and 8.
  const size_t Offsets[] = {1, 256, 261, 269};
  for (const auto& C : Cases) {
    SCOPED_TRACE(Utf16ToUtf8(C.Value));
    T->Append();
    try {
      T->SetFieldString(C.Column, C.Value);
      // Reached when the value was accepted, so this fails for a case that expects a refusal.
      EXPECT_EQ(C.Code, 0);
      T->Post();
      // Read while the table is still open, so Post has to bring the record and the end byte to
      // the file itself.
      const std::string Dbf = ReadTestFile(Dir.Path("grenzen.dbf"));
      // The last record starts 277 bytes before the end byte. A refused row is not posted, so the
      // last one is always that of the current case.
      const size_t Record = Dbf.size() - 1 - (1 + 255 + 5 + 8 + 8);
      EXPECT_EQ(Dbf.substr(Record + Offsets[C.Column], C.Bytes.size()), C.Bytes);
    } catch (const ETable& E) {
      EXPECT_EQ(E.ErrorCode(), C.Code);
      EXPECT_EQ(E.Message(), u"Error while setting dBase field value.");
    }
  }
}

// A float without a scale of its own keeps its general form, whole: the
// field is as wide as the longest.
TEST_F(DBaseExportTest, AFloatWithoutScaleKeepsItsGeneralForm) {
  Rel.AddColumn(u"X", TCvxDataType::GetFloatType(ctFloat, false, -1, 6));
  const std::pair<std::u16string, std::string> Cases[] = {
      {u"3.14159265358979", "3.14159265358979"},
      {u"-1.5E-7", "-1.5E-7"},
      {u"-1.79769313486232E308", "-1.79769313486232E308"},
      {u"-1.23456789012345E-100", "-1.23456789012345E-100"},
      {u"12", "12"},
      {u"", ""},
  };
  auto T = Export(u"allgemein");
  for (const auto& [Value, Stored] : Cases) {
    SCOPED_TRACE(Utf16ToUtf8(Value));
    T->Append();
    T->SetFieldString(0, Value);
    T->Post();
    const std::string Dbf = ReadTestFile(Dir.Path("allgemein.dbf"));
    // The single field is the last 22 bytes before the end byte, right-aligned; an empty value
    // leaves it all blank.
    EXPECT_EQ(Dbf.substr(Dbf.size() - 23, 22), std::string(22 - Stored.size(), ' ') + Stored);
  }
}

TEST_F(DBaseExportTest, FilesThatCannotBeOpenedOrCreatedRaiseWithTheirName) {
  Rel.AddColumn(u"Name", Text(ctString, 8));
  TDBaseTable T(FS);
  T.SetTableName(u"fehlt");
  try {
    T.Open();
    ADD_FAILURE();
  } catch (const ETable& E) {
    EXPECT_EQ(E.Message(), u"Cannot open dBase file \"fehlt.dbf\".");
    // The code comes from the failed open, so the test asks just for a positive one.
    EXPECT_GT(E.ErrorCode(), 0);
  }
  // The folder kein does not exist, so creating the file fails; the same object is reused after
  // its failed open.
  T.SetTableName(u"kein/ordner.dbf");
  T.CopyCvxStructure(Rel, 0);
  T.SetWriting(true);
  try {
    T.Open();
    ADD_FAILURE();
  } catch (const ETable& E) {
    EXPECT_EQ(E.Message(), u"Cannot create dBase file \"kein/ordner.dbf\".");
    EXPECT_GT(E.ErrorCode(), 0);
  }
}

}  // namespace

namespace {

TEST_F(DBaseExportTest, RecordsBeyondSixtyFourKilobytesAreRefused) {
  // 258 fields of 255 bytes and the deletion mark make 65791 bytes, more than the 65535 that the
  // two-byte record length can express. The refusal comes while copying the structure, before any
  // file is opened.
  for (int i = 0; i < 258; ++i) Rel.AddColumn(u"F" + W(std::to_string(i)), Text(ctString, 255));
  TDBaseTable T(FS);
  T.SetTableName(u"breit");
  try {
    T.CopyCvxStructure(Rel, 0);
    ADD_FAILURE();
  } catch (const ETable& E) {
    EXPECT_EQ(E.Message(), u"Cannot copy structure to dBase table breit.dbf.");
    EXPECT_EQ(E.ErrorCode(), 43);
  }
}

}  // namespace
