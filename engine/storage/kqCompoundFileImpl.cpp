/*
 * Keeps many files in one file of fixed-size tiles, chained through a table in the master file. A
 * call takes a read or write bracket, which obtains the process's byte lock when it is not yet
 * held, and then works on file objects found through the directories. File data is written in
 * place; changed metadata is staged and written by CommitMetadata behind a synced journal record,
 * which RecoverJournal replays after an interruption. Ending a bracket keeps the byte lock until
 * IdleLockStep flushes and releases it. Where both are needed, FCriticalSection is entered before
 * FStateLock.
 */
#include "kqCompoundFileImpl.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "CvxFileNames.h"
#include "CvxPageMan.h"
#include "engine/foundation/kqDelCompat.h"
#include "engine/foundation/kqMemory.h"
#include "platform/rtl/OsError.h"
#include "platform/os/OsFile.h"
#include "platform/os/OsRandom.h"
#include "platform/rtl/Unicode.h"

namespace {

// System error numbers are negated so that one result can carry an entry index of zero or more, or
// a failure below zero; a sharing violation, 32, becomes -32. Searches use kFound, since 0 means
// no match there.
constexpr int32_t kBusy = -static_cast<int32_t>(OS_ERROR_SHARING_VIOLATION);
constexpr int32_t kNotFound = -static_cast<int32_t>(OS_ERROR_FILE_NOT_FOUND);
constexpr int32_t kNoDirectory = -static_cast<int32_t>(OS_ERROR_PATH_NOT_FOUND);
constexpr int32_t kDenied = -static_cast<int32_t>(OS_ERROR_ACCESS_DENIED);
constexpr int32_t kBadName = -static_cast<int32_t>(OS_ERROR_INVALID_NAME);
constexpr int32_t kExists = -static_cast<int32_t>(OS_ERROR_ALREADY_EXISTS);
constexpr int32_t kOtherDirectory = -1;
constexpr int32_t kFound = 1;
constexpr int32_t kLockEnd = CF_LOCK_FIRST + CF_LOCK_COUNT;

// The random part keeps processes that wait for the same lock from retrying in step.
uint32_t LockWaitMs() { return 10 + OsRandom(10); }

// The least the container's own tile cache may hold, whatever the page
// cache's limit: the working tiles of a few files.
constexpr int64_t kMinCachedTiles = 512;

// Shared by every container that was given no file system of its own.
TkqFileSystem& OsFiles() {
  static TkqOSFileSystem files;
  return files;
}

// Tile 0 compares without its lock bytes, which no reader reads.
bool SameTile(int32_t TileNo, const uint8_t* A, const uint8_t* B) {
  // ReadRaw returns zeros for the lock bytes whatever the other copy holds, so comparing them
  // could show a difference that means nothing.
  if (TileNo != CF_MASTER_TILE) return std::memcmp(A, B, CF_TILE_SIZE) == 0;
  return std::memcmp(A, B, CF_LOCK_FIRST) == 0 &&
         std::memcmp(A + CF_FAT_OFFSET, B + CF_FAT_OFFSET, CF_TILE_SIZE - CF_FAT_OFFSET) == 0;
}

// A name that a new or renamed entry may take: not empty and no pattern.
bool IsNewName(const std::string& Name) { return !Name.empty() && Name[0] != '*'; }

// Without this, the name part of a path such as "\a\" would be looked for behind the last
// delimiter.
std::u16string WithoutTrailingDelimiters(std::u16string Path) {
  while (!Path.empty() && IsPathDelimiter(Path.back())) Path.pop_back();
  return Path;
}

// The sizes are compared first because std::equal with three iterators reads as many elements of b
// as a has.
bool SameDirectory(const std::u16string& A, const std::u16string& B) {
  const auto a = PathComponents(A), b = PathComponents(B);
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return SameTextAscii(x, y); });
}

}  // namespace

// ---------------------------------------------------------------------------
// TkqCompoundFileThread

TkqCompoundFileThread::TkqCompoundFileThread(TkqCompoundFileImpl& CompoundFile) : FCompoundFile(&CompoundFile) {}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined here
// even when Close was never reached. The failure text is dropped.
TkqCompoundFileThread::~TkqCompoundFileThread() {
  std::u16string failure;
  TerminateAndWait(failure);
}

void TkqCompoundFileThread::Start() {
  FThread = std::thread([this] { Execute(); });
}

// The flag is set under the mutex so that the thread cannot miss it between testing it and going
// to sleep. After the join the failure fields are read without the mutex, since their writer has
// ended. A second call finds nothing to join and gives the same answer.
bool TkqCompoundFileThread::TerminateAndWait(std::u16string& Failure) {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FTerminated = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
  Failure = FFailure;
  return FFailed;
}

// wait_for returns false when the interval runs out, which is the tick that does the work, and
// true once FTerminated is set, which ends the loop.
void TkqCompoundFileThread::Execute() {
  std::unique_lock<std::mutex> lock(FMutex);
  while (!FWake.wait_for(lock, std::chrono::milliseconds(TkqCompoundFileImpl::kIdleIntervalMs),
                         [this] { return FTerminated; })) {
    // The mutex is free during the step, so TerminateAndWait can set the flag while a long flush
    // runs; the join then waits for that step to finish.
    lock.unlock();
    try {
      FCompoundFile->TryIdleLockStep();
    } catch (const std::exception& e) {
      // An exception leaving a thread function would end the process. It is kept as text for Close
      // to raise, and the thread makes no further attempts.
      FFailure = Utf8ToUtf16(e.what());
      FFailed = true;
      return;
    }
    lock.lock();
  }
}

// ---------------------------------------------------------------------------
// TkqCompoundFileImpl: life cycle and clients

TkqCompoundFileImpl::TkqCompoundFileImpl(const std::u16string& FileName, bool ReadOnly, bool Exclusive,
                                         TkqFileSystem* Files)
    : FFileName(FileName), FFiles(Files ? Files : &OsFiles()), FReadOnly(ReadOnly), FExclusive(Exclusive) {}

// The thread goes first because its step uses the handle and the file objects. Nothing is flushed
// here: staged tiles are discarded, and writing changes back is the work of Close.
TkqCompoundFileImpl::~TkqCompoundFileImpl() {
  FCompoundFileThread.reset();
  CloseHandle();
}

int32_t TkqCompoundFileImpl::FileMode() const { return CompoundFileMode(FReadOnly, FExclusive); }

// The tile budget is the page cache's limit in tiles, but at least 512, which is 4 MiB. A limit of
// 64 MiB gives 8192 tiles; one of 1 MiB would give 128 and is raised to 512.
void TkqCompoundFileImpl::Open(int32_t Client) {
  // Taken before the state lock: the page cache's lock comes first.
  FTileBudget = std::max<int64_t>(kMinCachedTiles, GetPageManager().CacheLimit() / CF_TILE_SIZE);
  {
    std::lock_guard<TkqCriticalSection> state(FStateLock);
    try {
      OpenLocked(Client);
    } catch (...) {
      CloseHandle();
      throw;
    }
  }
  // Started only after a successful opening, so the error path above never has a running thread to
  // stop.
  FCompoundFileThread = std::make_unique<TkqCompoundFileThread>(*this);
  FCompoundFileThread->Start();
  std::this_thread::yield();
}

// Reads the header under a read lock and creates the master file and the root directory from it.
// On an exception the caller closes the handle, so this method only takes back its own bracket
// count.
void TkqCompoundFileImpl::OpenLocked(int32_t Client) {
  FHandle = Files().OpenFile(FFileName, FileMode());
  if (FHandle == OS_INVALID_HANDLE) {
    const int32_t error = Files().GetLastError();
    throw EInOutError(kqFormat(u"Cannot open file %s.", {FFileName}), static_cast<uint32_t>(error));
  }
  if (!LockRead()) throw EInOutError(kqFormat(u"Cannot lock file %s.", {FFileName}), OS_ERROR_SHARING_VIOLATION);
  // The read lock is a bracket of the opening client while the header is read.
  FPhysicalLockType = pltRead;
  ++Locks(Client).Read;
  try {
    // A commit cut short by a kill or a power loss is finished first.
    RecoverJournal();
    uint8_t header[CF_HEADER_SIZE];
    int32_t got = Files().FileRead(FHandle, 0, header, CF_HEADER_SIZE);
    // A read-only opening does not write a replayed record into the file, so the header must come
    // from the replayed tile 0 when there is one; the bytes on the disk are older.
    if (auto replayed = FReplayed.find(CF_MASTER_TILE); replayed != FReplayed.end()) {
      std::memcpy(header, replayed->second.data(), CF_HEADER_SIZE);
      got = CF_HEADER_SIZE;
    }
    CheckCompoundFileHeader(header, got, FFileName);
    FDiskCounter = TkqMemory::ReadInt32(header, CF_HDR_CHANGE_COUNTER);
    // The count is checked against the length of the file before the master file is built with it.
    // The master file must be added first and the root second, because AddFileObject and
    // HasOpenFiles treat the places up to CF_ROOT_TILE as reserved.
    CheckTileCount(TkqMemory::ReadInt32(header, CF_HDR_TILE_COUNT));
    auto master = std::make_unique<TkqMasterFile>(*this, TkqMemory::ReadInt32(header, CF_HDR_TILE_COUNT));
    FMasterFile = master.get();
    FVirtualFiles.Add(std::move(master));
    // This check reads the tile count through FMasterFile, which therefore has to be set already.
    CheckStoredSize(TkqMemory::ReadInt32(header, CF_HDR_ROOT_SIZE));
    auto root = std::make_unique<TkqVirtualDirectory>(*this, nullptr, -1, CF_ROOT_TILE,
                                                      TkqMemory::ReadInt32(header, CF_HDR_ROOT_SIZE));
    FRootDir = root.get();
    FVirtualFiles.Add(std::move(root));
  } catch (...) {
    --Locks(Client).Read;
    throw;
  }
  --Locks(Client).Read;
  UnlockRead();
  FPhysicalLockType = pltNone;
}

// Flushes and syncs, releases the byte lock, stops the thread and then closes the handle. A
// bracket still held by some client keeps the byte lock alive and makes this raise with the
// container still open.
void TkqCompoundFileImpl::Close() {
  {
    std::lock_guard<TkqCriticalSection> state(FStateLock);
    SyncAtClose();
    IdleLockStep();
    if (FPhysicalLockType != pltNone) throw EkqCompoundFileError(u"Closing compound file with active lock.");
  }
  std::u16string failure;
  // The state lock is not held here while waiting for the thread. A failure that the thread stored
  // is raised before CloseHandle, which leaves the handle to the destructor.
  const bool failed = FCompoundFileThread && FCompoundFileThread->TerminateAndWait(failure);
  FCompoundFileThread.reset();
  if (failed) throw EkqCompoundFileError(failure);
  std::lock_guard<TkqCriticalSection> state(FStateLock);
  CloseHandle();
}

// What this process wrote is on the disk when the container closes, so its
// journal is no longer needed (a compaction removes it). The record is
// marked spent only under the write lock: another process may be writing
// the next one.
void TkqCompoundFileImpl::SyncAtClose() {
  if (FReadOnly || !IsOpen()) return;
  // Flushing comes before the test below, because it may itself produce the writes that need a
  // sync.
  if (FPhysicalLockType == pltWrite && !AnyBracket(0, true)) FlushAllFiles();
  if (!FUnsyncedWrites) return;
  if (FPhysicalLockType == pltWrite) {
    SyncContainer();
    return;
  }
  // The lock is tried once, without waiting. If another process has it, the sync still happens,
  // but clearing FJournalUnapplied makes TrySyncContainer leave the journal alone.
  const bool locked = FExclusive || (FPhysicalLockType == pltNone && Files().LockFile(FHandle, CF_LOCK_FIRST, kLockEnd, true) == 1);
  if (!locked) FJournalUnapplied = false;
  SyncContainer();
  if (locked) UnlockWrite();
}

// Also serves the error path of Open, so each step must cope with a container that is only partly
// open. The journal and the container are closed through the same file system that opened them.
void TkqCompoundFileImpl::CloseHandle() {
  FVirtualFiles.Clear();
  FMasterFile = nullptr;
  FRootDir = nullptr;
  FStaged.clear();
  FReplayed.clear();
  FPendingFreeHead = FPendingFreeTail = CF_NO_TILE;
  CloseJournal();
  if (FHandle != OS_INVALID_HANDLE) Files().CloseFile(FHandle);
  FHandle = OS_INVALID_HANDLE;
  FPhysicalLockType = pltNone;
}

void TkqCompoundFileImpl::CheckClosed() const {
  if (IsOpen()) throw EkqCompoundFileError(u"Must close compound file before destroying it.");
}

// Client numbers are positions in FLocks plus one, which leaves 0 free to mean no client in
// AnyBracket. A vacant place is reused first; otherwise the list grows by ten and the first new
// place is taken, so with ten places in use the next client is number 11.
int32_t TkqCompoundFileImpl::AddClient() {
  std::lock_guard<TkqCriticalSection> state(FStateLock);
  auto free = std::find_if(FLocks.begin(), FLocks.end(), [](const TkqClientLocks& l) { return !l.InUse(); });
  if (free == FLocks.end()) {
    constexpr size_t kGrowth = 10;
    FLocks.resize(FLocks.size() + kGrowth);
    free = FLocks.end() - kGrowth;
  }
  *free = TkqClientLocks{0, 0};
  return static_cast<int32_t>(free - FLocks.begin()) + 1;
}

// The checked access raises for a number outside the list; 0 turns into a huge index and raises as
// well.
TkqClientLocks& TkqCompoundFileImpl::Locks(int32_t Client) { return FLocks.at(static_cast<size_t>(Client - 1)); }

void TkqCompoundFileImpl::CheckClientIdle(int32_t Client) {
  std::lock_guard<TkqCriticalSection> state(FStateLock);
  if (Locks(Client).InBracket()) throw EkqCompoundFileError(u"Closing compound file with active lock.");
}

bool TkqCompoundFileImpl::HasOtherClients(int32_t Client) {
  std::lock_guard<TkqCriticalSection> state(FStateLock);
  for (size_t i = 0; i < FLocks.size(); ++i)
    if (static_cast<int32_t>(i) + 1 != Client && FLocks[i].InUse()) return true;
  return false;
}

// A default-constructed entry counts as not in use, unlike the {0, 0} that AddClient stores, so
// the number can be given out again.
void TkqCompoundFileImpl::FreeClient(int32_t Client) {
  std::lock_guard<TkqCriticalSection> state(FStateLock);
  Locks(Client) = TkqClientLocks{};
}

// ---------------------------------------------------------------------------
// Brackets and the process's lock

bool TkqCompoundFileImpl::AnyBracket(int32_t ExceptClient, bool WritesOnly) const {
  // ExceptClient lets a client ignore its own brackets, as when it goes from reading to writing.
  for (size_t i = 0; i < FLocks.size(); ++i) {
    if (static_cast<int32_t>(i) + 1 == ExceptClient) continue;
    if (FLocks[i].Write > 0 || (!WritesOnly && FLocks[i].Read > 0)) return true;
  }
  return false;
}

// A nested bracket only raises the count. For the first one, another client's write bracket means
// busy, and a byte lock is requested only if the process holds none; a write lock kept from
// earlier serves reading too. The change counter is checked only on a fresh lock, since no other
// process can write while this one holds it.
int32_t TkqCompoundFileImpl::TakeReadBracket(int32_t Client) {
  TkqClientLocks& me = Locks(Client);
  if (!me.InBracket()) {
    if (AnyBracket(Client, true)) return kBusy;
    if (FPhysicalLockType == pltNone) {
      if (!LockRead()) return kBusy;
      FPhysicalLockType = pltRead;
      CheckChangeCounter();
    }
  }
  ++me.Read;
  return 0;
}

// Any bracket of another client, reading or writing, refuses the first write bracket, but the
// caller's own read bracket does not. The byte lock outlives the bracket, so several write
// brackets in a row can share one lock and one step of the change counter.
int32_t TkqCompoundFileImpl::TakeWriteBracket(int32_t Client) {
  TkqClientLocks& me = Locks(Client);
  if (me.Write == 0) {
    if (FReadOnly) return kDenied;
    if (AnyBracket(Client, false)) return kBusy;
    if (FPhysicalLockType != pltWrite) {
      // A process's own read lock lies within the range a writer needs, so it is given up first.
      // If the write lock cannot be had, a client that is still reading gets its read lock back.
      const bool hadRead = FPhysicalLockType == pltRead;
      if (hadRead) UnlockRead();
      FPhysicalLockType = pltNone;
      if (!LockWrite()) {
        if (hadRead && me.Read > 0) RestoreReadLock();
        return kBusy;
      }
      FPhysicalLockType = pltWrite;
      // Another process may have written between the release of the read lock and the arrival of
      // the write lock, so the caches are verified before the counter is raised from the current
      // value.
      CheckChangeCounter();
      // Once per write period, so that the other processes drop their caches.
      FMasterFile->SetHeaderInt(CF_HDR_CHANGE_COUNTER, FMasterFile->HeaderInt(CF_HDR_CHANGE_COUNTER) + 1);
    }
  }
  ++me.Write;
  return 0;
}

// Taking the lock anew leaves a gap in which others can write, hence the check of the counter.
// Failure raises, because a read bracket would otherwise go on without a lock.
void TkqCompoundFileImpl::RestoreReadLock() {
  if (!LockRead()) throw EkqCompoundFileError(u"Could not downgrade compound file locking");
  FPhysicalLockType = pltRead;
  CheckChangeCounter();
}

// Only the count drops. The byte lock stays until IdleLockStep finds it unused, which spares short
// brackets in succession the cost of locking and of checking the counter.
void TkqCompoundFileImpl::DropReadBracket(int32_t Client) {
  TkqClientLocks& me = Locks(Client);
  if (me.Read <= 0) throw EkqCompoundFileError(u"EndRead without BeginRead called.");
  --me.Read;
}

void TkqCompoundFileImpl::DropWriteBracket(int32_t Client) {
  TkqClientLocks& me = Locks(Client);
  if (me.Write <= 0) throw EkqCompoundFileError(u"EndWrite without BeginWrite called.");
  --me.Write;
}

namespace {

// Enters a critical section for an explicit bracket and leaves it again
// unless the bracket was taken.
template <class Take>
int32_t EnterBracket(TkqCriticalSection& Section, TkqCriticalSection& State, Take TakeIt) {
  // The section is entered before the state lock and stays entered after success until EndRead or
  // EndWrite leaves it. That is why both ends of an explicit bracket belong to one thread, and why
  // other threads wait here meanwhile.
  Section.Enter();
  int32_t result;
  try {
    std::lock_guard<TkqCriticalSection> state(State);
    result = TakeIt();
  } catch (...) {
    Section.Leave();
    throw;
  }
  // A busy result took no bracket, so there will be no matching End call to leave the section.
  if (result != 0) Section.Leave();
  return result;
}

}  // namespace

int32_t TkqCompoundFileImpl::BeginRead(int32_t Client) {
  return EnterBracket(FCriticalSection, FStateLock, [&] { return TakeReadBracket(Client); });
}

int32_t TkqCompoundFileImpl::BeginWrite(int32_t Client) {
  return EnterBracket(FCriticalSection, FStateLock, [&] { return TakeWriteBracket(Client); });
}

// The count is dropped before the section is left, so the next thread to enter finds it up to
// date. If there was no bracket the exception passes before Leave.
void TkqCompoundFileImpl::EndRead(int32_t Client) {
  {
    std::lock_guard<TkqCriticalSection> state(FStateLock);
    DropReadBracket(Client);
  }
  FCriticalSection.Leave();
}

void TkqCompoundFileImpl::EndWrite(int32_t Client) {
  {
    std::lock_guard<TkqCriticalSection> state(FStateLock);
    DropWriteBracket(Client);
  }
  FCriticalSection.Leave();
}

// A bracket for the length of one operation. It holds the state lock throughout but never enters
// FCriticalSection. If taking the bracket raises, the already built FLock member releases the
// state lock.
TkqCompoundFileImpl::TBracket::TBracket(TkqCompoundFileImpl& CompoundFile, int32_t Client, bool ForWriting)
    : FCompoundFile(CompoundFile), FLock(CompoundFile.FStateLock), FClient(Client), FForWriting(ForWriting) {
  FResult = ForWriting ? CompoundFile.TakeWriteBracket(Client) : CompoundFile.TakeReadBracket(Client);
}

TkqCompoundFileImpl::TBracket::~TBracket() {
  // The bracket is dropped in the destructor's body, while FLock is still held; members are
  // destroyed only afterwards.
  if (FResult != 0) return;
  if (FForWriting)
    FCompoundFile.DropWriteBracket(FClient);
  else
    FCompoundFile.DropReadBracket(FClient);
}

// A writer needs the whole lock range, a reader one byte of it, so a single reader anywhere keeps
// writers out and a writer keeps out every reader. An exclusive opening needs no byte locks at
// all.
bool TkqCompoundFileImpl::LockWrite() {
  if (FExclusive) return true;
  for (int32_t round = 0; round < kLockRounds; ++round) {
    if (Files().LockFile(FHandle, CF_LOCK_FIRST, kLockEnd, true) == 1) return true;
    SleepMs(LockWaitMs());
  }
  return false;
}

// The search starts at the byte that worked last time, which is likely to be free again, and later
// rounds start from the first byte. The position found is kept because UnlockRead must release
// exactly that byte.
bool TkqCompoundFileImpl::LockRead() {
  if (FExclusive) return true;
  int32_t pos = FLockPosition;
  for (int32_t round = 0; round < kLockRounds; ++round) {
    for (; pos < kLockEnd; ++pos)
      if (Files().LockFile(FHandle, pos, pos + 1, false) == 1) {
        FLockPosition = pos;
        return true;
      }
    SleepMs(LockWaitMs());
    pos = CF_LOCK_FIRST;
  }
  return false;
}

void TkqCompoundFileImpl::UnlockRead() {
  if (!FExclusive) Files().UnlockFile(FHandle, FLockPosition, FLockPosition + 1, false);
}

void TkqCompoundFileImpl::UnlockWrite() {
  if (!FExclusive) Files().UnlockFile(FHandle, CF_LOCK_FIRST, kLockEnd, true);
}

// Releases a byte lock that no bracket needs any more. Changes are flushed while the write lock is
// still held, since other processes may read as soon as it is gone. The caller holds the state
// lock.
void TkqCompoundFileImpl::IdleLockStep() {
  if (!IsOpen()) return;
  if (FPhysicalLockType == pltWrite && !AnyBracket(0, true)) {
    FlushAllFiles();
    UnlockWrite();
    FPhysicalLockType = pltNone;
    // Clients may still be reading under the lock that was just released, so the process goes back
    // to a read lock.
    if (AnyBracket(0, false)) RestoreReadLock();
  } else if (FPhysicalLockType == pltRead && !AnyBracket(0, false)) {
    UnlockRead();
    FPhysicalLockType = pltNone;
  }
}

// Both locks are only tried, so the timer thread never waits for a client. An explicit bracket of
// another thread keeps the section entered, and the step is then left for the next tick.
void TkqCompoundFileImpl::TryIdleLockStep() {
  if (!FCriticalSection.TryEnter()) return;
  std::lock_guard<TkqCriticalSection> section(FCriticalSection, std::adopt_lock);
  if (!FStateLock.TryEnter()) return;
  std::lock_guard<TkqCriticalSection> state(FStateLock, std::adopt_lock);
  IdleLockStep();
}

void TkqCompoundFileImpl::FlushAllFiles() {
  // Children before their directories, files before the root, the root
  // before the master file: each flush records into its parent.
  std::vector<std::pair<int32_t, int32_t>> order;
  for (int32_t i = 0; i < FVirtualFiles.Count(); ++i)
    if (TkqVirtualFile* f = FVirtualFiles.GetItem(i)) order.emplace_back(f->Depth(), i);
  // Pairs compare by depth and then by index, so among objects of equal depth the later ones are
  // flushed first, and index 0, the master file, comes after them.
  std::sort(order.begin(), order.end(), std::greater<>());
  for (const auto& [depth, index] : order) FVirtualFiles.GetItem(index)->Flush();
  CommitMetadata();
  CheckChangeCounter();
}

// Tiles written by a commit need no sync here, because their journal record is already synced and
// can replay them. Only file data and file growth set FUnsyncedData.
bool TkqCompoundFileImpl::SyncAllFiles() {
  FlushAllFiles();
  return !FUnsyncedData || TrySyncContainer();
}

// Compares the counter on the disk with the one in memory. If they differ, the journal is finished
// first, then cached tiles are dropped, and then the header and the root's size are read anew. It
// needs a byte lock, or the file could change during these steps.
void TkqCompoundFileImpl::CheckChangeCounter() {
  uint8_t counter[4];
  if (Files().FileRead(FHandle, CF_HDR_CHANGE_COUNTER, counter, 4) != 4) RaiseInvalidFile();
  int32_t disk = TkqMemory::ReadInt32(counter, 0);
  // A record replayed in memory shows its counter while the file still
  // shows the one it was replayed onto.
  if (auto replayed = FReplayed.find(CF_MASTER_TILE); replayed != FReplayed.end() && disk == FReplayedDiskCounter)
    disk = TkqMemory::ReadInt32(replayed->second.data(), CF_HDR_CHANGE_COUNTER);
  if (disk == FMasterFile->HeaderInt(CF_HDR_CHANGE_COUNTER)) return;
  // Another process changed the file; one that died within its commit left
  // it for the journal to finish.
  RecoverJournal();
  for (int32_t i = 0; i < FVirtualFiles.Count(); ++i) {
    TkqVirtualFile* f = FVirtualFiles.GetItem(i);
    if (f && f != FMasterFile) f->DropAllSlots();
  }
  // The reload precedes the checks because TileCount and CheckStoredSize read the header from
  // memory.
  FMasterFile->ReloadHeader();
  CheckTileCount(TileCount());
  CheckStoredSize(FMasterFile->HeaderInt(CF_HDR_ROOT_SIZE));
  FRootDir->FSize = FMasterFile->HeaderInt(CF_HDR_ROOT_SIZE);
  FDiskCounter = FMasterFile->HeaderInt(CF_HDR_CHANGE_COUNTER);
}

// The stored tile count bounds every chain walk: it may not name tiles
// beyond the end of the file (whose last tile may be short).
void TkqCompoundFileImpl::CheckTileCount(int32_t Count) const {
  // The division rounds up for a short last tile: a file of 20000 bytes may hold 3 tiles, so a
  // stored count of 4 is refused.
  const int64_t size = Files().GetFileSize(FHandle);
  if (Count < 2 || size < 0 || Count > (size + CF_TILE_SIZE - 1) / CF_TILE_SIZE) RaiseInvalidFile();
}

void TkqCompoundFileImpl::CheckStoredSize(int64_t Size) {
  // No chain can hold more than all tiles together; with 5 tiles the limit is 40960 bytes.
  if (Size < 0 || Size > int64_t{TileCount()} * CF_TILE_SIZE) RaiseInvalidFile();
}

// ---------------------------------------------------------------------------
// Tiles and chains

[[noreturn]] void TkqCompoundFileImpl::RaiseInvalidFile() const {
  throw EInOutError(kqFormat(u"File %s is not a valid kelbrow Compound file.", {FFileName}));
}

int32_t TkqCompoundFileImpl::TileCount() { return FMasterFile->HeaderInt(CF_HDR_TILE_COUNT); }

// The master file's size follows from the tile count, so both change together here.
void TkqCompoundFileImpl::SetTileCount(int32_t Value) {
  FMasterFile->SetHeaderInt(CF_HDR_TILE_COUNT, Value);
  FMasterFile->FSize = MasterFileSize(Value);
}

int32_t TkqCompoundFileImpl::FreeListHead() { return FMasterFile->HeaderInt(CF_HDR_FREE_LIST); }

int32_t TkqCompoundFileImpl::FreePagesCount() {
  // Tiles freed since the last commit count: they are free once it is made.
  int32_t count = 0;
  // Every walk along the table counts its steps, because a damaged table may contain a loop; more
  // steps than tiles proves one.
  for (int32_t head : {FreeListHead(), FPendingFreeHead})
    for (int32_t t = head; t >= 0; t = FMasterFile->GetFatEntry(t))
      if (++count > TileCount()) RaiseInvalidFile();
  return count;
}

// The newest version wins: a staged tile that waits for its commit, then a tile replayed in
// memory, then the file itself. Reading the file first would bring back metadata from before the
// change.
void TkqCompoundFileImpl::ReadTile(int32_t TileNo, uint8_t* Data) {
  // Tile 0 is read before the tile count is known.
  if (TileNo != CF_MASTER_TILE && (TileNo < 0 || TileNo >= TileCount())) RaiseInvalidFile();
  if (!FStaged.empty())
    if (auto staged = FStaged.find(TileNo); staged != FStaged.end()) {
      std::memcpy(Data, staged->second.data(), CF_TILE_SIZE);
      return;
    }
  if (!FReplayed.empty())
    if (auto replayed = FReplayed.find(TileNo); replayed != FReplayed.end()) {
      std::memcpy(Data, replayed->second.data(), CF_TILE_SIZE);
      return;
    }
  if (ReadRaw(TileNo, Data) < 0) {
    const int32_t error = Files().GetLastError();
    throw EInOutError(kqFormat(u"Cannot read page %d of compound file %s: %s",
                               {TileNo, FFileName, OsErrorText(static_cast<uint32_t>(error))}),
                      static_cast<uint32_t>(error));
  }
}

// A last tile that the file holds only in part is filled up with zeros. Tile 0 is read in two
// spans around the lock bytes, since reading bytes locked by another process fails where byte
// locks are mandatory; that gap is returned as zeros.
int32_t TkqCompoundFileImpl::ReadRaw(int32_t TileNo, uint8_t* Data) {
  auto readSpan = [&](int64_t Pos, uint8_t* Buffer, int32_t Count) {
    const int32_t got = Files().FileRead(FHandle, Pos, Buffer, Count);
    if (got < 0) return false;
    std::memset(Buffer + got, 0, static_cast<size_t>(Count - got));  // past the end of the file
    return true;
  };
  const int64_t pos = int64_t{TileNo} * CF_TILE_SIZE;
  if (TileNo != CF_MASTER_TILE) return readSpan(pos, Data, CF_TILE_SIZE) ? 0 : -1;
  if (!readSpan(pos, Data, CF_LOCK_FIRST)) return -1;
  std::memset(Data + CF_LOCK_FIRST, 0, CF_FAT_OFFSET - CF_LOCK_FIRST);
  return readSpan(pos + CF_FAT_OFFSET, Data + CF_FAT_OFFSET, CF_TILE_SIZE - CF_FAT_OFFSET) ? 0 : -1;
}

void TkqCompoundFileImpl::WriteRaw(int32_t TileNo, const uint8_t* Data) {
  FUnsyncedWrites = true;
  if (Files().FileWrite(FHandle, int64_t{TileNo} * CF_TILE_SIZE, Data, CF_TILE_SIZE) != CF_TILE_SIZE)
    throw EkqCompoundFileError(kqFormat(u"Fatal compound file error: Cannot commit page %d: %s",
                                        {TileNo, OsErrorText(static_cast<uint32_t>(Files().GetLastError()))}));
}

// Metadata is only copied into FStaged, replacing an earlier version of the same tile, and waits
// there for CommitMetadata. File data goes to its place in the file at once and has to be synced
// before metadata that names it is committed.
void TkqCompoundFileImpl::WriteTile(int32_t TileNo, const uint8_t* Data, int32_t FileStart, bool Metadata) {
  if (FTileSize < CF_TILE_SIZE)
    throw EkqCompoundFileError(u"Fatal compound file error: Memory corruption on variable FTileSize detected.");
  // A header starts with the magic, so a zero first byte means the buffer is not a header.
  if (TileNo == CF_MASTER_TILE && Data[0] == 0)
    throw EkqCompoundFileError(u"Fatal compound file error: Writing corrupted header tile.");
  if (TileNo < 0 || TileNo >= TileCount()) RaiseInvalidFile();
  if (Metadata) {
    FStaged[TileNo].assign(Data, Data + CF_TILE_SIZE);
    return;
  }
  FUnsyncedWrites = FUnsyncedData = true;
  if (Files().FileWrite(FHandle, int64_t{TileNo} * CF_TILE_SIZE, Data, CF_TILE_SIZE) != CF_TILE_SIZE)
    throw EkqCompoundFileError(kqFormat(u"Fatal compound file error: Cannot commit page %d for file starting at page %d: %s",
                                        {TileNo, FileStart, OsErrorText(static_cast<uint32_t>(Files().GetLastError()))}));
}

// The table must have room for the new tiles' entries before AllocateTiles writes them. Tiles
// added to the master file need entries too, so the size is computed again after each one. They
// come from the end of the container, not from the free list.
void TkqCompoundFileImpl::GrowMasterChain(int32_t Missing) {
  TkqMasterFile& m = *FMasterFile;
  int32_t last = CF_MASTER_TILE;
  int64_t tiles = 1;
  for (int32_t next; (next = m.GetFatEntry(last)) >= 0; ++tiles) {
    if (tiles > TileCount()) RaiseInvalidFile();
    last = next;
  }
  // Room for the entries of every tile, those about to be added included.
  while (MasterFileSize(TileCount() + Missing + 1) > tiles * CF_TILE_SIZE) {
    const int32_t tile = TileCount();
    SetTileCount(tile + 1);
    m.SetFatEntry(last, tile);
    m.SetFatEntry(tile, CF_CHAIN_END);
    last = tile;
    ++tiles;
  }
}

// Appends Count tiles behind LastTile, or starts a chain and sets StartTile when LastTile is
// negative. With free list 7 -> 9, 20 tiles and no growth of the table, three tiles behind 5 give
// 5 -> 7 -> 9 -> 20, an empty free list and 21 tiles. The result is the new last tile.
int32_t TkqCompoundFileImpl::AllocateTiles(int32_t LastTile, int32_t Count, int32_t& StartTile) {
  TkqMasterFile& m = *FMasterFile;
  auto link = [&](int32_t Tile) {
    if (LastTile < 0)
      StartTile = Tile;
    else
      m.SetFatEntry(LastTile, Tile);
    LastTile = Tile;
  };
  for (; Count > 0 && FreeListHead() >= 0; --Count) {
    const int32_t head = FreeListHead();
    // Linking changes the entry of the tile before, not that of head, so the next line can still
    // read the rest of the free list from it.
    link(head);
    m.SetHeaderInt(CF_HDR_FREE_LIST, m.GetFatEntry(head));
  }
  if (Count > 0) GrowMasterChain(Count);
  for (; Count > 0; --Count) {
    const int32_t tile = TileCount();
    SetTileCount(tile + 1);
    link(tile);
  }
  // The last tile may come from the free list and still point to the next free tile; this cuts the
  // chain off there.
  if (LastTile >= 0) m.SetFatEntry(LastTile, CF_CHAIN_END);
  return LastTile;
}

// The freed tiles may still be named by the metadata on the disk until the
// next commit: they wait on a chain of their own and reach the free list
// only with that commit, so that no other file writes into them before.
void TkqCompoundFileImpl::FreeChain(int32_t First) {
  // With 7 -> 9 already waiting, freeing 3 -> 5 gives 3 -> 5 -> 7 -> 9. Staged versions of the
  // tiles are discarded, since their content no longer matters to a commit. The tail is set only
  // by the first chain freed, because later ones are put in front.
  TkqMasterFile& m = *FMasterFile;
  int32_t last = First;
  FStaged.erase(First);
  for (int32_t next, steps = 0; (next = m.GetFatEntry(last)) >= 0; last = next) {
    if (++steps > TileCount()) RaiseInvalidFile();
    FStaged.erase(next);
  }
  m.SetFatEntry(last, FPendingFreeHead);
  if (FPendingFreeTail < 0) FPendingFreeTail = last;
  FPendingFreeHead = First;
}

void TkqCompoundFileImpl::ReleasePendingFrees() {
  TkqMasterFile& m = *FMasterFile;
  // The waiting chain goes in front of the free list: 7 -> 9 before a list starting at 4 becomes 7
  // -> 9 -> 4. The tail must be linked before the header is overwritten, as the old head is read
  // from there.
  if (FPendingFreeHead >= 0) {
    m.SetFatEntry(FPendingFreeTail, FreeListHead());
    m.SetHeaderInt(CF_HDR_FREE_LIST, FPendingFreeHead);
    FPendingFreeHead = FPendingFreeTail = CF_NO_TILE;
  }
  while (TakeOffFreeList(TileCount() - 1)) SetTileCount(TileCount() - 1);
}

bool TkqCompoundFileImpl::TakeOffFreeList(int32_t Tile) {
  // The master file's first tile and the root's first tile are never given up, which also ends the
  // callers' loops that cut free tiles off the end.
  if (Tile <= CF_ROOT_TILE) return false;
  TkqMasterFile& m = *FMasterFile;
  int32_t prev = CF_CHAIN_END, t = FreeListHead();
  for (int32_t steps = 0; t >= 0 && t != Tile; t = m.GetFatEntry(t)) {
    if (++steps > TileCount()) RaiseInvalidFile();
    prev = t;
  }
  if (t != Tile) return false;
  const int32_t next = m.GetFatEntry(t);
  if (prev < 0) {
    m.SetHeaderInt(CF_HDR_FREE_LIST, next);
  } else {
    m.SetFatEntry(prev, next);
    m.SetFatEntry(t, CF_NO_TILE);
  }
  return true;
}

// Makes a chain exactly Tiles long. For 4 -> 6 -> 8, a length of 1 frees 6 -> 8 and ends the chain
// at 4, while a length of 5 finds only three tiles and appends two behind 8. A length of 0 frees
// everything and sets StartTile to CF_CHAIN_END.
void TkqCompoundFileImpl::SetChainLength(int32_t& StartTile, int64_t Tiles) {
  TkqMasterFile& m = *FMasterFile;
  int32_t last = CF_CHAIN_END;
  int64_t have = 0;
  if (StartTile >= 0 && Tiles > 0)
    for (last = StartTile, have = 1; have < Tiles; ++have) {
      const int32_t next = m.GetFatEntry(last);
      if (next < 0) break;
      last = next;
    }
  if (StartTile >= 0 && have == Tiles) {
    // The successor is read before the entry of the last kept tile is overwritten with the end
    // mark; afterwards the rest could not be found.
    const int32_t rest = Tiles == 0 ? StartTile : m.GetFatEntry(last);
    if (rest >= 0) FreeChain(rest);
    if (Tiles == 0)
      StartTile = CF_CHAIN_END;
    else
      m.SetFatEntry(last, CF_CHAIN_END);
  }
  while (TakeOffFreeList(TileCount() - 1)) SetTileCount(TileCount() - 1);
  // When there was no chain, last is negative and AllocateTiles sets StartTile itself.
  if (have < Tiles) AllocateTiles(last, static_cast<int32_t>(Tiles - have), StartTile);
  // The file itself follows at the commit: the metadata on the disk may
  // still name the tiles beyond the new end.
  m.Flush();
}

// ---------------------------------------------------------------------------
// Metadata commits and the journal

bool TkqCompoundFileImpl::TrySyncContainer() {
  // The flags are cleared only after the sync succeeded, so after a failure the next call tries
  // again.
  if (!Files().FileSync(FHandle)) return false;
  FUnsyncedWrites = FUnsyncedData = false;
  // The tiles of the last record are on the disk in place now: the record
  // is marked spent, so that nothing is replayed over later changes.
  if (FJournalUnapplied && OpenJournal(false)) {
    uint8_t spent[4];
    TkqMemory::WriteInt32(spent, 0, static_cast<int32_t>(CF_JOURNAL_SPENT));
    Files().FileWrite(FJournal, 0, spent, 4);
  }
  FJournalUnapplied = false;
  return true;
}

void TkqCompoundFileImpl::SyncContainer() {
  if (!TrySyncContainer())
    throw EInOutError(kqFormat(u"Cannot write file %s.", {FFileName}), static_cast<uint32_t>(Files().GetLastError()));
}

void TkqCompoundFileImpl::CoverTileCount(int32_t Count) {
  // Tiles allocated without being written (a file extended by its size):
  // the file reaches into the last one, zeros where nothing was written.
  const int64_t need = int64_t{Count - 1} * CF_TILE_SIZE + 1;
  int64_t size = Files().GetFileSize(FHandle);
  if (size >= need) return;
  static const std::vector<uint8_t> zeros(CF_TILE_SIZE);
  FUnsyncedWrites = FUnsyncedData = true;
  // The first piece fills the tile in which the file ends. For 4 tiles the file needs 24577 bytes;
  // from 10000 it writes 6384, then 8192, then 1.
  while (size < need) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(CF_TILE_SIZE - size % CF_TILE_SIZE, need - size));
    if (Files().FileWrite(FHandle, size, zeros.data(), n) != n)
      throw EInOutError(kqFormat(u"Cannot write file %s.", {FFileName}), static_cast<uint32_t>(Files().GetLastError()));
    size += n;
  }
}

// Cuts off tiles that no longer belong to the container. CommitMetadata calls it last, when the
// smaller tile count has already been written.
void TkqCompoundFileImpl::TrimToTileCount(int32_t Count) {
  const int64_t end = int64_t{Count} * CF_TILE_SIZE;
  if (Files().GetFileSize(FHandle) <= end) return;
  FUnsyncedWrites = true;
  Files().SetFileSize(FHandle, end);
}

// The order carries the guarantee: data is synced, then the record is written and synced, and only
// then are the metadata tiles overwritten in place. An interruption before the record is complete
// leaves the old metadata untouched; one after it leaves a record that RecoverJournal can replay.
// With nothing staged there is nothing to commit.
void TkqCompoundFileImpl::CommitMetadata() {
  ReleasePendingFrees();
  FMasterFile->Flush();
  if (FStaged.empty()) return;
  CoverTileCount(TileCount());
  // The data tiles that the new metadata names, and the tiles the previous
  // commit wrote in place, are on the disk before the record replaces the
  // previous one.
  if (FUnsyncedWrites) SyncContainer();
  TkqJournalRecord record;
  record.OldCounter = FDiskCounter;
  record.NewCounter = FMasterFile->HeaderInt(CF_HDR_CHANGE_COUNTER);
  record.TileCount = TileCount();
  for (const auto& [tile, data] : FStaged) {
    record.TileNos.push_back(tile);
    record.Tiles.push_back(data);
  }
  WriteJournal(record);
  // Tile 0 first: another process that finds its change counter changed
  // checks the journal before it trusts the rest.
  for (size_t i = 0; i < record.TileNos.size(); ++i) WriteRaw(record.TileNos[i], record.Tiles[i].data());
  // The next record must name this counter as its old one, or a recovery would not recognise the
  // state of the file.
  FDiskCounter = record.NewCounter;
  FJournalUnapplied = true;
  FStaged.clear();
  TrimToTileCount(record.TileCount);
}

// Replays the journal's record if it belongs to the present state of the file. A writable
// container gets the differing tiles written in place; a read-only one keeps them in FReplayed,
// where ReadTile finds them. True only when tiles were written to the file.
bool TkqCompoundFileImpl::RecoverJournal() {
  TkqJournalRecord record;
  // A read-only opening replays in memory only, and afresh each time the
  // container changed: the record may be another one by then.
  FReplayed.clear();
  const bool read = ReadJournal(record);
  if (FReadOnly) CloseJournal();
  if (!read) return false;
  uint8_t counter[4];
  if (Files().FileRead(FHandle, CF_HDR_CHANGE_COUNTER, counter, 4) != 4) return false;
  // A record of another container (one that was replaced) is never replayed.
  const int32_t disk = TkqMemory::ReadInt32(counter, 0);
  // For a commit from 41 to 42, the disk shows 41 if tile 0 was not yet written and 42 if it was
  // but later tiles may be missing. Any other number belongs to a state that this record does not
  // continue.
  if (disk != record.OldCounter && disk != record.NewCounter) return false;
  // A commit made its file long enough before it wrote its record.
  const int64_t size = Files().GetFileSize(FHandle);
  if (size < int64_t{record.TileCount - 1} * CF_TILE_SIZE + 1) return false;
  bool written = false;
  // Set even if every tile turns out to match, so that the next sync marks the record spent in
  // that case too.
  if (!FReadOnly) FJournalUnapplied = true;
  std::vector<uint8_t> tile(CF_TILE_SIZE);
  for (size_t i = 0; i < record.TileNos.size(); ++i) {
    const int32_t no = record.TileNos[i];
    // Tiles that already arrived are skipped, so replaying a record a second time writes nothing.
    if (ReadRaw(no, tile.data()) == 0 && SameTile(no, tile.data(), record.Tiles[i].data())) continue;
    if (FReadOnly) {
      FReplayed[no] = record.Tiles[i];
      continue;
    }
    WriteRaw(no, record.Tiles[i].data());
    written = true;
  }
  if (FReadOnly) {
    // CheckChangeCounter compares with this value to see that the file has not moved on since the
    // replay.
    FReplayedDiskCounter = disk;
    return false;
  }
  TrimToTileCount(record.TileCount);
  if (written || size != Files().GetFileSize(FHandle)) SyncContainer();
  return written;
}

// An open journal is kept for the next use. A missing one is an ordinary case when reading and
// gives false; only WriteJournal asks for it to be created.
bool TkqCompoundFileImpl::OpenJournal(bool Create) {
  if (FJournal != OS_INVALID_HANDLE) return true;
  const std::u16string name = CvxContainerJournalName(FFileName);
  FJournal = Files().OpenFile(name, CompoundFileMode(FReadOnly, false));
  if (FJournal == OS_INVALID_HANDLE && Create) FJournal = Files().CreateFile(name);
  return FJournal != OS_INVALID_HANDLE;
}

void TkqCompoundFileImpl::CloseJournal() {
  if (FJournal != OS_INVALID_HANDLE) Files().CloseFile(FJournal);
  FJournal = OS_INVALID_HANDLE;
}

bool TkqCompoundFileImpl::ReadJournal(TkqJournalRecord& Record) {
  if (!OpenJournal(false)) return false;
  const int64_t size = Files().GetFileSize(FJournal);
  uint8_t header[CF_JOURNAL_HEADER_SIZE];
  if (size < CF_JOURNAL_HEADER_SIZE ||
      Files().FileRead(FJournal, 0, header, CF_JOURNAL_HEADER_SIZE) != CF_JOURNAL_HEADER_SIZE)
    return false;
  const int64_t tiles = JournalRecordTiles(header);
  // The size claimed by the header is compared with the real file size before memory is allocated,
  // so a damaged count cannot request more than the journal holds.
  if (tiles < 0 || JournalRecordSize(tiles) > size) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(JournalRecordSize(tiles)));
  for (int64_t pos = 0; pos < static_cast<int64_t>(bytes.size());) {
    // Pieces of at most 1 MiB keep each count within int32_t, however large the record is.
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(1 << 20, static_cast<int64_t>(bytes.size()) - pos));
    if (Files().FileRead(FJournal, pos, bytes.data() + pos, n) != n) return false;
    pos += n;
  }
  return DecodeJournalRecord(bytes.data(), static_cast<int64_t>(bytes.size()), Record);
}

// The record overwrites the previous one from the start of the file, which is why CommitMetadata
// syncs the container before calling this.
void TkqCompoundFileImpl::WriteJournal(const TkqJournalRecord& Record) {
  const std::vector<uint8_t> bytes = EncodeJournalRecord(Record);
  auto fail = [&] {
    throw EInOutError(kqFormat(u"Cannot write file %s.", {CvxContainerJournalName(FFileName)}),
                      static_cast<uint32_t>(Files().GetLastError()));
  };
  if (!OpenJournal(true)) fail();
  for (int64_t pos = 0; pos < static_cast<int64_t>(bytes.size());) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(1 << 20, static_cast<int64_t>(bytes.size()) - pos));
    if (Files().FileWrite(FJournal, pos, bytes.data() + pos, n) != n) fail();
    pos += n;
  }
  // The caller overwrites metadata in place right after this, so the record has to be on the disk
  // by now.
  if (!Files().FileSync(FJournal)) fail();
}

// ---------------------------------------------------------------------------
// File objects, paths and entries

void TkqCompoundFileImpl::AddFileObject(std::unique_ptr<TkqVirtualFile> File) {
  // Places of dropped objects are used again, so the list does not grow with every file opened.
  // The search begins behind the master file and the root.
  for (int32_t i = CF_ROOT_TILE + 1; i < FVirtualFiles.Count(); ++i)
    if (!FVirtualFiles.GetItem(i)) {
      FVirtualFiles.SetItem(i, std::move(File));
      return;
    }
  FVirtualFiles.Add(std::move(File));
}

void TkqCompoundFileImpl::DropFileObject(TkqVirtualFile& File) {
  // Objects below a directory go with it: they point at it.
  for (int32_t i = 0; i < FVirtualFiles.Count(); ++i) {
    TkqVirtualFile* f = FVirtualFiles.GetItem(i);
    if (f && f->FDirectory == &File) DropFileObject(*f);
  }
  // The place is emptied, not removed: the loops here and in the recursion rely on indexes that
  // stay put.
  FVirtualFiles.SetItem(FVirtualFiles.IndexOf(&File), nullptr);
}

// An entry is identified by its directory object and its index there. Finding the existing object
// makes all users of a file share one size, one cache and one reference count.
TkqVirtualFile* TkqCompoundFileImpl::FileObjectOf(TkqVirtualDirectory& Dir, int32_t Index) {
  for (int32_t i = 0; i < FVirtualFiles.Count(); ++i) {
    TkqVirtualFile* f = FVirtualFiles.GetItem(i);
    if (f && f->FDirectory == &Dir && f->FDirIndex == Index) return f;
  }
  return nullptr;
}

// Returns the entry's only object, creating it on first use with a reference count that the caller
// raises if it hands the file out.
TkqVirtualFile& TkqCompoundFileImpl::EntryFile(TkqVirtualDirectory& Dir, int32_t Index) {
  if (TkqVirtualFile* f = FileObjectOf(Dir, Index)) return *f;
  TkqDirEntry e;
  Dir.ReadEntry(Index, e);
  std::unique_ptr<TkqVirtualFile> file;
  if (e.IsDirectory()) {
    CheckStoredSize(e.Size);
    // A directory's content is trusted as entries, so its chain is checked for overlaps before an
    // object is made; ordinary files are not checked this way.
    CheckDirectoryTiles(e.FirstTile, e.Size);
    file = std::make_unique<TkqVirtualDirectory>(*this, &Dir, Index, e.FirstTile, e.Size);
  } else
    file = std::make_unique<TkqVirtualFile>(*this, &Dir, Index, e.FirstTile, e.Size);
  TkqVirtualFile& result = *file;
  AddFileObject(std::move(file));
  return result;
}

// Raises when the directory's tiles overlap the master file, a directory already loaded or
// themselves. This also stops a directory that contains itself. Size decides how many tiles count
// as used, so a chain may be longer than what is marked.
void TkqCompoundFileImpl::CheckDirectoryTiles(int32_t StartTile, int64_t Size) {
  if (StartTile < 0) return;
  const int32_t count = TileCount();
  std::vector<bool> used(static_cast<size_t>(count));
  // Marks up to Tiles tiles of a chain; false when one was marked before.
  auto mark = [&](int32_t Tile, int64_t Tiles) {
    for (int64_t i = 0; i < Tiles && Tile >= 0; ++i) {
      if (Tile >= count) RaiseInvalidFile();
      if (used[static_cast<size_t>(Tile)]) return false;
      used[static_cast<size_t>(Tile)] = true;
      if (i + 1 < Tiles) Tile = FMasterFile->GetFatEntry(Tile);
    }
    return true;
  };
  // Rounds up, with at least one tile: 0 and 8192 bytes give 1, 8193 bytes give 2.
  auto tilesOf = [](int64_t Bytes) { return std::max<int64_t>(1, (Bytes + CF_TILE_SIZE - 1) / CF_TILE_SIZE); };
  if (!mark(CF_MASTER_TILE, tilesOf(FMasterFile->Size()))) RaiseInvalidFile();
  for (int32_t i = 0; i < FVirtualFiles.Count(); ++i) {
    TkqVirtualFile* f = FVirtualFiles.GetItem(i);
    if (f && f->IsDirectory() && f->StartPageNo() >= 0 && !mark(f->StartPageNo(), tilesOf(f->Size())))
      RaiseInvalidFile();
  }
  if (!mark(StartTile, tilesOf(Size))) RaiseInvalidFile();
}

// Takes a cache slot from another file, searching from the end of the list. Directories and the
// file in Except are passed over, and only a clean slot is taken, so nothing has to be written.
// Null when no file can give one.
std::unique_ptr<TkqTileSlot> TkqCompoundFileImpl::ReclaimCleanSlot(const TkqVirtualFile& Except) {
  for (int32_t i = FVirtualFiles.Count() - 1; i > CF_ROOT_TILE; --i) {
    TkqVirtualFile* f = FVirtualFiles.GetItem(i);
    if (f && f != &Except && !f->IsDirectory())
      if (auto slot = f->GiveUpCleanSlot()) return slot;
  }
  return nullptr;
}

// Walks from the root one component at a time and loads each directory on the way; a path without
// components is the root itself. Null when a component is missing or is a file.
TkqVirtualDirectory* TkqCompoundFileImpl::FindDirectory(const std::u16string& DirPath) {
  if (DirPath.find(u':') != std::u16string::npos)
    throw EInOutError(kqFormat(u"\"%s\" is an invalid directory name", {DirPath}));
  TkqVirtualDirectory* dir = FRootDir;
  for (const std::u16string& part : PathComponents(DirPath)) {
    const int32_t i = dir->FindEntry(StoredName(part));
    if (i < 0) return nullptr;
    TkqDirEntry e;
    dir->ReadEntry(i, e);
    if (!e.IsDirectory()) return nullptr;
    dir = static_cast<TkqVirtualDirectory*>(&EntryFile(*dir, i));
  }
  return dir;
}

// Returns the entry's index, or a negative code. Dir is null only when the directory was not
// found; Entry is filled only on success.
int32_t TkqCompoundFileImpl::FindFileEntry(const std::u16string& Path, TkqVirtualDirectory*& Dir, TkqDirEntry& Entry) {
  Dir = FindDirectory(PathDirPart(Path));
  if (!Dir) return kNoDirectory;
  const std::string name = StoredName(PathNamePart(Path));
  const int32_t i = name.empty() ? -1 : Dir->FindEntry(name);
  if (i < 0) return kNotFound;
  Dir->ReadEntry(i, Entry);
  return i;
}

TkqVirtualFile* TkqCompoundFileImpl::FindFile(const std::u16string& FilePath) {
  TkqVirtualDirectory* dir;
  TkqDirEntry e;
  const int32_t i = FindFileEntry(FilePath, dir, e);
  return i < 0 ? nullptr : &EntryFile(*dir, i);
}

// An existing file is emptied and used again, but only while nobody has it open, since other users
// would lose their data under their hands. Success raises the reference count, which CloseFile
// lowers.
int32_t TkqCompoundFileImpl::CreateFile(const std::u16string& FilePath, TkqVirtualFile*& File) {
  TkqVirtualDirectory* dir = FindDirectory(PathDirPart(FilePath));
  if (!dir) return kNoDirectory;
  const std::string name = StoredName(PathNamePart(FilePath));
  if (!IsNewName(name)) return kBadName;
  int32_t i = dir->FindEntry(name);
  TkqVirtualFile* file;
  if (i >= 0) {
    TkqDirEntry e;
    dir->ReadEntry(i, e);
    if (e.IsDirectory()) return kDenied;
    file = &EntryFile(*dir, i);
    if (file->FRefCount > 0) return kBusy;
    file->SetSize(0);
  } else {
    i = dir->AddEntry(name, 0, CF_CHAIN_END);
    file = &EntryFile(*dir, i);
  }
  ++file->FRefCount;
  File = file;
  return 0;
}

int32_t TkqCompoundFileImpl::OpenFile(const std::u16string& FilePath, TkqVirtualFile*& File) {
  TkqVirtualDirectory* dir;
  TkqDirEntry e;
  const int32_t i = FindFileEntry(FilePath, dir, e);
  if (i < 0 || e.IsDirectory()) return kNotFound;
  File = &EntryFile(*dir, i);
  ++File->FRefCount;
  return 0;
}

// Only the last user drops the object. The idle step comes first because it may flush everything
// and release the lock, after which this file has nothing left to write.
void TkqCompoundFileImpl::CloseFile(TkqVirtualFile& File) {
  std::lock_guard<TkqCriticalSection> state(FStateLock);
  if (--File.FRefCount > 0) return;
  IdleLockStep();
  // A write bracket still holds the container: the file's tiles go out now,
  // before its object and with it its cache are dropped.
  if (FPhysicalLockType == pltWrite && File.HasUnwrittenTiles()) File.Flush();
  DropFileObject(File);
}

int32_t TkqCompoundFileImpl::CreateDir(const std::u16string& DirPath) {
  const std::u16string path = WithoutTrailingDelimiters(DirPath);
  if (PathComponents(path).empty()) return -kExists;
  TkqVirtualDirectory* dir = FindDirectory(PathDirPart(path));
  if (!dir) return -kNoDirectory;
  const std::string name = StoredName(PathNamePart(path));
  if (!IsNewName(name)) return -kBadName;
  if (dir->FindEntry(name) >= 0) return -kExists;
  dir->AddEntry(name, CF_ATTR_DIRECTORY, CF_CHAIN_END);
  return 0;
}

// Only an empty directory is removed, so no entry or open file can be left below it.
int32_t TkqCompoundFileImpl::RemoveDir(const std::u16string& DirPath) {
  const std::u16string path = WithoutTrailingDelimiters(DirPath);
  if (PathComponents(path).empty()) return kNotFound;
  TkqVirtualDirectory* parent;
  TkqDirEntry e;
  const int32_t i = FindFileEntry(path, parent, e);
  if (i < 0 || !e.IsDirectory()) return kNotFound;
  auto& dir = static_cast<TkqVirtualDirectory&>(EntryFile(*parent, i));
  if (!dir.IsEmpty()) return kNotFound;
  int32_t start = dir.StartPageNo();
  // The object goes before its tiles are freed, so that no later flush can write its cached tiles
  // into a chain that has been given up. The start tile was copied out beforehand.
  DropFileObject(dir);
  SetChainLength(start, 0);
  parent->DeleteEntry(e.Name);
  return 0;
}

int32_t TkqCompoundFileImpl::DeleteFile(const std::u16string& FilePath) {
  TkqVirtualDirectory* dir;
  TkqDirEntry e;
  const int32_t i = FindFileEntry(FilePath, dir, e);
  if (i < 0) return kNotFound;
  if (e.IsDirectory()) return kDenied;
  int32_t start = e.FirstTile;
  if (TkqVirtualFile* f = FileObjectOf(*dir, i)) {
    if (f->FRefCount > 0) return kBusy;
    // The object may know a newer first tile than the entry, which learns of it only at a flush.
    start = f->StartPageNo();
    DropFileObject(*f);
  }
  SetChainLength(start, 0);
  dir->DeleteEntry(e.Name);
  return 0;
}

// Changes only the name in the entry; tiles and size stay as they are. Files in use are refused.
int32_t TkqCompoundFileImpl::RenameFile(const std::u16string& OldName, const std::u16string& NewName) {
  if (!SameDirectory(PathDirPart(OldName), PathDirPart(NewName))) return kOtherDirectory;
  TkqVirtualDirectory* dir;
  TkqDirEntry e;
  const int32_t i = FindFileEntry(OldName, dir, e);
  if (i < 0) return kNotFound;
  if (TkqVirtualFile* f = FileObjectOf(*dir, i); f && f->FRefCount > 0) return kBusy;
  const std::string name = StoredName(PathNamePart(NewName));
  if (!IsNewName(name)) return kBadName;
  // A second entry of one name could never be reached again.
  const int32_t other = dir->FindEntry(name);
  // Finding the same entry is allowed, so a name can be changed in letter case alone.
  if (other >= 0 && other != i) return kExists;
  dir->RenameEntry(i, name);
  return 0;
}

int32_t TkqCompoundFileImpl::FindFirstFile(const std::u16string& Path, int32_t Attr, TkqFindFileRec& Rec) {
  Rec.VirtDir = nullptr;
  Rec.DirIndex = -1;
  // The root has no entry in any directory, so its record is made up here. VirtDir stays null,
  // which makes FindNextFile end the search.
  if (PathComponents(Path).empty()) {
    if (!(Attr & OS_FA_DIRECTORY)) return 0;
    Rec.Time = 0;
    Rec.Size = FRootDir->Size();
    Rec.Attr = OS_FA_DIRECTORY;
    Rec.Name = std::u16string(1, FDelimiter);
    return kFound;
  }
  TkqVirtualDirectory* dir = FindDirectory(PathDirPart(Path));
  if (!dir) return kNoDirectory;
  // Cut to leave room for the terminating zero, which FindFromRec needs to turn the array back
  // into a string.
  const std::u16string pattern = PathNamePart(Path).substr(0, std::size(Rec.PathPattern) - 1);
  std::fill(std::begin(Rec.PathPattern), std::end(Rec.PathPattern), u'\0');
  std::copy(pattern.begin(), pattern.end(), Rec.PathPattern);
  Rec.VirtDir = dir;
  return FindFromRec(Rec, 0);
}

int32_t TkqCompoundFileImpl::FindNextFile(TkqFindFileRec& Rec) {
  // The directory may have been removed since the search began.
  if (!Rec.VirtDir || FVirtualFiles.IndexOf(Rec.VirtDir) < 0) return 0;
  return FindFromRec(Rec, Rec.DirIndex + 1);
}

// Continues from Index and stores the position of the match, so the record alone carries the state
// of the search between calls.
int32_t TkqCompoundFileImpl::FindFromRec(TkqFindFileRec& Rec, int32_t Index) {
  const std::string pattern = StoredName(std::u16string(Rec.PathPattern));
  const int32_t i = Rec.VirtDir->FindEntry(pattern, Index);
  if (i < 0) return 0;
  TkqDirEntry e;
  Rec.VirtDir->ReadEntry(i, e);
  // A file in use knows a size that its entry gets only at the next flush.
  TkqVirtualFile* open = FileObjectOf(*Rec.VirtDir, i);
  Rec.Time = DateTimeToPackedFileTime(e.ChangeTime);
  Rec.Size = open ? open->Size() : e.Size;
  Rec.Attr = e.IsDirectory() ? OS_FA_DIRECTORY : 0;
  Rec.Name = NameFromStored(e.Name);
  Rec.DirIndex = i;
  return kFound;
}

// The master file and the root are skipped; they are objects of the container and no client's open
// file.
bool TkqCompoundFileImpl::HasOpenFiles() {
  for (int32_t i = CF_ROOT_TILE + 1; i < FVirtualFiles.Count(); ++i)
    if (TkqVirtualFile* f = FVirtualFiles.GetItem(i); f && f->FRefCount > 0) return true;
  return false;
}

// Copies tile by tile along the chain into a file of the operating system, whatever file system
// the container itself uses. The caller's bracket must last for the whole copy, since the chain is
// followed as it goes.
void TkqCompoundFileImpl::ExportFile(TkqVirtualFile& File, const std::u16string& Target) {
  // The tiles are read from the file: this process's changes go there first.
  if (FPhysicalLockType == pltWrite) FlushAllFiles();
  TkqOSFileSystem os;
  const int32_t handle = os.CreateFile(Target);
  if (handle < 0) throw EInOutError(kqFormat(u"Cannot create file %s.", {Target}), OsGetLastError());
  std::vector<uint8_t> tile(CF_TILE_SIZE);
  try {
    const int64_t size = File.Size();
    int32_t tileNo = File.StartPageNo();
    // The last piece is cut to the size: 10000 bytes are written as 8192 and 1808. An empty file
    // never enters the loop, so its missing first tile is not read.
    for (int64_t pos = 0; pos < size; pos += CF_TILE_SIZE) {
      // Each step goes one tile on from the previous one, so the chain is not walked again from
      // its start for every tile.
      if (pos > 0) tileNo = FMasterFile->CalcTileNo(tileNo, 1);
      ReadTile(tileNo, tile.data());
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(CF_TILE_SIZE, size - pos));
      if (os.FileWrite(handle, pos, tile.data(), n) != n)
        throw EInOutError(kqFormat(u"Cannot write file %s.", {Target}), OsGetLastError());
    }
  } catch (...) {
    os.CloseFile(handle);
    throw;
  }
  os.CloseFile(handle);
}
