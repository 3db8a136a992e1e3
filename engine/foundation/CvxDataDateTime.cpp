/*
 * Reads and writes dates, times and time stamps as record fields, and converts, compares and
 * calculates with them. Two codes steer the work: the setters, getters and IsNull follow the code
 * carried by the value, while conversion, comparison and arithmetic follow the column type. The
 * latter deal with nulls first, then read through the getters of the source type and write through
 * the setters of the target type, so neither side needs to know the other's field layout. Dates
 * travel packed, times in ticks and time stamps with milliseconds, so units must be converted
 * before any arithmetic.
 */
#include "CvxDataDateTime.h"

#include <algorithm>
#include <cmath>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDateTime.h"
#include "engine/foundation/CvxFieldCodec.h"
#include "platform/rtl/Format.h"

using namespace CvxData;

namespace {

// A packed date is the year times 512 plus the month times 32 plus the day: 1 * 512 + 1 * 32 + 1 =
// 545. No calendar date packs to 0, which leaves 0 free to mean null.
constexpr int32_t kDefaultDate = 545;      // 0001-01-01
constexpr int32_t kMaximumDate = 5119903;  // 9999-12-31
// A time runs from 0 up to one tick short of a full day, so midnight is always 0.
constexpr int64_t kMaximumTicks = TicksPerDay - 1;

bool IsCode(const TCvxDataType* DataType, TCvxColumnType Code) { return DataType->ColumnType() == Code; }

// Leaves out Time, which shares the family but has no date to compare or subtract.
bool IsDateOrDateTime(const TCvxDataType* DataType) {
  return IsDateTimeType(DataType) && (IsCode(DataType, ctDate) || IsCode(DataType, ctDateTime));
}

// Looks at the code of a value, not at a type, and so tells whether a record already holds
// something temporal.
bool IsTemporalCode(TCvxColumnType Code) { return Code == ctDate || Code == ctTime || Code == ctDateTime; }

// Float, LongInt, Int64 and, where asked, Int16 and Boolean.
bool IsNumberTarget(const TCvxDataType* DataType, bool Int16, bool Boolean) {
  // The code narrows the choice and IsNumericType confirms it. A code not listed here is refused
  // even when its type is numeric.
  switch (DataType->ColumnType()) {
    case ctFloat:
    case ctLongInt:
    case ctInt64:
      return IsNumericType(DataType);
    case ctInt16:
      return Int16 && IsNumericType(DataType);
    case ctBoolean:
      return Boolean && IsNumericType(DataType);
    default:
      return false;
  }
}

// Rounds to the nearest millisecond instead of cutting off, so that a fraction which a double
// cannot hold exactly does not lose one. Half a day, 0.5, gives 43200000.
int64_t RoundMs(double Days) { return static_cast<int64_t>(std::nearbyint(Days * MsPerDay)); }

}  // namespace

TCvxDateTimeType::TCvxDateTimeType(TCvxColumnType AColumnType, int16_t APrecision, bool ANullable, bool AHasNullByte,
                                   int16_t ALevel)
    : TCvxDataType(AColumnType, ANullable, ALevel), FPrecision(APrecision), FHasNullByte(AHasNullByte) {
  JoinFamily(kDateTimeFamily);
}

// Goes by the code passed in and not by ColumnType(), because a record may hold another temporal
// code than its type. A Time of precision 1 or 2 fits in 2 bytes and a finer one needs 4, so
// precision 3 with a null byte takes 4 + 1 = 5. Reading and writing must both use this size, or
// they would disagree about the field.
int32_t TCvxDateTimeType::FieldSize(TCvxColumnType Code) const {
  const int32_t Indicator = FHasNullByte ? 1 : 0;
  switch (Code) {
    case ctDate:
      return 4 + Indicator;
    case ctTime:
      return (FPrecision <= 2 ? 2 : 4) + Indicator;
    default:
      return 8 + Indicator;
  }
}

int16_t TCvxDateTimeType::GetDataSize() const { return static_cast<int16_t>(FieldSize(ColumnType())); }
bool TCvxDateTimeType::GetHasNullByte() const { return FHasNullByte; }

std::u16string TCvxDateTimeType::GetSqlName() const {
  return ColumnType() == ctDate ? u"Date" : ColumnType() == ctTime ? u"Time" : u"TimeStamp";
}

std::u16string TCvxDateTimeType::GetCvpName() const {
  return ColumnType() == ctDate ? u"Date" : ColumnType() == ctTime ? u"Time" : u"DateTime";
}

// Hands back the instance itself when nothing changes and otherwise asks GetDateTimeType for the
// matching one. The null byte flag is not passed on, so the new type may have another field size.
const TCvxDataType* TCvxDateTimeType::GetNullableType(bool Nullable) const {
  return Nullable == this->Nullable() ? this : GetDateTimeType(ColumnType(), Nullable, FPrecision, Level());
}

const TCvxDataType* TCvxDateTimeType::GetLevelType(int16_t Level) const {
  return Level == this->Level() ? this : GetDateTimeType(ColumnType(), Nullable(), FPrecision, Level);
}

// The default is the first calendar day and not 0, since IsNull would take a packed date of 0 for
// null in a nullable type.
void TCvxDateTimeType::GetDefault(TCvxDataValue& ThisValue) const {
  switch (ColumnType()) {
    case ctDate:
      return SetDate(ThisValue, kDefaultDate);
    case ctTime:
      return SetTime(ThisValue, 0);
    default:
      return SetTimeStamp(ThisValue, MakeTimeStamp(kDefaultDate, 0));
  }
}

void TCvxDateTimeType::GetMaximum(TCvxDataValue& ThisValue) const {
  switch (ColumnType()) {
    case ctDate:
      return SetDate(ThisValue, kMaximumDate);
    case ctTime:
      return SetTime(ThisValue, kMaximumTicks);
    default:
      // The last millisecond of the day, 23:59:59.999, because a time stamp counts its time in
      // milliseconds and not in ticks.
      return SetTimeStamp(ThisValue, MakeTimeStamp(kMaximumDate, MsPerDay - 1));
  }
}

void TCvxDateTimeType::GetMinimum(TCvxDataValue& ThisValue) const {
  // From level 4 on, the minimum of a nullable type is null itself. Lower levels write zero, which
  // for a nullable Date still reads as null.
  if (Nullable() && Level() > 3) return SetNull(ThisValue);
  switch (ColumnType()) {
    case ctDate:
      return SetDate(ThisValue, 0);
    case ctTime:
      return SetTime(ThisValue, 0);
    default:
      return SetTimeStamp(ThisValue, MakeTimeStamp(0, 0));
  }
}

int32_t TCvxDateTimeType::GetSize(const TCvxDataValue&) const { return GetDataSize(); }

void TCvxDateTimeType::CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const {
  CopyFixed(ThisValue, OtherValue);
}

void TCvxDateTimeType::SetReference(TCvxDataValue& ThisValue, void* Ref) const {
  MakeReference(ThisValue, ColumnType(), Ref);
}

void TCvxDateTimeType::SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue, const TCvxDataType*) const {
  ReferToValue(ThisValue, OtherValue);
}

void TCvxDateTimeType::Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                              const TCvxDataType* OtherType) const {
  // A true result means nothing is left to copy. Otherwise the source is read by its own type, so
  // OtherType may use another precision, level or null byte than this type.
  if (AssignedEmptyOrNull(ThisValue, OtherValue, OtherType)) return;
  switch (ColumnType()) {
    case ctDate:
      return SetDate(ThisValue, OtherType->GetDate(OtherValue));
    case ctTime:
      return SetTime(ThisValue, OtherType->GetTime(OtherValue));
    default:
      return SetTimeStamp(ThisValue, OtherType->GetTimeStamp(OtherValue));
  }
}

bool TCvxDateTimeType::IsNull(const TCvxDataValue& ThisValue) const {
  // A type that is not nullable answers without looking at the field, so even a packed date of 0
  // counts as a value there.
  if (!Nullable()) return false;
  // An assigned value is read by its own code, since the width of its field depends on that; only
  // an unassigned one falls back on the type.
  const TCvxColumnType Code = ThisValue.Assigned ? ValueCode(ThisValue) : ColumnType();
  const uint8_t* Ptr = FieldPtr(ThisValue);
  switch (Code) {
    case ctDate: {
      int32_t Date;
      ReadFieldInt32(Ptr, 0, FieldSize(Code), FHasNullByte, Level(), Date);
      // For a date the number itself tells null. Time and DateTime must rely on the result of the
      // read instead, because 0 ticks is midnight and a valid time.
      return Date == 0;
    }
    case ctTime: {
      int64_t Ticks;
      return !ReadFieldTicks(Ptr, 0, FieldSize(Code), FHasNullByte, Level(), Ticks);
    }
    default: {
      TCvxTimeStamp Stamp;
      return !ReadFieldTimeStamp(Ptr, 0, FieldSize(Code), FHasNullByte, Level(), Stamp);
    }
  }
}

void TCvxDateTimeType::SetNull(TCvxDataValue& ThisValue) const {
  // Tested before the record is touched, so a refused null leaves the old value as it was.
  if (!Nullable()) RaiseNotNullable(SqlName());
  Stamp(ThisValue);
  // Read after Stamp, hence without the test of Assigned that the setters make. A code that is not
  // temporal falls back on the column type.
  const TCvxColumnType Code = IsTemporalCode(ValueCode(ThisValue)) ? ValueCode(ThisValue) : ColumnType();
  uint8_t* Ptr = FieldPtr(ThisValue);
  switch (Code) {
    case ctDate:
      return WriteFieldInt32(Ptr, 0, FieldSize(Code), FHasNullByte, Level(), 0, true);
    case ctTime:
      return WriteFieldTicks(Ptr, 0, FieldSize(Code), FHasNullByte, Level(), 0, true);
    default:
      return WriteTimeStamp(ThisValue, TCvxTimeStamp{}, true);
  }
}

void TCvxDateTimeType::WriteDate(TCvxDataValue& ThisValue, int32_t Date) const {
  WriteFieldInt32(FieldPtr(ThisValue), 0, FieldSize(ctDate), FHasNullByte, Level(), Date, false);
}

// Uses the DateTime field size whatever the column type is, so callers must have made sure that
// the value carries ctDateTime.
void TCvxDateTimeType::WriteTimeStamp(TCvxDataValue& ThisValue, const TCvxTimeStamp& Stamp, bool IsNullValue) const {
  WriteFieldTimeStamp(FieldPtr(ThisValue), 0, FieldSize(ctDateTime), FHasNullByte, Level(), Stamp, IsNullValue);
}

void TCvxDateTimeType::SetTime(TCvxDataValue& ThisValue, int64_t Time) const {
  const TCvxColumnType Code = ThisValue.Assigned ? ValueCode(ThisValue) : ColumnType();
  // Whatever is not ctTime is written below as a time stamp of 8 bytes, so a Date value, with its
  // field of 4, has to be turned away here by the base class.
  if (Code != ctTime && Code != ctDateTime) TCvxDataType::SetTime(ThisValue, Time);
  Stamp(ThisValue);
  if (Code == ctTime)
    WriteFieldTicks(FieldPtr(ThisValue), 0, FieldSize(Code), FHasNullByte, Level(), Time, false);
  else
    WriteTimeStamp(ThisValue, TicksToTimeStamp(Time), false);
}

int64_t TCvxDateTimeType::GetTime(const TCvxDataValue& ThisValue) const {
  const TCvxColumnType Code = ValueCode(ThisValue);
  if (Code == ctTime) {
    // The result of the read, which tells null in IsNull, is ignored here. Callers that care about
    // null must ask IsNull first, since a null would otherwise pass for a time.
    int64_t Ticks = 0;
    ReadFieldTicks(FieldPtr(ThisValue), 0, FieldSize(Code), FHasNullByte, Level(), Ticks);
    return Ticks;
  }
  // Keeps the time of day and drops the date; the milliseconds are brought to ticks so that
  // callers see one unit for both codes.
  if (Code == ctDateTime) return MsToTicks(GetTimeStamp(ThisValue).Time);
  return TCvxDataType::GetTime(ThisValue);
}

// Writing a date into a value that holds a DateTime replaces the whole stamp: the time becomes
// midnight and an earlier time of day is lost.
void TCvxDateTimeType::SetDate(TCvxDataValue& ThisValue, int32_t Date) const {
  const TCvxColumnType Code = ThisValue.Assigned ? ValueCode(ThisValue) : ColumnType();
  if (Code != ctDate && Code != ctDateTime) TCvxDataType::SetDate(ThisValue, Date);
  Stamp(ThisValue);
  if (Code == ctDate)
    WriteDate(ThisValue, Date);
  else
    WriteTimeStamp(ThisValue, MakeTimeStamp(Date, 0), false);
}

// Returns the packed form, which must pass through PackedDateToDays before days are counted. A
// DateTime gives up its time of day here.
int32_t TCvxDateTimeType::GetDate(const TCvxDataValue& ThisValue) const {
  const TCvxColumnType Code = ValueCode(ThisValue);
  if (Code == ctDate) {
    int32_t Date;
    ReadFieldInt32(FieldPtr(ThisValue), 0, FieldSize(Code), FHasNullByte, Level(), Date);
    return Date;
  }
  if (Code == ctDateTime) return GetTimeStamp(ThisValue).Date;
  return TCvxDataType::GetDate(ThisValue);
}

void TCvxDateTimeType::SetTimeStamp(TCvxDataValue& ThisValue, const TCvxTimeStamp& TimeStamp) const {
  const TCvxColumnType Code = ThisValue.Assigned ? ValueCode(ThisValue) : ColumnType();
  if (Code != ctDateTime) TCvxDataType::SetTimeStamp(ThisValue, TimeStamp);
  Stamp(ThisValue);
  WriteTimeStamp(ThisValue, TimeStamp, false);
}

TCvxTimeStamp TCvxDateTimeType::GetTimeStamp(const TCvxDataValue& ThisValue) const {
  const TCvxColumnType Code = ValueCode(ThisValue);
  // Widens a date to midnight of that day. Comparison and arithmetic depend on this when they ask
  // a Date operand for a time stamp.
  if (Code == ctDate) return MakeTimeStamp(GetDate(ThisValue), 0);
  if (Code != ctDateTime) return TCvxDataType::GetTimeStamp(ThisValue);
  TCvxTimeStamp Stamp;
  ReadFieldTimeStamp(FieldPtr(ThisValue), 0, FieldSize(Code), FHasNullByte, Level(), Stamp);
  return Stamp;
}

// A Time compares only with a Time, while Date and DateTime compare with each other in both
// directions.
bool TCvxDateTimeType::CanCompareTo(const TCvxDataType* OtherType) const {
  if (ColumnType() == ctTime) return IsDateTimeType(OtherType) && IsCode(OtherType, ctTime);
  if (IsDateOrDateTime(this)) return IsDateOrDateTime(OtherType);
  return TCvxDataType::CanCompareTo(OtherType);
}

int32_t TCvxDateTimeType::CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                    const TCvxDataType* OtherType, TStrCmpOptions) const {
  // One null is enough to leave the order open, so two nulls are not equal either.
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return CVX_CMP_UNDETERMINED;
  switch (ColumnType()) {
    case ctDate: {
      const int32_t A = PackedDateToDays(GetDate(ThisValue));
      // With a Date on the left, the other side is reduced to its date as well, so a time of day
      // on the right does not count.
      const int32_t B = PackedDateToDays(OtherType->GetDate(OtherValue));
      return A < B ? CVX_CMP_LESS : A > B ? CVX_CMP_GREATER : CVX_CMP_EQUAL;
    }
    case ctTime: {
      const int64_t A = GetTime(ThisValue);
      const int64_t B = OtherType->GetTime(OtherValue);
      return A < B ? CVX_CMP_LESS : A > B ? CVX_CMP_GREATER : CVX_CMP_EQUAL;
    }
    default:
      // Adding 2 shifts the result of CompareTimeStamps onto the scale of the CVX_CMP_ codes
      // returned by the other branches.
      return CompareTimeStamps(GetTimeStamp(ThisValue), OtherType->GetTimeStamp(OtherValue)) + 2;
  }
}

bool TCvxDateTimeType::CanConvertTo(const TCvxDataType* OtherType, bool Explicitly) const {
  // Text is accepted only on an explicit request, whichever temporal type this is.
  if (IsStringType(OtherType)) return Explicitly;
  const bool Temporal = IsDateTimeType(OtherType);
  switch (ColumnType()) {
    case ctTime:
      // Int16 is allowed for Time alone: a time converts to minutes, at most 1439, whereas day
      // numbers outgrow 32767 after some 90 years.
      return (Temporal && IsCode(OtherType, ctTime)) || (Explicitly && IsNumberTarget(OtherType, true, true));
    case ctDate:
      // DateTime is not listed as a target for Date. The widening is granted from the other side,
      // where CanConvertFrom of a DateTime accepts any temporal source.
      return (Temporal && IsCode(OtherType, ctDate)) || (Explicitly && IsNumberTarget(OtherType, false, true));
    default:
      return Temporal || (Explicitly && IsNumberTarget(OtherType, false, true));
  }
}

bool TCvxDateTimeType::CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const {
  if (IsStringType(OtherType) && Explicitly) return true;
  const bool Temporal = IsDateTimeType(OtherType);
  bool Accepted;
  switch (ColumnType()) {
    case ctTime:
      // IsNumberTarget lets Int64 through with the other numbers, so it has to be excluded
      // separately for Time.
      Accepted = (Temporal && IsCode(OtherType, ctTime)) ||
                 (Explicitly && IsNumberTarget(OtherType, true, false) && !IsCode(OtherType, ctInt64));
      break;
    case ctDate:
      Accepted = (Temporal && IsCode(OtherType, ctDate)) || (Explicitly && IsNumberTarget(OtherType, false, false));
      break;
    default:
      // A float is accepted even implicitly, because its whole part can carry the day and its
      // fraction the time. Integers are not accepted here and depend on the base class.
      Accepted = Temporal || (IsFloatType(OtherType));
      break;
  }
  return Accepted || TCvxDataType::CanConvertFrom(OtherType, Explicitly);
}

void TCvxDateTimeType::ConvertTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue,
                                 const TCvxDataType* OtherType) const {
  // Null is settled before any unit conversion; the target type decides whether it can hold null
  // or takes its default.
  if (IsNull(ThisValue)) return OtherType->SetNullOrDefault(OtherValue);
  const bool Number = IsNumericType(OtherType);
  const bool Boolean = Number && IsCode(OtherType, ctBoolean);
  switch (ColumnType()) {
    case ctDate:
      if (Number) {
        const int32_t Days = PackedDateToDays(GetDate(ThisValue));
        // A Boolean target gets only whether the number of days differs from zero, since the
        // number itself would not fit its meaning.
        return OtherType->SetInteger(OtherValue, Boolean ? Days != 0 : Days);
      }
      break;
    case ctTime:
      if (Number) {
        // A time of day has at most 23 * 60 + 59 = 1439 whole minutes, so the narrowing to 16 bits
        // loses nothing.
        const auto Minutes = static_cast<int16_t>(TicksToWholeMinutes(GetTime(ThisValue)));
        return OtherType->SetInteger(OtherValue, Boolean ? Minutes != 0 : Minutes);
      }
      break;
    default: {
      const TCvxTimeStamp Stamp = GetTimeStamp(ThisValue);
      // Must come before the general number branch, which rounds to whole days and would lose the
      // time of day.
      if (IsFloatType(OtherType)) return OtherType->SetDouble(OtherValue, TimeStampToFloat(Stamp));
      if (Number) {
        // Rounds to the nearest day instead of cutting off, so an afternoon counts towards the
        // next day: 10.75, day 10 at 18:00, becomes 11.
        const auto Days = static_cast<int64_t>(std::nearbyint(TimeStampToFloat(Stamp)));
        return OtherType->SetInteger(OtherValue, Boolean ? Days != 0 : Days);
      }
      if (IsDateTimeType(OtherType) && IsCode(OtherType, ctDate)) return OtherType->SetDate(OtherValue, Stamp.Date);
      if (IsDateTimeType(OtherType) && IsCode(OtherType, ctTime))
        return OtherType->SetTime(OtherValue, MsToTicks(Stamp.Time));
      if (IsDateTimeType(OtherType)) return OtherType->Assign(OtherValue, ThisValue, this);
      break;
    }
  }
  TCvxDataType::ConvertTo(ThisValue, OtherValue, OtherType);
}

void TCvxDateTimeType::ConvertFrom(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                   const TCvxDataType* OtherType) const {
  if (OtherType->IsNull(OtherValue)) return SetNullOrDefault(ThisValue);
  const bool Number = IsNumericType(OtherType);
  const bool Temporal = IsDateTimeType(OtherType);
  // Read the source first: in place, the record then takes this type's code.
  auto Fresh = [&] {
    // Needed only when source and target are the same record. Without it the setter would still
    // see the source's code: turning a DateTime into a Date in place would write a time stamp at
    // midnight instead of a date. A separate target is left alone and keeps the code it has.
    if (&ThisValue == &OtherValue) InitValue(ThisValue);
  };
  switch (ColumnType()) {
    case ctDate:
      if (Temporal && IsCode(OtherType, ctDateTime)) {
        const int32_t Date = OtherType->GetDate(OtherValue);
        Fresh();
        return SetDate(ThisValue, Date);
      }
      if (Number) {
        // Numbers are read as double whatever their type, then rounded to a whole day number,
        // which must be packed before SetDate can take it.
        const auto Days = static_cast<int32_t>(std::nearbyint(OtherType->GetDouble(OtherValue)));
        Fresh();
        return SetDate(ThisValue, DaysToPackedDate(Days));
      }
      break;
    case ctTime:
      if (Temporal && IsCode(OtherType, ctDateTime)) {
        const int64_t Ticks = OtherType->GetTime(OtherValue);
        Fresh();
        return SetTime(ThisValue, Ticks);
      }
      if (Number) {
        // For a Time the number counts minutes, the same unit ConvertTo produces, so 90 becomes
        // 01:30.
        const int64_t Ticks = MinutesToTicks(OtherType->GetDouble(OtherValue));
        Fresh();
        return SetTime(ThisValue, Ticks);
      }
      break;
    default:
      if (Temporal && IsCode(OtherType, ctTime)) {
        // A time alone has no date, so it is placed on the default date, 0001-01-01.
        const TCvxTimeStamp Stamp = MakeTimeStamp(kDefaultDate, TicksToMs(OtherType->GetTime(OtherValue)));
        Fresh();
        return SetTimeStamp(ThisValue, Stamp);
      }
      if (Temporal && IsCode(OtherType, ctDate)) {
        const TCvxTimeStamp Stamp = MakeTimeStamp(OtherType->GetDate(OtherValue), 0);
        Fresh();
        return SetTimeStamp(ThisValue, Stamp);
      }
      if (Number) {
        // Here the number counts days and its fraction is the time of day, the reverse of
        // TimeStampToFloat in ConvertTo.
        const TCvxTimeStamp Stamp = FloatToTimeStamp(OtherType->GetDouble(OtherValue));
        Fresh();
        return SetTimeStamp(ThisValue, Stamp);
      }
      break;
  }
  TCvxDataType::ConvertFrom(ThisValue, OtherValue, OtherType);
}

void TCvxDateTimeType::ConvertToString(const TCvxDataValue& ThisValue, std::u16string& Str) const {
  // Null becomes the empty string, which ConvertFromString turns back into null.
  if (IsNull(ThisValue)) return Str.clear();
  switch (ColumnType()) {
    case ctDate:
      Str = PackedDateToDMY(GetDate(ThisValue));
      break;
    case ctTime:
      Str = FormatTicks(FPrecision, GetTime(ThisValue));
      break;
    default:
      // Always written with precision 4, down to milliseconds, whereas a Time follows its own
      // FPrecision.
      Str = FormatTimeStampFixed(GetTimeStamp(ThisValue), 4);
      break;
  }
}

void TCvxDateTimeType::ConvertFromString(TCvxDataValue& ThisValue, const std::u16string& Str) const {
  // Goes to SetNull and not to SetNullOrDefault, so empty text is refused by a type that is not
  // nullable.
  if (Str.empty()) return SetNull(ThisValue);
  switch (ColumnType()) {
    case ctDate: {
      int32_t Date;
      // The parsers return 0 on success. The error is thrown before the setter runs, so bad text
      // leaves the record unchanged.
      if (StrToPackedDate(Str, Date) != 0) throw EkqConvertError(kqFormat(u"\"%s\" is not a valid date", {Str}));
      return SetDate(ThisValue, Date);
    }
    case ctTime: {
      int64_t Ticks;
      if (StrToTimeTicks(Str, Ticks) != 0) throw EkqConvertError(kqFormat(u"\"%s\" is not a valid time", {Str}));
      return SetTime(ThisValue, Ticks);
    }
    default: {
      TCvxTimeStamp Stamp;
      if (StrToTimeStamp(Str, Stamp) != 0) throw EkqConvertError(kqFormat(u"\"%s\" is not a valid time stamp", {Str}));
      return SetTimeStamp(ThisValue, Stamp);
    }
  }
}

const TCvxDataType* TCvxDateTimeType::GetSuperType(const TCvxDataType* OtherType) const {
  const auto* Other = dynamic_cast<const TCvxDateTimeType*>(OtherType);
  if (!Other) return nullptr;
  // Within one code the finer precision wins: a Time of precision 2 and one of 4 give the latter.
  // Dates skip the test, as precision does not affect their field.
  if (Other->ColumnType() == ColumnType())
    return ColumnType() == ctDate || Other->FPrecision <= FPrecision ? this : OtherType;
  // Two different codes meet in a DateTime, the one type that can hold both a date and a time. It
  // is nullable if either side is and takes the finer precision.
  return GetDateTimeType(ctDateTime, Nullable() || Other->Nullable(), std::max(FPrecision, Other->FPrecision), 6);
}

const TCvxDataType* TCvxDateTimeType::GetResultDataTypeWith(TCvxDataBinaryOperator Op, const TCvxDataType* DataType1,
                                                            const TCvxDataType* DataType2) const {
  // The temporal operand must stand on the left, so a number plus a date finds no result type
  // here. The type chosen below must suit the setter that CalculateWith calls for the same
  // operands.
  if (DataType1 != this || (Op != dboPlus && Op != dboMinus)) return nullptr;
  // Nullable when either operand is, so that a null operand has a result.
  const bool Either = DataType1->Nullable() || DataType2->Nullable();
  // An integer keeps the type, and so does a float added to a Time, where it counts minutes.
  if (IsIntegerType(DataType2) || (IsFloatType(DataType2) && ColumnType() == ctTime)) return GetNullableType(Either);
  // A float added to a Date may carry part of a day, so the result has to be a DateTime down to
  // milliseconds.
  if (IsFloatType(DataType2)) return GetDateTimeType(ctDateTime, Either, 4, Level());
  if (Op != dboMinus || !IsDateTimeType(DataType2)) return nullptr;
  // Two dates are whole days apart, so an integer suffices. The pairs below yield a float: days
  // for time stamps, minutes for times.
  if (ColumnType() == ctDate && IsCode(DataType2, ctDate)) return GetDataType(ctLongInt, Either, Level());
  if ((IsDateOrDateTime(this) && IsDateOrDateTime(DataType2)) || (ColumnType() == ctTime && IsCode(DataType2, ctTime)))
    return GetFloatType(ctFloat, Either, 2, Level());
  return nullptr;
}

void TCvxDateTimeType::CalculateWith(TCvxDataBinaryOperator Op, const TCvxDataValue& DataValue1,
                                     const TCvxDataValue& DataValue2, TCvxDataValue& ResultValue,
                                     const TCvxDataType* DataType1, const TCvxDataType* DataType2,
                                     const TCvxDataType* ResultType) const {
  if (Op != dboPlus && Op != dboMinus) RaiseOperationNotSupported();
  // Tested before the getters, which do not report null, so a null operand makes the result null.
  if (DataType1->IsNull(DataValue1) || DataType2->IsNull(DataValue2)) return ResultType->SetNull(ResultValue);
  const int Sign = Op == dboPlus ? 1 : -1;
  const TCvxColumnType Left = DataType1->ColumnType();
  if (IsNumericType(DataType2)) {
    if (Left == ctDate && IsIntegerType(DataType2)) {
      // Packed dates are not consecutive: 31 January ends in 1 * 32 + 31 = 63 and 1 February in 2
      // * 32 + 1 = 65. The sum is therefore made on day numbers and packed again.
      const int64_t Days = PackedDateToDays(DataType1->GetDate(DataValue1)) + Sign * DataType2->GetInteger(DataValue2);
      return ResultType->SetDate(ResultValue, DaysToPackedDate(static_cast<int32_t>(Days)));
    }
    // The number means minutes for a Time and days otherwise.
    const double X = DataType2->GetDouble(DataValue2);
    if (Left == ctTime)
      return ResultType->SetTime(ResultValue, IncTicksMinutes(Sign * X, DataType1->GetTime(DataValue1)));
    TCvxTimeStamp Result;
    // A Date with a float also arrives here and starts from midnight, so adding 0.25 moves it by
    // 21600000 ms to 06:00.
    IncTimeStampMs(DataType1->GetTimeStamp(DataValue1), Sign * RoundMs(X), Result);
    return ResultType->SetTimeStamp(ResultValue, Result);
  }
  if (Op == dboMinus && IsDateTimeType(DataType2)) {
    const TCvxColumnType Right = DataType2->ColumnType();
    if (Left == ctDate && Right == ctDate)
      return ResultType->SetInteger(ResultValue, PackedDateToDays(DataType1->GetDate(DataValue1)) -
                                                     PackedDateToDays(DataType2->GetDate(DataValue2)));
    if (Left == ctTime && Right == ctTime)
      return ResultType->SetDouble(ResultValue,
                                   TicksToMinutes(DataType1->GetTime(DataValue1) - DataType2->GetTime(DataValue2)));
    // A Date may be mixed with a DateTime, since both yield a time stamp.
    if (Left != ctTime && Right != ctTime) {
      const int64_t Ms = TimeStampDiffMs(DataType1->GetTimeStamp(DataValue1), DataType2->GetTimeStamp(DataValue2));
      // The cast forces a division in floating point, which keeps the fraction: 36 hours are
      // 129600000 ms and give 1.5 days.
      return ResultType->SetDouble(ResultValue, static_cast<double>(Ms) / MsPerDay);
    }
  }
  // Reached by pairs without a meaning, such as the sum of two dates or a Time taken from a Date.
  RaiseOperationNotSupported();
}
