// The p-code of the procedural language: one growing byte buffer with the
// compiled code, the owning list of the units it was compiled from and the
// compiler's back-tracking points. The compiler appends, the interpreter reads
// by address; addresses are 1-based byte positions. A program belongs to its
// session (or to one evaluation) and is used by one thread at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "engine/foundation/CvxData.h"
#include "engine/foundation/kqClasses.h"
#include "engine/foundation/kqUtils.h"
#include "engine/language/CvpBase.h"
#include "platform/os/Stream.h"

// The opcodes. Every other 16-bit value is unassigned.
enum TCvpOpCode : uint16_t {
  pcLiteral = 1,
  pcLocalValue = 2,
  pcLocalRef = 3,
  pcParamValue = 4,
  pcParamRef = 5,
  pcModuleValue = 6,
  pcModuleRef = 7,
  pcAssign = 10,
  pcCallUser = 11,
  pcCallClass = 12,
  pcCallDot = 13,
  pcColumn = 14,
  pcChoice = 15,
  pcReturn = 16,
  pcJump = 18,
  pcJumpTruePop = 19,
  pcJumpFalsePop = 20,
  pcJumpTrue = 21,
  pcJumpFalse = 22,
  pcForEach = 23,
  pcLoopNext = 24,
  pcTryEnter = 25,
  pcTryLeave = 26,
  pcPop = 27,
  pcPushEmpty = 28,
  pcObjectOf = 29,
  pcDefineFont = 30,
  pcSetFont = 31,
  pcSql = 32,
  pcSelectValue = 33,
  pcText = 34,
  pcLineBreak = 35,
  pcActiveObject = 36,
  pcAdd = 37,
  pcSubtract = 38,
  pcMultiply = 39,
  pcDivide = 40,
  pcAnd = 41,
  pcOr = 42,
  pcNot = 43,
  pcEqual = 44,
  pcLess = 45,
  pcLessOrEqual = 46,
  pcGreater = 47,
  pcGreaterOrEqual = 48,
  pcNotEqual = 49,
  pcStatement = 61423,
};

// Target kinds of pcAssign.
constexpr uint16_t CVP_ASSIGN_LOCAL = 2;
constexpr uint16_t CVP_ASSIGN_PARAMETER = 4;
constexpr uint16_t CVP_ASSIGN_MODULE = 6;
constexpr uint16_t CVP_ASSIGN_PROPERTY = 8;
constexpr uint16_t CVP_ASSIGN_COLUMN = 14;

// Bytes of a jump: the opcode and its 32-bit displacement.
constexpr int32_t CVP_JUMP_SIZE = 6;

class TCvpProgram {
 public:
  // Create: an empty program that grows in steps of 4096 bytes.
  TCvpProgram();
  // Create (Tokens): a program over a token stream, to run it. It has no
  // units and is not appended to.
  explicit TCvpProgram(const std::string& Tokens);
  // Destroy: frees the units.
  ~TCvpProgram();
  TCvpProgram(const TCvpProgram&) = delete;
  TCvpProgram& operator=(const TCvpProgram&) = delete;

  // No code, no units.
  void Clear();
  // Back-tracking: SaveState remembers the size, RestoreState goes back to
  // the last remembered size (dropping the code appended since), ClearState
  // forgets it. Restoring or clearing without a saved state raises EListError.
  void SaveState();
  void RestoreState();
  void ClearState();
  // Keeps only the first Address bytes (0 <= Address <= Size).
  void CutCode(int32_t Address);
  // Programs are never stored: both do nothing.
  void Load(TStream& Stream);
  void Save(TStream& Stream);

  // Appending. Every operand is little-endian and unaligned.
  void AppendPCode(TCvpOpCode Code);
  void AppendWord(uint16_t Value);
  void AppendTypeCode(TCvxColumnType TypeCode);
  void AppendLongInt(int32_t Value);
  // The inline string: a 32-bit character count and the UTF-16 code units.
  void AppendString(const std::u16string& Value);
  // The opcode and the displacement that reaches TargetAddress; answers the
  // address of the displacement, for UpdateJump.
  int32_t AppendJump(TCvpOpCode Code, int32_t TargetAddress);
  // Rewrites the displacement at Address so that it reaches TargetAddress.
  void UpdateJump(int32_t Address, int32_t TargetAddress);
  void SetLongInt(int32_t Address, int32_t Value);
  void ReplaceWord(int32_t Address, uint16_t Value);
  // Overwrites the opcode at Position and moves Position past it.
  void ReplacePCode(int32_t& Position, TCvpOpCode Code);
  // pcLiteral, DataType's column type and the value in the layout of the
  // language type of that column type (so that the interpreter reads it
  // back). A column type without language type raises engine error 187.
  void AppendLiteralValue(const CvxData::TCvxDataType* DataType, const TCvxDataValue& DataValue);
  // pcLiteral, type code 20, the Assigned byte and the 8-byte value. DataType
  // is the caller's integer type; the literal is always the language's.
  void AppendInt64Value(const CvxData::TCvxDataType* DataType, bool Assigned, int64_t Value);
  // pcLiteral, type code 18 and the language string: Value, or null when not
  // Assigned. DataType is the caller's string type; the literal is always
  // the language's.
  void AppendStringLiteral(const CvxData::TCvxDataType* DataType, const std::u16string& Value, bool Assigned);
  // Appends a whole token stream; answers the address of its first byte.
  int32_t AppendCode(const std::string& Code);
  // The program owns the unit from now on; the last unit added is active.
  void AddUnit(std::unique_ptr<CvpBase::TCvpUnit> Unit);

  // Reading: Position is an address and moves past what was read. Reading
  // past the used size raises ERtlException "Unexpected end of program." (or
  // "Unexpected end of program reached.." for an opcode).
  TCvpOpCode PeekPCode(int32_t Position) const;
  TCvpOpCode ExtractPCode(int32_t& Position) const;
  void RetractPCode(int32_t& Position) const { Position -= 2; }
  uint16_t ExtractWord(int32_t& Position) const;
  uint16_t ExtractLiteralType(int32_t& Position) const { return ExtractWord(Position); }
  int32_t ExtractLongInt(int32_t& Position) const;
  std::u16string ExtractString(int32_t& Position) const;
  // Makes DataValue a reference of DataType to the literal's bytes in the
  // buffer (valid while the code is unchanged) and moves past them.
  void ExtractLiteral(int32_t& Position, const CvxData::TCvxDataType* DataType, TCvxDataValue& DataValue);
  // The bytes at Position, which moves by Size; they must lie in the code.
  uint8_t* ExtractCodePtr(int32_t& Position, int32_t Size);
  // The byte at Address (1 .. Size).
  uint8_t* GetCodePtr(int32_t Address);
  // The used bytes as an 8-bit string.
  std::string GetTokenStream() const { return FCode.substr(0, static_cast<size_t>(FSize)); }
  std::string TokenStream() const { return GetTokenStream(); }

  int32_t Size() const { return FSize; }

  // Units, 0-based; a bad index raises EListError.
  int32_t UnitCount() const { return FUnits.Count(); }
  CvpBase::TCvpUnit* GetUnit(int32_t Index) const { return FUnits.GetItem(Index); }
  CvpBase::TCvpUnit* Units(int32_t Index) const { return GetUnit(Index); }
  // The unit, which must be a module (std::bad_cast otherwise).
  TCvpModule* GetModule(int32_t Index) const;
  // The first unit named Name (CompareIdentifiers); -1 when none.
  int32_t FindUnit(std::u16string_view Name) const;
  // The last unit as a module, its last procedure, the last unit as a job and
  // that job's last band; nil where there is none.
  TCvpModule* ActiveModule() const;
  TCvpProcedure* ActiveProcedure() const;
  TCvpJob* ActiveJob() const;
  TCvpBand* ActiveArea() const;

 private:
  // Makes room for Count more bytes behind the used ones and answers where
  // they start (0-based) after growing the size by Count.
  int32_t Reserve(int32_t Count);
  // Raises "Unexpected end of program." unless Count bytes from Position lie
  // in the code.
  void CheckRange(int32_t Position, int32_t Count) const;
  // Appends Value (of ValueType) in the field layout of LayoutType.
  void AppendLayout(const CvxData::TCvxDataType* LayoutType, const TCvxDataValue& Value,
                    const CvxData::TCvxDataType* ValueType);
  CvpBase::TCvpUnit* ActiveUnit() const;

  int32_t FSizeDelta;
  std::string FCode;
  int32_t FSize;
  TkqObjectList<CvpBase::TCvpUnit> FUnits{true};
  TkqStack FStateStack{10, sizeof(int32_t)};
};
