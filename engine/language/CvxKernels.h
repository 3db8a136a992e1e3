// The scalar kernels: one small routine per function, shared by the built-in
// data functions, the SQL functions and the language's system procedures.
// Each reads its arguments through their data types and writes Result through
// ResultType; none keeps state of its own (CalcRandom draws from the
// process-wide generator behind its own lock), so all may run on any thread.
#pragma once
#include <cstdint>

#include "engine/foundation/CvxData.h"

// The three modes of CalcTrim.
enum TCvxTrimMode : uint8_t { trmBoth, trmLeading, trmTrailing };

// The packed date of an argument: the date of a time stamp for a DateTime
// type, else the Date value.
int32_t DateArgument(const TCvxDataValue& Value, const CvxData::TCvxDataType* DataType);
// The time of an argument in 100-ns ticks: a time stamp's milliseconds times
// 10000 for a DateTime type, else the Time value.
int64_t TimeArgument(const TCvxDataValue& Value, const CvxData::TCvxDataType* DataType);

// Unless stated otherwise a null argument gives a null result.

// --- numbers (results as Float unless stated) ---

void CalcSin(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
             const CvxData::TCvxDataType* XType);
void CalcCos(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
             const CvxData::TCvxDataType* XType);
void CalcArcTan(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
                const CvxData::TCvxDataType* XType);
void CalcExp(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
             const CvxData::TCvxDataType* XType);
// A null argument gives null for a nullable result type, else its default.
void CalcAbs(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
             const CvxData::TCvxDataType* XType);
// Null also when X lies outside -2147483648 .. 2147483647.
void CalcCeiling(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
                 const CvxData::TCvxDataType* XType);
void CalcFloor(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
               const CvxData::TCvxDataType* XType);
// The fractional part with the sign of X.
void CalcFrac(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
              const CvxData::TCvxDataType* XType);
// The integer part toward zero as a 64-bit integer; outside that range engine
// error 81 with the argument type's SQL name and "function Int".
void CalcInt(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
             const CvxData::TCvxDataType* XType);
// Natural logarithm; null for X <= 0.
void CalcLog(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
             const CvxData::TCvxDataType* XType);
// Null for X < 0.
void CalcSqrt(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
              const CvxData::TCvxDataType* XType);
// X rounded to Digits decimals (negative: tens, hundreds ...), halves to even.
// A null Digits counts as 0; Digits outside -20..20 raises std::invalid_argument.
void CalcRound(TCvxDataValue& Result, const TCvxDataValue& X, const TCvxDataValue& Digits,
               const CvxData::TCvxDataType* ResultType, const CvxData::TCvxDataType* XType,
               const CvxData::TCvxDataType* DigitsType);
// An integer 0 <= r < N; 0 when N <= 0.
void CalcRandom(TCvxDataValue& Result, const TCvxDataValue& N, const CvxData::TCvxDataType* ResultType,
                const CvxData::TCvxDataType* NType);
// The text as a number in the invariant format; other text raises
// EkqConvertError "Invalid double: \"text\"".
void CalcRealVal(TCvxDataValue& Result, const TCvxDataValue& Text, const CvxData::TCvxDataType* ResultType,
                 const CvxData::TCvxDataType* TextType);
// Value in fixed notation with Decimals decimals (at most 11), DecimalChar in
// place of the point ("." when empty), ThousandSep between groups of three
// digits, padded on the left with PadChar to Width (at most 80); an
// enumeration value gives its item name. Only the first character of each
// character argument counts; a null or empty one means none. Null when
// Value, Width or Decimals is null. An 8-bit string.
void CalcStr(TCvxDataValue& Result, const TCvxDataValue& Value, const TCvxDataValue& Width,
             const TCvxDataValue& Decimals, const TCvxDataValue& ThousandSep, const TCvxDataValue& PadChar,
             const TCvxDataValue& DecimalChar, const CvxData::TCvxDataType* ResultType,
             const CvxData::TCvxDataType* ValueType, const CvxData::TCvxDataType* WidthType,
             const CvxData::TCvxDataType* DecimalsType, const CvxData::TCvxDataType* ThousandSepType,
             const CvxData::TCvxDataType* PadCharType, const CvxData::TCvxDataType* DecimalCharType);
// The integer part of X (sign dropped, saturated to 32 bits) spelled digit by
// digit in English words joined by "*", as an 8-bit string.
void CalcDigitStr(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
                  const CvxData::TCvxDataType* XType);

// --- text ---

// The code of the first UTF-16 character; null for an empty text.
void CalcAscii(TCvxDataValue& Result, const TCvxDataValue& Text, const CvxData::TCvxDataType* ResultType,
               const CvxData::TCvxDataType* TextType);
// A one-character wide string of that UTF-16 code; a code outside 0..65535
// gives null (the result type's default when it is not nullable).
void CalcChr(TCvxDataValue& Result, const TCvxDataValue& Code, const CvxData::TCvxDataType* ResultType,
             const CvxData::TCvxDataType* CodeType);
// The number of characters.
void CalcLength(TCvxDataValue& Result, const TCvxDataValue& Text, const CvxData::TCvxDataType* ResultType,
                const CvxData::TCvxDataType* TextType);
// Case mapping with the result string type's locale.
void CalcUpper(TCvxDataValue& Result, const TCvxDataValue& Text, const CvxData::TCvxDataType* ResultType,
               const CvxData::TCvxDataType* TextType);
void CalcLower(TCvxDataValue& Result, const TCvxDataValue& Text, const CvxData::TCvxDataType* ResultType,
               const CvxData::TCvxDataType* TextType);
// The 1-based position of the first Sub in Text, 0 when absent.
void CalcPos(TCvxDataValue& Result, const TCvxDataValue& Sub, const TCvxDataValue& Text,
             const CvxData::TCvxDataType* ResultType, const CvxData::TCvxDataType* SubType,
             const CvxData::TCvxDataType* TextType);
// The number of occurrences of Sub in Text, overlapping ones included.
void CalcScan(TCvxDataValue& Result, const TCvxDataValue& Sub, const TCvxDataValue& Text,
              const CvxData::TCvxDataType* ResultType, const CvxData::TCvxDataType* SubType,
              const CvxData::TCvxDataType* TextType);
// The first / last N characters (the whole text when shorter, empty for
// N < 1); an 8-bit text stays 8-bit. CalcLeftStr takes a null N as 0,
// CalcRightStr gives null.
void CalcLeftStr(TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& N,
                 const CvxData::TCvxDataType* ResultType, const CvxData::TCvxDataType* TextType,
                 const CvxData::TCvxDataType* NType);
void CalcRightStr(TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& N,
                  const CvxData::TCvxDataType* ResultType, const CvxData::TCvxDataType* TextType,
                  const CvxData::TCvxDataType* NType);
// Text extended on the right to Length characters by repeating Fill; a longer
// text or an empty Fill leaves it unchanged. Never beyond the result type's
// maximum length.
void CalcFillStr(TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& Fill,
                 const TCvxDataValue& Length, const CvxData::TCvxDataType* ResultType,
                 const CvxData::TCvxDataType* TextType, const CvxData::TCvxDataType* FillType,
                 const CvxData::TCvxDataType* LengthType);
// Text repeated N times (empty for N < 1), at most the result type's maximum length.
void CalcNTimes(TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& N,
                const CvxData::TCvxDataType* ResultType, const CvxData::TCvxDataType* TextType,
                const CvxData::TCvxDataType* NType);
// Every Search replaced by Replacement, left to right, inserted text not
// searched again; a null Search or Replacement leaves the text unchanged.
void CalcExchange(TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& Search,
                  const TCvxDataValue& Replacement, const CvxData::TCvxDataType* ResultType,
                  const CvxData::TCvxDataType* TextType, const CvxData::TCvxDataType* SearchType,
                  const CvxData::TCvxDataType* ReplacementType);
// Length characters from the 1-based Start; a missing (nil) or negative
// Length means to the end; a Start below 1 or beyond the end gives the empty
// string. An 8-bit text stays 8-bit.
void CalcSubString(TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& Start,
                   const TCvxDataValue* Length, const CvxData::TCvxDataType* ResultType,
                   const CvxData::TCvxDataType* TextType, const CvxData::TCvxDataType* StartType,
                   const CvxData::TCvxDataType* LengthType);
// Drops the first character of TrimStr (a blank when empty) from the start,
// the end or both ends of Text; an 8-bit text stays 8-bit.
void CalcTrim(TCvxTrimMode Mode, TCvxDataValue& Result, const TCvxDataValue& Text, const TCvxDataValue& TrimStr,
              const CvxData::TCvxDataType* ResultType, const CvxData::TCvxDataType* TextType,
              const CvxData::TCvxDataType* TrimStrType);
// Value in upper-case hexadecimal with at least Digits (0..16) digits; a
// negative value gives its 16-digit two's complement. A null Digits counts as 0.
void CalcHexStr(TCvxDataValue& Result, const TCvxDataValue& Value, const TCvxDataValue& Digits,
                const CvxData::TCvxDataType* ResultType, const CvxData::TCvxDataType* ValueType,
                const CvxData::TCvxDataType* DigitsType);

// --- GUIDs, dates and times ---

void CalcNewGuid(TCvxDataValue& Result, const CvxData::TCvxDataType* ResultType);
// Today's packed date, the time of day in ticks, and both as a time stamp (local time).
void CalcCurrentDate(TCvxDataValue& Result, const CvxData::TCvxDataType* ResultType);
void CalcCurrentTime(TCvxDataValue& Result, const CvxData::TCvxDataType* ResultType);
void CalcCurrentTimestamp(TCvxDataValue& Result, const CvxData::TCvxDataType* ResultType);
// The fields of a date (DateArgument).
void CalcExtractYear(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
                     const CvxData::TCvxDataType* XType);
void CalcExtractMonth(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
                      const CvxData::TCvxDataType* XType);
void CalcExtractDay(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
                    const CvxData::TCvxDataType* XType);
// The ISO 8601 week (0 for dates not above 0).
void CalcExtractWeek(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
                     const CvxData::TCvxDataType* XType);
// Monday 1 .. Sunday 7.
void CalcExtractWeekDay(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
                        const CvxData::TCvxDataType* XType);
// The user's long name of the weekday.
void CalcExtractWeekDayName(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
                            const CvxData::TCvxDataType* XType);
// The parts of a time of day (TimeArgument).
void CalcExtractHour(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
                     const CvxData::TCvxDataType* XType);
void CalcExtractMinute(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
                       const CvxData::TCvxDataType* XType);
void CalcExtractSecond(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
                       const CvxData::TCvxDataType* XType);
void CalcExtractMillisecond(TCvxDataValue& Result, const TCvxDataValue& X, const CvxData::TCvxDataType* ResultType,
                            const CvxData::TCvxDataType* XType);
// The time stamp of a date and the whole milliseconds of a time.
void CalcCombineDateTime(TCvxDataValue& Result, const TCvxDataValue& Date, const TCvxDataValue& Time,
                         const CvxData::TCvxDataType* ResultType, const CvxData::TCvxDataType* DateType,
                         const CvxData::TCvxDataType* TimeType);
// A year outside 1..9999, a month outside 1..12 or a day the month lacks
// raises engine error 137 with "year-month-day".
void CalcMakeDate(TCvxDataValue& Result, const TCvxDataValue& Year, const TCvxDataValue& Month,
                  const TCvxDataValue& Day, const CvxData::TCvxDataType* ResultType,
                  const CvxData::TCvxDataType* YearType, const CvxData::TCvxDataType* MonthType,
                  const CvxData::TCvxDataType* DayType);
// Hour 0..23, minute and second 0..59, millisecond 0..999, else engine error
// 140 with "hour:minute:second.millisecond".
void CalcMakeTime(TCvxDataValue& Result, const TCvxDataValue& Hour, const TCvxDataValue& Minute,
                  const TCvxDataValue& Second, const TCvxDataValue& Millisecond,
                  const CvxData::TCvxDataType* ResultType, const CvxData::TCvxDataType* HourType,
                  const CvxData::TCvxDataType* MinuteType, const CvxData::TCvxDataType* SecondType,
                  const CvxData::TCvxDataType* MillisecondType);
// The date is checked first (error 137), then the time (error 140).
void CalcMakeDateTime(TCvxDataValue& Result, const TCvxDataValue& Year, const TCvxDataValue& Month,
                      const TCvxDataValue& Day, const TCvxDataValue& Hour, const TCvxDataValue& Minute,
                      const TCvxDataValue& Second, const TCvxDataValue& Millisecond,
                      const CvxData::TCvxDataType* ResultType, const CvxData::TCvxDataType* YearType,
                      const CvxData::TCvxDataType* MonthType, const CvxData::TCvxDataType* DayType,
                      const CvxData::TCvxDataType* HourType, const CvxData::TCvxDataType* MinuteType,
                      const CvxData::TCvxDataType* SecondType, const CvxData::TCvxDataType* MillisecondType);
// The date in the engine's date style; empty for year 0.
void CalcDateStr(TCvxDataValue& Result, const TCvxDataValue& Date, const CvxData::TCvxDataType* ResultType,
                 const CvxData::TCvxDataType* DateType);
// The time in the engine's time style with precision 2, 3 or 4: a null or 0
// Precision means 3, smaller values 2, larger ones 4.
void CalcTimeStr(TCvxDataValue& Result, const TCvxDataValue& Time, const TCvxDataValue& Precision,
                 const CvxData::TCvxDataType* ResultType, const CvxData::TCvxDataType* TimeType,
                 const CvxData::TCvxDataType* PrecisionType);
// The time stamp in the engine's styles, precision as for CalcTimeStr except
// that a null Precision gives null.
void CalcDateTimeStr(TCvxDataValue& Result, const TCvxDataValue& Stamp, const TCvxDataValue& Precision,
                     const CvxData::TCvxDataType* ResultType, const CvxData::TCvxDataType* StampType,
                     const CvxData::TCvxDataType* PrecisionType);
