/*
 * Computes the built-in scalar functions for numbers, text, GUIDs, dates and times on value cells.
 * The caller passes a result cell, the argument cells and the type that describes each of them, as
 * a cell is read and written only through its type. The usual path tests the arguments for null,
 * reads them as plain C++ values through the argument helpers, which convert foreign types, then
 * computes and stores through ResultType. A null argument mostly makes a null result; where it
 * counts as a default instead, the function says so. Arguments outside a function's domain give
 * null in some functions and an exception in others. The random generator is the one state kept
 * between calls, and a lock guards it.
 */
#include "CvxKernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/CvxDateTime.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/foundation/kqStrUtils.h"
#include "platform/os/OsGuid.h"
#include "platform/os/OsRandom.h"
#include "platform/text/CodePage.h"
#include "platform/rtl/Format.h"

using CvxData::TCvxDataType;
using TType = const TCvxDataType*;

namespace {

// An unassigned cell counts as null, and the type is asked only about assigned cells. The argument
// readers below do not test for null, so this call has to come before them.
bool IsNullArg(const TCvxDataValue& Value, TType Type) { return !Value.Assigned || Type->IsNull(Value); }

// A value of another type read through the engine's explicit conversion.
template <typename TRead>
auto Converted(const TCvxDataValue& Value, TType Type, TType Target, TRead Read) {
  // Temp is initialised before the conversion so that the handler can release it even when Convert
  // throws halfway. The result is copied out before Temp is released.
  TCvxDataValue Temp;
  TCvxDataType::InitValue(Temp);
  try {
    TCvxDataType::Convert(Value, Temp, Type, Target, true);
    auto Result = Read(Temp);
    Target->DoneValue(Temp);
    return Result;
  } catch (...) {
    Target->DoneValue(Temp);
    throw;
  }
}

// Numeric types are read directly; others, such as text, go through a temporary float cell. A
// failed conversion leaves as an exception.
double FloatArg(const TCvxDataValue& Value, TType Type) {
  if (CvxData::IsNumericType(Type)) return Type->GetDouble(Value);
  TType Float = TCvxDataType::GetDataType(ctFloat, true, 6);
  return Converted(Value, Type, Float, [Float](const TCvxDataValue& V) { return Float->GetDouble(V); });
}

// Integers are read directly and an enumeration gives its ordinal. Anything else, floats included,
// follows the engine's conversion to a 64-bit integer, which therefore decides about fractions.
int64_t IntegerArg(const TCvxDataValue& Value, TType Type) {
  if (CvxData::IsIntegerType(Type) || CvxData::IsEnumType(Type)) return Type->GetInteger(Value);
  TType Int64 = TCvxDataType::GetCorvoPLDataType(ctInt64);
  return Converted(Value, Type, Int64, [Int64](const TCvxDataValue& V) { return Int64->GetInteger(V); });
}

// Integer arguments of the date and time parts, kept inside the 32-bit range
// so that a huge value cannot wrap into a valid one.
int32_t Int32Arg(const TCvxDataValue& Value, TType Type) {
  const int64_t X = IntegerArg(Value, Type);
  // Cutting 4294969320 down to 32 bits would give the plausible year 2024; the clamp gives
  // 2147483647 instead.
  return static_cast<int32_t>(
      std::clamp<int64_t>(X, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Values that are no strings are turned into text by their type, which is what lets the text
// functions take numbers or dates.
std::u16string WideArg(const TCvxDataValue& Value, TType Type) {
  if (CvxData::IsStringType(Type)) return Type->GetWideString(Value);
  std::u16string Text;
  Type->ConvertToString(Value, Text);
  return Text;
}

std::string AnsiArg(const TCvxDataValue& Value, TType Type) {
  if (CvxData::IsAnsiStringType(Type)) return Type->GetAnsiString(Value);
  return Utf16ToAnsi(WideArg(Value, Type));
}

// The text of an argument in the kind S (8-bit or UTF-16).
template <typename S>
S TextArg(const TCvxDataValue& Value, TType Type) {
  // Decided at compile time, so both branches may return their own string type.
  if constexpr (std::is_same_v<S, std::string>)
    return AnsiArg(Value, Type);
  else
    return WideArg(Value, Type);
}

void SetText(TCvxDataValue& Result, TType ResultType, const std::string& Text) {
  ResultType->SetAnsiString(Result, Text);
}
void SetText(TCvxDataValue& Result, TType ResultType, const std::u16string& Text) {
  ResultType->SetWideString(Result, Text);
}

// Applies Edit to the text in the text's own kind, so that 8-bit strings stay
// 8-bit, and writes the outcome.
template <typename TEdit>
void EditText(TCvxDataValue& Result, TType ResultType, const TCvxDataValue& Text, TType TextType, TEdit Edit) {
  // Edit is compiled for std::string and for std::u16string, so it has to be a generic lambda that
  // returns the kind of string it gets. Values that are no strings take the UTF-16 branch.
  if (CvxData::IsAnsiStringType(TextType))
    SetText(Result, ResultType, Edit(TextType->GetAnsiString(Text)));
  else
    SetText(Result, ResultType, Edit(WideArg(Text, TextType)));
}

// The largest number of characters the result type takes.
int64_t MaxLengthOf(TType ResultType) {
  if (const auto* Str = dynamic_cast<const TCvxStringType*>(ResultType)) return Str->MaxLength();
  return std::numeric_limits<int32_t>::max();
}

// A negative count becomes 0, and a huge one stops at what the result can hold, so no text is
// built only to be cut: with a limit of 20, a count of 1000 becomes 20.
int32_t PatternCount(int64_t Count, TType ResultType) {
  return static_cast<int32_t>(std::clamp<int64_t>(Count, 0, MaxLengthOf(ResultType)));
}

// The first character of a character argument as an 8-bit code; 0 for none.
char CharArg(const TCvxDataValue& Value, TType Type) {
  if (IsNullArg(Value, Type)) return 0;
  const std::string Text = AnsiArg(Value, Type);
  return Text.empty() ? 0 : Text[0];
}

// Null in gives null out, so Fn never has to deal with a missing value. Functions with a
// restricted domain do their own tests instead of using this.
template <typename TFn>
void UnaryFloat(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType, TFn Fn) {
  if (IsNullArg(X, XType)) return ResultType->SetNull(Result);
  ResultType->SetDouble(Result, Fn(FloatArg(X, XType)));
}

// Fn gets a packed date and returns an integer. A timestamp argument supplies its date part.
template <typename TFn>
void DatePart(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType, TFn Fn) {
  if (IsNullArg(X, XType)) return ResultType->SetNull(Result);
  ResultType->SetInteger(Result, Fn(DateArgument(X, XType)));
}

// Fn gets ticks, also when the argument is a timestamp, whose milliseconds TimeArgument converts.
template <typename TFn>
void TimePart(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType, TFn Fn) {
  if (IsNullArg(X, XType)) return ResultType->SetNull(Result);
  ResultType->SetInteger(Result, Fn(TimeArgument(X, XType)));
}

// NaN fails both comparisons and so counts as outside, as do the infinities.
bool InInt32Range(double X) { return X >= -2147483648.0 && X <= 2147483647.0; }

// Monday 1 .. Sunday 7 of an engine day number.
int32_t WeekDayNo(int32_t Days) { return ((Days + 4) % 7 + 7) % 7 + 1; }

// The process-wide generator of CalcRandom: seeded once, never reseeded.
int64_t NextRandom(int64_t N) {
  // N must be at least 1, since the distribution needs an upper bound not below its lower one; N =
  // 6 yields 0 to 5. The language makes the seeding happen once even with several threads, but
  // drawing a number changes the generator, which is why the lock is held for it.
  static std::mutex Lock;
  static std::mt19937_64 Generator = [] {
    uint64_t Seed;
    OsRandomBytes(&Seed, sizeof Seed);
    return std::mt19937_64(Seed);
  }();
  std::lock_guard<std::mutex> Guard(Lock);
  return std::uniform_int_distribution<int64_t>(0, N - 1)(Generator);
}

// Turns the negative result for an impossible date into error 137, with the parts in the message,
// such as 2023-2-30.
int32_t CheckedDate(int32_t Year, int32_t Month, int32_t Day) {
  const int32_t Date = EncodePackedDateChecked(Year, Month, Day);
  if (Date < 0) throw ECvxEngine(137, kqFormat(u"%d-%d-%d", {Year, Month, Day}));
  return Date;
}

// The counterpart for times: a negative result becomes error 140, with the parts written as
// 25:0:0.0.
int32_t CheckedTimeMs(int32_t Hour, int32_t Minute, int32_t Second, int32_t Ms) {
  const int32_t Time = EncodeTimeMsChecked(Hour, Minute, Second, Ms);
  if (Time < 0) throw ECvxEngine(140, kqFormat(u"%d:%d:%d.%d", {Hour, Minute, Second, Ms}));
  return Time;
}

// A precision argument: 0 means 3, the rest is kept within 2..4.
int PrecisionOf(int64_t Precision) { return Precision == 0 ? 3 : static_cast<int>(std::clamp<int64_t>(Precision, 2, 4)); }

}  // namespace

// Lets the date functions take a timestamp as well as a date. The caller has ruled out null.
int32_t DateArgument(const TCvxDataValue& Value, TType DataType) {
  if (DataType->ColumnType() == ctDateTime) return DataType->GetTimeStamp(Value).Date;
  return DataType->GetDate(Value);
}

// A timestamp holds its time in milliseconds and a time value is in ticks; both leave here as
// ticks.
int64_t TimeArgument(const TCvxDataValue& Value, TType DataType) {
  if (DataType->ColumnType() == ctDateTime) return MsToTicks(DataType->GetTimeStamp(Value).Time);
  return DataType->GetTime(Value);
}

// --- numbers ---

void CalcSin(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  // The angle is in radians, as in the C++ library: 90 gives about 0.894, not 1.
  UnaryFloat(Result, X, ResultType, XType, [](double V) { return std::sin(V); });
}

void CalcCos(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  UnaryFloat(Result, X, ResultType, XType, [](double V) { return std::cos(V); });
}

void CalcArcTan(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  // The result is an angle in radians between -pi/2 and pi/2.
  UnaryFloat(Result, X, ResultType, XType, [](double V) { return std::atan(V); });
}

void CalcExp(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  UnaryFloat(Result, X, ResultType, XType, [](double V) { return std::exp(V); });
}

void CalcAbs(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  // Unlike its neighbours, this asks the result type for null or its default, so the type decides
  // what a null argument yields.
  if (IsNullArg(X, XType)) return ResultType->SetNullOrDefault(Result);
  ResultType->SetDouble(Result, std::fabs(FloatArg(X, XType)));
}

void CalcCeiling(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  if (IsNullArg(X, XType)) return ResultType->SetNull(Result);
  const double V = FloatArg(X, XType);
  // The test looks at the argument before rounding, so 2147483647.5 gives null. Within the range
  // 2.1 gives 3 and -2.5 gives -2, stored as a float.
  if (!InInt32Range(V)) return ResultType->SetNull(Result);
  ResultType->SetDouble(Result, std::ceil(V));
}

void CalcFloor(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  if (IsNullArg(X, XType)) return ResultType->SetNull(Result);
  const double V = FloatArg(X, XType);
  // The same limits as in CalcCeiling, again applied before rounding: -2.5 gives -3, while
  // 2147483647.5 gives null although its floor would fit.
  if (!InInt32Range(V)) return ResultType->SetNull(Result);
  ResultType->SetDouble(Result, std::floor(V));
}

void CalcFrac(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  // The sign stays with the fraction: -2.75 gives -0.75.
  UnaryFloat(Result, X, ResultType, XType, [](double V) { return V - std::trunc(V); });
}

void CalcInt(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  if (IsNullArg(X, XType)) return ResultType->SetNull(Result);
  // Cuts towards zero, so -2.75 gives -2 where CalcFloor gives -3. The range is tested after this
  // and before the cast below, because casting a double outside the range of int64_t is undefined
  // in C++.
  const double V = std::trunc(FloatArg(X, XType));
  // 2^63 itself is outside; NaN fails both tests.
  if (!(V >= -9223372036854775808.0 && V < 9223372036854775808.0))
    throw ECvxEngine(81, TkqFormatArgs{XType->SqlName(), u"function Int"});
  ResultType->SetInteger(Result, static_cast<int64_t>(V));
}

void CalcLog(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  if (IsNullArg(X, XType)) return ResultType->SetNull(Result);
  const double V = FloatArg(X, XType);
  // Written as a negated comparison so that NaN is refused together with zero and negative
  // numbers. The logarithm is the natural one.
  if (!(V > 0)) return ResultType->SetNull(Result);
  ResultType->SetDouble(Result, std::log(V));
}

void CalcSqrt(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  if (IsNullArg(X, XType)) return ResultType->SetNull(Result);
  const double V = FloatArg(X, XType);
  // Zero is allowed and gives 0; a negative number gives null instead of the NaN that std::sqrt
  // would return.
  if (V < 0) return ResultType->SetNull(Result);
  ResultType->SetDouble(Result, std::sqrt(V));
}

void CalcRound(TCvxDataValue& Result, const TCvxDataValue& X, const TCvxDataValue& Digits, TType ResultType,
               TType XType, TType DigitsType) {
  if (IsNullArg(X, XType)) return ResultType->SetNull(Result);
  // Missing digits mean rounding to a whole number. Positive digits count places after the decimal
  // point, negative ones places before it.
  const int64_t D = IsNullArg(Digits, DigitsType) ? 0 : IntegerArg(Digits, DigitsType);
  // This is a standard exception, not an ECvxEngine, so a handler for engine errors alone does not
  // catch it.
  if (D < -20 || D > 20) throw std::invalid_argument("Invalid argument to RoundTo: digits outside -20..20");
  const double V = FloatArg(X, XType);
  // The default rounding mode sends halves to the even neighbour.
  const double Factor = std::pow(10.0, static_cast<double>(D < 0 ? -D : D));
  // For negative digits it divides by a whole power of ten, because a factor such as 0.01 has no
  // exact double. With -2 digits 1234.5 becomes 12.345, is rounded to 12 and scaled back to 1200.
  // With 0 digits 2.5 gives 2 and 3.5 gives 4.
  const double Scaled = D < 0 ? V / Factor : V * Factor;
  // Scaling can overflow, as with 1e300 and 20 digits. The value is then returned unrounded, and
  // so are an infinity and NaN.
  if (!std::isfinite(Scaled)) return ResultType->SetDouble(Result, V);
  const double Rounded = std::nearbyint(Scaled);
  ResultType->SetDouble(Result, D < 0 ? Rounded * Factor : Rounded / Factor);
}

void CalcRandom(TCvxDataValue& Result, const TCvxDataValue& N, TType ResultType, TType NType) {
  if (IsNullArg(N, NType)) return ResultType->SetNull(Result);
  const int64_t Range = IntegerArg(N, NType);
  // A range of zero or less gives 0 and does not touch the generator, which keeps the precondition
  // of NextRandom.
  ResultType->SetInteger(Result, Range > 0 ? NextRandom(Range) : 0);
}

void CalcRealVal(TCvxDataValue& Result, const TCvxDataValue& Text, TType ResultType, TType TextType) {
  if (IsNullArg(Text, TextType)) return ResultType->SetNull(Result);
  ResultType->SetDouble(Result, StrToFloatPoint(WideArg(Text, TextType)));
}

void CalcStr(TCvxDataValue& Result, const TCvxDataValue& Value, const TCvxDataValue& Width,
             const TCvxDataValue& Decimals, const TCvxDataValue& ThousandSep, const TCvxDataValue& PadChar,
             const TCvxDataValue& DecimalChar, TType ResultType, TType ValueType, TType WidthType, TType DecimalsType,
             TType ThousandSepType, TType PadCharType, TType DecimalCharType) {
  // Only the value, the width and the decimals make the result null. The three characters may be
  // null, as CharArg passes 0 for them.
  if (IsNullArg(Value, ValueType) || IsNullArg(Width, WidthType) || IsNullArg(Decimals, DecimalsType))
    return ResultType->SetNull(Result);
  // An enumeration yields the text of its item; width, decimals and characters have no effect on
  // it.
  if (CvxData::IsEnumType(ValueType)) return ResultType->SetWideString(Result, ValueType->GetWideString(Value));
  const double X = CvxData::IsIntegerType(ValueType) ? static_cast<double>(ValueType->GetInteger(Value))
                                                     : FloatArg(Value, ValueType);
  // Width is held to 0..80 and decimals to 0..11 rather than refused: a width of 200 becomes 80
  // and -1 decimals become 0.
  const auto W = static_cast<int>(std::clamp<int64_t>(IntegerArg(Width, WidthType), 0, 80));
  const auto D = static_cast<int>(std::clamp<int64_t>(IntegerArg(Decimals, DecimalsType), 0, 11));
  ResultType->SetAnsiString(Result,
                            FormatNumberAnsi(W, D, CharArg(ThousandSep, ThousandSepType),
                                             CharArg(DecimalChar, DecimalCharType), CharArg(PadChar, PadCharType), X));
}

void CalcDigitStr(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  if (IsNullArg(X, XType)) return ResultType->SetNull(Result);
  // The fraction is cut off before the digits are spelled, so 12.9 is treated as 12.
  ResultType->SetAnsiString(Result, SpellDigits(DoubleToIntSat(std::trunc(FloatArg(X, XType)))));
}

// --- text ---

void CalcAscii(TCvxDataValue& Result, const TCvxDataValue& Text, TType ResultType, TType TextType) {
  if (IsNullArg(Text, TextType)) return ResultType->SetNull(Result);
  const std::u16string S = WideArg(Text, TextType);
  // An empty text has no first character and gives null. Otherwise the result is a UTF-16 code
  // unit even for 8-bit text, so the euro sign gives 8364 and not its code page byte.
  if (S.empty()) return ResultType->SetNull(Result);
  ResultType->SetInteger(Result, S[0]);
}

void CalcChr(TCvxDataValue& Result, const TCvxDataValue& Code, TType ResultType, TType CodeType) {
  if (IsNullArg(Code, CodeType)) return ResultType->SetNull(Result);
  const int64_t C = IntegerArg(Code, CodeType);
  // One UTF-16 code unit is all the result can be, so codes outside 0..65535 are not converted;
  // the result type decides between null and its default.
  if (C < 0 || C > 0xFFFF) return ResultType->SetNullOrDefault(Result);
  ResultType->SetWideString(Result, std::u16string(1, static_cast<char16_t>(C)));
}

void CalcLength(TCvxDataValue& Result, const TCvxDataValue& Text, TType ResultType, TType TextType) {
  if (IsNullArg(Text, TextType)) return ResultType->SetNull(Result);
  // A string type measures the cell itself. Other values are measured by their text form, so the
  // integer 1234 has length 4.
  if (const auto* Str = dynamic_cast<const TCvxStringType*>(TextType))
    return ResultType->SetInteger(Result, Str->GetLength(Text));
  ResultType->SetInteger(Result, static_cast<int64_t>(WideArg(Text, TextType).size()));
}

void CalcUpper(TCvxDataValue& Result, const TCvxDataValue& Text, TType ResultType, TType TextType) {
  if (IsNullArg(Text, TextType)) return ResultType->SetNull(Result);
  // The result type does the conversion and gets the type of the text along with it, so no helper
  // reads the argument first.
  ResultType->CalculateWith(duoStringUpper, Result, Text, TextType);
}

void CalcLower(TCvxDataValue& Result, const TCvxDataValue& Text, TType ResultType, TType TextType) {
  if (IsNullArg(Text, TextType)) return ResultType->SetNull(Result);
  ResultType->CalculateWith(duoStringLower, Result, Text, TextType);
}

void CalcPos(TCvxDataValue& Result, const TCvxDataValue& Sub, const TCvxDataValue& Text, TType ResultType,
             TType SubType, TType TextType) {
  if (IsNullArg(Sub, SubType) || IsNullArg(Text, TextType)) return ResultType->SetNull(Result);
  // Both texts are compared as UTF-16, so an 8-bit and a wide argument can be mixed. The search
  // starts at the first character.
  ResultType->SetInteger(Result, PosEx(WideArg(Sub, SubType), WideArg(Text, TextType), 1));
}

void CalcScan(TCvxDataValue& Result, const TCvxDataValue& Sub, const TCvxDataValue& Text, TType ResultType,
              TType SubType, TType TextType) {
  if (IsNullArg(Sub, SubType) || IsNullArg(Text, TextType)) return ResultType->SetNull(Result);
  ResultType->SetInteger(Result, CountSubStr(WideArg(Sub, SubType), WideArg(Text, TextType)));
}

void CalcLeftStr(TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& N, TType ResultType,
                 TType TextType, TType NType) {
  if (IsNullArg(Text, TextType)) return ResultType->SetNull(Result);
  // A null count stands for 0 and gives an empty text, whereas CalcRightStr returns null for it.
  const int64_t Count = IsNullArg(N, NType) ? 0 : IntegerArg(N, NType);
  EditText(Result, ResultType, Text, TextType, [Count](auto S) {
    // The count is held within 0 and the length: from "abc", -3 takes nothing and 10 takes
    // everything.
    return S.substr(0, static_cast<size_t>(std::clamp<int64_t>(Count, 0, static_cast<int64_t>(S.size()))));
  });
}

void CalcRightStr(TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& N, TType ResultType,
                  TType TextType, TType NType) {
  if (IsNullArg(Text, TextType) || IsNullArg(N, NType)) return ResultType->SetNull(Result);
  const int64_t Count = IntegerArg(N, NType);
  EditText(Result, ResultType, Text, TextType, [Count](auto S) {
    // Limiting the count to the length keeps the unsigned subtraction from wrapping below zero.
    // For "abcdef" and 2 it starts at offset 4 and returns "ef".
    return S.substr(S.size() - static_cast<size_t>(std::clamp<int64_t>(Count, 0, static_cast<int64_t>(S.size()))));
  });
}

void CalcFillStr(TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& Fill,
                 const TCvxDataValue& Length, TType ResultType, TType TextType, TType FillType, TType LengthType) {
  if (IsNullArg(Text, TextType) || IsNullArg(Fill, FillType) || IsNullArg(Length, LengthType))
    return ResultType->SetNull(Result);
  // Length is the length wanted for the whole text, not the number of fill characters, and is
  // limited to what the result type takes.
  const int32_t Count = PatternCount(IntegerArg(Length, LengthType), ResultType);
  ResultType->SetWideString(Result, PadRightPattern(WideArg(Text, TextType), WideArg(Fill, FillType), Count));
}

void CalcNTimes(TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& N, TType ResultType,
                TType TextType, TType NType) {
  if (IsNullArg(Text, TextType) || IsNullArg(N, NType)) return ResultType->SetNull(Result);
  const std::u16string S = WideArg(Text, TextType);
  // Limiting the factor to 32 bits first keeps the product with the text's length within 64 bits.
  // "ab" three times is an empty text padded with the pattern "ab" to length 6.
  const int64_t Times = std::clamp<int64_t>(IntegerArg(N, NType), 0, std::numeric_limits<int32_t>::max());
  ResultType->SetWideString(Result, PadRightPattern(u"", S, PatternCount(Times * static_cast<int64_t>(S.size()),
                                                                         ResultType)));
}

void CalcExchange(TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& Search,
                  const TCvxDataValue& Replacement, TType ResultType, TType TextType, TType SearchType,
                  TType ReplacementType) {
  if (IsNullArg(Text, TextType)) return ResultType->SetNull(Result);
  std::u16string S = WideArg(Text, TextType);
  // A null search text or replacement leaves the text as it is; only a null text makes the result
  // null.
  if (!IsNullArg(Search, SearchType) && !IsNullArg(Replacement, ReplacementType))
    ReplaceSubStr(S, WideArg(Search, SearchType), WideArg(Replacement, ReplacementType));
  ResultType->SetWideString(Result, S);
}

void CalcSubString(TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& Start,
                   const TCvxDataValue* Length, TType ResultType, TType TextType, TType StartType, TType LengthType) {
  // A nil Length pointer means that the argument was not given, while a given but null length
  // makes the result null. LengthType is used only when Length is given.
  if (IsNullArg(Text, TextType) || IsNullArg(Start, StartType) || (Length && IsNullArg(*Length, LengthType)))
    return ResultType->SetNull(Result);
  const int64_t From = IntegerArg(Start, StartType);
  // -1 marks the missing length, so a negative length passed by the caller also takes the rest of
  // the text.
  const int64_t Count = Length ? IntegerArg(*Length, LengthType) : -1;
  EditText(Result, ResultType, Text, TextType, [From, Count](auto S) {
    const auto Size = static_cast<int64_t>(S.size());
    // Positions start at 1, and a start outside the text gives an empty text, not null. The empty
    // value is built in the type of S because both returns of the lambda must have the same type.
    if (From < 1 || From > Size) return decltype(S)();
    const int64_t Rest = Size - From + 1;
    // For "abcdef", start 3 and length 2, Rest is 4 and two characters from offset 2 are taken,
    // which gives "cd".
    return S.substr(static_cast<size_t>(From - 1), static_cast<size_t>(Count < 0 ? Rest : std::min(Count, Rest)));
  });
}

void CalcTrim(TCvxTrimMode Mode, TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& TrimStr,
              TType ResultType, TType TextType, TType TrimStrType) {
  if (IsNullArg(Text, TextType) || IsNullArg(TrimStr, TrimStrType)) return ResultType->SetNull(Result);
  EditText(Result, ResultType, Text, TextType, [&](auto S) {
    // The trim character in the text's own kind, so that it matches the same
    // character of an 8-bit text.
    const auto Trim = TextArg<decltype(S)>(TrimStr, TrimStrType);
    // Only the first character of the trim text counts; an empty trim text means a blank.
    const auto Ch = Trim.empty() ? ' ' : Trim[0];
    // First and End bound the part that is kept, End being one past it. A mode other than leading
    // or trailing runs both loops, and since neither passes the other bound, a text made up of
    // trim characters ends up empty.
    size_t First = 0, End = S.size();
    if (Mode != trmTrailing)
      while (First < End && S[First] == Ch) ++First;
    if (Mode != trmLeading)
      while (End > First && S[End - 1] == Ch) --End;
    return S.substr(First, End - First);
  });
}

void CalcHexStr(TCvxDataValue& Result, const TCvxDataValue& Value, const TCvxDataValue& Digits, TType ResultType,
                TType ValueType, TType DigitsType) {
  if (IsNullArg(Value, ValueType)) return ResultType->SetNull(Result);
  const int64_t Width = IsNullArg(Digits, DigitsType) ? 0 : IntegerArg(Digits, DigitsType);
  // Read as unsigned, so a negative number shows its 64-bit two's complement: -1 gives sixteen F.
  // It also makes the right shift fill with zeros, so that the loop ends.
  auto X = static_cast<uint64_t>(IntegerArg(Value, ValueType));
  std::u16string Hex;
  // The body runs before the test so that 0 still yields one digit. The lowest digit comes first,
  // hence the insertion at the front.
  do {
    Hex.insert(Hex.begin(), u"0123456789ABCDEF"[X & 15]);
    X >>= 4;
  } while (X != 0);
  // Digits is a minimum, held to the 16 digits a 64-bit number can have: 255 with width 4 gives
  // 00FF, with width 1 still FF.
  const auto Wanted = static_cast<size_t>(std::clamp<int64_t>(Width, 0, 16));
  if (Hex.size() < Wanted) Hex.insert(0, Wanted - Hex.size(), u'0');
  ResultType->SetWideString(Result, Hex);
}

// --- GUIDs, dates and times ---

void CalcNewGuid(TCvxDataValue& Result, TType ResultType) { ResultType->SetGuid(Result, OsCreateGuid()); }

void CalcCurrentDate(TCvxDataValue& Result, TType ResultType) { ResultType->SetDate(Result, TodayPackedDate()); }

void CalcCurrentTime(TCvxDataValue& Result, TType ResultType) { ResultType->SetTime(Result, NowTicks()); }

void CalcCurrentTimestamp(TCvxDataValue& Result, TType ResultType) {
  // Read again when midnight passed between the two readings.
  int32_t Date;
  int64_t Ticks;
  // Pairing the old date with a time read just after midnight would give a stamp almost a day too
  // early; the loop repeats until the date is the same before and after the time is read.
  do {
    Date = TodayPackedDate();
    Ticks = NowTicks();
  } while (Date != TodayPackedDate());
  ResultType->SetTimeStamp(Result, MakeTimeStamp(Date, TicksToMs(Ticks)));
}

void CalcExtractYear(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  DatePart(Result, X, ResultType, XType, PackedDateYear);
}

void CalcExtractMonth(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  DatePart(Result, X, ResultType, XType, PackedDateMonth);
}

void CalcExtractDay(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  DatePart(Result, X, ResultType, XType, PackedDateDay);
}

void CalcExtractWeek(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  DatePart(Result, X, ResultType, XType, WeekOfYear);
}

void CalcExtractWeekDay(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  // The packed date is first turned into a running day number, because WeekDayNo works with a
  // remainder by 7 and needs consecutive days.
  DatePart(Result, X, ResultType, XType, [](int32_t Date) { return WeekDayNo(PackedDateToDays(Date)); });
}

void CalcExtractWeekDayName(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  // Does its own null test because DatePart stores integers and this result is text.
  if (IsNullArg(X, XType)) return ResultType->SetNull(Result);
  ResultType->SetWideString(Result, DayName(PackedDateToDays(DateArgument(X, XType))));
}

void CalcExtractHour(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  TimePart(Result, X, ResultType, XType, TicksHour);
}

void CalcExtractMinute(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  TimePart(Result, X, ResultType, XType, TicksMinute);
}

void CalcExtractSecond(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  TimePart(Result, X, ResultType, XType, TicksSecond);
}

void CalcExtractMillisecond(TCvxDataValue& Result, const TCvxDataValue& X, TType ResultType, TType XType) {
  TimePart(Result, X, ResultType, XType, TicksMillisecond);
}

void CalcCombineDateTime(TCvxDataValue& Result, const TCvxDataValue& Date, const TCvxDataValue& Time,
                         TType ResultType, TType DateType, TType TimeType) {
  // Either argument may be a timestamp, of which only the matching half is used: the date of the
  // first and the time of the second.
  if (IsNullArg(Date, DateType) || IsNullArg(Time, TimeType)) return ResultType->SetNull(Result);
  ResultType->SetTimeStamp(Result,
                           MakeTimeStamp(DateArgument(Date, DateType), TicksToMs(TimeArgument(Time, TimeType))));
}

void CalcMakeDate(TCvxDataValue& Result, const TCvxDataValue& Year, const TCvxDataValue& Month,
                  const TCvxDataValue& Day, TType ResultType, TType YearType, TType MonthType, TType DayType) {
  // A null part gives null before the parts are converted or checked. Parts that are present but
  // form no date raise error 137.
  if (IsNullArg(Year, YearType) || IsNullArg(Month, MonthType) || IsNullArg(Day, DayType))
    return ResultType->SetNull(Result);
  ResultType->SetDate(Result,
                      CheckedDate(Int32Arg(Year, YearType), Int32Arg(Month, MonthType), Int32Arg(Day, DayType)));
}

void CalcMakeTime(TCvxDataValue& Result, const TCvxDataValue& Hour, const TCvxDataValue& Minute,
                  const TCvxDataValue& Second, const TCvxDataValue& Millisecond, TType ResultType, TType HourType,
                  TType MinuteType, TType SecondType, TType MillisecondType) {
  if (IsNullArg(Hour, HourType) || IsNullArg(Minute, MinuteType) || IsNullArg(Second, SecondType) ||
      IsNullArg(Millisecond, MillisecondType))
    return ResultType->SetNull(Result);
  // Checked in milliseconds and stored in ticks. Parts that form no time raise error 140 instead
  // of giving null.
  ResultType->SetTime(Result, MsToTicks(CheckedTimeMs(Int32Arg(Hour, HourType), Int32Arg(Minute, MinuteType),
                                                      Int32Arg(Second, SecondType),
                                                      Int32Arg(Millisecond, MillisecondType))));
}

void CalcMakeDateTime(TCvxDataValue& Result, const TCvxDataValue& Year, const TCvxDataValue& Month,
                      const TCvxDataValue& Day, const TCvxDataValue& Hour, const TCvxDataValue& Minute,
                      const TCvxDataValue& Second, const TCvxDataValue& Millisecond, TType ResultType,
                      TType YearType, TType MonthType, TType DayType, TType HourType, TType MinuteType,
                      TType SecondType, TType MillisecondType) {
  if (IsNullArg(Year, YearType) || IsNullArg(Month, MonthType) || IsNullArg(Day, DayType) ||
      IsNullArg(Hour, HourType) || IsNullArg(Minute, MinuteType) || IsNullArg(Second, SecondType) ||
      IsNullArg(Millisecond, MillisecondType))
    return ResultType->SetNull(Result);
  // The date is checked in a statement of its own before the time, so when both are wrong the
  // error is the one for the date. As arguments of one call their order would be open.
  const int32_t Date = CheckedDate(Int32Arg(Year, YearType), Int32Arg(Month, MonthType), Int32Arg(Day, DayType));
  const int32_t Ms = CheckedTimeMs(Int32Arg(Hour, HourType), Int32Arg(Minute, MinuteType),
                                   Int32Arg(Second, SecondType), Int32Arg(Millisecond, MillisecondType));
  ResultType->SetTimeStamp(Result, MakeTimeStamp(Date, Ms));
}

void CalcDateStr(TCvxDataValue& Result, const TCvxDataValue& Date, TType ResultType, TType DateType) {
  if (IsNullArg(Date, DateType)) return ResultType->SetNull(Result);
  // A timestamp is accepted too and shows its date alone.
  ResultType->SetWideString(Result, FormatPackedDate(DateArgument(Date, DateType)));
}

void CalcTimeStr(TCvxDataValue& Result, const TCvxDataValue& Time, const TCvxDataValue& Precision,
                 TType ResultType, TType TimeType, TType PrecisionType) {
  if (IsNullArg(Time, TimeType)) return ResultType->SetNull(Result);
  // A null precision counts as 0, which PrecisionOf turns into 3. A timestamp shows its time part
  // alone.
  const int64_t P = IsNullArg(Precision, PrecisionType) ? 0 : IntegerArg(Precision, PrecisionType);
  ResultType->SetWideString(Result, FormatTimeMs(TicksToMs(TimeArgument(Time, TimeType)), PrecisionOf(P)));
}

void CalcDateTimeStr(TCvxDataValue& Result, const TCvxDataValue& Stamp, const TCvxDataValue& Precision,
                     TType ResultType, TType StampType, TType PrecisionType) {
  // Here a null precision makes the result null, unlike in CalcTimeStr. An explicit 0 still means
  // 3, 1 is raised to 2 and 9 is lowered to 4.
  if (IsNullArg(Stamp, StampType) || IsNullArg(Precision, PrecisionType)) return ResultType->SetNull(Result);
  const int P = PrecisionOf(IntegerArg(Precision, PrecisionType));
  // The stamp is read directly, without DateArgument or TimeArgument, so the argument's type has
  // to be one that supplies a timestamp.
  ResultType->SetWideString(Result, FormatTimeStamp(StampType->GetTimeStamp(Stamp), P));
}
