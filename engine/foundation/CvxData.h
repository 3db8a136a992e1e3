// The engine's data types: immutable type objects from a process-wide cache,
// the value record they describe, and the comparison, conversion and
// calculation framework (concrete types: CvxDataNumeric, CvxDataDateTime,
// CvxDataString, CvxDataBinary). The cache owns every type behind its own lock;
// types are shared by all threads, a value record belongs to one at a time.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxDateTime.h"
#include "engine/foundation/CvxFieldCodec.h"
#include "engine/foundation/kqMemory.h"

// The engine's column-type codes (TCvxColumnType); 14 and 15 name no type.
constexpr TCvxColumnType ctNull = -1;
constexpr TCvxColumnType ctChar = 0;
constexpr TCvxColumnType ctString = 1;
constexpr TCvxColumnType ctInt16 = 2;
constexpr TCvxColumnType ctFloat = 3;
constexpr TCvxColumnType ctByte = 4;
constexpr TCvxColumnType ctBoolean = 5;
constexpr TCvxColumnType ctDate = 6;
constexpr TCvxColumnType ctMemo = 7;
constexpr TCvxColumnType ctEnum = 8;
constexpr TCvxColumnType ctRecordId = 9;
constexpr TCvxColumnType ctLink = 10;
constexpr TCvxColumnType ctBlob = 11;
constexpr TCvxColumnType ctRelation = 12;
constexpr TCvxColumnType ctTime = 13;
constexpr TCvxColumnType ctLongInt = 16;
constexpr TCvxColumnType ctDateTime = 17;
constexpr TCvxColumnType ctWideString = 18;
constexpr TCvxColumnType ctWideMemo = 19;
constexpr TCvxColumnType ctInt64 = 20;
constexpr TCvxColumnType ctGuid = 21;
constexpr TCvxColumnType ctBinary = 22;

// Names of the codes 0..22 in messages and catalog listings; empty where a
// code has no name.
extern const std::array<std::u16string_view, 23> ColumnTypeNames;

// Compare results; swapping the operands exchanges less and greater.
constexpr int32_t CVX_CMP_UNDETERMINED = 0;  // a null took part
constexpr int32_t CVX_CMP_LESS = 1;
constexpr int32_t CVX_CMP_EQUAL = 2;
constexpr int32_t CVX_CMP_GREATER = 3;

enum TCvxDataUnaryOperator : uint8_t { duoMinus, duoNot, duoInc, duoStringUpper, duoStringLower };
// dboDivide is the real division, dboDiv and dboMod the integer quotient and remainder.
enum TCvxDataBinaryOperator : uint8_t { dboPlus, dboMinus, dboMultiply, dboDivide, dboDiv, dboMod, dboAnd, dboOr };

// Bit 15 of a value's ColumnType word: the value refers to a field elsewhere.
constexpr uint16_t CVX_REFERENCE_BIT = 0x8000;
// Room for the largest fixed-size field (a GUID with its not-null indicator).
constexpr int CVX_INLINE_VALUE_SIZE = 17;

// Typed views of the inline field bytes, laid out like the record fields: the
// suffix 1 marks levels 1 to 5 (indicator last), 6 level 6 (indicator first).
// Packed, so that they may also view a field anywhere in a record.
#pragma pack(push, 1)
struct TCvxCharValue1 {
  uint8_t Value;
  uint8_t NotNull;
};
struct TCvxCharValue6 {
  uint8_t NotNull;
  uint8_t Value;
};
struct TCvxFloatValue1 {
  double Value;
  uint8_t NotNull;
};
struct TCvxFloatValue6 {
  uint8_t NotNull;
  double Value;
};
struct TCvxGuidValue1 {
  TGUID Value;
  uint8_t NotNull;
};
struct TCvxGuidValue6 {
  uint8_t NotNull;
  TGUID Value;
};
// A time of precision 1 or 2 in whole minutes (L) or of 3 or 4 in milliseconds (H).
struct TCvxTimeValueL1 {
  int16_t Minutes;
  uint8_t NotNull;
};
struct TCvxTimeValueL6 {
  uint8_t NotNull;
  int16_t Minutes;
};
struct TCvxTimeValueH1 {
  int32_t Ms;
  uint8_t NotNull;
};
struct TCvxTimeValueH6 {
  uint8_t NotNull;
  int32_t Ms;
};
struct TCvxTimeStampValue1 {
  int32_t Date;
  int32_t Time;
  uint8_t NotNull;
};
struct TCvxTimeStampValue6 {
  uint8_t NotNull;
  int32_t Date;
  int32_t Time;
};
struct TCvxInt32Field {
  int32_t Value;
};
#pragma pack(pop)

// An owned ANSI string buffer, or with the reference bit the record field it
// points into (capacity 0). Laid out like the string's record field.
struct TCvxAnsiStrValue {
  uint8_t* YStr;
  int32_t YSize;
};
// The same for UTF-16 strings.
struct TCvxWideStrValue {
  uint8_t* XStr;
  int32_t XSize;
};
// An owned block of bytes.
struct TCvxBinaryValue {
  uint8_t* Blob;
  int32_t BlobLength;  // bytes used
  int32_t BlobSize;    // capacity
};
// An object reference of the language's class types; not owned.
struct TCvxObjectValue {
  void* ObjectRef;
};

// The value record. Plain data, copied whole; a copy that is not released
// shares the original's buffer. It must be released by the type that filled
// it (DoneValue).
struct TCvxDataValue {
  // The code of the type that last filled the value, with CVX_REFERENCE_BIT
  // for a reference. Meaningful only while Assigned: Char has the code 0.
  int16_t ColumnType;
  // False after InitValue and DoneValue; every setter of a type sets it.
  bool Assigned;
  union {
    uint8_t Number[CVX_INLINE_VALUE_SIZE];  // inline field bytes
    TCvxCharValue1 CharValue1;
    TCvxCharValue6 CharValue6;
    TCvxFloatValue1 FloatValue1;
    TCvxFloatValue6 FloatValue6;
    TCvxGuidValue1 GuidValue1;
    TCvxGuidValue6 GuidValue6;
    TCvxTimeValueL1 TimeValueL1;
    TCvxTimeValueL6 TimeValueL6;
    TCvxTimeValueH1 TimeValueH1;
    TCvxTimeValueH6 TimeValueH6;
    TCvxInt32Field DateValue;  // packed date; null is 0
    TCvxTimeStampValue1 TimeStampValue1;
    TCvxTimeStampValue6 TimeStampValue6;
    uint8_t EnumValue;
    void* DataPtr;  // a reference, and its typed views
    TCvxInt32Field* IntRef;
    TCvxFloatValue1* FloatRefValue1;
    TCvxFloatValue6* FloatRefValue6;
    TCvxInt32Field* DateRefValue;
    TCvxAnsiStrValue AnsiValue;
    TCvxWideStrValue WideValue;
    TCvxBinaryValue BinaryValue;
    TCvxObjectValue ObjectValue;
  };
};

static_assert(sizeof(TCvxGuidValue6) <= CVX_INLINE_VALUE_SIZE && sizeof(TCvxFloatValue6) == 9);

class TCvxEnumType;
class TCvxStringType;
struct TCvxEnumItem;

namespace CvxData {

// The abstract data type. Instances come from the class-level factory
// functions, are owned by the cache and compared by identity.
class TCvxDataType {
 public:
  // Create: stores the three fields.
  TCvxDataType(TCvxColumnType AColumnType, bool ANullable, int16_t ALevel);
  virtual ~TCvxDataType() = default;
  TCvxDataType(const TCvxDataType&) = delete;
  TCvxDataType& operator=(const TCvxDataType&) = delete;

  // Families a type belongs to, one bit each; each class's constructor adds
  // its own, so that the type tests need no cast.
  enum TFamily : uint16_t {
    kNumericFamily = 1,
    kIntegerFamily = 2,
    kFloatFamily = 4,
    kStringFamily = 8,
    kAnsiStringFamily = 16,
    kEnumFamily = 32,
    kDateTimeFamily = 64,
    kBinaryFamily = 128
  };
  bool InFamily(uint16_t Family) const { return (FFamilies & Family) != 0; }

  TCvxColumnType ColumnType() const { return FColumnType; }
  bool Nullable() const { return FNullable; }
  int16_t Level() const { return FLevel; }
  int16_t DataSize() const { return GetDataSize(); }
  bool HasNullByte() const { return GetHasNullByte(); }
  std::u16string SqlName() const { return GetSqlName(); }
  std::u16string CvpName() const { return GetCvpName(); }

  // Value's code (without the reference bit) is this type's.
  virtual bool IsValueOfType(const TCvxDataValue& Value) const;
  // Size of the type's record field, indicator included.
  virtual int16_t GetDataSize() const = 0;
  virtual bool GetHasNullByte() const = 0;
  virtual std::u16string GetSqlName() const = 0;
  virtual std::u16string GetCvpName() const = 0;
  // This type when Nullable/Level match, else the cached variant.
  virtual const TCvxDataType* GetNullableType(bool Nullable) const;
  virtual const TCvxDataType* GetLevelType(int16_t Level) const;
  virtual void GetDefault(TCvxDataValue& ThisValue) const = 0;
  virtual void GetMaximum(TCvxDataValue& ThisValue) const = 0;
  virtual void GetMinimum(TCvxDataValue& ThisValue) const = 0;
  // Bytes the value occupies in a record.
  virtual int32_t GetSize(const TCvxDataValue& ThisValue) const = 0;
  // Copies the value; a reference stays a reference to the same field.
  virtual void CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const = 0;
  // Makes the value a reference to the field at Ref.
  virtual void SetReference(TCvxDataValue& ThisValue, void* Ref) const = 0;
  // Makes the value a reference to OtherValue's data (its field when
  // OtherValue is itself a reference).
  virtual void SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue,
                            const TCvxDataType* OtherType) const = 0;
  // Releases what the value owns and clears the record.
  virtual void DoneValue(TCvxDataValue& ThisValue) const;
  // Takes over OtherValue: unassigned -> DoneValue, null -> SetNull, else
  // the value converted by this type's rules.
  virtual void Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                      const TCvxDataType* OtherType) const = 0;
  virtual bool IsNull(const TCvxDataValue& ThisValue) const = 0;
  // Raises code 47 when the type is not nullable.
  virtual void SetNull(TCvxDataValue& ThisValue) const = 0;

  // Typed access; the base raises for kinds a type does not hold.
  virtual void SetInteger(TCvxDataValue& ThisValue, int64_t Value) const;
  virtual int64_t GetInteger(const TCvxDataValue& ThisValue) const;
  virtual void SetDouble(TCvxDataValue& ThisValue, double Value) const;
  virtual double GetDouble(const TCvxDataValue& ThisValue) const;
  virtual void SetGuid(TCvxDataValue& ThisValue, const TGUID& Value) const;
  virtual void GetGuid(const TCvxDataValue& ThisValue, TGUID& Guid) const;
  TGUID GetGuid(const TCvxDataValue& ThisValue) const;
  // Times of day in 100-ns ticks.
  virtual void SetTime(TCvxDataValue& ThisValue, int64_t Time) const;
  virtual int64_t GetTime(const TCvxDataValue& ThisValue) const;
  // Packed dates.
  virtual void SetDate(TCvxDataValue& ThisValue, int32_t Date) const;
  virtual int32_t GetDate(const TCvxDataValue& ThisValue) const;
  virtual void SetTimeStamp(TCvxDataValue& ThisValue, const TCvxTimeStamp& TimeStamp) const;
  virtual TCvxTimeStamp GetTimeStamp(const TCvxDataValue& ThisValue) const;
  virtual void SetAnsiString(TCvxDataValue& ThisValue, const std::string& Str) const;
  virtual void SetAnsiString(TCvxDataValue& ThisValue, const char* Str, int32_t Len) const;
  virtual void SetAnsiStringRef(TCvxDataValue& ThisValue, char* YValue) const;
  virtual std::string GetAnsiString(const TCvxDataValue& ThisValue) const;
  virtual const char* GetPAnsiChar(const TCvxDataValue& ThisValue) const;
  virtual void SetWideString(TCvxDataValue& ThisValue, const std::u16string& Str) const;
  virtual void SetWideString(TCvxDataValue& ThisValue, const char16_t* Str, int32_t Len) const;
  virtual void GetWideString(const TCvxDataValue& ThisValue, std::u16string& Str) const;
  std::u16string GetWideString(const TCvxDataValue& ThisValue) const;
  virtual void SetObject(TCvxDataValue& ThisValue, void* Obj) const;
  virtual void* GetObject(const TCvxDataValue& ThisValue) const;
  // Size1 bytes of Value1 followed by Size2 bytes of Value2.
  virtual void SetBytes(TCvxDataValue& ThisValue, const void* Value1, const void* Value2, int32_t Size1,
                        int32_t Size2) const;
  virtual std::string GetBytes(const TCvxDataValue& ThisValue) const;

  // Comparison: CVX_CMP_* results, 0 when either value is null.
  virtual bool CanCompareTo(const TCvxDataType* OtherType) const;
  virtual int32_t CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                            const TCvxDataType* OtherType, TStrCmpOptions Options) const;

  // Conversion.
  virtual bool CanConvertTo(const TCvxDataType* OtherType, bool Explicitly) const;
  virtual bool CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const;
  virtual void ConvertTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue,
                         const TCvxDataType* OtherType) const;
  virtual void ConvertFrom(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                           const TCvxDataType* OtherType) const;
  virtual void ConvertToString(const TCvxDataValue& ThisValue, std::u16string& Str) const;
  virtual void ConvertFromString(TCvxDataValue& ThisValue, const std::u16string& Str) const;

  // Common type of this and OtherType, nullptr when there is none.
  virtual const TCvxDataType* GetSuperType(const TCvxDataType* OtherType) const;
  // Result type of an operator, nullptr when the operator is not defined.
  virtual const TCvxDataType* GetResultDataType(TCvxDataUnaryOperator Op) const;
  virtual const TCvxDataType* GetResultDataTypeWith(TCvxDataBinaryOperator Op, const TCvxDataType* DataType1,
                                                    const TCvxDataType* DataType2) const;
  // Binary: ResultValue := DataValue1 Op DataValue2, written through ResultType.
  virtual void CalculateWith(TCvxDataBinaryOperator Op, const TCvxDataValue& DataValue1,
                             const TCvxDataValue& DataValue2, TCvxDataValue& ResultValue, const TCvxDataType* DataType1,
                             const TCvxDataType* DataType2, const TCvxDataType* ResultType) const;
  // Unary: ThisValue (of this type) := Op ArgumentValue.
  virtual void CalculateWith(TCvxDataUnaryOperator Op, TCvxDataValue& ThisValue, const TCvxDataValue& ArgumentValue,
                             const TCvxDataType* ArgumentType) const;

  // SetNull when the type is nullable, else GetDefault.
  void SetNullOrDefault(TCvxDataValue& ThisValue) const;

  // Values.
  static void InitValue(TCvxDataValue& Value);
  static bool IsEmpty(const TCvxDataValue& Value);
  static bool IsReference(const TCvxDataValue& Value) {
    // -1, the null type's code, has bit 15 set too but is never a reference.
    return Value.Assigned && Value.ColumnType != ctNull && (Value.ColumnType & CVX_REFERENCE_BIT) != 0;
  }

  // The cache's factory functions; nullptr for a description without a type.
  static const TCvxDataType* GetDataType(TCvxColumnType ColumnType, bool Nullable, int16_t Level);
  // String and WideString take their maximum length from a field Size.
  static const TCvxDataType* GetDataType(TCvxColumnType ColumnType, bool Nullable, int32_t Size, int16_t Level);
  static const TCvxDataType* GetNullType(int16_t Level);
  static const TCvxDataType* GetFloatType(TCvxColumnType ColumnType, bool Nullable, int16_t Scale, int16_t Level);
  static const TCvxDataType* GetDateTimeType(TCvxColumnType ColumnType, bool Nullable, int16_t Precision,
                                             bool HasNullByte, int16_t Level);
  // HasNullByte = Nullable for a Time, false for Date and DateTime.
  static const TCvxDataType* GetDateTimeType(TCvxColumnType ColumnType, bool Nullable, int16_t Precision,
                                             int16_t Level);
  static const TCvxEnumType* GetEnumType(bool Nullable, bool Flags, const std::vector<TCvxEnumItem>& Items,
                                         int16_t Level);
  // Items split from EnumNames and numbered 1, 2, 3 ...; never flags.
  static const TCvxEnumType* GetEnumType(bool Nullable, const std::u16string& EnumNames, char16_t Separator,
                                         char16_t Quote, int16_t Level);
  // Raises 189 for a length beyond the kind's bound, 138 for an unknown collation.
  static const TCvxStringType* GetStringType(TCvxColumnType ColumnType, bool Nullable, int32_t MaxLength,
                                             const std::u16string& CollationName, int16_t Level);
  static const TCvxDataType* GetApproxStringType(TCvxColumnType ColumnType, bool Nullable, int32_t MaxLength,
                                                 const std::u16string& CollationName, int16_t Level);
  static const TCvxDataType* GetBinaryType(TCvxColumnType ColumnType, bool Nullable, int32_t MaxSize, int16_t Level);
  // The type of a language variable that receives a column of ColumnType.
  static const TCvxDataType* GetCorvoPLDataType(TCvxColumnType ColumnType);
  // Memo -> unbounded String, WideMemo -> unbounded WideString, else DataType.
  static const TCvxDataType* GetVariableType(const TCvxDataType* DataType);

  // The framework over the virtual operations.
  static bool CanCompare(const TCvxDataType* DataType1, const TCvxDataType* DataType2);
  static int32_t Compare(const TCvxDataValue& Value1, const TCvxDataValue& Value2, const TCvxDataType* DataType1,
                         const TCvxDataType* DataType2, TStrCmpOptions Options);
  static bool CanConvert(const TCvxDataType* FromDataType, const TCvxDataType* ToDataType, bool Explicitly);
  // Raises code 44 when neither type converts.
  static void Convert(const TCvxDataValue& FromValue, TCvxDataValue& ToValue, const TCvxDataType* FromDataType,
                      const TCvxDataType* ToDataType, bool Explicitly);
  // Converts in place.
  static void Convert(TCvxDataValue& Value, const TCvxDataType* FromDataType, const TCvxDataType* ToDataType,
                      bool Explicitly);
  static const TCvxDataType* GetSuperType(const TCvxDataType* DataType1, const TCvxDataType* DataType2);
  static const TCvxDataType* GetResultDataType(TCvxDataBinaryOperator Op, const TCvxDataType* DataType1,
                                               const TCvxDataType* DataType2);
  // Raises "Cannot perform this operation on these data types." when neither
  // operand type defines Op.
  static void Calculate(TCvxDataBinaryOperator Op, const TCvxDataValue& DataValue1, const TCvxDataValue& DataValue2,
                        TCvxDataValue& ResultValue, const TCvxDataType* DataType1, const TCvxDataType* DataType2,
                        const TCvxDataType* ResultType);

 protected:
  // The code of Value without the reference bit (-1 stays -1).
  static TCvxColumnType ValueCode(const TCvxDataValue& Value) {
    if (Value.ColumnType == ctNull) return ctNull;
    return static_cast<TCvxColumnType>(Value.ColumnType & ~CVX_REFERENCE_BIT);
  }
  // Stamps this type's code into an unassigned value.
  void Stamp(TCvxDataValue& ThisValue) const;
  // The field bytes of a value: the referenced field or the inline area.
  static uint8_t* FieldPtr(TCvxDataValue& Value) {
    return IsReference(Value) ? static_cast<uint8_t*>(Value.DataPtr) : Value.Number;
  }
  static const uint8_t* FieldPtr(const TCvxDataValue& Value) {
    return IsReference(Value) ? static_cast<const uint8_t*>(Value.DataPtr) : Value.Number;
  }
  // Makes ThisValue a reference to Ref with the code Code.
  static void MakeReference(TCvxDataValue& ThisValue, TCvxColumnType Code, void* Ref);
  // Makes Target the same reference as Source.
  static void CopyReference(const TCvxDataValue& Source, TCvxDataValue& Target);
  // Assign's common start: an unassigned OtherValue empties ThisValue, a null
  // one makes it null; false when OtherValue holds a value.
  bool AssignedEmptyOrNull(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                           const TCvxDataType* OtherType) const;
  // CopyTo of the fixed-size types: a reference stays a reference to the same
  // field, a value is assigned, an unassigned one empties the target.
  void CopyFixed(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const;
  // A reference with this type's code to OtherValue's field.
  void ReferToValue(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const;
  // Code 44 "From->To" with the two CvpNames.
  [[noreturn]] static void RaiseTypeMismatch(const TCvxDataType* From, const TCvxDataType* To);
  // Code 47 with Name.
  [[noreturn]] static void RaiseNotNullable(const std::u16string& Name);
  // Code 178.
  [[noreturn]] static void RaiseDivisionByZero();
  // "Cannot perform the operation on this data type."
  [[noreturn]] static void RaiseOperationNotSupported();

 private:
  int16_t FLevel;
  TCvxColumnType FColumnType;
  bool FNullable;
  uint16_t FFamilies = 0;

 protected:
  void JoinFamily(TFamily Family) { FFamilies = static_cast<uint16_t>(FFamilies | Family); }
};

// Type tests used throughout the conversion rules.
bool IsNullType(const TCvxDataType* DataType);
inline bool IsIntegerType(const TCvxDataType* DataType) { return DataType && DataType->InFamily(TCvxDataType::kIntegerFamily); }
inline bool IsNumericType(const TCvxDataType* DataType) { return DataType && DataType->InFamily(TCvxDataType::kNumericFamily); }
inline bool IsFloatType(const TCvxDataType* DataType) { return DataType && DataType->InFamily(TCvxDataType::kFloatFamily); }
inline bool IsStringType(const TCvxDataType* DataType) { return DataType && DataType->InFamily(TCvxDataType::kStringFamily); }
inline bool IsAnsiStringType(const TCvxDataType* DataType) {
  return DataType && DataType->InFamily(TCvxDataType::kAnsiStringFamily);
}
inline bool IsEnumType(const TCvxDataType* DataType) { return DataType && DataType->InFamily(TCvxDataType::kEnumFamily); }
inline bool IsDateTimeType(const TCvxDataType* DataType) { return DataType && DataType->InFamily(TCvxDataType::kDateTimeFamily); }
inline bool IsBinaryType(const TCvxDataType* DataType) { return DataType && DataType->InFamily(TCvxDataType::kBinaryFamily); }

// Raises the plain exception with a UTF-8 message.
[[noreturn]] void RaiseDataError(const char* Message);

}  // namespace CvxData
