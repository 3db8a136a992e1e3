/*
 * Checks the date, time and time stamp types from their stored form up to arithmetic. Most tests
 * run a table: a text is parsed into a value, the value is converted, compared or calculated with,
 * and the result is read back as text. Dates are stored as packed year, month and day, times as
 * minutes or milliseconds depending on precision. Types are shared objects, so equal parameters
 * give the same pointer and tests compare types by address.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "testing/CvxDataTestUtil.h"
#include "engine/foundation/CvxDataDateTime.h"

namespace {

TType DateType(bool Nullable = false, int16_t Level = 6) { return Plain(ctDate, Nullable, Level); }
// Precision picks the stored form: 2 keeps whole minutes in 2 bytes, while 3 and 4 take 4 bytes
// and show seconds or milliseconds.
TType TimeType(int16_t Precision, bool Nullable = false, int16_t Level = 6) {
  return TCvxDataType::GetDateTimeType(ctTime, Nullable, Precision, Level);
}
TType StampType(bool Nullable = false) { return Plain(ctDateTime, Nullable); }

}  // namespace

TEST(CvxDateTimeType, NamesSizesAndIndicators) {
  // A nullable date or time stamp needs no extra byte because the value 0 serves as null. A time
  // can't do that, as 0 is midnight, so precision 3 takes 4 + 1 = 5 bytes. The last row asks for a
  // null byte explicitly and grows from 8 to 9.
  struct Case {
    TType Type;
    const char16_t* SqlName;
    const char16_t* CvpName;
    int16_t DataSize;
    bool HasNullByte;
  } Cases[] = {
      {DateType(), u"Date", u"Date", 4, false},
      {DateType(true), u"Date", u"Date", 4, false},
      {TimeType(2), u"Time", u"Time", 2, false},
      {TimeType(3, true), u"Time", u"Time", 5, true},
      {StampType(true), u"TimeStamp", u"DateTime", 8, false},
      {TCvxDataType::GetDateTimeType(ctDateTime, true, 4, true, 6), u"TimeStamp", u"DateTime", 9, true},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(C.Type->SqlName(), C.SqlName);
    EXPECT_EQ(C.Type->CvpName(), C.CvpName);
    EXPECT_EQ(C.Type->DataSize(), C.DataSize) << Utf16ToUtf8(C.SqlName);
    EXPECT_EQ(C.Type->HasNullByte(), C.HasNullByte) << Utf16ToUtf8(C.SqlName);
  }
  EXPECT_NE(TCvxDataType::GetDateTimeType(ctDateTime, true, 4, true, 6), StampType(true));
}

TEST(CvxDateTimeType, TextForms) {
  // Input is accepted in several forms but written in one. A two-digit year such as 29 becomes
  // 2029, precision 2 drops the seconds, and a time stamp given only a time gets the date
  // 01.01.0001.
  struct Case {
    TType Type;
    const char16_t* Text;
    const char16_t* Expected;
  } Cases[] = {
      {DateType(), u"2020-02-29", u"29.02.2020"},
      {DateType(), u"1.2.29", u"01.02.2029"},
      {TimeType(2), u"10:15:59", u"10:15"},
      {TimeType(4), u"10:15:59.250", u"10:15:59.250"},
      {TimeType(3), u"12:30 PM", u"12:30:00"},
      {StampType(), u"2020-01-02_12:00", u"02.01.2020_12:00:00.000"},
      {StampType(), u"08:30", u"01.01.0001_08:30:00.000"},
  };
  for (const auto& C : Cases) {
    TValue V(C.Type);
    V.Text(C.Text);
    EXPECT_EQ(V.Str(), C.Expected) << Utf16ToUtf8(C.Text);
  }
  TValue Minutes(TimeType(2, true));
  Minutes.Text(u"10:15:59");
  // 10:15 is 10 * 60 + 15 = 615 minutes. The unary plus yields a temporary, so that EXPECT_EQ,
  // which takes references, doesn't bind to the field itself.
  EXPECT_EQ(+Minutes.V.TimeValueL6.Minutes, 615);
  EXPECT_EQ(Minutes.V.TimeValueL6.NotNull, 1);
  TValue Ms(TimeType(4, true, 5));
  // One second is 1000 and the digit after the point adds 5, which gives 1005 and not 1500.
  Ms.Text(u"00:00:01.5");
  EXPECT_EQ(+Ms.V.TimeValueH1.Ms, 1005);  // the fraction counts milliseconds
  EXPECT_EQ(Ms.V.TimeValueH1.NotNull, 1);
}

TEST(CvxDateTimeType, BadTextRaisesConversionErrors) {
  // The time stamp fails because nothing stands before the underscore; a bare time without the
  // underscore is accepted in TextForms.
  struct Case {
    TType Type;
    const char16_t* Text;
    const char16_t* Message;
  } Cases[] = {
      {DateType(), u"31.02.2020", u"\"31.02.2020\" is not a valid date"},
      {TimeType(4), u"25:00", u"\"25:00\" is not a valid time"},
      {StampType(), u"_12:00", u"\"_12:00\" is not a valid time stamp"},
  };
  for (const auto& C : Cases) {
    TValue V(C.Type);
    try {
      V.Text(C.Text);
      // ADD_FAILURE lets the loop go on to the next row, whereas FAIL would leave the test.
      ADD_FAILURE() << Utf16ToUtf8(C.Text);
    } catch (const EkqConvertError& E) {
      EXPECT_EQ(E.Message(), C.Message);
    }
  }
}

TEST(CvxDateTimeType, NullForms) {
  TValue Stamp(StampType(true)), Date(DateType(true)), Time(TimeType(4, true));
  Stamp.Text(u"2020-01-01_10:00");
  Stamp.Null();
  EXPECT_EQ(+Stamp.V.TimeStampValue1.Date, 0);
  EXPECT_EQ(+Stamp.V.TimeStampValue1.Time, 0);
  EXPECT_TRUE(Stamp.Type->IsNull(Stamp.V));
  Date.Text(u"2020-01-01");
  // The year starts at bit 9, the month at bit 5 and the day at bit 0, so packed dates sort in
  // calendar order as plain numbers.
  EXPECT_EQ(+Date.V.DateValue.Value, 2020 << 9 | 1 << 5 | 1);
  Date.Null();
  EXPECT_TRUE(Date.Type->IsNull(Date.V));
  EXPECT_EQ(+Date.V.DateValue.Value, 0);
  Time.Text(u"00:00");
  EXPECT_FALSE(Time.Type->IsNull(Time.V));  // midnight is a time, the indicator says so
  Time.Null();
  EXPECT_TRUE(Time.Type->IsNull(Time.V));
  EXPECT_EQ(EngineCode([] {
              TValue V(DateType());
              V.Null();
            }),
            47);
}

TEST(CvxDateTimeType, Limits) {
  TValue D(DateType(false, 3)), T(TimeType(4, false, 3)), S(Plain(ctDateTime, false, 3)), N(DateType(true, 6));
  D.Type->GetDefault(D.V);
  // 0001-01-01 packs to 512 + 32 + 1 = 545.
  EXPECT_EQ(D.Type->GetDate(D.V), 545);
  D.Type->GetMaximum(D.V);
  // 31.12.9999 packs to 9999 * 512 + 12 * 32 + 31 = 5119903.
  EXPECT_EQ(D.Type->GetDate(D.V), 5119903);
  T.Type->GetMaximum(T.V);
  EXPECT_EQ(T.Str(), u"23:59:59.999");
  S.Type->GetMaximum(S.V);
  EXPECT_EQ(S.Str(), u"31.12.9999_23:59:59.999");
  S.Type->GetMinimum(S.V);
  EXPECT_EQ(S.Type->GetTimeStamp(S.V), TCvxTimeStamp{});
  N.Type->GetMinimum(N.V);
  // For a nullable date at level 6 the lowest value is null itself.
  EXPECT_TRUE(N.Type->IsNull(N.V));
}

TEST(CvxDateTimeType, ConversionsByValue) {
  // Numbers count days for dates and time stamps, with 1 as 0000-01-01. Year 0 has 366 days, so
  // 367.75 is 0001-01-01 at three quarters of the day, 18:00. For times they count minutes: 3.5 is
  // 00:03:30, and 01:30 gives 90.
  struct Case {
    TType From;
    const char16_t* Text;
    TType To;
    const char16_t* Expected;
  } Cases[] = {
      {Plain(ctFloat), u"1", StampType(), u"00:00:00.000"},  // 0000-01-01: year 0 has no date text
      {Plain(ctFloat), u"367.75", StampType(), u"01.01.0001_18:00:00.000"},
      {Plain(ctFloat), u"3.5", TimeType(3), u"00:03:30"},
      {Plain(ctLongInt), u"368", DateType(), u"02.01.0001"},
      {DateType(), u"0001-01-02", Plain(ctLongInt), u"368"},
      {DateType(), u"2000-01-01", Plain(ctBoolean), u"True"},
      {DateType(), u"2020-03-01", StampType(), u"01.03.2020_00:00:00.000"},
      {TimeType(4), u"01:30", Plain(ctInt16), u"90"},
      {TimeType(4), u"06:00", StampType(), u"01.01.0001_06:00:00.000"},
      {StampType(), u"2020-03-01_06:00", DateType(), u"01.03.2020"},
      {StampType(), u"2020-03-01_06:00", TimeType(2), u"06:00"},
      {StampType(), u"0000-01-02_12:00", Plain(ctFloat), u"2.5"},
      {StampType(), u"0000-01-02_12:00", Plain(ctInt64), u"2"},
      {StampType(), u"2020-03-01_06:00", Str(30), u"01.03.2020_06:00:00.000"},
  };
  for (const auto& C : Cases) {
    TValue From(C.From), To(C.To);
    From.Text(C.Text);
    TCvxDataType::Convert(From.V, To.V, C.From, C.To, true);
    EXPECT_EQ(To.Str(), C.Expected) << Utf16ToUtf8(C.Text) << " -> " << Utf16ToUtf8(C.To->SqlName());
  }
}

TEST(CvxDateTimeType, Comparison) {
  TValue Date(DateType()), Stamp(StampType()), Late(TimeType(4)), Early(TimeType(2));
  Date.Text(u"2020-01-01");
  Stamp.Text(u"2020-01-01_10:00");
  // The left operand decides how the two are compared. With the date on the left only the days
  // count, so they are equal; with the time stamp on the left its 10:00 makes it greater.
  EXPECT_EQ(TCvxDataType::Compare(Date.V, Stamp.V, Date.Type, Stamp.Type, {}), CVX_CMP_EQUAL);
  EXPECT_EQ(TCvxDataType::Compare(Stamp.V, Date.V, Stamp.Type, Date.Type, {}), CVX_CMP_GREATER);
  Late.Text(u"10:00:01");
  Early.Text(u"10:00");
  // The coarser time is not the measure here: the one second that precision 2 can't hold still
  // counts.
  EXPECT_EQ(TCvxDataType::Compare(Early.V, Late.V, Early.Type, Late.Type, {}), CVX_CMP_LESS);
  EXPECT_FALSE(TCvxDataType::CanCompare(Date.Type, Late.Type));
}

TEST(CvxDateTimeType, ResultTypes) {
  // A whole number keeps the left type, while a float turns a date into a time stamp because it
  // can carry part of a day. Differences are numbers: whole days between two dates, otherwise a
  // float. The number has to stand on the right, nullptr marks a pair without a result, and one
  // nullable operand makes the result nullable.
  struct Case {
    TCvxDataBinaryOperator Op;
    TType A, B, Expected;
  } Cases[] = {
      {dboPlus, DateType(), Plain(ctInt16), DateType()},
      {dboMinus, StampType(), Plain(ctLongInt), StampType()},
      {dboPlus, DateType(), Plain(ctFloat), StampType()},
      {dboPlus, TimeType(2), Plain(ctFloat), TimeType(2)},
      {dboMinus, DateType(), DateType(), Plain(ctLongInt)},
      {dboMinus, StampType(), DateType(), Plain(ctFloat)},
      {dboMinus, DateType(), StampType(), Plain(ctFloat)},
      {dboMinus, TimeType(4), TimeType(2), Plain(ctFloat)},
      {dboPlus, DateType(), DateType(), nullptr},
      {dboMinus, TimeType(4), DateType(), nullptr},
      {dboMultiply, DateType(), Plain(ctInt16), nullptr},
      {dboPlus, Plain(ctInt16), DateType(), nullptr},
      {dboPlus, DateType(), Plain(ctInt16, true), DateType(true)},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TCvxDataType::GetResultDataType(C.Op, C.A, C.B), C.Expected)
        << int(C.Op) << " " << Utf16ToUtf8(C.A->SqlName()) << " " << Utf16ToUtf8(C.B->SqlName());
}

TEST(CvxDateTimeType, Arithmetic) {
  // Days run over month and leap year borders: 28.02.2020 plus 2 is 01.03.2020. Times count in
  // minutes and wrap within the day, so 23:30 plus 45 is 00:15 and 00:10 minus 20 is 23:50.
  struct Case {
    TCvxDataBinaryOperator Op;
    TType A;
    const char16_t* X;
    TType B;
    const char16_t* Y;
    const char16_t* Expected;
  } Cases[] = {
      {dboPlus, DateType(), u"2020-02-28", Plain(ctInt16), u"2", u"01.03.2020"},
      {dboMinus, DateType(), u"2020-03-01", Plain(ctInt16), u"1", u"29.02.2020"},
      {dboMinus, DateType(), u"2020-03-01", DateType(), u"2020-02-28", u"2"},
      {dboPlus, DateType(), u"2020-01-01", Plain(ctFloat), u"1.5", u"02.01.2020_12:00:00.000"},
      {dboMinus, StampType(), u"2017-01-01_00:00", Plain(ctFloat), u"0.25", u"31.12.2016_18:00:00.000"},
      {dboPlus, StampType(), u"2017-01-01_00:00", Plain(ctInt16), u"1", u"02.01.2017_00:00:00.000"},
      {dboMinus, StampType(), u"2020-01-02_12:00", DateType(), u"2020-01-01", u"1.5"},
      {dboPlus, TimeType(2), u"23:30", Plain(ctFloat), u"45", u"00:15"},
      {dboMinus, TimeType(2), u"00:10", Plain(ctInt16), u"20", u"23:50"},
      {dboMinus, TimeType(2), u"10:00", TimeType(2), u"09:30", u"30"},
  };
  for (const auto& C : Cases) {
    TValue A(C.A), B(C.B);
    A.Text(C.X);
    B.Text(C.Y);
    TType R = TCvxDataType::GetResultDataType(C.Op, C.A, C.B);
    // A missing result type must end the test here, as the value below is built from it.
    ASSERT_NE(R, nullptr) << Utf16ToUtf8(C.X);
    TValue Result(R);
    TCvxDataType::Calculate(C.Op, A.V, B.V, Result.V, C.A, C.B, R);
    EXPECT_EQ(Result.Str(), C.Expected) << Utf16ToUtf8(C.X) << " " << int(C.Op) << " " << Utf16ToUtf8(C.Y);
  }
}

TEST(CvxDateTimeType, NullOperandGivesNull) {
  TValue D(DateType()), N(Plain(ctInt16, true));
  D.Text(u"2020-01-01");
  N.Null();
  // The result type takes over the nullability of N, and without it there would be no way to store
  // the null result.
  TType R = TCvxDataType::GetResultDataType(dboPlus, D.Type, N.Type);
  TValue Result(R);
  TCvxDataType::Calculate(dboPlus, D.V, N.V, Result.V, D.Type, N.Type, R);
  EXPECT_TRUE(R->IsNull(Result.V));
}

TEST(CvxDateTimeType, SuperTypes) {
  // A date and a time have only a time stamp in common. The result is at level 6 with precision 4
  // although both inputs are at level 5.
  const auto* Mixed =
      dynamic_cast<const TCvxDateTimeType*>(TCvxDataType::GetSuperType(TimeType(2, false, 5), DateType(false, 5)));
  ASSERT_NE(Mixed, nullptr);
  EXPECT_EQ(Mixed->ColumnType(), ctDateTime);
  EXPECT_EQ(Mixed->Level(), 6);
  EXPECT_EQ(Mixed->Precision(), 4);
  EXPECT_EQ(TCvxDataType::GetSuperType(TimeType(2), TimeType(3)), TimeType(3));
  EXPECT_EQ(TCvxDataType::GetSuperType(DateType(), Plain(ctInt16)), nullptr);
}

TEST(CvxDateTimeType, ReferenceReadsTheRecordField) {
  uint8_t Record[12] = {};
  TType T = StampType();
  TValue Ref(T);
  // The field starts at offset 2 and takes 8 bytes: the date in bytes 2 to 5, the time in 6 to 9,
  // low byte first. Writing through the reference changes the record directly.
  T->SetReference(Ref.V, Record + 2);
  T->SetTimeStamp(Ref.V, TCvxTimeStamp{545, 1000});
  EXPECT_EQ(Record[2] | Record[3] << 8, 545);
  EXPECT_EQ(Record[6] | Record[7] << 8, 1000);
  EXPECT_EQ(T->GetDate(Ref.V), 545);
  // The stored 1000 milliseconds come back as 10'000'000, since GetTime counts 10'000 units per
  // millisecond.
  EXPECT_EQ(T->GetTime(Ref.V), 10'000'000);
}
