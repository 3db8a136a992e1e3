// The process-wide page manager and page cache: every open storage file is
// kept once per process, however many sessions use it; its tiles (pages of
// the file system) are cached under a common memory limit, decrypted as they
// are read and encrypted as they are written; the file systems of open
// databases are registered here. Files work through a client storage (one
// per file object and session) and page sites (cursors on one page).
// Locking: one re-entrant lock (TCvxPageLock) guards the registry, the storage
// list, every storage's hash and modified chain and the pool. Reads and
// writes through a site touch only the pinned page memory and take no lock,
// nor does a site's move to another page in its pinned tile's bytes already
// read while the storage's binding count stays (`FBindChange`: it moves on
// every change but a page's bytes written); writers of one page must be kept
// apart by the table locks above.
// Failures: direct reads and writes answer the bytes transferred; opening a
// storage and a page outside it raise ECvxPageManager and its kin.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqUtils.h"
#include "platform/os/RtlException.h"
#include "platform/rtl/Format.h"

class TCvxEncryption;
class TkqCryptor;
class TkqFileSystem;
class TkqLog;
class TCvxPageManager;

using TCvxStorageHdl = int32_t;

// A failure of the page manager: context + ": " + text.
class ECvxPageManager : public ERtlException {
 public:
  using ERtlException::ERtlException;
};
// "Storage \"%s\" not found".
class ECvxPMStorageNotFound : public ECvxPageManager {
 public:
  using ECvxPageManager::ECvxPageManager;
};
// A storage could not be opened, or not a second time as asked.
class ECvxPMStorageAccessDenied : public ECvxPageManager {
 public:
  using ECvxPageManager::ECvxPageManager;
};

// A tile the file holds could not be read: the file may be whole, and a later
// read may succeed.
class ECvxPMReadFailed : public ECvxPageManager {
 public:
  using ECvxPageManager::ECvxPageManager;
};

// One cached page object: one tile, or the tiles of one page larger than a
// tile. Pooled (free), cached clean (client handle 0), cached modified
// (client handle > 0, on its storage's modified chain) or stale (-1: read
// again before use, dropped when its last site lets it go). Every field is
// changed under the page manager's lock; the client handle is also read
// without it by the sites.
class TCvxStoragePage {
 public:
  explicit TCvxStoragePage(TCvxPageManager& PageManager, int32_t MemorySize);
  TCvxStoragePage(const TCvxStoragePage&) = delete;
  TCvxStoragePage& operator=(const TCvxStoragePage&) = delete;

  TCvxPageManager* FPageManager;
  std::unique_ptr<uint8_t[]> FMemory;
  std::atomic<int32_t> FClientHdl{0};
  TCvxStorageHdl FStorageHdl = 0;
  int32_t FTileNo = 0;
  int32_t FMemorySize;
  std::unique_ptr<TCvxStoragePage> FNextInHash;  // the rest of the bucket chain
  int32_t FLocks = 0;                            // pins by page sites
  TCvxStoragePage* FNextModified = nullptr;
  // Links of the page manager's list of evictable pages (cached and clean;
  // unpinned when they joined), most recently joined first, and whether the
  // page was found in the cache again since it joined.
  TCvxStoragePage* FLruPrev = nullptr;
  TCvxStoragePage* FLruNext = nullptr;
  bool FInLru = false;
  bool FReferenced = false;
  // Parts (4 KB each, as bits) of a tile of smaller pages not read yet; 0
  // when the whole tile was read. Never set for encrypted storages.
  uint32_t FMissingParts = 0;
  // Clients' marks that they checked the content (0 = unchecked), one per
  // page where up to kMarkSlots pages share the memory; all are cleared
  // whenever the content is read, created or modified.
  static constexpr int32_t kMarkSlots = 8;
  std::array<uint8_t, kMarkSlots> FCheckedMarks{};
};

// One open storage file of the process, shared by its client storages.
class TCvxStorage {
 public:
  TCvxStorage() = default;
  // Frees the cached pages chain by chain, without recursion.
  ~TCvxStorage();
  TCvxStorage(const TCvxStorage&) = delete;
  TCvxStorage& operator=(const TCvxStorage&) = delete;

  std::u16string FName;
  TkqFileSystem* FFileSystem = nullptr;
  // The file system's tile size, taken when the storage opens: every cached
  // page of the storage is made of tiles of that size, so it stays while the
  // storage is open, and a binding reads it here instead of asking.
  int32_t FTileSize = 0;
  bool FReadOnly = false;
  bool FExclusive = false;
  int32_t FFileHdl = -1;
  // Handles replaced by a read-write one when a writer joined readers;
  // closed with the storage.
  std::vector<int32_t> FRetiredHdls;
  std::unique_ptr<TCvxEncryption> FEncryption;  // nil = plain
  int32_t FTileCount = 0;
  int32_t FPageSize = 0;  // of its clients; 0 until set
  int32_t FRefCounter = 0;
  // Changes whenever a page's content may have changed (a write, a new
  // page, pages dropped or made stale); values are unique in the process,
  // so a storage opened later never repeats one seen before.
  std::atomic<uint64_t> FChangeCount{NextChangeCount()};
  // The change count of the last change other than a page's bytes written
  // through a site: what a site binds to stays while it holds.
  std::atomic<uint64_t> FBindChange{FChangeCount.load(std::memory_order_relaxed)};
  void Changed() {
    const uint64_t next = NextChangeCount();
    FBindChange.store(next, std::memory_order_release);
    FChangeCount.store(next, std::memory_order_release);
  }
  void BytesChanged() { FChangeCount.store(NextChangeCount(), std::memory_order_release); }
  static uint64_t NextChangeCount();
  // Writes and size changes made through the file here, counted, and the
  // count its last sync covered: a sync with nothing written since is
  // skipped (a commit that left a file alone waits for no flush of it). The
  // file may hold writes of an earlier opening, so the first sync runs.
  std::atomic<uint64_t> FWrites{1};
  uint64_t FSyncedWrites = 0;
  void Written() { FWrites.fetch_add(1, std::memory_order_acq_rel); }
  // Hash buckets by tile number; their number, a power of two, grows with
  // FCachedCount.
  std::vector<std::unique_ptr<TCvxStoragePage>> FCachedPages;
  size_t BucketOf(int32_t TileNo) const { return static_cast<size_t>(TileNo) & (FCachedPages.size() - 1); }
  int32_t FCachedCount = 0;
  // No cached page starts at this tile or after it: a drop of the pages
  // from a tile on visits only the buckets of the tiles up to here.
  int32_t FTileBound = 0;
  TCvxStoragePage* FFirstModifiedPage = nullptr;
  // Modified pages that left the memory for the cache limit, by first
  // tile: where their bytes (as the file would hold them) wait in the page
  // manager's spill file, their size and client. They count as modified:
  // a read takes them back, Flush writes them, Undo and Invalidate drop them.
  struct TSpilledPage {
    int64_t Offset = 0;
    int32_t MemorySize = 0;
    int32_t ClientHdl = 0;
  };
  std::map<int32_t, TSpilledPage> FSpilled;
  // A storage whose owner reads nothing past its own header's end (memo and
  // blob files) lets modified pages that lie wholly past the file's size at
  // its last flush, open, undo or invalidation (FCommittedSize) go to the
  // file itself instead of the spill file: no committed byte is overwritten,
  // a crash leaves only a tail nobody reads, and the commit need not read
  // them back. FTailWritten while such pages are in the file and no flush
  // has begun since; Undo, Invalidate and a close cut the file back.
  bool FWritesTail = false;
  bool FTailWritten = false;
  int64_t FCommittedSize = 0;
  // The tile the last load from the file took; a load of the tile after or
  // before it (a scan) reads the whole tile, where a lookup reads a part.
  int32_t FLastTileLoaded = -2;
  // A walk of loads down the file, each one tile right below the load
  // before, whose last such load was of FAnnouncedLast: the file system was
  // told that the tiles from FAnnouncedFrom up to it will be read, the last
  // FAnnouncedWindow of them at the last telling.
  int32_t FAnnouncedLast = -2;
  int32_t FAnnouncedFrom = 0;
  int32_t FAnnouncedWindow = 0;
  // One bit per tile that a site read bytes of straight from the file, not
  // cached, since the storage opened: its next read caches it (see
  // TCvxStoragePageSite::ReadPageBytes).
  std::vector<uint64_t> FReadUncached;
};

// A file system registered under the path of its database.
class TCvxFileSystemEntry {
 public:
  TCvxFileSystemEntry(const std::u16string& Name, std::unique_ptr<TkqFileSystem> FileSystem);
  ~TCvxFileSystemEntry();
  TCvxFileSystemEntry(const TCvxFileSystemEntry&) = delete;
  TCvxFileSystemEntry& operator=(const TCvxFileSystemEntry&) = delete;

  void AddReference() { ++FReferenceCounter; }
  // True when no reference is left.
  bool ReleaseReference() { return --FReferenceCounter < 1; }

  std::u16string FName;
  std::unique_ptr<TkqFileSystem> FFileSystem;
  int32_t FReferenceCounter = 0;
};

class TCvxStoragePageSite;

// A client's view of one storage file. Not shared between threads.
class TCvxClientStorage {
 public:
  // Not open; the name and page size are set afterwards. The file system
  // and the cryptor (nil = plain) are not owned.
  TCvxClientStorage(TCvxPageManager& PageManager, TkqFileSystem& FileSystem, int32_t ClientHdl, TkqCryptor* Cryptor);
  // Closes the storage when it is open.
  ~TCvxClientStorage();
  TCvxClientStorage(const TCvxClientStorage&) = delete;
  TCvxClientStorage& operator=(const TCvxClientStorage&) = delete;

  // A further client storage on the same manager, file system and client
  // handle, without cryptor, name or page size.
  std::unique_ptr<TCvxClientStorage> CreateSibling() const;

  // Opens the storage Name (shared with other clients of the process). A
  // writer that finds it open read-only opens its file again for writing.
  // Raises ECvxPMStorageNotFound or ECvxPMStorageAccessDenied.
  void Open(bool ReadOnly, bool Exclusive);
  // Gives an open read-only storage a read-write handle, for a reader that
  // must repair the file; raises ECvxPMStorageAccessDenied when the file
  // does not open for writing.
  void OpenForWriting();
  // Creates (or truncates) the file Name as a new storage.
  void NewStorage();
  // Drops this client's reference; the last one discards unflushed pages.
  void Close();
  // Writes every modified page of the storage (of every client).
  void Flush();
  // Waits until what was written to the file is on the disk; raises the
  // page-manager error when the disk refuses. Read-only storages do nothing.
  void Sync();
  // Starts writing what was written to the file to the disk without waiting,
  // so that the Sync of several storages that follows overlaps on the device.
  void StartSync();
  // Whether the file was written since its last Sync, so that a Sync would
  // wait for the disk. Read-only storages: false.
  bool HasUnsyncedWrites() const;
  // Drops cached pages (held ones become stale) after others' changes.
  void Invalidate();
  // Discards every modified page.
  void Undo();
  // Sets the storage to PageCount pages (never fewer than one tile); the
  // file is cut at the next Flush.
  void SetPageCount(int32_t PageCount);
  // The page size of this client and of the storage. A page larger than a
  // tile must be a multiple of it, a smaller one must divide it.
  void SetPageSize(int32_t PageSize);
  // Opens the storage's file again.
  void UpdateDir();
  // Reads and writes the file directly, past cache, lock and encryption.
  int32_t ReadDirect(int64_t Pos, void* Buffer, int32_t Size);
  int32_t WriteDirect(int64_t Pos, const void* Buffer, int32_t Size);
  // What the next Flush does to the file, for every client: the size it
  // gives the file and the places (position, size) it writes.
  struct TFlushPlan {
    int64_t FileSize = 0;
    std::vector<std::pair<int64_t, int32_t>> Places;
  };
  TFlushPlan FlushPlan() const;
  // The file's size and a new one, past the cache.
  int64_t FileSizeDirect() const;
  // Whether a Flush would write to the file: modified or spilled pages, or
  // a size the file does not have yet, or pages written past the committed
  // size that the next sync must cover. Read-only storages: false.
  bool HasUnwrittenChanges() const;
  void SetFileSizeDirect(int64_t Size);
  // Lets modified pages past the file's committed size go to the file when
  // the cache is over its limit (see TCvxStorage::FWritesTail): for owners
  // that never read past their header's end.
  void AllowTailWrites();

  std::unique_ptr<TCvxStoragePageSite> CreatePageSite();
  // A site on page PageNo (ReadPage: an existing page; NewPage: created when
  // beyond the end).
  std::unique_ptr<TCvxStoragePageSite> ReadPage(int32_t PageNo);
  std::unique_ptr<TCvxStoragePageSite> NewPage(int32_t PageNo);

  bool IsOpen() const { return FStorageHdl != 0; }
  const std::u16string& Name() const { return FName; }
  void SetName(const std::u16string& Value) { FName = Value; }
  bool ReadOnly() const;
  bool Exclusive() const;
  int32_t ClientHdl() const { return FPageManClientHdl; }
  TCvxPageManager& PageManager() const { return *FPageManager; }
  TkqFileSystem& FileSystem() const { return *FFileSystem; }
  // Tile count × tile size.
  int64_t Size() const;
  int32_t PageSize() const { return FPageSize; }
  // Size divided by PageSize, rounded up.
  int32_t PageCount() const;
  TCvxStorageHdl StorageHdl() const { return FStorageHdl; }
  // The storage's change count: while it stays the same, no page of the
  // storage changed, by any client of the process. 0 when not open.
  uint64_t ChangeCount() const { return FStorage ? FStorage->FChangeCount.load(std::memory_order_acquire) : 0; }
  uint64_t BindChangeCount() const { return FStorage ? FStorage->FBindChange.load(std::memory_order_acquire) : 0; }

 private:
  friend class TCvxStoragePageSite;

  void CreateWorkPage();

  TCvxPageManager* FPageManager;
  TkqFileSystem* FFileSystem;
  TkqCryptor* FCryptor;
  int32_t FPageSize = 0;
  int32_t FPageManClientHdl;
  TCvxStorageHdl FStorageHdl = 0;
  TCvxStorage* FStorage = nullptr;  // of FStorageHdl; alive while this client holds it open
  std::u16string FName;
  std::unique_ptr<TCvxStoragePageSite> FWorkPage;  // the source of MovePage
  // The page count of this client's last SetPageCount and the storage's
  // bind change count after it: every change of the tile count moves that
  // count, so while it stays the same count again would find its tiles and
  // leave everything as it is.
  int32_t FPageCountSet = -1;
  uint64_t FPageCountBind = 0;
};

// A cursor on one page of a client storage, with typed little-endian reads
// and writes at offsets from the page's first byte. Every access first binds
// a stale page again. An access that would reach outside the page (offsets
// and counts come from file contents) raises ECvxPageManager "Offset outside
// the page". Not shared between threads.
class TCvxStoragePageSite {
 public:
  explicit TCvxStoragePageSite(TCvxClientStorage& ClientStorage) : FClientStorage(&ClientStorage) {}
  // Unpins the page.
  ~TCvxStoragePageSite();
  TCvxStoragePageSite(const TCvxStoragePageSite&) = delete;
  TCvxStoragePageSite& operator=(const TCvxStoragePageSite&) = delete;

  // Makes PageNo current; ECvxPageManager "Page no is invalid" outside
  // 0 .. PageCount - 1.
  void LoadPage(int32_t PageNo);
  // Copies Count bytes of page PageNo from Offset to Dest, as LoadPage and
  // CopyTo would. A lookup's first read of a plain tile that is not cached
  // (nor spilled) and not next to the tile loaded last reads only those
  // bytes from the file and leaves the site on no tile: a record looked up
  // once costs no tile memory, eviction or copy of the rest; the tile's
  // next read caches it.
  void ReadPageBytes(int32_t PageNo, int32_t Offset, void* Dest, int32_t Count);
  // Bytes of a page that ReadPageBytes wants, and whether they were read.
  struct TDirectRead {
    int32_t Offset;
    void* Dest;
    int32_t Count;
    bool Done = false;
  };
  // Makes PageNo current, creating a new page at or beyond the end.
  void InitPage(int32_t PageNo);
  void UnloadPage();

  uint8_t ReadInt8(int32_t Offset) { return TkqMemory::ReadUInt8(Span(Offset, 1), 0); }
  int16_t ReadInt16(int32_t Offset) { return TkqMemory::ReadInt16(Span(Offset, 2), 0); }
  int32_t ReadInt32(int32_t Offset) { return TkqMemory::ReadInt32(Span(Offset, 4), 0); }
  void WriteInt8(int32_t Offset, uint8_t Value);
  void WriteInt16(int32_t Offset, int16_t Value);
  void WriteInt32(int32_t Offset, int32_t Value);
  // A uint16 count, then the bytes (ANSI) or UTF-16 characters (Wide).
  std::string ReadWPAnsiString(int32_t Offset);
  std::u16string ReadWPWideString(int32_t Offset);
  void WriteWPAnsiString(int32_t Offset, const std::string& Value);
  // The same; Offset then moves past the string.
  void WriteWPAnsiString(const std::string& Value, int32_t& Offset);
  void WriteWPWideString(int32_t Offset, const std::u16string& Value);
  void WriteWPWideString(const std::u16string& Value, int32_t& Offset);
  // Moves Count bytes inside the page (the ranges may overlap).
  void Copy(int32_t OffsetFrom, int32_t OffsetTo, int32_t Count);
  void CopyFrom(const void* Source, int32_t OffsetFrom, int32_t OffsetTo, int32_t Count);
  void CopyFrom(TCvxStoragePageSite& Source, int32_t OffsetFrom, int32_t OffsetTo, int32_t Count);
  void CopyTo(int32_t OffsetFrom, void* Dest, int32_t OffsetTo, int32_t Count);
  // Count bytes of the page from Offset, read in place: valid while the
  // page stays current and nothing is written to it. ECvxPageManager when
  // they leave the page.
  const uint8_t* View(int32_t Offset, int32_t Count) { return Span(Offset, Count); }
  // Count bytes of the page from Offset for the caller to write in place,
  // the page marked modified as CopyFrom marks it: valid while the page
  // stays current. ECvxPageManager when they leave the page.
  uint8_t* WriteSpan(int32_t Offset, int32_t Count);
  // The same, the page marked modified as ModifyWithinPage marks it, for a
  // change the caller makes within those bytes.
  uint8_t* WriteSpanWithinPage(int32_t Offset, int32_t Count);
  // Marks the page modified by this site's client.
  void Modify();
  // The same for a change its caller knows stayed within this site's page:
  // the other pages of the tile keep their marks. KeepMark: the caller read
  // the page's checked mark (not 0) on this site since its last change, and
  // its change keeps what that mark tells, so the mark stays too; otherwise
  // it goes.
  void ModifyWithinPage(bool KeepMark = false);
  // Makes PageNo current with a copy of the current page's content; the
  // old page keeps its content.
  void MovePage(int32_t PageNo);
  // Valid while the page stays current. Callers that write through it call
  // Modify.
  uint8_t* GetAddress(int32_t Offset) { return Fresh() + Offset; }
  uint8_t* Memory() { return GetAddress(0); }
  std::unique_ptr<TCvxStoragePageSite> CreateSibling() const;
  // The mark a client left on the current page's content after checking
  // it; 0 once the content was read again, created or modified since.
  uint8_t CheckedMark();
  void SetCheckedMark(uint8_t Mark);

  int32_t PageSize() const { return FClientStorage->PageSize(); }
  int32_t PageNo() const { return FPageNo; }
  // The storage's size in bytes (what TCvxClientStorage::Size answers) as the
  // last binding of a page saw it, under the lock it loaded the page with.
  int64_t StorageSizeSeen() const { return FStorageSizeSeen; }

 private:
  void Bind(bool Create);
  // Direct: bytes wanted of the page, which a first read of its tile may
  // take from the file without caching it; then the site holds no tile.
  bool BindUnlessOutside(bool Create, bool KeepOnOutside, TDirectRead* Direct = nullptr);
  void NoteHeld(const TCvxStorage& Storage, int32_t TilesPerPage, int32_t PageSize, int32_t Tile);
  // Binds PageNo without the page manager's lock when it lies in the held
  // range of the pinned tile and the storage's binding count is the one of
  // the last locked binding (no page count or page size change, no page
  // dropped or made stale, no undo or reload; bytes written through a site
  // leave it): what that binding would give, since the storage's tile count,
  // page size and the tile's read parts are then the same. Scans of
  // neighbouring pages (a memo's blocks, the records of one tile) take it.
  bool MoveWithinHeld(int32_t PageNo) {
    if (FHeldEnd == 0 || PageNo < 0 || FStorageTile->FClientHdl.load(std::memory_order_acquire) == -1 ||
        FClientStorage->BindChangeCount() != FHeldChange)
      return false;
    const int64_t offset = FTileOffset + (int64_t{PageNo} - FPageNo) * FHeldPageSize;
    if (offset < FHeldBegin || offset + FHeldPageSize > FHeldEnd) return false;
    FPageNo = PageNo;
    FTileOffset = static_cast<int32_t>(offset);
    return true;
  }
  // The first byte of the page, bound again when it went stale.
  uint8_t* Fresh() {
    if (!FStorageTile || FStorageTile->FClientHdl.load(std::memory_order_acquire) == -1) Bind(false);
    return FStorageTile->FMemory.get() + FTileOffset;
  }
  // Byte Offset of the page, once Count bytes from there are known to lie
  // inside it.
  uint8_t* Span(int64_t Offset, int64_t Count) {
    uint8_t* memory = Fresh();
    const int64_t limit = std::min<int64_t>(PageSize(), int64_t{FStorageTile->FMemorySize} - FTileOffset);
    if (Offset < 0 || Count < 0 || Offset + Count > limit) RaiseOutside(Offset, Count);
    return memory + Offset;
  }
  [[noreturn]] void RaiseOutside(int64_t Offset, int64_t Count);
  // The slot of this page's mark in its tile memory; -1 when it has none.
  int32_t MarkSlot();
  // Clears the checked mark of the page the site holds bound (Fresh already
  // run): its slot's, or every one of the tile's.
  void ClearBoundPageMark();
  // What a modification does besides dropping marks.
  void NoteModified();

  TCvxClientStorage* FClientStorage;
  int32_t FPageNo = -1;
  int32_t FTileOffset = 0;
  TCvxStoragePage* FStorageTile = nullptr;  // pinned; owned by its storage
  int64_t FStorageSizeSeen = 0;
  // Bytes FHeldBegin .. FHeldEnd - 1 of the pinned tile are read and stay
  // so while it is pinned; with the page size and the storage's binding
  // change count of the last locked binding. FHeldEnd 0: none held.
  int32_t FHeldBegin = 0;
  int32_t FHeldEnd = 0;
  int32_t FHeldPageSize = 0;
  uint64_t FHeldChange = 0;
};

// The page manager's lock: re-entrant, mutually exclusive, taken by every
// binding of a page. An uncontended entry and leave are an atomic exchange
// each and a test of the owner (no library call); a thread that finds it
// taken sleeps on the lock word until the holder lets go.
class TCvxPageLock {
 public:
  TCvxPageLock() = default;
  TCvxPageLock(const TCvxPageLock&) = delete;
  TCvxPageLock& operator=(const TCvxPageLock&) = delete;

  void lock() {
    const void* self = ThreadMark();
    // Only this thread ever stores its own mark, and it clears it before it
    // lets go: seeing it here means this thread holds the lock.
    if (FOwner.load(std::memory_order_relaxed) == self) {
      ++FDepth;
      return;
    }
    int32_t free = 0;
    if (!FState.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) WaitForIt();
    FOwner.store(self, std::memory_order_relaxed);
    FDepth = 1;
  }
  void unlock() {
    if (--FDepth > 0) return;
    FOwner.store(nullptr, std::memory_order_relaxed);
    if (FState.exchange(0, std::memory_order_release) == 2) FState.notify_one();
  }

 private:
  // Marks the lock as waited for and sleeps until it is taken.
  void WaitForIt();
  static const void* ThreadMark() {
    static thread_local const char Mark = 0;
    return &Mark;
  }

  // 0 free, 1 taken, 2 taken and perhaps waited for.
  std::atomic<int32_t> FState{0};
  std::atomic<const void*> FOwner{nullptr};
  int32_t FDepth = 0;  // entries of the owner; changed by the owner only
};

class TCvxPageManager {
 public:
  TCvxPageManager();
  ~TCvxPageManager();
  TCvxPageManager(const TCvxPageManager&) = delete;
  TCvxPageManager& operator=(const TCvxPageManager&) = delete;

  // Adds CacheSize KB to the memory limit.
  void RegisterClient(int32_t ClientHdl, int32_t CacheSize);
  // Takes CacheSize KB from the limit (not below 0) and trims the cache.
  void UnregisterClient(int32_t ClientHdl, int32_t CacheSize);
  // Registers FileSystem under Name (compared ignoring case) with no
  // reference yet and answers true; when Name is registered already, takes
  // one more reference on that one, frees FileSystem and answers false.
  bool AddFileSystem(const std::u16string& Name, std::unique_ptr<TkqFileSystem> FileSystem);
  // The file system registered under Name with one more reference, or nil.
  TkqFileSystem* GetFileSystem(const std::u16string& Name);
  // Drops one reference; the last one closes and frees the file system.
  void ReleaseFileSystem(TkqFileSystem* FileSystem);
  // The cached page of TileNo, read from the file when missing.
  TCvxStoragePage* ReadStorageTile(int32_t ClientHdl, TCvxStorageHdl StorageHdl, int32_t TileCount, int32_t TileNo,
                                   int32_t PartOffset = 0, int32_t PartSize = 0);
  // A new page of TileCount tiles at TileNo, not read; extends the storage.
  TCvxStoragePage* NewStorageTile(int32_t ClientHdl, TCvxStorageHdl StorageHdl, int32_t TileCount, int32_t TileNo);
  // Opens the storage's file again for reading and writing, shared.
  void UpdateStorageDir(TCvxStorageHdl StorageHdl);
  // Attaches a log (not owned; nil detaches).
  void SetLog(TkqLog* Log) { FLog = Log; }

  // Bytes of page memory allowed and held (cached and pooled).
  int32_t CacheLimit();
  int32_t CacheSize();

  // Makes a fork safe for this manager: the forking thread takes the lock
  // first and both sides let it go after, so a child never starts with the
  // lock held by a thread it does not have (the catalog's unlock thread
  // takes it now and then). Once, for a manager that is never destroyed.
  void HoldAcrossForks();

 private:
  friend class TCvxClientStorage;
  friend class TCvxStoragePageSite;

  TCvxStorage& Storage(TCvxStorageHdl StorageHdl);
  int32_t TileSizeOf(const TCvxStorage& Storage) const { return Storage.FTileSize; }
  [[noreturn]] void RaiseError(const std::u16string& Context, const std::u16string& Text);
  // ECvxPMReadFailed, as RaiseError words a failed read of a tile.
  [[noreturn]] void RaiseReadError();
  template <class E>
  [[noreturn]] void RaiseStorageError(const std::u16string& Text);
  void Log(int16_t Severity, const std::u16string& Msg, const TkqFormatArgs& Args);

  TCvxStorageHdl OpenStorage(TCvxClientStorage& Client, TkqCryptor* Cryptor, bool ReadOnly, bool Exclusive);
  // The storage's file opened in that mode; raises ECvxPMStorageAccessDenied.
  int32_t OpenStorageFile(TkqFileSystem& Fs, const std::u16string& Name, bool ReadOnly, bool Exclusive);
  // A read-only storage gets a read-write handle; raises as OpenStorageFile.
  void MakeWritable(TCvxStorage& Storage);
  TCvxStorageHdl CreateStorage(TCvxClientStorage& Client, TkqCryptor* Cryptor);
  TCvxStorageHdl AddStorage(std::unique_ptr<TCvxStorage> Storage, bool UseFreeSlot);
  void ReleaseStorage(TCvxStorageHdl StorageHdl);
  void FlushStorage(TCvxStorage& Storage);
  // Writes and cleans every modified page of the storage, each with its own
  // memory size; a failing page stays modified, with the rest after it.
  void WriteModifiedPages(TCvxStorage& Storage);
  void WritePage(TCvxStorage& Storage, TCvxStoragePage& Page);
  void WriteHeldParts(TCvxStorage& Storage, TCvxStoragePage& Page);
  void ReadTiles(TCvxStorage& Storage, TCvxStoragePage& Page, int32_t FirstTile, int32_t TileCount);
  uint32_t PartsOf(const TCvxStorage& Storage, int32_t Offset, int32_t Size) const;
  // With Direct (bytes from PartOffset + Direct's offset), a tile missing
  // from the cache whose first read this is may be read in those bytes only:
  // then nil, and Direct is done.
  TCvxStoragePage* ReadTileLocked(TCvxStorage& Storage, TCvxStorageHdl StorageHdl, int32_t Tile, int32_t TileCount,
                                  int32_t TileNo, int32_t PartOffset, int32_t PartSize,
                                  TCvxStoragePageSite::TDirectRead* Direct = nullptr);
  void LoadParts(TCvxStorage& Storage, TCvxStoragePage& Page, uint32_t Parts);
  // The load of TileNo, right below the tile loaded last, tells the file
  // system of the tiles below that the walk will want next.
  void AnnounceBelow(TCvxStorage& Storage, int32_t TileNo);
  int32_t TileCountOfFile(TCvxStorage& Storage);

  // Walks the cached pages of a storage; Rule answers whether a page leaves
  // the cache (for the pool). The modified chain is rebuilt afterwards.
  template <class F>
  void DropPages(TCvxStorage& Storage, F Rule);
  // As DropPages for the pages from tile First up to (not with) Last only:
  // walks just their buckets when there are fewer such tiles than buckets,
  // so a file cut by a few tiles costs no walk of the whole cache.
  template <class F>
  void DropPagesFrom(TCvxStorage& Storage, int32_t First, int32_t Last, F Rule);
  // The page at Link out of its chain and the LRU list, its client handle
  // cleared; then, once all are out, the modified chain rebuilt and the
  // pages pooled.
  std::unique_ptr<TCvxStoragePage> Unchain(TCvxStorage& Storage, std::unique_ptr<TCvxStoragePage>& Link);
  void FinishDrop(TCvxStorage& Storage, std::vector<std::unique_ptr<TCvxStoragePage>>& Dropped);
  void RebuildModifiedChain(TCvxStorage& Storage);
  // Sets the geometry of the storage's pages to PageSize.
  void ChangePageSize(TCvxStorage& Storage, int32_t PageSize);
  // Adds a page, growing the buckets when the chains get long.
  void AddToHash(TCvxStorage& Storage, std::unique_ptr<TCvxStoragePage> Page);
  void Rehash(TCvxStorage& Storage, size_t BucketCount);
  std::unique_ptr<TCvxStoragePage> RemoveFromHash(TCvxStorage& Storage, TCvxStoragePage* Page);
  void PushModified(TCvxStorage& Storage, TCvxStoragePage& Page, int32_t ClientHdl);

  // Evicts the least recently used clean, unpinned pages while the cache is
  // over its limit; then unpinned modified pages go to the spill file.
  void TrimCache();
  // Spilling: modified pages never reach their file before Flush, so a
  // transaction larger than the cache stays its own until its commit. The
  // spill file is a file of this user's private folder, deleted when no page
  // is spilled. A page that cannot be spilled stays in memory.
  void SpillModifiedPages();
  bool SpillPage(TCvxStorage& Storage, TCvxStoragePage& Page);
  // Page (of at least the spilled size) takes the spilled bytes back; the
  // entry and its slot go.
  void LoadSpilled(TCvxStorage& Storage, TCvxStoragePage& Page, int32_t TileNo);
  void WriteSpilledPages(TCvxStorage& Storage);
  // Forgets the spilled pages from tile FromTile on.
  void DropSpilledPages(TCvxStorage& Storage, int32_t FromTile);
  // Writes an unpinned modified page that lies past the committed size to
  // the file, for a storage that allows it; false when it may not or the
  // write failed (the page stays modified).
  bool WriteTailPage(TCvxStorage& Storage, TCvxStoragePage& Page);
  // Cuts the file back to its committed size when tail pages were written
  // to it, dropping cached pages past that size; FCommittedSize then holds
  // the file's size.
  void CutWrittenTail(TCvxStorage& Storage);
  void ForgetSpilled(TCvxStorage& Storage, std::map<int32_t, TCvxStorage::TSpilledPage>::iterator It);
  int32_t SpillFile();
  void ShrinkPool();
  // The list of evictable pages: a page joins when it is clean and unpinned
  // in the cache, and leaves when it is modified, leaves the cache, or is
  // found pinned by the eviction.
  void LruPush(TCvxStoragePage& Page) {
    if (Page.FInLru) return;
    Page.FInLru = true;
    Page.FLruPrev = nullptr;
    Page.FLruNext = FLruHead;
    if (FLruHead) FLruHead->FLruPrev = &Page;
    FLruHead = &Page;
    if (!FLruTail) FLruTail = &Page;
  }
  void LruUnlink(TCvxStoragePage& Page);
  // A pinned page may stay in the list: the eviction passes over it.
  void Pin(TCvxStoragePage& Page) { ++Page.FLocks; }
  TCvxStoragePage* EvictionCandidate();
  std::unique_ptr<TCvxStoragePage> TakePage(int32_t MemorySize);
  std::unique_ptr<TCvxStoragePage> TakePageForLoad(int32_t MemorySize);
  void ReturnToPool(std::unique_ptr<TCvxStoragePage> Page);
  // A site lets its page go; a stale or resized page nobody holds leaves.
  // Inline: every binding of another tile lets one go.
  void Unpin(TCvxStoragePage* Page, int32_t WantedSize) {
    if (--Page->FLocks > 0) return;
    // A modified page stays whatever its size: Flush writes it.
    const int32_t client = Page->FClientHdl;
    if (client == -1 || (client == 0 && Page->FMemorySize != WantedSize))
      DropUnpinned(Page);
    else if (client == 0)
      LruPush(*Page);
  }
  // The stale or resized page nobody holds any more leaves for the pool.
  void DropUnpinned(TCvxStoragePage* Page);

  TkqObjectList<TCvxFileSystemEntry> FFileSystems{true};
  TkqObjectList<TCvxStorage> FStorages{true};
  TkqObjectList<TkqObjectList<TCvxStoragePage>> FTileCaches{true};
  TCvxPageLock FCriticalSection;
  TkqLog* FLog = nullptr;
  int32_t FCacheLimit = 0;
  int32_t FCacheSize = 0;
  TCvxStoragePage* FLruHead = nullptr;
  TCvxStoragePage* FLruTail = nullptr;
  int32_t FSpillHdl = -1;
  std::string FSpillPath;
  int64_t FSpillEnd = 0;
  std::multimap<int32_t, int64_t> FSpillFree;  // free slots by size
  int32_t FSpilledCount = 0;
};

// The one page manager of the process, created on the first call.
TCvxPageManager& GetPageManager();
