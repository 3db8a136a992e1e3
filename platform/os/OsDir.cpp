/*
 * Answers questions about names on disk and creates or removes single entries, passing each given
 * path through OsResolvePath first. Failed system calls end in Fail, which stores an error number
 * and yields false. Queries about files and folders use stat and so follow links; listing, link
 * removal and creation use lstat to see the link itself.
 */
#include "OsDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/rtl/OsError.h"
#include "OsFile.h"
#include "OsPath.h"

namespace {

bool Fail(uint32_t Code) {
  OsSetLastError(Code);
  return false;
}

bool StatOf(const std::string& Path, struct stat& St) {
  if (::stat(OsResolvePath(Path).c_str(), &St) == 0) return true;
  return Fail(OsLastError());
}

}  // namespace

bool OsFileExists(const std::string& Path) {
  struct stat st;
  return StatOf(Path, st) && !S_ISDIR(st.st_mode);
}

bool OsDirectoryExists(const std::string& Path) {
  struct stat st;
  return StatOf(Path, st) && S_ISDIR(st.st_mode);
}

int64_t OsFileSizeByName(const std::string& Path) {
  struct stat st;
  if (!StatOf(Path, st)) return -1;
  // Fail's false would convert to a size of 0, so the comma drops it and returns -1.
  if (S_ISDIR(st.st_mode)) return Fail(OS_ERROR_ACCESS_DENIED), -1;
  return st.st_size;
}

bool OsListDirectory(const std::string& Dir, std::vector<TOsDirEntry>& Entries) {
  // Cleared before the folder is opened, so a failed call leaves no stale entries.
  Entries.clear();
  const std::string dir = OsResolvePath(Dir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(errno == ENOENT || errno == ENOTDIR ? OS_ERROR_PATH_NOT_FOUND : OsLastError());
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;  // gone meanwhile
    TOsEntryKind kind = S_ISLNK(st.st_mode)  ? TOsEntryKind::Link
                        : S_ISDIR(st.st_mode) ? TOsEntryKind::Directory
                                              : TOsEntryKind::File;
    Entries.push_back({name, kind});
  }
  ::closedir(d);
  // readdir promises no order; this compares bytes, so "B" sorts before "a".
  std::sort(Entries.begin(), Entries.end(), [](const TOsDirEntry& a, const TOsDirEntry& b) { return a.Name < b.Name; });
  return true;
}

bool OsDeleteLink(const std::string& Path) {
  const std::string p = OsResolvePath(Path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Fail(OsLastError());
  if (!S_ISLNK(st.st_mode)) return Fail(OS_ERROR_ACCESS_DENIED);
  return ::unlink(p.c_str()) == 0 || Fail(OsLastError());
}

bool OsCreateNewFile(const std::string& Path) {
  const std::string p = OsResolvePath(Path);
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return Fail(OS_ERROR_FILE_EXISTS);  // perhaps in another case
  // The name may appear after the lstat above; O_EXCL makes the kernel refuse it then, and EEXIST
  // maps to the same error.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return Fail(errno == EEXIST   ? OS_ERROR_FILE_EXISTS
                : errno == ENOENT ? OS_ERROR_PATH_NOT_FOUND
                                  : OsLastError());
  ::close(fd);
  return true;
}
