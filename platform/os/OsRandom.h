// Random numbers from the system's random source, for station ids, lock
// waits and random names. Safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

// Fills Size bytes at Buffer.
void OsRandomBytes(void* Buffer, size_t Size);
// A number in 0 .. Range - 1, evenly spread; 0 when Range is 0.
uint32_t OsRandom(uint32_t Range);
