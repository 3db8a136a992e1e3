// The engine's in-memory schema: the abstract calculation and condition that
// schema elements own (the procedural language and the SQL layer supply the
// concrete classes through the services object's factories), the column
// definitions and the ordered column list, and the sort, check, key and type
// definitions. Each object belongs to one owner (a table, a relation or a
// statement) and is used by one thread at a time; column definitions share
// the cached, immutable data types.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CvxCommon.h"

namespace CvxData {
class TCvxDataType;
}
struct TCvxDataValue;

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
  CvxData::TCvxDataType* ResultType() const { return FResultType; }
  void ForceResultType(CvxData::TCvxDataType* DataType) { FResultType = DataType; }

 protected:
  // The copy for Clone: the source text only; no used relations, no result type.
  TCvxCalculation(const TCvxCalculation& Source) : FSource(Source.FSource) {}

  std::u16string FSource;
  TCvxRltnIdxSet FUsedRelations;
  CvxData::TCvxDataType* FResultType = nullptr;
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

class TCvxColumnDefs;

// Makes the calculation of a calculated index from its stored source.
using TCvxCreateIndexCalculationProc =
    std::function<std::unique_ptr<TCvxCalculation>(const std::u16string& Source, int16_t Level)>;

// An index or a requested order: up to 256 levels, or one calculated key.
class TCvxSortDef : public TCvxNamedDef {
 public:
  // Keeps the specification text and the flags; the caller fills the levels.
  TCvxSortDef(const std::u16string& Name, const std::u16string& Source, bool Unique, bool Calculated);
  // A calculated definition owning Calculation; LevelCount 0.
  TCvxSortDef(const std::u16string& Name, std::unique_ptr<TCvxCalculation> Calculation, bool Unique);
  // Empty: LevelCount 0, no calculation, Size 4.
  explicit TCvxSortDef(const std::u16string& Name);
  // Name, flags, levels, Size and a clone of the calculation; not the
  // specification text.
  explicit TCvxSortDef(const TCvxSortDef& Source);
  std::unique_ptr<TCvxNamedDef> Clone() const override;

  int32_t Size() const { return FSize; }
  void SetSize(int32_t Value) { FSize = Value; }
  TCvxCalculation* Calculation() const { return FCalculation.get(); }
  // Frees the previous calculation and takes the new one.
  void SetCalculation(std::unique_ptr<TCvxCalculation> Calculation) { FCalculation = std::move(Calculation); }
  // The calculation's source when there is one, else the specification text.
  const std::u16string& Source() const;

  // Not calculated, LevelCount 0, the calculation freed.
  void Clear();
  // SameSortDef of both; Reverse is always false.
  bool Equals(const TCvxSortDef& IndexDef, bool AllowReverse, bool& Reverse) const;
  // Whether this existing order delivers the wanted order IndexDef, possibly
  // read backwards (Reverse) when AllowReverse.
  bool Covers(const TCvxSortDef& IndexDef, bool AllowReverse, bool& Reverse) const;
  // The specification text: "(source)" for a calculated definition, else the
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
// The bytes level LevelNo (1-based) takes in a stored key starting at KeyPart.
int CalcKeyPartSize(const uint8_t* KeyPart, const TCvxSortDef& Def, int LevelNo, bool HasNullByte, int TableLevel,
                    int LevelSize);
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
