/*
 * Checks how type objects are obtained and shared, which pairs of types convert or compare, which
 * common type two types have, and what a wrong call raises. Types are mostly checked by pointer,
 * so much here rests on the cache giving one object for one description. The two matrix tests walk
 * the same list of types as rows and columns against tables of characters. The value tests fill a
 * value through its type, run an operation on it, then read the result back through a type or
 * catch the exception.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "testing/CvxDataTestUtil.h"
#include "engine/foundation/CvxData.h"

namespace {

// The types of the conversion and comparison matrices, in their column order.
struct TNamedType {
  const char* Name;
  TType Type;
};

// The position in this list is both the row and the column in the two matrix tables: Float is
// index 7, Blob index 18. A type added or moved here needs the same change to the rows and to the
// characters within each row of both tables.
std::vector<TNamedType> MatrixTypes() {
  return {{"Int16", Plain(ctInt16)},       {"Byte", Plain(ctByte)},   {"Boolean", Plain(ctBoolean)},
          {"RecordId", Plain(ctRecordId)}, {"Link", Plain(ctLink)},   {"LongInt", Plain(ctLongInt)},
          {"Int64", Plain(ctInt64)},       {"Float", Plain(ctFloat)}, {"Enum", EnumAB()},
          {"Guid", Plain(ctGuid)},         {"Date", Plain(ctDate)},   {"Time", Plain(ctTime)},
          {"DateTime", Plain(ctDateTime)}, {"Char", Plain(ctChar)},   {"String", Str(20)},
          {"Memo", Plain(ctMemo)},         {"WideString", WStr(20)},  {"WideMemo", Plain(ctWideMemo)},
          {"Blob", Plain(ctBlob)}};
}

}  // namespace

TEST(CvxDataCache, SameDescriptionSameObject) {
  EXPECT_EQ(Plain(ctLongInt), Plain(ctLongInt));
  // Nullability is part of a type's identity, and so is the level in the next check, so neither
  // may be dropped from the cache lookup.
  EXPECT_NE(Plain(ctLongInt), Plain(ctLongInt, true));
  EXPECT_NE(Plain(ctLongInt), Plain(ctLongInt, false, 5));
  EXPECT_EQ(Str(20), Str(20));
  EXPECT_NE(Str(20), Str(20, false, 6, u"German"));
  // A Memo has no length of its own: asking for 10 or for 99 must find the same object.
  EXPECT_EQ(TCvxDataType::GetStringType(ctMemo, false, 10, u"", 6),
            TCvxDataType::GetStringType(ctMemo, false, 99, u"", 6));
  EXPECT_EQ(TCvxDataType::GetFloatType(ctFloat, false, 4, 6), TCvxDataType::GetFloatType(ctFloat, false, 4, 6));
  EXPECT_EQ(EnumAB(), TCvxDataType::GetEnumType(false, false, {{u"a", 1}, {u"b", 2}}, 6));
  EXPECT_NE(EnumAB(), TCvxDataType::GetEnumType(false, false, {{u"A", 1}, {u"B", 3}}, 6));
  // The null type is asked for as not nullable and is still the one shared object, which reports
  // itself nullable.
  EXPECT_EQ(TCvxDataType::GetNullType(6), TCvxDataType::GetDataType(ctNull, false, 6));
  EXPECT_TRUE(TCvxDataType::GetNullType(6)->Nullable());
}

// A float type is found under the code it was made with: each code asked
// for, at the same scale and level, has a type of its own, found again. The
// other code names no type, so that no other request finds the one made here.
TEST(CvxDataCache, FloatTypesOfTwoCodesAreTwoTypes) {
  constexpr int16_t Scale = 11, Level = 6;
  constexpr TCvxColumnType Other = 14;
  // Holds the first object seen for each code: slot 0 for code 14, slot 1 for ctFloat.
  const TCvxDataType* First[2] = {};
  // The order matters: code 14 is repeated at once, then asked for again after the ctFloat type
  // exists, so a later entry that displaced an earlier one would show up.
  for (const TCvxColumnType Code : {Other, Other, ctFloat, Other, ctFloat}) {
    const TCvxDataType* Type = TCvxDataType::GetFloatType(Code, false, Scale, Level);
    ASSERT_NE(Type, nullptr);
    EXPECT_EQ(Type->ColumnType(), Code);
    // A reference to the slot, so that the assignment below is remembered for the next round.
    const TCvxDataType*& Made = First[Code == ctFloat];
    if (!Made) Made = Type;
    EXPECT_EQ(Type, Made) << Code;
  }
  EXPECT_NE(First[0], First[1]);
}

// Strings and enums need more than a code, such as a length or a list of names, so the code alone
// gives nil. Code 14 must give nil too, even though GetFloatType accepts it and may already have
// made a type for it.
TEST(CvxDataCache, CodesWithoutTypeGiveNil) {
  for (TCvxColumnType Code :
       {ctString, ctEnum, ctWideString, TCvxColumnType(14), TCvxColumnType(15), TCvxColumnType(23), TCvxColumnType(-2)})
    EXPECT_EQ(Plain(Code), nullptr) << Code;
  EXPECT_EQ(TCvxDataType::GetBinaryType(ctBinary, false, 10, 6), nullptr);
  EXPECT_EQ(TCvxDataType::GetStringType(ctChar, false, 10, u"", 6), nullptr);
  // Guards against the checks above passing merely because Plain gives nil for everything.
  EXPECT_NE(Plain(ctInt16), nullptr);
}

TEST(CvxDataCache, TypesPerCode) {
  struct Case {
    TCvxColumnType Code;
    const char16_t* SqlName;
    const char16_t* CvpName;
    // The size belongs to the type and not to a value, so Memo and Blob report a fixed 4 however
    // long their content is.
    int16_t DataSize;
  } Cases[] = {
      {ctChar, u"CHAR(1) NOT NULL", u"String", 1},
      {ctInt16, u"SmallInt", u"Integer", 2},
      {ctFloat, u"DOUBLE", u"Real", 8},
      {ctByte, u"Byte", u"Integer", 1},
      {ctBoolean, u"Boolean", u"Integer", 1},
      {ctDate, u"Date", u"Date", 4},
      {ctMemo, u"LONGVARCHAR", u"String", 4},
      {ctRecordId, u"RecordId", u"Integer", 4},
      {ctLink, u"Link", u"Integer", 4},
      {ctBlob, u"LONGVARBINARY", u"Blob", 4},
      {ctRelation, u"Relation", u"Relation", 0},
      {ctTime, u"Time", u"Time", 4},
      {ctLongInt, u"Integer", u"Integer", 4},
      {ctDateTime, u"TimeStamp", u"DateTime", 8},
      {ctWideMemo, u"LONGVARWCHAR", u"String", 4},
      {ctInt64, u"BigInt", u"Integer", 8},
      {ctGuid, u"Guid", u"Guid", 16},
      {ctNull, u"<null type>", u"<null type>", 0},
  };
  for (const auto& C : Cases) {
    TType T = Plain(C.Code);
    ASSERT_NE(T, nullptr) << C.Code;
    EXPECT_EQ(T->SqlName(), C.SqlName) << C.Code;
    EXPECT_EQ(T->CvpName(), C.CvpName) << C.Code;
    EXPECT_EQ(T->DataSize(), C.DataSize) << C.Code;
  }
  EXPECT_EQ(ColumnTypeNames[ctLongInt], u"LongInt");
  EXPECT_EQ(ColumnTypeNames[14], u"");
}

// The length is what remains of the field size after the overhead. A nullable field spends one
// byte, and an ANSI string one more up to 255 characters or two from 256 on: 259 - 1 - 2 = 256. A
// wide string spends two bytes and then two per character: (43 - 1 - 2) / 2 = 20.
TEST(CvxDataCache, FieldSizeGivesStringLength) {
  struct Case {
    TCvxColumnType Code;
    bool Nullable;
    int32_t Size;
    int32_t MaxLength;
  } Cases[] = {{ctString, false, 256, 255}, {ctString, false, 258, 256},   {ctString, true, 257, 255},
               {ctString, true, 259, 256},  {ctWideString, false, 42, 20}, {ctWideString, true, 43, 20}};
  for (const auto& C : Cases) {
    const auto* T = dynamic_cast<const TCvxStringType*>(TCvxDataType::GetDataType(C.Code, C.Nullable, C.Size, 6));
    // The cast gives null both for a missing type and for one of another class, so this stops
    // either case before the pointer is used.
    ASSERT_NE(T, nullptr);
    EXPECT_EQ(T->MaxLength(), C.MaxLength) << C.Size;
    EXPECT_EQ(T->CollationName(), u"");
  }
}

// Lengths are rounded up to steps, and a length already on a step stays: 100 gives 100, 101 gives
// 200. Past 10000 the result is the maximum, 32764 ANSI characters or 16382 wide ones, which is
// the same number of bytes.
TEST(CvxDataCache, ApproxStringLengths) {
  struct Case {
    TCvxColumnType Code;
    int32_t Asked, Given;
  } Cases[] = {{ctString, 3, 10},        {ctString, 11, 20},          {ctString, 100, 100},
               {ctString, 101, 200},     {ctString, 1001, 2000},      {ctString, 10000, 10000},
               {ctString, 10001, 32764}, {ctWideString, 10001, 16382}};
  for (const auto& C : Cases) {
    const auto* T =
        dynamic_cast<const TCvxStringType*>(TCvxDataType::GetApproxStringType(C.Code, false, C.Asked, u"", 6));
    ASSERT_NE(T, nullptr);
    EXPECT_EQ(T->MaxLength(), C.Given) << C.Asked;
  }
}

TEST(CvxDataCache, LanguageAndVariableTypes) {
  const auto* S = dynamic_cast<const TCvxStringType*>(TCvxDataType::GetCorvoPLDataType(ctString));
  ASSERT_NE(S, nullptr);
  EXPECT_TRUE(S->Nullable());
  EXPECT_EQ(S->MaxLength(), 16382);
  // The result does not simply copy the code or its nullability: a Byte becomes a nullable Int64,
  // while an Enum becomes a Byte that is not nullable.
  EXPECT_EQ(TCvxDataType::GetCorvoPLDataType(ctByte), Plain(ctInt64, true));
  EXPECT_EQ(TCvxDataType::GetCorvoPLDataType(ctDate), Plain(ctDate, true));
  EXPECT_EQ(TCvxDataType::GetCorvoPLDataType(ctEnum), Plain(ctByte, false));
  EXPECT_EQ(TCvxDataType::GetCorvoPLDataType(ctGuid), nullptr);

  // A Memo becomes an unbounded ctString that keeps the nullability and level 5 of its source,
  // whereas Int16 below comes back as the same object.
  const auto* V = dynamic_cast<const TCvxStringType*>(TCvxDataType::GetVariableType(Plain(ctMemo, true, 5)));
  ASSERT_NE(V, nullptr);
  EXPECT_EQ(V->ColumnType(), ctString);
  EXPECT_TRUE(V->Nullable());
  EXPECT_EQ(V->Level(), 5);
  EXPECT_TRUE(V->IsUnbounded());
  EXPECT_EQ(TCvxDataType::GetVariableType(Plain(ctInt16)), Plain(ctInt16));
}

TEST(CvxDataCache, FilledFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<TType> Seen(kThreads);
  std::vector<std::thread> Threads;
  // The index is captured by value because the loop goes on changing it while threads run. No
  // other test here uses length 777 at level 3, so the threads compete to create the type, not
  // just to find it.
  for (int I = 0; I < kThreads; ++I)
    Threads.emplace_back([&Seen, I] { Seen[I] = TCvxDataType::GetStringType(ctString, true, 777, u"", 3); });
  for (auto& T : Threads) T.join();
  for (TType T : Seen) EXPECT_EQ(T, Seen[0]);
}

// Rows: source; columns: target in MatrixTypes order. i implicit, e only
// explicit, - never.
TEST(CvxDataConvert, ConversionMatrix) {
  // Read row first: Int16 to Byte is e, but Byte to Int16 is i. The table is not symmetric, as
  // narrowing has to be asked for.
  const char* Expected[] = {
      "ieeiiiiii--e--eeee-",  // Int16
      "iieiiiiii-----eeee-",  // Byte
      "iiiiiiiii-----eeee-",  // Boolean
      "eeeiiiiii-----eeee-",  // RecordId
      "eeeiiiiii-----eeee-",  // Link
      "eeeiiiiii-ee--eeee-",  // LongInt
      "eeeeeeiii-e---eeee-",  // Int64
      "eeeeeeei--eei-eeee-",  // Float
      "iiiiiii-i-----eeee-",  // Enum
      "---------i----eeee-",  // Guid
      "--e--eee--i-i-eeee-",  // Date
      "e-e--eee---ii-eeee-",  // Time
      "--e--eee--iii-eeee-",  // DateTime
      "-------------ieeee-",  // Char
      "eeeeeeeeeeeeeiiiii-",  // String
      "eeeeeeeeeeeeeiiiii-",  // Memo
      "eeeeeeeeeeeeeeeeii-",  // WideString
      "eeeeeeeeeeeeeeeeii-",  // WideMemo
      "--------------eeeei",  // Blob
  };
  const auto Types = MatrixTypes();
  for (size_t From = 0; From < Types.size(); ++From)
    for (size_t To = 0; To < Types.size(); ++To) {
      const bool Implicit = TCvxDataType::CanConvert(Types[From].Type, Types[To].Type, false);
      const bool Explicit = TCvxDataType::CanConvert(Types[From].Type, Types[To].Type, true);
      const char Got = Implicit ? 'i' : Explicit ? 'e' : '-';
      EXPECT_EQ(Got, Expected[From][To]) << Types[From].Name << " -> " << Types[To].Name;
    }
}

TEST(CvxDataConvert, NullTypeConvertsToNullableTypes) {
  TType Null = TCvxDataType::GetNullType(6);
  for (const auto& T : MatrixTypes()) {
    EXPECT_TRUE(TCvxDataType::CanConvert(Null, T.Type->GetNullableType(true), false)) << T.Name;
    EXPECT_FALSE(TCvxDataType::CanConvert(T.Type, Null, false)) << T.Name;
  }
  // LongInt takes the null type even when it is not nullable; Float does not.
  EXPECT_TRUE(TCvxDataType::CanConvert(Null, Plain(ctLongInt), false));
  EXPECT_FALSE(TCvxDataType::CanConvert(Null, Plain(ctFloat), false));

  TValue N(Null), I(Plain(ctInt16, true));
  Null->SetNull(N.V);
  TCvxDataType::Convert(N.V, I.V, Null, I.Type, false);
  EXPECT_TRUE(I.Type->IsNull(I.V));
}

TEST(CvxDataConvert, ConvertsOrRaisesTypeMismatch) {
  TValue Small(Plain(ctInt16)), Long(Plain(ctLongInt)), F(Plain(ctFloat)), G(Plain(ctGuid));
  Small.Int(-12);
  TCvxDataType::Convert(Small.V, Long.V, Small.Type, Long.Type, false);
  EXPECT_EQ(Long.Type->GetInteger(Long.V), -12);

  F.Dbl(12.6);
  // Float to Int16 is an e in the matrix, so the implicit request is refused with code 44, and the
  // explicit one below rounds 12.6 to 13 instead of cutting it to 12.
  EXPECT_EQ(EngineCode([&] { TCvxDataType::Convert(F.V, Small.V, F.Type, Small.Type, false); }), 44);
  TCvxDataType::Convert(F.V, Small.V, F.Type, Small.Type, true);
  EXPECT_EQ(Small.Type->GetInteger(Small.V), 13);

  try {
    TCvxDataType::Convert(G.V, F.V, G.Type, F.Type, true);
    FAIL() << "no exception";
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 44);
    // The message names types by CvpName, hence Real and not the SqlName DOUBLE.
    EXPECT_EQ(E.Message(), u"Type mismatch: Guid->Real");
  }
}

TEST(CvxDataConvert, InPlaceTakesTheTargetType) {
  TType Int = Plain(ctInt16), S = Str(10);
  TCvxDataValue V;
  // The value must be initialised before its first use. After each conversion it belongs to the
  // target type, so the Float type, not Int16, releases it at the end.
  TCvxDataType::InitValue(V);
  Int->SetInteger(V, 42);
  TCvxDataType::Convert(V, Int, S, true);
  EXPECT_TRUE(S->IsValueOfType(V));
  EXPECT_EQ(S->GetAnsiString(V), "42");
  TCvxDataType::Convert(V, S, Plain(ctFloat), true);
  EXPECT_DOUBLE_EQ(Plain(ctFloat)->GetDouble(V), 42.0);
  Plain(ctFloat)->DoneValue(V);
  EXPECT_TRUE(TCvxDataType::IsEmpty(V));
}

// Rows and columns in MatrixTypes order: x when CanCompare holds.
TEST(CvxDataCompare, ComparisonMatrix) {
  // This table is symmetric, unlike the conversions. Converting does not imply comparing: Time
  // converts to DateTime implicitly, yet the two do not compare.
  const char* Expected[] = {
      "xxxxxxxxx----------",  // Int16
      "xxxxxxxxx----------",  // Byte
      "xxxxxxxxx----------",  // Boolean
      "xxxxxxxxx----------",  // RecordId
      "xxxxxxxxx----------",  // Link
      "xxxxxxxxx----------",  // LongInt
      "xxxxxxxxx----------",  // Int64
      "xxxxxxxx-----------",  // Float
      "xxxxxxx-x----------",  // Enum
      "---------x---------",  // Guid
      "----------x-x------",  // Date
      "-----------x-------",  // Time
      "----------x-x------",  // DateTime
      "-------------x-----",  // Char
      "--------------xxxx-",  // String
      "--------------xxxx-",  // Memo
      "--------------xxxx-",  // WideString
      "--------------xxxx-",  // WideMemo
      "------------------x",  // Blob
  };
  const auto Types = MatrixTypes();
  for (size_t A = 0; A < Types.size(); ++A)
    for (size_t B = 0; B < Types.size(); ++B)
      EXPECT_EQ(TCvxDataType::CanCompare(Types[A].Type, Types[B].Type) ? 'x' : '-', Expected[A][B])
          << Types[A].Name << " ? " << Types[B].Name;
}

TEST(CvxDataCompare, MirroredAndUndetermined) {
  TValue I(Plain(ctInt16, true)), F(Plain(ctFloat, true));
  I.Int(5);
  F.Dbl(7.5);
  // Only the Float compares to the Int16: its result is mirrored.
  EXPECT_FALSE(I.Type->CanCompareTo(F.Type));
  // Float is asked with the operands swapped: 7.5 against 5 is greater, which is turned round to
  // less.
  EXPECT_EQ(TCvxDataType::Compare(I.V, F.V, I.Type, F.Type, {}), CVX_CMP_LESS);
  EXPECT_EQ(TCvxDataType::Compare(F.V, I.V, F.Type, I.Type, {}), CVX_CMP_GREATER);
  F.Dbl(5.0);
  EXPECT_EQ(TCvxDataType::Compare(I.V, F.V, I.Type, F.Type, {}), CVX_CMP_EQUAL);
  I.Null();
  // A null operand leaves the result undetermined, and mirroring must not turn that into an order.
  EXPECT_EQ(TCvxDataType::Compare(I.V, F.V, I.Type, F.Type, {}), CVX_CMP_UNDETERMINED);
  EXPECT_EQ(TCvxDataType::Compare(F.V, I.V, F.Type, I.Type, {}), CVX_CMP_UNDETERMINED);
  EXPECT_EQ(PlainMessage([&] { TCvxDataType::Compare(I.V, F.V, Plain(ctBlob), Plain(ctBlob), {}); }),
            "Cannot compare these types");
}

// The result is nullable if either side is, the longer string wins, and nil means there is no
// common type. For two enums with the same names the first is kept, although the second numbers
// them 5 and 6.
TEST(CvxDataSuperType, CommonTypes) {
  TType Null = TCvxDataType::GetNullType(6);
  struct Case {
    TType A, B, Expected;
  } Cases[] = {
      {Null, Plain(ctLongInt), Plain(ctLongInt, true)},
      {Plain(ctBlob), Null, Plain(ctBlob, true)},
      {Null, Null, Null},
      {Plain(ctInt16), Plain(ctLongInt), Plain(ctLongInt)},
      {Plain(ctLongInt), Plain(ctInt16), Plain(ctLongInt)},
      {Plain(ctInt16), Plain(ctFloat), Plain(ctFloat)},
      {Plain(ctInt64), Plain(ctRecordId), Plain(ctInt64)},
      {Plain(ctGuid), Plain(ctGuid), Plain(ctGuid)},
      {Plain(ctGuid), Plain(ctInt16), nullptr},
      {Str(10), Str(30), Str(30)},
      {Plain(ctChar), Str(30), Str(30)},
      {Plain(ctChar), Plain(ctChar, true), Plain(ctChar, true)},
      {EnumAB(), TCvxDataType::GetEnumType(false, false, {{u"a", 5}, {u"b", 6}}, 6), EnumAB()},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TCvxDataType::GetSuperType(C.A, C.B), C.Expected) << Utf16ToUtf8(C.A->SqlName());
}

TEST(CvxDataCalculate, UndefinedOperationsRaise) {
  TValue A(Plain(ctGuid)), B(Plain(ctGuid)), R(Plain(ctGuid));
  // The missing operation shows up in two ways: asking for the result type gives nil, while
  // calculating anyway raises.
  EXPECT_EQ(TCvxDataType::GetResultDataType(dboPlus, A.Type, B.Type), nullptr);
  EXPECT_EQ(PlainMessage([&] { TCvxDataType::Calculate(dboPlus, A.V, B.V, R.V, A.Type, B.Type, R.Type); }),
            "Cannot perform this operation on these data types.");
  EXPECT_EQ(PlainMessage([&] { A.Type->CalculateWith(duoMinus, R.V, A.V, A.Type); }),
            "Cannot perform the operation on this data type.");
}

TEST(CvxDataValue, WrongKindRaises) {
  TValue I(Plain(ctInt16));
  I.Int(3);
  // The calls are stored as functions so that each raises inside PlainMessage when its turn comes.
  struct Case {
    std::function<void()> Fn;
    const char* Message;
  } Cases[] = {
      {[&] { I.Type->SetGuid(I.V, TGUID{}); }, "Cannot assign GUID."},
      {[&] { I.Type->GetGuid(I.V); }, "Is not a GUID."},
      {[&] { I.Type->SetDate(I.V, 1); }, "Cannot assign date."},
      {[&] { I.Type->GetTime(I.V); }, "Is not a time."},
      {[&] { I.Type->SetAnsiString(I.V, "x"); }, "Cannot assign ANSI string."},
      {[&] { I.Type->GetAnsiString(I.V); }, "Is not an ANSI string."},
      {[&] { I.Type->SetWideString(I.V, u"x"); }, "Cannot assign Unicode string."},
      {[&] { I.Type->GetWideString(I.V); }, "Is not a wide string."},
      {[&] { I.Type->SetBytes(I.V, "a", nullptr, 1, 0); }, "Cannot assign bytes."},
      {[&] { I.Type->GetBytes(I.V); }, "Is not a binary."},
      {[&] { I.Type->GetObject(I.V); }, "Is not a class."},
  };
  for (const auto& C : Cases) EXPECT_EQ(PlainMessage(C.Fn), C.Message);
  EXPECT_EQ(I.Type->GetInteger(I.V), 3);  // unchanged
  // The time stamp and double getters raise a type mismatch instead of a fixed sentence, and name
  // the source by SqlName: SmallInt, not Integer.
  try {
    I.Type->GetTimeStamp(I.V);
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Message(), u"Type mismatch: SmallInt->DateTime");
  }
  try {
    Plain(ctGuid)->GetDouble(I.V);
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Message(), u"Type mismatch: Guid->Double");
  }
  try {
    std::u16string S;
    Plain(ctRelation)->ConvertToString(I.V, S);
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Message(), u"Unknown error: Cannot convert to string");
  }
}
