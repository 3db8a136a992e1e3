// The engine's abstract file system: files named by path, integer handles,
// reads and writes at 64-bit positions, byte-range locks between processes,
// directories. TkqOSFileSystem is the operating system's files below a base
// directory; the single-file container implements the same interface. A
// file-system object is shared by the sessions of a database (the page
// cache counts its references); the operating-system one keeps no state but
// its base directory, and its last error is the calling thread's.
// Failures: file operations answer -1 or false with the reason in LastError;
// size queries and changes, CopyFrom and the stream raise ERtlException,
// EInOutError, EStreamError or the open and create errors.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/os/OsFile.h"
#include "platform/os/Stream.h"

class TkqVirtualDirectory;

// Count bytes of Data for position Pos of a file: one piece of a write of
// several pieces.
struct TkqWritePiece {
  int64_t Pos = 0;
  const void* Data = nullptr;
  int32_t Count = 0;
};

// One search of a file system. The first seven fields serve every file
// system; the last three only the container's.
struct TkqFindFileRec {
  int32_t Time = 0;  // last change as packed date and time
  int64_t Size = 0;
  int32_t Attr = 0;  // OS_FA_DIRECTORY for a directory
  std::u16string Name;
  int32_t ExcludeAttr = 0;
  TOsFindHandlePtr FindHandle;  // the operating system's running search
  TOsFindData FindData;         // the operating system's last match
  int32_t DirIndex = -1;
  TkqVirtualDirectory* VirtDir = nullptr;
  char16_t PathPattern[256] = {};
};

class TkqFileSystem {
 public:
  TkqFileSystem() = default;
  TkqFileSystem(const TkqFileSystem&) = delete;
  TkqFileSystem& operator=(const TkqFileSystem&) = delete;
  virtual ~TkqFileSystem() = default;

  // The folder that relative names start from; the base answers "/".
  virtual std::u16string BaseDirectory() const;
  // Bytes per tile of the page cache.
  virtual int32_t GetPageSize() = 0;
  virtual void SetPageSize(int32_t Value) = 0;
  virtual void SetLastError(int32_t Code) = 0;
  // Bracket the use of the file system; the base does nothing.
  virtual void Open() {}
  virtual void Close() {}
  virtual bool SupportsExclusiveFiles() = 0;
  virtual int32_t GetLastError() = 0;
  // Creates or truncates a file, opened for reading and writing without
  // sharing; -1 on failure (reason in LastError).
  virtual int32_t CreateFile(const std::u16string& FilePath) = 0;
  // Opens with an open-mode word; -1 on failure.
  virtual int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) = 0;
  // Bytes transferred, -1 on failure.
  virtual int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) = 0;
  virtual int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) = 0;
  // Writes Count pieces that together fill one range of the file without a
  // gap or an overlap, given in ascending or in descending order of their
  // positions; true when every byte was written. The base writes them one
  // by one with FileWrite, in the order given, and stops at the first that
  // falls short; a file system may write the range in one call.
  virtual bool FileWritePieces(int32_t Handle, const TkqWritePiece* Pieces, int32_t Count);
  // Tells the file system that Count bytes from Pos on will be read soon: a
  // hint, which reads nothing, changes nothing a read answers and leaves the
  // last error as it was. The base does nothing.
  virtual void FileWillRead(int32_t /*Handle*/, int64_t /*Pos*/, int64_t /*Count*/) {}
  virtual int64_t GetFileSize(int32_t Handle) = 0;
  virtual void SetFileSize(int32_t Handle, int64_t Size) = 0;
  // Makes what was written through the handle durable (survives a power
  // loss); false on failure. The base keeps nothing it could lose: true.
  virtual bool FileSync(int32_t /*Handle*/) { return true; }
  // Starts writing what was written through the handle to the disk without
  // waiting, so that the FileSync calls of several files that follow overlap
  // on the device; durable only after FileSync. The base does nothing.
  virtual void FileSyncStart(int32_t /*Handle*/) {}
  // Makes the files created, renamed or deleted in the folder DirPath (empty:
  // the base directory) durable; false on failure. The base: true.
  virtual bool SyncDirectory(const std::u16string& /*DirPath*/) { return true; }
  // Names the file open as Handle as it is now: another stamp once the file
  // is written, changes size or another file takes its name, so that a
  // caller who made a file's name durable knows it later for the same,
  // untouched file. Empty where the file system cannot tell (the base).
  virtual std::string FileStamp(int32_t /*Handle*/) { return {}; }
  virtual bool EndOfFile(int32_t Handle, int64_t Pos) = 0;
  virtual void CloseFile(int32_t Handle) = 0;
  // Locks the bytes StartPos .. EndPos - 1 without waiting: 1 granted, 0
  // held by somebody else, any other value an error code.
  virtual int32_t LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) = 0;
  virtual void UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) = 0;
  // Waits at most TimeoutMs until no other handle holds an exclusive lock on
  // any of the bytes StartPos .. EndPos - 1: 1 let go meanwhile, 0 none held
  // (or no way to wait: the base), -1 still held. Holds nothing afterwards.
  virtual int32_t WaitFileUnlocked(int32_t /*Handle*/, int64_t /*StartPos*/, int64_t /*EndPos*/,
                                   int32_t /*TimeoutMs*/) {
    return 0;
  }
  virtual bool CreateDir(const std::u16string& DirPath) = 0;
  virtual bool RemoveDir(const std::u16string& DirPath) = 0;
  // A search by pattern; Attr adds directories (0x10) to the matches.
  virtual bool FindFirstFile(const std::u16string& Path, int32_t Attr, TkqFindFileRec& FindFileRec) = 0;
  virtual bool FindNextFile(TkqFindFileRec& FindFileRec) = 0;
  virtual void FindFileClose(TkqFindFileRec& FindFileRec) = 0;
  virtual bool DeleteFile(const std::u16string& FileName) = 0;
  virtual int32_t Clear() = 0;
  virtual bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) = 0;
  virtual std::u16string ExpandFileName(const std::u16string& FileName) = 0;
  // Creates a directory chain; the base answers true and creates nothing.
  virtual bool ForcePath(const std::u16string& DirPath);

  int32_t LastError() { return GetLastError(); }
  int32_t PageSize() { return GetPageSize(); }
  bool PhysicallyExclusive() const { return FPhysicallyExclusive; }
  void SetPhysicallyExclusive(bool Value) { FPhysicallyExclusive = Value; }

  static bool IsValidHandle(int32_t Handle) { return Handle >= 0; }
  // Codes below 1000: the operating system's text; 1000 "No locking
  // support"; above: "Unknown reason".
  std::u16string GetErrorMessage(int32_t ErrorCode);
  bool FileExists(const std::u16string& FileName);
  bool DirectoryExists(const std::u16string& DirName);
  // Copies one file; Target may name a directory. False when a step fails,
  // with that step's error as LastError.
  bool CopyFile(const std::u16string& Source, const std::u16string& Target);
  // Copies the whole tree below SrcDirName of FileSystem into DstDirName of
  // this one; EInOutError when a directory or file cannot be made or read.
  void CopyFrom(TkqFileSystem& FileSystem, const std::u16string& SrcDirName, const std::u16string& DstDirName);

 private:
  bool FPhysicallyExclusive = false;
};

// The operating system's files. Names are taken relative to the base
// directory; "\" and "/" both separate; names resolve ignoring case.
class TkqOSFileSystem : public TkqFileSystem {
 public:
  std::u16string BaseDirectory() const override { return FBaseDirectory; }
  // Stored as given, with or without a trailing delimiter.
  void SetBaseDirectory(const std::u16string& Value) { FBaseDirectory = Value; }

  // 8192; setting it has no effect.
  int32_t GetPageSize() override;
  void SetPageSize(int32_t Value) override;
  void SetLastError(int32_t Code) override;
  int32_t GetLastError() override;
  bool SupportsExclusiveFiles() override { return true; }
  int32_t CreateFile(const std::u16string& FilePath) override;
  // With PhysicallyExclusive every open is exclusive.
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override;
  // A negative position transfers nothing (0).
  int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) override;
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override;
  // The range in one gathered write.
  bool FileWritePieces(int32_t Handle, const TkqWritePiece* Pieces, int32_t Count) override;
  // Asks the system to start reading the range into its cache.
  void FileWillRead(int32_t Handle, int64_t Pos, int64_t Count) override;
  // ERtlException "Windows cannot determine file size (%d)." on failure.
  int64_t GetFileSize(int32_t Handle) override;
  // Only shrinks; EInOutError "Cannot set end of of file" on failure.
  void SetFileSize(int32_t Handle, int64_t Size) override;
  bool FileSync(int32_t Handle) override;
  void FileSyncStart(int32_t Handle) override;
  bool SyncDirectory(const std::u16string& DirPath) override;
  std::string FileStamp(int32_t Handle) override;
  bool EndOfFile(int32_t Handle, int64_t Pos) override;
  void CloseFile(int32_t Handle) override;
  // Every lock is exclusive; 1 granted, else 0.
  int32_t LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  void UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  int32_t WaitFileUnlocked(int32_t Handle, int64_t StartPos, int64_t EndPos, int32_t TimeoutMs) override;
  bool CreateDir(const std::u16string& DirPath) override;
  bool RemoveDir(const std::u16string& DirPath) override;
  bool FindFirstFile(const std::u16string& Path, int32_t Attr, TkqFindFileRec& FindFileRec) override;
  bool FindNextFile(TkqFindFileRec& FindFileRec) override;
  void FindFileClose(TkqFindFileRec& FindFileRec) override;
  bool DeleteFile(const std::u16string& FileName) override;
  int32_t Clear() override { return 0; }
  bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) override;
  // The name as given with an empty base directory, else resolved against it.
  std::u16string ExpandFileName(const std::u16string& FileName) override;

 private:
  std::string OsName(const std::u16string& FileName);

  std::u16string FBaseDirectory;
};

// A file could not be opened because it does not exist.
class EkqFileNotFoundError : public EFOpenError {
 public:
  using EFOpenError::EFOpenError;
};

// A file could not be created because it exists.
class EkqFileAlreadyExistsError : public EFCreateError {
 public:
  using EFCreateError::EFCreateError;
};

// One file of any file system as a stream; owns its handle.
class TkqFileSystemStream : public TStream {
 public:
  // Mode fmCreate (Stream.h) creates or truncates the file, any other mode
  // (an open-mode word of OsFile.h) opens it;
  // failures raise EkqFileAlreadyExistsError / EFCreateError or
  // EkqFileNotFoundError / EFOpenError.
  TkqFileSystemStream(const std::u16string& FileName, int32_t Mode, TkqFileSystem& FileSystem);
  // Wraps an open handle, which the stream then owns.
  static std::unique_ptr<TkqFileSystemStream> CreateFromHandle(int32_t Handle, TkqFileSystem& FileSystem);
  ~TkqFileSystemStream() override;

  // At the position, which advances by the result (a negative one too).
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  // No clamping.
  int64_t Seek(int64_t Offset, uint16_t Origin) override;

  // True when locked, false when held by somebody else; EStreamError on an
  // error of the file system.
  bool LockRange(int64_t StartPos, int64_t Length, bool ForWrite);
  void UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite);
  // Probes with a lock that is released again.
  bool IsRangeLocked(int64_t StartPos, int64_t Length);
  // As TkqFileSystem::WaitFileUnlocked.
  int32_t WaitRangeUnlocked(int64_t StartPos, int64_t Length, int32_t TimeoutMs) {
    return FFileSystem->WaitFileUnlocked(FHandle, StartPos, StartPos + Length, TimeoutMs);
  }

  const std::u16string& FileName() const { return FFileName; }

 private:
  TkqFileSystemStream(int32_t Handle, TkqFileSystem& FileSystem);

  std::u16string FFileName;
  int32_t FHandle = -1;
  int64_t FPosition = 0;
  TkqFileSystem* FFileSystem;
};
