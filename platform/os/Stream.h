// The run-time library's stream contract: an abstract byte stream with a
// 64-bit position, the read-all and write-all helpers that raise on a short
// transfer, the stream exceptions, a plain growable memory stream and a file
// stream over the handles of OsFile (share modes as there).
// A stream object is used by one thread at a time.
#pragma once
#include <cstdint>
#include <string>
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

 protected:
  // The position that Seek (Offset, Origin) reaches from Position, without
  // clamping; another origin keeps Position. From the end it asks GetSize,
  // which a stream that seeks this way overrides.
  int64_t SeekTarget(int64_t Position, int64_t Offset, uint16_t Origin);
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

// The mode word of file streams: fmCreate (0xFF in the high byte) creates
// the file, the low byte then being its share mode; any other value is an
// open-mode word of OsFile (access in bits 0-1, sharing in bits 4-6).
constexpr uint32_t fmCreate = 0xFF00;

// Opens Path for a stream. With fmCreate the file is created or emptied and
// kept exclusive when the low byte is 0, 0x10 or 0xFF, else shared as the
// low byte says. The OsFile handle, or -1 with the thread's last error.
int32_t OsStreamOpen(const std::string& Path, uint32_t Mode);

// Raises EFCreateError (CreateFmt) when Mode creates, else EFOpenError
// (OpenFmt), formatted with the expanded FileName and the system's text of
// the thread's last error.
[[noreturn]] void RaiseFileStreamError(const std::string& FileName, uint32_t Mode, const char16_t* CreateFmt,
                                       const char16_t* OpenFmt);

// A stream over one file, read and written at its own position.
class TFileStream : public TStream {
 public:
  // Raises EFCreateError "Cannot create file \"%s\". %s" or EFOpenError
  // "Cannot open file \"%s\". %s" (the expanded name and the system's text).
  TFileStream(const std::string& FileName, uint32_t Mode);
  ~TFileStream() override;

  // Both answer 0 when the system refuses the transfer.
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  int64_t GetSize() override;
  // Sets the end of the file; raises EStreamError when the system refuses.
  void SetSize(int64_t NewSize) override;

  int32_t Handle() const { return FHandle; }
  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
  int32_t FHandle;
  int64_t FPosition = 0;
};
