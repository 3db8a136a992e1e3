/*
 * Builds and shares the data type objects and holds the rules by which two types work on values
 * together. The factory functions look a description up in one process-wide cache and create the
 * type only when it is missing, so equal descriptions yield the same pointer and types can be
 * compared by address. The base class methods are defaults: most accessors refuse with an
 * exception, and the questions about super and result types answer null. The static functions
 * Compare, Convert, GetSuperType and Calculate ask one operand's type first and then the other, so
 * a rule for a pair of types needs to exist on one side only.
 */
#include "CvxData.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxDataBinary.h"
#include "engine/foundation/CvxDataDateTime.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/kqUtils.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Unicode.h"

using namespace CvxData;

// The names are found by position, so the empty entries hold places: without those at 14 and 15,
// LongInt would no longer stand at 16 and the later names would shift with it.
const std::array<std::u16string_view, 23> ColumnTypeNames = {
    u"Char",    u"String",   u"Int16",      u"Float",    u"Byte",     u"Boolean", u"Date", u"Memo",
    u"Enum",    u"RecordId", u"Link",       u"Blob",     u"Relation", u"Time",    u"",     u"",
    u"LongInt", u"DateTime", u"WideString", u"WideMemo", u"Int64",    u"Guid",    u""};

namespace {

// The process-wide type cache: an owning list to which types are appended on
// first request and which keeps them until the program ends. Any thread may
// ask first, so lookups and appends happen under its critical section; the
// constructors called under it never ask the cache.
class TTypeCache {
 public:
  // The first entry of class T that Match accepts, else a new one from Make.
  template <typename T, typename TMatch, typename TMake>
  const T* Find(TMatch Match, TMake Make) {
    // The lock covers the search and the append together. If it were released in between, two
    // threads asking for the same new type could each add one, and comparing types by pointer
    // would fail.
    std::lock_guard<TkqCriticalSection> Guard(FLock);
    // The first match wins. The cast skips entries of other classes before Match sees them; with T
    // as the base class itself every entry passes, and Match alone decides.
    for (int32_t I = 0; I < FTypes.Count(); ++I)
      if (const T* Type = dynamic_cast<const T*>(FTypes.GetItem(I)); Type && Match(*Type)) return Type;
    // The plain pointer is taken before ownership moves into the list. It stays valid for callers
    // because the list owns the objects and no entry is ever removed.
    std::unique_ptr<T> Created = Make();
    const T* Result = Created.get();
    FTypes.Add(std::unique_ptr<TCvxDataType>(std::move(Created)));
    return Result;
  }

 private:
  TkqCriticalSection FLock;
  TkqObjectList<TCvxDataType> FTypes{true};
};

TTypeCache& TypeCache() {
  // Never destroyed: the sessions still open at exit are closed by a static
  // destructor that may run after this object's would, and use it.
  static TTypeCache& Cache = *new TTypeCache;
  return Cache;
}

// The part of a description that every factory compares. A type with further properties, such as
// scale, precision or enum items, needs them tested in addition, or a request could receive a type
// that differs from it.
bool SameKey(const TCvxDataType& Type, TCvxColumnType ColumnType, bool Nullable, int16_t Level) {
  return Type.ColumnType() == ColumnType && Type.Level() == Level && Type.Nullable() == Nullable;
}

// Compares position by position, so the same items in another order count as different. Names that
// CompareIdentifiers treats as equal share one cached type, which keeps the spelling of the first
// request.
bool SameItems(const std::vector<TCvxEnumItem>& A, const std::vector<TCvxEnumItem>& B, bool CompareValues) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    if (CompareValues && A[I].Value != B[I].Value) return false;
    if (CompareIdentifiers(A[I].Name, B[I].Name) != 0) return false;
  }
  return true;
}

// A plain type of the codes that need no further description.
std::unique_ptr<TCvxDataType> MakePlainType(TCvxColumnType ColumnType, bool Nullable, int16_t Level) {
  switch (ColumnType) {
    case ctChar:
      return std::make_unique<TCvxCharType>(Nullable, Level);
    case ctRelation:
      return std::make_unique<TCvxRelationType>(Nullable, Level);
    case ctGuid:
      return std::make_unique<TCvxGuidType>(Nullable, Level);
    case ctNull:
      return std::make_unique<TCvxNullType>(Level);
    // From GetDataType only Int16, Byte, Boolean, RecordId, Link, LongInt and Int64 arrive here. A
    // new code let through there without its own case would silently become an integer type.
    default:
      return std::make_unique<TCvxIntegerType>(ColumnType, Nullable, Level);
  }
}

// The length a string request rounds up to.
int32_t ApproxLength(TCvxColumnType ColumnType, int32_t MaxLength) {
  // Integer arithmetic rounds up to the next multiple of Step: 57 with step 10 gives 66 / 10 * 10
  // = 60, and 101 with step 100 gives 200. An exact multiple stays as it is. The coarse steps keep
  // the number of different cached string types small.
  auto RoundUp = [MaxLength](int32_t Step) { return (MaxLength + Step - 1) / Step * Step; };
  if (MaxLength <= 10) return 10;
  if (MaxLength <= 100) return RoundUp(10);
  if (MaxLength <= 1000) return RoundUp(100);
  if (MaxLength <= 10000) return RoundUp(1000);
  // Above 10000 there is no more rounding; the request gets the longest length of its kind.
  return ColumnType == ctString ? CVX_MAX_ANSI_STRING_LENGTH : CVX_MAX_WIDE_STRING_LENGTH;
}

// Turns the result of a comparison made with swapped operands back into the caller's order.
// Results other than less and greater have no direction and pass unchanged.
int32_t MirrorCompareResult(int32_t Result) {
  if (Result == CVX_CMP_LESS) return CVX_CMP_GREATER;
  if (Result == CVX_CMP_GREATER) return CVX_CMP_LESS;
  return Result;
}

}  // namespace

namespace CvxData {

// Must never return, since value-returning accessors below end with this call and have no return
// statement. The exception carries no engine code and is of another class than ECvxEngine, which
// other defaults here raise, so callers may meet both.
void RaiseDataError(const char* Message) { throw ERtlException(Utf8ToUtf16(Message)); }

// A null pointer is accepted and is not the null type.
bool IsNullType(const TCvxDataType* DataType) { return DataType && DataType->ColumnType() == ctNull; }

TCvxDataType::TCvxDataType(TCvxColumnType AColumnType, bool ANullable, int16_t ALevel)
    : FLevel(ALevel), FColumnType(AColumnType), FNullable(ANullable) {}

bool TCvxDataType::IsValueOfType(const TCvxDataValue& Value) const {
  return Value.Assigned && ValueCode(Value) == FColumnType;
}

// Hands on only code, nullability and level when the type has to change. Through this path a Float
// comes back with scale 2, and String, WideString and Enum give null, because their length or
// items are not part of the request.
const TCvxDataType* TCvxDataType::GetNullableType(bool Nullable) const {
  return Nullable == FNullable ? this : GetDataType(FColumnType, Nullable, FLevel);
}

const TCvxDataType* TCvxDataType::GetLevelType(int16_t Level) const {
  return Level == FLevel ? this : GetDataType(FColumnType, FNullable, Level);
}

// The default releases nothing and only zeroes the value, which makes it unassigned. A type whose
// values own memory has to free it first.
void TCvxDataType::DoneValue(TCvxDataValue& ThisValue) const { InitValue(ThisValue); }

// The accessors from here on are refusals; a derived type replaces those that fit its values.
// Using the wrong accessor therefore raises an exception instead of reading the value as something
// it is not.
void TCvxDataType::SetInteger(TCvxDataValue&, int64_t) const { RaiseDataError("Cannot assign integer."); }
int64_t TCvxDataType::GetInteger(const TCvxDataValue&) const { RaiseDataError("Is not an integer."); }
void TCvxDataType::SetDouble(TCvxDataValue&, double) const { RaiseDataError("Cannot assign double."); }
// Reported with engine code 44 in the same "From->To" form that RaiseTypeMismatch uses.
double TCvxDataType::GetDouble(const TCvxDataValue&) const { throw ECvxEngine(44, CvpName() + u"->Double"); }
void TCvxDataType::SetGuid(TCvxDataValue&, const TGUID&) const { RaiseDataError("Cannot assign GUID."); }
void TCvxDataType::GetGuid(const TCvxDataValue&, TGUID&) const { RaiseDataError("Is not a GUID."); }
// Forwards to the overload with an output parameter, so a derived type has to implement only that
// one.
TGUID TCvxDataType::GetGuid(const TCvxDataValue& ThisValue) const {
  TGUID Guid;
  GetGuid(ThisValue, Guid);
  return Guid;
}
void TCvxDataType::SetTime(TCvxDataValue&, int64_t) const { RaiseDataError("Cannot assign time."); }
int64_t TCvxDataType::GetTime(const TCvxDataValue&) const { RaiseDataError("Is not a time."); }
void TCvxDataType::SetDate(TCvxDataValue&, int32_t) const { RaiseDataError("Cannot assign date."); }
int32_t TCvxDataType::GetDate(const TCvxDataValue&) const { RaiseDataError("Is not a date."); }
void TCvxDataType::SetTimeStamp(TCvxDataValue&, const TCvxTimeStamp&) const {
  RaiseDataError("Cannot assign time stamp.");
}
TCvxTimeStamp TCvxDataType::GetTimeStamp(const TCvxDataValue&) const {
  throw ECvxEngine(44, SqlName() + u"->DateTime");
}
// Passes the length along with the pointer, so zero characters inside the text do not cut it
// short.
void TCvxDataType::SetAnsiString(TCvxDataValue& ThisValue, const std::string& Str) const {
  SetAnsiString(ThisValue, Str.data(), static_cast<int32_t>(Str.size()));
}
void TCvxDataType::SetAnsiString(TCvxDataValue&, const char*, int32_t) const {
  RaiseDataError("Cannot assign ANSI string.");
}
void TCvxDataType::SetAnsiStringRef(TCvxDataValue&, char*) const {
  RaiseDataError("Cannot assign ANSI string reference.");
}
std::string TCvxDataType::GetAnsiString(const TCvxDataValue&) const { RaiseDataError("Is not an ANSI string."); }
const char* TCvxDataType::GetPAnsiChar(const TCvxDataValue&) const { RaiseDataError("Is not an ANSI string."); }
void TCvxDataType::SetWideString(TCvxDataValue& ThisValue, const std::u16string& Str) const {
  SetWideString(ThisValue, Str.data(), static_cast<int32_t>(Str.size()));
}
void TCvxDataType::SetWideString(TCvxDataValue&, const char16_t*, int32_t) const {
  RaiseDataError("Cannot assign Unicode string.");
}
void TCvxDataType::GetWideString(const TCvxDataValue&, std::u16string&) const {
  RaiseDataError("Is not a wide string.");
}
std::u16string TCvxDataType::GetWideString(const TCvxDataValue& ThisValue) const {
  std::u16string Str;
  GetWideString(ThisValue, Str);
  return Str;
}
void TCvxDataType::SetObject(TCvxDataValue&, void*) const { RaiseDataError("Cannot assign object."); }
void* TCvxDataType::GetObject(const TCvxDataValue&) const { RaiseDataError("Is not a class."); }
void TCvxDataType::SetBytes(TCvxDataValue&, const void*, const void*, int32_t, int32_t) const {
  RaiseDataError("Cannot assign bytes.");
}
std::string TCvxDataType::GetBytes(const TCvxDataValue&) const { RaiseDataError("Is not a binary."); }

// Only the column code counts; nullability, level and length may differ. A type that keeps this
// default must supply its own CompareTo, because the default one raises even for equal codes.
bool TCvxDataType::CanCompareTo(const TCvxDataType* OtherType) const { return OtherType->ColumnType() == FColumnType; }

int32_t TCvxDataType::CompareTo(const TCvxDataValue&, const TCvxDataValue&, const TCvxDataType*, TStrCmpOptions) const {
  RaiseDataError("Cannot compare these types");
}

// Compares addresses, which works because the cache hands out one object per description. The
// nullable and the non-nullable form of a type are thus different here. Strings are accepted as
// target only in an explicit conversion, and the null type never is.
bool TCvxDataType::CanConvertTo(const TCvxDataType* OtherType, bool Explicitly) const {
  return !IsNullType(OtherType) && (OtherType == this || (Explicitly && IsStringType(OtherType)));
}

// The null type is an acceptable source only when this type can hold null.
bool TCvxDataType::CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const {
  if (IsNullType(OtherType)) return FNullable;
  return OtherType == this || (Explicitly && IsStringType(OtherType));
}

void TCvxDataType::ConvertTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue,
                             const TCvxDataType* OtherType) const {
  // Null is settled first, so the branches below see real values only. The target decides what
  // null becomes: null if it is nullable, otherwise its default value.
  if (IsNull(ThisValue)) {
    OtherType->SetNullOrDefault(OtherValue);
  } else if (OtherType->ColumnType() == FColumnType) {
    OtherType->Assign(OtherValue, ThisValue, this);
  } else if (IsStringType(OtherType)) {
    // The text travels as UTF-16 whichever string type the target is; the target's SetWideString
    // brings it into its own form.
    std::u16string Str;
    ConvertToString(ThisValue, Str);
    OtherType->SetWideString(OtherValue, Str);
  } else {
    RaiseTypeMismatch(this, OtherType);
  }
}

void TCvxDataType::ConvertFrom(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                               const TCvxDataType* OtherType) const {
  // The source value is tested and read through OtherType, as only its own type knows how its null
  // looks. Equal codes are assigned directly before the integer branch is tried, so that branch
  // handles integers of a different code or integers going into a non-integer type.
  if (OtherType->IsNull(OtherValue)) {
    SetNullOrDefault(ThisValue);
  } else if (OtherType->ColumnType() == FColumnType) {
    Assign(ThisValue, OtherValue, OtherType);
  } else if (IsIntegerType(OtherType)) {
    SetInteger(ThisValue, OtherType->GetInteger(OtherValue));
  } else if (IsStringType(OtherType)) {
    ConvertFromString(ThisValue, OtherType->GetWideString(OtherValue));
  } else {
    RaiseTypeMismatch(OtherType, this);
  }
}

void TCvxDataType::ConvertToString(const TCvxDataValue&, std::u16string&) const {
  throw ECvxEngine(52, u"Cannot convert to string");
}

void TCvxDataType::ConvertFromString(TCvxDataValue&, const std::u16string&) const {
  throw ECvxEngine(44, u"String->" + CvpName());
}

// Null here means that this type knows no rule. The static functions further down then ask the
// other operand's type.
const TCvxDataType* TCvxDataType::GetSuperType(const TCvxDataType*) const { return nullptr; }

const TCvxDataType* TCvxDataType::GetResultDataType(TCvxDataUnaryOperator) const { return nullptr; }

const TCvxDataType* TCvxDataType::GetResultDataTypeWith(TCvxDataBinaryOperator, const TCvxDataType*,
                                                        const TCvxDataType*) const {
  return nullptr;
}

// Calculate gets here only if GetResultDataTypeWith returned a type, so a class that overrides
// that method must override this one too.
void TCvxDataType::CalculateWith(TCvxDataBinaryOperator, const TCvxDataValue&, const TCvxDataValue&, TCvxDataValue&,
                                 const TCvxDataType*, const TCvxDataType*, const TCvxDataType*) const {
  RaiseOperationNotSupported();
}

void TCvxDataType::CalculateWith(TCvxDataUnaryOperator, TCvxDataValue&, const TCvxDataValue&,
                                 const TCvxDataType*) const {
  RaiseOperationNotSupported();
}

// Lets a missing value be stored in a non-nullable type without an error, by using the type's
// default instead.
void TCvxDataType::SetNullOrDefault(TCvxDataValue& ThisValue) const {
  if (FNullable)
    SetNull(ThisValue);
  else
    GetDefault(ThisValue);
}

// Overwrites without releasing anything: it is meant for fresh storage or for a value that owns
// nothing any more, since an owned pointer would be lost. It also requires TCvxDataValue to stay a
// plain structure that may be zeroed bytewise.
void TCvxDataType::InitValue(TCvxDataValue& Value) { std::memset(&Value, 0, sizeof(Value)); }

// Empty means that nothing was assigned yet. It differs from null, which is a state of an assigned
// value and is tested through its type.
bool TCvxDataType::IsEmpty(const TCvxDataValue& Value) { return !Value.Assigned; }

// An assigned value keeps its code. This matters for references: overwriting the code would drop
// the reference bit, and DataPtr would no longer be recognised as pointing to foreign storage.
void TCvxDataType::Stamp(TCvxDataValue& ThisValue) const {
  if (ThisValue.Assigned) return;
  ThisValue.ColumnType = FColumnType;
  ThisValue.Assigned = true;
}

// The value only points at Ref and does not own it, so that storage must outlive the reference.
// Earlier content of ThisValue is overwritten, not released.
void TCvxDataType::MakeReference(TCvxDataValue& ThisValue, TCvxColumnType Code, void* Ref) {
  ThisValue.ColumnType = static_cast<int16_t>(Code | CVX_REFERENCE_BIT);
  ThisValue.Assigned = true;
  ThisValue.DataPtr = Ref;
}

// Afterwards both values point to the same storage; the reference bit comes along inside
// ColumnType.
void TCvxDataType::CopyReference(const TCvxDataValue& Source, TCvxDataValue& Target) {
  Target.ColumnType = Source.ColumnType;
  Target.Assigned = true;
  Target.DataPtr = Source.DataPtr;
}

// Common first step of an assignment. True means that the source was empty or null and the target
// is finished; false means that the target is untouched and the caller still has to copy the
// content. Assigned is tested first, so IsNull is asked only about assigned values.
bool TCvxDataType::AssignedEmptyOrNull(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                       const TCvxDataType* OtherType) const {
  if (!OtherValue.Assigned)
    DoneValue(ThisValue);
  else if (OtherType->IsNull(OtherValue))
    SetNull(ThisValue);
  else
    return false;
  return true;
}

// Copies from ThisValue to OtherValue, while Assign takes its target first. A reference stays a
// reference to the same storage instead of becoming a copy of the data.
void TCvxDataType::CopyFixed(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const {
  if (!ThisValue.Assigned)
    DoneValue(OtherValue);
  else if (IsReference(ThisValue))
    CopyReference(ThisValue, OtherValue);
  else
    Assign(OtherValue, ThisValue, this);
}

void TCvxDataType::ReferToValue(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const {
  MakeReference(ThisValue, FColumnType, FieldPtr(OtherValue));
}

void TCvxDataType::RaiseTypeMismatch(const TCvxDataType* From, const TCvxDataType* To) {
  throw ECvxEngine(44, From->CvpName() + u"->" + To->CvpName());
}

void TCvxDataType::RaiseNotNullable(const std::u16string& Name) { throw ECvxEngine(47, Name); }

// The explicit empty argument list selects the constructor that takes its text from the message
// table; a bare pair of braces could also stand for a description string.
void TCvxDataType::RaiseDivisionByZero() { throw ECvxEngine(178, TkqFormatArgs{}); }

void TCvxDataType::RaiseOperationNotSupported() { RaiseDataError("Cannot perform the operation on this data type."); }

// ---- The cache's factory functions ----

const TCvxDataType* TCvxDataType::GetDataType(TCvxColumnType ColumnType, bool Nullable, int16_t Level) {
  // Finds a type by code, nullability and level alone. Codes that need a length or items give
  // null, and so does an unknown code, so callers must be ready for null. Codes with further
  // properties get fixed ones, such as precision 4 for dates and times.
  switch (ColumnType) {
    case ctString:
    case ctEnum:
    case ctWideString:
      return nullptr;
    case ctDate:
    case ctTime:
    case ctDateTime:
      return GetDateTimeType(ColumnType, Nullable, 4, Level);
    case ctMemo:
    case ctWideMemo:
      return GetStringType(ColumnType, Nullable, 0, u"", Level);
    case ctBlob:
    case ctBinary:
      return GetBinaryType(ColumnType, Nullable, 0, Level);
    // Set before the lookup, so a request for a non-nullable null type finds the same cache entry
    // instead of adding a second one.
    case ctNull:
      Nullable = true;  // the null type is always nullable
      break;
    case ctFloat:
      // The plain float is the one of two decimals, not any float of the
      // same nullability and level.
      return GetFloatType(ctFloat, Nullable, 2, Level);
    case ctChar:
    case ctInt16:
    case ctByte:
    case ctBoolean:
    case ctRecordId:
    case ctLink:
    case ctRelation:
    case ctLongInt:
    case ctInt64:
    case ctGuid:
      break;
    default:
      return nullptr;
  }
  return TypeCache().Find<TCvxDataType>([&](const TCvxDataType& T) { return SameKey(T, ColumnType, Nullable, Level); },
                                        [&] { return MakePlainType(ColumnType, Nullable, Level); });
}

// Size matters only for String and WideString, where CalcMaxLength turns it into the maximum
// length; for other codes it is ignored.
const TCvxDataType* TCvxDataType::GetDataType(TCvxColumnType ColumnType, bool Nullable, int32_t Size, int16_t Level) {
  if (ColumnType != ctString && ColumnType != ctWideString) return GetDataType(ColumnType, Nullable, Level);
  return GetStringType(ColumnType, Nullable, TCvxStringType::CalcMaxLength(ColumnType, Nullable, Size, Level), u"",
                       Level);
}

const TCvxDataType* TCvxDataType::GetNullType(int16_t Level) { return GetDataType(ctNull, true, Level); }

const TCvxDataType* TCvxDataType::GetFloatType(TCvxColumnType ColumnType, bool Nullable, int16_t Scale, int16_t Level) {
  return TypeCache().Find<TCvxFloatType>(
      [&](const TCvxFloatType& T) { return SameKey(T, ColumnType, Nullable, Level) && T.Scale() == Scale; },
      [&] { return std::make_unique<TCvxFloatType>(ColumnType, Nullable, Scale, Level); });
}

// The constructor takes Precision before Nullable, the reverse of this function. Since bool and
// int16_t convert into each other silently, a mix-up would still compile.
const TCvxDataType* TCvxDataType::GetDateTimeType(TCvxColumnType ColumnType, bool Nullable, int16_t Precision,
                                                  bool HasNullByte, int16_t Level) {
  return TypeCache().Find<TCvxDateTimeType>(
      [&](const TCvxDateTimeType& T) {
        return SameKey(T, ColumnType, Nullable, Level) && T.HasNullByte() == HasNullByte && T.Precision() == Precision;
      },
      [&] { return std::make_unique<TCvxDateTimeType>(ColumnType, Precision, Nullable, HasNullByte, Level); });
}

const TCvxDataType* TCvxDataType::GetDateTimeType(TCvxColumnType ColumnType, bool Nullable, int16_t Precision,
                                                  int16_t Level) {
  // A separate null byte is assumed only for a nullable Time: nullable Date and DateTime, and a
  // non-nullable Time, are requested without one.
  return GetDateTimeType(ColumnType, Nullable, Precision, Nullable && ColumnType == ctTime, Level);
}

const TCvxEnumType* TCvxDataType::GetEnumType(bool Nullable, bool Flags, const std::vector<TCvxEnumItem>& Items,
                                              int16_t Level) {
  return TypeCache().Find<TCvxEnumType>(
      [&](const TCvxEnumType& T) {
        // Values are compared as well as names, so two enums with the same names but different
        // numbers remain separate types.
        return SameKey(T, ctEnum, Nullable, Level) && T.Flags() == Flags && SameItems(T.Items(), Items, true);
      },
      [&] { return std::make_unique<TCvxEnumType>(u"", Nullable, Flags, Items, Level); });
}

const TCvxEnumType* TCvxDataType::GetEnumType(bool Nullable, const std::u16string& EnumNames, char16_t Separator,
                                              char16_t Quote, int16_t Level) {
  std::vector<std::u16string> Names;
  TCvxEnumType::CalcEnumNames(EnumNames, Separator, Names, Quote);
  std::vector<TCvxEnumItem> Items;
  // Items are numbered from 1 in the order of the text: three names get the values 1, 2 and 3.
  for (size_t I = 0; I < Names.size(); ++I) Items.push_back({Names[I], static_cast<int32_t>(I + 1)});
  return GetEnumType(Nullable, false, Items, Level);
}

const TCvxStringType* TCvxDataType::GetStringType(TCvxColumnType ColumnType, bool Nullable, int32_t MaxLength,
                                                  const std::u16string& CollationName, int16_t Level) {
  const bool Ansi = ColumnType == ctString || ColumnType == ctMemo;
  if (!Ansi && ColumnType != ctWideString && ColumnType != ctWideMemo) return nullptr;
  const bool Unbounded = ColumnType == ctMemo || ColumnType == ctWideMemo || MaxLength == 0;
  // A length of 0 means unbounded and is looked up as INT32_MAX. This relies on a type built with
  // 0 reporting INT32_MAX as its MaxLength; otherwise each such request would miss and append
  // another type.
  const int32_t Wanted = Unbounded ? INT32_MAX : MaxLength;
  return TypeCache().Find<TCvxStringType>(
      [&](const TCvxStringType& T) {
        // Memo types are matched without their length, so one type serves all lengths of the same
        // nullability, level and collation.
        return SameKey(T, ColumnType, Nullable, Level) &&
               (ColumnType == ctMemo || ColumnType == ctWideMemo || T.MaxLength() == Wanted) &&
               T.CollationName() == CollationName;
      },
      [&]() -> std::unique_ptr<TCvxStringType> {
        if (Ansi) return std::make_unique<TCvxAnsiStringType>(ColumnType, Nullable, MaxLength, CollationName, Level);
        return std::make_unique<TCvxWideStringType>(ColumnType, Nullable, MaxLength, CollationName, Level);
      });
}

const TCvxDataType* TCvxDataType::GetApproxStringType(TCvxColumnType ColumnType, bool Nullable, int32_t MaxLength,
                                                      const std::u16string& CollationName, int16_t Level) {
  return GetStringType(ColumnType, Nullable, ApproxLength(ColumnType, MaxLength), CollationName, Level);
}

const TCvxDataType* TCvxDataType::GetBinaryType(TCvxColumnType ColumnType, bool Nullable, int32_t MaxSize,
                                                int16_t Level) {
  if (ColumnType != ctBlob) return nullptr;
  // MaxSize is not part of the match: blobs of equal nullability and level share one type, which
  // was built with the size of the first request.
  return TypeCache().Find<TCvxBinaryType>(
      [&](const TCvxBinaryType& T) { return SameKey(T, ColumnType, Nullable, Level); },
      [&] { return std::make_unique<TCvxBinaryType>(ColumnType, Nullable, MaxSize, Level); });
}

const TCvxDataType* TCvxDataType::GetCorvoPLDataType(TCvxColumnType ColumnType) {
  constexpr int16_t Level = 6;
  switch (ColumnType) {
    case ctString:
    case ctWideString:
      // Both string codes get the wide maximum as their length, while the code itself is kept.
      return GetStringType(ColumnType, true, CVX_MAX_WIDE_STRING_LENGTH, u"", Level);
    case ctInt16:
    case ctByte:
    case ctLongInt:
    case ctInt64:
      // All four integer codes widen to one nullable Int64.
      return GetDataType(ctInt64, true, Level);
    case ctFloat:
    case ctBoolean:
    case ctDate:
    case ctBlob:
    case ctTime:
    case ctDateTime:
      return GetDataType(ColumnType, true, Level);
    case ctEnum:
      // Unlike the other results, this one is not nullable.
      return GetDataType(ctByte, false, Level);
    default:
      return nullptr;
  }
}

// Turns a memo into the string type of the same character kind with length 0, which GetStringType
// treats as unbounded; nullability, collation and level are kept. Any other type, and a null
// pointer, is returned unchanged.
const TCvxDataType* TCvxDataType::GetVariableType(const TCvxDataType* DataType) {
  const auto* Str = dynamic_cast<const TCvxStringType*>(DataType);
  if (!Str || (Str->ColumnType() != ctMemo && Str->ColumnType() != ctWideMemo)) return DataType;
  const TCvxColumnType Bounded = Str->ColumnType() == ctMemo ? ctString : ctWideString;
  return GetStringType(Bounded, Str->Nullable(), 0, Str->CollationName(), Str->Level());
}

// ---- The framework ----

bool TCvxDataType::CanCompare(const TCvxDataType* DataType1, const TCvxDataType* DataType2) {
  return DataType1->CanCompareTo(DataType2) || DataType2->CanCompareTo(DataType1);
}

// If only DataType2 knows the pair, it compares with the values swapped and the answer is
// mirrored: when it finds Value2 less than Value1, the caller gets greater. Callers should ask
// CanCompare first, because the second branch does not check again.
int32_t TCvxDataType::Compare(const TCvxDataValue& Value1, const TCvxDataValue& Value2, const TCvxDataType* DataType1,
                              const TCvxDataType* DataType2, TStrCmpOptions Options) {
  if (DataType1->CanCompareTo(DataType2)) return DataType1->CompareTo(Value1, Value2, DataType2, Options);
  return MirrorCompareResult(DataType2->CompareTo(Value2, Value1, DataType1, Options));
}

bool TCvxDataType::CanConvert(const TCvxDataType* FromDataType, const TCvxDataType* ToDataType, bool Explicitly) {
  return FromDataType->CanConvertTo(ToDataType, Explicitly) || ToDataType->CanConvertFrom(FromDataType, Explicitly);
}

// Asks in the same order as CanConvert. When both types know the conversion, the source type's
// rule is the one used.
void TCvxDataType::Convert(const TCvxDataValue& FromValue, TCvxDataValue& ToValue, const TCvxDataType* FromDataType,
                           const TCvxDataType* ToDataType, bool Explicitly) {
  if (FromDataType->CanConvertTo(ToDataType, Explicitly))
    FromDataType->ConvertTo(FromValue, ToValue, ToDataType);
  else if (ToDataType->CanConvertFrom(FromDataType, Explicitly))
    ToDataType->ConvertFrom(ToValue, FromValue, FromDataType);
  else
    RaiseTypeMismatch(FromDataType, ToDataType);
}

void TCvxDataType::Convert(TCvxDataValue& Value, const TCvxDataType* FromDataType, const TCvxDataType* ToDataType,
                           bool Explicitly) {
  // The result is built in a separate value, so a conversion that fails leaves Value as it was;
  // only the partial result is released before the exception goes on.
  TCvxDataValue Fresh;
  InitValue(Fresh);
  try {
    Convert(Value, Fresh, FromDataType, ToDataType, Explicitly);
  } catch (...) {
    ToDataType->DoneValue(Fresh);
    throw;
  }
  // The old content must be released by its old type and only now, since the conversion was still
  // reading it. From the next step on, Value belongs to ToDataType.
  FromDataType->DoneValue(Value);
  ToDataType->CopyTo(Fresh, Value);
  ToDataType->DoneValue(Fresh);
}

const TCvxDataType* TCvxDataType::GetSuperType(const TCvxDataType* DataType1, const TCvxDataType* DataType2) {
  // The null type adopts the other side's type made nullable, so null with a non-nullable Int64
  // gives a nullable Int64. For other pairs the result is null when neither type knows a common
  // one.
  if (IsNullType(DataType1)) return DataType2->GetNullableType(true);
  if (IsNullType(DataType2)) return DataType1->GetNullableType(true);
  if (const TCvxDataType* Super = DataType1->GetSuperType(DataType2)) return Super;
  return DataType2->GetSuperType(DataType1);
}

// Both types are asked with the operands in their original order, so one asked second can still
// tell left from right, as subtraction needs.
const TCvxDataType* TCvxDataType::GetResultDataType(TCvxDataBinaryOperator Op, const TCvxDataType* DataType1,
                                                    const TCvxDataType* DataType2) {
  if (const TCvxDataType* Result = DataType1->GetResultDataTypeWith(Op, DataType1, DataType2)) return Result;
  return DataType2->GetResultDataTypeWith(Op, DataType1, DataType2);
}

void TCvxDataType::Calculate(TCvxDataBinaryOperator Op, const TCvxDataValue& DataValue1,
                             const TCvxDataValue& DataValue2, TCvxDataValue& ResultValue, const TCvxDataType* DataType1,
                             const TCvxDataType* DataType2, const TCvxDataType* ResultType) {
  // Repeats the questions of GetResultDataType in the same order, so the type that named the
  // result also calculates it. ResultType is passed on as given and should be the one that
  // function returned.
  if (DataType1->GetResultDataTypeWith(Op, DataType1, DataType2))
    DataType1->CalculateWith(Op, DataValue1, DataValue2, ResultValue, DataType1, DataType2, ResultType);
  else if (DataType2->GetResultDataTypeWith(Op, DataType1, DataType2))
    DataType2->CalculateWith(Op, DataValue1, DataValue2, ResultValue, DataType1, DataType2, ResultType);
  else
    RaiseDataError("Cannot perform this operation on these data types.");
}

}  // namespace CvxData
