/*
 * Reads and writes one field at a time in a raw record buffer, addressed by the field's offset,
 * its full size with any null byte, and the table level. Null is held either in a separate null
 * byte or, for some types without one, as a zero value. Most readers test the null byte first and
 * then locate the value, while the writers mark it first and then store the value. No state is
 * kept between calls, so a field must be read with the same size, null-byte flag and level it was
 * written with.
 */
#include "CvxFieldCodec.h"

#include <algorithm>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxData.h"

namespace {

// Column-type codes this unit tells apart.
enum : TCvxColumnType {
  CodeChar = 0,
  CodeString = 1,
  CodeDate = 6,
  CodeMemo = 7,
  CodeEnum = 8,
  CodeRecordId = 9,
  CodeLink = 10,
  CodeBlob = 11,
  CodeRelation = 12,
  CodeDateTime = 17,
  CodeWideString = 18,
  CodeWideMemo = 19,
};

// The null byte's place depends on the field's size and the level, so a wrong Size makes a reader
// test some other byte. The result has a meaning only for a field that has a null byte.
int32_t IndicatorOffset(int32_t Offset, int32_t Size, int16_t Level) { return Offset + FieldIndicatorAt(Size, Level); }

int32_t ValueOffset(int32_t Offset, bool HasNullByte, int16_t Level) {
  return Offset + FieldValueAt(HasNullByte, Level);
}

// Bytes of the field that hold the value.
int32_t ValueSize(int32_t Size, bool HasNullByte) { return HasNullByte ? Size - 1 : Size; }

// A field without a null byte counts as having a value here, even when its type marks null by
// zero; only IsFieldNull applies those zero rules. Any nonzero null byte means a value is present,
// though WriteIndicator stores just 0 or 1.
bool HasValue(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level) {
  return !HasNullByte || TkqMemory::ReadUInt8(Ptr, IndicatorOffset(Offset, Size, Level)) != 0;
}

void WriteIndicator(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, bool IsNull) {
  if (HasNullByte) TkqMemory::WriteUInt8(Ptr, IndicatorOffset(Offset, Size, Level), IsNull ? 0 : 1);
}

// Types whose first four bytes are zero when null. Enum and DateTime also use zero but differ in
// width, so IsFieldNull tests them separately.
bool MarksNullByZeroInt32(TCvxColumnType ColumnType) {
  return ColumnType == CodeDate || ColumnType == CodeMemo || ColumnType == CodeLink || ColumnType == CodeBlob ||
         ColumnType == CodeWideMemo;
}

// On null, Value becomes zero rather than keeping its old content, so a caller that ignores the
// result still works with a defined number. The string readers differ: they leave their outputs
// untouched.
template <typename T, typename Read>
bool ReadNumber(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, T& Value, Read R) {
  if (!HasValue(Ptr, Offset, Size, HasNullByte, Level)) {
    Value = T{};
    return false;
  }
  Value = R(Ptr, ValueOffset(Offset, HasNullByte, Level));
  return true;
}

// Value is stored even when IsNull is set. With a null byte this does no harm, as readers test
// that byte first; without one IsNull has no effect, and the stored Value alone decides what is
// read back.
template <typename T, typename Write>
void WriteNumber(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, const T& Value,
                 bool IsNull, Write W) {
  WriteIndicator(Ptr, Offset, Size, HasNullByte, Level, IsNull);
  W(Ptr, ValueOffset(Offset, HasNullByte, Level), Value);
}

// Where a string field's characters lie and how many there are. The stored
// length is cut to the field's room, so a damaged record never leads a
// reader beyond its field.
struct TCharSpan {
  // Counted from the start of the record, not from the start of the field.
  int32_t At;
  // Characters, not bytes: a wide text takes twice as many bytes.
  int32_t Len;
};

// The value size n picks the layout: a single character without a length, a one-byte length up to
// 256, a two-byte length above. With Size 21 and a null byte, n is 20, so the text starts one byte
// after the length and holds at most 19 characters; a stored length of 200 is cut to 19.
TCharSpan AnsiChars(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level) {
  int32_t at = ValueOffset(Offset, HasNullByte, Level);
  int32_t n = ValueSize(Size, HasNullByte);
  if (n <= 0) return {at, 0};
  if (n == 1) return {at, TkqMemory::ReadUInt8(Ptr, at) != 0 ? 1 : 0};
  if (n <= 256) return {at + 1, std::min<int32_t>(TkqMemory::ReadUInt8(Ptr, at), n - 1)};
  // The cast keeps a length above 32767 positive. As a negative number it would pass std::min and
  // come out as a negative Len.
  return {at + 2, std::min<int32_t>(static_cast<uint16_t>(TkqMemory::ReadInt16(Ptr, at)), n - 2)};
}

// The value is a two-byte character count followed by two-byte characters. With Size 43 and a null
// byte, 42 bytes remain, less 2 for the count, which leaves room for 20 characters. Without room
// for one character the count is not even read.
TCharSpan WideChars(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level) {
  int32_t at = ValueOffset(Offset, HasNullByte, Level);
  int32_t room = (ValueSize(Size, HasNullByte) - 2) / 2;
  if (room <= 0) return {at + 2, 0};
  return {at + 2, std::min<int32_t>(static_cast<uint16_t>(TkqMemory::ReadInt16(Ptr, at)), room)};
}

const uint8_t* BytesAt(const void* Ptr, int32_t Offset) { return static_cast<const uint8_t*>(Ptr) + Offset; }

}  // namespace

bool ColumnTypeMayBeNullable(TCvxColumnType ColumnType, int16_t Level) {
  if (ColumnType == CodeRecordId) return false;
  if (Level >= 4) return true;
  return ColumnType != CodeChar && ColumnType != CodeString && ColumnType != CodeWideString;
}

// Tells whether a column gets a null byte, which is not the same as being nullable. The listed
// types do without one, nearly all because a zero value marks their null; Relation is listed too,
// but IsFieldNull has no zero rule for it. Other types follow nullability: a String has no null
// byte at level 3 and has one at level 4.
bool ColumnTypeHasNullByte(TCvxColumnType ColumnType, int16_t Level) {
  switch (ColumnType) {
    case CodeDate:
    case CodeMemo:
    case CodeEnum:
    case CodeLink:
    case CodeBlob:
    case CodeRelation:
    case CodeDateTime:
    case CodeWideMemo:
      return false;
    default:
      return ColumnTypeMayBeNullable(ColumnType, Level);
  }
}

bool IsFieldNull(const void* Ptr, TCvxColumnType ColumnType, int32_t Offset, int32_t Size, bool HasNullByte,
                 int16_t Level) {
  // The null byte takes precedence: once a field has one, a zero value is an ordinary value here.
  // The zero rules below serve only fields without it.
  if (HasNullByte) return !HasValue(Ptr, Offset, Size, HasNullByte, Level);
  if (MarksNullByZeroInt32(ColumnType)) return TkqMemory::ReadInt32(Ptr, Offset) == 0;
  if (ColumnType == CodeEnum) return TkqMemory::ReadUInt8(Ptr, Offset) == 0;
  if (ColumnType == CodeDateTime) return TkqMemory::ReadInt64(Ptr, Offset) == 0;
  return false;
}

void WriteFieldNull(void* Ptr, int32_t Offset, int32_t Size, TCvxColumnType ColumnType, bool HasNullByte,
                    int16_t Level) {
  // Only the null byte changes; the old value bytes stay in the record, so code that compares or
  // copies raw bytes can still meet them.
  if (HasNullByte) {
    WriteIndicator(Ptr, Offset, Size, HasNullByte, Level, true);
  } else if (ColumnType == CodeDate || ColumnType == CodeRecordId || ColumnType == CodeLink) {
    TkqMemory::WriteInt32(Ptr, Offset, 0);
  } else if (ColumnType == CodeEnum) {
    TkqMemory::WriteUInt8(Ptr, Offset, 0);
  } else if (ColumnType == CodeDateTime) {
    TkqMemory::WriteInt64(Ptr, Offset, 0);
  }
}

// Copies the bytes as stored, at level 1 too, where ReadFieldChar converts from the OEM character
// set.
bool ReadFieldAnsiString(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                         std::string& Value) {
  const char* chars;
  int32_t len;
  if (!ReadFieldAnsiChars(Ptr, Offset, Size, HasNullByte, Level, chars, len)) return false;
  Value.assign(chars, static_cast<size_t>(len));
  return true;
}

// Hands out a pointer into the record itself, without a copy. It holds only while the buffer lives
// and is unchanged, and the text is not zero-terminated, so Len must be used. On null neither
// output is set.
bool ReadFieldAnsiChars(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                        const char*& Chars, int32_t& Len) {
  if (!HasValue(Ptr, Offset, Size, HasNullByte, Level)) return false;
  TCharSpan span = AnsiChars(Ptr, Offset, Size, HasNullByte, Level);
  Chars = reinterpret_cast<const char*>(BytesAt(Ptr, span.At));
  Len = span.Len;
  return true;
}

bool ReadFieldChar(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, char& Ch) {
  if (!HasValue(Ptr, Offset, Size, HasNullByte, Level)) return false;
  uint8_t stored = TkqMemory::ReadUInt8(Ptr, ValueOffset(Offset, HasNullByte, Level));
  // Level 1 tables hold single characters in the OEM set; WriteFieldChar makes the opposite
  // conversion, and the two must stay paired.
  Ch = static_cast<char>(Level == 1 ? OemToAnsiChar(stored) : stored);
  return true;
}

// As in the other fixed-width readers, Size serves only to find the null byte; the number of bytes
// read comes from the function passed to ReadNumber.
bool ReadFieldUInt8(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, uint8_t& Value) {
  return ReadNumber(Ptr, Offset, Size, HasNullByte, Level, Value, TkqMemory::ReadUInt8);
}

bool ReadFieldInt16(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int16_t& Value) {
  return ReadNumber(Ptr, Offset, Size, HasNullByte, Level, Value, TkqMemory::ReadInt16);
}

bool ReadFieldInt32(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int32_t& Value) {
  return ReadNumber(Ptr, Offset, Size, HasNullByte, Level, Value, TkqMemory::ReadInt32);
}

bool ReadFieldInt64(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int64_t& Value) {
  return ReadNumber(Ptr, Offset, Size, HasNullByte, Level, Value, TkqMemory::ReadInt64);
}

// Reads an integer column of any width into 64 bits. Signed types keep their sign, and a byte of
// 200 stays 200. False means null, with Value 0, or a type that is not one of the four, with Value
// unchanged, so a caller that must tell them apart has to check the type.
bool ReadFieldInteger(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                      TCvxColumnType ColumnType, int64_t& Value) {
  const auto Widened = [&](auto Read, auto N) {
    const bool Held = Read(Ptr, Offset, Size, HasNullByte, Level, N);
    // Assigned before the result is returned, so that a null also leaves 0 in Value.
    Value = N;
    return Held;
  };
  switch (ColumnType) {
    case ctByte: return Widened(ReadFieldUInt8, uint8_t{0});
    case ctInt16: return Widened(ReadFieldInt16, int16_t{0});
    case ctLongInt: return Widened(ReadFieldInt32, int32_t{0});
    case ctInt64: return ReadFieldInt64(Ptr, Offset, Size, HasNullByte, Level, Value);
    default: return false;
  }
}

bool ReadFieldDouble(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, double& Value) {
  return ReadNumber(Ptr, Offset, Size, HasNullByte, Level, Value, TkqMemory::ReadDouble);
}

bool ReadFieldGuid(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, TGUID& Value) {
  return ReadNumber(Ptr, Offset, Size, HasNullByte, Level, Value, TkqMemory::ReadGuid);
}

// Ordinal 0 means null even where a null byte says that a value is present.
bool ReadFieldEnum(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, uint8_t& Value) {
  return ReadFieldUInt8(Ptr, Offset, Size, HasNullByte, Level, Value) && Value != 0;
}

// Reads at the field's start without consulting a null byte, matching WriteFieldLink. Value is set
// in either case; without a null byte a 0 is returned as true, so such a caller must test Value
// itself.
bool ReadFieldLink(const void* Ptr, int32_t Offset, int32_t, bool HasNullByte, int16_t, int32_t& Value) {
  Value = TkqMemory::ReadInt32(Ptr, Offset);
  return !(HasNullByte && Value == 0);
}

bool ReadFieldTicks(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int64_t& Ticks) {
  if (!HasValue(Ptr, Offset, Size, HasNullByte, Level)) return false;
  int32_t at = ValueOffset(Offset, HasNullByte, Level);
  // The size tells the stored unit: 2 bytes hold minutes, 4 milliseconds and 8 ticks. The odd
  // sizes are the same forms with a null byte added, so 5 is a 4-byte value plus one.
  switch (Size) {
    case 2:
    case 3:
      Ticks = MinutesToTicks(TkqMemory::ReadInt16(Ptr, at));
      break;
    case 4:
    case 5:
      Ticks = MsToTicks(TkqMemory::ReadInt32(Ptr, at));
      break;
    case 8:
    case 9:
      Ticks = TkqMemory::ReadInt64(Ptr, at);
      break;
    default:
      break;
  }
  return true;
}

bool ReadFieldTimeStamp(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                        TCvxTimeStamp& Stamp) {
  if (!HasValue(Ptr, Offset, Size, HasNullByte, Level)) return false;
  int32_t at = ValueOffset(Offset, HasNullByte, Level);
  Stamp = MakeTimeStamp(TkqMemory::ReadInt32(Ptr, at), TkqMemory::ReadInt32(Ptr, at + 4));
  // Two zero halves count as null even when a null byte marks a value. Stamp has then been set to
  // the zero stamp, whereas a null byte of 0 leaves it untouched.
  return Stamp.Date != 0 || Stamp.Time != 0;
}

bool ReadFieldWideString(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                         std::u16string& Value) {
  const uint8_t* chars;
  int32_t len;
  if (!ReadFieldWideChars(Ptr, Offset, Size, HasNullByte, Level, chars, len)) return false;
  Value.resize(static_cast<size_t>(len));
  // Copied as bytes because the text can start at an odd address in the record; len * 2 turns
  // characters into bytes.
  TkqMemory::Copy(chars, 0, Value.data(), 0, len * 2);
  return true;
}

// Chars is a byte pointer since the characters may be unaligned; callers must not read it as
// char16_t directly. Like ReadFieldAnsiChars, it points into the record and Len counts characters.
bool ReadFieldWideChars(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                        const uint8_t*& Chars, int32_t& Len) {
  if (!HasValue(Ptr, Offset, Size, HasNullByte, Level)) return false;
  TCharSpan span = WideChars(Ptr, Offset, Size, HasNullByte, Level);
  Chars = BytesAt(Ptr, span.At);
  Len = span.Len;
  return true;
}

void WriteFieldAnsiString(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                          std::string_view Value, bool IsNull) {
  WriteIndicator(Ptr, Offset, Size, HasNullByte, Level, IsNull);
  int32_t at = ValueOffset(Offset, HasNullByte, Level);
  int32_t n = ValueSize(Size, HasNullByte);
  if (n <= 0) return;
  // These limits must match those in AnsiChars, or the length prefix would be read in the wrong
  // width. A value size of 256 takes a one-byte length and 255 characters; 257 takes a two-byte
  // length and again 255. In the single-character form an empty text is stored as 0, which reads
  // back as length 0.
  if (n == 1)
    TkqMemory::WriteUInt8(Ptr, at, Value.empty() ? 0 : static_cast<uint8_t>(Value[0]));
  else if (n <= 256)
    TkqMemory::WriteBPAnsiString(Ptr, at, Value, n - 1);
  else
    TkqMemory::WriteWPAnsiString(Ptr, at, Value, n - 2);
}

void WriteFieldChar(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, char Value,
                    bool IsNull) {
  auto ch = static_cast<uint8_t>(Value);
  WriteFieldUInt8(Ptr, Offset, Size, HasNullByte, Level, Level == 1 ? AnsiToOemChar(ch) : ch, IsNull);
}

void WriteFieldUInt8(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, uint8_t Value,
                     bool IsNull) {
  WriteNumber(Ptr, Offset, Size, HasNullByte, Level, Value, IsNull, TkqMemory::WriteUInt8);
}

void WriteFieldInt16(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int16_t Value,
                     bool IsNull) {
  WriteNumber(Ptr, Offset, Size, HasNullByte, Level, Value, IsNull, TkqMemory::WriteInt16);
}

void WriteFieldInt32(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int32_t Value,
                     bool IsNull) {
  WriteNumber(Ptr, Offset, Size, HasNullByte, Level, Value, IsNull, TkqMemory::WriteInt32);
}

void WriteFieldInt64(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int64_t Value,
                     bool IsNull) {
  WriteNumber(Ptr, Offset, Size, HasNullByte, Level, Value, IsNull, TkqMemory::WriteInt64);
}

void WriteFieldDouble(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, double Value,
                      bool IsNull) {
  WriteNumber(Ptr, Offset, Size, HasNullByte, Level, Value, IsNull, TkqMemory::WriteDouble);
}

void WriteFieldGuid(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, const TGUID& Value,
                    bool IsNull) {
  WriteNumber(Ptr, Offset, Size, HasNullByte, Level, Value, IsNull, TkqMemory::WriteGuid);
}

// Null is stored as 0 whatever Value holds, unlike in WriteNumber, and no null byte is written.
void WriteFieldLink(void* Ptr, int32_t Offset, int32_t, bool, int16_t, int32_t Value, bool IsNull) {
  TkqMemory::WriteInt32(Ptr, Offset, IsNull ? 0 : Value);
}

void WriteFieldTicks(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int64_t Ticks,
                     bool IsNull) {
  WriteIndicator(Ptr, Offset, Size, HasNullByte, Level, IsNull);
  int32_t at = ValueOffset(Offset, HasNullByte, Level);
  // The cases must mirror those of ReadFieldTicks. The short forms lose precision: a 2-byte field
  // keeps nothing finer than a minute, a 4-byte field nothing finer than a millisecond. A time of
  // day is at most 1439 minutes, which fits the 16-bit cast.
  switch (Size) {
    case 2:
    case 3:
      TkqMemory::WriteInt16(Ptr, at, static_cast<int16_t>(TicksToWholeMinutes(Ticks)));
      break;
    case 4:
    case 5:
      TkqMemory::WriteInt32(Ptr, at, TicksToMs(Ticks));
      break;
    case 8:
    case 9:
      TkqMemory::WriteInt64(Ptr, at, Ticks);
      break;
    default:
      break;
  }
}

void WriteFieldTimeStamp(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                         const TCvxTimeStamp& Stamp, bool IsNull) {
  WriteIndicator(Ptr, Offset, Size, HasNullByte, Level, IsNull);
  int32_t at = ValueOffset(Offset, HasNullByte, Level);
  // Without a null byte, null can be told only by eight zero bytes, the pattern IsFieldNull and
  // ReadFieldTimeStamp look for. With one, the stamp is stored as given and the null byte decides.
  bool zero = IsNull && !HasNullByte;
  TkqMemory::WriteInt32(Ptr, at, zero ? 0 : Stamp.Date);
  TkqMemory::WriteInt32(Ptr, at + 4, zero ? 0 : Stamp.Time);
}

void WriteFieldWideString(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                          std::u16string_view Value, bool IsNull) {
  WriteIndicator(Ptr, Offset, Size, HasNullByte, Level, IsNull);
  // The same room as in WideChars, counted in characters. A field with no value bytes gives -1 and
  // gets no text.
  int32_t room = (ValueSize(Size, HasNullByte) - 2) / 2;
  if (room >= 0) TkqMemory::WriteWPWideString(Ptr, ValueOffset(Offset, HasNullByte, Level), Value, room);
}
