// Typed access to raw memory: record buffers, index keys, page images and
// file headers. Every value is read and written as a byte copy at a base
// pointer plus a byte offset, little-endian and without alignment needs.
// Stateless; safe from any thread as long as callers do not write the same
// bytes concurrently. Callers guarantee that every access lies in their block.
#pragma once
#include <bit>
#include <cstring>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/OsGuid.h"

static_assert(std::endian::native == std::endian::little, "stored values are the processor's little-endian order");

// The 6-byte real as stored: byte 0 the exponent biased by 129 (0 means the
// value 0), bytes 1..5 the 39 fraction bits least significant first, and the
// top bit of byte 5 the sign.
struct Real48 {
  uint8_t Bytes[6] = {};
};

class TkqMemory {
 public:
  TkqMemory() = delete;

  // A new block of Size bytes, zero-filled when Init; freed with FreeMemory.
  // Raises std::bad_alloc when no memory is left.
  static void* AllocMemory(int32_t Size, bool Init);
  // Resizes the block, keeping its contents up to the smaller size; Ptr
  // receives the new address.
  static void ReallocMemory(void*& Ptr, int32_t Size);
  // Frees the block; Ptr is left as it was.
  static void FreeMemory(void*& Ptr);

  // Copies Size bytes; overlapping ranges are copied correctly.
  static void Copy(const void* SrcPtr, int32_t SrcOffset, void* DstPtr, int32_t DstOffset, int32_t Size);
  static void Copy(std::span<const uint8_t> Source, int32_t SrcOffset, void* DstPtr, int32_t Size);
  static void Fill(void* Ptr, int32_t Offset, int32_t Size, uint8_t Value);

  static int8_t ReadInt8(const void* Ptr, int32_t Offset) { return Load<int8_t>(Ptr, Offset); }
  static uint8_t ReadUInt8(const void* Ptr, int32_t Offset) { return Load<uint8_t>(Ptr, Offset); }
  static int16_t ReadInt16(const void* Ptr, int32_t Offset) { return Load<int16_t>(Ptr, Offset); }
  static int32_t ReadInt32(const void* Ptr, int32_t Offset) { return Load<int32_t>(Ptr, Offset); }
  static int64_t ReadInt64(const void* Ptr, int32_t Offset) { return Load<int64_t>(Ptr, Offset); }
  static double ReadDouble(const void* Ptr, int32_t Offset) { return Load<double>(Ptr, Offset); }
  static TGUID ReadGuid(const void* Ptr, int32_t Offset) { return Load<TGUID>(Ptr, Offset); }
  // The value of the Real48 at Ptr + Offset.
  static double ReadReal48(const void* Ptr, int32_t Offset);

  static void WriteInt8(void* Ptr, int32_t Offset, int8_t Value) { Store(Ptr, Offset, Value); }
  static void WriteUInt8(void* Ptr, int32_t Offset, uint8_t Value) { Store(Ptr, Offset, Value); }
  static void WriteInt16(void* Ptr, int32_t Offset, int16_t Value) { Store(Ptr, Offset, Value); }
  static void WriteInt32(void* Ptr, int32_t Offset, int32_t Value) { Store(Ptr, Offset, Value); }
  static void WriteInt64(void* Ptr, int32_t Offset, int64_t Value) { Store(Ptr, Offset, Value); }
  static void WriteDouble(void* Ptr, int32_t Offset, double Value) { Store(Ptr, Offset, Value); }
  static void WriteGuid(void* Ptr, int32_t Offset, const TGUID& Value) { Store(Ptr, Offset, Value); }
  // Stores the 6 bytes of an already encoded Real48.
  static void WriteReal48(void* Ptr, int32_t Offset, const Real48& Value) { Store(Ptr, Offset, Value); }

  // BP: a 1-byte length, then the bytes.
  static std::string ReadBPAnsiString(const void* Ptr, int32_t Offset);
  // WP: an unsigned 2-byte length, then the bytes or UTF-16 code units.
  static std::string ReadWPAnsiString(const void* Ptr, int32_t Offset);
  static std::u16string ReadWPWideString(const void* Ptr, int32_t Offset);
  // ZT: the characters up to the first 0 character.
  static std::string ReadZTAnsiString(const void* Ptr, int32_t Offset);
  static std::u16string ReadZTWideString(const void* Ptr, int32_t Offset);

  // The writers store only the prefix and the characters kept; the bytes
  // behind them are not touched. A negative MaxLen means no limit beyond the
  // prefix's own (255 for BP, 65535 for WP); a value longer than the prefix
  // can count is cut to that count so prefix and contents always agree.
  static void WriteBPAnsiString(void* Ptr, int32_t Offset, std::string_view Value, int32_t MaxLen);
  static void WriteWPAnsiString(void* Ptr, int32_t Offset, std::string_view Value, int32_t MaxLen);
  static void WriteWPWideString(void* Ptr, int32_t Offset, std::u16string_view Value, int32_t MaxLen);
  // At most MaxLen characters (all when MaxLen is negative), stopping early
  // at a 0 character inside Value, then the terminator.
  static void WriteZTAnsiString(void* Ptr, int32_t Offset, std::string_view Value, int32_t MaxLen);
  static void WriteZTWideString(void* Ptr, int32_t Offset, std::u16string_view Value, int32_t MaxLen);

 private:
  template <typename T>
  static T Load(const void* Ptr, int32_t Offset) {
    T Value;
    std::memcpy(&Value, static_cast<const uint8_t*>(Ptr) + Offset, sizeof(T));
    return Value;
  }
  template <typename T>
  static void Store(void* Ptr, int32_t Offset, const T& Value) {
    std::memcpy(static_cast<uint8_t*>(Ptr) + Offset, &Value, sizeof(T));
  }
};
