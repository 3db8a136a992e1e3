// Byte-range locks on open files, shaped as the engine expects them from
// Windows: exclusive, non-blocking, held per handle, so that two handles of
// one process exclude each other exactly as two processes do (they are
// open-file-description locks, never classic POSIX locks); a handle may not
// lock a range that overlaps one it already holds, and unlocks only a range
// it locked. Also the share-mode marks that OsFile uses to emulate Windows
// share modes. Every function is safe from any thread.
#pragma once
#include <cstdint>

// Windows number for unlocking a range that the handle does not hold.
constexpr uint32_t OS_ERROR_NOT_LOCKED = 158;

// Locks Length bytes at Start through Handle, exclusively and without
// waiting. False when the range (or part of it) is held by another handle
// of any process, or by this handle already; the thread's last error
// (OsGetLastError, OsFile.h) is then 33. A length of 0 locks nothing and
// succeeds. On a file that could only be opened for reading the lock is a
// shared one: it excludes writers' locks but not other shared locks.
bool OsLockFileRange(int32_t Handle, int64_t Start, int64_t Length);

// Releases a range that Handle locked with exactly this Start and Length;
// false (last error 158) when there is no such lock.
bool OsUnlockFileRange(int32_t Handle, int64_t Start, int64_t Length);

// True when another handle (of this or another process) holds a lock that
// keeps Handle from reading (ForWrite false) or writing (ForWrite true) the
// Length bytes at Start: the mandatory-lock rule of Windows reads and writes.
bool OsRangeBlocked(int32_t Handle, int64_t Start, int64_t Length, bool ForWrite);

// Waits in the kernel until no other handle holds an exclusive lock on any
// of the Length bytes at Start, at most TimeoutMs: 1 when such a lock was
// held and has been let go, 0 when none was held at the call (or the wait
// cannot be made), -1 when one is still held after TimeoutMs. Holds nothing
// when it returns. The wait takes a shared lock on the range through a
// second open file description of the file (never through Handle, whose
// own locks stay as they are) in a thread of its own, so that the time-out
// does not depend on the holder; a wait that timed out ends that thread as
// soon as the holder lets go.
int32_t OsWaitRangeUnlocked(int32_t Handle, int64_t Start, int64_t Length, int32_t TimeoutMs);

// Share-mode emulation, used by OsFile. Access and Deny are sets of
// OS_SHARE_READ and OS_SHARE_WRITE.
constexpr uint32_t OS_SHARE_READ = 1;
constexpr uint32_t OS_SHARE_WRITE = 2;

// Serialises share-mode decisions on one file between every handle of every
// process (a short blocking lock on a reserved byte); released on
// destruction.
class TOsShareGate {
 public:
  explicit TOsShareGate(int32_t Handle);
  ~TOsShareGate();
  TOsShareGate(const TOsShareGate&) = delete;
  TOsShareGate& operator=(const TOsShareGate&) = delete;

 private:
  int32_t FHandle;
};

// Inside a gate: true when the open of Handle with Access and Deny agrees
// with every other open handle of the file, and then marks Handle's access
// and denials for later openers.
bool OsTakeShare(int32_t Handle, uint32_t Access, uint32_t Deny);

// Inside a gate: true when another handle has the file open.
bool OsFileOpenElsewhere(int32_t Handle);

// Drops what the lock table knows of Handle; called before it is closed.
void OsForgetLocks(int32_t Handle);
