/*
 * Implements the single-character type and the narrow and wide string types, with their storage,
 * conversion, comparison, pattern matching and concatenation. A string value either owns a heap
 * buffer or refers to a field in a record, and both use one layout: an optional null marker, a
 * length prefix, the characters, or the marker after the characters. The constructor fixes that
 * layout, and later reads and writes take their offsets from it. Writes funnel through StoreChars,
 * which reserves room, copies, then sets length and marker. DoneValue must release an owned buffer
 * before the value is dropped or redirected.
 */
#include "CvxDataString.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxFieldCodec.h"
#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqStrUtils.h"
#include "platform/text/CodePage.h"
#include "platform/rtl/Format.h"

using namespace CvxData;

namespace {

// Room of an unbounded string buffer at least, in characters.
constexpr int32_t kMinUnboundedRoom = 80;

// Gives nullptr for a type that is not a string type, so callers either test the result or check
// the string family first.
const TCvxStringType* AsString(const TCvxDataType* DataType) { return dynamic_cast<const TCvxStringType*>(DataType); }

bool IsWideStringType(const TCvxDataType* DataType) { return dynamic_cast<const TCvxWideStringType*>(DataType); }

bool IsMemoCode(TCvxColumnType Code) { return Code == ctMemo || Code == ctWideMemo; }

// The codes whose owned values hold a heap buffer. Reserve and DoneValue use this to tell whether
// the pointer in a value is a buffer at all.
bool IsStringCode(TCvxColumnType Code) {
  return Code == ctString || Code == ctMemo || Code == ctWideString || Code == ctWideMemo;
}

// Options add up: a flag set on either side is set in the result, so a caller can add to a
// collation's options but not take any away.
TStrCmpOptions Combine(TStrCmpOptions A, TStrCmpOptions B) { return TStrCmpOptions::FromBits(A.Bits() | B.Bits()); }

// Text widened as AnsiToUtf16Into widens it with the engine's code page, into
// Str. A short text goes through a buffer on the stack and one copy into the
// emptied string, whose room is kept. Its ASCII lead is widened four bytes at
// a time, each byte spread to its own 16-bit place (in either byte order);
// from the first four holding a byte above ASCII on, one at a time, and only
// such a byte asks the code page.
void WidenAnsi(std::string_view Text, std::u16string& Str) {
  constexpr size_t kShort = 64;
  if (Text.size() > kShort) return AnsiToUtf16Into(Text, EngineAnsiCodePage(), Str);
  char16_t Wide[kShort];
  size_t I = 0;
  for (; I + 4 <= Text.size(); I += 4) {
    // Loaded with memcpy because the text may start at any address. The loop condition keeps all
    // four bytes inside the text.
    uint32_t Four;
    std::memcpy(&Four, Text.data() + I, 4);
    if (Four & 0x80808080u) break;
    uint64_t Spread = Four;
    // On a little-endian machine "ABCD" loads as 0x44434241. This step gives 0x0000444300004241
    // and the next 0x0044004300420041, which are the four units in their order.
    Spread = (Spread | Spread << 16) & 0x0000FFFF0000FFFFull;
    Spread = (Spread | Spread << 8) & 0x00FF00FF00FF00FFull;
    std::memcpy(Wide + I, &Spread, 8);
  }
  for (; I < Text.size(); ++I) {
    const auto Ch = static_cast<uint8_t>(Text[I]);
    Wide[I] = Ch < 0x80 ? Ch : CodePageCharToUtf16(Ch, EngineAnsiCodePage());
  }
  Str.clear();
  Str.append(Wide, Text.size());
}

// UTF-16 units from a buffer that may be unaligned.
std::u16string ReadUnits(const uint8_t* Chars, int32_t Len) {
  // The copy goes into an aligned string because the characters follow a marker and a length
  // prefix and may begin at an odd address, where reading char16_t directly is not allowed.
  std::u16string Str(static_cast<size_t>(Len), u'\0');
  if (Len > 0) std::memcpy(Str.data(), Chars, static_cast<size_t>(Len) * 2);
  return Str;
}

// The ANSI characters of a value of any type: in place for an ANSI string,
// else its ANSI text (kept in Holder). Only the narrow string type joins the
// ANSI string family, so the family alone tells the class.
std::string_view AnsiCharsOf(const TCvxDataValue& Value, const TCvxDataType* DataType, std::string& Holder) {
  // The returned view points into the value's buffer here and into Holder below, so both must
  // outlive it, and two views in use together need a Holder each.
  if (IsAnsiStringType(DataType)) {
    const auto* Str = static_cast<const TCvxAnsiStringType*>(DataType);
    return {reinterpret_cast<const char*>(Str->CharsOf(Value)), static_cast<size_t>(Str->GetLength(Value))};
  }
  Holder = DataType->GetAnsiString(Value);
  return Holder;
}

// Reduces a result of any size to the three compare codes, since only the sign of the collation
// functions' result counts.
int32_t ToCompareResult(int32_t Result) {
  return Result < 0 ? CVX_CMP_LESS : Result > 0 ? CVX_CMP_GREATER : CVX_CMP_EQUAL;
}

// The larger of two string types, this one on a tie.
const TCvxDataType* Longer(const TCvxStringType* This, const TCvxDataType* Other) {
  // Other must be a string type, as AsString is used without a test; both callers check the family
  // first. The lengths compared are in characters, not bytes.
  return AsString(Other)->MaxLength() > This->MaxLength() ? Other : This;
}

}  // namespace

// ---- TCvxCharType ----

TCvxCharType::TCvxCharType(bool ANullable, int16_t ALevel) : TCvxDataType(ctChar, ANullable, ALevel) {}

// The second byte of a nullable character is its null marker.
int16_t TCvxCharType::GetDataSize() const { return static_cast<int16_t>(Nullable() ? 2 : 1); }
bool TCvxCharType::GetHasNullByte() const { return Nullable(); }

std::u16string TCvxCharType::GetSqlName() const { return Nullable() ? u"CHAR(1)" : u"CHAR(1) NOT NULL"; }
std::u16string TCvxCharType::GetCvpName() const { return u"String"; }

void TCvxCharType::StoreChar(TCvxDataValue& ThisValue, uint8_t Ch, bool NotNull) const {
  Stamp(ThisValue);
  WriteFieldChar(FieldPtr(ThisValue), 0, GetDataSize(), HasNullByte(), Level(), static_cast<char>(Ch), !NotNull);
}

// A nullable character defaults to null, unlike the string types below, whose default is an empty
// text that is not null.
void TCvxCharType::GetDefault(TCvxDataValue& ThisValue) const {
  if (Nullable())
    SetNull(ThisValue);
  else
    StoreChar(ThisValue, 0, true);
}

void TCvxCharType::GetMaximum(TCvxDataValue& ThisValue) const { StoreChar(ThisValue, 254, true); }
void TCvxCharType::GetMinimum(TCvxDataValue& ThisValue) const { GetDefault(ThisValue); }
int32_t TCvxCharType::GetSize(const TCvxDataValue&) const { return GetDataSize(); }

// An unassigned source clears the target and a reference is copied as a reference. Otherwise the
// raw field bytes are copied, the null marker among them, so null needs no case of its own.
void TCvxCharType::CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const {
  if (!ThisValue.Assigned) return DoneValue(OtherValue);
  if (IsReference(ThisValue)) return CopyReference(ThisValue, OtherValue);
  if (!OtherValue.Assigned) {
    OtherValue.ColumnType = ThisValue.ColumnType;
    OtherValue.Assigned = true;
  }
  // The target's column type is set above only when it was unassigned; one that is already
  // assigned keeps its own.
  std::memcpy(FieldPtr(OtherValue), ThisValue.Number, GetDataSize());
}

void TCvxCharType::SetReference(TCvxDataValue& ThisValue, void* Ref) const { MakeReference(ThisValue, ctChar, Ref); }

void TCvxCharType::SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue, const TCvxDataType*) const {
  ReferToValue(ThisValue, OtherValue);
}

void TCvxCharType::Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                          const TCvxDataType* OtherType) const {
  if (AssignedEmptyOrNull(ThisValue, OtherValue, OtherType)) return;
  SetAnsiString(ThisValue, OtherType->GetAnsiString(OtherValue));
}

bool TCvxCharType::IsNull(const TCvxDataValue& ThisValue) const {
  return Nullable() && IsFieldNull(FieldPtr(ThisValue), ctChar, 0, GetDataSize(), HasNullByte(), Level());
}

void TCvxCharType::SetNull(TCvxDataValue& ThisValue) const {
  if (!Nullable()) RaiseNotNullable(SqlName());
  Stamp(ThisValue);
  WriteFieldNull(FieldPtr(ThisValue), 0, GetDataSize(), ctChar, HasNullByte(), Level());
}

// Keeps the first byte and drops the rest, so "ABC" stores "A". An empty text stores character 0
// as a value that is not null; null has to be set through SetNull.
void TCvxCharType::SetAnsiString(TCvxDataValue& ThisValue, const char* Str, int32_t Len) const {
  StoreChar(ThisValue, Len > 0 ? static_cast<uint8_t>(Str[0]) : 0, true);
}

// Null gives an empty string, while a stored character 0 gives a string of length one. CompareTo
// relies on this when it takes element 0 after its null test.
std::string TCvxCharType::GetAnsiString(const TCvxDataValue& ThisValue) const {
  if (IsNull(ThisValue)) return {};
  char Ch = 0;
  ReadFieldChar(FieldPtr(ThisValue), 0, GetDataSize(), HasNullByte(), Level(), Ch);
  return std::string(1, Ch);
}

int32_t TCvxCharType::CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                const TCvxDataType* OtherType, TStrCmpOptions) const {
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return CVX_CMP_UNDETERMINED;
  const std::string Other = OtherType->GetAnsiString(OtherValue);
  // Compared as unsigned bytes, so characters from 128 up sort after ASCII whether or not char is
  // signed. Collation and options play no part, and only the first character of the other text
  // counts, an empty one as 0.
  const uint8_t A = static_cast<uint8_t>(GetAnsiString(ThisValue)[0]);
  const uint8_t B = Other.empty() ? 0 : static_cast<uint8_t>(Other[0]);
  return A < B ? CVX_CMP_LESS : A > B ? CVX_CMP_GREATER : CVX_CMP_EQUAL;
}

bool TCvxCharType::CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const {
  return OtherType->ColumnType() == ctChar || IsAnsiStringType(OtherType) ||
         TCvxDataType::CanConvertFrom(OtherType, Explicitly);
}

void TCvxCharType::ConvertToString(const TCvxDataValue& ThisValue, std::u16string& Str) const {
  // Through the engine's code page, the same way ConvertFromString reads it.
  Str = IsNull(ThisValue) ? std::u16string() : AnsiToUtf16(GetAnsiString(ThisValue));
}

void TCvxCharType::ConvertFromString(TCvxDataValue& ThisValue, const std::u16string& Str) const {
  if (Str.empty()) return SetNullOrDefault(ThisValue);
  // Stricter than SetAnsiString, which cuts silently: more than one UTF-16 unit is an error here.
  // The units are counted before the conversion to the code page.
  if (Str.size() > 1) throw EkqConvertError(u"String too long");
  TCvxDataType::SetAnsiString(ThisValue, Utf16ToAnsi(Str));
}

// Of two character types the nullable one wins, so that a null from either side can be held.
// Against a string type the string wins, and any other type has no common type with this one.
const TCvxDataType* TCvxCharType::GetSuperType(const TCvxDataType* OtherType) const {
  if (OtherType->ColumnType() == ctChar) return !Nullable() && OtherType->Nullable() ? OtherType : this;
  return IsStringType(OtherType) ? OtherType : nullptr;
}

// ---- TCvxStringType ----

TCvxStringType::TCvxStringType(TCvxColumnType AColumnType, bool ANullable, int32_t AMaxLength,
                               const std::u16string& ACollationName, int16_t ALevel)
    : TCvxDataType(AColumnType, ANullable, ALevel), FLocaleId(0) {
  JoinFamily(kStringFamily);
  // Length 0 declares an unbounded string and passes the check. Memo types skip it, as their
  // length is ignored and set to INT32_MAX below.
  const int32_t Bound = AColumnType == ctString ? CVX_MAX_ANSI_STRING_LENGTH : CVX_MAX_WIDE_STRING_LENGTH;
  if (!IsMemoCode(AColumnType) && (AMaxLength < 0 || AMaxLength > Bound))
    throw ECvxEngine(189, TkqFormatArgs{AMaxLength, 1, Bound});
  FMaxLength = IsMemoCode(AColumnType) || AMaxLength == 0 ? INT32_MAX : AMaxLength;
  FCollationName = ACollationName;
  if (!ParseCollationName(ACollationName, FLocaleId, FStrCmpOptions)) throw ECvxEngine(138, ACollationName);
  // Width of the length prefix, chosen by the longest text it must count: one byte for
  // VARCHAR(255), two for VARCHAR(256), four for memo and unbounded strings. FMaxLength must be
  // set before this. A wide string takes two bytes even when short.
  FSizeBytes = static_cast<int8_t>(IsMemoCode(AColumnType)                       ? 4
                                   : AColumnType == ctString && FMaxLength < 256 ? 1
                                   : FMaxLength <= 65535                          ? 2
                                                                                  : 4);
  // Nullable types above level 5 put the null marker first. Unbounded strings do so at any level,
  // as they have no fixed end to put it after. Wide types are built with level 1, so theirs leads
  // only when they are unbounded. -1 means there is no leading marker.
  FLeading = static_cast<int8_t>(Nullable() && (Level() > 5 || IsUnbounded()) ? 0 : -1);
}

// The complement of the rule for FLeading: a nullable type has exactly one of the two markers, a
// type that is not nullable has neither. A nullable VARCHAR(10) at level 5 takes 12 bytes, with
// the marker last at offset 11, however short the text in it is.
int32_t TCvxStringType::TrailingIndicator() const {
  return Nullable() && !IsUnbounded() && Level() < 6 ? CharsOffset() + FMaxLength * CharSize() : -1;
}

// Hands the offsets to code that reads fields without this class. For a type that is not nullable
// IndicatorAt keeps its initial value.
TCvxStringType::TFieldLayout TCvxStringType::FieldLayout() const {
  TFieldLayout Layout;
  if (Nullable()) Layout.IndicatorAt = LeadingIndicator() >= 0 ? LeadingIndicator() : TrailingIndicator();
  Layout.LengthAt = PrefixOffset();
  Layout.LengthBytes = FSizeBytes;
  Layout.CharsAt = CharsOffset();
  return Layout;
}

// An owned buffer is read through AnsiValue for wide values too, although OwnedBuffer stores
// theirs in WideValue. This relies on both pointers sharing one place in the value. The result is
// null when nothing has been stored yet.
uint8_t* TCvxStringType::BufferOf(const TCvxDataValue& Value) {
  return IsReference(Value) ? static_cast<uint8_t*>(Value.DataPtr) : Value.AnsiValue.YStr;
}

uint8_t* TCvxStringType::CharsOf(const TCvxDataValue& Value) const {
  uint8_t* Buffer = BufferOf(Value);
  return Buffer ? Buffer + CharsOffset() : nullptr;
}

// Makes sure the value can take Len characters and leaves the length prefix and marker to the
// caller. The buffer may move, so pointers into it must be fetched again afterwards.
void TCvxStringType::Reserve(TCvxDataValue& ThisValue, int32_t Len) const {
  // A value of another kind holds no string buffer: it starts afresh.
  if (ThisValue.Assigned && !IsReference(ThisValue) && !IsStringCode(ValueCode(ThisValue))) InitValue(ThisValue);
  Stamp(ThisValue);
  // A referenced field has the fixed room of its record and cannot grow; StoreChars keeps within
  // it by cutting to FMaxLength.
  if (IsReference(ThisValue)) return;
  // A bounded string gets its full declared room at once, so later stores of the same type need no
  // new block. An unbounded one gets what is asked, but at least 80 characters, so that short
  // texts do not reallocate again and again.
  const int32_t Room = IsUnbounded() ? std::max(Len, kMinUnboundedRoom) : FMaxLength;
  // CharsOffset already covers a leading marker and the prefix, so only a trailing marker needs a
  // byte more. VARCHAR(10), nullable at level 5, needs 1 + 10 + 1 = 12.
  const int32_t Needed = CharsOffset() + Room * CharSize() + (TrailingIndicator() < 0 ? 0 : 1);
  uint8_t*& Buffer = OwnedBuffer(ThisValue);
  int32_t& Size = OwnedSize(ThisValue);
  if (Buffer && Size >= Needed) return;
  void* Block = Buffer;
  TkqMemory::ReallocMemory(Block, Needed);
  Buffer = static_cast<uint8_t*>(Block);
  // Only the added part is cleared, so the text already held survives growth. This needs Size to
  // be 0 whenever there is no buffer, or the start of a new block would stay unset.
  std::memset(Buffer + Size, 0, static_cast<size_t>(Needed - Size));
  Size = Needed;
}

// Narrow and wide values keep pointer and size in different members. OwnedSize must choose by the
// same test, or a pointer would be paired with another buffer's size.
uint8_t*& TCvxStringType::OwnedBuffer(TCvxDataValue& Value) const {
  return CharSize() == 1 ? Value.AnsiValue.YStr : Value.WideValue.XStr;
}

int32_t& TCvxStringType::OwnedSize(TCvxDataValue& Value) const {
  return CharSize() == 1 ? Value.AnsiValue.YSize : Value.WideValue.XSize;
}

// A marker of 0 means null and 1 means a value. Types that are not nullable have neither offset,
// so nothing is written for them. The buffer must exist by now.
void TCvxStringType::SetIndicator(TCvxDataValue& ThisValue, bool NotNull) const {
  uint8_t* Buffer = BufferOf(ThisValue);
  if (LeadingIndicator() >= 0) Buffer[LeadingIndicator()] = NotNull;
  if (TrailingIndicator() >= 0) Buffer[TrailingIndicator()] = NotNull;
}

// The one path by which characters enter a value. Chars may be null when Len is 0, which is how
// GetDefault stores an empty text.
void TCvxStringType::StoreChars(TCvxDataValue& ThisValue, const void* Chars, int32_t Len) const {
  // Text beyond the declared length is cut without an error, and a negative length counts as
  // empty. For a reference this is what keeps the copy inside its field.
  Len = std::clamp(Len, 0, FMaxLength);
  const size_t Bytes = static_cast<size_t>(Len) * CharSize();
  // The source may lie in this very buffer, which growing may move: only
  // then is it copied first.
  std::string Copy;
  if (Bytes && !IsReference(ThisValue)) {
    const uint8_t* Buffer = OwnedBuffer(ThisValue);
    const auto* Source = static_cast<const uint8_t*>(Chars);
    if (Buffer && std::less_equal<>()(Buffer, Source) && std::less<>()(Source, Buffer + OwnedSize(ThisValue))) {
      Copy.assign(static_cast<const char*>(Chars), Bytes);
      Chars = Copy.data();
    }
  }
  Reserve(ThisValue, Len);
  // memmove, because source and target may overlap: a reference takes no copy above, and its
  // source can lie in the same field.
  if (Bytes) std::memmove(CharsOf(ThisValue), Chars, Bytes);
  SetLength(ThisValue, Len);
  SetIndicator(ThisValue, true);
}

// Gives the value a buffer of its own before a computed result is stored. Without it, a result
// still referring to a record field would be written into that record.
void TCvxStringType::MakeOwned(TCvxDataValue& ThisValue) const {
  // A reference owns nothing; Reserve drops a value of another kind.
  if (IsReference(ThisValue)) InitValue(ThisValue);
  Reserve(ThisValue, 0);
  ThisValue.ColumnType = ColumnType();
}

// Len counts characters, not bytes, and must fit the prefix; StoreChars has cut it by then. The
// buffer must exist.
void TCvxStringType::SetLength(TCvxDataValue& Value, int32_t Len) const {
  uint8_t* Buffer = BufferOf(Value);
  switch (SizeByteCount()) {
    case 1:
      return TkqMemory::WriteUInt8(Buffer, PrefixOffset(), static_cast<uint8_t>(Len));
    case 2:
      // The casts keep the 16 bits as they are: 40000 is stored as -25536, and GetLength turns it
      // back into 40000 through uint16_t.
      return TkqMemory::WriteInt16(Buffer, PrefixOffset(), static_cast<int16_t>(static_cast<uint16_t>(Len)));
    default:
      return TkqMemory::WriteInt32(Buffer, PrefixOffset(), Len);
  }
}

// Does not look at the null marker. SetNull leaves an older length in place, so a null value may
// report one; ask IsNull first.
int32_t TCvxStringType::GetLength(const TCvxDataValue& Value) const {
  const uint8_t* Buffer = BufferOf(Value);
  return Buffer ? GetLength(static_cast<const void*>(Buffer)) : 0;
}

int32_t TCvxStringType::GetLength(const void* Ptr) const {
  switch (SizeByteCount()) {
    case 1:
      return TkqMemory::ReadUInt8(Ptr, PrefixOffset());
    case 2:
      return static_cast<uint16_t>(TkqMemory::ReadInt16(Ptr, PrefixOffset()));
    default:
      return TkqMemory::ReadInt32(Ptr, PrefixOffset());
  }
}

// Appends one character of value 0 when there is room and leaves a text of full length unchanged.
void TCvxStringType::GetMaximumFill(TCvxDataValue& ThisValue) const {
  const int32_t Len = GetLength(ThisValue);
  if (Len >= FMaxLength) return;
  // CharsOf is called again after this because growing may move the buffer.
  Reserve(ThisValue, Len + 1);
  std::memset(CharsOf(ThisValue) + static_cast<size_t>(Len) * CharSize(), 0, CharSize());
  SetLength(ThisValue, Len + 1);
}

// The inverse of GetDataSize for bounded strings: the marker byte goes first, then the prefix. A
// nullable VARCHAR(20) of 22 bytes gives 21 and then 20. For narrow strings 256 is the limit, as
// VARCHAR(255) takes 1 + 255 bytes; VARCHAR(256) takes 258.
int32_t TCvxStringType::CalcMaxLength(TCvxColumnType ColumnType, bool Nullable, int32_t Size, int16_t) {
  if (Nullable) --Size;
  if (ColumnType == ctWideString) return (Size - 2) / 2;
  return Size <= 256 ? Size - 1 : Size - 2;
}

bool TCvxStringType::IsSupportedCollation(const std::u16string& CollationName) {
  uint32_t LocaleId;
  TStrCmpOptions Options;
  return ParseCollationName(CollationName, LocaleId, Options);
}

int16_t TCvxStringType::GetDataSize() const {
  // Memo values live in the memo file; the record holds a 4-byte reference.
  if (IsMemoCode(ColumnType())) return 4;
  // -1 says that there is no fixed size. Other strings take their full declared room in the
  // record: a nullable VARWCHAR(20) has 1 + 2 + 40 = 43 bytes.
  if (IsUnbounded()) return -1;
  return static_cast<int16_t>((Nullable() ? 1 : 0) + SizeByteCount() + FMaxLength * CharSize());
}

bool TCvxStringType::GetHasNullByte() const { return Nullable(); }
std::u16string TCvxStringType::GetCvpName() const { return u"String"; }

// Types are immutable, so a change means another type object. DeclaredLength is passed, not
// FMaxLength, because the latter holds INT32_MAX where no bound was declared.
const TCvxDataType* TCvxStringType::GetNullableType(bool Nullable) const {
  if (Nullable == this->Nullable()) return this;
  return GetStringType(ColumnType(), Nullable, DeclaredLength(), FCollationName, Level());
}

const TCvxDataType* TCvxStringType::GetLevelType(int16_t Level) const {
  if (Level == this->Level()) return this;
  if (IsMemoCode(ColumnType())) return GetDataType(ColumnType(), Nullable(), Level);
  return GetStringType(ColumnType(), Nullable(), DeclaredLength(), FCollationName, Level);
}

void TCvxStringType::GetDefault(TCvxDataValue& ThisValue) const { StoreChars(ThisValue, nullptr, 0); }

void TCvxStringType::GetMaximum(TCvxDataValue& ThisValue) const {
  GetDefault(ThisValue);
  GetMaximumFill(ThisValue);
}

// Above level 3 null counts as the lowest value of a nullable string; up to level 3 the empty text
// does.
void TCvxStringType::GetMinimum(TCvxDataValue& ThisValue) const {
  if (Nullable() && Level() > 3)
    SetNull(ThisValue);
  else
    GetDefault(ThisValue);
}

// The bytes the present text needs, not those of the field: a nullable VARWCHAR(20) holding 5
// characters gives 1 + 2 + 10 = 13, where GetDataSize gives 43.
int32_t TCvxStringType::GetSize(const TCvxDataValue& ThisValue) const {
  return (Nullable() ? 1 : 0) + SizeByteCount() + GetLength(ThisValue) * CharSize();
}

// A reference is copied as a reference, so both values then read the same field. An owned text is
// copied through Assign, because two values sharing one buffer would both free it.
void TCvxStringType::CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const {
  if (!ThisValue.Assigned) return DoneValue(OtherValue);
  if (IsReference(ThisValue)) return SetReference(OtherValue, ThisValue.DataPtr);
  Assign(OtherValue, ThisValue, this);
}

void TCvxStringType::SetReference(TCvxDataValue& ThisValue, void* Ref) const {
  // An owned buffer must be freed before the reference takes the value over, as its pointer would
  // otherwise be lost.
  DoneValue(ThisValue);
  MakeReference(ThisValue, ColumnType(), Ref);
}

// Refers to the other value's buffer without owning it. The reference holds only while that buffer
// stays where it is: a later store that grows it, or DoneValue on the other value, leaves the
// reference dangling.
void TCvxStringType::SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue, const TCvxDataType*) const {
  SetReference(ThisValue, BufferOf(OtherValue));
}

// Frees with the member OwnedBuffer picks by character size, so a value must be released by a type
// of the width that filled it. InitValue follows even when nothing was freed, so the value ends up
// in its initial state either way.
void TCvxStringType::DoneValue(TCvxDataValue& ThisValue) const {
  // Only an owned string value holds a buffer.
  if (ThisValue.Assigned && !IsReference(ThisValue) && IsStringCode(ValueCode(ThisValue)) && OwnedBuffer(ThisValue)) {
    void* Block = OwnedBuffer(ThisValue);
    TkqMemory::FreeMemory(Block);
  }
  InitValue(ThisValue);
}

// A nullable value without a buffer counts as null, as nothing was ever stored in it. A type that
// is not nullable answers false even then.
bool TCvxStringType::IsNull(const TCvxDataValue& ThisValue) const {
  if (!Nullable()) return false;
  const uint8_t* Buffer = BufferOf(ThisValue);
  if (!Buffer) return true;
  return Buffer[LeadingIndicator() >= 0 ? LeadingIndicator() : TrailingIndicator()] == 0;
}

void TCvxStringType::SetNull(TCvxDataValue& ThisValue) const {
  if (!Nullable()) RaiseNotNullable(SqlName());
  // Asked before Reserve, which supplies a buffer. Only a new buffer gets length 0; an existing
  // one keeps its old length and characters behind the null marker.
  const bool Fresh = !BufferOf(ThisValue);
  Reserve(ThisValue, 0);
  if (Fresh) SetLength(ThisValue, 0);
  SetIndicator(ThisValue, false);
}

void TCvxStringType::ConvertToString(const TCvxDataValue& ThisValue, std::u16string& Str) const {
  GetWideString(ThisValue, Str);
}

void TCvxStringType::ConvertFromString(TCvxDataValue& ThisValue, const std::u16string& Str) const {
  SetWideString(ThisValue, Str);
}

const TCvxDataType* TCvxStringType::GetResultDataType(TCvxDataUnaryOperator Op) const {
  return Op == duoStringUpper || Op == duoStringLower ? this : nullptr;
}

// ---- TCvxAnsiStringType ----

std::u16string TCvxAnsiStringType::GetSqlName() const {
  if (ColumnType() == ctMemo) return u"LONGVARCHAR";
  if (CollationName().empty()) return kqFormat(u"VARCHAR(%d)", {MaxLength()});
  return kqFormat(u"VARCHAR(%d) COLLATE %s", {MaxLength(), CollationName()});
}

void TCvxAnsiStringType::Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                const TCvxDataType* OtherType) const {
  // Values that are unassigned or null are dealt with here, so the code below can rely on real
  // characters.
  if (AssignedEmptyOrNull(ThisValue, OtherValue, OtherType)) return;
  // Between narrow strings the bytes are copied as they stand, without code page conversion even
  // when the collations differ. StoreChars cuts a text too long for this type.
  if (const auto* Other = AsString(OtherType); Other && IsAnsiStringType(Other))
    return StoreChars(ThisValue, Other->CharsOf(OtherValue), Other->GetLength(OtherValue));
  TCvxDataType::SetAnsiString(ThisValue, OtherType->GetAnsiString(OtherValue));
}

void TCvxAnsiStringType::SetAnsiString(TCvxDataValue& ThisValue, const char* Str, int32_t Len) const {
  StoreChars(ThisValue, Str, Len);
}

void TCvxAnsiStringType::SetWideString(TCvxDataValue& ThisValue, const std::u16string& Str) const {
  SetWideText(ThisValue, Str);
}

void TCvxAnsiStringType::SetWideText(TCvxDataValue& ThisValue, std::u16string_view Str) const {
  // Plain ASCII that fits is its own bytes: copied straight into the value's
  // own buffer, as StoreChars would store the converted bytes. A text that is
  // not ASCII throughout goes the whole way below; its bytes are at least as
  // many as the units copied (each character before the first other unit
  // stays one byte, the last of them at most composed with a mark into one),
  // so they cover every byte copied here.
  const auto* Source = reinterpret_cast<const uint8_t*>(Str.data());
  const uint8_t* Own = IsReference(ThisValue) ? nullptr : OwnedBuffer(ThisValue);
  const bool InOwn = Own && std::less_equal<>()(Own, Source) && std::less<>()(Source, Own + OwnedSize(ThisValue));
  // The fast way needs a text that fits uncut. A source inside this value's own buffer is excluded
  // because Reserve could move that buffer while Str still points into the old one.
  if (Str.size() <= static_cast<size_t>(MaxLength()) && !IsReference(ThisValue) && !InOwn) {
    const auto Len = static_cast<int32_t>(Str.size());
    Reserve(ThisValue, Len);
    // Length and marker are set only once the whole text proved to be ASCII. After a partial run
    // the full conversion below overwrites the bytes copied so far.
    if (CopyAsciiRun(Str, reinterpret_cast<char*>(CharsOf(ThisValue))) == Str.size()) {
      SetLength(ThisValue, Len);
      SetIndicator(ThisValue, true);
      return;
    }
  }
  // Converted in a buffer the thread keeps, not in one made per value; a
  // large one is given back.
  thread_local std::string Bytes;
  Utf16ToAnsiInto(Str, EngineAnsiCodePage(), Bytes);
  SetAnsiString(ThisValue, Bytes.data(), static_cast<int32_t>(Bytes.size()));
  if (Bytes.capacity() > 65536) std::string().swap(Bytes);
}

// Converts with the code page of the type's collation, where SetWideText uses the engine's. The
// text is cut in UTF-16 units first; if the code page needs several bytes for a character,
// StoreChars cuts again in bytes.
void TCvxAnsiStringType::SetAsWideString(TCvxDataValue& ThisValue, const std::u16string& Str) const {
  const std::u16string_view Cut = std::u16string_view(Str).substr(0, static_cast<size_t>(MaxLength()));
  TCvxDataType::SetAnsiString(ThisValue, Utf16ToAnsi(Cut, static_cast<uint32_t>(LocaleCodePage(LocaleId()))));
}

std::string TCvxAnsiStringType::GetAnsiString(const TCvxDataValue& ThisValue) const {
  const uint8_t* Chars = CharsOf(ThisValue);
  return Chars ? std::string(reinterpret_cast<const char*>(Chars), static_cast<size_t>(GetLength(ThisValue)))
               : std::string();
}

// Points into the value's buffer, so it is valid only until the next change of the value.
// StoreChars writes no terminator after the text, so the end has to come from GetLength.
const char* TCvxAnsiStringType::GetPAnsiChar(const TCvxDataValue& ThisValue) const {
  const uint8_t* Chars = CharsOf(ThisValue);
  return Chars ? reinterpret_cast<const char*>(Chars) : "";
}

void TCvxAnsiStringType::GetWideString(const TCvxDataValue& ThisValue, std::u16string& Str) const {
  const uint8_t* Chars = CharsOf(ThisValue);
  const std::string_view Text =
      Chars ? std::string_view(reinterpret_cast<const char*>(Chars), static_cast<size_t>(GetLength(ThisValue)))
            : std::string_view();
  WidenAnsi(Text, Str);
}

// Reads a record field without building a value. On null it returns false and leaves Chars
// untouched; otherwise Chars is a view into the record and lives no longer than the field's bytes
// do.
bool TCvxAnsiStringType::ReadField(const void* Field, std::string_view& Chars) const {
  const auto* Buffer = static_cast<const uint8_t*>(Field);
  if (Nullable() && Buffer[LeadingIndicator() >= 0 ? LeadingIndicator() : TrailingIndicator()] == 0) return false;
  Chars = std::string_view(reinterpret_cast<const char*>(Buffer + CharsOffset()),
                           static_cast<size_t>(GetLength(static_cast<const void*>(Buffer))));
  return true;
}

// Does not test the null marker, so the caller must already know that the field is not null.
void TCvxAnsiStringType::FieldWideString(const void* Field, std::u16string& Str) const {
  const auto* Buffer = static_cast<const uint8_t*>(Field);
  // A one-byte length read in place, as GetLength reads it.
  const int32_t Length =
      SizeByteCount() == 1 ? Buffer[PrefixOffset()] : GetLength(static_cast<const void*>(Buffer));
  const std::string_view Text(reinterpret_cast<const char*>(Buffer + CharsOffset()), static_cast<size_t>(Length));
  WidenAnsi(Text, Str);
}

bool TCvxAnsiStringType::CanCompareTo(const TCvxDataType* OtherType) const { return IsAnsiStringType(OtherType); }

// Null on either side gives an undetermined result, not an order. The locale is this type's, and
// its collation options are added to those of the caller; a value of another type is compared by
// its ANSI text.
int32_t TCvxAnsiStringType::CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                      const TCvxDataType* OtherType, TStrCmpOptions Options) const {
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return CVX_CMP_UNDETERMINED;
  std::string Holder;
  const std::string_view Other = AnsiCharsOf(OtherValue, OtherType, Holder);
  const auto* Chars = reinterpret_cast<const char*>(CharsOf(ThisValue));
  return ToCompareResult(CompareAnsiStrLocale(Chars ? Chars : "", Other.data(), GetLength(ThisValue),
                                              Combine(Options, StrCmpOptions()), LocaleId(),
                                              static_cast<int32_t>(Other.size())));
}

bool TCvxAnsiStringType::CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const {
  // Converting between collations of different locales has to be asked for explicitly; with the
  // same locale it may happen implicitly.
  if (IsAnsiStringType(OtherType) && (Explicitly || AsString(OtherType)->LocaleId() == LocaleId())) return true;
  return TCvxDataType::CanConvertFrom(OtherType, Explicitly);
}

void TCvxAnsiStringType::ConvertFrom(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                     const TCvxDataType* OtherType) const {
  // The rest handles conversion in place, for instance an integer value turned into its own text.
  // Writing straight into the value would destroy the source while it is still being read.
  if (&ThisValue != &OtherValue) return Assign(ThisValue, OtherValue, OtherType);
  TCvxDataValue Fresh;
  InitValue(Fresh);
  try {
    Assign(Fresh, OtherValue, OtherType);
  } catch (...) {
    // If the conversion fails, only the temporary is released and the original value is left as it
    // was.
    DoneValue(Fresh);
    throw;
  }
  // The old content is released by its own type, which knows what it holds. The plain copy then
  // hands Fresh's buffer to ThisValue, so Fresh must not be released as well.
  OtherType->DoneValue(ThisValue);
  ThisValue = Fresh;
}

bool TCvxAnsiStringType::Matches(const TCvxDataValue& Value, const TCvxDataValue& Pattern,
                                 const TCvxDataType* OtherType, char16_t MultiJoker, char16_t SingleJoker,
                                 char16_t Escape) const {
  if (IsNull(Value)) return false;
  return MatchesText(reinterpret_cast<const char*>(CharsOf(Value)), GetLength(Value), Pattern, OtherType, MultiJoker,
                     SingleJoker, Escape);
}

// Matches characters straight from a field or a value, so no value has to be built for the text. A
// null pattern matches nothing. Jokers and escape are narrowed to char here, so they must be
// single-byte characters.
bool TCvxAnsiStringType::MatchesText(const char* Chars, int32_t Len, const TCvxDataValue& Pattern,
                                     const TCvxDataType* OtherType, char16_t MultiJoker, char16_t SingleJoker,
                                     char16_t Escape) const {
  if (OtherType->IsNull(Pattern)) return false;
  std::string Holder;
  const std::string_view Mask = AnsiCharsOf(Pattern, OtherType, Holder);
  return MatchesPatternAnsi(Chars ? Chars : "", Mask.data(), Len, static_cast<char>(Escape),
                            static_cast<char>(MultiJoker), static_cast<char>(SingleJoker), StrCmpOptions(), LocaleId(),
                            static_cast<int32_t>(Mask.size()));
}

const TCvxDataType* TCvxAnsiStringType::GetSuperType(const TCvxDataType* OtherType) const {
  return IsAnsiStringType(OtherType) ? Longer(this, OtherType) : nullptr;
}

const TCvxDataType* TCvxAnsiStringType::GetResultDataTypeWith(TCvxDataBinaryOperator Op, const TCvxDataType* DataType1,
                                                              const TCvxDataType* DataType2) const {
  if (Op != dboPlus || !IsAnsiStringType(DataType1) || !IsAnsiStringType(DataType2)) return nullptr;
  // Concatenating with null gives null, so the result must be nullable as soon as one operand is.
  const bool Either = DataType1->Nullable() || DataType2->Nullable();
  if (DataType1->ColumnType() == ctMemo || DataType2->ColumnType() == ctMemo)
    return GetStringType(ctMemo, Either, 0, CollationName(), Level());
  // Added in 64 bits because an unbounded operand counts as INT32_MAX and would overflow 32.
  // VARCHAR(10) and VARCHAR(20) give VARCHAR(30); larger sums are capped at the limit.
  const int64_t Sum = int64_t{AsString(DataType1)->MaxLength()} + AsString(DataType2)->MaxLength();
  return GetStringType(ctString, Either, static_cast<int32_t>(std::min<int64_t>(Sum, CVX_MAX_ANSI_STRING_LENGTH)),
                       CollationName(), Level());
}

void TCvxAnsiStringType::CalculateWith(TCvxDataBinaryOperator Op, const TCvxDataValue& DataValue1,
                                       const TCvxDataValue& DataValue2, TCvxDataValue& ResultValue,
                                       const TCvxDataType* DataType1, const TCvxDataType* DataType2,
                                       const TCvxDataType* ResultType) const {
  if (Op != dboPlus) RaiseOperationNotSupported();
  if (DataType1->IsNull(DataValue1) || DataType2->IsNull(DataValue2)) return ResultType->SetNull(ResultValue);
  std::string Holder1, Holder2;
  // The joined text is complete before the result is touched, so ResultValue may be one of the
  // operands.
  std::string Text(AnsiCharsOf(DataValue1, DataType1, Holder1));
  Text += AnsiCharsOf(DataValue2, DataType2, Holder2);
  // A narrow string result is detached from any field it refers to and filled from the bytes
  // directly. Other result types take the text through their own SetAnsiString.
  if (const auto* Result = AsString(ResultType); Result && !IsWideStringType(Result)) {
    Result->MakeOwned(ResultValue);
    return Result->SetAnsiString(ResultValue, Text.data(), static_cast<int32_t>(Text.size()));
  }
  ResultType->SetAnsiString(ResultValue, Text);
}

void TCvxAnsiStringType::CalculateWith(TCvxDataUnaryOperator Op, TCvxDataValue& ThisValue,
                                       const TCvxDataValue& ArgumentValue, const TCvxDataType* ArgumentType) const {
  if (Op != duoStringUpper && Op != duoStringLower) RaiseOperationNotSupported();
  const bool Null = ArgumentType->IsNull(ArgumentValue);
  // Copied out before MakeOwned, which may discard ThisValue's content, and ThisValue may be the
  // argument itself.
  std::string Text = Null ? std::string() : ArgumentType->GetAnsiString(ArgumentValue);
  MakeOwned(ThisValue);
  if (Null) return SetNull(ThisValue);
  const auto Len = static_cast<int32_t>(Text.size());
  if (Op == duoStringUpper)
    UpperCaseAnsiStrLocale(Text.data(), Text.data(), Len, LocaleId(), Len);
  else
    LowerCaseAnsiStrLocale(Text.data(), Text.data(), Len, LocaleId(), Len);
  // Case is changed in place with the same length for source and target, so the text keeps its
  // byte count.
  SetAnsiString(ThisValue, Text.data(), Len);
}

// ---- TCvxWideStringType ----

TCvxWideStringType::TCvxWideStringType(TCvxColumnType AColumnType, bool ANullable, int32_t AMaxLength,
                                       const std::u16string& ACollationName)
    : TCvxStringType(AColumnType, ANullable, AMaxLength, ACollationName, 1) {}

std::u16string TCvxWideStringType::GetSqlName() const {
  return ColumnType() == ctWideMemo ? u"LONGVARWCHAR" : kqFormat(u"VARWCHAR(%d)", {MaxLength()});
}

void TCvxWideStringType::Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                const TCvxDataType* OtherType) const {
  if (AssignedEmptyOrNull(ThisValue, OtherValue, OtherType)) return;
  // Wide to wide copies the units unchanged. A source of another type is asked for its wide text,
  // which for a narrow string goes through the engine's code page.
  if (const auto* Other = AsString(OtherType); Other && IsWideStringType(Other))
    return StoreChars(ThisValue, Other->CharsOf(OtherValue), Other->GetLength(OtherValue));
  TCvxDataType::SetWideString(ThisValue, OtherType->GetWideString(OtherValue));
}

void TCvxWideStringType::SetAnsiString(TCvxDataValue& ThisValue, const char* Str, int32_t Len) const {
  // A negative length is raised to 0 first, since cast to size_t it would become an enormous one.
  TCvxDataType::SetWideString(ThisValue, AnsiToUtf16(std::string_view(Str, static_cast<size_t>(std::max(Len, 0)))));
}

void TCvxWideStringType::SetWideString(TCvxDataValue& ThisValue, const char16_t* Str, int32_t Len) const {
  StoreChars(ThisValue, Str, Len);
}

std::string TCvxWideStringType::GetAnsiString(const TCvxDataValue& ThisValue) const {
  return Utf16ToAnsi(GetWideString(ThisValue));
}

// Gives an empty string when nothing is stored. A null value is not recognised here, so callers
// that care about null test IsNull first.
void TCvxWideStringType::GetWideString(const TCvxDataValue& ThisValue, std::u16string& Str) const {
  const uint8_t* Chars = CharsOf(ThisValue);
  Str = Chars ? ReadUnits(Chars, GetLength(ThisValue)) : std::u16string();
}

// Returned as bytes because the units may be unaligned; a caller must copy them before using them
// as char16_t.
const uint8_t* TCvxWideStringType::GetCharPtr(const TCvxDataValue& ThisValue) const { return CharsOf(ThisValue); }

bool TCvxWideStringType::CanCompareTo(const TCvxDataType* OtherType) const { return IsStringType(OtherType); }

int32_t TCvxWideStringType::CompareTo(const TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                                      const TCvxDataType* OtherType, TStrCmpOptions Options) const {
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return CVX_CMP_UNDETERMINED;
  const std::u16string This = GetWideString(ThisValue);
  // Both sides are compared in UTF-16, so a narrow string is widened first and characters missing
  // from the code page are not lost.
  const std::u16string Other = OtherType->GetWideString(OtherValue);
  return ToCompareResult(CompareStrLocale(This.data(), Other.data(), static_cast<int32_t>(This.size()),
                                          Combine(Options, StrCmpOptions()), LocaleId(),
                                          static_cast<int32_t>(Other.size())));
}

bool TCvxWideStringType::CanConvertFrom(const TCvxDataType* OtherType, bool Explicitly) const {
  // For string types the locale rule is final: if it refuses, the base class is not asked, unlike
  // in the narrow type.
  if (const auto* Other = AsString(OtherType)) return Explicitly || Other->LocaleId() == LocaleId();
  return TCvxDataType::CanConvertFrom(OtherType, Explicitly);
}

bool TCvxWideStringType::Matches(const TCvxDataValue& Value, const TCvxDataValue& Pattern,
                                 const TCvxDataType* OtherType, char16_t MultiJoker, char16_t SingleJoker,
                                 char16_t Escape) const {
  if (IsNull(Value) || OtherType->IsNull(Pattern)) return false;
  const std::u16string Text = GetWideString(Value);
  const std::u16string Mask = OtherType->GetWideString(Pattern);
  return MatchesPattern(Text.data(), Mask.data(), static_cast<int32_t>(Text.size()), Escape, MultiJoker, SingleJoker,
                        StrCmpOptions(), LocaleId(), static_cast<int32_t>(Mask.size()));
}

const TCvxDataType* TCvxWideStringType::GetSuperType(const TCvxDataType* OtherType) const {
  return IsStringType(OtherType) ? Longer(this, OtherType) : nullptr;
}

const TCvxDataType* TCvxWideStringType::GetResultDataTypeWith(TCvxDataBinaryOperator Op, const TCvxDataType* DataType1,
                                                              const TCvxDataType* DataType2) const {
  if (Op != dboPlus || !IsStringType(DataType1) || !IsStringType(DataType2)) return nullptr;
  const bool Either = DataType1->Nullable() || DataType2->Nullable();
  if (DataType1->ColumnType() == ctWideMemo || DataType2->ColumnType() == ctWideMemo)
    return GetStringType(ctWideMemo, Either, 0, CollationName(), Level());
  // Same 64-bit sum and cap as for narrow strings, but counted in UTF-16 units. A narrow operand
  // joins with its length in bytes taken as units.
  const int64_t Sum = int64_t{AsString(DataType1)->MaxLength()} + AsString(DataType2)->MaxLength();
  return GetStringType(ctWideString, Either, static_cast<int32_t>(std::min<int64_t>(Sum, CVX_MAX_WIDE_STRING_LENGTH)),
                       CollationName(), Level());
}

void TCvxWideStringType::CalculateWith(TCvxDataBinaryOperator Op, const TCvxDataValue& DataValue1,
                                       const TCvxDataValue& DataValue2, TCvxDataValue& ResultValue,
                                       const TCvxDataType* DataType1, const TCvxDataType* DataType2,
                                       const TCvxDataType* ResultType) const {
  if (Op != dboPlus) RaiseOperationNotSupported();
  if (DataType1->IsNull(DataValue1) || DataType2->IsNull(DataValue2)) return ResultType->SetNull(ResultValue);
  // Both operands are read into Text before MakeOwned, so the result may share a value with one of
  // them.
  const std::u16string Text = DataType1->GetWideString(DataValue1) + DataType2->GetWideString(DataValue2);
  if (const auto* Result = AsString(ResultType)) Result->MakeOwned(ResultValue);
  ResultType->SetWideString(ResultValue, Text);
}

void TCvxWideStringType::CalculateWith(TCvxDataUnaryOperator Op, TCvxDataValue& ThisValue,
                                       const TCvxDataValue& ArgumentValue, const TCvxDataType* ArgumentType) const {
  if (Op != duoStringUpper && Op != duoStringLower) RaiseOperationNotSupported();
  const bool Null = ArgumentType->IsNull(ArgumentValue);
  std::u16string Text = Null ? std::u16string() : ArgumentType->GetWideString(ArgumentValue);
  // Comes before the null case too, so a null result goes into a buffer of this value's own and
  // not into a field it referred to.
  MakeOwned(ThisValue);
  if (Null) return SetNull(ThisValue);
  const auto Len = static_cast<int32_t>(Text.size());
  if (Op == duoStringUpper)
    UpperCaseStrLocale(Text.data(), Text.data(), Len, LocaleId(), Len);
  else
    LowerCaseStrLocale(Text.data(), Text.data(), Len, LocaleId(), Len);
  SetWideString(ThisValue, Text.data(), Len);
}
