// The calling thread's last operating-system error, as a Windows error number
// of OsError.h. Every function of platform/os that fails stores its reason
// here; callers read it as they would the system's last error. Thread-local,
// so no locking.
#pragma once
#include <cstdint>

// The number stored by the last failing call of this thread (0 when none).
uint32_t OsGetLastError();
// Stores Code as this thread's last error.
void OsSetLastError(uint32_t Code);
// Stores the Windows number for the current errno and returns it.
uint32_t OsSetLastErrorFromErrno();
