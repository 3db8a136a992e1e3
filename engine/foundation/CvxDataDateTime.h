// The temporal data types Date, Time and DateTime: their record-field forms,
// conversions between them, numbers and text, and date and time arithmetic.
// Instances come only from the cache of CvxData and are immutable, so they may
// be shared by all threads.
#pragma once
#include <string>

#include "engine/foundation/CvxData.h"

// One class serves all three temporal types, told apart by ColumnType(). A record may carry
// another temporal code than its type, as when a date is set in a DateTime value; the getters and
// setters then follow the record and convert.
class TCvxDateTimeType : public CvxData::TCvxDataType {
 public:
  // The null byte is chosen apart from nullability and makes the field one byte longer.
  TCvxDateTimeType(TCvxColumnType AColumnType, int16_t APrecision, bool ANullable, bool AHasNullByte, int16_t ALevel);

  // 1 hours, 2 minutes, 3 seconds, 4 milliseconds.
  int16_t Precision() const { return FPrecision; }

  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
  std::u16string GetSqlName() const override;
  std::u16string GetCvpName() const override;
  // Returns this instance when the nullability already fits, so callers may compare types by
  // pointer to see whether anything changed.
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
  // Time is in ticks since midnight, not in milliseconds or minutes.
  void SetTime(TCvxDataValue& ThisValue, int64_t Time) const override;
  int64_t GetTime(const TCvxDataValue& ThisValue) const override;
  // Date is the packed form and not a day number; 0 reads as null in a nullable type.
  void SetDate(TCvxDataValue& ThisValue, int32_t Date) const override;
  int32_t GetDate(const TCvxDataValue& ThisValue) const override;
  void SetTimeStamp(TCvxDataValue& ThisValue, const TCvxTimeStamp& TimeStamp) const override;
  TCvxTimeStamp GetTimeStamp(const TCvxDataValue& ThisValue) const override;
  bool CanCompareTo(const TCvxDataType* OtherType) const override;
  // Returns one of the CVX_CMP_ codes, not a sign; Options has no effect on temporal values.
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
  // Returns nullptr when the other type is not temporal, so the result must be tested before use.
  const TCvxDataType* GetSuperType(const TCvxDataType* OtherType) const override;
  const TCvxDataType* GetResultDataTypeWith(TCvxDataBinaryOperator Op, const TCvxDataType* DataType1,
                                            const TCvxDataType* DataType2) const override;
  // DataType1 must be the temporal operand, and ResultType should come from GetResultDataTypeWith
  // for the same operands, because the setter called on the result depends on them.
  void CalculateWith(TCvxDataBinaryOperator Op, const TCvxDataValue& DataValue1, const TCvxDataValue& DataValue2,
                     TCvxDataValue& ResultValue, const TCvxDataType* DataType1, const TCvxDataType* DataType2,
                     const TCvxDataType* ResultType) const override;

 private:
  // Field size of a value of code Code under this type's indicator.
  int32_t FieldSize(TCvxColumnType Code) const;
  // Both writers go straight to the field without checking the value's code or calling Stamp; the
  // public setters do that first.
  void WriteDate(TCvxDataValue& ThisValue, int32_t Date) const;
  void WriteTimeStamp(TCvxDataValue& ThisValue, const TCvxTimeStamp& Stamp, bool IsNullValue) const;

  // Decides the width of a Time field and the digits of its text, so types that differ only here
  // can have different record layouts.
  int16_t FPrecision;
  // Passed to every field read and write along with the size, as the two must agree on whether the
  // extra byte exists.
  bool FHasNullByte;
};
