// The record-field codecs: the one place that lays a column's value and its
// null state out inside a fixed field of a record buffer, for every column
// type and table level. A field is (Offset, Size) in the buffer, Size
// counting the not-null indicator byte when the column has one; at level 6
// the indicator is the field's first byte, at levels 1 to 5 its last.
// Stateless; a record buffer is used by one thread at a time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/CvxDateTime.h"
#include "engine/foundation/kqMemory.h"

// The engine's 16-bit column-type codes (0 Char ... 21 Guid).
using TCvxColumnType = int16_t;

bool ColumnTypeMayBeNullable(TCvxColumnType ColumnType, int16_t Level);
// Whether a nullable column of this type carries an indicator byte; the
// others mark null by a zero value or can't be null.
bool ColumnTypeHasNullByte(TCvxColumnType ColumnType, int16_t Level);

// Within a field of Size bytes: where its indicator byte lies (when it has
// one), and where its value starts.
inline int32_t FieldIndicatorAt(int32_t Size, int16_t Level) { return Level > 5 ? 0 : Size - 1; }
inline int32_t FieldValueAt(bool HasNullByte, int16_t Level) { return HasNullByte && Level > 5 ? 1 : 0; }

bool IsFieldNull(const void* Ptr, TCvxColumnType ColumnType, int32_t Offset, int32_t Size, bool HasNullByte,
                 int16_t Level);
// Sets the indicator to null (value bytes kept), or zeroes the value of the
// types that mark null by zero.
void WriteFieldNull(void* Ptr, int32_t Offset, int32_t Size, TCvxColumnType ColumnType, bool HasNullByte,
                    int16_t Level);

// Readers answer true when the field holds a value. A String field of one
// value byte holds one character (0 the empty string); up to 256 value bytes
// it is a BP string, above a WP string. Lengths stored beyond the field are
// read as the field's room.
bool ReadFieldAnsiString(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                         std::string& Value);
// The characters in place, without copying.
bool ReadFieldAnsiChars(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                        const char*& Chars, int32_t& Len);
// One ANSI character; level 1 stores it in OEM code page 850.
bool ReadFieldChar(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, char& Ch);
// Numbers read as 0 when null.
bool ReadFieldUInt8(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, uint8_t& Value);
bool ReadFieldInt16(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int16_t& Value);
bool ReadFieldInt32(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int32_t& Value);
bool ReadFieldInt64(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int64_t& Value);
// A field of a BYTE, SMALLINT, INTEGER or BIGINT column (by ColumnType) read
// as its read above reads it, widened; false for any other column type.
bool ReadFieldInteger(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                      TCvxColumnType ColumnType, int64_t& Value);
bool ReadFieldDouble(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, double& Value);
// The all-zero GUID when null.
bool ReadFieldGuid(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, TGUID& Value);
// False also for the item value 0.
bool ReadFieldEnum(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, uint8_t& Value);
// A link field has no indicator; it is null only when HasNullByte is set and
// the record id is 0.
bool ReadFieldLink(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int32_t& Value);
// A time of day in ticks from int16 minutes (Size 2, 3), int32 milliseconds
// (4, 5) or int64 ticks (8, 9).
bool ReadFieldTicks(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int64_t& Ticks);
// False also when date and time are both 0.
bool ReadFieldTimeStamp(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                        TCvxTimeStamp& Stamp);
bool ReadFieldWideString(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                         std::u16string& Value);
// The UTF-16 units in place: Len units from Chars, which may be unaligned
// (read them through TkqMemory).
bool ReadFieldWideChars(const void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                        const uint8_t*& Chars, int32_t& Len);

// Writers store the indicator (not IsNull) when the field has one, and the
// value, also when IsNull is set unless said otherwise. Strings are cut to
// the field.
void WriteFieldAnsiString(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                          std::string_view Value, bool IsNull);
void WriteFieldChar(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, char Value, bool IsNull);
void WriteFieldUInt8(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, uint8_t Value,
                     bool IsNull);
void WriteFieldInt16(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int16_t Value,
                     bool IsNull);
void WriteFieldInt32(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int32_t Value,
                     bool IsNull);
void WriteFieldInt64(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int64_t Value,
                     bool IsNull);
void WriteFieldDouble(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, double Value,
                      bool IsNull);
void WriteFieldGuid(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, const TGUID& Value,
                    bool IsNull);
// The record id, 0 when IsNull; never an indicator.
void WriteFieldLink(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int32_t Value,
                    bool IsNull);
// Whole minutes, milliseconds or ticks by Size (the divisions truncate).
void WriteFieldTicks(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level, int64_t Ticks,
                     bool IsNull);
// Null without an indicator is stored as date and time 0.
void WriteFieldTimeStamp(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                         const TCvxTimeStamp& Stamp, bool IsNull);
void WriteFieldWideString(void* Ptr, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                          std::u16string_view Value, bool IsNull);
