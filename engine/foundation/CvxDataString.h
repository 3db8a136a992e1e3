// The data types for text: one ANSI character (Char), ANSI strings (String,
// Memo) and UTF-16 strings (WideString, WideMemo), with their collation,
// pattern matching, concatenation and case mapping. String values own a heap
// buffer laid out like the string's record field. Instances come only from the
// cache of CvxData and are immutable, so they may be shared by all threads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/CvxData.h"

// The largest declared lengths of the two bounded kinds.
constexpr int32_t CVX_MAX_ANSI_STRING_LENGTH = 32764;
constexpr int32_t CVX_MAX_WIDE_STRING_LENGTH = 16382;

class TCvxCharType : public CvxData::TCvxDataType {
 public:
  TCvxCharType(bool ANullable, int16_t ALevel);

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
  using CvxData::TCvxDataType::SetAnsiString;
  // The first character, or 0 for an empty text.
  void SetAnsiString(TCvxDataValue& ThisValue, const char* Str, int32_t Len) const override;
  std::string GetAnsiString(const TCvxDataValue& ThisValue) const override;
  int32_t CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType,
                    TStrCmpOptions Options) const override;
  bool CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const override;
  void ConvertToString(const TCvxDataValue& ThisValue, std::u16string& Str) const override;
  // Raises the conversion error "String too long" for more than one character.
  void ConvertFromString(TCvxDataValue& ThisValue, const std::u16string& Str) const override;
  const TCvxDataType* GetSuperType(const TCvxDataType* OtherType) const override;

 private:
  void StoreChar(TCvxDataValue& ThisValue, uint8_t Ch, bool NotNull) const;
};

// The abstract string type: a maximum length, a collation and the buffer layout
// [indicator first] [length prefix] [characters] [indicator last].
class TCvxStringType : public CvxData::TCvxDataType {
 public:
  // Raises code 189 for a length beyond the kind's bound and 138 for a
  // collation name that does not parse. MaxLength 0 makes the type unbounded.
  TCvxStringType(TCvxColumnType AColumnType, bool ANullable, int32_t AMaxLength, const std::u16string& ACollationName,
                 int16_t ALevel);

  // 2147483647 for an unbounded type.
  int32_t MaxLength() const { return FMaxLength; }
  const std::u16string& CollationName() const { return FCollationName; }
  uint32_t LocaleId() const { return FLocaleId; }
  TStrCmpOptions StrCmpOptions() const { return FStrCmpOptions; }
  // Width of the length prefix: 1, 2 or 4 bytes.
  int32_t SizeByteCount() const { return FSizeBytes; }
  // Memo, WideMemo, or a string declared with maximum length 0.
  bool IsUnbounded() const { return FMaxLength == INT32_MAX; }
  // Bytes per character: 1 or 2.
  virtual int32_t CharSize() const = 0;

  virtual void SetLength(TCvxDataValue& Value, int32_t Len) const;
  // 0 when the value has no buffer.
  virtual int32_t GetLength(const TCvxDataValue& Value) const;
  // The length read from a field or buffer at Ptr.
  virtual int32_t GetLength(const void* Ptr) const;
  // Appends a character 0 unless the value is at its maximum length.
  virtual void GetMaximumFill(TCvxDataValue& ThisValue) const;
  // The LIKE test: false when Value or Pattern (of OtherType) is null.
  virtual bool Matches(const TCvxDataValue& Value, const TCvxDataValue& Pattern, const TCvxDataType* OtherType,
                       char16_t MultiJoker, char16_t SingleJoker, char16_t Escape) const = 0;

  // Maximum length of a field of Size bytes.
  static int32_t CalcMaxLength(TCvxColumnType ColumnType, bool Nullable, int32_t Size, int16_t Level);
  static bool IsSupportedCollation(const std::u16string& CollationName);

  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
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
  void DoneValue(TCvxDataValue& ThisValue) const override;
  bool IsNull(const TCvxDataValue& ThisValue) const override;
  void SetNull(TCvxDataValue& ThisValue) const override;
  void ConvertToString(const TCvxDataValue& ThisValue, std::u16string& Str) const override;
  void ConvertFromString(TCvxDataValue& ThisValue, const std::u16string& Str) const override;
  const TCvxDataType* GetResultDataType(TCvxDataUnaryOperator Op) const override;

  // Declared length as the factory takes it: 0 for an unbounded type.
  int32_t DeclaredLength() const { return IsUnbounded() ? 0 : FMaxLength; }
  // The first character in the value's buffer or field; nullptr without one.
  // UTF-16 characters may be unaligned: read them through TkqMemory.
  uint8_t* CharsOf(const TCvxDataValue& Value) const;
  // Makes ThisValue an owned value of this type (a reference is dropped).
  void MakeOwned(TCvxDataValue& ThisValue) const;
  // Where a field of this type keeps its parts, as IsNull and GetLength read
  // them in place: the indicator (-1 for a type that is never null), the
  // length prefix and its width in bytes, and the first character.
  struct TFieldLayout {
    int32_t IndicatorAt = -1;
    int32_t LengthAt = 0;
    int32_t LengthBytes = 0;
    int32_t CharsAt = 0;
  };
  TFieldLayout FieldLayout() const;

 protected:
  // Offsets in the buffer: the leading indicator, the prefix, the characters
  // and the trailing indicator (-1 where there is none).
  int32_t LeadingIndicator() const { return FLeading; }
  int32_t PrefixOffset() const { return FLeading < 0 ? 0 : 1; }
  int32_t CharsOffset() const { return PrefixOffset() + FSizeBytes; }
  int32_t TrailingIndicator() const;
  // The buffer or referenced field; nullptr for a value without one.
  static uint8_t* BufferOf(const TCvxDataValue& Value);
  // The owned buffer and its capacity in bytes, of this type's kind.
  uint8_t*& OwnedBuffer(TCvxDataValue& Value) const;
  int32_t& OwnedSize(TCvxDataValue& Value) const;
  // Stamps an unassigned value and grows an inline buffer to hold Len characters.
  void Reserve(TCvxDataValue& ThisValue, int32_t Len) const;
  // Stores Len characters of Chars (CharSize bytes each), cut to MaxLength,
  // with the length and the indicator.
  void StoreChars(TCvxDataValue& ThisValue, const void* Chars, int32_t Len) const;
  void SetIndicator(TCvxDataValue& ThisValue, bool NotNull) const;

 private:
  int32_t FMaxLength;
  std::u16string FCollationName;
  uint32_t FLocaleId;
  TStrCmpOptions FStrCmpOptions;
  // Of the kind, length, nullability and level, which never change: asked
  // at every read of a field.
  int8_t FSizeBytes = 0;
  int8_t FLeading = -1;
};

// Final, as the integer type: callers that know the family bind its calls at
// compile time.
class TCvxAnsiStringType final : public TCvxStringType {
 public:
  TCvxAnsiStringType(TCvxColumnType AColumnType, bool ANullable, int32_t AMaxLength,
                     const std::u16string& ACollationName, int16_t ALevel)
      : TCvxStringType(AColumnType, ANullable, AMaxLength, ACollationName, ALevel) {
    JoinFamily(kAnsiStringFamily);
  }

  int32_t CharSize() const override { return 1; }
  std::u16string GetSqlName() const override;
  void Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType) const override;
  using CvxData::TCvxDataType::SetAnsiString;
  void SetAnsiString(TCvxDataValue& ThisValue, const char* Str, int32_t Len) const override;
  using CvxData::TCvxDataType::SetWideString;
  // Converted with the engine's ANSI code page.
  void SetWideString(TCvxDataValue& ThisValue, const std::u16string& Str) const override;
  // The same from a text the caller keeps, read in place.
  void SetWideText(TCvxDataValue& ThisValue, std::u16string_view Str) const;
  // Converted into the code page of the type's locale; unmappable characters become '?'.
  void SetAsWideString(TCvxDataValue& ThisValue, const std::u16string& Str) const;
  std::string GetAnsiString(const TCvxDataValue& ThisValue) const override;
  const char* GetPAnsiChar(const TCvxDataValue& ThisValue) const override;
  using CvxData::TCvxDataType::GetWideString;
  void GetWideString(const TCvxDataValue& ThisValue, std::u16string& Str) const override;
  // A field of this type at Field read as a value referring to it reads:
  // false where IsNull answers true, else true with the characters CharsOf
  // and GetLength give (in place).
  bool ReadField(const void* Field, std::string_view& Chars) const;
  // The text GetWideString gives of a value referring to Field.
  void FieldWideString(const void* Field, std::u16string& Str) const;
  bool CanCompareTo(const TCvxDataType* OtherType) const override;
  int32_t CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType,
                    TStrCmpOptions Options) const override;
  bool CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const override;
  void ConvertFrom(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                   const TCvxDataType* OtherType) const override;
  bool Matches(const TCvxDataValue& Value, const TCvxDataValue& Pattern, const TCvxDataType* OtherType,
               char16_t MultiJoker, char16_t SingleJoker, char16_t Escape) const override;
  // Matches for a value of this type holding the Len characters at Chars.
  bool MatchesText(const char* Chars, int32_t Len, const TCvxDataValue& Pattern, const TCvxDataType* OtherType,
                   char16_t MultiJoker, char16_t SingleJoker, char16_t Escape) const;
  const TCvxDataType* GetSuperType(const TCvxDataType* OtherType) const override;
  const TCvxDataType* GetResultDataTypeWith(TCvxDataBinaryOperator Op, const TCvxDataType* DataType1,
                                            const TCvxDataType* DataType2) const override;
  void CalculateWith(TCvxDataBinaryOperator Op, const TCvxDataValue& DataValue1, const TCvxDataValue& DataValue2,
                     TCvxDataValue& ResultValue, const TCvxDataType* DataType1, const TCvxDataType* DataType2,
                     const TCvxDataType* ResultType) const override;
  void CalculateWith(TCvxDataUnaryOperator Op, TCvxDataValue& ThisValue, const TCvxDataValue& ArgumentValue,
                     const TCvxDataType* ArgumentType) const override;
};

class TCvxWideStringType : public TCvxStringType {
 public:
  using TCvxStringType::TCvxStringType;
  // A level-1 type.
  TCvxWideStringType(TCvxColumnType AColumnType, bool ANullable, int32_t AMaxLength,
                     const std::u16string& ACollationName);

  int32_t CharSize() const override { return 2; }
  std::u16string GetSqlName() const override;
  void Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType) const override;
  using CvxData::TCvxDataType::SetAnsiString;
  // Converted with the engine's ANSI code page.
  void SetAnsiString(TCvxDataValue& ThisValue, const char* Str, int32_t Len) const override;
  using CvxData::TCvxDataType::SetWideString;
  void SetWideString(TCvxDataValue& ThisValue, const char16_t* Str, int32_t Len) const override;
  std::string GetAnsiString(const TCvxDataValue& ThisValue) const override;
  using CvxData::TCvxDataType::GetWideString;
  void GetWideString(const TCvxDataValue& ThisValue, std::u16string& Str) const override;
  // The first character inside the buffer (possibly unaligned).
  const uint8_t* GetCharPtr(const TCvxDataValue& ThisValue) const;
  bool CanCompareTo(const TCvxDataType* OtherType) const override;
  int32_t CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, const TCvxDataType* OtherType,
                    TStrCmpOptions Options) const override;
  bool CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const override;
  bool Matches(const TCvxDataValue& Value, const TCvxDataValue& Pattern, const TCvxDataType* OtherType,
               char16_t MultiJoker, char16_t SingleJoker, char16_t Escape) const override;
  const TCvxDataType* GetSuperType(const TCvxDataType* OtherType) const override;
  const TCvxDataType* GetResultDataTypeWith(TCvxDataBinaryOperator Op, const TCvxDataType* DataType1,
                                            const TCvxDataType* DataType2) const override;
  void CalculateWith(TCvxDataBinaryOperator Op, const TCvxDataValue& DataValue1, const TCvxDataValue& DataValue2,
                     TCvxDataValue& ResultValue, const TCvxDataType* DataType1, const TCvxDataType* DataType2,
                     const TCvxDataType* ResultType) const override;
  void CalculateWith(TCvxDataUnaryOperator Op, TCvxDataValue& ThisValue, const TCvxDataValue& ArgumentValue,
                     const TCvxDataType* ArgumentType) const override;
};
