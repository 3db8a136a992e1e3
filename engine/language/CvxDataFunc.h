// The table of the 28 built-in data functions that SQL text may call by name
// when the name is no SQL function: their parameter and result types and the
// kernel each one runs. The table is built once, on first use, and is
// immutable afterwards, so any thread may read it without a lock.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/CvxData.h"
#include "engine/foundation/kqUtils.h"

enum TCvxDataFuncId : uint8_t {
  dfiSin,
  dfiCos,
  dfiAtan,
  dfiAscii,
  dfiPos,
  dfiScan,
  dfiLeftStr,
  dfiRightStr,
  dfiFillStr,
  dfiHexStr,
  dfiYear,
  dfiMonth,
  dfiWeek,
  dfiDayOfWeek,
  dfiWeekDayNo,
  dfiDay,
  dfiHour,
  dfiMinute,
  dfiSecond,
  dfiMillisecond,
  dfiCombineDateTime,
  dfiMakeTime,
  dfiMakeDate,
  dfiMakeTimeStamp,
  dfiTimeStr,
  dfiDateStr,
  dfiDateTimeStr,
  dfiNewGuid,
};

// The column type GetParameterColumnType answers for a position without one.
constexpr TCvxColumnType CVX_NO_PARAMETER_TYPE = -99;

class TCvxDataFunc {
 public:
  // Create: the parameter array is copied.
  TCvxDataFunc(TCvxDataFuncId Id, std::u16string ClassName, std::u16string Name,
               std::vector<TCvxColumnType> ParameterColumnTypes, int16_t MinParameters,
               TCvxColumnType ResultColumnType);
  TCvxDataFunc(const TCvxDataFunc&) = delete;
  TCvxDataFunc& operator=(const TCvxDataFunc&) = delete;

  TCvxDataFuncId Id() const { return FId; }
  // The group: "Math", "String", "DateTime", or empty.
  const std::u16string& ClassName() const { return FClassName; }
  const std::u16string& Name() const { return FName; }
  int16_t MinParams() const { return FMinParameters; }
  int16_t MaxParams() const { return static_cast<int16_t>(FParameterColumnTypes.size()); }
  // The declared result column type; a call's result type is CalcResultType's.
  TCvxColumnType ResultColumnType() const { return FResultColumnType; }

  // The first function of the table whose name equals Name under the
  // engine's identifier comparison; false (and DataFunc nil) when none does.
  static bool FindDataFunc(std::u16string_view Name, const TCvxDataFunc*& DataFunc);

  // The declared column type of a 0-based parameter position;
  // CVX_NO_PARAMETER_TYPE outside 0 .. MaxParams - 1.
  TCvxColumnType GetParameterColumnType(int32_t ParamIndex) const;
  // The result type of a call with arguments of these types (a shared type of
  // table level 6); nil for an unknown id or a missing first argument type
  // where the result is that type.
  const CvxData::TCvxDataType* CalcResultType(std::span<const CvxData::TCvxDataType* const> ParameterTypes) const;
  // Computes the call into Result. The caller passes MaxParams values with
  // their types, none of them null; fewer raise EkqPreconditionFailed.
  void Calculate(std::span<TCvxDataValue* const> Parameters,
                 std::span<const CvxData::TCvxDataType* const> ParameterTypes, TCvxDataValue* Result,
                 const CvxData::TCvxDataType* ResultType) const;

 private:
  TCvxDataFuncId FId;
  std::u16string FClassName;
  std::u16string FName;
  std::vector<TCvxColumnType> FParameterColumnTypes;
  int16_t FMinParameters;
  TCvxColumnType FResultColumnType;
};

// A new table of the 28 functions in their lookup order.
std::unique_ptr<TkqObjectList<TCvxDataFunc>> BuildDataFuncTable();
// The process-wide table, built by BuildDataFuncTable on first use.
const TkqObjectList<TCvxDataFunc>& DataFuncTable();
