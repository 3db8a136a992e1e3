#include "CvxLocks.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_map>

#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/foundation/kqUtils.h"
#include "engine/storage/CvxFileNames.h"
#include "kqCrypt.h"
#include "kqFileSystem.h"
#include "platform/rtl/OsError.h"
#include "platform/os/OsRandom.h"
#include "platform/text/CodePage.h"

int32_t LockRetryDelay = 5;
int32_t LockRetryCount = 20000 / LockRetryDelay;
int32_t LockMutexTimeout = 60000;

void WaitRandomly() {
  SleepMs(OsRandom(static_cast<uint32_t>(LockRetryDelay)) + static_cast<uint32_t>(LockRetryDelay / 2));
}

void TCvxWaitPause::Pause() {
  std::this_thread::sleep_for(std::chrono::microseconds(FNext / 2 + OsRandom(static_cast<uint32_t>(FNext))));
  FNext = std::min(FNext * 2, FLongest);
}

namespace {

// The lock file and the record-move file are shared freely between sessions.
constexpr uint32_t kSharedReadWrite = OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE;
constexpr int64_t kMutexStart = 0;
constexpr int64_t kMutexLength = 4;
constexpr int32_t kVitalSignOffset = 55;
constexpr int32_t kRecordMoveSize = 8;
// Held record moves are written once they take this many bytes.
constexpr size_t kHeldMovesLimit = 1 << 20;
// The session holding the write lock keeps this byte locked, so that a
// waiter for its end blocks on it in the kernel and wakes as it lets go.
// It lies past the bytes of every slot there can be, which the layout and
// the probe for live sessions use, so what peers read, write and probe is
// unchanged; a session of an older build neither holds it nor waits on it.
constexpr int64_t kWakeByte = 0x200000;

constexpr int64_t SlotPos(int32_t Index) {
  return CVX_TABLE_LOCK_DATA_SIZE + static_cast<int64_t>(CVX_SESSION_LOCK_DATA_SIZE) * Index;
}

static_assert(SlotPos(INT16_MAX + 1) <= kWakeByte);

std::u16string DirectoryOf(const std::u16string& Path) {
  std::u16string dir, base, ext;
  SplitFileName(Path, dir, base, ext);
  return dir;
}

// Lock counters recounted from the live slots.
struct TLockCounts {
  int16_t Read = 0, Upgrade = 0, Write = 0, Waiting = 0, WriteWaiting = 0, Sessions = 0;
};

[[noreturn]] void RaiseInconsistentLocks(const char16_t* Text) { throw ECvxEngine(109, TkqFormatArgs{Text}); }

void CountSlot(const TCvxSessionLockData& Slot, TLockCounts& Counts) {
  ++Counts.Sessions;
  if (Slot.DesiredLock != tltNone) {
    ++Counts.Waiting;
    if (Slot.DesiredLock == tltWrite) ++Counts.WriteWaiting;
  }
  switch (Slot.TableLock) {
    case tltRead:
      if (Counts.Write > 0) RaiseInconsistentLocks(u"net file contains read and write locks");
      ++Counts.Read;
      break;
    case tltUpgrade:
      if (Counts.Upgrade > 0 || Counts.Write > 0) RaiseInconsistentLocks(u"net file contains upgrade and write locks");
      ++Counts.Upgrade;
      break;
    case tltWrite:
      if (Counts.Read > 0 || Counts.Upgrade > 0 || Counts.Write > 0)
        RaiseInconsistentLocks(u"net file contains read and write locks");
      ++Counts.Write;
      break;
    default: break;
  }
}

// Stores the recount; true when anything changed.
bool StoreCounts(const TLockCounts& C, TCvxTableLockData& H) {
  if (C.Read == H.ReadLocks && C.Upgrade == H.UpgradeLocks && C.Write == H.WriteLocks &&
      C.Waiting == H.LockWaiters && C.WriteWaiting == H.WriteWaiters && C.Sessions == H.SessionCount)
    return false;
  H.ReadLocks = C.Read;
  H.UpgradeLocks = C.Upgrade;
  H.WriteLocks = C.Write;
  H.LockWaiters = C.Waiting;
  H.WriteWaiters = C.WriteWaiting;
  H.SessionCount = C.Sessions;
  return true;
}

int32_t UsageLockCode(TCvxTableLockType Lock) {
  switch (Lock) {
    case tltRead: return 1;
    case tltUpgrade: return 2;
    case tltWrite: return -1;
    default: return 0;
  }
}

void EncodeUsageEntry(const TCvxSessionLockData& Slot, uint8_t* P) {
  std::fill(P, P + CVX_USAGE_USER_ENTRY_SIZE, uint8_t{0});
  TkqMemory::WriteBPAnsiString(P, 0, Slot.Name, -1);
  TkqMemory::WriteInt32(P, 256, static_cast<int32_t>(Slot.Id));
  TkqMemory::WriteUInt8(P, 260, Slot.Id != 0 ? 1 : 0);
  TkqMemory::WriteInt32(P, 264, UsageLockCode(Slot.TableLock));
  TkqMemory::WriteInt32(P, 272, Slot.EditRecNo);
}

}  // namespace

// ---------------------------------------------------------------------------
// File records

TCvxTableLockData TCvxTableLockData::Fresh() {
  TCvxTableLockData data;
  data.Tag = CVX_LOCK_FILE_TAG;
  data.Version = CVX_LOCK_FILE_VERSION;
  return data;
}

void TCvxTableLockData::Decode(const uint8_t* P) {
  Tag = static_cast<uint32_t>(TkqMemory::ReadInt32(P, 0));
  Version = TkqMemory::ReadInt16(P, 4);
  ChangeCount = TkqMemory::ReadInt64(P, 6);
  IndexCount = TkqMemory::ReadInt16(P, 14);
  ReadLocks = TkqMemory::ReadInt16(P, 16);
  UpgradeLocks = TkqMemory::ReadInt16(P, 18);
  WriteLocks = TkqMemory::ReadInt16(P, 20);
  LockWaiters = TkqMemory::ReadInt16(P, 22);
  WriteWaiters = TkqMemory::ReadInt16(P, 24);
  ItemCount = TkqMemory::ReadInt16(P, 26);
  SessionCount = TkqMemory::ReadInt16(P, 28);
}

void TCvxTableLockData::Encode(uint8_t* P) const {
  TkqMemory::WriteInt32(P, 0, static_cast<int32_t>(Tag));
  TkqMemory::WriteInt16(P, 4, Version);
  TkqMemory::WriteInt64(P, 6, ChangeCount);
  TkqMemory::WriteInt16(P, 14, IndexCount);
  TkqMemory::WriteInt16(P, 16, ReadLocks);
  TkqMemory::WriteInt16(P, 18, UpgradeLocks);
  TkqMemory::WriteInt16(P, 20, WriteLocks);
  TkqMemory::WriteInt16(P, 22, LockWaiters);
  TkqMemory::WriteInt16(P, 24, WriteWaiters);
  TkqMemory::WriteInt16(P, 26, ItemCount);
  TkqMemory::WriteInt16(P, 28, SessionCount);
}

void TCvxSessionLockData::Decode(const uint8_t* P) {
  Id = TkqMemory::ReadInt64(P, 0);
  // A damaged length byte must not reach past the name's 40 characters.
  const uint8_t length = std::min<uint8_t>(TkqMemory::ReadUInt8(P, 8), CVX_SESSION_NAME_LENGTH);
  Name.assign(reinterpret_cast<const char*>(P) + 9, length);
  TableLock = static_cast<TCvxTableLockType>(TkqMemory::ReadUInt8(P, 49));
  DesiredLock = static_cast<TCvxTableLockType>(TkqMemory::ReadUInt8(P, 50));
  EditRecNo = TkqMemory::ReadInt32(P, 51);
}

void TCvxSessionLockData::Encode(uint8_t* P) const {
  std::fill(P, P + CVX_SESSION_LOCK_DATA_SIZE, uint8_t{0});
  TkqMemory::WriteInt64(P, 0, Id);
  TkqMemory::WriteBPAnsiString(P, 8, Name, CVX_SESSION_NAME_LENGTH);
  TkqMemory::WriteUInt8(P, 49, TableLock);
  TkqMemory::WriteUInt8(P, 50, DesiredLock);
  TkqMemory::WriteInt32(P, 51, EditRecNo);
  TkqMemory::WriteUInt8(P, 55, VitalSign);
}

// ---------------------------------------------------------------------------
// TCvxLockFile

// Holds the lock-file mutex for one scope, also when the scope raises.
class TCvxLockFile::TMutexScope {
 public:
  explicit TMutexScope(TCvxLockFile& Owner) : FOwner(Owner) { FOwner.EnterMutex(); }
  ~TMutexScope() { FOwner.LeaveMutex(); }
  TMutexScope(const TMutexScope&) = delete;
  TMutexScope& operator=(const TMutexScope&) = delete;

 private:
  TCvxLockFile& FOwner;
};

TCvxLockFile::TCvxLockFile(TkqFileSystem& FileSystem) : FFileSystem(&FileSystem), FMovFile(FileSystem) {}

TCvxLockFile::~TCvxLockFile() {
  try {
    LogOut();
  } catch (const std::exception&) {
    // The slot is freed before anything can fail; the files are closed.
  }
}

void TCvxLockFile::EnterMutex() {
  assert(FNetFile);
  if (FEntered == 0) {
    // The holder keeps the range for microseconds: the pause starts short and
    // doubles, so a waiter oversleeps the holder by about its own hold time
    // at most, never by more than the retry delay of the other locks.
    TCvxWaitPause Pause(10, std::max<int64_t>(LockRetryDelay, 1) * 1000);
    const auto GiveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(LockMutexTimeout);
    for (;;) {
      bool Held = false;
      try {
        Held = FNetFile->LockRange(kMutexStart, kMutexLength, true);
      } catch (const std::exception&) {
        throw ECvxEngine(109, TkqFormatArgs{FNetFileName});
      }
      if (Held) break;
      if (std::chrono::steady_clock::now() >= GiveUp) throw ECvxEngine(109, TkqFormatArgs{FNetFileName});
      Pause.Pause();
    }
    try {
      ReadHeader();
      if (FSessionDataPos >= 0) FSessionLockData = ReadSlot(FSessionDataPos);
    } catch (...) {
      FNetFile->UnlockRange(kMutexStart, kMutexLength, true);
      throw;
    }
  }
  ++FEntered;
}

void TCvxLockFile::LeaveMutex() {
  if (FEntered == 0) return;  // an EnterMutex that failed
  if (--FEntered > 0) return;
  // The header without this write lock is written: a waiter woken now reads it.
  if (FHoldsWake && FSessionLockData.TableLock != tltWrite) DropWakeByte();
  FNetFile->UnlockRange(kMutexStart, kMutexLength, true);
}

// Taken before the header that counts the write lock is written, so that a
// waiter that reads that header finds the byte held. A waiter's own probe
// holds it for a moment as it wakes: a few short tries wait that out, and a
// byte that stays taken leaves the waiters to their pauses.
void TCvxLockFile::TakeWakeByte() {
  if (!FWakes || FHoldsWake) return;
  for (int32_t Try = 0; Try < 8; ++Try) {
    try {
      FHoldsWake = FNetFile->LockRange(kWakeByte, 1, true);
    } catch (const std::exception&) {
      return;
    }
    if (FHoldsWake) return;
    std::this_thread::sleep_for(std::chrono::microseconds(20 << Try));
  }
}

void TCvxLockFile::DropWakeByte() {
  FHoldsWake = false;
  FNetFile->UnlockRange(kWakeByte, 1, true);
}

void TCvxLockFile::ReadNet(int64_t Pos, uint8_t* Data, int32_t Count, bool Whole) {
  FNetFile->SetPosition(Pos);
  const int32_t Got = FNetFile->Read(Data, Count);
  if (Got < 0 || (Whole && Got != Count)) throw ECvxEngine(2, TkqFormatArgs{FNetFileName});
}

void TCvxLockFile::WriteNet(int64_t Pos, const uint8_t* Data, int32_t Count) {
  FNetFile->SetPosition(Pos);
  if (FNetFile->Write(Data, Count) != Count) throw ECvxEngine(3, TkqFormatArgs{FNetFileName});
}

void TCvxLockFile::ReadHeader() {
  uint8_t data[CVX_TABLE_LOCK_DATA_SIZE] = {};
  // A file cut short reads as zeros, which fail the format check.
  ReadNet(0, data, CVX_TABLE_LOCK_DATA_SIZE, false);
  FTableLockData.Decode(data);
}

void TCvxLockFile::WriteHeader() {
  uint8_t data[CVX_TABLE_LOCK_DATA_SIZE];
  FTableLockData.Encode(data);
  WriteNet(0, data, CVX_TABLE_LOCK_DATA_SIZE);
}

bool TCvxLockFile::SlotInFile(int32_t Index) { return FNetFile->GetSize() >= SlotPos(Index + 1); }

TCvxSessionLockData TCvxLockFile::ReadSlot(int32_t Index) {
  uint8_t data[CVX_SESSION_LOCK_DATA_SIZE] = {};
  ReadNet(SlotPos(Index), data, CVX_SESSION_LOCK_DATA_USED, true);
  TCvxSessionLockData slot;
  slot.Decode(data);
  return slot;
}

void TCvxLockFile::WriteSlot(int32_t Index, const TCvxSessionLockData& Slot) {
  uint8_t data[CVX_SESSION_LOCK_DATA_SIZE];
  Slot.Encode(data);
  WriteNet(SlotPos(Index), data, CVX_SESSION_LOCK_DATA_USED);
}

void TCvxLockFile::ClearSlot(int32_t Index) { WriteSlot(Index, TCvxSessionLockData()); }

// The stream cannot truncate; a second handle can, and closing it leaves the
// locks of this session's handle alone.
void TCvxLockFile::CutToSlots(int16_t ItemCount) {
  const int32_t handle = FFileSystem->OpenFile(FNetFileName, kSharedReadWrite);
  if (!TkqFileSystem::IsValidHandle(handle)) return;  // the next sweep tries again
  try {
    FFileSystem->SetFileSize(handle, SlotPos(ItemCount));
  } catch (const std::exception&) {
    FFileSystem->CloseFile(handle);
    throw ECvxEngine(3, TkqFormatArgs{FNetFileName});
  }
  FFileSystem->CloseFile(handle);
}

bool TCvxLockFile::SweepDeadSessions() {
  TLockCounts counts;
  bool cleared = false;
  int16_t itemCount = FTableLockData.ItemCount;
  for (int32_t i = 0; i < itemCount; ++i) {
    if (!SlotInFile(i)) {
      itemCount = static_cast<int16_t>(std::max<int64_t>(0, (FNetFile->GetSize() - CVX_TABLE_LOCK_DATA_SIZE) /
                                                                CVX_SESSION_LOCK_DATA_SIZE));
      CutToSlots(itemCount);
      break;
    }
    const TCvxSessionLockData slot = ReadSlot(i);
    if (slot.Id == 0) continue;
    if (i != FSessionDataPos && !FNetFile->IsRangeLocked(SlotPos(i) + kVitalSignOffset, 1)) {
      ClearSlot(i);
      cleared = true;
      continue;
    }
    CountSlot(slot, counts);
  }
  const bool shrunk = itemCount != FTableLockData.ItemCount;
  FTableLockData.ItemCount = itemCount;
  if (StoreCounts(counts, FTableLockData) || shrunk) WriteHeader();
  if (cleared && FOnHijack) FOnHijack();
  return cleared;
}

// ---------------------------------------------------------------------------
// Log-in and log-out

void TCvxLockFile::LogIn(const std::u16string& BaseFileName, int16_t TableLevel, bool IsRelTable) {
  LogOut();
  FNetFileName = BaseFileName + CvxFileExt(TCvxFileKind::LockFile, TableLevel, IsRelTable);
  FMovFileName = BaseFileName + CvxFileExt(TCvxFileKind::MoveFile, TableLevel, IsRelTable);
  OpenOrCreateNetFile();
  try {
    TMutexScope mutex(*this);
    CheckNetFileFormat();
    SweepDeadSessions();
    TakeSlot();
  } catch (...) {
    FNetFile.reset();
    FEntered = 0;
    throw;
  }
  try {
    OpenMovFile();
  } catch (...) {
    LogOut();
    throw;
  }
}

// Busy is the number of rounds that found the file held exclusively: only a
// creator does that, and only until the header is written, so a file that
// stays held that long is held by something else.
void TCvxLockFile::OpenOrCreateNetFile() {
  int32_t busy = 0;
  for (;;) {
    if (FFileSystem->FileExists(FNetFileName)) {
      if (TryOpenNetFile(busy)) return;
    } else {
      TryCreateNetFile(busy);
    }
  }
}

bool TCvxLockFile::TryOpenNetFile(int32_t& Busy) {
  try {
    FNetFile = std::make_unique<TkqFileSystemStream>(FNetFileName, kSharedReadWrite, *FFileSystem);
    return true;
  } catch (const EkqFileNotFoundError&) {
    return false;  // deleted meanwhile: create it
  } catch (const EFOpenError& e) {
    if (FFileSystem->LastError() != static_cast<int32_t>(OS_ERROR_SHARING_VIOLATION) || ++Busy > LockRetryCount)
      throw ECvxEngine(106, TkqFormatArgs{e.Message()});
    WaitRandomly();
    return false;
  }
}

void TCvxLockFile::TryCreateNetFile(int32_t& Busy) {
  FFileSystem->ForcePath(DirectoryOf(FNetFileName));
  try {
    TkqFileSystemStream file(FNetFileName, fmCreate, *FFileSystem);
    uint8_t data[CVX_TABLE_LOCK_DATA_SIZE];
    TCvxTableLockData::Fresh().Encode(data);
    file.WriteBuffer(data, CVX_TABLE_LOCK_DATA_SIZE);
  } catch (const EkqFileAlreadyExistsError&) {
    // Another session creates it; the next round opens it.
  } catch (const EWriteError&) {
    FFileSystem->DeleteFile(FNetFileName);
    throw ECvxEngine(115, TkqFormatArgs{FNetFileName});
  } catch (const EStreamError&) {
    // Another session holds the file it is creating: the next round opens
    // it, never empties it, or creates it again if that session has deleted
    // it meanwhile. Any other failure is no write access.
    if (FFileSystem->LastError() != static_cast<int32_t>(OS_ERROR_SHARING_VIOLATION) || ++Busy > LockRetryCount)
      throw ECvxEngine(115, TkqFormatArgs{FNetFileName});
    WaitRandomly();
  }
}

// Whether another session holds a lock in the file beyond the mutex: every
// live session holds the liveness byte of its slot, whatever the slots'
// layout. The probe takes and gives back a lock of its own, so it runs
// before this session holds any byte there.
bool TCvxLockFile::HeldByLiveSession() {
  constexpr int64_t kAllSlots = SlotPos(INT16_MAX + 1) - kMutexLength;
  return FNetFile->IsRangeLocked(kMutexStart + kMutexLength, kAllSlots);
}

// An empty file is one whose creator died before writing the header (it
// holds the file exclusively until then): it gets the header now. A torn,
// foreign or old file that no live session holds (a power loss cut it, or
// its sessions are gone) is begun anew as well, as a dead session's slot
// is cleared; only one in use is refused.
void TCvxLockFile::CheckNetFileFormat() {
  if (FTableLockData.Tag == CVX_LOCK_FILE_TAG && FTableLockData.Version == CVX_LOCK_FILE_VERSION) return;
  if (FNetFile->GetSize() > 0 && HeldByLiveSession()) throw ECvxEngine(185, TkqFormatArgs{FNetFileName});
  CutToSlots(0);
  FTableLockData = TCvxTableLockData::Fresh();
  WriteHeader();
}

void TCvxLockFile::TakeSlot() {
  int32_t index = 0;
  while (index < FTableLockData.ItemCount && ReadSlot(index).Id != 0) ++index;
  if (index == FTableLockData.ItemCount) ++FTableLockData.ItemCount;
  TCvxSessionLockData slot;
  slot.Id = FSessionId;
  slot.Name = Utf16ToAnsi(FSessionName).substr(0, CVX_SESSION_NAME_LENGTH);
  slot.VitalSign = CVX_VITAL_SIGN;
  uint8_t data[CVX_SESSION_LOCK_DATA_SIZE];
  slot.Encode(data);
  WriteNet(SlotPos(index), data, CVX_SESSION_LOCK_DATA_SIZE);
  ++FTableLockData.SessionCount;
  WriteHeader();
  bool Alive = false;
  try {
    Alive = FNetFile->LockRange(SlotPos(index) + kVitalSignOffset, 1, true);
  } catch (const std::exception&) {
  }
  if (!Alive) throw ECvxEngine(106, TkqFormatArgs{FNetFileName});
  FSessionDataPos = index;
  FSessionLockData = slot;
  FTableLock = tltNone;
  FChangeCount = 0;
}

void TCvxLockFile::OpenMovFile() {
  for (int32_t attempt = 0;; ++attempt) {
    if (!FFileSystem->FileExists(FMovFileName)) {
      // Refused while another session has the file open: never emptied.
      const int32_t handle = FFileSystem->CreateFile(FMovFileName);
      if (TkqFileSystem::IsValidHandle(handle)) FFileSystem->CloseFile(handle);
    }
    if (FMovFile.Reset(FMovFileName, static_cast<uint8_t>(kSharedReadWrite)) == 0) break;
    if (attempt >= LockRetryCount)
      throw ECvxEngine(106, TkqFormatArgs{FFileSystem->GetErrorMessage(FFileSystem->LastError())});
    WaitRandomly();
  }
  FMovePos = static_cast<int32_t>(std::max<int64_t>(0, FMovFile.Size()));
}

void TCvxLockFile::LogOut() {
  if (FSessionDataPos < 0) return;
  bool last = false;
  std::exception_ptr failure;
  try {
    WriteHeldRecordMoves();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    TMutexScope mutex(*this);
    const int32_t own = FSessionDataPos;
    FNetFile->UnlockRange(SlotPos(own) + kVitalSignOffset, 1, true);
    FSessionDataPos = -1;
    ClearSlot(own);
    --FTableLockData.SessionCount;
    WriteHeader();
    SweepDeadSessions();
    last = FTableLockData.SessionCount <= 0;
  } catch (...) {
    failure = std::current_exception();
  }
  FSessionDataPos = -1;
  FSessionLockData = TCvxSessionLockData();
  FTableLock = tltNone;
  CloseFiles(last);
  if (failure) std::rethrow_exception(failure);
}

// A file that another session opened meanwhile is not deleted: the file
// system refuses to delete open files, and an opener that finds its file
// deleted under it opens by name again.
void TCvxLockFile::CloseFiles(bool Last) {
  FMovFile.Close();
  if (Last) FFileSystem->DeleteFile(FMovFileName);
  FNetFile.reset();
  FEntered = 0;
  FHoldsWake = false;
  if (Last) FFileSystem->DeleteFile(FNetFileName);
}

// ---------------------------------------------------------------------------
// Table locks

void TCvxLockFile::ReleaseLock(TCvxTableLockType Lock) {
  TCvxTableLockData& h = FTableLockData;
  switch (Lock) {
    case tltRead: --h.ReadLocks; break;
    case tltUpgrade: h.UpgradeLocks = 0; break;
    case tltWrite: h.WriteLocks = 0; break;
    default: return;
  }
  FSessionLockData.TableLock = tltNone;
  // A session's own changes are no changes by others.
  if (Lock != tltRead) FChangeCount = ++h.ChangeCount;
}

namespace {
// Whether the counts of header H let a session holding FromLock take ToLock.
bool Grants(const TCvxTableLockData& H, TCvxTableLockType FromLock, TCvxTableLockType ToLock) {
  switch (ToLock) {
    case tltRead: return H.WriteLocks == 0 && H.WriteWaiters == 0;
    case tltUpgrade:
      return (FromLock == tltNone || FromLock == tltRead) && H.UpgradeLocks == 0 && H.WriteLocks == 0;
    case tltWrite:
      if (FromLock == tltNone) return H.ReadLocks == 0 && H.UpgradeLocks == 0 && H.WriteLocks == 0;
      return (FromLock == tltRead || FromLock == tltUpgrade) && H.ReadLocks + H.UpgradeLocks + H.WriteLocks <= 1;
    default: return false;
  }
}
}  // namespace

bool TCvxLockFile::TryConvertLock(TCvxTableLockType FromLock, TCvxTableLockType ToLock) {
  if (!Grants(FTableLockData, FromLock, ToLock)) return false;
  // One table lock per session: a held lock is replaced.
  ReleaseLock(FromLock);
  FSessionLockData.TableLock = ToLock;
  if (ToLock == tltRead) {
    ++FTableLockData.ReadLocks;
  } else if (ToLock == tltUpgrade) {
    FTableLockData.UpgradeLocks = 1;
  } else {
    TakeWakeByte();
    FTableLockData.WriteLocks = 1;
  }
  return true;
}

// A read of the header without the mutex: one that fails (the mutex bytes
// are held meanwhile) or reads no lock file answers true, and the try under
// the mutex decides. A read that meets a header half written can only put
// a try off to the next pause, never grant a lock.
bool TCvxLockFile::MayConvert(TCvxTableLockType FromLock, TCvxTableLockType ToLock, bool& WriterHolds) {
  uint8_t data[CVX_TABLE_LOCK_DATA_SIZE] = {};
  FNetFile->SetPosition(0);
  if (FNetFile->Read(data, CVX_TABLE_LOCK_DATA_SIZE) != CVX_TABLE_LOCK_DATA_SIZE) return true;
  TCvxTableLockData Header;
  Header.Decode(data);
  if (Header.Tag != CVX_LOCK_FILE_TAG || Grants(Header, FromLock, ToLock)) return true;
  WriterHolds = Header.WriteLocks > 0;
  return false;
}

bool TCvxLockFile::LockTable(TCvxTableLockType FromLock, TCvxTableLockType ToLock, bool Immediate) {
  TMutexScope mutex(*this);
  if (ToLock != tltWrite) WriteHeldRecordMoves();
  bool granted = TryConvertLock(FromLock, ToLock);
  if (granted) {
    WriteOwnSlot();
    WriteHeader();
  } else if (!Immediate) {
    granted = WaitForTableLock(FromLock, ToLock);
  }
  if (granted) {
    FTableLock = ToLock;
    FMoveEnd = -1;
  }
  return granted;
}

bool TCvxLockFile::WaitForTableLock(TCvxTableLockType FromLock, TCvxTableLockType ToLock) {
  FSessionLockData.DesiredLock = ToLock;
  WriteOwnSlot();
  ++FTableLockData.LockWaiters;
  if (ToLock == tltWrite) ++FTableLockData.WriteWaiters;
  WriteHeader();
  bool granted = false;
  // The holder's end is met within a short pause of it, not a whole retry
  // delay later; without a time-out set, the wait lasts at least as many
  // tries and as long as LockRetryCount retry delays.
  const auto start = std::chrono::steady_clock::now();
  const int64_t budgetMs =
      FWaitTimeout > 0 ? FWaitTimeout : static_cast<int64_t>(LockRetryCount) * std::max<int32_t>(LockRetryDelay, 1);
  const auto leftMs = [&] {
    return budgetMs -
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  // A wait blocked until the whole budget was used ends the tries as well.
  bool expired = false;
  auto timeUp = [&](int32_t Tries) {
    if (expired) return true;
    if (FWaitTimeout <= 0 && Tries < LockRetryCount) return false;
    return leftMs() <= 0;
  };
  // A long wait tries no more often than the retry delay says, so that
  // waiters cost the holder no more than they did.
  TCvxWaitPause pause(50, std::max<int64_t>(LockRetryDelay, 1) * 1000);
  try {
    // Most tries meet the holder still there: the header read without the
    // mutex tells so, and only a try it does not refuse takes the mutex.
    // While it counts a write lock the wait blocks on the holder's wake
    // byte and reads the header again as soon as the holder lets go; a
    // holder that keeps no wake byte (an older build) is met by the pauses.
    for (int32_t i = 0; !granted && !timeUp(i); ++i) {
      LeaveMutex();
      // A byte found free while the header counts a write lock may belong to
      // a holder that let go and took the lock again meanwhile: the header is
      // read once more before a pause.
      bool probedFree = false;
      for (bool writer = false; !MayConvert(FromLock, ToLock, writer) && !timeUp(++i); writer = false) {
        const auto left = static_cast<int32_t>(std::clamp<int64_t>(leftMs(), 0, INT32_MAX));
        const int32_t woke = writer && FWakes ? FNetFile->WaitRangeUnlocked(kWakeByte, 1, left) : 0;
        if (woke < 0) {
          expired = true;
          break;
        }
        if (woke > 0 || (writer && FWakes && !probedFree)) {
          probedFree = woke == 0;
          continue;
        }
        probedFree = false;
        ++FWaitPauses;
        pause.Pause();
      }
      EnterMutex();
      granted = TryConvertLock(FromLock, ToLock);
    }
    if (!granted && SweepDeadSessions()) granted = TryConvertLock(FromLock, ToLock);
  } catch (...) {
    if (FEntered > 0) {
      try {
        EndTableLockWait(ToLock);
      } catch (const std::exception&) {
        // The next sweep recounts the waiters from the slots.
      }
    }
    throw;
  }
  EndTableLockWait(ToLock);
  return granted;
}

// Also writes what a grant changed.
void TCvxLockFile::EndTableLockWait(TCvxTableLockType ToLock) {
  FSessionLockData.DesiredLock = tltNone;
  WriteOwnSlot();
  if (ToLock == tltWrite) --FTableLockData.WriteWaiters;
  --FTableLockData.LockWaiters;
  WriteHeader();
}

void TCvxLockFile::ConvertLock(TCvxTableLockType FromLock, TCvxTableLockType ToLock) {
  WriteHeldRecordMoves();
  ReleaseLock(FromLock);
  if (ToLock == tltRead) {
    FSessionLockData.TableLock = tltRead;
    ++FTableLockData.ReadLocks;
  } else if (ToLock == tltUpgrade) {
    FSessionLockData.TableLock = tltUpgrade;
    FTableLockData.UpgradeLocks = 1;
  }
  WriteOwnSlot();
  WriteHeader();
  FTableLock = ToLock;
}

void TCvxLockFile::UnlockTable(TCvxTableLockType FromLock, TCvxTableLockType ToLock) {
  TMutexScope mutex(*this);
  ConvertLock(FromLock, ToLock);
}

bool TCvxLockFile::UnlockTableIfRequired(TCvxTableLockType FromLock, TCvxTableLockType ToLock) {
  TMutexScope mutex(*this);
  if (FTableLockData.LockWaiters <= 0) return false;
  ConvertLock(FromLock, ToLock);
  return true;
}

bool TCvxLockFile::LockExclusive() {
  EnterMutex();
  bool granted = false;
  try {
    SweepDeadSessions();
    granted = FTableLockData.SessionCount == 1;
  } catch (const ECvxEngine&) {
    granted = false;
  } catch (...) {
    LeaveMutex();
    throw;
  }
  if (!granted) LeaveMutex();
  return granted;
}

void TCvxLockFile::UnlockExclusive() { LeaveMutex(); }

// ---------------------------------------------------------------------------
// Record locks

bool TCvxLockFile::TryLockRecord(int32_t RecordNo) {
  if (FTableLockData.WriteLocks > 0 && FSessionLockData.TableLock != tltWrite) return false;
  for (int32_t i = 0; i < FTableLockData.ItemCount && SlotInFile(i); ++i) {
    if (i == FSessionDataPos) continue;
    const TCvxSessionLockData slot = ReadSlot(i);
    if (slot.Id != 0 && slot.EditRecNo == RecordNo) return false;
  }
  FSessionLockData.EditRecNo = RecordNo;
  WriteOwnSlot();
  return true;
}

bool TCvxLockFile::LockRecord(int32_t RecordNo) {
  TMutexScope mutex(*this);
  if (TryLockRecord(RecordNo)) return true;
  LeaveMutex();
  WaitRandomly();
  EnterMutex();
  if (TryLockRecord(RecordNo)) return true;
  return SweepDeadSessions() && TryLockRecord(RecordNo);
}

void TCvxLockFile::UnlockRecord(int32_t) {
  TMutexScope mutex(*this);
  FSessionLockData.EditRecNo = 0;
  WriteOwnSlot();
}

void TCvxLockFile::SwitchRecordLock(int32_t FromRecNo, int32_t ToRecNo) {
  TMutexScope mutex(*this);
  for (int32_t i = 0; i < FTableLockData.ItemCount && SlotInFile(i); ++i) {
    TCvxSessionLockData slot = ReadSlot(i);
    if (slot.Id == 0 || slot.EditRecNo != FromRecNo) continue;
    slot.EditRecNo = ToRecNo;
    WriteSlot(i, slot);
    if (i == FSessionDataPos) FSessionLockData.EditRecNo = ToRecNo;
  }
}

// Read under the mutex: another session's SwitchRecordLock may have moved it.
int32_t TCvxLockFile::GetLockedRecord() {
  TMutexScope mutex(*this);
  return FSessionLockData.EditRecNo;
}

std::vector<int32_t> TCvxLockFile::OthersLockedRecords() {
  TMutexScope mutex(*this);
  std::vector<int32_t> records;
  for (int32_t i = 0; i < FTableLockData.ItemCount && SlotInFile(i); ++i) {
    if (i == FSessionDataPos) continue;
    const TCvxSessionLockData slot = ReadSlot(i);
    if (slot.Id != 0 && slot.EditRecNo != 0) records.push_back(slot.EditRecNo);
  }
  return records;
}

// ---------------------------------------------------------------------------
// Counters and usage

bool TCvxLockFile::CheckUpdate() {
  TMutexScope mutex(*this);
  return FTableLockData.ChangeCount > FChangeCount;
}

void TCvxLockFile::WriteIndexCount(int16_t IndexCount) {
  TMutexScope mutex(*this);
  FTableLockData.IndexCount = IndexCount;
  WriteHeader();
}

int16_t TCvxLockFile::ReadLockWaiters() {
  TMutexScope mutex(*this);
  return FTableLockData.LockWaiters;
}

void TCvxLockFile::GetLockInfo(TCvxTableUsage& TableUsage) {
  TMutexScope mutex(*this);
  const TCvxTableLockData& h = FTableLockData;
  TableUsage.ItemCount = h.ItemCount;
  TableUsage.UserCount = h.SessionCount;
  TableUsage.ReadCount = h.ReadLocks;
  TableUsage.UpgradeCount = h.UpgradeLocks;
  TableUsage.WriteCount = h.WriteLocks;
  TableUsage.WaitCount = h.LockWaiters;
  TableUsage.WaitWriteCount = h.WriteWaiters;
  TableUsage.UpdateCount = static_cast<int32_t>(h.ChangeCount);
  for (int32_t i = 0; i < h.ItemCount && i < CVX_USAGE_USER_ENTRIES && SlotInFile(i); ++i)
    EncodeUsageEntry(ReadSlot(i), TableUsage.UserInfo.data() + i * CVX_USAGE_USER_ENTRY_SIZE);
}

// ---------------------------------------------------------------------------
// Record moves

void TCvxLockFile::AddRecordMove(int32_t FromRecNo, int32_t ToRecNo, bool Held) {
  uint8_t entry[kRecordMoveSize];
  TkqMemory::WriteInt32(entry, 0, ToRecNo);
  TkqMemory::WriteInt32(entry, 4, FromRecNo);
  // One write, so that a reader never meets half an entry. Only the holder
  // of the write lock appends, so while it is held the end is known: past
  // the held moves, or past its last move written.
  const bool holds = !FHeldMoves.empty();
  int64_t end = FHeldMovesPos + static_cast<int64_t>(FHeldMoves.size());
  if (!holds) end = FTableLock == tltWrite && FMoveEnd >= 0 ? FMoveEnd : FMovFile.Size();
  if (Held && FTableLock == tltWrite && end >= 0) {
    if (!holds) FHeldMovesPos = end;
    FHeldMoves.insert(FHeldMoves.end(), entry, entry + kRecordMoveSize);
    FMovePos = static_cast<int32_t>(end + kRecordMoveSize);
    FMoveEnd = FMovePos;
    if (FHeldMoves.size() >= kHeldMovesLimit) WriteHeldRecordMoves();
    return;
  }
  // A move not held comes after those held.
  if (holds) WriteHeldRecordMoves();
  FMoveEnd = -1;
  if (end < 0 || FMovFile.WriteNBytes(end, kRecordMoveSize, entry, false) != 0)
    throw ECvxEngine(3, TkqFormatArgs{FMovFileName});
  FMovePos = static_cast<int32_t>(end + kRecordMoveSize);
  if (FTableLock == tltWrite) FMoveEnd = FMovePos;
}

void TCvxLockFile::WriteHeldRecordMoves() {
  if (FHeldMoves.empty()) return;
  const int32_t count = static_cast<int32_t>(FHeldMoves.size());
  const bool written = FMovFile.WriteNBytes(FHeldMovesPos, count, FHeldMoves.data(), false) == 0;
  FHeldMoves.clear();
  if (written) return;
  FMoveEnd = -1;
  FMovePos = static_cast<int32_t>(FHeldMovesPos);
  throw ECvxEngine(3, TkqFormatArgs{FMovFileName});
}

bool TCvxLockFile::ReadRecordMove(int32_t& FromRecNo, int32_t& ToRecNo) {
  const int64_t size = FMovFile.Size();
  if (size < 0 || FMovePos + kRecordMoveSize > size) return false;
  uint8_t entry[kRecordMoveSize];
  if (FMovFile.ReadNBytes(FMovePos, kRecordMoveSize, entry, false) != 0)
    throw ECvxEngine(2, TkqFormatArgs{FMovFileName});
  ToRecNo = TkqMemory::ReadInt32(entry, 0);
  FromRecNo = TkqMemory::ReadInt32(entry, 4);
  FMovePos += kRecordMoveSize;
  return true;
}

// ---------------------------------------------------------------------------
// TCvxRedoLog

namespace {

constexpr uint8_t kRedoLogAccess = OS_OPEN_READ_WRITE | OS_SHARE_EXCLUSIVE;
constexpr int32_t kEntryHeadSize = 5;  // kind and number
constexpr int32_t kLinkSize = 4;
constexpr int32_t kCheckSize = 4;
// No table has more columns, so no value entry names a higher column.
constexpr int32_t kMaxColumnNo = 1000;
// The kind before the first entry.
constexpr uint8_t kNoEntry = 0xFF;
constexpr int32_t kScanChunk = 65536;
// The magic of a log that is not armed.
constexpr uint32_t kUnarmedMagic = 0;
// Pending entries of a log that is not armed go to the file in one write
// once they reach this size.
constexpr size_t kPendingLimit = size_t{1} << 20;
// The room of pending entries that reach the limit with a group of usual
// size: it grows to this, not by doubling past it, so TakeRoom hands it on.
constexpr size_t kPendingRoom = kPendingLimit + 65536;

std::u16string RedoLogFileName(const std::u16string& TableName, int16_t TableLevel, bool IsRel) {
  std::u16string dir, base, ext;
  SplitFileName(TableName, dir, base, ext);
  return dir + base + CvxFileExt(TCvxFileKind::RedoLog, TableLevel, IsRel);
}

constexpr int32_t kPositionSize = 8;

// The position as the check takes it: low and high half, little-endian.
void WritePosition(uint8_t* Dest, int64_t Start) {
  TkqMemory::WriteInt32(Dest, 0, static_cast<int32_t>(Start & 0xFFFFFFFF));
  TkqMemory::WriteInt32(Dest, 4, static_cast<int32_t>(Start >> 32));
}

// Bytes up to this many go through the check in one run with the position,
// which a record entry of a narrow table fills to a run the check folds.
constexpr size_t kShortEntry = 56;

// The check value of an entry at Start whose bytes before the check are
// Bytes: the position is part of it, so an entry read at another place fails.
uint32_t EntryCheck(int64_t Start, const uint8_t* Bytes, size_t Size) {
  uint8_t run[kPositionSize + kShortEntry];
  WritePosition(run, Start);
  if (Size <= kShortEntry) {
    if (Size > 0) std::memcpy(run + kPositionSize, Bytes, Size);
    return Crc32(0, run, kPositionSize + Size);
  }
  return Crc32(Crc32(0, run, kPositionSize), Bytes, Size);
}

bool IsValueKind(uint8_t Kind) { return Kind == takBlob || Kind == takWideMemo; }

// The payloads of an enciphered log go through the cipher in units of at
// most this size, each on its own (the fast cipher takes up to 65535 bytes).
constexpr int32_t kCipherUnit = 8192;
// The text whose encryption the header of an enciphered log holds.
constexpr std::array<uint8_t, CVX_REDO_LOG_KEY_CHECK_SIZE> kKeyCheckText = {
    'C', 'v', 'x', ' ', 'r', 'e', 'd', 'o', ' ', 'l', 'o', 'g', ' ', 'k', 'e', 'y'};

void EncipherUnits(TCvxEncryption& Encryption, uint8_t* Data, int32_t Size) {
  for (int32_t pos = 0; pos < Size; pos += kCipherUnit)
    Encryption.EncryptBlock(Data + pos, std::min(kCipherUnit, Size - pos));
}

void DecipherUnits(TCvxEncryption& Encryption, uint8_t* Data, int32_t Size) {
  for (int32_t pos = 0; pos < Size; pos += kCipherUnit)
    Encryption.DecryptBlock(Data + pos, std::min(kCipherUnit, Size - pos));
}

// A large value entry read back in pieces, each deciphering the cipher
// units it lies in; valid while the log stays open and its entries stay.
class TLogValueSource : public TCvxValueSource {
 public:
  TLogValueSource(TkqFileSystemCvxStream& File, TCvxEncryption* Encryption, int64_t Start, int64_t Size)
      : FFile(File), FEncryption(Encryption), FStart(Start), FSize(Size) {}
  int64_t Size() const override { return FSize; }
  bool Read(int64_t Start, void* Dest, int32_t Count) override {
    if (Start < 0 || Count < 0 || Start + Count > FSize) return false;
    if (!FEncryption) return FFile.ReadNBytes(FStart + Start, Count, Dest, false) == 0;
    auto* out = static_cast<uint8_t*>(Dest);
    while (Count > 0) {
      const int64_t unit = Start / kCipherUnit;
      const int32_t bytes = static_cast<int32_t>(std::min<int64_t>(kCipherUnit, FSize - unit * kCipherUnit));
      if (unit != FUnitNo) {
        FUnitNo = -1;
        FUnit.resize(kCipherUnit);
        if (FFile.ReadNBytes(FStart + unit * kCipherUnit, bytes, FUnit.data(), false) != 0) return false;
        FEncryption->DecryptBlock(FUnit.data(), bytes);
        FUnitNo = unit;
      }
      const int32_t at = static_cast<int32_t>(Start % kCipherUnit);
      const int32_t part = std::min(Count, bytes - at);
      std::memcpy(out, FUnit.data() + at, static_cast<size_t>(part));
      out += part;
      Start += part;
      Count -= part;
    }
    return true;
  }

 private:
  TkqFileSystemCvxStream& FFile;
  TCvxEncryption* FEncryption;
  int64_t FStart;
  int64_t FSize;
  std::vector<uint8_t> FUnit;
  int64_t FUnitNo = -1;
};

std::array<uint8_t, CVX_REDO_LOG_KEY_CHECK_SIZE> KeyCheck(TCvxEncryption& Encryption) {
  std::array<uint8_t, CVX_REDO_LOG_KEY_CHECK_SIZE> check = kKeyCheckText;
  Encryption.EncryptBlock(check.data(), CVX_REDO_LOG_KEY_CHECK_SIZE);
  return check;
}

// Starts the header's tag in a kept stamp; no file stamp holds it.
constexpr char kHeaderTagMark = '#';

}  // namespace

TCvxRedoLog::TCvxRedoLog(TkqFileSystem& FileSystem, const std::u16string& TableName, int16_t TableLevel, bool IsRel,
                         int32_t RecordSize, TCvxEncryption* Encryption)
    : FFileName(RedoLogFileName(TableName, TableLevel, IsRel)),
      FFileSystem(&FileSystem),
      FLogFile(FileSystem),
      FRecordSize(RecordSize),
      FLastActionRecBuffer(static_cast<size_t>(std::max(0, RecordSize))),
      FEncryption(Encryption) {}

TCvxRedoLog::~TCvxRedoLog() { Close(); }

int32_t TCvxRedoLog::Overhead() const { return kEntryHeadSize + (FChecked ? kCheckSize : 0); }

int32_t TCvxRedoLog::HeaderSize() const {
  return FEnciphered ? CVX_REDO_LOG_ENCIPHERED_HEADER_SIZE : CVX_REDO_LOG_HEADER_SIZE;
}

// Whether the key check of the file's header is the encryption's own; the
// stream's code when it can't be read.
int16_t TCvxRedoLog::CheckKey() {
  std::array<uint8_t, CVX_REDO_LOG_KEY_CHECK_SIZE> stored{};
  const int16_t result = FLogFile.ReadNBytes(4, CVX_REDO_LOG_KEY_CHECK_SIZE, stored.data(), false);
  if (result != 0) return result;
  const bool agrees = FEncryption && FEncryption->ChangesData() && KeyCheck(*FEncryption) == stored;
  return agrees ? 0 : CVX_REDO_LOG_WRONG_KEY;
}

int16_t TCvxRedoLog::NewFile() {
  TCvxLowFileRights rights;
  rights.set(lfrReadUser).set(lfrWriteUser).set(lfrReadGroup).set(lfrWriteGroup);
  const int16_t result = FLogFile.Rewrite(FFileName, kRedoLogAccess, rights);
  if (result != 0) return result;
  return WriteHeader();
}

// A kept file is empty past its header on the disk (End synced it so), so
// nothing of an earlier transaction can follow this one's entries there.
int16_t TCvxRedoLog::NewFile(const std::string& KeptStamp, bool& Kept) {
  Kept = false;
  for (int32_t busy = 0;; WaitRandomly()) {
    if (!KeptStamp.empty() && FLogFile.Reset(FFileName, kRedoLogAccess) == 0) {
      // A header of another size (the table's encryption changed) would
      // leave bytes of the old one behind the new.
      if (const std::string stamp = FLogFile.Stamp(); !stamp.empty() && stamp == KeptFileStamp(KeptStamp)) {
        // The header End left is this log's own where its tag says so (the
        // table's encryption is as it was): it stays, and so does the size.
        const bool same = KeptStamp == stamp + NewHeaderTag();
        const int16_t result = WriteHeader(same);
        Kept = result == 0 && (same || FLogFile.Size() == HeaderSize());
        if (Kept || result != 0) return result;
      }
      FLogFile.Close();
    }
    if (FFileSystem->FileExists(FFileName)) FFileSystem->DeleteFile(FFileName);
    const int16_t result = NewFile();
    if (result == 0 || FFileSystem->LastError() != static_cast<int32_t>(OS_ERROR_SHARING_VIOLATION) ||
        ++busy > LockRetryCount)
      return result;
  }
}

int32_t TCvxRedoLog::NewHeader(uint8_t* Header) const {
  std::memset(Header, 0, CVX_REDO_LOG_ENCIPHERED_HEADER_SIZE);
  TkqMemory::WriteInt32(Header, 0, static_cast<int32_t>(kUnarmedMagic));
  if (!FEncryption || !FEncryption->ChangesData()) return CVX_REDO_LOG_HEADER_SIZE;
  const auto check = KeyCheck(*FEncryption);
  std::copy(check.begin(), check.end(), Header + 4);
  return CVX_REDO_LOG_ENCIPHERED_HEADER_SIZE;
}

namespace {
// The mark and the header's bytes in hex.
std::string HeaderTag(const uint8_t* Header, int32_t Size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string tag(static_cast<size_t>(1 + 2 * Size), kHeaderTagMark);
  for (int32_t i = 0; i < Size; ++i) {
    tag[static_cast<size_t>(1 + 2 * i)] = kDigits[Header[i] >> 4];
    tag[static_cast<size_t>(2 + 2 * i)] = kDigits[Header[i] & 15];
  }
  return tag;
}
}  // namespace

std::string TCvxRedoLog::NewHeaderTag() const {
  uint8_t header[CVX_REDO_LOG_ENCIPHERED_HEADER_SIZE];
  return HeaderTag(header, NewHeader(header));
}

int16_t TCvxRedoLog::WriteHeader(bool OnDisk) {
  FChecked = true;
  FArmed = false;
  FEnciphered = FEncryption && FEncryption->ChangesData();
  FPending.Clear();
  FHeaderTag.clear();
  uint8_t header[CVX_REDO_LOG_ENCIPHERED_HEADER_SIZE];
  NewHeader(header);
  const int16_t result = OnDisk ? 0 : FLogFile.WriteNBytes(0, HeaderSize(), header, false);
  if (result == 0) {
    FPosition = HeaderSize();
    FHeaderTag = HeaderTag(header, HeaderSize());
  }
  FContentEnd = HeaderSize();
  FContentCheck = 0;
  return result;
}

int16_t TCvxRedoLog::Open(const std::u16string& Companion) {
  FHeaderTag.clear();
  int16_t result = FLogFile.Reset(FFileName, kRedoLogAccess);
  if (result != 0) return result;
  uint8_t magic[4];
  result = FLogFile.ReadNBytes(0, 4, magic, false);
  if (result != 0) return result;
  const int64_t size = FLogFile.Size();
  const uint32_t m = static_cast<uint32_t>(TkqMemory::ReadInt32(magic, 0));
  if (m == kUnarmedMagic) {
    // No writer holds it (a running one would), and none of its changes
    // reached the table's files: a dead writer's, or one a writer keeps
    // between transactions, which makes a new one when it finds it gone.
    if (!Companion.empty()) FFileSystem->DeleteFile(Companion);
    FLogFile.Close();
    FLogFile.Erase();
    return -1;
  }
  FEnciphered = m == CVX_REDO_LOG_MAGIC_ENCIPHERED;
  if ((m != CVX_REDO_LOG_MAGIC && m != CVX_REDO_LOG_MAGIC_UNCHECKED && !FEnciphered) || size < HeaderSize()) {
    FLogFile.Close();
    return -1;
  }
  // A log read with another key would undo with noise; it stays for a
  // session that has the right one.
  if (FEnciphered)
    if (const int16_t checked = CheckKey(); checked != 0) {
      FLogFile.Close();
      return checked;
    }
  FChecked = m != CVX_REDO_LOG_MAGIC_UNCHECKED;
  FArmed = true;
  const int64_t end = FindLogEnd(size);
  if (end < 0) {
    FLogFile.Close();
    return static_cast<int16_t>(end);
  }
  FPosition = end;
  if (FPosition < size) FLogFile.Cut(FPosition);
  if (const int16_t read = ReadContentCheck(); read != 0) {
    FLogFile.Close();
    return read;
  }
  return 0;
}

int16_t TCvxRedoLog::ReadContentCheck() {
  FContentCheck = 0;
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(kScanChunk, FPosition)));
  for (int64_t at = HeaderSize(); at < FPosition; at += kScanChunk) {
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(kScanChunk, FPosition - at));
    if (const int16_t read = FLogFile.ReadNBytes(at, count, chunk.data(), false); read != 0) return read;
    FContentCheck = Crc32(FContentCheck, chunk.data(), static_cast<size_t>(count));
  }
  FContentEnd = FPosition;
  return 0;
}

void TCvxRedoLog::Close() {
  if (FLogFile.IsOpen()) WritePending();
  FLogFile.Close();
}

int16_t TCvxRedoLog::WriteMagic(uint32_t Magic) {
  uint8_t magic[4];
  TkqMemory::WriteInt32(magic, 0, static_cast<int32_t>(Magic));
  if (int16_t result = FLogFile.WriteNBytes(0, 4, magic, false); result != 0) return result;
  return FLogFile.Sync();
}

// Entries and magic reach the disk in one sync: the table's files get no
// page of the transaction before it returns, so a log cut short by a power
// loss during it holds a part of changes that are in no file, which the
// replay finds so and leaves.
int16_t TCvxRedoLog::Arm() {
  if (int16_t result = WritePending(); result != 0) return result;
  const int16_t result = WriteMagic(FEnciphered ? CVX_REDO_LOG_MAGIC_ENCIPHERED
                                   : FChecked  ? CVX_REDO_LOG_MAGIC
                                               : CVX_REDO_LOG_MAGIC_UNCHECKED);
  FArmed = result == 0;
  return result;
}

int16_t TCvxRedoLog::Disarm() {
  const int16_t result = WriteMagic(kUnarmedMagic);
  if (result == 0) FArmed = false;
  return result;
}

void TCvxRedoLog::Erase() {
  FPending.Clear();
  if (FLogFile.IsOpen()) FLogFile.Cut(HeaderSize());
  FLogFile.Close();
  FLogFile.Erase();
  FPosition = 0;
  FArmed = false;
}

// The magic goes first: a power loss during the sync that leaves the cut
// but not the magic leaves an armed log without entries, which undoes
// nothing.
int16_t TCvxRedoLog::End(std::string& Stamp) {
  Stamp.clear();
  FPending.Clear();
  uint8_t magic[4];
  TkqMemory::WriteInt32(magic, 0, static_cast<int32_t>(kUnarmedMagic));
  int16_t result = FLogFile.WriteNBytes(0, 4, magic, false);
  if (result == 0) result = FLogFile.Cut(HeaderSize());
  if (result == 0) result = FLogFile.Sync();
  if (result != 0) return result;
  FArmed = false;
  FPosition = HeaderSize();
  Stamp = FLogFile.Stamp();
  FLogFile.Close();
  // Without a stamp no NewFile takes the file up: it goes, as Erase does.
  if (Stamp.empty())
    FLogFile.Erase();
  else
    Stamp += FHeaderTag.empty() ? std::string(1, kHeaderTagMark) : FHeaderTag;
  return 0;
}

std::string TCvxRedoLog::KeptFileStamp(const std::string& KeptStamp) {
  return KeptStamp.substr(0, KeptStamp.rfind(kHeaderTagMark));
}

TkqByteBuffer TCvxRedoLog::TakeRoom() {
  if (!FPending.Empty() || FPending.Room() > kPendingRoom) return {};
  return std::move(FPending);
}

void TCvxRedoLog::UseRoom(TkqByteBuffer&& Room) {
  if (!FPending.Empty() || Room.Room() <= FPending.Room()) return;
  Room.Clear();
  FPending = std::move(Room);
}

bool TCvxRedoLog::MayBeArmed(TkqFileSystem& FileSystem, const std::u16string& FileName) {
  if (!FileSystem.FileExists(FileName)) return false;
  const int32_t handle = FileSystem.OpenFile(FileName, kRedoLogAccess);
  if (!TkqFileSystem::IsValidHandle(handle)) return true;
  uint8_t magic[4];
  bool armed = true;
  try {
    armed = FileSystem.FileRead(handle, 0, magic, 4) != 4 ||
            static_cast<uint32_t>(TkqMemory::ReadInt32(magic, 0)) != kUnarmedMagic;
  } catch (const std::exception&) {
  }
  FileSystem.CloseFile(handle);
  return armed;
}

// The entry's bytes are all written here, so the room it takes is not
// zeroed first.
void TCvxRedoLog::MakeRoom(size_t Size) {
  const size_t start = FPending.Size();
  // Near the limit the room grows to kPendingRoom at once rather than double.
  if (Size > FPending.Room() - start && start + Size <= kPendingRoom && 2 * FPending.Room() > kPendingRoom) {
    TkqByteBuffer room;
    uint8_t* bytes = room.Append(kPendingRoom);
    if (start > 0) std::memcpy(bytes, FPending.Data(), start);
    room.CutTo(start);
    FPending = std::move(room);
  }
}

void TCvxRedoLog::AppendEntry(TCvxTableActionKind Kind, int32_t Number, const void* Payload, int32_t Length) {
  const size_t start = FPending.Size();
  const int32_t body = kEntryHeadSize + Length;
  const int32_t link = body + (FChecked ? kCheckSize : 0);
  const size_t size = static_cast<size_t>(link + kLinkSize);
  MakeRoom(size);
  uint8_t* p = FPending.Append(size);
  TkqMemory::WriteUInt8(p, 0, Kind);
  TkqMemory::WriteInt32(p, 1, Number);
  if (Length > 0) std::memcpy(p + kEntryHeadSize, Payload, static_cast<size_t>(Length));
  if (FEnciphered) EncipherUnits(*FEncryption, p + kEntryHeadSize, Length);
  if (FChecked)
    TkqMemory::WriteInt32(p, body,
                          static_cast<int32_t>(EntryCheck(FPosition + static_cast<int64_t>(start), p,
                                                          static_cast<size_t>(body))));
  TkqMemory::WriteInt32(p, link, link);
}

void TCvxRedoLog::AppendValueEntry(const TCvxBlobData& Blob) {
  if (Blob.WideData.empty()) {
    AppendEntry(takBlob, Blob.FieldNo, Blob.AnsiData.data(), static_cast<int32_t>(Blob.AnsiData.size()));
    return;
  }
  std::vector<uint8_t> units(Blob.WideData.size() * 2);
  for (size_t i = 0; i < Blob.WideData.size(); ++i)
    TkqMemory::WriteInt16(units.data(), static_cast<int32_t>(i * 2), static_cast<int16_t>(Blob.WideData[i]));
  AppendEntry(takWideMemo, Blob.FieldNo, units.data(), static_cast<int32_t>(units.size()));
}

int16_t TCvxRedoLog::WritePending() {
  if (FPending.Empty()) return 0;
  const int16_t result = FLogFile.WriteNBytes(FPosition, static_cast<int32_t>(FPending.Size()), FPending.Data(), false);
  if (result != 0) return result;
  FPosition += static_cast<int64_t>(FPending.Size());
  FContentCheck = Crc32(FContentCheck, FPending.Data(), FPending.Size());
  FContentEnd = FPosition;
  FPending.Clear();
  return 0;
}

// The group appended last leaves the log again when it cannot be written,
// as the change it stands for is not made.
int16_t TCvxRedoLog::EndGroup(size_t GroupStart) {
  if (!FArmed && FPending.Size() < kPendingLimit) return 0;
  const int16_t result = WritePending();
  if (result != 0) FPending.CutTo(GroupStart);
  return result;
}

int16_t TCvxRedoLog::LogInsert(int32_t RecordNo) {
  const size_t start = FPending.Size();
  AppendEntry(takInsert, RecordNo, nullptr, 0);
  return EndGroup(start);
}

// A value above the pending limit goes to the file in pieces behind the
// entries before it; the log's end moves past the group only once all of it
// is written.
int16_t TCvxRedoLog::LogRecordAction(TCvxTableActionKind Kind, int32_t RecordNo, const void* RecBuffer,
                                     const TCvxBlobDataList& Blobs) {
  const size_t start = FPending.Size();
  const int64_t groupPosition = FPosition + static_cast<int64_t>(start);
  AppendEntry(Kind, RecordNo, RecBuffer, FRecordSize);
  bool streamed = false;
  for (const TCvxBlobData& blob : Blobs) {
    if (blob.FieldNo <= 0) continue;
    const size_t bytes = blob.Source          ? static_cast<size_t>(blob.Source->Size())
                         : blob.WideData.empty() ? blob.AnsiData.size()
                                                 : 2 * blob.WideData.size();
    if (bytes < kPendingLimit && !blob.Source) {
      AppendValueEntry(blob);
      continue;
    }
    int16_t result = WritePending();
    int64_t length = 0;
    if (result == 0) result = WriteValueEntry(FPosition, blob, length);
    if (result != 0) {
      // The group's record entry may be whole in the file already: without
      // its values it must not read as the log's last entry.
      FPending.Clear();
      FPosition = groupPosition;
      FLogFile.Cut(groupPosition);
      return result;
    }
    FPosition += length;
    streamed = true;
  }
  if (!streamed) return EndGroup(start);
  // The group's start is in the file already: a failure takes the end back.
  const int16_t result = EndGroup(0);
  if (result != 0) {
    FPosition = groupPosition;
    FLogFile.Cut(groupPosition);
  }
  return result;
}

int16_t TCvxRedoLog::WriteValueEntry(int64_t Position, const TCvxBlobData& Blob, int64_t& Length) {
  const bool wide = !Blob.Source && !Blob.WideData.empty();
  const int64_t size = Blob.Source ? Blob.Source->Size() : wide ? 2 * Blob.WideData.size() : Blob.AnsiData.size();
  if (size > INT32_MAX - Overhead()) return -3;
  const auto payload = static_cast<int32_t>(size);
  // Whole cipher units, so each is enciphered as AppendEntry enciphers it.
  constexpr int32_t kPiece = 8 * kCipherUnit;
  std::vector<uint8_t> piece(static_cast<size_t>(kPiece) + kEntryHeadSize);
  TkqMemory::WriteUInt8(piece.data(), 0, wide ? takWideMemo : takBlob);
  TkqMemory::WriteInt32(piece.data(), 1, Blob.FieldNo);
  uint32_t check = EntryCheck(Position, piece.data(), kEntryHeadSize);
  int64_t at = Position;
  if (const int16_t result = FLogFile.WriteNBytes(at, kEntryHeadSize, piece.data(), false); result != 0) return result;
  at += kEntryHeadSize;
  for (int32_t done = 0; done < payload; done += kPiece) {
    const int32_t count = std::min(kPiece, payload - done);
    if (Blob.Source) {
      if (!Blob.Source->Read(done, piece.data(), count)) return kValueUnread;
    } else if (wide)
      for (int32_t i = 0; i < count / 2; ++i)
        TkqMemory::WriteInt16(piece.data(), i * 2,
                              static_cast<int16_t>(Blob.WideData[static_cast<size_t>(done / 2 + i)]));
    else
      std::memcpy(piece.data(), Blob.AnsiData.data() + done, static_cast<size_t>(count));
    if (FEnciphered) EncipherUnits(*FEncryption, piece.data(), count);
    if (FChecked) check = Crc32(check, piece.data(), static_cast<size_t>(count));
    if (const int16_t result = FLogFile.WriteNBytes(at, count, piece.data(), false); result != 0) return result;
    at += count;
  }
  const int32_t body = kEntryHeadSize + payload;
  const int32_t link = body + (FChecked ? kCheckSize : 0);
  uint8_t tail[kCheckSize + kLinkSize];
  int32_t tailSize = 0;
  if (FChecked) {
    TkqMemory::WriteInt32(tail, 0, static_cast<int32_t>(check));
    tailSize = kCheckSize;
  }
  TkqMemory::WriteInt32(tail, tailSize, link);
  tailSize += kLinkSize;
  if (const int16_t result = FLogFile.WriteNBytes(at, tailSize, tail, false); result != 0) return result;
  Length = at + tailSize - Position;
  return 0;
}

int16_t TCvxRedoLog::LogUpdate(int32_t RecordNo, const void* RecBuffer, const TCvxBlobDataList& BlobDataList) {
  return LogRecordAction(takUpdate, RecordNo, RecBuffer, BlobDataList);
}

int16_t TCvxRedoLog::LogDelete(int32_t RecordNo, const void* RecBuffer, const TCvxBlobDataList& BlobData) {
  return LogRecordAction(takDelete, RecordNo, RecBuffer, BlobData);
}

size_t TCvxRedoLog::BeginDelete(int32_t RecordNo, const void* RecBuffer) {
  const size_t start = FPending.Size();
  AppendEntry(takDelete, RecordNo, RecBuffer, FRecordSize);
  return start;
}

// The room a value usually takes, so that its text's appends do not grow it.
constexpr size_t kUsualValueRoom = 1024;

TkqByteBuffer& TCvxRedoLog::BeginValue(int32_t ColumnNo, size_t& EntryStart) {
  MakeRoom(kUsualValueRoom);
  EntryStart = FPending.Size();
  uint8_t* p = FPending.Append(kEntryHeadSize);
  TkqMemory::WriteUInt8(p, 0, takBlob);
  TkqMemory::WriteInt32(p, 1, ColumnNo);
  return FPending;
}

// The payload is enciphered and checked in place, as AppendEntry does it.
void TCvxRedoLog::EndValue(size_t Start) {
  const auto body = static_cast<int32_t>(FPending.Size() - Start);
  const int32_t link = body + (FChecked ? kCheckSize : 0);
  FPending.Append(static_cast<size_t>(link - body + kLinkSize));
  uint8_t* p = FPending.Data() + Start;
  if (FEnciphered) EncipherUnits(*FEncryption, p + kEntryHeadSize, body - kEntryHeadSize);
  if (FChecked)
    TkqMemory::WriteInt32(p, body,
                          static_cast<int32_t>(EntryCheck(FPosition + static_cast<int64_t>(Start), p,
                                                          static_cast<size_t>(body))));
  TkqMemory::WriteInt32(p, link, link);
}

bool TCvxRedoLog::EntryAgrees(uint8_t Kind, int32_t Number, int32_t Link) const {
  if (Number < 1) return false;
  const int32_t payload = Link - Overhead();
  switch (Kind) {
    case takInsert: return payload == 0;
    case takUpdate:
    case takDelete: return payload == FRecordSize;
    case takBlob: return Number <= kMaxColumnNo && payload >= 0;
    case takWideMemo: return Number <= kMaxColumnNo && payload >= 0 && payload % 2 == 0;
    default: return false;
  }
}

bool TCvxRedoLog::EntryChecks(int64_t Start, const std::vector<uint8_t>& Bytes) const {
  if (!FChecked) return true;
  const size_t body = Bytes.size() - kCheckSize;
  return static_cast<uint32_t>(TkqMemory::ReadInt32(Bytes.data(), static_cast<int32_t>(body))) ==
         EntryCheck(Start, Bytes.data(), body);
}

bool TCvxRedoLog::ReadValueInPieces(int64_t Start, int32_t Link, const uint8_t* Head) {
  const uint8_t* head = Head;
  const uint8_t kind = TkqMemory::ReadUInt8(head, 0);
  const int32_t number = TkqMemory::ReadInt32(head, 1);
  if (!EntryAgrees(kind, number, Link)) return false;
  const int32_t payload = Link - Overhead();
  if (FChecked) {
    uint32_t check = EntryCheck(Start, head, kEntryHeadSize);
    std::vector<uint8_t> piece(static_cast<size_t>(std::min(payload, 8 * kCipherUnit)));
    for (int32_t done = 0; done < payload;) {
      const int32_t count = std::min(payload - done, static_cast<int32_t>(piece.size()));
      if (FLogFile.ReadNBytes(Start + kEntryHeadSize + done, count, piece.data(), false) != 0) return false;
      check = Crc32(check, piece.data(), static_cast<size_t>(count));
      done += count;
    }
    uint8_t stored[kCheckSize];
    if (FLogFile.ReadNBytes(Start + kEntryHeadSize + payload, kCheckSize, stored, false) != 0) return false;
    if (static_cast<uint32_t>(TkqMemory::ReadInt32(stored, 0)) != check) return false;
  }
  if (FLastActionBlobs.size() < static_cast<size_t>(number)) FLastActionBlobs.resize(static_cast<size_t>(number));
  TCvxBlobData& blob = FLastActionBlobs[static_cast<size_t>(number - 1)];
  blob = TCvxBlobData{};
  blob.FieldNo = number;
  blob.Source = std::make_shared<TLogValueSource>(FLogFile, FEnciphered ? FEncryption : nullptr,
                                                  Start + kEntryHeadSize, payload);
  FLastActionKind = static_cast<TCvxTableActionKind>(kind);
  FLastActionRecordNo = number;
  return true;
}

bool TCvxRedoLog::ReadEntry(int64_t Start, int32_t Link, std::vector<uint8_t>& Bytes) {
  uint8_t head[kEntryHeadSize];
  if (FLogFile.ReadNBytes(Start, kEntryHeadSize, head, false) != 0) return false;
  if (!EntryAgrees(TkqMemory::ReadUInt8(head, 0), TkqMemory::ReadInt32(head, 1), Link)) return false;
  Bytes.resize(static_cast<size_t>(Link));
  if (FLogFile.ReadNBytes(Start, Link, Bytes.data(), false) != 0) return false;
  return EntryChecks(Start, Bytes);
}

void TCvxRedoLog::TakeValue(TCvxTableActionKind Kind, int32_t ColumnNo, const uint8_t* Payload, int32_t Length) {
  if (FLastActionBlobs.size() < static_cast<size_t>(ColumnNo)) FLastActionBlobs.resize(static_cast<size_t>(ColumnNo));
  TCvxBlobData& blob = FLastActionBlobs[static_cast<size_t>(ColumnNo - 1)];
  blob.FieldNo = ColumnNo;
  if (Kind == takBlob) {
    blob.AnsiData.assign(Payload, Payload + Length);
    blob.WideData.clear();
    return;
  }
  blob.WideData.resize(static_cast<size_t>(Length / 2));
  for (size_t i = 0; i < blob.WideData.size(); ++i)
    blob.WideData[i] = static_cast<char16_t>(TkqMemory::ReadInt16(Payload, static_cast<int32_t>(i * 2)));
}

bool TCvxRedoLog::ReadPriorAction() {
  FLastActionBlobs.clear();
  if (WritePending() != 0) return false;
  std::vector<uint8_t> bytes;
  for (;;) {
    if (FPosition < HeaderSize()) return false;
    uint8_t link[kLinkSize];
    if (FLogFile.ReadNBytes(FPosition - kLinkSize, kLinkSize, link, false) != 0) return false;
    const int32_t l = TkqMemory::ReadInt32(link, 0);
    if (l < 1) return false;
    const int64_t start = FPosition - kLinkSize - l;
    if (l < Overhead() || start < HeaderSize()) return false;
    if (l - Overhead() >= CVX_VALUE_SOURCE_SIZE) {
      uint8_t head[kEntryHeadSize];
      if (FLogFile.ReadNBytes(start, kEntryHeadSize, head, false) != 0) return false;
      if (IsValueKind(head[0])) {
        if (!ReadValueInPieces(start, l, head)) return false;
        FPosition = start;
        continue;
      }
    }
    if (!ReadEntry(start, l, bytes)) return false;
    if (FEnciphered) DecipherUnits(*FEncryption, bytes.data() + kEntryHeadSize, l - Overhead());
    const auto kind = static_cast<TCvxTableActionKind>(bytes[0]);
    const int32_t number = TkqMemory::ReadInt32(bytes.data(), 1);
    const uint8_t* payload = bytes.data() + kEntryHeadSize;
    if (IsValueKind(kind))
      TakeValue(kind, number, payload, l - Overhead());
    else if (kind != takInsert)
      std::copy(payload, payload + FRecordSize, FLastActionRecBuffer.begin());
    FLastActionKind = kind;
    FLastActionRecordNo = number;
    FPosition = start;
    if (!IsValueKind(kind)) return true;
  }
}

// The end of the longest run of complete entries from the header on. An
// entry ending at E is complete when its back link leads to the end of a
// complete entry (or of the header), kind, number and length agree and its
// check value holds; the file is scanned once, every position tried as an
// end, so that bytes of a value that look like a link cannot cut the run
// short. Value entries only follow an update, a delete or another value
// entry. A read failure is answered as the stream's code, so that no entry
// is cut for it.
int64_t TCvxRedoLog::FindLogEnd(int64_t Size) {
  struct TEntryEnd {
    uint8_t Kind;  // of the entry that ends here
    bool Known = false;  // whether the next entry's head is read
    uint8_t NextKind = 0;
    int32_t NextNumber = 0;
  };
  std::unordered_map<int64_t, TEntryEnd> ends;
  ends.emplace(HeaderSize(), TEntryEnd{kNoEntry});
  int64_t last = HeaderSize();
  std::vector<uint8_t> chunk(kScanChunk + kLinkSize);
  std::vector<uint8_t> entry;
  // Q is the position of a link; the entry before it starts at Q - link.
  for (int64_t q0 = HeaderSize() + Overhead(); q0 + kLinkSize <= Size; q0 += kScanChunk) {
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(kScanChunk, Size - kLinkSize - q0 + 1));
    const int16_t read = FLogFile.ReadNBytes(q0, count + kLinkSize - 1, chunk.data(), false);
    if (read != 0) return read;
    for (int32_t j = 0; j < count; ++j) {
      const int64_t q = q0 + j;
      const int32_t l = TkqMemory::ReadInt32(chunk.data(), j);
      if (l < Overhead() || l > q - HeaderSize()) continue;
      auto it = ends.find(q - l);
      if (it == ends.end()) continue;
      TEntryEnd& before = it->second;
      if (!before.Known) {
        uint8_t head[kEntryHeadSize];
        const int16_t read = FLogFile.ReadNBytes(q - l, kEntryHeadSize, head, false);
        if (read != 0) return read;
        before.NextKind = head[0];
        before.NextNumber = TkqMemory::ReadInt32(head, 1);
        before.Known = true;
      }
      const uint8_t kind = before.NextKind;
      if (!EntryAgrees(kind, before.NextNumber, l)) continue;
      if (IsValueKind(kind) && (before.Kind == kNoEntry || before.Kind == takInsert)) continue;
      if (FChecked) {
        entry.resize(static_cast<size_t>(l));
        const int16_t read = FLogFile.ReadNBytes(q - l, l, entry.data(), false);
        if (read != 0) return read;
        if (!EntryChecks(q - l, entry)) continue;
      }
      ends.emplace(q + kLinkSize, TEntryEnd{kind});
      last = q + kLinkSize;
    }
  }
  return last;
}
