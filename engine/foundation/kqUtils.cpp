#include "kqUtils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "platform/os/OsLocale.h"
#include "platform/os/OsTime.h"
#include "platform/rtl/Unicode.h"

void CheckPrecondition(bool Condition, const std::u16string& Msg) {
  if (!Condition) throw EkqPreconditionFailed(Msg);
}

// ---- TkqMemoryStream

namespace {
constexpr int64_t kMemoryStreamStep = 4096;
}

TkqMemoryStream::TkqMemoryStream(TkqMemoryBlock Memory, int32_t Size)
    : FMemory(std::move(Memory)), FSize(Size), FCapacity(Size) {}

void TkqMemoryStream::SetCapacity(int32_t Value) {
  if (Value <= FCapacity) return;
  int64_t rounded = (static_cast<int64_t>(Value) + kMemoryStreamStep - 1) / kMemoryStreamStep * kMemoryStreamStep;
  auto capacity = static_cast<int32_t>(std::min<int64_t>(rounded, std::numeric_limits<int32_t>::max()));
  void* grown = std::realloc(FMemory.get(), capacity);
  if (!grown) throw std::bad_alloc();
  FMemory.release();
  FMemory.reset(static_cast<uint8_t*>(grown));
  FCapacity = capacity;
}

void TkqMemoryStream::SetSize(int64_t NewSize) {
  auto size = static_cast<int32_t>(std::clamp<int64_t>(NewSize, 0, std::numeric_limits<int32_t>::max()));
  SetCapacity(size);
  FSize = size;
  FPosition = std::min(FPosition, FSize);
}

int32_t TkqMemoryStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  int32_t n = std::min(Count, FSize - FPosition);
  std::memcpy(Buffer, FMemory.get() + FPosition, n);
  FPosition += n;
  return n;
}

int32_t TkqMemoryStream::Write(const void* Buffer, int32_t Count) {
  // A negative position or an end beyond 2 GB has no place in the block.
  if (Count <= 0 || FPosition < 0 || Count > std::numeric_limits<int32_t>::max() - FPosition) return 0;
  int32_t end = FPosition + Count;
  int64_t cover = static_cast<int64_t>(std::max(FSize, FPosition)) + Count;
  SetCapacity(static_cast<int32_t>(std::min<int64_t>(cover, std::numeric_limits<int32_t>::max())));
  std::memcpy(FMemory.get() + FPosition, Buffer, Count);
  FPosition = end;
  FSize = std::max(FSize, FPosition);
  return Count;
}

int64_t TkqMemoryStream::Seek(int64_t Offset, uint16_t Origin) {
  // Positions and offsets are 32-bit here.
  FPosition = static_cast<int32_t>(SeekTarget(FPosition, static_cast<int32_t>(Offset), Origin));
  return FPosition;
}

TkqMemoryBlock TkqMemoryStream::DetachMemory() {
  FSize = FPosition = FCapacity = 0;
  return std::move(FMemory);
}

// ---- Numbers and GUIDs

bool SameFloatDigits(int16_t Digits, double A, double B) {
  const double p = std::pow(10.0, -Digits);
  const double sum = std::fabs(A) + std::fabs(B);
  return sum <= p || std::fabs(A - B) / sum <= p;
}

void SetNullGuid(TGUID& G) { std::memset(&G, 0x00, sizeof G); }

void SetMaxGuid(TGUID& G) { std::memset(&G, 0xFF, sizeof G); }

namespace {
template <class N>
int CompareNumbers(N A, N B) {
  return A < B ? -1 : A > B ? 1 : 0;
}
}  // namespace

// The order of the stored GUID columns: D1, D2, D3, bytes 8-9 as one
// little-endian number, then bytes 15 down to 10.
int CompareGuids(const TGUID& A, const TGUID& B) {
  if (int c = CompareNumbers(A.D1, B.D1)) return c;
  if (int c = CompareNumbers(A.D2, B.D2)) return c;
  if (int c = CompareNumbers(A.D3, B.D3)) return c;
  if (int c = CompareNumbers(A.D4[0] | A.D4[1] << 8, B.D4[0] | B.D4[1] << 8)) return c;
  for (int i = 7; i >= 2; --i)
    if (int c = CompareNumbers(A.D4[i], B.D4[i])) return c;
  return 0;
}

// ---- Check values

// Eight bytes a step through eight tables (table k: the remainder of a byte
// followed by k zero bytes), the same remainder as one byte a step.
uint32_t Crc32(uint32_t Crc, const uint8_t* Data, size_t Size) {
  static const std::array<std::array<uint32_t, 256>, 8> Tables = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k)
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
    return t;
  }();
  const auto& T = Tables;
  Crc = ~Crc;
  size_t i = 0;
  for (; i + 8 <= Size; i += 8) {
    const uint32_t Low = Crc ^ (uint32_t{Data[i]} | uint32_t{Data[i + 1]} << 8 | uint32_t{Data[i + 2]} << 16 |
                                uint32_t{Data[i + 3]} << 24);
    Crc = T[7][Low & 0xFF] ^ T[6][(Low >> 8) & 0xFF] ^ T[5][(Low >> 16) & 0xFF] ^ T[4][Low >> 24] ^
          T[3][Data[i + 4]] ^ T[2][Data[i + 5]] ^ T[1][Data[i + 6]] ^ T[0][Data[i + 7]];
  }
  for (; i < Size; ++i) Crc = T[0][(Crc ^ Data[i]) & 0xFF] ^ (Crc >> 8);
  return ~Crc;
}

// ---- Ticks and regional settings

uint32_t GetTickCountMs() { return OsTickCount(); }

void SleepMs(uint32_t Milliseconds) { OsSleep(Milliseconds); }

char16_t SystemDecimalSeparator() {
  std::u16string s = Utf8ToUtf16(OsRegionalSettings().DecimalSeparator);
  return s.empty() ? u'.' : s[0];
}

std::u16string SystemLongDayName(int Day) {
  if (Day < 1 || Day > 7) return {};
  return Utf8ToUtf16(OsRegionalSettings().LongDayNames[Day - 1]);
}

std::u16string SystemShortDateFormat() { return Utf8ToUtf16(OsRegionalSettings().ShortDateFormat); }

std::u16string SystemLongTimeFormat() { return Utf8ToUtf16(OsRegionalSettings().LongTimeFormat); }

std::u16string SystemShortTimeFormat() { return Utf8ToUtf16(OsRegionalSettings().ShortTimeFormat); }

// ---- Strings in streams

namespace {

void WriteChars(TStream& Stream, const char16_t* Chars, size_t Count) {
  std::vector<uint8_t> bytes(Count * 2);
  for (size_t i = 0; i < Count; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(Chars[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(Chars[i] >> 8);
  }
  Stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Reads in pieces, so that a damaged count fails at the stream's end
// instead of reserving its whole length first.
std::u16string ReadChars(TStream& Stream, int64_t Count) {
  constexpr int64_t kPiece = 32768;
  std::u16string s;
  std::vector<uint8_t> bytes;
  while (Count > 0) {
    int64_t n = std::min(Count, kPiece);
    bytes.resize(n * 2);
    Stream.ReadBuffer(bytes.data(), static_cast<int32_t>(n * 2));
    for (int64_t i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
    Count -= n;
  }
  return s;
}

template <class N>
void WriteLittleEndian(TStream& Stream, N Value, bool Checked) {
  uint8_t bytes[sizeof(N)];
  for (size_t i = 0; i < sizeof(N); ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(Value) >> (8 * i));
  if (Checked)
    Stream.WriteBuffer(bytes, sizeof bytes);
  else
    Stream.Write(bytes, sizeof bytes);
}

uint16_t ReadUInt16(TStream& Stream, bool Checked) {
  uint8_t bytes[2] = {0, 0};
  if (Checked)
    Stream.ReadBuffer(bytes, 2);
  else
    Stream.Read(bytes, 2);
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

}  // namespace

void WriteStreamStr(TStream& Stream, const std::u16string& S) {
  WriteLittleEndian(Stream, static_cast<int32_t>(S.size()), true);
  WriteChars(Stream, S.data(), S.size());
}

std::u16string ReadStreamStr(TStream& Stream) {
  uint8_t bytes[4];
  Stream.ReadBuffer(bytes, 4);
  auto count = static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24);
  return ReadChars(Stream, count);
}

// A text of 65536 characters or more keeps only as many characters as its
// count says, so that the stream stays readable.
void WriteStreamStr16(TStream& Stream, const std::u16string& S) {
  auto count = static_cast<uint16_t>(S.size());
  WriteLittleEndian(Stream, count, true);
  WriteChars(Stream, S.data(), count);
}

std::u16string ReadStreamStr16(TStream& Stream) { return ReadChars(Stream, ReadUInt16(Stream, true)); }

void WriteStreamFixedStr16(TStream& Stream, const std::u16string& S, int32_t N) {
  WriteStreamStr16(Stream, S);
  int64_t pad = static_cast<int64_t>(N) - static_cast<uint16_t>(S.size());
  if (pad > 0) {
    std::u16string zeros(pad, u'\0');
    WriteChars(Stream, zeros.data(), zeros.size());
  }
}

// A stored count above N (never written) is read whole and nothing is skipped.
std::u16string ReadStreamFixedStr16(TStream& Stream, int32_t N) {
  std::u16string s = ReadStreamStr16(Stream);
  int64_t rest = static_cast<int64_t>(N) - static_cast<int64_t>(s.size());
  if (rest > 0) ReadChars(Stream, rest);
  return s;
}

void WriteStreamUInt8(TStream& Stream, uint8_t Value) { WriteLittleEndian(Stream, Value, false); }

void WriteStreamInt16(TStream& Stream, int16_t Value) { WriteLittleEndian(Stream, Value, false); }

void WriteStreamInt32(TStream& Stream, int32_t Value) { WriteLittleEndian(Stream, Value, false); }

uint16_t ReadStreamUInt16(TStream& Stream) { return ReadUInt16(Stream, false); }
