/*
 * Serialises numbers, blocks and strings into a memory stream and reads them back, in either
 * length-prefixed or zero-terminated form. Writes funnel through Write; reads check the remaining
 * bytes with Need before they copy or skip, and throw when the stream is too short. The formatter
 * keeps no position of its own, so reading and writing both move the stream's position. Fields
 * carry no type tag, so they must be read in the order and form they were written.
 */
#include "CvxFormatter.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/foundation/kqMemory.h"
#include "platform/os/RtlException.h"
#include "platform/text/CodePage.h"

namespace {

// A null pointer counts as an empty text, so it is written as length 0 or as a lone terminator.
std::string_view AnsiText(const char* Value) { return Value ? std::string_view(Value) : std::string_view(); }
std::u16string_view WideText(const char16_t* Value) {
  return Value ? std::u16string_view(Value) : std::u16string_view();
}

// Throws rather than let a large size wrap into a negative length prefix.
int32_t Length32(size_t Count) {
  if (Count > static_cast<size_t>(INT32_MAX)) throw ERtlException(CVX_FORMATTER_BAD_LENGTH);
  return static_cast<int32_t>(Count);
}

// Value needs room for MaxLen + 1 bytes, because the terminator comes on top of MaxLen. A negative
// MaxLen still stores the terminator.
void CopyAnsiTerminated(char* Value, std::string_view Text, int32_t MaxLen) {
  size_t n = std::min(Text.size(), static_cast<size_t>(std::max(MaxLen, 0)));
  std::memcpy(Value, Text.data(), n);
  Value[n] = '\0';
}

}  // namespace

TCvxFormatter::TCvxFormatter(TkqMemoryStream& Stream) : FStream(&Stream) {}

uint8_t* TCvxFormatter::DataPointer() const { return FStream->Memory() + FStream->Position(); }

// A position at or past the end gives 0, never a negative count.
int32_t TCvxFormatter::Left() const {
  int64_t pos = FStream->Position();
  int64_t size = FStream->GetSize();
  return pos < 0 || pos >= size ? 0 : static_cast<int32_t>(size - pos);
}

// Takes 64 bits so that callers can pass twice a 32-bit character count without overflow.
void TCvxFormatter::Need(int64_t Size) const {
  if (Size > Left()) throw ERtlException(CVX_FORMATTER_END_OF_STREAM);
}

void TCvxFormatter::Take(void* Value, int32_t Count) {
  if (Count <= 0) return;
  Need(Count);
  FStream->ReadBuffer(Value, Count);
}

// Refusing negative counts here lets callers cast the result to size_t.
int32_t TCvxFormatter::ReadCount() {
  int32_t n = ReadInt32();
  if (n < 0) throw ERtlException(CVX_FORMATTER_BAD_LENGTH);
  return n;
}

void TCvxFormatter::Write(const void* Value, int32_t Size) {
  if (Size > 0) FStream->WriteBuffer(Value, Size);
}

void TCvxFormatter::WriteInt16(int16_t Value) { WriteWord(static_cast<uint16_t>(Value)); }

void TCvxFormatter::WriteWord(uint16_t Value) {
  uint8_t b[2];
  TkqMemory::WriteInt16(b, 0, static_cast<int16_t>(Value));
  Write(b, sizeof b);
}

void TCvxFormatter::WriteInt32(int32_t Value) {
  uint8_t b[4];
  TkqMemory::WriteInt32(b, 0, Value);
  Write(b, sizeof b);
}

void TCvxFormatter::WriteInt64(int64_t Value) {
  uint8_t b[8];
  TkqMemory::WriteInt64(b, 0, Value);
  Write(b, sizeof b);
}

void TCvxFormatter::WriteByte(uint8_t Value) { Write(&Value, 1); }
void TCvxFormatter::WriteBool(bool Value) { WriteByte(Value ? 1 : 0); }
void TCvxFormatter::WriteData(const void* Value, int32_t Size) { Write(Value, Size); }

void TCvxFormatter::WriteLPData(const void* Value, int32_t Len) {
  WriteInt32(Len);
  Write(Value, Len);
}

void TCvxFormatter::WriteLPAnsiString(const char* Value) {
  std::string_view text = AnsiText(Value);
  WriteLPData(text.data(), Length32(text.size()));
}

// The prefix counts UTF-16 units, not bytes: "ab" gives the count 2 followed by 4 bytes.
void TCvxFormatter::WriteLPWideString(const char16_t* Value) {
  std::u16string_view text = WideText(Value);
  int32_t count = Length32(text.size());
  WriteInt32(count);
  for (char16_t c : text) WriteWord(c);
}

void TCvxFormatter::WriteLPWideString(const char* Value) {
  WriteLPWideString(AnsiToUtf16(AnsiText(Value)).c_str());
}

void TCvxFormatter::WriteLPString(const std::string& Value) { WriteLPAnsiString(Value.c_str()); }
void TCvxFormatter::WriteLPString(const std::u16string& Value) { WriteLPWideString(Value.c_str()); }

void TCvxFormatter::WriteZTWideString(const char16_t* Value) {
  for (char16_t c : WideText(Value)) WriteWord(c);
  WriteWord(0);
}

void TCvxFormatter::WriteZTWideString(const char* Value) {
  WriteZTWideString(AnsiToUtf16(AnsiText(Value)).c_str());
}

void TCvxFormatter::WritePAnsiChar(const char* Value) {
  std::string_view text = AnsiText(Value);
  Write(text.data(), Length32(text.size()));
  WriteByte(0);
}

void TCvxFormatter::WritePChar(const char* Value) { WritePAnsiChar(Value); }
void TCvxFormatter::WritePChar(const char16_t* Value) { WriteZTWideString(Value); }

int16_t TCvxFormatter::ReadInt16() { return static_cast<int16_t>(ReadWord()); }

uint16_t TCvxFormatter::ReadWord() {
  uint8_t b[2];
  Take(b, sizeof b);
  return static_cast<uint16_t>(TkqMemory::ReadInt16(b, 0));
}

int32_t TCvxFormatter::ReadInt32() {
  uint8_t b[4];
  Take(b, sizeof b);
  return TkqMemory::ReadInt32(b, 0);
}

int64_t TCvxFormatter::ReadInt64() {
  uint8_t b[8];
  Take(b, sizeof b);
  return TkqMemory::ReadInt64(b, 0);
}

uint8_t TCvxFormatter::ReadByte() {
  uint8_t b = 0;
  Take(&b, 1);
  return b;
}

bool TCvxFormatter::ReadBool() { return ReadByte() != 0; }

int32_t TCvxFormatter::ReadData(void* Value, int32_t Size) {
  Take(Value, Size);
  return Size;
}

// A field longer than the caller's buffer is read whole: what does not fit
// is passed over, so the next read starts at the next field.
int32_t TCvxFormatter::ReadLPData(void* Value, int32_t MaxLen) {
  // With a count of 10 and MaxLen 4, 4 bytes are copied, 6 are skipped and 4 is returned. The
  // check covers the whole field first, so a truncated one throws before Value is touched.
  const int32_t count = ReadCount();
  Need(count);
  const int32_t n = std::min(count, std::max(MaxLen, 0));
  Take(Value, n);
  Skip(count - n);
  return n;
}

void TCvxFormatter::ReadLPAnsiString(char* Value, int32_t MaxLen) {
  int32_t n = ReadLPData(Value, MaxLen);
  Value[n] = '\0';
}

// MaxLen counts characters without the terminator, so Value needs MaxLen + 1 elements.
void TCvxFormatter::ReadLPWideString(char16_t* Value, int32_t MaxLen) {
  const int32_t count = ReadCount();
  Need(2 * static_cast<int64_t>(count));
  const int32_t n = std::min(count, std::max(MaxLen, 0));
  for (int32_t i = 0; i < n; ++i) Value[i] = ReadWord();
  Value[n] = u'\0';
  // The doubling cannot overflow, since Need has already found 2 * count bytes within a 32-bit
  // remainder.
  Skip(2 * (count - n));
}

// MaxLen applies twice: to the UTF-16 units read, then to the converted bytes, whose number can
// differ in a multi-byte code page.
void TCvxFormatter::ReadLPWideString(char* Value, int32_t MaxLen) {
  std::u16string text(static_cast<size_t>(std::max(MaxLen, 0)) + 1, u'\0');
  ReadLPWideString(text.data(), MaxLen);
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  CopyAnsiTerminated(Value, Utf16ToAnsi(text), MaxLen);
}

std::string TCvxFormatter::ReadAnsiString() {
  int32_t n = ReadCount();
  // Checked before allocating, so a corrupt length throws instead of requesting a huge buffer.
  Need(n);
  std::string text(static_cast<size_t>(n), '\0');
  Take(text.data(), n);
  return text;
}

std::u16string TCvxFormatter::ReadWideString() {
  int32_t n = ReadCount();
  Need(2 * static_cast<int64_t>(n));
  std::u16string text(static_cast<size_t>(n), u'\0');
  for (char16_t& c : text) c = ReadWord();
  return text;
}

// Looks for the terminator first and consumes afterwards, so a missing one throws with the
// position unchanged. For "ab" the zero pair is found at i = 4; two units are read, the terminator
// is skipped, and the position advances by 6.
std::u16string TCvxFormatter::GetPWideChar() {
  const uint8_t* p = DataPointer();
  int32_t left = Left();
  for (int32_t i = 0; i + 1 < left; i += 2) {
    if (p[i] != 0 || p[i + 1] != 0) continue;
    std::u16string text(static_cast<size_t>(i / 2), u'\0');
    for (char16_t& c : text) c = ReadWord();
    Skip(2);
    return text;
  }
  throw ERtlException(CVX_FORMATTER_END_OF_STREAM);
}

// Returns a pointer into the stream's own memory, not a copy; it holds only while that buffer is
// neither moved nor freed. The position moves past the terminator, by 4 for "abc".
const char* TCvxFormatter::GetPAnsiChar() {
  const auto* p = reinterpret_cast<const char*>(DataPointer());
  int32_t left = Left();
  const void* end = left > 0 ? std::memchr(p, 0, static_cast<size_t>(left)) : nullptr;
  if (!end) throw ERtlException(CVX_FORMATTER_END_OF_STREAM);
  Skip(static_cast<int32_t>(static_cast<const char*>(end) - p) + 1);
  return p;
}

void TCvxFormatter::ReadZTWideString(char16_t* Value, int32_t MaxLen) {
  std::u16string text = GetPWideChar();
  size_t n = std::min(text.size(), static_cast<size_t>(std::max(MaxLen, 0)));
  std::copy_n(text.begin(), n, Value);
  Value[n] = u'\0';
}

void TCvxFormatter::ReadZTWideString(char* Value, int32_t MaxLen) {
  CopyAnsiTerminated(Value, Utf16ToAnsi(GetPWideChar()), MaxLen);
}

// Moves forward only; skipping exactly to the end is allowed.
void TCvxFormatter::Skip(int32_t Size) {
  if (Size < 0) throw ERtlException(CVX_FORMATTER_BAD_LENGTH);
  Need(Size);
  FStream->Seek(Size, soFromCurrent);
}
