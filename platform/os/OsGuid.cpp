/*
 * Fills a GUID with random bytes, then overwrites its version and variant bits.
 */
#include "OsGuid.h"

#include "OsRandom.h"

TGUID OsCreateGuid() {
  TGUID g;
  OsRandomBytes(&g, sizeof g);
  g.D3 = static_cast<uint16_t>((g.D3 & 0x0FFF) | 0x4000);
  g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80);
  return g;
}
