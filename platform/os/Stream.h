// The run-time library's stream contract: an abstract byte stream with a
// 64-bit position, the read-all and write-all helpers that raise on a short
// transfer, the stream exceptions, and a plain growable memory stream.
// A stream object is used by one thread at a time.
#pragma once
#include <cstdint>
#include <vector>

#include "RtlException.h"

// Seek origins.
constexpr uint16_t soFromBeginning = 0;
constexpr uint16_t soFromCurrent = 1;
constexpr uint16_t soFromEnd = 2;

class EStreamError : public ERtlException {
 public:
  using ERtlException::ERtlException;
};
// A file stream could not be created or opened.
class EFileStreamError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};
class EFOpenError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};
// ReadBuffer got fewer bytes than asked for.
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// WriteBuffer wrote fewer bytes than asked for.
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Copies up to Count bytes from the position into Buffer and advances the
  // position by them; returns the number copied (0 at the end).
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  // Writes Count bytes at the position; returns the number written.
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  // Moves the position by Offset from the origin; returns the new position.
  virtual int64_t Seek(int64_t Offset, uint16_t Origin) = 0;
  // The size in bytes; by default found by seeking to the end and back.
  virtual int64_t GetSize();
  // Sets the size; a stream without a size of its own ignores it.
  virtual void SetSize(int64_t NewSize);

  int64_t Position() { return Seek(0, soFromCurrent); }
  void SetPosition(int64_t Value) { Seek(Value, soFromBeginning); }

  // Reads exactly Count bytes or raises EReadError "Stream read error".
  void ReadBuffer(void* Buffer, int32_t Count);
  // Writes exactly Count bytes or raises EWriteError "Stream write error".
  void WriteBuffer(const void* Buffer, int32_t Count);
};

// A stream over a growable block of its own; Memory stays valid until the
// next write or SetSize.
class TMemoryStream : public TStream {
 public:
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
  // Grows with zero bytes or cuts; the position is clamped to the new size.
  void SetSize(int64_t NewSize) override;

  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  // Empties the stream.
  void Clear();

 private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};
