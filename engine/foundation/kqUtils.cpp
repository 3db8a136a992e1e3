#include "kqUtils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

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

namespace {

using TCrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Table K gives a byte's share of the check after K more zero bytes.
const TCrcTables& CrcTables() {
  static const TCrcTables T = [] {
    TCrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k)
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
  }();
  return T;
}

// The register (not inverted) after Size more bytes, eight at a time: the
// eight shares of a word are looked up at once. Four of the last seven go
// in one step the same way, so that a short run takes few single bytes.
uint32_t CrcBytes(uint32_t Crc, const uint8_t* Data, size_t Size) {
  const TCrcTables& T = CrcTables();
  const auto Word = [](const uint8_t* P) {
    return uint32_t{P[0]} | uint32_t{P[1]} << 8 | uint32_t{P[2]} << 16 | uint32_t{P[3]} << 24;
  };
  for (; Size >= 8; Data += 8, Size -= 8) {
    const uint32_t Low = Crc ^ Word(Data), High = Word(Data + 4);
    Crc = T[7][Low & 0xFF] ^ T[6][(Low >> 8) & 0xFF] ^ T[5][(Low >> 16) & 0xFF] ^ T[4][Low >> 24] ^
          T[3][High & 0xFF] ^ T[2][(High >> 8) & 0xFF] ^ T[1][(High >> 16) & 0xFF] ^ T[0][High >> 24];
  }
  if (Size >= 4) {
    const uint32_t Low = Crc ^ Word(Data);
    Crc = T[3][Low & 0xFF] ^ T[2][(Low >> 8) & 0xFF] ^ T[1][(Low >> 16) & 0xFF] ^ T[0][Low >> 24];
    Data += 4;
    Size -= 4;
  }
  for (; Size > 0; --Size, ++Data) Crc = T[0][(Crc ^ *Data) & 0xFF] ^ (Crc >> 8);
  return Crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KQ_CRC_FOLDS 1

// From this length on the carry-less multiply folds the bytes: a run of 32
// takes one fold and the state's bytes, fewer steps than the tables' four.
constexpr size_t kCrcFoldMin = 32;

// x^N modulo the polynomial, bit-reflected as the register holds it (bit 31
// is x^0): each step multiplies by x.
constexpr uint32_t CrcPowerOfX(int N) {
  uint32_t r = 0x80000000u;
  for (; N > 0; --N) r = (r & 1) ? 0xEDB88320u ^ (r >> 1) : r >> 1;
  return r;
}

// The factors that carry a 16-byte state Distance bits further: the low
// half (the earlier bytes, the higher powers) takes x^(Distance+32), the
// high half x^(Distance-32), each reflected and one bit up, so that the
// 95-bit products land in the state's own reflected order.
constexpr uint64_t CrcFoldLow(int Distance) { return uint64_t{CrcPowerOfX(Distance + 32)} << 1; }
constexpr uint64_t CrcFoldHigh(int Distance) { return uint64_t{CrcPowerOfX(Distance - 32)} << 1; }

__attribute__((target("pclmul"))) inline __m128i CrcFold(__m128i State, __m128i Factors, __m128i Next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(State, Factors, 0x00), _mm_clmulepi64_si128(State, Factors, 0x11)), Next);
}

// The register after the state's 16 bytes from register 0, what the tables
// give for them: its first 8 bytes folded onto the last 8 (x^64 further), the
// first 4 of those 12 onto the last 8 (x^32 further), then the Barrett
// reduction of those 64 bits by the polynomial, with its quotient factor
// x^64 / P, both reflected and one bit up as the folds take them.
__attribute__((target("pclmul"))) inline uint32_t CrcOfState(__m128i S) {
  constexpr uint64_t kBy64 = CrcFoldLow(64), kBy32 = CrcFoldLow(32);
  constexpr uint64_t kPolynomial = (uint64_t{0xEDB88320u} << 1) | 1;
  constexpr uint64_t kQuotient = 0x1F7011641u;
  const __m128i Low32 = _mm_setr_epi32(-1, 0, -1, 0);
  const __m128i By64 = _mm_set_epi64x(0, static_cast<int64_t>(kBy64));
  __m128i X = _mm_xor_si128(_mm_srli_si128(S, 8), _mm_clmulepi64_si128(S, By64, 0x00));
  const __m128i By32 = _mm_set_epi64x(0, static_cast<int64_t>(kBy32));
  X = _mm_xor_si128(_mm_srli_si128(X, 4), _mm_clmulepi64_si128(_mm_and_si128(X, Low32), By32, 0x00));
  const __m128i Reduce = _mm_set_epi64x(static_cast<int64_t>(kQuotient), static_cast<int64_t>(kPolynomial));
  __m128i T = _mm_clmulepi64_si128(_mm_and_si128(X, Low32), Reduce, 0x10);
  T = _mm_clmulepi64_si128(_mm_and_si128(T, Low32), Reduce, 0x00);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(_mm_xor_si128(X, T), 4)));
}

// The register after Size (at least kCrcFoldMin) more bytes. A 16-byte state
// stays congruent, modulo the polynomial, to the bytes so far with the
// register xored into their first four: from 64 bytes on four states take
// turns over 64-byte runs and fold into one, which takes the rest 16 bytes
// at a time (a shorter run starts it on its first 16); the state then gives
// the register, and the last bytes go through the tables.
__attribute__((target("pclmul"))) uint32_t CrcFolded(uint32_t Crc, const uint8_t* Data, size_t Size) {
  const auto Load = [](const uint8_t* P) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(P)); };
  const __m128i By128 = _mm_set_epi64x(static_cast<int64_t>(CrcFoldHigh(128)), static_cast<int64_t>(CrcFoldLow(128)));
  __m128i S = _mm_xor_si128(Load(Data), _mm_cvtsi32_si128(static_cast<int>(Crc)));
  if (Size >= 64) {
    const __m128i By512 =
        _mm_set_epi64x(static_cast<int64_t>(CrcFoldHigh(512)), static_cast<int64_t>(CrcFoldLow(512)));
    __m128i S0 = S, S1 = Load(Data + 16), S2 = Load(Data + 32), S3 = Load(Data + 48);
    for (Data += 64, Size -= 64; Size >= 64; Data += 64, Size -= 64) {
      S0 = CrcFold(S0, By512, Load(Data));
      S1 = CrcFold(S1, By512, Load(Data + 16));
      S2 = CrcFold(S2, By512, Load(Data + 32));
      S3 = CrcFold(S3, By512, Load(Data + 48));
    }
    S = CrcFold(CrcFold(CrcFold(S0, By128, S1), By128, S2), By128, S3);
  } else {
    Data += 16;
    Size -= 16;
  }
  for (; Size >= 16; Data += 16, Size -= 16) S = CrcFold(S, By128, Load(Data));
  return CrcBytes(CrcOfState(S), Data, Size);
}

bool CrcFolds() {
  static const bool Folds = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0;
  }();
  return Folds;
}
#endif

}  // namespace

// Longer runs fold with the carry-less multiply where the processor has it,
// the rest goes through the tables; both give the same value.
uint32_t Crc32(uint32_t Crc, const uint8_t* Data, size_t Size) {
#ifdef KQ_CRC_FOLDS
  if (Size >= kCrcFoldMin && CrcFolds()) return ~CrcFolded(~Crc, Data, Size);
#endif
  return ~CrcBytes(~Crc, Data, Size);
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
