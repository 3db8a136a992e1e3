/*
 * Implements the integer, float, enumeration and GUID column types: how a value is laid out in a
 * field, range-checked, compared, calculated and converted. The type objects hold no values; a
 * TCvxDataValue record holds the bytes or refers to a field, and the type reaches them through
 * FieldPtr. Integer and enumeration setters check the number, stamp the record, then write through
 * the field codec. For a binary operation GetResultDataTypeWith gives the result type, into which
 * CalculateWith stores. Null is marked by a null byte or, for record ids, links and enumerations,
 * by a stored zero, so getters alone cannot tell null from zero.
 */
#include "CvxDataNumeric.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxFieldCodec.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/foundation/kqUtils.h"
#include "platform/rtl/Unicode.h"

using namespace CvxData;

namespace {

std::u16string Dec(int64_t Value) { return Utf8ToUtf16(std::to_string(Value)); }

// The same digits as Dec, into Str: written as UTF-16 two at a time from the
// last, then appended in one copy to the emptied string (its room kept).
void AssignDec(int64_t Value, std::u16string& Str) {
  // The two digits of N stand at offset 2 * N, so 7 is found at 14 as "07". One division by 100
  // thus yields two digits.
  static constexpr char Pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // The lowest value's magnitude is 2^63, which only the unsigned type holds.
  uint64_t Magnitude = Value < 0 ? 0 - static_cast<uint64_t>(Value) : static_cast<uint64_t>(Value);
  char16_t Digits[20];  // a sign and the 19 digits of the lowest value
  char16_t* At = Digits + 20;
  // 12345 writes 45, then 23, and leaves 1 for the code below. At runs backwards, so the text ends
  // at the end of Digits whatever its length.
  while (Magnitude >= 100) {
    const size_t Pair = static_cast<size_t>(Magnitude % 100) * 2;
    Magnitude /= 100;
    *--At = static_cast<char16_t>(Pairs[Pair + 1]);
    *--At = static_cast<char16_t>(Pairs[Pair]);
  }
  // From 0 to 99 is left here. A single digit is written without the table, which would add a
  // leading zero, and a Value of 0 gives "0" this way.
  if (Magnitude >= 10) {
    const size_t Pair = static_cast<size_t>(Magnitude) * 2;
    *--At = static_cast<char16_t>(Pairs[Pair + 1]);
    *--At = static_cast<char16_t>(Pairs[Pair]);
  } else {
    *--At = static_cast<char16_t>(u'0' + Magnitude);
  }
  // The sign goes in last because the buffer is filled from the right.
  if (Value < 0) *--At = u'-';
  Str.clear();
  Str.append(At, static_cast<size_t>(Digits + 20 - At));
}

// Decimal text of a 128-bit intermediate result.
std::u16string Dec128(__int128 Value) {
  // Anything that fits 64 bits goes to Dec, including 0, for which the loop below would give an
  // empty text.
  if (Value >= INT64_MIN && Value <= INT64_MAX) return Dec(static_cast<int64_t>(Value));
  const bool Negative = Value < 0;
  // The negation is done unsigned because the magnitude of the lowest 128-bit value does not fit
  // the signed type.
  unsigned __int128 Magnitude = Negative ? -static_cast<unsigned __int128>(Value) : Value;
  std::u16string Digits;
  while (Magnitude) {
    // Digits come out lowest first, so each goes in front of those already there.
    Digits.insert(Digits.begin(), static_cast<char16_t>(u'0' + static_cast<int>(Magnitude % 10)));
    Magnitude /= 10;
  }
  return Negative ? u"-" + Digits : Digits;
}

// Tells whether a record's own code can decide the width of its field. CopyTo, SetNull and
// SetInteger fall back on the type's code where it cannot.
bool IsIntegerCode(TCvxColumnType Code) {
  switch (Code) {
    case ctInt16:
    case ctByte:
    case ctBoolean:
    case ctRecordId:
    case ctLink:
    case ctLongInt:
    case ctInt64:
      return true;
    default:
      return false;
  }
}

// Rank of the implicit widening: a type converts implicitly from every integer
// type of a lower or equal rank.
int WideningRank(TCvxColumnType Code) {
  // A Byte (1) goes into an Integer (3) implicitly, while an Integer into a SmallInt (2) must be
  // asked for explicitly. RecordId, Link and LongInt share rank 3 and so convert into each other
  // both ways.
  switch (Code) {
    case ctBoolean:
      return 0;
    case ctByte:
      return 1;
    case ctInt16:
      return 2;
    case ctInt64:
      return 4;
    default:
      return 3;  // RecordId, Link, LongInt
  }
}

// The 64-bit number narrowed to the width of Code without a range check.
int64_t Narrow(int64_t Value, TCvxColumnType Code) {
  // For example 300 becomes 44 as a Byte, 40000 becomes -25536 as an Int16, and any number but 0
  // becomes 1 as a Boolean.
  switch (Code) {
    case ctInt16:
      return static_cast<int16_t>(Value);
    case ctByte:
      return static_cast<uint8_t>(Value);
    case ctBoolean:
      return Value != 0;
    // The result is signed, so 3000000000 turns into -1294967296. For a RecordId or Link, whose
    // MinValue is 0, SetInteger then refuses it.
    case ctRecordId:
    case ctLink:
    case ctLongInt:
      return static_cast<int32_t>(Value);
    default:
      return Value;
  }
}

// Code 81 for a value outside DataType's range; any type but an integer type
// reports the 64-bit bounds.
[[noreturn]] void RaiseIntegerRange(const TCvxDataType* DataType, const std::u16string& Value) {
  const auto* Integer = dynamic_cast<const TCvxIntegerType*>(DataType);
  const int64_t Min = Integer ? Integer->MinValue() : INT64_MIN;
  const int64_t Max = Integer ? Integer->MaxValue() : INT64_MAX;
  throw ECvxEngine(81, TkqFormatArgs{Value, DataType->SqlName(), Dec(Min), Dec(Max)});
}

// Stores a 128-bit intermediate result through ResultType, which checks its
// own range; beyond 64 bits the result cannot be stored at all.
void SetWideInteger(const TCvxDataType* ResultType, TCvxDataValue& ResultValue, __int128 Value) {
  // The test must come before the cast, which would otherwise wrap: 9223372036854775807 + 1 is
  // still exact here and is reported with its full digits.
  if (Value < INT64_MIN || Value > INT64_MAX) RaiseIntegerRange(ResultType, Dec128(Value));
  ResultType->SetInteger(ResultValue, static_cast<int64_t>(Value));
}

// Rounds to the nearest integer, halves to even; code 81 for ToType when the
// double has no 64-bit integer value.
int64_t RoundToInt64(double Value, const TCvxDataType* ToType) {
  // Under the default rounding mode 2.5 gives 2 and 3.5 gives 4.
  const double Rounded = std::nearbyint(Value);
  // The upper bound is exclusive: 2^63 is an exact double but one more than the largest int64_t.
  // The condition is written as a negation so that a NaN, for which both comparisons are false, is
  // refused too.
  if (!(Rounded >= -9223372036854775808.0 && Rounded < 9223372036854775808.0))
    RaiseIntegerRange(ToType, FloatToStrPoint(Value));
  return static_cast<int64_t>(Rounded);
}

// At least one digit is required from From on, so a lone sign is not a number.
bool IsDecimal(const std::u16string& S, size_t From) {
  if (From >= S.size()) return false;
  for (size_t I = From; I < S.size(); ++I)
    if (S[I] < u'0' || S[I] > u'9') return false;
  return true;
}

// A decimal or '$'-prefixed hexadecimal 64-bit integer, optionally signed.
int64_t StrToInt64(const std::u16string& S) {
  // Each way of failing, whether no digits, a foreign character or too large a number, falls
  // through to the one throw at the end.
  size_t Pos = 0;
  const bool Negative = !S.empty() && S[0] == u'-';
  if (!S.empty() && (S[0] == u'-' || S[0] == u'+')) ++Pos;
  unsigned __int128 Magnitude = 0;
  bool Valid = Pos < S.size();
  // "$FF" gives 255 and "-$FF" gives -255. "$FFFFFFFFFFFFFFFF" gives -1, since all 64 bits are
  // taken as they stand.
  if (Valid && S[Pos] == u'$') {
    Valid = ++Pos < S.size();
    for (; Valid && Pos < S.size(); ++Pos) {
      const char16_t C = S[Pos];
      int Digit = C >= u'0' && C <= u'9'   ? C - u'0'
                  : C >= u'a' && C <= u'f' ? C - u'a' + 10
                  : C >= u'A' && C <= u'F' ? C - u'A' + 10
                                           : -1;
      // The limit is tested before the multiplication, so Magnitude stays near 2^64 at most and
      // cannot overflow 128 bits however long the text is. What slips just past 64 bits is caught
      // by the UINT64_MAX test after the loop.
      Valid = Digit >= 0 && Magnitude <= (static_cast<unsigned __int128>(1) << 64) / 16;
      Magnitude = Magnitude * 16 + (Digit < 0 ? 0 : Digit);
    }
    // Hexadecimal text stands for the 64-bit pattern, as a sign-less number.
    if (Valid && Magnitude <= UINT64_MAX) {
      const auto Bits = static_cast<int64_t>(static_cast<uint64_t>(Magnitude));
      return Negative ? -Bits : Bits;
    }
  } else if (IsDecimal(S, Pos)) {
    // Magnitude may reach 2^63, one above INT64_MAX, because that is the magnitude of the lowest
    // value. Stopping at the first digit beyond it keeps the product small for a text of any
    // length.
    for (; Valid && Pos < S.size(); ++Pos) {
      Magnitude = Magnitude * 10 + (S[Pos] - u'0');
      Valid = Magnitude <= static_cast<unsigned __int128>(INT64_MAX) + 1;
    }
    // 9223372036854775808 passes with a minus sign but not without one. The negation is done in
    // 128 bits, where it cannot overflow.
    if (Valid && (Negative || Magnitude <= INT64_MAX))
      return Negative ? static_cast<int64_t>(-static_cast<__int128>(Magnitude)) : static_cast<int64_t>(Magnitude);
  }
  throw EkqConvertError(kqFormat(u"\"%s\" is not a valid integer value", {S}));
}

// Compares instead of subtracting, as the difference of two 64-bit numbers may not fit 64 bits.
int32_t CompareNumbers(int64_t A, int64_t B) { return A < B ? CVX_CMP_LESS : A > B ? CVX_CMP_GREATER : CVX_CMP_EQUAL; }

}  // namespace

// ---- TCvxNumericType ----

TCvxNumericType::TCvxNumericType(TCvxColumnType AColumnType, bool ANullable, int16_t ALevel)
    : TCvxDataType(AColumnType, ANullable, ALevel),
      FHasNullByte(ANullable && ColumnTypeHasNullByte(AColumnType, ALevel)) {
  // FHasNullByte is settled once, from nullability, column code and level. A nullable type may
  // lack the byte, so Nullable() and HasNullByte() are not interchangeable in the code below.
  JoinFamily(kNumericFamily);
}

// Only implicit conversions count. If each type converts into the other, as RecordId and LongInt
// do, the type that was asked wins, so the answer depends on which side the call is made from.
const TCvxDataType* TCvxNumericType::GetSuperType(const TCvxDataType* OtherType) const {
  if (!IsNumericType(OtherType)) return nullptr;
  if (CanConvert(OtherType, this, false)) return this;
  if (CanConvert(this, OtherType, false)) return OtherType;
  return nullptr;
}

// ---- TCvxIntegerType ----

TCvxIntegerType::TCvxIntegerType(TCvxColumnType AColumnType, bool ANullable, int16_t ALevel)
    : TCvxNumericType(AColumnType, ANullable, ALevel) {
  JoinFamily(kIntegerFamily);
}

// The size covers the number and its null byte, if there is one: a BigInt takes 8 bytes, or 9 with
// the null byte. Where in the field that byte stands depends on the level, see NullByteOffset.
int16_t TCvxIntegerType::GetDataSize() const {
  return static_cast<int16_t>(WidthOf(ColumnType()) + (HasNullByte() ? 1 : 0));
}

std::u16string TCvxIntegerType::GetSqlName() const {
  switch (ColumnType()) {
    case ctInt16:
      return u"SmallInt";
    case ctByte:
      return u"Byte";
    case ctBoolean:
      return u"Boolean";
    case ctRecordId:
      return u"RecordId";
    case ctLink:
      return u"Link";
    case ctInt64:
      return u"BigInt";
    default:
      return u"Integer";
  }
}

std::u16string TCvxIntegerType::GetCvpName() const { return u"Integer"; }

// Byte, Boolean, RecordId and Link take the default: their range starts at 0, and SetInteger
// refuses a negative number for them.
int64_t TCvxIntegerType::MinValue() const {
  switch (ColumnType()) {
    case ctInt16:
      return INT16_MIN;
    case ctLongInt:
      return INT32_MIN;
    case ctInt64:
      return INT64_MIN;
    default:
      return 0;
  }
}

// Returns the type if its fields are a bare number of 1, 2, 4 or 8 bytes plus at most a null byte,
// so that a caller may read them directly. Boolean, RecordId and Link give nullptr, as does a
// nullable type without a null byte. Width excludes the null byte, may be omitted, and is left
// untouched when nullptr is returned.
const TCvxIntegerType* PlainIntegerType(const TCvxDataType* Type, int32_t* Width) {
  if (!IsIntegerType(Type) || (Type->Nullable() && !Type->HasNullByte())) return nullptr;
  int32_t Bytes = 0;
  switch (Type->ColumnType()) {
    case ctByte: Bytes = 1; break;
    case ctInt16: Bytes = 2; break;
    case ctLongInt: Bytes = 4; break;
    case ctInt64: Bytes = 8; break;
    default: return nullptr;
  }
  if (Width) *Width = Bytes;
  // The static cast relies on the IsIntegerType test at the top.
  return static_cast<const TCvxIntegerType*>(Type);
}

// LongInt, RecordId and Link share the 32-bit default. Boolean ends at 1, so SetInteger refuses a
// 2, while ConvertFrom first narrows it to 1.
int64_t TCvxIntegerType::MaxValue() const {
  switch (ColumnType()) {
    case ctInt16:
      return INT16_MAX;
    case ctByte:
      return UINT8_MAX;
    case ctBoolean:
      return 1;
    case ctInt64:
      return INT64_MAX;
    default:
      return INT32_MAX;
  }
}

// Decides which operand's type rules a calculation in GetResultDataTypeWith. No type is wider than
// itself and no two are wider than each other, which is why handing the question on to the wider
// type there comes to an end. This is not the order of WideningRank: Int64 does not count as wider
// than RecordId or Link here.
bool TCvxIntegerType::IsWiderThan(const TCvxDataType* OtherType) const {
  const TCvxColumnType Other = OtherType->ColumnType();
  const bool Narrow16 = Other == ctInt16 || Other == ctByte || Other == ctBoolean;
  switch (ColumnType()) {
    case ctInt16:
      return Other == ctByte || Other == ctBoolean;
    case ctByte:
      return Other == ctBoolean;
    case ctRecordId:
    case ctLink:
    case ctLongInt:
      return Narrow16;
    case ctInt64:
      return Narrow16 || Other == ctLongInt;
    default:
      return false;
  }
}

void TCvxIntegerType::RaiseOutOfRange(const std::string& Value) const {
  throw ECvxEngine(81, TkqFormatArgs{Value, SqlName(), Dec(MinValue()), Dec(MaxValue())});
}

void TCvxIntegerType::GetDefault(TCvxDataValue& ThisValue) const { SetInteger(ThisValue, 0); }
void TCvxIntegerType::GetMaximum(TCvxDataValue& ThisValue) const { SetInteger(ThisValue, MaxValue()); }
// From level 4 on, a nullable type answers null as its minimum. A type that is not nullable, or is
// of a lower level, answers its smallest number.
void TCvxIntegerType::GetMinimum(TCvxDataValue& ThisValue) const {
  if (Nullable() && Level() > 3)
    SetNull(ThisValue);
  else
    SetInteger(ThisValue, MinValue());
}

int32_t TCvxIntegerType::GetSize(const TCvxDataValue&) const { return GetDataSize(); }

void TCvxIntegerType::CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const {
  // A source without a value empties the target too, rather than leaving an old value in it.
  if (!ThisValue.Assigned) {
    DoneValue(OtherValue);
  } else if (IsReference(ThisValue)) {
    CopyReference(ThisValue, OtherValue);
  } else {
    // Only a target without a value takes the source's column code; one that is already assigned
    // keeps its own.
    if (!OtherValue.Assigned) {
      OtherValue.ColumnType = ThisValue.ColumnType;
      OtherValue.Assigned = true;
    }
    // The source's code sets how many bytes are copied, with the type's code as a fallback.
    const TCvxColumnType Code = IsIntegerCode(ValueCode(ThisValue)) ? ValueCode(ThisValue) : ColumnType();
    // Number and null byte are copied together as raw bytes, whichever of them comes first at this
    // level, so a null stays a null without being tested for.
    std::memcpy(FieldPtr(OtherValue), ThisValue.Number, WidthOf(Code) + (HasNullByte() ? 1 : 0));
  }
}

void TCvxIntegerType::SetReference(TCvxDataValue& ThisValue, void* Ref) const {
  MakeReference(ThisValue, ColumnType(), Ref);
}

// The reference takes the column code of OtherType, so a BigInt type that refers to a SmallInt
// field reads and writes two bytes there. Null byte and level still come from this type, so both
// types must lay these out alike.
void TCvxIntegerType::SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue,
                                   const TCvxDataType* OtherType) const {
  MakeReference(ThisValue, OtherType->ColumnType(), FieldPtr(OtherValue));
}

void TCvxIntegerType::Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                             const TCvxDataType* OtherType) const {
  if (!IsIntegerType(OtherType)) RaiseTypeMismatch(OtherType, this);
  // The number goes through SetInteger unnarrowed: assigning 300 to a Byte raises code 81, whereas
  // ConvertFrom turns it into 44.
  if (!AssignedEmptyOrNull(ThisValue, OtherValue, OtherType)) SetInteger(ThisValue, OtherType->GetInteger(OtherValue));
}

bool TCvxIntegerType::IsNull(const TCvxDataValue& ThisValue) const {
  if (!Nullable()) return false;
  // A record without a value has no code to go by yet, so the type's own code is used.
  return IsNullAt(FieldPtr(ThisValue), ThisValue.Assigned ? ValueCode(ThisValue) : ColumnType());
}

// The byte of an integer field of code Code that marks it null: the field
// codec's indicator, first from level 6 on, else behind the value.
static int32_t NullByteOffset(int32_t Width, int16_t Level) { return Level > 5 ? 0 : Width; }
// Where the value of such a field starts.
static int32_t ValueOffset(bool HasNullByte, int16_t Level) { return HasNullByte && Level > 5 ? 1 : 0; }

// Of the plain integer codes only the null byte marks a null (the field
// codec's IsFieldNull), read here in place; any other code takes the codec.
bool TCvxIntegerType::IsNullAt(const uint8_t* Ptr, TCvxColumnType Code) const {
  if (!Nullable()) return false;
  switch (Code) {
    // In a nullable RecordId or Link the number 0 itself means null, and a null byte is not looked
    // at. In a type that is not nullable 0 is an ordinary value, as the first line has already
    // answered.
    case ctRecordId:
    case ctLink: return TkqMemory::ReadInt32(Ptr, 0) == 0;
    case ctByte:
    case ctBoolean:
    case ctInt16:
    case ctLongInt:
    // Up to level 5 an Integer field is four bytes of number and then the indicator at offset 4;
    // from level 6 on the indicator is at 0 and the number starts at 1. A nullable type without a
    // null byte never reports null for these codes.
    case ctInt64: return HasNullByte() && Ptr[NullByteOffset(WidthOf(Code), Level())] == 0;
    default: return IsFieldNull(Ptr, Code, 0, WidthOf(Code) + (HasNullByte() ? 1 : 0), HasNullByte(), Level());
  }
}

// A 32-bit integer field in one read of its indicator and number, in place
// as the field codec reads it: null where the indicator says so (only a
// nullable type keeps one), as the general path of ReadField gives.
[[gnu::always_inline]] static inline bool ReadLongIntField(const uint8_t* Ptr, bool NullByte, int16_t Level,
                                                           int64_t& Value) {
  if (NullByte && Ptr[NullByteOffset(4, Level)] == 0) return false;
  Value = TkqMemory::ReadInt32(Ptr, ValueOffset(NullByte, Level));
  return true;
}

// A reference made by SetReference carries the type's own code.
bool TCvxIntegerType::ReadField(const void* Field, int64_t& Value) const {
  // A false result means null and leaves Value as it was, so the caller must not use it then.
  const auto* Ptr = static_cast<const uint8_t*>(Field);
  // Only LongInt may take this path: the inline read knows just the null byte, while a RecordId or
  // Link of the same width also has to be checked for a null 0.
  if (ColumnType() == ctLongInt) return ReadLongIntField(Ptr, HasNullByte(), Level(), Value);
  if (IsNullAt(Ptr, ColumnType())) return false;
  Value = IntegerAt(Ptr, ColumnType());
  return true;
}

void TCvxIntegerType::SetNull(TCvxDataValue& ThisValue) const {
  if (!Nullable()) RaiseNotNullable(SqlName());
  // Stamp comes before ValueCode and FieldPtr are used, because a record not yet assigned need not
  // have a code of its own. The nullability test stands before it, so a refused call leaves the
  // record unchanged.
  Stamp(ThisValue);
  const TCvxColumnType Code = IsIntegerCode(ValueCode(ThisValue)) ? ValueCode(ThisValue) : ColumnType();
  WriteFieldNull(FieldPtr(ThisValue), 0, WidthOf(Code) + (HasNullByte() ? 1 : 0), Code, HasNullByte(), Level());
}

void TCvxIntegerType::SetInteger(TCvxDataValue& ThisValue, int64_t Value) const {
  // The range is that of this type, not of a field referred to. The test comes before Stamp, so a
  // refused number leaves the record as it was.
  if (Value < MinValue() || Value > MaxValue()) RaiseOutOfRange(std::to_string(Value));
  Stamp(ThisValue);
  // A reference to another integer field is written at that field's width.
  const TCvxColumnType Code = IsIntegerCode(ValueCode(ThisValue)) ? ValueCode(ThisValue) : ColumnType();
  uint8_t* Ptr = FieldPtr(ThisValue);
  const int32_t Size = WidthOf(Code) + (HasNullByte() ? 1 : 0);
  // The last argument of each writer is its null flag; false writes a present value, which also
  // clears an earlier null. Nulls go through SetNull.
  switch (Code) {
    case ctInt16:
      WriteFieldInt16(Ptr, 0, Size, HasNullByte(), Level(), static_cast<int16_t>(Value), false);
      break;
    case ctByte:
    case ctBoolean:
      // Narrow keeps a Boolean field at 0 or 1 even when a wider type writes to it through a
      // reference: a 5 is stored as 1.
      WriteFieldUInt8(Ptr, 0, Size, HasNullByte(), Level(), static_cast<uint8_t>(Narrow(Value, Code)), false);
      break;
    case ctInt64:
      WriteFieldInt64(Ptr, 0, Size, HasNullByte(), Level(), Value, false);
      break;
    default:
      WriteFieldInt32(Ptr, 0, Size, HasNullByte(), Level(), static_cast<int32_t>(Value), false);
      break;
  }
}

// A null comes back as 0, the same as a stored zero. Callers to whom the difference matters ask
// IsNull first, as CompareTo and CalculateWith do.
int64_t TCvxIntegerType::GetInteger(const TCvxDataValue& ThisValue) const {
  return IntegerAt(FieldPtr(ThisValue), ValueCode(ThisValue));
}

// The field codec's reading of each width, in place: a field whose null byte
// marks a null reads 0.
int64_t TCvxIntegerType::IntegerAt(const uint8_t* Ptr, TCvxColumnType Code) const {
  // Codes that are not integer codes are sorted out first, so WidthOf below is asked about integer
  // codes only.
  switch (Code) {
    case ctInt16:
    case ctByte:
    case ctBoolean:
    case ctRecordId:
    case ctLink:
    case ctLongInt:
    case ctInt64: break;
    default: return 0;
  }
  const bool NullByte = HasNullByte();
  if (NullByte && Ptr[NullByteOffset(WidthOf(Code), Level())] == 0) return 0;
  const int32_t At = ValueOffset(NullByte, Level());
  // Byte and Boolean are read unsigned, so a stored FF is 255; the other widths keep their sign
  // when widened to 64 bits.
  switch (Code) {
    case ctInt16: return TkqMemory::ReadInt16(Ptr, At);
    case ctByte:
    case ctBoolean: return TkqMemory::ReadUInt8(Ptr, At);
    case ctInt64: return TkqMemory::ReadInt64(Ptr, At);
    default: return TkqMemory::ReadInt32(Ptr, At);
  }
}

// A double holds integers exactly only up to 2^53. Beyond that the number is rounded, so
// 9007199254740993 becomes 9007199254740992.
double TCvxIntegerType::GetDouble(const TCvxDataValue& ThisValue) const {
  return static_cast<double>(GetInteger(ThisValue));
}

// A float is not accepted on this side. TCvxFloatType::CanCompareTo does accept integers, so a
// mixed comparison has to be asked of the float type.
bool TCvxIntegerType::CanCompareTo(const TCvxDataType* OtherType) const { return IsIntegerType(OtherType); }

int32_t TCvxIntegerType::CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                   const TCvxDataType* OtherType, TStrCmpOptions) const {
  // One null operand is enough, and two nulls are not equal either.
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return CVX_CMP_UNDETERMINED;
  return CompareNumbers(GetInteger(ThisValue), OtherType->GetInteger(OtherValue));
}

bool TCvxIntegerType::CanConvertTo(const TCvxDataType* OtherType, bool Explicitly) const {
  // The target type is asked, so the widening rule stands in one place, CanConvertFrom.
  if (IsIntegerType(OtherType)) return OtherType->CanConvertFrom(this, Explicitly);
  return TCvxDataType::CanConvertTo(OtherType, Explicitly);
}

bool TCvxIntegerType::CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const {
  // Between integer types an explicit conversion is always allowed, whatever the widths, since
  // ConvertFrom narrows the number. An implicit one must not lose rank.
  if (IsNullType(OtherType)) return true;
  if (IsIntegerType(OtherType))
    return Explicitly || WideningRank(OtherType->ColumnType()) <= WideningRank(ColumnType());
  return TCvxDataType::CanConvertFrom(OtherType, Explicitly);
}

void TCvxIntegerType::ConvertTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue,
                                const TCvxDataType* OtherType) const {
  // Null is dealt with first, because the getters would pass it on as 0. Another integer type does
  // the work in its own ConvertFrom and so narrows the number, while a float takes it through its
  // SetInteger.
  if (IsNull(ThisValue))
    OtherType->SetNullOrDefault(OtherValue);
  else if (IsFloatType(OtherType))
    OtherType->SetInteger(OtherValue, GetInteger(ThisValue));
  else if (IsIntegerType(OtherType))
    OtherType->ConvertFrom(OtherValue, ThisValue, this);
  else
    TCvxDataType::ConvertTo(ThisValue, OtherValue, OtherType);
}

void TCvxIntegerType::ConvertFrom(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                  const TCvxDataType* OtherType) const {
  const bool Float = IsFloatType(OtherType);
  if (!Float && !IsIntegerType(OtherType) && !IsNullType(OtherType))
    return TCvxDataType::ConvertFrom(ThisValue, OtherValue, OtherType);
  // With nulls out of the way here, a null type does not reach the number reading below.
  if (OtherType->IsNull(OtherValue)) return SetNullOrDefault(ThisValue);
  // The number must be read before InitValue: when a record is converted in place, source and
  // target are the same and the source would be lost.
  const int64_t Number =
      Float ? RoundToInt64(OtherType->GetDouble(OtherValue), this) : OtherType->GetInteger(OtherValue);
  // In place the record takes this type's code.
  if (&ThisValue == &OtherValue) InitValue(ThisValue);
  // Narrowing first means that a number too large for the width is cut down rather than refused:
  // 300 is stored in a Byte as 44. TCvxFloatType::ConvertTo does not narrow, so there 300.0 into a
  // Byte raises code 81.
  SetInteger(ThisValue, Narrow(Number, ColumnType()));
}

// Null gives an empty text, which ConvertFromString reads back as null. AssignDec reuses the room
// Str already has, which helps a caller that passes the same string again and again.
void TCvxIntegerType::ConvertToString(const TCvxDataValue& ThisValue, std::u16string& Str) const {
  if (IsNull(ThisValue))
    Str.clear();
  else if (ColumnType() == ctBoolean)
    Str = GetInteger(ThisValue) ? u"True" : u"False";
  else
    AssignDec(GetInteger(ThisValue), Str);
}

// Gives the same text as ConvertToString, but from the bare bytes of a field, with no record
// around them. Field must have the layout of this type: its width, null byte and level.
void TCvxIntegerType::FieldToString(const void* Field, std::u16string& Str) const {
  int64_t Value = 0;
  // The 32-bit field read in line: a column's text is asked once per row.
  const bool Held = ColumnType() == ctLongInt
                        ? ReadLongIntField(static_cast<const uint8_t*>(Field), HasNullByte(), Level(), Value)
                        : ReadField(Field, Value);
  if (!Held)
    Str.clear();
  else if (ColumnType() == ctBoolean)
    Str = Value ? u"True" : u"False";
  else
    AssignDec(Value, Str);
}

void TCvxIntegerType::ConvertFromString(TCvxDataValue& ThisValue, const std::u16string& Str) const {
  // An empty text is null, so for a type that is not nullable it ends in the error that SetNull
  // raises.
  if (Str.empty()) return SetNull(ThisValue);
  // A Boolean is read by its two names only; "1" or "0" raises code 81 below.
  if (ColumnType() != ctBoolean) return SetInteger(ThisValue, StrToInt64(Str));
  if (CompareIdentifiers(Str, u"True") == 0)
    SetInteger(ThisValue, 1);
  else if (CompareIdentifiers(Str, u"False") == 0)
    SetInteger(ThisValue, 0);
  else
    throw ECvxEngine(81, TkqFormatArgs{Str, u"Boolean", u"0", u"1"});
}

// Only the minus has a result type here; nullptr for the other operators says that there is none.
const TCvxDataType* TCvxIntegerType::GetResultDataType(TCvxDataUnaryOperator Op) const {
  if (Op != duoMinus) return nullptr;
  // The negation of a Byte needs a sign: the cached Int16 of the same kind.
  if (ColumnType() == ctByte) return GetDataType(ctInt16, Nullable(), Level());
  // The width stays the same for the others, so negating the lowest value may not fit: -(-32768)
  // in a SmallInt raises code 81 in CalculateWith.
  return this;
}

const TCvxDataType* TCvxIntegerType::GetResultDataTypeWith(TCvxDataBinaryOperator Op, const TCvxDataType* DataType1,
                                                           const TCvxDataType* DataType2) const {
  if (!IsIntegerType(DataType1) || !IsIntegerType(DataType2)) return nullptr;
  // Picks the operand type that is not this one. If both are this very type, Other is this as well
  // and nothing is handed on.
  const TCvxDataType* Other = DataType1 == this ? DataType2 : DataType1;
  // The wider operand decides: for SmallInt + Integer the question goes to the Integer type,
  // whichever of the two was asked first.
  if (Other != this && static_cast<const TCvxIntegerType*>(Other)->IsWiderThan(this))
    return Other->GetResultDataTypeWith(Op, DataType1, DataType2);
  const bool ResultNullable = DataType1->Nullable() || DataType2->Nullable();
  const TCvxColumnType Code = ColumnType();
  const bool Wide = Code == ctRecordId || Code == ctLink || Code == ctLongInt || Code == ctInt64;
  TCvxColumnType Result;
  switch (Op) {
    case dboPlus:
    case dboMinus:
      if (Code == ctBoolean) return nullptr;
      // Sums get the next larger type, so that they fit: 255 + 255 = 510 and 0 - 255 = -255 both
      // need the Int16 that two Bytes yield. For Int64 there is nothing larger, and a sum beyond
      // it raises code 81 when it is stored.
      Result = Wide ? ctInt64 : Code == ctInt16 ? ctLongInt : ctInt16;
      break;
    case dboMultiply:
      if (Code == ctBoolean) return nullptr;
      // A product needs more room than a sum: 255 * 255 = 65025 is already too much for an Int16,
      // while -32768 * -32768 = 1073741824 still fits a LongInt.
      Result = Wide ? ctInt64 : ctLongInt;
      break;
    case dboDivide:
      // Plain division gives a float even for two integers; dboDiv below is the division that
      // stays an integer.
      return GetFloatType(ctFloat, ResultNullable, 2, Level());
    case dboDiv:
    case dboMod:
    case dboAnd:
    case dboOr:
      // These operators do not widen: the small types and Int64 keep their code, while RecordId
      // and Link become a LongInt. One quotient of the small types can still overflow: -32768 div
      // -1 is 32768, and storing it in an Int16 raises code 81.
      Result = Code == ctInt64 || !Wide ? Code : ctLongInt;
      break;
    default:
      return nullptr;
  }
  return GetDataType(Result, ResultNullable, Level());
}

void TCvxIntegerType::CalculateWith(TCvxDataBinaryOperator Op, const TCvxDataValue& DataValue1,
                                    const TCvxDataValue& DataValue2, TCvxDataValue& ResultValue,
                                    const TCvxDataType* DataType1, const TCvxDataType* DataType2,
                                    const TCvxDataType* ResultType) const {
  // ResultType must be nullable for this, which holds for a type from GetResultDataTypeWith, as
  // that is nullable when either operand is.
  if (DataType1->IsNull(DataValue1) || DataType2->IsNull(DataValue2)) return ResultType->SetNull(ResultValue);
  // In 128 bits none of the operations below can overflow, since the largest product of two 64-bit
  // numbers is 2^126. Even the lowest value divided by -1 has a result, which SetWideInteger then
  // reports as out of range.
  const __int128 A = DataType1->GetInteger(DataValue1);
  const __int128 B = DataType2->GetInteger(DataValue2);
  switch (Op) {
    case dboPlus:
      return SetWideInteger(ResultType, ResultValue, A + B);
    case dboMinus:
      return SetWideInteger(ResultType, ResultValue, A - B);
    case dboMultiply:
      return SetWideInteger(ResultType, ResultValue, A * B);
    case dboDivide: {
      // Both operands are divided as doubles, so numbers beyond 2^53 are rounded first.
      const double Divisor = DataType2->GetDouble(DataValue2);
      if (Divisor == 0.0) RaiseDivisionByZero();
      return ResultType->SetDouble(ResultValue, DataType1->GetDouble(DataValue1) / Divisor);
    }
    case dboDiv:
      // The quotient is cut towards zero and the remainder takes the sign of the dividend: -7 div
      // 2 is -3, and -7 mod 2 is -1. Division by zero has to be caught beforehand, as it is
      // undefined for integers.
      if (B == 0) RaiseDivisionByZero();
      return SetWideInteger(ResultType, ResultValue, A / B);
    case dboMod:
      if (B == 0) RaiseDivisionByZero();
      return SetWideInteger(ResultType, ResultValue, A % B);
    case dboAnd:
      return SetWideInteger(ResultType, ResultValue, A & B);
    case dboOr:
      return SetWideInteger(ResultType, ResultValue, A | B);
    default:
      RaiseOperationNotSupported();
  }
}

void TCvxIntegerType::CalculateWith(TCvxDataUnaryOperator Op, TCvxDataValue& ThisValue,
                                    const TCvxDataValue& ArgumentValue, const TCvxDataType* ArgumentType) const {
  // An unknown operator is refused before the argument is looked at, so it raises even for a null.
  if (Op != duoMinus && Op != duoNot && Op != duoInc) RaiseOperationNotSupported();
  if (ArgumentType->IsNull(ArgumentValue)) return SetNull(ThisValue);
  // The argument is copied out before ThisValue is written, so both may be the same record.
  const __int128 V = ArgumentType->GetInteger(ArgumentValue);
  // duoNot is the bitwise complement, so 5 gives -6. The result must fit this type: duoInc at
  // MaxValue raises code 81 instead of wrapping round.
  SetWideInteger(this, ThisValue, Op == duoMinus ? -V : Op == duoNot ? ~V : V + 1);
}

// ---- TCvxFloatType ----

TCvxFloatType::TCvxFloatType(TCvxColumnType ADataType, bool ANullable, int16_t AScale, int16_t ALevel)
    : TCvxNumericType(ADataType, ANullable, ALevel), FPrecision(15), FScale(AScale) {
  // The precision is fixed at 15 and is what CompareTo passes on to SameFloatDigits. The scale
  // does not change how a value is stored; it is handed on to the nullable and level variants
  // below.
  JoinFamily(kFloatFamily);
}

int16_t TCvxFloatType::GetDataSize() const { return static_cast<int16_t>(8 + (HasNullByte() ? 1 : 0)); }
std::u16string TCvxFloatType::GetSqlName() const { return u"DOUBLE"; }
std::u16string TCvxFloatType::GetCvpName() const { return u"Real"; }

// Returns this very type when nothing would change, otherwise the variant that differs in
// nullability alone, with scale and level carried over.
const TCvxDataType* TCvxFloatType::GetNullableType(bool Nullable) const {
  return Nullable == this->Nullable() ? this : GetFloatType(ctFloat, Nullable, FScale, Level());
}

const TCvxDataType* TCvxFloatType::GetLevelType(int16_t Level) const {
  return Level == this->Level() ? this : GetFloatType(ctFloat, Nullable(), FScale, Level);
}

void TCvxFloatType::GetDefault(TCvxDataValue& ThisValue) const { SetDouble(ThisValue, 0.0); }
// This is a nominal bound, not the largest double, and SetDouble does not enforce it: a larger
// number is still stored.
void TCvxFloatType::GetMaximum(TCvxDataValue& ThisValue) const { SetDouble(ThisValue, 1e16); }
// The same level rule as for integers: null from level 4 on if the type is nullable, else the
// nominal lower bound.
void TCvxFloatType::GetMinimum(TCvxDataValue& ThisValue) const {
  if (Nullable() && Level() > 3)
    SetNull(ThisValue);
  else
    SetDouble(ThisValue, -1e16);
}

int32_t TCvxFloatType::GetSize(const TCvxDataValue&) const { return GetDataSize(); }

void TCvxFloatType::CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const {
  CopyFixed(ThisValue, OtherValue);
}

void TCvxFloatType::SetReference(TCvxDataValue& ThisValue, void* Ref) const { MakeReference(ThisValue, ctFloat, Ref); }

void TCvxFloatType::SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue, const TCvxDataType*) const {
  ReferToValue(ThisValue, OtherValue);
}

void TCvxFloatType::Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                           const TCvxDataType* OtherType) const {
  // Unlike the integer type, this one does not check the family of OtherType; what counts is that
  // its GetDouble gives a number.
  if (!AssignedEmptyOrNull(ThisValue, OtherValue, OtherType)) SetDouble(ThisValue, OtherType->GetDouble(OtherValue));
}

bool TCvxFloatType::IsNull(const TCvxDataValue& ThisValue) const {
  return Nullable() && IsFieldNull(FieldPtr(ThisValue), ctFloat, 0, GetDataSize(), HasNullByte(), Level());
}

void TCvxFloatType::SetNull(TCvxDataValue& ThisValue) const {
  if (!Nullable()) RaiseNotNullable(SqlName());
  Stamp(ThisValue);
  WriteFieldNull(FieldPtr(ThisValue), 0, GetDataSize(), ctFloat, HasNullByte(), Level());
}

// Storing through a double rounds integers beyond 2^53.
void TCvxFloatType::SetInteger(TCvxDataValue& ThisValue, int64_t Value) const {
  SetDouble(ThisValue, static_cast<double>(Value));
}

// The number is stored as given, without a range test. The binary CalculateWith tests its result
// for infinity and NaN before it calls this.
void TCvxFloatType::SetDouble(TCvxDataValue& ThisValue, double Value) const {
  Stamp(ThisValue);
  WriteFieldDouble(FieldPtr(ThisValue), 0, GetDataSize(), HasNullByte(), Level(), Value, false);
}

// Only the number is returned, with no sign of whether the field was null, so callers ask IsNull
// first.
double TCvxFloatType::GetDouble(const TCvxDataValue& ThisValue) const {
  double Value;
  ReadFieldDouble(FieldPtr(ThisValue), 0, GetDataSize(), HasNullByte(), Level(), Value);
  return Value;
}

bool TCvxFloatType::CanCompareTo(const TCvxDataType* OtherType) const {
  return IsNullType(OtherType) || IsIntegerType(OtherType) || IsFloatType(OtherType);
}

int32_t TCvxFloatType::CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                 const TCvxDataType* OtherType, TStrCmpOptions) const {
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return CVX_CMP_UNDETERMINED;
  const double A = GetDouble(ThisValue);
  const double B = OtherType->GetDouble(OtherValue);
  // Equality is asked before order, since two doubles may differ in their last bits and still
  // agree in the digits compared. Testing A < B first would call such a pair unequal.
  if (SameFloatDigits(FPrecision, B, A)) return CVX_CMP_EQUAL;
  return A < B ? CVX_CMP_LESS : CVX_CMP_GREATER;
}

bool TCvxFloatType::CanConvertTo(const TCvxDataType* OtherType, bool Explicitly) const {
  // A float goes implicitly into another float type only; into an integer it would lose its
  // fraction, so that has to be asked for explicitly.
  if (IsFloatType(OtherType) || (Explicitly && IsNumericType(OtherType))) return true;
  return TCvxDataType::CanConvertTo(OtherType, Explicitly);
}

// The other direction is open: any numeric type enters a float even implicitly.
bool TCvxFloatType::CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const {
  return IsNumericType(OtherType) || TCvxDataType::CanConvertFrom(OtherType, Explicitly);
}

void TCvxFloatType::ConvertTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue,
                              const TCvxDataType* OtherType) const {
  // Boolean is tested before the other integers because it takes only 0 and 1: 5.0 becomes 1
  // there, while the general branch would pass on 5 and raise code 81. Rounding comes first, so
  // 0.5 becomes 0 and thus False. The general branch raises code 81 when the rounded number
  // exceeds the target's range.
  if (IsNull(ThisValue))
    OtherType->SetNullOrDefault(OtherValue);
  else if (IsFloatType(OtherType))
    OtherType->Assign(OtherValue, ThisValue, this);
  else if (OtherType->ColumnType() == ctBoolean && IsIntegerType(OtherType))
    OtherType->SetInteger(OtherValue, std::nearbyint(GetDouble(ThisValue)) != 0.0);
  else if (IsIntegerType(OtherType))
    OtherType->SetInteger(OtherValue, RoundToInt64(GetDouble(ThisValue), OtherType));
  else
    TCvxDataType::ConvertTo(ThisValue, OtherValue, OtherType);
}

void TCvxFloatType::ConvertFrom(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                const TCvxDataType* OtherType) const {
  // A null type is recognised by its type alone, without asking the value. For a source that is
  // neither null type, float nor integer, the null test is left to the base class.
  if (IsNullType(OtherType) || ((IsFloatType(OtherType) || IsIntegerType(OtherType)) && OtherType->IsNull(OtherValue)))
    SetNullOrDefault(ThisValue);
  else if (IsFloatType(OtherType))
    Assign(ThisValue, OtherValue, OtherType);
  else if (IsIntegerType(OtherType))
    SetInteger(ThisValue, OtherType->GetInteger(OtherValue));
  else
    TCvxDataType::ConvertFrom(ThisValue, OtherValue, OtherType);
}

void TCvxFloatType::ConvertToString(const TCvxDataValue& ThisValue, std::u16string& Str) const {
  if (IsNull(ThisValue))
    Str.clear();
  else
    Str = FloatToStrPoint(GetDouble(ThisValue));
}

void TCvxFloatType::ConvertFromString(TCvxDataValue& ThisValue, const std::u16string& Str) const {
  // As with integers, an empty text is null and raises for a type that is not nullable.
  if (Str.empty())
    SetNull(ThisValue);
  else
    SetDouble(ThisValue, StrToFloatPoint(Str));
}

const TCvxDataType* TCvxFloatType::GetResultDataType(TCvxDataUnaryOperator) const { return nullptr; }

const TCvxDataType* TCvxFloatType::GetResultDataTypeWith(TCvxDataBinaryOperator Op, const TCvxDataType* DataType1,
                                                         const TCvxDataType* DataType2) const {
  // Integer division, remainder and the bitwise operators have no float result, and CalculateWith
  // refuses the same ones.
  if (Op != dboPlus && Op != dboMinus && Op != dboMultiply && Op != dboDivide) return nullptr;
  if (!IsNumericType(DataType1) || !IsNumericType(DataType2)) return nullptr;
  // Nullable when either operand is, so that a null operand has a result.
  return GetNullableType(DataType1->Nullable() || DataType2->Nullable());
}

void TCvxFloatType::CalculateWith(TCvxDataBinaryOperator Op, const TCvxDataValue& DataValue1,
                                  const TCvxDataValue& DataValue2, TCvxDataValue& ResultValue,
                                  const TCvxDataType* DataType1, const TCvxDataType* DataType2,
                                  const TCvxDataType* ResultType) const {
  // The operator is tested before the nulls, so a wrong one raises even for a null operand. The
  // integer type does it the other way round.
  if (Op != dboPlus && Op != dboMinus && Op != dboMultiply && Op != dboDivide) RaiseOperationNotSupported();
  if (DataType1->IsNull(DataValue1) || DataType2->IsNull(DataValue2)) return ResultType->SetNull(ResultValue);
  const double A = DataType1->GetDouble(DataValue1);
  const double B = DataType2->GetDouble(DataValue2);
  // Nulls have been answered by now, so null divided by zero is null and not an error. The test
  // catches -0.0 as well, which compares equal to 0.0.
  if (Op == dboDivide && B == 0.0) RaiseDivisionByZero();
  const double Result = Op == dboPlus ? A + B : Op == dboMinus ? A - B : Op == dboMultiply ? A * B : A / B;
  // A result beyond the type's range is an error, never an infinity or NaN
  // stored as a value.
  if (!std::isfinite(Result)) {
    // The message shows the whole operation, both operands with the sign between them, since the
    // result itself is not a printable number.
    const char16_t* Sign = Op == dboPlus ? u" + " : Op == dboMinus ? u" - " : Op == dboMultiply ? u" * " : u" / ";
    throw ECvxEngine(43, TkqFormatArgs{FloatToStrPoint(A) + Sign + FloatToStrPoint(B)});
  }
  ResultType->SetDouble(ResultValue, Result);
}

void TCvxFloatType::CalculateWith(TCvxDataUnaryOperator, TCvxDataValue& ThisValue, const TCvxDataValue& ArgumentValue,
                                  const TCvxDataType* ArgumentType) const {
  if (ArgumentType->IsNull(ArgumentValue))
    SetNull(ThisValue);
  else
    SetDouble(ThisValue, -ArgumentType->GetDouble(ArgumentValue));
}

// ---- TCvxEnumType ----

TCvxEnumType::TCvxEnumType(const std::u16string& AName, bool ANullable, bool AFlags,
                           const std::vector<TCvxEnumItem>& AItems, int16_t ALevel)
    : TCvxDataType(ctEnum, ANullable, ALevel), FName(AName), FFlags(AFlags), FEnumItems(AItems) {
  JoinFamily(kEnumFamily);
}

// at() throws std::out_of_range for an index outside the list, negative ones included.
const std::u16string& TCvxEnumType::GetEnumName(int32_t Index) const { return FEnumItems.at(Index).Name; }

uint8_t TCvxEnumType::GetEnumValue(int32_t Index) const { return static_cast<uint8_t>(FEnumItems.at(Index).Value); }

std::u16string TCvxEnumType::FindEnumName(int32_t Value) const {
  // The first item with the value wins if several share it. No match gives an empty text, which is
  // also what a combination of flags gets unless it has an item of its own.
  for (const auto& Item : FEnumItems)
    if (Item.Value == Value) return Item.Name;
  return {};
}

int32_t TCvxEnumType::FindEnumValue(const std::u16string& Name) const {
  // TryFindEnumValue leaves Value alone when it finds nothing, so -1 comes back. A caller that
  // must tell this from an item whose value is -1 calls TryFindEnumValue itself.
  int32_t Value = -1;
  TryFindEnumValue(Name, Value);
  return Value;
}

bool TCvxEnumType::TryFindEnumValue(const std::u16string& Name, int32_t& Value) const {
  for (const auto& Item : FEnumItems)
    if (CompareIdentifiers(Item.Name, Name) == 0) {
      Value = Item.Value;
      return true;
    }
  return false;
}

bool TCvxEnumType::HasEnumName(const std::u16string& Name) const {
  int32_t Value;
  return TryFindEnumValue(Name, Value);
}

// The order counts: the same names and values in another order are a different list.
bool TCvxEnumType::HasItems(const std::vector<TCvxEnumItem>& Items) const {
  if (Items.size() != FEnumItems.size()) return false;
  for (size_t I = 0; I < Items.size(); ++I)
    if (Items[I].Value != FEnumItems[I].Value || CompareIdentifiers(Items[I].Name, FEnumItems[I].Name) != 0)
      return false;
  return true;
}

std::u16string TCvxEnumType::CalcDefaultEnumNames(int32_t EnumCount, char16_t Separator, char16_t Quote) {
  std::u16string Names;
  // Three names with the separator ',' and the quote '"' give "Enum1","Enum2","Enum3". A zero
  // separator or quote is left out, and a count below 1 gives an empty text.
  for (int32_t I = 1; I <= EnumCount; ++I) {
    if (I > 1 && Separator) Names += Separator;
    const std::u16string Name = kqFormat(u"Enum%d", {I});
    Names += Quote ? Quote + Name + Quote : Name;
  }
  return Names;
}

void TCvxEnumType::CalcEnumNames(const std::u16string& EnumNames, char16_t Separator,
                                 std::vector<std::u16string>& Names, char16_t Quote) {
  // Pos starts at 1, not 0, and is carried from call to call by ExtractListItem. The names are
  // added to Names, which is not emptied first.
  int Pos = 1;
  std::u16string Item;
  while (ExtractListItem(EnumNames, Separator, Quote, Item, Pos)) Names.push_back(Item);
}

bool TCvxEnumType::IsValidValue(int64_t Value) const {
  if (FFlags) {
    // Flag items combine: any value made of their bits is valid.
    int64_t AllBits = 0;
    // Items 1, 2 and 4 give 7, so 5 is valid and 8 is not. 0 has no bits outside the mask and is
    // valid in every flag type.
    for (const auto& Item : FEnumItems) AllBits |= Item.Value;
    return (Value & ~AllBits) == 0;
  }
  for (const auto& Item : FEnumItems)
    if (Item.Value == Value) return true;
  return false;
}

int16_t TCvxEnumType::GetDataSize() const { return 1; }
bool TCvxEnumType::GetHasNullByte() const { return false; }
std::u16string TCvxEnumType::GetSqlName() const { return u"<enumeration>"; }
std::u16string TCvxEnumType::GetCvpName() const { return u"<enumeration>"; }

// The variant is looked up by the whole item list, so it has the same names and values as this
// type.
const TCvxDataType* TCvxEnumType::GetNullableType(bool Nullable) const {
  return Nullable == this->Nullable() ? this : GetEnumType(Nullable, FFlags, FEnumItems, Level());
}

const TCvxDataType* TCvxEnumType::GetLevelType(int16_t Level) const {
  return Level == this->Level() ? this : GetEnumType(Nullable(), FFlags, FEnumItems, Level);
}

void TCvxEnumType::GetDefault(TCvxDataValue& ThisValue) const {
  // Without items a plain enumeration has no valid value, not even 0, and SetInteger would throw.
  // The zero byte is therefore written directly.
  if (FEnumItems.empty()) {
    Stamp(ThisValue);
    FieldPtr(ThisValue)[0] = 0;
    return;
  }
  // An item with the value 0 is preferred wherever it stands in the list; failing that the first
  // item is the default, not the smallest.
  for (const auto& Item : FEnumItems)
    if (Item.Value == 0) return SetInteger(ThisValue, 0);
  SetInteger(ThisValue, FEnumItems[0].Value);
}

void TCvxEnumType::GetMaximum(TCvxDataValue& ThisValue) const {
  if (FEnumItems.empty()) return GetDefault(ThisValue);
  int32_t Maximum = FEnumItems[0].Value;
  // For flags the maximum is all items combined: 1, 2 and 4 give 7, where a plain enumeration
  // gives 4.
  for (const auto& Item : FEnumItems) Maximum = FFlags ? Maximum | Item.Value : std::max(Maximum, Item.Value);
  SetInteger(ThisValue, Maximum);
}

void TCvxEnumType::GetMinimum(TCvxDataValue& ThisValue) const {
  if (Nullable() && Level() > 3) return SetNull(ThisValue);
  // The empty list has to be caught before FEnumItems[0] is read.
  if (FEnumItems.empty()) return GetDefault(ThisValue);
  int32_t Minimum = FEnumItems[0].Value;
  for (const auto& Item : FEnumItems) Minimum = std::min(Minimum, Item.Value);
  SetInteger(ThisValue, Minimum);
}

int32_t TCvxEnumType::GetSize(const TCvxDataValue&) const { return 1; }

void TCvxEnumType::CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const {
  if (!ThisValue.Assigned) return DoneValue(OtherValue);
  if (IsReference(ThisValue)) return CopyReference(ThisValue, OtherValue);
  // The target is marked as assigned first, then filled through Assign instead of by copying
  // bytes, so a value that is not null is checked against the items once more.
  OtherValue.ColumnType = ThisValue.ColumnType;
  OtherValue.Assigned = true;
  Assign(OtherValue, ThisValue, this);
}

void TCvxEnumType::SetReference(TCvxDataValue& ThisValue, void* Ref) const { MakeReference(ThisValue, ctEnum, Ref); }

void TCvxEnumType::SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue, const TCvxDataType*) const {
  ReferToValue(ThisValue, OtherValue);
}

void TCvxEnumType::Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                          const TCvxDataType* OtherType) const {
  if (!AssignedEmptyOrNull(ThisValue, OtherValue, OtherType)) SetInteger(ThisValue, OtherType->GetInteger(OtherValue));
}

// There is no null byte: a stored 0 is the null, and Nullable() is not asked. An item with the
// value 0 therefore counts as null in comparisons and conversions.
bool TCvxEnumType::IsNull(const TCvxDataValue& ThisValue) const { return FieldPtr(ThisValue)[0] == 0; }

void TCvxEnumType::SetNull(TCvxDataValue& ThisValue) const {
  if (!Nullable()) RaiseNotNullable(FName);
  Stamp(ThisValue);
  WriteFieldNull(FieldPtr(ThisValue), 0, 1, ctEnum, false, Level());
}

void TCvxEnumType::SetInteger(TCvxDataValue& ThisValue, int64_t Value) const {
  // Throws a standard exception, not the engine's. ConvertFrom checks integers beforehand so that
  // users of a conversion get an EkqConvertError that names the value.
  if (!IsValidValue(Value)) throw std::overflow_error("Enum overflow");
  Stamp(ThisValue);
  WriteFieldUInt8(FieldPtr(ThisValue), 0, 1, false, Level(), static_cast<uint8_t>(Value), false);
}

int64_t TCvxEnumType::GetInteger(const TCvxDataValue& ThisValue) const {
  // The byte is read as signed, so values from -128 to 127 come back as they were stored.
  return static_cast<int8_t>(FieldPtr(ThisValue)[0]);
}

void TCvxEnumType::GetWideString(const TCvxDataValue& ThisValue, std::u16string& Str) const {
  Str = FindEnumName(static_cast<int32_t>(GetInteger(ThisValue)));
}

bool TCvxEnumType::CanCompareTo(const TCvxDataType* OtherType) const {
  return IsIntegerType(OtherType) || IsEnumType(OtherType);
}

int32_t TCvxEnumType::CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                const TCvxDataType* OtherType, TStrCmpOptions) const {
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return CVX_CMP_UNDETERMINED;
  return CompareNumbers(GetInteger(ThisValue), OtherType->GetInteger(OtherValue));
}

bool TCvxEnumType::CanConvertTo(const TCvxDataType* OtherType, bool Explicitly) const {
  // The way into an integer is open even implicitly, whatever the width; the target's SetInteger
  // raises if the number is outside its range.
  if (IsIntegerType(OtherType)) return true;
  if (IsEnumType(OtherType)) return OtherType->CanConvertFrom(this, Explicitly);
  return TCvxDataType::CanConvertTo(OtherType, Explicitly);
}

bool TCvxEnumType::CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const {
  if (IsIntegerType(OtherType)) return true;
  // Two enumerations convert only if their items agree in number, order, name and value. Asking
  // explicitly makes no difference.
  if (const auto* Enum = dynamic_cast<const TCvxEnumType*>(OtherType)) return HasItems(Enum->Items());
  return TCvxDataType::CanConvertFrom(OtherType, Explicitly);
}

void TCvxEnumType::ConvertTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue,
                             const TCvxDataType* OtherType) const {
  // A string receives the item's name, every integer type its number. A flag combination without
  // an item of its own arrives as an empty text.
  if (IsNull(ThisValue))
    OtherType->SetNullOrDefault(OtherValue);
  else if (IsStringType(OtherType))
    OtherType->SetWideString(OtherValue, GetWideString(ThisValue));
  else if (IsEnumType(OtherType))
    OtherType->ConvertFrom(OtherValue, ThisValue, this);
  else if (IsIntegerType(OtherType))
    OtherType->SetInteger(OtherValue, GetInteger(ThisValue));
  else
    TCvxDataType::ConvertTo(ThisValue, OtherValue, OtherType);
}

void TCvxEnumType::ConvertFrom(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                               const TCvxDataType* OtherType) const {
  if (OtherType->IsNull(OtherValue)) return SetNullOrDefault(ThisValue);
  if (IsStringType(OtherType)) return ConvertFromString(ThisValue, OtherType->GetWideString(OtherValue));
  if (IsIntegerType(OtherType)) {
    const int64_t Number = OtherType->GetInteger(OtherValue);
    // Checked here although SetInteger checks again, so that the error is a conversion error with
    // the number in it.
    if (!IsValidValue(Number))
      throw EkqConvertError(
          kqFormat(u"\"%d\" is not a valid enumeration value for %s.", {static_cast<long long>(Number), SqlName()}));
    return SetInteger(ThisValue, Number);
  }
  // The number is carried over, not the name. This keeps the meaning because CanConvertFrom
  // accepts only enumerations with the same items.
  if (IsEnumType(OtherType)) return SetInteger(ThisValue, OtherType->GetInteger(OtherValue));
  TCvxDataType::ConvertFrom(ThisValue, OtherValue, OtherType);
}

void TCvxEnumType::ConvertToString(const TCvxDataValue& ThisValue, std::u16string& Str) const {
  GetWideString(ThisValue, Str);
}

void TCvxEnumType::ConvertFromString(TCvxDataValue& ThisValue, const std::u16string& Str) const {
  // An empty text is null and raises if the type is not nullable.
  if (Str.empty()) return SetNull(ThisValue);
  int32_t Value;
  // Only the name of a single item is accepted, neither a number nor a list of flags.
  if (!TryFindEnumValue(Str, Value))
    throw EkqConvertError(kqFormat(u"\"%s\" is not a valid enumeration value for %s.", {Str, SqlName()}));
  SetInteger(ThisValue, Value);
}

const TCvxDataType* TCvxEnumType::GetSuperType(const TCvxDataType* OtherType) const {
  const auto* Enum = dynamic_cast<const TCvxEnumType*>(OtherType);
  // Here count and names in order are enough; unlike in HasItems, the values are not compared.
  if (!Enum || Enum->ItemCount() != ItemCount()) return nullptr;
  for (int32_t I = 0; I < ItemCount(); ++I)
    if (CompareIdentifiers(FEnumItems[I].Name, Enum->FEnumItems[I].Name) != 0) return nullptr;
  return this;
}

// ---- TCvxGuidType ----

namespace {

int HexDigit(char16_t C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// Reads Count hexadecimal digits from Pos; false on anything else.
bool ReadHex(const std::u16string& S, size_t& Pos, int Count, uint64_t& Value) {
  Value = 0;
  for (int I = 0; I < Count; ++I, ++Pos) {
    // The end of the text counts as a character that is no digit, so a text that is too short
    // fails without being read past its end.
    const int Digit = Pos < S.size() ? HexDigit(S[Pos]) : -1;
    if (Digit < 0) return false;
    // "1F" gives 1 and then 1 * 16 + 15 = 31. Value holds at most 16 digits; the longest group
    // asked for has 12.
    Value = Value << 4 | static_cast<uint64_t>(Digit);
  }
  return true;
}

// Pos moves on even if the character does not match, so after a false the caller has to give up
// and not try another character.
bool Expect(const std::u16string& S, size_t& Pos, char16_t C) { return Pos < S.size() && S[Pos++] == C; }

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
bool ParseRegistryGuid(const std::u16string& S, TGUID& Guid) {
  size_t Pos = 0;
  uint64_t D1, D2, D3, D4a, D4b;
  // The parts are read strictly from left to right, each starting where the one before stopped,
  // and the first failure ends the chain. The last test refuses any text after the closing brace.
  // Guid is not touched unless all of it matched.
  if (!(Expect(S, Pos, u'{') && ReadHex(S, Pos, 8, D1) && Expect(S, Pos, u'-') && ReadHex(S, Pos, 4, D2) &&
        Expect(S, Pos, u'-') && ReadHex(S, Pos, 4, D3) && Expect(S, Pos, u'-') && ReadHex(S, Pos, 4, D4a) &&
        Expect(S, Pos, u'-') && ReadHex(S, Pos, 12, D4b) && Expect(S, Pos, u'}') && Pos == S.size()))
    return false;
  Guid.D1 = static_cast<uint32_t>(D1);
  Guid.D2 = static_cast<uint16_t>(D2);
  Guid.D3 = static_cast<uint16_t>(D3);
  // The fourth group holds the first two bytes of D4 in reading order: "8123" gives 81 and 23.
  Guid.D4[0] = static_cast<uint8_t>(D4a >> 8);
  Guid.D4[1] = static_cast<uint8_t>(D4a);
  // The last group fills the other six bytes from its highest: for 112233445566 the shift is 40 at
  // first, giving 11, and 0 at the end, giving 66.
  for (int I = 0; I < 6; ++I) Guid.D4[2 + I] = static_cast<uint8_t>(D4b >> (8 * (5 - I)));
  return true;
}

std::u16string RegistryGuid(const TGUID& Guid) {
  // The text has 38 characters, which with the closing zero fit into 40. Letters are written in
  // upper case, while ParseRegistryGuid reads both.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.D1, Guid.D2, Guid.D3,
                Guid.D4[0], Guid.D4[1], Guid.D4[2], Guid.D4[3], Guid.D4[4], Guid.D4[5], Guid.D4[6], Guid.D4[7]);
  return Utf8ToUtf16(Text);
}

}  // namespace

TCvxGuidType::TCvxGuidType(bool ANullable, int16_t ALevel) : TCvxDataType(ctGuid, ANullable, ALevel) {}

int16_t TCvxGuidType::GetDataSize() const { return static_cast<int16_t>(16 + (Nullable() ? 1 : 0)); }
// A nullable GUID has its null byte at every level, unlike the numeric types, where code and level
// decide.
bool TCvxGuidType::GetHasNullByte() const { return Nullable(); }
std::u16string TCvxGuidType::GetSqlName() const { return u"Guid"; }
std::u16string TCvxGuidType::GetCvpName() const { return u"Guid"; }

void TCvxGuidType::StoreGuid(TCvxDataValue& ThisValue, const TGUID& Value, bool NotNull) const {
  Stamp(ThisValue);
  // The codec takes a flag for null, hence the inversion of NotNull.
  WriteFieldGuid(FieldPtr(ThisValue), 0, GetDataSize(), HasNullByte(), Level(), Value, !NotNull);
}

void TCvxGuidType::GetDefault(TCvxDataValue& ThisValue) const {
  TGUID Guid;
  // This GUID is stored as a present value, so the default is not null even in a nullable type.
  SetNullGuid(Guid);
  StoreGuid(ThisValue, Guid, true);
}

void TCvxGuidType::GetMaximum(TCvxDataValue& ThisValue) const {
  TGUID Guid;
  SetMaxGuid(Guid);
  StoreGuid(ThisValue, Guid, true);
}

void TCvxGuidType::GetMinimum(TCvxDataValue& ThisValue) const {
  // The same rule as for numbers: null from level 4 on, otherwise the default GUID.
  if (Nullable() && Level() > 3) return SetNull(ThisValue);
  GetDefault(ThisValue);
}

int32_t TCvxGuidType::GetSize(const TCvxDataValue&) const { return GetDataSize(); }

void TCvxGuidType::CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const {
  CopyFixed(ThisValue, OtherValue);
}

void TCvxGuidType::SetReference(TCvxDataValue& ThisValue, void* Ref) const { MakeReference(ThisValue, ctGuid, Ref); }

void TCvxGuidType::SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue, const TCvxDataType*) const {
  ReferToValue(ThisValue, OtherValue);
}

void TCvxGuidType::Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                          const TCvxDataType* OtherType) const {
  if (!AssignedEmptyOrNull(ThisValue, OtherValue, OtherType))
    StoreGuid(ThisValue, OtherType->GetGuid(OtherValue), true);
}

bool TCvxGuidType::IsNull(const TCvxDataValue& ThisValue) const {
  return Nullable() && IsFieldNull(FieldPtr(ThisValue), ctGuid, 0, GetDataSize(), HasNullByte(), Level());
}

void TCvxGuidType::SetNull(TCvxDataValue& ThisValue) const {
  if (!Nullable()) RaiseNotNullable(SqlName());
  Stamp(ThisValue);
  WriteFieldNull(FieldPtr(ThisValue), 0, GetDataSize(), ctGuid, HasNullByte(), Level());
}

void TCvxGuidType::SetGuid(TCvxDataValue& ThisValue, const TGUID& Value) const { StoreGuid(ThisValue, Value, true); }

void TCvxGuidType::GetGuid(const TCvxDataValue& ThisValue, TGUID& Guid) const {
  ReadFieldGuid(FieldPtr(ThisValue), 0, GetDataSize(), HasNullByte(), Level(), Guid);
}

int32_t TCvxGuidType::CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                const TCvxDataType* OtherType, TStrCmpOptions) const {
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return CVX_CMP_UNDETERMINED;
  // Adding 2 moves the result of CompareGuids onto the CVX_CMP codes, so this line depends on the
  // numeric values of those constants.
  return CompareGuids(GetGuid(ThisValue), OtherType->GetGuid(OtherValue)) + 2;
}

// GUID types convert into each other implicitly, whatever their nullability and level; for other
// sources the base class decides.
bool TCvxGuidType::CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const {
  return dynamic_cast<const TCvxGuidType*>(OtherType) || TCvxDataType::CanConvertFrom(OtherType, Explicitly);
}

void TCvxGuidType::ConvertFrom(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                               const TCvxDataType* OtherType) const {
  // Strings are parsed here, so an empty one becomes null and a malformed one raises code 44. A
  // null inside another GUID type is left to Assign.
  if (IsNullType(OtherType))
    SetNullOrDefault(ThisValue);
  else if (IsStringType(OtherType))
    ConvertFromString(ThisValue, OtherType->GetWideString(OtherValue));
  else if (dynamic_cast<const TCvxGuidType*>(OtherType))
    Assign(ThisValue, OtherValue, OtherType);
  else
    TCvxDataType::ConvertFrom(ThisValue, OtherValue, OtherType);
}

void TCvxGuidType::ConvertToString(const TCvxDataValue& ThisValue, std::u16string& Str) const {
  if (IsNull(ThisValue))
    Str.clear();
  else
    Str = RegistryGuid(GetGuid(ThisValue));
}

void TCvxGuidType::ConvertFromString(TCvxDataValue& ThisValue, const std::u16string& Str) const {
  // Tested before parsing, since ParseRegistryGuid would refuse an empty text as malformed. For a
  // type that is not nullable SetNull raises.
  if (Str.empty()) return SetNull(ThisValue);
  TGUID Guid;
  if (!ParseRegistryGuid(Str, Guid)) throw ECvxEngine(44, u"String->Guid");
  StoreGuid(ThisValue, Guid, true);
}

const TCvxDataType* TCvxGuidType::GetSuperType(const TCvxDataType* OtherType) const {
  // Any two GUID types have a common type, the one that was asked. The nullability of the other is
  // not taken into account.
  return dynamic_cast<const TCvxGuidType*>(OtherType) ? this : nullptr;
}
