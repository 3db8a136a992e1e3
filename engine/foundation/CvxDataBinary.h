// The remaining data types: byte data (Blob), the Relation column, which keeps
// no data in the record, and the type of the NULL literal, with which every
// operation yields null. Instances come only from the cache of CvxData and are
// immutable, so they may be shared by all threads.
#pragma once
#include <string>

#include "engine/foundation/CvxData.h"

// Describes byte data as a type: an instance holds the column type, nullability, level and size
// limit, while the data itself stays in the TCvxDataValue handed to each call. That split is why
// every method is const and why one instance can serve many records.
class TCvxBinaryType : public CvxData::TCvxDataType {
 public:
  // Takes no flag for a null byte, unlike TCvxDateTimeType, because an empty value already stands
  // for null.
  TCvxBinaryType(TCvxColumnType AColumnType, bool ANullable, int32_t AMaxLength, int16_t ALevel);

  // The largest size in bytes; 0 for a Blob.
  int32_t MaxSize() const { return FMaxLength; }

  // Takes no value, so it can only answer for the type; the size of a particular value has to be
  // asked of GetSize.
  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
  std::u16string GetSqlName() const override;
  std::u16string GetCvpName() const override;
  void GetDefault(TCvxDataValue& ThisValue) const override;
  void GetMaximum(TCvxDataValue& ThisValue) const override;
  void GetMinimum(TCvxDataValue& ThisValue) const override;
  int32_t GetSize(const TCvxDataValue& ThisValue) const override;
  void CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const override;
  // Binary values are never references: both forms do nothing.
  void SetReference(TCvxDataValue& ThisValue, void* Ref) const override;
  void SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue, const TCvxDataType* OtherType) const override;
  void DoneValue(TCvxDataValue& ThisValue) const override;
  void Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType) const override;
  // An empty value is null.
  bool IsNull(const TCvxDataValue& ThisValue) const override;
  // As IsNull takes an empty value for null, data of length zero and a null cannot be told apart
  // afterwards.
  void SetNull(TCvxDataValue& ThisValue) const override;
  using CvxData::TCvxDataType::SetAnsiString;
  // Declaring this overload would hide the base class's other SetAnsiString forms; the using line
  // above keeps them callable on this type.
  void SetAnsiString(TCvxDataValue& ThisValue, const char* Str, int32_t Len) const override;
  std::string GetAnsiString(const TCvxDataValue& ThisValue) const override;
  // Takes two buffers, each with its own size, so that a caller holding the data in two pieces
  // need not join them first.
  void SetBytes(TCvxDataValue& ThisValue, const void* Value1, const void* Value2, int32_t Size1,
                int32_t Size2) const override;
  bool CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const override;
  const TCvxDataType* GetSuperType(const TCvxDataType* OtherType) const override;

 private:
  // Wider than the int16_t of GetDataSize, so a limit above 32767 bytes can be kept here. A reader
  // must treat 0 as the mark of a Blob and not as a limit of zero bytes.
  int32_t FMaxLength;
};

// Adds no fields to the base class, so nullability and level are all that the constructor lets
// differ between instances. DoneValue, comparison and conversion are not overridden and follow the
// base class.
class TCvxRelationType : public CvxData::TCvxDataType {
 public:
  // Takes no column type, since the class stands for a single one.
  TCvxRelationType(bool ANullable, int16_t ALevel);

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
};

// Gives the NULL literal a type of its own, so that expressions containing it can be typed and
// calculated through the same virtual calls as other operands.
class TCvxNullType : public CvxData::TCvxDataType {
 public:
  // Takes only the level; there is no nullable flag to choose. The explicit keyword keeps a plain
  // number from turning into a type by accident.
  explicit TCvxNullType(int16_t ALevel);

  // The whole ColumnType word is -1.
  bool IsValueOfType(const TCvxDataValue& Value) const override;
  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
  std::u16string GetSqlName() const override;
  std::u16string GetCvpName() const override;
  void GetDefault(TCvxDataValue& ThisValue) const override;
  void GetMaximum(TCvxDataValue& ThisValue) const override;
  void GetMinimum(TCvxDataValue& ThisValue) const override;
  int32_t GetSize(const TCvxDataValue& ThisValue) const override;
  void CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const override;
  // Both raise "Null type cannot be a reference.".
  void SetReference(TCvxDataValue& ThisValue, void* Ref) const override;
  void SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue, const TCvxDataType* OtherType) const override;
  void Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType) const override;
  bool IsNull(const TCvxDataValue& ThisValue) const override;
  void SetNull(TCvxDataValue& ThisValue) const override;
  // TCvxDateTimeType::GetSuperType returns nullptr for this type, so a common type for a date and
  // the NULL literal can come only from this side.
  const TCvxDataType* GetSuperType(const TCvxDataType* OtherType) const override;
  // Every operator yields the null type and a null value.
  const TCvxDataType* GetResultDataType(TCvxDataUnaryOperator Op) const override;
  // Both operand types are passed besides the object itself, so the null type can answer whether
  // it stands on the left or on the right.
  const TCvxDataType* GetResultDataTypeWith(TCvxDataBinaryOperator Op, const TCvxDataType* DataType1,
                                            const TCvxDataType* DataType2) const override;
  // ResultType is passed separately because the result record is written by its own type, which
  // need not be the type of either operand.
  void CalculateWith(TCvxDataBinaryOperator Op, const TCvxDataValue& DataValue1, const TCvxDataValue& DataValue2,
                     TCvxDataValue& ResultValue, const TCvxDataType* DataType1, const TCvxDataType* DataType2,
                     const TCvxDataType* ResultType) const override;
  void CalculateWith(TCvxDataUnaryOperator Op, TCvxDataValue& ThisValue, const TCvxDataValue& ArgumentValue,
                     const TCvxDataType* ArgumentType) const override;
};
