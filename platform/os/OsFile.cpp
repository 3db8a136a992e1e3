#include "OsFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/rtl/OsError.h"
#include "OsFork.h"
#include "OsLock.h"
#include "OsPath.h"

namespace {

thread_local uint32_t tLastError = OS_ERROR_SUCCESS;

// The access each open handle was granted (OS_SHARE_READ / OS_SHARE_WRITE).
std::mutex gHandlesMutex;
std::unordered_map<int32_t, uint32_t> gHandles;

// Every read and write takes gHandlesMutex, so a fork while another thread
// holds it would leave the child waiting on it for ever: it is held across
// forks. Nothing is taken under it, so a fork takes it after every other
// lock: its hooks are set up before any static object is made, and a fork
// runs the hooks set up first last.
__attribute__((constructor(101))) void HoldHandlesAcrossForks() {
  OsHoldAcrossForks([] { gHandlesMutex.lock(); }, [] { gHandlesMutex.unlock(); }, [] { gHandlesMutex.unlock(); });
}
// Marks a handle that denies others both reading and writing: no other handle
// can then hold a lock on its bytes, so its transfers need no lock test.
constexpr uint32_t kSoleHandle = 0x100;
// Marks a handle of a file that no handle ever locks (OsFileDeclareNeverLocked).
constexpr uint32_t kNeverLocked = 0x200;

// How often an open is retried when the file it opened was deleted or
// replaced before its share mode could be taken.
constexpr int kOpenAttempts = 100;

template <typename T>
T Fail(uint32_t Code, T Result) {
  tLastError = Code;
  return Result;
}

std::string ParentOf(const std::string& Path) {
  size_t slash = Path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : Path.substr(0, slash);
}

std::string NameOf(const std::string& Path) {
  size_t slash = Path.find_last_of('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

bool IsDirectory(const std::string& Path) {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Windows tells a missing file (2) from a missing folder (3).
uint32_t ErrorOf(int Err, const std::string& Path) {
  if (Err == ENOENT && !IsDirectory(ParentOf(Path))) return OS_ERROR_PATH_NOT_FOUND;
  return OsErrorFromErrno(Err);
}

std::optional<uint32_t> HandleAccess(int32_t Handle) {
  std::lock_guard<std::mutex> guard(gHandlesMutex);
  auto it = gHandles.find(Handle);
  if (it == gHandles.end()) return std::nullopt;
  return it->second;
}

// Whether Path still names the file that Fd has open.
bool SameFile(const std::string& Path, int Fd) {
  struct stat byPath, byFd;
  return ::stat(Path.c_str(), &byPath) == 0 && ::fstat(Fd, &byFd) == 0 && byPath.st_dev == byFd.st_dev &&
         byPath.st_ino == byFd.st_ino;
}

// Opened read-write whenever the file allows it, so that byte-range locks
// are exclusive whatever access the caller asked for; the access itself is
// enforced by this layer.
int OpenDescriptor(const std::string& Path, bool Create, bool NeedWrite) {
  int fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC | (Create ? O_CREAT : 0), 0666);
  if (fd == -1 && !NeedWrite && (errno == EACCES || errno == EROFS)) fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd;
}

void CloseDescriptor(int Fd) {
  int saved = errno;
  ::close(Fd);
  errno = saved;
}

// Opens with share-mode rules; Truncate empties the file once its share
// mode is granted, so a refused create leaves a live file untouched.
int32_t OpenShared(const std::string& Path, bool Create, uint32_t Access, uint32_t Deny, bool Truncate) {
  const std::string resolved = OsResolvePath(Path);
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = OpenDescriptor(resolved, Create, Access & OS_SHARE_WRITE);
    if (fd == -1) return Fail(ErrorOf(errno, resolved), OS_INVALID_HANDLE);
    uint32_t error = OS_ERROR_SUCCESS;
    bool retry = false;
    {
      TOsShareGate gate(fd);
      if (!SameFile(resolved, fd))
        retry = true;
      else if (!OsTakeShare(fd, Access, Deny))
        error = OsGetLastError();
      else if (Truncate && ::ftruncate(fd, 0) == -1)
        error = OsLastError();
    }
    if (retry || error != OS_ERROR_SUCCESS) {
      CloseDescriptor(fd);
      if (retry) continue;
      return Fail(error, OS_INVALID_HANDLE);
    }
    std::lock_guard<std::mutex> guard(gHandlesMutex);
    gHandles[fd] = Access | (Deny == (OS_SHARE_READ | OS_SHARE_WRITE) ? kSoleHandle : 0);
    return fd;
  }
  return Fail(OS_ERROR_SHARING_VIOLATION, OS_INVALID_HANDLE);
}

// Runs Action under the share gate of the file at Path when no handle has it
// open; the gate keeps openers out until Action is done.
template <typename F>
bool WhenNotOpen(const std::string& Path, F Action) {
  int fd = OpenDescriptor(Path, false, false);
  if (fd == -1) {
    if (errno == ENOENT) return Fail(ErrorOf(errno, Path), false);
    return Action();  // a folder or an unreadable file: no handle can hold it
  }
  bool ok;
  {
    TOsShareGate gate(fd);
    if (!SameFile(Path, fd))
      ok = Fail(OS_ERROR_SHARING_VIOLATION, false);
    else if (OsFileOpenElsewhere(fd))
      ok = Fail(OS_ERROR_SHARING_VIOLATION, false);
    else
      ok = Action();
  }
  CloseDescriptor(fd);
  return ok;
}

bool ShareOfMode(uint32_t Mode, uint32_t& Access, uint32_t& Deny) {
  switch (Mode & 0x03) {
    case OS_OPEN_READ: Access = OS_SHARE_READ; break;
    case OS_OPEN_WRITE: Access = OS_SHARE_WRITE; break;
    case OS_OPEN_READ_WRITE: Access = OS_SHARE_READ | OS_SHARE_WRITE; break;
    default: return false;
  }
  switch (Mode & 0xF0) {
    case OS_SHARE_COMPAT:
    case OS_SHARE_EXCLUSIVE: Deny = OS_SHARE_READ | OS_SHARE_WRITE; break;
    case OS_SHARE_DENY_WRITE: Deny = OS_SHARE_WRITE; break;
    case OS_SHARE_DENY_READ: Deny = OS_SHARE_READ; break;
    case OS_SHARE_DENY_NONE: Deny = 0; break;
    default: return false;
  }
  return (Mode & ~0xF3u) == 0;
}

// Checks a read or write request; -1 with the reason when it cannot run.
bool CheckTransfer(int32_t Handle, int64_t Pos, int32_t Count, uint32_t Need) {
  std::optional<uint32_t> access = HandleAccess(Handle);
  if (!access) return Fail(OS_ERROR_INVALID_HANDLE, false);
  if (!(*access & Need)) return Fail(OS_ERROR_ACCESS_DENIED, false);
  if (Pos < 0 || Count < 0) return Fail(OS_ERROR_INVALID_PARAMETER, false);
  if (!(*access & (kSoleHandle | kNeverLocked)) && OsRangeBlocked(Handle, Pos, Count, Need == OS_SHARE_WRITE)) return Fail(OS_ERROR_LOCK_VIOLATION, false);
  return true;
}

// Date in the high word ((year - 1980) << 9 | month << 5 | day), time in the
// low word (hour << 11 | minute << 5 | second / 2), local time.
int32_t PackedTime(time_t Time) {
  tm t{};
  localtime_r(&Time, &t);
  if (t.tm_year < 80) return (1 << 5 | 1) << 16;
  uint32_t date = static_cast<uint32_t>((t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
  uint32_t clock = static_cast<uint32_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
  return static_cast<int32_t>(date << 16 | clock);
}

// Splits a UTF-8 text into its characters, each as its own bytes.
std::vector<std::string> Characters(const std::string& S) {
  std::vector<std::string> out;
  for (size_t i = 0; i < S.size();) {
    size_t n = 1;
    while (i + n < S.size() && (static_cast<unsigned char>(S[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(S.substr(i, n));
    i += n;
  }
  return out;
}

bool WildMatch(const std::vector<std::string>& Name, size_t i, const std::vector<std::string>& Mask, size_t j) {
  for (; j < Mask.size(); ++j, ++i) {
    if (Mask[j] == "*") {
      for (size_t k = i; k <= Name.size(); ++k)
        if (WildMatch(Name, k, Mask, j + 1)) return true;
      return false;
    }
    if (i >= Name.size()) return false;
    if (Mask[j] != "?" && !OsSameFileName(Name[i], Mask[j])) return false;
  }
  return i == Name.size();
}

}  // namespace

class TOsFindHandle {
 public:
  std::vector<TOsFindData> Matches;
  size_t Next = 0;
};

void TOsFindHandleDeleter::operator()(TOsFindHandle* Handle) const { delete Handle; }

uint32_t OsGetLastError() { return tLastError; }

void OsSetLastError(uint32_t Code) { tLastError = Code; }

int32_t OsFileCreate(const std::string& Path) {
  return OpenShared(Path, true, OS_SHARE_READ | OS_SHARE_WRITE, OS_SHARE_READ | OS_SHARE_WRITE, true);
}

int32_t OsFileOpen(const std::string& Path, uint32_t Mode) {
  uint32_t access = 0, deny = 0;
  if (!ShareOfMode(Mode, access, deny)) return Fail(OS_ERROR_INVALID_PARAMETER, OS_INVALID_HANDLE);
  return OpenShared(Path, false, access, deny, false);
}

bool OsFileClose(int32_t Handle) {
  {
    std::lock_guard<std::mutex> guard(gHandlesMutex);
    if (gHandles.erase(Handle) == 0) return Fail(OS_ERROR_INVALID_HANDLE, false);
  }
  OsForgetLocks(Handle);
  return ::close(Handle) == 0 || Fail(OsLastError(), false);
}

int32_t OsFileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) {
  if (!CheckTransfer(Handle, Pos, Count, OS_SHARE_READ)) return -1;
  auto* p = static_cast<char*>(Data);
  int32_t done = 0;
  while (done < Count) {
    ssize_t n = ::pread(Handle, p + done, static_cast<size_t>(Count - done), Pos + done);
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) return Fail(OsLastError(), -1);
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

bool OsFileWillRead(int32_t Handle, int64_t Pos, int64_t Count) {
  std::optional<uint32_t> access = HandleAccess(Handle);
  if (!access || !(*access & OS_SHARE_READ) || Pos < 0 || Count < 0) return false;
  return Count == 0 || ::posix_fadvise(Handle, Pos, Count, POSIX_FADV_WILLNEED) == 0;
}

bool OsFileDeclareNeverLocked(int32_t Handle) {
  std::lock_guard<std::mutex> guard(gHandlesMutex);
  auto it = gHandles.find(Handle);
  if (it == gHandles.end()) return Fail(OS_ERROR_INVALID_HANDLE, false);
  it->second |= kNeverLocked;
  return true;
}

bool OsFileNeverLocked(int32_t Handle) {
  std::optional<uint32_t> access = HandleAccess(Handle);
  return access && (*access & kNeverLocked);
}

int32_t OsFileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) {
  if (!CheckTransfer(Handle, Pos, Count, OS_SHARE_WRITE)) return -1;
  const auto* p = static_cast<const char*>(Data);
  int32_t done = 0;
  while (done < Count) {
    ssize_t n = ::pwrite(Handle, p + done, static_cast<size_t>(Count - done), Pos + done);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? done : Fail(n == 0 ? OS_ERROR_DISK_FULL : OsLastError(), -1);
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t OsFileWriteGather(int32_t Handle, int64_t Pos, const TOsWriteBuffer* Buffers, int32_t Count) {
  int64_t total = 0;
  for (int32_t i = 0; i < Count; ++i) total += Buffers[i].Count;
  if (Count < 0 || total > INT32_MAX) return Fail(OS_ERROR_INVALID_PARAMETER, -1);
  if (!CheckTransfer(Handle, Pos, static_cast<int32_t>(total), OS_SHARE_WRITE)) return -1;
  std::vector<iovec> pending;
  pending.reserve(static_cast<size_t>(Count));
  for (int32_t i = 0; i < Count; ++i)
    if (Buffers[i].Count > 0)
      pending.push_back({const_cast<void*>(Buffers[i].Data), static_cast<size_t>(Buffers[i].Count)});
  // Written so far; the first buffer not written whole starts at next, its
  // written head cut off.
  int32_t done = 0;
  size_t next = 0;
  while (next < pending.size()) {
    const int count = static_cast<int>(std::min<size_t>(pending.size() - next, IOV_MAX));
    ssize_t n = ::pwritev(Handle, pending.data() + next, count, Pos + done);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? done : Fail(n == 0 ? OS_ERROR_DISK_FULL : OsLastError(), -1);
    done += static_cast<int32_t>(n);
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      iovec& buffer = pending[next];
      const size_t taken = std::min(left, buffer.iov_len);
      buffer.iov_base = static_cast<char*>(buffer.iov_base) + taken;
      buffer.iov_len -= taken;
      left -= taken;
      if (buffer.iov_len == 0) ++next;
    }
  }
  return done;
}

int64_t OsFileSize(int32_t Handle) {
  if (!HandleAccess(Handle)) return Fail(OS_ERROR_INVALID_HANDLE, int64_t{-1});
  struct stat st;
  if (::fstat(Handle, &st) == -1) return Fail(OsLastError(), int64_t{-1});
  return st.st_size;
}

bool OsFileTruncate(int32_t Handle, int64_t Size) {
  std::optional<uint32_t> access = HandleAccess(Handle);
  if (!access) return Fail(OS_ERROR_INVALID_HANDLE, false);
  if (!(*access & OS_SHARE_WRITE)) return Fail(OS_ERROR_ACCESS_DENIED, false);
  if (Size < 0) return Fail(OS_ERROR_INVALID_PARAMETER, false);
  return ::ftruncate(Handle, Size) == 0 || Fail(OsLastError(), false);
}

bool OsFileSync(int32_t Handle) {
  if (!HandleAccess(Handle)) return Fail(OS_ERROR_INVALID_HANDLE, false);
  return ::fdatasync(Handle) == 0 || Fail(OsLastError(), false);
}

void OsFileSyncStart(int32_t Handle) {
  if (HandleAccess(Handle)) ::sync_file_range(Handle, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::string OsFileStamp(int32_t Handle) {
  struct stat st;
  if (!HandleAccess(Handle) || ::fstat(Handle, &st) != 0) return {};
  // An inode number freed by a deletion may come back for the next file
  // made; its generation then differs.
  int generation = 0;
  if (::ioctl(Handle, FS_IOC_GETVERSION, &generation) != 0) generation = 0;
  return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(generation) + ':' +
         std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec) + ':' +
         std::to_string(st.st_size);
}

bool OsDirSync(const std::string& Path) {
  const std::string resolved = Path.empty() ? std::string(".") : OsResolvePath(Path);
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrorOf(errno, resolved), false);
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  return synced || Fail(ErrorOf(error, resolved), false);
}

bool OsFileDelete(const std::string& Path) {
  const std::string resolved = OsResolvePath(Path);
  if (IsDirectory(resolved)) return Fail(OS_ERROR_ACCESS_DENIED, false);
  return WhenNotOpen(resolved, [&] { return ::unlink(resolved.c_str()) == 0 || Fail(ErrorOf(errno, resolved), false); });
}

bool OsFileRename(const std::string& OldPath, const std::string& NewPath) {
  const std::string from = OsResolvePath(OldPath);
  const std::string folder = ParentOf(OsResolvePath(NewPath));
  const std::string to = folder + "/" + NameOf(OsNormalizePath(NewPath));
  struct stat src, dst;
  if (::lstat(from.c_str(), &src) == -1) return Fail(ErrorOf(errno, from), false);
  const std::string existing = OsResolvePath(to);
  if (::lstat(existing.c_str(), &dst) == 0 && (dst.st_dev != src.st_dev || dst.st_ino != src.st_ino))
    return Fail(OS_ERROR_ALREADY_EXISTS, false);
  return WhenNotOpen(from, [&] {
    if (from == to) return true;
    // A change of case only replaces the entry itself.
    int flags = existing == from ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), static_cast<unsigned>(flags)) == 0) return true;
    return Fail(errno == EEXIST ? OS_ERROR_ALREADY_EXISTS : ErrorOf(errno, to), false);
  });
}

bool OsCreateDir(const std::string& Path) {
  const std::string resolved = OsResolvePath(Path);
  if (::mkdir(resolved.c_str(), 0777) == 0) return true;
  return Fail(errno == EEXIST ? OS_ERROR_ALREADY_EXISTS : errno == ENOENT ? OS_ERROR_PATH_NOT_FOUND : OsLastError(),
              false);
}

bool OsRemoveDir(const std::string& Path) {
  const std::string resolved = OsResolvePath(Path);
  return ::rmdir(resolved.c_str()) == 0 || Fail(ErrorOf(errno, resolved), false);
}

TOsFindHandlePtr OsFindFirst(const std::string& Pattern, int32_t ExcludeAttr, TOsFindData& Data) {
  const std::string pattern = OsNormalizePath(Pattern);
  const std::string folder = pattern.find('/') == std::string::npos ? "." : OsResolvePath(ParentOf(pattern));
  std::string mask = NameOf(pattern);
  if (mask == "*.*") mask = "*";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return Fail(errno == ENOENT || errno == ENOTDIR ? OS_ERROR_PATH_NOT_FOUND : OsLastError(), TOsFindHandlePtr());
  TOsFindHandlePtr search(new TOsFindHandle);
  const std::vector<std::string> maskChars = Characters(mask);
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !WildMatch(Characters(name), 0, maskChars, 0)) continue;
    struct stat st;
    if (::stat((folder + "/" + name).c_str(), &st) == -1) continue;
    int32_t attr = S_ISDIR(st.st_mode) ? OS_FA_DIRECTORY : OS_FA_ARCHIVE;
    if (!(st.st_mode & S_IWUSR)) attr |= OS_FA_READONLY;
    if (attr & ExcludeAttr) continue;
    search->Matches.push_back({name, PackedTime(st.st_mtime), static_cast<int64_t>(st.st_size), attr});
  }
  ::closedir(dir);
  std::sort(search->Matches.begin(), search->Matches.end(),
            [](const TOsFindData& a, const TOsFindData& b) { return a.Name < b.Name; });
  if (!OsFindNext(*search, Data)) return Fail(OS_ERROR_FILE_NOT_FOUND, TOsFindHandlePtr());
  return search;
}

bool OsFindNext(TOsFindHandle& Handle, TOsFindData& Data) {
  if (Handle.Next >= Handle.Matches.size()) return Fail(OS_ERROR_NO_MORE_FILES, false);
  Data = Handle.Matches[Handle.Next++];
  return true;
}
