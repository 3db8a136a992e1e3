#include "OsLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/OsError.h"
#include "OsFile.h"
#include "OsFork.h"

namespace {

// Share-mode marks live far past any data offset the engine locks (below
// 4 GB), so they never meet a data lock or the mandatory-lock check.
constexpr int64_t kShareBase = 0x7FFFFFFF00000000LL;
constexpr int64_t kGate = kShareBase;
constexpr int64_t kOpenMark = kShareBase + 1;
constexpr int64_t kAccessMark = kShareBase + 2;  // + 0 read, + 1 write
constexpr int64_t kDenyMark = kShareBase + 4;    // + 0 read, + 1 write

struct TRange {
  int64_t Start;
  int64_t Length;
};

// The ranges each handle holds, so that the Windows rules on overlapping
// and unmatched ranges of one handle can be applied.
std::mutex gLocksMutex;
std::map<int32_t, std::vector<TRange>> gLocks;

// Held across forks, taken after every other lock, as gHandlesMutex is.
__attribute__((constructor(101))) void HoldLocksAcrossForks() {
  OsHoldAcrossForks([] { gLocksMutex.lock(); }, [] { gLocksMutex.unlock(); }, [] { gLocksMutex.unlock(); });
}

int Fcntl(int32_t Handle, int Cmd, short Type, int64_t Start, int64_t Length, flock* Out = nullptr) {
  flock fl{};
  fl.l_type = Type;
  fl.l_whence = SEEK_SET;
  fl.l_start = Start;
  fl.l_len = Length;
  int rc;
  do {
    rc = ::fcntl(Handle, Cmd, &fl);
  } while (rc == -1 && errno == EINTR);
  if (Out) *Out = fl;
  return rc;
}

// An exclusive lock, or a shared one on a descriptor that cannot write.
int SetLock(int32_t Handle, int Cmd, int64_t Start, int64_t Length) {
  int rc = Fcntl(Handle, Cmd, F_WRLCK, Start, Length);
  if (rc == -1 && errno == EBADF) rc = Fcntl(Handle, Cmd, F_RDLCK, Start, Length);
  return rc;
}

bool HeldElsewhere(int32_t Handle, short Type, int64_t Start, int64_t Length) {
  flock fl{};
  if (Fcntl(Handle, F_OFD_GETLK, Type, Start, Length, &fl) == -1) return false;
  return fl.l_type != F_UNLCK;
}

bool Overlaps(const std::vector<TRange>& Ranges, int64_t Start, int64_t Length) {
  for (const TRange& r : Ranges)
    if (Start < r.Start + r.Length && r.Start < Start + Length) return true;
  return false;
}

bool Fail(uint32_t Code) {
  OsSetLastError(Code);
  return false;
}

}  // namespace

bool OsLockFileRange(int32_t Handle, int64_t Start, int64_t Length) {
  if (Start < 0 || Length < 0 || Start + Length > kShareBase) return Fail(OS_ERROR_INVALID_PARAMETER);
  if (Length == 0) return true;
  // Its reads and writes no longer test for locks: a lock would not hold.
  if (OsFileNeverLocked(Handle)) return Fail(OS_ERROR_LOCK_VIOLATION);
  std::lock_guard<std::mutex> guard(gLocksMutex);
  std::vector<TRange>& own = gLocks[Handle];
  if (Overlaps(own, Start, Length)) return Fail(OS_ERROR_LOCK_VIOLATION);
  if (SetLock(Handle, F_OFD_SETLK, Start, Length) == -1) {
    int err = errno;
    if (own.empty()) gLocks.erase(Handle);
    return Fail(err == EAGAIN || err == EACCES ? OS_ERROR_LOCK_VIOLATION : OsErrorFromErrno(err));
  }
  own.push_back({Start, Length});
  return true;
}

bool OsUnlockFileRange(int32_t Handle, int64_t Start, int64_t Length) {
  if (Length == 0) return true;
  std::lock_guard<std::mutex> guard(gLocksMutex);
  auto it = gLocks.find(Handle);
  if (it == gLocks.end()) return Fail(OS_ERROR_NOT_LOCKED);
  std::vector<TRange>& own = it->second;
  for (size_t i = 0; i < own.size(); ++i) {
    if (own[i].Start != Start || own[i].Length != Length) continue;
    if (Fcntl(Handle, F_OFD_SETLK, F_UNLCK, Start, Length) == -1) return Fail(OsLastError());
    own.erase(own.begin() + static_cast<ptrdiff_t>(i));
    if (own.empty()) gLocks.erase(it);
    return true;
  }
  return Fail(OS_ERROR_NOT_LOCKED);
}

bool OsRangeBlocked(int32_t Handle, int64_t Start, int64_t Length, bool ForWrite) {
  if (Length <= 0 || Start < 0) return false;
  return HeldElsewhere(Handle, ForWrite ? F_WRLCK : F_RDLCK, Start, Length);
}

namespace {
// What a wait's thread and its waiter share; the thread may outlive the
// waiter after a time-out.
struct TRangeWait {
  std::mutex Mutex;
  std::condition_variable Done;
  bool Ended = false;
};
}  // namespace

int32_t OsWaitRangeUnlocked(int32_t Handle, int64_t Start, int64_t Length, int32_t TimeoutMs) {
  if (Length <= 0 || Start < 0 || !HeldElsewhere(Handle, F_RDLCK, Start, Length)) return 0;
  // A description of its own: a lock taken through Handle's would merge
  // with the locks Handle holds.
  const std::string Path = "/proc/self/fd/" + std::to_string(Handle);
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return 0;
  auto Wait = std::make_shared<TRangeWait>();
  try {
    std::thread([Wait, Fd, Start, Length] {
      if (Fcntl(Fd, F_OFD_SETLKW, F_RDLCK, Start, Length) == 0) Fcntl(Fd, F_OFD_SETLK, F_UNLCK, Start, Length);
      ::close(Fd);
      const std::lock_guard<std::mutex> Guard(Wait->Mutex);
      Wait->Ended = true;
      Wait->Done.notify_all();
    }).detach();
  } catch (const std::exception&) {
    ::close(Fd);
    return 0;
  }
  std::unique_lock<std::mutex> Lock(Wait->Mutex);
  return Wait->Done.wait_for(Lock, std::chrono::milliseconds(std::max(TimeoutMs, 0)), [&] { return Wait->Ended; })
             ? 1
             : -1;
}

TOsShareGate::TOsShareGate(int32_t Handle) : FHandle(Handle) { SetLock(FHandle, F_OFD_SETLKW, kGate, 1); }

TOsShareGate::~TOsShareGate() { Fcntl(FHandle, F_OFD_SETLK, F_UNLCK, kGate, 1); }

namespace {
// Calls Action(Start, Length) for each run of neighbouring marks in Marks
// (bit i for the byte kOpenMark + i) until one answers false.
template <class F>
bool ForEachRun(uint32_t Marks, F Action) {
  for (int first = 0; Marks >> first != 0;) {
    if (!(Marks >> first & 1)) {
      ++first;
      continue;
    }
    int end = first + 1;
    while (Marks >> end & 1) ++end;
    if (!Action(kOpenMark + first, int64_t{end - first})) return false;
    first = end;
  }
  return true;
}
}  // namespace

// The marks another handle holds that the share meets (the deny marks of
// what it asks for, the access marks of what it denies) are tested, and its
// own taken, a run of neighbouring bytes in one call: a lock over a run
// stands for each of its bytes, as the locks of one handle on neighbouring
// bytes are one lock to the system anyway.
bool OsTakeShare(int32_t Handle, uint32_t Access, uint32_t Deny) {
  constexpr int kAccessBit = static_cast<int>(kAccessMark - kOpenMark);
  constexpr int kDenyBit = static_cast<int>(kDenyMark - kOpenMark);
  uint32_t met = 0, own = 1;
  for (int bit = 0; bit < 2; ++bit) {
    const uint32_t kind = 1u << bit;
    if (Access & kind) {
      met |= 1u << (kDenyBit + bit);
      own |= 1u << (kAccessBit + bit);
    }
    if (Deny & kind) {
      met |= 1u << (kAccessBit + bit);
      own |= 1u << (kDenyBit + bit);
    }
  }
  if (!ForEachRun(met, [&](int64_t Start, int64_t Length) { return !HeldElsewhere(Handle, F_WRLCK, Start, Length); }))
    return Fail(OS_ERROR_SHARING_VIOLATION);
  const auto Take = [&](int64_t Start, int64_t Length) { return Fcntl(Handle, F_OFD_SETLK, F_RDLCK, Start, Length) == 0; };
  return ForEachRun(own, Take) || Fail(OsLastError());
}

bool OsFileOpenElsewhere(int32_t Handle) { return HeldElsewhere(Handle, F_WRLCK, kOpenMark, 1); }

void OsForgetLocks(int32_t Handle) {
  std::lock_guard<std::mutex> guard(gLocksMutex);
  gLocks.erase(Handle);
}
