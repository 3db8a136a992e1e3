/*
 * Checks packed dates, day numbers, ticks of 100 nanoseconds, time stamps and their text forms
 * against fixed values. A date is one integer made of bit fields, a time stamp pairs such a date
 * with milliseconds since midnight, and day numbers link both to the platform's own calendars. The
 * text readers return 0 for success and 1 for failure and hand the value back through a reference.
 * The styled formatters depend on shared style settings, so a test that changes them holds a guard
 * object, and later checks rely on its destructor having run.
 */
#include "CvxDateTime.h"

#include <gtest/gtest.h>

#include "engine/foundation/kqUtils.h"
#include "platform/rtl/Unicode.h"

namespace {

// Packs without checking the calendar, so tests can also build dates that do not exist, such as 30
// February 2017.
int32_t Packed(int32_t Y, int32_t M, int32_t D) { return EncodePackedDate(Y, M, D); }

// Restores the start-up styles after a test that changes them.
class StyleGuard {
 public:
  // The earlier styles are not saved. A guard nested in another would leave 3 and 3 behind, not
  // the outer guard's styles.
  StyleGuard(int16_t DateStyle, int16_t TimeStyle) { SetDateTimeStyles(DateStyle, TimeStyle); }
  ~StyleGuard() { SetDateTimeStyles(3, 3); }
};

}  // namespace

TEST(CvxDateTime, PackedDateFields) {
  // The day takes the low five bits, the month the next four and the year the rest: 1032704 + 96 +
  // 9 = 1032809. For 0001-01-01 that is 512 + 32 + 1 = 545.
  EXPECT_EQ(Packed(2017, 3, 9), 2017 << 9 | 3 << 5 | 9);
  EXPECT_EQ(Packed(1, 1, 1), 545);
  EXPECT_EQ(Packed(9999, 12, 31), 5119903);
  int32_t y, m, d;
  DecodePackedDate(Packed(2017, 3, 9), y, m, d);
  EXPECT_EQ((std::tuple{y, m, d}), (std::tuple{2017, 3, 9}));
  DecodePackedDate(0, y, m, d);
  EXPECT_EQ((std::tuple{y, m, d}), (std::tuple{0, 1, 0}));
  EXPECT_EQ(PackedDateYear(Packed(2017, 3, 9)), 2017);
  EXPECT_EQ(PackedDateMonth(Packed(2017, 3, 9)), 3);
  EXPECT_EQ(PackedDateDay(Packed(2017, 3, 9)), 9);
  EXPECT_LT(Packed(2016, 12, 31), Packed(2017, 1, 1));

  // The checked encoder takes years 1 to 9999 and applies the century rule, so 2000 has a 29
  // February and 1900 has not. A refused date gives -1.
  struct Case {
    int32_t Y, M, D;
    bool Valid;
  } cases[] = {{2000, 2, 29, true}, {1900, 2, 29, false}, {2017, 4, 31, false}, {2017, 12, 31, true},
               {0, 1, 1, false},    {10000, 1, 1, false}, {2017, 13, 1, false}, {2017, 1, 0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(EncodePackedDateChecked(c.Y, c.M, c.D), c.Valid ? Packed(c.Y, c.M, c.D) : -1) << c.Y << c.M << c.D;
}

TEST(CvxDateTime, DayNumbers) {
  // Day number 0 is kept for the empty date, so counting starts at 1 with 0000-01-01. Year 0 is a
  // leap year of 366 days, which puts 0001-01-01 at 367.
  EXPECT_EQ(PackedDateToDays(0), 0);
  EXPECT_EQ(DaysToPackedDate(0), 0);
  EXPECT_EQ(PackedDateToDays(Packed(0, 1, 1)), 1);
  EXPECT_EQ(PackedDateToDays(Packed(0, 12, 31)), 366);
  EXPECT_EQ(PackedDateToDays(Packed(1, 1, 1)), 367);
  EXPECT_EQ(DaysToPackedDate(367), Packed(1, 1, 1));
  EXPECT_EQ(DaysToPackedDate(-367), Packed(1, 1, 1));
  EXPECT_EQ(PackedDateToDays(-Packed(1, 1, 1)), 367);
  // The platform's day 1 is 0001-01-01.
  EXPECT_EQ(RtlDaysToDays(1), 367);
  EXPECT_EQ(DaysToRtlDays(367), 1);
  // The platform has no number for days before 0001-01-01. 5 - 366 would be -361, so the result is
  // held at 1.
  EXPECT_EQ(DaysToRtlDays(5), 1);

  // Walks from 0000-01-01 to 9999-12-31 and expects consecutive numbers, so a gap or repeat at a
  // month or year end shows up. The checked encoder refuses year 0, so the leap year 2000 lends it
  // its month lengths. The inner loop ends at the first day the encoder rejects.
  int32_t expected = 1;
  for (int32_t y = 0; y <= 9999; ++y)
    for (int32_t m = 1; m <= 12; ++m)
      for (int32_t d = 1; EncodePackedDateChecked(y == 0 ? 2000 : y, m, d) > 0; ++d, ++expected) {
        int32_t p = Packed(y, m, d);
        ASSERT_EQ(PackedDateToDays(p), expected) << y << "-" << m << "-" << d;
        ASSERT_EQ(DaysToPackedDate(expected), p) << expected;
      }
}

TEST(CvxDateTime, WeekOfYear) {
  // These are ISO 8601 weeks, which start on Monday. Days around New Year can belong to a week of
  // the neighbouring year, as Sunday 2017-01-01 does to week 52 of 2016, and the result does not
  // tell which year is meant.
  struct Case {
    int32_t Y, M, D;
    int Week;
  } cases[] = {{2015, 12, 31, 53}, {2016, 1, 3, 53}, {2016, 1, 4, 1}, {2017, 1, 1, 52},
               {2017, 1, 2, 1},    {2018, 12, 31, 1}, {2020, 6, 15, 25}};
  for (const auto& c : cases) EXPECT_EQ(WeekOfYear(Packed(c.Y, c.M, c.D)), c.Week) << c.Y << c.M << c.D;
  EXPECT_EQ(WeekOfYear(0), 0);
  EXPECT_EQ(WeekOfYear(-5), 0);
}

TEST(CvxDateTime, TimeFieldsAndTicks) {
  EXPECT_EQ(EncodeTimeMsChecked(23, 59, 59, 999), 86'399'999);
  EXPECT_EQ(EncodeTimeMsChecked(24, 0, 0, 0), -1);
  EXPECT_EQ(EncodeTimeMsChecked(1, 60, 0, 0), -1);
  EXPECT_EQ(EncodeTimeMsChecked(1, 0, 0, 1000), -1);
  int32_t h, n, s, ms, rest;
  DecodeTimeMs(EncodeTimeMsChecked(13, 4, 5, 678), h, n, s, ms);
  EXPECT_EQ((std::tuple{h, n, s, ms}), (std::tuple{13, 4, 5, 678}));
  int64_t t = 13 * TicksPerHour + 4 * TicksPerMinute + 5 * TicksPerSecond + 678 * TicksPerMs + 9;
  DecodeTicks(t, h, n, s, ms, rest);
  EXPECT_EQ((std::tuple{h, n, s, ms, rest}), (std::tuple{13, 4, 5, 678, 9}));
  EXPECT_EQ((std::tuple{TicksHour(t), TicksMinute(t), TicksSecond(t), TicksMillisecond(t)}),
            (std::tuple{13, 4, 5, 678}));
  EXPECT_EQ(MsToTicks(5), 50'000);
  EXPECT_EQ(TicksToMs(59'999), 5);
  EXPECT_EQ(MinutesToTicks(150), 90'000'000'000);
  EXPECT_EQ(MinutesToTicks(1.0 / 600'000'000 * 0.6), 1);
  EXPECT_EQ(TicksToMinutes(90'000'000'000 + 300'000'000), 150.5);
  EXPECT_EQ(TicksToWholeMinutes(90'000'000'001), 150);
  EXPECT_EQ(TicksToWholeMinutes(89'999'999'999), 149);
  // The sum wraps round midnight without reporting a change of day: one minute before 00:00 is
  // 23:59, or 1439 times 600,000,000 ticks, and 23:00 plus 90 minutes is 00:30.
  EXPECT_EQ(IncTicksMinutes(-1440, 0), 0);
  EXPECT_EQ(IncTicksMinutes(-1, 0), 863'400'000'000);
  EXPECT_EQ(IncTicksMinutes(90, 23 * TicksPerHour), 30 * TicksPerMinute);
  EXPECT_GE(NowTicks(), 0);
  EXPECT_LT(NowTicks(), TicksPerDay);
  EXPECT_GT(EncodePackedDateChecked(PackedDateYear(TodayPackedDate()), PackedDateMonth(TodayPackedDate()),
                                    PackedDateDay(TodayPackedDate())),
            0);
}

TEST(CvxDateTime, TimeStampArithmetic) {
  TCvxTimeStamp a = MakeTimeStamp(Packed(2017, 1, 1), 0), r;
  IncTimeStampMs(a, -1, r);
  EXPECT_EQ(r, MakeTimeStamp(Packed(2016, 12, 31), 86'399'999));
  IncTimeStampMs(r, 1, r);
  EXPECT_EQ(r, a);
  IncTimeStampMs(a, 3 * int64_t{MsPerDay} + 7, r);
  EXPECT_EQ(r, MakeTimeStamp(Packed(2017, 1, 4), 7));
  EXPECT_EQ(TimeStampDiffMs(r, a), 3 * int64_t{MsPerDay} + 7);
  EXPECT_EQ(TimeStampDiffMs(a, r), -(3 * int64_t{MsPerDay} + 7));

  // Takes a day number, not a packed date: 367 becomes 545. The 9999 ticks below a whole
  // millisecond are dropped.
  EXPECT_EQ(MakeTimeStampFromTicks(367, 5 * TicksPerSecond + 9999), MakeTimeStamp(545, 5000));
  EXPECT_EQ(TicksToTimeStamp(TicksPerHour), MakeTimeStamp(0, 3'600'000));

  TCvxTimeStamp noon = MakeTimeStamp(Packed(1, 1, 1), MsPerDay / 2);
  EXPECT_EQ(TimeStampToFloat(noon), 367.5);
  EXPECT_EQ(FloatToTimeStamp(367.5), noon);
  // A fraction that rounds up to the end of the day is the next day's start.
  EXPECT_EQ(FloatToTimeStamp(367.9999999999), MakeTimeStamp(Packed(1, 1, 2), 0));
}

TEST(CvxDateTime, PlatformConversions) {
  // The platform's date-time 0 is 1899-12-30; negative values count back with
  // the time added to the day.
  EXPECT_EQ(PlatformDateTimeToTimeStamp(0.25), MakeTimeStamp(Packed(1899, 12, 30), MsPerDay / 4));
  // The whole part -1 steps back to 1899-12-29 and the fraction is then added as 06:00, so -1.25
  // is a later moment than -1.0.
  EXPECT_EQ(PlatformDateTimeToTimeStamp(-1.25), MakeTimeStamp(Packed(1899, 12, 29), MsPerDay / 4));
  EXPECT_EQ(PlatformDateTimeToTimeStamp(42736.5), MakeTimeStamp(Packed(2017, 1, 1), MsPerDay / 2));
  EXPECT_EQ(TimeStampToPlatformDateTime(MakeTimeStamp(Packed(2017, 1, 1), MsPerDay / 2)), 42736.5);
  EXPECT_EQ(TimeStampToPlatformDateTime(MakeTimeStamp(Packed(1899, 12, 29), MsPerDay / 4)), -1.25);
  EXPECT_EQ(TimeStampToPlatformDateTime(MakeTimeStamp(0, MsPerDay / 4)), 0.25);

  TTimeStamp rtl = TimeStampToRtlTimeStamp(MakeTimeStamp(Packed(1, 1, 2), 1499));
  EXPECT_EQ(rtl, (TTimeStamp{1499, 2}));
  EXPECT_EQ(RtlTimeStampToTimeStamp(rtl, false), MakeTimeStamp(Packed(1, 1, 2), 1499));
  // With the flag set, milliseconds go to the nearest second: 1499 gives 1000 and 1500 gives 2000.
  // At 86,399,600 the rounding fills the day, so the date moves on and the time becomes 0.
  EXPECT_EQ(RtlTimeStampToTimeStamp(rtl, true), MakeTimeStamp(Packed(1, 1, 2), 1000));
  EXPECT_EQ(RtlTimeStampToTimeStamp({1500, 2}, true), MakeTimeStamp(Packed(1, 1, 2), 2000));
  EXPECT_EQ(RtlTimeStampToTimeStamp({MsPerDay - 400, 2}, true), MakeTimeStamp(Packed(1, 1, 3), 0));
}

TEST(CvxDateTime, StrToPackedDate) {
  // The separator decides the field order: dots mean day, month, year; dashes year, month, day;
  // slashes month, day, year. Two-digit years up to 29 become 20xx and those from 30 become 19xx,
  // while 099 and 0009 are taken as they stand. An empty year after a trailing dot reads as 2000,
  // but without that dot the year is 0.
  struct Case {
    const char16_t* Text;
    int32_t Expected;  // -1: invalid
  } cases[] = {
      {u"29.2.2000", Packed(2000, 2, 29)}, {u"2000-02-29", Packed(2000, 2, 29)}, {u"2/29/2000", Packed(2000, 2, 29)},
      {u"29.2.1900", -1},                  {u"1.2.29", Packed(2029, 2, 1)},      {u"1.2.30", Packed(1930, 2, 1)},
      {u"31.4.2017", -1},                  {u"30.4.2017", Packed(2017, 4, 30)},  {u"1.2.", Packed(2000, 2, 1)},
      {u"1.2", Packed(0, 2, 1)},           {u"17-3-9", Packed(2017, 3, 9)},      {u"0009-03-09", Packed(9, 3, 9)},
      {u"1.2.10000", -1},                  {u"1.2.2017x", -1},                   {u"1.13.2017", -1},
      {u"", -1},                           {u"12/31/99", Packed(1999, 12, 31)},  {u"1.2.099", Packed(99, 2, 1)},
  };
  for (const auto& c : cases) {
    // The starting value 77 proves that a failed call still writes its output, setting it to 0.
    int32_t p = 77;
    EXPECT_EQ(StrToPackedDate(c.Text, p), c.Expected < 0 ? 1 : 0) << Utf16ToUtf8(c.Text);
    EXPECT_EQ(p, c.Expected < 0 ? 0 : c.Expected) << Utf16ToUtf8(c.Text);
  }
}

TEST(CvxDateTime, StrToTime) {
  // The digits after the point count milliseconds and are no decimal fraction, so .5 is 5 ms and
  // .500 is 500 ms. The end of the day is accepted as 24:00:00 but not as 24:00. With AM or PM the
  // hour must be 1 to 12, after exactly one space; 12:30 AM is 00:30.
  struct Case {
    const char16_t* Text;
    int32_t Expected;  // -1: invalid
  } cases[] = {
      {u"13:04:05.678", EncodeTimeMsChecked(13, 4, 5, 678)},
      {u"13:04:05.5", EncodeTimeMsChecked(13, 4, 5, 5)},
      {u"13:04:05.500", EncodeTimeMsChecked(13, 4, 5, 500)},
      {u"7", 7 * 3'600'000},
      {u"7:30", EncodeTimeMsChecked(7, 30, 0, 0)},
      {u"24:00:00", 86'400'000},
      {u"24:00:01", -1},
      {u"24:00", -1},
      {u"23:60", -1},
      {u"1:00:00.1000", -1},
      {u"12:30 AM", 30 * 60'000},
      {u"12:30 PM", EncodeTimeMsChecked(12, 30, 0, 0)},
      {u"1:15:02 pm", EncodeTimeMsChecked(13, 15, 2, 0)},
      {u"11:59 am", EncodeTimeMsChecked(11, 59, 0, 0)},
      {u"13:00 PM", -1},
      {u"0:10 AM", -1},
      {u"1:00  PM", -1},
      {u"1:00 XM", -1},
      {u"1:00x", -1},
  };
  for (const auto& c : cases) {
    int32_t ms = 77;
    int64_t ticks = 77;
    EXPECT_EQ(StrToTimeMs(c.Text, ms), c.Expected < 0 ? 1 : 0) << Utf16ToUtf8(c.Text);
    EXPECT_EQ(StrToTimeTicks(c.Text, ticks), c.Expected < 0 ? 1 : 0);
    if (c.Expected >= 0) {
      EXPECT_EQ(ms, c.Expected) << Utf16ToUtf8(c.Text);
      EXPECT_EQ(ticks, MsToTicks(c.Expected));
    }
  }
}

TEST(CvxDateTime, StrToTimeStamp) {
  // An underscore or a space parts date and time, and a time alone gets the date 0001-01-01. A bad
  // date leaves an empty stamp, but a bad time after a good date keeps that date, so callers must
  // look at the result code first.
  struct Case {
    const char16_t* Text;
    int Result;
    TCvxTimeStamp Expected;
  } cases[] = {
      {u"2017-03-09_13:04:05.678", 0, {Packed(2017, 3, 9), EncodeTimeMsChecked(13, 4, 5, 678)}},
      {u"9.3.2017 13:04", 0, {Packed(2017, 3, 9), EncodeTimeMsChecked(13, 4, 0, 0)}},
      {u"3/9/2017 1:04 PM", 0, {Packed(2017, 3, 9), EncodeTimeMsChecked(13, 4, 0, 0)}},
      {u"2017-03-09", 0, {Packed(2017, 3, 9), 0}},
      {u"2017-03-09_", 0, {Packed(2017, 3, 9), 0}},
      {u"13:04", 0, {Packed(1, 1, 1), EncodeTimeMsChecked(13, 4, 0, 0)}},
      // The end of a day is stored as the start of the next.
      {u"2017-03-09 24:00:00", 0, {Packed(2017, 3, 10), 0}},
      {u"_2017-03-09", 1, {}},
      {u" 13:04", 1, {}},
      {u"2017-02-30 13:04", 1, {}},
      {u"2017-03-09 25:00", 1, {Packed(2017, 3, 9), 0}},
  };
  for (const auto& c : cases) {
    TCvxTimeStamp a{7, 7};
    EXPECT_EQ(StrToTimeStamp(c.Text, a), c.Result) << Utf16ToUtf8(c.Text);
    EXPECT_EQ(a, c.Expected) << Utf16ToUtf8(c.Text);
  }
}

TEST(CvxDateTime, FixedFormats) {
  EXPECT_EQ(PackedDateToDMY(Packed(2017, 3, 9)), u"09.03.2017");
  EXPECT_EQ(PackedDateToDMY(Packed(9, 3, 9)), u"09.03.0009");
  EXPECT_EQ(PackedDateToDMY(0), u"");
  int64_t t = MsToTicks(EncodeTimeMsChecked(7, 4, 5, 6));
  // The precision sets how many parts are shown, from 1 for hours to 4 for milliseconds. 7 acts
  // like 4, while 0 or a negative time gives an empty text.
  EXPECT_EQ(FormatTicks(1, t), u"07");
  EXPECT_EQ(FormatTicks(2, t), u"07:04");
  EXPECT_EQ(FormatTicks(3, t), u"07:04:05");
  EXPECT_EQ(FormatTicks(4, t), u"07:04:05.006");
  EXPECT_EQ(FormatTicks(7, t), u"07:04:05.006");
  EXPECT_EQ(FormatTicks(0, t), u"");
  EXPECT_EQ(FormatTicks(3, -1), u"");
  TCvxTimeStamp a = MakeTimeStamp(Packed(2017, 3, 9), EncodeTimeMsChecked(7, 4, 5, 6));
  EXPECT_EQ(FormatTimeStampFixed(a, 4), u"09.03.2017_07:04:05.006");
  EXPECT_EQ(FormatTimeStampFixed(MakeTimeStamp(0, 60'000), 2), u"00:01");
}

TEST(CvxDateTime, StyledFormats) {
  int32_t p = Packed(2017, 3, 9);
  int32_t morning = EncodeTimeMsChecked(7, 4, 5, 6);
  int32_t evening = EncodeTimeMsChecked(19, 4, 5, 6);
  struct Case {
    int16_t Style;
    const char16_t* Date;
    const char16_t* Times[4];
    const char16_t* Evening;
    const char16_t* Stamp;
  } cases[] = {
      {0, u"09.03.2017", {u"07", u"07:04", u"07:04:05", u"07:04:05.006"}, u"19:04", u"09.03.2017_07:04"},
      {1, u"9.03.17", {u"7", u"7:04", u"7:04:05", u"7:04:05,006"}, u"19:04", u"9.03.17 7:04"},
      {2, u"3/9/17", {u"7 am", u"7:04 am", u"7:04:05 am", u"7:04:05.006 am"}, u"7:04 pm", u"3/9/17 7:04 am"},
      {3, u"2017-03-09", {u"7", u"7:04", u"7:04:05", u"7:04:05.006"}, u"19:04", u"2017-03-09 7:04"},
  };
  for (const auto& c : cases) {
    StyleGuard styles(c.Style, c.Style);
    EXPECT_EQ(FormatPackedDate(p), c.Date) << c.Style;
    for (int precision = 1; precision <= 4; ++precision)
      EXPECT_EQ(FormatTimeMs(morning, precision), c.Times[precision - 1]) << c.Style << precision;
    EXPECT_EQ(FormatTimeMs(evening, 2), c.Evening) << c.Style;
    EXPECT_EQ(FormatTimeStamp(MakeTimeStamp(p, morning), 2), c.Stamp) << c.Style;
    // An empty date gives an empty text here, whereas FormatTimeStampFixed would still show the
    // time.
    EXPECT_EQ(FormatTimeStamp(MakeTimeStamp(0, morning), 2), u"");
    EXPECT_EQ(FormatPackedDate(Packed(2017, 2, 30)), u"");
    // Whatever the style, its text reads back.
    int32_t back;
    // The two-digit year 17 survives because it reads as 2017; a year outside 1930 to 2029 would
    // not come back from styles 1 and 2.
    EXPECT_EQ(StrToPackedDate(FormatPackedDate(p), back), 0);
    EXPECT_EQ(back, p);
  }
  {
    StyleGuard styles(2, 2);
    EXPECT_EQ(FormatTimeMs(EncodeTimeMsChecked(0, 30, 0, 0), 2), u"12:30 am");
    EXPECT_EQ(FormatTimeMs(EncodeTimeMsChecked(12, 30, 0, 0), 2), u"12:30 pm");
  }
  {
    StyleGuard styles(0, 3);
    EXPECT_EQ(FormatTimeStamp(MakeTimeStamp(p, morning), 3), u"09.03.2017 7:04:05");
  }
  // Passes only if the guards above have left their scope and put style 3 back.
  EXPECT_EQ(FormatPackedDate(p), u"2017-03-09");
}

TEST(CvxDateTime, CompareTimeStamps) {
  int32_t p = Packed(2017, 3, 9);
  struct Case {
    TCvxTimeStamp A, B;
    int Expected;
  } cases[] = {
      {{p, 5}, {p, 5}, 0},           {{p, 4}, {p, 5}, -1},     {{p, 86'399'999}, {p + 1, 0}, -1},
      {{p + 1, 0}, {p, 86'399'999}, 1}, {{0, 0}, {p, 0}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareTimeStamps(c.A, c.B), c.Expected) << c.A.Date << " " << c.A.Time;
  // A time must lie between 0 and 86,399,999. The values just outside are tried in both arguments,
  // as either one must be refused.
  for (int32_t bad : {-1, MsPerDay}) {
    try {
      CompareTimeStamps({p, 0}, {p, bad});
      FAIL() << bad;
    } catch (const EkqPreconditionFailed& e) {
      EXPECT_EQ(e.Message(), u"Invalid time stamp in CompareTimeStamps");
    }
    EXPECT_THROW(CompareTimeStamps({p, bad}, {p, 0}), EkqPreconditionFailed);
  }
}

TEST(CvxDateTime, DayNames) {
  // 0000-01-01 is a Saturday; the regional names count from Sunday = 1.
  EXPECT_EQ(DayName(1), SystemLongDayName(7));
  EXPECT_EQ(DayName(2), SystemLongDayName(1));
  // The day number fixes the weekday: 2017-03-09 is day 736763, and (736763 + 5) mod 7 + 1 = 5, a
  // Thursday. Day 1 gives 7 in the same way.
  EXPECT_EQ(DayName(PackedDateToDays(Packed(2017, 3, 9))), SystemLongDayName(5));
  EXPECT_FALSE(DayName(PackedDateToDays(Packed(2017, 3, 9))).empty());
}

TEST(CvxDateTime, Pictures) {
  TCvxTimeStamp a = MakeTimeStamp(Packed(2017, 3, 9), EncodeTimeMsChecked(19, 4, 5, 6));
  TCvxTimeStamp midnight = MakeTimeStamp(Packed(2017, 3, 9), 0);
  // The letters mm mean minutes after an hour field and months elsewhere. An am/pm marker switches
  // the hours to the 12-hour clock and is written in lower case. Text in single or double quotes
  // is copied without them.
  struct Case {
    const char16_t* Picture;
    TCvxTimeStamp Stamp;
    std::u16string Expected;
  } cases[] = {
      {u"dd.mm.yyyy", a, u"09.03.2017"},
      {u"d/m/yy", a, u"9/3/17"},
      {u"yyyy-mm-dd", a, u"2017-03-09"},
      {u"hh:nn:ss", a, u"19:04:05"},
      {u"h:nn:ss.zzz", a, u"19:04:05.006"},
      {u"h:n:s.z", a, u"19:4:5.6"},
      {u"hh:mm", a, u"19:04"},
      {u"hh:nn ampm", a, u"07:04 pm"},
      {u"h:nn AM/PM", a, u"7:04 pm"},
      {u"h:nn a/p", midnight, u"12:00 a"},
      {u"yyyy\"y.\" m\"m\"", a, u"2017y. 3m"},
      {u"'at' hh", a, u"at 19"},
      {u"dddd", a, DayName(PackedDateToDays(Packed(2017, 3, 9)))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatDateTimePicture(c.Picture, c.Stamp), c.Expected) << Utf16ToUtf8(c.Picture);

  // The regional style applies the user's pictures.
  StyleGuard styles(-1, -1);
  // Style -1 hands the work to the regional pictures; for times, precision 2 takes the short
  // picture and precision 4 the long one.
  EXPECT_EQ(FormatPackedDate(a.Date), FormatDateTimePicture(SystemShortDateFormat(), MakeTimeStamp(a.Date, 0)));
  EXPECT_EQ(FormatTimeMs(a.Time, 2), FormatDateTimePicture(SystemShortTimeFormat(), MakeTimeStamp(0, a.Time)));
  EXPECT_EQ(FormatTimeMs(a.Time, 4), FormatDateTimePicture(SystemLongTimeFormat(), MakeTimeStamp(0, a.Time)));
  EXPECT_FALSE(FormatPackedDate(a.Date).empty());
}
