// A pipe clock that moves only when a test advances it, so that a wait
// reaches its time-out the moment the test says so and never because the
// machine is slow. Safe from any thread: the waiting one reads it, the one
// that plays the silent peer advances it.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/os/OsPipe.h"

class TManualPipeClock : public TOsPipeClock {
 public:
  int64_t NowMs() const override { return FNowMs.load(); }
  // A waiting thread looks at the clock this often in real time.
  int32_t PollSliceMs() const override { return 2; }
  void Advance(int64_t Ms) { FNowMs += Ms; }

 private:
  std::atomic<int64_t> FNowMs{0};
};
