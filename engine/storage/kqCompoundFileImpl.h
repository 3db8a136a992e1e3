// One open container file of the process, shared by all its clients (the
// TkqCompoundFileIntf objects): the file handle, the open files with their
// tile caches, the clients' bracket counts, the process's byte-range lock on
// the ten lock bytes, and the thread that gives idle locks back and writes
// modified tiles every 50 ms.
// Metadata commits (kqCompoundFileJournal.h): tiles of the master file and
// of directories are staged in memory when written back and reach the
// container only through a journalled commit at a flush; tiles freed since
// the last commit wait on a chain of their own and are reused only after it.
// Lock order, outermost first: FCriticalSection, held from an explicit begin
// (BeginRead, BeginWrite, a file-system LockFile) to its end; the page
// cache's lock; FStateLock, held by every operation for its own duration,
// under which nothing else is ever waited for. The page cache calls the
// file operations while it holds its own lock, so they take FStateLock only
// and never wait for FCriticalSection.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/kqUtils.h"
#include "engine/storage/kqFileSystem.h"
#include "kqCompoundFileJournal.h"
#include "kqVirtualFile.h"

class TkqCompoundFileImpl;

enum TkqPhysicalLockType { pltNone, pltRead, pltWrite };

// The container's background thread: every 50 ms, when the container is
// free at that moment, the idle-lock step. Owned, stopped and joined by its
// container.
class TkqCompoundFileThread {
 public:
  explicit TkqCompoundFileThread(TkqCompoundFileImpl& CompoundFile);
  // Terminates and joins.
  ~TkqCompoundFileThread();
  TkqCompoundFileThread(const TkqCompoundFileThread&) = delete;
  TkqCompoundFileThread& operator=(const TkqCompoundFileThread&) = delete;

  void Start();
  // Ends the thread and waits for it; true with the message when an
  // exception had ended it.
  bool TerminateAndWait(std::u16string& Failure);

 private:
  void Execute();

  TkqCompoundFileImpl* FCompoundFile;
  std::mutex FMutex;
  std::condition_variable FWake;
  bool FTerminated = false;
  bool FFailed = false;
  std::u16string FFailure;
  std::thread FThread;
};

// A client's bracket counts; -1/-1 marks a free slot.
struct TkqClientLocks {
  int16_t Read = -1;
  int16_t Write = -1;
  bool InUse() const { return Read >= 0; }
  bool InBracket() const { return Read > 0 || Write > 0; }
};

class TkqCompoundFileImpl {
 public:
  static constexpr int32_t kLockRounds = 100;
  static constexpr int32_t kIdleIntervalMs = 50;

  // Files: where the container file and its journal live; nil for the
  // operating system's files (tests pass a fault-injecting one).
  TkqCompoundFileImpl(const std::u16string& FileName, bool ReadOnly, bool Exclusive, TkqFileSystem* Files = nullptr);
  // An object still open (a close that raised) is closed without writing.
  ~TkqCompoundFileImpl();
  TkqCompoundFileImpl(const TkqCompoundFileImpl&) = delete;
  TkqCompoundFileImpl& operator=(const TkqCompoundFileImpl&) = delete;

  // Opens the file for Client and reads its header; EInOutError "Cannot
  // open file %s.", "Cannot lock file %s." or a format error, the file
  // closed again.
  void Open(int32_t Client);
  // Writes everything back and closes; EkqCompoundFileError when the thread
  // failed or a lock is still held (the file stays open then).
  void Close();
  // EkqCompoundFileError "Must close compound file before destroying it."
  void CheckClosed() const;

  // A new client handle (its slot + 1).
  int32_t AddClient();
  // EkqCompoundFileError "Closing compound file with active lock." while
  // the client is inside a bracket.
  void CheckClientIdle(int32_t Client);
  bool HasOtherClients(int32_t Client);
  void FreeClient(int32_t Client);

  // Explicit brackets: enter FCriticalSection (waiting for other threads'
  // brackets) and keep it until the matching end, which must run on the
  // same thread. 0, or -32 when busy; -5 for writing a read-only file.
  int32_t BeginRead(int32_t Client);
  int32_t BeginWrite(int32_t Client);
  // EkqCompoundFileError "EndRead without BeginRead called." /
  // "EndWrite without BeginWrite called." without a bracket.
  void EndRead(int32_t Client);
  void EndWrite(int32_t Client);

  // The bracket of one operation: holds FStateLock for its lifetime.
  class TBracket {
   public:
    TBracket(TkqCompoundFileImpl& CompoundFile, int32_t Client, bool ForWriting);
    ~TBracket();
    TBracket(const TBracket&) = delete;
    TBracket& operator=(const TBracket&) = delete;
    // 0 when taken, else the refusal (-32 busy).
    int32_t Result() const { return FResult; }

   private:
    TkqCompoundFileImpl& FCompoundFile;
    std::unique_lock<TkqCriticalSection> FLock;
    int32_t FClient;
    bool FForWriting;
    int32_t FResult;
  };

  // File operations; the caller holds a bracket. Results as the interface
  // object's table, file objects owned by this object.
  int32_t CreateFile(const std::u16string& FilePath, TkqVirtualFile*& File);
  int32_t OpenFile(const std::u16string& FilePath, TkqVirtualFile*& File);
  int32_t CreateDir(const std::u16string& DirPath);
  int32_t RemoveDir(const std::u16string& DirPath);
  int32_t DeleteFile(const std::u16string& FilePath);
  int32_t RenameFile(const std::u16string& OldName, const std::u16string& NewName);
  int32_t FindFirstFile(const std::u16string& Path, int32_t Attr, TkqFindFileRec& Rec);
  int32_t FindNextFile(TkqFindFileRec& Rec);
  // The file object of a path's entry (no handle taken), nil when absent.
  TkqVirtualFile* FindFile(const std::u16string& FilePath);
  // The directory of a path, nil when absent; EInOutError "\"%s\" is an
  // invalid directory name" for a path with a drive.
  TkqVirtualDirectory* FindDirectory(const std::u16string& DirPath);
  // The object of a directory's entry, the one in use or a new one.
  TkqVirtualFile& EntryFile(TkqVirtualDirectory& Dir, int32_t Index);

  // Drops a handle's reference (takes FStateLock); the last one writes the
  // file back when a write bracket keeps the container locked, runs the
  // idle-lock step and drops the object.
  void CloseFile(TkqVirtualFile& File);

  // Flushes and gives back the process's lock when no bracket needs it.
  void IdleLockStep();
  // The thread's step: only when both locks are free at this moment.
  void TryIdleLockStep();
  // Writes every file back and commits the metadata.
  void FlushAllFiles();
  // Writes every cached tile back and waits until the container file is on
  // the disk; false when the disk refuses.
  bool SyncAllFiles();
  // Writes the staged metadata tiles as one commit: the container synced
  // (the data tiles naming them), the journal record written and synced,
  // then the tiles in place and the file cut to its tile count. Raises
  // EInOutError when a write or sync fails; what is staged stays staged.
  void CommitMetadata();
  // Replays the journal's record when the container holds a commit that was
  // cut short; the caller holds a physical lock (any writer is excluded).
  // True when tiles were written. A read-only opening never writes: it
  // reads the record's tiles in place of the container's.
  bool RecoverJournal();
  // Drops every cache when another process changed the container.
  void CheckChangeCounter();

  // Writes the tiles of a file past the cache into an operating-system file.
  void ExportFile(TkqVirtualFile& File, const std::u16string& Target);

  // Used by the file objects.
  TkqMasterFile& MasterFile() { return *FMasterFile; }
  TkqVirtualDirectory& RootDir() { return *FRootDir; }
  // A tile read past the cache (tile 0 without its lock bytes); the
  // container's invalid-file error for a tile it does not have.
  void ReadTile(int32_t TileNo, uint8_t* Data);
  // A data tile is written at once; a metadata tile (master file,
  // directories) is staged for the next commit.
  void WriteTile(int32_t TileNo, const uint8_t* Data, int32_t FileStart, bool Metadata);
  // Appends Count tiles after LastTile (an empty chain: below 0, StartTile
  // gets the first); returns the new last tile.
  int32_t AllocateTiles(int32_t LastTile, int32_t Count, int32_t& StartTile);
  // Sets a chain to Tiles tiles, frees or allocates, trims the file.
  void SetChainLength(int32_t& StartTile, int64_t Tiles);
  [[noreturn]] void RaiseInvalidFile() const;
  // A byte size read from the container (the root directory's or an
  // entry's) must fit the container's tiles; otherwise RaiseInvalidFile.
  void CheckStoredSize(int64_t Size);
  void CheckTileCount(int32_t Count) const;
  // A directory read from an entry may share no tile with the master file
  // or another directory in use (a folder structure that loops back into
  // itself, or two entries of one folder): RaiseInvalidFile.
  void CheckDirectoryTiles(int32_t StartTile, int64_t Size);

  // The tile cache of all file objects together is bounded: a file that
  // would pass the bound reuses a clean slot, its own or another file's.
  bool TileCacheFull() const { return FCachedTiles >= FTileBudget; }
  void CountCachedTiles(int64_t Delta) { FCachedTiles += Delta; }
  // A clean slot taken from a data file other than Except, nil if none.
  std::unique_ptr<TkqTileSlot> ReclaimCleanSlot(const TkqVirtualFile& Except);

  int32_t TileCount();
  void SetTileCount(int32_t Value);
  int32_t FreeListHead();
  int32_t FreePagesCount();
  // Open files or directories with handles, besides master file and root.
  bool HasOpenFiles();
  int32_t FileMode() const;

  const std::u16string& FileName() const { return FFileName; }
  bool ReadOnly() const { return FReadOnly; }
  bool Exclusive() const { return FExclusive; }
  bool IsOpen() const { return FHandle != OS_INVALID_HANDLE; }
  int32_t PageSize() const { return FTileSize; }
  char16_t Delimiter() const { return FDelimiter; }
  TkqCriticalSection& StateLock() { return FStateLock; }

 private:
  int32_t TakeReadBracket(int32_t Client);
  int32_t TakeWriteBracket(int32_t Client);
  void DropReadBracket(int32_t Client);
  void DropWriteBracket(int32_t Client);
  TkqClientLocks& Locks(int32_t Client);
  bool AnyBracket(int32_t ExceptClient, bool WritesOnly) const;

  bool LockRead();
  bool LockWrite();
  void UnlockRead();
  void UnlockWrite();
  // After a refused write lock: a reader keeps its process lock.
  void RestoreReadLock();

  void OpenLocked(int32_t Client);
  void CloseHandle();
  void SyncAtClose();
  void AddFileObject(std::unique_ptr<TkqVirtualFile> File);
  void DropFileObject(TkqVirtualFile& File);
  TkqVirtualFile* FileObjectOf(TkqVirtualDirectory& Dir, int32_t Index);
  int32_t FindFileEntry(const std::u16string& Path, TkqVirtualDirectory*& Dir, TkqDirEntry& Entry);
  int32_t FindFromRec(TkqFindFileRec& Rec, int32_t Index);
  bool TakeOffFreeList(int32_t Tile);
  void FreeChain(int32_t First);
  void GrowMasterChain(int32_t Missing);
  // Puts the tiles freed since the last commit on the free list and takes
  // free tiles off the end of the file.
  void ReleasePendingFrees();
  TkqFileSystem& Files() const { return *FFiles; }
  // Raw tile input and output, past every cache.
  int32_t ReadRaw(int32_t TileNo, uint8_t* Data);
  void WriteRaw(int32_t TileNo, const uint8_t* Data);
  // The file long enough for its tile count (the last tile may be short),
  // and no longer than the tiles.
  void CoverTileCount(int32_t Count);
  void TrimToTileCount(int32_t Count);
  void SyncContainer();
  bool TrySyncContainer();
  bool OpenJournal(bool Create);
  bool ReadJournal(TkqJournalRecord& Record);
  void WriteJournal(const TkqJournalRecord& Record);
  void CloseJournal();

  std::u16string FFileName;
  TkqFileSystem* FFiles;  // not owned
  int32_t FTileSize = CF_TILE_SIZE;
  int32_t FHandle = OS_INVALID_HANDLE;
  int32_t FJournal = OS_INVALID_HANDLE;
  // Metadata tiles written back since the last commit, by tile number.
  std::map<int32_t, std::vector<uint8_t>> FStaged;
  // Read-only: the journal record's tiles that the file does not show, read
  // in their place, and the change counter the file showed then.
  std::map<int32_t, std::vector<uint8_t>> FReplayed;
  int32_t FReplayedDiskCounter = 0;
  // Tiles freed since the last commit, chained through the table.
  int32_t FPendingFreeHead = CF_NO_TILE;
  int32_t FPendingFreeTail = CF_NO_TILE;
  int32_t FDiskCounter = 0;       // the change counter the file holds
  bool FUnsyncedWrites = false;   // written since the last sync
  bool FUnsyncedData = false;     // data tiles among them
  bool FJournalUnapplied = false; // the last record's tiles not yet synced in place
  int64_t FCachedTiles = 0;
  int64_t FTileBudget = 0;
  TkqMasterFile* FMasterFile = nullptr;       // FVirtualFiles[0]
  TkqVirtualDirectory* FRootDir = nullptr;    // FVirtualFiles[1]
  TkqObjectList<TkqVirtualFile> FVirtualFiles{true};
  std::vector<TkqClientLocks> FLocks;
  int32_t FLockPosition = CF_LOCK_FIRST;
  TkqPhysicalLockType FPhysicalLockType = pltNone;
  bool FReadOnly;
  bool FExclusive;
  char16_t FDelimiter = u'\\';
  std::unique_ptr<TkqCompoundFileThread> FCompoundFileThread;
  TkqCriticalSection FCriticalSection;
  TkqCriticalSection FStateLock;
};
