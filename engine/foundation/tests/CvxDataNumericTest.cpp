/*
 * Checks the integer, float, enumeration and GUID types: how their fields are laid out, which
 * limits they keep, and how they convert, calculate and turn into text. A value is usually set
 * from text or a number, passed through the static conversion or calculation of the base type, and
 * read back as text or as an engine error code, where 0 means none was raised. Other tests write
 * raw bytes with the field codec and let the type read them in place, so both must agree on level,
 * size and null byte. The text tests at the end reuse strings to show that old content never shows
 * through.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/CvxDataTestUtil.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxFieldCodec.h"
#include "platform/rtl/Unicode.h"

namespace {

// Compares all 16 bytes; the members of the structure leave no gaps between them, so nothing
// undefined is compared.
bool SameGuid(const TGUID& A, const TGUID& B) { return std::memcmp(&A, &B, sizeof(TGUID)) == 0; }

}  // namespace

TEST(CvxIntegerType, FieldLayoutByLevel) {
  TValue L6(Plain(ctLongInt, true, 6)), L5(Plain(ctLongInt, true, 5));
  // The four bytes of this number all differ, so the comparison shows both the byte order, low
  // byte first, and the place of the null byte: in front at level 6, behind the value at level 5.
  L6.Int(0x01020304);
  L5.Int(0x01020304);
  const uint8_t Level6[] = {1, 4, 3, 2, 1};
  const uint8_t Level5[] = {4, 3, 2, 1, 1};
  EXPECT_EQ(std::memcmp(L6.V.Number, Level6, 5), 0);
  EXPECT_EQ(std::memcmp(L5.V.Number, Level5, 5), 0);
  L6.Null();
  // Setting null clears only the indicator and leaves the old number behind it, so a reader has to
  // look at the indicator before the value.
  const uint8_t Null6[] = {0, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(L6.V.Number, Null6, 5), 0);
  EXPECT_TRUE(L6.Type->IsNull(L6.V));
  EXPECT_EQ(L6.Type->DataSize(), 5);
  EXPECT_EQ(Plain(ctLongInt)->DataSize(), 4);
  EXPECT_EQ(Plain(ctLink, true)->DataSize(), 4);  // null is the record id 0

  TValue F6(Plain(ctFloat, true, 6)), F5(Plain(ctFloat, true, 5));
  F6.Dbl(2.5);
  F5.Dbl(2.5);
  // The same layouts apply to doubles: the level 6 view has the indicator first, the other has it
  // last. Picking the view of the wrong level would read shifted bytes.
  EXPECT_EQ(F6.V.FloatValue6.NotNull, 1);
  EXPECT_EQ(+F6.V.FloatValue6.Value, 2.5);
  EXPECT_EQ(F5.V.FloatValue1.NotNull, 1);
  EXPECT_EQ(+F5.V.FloatValue1.Value, 2.5);
  TValue E(EnumAB());
  E.Int(2);
  EXPECT_EQ(E.V.EnumValue, 2);
}

TEST(CvxIntegerType, Limits) {
  // Record ids and links share the 4 bytes of a long integer but start at 0, so their negative
  // half is out of range.
  struct Case {
    TCvxColumnType Code;
    int64_t Min, Max;
  } Cases[] = {{ctInt16, -32768, 32767},       {ctByte, 0, 255},        {ctBoolean, 0, 1},
               {ctRecordId, 0, 2147483647},    {ctLink, 0, 2147483647}, {ctLongInt, -2147483648LL, 2147483647},
               {ctInt64, INT64_MIN, INT64_MAX}};
  for (const auto& C : Cases) {
    TValue V(Plain(C.Code, false, 3));
    V.Type->GetMinimum(V.V);
    EXPECT_EQ(V.Type->GetInteger(V.V), C.Min) << C.Code;
    V.Type->GetMaximum(V.V);
    EXPECT_EQ(V.Type->GetInteger(V.V), C.Max) << C.Code;
    V.Type->GetDefault(V.V);
    EXPECT_EQ(V.Type->GetInteger(V.V), 0) << C.Code;
    // For 64 bits the maximum plus one can't be formed, as signed overflow is undefined in C++.
    // For the narrower types the sum still fits in int64_t and reaches the range check.
    if (C.Code != ctInt64) {
      EXPECT_EQ(EngineCode([&] { V.Int(C.Max + 1); }), 81) << C.Code;
    }
  }
  // Level decides what the minimum of a nullable integer is: null at level 6, but the lowest
  // number at level 3.
  TValue N(Plain(ctLongInt, true, 6)), N3(Plain(ctLongInt, true, 3));
  N.Type->GetMinimum(N.V);
  EXPECT_TRUE(N.Type->IsNull(N.V));
  N3.Type->GetMinimum(N3.V);
  EXPECT_EQ(N3.Type->GetInteger(N3.V), -2147483648LL);
}

TEST(CvxIntegerType, RangeAndNullErrors) {
  TValue V(Plain(ctInt16));
  try {
    // The type is called SmallInt in the message, which is its SQL name, and the text carries the
    // value with both limits.
    V.Int(40000);
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 81);
    EXPECT_EQ(E.Message(), u"Value 40000 of type SmallInt exceeds the allowed range from -32768 to 32767");
  }
  try {
    V.Null();
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 47);
    EXPECT_EQ(E.Message(), u"\"SmallInt\" does not accept NULL values");
  }
}

TEST(CvxIntegerType, ConversionsByValue) {
  // Between integers the value is cut to the target's bytes: 70000 - 65536 = 4464, -1 as a byte is
  // 255, and 4294967297 keeps only its low 1. A record id refuses -5 instead. Floats are checked
  // against the range and halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. Text
  // may be hexadecimal after a $, and a boolean accepts true or false in any case tested but not
  // "yes".
  struct Case {
    TType From;
    const char16_t* Text;  // source value as text
    TType To;
    const char16_t* Expected;  // target as text, or empty when an engine code is expected
    int Code;
  } Cases[] = {
      {Plain(ctLongInt), u"70000", Plain(ctInt16), u"4464", 0},
      {Plain(ctLongInt), u"-1", Plain(ctByte), u"255", 0},
      {Plain(ctLongInt), u"7", Plain(ctBoolean), u"True", 0},
      {Plain(ctInt64), u"4294967297", Plain(ctLongInt), u"1", 0},
      {Plain(ctLongInt), u"-5", Plain(ctRecordId), u"", 81},
      {Plain(ctFloat), u"70000", Plain(ctInt16), u"", 81},
      {Plain(ctFloat), u"2.5", Plain(ctLongInt), u"2", 0},
      {Plain(ctFloat), u"3.5", Plain(ctLongInt), u"4", 0},
      {Plain(ctFloat), u"-2.5", Plain(ctLongInt), u"-2", 0},
      {Plain(ctFloat), u"0.4", Plain(ctBoolean), u"False", 0},
      {Plain(ctFloat), u"1e30", Plain(ctInt64), u"", 81},
      {Plain(ctInt16), u"-12", Plain(ctFloat), u"-12", 0},
      {Plain(ctByte), u"200", Str(10), u"200", 0},
      {Str(10), u"$FF", Plain(ctInt16), u"255", 0},
      {Str(10), u"-32768", Plain(ctInt16), u"-32768", 0},
      {Str(10), u"32768", Plain(ctInt16), u"", 81},
      {Str(10), u"true", Plain(ctBoolean), u"True", 0},
      {Str(10), u"FALSE", Plain(ctBoolean), u"False", 0},
      {Str(10), u"yes", Plain(ctBoolean), u"", 81},
  };
  for (const auto& C : Cases) {
    TValue From(C.From), To(C.To);
    From.Text(C.Text);
    const int Code = EngineCode([&] { TCvxDataType::Convert(From.V, To.V, C.From, C.To, true); });
    EXPECT_EQ(Code, C.Code) << Utf16ToUtf8(C.Text) << " -> " << Utf16ToUtf8(C.To->SqlName());
    // After an error the target has no defined content here, so it is read only when the row
    // expects code 0.
    if (!C.Code) {
      EXPECT_EQ(To.Str(), C.Expected) << Utf16ToUtf8(C.Text);
    }
  }
}

TEST(CvxIntegerType, TextErrors) {
  TValue V(Plain(ctInt64, true));
  EXPECT_THROW(V.Text(u"12a"), EkqConvertError);
  EXPECT_THROW(V.Text(u"99999999999999999999"), EkqConvertError);
  // The digits alone, 9223372036854775808, don't fit in int64_t, so the parser must take the sign
  // into account before it checks for overflow.
  V.Text(u"-9223372036854775808");
  EXPECT_EQ(V.Type->GetInteger(V.V), INT64_MIN);
  // For a nullable type empty text means null, and null reads back as empty text, so the pair
  // survives a round trip.
  V.Text(u"");
  EXPECT_TRUE(V.Type->IsNull(V.V));
  EXPECT_EQ(V.Str(), u"");
}

TEST(CvxIntegerType, ReferenceWritesTheRecordField) {
  uint8_t Record[8] = {};
  TType T = Plain(ctInt16, true, 6);
  TValue Ref(T), Copy(T);
  // The field starts at an odd offset, so access through the reference can't count on alignment.
  T->SetReference(Ref.V, Record + 3);
  EXPECT_TRUE(TCvxDataType::IsReference(Ref.V));
  T->SetInteger(Ref.V, -2);
  // The indicator comes first, then -2 as 0xFFFE with the low byte in front.
  const uint8_t Field[] = {1, 0xFE, 0xFF};
  EXPECT_EQ(std::memcmp(Record + 3, Field, 3), 0);
  T->CopyTo(Ref.V, Copy.V);  // a reference stays a reference to the same field
  T->SetInteger(Copy.V, 7);
  EXPECT_EQ(T->GetInteger(Ref.V), 7);

  uint8_t Doubles[12] = {};
  TValue F(Plain(ctFloat, true, 6));
  // The double's value begins at offset 2, right after the indicator at offset 1, and again is not
  // aligned to its size.
  F.Type->SetReference(F.V, Doubles + 1);
  F.Dbl(-1.25);
  EXPECT_EQ(F.V.FloatRefValue6->NotNull, 1);
  EXPECT_EQ(+F.V.FloatRefValue6->Value, -1.25);
  EXPECT_EQ(Doubles[1], 1);
}

// Fields the field codec wrote read back by the type in place, at both null
// byte layouts, every width and with and without a null: as the codec reads
// them (ReadField, IsNull, GetInteger of a reference, the text).
TEST(CvxIntegerType, ReadsTheCodecsFieldsInPlace) {
  const TCvxColumnType Codes[] = {ctByte, ctBoolean, ctInt16, ctLongInt, ctInt64, ctRecordId, ctLink};
  // Levels 5 and 6 stand for the two places of the null byte, behind and in front of the value.
  for (const int16_t Level : {int16_t{5}, int16_t{6}})
    for (const bool Nullable : {false, true})
      for (const TCvxColumnType Code : Codes) {
        // The static cast has no check at run time and relies on each code in the list being an
        // integer type; a code for another type must not be added.
        const auto* T = static_cast<const TCvxIntegerType*>(Plain(Code, Nullable, Level));
        const int32_t Size = T->DataSize();
        const bool NullByte = T->HasNullByte();
        for (const bool IsNull : {false, true}) {
          // Without a null byte the field has no indicator to write, so the null pass is skipped.
          if (IsNull && !NullByte) continue;
          SCOPED_TRACE(testing::Message() << "code " << Code << " level " << Level << " nullable " << Nullable
                                          << " null " << IsNull);
          // Stray bytes around the field, and a value whose bytes all differ.
          uint8_t Record[12];
          std::memset(Record, 0xA5, sizeof Record);
          // The widest field takes 8 bytes and a null byte, so from offset 2 it ends before byte
          // 11 and fits in the 12. The filler around it would show up in the result if the type
          // read from a wrong offset.
          uint8_t* Field = Record + 2;
          // The writer has to match the width of the type. The boolean gets 0x7E, which is neither
          // 0 nor 1, so the test sees whether the raw byte comes through.
          switch (Code) {
            case ctByte:
            case ctBoolean: WriteFieldUInt8(Field, 0, Size, NullByte, Level, 0x7E, IsNull); break;
            case ctInt16: WriteFieldInt16(Field, 0, Size, NullByte, Level, -0x1234, IsNull); break;
            case ctInt64: WriteFieldInt64(Field, 0, Size, NullByte, Level, -0x0102030405060708, IsNull); break;
            default: WriteFieldInt32(Field, 0, Size, NullByte, Level, 0x1A2B3C4D, IsNull); break;
          }
          int64_t Expected = 0;
          bool Held = false;
          // Each reader delivers its own width, and the assignment to Expected widens it with its
          // sign. Only the 64-bit reader can write to Expected directly.
          switch (Code) {
            case ctByte:
            case ctBoolean: {
              uint8_t V = 0;
              Held = ReadFieldUInt8(Field, 0, Size, NullByte, Level, V);
              Expected = V;
              break;
            }
            case ctInt16: {
              int16_t V = 0;
              Held = ReadFieldInt16(Field, 0, Size, NullByte, Level, V);
              Expected = V;
              break;
            }
            case ctInt64: Held = ReadFieldInt64(Field, 0, Size, NullByte, Level, Expected); break;
            default: {
              int32_t V = 0;
              Held = ReadFieldInt32(Field, 0, Size, NullByte, Level, V);
              Expected = V;
              break;
            }
          }
          EXPECT_EQ(Held, !IsNull);
          // The -1 is a value the codec did not write, so a ReadField that reports success without
          // storing anything fails the comparison below.
          int64_t Read = -1;
          EXPECT_EQ(T->ReadField(Field, Read), !IsNull);
          if (!IsNull) {
            EXPECT_EQ(Read, Expected);
          }
          TValue Ref(T);
          T->SetReference(Ref.V, Field);
          EXPECT_EQ(T->IsNull(Ref.V), IsNull);
          // This holds for a null field too: the type and the codec have to agree on the number
          // they give for it, not only on its being null.
          EXPECT_EQ(T->GetInteger(Ref.V), Expected);
          std::u16string Text;
          // The same field is turned into text twice, straight from its address and by way of the
          // reference value, and both must match.
          T->FieldToString(Field, Text);
          EXPECT_EQ(Text, Ref.Str());
        }
      }
}

// The text of every integer width at its limits and on both sides of every
// power of ten, read in place and from a value, against the digits worked
// out apart (and a few written out by hand); a null reads as no text.
TEST(CvxIntegerType, TextOfEveryWidthAtItsLimits) {
  struct TWidth {
    TCvxColumnType Code;
    int64_t Low, High;  // what the field's bytes can hold
  };
  // These are the limits of the bytes, not of the type. Record ids and links get negative numbers
  // and booleans go up to 255, which is possible because the codec writes the field without the
  // type's range check.
  const TWidth Widths[] = {{ctByte, 0, UINT8_MAX},          {ctBoolean, 0, UINT8_MAX},
                           {ctInt16, INT16_MIN, INT16_MAX}, {ctLongInt, INT32_MIN, INT32_MAX},
                           {ctRecordId, INT32_MIN, INT32_MAX}, {ctLink, INT32_MIN, INT32_MAX},
                           {ctInt64, INT64_MIN, INT64_MAX}};
  std::vector<int64_t> Values = {0, INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1, INT32_MIN, INT32_MAX,
                                 int64_t{INT32_MIN} - 1, int64_t{INT32_MAX} + 1, INT16_MIN, INT16_MAX, UINT8_MAX,
                                 int64_t{UINT32_MAX}};
  // 1 to 10^18, the last power of ten the type holds.
  for (int64_t Power = 1;; Power *= 10) {
    // Around each power the number of digits changes, as from 99 to 100, which is where a digit
    // count goes wrong first.
    for (const int64_t Near : {Power - 1, Power, Power + 1})
      for (const int64_t Sign : {1, -1}) Values.push_back(Sign * Near);
    if (Power > INT64_MAX / 10) break;
  }
  const std::pair<int64_t, std::u16string> ByHand[] = {{INT64_MIN, u"-9223372036854775808"},
                                                       {INT64_MAX, u"9223372036854775807"},
                                                       {-1000000000000000000, u"-1000000000000000000"},
                                                       {999999999999999999, u"999999999999999999"},
                                                       {-10, u"-10"},
                                                       {9, u"9"},
                                                       {0, u"0"}};
  // std::to_string serves as the yardstick below, so it is first held against texts written out by
  // hand.
  for (const auto& [Value, Text] : ByHand) EXPECT_EQ(Utf8ToUtf16(std::to_string(Value)), Text);
  for (const int16_t Level : {int16_t{5}, int16_t{6}})
    for (const bool Nullable : {false, true})
      for (const TWidth& W : Widths) {
        const auto* T = static_cast<const TCvxIntegerType*>(Plain(W.Code, Nullable, Level));
        const int32_t Size = T->DataSize();
        const bool NullByte = T->HasNullByte();
        for (const int64_t Value : Values) {
          // Values outside the width are left out, so the casts in the writer calls below never
          // change a number.
          if (Value < W.Low || Value > W.High) continue;
          for (const bool IsNull : {false, true}) {
            if (IsNull && !NullByte) continue;
            SCOPED_TRACE(testing::Message() << "code " << W.Code << " level " << Level << " nullable " << Nullable
                                            << " value " << Value << " null " << IsNull);
            // Nine bytes hold the widest value, 8 bytes, and its null byte.
            uint8_t Field[9];
            std::memset(Field, 0xA5, sizeof Field);
            switch (W.Code) {
              case ctByte:
              case ctBoolean:
                WriteFieldUInt8(Field, 0, Size, NullByte, Level, static_cast<uint8_t>(Value), IsNull);
                break;
              case ctInt16: WriteFieldInt16(Field, 0, Size, NullByte, Level, static_cast<int16_t>(Value), IsNull); break;
              case ctInt64: WriteFieldInt64(Field, 0, Size, NullByte, Level, Value, IsNull); break;
              default: WriteFieldInt32(Field, 0, Size, NullByte, Level, static_cast<int32_t>(Value), IsNull); break;
            }
            TValue Ref(T);
            T->SetReference(Ref.V, Field);
            std::u16string Expected;
            // The type is asked instead of the loop's IsNull because a nullable link has no null
            // byte and takes the record id 0 as null. For that value the text must be empty
            // although the field was written as not null.
            if (T->IsNull(Ref.V))
              Expected.clear();
            else if (W.Code == ctBoolean)
              Expected = Value ? u"True" : u"False";
            else
              Expected = Utf8ToUtf16(std::to_string(Value));
            // A longer text before, whose room the new one reuses.
            std::u16string InPlace = u"stale text longer than any number", General = InPlace;
            // One call reads the field's bytes, the other goes through the reference. Both have to
            // replace the old text completely, not append to it or leave its end standing.
            T->FieldToString(Field, InPlace);
            T->ConvertToString(Ref.V, General);
            EXPECT_EQ(InPlace, Expected);
            EXPECT_EQ(General, Expected);
          }
        }
      }
}

namespace {

// Expected is nullptr where the operator has no result for the two types.
struct TResultCase {
  TCvxDataBinaryOperator Op;
  TType A, B, Expected;
};

}  // namespace

TEST(CvxNumericType, BinaryResultTypes) {
  // Sums go one width up so they can't overflow: two bytes give Int16, two long integers give
  // Int64. A product of bytes needs LongInt, since 255 * 255 = 65025 is beyond 32767. Int64 has
  // nothing wider and stays. Division always gives a float in these rows, while dboDiv and dboMod
  // keep an integer. Two booleans can be joined with dboOr but not added or multiplied.
  const TResultCase Cases[] = {
      {dboPlus, Plain(ctByte), Plain(ctByte), Plain(ctInt16)},
      {dboPlus, Plain(ctInt16), Plain(ctByte), Plain(ctLongInt)},
      {dboPlus, Plain(ctByte), Plain(ctInt16), Plain(ctLongInt)},
      {dboMinus, Plain(ctInt16), Plain(ctInt64), Plain(ctInt64)},
      {dboPlus, Plain(ctLongInt), Plain(ctLongInt), Plain(ctInt64)},
      {dboPlus, Plain(ctRecordId), Plain(ctLongInt), Plain(ctInt64)},
      {dboPlus, Plain(ctBoolean), Plain(ctBoolean), nullptr},
      {dboPlus, Plain(ctBoolean), Plain(ctByte), Plain(ctInt16)},
      {dboMultiply, Plain(ctByte), Plain(ctByte), Plain(ctLongInt)},
      {dboMultiply, Plain(ctInt16), Plain(ctInt16), Plain(ctLongInt)},
      {dboMultiply, Plain(ctLink), Plain(ctInt16), Plain(ctInt64)},
      {dboMultiply, Plain(ctBoolean), Plain(ctBoolean), nullptr},
      {dboDivide, Plain(ctLongInt), Plain(ctLongInt), Plain(ctFloat)},
      {dboDiv, Plain(ctLongInt), Plain(ctLongInt), Plain(ctLongInt)},
      {dboDiv, Plain(ctRecordId), Plain(ctByte), Plain(ctLongInt)},
      {dboMod, Plain(ctInt64), Plain(ctInt16), Plain(ctInt64)},
      {dboAnd, Plain(ctByte), Plain(ctByte), Plain(ctByte)},
      {dboOr, Plain(ctBoolean), Plain(ctBoolean), Plain(ctBoolean)},
      {dboPlus, Plain(ctInt16, true), Plain(ctInt16), Plain(ctLongInt, true)},
      {dboPlus, Plain(ctInt16), Plain(ctFloat), Plain(ctFloat)},
      {dboDivide, Plain(ctFloat), Plain(ctByte, true), Plain(ctFloat, true)},
      {dboDiv, Plain(ctFloat), Plain(ctFloat), nullptr},
      {dboPlus, Plain(ctFloat), Plain(ctGuid), nullptr},
      {dboPlus, Plain(ctInt16), Str(5), nullptr},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TCvxDataType::GetResultDataType(C.Op, C.A, C.B), C.Expected)
        << int(C.Op) << " " << Utf16ToUtf8(C.A->SqlName()) << " " << Utf16ToUtf8(C.B->SqlName());
}

TEST(CvxNumericType, UnaryResultTypes) {
  // A byte has no negative values, so its negation moves to Int16, which holds all of -255 to 0.
  // Nullability is carried over.
  EXPECT_EQ(Plain(ctByte, true)->GetResultDataType(duoMinus), Plain(ctInt16, true));
  EXPECT_EQ(Plain(ctInt16)->GetResultDataType(duoMinus), Plain(ctInt16));
  EXPECT_EQ(Plain(ctInt16)->GetResultDataType(duoNot), nullptr);
  EXPECT_EQ(Plain(ctFloat)->GetResultDataType(duoMinus), nullptr);
}

TEST(CvxNumericType, Arithmetic) {
  // Integer division cuts towards zero: -7 by 2 gives -3 with remainder -1, and -3 * 2 - 1 is -7
  // again. Int64 overflow raises 81, a zero divisor 178 and a float beyond its range 43. The
  // lowest Int64 divided by -1 would be 2^63 and raises 81, yet its remainder is 0. Taking
  // 9223372036854775807 from -1.7e308 changes nothing, as the number is far below the last digit a
  // double keeps there.
  struct Case {
    TCvxDataBinaryOperator Op;
    TType A;
    const char16_t* X;
    TType B;
    const char16_t* Y;
    const char16_t* Expected;  // result as text, empty when Code is raised
    int Code;
  } Cases[] = {
      {dboPlus, Plain(ctByte), u"200", Plain(ctByte), u"100", u"300", 0},
      {dboMultiply, Plain(ctInt16), u"32767", Plain(ctInt16), u"32767", u"1073676289", 0},
      {dboMultiply, Plain(ctLongInt), u"2147483647", Plain(ctLongInt), u"2147483647", u"4611686014132420609", 0},
      {dboDivide, Plain(ctLongInt), u"7", Plain(ctLongInt), u"2", u"3.5", 0},
      {dboDiv, Plain(ctLongInt), u"-7", Plain(ctLongInt), u"2", u"-3", 0},
      {dboMod, Plain(ctLongInt), u"-7", Plain(ctLongInt), u"2", u"-1", 0},
      {dboAnd, Plain(ctInt16), u"12", Plain(ctInt16), u"10", u"8", 0},
      {dboOr, Plain(ctInt16), u"12", Plain(ctInt16), u"10", u"14", 0},
      {dboMinus, Plain(ctInt16), u"5", Plain(ctFloat), u"0.5", u"4.5", 0},
      {dboPlus, Plain(ctInt64), u"9223372036854775807", Plain(ctInt64), u"1", u"", 81},
      {dboMinus, Plain(ctInt64), u"-9223372036854775808", Plain(ctInt64), u"1", u"", 81},
      {dboMultiply, Plain(ctInt64), u"4611686018427387904", Plain(ctInt64), u"2", u"", 81},
      {dboPlus, Plain(ctInt64), u"9223372036854775806", Plain(ctInt64), u"1", u"9223372036854775807", 0},
      {dboDiv, Plain(ctInt64), u"-9223372036854775808", Plain(ctInt64), u"-1", u"", 81},
      {dboMod, Plain(ctInt64), u"-9223372036854775808", Plain(ctInt64), u"-1", u"0", 0},
      {dboDiv, Plain(ctLongInt), u"7", Plain(ctLongInt), u"0", u"", 178},
      {dboMod, Plain(ctLongInt), u"7", Plain(ctLongInt), u"0", u"", 178},
      {dboDivide, Plain(ctLongInt), u"7", Plain(ctLongInt), u"0", u"", 178},
      {dboDivide, Plain(ctFloat), u"7", Plain(ctFloat), u"0", u"", 178},
      {dboDivide, Plain(ctFloat), u"-7", Plain(ctInt16), u"0", u"", 178},
      {dboMultiply, Plain(ctFloat), u"1.5", Plain(ctFloat), u"2", u"3", 0},
      {dboMultiply, Plain(ctFloat), u"1e308", Plain(ctFloat), u"10", u"", 43},
      {dboPlus, Plain(ctFloat), u"1.7e308", Plain(ctFloat), u"1.7e308", u"", 43},
      {dboMinus, Plain(ctFloat), u"-1.7e308", Plain(ctInt64), u"9223372036854775807", u"-1.7E308", 0},
      {dboMinus, Plain(ctFloat), u"-1.7e308", Plain(ctFloat), u"1.7e308", u"", 43},
      {dboDivide, Plain(ctFloat), u"1e308", Plain(ctFloat), u"1e-10", u"", 43},
      {dboDivide, Plain(ctInt64), u"9223372036854775807", Plain(ctFloat), u"1e-305", u"", 43},
  };
  for (const auto& C : Cases) {
    TValue A(C.A), B(C.B);
    A.Text(C.X);
    B.Text(C.Y);
    TType R = TCvxDataType::GetResultDataType(C.Op, C.A, C.B);
    // The table must hold only operators with a result type, as the value on the next line is
    // built from it.
    ASSERT_NE(R, nullptr);
    TValue Result(R);
    const int Code = EngineCode([&] { TCvxDataType::Calculate(C.Op, A.V, B.V, Result.V, C.A, C.B, R); });
    EXPECT_EQ(Code, C.Code) << Utf16ToUtf8(C.X) << " " << int(C.Op) << " " << Utf16ToUtf8(C.Y);
    if (!C.Code) {
      EXPECT_EQ(Result.Str(), C.Expected) << Utf16ToUtf8(C.X) << " " << int(C.Op);
    }
  }
}

TEST(CvxNumericType, NullOperandsGiveNull) {
  TValue A(Plain(ctInt16, true)), B(Plain(ctFloat));
  A.Null();
  B.Dbl(1.5);
  // The first operator works on a mix of integer and float, the second divides. In both the null
  // integer has to be noticed before anything is calculated.
  for (TCvxDataBinaryOperator Op : {dboPlus, dboDivide}) {
    TType R = TCvxDataType::GetResultDataType(Op, A.Type, B.Type);
    ASSERT_NE(R, nullptr);
    TValue Result(R);
    TCvxDataType::Calculate(Op, A.V, B.V, Result.V, A.Type, B.Type, R);
    EXPECT_TRUE(R->IsNull(Result.V));
  }
}

TEST(CvxNumericType, UnaryArithmetic) {
  TValue B(Plain(ctByte)), I(Plain(ctInt16)), Big(Plain(ctInt64)), F(Plain(ctFloat));
  B.Int(200);
  TType Neg = B.Type->GetResultDataType(duoMinus);
  TValue R(Neg);
  // CalculateWith is called on the result type, here Int16, and gets the operand's type last, so
  // 200 is read as a byte and -200 is stored as Int16.
  Neg->CalculateWith(duoMinus, R.V, B.V, B.Type);
  EXPECT_EQ(R.Str(), u"-200");
  I.Int(5);
  // Source and target are the same value, so the operand has to be read before the result is
  // written. Inverting all bits of 5 gives -5 - 1 = -6.
  I.Type->CalculateWith(duoNot, I.V, I.V, I.Type);
  EXPECT_EQ(I.Str(), u"-6");
  I.Type->CalculateWith(duoInc, I.V, I.V, I.Type);
  EXPECT_EQ(I.Str(), u"-5");
  Big.Int(INT64_MIN);
  // The positive counterpart of INT64_MIN is 2^63, one more than the type can hold.
  EXPECT_EQ(EngineCode([&] { Big.Type->CalculateWith(duoMinus, Big.V, Big.V, Big.Type); }), 81);
  F.Dbl(2.5);
  F.Type->CalculateWith(duoMinus, F.V, F.V, F.Type);
  EXPECT_EQ(F.Str(), u"-2.5");
}

TEST(CvxFloatType, CompareWithinFifteenDigits) {
  struct Case {
    // 1.0000000000000002 is the next double above 1 and differs only beyond the fifteenth digit,
    // so it counts as equal. 1.00001 differs in the sixth digit and does not.
    double A, B;
    int32_t Expected;
  } Cases[] = {{1.0, 1.0000000000000002, CVX_CMP_EQUAL},
               {1.0, 1.00001, CVX_CMP_LESS},
               {-3.0, -4.0, CVX_CMP_GREATER},
               {0.0, 0.0, CVX_CMP_EQUAL}};
  for (const auto& C : Cases) {
    TValue A(Plain(ctFloat)), B(Plain(ctFloat));
    A.Dbl(C.A);
    B.Dbl(C.B);
    EXPECT_EQ(TCvxDataType::Compare(A.V, B.V, A.Type, B.Type, {}), C.Expected) << C.A << " " << C.B;
  }
}

TEST(CvxFloatType, ScaleAndText) {
  const auto* F = dynamic_cast<const TCvxFloatType*>(Plain(ctFloat));
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->Scale(), 2);
  EXPECT_EQ(F->Precision(), 15);
  const auto* Scaled = dynamic_cast<const TCvxFloatType*>(TCvxDataType::GetFloatType(ctFloat, false, 4, 5));
  // Switching to the nullable variant must keep the scale of 4 and not fall back to the default of
  // 2.
  EXPECT_EQ(dynamic_cast<const TCvxFloatType*>(Scaled->GetNullableType(true))->Scale(), 4);
  TValue V(F);
  V.Text(u"-12.25");
  EXPECT_DOUBLE_EQ(F->GetDouble(V.V), -12.25);
  // The decimal sign in text is the point, and a comma is refused rather than read as the end of
  // the number.
  EXPECT_THROW(V.Text(u"1,5"), EkqConvertError);
  V.Type->GetMaximum(V.V);
  EXPECT_EQ(F->GetDouble(V.V), 1e16);
}

TEST(CvxEnumType, ItemsAndConversions) {
  TType E = EnumAB(true);
  TValue V(E);
  // Item names are matched without regard to case, but the text read back is the name as defined.
  V.Text(u"b");
  EXPECT_EQ(E->GetInteger(V.V), 2);
  EXPECT_EQ(V.Str(), u"B");
  EXPECT_THROW(V.Text(u"C"), EkqConvertError);
  // An unknown number raises std::overflow_error here, while an unknown name raises a conversion
  // error. A handler for engine codes alone would catch neither.
  EXPECT_THROW(V.Int(3), std::overflow_error);
  E->GetDefault(V.V);
  // The default is the first item, 1, because 0 belongs to no item.
  EXPECT_EQ(E->GetInteger(V.V), 1);
  E->GetMaximum(V.V);
  EXPECT_EQ(E->GetInteger(V.V), 2);
  V.Null();
  EXPECT_TRUE(E->IsNull(V.V));

  TValue I(Plain(ctLongInt)), Back(Plain(ctInt16));
  I.Int(2);
  // Enumerations convert to and from integers by item value, not by position or name: 2 becomes B
  // and B becomes 2 again.
  TCvxDataType::Convert(I.V, V.V, I.Type, E, false);
  EXPECT_EQ(V.Str(), u"B");
  TCvxDataType::Convert(V.V, Back.V, E, Back.Type, false);
  EXPECT_EQ(Back.Type->GetInteger(Back.V), 2);
  I.Int(9);
  try {
    TCvxDataType::Convert(I.V, V.V, I.Type, E, false);
    FAIL();
  } catch (const EkqConvertError& Err) {
    EXPECT_EQ(Err.Message(), u"\"9\" is not a valid enumeration value for <enumeration>.");
  }
}

TEST(CvxEnumType, FlagsCombine) {
  TType Flags = TCvxDataType::GetEnumType(false, true, {{u"R", 1}, {u"W", 2}, {u"X", 4}}, 6);
  TValue V(Flags);
  // With flags any combination of item values is accepted: 3 is 1 + 2 though no item has it. The
  // maximum is all of them, 1 + 2 + 4 = 7, and 8 contains a bit no item defines.
  V.Int(3);
  EXPECT_EQ(Flags->GetInteger(V.V), 3);
  EXPECT_THROW(V.Int(8), std::overflow_error);
  Flags->GetMaximum(V.V);
  EXPECT_EQ(Flags->GetInteger(V.V), 7);
}

TEST(CvxEnumType, NamesFromText) {
  EXPECT_EQ(TCvxEnumType::CalcDefaultEnumNames(3, u',', u'"'), u"\"Enum1\",\"Enum2\",\"Enum3\"");
  // A quote character of 0 means the names are written without quotes.
  EXPECT_EQ(TCvxEnumType::CalcDefaultEnumNames(2, u';', 0), u"Enum1;Enum2");
  // The blank after a separator is skipped, while the comma inside quotes stays part of the name.
  // Values are numbered from 1 in the order of the text.
  const TCvxEnumType* E = TCvxDataType::GetEnumType(false, u"\"red\", \"green, dark\",blue", u',', u'"', 6);
  ASSERT_EQ(E->ItemCount(), 3);
  EXPECT_EQ(E->GetEnumName(1), u"green, dark");
  EXPECT_EQ(E->GetEnumValue(2), 3);
  // GetEnumName above takes a position from 0, FindEnumName takes an item value, so the same 1
  // gives "green, dark" there and "red" here.
  EXPECT_EQ(E->FindEnumName(1), u"red");
  EXPECT_EQ(E->FindEnumValue(u"BLUE"), 3);
  EXPECT_FALSE(E->HasEnumName(u"yellow"));
  EXPECT_FALSE(E->Flags());
  EXPECT_EQ(E->Name(), u"");
}

TEST(CvxGuidType, RegistryForm) {
  TType G = Plain(ctGuid, true);
  TValue V(G);
  // A GUID of zeros is an ordinary value; null is kept by the indicator alone.
  V.Text(u"{00000000-0000-0000-0000-000000000000}");
  EXPECT_TRUE(SameGuid(G->GetGuid(V.V), TGUID{}));
  EXPECT_FALSE(G->IsNull(V.V));
  V.Text(u"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}");
  // The first three groups are numbers and the rest are single bytes in the order of the text.
  // Small letters are accepted, capitals are written.
  const TGUID Expected{0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
  EXPECT_TRUE(SameGuid(G->GetGuid(V.V), Expected));
  EXPECT_EQ(V.Str(), u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  // Code 44 is raised for text that is no GUID at all, for one digit too few and for missing
  // braces.
  for (const char16_t* Bad :
       {u"xyz", u"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f}", u"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"})
    EXPECT_EQ(EngineCode([&] { V.Text(Bad); }), 44) << Utf16ToUtf8(Bad);
  V.Text(u"");
  EXPECT_TRUE(G->IsNull(V.V));
}

TEST(CvxGuidType, OrderAndLimits) {
  TType G = Plain(ctGuid);
  TValue Low(G), High(G);
  G->GetMinimum(Low.V);
  G->GetMaximum(High.V);
  EXPECT_EQ(TCvxDataType::Compare(Low.V, High.V, G, G, {}), CVX_CMP_LESS);
  EXPECT_EQ(TCvxDataType::Compare(High.V, High.V, G, G, {}), CVX_CMP_EQUAL);
  EXPECT_EQ(G->DataSize(), 16);
  // The nullable type adds one byte for the indicator to the 16 of the value.
  EXPECT_EQ(Plain(ctGuid, true)->DataSize(), 17);
}

// The text of each width's extremes, written over a longer and a shorter
// text already in the string.
TEST(CvxIntegerType, TextOfExtremesOverAnyText) {
  const struct {
    TCvxColumnType Code;
    int64_t Value;
    const char16_t* Text;
  } Cases[] = {
      {ctByte, 255, u"255"},
      {ctInt16, -32768, u"-32768"},
      {ctLongInt, 2147483647, u"2147483647"},
      {ctInt64, INT64_MIN, u"-9223372036854775808"},
      {ctInt64, 0, u"0"},
  };
  for (const auto& C : Cases)
    for (const char16_t* Before : {u"", u"x", u"a text longer than any number's digits"}) {
      TValue V(Plain(C.Code, true));
      V.Int(C.Value);
      std::u16string Text = Before;
      V.Type->ConvertToString(V.V, Text);
      EXPECT_EQ(Text, C.Text) << C.Value;
    }
}

// One string taking the text of field after field, as a reader reusing its
// string does: every power of ten and its neighbours, both signs, the
// extremes, so that each text is longer, shorter or as long as the one
// before it (across the room a short string keeps in itself too), and each
// reads as the decimal digits.
TEST(CvxIntegerType, TextOfFieldAfterFieldInOneString) {
  // The short and long values alternate at the start, so 0 is followed at once by a text of 20
  // characters.
  std::vector<int64_t> Values = {0, INT64_MIN, INT64_MAX, 7, INT64_MIN + 1, -1, 12345678};
  for (int64_t Power = 1;; Power *= 10) {
    for (const int64_t Near : {Power - 1, Power, Power + 1})
      for (const int64_t Sign : {1, -1}) Values.push_back(Sign * Near);
    if (Power > INT64_MAX / 10) break;
  }
  // Each value after one of every other length: the list forward, then by a
  // stride through it.
  const size_t Count = Values.size();
  // Count is fixed before the loop because the list grows in it. It is 7 + 19 * 6 = 121, which
  // shares no factor with 7, so the stride reaches every value exactly once. Appending an element
  // of the vector to itself is allowed even when it has to reallocate.
  for (size_t I = 0; I < Count; ++I) Values.push_back(Values[(I * 7) % Count]);
  for (const bool Nullable : {false, true}) {
    const auto* T = static_cast<const TCvxIntegerType*>(Plain(ctInt64, Nullable));
    uint8_t Field[9];
    // Both strings live outside the loop over the values; declared inside, each would start empty
    // and the reuse would not be tested.
    std::u16string Text, General;
    for (const int64_t Value : Values) {
      SCOPED_TRACE(testing::Message() << "value " << Value << " after " << Utf16ToUtf8(Text));
      std::memset(Field, 0xA5, sizeof Field);
      // The level 6 written here has to be the one Plain uses by default, or the null byte would
      // be looked for at the wrong end of the field.
      WriteFieldInt64(Field, 0, T->DataSize(), T->HasNullByte(), 6, Value, false);
      TValue Ref(T);
      T->SetReference(Ref.V, Field);
      T->FieldToString(Field, Text);
      T->ConvertToString(Ref.V, General);
      EXPECT_EQ(Text, Utf8ToUtf16(std::to_string(Value)));
      EXPECT_EQ(General, Text);
    }
  }
}
