// Files of the operating system as the engine expects them from Windows:
// opens with an access and share-mode word whose rules hold between every
// handle of every process, positioned reads and writes that respect other
// handles' byte-range locks, size and truncation, deletion and renaming that
// refuse files open elsewhere, directories and searches by pattern. Names
// resolve case-insensitively (OsResolvePath). A handle is a file descriptor,
// closed only through OsFileClose. Every function is safe from any thread;
// a failure leaves a Windows error number (OsError.h) as the calling
// thread's last error.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

// The open-mode word: access in the low two bits, sharing in bits 4 to 6.
constexpr uint32_t OS_OPEN_READ = 0x00;
constexpr uint32_t OS_OPEN_WRITE = 0x01;
constexpr uint32_t OS_OPEN_READ_WRITE = 0x02;
constexpr uint32_t OS_SHARE_COMPAT = 0x00;  // as exclusive
constexpr uint32_t OS_SHARE_EXCLUSIVE = 0x10;
constexpr uint32_t OS_SHARE_DENY_WRITE = 0x20;
constexpr uint32_t OS_SHARE_DENY_READ = 0x30;
constexpr uint32_t OS_SHARE_DENY_NONE = 0x40;

constexpr int32_t OS_INVALID_HANDLE = -1;

// Windows number of an exhausted search.
constexpr uint32_t OS_ERROR_NO_MORE_FILES = 18;

// File attributes of search results.
constexpr int32_t OS_FA_READONLY = 0x01;
constexpr int32_t OS_FA_HIDDEN = 0x02;
constexpr int32_t OS_FA_SYSFILE = 0x04;
constexpr int32_t OS_FA_VOLUMEID = 0x08;
constexpr int32_t OS_FA_DIRECTORY = 0x10;
constexpr int32_t OS_FA_ARCHIVE = 0x20;

// The calling thread's last error of platform/os calls.
uint32_t OsGetLastError();
void OsSetLastError(uint32_t Code);

// Creates the file or truncates an existing one, opened for reading and
// writing without sharing. Fails (32) without touching the file while any
// other handle has it open. -1 on failure.
int32_t OsFileCreate(const std::string& Path);

// Opens an existing file with the open-mode word. Fails with 32 when the
// access or sharing conflicts with another open handle, 2 or 3 when the file
// or its folder is missing, 5 for a folder, 87 for an invalid mode.
int32_t OsFileOpen(const std::string& Path, uint32_t Mode);

// Closes the handle and releases its locks; false for an unknown handle.
bool OsFileClose(int32_t Handle);

// Reads or writes Count bytes at Pos; returns the bytes transferred (a read
// at or past the end transfers 0), -1 on failure: 33 when another handle
// locks part of the range, 5 when the handle lacks the access, 6 for an
// unknown handle.
int32_t OsFileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count);
int32_t OsFileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count);

// Tells the system that Count bytes from Pos on will be read soon, so that it
// may start bringing them into its cache while the caller goes on. Reads
// nothing into the caller's memory and changes nothing that a read answers;
// takes no lock test and leaves the last error as it was. False for an
// unknown handle, one without read access, a negative range, or when the
// system refuses the hint.
bool OsFileWillRead(int32_t Handle, int64_t Pos, int64_t Count);

// Count bytes of Data, one of the buffers of a gathered write.
struct TOsWriteBuffer {
  const void* Data = nullptr;
  int32_t Count = 0;
};
// Writes the buffers one after another from Pos on in one system call (more
// when the system takes fewer buffers or bytes at once), as OsFileWrite of
// their bytes joined would: the bytes written, -1 on failure (the same
// codes, 87 when they come to more than 2 GB).
int32_t OsFileWriteGather(int32_t Handle, int64_t Pos, const TOsWriteBuffer* Buffers, int32_t Count);

// Declares that no handle of any process ever locks a byte range of the file
// open as Handle (a kind of file that its users never lock): its reads and
// writes then skip the lock test, a system call each, and OsLockFileRange
// refuses Handle (33) so that the promise cannot be broken through it.
// False for an unknown handle.
bool OsFileDeclareNeverLocked(int32_t Handle);
// Whether OsFileDeclareNeverLocked was called for Handle.
bool OsFileNeverLocked(int32_t Handle);

// The size of an open file, -1 on failure.
int64_t OsFileSize(int32_t Handle);

// Sets the end of the file at Size (shorter or longer); needs write access.
bool OsFileTruncate(int32_t Handle, int64_t Size);

// Waits until the file's data written so far is on the disk; false on
// failure (the write may not be durable).
bool OsFileSync(int32_t Handle);

// Starts writing the file's data written so far to the disk and returns
// without waiting, so that the syncs of several files that follow overlap.
// Makes nothing durable: only OsFileSync does. Failures are left to it.
void OsFileSyncStart(int32_t Handle);

// Names the file open as Handle as it is now: its device and inode, its
// inode generation where the file system keeps one, its change time and its
// size. Another file put in its place, or any write or size change, gives
// another stamp. Empty on failure.
std::string OsFileStamp(int32_t Handle);

// Waits until the folder's entries (files created, renamed or deleted in it)
// are on the disk; an empty path is the current folder. False on failure.
bool OsDirSync(const std::string& Path);

// Deletes a file; fails with 32 while a handle has it open, 2 or 3 when
// missing, 5 for a folder.
bool OsFileDelete(const std::string& Path);

// Renames a file or folder; fails with 183 when the new name exists (in any
// case, unless it is the same entry), 32 while a handle has the file open.
bool OsFileRename(const std::string& OldPath, const std::string& NewPath);

// Creates one folder (183 when it exists, 3 when its parent is missing);
// removes an empty folder (145 when not empty).
bool OsCreateDir(const std::string& Path);
bool OsRemoveDir(const std::string& Path);

// One match of a search.
struct TOsFindData {
  std::string Name;  // without folder
  int32_t Time = 0;  // last change as packed date (high word) and time
  int64_t Size = 0;
  int32_t Attr = 0;
};

class TOsFindHandle;
struct TOsFindHandleDeleter {
  void operator()(TOsFindHandle* Handle) const;
};
// A running search; resetting it ends the search.
using TOsFindHandlePtr = std::unique_ptr<TOsFindHandle, TOsFindHandleDeleter>;

// Starts a search of Pattern (a folder and a name with the wildcards "*"
// and "?", compared ignoring case; "*.*" matches every name). Entries with
// an attribute in ExcludeAttr are skipped; "." and ".." are never returned.
// Fills Data with the first match; null when there is none (last error 2,
// or 3 when the folder is missing).
TOsFindHandlePtr OsFindFirst(const std::string& Pattern, int32_t ExcludeAttr, TOsFindData& Data);
// The next match; false (last error 18) when the search is exhausted.
bool OsFindNext(TOsFindHandle& Handle, TOsFindData& Data);
