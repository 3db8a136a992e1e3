// The data types for whole numbers (Int16, Byte, Boolean, RecordId, Link,
// LongInt, Int64), floating-point numbers, enumerations and GUIDs, with their
// arithmetic. Instances come only from the cache of CvxData and are immutable,
// so they may be shared by all threads.
#pragma once
#include <string>
#include <vector>

#include "engine/foundation/CvxData.h"

class TCvxNumericType : public CvxData::TCvxDataType {
 public:
  TCvxNumericType(TCvxColumnType AColumnType, bool ANullable, int16_t ALevel);

  bool GetHasNullByte() const override { return FHasNullByte; }
  // The type both convert to implicitly: LongInt for Int16 and LongInt, the
  // Float for an integer type and a Float.
  const TCvxDataType* GetSuperType(const TCvxDataType* OtherType) const override;

 private:
  // Of the type, column type and level, which never change: asked at every
  // read of a field.
  bool FHasNullByte;
};

// Final: its own calls of IsNull and GetInteger, and the callers that know a
// type is of the integer family, are bound at compile time.
class TCvxIntegerType final : public TCvxNumericType {
 public:
  TCvxIntegerType(TCvxColumnType AColumnType, bool ANullable, int16_t ALevel);

  int16_t GetDataSize() const override;
  std::u16string GetSqlName() const override;
  std::u16string GetCvpName() const override;
  void GetDefault(TCvxDataValue& ThisValue) const override;
  void GetMaximum(TCvxDataValue& ThisValue) const override;
  void GetMinimum(TCvxDataValue& ThisValue) const override;
  int32_t GetSize(const TCvxDataValue& ThisValue) const override;
  void CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const override;
  void SetReference(TCvxDataValue& ThisValue, void* Ref) const override;
  void SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue, const TCvxDataType* OtherType) const override;
  void Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType) const override;
  bool IsNull(const TCvxDataValue& ThisValue) const override;
  void SetNull(TCvxDataValue& ThisValue) const override;
  // Raises code 81 outside the type's range.
  void SetInteger(TCvxDataValue& ThisValue, int64_t Value) const override;
  int64_t GetInteger(const TCvxDataValue& ThisValue) const override;
  double GetDouble(const TCvxDataValue& ThisValue) const override;
  bool CanCompareTo(const TCvxDataType* OtherType) const override;
  int32_t CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType,
                    TStrCmpOptions Options) const override;
  bool CanConvertTo(const TCvxDataType* OtherType, bool Explicitly) const override;
  bool CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const override;
  void ConvertTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue,
                 const TCvxDataType* OtherType) const override;
  void ConvertFrom(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                   const TCvxDataType* OtherType) const override;
  void ConvertToString(const TCvxDataValue& ThisValue, std::u16string& Str) const override;
  void ConvertFromString(TCvxDataValue& ThisValue, const std::u16string& Str) const override;
  const TCvxDataType* GetResultDataType(TCvxDataUnaryOperator Op) const override;
  const TCvxDataType* GetResultDataTypeWith(TCvxDataBinaryOperator Op, const TCvxDataType* DataType1,
                                            const TCvxDataType* DataType2) const override;
  void CalculateWith(TCvxDataBinaryOperator Op, const TCvxDataValue& DataValue1, const TCvxDataValue& DataValue2,
                     TCvxDataValue& ResultValue, const TCvxDataType* DataType1, const TCvxDataType* DataType2,
                     const TCvxDataType* ResultType) const override;
  void CalculateWith(TCvxDataUnaryOperator Op, TCvxDataValue& ThisValue, const TCvxDataValue& ArgumentValue,
                     const TCvxDataType* ArgumentType) const override;

  // The field at Field read as a value referring to it reads: false where
  // IsNull answers true, else true with the number GetInteger gives.
  bool ReadField(const void* Field, int64_t& Value) const;
  // The text ConvertToString gives of a value referring to Field.
  void FieldToString(const void* Field, std::u16string& Str) const;

  // The bounds of the type's values.
  int64_t MinValue() const;
  int64_t MaxValue() const;
  // Int64 is wider than LongInt, LongInt than Int16, Int16 than Byte ...
  bool IsWiderThan(const TCvxDataType* OtherType) const;
  // Code 81 for Value with this type's name and bounds.
  [[noreturn]] void RaiseOutOfRange(const std::string& Value) const;

 private:
  // IsNull and GetInteger of a field of code Code at Ptr.
  bool IsNullAt(const uint8_t* Ptr, TCvxColumnType Code) const;
  int64_t IntegerAt(const uint8_t* Ptr, TCvxColumnType Code) const;
  // Value bytes of an integer of code Code.
  static int WidthOf(TCvxColumnType Code) {
    switch (Code) {
      case ctByte:
      case ctBoolean: return 1;
      case ctInt16: return 2;
      case ctInt64: return 8;
      default: return 4;
    }
  }
};

// The type as a BYTE, SMALLINT, INTEGER or BIGINT integer type that marks a
// null by its null byte (or holds none), or nil: a field of it read from its
// bytes (ReadFieldInteger, IsFieldNull) gives what its IsNull and GetInteger
// give. Width, when given, takes the number's bytes.
const TCvxIntegerType* PlainIntegerType(const CvxData::TCvxDataType* Type, int32_t* Width = nullptr);

class TCvxFloatType : public TCvxNumericType {
 public:
  TCvxFloatType(TCvxColumnType ADataType, bool ANullable, int16_t AScale, int16_t ALevel);

  // Significant decimal digits used when comparing.
  int16_t Precision() const { return FPrecision; }
  int16_t Scale() const { return FScale; }

  int16_t GetDataSize() const override;
  std::u16string GetSqlName() const override;
  std::u16string GetCvpName() const override;
  const TCvxDataType* GetNullableType(bool Nullable) const override;
  const TCvxDataType* GetLevelType(int16_t Level) const override;
  void GetDefault(TCvxDataValue& ThisValue) const override;
  void GetMaximum(TCvxDataValue& ThisValue) const override;
  void GetMinimum(TCvxDataValue& ThisValue) const override;
  int32_t GetSize(const TCvxDataValue& ThisValue) const override;
  void CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const override;
  void SetReference(TCvxDataValue& ThisValue, void* Ref) const override;
  void SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue, const TCvxDataType* OtherType) const override;
  void Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType) const override;
  bool IsNull(const TCvxDataValue& ThisValue) const override;
  void SetNull(TCvxDataValue& ThisValue) const override;
  void SetInteger(TCvxDataValue& ThisValue, int64_t Value) const override;
  void SetDouble(TCvxDataValue& ThisValue, double Value) const override;
  double GetDouble(const TCvxDataValue& ThisValue) const override;
  bool CanCompareTo(const TCvxDataType* OtherType) const override;
  int32_t CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType,
                    TStrCmpOptions Options) const override;
  bool CanConvertTo(const TCvxDataType* OtherType, bool Explicitly) const override;
  bool CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const override;
  void ConvertTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue,
                 const TCvxDataType* OtherType) const override;
  void ConvertFrom(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                   const TCvxDataType* OtherType) const override;
  void ConvertToString(const TCvxDataValue& ThisValue, std::u16string& Str) const override;
  void ConvertFromString(TCvxDataValue& ThisValue, const std::u16string& Str) const override;
  const TCvxDataType* GetResultDataType(TCvxDataUnaryOperator Op) const override;
  const TCvxDataType* GetResultDataTypeWith(TCvxDataBinaryOperator Op, const TCvxDataType* DataType1,
                                            const TCvxDataType* DataType2) const override;
  void CalculateWith(TCvxDataBinaryOperator Op, const TCvxDataValue& DataValue1, const TCvxDataValue& DataValue2,
                     TCvxDataValue& ResultValue, const TCvxDataType* DataType1, const TCvxDataType* DataType2,
                     const TCvxDataType* ResultType) const override;
  void CalculateWith(TCvxDataUnaryOperator Op, TCvxDataValue& ThisValue, const TCvxDataValue& ArgumentValue,
                     const TCvxDataType* ArgumentType) const override;

 private:
  int16_t FPrecision;
  int16_t FScale;
};

// One item of an enumeration.
struct TCvxEnumItem {
  std::u16string Name;
  int32_t Value = 0;
};

class TCvxEnumType : public CvxData::TCvxDataType {
 public:
  TCvxEnumType(const std::u16string& AName, bool ANullable, bool AFlags, const std::vector<TCvxEnumItem>& AItems,
               int16_t ALevel);

  const std::u16string& Name() const { return FName; }
  // The items are bit flags that combine.
  bool Flags() const { return FFlags; }
  int32_t ItemCount() const { return static_cast<int32_t>(FEnumItems.size()); }
  const std::vector<TCvxEnumItem>& Items() const { return FEnumItems; }

  // Item access: by 0-based index, by value, by name (names compare as identifiers).
  const std::u16string& GetEnumName(int32_t Index) const;
  uint8_t GetEnumValue(int32_t Index) const;
  // Empty when no item has Value.
  std::u16string FindEnumName(int32_t Value) const;
  // -1 when no item has Name; TryFindEnumValue is the checking form.
  int32_t FindEnumValue(const std::u16string& Name) const;
  bool TryFindEnumValue(const std::u16string& Name, int32_t& Value) const;
  bool HasEnumName(const std::u16string& Name) const;
  // Same count and, position by position, the same value and name.
  bool HasItems(const std::vector<TCvxEnumItem>& Items) const;

  // "Enum1" .. "EnumN" joined by Separator, each in Quote unless Quote is 0.
  static std::u16string CalcDefaultEnumNames(int32_t EnumCount, char16_t Separator, char16_t Quote);
  // Appends the items of EnumNames to Names.
  static void CalcEnumNames(const std::u16string& EnumNames, char16_t Separator, std::vector<std::u16string>& Names,
                            char16_t Quote);

  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
  std::u16string GetSqlName() const override;
  std::u16string GetCvpName() const override;
  const TCvxDataType* GetNullableType(bool Nullable) const override;
  const TCvxDataType* GetLevelType(int16_t Level) const override;
  void GetDefault(TCvxDataValue& ThisValue) const override;
  void GetMaximum(TCvxDataValue& ThisValue) const override;
  void GetMinimum(TCvxDataValue& ThisValue) const override;
  int32_t GetSize(const TCvxDataValue& ThisValue) const override;
  void CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const override;
  void SetReference(TCvxDataValue& ThisValue, void* Ref) const override;
  void SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue, const TCvxDataType* OtherType) const override;
  void Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType) const override;
  bool IsNull(const TCvxDataValue& ThisValue) const override;
  void SetNull(TCvxDataValue& ThisValue) const override;
  // Raises the overflow error "Enum overflow" for a value no item has.
  void SetInteger(TCvxDataValue& ThisValue, int64_t Value) const override;
  int64_t GetInteger(const TCvxDataValue& ThisValue) const override;
  using CvxData::TCvxDataType::GetWideString;
  void GetWideString(const TCvxDataValue& ThisValue, std::u16string& Str) const override;
  bool CanCompareTo(const TCvxDataType* OtherType) const override;
  int32_t CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType,
                    TStrCmpOptions Options) const override;
  bool CanConvertTo(const TCvxDataType* OtherType, bool Explicitly) const override;
  bool CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const override;
  void ConvertTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue,
                 const TCvxDataType* OtherType) const override;
  void ConvertFrom(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                   const TCvxDataType* OtherType) const override;
  void ConvertToString(const TCvxDataValue& ThisValue, std::u16string& Str) const override;
  void ConvertFromString(TCvxDataValue& ThisValue, const std::u16string& Str) const override;
  const TCvxDataType* GetSuperType(const TCvxDataType* OtherType) const override;

 private:
  bool IsValidValue(int64_t Value) const;

  std::u16string FName;
  bool FFlags;
  std::vector<TCvxEnumItem> FEnumItems;
};

class TCvxGuidType : public CvxData::TCvxDataType {
 public:
  TCvxGuidType(bool ANullable, int16_t ALevel);

  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
  std::u16string GetSqlName() const override;
  std::u16string GetCvpName() const override;
  void GetDefault(TCvxDataValue& ThisValue) const override;
  void GetMaximum(TCvxDataValue& ThisValue) const override;
  void GetMinimum(TCvxDataValue& ThisValue) const override;
  int32_t GetSize(const TCvxDataValue& ThisValue) const override;
  void CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const override;
  void SetReference(TCvxDataValue& ThisValue, void* Ref) const override;
  void SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue, const TCvxDataType* OtherType) const override;
  void Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType) const override;
  bool IsNull(const TCvxDataValue& ThisValue) const override;
  void SetNull(TCvxDataValue& ThisValue) const override;
  void SetGuid(TCvxDataValue& ThisValue, const TGUID& Value) const override;
  using CvxData::TCvxDataType::GetGuid;
  void GetGuid(const TCvxDataValue& ThisValue, TGUID& Guid) const override;
  int32_t CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType,
                    TStrCmpOptions Options) const override;
  bool CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const override;
  void ConvertFrom(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                   const TCvxDataType* OtherType) const override;
  // The registry form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper case.
  void ConvertToString(const TCvxDataValue& ThisValue, std::u16string& Str) const override;
  // Raises code 44 for text that is not in the registry form.
  void ConvertFromString(TCvxDataValue& ThisValue, const std::u16string& Str) const override;
  const TCvxDataType* GetSuperType(const TCvxDataType* OtherType) const override;

 private:
  void StoreGuid(TCvxDataValue& ThisValue, const TGUID& Value, bool NotNull) const;
};
