/*
 * Stores one field in a record, has GetRecordField copy it into a caller's buffer in a numbered
 * representation, and compares the bytes, the result code and the indicator with a table row.
 * CheckCase builds a fresh relation for each row, surrounds the permitted buffer with marker bytes
 * and leaves the decoding to ReadBack. A refused export has to leave the whole buffer as it was.
 * The last test writes code page 850 bytes straight into a level 1 record to see when they are
 * converted.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "testing/CvxTestRelation.h"
#include "platform/rtl/Unicode.h"

namespace {

using CvxData::TCvxDataType;

// Supplies the parameters that a bare type code lacks, and the expected texts depend on them: two
// decimals turn 2.5 into "2.50" in representation 4, and Blau exports as 3 because it is the third
// name.
const TCvxDataType* MakeType(TCvxColumnType Code, bool Nullable, int16_t Level) {
  switch (Code) {
    case ctString: return TCvxDataType::GetStringType(ctString, Nullable, 20, u"", Level);
    case ctWideString: return TCvxDataType::GetStringType(ctWideString, Nullable, 10, u"", Level);
    case ctEnum: return TCvxDataType::GetEnumType(Nullable, u"Rot,Gruen,Blau", u',', 0, Level);
    case ctFloat: return TCvxDataType::GetFloatType(ctFloat, Nullable, 2, Level);
    case ctTime: return TCvxDataType::GetDateTimeType(ctTime, Nullable, 4, Level);
    default: return TCvxDataType::GetDataType(Code, Nullable, Level);
  }
}

// Fills the output buffer before each export. ReadBack ends its hex text at the first byte of this
// value, so a row in representation 0 or 6 must not expect AA among its bytes.
constexpr uint8_t kUntouched = 0xAA;
constexpr const char* kNull = nullptr;  // the field is left null

// One export and its outcome. Expected is compared only when Result is 0, while Indicator is
// compared in either case: the rows refused with -14 still expect 1.
struct TCase {
  TCvxColumnType Code;
  int16_t Level;
  const char* Text;  // stored with SetAsStringA; for memo and blob fields the block index
  // Representation 1 is read back as a four-byte integer, 2 as a double, 3 as zero-terminated
  // bytes, 4 as a length byte and its characters, 5 as UTF-16 units; 0 and 6 are shown in hex.
  int16_t Rep;
  // The size in bytes given to GetRecordField. Writing even one byte past it fails the case.
  int32_t Length;
  int16_t Result;
  std::string Expected;  // the buffer as read back in the representation
  // Not simply the opposite of null: a ctRelation field left null expects 1, and an empty ctChar
  // expects 1 in representation 4 but 0 in representation 5.
  int32_t Indicator;
};

// The caller's buffer read back in representation Rep.
std::string ReadBack(const std::vector<uint8_t>& Buf, int16_t Rep) {
  char Tmp[64];
  switch (Rep) {
    // CheckCase cuts the buffer to Length first, so a successful row needs at least 4 bytes here
    // and 8 for the double below. Copying with memcpy avoids reading the byte array through a
    // pointer of another type.
    case 1: {
      int32_t V;
      std::memcpy(&V, Buf.data(), 4);
      return std::to_string(V);
    }
    case 2: {
      double V;
      std::memcpy(&V, Buf.data(), 8);
      std::snprintf(Tmp, sizeof Tmp, "%.6f", V);
      return Tmp;
    }
    // Relies on a terminator inside the buffer. "Hallo" exported with Length 4 comes back as
    // "Hal", the fourth byte being the zero.
    case 3: return std::string(reinterpret_cast<const char*>(Buf.data()));
    case 4: return std::string(reinterpret_cast<const char*>(Buf.data()) + 1, Buf[0]);
    case 5: {
      // Units are put together low byte first, so 61 00 gives 'a'. An odd last byte is ignored,
      // and a zero unit ends the text.
      std::u16string W;
      for (size_t i = 0; i + 1 < Buf.size(); i += 2) {
        char16_t C = static_cast<char16_t>(Buf[i] | Buf[i + 1] << 8);
        if (!C) break;
        W.push_back(C);
      }
      return Utf16ToUtf8(W);
    }
    default: {
      // Shows the bytes in memory order: -2 as a 16-bit integer gives FEFF, and "Hi" gives 024869,
      // its length byte followed by two characters.
      std::string Hex;
      for (size_t i = 0; i < Buf.size() && Buf[i] != kUntouched; ++i) {
        std::snprintf(Tmp, sizeof Tmp, "%02X", Buf[i]);
        Hex += Tmp;
      }
      return Hex;
    }
  }
}

void CheckCase(const TCase& C) {
  SCOPED_TRACE(std::to_string(C.Code) + " level " + std::to_string(C.Level) + " rep " + std::to_string(C.Rep) +
               " text " + (C.Text ? C.Text : "<null>"));
  // Declared before Rel, which is given its address, so that it is destroyed after Rel.
  TCvxServices Services(1);
  TTestRelation Rel(&Services, u"T.cvxt", C.Level);
  Rel.AddColumn(u"F", MakeType(C.Code, true, C.Level), CVX_COL_NULLABLE);
  ASSERT_EQ(Rel.Open(false), 0);
  std::vector<uint8_t> Rec = Rel.NewBuffer();
  // Makes the field null first, so a row with kNull exports a null whatever NewBuffer put there.
  Rel.SetAsStringA(Rec.data(), 1, "", true);
  if (C.Text) {
    // These columns hold a block number in the record, so the row's text is parsed as that number;
    // block 0 counts as null.
    if (C.Code == ctMemo || C.Code == ctBlob || C.Code == ctWideMemo)
      Rel.SetBlockIdx(Rec.data(), 1, std::stoi(C.Text));
    else
      ASSERT_EQ(Rel.SetAsStringA(Rec.data(), 1, C.Text, false), 0);
  }
  // The 16 extra bytes are not announced to GetRecordField and reveal any write past Length.
  std::vector<uint8_t> Out(static_cast<size_t>(C.Length) + 16, kUntouched);
  // No row expects -1, so a call that fails to set the indicator is noticed.
  int32_t Indicator = -1;
  EXPECT_EQ(Rel.GetRecordField(Rec.data(), 1, C.Rep, Out.data(), C.Length, Indicator), C.Result);
  EXPECT_EQ(Indicator, C.Indicator);
  for (size_t i = static_cast<size_t>(C.Length); i < Out.size(); ++i) ASSERT_EQ(Out[i], kUntouched) << "overrun";
  if (C.Result == 0) {
    // Drops the guard bytes, so that ReadBack sees only what the caller was promised.
    Out.resize(static_cast<size_t>(C.Length));
    EXPECT_EQ(ReadBack(Out, C.Rep), C.Expected);
  } else {
    for (size_t i = 0; i < Out.size(); ++i) ASSERT_EQ(Out[i], kUntouched) << "buffer changed at " << i;
  }
}

// Some rows follow from arithmetic. 4294967297 is 2^32 + 1, so the four-byte form keeps 1.
// 10:20:30.456 is 36000000 + 1200000 + 30456 = 37230456 milliseconds. A GUID text has 38
// characters and needs 39 bytes with its terminator; given 38 it loses the closing brace instead
// of being refused.
TEST(RelationExport, RepresentationsByColumnType) {
  const TCase Cases[] = {
      // Int16 at both null layouts
      {ctInt16, 6, "300", 1, 4, 0, "300", 1},
      {ctInt16, 6, kNull, 1, 4, 0, "0", 0},
      {ctInt16, 5, kNull, 1, 4, 0, "0", 0},
      {ctInt16, 5, "-2", 0, 4, 0, "FEFF", 1},
      {ctInt16, 6, "300", 2, 8, 0, "300.000000", 1},
      {ctInt16, 6, "300", 4, 8, 0, "300", 1},
      {ctInt16, 6, "300", 5, 8, -14, "", 1},
      {ctInt16, 6, "300", 6, 8, -14, "", 1},
      // Char
      {ctChar, 6, "A", 3, 2, 0, "A", 1},
      {ctChar, 6, "A", 3, 1, -14, "", 1},
      {ctChar, 6, "A", 5, 3, -14, "", 1},
      {ctChar, 6, "A", 5, 4, 0, "A", 1},
      {ctChar, 6, "A", 1, 4, 0, "65", 1},
      {ctChar, 6, "", 4, 4, 0, "", 1},
      {ctChar, 6, "", 5, 4, 0, "", 0},
      // String
      {ctString, 6, "Hallo", 3, 4, 0, "Hal", 1},
      {ctString, 6, "Hallo", 4, 40, 0, "Hallo", 1},
      {ctString, 6, "Hi", 0, 40, 0, "024869", 1},
      {ctString, 6, "Hi", 1, 4, -14, "", 1},
      {ctString, 6, "Hi", 5, 40, -14, "", 1},
      // Float
      {ctFloat, 6, "2.5", 3, 40, 0, "2.500000000000000", 1},
      {ctFloat, 6, "2.5", 4, 40, 0, "2.50", 1},
      {ctFloat, 6, "2.5", 2, 8, 0, "2.500000", 1},
      {ctFloat, 6, "2.5", 1, 8, -14, "", 1},
      // Byte, Boolean, Enum
      {ctByte, 6, "200", 1, 4, 0, "200", 1},
      {ctBoolean, 6, "True", 3, 10, 0, "True", 1},
      {ctBoolean, 6, "Nein", 4, 10, 0, "False", 1},
      {ctBoolean, 6, "Ja", 2, 8, 0, "1.000000", 1},
      {ctEnum, 6, "Blau", 3, 10, 0, "Blau", 1},
      {ctEnum, 6, "Blau", 1, 4, 0, "3", 1},
      {ctEnum, 6, "Blau", 2, 8, -14, "", 1},
      // Date
      {ctDate, 6, kNull, 2, 8, 0, "0.000000", 0},
      {ctDate, 6, "24.12.2020", 2, 8, 0, "44189.000000", 1},
      {ctDate, 6, "24.12.2020", 3, 20, 0, "24.12.2020", 1},
      {ctDate, 6, "24.12.2020", 5, 20, -14, "", 1},
      // Memo, WideMemo and Blob by block index
      {ctBlob, 6, "0", 3, 10, 0, "(Blob)", 0},
      {ctBlob, 6, "3", 3, 10, 0, "(BLOB)", 1},
      {ctBlob, 6, "3", 1, 4, 0, "3", 1},
      {ctBlob, 6, "3", 2, 8, -14, "", 1},
      {ctMemo, 6, "3", 4, 10, 0, "Memo", 1},
      {ctWideMemo, 6, "0", 3, 10, 0, "", 0},
      // RecordId, Link, LongInt
      {ctRecordId, 6, "42", 3, 10, -14, "", 1},
      {ctRecordId, 6, "42", 4, 10, 0, "42", 1},
      {ctRecordId, 6, "42", 2, 8, 0, "42.000000", 1},
      {ctLink, 6, "42", 3, 10, 0, "42", 1},
      {ctLink, 6, "42", 2, 8, -14, "", 1},
      {ctLongInt, 6, "-7", 1, 4, 0, "-7", 1},
      {ctLongInt, 6, "-7", 2, 8, -14, "", 1},
      // Relation
      {ctRelation, 6, kNull, 3, 4, 0, "", 1},
      {ctRelation, 6, kNull, 5, 4, 0, "", 1},
      {ctRelation, 6, kNull, 1, 4, -14, "", 1},
      // Time
      {ctTime, 6, "10:20:30.456", 1, 4, 0, "37230456", 1},
      {ctTime, 6, "12:00", 2, 8, 0, "0.500000", 1},
      {ctTime, 6, "10:20:30.456", 3, 20, 0, "10:20:30.456", 1},
      {ctTime, 6, kNull, 3, 20, 0, "00:00:00.000", 0},
      {ctTime, 6, "10:20:30.456", 5, 20, -14, "", 1},
      // DateTime
      {ctDateTime, 6, "01.02.2020_10:20:30", 3, 30, 0, "01.02.2020_10:20", 1},
      {ctDateTime, 6, "01.02.2020_12:00", 2, 8, 0, "43862.500000", 1},
      {ctDateTime, 6, kNull, 2, 8, 0, "0.000000", 0},
      {ctDateTime, 6, "01.02.2020_10:20:30", 1, 4, -14, "", 1},
      // WideString
      {ctWideString, 6, "abcde", 5, 8, 0, "ab", 1},
      {ctWideString, 6, "abcde", 5, 40, 0, "abcde", 1},
      {ctWideString, 6, "abcde", 3, 4, 0, "abc", 1},
      {ctWideString, 6, "ab", 0, 40, 0, "020061006200", 1},
      {ctWideString, 6, "abcde", 0, 8, 0, "020061006200", 1},
      {ctWideString, 6, "ab", 1, 4, -14, "", 1},
      // Int64
      {ctInt64, 6, "4294967297", 1, 4, 0, "1", 1},
      {ctInt64, 6, "4294967297", 6, 8, 0, "0100000001000000", 1},
      {ctInt64, 6, "4294967297", 3, 20, 0, "4294967297", 1},
      {ctInt64, 6, "1", 2, 8, -14, "", 1},
      {ctInt64, 6, "1", 6, 4, -14, "", 1},
      // Guid
      {ctGuid, 6, "{01020304-0506-0708-090A-0B0C0D0E0F10}", 3, 39, 0, "{01020304-0506-0708-090A-0B0C0D0E0F10}", 1},
      {ctGuid, 6, "{01020304-0506-0708-090A-0B0C0D0E0F10}", 3, 38, 0, "{01020304-0506-0708-090A-0B0C0D0E0F10", 1},
      {ctGuid, 6, "{01020304-0506-0708-090A-0B0C0D0E0F10}", 5, 80, 0, "{01020304-0506-0708-090A-0B0C0D0E0F10}", 1},
      {ctGuid, 6, kNull, 3, 39, 0, "", 0},
      {ctGuid, 6, "{01020304-0506-0708-090A-0B0C0D0E0F10}", 1, 4, -14, "", 1},
      // Fixed-size values never go beyond a buffer that is too small
      {ctFloat, 6, "2.5", 0, 4, -14, "", 1},
      {ctGuid, 6, "{01020304-0506-0708-090A-0B0C0D0E0F10}", 0, 15, -14, "", 1},
  };
  // A fatal assertion leaves only CheckCase, so the rows after a failed one still run.
  for (const TCase& C : Cases) CheckCase(C);
}

TEST(RelationExport, LevelOneTextIsConvertedFromCodePage850) {
  TCvxServices Services(1);
  TTestRelation Rel(&Services, u"T.dat", 1);
  // Neither column is nullable, so no null bytes shift the data: C is byte 0, the length of S is
  // byte 1 and its characters start at byte 2.
  Rel.AddColumn(u"C", MakeType(ctChar, false, 1));
  Rel.AddColumn(u"S", MakeType(ctString, false, 1));
  ASSERT_EQ(Rel.Open(false), 0);
  std::vector<uint8_t> Rec = Rel.NewBuffer();
  // Written directly into the record because the text setters would convert to the code page
  // themselves.
  Rec[0] = 0x82;  // é in code page 850
  Rec[1] = 2;
  Rec[2] = 0x81;  // ü
  Rec[3] = 'x';
  uint8_t Out[8] = {};
  int32_t Indicator = -1;
  // Representation 4 puts the length 1 in front, so the converted character is the second byte.
  ASSERT_EQ(Rel.GetRecordField(Rec.data(), 1, 4, Out, 8, Indicator), 0);
  EXPECT_EQ(Out[0], 1);
  EXPECT_EQ(Out[1], 0xE9);
  ASSERT_EQ(Rel.GetRecordField(Rec.data(), 2, 3, Out, 8, Indicator), 0);
  // The hex escape ends before the x, which is no hex digit, so the literal has two characters:
  // the converted ü and x.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Out)), "\xFCx");
  ASSERT_EQ(Rel.GetRecordField(Rec.data(), 2, 0, Out, 8, Indicator), 0);  // native: as stored
  EXPECT_EQ(Out[1], 0x81);
}

}  // namespace
