// TCvxRelation: reading and writing one field of a record buffer, by engine
// type, as a typed value and as text.
#include <cstring>

#include "engine/foundation/CvxDataNumeric.h"
#include "engine/storage/CvxBlobFile.h"
#include "engine/tables/CvxRelation.h"

// ---------------------------------------------------------------------------
// Column metadata

std::u16string TCvxRelation::GetEnumString(int32_t FieldNo, int32_t Value) const {
  const auto* Enum = dynamic_cast<const TCvxEnumType*>(GetColumnDef(FieldNo)->DataType);
  // Stored values count from 1 and names from 0, so value 3 is GetEnumName(2). The value 0 stands
  // for no item and gets an empty text, like one above ItemCount.
  if (!Enum || Value < 1 || Value > Enum->ItemCount()) return std::u16string();
  return Enum->GetEnumName(Value - 1);
}

int32_t TCvxRelation::GetEnumValue(int32_t FieldNo, const std::u16string& Str) const {
  const auto* Enum = dynamic_cast<const TCvxEnumType*>(GetColumnDef(FieldNo)->DataType);
  if (!Enum) return 0;
  const int32_t Value = Enum->FindEnumValue(Str);
  // Negative search results become 0, the value that GetEnumString turns into an empty text, so an
  // unknown name never yields a usable enum value.
  return Value > 0 ? Value : 0;
}

std::u16string TCvxRelation::GetLinkedTableName(int32_t FieldNo) const {
  const TCvxColumnDef* Col = GetColumnDef(FieldNo);
  const auto* Adl = dynamic_cast<const TCvxAdlColumnDef*>(Col);
  // Both the definition's class and its column type have to fit; for other columns the answer is
  // an empty name, not an error.
  if (!Adl || (Col->ColumnType() != ctLink && Col->ColumnType() != ctRelation)) return std::u16string();
  return Adl->LinkedTable;
}

// ---------------------------------------------------------------------------
// Typed field access

namespace {

// After a codec wrote a null: fields without an indicator mark null by zero.
void ClearWithoutIndicator(uint8_t* Buffer, const TCvxColumnDef* Col, int16_t Level, bool Undefined) {
  // Must run after the codec, because it writes over the value bytes the codec left. Fields with a
  // null byte are skipped: there the indicator marks the null.
  if (Undefined && !Col->HasNullByte())
    WriteFieldNull(Buffer, Col->Position, Col->Size, Col->ColumnType(), false, Level);
}

}  // namespace

// Reads any byte but 0 as true, while SetBoolean stores only 1 or 0, so a stored 2 turns into 1
// when it is read and written back. The answer, as in the other typed readers, is true for a value
// and false for null.
bool TCvxRelation::GetBoolean(const uint8_t* Buffer, int32_t FieldNo, bool& Value) {
  TFieldAccess F = FieldAccess(FieldNo);
  uint8_t Byte;
  const bool NotNull = F.Apply(ReadFieldUInt8, Buffer, Byte);
  Value = Byte != 0;
  return NotNull;
}

// Goes through SetUInt8 and so gets its zeroing of undefined fields without a null byte.
void TCvxRelation::SetBoolean(uint8_t* Buffer, int32_t FieldNo, bool Value, bool Undefined) {
  SetUInt8(Buffer, FieldNo, Value ? 1 : 0, Undefined);
}

bool TCvxRelation::GetUInt8(const uint8_t* Buffer, int32_t FieldNo, uint8_t& Value) {
  TFieldAccess F = FieldAccess(FieldNo);
  return F.Apply(ReadFieldUInt8, Buffer, Value);
}

// Writes in two steps: the codec stores the value or the null, then ClearWithoutIndicator puts the
// null pattern into a field that has no null byte. With Undefined true such a field ends up as
// null whatever Value was. The 16, 32 and 64 bit and double setters work the same way.
void TCvxRelation::SetUInt8(uint8_t* Buffer, int32_t FieldNo, uint8_t Value, bool Undefined) {
  TFieldAccess F = FieldAccess(FieldNo);
  F.Apply(WriteFieldUInt8, Buffer, Value, Undefined);
  ClearWithoutIndicator(Buffer, F.Col, F.Level, Undefined);
}

bool TCvxRelation::GetInt16(const uint8_t* Buffer, int32_t FieldNo, int16_t& Value) {
  TFieldAccess F = FieldAccess(FieldNo);
  return F.Apply(ReadFieldInt16, Buffer, Value);
}

void TCvxRelation::SetInt16(uint8_t* Buffer, int32_t FieldNo, int16_t Value, bool Undefined) {
  TFieldAccess F = FieldAccess(FieldNo);
  F.Apply(WriteFieldInt16, Buffer, Value, Undefined);
  ClearWithoutIndicator(Buffer, F.Col, F.Level, Undefined);
}

bool TCvxRelation::GetInt32(const uint8_t* Buffer, int32_t FieldNo, int32_t& Value) {
  TFieldAccess F = FieldAccess(FieldNo);
  return F.Apply(ReadFieldInt32, Buffer, Value);
}

// SetRecordId stores the record id through this method, so a change to its null handling reaches
// record ids too.
void TCvxRelation::SetInt32(uint8_t* Buffer, int32_t FieldNo, int32_t Value, bool Undefined) {
  TFieldAccess F = FieldAccess(FieldNo);
  F.Apply(WriteFieldInt32, Buffer, Value, Undefined);
  ClearWithoutIndicator(Buffer, F.Col, F.Level, Undefined);
}

bool TCvxRelation::GetInt64(const uint8_t* Buffer, int32_t FieldNo, int64_t& Value) {
  TFieldAccess F = FieldAccess(FieldNo);
  return F.Apply(ReadFieldInt64, Buffer, Value);
}

void TCvxRelation::SetInt64(uint8_t* Buffer, int32_t FieldNo, int64_t Value, bool Undefined) {
  TFieldAccess F = FieldAccess(FieldNo);
  F.Apply(WriteFieldInt64, Buffer, Value, Undefined);
  ClearWithoutIndicator(Buffer, F.Col, F.Level, Undefined);
}

bool TCvxRelation::GetDouble(const uint8_t* Buffer, int32_t FieldNo, double& Value) {
  TFieldAccess F = FieldAccess(FieldNo);
  return F.Apply(ReadFieldDouble, Buffer, Value);
}

// Undefined decides, not Value: a 0.0 passed with Undefined false is handed to the codec as a
// value.
void TCvxRelation::SetDouble(uint8_t* Buffer, int32_t FieldNo, double Value, bool Undefined) {
  TFieldAccess F = FieldAccess(FieldNo);
  F.Apply(WriteFieldDouble, Buffer, Value, Undefined);
  ClearWithoutIndicator(Buffer, F.Col, F.Level, Undefined);
}

bool TCvxRelation::GetTicks(const uint8_t* Buffer, int32_t FieldNo, int64_t& Value) {
  TFieldAccess F = FieldAccess(FieldNo);
  // Cleared before the read, so that a null field cannot leave the caller's earlier value
  // standing.
  Value = 0;
  return F.Apply(ReadFieldTicks, Buffer, Value);
}

// Unlike the number setters this one has no ClearWithoutIndicator step; marking a null rests on
// WriteFieldTicks alone. The time stamp, link, GUID and wide string setters are built alike.
void TCvxRelation::SetTicks(uint8_t* Buffer, int32_t FieldNo, int64_t Value, bool Undefined) {
  TFieldAccess F = FieldAccess(FieldNo);
  F.Apply(WriteFieldTicks, Buffer, Value, Undefined);
}

// The default stamp is put in first, for the same reason as the zero in GetTicks.
bool TCvxRelation::GetTimeStamp(const uint8_t* Buffer, int32_t FieldNo, TCvxTimeStamp& Value) {
  TFieldAccess F = FieldAccess(FieldNo);
  Value = TCvxTimeStamp{};
  return F.Apply(ReadFieldTimeStamp, Buffer, Value);
}

void TCvxRelation::SetTimeStamp(uint8_t* Buffer, int32_t FieldNo, const TCvxTimeStamp& Value, bool Undefined) {
  TFieldAccess F = FieldAccess(FieldNo);
  F.Apply(WriteFieldTimeStamp, Buffer, Value, Undefined);
}

// Calls the codec directly instead of through Apply, because it passes true where Apply would pass
// the column's own null byte flag.
bool TCvxRelation::GetLink(const uint8_t* Buffer, int32_t FieldNo, int32_t& Value) {
  TFieldAccess F = FieldAccess(FieldNo);
  // A link without a record id is null whatever the column's options.
  return ReadFieldLink(Buffer, F.Pos, F.Size, true, F.Level, Value);
}

// Writing goes by the column's real null byte flag, in contrast to GetLink.
void TCvxRelation::SetLink(uint8_t* Buffer, int32_t FieldNo, int32_t Value, bool Undefined) {
  TFieldAccess F = FieldAccess(FieldNo);
  F.Apply(WriteFieldLink, Buffer, Value, Undefined);
}

bool TCvxRelation::GetGuid(const uint8_t* Buffer, int32_t FieldNo, TGUID& Value) {
  TFieldAccess F = FieldAccess(FieldNo);
  return F.Apply(ReadFieldGuid, Buffer, Value);
}

void TCvxRelation::SetGuid(uint8_t* Buffer, int32_t FieldNo, const TGUID& Value, bool Undefined) {
  TFieldAccess F = FieldAccess(FieldNo);
  F.Apply(WriteFieldGuid, Buffer, Value, Undefined);
}

// Serves ctChar and string columns alike. A zero character gives an empty string, not a string
// holding one zero byte; whether the field is null is told by the answer alone.
bool TCvxRelation::GetAnsiString(const uint8_t* Buffer, int32_t FieldNo, std::string& Value) {
  TFieldAccess F = FieldAccess(FieldNo);
  Value.clear();
  if (F.Col->ColumnType() != ctChar) return F.Apply(ReadFieldAnsiString, Buffer, Value);
  char Ch = 0;
  const bool NotNull = F.Apply(ReadFieldChar, Buffer, Ch);
  if (Ch != 0) Value.assign(1, Ch);
  return NotNull;
}

void TCvxRelation::SetAnsiString(uint8_t* Buffer, int32_t FieldNo, const std::string& Value, bool Undefined) {
  TFieldAccess F = FieldAccess(FieldNo);
  // A character column keeps the first character only, so "Yes" is stored as "Y". An empty value
  // is stored as a blank and reads back as " ", not as empty.
  if (F.Col->ColumnType() == ctChar)
    F.Apply(WriteFieldChar, Buffer, Value.empty() ? ' ' : Value[0], Undefined);
  else
    F.Apply(WriteFieldAnsiString, Buffer, Value, Undefined);
}

bool TCvxRelation::GetWideString(const uint8_t* Buffer, int32_t FieldNo, std::u16string& Value) {
  TFieldAccess F = FieldAccess(FieldNo);
  Value.clear();
  return F.Apply(ReadFieldWideString, Buffer, Value);
}

void TCvxRelation::SetWideString(uint8_t* Buffer, int32_t FieldNo, const std::u16string& Value, bool Undefined) {
  TFieldAccess F = FieldAccess(FieldNo);
  F.Apply(WriteFieldWideString, Buffer, Value, Undefined);
}

// Answers 4, the bytes read, and not a status. The null byte is not consulted, so the methods
// below take a block number of 0 to mean no contents.
int16_t TCvxRelation::GetBlockIdx(const uint8_t* Buffer, int32_t FieldNo, int32_t& BlockIdx) {
  BlockIdx = TkqMemory::ReadInt32(Buffer, GetFieldPos(FieldNo));
  return 4;
}

// Stores the bare number, with no codec and no Undefined flag in between.
int16_t TCvxRelation::SetBlockIdx(uint8_t* Buffer, int32_t FieldNo, int32_t BlockIdx) {
  TkqMemory::WriteInt32(Buffer, GetFieldPos(FieldNo), BlockIdx);
  return 0;
}

int16_t TCvxRelation::GetRecordId(const uint8_t* Buffer, int32_t& RecordId) {
  if (FRecordIdFieldNo <= 0) {
    // Without a record id column the caller gets -2147483648 along with the -1, a number
    // SetRecordId would never store as a valid id.
    RecordId = static_cast<int32_t>(0x80000000u);
    return -1;
  }
  RecordId = TkqMemory::ReadInt32(Buffer, GetFieldPos(FRecordIdFieldNo));
  return 4;
}

int16_t TCvxRelation::SetRecordId(uint8_t* Buffer, int32_t RecordId) {
  if (FRecordIdFieldNo <= 0) return -1;
  // Valid ids start at 1; 0 and negative numbers are written as null.
  SetInt32(Buffer, FRecordIdFieldNo, RecordId, RecordId < 1);
  return 0;
}

// ---------------------------------------------------------------------------
// Memo and blob contents of a record buffer's field

int32_t TCvxRelation::GetBlobLength(const uint8_t* ARecordPtr, int16_t FieldNo) {
  int32_t BlockIdx;
  GetBlockIdx(ARecordPtr, FieldNo, BlockIdx);
  // Block 0 is answered here without a call to the overload that takes a block number.
  return BlockIdx == 0 ? 0 : GetBlobLength(FieldNo, BlockIdx);
}

int16_t TCvxRelation::GetBlobType(const uint8_t* ARecordPtr, int16_t FieldNo) {
  int32_t BlockIdx;
  GetBlockIdx(ARecordPtr, FieldNo, BlockIdx);
  return BlockIdx == 0 ? 0 : GetBlobType(FieldNo, BlockIdx);
}

int32_t TCvxRelation::GetMemoLength(const uint8_t* ARecordPtr, int16_t FieldNo) {
  int32_t BlockIdx;
  GetBlockIdx(ARecordPtr, FieldNo, BlockIdx);
  // Block 0 is passed on as well, unlike in GetBlobLength, so the length of an empty memo is
  // decided by the overload.
  return GetMemoLength(FieldNo, BlockIdx);
}

int16_t TCvxRelation::ReadMemoString(const uint8_t* ARecordPtr, int16_t FieldNo, std::string& MemoStr, int32_t MaxLen,
                                     bool SupressCrLf) {
  int32_t BlockIdx;
  GetBlockIdx(ARecordPtr, FieldNo, BlockIdx);
  // Only positive block numbers are read. Others give an empty text and 0, so a caller cannot tell
  // a missing memo from an empty one by the result.
  if (BlockIdx > 0) return ReadMemoString(FieldNo, BlockIdx, MaxLen, SupressCrLf, MemoStr);
  MemoStr.clear();
  return 0;
}

int16_t TCvxRelation::ReadBlobData(const uint8_t* ARecordPtr, int16_t FieldNo, std::string& BlobData) {
  int32_t BlockIdx;
  GetBlockIdx(ARecordPtr, FieldNo, BlockIdx);
  // Any number but 0 is passed on here, negative ones included, whereas the memo and wide variants
  // read positive numbers only.
  if (BlockIdx != 0) return ReadBlobData(FieldNo, BlockIdx, BlobData);
  BlobData.clear();
  return 0;
}

// Reads the whole value on each call and copies the wanted part out, so fetching a long value in
// pieces reads it once per piece. Dest must have room for Size bytes.
int16_t TCvxRelation::ReadValuePiece(int16_t FieldNo, int32_t BlockIdx, int64_t Start, int32_t Size, void* Dest) {
  std::string Value;
  const int16_t Result = GetColumnDef(FieldNo)->ColumnType() == ctMemo
                             ? ReadMemoString(FieldNo, BlockIdx, -1, false, Value)
                             : ReadBlobData(FieldNo, BlockIdx, Value);
  if (Result < 0) return Result;
  // A piece that reaches past the end fails as a whole and is not shortened: Start 90 with Size 20
  // of a 100-byte value is an error, Start 80 with Size 20 passes. Dest is untouched on failure.
  if (Start < 0 || Size < 0 || Start + Size > static_cast<int64_t>(Value.size())) return CVX_BLOB_READ_ERROR;
  std::memcpy(Dest, Value.data() + Start, static_cast<size_t>(Size));
  return 0;
}

int16_t TCvxRelation::ReadBlobDataWide(const uint8_t* ARecordPtr, int16_t FieldNo, std::u16string& BlobData) {
  int32_t BlockIdx;
  GetBlockIdx(ARecordPtr, FieldNo, BlockIdx);
  if (BlockIdx > 0) return ReadBlobDataWide(FieldNo, BlockIdx, BlobData);
  BlobData.clear();
  return 0;
}
