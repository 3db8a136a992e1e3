/*
 * Turns session handles into entries of one owning list: a handle is the entry's index plus one,
 * and a deleted session leaves an empty entry behind, so the other handles keep their meaning.
 * Lookups, additions and deletions run under one critical section, which the methods enter again
 * when they call each other. The free functions at the end forward to the single static registry.
 */
#include "CvxSession.h"

#include <mutex>

namespace {
using TGuard = std::lock_guard<TkqCriticalSection>;
}

TSessionList::~TSessionList() {
  TGuard Guard(FCriticalSection);
  for (int32_t i = 0; i < FSessions.Count(); ++i) {
    TCvxSession* Session = FSessions.GetItem(i);
    if (!Session) continue;
    try {
      Session->Uninitialize();
    } catch (...) {
      // Shutdown goes on: the remaining sessions are still uninitialized and freed.
    }
  }
}

int16_t TSessionList::AddSession(std::unique_ptr<TCvxSession>&& Session) {
  TGuard Guard(FCriticalSection);
  for (int32_t i = 0; i < FSessions.Count(); ++i) {
    // Empty entries are filled before the list grows: with handles 1 and 3 in use, the next
    // session gets 2.
    if (!FSessions.GetItem(i)) {
      FSessions.SetItem(i, std::move(Session));
      return static_cast<int16_t>(i + 1);
    }
  }
  if (FSessions.Count() >= CVX_MAX_SESSIONS) return -1;
  return static_cast<int16_t>(FSessions.Add(std::move(Session)) + 1);
}

// The lock covers the lookup only, so the pointer must not be used after DeleteSession for the
// same handle.
TCvxSession* TSessionList::GetSession(int32_t SessHdl) {
  TGuard Guard(FCriticalSection);
  if (SessHdl < 1 || SessHdl > FSessions.Count()) return nullptr;
  return FSessions.GetItem(SessHdl - 1);
}

bool TSessionList::ExistsSessionHdl(int32_t SessHdl) { return GetSession(SessHdl) != nullptr; }

bool TSessionList::ValidSessionHdl(int32_t SessHdl) {
  TGuard Guard(FCriticalSection);
  TCvxSession* Session = GetSession(SessHdl);
  return Session && Session->IsOpen();
}

void TSessionList::DeleteSession(int32_t SessHdl) {
  TGuard Guard(FCriticalSection);
  TCvxSession* Session = GetSession(SessHdl);
  if (!Session) return;
  // Runs while the entry still owns the session; storing nullptr afterwards frees it.
  Session->Uninitialize();
  FSessions.SetItem(SessHdl - 1, nullptr);
}

int32_t TSessionList::Count() {
  TGuard Guard(FCriticalSection);
  return FSessions.Count();
}

TSessionList& SessionList() {
  static TSessionList Registry;
  return Registry;
}

bool ExistsSessionHdl(int32_t SessHdl) { return SessionList().ExistsSessionHdl(SessHdl); }

TCvxSession* GetSession(int32_t SessHdl) { return SessionList().GetSession(SessHdl); }

bool ValidSessionHdl(int32_t SessHdl) { return SessionList().ValidSessionHdl(SessHdl); }
