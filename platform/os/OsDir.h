// File-name-level calls that the file handles of OsFile do not cover: whether
// a file or folder exists, the size of a file by name, the entries of a
// folder as they are on disk (symbolic links reported as links, never
// followed), removing a link itself, and the creation of a new file that
// never reuses or follows an existing name. Names resolve case-insensitively
// (OsResolvePath). Safe from any thread; a failure leaves a Windows error
// number as the thread's last error (OsGetLastError, OsFile.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// An existing entry that is not a folder (links are followed).
bool OsFileExists(const std::string& Path);
// An existing folder (links are followed).
bool OsDirectoryExists(const std::string& Path);
// The size of the file at Path, -1 when there is none.
int64_t OsFileSizeByName(const std::string& Path);

enum class TOsEntryKind { File, Directory, Link };

struct TOsDirEntry {
  std::string Name;  // without folder
  TOsEntryKind Kind;
};

// Every entry of the folder Dir except "." and "..", sorted by name; a
// symbolic link is a Link whatever it points to. False when the folder
// cannot be read (3 when it is missing).
bool OsListDirectory(const std::string& Dir, std::vector<TOsDirEntry>& Entries);

// Removes the symbolic link at Path itself; false (5) when Path is no link.
bool OsDeleteLink(const std::string& Path);

// Creates an empty file with permissions 0600, exclusively: fails with 80
// when the name exists in any form, a symbolic link included, so that a
// name in a shared folder is never taken over from somebody else.
bool OsCreateNewFile(const std::string& Path);
