// The type tests answer from the family bits each type class sets; they
// must agree with the class each type object really is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/CvxData.h"
#include "engine/foundation/CvxDataBinary.h"
#include "engine/foundation/CvxDataDateTime.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "testing/CvxDataTestUtil.h"

namespace {

TEST(CvxDataTypeFamily, TestsAgreeWithTheClassOfEveryType) {
  // The nil entry makes the family tests accept a null type: a dynamic_cast of null gives null, so
  // each test must answer false for it.
  std::vector<TType> Types = {EnumAB(), EnumAB(true), Str(20), Str(20, true), WStr(20), WStr(20, true),
                              TCvxDataType::GetNullType(6), nullptr};
  // The codes are listed by hand, so a new column type is covered only once it is added here, and
  // each is tried in both nullabilities because those are separate type objects.
  for (TCvxColumnType Code : {ctInt16, ctByte, ctBoolean, ctRecordId, ctLink, ctLongInt, ctInt64, ctFloat, ctGuid,
                              ctDate, ctTime, ctDateTime, ctChar, ctMemo, ctWideMemo, ctBlob})
    for (bool Nullable : {false, true}) Types.push_back(Plain(Code, Nullable));
  for (TType T : Types) {
    // Names the column code in a failure message, and must itself check for nil before asking the
    // type.
    SCOPED_TRACE(T ? std::to_string(static_cast<int>(T->ColumnType())) : std::string("nil"));
    // Both sides are reduced to a bool, so a family bit missing from a class fails just as one set
    // wrongly does.
    EXPECT_EQ(IsNumericType(T), dynamic_cast<const TCvxNumericType*>(T) != nullptr);
    EXPECT_EQ(IsIntegerType(T), dynamic_cast<const TCvxIntegerType*>(T) != nullptr);
    EXPECT_EQ(IsFloatType(T), dynamic_cast<const TCvxFloatType*>(T) != nullptr);
    EXPECT_EQ(IsStringType(T), dynamic_cast<const TCvxStringType*>(T) != nullptr);
    EXPECT_EQ(IsAnsiStringType(T), dynamic_cast<const TCvxAnsiStringType*>(T) != nullptr);
    EXPECT_EQ(IsEnumType(T), dynamic_cast<const TCvxEnumType*>(T) != nullptr);
    EXPECT_EQ(IsDateTimeType(T), dynamic_cast<const TCvxDateTimeType*>(T) != nullptr);
    EXPECT_EQ(IsBinaryType(T), dynamic_cast<const TCvxBinaryType*>(T) != nullptr);
  }
}

}  // namespace
