// Positioned block input and output on one file with signed 16-bit results
// (0 or a negated error number) instead of exceptions; used by the
// record-move file, the redo log and the dBase import and export.
// TkqFileSystemCvxStream implements it on one file of a TkqFileSystem and
// opens that file again by itself after a failure. A stream belongs to one
// owner and takes no lock of its own; Lock serialises processes on byte 0.
#pragma once
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

class TCvxEncryption;
class TkqFileSystem;

enum TCvxLowFileRight { lfrReadUser, lfrWriteUser, lfrReadGroup, lfrWriteGroup, lfrReadOthers, lfrWriteOthers };
using TCvxLowFileRights = std::bitset<6>;

// Error numbers kept in Error and returned negated.
constexpr int16_t CVX_STREAM_NO_ERROR = 0;
constexpr int16_t CVX_STREAM_OPEN_FAILED = 1;
constexpr int16_t CVX_STREAM_SHORT_READ = 2;
constexpr int16_t CVX_STREAM_WRITE_FAILED = 3;
constexpr int16_t CVX_STREAM_LOCK_ERROR = 6;
constexpr int16_t CVX_STREAM_LOCKED = 9;

class TCvxStream {
 public:
  TCvxStream() = default;
  TCvxStream(const TCvxStream&) = delete;
  TCvxStream& operator=(const TCvxStream&) = delete;
  virtual ~TCvxStream() = default;

  // The error number of the last operation, 0 = none.
  int16_t Error() const { return FError; }
  // Attaches the encryption that reads and writes with Encrypted use (not
  // owned; nil = none, the state after creation).
  void SetEncryption(TCvxEncryption* Encryption) { FEncryption = Encryption; }

  // Opens Name with the open-mode word Access.
  virtual int16_t Reset(const std::u16string& Name, uint8_t Access) = 0;
  // Creates or truncates Name, then opens it with Access.
  virtual int16_t Rewrite(const std::u16string& Name, uint8_t Access, TCvxLowFileRights Rights) = 0;
  virtual int16_t Close() = 0;
  // Exactly N bytes at Ab, else an error.
  virtual int16_t ReadNBytes(int64_t Ab, int32_t N, void* V, bool Encrypted) = 0;
  virtual int16_t WriteNBytes(int64_t Ab, int32_t N, const void* V, bool Encrypted) = 0;
  // Writes without encryption.
  virtual int16_t TestNBytes(int64_t Ab, int32_t N, const void* V) = 0;
  // The file size, or the negated error number.
  virtual int64_t Size() = 0;
  virtual int16_t Cut(int64_t Pos) = 0;
  virtual int16_t Erase() = 0;
  // A counted lock of byte 0: 1 when held (also when nested), else -6 or -9.
  virtual int16_t Lock() = 0;
  virtual void Unlock() = 0;
  virtual bool LockRange(int64_t StartPos, int64_t Length, bool ForWrite) = 0;
  virtual void UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite) = 0;
  virtual bool IsRangeLocked(int64_t StartPos, int64_t Length) = 0;

 protected:
  // Sets Error and returns its negation.
  int16_t SetError(int16_t Number);

  int16_t FError = 0;
  TCvxEncryption* FEncryption = nullptr;
  // Scratch copy of data written encrypted, so the caller's stays plain.
  std::vector<uint8_t> FEncryptBuffer;
};

class TkqFileSystemCvxStream : public TCvxStream {
 public:
  // No file yet; FileSystem is not owned.
  explicit TkqFileSystemCvxStream(TkqFileSystem& FileSystem) : FFileSystem(&FileSystem) {}

  int16_t Reset(const std::u16string& Name, uint8_t Access) override;
  int16_t Rewrite(const std::u16string& Name, uint8_t Access, TCvxLowFileRights Rights) override;
  int16_t Close() override;
  int16_t ReadNBytes(int64_t Ab, int32_t N, void* V, bool Encrypted) override;
  int16_t WriteNBytes(int64_t Ab, int32_t N, const void* V, bool Encrypted) override;
  int16_t TestNBytes(int64_t Ab, int32_t N, const void* V) override;
  int64_t Size() override;
  // Shrinks the file to Pos; a larger Pos changes nothing.
  int16_t Cut(int64_t Pos) override;
  int16_t Erase() override;
  // Makes what was written durable; 0 or -3.
  int16_t Sync();
  // Retries a refused lock up to 1000 times, 100 to 199 ms apart.
  int16_t Lock() override;
  void Unlock() override;
  bool LockRange(int64_t StartPos, int64_t Length, bool ForWrite) override;
  void UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite) override;
  bool IsRangeLocked(int64_t StartPos, int64_t Length) override;

  bool IsOpen() const;
  // The open file's stamp (TkqFileSystem::FileStamp); empty when closed.
  std::string Stamp() const;
  const std::u16string& FileName() const { return FFileName; }
  int32_t FileMode() const { return FFileMode; }

 private:
  // Opens the file again when no handle is open; false when it cannot.
  bool EnsureOpen();
  // After a short transfer: a lock violation keeps the file open (9),
  // anything else closes it and sets Other.
  int16_t TransferFailed(int16_t Other);
  bool WriteLockWanted() const { return (FFileMode & 3) != 0; }

  TkqFileSystem* FFileSystem;
  int32_t FHandle = -1;
  std::u16string FFileName;
  int32_t FFileMode = 0;
  int32_t FLockCount = 0;
};
