/*
 * Checks the table header of levels 1 to 4 by creating T.dat through TCvxHeapDataFile, comparing
 * its raw bytes and accessors with values worked out by hand, and opening it again into a fresh
 * TSchema. The damage tests patch the saved bytes between closing and reopening, so they rely on
 * the same field offsets that the layout tests pin down. A table has to be flushed before its
 * bytes are read, because the tests look at the file from outside. Tests that create the table
 * repeatedly release the file object and delete T.dat before the next round.
 */
#include "engine/storage/CvxLegacyHeader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CvxDataFileTestSupport.h"
#include "engine/foundation/CvxDataDateTime.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxHeapDataFile.h"

using cvxfiletest::EngineErrorOf;
using cvxfiletest::TSchema;
using CvxData::TCvxDataType;

namespace {

// Expected header bytes, built field by field from the file layout.
struct TImage {
  std::vector<uint8_t> B;
  void U8(uint8_t V) { B.push_back(V); }
  // Low byte first and computed by hand, so the expected image does not depend on the byte order
  // of the host: 0x0102 gives 02 01.
  void I16(int16_t V) { U8(V & 0xFF), U8((V >> 8) & 0xFF); }
  // The low half goes first as well: 0xFF57AA64 becomes 64 AA 57 FF.
  void I32(int32_t V) { I16(static_cast<int16_t>(V & 0xFFFF)), I16(static_cast<int16_t>(V >> 16)); }
  void Zeros(size_t N) { B.resize(B.size() + N, 0); }
  // Takes N + 1 bytes whatever the text is: a length byte, the text, then zeros. S must not be
  // longer than N, because N - S.size() is unsigned and would wrap to a huge fill.
  void Short(const std::string& S, size_t N) {
    U8(static_cast<uint8_t>(S.size()));
    B.insert(B.end(), S.begin(), S.end());
    Zeros(N - S.size());
  }
  // A 16-bit length and no padding, so what follows moves with the length of the text.
  void AStr(const std::string& S) {
    I16(static_cast<int16_t>(S.size()));
    B.insert(B.end(), S.begin(), S.end());
  }
};

// The schema under construction lives in the base fixture (Columns, Keys, Checks, ForeignKeys) and
// survives from one loop pass to the next, which is why the looping tests clear it themselves.
class CvxLegacyHeaderTest : public cvxfiletest::TDataFileFixture {
 protected:
  void AddInt16(const std::u16string& Name, int16_t Level) { Columns.Add(Name, Type(ctInt16, Level), 0); }
  std::unique_ptr<TCvxHeapDataFile> NewTable(int16_t Level, int16_t Expected = 0) {
    // Starts at a value that no caller expects, so a creation that left the result unset would
    // fail the check below.
    int16_t Result = -1;
    auto File = Create<TCvxHeapDataFile>(u"T.dat", Level, &Result);
    EXPECT_EQ(Result, Expected);
    // A refused table has nothing to flush. For a created one the flush puts the header on disk,
    // where Image() can read it.
    if (Result == 0) {
      EXPECT_EQ(File->Flush(), 0);
    }
    return File;
  }
  // Reopens T.dat; the engine code of a failure, 0 on success.
  int Reopen(TSchema& Schema, TkqCryptor& With, std::unique_ptr<TCvxHeapDataFile>* Out = nullptr) {
    // The file is closed again at the end of the lambda unless the caller asked for it through
    // Out; after a failure Out keeps its old value.
    return EngineErrorOf([&] {
      auto File = OpenFile<TCvxHeapDataFile>(u"T.dat", Schema, With);
      if (Out) *Out = std::move(File);
    });
  }
  int Reopen(TSchema& Schema, std::unique_ptr<TCvxHeapDataFile>* Out = nullptr) {
    return Reopen(Schema, PlainCryptor, Out);
  }
  // Never given a key here; tests of encrypted tables pass their own cryptor to the other Reopen.
  TkqCryptor PlainCryptor;
  std::vector<uint8_t> Image() { return Folder.FileBytes("T.dat"); }
};

// Nr Int16 and Name String[10]: record size 13 below level 4.
TEST_F(CvxLegacyHeaderTest, HeaderImagesByLevel) {
  for (int16_t Level = 1; Level <= 4; ++Level) {
    SCOPED_TRACE(Level);
    Columns.Clear();
    AddInt16(u"Nr", Level);
    AddString(u"Name", 10, Level);
    const int16_t RecordSize = static_cast<int16_t>(Columns.RecordSize());
    TImage X;
    X.I32(static_cast<int32_t>(0xFF57AA64));
    X.I16(Level);
    // These 4 bytes exist from level 3 on and move the record count from offset 6 to offset 10.
    if (Level >= 3) X.Short("", 3);
    X.I32(0);
    X.I16(RecordSize);
    X.I16(2);
    if (Level == 4) X.I32(1000);
    // The index-name area, still all zeros in a new table. It begins at 14 for levels 1 and 2, at
    // 18 for level 3, and at 22 for level 4, which has the extra 32-bit number in front.
    X.Zeros(Level == 1 ? 67 : Level == 4 ? 2252 : 677);
    struct Column {
      std::string Name;
      uint8_t Type;
      int16_t Size;
    };
    // Size is the space in the record, and the header stores one less: 2 is written as 1, and 11
    // as 10.
    for (const Column& C : {Column{"Nr", 2, 2}, Column{"Name", 1, 11}}) {
      if (Level == 4) {
        X.AStr(C.Name);
        X.I16(static_cast<int16_t>(C.Size - 1));
        X.U8(C.Type);
        X.I32(0x80);
        continue;
      }
      // Below level 4 a descriptor has a fixed length: 2 + 41 + 1 + 2 = 46 bytes at levels 1 and
      // 2, and 2 + 41 + 1 + 10 = 54 at level 3.
      X.Zeros(2);
      X.Short(C.Name, 40);
      X.U8(static_cast<uint8_t>(C.Size - 1));
      if (Level <= 2) {
        X.U8(0);
        X.U8(C.Type);
      } else {
        X.Zeros(3);
        X.U8(C.Type);
        X.Zeros(6);
      }
    }
    // The pass phrase field, 11 bytes, empty because this table is not encrypted.
    X.Short("", 10);
    size_t CheckAt = 0;
    if (Level == 4) {
      // Counts 16-bit units, hence the 80 bytes that follow. Their content is not predicted in the
      // image but checked separately below.
      X.I16(40);
      CheckAt = X.B.size();
      X.Zeros(80);
      X.I16(0);  // calculations
      X.Zeros(6);  // keys, checks, foreign keys
    }
    auto File = NewTable(Level);
    // Records start directly behind the header, so the length of the image is also the expected
    // data start.
    EXPECT_EQ(File->DataStart(), static_cast<int64_t>(X.B.size()));
    std::vector<uint8_t> Got = Image();
    ASSERT_GE(Got.size(), X.B.size());
    Got.resize(X.B.size());
    if (Level == 4) {
      // Units 7 and 23 of the 40 repeat the record size and the column count; the low byte of each
      // other unit has to be a lower-case letter.
      EXPECT_EQ(TkqMemory::ReadInt16(Got.data(), static_cast<int32_t>(CheckAt + 14)), RecordSize);
      EXPECT_EQ(TkqMemory::ReadInt16(Got.data(), static_cast<int32_t>(CheckAt + 46)), 2);
      for (size_t i = 0; i < 80; i += 2)
        if (i != 14 && i != 46) {
          EXPECT_TRUE(Got[CheckAt + i] >= 'a' && Got[CheckAt + i] <= 'z') << i;
        }
      // Blanked after its own checks, so that the comparison of the whole header meets the zeros
      // of the image.
      std::fill(Got.begin() + static_cast<long>(CheckAt), Got.begin() + static_cast<long>(CheckAt) + 80, 0);
    }
    EXPECT_EQ(Got, X.B);
    File.reset();
    Folder.FileSystem.DeleteFile(u"T.dat");
  }
}

// Ties the accessors to the bytes. Each first descriptor follows from the two columns before it,
// as in 14 + 67 = 81 or 22 + 2252 = 2274.
TEST_F(CvxLegacyHeaderTest, PositionsByLevel) {
  struct Case {
    int16_t Level;
    int32_t Count, Names, NamesSize, FirstDescriptor;
  };
  // Five Int16 columns: the descriptors follow the index-name area.
  const Case Cases[] = {{1, 6, 14, 67, 81}, {2, 6, 14, 677, 691}, {3, 10, 18, 677, 695}, {4, 10, 22, 2252, 2274}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Level);
    Columns.Clear();
    for (int i = 1; i <= 5; ++i) AddInt16(u"C" + std::u16string(1, static_cast<char16_t>(u'0' + i)), C.Level);
    auto File = NewTable(C.Level);
    EXPECT_EQ(File->GetRecordCountOffset(), C.Count);
    EXPECT_EQ(File->GetIndexNamesOffset(), C.Names);
    EXPECT_EQ(File->GetIndexNamesSize(), C.NamesSize);
    const std::vector<uint8_t> Got = Image();
    // A level-4 descriptor opens with the 16-bit name length, 2 for "C1". Lower levels have two
    // bytes and a length byte first, so the name starts at offset 3.
    if (C.Level == 4) {
      EXPECT_EQ(TkqMemory::ReadInt16(Got.data(), C.FirstDescriptor), 2);
    } else {
      EXPECT_EQ(Got[C.FirstDescriptor + 3], 'C');
    }
    if (C.Level == 3) {
      EXPECT_EQ(Got[C.FirstDescriptor + 54 + 3], 'C');  // 54-byte descriptors
    }
    // Ten bytes make one record of five Int16 columns. After the flush the stored count must have
    // gone from 0 to 1 at the offset the accessor named.
    File->InsertRecord(std::vector<uint8_t>(10, 7).data());
    File->Flush();
    EXPECT_EQ(TkqMemory::ReadInt32(Image().data(), C.Count), 1);
    File.reset();
    Folder.FileSystem.DeleteFile(u"T.dat");
  }
}

TEST_F(CvxLegacyHeaderTest, SchemaAndRecordsRoundTripByLevel) {
  for (int16_t Level = 1; Level <= 4; ++Level) {
    SCOPED_TRACE(Level);
    Columns.Clear();
    Columns.Add(std::make_unique<TCvxRecordIdColumnDef>(u"Id", Type(ctRecordId, Level), 0, u"Nr"));
    AddInt16(u"Nr", Level);
    AddString(u"Name", 20, Level);
    Columns.Add(u"Betrag", TCvxDataType::GetFloatType(ctFloat, true, 2, Level), CVX_COL_NULLABLE);
    Columns.Add(u"Tag", Type(ctDate, Level, true), CVX_COL_NULLABLE);
    Columns.Add(u"Zeit", TCvxDataType::GetDateTimeType(ctTime, true, 3, Level >= 4, Level), CVX_COL_NULLABLE);
    Columns.Add(std::make_unique<TCvxEnumColumnDef>(u"Farbe", u"Rot,Gruen,Blau", CVX_COL_NULLABLE, Level));
    Columns.Add(std::make_unique<TCvxAdlColumnDef>(u"Kunde", Type(ctLink, Level, true), CVX_COL_NULLABLE, u"Adressen"));
    Columns.Add(u"Summe", Type(ctInt16, Level), CVX_COL_CALC_ON_STORE);
    Columns.GetColumnDef(8)->SetCalculation(
        std::make_unique<cvxfiletest::TSourceCalculation>(tesCorvoPL, u"Nr * 2"));
    // Only level 4 is given keys, checks and foreign keys, so the reopened lower levels must
    // report no keys.
    if (Level == 4) {
      Keys.Add(std::make_unique<TCvxCandidateKeyDef>(u"PK", u"Nr,Name", true));
      Checks.Add(std::make_unique<TCvxCheckDef>(
          u"Positiv", std::make_unique<cvxfiletest::TSourceCondition>(tesCorvoPL, u"Nr > 0")));
      ForeignKeys.Add(std::make_unique<TCvxForeignKeyDef>(u"FK", u"$Nr", u"Eltern", u"$Nr", traCascade, traSetNull));
    }
    const int32_t RecordSize = Columns.RecordSize();
    auto File = NewTable(Level);
    File->IndexNames() = {u"ByNr", u"ByName"};
    ASSERT_EQ(File->WriteIndexNames(), 0);
    // Reading the next record id does not use it up; obtaining it does. Both give 1 here, and the
    // reopened file continues with 2.
    EXPECT_EQ(File->ReadNextRecordId(), 1);
    EXPECT_EQ(File->ObtainNewRecordId(), 1);
    std::vector<uint8_t> Record(RecordSize, 0x41);
    ASSERT_EQ(File->InsertRecord(Record.data()), 1);
    ASSERT_EQ(File->Flush(), 0);
    File.reset();

    TSchema S;
    std::unique_ptr<TCvxHeapDataFile> Opened;
    ASSERT_EQ(Reopen(S, &Opened), 0);
    EXPECT_EQ(Opened->Version(), Level);
    EXPECT_EQ(Opened->RecordCount(), 1);
    EXPECT_EQ(Opened->ReadNextRecordId(), 2);
    // The header has a place for the capacity only at level 4; the lower levels come back with a
    // fixed 10000000.
    EXPECT_EQ(S.Capacity, Level == 4 ? 1000 : 10000000);
    // Level 1, with its 67-byte name area, keeps only the first of the two index names.
    const std::vector<std::u16string> Names =
        Level == 1 ? std::vector<std::u16string>{u"ByNr"} : std::vector<std::u16string>{u"ByNr", u"ByName"};
    EXPECT_EQ(Opened->IndexNames(), Names);
    ASSERT_EQ(S.Columns.Count(), 9);
    ASSERT_EQ(S.Columns.RecordSize(), RecordSize);
    const char16_t* Expected[] = {u"Id", u"Nr", u"Name", u"Betrag", u"Tag", u"Zeit", u"Farbe", u"Kunde", u"Summe"};
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(S.Columns.GetColumnDef(i)->Name, Expected[i]);
      EXPECT_EQ(S.Columns.GetColumnDef(i)->ColumnType(), Columns.GetColumnDef(i)->ColumnType());
      EXPECT_EQ(S.Columns.GetColumnDef(i)->Size, Columns.GetColumnDef(i)->Size) << i;
    }
    // The casts to references throw if a column was loaded as another class, so they check the
    // class as well as the attribute.
    EXPECT_EQ(dynamic_cast<TCvxRecordIdColumnDef&>(*S.Columns.GetColumnDef(0)).IndexSpec, u"Nr");
    EXPECT_EQ(dynamic_cast<TCvxTextColumnDef&>(*S.Columns.GetColumnDef(2)).MaxLen(), 20);
    EXPECT_EQ(dynamic_cast<TCvxNumberColumnDef&>(*S.Columns.GetColumnDef(3)).Scale(), 2);
    EXPECT_EQ(dynamic_cast<TCvxTimeColumnDef&>(*S.Columns.GetColumnDef(5)).Precision(), 3);
    EXPECT_EQ(dynamic_cast<TCvxEnumColumnDef&>(*S.Columns.GetColumnDef(6)).CalcEnumValueList(u','), u"Rot,Gruen,Blau");
    EXPECT_EQ(dynamic_cast<TCvxAdlColumnDef&>(*S.Columns.GetColumnDef(7)).LinkedTable, u"Adressen");
    ASSERT_NE(S.Columns.GetColumnDef(8)->Calculation(), nullptr);
    EXPECT_EQ(S.Columns.GetColumnDef(8)->Calculation()->Source(), u"Nr * 2");
    std::vector<uint8_t> Read(RecordSize);
    ASSERT_EQ(Opened->ReadRecord(1, Read.data()), 0);
    EXPECT_EQ(Read, Record);
    ASSERT_EQ(S.Keys.Count(), Level == 4 ? 1 : 0);
    if (Level == 4) {
      const auto& Key = dynamic_cast<const TCvxCandidateKeyDef&>(*S.Keys.GetNamedDef(0));
      EXPECT_TRUE(Key.IsPrimaryKey());
      EXPECT_EQ(Key.ColumnNamesStr(), u"Nr,Name");
      ASSERT_EQ(S.Checks.Count(), 1);
      EXPECT_EQ(dynamic_cast<const TCvxCheckDef&>(*S.Checks.GetNamedDef(0)).Condition()->Source(), u"Nr > 0");
      ASSERT_EQ(S.ForeignKeys.Count(), 1);
      const auto& Fk = dynamic_cast<const TCvxForeignKeyDef&>(*S.ForeignKeys.GetNamedDef(0));
      EXPECT_EQ(Fk.ParentTableName(), u"Eltern");
      EXPECT_EQ(Fk.ColumnNamesStr(), u"Nr");
      EXPECT_EQ(Fk.UpdateAction(), traCascade);
      EXPECT_EQ(Fk.DeleteAction(), traSetNull);
    }
    Opened.reset();
    Folder.FileSystem.DeleteFile(u"T.dat");
    Keys.Clear();
    Checks.Clear();
    ForeignKeys.Clear();
  }
}

TEST_F(CvxLegacyHeaderTest, LinkNameIsCutAtLevel2) {
  Columns.Add(std::make_unique<TCvxAdlColumnDef>(u"Kunde", Type(ctLink, 2, true), CVX_COL_NULLABLE,
                                                 u"Adressen_mit_einem_langen_Namen"));
  NewTable(2);
  const std::vector<uint8_t> Got = Image();
  // Start of the first descriptor at level 2: fixed part plus index-name area.
  const int32_t D = 14 + 677;
  // The linked table is stored inside the column name. "Kunde(Adressen_mit_einem_langen_Namen)"
  // would need 38 characters and is cut to 35, which loses "en" and the closing parenthesis;
  // reading must manage without that parenthesis.
  EXPECT_EQ(Got[D + 2], 35);
  EXPECT_EQ(std::string(Got.begin() + D + 3, Got.begin() + D + 38), "Kunde(Adressen_mit_einem_langen_Nam");
  TSchema S;
  ASSERT_EQ(Reopen(S), 0);
  EXPECT_EQ(S.Columns.GetColumnDef(0)->Name, u"Kunde");
  EXPECT_EQ(dynamic_cast<TCvxAdlColumnDef&>(*S.Columns.GetColumnDef(0)).LinkedTable, u"Adressen_mit_einem_langen_Nam");
}

TEST_F(CvxLegacyHeaderTest, StoredNamesAreCleanedAndMadeUnique) {
  AddInt16(u"Name", 3);
  AddInt16(u"Name", 3);
  AddInt16(u"Wert", 3);
  AddInt16(u"Leer", 3);
  NewTable(3);
  std::vector<uint8_t> Bytes = Image();
  const int32_t D = 18 + 677;
  // Patches the length byte and the text of a 54-byte descriptor. Leftovers of a longer old name
  // stay behind: an empty name leaves "Leer" in place, and only the length 0 makes it empty.
  auto SetName = [&](int Column, const std::string& Name) {
    Bytes[D + 54 * Column + 2] = static_cast<uint8_t>(Name.size());
    std::copy(Name.begin(), Name.end(), Bytes.begin() + D + 54 * Column + 3);
  };
  SetName(2, "Wert__ x");
  SetName(3, "");
  Folder.WriteFileBytes("T.dat", Bytes);
  TSchema S;
  ASSERT_EQ(Reopen(S), 0);
  const char16_t* Expected[] = {u"Name", u"Name_2", u"Wert", u"Column5"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(S.Columns.GetColumnDef(i)->Name, Expected[i]);
}

TEST_F(CvxLegacyHeaderTest, RecordCountBeyondTheFileIsRepaired) {
  AddInt16(u"Nr", 2);
  auto File = NewTable(2);
  const int64_t Start = File->DataStart();
  for (int i = 0; i < 3; ++i) File->InsertRecord(std::vector<uint8_t>(2, 1).data());
  File->Flush();
  File.reset();
  std::vector<uint8_t> Bytes = Image();
  // Offset 6 is the record count at level 2.
  TkqMemory::WriteInt32(Bytes.data(), 6, 100000);
  Folder.WriteFileBytes("T.dat", Bytes);
  // The file holds whole pages, far fewer than the stored count of records.
  const int32_t Held = static_cast<int32_t>((static_cast<int64_t>(Bytes.size()) - Start) / 2);
  TSchema S;
  std::unique_ptr<TCvxHeapDataFile> Opened;
  ASSERT_EQ(Reopen(S, &Opened), 0);
  // The count is cut to what the length of the file has room for at 2 bytes a record, so it need
  // not be the 3 that were inserted.
  EXPECT_EQ(Opened->RecordCount(), Held);
  // Writes the corrected count back, which the last check reads from the file.
  Opened->Flush();
  Opened.reset();
  EXPECT_EQ(TkqMemory::ReadInt32(Image().data(), 6), Held);
}

TEST_F(CvxLegacyHeaderTest, DamagedHeadersAreRefused) {
  AddInt16(u"Nr", 3);
  Columns.Add(u"Text", Type(ctMemo, 3, true), CVX_COL_NULLABLE);
  NewTable(3);
  const std::vector<uint8_t> Good = Image();
  const int32_t D = 18 + 677;
  struct Case {
    const char* What;
    // A negative offset cuts the file to Value bytes; otherwise Value overwrites Width bytes
    // there. At level 3, offset 14 is the record size and 16 the column count.
    int32_t Offset;
    int Width;
    int32_t Value;
    int Error;
  };
  const Case Cases[] = {
      {"no columns", 16, 2, 0, 134},
      {"too many columns", 16, 2, 1001, 134},
      {"record size 0", 14, 2, 0, 134},
      {"record size differs", 14, 2, 7, 134},
      {"column count differs", 16, 2, 3, 134},
      {"memo of size 5", D + 54 + 43, 1, 4, 124},
      {"cut file", -1, 0, D + 60, 134},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    // Each case damages a fresh copy, so one fault never hides another.
    std::vector<uint8_t> Bytes = Good;
    if (C.Offset < 0)
      Bytes.resize(C.Value);
    else if (C.Width == 1)
      Bytes[C.Offset] = static_cast<uint8_t>(C.Value);
    else
      TkqMemory::WriteInt16(Bytes.data(), C.Offset, static_cast<int16_t>(C.Value));
    Folder.WriteFileBytes("T.dat", Bytes);
    TSchema S;
    EXPECT_EQ(Reopen(S), C.Error);
  }
}

TEST_F(CvxLegacyHeaderTest, SkippedDescriptorTypesLowerTheColumnCount) {
  AddInt16(u"Nr", 2);
  AddInt16(u"Alt", 2);
  NewTable(2);
  std::vector<uint8_t> Bytes = Image();
  Bytes[14 + 677 + 46 + 45] = 14;  // the second column becomes a type without a class
  // The skipped column no longer counts towards the record size, so that goes from 4 to 2. The
  // stored column count stays 2, and one column is loaded.
  TkqMemory::WriteInt16(Bytes.data(), 10, 2);
  Folder.WriteFileBytes("T.dat", Bytes);
  TSchema S;
  ASSERT_EQ(Reopen(S), 0);
  ASSERT_EQ(S.Columns.Count(), 1);
  EXPECT_EQ(S.Columns.GetColumnDef(0)->Name, u"Nr");
}

TEST_F(CvxLegacyHeaderTest, PassPhraseFieldsAndCiphers) {
  struct Case {
    int16_t Level;
    TkqEncryptionMethod Method;
    std::u16string Key;
    std::string Stored;  // the field's text before scrambling
    std::u16string OpenKey;
    int Error;
  };
  // The ciphers at level 4 store only a marker of the method. emProtection stores the phrase
  // itself, cut to 10 characters at level 4, and in capitals at level 2, where "geHeim" therefore
  // opens "Geheim". emClassic1 stores the part before the semicolon in capitals.
  const Case Cases[] = {
      {4, emBlowfish, u"Geheim", "_en:bf_", u"Geheim", 0},
      {4, emBlowfish, u"Geheim", "_en:bf_", u"geheim", 38},
      {4, emRijndael, u"Geheim", "_en:rj_", u"Geheim", 0},
      {4, emFast, u"Geheim", "_en:cv_", u"Falsch", 38},
      {4, emProtection, u"Geheimwort123", "Geheimwort", u"Geheimwort123", 0},
      {4, emProtection, u"Geheim", "Geheim", u"GEHEIM", 38},
      {2, emProtection, u"Geheim", "GEHEIM", u"geHeim", 0},
      {2, emProtection, u"Geheim", "GEHEIM", u"anders", 38},
      {2, emClassic1, u"abc;12", "ABC", u"abc;12", 0},
      {3, emClassic1, u"abc;12", "ABC", u"xyz;12", 38},
      {1, emNone, u"", "", u"", 0},
  };
  AddInt16(u"Nr", 4);
  for (const Case& C : Cases) {
    SCOPED_TRACE(Utf16ToUtf8(C.Key) + " level " + std::to_string(C.Level));
    Columns.Clear();
    AddInt16(u"Nr", C.Level);
    Cryptor.SetEncryptionMethod(C.Method);
    Cryptor.SetKey(C.Key);
    auto File = NewTable(C.Level);
    File->InsertRecord(std::vector<uint8_t>(Columns.RecordSize(), 0x33).data());
    File->Flush();
    // The field follows the single descriptor. For "Nr" at level 4 that takes 2 + 2 + 2 + 1 + 4 =
    // 11 bytes.
    const int32_t Field = File->GetIndexNamesOffset() + File->GetIndexNamesSize() + (C.Level == 4 ? 11 : C.Level == 3 ? 54 : 46);
    File.reset();
    const std::vector<uint8_t> Bytes = Image();
    std::string Scrambled(Bytes.begin() + Field + 1, Bytes.begin() + Field + 1 + Bytes[Field]);
    EXPECT_EQ(ReverseComplementAnsi(Scrambled), C.Stored);
    TSchema S;
    TkqCryptor Reader;
    // The reader gets the key but not the method; opening has to find that in the header and set
    // it, as checked below.
    Reader.SetKey(C.OpenKey);
    std::unique_ptr<TCvxHeapDataFile> Opened;
    ASSERT_EQ(Reopen(S, Reader, &Opened), C.Error);
    if (C.Error == 0) {
      EXPECT_EQ(Reader.EncryptionMethod(), C.Method);
      std::vector<uint8_t> R(Columns.RecordSize());
      ASSERT_EQ(Opened->ReadRecord(1, R.data()), 0);
      EXPECT_EQ(R, std::vector<uint8_t>(Columns.RecordSize(), 0x33));
    }
    Opened.reset();
    Folder.FileSystem.DeleteFile(u"T.dat");
  }
}

TEST_F(CvxLegacyHeaderTest, NewFileRefusals) {
  struct Case {
    int16_t Level;
    TkqEncryptionMethod Method;
    std::u16string Key;
    TCvxColumnType Type;
    int16_t Result;
  };
  const Case Cases[] = {
      {2, emClassic1, u";12", ctInt16, -186},       // no pass phrase before the number
      {3, emClassic1, u"12", ctInt16, -186},        // not a classic key
      {2, emNone, u"", ctWideString, -117},         // a type of more than 4 bits
      {0, emNone, u"", ctInt16, -117},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Level);
    // AddInt16 gets level 2 even in the level 0 case, so it is the level of the file that must be
    // refused.
    Columns.Clear();
    if (C.Type == ctWideString)
      Columns.Add(TCvxColumnDef::CreateStringColumnDef(u"W", StringType(ctWideString, 5, 4), 0, u""));
    else
      AddInt16(u"Nr", 2);
    Cryptor.SetEncryptionMethod(C.Method);
    Cryptor.SetKey(C.Key);
    NewTable(C.Level, C.Result);
    // A refusal must not leave a file behind.
    EXPECT_FALSE(Folder.Exists("T.dat"));
  }
}

TEST_F(CvxLegacyHeaderTest, OptionNibbles) {
  struct Case {
    uint32_t Options;
    TCvxColumnType Type;
    int16_t Level;
    uint8_t Nibble;
    uint32_t Back;
  };
  // Back can differ from Options, since 0x20 is not kept in the nibble but derived again on
  // reading. Nibble bit 8 stands for 0x08 or 0x40 depending on the type: 0x43 of a ctRecordId is
  // stored as 0xB and read as 0x63, while 8 of a ctInt16 is read as 0x28.
  const Case Cases[] = {
      {0x00, ctInt16, 3, 0x0, 0x00},  {0x28, ctInt16, 3, 0x8, 0x28}, {0x20, ctDate, 3, 0x0, 0x20},
      {0x00, ctString, 2, 0x0, 0x00}, {0x43, ctRecordId, 2, 0xB, 0x63}, {0x03, ctInt16, 1, 0x3, 0x03},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(OptionNibble(C.Options), C.Nibble) << C.Options;
    EXPECT_EQ(OptionsOfNibble(C.Nibble, C.Type, C.Level), C.Back) << C.Options;
  }
}

}  // namespace
