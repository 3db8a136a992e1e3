#include "CvxPageMan.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/kqLog.h"
#include "engine/foundation/kqMemory.h"
#include "kqCrypt.h"
#include "kqFileSystem.h"
#include "platform/os/OsDir.h"
#include "platform/os/OsFile.h"
#include "platform/os/OsFork.h"
#include "platform/os/OsRandom.h"
#include "platform/os/OsTempDir.h"

namespace {

// Pooled pages are kept in classes of their memory size div this.
constexpr int32_t kSizeClassBytes = 8192;
// The unit in which a tile holding smaller pages may be read in parts.
constexpr int32_t kPartBytes = 4096;
constexpr int32_t kMinBuckets = 64;  // a power of two, as every bucket count is
constexpr int32_t kTilesPerBucket = 10;
constexpr int32_t kMaxWPLength = 0xFFFF;

using TLock = std::lock_guard<TCvxPageLock>;

int32_t TilesPerPage(int32_t PageSize, int32_t TileSize) { return PageSize > TileSize ? PageSize / TileSize : 1; }

bool PageSizeFits(int32_t PageSize, int32_t TileSize) {
  if (PageSize <= 0 || TileSize <= 0) return false;
  return PageSize > TileSize ? PageSize % TileSize == 0 : TileSize % PageSize == 0;
}

// A page alone in its tile memory has slot 0; pages sharing one tile each
// have the slot of their place in it, while there are enough slots; -1 for
// none.
int32_t MarkSlotAt(int32_t TileOffset, int32_t PageSize, int32_t MemorySize) {
  if (PageSize <= 0 || TileOffset % PageSize != 0 || TileOffset + PageSize > MemorySize) return -1;
  const int32_t slot = TileOffset / PageSize;
  return slot < TCvxStoragePage::kMarkSlots ? slot : -1;
}

// Whether the storage's pages are written other than their memory holds
// them: an encryption that leaves the bytes as they are needs no copy.
bool Enciphers(const TCvxStorage& Storage) { return Storage.FEncryption && Storage.FEncryption->ChangesData(); }

}  // namespace

// ---------------------------------------------------------------------------
// The page manager's lock

// Whoever takes the lock from here on finds 2 and wakes one sleeper when it
// lets go; a woken thread takes it as waited for again, since others may
// still sleep.
void TCvxPageLock::WaitForIt() {
  while (FState.exchange(2, std::memory_order_acquire) != 0) FState.wait(2, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Page objects, storages, file-system entries

TCvxStoragePage::TCvxStoragePage(TCvxPageManager& PageManager, int32_t MemorySize)
    : FPageManager(&PageManager), FMemory(new uint8_t[static_cast<size_t>(MemorySize)]), FMemorySize(MemorySize) {}

uint64_t TCvxStorage::NextChangeCount() {
  static std::atomic<uint64_t> Last{0};
  return Last.fetch_add(1, std::memory_order_relaxed) + 1;
}

TCvxStorage::~TCvxStorage() {
  for (std::unique_ptr<TCvxStoragePage>& bucket : FCachedPages)
    while (bucket) bucket = std::move(bucket->FNextInHash);
}

TCvxFileSystemEntry::TCvxFileSystemEntry(const std::u16string& Name, std::unique_ptr<TkqFileSystem> FileSystem)
    : FName(Name), FFileSystem(std::move(FileSystem)) {}

TCvxFileSystemEntry::~TCvxFileSystemEntry() = default;

// ---------------------------------------------------------------------------
// Page manager: registry

TCvxPageManager::TCvxPageManager() = default;

TCvxPageManager::~TCvxPageManager() = default;

namespace {

TCvxPageManager* ManagerHeldAcrossForks = nullptr;

}  // namespace

void TCvxPageManager::HoldAcrossForks() {
  ManagerHeldAcrossForks = this;
  OsHoldAcrossForks([] { ManagerHeldAcrossForks->FCriticalSection.lock(); },
                    [] { ManagerHeldAcrossForks->FCriticalSection.unlock(); },
                    [] { ManagerHeldAcrossForks->FCriticalSection.unlock(); });
}

TCvxPageManager& GetPageManager() {
  // Never destroyed: the sessions still open at exit are closed by a static
  // destructor that may run after this object's would, and use it.
  static TCvxPageManager& manager = []() -> TCvxPageManager& {
    TCvxPageManager& made = *new TCvxPageManager;
    made.HoldAcrossForks();
    return made;
  }();
  return manager;
}

// The limit in bytes after adding Delta KB, kept within 0..INT32_MAX so that
// large sizes of several clients neither overflow nor turn it negative.
static int32_t ShiftedLimit(int32_t Limit, int64_t DeltaKb) {
  const int64_t Bytes = static_cast<int64_t>(Limit) + DeltaKb * 1024;
  return static_cast<int32_t>(std::clamp<int64_t>(Bytes, 0, INT32_MAX));
}

void TCvxPageManager::RegisterClient(int32_t, int32_t CacheSize) {
  // Taken under the lock as well, so that trimming never reads a torn limit.
  TLock lock(FCriticalSection);
  FCacheLimit = ShiftedLimit(FCacheLimit, std::max(0, CacheSize));
}

void TCvxPageManager::UnregisterClient(int32_t, int32_t CacheSize) {
  TLock lock(FCriticalSection);
  FCacheLimit = ShiftedLimit(FCacheLimit, -static_cast<int64_t>(std::max(0, CacheSize)));
  TrimCache();
}

int32_t TCvxPageManager::CacheLimit() {
  TLock lock(FCriticalSection);
  return FCacheLimit;
}

int32_t TCvxPageManager::CacheSize() {
  TLock lock(FCriticalSection);
  return FCacheSize;
}

bool TCvxPageManager::AddFileSystem(const std::u16string& Name, std::unique_ptr<TkqFileSystem> FileSystem) {
  TLock lock(FCriticalSection);
  for (int32_t i = 0; i < FFileSystems.Count(); ++i) {
    TCvxFileSystemEntry* entry = FFileSystems.GetItem(i);
    if (CompareIdentifiers(entry->FName, Name) == 0) {
      entry->AddReference();
      return false;
    }
  }
  FFileSystems.Add(std::make_unique<TCvxFileSystemEntry>(Name, std::move(FileSystem)));
  return true;
}

TkqFileSystem* TCvxPageManager::GetFileSystem(const std::u16string& Name) {
  TLock lock(FCriticalSection);
  for (int32_t i = 0; i < FFileSystems.Count(); ++i) {
    TCvxFileSystemEntry* entry = FFileSystems.GetItem(i);
    if (CompareIdentifiers(entry->FName, Name) == 0) {
      entry->AddReference();
      return entry->FFileSystem.get();
    }
  }
  return nullptr;
}

void TCvxPageManager::ReleaseFileSystem(TkqFileSystem* FileSystem) {
  TLock lock(FCriticalSection);
  for (int32_t i = 0; i < FFileSystems.Count(); ++i) {
    TCvxFileSystemEntry* entry = FFileSystems.GetItem(i);
    if (entry->FFileSystem.get() != FileSystem) continue;
    if (entry->ReleaseReference()) {
      FileSystem->Close();
      FFileSystems.Delete(i);
    }
    return;
  }
  RaiseError(u"Releasing file system",
             kqFormat(u"File system \"%s\" not fond", {FileSystem ? FileSystem->BaseDirectory() : u""}));
}

// ---------------------------------------------------------------------------
// Page manager: errors and log

void TCvxPageManager::Log(int16_t Severity, const std::u16string& Msg, const TkqFormatArgs& Args) {
  if (FLog) FLog->Log(Severity, u"Page Manager", Msg, Args);
}

void TCvxPageManager::RaiseError(const std::u16string& Context, const std::u16string& Text) {
  Log(3, u"%s", {Context});
  throw ECvxPageManager(Context + u": " + Text);
}

void TCvxPageManager::RaiseReadError() {
  Log(3, u"%s", {u"Loading tile"});
  throw ECvxPMReadFailed(u"Loading tile: Cannot read tile from storage");
}

template <class E>
void TCvxPageManager::RaiseStorageError(const std::u16string& Text) {
  Log(3, u"%s", {Text});
  throw E(Text);
}

// ---------------------------------------------------------------------------
// Page manager: storages

TCvxStorage& TCvxPageManager::Storage(TCvxStorageHdl StorageHdl) {
  TCvxStorage* storage = StorageHdl > 0 && StorageHdl <= FStorages.Count() ? FStorages.GetItem(StorageHdl - 1) : nullptr;
  if (!storage) RaiseError(u"Accessing storage", kqFormat(u"Storage %d is not open", {StorageHdl}));
  return *storage;
}

int32_t TCvxPageManager::TileCountOfFile(TCvxStorage& Storage) {
  const int64_t tile = TileSizeOf(Storage);
  return static_cast<int32_t>((Storage.FFileSystem->GetFileSize(Storage.FFileHdl) + tile - 1) / tile);
}

TCvxStorageHdl TCvxPageManager::AddStorage(std::unique_ptr<TCvxStorage> Storage, bool UseFreeSlot) {
  if (UseFreeSlot)
    for (int32_t i = FStorages.Count() - 1; i >= 0; --i)
      if (!FStorages.GetItem(i)) {
        FStorages.SetItem(i, std::move(Storage));
        return i + 1;
      }
  FStorages.Add(std::move(Storage));
  int32_t open = 0;
  for (int32_t i = 0; i < FStorages.Count(); ++i) open += FStorages.GetItem(i) != nullptr;
  Log(2, u"There are %d open storages", {open});
  return FStorages.Count();
}

TCvxStorageHdl TCvxPageManager::OpenStorage(TCvxClientStorage& Client, TkqCryptor* Cryptor, bool ReadOnly,
                                            bool Exclusive) {
  TkqFileSystem& fs = Client.FileSystem();
  const std::u16string& name = Client.Name();
  for (int32_t i = 0; i < FStorages.Count(); ++i) {
    TCvxStorage* open = FStorages.GetItem(i);
    if (!open || open->FFileSystem != &fs || CompareIdentifiers(open->FName, name) != 0) continue;
    if (Exclusive || open->FExclusive)
      RaiseStorageError<ECvxPMStorageAccessDenied>(
          kqFormat(u"Cannot open storage \"%s\": May not be opened twice if one is exclusive", {name}));
    if ((Cryptor != nullptr) != (open->FEncryption != nullptr) ||
        (Cryptor && !Cryptor->IsCorrectEncryption(*open->FEncryption)))
      RaiseStorageError<ECvxPMStorageAccessDenied>(u"Wrong encryption");
    if (!ReadOnly) MakeWritable(*open);
    ++open->FRefCounter;
    return i + 1;
  }
  const auto NotFound = [&] {
    RaiseStorageError<ECvxPMStorageNotFound>(kqFormat(u"Storage \"%s\" not found", {name}));
  };
  if (!fs.FileExists(name)) NotFound();
  int32_t handle = -1;
  try {
    handle = OpenStorageFile(fs, name, ReadOnly, Exclusive);
  } catch (const ECvxPMStorageAccessDenied&) {
    // Removed since the check: missing, as it would have been found.
    if (!fs.FileExists(name)) NotFound();
    throw;
  }
  // A storage that fails to open (no memory, an unreadable size) is not
  // kept: the next opener of the name opens the file anew.
  TCvxStorage* added = nullptr;
  try {
    auto storage = std::make_unique<TCvxStorage>();
    storage->FName = name;
    storage->FFileSystem = &fs;
    storage->FTileSize = fs.PageSize();
    storage->FReadOnly = ReadOnly;
    storage->FExclusive = Exclusive;
    storage->FFileHdl = handle;
    if (Cryptor) storage->FEncryption = Cryptor->CreateEncryption();
    storage->FTileCount = TileCountOfFile(*storage);
    storage->FCommittedSize = fs.GetFileSize(handle);
    const int32_t buckets = std::max(kMinBuckets, storage->FTileCount / kTilesPerBucket);
    storage->FCachedPages.resize(std::bit_ceil(static_cast<size_t>(buckets)));
    storage->FRefCounter = 1;
    added = storage.get();
    const TCvxStorageHdl result = AddStorage(std::move(storage), false);
    Log(1, u"Storage \"%s\" opened.", {name});
    return result;
  } catch (...) {
    for (int32_t i = 0; added && i < FStorages.Count(); ++i)
      if (FStorages.GetItem(i) == added) FStorages.SetItem(i, nullptr);
    fs.CloseFile(handle);
    throw;
  }
}

int32_t TCvxPageManager::OpenStorageFile(TkqFileSystem& Fs, const std::u16string& Name, bool ReadOnly, bool Exclusive) {
  const int32_t mode = Exclusive ? (ReadOnly ? 0x10 : 0x12) : (ReadOnly ? 0x40 : 0x42);
  const int32_t handle = Fs.OpenFile(Name, mode);
  if (!TkqFileSystem::IsValidHandle(handle))
    RaiseStorageError<ECvxPMStorageAccessDenied>(
        kqFormat(u"Cannot open storage \"%s\": %s", {Name, Fs.GetErrorMessage(Fs.LastError())}));
  return handle;
}

// The first opener's handle may be read-only; a writer that shares the
// storage needs one that writes, or its pages never reach the file. The old
// handle stays open until the storage closes: a direct read may be using it
// outside the lock.
void TCvxPageManager::MakeWritable(TCvxStorage& Storage) {
  if (!Storage.FReadOnly) return;
  const int32_t handle = OpenStorageFile(*Storage.FFileSystem, Storage.FName, false, false);
  Storage.FRetiredHdls.push_back(Storage.FFileHdl);
  Storage.FFileHdl = handle;
  Storage.FReadOnly = false;
  Storage.Written();
}

TCvxStorageHdl TCvxPageManager::CreateStorage(TCvxClientStorage& Client, TkqCryptor* Cryptor) {
  TkqFileSystem& fs = Client.FileSystem();
  const int32_t handle = fs.CreateFile(Client.Name());
  if (!TkqFileSystem::IsValidHandle(handle))
    RaiseError(u"Cannot create storage " + Client.Name(), kqFormat(u"Error %d", {fs.LastError()}));
  auto storage = std::make_unique<TCvxStorage>();
  storage->FName = Client.Name();
  storage->FFileSystem = &fs;
  storage->FTileSize = fs.PageSize();
  storage->FFileHdl = handle;
  if (Cryptor) storage->FEncryption = Cryptor->CreateEncryption();
  storage->FCachedPages.resize(kMinBuckets);
  storage->FRefCounter = 1;
  return AddStorage(std::move(storage), true);
}

void TCvxPageManager::ReleaseStorage(TCvxStorageHdl StorageHdl) {
  TCvxStorage& storage = Storage(StorageHdl);
  if (--storage.FRefCounter > 0) return;
  for (std::unique_ptr<TCvxStoragePage>& bucket : storage.FCachedPages)
    while (bucket) {
      std::unique_ptr<TCvxStoragePage> page = std::move(bucket);
      bucket = std::move(page->FNextInHash);
      assert(page->FLocks == 0 && "a page site outlived its storage");
      ReturnToPool(std::move(page));
    }
  storage.FFirstModifiedPage = nullptr;
  storage.FCachedCount = 0;
  storage.FTileBound = 0;
  DropSpilledPages(storage, 0);
  CutWrittenTail(storage);
  storage.FFileSystem->CloseFile(storage.FFileHdl);
  for (const int32_t handle : storage.FRetiredHdls) storage.FFileSystem->CloseFile(handle);
  FStorages.SetItem(StorageHdl - 1, nullptr);
}

void TCvxPageManager::UpdateStorageDir(TCvxStorageHdl StorageHdl) {
  TLock lock(FCriticalSection);
  TCvxStorage& storage = Storage(StorageHdl);
  storage.FFileSystem->CloseFile(storage.FFileHdl);
  storage.FFileHdl = storage.FFileSystem->OpenFile(storage.FName, 0x42);
  storage.Written();
}

// ---------------------------------------------------------------------------
// Page manager: reading and writing tiles

void TCvxPageManager::ReadTiles(TCvxStorage& Storage, TCvxStoragePage& Page, int32_t FirstTile, int32_t TileCount) {
  const int32_t tile = TileSizeOf(Storage);
  uint8_t* memory = Page.FMemory.get() + static_cast<size_t>(FirstTile) * tile;
  const int32_t size = TileCount * tile;
  const int32_t got = Storage.FFileSystem->FileRead(Storage.FFileHdl, (int64_t{Page.FTileNo} + FirstTile) * tile,
                                                    memory, size);
  if (got < 0) RaiseReadError();
  // Past the end of the file a page reads as zeros, never as what its
  // memory held for another storage.
  std::memset(memory + got, 0, static_cast<size_t>(size - got));
  if (Storage.FEncryption)
    for (int32_t t = 0; t < TileCount; ++t) Storage.FEncryption->DecryptBlock(memory + static_cast<size_t>(t) * tile, tile);
}

void TCvxPageManager::WritePage(TCvxStorage& Storage, TCvxStoragePage& Page) {
  const int32_t tile = TileSizeOf(Storage);
  if (Page.FMissingParts != 0 && !Storage.FEncryption && Page.FMemorySize == tile) {
    WriteHeldParts(Storage, Page);
    return;
  }
  // Parts never read hold what the file holds: read them, so that the
  // whole tile is written back as it is.
  LoadParts(Storage, Page, Page.FMissingParts);
  const uint8_t* data = Page.FMemory.get();
  std::vector<uint8_t> cipher;
  if (Enciphers(Storage)) {
    // Encrypted in a copy: sites of other threads may read the page meanwhile.
    cipher.assign(data, data + Page.FMemorySize);
    for (int32_t pos = 0; pos < Page.FMemorySize; pos += tile)
      Storage.FEncryption->EncryptBlock(cipher.data() + pos, std::min(tile, Page.FMemorySize - pos));
    data = cipher.data();
  }
  Storage.Written();
  const int32_t written =
      Storage.FFileSystem->FileWrite(Storage.FFileHdl, int64_t{Page.FTileNo} * tile, data, Page.FMemorySize);
  if (written != Page.FMemorySize) RaiseError(u"Saving tile", u"Cannot write tile to storage");
}

// A tile read in parts writes back only the runs of parts it holds: the
// file holds the others as they are, so they need neither a read nor a
// write.
void TCvxPageManager::WriteHeldParts(TCvxStorage& Storage, TCvxStoragePage& Page) {
  const int32_t tile = TileSizeOf(Storage);
  const int32_t parts = tile / kPartBytes;
  for (int32_t first = 0; first < parts;) {
    if (Page.FMissingParts & (1u << first)) {
      ++first;
      continue;
    }
    int32_t end = first + 1;
    while (end < parts && !(Page.FMissingParts & (1u << end))) ++end;
    const int32_t size = (end - first) * kPartBytes;
    Storage.Written();
    const int32_t written = Storage.FFileSystem->FileWrite(
        Storage.FFileHdl, int64_t{Page.FTileNo} * tile + int64_t{first} * kPartBytes,
        Page.FMemory.get() + static_cast<size_t>(first) * kPartBytes, size);
    if (written != size) RaiseError(u"Saving tile", u"Cannot write tile to storage");
    first = end;
  }
}

namespace {

// The most pages one write of a run takes (the system's usual limit of
// buffers per call) and the most bytes.
constexpr int32_t kMaxRunPages = 1024;
constexpr int64_t kMaxRunBytes = int64_t{1} << 28;

// A page written as its memory holds it: plain (or under an encryption that
// leaves the bytes as they are), and read whole.
bool WrittenAsHeld(const TCvxStorage& Storage, const TCvxStoragePage& Page) {
  return Page.FClientHdl > 0 && Page.FMissingParts == 0 && !Enciphers(Storage);
}

// The run of modified pages from the chain's head on that lie next to each
// other in the file, each following the one before it in the chain either
// upwards or (all of them) downwards, as pieces of one write; fewer than two
// when there is none.
void CollectRun(const TCvxStorage& Storage, std::vector<TkqWritePiece>& Pieces) {
  Pieces.clear();
  const TCvxStoragePage* page = Storage.FFirstModifiedPage;
  if (!page || !WrittenAsHeld(Storage, *page)) return;
  const int64_t tile = Storage.FTileSize;
  int32_t step = 0;  // +1 upwards, -1 downwards, 0 not known yet
  int64_t bytes = 0;
  for (const TCvxStoragePage* last = nullptr; page; last = page, page = page->FNextModified) {
    if (last) {
      if (!WrittenAsHeld(Storage, *page) || static_cast<int32_t>(Pieces.size()) == kMaxRunPages ||
          bytes + page->FMemorySize > kMaxRunBytes)
        break;
      const int64_t lastStart = int64_t{last->FTileNo} * tile;
      const int64_t pageStart = int64_t{page->FTileNo} * tile;
      int32_t next = 0;
      if (pageStart == lastStart + last->FMemorySize)
        next = 1;
      else if (pageStart + page->FMemorySize == lastStart)
        next = -1;
      if (next == 0 || (step != 0 && next != step)) break;
      step = next;
    }
    Pieces.push_back({int64_t{page->FTileNo} * tile, page->FMemory.get(), page->FMemorySize});
    bytes += page->FMemorySize;
  }
}

}  // namespace

// Pages next to each other in the file, one after the other in the chain,
// go in one write: the order of the file's bytes is the same, and no sync
// lies between them. A write that fails leaves its pages modified, with the
// rest after them.
void TCvxPageManager::WriteModifiedPages(TCvxStorage& Storage) {
  WriteSpilledPages(Storage);
  std::vector<TkqWritePiece> run;
  while (TCvxStoragePage* page = Storage.FFirstModifiedPage) {
    CollectRun(Storage, run);
    if (run.size() > 1) {
      Storage.Written();
      if (!Storage.FFileSystem->FileWritePieces(Storage.FFileHdl, run.data(), static_cast<int32_t>(run.size())))
        RaiseError(u"Saving tile", u"Cannot write tile to storage");
      for (size_t i = 0; i < run.size(); ++i) {
        page = Storage.FFirstModifiedPage;
        Storage.FFirstModifiedPage = page->FNextModified;
        page->FNextModified = nullptr;
        page->FClientHdl = 0;
        if (page->FLocks == 0) LruPush(*page);
      }
      continue;
    }
    if (page->FClientHdl > 0) WritePage(Storage, *page);
    Storage.FFirstModifiedPage = page->FNextModified;
    page->FNextModified = nullptr;
    if (page->FClientHdl > 0) {
      page->FClientHdl = 0;
      if (page->FLocks == 0) LruPush(*page);
    }
  }
}

void TCvxPageManager::FlushStorage(TCvxStorage& Storage) {
  if (!Storage.FReadOnly) {
    const int64_t size = int64_t{Storage.FTileCount} * TileSizeOf(Storage);
    // A file of the size already needs no call that sets it.
    if (Storage.FFileSystem->GetFileSize(Storage.FFileHdl) != size) {
      Storage.Written();
      Storage.FFileSystem->SetFileSize(Storage.FFileHdl, size);
    }
    // From here on the pages written past the old size are the flush's:
    // the commit's log, not a cut, takes them back.
    Storage.FCommittedSize = size;
    Storage.FTailWritten = false;
  }
  WriteModifiedPages(Storage);
  TrimCache();  // what was written may leave now
}

// The parts of a tile that bytes Offset .. Offset + Size - 1 of it lie in,
// as bits; 0 when the tile is not read in parts.
uint32_t TCvxPageManager::PartsOf(const TCvxStorage& Storage, int32_t Offset, int32_t Size) const {
  const int32_t tile = TileSizeOf(Storage);
  if (Size <= 0 || Storage.FEncryption || tile <= kPartBytes || tile % kPartBytes != 0 || tile / kPartBytes > 32 ||
      Offset < 0 || Offset + Size > tile)
    return 0;
  uint32_t parts = 0;
  for (int32_t part = Offset / kPartBytes; part <= (Offset + Size - 1) / kPartBytes; ++part) parts |= 1u << part;
  return parts;
}

// Reads the parts of Parts that the page still misses.
void TCvxPageManager::LoadParts(TCvxStorage& Storage, TCvxStoragePage& Page, uint32_t Parts) {
  for (uint32_t missing = Page.FMissingParts & Parts; missing != 0; missing &= missing - 1) {
    const int32_t part = __builtin_ctz(missing);
    uint8_t* memory = Page.FMemory.get() + static_cast<size_t>(part) * kPartBytes;
    const int64_t position = int64_t{Page.FTileNo} * TileSizeOf(Storage) + int64_t{part} * kPartBytes;
    const int32_t got = Storage.FFileSystem->FileRead(Storage.FFileHdl, position, memory, kPartBytes);
    if (got < 0) RaiseReadError();
    std::memset(memory + got, 0, static_cast<size_t>(kPartBytes - got));
    Page.FMissingParts &= ~(1u << part);
  }
}

namespace {
// A walk down the file is first announced this many tiles ahead; each
// telling doubles it, up to the most bytes.
constexpr int32_t kFirstAnnouncedTiles = 4;
constexpr int32_t kMostAnnouncedBytes = 1 << 20;
}  // namespace

// The system reads ahead of a walk up a file by itself, but not of one down
// it: each tile would come from the disk in a read of its own. So the tiles
// below are announced before the walk needs them, a window at a time, the
// next window once half of the last one is left: they then come in a few
// large reads while the walk goes on. Only a hint, to the system's cache:
// what each load reads, from where and when, stays as it was.
void TCvxPageManager::AnnounceBelow(TCvxStorage& Storage, int32_t TileNo) {
  const int32_t tile = TileSizeOf(Storage);
  const int32_t most = std::max(1, kMostAnnouncedBytes / tile);
  // The walk goes on (perhaps past tiles found in the cache): the tiles from
  // FAnnouncedFrom up to this one are announced.
  const bool goesOn = TileNo >= Storage.FAnnouncedFrom && TileNo < Storage.FAnnouncedLast;
  Storage.FAnnouncedLast = TileNo;
  int32_t window = std::min(most, kFirstAnnouncedTiles);
  if (goesOn) {
    // More than half the last window still lies below: nothing to add yet.
    if (TileNo - Storage.FAnnouncedFrom > Storage.FAnnouncedWindow / 2) return;
    window = std::min(most, 2 * Storage.FAnnouncedWindow);
  }
  const int32_t from = std::max(0, TileNo - window);
  const int32_t to = goesOn ? Storage.FAnnouncedFrom : TileNo;
  if (from < to)
    Storage.FFileSystem->FileWillRead(Storage.FFileHdl, int64_t{from} * tile, int64_t{to - from} * tile);
  Storage.FAnnouncedFrom = from;
  Storage.FAnnouncedWindow = window;
}

// A site wants bytes PartOffset .. PartOffset + PartSize - 1 of the tile
// (PartSize 0: all of it). A tile of smaller pages is read only in the parts
// wanted: a lookup that needs one page of it copies half the bytes (and
// touches half of new memory); the rest is read when a site or a write needs
// it. A tile right after or right before the last one loaded is read whole:
// a scan needs it all, in one call instead of one per part.
TCvxStoragePage* TCvxPageManager::ReadStorageTile(int32_t, TCvxStorageHdl StorageHdl, int32_t TileCount,
                                                  int32_t TileNo, int32_t PartOffset, int32_t PartSize) {
  TLock lock(FCriticalSection);
  TCvxStorage& storage = Storage(StorageHdl);
  return ReadTileLocked(storage, StorageHdl, TileSizeOf(storage), TileCount, TileNo, PartOffset, PartSize);
}

// Under the lock, with the storage and its tile size found: a page site's
// binding has both already.
TCvxStoragePage* TCvxPageManager::ReadTileLocked(TCvxStorage& storage, TCvxStorageHdl StorageHdl, int32_t tile,
                                                 int32_t TileCount, int32_t TileNo, int32_t PartOffset,
                                                 int32_t PartSize, TCvxStoragePageSite::TDirectRead* Direct) {
  const int32_t wanted = TileCount * tile;
  const auto partsWanted = [&]() -> uint32_t { return TileCount == 1 ? PartsOf(storage, PartOffset, PartSize) : 0; };
  const size_t bucket = storage.BucketOf(TileNo);
  for (TCvxStoragePage* p = storage.FCachedPages[bucket].get(); p; p = p->FNextInHash.get()) {
    if (p->FTileNo != TileNo || p->FClientHdl == -1) continue;
    p->FReferenced = true;
    if (p->FMemorySize < wanted) {
      // Enlarged with the following tiles of the file. A read that fails
      // leaves the page as it was: it must not claim bytes it never read.
      LoadParts(storage, *p, p->FMissingParts);
      const int32_t had = p->FMemorySize / tile;
      std::unique_ptr<uint8_t[]> memory(new uint8_t[static_cast<size_t>(wanted)]);
      std::memcpy(memory.get(), p->FMemory.get(), static_cast<size_t>(p->FMemorySize));
      p->FMemory.swap(memory);
      try {
        ReadTiles(storage, *p, had, TileCount - had);
      } catch (...) {
        p->FMemory.swap(memory);
        throw;
      }
      FCacheSize += wanted - p->FMemorySize;
      p->FMemorySize = wanted;
      p->FCheckedMarks.fill(0);
    }
    // A tile read whole (as a cached one mostly is) has no part to load.
    if (p->FMissingParts != 0) {
      const uint32_t parts = partsWanted();
      LoadParts(storage, *p, parts ? parts : p->FMissingParts);
    }
    return p;
  }
  const uint32_t parts = partsWanted();
  const bool falls = TileNo == storage.FLastTileLoaded - 1;
  const bool scans = falls || TileNo == storage.FLastTileLoaded + 1;
  const auto spilled = storage.FSpilled.find(TileNo);
  // The file holds what a load would read (the tile is neither cached nor
  // spilled; parts are wanted only of plain storages): a first read takes
  // just the bytes wanted, a later one caches the tile.
  if (Direct && parts && !scans && spilled == storage.FSpilled.end()) {
    std::vector<uint64_t>& seen = storage.FReadUncached;
    const size_t word = static_cast<size_t>(TileNo) / 64;
    const uint64_t bit = uint64_t{1} << (TileNo % 64);
    if (word >= seen.size()) seen.resize(std::max(word + 1, static_cast<size_t>(storage.FTileCount) / 64 + 1));
    if ((seen[word] & bit) == 0) {
      seen[word] |= bit;
      auto* dest = static_cast<uint8_t*>(Direct->Dest);
      const int64_t position = int64_t{TileNo} * tile + PartOffset + Direct->Offset;
      const int32_t got = storage.FFileSystem->FileRead(storage.FFileHdl, position, dest, Direct->Count);
      if (got < 0) RaiseReadError();
      // Past the end of the file a page reads as zeros, as a load gives it.
      std::memset(dest + got, 0, static_cast<size_t>(Direct->Count - got));
      Direct->Done = true;
      return nullptr;
    }
  }
  storage.FLastTileLoaded = TileNo;
  if (falls) AnnounceBelow(storage, TileNo);
  std::unique_ptr<TCvxStoragePage> page =
      TakePageForLoad(spilled == storage.FSpilled.end() ? wanted : std::max(wanted, spilled->second.MemorySize));
  page->FStorageHdl = StorageHdl;
  page->FTileNo = TileNo;
  try {
    if (spilled != storage.FSpilled.end()) {
      // Its memory is the spilled page's and the following tiles of the
      // file, read first: the spilled bytes leave the spill file last.
      const int32_t had = spilled->second.MemorySize / tile;
      const int32_t client = spilled->second.ClientHdl;
      if (had < TileCount) ReadTiles(storage, *page, had, TileCount - had);
      LoadSpilled(storage, *page, TileNo);
      page->FClientHdl = client;
      page->FNextModified = storage.FFirstModifiedPage;
      storage.FFirstModifiedPage = page.get();
    } else if (parts && !scans) {
      page->FMissingParts = ((tile / kPartBytes == 32) ? ~0u : (1u << (tile / kPartBytes)) - 1);
      LoadParts(storage, *page, parts);
    } else {
      ReadTiles(storage, *page, 0, TileCount);
    }
  } catch (...) {
    ReturnToPool(std::move(page));
    throw;
  }
  TCvxStoragePage* result = page.get();
  AddToHash(storage, std::move(page));
  return result;
}

TCvxStoragePage* TCvxPageManager::NewStorageTile(int32_t, TCvxStorageHdl StorageHdl, int32_t TileCount,
                                                 int32_t TileNo) {
  TLock lock(FCriticalSection);
  TCvxStorage& storage = Storage(StorageHdl);
  // A page left over from before the storage was cut must not shadow the
  // new one.
  const size_t bucket = storage.BucketOf(TileNo);
  for (TCvxStoragePage* p = storage.FCachedPages[bucket].get(); p; p = p->FNextInHash.get())
    if (p->FTileNo == TileNo && p->FClientHdl != -1) {
      DropPagesFrom(storage, TileNo, TileNo + 1, [](TCvxStoragePage& q) {
        if (q.FLocks == 0) return true;
        q.FClientHdl = -1;
        return false;
      });
      break;
    }
  storage.Changed();
  if (const auto spilled = storage.FSpilled.find(TileNo); spilled != storage.FSpilled.end())
    ForgetSpilled(storage, spilled);
  std::unique_ptr<TCvxStoragePage> page = TakePageForLoad(TileCount * TileSizeOf(storage));
  std::memset(page->FMemory.get(), 0, static_cast<size_t>(page->FMemorySize));
  page->FStorageHdl = StorageHdl;
  page->FTileNo = TileNo;
  TCvxStoragePage* result = page.get();
  AddToHash(storage, std::move(page));
  if (TileNo >= storage.FTileCount) storage.FTileCount = TileNo + TileCount;
  return result;
}

// ---------------------------------------------------------------------------
// Page manager: hash, modified chain, pool

// The buckets grow before they hold a page each on the average: a lookup of
// a tile not cached (every load) walks its whole chain, and each page on it
// is a miss of the processor's cache in a heap of tile memories.
void TCvxPageManager::AddToHash(TCvxStorage& Storage, std::unique_ptr<TCvxStoragePage> Page) {
  if (static_cast<size_t>(Storage.FCachedCount) >= Storage.FCachedPages.size())
    Rehash(Storage, 4 * Storage.FCachedPages.size());
  std::unique_ptr<TCvxStoragePage>* link =
      &Storage.FCachedPages[Storage.BucketOf(Page->FTileNo)];
  while (*link) link = &(*link)->FNextInHash;
  if (Page->FLocks == 0 && Page->FClientHdl == 0) LruPush(*Page);
  Storage.FTileBound = std::max(Storage.FTileBound, Page->FTileNo + 1);
  *link = std::move(Page);
  ++Storage.FCachedCount;
}

// Each chain keeps its order: of two pages of one tile the earlier is found first.
void TCvxPageManager::Rehash(TCvxStorage& Storage, size_t BucketCount) {
  std::vector<std::unique_ptr<TCvxStoragePage>> buckets(BucketCount);
  std::vector<std::unique_ptr<TCvxStoragePage>*> tails(BucketCount);
  for (size_t i = 0; i < BucketCount; ++i) tails[i] = &buckets[i];
  for (std::unique_ptr<TCvxStoragePage>& bucket : Storage.FCachedPages)
    while (bucket) {
      std::unique_ptr<TCvxStoragePage> page = std::move(bucket);
      bucket = std::move(page->FNextInHash);
      std::unique_ptr<TCvxStoragePage>*& tail = tails[static_cast<size_t>(page->FTileNo) & (BucketCount - 1)];
      *tail = std::move(page);
      tail = &(*tail)->FNextInHash;
    }
  Storage.FCachedPages = std::move(buckets);
}

std::unique_ptr<TCvxStoragePage> TCvxPageManager::RemoveFromHash(TCvxStorage& Storage, TCvxStoragePage* Page) {
  std::unique_ptr<TCvxStoragePage>* link =
      &Storage.FCachedPages[Storage.BucketOf(Page->FTileNo)];
  while (link->get() != Page) link = &(*link)->FNextInHash;
  std::unique_ptr<TCvxStoragePage> owned = std::move(*link);
  *link = std::move(owned->FNextInHash);
  --Storage.FCachedCount;
  LruUnlink(*owned);
  return owned;
}

void TCvxPageManager::LruUnlink(TCvxStoragePage& Page) {
  if (!Page.FInLru) return;
  (Page.FLruPrev ? Page.FLruPrev->FLruNext : FLruHead) = Page.FLruNext;
  (Page.FLruNext ? Page.FLruNext->FLruPrev : FLruTail) = Page.FLruPrev;
  Page.FLruPrev = Page.FLruNext = nullptr;
  Page.FInLru = false;
}

// The page to leave next, from the cold end of the list: a page pinned since
// it joined leaves the list (its unpin brings it back), a page found again
// in the cache since it joined gets a second round at the warm end. A hit
// so costs a flag instead of relinking neighbours all over the cache.
TCvxStoragePage* TCvxPageManager::EvictionCandidate() {
  while (TCvxStoragePage* page = FLruTail) {
    if (page->FLocks > 0) {
      LruUnlink(*page);
    } else if (page->FReferenced) {
      page->FReferenced = false;
      LruUnlink(*page);
      LruPush(*page);
    } else {
      return page;
    }
  }
  return nullptr;
}

void TCvxPageManager::PushModified(TCvxStorage& Storage, TCvxStoragePage& Page, int32_t ClientHdl) {
  LruUnlink(Page);
  Page.FNextModified = Storage.FFirstModifiedPage;
  Storage.FFirstModifiedPage = &Page;
  Page.FClientHdl = ClientHdl;
}

void TCvxPageManager::RebuildModifiedChain(TCvxStorage& Storage) {
  TCvxStoragePage* head = nullptr;
  TCvxStoragePage** tail = &head;
  for (TCvxStoragePage* p = Storage.FFirstModifiedPage; p;) {
    TCvxStoragePage* next = p->FNextModified;
    p->FNextModified = nullptr;
    if (p->FClientHdl > 0) {
      *tail = p;
      tail = &p->FNextModified;
    }
    p = next;
  }
  Storage.FFirstModifiedPage = head;
}

template <class F>
void TCvxPageManager::DropPages(TCvxStorage& Storage, F Rule) {
  std::vector<std::unique_ptr<TCvxStoragePage>> dropped;
  for (std::unique_ptr<TCvxStoragePage>& bucket : Storage.FCachedPages) {
    std::unique_ptr<TCvxStoragePage>* link = &bucket;
    while (*link) {
      if (Rule(**link)) {
        dropped.push_back(Unchain(Storage, *link));
      } else {
        link = &(*link)->FNextInHash;
      }
    }
  }
  FinishDrop(Storage, dropped);
}

std::unique_ptr<TCvxStoragePage> TCvxPageManager::Unchain(TCvxStorage& Storage,
                                                          std::unique_ptr<TCvxStoragePage>& Link) {
  std::unique_ptr<TCvxStoragePage> page = std::move(Link);
  Link = std::move(page->FNextInHash);
  --Storage.FCachedCount;
  LruUnlink(*page);
  page->FClientHdl = 0;
  return page;
}

void TCvxPageManager::FinishDrop(TCvxStorage& Storage, std::vector<std::unique_ptr<TCvxStoragePage>>& Dropped) {
  // The dropped pages are still alive here, so the chain may be walked.
  RebuildModifiedChain(Storage);
  for (std::unique_ptr<TCvxStoragePage>& page : Dropped) ReturnToPool(std::move(page));
}

template <class F>
void TCvxPageManager::DropPagesFrom(TCvxStorage& Storage, int32_t First, int32_t Last, F Rule) {
  const int32_t end = std::min(Last, Storage.FTileBound);
  const auto inRange = [&](const TCvxStoragePage& p) { return p.FTileNo >= First && p.FTileNo < Last; };
  if (end - int64_t{First} >= static_cast<int64_t>(Storage.FCachedPages.size())) {
    DropPages(Storage, [&](TCvxStoragePage& p) { return inRange(p) && Rule(p); });
    return;
  }
  // Each tile of the range has its own bucket, since the range is shorter
  // than the bucket count; pages after Last in them stay as they are.
  std::vector<std::unique_ptr<TCvxStoragePage>> dropped;
  int32_t kept = 0;  // one past the last kept page's tile from First on
  for (int32_t tileNo = First; tileNo < end; ++tileNo) {
    const size_t bucket = Storage.BucketOf(tileNo);
    std::unique_ptr<TCvxStoragePage>* link = &Storage.FCachedPages[bucket];
    while (*link) {
      TCvxStoragePage& p = **link;
      if (p.FTileNo != tileNo) {
        link = &p.FNextInHash;
      } else if (Rule(p)) {
        dropped.push_back(Unchain(Storage, *link));
      } else {
        kept = tileNo + 1;
        link = &p.FNextInHash;
      }
    }
  }
  // Every page from First on was seen: the bound comes down to what stays.
  if (Last >= Storage.FTileBound) Storage.FTileBound = std::min(Storage.FTileBound, std::max(First, kept));
  FinishDrop(Storage, dropped);
}

std::unique_ptr<TCvxStoragePage> TCvxPageManager::TakePage(int32_t MemorySize) {
  const int32_t sizeClass = MemorySize / kSizeClassBytes;
  std::unique_ptr<TCvxStoragePage> page;
  if (sizeClass < FTileCaches.Count() && FTileCaches.GetItem(sizeClass)->Count() > 0) {
    TkqObjectList<TCvxStoragePage>* pool = FTileCaches.GetItem(sizeClass);
    page.reset(pool->ExtractAt(pool->Count() - 1));
    if (page->FMemorySize != MemorySize) {
      FCacheSize += MemorySize - page->FMemorySize;
      page->FMemory.reset(new uint8_t[static_cast<size_t>(MemorySize)]);
      page->FMemorySize = MemorySize;
    }
  } else {
    // Not cleared: every taker fills the memory whole.
    page = std::make_unique<TCvxStoragePage>(*this, MemorySize);
    FCacheSize += MemorySize;
  }
  page->FClientHdl = 0;
  page->FMissingParts = 0;
  page->FReferenced = false;
  page->FCheckedMarks.fill(0);
  return page;
}

// In a cache at its limit the least recently used page of the same size
// gives its memory to the tile about to be loaded, so that steady loading
// neither frees nor allocates; otherwise the cache is trimmed first.
std::unique_ptr<TCvxStoragePage> TCvxPageManager::TakePageForLoad(int32_t MemorySize) {
  const int32_t sizeClass = MemorySize / kSizeClassBytes;
  const bool pooled = sizeClass < FTileCaches.Count() && FTileCaches.GetItem(sizeClass)->Count() > 0;
  TCvxStoragePage* oldest = nullptr;
  if (FCacheSize >= FCacheLimit && int64_t{FCacheSize} < int64_t{FCacheLimit} + MemorySize && !pooled)
    oldest = EvictionCandidate();
  if (oldest && oldest->FMemorySize == MemorySize)
    ReturnToPool(RemoveFromHash(Storage(oldest->FStorageHdl), oldest));
  else
    TrimCache();
  return TakePage(MemorySize);
}

void TCvxPageManager::ReturnToPool(std::unique_ptr<TCvxStoragePage> Page) {
  LruUnlink(*Page);
  Page->FClientHdl = 0;
  Page->FStorageHdl = 0;
  Page->FTileNo = 0;
  Page->FLocks = 0;
  Page->FNextInHash.reset();
  Page->FNextModified = nullptr;
  const int32_t sizeClass = Page->FMemorySize / kSizeClassBytes;
  while (FTileCaches.Count() <= sizeClass) FTileCaches.Add(std::make_unique<TkqObjectList<TCvxStoragePage>>(true));
  FTileCaches.GetItem(sizeClass)->Add(std::move(Page));
}

void TCvxPageManager::ShrinkPool() {
  while (int64_t{FCacheSize} * 10 >= int64_t{FCacheLimit} * 7) {
    TkqObjectList<TCvxStoragePage>* fullest = nullptr;
    for (int32_t i = 0; i < FTileCaches.Count(); ++i) {
      TkqObjectList<TCvxStoragePage>* pool = FTileCaches.GetItem(i);
      if (!fullest || pool->Count() > fullest->Count()) fullest = pool;
    }
    if (!fullest || fullest->Count() == 0) return;
    for (int32_t n = (fullest->Count() + 1) / 2; n > 0; --n) {
      FCacheSize -= fullest->GetItem(fullest->Count() - 1)->FMemorySize;
      fullest->Delete(fullest->Count() - 1);
    }
  }
}

void TCvxPageManager::TrimCache() {
  if (FCacheSize < FCacheLimit) return;
  ShrinkPool();
  while (FCacheSize >= FCacheLimit) {
    TCvxStoragePage* oldest = EvictionCandidate();
    if (!oldest) break;
    ReturnToPool(RemoveFromHash(Storage(oldest->FStorageHdl), oldest));
    ShrinkPool();
  }
  if (FCacheSize >= FCacheLimit) SpillModifiedPages();
  if (FCacheSize >= FCacheLimit) Log(2, u"Cache size is over limit (%d) but cannot be reduced", {FCacheLimit});
}

// ---------------------------------------------------------------------------
// Page manager: spilled pages

int32_t TCvxPageManager::SpillFile() {
  if (FSpillHdl >= 0) return FSpillHdl;
  const std::string dir = OsPrivateDirectory();
  if (dir.empty()) return -1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string path = dir + "cvx-spill-" + std::to_string(OsRandom(0xFFFFFFFFu)) + ".tmp";
    if (!OsCreateNewFile(path)) continue;
    FSpillHdl = OsFileOpen(path, OS_OPEN_READ_WRITE | OS_SHARE_EXCLUSIVE);
    if (FSpillHdl < 0) {
      OsFileDelete(path);
      return -1;
    }
    FSpillPath = path;
    return FSpillHdl;
  }
  return -1;
}

// The page goes whole, encrypted in a copy as WritePage writes it, into a
// free slot of its size or at the end.
bool TCvxPageManager::SpillPage(TCvxStorage& Storage, TCvxStoragePage& Page) {
  // A page read back leaves the spill file, so a tile is spilled once at most.
  assert(Storage.FSpilled.count(Page.FTileNo) == 0);
  if (SpillFile() < 0) return false;
  try {
    LoadParts(Storage, Page, Page.FMissingParts);
  } catch (const std::exception&) {
    return false;
  }
  const int32_t tile = TileSizeOf(Storage);
  std::vector<uint8_t> bytes(Page.FMemory.get(), Page.FMemory.get() + Page.FMemorySize);
  if (Storage.FEncryption)
    for (int32_t pos = 0; pos < Page.FMemorySize; pos += tile)
      Storage.FEncryption->EncryptBlock(bytes.data() + pos, std::min(tile, Page.FMemorySize - pos));
  const auto slot = FSpillFree.find(Page.FMemorySize);
  const int64_t offset = slot != FSpillFree.end() ? slot->second : FSpillEnd;
  if (OsFileWrite(FSpillHdl, offset, bytes.data(), Page.FMemorySize) != Page.FMemorySize) return false;
  if (slot != FSpillFree.end())
    FSpillFree.erase(slot);
  else
    FSpillEnd += Page.FMemorySize;
  Storage.FSpilled[Page.FTileNo] = {offset, Page.FMemorySize, Page.FClientHdl};
  ++FSpilledCount;
  return true;
}

// A quarter of the limit is freed at once, so that the walk over a storage's
// cached pages comes seldom. A storage whose pages past its committed size
// may go to its file's tail goes first, as it costs one write and no read
// back at the flush; then, and of those, the one that holds the most
// modified bytes that may leave (of two alike, the earlier in the list): a
// file written in one long run, as a bulk insert writes the memo file,
// leaves before the table and index pages that later reads come back to,
// and the quarter is freed by as few storages as can free it.
void TCvxPageManager::SpillModifiedPages() {
  const int64_t target = int64_t{FCacheLimit} * 3 / 4;
  struct TTurn {
    bool Spills;    // no tail to write to
    int64_t Bytes;  // that may leave
    int32_t Place;  // in the list
  };
  std::vector<TTurn> order;
  for (int32_t i = 0; i < FStorages.Count(); ++i) {
    const TCvxStorage* storage = FStorages.GetItem(i);
    if (!storage || !storage->FFirstModifiedPage) continue;
    int64_t bytes = 0;
    for (const TCvxStoragePage* p = storage->FFirstModifiedPage; p; p = p->FNextModified)
      if (p->FClientHdl > 0 && p->FLocks == 0) bytes += p->FMemorySize;
    if (bytes > 0) order.push_back({!storage->FWritesTail || storage->FReadOnly, bytes, i});
  }
  std::sort(order.begin(), order.end(), [](const TTurn& A, const TTurn& B) {
    if (A.Spills != B.Spills) return B.Spills;
    return A.Bytes != B.Bytes ? A.Bytes > B.Bytes : A.Place < B.Place;
  });
  for (const TTurn& turn : order) {
    const int32_t i = turn.Place;
    if (FCacheSize <= target) break;
    TCvxStorage* storage = i < FStorages.Count() ? FStorages.GetItem(i) : nullptr;
    if (!storage || !storage->FFirstModifiedPage) continue;
    const int64_t wanted = FCacheSize - target;
    int64_t freed = 0;
    DropPages(*storage, [&](TCvxStoragePage& p) {
      if (freed >= wanted || p.FClientHdl <= 0 || p.FLocks > 0) return false;
      if (!WriteTailPage(*storage, p) && !SpillPage(*storage, p)) return false;
      freed += p.FMemorySize;
      return true;
    });
    ShrinkPool();
  }
}

bool TCvxPageManager::WriteTailPage(TCvxStorage& Storage, TCvxStoragePage& Page) {
  if (!Storage.FWritesTail || Storage.FReadOnly ||
      int64_t{Page.FTileNo} * TileSizeOf(Storage) < Storage.FCommittedSize)
    return false;
  // Marked before the write: a write that fails halfway leaves bytes past
  // the committed size all the same.
  Storage.FTailWritten = true;
  try {
    WritePage(Storage, Page);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void TCvxPageManager::CutWrittenTail(TCvxStorage& Storage) {
  if (Storage.FTailWritten) {
    const int64_t tile = TileSizeOf(Storage);
    const int64_t committed = Storage.FCommittedSize;
    DropPages(Storage, [&](TCvxStoragePage& p) {
      if ((int64_t{p.FTileNo} + 1) * tile <= committed) return false;
      if (p.FLocks == 0) return true;
      p.FClientHdl = -1;
      return false;
    });
    Storage.Changed();
    Storage.Written();
    // A cut that fails leaves a tail past every header's end, as a crash does.
    if (Storage.FFileSystem->GetFileSize(Storage.FFileHdl) > committed)
      Storage.FFileSystem->SetFileSize(Storage.FFileHdl, committed);
    Storage.FTailWritten = false;
  }
  Storage.FCommittedSize = Storage.FFileSystem->GetFileSize(Storage.FFileHdl);
}

void TCvxPageManager::LoadSpilled(TCvxStorage& Storage, TCvxStoragePage& Page, int32_t TileNo) {
  const auto it = Storage.FSpilled.find(TileNo);
  const TCvxStorage::TSpilledPage spilled = it->second;
  if (OsFileRead(FSpillHdl, spilled.Offset, Page.FMemory.get(), spilled.MemorySize) != spilled.MemorySize)
    RaiseError(u"Loading tile", u"Cannot read tile from the spill file");
  const int32_t tile = TileSizeOf(Storage);
  if (Storage.FEncryption)
    for (int32_t pos = 0; pos < spilled.MemorySize; pos += tile)
      Storage.FEncryption->DecryptBlock(Page.FMemory.get() + pos, std::min(tile, spilled.MemorySize - pos));
  ForgetSpilled(Storage, it);
}

// In tile order; a page that fails stays spilled, with the ones after it.
void TCvxPageManager::WriteSpilledPages(TCvxStorage& Storage) {
  const int32_t tile = TileSizeOf(Storage);
  std::vector<uint8_t> bytes;
  while (!Storage.FSpilled.empty()) {
    const auto it = Storage.FSpilled.begin();
    const int32_t size = it->second.MemorySize;
    bytes.resize(static_cast<size_t>(size));
    if (OsFileRead(FSpillHdl, it->second.Offset, bytes.data(), size) != size)
      RaiseError(u"Saving tile", u"Cannot read tile from the spill file");
    Storage.Written();
    if (Storage.FFileSystem->FileWrite(Storage.FFileHdl, int64_t{it->first} * tile, bytes.data(), size) != size)
      RaiseError(u"Saving tile", u"Cannot write tile to storage");
    ForgetSpilled(Storage, it);
  }
}

void TCvxPageManager::DropSpilledPages(TCvxStorage& Storage, int32_t FromTile) {
  for (auto it = Storage.FSpilled.lower_bound(FromTile); it != Storage.FSpilled.end();)
    ForgetSpilled(Storage, it++);
}

// The last spilled page takes the file with it.
void TCvxPageManager::ForgetSpilled(TCvxStorage& Storage, std::map<int32_t, TCvxStorage::TSpilledPage>::iterator It) {
  FSpillFree.emplace(It->second.MemorySize, It->second.Offset);
  Storage.FSpilled.erase(It);
  if (--FSpilledCount > 0) return;
  OsFileClose(FSpillHdl);
  OsFileDelete(FSpillPath);
  FSpillHdl = -1;
  FSpillEnd = 0;
  FSpillFree.clear();
}


void TCvxPageManager::DropUnpinned(TCvxStoragePage* Page) {
  ReturnToPool(RemoveFromHash(Storage(Page->FStorageHdl), Page));
}

void TCvxPageManager::ChangePageSize(TCvxStorage& Storage, int32_t PageSize) {
  const int32_t tile = TileSizeOf(Storage);
  Storage.Changed();
  if (TilesPerPage(PageSize, tile) != TilesPerPage(Storage.FPageSize, tile)) {
    // Pages of the old shape cannot be found again: what they hold that the
    // file lacks is written first.
    WriteModifiedPages(Storage);
    DropPages(Storage, [](TCvxStoragePage& p) {
      if (p.FLocks == 0) return true;
      p.FClientHdl = -1;
      return false;
    });
  }
  // A mark's slot stands for a place of the old page size.
  if (PageSize != Storage.FPageSize)
    for (std::unique_ptr<TCvxStoragePage>& bucket : Storage.FCachedPages)
      for (TCvxStoragePage* p = bucket.get(); p; p = p->FNextInHash.get()) p->FCheckedMarks.fill(0);
  Storage.FPageSize = PageSize;
}

// ---------------------------------------------------------------------------
// Client storage

TCvxClientStorage::TCvxClientStorage(TCvxPageManager& PageManager, TkqFileSystem& FileSystem, int32_t ClientHdl,
                                     TkqCryptor* Cryptor)
    : FPageManager(&PageManager), FFileSystem(&FileSystem), FCryptor(Cryptor), FPageManClientHdl(ClientHdl) {}

TCvxClientStorage::~TCvxClientStorage() { Close(); }

std::unique_ptr<TCvxClientStorage> TCvxClientStorage::CreateSibling() const {
  return std::make_unique<TCvxClientStorage>(*FPageManager, *FFileSystem, FPageManClientHdl, nullptr);
}

void TCvxClientStorage::CreateWorkPage() { FWorkPage = CreatePageSite(); }

void TCvxClientStorage::Open(bool ReadOnly, bool Exclusive) {
  TLock lock(FPageManager->FCriticalSection);
  FStorageHdl = FPageManager->OpenStorage(*this, FCryptor, ReadOnly, Exclusive);
  TCvxStorage& storage = FPageManager->Storage(FStorageHdl);
  FStorage = &storage;
  FPageCountSet = -1;
  if (storage.FPageSize == 0) storage.FPageSize = FPageSize != 0 ? FPageSize : FPageManager->TileSizeOf(storage);
  FPageSize = storage.FPageSize;
  try {
    CreateWorkPage();
  } catch (...) {
    // A failed open leaves this client closed, holding no reference.
    Close();
    throw;
  }
}

void TCvxClientStorage::OpenForWriting() {
  if (!IsOpen()) return;
  TLock lock(FPageManager->FCriticalSection);
  FPageManager->MakeWritable(FPageManager->Storage(FStorageHdl));
}

void TCvxClientStorage::NewStorage() {
  TLock lock(FPageManager->FCriticalSection);
  FStorageHdl = FPageManager->CreateStorage(*this, FCryptor);
  TCvxStorage& storage = FPageManager->Storage(FStorageHdl);
  FStorage = &storage;
  FPageCountSet = -1;
  storage.FPageSize = FPageSize != 0 ? FPageSize : FPageManager->TileSizeOf(storage);
  FPageSize = storage.FPageSize;
  CreateWorkPage();
}

void TCvxClientStorage::Close() {
  FWorkPage.reset();
  if (!IsOpen()) return;
  TLock lock(FPageManager->FCriticalSection);
  FPageManager->ReleaseStorage(FStorageHdl);
  FStorageHdl = 0;
  FStorage = nullptr;
  FPageCountSet = -1;
}

void TCvxClientStorage::Flush() {
  if (!IsOpen()) return;
  TLock lock(FPageManager->FCriticalSection);
  FPageManager->FlushStorage(FPageManager->Storage(FStorageHdl));
}

void TCvxClientStorage::Sync() {
  if (!IsOpen()) return;
  TLock lock(FPageManager->FCriticalSection);
  TCvxStorage& storage = FPageManager->Storage(FStorageHdl);
  if (storage.FReadOnly) return;
  const uint64_t writes = storage.FWrites.load(std::memory_order_acquire);
  if (writes == storage.FSyncedWrites) return;
  if (storage.FFileSystem->FileSync(storage.FFileHdl)) {
    storage.FSyncedWrites = writes;
    return;
  }
  FPageManager->RaiseError(kqFormat(u"Syncing storage \"%s\"", {storage.FName}), u"Cannot sync storage");
}

void TCvxClientStorage::StartSync() {
  if (!IsOpen()) return;
  TLock lock(FPageManager->FCriticalSection);
  TCvxStorage& storage = FPageManager->Storage(FStorageHdl);
  if (!storage.FReadOnly && storage.FWrites.load(std::memory_order_acquire) != storage.FSyncedWrites)
    storage.FFileSystem->FileSyncStart(storage.FFileHdl);
}

bool TCvxClientStorage::HasUnsyncedWrites() const {
  if (!IsOpen()) return false;
  TLock lock(FPageManager->FCriticalSection);
  const TCvxStorage& storage = FPageManager->Storage(FStorageHdl);
  return !storage.FReadOnly && storage.FWrites.load(std::memory_order_acquire) != storage.FSyncedWrites;
}

void TCvxClientStorage::Invalidate() {
  TLock lock(FPageManager->FCriticalSection);
  TCvxStorage& storage = FPageManager->Storage(FStorageHdl);
  storage.Changed();
  FPageManager->DropPages(storage, [](TCvxStoragePage& p) {
    if (p.FLocks == 0) return true;
    p.FClientHdl = -1;
    return false;
  });
  FPageManager->DropSpilledPages(storage, 0);
  FPageManager->CutWrittenTail(storage);
  storage.FTileCount = FPageManager->TileCountOfFile(storage);
}

void TCvxClientStorage::Undo() {
  TLock lock(FPageManager->FCriticalSection);
  TCvxStorage& storage = FPageManager->Storage(FStorageHdl);
  storage.Changed();
  FPageManager->DropPages(storage, [](TCvxStoragePage& p) {
    if (p.FClientHdl <= 0) return false;
    if (p.FLocks == 0) return true;
    p.FClientHdl = -1;
    return false;
  });
  FPageManager->DropSpilledPages(storage, 0);
  FPageManager->CutWrittenTail(storage);
  storage.FTileCount = FPageManager->TileCountOfFile(storage);
}

void TCvxClientStorage::SetPageCount(int32_t PageCount) {
  // A record count stored at every appended or deleted record sets the same
  // page count again and again.
  if (PageCount == FPageCountSet && BindChangeCount() == FPageCountBind) return;
  TLock lock(FPageManager->FCriticalSection);
  TCvxStorage& storage = FPageManager->Storage(FStorageHdl);
  const int32_t tile = FPageManager->TileSizeOf(storage);
  const int32_t tiles = static_cast<int32_t>((int64_t{PageCount} * FPageSize - 1) / tile + 1);
  const auto Note = [&] {
    FPageCountSet = PageCount;
    FPageCountBind = storage.FBindChange.load(std::memory_order_acquire);
  };
  if (tiles == storage.FTileCount) {
    Note();
    return;
  }
  storage.Changed();
  storage.FTileCount = tiles;
  if (FWorkPage) FWorkPage->UnloadPage();
  FPageManager->DropPagesFrom(storage, tiles, INT32_MAX, [](TCvxStoragePage& p) {
    if (p.FLocks == 0 && p.FClientHdl == 0) return true;
    p.FClientHdl = -1;
    return false;
  });
  FPageManager->DropSpilledPages(storage, tiles);
  Note();
}

void TCvxClientStorage::SetPageSize(int32_t PageSize) {
  TLock lock(FPageManager->FCriticalSection);
  FPageCountSet = -1;
  const int32_t tile = FFileSystem->PageSize();
  if (!PageSizeFits(PageSize, tile))
    FPageManager->RaiseError(kqFormat(u"Setting page size of storage \"%s\"", {FName}),
                             kqFormat(u"Page size %d does not fit tiles of %d bytes", {PageSize, tile}));
  if (IsOpen()) FPageManager->ChangePageSize(FPageManager->Storage(FStorageHdl), PageSize);
  FPageSize = PageSize;
}

void TCvxClientStorage::UpdateDir() { FPageManager->UpdateStorageDir(FStorageHdl); }

int32_t TCvxClientStorage::ReadDirect(int64_t Pos, void* Buffer, int32_t Size) {
  int32_t handle;
  {
    TLock lock(FPageManager->FCriticalSection);
    handle = FPageManager->Storage(FStorageHdl).FFileHdl;
  }
  return FFileSystem->FileRead(handle, Pos, Buffer, Size);
}

// Counted as a write before and after it: a sync meanwhile, under the lock,
// may miss the write, and then the count after it calls for the next one.
int32_t TCvxClientStorage::WriteDirect(int64_t Pos, const void* Buffer, int32_t Size) {
  int32_t handle;
  TCvxStorage* storage;
  {
    TLock lock(FPageManager->FCriticalSection);
    storage = &FPageManager->Storage(FStorageHdl);
    storage->Changed();
    storage->Written();
    handle = storage->FFileHdl;
  }
  const int32_t written = FFileSystem->FileWrite(handle, Pos, Buffer, Size);
  storage->Written();
  return written;
}

TCvxClientStorage::TFlushPlan TCvxClientStorage::FlushPlan() const {
  TLock lock(FPageManager->FCriticalSection);
  const TCvxStorage& storage = FPageManager->Storage(FStorageHdl);
  const int32_t tile = FPageManager->TileSizeOf(storage);
  TFlushPlan plan;
  plan.FileSize = storage.FReadOnly ? FFileSystem->GetFileSize(storage.FFileHdl) : int64_t{storage.FTileCount} * tile;
  for (const TCvxStoragePage* page = storage.FFirstModifiedPage; page; page = page->FNextModified)
    if (page->FClientHdl > 0) plan.Places.emplace_back(int64_t{page->FTileNo} * tile, page->FMemorySize);
  for (const auto& [tileNo, spilled] : storage.FSpilled)
    plan.Places.emplace_back(int64_t{tileNo} * tile, spilled.MemorySize);
  return plan;
}

bool TCvxClientStorage::HasUnwrittenChanges() const {
  if (!IsOpen()) return false;
  TLock lock(FPageManager->FCriticalSection);
  TCvxStorage& storage = FPageManager->Storage(FStorageHdl);
  if (storage.FReadOnly) return false;
  return storage.FFirstModifiedPage != nullptr || !storage.FSpilled.empty() || storage.FTailWritten ||
         storage.FFileSystem->GetFileSize(storage.FFileHdl) !=
             int64_t{storage.FTileCount} * FPageManager->TileSizeOf(storage);
}

int64_t TCvxClientStorage::FileSizeDirect() const {
  TLock lock(FPageManager->FCriticalSection);
  return FFileSystem->GetFileSize(FPageManager->Storage(FStorageHdl).FFileHdl);
}

void TCvxClientStorage::SetFileSizeDirect(int64_t Size) {
  TLock lock(FPageManager->FCriticalSection);
  TCvxStorage& storage = FPageManager->Storage(FStorageHdl);
  storage.Changed();
  storage.Written();
  FFileSystem->SetFileSize(storage.FFileHdl, Size);
}

void TCvxClientStorage::AllowTailWrites() {
  TLock lock(FPageManager->FCriticalSection);
  FPageManager->Storage(FStorageHdl).FWritesTail = true;
}

std::unique_ptr<TCvxStoragePageSite> TCvxClientStorage::CreatePageSite() {
  return std::make_unique<TCvxStoragePageSite>(*this);
}

std::unique_ptr<TCvxStoragePageSite> TCvxClientStorage::ReadPage(int32_t PageNo) {
  std::unique_ptr<TCvxStoragePageSite> site = CreatePageSite();
  site->LoadPage(PageNo);
  return site;
}

std::unique_ptr<TCvxStoragePageSite> TCvxClientStorage::NewPage(int32_t PageNo) {
  std::unique_ptr<TCvxStoragePageSite> site = CreatePageSite();
  site->InitPage(PageNo);
  return site;
}

bool TCvxClientStorage::ReadOnly() const {
  if (!IsOpen()) return false;
  TLock lock(FPageManager->FCriticalSection);
  return FPageManager->Storage(FStorageHdl).FReadOnly;
}

bool TCvxClientStorage::Exclusive() const {
  if (!IsOpen()) return false;
  TLock lock(FPageManager->FCriticalSection);
  return FPageManager->Storage(FStorageHdl).FExclusive;
}

int64_t TCvxClientStorage::Size() const {
  if (!IsOpen()) return 0;
  TLock lock(FPageManager->FCriticalSection);
  const TCvxStorage& storage = FPageManager->Storage(FStorageHdl);
  return int64_t{storage.FTileCount} * FPageManager->TileSizeOf(storage);
}

int32_t TCvxClientStorage::PageCount() const {
  if (FPageSize <= 0) return 0;
  return static_cast<int32_t>((Size() + FPageSize - 1) / FPageSize);
}

// ---------------------------------------------------------------------------
// Page site

TCvxStoragePageSite::~TCvxStoragePageSite() { UnloadPage(); }

void TCvxStoragePageSite::Bind(bool Create) { BindUnlessOutside(Create, false); }

// With KeepOnOutside, a page beyond the file leaves the site as it was
// (still on its page) and gives false, under the same lock that loads it.
bool TCvxStoragePageSite::BindUnlessOutside(bool Create, bool KeepOnOutside, TDirectRead* Direct) {
  TCvxPageManager& manager = FClientStorage->PageManager();
  TLock lock(manager.FCriticalSection);
  const TCvxStorageHdl handle = FClientStorage->StorageHdl();
  // An open client holds its storage (the handle's) without a lookup.
  TCvxStorage& storage = FClientStorage->FStorage ? *FClientStorage->FStorage : manager.Storage(handle);
  if (FPageNo < 0)
    manager.RaiseError(kqFormat(u"Loading page %d of storage \"%s\"", {FPageNo, storage.FName}), u"Page no is invalid");
  const int32_t tile = manager.TileSizeOf(storage);
  FStorageSizeSeen = int64_t{storage.FTileCount} * tile;
  const int32_t pageSize = storage.FPageSize;
  const int32_t tpp = TilesPerPage(pageSize, tile);
  const int64_t byte = int64_t{FPageNo} * pageSize;
  // Every page load comes here: a tile size that is a power of two, as it
  // usually is, finds the tile and the offset by a shift and a mask instead
  // of 64-bit divisions (the page number is never negative here). The test
  // for a power of two is written out: the library's calls a population
  // count that plain x86-64 has no instruction for.
  int64_t tileOfByte;
  int32_t byteInTile;
  const uint32_t tileBits = static_cast<uint32_t>(tile);
  if (tileBits != 0 && (tileBits & (tileBits - 1)) == 0) {
    tileOfByte = byte >> std::countr_zero(static_cast<uint32_t>(tile));
    byteInTile = static_cast<int32_t>(byte & (tile - 1));
  } else {
    tileOfByte = byte / tile;
    byteInTile = static_cast<int32_t>(byte % tile);
  }
  const int32_t tileNo = static_cast<int32_t>(tpp == 1 ? tileOfByte : tileOfByte / tpp * tpp);
  const int32_t memorySize = tpp * tile;
  const int32_t offset = pageSize <= tile ? byteInTile : 0;
  if (FStorageTile && FStorageTile->FStorageHdl == handle && FStorageTile->FTileNo == tileNo &&
      FStorageTile->FMemorySize >= memorySize && FStorageTile->FClientHdl != -1 && FTileOffset == offset) {
    NoteHeld(storage, tpp, pageSize, tile);
    return true;
  }
  if (KeepOnOutside && !Create && tileNo >= storage.FTileCount) return false;
  // Another page of the pinned tile whose bytes are read already: what
  // unpinning and finding the tile again would give, without the search.
  if (FStorageTile && FStorageTile->FStorageHdl == handle && FStorageTile->FTileNo == tileNo &&
      tileNo < storage.FTileCount && tpp == 1 && FStorageTile->FMemorySize == memorySize &&
      FStorageTile->FClientHdl != -1) {
    const uint32_t parts = manager.PartsOf(storage, offset, pageSize < tile ? pageSize : 0);
    if ((FStorageTile->FMissingParts & (parts ? parts : ~0u)) == 0) {
      FStorageTile->FReferenced = true;
      FTileOffset = offset;
      NoteHeld(storage, tpp, pageSize, tile);
      return true;
    }
  }
  if (FStorageTile) {
    FHeldEnd = 0;
    manager.Unpin(FStorageTile, memorySize);
    FStorageTile = nullptr;
  }
  TCvxStoragePage* page;
  if (tileNo < storage.FTileCount) {
    page = manager.ReadTileLocked(storage, handle, tile, tpp, tileNo, offset, pageSize < tile ? pageSize : 0, Direct);
    if (!page) return true;  // read directly; the site holds no tile
  } else if (Create) {
    page = manager.NewStorageTile(FClientStorage->ClientHdl(), handle, tpp, tileNo);
    // The size with the new tile, as a later binding in it would see it.
    FStorageSizeSeen = int64_t{storage.FTileCount} * tile;
  } else
    manager.RaiseError(kqFormat(u"Loading page %d of storage \"%s\"", {FPageNo, storage.FName}), u"Page no is invalid");
  manager.Pin(*page);
  FStorageTile = page;
  FTileOffset = offset;
  NoteHeld(storage, tpp, pageSize, tile);
  return true;
}

// Under the page manager's lock, with the page bound: the run of read parts
// around it becomes the held range, for a tile of several pages inside the
// storage (a page kept past a cut end holds none).
void TCvxStoragePageSite::NoteHeld(const TCvxStorage& Storage, int32_t TilesPerPage, int32_t PageSize, int32_t Tile) {
  FHeldEnd = 0;
  if (TilesPerPage != 1 || PageSize <= 0 || PageSize > Tile || FStorageTile->FMemorySize < Tile ||
      FStorageTile->FTileNo >= Storage.FTileCount)
    return;
  const uint32_t missing = FStorageTile->FMissingParts;
  if (missing == 0) {
    FHeldBegin = 0;
    FHeldEnd = Tile;
  } else {
    // Parts exist only in tiles of whole 4 KB parts (at most 32 of them).
    const int32_t parts = Tile / kPartBytes;
    const auto read = [missing](int32_t Part) { return (missing & (1u << Part)) == 0; };
    int32_t first = FTileOffset / kPartBytes;
    int32_t last = (FTileOffset + PageSize - 1) / kPartBytes;
    for (int32_t part = first; part <= last; ++part)
      if (!read(part)) return;
    while (first > 0 && read(first - 1)) --first;
    while (last + 1 < parts && read(last + 1)) ++last;
    FHeldBegin = first * kPartBytes;
    FHeldEnd = (last + 1) * kPartBytes;
  }
  FHeldPageSize = PageSize;
  FHeldChange = Storage.FBindChange.load(std::memory_order_acquire);
}

// The range check and the load share one lock.
void TCvxStoragePageSite::LoadPage(int32_t PageNo) {
  if (MoveWithinHeld(PageNo)) return;
  const int32_t previous = FPageNo;
  FPageNo = PageNo;
  if (PageNo >= 0 && BindUnlessOutside(false, true)) return;
  FPageNo = previous;
  TCvxPageManager& manager = FClientStorage->PageManager();
  manager.RaiseError(kqFormat(u"Loading page %d of storage \"%s\"", {PageNo, FClientStorage->Name()}),
                     u"Page no is invalid");
}

// As LoadPage, then CopyTo; bytes that would leave the page go that way
// too, to its error.
void TCvxStoragePageSite::ReadPageBytes(int32_t PageNo, int32_t Offset, void* Dest, int32_t Count) {
  if (MoveWithinHeld(PageNo) || Offset < 0 || Count <= 0 || Offset + int64_t{Count} > PageSize()) {
    if (FPageNo != PageNo) LoadPage(PageNo);
    CopyTo(Offset, Dest, 0, Count);
    return;
  }
  const int32_t previous = FPageNo;
  FPageNo = PageNo;
  TDirectRead direct{Offset, Dest, Count};
  if (PageNo >= 0 && BindUnlessOutside(false, true, &direct)) {
    if (!direct.Done) CopyTo(Offset, Dest, 0, Count);
    return;
  }
  FPageNo = previous;
  TCvxPageManager& manager = FClientStorage->PageManager();
  manager.RaiseError(kqFormat(u"Loading page %d of storage \"%s\"", {PageNo, FClientStorage->Name()}),
                     u"Page no is invalid");
}

// A page inside the held bytes lies in a tile the storage holds, where
// creating binds as loading does.
void TCvxStoragePageSite::InitPage(int32_t PageNo) {
  if (MoveWithinHeld(PageNo)) return;
  FPageNo = PageNo;
  Bind(true);
}

void TCvxStoragePageSite::UnloadPage() {
  if (FStorageTile) {
    TCvxPageManager& manager = FClientStorage->PageManager();
    TLock lock(manager.FCriticalSection);
    FHeldEnd = 0;
    manager.Unpin(FStorageTile, FStorageTile->FMemorySize);
    FStorageTile = nullptr;
  }
  FPageNo = -1;
}

void TCvxStoragePageSite::RaiseOutside(int64_t Offset, int64_t Count) {
  FClientStorage->PageManager().RaiseError(
      kqFormat(u"Accessing %d bytes at %d of page %d of storage \"%s\"",
               {static_cast<int32_t>(std::min<int64_t>(Count, INT32_MAX)), static_cast<int32_t>(std::min<int64_t>(Offset, INT32_MAX)), FPageNo,
                FClientStorage->Name()}),
      u"Offset outside the page");
}

// In line in this file's writes: a page modified already (the usual case)
// costs a few loads and stores, the lock only where the page joins.
inline void TCvxStoragePageSite::NoteModified() {
  TCvxStoragePage* page = FStorageTile;
  if (!page) return;
  if (TCvxStorage* storage = FClientStorage->FStorage) storage->BytesChanged();
  if (page->FClientHdl.load(std::memory_order_acquire) != 0) return;
  // Under the lock, out of line: trimming and flushing walk the same chain.
  [this, page]() __attribute__((noinline)) {
    TCvxPageManager& manager = FClientStorage->PageManager();
    TLock lock(manager.FCriticalSection);
    if (page->FClientHdl == 0)
      manager.PushModified(manager.Storage(FClientStorage->StorageHdl()), *page, FClientStorage->ClientHdl());
  }();
}

void TCvxStoragePageSite::WriteInt8(int32_t Offset, uint8_t Value) {
  TkqMemory::WriteUInt8(Span(Offset, 1), 0, Value);
  Modify();
}

void TCvxStoragePageSite::WriteInt16(int32_t Offset, int16_t Value) {
  TkqMemory::WriteInt16(Span(Offset, 2), 0, Value);
  Modify();
}

void TCvxStoragePageSite::WriteInt32(int32_t Offset, int32_t Value) {
  TkqMemory::WriteInt32(Span(Offset, 4), 0, Value);
  Modify();
}

std::string TCvxStoragePageSite::ReadWPAnsiString(int32_t Offset) {
  const uint16_t length = static_cast<uint16_t>(ReadInt16(Offset));
  return TkqMemory::ReadWPAnsiString(Span(Offset, 2 + int64_t{length}), 0);
}

std::u16string TCvxStoragePageSite::ReadWPWideString(int32_t Offset) {
  const uint16_t length = static_cast<uint16_t>(ReadInt16(Offset));
  return TkqMemory::ReadWPWideString(Span(Offset, 2 + 2 * int64_t{length}), 0);
}

void TCvxStoragePageSite::WriteWPAnsiString(int32_t Offset, const std::string& Value) {
  Span(Offset, 2 + std::min<int64_t>(Value.size(), kMaxWPLength));
  TkqMemory::WriteWPAnsiString(Fresh(), Offset, Value, -1);
  Modify();
}

void TCvxStoragePageSite::WriteWPAnsiString(const std::string& Value, int32_t& Offset) {
  WriteWPAnsiString(Offset, Value);
  Offset += std::min(static_cast<int32_t>(Value.size()), kMaxWPLength) + 2;
}

void TCvxStoragePageSite::WriteWPWideString(int32_t Offset, const std::u16string& Value) {
  Span(Offset, 2 + 2 * std::min<int64_t>(Value.size(), kMaxWPLength));
  TkqMemory::WriteWPWideString(Fresh(), Offset, Value, -1);
  Modify();
}

void TCvxStoragePageSite::WriteWPWideString(const std::u16string& Value, int32_t& Offset) {
  WriteWPWideString(Offset, Value);
  Offset += 2 * std::min(static_cast<int32_t>(Value.size()), kMaxWPLength) + 2;
}

void TCvxStoragePageSite::Copy(int32_t OffsetFrom, int32_t OffsetTo, int32_t Count) {
  uint8_t* from = Span(OffsetFrom, Count);
  std::memmove(Span(OffsetTo, Count), from, static_cast<size_t>(Count));
  Modify();
}

void TCvxStoragePageSite::CopyFrom(const void* Source, int32_t OffsetFrom, int32_t OffsetTo, int32_t Count) {
  std::memcpy(Span(OffsetTo, Count), static_cast<const uint8_t*>(Source) + OffsetFrom, static_cast<size_t>(Count));
  Modify();
}

void TCvxStoragePageSite::CopyFrom(TCvxStoragePageSite& Source, int32_t OffsetFrom, int32_t OffsetTo, int32_t Count) {
  const uint8_t* from = Source.Span(OffsetFrom, Count);
  std::memmove(Span(OffsetTo, Count), from, static_cast<size_t>(Count));
  Modify();
}

uint8_t* TCvxStoragePageSite::WriteSpan(int32_t Offset, int32_t Count) {
  uint8_t* bytes = Span(Offset, Count);
  Modify();
  return bytes;
}

// The page bound by Span stays bound for the marks: nothing runs between.
uint8_t* TCvxStoragePageSite::WriteSpanWithinPage(int32_t Offset, int32_t Count) {
  uint8_t* bytes = Span(Offset, Count);
  ClearBoundPageMark();
  NoteModified();
  return bytes;
}

void TCvxStoragePageSite::CopyTo(int32_t OffsetFrom, void* Dest, int32_t OffsetTo, int32_t Count) {
  std::memcpy(static_cast<uint8_t*>(Dest) + OffsetTo, Span(OffsetFrom, Count), static_cast<size_t>(Count));
}

void TCvxStoragePageSite::Modify() {
  if (FStorageTile) FStorageTile->FCheckedMarks.fill(0);
  NoteModified();
}

// A kept mark is left as the caller read it.
void TCvxStoragePageSite::ModifyWithinPage(bool KeepMark) {
  if (FStorageTile) {
    Fresh();
    if (!KeepMark) ClearBoundPageMark();
  }
  NoteModified();
}

// Only the bound page's checked mark goes, where it has a slot of its own;
// otherwise every mark of the tile.
void TCvxStoragePageSite::ClearBoundPageMark() {
  if (const int32_t slot = MarkSlotAt(FTileOffset, PageSize(), FStorageTile->FMemorySize); slot >= 0)
    FStorageTile->FCheckedMarks[static_cast<size_t>(slot)] = 0;
  else
    FStorageTile->FCheckedMarks.fill(0);
}

void TCvxStoragePageSite::MovePage(int32_t PageNo) {
  if (PageNo == FPageNo) return;
  TCvxPageManager& manager = FClientStorage->PageManager();
  TLock lock(manager.FCriticalSection);
  TCvxStoragePageSite& work = *FClientStorage->FWorkPage;
  work.LoadPage(FPageNo);
  FPageNo = PageNo;
  Bind(true);
  std::memcpy(Fresh(), work.Fresh(), static_cast<size_t>(PageSize()));
  Modify();
}

int32_t TCvxStoragePageSite::MarkSlot() {
  Fresh();
  return MarkSlotAt(FTileOffset, PageSize(), FStorageTile->FMemorySize);
}

uint8_t TCvxStoragePageSite::CheckedMark() {
  const int32_t slot = MarkSlot();
  return slot < 0 ? 0 : FStorageTile->FCheckedMarks[static_cast<size_t>(slot)];
}

void TCvxStoragePageSite::SetCheckedMark(uint8_t Mark) {
  const int32_t slot = MarkSlot();
  if (slot >= 0) FStorageTile->FCheckedMarks[static_cast<size_t>(slot)] = Mark;
}

std::unique_ptr<TCvxStoragePageSite> TCvxStoragePageSite::CreateSibling() const {
  return std::make_unique<TCvxStoragePageSite>(*FClientStorage);
}
