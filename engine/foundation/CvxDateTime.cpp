/*
 * Converts calendar dates and times of day between a packed integer date, a running day number,
 * milliseconds or ticks, the platform's date-time values and text. The day number is the hub:
 * arithmetic, weekdays and platform conversions turn a packed date into days, work there and turn
 * the result back. Packed date 0 and day number 0 both stand for no date and map to each other.
 * Parsers return 0 for success and 1 for failure, while the checked encoders return -1. The text
 * output follows two process-wide style settings, except in the functions with a fixed layout.
 */
#include "CvxDateTime.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <stdexcept>

#include "engine/foundation/kqUtils.h"
#include "platform/rtl/Unicode.h"

namespace {

// Read by the formatters on whatever thread calls them, hence atomic. The initial 3 has no case of
// its own and takes the default branches: dates like 2024-03-15 and hours without a leading zero.
std::atomic<int16_t> GDateStyle{3};
std::atomic<int16_t> GTimeStyle{3};

constexpr int32_t MonthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool IsLeapYear(int64_t Y) { return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0; }

// M indexes the table, so it must be 1 to 12 before the call.
int32_t MonthLength(int64_t Y, int32_t M) { return M == 2 && IsLeapYear(Y) ? 29 : MonthLengths[M - 1]; }

int64_t YearLength(int64_t Y) { return IsLeapYear(Y) ? 366 : 365; }

// Leap years in 0 .. Y-1 (year 0 is one).
int64_t LeapDaysBefore(int64_t Y) {
  if (Y <= 0) return 0;
  int64_t last = Y - 1;
  // The final 1 counts year 0. For Y = 5 this gives 4 / 4 - 0 + 0 + 1 = 2, the years 0 and 4.
  return last / 4 - last / 100 + last / 400 + 1;
}

// C++ division truncates toward zero; this rounds down, so that times before midnight borrow a
// whole day. FloorDiv(-1, 7) is -1 and FloorMod(-1, 7) is 6.
int64_t FloorDiv(int64_t A, int64_t B) { return A / B - ((A % B != 0) && ((A < 0) != (B < 0))); }
int64_t FloorMod(int64_t A, int64_t B) { return A - FloorDiv(A, B) * B; }

// Widened before the negation, because the smallest int32 has no positive counterpart in 32 bits.
int64_t Abs64(int32_t V) { return V < 0 ? -int64_t{V} : int64_t{V}; }

// Days from 0001-01-01 (platform day 1) to 1899-12-30 (platform date-time 0).
constexpr int32_t DateTimeDelta = 693594;

// ---- text output ----

std::u16string Digits(int64_t V, int Width) {
  std::u16string s;
  bool negative = V < 0;
  // Negating in unsigned arithmetic also gives the magnitude of the smallest int64, where a signed
  // negation would overflow.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(V) : static_cast<uint64_t>(V);
  do {
    s.insert(s.begin(), static_cast<char16_t>(u'0' + u % 10));
    u /= 10;
  } while (u);
  while (static_cast<int>(s.size()) < Width) s.insert(s.begin(), u'0');
  // The sign is added after the padding and does not count toward Width: Digits(-5, 2) is "-05".
  if (negative) s.insert(s.begin(), u'-');
  return s;
}

struct TTimeParts {
  int32_t H, N, S, Ms;
};

TTimeParts SplitMs(int32_t T) {
  TTimeParts p;
  DecodeTimeMs(T, p.H, p.N, p.S, p.Ms);
  return p;
}

// hh:nn:ss.zzz cut by precision; HourWidth 1 drops the hour's leading zero.
std::u16string TimeText(const TTimeParts& p, int Precision, int HourWidth, char16_t MsSeparator) {
  std::u16string s = Digits(p.H, HourWidth);
  if (Precision >= 2) s += u':' + Digits(p.N, 2);
  if (Precision >= 3) s += u':' + Digits(p.S, 2);
  if (Precision >= 4) s += MsSeparator + Digits(p.Ms, 3);
  return s;
}

// Hours 0 and 12 both show as 12: 00:30 is "12:30 am" and 12:30 is "12:30 pm". The half of the day
// is taken before the hour is reduced.
std::u16string TimeText12(TTimeParts p, int Precision) {
  bool pm = p.H >= 12;
  p.H %= 12;
  if (p.H == 0) p.H = 12;
  return TimeText(p, Precision, 1, u'.') + (pm ? u" pm" : u" am");
}

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Only S is lowered, so Prefix must be given in lower case.
bool StartsWithNoCase(std::u16string_view S, std::u16string_view Prefix) {
  if (S.size() < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); ++i)
    if (AsciiLower(S[i]) != Prefix[i]) return false;
  return true;
}

bool HasMeridiem(std::u16string_view Picture) {
  for (size_t i = 0; i < Picture.size(); ++i)
    if (StartsWithNoCase(Picture.substr(i), u"am/pm") || StartsWithNoCase(Picture.substr(i), u"ampm") ||
        StartsWithNoCase(Picture.substr(i), u"a/p"))
      return true;
  return false;
}

// The length of the run of letter c (any case) at I.
size_t RunLength(std::u16string_view S, size_t I) {
  size_t n = 1;
  while (I + n < S.size() && AsciiLower(S[I + n]) == AsciiLower(S[I])) ++n;
  return n;
}

// ---- text input ----

struct TReader {
  std::u16string_view S;
  size_t Pos = 0;

  bool AtEnd() const { return Pos >= S.size(); }

  // The optional separator must be present (else the number is 0 and nothing
  // is consumed); digits are taken while the value is at most 9999.
  int32_t Number(char16_t Separator, bool& HasSeparator, int& DigitCount) {
    HasSeparator = true;
    DigitCount = 0;
    if (Separator) {
      if (AtEnd() || S[Pos] != Separator) {
        HasSeparator = false;
        return 0;
      }
      ++Pos;
    }
    int32_t value = 0;
    // The bound is tested before a digit is taken, so a fifth digit can still enter and the value
    // stays below 100000. That keeps the int32 from overflowing and leaves an overlong number to
    // fail the caller's range check or end-of-text test.
    while (!AtEnd() && S[Pos] >= u'0' && S[Pos] <= u'9' && value <= 9999) {
      value = value * 10 + (S[Pos++] - u'0');
      ++DigitCount;
    }
    return value;
  }

  int32_t Number(char16_t Separator) {
    bool has;
    int count;
    return Number(Separator, has, count);
  }
};

// The month test must come first, as MonthLength uses the month as an index.
bool IsValidDay(int32_t Y, int32_t M, int32_t D) { return M >= 1 && M <= 12 && D >= 1 && D <= MonthLength(Y, M); }

// Two-digit years fall in 1930 to 2029: 29 becomes 2029 and 30 becomes 1930.
int32_t WindowedYear(int32_t Y) { return Y < 30 ? 2000 + Y : 1900 + Y; }


// " AM" or " PM" (any case): 1 for PM, 0 for AM, -1 for anything else.
int MeridiemSuffix(std::u16string_view Rest) {
  if (Rest.size() != 3 || Rest[0] != u' ' || AsciiUpper(Rest[2]) != u'M') return -1;
  char16_t c = AsciiUpper(Rest[1]);
  return c == u'P' ? 1 : c == u'A' ? 0 : -1;
}

}  // namespace

// ---- packed dates and day numbers ----

int32_t EncodePackedDate(int32_t Y, int32_t M, int32_t D) {
  // The day takes bits 0 to 4, the month bits 5 to 8 and the year the bits above. 2024-03-15 is
  // 2024 * 512 + 3 * 32 + 15 = 1036399. With the year on top, packed dates sort as plain integers,
  // which CompareTimeStamps relies on.
  return static_cast<int32_t>(static_cast<uint32_t>(Y) << 9 | static_cast<uint32_t>(M) << 5 | static_cast<uint32_t>(D));
}

// Returns -1 unless the year is 1 to 9999 and the day exists in that month, leap years included.
int32_t EncodePackedDateChecked(int32_t Y, int32_t M, int32_t D) {
  if (Y < 1 || Y > 9999 || !IsValidDay(Y, M, D)) return -1;
  return EncodePackedDate(Y, M, D);
}

void DecodePackedDate(int32_t P, int32_t& Y, int32_t& M, int32_t& D) {
  // No date decodes to year 0 and day 0, but month 1, so the month is still a valid table index.
  // Formatters recognise it by the year.
  if (P == 0) {
    Y = 0;
    M = 1;
    D = 0;
    return;
  }
  Y = PackedDateYear(P);
  M = PackedDateMonth(P);
  D = PackedDateDay(P);
}

int32_t PackedDateYear(int32_t P) { return P >> 9; }
int32_t PackedDateMonth(int32_t P) { return (P >> 5) & 15; }
int32_t PackedDateDay(int32_t P) { return P & 31; }

// Day 1 is January 1 of year 0, which makes 0001-01-01 day 367. The sign of P is ignored.
// 2024-03-15 gives 365 * 2024 + 491 leap days + 15, plus 31 and 29 for the months before, so
// 739326.
int32_t PackedDateToDays(int32_t P) {
  if (P == 0) return 0;
  int64_t packed = Abs64(P);
  int64_t y = packed >> 9;
  int32_t m = static_cast<int32_t>((packed >> 5) & 15);
  int64_t days = 365 * y + LeapDaysBefore(y) + (packed & 31);
  // The month field has four bits and can hold up to 15; the second bound keeps the table index in
  // range for such a value.
  for (int32_t i = 1; i < m && i <= 12; ++i) days += MonthLength(y, i);
  return static_cast<int32_t>(days);
}

int32_t DaysToPackedDate(int32_t N) {
  // Without this exit the loop below would step back into the year before year 0, and no date
  // would not survive a round trip.
  if (N == 0) return 0;
  int64_t n = Abs64(N);
  // Dividing by 365 ignores leap days, so the year can come out too high but not too low. Day
  // 739326 starts at year 2025 with rest 201 - 492 = -291; adding the 366 days of 2024 gives day
  // 75 of 2024, and taking off 31 and 29 leaves March 15.
  int64_t y = n / 365;
  int64_t rest = n % 365 - LeapDaysBefore(y);
  while (rest <= 0) rest += YearLength(--y);
  int32_t m = 1;
  while (m < 12 && MonthLength(y, m) < rest) rest -= MonthLength(y, m++);
  return static_cast<int32_t>(y << 9 | int64_t{m} << 5 | rest);
}

// The platform counts from 0001-01-01 as day 1, while the day numbers here also include the 366
// days of year 0.
int32_t RtlDaysToDays(int32_t N) { return N + 366; }
// Day numbers before 0001-01-01, including 0 for no date, are raised to platform day 1.
int32_t DaysToRtlDays(int32_t N) { return N - 366 < 1 ? 1 : N - 366; }

namespace {

std::tm LocalNow(std::chrono::system_clock::time_point& Now) {
  Now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(Now);
  std::tm local{};
  // The reentrant form fills the caller's own structure, where localtime would share one static
  // buffer between threads.
  localtime_r(&t, &local);
  return local;
}

}  // namespace

int32_t TodayPackedDate() {
  std::chrono::system_clock::time_point now;
  std::tm local = LocalNow(now);
  return EncodePackedDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Weeks start on Monday and belong to the year that holds their Thursday; January 4 is in week 1.
// For Friday 2021-01-01 the Thursday is 2020-12-31, 364 days after the first Thursday 2020-01-02,
// so the result is 53. No date gives 0.
int WeekOfYear(int32_t P) {
  if (P <= 0) return 0;
  // Day 367, 0001-01-01, is a Monday, and 367 + 4 is a multiple of 7. The remainder is thus the
  // number of days since Monday.
  auto thursday = [](int64_t d) { return d - FloorMod(d + 4, 7) + 3; };
  int64_t w = thursday(PackedDateToDays(P));
  int32_t year = PackedDateYear(DaysToPackedDate(static_cast<int32_t>(w)));
  int64_t first = thursday(PackedDateToDays(EncodePackedDate(year, 1, 4)));
  return static_cast<int>((w - first) / 7 + 1);
}

// SystemLongDayName is given 1 for Sunday to 7 for Saturday: day 367, a Monday, gives 372 mod 7 +
// 1 = 2.
std::u16string DayName(int32_t N) { return SystemLongDayName(static_cast<int>(FloorMod(int64_t{N} + 5, 7)) + 1); }

// ---- times of day ----

int32_t EncodeTimeMsChecked(int32_t H, int32_t N, int32_t S, int32_t Ms) {
  if (H < 0 || H > 23 || N < 0 || N > 59 || S < 0 || S > 59 || Ms < 0 || Ms > 999) return -1;
  return ((H * 60 + N) * 60 + S) * 1000 + Ms;
}

void DecodeTimeMs(int32_t T, int32_t& H, int32_t& N, int32_t& S, int32_t& Ms) {
  // The hour is not reduced modulo 24, so a full day of milliseconds decodes as hour 24.
  H = T / 3'600'000;
  N = T / 60'000 % 60;
  S = T / 1000 % 60;
  Ms = T % 1000;
}

void DecodeTicks(int64_t T, int32_t& H, int32_t& N, int32_t& S, int32_t& Ms, int32_t& Rest) {
  H = TicksHour(T);
  N = TicksMinute(T);
  S = TicksSecond(T);
  Ms = TicksMillisecond(T);
  Rest = static_cast<int32_t>(T % TicksPerMs);
}

int32_t TicksHour(int64_t T) { return static_cast<int32_t>(T / TicksPerHour); }
int32_t TicksMinute(int64_t T) { return static_cast<int32_t>(T / TicksPerMinute % 60); }
int32_t TicksSecond(int64_t T) { return static_cast<int32_t>(T / TicksPerSecond % 60); }
int32_t TicksMillisecond(int64_t T) { return static_cast<int32_t>(T / TicksPerMs % 1000); }

int64_t MsToTicks(int32_t Ms) { return int64_t{Ms} * TicksPerMs; }
int32_t TicksToMs(int64_t T) { return static_cast<int32_t>(T / TicksPerMs); }

int64_t MinutesToTicks(double X) { return std::llround(X * static_cast<double>(TicksPerMinute)); }
double TicksToMinutes(int64_t T) { return static_cast<double>(T) / static_cast<double>(TicksPerMinute); }
int32_t TicksToWholeMinutes(int64_t T) { return static_cast<int32_t>(T / TicksPerMinute); }

// The result wraps around midnight in both directions: 23:50 plus 20 minutes is 00:10, and 00:10
// minus 20 minutes is 23:50.
int64_t IncTicksMinutes(double X, int64_t T) { return FloorMod(T + MinutesToTicks(X), TicksPerDay); }

int64_t NowTicks() {
  std::chrono::system_clock::time_point now;
  std::tm local = LocalNow(now);
  auto sinceEpoch = now.time_since_epoch();
  // The fraction comes from the same clock reading as the local fields, so both describe one
  // instant. Nanoseconds are then rounded to ticks of 100 ns.
  int64_t fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         sinceEpoch - std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch))
                         .count();
  return (int64_t{local.tm_hour} * 3600 + local.tm_min * 60 + local.tm_sec) * TicksPerSecond + (fraction + 50) / 100;
}

// ---- time stamps ----

TCvxTimeStamp MakeTimeStamp(int32_t P, int32_t Ms) { return {P, Ms}; }

TCvxTimeStamp MakeTimeStampFromTicks(int32_t N, int64_t T) { return {DaysToPackedDate(N), TicksToMs(T)}; }

TCvxTimeStamp TicksToTimeStamp(int64_t T) { return {0, TicksToMs(T)}; }

int CompareTimeStamps(const TCvxTimeStamp& A, const TCvxTimeStamp& B) {
  auto inDay = [](int32_t T) { return T >= 0 && T < MsPerDay; };
  // Comparing field by field is right only while both times lie inside their day. A time of
  // 24:00:00 would sort before the equal start of the next day.
  CheckPrecondition(inDay(A.Time) && inDay(B.Time), u"Invalid time stamp in CompareTimeStamps");
  if (A.Date != B.Date) return A.Date < B.Date ? -1 : 1;
  if (A.Time != B.Time) return A.Time < B.Time ? -1 : 1;
  return 0;
}

// R may be the same object as A, because each field of A is read before that field of R is
// written. A negative Delta borrows days: 00:00:01 minus 2000 ms has a total of -1000, giving day
// -1 and the time 23:59:59.
void IncTimeStampMs(const TCvxTimeStamp& A, int64_t Delta, TCvxTimeStamp& R) {
  int64_t total = A.Time + Delta;
  int64_t days = FloorDiv(total, MsPerDay);
  R.Time = static_cast<int32_t>(total - days * MsPerDay);
  R.Date = DaysToPackedDate(static_cast<int32_t>(PackedDateToDays(A.Date) + days));
}

int64_t TimeStampDiffMs(const TCvxTimeStamp& A, const TCvxTimeStamp& B) {
  int64_t days = int64_t{PackedDateToDays(A.Date)} - PackedDateToDays(B.Date);
  return days * MsPerDay + A.Time - B.Time;
}

double TimeStampToFloat(const TCvxTimeStamp& A) {
  return PackedDateToDays(A.Date) + static_cast<double>(A.Time) / MsPerDay;
}

namespace {

// A time rounded up to the end of the day starts the next one.
TCvxTimeStamp FromDaysAndMs(int64_t Days, int64_t Ms) {
  if (Ms >= MsPerDay) {
    Ms -= MsPerDay;
    ++Days;
  }
  return {DaysToPackedDate(static_cast<int32_t>(Days)), static_cast<int32_t>(Ms)};
}

}  // namespace

// Day numbers beyond the int32 range, infinities and NaN name no date.
void CheckDayNumber(double X, double Low, double High) {
  // The condition is a negated range test because NaN compares false with everything and so ends
  // up here too.
  if (!(X >= Low && X < High)) throw std::range_error("Date and time value out of range");
}

TCvxTimeStamp FloatToTimeStamp(double X) {
  CheckDayNumber(X, -2147483647.0, 2147483647.0);
  double days = std::trunc(X);
  // Rounding the fraction can reach a full day, as for 0.9999999999, and FromDaysAndMs then moves
  // on to the next date.
  return FromDaysAndMs(static_cast<int64_t>(days), std::llround((X - days) * MsPerDay));
}

TCvxTimeStamp PlatformDateTimeToTimeStamp(TDateTime X) {
  // The platform's date-time covers the years 1 to 9999.
  CheckDayNumber(X, -693594.0, 2958466.0);
  // In a negative platform date-time the whole part counts days backward, but the fraction still
  // runs forward from midnight. -1.25 is 06:00 on 1899-12-29: the truncating division gives day
  // -1, and the absolute remainder gives 21600000 ms.
  int64_t ms = std::llround(X * MsPerDay);
  TTimeStamp r;
  r.Date = static_cast<int32_t>(DateTimeDelta + ms / MsPerDay);
  r.Time = static_cast<int32_t>(std::llabs(ms) % MsPerDay);
  return RtlTimeStampToTimeStamp(r, false);
}

TDateTime TimeStampToPlatformDateTime(const TCvxTimeStamp& A) {
  // A stamp without a date becomes a pure time of day on platform date 0.
  double date = A.Date > 0 ? DaysToRtlDays(PackedDateToDays(A.Date)) - DateTimeDelta : 0;
  double time = static_cast<double>(A.Time) / MsPerDay;
  // Before date 0 the time is subtracted, the inverse of the reading above: day -1 at 06:00
  // becomes -1.25.
  return date < 0 ? date - time : date + time;
}

TTimeStamp TimeStampToRtlTimeStamp(const TCvxTimeStamp& A) {
  TTimeStamp r;
  r.Time = A.Time;
  r.Date = DaysToRtlDays(PackedDateToDays(A.Date));
  return r;
}

TCvxTimeStamp RtlTimeStampToTimeStamp(const TTimeStamp& R, bool RoundToSeconds) {
  // Half a second rounds up, so 23:59:59.500 becomes a full day and FromDaysAndMs carries it into
  // the next date.
  int64_t ms = RoundToSeconds ? (int64_t{R.Time} + 500) / 1000 * 1000 : R.Time;
  return FromDaysAndMs(RtlDaysToDays(R.Date), ms);
}

// The two stores are separate, so a formatter running at the same moment may see the new date
// style with the old time style.
void SetDateTimeStyles(int16_t DateStyle, int16_t TimeStyle) {
  GDateStyle.store(DateStyle, std::memory_order_relaxed);
  GTimeStyle.store(TimeStyle, std::memory_order_relaxed);
}

std::u16string FormatDateTimePicture(std::u16string_view Picture, const TCvxTimeStamp& A) {
  int32_t y, m, d;
  DecodePackedDate(A.Date, y, m, d);
  TTimeParts t = SplitMs(A.Time);
  // The marker usually follows the hour, so the picture is searched before the hour is written.
  bool twelveHour = HasMeridiem(Picture);
  bool pm = t.H >= 12;
  bool afterHour = false;  // an "m" right after the hour is the minute
  std::u16string out;
  for (size_t i = 0; i < Picture.size();) {
    std::u16string_view rest = Picture.substr(i);
    char16_t c = AsciiLower(Picture[i]);
    if (c == u'"' || c == u'\'') {
      size_t end = Picture.find(Picture[i], i + 1);
      // An unclosed quote takes the rest of the picture as literal text; i then passes the end and
      // the loop stops.
      if (end == Picture.npos) end = Picture.size();
      out += Picture.substr(i + 1, end - i - 1);
      i = end + 1;
      continue;
    }
    if (StartsWithNoCase(rest, u"am/pm") || StartsWithNoCase(rest, u"ampm")) {
      out += pm ? u"pm" : u"am";
      i += rest[2] == u'/' ? 5 : 4;
      continue;
    }
    if (StartsWithNoCase(rest, u"a/p")) {
      out += pm ? u'p' : u'a';
      i += 3;
      continue;
    }
    size_t run = RunLength(Picture, i);
    int width = run >= 2 ? 2 : 1;
    switch (c) {
      case u'd':
        out += run >= 3 ? DayName(PackedDateToDays(A.Date)) : Digits(d, width);
        break;
      case u'm':
        // In "yyyy-mm-dd hh:mm" the first mm is the month and the second the minute.
        out += Digits(afterHour ? t.N : m, width);
        break;
      case u'y':
        out += run <= 2 ? Digits(y % 100, 2) : Digits(y, 4);
        break;
      case u'h':
        out += Digits(twelveHour ? (t.H % 12 == 0 ? 12 : t.H % 12) : t.H, width);
        break;
      case u'n':
        out += Digits(t.N, width);
        break;
      case u's':
        out += Digits(t.S, width);
        break;
      case u'z':
        out += Digits(t.Ms, run >= 3 ? 3 : 1);
        break;
      default:
        // Literal characters leave afterHour as it was; otherwise the colon in "hh:mm" would turn
        // the minute back into a month.
        out.append(run, Picture[i]);
        i += run;
        continue;
    }
    afterHour = c == u'h';
    i += run;
  }
  return out;
}

// ---- parsing ----

int StrToPackedDate(std::u16string_view S, int32_t& P) {
  P = 0;
  // The separator decides the order of the fields: a dot means day, month, year; a slash month,
  // day, year; a hyphen year, month, day. Thus 4.3.2021, 3/4/2021 and 2021-3-4 are the same date.
  char16_t sep = S.find(u'.') != S.npos ? u'.' : S.find(u'/') == S.npos ? u'-' : u'/';
  TReader r{S};
  int32_t y, m, d;
  bool yearSeparator = true;
  int yearDigits = 0;
  if (sep == u'-') {
    y = r.Number(0, yearSeparator, yearDigits);
    m = r.Number(sep);
    d = r.Number(sep);
  } else {
    int32_t first = r.Number(0);
    int32_t second = r.Number(sep);
    y = r.Number(sep, yearSeparator, yearDigits);
    d = sep == u'.' ? first : second;
    m = sep == u'.' ? second : first;
  }
  if (!r.AtEnd() || y > 9999) return 1;
  // The window applies where a year field was begun. "24.12" has no second separator and keeps
  // year 0, while "24.12.21" becomes 2021. It must precede the day check, since February 29
  // depends on the full year.
  if (yearSeparator && yearDigits <= 2) y = WindowedYear(y);
  if (!IsValidDay(y, m, d)) return 1;
  P = EncodePackedDate(y, m, d);
  return 0;
}

int StrToTimeMs(std::u16string_view S, int32_t& T) {
  T = 0;
  TReader r{S};
  int32_t h = r.Number(0);
  int32_t n = r.Number(u':');
  int32_t s = r.Number(u':');
  int32_t ms = r.Number(u'.');
  if (r.AtEnd()) {
    // This exact spelling is the one accepted form of hour 24; "24:00" fails the range check
    // below. The result is one past the last valid time, which callers have to expect.
    if (S == u"24:00:00") {
      T = MsPerDay;
      return 0;
    }
    int32_t t = EncodeTimeMsChecked(h, n, s, ms);
    if (t < 0) return 1;
    T = t;
    return 0;
  }
  int pm = MeridiemSuffix(S.substr(r.Pos));
  if (pm < 0 || h < 1 || h > 12) return 1;
  // Hour 12 counts as 0 before the half day is added: "12:30 AM" is 00:30 and "12:30 PM" is 12:30.
  int32_t t = EncodeTimeMsChecked(h % 12 + 12 * pm, n, s, ms);
  if (t < 0) return 1;
  T = t;
  return 0;
}

int StrToTimeTicks(std::u16string_view S, int64_t& T) {
  int32_t ms;
  int result = StrToTimeMs(S, ms);
  // On failure StrToTimeMs has already set ms to 0, so T is 0 as well.
  T = MsToTicks(ms);
  return result;
}

int StrToTimeStamp(std::u16string_view S, TCvxTimeStamp& A) {
  A = {};
  size_t sep = S.find(u'_');
  if (sep == S.npos) sep = S.find(u' ');
  if (sep == 0) return 1;
  std::u16string_view time;
  if (sep == S.npos && S.find(u':') != S.npos) {
    // A colon without a date separator marks a time alone, which is placed on 0001-01-01.
    A.Date = EncodePackedDate(1, 1, 1);
    time = S;
  } else {
    if (StrToPackedDate(S.substr(0, sep), A.Date) != 0) return 1;
    if (sep == S.npos || sep + 1 == S.size()) return 0;
    time = S.substr(sep + 1);
  }
  int32_t ms;
  if (StrToTimeMs(time, ms) != 0) return 1;
  // "24:00:00" ends the day: the stamp is the start of the next one, so
  // that every stored stamp has a time inside its day.
  IncTimeStampMs(A, ms, A);
  return 0;
}

// ---- formatting ----

std::u16string FormatPackedDate(int32_t P) {
  int32_t y, m, d;
  DecodePackedDate(P, y, m, d);
  // No date, year 0 and impossible days give an empty text, which FormatTimeStamp takes as its
  // sign to write nothing.
  if (y == 0 || EncodePackedDateChecked(y, m, d) < 0) return u"";
  switch (GDateStyle.load(std::memory_order_relaxed)) {
    case 0:
      return Digits(d, 2) + u'.' + Digits(m, 2) + u'.' + Digits(y, 4);
    case 1:
      return Digits(d, 1) + u'.' + Digits(m, 2) + u'.' + Digits(y % 100, 2);
    case 2:
      return Digits(m, 1) + u'/' + Digits(d, 1) + u'/' + Digits(y % 100, 2);
    case -1:
      return FormatDateTimePicture(SystemShortDateFormat(), MakeTimeStamp(P, 0));
    default:
      return Digits(y, 4) + u'-' + Digits(m, 2) + u'-' + Digits(d, 2);
  }
}

std::u16string PackedDateToDMY(int32_t P) {
  int32_t y, m, d;
  DecodePackedDate(P, y, m, d);
  if (y == 0) return u"";
  return Digits(d, 2) + u'.' + Digits(m, 2) + u'.' + Digits(y, 4);
}

std::u16string FormatTimeMs(int32_t T, int Precision) {
  Precision = Precision < 1 ? 1 : Precision > 4 ? 4 : Precision;
  TTimeParts p = SplitMs(T);
  switch (GTimeStyle.load(std::memory_order_relaxed)) {
    case 0:
      return TimeText(p, Precision, 2, u'.');
    case 1:
      return TimeText(p, Precision, 1, u',');
    case 2:
      return TimeText12(p, Precision);
    case -1:
      return FormatDateTimePicture(Precision <= 2 ? SystemShortTimeFormat() : SystemLongTimeFormat(),
                                   MakeTimeStamp(0, T));
    default:
      return TimeText(p, Precision, 1, u'.');
  }
}

std::u16string FormatTicks(int Precision, int64_t T) {
  // Unlike FormatTimeMs, a precision below 1 gives an empty text here instead of the hour.
  if (T < 0 || Precision < 1) return u"";
  TTimeParts p{TicksHour(T), TicksMinute(T), TicksSecond(T), TicksMillisecond(T)};
  return TimeText(p, Precision, 2, u'.');
}

std::u16string FormatTimeStamp(const TCvxTimeStamp& A, int Precision) {
  std::u16string date = FormatPackedDate(A.Date);
  if (date.empty()) return date;
  bool bothZero = GDateStyle.load(std::memory_order_relaxed) == 0 && GTimeStyle.load(std::memory_order_relaxed) == 0;
  // StrToTimeStamp accepts both joining characters.
  return date + (bothZero ? u'_' : u' ') + FormatTimeMs(A.Time, Precision);
}

// Does not depend on the style settings. A stamp without a date yields the time alone, where
// FormatTimeStamp yields nothing.
std::u16string FormatTimeStampFixed(const TCvxTimeStamp& A, int Precision) {
  std::u16string date = PackedDateToDMY(A.Date);
  if (!date.empty()) date += u'_';
  return date + FormatTicks(Precision, MsToTicks(A.Time));
}
