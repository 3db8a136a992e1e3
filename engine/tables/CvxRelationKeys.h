// The index keys of a relation: building a key from a record buffer or from
// text, writing it back into a record, the key order that every index file,
// sorter and bookmark list follows, and the lookups through an index. The
// routines work through the relation's public and virtual operations, use
// the index file's work buffers and the relation's record buffer, and run on
// the session's thread under the table lock the caller holds.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/tables/CvxRelation.h"

// ---- Key building (engine results: 0 or positive, -N for error N)

// The key of a record for IndexDef with reference RecordNo; answers the
// number of key bytes written, negative only when a calculation fails.
int16_t CalcIndexInfo(TCvxRelation& Relation, const uint8_t* RecBuffer, const TCvxSortDef& IndexDef, int32_t RecordNo,
                      TCvxLongIndexInfo& IndexInfo);
// The same for a calculated (C) and a column definition (H).
int16_t CalcIndexInfoC(TCvxRelation& Relation, const uint8_t* RecBuffer, const TCvxSortDef& IndexDef, int32_t RecordNo,
                       TCvxLongIndexInfo& IndexInfo);
int16_t CalcIndexInfoH(TCvxRelation& Relation, const uint8_t* RecBuffer, const TCvxSortDef& IndexDef, int32_t RecordNo,
                       TCvxLongIndexInfo& IndexInfo);
// Whether two records give the same key for a column definition, known
// without building it: CalcIndexInfoH reads nothing of a record but the
// bytes of its levels' columns. False for a calculated definition and one
// with a linked-record level (its key also reads another table).
bool SameKeyColumns(TCvxRelation& Relation, const uint8_t* RecA, const uint8_t* RecB, const TCvxSortDef& IndexDef);
// Whether level k of a column definition may be made from a value of Type
// by CalcIndexLevelOfValue, known from the type alone: a whole column (no
// prefix, no linked record number) of a plain integer code, Type of the same
// code. False where CalcIndexLevelOfValue refuses every value of Type.
bool IndexLevelTakesValueOf(TCvxRelation& Relation, const TCvxSortDef& IndexDef, int k,
                            const CvxData::TCvxDataType* Type);
// Level k of a column definition's key made from a value of Type instead of
// a record: the bytes CalcIndexInfoH lays for a record whose column holds
// the value, laid at Offset of IndexInfo's key. Answers the offset after the
// level, or -1 with nothing laid where the level does not take the value
// (IndexLevelTakesValueOf), the value is null or of another code.
int32_t CalcIndexLevelOfValue(TCvxRelation& Relation, const TCvxSortDef& IndexDef, int k,
                              const CvxData::TCvxDataType* Type, const TCvxDataValue& Value,
                              TCvxLongIndexInfo& IndexInfo, int32_t Offset);
// Whether level k of a column definition may be made from a value of Type
// by CalcIndexLevelOfStore, known from the type alone: a whole column (no
// prefix, no linked record number) of a plain integer code, Type an integer
// or a float type, which a store into the column takes by its number.
bool IndexLevelStoresValueOf(TCvxRelation& Relation, const TCvxSortDef& IndexDef, int k,
                             const CvxData::TCvxDataType* Type);
// Level k made from a value of Type as StoreFieldValue stores it into the
// column of a zeroed record, converted and range checked alike: the bytes
// CalcIndexInfoH lays for that record, laid at Offset of IndexInfo's key.
// Answers the offset after the level, or -1 with nothing laid where the
// level does not take the type (IndexLevelStoresValueOf), the value is null
// (or its null byte clear) or the store refuses it (beyond the column's
// range).
int32_t CalcIndexLevelOfStore(TCvxRelation& Relation, const TCvxSortDef& IndexDef, int k,
                              const CvxData::TCvxDataType* Type, const TCvxDataValue& Value,
                              TCvxLongIndexInfo& IndexInfo, int32_t Offset);
// CalcIndexLevelOfStore for a level and a type IndexLevelStoresValueOf has
// allowed, for a caller that asks it once for many values.
int32_t LayIndexLevelOfStore(TCvxRelation& Relation, const TCvxSortDef& IndexDef, int k,
                             const CvxData::TCvxDataType* Type, const TCvxDataValue& Value,
                             TCvxLongIndexInfo& IndexInfo, int32_t Offset);
// Reference RecordNo, the first 4 key bytes RecordId; 0.
int16_t CalcRecordIdIndexInfo(int32_t RecordId, int32_t RecordNo, TCvxLongIndexInfo& IndexInfo);
// The key of index IndexNo from Separator-separated level texts; missing
// levels get the bound that RecordNo 1 (lower) or 2147483647 (upper) asks
// for. -28 without recording when the index cannot be opened.
int16_t StringToIndex(TCvxRelation& Relation, TCvxIndexNo IndexNo, const std::u16string& Str, int32_t RecordNo,
                      char16_t Separator, TCvxLongIndexInfo& IndexInfo);
// Writes the key's levels back into the fields of Buffer.
void WriteIndexInfo(TCvxRelation& Relation, TCvxIndexNo IndexNo, const TCvxLongIndexInfo& IndexInfo, uint8_t* Buffer);
// Keeps the first LevelCount levels and gives the others the extreme value
// that makes the key an upper (Upper) or lower bound of them.
void CompleteIndexInfo(TCvxRelation& Relation, TCvxLongIndexInfo& IndexInfo, TCvxIndexNo IndexNo, int16_t LevelCount,
                       bool Upper);
// The display text of a record's key; empty when the index cannot be opened.
void IndString(TCvxRelation& Relation, const uint8_t* RecBuffer, TCvxIndexNo IndexNo, std::u16string& Str);
// The value of column FieldNo taken from a key of the index; false when the
// key does not hold it.
bool GetValueFromIndex(TCvxRelation& Relation, TCvxIndexNo IndexNo, const TCvxLongIndexInfo& IndexInfo, int16_t FieldNo,
                       TCvxDataValue& Value);
// The 1-based level over the whole column FieldNo, with Pos the sum of the
// sizes of the levels before it; -1 (and Pos -1) when there is none.
int16_t FindIndexField(TCvxRelation& Relation, int16_t FieldNo, TCvxIndexNo IndexNo, int16_t& Pos);
// A range bound: for index access the key of IndStr, else the record number
// IndStr names (-46 without recording when it is no integer).
int16_t CalcRangeInfo(TCvxRelation& Relation, TCvxAccessType AccessType, TCvxIndexNo IndexNo,
                      const std::u16string& IndStr, TCvxLongIndexInfo& IndexInfo, char16_t Separator, bool First);

// ---- Comparison

// Two stored values of one column type at the relation's level: negative,
// 0 or positive; a null sorts before every value.
int16_t CompareFields(TCvxRelation& Relation, const void* Value1, const void* Value2, int16_t DataType,
                      int16_t DataSize1, int16_t DataSize2, int16_t FieldSize, bool HasNullByte, uint32_t LocaleId,
                      TStrCmpOptions Options);
// True when key X sorts before key Y in definition Z; keys that are equal on
// every level set Unique to false and order by record number.
bool IndexLess(TCvxRelation& Relation, const void* X, const void* Y, const TCvxSortDef& Z, TStrCmpOptions Options,
               bool& Unique);
// IndexLess for the keys of a definition of one 32-bit number level
// (integer, date, record id, link) with no null byte or one read in place
// (table level 6 on), the usual integer index, with the level's facts taken
// once, as the index file's order takes them. A walk that compares many keys
// with one bound prepares it once and asks Serves before each use.
class TCvxNumberKeyLess {
 public:
  // Whether Def has that shape in Relation; then kept for Serves.
  bool Prepare(TCvxRelation& Relation, const TCvxSortDef& Def);
  // Prepared for Def as it stands (its one level unchanged).
  bool Serves(const TCvxSortDef& Def) const {
    return FDef == &Def && !Def.IsCalculated && Def.LevelCount == 1 &&
           std::memcmp(&FLevel, &Def.Items[0], sizeof(FLevel)) == 0;
  }
  void Forget() { FDef = nullptr; }
  // The level's order of keys X and Y, before their record numbers:
  // negative, 0 or positive.
  int CompareValues(const void* X, const void* Y) const;
  bool Less(const void* X, const void* Y, bool& Unique) const;

 private:
  const TCvxSortDef* FDef = nullptr;
  TCvxSortLevel FLevel;
  bool FNullByte = false;
};

// The number of leading levels on which the two keys are equal.
int32_t FindSortKeyDiff(TCvxRelation& Relation, const void* Value1, const void* Value2, const TCvxSortDef& SortDef);
bool IsSameIndexKey(TCvxRelation& Relation, const void* Value1, const void* Value2, const TCvxSortDef& IndexDef);
// IsSameIndexKey, and Value2 refers to a record.
bool IsSameIndexInfo(TCvxRelation& Relation, const void* Value1, const void* Value2, const TCvxSortDef& IndexDef);
// 1 when the key lies outside the range (nullptr: open bound), else 0.
int16_t TestFilterRange(TCvxRelation& Relation, TCvxIndexNo IndexNo, const TCvxLongIndexInfo* RangeLowerIndexInfo,
                        const TCvxLongIndexInfo* RangeUpperIndexInfo, const TCvxLongIndexInfo& TestIndexInfo,
                        TStrCmpOptions Options);
// Every level's field is null in the record.
bool IsSortInfoNull(TCvxRelation& Relation, const uint8_t* RecordPtr, const TCvxSortDef& SortDef);
// Every column compares equal in the two records.
bool RecordFieldsEqual(TCvxRelation& Relation, const uint8_t* RecordPtr1, const uint8_t* RecordPtr2);
// Key orders of the data files: the int32 at the offsets; and a UTF-16 text
// with a 2-byte count, case-insensitive, then the int32 that follows it.
int16_t DataFileOnCompareKeys(const void* Key1, int16_t Offset1, const void* Key2, int16_t Offset2,
                              const void* CompareInfo);
int16_t CompareFTKeys(const void* Key1, int16_t Offset1, const void* Key2, int16_t Offset2, const void* CompareInfo);

// The key order as the sorter's compare function (its sort variable is the
// TCvxSortDef) and as an index file's compare function. Keys of the same
// bytes compare equal at every level, so their record numbers decide.
TCompareFunction SortKeyOrder(TCvxRelation& Relation);
TVglFun IndexFileKeyOrder(TCvxRelation& Relation);

// ---- Lookups

// The record number of the record whose key equals the key of RecBuffer; 0 when none.
int32_t LocateRecord(TCvxRelation& Relation, const uint8_t* RecBuffer, TCvxIndexNo IndexNo);
// The record number of the record with that record id; 0 when none.
int32_t FindRecordId(TCvxRelation& Relation, int32_t RecordId);
// The record id of the record at or after the key of IdInfo in the record-id
// specification index, read into the relation's record buffer; MatchKind 2
// for an equal key, 1 for the next one, 0 (answer 0) when there is none.
int32_t FindIdInfo(TCvxRelation& Relation, const std::u16string& IdInfo, int16_t& MatchKind);
// -3 primary, -2 record-id specification, -1 record id, n > 0 the n-th index
// after the system indexes; 0 gives -1.
TCvxIndexNo GetSysIndexNo(TCvxRelation& Relation, int32_t IndexType);
