/*
 * Tests the table of built-in data functions: its order and declarations, look-up by name, the
 * result types derived from arguments, and the calculated values and errors. Most value tests go
 * through Call, which imitates the expression tree by finding the function, padding missing
 * arguments with defaults, asking for the result type and then calculating into a cell of that
 * type. Results are compared as text, so one table can cover every result type.
 */
#include "engine/language/CvxDataFunc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/language/tests/CvxKernelsTestUtil.h"

namespace {

// Turns the look-up's flag and out parameter into a single pointer, null for an unknown name.
const TCvxDataFunc* Find(const std::u16string& Name) {
  const TCvxDataFunc* Func = nullptr;
  return TCvxDataFunc::FindDataFunc(Name, Func) ? Func : nullptr;
}

// Fills missing trailing arguments with the defaults of their declared types,
// as the expression tree does, and calls the function.
std::u16string Call(const std::u16string& Name, std::vector<TArgSpec> Args) {
  const TCvxDataFunc* Func = Find(Name);
  // A misspelt name shows up as a failed comparison instead of a null dereference.
  if (!Func) return u"<unknown>";
  // Only trailing positions can be filled. HexStr(255), for example, arrives with one argument and
  // gets the default of its second parameter's type.
  for (auto I = static_cast<int32_t>(Args.size()); I < Func->MaxParams(); ++I) {
    const TType Type = TCvxDataType::GetCorvoPLDataType(Func->GetParameterColumnType(I));
    Args.push_back({Type, [](TType T, TCvxDataValue& V) { T->GetDefault(V); }});
  }
  // Owns the cells. Parameters only points into them, so Values has to live until Calculate has
  // returned.
  TCall Values(Args);
  std::vector<TCvxDataValue*> Parameters;
  std::vector<TType> Types;
  for (size_t I = 0; I < Values.Count(); ++I) {
    Parameters.push_back(&Values.V(I));
    Types.push_back(Values.T(I));
  }
  // The result type may depend on the argument types, so it must be known before the result cell
  // is created.
  TValue R(Func->CalcResultType(Types));
  Func->Calculate(Parameters, Types, &R.V, R.Type);
  return Show(R);
}

TEST(CvxDataFuncTest, TableOrderAndDeclarations) {
  const char16_t* const Names[] = {
      u"Sin",       u"Cos",       u"ArcTan",   u"Ascii",   u"Pos",         u"Scan",        u"LeftStr",
      u"RightStr",  u"FillStr",   u"HexStr",   u"Year",    u"Month",       u"Week",        u"Day",
      u"DayOfWeek", u"WeekDayNo", u"Hour",     u"Minute",  u"Second",      u"Millisecond", u"CombineDateTime",
      u"MakeTime",  u"MakeDate",  u"MakeDateTime", u"TimeStr", u"DateStr", u"DateTimeStr", u"NewGuid"};
  const TCvxColumnType Results[] = {3, 3, 3, 16, 16, 16, 18, 18, 18, 18, 2, 4, 4, 4,
                                    1, 4, 4, 4,  4,  2,  17, 13, 6,  17, 1, 1, 1, 21};
  const TkqObjectList<TCvxDataFunc>& Table = DataFuncTable();
  // Stops the test on a wrong count, since the loop below indexes the table and both arrays up to
  // 27.
  ASSERT_EQ(Table.Count(), 28);
  for (int32_t I = 0; I < 28; ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Table.GetItem(I)->Name(), Names[I]);
    EXPECT_EQ(Table.GetItem(I)->ResultColumnType(), Results[I]);
  }
  // The ids are checked against positions as well: 13 is Day and 23 is MakeDateTime.
  EXPECT_EQ(Table.GetItem(13)->Id(), dfiDay);
  EXPECT_EQ(Table.GetItem(23)->Id(), dfiMakeTimeStamp);
  EXPECT_EQ(Table.GetItem(0)->ClassName(), u"Math");
  EXPECT_EQ(Table.GetItem(27)->ClassName(), u"");
}

TEST(CvxDataFuncTest, FindIgnoresCase) {
  for (const char16_t* Name : {u"sin", u"SIN", u"Sin"}) EXPECT_EQ(Find(Name), DataFuncTable().GetItem(0));
  // Starts as a valid pointer so that the check below proves a failed look-up resets it to null.
  const TCvxDataFunc* Func = DataFuncTable().GetItem(0);
  EXPECT_FALSE(TCvxDataFunc::FindDataFunc(u"Sinus", Func));
  EXPECT_EQ(Func, nullptr);
  EXPECT_FALSE(TCvxDataFunc::FindDataFunc(u"", Func));
}

TEST(CvxDataFuncTest, ParametersAndResultTypes) {
  const TCvxDataFunc* MakeDateTime = Find(u"MakeDateTime");
  EXPECT_EQ(MakeDateTime->MinParams(), 5);
  EXPECT_EQ(MakeDateTime->MaxParams(), 7);
  // Parameters are numbered from 0, so 6 is the last of seven, and 7 and -1 fall outside and give
  // the marker.
  EXPECT_EQ(MakeDateTime->GetParameterColumnType(0), ctInt16);
  EXPECT_EQ(MakeDateTime->GetParameterColumnType(6), ctInt16);
  EXPECT_EQ(MakeDateTime->GetParameterColumnType(7), CVX_NO_PARAMETER_TYPE);
  EXPECT_EQ(MakeDateTime->GetParameterColumnType(-1), CVX_NO_PARAMETER_TYPE);
  EXPECT_EQ(Find(u"NewGuid")->MaxParams(), 0);

  const std::vector<TType> Ansi = {AnsiN(), Int64N()};
  // LeftStr takes over the type of its first argument, so an ANSI string stays ANSI.
  EXPECT_EQ(Find(u"LeftStr")->CalcResultType(Ansi), AnsiN());
  // The functions from here on have a fixed result type and accept an empty list of argument
  // types.
  EXPECT_EQ(Find(u"Sin")->CalcResultType({}), TCvxDataType::GetFloatType(ctFloat, true, 4, 6));
  EXPECT_EQ(Find(u"HexStr")->CalcResultType({}), TCvxDataType::GetStringType(ctWideString, true, 16, u"", 6));
  EXPECT_EQ(Find(u"DayOfWeek")->CalcResultType({}), TCvxDataType::GetStringType(ctWideString, true, 20, u"", 6));
  EXPECT_EQ(Find(u"DateTimeStr")->CalcResultType({}), TCvxDataType::GetStringType(ctString, true, 60, u"", 6));
  EXPECT_EQ(Find(u"Year")->CalcResultType({}), Plain(ctInt16, true));
  EXPECT_EQ(Find(u"NewGuid")->CalcResultType({}), Plain(ctGuid, false));
}

TEST(CvxDataFuncTest, Calls) {
  struct TCallCase {
    const char16_t* Name;
    std::vector<TArgSpec> Args;
    const char* Expected;
  };
  // Some cases pin down a choice. Scan counts overlapping matches: "aa" starts at positions 1, 2
  // and 3 of "aaaa", which gives 3. Week follows the ISO rule, so Friday 1 January 2021 still
  // belongs to week 53 and Monday 4 January opens week 1. HexStr of -1 shows all 64 bits as 16
  // digits, while a second argument of 4 pads FF to 00FF.
  const std::vector<TCallCase> Cases = {
      {u"Sin", {F(0)}, "0"},
      {u"ArcTan", {F(1)}, "0.785398163397448"},
      {u"Ascii", {W(u"A")}, "65"},
      {u"Pos", {W(u"b"), W(u"abc")}, "2"},
      {u"Scan", {W(u"aa"), W(u"aaaa")}, "3"},
      {u"LeftStr", {W(u"abcdef"), I(2)}, "ab"},
      {u"RightStr", {A("abcdef"), I(2)}, "ef"},
      {u"FillStr", {W(u"ab"), I(5)}, "ab   "},
      {u"HexStr", {I(255)}, "FF"},
      {u"HexStr", {I(255), I(4)}, "00FF"},
      {u"HexStr", {I(-1)}, "FFFFFFFFFFFFFFFF"},
      {u"Year", {D(2024, 3, 15)}, "2024"},
      {u"Year", {Ts(2020, 3, 15, 1, 2, 3, 4)}, "2020"},
      {u"Month", {D(2024, 3, 15)}, "3"},
      {u"Day", {D(2024, 3, 15)}, "15"},
      {u"Week", {D(2021, 1, 1)}, "53"},
      {u"Week", {D(2021, 1, 4)}, "1"},
      {u"WeekDayNo", {D(2024, 1, 1)}, "1"},
      {u"Hour", {Ts(2020, 1, 1, 13, 45, 30, 250)}, "13"},
      {u"Minute", {Tm(13, 45, 30, 250)}, "45"},
      {u"Second", {Ts(2020, 1, 1, 13, 45, 30, 250)}, "30"},
      {u"Millisecond", {Ts(2020, 1, 1, 13, 45, 30, 250)}, "250"},
      {u"CombineDateTime", {D(2020, 2, 29), Tm(1, 2, 3, 4)}, "29.02.2020_01:02:03.004"},
      {u"MakeTime", {I(10), I(30)}, "10:30:00.000"},
      {u"MakeDate", {I(2016), I(2), I(29)}, "29.02.2016"},
      {u"MakeDateTime", {I(2020), I(1), I(2), I(3), I(4)}, "02.01.2020_03:04:00.000"},
      {u"TimeStr", {Tm(8, 5, 3, 0), I(9)}, "8:05:03.000"},
      {u"TimeStr", {Tm(8, 5, 3, 0)}, "8:05:03"},
      {u"DateStr", {D(2024, 3, 5)}, "2024-03-05"},
      {u"DateTimeStr", {Ts(2024, 3, 5, 8, 5, 3, 7)}, "2024-03-05 8:05:03"},
  };
  for (const TCallCase& C : Cases) {
    SCOPED_TRACE(Utf16ToUtf8(C.Name));
    EXPECT_EQ(Utf16ToUtf8(Call(C.Name, C.Args)), C.Expected);
  }
}

TEST(CvxDataFuncTest, DayOfWeekAndNewGuid) {
  // The expected text comes from DayName for the same day, so the test does not depend on the
  // wording of the names.
  EXPECT_EQ(Call(u"DayOfWeek", {D(2024, 1, 1)}), DayName(PackedDateToDays(EncodePackedDate(2024, 1, 1))));
  const std::u16string G1 = Call(u"NewGuid", {}), G2 = Call(u"NewGuid", {});
  // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters.
  EXPECT_EQ(G1.size(), 38u);
  EXPECT_NE(G1, G2);
}

TEST(CvxDataFuncTest, Errors) {
  // 2015 is not a leap year. The message repeats the numbers without padding them.
  EXPECT_EQ(EngineError([] { Call(u"MakeDate", {I(2015), I(2), I(29)}); }), "137 \"2015-2-29\" is not a valid date");
  EXPECT_EQ(EngineError([] { Call(u"MakeTime", {I(24), I(0), I(0), I(0)}); }),
            "140 \"24:0:0.0\" is not a valid time");
  // Too few arguments are refused, not read past the end.
  const TCvxDataFunc* Pos = Find(u"Pos");
  // Calculate is called directly here, because Call would fill in the missing second argument.
  TCall One({W(u"a")});
  std::vector<TCvxDataValue*> Parameters = {&One.V(0)};
  std::vector<TType> Types = {One.T(0)};
  TValue R(Int64N());
  EXPECT_THROW(Pos->Calculate(Parameters, Types, &R.V, R.Type), EkqPreconditionFailed);
}

}  // namespace
