// The base table's locks: logical read, upgrade, write and exclusive
// counters, the one table lock held in the lock file on their behalf and its
// delayed lowering, the refresh after other sessions' changes, and edit
// locks on single records.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <random>

#include "engine/foundation/kqUtils.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationLocks.h"
#include "platform/os/OsTime.h"

namespace {

// One in about 3000 ends of a lock release the lock-file lock at once, so
// that other sessions get in while this session works without pause; only
// while another session has the table open (a write's end) or waits for it
// (a read's end), so that a table used by nobody else never waits. The ends
// between two releases are drawn at random, 1 to 5999, so that sessions do
// not fall into step; one draw per release, not per end.
thread_local int32_t EndsBeforeRelease = 0;

[[gnu::noinline]] int32_t DrawEndsBeforeRelease() {
  static thread_local std::mt19937 Engine{std::random_device{}()};
  return std::uniform_int_distribution<int32_t>(1, 5999)(Engine);
}

// Counts one end down; true when the turn to give way has come, which
// DrawNextRelease then starts anew.
inline bool ReleaseDue() { return --EndsBeforeRelease <= 0; }

inline void DrawNextRelease() { EndsBeforeRelease = DrawEndsBeforeRelease(); }

inline bool ReleaseAtOnce() {
  if (!ReleaseDue()) return false;
  DrawNextRelease();
  return true;
}

constexpr uint32_t kMutexRetryDelay = 5;

// The lock-file lock that these counts of logical locks need.
TCvxTableLockType NeedOf(int32_t Writes, int32_t Upgrades, int32_t Reads) {
  if (Writes >= 1) return tltWrite;
  if (Upgrades >= 1) return tltUpgrade;
  if (Reads >= 1) return tltRead;
  return tltNone;
}

// Shared by every table, so that a stamp never comes back, not even on
// another table object of the same file.
std::atomic<uint64_t> LastRecordStamp{0};

}  // namespace

void TCvxBaseTable::NoteRecordsChange() { FRecordStamp = LastRecordStamp.fetch_add(1) + 1; }

bool TCvxBaseTable::RecordStamp(uint64_t& Stamp) {
  if (!FLockFile || !FDataFile || FRecordStamp == 0) return false;
  Stamp = FRecordStamp;
  return true;
}

bool TCvxBaseTable::ReadsAsUnderLocked(uint64_t Stamp) {
  const TRelationLock Lock(*this, TRelationLock::lkRead);
  return Lock.Held() && FRecordStamp == Stamp;
}

void TCvxBaseTable::EnterLockingMutex() {
  FLockingMutex.Enter();
  ++FLockingMutexCounter;
}

void TCvxBaseTable::LeaveLockingMutex() {
  if (FLockingMutexCounter > 0) --FLockingMutexCounter;
  FLockingMutex.Leave();
}

bool TCvxBaseTable::TryEnterLockingMutex() {
  if (!FLockingMutex.TryEnter()) return false;
  ++FLockingMutexCounter;
  return true;
}

namespace {
// Holds the table's locking mutex for a scope, when Needed.
class TLockingScope {
 public:
  explicit TLockingScope(TkqCriticalSection& Mutex, bool Needed = true) : FMutex(Needed ? &Mutex : nullptr) {
    if (FMutex) FMutex->Enter();
  }
  ~TLockingScope() {
    if (FMutex) FMutex->Leave();
  }
  TLockingScope(const TLockingScope&) = delete;
  TLockingScope& operator=(const TLockingScope&) = delete;

 private:
  TkqCriticalSection* FMutex;
};
// Raises the flag that a lowering reads the counts, for a scope; a nested
// scope leaves it raised.
class TLoweringScope {
 public:
  explicit TLoweringScope(std::atomic<bool>& Flag) : FFlag(Flag), FWas(Flag.exchange(true)) {}
  ~TLoweringScope() { FFlag.store(FWas); }
  TLoweringScope(const TLoweringScope&) = delete;
  TLoweringScope& operator=(const TLoweringScope&) = delete;

 private:
  std::atomic<bool>& FFlag;
  bool FWas;
};

// A file's answer for a count or a block its size does not hold.
constexpr int16_t kErrDamaged = 134;

// Runs the change test of a lock just counted. A test that raises (a read of
// the others' changes failing) gives the lock back first, as its end would:
// a take that raises holds nothing.
template <typename Test, typename End>
void TestOrGiveBack(Test&& RunTest, End&& GiveBack) {
  try {
    RunTest();
  } catch (...) {
    GiveBack();
    throw;
  }
}

// Reads the headers in again for a lock that is only counted, not taken.
// A read that fails answers its error, as a refused lock answers, and the
// count is given back.
template <typename Test, typename End>
int16_t TestOrAnswer(TCvxServices& Services, Test&& RunTest, End&& GiveBack) {
  try {
    RunTest();
  } catch (const ECvxEngine& E) {
    GiveBack();
    return Services.SetLastError(E);
  }
  return 0;
}
}  // namespace

TCvxTableLockType TCvxBaseTable::NeededLock() const { return NeedOf(FWriteLocks, FUpgradeLocks, FReadLocks); }

int16_t TCvxBaseTable::LockRefused(int16_t Code) { return FServices->SetLastError(Code, TkqFormatArgs{FStdName}); }

// The lock file's index count is that of the stored index names (full-text
// indexes among them), so it is held against the names this session knows.
bool TCvxBaseTable::TableChangedByOthers() {
  const int32_t Known = FDataFile ? static_cast<int32_t>(FDataFile->IndexNames().size()) : 0;
  return FLockFile->TableChangeCount() > FLockFile->SessionChangeCount() || FLockFile->TableIndexCount() > Known;
}

bool TCvxBaseTable::LockInFile(TCvxTableLockType FromLock, TCvxTableLockType ToLock, bool Immediate) {
  FLockFile->SetWaitTimeout(FServices->LockingTimeout());
  return FLockFile->LockTable(FromLock, ToLock, Immediate);
}

// Runs once the new lock is recorded in FUnlockAction and counted: the
// refresh takes and ends a read lock of its own, which must find the held
// lock instead of asking the lock file for one that this very lock would
// block, and whose end must not lower the lock just taken. A table without
// a lock file has only its own headers to read again.
void TCvxBaseTable::RunChangeTest() {
  if (!FLockFile) {
    if (FFilesUnread) UpdateTable(0, 0, 0);
  } else if (FFilesUnread || TableChangedByOthers()) {
    UpdateTable(FLockFile->TableChangeCount(), 0, FLockFile->TableIndexCount());
  }
}

// Out of line, so that the read under a held lock, which every row read
// takes, keeps no frame of the mutex and the lock-file call.
int16_t TCvxBaseTable::BeginReadLocked(bool Wait) {
  TLockingScope Scope(FLockingMutex);
  bool Taken = false;
  if (FReadLocks == 0 && FUpgradeLocks == 0 && FWriteLocks == 0 && FUnlockAction == tltNone) {
    if (FLockFile && !LockInFile(tltNone, tltRead, !Wait)) return LockRefused(104);
    FUnlockAction = tltRead;
    Taken = FLockFile != nullptr;
    // The read ends only mark themselves; the delayed release stamps the
    // time, and a stamp from the take lets a release that is forced with a
    // tick below it count as expired.
    if (Taken) FUnlockTime = GetTickCountMs();
  }
  ++FReadLocks;
  if (Taken) TestOrGiveBack([this] { RunChangeTest(); }, [this] { EndRead(); });
  else if (FFilesUnread) return TestOrAnswer(*FServices, [this] { RunChangeTest(); }, [this] { EndRead(); });
  return 0;
}

int16_t TCvxBaseTable::BeginUpgrade(bool Wait) {
  TLockingScope Scope(FLockingMutex);
  if (FReadLocks > 0 && FUpgradeLocks == 0 && FWriteLocks == 0) return LockRefused(104);
  bool Taken = false;
  if (FUpgradeLocks == 0 && FWriteLocks == 0 && FUnlockAction <= tltRead && FLockFile) {
    bool Held = false;
    if (Wait && FUnlockAction == tltRead) {
      Held = LockInFile(tltRead, tltUpgrade, true);
      if (!Held) AdjustPhysicalLock();
    }
    if (!Held) {
      if (!Wait) return LockRefused(104);
      if (!LockInFile(FUnlockAction, tltUpgrade, false)) return LockRefused(104);
      Taken = true;
    }
    FUnlockAction = tltUpgrade;
  } else if (!FLockFile && FUnlockAction < tltUpgrade) {
    FUnlockAction = tltUpgrade;
  }
  ++FUpgradeLocks;
  if (Taken) TestOrGiveBack([this] { RunChangeTest(); }, [this] { EndUpgrade(); });
  else if (FFilesUnread) return TestOrAnswer(*FServices, [this] { RunChangeTest(); }, [this] { EndUpgrade(); });
  return 0;
}

// Inside a write this session holds (its transaction's, each row of a
// statement), the lock is only counted: the unlock thread lowers nothing
// while a write is counted, and only this session changes the count. A
// write error left by a flush, or headers a take-back could not read again,
// go the long way, which answers the one and reads the others.
int16_t TCvxBaseTable::BeginWrite(bool Wait) {
  const int32_t Writes = FWriteLocks.load(std::memory_order_relaxed);
  if (Writes == 0 || FWriteError != 0 || FFilesUnread) return BeginWriteLocked(Wait);
  FWriteLocks.store(Writes + 1, std::memory_order_relaxed);
  return 0;
}

// Inside a read of this session's alone the held read lock is converted
// without a wait, so that no other reader keeps it waiting: another
// session's read refuses it.
int16_t TCvxBaseTable::BeginWriteInRead() {
  if (FReadLocks == 0 || FUpgradeLocks > 0 || FWriteLocks > 0) return BeginWrite(true);
  return BeginWriteLocked(false, true);
}

int16_t TCvxBaseTable::BeginWriteLocked(bool Wait, bool InRead) {
  TLockingScope Scope(FLockingMutex);
  if (FWriteError) {
    const int16_t Code = FWriteError;
    FWriteError = 0;
    return LockRefused(Code);
  }
  if (!InRead && FReadLocks > 0 && FUpgradeLocks == 0 && FWriteLocks == 0) return LockRefused(104);
  bool Taken = false;
  if (FWriteLocks == 0 && FUnlockAction < tltWrite) {
    FOthersEditLocksRead = false;
    if (FLockFile) {
      bool Converted = false;
      if (FUnlockAction == tltRead) {
        Converted = LockInFile(tltRead, tltWrite, true);
        if (!Converted) AdjustPhysicalLock();
      }
      if (!Converted) {
        if (!LockInFile(FUnlockAction, tltWrite, !Wait)) return LockRefused(104);
        Taken = true;
      }
    }
    FUnlockAction = tltWrite;
  }
  if (FWriteLocks == 0)
    if (int16_t Started = StartRedoLog(); Started < 0) return Started;
  ++FWriteLocks;
  if (Taken) TestOrGiveBack([this] { RunChangeTest(); }, [this] { EndWrite(); });
  else if (FFilesUnread) return TestOrAnswer(*FServices, [this] { RunChangeTest(); }, [this] { EndWrite(); });
  return 0;
}

int16_t TCvxBaseTable::BeginExclusive() {
  TLockingScope Scope(FLockingMutex);
  if (FExclusiveLocks == 0) {
    if (FLockFile) {
      if (!FLockFile->LockExclusive()) return LockRefused(103);
      // Not counted yet: a test that raises gives the lock file back itself.
      TestOrGiveBack([this] { RunChangeTest(); }, [this] { FLockFile->UnlockExclusive(); });
    } else if (int16_t Read = TestOrAnswer(*FServices, [this] { RunChangeTest(); }, [] {}); Read < 0) {
      return Read;
    }
    DisarmDelayedUnlock();
    AdjustPhysicalLock();
  }
  ++FExclusiveLocks;
  return 0;
}

bool TCvxBaseTable::OthersUseTable() const { return FLockFile && FLockFile->SessionCount() > 1; }

// A read's end raises nothing: a lock file that cannot be read now answers
// "nobody", and the next lock taken meets the failure.
bool TCvxBaseTable::OthersWaitForLock() {
  TLockingScope Scope(FLockingMutex);
  return WaitersInLockFile();
}

// Under FLockingMutex.
bool TCvxBaseTable::WaitersInLockFile() {
  try {
    return FLockFile && FLockFile->ReadLockWaiters() > 0;
  } catch (const ECvxEngine&) {
    return false;
  }
}

// Gives way for LockRetryDelay ms at most, and only while a session still
// waits in the lock file: a waiter that got its lock ends the pause within
// a short step instead of the whole delay.
void TCvxBaseTable::PauseWhileOthersWait(bool MutexHeld) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(LockRetryDelay);
  TCvxWaitPause Pause(50, std::max<int64_t>(LockRetryDelay, 1) * 1000);
  while (std::chrono::steady_clock::now() < End && (MutexHeld ? WaitersInLockFile() : OthersWaitForLock()))
    Pause.Pause();
}

void TCvxBaseTable::MaybeReleaseAtOnce(bool LocksRemain) {
  if (!OthersUseTable() || !ReleaseAtOnce()) return;
  if (LocksRemain) {
    Flush(false);
  } else {
    AdjustPhysicalLock();
    PauseWhileOthersWait(true);
  }
}

inline void TCvxBaseTable::NoteReadEnd(TCvxTableLockType Before, TCvxTableLockType After) {
  const TCvxTableLockType Lock = FUnlockAction;
  if (Before >= Lock && After < Lock) FReadEnded.store(true, std::memory_order_relaxed);
}

// Only this session changes the counts, so the end needs no mutex: the
// unlock thread that reads a count not yet lowered keeps the lock a cycle
// longer.
// Every row read ends a read lock or several, so the counts are read once
// and the need before and after the end is told from them.
// A read lock keeps out only writers, and a writer kept out waits in the lock
// file: the end that would give way at once asks the file first, so that
// readers in several processes never pause for nobody. The file is asked, not
// the session count last read there: a session reading without pause since
// it was alone reads the file at no other time, and a writer that came later
// would wait for it in vain.
int16_t TCvxBaseTable::EndRead() {
  const int32_t Writes = FWriteLocks;
  const int32_t Upgrades = FUpgradeLocks;
  const int32_t Held = FReadLocks.load(std::memory_order_relaxed);
  const bool InFile = FLockFile != nullptr;
  const bool Kept = Held == 1 && Writes == 0 && InFile && FServices->IsolationLevel() == tilRepeatableRead;
  const int32_t Reads = Held > 0 && !Kept ? Held - 1 : Held;
  if (Reads != Held) FReadLocks.store(Reads, std::memory_order_release);
  // The count-down is a decrement; the rare end that would give way draws
  // the next count and asks the lock file out of line, so that the plain end
  // makes no call and keeps no registers.
  const TCvxTableLockType Before = NeedOf(Writes, Upgrades, Held);
  const TCvxTableLockType After = NeedOf(Writes, Upgrades, Reads);
  if (InFile && ReleaseDue()) return EndReadGivingWay(Before, After);
  NoteReadEnd(Before, After);
  return 0;
}

int16_t TCvxBaseTable::EndReadGivingWay(TCvxTableLockType Before, TCvxTableLockType After) {
  DrawNextRelease();
  if (OthersWaitForLock()) {
    AdjustPhysicalLock();
    PauseWhileOthersWait(false);
  }
  NoteReadEnd(Before, After);
  return 0;
}

int16_t TCvxBaseTable::EndUpgrade() {
  TLockingScope Scope(FLockingMutex);
  const TCvxTableLockType Before = NeededLock();
  if (FUpgradeLocks == 1 && FWriteLocks == 0 && FLockFile && FServices->IsolationLevel() == tilRepeatableRead)
    ++FReadLocks;
  if (FUpgradeLocks > 0) --FUpgradeLocks;
  MaybeReleaseAtOnce(FUpgradeLocks > 0);
  NoteLockEnd(Before);
  return 0;
}

// An end that leaves a write counted lowers no lock and needs no mutex, but
// for the flush when its turn to give way has come.
int16_t TCvxBaseTable::EndWrite() {
  const int32_t Writes = FWriteLocks.load(std::memory_order_relaxed);
  if (Writes < 2) return EndWriteLocked();
  FWriteLocks.store(Writes - 1, std::memory_order_relaxed);
  if (OthersUseTable() && ReleaseAtOnce()) {
    TLockingScope Scope(FLockingMutex);
    Flush(false);
  }
  return 0;
}

int16_t TCvxBaseTable::EndWriteLocked() {
  TLockingScope Scope(FLockingMutex);
  const TCvxTableLockType Before = NeededLock();
  if (FWriteLocks == 1 && FLockFile) {
    const TCvxIsolationLevel Isolation = FServices->IsolationLevel();
    // A transaction's pages stay in this session's cache until it ends, so
    // nobody else may write the table meanwhile, at any level.
    if (FRedoLog || Isolation == tilReadCommited || Isolation == tilRepeatableRead)
      ++FWriteLocks;
    else if (Isolation == tilDirtyRead)
      ++FReadLocks;
  }
  if (FWriteLocks > 0) --FWriteLocks;
  MaybeReleaseAtOnce(FWriteLocks > 0);
  NoteLockEnd(Before);
  return 0;
}

int16_t TCvxBaseTable::EndExclusive() {
  TLockingScope Scope(FLockingMutex);
  if (FExclusiveLocks == 1) {
    Flush(true);
    if (FLockFile) FLockFile->UnlockExclusive();
    ArmDelayedUnlock();
  }
  if (FExclusiveLocks > 0) --FExclusiveLocks;
  return 0;
}

// The held lock waits for the delayed lowering from the end that left it
// above the needed one: an end that leaves them equal (each write inside a
// transaction) does not count, nor does one while the held lock was already
// above the need (each read after an own commit, which would otherwise put
// off the lowering of the write lock for as long as the session reads).
bool TCvxBaseTable::LowersNeed(TCvxTableLockType Before) const {
  const TCvxTableLockType Held = FUnlockAction;
  return Before >= Held && NeededLock() < Held;
}

void TCvxBaseTable::NoteLockEnd(TCvxTableLockType Before) {
  if (LowersNeed(Before)) FUnlockTime = GetTickCountMs();
}

void TCvxBaseTable::ArmDelayedUnlock() {
  FUnlockTime = GetTickCountMs();
  FUnlockActive = true;
}

void TCvxBaseTable::AdjustPhysicalLock() {
  TLockingScope Scope(FLockingMutex);
  const TLoweringScope Lowering(FLowering);
  const TCvxTableLockType Target = NeededLock();
  if (FUnlockAction == tltWrite && Target < tltWrite && Active()) Flush(true);
  if (FUnlockAction == tltWrite && Target < tltWrite) PublishEditLock();
  if (Target < FUnlockAction && FLockFile) FLockFile->UnlockTable(FUnlockAction, Target);
  if (Target < FUnlockAction) FUnlockAction = Target;
}

void TCvxBaseTable::CheckUnlock(uint32_t Ticks) {
  if (!FUnlockActive || FUnlockAction == tltNone) return;
  // A read's end is a mark, not a clock read: the first check after it
  // stamps its own time, never earlier than the end.
  const uint32_t Since = FUnlockTime;
  if (FReadEnded.exchange(false, std::memory_order_relaxed) && Ticks >= Since) {
    FUnlockTime = Ticks;
    return;
  }
  if (Ticks >= Since && Ticks - Since < CVX_UNLOCK_DELAY) return;
  bool Entered = TryEnterLockingMutex();
  for (int Attempt = 0; !Entered && Attempt < 2; ++Attempt) {
    OsSleep(kMutexRetryDelay);
    Entered = TryEnterLockingMutex();
  }
  if (!Entered) return;
  AdjustPhysicalLock();
  LeaveLockingMutex();
}

int16_t TCvxBaseTable::CheckUpdate() {
  if (!FLockFile) return 0;
  TLockingScope Scope(FLockingMutex);
  if (!FLockFile->CheckUpdate()) return 0;
  UpdateTable(FLockFile->TableChangeCount(), 0, FLockFile->TableIndexCount());
  return 1;
}

void TCvxBaseTable::UpdateTable(int64_t TableChangeCount, int32_t /*RecordCount*/, int16_t IndexCount) {
  NoteRecordsChange();
  if (!Active()) FChangedBeforeOpen = true;
  if (!Active() || FUpdating) return;
  FUpdating = true;
  const TRelationLock Lock(*this, TRelationLock::lkRead);
  if (!Lock.Held()) {
    FUpdating = false;
    return;
  }
  // A read that fails here raises after the notes below, so that the lock
  // taken for the changes fails instead of serving what was cached; the
  // changes are unseen still and are read in at the next lock, taken or
  // counted while the failed take's lock is still held. A damage
  // answer is taken as before: recorded, and the changes read in around it.
  std::exception_ptr Failed;
  try {
    if (const int16_t Invalidated = FDataFile->Invalidate(); Invalidated < 0 && Invalidated != -kErrDamaged) {
      // The data file recorded its error with the file's name.
      if (FServices->LastErrorCode() == -Invalidated)
        if (const std::unique_ptr<ECvxEngine> Recorded = FServices->CreateLastErrorExc()) throw *Recorded;
      throw ECvxEngine(static_cast<int16_t>(-Invalidated), TkqFormatArgs{FStdName});
    }
    if (static_cast<int32_t>(FDataFile->IndexNames().size()) < IndexCount) {
      FDataFile->ReadIndexNames();
      RegisterStoredIndexes();
    }
    for (int16_t No = 0; No <= FLastIndexNo; ++No)
      if (TCvxIndexFile* File = GetIndexFile(static_cast<TCvxIndexNo>(No)); File && File->IsOpen) File->Update();
    for (int16_t No = 1; No <= FullTextIndexCount(); ++No)
      if (ICvxFulltextIndex* Index = OpenFullText(No)) Index->Update();
    if (Memo) Memo->Update();
    if (Blob) Blob->Update();
    if (FLockFile) {
      FLockFile->SetSessionChangeCount(TableChangeCount);
      int32_t From = 0, To = 0;
      while (FLockFile->ReadRecordMove(From, To)) {
        if (From <= 0 || To <= 0) throw ECvxEngine(52, TkqFormatArgs{});
        NotifyRecordDeleted(To, From);
      }
    }
    FFilesUnread = false;
  } catch (const ECvxEngine& E) {
    FServices->SetLastError(E);
    if (E.Code() != kErrDamaged) {
      Failed = std::current_exception();
      FFilesUnread = true;
    }
  } catch (const ECvxPMReadFailed&) {
    // A page of an index or block file: the read's error, with the table's
    // name, as a header's failed read answers it.
    const ECvxEngine E(2, TkqFormatArgs{FStdName});
    FServices->SetLastError(E);
    Failed = std::make_exception_ptr(E);
    FFilesUnread = true;
  }
  NotifyRelationChanged();
  FUpdating = false;
  if (Failed) std::rethrow_exception(Failed);
}

// ---------------------------------------------------------------------------
// Edit locks

// The edit lock state is guarded against the unlock thread, whose lowering of
// a write lock publishes a private edit lock, but for inside a write this
// session holds: the unlock thread lowers nothing while a write is counted,
// and only this session's thread changes that count (see BeginWrite), so
// the edit lock calls there take no mutex.
bool TCvxBaseTable::EditLocksNeedMutex() const { return FWriteLocks.load(std::memory_order_relaxed) == 0; }

// A listener edits a record only while one of the accessors is in its edit
// state, so the listeners are asked only then.
bool TCvxBaseTable::ListenerEdits(int32_t RecordNo, IRelationListener* Excluded) {
  if (FEditingAccessors == 0) return false;
  for (IRelationListener* Listener : FClientAccessors)
    if (Listener != Excluded && Listener->IsEditingRecord(RecordNo)) return true;
  return false;
}

int16_t TCvxBaseTable::CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) {
  if (!FUseEditLocks) {
    ++FEditLocks;
    return 0;
  }
  if (ListenerEdits(RecordNo, ExcludedAccessor)) return FServices->SetLastError(105, TkqFormatArgs{});
  if (FLockFile) {
    TLockingScope Scope(FLockingMutex, EditLocksNeedMutex());
    if (FEditLocks > 0) {
      const int32_t Held = FPrivateEditRecNo != 0 ? FPrivateEditRecNo : FLockFile->GetLockedRecord();
      if (Held != RecordNo) return FServices->SetLastError(105, TkqFormatArgs{});
    } else if (!TakeEditLock(RecordNo)) {
      return FServices->SetLastError(105, TkqFormatArgs{});
    }
  }
  ++FEditLocks;
  return 0;
}

// The lock held already answers for itself; one taken in the lock file is
// given back at once there (counted meanwhile, as when a failed giving back
// leaves it held), and a private one would only be noted and cleared.
int16_t TCvxBaseTable::CheckNotEdited(int32_t RecordNo) {
  if (!FUseEditLocks) return 0;
  if (ListenerEdits(RecordNo, nullptr)) return FServices->SetLastError(105, TkqFormatArgs{});
  if (!FLockFile) return 0;
  TLockingScope Scope(FLockingMutex, EditLocksNeedMutex());
  if (FEditLocks > 0) {
    const int32_t Held = FPrivateEditRecNo != 0 ? FPrivateEditRecNo : FLockFile->GetLockedRecord();
    return Held == RecordNo ? 0 : FServices->SetLastError(105, TkqFormatArgs{});
  }
  if (HoldsWriteInLockFile() && !OthersEditLock(RecordNo)) return 0;
  if (!FLockFile->LockRecord(RecordNo)) return FServices->SetLastError(105, TkqFormatArgs{});
  ++FEditLocks;
  FLockFile->UnlockRecord(RecordNo);
  --FEditLocks;
  return 0;
}

int16_t TCvxBaseTable::EndEdit(int32_t RecordNo) {
  if (FEditLocks == 1 && FUseEditLocks && FLockFile) {
    TLockingScope Scope(FLockingMutex, EditLocksNeedMutex());
    if (FPrivateEditRecNo != 0)
      FPrivateEditRecNo = 0;
    else
      FLockFile->UnlockRecord(RecordNo);
  }
  if (FEditLocks > 0) --FEditLocks;
  return 0;
}

// Under the own write lock the lock file is only rewritten when a lock
// there is on the record that moves: another session's, or one of this
// session's taken before the write lock.
int16_t TCvxBaseTable::SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) {
  if (!FLockFile) return 0;
  TLockingScope Scope(FLockingMutex, EditLocksNeedMutex());
  if (FPrivateEditRecNo == RecNoFrom) FPrivateEditRecNo = RecNoTo;
  const bool OwnInFile = FEditLocks > 0 && FPrivateEditRecNo == 0;
  if (HoldsWriteInLockFile() && !OwnInFile && !OthersEditLock(RecNoFrom)) return 0;
  FLockFile->SwitchRecordLock(RecNoFrom, RecNoTo);
  std::replace(FOthersEditLocks.begin(), FOthersEditLocks.end(), RecNoFrom, RecNoTo);
  return 0;
}

bool TCvxBaseTable::HoldsWriteInLockFile() const {
  return FLockFile && FUnlockAction == tltWrite && FLockFile->TableLock() == tltWrite;
}

// A stale entry (a lock given up since) only costs the lock-file call that
// finds it gone.
bool TCvxBaseTable::OthersEditLock(int32_t RecordNo) {
  if (!FOthersEditLocksRead) {
    FOthersEditLocks = FLockFile->OthersLockedRecords();
    FOthersEditLocksRead = true;
  }
  return std::find(FOthersEditLocks.begin(), FOthersEditLocks.end(), RecordNo) != FOthersEditLocks.end();
}

bool TCvxBaseTable::TakeEditLock(int32_t RecordNo) {
  if (HoldsWriteInLockFile() && !OthersEditLock(RecordNo)) {
    FPrivateEditRecNo = RecordNo;
    return true;
  }
  return FLockFile->LockRecord(RecordNo);
}

// Nobody else took the record meanwhile, so the lock file grants it.
void TCvxBaseTable::PublishEditLock() {
  FOthersEditLocksRead = false;
  FOthersEditLocks.clear();
  if (FPrivateEditRecNo == 0) return;
  const int32_t RecordNo = FPrivateEditRecNo;
  FPrivateEditRecNo = 0;
  if (FLockFile) FLockFile->LockRecord(RecordNo);
}

int16_t TCvxBaseTable::NetUsers() { return FLockFile ? FLockFile->SessionCount() : 0; }

void TCvxBaseTable::GetUsage(TCvxTableUsage& TableUsage) {
  if (FLockFile) {
    TLockingScope Scope(FLockingMutex);
    FLockFile->GetLockInfo(TableUsage);
    return;
  }
  TableUsage = TCvxTableUsage{};
  TableUsage.UserCount = 1;
}
