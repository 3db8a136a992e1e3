/*
 * Describes the structure of a table in memory: its columns, sort orders (indexes), check
 * conditions, candidate keys and types. Column objects are made by CreateColumnDef, which picks
 * the class from the data type, and are then owned by a TCvxColumnDefs list that lays them end to
 * end in the record. Sort definitions are compared with each other, printed as text, and packed
 * into or read from a fixed-size vector of five-byte entries. Stream forms of columns name their
 * data type by an id from one process-wide, locked table, so such a stream can be read only in the
 * process that wrote it. The id has to be read and resolved first, because LoadFromStream starts
 * after it.
 */
#include "CvxDefinitions.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "CvxCollation.h"
#include "CvxDataDateTime.h"
#include "kqMemory.h"
#include "kqStrUtils.h"
#include "platform/text/CodePage.h"
#include "platform/rtl/Unicode.h"

using CvxData::TCvxDataType;

// ---------------------------------------------------------------------------
// Column definitions

namespace {

constexpr int16_t kTypeNotKnown = 144;
constexpr int16_t kStringLengthOutOfRange = 189;

// Values of these types take four bytes in the record whatever their length, and their columns are
// created without a null byte.
bool IsBlobLike(TCvxColumnType Type) { return Type == ctMemo || Type == ctBlob || Type == ctWideMemo; }

int32_t ReadStreamInt32(TStream& S) {
  uint8_t Bytes[4];
  S.ReadBuffer(Bytes, 4);
  return TkqMemory::ReadInt32(Bytes, 0);
}

int16_t ReadStreamInt16(TStream& S) { return static_cast<int16_t>(ReadStreamUInt16(S)); }

// The in-process identities of the data types written in stream forms.
struct TDataTypeIds {
  // Guards Types. Readers need it too, since an append by another thread may move the vector's
  // storage.
  std::mutex Lock;
  // A type's id is its index plus 1. Entries are not removed or reordered, as that would change
  // the meaning of ids already written.
  std::vector<const TCvxDataType*> Types;
};

TDataTypeIds& DataTypeIds() {
  // Never destroyed: the sessions still open at exit are closed by a static
  // destructor that may run after this object's would, and use it.
  static TDataTypeIds& Ids = *new TDataTypeIds;
  return Ids;
}

}  // namespace

// Finds the type by address and registers it on first use. The first new type gets 1, the second
// 2, and asking again for the first gives 1 again. The search and the append share one lock, so
// two threads cannot register the same type twice.
int32_t DataTypeStreamId(const TCvxDataType* DataType) {
  TDataTypeIds& Ids = DataTypeIds();
  std::lock_guard<std::mutex> Guard(Ids.Lock);
  const auto It = std::find(Ids.Types.begin(), Ids.Types.end(), DataType);
  if (It != Ids.Types.end()) return static_cast<int32_t>(It - Ids.Types.begin()) + 1;
  Ids.Types.push_back(DataType);
  return static_cast<int32_t>(Ids.Types.size());
}

// Answers nullptr for 0, negative ids and ids not yet given out, so a damaged stream does not
// index outside the table.
const TCvxDataType* DataTypeOfStreamId(int32_t Id) {
  TDataTypeIds& Ids = DataTypeIds();
  std::lock_guard<std::mutex> Guard(Ids.Lock);
  return Id >= 1 && Id <= static_cast<int32_t>(Ids.Types.size()) ? Ids.Types[Id - 1] : nullptr;
}

// Size starts as the plain size of the data type. The text and time constructors run afterwards
// and overwrite it with their own, which counts the null byte.
TCvxColumnDef::TCvxColumnDef(const std::u16string& AName, const TCvxDataType* ADataType, uint32_t AOptions)
    : Name(AName), DataType(ADataType), Size(BaseSize(ADataType)), Options(AOptions) {}

// The data type is shared with the source, but the calculation is cloned because each column owns
// its own.
TCvxColumnDef::TCvxColumnDef(const TCvxColumnDef& Source)
    : Name(Source.Name),
      DataType(Source.DataType),
      Size(Source.Size),
      Options(Source.Options),
      Position(Source.Position),
      BaseRltnIdx(Source.BaseRltnIdx),
      BaseFieldNo(Source.BaseFieldNo),
      FCalculation(Source.FCalculation ? Source.FCalculation->Clone() : nullptr) {}

// Each derived column class has its own version, so that a copy made through a base pointer keeps
// the derived class and its extra fields.
std::unique_ptr<TCvxColumnDef> TCvxColumnDef::Clone() const {
  return std::unique_ptr<TCvxColumnDef>(new TCvxColumnDef(*this));
}

int16_t TCvxColumnDef::BaseSize(const TCvxDataType* DataType) {
  return IsBlobLike(DataType->ColumnType()) ? 4 : DataType->DataSize();
}

// Null for a column whose data type is not a string type. The collation getters below rely on this
// and then answer an empty name, locale 0 or default options.
const TCvxStringType* TCvxColumnDef::StringType() const { return dynamic_cast<const TCvxStringType*>(DataType); }

std::u16string TCvxColumnDef::CalculationSource() const {
  return FCalculation ? FCalculation->Source() : std::u16string();
}

// A calculation that is not stored serves only to give initial values, even if
// CVX_COL_CALC_ON_APPEND is set. A stored one runs on appending with that option and on updating
// without it.
TCvxCalculationPurposes TCvxColumnDef::CalculationPurposes() const {
  if (!FCalculation) return 0;
  if (!(Options & CVX_COL_CALC_ON_STORE)) return clpInitialization;
  return (Options & CVX_COL_CALC_ON_APPEND) ? clpAppending : clpUpdating;
}

std::u16string TCvxColumnDef::Collation() const {
  const TCvxStringType* T = StringType();
  return T ? T->CollationName() : std::u16string();
}

uint32_t TCvxColumnDef::LocaleId() const {
  const TCvxStringType* T = StringType();
  return T ? T->LocaleId() : 0;
}

TStrCmpOptions TCvxColumnDef::StrCmpOptions() const {
  const TCvxStringType* T = StringType();
  return T ? T->StrCmpOptions() : TStrCmpOptions();
}

// The data type is exchanged first, because the size and the need for a null byte are read from
// the new one. Both null flags are cleared before either is set, so nothing remains from the
// earlier state. A change of Size does not move the later columns of a list; that takes
// CalcPositions.
void TCvxColumnDef::SetNullable(bool Value, int16_t /*TableLevel*/) {
  DataType = DataType->GetNullableType(Value);
  Size = BaseSize(DataType);
  Options &= ~(CVX_COL_NULL_BYTE | CVX_COL_NULLABLE);
  if (!Value) return;
  Options |= CVX_COL_NULLABLE;
  if (!IsBlobLike(DataType->ColumnType()) && DataType->HasNullByte()) Options |= CVX_COL_NULL_BYTE;
}

// Exchanges the data type for its counterpart at the given level. Only the flag is changed for
// dates; Size is left as it was.
void TCvxColumnDef::SetTableLevel(int16_t Level) {
  DataType = DataType->GetLevelType(Level);
  const TCvxColumnType Type = DataType->ColumnType();
  // Dates mark null by zero there.
  if (Level > 5 && (Type == ctDate || Type == ctDateTime)) Options &= ~CVX_COL_NULL_BYTE;
}

// Record ids are refused at any level. From level 4 on all other types may be null; below it the
// character and string types may not, while memos may.
bool TCvxColumnDef::MayBeNullable(TCvxColumnType ColumnType, int16_t TableLevel) {
  if (ColumnType == ctRecordId) return false;
  if (TableLevel >= 4) return true;
  return ColumnType != ctChar && ColumnType != ctString && ColumnType != ctWideString;
}

// Writes the type id, name, options and size in that order. Position and the calculation are not
// part of the stream form.
void TCvxColumnDef::SaveToStream(TStream& S) const {
  WriteStreamInt32(S, DataTypeStreamId(DataType));
  WriteStreamStr(S, Name);
  WriteStreamInt32(S, static_cast<int32_t>(Options));
  WriteStreamInt16(S, Size);
}

// Starts at the name: the caller has already read the type id, needed to find the data type and
// create the right class. The order must match SaveToStream.
void TCvxColumnDef::LoadFromStream(TStream& S) {
  Name = ReadStreamStr(S);
  Options = static_cast<uint32_t>(ReadStreamInt32(S));
  Size = ReadStreamInt16(S);
}

// Starts by asking for a null byte and withdraws it for blob-like types and for types that have
// none. The result is nullptr when the type has no column class.
std::unique_ptr<TCvxColumnDef> TCvxColumnDef::CreateColumnDef(const std::u16string& Name, const TCvxDataType* DataType,
                                                              uint16_t Options) {
  uint32_t Opts = Options | CVX_COL_NULL_BYTE;
  // A column of the null type is stored as a nullable byte of the same level. This comes before
  // Type is read, so that the flags and the switch see the replacement.
  if (DataType->ColumnType() == ctNull) DataType = TCvxDataType::GetDataType(ctByte, true, DataType->Level());
  const TCvxColumnType Type = DataType->ColumnType();
  if (IsBlobLike(Type) || !DataType->HasNullByte()) Opts &= ~CVX_COL_NULL_BYTE;
  switch (Type) {
    case ctChar:
    case ctString:
    case ctMemo:
    case ctWideString:
    case ctWideMemo:
      return std::make_unique<TCvxTextColumnDef>(Name, DataType, Opts);
    case ctFloat:
      return std::make_unique<TCvxNumberColumnDef>(Name, DataType, Opts);
    case ctEnum:
      return std::make_unique<TCvxEnumColumnDef>(Name, DataType, Opts);
    case ctLink:
    case ctRelation:
      return std::make_unique<TCvxAdlColumnDef>(Name, DataType, Opts);
    case ctTime:
      return std::make_unique<TCvxTimeColumnDef>(Name, DataType, Opts);
    case ctRecordId:
      return std::make_unique<TCvxRecordIdColumnDef>(Name, DataType, Opts);
    default:
      // These type codes have no column form. TCvxColumnDefs::Add turns the nullptr into an error
      // naming the column.
      if (Type < 0 || Type == 14 || Type == 15 || Type > ctGuid) return nullptr;
      return std::make_unique<TCvxColumnDef>(Name, DataType, Opts);
  }
}

std::unique_ptr<TCvxColumnDef> TCvxColumnDef::CreateStringColumnDef(const std::u16string& Name,
                                                                    const TCvxStringType* DataType, uint32_t Options,
                                                                    const std::u16string& CollationName) {
  // The caller's null-byte bit is dropped and worked out again from the data type, so the two
  // cannot disagree.
  Options &= ~CVX_COL_NULL_BYTE;
  const TCvxColumnType Type = DataType->ColumnType();
  if (Type != ctMemo && Type != ctWideMemo && DataType->HasNullByte()) Options |= CVX_COL_NULL_BYTE;
  return std::make_unique<TCvxTextColumnDef>(Name, DataType, Options, CollationName);
}

// Text columns

TCvxTextColumnDef::TCvxTextColumnDef(const std::u16string& AName, const TCvxDataType* ADataType, uint32_t AOptions)
    : TCvxColumnDef(AName, ADataType, AOptions) {
  const TCvxColumnType Type = ADataType->ColumnType();
  const TCvxStringType* Str = StringType();
  // The length is checked before any size is computed from it; a string type over its limit raises
  // an error and no column comes into being.
  const int32_t Len = MaxLen();
  if (Type == ctString && Len > CVX_MAX_ANSI_STRING_LENGTH)
    throw ECvxEngine(kStringLengthOutOfRange, TkqFormatArgs{Len, 1, CVX_MAX_ANSI_STRING_LENGTH});
  if (Type == ctWideString && Len > CVX_MAX_WIDE_STRING_LENGTH)
    throw ECvxEngine(kStringLengthOutOfRange, TkqFormatArgs{Len, 1, CVX_MAX_WIDE_STRING_LENGTH});
  if (Str) FCollationName = Str->CollationName();
  // Bytes in the record: a ctString of length 20 takes 21 and one of length 300 takes 302, as the
  // extra grows to two bytes from 256 on. A ctWideString of length 20 takes 42.
  int32_t Bytes;
  switch (Type) {
    case ctChar: Bytes = 1; break;
    case ctString: Bytes = Len + 1 + (Len >= 256 ? 1 : 0); break;
    case ctWideString: Bytes = 2 * Len + 2; break;
    default: Bytes = 4; break;  // Memo, WideMemo
  }
  // The null byte comes on top, so the ctString of length 20 becomes 22 bytes wide.
  if (AOptions & CVX_COL_NULL_BYTE) ++Bytes;
  Size = static_cast<int16_t>(Bytes);
}

TCvxTextColumnDef::TCvxTextColumnDef(const std::u16string& AName, const TCvxDataType* ADataType, uint32_t AOptions,
                                     const std::u16string& ACollationName)
    : TCvxTextColumnDef(AName, ADataType, AOptions) {
  // The constructor called first has taken the name from the data type; the given one replaces it,
  // even when it is empty.
  FCollationName = ACollationName;
}

std::unique_ptr<TCvxColumnDef> TCvxTextColumnDef::Clone() const {
  return std::unique_ptr<TCvxColumnDef>(new TCvxTextColumnDef(*this));
}

// A text column without a string type counts as one character long.
int32_t TCvxTextColumnDef::MaxLen() const {
  const TCvxStringType* Str = StringType();
  return Str ? Str->MaxLength() : 1;
}

// Number columns

std::unique_ptr<TCvxColumnDef> TCvxNumberColumnDef::Clone() const {
  return std::unique_ptr<TCvxColumnDef>(new TCvxNumberColumnDef(*this));
}

// Precision and scale live in the float type, not in the column. Any other data type answers 0.
int16_t TCvxNumberColumnDef::Precision() const {
  const auto* F = dynamic_cast<const TCvxFloatType*>(DataType);
  return F ? F->Precision() : 0;
}

int16_t TCvxNumberColumnDef::Scale() const {
  const auto* F = dynamic_cast<const TCvxFloatType*>(DataType);
  return F ? F->Scale() : 0;
}

// Does not alter the present type object, which other columns may share, but points to a float
// type with the new scale and the same nullability and level.
void TCvxNumberColumnDef::SetScale(int16_t Scale) {
  DataType = TCvxDataType::GetFloatType(ctFloat, DataType->Nullable(), Scale, DataType->Level());
}

void TCvxNumberColumnDef::SaveToStream(TStream& S) const {
  TCvxColumnDef::SaveToStream(S);
  WriteStreamInt32(S, Precision());
  WriteStreamInt32(S, Scale());
}

// Both numbers are read only to move the stream past them; leaving them out would make the next
// reader start in the middle of this column.
void TCvxNumberColumnDef::LoadFromStream(TStream& S) {
  TCvxColumnDef::LoadFromStream(S);
  ReadStreamInt32(S);  // precision and scale come with the data type
  ReadStreamInt32(S);
}

// Time columns

TCvxTimeColumnDef::TCvxTimeColumnDef(const std::u16string& AName, const TCvxDataType* ADataType, uint32_t AOptions)
    : TCvxColumnDef(AName, ADataType, AOptions) {
  const auto* T = dynamic_cast<const TCvxDateTimeType*>(ADataType);
  FPrecision = T ? T->Precision() : 2;
  // A precision outside 1 to 4, or a data type that is no date-time type, falls back to 2.
  if (FPrecision < 1 || FPrecision > 4) FPrecision = 2;
  // Precisions 1 and 2 take two bytes, 3 and 4 take four. Precision 3 with a null byte therefore
  // gives 4 + 1 = 5.
  Size = static_cast<int16_t>((FPrecision <= 2 ? 2 : 4) + ((AOptions & CVX_COL_NULL_BYTE) ? 1 : 0));
}

std::unique_ptr<TCvxColumnDef> TCvxTimeColumnDef::Clone() const {
  return std::unique_ptr<TCvxColumnDef>(new TCvxTimeColumnDef(*this));
}

void TCvxTimeColumnDef::SaveToStream(TStream& S) const {
  TCvxColumnDef::SaveToStream(S);
  WriteStreamInt16(S, FPrecision);
}

void TCvxTimeColumnDef::LoadFromStream(TStream& S) {
  TCvxColumnDef::LoadFromStream(S);
  ReadStreamInt16(S);  // the precision comes with the data type
}

// Link and relation columns

TCvxAdlColumnDef::TCvxAdlColumnDef(const std::u16string& AName, const TCvxDataType* ADataType, uint32_t AOptions,
                                   const std::u16string& ALinkedTable)
    : TCvxColumnDef(AName, ADataType, AOptions), LinkedTable(ALinkedTable) {}

TCvxAdlColumnDef::TCvxAdlColumnDef(const TCvxAdlColumnDef& Source)
    : TCvxColumnDef(Source), LinkedTable(Source.LinkedTable) {}

std::unique_ptr<TCvxColumnDef> TCvxAdlColumnDef::Clone() const {
  return std::unique_ptr<TCvxColumnDef>(new TCvxAdlColumnDef(*this));
}

void TCvxAdlColumnDef::SaveToStream(TStream& S) const {
  TCvxColumnDef::SaveToStream(S);
  WriteStreamStr(S, LinkedTable);
}

void TCvxAdlColumnDef::LoadFromStream(TStream& S) {
  TCvxColumnDef::LoadFromStream(S);
  LinkedTable = ReadStreamStr(S);
}

// Record-id columns

TCvxRecordIdColumnDef::TCvxRecordIdColumnDef(const std::u16string& AName, const TCvxDataType* ADataType,
                                             uint32_t AOptions)
    : TCvxColumnDef(AName, ADataType, AOptions) {}

// Numbering starts at 1 here. The index specification is stored as given, without being parsed.
TCvxRecordIdColumnDef::TCvxRecordIdColumnDef(const std::u16string& AName, const TCvxDataType* ADataType,
                                             uint32_t AOptions, const std::u16string& AIndexSpec)
    : TCvxColumnDef(AName, ADataType, AOptions), IndexSpec(AIndexSpec), StartValue(1) {}

std::unique_ptr<TCvxColumnDef> TCvxRecordIdColumnDef::Clone() const {
  return std::unique_ptr<TCvxColumnDef>(new TCvxRecordIdColumnDef(*this));
}

void TCvxRecordIdColumnDef::SetUniqueIdInfo(bool Value) {
  if (Value)
    Options |= CVX_COL_UNIQUE_ID_INFO;
  else
    Options &= ~CVX_COL_UNIQUE_ID_INFO;
}

// StartValue is not written, so a column read back keeps the value its constructor gave it.
void TCvxRecordIdColumnDef::SaveToStream(TStream& S) const {
  TCvxColumnDef::SaveToStream(S);
  WriteStreamStr(S, IndexSpec);
}

void TCvxRecordIdColumnDef::LoadFromStream(TStream& S) {
  TCvxColumnDef::LoadFromStream(S);
  IndexSpec = ReadStreamStr(S);
}

// Enum columns

TCvxEnumColumnDef::TCvxEnumColumnDef(const std::u16string& AName, const std::u16string& EnumNames, uint32_t AOptions,
                                     int16_t Level)
    : TCvxColumnDef(AName,
                    TCvxDataType::GetEnumType((AOptions & CVX_COL_NULLABLE) != 0, EnumNames, u',', u'\0', Level),
                    AOptions) {}

std::unique_ptr<TCvxColumnDef> TCvxEnumColumnDef::Clone() const {
  return std::unique_ptr<TCvxColumnDef>(new TCvxEnumColumnDef(*this));
}

// The cast is to a reference, so a column whose data type is not an enum type raises std::bad_cast
// instead of giving null.
const TCvxEnumType& TCvxEnumColumnDef::EnumType() const { return dynamic_cast<const TCvxEnumType&>(*DataType); }

// Joins the names in value order, with the separator only between them. A name that contains the
// separator is not quoted, so the list splits back correctly only with a separator that no name
// uses.
std::u16string TCvxEnumColumnDef::CalcEnumValueList(char16_t Separator) const {
  std::u16string Out;
  const TCvxEnumType& Enum = EnumType();
  for (int32_t i = 0; i < Enum.ItemCount(); ++i) {
    if (i) Out += Separator;
    Out += Enum.GetEnumName(i);
  }
  return Out;
}

int32_t TCvxEnumColumnDef::GetEnumValue(const std::u16string& EnumText) const {
  // A single character with a code from 1 to 15 is the value itself: the character with code 3
  // gives 3. The digit "3" has code 51 and is looked up as a name like any other text.
  if (EnumText.size() == 1 && EnumText[0] >= 1 && EnumText[0] <= 15) return EnumText[0];
  return EnumType().FindEnumValue(EnumText);
}

void TCvxEnumColumnDef::SaveToStream(TStream& S) const {
  TCvxColumnDef::SaveToStream(S);
  const TCvxEnumType& Enum = EnumType();
  WriteStreamInt16(S, static_cast<int16_t>(Enum.ItemCount()));
  for (int32_t i = 0; i < Enum.ItemCount(); ++i) WriteStreamStr(S, Enum.GetEnumName(i));
}

// The names are read past and dropped, as many as the count says, which leaves the stream just
// after this column.
void TCvxEnumColumnDef::LoadFromStream(TStream& S) {
  TCvxColumnDef::LoadFromStream(S);
  const int16_t Count = ReadStreamInt16(S);
  for (int16_t i = 0; i < Count; ++i) ReadStreamStr(S);  // the names come with the data type
}

// Column list

int32_t TCvxColumnDefs::RecordSize() const {
  // Columns lie without gaps, so the record ends where the last one ends. The list must hold at
  // least one column, and the positions must be up to date.
  const TCvxColumnDef* Last = FColumns.GetItem(Count() - 1);
  return Last->Position + Last->Size;
}

// Takes over the column and returns its index. Only the new column needs a position, since those
// before it do not move.
int32_t TCvxColumnDefs::Add(std::unique_ptr<TCvxColumnDef> ColumnDef) {
  const int32_t Index = FColumns.Add(std::move(ColumnDef));
  CalcPositions(Index);
  return Index;
}

int32_t TCvxColumnDefs::Add(const std::u16string& Name, const TCvxDataType* DataType, uint16_t Options) {
  std::unique_ptr<TCvxColumnDef> Def = TCvxColumnDef::CreateColumnDef(Name, DataType, Options);
  // Raised before anything is added, so the list is unchanged after an unknown type.
  if (!Def) throw ECvxEngine(kTypeNotKnown, Name);
  return Add(std::move(Def));
}

void TCvxColumnDefs::Replace(int32_t Index, std::unique_ptr<TCvxColumnDef> ColumnDef) {
  FColumns.SetItem(Index, std::move(ColumnDef));
  // The new column may differ in size, which shifts all columns after it.
  CalcPositions(Index);
}

// Each position is the previous column's position plus its size, so those before From must already
// be right. Sizes 21, 4 and 5 give positions 0, 21 and 25, and a record of 30 bytes. A negative
// From starts at the first column.
void TCvxColumnDefs::CalcPositions(int32_t From) {
  for (int32_t i = std::max(From, 0); i < Count(); ++i) {
    TCvxColumnDef* Def = FColumns.GetItem(i);
    if (i == 0) {
      Def->Position = 0;
    } else {
      const TCvxColumnDef* Previous = FColumns.GetItem(i - 1);
      Def->Position = Previous->Position + Previous->Size;
    }
  }
}

// Returns the index of the first match or -1. What counts as the same name is decided by
// CompareIdentifiers, not by plain string comparison.
int32_t TCvxColumnDefs::Find(const std::u16string& Name) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (CompareIdentifiers(FColumns.GetItem(i)->Name, Name) == 0) return i;
  return -1;
}

// The column returned still belongs to the list. nullptr means there is none of that type.
TCvxColumnDef* TCvxColumnDefs::FindFirst(TCvxColumnType ColumnType) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (FColumns.GetItem(i)->ColumnType() == ColumnType) return FColumns.GetItem(i);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Sort definitions

TCvxSortDef::TCvxSortDef(const std::u16string& Name, const std::u16string& Source, bool Unique, bool Calculated)
    : TCvxNamedDef(Name), IsUnique(Unique), IsCalculated(Calculated), FSource(Source) {}

// FSource stays empty here, because Source() takes the text from the calculation.
TCvxSortDef::TCvxSortDef(const std::u16string& Name, std::unique_ptr<TCvxCalculation> Calculation, bool Unique)
    : TCvxNamedDef(Name), IsUnique(Unique), IsCalculated(true), FCalculation(std::move(Calculation)) {}

TCvxSortDef::TCvxSortDef(const std::u16string& Name) : TCvxNamedDef(Name) {}

TCvxSortDef::TCvxSortDef(const TCvxSortDef& Source)
    : TCvxNamedDef(Source.FName),
      IsUnique(Source.IsUnique),
      IsVarSize(Source.IsVarSize),
      IsCalculated(Source.IsCalculated),
      LevelCount(Source.LevelCount),
      Items(Source.Items),
      FCalculation(Source.FCalculation ? Source.FCalculation->Clone() : nullptr),
      FSize(Source.FSize) {}

std::unique_ptr<TCvxNamedDef> TCvxSortDef::Clone() const { return std::make_unique<TCvxSortDef>(*this); }

// The calculation's own text comes first. FSource serves when there is no calculation object, as
// after SetVectorData without a callback.
const std::u16string& TCvxSortDef::Source() const { return FCalculation ? FCalculation->Source() : FSource; }

// The entries in Items stay, but with LevelCount 0 the loops over levels no longer reach them.
// IsUnique is kept as well.
void TCvxSortDef::Clear() {
  IsCalculated = false;
  LevelCount = 0;
  FCalculation.reset();
}

// Only an identical definition counts, directions included, so Reverse comes back false in every
// case.
bool TCvxSortDef::Equals(const TCvxSortDef& IndexDef, bool /*AllowReverse*/, bool& Reverse) const {
  Reverse = false;
  return SameSortDef(*this, IndexDef);
}

// Tells whether this order also yields the order of IndexDef, whose levels must then be the
// leading levels of this one. Only field numbers and directions are compared, not sizes or types.
// Calculated orders match only another calculated order with the same calculation. Reverse has a
// meaning only when the answer is true.
bool TCvxSortDef::Covers(const TCvxSortDef& IndexDef, bool AllowReverse, bool& Reverse) const {
  Reverse = false;
  if (IsCalculated)
    return IndexDef.IsCalculated && IndexDef.FCalculation && FCalculation &&
           IndexDef.FCalculation->IsSame(*FCalculation);
  if (IndexDef.LevelCount > LevelCount) return false;
  if (Items[0].FieldNo != IndexDef.Items[0].FieldNo) return false;
  // The first level decides whether this order would have to be read backwards; all further levels
  // must then agree with that choice.
  Reverse = Items[0].Descending != IndexDef.Items[0].Descending;
  if (Reverse && !AllowReverse) {
    Reverse = false;
    return false;
  }
  for (int k = 1; k < IndexDef.LevelCount; ++k) {
    if (Items[k].FieldNo != IndexDef.Items[k].FieldNo) return false;
    // This order (3, -5, 7) covers (-3, 5) in reverse: the first level sets Reverse, and at the
    // second, descending against Reverse gives ascending, as wanted. It does not cover (-3, -5),
    // where only one direction differs.
    if ((Items[k].Descending != Reverse) != IndexDef.Items[k].Descending) return false;
  }
  return true;
}

std::u16string TCvxSortDef::CalcSpecification(const TCvxColumnDefs& ColumnDefs, bool Readable, bool FieldNumbers,
                                              int WithSize, bool Reverse) const {
  if (IsCalculated) {
    // The mark depends on the table level, which is taken from the data type of the first column;
    // without columns it is left out.
    const bool Marked = FCalculation && FCalculation->Kind() == tesCorvoPL && ColumnDefs.Count() > 0 &&
                        ColumnDefs.GetColumnDef(0)->DataType->Level() > 4;
    return u"(" + std::u16string(Marked ? u"@" : u"") + Source() + u")";
  }
  std::u16string Spec;
  for (int k = 0; k < LevelCount; ++k) {
    const TCvxSortLevel& L = Items[k];
    if (k) Spec += u", ";
    // Reverse turns every direction round, so the minus sign then goes to the ascending levels.
    if (L.Descending != Reverse) Spec += u'-';
    // Field numbers count from 1, the column list from 0. A number without a column is printed as
    // "?" unless field numbers were asked for.
    const bool Known = L.FieldNo >= 1 && L.FieldNo <= ColumnDefs.Count();
    const TCvxColumnDef* Column = Known ? ColumnDefs.GetColumnDef(L.FieldNo - 1) : nullptr;
    // A descending field 2 named City reads "-City" or "-2" when Readable, and otherwise
    // "-${City}" or "-$2".
    if (FieldNumbers)
      Spec += (Readable ? u"" : u"$") + Utf8ToUtf16(std::to_string(L.FieldNo));
    else if (!Column)
      Spec += u'?';
    else
      Spec += Readable ? Column->Name : u"${" + Column->Name + u"}";
    // With 1 a size is shown only where the level differs from its column or the column is
    // unknown, with 2 at every level, with 0 nowhere.
    if (WithSize == 2 || (WithSize == 1 && (!Column || Column->Size != L.Size))) {
      // Turns bytes into characters for strings: a ctString level of 21 bytes shows 20, and a
      // ctWideString level of 42 bytes shows 42 / 2 - 1 = 20.
      const int Shown = L.ColumnType == ctString ? L.Size - 1 : L.ColumnType == ctWideString ? L.Size / 2 - 1 : L.Size;
      Spec += u":" + Utf8ToUtf16(std::to_string(Shown)).substr(0, 3);
    }
  }
  return Spec;
}

// The caller's buffer must hold CVX_SORT_VECTOR_SIZE bytes. Each level takes five: two for the
// field number, two for the size, one for the column type.
void TCvxSortDef::GetVectorData(uint8_t* VectorData) const {
  // The zeros matter: a field number of zero is how SetVectorData finds the end of the levels.
  std::memset(VectorData, 0, CVX_SORT_VECTOR_SIZE);
  if (IsCalculated) {
    // -1 in place of the first field number marks a calculated order. The length byte and the ANSI
    // text of the source follow at offsets 5 and 6.
    TkqMemory::WriteInt16(VectorData, 0, -1);
    TkqMemory::WriteInt16(VectorData, 2, Items[0].Size);
    TkqMemory::WriteInt8(VectorData, 4, Items[0].ColumnType);
    TkqMemory::WriteBPAnsiString(VectorData, 5, Utf16ToAnsi(Source()), CVX_SORT_VECTOR_SOURCE_LEN);
    return;
  }
  const int Levels = std::min<int>(LevelCount, CVX_SORT_VECTOR_ENTRIES);
  for (int k = 0; k < Levels; ++k) {
    const TCvxSortLevel& L = Items[k];
    // The top bit marks a descending level, so field 3 descending is written as 0x8003.
    TkqMemory::WriteInt16(VectorData, 5 * k, static_cast<int16_t>(L.FieldNo | (L.Descending ? 0x8000 : 0)));
    TkqMemory::WriteInt16(VectorData, 5 * k + 2, L.Size);
    TkqMemory::WriteInt8(VectorData, 5 * k + 4, L.ColumnType);
  }
  // The unique flag uses the type byte of the first free entry: after two levels that is byte 14.
  // When all entries are taken there is no room and the flag is not stored.
  if (Levels < CVX_SORT_VECTOR_ENTRIES) TkqMemory::WriteInt8(VectorData, 5 * Levels + 4, IsUnique ? -1 : 0);
}

// Reads what GetVectorData writes. IsUnique keeps its earlier value for a calculated order and for
// a vector with all entries in use, since neither carries the flag.
void TCvxSortDef::SetVectorData(const uint8_t* VectorData,
                                const TCvxCreateIndexCalculationProc& CreateIndexCalculation, int16_t Level) {
  Clear();
  // Tested before the levels, because -1 would otherwise read as field 0x7FFF descending.
  if (TkqMemory::ReadInt16(VectorData, 0) == -1) {
    IsCalculated = true;
    LevelCount = 1;
    Items[0] = TCvxSortLevel();
    Items[0].Size = TkqMemory::ReadInt16(VectorData, 2);
    Items[0].ColumnType = TkqMemory::ReadInt8(VectorData, 4);
    // The length byte may claim more than the vector holds: read no further than its end.
    const size_t Length = std::min<size_t>(TkqMemory::ReadUInt8(VectorData, 5), CVX_SORT_VECTOR_SOURCE_LEN);
    const std::string Ansi(reinterpret_cast<const char*>(VectorData) + 6, Length);
    const std::u16string Text = AnsiToUtf16(Ansi);
    FSource = Text;
    // Without a callback the order is still marked as calculated and keeps its text, but has no
    // calculation object, so Covers answers false for it.
    if (CreateIndexCalculation) FCalculation = CreateIndexCalculation(Text, Level);
    return;
  }
  int n = 0;
  for (; n < CVX_SORT_VECTOR_ENTRIES; ++n) {
    // Taken as unsigned so that the direction bit can be split from the number: 0x8003 gives field
    // 3, descending.
    const uint16_t Raw = static_cast<uint16_t>(TkqMemory::ReadInt16(VectorData, 5 * n));
    if ((Raw & 0x7FFF) == 0) break;
    TCvxSortLevel& L = Items[n];
    L = TCvxSortLevel();
    L.FieldNo = static_cast<int16_t>(Raw & 0x7FFF);
    L.Descending = (Raw & 0x8000) != 0;
    L.Size = TkqMemory::ReadInt16(VectorData, 5 * n + 2);
    L.ColumnType = TkqMemory::ReadInt8(VectorData, 5 * n + 4);
  }
  LevelCount = static_cast<int16_t>(n);
  if (n < CVX_SORT_VECTOR_ENTRIES) IsUnique = TkqMemory::ReadInt8(VectorData, 5 * n + 4) == -1;
}

// ---------------------------------------------------------------------------
// Key routines

bool SortDefHasField(const TCvxSortDef& Def, int FieldNo) {
  // The single level of a calculated order holds the size and type of its result, not a table
  // field.
  if (Def.IsCalculated) return false;
  for (int k = 0; k < Def.LevelCount; ++k)
    if (Def.Items[k].FieldNo == FieldNo) return true;
  return false;
}

// Definition names are not compared. Calculated orders are compared by their exact source text,
// while Covers asks the calculations themselves.
bool SameSortDef(const TCvxSortDef& A, const TCvxSortDef& B) {
  // Equal level counts are settled here, so the loop below can use one count for both sides.
  if (A.IsVarSize != B.IsVarSize || A.IsCalculated != B.IsCalculated || A.IsUnique != B.IsUnique ||
      A.LevelCount != B.LevelCount)
    return false;
  if (A.IsCalculated) return A.Source() == B.Source();
  for (int k = 0; k < A.LevelCount; ++k) {
    const TCvxSortLevel& L = A.Items[k];
    const TCvxSortLevel& M = B.Items[k];
    if (L.ColumnType != M.ColumnType || L.FieldNo != M.FieldNo || L.Size != M.Size || L.Descending != M.Descending)
      return false;
  }
  return true;
}

// The key bytes plus 4 for what stands before the key in TCvxLongIndexInfo. Levels of 21 and 4
// bytes give 29. A calculated key below table level 6 counts as 256 bytes whatever its own size,
// which gives 260.
int CalcIndexInfoSize(const TCvxSortDef& Def, int TableLevel) {
  if (Def.IsCalculated) return (TableLevel >= 6 ? Def.Items[0].Size : 256) + 4;
  int KeySize = 0;
  for (int k = 0; k < Def.LevelCount; ++k) KeySize += Def.Items[k].Size;
  return KeySize + 4;
}

// Size is a full size as CalcIndexInfoSize gives it. Only the key is zeroed, at most the whole
// array; the fields before it keep their values.
void ClearIndexInfoKey(TCvxLongIndexInfo& Info, int Size) {
  if (Size > 4) std::memset(Info.Key, 0, std::min<size_t>(Size - 4, sizeof(Info.Key)));
}

void CopyIndexInfo(TCvxLongIndexInfo& Dest, const TCvxLongIndexInfo& Source, int Size) {
  // The sign is tested first because a negative size would become a huge one when converted to
  // size_t. The two records must not overlap.
  if (Size > 0) std::memcpy(&Dest, &Source, std::min<size_t>(Size, sizeof(TCvxLongIndexInfo)));
}

// ---------------------------------------------------------------------------
// Check, key and type definitions

std::unique_ptr<TCvxNamedDef> TCvxCheckDef::Clone() const {
  return std::make_unique<TCvxCheckDef>(FName, FCondition ? FCondition->Clone() : nullptr);
}

namespace {

// Removes one leading "$" only, so "${City}" becomes "{City}" and the braces are left to the
// caller.
std::u16string WithoutColumnPrefix(const std::u16string& Name) {
  return !Name.empty() && Name[0] == u'$' ? Name.substr(1) : Name;
}

// Cuts the text at MaxLen and then adds the zero, so Dest must have room for MaxLen + 1
// characters.
void CopyZeroTerminated(char16_t* Dest, const std::u16string& Source, size_t MaxLen) {
  const size_t Len = std::min(Source.size(), MaxLen);
  std::copy(Source.begin(), Source.begin() + Len, Dest);
  Dest[Len] = 0;
}

}  // namespace

TCvxCandidateKeyDef::TCvxCandidateKeyDef(const std::u16string& Name, const std::u16string& Columns, bool IsPrimary)
    : TCvxNamedDef(Name), FIsPrimary(IsPrimary) {
  std::vector<std::u16string> Items;
  SplitList(Columns, u',', 0, Items);
  for (std::u16string Item : Items) {
    // The "$" goes first, then the braces: "${City}", "$City" and "City" are all kept as "City".
    // Both getters below build their own form from this bare name.
    Item = WithoutColumnPrefix(Item);
    if (!Item.empty() && Item[0] == u'{') Item = Item.size() >= 2 ? Item.substr(1, Item.size() - 2) : u"";
    FColumnNames.push_back(Item);
  }
}

std::unique_ptr<TCvxNamedDef> TCvxCandidateKeyDef::Clone() const {
  auto Copy = std::make_unique<TCvxCandidateKeyDef>(FName, u"", FIsPrimary);
  // The names are copied as stored rather than written out and parsed again, and replace whatever
  // the empty column text gave.
  Copy->FColumnNames = FColumnNames;
  return Copy;
}

std::u16string TCvxCandidateKeyDef::ColumnNamesStr() const {
  std::u16string Out;
  for (size_t i = 0; i < FColumnNames.size(); ++i) Out += (i ? u"," : u"") + WithoutColumnPrefix(FColumnNames[i]);
  return Out;
}

// Gives the form with braces, such as "${Id},${City}", where ColumnNamesStr gives "Id,City".
std::u16string TCvxCandidateKeyDef::ColumnNamesCvx() const {
  std::u16string Out;
  for (size_t i = 0; i < FColumnNames.size(); ++i) Out += (i ? u",${" : u"${") + FColumnNames[i] + u"}";
  return Out;
}

// Fills fixed arrays, so a name over 40 characters and a column list over 255 are cut. A cut list
// may end in the middle of a column name.
void TCvxCandidateKeyDef::GetKeySpec(TCvxKeySpec& KeySpec) const {
  KeySpec.IsPrimaryKey = FIsPrimary;
  CopyZeroTerminated(KeySpec.Name, FName, 40);
  CopyZeroTerminated(KeySpec.Fields, ColumnNamesStr(), 255);
}

std::unique_ptr<TCvxNamedDef> TCvxTypeDef::Clone() const {
  return std::make_unique<TCvxTypeDef>(FName, TypeCode, SuperTypeCode);
}
