/*
 * Translates failures in two steps: a Linux errno value becomes one of the Windows error numbers,
 * and such a number becomes an English message. OsLastError joins the first step to the calling
 * thread's errno, and nothing here keeps state of its own. The messages are string literals, so
 * the returned pointers stay valid for the whole run and must not be freed.
 */
#include "OsError.h"

#include <cerrno>

uint32_t OsErrorFromErrno(int err) {
  switch (err) {
    case 0: return OS_ERROR_SUCCESS;
    case ENOENT: return OS_ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return OS_ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return OS_ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP: return OS_ERROR_ACCESS_DENIED;
    case EBADF: return OS_ERROR_INVALID_HANDLE;
    case ENOMEM: return OS_ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return OS_ERROR_WRITE_PROTECT;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers it too; a separate
    // case for it would not compile.
    case EAGAIN:
    case EDEADLK: return OS_ERROR_LOCK_VIOLATION;
    case EEXIST: return OS_ERROR_FILE_EXISTS;
    case EINVAL: return OS_ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return OS_ERROR_DISK_FULL;
    case ENAMETOOLONG: return OS_ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return OS_ERROR_DIR_NOT_EMPTY;
    // An errno without a case, such as EIO, still yields a failure number, so a nonzero errno is
    // never reported as success.
    default: return OS_ERROR_ACCESS_DENIED;
  }
}

// Call this directly after the failed call, since any library call in between may overwrite errno.
uint32_t OsLastError() { return OsErrorFromErrno(errno); }

const char* OsErrorText(uint32_t code) {
  switch (code) {
    case OS_ERROR_SUCCESS: return "The operation completed successfully.";
    case OS_ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case OS_ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case OS_ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.";
    case OS_ERROR_ACCESS_DENIED: return "Access is denied.";
    case OS_ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case OS_ERROR_NOT_ENOUGH_MEMORY: return "Not enough storage is available to process this command.";
    case OS_ERROR_WRITE_PROTECT: return "The media is write protected.";
    case OS_ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case OS_ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case OS_ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case OS_ERROR_FILE_EXISTS: return "The file exists.";
    case OS_ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case OS_ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case OS_ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case OS_ERROR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case OS_ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case OS_ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    // A number without a case gets a text instead of null, so the result can be used as a C string
    // without a check.
    default: return "Unknown error.";
  }
}
