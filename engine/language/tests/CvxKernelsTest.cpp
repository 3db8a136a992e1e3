/*
 * Runs the scalar functions of the CVX language directly on typed values and compares the results,
 * mostly as text. In most tests a table pairs a label with a call made through Apply, and RunCases
 * converts each result to UTF-8 and checks it; a null result is expected as the word null, so it
 * stays distinct from empty text. Small adapters give kernels with a mode or an optional argument
 * the plain shape that Apply takes. Errors, random numbers, the clock and GUIDs are checked by
 * separate assertions, because a fixed table of result texts does not suit them.
 */
#include "engine/language/CvxKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/foundation/CvxDataNumeric.h"
#include "engine/language/tests/CvxKernelsTestUtil.h"
#include "platform/rtl/Format.h"

namespace {

// Run is deferred in a lambda, so the kernel is called inside the loop of RunCases, where the
// label is already in force, and not while the table is built.
struct TCase {
  const char* Label;
  std::function<std::u16string()> Run;
  const char* Expected;
};

// EXPECT_EQ records a mismatch and continues, so one failing row does not hide the rows after it.
// An exception that leaves Run does end the test.
void RunCases(const std::vector<TCase>& Cases) {
  for (const TCase& C : Cases) {
    // Rows share a single assertion line, so a failure could not be told from another row's
    // without this label. The trace ends with each iteration.
    SCOPED_TRACE(C.Label);
    EXPECT_EQ(Utf16ToUtf8(C.Run()), C.Expected);
  }
}

// Binds the mode so that the result has the usual kernel signature: result value, argument values,
// then the types in the same order. Mode is captured by value because the closure is used after
// this function has returned; a reference would dangle.
auto Trim(TCvxTrimMode Mode) {
  return [Mode](TCvxDataValue& R, const TCvxDataValue& S, const TCvxDataValue& T, TType RT, TType ST, TType TT) {
    CalcTrim(Mode, R, S, T, RT, ST, TT);
  };
}

// The length is optional in CalcSubString and comes as a pointer. Null for both its value and its
// type means that no length was given, which is a different case from a length that is present but
// negative.
void SubString2(TCvxDataValue& R, const TCvxDataValue& S, const TCvxDataValue& P, TType RT, TType ST, TType PT) {
  CalcSubString(R, S, P, nullptr, RT, ST, PT, nullptr);
}

void SubString3(TCvxDataValue& R, const TCvxDataValue& S, const TCvxDataValue& P, const TCvxDataValue& N, TType RT,
                TType ST, TType PT, TType NT) {
  CalcSubString(R, S, P, &N, RT, ST, PT, NT);
}

// Ceiling and floor must fit 32 bits: 3e9 is above 2147483647 and -2147483649 is one below the
// minimum, so both give null. Rounding sends ties to the even neighbour (2.5 to 2, 3.5 to 4),
// negative digits round left of the point (1234 with -2 gives 1200), and null digits act like 0.
TEST(CvxKernelsTest, Numbers) {
  // A null argument gives null only if the result type is nullable; for a plain float, abs yields
  // 0. Digitstr drops the sign and the fraction, so -203.9 spells 203, and it clamps large input:
  // 1e12 spells 2147483647, the largest 32-bit integer.
  RunCases({
      {"ceiling", [] { return Apply(CalcCeiling, FloatN(), F(2.1)); }, "3"},
      {"ceiling beyond 32 bits", [] { return Apply(CalcCeiling, FloatN(), F(3e9)); }, "null"},
      {"floor", [] { return Apply(CalcFloor, FloatN(), F(-2.5)); }, "-3"},
      {"floor beyond 32 bits", [] { return Apply(CalcFloor, FloatN(), F(-2147483649.0)); }, "null"},
      {"round half down to even", [] { return Apply(CalcRound, FloatN(), F(2.5), I(0)); }, "2"},
      {"round half up to even", [] { return Apply(CalcRound, FloatN(), F(3.5), I(0)); }, "4"},
      {"round to hundreds", [] { return Apply(CalcRound, FloatN(), I(1234), I(-2)); }, "1200"},
      {"round to decimals", [] { return Apply(CalcRound, FloatN(), F(1.2345), I(2)); }, "1.23"},
      {"round null digits", [] { return Apply(CalcRound, FloatN(), F(7.6), Null(Int64N())); }, "8"},
      {"abs of integer", [] { return Apply(CalcAbs, FloatN(), I(-3)); }, "3"},
      {"abs null nullable", [] { return Apply(CalcAbs, FloatN(), Null(FloatN())); }, "null"},
      {"abs null not nullable", [] { return Apply(CalcAbs, Plain(ctFloat), Null(FloatN())); }, "0"},
      {"int toward zero", [] { return Apply(CalcInt, FloatN(), F(-2.7)); }, "-2"},
      {"frac keeps sign", [] { return Apply(CalcFrac, FloatN(), F(-2.75)); }, "-0.75"},
      {"log of 0", [] { return Apply(CalcLog, FloatN(), F(0)); }, "null"},
      {"log of e", [] { return Apply(CalcLog, FloatN(), F(std::exp(2.0))); }, "2"},
      {"sqrt negative", [] { return Apply(CalcSqrt, FloatN(), F(-1)); }, "null"},
      {"sqrt", [] { return Apply(CalcSqrt, FloatN(), I(9)); }, "3"},
      {"exp", [] { return Apply(CalcExp, FloatN(), F(0)); }, "1"},
      {"cos", [] { return Apply(CalcCos, FloatN(), F(0)); }, "1"},
      {"realval", [] { return Apply(CalcRealVal, FloatN(), W(u" 1.5")); }, "1.5"},
      {"random of 0", [] { return Apply(CalcRandom, Int64N(), I(0)); }, "0"},
      {"digitstr", [] { return Apply(CalcDigitStr, AnsiN(), F(-203.9)); }, "two*zero*three"},
      {"digitstr saturates", [] { return Apply(CalcDigitStr, AnsiN(), F(1e12)); },
       "two*one*four*seven*four*eight*three*six*four*seven"},
  });
}

// Rounding accepts 20 digits and rejects 21 and -21 with a C++ exception, while an out-of-range
// int reports a numbered engine error. 1e19 exceeds the 64-bit integer maximum of about 9.22e18,
// whereas -9.2e18 still lies within the range.
TEST(CvxKernelsTest, NumberErrors) {
  EXPECT_THROW(Apply(CalcRound, FloatN(), F(1), I(21)), std::invalid_argument);
  EXPECT_THROW(Apply(CalcRound, FloatN(), F(1), I(-21)), std::invalid_argument);
  EXPECT_EQ(Apply(CalcRound, FloatN(), F(1), I(20)), u"1");
  // Only the error number is compared, not the wording. The blank belongs to the prefix, so a
  // longer number that begins with 81 would not match.
  EXPECT_EQ(EngineError([] { Apply(CalcInt, FloatN(), F(1e19)); }).substr(0, 3), "81 ");
  EXPECT_EQ(Apply(CalcInt, FloatN(), F(-9.2e18)), u"-9.2E18");
  // A try block is used instead of EXPECT_THROW because the message is checked too. FAIL is
  // reached only if the conversion does not throw.
  try {
    Apply(CalcRealVal, FloatN(), W(u"abc"));
    FAIL() << "no conversion error";
  } catch (const EkqConvertError& E) {
    EXPECT_EQ(E.Message(), u"Invalid double: \"abc\"");
  }
}

// The results are random, so only membership in 0, 1 and 2 is required. The test does not demand
// that all three turn up in the 200 draws, and the set keeps a wrong value from being reported
// repeatedly.
TEST(CvxKernelsTest, RandomStaysBelowItsRange) {
  std::set<std::u16string> Seen;
  for (int K = 0; K < 200; ++K) Seen.insert(Apply(CalcRandom, Int64N(), I(3)));
  for (const std::u16string& S : Seen) EXPECT_TRUE(S == u"0" || S == u"1" || S == u"2") << Utf16ToUtf8(S);
}

// Width is a minimum: 1234.5 with two decimals becomes 1,234.50, eight characters, and gets two
// blanks to reach 10, but 123456 is not cut to width 3. Separator, pad and decimal character each
// use only the first character of their text. Decimals are capped at 11, so a request for 15
// prints 11 digits.
TEST(CvxKernelsTest, Str) {
  // The arguments follow the order of CalcStr: value, width, decimals, thousands separator,
  // padding, decimal character. An empty decimal character falls back to a point, as the negative
  // case shows.
  auto Str6 = [](TArgSpec Value, int64_t Width, int64_t Decimals, std::u16string Sep, std::u16string Pad,
                 std::u16string Dec) {
    return Apply(CalcStr, AnsiN(), Value, I(Width), I(Decimals), W(Sep), W(Pad), W(Dec));
  };
  // Null is not treated alike in all positions: a null width makes the whole result null, while a
  // null separator just means no grouping.
  RunCases({
      {"separator and padding", [&] { return Str6(F(1234.5), 10, 2, u",", u" ", u"."); }, "  1,234.50"},
      {"no options", [&] { return Str6(I(3), 0, 0, u"", u"", u""); }, "3"},
      {"decimal character", [&] { return Str6(F(2.5), 6, 1, u"", u"*", u","); }, "***2,5"},
      {"only first characters count", [&] { return Str6(F(2.5), 5, 1, u"", u"#x", u";x"); }, "##2;5"},
      {"separator without decimals", [&] { return Str6(I(1234567), 0, 0, u".", u"", u""); }, "1.234.567"},
      {"negative", [&] { return Str6(F(-1234.5), 0, 1, u",", u"", u""); }, "-1,234.5"},
      {"decimals limited to 11", [&] { return Str6(F(0.5), 0, 15, u"", u"", u""); }, "0.50000000000"},
      {"longer than width", [&] { return Str6(I(123456), 3, 0, u"", u"0", u""); }, "123456"},
      {"enumeration item", [&] {
         // The argument is built by hand from an enumeration type and a setter that stores 2. The
         // result must be the item's name, B, and not the digit.
         const TType E = EnumAB(true);
         return Str6({E, [](TType T, TCvxDataValue& V) { T->SetInteger(V, 2); }}, 0, 0, u"", u"", u"");
       },
       "B"},
      {"null width", [] { return Apply(CalcStr, AnsiN(), F(1), Null(Int64N()), I(0), W(u""), W(u""), W(u"")); },
       "null"},
      {"null separator means none",
       [] { return Apply(CalcStr, AnsiN(), F(1000), I(0), I(1), Null(WideN()), W(u""), W(u"")); }, "1000.0"},
  });
}

// Positions count from 1 and 0 means not found. Scan counts overlapping matches, so aa occurs
// three times in aaaa. Chr gives null for 0x10041 instead of dropping the high bits, which would
// yield 0x41, the letter A. Exchange does not search its own replacement text again: aaa with a
// replaced by ba ends as bababa.
TEST(CvxKernelsTest, Text) {
  // Fillstr and ntimes stop at the length of the result type, so a count of 1000000000 yields just
  // 4 or 5 characters here, even in the middle of a repeat (ababa). A null count differs by side:
  // leftstr returns empty text, rightstr returns null. Hexstr treats its digits as a minimum,
  // capped at 16, and shows -1 as its 64-bit two's complement.
  RunCases({
      {"ascii", [] { return Apply(CalcAscii, Int64N(), W(u"Őz")); }, "336"},
      {"ascii of empty", [] { return Apply(CalcAscii, Int64N(), W(u"")); }, "null"},
      {"chr", [] { return Apply(CalcChr, WideN(), I(0x151)); }, "ő"},
      {"chr beyond 16 bits", [] { return Apply(CalcChr, WideN(), I(0x10041)); }, "null"},
      {"length", [] { return Apply(CalcLength, Int64N(), W(u"abc")); }, "3"},
      {"length of 8-bit", [] { return Apply(CalcLength, Int64N(), A("ab")); }, "2"},
      {"upper", [] { return Apply(CalcUpper, WideN(), W(u"abc")); }, "ABC"},
      {"lower", [] { return Apply(CalcLower, AnsiN(), A("AbC")); }, "abc"},
      {"pos", [] { return Apply(CalcPos, Int64N(), W(u"b"), W(u"abc")); }, "2"},
      {"pos absent", [] { return Apply(CalcPos, Int64N(), W(u"x"), W(u"abc")); }, "0"},
      {"pos is exact", [] { return Apply(CalcPos, Int64N(), W(u"B"), W(u"abc")); }, "0"},
      {"scan overlapping", [] { return Apply(CalcScan, Int64N(), W(u"aa"), W(u"aaaa")); }, "3"},
      {"scan empty sub", [] { return Apply(CalcScan, Int64N(), W(u""), W(u"aaaa")); }, "0"},
      {"leftstr", [] { return Apply(CalcLeftStr, WideN(), W(u"abcdef"), I(2)); }, "ab"},
      {"leftstr longer", [] { return Apply(CalcLeftStr, WideN(), W(u"ab"), I(5)); }, "ab"},
      {"leftstr below 1", [] { return Apply(CalcLeftStr, WideN(), W(u"ab"), I(0)); }, ""},
      {"leftstr null count", [] { return Apply(CalcLeftStr, WideN(), W(u"ab"), Null(Int64N())); }, ""},
      {"rightstr", [] { return Apply(CalcRightStr, WideN(), W(u"abcdef"), I(2)); }, "ef"},
      {"rightstr negative", [] { return Apply(CalcRightStr, WideN(), W(u"abc"), I(-1)); }, ""},
      {"rightstr null count", [] { return Apply(CalcRightStr, WideN(), W(u"abc"), Null(Int64N())); }, "null"},
      {"rightstr 8-bit", [] { return Apply(CalcRightStr, AnsiN(), A("x\xf5\xfb"), I(2)); }, "őű"},
      {"fillstr", [] { return Apply(CalcFillStr, WideN(), W(u"ab"), W(u"xy"), I(5)); }, "abxyx"},
      {"fillstr longer text", [] { return Apply(CalcFillStr, WideN(), W(u"abcdef"), W(u"xy"), I(3)); }, "abcdef"},
      {"fillstr empty fill", [] { return Apply(CalcFillStr, WideN(), W(u"ab"), W(u""), I(5)); }, "ab"},
      {"fillstr null fill", [] { return Apply(CalcFillStr, WideN(), W(u"ab"), Null(WideN()), I(5)); }, "null"},
      {"fillstr up to the type", [] { return Apply(CalcFillStr, Str(4, true), W(u"a"), W(u"b"), I(1000000000)); },
       "abbb"},
      {"ntimes", [] { return Apply(CalcNTimes, WideN(), W(u"ab"), I(3)); }, "ababab"},
      {"ntimes 0", [] { return Apply(CalcNTimes, WideN(), W(u"ab"), I(0)); }, ""},
      {"ntimes up to the type", [] { return Apply(CalcNTimes, Str(5, true), W(u"ab"), I(1000000000)); }, "ababa"},
      {"exchange", [] { return Apply(CalcExchange, WideN(), W(u"aaa"), W(u"a"), W(u"ba")); }, "bababa"},
      {"exchange null search", [] { return Apply(CalcExchange, WideN(), W(u"aaa"), Null(WideN()), W(u"b")); },
       "aaa"},
      {"exchange null text", [] { return Apply(CalcExchange, WideN(), Null(WideN()), W(u"a"), W(u"b")); }, "null"},
      {"hexstr", [] { return Apply(CalcHexStr, WideN(), I(255), I(0)); }, "FF"},
      {"hexstr digits", [] { return Apply(CalcHexStr, WideN(), I(255), I(4)); }, "00FF"},
      {"hexstr negative", [] { return Apply(CalcHexStr, WideN(), I(-1), I(0)); }, "FFFFFFFFFFFFFFFF"},
      {"hexstr at most 16", [] { return Apply(CalcHexStr, WideN(), I(1), I(40)); }, "0000000000000001"},
      {"hexstr null digits", [] { return Apply(CalcHexStr, WideN(), I(10), Null(Int64N())); }, "A"},
  });
}

// The start counts from 1, so 2 with length 3 takes bcd from abcdef. Start 0 gives empty text and
// is not moved up to 1, and so does 7, one past the end. A negative length means up to the end, as
// if it were omitted, and a length that is too large is cut to what remains.
TEST(CvxKernelsTest, SubString) {
  RunCases({
      {"middle", [] { return Apply(SubString3, WideN(), W(u"abcdef"), I(2), I(3)); }, "bcd"},
      {"no length", [] { return Apply(SubString2, WideN(), W(u"abcdef"), I(2)); }, "bcdef"},
      {"negative length", [] { return Apply(SubString3, WideN(), W(u"abcdef"), I(2), I(-1)); }, "bcdef"},
      {"beyond the end", [] { return Apply(SubString3, WideN(), W(u"abcdef"), I(5), I(10)); }, "ef"},
      {"start 0", [] { return Apply(SubString3, WideN(), W(u"abcdef"), I(0), I(2)); }, ""},
      {"start after end", [] { return Apply(SubString2, WideN(), W(u"abcdef"), I(7)); }, ""},
      {"8-bit", [] { return Apply(SubString3, AnsiN(), A("\xf5\xfb\xe1"), I(2), I(1)); }, "ű"},
      {"null start", [] { return Apply(SubString2, WideN(), W(u"abc"), Null(Int64N())); }, "null"},
  });
}

// The trim string is a set of characters and not a prefix or suffix: xyz strips the x on both
// sides of xxaxx. An empty set stands for a blank, and blanks inside the text stay. Text made up
// wholly of trimmed characters must end as empty text in each mode.
TEST(CvxKernelsTest, Trim) {
  // In the mixed case the byte 0xF5 has to match the wide ő, so the two kinds must be brought to a
  // common form before comparing.
  RunCases({
      {"trailing all", [] { return Apply(Trim(trmTrailing), WideN(), W(u"aaa"), W(u"a")); }, ""},
      {"leading all", [] { return Apply(Trim(trmLeading), WideN(), W(u"aaa"), W(u"a")); }, ""},
      {"both all", [] { return Apply(Trim(trmBoth), WideN(), W(u"aaa"), W(u"a")); }, ""},
      {"empty text", [] { return Apply(Trim(trmBoth), WideN(), W(u""), W(u"a")); }, ""},
      {"both", [] { return Apply(Trim(trmBoth), WideN(), W(u"xxaxx"), W(u"xyz")); }, "a"},
      {"leading", [] { return Apply(Trim(trmLeading), WideN(), W(u"xxaxx"), W(u"x")); }, "axx"},
      {"trailing", [] { return Apply(Trim(trmTrailing), WideN(), W(u"xxaxx"), W(u"x")); }, "xxa"},
      {"empty trim string is a blank", [] { return Apply(Trim(trmBoth), WideN(), W(u"  a b  "), W(u"")); }, "a b"},
      {"8-bit text, wide trim", [] { return Apply(Trim(trmBoth), AnsiN(), A("\xf5x\xf5"), W(u"ő")); }, "x"},
      {"null trim string", [] { return Apply(Trim(trmBoth), WideN(), W(u"a"), Null(WideN())); }, "null"},
  });
}

// Reads the 8-bit result back as raw bytes instead of through Apply, whose UTF-16 text would not
// show how the value is stored.
TEST(CvxKernelsTest, KernelsKeepTheTextKind) {
  // The blank after \xfb is needed: a, b and c are hex digits, and without it the escape would
  // swallow them.
  TCall Call({A("\xf5\xfb abc"), I(2)});
  TValue R(AnsiN());
  CalcLeftStr(R.V, Call.V(0), Call.V(1), R.Type, Call.T(0), Call.T(1));
  EXPECT_EQ(R.Type->GetAnsiString(R.V), "\xf5\xfb");
}

// Weeks follow the ISO rule: 1 January 2021 is a Friday and still belongs to week 53 of the year
// before, and week 1 starts on Monday the 4th. Weekdays run from 1 for Monday to 7 for Sunday.
TEST(CvxKernelsTest, DatesAndTimes) {
  const TType Int = Int64N();
  // The precision of a time text selects its parts: 9 shows milliseconds, 0 stops at seconds, and
  // 1 or 2 stops at minutes. A null precision acts like 0 for a time, but makes a date with time
  // null.
  RunCases({
      {"year", [&] { return Apply(CalcExtractYear, Int, D(2024, 3, 15)); }, "2024"},
      {"month of a time stamp", [&] { return Apply(CalcExtractMonth, Int, Ts(2020, 11, 2, 8, 0, 0, 0)); }, "11"},
      {"day", [&] { return Apply(CalcExtractDay, Int, D(2024, 3, 15)); }, "15"},
      {"week 53", [&] { return Apply(CalcExtractWeek, Int, D(2021, 1, 1)); }, "53"},
      {"week 1", [&] { return Apply(CalcExtractWeek, Int, D(2021, 1, 4)); }, "1"},
      {"weekday monday", [&] { return Apply(CalcExtractWeekDay, Int, D(2024, 1, 1)); }, "1"},
      {"weekday sunday", [&] { return Apply(CalcExtractWeekDay, Int, D(2024, 1, 7)); }, "7"},
      {"weekday of a time stamp", [&] { return Apply(CalcExtractWeekDay, Int, Ts(2024, 1, 3, 23, 0, 0, 0)); }, "3"},
      {"hour of a time", [&] { return Apply(CalcExtractHour, Int, Tm(13, 45, 30, 250)); }, "13"},
      {"minute", [&] { return Apply(CalcExtractMinute, Int, Ts(2020, 1, 1, 13, 45, 30, 250)); }, "45"},
      {"second", [&] { return Apply(CalcExtractSecond, Int, Ts(2020, 1, 1, 13, 45, 30, 250)); }, "30"},
      {"millisecond", [&] { return Apply(CalcExtractMillisecond, Int, Ts(2020, 1, 1, 13, 45, 30, 250)); }, "250"},
      {"null date", [&] { return Apply(CalcExtractYear, Int, Null(Plain(ctDate, true))); }, "null"},
      {"combine", [] { return Apply(CalcCombineDateTime, Plain(ctDateTime, true), D(2020, 2, 29), Tm(1, 2, 3, 4)); },
       "29.02.2020_01:02:03.004"},
      {"make date", [] { return Apply(CalcMakeDate, Plain(ctDate, true), I(2016), I(2), I(29)); }, "29.02.2016"},
      {"make time", [] { return Apply(CalcMakeTime, Plain(ctTime, true), I(10), I(30), I(0), I(0)); },
       "10:30:00.000"},
      {"make date time",
       [] {
         return Apply(CalcMakeDateTime, Plain(ctDateTime, true), I(2020), I(1), I(2), I(3), I(4), I(5), I(6));
       },
       "02.01.2020_03:04:05.006"},
      {"date str", [] { return Apply(CalcDateStr, Str(40, true), D(2024, 3, 5)); }, "2024-03-05"},
      {"time str precision 9", [] { return Apply(CalcTimeStr, Str(20, true), Tm(8, 5, 3, 7), I(9)); },
       "8:05:03.007"},
      {"time str precision 0", [] { return Apply(CalcTimeStr, Str(20, true), Tm(8, 5, 3, 7), I(0)); }, "8:05:03"},
      {"time str null precision", [] { return Apply(CalcTimeStr, Str(20, true), Tm(8, 5, 3, 7), Null(Int64N())); },
       "8:05:03"},
      {"time str precision 1", [] { return Apply(CalcTimeStr, Str(20, true), Tm(8, 5, 3, 7), I(1)); }, "8:05"},
      {"date time str", [] { return Apply(CalcDateTimeStr, Str(60, true), Ts(2024, 3, 5, 8, 5, 3, 7), I(2)); },
       "2024-03-05 8:05"},
      {"date time str null precision",
       [] { return Apply(CalcDateTimeStr, Str(60, true), Ts(2024, 3, 5, 8, 5, 3, 7), Null(Int64N())); }, "null"},
  });
}

// The expected name comes from DayName and not from a literal, so the test holds whatever language
// the names are in.
TEST(CvxKernelsTest, WeekDayNameIsTheUsersDayName) {
  EXPECT_EQ(Apply(CalcExtractWeekDayName, WideN(), D(2024, 1, 1)),
            DayName(PackedDateToDays(EncodePackedDate(2024, 1, 1))));
  // Without this check the comparison above would also pass if both sides were empty.
  EXPECT_FALSE(Apply(CalcExtractWeekDayName, WideN(), D(2024, 1, 1)).empty());
}

// The message quotes the parts as they were passed, without leading zeros. The year 4294969311 is
// 2^32 + 2015, so plain narrowing to 32 bits would turn it into the valid year 2015; it must be
// clamped to 2147483647 and then rejected. With a bad date and a bad hour together, the date error
// 137 wins; once the day is valid, the time error 140 appears.
TEST(CvxKernelsTest, InvalidDateAndTimeParts) {
  const TType Date = Plain(ctDate, true);
  const TType Time = Plain(ctTime, true);
  const TType Stamp = Plain(ctDateTime, true);
  // Differs from TCase in that Run returns nothing: the text to compare is the error that
  // EngineError reports for the call.
  struct TErrorCase {
    const char* Label;
    std::function<void()> Run;
    const char* Expected;
  };
  const std::vector<TErrorCase> Cases = {
      {"no 29 February", [&] { Apply(CalcMakeDate, Date, I(2015), I(2), I(29)); },
       "137 \"2015-2-29\" is not a valid date"},
      {"month 13", [&] { Apply(CalcMakeDate, Date, I(2015), I(13), I(1)); }, "137 \"2015-13-1\" is not a valid date"},
      {"year 0", [&] { Apply(CalcMakeDate, Date, I(0), I(1), I(1)); }, "137 \"0-1-1\" is not a valid date"},
      {"huge year does not wrap", [&] { Apply(CalcMakeDate, Date, I(4294969311LL), I(1), I(1)); },
       "137 \"2147483647-1-1\" is not a valid date"},
      {"hour 24", [&] { Apply(CalcMakeTime, Time, I(24), I(0), I(0), I(0)); },
       "140 \"24:0:0.0\" is not a valid time"},
      {"millisecond 1000", [&] { Apply(CalcMakeTime, Time, I(1), I(2), I(3), I(1000)); },
       "140 \"1:2:3.1000\" is not a valid time"},
      {"date checked first", [&] { Apply(CalcMakeDateTime, Stamp, I(2015), I(2), I(29), I(25), I(0), I(0), I(0)); },
       "137 \"2015-2-29\" is not a valid date"},
      {"then the time", [&] { Apply(CalcMakeDateTime, Stamp, I(2015), I(2), I(28), I(25), I(0), I(0), I(0)); },
       "140 \"25:0:0.0\" is not a valid time"},
  };
  for (const TErrorCase& C : Cases) {
    SCOPED_TRACE(C.Label);
    EXPECT_EQ(EngineError(C.Run), C.Expected);
  }
}

// The result types are nullable here, so null can show as such. Some rows put the null in a later
// argument (pos, ntimes, combine, make date), because one null part is enough even when the others
// are valid.
TEST(CvxKernelsTest, NullArgumentsGiveNull) {
  const TArgSpec NullText = Null(WideN());
  const TArgSpec NullNumber = Null(FloatN());
  RunCases({
      {"sin", [&] { return Apply(CalcSin, FloatN(), NullNumber); }, "null"},
      {"int", [&] { return Apply(CalcInt, FloatN(), NullNumber); }, "null"},
      {"round", [&] { return Apply(CalcRound, FloatN(), NullNumber, I(2)); }, "null"},
      {"random", [&] { return Apply(CalcRandom, Int64N(), Null(Int64N())); }, "null"},
      {"realval", [&] { return Apply(CalcRealVal, FloatN(), NullText); }, "null"},
      {"digitstr", [&] { return Apply(CalcDigitStr, AnsiN(), NullNumber); }, "null"},
      {"chr", [&] { return Apply(CalcChr, WideN(), Null(Int64N())); }, "null"},
      {"length", [&] { return Apply(CalcLength, Int64N(), NullText); }, "null"},
      {"upper", [&] { return Apply(CalcUpper, WideN(), NullText); }, "null"},
      {"pos", [&] { return Apply(CalcPos, Int64N(), W(u"a"), NullText); }, "null"},
      {"leftstr", [&] { return Apply(CalcLeftStr, WideN(), NullText, I(1)); }, "null"},
      {"ntimes", [&] { return Apply(CalcNTimes, WideN(), W(u"a"), Null(Int64N())); }, "null"},
      {"trim", [&] { return Apply(Trim(trmBoth), WideN(), NullText, W(u" ")); }, "null"},
      {"hexstr", [&] { return Apply(CalcHexStr, WideN(), Null(Int64N()), I(2)); }, "null"},
      {"combine", [&] { return Apply(CalcCombineDateTime, Plain(ctDateTime, true), D(2020, 1, 1), Null(Plain(ctTime, true))); },
       "null"},
      {"make date", [&] { return Apply(CalcMakeDate, Plain(ctDate, true), I(2020), Null(Int64N()), I(1)); }, "null"},
      {"date str", [&] { return Apply(CalcDateStr, Str(40, true), Null(Plain(ctDate, true))); }, "null"},
  });
}

TEST(CvxKernelsTest, CurrentDateAndTime) {
  // The clock is read before and after the call, since midnight may pass between them. The date
  // must then equal one of the two readings, not necessarily the first.
  const int32_t Before = TodayPackedDate();
  TValue Date(Plain(ctDate));
  CalcCurrentDate(Date.V, Date.Type);
  const int32_t After = TodayPackedDate();
  EXPECT_TRUE(Date.Type->GetDate(Date.V) == Before || Date.Type->GetDate(Date.V) == After);

  TValue Time(Plain(ctTime));
  CalcCurrentTime(Time.V, Time.Type);
  // The exact time cannot be predicted, so only the range of a day is checked: from 0 up to, but
  // not including, TicksPerDay.
  EXPECT_GE(Time.Type->GetTime(Time.V), 0);
  EXPECT_LT(Time.Type->GetTime(Time.V), TicksPerDay);

  TValue Stamp(Plain(ctDateTime));
  CalcCurrentTimestamp(Stamp.V, Stamp.Type);
  // After was read before the time stamp was made and Later is read afterwards, so the two bracket
  // it. Keep this order, or a run across midnight could fail.
  const int32_t Later = TodayPackedDate();
  const int32_t StampDate = Stamp.Type->GetTimeStamp(Stamp.V).Date;
  EXPECT_TRUE(StampDate == After || StampDate == Later);
}

// Two successive calls must give different values. They are compared as text, and the format
// itself is not checked.
TEST(CvxKernelsTest, NewGuidsDiffer) {
  TValue A1(Plain(ctGuid)), A2(Plain(ctGuid));
  CalcNewGuid(A1.V, A1.Type);
  CalcNewGuid(A2.V, A2.Type);
  EXPECT_NE(A1.Str(), A2.Str());
}

}  // namespace
