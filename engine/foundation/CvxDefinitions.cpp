#include "CvxDefinitions.h"

#include <algorithm>
#include <cstring>

#include "kqMemory.h"
#include "platform/text/CodePage.h"

namespace {

constexpr int8_t kColumnTypeString = 1;
constexpr int8_t kColumnTypeWideString = 18;

}  // namespace

// ---------------------------------------------------------------------------
// Sort definitions

TCvxSortDef::TCvxSortDef(const std::u16string& Name, const std::u16string& Source, bool Unique, bool Calculated)
    : TCvxNamedDef(Name), IsUnique(Unique), IsCalculated(Calculated), FSource(Source) {}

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

const std::u16string& TCvxSortDef::Source() const { return FCalculation ? FCalculation->Source() : FSource; }

void TCvxSortDef::Clear() {
  IsCalculated = false;
  LevelCount = 0;
  FCalculation.reset();
}

bool TCvxSortDef::Equals(const TCvxSortDef& IndexDef, bool /*AllowReverse*/, bool& Reverse) const {
  Reverse = false;
  return SameSortDef(*this, IndexDef);
}

bool TCvxSortDef::Covers(const TCvxSortDef& IndexDef, bool AllowReverse, bool& Reverse) const {
  Reverse = false;
  if (IsCalculated)
    return IndexDef.IsCalculated && IndexDef.FCalculation && FCalculation &&
           IndexDef.FCalculation->IsSame(*FCalculation);
  if (IndexDef.LevelCount > LevelCount) return false;
  if (Items[0].FieldNo != IndexDef.Items[0].FieldNo) return false;
  Reverse = Items[0].Descending != IndexDef.Items[0].Descending;
  if (Reverse && !AllowReverse) {
    Reverse = false;
    return false;
  }
  for (int k = 1; k < IndexDef.LevelCount; ++k) {
    if (Items[k].FieldNo != IndexDef.Items[k].FieldNo) return false;
    if ((Items[k].Descending != Reverse) != IndexDef.Items[k].Descending) return false;
  }
  return true;
}

void TCvxSortDef::GetVectorData(uint8_t* VectorData) const {
  std::memset(VectorData, 0, CVX_SORT_VECTOR_SIZE);
  if (IsCalculated) {
    TkqMemory::WriteInt16(VectorData, 0, -1);
    TkqMemory::WriteInt16(VectorData, 2, Items[0].Size);
    TkqMemory::WriteInt8(VectorData, 4, Items[0].ColumnType);
    TkqMemory::WriteBPAnsiString(VectorData, 5, Utf16ToAnsi(Source()), CVX_SORT_VECTOR_SOURCE_LEN);
    return;
  }
  const int Levels = std::min<int>(LevelCount, CVX_SORT_VECTOR_ENTRIES);
  for (int k = 0; k < Levels; ++k) {
    const TCvxSortLevel& L = Items[k];
    TkqMemory::WriteInt16(VectorData, 5 * k, static_cast<int16_t>(L.FieldNo | (L.Descending ? 0x8000 : 0)));
    TkqMemory::WriteInt16(VectorData, 5 * k + 2, L.Size);
    TkqMemory::WriteInt8(VectorData, 5 * k + 4, L.ColumnType);
  }
  if (Levels < CVX_SORT_VECTOR_ENTRIES) TkqMemory::WriteInt8(VectorData, 5 * Levels + 4, IsUnique ? -1 : 0);
}

void TCvxSortDef::SetVectorData(const uint8_t* VectorData,
                                const TCvxCreateIndexCalculationProc& CreateIndexCalculation, int16_t Level) {
  Clear();
  if (TkqMemory::ReadInt16(VectorData, 0) == -1) {
    IsCalculated = true;
    LevelCount = 1;
    Items[0] = TCvxSortLevel();
    Items[0].Size = TkqMemory::ReadInt16(VectorData, 2);
    Items[0].ColumnType = TkqMemory::ReadInt8(VectorData, 4);
    std::string Ansi = TkqMemory::ReadBPAnsiString(VectorData, 5);
    Ansi.resize(std::min<size_t>(Ansi.size(), CVX_SORT_VECTOR_SOURCE_LEN));
    const std::u16string Text = AnsiToUtf16(Ansi);
    FSource = Text;
    if (CreateIndexCalculation) FCalculation = CreateIndexCalculation(Text, Level);
    return;
  }
  int n = 0;
  for (; n < CVX_SORT_VECTOR_ENTRIES; ++n) {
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
  if (Def.IsCalculated) return false;
  for (int k = 0; k < Def.LevelCount; ++k)
    if (Def.Items[k].FieldNo == FieldNo) return true;
  return false;
}

bool SameSortDef(const TCvxSortDef& A, const TCvxSortDef& B) {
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

int CalcIndexInfoSize(const TCvxSortDef& Def, int TableLevel) {
  if (Def.IsCalculated) return (TableLevel >= 6 ? Def.Items[0].Size : 256) + 4;
  int KeySize = 0;
  for (int k = 0; k < Def.LevelCount; ++k) KeySize += Def.Items[k].Size;
  return KeySize + 4;
}

int CalcKeyPartSize(const uint8_t* KeyPart, const TCvxSortDef& Def, int LevelNo, bool HasNullByte, int TableLevel,
                    int LevelSize) {
  const int8_t Type = Def.Items[LevelNo - 1].ColumnType;
  if (!Def.IsVarSize || (Type != kColumnTypeString && Type != kColumnTypeWideString)) return LevelSize;
  int32_t Offset = 0;
  if (TableLevel >= 6 && HasNullByte) {
    if (TkqMemory::ReadUInt8(KeyPart, 0) == 0) return 1;
    Offset = 1;
  }
  int Size;
  if (Type == kColumnTypeWideString)
    Size = 2 + 2 * static_cast<uint16_t>(TkqMemory::ReadInt16(KeyPart, Offset));
  else if (LevelSize <= 256 || (LevelSize == 257 && HasNullByte))
    Size = 1 + TkqMemory::ReadUInt8(KeyPart, Offset);
  else
    Size = 2 + static_cast<uint16_t>(TkqMemory::ReadInt16(KeyPart, Offset));
  return HasNullByte ? Size + 1 : Size;
}

void ClearIndexInfoKey(TCvxLongIndexInfo& Info, int Size) {
  if (Size > 4) std::memset(Info.Key, 0, std::min<size_t>(Size - 4, sizeof(Info.Key)));
}

void CopyIndexInfo(TCvxLongIndexInfo& Dest, const TCvxLongIndexInfo& Source, int Size) {
  if (Size > 0) std::memcpy(&Dest, &Source, std::min<size_t>(Size, sizeof(TCvxLongIndexInfo)));
}

// ---------------------------------------------------------------------------
// Check, key and type definitions

std::unique_ptr<TCvxNamedDef> TCvxCheckDef::Clone() const {
  return std::make_unique<TCvxCheckDef>(FName, FCondition ? FCondition->Clone() : nullptr);
}

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The items of a "," list without encloser: leading and trailing blanks cut,
// no empty item after a final separator.
std::vector<std::u16string> SplitColumnList(const std::u16string& Text) {
  std::vector<std::u16string> Items;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    while (Pos < Text.size() && IsBlank(Text[Pos])) ++Pos;
    const size_t Comma = std::min(Text.find(u',', Pos), Text.size());
    size_t End = Comma;
    while (End > Pos && IsBlank(Text[End - 1])) --End;
    Items.push_back(Text.substr(Pos, End - Pos));
    Pos = Comma + 1;
  }
  return Items;
}

std::u16string WithoutColumnPrefix(const std::u16string& Name) {
  return !Name.empty() && Name[0] == u'$' ? Name.substr(1) : Name;
}

void CopyZeroTerminated(char16_t* Dest, const std::u16string& Source, size_t MaxLen) {
  const size_t Len = std::min(Source.size(), MaxLen);
  std::copy(Source.begin(), Source.begin() + Len, Dest);
  Dest[Len] = 0;
}

}  // namespace

TCvxCandidateKeyDef::TCvxCandidateKeyDef(const std::u16string& Name, const std::u16string& Columns, bool IsPrimary)
    : TCvxNamedDef(Name), FIsPrimary(IsPrimary) {
  for (std::u16string Item : SplitColumnList(Columns)) {
    Item = WithoutColumnPrefix(Item);
    if (!Item.empty() && Item[0] == u'{') Item = Item.size() >= 2 ? Item.substr(1, Item.size() - 2) : u"";
    FColumnNames.push_back(Item);
  }
}

std::unique_ptr<TCvxNamedDef> TCvxCandidateKeyDef::Clone() const {
  auto Copy = std::make_unique<TCvxCandidateKeyDef>(FName, u"", FIsPrimary);
  Copy->FColumnNames = FColumnNames;
  return Copy;
}

std::u16string TCvxCandidateKeyDef::ColumnNamesStr() const {
  std::u16string Out;
  for (size_t i = 0; i < FColumnNames.size(); ++i) Out += (i ? u"," : u"") + WithoutColumnPrefix(FColumnNames[i]);
  return Out;
}

std::u16string TCvxCandidateKeyDef::ColumnNamesCvx() const {
  std::u16string Out;
  for (size_t i = 0; i < FColumnNames.size(); ++i) Out += (i ? u",${" : u"${") + FColumnNames[i] + u"}";
  return Out;
}

void TCvxCandidateKeyDef::GetKeySpec(TCvxKeySpec& KeySpec) const {
  KeySpec.IsPrimaryKey = FIsPrimary;
  CopyZeroTerminated(KeySpec.Name, FName, 40);
  CopyZeroTerminated(KeySpec.Fields, ColumnNamesStr(), 255);
}

std::unique_ptr<TCvxNamedDef> TCvxTypeDef::Clone() const {
  return std::make_unique<TCvxTypeDef>(FName, TypeCode, SuperTypeCode);
}
