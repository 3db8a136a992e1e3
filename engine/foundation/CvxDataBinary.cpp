/*
 * Implements the types for blocks of bytes, for Relation columns and for null. A block value owns
 * its buffer: Assign, CopyTo and SetAnsiString all write through SetBytes, which copies the bytes,
 * and DoneValue gives the buffer back. Blob and Binary values share one layout and differ only in
 * code and field size. Relation operations do nothing, because such a column has no bytes in the
 * record. The null type turns what it writes into null and yields null from its calculations.
 */
#include "CvxDataBinary.h"

#include <cstring>
#include <string>

#include "engine/foundation/kqMemory.h"

using namespace CvxData;

namespace {

// Values of both codes keep their data in BinaryValue, so this test must pass before that member
// of the union is read or freed.
bool IsBinaryCode(TCvxColumnType Code) { return Code == ctBlob || Code == ctBinary; }

}  // namespace

// ---- TCvxBinaryType ----

TCvxBinaryType::TCvxBinaryType(TCvxColumnType AColumnType, bool ANullable, int32_t AMaxLength, int16_t ALevel)
    : TCvxDataType(AColumnType, ANullable, ALevel), FMaxLength(AMaxLength) {
  // IsBinaryType tests this bit, and CanConvertFrom relies on it to accept another binary type.
  JoinFamily(kBinaryFamily);
}

int16_t TCvxBinaryType::GetDataSize() const {
  // A Blob field is the 4-byte reference into the blob file.
  if (ColumnType() == ctBlob) return 4;
  // A nullable Binary of maximum length 20 takes 20 + 4 + 1 = 25 bytes, a not-null one 24.
  if (ColumnType() == ctBinary) return static_cast<int16_t>(FMaxLength + 4 + (Nullable() ? 1 : 0));
  return -1;
}

// A nullable Blob has no indicator byte either, which is why its field size stays 4.
bool TCvxBinaryType::GetHasNullByte() const { return ColumnType() == ctBinary && Nullable(); }
std::u16string TCvxBinaryType::GetSqlName() const { return u"LONGVARBINARY"; }
std::u16string TCvxBinaryType::GetCvpName() const { return u"Blob"; }

void TCvxBinaryType::GetDefault(TCvxDataValue&) const {}
void TCvxBinaryType::GetMaximum(TCvxDataValue&) const {}
void TCvxBinaryType::GetMinimum(TCvxDataValue&) const {}

// Returns 0 for an unassigned value or one of another kind, whose union bytes must not be read as
// a length. IsNull and GetAnsiString depend on this.
int32_t TCvxBinaryType::GetSize(const TCvxDataValue& ThisValue) const {
  return ThisValue.Assigned && IsBinaryCode(ValueCode(ThisValue)) ? ThisValue.BinaryValue.BlobLength : 0;
}

// The target gets a block of its own, so both values must be released separately.
void TCvxBinaryType::CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const {
  Assign(OtherValue, ThisValue, this);
}

void TCvxBinaryType::SetReference(TCvxDataValue&, void*) const {}
void TCvxBinaryType::SetReference(TCvxDataValue&, TCvxDataValue&, const TCvxDataType*) const {}

// A value of another kind is cleared but not freed, so its own type has to release it first.
void TCvxBinaryType::DoneValue(TCvxDataValue& ThisValue) const {
  if (ThisValue.Assigned && IsBinaryCode(ThisValue.ColumnType)) {
    void* Block = ThisValue.BinaryValue.Blob;
    TkqMemory::FreeMemory(Block);
  }
  InitValue(ThisValue);
}

void TCvxBinaryType::Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
                            const TCvxDataType* OtherType) const {
  if (AssignedEmptyOrNull(ThisValue, OtherValue, OtherType)) return;
  // AssignedEmptyOrNull has already dealt with unassigned and null sources. A source of another
  // kind leaves ThisValue unchanged.
  if (IsBinaryCode(OtherValue.ColumnType))
    SetBytes(ThisValue, OtherValue.BinaryValue.Blob, nullptr, OtherValue.BinaryValue.BlobLength, 0);
}

// Null is stored as length 0, so an empty block and a null are the same value.
bool TCvxBinaryType::IsNull(const TCvxDataValue& ThisValue) const { return GetSize(ThisValue) == 0; }

void TCvxBinaryType::SetNull(TCvxDataValue& ThisValue) const {
  if (!Nullable()) RaiseNotNullable(SqlName());
  if (!ThisValue.Assigned) InitValue(ThisValue);
  ThisValue.ColumnType = ColumnType();
  ThisValue.Assigned = true;
  // Blob and BlobSize stay as they are: the buffer remains owned, a later SetBytes can reuse it
  // and DoneValue still frees it.
  ThisValue.BinaryValue.BlobLength = 0;
}

void TCvxBinaryType::SetAnsiString(TCvxDataValue& ThisValue, const char* Str, int32_t Len) const {
  SetBytes(ThisValue, Str, nullptr, Len, 0);
}

std::string TCvxBinaryType::GetAnsiString(const TCvxDataValue& ThisValue) const {
  const int32_t Size = GetSize(ThisValue);
  return Size ? std::string(reinterpret_cast<const char*>(ThisValue.BinaryValue.Blob), static_cast<size_t>(Size))
              : std::string();
}

void TCvxBinaryType::SetBytes(TCvxDataValue& ThisValue, const void* Value1, const void* Value2, int32_t Size1,
                              int32_t Size2) const {
  // The sources may lie in this very block, which growing may move.
  std::string Bytes;
  // A size of 0 skips its source, so callers with a single piece may pass nullptr for the other.
  if (Size1 > 0) Bytes.append(static_cast<const char*>(Value1), static_cast<size_t>(Size1));
  if (Size2 > 0) Bytes.append(static_cast<const char*>(Value2), static_cast<size_t>(Size2));
  // Blob and BlobSize are read below and must start out cleared. A buffer held by a value of
  // another kind is not released here; its type must have done that before.
  if (!ThisValue.Assigned || !IsBinaryCode(ThisValue.ColumnType)) InitValue(ThisValue);
  ThisValue.ColumnType = ColumnType();
  ThisValue.Assigned = true;
  TCvxBinaryValue& Binary = ThisValue.BinaryValue;
  const auto Size = static_cast<int32_t>(Bytes.size());
  // The capacity only grows. Writing 10 bytes and then 15 reallocates to 15; writing 3 after that
  // keeps the capacity of 15 and sets BlobLength to 3.
  if (Binary.BlobSize < Size) {
    void* Block = Binary.Blob;
    TkqMemory::ReallocMemory(Block, Size);
    Binary.Blob = static_cast<uint8_t*>(Block);
    Binary.BlobSize = Size;
  }
  // With no bytes to store Blob may still be null, and memcpy must not be given a null pointer.
  if (Size) std::memcpy(Binary.Blob, Bytes.data(), Bytes.size());
  Binary.BlobLength = Size;
}

bool TCvxBinaryType::CanConvertFrom(const TCvxDataType* OtherType, bool) const {
  // Text has no binary form: no string converts to bytes, not even explicitly.
  if (IsNullType(OtherType)) return Nullable();
  return IsBinaryType(OtherType);
}

// The larger maximum wins, so 20 and 50 give the type with 50; on a tie this type is returned. A
// type that is not binary, the null type included, gives nullptr.
const TCvxDataType* TCvxBinaryType::GetSuperType(const TCvxDataType* OtherType) const {
  const auto* Other = dynamic_cast<const TCvxBinaryType*>(OtherType);
  if (!Other) return nullptr;
  return Other->MaxSize() > FMaxLength ? OtherType : this;
}

// ---- TCvxRelationType ----

TCvxRelationType::TCvxRelationType(bool ANullable, int16_t ALevel) : TCvxDataType(ctRelation, ANullable, ALevel) {}

int16_t TCvxRelationType::GetDataSize() const { return 0; }
bool TCvxRelationType::GetHasNullByte() const { return false; }
std::u16string TCvxRelationType::GetSqlName() const { return u"Relation"; }
std::u16string TCvxRelationType::GetCvpName() const { return u"Relation"; }
void TCvxRelationType::GetDefault(TCvxDataValue&) const {}
void TCvxRelationType::GetMaximum(TCvxDataValue&) const {}
void TCvxRelationType::GetMinimum(TCvxDataValue&) const {}
int32_t TCvxRelationType::GetSize(const TCvxDataValue&) const { return 0; }
void TCvxRelationType::CopyTo(const TCvxDataValue&, TCvxDataValue&) const {}
void TCvxRelationType::SetReference(TCvxDataValue&, void*) const {}
// A Relation column keeps no data in the record: there is nothing to refer to.
void TCvxRelationType::SetReference(TCvxDataValue&, TCvxDataValue&, const TCvxDataType*) const {}
void TCvxRelationType::Assign(TCvxDataValue&, const TCvxDataValue&, const TCvxDataType*) const {}
// A Relation never counts as null, and SetNull neither changes the value nor raises, even when the
// type is not nullable.
bool TCvxRelationType::IsNull(const TCvxDataValue&) const { return false; }
void TCvxRelationType::SetNull(TCvxDataValue&) const {}

// ---- TCvxNullType ----

TCvxNullType::TCvxNullType(int16_t ALevel) : TCvxDataType(ctNull, true, ALevel) {}

// The code is compared whole, since -1 has the reference bit set as part of its value.
bool TCvxNullType::IsValueOfType(const TCvxDataValue& Value) const {
  return Value.Assigned && Value.ColumnType == ctNull;
}

int16_t TCvxNullType::GetDataSize() const { return 0; }
bool TCvxNullType::GetHasNullByte() const { return false; }
std::u16string TCvxNullType::GetSqlName() const { return u"<null type>"; }
std::u16string TCvxNullType::GetCvpName() const { return u"<null type>"; }
void TCvxNullType::GetDefault(TCvxDataValue&) const {}
void TCvxNullType::GetMaximum(TCvxDataValue&) const {}
void TCvxNullType::GetMinimum(TCvxDataValue&) const {}
int32_t TCvxNullType::GetSize(const TCvxDataValue&) const { return 0; }
// The source is not looked at: even an unassigned one leaves the target assigned and null.
void TCvxNullType::CopyTo(const TCvxDataValue&, TCvxDataValue& OtherValue) const { SetNull(OtherValue); }

void TCvxNullType::SetReference(TCvxDataValue&, void*) const { RaiseDataError("Null type cannot be a reference."); }

void TCvxNullType::SetReference(TCvxDataValue&, TCvxDataValue&, const TCvxDataType*) const {
  RaiseDataError("Null type cannot be a reference.");
}

void TCvxNullType::Assign(TCvxDataValue& ThisValue, const TCvxDataValue&, const TCvxDataType*) const {
  SetNull(ThisValue);
}

bool TCvxNullType::IsNull(const TCvxDataValue&) const { return true; }

// Only the code and the flag change. A value that owns a buffer must be released by its own type
// first, because DoneValue no longer recognises the block once the code is ctNull.
void TCvxNullType::SetNull(TCvxDataValue& ThisValue) const {
  ThisValue.ColumnType = ctNull;
  ThisValue.Assigned = true;
}

const TCvxDataType* TCvxNullType::GetSuperType(const TCvxDataType* OtherType) const {
  return IsNullType(OtherType) ? this : nullptr;
}

const TCvxDataType* TCvxNullType::GetResultDataType(TCvxDataUnaryOperator) const { return this; }

// No operator is undefined for null, so nullptr is never returned here.
const TCvxDataType* TCvxNullType::GetResultDataTypeWith(TCvxDataBinaryOperator, const TCvxDataType*,
                                                        const TCvxDataType*) const {
  return this;
}

void TCvxNullType::CalculateWith(TCvxDataBinaryOperator, const TCvxDataValue&, const TCvxDataValue&,
                                 TCvxDataValue& ResultValue, const TCvxDataType*, const TCvxDataType*,
                                 const TCvxDataType* ResultType) const {
  // The operands are not read, so null divided by 0 gives null and no division error. A ResultType
  // that is not nullable raises code 47.
  ResultType->SetNull(ResultValue);
}

void TCvxNullType::CalculateWith(TCvxDataUnaryOperator, TCvxDataValue& ThisValue, const TCvxDataValue&,
                                 const TCvxDataType*) const {
  SetNull(ThisValue);
}
