/*
 * Types, evaluates and prints the function and CASE nodes of SQL expressions. Name tables map a
 * word to a function kind; Prepare adds missing arguments and derives the result type from the
 * argument types, and DoCalculate then hands the argument values to the kernel of that kind.
 * Aggregates take another path: ResetAggregations, then CalcAggregations or RepeatAggregations for
 * the rows, which gather into cells and a counter of the node, and at last DoCalculate to write
 * the total. CAST, CURRENTRECORDID and CASE replace the typing and evaluation with their own.
 * Types must be set by Prepare before a value is calculated.
 */
#include "engine/sql/CvxSqlFunctions.h"

#include <algorithm>
#include <stdexcept>

#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/language/CvxKernels.h"
#include "engine/tables/CvxRelation.h"
#include "platform/rtl/Unicode.h"

using CvxData::TCvxDataType;

namespace {

constexpr int16_t TypeLevel = 6;

const TCvxDataType* Type(TCvxColumnType ColumnType, bool Nullable) {
  return TCvxDataType::GetDataType(ColumnType, Nullable, TypeLevel);
}

const TCvxDataType* StringType(TCvxColumnType ColumnType, bool Nullable, int32_t Size,
                               const std::u16string& Collation = u"") {
  return TCvxDataType::GetStringType(ColumnType, Nullable, Size, Collation, TypeLevel);
}

// One field of EXTRACT. CvpName already ends in an opening bracket, unlike the names in
// TPlainName, so CvpText adds only the argument and the closing bracket: "Year(" + D + ")".
struct TExtractField {
  std::u16string_view Name;
  TFunctionId Id;
  std::u16string_view CvpName;
};

constexpr std::array<TExtractField, 10> ExtractFields{{
    {u"YEAR", sftExtractYear, u"Year("},
    {u"MONTH", sftExtractMonth, u"Month("},
    {u"DAY", sftExtractDay, u"DAY("},
    {u"WEEKDAY", sftExtractWeekDay, u"WeekDayNo("},
    {u"WEEKDAYNAME", sftExtractWeekDayName, u"DayOfWeek("},
    {u"WEEK", sftExtractWeek, u"Week("},
    {u"HOUR", sftExtractHour, u"Hour("},
    {u"MINUTE", sftExtractMinute, u"Minute("},
    {u"SECOND", sftExtractSecond, u"Second("},
    {u"MILLISECOND", sftExtractMillisecond, u"Millisecond("},
}};

const TExtractField* ExtractFieldOf(TFunctionId Id) {
  for (const auto& Field : ExtractFields)
    if (Field.Id == Id) return &Field;
  return nullptr;
}

// Relies on the extract kinds lying together in the enumeration, from year to week. A kind outside
// that range would be given a text parameter instead of a date, and PrepareResultType would not
// make its result LongInt.
bool IsExtract(TFunctionId Id) { return Id >= sftExtractYear && Id <= sftExtractWeek; }
// Also a range test: a trim kind outside it would not get its default trim string in
// AppendDefaultArguments.
bool IsTrim(TFunctionId Id) { return Id >= sftTrimBoth && Id <= sftTrimTrailing; }

// The functions written as their name and the argument in brackets, in SQL
// and in the language.
struct TPlainName {
  TFunctionId Id;
  std::u16string_view SqlName;
  std::u16string_view CvpName;
};

// Only the first argument of these kinds is printed. sftLen and sftChar_Length share their SQL
// name, so LEN(X) is written back as CHAR_LENGTH(X), which evaluates through the same kernel.
constexpr std::array<TPlainName, 21> PlainNames{{
    {sftMax, u"MAX", u"MAX"},
    {sftMin, u"MIN", u"MIN"},
    {sftFirst, u"FIRST", u"FIRST"},
    {sftLast, u"LAST", u"LAST"},
    {sftAvg, u"AVG", u"AVG"},
    {sftSum, u"SUM", u"SUM"},
    {sftUpper, u"UPPER", u"UPPER"},
    {sftLower, u"LOWER", u"LOWER"},
    {sftCeiling, u"CEILING", u"Ceil"},
    {sftFloor, u"FLOOR", u"Floor"},
    {sftLog, u"LOG", u"Log"},
    {sftExp, u"EXP", u"Exp"},
    {sftFrac, u"FRAC", u"Frac"},
    {sftInt, u"INT", u"Int"},
    {sftAbs, u"ABS", u"Abs"},
    {sftSqrt, u"SQRT", u"Sqrt"},
    {sftRandom, u"RANDOM", u"Random"},
    {sftRealVal, u"REALVAL", u"RealVal"},
    {sftChr, u"CHR", u"Chr"},
    {sftLen, u"CHAR_LENGTH", u"Length"},
    {sftChar_Length, u"CHAR_LENGTH", u"Length"},
}};

// The functions written as their name and, when there are arguments, the
// argument list.
constexpr std::array<TPlainName, 5> ListNames{{
    {sftExchange, u"EXCHANGE", u"Exchange"},
    {sftFillStr, u"FILLSTR", u"FillStr"},
    {sftStr, u"STR", u"Str"},
    {sftDigitStr, u"DIGITSTR", u"DigitStr"},
    {sftNTimes, u"NTIMES", u"NTimes"},
}};

// The nil for a kind that is not in the table lets SqlText and CvpText go on to their next form.
template <size_t N>
const TPlainName* FindName(const std::array<TPlainName, N>& Names, TFunctionId Id) {
  for (const auto& Name : Names)
    if (Name.Id == Id) return &Name;
  return nullptr;
}

// The value a kernel reads through the first argument's type.
std::u16string WideText(const TCvxDataValue& Value, const TCvxDataType* DataType) {
  return DataType->GetWideString(Value);
}

}  // namespace

// Maps each SQL name to its kind and its least and greatest argument count. Several names may
// share a kind, as TODAY and CURRENT_DATE do. The counts bind only calls read by the general rule;
// EXTRACT, SUBSTRING, TRIM, CAST and CURRENTRECORDID have their own syntax, so their counts do not
// limit what is read.
const std::array<TSqlFunctionRecord, 41> SqlFunctionTable{{
    {u"ABS", sftAbs, 1, 1},
    {u"AVG", sftAvg, 1, 1},
    {u"CAST", sftCast, 1, 1},
    {u"CEILING", sftCeiling, 1, 1},
    {u"CHAR_LENGTH", sftChar_Length, 1, 1},
    {u"CHR", sftChr, 1, 1},
    {u"COUNT", sftCount, 1, 1},
    {u"CURRENT_DATE", sftCurrent_Date, 0, 0},
    {u"CURRENT_TIME", sftCurrent_Time, 0, 0},
    {u"CURRENT_TIMESTAMP", sftCurrent_Timestamp, 0, 0},
    {u"CURRENTRECORDID", sftCurrentRecordId, 1, 0},
    {u"DIGITSTR", sftDigitStr, 1, 1},
    {u"EXCHANGE", sftExchange, 3, 3},
    {u"EXP", sftExp, 1, 1},
    {u"EXTRACT", sftExtract, 1, 1},
    {u"FILLSTR", sftFillStr, 3, 3},
    {u"FIRST", sftFirst, 1, 1},
    {u"FLOOR", sftFloor, 1, 1},
    {u"FRAC", sftFrac, 1, 1},
    {u"INT", sftInt, 1, 1},
    {u"LAST", sftLast, 1, 1},
    {u"LEN", sftLen, 1, 1},
    {u"LENGTH", sftLen, 1, 1},
    {u"LOG", sftLog, 1, 1},
    {u"LOWER", sftLower, 1, 1},
    {u"LTRIM", sftTrimLeading, 1, 2},
    {u"MAX", sftMax, 1, 1},
    {u"MIN", sftMin, 1, 1},
    {u"NOW", sftCurrent_Time, 0, 0},
    {u"NTIMES", sftNTimes, 2, 2},
    {u"RANDOM", sftRandom, 1, 1},
    {u"REALVAL", sftRealVal, 1, 1},
    {u"ROUND", sftRound, 2, 2},
    {u"RTRIM", sftTrimTrailing, 1, 1},
    {u"SQRT", sftSqrt, 1, 1},
    {u"STR", sftStr, 1, 6},
    {u"SUM", sftSum, 1, 1},
    {u"SUBSTRING", sftSubString, 1, 2},
    {u"TODAY", sftCurrent_Date, 0, 0},
    {u"TRIM", sftTrim, 1, 1},
    {u"UPPER", sftUpper, 1, 1},
}};

TFunctionId FindSqlFunction(std::u16string_view Name) {
  for (const auto& Record : SqlFunctionTable)
    if (SameTextAscii(Record.Name, Name)) return Record.Id;
  return sftNone;
}

// The counts come from the first row of the kind, not from the row of the name, so names that
// share a kind, such as LEN and LENGTH, need equal counts. An unknown name gives sftNone and
// leaves both counts at 0.
TFunctionId FindFunction(std::u16string_view Name, int16_t& MinArgs, int16_t& MaxArgs) {
  MinArgs = MaxArgs = 0;
  const TFunctionId Id = FindSqlFunction(Name);
  for (const auto& Record : SqlFunctionTable)
    if (Id != sftNone && Record.Id == Id) {
      MinArgs = Record.MinArgs;
      MaxArgs = Record.MaxArgs;
      break;
    }
  return Id;
}

TFunctionId FindExtractField(std::u16string_view Name) {
  for (const auto& Field : ExtractFields)
    if (SameTextAscii(Field.Name, Name)) return Field.Id;
  return sftNone;
}

// ---- TSqlStdFunction ----

TSqlStdFunction::TSqlStdFunction(TFunctionId FunctionId) : FSqlFunction(FunctionId) {
  TCvxDataType::InitValue(FValue1);
  TCvxDataType::InitValue(FValue2);
}

// The copy takes over the kind and the base part but not the accumulated state: its cells start
// fresh, and it needs its own Prepare before it can aggregate.
TSqlStdFunction::TSqlStdFunction(const TSqlStdFunction& Source)
    : TCvxFunction(Source), FSqlFunction(Source.FSqlFunction) {
  TCvxDataType::InitValue(FValue1);
  TCvxDataType::InitValue(FValue2);
}

TSqlStdFunction::~TSqlStdFunction() { ReleaseCells(); }

// A cell can be released only through the type that filled it, so this has to run before either
// type is replaced. Cells without a type hold nothing yet and are skipped.
void TSqlStdFunction::ReleaseCells() {
  if (FDataType1) FDataType1->DoneValue(FValue1);
  if (FDataType2) FDataType2->DoneValue(FValue2);
}

// The range relies on the enumeration placing MAX, MIN, FIRST, LAST, AVG and SUM together, with
// sftMax first and sftSum last. An aggregate outside it needs its own test, as sftCount and
// sftPick have.
bool TSqlStdFunction::IsAggregation() const {
  return (FSqlFunction >= sftMax && FSqlFunction <= sftSum) || FSqlFunction == sftCount || FSqlFunction == sftPick;
}

// Gives the column type for a parameter that stands as the argument at ParamIndex, counted from 0.
// STR, for instance, answers float for 0, Int64 for 1 and 2, wide string for 3 to 5 and no type
// from 6 on. Aggregates and CAST give no type, since their argument may be of various types.
int16_t TSqlStdFunction::GetParameterColumnType(int32_t ParamIndex) const {
  switch (FSqlFunction) {
    case sftMax: case sftMin: case sftFirst: case sftLast: case sftAvg: case sftSum: case sftCount:
    case sftCast: case sftCurrent_Date: case sftCurrent_Time: case sftCurrent_Timestamp:
      return CVX_NO_PARAMETER_TYPE;
    case sftCeiling: case sftFloor: case sftLog: case sftRealVal: case sftAbs: case sftExp: case sftFrac:
    case sftInt: case sftRound: case sftSqrt: case sftDigitStr:
      return ParamIndex == 0 ? ctFloat : CVX_NO_PARAMETER_TYPE;
    case sftSubString:
      return ParamIndex == 0 ? ctWideString : ParamIndex <= 2 ? ctInt64 : CVX_NO_PARAMETER_TYPE;
    case sftChr: case sftRandom: case sftCurrentRecordId:
      return ParamIndex == 0 ? ctInt64 : CVX_NO_PARAMETER_TYPE;
    case sftExchange:
      return ParamIndex <= 2 ? ctWideString : CVX_NO_PARAMETER_TYPE;
    case sftFillStr:
      return ParamIndex <= 1 ? ctWideString : ParamIndex == 2 ? ctInt64 : CVX_NO_PARAMETER_TYPE;
    case sftNTimes:
      return ParamIndex == 0 ? ctWideString : ParamIndex == 1 ? ctInt64 : CVX_NO_PARAMETER_TYPE;
    case sftStr:
      if (ParamIndex == 0) return ctFloat;
      if (ParamIndex <= 2) return ctInt64;
      return ParamIndex <= 5 ? ctWideString : CVX_NO_PARAMETER_TYPE;
    default:
      if (IsExtract(FSqlFunction)) return ParamIndex == 0 ? ctDateTime : CVX_NO_PARAMETER_TYPE;
      return ParamIndex == 0 ? ctWideString : CVX_NO_PARAMETER_TYPE;
  }
}

const TCvxDataType* TSqlStdFunction::ArgType(int32_t Index) const {
  // A call without the argument its kind reads cannot be typed.
  if (Index >= ArgumentCount()) RaiseSqlCommandError(144, {SqlText()});
  return GetArgument(Index)->DataType();
}

// This is the argument's own result cell, not a copy, so it belongs to the current row only after
// CalculateArguments has run for it.
TCvxDataValue& TSqlStdFunction::ArgValue(int32_t Index) const { return GetArgument(Index)->ResultValue; }

// The cells are released under their old types before the new one is set, so a repeated Prepare
// cannot release a value through a type that did not fill it.
void TSqlStdFunction::SetAccumulatorType(const TCvxDataType* DataType) {
  ReleaseCells();
  FDataType1 = DataType;
}

void TSqlStdFunction::AppendDefaultArguments(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                                             const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  // The literal -1 takes the place of the FOR length, so a prepared SUBSTRING holds three
  // arguments.
  if (FSqlFunction == sftSubString && ArgumentCount() < 3)
    PrepareAndAddArgument(TCvxExpression::CreateLiteral(u"-1", ctLongInt), Context, OuterReferenceCallback, Options);
  // The empty trim string makes the kernel trim blanks.
  if (IsTrim(FSqlFunction) && ArgumentCount() == 1)
    PrepareAndAddArgument(TCvxExpression::CreateLiteral(u"", ctString), Context, OuterReferenceCallback, Options);
  // The STR kernel reads six arguments. STR(X) gets "0" for arguments 1 and 2 and empty text for 3
  // to 5; STR(X, 8) gets one "0" and the three empty texts.
  if (FSqlFunction == sftStr)
    while (ArgumentCount() < 6) {
      const bool IsNumber = ArgumentCount() < 3;
      PrepareAndAddArgument(TCvxExpression::CreateLiteral(IsNumber ? u"0" : u"", IsNumber ? ctLongInt : ctString),
                            Context, OuterReferenceCallback, Options);
    }
}

// The order matters: the base prepares the arguments that were written, the defaults are then
// prepared as they are added, and the result type comes last because it is derived from the
// argument types. A second Prepare finds the defaults in place and adds none.
void TSqlStdFunction::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                              const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  TCvxFunction::Prepare(Context, Options, OuterReferenceCallback);
  AppendDefaultArguments(Context, Options, OuterReferenceCallback);
  PrepareResultType(Context, Options, OuterReferenceCallback);
}

// Chooses the result type by kind and, for aggregates, the type of the accumulator cells. Kinds
// without a case here, such as sftCast, keep FResultType as it was for the derived class to set.
void TSqlStdFunction::PrepareResultType(TCvxExpressionContext& /*Context*/, TCvxPrepareOptions /*Options*/,
                                        const TCheckForOuterReferenceEvent& /*OuterReferenceCallback*/) {
  // Looks at the first argument only; nullable arguments after it are taken into account at the
  // end of the method.
  const auto AsArgument = [this] { return ArgType(0)->Nullable(); };
  switch (FSqlFunction) {
    case sftCount:
      // A count is never null: without rows it is 0.
      FResultType = Type(ctLongInt, false);
      SetAccumulatorType(FResultType);
      break;
    case sftAvg:
      // AVG keeps the sum in the first cell and the number of values in the second. The sum starts
      // as null, so the type must admit null although no argument may be nullable.
      FResultType = Type(ctFloat, true);
      SetAccumulatorType(FResultType);
      // Set only after SetAccumulatorType, which still releases the second cell under its previous
      // type.
      FDataType2 = Type(ctLongInt, false);
      break;
    case sftSum:
      // Integer sums are widened to Int64, so a total may exceed the range of a LongInt column. An
      // argument that is neither an integer nor a float type raises 44.
      if (dynamic_cast<const TCvxIntegerType*>(ArgType(0)))
        FResultType = Type(ctInt64, true);
      else if (dynamic_cast<const TCvxFloatType*>(ArgType(0)))
        FResultType = Type(ctFloat, true);
      else
        throw ECvxEngine(44, u"SUM");
      SetAccumulatorType(FResultType);
      break;
    case sftMax: case sftMin: case sftFirst: case sftLast:
      // Nullable whatever the argument is, because a group without values has no greatest, least,
      // first or last one.
      FResultType = ArgType(0)->GetNullableType(true);
      SetAccumulatorType(FResultType);
      break;
    case sftUpper: case sftLower: case sftExchange: case sftFillStr: case sftLikeLower: case sftLikeUpper:
    case sftSubString: case sftTrimBoth: case sftTrimLeading: case sftTrimTrailing:
      // The result uses the first argument's own type, so its size and collation carry over to the
      // text that is returned.
      FResultType = ArgType(0);
      break;
    case sftExtractWeekDayName:
      FResultType = StringType(ctWideString, true, 20, u"English");
      break;
    case sftLen: case sftChar_Length:
      FResultType = Type(ctLongInt, AsArgument());
      break;
    case sftChr:
      FResultType = StringType(ctWideString, AsArgument(), 1);
      break;
    case sftStr:
      FResultType = StringType(dynamic_cast<const TCvxEnumType*>(ArgType(0)) ? ctWideString : ctString,
                               AsArgument(), 40);
      break;
    case sftDigitStr: case sftNTimes:
      FResultType = StringType(ctString, AsArgument(), 255);
      break;
    case sftCeiling: case sftFloor: case sftAbs: case sftInt: case sftLog: case sftRealVal: case sftExp:
    case sftFrac: case sftRound: case sftSqrt:
      FResultType = Type(ctFloat, AsArgument());
      break;
    case sftRandom:
      FResultType = Type(ctInt64, AsArgument());
      break;
    case sftCurrent_Date:
      FResultType = Type(ctDate, false);
      break;
    case sftCurrent_Time:
      FResultType = Type(ctTime, false);
      break;
    case sftCurrent_Timestamp:
      FResultType = Type(ctDateTime, false);
      break;
    default:
      if (IsExtract(FSqlFunction)) FResultType = Type(ctLongInt, true);
      break;
  }
  // A null argument makes the result null, so the result must admit null
  // whenever an argument does.
  if (!IsAggregation() && FResultType && !FResultType->Nullable() && HasNullableArgument())
    FResultType = FResultType->GetNullableType(true);
}

bool TSqlStdFunction::HasNullableArgument() const {
  for (int32_t I = 0; I < ArgumentCount(); ++I)
    if (GetArgument(I)->DataType() && GetArgument(I)->DataType()->Nullable()) return true;
  return false;
}

// Starts a new group, including any aggregates nested in the arguments. Clearing FArgumentsTaken
// keeps RepeatAggregations from adding a row of the previous group. FIRST and LAST gather nothing,
// so they have nothing more to reset.
void TSqlStdFunction::ResetAggregations() {
  FArgumentsTaken = false;
  for (int32_t I = 0; I < ArgumentCount(); ++I) GetArgument(I)->ResetAggregations();
  if (!IsAggregation() || FSqlFunction == sftFirst || FSqlFunction == sftLast) return;
  if (!FDataType1) throw std::logic_error("SQL aggregate used before it was prepared");
  switch (FSqlFunction) {
    case sftMax: case sftMin: case sftSum:
      // Null stands for "no value yet": Accumulate takes the first value as it comes, and a group
      // without values ends as null.
      FDataType1->SetNull(FValue1);
      break;
    case sftAvg:
      FDataType1->SetNull(FValue1);
      FDataType2->SetInteger(FValue2, 0);
      break;
    case sftCount:
      FDataType1->SetInteger(FValue1, 0);
      break;
    default:
      break;
  }
  FCount = 0;
}

// Takes one row into the group. CalculateArguments answers false when an argument is null, and
// such a row is left out: COUNT(X) passes over nulls, whereas COUNT(*) with its literal counts
// every row.
void TSqlStdFunction::CalcAggregations() {
  if (!IsAggregation() || FSqlFunction == sftFirst || FSqlFunction == sftLast) return;
  TCvxRltnIdxSet RltnIdxs;
  FArgumentsTaken = CalculateArguments(RltnIdxs);
  if (FArgumentsTaken) Accumulate();
}

// Adds the row taken last once more without calculating its arguments again, so their cells must
// still hold that row's values. After a value of 5, two repeats bring the sum to 15 and the count
// to 3. A row left out for a null stays left out.
void TSqlStdFunction::RepeatAggregations() {
  if (!IsAggregation() || FSqlFunction == sftFirst || FSqlFunction == sftLast) return;
  if (FArgumentsTaken) Accumulate();
}

void TSqlStdFunction::Accumulate() {
  const TCvxDataType* Type0 = ArgType(0);
  const TCvxDataValue& Value = ArgValue(0);
  const auto AddToSum = [&] {
    // The first value is assigned instead of added, since the cell still holds null; Assign also
    // converts it from the argument's type to the accumulator's.
    if (FDataType1->IsNull(FValue1)) return FDataType1->Assign(FValue1, Value, Type0);
    // The sum is built in a cell of its own, so that FValue1 is not operand and target of the same
    // calculation.
    TCvxDataValue Sum;
    TCvxDataType::InitValue(Sum);
    FDataType1->CalculateWith(dboPlus, FValue1, Value, Sum, FDataType1, Type0, FDataType1);
    FDataType1->Assign(FValue1, Sum, FDataType1);
    FDataType1->DoneValue(Sum);
  };
  switch (FSqlFunction) {
    case sftMax:
      // Only a strictly greater value replaces the one held, so among values that compare equal
      // the first stays.
      if (FDataType1->IsNull(FValue1) || TCvxDataType::Compare(FValue1, Value, FDataType1, Type0, {}) == CVX_CMP_LESS)
        FDataType1->Assign(FValue1, Value, Type0);
      break;
    case sftMin:
      if (FDataType1->IsNull(FValue1) ||
          TCvxDataType::Compare(FValue1, Value, FDataType1, Type0, {}) == CVX_CMP_GREATER)
        FDataType1->Assign(FValue1, Value, Type0);
      break;
    case sftSum:
      AddToSum();
      break;
    case sftAvg:
      CountRow(*FDataType2, FValue2);
      AddToSum();
      break;
    case sftCount:
      CountRow(*FDataType1, FValue1);
      break;
    default:
      break;
  }
}

// The count cells are LongInt: a count past its range is written at once,
// which raises at that row as counting in the cell did.
void TSqlStdFunction::CountRow(const TCvxDataType& CellType, TCvxDataValue& Cell) {
  // Up to 2147483647 only the counter moves, which spares writing a cell at every row;
  // WriteAggregate brings the cell up to date.
  if (++FCount > INT32_MAX) CellType.SetInteger(Cell, FCount);
}

void TSqlStdFunction::WriteAggregate(TCvxDataValue& CalcResult) {
  // The rows were counted in FCount alone, so the cells have to receive the count before they are
  // read below.
  if (FSqlFunction == sftCount) FDataType1->SetInteger(FValue1, FCount);
  if (FSqlFunction == sftAvg) FDataType2->SetInteger(FValue2, FCount);
  switch (FSqlFunction) {
    case sftAvg:
      // The values 10 and 20 and a null give the sum 30 and the count 2, hence 15: the null is in
      // neither.
      TCvxDataType::Calculate(dboDivide, FValue1, FValue2, CalcResult, FDataType1, FDataType2, FResultType);
      break;
    case sftFirst: case sftLast:
      // They accumulate nothing; their value is null.
      FResultType->SetNull(CalcResult);
      break;
    default:
      FResultType->Assign(CalcResult, FValue1, FDataType1);
      break;
  }
}

void TSqlStdFunction::DoCalculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) {
  // An aggregate does not calculate its arguments here; the value it writes was gathered by the
  // earlier calls for the rows.
  if (IsAggregation()) return WriteAggregate(CalcResult);
  // One null argument makes the whole result null, and the kernel is not called.
  if (!CalculateArguments(RltnIdxs)) return FResultType->SetNull(CalcResult);
  CalculateKernel(CalcResult);
}

// Kernels with one argument are only selected in the switch and called together at the end; all
// others return from within it. The default must return as well, because Unary is still nil there;
// it leaves R untouched.
void TSqlStdFunction::CalculateKernel(TCvxDataValue& R) {
  const TCvxDataType* T = FResultType;
  const auto A = [this](int32_t I) -> const TCvxDataValue& { return ArgValue(I); };
  const auto AT = [this](int32_t I) { return ArgType(I); };
  using TUnaryKernel = void (*)(TCvxDataValue&, const TCvxDataValue&, const TCvxDataType*, const TCvxDataType*);
  TUnaryKernel Unary = nullptr;
  switch (FSqlFunction) {
    case sftCeiling: Unary = CalcCeiling; break;
    case sftFloor: Unary = CalcFloor; break;
    case sftUpper: Unary = CalcUpper; break;
    case sftLower: Unary = CalcLower; break;
    case sftExtractYear: Unary = CalcExtractYear; break;
    case sftExtractMonth: Unary = CalcExtractMonth; break;
    case sftExtractDay: Unary = CalcExtractDay; break;
    case sftExtractWeekDay: Unary = CalcExtractWeekDay; break;
    case sftExtractWeekDayName: Unary = CalcExtractWeekDayName; break;
    case sftExtractHour: Unary = CalcExtractHour; break;
    case sftExtractMillisecond: Unary = CalcExtractMillisecond; break;
    case sftExtractMinute: Unary = CalcExtractMinute; break;
    case sftExtractSecond: Unary = CalcExtractSecond; break;
    case sftExtractWeek: Unary = CalcExtractWeek; break;
    case sftLog: Unary = CalcLog; break;
    case sftExp: Unary = CalcExp; break;
    case sftSqrt: Unary = CalcSqrt; break;
    case sftRealVal: Unary = CalcRealVal; break;
    case sftChr: Unary = CalcChr; break;
    case sftLen: case sftChar_Length: Unary = CalcLength; break;
    case sftAbs: Unary = CalcAbs; break;
    case sftFrac: Unary = CalcFrac; break;
    case sftInt: Unary = CalcInt; break;
    case sftRandom: Unary = CalcRandom; break;
    case sftDigitStr: Unary = CalcDigitStr; break;
    case sftSubString:
      // The third value and its type are passed together or are both nil.
      return CalcSubString(R, A(0), A(1), ArgumentCount() > 2 ? &A(2) : nullptr, T, AT(0), AT(1),
                           ArgumentCount() > 2 ? AT(2) : nullptr);
    case sftTrimBoth: return CalcTrim(trmBoth, R, A(0), A(1), T, AT(0), AT(1));
    case sftTrimLeading: return CalcTrim(trmLeading, R, A(0), A(1), T, AT(0), AT(1));
    case sftTrimTrailing: return CalcTrim(trmTrailing, R, A(0), A(1), T, AT(0), AT(1));
    case sftRound: return CalcRound(R, A(0), A(1), T, AT(0), AT(1));
    case sftLikeLower: case sftLikeUpper: return CalculateLikeBound(R);
    case sftExchange: return CalcExchange(R, A(0), A(1), A(2), T, AT(0), AT(1), AT(2));
    case sftFillStr: return CalcFillStr(R, A(0), A(1), A(2), T, AT(0), AT(1), AT(2));
    case sftStr:
      return CalcStr(R, A(0), A(1), A(2), A(3), A(4), A(5), T, AT(0), AT(1), AT(2), AT(3), AT(4), AT(5));
    case sftNTimes: return CalcNTimes(R, A(0), A(1), T, AT(0), AT(1));
    case sftCurrent_Date: return CalcCurrentDate(R, T);
    case sftCurrent_Time: return CalcCurrentTime(R, T);
    case sftCurrent_Timestamp: return CalcCurrentTimestamp(R, T);
    default: return;
  }
  Unary(R, A(0), T, AT(0));
}

// Derives a bound for a LIKE search from the fixed start of the pattern, up to the first wildcard
// that is not escaped. "AB%C" gives "AB", and a pattern that begins with a wildcard gives an empty
// prefix. With the escape character "!", "A!_B%" gives "A_B".
void TSqlStdFunction::CalculateLikeBound(TCvxDataValue& CalcResult) {
  const std::u16string Pattern = WideText(ArgValue(0), ArgType(0));
  const std::u16string EscapeText = ArgumentCount() > 1 ? WideText(ArgValue(1), ArgType(1)) : u"";
  const char16_t Escape = EscapeText.empty() ? u'\0' : EscapeText[0];
  std::u16string Prefix;
  for (size_t I = 0; I < Pattern.size(); ++I) {
    const char16_t C = Pattern[I];
    // The escape character itself is dropped; the character after it is judged by looking back at
    // it.
    if (Escape != u'\0' && C == Escape) continue;
    if (C == u'%' || C == u'_') {
      // The test for position 0 comes before the look back, which would otherwise read in front of
      // the pattern.
      if (Escape == u'\0' || I == 0 || Pattern[I - 1] != Escape) break;
    }
    Prefix += C;
  }
  FResultType->SetWideString(CalcResult, Prefix);
  // Both bounds share the prefix; the upper one is then extended by the string type's maximum
  // fill. With a result type that is not a string type it stays equal to the lower one.
  if (FSqlFunction == sftLikeUpper)
    if (const auto* StrType = dynamic_cast<const TCvxStringType*>(FResultType)) StrType->GetMaximumFill(CalcResult);
}

// A missing argument gives empty text, so SqlText and CvpText can fetch the first two texts before
// they know how many the kind has.
std::u16string TSqlStdFunction::ArgText(int32_t Index, bool Sql) const {
  if (Index >= ArgumentCount()) return {};
  return Sql ? GetArgument(Index)->SqlText() : GetArgument(Index)->CvpText();
}

std::u16string TSqlStdFunction::NamedCallText(std::u16string_view Name, bool Sql) const {
  return std::u16string(Name) + u"(" + ArgText(0, Sql) + u")";
}

// The name tables are tried first and the kinds with a form of their own last; a kind found
// nowhere gives empty text.
std::u16string TSqlStdFunction::SqlText() const {
  if (const auto* Name = FindName(PlainNames, FSqlFunction)) return NamedCallText(Name->SqlName, true);
  if (const auto* Name = FindName(ListNames, FSqlFunction))
    return std::u16string(Name->SqlName) + (ArgumentCount() ? u"(" + ArgumentsText(true) + u")" : u"");
  if (const auto* Field = ExtractFieldOf(FSqlFunction))
    return u"EXTRACT(" + std::u16string(Field->Name) + u" FROM " + ArgText(0, true) + u")";
  const std::u16string S = ArgText(0, true), P = ArgText(1, true);
  switch (FSqlFunction) {
    case sftCount:
      // The parser stores * as a literal, so a literal argument is written back as *.
      return ArgumentCount() && GetArgument(0)->IsLiteral() ? u"COUNT(*)" : u"COUNT(" + S + u")";
    case sftRound: return u"ROUND(" + S + u", " + P + u")";
    case sftSubString:
      return u"SUBSTRING(" + S + u" FROM " + P + (ArgumentCount() > 2 ? u" FOR " + ArgText(2, true) : u"") + u")";
    // Argument 1, the trim string, is printed in front of argument 0, which restores the order
    // that ReadTrim reversed.
    case sftTrimBoth: return u"TRIM(BOTH " + P + u" FROM " + S + u")";
    case sftTrimLeading: return u"TRIM(LEADING " + P + u" FROM " + S + u")";
    case sftTrimTrailing: return u"TRIM(TRAILING " + P + u" FROM " + S + u")";
    case sftCurrent_Date: return u"CURRENT_DATE";
    case sftCurrent_Time: return u"CURRENT_TIME";
    case sftCurrent_Timestamp: return u"CURRENT_TIMESTAMP";
    case sftLikeLower: case sftLikeUpper: return u"(" + ArgumentsText(true) + u")";
    default: return {};
  }
}

std::u16string TSqlStdFunction::CvpText() const {
  if (const auto* Name = FindName(PlainNames, FSqlFunction)) return NamedCallText(Name->CvpName, false);
  if (const auto* Name = FindName(ListNames, FSqlFunction))
    return std::u16string(Name->CvpName) + (ArgumentCount() ? u"(" + ArgumentsText(false) + u")" : u"");
  if (const auto* Field = ExtractFieldOf(FSqlFunction)) return std::u16string(Field->CvpName) + ArgText(0, false) + u")";
  const std::u16string S = ArgText(0, false), P = ArgText(1, false);
  switch (FSqlFunction) {
    case sftCount: return u"COUNT(" + S + u")";
    case sftRound: return u"Round(" + S + u", " + P + u")";
    case sftSubString: {
      // SUBSTRING is expressed through RightStr and LeftStr. For "ABCDE" from 2 for 3, the tail
      // has 5 - 2 + 1 = 4 characters, "BCDE", and its first 3 are "BCD". The text S appears twice,
      // so it is also evaluated twice.
      const std::u16string Tail = u"RightStr(" + S + u", Length(" + S + u") - " + P + u" + 1)";
      return ArgumentCount() > 2 ? u"LeftStr(" + Tail + u"," + ArgText(2, false) + u")" : Tail;
    }
    case sftTrimBoth: return u"LTrim(RTrim(" + S + u", " + P + u"), " + P + u")";
    case sftTrimLeading: return u"LTrim(" + S + u", " + P + u")";
    case sftTrimTrailing: return u"RTrim(" + S + u", " + P + u")";
    case sftCurrent_Date: return u"Today";
    case sftCurrent_Time: return u"Now";
    case sftCurrent_Timestamp: return u"CombineDateTime(Today, Now)";
    case sftLikeLower: case sftLikeUpper: return u"(" + ArgumentsText(false) + u")";
    default: return {};
  }
}

std::unique_ptr<TCvxFunction> TSqlStdFunction::Clone() const {
  return std::unique_ptr<TCvxFunction>(new TSqlStdFunction(*this));
}

// The base comparison has to come first: the cast is valid only once Func is known to be of this
// class.
bool TSqlStdFunction::IsSyntacticallyEqual(const TCvxFunction& Func) const {
  return TCvxFunction::IsSyntacticallyEqual(Func) &&
         static_cast<const TSqlStdFunction&>(Func).FSqlFunction == FSqlFunction;
}

// ---- TSqlCastFunction ----

TSqlCastFunction::TSqlCastFunction() : TSqlStdFunction(sftCast) {}

// The target type node is owned, so the copy gets its own clone; the direction of the conversion
// found by Prepare is kept.
TSqlCastFunction::TSqlCastFunction(const TSqlCastFunction& Source)
    : TSqlStdFunction(Source),
      FTargetType(Source.FTargetType ? Source.FTargetType->Clone() : nullptr),
      FReverseConversion(Source.FReverseConversion) {}

std::unique_ptr<TCvxFunction> TSqlCastFunction::Clone() const {
  return std::unique_ptr<TCvxFunction>(new TSqlCastFunction(*this));
}

// The base runs first, as the argument's type is known only after it. The target type is then
// asked whether it can read the argument's type, and failing that the argument's type whether it
// can write the target. FReverseConversion records which side does the work; if neither can, 44 is
// raised here and not at the first row.
void TSqlCastFunction::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                               const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  TSqlStdFunction::Prepare(Context, Options, OuterReferenceCallback);
  FResultType = FTargetType->GetDataType();
  const TCvxDataType* ArgumentType = GetArgument(0)->DataType();
  if (FResultType->CanConvertFrom(ArgumentType, true))
    FReverseConversion = false;
  else if (ArgumentType->CanConvertTo(FResultType, true))
    FReverseConversion = true;
  else
    RaiseSqlCommandError(44, {ArgumentType->SqlName() + u"->" + FResultType->SqlName()});
}

// A value that does not convert does not stop the statement: for the two conversion errors the
// result becomes null or the type's default. Other exceptions pass through.
void TSqlCastFunction::DoCalculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) {
  if (!CalculateArguments(RltnIdxs)) return FResultType->SetNull(CalcResult);
  const TCvxExpression& Argument = *GetArgument(0);
  try {
    if (FReverseConversion)
      Argument.DataType()->ConvertTo(Argument.ResultValue, CalcResult, FResultType);
    else
      FResultType->ConvertFrom(CalcResult, Argument.ResultValue, Argument.DataType());
  } catch (const ECvxEngine&) {
    FResultType->SetNullOrDefault(CalcResult);
  } catch (const EkqConvertError&) {
    // The data types reject text that does not convert with this error.
    FResultType->SetNullOrDefault(CalcResult);
  }
}

std::u16string TSqlCastFunction::SqlText() const {
  const TCvxSqlType SqlType = FTargetType ? FTargetType->SqlType() : sqlNone;
  std::u16string Text = u"CAST(" + GetArgument(0)->SqlText() + u" AS " + TSqlParser::GetSqlTypeName(SqlType);
  // Only the character types carry a length, such as "(20)"; the others are written by name alone.
  if (SqlType == sqlChar || SqlType == sqlVarChar || SqlType == sqlWChar || SqlType == sqlVarWChar)
    Text += u"(" + kqFormat(u"%d", {FTargetType->Size()}) + u")";
  return Text + u")";
}

std::u16string TSqlCastFunction::CvpText() const {
  // Before Prepare there is no result type, so the target node is asked for it.
  const TCvxDataType* Target = FResultType ? FResultType : FTargetType->GetDataType();
  return u"(" + GetArgument(0)->CvpText() + u" AS " + Target->CvpName() + u")";
}

// ---- TSqlCurrentRecordIdFunction ----

TSqlCurrentRecordIdFunction::TSqlCurrentRecordIdFunction() : TSqlStdFunction(sftCurrentRecordId) {}

// The context and the catalog are shared by pointer, so both must outlive the copy as well.
TSqlCurrentRecordIdFunction::TSqlCurrentRecordIdFunction(const TSqlCurrentRecordIdFunction& Source)
    : TSqlStdFunction(Source), FContext(Source.FContext), FCatalog(Source.FCatalog), FRltnIdx(Source.FRltnIdx) {}

std::unique_ptr<TCvxFunction> TSqlCurrentRecordIdFunction::Clone() const {
  return std::unique_ptr<TCvxFunction>(new TSqlCurrentRecordIdFunction(*this));
}

// Resolves the table name once, so that DoCalculate needs only the relation's index. The parser
// left the name as a column reference, whose bare name is read from its factor; an argument
// without such a factor gives its SQL text.
void TSqlCurrentRecordIdFunction::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                                          const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  FContext = &Context;
  const auto* SqlContext = dynamic_cast<const ICvxSqlContext*>(&Context);
  FCatalog = SqlContext ? SqlContext->SqlCatalog() : nullptr;
  const auto* Factor = dynamic_cast<const TCvxSimpleFactor*>(GetArgument(0)->FirstFactor());
  const std::u16string Name = Factor ? Factor->ColumnNameOrLiteral() : GetArgument(0)->SqlText();
  FRltnIdx = FCatalog ? FCatalog->FindRltnIdx(Name) : 0;
  // Valid indexes start at 1; without a catalog the index is 0 and the call fails in the same way.
  if (FRltnIdx < 1) throw ECvxEngine(88, Name);
  // The name has to become a literal before the base prepares the arguments, which would otherwise
  // look for a column of that name.
  FArgumentList[0] = TCvxExpression::CreateLiteral(Name, ctWideString);
  TSqlStdFunction::Prepare(Context, Options, OuterReferenceCallback);
  // Set after the base call, which has no result type for this kind.
  FResultType = TCvxDataType::GetDataType(ctLongInt, false, TypeLevel);
}

// The last number given out is one below the next. A next number of 8 gives 7, and the lower limit
// keeps the result from falling below 0. The number is read from the relation at each call, so it
// follows new records.
void TSqlCurrentRecordIdFunction::DoCalculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) {
  CalculateArguments(RltnIdxs);
  TCvxRelation* Relation = FCatalog ? FCatalog->GetRelation(FRltnIdx) : nullptr;
  if (!Relation) throw ECvxEngine(88, TableNameText());
  FResultType->SetInteger(CalcResult, std::max<int64_t>(0, int64_t{Relation->ReadNextRecordId()} - 1));
}

// Prepare made the argument a text literal, whose SQL text has a quote at either end. Both are cut
// off: 'Orders' becomes Orders. Text shorter than two characters is returned whole.
std::u16string TSqlCurrentRecordIdFunction::TableNameText() const {
  const std::u16string Text = GetArgument(0)->SqlText();
  return Text.size() >= 2 ? Text.substr(1, Text.size() - 2) : Text;
}

std::u16string TSqlCurrentRecordIdFunction::SqlText() const { return u"CURRENTRECORDID(" + TableNameText() + u")"; }

std::u16string TSqlCurrentRecordIdFunction::CvpText() const { return u"CurrentRecordId(" + TableNameText() + u")"; }

// ---- TCvxSqlCaseOperation ----

TCvxSqlCaseOperation::TCvxSqlCaseOperation() = default;

TCvxSqlCaseOperation::~TCvxSqlCaseOperation() = default;

void TCvxSqlCaseOperation::AddWhenCondition(std::unique_ptr<TCvxSearchCondition> Condition) {
  FWhenConditions.push_back(std::move(Condition));
}

void TCvxSqlCaseOperation::AddThenExpression(std::unique_ptr<TCvxExpression> Expression) {
  FThenExpressions.push_back(std::move(Expression));
}

std::u16string TCvxSqlCaseOperation::InvolvedTables() const {
  std::u16string Tables;
  for (const auto& Expression : FThenExpressions) {
    // The comma is added only when the text does not already end in one, so an expression without
    // tables leaves no double comma: "A", "" and "B" give "A,B".
    if (!Tables.empty() && Tables.back() != u',') Tables += u',';
    Tables += Expression->InvolvedTables();
  }
  return Tables;
}

// Prepares all parts and folds the branch types into one common type, from left to right, ELSE
// included. Two branches without a common type raise 44.
void TCvxSqlCaseOperation::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                                   const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  for (const auto& Condition : FWhenConditions) Condition->Prepare(Context, Options, OuterReferenceCallback);
  const TCvxDataType* CaseType = nullptr;
  // Without ELSE a CASE that no WHEN part matches is null.
  bool YieldsNull = !HasElse();
  for (const auto& Expression : FThenExpressions) {
    Expression->Prepare(Context, Options, OuterReferenceCallback);
    const TCvxDataType* ExpressionType = Expression->DataType();
    // The common type of two branches may keep the first one's NOT NULL;
    // a branch that can be null makes the CASE nullable all the same.
    if (ExpressionType && ExpressionType->Nullable()) YieldsNull = true;
    if (!CaseType) {
      CaseType = ExpressionType;
      continue;
    }
    const TCvxDataType* SuperType = TCvxDataType::GetSuperType(CaseType, ExpressionType);
    if (!SuperType) RaiseSqlCommandError(44, {CaseType->SqlName() + u"->" + ExpressionType->SqlName()});
    CaseType = SuperType;
  }
  // Applied after the fold, because a later common type could drop the nullability again.
  if (CaseType && YieldsNull) CaseType = CaseType->GetNullableType(true);
  SetDataType(CaseType);
}

// Calculates the branch in its own type and converts the value to the common type of the CASE. The
// temporary cell belongs to the branch's type and is released through it on both paths, also when
// the calculation or the conversion raises.
void TCvxSqlCaseOperation::CalculateBranch(TCvxExpression& Expression, TCvxDataValue& CalcResult,
                                           TCvxRltnIdxSet& RltnIdxs) {
  TCvxDataValue Temporary;
  TCvxDataType::InitValue(Temporary);
  try {
    Expression.Calculate(Temporary, RltnIdxs);
    FDataType->ConvertFrom(CalcResult, Temporary, Expression.DataType());
  } catch (...) {
    Expression.DataType()->DoneValue(Temporary);
    throw;
  }
  Expression.DataType()->DoneValue(Temporary);
}

// The first condition that holds decides; later conditions and the other branches are not
// evaluated. RltnIdxs gathers the relations of every condition tested on the way, since those that
// failed also influenced the choice.
void TCvxSqlCaseOperation::Calculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) {
  for (size_t I = 0; I < FWhenConditions.size(); ++I) {
    TCvxRltnIdxSet Deciding;
    const bool Holds = FWhenConditions[I]->Evaluate(Deciding);
    UnionRltnIdxSet(RltnIdxs, Deciding);
    if (Holds) return CalculateBranch(*FThenExpressions[I], CalcResult, RltnIdxs);
  }
  if (HasElse()) return CalculateBranch(*FThenExpressions.back(), CalcResult, RltnIdxs);
  FDataType->SetNull(CalcResult);
}

// The text always has a full condition in each WHEN. CASE X WHEN 1 was already turned into X = 1
// by the parser, so the operand form is not restored.
std::u16string TCvxSqlCaseOperation::SqlText() const {
  std::u16string Text = u"CASE";
  for (size_t I = 0; I < FWhenConditions.size(); ++I)
    Text += u" WHEN " + FWhenConditions[I]->SqlText() + u" THEN " + FThenExpressions[I]->SqlText();
  if (HasElse()) Text += u" ELSE " + FThenExpressions.back()->SqlText();
  return Text + u" END";
}

// Each WHEN opens a Choice nested in the last argument of the one before, so as many brackets are
// closed as there are conditions. Two conditions with ELSE give Choice(Sel(C1), E1,
// Choice(Sel(C2), E2, E3)); without ELSE the innermost value is NULL.
std::u16string TCvxSqlCaseOperation::CvpText() const {
  std::u16string Text;
  for (size_t I = 0; I < FWhenConditions.size(); ++I)
    Text += u"Choice(Sel(" + FWhenConditions[I]->CvpText() + u"), " + FThenExpressions[I]->CvpText() + u", ";
  Text += HasElse() ? FThenExpressions.back()->CvpText() : u"NULL";
  return Text + std::u16string(FWhenConditions.size(), u')');
}

// The parts are owned by their node, so each is cloned; adding them in the same order keeps
// conditions and expressions paired and ELSE last.
std::unique_ptr<TCvxFactor> TCvxSqlCaseOperation::Clone() const {
  auto Copy = std::unique_ptr<TCvxSqlCaseOperation>(new TCvxSqlCaseOperation(*this));
  for (const auto& Condition : FWhenConditions) Copy->AddWhenCondition(Condition->Clone());
  for (const auto& Expression : FThenExpressions) Copy->AddThenExpression(Expression->Clone());
  return Copy;
}

// The node itself is visited before its parts, then all conditions, then all expressions.
void TCvxSqlCaseOperation::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  for (const auto& Condition : FWhenConditions) Condition->TraverseDepthFirst(Visitor);
  for (const auto& Expression : FThenExpressions) Expression->TraverseDepthFirst(Visitor);
}

void TCvxSqlCaseOperation::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  for (const auto& Condition : FWhenConditions) Condition->ReplaceAlias(Alias, InternalName);
  for (const auto& Expression : FThenExpressions) Expression->ReplaceAlias(Alias, InternalName);
}
