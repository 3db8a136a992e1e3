// The abstract engine session and the one process-wide session registry,
// which numbers sessions by handles 1..100 so that the flat interface and the
// remote protocol can name them. Every registry operation runs under the
// registry's re-entrant critical section; the sessions themselves are not
// locked by it.
#pragma once
#include <cstdint>
#include <memory>

#include "kqUtils.h"

// The base of the local and the remote session.
class TCvxSession {
 public:
  TCvxSession() = default;
  virtual ~TCvxSession() = default;
  TCvxSession(const TCvxSession&) = delete;
  TCvxSession& operator=(const TCvxSession&) = delete;

  int32_t ConnectionId() const { return FConnectionId; }
  void SetConnectionId(int32_t Value) { FConnectionId = Value; }
  bool IsOpen() { return GetIsOpen(); }

  // True while a database is open in the session.
  virtual bool GetIsOpen() = 0;
  // Called right after the session got its handle; answers an engine result.
  virtual int16_t Initialize(uint16_t SessionHdl) = 0;
  // Called before the session is freed.
  virtual void Uninitialize() = 0;

 protected:
  int32_t FConnectionId = 0;
};

constexpr int32_t CVX_MAX_SESSIONS = 100;

class TSessionList {
 public:
  TSessionList() = default;
  // Uninitializes every session still registered, in handle order, then frees them.
  ~TSessionList();
  TSessionList(const TSessionList&) = delete;
  TSessionList& operator=(const TSessionList&) = delete;

  // Registers Session in the first free entry (or a new one while fewer than
  // 100 exist) and answers its handle; the registry owns it from then on.
  // A full registry answers -1 and leaves Session with the caller.
  int16_t AddSession(std::unique_ptr<TCvxSession>&& Session);
  // The session of SessHdl; nullptr for a freed handle or one outside 1..Count.
  TCvxSession* GetSession(int32_t SessHdl);
  // SessHdl is 1..Count and its entry holds a session.
  bool ExistsSessionHdl(int32_t SessHdl);
  // ExistsSessionHdl and the session is open.
  bool ValidSessionHdl(int32_t SessHdl);
  // Uninitializes and frees the session; its handle becomes free for reuse.
  // An unknown handle changes nothing.
  void DeleteSession(int32_t SessHdl);
  // The number of entries, free ones included.
  int32_t Count();

 private:
  TkqObjectList<TCvxSession> FSessions{true};
  TkqCriticalSection FCriticalSection;
};

// The process-wide registry, created on first use and freed at shutdown.
TSessionList& SessionList();

// The same operations of the process-wide registry.
bool ExistsSessionHdl(int32_t SessHdl);
TCvxSession* GetSession(int32_t SessHdl);
bool ValidSessionHdl(int32_t SessHdl);
