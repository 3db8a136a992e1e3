/*
 * Keeps one error number per thread, so a failure in one thread never overwrites another's.
 */
#include "OsLastError.h"

#include "OsError.h"

namespace {
thread_local uint32_t tLastError = OS_ERROR_SUCCESS;
}

uint32_t OsGetLastError() { return tLastError; }

void OsSetLastError(uint32_t Code) { tLastError = Code; }

uint32_t OsSetLastErrorFromErrno() {
  tLastError = OsLastError();
  return tLastError;
}
