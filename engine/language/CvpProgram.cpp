/*
 * Holds a program's code as one growing byte buffer beside its list of units. The append methods
 * write behind FSize, getting their room from Reserve; the extract methods read at a position,
 * check it against FSize and move it on. Addresses are 1-based, while Reserve and CutCode count
 * from 0. FCode may be longer than FSize, and bytes behind FSize are not part of the program. An
 * append can move the buffer, so pointers and values that refer into the code hold only until the
 * next one.
 */
#include "engine/language/CvpProgram.h"

#include <cstring>
#include <typeinfo>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/kqMemory.h"
#include "platform/rtl/Format.h"

using CvxData::TCvxDataType;

namespace {

constexpr int32_t kGrowthStep = 4096;

[[noreturn]] void RaiseEndOfProgram() { throw ERtlException(u"Unexpected end of program."); }

// Bytes of a literal of LayoutType that can be read before its size is known:
// a string's indicator and length prefix, or a fixed-size field.
int32_t LiteralHeaderSize(const TCvxDataType* LayoutType) {
  // A string's full size depends on its length prefix, so this much must be in range before
  // GetSize may read it.
  if (const auto* Str = dynamic_cast<const TCvxStringType*>(LayoutType))
    return (Str->Nullable() ? 1 : 0) + Str->SizeByteCount();
  return LayoutType->GetDataSize();
}

// A value cell released when it goes out of scope.
class TScopedValue {
 public:
  explicit TScopedValue(const TCvxDataType* DataType) : FDataType(DataType) { TCvxDataType::InitValue(FValue); }
  ~TScopedValue() { FDataType->DoneValue(FValue); }
  TScopedValue(const TScopedValue&) = delete;
  TScopedValue& operator=(const TScopedValue&) = delete;
  TCvxDataValue& Value() { return FValue; }

 private:
  const TCvxDataType* FDataType;
  TCvxDataValue FValue;
};

}  // namespace

TCvpProgram::TCvpProgram() : FSizeDelta(kGrowthStep), FSize(0) {}

// The whole token stream counts as code at once and can be read immediately.
TCvpProgram::TCvpProgram(const std::string& Tokens)
    : FSizeDelta(0), FCode(Tokens), FSize(static_cast<int32_t>(Tokens.size())) {}

TCvpProgram::~TCvpProgram() = default;

void TCvpProgram::Clear() {
  FSize = 0;
  FCode.clear();
  FUnits.Clear();
}

// Only the code size is saved: units added and words patched afterwards stay as they are after
// RestoreState. Each call needs one RestoreState or, to keep the new code, one ClearState.
void TCvpProgram::SaveState() {
  if (FStateStack.Count() == FStateStack.Capacity()) FStateStack.SetCapacity(FStateStack.Capacity() + 10);
  FStateStack.Push();
  TkqMemory::WriteInt32(FStateStack.Top(), 0, FSize);
}

void TCvpProgram::RestoreState() {
  if (!FStateStack.Top()) RaiseListIndexError(-1);
  FSize = TkqMemory::ReadInt32(FStateStack.Top(), 0);
  FStateStack.Pop();
}

void TCvpProgram::ClearState() { FStateStack.Pop(); }

// Address is the number of bytes to keep, so FSize itself is allowed and changes nothing. The
// bytes cut off stay in the buffer until they are overwritten.
void TCvpProgram::CutCode(int32_t Address) {
  CheckPrecondition(Address >= 0 && Address <= FSize, u"CutCode: address outside the code");
  FSize = Address;
}

void TCvpProgram::Load(TStream&) {}
void TCvpProgram::Save(TStream&) {}

// Returns the 0-based offset of the first new byte. With a buffer of 4096, FSize 4090 and Count
// 10, the new size 4100 is 4 bytes over, which rounds up to one step and gives 8192.
int32_t TCvpProgram::Reserve(int32_t Count) {
  const int32_t Start = FSize;
  const int64_t NewSize = static_cast<int64_t>(FSize) + Count;
  CheckPrecondition(NewSize <= INT32_MAX, u"Program too large");
  int64_t Capacity = static_cast<int64_t>(FCode.size());
  if (NewSize > Capacity) {
    // A program over a token stream has no growth step: it grows to fit.
    if (FSizeDelta <= 0)
      Capacity = NewSize;
    else
      Capacity += (NewSize - Capacity + FSizeDelta - 1) / FSizeDelta * FSizeDelta;
    // Rounding up to a step can pass INT32_MAX although NewSize does not; the limit still leaves
    // room for NewSize.
    FCode.resize(static_cast<size_t>(std::min<int64_t>(Capacity, INT32_MAX)));
  }
  FSize = static_cast<int32_t>(NewSize);
  return Start;
}

void TCvpProgram::AppendPCode(TCvpOpCode Code) { AppendWord(Code); }

void TCvpProgram::AppendWord(uint16_t Value) {
  const int32_t At = Reserve(2);
  TkqMemory::WriteInt16(FCode.data(), At, static_cast<int16_t>(Value));
}

void TCvpProgram::AppendTypeCode(TCvxColumnType TypeCode) { AppendWord(static_cast<uint16_t>(TypeCode)); }

void TCvpProgram::AppendLongInt(int32_t Value) {
  const int32_t At = Reserve(4);
  TkqMemory::WriteInt32(FCode.data(), At, Value);
}

// The prefix counts UTF-16 units, not bytes: a text of three units takes 4 + 6 bytes, an empty one
// just the 4.
void TCvpProgram::AppendString(const std::u16string& Value) {
  AppendLongInt(static_cast<int32_t>(Value.size()));
  if (Value.empty()) return;
  const int32_t Bytes = static_cast<int32_t>(Value.size() * 2);
  const int32_t At = Reserve(Bytes);
  std::memcpy(FCode.data() + At, Value.data(), static_cast<size_t>(Bytes));
}

// Returns the address of the operand, not of the opcode, so that a jump whose target is not yet
// known can be completed later with UpdateJump.
int32_t TCvpProgram::AppendJump(TCvpOpCode Code, int32_t TargetAddress) {
  AppendPCode(Code);
  const int32_t Address = FSize + 1;
  AppendLongInt(0);
  UpdateJump(Address, TargetAddress);
  return Address;
}

// The distance counts from the byte behind the operand. For an operand at 13, the next instruction
// is at 17, so target 30 gives 13 and target 5 gives -12. Being relative, a jump inside a piece of
// code stays right wherever AppendCode puts that piece.
void TCvpProgram::UpdateJump(int32_t Address, int32_t TargetAddress) {
  SetLongInt(Address, TargetAddress - (Address + 4));
}

// ExtractCodePtr advances the position it is given, here the by-value parameter, so the caller's
// address does not move. The range check means only existing code can be overwritten.
void TCvpProgram::SetLongInt(int32_t Address, int32_t Value) {
  TkqMemory::WriteInt32(ExtractCodePtr(Address, 4), 0, Value);
}

void TCvpProgram::ReplaceWord(int32_t Address, uint16_t Value) {
  TkqMemory::WriteInt16(ExtractCodePtr(Address, 2), 0, static_cast<int16_t>(Value));
}

// Unlike ReplaceWord, this moves the caller's position past the opcode.
void TCvpProgram::ReplacePCode(int32_t& Position, TCvpOpCode Code) {
  ReplaceWord(Position, Code);
  Position += 2;
}

void TCvpProgram::AppendLayout(const TCvxDataType* LayoutType, const TCvxDataValue& Value,
                               const TCvxDataType* ValueType) {
  // The literal's size is known once the value has the layout type's form.
  TScopedValue Converted(LayoutType);
  LayoutType->Assign(Converted.Value(), Value, ValueType);
  // A value left unassigned by the conversion still needs a form in the code, and its size is
  // taken next.
  if (!Converted.Value().Assigned) LayoutType->SetNullOrDefault(Converted.Value());
  const int32_t Bytes = LayoutType->GetSize(Converted.Value());
  const int32_t At = Reserve(Bytes);
  // Dropped code may still lie there; the layout writes only what it needs.
  std::memset(FCode.data() + At, 0, static_cast<size_t>(Bytes));
  TScopedValue Field(LayoutType);
  // The field refers directly to the reserved bytes, so the assignment below writes the code
  // itself. Reserve must come first, because it may move the buffer.
  LayoutType->SetReference(Field.Value(), FCode.data() + At);
  LayoutType->Assign(Field.Value(), Converted.Value(), LayoutType);
}

void TCvpProgram::AppendLiteralValue(const TCvxDataType* DataType, const TCvxDataValue& DataValue) {
  const TCvxDataType* LayoutType = TCvxDataType::GetCorvoPLDataType(DataType->ColumnType());
  // Raised before anything is appended, so a type without a layout leaves no half-written literal.
  if (!LayoutType) throw ECvxEngine(187, u"literal of type " + DataType->SqlName());
  AppendPCode(pcLiteral);
  AppendTypeCode(DataType->ColumnType());
  AppendLayout(LayoutType, DataValue, DataType);
}

void TCvpProgram::AppendInt64Value(const TCvxDataType*, bool Assigned, int64_t Value) {
  AppendPCode(pcLiteral);
  AppendTypeCode(ctInt64);
  // One indicator byte and eight value bytes; the value is written even when the indicator is 0,
  // so the literal's length does not vary.
  const int32_t At = Reserve(9);
  TkqMemory::WriteUInt8(FCode.data(), At, Assigned ? 1 : 0);
  TkqMemory::WriteInt64(FCode.data(), At + 1, Value);
}

// Without Assigned the literal is null and Value is ignored; an assigned empty text is stored as a
// value, not as null.
void TCvpProgram::AppendStringLiteral(const TCvxDataType*, const std::u16string& Value, bool Assigned) {
  const TCvxDataType* StringType = TCvxDataType::GetCorvoPLDataType(ctWideString);
  TScopedValue Text(StringType);
  if (Assigned)
    StringType->SetWideString(Text.Value(), Value);
  else
    StringType->SetNull(Text.Value());
  AppendPCode(pcLiteral);
  AppendTypeCode(ctWideString);
  AppendLayout(StringType, Text.Value(), StringType);
}

// Returns the 1-based address of the first byte copied; for empty code, that is where the next
// append will start.
int32_t TCvpProgram::AppendCode(const std::string& Code) {
  const int32_t Address = FSize + 1;
  const int32_t At = Reserve(static_cast<int32_t>(Code.size()));
  if (!Code.empty()) std::memcpy(FCode.data() + At, Code.data(), Code.size());
  return Address;
}

void TCvpProgram::AddUnit(std::unique_ptr<CvpBase::TCvpUnit> Unit) { FUnits.Add(std::move(Unit)); }

// In a program of 10 bytes, two bytes at position 9 pass and two at position 10 raise the error.
// The sum is 64-bit, so a huge Count cannot wrap round.
void TCvpProgram::CheckRange(int32_t Position, int32_t Count) const {
  if (Position < 1 || Count < 0 || static_cast<int64_t>(Position) - 1 + Count > FSize) RaiseEndOfProgram();
}

TCvpOpCode TCvpProgram::PeekPCode(int32_t Position) const {
  if (Position < 1 || static_cast<int64_t>(Position) + 1 > FSize)
    throw ERtlException(u"Unexpected end of program reached..");
  return static_cast<TCvpOpCode>(static_cast<uint16_t>(TkqMemory::ReadInt16(FCode.data(), Position - 1)));
}

TCvpOpCode TCvpProgram::ExtractPCode(int32_t& Position) const {
  const TCvpOpCode Code = PeekPCode(Position);
  Position += 2;
  return Code;
}

uint16_t TCvpProgram::ExtractWord(int32_t& Position) const {
  CheckRange(Position, 2);
  const auto Value = static_cast<uint16_t>(TkqMemory::ReadInt16(FCode.data(), Position - 1));
  Position += 2;
  return Value;
}

int32_t TCvpProgram::ExtractLongInt(int32_t& Position) const {
  CheckRange(Position, 4);
  const int32_t Value = TkqMemory::ReadInt32(FCode.data(), Position - 1);
  Position += 4;
  return Value;
}

// Reads through a copy of the position, so a failed check leaves the caller's position unchanged.
std::u16string TCvpProgram::ExtractString(int32_t& Position) const {
  int32_t At = Position;
  const int32_t Count = ExtractLongInt(At);
  // This limit keeps Count * 2 within int32_t for the range check.
  if (Count < 0 || Count > INT32_MAX / 2) RaiseEndOfProgram();
  CheckRange(At, Count * 2);
  std::u16string Value(static_cast<size_t>(Count), u'\0');
  // Copied bytewise because the text may start at an odd address.
  if (Count) std::memcpy(Value.data(), FCode.data() + At - 1, static_cast<size_t>(Count) * 2);
  Position = At + Count * 2;
  return Value;
}

void TCvpProgram::ExtractLiteral(int32_t& Position, const TCvxDataType* DataType, TCvxDataValue& DataValue) {
  CheckRange(Position, LiteralHeaderSize(DataType));
  uint8_t* Field = reinterpret_cast<uint8_t*>(FCode.data()) + Position - 1;
  // A damaged length must not let the value reach past the code.
  TScopedValue Probe(DataType);
  DataType->SetReference(Probe.Value(), Field);
  const int32_t Bytes = DataType->GetSize(Probe.Value());
  CheckRange(Position, Bytes);
  // The value refers to the bytes in the code, so it must not be used after the code has grown.
  DataType->SetReference(DataValue, Field);
  Position += Bytes;
}

uint8_t* TCvpProgram::ExtractCodePtr(int32_t& Position, int32_t Size) {
  CheckRange(Position, Size);
  uint8_t* Ptr = reinterpret_cast<uint8_t*>(FCode.data()) + Position - 1;
  Position += Size;
  return Ptr;
}

// One byte is checked, so a caller that reads further must know that the code reaches that far.
uint8_t* TCvpProgram::GetCodePtr(int32_t Address) {
  CheckRange(Address, 1);
  return reinterpret_cast<uint8_t*>(FCode.data()) + Address - 1;
}

// A unit that is no module raises std::bad_cast, where ActiveModule gives nil.
TCvpModule* TCvpProgram::GetModule(int32_t Index) const { return &dynamic_cast<TCvpModule&>(*GetUnit(Index)); }

// The index is 0-based, so 0 is a hit and -1 means none.
int32_t TCvpProgram::FindUnit(std::u16string_view Name) const {
  for (int32_t i = 0; i < UnitCount(); ++i)
    if (CompareIdentifiers(GetUnit(i)->Name(), Name) == 0) return i;
  return -1;
}

// Units are appended, so the last one counts as active; the methods below build on this and give
// nil when there is no unit or it is of another kind.
CvpBase::TCvpUnit* TCvpProgram::ActiveUnit() const { return UnitCount() ? GetUnit(UnitCount() - 1) : nullptr; }

TCvpModule* TCvpProgram::ActiveModule() const { return dynamic_cast<TCvpModule*>(ActiveUnit()); }

TCvpProcedure* TCvpProgram::ActiveProcedure() const {
  const TCvpModule* Module = ActiveModule();
  if (!Module || Module->ProcedureCount() == 0) return nullptr;
  return Module->GetProcedure(Module->ProcedureCount() - 1);
}

TCvpJob* TCvpProgram::ActiveJob() const { return dynamic_cast<TCvpJob*>(ActiveUnit()); }

TCvpBand* TCvpProgram::ActiveArea() const {
  const TCvpJob* Job = ActiveJob();
  if (!Job) return nullptr;
  // A job's bands are compiled in the order of their kinds, so the last one
  // added is the one of the highest kind.
  for (int Kind = takEpilogue; Kind >= takPrologue; --Kind)
    if (TCvpBand* Band = Job->GetFirstBand(static_cast<TCvpBandKind>(Kind))) return Band;
  return nullptr;
}
