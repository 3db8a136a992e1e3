// Field definitions, fields and their conversions between the native forms
// and texts and numbers.
#include "DataSetFields.h"

#include <cstring>
#include <string>

#include "DataSet.h"
#include "platform/rtl/Unicode.h"
#include "platform/text/CodePage.h"

// Converts field values between the native form a data set stores and integers, floats, texts and
// bytes, and keeps the ordered lists of field definitions and fields. Values pass through GetData
// and SetData to the data set's field-data hooks, or through a blob stream for blob types. The
// typed accessors switch on the field type and hand types they don't treat directly to one
// another, so changing one accessor's cases can affect the others. FieldDataSize sets the size of
// the scratch buffers, and SameFieldName decides name matches.
bool IsBlobType(TFieldType Type) {
  switch (Type) {
    case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftTypedBinary: case ftWideMemo: return true;
    default: return false;
  }
}

// Size counts characters without the terminator and matters only for the text types: ftWideString
// of Size 10 gives 2 * 11 = 22 bytes. IsNull and AsBytes size their buffers from this, so a case
// must cover all that GetFieldData writes for its type.
int32_t FieldDataSize(TFieldType Type, int32_t Size) {
  switch (Type) {
    case ftString: case ftFixedChar: return Size + 1;
    case ftWideString: case ftFixedWideChar: return 2 * (Size + 1);
    case ftSmallint: case ftBoolean: case ftWord: return 2;
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
    case ftByte: return 1;
    case ftLargeint: case ftFloat: case ftCurrency: case ftBCD: case ftDateTime: return 8;
    case ftGuid: return 39;
    default: return 0;
  }
}

// The length test comes first because the loop indexes B by A's length.
bool SameFieldName(std::u16string_view A, std::u16string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (AsciiUpper(A[i]) != AsciiUpper(B[i])) return false;
  return true;
}

TFieldDef& TFieldDefs::AddFieldDef() {
  // FNextId only grows, even across Delete and Clear, so an ID is never reused within one list.
  FItems.push_back(std::make_unique<TFieldDef>(FNextId++));
  // Count() already includes the new item, so numbering starts at 1. Delete and Move leave FieldNo
  // as it is.
  FItems.back()->FieldNo = Count();
  return *FItems.back();
}

TFieldDef& TFieldDefs::Add(std::u16string_view Name, TFieldType Type, int32_t Size, bool Required) {
  TFieldDef& D = AddFieldDef();
  D.Name = Name;
  D.DataType = Type;
  D.Size = Size;
  D.Required = Required;
  return D;
}

TFieldDef* TFieldDefs::Find(std::u16string_view Name) const {
  const int32_t I = IndexOf(Name);
  return I < 0 ? nullptr : FItems[I].get();
}

TFieldDef* TFieldDefs::FindById(int32_t Id) const {
  for (const auto& D : FItems)
    if (D->ID() == Id) return D.get();
  return nullptr;
}

int32_t TFieldDefs::IndexOf(std::u16string_view Name) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (SameFieldName(FItems[i]->Name, Name)) return i;
  return -1;
}

// Index must lie within the list. The definition is destroyed, so references to it end here.
void TFieldDefs::Delete(int32_t Index) { FItems.erase(FItems.begin() + Index); }

void TFieldDefs::Move(int32_t Index, int32_t NewIndex) {
  auto Item = std::move(FItems.at(Index));
  FItems.erase(FItems.begin() + Index);
  // NewIndex applies to the list after the removal: with A B C D, Move(0, 2) gives B C A D.
  // Count() is then 3, so a NewIndex of 9 becomes 3 and the item goes last. NewIndex must not be
  // negative.
  FItems.insert(FItems.begin() + std::min<int32_t>(NewIndex, Count()), std::move(Item));
}

std::string TStream::ReadAll() {
  Seek(0, 0);
  std::string Out;
  char Chunk[4096];
  // A short read doesn't end the loop; only a result of 0 or less does. The stream is left where
  // reading stopped.
  for (int32_t N; (N = Read(Chunk, sizeof Chunk)) > 0;) Out.append(Chunk, N);
  return Out;
}

TField::TField(TDataSet* DataSet, TFieldType Type) : FDataSet(DataSet), FDataType(Type) {}

bool TField::GetData(void* Buffer) { return FDataSet->GetFieldData(*this, Buffer); }

void TField::SetData(const void* Buffer) { FDataSet->SetFieldData(*this, Buffer); }

bool TField::IsNull() {
  // A blob counts as null when it has no bytes, so an empty blob and a null one look alike.
  if (IsBlob()) return AsBytes().empty();
  std::vector<uint8_t> Tmp(DataSize() + 2);
  return !GetData(Tmp.data());
}

namespace {
// T must have the width of the field's native form, since the hook receives only a pointer. Null
// gives zero, and Has tells it from a stored zero.
template <class T>
T ReadNative(TField& F, bool& Has) {
  T V{};
  Has = F.GetData(&V);
  return Has ? V : T{};
}
}  // namespace

int64_t TField::AsLargeInt() {
  bool Has = false;
  switch (FDataType) {
    case ftSmallint: case ftBoolean: case ftWord: return ReadNative<int16_t>(*this, Has);
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: return ReadNative<int32_t>(*this, Has);
    case ftByte: return ReadNative<uint8_t>(*this, Has);
    case ftLargeint: return ReadNative<int64_t>(*this, Has);
    // The cast drops the fraction toward zero, so -2.7 reads as -2.
    case ftFloat: case ftCurrency: case ftDateTime: return static_cast<int64_t>(ReadNative<double>(*this, Has));
    default: {
      const std::u16string S = AsString();
      return S.empty() ? 0 : std::stoll(Utf16ToUtf8(S));
    }
  }
}

void TField::SetAsLargeInt(int64_t Value) {
  switch (FDataType) {
    case ftSmallint: case ftBoolean: case ftWord: { const int16_t V = static_cast<int16_t>(Value); SetData(&V); return; }
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: { const int32_t V = static_cast<int32_t>(Value); SetData(&V); return; }
    // Narrowing keeps the low bits without a range check: 300 is stored as 44.
    case ftByte: { const uint8_t V = static_cast<uint8_t>(Value); SetData(&V); return; }
    case ftLargeint: SetData(&Value); return;
    case ftFloat: case ftCurrency: case ftDateTime: { const double V = static_cast<double>(Value); SetData(&V); return; }
    default: SetAsString(Utf8ToUtf16(std::to_string(Value)));
  }
}

double TField::AsFloat() {
  bool Has = false;
  if (FDataType == ftFloat || FDataType == ftCurrency || FDataType == ftDateTime) return ReadNative<double>(*this, Has);
  if (FDataType == ftString || FDataType == ftWideString) {
    const std::u16string S = AsString();
    return S.empty() ? 0 : std::stod(Utf16ToUtf8(S));
  }
  return static_cast<double>(AsLargeInt());
}

void TField::SetAsFloat(double Value) {
  // Text fields get std::to_string's six decimals (0.5 becomes "0.500000"); the remaining types
  // lose the fraction.
  if (FDataType == ftFloat || FDataType == ftCurrency || FDataType == ftDateTime) SetData(&Value);
  else if (FDataType == ftString || FDataType == ftWideString) SetAsString(Utf8ToUtf16(std::to_string(Value)));
  else SetAsLargeInt(static_cast<int64_t>(Value));
}

std::string TField::AsBytes() {
  if (IsBlob()) {
    auto S = FDataSet->CreateBlobStream(*this, bmRead);
    return S ? S->ReadAll() : std::string();
  }
  if (FDataType == ftString || FDataType == ftFixedChar || FDataType == ftGuid) {
    // The zeroed extra byte keeps the text terminated even if the native form fills all DataSize()
    // bytes.
    std::vector<char> Buf(DataSize() + 1, 0);
    if (!GetData(Buf.data())) return {};
    return std::string(Buf.data());
  }
  // AsString calls AsBytes only for types handled above, so this doesn't loop back.
  return Utf16ToAnsi(AsString());
}

void TField::SetAsBytes(std::string_view Value) {
  if (IsBlob()) {
    auto S = FDataSet->CreateBlobStream(*this, bmWrite);
    S->Write(Value.data(), static_cast<int32_t>(Value.size()));
    return;
  }
  if (FDataType == ftString || FDataType == ftFixedChar || FDataType == ftGuid) {
    // The copy supplies the terminator a string_view may lack. A positive Size cuts the value to
    // that many bytes; Size 0 leaves it whole.
    std::string Z(Value.substr(0, Size > 0 ? static_cast<size_t>(Size) : Value.size()));
    SetData(Z.c_str());
    return;
  }
  SetAsString(AnsiToUtf16(Value));
}

std::u16string TField::AsString() {
  switch (FDataType) {
    case ftString: case ftFixedChar: case ftGuid: case ftMemo: case ftFmtMemo: return AnsiToUtf16(AsBytes());
    case ftWideMemo: {
      const std::string B = AsBytes();
      // An odd last byte is dropped: 5 bytes give 2 characters.
      std::u16string W(B.size() / 2, u'\0');
      std::memcpy(W.data(), B.data(), W.size() * 2);
      return W;
    }
    case ftWideString: case ftFixedWideChar: {
      std::vector<char16_t> Buf(Size + 2, 0);
      if (!GetData(Buf.data())) return {};
      return std::u16string(Buf.data());
    }
    case ftBlob: case ftGraphic: case ftTypedBinary: return {};
    case ftBoolean: { bool Has; const int16_t V = ReadNative<int16_t>(*this, Has); return Has ? (V ? u"True" : u"False") : u""; }
    case ftFloat: case ftCurrency: case ftDateTime: {
      bool Has;
      const double V = ReadNative<double>(*this, Has);
      if (!Has) return {};
      char Text[64];
      // Prints up to 15 significant digits without trailing zeros, so 0.1 gives "0.1". A date-time
      // appears as its plain number.
      std::snprintf(Text, sizeof Text, "%.15g", V);
      return Utf8ToUtf16(Text);
    }
    default: {
      // AsLargeInt gives 0 for null too, so null must be caught first to come out as empty text.
      if (IsNull()) return {};
      return Utf8ToUtf16(std::to_string(AsLargeInt()));
    }
  }
}

void TField::SetAsString(std::u16string_view Value) {
  switch (FDataType) {
    case ftString: case ftFixedChar: case ftGuid: case ftMemo: case ftFmtMemo: SetAsBytes(Utf16ToAnsi(Value)); return;
    case ftWideMemo: SetAsBytes(std::string_view(reinterpret_cast<const char*>(Value.data()), Value.size() * 2)); return;
    case ftWideString: case ftFixedWideChar: {
      std::u16string Z(Value.substr(0, Size > 0 ? static_cast<size_t>(Size) : Value.size()));
      SetData(Z.c_str());
      return;
    }
    // Any text other than "True" in any case or "1" stores false; empty text does too, rather than
    // clearing the field.
    case ftBoolean: SetAsBoolean(SameFieldName(Value, u"True") || Value == u"1"); return;
    default:
      if (Value.empty()) { Clear(); return; }
      try {
        if (FDataType == ftFloat || FDataType == ftCurrency || FDataType == ftDateTime)
          SetAsFloat(std::stod(Utf16ToUtf8(Value)));
        else
          SetAsLargeInt(std::stoll(Utf16ToUtf8(Value)));
      } catch (const std::logic_error&) {
        // std::stod and std::stoll report unparsable and out-of-range text with subclasses of
        // std::logic_error; both become the database error here.
        throw EDatabaseError("'" + Utf16ToUtf8(Value) + "' is not a valid value for field '" +
                             Utf16ToUtf8(DisplayName()) + "'");
      }
  }
}

// Each Type yields a plain TField, which works because its methods switch on the stored type.
std::unique_ptr<TField> CreateDefaultField(TDataSet* DataSet, TFieldType Type) {
  return std::make_unique<TField>(DataSet, Type);
}

// The first match in list order wins. The list keeps ownership, so the pointer is valid only until
// Clear.
TField* TFields::FindField(std::u16string_view Name) const {
  for (const auto& F : FItems)
    if (SameFieldName(F->FieldName, Name)) return F.get();
  return nullptr;
}
