// The engine's compatibility routines over the operating system: freeing,
// path spelling (both "\" and "/" separate; a drive such as "C:" counts as
// absolute so that stored Windows paths keep their meaning), folders,
// directory clearing, sizes, truncation and byte-range locks of open files
// (OsFile handles) and the thread's last system error. Stateless; safe from
// any thread as far as the file system itself is.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

// Frees the object held in Obj (nothing for nil) and clears the variable.
template <class T>
void FreeAndClear(std::unique_ptr<T>& Obj) {
  Obj.reset();
}

// The text up to the last delimiter or ':'; that delimiter is dropped unless
// it follows a delimiter or ':' or starts the path ("C:\" and "/" stay).
std::u16string DirectoryOfPath(const std::u16string& Path);
// No drive and no leading delimiter.
bool PathIsRelative(const std::u16string& Path);
// Not empty and starting with a delimiter or a drive.
bool IsAbsolutePath(const std::u16string& Path);
// FileName taken relative to the folder Base: an absolute FileName stands as
// it is, leading ".\" and "..\" are applied to Base; an empty FileName gives
// Base with a trailing delimiter. New delimiters are "/".
std::u16string ResolveRelativePath(const std::u16string& Base, const std::u16string& FileName);

// The path exists and is a folder.
bool IsDirectory(const std::u16string& Path);
// Creates Dir and its missing parents; true when Dir exists afterwards (a
// path shorter than 3 characters counts as existing).
bool CreateDirectoryChain(const std::u16string& Dir);
// Deletes the files in Dir and, with Recursive, every folder below it with
// its content; Dir itself stays. Refuses (false, nothing deleted) a relative
// path, the root, a bare drive and a path that is no folder. Symbolic links
// are deleted as links and never followed, so nothing outside Dir is
// touched; folders whose name starts with "." are left alone. Raises
// ERtlException "Cannot delete file \"%s\"." or "Cannot remove directory
// \"%s\"." with the full path when the system refuses.
bool ClearDirectory(const std::u16string& Dir, bool Recursive);

// The size of an open file; raises ERtlException "Windows cannot determine
// file size (%d)." when the system fails with an error number.
int64_t GetFileSize64(int32_t Handle);
// Sets the end of the file at Position; true on success.
bool TruncateFile(int32_t Handle, int64_t Position);
// Locks the bytes From .. To-1 exclusively without waiting; true when granted.
bool LockFileRange(int32_t Handle, uint32_t From, uint32_t To);
// Releases a range locked with LockFileRange.
bool UnlockFileRange(int32_t Handle, uint32_t From, uint32_t To);

// The calling thread's last system error (a Windows error number).
uint32_t GetLastOSError();
void SetLastOSError(uint32_t Code);
