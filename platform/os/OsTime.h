// The system's millisecond tick counter and sleep. Safe from any thread.
#pragma once
#include <cstdint>

// Milliseconds since system start of a monotonic clock; wraps after 49 days.
uint32_t OsTickCount();
// Suspends the calling thread for Milliseconds.
void OsSleep(uint32_t Milliseconds);
