/*
 * Tick and sleep over the standard library; differences between ticks must be taken in uint32_t to
 * survive the wrap.
 */
#include "OsTime.h"

#include <chrono>
#include <thread>

uint32_t OsTickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count());
}

void OsSleep(uint32_t Milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds)); }
