// The operating system's file system with faults on demand, for tests of
// failure paths and crash safety: the Nth read or write fails (counting
// from ResetCounts), the Nth read of the files of some names fails, a write
// is cut short, create, lock or delete fail with a given Windows error,
// names are hidden from searches, and PowerLoss() takes every file back to
// its last sync point, dropping what was written since; PowerLossAtWrite
// cuts the power at the Nth write, with nothing after it reaching the disk.
// A file's sync points are Sync(), the engine's FileSync of that file and,
// unless turned off, its last close. Renames and deletions are
// durable at once. One test thread at a time; faults are counted under a
// mutex so engine threads may share it. Every live instance's mutexes are
// held across a fork, so that a child process never starts with one an
// engine thread of the parent held at that moment.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/kqFileSystem.h"

class TFaultFileSystem : public TkqFileSystem {
 public:
  // Names are taken relative to BaseDir, as the OS file system takes them.
  explicit TFaultFileSystem(const std::u16string& BaseDir = u"");
  ~TFaultFileSystem() override;

  // ---- Faults. Counts start at 1; "Times" -1 means every time.
  // Reads and writes counted so far; both start again at 0.
  void ResetCounts();
  int64_t Reads() const;
  int64_t Writes() const;
  // The Nth read fails (-1, LastError Error); with Onward every later one too.
  void FailRead(int64_t Nth, int32_t Error = 23, bool Onward = false);
  // Reads fail from the First'th on (none for 0): Run of them in a row, or
  // every later one for Run 0, as a disk that fails for a while.
  void FailReads(int64_t First, int64_t Run, int32_t Error = 23);
  // From this call on, the reads of the files whose name, as it was given to
  // CreateFile or OpenFile, ends in Suffix (any case) are counted apart, and
  // the Nth of them fails (-1, LastError Error) without being counted among
  // Reads(); none fails for Nth 0, none is counted for an empty Suffix.
  void FailReadOf(const std::u16string& Suffix, int64_t Nth, int32_t Error = 23);
  // The same for the files whose name Matches says; none for an empty one.
  using TNameMatch = std::function<bool(const std::u16string& Name)>;
  void FailReadOf(TNameMatch Matches, int64_t Nth, int32_t Error = 23);
  // The reads of those files counted since FailReadOf, the failed one too.
  int64_t ReadsOf() const;
  // The Nth write fails without writing; with Onward every later one and
  // every size change too, as when the process dies at that write.
  void FailWrite(int64_t Nth, int32_t Error = 112, bool Onward = false);
  // File and folder syncs counted so far (from ResetCounts too); the folder
  // syncs among them.
  int64_t Syncs() const;
  int64_t FolderSyncs() const;
  // Writebacks started (FileSyncStart) so far (from ResetCounts too), and
  // those among them of files not changed since their sync point.
  int64_t SyncStarts() const;
  int64_t IdleSyncStarts() const;
  // The Nth file or folder sync fails (-1 or false, LastError Error),
  // counting from this call.
  void FailSync(int64_t Nth, int32_t Error = 29);
  // The process ends at once (as SIGKILL ends it) at the Nth write, before
  // that write is made; what was written before stays in the files.
  void KillAtWrite(int64_t Nth);
  // The power fails at the Nth write, before that write is made: every
  // file goes back as PowerLoss(KeepWrites, Behind) takes it and the process
  // ends at once, so that no later write, sync, deletion or rename is made.
  void PowerLossAtWrite(int64_t Nth, int64_t KeepWrites = 0, const std::u16string& Behind = u"");
  // The power fails at the Nth write; or, with WritesFailFirst, the writes
  // fail from the Nth on (error 112) and what the writer does about it goes
  // through until the caller cuts the power with PowerLoss.
  void PowerLossOrFailingWritesAt(int64_t Nth, bool WritesFailFirst);
  // The Nth write or sync (counted together from this call) of a file whose
  // name ends in Suffix (any case) fails with Error, writing nothing; with
  // Onward every later write, size change and sync of any file fails too.
  void FailChangeOf(const std::u16string& Suffix, int64_t Nth, int32_t Error = 112, bool Onward = false);
  // The Nth write stores only its first Bytes and answers Bytes.
  void ShortWrite(int64_t Nth, int32_t Bytes);
  // CreateFile of a name ending in Suffix (any case) fails with Error.
  void FailCreate(int32_t Error, const std::u16string& Suffix = u"", int Times = -1);
  // OpenFile of a name ending in Suffix (any case) fails with Error.
  void FailOpen(int32_t Error, const std::u16string& Suffix = u"", int Times = -1);
  // LockFile answers Result (0 held by another, else an error code).
  void FailLock(int32_t Result, int Times = -1);
  // DeleteFile of a name ending in Suffix fails with Error.
  void FailDelete(int32_t Error, const std::u16string& Suffix = u"", int Times = -1);
  // Searches do not see names ending in Suffix; Times counts the matches
  // hidden.
  void HideFromSearch(const std::u16string& Suffix, int Times = -1);
  // Matches hidden so far.
  int64_t HiddenMatches() const;
  // Every fault off; counts and sync state stay.
  void ClearFaults();

  // ---- Power loss.
  // Makes every file's current content durable.
  void Sync();
  // Whether CloseFile makes the file durable (default true).
  void SetSyncOnClose(bool Value) { FSyncOnClose = Value; }
  // Whether the name of a file created here lasts only once its folder is
  // synced (SyncDirectory or Sync), as on a disk that keeps folder entries
  // apart from file data: PowerLoss then removes every file created since,
  // whatever its own syncs. Default false.
  void SetNamesNeedFolderSync(bool Value) { FNamesNeedFolderSync = Value; }
  // Takes every file back to its last sync point, keeping only the first
  // KeepWrites writes and size changes made since (in the order they were
  // made), as a power loss would; a file created since is removed. Open
  // handles stay open. Answers the number of changes dropped. With Behind,
  // the files whose names end in it (any case) lose every change since
  // their sync point and all others keep all of theirs, as a disk that
  // writes files back in any order (KeepWrites is then not used).
  int64_t PowerLoss(int64_t KeepWrites = 0, const std::u16string& Behind = u"");
  // Changes made since the last sync point, over all files.
  int64_t UnsyncedChanges() const;

  TkqOSFileSystem& Inner() { return FInner; }
  void SetBaseDirectory(const std::u16string& Value) { FInner.SetBaseDirectory(Value); }

  // ---- TkqFileSystem
  std::u16string BaseDirectory() const override { return FInner.BaseDirectory(); }
  int32_t GetPageSize() override { return FInner.GetPageSize(); }
  void SetPageSize(int32_t Value) override { FInner.SetPageSize(Value); }
  void SetLastError(int32_t Code) override { FInner.SetLastError(Code); }
  int32_t GetLastError() override { return FInner.GetLastError(); }
  bool SupportsExclusiveFiles() override { return FInner.SupportsExclusiveFiles(); }
  int32_t CreateFile(const std::u16string& FilePath) override;
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override;
  int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) override;
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override;
  int64_t GetFileSize(int32_t Handle) override { return FInner.GetFileSize(Handle); }
  void SetFileSize(int32_t Handle, int64_t Size) override;
  // A sync point of the file; fails once writes fail onward.
  bool FileSync(int32_t Handle) override;
  // Counted apart from the syncs; never fails.
  void FileSyncStart(int32_t Handle) override;
  // Counted as a sync; fails as FailSync and a write failing onward say.
  bool SyncDirectory(const std::u16string& DirPath) override;
  std::string FileStamp(int32_t Handle) override { return FInner.FileStamp(Handle); }
  bool EndOfFile(int32_t Handle, int64_t Pos) override { return FInner.EndOfFile(Handle, Pos); }
  void CloseFile(int32_t Handle) override;
  int32_t LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  void UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override {
    FInner.UnlockFile(Handle, StartPos, EndPos, WriteLock);
  }
  bool CreateDir(const std::u16string& DirPath) override { return FInner.CreateDir(DirPath); }
  bool RemoveDir(const std::u16string& DirPath) override { return FInner.RemoveDir(DirPath); }
  bool FindFirstFile(const std::u16string& Path, int32_t Attr, TkqFindFileRec& FindFileRec) override;
  bool FindNextFile(TkqFindFileRec& FindFileRec) override;
  void FindFileClose(TkqFindFileRec& FindFileRec) override { FInner.FindFileClose(FindFileRec); }
  bool DeleteFile(const std::u16string& FileName) override;
  int32_t Clear() override { return FInner.Clear(); }
  bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) override {
    return FInner.RenameFile(OldName, NewName);
  }
  std::u16string ExpandFileName(const std::u16string& FileName) override { return FInner.ExpandFileName(FileName); }
  bool ForcePath(const std::u16string& DirPath) override { return FInner.ForcePath(DirPath); }

 protected:
  // Taken before a fork and given back after it, in the parent and in the
  // child; a subclass with a mutex of its own takes it here too.
  virtual void HoldForFork();
  virtual void ReleaseAfterFork();
  friend struct TFaultFileSystemForks;

 private:
  struct TIoFault {
    int64_t Nth = 0;  // 0: none
    int32_t Error = 0;
    bool Onward = false;
    int64_t Last = 0;  // onward up to this count, 0: for ever
    bool Hits(int64_t Count) const {
      return Nth > 0 && (Count == Nth || (Onward && Count > Nth && (Last == 0 || Count <= Last)));
    }
  };
  struct TNamedFault {
    int32_t Error = 0;
    std::u16string Suffix;
    int Times = 0;  // 0: none
    bool Hits(const std::u16string& Name) const;
  };
  // One change since a sync point: bytes at Pos, or a new size when Resize.
  struct TChange {
    std::string Path;
    bool Resize = false;
    int64_t Pos = 0;
    std::vector<uint8_t> Bytes;
  };
  // A file's content at its last sync point; nullopt when it did not exist.
  using TSyncedImage = std::optional<std::vector<uint8_t>>;

  struct TChangeFault {
    std::u16string Suffix;
    int64_t Nth = 0;  // 0: none
    int64_t Seen = 0;
    int32_t Error = 0;
    bool Onward = false;
  };

  int64_t PowerLossLocked(int64_t KeepWrites, const std::u16string& Behind);
  static bool Take(TNamedFault& Fault, const std::u16string& Name);
  // Counts a write or sync of Path; true when it is to fail.
  bool ChangeFails(const std::string& Path);
  bool Hidden(const TkqFindFileRec& FindFileRec);
  // True when it remembered the image now.
  bool RememberSyncedImage(const std::string& Path);
  void RecordChange(TChange Change);
  void SyncPath(const std::string& Path);

  TkqOSFileSystem FInner;
  mutable std::mutex FMutex;
  // Counts a sync; true when it is to fail.
  bool SyncFails();

  int64_t FReads = 0;
  int64_t FWrites = 0;
  int64_t FSyncs = 0;
  int64_t FFolderSyncs = 0;
  int64_t FSyncStarts = 0, FIdleSyncStarts = 0;
  int64_t FSyncFailIn = 0;  // the sync to fail, counting down; 0: none
  int32_t FSyncError = 0;
  TIoFault FReadFault, FWriteFault;
  int64_t FShortNth = 0;
  int64_t FKillNth = 0;
  int64_t FPowerLossNth = 0, FPowerLossKeep = 0;
  std::u16string FPowerLossBehind;
  int32_t FShortBytes = 0;
  TNamedFault FCreateFault, FOpenFault, FDeleteFault, FHideFault;
  TChangeFault FChangeFault;
  TNameMatch FReadOfMatches;
  int64_t FReadOfNth = 0, FReadsOf = 0;
  int32_t FReadOfError = 0;
  std::map<int32_t, std::u16string> FNames;  // of the open handles, as given
  int64_t FHidden = 0;
  int32_t FLockResult = 1;
  int FLockTimes = 0;
  bool FSyncOnClose = true;
  std::map<std::string, TSyncedImage> FSynced;  // files changed since their sync point
  std::vector<TChange> FChanges;
  bool FNamesNeedFolderSync = false;
  std::set<std::string> FUnsyncedNames;  // files created since their folder's sync
};
