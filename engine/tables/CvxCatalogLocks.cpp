// Lock groups over relation-index vectors and sets (all or nothing), the
// session's transaction, and the unlock thread.
#include <chrono>

#include "engine/tables/CvxCatalog.h"
#include "engine/tables/CvxRelationLocks.h"
#include "platform/os/OsTime.h"

namespace {

// Reduces vectors and sets of relation indexes to member lists, then takes or ends one lock per
// member. EndTransaction first refuses if callers still hold locks, then commits or undoes the
// active base tables and gives up their write locks. A TCvxCallTransaction puts that begin and end
// around a single call and rolls back on destruction unless Commit ran. Separately,
// TCvxUnlockThread calls CheckUnlocks about every 5 ms until Terminate sets its flag; WaitFor then
// joins it.
constexpr auto kUnlockCycle = std::chrono::milliseconds(5);

}  // namespace

// A negative entry ends the vector and zeros are skipped; order and duplicates are kept. For
// example {3, 0, 5, -1, 7} gives 3, 5.
TCvxCatalog::TMembers TCvxCatalog::Members(const TCvxRltnIdxVector& Relations) {
  TMembers M;
  for (const TCvxRltnIdx Idx : Relations) {
    if (Idx < 0) break;
    if (Idx != 0) M.Items[M.Count++] = Idx;
  }
  return M;
}

// Members come out in ascending index order, each once, so groups built from sets lock in a
// consistent order.
TCvxCatalog::TMembers TCvxCatalog::Members(const TCvxRltnIdxSet& Relations) {
  TMembers M;
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
    if (RltnIdxInSet(Relations, i)) M.Items[M.Count++] = i;
  return M;
}

// Returns the last take's result, or 0 if nothing was locked. With members 4, 7, 9 and a negative
// result for 9, k is 2, so 7 and then 4 are released and that result is returned.
int16_t TCvxCatalog::AcquireGroup(const TMembers& Members, bool Write) {
  // Ends the locks of the first Count members, last first.
  const auto EndTaken = [&](size_t Count) {
    for (size_t j = Count; j > 0; --j)
      if (TCvxRelation* Taken = GetRelation(Members.Items[j - 1])) Write ? Taken->EndWrite() : Taken->EndRead();
  };
  int16_t r = 0;
  for (size_t k = 0; k < Members.Count; ++k) {
    TCvxRelation* R = GetRelation(Members.Items[k]);
    // An empty slot has nothing to lock.
    if (!R) continue;
    // A take that raises (a page read failing while another's change is
    // read in) may have counted its lock already: it goes with the others.
    const int16_t Before = Write ? R->CountWriteLocks() : R->CountReadLocks();
    try {
      r = Write ? WaitWrite(*R) : WaitRead(*R);
    } catch (...) {
      // EndTaken(k) covers only the members before k, so this one is ended here, and only if its
      // count rose.
      if ((Write ? R->CountWriteLocks() : R->CountReadLocks()) > Before) Write ? R->EndWrite() : R->EndRead();
      EndTaken(k);
      throw;
    }
    if (r >= 0) continue;
    EndTaken(k);
    return r;
  }
  return r;
}

int16_t TCvxCatalog::AcquireReadLocks(const TCvxRltnIdxVector& Relations) {
  return AcquireGroup(Members(Relations), false);
}

int16_t TCvxCatalog::AcquireWriteLocks(const TCvxRltnIdxVector& Relations) {
  return AcquireGroup(Members(Relations), true);
}

// Results of EndRead are dropped, so one failing member does not keep the rest locked.
int16_t TCvxCatalog::ReleaseReadLocks(const TCvxRltnIdxVector& Relations) {
  for (const TCvxRltnIdx Idx : Members(Relations))
    if (TCvxRelation* R = GetRelation(Idx)) R->EndRead();
  return 0;
}

int16_t TCvxCatalog::ReleaseWriteLocks(const TCvxRltnIdxVector& Relations) {
  for (const TCvxRltnIdx Idx : Members(Relations))
    if (TCvxRelation* R = GetRelation(Idx)) R->EndWrite();
  return 0;
}

int16_t TCvxCatalog::WaitReadFiles(const TCvxRltnIdxSet& fs) { return AcquireGroup(Members(fs), false); }

int16_t TCvxCatalog::WaitWriteFiles(const TCvxRltnIdxSet& fs) { return AcquireGroup(Members(fs), true); }

int16_t TCvxCatalog::EndReadFiles(const TCvxRltnIdxSet& fs) {
  for (const TCvxRltnIdx Idx : Members(fs))
    if (TCvxRelation* R = GetRelation(Idx))
      if (const int16_t r = R->EndRead(); r != 0) return r;
  return 0;
}

int16_t TCvxCatalog::EndWriteFiles(const TCvxRltnIdxSet& fs) {
  for (const TCvxRltnIdx Idx : Members(fs))
    if (TCvxRelation* R = GetRelation(Idx))
      if (const int16_t r = R->EndWrite(); r != 0) return r;
  return 0;
}

// Transactions do not nest: a second begin gets error 183. No table is locked here.
int16_t TCvxCatalog::BeginTransaction() {
  if (FServices->IsolationLevel() != tilNone) return FServices->SetLastError(183, TkqFormatArgs{});
  FServices->SetIsolationLevel(tilReadCommited);
  return 0;
}

int16_t TCvxCatalog::EndTransaction(bool Commit) {
  if (FServices->IsolationLevel() == tilNone) return 0;
  // Checked before anything changes, so a refusal leaves the transaction open. One write lock per
  // table is allowed because the last loop ends exactly one; a count of 2 is refused.
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
    if (TCvxRelation* R = GetRelation(i); R && R->Active() && (R->CountReadLocks() > 0 || R->CountWriteLocks() > 1))
      return FServices->SetLastError(170, {R->Name()});
  FServices->SetIsolationLevel(tilNone);
  // The tables commit as one, or all are rolled back; every table gives up
  // its write lock: none is left holding its changes.
  std::vector<TCvxBaseTable*> Tables;
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
    if (auto* T = dynamic_cast<TCvxBaseTable*>(GetRelation(i)); T && T->Active()) Tables.push_back(T);
  int16_t Result = Commit ? TCvxBaseTable::CommitTogether(Tables) : 0;
  // A failed undo does not stop the others; the first negative result is the one returned.
  if (!Commit)
    for (TCvxBaseTable* T : Tables)
      if (const int16_t r = T->UndoModifications(); r < 0 && Result >= 0) Result = r;
  // Runs after a failed commit or undo too, and covers every active relation, not just base
  // tables.
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
    if (TCvxRelation* R = GetRelation(i); R && R->Active() && R->CountWriteLocks() > 0)
      if (const int16_t r = R->EndWrite(); r < 0 && Result >= 0) Result = r;
  return Result;
}

void TCvxCatalog::CheckUnlocks() {
  // Held for the whole pass, so tables are checked one after another under the list's lock.
  std::lock_guard<TkqCriticalSection> Guard(*FRelationListSync);
  const uint32_t Ticks = OsTickCount();
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i) {
    auto* T = dynamic_cast<TCvxBaseTable*>(FRelations[i - 1].get());
    if (!T) continue;
    try {
      T->CheckUnlock(Ticks);
    } catch (...) {
      // The thread outlives any failure of a single table.
    }
  }
}

// ---------------------------------------------------------------------------
// Unlock thread

TCvxUnlockThread::~TCvxUnlockThread() {
  // The flag must be set before the join, or Execute would loop on and the join would never
  // return.
  Terminate();
  WaitFor();
}

// Call once per run: assigning to a std::thread that is still joinable terminates the process.
void TCvxUnlockThread::Start() { FThread = std::thread([this] { Execute(); }); }

void TCvxUnlockThread::Terminate() {
  std::lock_guard<std::mutex> Guard(FMutex);
  FTerminated = true;
  FWake.notify_all();
}

void TCvxUnlockThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

void TCvxUnlockThread::Execute() {
  std::unique_lock<std::mutex> Lock(FMutex);
  while (!FTerminated) {
    // True means termination was requested, false that the 5 ms passed; the predicate absorbs
    // spurious wakeups.
    if (FWake.wait_for(Lock, kUnlockCycle, [this] { return FTerminated; })) break;
    // Unlocked during the pass so that Terminate need not wait for it; the loop condition rereads
    // the flag once relocked.
    Lock.unlock();
    FCatalog->CheckUnlocks();
    Lock.lock();
  }
}

// ---------------------------------------------------------------------------
// A call's own transaction

TCvxCallTransaction::TCvxCallTransaction(TCvxCatalog& Catalog) : FCatalog(Catalog) {
  // Inside an open transaction the call simply joins it, and Commit and the destructor then do
  // nothing.
  if (Catalog.Services()->IsolationLevel() != tilNone) return;
  // With locks already held no transaction is begun: EndTransaction would refuse read locks or a
  // second write lock, and would end a caller's single write lock.
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
    if (TCvxRelation* R = Catalog.GetRelation(i);
        R && R->Active() && (R->CountReadLocks() > 0 || R->CountWriteLocks() > 0))
      return;
  FOwn = Catalog.BeginTransaction() >= 0;
}

TCvxCallTransaction::~TCvxCallTransaction() {
  if (FOwn) FCatalog.EndTransaction(false);
}

int16_t TCvxCallTransaction::Commit() {
  if (!FOwn) return 0;
  // Cleared first so that the destructor does not end the transaction again.
  FOwn = false;
  return FCatalog.EndTransaction(true);
}
