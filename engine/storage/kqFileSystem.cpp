/*
 * Provides file access through a file-system interface, so that callers work alike on the
 * operating system's files and on other implementations. The base class builds existence tests,
 * copying and piecewise writing from primitives such as OpenFile, FileRead and FindFirstFile.
 * TkqOSFileSystem supplies those primitives by resolving a path against its base directory and
 * calling the platform layer. After opening, calls carry a handle and an explicit position, and
 * TkqFileSystemStream adds a current position on top. Handles and searches are released by
 * destructors, so a copy that raises midway still closes what it opened.
 */
#include "kqFileSystem.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "CvxFileNames.h"
#include "engine/foundation/kqDelCompat.h"
#include "platform/rtl/OsError.h"
#include "platform/os/OsLock.h"
#include "platform/os/OsPath.h"
#include "platform/os/RtlException.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Unicode.h"

namespace {

// The page size TkqOSFileSystem reports; its SetPageSize ignores requests for another.
constexpr int32_t kOSPageSize = 8192;
constexpr int32_t kCopyFileChunk = 4096;
// CopyOneFile reads up to this many bytes at once, so the buffer handed down to it must be at
// least this large.
constexpr int32_t kCopyFromChunk = 32768;
// The first code that is not looked up as an operating system error; GetErrorMessage has its own
// text for it.
constexpr int32_t kNoLockingSupport = 1000;

bool IsDelimiter(char16_t c) { return c == u'\\' || c == u'/'; }

// Keeps the last character even when it is a delimiter, so "/" stays "/" while "data//" becomes
// "data".
std::u16string WithoutTrailingDelimiter(std::u16string Path) {
  while (Path.size() > 1 && IsDelimiter(Path.back())) Path.pop_back();
  return Path;
}

// A colon also ends the directory part, so "c:table" gives "table". A path ending in a delimiter
// gives an empty name.
std::u16string FileNameOf(const std::u16string& Path) {
  size_t i = Path.find_last_of(u"\\/:");
  return i == std::u16string::npos ? Path : Path.substr(i + 1);
}

// Adds its separator without looking at Dir, which is why CopyFile and CopyFrom strip trailing
// delimiters first.
std::u16string Join(const std::u16string& Dir, const std::u16string& Name) { return Dir + u"/" + Name; }

[[noreturn]] void RaiseInOut(const char16_t* Fmt, const std::u16string& Path) {
  throw EInOutError(kqFormat(Fmt, {Path}));
}

// Closes a handle without changing the file system's last error, so that
// the caller sees the error of the step that failed.
void CloseKeepingError(TkqFileSystem& FileSystem, int32_t Handle) {
  // The close may set an error code of its own, so the code is read before it and put back after
  // it.
  int32_t saved = FileSystem.LastError();
  FileSystem.CloseFile(Handle);
  FileSystem.SetLastError(saved);
}

// Closes both handles of a copy, the target first, also when the copy raises.
// A copy that went through closes its target itself (CloseTarget), so that
// a failing close is raised; the handles a failed copy left open close here,
// where a close that raises (a container's) would end the program.
class TCopyHandles {
 public:
  TCopyHandles(TkqFileSystem& Source, TkqFileSystem& Target) : FSource(Source), FTarget(Target) {}
  ~TCopyHandles() {
    // Each close has its own try block, so a target that fails to close does not keep the source
    // from being closed.
    try {
      if (TkqFileSystem::IsValidHandle(Dst)) CloseKeepingError(FTarget, Dst);
    } catch (const std::exception&) {
      // The copy's own failure is the one raised.
    }
    try {
      if (TkqFileSystem::IsValidHandle(Src)) CloseKeepingError(FSource, Src);
    } catch (const std::exception&) {
    }
  }
  // Dst is cleared before the close: if CloseFile raises, the destructor finds no target handle
  // and does not close it a second time. Src is left to the destructor.
  void CloseTarget() {
    const int32_t Handle = Dst;
    Dst = -1;
    FTarget.CloseFile(Handle);
  }
  TCopyHandles(const TCopyHandles&) = delete;
  TCopyHandles& operator=(const TCopyHandles&) = delete;

  // -1 stands for a handle that was not opened or has already been given up.
  int32_t Src = -1, Dst = -1;

 private:
  TkqFileSystem& FSource;
  TkqFileSystem& FTarget;
};

void CopyTree(TkqFileSystem& From, const std::u16string& SrcDir, TkqFileSystem& To, const std::u16string& DstDir,
              std::vector<uint8_t>& Buffer);

// Buffer must hold kCopyFromChunk bytes. An existing Dst is handled as To.CreateFile decides;
// failing to open or create raises EInOutError, and the handles opened so far are closed by h.
void CopyOneFile(TkqFileSystem& From, const std::u16string& Src, TkqFileSystem& To, const std::u16string& Dst,
                 std::vector<uint8_t>& Buffer) {
  TCopyHandles h(From, To);
  h.Src = From.OpenFile(Src, OS_OPEN_READ);
  if (!TkqFileSystem::IsValidHandle(h.Src)) RaiseInOut(u"Cannot open source file \"%s\".", Src);
  h.Dst = To.CreateFile(Dst);
  if (!TkqFileSystem::IsValidHandle(h.Dst)) RaiseInOut(u"Cannot create file \"%s\".", Dst);
  // The size is read once, so bytes appended to the source during the copy are left out.
  const int64_t size = From.GetFileSize(h.Src);
  for (int64_t pos = 0; pos < size;) {
    // A 70000-byte file is read as 32768, 32768 and 4464 bytes. The position moves by what was
    // really read, so a short read is continued from where it stopped.
    const int32_t chunk = static_cast<int32_t>(std::min<int64_t>(kCopyFromChunk, size - pos));
    const int32_t got = From.FileRead(h.Src, pos, Buffer.data(), chunk);
    if (got <= 0) break;
    To.FileWrite(h.Dst, pos, Buffer.data(), got);
    pos += got;
  }
  h.CloseTarget();
}

// Closes the search also when a copy inside it raises.
class TSearch {
 public:
  explicit TSearch(TkqFileSystem& FileSystem) : FFileSystem(FileSystem) {}
  // Runs also when FindFirstFile found nothing, so FindFileClose has to accept a record without an
  // open search.
  ~TSearch() { FFileSystem.FindFileClose(Rec); }
  TSearch(const TSearch&) = delete;
  TSearch& operator=(const TSearch&) = delete;

  TkqFindFileRec Rec;

 private:
  TkqFileSystem& FFileSystem;
};

// Copies the contents of SrcDir into DstDir, which must already exist; only the directories below
// it are created here. Each level of the recursion holds its own search open, while the one buffer
// is shared, since it is in use only inside CopyOneFile. The first failure raises and leaves what
// was copied so far in place.
void CopyTree(TkqFileSystem& From, const std::u16string& SrcDir, TkqFileSystem& To, const std::u16string& DstDir,
              std::vector<uint8_t>& Buffer) {
  TSearch search(From);
  // The attribute mask has to admit directories, because the recursion depends on seeing them. The
  // search must not report "." or "..", as the loop descends into each directory it is given.
  for (bool found = From.FindFirstFile(Join(SrcDir, u"*.*"), 511, search.Rec); found;
       found = From.FindNextFile(search.Rec)) {
    const std::u16string src = Join(SrcDir, search.Rec.Name), dst = Join(DstDir, search.Rec.Name);
    if (search.Rec.Attr & OS_FA_DIRECTORY) {
      // The directory must exist before the recursive call creates files in it.
      if (!To.CreateDir(dst)) RaiseInOut(u"Cannot create directory \"%s\".", dst);
      CopyTree(From, src, To, dst, Buffer);
    } else {
      CopyOneFile(From, src, To, dst, Buffer);
    }
  }
}

// Has to run after each successful search step, because callers read these fields and not
// FindData. Names arrive as UTF-8 and are converted here.
void FillFromOs(TkqFindFileRec& Rec) {
  Rec.Time = Rec.FindData.Time;
  Rec.Size = Rec.FindData.Size;
  Rec.Attr = Rec.FindData.Attr;
  Rec.Name = Utf8ToUtf16(Rec.FindData.Name);
}

}  // namespace

// ---------------------------------------------------------------------------
// TkqFileSystem

std::u16string TkqFileSystem::BaseDirectory() const { return u"/"; }

bool TkqFileSystem::ForcePath(const std::u16string&) { return true; }

// Codes below 1000 are looked up as operating system errors, 1000 has a fixed text, and larger
// ones share "Unknown reason".
std::u16string TkqFileSystem::GetErrorMessage(int32_t ErrorCode) {
  if (ErrorCode < kNoLockingSupport) return Utf8ToUtf16(OsErrorText(static_cast<uint32_t>(ErrorCode)));
  if (ErrorCode == kNoLockingSupport) return u"No locking support";
  return u"Unknown reason";
}

// Mask 0 does not ask for directories; the attribute is still tested, so the answer does not rest
// on how an implementation applies the mask.
bool TkqFileSystem::FileExists(const std::u16string& FileName) {
  TSearch search(*this);
  return FindFirstFile(FileName, 0, search.Rec) && !(search.Rec.Attr & OS_FA_DIRECTORY);
}

// The trailing delimiter goes because the search looks for an entry by its name. The mask admits
// directories besides plain files, so the attribute of the entry found decides.
bool TkqFileSystem::DirectoryExists(const std::u16string& DirName) {
  TSearch search(*this);
  return FindFirstFile(WithoutTrailingDelimiter(DirName), OS_FA_DIRECTORY, search.Rec) &&
         (search.Rec.Attr & OS_FA_DIRECTORY);
}

// When Target is an existing directory the file goes into it under its own name: "/a/t.dat" copied
// to "/b/" becomes "/b/t.dat". Failures of opening, reading or writing return false, unlike in
// CopyFrom, which raises, and a partly written target remains.
bool TkqFileSystem::CopyFile(const std::u16string& Source, const std::u16string& Target) {
  const std::u16string target = DirectoryExists(Target) ? Join(WithoutTrailingDelimiter(Target), FileNameOf(Source))
                                                        : Target;
  TCopyHandles h(*this, *this);
  h.Src = OpenFile(Source, OS_OPEN_READ);
  if (!IsValidHandle(h.Src)) return false;
  h.Dst = CreateFile(target);
  if (!IsValidHandle(h.Dst)) return false;
  std::vector<uint8_t> buffer(kCopyFileChunk);
  // The size is not asked for; a read shorter than the chunk marks the end. A 5000-byte file takes
  // reads of 4096 and 904 bytes, and an 8192-byte file takes two full reads and one of 0.
  for (int64_t pos = 0;; pos += kCopyFileChunk) {
    const int32_t got = FileRead(h.Src, pos, buffer.data(), kCopyFileChunk);
    if (got < 0) return false;
    if (got > 0 && FileWrite(h.Dst, pos, buffer.data(), got) != got) return false;
    if (got < kCopyFileChunk) {
      h.CloseTarget();
      return true;
    }
  }
}

// FileSystem is the source and this object the target. One buffer is allocated here for the whole
// tree.
void TkqFileSystem::CopyFrom(TkqFileSystem& FileSystem, const std::u16string& SrcDirName,
                             const std::u16string& DstDirName) {
  std::vector<uint8_t> buffer(kCopyFromChunk);
  CopyTree(FileSystem, WithoutTrailingDelimiter(SrcDirName), *this, WithoutTrailingDelimiter(DstDirName), buffer);
}

// Writes the pieces one by one in the order given and stops at the first short write; the pieces
// before it stay written. No pieces count as success.
bool TkqFileSystem::FileWritePieces(int32_t Handle, const TkqWritePiece* Pieces, int32_t Count) {
  for (int32_t i = 0; i < Count; ++i)
    if (FileWrite(Handle, Pieces[i].Pos, Pieces[i].Data, Pieces[i].Count) != Pieces[i].Count) return false;
  return true;
}

// ---------------------------------------------------------------------------
// TkqOSFileSystem

std::string TkqOSFileSystem::OsName(const std::u16string& FileName) { return Utf16ToUtf8(ExpandFileName(FileName)); }

int32_t TkqOSFileSystem::GetPageSize() { return kOSPageSize; }

void TkqOSFileSystem::SetPageSize(int32_t) {}

void TkqOSFileSystem::SetLastError(int32_t Code) { SetLastOSError(static_cast<uint32_t>(Code)); }

int32_t TkqOSFileSystem::GetLastError() { return static_cast<int32_t>(GetLastOSError()); }

namespace {

// A file of a kind that is never locked reads and writes without the lock test.
int32_t DeclareKind(const std::u16string& FilePath, int32_t Handle) {
  // The path is known only at this point, since later calls carry just the handle, so the kind has
  // to be declared right after opening. A failed open passes through unchanged.
  if (Handle >= 0 && CvxFileNameNeverLocked(FilePath)) OsFileDeclareNeverLocked(Handle);
  return Handle;
}

}  // namespace

int32_t TkqOSFileSystem::CreateFile(const std::u16string& FilePath) {
  return DeclareKind(FilePath, OsFileCreate(OsName(FilePath)));
}

int32_t TkqOSFileSystem::OpenFile(const std::u16string& FilePath, int32_t Mode) {
  // The sharing bits are cleared before the exclusive one is set, because OR alone would leave the
  // caller's sharing in the mode. The other bits stay as requested.
  if (PhysicallyExclusive()) Mode = (Mode & ~OS_SHARE_DENY_NONE) | OS_SHARE_EXCLUSIVE;
  return DeclareKind(FilePath, OsFileOpen(OsName(FilePath), static_cast<uint32_t>(Mode)));
}

// A negative position reads nothing and does not reach the system call.
int32_t TkqOSFileSystem::FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) {
  if (Pos < 0) return 0;
  return OsFileRead(Handle, Pos, Data, Count);
}

// A negative position reports 0 bytes written, which a caller comparing with Count sees as a
// failure.
int32_t TkqOSFileSystem::FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) {
  if (Pos < 0) return 0;
  return OsFileWrite(Handle, Pos, Data, Count);
}

void TkqOSFileSystem::FileWillRead(int32_t Handle, int64_t Pos, int64_t Count) { OsFileWillRead(Handle, Pos, Count); }

// The pieces come in either order; the system call takes the buffers from
// the range's first byte on.
bool TkqOSFileSystem::FileWritePieces(int32_t Handle, const TkqWritePiece* Pieces, int32_t Count) {
  // Returns before Pieces[0] is looked at, which an empty array does not have.
  if (Count <= 0) return true;
  // The first two pieces decide the direction for all of them. The pieces must adjoin without
  // gaps, since only one start position is passed on: pieces of 8192 bytes at 8192 and 0 are
  // reversed and written as 16384 bytes from 0.
  const bool descending = Count > 1 && Pieces[1].Pos < Pieces[0].Pos;
  std::vector<TOsWriteBuffer> buffers(static_cast<size_t>(Count));
  int64_t total = 0;
  for (int32_t i = 0; i < Count; ++i) {
    const TkqWritePiece& piece = Pieces[descending ? Count - 1 - i : i];
    buffers[static_cast<size_t>(i)] = {piece.Data, piece.Count};
    total += piece.Count;
  }
  const int64_t pos = Pieces[descending ? Count - 1 : 0].Pos;
  // A total beyond 32 bits, or a negative start, goes through the base class, which writes piece
  // by piece; there a negative position writes 0 bytes and so gives false.
  if (pos < 0 || total > INT32_MAX) return TkqFileSystem::FileWritePieces(Handle, Pieces, Count);
  return OsFileWriteGather(Handle, pos, buffers.data(), Count) == total;
}

int64_t TkqOSFileSystem::GetFileSize(int32_t Handle) { return GetFileSize64(Handle); }

// Only shrinks a file: a size equal to or above the current one changes nothing and raises
// nothing.
void TkqOSFileSystem::SetFileSize(int32_t Handle, int64_t Size) {
  if (Size < GetFileSize(Handle) && !TruncateFile(Handle, Size)) throw EInOutError(u"Cannot set end of of file", GetLastOSError());
}

bool TkqOSFileSystem::FileSync(int32_t Handle) { return OsFileSync(Handle); }

void TkqOSFileSystem::FileSyncStart(int32_t Handle) { OsFileSyncStart(Handle); }

bool TkqOSFileSystem::SyncDirectory(const std::u16string& DirPath) { return OsDirSync(OsName(DirPath)); }

std::string TkqOSFileSystem::FileStamp(int32_t Handle) { return OsFileStamp(Handle); }

// A position equal to the size is already the end, so an empty file is at its end at 0. The size
// is asked for on each call.
bool TkqOSFileSystem::EndOfFile(int32_t Handle, int64_t Pos) { return Pos >= GetFileSize(Handle); }

void TkqOSFileSystem::CloseFile(int32_t Handle) {
  if (IsValidHandle(Handle)) OsFileClose(Handle);
}

// Answers 1 for a lock taken and 0 for one refused, the two values TkqFileSystemStream::LockRange
// accepts without raising. The unnamed last parameter is ignored, so reading and writing ask for
// the same lock.
int32_t TkqOSFileSystem::LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool) {
  return LockFileRange(Handle, static_cast<uint32_t>(StartPos), static_cast<uint32_t>(EndPos)) ? 1 : 0;
}

void TkqOSFileSystem::UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool) {
  UnlockFileRange(Handle, static_cast<uint32_t>(StartPos), static_cast<uint32_t>(EndPos));
}

// Turns the end position into a length: 768 to 778 waits for 10 bytes. An empty or reversed range
// returns 0 without waiting.
int32_t TkqOSFileSystem::WaitFileUnlocked(int32_t Handle, int64_t StartPos, int64_t EndPos, int32_t TimeoutMs) {
  return EndPos > StartPos ? OsWaitRangeUnlocked(Handle, StartPos, EndPos - StartPos, TimeoutMs) : 0;
}

bool TkqOSFileSystem::CreateDir(const std::u16string& DirPath) { return OsCreateDir(OsName(DirPath)); }

bool TkqOSFileSystem::RemoveDir(const std::u16string& DirPath) { return OsRemoveDir(OsName(DirPath)); }

bool TkqOSFileSystem::FindFirstFile(const std::u16string& Path, int32_t Attr, TkqFindFileRec& FindFileRec) {
  // Attr names what the caller also wants, and the system call wants what to leave out. With Attr
  // 0 all four kinds are excluded; with OS_FA_DIRECTORY the other three are.
  FindFileRec.ExcludeAttr = ~Attr & (OS_FA_HIDDEN | OS_FA_SYSFILE | OS_FA_VOLUMEID | OS_FA_DIRECTORY);
  FindFileRec.FindHandle = OsFindFirst(OsName(Path), FindFileRec.ExcludeAttr, FindFileRec.FindData);
  if (!FindFileRec.FindHandle) return false;
  FillFromOs(FindFileRec);
  return true;
}

// Gives false after FindFileClose too, because the handle is then null. On false the record's
// copied fields keep the last entry found.
bool TkqOSFileSystem::FindNextFile(TkqFindFileRec& FindFileRec) {
  if (!FindFileRec.FindHandle || !OsFindNext(*FindFileRec.FindHandle, FindFileRec.FindData)) return false;
  FillFromOs(FindFileRec);
  return true;
}

void TkqOSFileSystem::FindFileClose(TkqFindFileRec& FindFileRec) { FindFileRec.FindHandle.reset(); }

bool TkqOSFileSystem::DeleteFile(const std::u16string& FileName) { return OsFileDelete(OsName(FileName)); }

bool TkqOSFileSystem::RenameFile(const std::u16string& OldName, const std::u16string& NewName) {
  return OsFileRename(OsName(OldName), OsName(NewName));
}

// Without a base directory names pass unchanged. The path calls of this class come through here by
// way of OsName.
std::u16string TkqOSFileSystem::ExpandFileName(const std::u16string& FileName) {
  if (FBaseDirectory.empty()) return FileName;
  return ResolveRelativePath(FBaseDirectory, FileName);
}

// ---------------------------------------------------------------------------
// TkqFileSystemStream

namespace {

// Shows the expanded path, so the message tells where a relative name was looked for. The error
// code is a parameter because expanding the name may itself change the last error.
std::u16string StreamErrorText(const char16_t* Fmt, const std::u16string& FileName, int32_t Error) {
  const std::u16string expanded = Utf8ToUtf16(OsExpandFileName(Utf16ToUtf8(FileName)));
  return kqFormat(Fmt, {expanded, OsErrorText(static_cast<uint32_t>(Error))});
}

}  // namespace

// Either leaves a valid handle or raises, so a constructed stream is open. An existing file on
// create and a missing one on open get exception types of their own, so that callers can tell them
// from other failures.
TkqFileSystemStream::TkqFileSystemStream(const std::u16string& FileName, int32_t Mode, TkqFileSystem& FileSystem)
    : FFileName(FileName), FFileSystem(&FileSystem) {
  if (static_cast<uint32_t>(Mode) == fmCreate) {
    FHandle = FileSystem.CreateFile(FileName);
    if (TkqFileSystem::IsValidHandle(FHandle)) return;
    // Read before the text is built, as that work may replace the last error.
    const int32_t error = FileSystem.LastError();
    const std::u16string text = StreamErrorText(u"Cannot create file \"%s\". %s", FileName, error);
    if (error == static_cast<int32_t>(OS_ERROR_ALREADY_EXISTS)) throw EkqFileAlreadyExistsError(text);
    throw EFCreateError(text);
  }
  FHandle = FileSystem.OpenFile(FileName, Mode);
  if (TkqFileSystem::IsValidHandle(FHandle)) return;
  const int32_t error = FileSystem.LastError();
  const std::u16string text = StreamErrorText(u"Cannot open file \"%s\". %s", FileName, error);
  if (error == static_cast<int32_t>(OS_ERROR_FILE_NOT_FOUND)) throw EkqFileNotFoundError(text);
  throw EFOpenError(text);
}

TkqFileSystemStream::TkqFileSystemStream(int32_t Handle, TkqFileSystem& FileSystem)
    : FHandle(Handle), FFileSystem(&FileSystem) {}

// The stream takes over the handle and closes it in its destructor, so the caller must not close
// it as well. The file system is held by pointer and has to outlive the stream.
std::unique_ptr<TkqFileSystemStream> TkqFileSystemStream::CreateFromHandle(int32_t Handle, TkqFileSystem& FileSystem) {
  return std::unique_ptr<TkqFileSystemStream>(new TkqFileSystemStream(Handle, FileSystem));
}

TkqFileSystemStream::~TkqFileSystemStream() {
  if (TkqFileSystem::IsValidHandle(FHandle)) FFileSystem->CloseFile(FHandle);
}

// The position moves by the bytes delivered, not by Count, so the next read continues after a
// short one.
int32_t TkqFileSystemStream::Read(void* Buffer, int32_t Count) {
  const int32_t n = FFileSystem->FileRead(FHandle, FPosition, Buffer, Count);
  FPosition += n;
  return n;
}

int32_t TkqFileSystemStream::Write(const void* Buffer, int32_t Count) {
  const int32_t n = FFileSystem->FileWrite(FHandle, FPosition, Buffer, Count);
  FPosition += n;
  return n;
}

// Only changes the stored position, with no check against the file's bounds. From the end, Offset
// is added to the size: -28 in a 100-byte file gives 72. An unknown Origin leaves the position and
// returns it.
int64_t TkqFileSystemStream::Seek(int64_t Offset, uint16_t Origin) {
  switch (Origin) {
    case soFromBeginning: FPosition = Offset; break;
    case soFromCurrent: FPosition += Offset; break;
    case soFromEnd: FPosition = FFileSystem->GetFileSize(FHandle) + Offset; break;
    default: break;
  }
  return FPosition;
}

// Takes a length, while the file system takes an end position. A refused lock returns false so the
// caller can retry; a result other than 0 or 1 raises with that code.
bool TkqFileSystemStream::LockRange(int64_t StartPos, int64_t Length, bool ForWrite) {
  const int32_t result = FFileSystem->LockFile(FHandle, StartPos, StartPos + Length, ForWrite);
  if (result == 1) return true;
  if (result == 0) return false;
  throw EStreamError(kqFormat(u"Cannot lock storage \"%s\"; error code = %d", {FFileName, result}));
}

void TkqFileSystemStream::UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite) {
  FFileSystem->UnlockFile(FHandle, StartPos, StartPos + Length, ForWrite);
}

// Tests by taking a write lock and giving it back, so the range is briefly held here and the
// answer may be outdated once returned. Error codes below 0 count as locked instead of raising as
// in LockRange.
bool TkqFileSystemStream::IsRangeLocked(int64_t StartPos, int64_t Length) {
  if (FFileSystem->LockFile(FHandle, StartPos, StartPos + Length, true) <= 0) return true;
  FFileSystem->UnlockFile(FHandle, StartPos, StartPos + Length, true);
  return false;
}
