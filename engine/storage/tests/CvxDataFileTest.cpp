/*
 * Pins the byte layout of a table file's header and schema block, and how definitions travel
 * through them. The tests fill the fixture's definition lists, let Create write them to a table
 * file, and then either reopen that file into a fresh TSchema and compare, or read its raw bytes
 * at fixed offsets. The header ends at 4525, where a 32-bit stream length stands, and the schema
 * stream begins at 4529. Create writes the lists as they stand at the call, so a test completes
 * them first, and Flush comes before the file's bytes are read. The OwnTableName test at the end
 * needs no file.
 */
#include "engine/storage/CvxDataFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CvxDataFileTestSupport.h"
#include "engine/foundation/CvxDataDateTime.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxHeapDataFile.h"

using CvxData::TCvxDataType;
using cvxfiletest::EngineErrorOf;
using cvxfiletest::TSchema;

namespace {

// Little-endian bytes as the schema stream stores them.
class TBytes {
 public:
  // Returns the object itself, as the other writers do, so that a chain of calls reads in the
  // order of the stored bytes.
  TBytes& U8(uint8_t V) {
    B.push_back(V);
    return *this;
  }
  // The low byte goes first: 1000 is 0x03E8 and becomes E8 03. U32 builds on this and puts the low
  // half first.
  TBytes& U16(uint16_t V) { return U8(V & 0xFF).U8(V >> 8); }
  TBytes& U32(uint32_t V) { return U16(V & 0xFFFF).U16(V >> 16); }
  // The prefix counts characters, not bytes, and no terminator follows: "ByName" is stored as 6
  // and then 12 bytes, 14 in all.
  TBytes& Str(const std::u16string& S) {
    U16(static_cast<uint16_t>(S.size()));
    for (char16_t C : S) U16(C);
    return *this;
  }
  TBytes& Zeros(size_t N) {
    B.insert(B.end(), N, 0);
    return *this;
  }
  std::vector<uint8_t> B;
};

// Ties the tests to one file name. The link test depends on it, because a link to the own table is
// expected back under the name Orders.
class CvxDataFileTest : public cvxfiletest::TDataFileFixture {
 protected:
  // Creates Orders.cvxt, flushes and closes it, and opens it into Schema.
  std::unique_ptr<TCvxHeapDataFile> RoundTrip(TSchema& Schema, int16_t Level = 6) {
    // Starts at a failure value, so the expectation below holds only if Create has reported
    // success. It is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    int16_t Result = -1;
    auto File = Create<TCvxHeapDataFile>(u"Orders.cvxt", Level, &Result);
    EXPECT_EQ(Result, 0);
    File->Flush();
    // The writing object is gone before the file is opened again, so what the caller finds in
    // Schema was read back through the file.
    File.reset();
    return OpenFile<TCvxHeapDataFile>(u"Orders.cvxt", Schema);
  }
  std::vector<uint8_t> Bytes() const { return Folder.FileBytes("Orders.cvxt"); }
};

// Builds the expected header and schema stream field by field and compares them whole, so a field
// that moves, grows or changes its byte order shows up here.
TEST_F(CvxDataFileTest, HeaderAndSchemaBlockImage) {
  AddRecordId();
  AddString(u"Name", 10);
  // The expected stream below writes 0 for the options of both columns, so the definitions must
  // really carry none.
  ASSERT_EQ(Columns.GetColumnDef(0)->Options | Columns.GetColumnDef(1)->Options, 0u);
  int16_t Result = -1;
  auto File = Create<TCvxHeapDataFile>(u"Orders.cvxt", 6, &Result);
  ASSERT_EQ(Result, 0);
  File->IndexNames() = {u"ByName"};
  ASSERT_EQ(File->WriteIndexNames(), 0);
  ASSERT_EQ(File->Flush(), 0);
  const std::vector<uint8_t> Image = Bytes();

  TBytes Header;
  Header.U32(0xFF57AA64).U16(6).U8(1).U32(0).U32(0).U32(1).U32(0);
  // The index table has 50 slots of 90 bytes behind a 16-bit count. "ByName" fills 14 bytes of the
  // first slot, zeros fill the other 76, and 49 empty slots follow: 23 + 2 + 50 * 90 = 4525.
  Header.U16(1).Str(u"ByName").Zeros(90 - 14).Zeros(49 * 90);
  ASSERT_GE(Image.size(), Header.B.size() + 4);
  EXPECT_EQ(std::vector<uint8_t>(Image.begin(), Image.begin() + 4525), Header.B);

  TBytes Stream;
  Stream.U16(40).Zeros(80);             // check string, compared apart
  Stream.U16(0).Zeros(80);              // scrambled pass phrase: none
  Stream.Str(u"").U32(1000).U32(0);     // collation, capacity, reserved
  Stream.U16(15).U16(0).Str(u"");       // record size, reserved, record-id index
  Stream.U16(0).U16(2);                 // user types, columns
  // A column is stored as type, name, options, size and further fields that depend on its kind.
  // The string column has size 11 for 10 characters, which together with the 4 bytes of the record
  // id gives the record size of 15 above.
  Stream.U8(9).Str(u"_XXX").U32(0).U16(4).Str(u"");
  Stream.U8(1).Str(u"Name").U32(0).U16(11).Str(u"").Str(u"").U16(10);
  Stream.U16(0).U16(0).U16(0);          // keys, checks, foreign keys
  const int32_t Length = TkqMemory::ReadInt32(Image.data(), 4525);
  const size_t Start = 4529;
  // The stream is padded with zeros up to a page boundary, with more than 8192 bytes of padding.
  // Here the fields take 232 bytes and end at 4761. Adding 8193 gives 12954, and the next multiple
  // of 8192 is 16384, so Length is 11855 and the padding 11623.
  EXPECT_EQ((Start + Length) % 8192, 0u);
  EXPECT_GE(Length - static_cast<int32_t>(Stream.B.size()), 8193);
  EXPECT_LE(Length - static_cast<int32_t>(Stream.B.size()), 16384);
  EXPECT_EQ(File->DataStart(), static_cast<int64_t>(Start + Length));
  std::vector<uint8_t> Stored(Image.begin() + Start, Image.begin() + Start + Length);
  // The letters of the check string are not known in advance, so each is tested for its range, and
  // just the positions 3, 17 and 29 for a fixed letter.
  for (int i = 0; i < 40; ++i) {
    const char16_t C = TkqMemory::ReadInt16(Stored.data(), 2 + 2 * i);
    EXPECT_TRUE(C >= u'a' && C <= u'z');
  }
  EXPECT_EQ(TkqMemory::ReadInt16(Stored.data(), 2 + 2 * 3), u'k');
  EXPECT_EQ(TkqMemory::ReadInt16(Stored.data(), 2 + 2 * 17), u'v');
  EXPECT_EQ(TkqMemory::ReadInt16(Stored.data(), 2 + 2 * 29), u'q');
  // Blanks the 80 bytes of the check string behind its length, as the expected stream has zeros
  // there. After that the whole block can be compared at once, padding included.
  std::fill(Stored.begin() + 2, Stored.begin() + 82, 0);
  Stream.Zeros(Length - Stream.B.size());
  EXPECT_EQ(Stored, Stream.B);
}

// Stores a column of each kind with settings that differ from the defaults, then compares the
// general fields in a loop and those of the special column classes one at a time.
TEST_F(CvxDataFileTest, EveryColumnKindComesBack) {
  Columns.Add(std::make_unique<TCvxRecordIdColumnDef>(u"_XXX", Type(ctRecordId), CVX_COL_UNIQUE_ID_INFO, u"Name"));
  Columns.Add(TCvxColumnDef::CreateStringColumnDef(
      u"Name", TCvxDataType::GetStringType(ctString, true, 300, u"German_CI", 6), CVX_COL_NULLABLE, u"German_CI"));
  Columns.Add(TCvxColumnDef::CreateStringColumnDef(u"Text", StringType(ctMemo, 0), 0, u""));
  Columns.Add(TCvxColumnDef::CreateStringColumnDef(u"WName", StringType(ctWideString, 12), 0, u""));
  Columns.Add(TCvxColumnDef::CreateStringColumnDef(u"WText", StringType(ctWideMemo, 0), 0, u""));
  Columns.Add(u"Price", TCvxDataType::GetFloatType(ctFloat, true, 2, 6), CVX_COL_NULLABLE);
  Columns.Add(std::make_unique<TCvxEnumColumnDef>(u"Kind", u"red,green,blue", 0, 6));
  Columns.Add(std::make_unique<TCvxAdlColumnDef>(u"Customer", Type(ctLink), 0, u"Adressen"));
  // "@" stands for the table itself. It comes back as Orders, the file's name without its
  // extension.
  Columns.Add(std::make_unique<TCvxAdlColumnDef>(u"Parent", Type(ctLink), 0, u"@"));
  Columns.Add(u"At", TCvxDataType::GetDateTimeType(ctTime, true, 3, 6), CVX_COL_NULLABLE);
  // The type's number is added to 'a', which gives each of these columns a name of its own.
  for (TCvxColumnType T : {ctDate, ctDateTime, ctInt16, ctLongInt, ctInt64, ctBoolean, ctByte, ctGuid, ctBlob, ctChar})
    Columns.Add(u"C" + std::u16string(1, static_cast<char16_t>(u'a' + T)), Type(T, 6, true), CVX_COL_NULLABLE);
  TSchema Schema;
  auto File = RoundTrip(Schema);

  ASSERT_EQ(Schema.Columns.Count(), Columns.Count());
  EXPECT_EQ(Schema.Columns.RecordSize(), Columns.RecordSize());
  EXPECT_EQ(File->RecordSize(), Columns.RecordSize());
  EXPECT_EQ(File->RecordIdPosition(), 0);
  EXPECT_EQ(Schema.Capacity, 1000);
  for (int32_t i = 0; i < Columns.Count(); ++i) {
    const TCvxColumnDef& Want = *Columns.GetColumnDef(i);
    const TCvxColumnDef& Got = *Schema.Columns.GetColumnDef(i);
    SCOPED_TRACE(std::string(Want.Name.begin(), Want.Name.end()));
    EXPECT_EQ(Got.ColumnType(), Want.ColumnType());
    EXPECT_EQ(Got.Size, Want.Size);
    EXPECT_EQ(Got.Options, Want.Options);
    EXPECT_EQ(Got.Position, Want.Position);
    EXPECT_EQ(Got.DataType, Want.DataType);
  }
  // A dynamic_cast to a reference throws std::bad_cast when the object is of another class, so
  // these casts also prove that the right column class was created.
  const auto& RecordId = dynamic_cast<const TCvxRecordIdColumnDef&>(*Schema.Columns.GetColumnDef(0));
  EXPECT_EQ(RecordId.IndexSpec, u"Name");
  EXPECT_TRUE(RecordId.UniqueIdInfo());
  EXPECT_EQ(dynamic_cast<const TCvxTextColumnDef&>(*Schema.Columns.GetColumnDef(1)).CollationName(), u"German_CI");
  EXPECT_EQ(dynamic_cast<const TCvxTextColumnDef&>(*Schema.Columns.GetColumnDef(1)).MaxLen(), 300);
  EXPECT_EQ(dynamic_cast<const TCvxNumberColumnDef&>(*Schema.Columns.GetColumnDef(5)).Scale(), 2);
  EXPECT_EQ(dynamic_cast<const TCvxEnumColumnDef&>(*Schema.Columns.GetColumnDef(6)).CalcEnumValueList(u','),
            u"red,green,blue");
  EXPECT_EQ(dynamic_cast<const TCvxAdlColumnDef&>(*Schema.Columns.GetColumnDef(7)).LinkedTable, u"Adressen");
  EXPECT_EQ(dynamic_cast<const TCvxAdlColumnDef&>(*Schema.Columns.GetColumnDef(8)).LinkedTable, u"Orders");
  EXPECT_EQ(dynamic_cast<const TCvxTimeColumnDef&>(*Schema.Columns.GetColumnDef(9)).Precision(), 3);
}

// Covers the definitions beyond plain columns. The expressions are stored as syntax kind and
// source text, and on opening the callbacks registered by the fixture turn them into objects
// again.
TEST_F(CvxDataFileTest, ConstraintsTypesAndCalculationsComeBack) {
  AddRecordId();
  AddString(u"Name", 20);
  Columns.Add(u"Total", Type(ctLongInt), CVX_COL_CALC_ON_STORE);
  // Index 2 is the Total column, behind the record id and Name. The calculation uses a different
  // syntax kind from the condition below, so a mix-up of the two would be noticed.
  Columns.GetColumnDef(2)->SetCalculation(std::make_unique<cvxfiletest::TSourceCalculation>(tesCorvoPL, u"a+1"));
  Types.Add(std::make_unique<TCvxTypeDef>(u"Money", 100, 3));
  Keys.Add(std::make_unique<TCvxCandidateKeyDef>(u"PK", u"_XXX", true));
  Keys.Add(std::make_unique<TCvxCandidateKeyDef>(u"UK", u"Name,Total", false));
  Checks.Add(std::make_unique<TCvxCheckDef>(
      u"Positive", std::make_unique<cvxfiletest::TSourceCondition>(tesCorvoSQL, u"Total > 0")));
  // The update and delete actions differ on purpose: were they swapped on the way, the last two
  // expectations would fail.
  ForeignKeys.Add(TCvxForeignKeyDef::CreateStr(u"FK", u"Name", u"Names", u"Id", traCascade, traSetNull));
  TSchema Schema;
  auto File = RoundTrip(Schema);

  ASSERT_EQ(Schema.Types.Count(), 1);
  const auto& UserType = dynamic_cast<const TCvxTypeDef&>(*Schema.Types.GetNamedDef(0));
  EXPECT_EQ(UserType.Name(), u"Money");
  EXPECT_EQ(UserType.TypeCode, 100);
  EXPECT_EQ(UserType.SuperTypeCode, 3);
  const TCvxCalculation* Calculation = Schema.Columns.GetColumnDef(2)->Calculation();
  ASSERT_NE(Calculation, nullptr);
  EXPECT_EQ(Calculation->Kind(), tesCorvoPL);
  EXPECT_EQ(Calculation->Source(), u"a+1");
  ASSERT_EQ(Schema.Keys.Count(), 2);
  const auto& Unique = dynamic_cast<const TCvxCandidateKeyDef&>(*Schema.Keys.GetNamedDef(1));
  EXPECT_FALSE(Unique.IsPrimaryKey());
  EXPECT_EQ(Unique.ColumnNamesStr(), u"Name,Total");
  ASSERT_EQ(Schema.Checks.Count(), 1);
  const auto& Check = dynamic_cast<const TCvxCheckDef&>(*Schema.Checks.GetNamedDef(0));
  EXPECT_EQ(Check.Condition()->Source(), u"Total > 0");
  EXPECT_EQ(Check.Condition()->Syntax(), tesCorvoSQL);
  ASSERT_EQ(Schema.ForeignKeys.Count(), 1);
  const auto& Foreign = dynamic_cast<const TCvxForeignKeyDef&>(*Schema.ForeignKeys.GetNamedDef(0));
  EXPECT_EQ(Foreign.ColumnNamesStr(), u"Name");
  EXPECT_EQ(Foreign.ParentTableName(), u"Names");
  EXPECT_EQ(Foreign.ParentColumnNamesStr(), u"Id");
  EXPECT_EQ(Foreign.UpdateAction(), traCascade);
  EXPECT_EQ(Foreign.DeleteAction(), traSetNull);
}

// The user type is handed to Create but is missing after the open, without an error. That both
// columns still arrive shows that writer and reader agree on the shorter stream.
TEST_F(CvxDataFileTest, LevelFiveStoresNoUserTypes) {
  AddRecordId(u"Id", 5);
  AddString(u"Name", 20, 5);
  Types.Add(std::make_unique<TCvxTypeDef>(u"Money", 100, 3));
  TSchema Schema;
  auto File = RoundTrip(Schema, 5);
  EXPECT_EQ(File->Version(), 5);
  EXPECT_EQ(Schema.Types.Count(), 0);
  EXPECT_EQ(Schema.Columns.Count(), 2);
}

// Without a record-id column the position is -1 rather than 0, which would be a valid position.
// The empty specification still takes its two length bytes, so the counts behind it stay where
// they are: Spec is 4707, user types stand at 4709 and columns at 4711.
TEST_F(CvxDataFileTest, ATableWithoutRecordIdStoresNoIndexFlag) {
  AddString(u"Name", 20);
  TSchema Schema;
  auto File = RoundTrip(Schema);
  EXPECT_EQ(Schema.Columns.FindFirst(ctRecordId), nullptr);
  EXPECT_EQ(File->RecordIdPosition(), -1);
  const std::vector<uint8_t> Image = Bytes();
  // Behind collation, capacity, reserved, record size and reserved: the empty
  // specification, then at once the user-type count.
  const size_t Spec = 4529 + 82 + 82 + 2 + 4 + 4 + 2 + 2;
  EXPECT_EQ(TkqMemory::ReadInt16(Image.data(), Spec), 0);
  EXPECT_EQ(TkqMemory::ReadInt16(Image.data(), Spec + 2), 0);
  EXPECT_EQ(TkqMemory::ReadInt16(Image.data(), Spec + 4), 1);
}

// Writes a file with one pass phrase and opens it with another. A phrase that differs just in case
// or in one letter gives error 38, also at level 5 and with a letter outside ASCII.
TEST_F(CvxDataFileTest, PassPhrasesAreChecked) {
  struct Case {
    TkqEncryptionMethod Method;
    int16_t Level;
    std::u16string Key;
    std::u16string OpenKey;
    int Error;
  };
  const Case Cases[] = {
      {emBlowfish, 6, u"Geheim", u"Geheim", 0},   {emBlowfish, 6, u"Geheim", u"geheim", 38},
      {emRijndael, 6, u"Jelszó", u"Jelszó", 0},    {emRijndael, 5, u"Jelszó", u"Jelszx", 38},
      {emProtection, 6, u"Secret", u"Secret", 0},  {emProtection, 6, u"Secret", u"Other", 38},
      {emProtection, 5, u"Jelszó", u"Jelszó", 0},  {emProtection, 5, u"Jelszó", u"Jelszo", 38},
      {emFast, 6, u"Key", u"Kez", 38},             {emNone, 6, u"", u"", 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.OpenKey.begin(), C.OpenKey.end()) + " " + std::to_string(C.Method));
    // The list belongs to the fixture and outlives one round. Without clearing it, record-id
    // columns of different levels would pile up.
    Columns.Clear();
    AddRecordId(u"Id", C.Level);
    Cryptor.SetEncryptionMethod(C.Method);
    Cryptor.SetKey(C.Key);
    // Creating a file over an existing one is refused, so the file of the previous round has to go
    // first.
    Folder.FileSystem.DeleteFile(u"Orders.cvxt");
    int16_t Result = -1;
    auto File = Create<TCvxHeapDataFile>(u"Orders.cvxt", C.Level, &Result);
    ASSERT_EQ(Result, 0);
    File->Flush();
    File.reset();
    // Gets the key but no method: the open has to take the method from the file, which is tested
    // below for the rounds that succeed.
    TkqCryptor Reader;
    Reader.SetKey(C.OpenKey);
    TSchema Schema;
    EXPECT_EQ(EngineErrorOf([&] { OpenFile<TCvxHeapDataFile>(u"Orders.cvxt", Schema, Reader); }), C.Error);
    if (C.Error == 0) {
      EXPECT_EQ(Reader.EncryptionMethod(), C.Method);
    }
  }
}

// Byte 6 and the length at 4525 are read without decrypting, so the header stays plain while the
// stream behind it is encrypted.
TEST_F(CvxDataFileTest, TheSchemaStreamIsEncryptedAsOneUnit) {
  AddRecordId();
  AddString(u"Name", 20);
  Cryptor.SetEncryptionMethod(emBlowfish);
  Cryptor.SetKey(u"Geheim");
  TSchema Schema;
  RoundTrip(Schema);
  const std::vector<uint8_t> Image = Bytes();
  EXPECT_EQ(Image[6], temBlowfish);
  const int32_t Length = TkqMemory::ReadInt32(Image.data(), 4525);
  std::vector<uint8_t> Stream(Image.begin() + 4529, Image.begin() + 4529 + Length);
  EXPECT_NE(TkqMemory::ReadInt16(Stream.data(), 0), 40);
  // One call over the full length has to restore both the leading 40 and the zero at the very end,
  // so the padding is encrypted along with the fields.
  TCvxBlowfishEncryption(u"Geheim").DecryptBlock(Stream.data(), Length);
  EXPECT_EQ(TkqMemory::ReadInt16(Stream.data(), 0), 40);
  EXPECT_EQ(Stream.back(), 0);
}

// Patches one field of a plain schema stream and expects the open to fail.
TEST_F(CvxDataFileTest, DamagedSchemasAreRefused) {
  AddRecordId();
  AddString(u"Name", 20);
  // Adds up the fields in front: check string and pass phrase with 82 bytes each, then the empty
  // collation with 2. Capacity is thus at 4695, the record size at 4703 and the column count at
  // 4711.
  const size_t Capacity = 4529 + 82 + 82 + 2;
  const size_t RecordSize = Capacity + 8;
  const size_t ColumnCount = RecordSize + 4 + 2 + 2;
  struct Case {
    size_t Offset;
    int Width;
    int32_t Value;
  };
  // The intact file has two columns and a record size of 4 + 21 = 25. The values contradict that,
  // as 99 and 3 do, or lie outside what is accepted, as 0 and 1001 do. A stream length of 100 ends
  // inside the first two fields, which need 164 bytes.
  const Case Cases[] = {
      {RecordSize, 2, 99}, {RecordSize, 2, 0}, {ColumnCount, 2, 0}, {ColumnCount, 2, 1001},
      {ColumnCount, 2, 3}, {Capacity, 4, 0},   {4525, 4, 100},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Offset);
    // The file is made anew in each round, so an error comes from one damaged field and not from
    // an earlier one.
    Folder.FileSystem.DeleteFile(u"Orders.cvxt");
    Create<TCvxHeapDataFile>(u"Orders.cvxt")->Flush();
    std::vector<uint8_t> Image = Bytes();
    if (C.Width == 2)
      TkqMemory::WriteInt16(Image.data(), static_cast<int32_t>(C.Offset), static_cast<int16_t>(C.Value));
    else
      TkqMemory::WriteInt32(Image.data(), static_cast<int32_t>(C.Offset), C.Value);
    Folder.WriteFileBytes("Orders.cvxt", Image);
    TSchema Schema;
    EXPECT_EQ(EngineErrorOf([&] { OpenFile<TCvxHeapDataFile>(u"Orders.cvxt", Schema); }), 134);
  }
}

// A slot of 90 bytes holds a 2-byte length and at most 44 characters, so the name of 50 characters
// is cut to 44 when stored.
TEST_F(CvxDataFileTest, IndexNamesRoundTripCutAndDelete) {
  AddRecordId();
  auto File = Create<TCvxHeapDataFile>(u"Orders.cvxt");
  const std::u16string Long(50, u'x');
  File->IndexNames() = {u"First", Long, u"Third"};
  ASSERT_EQ(File->WriteIndexNames(), 0);
  // Emptied so that the names found afterwards can only come from the file.
  File->IndexNames().clear();
  ASSERT_EQ(File->ReadIndexNames(), 0);
  ASSERT_EQ(File->IndexNames().size(), 3u);
  EXPECT_EQ(File->IndexNames()[1], std::u16string(44, u'x'));
  // Positions count from 1, so this removes "First". Position 9 does not exist; the call still
  // returns 0 and leaves the list alone.
  EXPECT_EQ(File->DeleteIndexName(1), 0);
  EXPECT_EQ(File->DeleteIndexName(9), 0);
  EXPECT_EQ(File->IndexNames(), (std::vector<std::u16string>{std::u16string(44, u'x'), u"Third"}));
  ASSERT_EQ(File->WriteIndexNames(), 0);
  File->Flush();
  const std::vector<uint8_t> Image = Bytes();
  // The count stands at 23 and the slots begin at 25. The second slot is at 25 + 90 = 115, with
  // its length there and its first character at 117.
  EXPECT_EQ(TkqMemory::ReadInt16(Image.data(), 23), 2);
  EXPECT_EQ(TkqMemory::ReadInt16(Image.data(), 23 + 2), 44);
  EXPECT_EQ(TkqMemory::ReadInt16(Image.data(), 23 + 2 + 90), 5);
  EXPECT_EQ(TkqMemory::ReadInt16(Image.data(), 23 + 2 + 90 + 2), u'T');
}

TEST_F(CvxDataFileTest, RecordIdsAreIssuedAndRevoked) {
  Columns.Add(std::make_unique<TCvxRecordIdColumnDef>(u"Id", Type(ctRecordId), 0, u""));
  auto File = Create<TCvxHeapDataFile>(u"Orders.cvxt");
  EXPECT_EQ(File->ReadNextRecordId(), 1);
  EXPECT_EQ(File->ObtainNewRecordId(), 1);
  EXPECT_EQ(File->ObtainNewRecordId(), 2);
  // Revoking takes effect just for the id issued last. Id 1 is older than 2, so the next id stays
  // 3; revoking 2 sets it back to 2. Both calls return 0.
  EXPECT_EQ(File->RevokeRecordId(1), 0);
  EXPECT_EQ(File->ReadNextRecordId(), 3);
  EXPECT_EQ(File->RevokeRecordId(2), 0);
  EXPECT_EQ(File->ReadNextRecordId(), 2);
  EXPECT_EQ(File->WriteNextRecordId(40), 0);
  File->Flush();
  EXPECT_EQ(TkqMemory::ReadInt32(Bytes().data(), 15), 40);
}

// Either kind of slash ends the directory, and the extension is recognised in capitals too. ".rel"
// is not among the extensions dropped, so that name stays whole.
TEST(CvxOwnTableName, DropsDirectoryAndTableExtensions) {
  EXPECT_EQ(OwnTableName(u"data/Orders.cvxt"), u"Orders");
  EXPECT_EQ(OwnTableName(u"C:\\db\\Orders.DAT"), u"Orders");
  EXPECT_EQ(OwnTableName(u"Orders.rel"), u"Orders.rel");
}

}  // namespace
