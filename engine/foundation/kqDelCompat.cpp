/*
 * Puts path spelling, folder creation, folder clearing and open-file helpers on top of the Os
 * layer. Paths stay UTF-16 here and pass through Native to become UTF-8 for an Os call. Clearing
 * runs in a circle: ClearDirectory checks the path and hands it to ClearEntries, which sends each
 * subfolder to RemoveFolder, which calls ClearDirectory again before removing the folder itself. A
 * refused deletion leaves that circle as an ERtlException, while the refusal of an unsuitable path
 * is a plain false.
 */
#include "kqDelCompat.h"

#include <vector>

#include "platform/os/OsDir.h"
#include "platform/rtl/OsError.h"
#include "platform/os/OsFile.h"
#include "platform/os/OsLock.h"
#include "platform/os/RtlException.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Unicode.h"

namespace {

bool IsDelimiter(char16_t c) { return c == u'\\' || c == u'/'; }

bool HasDrive(const std::u16string& Path) {
  return Path.size() >= 2 && Path[1] == u':' &&
         ((Path[0] >= u'A' && Path[0] <= u'Z') || (Path[0] >= u'a' && Path[0] <= u'z'));
}

bool IsRootOrDrive(const std::u16string& Path) {
  // An empty path finds no other character either and counts as root, so substr(1) below is not
  // reached with an empty string, for which it would throw.
  if (Path.find_first_not_of(u"\\/") == std::u16string::npos) return true;
  const std::u16string rest = Path.substr(1);
  return rest == u":" || rest == u":\\" || rest == u":/";
}

std::u16string WithoutTrailingDelimiter(std::u16string Path) {
  // One delimiter goes, not a run of them: "a//" becomes "a/", and "/" becomes empty, which
  // callers have to handle.
  if (!Path.empty() && IsDelimiter(Path.back())) Path.pop_back();
  return Path;
}

std::u16string Join(const std::u16string& Folder, const std::u16string& Name) {
  if (Folder.empty() || IsDelimiter(Folder.back())) return Folder + Name;
  return Folder + u'/' + Name;
}

bool StartsWith(const std::u16string& S, const char16_t* Prefix) {
  return S.compare(0, std::char_traits<char16_t>::length(Prefix), Prefix) == 0;
}

std::string Native(const std::u16string& Path) { return Utf16ToUtf8(Path); }

[[noreturn]] void RaisePathError(const char16_t* Fmt, const std::u16string& Path) {
  throw ERtlException(kqFormat(Fmt, {Path}));
}

void DeleteEntry(const std::u16string& Path, bool IsLink) {
  const bool deleted = IsLink ? OsDeleteLink(Native(Path)) : OsFileDelete(Native(Path));
  if (!deleted) RaisePathError(u"Cannot delete file \"%s\".", Path);
}

void RemoveFolder(const std::u16string& Path) {
  // Emptying comes first and returns here for the folders further down, so folders are removed
  // from the deepest level upwards.
  ClearDirectory(Path, true);
  if (!OsRemoveDir(Native(Path))) RaisePathError(u"Cannot remove directory \"%s\".", Path);
}

// Clears the folder Dir, known to exist and to be no link.
void ClearEntries(const std::u16string& Dir, bool Recursive) {
  std::vector<TOsDirEntry> entries;
  if (!OsListDirectory(Native(Dir), entries)) return;
  for (const TOsDirEntry& e : entries) {
    const std::u16string path = Join(Dir, Utf8ToUtf16(e.Name));
    // A link to a folder is chosen like a folder but removed as a link.
    const bool folder = e.Kind == TOsEntryKind::Directory ||
                        (e.Kind == TOsEntryKind::Link && OsDirectoryExists(Native(path)));
    // Without Recursive, folders and links to folders stay. With it, those whose name starts with
    // "." still stay; a plain file with such a name is deleted in both cases.
    if (folder && (!Recursive || e.Name[0] == '.')) continue;
    // Asks for the kind, not for folder: a link to a folder must reach DeleteEntry, or the content
    // of its target would be cleared.
    if (e.Kind == TOsEntryKind::Directory)
      RemoveFolder(path);
    else
      DeleteEntry(path, e.Kind == TOsEntryKind::Link);
  }
}

}  // namespace

std::u16string DirectoryOfPath(const std::u16string& Path) {
  size_t i = Path.find_last_of(u"\\/:");
  if (i == std::u16string::npos) return {};
  // "a/b" gives "a". The delimiter is kept in "/a", which gives "/", and in "C:\a", which gives
  // "C:\", because without it the root would be lost.
  if (IsDelimiter(Path[i]) && i > 0 && !IsDelimiter(Path[i - 1]) && Path[i - 1] != u':') return Path.substr(0, i);
  return Path.substr(0, i + 1);
}

bool PathIsRelative(const std::u16string& Path) { return !HasDrive(Path) && (Path.empty() || !IsDelimiter(Path[0])); }

// The empty path needs its own test, since it is not relative by a drive or delimiter but must not
// count as absolute. "C:a" does count as absolute.
bool IsAbsolutePath(const std::u16string& Path) { return !Path.empty() && !PathIsRelative(Path); }

std::u16string ResolveRelativePath(const std::u16string& Base, const std::u16string& FileName) {
  if (FileName.empty()) return Base.empty() || !IsDelimiter(Base.back()) ? Base + u'/' : Base;
  if (IsAbsolutePath(FileName) || Base.empty()) return FileName;
  const bool rooted = IsDelimiter(Base[0]);
  std::u16string base = WithoutTrailingDelimiter(Base);
  std::u16string rest = FileName;
  if (StartsWith(rest, u".\\") || StartsWith(rest, u"./")) rest.erase(0, 2);
  while (StartsWith(rest, u"..\\") || StartsWith(rest, u"../")) {
    // Each "../" takes one folder off: "/a/b" with "../../c" goes to "/a", then "/", and ends as
    // "/c". At "/" further steps change nothing.
    base = DirectoryOfPath(base);
    rest.erase(0, 3);
  }
  // The root lost its only delimiter above; a relative base may run out.
  if (base.empty()) return rooted ? u"/" + rest : rest;
  return Join(base, rest);
}

bool IsDirectory(const std::u16string& Path) { return OsDirectoryExists(Native(Path)); }

bool CreateDirectoryChain(const std::u16string& Dir) {
  const std::u16string dir = WithoutTrailingDelimiter(Dir);
  // Ends the recursion: the root has become empty by now, and a bare drive is taken as present
  // without asking the system.
  if (dir.empty() || IsRootOrDrive(dir) || IsDirectory(dir)) return true;
  const std::u16string parent = DirectoryOfPath(dir);
  // A path ending in ":" such as "ab:" is its own parent; without the comparison the recursion
  // would not end.
  if (!parent.empty() && parent != dir && !CreateDirectoryChain(parent)) return false;
  // Somebody else may create it at the same moment.
  return OsCreateDir(Native(dir)) || IsDirectory(dir);
}

bool ClearDirectory(const std::u16string& Dir, bool Recursive) {
  // Only a full path below the root: a relative one would depend on the
  // current folder, and a drive means nothing here.
  if (Dir.empty() || !IsDelimiter(Dir[0]) || IsRootOrDrive(Dir)) return false;
  const std::u16string dir = WithoutTrailingDelimiter(Dir);
  if (!IsDirectory(dir)) return false;
  ClearEntries(dir, Recursive);
  return true;
}

int64_t GetFileSize64(int32_t Handle) {
  int64_t size = OsFileSize(Handle);
  // A negative size alone is not taken as failure; it raises when an error number is set as well,
  // and is otherwise returned as it is.
  if (size < 0 && OsGetLastError() != OS_ERROR_SUCCESS)
    throw ERtlException(kqFormat(u"Windows cannot determine file size (%d).", {OsGetLastError()}));
  return size;
}

bool TruncateFile(int32_t Handle, int64_t Position) { return OsFileTruncate(Handle, Position); }

bool LockFileRange(int32_t Handle, uint32_t From, uint32_t To) {
  // The error number is set by hand because no system call is made for a reversed range, and
  // callers look for the reason in GetLastOSError.
  if (To < From) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  // To is exclusive: 10 to 20 covers 10 bytes. Subtracting in 64 bits keeps lengths above 2^31
  // positive.
  return OsLockFileRange(Handle, From, int64_t{To} - From);
}

// Computes offset and length exactly as LockFileRange does, so the same From and To describe the
// same range.
bool UnlockFileRange(int32_t Handle, uint32_t From, uint32_t To) {
  if (To < From) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  return OsUnlockFileRange(Handle, From, int64_t{To} - From);
}

uint32_t GetLastOSError() { return OsGetLastError(); }

void SetLastOSError(uint32_t Code) { OsSetLastError(Code); }
