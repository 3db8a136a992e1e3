/*
 * Finds the temporary path and the user's private folder from the environment, using a variable
 * only when it holds an absolute path to an existing folder. Both are worked out anew on each
 * call, and the private folder is made or checked each time.
 */
#include "OsTempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/rtl/OsError.h"
#include "OsFile.h"

namespace {

bool IsFolder(const char* Path) {
  struct stat st;
  return Path && Path[0] == '/' && ::stat(Path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithSlash(std::string Path) {
  if (Path.empty() || Path.back() != '/') Path += '/';
  return Path;
}

// Makes Dir, or accepts an existing one, only as a real folder of this user
// that nobody else may enter.
bool MakePrivate(const std::string& Dir) {
  if (::mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  // lstat rather than stat, so that a link under this name is seen as a link and refused, not
  // followed.
  if (::lstat(Dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 0077) == 0 || ::chmod(Dir.c_str(), 0700) == 0;
}

}  // namespace

std::string OsTempPath() {
  const char* tmp = std::getenv("TMPDIR");
  return WithSlash(IsFolder(tmp) ? tmp : "/tmp");
}

std::string OsPrivateDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = IsFolder(runtime) ? WithSlash(runtime) + "cvx" : OsTempPath() + "cvx-" + std::to_string(::geteuid());
  if (MakePrivate(dir)) return dir + "/";
  OsSetLastError(OS_ERROR_ACCESS_DENIED);
  return {};
}
