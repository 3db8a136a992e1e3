// The engine's dates, times and time stamps: packed dates, day numbers
// (1 = 0000-01-01, proleptic Gregorian, year 0 a leap year), times of day in
// milliseconds and in 100-ns ticks, their arithmetic, parsing and formatting.
// Pure functions except the two process-wide styles, set once at start-up
// and read afterwards from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// A date and a time of day as stored in DateTime fields.
struct TCvxTimeStamp {
  int32_t Date = 0;  // packed date
  int32_t Time = 0;  // milliseconds of the day
  friend bool operator==(const TCvxTimeStamp&, const TCvxTimeStamp&) = default;
};

// The platform's date-time: days since 1899-12-30, the fraction the time of day.
using TDateTime = double;
// The platform's time-stamp record: day count with 1 = 0001-01-01.
struct TTimeStamp {
  int32_t Time = 0;  // milliseconds of the day
  int32_t Date = 0;
  friend bool operator==(const TTimeStamp&, const TTimeStamp&) = default;
};

constexpr int64_t TicksPerMs = 10'000;
constexpr int64_t TicksPerSecond = 10'000'000;
constexpr int64_t TicksPerMinute = 600'000'000;
constexpr int64_t TicksPerHour = 36'000'000'000;
constexpr int64_t TicksPerDay = 864'000'000'000;
constexpr int32_t MsPerDay = 86'400'000;

// Packed dates: year << 9 | month << 5 | day; 0 is the empty date.
int32_t EncodePackedDate(int32_t Y, int32_t M, int32_t D);
// -1 unless 1 <= Y <= 9999, 1 <= M <= 12 and D is a day of that month.
int32_t EncodePackedDateChecked(int32_t Y, int32_t M, int32_t D);
void DecodePackedDate(int32_t P, int32_t& Y, int32_t& M, int32_t& D);
int32_t PackedDateYear(int32_t P);
int32_t PackedDateMonth(int32_t P);
int32_t PackedDateDay(int32_t P);
// Day number of a packed date and back; 0 stays 0, negative inputs count by
// their absolute value.
int32_t PackedDateToDays(int32_t P);
int32_t DaysToPackedDate(int32_t N);
// Between engine day numbers and the platform's day count (at least 1).
int32_t RtlDaysToDays(int32_t N);
int32_t DaysToRtlDays(int32_t N);
int32_t TodayPackedDate();
// ISO 8601 week number; 0 for P <= 0.
int WeekOfYear(int32_t P);
// The user's long name of the weekday of engine day N.
std::u16string DayName(int32_t N);

// Times of day. -1 unless H 0..23, N and S 0..59, Ms 0..999.
int32_t EncodeTimeMsChecked(int32_t H, int32_t N, int32_t S, int32_t Ms);
void DecodeTimeMs(int32_t T, int32_t& H, int32_t& N, int32_t& S, int32_t& Ms);
// Rest: the remaining 100-ns units, 0..9999.
void DecodeTicks(int64_t T, int32_t& H, int32_t& N, int32_t& S, int32_t& Ms, int32_t& Rest);
int32_t TicksHour(int64_t T);
int32_t TicksMinute(int64_t T);
int32_t TicksSecond(int64_t T);
int32_t TicksMillisecond(int64_t T);
int64_t MsToTicks(int32_t Ms);
int32_t TicksToMs(int64_t T);
// Rounds to the nearest tick.
int64_t MinutesToTicks(double X);
double TicksToMinutes(int64_t T);
int32_t TicksToWholeMinutes(int64_t T);
// T plus X minutes, rounded to a tick and wrapped into one day.
int64_t IncTicksMinutes(double X, int64_t T);
int64_t NowTicks();

// Time stamps.
TCvxTimeStamp MakeTimeStamp(int32_t P, int32_t Ms);
// From a day number and a time of day in ticks.
TCvxTimeStamp MakeTimeStampFromTicks(int32_t N, int64_t T);
TCvxTimeStamp TicksToTimeStamp(int64_t T);
// -1, 0 or 1 by date, then time. Raises EkqPreconditionFailed for a time
// outside the day.
int CompareTimeStamps(const TCvxTimeStamp& A, const TCvxTimeStamp& B);
// A plus Delta milliseconds, carrying whole days into the date.
void IncTimeStampMs(const TCvxTimeStamp& A, int64_t Delta, TCvxTimeStamp& R);
int64_t TimeStampDiffMs(const TCvxTimeStamp& A, const TCvxTimeStamp& B);
// Day number plus the fraction of the day, and back.
double TimeStampToFloat(const TCvxTimeStamp& A);
// Both raise std::range_error for a value outside the dates they can hold
// (NaN included): values read from files may be anything.
TCvxTimeStamp FloatToTimeStamp(double X);
TCvxTimeStamp PlatformDateTimeToTimeStamp(TDateTime X);
TDateTime TimeStampToPlatformDateTime(const TCvxTimeStamp& A);
TTimeStamp TimeStampToRtlTimeStamp(const TCvxTimeStamp& A);
// RoundToSeconds rounds the milliseconds to whole seconds.
TCvxTimeStamp RtlTimeStampToTimeStamp(const TTimeStamp& R, bool RoundToSeconds);

// Styles of the text forms, process-wide: 0, 1, 2, 3 or -1 (the user's
// regional formats); both are 3 after start-up.
//   date: 0 dd.mm.yyyy, 1 d.mm.yy, 2 m/d/yy, 3 yyyy-mm-dd
//   time: 0 hh:nn:ss.zzz, 1 h:nn:ss,zzz, 2 h:nn:ss.zzz am/pm, 3 h:nn:ss.zzz
//         (cut after hours, minutes or seconds by precision 1, 2 or 3)
void SetDateTimeStyles(int16_t DateStyle, int16_t TimeStyle);

// Parsers answer 0 on success and 1 on error. A date is accepted in each of
// the forms d.m.y, y-m-d and m/d/y whatever the date style; P is 0 after an
// error.
int StrToPackedDate(std::u16string_view S, int32_t& P);
// h[:n[:s[.fraction]]], optionally followed by " AM" or " PM"; the fraction
// counts milliseconds; "24:00:00" is the end of the day. T is 0 after an error.
int StrToTimeMs(std::u16string_view S, int32_t& T);
int StrToTimeTicks(std::u16string_view S, int64_t& T);
// A date, then '_' or a blank and a time; a date alone or a time alone (on
// 0001-01-01) is accepted too.
int StrToTimeStamp(std::u16string_view S, TCvxTimeStamp& A);

// Formatters answer empty text for impossible values.
std::u16string FormatPackedDate(int32_t P);
// dd.mm.yyyy whatever the style; empty for year 0.
std::u16string PackedDateToDMY(int32_t P);
// Precision 1 hours, 2 minutes, 3 seconds, 4 milliseconds.
std::u16string FormatTimeMs(int32_t T, int Precision);
// hh, hh:nn, hh:nn:ss or hh:nn:ss.zzz whatever the style.
std::u16string FormatTicks(int Precision, int64_t T);
std::u16string FormatTimeStamp(const TCvxTimeStamp& A, int Precision);
// dd.mm.yyyy_hh:nn:ss.zzz (cut by precision) whatever the style.
std::u16string FormatTimeStampFixed(const TCvxTimeStamp& A, int Precision);
// The platform's date-time picture (d dd ddd m mm yy yyyy h hh n nn s ss z zzz
// am/pm ampm a/p, quoted literals; an m after an hour is the minute) applied to
// A; the form of the regional style -1.
std::u16string FormatDateTimePicture(std::u16string_view Picture, const TCvxTimeStamp& A);
