/*
 * Reads, writes and locks a file through a TkqFileSystem, opening it on demand and encrypting
 * blocks on request. Reset and Rewrite store the name and mode, and EnsureOpen uses them to reopen
 * the file whenever a later operation finds no valid handle. Outcomes mostly pass through
 * SetError, which keeps the code in FError and answers it negated. A failed transfer closes the
 * handle unless a lock caused it. Whole-file locks are counted, while range locks go straight to
 * the file system.
 */
#include "CvxStream.h"

#include <cstring>

#include "engine/foundation/kqUtils.h"
#include "kqCrypt.h"
#include "kqFileSystem.h"
#include "platform/rtl/OsError.h"
#include "platform/os/OsRandom.h"

namespace {

constexpr int kLockRefusals = 1000;
constexpr uint32_t kLockWaitMs = 100;
constexpr uint32_t kLockWaitSpreadMs = 100;

}  // namespace

int16_t TCvxStream::SetError(int16_t Number) {
  FError = Number;
  // Success takes the same path, as the negated code 0 is still 0.
  return static_cast<int16_t>(-Number);
}

bool TkqFileSystemCvxStream::IsOpen() const { return TkqFileSystem::IsValidHandle(FHandle); }

std::string TkqFileSystemCvxStream::Stamp() const { return IsOpen() ? FFileSystem->FileStamp(FHandle) : std::string(); }

bool TkqFileSystemCvxStream::EnsureOpen() {
  if (IsOpen()) return true;
  FHandle = FFileSystem->OpenFile(FFileName, FFileMode);
  if (!IsOpen()) {
    FHandle = -1;
    SetError(CVX_STREAM_OPEN_FAILED);
    return false;
  }
  SetError(CVX_STREAM_NO_ERROR);
  return true;
}

int16_t TkqFileSystemCvxStream::TransferFailed(int16_t Other) {
  // The error is read before CloseFile, which might change it. A lock violation is temporary, so
  // the handle stays open for another attempt; other failures close it, and the next operation
  // reopens the file.
  if (FFileSystem->LastError() == static_cast<int32_t>(OS_ERROR_LOCK_VIOLATION)) return SetError(CVX_STREAM_LOCKED);
  FFileSystem->CloseFile(FHandle);
  FHandle = -1;
  return SetError(Other);
}

int16_t TkqFileSystemCvxStream::Reset(const std::u16string& Name, uint8_t Access) {
  FFileName = Name;
  FFileMode = Access;
  if (IsOpen()) Close();
  // Failure answers a plain -1; the specific code is in FError.
  return EnsureOpen() ? 0 : -1;
}

int16_t TkqFileSystemCvxStream::Rewrite(const std::u16string& Name, uint8_t Access, TCvxLowFileRights) {
  FFileName = Name;
  FFileMode = Access;
  if (IsOpen()) Close();
  const int32_t created = FFileSystem->CreateFile(Name);
  if (!TkqFileSystem::IsValidHandle(created)) return SetError(CVX_STREAM_WRITE_FAILED);
  // The handle from creation is given back, so that the stream works with one opened in the
  // requested mode.
  FFileSystem->CloseFile(created);
  return EnsureOpen() ? SetError(CVX_STREAM_NO_ERROR) : SetError(CVX_STREAM_OPEN_FAILED);
}

int16_t TkqFileSystemCvxStream::Close() {
  if (IsOpen()) {
    FFileSystem->CloseFile(FHandle);
    FError = CVX_STREAM_NO_ERROR;
    FHandle = -1;
  }
  return 0;
}

int16_t TkqFileSystemCvxStream::ReadNBytes(int64_t Ab, int32_t N, void* V, bool Encrypted) {
  if (!EnsureOpen()) return -FError;
  // Without the reset, a lock violation left from an earlier call would make TransferFailed report
  // a short read as a lock.
  FFileSystem->SetLastError(0);  // a short read at the end sets none
  if (FFileSystem->FileRead(FHandle, Ab, V, N) != N) return TransferFailed(CVX_STREAM_SHORT_READ);
  // Decrypts in place in the caller's buffer, and only after all N bytes have arrived.
  if (Encrypted && FEncryption) FEncryption->DecryptBlock(V, N);
  return SetError(CVX_STREAM_NO_ERROR);
}

int16_t TkqFileSystemCvxStream::WriteNBytes(int64_t Ab, int32_t N, const void* V, bool Encrypted) {
  if (!EnsureOpen()) return -FError;
  const void* data = V;
  if (Encrypted && FEncryption && N > 0) {
    // Encryption works in place, so it runs on a copy and the caller's data stays readable. The
    // buffer is a member and is reused by later writes.
    FEncryptBuffer.resize(static_cast<size_t>(N));
    std::memcpy(FEncryptBuffer.data(), V, static_cast<size_t>(N));
    FEncryption->EncryptBlock(FEncryptBuffer.data(), N);
    data = FEncryptBuffer.data();
  }
  FFileSystem->SetLastError(0);
  if (FFileSystem->FileWrite(FHandle, Ab, data, N) != N) return TransferFailed(CVX_STREAM_WRITE_FAILED);
  return SetError(CVX_STREAM_NO_ERROR);
}

int16_t TkqFileSystemCvxStream::TestNBytes(int64_t Ab, int32_t N, const void* V) { return WriteNBytes(Ab, N, V, false); }

int64_t TkqFileSystemCvxStream::Size() {
  // A negative result is an error code, not a size.
  if (!EnsureOpen()) return -FError;
  return FFileSystem->GetFileSize(FHandle);
}

int16_t TkqFileSystemCvxStream::Cut(int64_t Pos) {
  if (!EnsureOpen()) return -FError;
  try {
    // The file system reports a failure here by raising; callers of the stream get a code instead.
    FFileSystem->SetFileSize(FHandle, Pos);
  } catch (const std::exception&) {
    return SetError(CVX_STREAM_WRITE_FAILED);
  }
  return SetError(CVX_STREAM_NO_ERROR);
}

int16_t TkqFileSystemCvxStream::Sync() {
  if (!EnsureOpen()) return -FError;
  return SetError(FFileSystem->FileSync(FHandle) ? CVX_STREAM_NO_ERROR : CVX_STREAM_WRITE_FAILED);
}

int16_t TkqFileSystemCvxStream::Erase() {
  return SetError(FFileSystem->DeleteFile(FFileName) ? CVX_STREAM_NO_ERROR : CVX_STREAM_WRITE_FAILED);
}

int16_t TkqFileSystemCvxStream::Lock() {
  FError = CVX_STREAM_NO_ERROR;
  if (!EnsureOpen()) return -FError;
  // Nested calls only raise the count and answer 1; the first one takes the lock.
  if (FLockCount++ > 0) return 1;
  int refusals = 0;
  int32_t result;
  // A result of 0 means refused and is tried again, while a negative one ends the loop at once.
  // After 1000 waits of at least 100 ms, thus 100 seconds or more, the next refusal gives up. The
  // random part keeps waiting stations from retrying in step.
  while ((result = FFileSystem->LockFile(FHandle, 0, 1, WriteLockWanted())) == 0) {
    if (++refusals > kLockRefusals) break;
    SleepMs(kLockWaitMs + OsRandom(kLockWaitSpreadMs));
  }
  if (result > 0) return static_cast<int16_t>(result);
  // Takes back the count raised above, so Unlock does nothing after a failure and the next Lock
  // tries again.
  FLockCount = 0;
  return SetError(result == 0 ? CVX_STREAM_LOCKED : CVX_STREAM_LOCK_ERROR);
}

void TkqFileSystemCvxStream::Unlock() {
  // Two calls of Lock need two of Unlock, and only the last one releases the file; a surplus call
  // does nothing.
  if (FLockCount > 0 && --FLockCount == 0) FFileSystem->UnlockFile(FHandle, 0, 1, WriteLockWanted());
}

bool TkqFileSystemCvxStream::LockRange(int64_t StartPos, int64_t Length, bool ForWrite) {
  // LockFile takes an end position, not a length: start 100 and length 20 pass 100 and 120. There
  // is a single attempt without waiting, on the handle as it is, so the stream must already be
  // open.
  return FFileSystem->LockFile(FHandle, StartPos, StartPos + Length, ForWrite) == 1;
}

void TkqFileSystemCvxStream::UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite) {
  FFileSystem->UnlockFile(FHandle, StartPos, StartPos + Length, ForWrite);
}

bool TkqFileSystemCvxStream::IsRangeLocked(int64_t StartPos, int64_t Length) {
  // Tests by taking a write lock and releasing it at once. An error from LockFile also counts as
  // locked.
  if (FFileSystem->LockFile(FHandle, StartPos, StartPos + Length, true) <= 0) return true;
  FFileSystem->UnlockFile(FHandle, StartPos, StartPos + Length, true);
  return false;
}
