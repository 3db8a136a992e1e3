// The run-time library's synchronisation object: the base of the engine's
// lockable objects, with virtual acquire, release and wait. The base itself
// guards nothing; descendants add the lock and their own thread-safety.
#pragma once
#include <cstdint>

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError, wrIOCompletion };

class TSynchroObject {
 public:
  TSynchroObject() = default;
  TSynchroObject(const TSynchroObject&) = delete;
  TSynchroObject& operator=(const TSynchroObject&) = delete;
  virtual ~TSynchroObject() = default;

  virtual void Acquire() {}
  virtual void Release() {}
  // The base object has nothing to wait for and answers wrError.
  virtual TWaitResult WaitFor(uint32_t /*Timeout*/) { return wrError; }
};
