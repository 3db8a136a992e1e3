/*
 * Passes file operations on to the operating system's file system after checking them against the
 * armed faults, and keeps the history needed to take unsynced changes back. Before a file first
 * changes after its sync point its whole content is stored, and each change then joins one ordered
 * list over all files. A sync drops both for that file; a power loss writes the stored contents
 * back and replays the part of the list that is to survive. Faults, counters and history share
 * FMutex, so the private helpers that touch them rely on the caller holding it, except Hidden,
 * which locks for itself.
 */
#include "testing/FaultFileSystem.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/os/OsPath.h"
#include "platform/os/RtlException.h"
#include "platform/rtl/Unicode.h"

namespace {

// Folds ASCII letters only. An empty Suffix matches every name, which is how a named fault without
// a suffix hits all files.
bool EndsWithNoCase(const std::u16string& Name, const std::u16string& Suffix) {
  if (Suffix.size() > Name.size()) return false;
  auto Lower = [](char16_t C) { return C >= u'A' && C <= u'Z' ? static_cast<char16_t>(C + 32) : C; };
  for (size_t I = 0; I < Suffix.size(); ++I)
    if (Lower(Name[Name.size() - Suffix.size() + I]) != Lower(Suffix[I])) return false;
  return true;
}

// The file behind an open handle (handles are descriptors).
std::string HandlePath(int32_t Handle) {
  std::error_code Ec;
  const auto Target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(Handle), Ec);
  // Linux adds " (deleted)" to the link of a file that was unlinked while open. The empty path
  // returned then tells RememberSyncedImage and RecordChange to keep no history for it.
  if (Ec || Target.string().ends_with(" (deleted)")) return {};
  return Target.string();
}

// Keeps a file that can't be opened (nullopt) apart from an empty one (no bytes): a power loss
// removes the first and restores the second as empty.
std::optional<std::vector<uint8_t>> ReadWhole(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// The live instances, held across forks. The hooks are set up before
// main, so before the page manager's: a fork takes the manager's lock
// first and these after it, in the order an engine thread takes them.
std::mutex LiveMutex;
// Built at first use, so an instance constructed during static initialization can already register
// here.
std::set<TFaultFileSystem*>& Live() {
  static std::set<TFaultFileSystem*> Instances;
  return Instances;
}

}  // namespace

struct TFaultFileSystemForks {
  TFaultFileSystemForks() {
    ::pthread_atfork(
        [] {
          // LiveMutex comes first and stays held until the release, so no instance can join or
          // leave the set between locking and unlocking.
          LiveMutex.lock();
          for (TFaultFileSystem* Fs : Live()) Fs->HoldForFork();
        },
        Release, Release);
  }
  // Runs in the parent and in the child, each of which has its own copy of the locked mutexes to
  // unlock.
  static void Release() {
    for (TFaultFileSystem* Fs : Live()) Fs->ReleaseAfterFork();
    LiveMutex.unlock();
  }
};

namespace {
const TFaultFileSystemForks ForkHooks;
}  // namespace

TFaultFileSystem::TFaultFileSystem(const std::u16string& BaseDir) {
  FInner.SetBaseDirectory(BaseDir);
  const std::lock_guard Lock(LiveMutex);
  Live().insert(this);
}

TFaultFileSystem::~TFaultFileSystem() {
  const std::lock_guard Lock(LiveMutex);
  Live().erase(this);
}

void TFaultFileSystem::HoldForFork() { FMutex.lock(); }

void TFaultFileSystem::ReleaseAfterFork() { FMutex.unlock(); }

bool TFaultFileSystem::TNamedFault::Hits(const std::u16string& Name) const {
  return Times != 0 && EndsWithNoCase(Name, Suffix);
}

// Uses up one of the fault's times: with Times 2 two matching names fail and the third passes. A
// negative value is never counted down, so it lasts until it is replaced or cleared.
bool TFaultFileSystem::Take(TNamedFault& Fault, const std::u16string& Name) {
  if (!Fault.Hits(Name)) return false;
  if (Fault.Times > 0) --Fault.Times;
  return true;
}

bool TFaultFileSystem::ChangeFails(const std::string& Path) {
  if (FChangeFault.Nth == 0 || !EndsWithNoCase(Utf8ToUtf16(Path), FChangeFault.Suffix)) return false;
  // Seen moves past Nth after the hit, so this fault fires once; what follows with Onward is left
  // to FWriteFault.
  if (++FChangeFault.Seen != FChangeFault.Nth) return false;
  FInner.SetLastError(FChangeFault.Error);
  // Starting at the current write count makes the fault hold at once: if the fifth write failed,
  // Hits(5) is already true for the next size change or sync, and write 6 fails too. The minimum
  // of 1 is needed because Nth 0 means no fault.
  if (FChangeFault.Onward) FWriteFault = {std::max<int64_t>(FWrites, 1), FChangeFault.Error, true};
  return true;
}

void TFaultFileSystem::ResetCounts() {
  std::lock_guard Lock(FMutex);
  // Read and write faults compare against these counts, so one armed earlier now counts from here.
  // FSyncFailIn, FReadsOf and FHidden run on unchanged.
  FReads = FWrites = FSyncs = FFolderSyncs = FSyncStarts = FIdleSyncStarts = 0;
}

int64_t TFaultFileSystem::SyncStarts() const {
  std::lock_guard Lock(FMutex);
  return FSyncStarts;
}

int64_t TFaultFileSystem::IdleSyncStarts() const {
  std::lock_guard Lock(FMutex);
  return FIdleSyncStarts;
}

int64_t TFaultFileSystem::Syncs() const {
  std::lock_guard Lock(FMutex);
  return FSyncs;
}

int64_t TFaultFileSystem::FolderSyncs() const {
  std::lock_guard Lock(FMutex);
  return FFolderSyncs;
}

void TFaultFileSystem::FailSync(int64_t Nth, int32_t Error) {
  std::lock_guard Lock(FMutex);
  FSyncFailIn = Nth;
  FSyncError = Error;
}

bool TFaultFileSystem::SyncFails() {
  // Uses the number of writes made so far, so syncs start to fail only once the failing write has
  // been reached. Such a sync is not counted.
  if (FWriteFault.Onward && FWriteFault.Hits(FWrites)) {
    FInner.SetLastError(FWriteFault.Error);
    return true;
  }
  ++FSyncs;
  // Counts down to the failure: from 2, the first sync leaves 1 and passes, the second leaves 0
  // and fails. At 0 the fault is off.
  if (FSyncFailIn <= 0 || --FSyncFailIn > 0) return false;
  FInner.SetLastError(FSyncError);
  return true;
}

int64_t TFaultFileSystem::Reads() const {
  std::lock_guard Lock(FMutex);
  return FReads;
}

int64_t TFaultFileSystem::Writes() const {
  std::lock_guard Lock(FMutex);
  return FWrites;
}

void TFaultFileSystem::FailRead(int64_t Nth, int32_t Error, bool Onward) {
  std::lock_guard Lock(FMutex);
  FReadFault = {Nth, Error, Onward};
}

void TFaultFileSystem::FailReads(int64_t First, int64_t Run, int32_t Error) {
  std::lock_guard Lock(FMutex);
  // The last field is the final read to fail: First 4 and Run 3 give 6, so reads 4, 5 and 6 fail.
  // Run 0 leaves it 0, which has no end, and Run 1 needs no onward fault.
  FReadFault = {First, Error, Run != 1, Run > 1 ? First + Run - 1 : 0};
}

void TFaultFileSystem::FailReadOf(const std::u16string& Suffix, int64_t Nth, int32_t Error) {
  TNameMatch Matches;
  // An empty suffix must leave Matches empty, which switches the counting off; EndsWithNoCase
  // would otherwise match every file.
  if (!Suffix.empty()) Matches = [Suffix](const std::u16string& Name) { return EndsWithNoCase(Name, Suffix); };
  FailReadOf(std::move(Matches), Nth, Error);
}

void TFaultFileSystem::FailReadOf(TNameMatch Matches, int64_t Nth, int32_t Error) {
  std::lock_guard Lock(FMutex);
  FReadOfMatches = std::move(Matches);
  FReadOfNth = Nth;
  FReadOfError = Error;
  FReadsOf = 0;
}

int64_t TFaultFileSystem::ReadsOf() const {
  std::lock_guard Lock(FMutex);
  return FReadsOf;
}

void TFaultFileSystem::FailWrite(int64_t Nth, int32_t Error, bool Onward) {
  std::lock_guard Lock(FMutex);
  FWriteFault = {Nth, Error, Onward};
}

void TFaultFileSystem::KillAtWrite(int64_t Nth) {
  std::lock_guard Lock(FMutex);
  FKillNth = Nth;
}

void TFaultFileSystem::PowerLossAtWrite(int64_t Nth, int64_t KeepWrites, const std::u16string& Behind) {
  std::lock_guard Lock(FMutex);
  FPowerLossNth = Nth;
  FPowerLossKeep = KeepWrites;
  FPowerLossBehind = Behind;
}

void TFaultFileSystem::PowerLossOrFailingWritesAt(int64_t Nth, bool WritesFailFirst) {
  if (WritesFailFirst)
    FailWrite(Nth, 112, true);
  else
    PowerLossAtWrite(Nth);
}

void TFaultFileSystem::FailChangeOf(const std::u16string& Suffix, int64_t Nth, int32_t Error, bool Onward) {
  std::lock_guard Lock(FMutex);
  // The 0 is Seen, so the count starts afresh with each call.
  FChangeFault = {Suffix, Nth, 0, Error, Onward};
}

void TFaultFileSystem::ShortWrite(int64_t Nth, int32_t Bytes) {
  std::lock_guard Lock(FMutex);
  FShortNth = Nth;
  FShortBytes = Bytes;
}

void TFaultFileSystem::FailCreate(int32_t Error, const std::u16string& Suffix, int Times) {
  std::lock_guard Lock(FMutex);
  FCreateFault = {Error, Suffix, Times};
}

void TFaultFileSystem::FailOpen(int32_t Error, const std::u16string& Suffix, int Times) {
  std::lock_guard Lock(FMutex);
  FOpenFault = {Error, Suffix, Times};
}

void TFaultFileSystem::FailLock(int32_t Result, int Times) {
  std::lock_guard Lock(FMutex);
  FLockResult = Result;
  FLockTimes = Times;
}

void TFaultFileSystem::FailDelete(int32_t Error, const std::u16string& Suffix, int Times) {
  std::lock_guard Lock(FMutex);
  FDeleteFault = {Error, Suffix, Times};
}

void TFaultFileSystem::HideFromSearch(const std::u16string& Suffix, int Times) {
  std::lock_guard Lock(FMutex);
  // Hiding carries no error of its own; FindFirstFile sets one when hiding leaves it without a
  // match.
  FHideFault = {0, Suffix, Times};
}

void TFaultFileSystem::ClearFaults() {
  std::lock_guard Lock(FMutex);
  FReadFault = FWriteFault = {};
  // Zeroing the number is enough here and for the kill and power loss below: writes are numbered
  // from 1, and the values that go with these faults are read only when the number matches.
  FShortNth = 0;
  FKillNth = 0;
  FPowerLossNth = 0;
  FChangeFault = {};
  FSyncFailIn = 0;
  FCreateFault = FOpenFault = FDeleteFault = FHideFault = {};
  FReadOfMatches = nullptr;
  FReadOfNth = 0;
  FLockTimes = 0;
}

// ---------------------------------------------------------------------------
// Sync points

bool TFaultFileSystem::RememberSyncedImage(const std::string& Path) {
  // Has to run before the change reaches the disk, since the image is read from there. Later calls
  // keep the first image; replacing it would make a half-changed file the state to go back to.
  if (Path.empty() || FSynced.count(Path)) return false;
  FSynced[Path] = ReadWhole(Path);
  return true;
}

void TFaultFileSystem::RecordChange(TChange Change) {
  if (!Change.Path.empty()) FChanges.push_back(std::move(Change));
}

// The entries of other files keep their relative order, on which the replay in PowerLossLocked
// depends.
void TFaultFileSystem::SyncPath(const std::string& Path) {
  FSynced.erase(Path);
  std::erase_if(FChanges, [&](const TChange& C) { return C.Path == Path; });
}

// Nothing is written: with the history gone, the next change of a file takes its content on disk
// as the new image.
void TFaultFileSystem::Sync() {
  std::lock_guard Lock(FMutex);
  FSynced.clear();
  FChanges.clear();
  FUnsyncedNames.clear();
}

int64_t TFaultFileSystem::UnsyncedChanges() const {
  std::lock_guard Lock(FMutex);
  return static_cast<int64_t>(FChanges.size());
}

int64_t TFaultFileSystem::PowerLoss(int64_t KeepWrites, const std::u16string& Behind) {
  std::lock_guard Lock(FMutex);
  return PowerLossLocked(KeepWrites, Behind);
}

// Restores the images, replays the surviving changes, then removes names that were not durable.
// FMutex must be held already, as FileWrite calls this under its own lock and the mutex is not
// recursive.
int64_t TFaultFileSystem::PowerLossLocked(int64_t KeepWrites, const std::u16string& Behind) {
  for (const auto& [Path, Image] : FSynced) {
    std::error_code Ignored;
    if (Image) {
      // Rewrites the file in place rather than replacing it, so open handles still refer to it.
      WriteWhole(Path, *Image);
    } else {
      std::filesystem::remove(Path, Ignored);
    }
  }
  // Taken before the changes of the Behind files are erased, so that they count as dropped.
  const auto Made = static_cast<int64_t>(FChanges.size());
  if (!Behind.empty())
    std::erase_if(FChanges, [&](const TChange& C) { return EndsWithNoCase(Utf8ToUtf16(C.Path), Behind); });
  const auto Left = static_cast<int64_t>(FChanges.size());
  // With 5 changes, KeepWrites 3 keeps the first 3 and drops 2, while 9 keeps all 5 and a negative
  // value none. With Behind, what is left after the erase is kept whole.
  const int64_t Kept = Behind.empty() ? std::min<int64_t>(std::max<int64_t>(KeepWrites, 0), Left) : Left;
  for (int64_t I = 0; I < Kept; ++I) {
    const TChange& C = FChanges[static_cast<size_t>(I)];
    if (C.Resize) {
      std::error_code Ignored;
      // A file created since its sync point was removed above, so a kept change has to bring it
      // back first.
      if (!std::filesystem::exists(C.Path)) WriteWhole(C.Path, {});
      std::filesystem::resize_file(C.Path, static_cast<uintmax_t>(C.Pos), Ignored);
      continue;
    }
    if (!std::filesystem::exists(C.Path)) WriteWhole(C.Path, {});
    // Opening for both reading and writing keeps the restored content, so the bytes land over it;
    // output alone would truncate the file.
    std::fstream Out(C.Path, std::ios::binary | std::ios::in | std::ios::out);
    Out.seekp(C.Pos);
    Out.write(reinterpret_cast<const char*>(C.Bytes.data()), static_cast<std::streamsize>(C.Bytes.size()));
  }
  // Comes after the replay, which may have created some of these files again.
  for (const std::string& Path : FUnsyncedNames) {
    std::error_code Ignored;
    std::filesystem::remove(Path, Ignored);
  }
  const int64_t Dropped = Made - Kept;
  // What is on disk now becomes the state the next power loss goes back to.
  FSynced.clear();
  FChanges.clear();
  FUnsyncedNames.clear();
  return Dropped;
}

// ---------------------------------------------------------------------------
// TkqFileSystem

int32_t TFaultFileSystem::CreateFile(const std::u16string& FilePath) {
  std::lock_guard Lock(FMutex);
  if (Take(FCreateFault, FilePath)) {
    FInner.SetLastError(FCreateFault.Error);
    return -1;
  }
  std::error_code Ignored;
  // Gives the same form of path as HandlePath reads from the descriptor, so both find the same
  // history. The file may not exist yet, which the weak form allows.
  const std::string Path =
      std::filesystem::weakly_canonical(OsResolvePath(Utf16ToUtf8(FInner.ExpandFileName(FilePath))), Ignored).string();
  const bool Existed = std::filesystem::exists(Path, Ignored);
  // Taken before the create, while the disk still shows the old content or that there was no file.
  const bool Remembered = RememberSyncedImage(Path);
  const int32_t Handle = FInner.CreateFile(FilePath);
  // Only an image stored by this call is dropped on failure; one from an earlier change is still
  // needed.
  if (!IsValidHandle(Handle) && Remembered) FSynced.erase(Path);
  if (IsValidHandle(Handle) && !Existed && FNamesNeedFolderSync) FUnsyncedNames.insert(Path);
  if (IsValidHandle(Handle)) FNames[Handle] = FilePath;
  return Handle;
}

int32_t TFaultFileSystem::OpenFile(const std::u16string& FilePath, int32_t Mode) {
  {
    std::lock_guard Lock(FMutex);
    if (Take(FOpenFault, FilePath)) {
      FInner.SetLastError(FOpenFault.Error);
      return -1;
    }
  }
  // The inner file system does the opening, so this object's setting has to be handed on before
  // each open.
  FInner.SetPhysicallyExclusive(PhysicallyExclusive());
  const int32_t Handle = FInner.OpenFile(FilePath, Mode);
  if (IsValidHandle(Handle)) {
    std::lock_guard Lock(FMutex);
    FNames[Handle] = FilePath;
  }
  return Handle;
}

int32_t TFaultFileSystem::FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) {
  {
    std::lock_guard Lock(FMutex);
    if (FReadOfMatches) {
      const auto Named = FNames.find(Handle);
      // The count moves only for a matching name, as it stands last but for the comparison. With
      // Nth 0 the reads are counted and none fails.
      if (Named != FNames.end() && FReadOfMatches(Named->second) && ++FReadsOf == FReadOfNth) {
        FInner.SetLastError(FReadOfError);
        return -1;
      }
    }
    if (FReadFault.Hits(++FReads)) {
      FInner.SetLastError(FReadFault.Error);
      return -1;
    }
  }
  // Runs after the lock is released, so reads by several threads don't wait for each other here.
  return FInner.FileRead(Handle, Pos, Data, Count);
}

// Holds the lock through the real write, so the order of FChanges is the order in which the writes
// were made.
int32_t TFaultFileSystem::FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) {
  std::lock_guard Lock(FMutex);
  const int64_t Nth = ++FWrites;
  // Ends the process without running destructors or exit handlers, so no cleanup code can write to
  // the files afterwards.
  if (Nth == FKillNth) ::_exit(9);
  if (Nth == FPowerLossNth) {
    PowerLossLocked(FPowerLossKeep, FPowerLossBehind);
    ::_exit(9);
  }
  if (FWriteFault.Hits(Nth)) {
    FInner.SetLastError(FWriteFault.Error);
    return -1;
  }
  const std::string Path = HandlePath(Handle);
  if (ChangeFails(Path)) return -1;
  // For a 4096-byte write with FShortBytes 512, the first 512 bytes are written and 512 is
  // returned. A negative setting writes nothing.
  if (Nth == FShortNth && FShortBytes < Count) Count = std::max(FShortBytes, 0);
  RememberSyncedImage(Path);
  const int32_t Written = FInner.FileWrite(Handle, Pos, Data, Count);
  if (Written > 0 && Pos >= 0) {
    const auto* Bytes = static_cast<const uint8_t*>(Data);
    // Records the bytes actually written, so a short write is also short when replayed.
    RecordChange({Path, false, Pos, std::vector<uint8_t>(Bytes, Bytes + Written)});
  }
  return Written;
}

void TFaultFileSystem::SetFileSize(int32_t Handle, int64_t Size) {
  std::lock_guard Lock(FMutex);
  // Reports by exception because the method returns nothing. A size change does not advance
  // FWrites, so it fails only once the failing write has been reached.
  if (FWriteFault.Onward && FWriteFault.Hits(FWrites))
    throw EInOutError(u"Cannot set end of of file", static_cast<uint32_t>(FWriteFault.Error));
  const std::string Path = HandlePath(Handle);
  RememberSyncedImage(Path);
  const int64_t Before = FInner.GetFileSize(Handle);
  FInner.SetFileSize(Handle, Size);
  const int64_t After = FInner.GetFileSize(Handle);
  // A call that leaves the size as it was is not recorded, so it doesn't use up one of the changes
  // KeepWrites counts.
  if (After != Before) RecordChange({Path, true, After, {}});
}

bool TFaultFileSystem::FileSync(int32_t Handle) {
  std::lock_guard Lock(FMutex);
  if (SyncFails()) return false;
  const std::string Path = HandlePath(Handle);
  if (ChangeFails(Path)) return false;
  // No sync of the inner file system is made; dropping the history is what makes the content count
  // as durable. The failing returns above leave it in place, so a power loss still takes those
  // changes back.
  SyncPath(Path);
  return true;
}

void TFaultFileSystem::FileSyncStart(int32_t Handle) {
  std::lock_guard Lock(FMutex);
  ++FSyncStarts;
  // FSynced has an entry only for files touched since their sync point, so a missing one means
  // there was nothing to write back. The history stays, because starting a writeback is no sync
  // point.
  if (!FSynced.contains(HandlePath(Handle))) ++FIdleSyncStarts;
  FInner.FileSyncStart(Handle);
}

bool TFaultFileSystem::SyncDirectory(const std::u16string& DirPath) {
  std::lock_guard Lock(FMutex);
  if (SyncFails() || !FInner.SyncDirectory(DirPath)) return false;
  ++FFolderSyncs;
  std::error_code Ignored;
  std::filesystem::path Folder =
      std::filesystem::weakly_canonical(OsResolvePath(Utf16ToUtf8(FInner.ExpandFileName(DirPath))), Ignored);
  // A path that ends in a separator has no last part: "/a/b/" becomes "/a/b", the form parent_path
  // gives for the files in it.
  if (!Folder.has_filename()) Folder = Folder.parent_path();
  // Only files directly in this folder get durable names; those in its subfolders wait for their
  // own folder's sync.
  std::erase_if(FUnsyncedNames,
                [&](const std::string& Path) { return std::filesystem::path(Path).parent_path() == Folder; });
  return true;
}

void TFaultFileSystem::CloseFile(int32_t Handle) {
  std::lock_guard Lock(FMutex);
  // Must come before the close, as the path is read through the descriptor.
  if (FSyncOnClose) SyncPath(HandlePath(Handle));
  FNames.erase(Handle);
  FInner.CloseFile(Handle);
}

int32_t TFaultFileSystem::LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) {
  {
    std::lock_guard Lock(FMutex);
    if (FLockTimes != 0) {
      if (FLockTimes > 0) --FLockTimes;
      // The real lock is not attempted, so the file stays unlocked by this call.
      return FLockResult;
    }
  }
  return FInner.LockFile(Handle, StartPos, EndPos, WriteLock);
}

bool TFaultFileSystem::Hidden(const TkqFindFileRec& FindFileRec) {
  std::lock_guard Lock(FMutex);
  if (!Take(FHideFault, FindFileRec.Name)) return false;
  ++FHidden;
  return true;
}

int64_t TFaultFileSystem::HiddenMatches() const {
  std::lock_guard Lock(FMutex);
  return FHidden;
}

bool TFaultFileSystem::FindFirstFile(const std::u16string& Path, int32_t Attr, TkqFindFileRec& FindFileRec) {
  bool Found = FInner.FindFirstFile(Path, Attr, FindFileRec);
  // Tells a search emptied by hiding from one that found nothing by itself, which keeps the inner
  // file system's error.
  bool HidSome = false;
  while (Found && Hidden(FindFileRec)) {
    HidSome = true;
    Found = FInner.FindNextFile(FindFileRec);
  }
  if (!Found && HidSome) FInner.SetLastError(2);  // as if the file were not there
  return Found;
}

bool TFaultFileSystem::FindNextFile(TkqFindFileRec& FindFileRec) {
  bool Found = FInner.FindNextFile(FindFileRec);
  while (Found && Hidden(FindFileRec)) Found = FInner.FindNextFile(FindFileRec);
  return Found;
}

bool TFaultFileSystem::DeleteFile(const std::u16string& FileName) {
  {
    std::lock_guard Lock(FMutex);
    if (Take(FDeleteFault, FileName)) {
      FInner.SetLastError(FDeleteFault.Error);
      return false;
    }
  }
  if (!FInner.DeleteFile(FileName)) return false;
  std::lock_guard Lock(FMutex);
  std::error_code Ignored;
  // The weak form also resolves a path whose last part is gone, so this yields the key CreateFile
  // stored. Left in the set, the name would make a power loss remove a file put there later by a
  // rename.
  FUnsyncedNames.erase(
      std::filesystem::weakly_canonical(OsResolvePath(Utf16ToUtf8(FInner.ExpandFileName(FileName))), Ignored).string());
  return true;
}
