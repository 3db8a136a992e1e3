/*
 * Holds the table of built-in functions and carries out calls to them. A name is looked up in the
 * table, which yields a function object; CalcResultType derives the type of its result from the
 * function's id and the argument types, and Calculate passes values and types to the matching
 * kernel. The id ties these together, so a new function needs a table row as well as a case in
 * both switches. The table is built once, on first use, and shared by all lookups.
 */
#include "CvxDataFunc.h"

#include <utility>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/language/CvxKernels.h"

using CvxData::TCvxDataType;
using TType = const TCvxDataType*;

namespace {

// Passed with each data type that CalcResultType requests, through Plain, through StringOf or
// directly for the float.
constexpr int16_t kLevel = 6;

TType Plain(TCvxColumnType ColumnType, bool Nullable = true) {
  return TCvxDataType::GetDataType(ColumnType, Nullable, kLevel);
}

TType StringOf(TCvxColumnType ColumnType, int32_t MaxLength) {
  return TCvxDataType::GetStringType(ColumnType, true, MaxLength, u"", kLevel);
}

// A value of its own type, released when it goes.
struct TOwnedValue {
  // InitValue runs before the value is used, so the destructor can release it even when filling it
  // raises.
  explicit TOwnedValue(TType AType) : Type(AType) { TCvxDataType::InitValue(Value); }
  ~TOwnedValue() { Type->DoneValue(Value); }
  // A copy would release the same value a second time.
  TOwnedValue(const TOwnedValue&) = delete;
  TOwnedValue& operator=(const TOwnedValue&) = delete;
  TType Type;
  TCvxDataValue Value;
};

// FillStr with two arguments, (text, length): the text filled with blanks.
void FillWithBlanks(TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& Length,
                    TType ResultType, TType TextType, TType LengthType) {
  // The kernel wants the filler between text and length, while the function has only those two
  // arguments. The blank therefore lives in a local value that has to last until the kernel
  // returns.
  TOwnedValue Blank(TCvxDataType::GetCorvoPLDataType(ctWideString));
  Blank.Type->SetWideString(Blank.Value, u" ");
  CalcFillStr(Result, Text, Blank.Value, Length, ResultType, TextType, Blank.Type, LengthType);
}

}  // namespace

TCvxDataFunc::TCvxDataFunc(TCvxDataFuncId Id, std::u16string ClassName, std::u16string Name,
                           std::vector<TCvxColumnType> ParameterColumnTypes, int16_t MinParameters,
                           TCvxColumnType ResultColumnType)
    : FId(Id),
      FClassName(std::move(ClassName)),
      FName(std::move(Name)),
      FParameterColumnTypes(std::move(ParameterColumnTypes)),
      FMinParameters(MinParameters),
      FResultColumnType(ResultColumnType) {}

// The class name takes no part in the search and the first match wins, so function names must be
// unique across classes: a second "Year" under another class would never be found. The pointer
// handed out refers to the table's own entry and must not be deleted.
bool TCvxDataFunc::FindDataFunc(std::u16string_view Name, const TCvxDataFunc*& DataFunc) {
  const TkqObjectList<TCvxDataFunc>& Table = DataFuncTable();
  for (int32_t I = 0; I < Table.Count(); ++I) {
    if (CompareIdentifiers(Table.GetItem(I)->Name(), Name) == 0) {
      DataFunc = Table.GetItem(I);
      return true;
    }
  }
  DataFunc = nullptr;
  return false;
}

TCvxColumnType TCvxDataFunc::GetParameterColumnType(int32_t ParamIndex) const {
  // Asking for a parameter beyond the last one is allowed and gets a marker value, so a caller can
  // probe an index without checking the count first.
  if (ParamIndex < 0 || ParamIndex >= MaxParams()) return CVX_NO_PARAMETER_TYPE;
  return FParameterColumnTypes[static_cast<size_t>(ParamIndex)];
}

// Works from the id and the actual argument types, not from FResultColumnType. Callers must be
// ready for null, which comes back for a text function without arguments and for an id that has no
// case.
const TCvxDataType* TCvxDataFunc::CalcResultType(std::span<const TCvxDataType* const> ParameterTypes) const {
  switch (FId) {
    case dfiSin:
    case dfiCos:
    case dfiAtan:
      return TCvxDataType::GetFloatType(ctFloat, true, 4, kLevel);
    case dfiAscii:
    case dfiPos:
    case dfiScan:
      return Plain(ctLongInt);
    case dfiLeftStr:
    case dfiRightStr:
    case dfiFillStr:
      // The result keeps the type of the text argument, including its length and nullability,
      // instead of a fixed string type.
      return ParameterTypes.empty() ? nullptr : ParameterTypes[0];
    case dfiHexStr:
      return StringOf(ctWideString, 16);
    case dfiYear:
    case dfiMillisecond:
      // A byte ends at 255, too small for a year or for 999 milliseconds; the parts below, such as
      // week 53 or minute 59, fit into one.
      return Plain(ctInt16);
    case dfiMonth:
    case dfiWeek:
    case dfiDay:
    case dfiWeekDayNo:
    case dfiHour:
    case dfiMinute:
    case dfiSecond:
      return Plain(ctByte);
    case dfiDayOfWeek:
      return StringOf(ctWideString, 20);
    case dfiCombineDateTime:
    case dfiMakeTimeStamp:
      return Plain(ctDateTime);
    case dfiMakeTime:
      return Plain(ctTime);
    case dfiMakeDate:
      return Plain(ctDate);
    case dfiTimeStr:
      return StringOf(ctString, 20);
    case dfiDateStr:
      return StringOf(ctString, 40);
    case dfiDateTimeStr:
      return StringOf(ctString, 60);
    case dfiNewGuid:
      // Takes no arguments that could be null, so this type alone is requested as not nullable.
      return Plain(ctGuid, false);
  }
  return nullptr;
}

void TCvxDataFunc::Calculate(std::span<TCvxDataValue* const> Parameters, std::span<const TCvxDataType* const> ParameterTypes,
                             TCvxDataValue* Result, const TCvxDataType* ResultType) const {
  // Counts all parameters, not just the required ones, because the cases below read every
  // position. MakeDateTime can be written with 5 arguments, yet its case reads V(0) to V(6), so
  // the caller has to supply 7 values and 7 types, filling in the optional ones beforehand.
  // Surplus entries are ignored.
  const auto Needed = static_cast<size_t>(MaxParams());
  CheckPrecondition(Parameters.size() >= Needed && ParameterTypes.size() >= Needed,
                    u"TCvxDataFunc.Calculate: too few arguments for " + FName);
  // Dereferences without a test, so no pointer among the parameters used may be null; the same
  // holds for Result.
  auto V = [&](size_t I) -> const TCvxDataValue& { return *Parameters[I]; };
  auto T = [&](size_t I) { return ParameterTypes[I]; };
  TCvxDataValue& R = *Result;
  const TType RT = ResultType;
  // Kernels share one argument order: result, values, result type, then the value types in the
  // order of the values. Mixing up two types of the same C++ type would still compile.
  switch (FId) {
    case dfiSin:
      return CalcSin(R, V(0), RT, T(0));
    case dfiCos:
      return CalcCos(R, V(0), RT, T(0));
    case dfiAtan:
      return CalcArcTan(R, V(0), RT, T(0));
    case dfiAscii:
      return CalcAscii(R, V(0), RT, T(0));
    case dfiPos:
      return CalcPos(R, V(0), V(1), RT, T(0), T(1));
    case dfiScan:
      return CalcScan(R, V(0), V(1), RT, T(0), T(1));
    case dfiLeftStr:
      return CalcLeftStr(R, V(0), V(1), RT, T(0), T(1));
    case dfiRightStr:
      return CalcRightStr(R, V(0), V(1), RT, T(0), T(1));
    case dfiFillStr:
      return FillWithBlanks(R, V(0), V(1), RT, T(0), T(1));
    case dfiHexStr:
      return CalcHexStr(R, V(0), V(1), RT, T(0), T(1));
    case dfiYear:
      return CalcExtractYear(R, V(0), RT, T(0));
    case dfiMonth:
      return CalcExtractMonth(R, V(0), RT, T(0));
    case dfiWeek:
      return CalcExtractWeek(R, V(0), RT, T(0));
    case dfiDayOfWeek:
      return CalcExtractWeekDayName(R, V(0), RT, T(0));
    case dfiWeekDayNo:
      return CalcExtractWeekDay(R, V(0), RT, T(0));
    case dfiDay:
      return CalcExtractDay(R, V(0), RT, T(0));
    case dfiHour:
      return CalcExtractHour(R, V(0), RT, T(0));
    case dfiMinute:
      return CalcExtractMinute(R, V(0), RT, T(0));
    case dfiSecond:
      return CalcExtractSecond(R, V(0), RT, T(0));
    case dfiMillisecond:
      return CalcExtractMillisecond(R, V(0), RT, T(0));
    case dfiCombineDateTime:
      return CalcCombineDateTime(R, V(0), V(1), RT, T(0), T(1));
    case dfiMakeTime:
      return CalcMakeTime(R, V(0), V(1), V(2), V(3), RT, T(0), T(1), T(2), T(3));
    case dfiMakeDate:
      return CalcMakeDate(R, V(0), V(1), V(2), RT, T(0), T(1), T(2));
    case dfiMakeTimeStamp:
      return CalcMakeDateTime(R, V(0), V(1), V(2), V(3), V(4), V(5), V(6), RT, T(0), T(1), T(2), T(3), T(4), T(5),
                              T(6));
    case dfiTimeStr:
      return CalcTimeStr(R, V(0), V(1), RT, T(0), T(1));
    case dfiDateStr:
      return CalcDateStr(R, V(0), RT, T(0));
    case dfiDateTimeStr:
      return CalcDateTimeStr(R, V(0), V(1), RT, T(0), T(1));
    case dfiNewGuid:
      return CalcNewGuid(R, RT);
  }
}

std::unique_ptr<TkqObjectList<TCvxDataFunc>> BuildDataFuncTable() {
  struct TEntry {
    TCvxDataFuncId Id;
    const char16_t* ClassName;
    const char16_t* Name;
    std::vector<TCvxColumnType> Parameters;
    // How many leading parameters a call must give; the rest of Parameters is optional. MakeTime
    // lists 4 with a minimum of 2, so its last two may be left out.
    int16_t MinParams;
    TCvxColumnType Result;
  };
  // The order of Parameters must match the positions that Calculate reads for the same id, and
  // their number must cover the highest position read there.
  const TEntry Entries[] = {
      {dfiSin, u"Math", u"Sin", {ctFloat}, 1, ctFloat},
      {dfiCos, u"Math", u"Cos", {ctFloat}, 1, ctFloat},
      {dfiAtan, u"Math", u"ArcTan", {ctFloat}, 1, ctFloat},
      {dfiAscii, u"String", u"Ascii", {ctWideString}, 1, ctLongInt},
      {dfiPos, u"String", u"Pos", {ctWideString, ctWideString}, 2, ctLongInt},
      {dfiScan, u"String", u"Scan", {ctWideString, ctWideString}, 2, ctLongInt},
      {dfiLeftStr, u"String", u"LeftStr", {ctWideString, ctLongInt}, 2, ctWideString},
      {dfiRightStr, u"String", u"RightStr", {ctWideString, ctLongInt}, 2, ctWideString},
      {dfiFillStr, u"String", u"FillStr", {ctWideString, ctLongInt}, 2, ctWideString},
      {dfiHexStr, u"String", u"HexStr", {ctLongInt, ctInt64}, 1, ctWideString},
      {dfiYear, u"DateTime", u"Year", {ctDate}, 1, ctInt16},
      {dfiMonth, u"DateTime", u"Month", {ctDate}, 1, ctByte},
      {dfiWeek, u"DateTime", u"Week", {ctDate}, 1, ctByte},
      {dfiDay, u"DateTime", u"Day", {ctDate}, 1, ctByte},
      {dfiDayOfWeek, u"DateTime", u"DayOfWeek", {ctDate}, 1, ctString},
      {dfiWeekDayNo, u"DateTime", u"WeekDayNo", {ctDate}, 1, ctByte},
      {dfiHour, u"DateTime", u"Hour", {ctDateTime}, 1, ctByte},
      {dfiMinute, u"DateTime", u"Minute", {ctDateTime}, 1, ctByte},
      {dfiSecond, u"DateTime", u"Second", {ctDateTime}, 1, ctByte},
      {dfiMillisecond, u"DateTime", u"Millisecond", {ctDateTime}, 1, ctInt16},
      {dfiCombineDateTime, u"DateTime", u"CombineDateTime", {ctDate, ctTime}, 2, ctDateTime},
      {dfiMakeTime, u"DateTime", u"MakeTime", {ctByte, ctByte, ctByte, ctInt16}, 2, ctTime},
      {dfiMakeDate, u"DateTime", u"MakeDate", {ctInt16, ctByte, ctByte}, 3, ctDate},
      {dfiMakeTimeStamp,
       u"DateTime",
       u"MakeDateTime",
       {ctInt16, ctByte, ctByte, ctByte, ctByte, ctByte, ctInt16},
       5,
       ctDateTime},
      {dfiTimeStr, u"DateTime", u"TimeStr", {ctTime, ctByte}, 1, ctString},
      {dfiDateStr, u"DateTime", u"DateStr", {ctDate}, 1, ctString},
      {dfiDateTimeStr, u"DateTime", u"DateTimeStr", {ctDateTime, ctByte}, 1, ctString},
      {dfiNewGuid, u"", u"NewGuid", {}, 0, ctGuid},
  };
  auto Table = std::make_unique<TkqObjectList<TCvxDataFunc>>(true);
  // Entries is local and const, so each function object gets its own copies of the names and the
  // parameter list.
  for (const TEntry& E : Entries)
    Table->Add(std::make_unique<TCvxDataFunc>(E.Id, E.ClassName, E.Name, E.Parameters, E.MinParams, E.Result));
  return Table;
}

const TkqObjectList<TCvxDataFunc>& DataFuncTable() {
  // A local static is initialized on the first call, once even when several threads arrive
  // together. BuildDataFuncTable must therefore not call DataFuncTable or FindDataFunc, which
  // would re-enter this initialization.
  static const std::unique_ptr<TkqObjectList<TCvxDataFunc>> Table = BuildDataFuncTable();
  return *Table;
}
