// The base table's transactions and maintenance: the redo log of a running
// transaction, commit and rollback, recovery of a log left by a dead writer,
// flushing and dropping buffered changes, emptying and renaming the table,
// and the table analysis.
#include <algorithm>
#include <cstring>
#include <exception>
#include <set>

#include "engine/foundation/kqStrUtils.h"
#include "engine/storage/CvxCommitRecord.h"
#include "engine/storage/CvxFileNames.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/CvxTreeBase.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/CvxRelationLocks.h"

namespace {

bool IsBlockColumn(TCvxColumnType Type) { return Type == ctMemo || Type == ctBlob || Type == ctWideMemo; }

// The folder part of a path with its delimiter; empty when it has none.
std::u16string FolderOf(const std::u16string& Path) {
  const size_t Slash = Path.find_last_of(u"/\\");
  return Slash == std::u16string::npos ? std::u16string() : Path.substr(0, Slash + 1);
}

std::u16string WithoutExtension(const std::u16string& FileName) {
  std::u16string Dir, Base, Ext;
  SplitFileName(FileName, Dir, Base, Ext);
  return Dir + Base;
}

// Report rows: object types and severities.
constexpr int16_t kObjectIndex = 3;
constexpr int16_t kObjectBlob = 4;
constexpr int32_t kInformation = 0;
constexpr int32_t kWarning = 1;
constexpr int32_t kError = 2;
// The engine's error of a wrong or missing pass phrase.
constexpr int16_t kErrCredentials = 38;

}  // namespace

// ---------------------------------------------------------------------------
// Redo log

// Enciphered with the table's own encryption object, as its records are.
std::unique_ptr<TCvxRedoLog> TCvxBaseTable::MakeRedoLog() {
  return std::make_unique<TCvxRedoLog>(FDataFile->FileSystem(), RedoLogBaseName(), FLevel, IsRelFile, RecordSize(),
                                       FCryptor.Encryption());
}

int16_t TCvxBaseTable::StartRedoLog() {
  if (Temporary || !InTransaction() || FRedoLog || !FDataFile) return 0;
  // A rollback that the disk refused comes first: a new log would take the
  // place of the one it needs.
  if (FRecoveryPending) {
    if (int16_t R = RecoverFromRedoLog(); R < 0) return R;
    FRecoveryPending = false;
  }
  // Changes from before the transaction go to the files first, so that
  // dropping the cached pages undoes exactly the transaction.
  if (Flush(false) < 0) {
    FWriteError = 0;
    return RedoLogError();
  }
  FRedoLog = MakeRedoLog();
  FRedoLog->UseRoom(std::move(FLogRoom));
  FTransactionBroken = false;
  const std::string Kept = std::move(FKeptLogStamp);
  FKeptLogStamp.clear();
  if (FRedoLog->NewFile(Kept, FLogNamed) == 0) return 0;
  const int16_t Result = RedoLogError();
  FRedoLog->Erase();
  FRedoLog.reset();
  return Result;
}

int16_t TCvxBaseTable::RedoLogError() {
  return FServices->SetLastError(3, TkqFormatArgs{FRedoLog ? FRedoLog->FileName() : RedoLogBaseName()});
}

namespace {
// Lets the table's flushes write while a commit or a recovery runs.
class TFlagScope {
 public:
  explicit TFlagScope(bool& Flag) : FFlag(Flag) { FFlag = true; }
  ~TFlagScope() { FFlag = false; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& FFlag;
};
}  // namespace

namespace {
// One file of a commit's flush: written, started towards the disk, waited
// for; each step raises when it fails. Unsynced tells whether the file was
// written since its last sync.
struct TDurableFile {
  std::u16string Name;
  std::function<void()> Flush, StartSync, Sync;
  std::function<bool()> Unsynced;
};

// Writes the files, then starts each one's way to the disk before it waits
// for any, so that the device takes them as one batch; a lone file to sync
// only waits, which starts it as well. The first failure raises ECvxEngine 3
// naming its file.
void WriteSideBySide(const std::vector<TDurableFile>& Files) {
  const auto Step = [](const TDurableFile& File, const std::function<void()>& Action) {
    try {
      Action();
    } catch (const std::exception&) {
      throw ECvxEngine(3, TkqFormatArgs{File.Name});
    }
  };
  for (const TDurableFile& File : Files) Step(File, File.Flush);
  size_t ToSync = 0;
  for (const TDurableFile& File : Files) ToSync += File.Unsynced() ? 1 : 0;
  if (ToSync > 1)
    for (const TDurableFile& File : Files) Step(File, File.StartSync);
  for (const TDurableFile& File : Files) Step(File, File.Sync);
}
}  // namespace

// The data file and the indexes first, side by side: once the data file is
// on the disk a crash leaves the records of the whole transaction, which the
// armed log undoes; a crash before leaves its page images, which the next
// recovery puts back before it drops or undoes the log, and the indexes are
// built anew either way, so their files may hold any part of the flush. The
// memo, blob and full-text files follow once the images are dropped, the
// drop made durable where memo or blob blocks are written: a recovery that
// put the images back would keep memo and blob chains that the flush may
// have written over.
// The folder is synced once the log and the images file are made, as the
// recovery of a flush that did not end needs both; files kept from the last
// commit are in it already. Every file's flush and sync counts: a failure
// fails the commit, which keeps the armed log.
void TCvxBaseTable::WriteAllPagesDurably() {
  SavePageImages();
  TkqFileSystem& Fs = FDataFile->FileSystem();
  if (!FRedoLog || !FLogNamed || !FImagesNamed) {
    if (!Fs.SyncDirectory(FolderOf(PageImagesName()))) throw ECvxEngine(3, TkqFormatArgs{PageImagesName()});
    FLogNamed = FImagesNamed = FRedoLog != nullptr;
  }
  std::vector<TDurableFile> Files;
  Files.push_back({FStdName,
                   [&] {
                     if (FDataFile->Flush() < 0) throw ECvxEngine(3, TkqFormatArgs{FStdName});
                   },
                   [&] { FDataFile->StartSync(); },
                   [&] {
                     if (FDataFile->Sync() < 0) throw ECvxEngine(3, TkqFormatArgs{FStdName});
                   },
                   [&] { return FDataFile->Storage().HasUnsyncedWrites(); }});
  for (auto& File : FIndexFiles)
    if (File && File->IsOpen)
      Files.push_back({File->FileName(),
                       [&File] {
                         if (File->Flush() < 0) throw ECvxEngine(3, TkqFormatArgs{File->FileName()});
                       },
                       [&File] { File->StartSync(); }, [&File] { File->Sync(); },
                       [&File] { return File->HasUnsyncedWrites(); }});
  WriteSideBySide(Files);
  DropPageImages((Memo && Memo->HasUnwrittenChanges()) || (Blob && Blob->HasUnwrittenChanges()));
  Files.clear();
  for (TCvxBlockedBinaryFile* File : {static_cast<TCvxBlockedBinaryFile*>(Memo.get()),
                                      static_cast<TCvxBlockedBinaryFile*>(Blob.get())})
    if (File)
      Files.push_back({FStdName, [File] { File->Flush(); }, [File] { File->StartSync(); }, [File] { File->Sync(); },
                       [File] { return File->Storage().HasUnsyncedWrites(); }});
  for (auto& Entry : FFullTextIndexes)
    if (Entry && Entry->Index && Entry->Index->IsOpen()) {
      ICvxFulltextIndex* Index = Entry->Index.get();
      Files.push_back({Entry->Name, [Index] { Index->Flush(); }, [Index] { Index->StartSync(); },
                       [Index] { Index->Sync(); }, [Index] { return Index->HasUnsyncedWrites(); }});
    }
  WriteSideBySide(Files);
}

int16_t TCvxBaseTable::CommitModifications() {
  if (!FRedoLog) return 0;
  if (int16_t R = PrepareCommit(); R < 0) return R;
  return FinishCommit(false);
}

int16_t TCvxBaseTable::PrepareCommit() {
  if (FTransactionBroken) {
    const int16_t Result = RedoLogError();
    UndoModifications();
    return Result;
  }
  TFlagScope Committing(FCommitting);
  // The transaction's record moves are in their file before any of its pages
  // can reach the table's files.
  if (FLockFile) {
    try {
      FLockFile->WriteHeldRecordMoves();
    } catch (const ECvxEngine& E) {
      const int16_t Result = FServices->SetLastError(E);
      UndoModifications();
      return Result;
    }
  }
  // The images go to the disk before the log is armed: an armed log on the
  // disk then means whole images of its transaction.
  if (FRedoLog->WriteEntries() != 0) {
    const int16_t Result = RedoLogError();
    UndoModifications();
    return Result;
  }
  FImagesLogEnd = FRedoLog->ContentEnd();
  FImagesLogCheck = FRedoLog->ContentCheck();
  // The images file stays open until the flush drops the images.
  try {
    SavePageImages(true);
  } catch (const std::exception&) {
    return CommitRefused();
  }
  if (FRedoLog->Arm() != 0) {
    // No page was written; the images go with the transaction.
    const int16_t Result = RedoLogError();
    FPageImagesKept = false;
    CloseHeldImages();
    FDataFile->FileSystem().DeleteFile(PageImagesName());
    UndoModifications();
    return Result;
  }
  try {
    WriteAllPagesDurably();
  } catch (const std::exception&) {
    CloseHeldImages();
    return CommitFailed(3);
  }
  return 0;
}

int16_t TCvxBaseTable::FinishCommit(bool Decided) {
  if (FRedoLog->End(FKeptLogStamp) != 0) {
    FKeptLogStamp.clear();
    // The whole transaction is on the disk: without its log it stands.
    FRedoLog->Close();
    if (!FDataFile->FileSystem().DeleteFile(FRedoLog->FileName())) {
      if (!Decided) return CommitFailed(3);
      FRedoLog.reset();
      FRecoveryPending = true;
      return 0;
    }
    FRedoLog->Erase();
  }
  FLogRoom = FRedoLog->TakeRoom();
  FRedoLog.reset();
  return 0;
}

int16_t TCvxBaseTable::CommitTogether(const std::vector<TCvxBaseTable*>& Tables) {
  std::vector<TCvxBaseTable*> Logged;
  for (TCvxBaseTable* T : Tables)
    if (T && T->FRedoLog) Logged.push_back(T);
  bool OnePlace = Logged.size() > 1;
  for (TCvxBaseTable* T : Logged)
    OnePlace = OnePlace && &T->FDataFile->FileSystem() == &Logged.front()->FDataFile->FileSystem() &&
               FolderOf(T->FRedoLog->FileName()) == FolderOf(Logged.front()->FRedoLog->FileName());
  int16_t Result = 0;
  if (!OnePlace) {
    // After a table fails to commit, the later ones are rolled back.
    for (TCvxBaseTable* T : Logged) {
      const int16_t R = Result >= 0 ? T->CommitModifications() : T->UndoModifications();
      if (R < 0 && Result >= 0) Result = R;
    }
    return Result;
  }
  size_t Prepared = 0;
  while (Prepared < Logged.size() && (Result = Logged[Prepared]->PrepareCommit()) >= 0) ++Prepared;
  TCvxCommitRecord Record(Logged.front()->FDataFile->FileSystem());
  if (Result >= 0) {
    std::vector<TCvxCommitPart> Parts;
    for (TCvxBaseTable* T : Logged)
      Parts.push_back({T->FRedoLog->FileName(), T->FRedoLog->ContentEnd(), T->FRedoLog->ContentCheck()});
    if (Record.Write(Parts) < 0)
      Result = Logged.front()->FServices->SetLastError(3, TkqFormatArgs{Record.FileName()});
  }
  if (Result < 0) {
    // The table that failed to prepare has rolled itself back.
    for (size_t No = 0; No < Logged.size(); ++No)
      if (No < Prepared)
        Logged[No]->RollBackArmedLog();
      else if (No > Prepared)
        Logged[No]->UndoModifications();
    return Result;
  }
  for (TCvxBaseTable* T : Logged) T->FinishCommit(true);
  bool Ended = true;
  for (TCvxBaseTable* T : Logged) Ended = Ended && !T->FRecoveryPending;
  if (Ended) Record.Erase();
  return 0;
}

// No page reached the files: the transaction is undone as one that never
// armed its log. An images file left behind holds the file as it is.
int16_t TCvxBaseTable::CommitRefused() {
  const std::u16string Name = PageImagesName();
  FDataFile->FileSystem().DeleteFile(Name);
  FRedoLog->Disarm();
  UndoModifications();
  return FServices->SetLastError(3, TkqFormatArgs{Name});
}

// Some pages may be in the files. The rest are written once more, so that
// the files hold the whole transaction, which the armed log then rolls back
// at once; when the disk still refuses, the log stays for the next session.
int16_t TCvxBaseTable::CommitFailed(int16_t Code) {
  const std::u16string LogName = FRedoLog->FileName();
  RollBackArmedLog();
  return FServices->SetLastError(Code, TkqFormatArgs{LogName});
}

void TCvxBaseTable::RollBackArmedLog() {
  {
    TFlagScope Committing(FCommitting);
    try {
      WriteAllPagesDurably();
    } catch (const std::exception&) {
    }
  }
  DropCachedChanges();
  FRedoLog->Arm();
  FRedoLog->Close();
  FRedoLog.reset();
  FCommitting = false;
  FRecoveryPending = RecoverFromRedoLog() < 0;
}

void TCvxBaseTable::ZeroBlobFields(uint8_t* RecBuffer) {
  for (int32_t No = 1; No <= ColumnCount(); ++No)
    if (IsBlockColumn(GetDataType(No))) SetBlockIdx(RecBuffer, No, 0);
}

void TCvxBaseTable::CopyBlobFields(uint8_t* Target, const uint8_t* Source) {
  for (int32_t No = 1; No <= ColumnCount(); ++No)
    if (IsBlockColumn(GetDataType(No))) {
      int32_t Block = 0;
      GetBlockIdx(Source, No, Block);
      SetBlockIdx(Target, No, Block);
    }
}

// Whether two records agree in every column but their memo and blob chains.
bool TCvxBaseTable::SameRecord(const uint8_t* A, const uint8_t* B) {
  std::vector<uint8_t> Left(A, A + RecordSize()), Right(B, B + RecordSize());
  ZeroBlobFields(Left.data());
  ZeroBlobFields(Right.data());
  return Left == Right;
}

// Each step also finds its action not yet in the files (a crash while the
// commit wrote them): an insert whose record is missing is skipped, an
// update of a record that is missing (appended by the same transaction, its
// insert step comes later) is skipped, a delete whose record still stands
// gets its old values back in place.
int16_t TCvxBaseTable::ReplayAction(TCvxRedoLog& Log) {
  const int32_t RecNo = Log.LastActionRecordNo();
  std::vector<uint8_t> Old = Log.LastActionRecBuffer();
  Old.resize(static_cast<size_t>(RecordSize()));
  const TCvxBlobDataList& OldValues = Log.LastActionBlobs();
  std::vector<uint8_t> Current(static_cast<size_t>(RecordSize()));
  const bool Stands = FDataFile->CanDelete() || RecNo <= RecordCount();
  switch (Log.LastActionKind()) {
    case takInsert:
      if (!Stands || FDataFile->ReadRecord(RecNo, Current.data()) < 0) return 0;
      return DeleteRecord(Current.data(), RecNo);
    case takUpdate:
      if (!Stands) return 0;
      if (int16_t R = FDataFile->ReadRecord(RecNo, Current.data()); R < 0)
        return R == CVX_RECORD_NOT_FOUND ? 0 : RecordWriteError(R, FStdName);
      CopyBlobFields(Old.data(), Current.data());
      return ReplaceRecord(Old.data(), Current.data(), OldValues, RecNo);
    case takDelete: {
      const bool Present = Stands && FDataFile->ReadRecord(RecNo, Current.data()) >= 0;
      if (Present && SameRecord(Old.data(), Current.data())) {
        CopyBlobFields(Old.data(), Current.data());
        return ReplaceRecord(Old.data(), Current.data(), OldValues, RecNo);
      }
      ZeroBlobFields(Old.data());
      // Nothing moved into the place of a record deleted in place or of the
      // last one.
      if (!Present || FDataFile->CanDelete()) {
        const int32_t Appended = AppendRecord(Old.data(), OldValues);
        return Appended < 0 ? static_cast<int16_t>(Appended) : 0;
      }
      if (int16_t R = ReplaceRecord(Old.data(), Current.data(), OldValues, RecNo); R < 0) return R;
      const int32_t Appended = AppendRecord(Current.data(), {});
      return Appended < 0 ? static_cast<int16_t>(Appended) : 0;
    }
    default: return 0;
  }
}

// Pages of the table's files as they are in the files again, and the
// files' cached headers read anew. A header that can't be read stops no
// other file.
int16_t TCvxBaseTable::DropCachedChanges() {
  int16_t Result = 0;
  const auto Step = [&](const std::u16string& Name, const std::function<void()>& Body) {
    try {
      Body();
    } catch (const std::exception&) {
      if (Result == 0) Result = FServices->SetLastError(2, TkqFormatArgs{Name});
    }
  };
  Step(FStdName, [&] { Undo(); });
  Step(FStdName, [&] {
    if (FDataFile->Invalidate() < 0) throw ECvxEngine(2, TkqFormatArgs{FStdName});
  });
  for (int16_t No = 0; No <= FLastIndexNo; ++No)
    if (TCvxIndexFile* File = GetIndexFile(static_cast<TCvxIndexNo>(No)); File && File->IsOpen)
      Step(File->FileName(), [&] { File->Update(); });
  for (auto& Entry : FFullTextIndexes)
    if (Entry && Entry->Index && Entry->Index->IsOpen()) Step(Entry->Name, [&] { Entry->Index->Update(); });
  if (Memo) Step(FStdName, [&] { Memo->Update(); });
  if (Blob) Step(FStdName, [&] { Blob->Update(); });
  // A header that could not be read again may be a dropped change's copy:
  // the next lock reads every file's in before it serves.
  if (Result < 0) FFilesUnread = true;
  return Result;
}

// Nothing of a transaction whose log is not armed is in the files: its log
// goes even when a cached header can't be read again.
int16_t TCvxBaseTable::UndoModifications() {
  if (!FRedoLog) return 0;
  if (FRedoLog->Armed()) return CommitFailed(3);
  // The moves go to their file as they went when each was written at once;
  // a write the disk refuses does not stop the rollback.
  if (FLockFile) {
    try {
      FLockFile->WriteHeldRecordMoves();
    } catch (const ECvxEngine&) {
    }
  }
  const int16_t Result = DropCachedChanges();
  FRedoLog->Erase();
  FLogRoom = FRedoLog->TakeRoom();
  FRedoLog.reset();
  FTransactionBroken = false;
  NotifyRelationChanged();
  return Result;
}

void TCvxBaseTable::SetAppendOnlyBlocks(bool Value) {
  if (Memo) Memo->SetAppendOnly(Value);
  if (Blob) Blob->SetAppendOnly(Value);
}

int16_t TCvxBaseTable::RebuildIndexes() {
  for (int16_t No = 0; No <= FLastIndexNo; ++No)
    if (GetIndexFile(static_cast<TCvxIndexNo>(No)))
      if (int16_t R = ErzeugeIndexFile(*this, static_cast<TCvxIndexNo>(No), 0, true, nullptr); R < 0) return R;
  for (int16_t No = 1; No <= FullTextIndexCount(); ++No)
    if (GetFullTextIndex(No)) FillFullTextIndex(No, nullptr);
  return 0;
}

bool TCvxBaseTable::InBlockFile(int32_t No, bool IsMemo) {
  const TCvxColumnType T = GetDataType(No);
  return IsMemo ? T == ctMemo : (T == ctBlob || T == ctWideMemo);
}

bool TCvxBaseTable::MarkUsedBlocks(TCvxBlockedBinaryFile& File, bool IsMemo, std::vector<bool>& Used) {
  TBlobBlockList Blocks;
  int32_t Count = 0, FirstFree = 0;
  if (File.CreateBlockList(Blocks, Count, FirstFree) != 0 || Count != File.LastBlock() ||
      Blocks.size() != static_cast<size_t>(Count))
    return false;
  Used.assign(static_cast<size_t>(Count) + 1, false);
  std::vector<uint8_t> Record(static_cast<size_t>(RecordSize()));
  for (int32_t RecNo = FDataFile->GetFirstRecordNo(); RecNo > 0; RecNo = FDataFile->GetNextRecordNo(RecNo)) {
    if (FDataFile->ReadRecord(RecNo, Record.data()) < 0) return false;
    for (int32_t No = 1; No <= ColumnCount(); ++No) {
      int32_t Block = 0;
      if (!InBlockFile(No, IsMemo) || GetBlockIdx(Record.data(), No, Block) < 0) continue;
      // Each block is marked once, so the walk ends within Count steps.
      for (; Block != 0 && Block != CVX_LAST_LINK; Block = Blocks[static_cast<size_t>(Block - 1)].NextBlockNo) {
        if (Block < 1 || Block > Count || Used[static_cast<size_t>(Block)]) return false;
        Used[static_cast<size_t>(Block)] = true;
      }
    }
  }
  return true;
}

// The replay appended every value it put back and forgot the free lists,
// as the files' headers and chains may come from different moments. A file
// whose chains don't add up, or of a level whose chain ends differ, keeps
// its blocks as they are.
int16_t TCvxBaseTable::RebuildFreeBlocks() {
  for (const bool IsMemo : {true, false}) {
    TCvxBlockedBinaryFile* File = IsMemo ? static_cast<TCvxBlockedBinaryFile*>(Memo.get()) : Blob.get();
    std::vector<bool> Used;
    if (!File || File->Damaged() || File->Version() < 5 || !MarkUsedBlocks(*File, IsMemo, Used)) continue;
    if (int16_t R = File->RebuildFreeList(Used); R < 0) return RecordWriteError(R, FStdName);
  }
  return 0;
}

// Newest first; the first failing step ends the walk with its result.
int16_t TCvxBaseTable::ReplayRedoLog(TCvxRedoLog& Log) {
  TFlagScope RollingBack(FRollingBack);
  TFlagScope Recovering(FRecovering);
  struct TAppendOnlyScope {
    TCvxBaseTable& Table;
    explicit TAppendOnlyScope(TCvxBaseTable& T) : Table(T) { Table.SetAppendOnlyBlocks(true); }
    ~TAppendOnlyScope() { Table.SetAppendOnlyBlocks(false); }
  } AppendOnly(*this);
  int16_t Result = 0;
  while (Result >= 0 && Log.ReadPriorAction()) Result = ReplayAction(Log);
  return Result;
}

// The replayed state, with every index built anew, written and synced
// before the log ends.
int16_t TCvxBaseTable::FinishRecovery() {
  if (int16_t R = RebuildIndexes(); R < 0) return R;
  if (int16_t R = RebuildFreeBlocks(); R < 0) return R;
  TFlagScope Committing(FCommitting);
  try {
    WriteAllPagesDurably();
  } catch (const std::exception&) {
    return FServices->SetLastError(3, TkqFormatArgs{FStdName});
  }
  return 0;
}

// Whether the files still hold the table as it was before the log's
// transaction, as after a power loss before the commit's data file reached
// the disk: every record the transaction touched first by an update or a
// delete is its old image, and the record of its first insert (before any
// delete) is missing. Undoing is then wrong; the log is dropped.
bool TCvxBaseTable::LogNotInFiles() {
  std::unique_ptr<TCvxRedoLog> Log = MakeRedoLog();
  if (Log->Open() < 0) return false;
  struct TAction {
    TCvxTableActionKind Kind;
    int32_t RecNo;
    std::vector<uint8_t> Image;
  };
  std::vector<TAction> Actions;
  while (Log->ReadPriorAction())
    Actions.push_back({Log->LastActionKind(), Log->LastActionRecordNo(), Log->LastActionRecBuffer()});
  Log->Close();
  std::set<int32_t> Touched;
  bool Deleted = false;
  std::vector<uint8_t> Current(static_cast<size_t>(RecordSize()));
  for (auto It = Actions.rbegin(); It != Actions.rend(); ++It) {
    if (Touched.insert(It->RecNo).second) {
      const bool Present = FDataFile->HasRecord(It->RecNo);
      if (It->Kind == takInsert) {
        if (Present && (FDataFile->CanDelete() || !Deleted)) return false;
      } else {
        if (!Present || FDataFile->ReadRecord(It->RecNo, Current.data()) < 0) return false;
        if (!std::equal(Current.begin(), Current.end(), It->Image.begin())) return false;
      }
    }
    Deleted = Deleted || It->Kind == takDelete;
  }
  return !Actions.empty();
}

// Every table of the transaction wrote its pages before the decision, so
// the files hold it whole; page images left by a power loss are of its own
// flush and must not be put back.
int16_t TCvxBaseTable::EndCommittedLog(TCvxRedoLog& Log) {
  TkqFileSystem& Fs = FDataFile->FileSystem();
  if (Fs.FileExists(PageImagesName()) && !Fs.DeleteFile(PageImagesName()))
    return FServices->SetLastError(3, TkqFormatArgs{PageImagesName()});
  if (Log.Disarm() != 0) return FServices->SetLastError(3, TkqFormatArgs{Log.FileName()});
  Log.Erase();
  return 0;
}

class TCvxBaseTable::TRepairAccess {
 public:
  explicit TRepairAccess(TCvxBaseTable& Table) : FTable(Table), FRights(Table.FRights) {
    if (!Table.ReadOnly()) return;
    FLent = true;
    Table.FRights |= tarAppend | tarEdit | tarDelete | tarIndex;
    try {
      Table.FDataFile->Storage().OpenForWriting();
      if (Table.Memo) Table.Memo->Storage().OpenForWriting();
      if (Table.Blob) Table.Blob->Storage().OpenForWriting();
      for (auto& File : Table.FIndexFiles)
        if (File) File->OpenForWriting();
      for (auto& Entry : Table.FFullTextIndexes)
        if (Entry && Entry->Index) Entry->Index->OpenForWriting();
    } catch (const std::exception&) {
      FWritable = false;
    }
  }
  ~TRepairAccess() {
    if (!FLent) return;
    FTable.FRights = FRights;
    for (auto& File : FTable.FIndexFiles)
      if (File && File->Kind() != tikTemporary) File->SetReadOnly(true);
    for (auto& Entry : FTable.FFullTextIndexes)
      if (Entry && Entry->Index) Entry->Index->SetOpenModes(true, FTable.Exclusive());
  }
  TRepairAccess(const TRepairAccess&) = delete;
  TRepairAccess& operator=(const TRepairAccess&) = delete;

  // False when a file of the table does not open for writing.
  bool Writable() const { return FWritable; }

 private:
  TCvxBaseTable& FTable;
  const uint16_t FRights;
  bool FLent = false;
  bool FWritable = true;
};

int16_t TCvxBaseTable::RecoverFromRedoLog() {
  if (!Active()) return 0;
  // Only the armed log of a writer that is gone opens (a living one holds
  // its log); its page images undo a flush that did not end, before the
  // undo reads the files. The log and the images stay when that fails,
  // and when the log is enciphered under another key than the table's.
  {
    std::unique_ptr<TCvxRedoLog> Log = MakeRedoLog();
    if (const int16_t Opened = Log->Open(PageImagesName()); Opened != 0)
      return Opened == CVX_REDO_LOG_WRONG_KEY ? FServices->SetLastError(kErrCredentials, TkqFormatArgs{}) : 0;
    if (TCvxCommitRecord::Commits(FDataFile->FileSystem(), Log->FileName(), Log->ContentEnd(), Log->ContentCheck()))
      return EndCommittedLog(*Log);
    FImagesLogEnd = Log->ContentEnd();
    FImagesLogCheck = Log->ContentCheck();
  }
  const TRepairAccess Access(*this);
  if (!Access.Writable()) return FServices->SetLastError(3, TkqFormatArgs{FStdName});
  try {
    if (RestorePageImages())
      if (int16_t R = DropCachedChanges(); R < 0) return R;
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  } catch (const std::exception&) {
    return FServices->SetLastError(3, TkqFormatArgs{FStdName});
  }
  // Page images or a replay that leave a damaged tree make the reads and
  // writes of the undo raise: the table is refused as damaged, and the log
  // stays for a repaired table.
  try {
    return UndoLeftRedoLog();
  } catch (const ECvxTreeDamaged&) {
    DropCachedChanges();
    return FServices->SetLastError(134, TkqFormatArgs{FStdName});
  } catch (const ECvxEngine& E) {
    DropCachedChanges();
    return FServices->SetLastError(E);
  } catch (const std::exception&) {
    DropCachedChanges();
    return FServices->SetLastError(3, TkqFormatArgs{FStdName});
  }
}

// Its log stays armed: the recovery after the open undoes it on the files as
// they were before the flush.
bool TCvxBaseTable::RestoreImagesOfDeadFlush() {
  {
    std::unique_ptr<TCvxRedoLog> Log = MakeRedoLog();
    if (Log->Open(PageImagesName()) != 0) return false;
    if (TCvxCommitRecord::Commits(FDataFile->FileSystem(), Log->FileName(), Log->ContentEnd(), Log->ContentCheck()))
      return false;
    FImagesLogEnd = Log->ContentEnd();
    FImagesLogCheck = Log->ContentCheck();
  }
  if (!RestorePageImages()) return false;
  FDataFile->AllowCountBeyondRecords(false);
  return FDataFile->Invalidate() >= 0;
}

// The undo after the page images: the log is replayed unless the data file
// never held its transaction; raises what the files' reads raise. Either way
// the indexes are built anew, as the flush writes them beside the data file:
// they may hold any part of a transaction that the data file does not.
int16_t TCvxBaseTable::UndoLeftRedoLog() {
  const bool NotInFiles = LogNotInFiles();
  std::unique_ptr<TCvxRedoLog> Log = MakeRedoLog();
  if (Log->Open() < 0) return 0;
  struct TIsolationScope {
    TCvxServices& Services;
    TCvxIsolationLevel Saved;
    explicit TIsolationScope(TCvxServices& S) : Services(S), Saved(S.IsolationLevel()) {
      Services.SetIsolationLevel(tilNone);
    }
    ~TIsolationScope() { Services.SetIsolationLevel(Saved); }
  };
  int16_t Result = 0;
  {
    const TIsolationScope Isolation(*FServices);
    if (!NotInFiles) Result = ReplayRedoLog(*Log);
    if (Result >= 0) Result = FinishRecovery();
  }
  if (Result < 0 || Log->Disarm() != 0) {
    // Kept for a later session; the failure stays the last error.
    DropCachedChanges();
    Log->Close();
    return Result < 0 ? Result : FServices->SetLastError(3, TkqFormatArgs{Log->FileName()});
  }
  Log->Erase();
  NotifyRelationChanged();
  return 0;
}

// ---------------------------------------------------------------------------
// Buffers

int16_t TCvxBaseTable::Flush(bool /*NewFileSize*/) {
  std::lock_guard<TkqCriticalSection> Guard(FLockingMutex);
  if (!FDataFile || !FDataFile->IsOpen()) return 0;
  // A running transaction's pages wait for its commit, a replay's for its end.
  if ((FRedoLog || FRecovering) && !FCommitting) return 0;
  try {
    if (FDataFile->Flush() < 0) throw ECvxEngine(3, TkqFormatArgs{FStdName});
    if (Blob) Blob->Flush();
    if (Memo) Memo->Flush();
    for (auto& File : FIndexFiles)
      if (File && File->IsOpen && File->Flush() < 0) throw ECvxEngine(3, TkqFormatArgs{File->FileName()});
    for (auto& Entry : FFullTextIndexes)
      if (Entry && Entry->Index && Entry->Index->IsOpen()) Entry->Index->Flush();
    if ((FRights & CVX_RIGHTS_FLUSH_REOPEN) || FFlushCounter >= CVX_FLUSH_REOPEN_COUNT) {
      NoteRecordsChange();
      FDataFile->UpdateDir();
      for (auto& File : FIndexFiles)
        if (File && File->IsOpen) File->UpdateDir();
      for (auto& Entry : FFullTextIndexes)
        if (Entry && Entry->Index && Entry->Index->IsOpen()) Entry->Index->UpdateDir();
      if (Blob) Blob->UpdateDir();
      if (Memo) Memo->UpdateDir();
      FFlushCounter = 0;
    } else {
      ++FFlushCounter;
    }
    FWriteError = 0;
    return 0;
  } catch (const std::exception&) {
    FWriteError = 3;
    return -3;
  }
}

// Every file drops its changes, also when one before it cannot read its
// header again; the first failure is raised once all are done.
void TCvxBaseTable::Undo() {
  NoteRecordsChange();
  if (!FDataFile || !FDataFile->IsOpen()) return;
  std::exception_ptr Failed;
  const auto Step = [&](const auto& Body) {
    try {
      Body();
    } catch (...) {
      if (!Failed) Failed = std::current_exception();
    }
  };
  Step([&] { FDataFile->Undo(); });
  if (Blob) Step([&] { Blob->Undo(); });
  if (Memo) Step([&] { Memo->Undo(); });
  for (auto& File : FIndexFiles)
    if (File && File->IsOpen) Step([&] { File->Undo(); });
  for (auto& Entry : FFullTextIndexes)
    if (Entry && Entry->Index && Entry->Index->IsOpen()) Step([&] { Entry->Index->Undo(); });
  if (Failed) std::rethrow_exception(Failed);
}

// Inside a transaction the records go one by one, each logged, newest
// first (so that none moves), and the files change only in the cache: a
// rollback or the next recovery brings them back with their memos and index
// entries, which emptying the files and building the indexes anew would
// not. As the emptying, they skip the delete right and the delete rules.
int32_t TCvxBaseTable::DeleteAllLogged() {
  TFlagScope Unchecked(FRollingBack);
  const int32_t Count = RecordCount();
  std::vector<uint8_t> Record(static_cast<size_t>(RecordSize()));
  for (int32_t RecNo = GetLastRecordNo(); RecNo > 0; RecNo = GetLastRecordNo()) {
    if (const int16_t R = FDataFile->ReadRecord(RecNo, Record.data()); R < 0) return RecordWriteError(R, FStdName);
    if (const int16_t R = DeleteRecord(Record.data(), RecNo); R < 0) return R;
  }
  return Count;
}

int32_t TCvxBaseTable::ClearDat() {
  if (int16_t R = BeginWrite(true); R < 0) return R;
  if (FRedoLog) {
    EnableNotifications(false);
    const int32_t Deleted = DeleteAllLogged();
    EnableNotifications(true);
    Deleted >= 0 ? NotifyRelationEmptied() : NotifyRelationChanged();
    EndWrite();
    return Deleted;
  }
  const int32_t Count = RecordCount();
  NoteRecordsChange();
  FDataFile->Clear();
  if (HasRecordId()) FDataFile->WriteNextRecordId(1);
  if (Memo) Memo->Empty();
  if (Blob) Blob->Empty();
  EnableNotifications(false);
  RegenIndex(nullptr);
  RefreshAllFulltextIndexes();
  EnableNotifications(true);
  NotifyRelationEmptied();
  EndWrite();
  return Count;
}

int16_t TCvxBaseTable::OpenForTranslate() {
  const int16_t Result = TCvxRelation::OpenForTranslate();
  InitNativeSortDef();
  return Result;
}

int16_t TCvxBaseTable::CloseForTranslate() { return TCvxRelation::CloseForTranslate(); }

// ---------------------------------------------------------------------------
// Renaming

int16_t TCvxBaseTable::Rename(const std::u16string& NewName) {
  DropKeptFiles();
  std::u16string Dir, OldBase, Ext;
  SplitFileName(FFileName, Dir, OldBase, Ext);
  const std::u16string NewBase = ExtractFileBaseName(NewName);
  std::vector<std::pair<std::u16string, std::u16string>> Renames;
  const std::u16string OldFileName = FFileName;
  const std::u16string OldMemo = MemoFileName(), OldBlob = BlobFileName();
  FFileName = Dir + NewBase + Ext;
  for (int16_t No = 0; No <= FLastIndexNo; ++No) {
    TCvxIndexFile* File = GetIndexFile(static_cast<TCvxIndexNo>(No));
    if (!File) continue;
    std::u16string Name = File->Name();
    if (File->Kind() == tikTemporary) Name = CalcTempIndexName(*this, No + 1);
    else if (File->Kind() == tikAdl && SysIndexNoOfName(*this, Name) != -9999)
      Name = CalcSysIndexName(*this, SysIndexNoOfName(*this, Name));
    const std::u16string NewFile = CalcIndexFileName(Name);
    Renames.emplace_back(File->FileName(), NewFile);
    File->SetName(Name);
    File->SetFileName(NewFile);
  }
  for (auto& Entry : FFullTextIndexes)
    if (Entry) {
      const std::u16string NewFile = FullTextFileName(Entry->Name);
      Renames.emplace_back(Entry->FileName, NewFile);
      Entry->FileName = NewFile;
    }
  WriteIndNames(true);
  Flush(true);
  TkqFileSystem* DataFS = FileSystem();
  TkqFileSystem* TableFS = FServices->DetermineFileSystem(Dir);
  const std::u16string NewFileName = FFileName;
  const bool HadMemo = FHasMemo, HadBlob = FHasBlob;
  Close();
  if (TableFS) {
    TableFS->RenameFile(OldFileName, NewFileName);
    if (HadMemo) TableFS->RenameFile(OldMemo, WithoutExtension(NewFileName) + CvxFileExt(TCvxFileKind::Memo, FLevel));
    if (HadBlob) TableFS->RenameFile(OldBlob, WithoutExtension(NewFileName) + CvxFileExt(TCvxFileKind::Blob, FLevel));
  }
  if (DataFS)
    for (auto& [From, To] : Renames) DataFS->RenameFile(From, To);
  // The new names reach the disk before anything relies on them.
  if (TableFS) TableFS->SyncDirectory(FolderOf(NewFileName));
  SetFileName(NewFileName);
  if (Open(false) >= 0) Setup(false);
  return 0;
}

// ---------------------------------------------------------------------------
// Analysis

void TCvxBaseTable::AddReportRow(TCvxRelation* Report, int16_t ObjectType, const std::u16string& ObjectName,
                                 int32_t Severity, const std::u16string& Description) {
  if (!Report) return;
  std::vector<uint8_t> Row(static_cast<size_t>(Report->RecordSize()));
  Report->InitRecord(Row.data(), false);
  Report->SetAsStringW(Row.data(), 1, FStdName, false);
  Report->SetUInt8(Row.data(), 2, static_cast<uint8_t>(ObjectType), false);
  Report->SetAsStringW(Row.data(), 3, ObjectName, false);
  Report->SetInt32(Row.data(), 4, Severity, false);
  Report->SetAsStringW(Row.data(), 5, Description, false);
  Report->AppendRecord(Row.data(), {});
}

// True when the analysis must stop.
bool TCvxBaseTable::ReportProgress(TCvxRelation* Report, int32_t Step, int32_t Total, int16_t ObjectType,
                                   const std::u16string& ObjectName) {
  if (!FCheckProgress || FCheckProgress(Step, Total) != 1) return false;
  AddReportRow(Report, ObjectType, ObjectName, kInformation, u"user terminated table analysis");
  return true;
}

void TCvxBaseTable::CheckIndex(TCvxRelation* Report, TCvxIndexNo IndexNo) {
  TCvxIndexFile* File = GetIndexFile(IndexNo);
  const std::u16string Name = File->Name();
  if (!CheckIndexOpen(*this, IndexNo, true)) {
    AddReportRow(Report, kObjectIndex, Name, kWarning, u"Index cannot be found");
    return;
  }
  try {
    int32_t Items = 0, Unordered = 0;
    File->BTree->Check(Items, Unordered);
    if (Items != RecordCount()) AddReportRow(Report, kObjectIndex, Name, kError, u"Index has wrong number of items");
    if (Unordered > 0) AddReportRow(Report, kObjectIndex, Name, kError, u"Index has unordered sequence");
    TCvxLongIndexInfo* Key = File->GetWorkInfo(3);
    std::vector<uint8_t> Prior(sizeof(TCvxLongIndexInfo));
    int32_t Seen = 0;
    bool Unique = false;
    for (int16_t R = File->Erster_Index(Key); R == 0; R = File->Naechster_Index(Key)) {
      if (++Seen > RecordCount()) {
        AddReportRow(Report, kObjectIndex, Name, kError, u"Index contains loop");
        break;
      }
      if (Seen > 1 && IndexLess(*this, Key, Prior.data(), *File->IndexDef(), TStrCmpOptions{}, Unique))
        AddReportRow(Report, kObjectIndex, Name, kError, u"Index is not correctly sorted");
      std::memcpy(Prior.data(), Key, static_cast<size_t>(File->IndexDef()->Size()));
    }
    if (Seen < RecordCount())
      AddReportRow(Report, kObjectIndex, Name, kWarning, u"Index does not include all table records");
  } catch (const std::exception&) {
    AddReportRow(Report, kObjectIndex, Name, kError, u"Index ist corrupt");
  }
}

int16_t TCvxBaseTable::Check(TCvxRelation* ReportRelation, const TCvxProgressFunc& ProgFun) {
  Flush(false);
  const TRelationLock Lock(*this, TRelationLock::lkRead);
  if (!Lock.Held()) return Lock.Result();
  const int32_t Total = 2 + IndexCount();
  int32_t Step = 0;
  auto Progress = [&](int16_t Type, const std::u16string& Name) {
    ++Step;
    if (ProgFun) ProgFun(Step, Total);
    return ReportProgress(ReportRelation, Step, Total, Type, Name);
  };
  bool Stop = false;
  if (FHasMemo && Memo) {
    CheckBlockedBinaryFile(ReportRelation, ctMemo, *Memo);
    Stop = Progress(kObjectBlob, u"Memo");
  }
  if (!Stop && FHasBlob && Blob) {
    CheckBlockedBinaryFile(ReportRelation, ctBlob, *Blob);
    Stop = Progress(kObjectBlob, u"Blob");
  }
  for (int16_t No = 0; !Stop && No <= FLastIndexNo; ++No) {
    if (!GetIndexFile(static_cast<TCvxIndexNo>(No))) continue;
    CheckIndex(ReportRelation, static_cast<TCvxIndexNo>(No));
    Stop = Progress(kObjectIndex, GetIndexFile(static_cast<TCvxIndexNo>(No))->Name());
  }
  for (int16_t No = 1; !Stop && No <= FullTextIndexCount(); ++No) {
    if (!CheckFullTextIndexOpen(No)) continue;
    try {
      int32_t Items = 0, Unordered = 0;
      GetFullTextIndex(No)->Index->CheckTree(Items, Unordered);
      if (Unordered > 0)
        AddReportRow(ReportRelation, kObjectIndex, GetFullTextIndex(No)->Name, kError, u"Index has unordered sequence");
    } catch (const std::exception&) {
      AddReportRow(ReportRelation, kObjectIndex, GetFullTextIndex(No)->Name, kError, u"Index ist corrupt");
    }
  }
  return 0;
}

void TCvxBaseTable::CheckBlockedBinaryFile(TCvxRelation* Relation, int16_t DataType,
                                           TCvxBlockedBinaryFile& BlockedBinaryFile) {
  const bool IsMemo = DataType == ctMemo;
  auto OfKind = [&](int32_t No) { return InBlockFile(No, IsMemo); };
  bool Any = false;
  for (int32_t No = 1; No <= ColumnCount(); ++No) Any = Any || OfKind(No);
  if (!Any) return;
  const TRelationLock Lock(*this, TRelationLock::lkRead);
  if (!Lock.Held()) return;
  const std::u16string Object = IsMemo ? u"Memo" : u"Blob";
  auto Row = [&](int32_t Severity, const std::u16string& Text) {
    AddReportRow(Relation, kObjectBlob, Object, Severity, Text);
  };
  if (BlockedBinaryFile.Damaged()) {
    Row(kError, u"Storage file is corrupt");
    return;
  }
  TBlobBlockList Blocks;
  int32_t Count = 0, FirstFree = 0;
  if (BlockedBinaryFile.CreateBlockList(Blocks, Count, FirstFree) < 0) {
    Row(kError, u"Read error");
    return;
  }
  if (static_cast<int32_t>(Blocks.size()) < Count) Row(kWarning, u"Wrong block count");
  Count = std::min<int32_t>(Count, static_cast<int32_t>(Blocks.size()));
  constexpr int32_t kFree = -1;
  std::vector<bool> Visited(static_cast<size_t>(Count) + 1, false);
  for (int32_t B = FirstFree; B >= 1 && B <= Count; B = Blocks[static_cast<size_t>(B - 1)].NextBlockNo) {
    if (Visited[static_cast<size_t>(B)]) {
      Row(kWarning, u"Freelist contains cycles");
      break;
    }
    Visited[static_cast<size_t>(B)] = true;
    Blocks[static_cast<size_t>(B - 1)].RecordNo = kFree;
  }
  std::vector<uint8_t> Record(static_cast<size_t>(RecordSize()));
  const int32_t Size = BlockedBinaryFile.BlockSize();
  for (int32_t RecNo = FDataFile->GetFirstRecordNo(); RecNo > 0; RecNo = FDataFile->GetNextRecordNo(RecNo)) {
    if (FDataFile->ReadRecord(RecNo, Record.data()) < 0) continue;
    for (int32_t No = 1; No <= ColumnCount(); ++No) {
      if (!OfKind(No)) continue;
      int32_t B = 0;
      GetBlockIdx(Record.data(), No, B);
      if (B == 0) continue;
      auto Text = [&](const char16_t* Fmt) { return kqFormat(Fmt, {RecNo, GetFieldName(No)}); };
      if (B < 1 || B > Count) {
        Row(kError, Text(u"Record %d, field %s - Points to non-existing block."));
        continue;
      }
      int64_t Held = 0;
      int64_t Length = Blocks[static_cast<size_t>(B - 1)].BlobSize;
      for (bool First = true; B != 0 && B != Count + 1; First = false) {
        if (B < 1 || B > Count + 1) {
          Row(kError, Text(u"Record %d, field %s - Invalid block in chain."));
          break;
        }
        TBlobBlockListItem& Item = Blocks[static_cast<size_t>(B - 1)];
        if (Item.RecordNo == kFree) {
          Row(kError, Text(u"Record %d, field %s - Chain contains unused block."));
          break;
        }
        if (Item.RecordNo != 0) {
          Row(kError, Text(u"Record %d, field %s - Block is used twice."));
          break;
        }
        Item.RecordNo = RecNo;
        Item.FieldNo = No;
        Held += First ? Size - 8 : Size - 4;
        if (IsMemo ? Item.IsLast : Held >= Length) break;
        B = Item.NextBlockNo;
        if (B < 0) break;
      }
    }
  }
}
