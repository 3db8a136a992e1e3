// The system's GUID record and the creation of new GUIDs from the system's
// random source. Safe from any thread.
#pragma once
#include <cstdint>

// 16 bytes: D1, D2 and D3 little-endian in memory, then the 8 bytes of D4.
struct TGUID {
  uint32_t D1;
  uint16_t D2;
  uint16_t D3;
  uint8_t D4[8];
};
static_assert(sizeof(TGUID) == 16);

// A new random (version 4) GUID.
TGUID OsCreateGuid();
