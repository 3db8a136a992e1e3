// TCvxRelation: one field as a typed value of the data-type system and as
// text, the record id of a record and the display text of a linked record.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/tables/CvxRelation.h"
#include "engine/tables/CvxRelationLocks.h"
#include "platform/os/OsLocale.h"
#include "platform/text/CodePage.h"
#include "platform/rtl/Unicode.h"

namespace {

// The positive code is the one recorded or raised; its negative is what the stores return.
constexpr int16_t kRangeError = 81;
constexpr int16_t kOutOfRange = -kRangeError;

using CvxData::TCvxDataType;

// A number typed as text for an integer column: rounded, and refused with
// code 81 when the column cannot hold it.
int32_t IntegerOfText(double Value, const std::string& Text, TCvxColumnType Type, int64_t Min, int64_t Max) {
  // The range is tested after rounding, so for a 16-bit column 32767.4 is accepted as 32767 while
  // 32767.5 becomes 32768 and is refused. The negated condition also refuses a NaN, which fails
  // both comparisons.
  const double Rounded = std::nearbyint(Value);
  if (!(Rounded >= static_cast<double>(Min) && Rounded <= static_cast<double>(Max)))
    throw ECvxEngine(kRangeError, TkqFormatArgs{AnsiToUtf16(Text), std::u16string(ColumnTypeNames.at(Type)),
                                       Utf8ToUtf16(std::to_string(Min)), Utf8ToUtf16(std::to_string(Max))});
  return static_cast<int32_t>(Rounded);
}

// A value that releases itself through the type that filled it.
struct TOwnedValue {
  // Type must not be null and must outlive this object, as the destructor releases through it.
  // Copying is disabled because two holders would release the same content twice.
  explicit TOwnedValue(const TCvxDataType* AType) : Type(AType) { TCvxDataType::InitValue(Value); }
  ~TOwnedValue() { Type->DoneValue(Value); }
  TOwnedValue(const TOwnedValue&) = delete;
  TOwnedValue& operator=(const TOwnedValue&) = delete;
  const TCvxDataType* Type;
  TCvxDataValue Value;
};

// The value's integer; floating-point values are rounded (halves to even),
// values beyond 64 bits saturate.
int64_t ValueInteger(const TCvxDataType* Type, const TCvxDataValue& Value) {
  if (IsIntegerType(Type)) return static_cast<const TCvxIntegerType*>(Type)->GetInteger(Value);
  if (!IsFloatType(Type)) return Type->GetInteger(Value);
  const double X = std::nearbyint(Type->GetDouble(Value));
  // A NaN must be caught before the cast, since it passes neither bound below and converting it to
  // an integer is undefined.
  if (std::isnan(X)) return 0;
  // The bounds lie slightly inside the 64-bit limit of about 9.223e18, which keeps the cast
  // defined. A value such as 9.21e18 therefore already becomes INT64_MAX.
  if (X >= 9.2e18) return INT64_MAX;
  if (X <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(X);
}

// String types hand over their characters directly; the other types are formatted by their own
// conversion.
std::u16string ValueText(const TCvxDataType* Type, const TCvxDataValue& Value) {
  std::u16string Text;
  if (IsStringType(Type))
    Type->GetWideString(Value, Text);
  else
    Type->ConvertToString(Value, Text);
  return Text;
}

bool InRange(int64_t V, int64_t Lo, int64_t Hi) { return V >= Lo && V <= Hi; }

// The column kinds whose stored value is an integer of a bounded range.
bool IsIntegerColumn(TCvxColumnType T) {
  switch (T) {
    case ctInt16:
    case ctByte:
    case ctBoolean:
    case ctEnum:
    case ctMemo:
    case ctBlob:
    case ctRecordId:
    case ctLink:
    case ctLongInt:
    case ctInt64:
    case 25: return true;
    default: return false;
  }
}

// The integer columns whose type's range is exactly that of their width
// (record numbers and links refuse negative values besides).
bool IsWidthBoundColumn(TCvxColumnType T) { return T == ctInt16 || T == ctByte || T == ctLongInt || T == ctInt64; }

// The Guid of a text value (registry form) or of any other value.
TGUID ValueGuid(const TCvxDataType* Type, const TCvxDataValue& Value, int16_t Level) {
  // A value that is not text answers through its own type. Text is parsed into a temporary Guid
  // value, which TOwnedValue releases even when the parse raises.
  if (!IsStringType(Type)) return Type->GetGuid(Value);
  const TCvxDataType* GuidType = TCvxDataType::GetDataType(ctGuid, true, Level);
  TOwnedValue Parsed(GuidType);
  GuidType->ConvertFromString(Parsed.Value, ValueText(Type, Value));
  return GuidType->GetGuid(Parsed.Value);
}

// The Guid is wrapped in a temporary value so that the Guid type itself does the formatting, the
// counterpart of the parse in ValueGuid.
std::u16string GuidText(const TGUID& Guid, int16_t Level) {
  const TCvxDataType* GuidType = TCvxDataType::GetDataType(ctGuid, true, Level);
  TOwnedValue V(GuidType);
  GuidType->SetGuid(V.Value, Guid);
  std::u16string Text;
  GuidType->ConvertToString(V.Value, Text);
  return Text;
}

std::string Ansi(const std::u16string& S) { return Utf16ToAnsi(S); }
std::string Decimal(int64_t N) { return std::to_string(N); }

// The platform's number parse under the regional decimal separator.
double ParseRegionalFloat(const std::string& S) {
  // Works on a copy, so the caller's text stays as typed for error messages. With a comma as
  // separator "1,5" is parsed as "1.5"; a separator longer than one character is not replaced.
  std::string Text = S;
  const std::string& Sep = OsRegionalSettings().DecimalSeparator;
  if (Sep.size() == 1 && Sep[0] != '.') {
    for (char& Ch : Text)
      if (Ch == Sep[0]) Ch = '.';
  }
  return StrToFloatPointAnsi(Text);
}

// Whether Chars lie apart from the field at Field of Size bytes, with room
// for its indicators on either side.
bool CharsApart(std::string_view Chars, const uint8_t* Field, int16_t Size) {
  // Addresses are compared as integers because the two ranges may belong to unrelated objects. A
  // field of 10 bytes at address 1000 claims 992 up to but not including 1018, so characters
  // ending at 992 or starting at 1018 still count as apart. A negative size counts as 0.
  const auto From = reinterpret_cast<uintptr_t>(Chars.data()), To = From + Chars.size();
  const auto FieldFrom = reinterpret_cast<uintptr_t>(Field) - 8;
  const auto FieldTo = FieldFrom + 16 + static_cast<size_t>(std::max<int16_t>(Size, 0));
  return !(To > FieldFrom && From < FieldTo);
}

// An ANSI text value's characters as GetAnsiString copies them, where they
// lie apart from the field they are stored into; else false.
bool AnsiCharsApart(const CvxData::TCvxDataType* DataType, const TCvxDataValue& Value, const uint8_t* Field,
                    int16_t Size, std::string_view& Chars) {
  if (!IsAnsiStringType(DataType)) return false;
  const auto* Type = static_cast<const TCvxAnsiStringType*>(DataType);
  const uint8_t* First = Type->CharsOf(Value);
  // A value without characters yields an empty view and still answers true, as there is nothing
  // that could overlap.
  if (!First) {
    Chars = {};
    return true;
  }
  const auto Length = static_cast<size_t>(Type->GetLength(Value));
  const std::string_view Found(reinterpret_cast<const char*>(First), Length);
  if (!CharsApart(Found, Field, Size)) return false;
  Chars = Found;
  return true;
}

[[noreturn]] void RaiseConvert(const char16_t* Format, const std::string& S) {
  throw EkqConvertError(kqFormat(Format, {AnsiToUtf16(S)}));
}

// A time stamp of a text; a text the parse rejects raises.
TCvxTimeStamp ParseTimeStamp(const std::string& S) {
  TCvxTimeStamp Stamp;
  if (StrToTimeStamp(AnsiToUtf16(S), Stamp) != 0) RaiseConvert(u"%s is not a valid date time", S);
  return Stamp;
}

}  // namespace

// ---------------------------------------------------------------------------
// Storing a value

namespace {

// An integer N into a column of IsIntegerColumn's kinds: refused unrecorded
// beyond the range of the column's width (a byte-sized kind 0 to 255).
int16_t StoreIntegerField(uint8_t* Buffer, TCvxColumnType ColumnType, int32_t Position, int64_t N, int16_t Level,
                          bool HasNullByte, int16_t Size) {
  // The range is tested before the write, so a refused number leaves the field as it was. For
  // example, 256 into a byte column answers -81, and 255 is stored.
  switch (ColumnType) {
    case ctInt16:
      if (!InRange(N, INT16_MIN, INT16_MAX)) return kOutOfRange;
      WriteFieldInt16(Buffer, Position, Size, HasNullByte, Level, static_cast<int16_t>(N), false);
      break;
    case ctByte:
    case ctBoolean:
    case ctEnum:
      if (!InRange(N, 0, 255)) return kOutOfRange;
      WriteFieldUInt8(Buffer, Position, Size, HasNullByte, Level, static_cast<uint8_t>(N), false);
      break;
    // Needs no range test, because N already has the column's width.
    case ctInt64: WriteFieldInt64(Buffer, Position, Size, HasNullByte, Level, N, false); break;
    // The remaining integer kinds, links and record ids among them, are stored in 32 bits.
    default:
      if (!InRange(N, INT32_MIN, INT32_MAX)) return kOutOfRange;
      WriteFieldInt32(Buffer, Position, Size, HasNullByte, Level, static_cast<int32_t>(N), false);
      break;
  }
  return 0;
}

// A non-null ANSI text into a text field, as the general store stores it.
void StoreAnsiText(uint8_t* Buffer, int32_t Position, const CvxData::TCvxDataType* DataType,
                   const TCvxDataValue& Value, int16_t Level, bool HasNullByte, int16_t Size) {
  // The view is written without an intermediate string when the characters lie clear of the field.
  // Otherwise GetAnsiString supplies them, and a temporary it returns lasts until the write has
  // finished.
  std::string_view Chars;
  if (AnsiCharsApart(DataType, Value, Buffer + Position, Size, Chars))
    WriteFieldAnsiString(Buffer, Position, Size, HasNullByte, Level, Chars, false);
  else
    WriteFieldAnsiString(Buffer, Position, Size, HasNullByte, Level, std::string_view(DataType->GetAnsiString(Value)),
                         false);
}

}  // namespace

// Stores a value by the column's code: nulls first, then the integer kinds with their range test,
// then one writer per remaining kind. It records no error, which is left to the caller, and it
// does not check whether the column may be null. A code without a case writes nothing and answers
// 0.
int16_t StoreFieldValue(uint8_t* Buffer, TCvxColumnType ColumnType, int32_t Position,
                        const CvxData::TCvxDataType* DataType, const TCvxDataValue& Value, int16_t Level,
                        bool HasNullByte, int16_t Size) {
  // IsNullType is asked before IsNull, so a value of the null type counts as null without its
  // content being examined. The two usual types are cast to their own class for the test.
  const bool Null = IsIntegerType(DataType)      ? static_cast<const TCvxIntegerType*>(DataType)->IsNull(Value)
                    : IsAnsiStringType(DataType) ? static_cast<const TCvxAnsiStringType*>(DataType)->IsNull(Value)
                                                 : IsNullType(DataType) || DataType->IsNull(Value);
  if (Null) {
    WriteFieldNull(Buffer, Position, Size, ColumnType, HasNullByte, Level);
    return 0;
  }
  if (IsIntegerColumn(ColumnType))
    return StoreIntegerField(Buffer, ColumnType, Position, ValueInteger(DataType, Value), Level, HasNullByte, Size);
  // The false at the end marks the field as defined, so this may only be used once the null case
  // has been dealt with.
  auto Field = [&](auto Write, auto V) { Write(Buffer, Position, Size, HasNullByte, Level, V, false); };
  switch (ColumnType) {
    case ctChar: {
      // Only the first character fits: u"AB" stores 'A'. An empty text has no character to store
      // and is written as undefined instead.
      const std::u16string Text = ValueText(DataType, Value);
      if (Text.empty())
        WriteFieldChar(Buffer, Position, Size, HasNullByte, Level, 0, true);
      else
        Field(WriteFieldChar, static_cast<char>(Text[0] & 0xFF));
      break;
    }
    case ctString: StoreAnsiText(Buffer, Position, DataType, Value, Level, HasNullByte, Size); break;
    case ctFloat: Field(WriteFieldDouble, DataType->GetDouble(Value)); break;
    case ctDate: Field(WriteFieldInt32, DataType->GetDate(Value)); break;
    case ctTime: Field(WriteFieldTicks, DataType->GetTime(Value)); break;
    case ctDateTime: Field(WriteFieldTimeStamp, DataType->GetTimeStamp(Value)); break;
    // The view refers to a temporary string, which lives until the end of this whole statement and
    // so outlasts the write.
    case ctWideString: Field(WriteFieldWideString, std::u16string_view(ValueText(DataType, Value))); break;
    case ctGuid: Field(WriteFieldGuid, ValueGuid(DataType, Value, Level)); break;
    default: break;
  }
  return 0;
}

namespace {

// The value bytes of an integer code that a field of it holds behind or
// before its null byte; 0 for the codes kept otherwise.
int32_t PlainIntegerWidth(TCvxColumnType Code) {
  // ctEnum is not listed although it is stored as a byte, so enum columns get width 0 and take the
  // ordinary store.
  switch (Code) {
    case ctByte:
    case ctBoolean: return 1;
    case ctInt16: return 2;
    case ctLongInt: return 4;
    case ctInt64: return 8;
    default: return 0;
  }
}

}  // namespace

// An integer field into a column of its own code, as the type's reading and
// the codec's writing of the number would store it: a null as a null, else
// the null byte set and the value's bytes (of the same width) copied. Only a
// nullable type has a null byte.
TCvxIntegerFieldCopy IntegerFieldCopy(TCvxColumnType ColumnType, int32_t Position,
                                      const CvxData::TCvxDataType* DataType, int16_t Level, bool HasNullByte,
                                      int16_t Size) {
  TCvxIntegerFieldCopy Copy;
  if (!IsIntegerType(DataType)) return Copy;
  const auto& Type = *static_cast<const TCvxIntegerType*>(DataType);
  const int32_t Width = PlainIntegerWidth(ColumnType);
  // The plain copy applies only when source and column share one code and the field is exactly the
  // value plus its null byte: a nullable ctLongInt must have size 5. In all other cases the result
  // goes back without a width, which StoreFieldFrom takes as a sign to use another route.
  if (Width <= 0 || ColumnType != Type.ColumnType() || Size != Width + (HasNullByte ? 1 : 0)) return Copy;
  const bool SourceByte = Type.HasNullByte();
  Copy.Width = Width;
  // Above level 5 the null byte comes before the value, up to level 5 after it. A nullable
  // ctLongInt source has its null byte at 0 and value at 1 on level 6, but null byte at 4 and
  // value at 0 on level 5. Without a null byte the offset is -1.
  Copy.SourceNullAt = SourceByte ? (Type.Level() > 5 ? 0 : Width) : -1;
  Copy.SourceValueAt = SourceByte && Type.Level() > 5 ? 1 : 0;
  // The source offsets count from the source field, these from the start of the record buffer.
  // With Position 20 and Size 5, level 6 gives indicator 20 and value 21, and level 5 gives
  // indicator 24 and value 20.
  Copy.IndicatorAt = HasNullByte ? Position + (Level > 5 ? 0 : Size - 1) : -1;
  Copy.ValueAt = Position + (HasNullByte && Level > 5 ? 1 : 0);
  return Copy;
}

// Stores straight from a field's bytes without building a TCvxDataValue. True means the field was
// handled here; false means this route does not fit, and the caller has to use the general store.
bool StoreFieldFrom(uint8_t* Buffer, TCvxColumnType ColumnType, int32_t Position, const CvxData::TCvxDataType* DataType,
                    const uint8_t* Source, int16_t Level, bool HasNullByte, int16_t Size) {
  if (IsIntegerType(DataType)) {
    if (const TCvxIntegerFieldCopy Copy = IntegerFieldCopy(ColumnType, Position, DataType, Level, HasNullByte, Size);
        Copy.Width > 0) {
      Copy.Apply(Buffer, Source);
      return true;
    }
    // ReadField answers false for a null field, so N is used only when it was filled. An integer
    // going into a column that is not an integer kind is left to the caller, but a null is written
    // whatever the column's code.
    int64_t N = 0;
    if (!static_cast<const TCvxIntegerType*>(DataType)->ReadField(Source, N))
      WriteFieldNull(Buffer, Position, Size, ColumnType, HasNullByte, Level);
    else if (IsIntegerColumn(ColumnType))
      StoreIntegerField(Buffer, ColumnType, Position, N, Level, HasNullByte, Size);
    else
      return false;
    return true;
  }
  if (!IsAnsiStringType(DataType) || ColumnType != ctString) return false;
  return StoreAnsiFieldFrom(Buffer, Position, *static_cast<const TCvxAnsiStringType*>(DataType), Source, Level,
                            HasNullByte, Size);
}

// Here too false asks the caller for the general store, and nothing has been written in that case.
// A null source is complete at once, as it has no characters that could overlap.
bool StoreAnsiFieldFrom(uint8_t* Buffer, int32_t Position, const TCvxAnsiStringType& Type, const uint8_t* Source,
                        int16_t Level, bool HasNullByte, int16_t Size) {
  std::string_view Chars;
  if (!Type.ReadField(Source, Chars)) {
    WriteFieldNull(Buffer, Position, Size, ctString, HasNullByte, Level);
    return true;
  }
  // Characters near the field stored into take the general store's copy.
  if (!CharsApart(Chars, Buffer + Position, Size)) return false;
  WriteFieldAnsiString(Buffer, Position, Size, HasNullByte, Level, Chars, false);
  return true;
}

// Text kinds accept one another, and so do the integer kinds. The float rule works one way:
// ctFloat accepts a ctLongInt, but ctLongInt does not accept a ctFloat. ctBoolean is outside the
// integer group and accepts only itself, and a destination that is not listed accepts nothing.
bool IsAssignableColumnType(int16_t DestType, int16_t SourceType) {
  auto IsText = [](int16_t T) {
    return T == ctChar || T == ctString || T == ctMemo || T == ctWideString || T == ctWideMemo;
  };
  auto IsInteger = [](int16_t T) {
    return T == ctInt16 || T == ctByte || T == ctEnum || T == ctRecordId || T == ctLink || T == ctLongInt ||
           T == ctInt64;
  };
  if (IsText(DestType)) return IsText(SourceType);
  if (IsInteger(DestType)) return IsInteger(SourceType);
  if (DestType == ctFloat) return SourceType == ctFloat || IsInteger(SourceType);
  switch (DestType) {
    case ctBoolean:
    case ctDate:
    case ctBlob:
    case ctTime:
    case ctDateTime:
    case ctGuid: return SourceType == DestType;
    default: return false;
  }
}

int16_t TCvxRelation::GetValue(const uint8_t* Buffer, int32_t FieldNo, TCvxDataValue& Value,
                               const CvxData::TCvxDataType* DataType) {
  TCvxColumnDef* Col = GetColumnDef(FieldNo);
  // A missing target type is reported as a failed conversion before Value is touched.
  if (!DataType) return FServices->SetLastError(44, TkqFormatArgs{Col->DataType->SqlName() + u"->"});
  TCvxDataValue Ref;
  TCvxDataType::InitValue(Ref);
  // Ref only points at the field inside the record buffer, so the buffer must stay in place until
  // the conversion is done. The cast is there because SetReference takes a mutable pointer.
  Col->DataType->SetReference(Ref, const_cast<uint8_t*>(Buffer) + Col->Position);
  try {
    TCvxDataType::Convert(Ref, Value, Col->DataType, DataType, true);
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  }
  return 0;
}

int16_t TCvxRelation::SetValue(uint8_t* Buffer, int32_t FieldNo, const TCvxDataValue& Value,
                               const CvxData::TCvxDataType* DataType) {
  // Unlike PutValue, this neither checks whether the column may be null nor converts the value to
  // the column's type first.
  TFieldAccess F = FieldAccess(FieldNo);
  const int16_t Result = StoreFieldValue(Buffer, F.Col->ColumnType(), F.Pos, DataType, Value, F.Level, F.HasNullByte,
                                         static_cast<int16_t>(F.Size));
  // The stores return the negative code without recording it, so -81 is recorded here as 81.
  if (Result < 0) FServices->SetLastError(static_cast<int16_t>(-Result), TkqFormatArgs{});
  return Result;
}

int16_t TCvxRelation::PutInteger(uint8_t* Buffer, int32_t FieldNo, int64_t Value) {
  // Answers -1 when the column is not one this short route serves, which differs from the -81 of a
  // number beyond the column's width. Neither answer is recorded with the services.
  const TFieldAccess F = FieldAccess(FieldNo);
  const TCvxColumnType ColType = F.Col->ColumnType();
  if (!IsWidthBoundColumn(ColType) || !IsIntegerType(F.Col->DataType)) return -1;
  return StoreIntegerField(Buffer, ColType, F.Pos, Value, F.Level, F.HasNullByte, static_cast<int16_t>(F.Size));
}

int16_t TCvxRelation::PutValue(uint8_t* Buffer, int32_t FieldNo, const TCvxDataValue& DataValue,
                               const CvxData::TCvxDataType* DataType) {
  // Stores a value of any type after checking nulls, and picks the cheapest route that is still
  // correct: special column kinds, a value of the column's own code, enum names, plain integers,
  // and last a conversion into the column's type.
  TFieldAccess F = FieldAccess(FieldNo);
  const TCvxColumnType ColType = F.Col->ColumnType();
  const bool NullType = IsNullType(DataType);
  const bool IsNull = NullType || DataType->IsNull(DataValue);
  // Tested before the switch, so a null for a column that does not allow it is refused for every
  // kind, with nothing written.
  if (IsNull && !F.Col->Nullable()) return FServices->SetLastError(47, TkqFormatArgs{F.Col->Name});
  // Links have their own store because text must be looked up. Memo and blob columns answer 0 with
  // the field unchanged.
  switch (ColType) {
    case ctLink: return PutLinkValue(Buffer, F, DataValue, DataType);
    case ctMemo:
    case ctBlob:
    case ctWideMemo: return 0;
    case ctRelation:
      return SetRelationByText(Buffer, FieldNo, IsNull ? std::u16string() : ValueText(DataType, DataValue));
    default: break;
  }
  auto Store = [&](const TCvxDataType* Type, const TCvxDataValue& Value) {
    return StoreFieldValue(Buffer, ColType, F.Pos, Type, Value, F.Level, F.HasNullByte, static_cast<int16_t>(F.Size));
  };
  if (NullType || DataType->ColumnType() == ColType) {
    // An ANSI text of the column's own code, its null test made above: the
    // general store's text branch without the test again.
    if (IsNull || ColType != ctString || !IsAnsiStringType(DataType)) return Store(DataType, DataValue);
    StoreAnsiText(Buffer, F.Pos, DataType, DataValue, F.Level, F.HasNullByte, static_cast<int16_t>(F.Size));
    return 0;
  }
  if (ColType == ctEnum && IsStringType(DataType)) return PutEnumName(Buffer, F, ValueText(DataType, DataValue));
  // An integer into a signed or byte integer column: the conversion below
  // narrows to the column's width, which always lies in the column type's
  // range, so it can neither fail nor change what is stored; the store's own
  // range test refuses a value beyond the width.
  if (IsIntegerType(DataType) && IsIntegerType(F.Col->DataType) && IsWidthBoundColumn(ColType))
    return Store(DataType, DataValue);

  // Holds the value in the column's type. For a number going to a numeric column this is only a
  // trial: 70000.0 for a 16-bit column either raises here or reaches the store unnarrowed and is
  // refused there. Code 81 is returned without being recorded, while other failures are recorded
  // as code 44.
  TOwnedValue Converted(F.Col->DataType);
  try {
    TCvxDataType::Convert(DataValue, Converted.Value, DataType, F.Col->DataType, true);
  } catch (const ECvxEngine& E) {
    // A number beyond the column's range fails as the range test does.
    if (E.Code() == -kOutOfRange) return kOutOfRange;
    return FServices->SetLastError(44, TkqFormatArgs{DataType->SqlName() + u"->" + F.Col->DataType->SqlName()});
  } catch (const std::exception&) {
    return FServices->SetLastError(44, TkqFormatArgs{DataType->SqlName() + u"->" + F.Col->DataType->SqlName()});
  }
  // A number keeps its own value so that the column's range test sees it;
  // the conversion may have narrowed it.
  if (IsNumericType(DataType) && (IsIntegerColumn(ColType) || ColType == ctFloat)) return Store(DataType, DataValue);
  // Reached by the conversions whose converted value is what gets stored, such as a number going
  // into a text column.
  return Store(F.Col->DataType, Converted.Value);
}

int16_t TCvxRelation::PutLinkValue(uint8_t* Buffer, TFieldAccess& F, const TCvxDataValue& DataValue,
                                   const CvxData::TCvxDataType* DataType) {
  // Numbers are taken as record numbers and stored directly, and a null is written as link 0
  // marked undefined. A value that is neither number nor text writes nothing and answers 0.
  if (IsIntegerType(DataType)) {
    const bool IsNull = DataType->IsNull(DataValue);
    WriteFieldLink(Buffer, F.Pos, F.Size, false, F.Level,
                   IsNull ? 0 : static_cast<int32_t>(DataType->GetInteger(DataValue)), IsNull);
  } else if (IsFloatType(DataType)) {
    const bool IsNull = DataType->IsNull(DataValue);
    WriteFieldLink(Buffer, F.Pos, F.Size, false, F.Level, IsNull ? 0 : DoubleToIntSat(DataType->GetDouble(DataValue)),
                   IsNull);
  } else if (IsStringType(DataType)) {
    // An empty text clears the link, as SetLinkByText then sets it to null. A negative answer is
    // passed on, and any other becomes 0.
    const int32_t Result = SetLinkByText(Buffer, F.FieldNo, ValueText(DataType, DataValue));
    if (Result < 0) return static_cast<int16_t>(Result);
  }
  return 0;
}

int16_t TCvxRelation::PutEnumName(uint8_t* Buffer, TFieldAccess& F, const std::u16string& Text) {
  // An empty text means null here, so the nullability check is repeated: PutValue tested only the
  // value itself, and an empty string is not necessarily a null.
  if (Text.empty()) {
    if (!F.Col->Nullable()) return FServices->SetLastError(47, TkqFormatArgs{F.Col->Name});
    WriteFieldNull(Buffer, F.Pos, F.Size, ctEnum, F.HasNullByte, F.Level);
    return 0;
  }
  const int32_t Ordinal = GetEnumValue(F.FieldNo, Text);
  // Ordinals start at 1, so anything lower means the name is not in the enumeration.
  if (Ordinal < 1) return FServices->SetLastError(50, TkqFormatArgs{Text});
  WriteFieldUInt8(Buffer, F.Pos, F.Size, F.HasNullByte, F.Level, static_cast<uint8_t>(Ordinal), false);
  // Success answers the stored ordinal rather than 0, so callers must treat only negative answers
  // as failures.
  return static_cast<int16_t>(Ordinal);
}

// ---------------------------------------------------------------------------
// Text

int16_t TCvxRelation::GetAsStringA(const uint8_t* Buffer, int32_t FieldNo, std::string& S) {
  TFieldAccess F = FieldAccess(FieldNo);
  const TCvxColumnType T = F.Col->ColumnType();
  S.clear();
  // FieldTextA does not test for null itself, so the test has to come first.
  const bool IsNull = IsFieldNull(Buffer, T, F.Pos, F.Size, F.HasNullByte, F.Level);
  if (!IsNull) S = FieldTextA(Buffer, FieldNo, F);
  // For text kinds an empty but defined field still answers 1, which sets it apart from a null.
  // For the other kinds an empty text answers 0, as with a memo column that has no block.
  const bool TextKind = T == ctChar || T == ctString || T == ctWideString;
  return (!S.empty() || (TextKind && !IsNull)) ? 1 : 0;
}

// Expects a field already known not to be null, and an access F made for the same FieldNo.
std::string TCvxRelation::FieldTextA(const uint8_t* Buffer, int32_t FieldNo, TFieldAccess& F) {
  int32_t I32 = 0;
  switch (F.Col->ColumnType()) {
    case ctChar:
    case ctString: {
      std::string Text;
      GetAnsiString(Buffer, FieldNo, Text);
      return Text;
    }
    case ctInt16: {
      int16_t V;
      F.Apply(ReadFieldInt16, Buffer, V);
      return Decimal(V);
    }
    case ctByte:
    case ctBoolean: {
      uint8_t V;
      F.Apply(ReadFieldUInt8, Buffer, V);
      if (F.Col->ColumnType() == ctBoolean) return V ? "True" : "False";
      return Decimal(V);
    }
    case ctRecordId:
    case ctLongInt:
    case ctLink: F.Apply(ReadFieldInt32, Buffer, I32); return Decimal(I32);
    case ctInt64: {
      int64_t V;
      F.Apply(ReadFieldInt64, Buffer, V);
      return Decimal(V);
    }
    case ctFloat: {
      double V;
      F.Apply(ReadFieldDouble, Buffer, V);
      // Only number columns carry a scale; other float columns pass -1 in its place.
      const auto* Number = dynamic_cast<const TCvxNumberColumnDef*>(F.Col);
      return FloatToAnsiStr(Number ? Number->Scale() : -1, V);
    }
    case ctDate: F.Apply(ReadFieldInt32, Buffer, I32); return Ansi(PackedDateToDMY(I32));
    case ctMemo:
    // The text is a fixed word showing that a block exists, not the block's content, which is
    // never read here.
    case ctWideMemo: GetBlockIdx(Buffer, FieldNo, I32); return I32 > 0 ? "Memo" : "";
    case ctBlob: GetBlockIdx(Buffer, FieldNo, I32); return I32 > 0 ? "Blob" : "";
    case ctEnum: {
      uint8_t V;
      F.Apply(ReadFieldUInt8, Buffer, V);
      return Ansi(GetEnumString(FieldNo, V));
    }
    case ctTime: {
      int64_t Ticks = 0;
      F.Apply(ReadFieldTicks, Buffer, Ticks);
      return Ansi(FormatTicks(4, Ticks));
    }
    case ctDateTime: {
      TCvxTimeStamp Stamp;
      F.Apply(ReadFieldTimeStamp, Buffer, Stamp);
      return Ansi(FormatTimeStampFixed(Stamp, 4));
    }
    case ctWideString: {
      std::u16string Text;
      // GetAsStringW comes back to this method only for memo, blob and relation columns, so the
      // two methods cannot call each other without end.
      GetAsStringW(Buffer, FieldNo, Text);
      return Ansi(Text);
    }
    case ctGuid: {
      TGUID Guid;
      F.Apply(ReadFieldGuid, Buffer, Guid);
      return Ansi(GuidText(Guid, F.Level));
    }
    default: return std::string();
  }
}

int16_t TCvxRelation::GetAsStringW(const uint8_t* Buffer, int32_t FieldNo, std::u16string& S) {
  // The column's own place, size and null byte, as FieldAccess gives them;
  // the whole access is made only for the fields read through it below.
  const TCvxColumnDef* Col = GetColumnDef(FieldNo);
  const TCvxColumnType T = Col->ColumnType();
  const int32_t Pos = Col->Position;
  S.clear();
  // S is cleared beforehand, so a null field answers 0 with an empty text.
  if (IsFieldNull(Buffer, T, Pos, Col->Size, Col->HasNullByte(), Level())) return 0;
  const CvxData::TCvxDataType* Type = Col->DataType;
  // The fields of memo, blob and relation columns hold no text of their own
  // that their data types could read in place.
  if (T == ctMemo || T == ctBlob || T == ctWideMemo || T == ctRelation) {
    TFieldAccess F = FieldAccess(FieldNo);
    // Answers 1 even if the text is empty, for instance for a memo field without a block, where
    // GetAsStringA answers 0.
    S = AnsiToUtf16(FieldTextA(Buffer, FieldNo, F));
    return 1;
  }
  // The two usual types read their text from the field in place, as from a
  // value referring to it.
  if (IsIntegerType(Type)) {
    static_cast<const TCvxIntegerType*>(Type)->FieldToString(Buffer + Pos, S);
    return 1;
  }
  if (IsAnsiStringType(Type)) {  // its text is its wide string
    static_cast<const TCvxAnsiStringType*>(Type)->FieldWideString(Buffer + Pos, S);
    return 1;
  }
  // The remaining types format the field through a value that refers to the record buffer, so
  // nothing is copied out first.
  TCvxDataValue Ref;
  TCvxDataType::InitValue(Ref);
  Type->SetReference(Ref, const_cast<uint8_t*>(Buffer) + Pos);
  Type->ConvertToString(Ref, S);
  return 1;
}

int16_t TCvxRelation::SetAsStringA(uint8_t* Buffer, int32_t FieldNo, const std::string& S, bool Undefined) {
  TFieldAccess F = FieldAccess(FieldNo);
  try {
    ParseAnsiText(Buffer, F, S, Undefined);
  } catch (const ECvxEngine& E) {
    // Range errors keep their own message, which names the limits. Any other failure is reported
    // as code 55 with the text and the column's type.
    if (E.Code() == kRangeError) return FServices->SetLastError(E);
    return NotConvertible(AnsiToUtf16(S), F);
  } catch (const std::exception&) {
    return NotConvertible(AnsiToUtf16(S), F);
  }
  return 0;
}

int16_t TCvxRelation::NotConvertible(const std::u16string& Text, TFieldAccess& F) {
  const TCvxColumnType T = F.Col->ColumnType();
  // The code is checked against the table's size before indexing, so a code without a name gives
  // an empty one.
  const std::u16string TypeName =
      T >= 0 && T < static_cast<int>(ColumnTypeNames.size()) ? std::u16string(ColumnTypeNames[T]) : std::u16string();
  return FServices->SetLastError(55, TkqFormatArgs{Text + u" -> " + TypeName});
}

// Raises on text it cannot parse instead of answering a code; SetAsStringA and SetAsStringW turn
// that into an error answer. Each case parses completely before it writes, so a failing text
// leaves the field unchanged.
void TCvxRelation::ParseAnsiText(uint8_t* Buffer, TFieldAccess& F, const std::string& S, bool Undefined) {
  const TCvxColumnType T = F.Col->ColumnType();
  const bool Null = Undefined || S.empty();
  auto SetNull = [&] { WriteFieldNull(Buffer, F.Pos, F.Size, T, F.HasNullByte, F.Level); };
  switch (T) {
    // The kinds in this first switch are handled before the null test because an empty text is not
    // a null for them. An empty S stores a defined '\0' here, and only Undefined makes the field
    // null.
    case ctChar: F.Apply(WriteFieldChar, Buffer, S.empty() ? '\0' : S[0], Undefined); return;
    case ctString: F.Apply(WriteFieldAnsiString, Buffer, S, Undefined); return;
    case ctWideString: F.Apply(WriteFieldWideString, Buffer, AnsiToUtf16(S), Undefined); return;
    case ctMemo:
    case ctBlob:
    case ctRelation:
    case ctWideMemo: return;
    case ctEnum:
      if (Undefined) return SetNull();
      // An empty text stores ordinal 0. It must not reach EnumOrdinalOfText, which reads the first
      // character.
      F.Apply(WriteFieldUInt8, Buffer, S.empty() ? 0 : EnumOrdinalOfText(F.FieldNo, S), false);
      return;
    default: break;
  }
  if (Null) {
    // These two kinds go through their own writers with an empty value and the undefined flag, the
    // rest through the general null writer.
    if (T == ctDateTime) return F.Apply(WriteFieldTimeStamp, Buffer, TCvxTimeStamp{}, true);
    if (T == ctGuid) return F.Apply(WriteFieldGuid, Buffer, TGUID{}, true);
    return SetNull();
  }
  switch (T) {
    case ctInt16: {
      // Parsed as a floating-point number and then rounded, so "12.6" is accepted and stores 13.
      const int32_t N = IntegerOfText(StrToFloatPointAnsi(S), S, T, INT16_MIN, INT16_MAX);
      F.Apply(WriteFieldInt16, Buffer, static_cast<int16_t>(N), false);
      break;
    }
    case ctByte: {
      const int32_t N = IntegerOfText(StrToFloatPointAnsi(S), S, T, 0, UINT8_MAX);
      F.Apply(WriteFieldUInt8, Buffer, static_cast<uint8_t>(N), false);
      break;
    }
    case ctFloat: F.Apply(WriteFieldDouble, Buffer, StrToFloatPointAnsi(S), false); break;
    // Only the exact spellings "Ja" and "True" store 1. Any other text, "true" included, stores 0
    // without an error.
    case ctBoolean: F.Apply(WriteFieldUInt8, Buffer, S == "Ja" || S == "True" ? 1 : 0, false); break;
    case ctDate: {
      // Exactly noon stays on its day, as the comparison is strict. The step goes through a day
      // count so that month ends carry over: 18:00 on 31 January is stored as 1 February.
      const TCvxTimeStamp Stamp = ParseTimeStamp(S);
      // A time after noon belongs to the next day.
      const int32_t Date = Stamp.Time > MsPerDay / 2 ? DaysToPackedDate(PackedDateToDays(Stamp.Date) + 1) : Stamp.Date;
      F.Apply(WriteFieldInt32, Buffer, Date, false);
      break;
    }
    case ctRecordId:
    case ctLongInt:
    case ctLink:
      // Unlike the 16-bit and byte columns, these accept the regional decimal separator. Going
      // through a double loses nothing, since it holds every 32-bit integer exactly.
      F.Apply(WriteFieldInt32, Buffer, IntegerOfText(ParseRegionalFloat(S), S, T, INT32_MIN, INT32_MAX), false);
      break;
    // Only the time of day is kept; a date in the text is parsed and dropped.
    case ctTime: F.Apply(WriteFieldTicks, Buffer, MsToTicks(ParseTimeStamp(S).Time), false); break;
    case ctDateTime: F.Apply(WriteFieldTimeStamp, Buffer, ParseTimeStamp(S), false); break;
    case ctInt64: {
      int64_t N;
      // Parsed as an integer rather than through a double, which cannot hold every value above
      // 2^53: 9007199254740993 would come out as 9007199254740992.
      if (!TryStrToBigInt(AnsiToUtf16(S), N)) RaiseConvert(u"'%s' is not a valid integer value", S);
      F.Apply(WriteFieldInt64, Buffer, N, false);
      break;
    }
    case ctGuid: {
      // The text is wrapped as a string value so that ValueGuid parses it just as it does for a
      // string stored by StoreFieldValue.
      const TCvxDataType* Text = TCvxDataType::GetDataType(ctWideString, true, 255, F.Level);
      TOwnedValue V(Text);
      Text->SetWideString(V.Value, AnsiToUtf16(S));
      F.Apply(WriteFieldGuid, Buffer, ValueGuid(Text, V.Value, F.Level), false);
      break;
    }
    default: break;
  }
}

uint8_t TCvxRelation::EnumOrdinalOfText(int32_t FieldNo, const std::string& S) {
  // S must not be empty. A single character with a code up to 15, or 255, is taken as the ordinal
  // itself: the character with code 3 gives 3, while the digit "3" has code 51 and is looked up as
  // a name.
  const auto Code = static_cast<uint8_t>(S[0]);
  if (S.size() == 1 && (Code <= 15 || Code == 255)) return Code;
  const int32_t Value = GetEnumValue(FieldNo, AnsiToUtf16(S));
  // The lookup's 0 means that no name matched. The error raised here reaches the caller of
  // SetAsStringA or SetAsStringW as code 55.
  if (Value == 0) RaiseConvert(u"%s is not a valid enumeration value", S);
  return static_cast<uint8_t>(Value);
}

int16_t TCvxRelation::SetAsStringW(uint8_t* Buffer, int32_t FieldNo, const std::u16string& S, bool Undefined) {
  TFieldAccess F = FieldAccess(FieldNo);
  const TCvxColumnType T = F.Col->ColumnType();
  try {
    // Wide columns are written directly, so characters without an ANSI equivalent survive. The
    // other kinds pass through the ANSI parser, and a column code outside the listed ranges is
    // left unchanged with answer 0.
    if (T == ctWideString) {
      F.Apply(WriteFieldWideString, Buffer, S, Undefined);
    } else if ((T >= ctChar && T <= ctTime) || T == ctLongInt || T == ctDateTime || (T >= ctWideMemo && T <= ctGuid)) {
      ParseAnsiText(Buffer, F, Utf16ToAnsi(S), Undefined);
    }
  } catch (const ECvxEngine& E) {
    if (E.Code() == kRangeError) return FServices->SetLastError(E);
    return NotConvertible(S, F);
  } catch (const std::exception&) {
    return NotConvertible(S, F);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Stored values read in pieces

namespace {

// Holds no content, only where to find it: each Read fetches its piece from the relation. The
// relation must therefore outlive the source, while the size stays as it was at construction.
class TStoredValueSource : public TCvxValueSource {
 public:
  TStoredValueSource(TCvxRelation& Relation, int16_t FieldNo, int32_t BlockIdx, int64_t Size)
      : FRelation(Relation), FFieldNo(FieldNo), FBlockIdx(BlockIdx), FSize(Size) {}
  int64_t Size() const override { return FSize; }
  bool Read(int64_t Start, void* Dest, int32_t Count) override {
    return FRelation.ReadValuePiece(FFieldNo, FBlockIdx, Start, Count, Dest) >= 0;
  }

 private:
  TCvxRelation& FRelation;
  int16_t FFieldNo;
  int32_t FBlockIdx;
  int64_t FSize;
};

}  // namespace

std::shared_ptr<TCvxValueSource> TCvxRelation::StoredValueSource(int16_t FieldNo, int32_t BlockIdx) {
  const TCvxColumnType Type = GetDataType(FieldNo);
  // Block 0 means there is no stored value. Wide memo columns are not served, so callers have to
  // expect a null pointer for them.
  if (BlockIdx == 0 || (Type != ctMemo && Type != ctBlob)) return nullptr;
  const int32_t Size = Type == ctMemo ? GetMemoLength(FieldNo, BlockIdx) : GetBlobLength(FieldNo, BlockIdx);
  // Values below the threshold get no source either, so a null pointer does not mean that the
  // value is empty.
  if (Size < CVX_VALUE_SOURCE_SIZE) return nullptr;
  return std::make_shared<TStoredValueSource>(*this, FieldNo, BlockIdx, Size);
}

// ---------------------------------------------------------------------------
// Record ids and linked records

int32_t TCvxRelation::ReadRecordId(int32_t RecordNo) {
  // Failures are negative numbers, which callers must tell apart from an id; -64 means that the
  // table has no record id column.
  if (FRecordIdFieldNo <= 0) return -64;
  int16_t Read = 0;
  int32_t RecordId = 0;
  {
    const TRelationLock Lock(*this, TRelationLock::lkRead);
    if (!Lock.Held()) return Lock.Result();
    // Overwrites the relation's own record buffer. The id is taken from it inside the block, while
    // the read lock is still held.
    Read = ReadRecord(RecordNo, FRecBuffer.get());
    if (Read == 0) GetRecordId(FRecBuffer.get(), RecordId);
  }
  // A record that cannot be read has no id to give.
  if (Read != 0) return Read > 0 ? -Read : Read;
  return RecordId;
}

int16_t TCvxRelation::GetLinkInfo(int32_t FieldNo, int32_t RecordId, std::u16string& LinkInfo) {
  TCvxColumnDef* Col = GetColumnDef(FieldNo);
  auto* Adl = dynamic_cast<TCvxAdlColumnDef*>(Col);
  // The cast gives null for a column without link data, and Adl is only used after this test.
  if (!Adl || (Col->ColumnType() != ctLink && Col->ColumnType() != ctRelation))
    return FServices->SetLastError(162, TkqFormatArgs{Col->Name});
  // A link column names its target table in LinkedRltnIdx, a relation column in RelatedRltnIdx.
  const TCvxRltnIdx Linked = Col->ColumnType() == ctLink ? Adl->LinkedRltnIdx : Adl->RelatedRltnIdx;
  const auto SessHdl = static_cast<int16_t>(FServices->SessionHdl());
  // The index is validated before the lookup, because the relation it returns is used below
  // without a null test.
  if (!RelationList.IsValidRelation(SessHdl, Linked))
    return FServices->SetLastError(88, TkqFormatArgs{Adl->LinkedTable});
  TCvxRelation* Relation = RelationList.GetSessionRelation(SessHdl, Linked);
  if (!Relation->HasRecordId()) return FServices->SetLastError(64, TkqFormatArgs{Relation->StdName()});
  // Cleared only after all the checks, so an error answer leaves the caller's text as it was.
  LinkInfo.clear();
  Relation->DoGetLinkString(RecordId, LinkInfo);
  return 0;
}
