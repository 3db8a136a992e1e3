// Writes and reads the typed fields of one remote-session message in a memory
// stream: little-endian integers, raw and length-prefixed data, ANSI and
// UTF-16 texts with a length prefix or a terminator. The stream belongs to
// the caller. Every read checks the bytes left, so a short or malformed reply
// raises an exception instead of reading past the message. One thread.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/kqUtils.h"

// The texts of the formatter's exceptions (ERtlException).
inline constexpr char16_t CVX_FORMATTER_END_OF_STREAM[] = u"Formatter found end of stream";
inline constexpr char16_t CVX_FORMATTER_BAD_LENGTH[] = u"Formatter found an invalid length";

class TCvxFormatter {
 public:
  // Create (Stream): binds to Stream, which must outlive the formatter.
  explicit TCvxFormatter(TkqMemoryStream& Stream);
  TCvxFormatter(const TCvxFormatter&) = delete;
  TCvxFormatter& operator=(const TCvxFormatter&) = delete;

  TkqMemoryStream& Stream() const { return *FStream; }
  // The address of the stream's memory at the current position.
  uint8_t* DataPointer() const;

  void WriteInt16(int16_t Value);
  void WriteWord(uint16_t Value);
  void WriteInt32(int32_t Value);
  void WriteInt64(int64_t Value);
  void WriteByte(uint8_t Value);
  // The Boolean's byte, 0 or 1.
  void WriteBool(bool Value);
  // Size raw bytes, no length; nothing when Size <= 0.
  void WriteData(const void* Value, int32_t Size);
  // Int32 Len, then Len bytes.
  void WriteLPData(const void* Value, int32_t Len);
  // Int32 length, then the characters of a zero-terminated text (nil: empty).
  void WriteLPAnsiString(const char* Value);
  // Int32 character count, then the code units; an ANSI text is converted
  // from the engine's code page first.
  void WriteLPWideString(const char16_t* Value);
  void WriteLPWideString(const char* Value);
  void WriteLPString(const std::string& Value);
  void WriteLPString(const std::u16string& Value);
  // The code units, then one zero code unit.
  void WriteZTWideString(const char16_t* Value);
  void WriteZTWideString(const char* Value);
  // The characters, then one zero byte.
  void WritePAnsiChar(const char* Value);
  void WritePChar(const char* Value);
  void WritePChar(const char16_t* Value);

  // Each raises CVX_FORMATTER_END_OF_STREAM when the stream holds fewer bytes
  // than the value needs; a Bool is true when its byte is not zero.
  int16_t ReadInt16();
  uint16_t ReadWord();
  int32_t ReadInt32();
  int64_t ReadInt64();
  uint8_t ReadByte();
  bool ReadBool();
  // Size bytes into Value (nothing when Size <= 0); answers Size.
  int32_t ReadData(void* Value, int32_t Size);
  // The Int32 count n, then min(n, MaxLen) bytes into Value; answers the
  // bytes copied. Bytes beyond MaxLen are passed over, so the position ends
  // after the field. A negative count raises CVX_FORMATTER_BAD_LENGTH, a
  // field longer than the stream CVX_FORMATTER_END_OF_STREAM.
  int32_t ReadLPData(void* Value, int32_t MaxLen);
  // As ReadLPData, then a terminator: Value holds MaxLen + 1 units.
  void ReadLPAnsiString(char* Value, int32_t MaxLen);
  void ReadLPWideString(char16_t* Value, int32_t MaxLen);
  // The UTF-16 field converted to the engine's code page, at most MaxLen
  // characters and a terminator.
  void ReadLPWideString(char* Value, int32_t MaxLen);
  // A whole length-prefixed field as a string.
  std::string ReadAnsiString();
  std::u16string ReadWideString();
  // The zero-terminated UTF-16 text at the position, which moves past its
  // terminator. A copy rather than an address, since the text may start at
  // an odd offset of the message.
  std::u16string GetPWideChar();
  // The address of the zero-terminated 8-bit text at the position, which
  // moves past its terminator; valid until the stream is next changed.
  const char* GetPAnsiChar();
  // GetPWideChar, then at most MaxLen units and a terminator into Value.
  void ReadZTWideString(char16_t* Value, int32_t MaxLen);
  void ReadZTWideString(char* Value, int32_t MaxLen);
  // Moves the position forward by Size bytes of the message.
  void Skip(int32_t Size);

 private:
  // Raises unless Size more bytes lie between the position and the end.
  void Need(int64_t Size) const;
  int32_t Left() const;
  int32_t ReadCount();
  void Write(const void* Value, int32_t Size);
  // Copies Count bytes from the position into Value and moves past them.
  void Take(void* Value, int32_t Count);

  TkqMemoryStream* FStream;
};
