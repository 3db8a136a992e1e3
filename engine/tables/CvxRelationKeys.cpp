#include "engine/tables/CvxRelationKeys.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/foundation/kqUtils.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationLocks.h"
#include "platform/text/Locale.h"

namespace {

constexpr int16_t kErrNoSuitableIndex = 6;
constexpr int16_t kErrRecordNotFound = 19;
constexpr int16_t kErrInconsistentIndex = 28;
constexpr int16_t kErrNotAnInteger = 46;
constexpr int16_t kErrNumberExpected = 55;
constexpr int16_t kErrNoRecordIdColumn = 64;
constexpr int16_t kErrIndexCorrupt = 95;
constexpr TCvxColumnType kLinkRecordNo = 25;  // a key level that holds the linked record's number
constexpr int32_t kMaxWideChars = 16384;

int Sign(int64_t A, int64_t B) { return A < B ? -1 : (A > B ? 1 : 0); }

const uint8_t* KeyBytes(const void* Info) { return static_cast<const uint8_t*>(Info) + 4; }

// UTF-16 units of a key may lie at odd addresses; the collation wants aligned text.
const char16_t* AlignedChars(const uint8_t* Chars, int32_t Len, char16_t* Scratch) {
  if (reinterpret_cast<uintptr_t>(Chars) % alignof(char16_t) == 0) return reinterpret_cast<const char16_t*>(Chars);
  std::memcpy(Scratch, Chars, static_cast<size_t>(Len) * 2);
  return Scratch;
}

// Out of line, so that the fixed-size comparisons that inline the value
// comparison do not take its frame.
[[gnu::noinline]] int CompareAnsiValues(const uint8_t* V1, const uint8_t* V2, int32_t Room1, int32_t Room2,
                                        bool LongPrefix, uint32_t LocaleId, TStrCmpOptions Options) {
  const int Prefix = LongPrefix ? 2 : 1;
  auto Length = [&](const uint8_t* V, int32_t Room) {
    const int32_t Len = LongPrefix ? static_cast<uint16_t>(TkqMemory::ReadInt16(V, 0)) : V[0];
    return std::clamp(Len, 0, std::max(Room - Prefix, 0));
  };
  return CompareAnsiStrLocale(reinterpret_cast<const char*>(V1 + Prefix), reinterpret_cast<const char*>(V2 + Prefix),
                              Length(V1, Room1), Options, LocaleId, Length(V2, Room2));
}

[[gnu::noinline]] int CompareWideValues(const uint8_t* V1, const uint8_t* V2, int32_t Room1, int32_t Room2,
                                        uint32_t LocaleId, TStrCmpOptions Options) {
  auto Length = [](const uint8_t* V, int32_t Room) {
    return std::clamp<int32_t>(static_cast<uint16_t>(TkqMemory::ReadInt16(V, 0)), 0,
                               std::min(std::max(Room - 2, 0) / 2, kMaxWideChars));
  };
  const int32_t Len1 = Length(V1, Room1), Len2 = Length(V2, Room2);
  char16_t Scratch1[kMaxWideChars], Scratch2[kMaxWideChars];
  return CompareStrLocale(AlignedChars(V1 + 2, Len1, Scratch1), AlignedChars(V2 + 2, Len2, Scratch2), Len1, Options,
                          LocaleId, Len2);
}

// The usual number types, compared in place; false for every other type.
[[gnu::always_inline]] inline bool CompareNumbers(TCvxColumnType Type, const uint8_t* V1, const uint8_t* V2,
                                                  int& Result) {
  using M = TkqMemory;
  switch (Type) {
    case ctDate:
    case ctRecordId:
    case ctLink:
    case ctLongInt:
    case kLinkRecordNo:
      Result = Sign(M::ReadInt32(V1, 0), M::ReadInt32(V2, 0));
      return true;
    case ctInt16:
      Result = Sign(M::ReadInt16(V1, 0), M::ReadInt16(V2, 0));
      return true;
    case ctInt64:
      Result = Sign(M::ReadInt64(V1, 0), M::ReadInt64(V2, 0));
      return true;
    case ctFloat: {
      const double A = M::ReadDouble(V1, 0), B = M::ReadDouble(V2, 0);
      Result = A < B ? -1 : (A > B ? 1 : 0);
      return true;
    }
    default:
      return false;
  }
}

// Two stored values of one column type, without their indicators. Room1 and
// Room2 are the bytes each value may use; FieldSize - HasNullByte chooses the
// length prefix of an ANSI string.
int CompareKeyValues(TCvxColumnType Type, const uint8_t* V1, const uint8_t* V2, int32_t DataSize1, int32_t Room1,
                     int32_t Room2, int32_t FieldSize, bool HasNullByte, uint32_t LocaleId, TStrCmpOptions Options) {
  using M = TkqMemory;
  if (int Result; CompareNumbers(Type, V1, V2, Result)) return Result;
  switch (Type) {
    case ctChar:
    case ctByte:
    case ctBoolean:
    case ctEnum:
      return Sign(V1[0], V2[0]);
    case ctTime:
      if (DataSize1 < 4) return Sign(M::ReadInt16(V1, 0), M::ReadInt16(V2, 0));
      return Sign(M::ReadInt32(V1, 0), M::ReadInt32(V2, 0));
    case ctDateTime: {
      const int Date = Sign(M::ReadInt32(V1, 0), M::ReadInt32(V2, 0));
      return Date != 0 ? Date : Sign(M::ReadInt32(V1, 4), M::ReadInt32(V2, 4));
    }
    case ctString:
      return CompareAnsiValues(V1, V2, Room1, Room2, FieldSize - (HasNullByte ? 1 : 0) > 256, LocaleId, Options);
    case ctWideString:
      return CompareWideValues(V1, V2, Room1, Room2, LocaleId, Options);
    case ctGuid:
      return CompareGuids(M::ReadGuid(V1, 0), M::ReadGuid(V2, 0));
    default:
      return 0;
  }
}

// The comparison of CompareFields at a given table level.
int CompareStored(int16_t Level, const uint8_t* V1, const uint8_t* V2, TCvxColumnType Type, int32_t DataSize1,
                  int32_t DataSize2, int32_t FieldSize, bool HasNullByte, uint32_t LocaleId, TStrCmpOptions Options) {
  if (!HasNullByte)
    return CompareKeyValues(Type, V1, V2, DataSize1, DataSize1, DataSize2, FieldSize, false, LocaleId, Options);
  if (Level >= 6) {
    if (V1[0] == 0 || V2[0] == 0) return V1[0] - V2[0];
    return CompareKeyValues(Type, V1 + 1, V2 + 1, DataSize1, DataSize1 - 1, DataSize2 - 1, FieldSize, true, LocaleId,
                            Options);
  }
  const uint8_t Indicator1 = V1[std::max(DataSize1 - 1, 0)], Indicator2 = V2[std::max(DataSize2 - 1, 0)];
  if (Level >= 4 && (Indicator1 == 0 || Indicator2 == 0)) return Indicator1 - Indicator2;
  const int Result =
      CompareKeyValues(Type, V1, V2, DataSize1, DataSize1 - 1, DataSize2 - 1, FieldSize, true, LocaleId, Options);
  return Result != 0 || Level >= 4 ? Result : Indicator1 - Indicator2;
}

// CompareStored of a level that is not text, with the usual number types
// compared in place: a key walk does this for every item a search passes.
[[gnu::always_inline]] inline int CompareFixedLevel(int16_t Level, const uint8_t* V1, const uint8_t* V2,
                                                   TCvxColumnType Type, int32_t Size, bool HasNullByte) {
  if (HasNullByte) {
    if (Level < 6) return CompareStored(Level, V1, V2, Type, Size, Size, Size, true, 0, TStrCmpOptions());
    if (V1[0] == 0 || V2[0] == 0) return V1[0] - V2[0];
    ++V1;
    ++V2;
  }
  if (int Result; CompareNumbers(Type, V1, V2, Result)) return Result;
  const int32_t Room = HasNullByte ? Size - 1 : Size;
  return CompareKeyValues(Type, V1, V2, Size, Room, Room, Size, HasNullByte, 0, TStrCmpOptions());
}

bool IsTextType(TCvxColumnType Type) { return Type == ctString || Type == ctWideString; }

TStrCmpOptions Joined(TStrCmpOptions A, TStrCmpOptions B) { return TStrCmpOptions::FromBits(A.Bits() | B.Bits()); }

// The collation and string options of the text levels of one key
// definition, kept by its comparison function so that a comparison does not
// look up the column's string type each time. An entry is taken again when
// its column's type changes; types live until the program ends, so the type
// pointer identifies what was taken from it. Used by the one thread that uses
// the index file, like the file's own work buffers.
class TKeyCollations {
 public:
  struct TLevel {
    const CvxData::TCvxDataType* Type = nullptr;
    uint32_t LocaleId = 0;
    TStrCmpOptions Options;
  };
  const TLevel& Of(int k, const TCvxColumnDef& C) {
    if (static_cast<size_t>(k) >= FLevels.size()) FLevels.resize(static_cast<size_t>(k) + 1);
    TLevel& L = FLevels[static_cast<size_t>(k)];
    if (L.Type != C.DataType) {
      L.LocaleId = C.LocaleId();
      L.Options = C.StrCmpOptions();
      L.Type = C.DataType;
    }
    return L;
  }

 private:
  std::vector<TLevel> FLevels;
};

// Walks the levels of two keys of one definition in step and answers the
// first nonzero level comparison (descending levels negated), and in Equal
// the number of leading levels that compare equal. Only text levels use a
// collation and string options; Collations, when given, keeps them.
int CompareKeys(TCvxRelation& R, const uint8_t* K1, const uint8_t* K2, const TCvxSortDef& Def, TStrCmpOptions Options,
                bool ColumnOptions, int& Equal, TKeyCollations* Collations = nullptr) {
  const int16_t Level = R.Level();
  Equal = 0;
  if (Def.IsCalculated) {
    const TCvxSortLevel& L = Def.Items[0];
    const bool NullByte = Level >= 6;
    const int Result = CompareStored(Level, K1, K2, L.ColumnType, CalcKeyPartSize(K1, Def, 1, NullByte, Level, L.Size),
                                     CalcKeyPartSize(K2, Def, 1, NullByte, Level, L.Size), L.Size, NullByte,
                                     CVX_LOCALE_BUILTIN, Options);
    if (Result == 0) Equal = Def.LevelCount;
    return Result;
  }
  int32_t Offset1 = 0, Offset2 = 0;
  for (int k = 0; k < Def.LevelCount; ++k) {
    const TCvxSortLevel& L = Def.Items[k];
    const TCvxColumnDef* C = R.GetColumnDef(L.FieldNo);
    const bool NullByte = C->HasNullByte();
    const bool Text = IsTextType(L.ColumnType);
    // Only the text levels of a variable-size key store their length.
    const bool Stored = Text && Def.IsVarSize;
    const int32_t Size1 = Stored ? CalcKeyPartSize(K1 + Offset1, Def, k + 1, NullByte, Level, L.Size) : L.Size;
    const int32_t Size2 = Stored ? CalcKeyPartSize(K2 + Offset2, Def, k + 1, NullByte, Level, L.Size) : L.Size;
    uint32_t LocaleId = 0;
    TStrCmpOptions LevelOptions = Options;
    if (Text) {
      TStrCmpOptions TextOptions;
      if (Collations) {
        const TKeyCollations::TLevel& Kept = Collations->Of(k, *C);
        LocaleId = Kept.LocaleId;
        TextOptions = Kept.Options;
      } else {
        LocaleId = C->LocaleId();
        TextOptions = C->StrCmpOptions();
      }
      if (ColumnOptions) LevelOptions = Joined(TextOptions, Options);
    }
    // Keys of the same text are common (an index of few values holds long
    // runs of them), and the same bytes are equal under every collation.
    int Result = 0;
    if (!Text)
      Result = CompareFixedLevel(Level, K1 + Offset1, K2 + Offset2, L.ColumnType, L.Size, NullByte);
    else if (Size1 != Size2 || Size1 < 0 || std::memcmp(K1 + Offset1, K2 + Offset2, static_cast<size_t>(Size1)) != 0)
      Result = CompareStored(Level, K1 + Offset1, K2 + Offset2, L.ColumnType, Size1, Size2, L.Size, NullByte, LocaleId,
                             LevelOptions);
    if (L.Descending) Result = -Result;
    if (Result != 0) return Result;
    ++Equal;
    Offset1 += Size1;
    Offset2 += Size2;
  }
  return 0;
}

// Caps the stored length of a prefix level at the characters its Size bytes
// hold, the length prefix and the indicator not counted.
void CapPrefixLength(uint8_t* Part, int32_t Size, TCvxColumnType Type, bool HasNullByte, int16_t Level) {
  const bool Wide = Type == ctWideString;
  const int Prefix = !Wide && (Size < 257 || (Size == 257 && HasNullByte)) ? 1 : 2;
  int32_t Room = std::max(Size - Prefix - (HasNullByte ? 1 : 0), 0);
  if (Wide) Room /= 2;
  uint8_t* Length = Part + (Level >= 6 && HasNullByte ? 1 : 0);
  if (Prefix == 1) {
    if (Length[0] > Room) Length[0] = static_cast<uint8_t>(Room);
  } else if (static_cast<uint16_t>(TkqMemory::ReadInt16(Length, 0)) > Room) {
    TkqMemory::WriteInt16(Length, 0, static_cast<int16_t>(Room));
  }
}

// The record number of the record that record id Id names in the table
// behind a Link column; 0 when that table is not open.
int32_t LinkedRecordNo(TCvxRelation& R, const TCvxColumnDef* C, int32_t Id) {
  const auto* Adl = dynamic_cast<const TCvxAdlColumnDef*>(C);
  if (!Adl) return 0;
  TCvxRelation* Linked =
      RelationList.GetSessionRelation(static_cast<int16_t>(R.Services()->SessionHdl()), Adl->LinkedRltnIdx);
  return Linked ? FindRecordId(*Linked, Id) : 0;
}

// The index file of IndexNo when it can be opened, else nullptr.
TCvxIndexFile* OpenedIndex(TCvxRelation& R, TCvxIndexNo IndexNo, bool CheckSize) {
  return CheckIndexOpen(R, IndexNo, CheckSize) ? R.GetIndexFile(IndexNo) : nullptr;
}

std::u16string IndexName(TCvxRelation& R, TCvxIndexNo IndexNo) {
  const TCvxIndexFile* File = R.GetIndexFile(IndexNo);
  return File ? File->Name() : std::u16string();
}

// A zeroed key buffer of a definition's size.
std::vector<uint8_t> KeyBuffer(const TCvxSortDef& Def) {
  return std::vector<uint8_t>(static_cast<size_t>(std::max<int32_t>(Def.Size(), 4)), 0);
}
TCvxLongIndexInfo& AsInfo(std::vector<uint8_t>& Buffer) { return *reinterpret_cast<TCvxLongIndexInfo*>(Buffer.data()); }

// The data type through which StringToIndex reads level k from text.
const CvxData::TCvxDataType* TextLevelType(TCvxRelation& R, const TCvxSortDef& Def, int k) {
  if (!Def.IsCalculated) return R.GetColumnDef(Def.Items[k].FieldNo)->DataType;
  const int16_t Level = R.Level();
  switch (Def.Items[0].ColumnType) {
    case ctString:
    case ctWideString:
      return CvxData::TCvxDataType::GetStringType(Def.Items[0].ColumnType, true, 255, std::u16string(), Level);
    case ctFloat:
    case ctInt64:
      return CvxData::TCvxDataType::GetDataType(Def.Items[0].ColumnType, true, Level);
    default:
      return Def.Calculation() ? Def.Calculation()->ResultType() : nullptr;
  }
}

// The value of one level from its text item; without an item the type's
// minimum or maximum, as the bound direction asks.
void TextLevelValue(const CvxData::TCvxDataType* Type, bool HasItem, const std::u16string& Item, bool Maximum,
                    TCvxDataValue& Value) {
  if (HasItem) {
    try {
      Type->ConvertFromString(Value, Item);
    } catch (const ECvxEngine&) {
      throw;
    } catch (const std::exception&) {
      throw ECvxEngine(kErrNumberExpected,
                       TkqFormatArgs{Item + u" -> " + std::u16string(ColumnTypeNames.at(Type->ColumnType()))});
    }
  } else if (Maximum) {
    Type->GetMaximum(Value);
  } else {
    Type->GetMinimum(Value);
  }
}

// A value released by its type whatever happens.
class TTypedValue {
 public:
  explicit TTypedValue(const CvxData::TCvxDataType* Type) : FType(Type) { CvxData::TCvxDataType::InitValue(Value); }
  ~TTypedValue() { FType->DoneValue(Value); }
  TTypedValue(const TTypedValue&) = delete;
  TTypedValue& operator=(const TTypedValue&) = delete;
  TCvxDataValue Value;

 private:
  const CvxData::TCvxDataType* FType;
};

}  // namespace
// ---------------------------------------------------------------------------
// Key building

int16_t CalcIndexInfo(TCvxRelation& Relation, const uint8_t* RecBuffer, const TCvxSortDef& IndexDef, int32_t RecordNo,
                      TCvxLongIndexInfo& IndexInfo) {
  return IndexDef.IsCalculated ? CalcIndexInfoC(Relation, RecBuffer, IndexDef, RecordNo, IndexInfo)
                               : CalcIndexInfoH(Relation, RecBuffer, IndexDef, RecordNo, IndexInfo);
}

int16_t CalcIndexInfoC(TCvxRelation& Relation, const uint8_t* RecBuffer, const TCvxSortDef& IndexDef, int32_t RecordNo,
                       TCvxLongIndexInfo& IndexInfo) {
  TCvxCalculation* Calculation = IndexDef.Calculation();
  const CvxData::TCvxDataType* Type = Calculation ? Calculation->ResultType() : nullptr;
  // An unprepared calculation, or a result larger than the key, is a fault of the caller.
  if (!Type || Type->DataSize() > IndexDef.Size() - 4)
    return Relation.Services()->SetLastError(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  ClearIndexInfoKey(IndexInfo, IndexDef.Size());
  try {
    TCvxDataValue Result;
    CvxData::TCvxDataType::InitValue(Result);
    Type->SetReference(Result, IndexInfo.Key);
    Calculation->Calculate(Relation.RltnIdx(), const_cast<uint8_t*>(RecBuffer), Result);
  } catch (const ECvxEngine& E) {
    return Relation.Services()->SetLastError(E);
  }
  IndexInfo.DateiVerweis = RecordNo;
  return Type->DataSize();
}

namespace {

// Lays level k of a column definition's key at Offset of Key from the bytes
// of its column C as a record holds them (Field); a linked record number is
// read from the record RecBuffer. Answers the offset after the level.
int32_t LayKeyLevel(int16_t Level, TCvxRelation& Relation, const TCvxSortDef& IndexDef, int k, const TCvxColumnDef* C,
                    const uint8_t* Field, const uint8_t* RecBuffer, uint8_t* Key, int32_t Offset) {
  const TCvxSortLevel& L = IndexDef.Items[k];
  const bool NullByte = C->HasNullByte();
  const bool Prefix = L.Size < C->Size;
  uint8_t* Part = Key + Offset;
  if (L.ColumnType == kLinkRecordNo) {
    const int32_t Id = TkqMemory::ReadInt32(RecBuffer, L.FieldNo == 1 ? 0 : 4);
    TkqMemory::WriteInt32(Part, 0, LinkedRecordNo(Relation, C, Id));
  } else {
    std::memcpy(Part, Field, static_cast<size_t>(std::min<int32_t>(L.Size, C->Size)));
    if (Prefix && IsTextType(C->ColumnType())) CapPrefixLength(Part, L.Size, C->ColumnType(), NullByte, Level);
    if (Level >= 6 && NullByte && (IndexDef.IsVarSize || Prefix)) Part[0] = Field[0];
  }
  Offset += IndexDef.IsVarSize ? CalcKeyPartSize(Part, IndexDef, k + 1, NullByte, Level, L.Size) : L.Size;
  if (Level < 6 && NullByte && (IndexDef.IsVarSize || Prefix)) Key[Offset - 1] = Field[C->Size - 1];
  if (Level < 4 && NullByte) Key[Offset - 1] = 0;
  return Offset;
}

// The largest field of a plain integer code with its null byte.
constexpr size_t kIntegerFieldRoom = 16;

}  // namespace

int16_t CalcIndexInfoH(TCvxRelation& Relation, const uint8_t* RecBuffer, const TCvxSortDef& IndexDef, int32_t RecordNo,
                       TCvxLongIndexInfo& IndexInfo) {
  const int16_t Level = Relation.Level();
  IndexInfo.DateiVerweis = RecordNo;
  ClearIndexInfoKey(IndexInfo, IndexDef.Size());
  int32_t Offset = 0;
  for (int k = 0; k < IndexDef.LevelCount; ++k) {
    const TCvxColumnDef* C = Relation.GetColumnDef(IndexDef.Items[k].FieldNo);
    Offset = LayKeyLevel(Level, Relation, IndexDef, k, C, RecBuffer + C->Position, RecBuffer, IndexInfo.Key, Offset);
  }
  return static_cast<int16_t>(Offset);
}

namespace {

// The column of level k when the level lays a whole column of a plain
// integer code, as a record holds it; else nil.
const TCvxColumnDef* WholeIntegerLevelColumn(TCvxRelation& Relation, const TCvxSortDef& IndexDef, int k) {
  if (IndexDef.IsCalculated || k < 0 || k >= IndexDef.LevelCount) return nullptr;
  const TCvxSortLevel& L = IndexDef.Items[k];
  switch (L.ColumnType) {
    case ctByte:
    case ctBoolean:
    case ctInt16:
    case ctLongInt:
    case ctInt64: break;
    default: return nullptr;
  }
  const TCvxColumnDef* C = Relation.GetColumnDef(L.FieldNo);
  if (L.ColumnType != C->ColumnType() || L.Size != C->Size || static_cast<size_t>(C->Size) > kIntegerFieldRoom)
    return nullptr;
  return C;
}

}  // namespace

bool IndexLevelTakesValueOf(TCvxRelation& Relation, const TCvxSortDef& IndexDef, int k,
                            const CvxData::TCvxDataType* Type) {
  return Type && WholeIntegerLevelColumn(Relation, IndexDef, k) && Type->ColumnType() == IndexDef.Items[k].ColumnType;
}

bool IndexLevelStoresValueOf(TCvxRelation& Relation, const TCvxSortDef& IndexDef, int k,
                             const CvxData::TCvxDataType* Type) {
  return (CvxData::IsIntegerType(Type) || CvxData::IsFloatType(Type)) && WholeIntegerLevelColumn(Relation, IndexDef, k);
}

// The value is stored into a blank field of the column by the store a bound
// record takes (StoreFieldValue), or, for an integer of the column's own code
// and width, by the copy that store makes of it (IntegerFieldCopy); then the
// level is laid from that field as from a record's.
int32_t CalcIndexLevelOfStore(TCvxRelation& Relation, const TCvxSortDef& IndexDef, int k,
                              const CvxData::TCvxDataType* Type, const TCvxDataValue& Value,
                              TCvxLongIndexInfo& IndexInfo, int32_t Offset) {
  if (!IndexLevelStoresValueOf(Relation, IndexDef, k, Type)) return -1;
  return LayIndexLevelOfStore(Relation, IndexDef, k, Type, Value, IndexInfo, Offset);
}

int32_t LayIndexLevelOfStore(TCvxRelation& Relation, const TCvxSortDef& IndexDef, int k,
                             const CvxData::TCvxDataType* Type, const TCvxDataValue& Value,
                             TCvxLongIndexInfo& IndexInfo, int32_t Offset) {
  if (Type->IsNull(Value)) return -1;
  const int16_t Level = Relation.Level();
  const TCvxColumnDef* C = Relation.GetColumnDef(IndexDef.Items[k].FieldNo);
  const int16_t Size = static_cast<int16_t>(C->Size);
  uint8_t Field[kIntegerFieldRoom] = {};
  const TCvxIntegerFieldCopy Copy = Type->ColumnType() == C->ColumnType()
                                        ? IntegerFieldCopy(C->ColumnType(), 0, Type, Level, C->HasNullByte(), Size)
                                        : TCvxIntegerFieldCopy();
  if (Copy.Width > 0 && Value.Assigned &&
      static_cast<TCvxColumnType>(Value.ColumnType & ~CVX_REFERENCE_BIT) == Type->ColumnType()) {
    const uint8_t* Bytes = CvxData::TCvxDataType::IsReference(Value) ? static_cast<const uint8_t*>(Value.DataPtr)
                                                                     : Value.Number;
    // A value whose null byte is clear is left to the record.
    if (Copy.SourceNullAt >= 0 && Bytes[Copy.SourceNullAt] == 0) return -1;
    Copy.Apply(Field, Bytes);
  } else if (StoreFieldValue(Field, C->ColumnType(), 0, Type, Value, Level, C->HasNullByte(), Size) < 0) {
    return -1;
  }
  return LayKeyLevel(Level, Relation, IndexDef, k, C, Field, nullptr, IndexInfo.Key, Offset);
}

// A value of the column's own code, stored as any other.
int32_t CalcIndexLevelOfValue(TCvxRelation& Relation, const TCvxSortDef& IndexDef, int k,
                              const CvxData::TCvxDataType* Type, const TCvxDataValue& Value,
                              TCvxLongIndexInfo& IndexInfo, int32_t Offset) {
  if (!IndexLevelTakesValueOf(Relation, IndexDef, k, Type) || !Value.Assigned || Value.ColumnType == ctNull ||
      static_cast<TCvxColumnType>(Value.ColumnType & ~CVX_REFERENCE_BIT) != Type->ColumnType())
    return -1;
  return CalcIndexLevelOfStore(Relation, IndexDef, k, Type, Value, IndexInfo, Offset);
}

bool SameKeyColumns(TCvxRelation& Relation, const uint8_t* RecA, const uint8_t* RecB, const TCvxSortDef& IndexDef) {
  if (IndexDef.IsCalculated) return false;
  for (int k = 0; k < IndexDef.LevelCount; ++k) {
    const TCvxSortLevel& L = IndexDef.Items[k];
    if (L.ColumnType == kLinkRecordNo) return false;
    const TCvxColumnDef* C = Relation.GetColumnDef(L.FieldNo);
    if (std::memcmp(RecA + C->Position, RecB + C->Position, static_cast<size_t>(C->Size)) != 0) return false;
  }
  return true;
}

int16_t CalcRecordIdIndexInfo(int32_t RecordId, int32_t RecordNo, TCvxLongIndexInfo& IndexInfo) {
  IndexInfo.DateiVerweis = RecordNo;
  TkqMemory::WriteInt32(IndexInfo.Key, 0, RecordId);
  return 0;
}

namespace {

// The one level of a calculated key from its text value.
void LayCalculatedValue(const CvxData::TCvxDataType* Type, const TCvxDataValue& Value, const TCvxSortDef& Def,
                        int16_t Level, TCvxLongIndexInfo& IndexInfo) {
  ClearIndexInfoKey(IndexInfo, Def.Size());
  std::vector<uint8_t> Field(static_cast<size_t>(std::max<int16_t>(Type->DataSize(), 1)), 0);
  TTypedValue Ref(Type);
  Type->SetReference(Ref.Value, Field.data());
  Type->Assign(Ref.Value, Value, Type);
  const int32_t Room = Def.Size() - 4;
  std::memcpy(IndexInfo.Key, Field.data(), static_cast<size_t>(std::min<int32_t>(Room, Type->DataSize())));
  if (Room < Type->DataSize() && IsTextType(Type->ColumnType()))
    CapPrefixLength(IndexInfo.Key, Room, Type->ColumnType(), Type->HasNullByte(), Level);
}

}  // namespace

// Column levels are stored into a scratch record and laid into the key by
// CalcIndexInfoH, so that a key from text equals the key of a record holding
// the same values byte for byte.
int16_t StringToIndex(TCvxRelation& Relation, TCvxIndexNo IndexNo, const std::u16string& Str, int32_t RecordNo,
                      char16_t Separator, TCvxLongIndexInfo& IndexInfo) {
  TCvxIndexFile* File = OpenedIndex(Relation, IndexNo, true);
  if (!File) return -kErrInconsistentIndex;
  const TCvxSortDef& Def = *File->IndexDef();
  const int16_t Level = Relation.Level();
  IndexInfo.DateiVerweis = RecordNo;
  std::vector<uint8_t> Scratch(static_cast<size_t>(std::max(Relation.RecordSize(), 1)), 0);
  int Pos = 1;
  try {
    for (int k = 0; k < Def.LevelCount; ++k) {
      const CvxData::TCvxDataType* Type = TextLevelType(Relation, Def, k);
      if (!Type) return Relation.Services()->SetLastError(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
      std::u16string Item;
      const bool HasItem = ExtractListItem(Str, Separator, 0, Item, Pos);
      const bool Maximum = Def.Items[k].Descending ? RecordNo == 1 : RecordNo == 2147483647;
      TTypedValue Value(Type);
      TextLevelValue(Type, HasItem, Item, Maximum, Value.Value);
      if (Def.IsCalculated) {
        LayCalculatedValue(Type, Value.Value, Def, Level, IndexInfo);
        return 0;
      }
      const TCvxColumnDef* C = Relation.GetColumnDef(Def.Items[k].FieldNo);
      const int16_t Stored = StoreFieldValue(Scratch.data(), C->ColumnType(), C->Position, Type, Value.Value, Level,
                                             C->HasNullByte(), C->Size);
      if (Stored < 0) return Stored;
    }
  } catch (const ECvxEngine& E) {
    return Relation.Services()->SetLastError(E);
  }
  CalcIndexInfoH(Relation, Scratch.data(), Def, RecordNo, IndexInfo);
  return 0;
}

void WriteIndexInfo(TCvxRelation& Relation, TCvxIndexNo IndexNo, const TCvxLongIndexInfo& IndexInfo, uint8_t* Buffer) {
  TCvxIndexFile* File = OpenedIndex(Relation, IndexNo, true);
  if (!File || File->IndexDef()->IsCalculated) return;
  const TCvxSortDef& Def = *File->IndexDef();
  const int16_t Level = Relation.Level();
  int32_t Offset = 0;
  for (int k = 0; k < Def.LevelCount; ++k) {
    const TCvxSortLevel& L = Def.Items[k];
    const TCvxColumnDef* C = Relation.GetColumnDef(L.FieldNo);
    std::memcpy(Buffer + C->Position, IndexInfo.Key + Offset, static_cast<size_t>(std::min<int32_t>(L.Size, C->Size)));
    if (L.ColumnType == ctString) {
      std::string S;
      const bool NotNull = Relation.GetAnsiString(Buffer, L.FieldNo, S);
      Relation.SetAnsiString(Buffer, L.FieldNo, S, !NotNull);
    } else if (L.ColumnType == ctWideString) {
      std::u16string S;
      const bool NotNull = Relation.GetWideString(Buffer, L.FieldNo, S);
      Relation.SetWideString(Buffer, L.FieldNo, S, !NotNull);
    }
    Offset += CalcKeyPartSize(IndexInfo.Key + Offset, Def, k + 1, C->HasNullByte(), Level, L.Size);
  }
}

void CompleteIndexInfo(TCvxRelation& Relation, TCvxLongIndexInfo& IndexInfo, TCvxIndexNo IndexNo, int16_t LevelCount,
                       bool Upper) {
  TCvxIndexFile* File = OpenedIndex(Relation, IndexNo, true);
  if (!File || File->IndexDef()->IsCalculated) return;
  const TCvxSortDef& Def = *File->IndexDef();
  uint8_t* Buffer = Relation.RecBuffer();
  WriteIndexInfo(Relation, IndexNo, IndexInfo, Buffer);
  for (int k = std::max<int>(LevelCount, 0); k < Def.LevelCount; ++k) {
    const TCvxColumnDef* C = Relation.GetColumnDef(Def.Items[k].FieldNo);
    TTypedValue Bound(C->DataType);
    if (Def.Items[k].Descending == Upper)
      C->DataType->GetMinimum(Bound.Value);
    else
      C->DataType->GetMaximum(Bound.Value);
    Relation.PutValue(Buffer, Def.Items[k].FieldNo, Bound.Value, C->DataType);
  }
  CalcIndexInfo(Relation, Buffer, Def, IndexInfo.DateiVerweis, IndexInfo);
}

void IndString(TCvxRelation& Relation, const uint8_t* RecBuffer, TCvxIndexNo IndexNo, std::u16string& Str) {
  Str.clear();
  TCvxIndexFile* File = OpenedIndex(Relation, IndexNo, true);
  if (!File) return;
  const TCvxSortDef& Def = *File->IndexDef();
  if (!Def.IsCalculated) {
    for (int k = 0; k < Def.LevelCount; ++k) {
      const TCvxSortLevel& L = Def.Items[k];
      std::u16string Text;
      Relation.GetAsStringW(RecBuffer, L.FieldNo, Text);
      TrimLeftChar(Text, u' ');
      if (L.ColumnType == ctString) {
        const int32_t Room = L.Size - 1 - (Relation.GetHasNullByte(L.FieldNo) ? 1 : 0);
        Text.resize(std::min<size_t>(Text.size(), static_cast<size_t>(std::max(Room, 0))));
      }
      if (k > 0) Str += u", ";
      Str += Text;
    }
    return;
  }
  TCvxLongIndexInfo* Work = File->GetWorkInfo(0);
  if (CalcIndexInfoC(Relation, RecBuffer, Def, 0, *Work) < 0) return;
  const CvxData::TCvxDataType* Type = Def.Calculation()->ResultType();
  TCvxDataValue Ref;
  CvxData::TCvxDataType::InitValue(Ref);
  Type->SetReference(Ref, Work->Key);
  if (Type->IsNull(Ref)) return;
  if (IsTextType(Type->ColumnType()))
    Type->GetWideString(Ref, Str);
  else if (Type->ColumnType() == ctFloat)
    Str = FloatToStrPoint(Type->GetDouble(Ref));
}

// In a variable-size key the level's bytes lie behind the stored lengths of
// the levels before it, not at the sum of their sizes.
bool GetValueFromIndex(TCvxRelation& Relation, TCvxIndexNo IndexNo, const TCvxLongIndexInfo& IndexInfo, int16_t FieldNo,
                       TCvxDataValue& Value) {
  TCvxIndexFile* File = OpenedIndex(Relation, IndexNo, true);
  if (!File) return false;
  const int16_t Level = Relation.Level();
  if (Level <= 3 && Relation.GetHasNullByte(FieldNo)) return false;
  int16_t Pos = 0;
  const int16_t LevelNo = FindIndexField(Relation, FieldNo, IndexNo, Pos);
  if (LevelNo < 1) return false;
  const TCvxSortDef& Def = *File->IndexDef();
  if (Def.IsVarSize) {
    int32_t Offset = 0;
    for (int k = 0; k + 1 < LevelNo; ++k)
      Offset += CalcKeyPartSize(IndexInfo.Key + Offset, Def, k + 1, Relation.GetHasNullByte(Def.Items[k].FieldNo),
                                Level, Def.Items[k].Size);
    Pos = static_cast<int16_t>(Offset);
  }
  const CvxData::TCvxDataType* Type = Relation.GetColumnDef(FieldNo)->DataType;
  TCvxDataValue Ref;
  CvxData::TCvxDataType::InitValue(Ref);
  Type->SetReference(Ref, const_cast<uint8_t*>(IndexInfo.Key + Pos));
  Type->Assign(Value, Ref, Type);
  return true;
}

int16_t FindIndexField(TCvxRelation& Relation, int16_t FieldNo, TCvxIndexNo IndexNo, int16_t& Pos) {
  Pos = -1;
  TCvxIndexFile* File = OpenedIndex(Relation, IndexNo, true);
  if (!File || File->IndexDef()->IsCalculated) return -1;
  const TCvxSortDef& Def = *File->IndexDef();
  int32_t Sum = 0;
  for (int k = 0; k < Def.LevelCount; ++k) {
    const TCvxSortLevel& L = Def.Items[k];
    if (L.FieldNo == FieldNo && L.Size == Relation.GetFieldSize(FieldNo)) {
      Pos = static_cast<int16_t>(Sum);
      return static_cast<int16_t>(k + 1);
    }
    Sum += L.Size;
  }
  return -1;
}

int16_t CalcRangeInfo(TCvxRelation& Relation, TCvxAccessType AccessType, TCvxIndexNo IndexNo,
                      const std::u16string& IndStr, TCvxLongIndexInfo& IndexInfo, char16_t Separator, bool First) {
  if (AccessType == tatIndex)
    return StringToIndex(Relation, IndexNo, IndStr, First ? 1 : 2147483647, Separator, IndexInfo);
  int64_t RecordNo = 0;
  if (!TryStrToBigInt(IndStr, RecordNo) || RecordNo < INT32_MIN || RecordNo > INT32_MAX) return -kErrNotAnInteger;
  IndexInfo.DateiVerweis = static_cast<int32_t>(RecordNo);
  return 0;
}

// ---------------------------------------------------------------------------
// Comparison

int16_t CompareFields(TCvxRelation& Relation, const void* Value1, const void* Value2, int16_t DataType,
                      int16_t DataSize1, int16_t DataSize2, int16_t FieldSize, bool HasNullByte, uint32_t LocaleId,
                      TStrCmpOptions Options) {
  const int Result =
      CompareStored(Relation.Level(), static_cast<const uint8_t*>(Value1), static_cast<const uint8_t*>(Value2),
                    DataType, DataSize1, DataSize2, FieldSize, HasNullByte, LocaleId, Options);
  return static_cast<int16_t>(std::clamp(Result, -32768, 32767));
}

namespace {

// Equal keys go by their record numbers.
bool LessByResult(int Result, const void* X, const void* Y, bool& Unique) {
  if (Result != 0) return Result < 0;
  Unique = false;
  return TkqMemory::ReadInt32(X, 0) < TkqMemory::ReadInt32(Y, 0);
}

// CompareFixedLevel's answer for a level of a 32-bit number that has no null
// byte or one read in place (table level 6 on), without its type and level
// choices.
[[gnu::always_inline]] inline int CompareInt32Level(const uint8_t* V1, const uint8_t* V2, bool NullByte) {
  if (NullByte && (V1[0] == 0 || V2[0] == 0)) return V1[0] - V2[0];
  return Sign(TkqMemory::ReadInt32(V1, NullByte ? 1 : 0), TkqMemory::ReadInt32(V2, NullByte ? 1 : 0));
}

bool IsInt32Type(TCvxColumnType Type) {
  return Type == ctDate || Type == ctRecordId || Type == ctLink || Type == ctLongInt || Type == kLinkRecordNo;
}

// Out of line, so that the key of one number level, the usual index of a
// number that a search compares with many keys, has none of the walk's state.
[[gnu::noinline]] bool WalkedKeyLess(TCvxRelation& Relation, const void* X, const void* Y, const TCvxSortDef& Z,
                                     TStrCmpOptions Options, bool& Unique, TKeyCollations* Collations) {
  int Equal = 0;
  return LessByResult(CompareKeys(Relation, KeyBytes(X), KeyBytes(Y), Z, Options, true, Equal, Collations), X, Y,
                      Unique);
}

// What WalkedKeyLess answers for a key of one ANSI text level, the usual
// index of a text column, which a search compares with many keys: the parts'
// null and length bytes read in place and the text compared as CompareStored
// compares it, without the walk's state.
[[gnu::noinline]] bool AnsiKeyLess(TCvxRelation& Relation, const void* X, const void* Y, const TCvxSortDef& Z,
                                   TStrCmpOptions Options, bool& Unique, TKeyCollations& Collations) {
  const TCvxSortLevel& L = Z.Items[0];
  const TCvxColumnDef* C = Relation.GetColumnDef(L.FieldNo);
  const int16_t Level = Relation.Level();
  const bool NullByte = C->HasNullByte();
  const uint8_t* K1 = KeyBytes(X);
  const uint8_t* K2 = KeyBytes(Y);
  // From table level 6 on a nullable level of up to 256 bytes stores its null
  // byte and one length byte: CalcKeyPartSize's answer for it, read in place.
  const bool Usual = Level >= 6 && NullByte && Z.IsVarSize && L.Size <= 256;
  const int32_t Cap = std::max<int32_t>(L.Size, 1);
  auto PartSize = [&](const uint8_t* K) {
    if (!Usual) return CalcKeyPartSize(K, Z, 1, NullByte, Level, L.Size);
    return K[0] == 0 ? 1 : std::min<int32_t>(K[1] + 2, Cap);
  };
  const int32_t Size1 = PartSize(K1);
  const int32_t Size2 = PartSize(K2);
  int Result = 0;
  if (Size1 != Size2 || Size1 < 0 || std::memcmp(K1, K2, static_cast<size_t>(Size1)) != 0) {
    const TKeyCollations::TLevel& Kept = Collations.Of(0, *C);
    const TStrCmpOptions LevelOptions = Joined(Kept.Options, Options);
    if (Level >= 6 && NullByte)
      Result = K1[0] == 0 || K2[0] == 0 ? K1[0] - K2[0]
                                        : CompareAnsiValues(K1 + 1, K2 + 1, Size1 - 1, Size2 - 1, L.Size - 1 > 256,
                                                            Kept.LocaleId, LevelOptions);
    else
      Result = CompareStored(Level, K1, K2, ctString, Size1, Size2, L.Size, NullByte, Kept.LocaleId, LevelOptions);
  }
  return LessByResult(L.Descending ? -Result : Result, X, Y, Unique);
}

// A key of one level that is not text, the usual index of a number; inline
// in the index file's order, which a search calls for every item it passes.
[[gnu::always_inline]] inline bool FixedKeyLess(TCvxRelation& Relation, const void* X, const void* Y, const TCvxSortDef& Z,
                                    bool& Unique) {
  const TCvxSortLevel& L = Z.Items[0];
  const bool NullByte = Relation.GetColumnDef(L.FieldNo)->HasNullByte();
  // Only a level with its null byte reads the table level.
  const int Result = CompareFixedLevel(NullByte ? Relation.Level() : int16_t{0}, KeyBytes(X), KeyBytes(Y),
                                       L.ColumnType, L.Size, NullByte);
  return LessByResult(L.Descending ? -Result : Result, X, Y, Unique);
}

// Chooses the comparison; inline, so that a search's call goes straight to it.
[[gnu::always_inline]] inline bool KeyLess(TCvxRelation& Relation, const void* X, const void* Y, const TCvxSortDef& Z,
                                           TStrCmpOptions Options, bool& Unique, TKeyCollations* Collations) {
  if (Z.IsCalculated || Z.LevelCount != 1) return WalkedKeyLess(Relation, X, Y, Z, Options, Unique, Collations);
  if (IsTextType(Z.Items[0].ColumnType)) {
    if (Collations && Z.Items[0].ColumnType == ctString)
      return AnsiKeyLess(Relation, X, Y, Z, Options, Unique, *Collations);
    return WalkedKeyLess(Relation, X, Y, Z, Options, Unique, Collations);
  }
  return FixedKeyLess(Relation, X, Y, Z, Unique);
}

}  // namespace

bool IndexLess(TCvxRelation& Relation, const void* X, const void* Y, const TCvxSortDef& Z, TStrCmpOptions Options,
               bool& Unique) {
  return KeyLess(Relation, X, Y, Z, Options, Unique, nullptr);
}

namespace {

// The one level of Def where its key is a single column level whose null byte,
// if it has one, is read in place (table level 6 on: FixedKeyLess reads the
// column's null byte and, with one, the level); nil for a calculated key,
// several levels or a null byte read elsewhere. NullByte: whether it has one.
const TCvxSortLevel* InPlaceSingleLevel(TCvxRelation& Relation, const TCvxSortDef& Def, bool& NullByte) {
  if (Def.IsCalculated || Def.LevelCount != 1) return nullptr;
  const TCvxSortLevel& L = Def.Items[0];
  NullByte = Relation.GetColumnDef(L.FieldNo)->HasNullByte();
  return NullByte && Relation.Level() < 6 ? nullptr : &L;
}

}  // namespace

bool TCvxNumberKeyLess::Prepare(TCvxRelation& Relation, const TCvxSortDef& Def) {
  FDef = nullptr;
  const TCvxSortLevel* L = InPlaceSingleLevel(Relation, Def, FNullByte);
  if (!L || !IsInt32Type(L->ColumnType)) return false;
  FLevel = *L;
  FDef = &Def;
  return true;
}

int TCvxNumberKeyLess::CompareValues(const void* X, const void* Y) const {
  const int Result = CompareInt32Level(KeyBytes(X), KeyBytes(Y), FNullByte);
  return FLevel.Descending ? -Result : Result;
}

bool TCvxNumberKeyLess::Less(const void* X, const void* Y, bool& Unique) const {
  return LessByResult(CompareValues(X, Y), X, Y, Unique);
}

int32_t FindSortKeyDiff(TCvxRelation& Relation, const void* Value1, const void* Value2, const TCvxSortDef& SortDef) {
  int Equal = 0;
  CompareKeys(Relation, KeyBytes(Value1), KeyBytes(Value2), SortDef, TStrCmpOptions(), true, Equal);
  return Equal;
}

bool IsSameIndexKey(TCvxRelation& Relation, const void* Value1, const void* Value2, const TCvxSortDef& IndexDef) {
  return FindSortKeyDiff(Relation, Value1, Value2, IndexDef) >= IndexDef.LevelCount;
}

bool IsSameIndexInfo(TCvxRelation& Relation, const void* Value1, const void* Value2, const TCvxSortDef& IndexDef) {
  return IsSameIndexKey(Relation, Value1, Value2, IndexDef) && TkqMemory::ReadInt32(Value2, 0) != 0;
}

namespace {

// The bytes from the start of the key that the comparison of a key of one
// integer level reads (its null byte and number), or 0 where the key is of
// another kind or its comparison reads elsewhere. Keys alike in those bytes
// compare as equal (the comparison of a number with itself), so their record
// numbers alone order them.
int32_t NumberKeyBytesRead(TCvxRelation& Relation, const TCvxSortDef& Def) {
  bool NullByte = false;
  const TCvxSortLevel* L = InPlaceSingleLevel(Relation, Def, NullByte);
  if (!L) return 0;
  int32_t Width = 0;
  switch (L->ColumnType) {
    case ctDate:
    case ctRecordId:
    case ctLink:
    case ctLongInt: Width = 4; break;
    case ctInt16: Width = 2; break;
    case ctInt64: Width = 8; break;
    default: return 0;
  }
  const int32_t Read = Width + (NullByte ? 1 : 0);
  return L->Size >= Read ? Read : 0;
}

}  // namespace

int16_t TestFilterRange(TCvxRelation& Relation, TCvxIndexNo IndexNo, const TCvxLongIndexInfo* RangeLowerIndexInfo,
                        const TCvxLongIndexInfo* RangeUpperIndexInfo, const TCvxLongIndexInfo& TestIndexInfo,
                        TStrCmpOptions Options) {
  TCvxIndexFile* File = OpenedIndex(Relation, IndexNo, true);
  if (!File) return 0;
  const TCvxSortDef& Def = *File->IndexDef();
  bool Unique = true;
  // A point range's key found by its search holds the bounds' own number:
  // the comparisons' answers are those of the record numbers.
  if (RangeLowerIndexInfo && RangeUpperIndexInfo) {
    const int32_t Read = NumberKeyBytesRead(Relation, Def);
    const uint8_t* Key = KeyBytes(&TestIndexInfo);
    if (Read > 0 && std::memcmp(Key, KeyBytes(RangeUpperIndexInfo), static_cast<size_t>(Read)) == 0 &&
        std::memcmp(Key, KeyBytes(RangeLowerIndexInfo), static_cast<size_t>(Read)) == 0)
      return LessByResult(0, RangeUpperIndexInfo, &TestIndexInfo, Unique) ||
                     LessByResult(0, &TestIndexInfo, RangeLowerIndexInfo, Unique)
                 ? 1
                 : 0;
  }
  if (RangeUpperIndexInfo && IndexLess(Relation, RangeUpperIndexInfo, &TestIndexInfo, Def, Options, Unique)) return 1;
  if (RangeLowerIndexInfo && IndexLess(Relation, &TestIndexInfo, RangeLowerIndexInfo, Def, Options, Unique)) return 1;
  return 0;
}

// A calculated key has no field of its own, so it never counts as null.
bool IsSortInfoNull(TCvxRelation& Relation, const uint8_t* RecordPtr, const TCvxSortDef& SortDef) {
  if (SortDef.IsCalculated) return false;
  const int16_t Level = Relation.Level();
  for (int k = 0; k < SortDef.LevelCount; ++k) {
    const TCvxColumnDef* C = Relation.GetColumnDef(SortDef.Items[k].FieldNo);
    if (!IsFieldNull(RecordPtr, C->ColumnType(), C->Position, C->Size, C->HasNullByte(), Level)) return false;
  }
  return true;
}

bool RecordFieldsEqual(TCvxRelation& Relation, const uint8_t* RecordPtr1, const uint8_t* RecordPtr2) {
  const int16_t Level = Relation.Level();
  for (int32_t No = 1; No <= Relation.ColumnCount(); ++No) {
    const TCvxColumnDef* C = Relation.GetColumnDef(No);
    if (CompareStored(Level, RecordPtr1 + C->Position, RecordPtr2 + C->Position, C->ColumnType(), C->Size, C->Size,
                      C->Size, C->HasNullByte(), C->LocaleId(), TStrCmpOptions()) != 0)
      return false;
  }
  return true;
}

int16_t DataFileOnCompareKeys(const void* Key1, int16_t Offset1, const void* Key2, int16_t Offset2,
                              const void* /*CompareInfo*/) {
  return static_cast<int16_t>(Sign(TkqMemory::ReadInt32(Key1, Offset1), TkqMemory::ReadInt32(Key2, Offset2)));
}

int16_t CompareFTKeys(const void* Key1, int16_t Offset1, const void* Key2, int16_t Offset2,
                      const void* /*CompareInfo*/) {
  const std::u16string Text1 = TkqMemory::ReadWPWideString(Key1, Offset1);
  const std::u16string Text2 = TkqMemory::ReadWPWideString(Key2, Offset2);
  int Result = 0;
  if (!SysLocaleCompare(SYS_LOCALE_INVARIANT, true, false, Text1, Text2, Result)) Result = Text1.compare(Text2);
  if (Result != 0) return static_cast<int16_t>(Result < 0 ? -1 : 1);
  const int32_t After1 = Offset1 + 2 + 2 * static_cast<int32_t>(Text1.size());
  const int32_t After2 = Offset2 + 2 + 2 * static_cast<int32_t>(Text2.size());
  return static_cast<int16_t>(Sign(TkqMemory::ReadInt32(Key1, After1), TkqMemory::ReadInt32(Key2, After2)));
}

TCompareFunction SortKeyOrder(TCvxRelation& Relation) {
  auto Collations = std::make_shared<TKeyCollations>();
  return [&Relation, Collations](const void* X, const void* Y, void* Z, uint16_t Options, bool& Unique) {
    return KeyLess(Relation, X, Y, *static_cast<const TCvxSortDef*>(Z),
                   TStrCmpOptions::FromBits(static_cast<uint8_t>(Options)), Unique, Collations.get());
  };
}

namespace {

// What an index file's order reads besides the two keys, and what
// PrepareIndexFileKeyLess took for FixedLevelLess.
struct TIndexKeyOrder {
  TCvxRelation* Relation;
  TKeyCollations Collations;
  int16_t Level = 0;
  TCvxColumnType Type = 0;
  int32_t Size = 0;
  bool NullByte = false;
  bool Descending = false;
  // For AnsiLevelLess: the level's collation and string options.
  uint32_t LocaleId = 0;
  TStrCmpOptions TextOptions;
  // The shape of the items the last preparation's comparison compares, for
  // a tree that compares such items itself.
  TCvxItemShape Shape;
};

// Bound, so that the file's tree calls it without the std::function's call.
bool IndexFileKeyLess(void* State, const void* X, const void* Y, const void* Z, uint16_t Options, bool& Equal) {
  TIndexKeyOrder& Order = *static_cast<TIndexKeyOrder*>(State);
  return KeyLess(*Order.Relation, X, Y, *TCvxIndexFile::CompareParamIndexDef(Z),
                 TStrCmpOptions::FromBits(static_cast<uint8_t>(Options)), Equal, &Order.Collations);
}

// FixedKeyLess with the level's facts as PrepareIndexFileKeyLess took them.
bool FixedLevelLess(void* State, const void* X, const void* Y, const void* /*Z*/, uint16_t /*Options*/,
                    bool& Equal) {
  const TIndexKeyOrder& Order = *static_cast<const TIndexKeyOrder*>(State);
  const int Result = CompareFixedLevel(Order.Level, KeyBytes(X), KeyBytes(Y), Order.Type, Order.Size, Order.NullByte);
  return LessByResult(Order.Descending ? -Result : Result, X, Y, Equal);
}

// FixedLevelLess for a level of a 32-bit number (the usual integer key) that
// has no null byte or one read in place (table level 6 on): CompareFixedLevel's
// answer without its type and level choices. It is the comparison of items of
// the Int32 shape, which a tree told that shape makes in line.
template <bool NullByte>
bool Int32LevelLess(void* State, const void* X, const void* Y, const void* /*Z*/, uint16_t /*Options*/,
                    bool& Equal) {
  return CvxInt32ItemLess<NullByte>(X, Y, static_cast<const TIndexKeyOrder*>(State)->Descending, Equal);
}

// AnsiKeyLess for the usual shape, a nullable ANSI level of up to 256 bytes
// in a variable-size key from table level 6 on, with the level's size,
// collation and string options as PrepareIndexFileKeyLess took them.
bool AnsiLevelLess(void* State, const void* X, const void* Y, const void* /*Z*/, uint16_t Options, bool& Equal) {
  const TIndexKeyOrder& Order = *static_cast<const TIndexKeyOrder*>(State);
  const uint8_t* K1 = KeyBytes(X);
  const uint8_t* K2 = KeyBytes(Y);
  const int32_t Cap = std::max<int32_t>(Order.Size, 1);
  const int32_t Size1 = K1[0] == 0 ? 1 : std::min<int32_t>(K1[1] + 2, Cap);
  const int32_t Size2 = K2[0] == 0 ? 1 : std::min<int32_t>(K2[1] + 2, Cap);
  int Result = 0;
  if (Size1 != Size2 || std::memcmp(K1, K2, static_cast<size_t>(Size1)) != 0)
    Result = K1[0] == 0 || K2[0] == 0
                 ? K1[0] - K2[0]
                 : CompareAnsiValues(K1 + 1, K2 + 1, Size1 - 1, Size2 - 1, Order.Size - 1 > 256, Order.LocaleId,
                                     Joined(Order.TextOptions, TStrCmpOptions::FromBits(static_cast<uint8_t>(Options))));
  return LessByResult(Order.Descending ? -Result : Result, X, Y, Equal);
}

// For a run of comparisons that reads nothing else: a key of one level that
// is not text takes its column's null byte, the table level and the level's
// shape once, as FixedKeyLess takes them each time, and one ANSI level of the
// usual shape its size and collation, as AnsiKeyLess takes them each time;
// others compare as always.
TCvxBoundLess::TFn PrepareIndexFileKeyLess(void* State, const void* Z) {
  TIndexKeyOrder& Order = *static_cast<TIndexKeyOrder*>(State);
  Order.Shape = TCvxItemShape{};
  const TCvxSortDef& Def = *TCvxIndexFile::CompareParamIndexDef(Z);
  if (Def.IsCalculated || Def.LevelCount != 1) return &IndexFileKeyLess;
  const TCvxSortLevel& L = Def.Items[0];
  const TCvxColumnDef& C = *Order.Relation->GetColumnDef(L.FieldNo);
  if (L.ColumnType == ctString && Order.Relation->Level() >= 6 && C.HasNullByte() && Def.IsVarSize && L.Size <= 256) {
    const TKeyCollations::TLevel& Kept = Order.Collations.Of(0, C);
    Order.LocaleId = Kept.LocaleId;
    Order.TextOptions = Kept.Options;
    Order.Size = L.Size;
    Order.Descending = L.Descending;
    return &AnsiLevelLess;
  }
  if (IsTextType(L.ColumnType)) return &IndexFileKeyLess;
  Order.NullByte = C.HasNullByte();
  Order.Level = Order.NullByte ? Order.Relation->Level() : int16_t{0};
  Order.Type = L.ColumnType;
  Order.Size = L.Size;
  Order.Descending = L.Descending;
  if (IsInt32Type(L.ColumnType) && (!Order.NullByte || Order.Level >= 6)) {
    Order.Shape = TCvxItemShape{TCvxItemShape::Int32, Order.NullByte, Order.Descending};
    return Order.NullByte ? &Int32LevelLess<true> : &Int32LevelLess<false>;
  }
  return &FixedLevelLess;
}

}  // namespace

TVglFun IndexFileKeyOrder(TCvxRelation& Relation) {
  auto Order = std::make_shared<TIndexKeyOrder>();
  Order->Relation = &Relation;
  const TCvxItemShape* Shape = &Order->Shape;
  return TCvxBoundLess{&IndexFileKeyLess, &PrepareIndexFileKeyLess, std::move(Order), Shape};
}

// ---------------------------------------------------------------------------
// Lookups

namespace {

template <typename Walk>
int16_t WalkIndex(TCvxRelation& R, TCvxIndexNo IndexNo, Walk&& Step) {
  const TStepReadLock Lock(R);
  if (!Lock.Held()) return Lock.Result();
  TCvxIndexFile* File = OpenedIndex(R, IndexNo, false);
  return File ? Step(*File) : R.Services()->SetLastError(kErrIndexCorrupt, TkqFormatArgs{IndexName(R, IndexNo)});
}

}  // namespace

int16_t TCvxRelation::FindFirstIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value) {
  return WalkIndex(*this, IndexNo, [&](TCvxIndexFile& File) { return File.Erster_Index(&Value); });
}

int32_t TCvxRelation::SkipEqualIndexKeys(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value) {
  int32_t Skipped = 0;
  WalkIndex(*this, IndexNo, [&](TCvxIndexFile& File) {
    Skipped = File.SkipEqualKeys(&Value);
    return int16_t{0};
  });
  return Skipped;
}

int16_t TCvxRelation::FindLastIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value) {
  return WalkIndex(*this, IndexNo, [&](TCvxIndexFile& File) { return File.Letzter_Index(&Value); });
}

int16_t TCvxRelation::FindNextIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value) {
  return WalkIndex(*this, IndexNo, [&](TCvxIndexFile& File) { return File.Naechster_Index(&Value); });
}

int16_t TCvxRelation::FindPrevIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value) {
  return WalkIndex(*this, IndexNo, [&](TCvxIndexFile& File) { return File.Vorheriger_Index(&Value); });
}

int16_t TCvxRelation::FindSortInfo(TCvxSortNo AccessId, const TCvxLongIndexInfo& SearchInfo,
                                   TCvxLongIndexInfo& FoundInfo) {
  if (AccessId >= 100)
    return FServices->SetLastError(kErrNoSuitableIndex, TkqFormatArgs{kqFormat(u"Index#%d", {AccessId})});
  const TCvxIndexNo IndexNo = static_cast<TCvxIndexNo>(AccessId);
  CheckIndexOpen(*this, IndexNo);
  TCvxIndexFile* File = GetIndexFile(IndexNo);
  const TCvxSortDef& Def = *File->IndexDef();
  CopyIndexInfo(FoundInfo, SearchInfo, Def.Size());
  if (File->Suche_Index(&FoundInfo) != 0) return 0;
  return IsSameIndexInfo(*this, &SearchInfo, &FoundInfo, Def) ? 3 : 1;
}

int32_t LocateRecord(TCvxRelation& Relation, const uint8_t* RecBuffer, TCvxIndexNo IndexNo) {
  TCvxLongIndexInfo* Search = Relation.GetIndexWorkInfo(IndexNo, 0);
  TCvxLongIndexInfo* Found = Relation.GetIndexWorkInfo(IndexNo, 1);
  TCvxIndexFile* File = Relation.GetIndexFile(IndexNo);
  const TCvxSortDef& Def = *File->IndexDef();
  const int16_t Built = CalcIndexInfo(Relation, RecBuffer, Def, 0, *Search);
  if (Built < 0) return Built;
  CopyIndexInfo(*Found, *Search, Def.Size());
  const int16_t Searched = File->Suche_Index(Found);
  if (Searched < 0) return Searched;
  if (Searched != 0) return 0;
  return IsSameIndexInfo(Relation, Search, Found, Def) ? Found->DateiVerweis : 0;
}

// The record-id index is the one searched, so it is the one whose presence counts.
int32_t FindRecordId(TCvxRelation& Relation, int32_t RecordId) {
  if (RecordId < 1 || Relation.InrIndexNo() < 0) return 0;
  TCvxIndexFile* File = OpenedIndex(Relation, Relation.InrIndexNo(), true);
  if (!File) return 0;
  std::vector<uint8_t> Key = KeyBuffer(*File->IndexDef());
  CalcRecordIdIndexInfo(RecordId, 0, AsInfo(Key));
  if (File->Suche_Index(Key.data()) != 0) return 0;
  return TkqMemory::ReadInt32(Key.data(), 4) == RecordId ? TkqMemory::ReadInt32(Key.data(), 0) : 0;
}

int32_t FindIdInfo(TCvxRelation& Relation, const std::u16string& IdInfo, int16_t& MatchKind) {
  MatchKind = 0;
  TCvxServices& Services = *Relation.Services();
  const TCvxIndexNo IdIndexNo = Relation.IdIndexNo();
  if (IdIndexNo < 0) return Services.SetLastError(kErrNoRecordIdColumn, TkqFormatArgs{Relation.StdName()});
  TCvxIndexFile* File = OpenedIndex(Relation, IdIndexNo, true);
  if (!File) return Services.SetLastError(kErrRecordNotFound, TkqFormatArgs{});
  const TCvxSortDef& Def = *File->IndexDef();
  std::vector<uint8_t> Search = KeyBuffer(Def);
  if (StringToIndex(Relation, IdIndexNo, IdInfo, 1, u',', AsInfo(Search)) < 0)
    return Services.SetLastError(kErrRecordNotFound, TkqFormatArgs{});
  std::vector<uint8_t> Found = Search;
  if (File->Suche_Index(Found.data()) != 0) return 0;
  MatchKind = IsSameIndexKey(Relation, Search.data(), Found.data(), Def) ? 2 : 1;
  const int16_t Read = Relation.ReadRecord(TkqMemory::ReadInt32(Found.data(), 0), Relation.RecBuffer());
  if (Read > 0) return Services.SetLastError(Read, TkqFormatArgs{Relation.Name()});
  if (Read < 0) return Read;
  int32_t RecordId = 0;
  Relation.GetRecordId(Relation.RecBuffer(), RecordId);
  return RecordId;
}

TCvxIndexNo GetSysIndexNo(TCvxRelation& Relation, int32_t IndexType) {
  switch (IndexType) {
    case -3:
      return Relation.PrimIndexNo();
    case -2:
      return Relation.IdIndexNo();
    case -1:
      return Relation.InrIndexNo();
    default:
      if (IndexType < 1) return -1;
      return static_cast<TCvxIndexNo>(std::max({Relation.PrimIndexNo(), Relation.IdIndexNo(), Relation.InrIndexNo()}) +
                                      IndexType);
  }
}
