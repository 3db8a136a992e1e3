// The engine's in-memory schema: the abstract calculation and condition that
// schema elements own (the procedural language and the SQL layer supply the
// concrete classes through the services object's factories), the column
// definitions and the ordered column list, and the sort, check, key and type
// definitions. Each object belongs to one owner (a table, a relation or a
// statement) and is used by one thread at a time; column definitions share
// the cached, immutable data types.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CvxCommon.h"
#include "CvxData.h"
#include "CvxDataNumeric.h"
#include "CvxDataString.h"
#include "kqMemory.h"
#include "platform/os/Stream.h"

// ---------------------------------------------------------------------------
// Calculations and conditions

enum TCvxExpressionSyntax : uint8_t { tesCorvoPL, tesCorvoSQL };

enum TCvxPrepareOption : uint8_t {
  tpoLocalFormats = 1,
  tpoCaseInsensitive = 2,
  tpoUseJokers = 4,
  tpoNativeJokers = 8,
};
// A set of TCvxPrepareOption bits.
using TCvxPrepareOptions = uint8_t;

// The key buffer of an index: the record number the key belongs to, then the
// key bytes. A definition's work record takes its key size + 4 bytes of it.
struct TCvxLongIndexInfo {
  int32_t DateiVerweis;
  uint8_t Key[32768];
};
static_assert(sizeof(TCvxLongIndexInfo) == 32772);

// An expression that yields a value.
class TCvxCalculation {
 public:
  explicit TCvxCalculation(std::u16string Source) : FSource(std::move(Source)) {}
  virtual ~TCvxCalculation() = default;
  TCvxCalculation& operator=(const TCvxCalculation&) = delete;

  virtual TCvxExpressionSyntax Kind() const = 0;
  // A new calculation of the same class with the same source; the caller owns it.
  virtual std::unique_ptr<TCvxCalculation> Clone() const = 0;
  // Compiles or parses the source against relation RltnIdx; afterwards
  // ResultType and UsedRelations are known. Failures raise ECvxEngine.
  virtual void Prepare(TCvxRltnIdx RltnIdx, TCvxPrepareOptions Options) = 0;
  // Drops what Prepare made; allowed on a calculation never prepared.
  virtual void Unprepare() = 0;
  virtual bool IsSame(const TCvxCalculation& OtherCalculation) const = 0;
  // Evaluates against the current records into CalcResult.
  virtual void Calculate(TCvxDataValue& CalcResult) = 0;
  // Evaluates against the record in RecBuffer of relation RltnIdx.
  virtual void Calculate(TCvxRltnIdx RltnIdx, uint8_t* RecBuffer, TCvxDataValue& CalcResult) = 0;

  const std::u16string& Source() const { return FSource; }
  const TCvxRltnIdxSet& UsedRelations() const { return FUsedRelations; }
  // The shared type of the result; nullptr until prepared or forced.
  const CvxData::TCvxDataType* ResultType() const { return FResultType; }
  void ForceResultType(const CvxData::TCvxDataType* DataType) { FResultType = DataType; }

 protected:
  // The copy for Clone: the source text only; no used relations, no result type.
  TCvxCalculation(const TCvxCalculation& Source) : FSource(Source.FSource) {}

  std::u16string FSource;
  TCvxRltnIdxSet FUsedRelations;
  const CvxData::TCvxDataType* FResultType = nullptr;
};

// An expression that yields true or false.
class TCvxCondition {
 public:
  explicit TCvxCondition(std::u16string Source) : FSource(std::move(Source)) {}
  virtual ~TCvxCondition() = default;
  TCvxCondition& operator=(const TCvxCondition&) = delete;

  virtual TCvxExpressionSyntax Syntax() const = 0;
  // A new condition of the same class with the same source; the caller owns it.
  virtual std::unique_ptr<TCvxCondition> Clone() const = 0;
  virtual void Prepare(const TCvxRltnIdxSet& AvailableRltnIdxs, TCvxRltnIdx PrimaryRltnIdx,
                       TCvxPrepareOptions Options) = 0;
  virtual void Unprepare() = 0;
  // Evaluates on the current records of the context's relations.
  virtual bool Evaluate(TCvxRltnIdxSet& RltnIdxs) = 0;
  // Evaluates on the record in RecBuffer of relation RltnIdx.
  virtual bool Evaluate(TCvxRltnIdx RltnIdx, uint8_t* RecBuffer) = 0;
  // The index that best serves the condition on relation RltnIdx with the key
  // range written into the two buffers, or -1.
  virtual TCvxIndexNo FindBestIndexAndBounds(TCvxRltnIdx RltnIdx, TCvxLongIndexInfo* RangeLowerBound,
                                             TCvxLongIndexInfo* RangeUpperBound) = 0;
  // Evaluate with an emptied relation-index set.
  bool Evaluate() {
    TCvxRltnIdxSet RltnIdxs;
    return Evaluate(RltnIdxs);
  }

  const std::u16string& Source() const { return FSource; }

 protected:
  // The copy for Clone: the source text only.
  TCvxCondition(const TCvxCondition& Source) : FSource(Source.FSource) {}

  std::u16string FSource;
};

// ---------------------------------------------------------------------------
// Column definitions

// Option bits of a column; other bits are carried unchanged.
constexpr uint32_t CVX_COL_CALC_ON_STORE = 0x01;   // recomputed when the record is stored
constexpr uint32_t CVX_COL_CALC_ON_APPEND = 0x04;  // with 0x01: recomputed on appending only
constexpr uint32_t CVX_COL_NULL_BYTE = 0x08;       // a null byte in the record buffer
constexpr uint32_t CVX_COL_NULLABLE = 0x20;
constexpr uint32_t CVX_COL_UNIQUE_ID_INFO = 0x40;  // record-id columns

// When a calculated column is computed, as bits of one byte.
enum TCvxCalculationPurpose : uint8_t {
  clpInitialization = 0x01,
  clpAppending = 0x02,
  clpUpdating = 0x04,
};
using TCvxCalculationPurposes = uint8_t;

// A column of a table or a query result. The data type is the cache's shared
// object, never owned; the calculation of a calculated column is owned.
class TCvxColumnDef {
 public:
  // Size: 4 for Memo, Blob and WideMemo, else the data type's data size.
  TCvxColumnDef(const std::u16string& AName, const CvxData::TCvxDataType* ADataType, uint32_t AOptions);
  virtual ~TCvxColumnDef() = default;
  TCvxColumnDef& operator=(const TCvxColumnDef&) = delete;

  // A copy of the object's own class, the calculation cloned.
  virtual std::unique_ptr<TCvxColumnDef> Clone() const;
  // The type of the same kind for that table level.
  virtual void SetTableLevel(int16_t Level);
  // The stream form; meaningful only within this process (the first item is
  // the data type's in-process identity, see DataTypeStreamId).
  virtual void SaveToStream(TStream& S) const;
  // Reads the stream form after the identity, which the caller has read.
  virtual void LoadFromStream(TStream& S);

  // The definition of the class that fits the data type; nullptr for a type
  // without one (the codes 14, 15 and those above 21).
  static std::unique_ptr<TCvxColumnDef> CreateColumnDef(const std::u16string& Name,
                                                        const CvxData::TCvxDataType* DataType, uint16_t Options);
  // A text column with a collation; the null byte follows the string type.
  static std::unique_ptr<TCvxColumnDef> CreateStringColumnDef(const std::u16string& Name,
                                                              const TCvxStringType* DataType, uint32_t Options,
                                                              const std::u16string& CollationName);
  // From level 4 on every type but RecordId; up to level 3 not Char,
  // String, RecordId and WideString.
  static bool MayBeNullable(TCvxColumnType ColumnType, int16_t TableLevel);

  bool HasNullByte() const { return (Options & CVX_COL_NULL_BYTE) != 0; }
  bool Nullable() const { return (Options & CVX_COL_NULLABLE) != 0; }
  TCvxColumnType ColumnType() const { return DataType->ColumnType(); }
  TCvxCalculation* Calculation() const { return FCalculation.get(); }
  // Frees the previous calculation and takes the new one.
  void SetCalculation(std::unique_ptr<TCvxCalculation> Value) { FCalculation = std::move(Value); }
  std::u16string CalculationSource() const;
  TCvxCalculationPurposes CalculationPurposes() const;
  // Those of a string data type; empty, 0 and [] otherwise.
  std::u16string Collation() const;
  uint32_t LocaleId() const;
  TStrCmpOptions StrCmpOptions() const;
  // The nullable or non-nullable variant of the type; Size and the option
  // bits 0x08 and 0x20 follow it. TableLevel is not used.
  void SetNullable(bool Value, int16_t TableLevel);

  std::u16string Name;
  const CvxData::TCvxDataType* DataType;
  int16_t Size = 0;
  uint32_t Options;
  int32_t Position = 0;
  TCvxRltnIdx BaseRltnIdx = 0;
  int16_t BaseFieldNo = 0;

 protected:
  TCvxColumnDef(const TCvxColumnDef& Source);
  // The base rule of Size.
  static int16_t BaseSize(const CvxData::TCvxDataType* DataType);
  const TCvxStringType* StringType() const;

 private:
  std::unique_ptr<TCvxCalculation> FCalculation;
};

// Char, String, Memo, WideString and WideMemo columns.
class TCvxTextColumnDef : public TCvxColumnDef {
 public:
  // A String above 32764 or a WideString above 16382 characters raises 189.
  TCvxTextColumnDef(const std::u16string& AName, const CvxData::TCvxDataType* ADataType, uint32_t AOptions);
  TCvxTextColumnDef(const std::u16string& AName, const CvxData::TCvxDataType* ADataType, uint32_t AOptions,
                    const std::u16string& ACollationName);
  std::unique_ptr<TCvxColumnDef> Clone() const override;

  // The string type's maximum length (1 for Char).
  int32_t MaxLen() const;
  const std::u16string& CollationName() const { return FCollationName; }
  void SetCollationName(const std::u16string& Value) { FCollationName = Value; }

 protected:
  TCvxTextColumnDef(const TCvxTextColumnDef& Source) = default;

 private:
  std::u16string FCollationName;
};

// Float columns.
class TCvxNumberColumnDef : public TCvxColumnDef {
 public:
  using TCvxColumnDef::TCvxColumnDef;
  std::unique_ptr<TCvxColumnDef> Clone() const override;
  void SaveToStream(TStream& S) const override;
  void LoadFromStream(TStream& S) override;

  int16_t Precision() const;
  int16_t Scale() const;
  // Switches to the float type with that scale, same nullability and level.
  void SetScale(int16_t Scale);

 protected:
  TCvxNumberColumnDef(const TCvxNumberColumnDef& Source) = default;
};

// Time columns.
class TCvxTimeColumnDef : public TCvxColumnDef {
 public:
  // Precision from the type (2 when not 1..4); Size 2 for precision 1 and 2,
  // else 4, plus 1 with a null byte.
  TCvxTimeColumnDef(const std::u16string& AName, const CvxData::TCvxDataType* ADataType, uint32_t AOptions);
  std::unique_ptr<TCvxColumnDef> Clone() const override;
  void SaveToStream(TStream& S) const override;
  void LoadFromStream(TStream& S) override;

  // 1 hours, 2 minutes, 3 seconds, 4 milliseconds.
  int16_t Precision() const { return FPrecision; }

 protected:
  TCvxTimeColumnDef(const TCvxTimeColumnDef& Source) = default;

 private:
  int16_t FPrecision;
};

// Link and Relation columns.
class TCvxAdlColumnDef : public TCvxColumnDef {
 public:
  TCvxAdlColumnDef(const std::u16string& AName, const CvxData::TCvxDataType* ADataType, uint32_t AOptions,
                   const std::u16string& ALinkedTable = std::u16string());
  // A copy without the numbers resolved when the table opens.
  std::unique_ptr<TCvxColumnDef> Clone() const override;
  void SaveToStream(TStream& S) const override;
  void LoadFromStream(TStream& S) override;

  int32_t StartValue() const { return 1; }

  std::u16string LinkedTable;
  TCvxRltnIdx LinkedRltnIdx = 0;
  TCvxRltnIdx RelatedRltnIdx = 0;
  TCvxIndexNo LinkIndexNo = 0;
  int16_t LinkColumnNo = 0;

 protected:
  TCvxAdlColumnDef(const TCvxAdlColumnDef& Source);
};

// RecordId (auto-increment) columns.
class TCvxRecordIdColumnDef : public TCvxColumnDef {
 public:
  // As the base makes it: no index text, StartValue 0.
  TCvxRecordIdColumnDef(const std::u16string& AName, const CvxData::TCvxDataType* ADataType, uint32_t AOptions);
  // StartValue 1.
  TCvxRecordIdColumnDef(const std::u16string& AName, const CvxData::TCvxDataType* ADataType, uint32_t AOptions,
                        const std::u16string& AIndexSpec);
  std::unique_ptr<TCvxColumnDef> Clone() const override;
  void SaveToStream(TStream& S) const override;
  void LoadFromStream(TStream& S) override;

  void SetIndexSpec(const std::u16string& Value) { IndexSpec = Value; }
  bool UniqueIdInfo() const { return (Options & CVX_COL_UNIQUE_ID_INFO) != 0; }
  void SetUniqueIdInfo(bool Value);

  std::u16string IndexSpec;
  int32_t StartValue = 0;

 protected:
  TCvxRecordIdColumnDef(const TCvxRecordIdColumnDef& Source) = default;
};

// Enum columns.
class TCvxEnumColumnDef : public TCvxColumnDef {
 public:
  using TCvxColumnDef::TCvxColumnDef;
  // The enumeration of the comma-separated EnumNames, nullable with option 0x20.
  TCvxEnumColumnDef(const std::u16string& AName, const std::u16string& EnumNames, uint32_t AOptions, int16_t Level);
  std::unique_ptr<TCvxColumnDef> Clone() const override;
  void SaveToStream(TStream& S) const override;
  void LoadFromStream(TStream& S) override;

  // The item names joined with Separator.
  std::u16string CalcEnumValueList(char16_t Separator) const;
  // A text of one character with code 1..15 is that value itself; any other
  // text is looked up among the item names (-1 when none has it).
  int32_t GetEnumValue(const std::u16string& EnumText) const;

 protected:
  TCvxEnumColumnDef(const TCvxEnumColumnDef& Source) = default;

 private:
  const TCvxEnumType& EnumType() const;
};

// The columns of a record in order; each Position is the previous Position
// plus Size, the first 0, after every Add, Replace and ColumnDefChanged.
class TCvxColumnDefs {
 public:
  TCvxColumnDefs() = default;
  TCvxColumnDefs(const TCvxColumnDefs&) = delete;
  TCvxColumnDefs& operator=(const TCvxColumnDefs&) = delete;

  int32_t Count() const { return FColumns.Count(); }
  // Position + Size of the last column; an empty list raises EListError.
  int32_t RecordSize() const;
  // Appends and sets the column's position; answers its index.
  int32_t Add(std::unique_ptr<TCvxColumnDef> ColumnDef);
  // CreateColumnDef, then Add; a type without a definition class raises 144.
  int32_t Add(const std::u16string& Name, const CvxData::TCvxDataType* DataType, uint16_t Options);
  // Frees the old definition and recomputes the positions from Index on.
  void Replace(int32_t Index, std::unique_ptr<TCvxColumnDef> ColumnDef);
  // Frees one definition; the positions stay until ColumnDefChanged.
  void Delete(int32_t Index) { FColumns.Delete(Index); }
  void ColumnDefChanged() { CalcPositions(0); }
  void Clear() { FColumns.Clear(); }
  // The index of the first column named Name (CompareIdentifiers), -1 if none.
  int32_t Find(const std::u16string& Name) const;
  // The first column of that type, nullptr if none.
  TCvxColumnDef* FindFirst(TCvxColumnType ColumnType) const;
  // A bad index raises EListError.
  TCvxColumnDef* GetColumnDef(int32_t Index) const { return FColumns.GetItem(Index); }

 private:
  void CalcPositions(int32_t From);

  TkqObjectList<TCvxColumnDef> FColumns{true};
};

// The in-process identity of a shared data type in the stream form of a
// column, and the type of such an identity (nullptr when unknown).
int32_t DataTypeStreamId(const CvxData::TCvxDataType* DataType);
const CvxData::TCvxDataType* DataTypeOfStreamId(int32_t Id);

// ---------------------------------------------------------------------------
// Sort definitions

// One level of a sort definition (8 bytes).
struct TCvxSortLevel {
  int8_t ColumnType = 0;  // the level's column type code
  uint8_t Unused1 = 0;
  int16_t FieldNo = 0;  // 1-based field number; 0 for a calculated key
  int16_t Size = 0;     // the level's size in bytes
  bool Descending = false;
  uint8_t Unused2 = 0;
};
static_assert(sizeof(TCvxSortLevel) == 8);

constexpr int CVX_MAX_SORT_LEVELS = 256;
// The legacy fixed "vector" form of an index description.
constexpr int CVX_SORT_VECTOR_SIZE = 50;
constexpr int CVX_SORT_VECTOR_ENTRIES = 10;
constexpr int CVX_SORT_VECTOR_SOURCE_LEN = 44;

// Makes the calculation of a calculated index from its stored source.
using TCvxCreateIndexCalculationProc =
    std::function<std::unique_ptr<TCvxCalculation>(const std::u16string& Source, int16_t Level)>;

// An index or a requested order: up to 256 levels, or one calculated key.
class TCvxSortDef : public TCvxNamedDef {
 public:
  // Keeps the index text and the flags; the caller fills the levels.
  TCvxSortDef(const std::u16string& Name, const std::u16string& Source, bool Unique, bool Calculated);
  // A calculated definition owning Calculation; LevelCount 0.
  TCvxSortDef(const std::u16string& Name, std::unique_ptr<TCvxCalculation> Calculation, bool Unique);
  // Empty: LevelCount 0, no calculation, Size 4.
  explicit TCvxSortDef(const std::u16string& Name);
  // Name, flags, levels, Size and a clone of the calculation; not the
  // index text.
  explicit TCvxSortDef(const TCvxSortDef& Source);
  std::unique_ptr<TCvxNamedDef> Clone() const override;

  int32_t Size() const { return FSize; }
  void SetSize(int32_t Value) { FSize = Value; }
  TCvxCalculation* Calculation() const { return FCalculation.get(); }
  // Frees the previous calculation and takes the new one.
  void SetCalculation(std::unique_ptr<TCvxCalculation> Calculation) { FCalculation = std::move(Calculation); }
  // The calculation's source when there is one, else the index text.
  const std::u16string& Source() const;

  // Not calculated, LevelCount 0, the calculation freed.
  void Clear();
  // SameSortDef of both; Reverse is always false.
  bool Equals(const TCvxSortDef& IndexDef, bool AllowReverse, bool& Reverse) const;
  // Whether this existing order delivers the wanted order IndexDef, possibly
  // read backwards (Reverse) when AllowReverse.
  bool Covers(const TCvxSortDef& IndexDef, bool AllowReverse, bool& Reverse) const;
  // The index text: "(source)" for a calculated definition, else the
  // levels joined by ", " with "-" for descending ones; Readable writes names,
  // FieldNumbers writes field numbers, WithSize 1 adds sizes that differ from
  // the column's and 2 every size.
  std::u16string CalcSpecification(const TCvxColumnDefs& ColumnDefs, bool Readable, bool FieldNumbers, int WithSize,
                                   bool Reverse) const;
  // Write / read the 50-byte vector form.
  void GetVectorData(uint8_t* VectorData) const;
  void SetVectorData(const uint8_t* VectorData, const TCvxCreateIndexCalculationProc& CreateIndexCalculation,
                     int16_t Level);

  bool IsUnique = false;
  // String levels are stored with their actual length, not the full level size.
  bool IsVarSize = false;
  bool IsCalculated = false;
  int16_t LevelCount = 0;
  std::array<TCvxSortLevel, CVX_MAX_SORT_LEVELS> Items{};

 private:
  std::u16string FSource;
  std::unique_ptr<TCvxCalculation> FCalculation;
  int32_t FSize = 4;
};

// False for a calculated definition; otherwise whether a level uses FieldNo.
bool SortDefHasField(const TCvxSortDef& Def, int FieldNo);
// Equal flags and level count, then equal sources (calculated) or equal
// levels (type, field number, size, direction).
bool SameSortDef(const TCvxSortDef& A, const TCvxSortDef& B);
// Key size + 4; a calculated key takes its level's size from table level 6
// on and 256 bytes below.
int CalcIndexInfoSize(const TCvxSortDef& Def, int TableLevel);
// The bytes level LevelNo (1-based) takes in a stored key starting at KeyPart;
// inline, as a key comparison asks it for both keys at every text level.
inline int CalcKeyPartSize(const uint8_t* KeyPart, const TCvxSortDef& Def, int LevelNo, bool HasNullByte,
                           int TableLevel, int LevelSize) {
  const TCvxColumnType Type = Def.Items[LevelNo - 1].ColumnType;
  if (!Def.IsVarSize || (Type != ctString && Type != ctWideString)) return LevelSize;
  int32_t Offset = 0;
  if (TableLevel >= 6 && HasNullByte) {
    if (TkqMemory::ReadUInt8(KeyPart, 0) == 0) return 1;
    Offset = 1;
  }
  int Size;
  if (Type == ctWideString)
    Size = 2 + 2 * static_cast<uint16_t>(TkqMemory::ReadInt16(KeyPart, Offset));
  else if (LevelSize <= 256 || (LevelSize == 257 && HasNullByte))
    Size = 1 + TkqMemory::ReadUInt8(KeyPart, Offset);
  else
    Size = 2 + static_cast<uint16_t>(TkqMemory::ReadInt16(KeyPart, Offset));
  // A stored length never makes a part longer than its level: a damaged one
  // must not lead a comparison past the key.
  return std::min(HasNullByte ? Size + 1 : Size, std::max(LevelSize, 1));
}
// Zeroes bytes 4 .. Size - 1, keeping the record number.
void ClearIndexInfoKey(TCvxLongIndexInfo& Info, int Size);
void CopyIndexInfo(TCvxLongIndexInfo& Dest, const TCvxLongIndexInfo& Source, int Size);

// ---------------------------------------------------------------------------
// Check, key and type definitions

// A named check constraint owning its condition.
class TCvxCheckDef : public TCvxNamedDef {
 public:
  TCvxCheckDef(const std::u16string& Name, std::unique_ptr<TCvxCondition> Condition)
      : TCvxNamedDef(Name), FCondition(std::move(Condition)) {}
  // The same name with a clone of the condition.
  std::unique_ptr<TCvxNamedDef> Clone() const override;
  TCvxCondition* Condition() const { return FCondition.get(); }

 private:
  std::unique_ptr<TCvxCondition> FCondition;
};

// The flat interface's description of a primary or unique key.
struct TCvxKeySpec {
  bool IsPrimaryKey;
  char16_t Name[41];     // zero-terminated, at most 40 characters
  char16_t Fields[256];  // the column names as one comma text, zero-terminated
};

// A primary or unique key over plain column names.
class TCvxCandidateKeyDef : public TCvxNamedDef {
 public:
  // Columns is a comma list; each item loses a leading "$", and an item
  // starting with "{" loses its first and last character.
  TCvxCandidateKeyDef(const std::u16string& Name, const std::u16string& Columns, bool IsPrimary);
  // Name, primary flag and column names; not the resolved index.
  std::unique_ptr<TCvxNamedDef> Clone() const override;

  bool IsPrimaryKey() const { return FIsPrimary; }
  void AddColumnName(const std::u16string& Name) { FColumnNames.push_back(Name); }
  // Out of range raises std::out_of_range.
  const std::u16string& GetColumnName(int Index) const { return FColumnNames.at(Index); }
  int ColumnCount() const { return static_cast<int>(FColumnNames.size()); }
  // The names joined by "," without a leading "$".
  std::u16string ColumnNamesStr() const;
  // Each name as "${name}", joined by ",".
  std::u16string ColumnNamesCvx() const;
  // The key's index, set by the table that resolves the key; owned.
  TCvxSortDef* IndexDef() const { return FIndexDef.get(); }
  void SetIndexDef(std::unique_ptr<TCvxSortDef> Value) { FIndexDef = std::move(Value); }
  // Primary flag, the name cut to 40 and the column names cut to 255 characters.
  void GetKeySpec(TCvxKeySpec& KeySpec) const;

 private:
  bool FIsPrimary;
  std::vector<std::u16string> FColumnNames;
  std::unique_ptr<TCvxSortDef> FIndexDef;
};

// A user type.
class TCvxTypeDef : public TCvxNamedDef {
 public:
  TCvxTypeDef(const std::u16string& Name, int16_t ATypeCode, int16_t ASuperTypeCode)
      : TCvxNamedDef(Name), TypeCode(ATypeCode), SuperTypeCode(ASuperTypeCode) {}
  std::unique_ptr<TCvxNamedDef> Clone() const override;

  int16_t TypeCode;
  int16_t SuperTypeCode;
};
