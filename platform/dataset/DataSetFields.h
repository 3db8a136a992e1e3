// Fields and field definitions of the data-set framework, the database error
// and the stream a blob field is read and written through. A field reads and
// writes its value through its data set's field-data hooks in the field
// type's native form (listed at TFieldType). One thread uses them.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TDataSet;

class EDatabaseError : public std::runtime_error {
 public:
  explicit EDatabaseError(const std::string& Message) : std::runtime_error(Message) {}
};

// Native forms: ftString zero-terminated ANSI (Size + 1 bytes); ftWideString
// zero-terminated UTF-16 (2 × (Size + 1)); ftSmallint, ftBoolean int16;
// ftInteger, ftAutoInc, ftDate (days since 1.1.0001 plus one), ftTime
// (milliseconds of the day) int32; ftByte uint8; ftLargeint int64; ftFloat
// double; ftDateTime double milliseconds since 1.1.0001; ftGuid 38 ANSI
// characters and a 0; blobs have no buffer form.
enum TFieldType {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD, ftDate, ftTime,
  ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftTypedBinary, ftFixedChar,
  ftWideString, ftLargeint, ftGuid, ftFixedWideChar, ftWideMemo, ftByte
};
enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc };
enum TBlobStreamMode { bmRead, bmWrite, bmReadWrite };
enum TFieldAttribute : uint8_t { faHiddenCol = 1, faReadonly = 2, faRequired = 4 };

bool IsBlobType(TFieldType Type);
// Bytes of the native form (0 for blobs).
int32_t FieldDataSize(TFieldType Type, int32_t Size);

class TFieldDef {
 public:
  explicit TFieldDef(int32_t Id) : FID(Id) {}
  int32_t ID() const { return FID; }
  std::u16string Name;
  TFieldType DataType = ftUnknown;
  int32_t Size = 0;
  int32_t Precision = 0;
  bool Required = false;
  uint8_t Attributes = 0;
  int32_t FieldNo = 0;
  bool InternalCalcField = false;

 private:
  int32_t FID;
};

class TFieldDefs {
 public:
  TFieldDef& AddFieldDef();
  TFieldDef& Add(std::u16string_view Name, TFieldType Type, int32_t Size = 0, bool Required = false);
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TFieldDef& Items(int32_t Index) const { return *FItems.at(Index); }
  TFieldDef* Find(std::u16string_view Name) const;
  TFieldDef* FindById(int32_t Id) const;
  int32_t IndexOf(std::u16string_view Name) const;
  void Delete(int32_t Index);
  void Move(int32_t Index, int32_t NewIndex);
  void Clear() { FItems.clear(); }
  bool Updated = false;

 private:
  std::vector<std::unique_ptr<TFieldDef>> FItems;
  int32_t FNextId = 1;
};

// A seekable byte stream.
class TStream {
 public:
  virtual ~TStream() = default;
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  virtual int64_t Seek(int64_t Offset, int Origin) = 0;  // Origin 0 start, 1 current, 2 end
  int64_t Size() { int64_t P = Seek(0, 1), S = Seek(0, 2); Seek(P, 0); return S; }
  std::string ReadAll();
};
using TBlobStream = TStream;

class TField {
 public:
  TField(TDataSet* DataSet, TFieldType Type);
  virtual ~TField() = default;
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  TDataSet* DataSet() const { return FDataSet; }
  TFieldType DataType() const { return FDataType; }
  std::u16string FieldName;
  std::u16string DisplayLabel;
  std::u16string DisplayName() const { return DisplayLabel.empty() ? FieldName : DisplayLabel; }
  int32_t FieldNo = 0;
  int32_t Size = 0;
  int32_t Precision = 0;
  int32_t Offset = 0;  // of calculated and blob fields
  TFieldKind FieldKind = fkData;
  bool ReadOnly = false;
  bool Required = false;
  bool Modified = false;
  int32_t DisplayWidth = 0;
  int32_t DataSize() const { return FieldDataSize(FDataType, Size); }
  bool IsBlob() const { return IsBlobType(FDataType); }
  bool Calculated() const { return FieldKind == fkCalculated || FieldKind == fkLookup; }
  // A lookup field shows LookupResultField of the LookupDataSet record whose
  // LookupKeyFields equal this record's KeyFields (";"-separated lists).
  bool Lookup() const { return FieldKind == fkLookup; }
  TDataSet* LookupDataSet = nullptr;
  std::u16string KeyFields, LookupKeyFields, LookupResultField;

  // Reading and writing through the data set; false or null when empty.
  bool GetData(void* Buffer);
  void SetData(const void* Buffer);
  bool IsNull();
  void Clear() { SetData(nullptr); }
  virtual std::u16string AsString();
  virtual void SetAsString(std::u16string_view Value);
  virtual int64_t AsLargeInt();
  virtual void SetAsLargeInt(int64_t Value);
  int32_t AsInteger() { return static_cast<int32_t>(AsLargeInt()); }
  void SetAsInteger(int32_t Value) { SetAsLargeInt(Value); }
  virtual double AsFloat();
  virtual void SetAsFloat(double Value);
  bool AsBoolean() { return AsLargeInt() != 0; }
  void SetAsBoolean(bool Value) { SetAsLargeInt(Value ? 1 : 0); }
  // ANSI and byte contents of string and blob fields.
  virtual std::string AsBytes();
  virtual void SetAsBytes(std::string_view Value);
  void Validate() {}

 protected:
  TDataSet* FDataSet;
  TFieldType FDataType;
};

// The field classes the components derive from.
class TStringField : public TField {
 public:
  using TField::TField;
};
class TWideStringField : public TField {
 public:
  using TField::TField;
};
class TLargeintField : public TField {
 public:
  explicit TLargeintField(TDataSet* D) : TField(D, ftLargeint) {}
};
class TBlobField : public TField {
 public:
  using TField::TField;
};

// Creates the field class of a field type.
std::unique_ptr<TField> CreateDefaultField(TDataSet* DataSet, TFieldType Type);

class TFields {
 public:
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TField& Items(int32_t Index) const { return *FItems.at(Index); }
  TField* FindField(std::u16string_view Name) const;
  void Add(std::unique_ptr<TField> Field) { FItems.push_back(std::move(Field)); }
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::unique_ptr<TField>> FItems;
};

bool SameFieldName(std::u16string_view A, std::u16string_view B);
