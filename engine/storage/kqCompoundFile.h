// The single-file container as a file system. A TkqCompoundFileIntf is what
// one user of a container holds; all such objects of the process that open
// one file with shared access join its one TkqCompoundFileImpl, kept in a
// process-wide list, each as a client with brackets of its own. Also the
// whole-container operations: create, recognise, check, compact, export.
// An object may be used from several threads; its locking is the
// container's (kqCompoundFileImpl.h). Opening and closing are guarded by the
// process-wide list's own lock, which is taken before any container lock.
// Failures: as a file system it answers -1 or false with LastError (6 for a
// bad handle, 32 when busy); an operation on a container that is not open, or
// a change to a read-only one, raises EInOutError.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kqCompoundFileCheck.h"
#include "kqCompoundFormat.h"
#include "kqFileSystem.h"

class TkqCompoundFileImpl;
class TkqVirtualFile;

class TkqCompoundFileIntf : public TkqFileSystem {
 public:
  static constexpr int32_t kFirstHandle = 32;

  TkqCompoundFileIntf();
  // Closes when open; a failure to close is swallowed here.
  ~TkqCompoundFileIntf() override;

  // Every file operation raises EInOutError "Compound file \"%s\" not
  // open." when closed, and the changing ones "Compound file \"%s\" not open
  // for writing." when read-only. A bad handle sets last error 6; a busy
  // container (no bracket to be had) last error 32.
  int32_t GetPageSize() override;
  // Stored only; the tile size stays 8192.
  void SetPageSize(int32_t Value) override { FPageSize = Value; }
  void SetLastError(int32_t Code) override { FLastError = Code; }
  // Returns the last error and clears it.
  int32_t GetLastError() override { return FLastError.exchange(0); }
  // Joins the process's container of the file (with shared access) or
  // opens one; format and open errors pass on. A file missing under the name
  // after a compaction cut short between its renames is its backup again.
  void Open() override;
  // Closes this client's handles and leaves the container; the last client
  // closes it. EkqCompoundFileError when a bracket is still held.
  void Close() override;
  bool SupportsExclusiveFiles() override { return false; }
  int32_t CreateFile(const std::u16string& FilePath) override;
  // Mode is not used: the container's read-only flag governs writing.
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override;
  int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) override;
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override;
  int64_t GetFileSize(int32_t Handle) override;
  // Shrinks or extends the file (new bytes are not written).
  void SetFileSize(int32_t Handle, int64_t Size) override;
  bool EndOfFile(int32_t Handle, int64_t Pos) override;
  // Writes the whole container back and syncs it, whichever file is named.
  bool FileSync(int32_t Handle) override;
  void CloseFile(int32_t Handle) override;
  // A write or read bracket on the whole container, whatever the range: 1
  // taken, 0 busy, -1 bad handle, 5 writing a read-only container. The
  // unlock must come from the same thread.
  int32_t LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  void UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  bool CreateDir(const std::u16string& DirPath) override;
  bool RemoveDir(const std::u16string& DirPath) override;
  // Searches one directory: a name pattern "*..." matches every entry,
  // another name one entry ignoring ASCII case; Attr filters nothing, but
  // the root itself is found only with the directory bit.
  bool FindFirstFile(const std::u16string& Path, int32_t Attr, TkqFindFileRec& FindFileRec) override;
  bool FindNextFile(TkqFindFileRec& FindFileRec) override;
  void FindFileClose(TkqFindFileRec&) override {}
  bool DeleteFile(const std::u16string& FileName) override;
  int32_t Clear() override { return 0; }
  // Within one directory only. The last error is the result code itself.
  bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) override;
  // A name without path part gets a leading "\".
  std::u16string ExpandFileName(const std::u16string& FileName) override;

  // Writes a new empty container at FileName.
  void NewFile();
  // True when the file starts with the magic, or cannot be opened.
  static bool IsCompoundFile(const std::u16string& FileName);
  // Copies everything into a fresh container that replaces this one; the
  // old file stays as the backup (".bak" before the extension).
  // EkqCompoundFileError "Cannot compress with open files." and the rename
  // errors; on failure the container is open again as before.
  void Compress();
  // A compaction cut short between its two renames leaves no file under the
  // name, the old file whole as the backup and the new one as the temporary:
  // the backup takes the name back and the temporary goes. True when it did;
  // false, changing nothing, for any other files (Files nil: the operating
  // system's).
  static bool RestoreCompressBackup(const std::u16string& FileName, TkqFileSystem* Files = nullptr);
  // Checks the closed container FileName; the number of defects.
  int32_t PerformCheck(const TkqCompoundFileDefectEvent& OnCompoundFileDefect);
  bool HasOpenFiles();
  // The client's own brackets: 0, or -32 when busy (last error 32).
  int32_t BeginRead();
  int32_t BeginWrite();
  void EndRead();
  void EndWrite();
  // Writes a file's bytes into an operating-system file; EInOutError "File
  // %s not found.", "Cannot create file %s." or "Sharing violation in export".
  void ExportFile(const std::u16string& FilePath, const std::u16string& Target);
  // Exports the files of the mask's directory that match its name into the
  // folder DirName, never outside it; subdirectories are not exported.
  // Nothing when busy; EInOutError "Directory \"%s\" not found.".
  void ExportFiles(const std::u16string& Mask, const std::u16string& DirName, bool Recurse);
  // Inspection: an entry's first tile (-1 when absent or busy), the free
  // list's head, a tile's table entry, a raw tile (false when busy).
  int32_t GetFirstPageNo(const std::u16string& FilePath);
  int32_t GetFreeListPage();
  int32_t GetSuccessorPage(int32_t PageNo);
  bool GetPageData(int32_t PageNo, std::vector<uint8_t>& Data);

  int32_t FreePagesCount();
  int32_t FileMode() const;
  const std::u16string& FileName() const { return FFileName; }
  // FileName, ReadOnly, Exclusive and SharedAccess raise
  // EkqCompoundFileError "Compound file is already open." while open.
  void SetFileName(const std::u16string& Value);
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value);
  bool SharedAccess() const { return FSharedAccess; }
  // Where the container file and its journal are read and written (not
  // owned; nil: the operating system's files). A container joined from
  // another client keeps the file system it was opened with.
  void SetContainerFiles(TkqFileSystem* Files) { FContainerFiles = Files; }
  void SetSharedAccess(bool Value);
  bool IsOpen() const { return FCompoundFileImpl != nullptr; }
  int32_t PageCount();
  char16_t Delimiter() const { return FDelimiter; }

 private:
  void CheckOpen() const;
  void CheckWritable() const;
  void CheckClosedForChange() const;
  void OpenNew(TkqCompoundFileImpl& Impl);
  // The file of a handle (state lock held); nil with last error 6.
  TkqVirtualFile* HandleFile(int32_t Handle);
  // Store the code's error number as last error; -1 / false.
  int32_t Failed(int32_t Code);
  bool Fail(int32_t Code);
  // A changing operation in a write bracket; its error number (or, with
  // CodeAsLastError, its result code) becomes the last error.
  template <class F>
  bool ChangeEntries(F Operation, bool CodeAsLastError);
  void ExportEntries(TkqVirtualDirectory& Dir, const std::string& Pattern, const std::u16string& DirName);

  TkqCompoundFileImpl* FCompoundFileImpl = nullptr;
  std::unique_ptr<TkqCompoundFileImpl> FPrivateImpl;  // the container without shared access
  int32_t FClientHdl = 0;
  bool FReadOnly = false;
  bool FExclusive = false;
  std::vector<TkqVirtualFile*> FFileHandles;  // handle - 32; nil once closed
  char16_t FDelimiter = u'\\';
  std::atomic<int32_t> FLastError{0};
  int32_t FPageSize = CF_TILE_SIZE;
  std::u16string FFileName;
  bool FSharedAccess = true;
  TkqFileSystem* FContainerFiles = nullptr;
};
