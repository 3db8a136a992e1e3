// A table's multi-user files: the lock file with its protocol (log-in, table
// and record locks, removal of dead sessions), the record-move file and the
// redo log of a transaction. One object per table and session, used under the
// base table's locking mutex; between objects and processes the lock file's
// mutex bytes (locks held per open file) serialise every access to the file.
// Failures: lock requests answer false or a code when refused; a lock or move
// file that cannot be made, read, written or locked raises ECvxEngine (115,
// 2, 3, 109); nothing else escapes.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CvxStream.h"
#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/kqByteBuffer.h"

class TCvxEncryption;
class TkqFileSystem;
class TkqFileSystemStream;

// ---------------------------------------------------------------------------
// Lock file format

enum TCvxTableLockType : uint8_t { tltNone = 0, tltRead = 1, tltUpgrade = 2, tltWrite = 3 };

constexpr uint32_t CVX_LOCK_FILE_TAG = 0x834BCF55;
constexpr int16_t CVX_LOCK_FILE_VERSION = 7;
constexpr int32_t CVX_TABLE_LOCK_DATA_SIZE = 30;
constexpr int32_t CVX_SESSION_LOCK_DATA_SIZE = 56;
// A slot is read and written without its last byte, the liveness byte.
constexpr int32_t CVX_SESSION_LOCK_DATA_USED = 55;
constexpr int32_t CVX_SESSION_NAME_LENGTH = 40;
constexpr uint8_t CVX_VITAL_SIGN = 255;

// The header of a lock file, 30 bytes at offset 0.
struct TCvxTableLockData {
  uint32_t Tag = 0;
  int16_t Version = 0;
  int64_t ChangeCount = 0;  // + 1 whenever an upgrade or write lock ends
  int16_t IndexCount = 0;
  int16_t ReadLocks = 0;
  int16_t UpgradeLocks = 0;
  int16_t WriteLocks = 0;
  int16_t LockWaiters = 0;
  int16_t WriteWaiters = 0;
  int16_t ItemCount = 0;  // slots in the file
  int16_t SessionCount = 0;  // slots in use

  // The header of a new file: tag, version, the rest 0.
  static TCvxTableLockData Fresh();
  void Decode(const uint8_t* P);
  void Encode(uint8_t* P) const;
};

// One session's slot, 56 bytes at 30 + 56 × slot index.
struct TCvxSessionLockData {
  int64_t Id = 0;  // 0 = free slot
  std::string Name;  // ANSI, at most 40 characters
  TCvxTableLockType TableLock = tltNone;
  TCvxTableLockType DesiredLock = tltNone;
  int32_t EditRecNo = 0;
  uint8_t VitalSign = 0;

  // Decode reads the first 55 bytes; Encode writes all 56.
  void Decode(const uint8_t* P);
  void Encode(uint8_t* P) const;
};

// Lock and user counters of a table with one 276-byte entry per slot:
// offset 0 the session name (length byte and up to 255 characters), 256 the
// low half of the session id, 260 a Boolean "slot in use", 264 the lock (0
// none, 1 read, 2 upgrade, -1 write), 268 zero, 272 the edit-locked record.
constexpr int32_t CVX_USAGE_USER_ENTRIES = 1000;
constexpr int32_t CVX_USAGE_USER_ENTRY_SIZE = 276;

struct TCvxTableUsage {
  int32_t ItemCount = 0;
  int32_t UserCount = 0;
  int32_t ReadCount = 0;
  int32_t UpgradeCount = 0;
  int32_t WriteCount = 0;
  int32_t WaitCount = 0;
  int32_t WaitWriteCount = 0;
  int32_t UpdateCount = 0;
  std::array<uint8_t, CVX_USAGE_USER_ENTRIES * CVX_USAGE_USER_ENTRY_SIZE> UserInfo{};
};

// Lock waiting: each wait sleeps LockRetryDelay div 2 plus a random part
// below LockRetryDelay ms; a table lock is tried with pauses that start
// short and double up to that, until both LockRetryCount tries and
// LockRetryCount × LockRetryDelay ms have passed (about 20 s). Set at start-up; tests may shorten them.
extern int32_t LockRetryDelay;
extern int32_t LockRetryCount;
// How long, in ms, a session waits for the lock file's mutex bytes before
// it gives up with ECvxEngine 109: a holder keeps them for microseconds
// (for an exclusive lock, for the length of one table operation), so bytes
// held that long are held by a session that will not give them back.
extern int32_t LockMutexTimeout;  // default 60 s
void WaitRandomly();

// The pauses of one wait for another session: the first FirstUs long on
// average, each next one twice as long up to LongestUs, each with a random
// half, so that a waiter oversleeps the holder by about the time it has
// waited so far, never by more than LongestUs.
class TCvxWaitPause {
 public:
  TCvxWaitPause(int64_t FirstUs, int64_t LongestUs) : FNext(FirstUs), FLongest(LongestUs) {}
  void Pause();

 private:
  int64_t FNext;
  int64_t FLongest;
};

// Called when a sweep cleared the slot of a dead session, inside the sweep
// and with the lock-file mutex held (the table rolls back the dead writer's
// redo log).
using TCvxNetHijackEvent = std::function<void()>;

class TCvxLockFile {
 public:
  // Not logged in. FileSystem is the lock file system; not owned.
  explicit TCvxLockFile(TkqFileSystem& FileSystem);
  // Logs out; a failure of the log-out is dropped.
  ~TCvxLockFile();
  TCvxLockFile(const TCvxLockFile&) = delete;
  TCvxLockFile& operator=(const TCvxLockFile&) = delete;

  int64_t SessionId() const { return FSessionId; }
  void SetSessionId(int64_t Value) { FSessionId = Value; }
  const std::u16string& SessionName() const { return FSessionName; }
  void SetSessionName(const std::u16string& Value) { FSessionName = Value; }
  // The change counter this session has seen.
  int64_t SessionChangeCount() const { return FChangeCount; }
  void SetSessionChangeCount(int64_t Value) { FChangeCount = Value; }
  TCvxTableLockType TableLock() const { return FTableLock; }
  // How long a waiting LockTable keeps trying, in ms; 0 (the default)
  // leaves it at LockRetryCount tries.
  int32_t WaitTimeout() const { return FWaitTimeout; }
  void SetWaitTimeout(int32_t Milliseconds) { FWaitTimeout = Milliseconds; }
  // Whether this session keeps the wake byte locked while it holds the write
  // lock and a wait for another's write lock blocks on that byte (the
  // default); without, it only polls, as an older build does (for tests).
  void SetWakes(bool Value) { FWakes = Value; }
  // The timed pauses of this session's waits for table locks so far.
  int64_t WaitPauses() const { return FWaitPauses; }
  const TCvxNetHijackEvent& OnHijack() const { return FOnHijack; }
  void SetOnHijack(TCvxNetHijackEvent Handler) { FOnHijack = std::move(Handler); }
  // Header values as last read under the mutex.
  int64_t TableChangeCount() const { return FTableLockData.ChangeCount; }
  int16_t TableIndexCount() const { return FTableLockData.IndexCount; }
  int16_t SessionCount() const { return FTableLockData.SessionCount; }

  // Takes a slot in BaseFileName + ".cvxl" (level 6 and above), ".rnt"
  // (relation table) or ".net", creating the file when missing, and opens
  // the record-move file. A torn, foreign or old file that no live session
  // holds is begun anew. Raises ECvxEngine 115 when the file cannot be
  // created, 106 when it cannot be opened, 185 for a foreign or old file
  // that a live session holds.
  void LogIn(const std::u16string& BaseFileName, int16_t TableLevel, bool IsRelTable);
  // Frees the slot; the last session deletes both files. Nothing when not
  // logged in.
  void LogOut();

  // Converts the held FromLock into ToLock; false when refused (after
  // waiting unless Immediate).
  bool LockTable(TCvxTableLockType FromLock, TCvxTableLockType ToLock, bool Immediate);
  // Lowers FromLock to ToLock (none, read or upgrade) without a test.
  void UnlockTable(TCvxTableLockType FromLock, TCvxTableLockType ToLock);
  // The same only while some session waits; answers whether it lowered.
  bool UnlockTableIfRequired(TCvxTableLockType FromLock, TCvxTableLockType ToLock);
  // Granted only while this is the one session logged in; the mutex then
  // stays held, keeping every other session out, until UnlockExclusive.
  bool LockExclusive();
  void UnlockExclusive();

  // The edit lock of one record; a session holds at most one per table.
  bool LockRecord(int32_t RecordNo);
  void UnlockRecord(int32_t RecordNo);
  // Every session's edit lock on FromRecNo moves to ToRecNo.
  void SwitchRecordLock(int32_t FromRecNo, int32_t ToRecNo);
  // The record this session holds the edit lock on, 0 for none.
  int32_t GetLockedRecord();
  // The records other live slots hold edit locks on, in one pass over the
  // slots. While this session holds the write lock no other session can
  // take one, so the list can only shrink until the write lock ends.
  std::vector<int32_t> OthersLockedRecords();

  // True when the table changed since SessionChangeCount.
  bool CheckUpdate();
  void WriteIndexCount(int16_t IndexCount);
  int16_t ReadLockWaiters();
  void GetLockInfo(TCvxTableUsage& TableUsage);

  // Record moves: appends "the record FromRecNo is now ToRecNo" (raises
  // ECvxEngine 3 when it cannot be written); reads the next move that this
  // session has not seen, false when there is none. Other sessions read
  // moves only under a read lock, so a move made under the write lock may be
  // Held: it waits in memory, in order, and goes to the file with the others
  // in one write at WriteHeldRecordMoves, at the latest when the write lock
  // is lowered or ends. The file's bytes are those of one write per move.
  void AddRecordMove(int32_t FromRecNo, int32_t ToRecNo, bool Held = false);
  bool ReadRecordMove(int32_t& FromRecNo, int32_t& ToRecNo);
  // Raises ECvxEngine 3 when the held moves cannot be written; they are
  // dropped then, as a move that failed its own write is.
  void WriteHeldRecordMoves();

  // Nested: only the outermost pair locks and unlocks the mutex bytes.
  // Entering reads the header and, when logged in, the own slot.
  void EnterMutex();
  void LeaveMutex();

 private:
  class TMutexScope;

  void OpenOrCreateNetFile();
  bool TryOpenNetFile(int32_t& Busy);
  void TryCreateNetFile(int32_t& Busy);
  void CheckNetFileFormat();
  void TakeSlot();
  void OpenMovFile();
  void CloseFiles(bool Last);

  // The lock file's bytes at Pos; a failure raises ECvxEngine 2 or 3. A
  // read past the end gives zeros unless Whole.
  void ReadNet(int64_t Pos, uint8_t* Data, int32_t Count, bool Whole);
  void WriteNet(int64_t Pos, const uint8_t* Data, int32_t Count);
  bool HeldByLiveSession();
  void ReadHeader();
  void WriteHeader();
  bool SlotInFile(int32_t Index);
  TCvxSessionLockData ReadSlot(int32_t Index);
  void WriteSlot(int32_t Index, const TCvxSessionLockData& Slot);
  void WriteOwnSlot() { WriteSlot(FSessionDataPos, FSessionLockData); }
  void ClearSlot(int32_t Index);
  void CutToSlots(int16_t ItemCount);

  bool SweepDeadSessions();
  bool TryConvertLock(TCvxTableLockType FromLock, TCvxTableLockType ToLock);
  // False when the header, read without the mutex, shows that the try
  // would be refused; WriterHolds then says whether it counts a write lock.
  bool MayConvert(TCvxTableLockType FromLock, TCvxTableLockType ToLock, bool& WriterHolds);
  bool WaitForTableLock(TCvxTableLockType FromLock, TCvxTableLockType ToLock);
  void TakeWakeByte();
  void DropWakeByte();
  void EndTableLockWait(TCvxTableLockType ToLock);
  void ReleaseLock(TCvxTableLockType Lock);
  void ConvertLock(TCvxTableLockType FromLock, TCvxTableLockType ToLock);
  bool TryLockRecord(int32_t RecordNo);

  TkqFileSystem* FFileSystem;
  int64_t FSessionId = 0;
  std::u16string FSessionName;
  std::u16string FNetFileName;
  std::u16string FMovFileName;
  std::unique_ptr<TkqFileSystemStream> FNetFile;
  TkqFileSystemCvxStream FMovFile;
  int64_t FChangeCount = 0;
  TCvxTableLockData FTableLockData;
  TCvxTableLockType FTableLock = tltNone;
  int32_t FSessionDataPos = -1;
  TCvxSessionLockData FSessionLockData;
  int32_t FMovePos = 0;
  // The record-move file's end after this session's last move under the
  // write lock it still holds; -1 when the file must be asked.
  int64_t FMoveEnd = -1;
  // Held moves not yet written, and the file position of the first.
  std::vector<uint8_t> FHeldMoves;
  int64_t FHeldMovesPos = 0;
  int16_t FEntered = 0;
  int32_t FWaitTimeout = 0;
  bool FWakes = true;
  bool FHoldsWake = false;
  int64_t FWaitPauses = 0;
  TCvxNetHijackEvent FOnHijack;
};

// ---------------------------------------------------------------------------
// Redo log

enum TCvxTableActionKind : uint8_t { takInsert = 0, takUpdate = 1, takDelete = 2, takBlob = 3, takWideMemo = 4 };

// The magic of a log whose entries carry a check value (the one written),
// and of the earlier form without one (still read).
constexpr uint32_t CVX_REDO_LOG_MAGIC = 0xE0D0C0B1;
constexpr uint32_t CVX_REDO_LOG_MAGIC_UNCHECKED = 0xE0D0C0B0;
constexpr int32_t CVX_REDO_LOG_HEADER_SIZE = 8;
// The magic of an enciphered log, whose header holds a key check between
// the magic and the zero, and the answer of Open to such a log when the
// encryption given is not the one it was written with (or none).
constexpr uint32_t CVX_REDO_LOG_MAGIC_ENCIPHERED = 0xE0D0C0C1;
constexpr int32_t CVX_REDO_LOG_KEY_CHECK_SIZE = 16;
constexpr int32_t CVX_REDO_LOG_ENCIPHERED_HEADER_SIZE = CVX_REDO_LOG_HEADER_SIZE + CVX_REDO_LOG_KEY_CHECK_SIZE;
constexpr int16_t CVX_REDO_LOG_WRONG_KEY = -38;

// The old state of what one transaction changed in one table, read back
// newest first for a rollback. An entry is its kind (1 byte), a number
// (int32), the payload, a check value (int32: CRC-32 of the entry's file
// position and its bytes before the check) and a back link (int32) = 9 +
// payload length, so that no cut through an entry reads as one. A new log
// is not armed: its magic is 0 and it is ignored, since its table's files
// hold none of its changes yet. Arm makes it count just before the
// transaction's pages are written; Disarm ends it once they are on the
// disk. The writer keeps the file open with exclusive sharing, so a living
// transaction's log cannot be opened by anybody else. While the log is not
// armed, entries collect in memory and reach the file in one write at Arm,
// at Close or once they pass a size limit: until Arm the table's files get
// none of the transaction's pages, and a log that is not armed is never
// replayed. Entries of an armed log are written at once.
// The log of an enciphered table is enciphered with the table's encryption
// object: each payload (record image, memo or blob value) in units of at
// most 8192 bytes, each unit on its own, and the header carries the
// encryption of a fixed text, so that a log is never read with another key.
// Kind, number, check value and back link stay plain (they hold no data of
// the table), so a log is cut and walked without the key.
class TCvxRedoLog {
 public:
  // TableName is the table's redo base name; its extension becomes ".cvxr"
  // (level 6 and above), ".rtr" (relation table) or ".tra". FileSystem is
  // the data file system; not owned. Encryption is the table's encryption
  // object, nil for none; not owned, it outlives the log. A new file is
  // enciphered when it changes data; an existing one is read in the form
  // its header gives.
  TCvxRedoLog(TkqFileSystem& FileSystem, const std::u16string& TableName, int16_t TableLevel, bool IsRel,
              int32_t RecordSize, TCvxEncryption* Encryption = nullptr);
  // Closes the file.
  ~TCvxRedoLog();
  TCvxRedoLog(const TCvxRedoLog&) = delete;
  TCvxRedoLog& operator=(const TCvxRedoLog&) = delete;

  // Creates or empties the file (refused while another session has it
  // open) and writes the header of a log that is not armed; 0 or the
  // stream's result.
  int16_t NewFile();
  // As NewFile, taking up the file that this log's End left when KeptStamp
  // (End's stamp) still names it: Kept says so, and that the file's name is
  // still as durable as it was then. Any other file of the name is deleted
  // first, so that stale entries never follow the new header. Waits a while
  // for a session that holds the file for a moment (a recovery reading it).
  int16_t NewFile(const std::string& KeptStamp, bool& Kept);
  // Opens an existing armed log: the stream's failure code, -1 for a wrong
  // magic number (a log that is not armed is deleted, and Companion with
  // it while the log is still held: a file its writer made before arming or
  // kept after its end),
  // CVX_REDO_LOG_WRONG_KEY for an enciphered log that the encryption given
  // does not read (the file stays as it is), else 0. An incomplete last
  // entry is cut off, so that reading starts at the last complete entry.
  int16_t Open(const std::u16string& Companion = u"");
  void Close();
  // Makes the entries durable, then the log: from here on a crash leaves a
  // log that the next session replays (also after a failed Disarm). 0 or
  // the stream's failure code.
  int16_t Arm();
  // Writes the collected entries to the file without a sync, so that
  // ContentEnd and ContentCheck name the log as Arm will make it; 0 or the
  // stream's failure code.
  int16_t WriteEntries() { return WritePending(); }
  // Durably takes the log back to not armed (its transaction is wholly in
  // the files, or wholly undone); 0 or the stream's failure code.
  int16_t Disarm();
  bool Armed() const { return FArmed; }
  // Empties, closes and deletes the file, so that a log whose transaction
  // ended can never be replayed by another session.
  void Erase();
  // Ends a transaction that is wholly in the files: the log goes back to not
  // armed and empty in one sync and is closed, the file kept for the next
  // transaction's NewFile; Stamp is the file's stamp then, followed by a tag
  // of the header it holds. Where the file system gives no stamp the file is
  // deleted instead. 0 or the stream's failure code.
  int16_t End(std::string& Stamp);
  // The file's stamp in a stamp that End gave.
  static std::string KeptFileStamp(const std::string& KeptStamp);
  // The room the pending entries took, for the next log of the same table,
  // so that its entries need not grow the room again (and copy it as they
  // do). TakeRoom gives it only where no entry is pending, as after End or
  // Erase, and only up to the size of one write of pending entries;
  // UseRoom takes it before the first entry.
  TkqByteBuffer TakeRoom();
  void UseRoom(TkqByteBuffer&& Room);
  // Whether the file FileName may hold an armed log: it is there and does
  // not say not armed, or cannot be read.
  static bool MayBeArmed(TkqFileSystem& FileSystem, const std::u16string& FileName);

  // Append one entry (value entries after an update or delete); 0 or the
  // stream's failure code, or kValueUnread when a value's source failed to
  // give its bytes (its reader records why). RecBuffer holds the record size
  // in bytes.
  static constexpr int16_t kValueUnread = -2;
  int16_t LogInsert(int32_t RecordNo);
  int16_t LogUpdate(int32_t RecordNo, const void* RecBuffer, const TCvxBlobDataList& BlobDataList);
  int16_t LogDelete(int32_t RecordNo, const void* RecBuffer, const TCvxBlobDataList& BlobData);
  // LogDelete with memo values that the caller appends straight into the
  // pending entries, as the list would give them: BeginDelete appends the
  // record entry and answers the group's start, each value's text goes to
  // the buffer BeginValue answers up to its EndValue, and EndDelete ends the
  // group as LogDelete (0 or the stream's failure code). DropGroup takes
  // back a group not ended.
  size_t BeginDelete(int32_t RecordNo, const void* RecBuffer);
  TkqByteBuffer& BeginValue(int32_t ColumnNo, size_t& EntryStart);
  void EndValue(size_t EntryStart);
  int16_t EndDelete(size_t GroupStart) { return EndGroup(GroupStart); }
  void DropGroup(size_t GroupStart) { FPending.CutTo(GroupStart); }

  // The action before the position with the old values logged after it;
  // false at the start of the log.
  bool ReadPriorAction();

  TCvxTableActionKind LastActionKind() const { return FLastActionKind; }
  int32_t LastActionRecordNo() const { return FLastActionRecordNo; }
  const std::vector<uint8_t>& LastActionRecBuffer() const { return FLastActionRecBuffer; }
  // A large value comes as a source reading the log file, valid until the
  // next ReadPriorAction or Close.
  const TCvxBlobDataList& LastActionBlobs() const { return FLastActionBlobs; }
  const std::u16string& FileName() const { return FFileName; }
  // The end of the entries in the file and their CRC-32: together they name
  // this log's transaction in a commit record (the header, which Arm and
  // Disarm change, is not part of it). Read from the file by Open.
  int64_t ContentEnd() const { return FContentEnd; }
  uint32_t ContentCheck() const { return FContentCheck; }

 private:
  int16_t ReadContentCheck();
  int16_t LogRecordAction(TCvxTableActionKind Kind, int32_t RecordNo, const void* RecBuffer,
                          const TCvxBlobDataList& Blobs);
  void AppendEntry(TCvxTableActionKind Kind, int32_t Number, const void* Payload, int32_t Length);
  // Room for Size more pending bytes.
  void MakeRoom(size_t Size);
  void AppendValueEntry(const TCvxBlobData& Blob);
  // Writes a value entry straight to the file at Position in pieces, so a
  // large old value is never copied whole; 0 or the stream's failure code.
  int16_t WriteValueEntry(int64_t Position, const TCvxBlobData& Blob, int64_t& Length);
  int16_t WritePending();
  int16_t EndGroup(size_t GroupStart);
  int16_t WriteMagic(uint32_t Magic);
  // Sets the log up as a new file holding only its header, which is written
  // unless OnDisk says the file holds it already.
  int16_t WriteHeader(bool OnDisk = false);
  // The header a new file of this log holds, in Header (room for the
  // enciphered size); its size.
  int32_t NewHeader(uint8_t* Header) const;
  std::string NewHeaderTag() const;
  int32_t Overhead() const;
  int32_t HeaderSize() const;
  int16_t CheckKey();
  bool EntryAgrees(uint8_t Kind, int32_t Number, int32_t Link) const;
  // Reads the entry before the back link at Start + Link into Bytes; false
  // when it cannot be read, does not agree or fails its check.
  bool ReadEntry(int64_t Start, int32_t Link, std::vector<uint8_t>& Bytes);
  // The large value entry at Start, whose head is Head, is checked in pieces
  // and taken as a source that reads it from the file; false as ReadEntry.
  bool ReadValueInPieces(int64_t Start, int32_t Link, const uint8_t* Head);
  bool EntryChecks(int64_t Start, const std::vector<uint8_t>& Bytes) const;
  void TakeValue(TCvxTableActionKind Kind, int32_t ColumnNo, const uint8_t* Payload, int32_t Length);
  int64_t FindLogEnd(int64_t Size);

  std::u16string FFileName;
  TkqFileSystem* FFileSystem;
  TkqFileSystemCvxStream FLogFile;
  int32_t FRecordSize;
  int64_t FPosition = 0;  // end of the entries in the file
  // Bytes appended at the end, in room that doubles and is not zeroed: an
  // entry writes every byte it takes.
  TkqByteBuffer FPending;  // entries after FPosition, not yet written
  TCvxTableActionKind FLastActionKind = takInsert;
  int32_t FLastActionRecordNo = 0;
  std::vector<uint8_t> FLastActionRecBuffer;
  TCvxBlobDataList FLastActionBlobs;
  bool FChecked = true;  // entries carry a check value
  bool FArmed = false;
  TCvxEncryption* FEncryption;
  bool FEnciphered = false;  // the file's payloads are enciphered
  int64_t FContentEnd = CVX_REDO_LOG_HEADER_SIZE;
  uint32_t FContentCheck = 0;
  std::string FHeaderTag;  // of the header this log put in the file; empty for one it opened
};
