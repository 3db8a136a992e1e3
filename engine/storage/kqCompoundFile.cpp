/*
 * Offers the files inside one container file through the interface of a file system. A typical
 * operation checks that the container is open, takes a read or write bracket for this object's
 * client, lets the container object do the work and turns an error code into the last error plus a
 * plain failure result. With shared access, objects on the same file use one container object from
 * a process-wide list; otherwise each has its own. Compress rebuilds the container in a second
 * file and swaps the two by renaming, and Open can undo a swap that was cut short.
 */
#include "kqCompoundFile.h"

#include <mutex>

#include "CvxFileNames.h"
#include "kqCompoundFileImpl.h"
#include "platform/rtl/OsError.h"
#include "platform/os/OsPath.h"
#include "platform/rtl/Unicode.h"

namespace {

// The containers opened with shared access, one per file. Open and close
// run under the list's lock.
struct TSharedContainers {
  std::mutex Lock;
  TkqObjectList<TkqCompoundFileImpl> List{true};
};

TSharedContainers& SharedContainers() {
  // Never destroyed: the sessions still open at exit are closed by a static
  // destructor that may run after this object's would, and use it.
  static TSharedContainers& containers = *new TSharedContainers;
  return containers;
}

// Both names are expanded first, so a relative and an absolute spelling of one path lead to the
// same container.
bool SameContainerName(const std::u16string& A, const std::u16string& B) {
  return OsSameFileName(OsExpandFileName(Utf16ToUtf8(A)), OsExpandFileName(Utf16ToUtf8(B)));
}

// The caller holds the list's lock, and the pointer is good only as long as a client keeps the
// container in the list.
TkqCompoundFileImpl* FindShared(const std::u16string& FileName) {
  TSharedContainers& shared = SharedContainers();
  for (int32_t i = 0; i < shared.List.Count(); ++i)
    if (SameContainerName(shared.List.GetItem(i)->FileName(), FileName)) return shared.List.GetItem(i);
  return nullptr;
}

// db.cvxd with ".tmp" becomes db.tmp.cvxd.
std::u16string InsertBeforeExtension(const std::u16string& FileName, const std::u16string& Insert) {
  const size_t dot = FileName.find_last_of(u'.');
  const size_t delimiter = FileName.find_last_of(u"\\/");
  // A dot in a folder name is no extension: data.v2/db has its last dot before the last delimiter,
  // so ".tmp" is appended and gives data.v2/db.tmp.
  if (dot == std::u16string::npos || (delimiter != std::u16string::npos && dot < delimiter)) return FileName + Insert;
  return FileName.substr(0, dot) + Insert + FileName.substr(dot);
}

// A stored name that names a file in the target folder itself.
bool IsPlainFileName(const std::u16string& Name) {
  return !Name.empty() && Name != u"." && Name != u".." && !HasPathPart(Name);
}

std::u16string InFolder(const std::u16string& DirName, const std::u16string& Name) {
  // An empty folder leaves the name as it is, and a delimiter is added only where none ends the
  // folder: "out" and "a.dat" give "out/a.dat".
  if (DirName.empty() || IsPathDelimiter(DirName.back())) return DirName + Name;
  return DirName + u"/" + Name;
}

}  // namespace

TkqCompoundFileIntf::TkqCompoundFileIntf() = default;

TkqCompoundFileIntf::~TkqCompoundFileIntf() {
  try {
    Close();
  } catch (const std::exception&) {
    // A destructor cannot report it; the container object closes itself.
  }
}

void TkqCompoundFileIntf::CheckOpen() const {
  if (!IsOpen()) throw EInOutError(kqFormat(u"Compound file \"%s\" not open.", {FFileName}));
}

void TkqCompoundFileIntf::CheckWritable() const {
  CheckOpen();
  if (FReadOnly) throw EInOutError(kqFormat(u"Compound file \"%s\" not open for writing.", {FFileName}));
}

// Open reads these settings once, and Close reads the shared setting again to choose how to
// release the container, so they must not change in between.
void TkqCompoundFileIntf::CheckClosedForChange() const {
  if (IsOpen()) throw EkqCompoundFileError(u"Compound file is already open.");
}

void TkqCompoundFileIntf::SetFileName(const std::u16string& Value) {
  CheckClosedForChange();
  FFileName = Value;
}

void TkqCompoundFileIntf::SetReadOnly(bool Value) {
  CheckClosedForChange();
  FReadOnly = Value;
}

void TkqCompoundFileIntf::SetExclusive(bool Value) {
  CheckClosedForChange();
  FExclusive = Value;
}

void TkqCompoundFileIntf::SetSharedAccess(bool Value) {
  CheckClosedForChange();
  FSharedAccess = Value;
}

// Takes a code of either sign, since the container returns its codes negated: Failed(-32) sets the
// last error to 32 and returns -1.
int32_t TkqCompoundFileIntf::Failed(int32_t Code) {
  SetLastError(Code < 0 ? -Code : Code);
  return -1;
}

bool TkqCompoundFileIntf::Fail(int32_t Code) {
  Failed(Code);
  return false;
}

// A handle is a slot index plus kFirstHandle. The subtraction is done in 64 bits so that no handle
// value can overflow it, and an empty slot, left by CloseFile, counts as an invalid handle.
TkqVirtualFile* TkqCompoundFileIntf::HandleFile(int32_t Handle) {
  const int64_t slot = int64_t{Handle} - kFirstHandle;
  if (slot < 0 || slot >= static_cast<int64_t>(FFileHandles.size()) || !FFileHandles[slot]) {
    SetLastError(static_cast<int32_t>(OS_ERROR_INVALID_HANDLE));
    return nullptr;
  }
  return FFileHandles[slot];
}

// ---------------------------------------------------------------------------
// Open and close

bool TkqCompoundFileIntf::RestoreCompressBackup(const std::u16string& FileName, TkqFileSystem* Files) {
  TkqOSFileSystem osFiles;
  TkqFileSystem& os = Files ? *Files : osFiles;
  const std::u16string temporary = InsertBeforeExtension(FileName, u".tmp");
  const std::u16string backup = InsertBeforeExtension(FileName, u".bak");
  // No container under its own name, but both the temporary and the backup file: this is what
  // Compress leaves when it is stopped between its two renames. In any other state nothing is
  // touched.
  if (os.FileExists(FileName) || !os.FileExists(temporary) || !os.FileExists(backup)) return false;
  if (!os.RenameFile(backup, FileName)) return false;
  // The temporary file goes only after the backup has its name back; if that rename fails, all the
  // files stay and a later Open can try again.
  os.DeleteFile(temporary);
  return true;
}

// The client is registered first because the container is opened on its behalf, and it is freed
// again on every failure. FClientHdl is set last, so a failed open leaves it unchanged.
void TkqCompoundFileIntf::OpenNew(TkqCompoundFileImpl& Impl) {
  const int32_t client = Impl.AddClient();
  try {
    try {
      Impl.Open(client);
    } catch (const EInOutError&) {
      // Without a backup to restore, the error of the first attempt goes on to the caller; after a
      // restore there is exactly one more attempt.
      if (!RestoreCompressBackup(FFileName, FContainerFiles)) throw;
      Impl.Open(client);
    }
  } catch (...) {
    Impl.FreeClient(client);
    throw;
  }
  FClientHdl = client;
}

void TkqCompoundFileIntf::Open() {
  if (IsOpen()) return;
  const bool exclusive = FExclusive || PhysicallyExclusive();
  if (!FSharedAccess) {
    auto impl = std::make_unique<TkqCompoundFileImpl>(FFileName, FReadOnly, exclusive, FContainerFiles);
    OpenNew(*impl);
    // Handed over only after OpenNew succeeded; if it throws, the local pointer destroys the
    // container and this object stays closed.
    FPrivateImpl = std::move(impl);
    FCompoundFileImpl = FPrivateImpl.get();
  } else {
    TSharedContainers& shared = SharedContainers();
    // Held from the search to the Add, so two threads that open the same file cannot each create a
    // container for it.
    std::lock_guard<std::mutex> lock(shared.Lock);
    // A joining client takes the container in the mode its first opener chose; its own FReadOnly
    // still decides what CheckWritable allows.
    if (TkqCompoundFileImpl* existing = FindShared(FFileName)) {
      FClientHdl = existing->AddClient();
      FCompoundFileImpl = existing;
      return;
    }
    auto impl = std::make_unique<TkqCompoundFileImpl>(FFileName, FReadOnly, exclusive, FContainerFiles);
    OpenNew(*impl);
    FCompoundFileImpl = impl.get();
    shared.List.Add(std::move(impl));
  }
  FPageSize = FCompoundFileImpl->PageSize();
}

void TkqCompoundFileIntf::Close() {
  if (!IsOpen()) return;
  // Files this client left open are closed while the container still exists. CloseFile empties a
  // slot without removing it, so the indexes stay right during the loop.
  for (int32_t i = static_cast<int32_t>(FFileHandles.size()) - 1; i >= 0; --i)
    if (FFileHandles[i]) CloseFile(i + kFirstHandle);
  TkqCompoundFileImpl& impl = *FCompoundFileImpl;
  impl.CheckClientIdle(FClientHdl);
  if (!FSharedAccess) {
    impl.Close();
    impl.CheckClosed();
    FPrivateImpl.reset();
  } else {
    TSharedContainers& shared = SharedContainers();
    // The same lock as in Open: without it a new client could join after HasOtherClients said no
    // and be left with a removed container.
    std::lock_guard<std::mutex> lock(shared.Lock);
    if (impl.HasOtherClients(FClientHdl)) {
      impl.FreeClient(FClientHdl);
    } else {
      impl.Close();
      impl.CheckClosed();
      // The list owns the container, so impl must not be used after this line; the member pointer
      // is cleared just below.
      shared.List.Remove(&impl);
    }
  }
  FCompoundFileImpl = nullptr;
  FClientHdl = 0;
  FFileHandles.clear();
}

// ---------------------------------------------------------------------------
// File-system operations

int32_t TkqCompoundFileIntf::GetPageSize() { return IsOpen() ? FCompoundFileImpl->PageSize() : FPageSize; }

// The new file always gets a new slot at the end. Slots are not used again before Close empties
// the table, so an old handle cannot come to mean another file while the container stays open.
int32_t TkqCompoundFileIntf::CreateFile(const std::u16string& FilePath) {
  CheckWritable();
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, true);
  if (bracket.Result() != 0) return Failed(bracket.Result());
  TkqVirtualFile* file = nullptr;
  const int32_t result = FCompoundFileImpl->CreateFile(FilePath, file);
  if (result != 0) return Failed(result);
  FFileHandles.push_back(file);
  return static_cast<int32_t>(FFileHandles.size()) - 1 + kFirstHandle;
}

// The open mode is ignored. A read bracket is enough even for a file that will be written, because
// FileWrite checks for write access and takes a write bracket itself.
int32_t TkqCompoundFileIntf::OpenFile(const std::u16string& FilePath, int32_t) {
  CheckOpen();
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, false);
  if (bracket.Result() != 0) return Failed(bracket.Result());
  TkqVirtualFile* file = nullptr;
  const int32_t result = FCompoundFileImpl->OpenFile(FilePath, file);
  if (result != 0) return Failed(result);
  FFileHandles.push_back(file);
  return static_cast<int32_t>(FFileHandles.size()) - 1 + kFirstHandle;
}

int32_t TkqCompoundFileIntf::FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) {
  CheckOpen();
  // Held from the handle lookup to the end of the transfer. CloseFile takes the same lock, so
  // another thread cannot close the file while it is being read.
  std::lock_guard<TkqCriticalSection> state(FCompoundFileImpl->StateLock());
  TkqVirtualFile* file = HandleFile(Handle);
  if (!file) return -1;
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, false);
  if (bracket.Result() != 0) return Failed(bracket.Result());
  return file->Read(Pos, Data, Count);
}

int32_t TkqCompoundFileIntf::FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) {
  // Writing through a read-only object throws, whereas a bad handle or a refused bracket returns
  // -1 with the last error set.
  CheckWritable();
  std::lock_guard<TkqCriticalSection> state(FCompoundFileImpl->StateLock());
  TkqVirtualFile* file = HandleFile(Handle);
  if (!file) return -1;
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, true);
  if (bracket.Result() != 0) return Failed(bracket.Result());
  return file->Write(Pos, Data, Count);
}

// The handle is only checked for validity; the sync covers all files of the container, not just
// this one.
bool TkqCompoundFileIntf::FileSync(int32_t Handle) {
  CheckWritable();
  std::lock_guard<TkqCriticalSection> state(FCompoundFileImpl->StateLock());
  if (!HandleFile(Handle)) return false;
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, true);
  if (bracket.Result() != 0) return Fail(bracket.Result());
  return FCompoundFileImpl->SyncAllFiles() || Fail(static_cast<int32_t>(OsGetLastError()));
}

int64_t TkqCompoundFileIntf::GetFileSize(int32_t Handle) {
  CheckOpen();
  std::lock_guard<TkqCriticalSection> state(FCompoundFileImpl->StateLock());
  TkqVirtualFile* file = HandleFile(Handle);
  if (!file) return -1;
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, false);
  if (bracket.Result() != 0) return Failed(bracket.Result());
  return file->Size();
}

// There is no result, so a bad handle, a negative size or a refused bracket shows only in the last
// error.
void TkqCompoundFileIntf::SetFileSize(int32_t Handle, int64_t Size) {
  CheckWritable();
  std::lock_guard<TkqCriticalSection> state(FCompoundFileImpl->StateLock());
  TkqVirtualFile* file = HandleFile(Handle);
  if (!file) return;
  if (Size < 0) {
    SetLastError(static_cast<int32_t>(OS_ERROR_INVALID_PARAMETER));
    return;
  }
  {
    // Comparing needs only reading; a write period would make every other
    // process drop its cache.
    TkqCompoundFileImpl::TBracket reading(*FCompoundFileImpl, FClientHdl, false);
    if (reading.Result() != 0) {
      Failed(reading.Result());
      return;
    }
    if (file->Size() == Size) return;
  }
  // The read bracket has ended by now, and another client may have changed the size since the
  // comparison. That does no harm, as SetSize gets the wanted size itself and not a difference.
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, true);
  if (bracket.Result() != 0) {
    Failed(bracket.Result());
    return;
  }
  file->SetSize(Size);
}

// Failures answer true, so that a loop reading up to the end of the file stops instead of running
// on.
bool TkqCompoundFileIntf::EndOfFile(int32_t Handle, int64_t Pos) {
  CheckOpen();
  std::lock_guard<TkqCriticalSection> state(FCompoundFileImpl->StateLock());
  TkqVirtualFile* file = HandleFile(Handle);
  if (!file) return true;
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, false);
  if (bracket.Result() != 0) {
    Failed(bracket.Result());
    return true;
  }
  return Pos >= file->Size();
}

void TkqCompoundFileIntf::CloseFile(int32_t Handle) {
  CheckOpen();
  std::lock_guard<TkqCriticalSection> state(FCompoundFileImpl->StateLock());
  TkqVirtualFile* file = HandleFile(Handle);
  if (!file) return;
  // The slot is emptied, not erased: erasing it would shift the later slots and make their handles
  // name the wrong files. A second close of the same handle finds the empty slot and only sets the
  // last error.
  FFileHandles[Handle - kFirstHandle] = nullptr;
  FCompoundFileImpl->CloseFile(*file);
}

// The range is ignored: a lock on any file is a bracket on the whole container, held for this
// client until UnlockFile. The result is 1 when it is held and 0 when a sharing violation refused
// it.
int32_t TkqCompoundFileIntf::LockFile(int32_t Handle, int64_t, int64_t, bool WriteLock) {
  CheckOpen();
  {
    std::lock_guard<TkqCriticalSection> state(FCompoundFileImpl->StateLock());
    if (!HandleFile(Handle)) return -1;
  }
  // Not under the state lock: an explicit bracket may wait for another
  // thread's, and the state lock is always the innermost one.
  const int32_t result = WriteLock ? FCompoundFileImpl->BeginWrite(FClientHdl) : FCompoundFileImpl->BeginRead(FClientHdl);
  if (result == 0) return 1;
  if (result == -static_cast<int32_t>(OS_ERROR_SHARING_VIOLATION)) return 0;
  return -result;
}

// WriteLock must be the value given to LockFile, since it chooses which kind of bracket ends. The
// handle must still be open, so unlock a file before closing it; with a closed handle the bracket
// is not ended.
void TkqCompoundFileIntf::UnlockFile(int32_t Handle, int64_t, int64_t, bool WriteLock) {
  CheckOpen();
  {
    std::lock_guard<TkqCriticalSection> state(FCompoundFileImpl->StateLock());
    if (!HandleFile(Handle)) return;
  }
  if (WriteLock)
    FCompoundFileImpl->EndWrite(FClientHdl);
  else
    FCompoundFileImpl->EndRead(FClientHdl);
}

// The common frame of the operations that change directory entries: Operation runs inside a write
// bracket and returns 0 for success. With CodeAsLastError its result becomes the last error
// unchanged; otherwise Failed removes the sign first.
template <class F>
bool TkqCompoundFileIntf::ChangeEntries(F Operation, bool CodeAsLastError) {
  CheckWritable();
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, true);
  if (bracket.Result() != 0) return Fail(bracket.Result());
  const int32_t result = Operation();
  if (result == 0) return true;
  if (CodeAsLastError)
    SetLastError(result);
  else
    Failed(result);
  return false;
}

bool TkqCompoundFileIntf::CreateDir(const std::u16string& DirPath) {
  return ChangeEntries([&] { return FCompoundFileImpl->CreateDir(DirPath); }, false);
}

bool TkqCompoundFileIntf::RemoveDir(const std::u16string& DirPath) {
  return ChangeEntries([&] { return FCompoundFileImpl->RemoveDir(DirPath); }, false);
}

bool TkqCompoundFileIntf::DeleteFile(const std::u16string& FileName) {
  return ChangeEntries([&] { return FCompoundFileImpl->DeleteFile(FileName); }, false);
}

bool TkqCompoundFileIntf::RenameFile(const std::u16string& OldName, const std::u16string& NewName) {
  return ChangeEntries([&] { return FCompoundFileImpl->RenameFile(OldName, NewName); }, true);
}

// The container answers above 0 for a match, 0 for none and below 0 for an error. No match is
// reported as "file not found" here, but as "no more files" in FindNextFile, so a caller can tell
// an empty search from a finished one.
bool TkqCompoundFileIntf::FindFirstFile(const std::u16string& Path, int32_t Attr, TkqFindFileRec& FindFileRec) {
  CheckOpen();
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, false);
  if (bracket.Result() != 0) return Fail(bracket.Result());
  const int32_t result = FCompoundFileImpl->FindFirstFile(Path, Attr, FindFileRec);
  if (result == 0) SetLastError(static_cast<int32_t>(OS_ERROR_FILE_NOT_FOUND));
  if (result < 0) Failed(result);
  return result > 0;
}

// FindFileRec carries the search from call to call, while the bracket covers a single call. A
// caller that needs an unchanged directory for the whole search must hold BeginRead around it.
bool TkqCompoundFileIntf::FindNextFile(TkqFindFileRec& FindFileRec) {
  CheckOpen();
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, false);
  if (bracket.Result() != 0) return Fail(bracket.Result());
  const int32_t result = FCompoundFileImpl->FindNextFile(FindFileRec);
  if (result == 0) SetLastError(static_cast<int32_t>(OS_ERROR_NO_MORE_FILES));
  return result > 0;
}

// A bare name is taken to lie in the root folder and gets one leading delimiter; a name with a
// path part is returned as it is.
std::u16string TkqCompoundFileIntf::ExpandFileName(const std::u16string& FileName) {
  return HasPathPart(FileName) ? FileName : std::u16string(1, FDelimiter) + FileName;
}

// ---------------------------------------------------------------------------
// Whole-container operations

void TkqCompoundFileIntf::NewFile() { WriteNewCompoundFile(FFileName); }

bool TkqCompoundFileIntf::IsCompoundFile(const std::u16string& FileName) { return IsCompoundFileName(FileName); }

// Asks the container and not this object's handle table, so files opened by other clients of a
// shared container count too.
bool TkqCompoundFileIntf::HasOpenFiles() {
  CheckOpen();
  std::lock_guard<TkqCriticalSection> state(FCompoundFileImpl->StateLock());
  return FCompoundFileImpl->HasOpenFiles();
}

// Copies everything into a new container beside the old one, then renames the old file to the
// backup name and the new file to the container's name. The old file stays intact until the copy
// is complete and closed, and after success it remains as the backup until the next Compress
// deletes it.
void TkqCompoundFileIntf::Compress() {
  CheckWritable();
  if (HasOpenFiles()) throw EkqCompoundFileError(u"Cannot compress with open files.");
  const std::u16string temporary = InsertBeforeExtension(FFileName, u".tmp");
  const std::u16string backup = InsertBeforeExtension(FFileName, u".bak");
  TkqOSFileSystem osFiles;
  TkqFileSystem& os = FContainerFiles ? *FContainerFiles : osFiles;
  bool created = false, closed = false;
  try {
    {
      TkqCompoundFileIntf target;
      target.SetFileName(temporary);
      // The target is private to this call, so it never enters the shared list, and it uses the
      // same underlying file system as the source so that the renames below can reach it.
      target.SetSharedAccess(false);
      target.SetExclusive(true);
      target.SetContainerFiles(FContainerFiles);
      target.NewFile();
      // Set only once NewFile has returned; from here on the handler below removes the temporary
      // file.
      created = true;
      target.Open();
      target.CopyFrom(*this, std::u16string(1, FDelimiter), std::u16string(1, FDelimiter));
      target.Close();
    }
    // An earlier backup would be in the way of the rename. It is deleted only now, when the new
    // copy is complete.
    if (os.FileExists(backup)) os.DeleteFile(backup);
    Close();
    // Tells the handler that the container was open before and has to be opened again after a
    // failure.
    closed = true;
    // From this rename until the temporary file takes the name, no file has the container's own
    // name. A process that ends in between leaves the state that RestoreCompressBackup looks for.
    if (!os.RenameFile(FFileName, backup))
      throw EkqCompoundFileError(kqFormat(u"Cannot rename compound file \"%s\".", {backup}));
    // Both containers were synced as they closed: their journals are no
    // longer needed, and the old one's (spent or not) must never meet the new
    // file of its name, so it goes before the new file takes the name.
    os.DeleteFile(CvxContainerJournalName(temporary));
    const std::u16string journal = CvxContainerJournalName(FFileName);
    if ((os.FileExists(journal) && !os.DeleteFile(journal)) || !os.RenameFile(temporary, FFileName)) {
      // The old container gets its name back, so the handler below can open it again.
      os.RenameFile(backup, FFileName);
      throw EkqCompoundFileError(kqFormat(u"Cannot rename compound file \"%s\".", {FFileName}));
    }
    // The temporary file now is the container; without this reset, a failing Open would have the
    // handler treat it as a leftover.
    created = false;
    Open();
  } catch (...) {
    if (created) os.DeleteFile(temporary);
    if (closed && !IsOpen()) {
      try {
        Open();
      } catch (const std::exception&) {
        // The first error is the one to report.
      }
    }
    throw;
  }
}

// A container open in this object or in the process's shared list is refused. The list's lock is
// needed for the search only and is released before the check itself.
int32_t TkqCompoundFileIntf::PerformCheck(const TkqCompoundFileDefectEvent& OnCompoundFileDefect) {
  {
    std::lock_guard<std::mutex> lock(SharedContainers().Lock);
    if (IsOpen() || FindShared(FFileName))
      throw EkqCompoundFileError(kqFormat(u"Compound file %s must not be open in order to perform check.", {FFileName}));
  }
  // A container of its own, opened read-only and exclusive whatever this object's settings are,
  // and never put into the shared list.
  TkqCompoundFileImpl impl(FFileName, true, true);
  const int32_t client = impl.AddClient();
  impl.Open(client);
  int32_t defects;
  {
    // The inner scope ends the bracket before the container is closed below.
    TkqCompoundFileImpl::TBracket bracket(impl, client, false);
    defects = CheckCompoundFile(impl, OnCompoundFileDefect);
  }
  impl.Close();
  return defects;
}

// An explicit bracket that outlasts the call, for keeping one state over several operations. Each
// call that returns 0 needs its own EndRead; a failure returns the container's code unchanged and
// sets the last error.
int32_t TkqCompoundFileIntf::BeginRead() {
  CheckOpen();
  const int32_t result = FCompoundFileImpl->BeginRead(FClientHdl);
  if (result != 0) Failed(result);
  return result;
}

int32_t TkqCompoundFileIntf::BeginWrite() {
  CheckWritable();
  const int32_t result = FCompoundFileImpl->BeginWrite(FClientHdl);
  if (result != 0) Failed(result);
  return result;
}

void TkqCompoundFileIntf::EndRead() {
  CheckOpen();
  FCompoundFileImpl->EndRead(FClientHdl);
}

void TkqCompoundFileIntf::EndWrite() {
  CheckOpen();
  FCompoundFileImpl->EndWrite(FClientHdl);
}

void TkqCompoundFileIntf::ExportFile(const std::u16string& FilePath, const std::u16string& Target) {
  CheckOpen();
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, false);
  if (bracket.Result() != 0) throw EInOutError(u"Sharing violation in export", OS_ERROR_SHARING_VIOLATION);
  TkqVirtualFile* file = FCompoundFileImpl->FindFile(FilePath);
  // A directory is treated like a missing file, since only the contents of a file can be exported.
  if (!file || file->IsDirectory()) throw EInOutError(kqFormat(u"File %s not found.", {FilePath}));
  FCompoundFileImpl->ExportFile(*file, Target);
}

void TkqCompoundFileIntf::ExportFiles(const std::u16string& Mask, const std::u16string& DirName, bool) {
  CheckOpen();
  // One read bracket covers the search and all the copies, so the directory cannot change under
  // the entry indexes used in ExportEntries.
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, false);
  if (bracket.Result() != 0) return;
  const std::u16string dirPart = PathDirPart(Mask);
  TkqVirtualDirectory* dir = FCompoundFileImpl->FindDirectory(dirPart);
  if (!dir) throw EInOutError(kqFormat(u"Directory \"%s\" not found.", {dirPart}));
  ExportEntries(*dir, StoredName(PathNamePart(Mask)), DirName);
}

void TkqCompoundFileIntf::ExportEntries(TkqVirtualDirectory& Dir, const std::string& Pattern,
                                        const std::u16string& DirName) {
  TkqDirEntry e;
  // Each search goes on behind the last match until FindEntry answers a negative index.
  // Directories that match are skipped, so the export does not descend into them.
  for (int32_t i = Dir.FindEntry(Pattern); i >= 0; i = Dir.FindEntry(Pattern, i + 1)) {
    Dir.ReadEntry(i, e);
    if (e.IsDirectory()) continue;
    const std::u16string name = NameFromStored(e.Name);
    // A stored name must not lead the export out of its folder.
    if (!IsPlainFileName(name)) throw EInOutError(kqFormat(u"Cannot create file %s.", {InFolder(DirName, name)}));
    // Files exported before a refused name stay in the target folder, as the exception above only
    // ends the loop.
    FCompoundFileImpl->ExportFile(FCompoundFileImpl->EntryFile(Dir, i), InFolder(DirName, name));
  }
}

// A missing file, a refused bracket and any negative start page all give -1, so a caller has one
// value to test.
int32_t TkqCompoundFileIntf::GetFirstPageNo(const std::u16string& FilePath) {
  CheckOpen();
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, false);
  if (bracket.Result() != 0) return -1;
  TkqVirtualFile* file = FCompoundFileImpl->FindFile(FilePath);
  if (!file) return -1;
  const int32_t start = file->StartPageNo();
  return start < 0 ? -1 : start;
}

int32_t TkqCompoundFileIntf::GetFreeListPage() {
  CheckOpen();
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, false);
  if (bracket.Result() != 0) return Failed(bracket.Result());
  return FCompoundFileImpl->FreeListHead();
}

// Repeated from GetFirstPageNo, this follows a file's chain of pages. Each call has its own
// bracket, so a walk that must see one state needs BeginRead around it.
int32_t TkqCompoundFileIntf::GetSuccessorPage(int32_t PageNo) {
  CheckOpen();
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, false);
  if (bracket.Result() != 0) return Failed(bracket.Result());
  return FCompoundFileImpl->MasterFile().GetFatEntry(PageNo);
}

bool TkqCompoundFileIntf::GetPageData(int32_t PageNo, std::vector<uint8_t>& Data) {
  CheckOpen();
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, false);
  if (bracket.Result() != 0) return Fail(bracket.Result());
  // ReadTile gets a bare pointer, so the buffer must have the size of a page before the call.
  Data.assign(static_cast<size_t>(FCompoundFileImpl->PageSize()), 0);
  FCompoundFileImpl->ReadTile(PageNo, Data.data());
  return true;
}

int32_t TkqCompoundFileIntf::FreePagesCount() {
  CheckOpen();
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, false);
  if (bracket.Result() != 0) return Failed(bracket.Result());
  return FCompoundFileImpl->FreePagesCount();
}

int32_t TkqCompoundFileIntf::PageCount() {
  CheckOpen();
  TkqCompoundFileImpl::TBracket bracket(*FCompoundFileImpl, FClientHdl, false);
  if (bracket.Result() != 0) return Failed(bracket.Result());
  return FCompoundFileImpl->TileCount();
}

// While open, this is the mode of the container itself, which for a client that joined a shared
// one is the mode of its first opener; while closed, it is worked out from this object's settings.
int32_t TkqCompoundFileIntf::FileMode() const {
  return IsOpen() ? FCompoundFileImpl->FileMode() : CompoundFileMode(FReadOnly, FExclusive);
}
