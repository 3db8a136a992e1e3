// The commit decision of a transaction over several tables. Each table
// undoes its part through its own redo log (CvxLocks.h); a kill between two
// tables' commits would keep one part and roll the other back. So the
// writer arms every log and writes every table's pages first, then makes
// one record durable that names each log by its content, and only then
// ends the logs. The next session that finds an armed log of a dead writer
// asks Commits: a record naming the log means the transaction committed and
// the log only goes; without one the log is rolled back, as ever.
// One object per commit on the committing session's thread; Commits from
// any session. Results are 0 or a negative stream code, as the redo log's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class TkqFileSystem;

// One table's part as a record names it: its redo log's file name and the
// log's content end and check (TCvxRedoLog::ContentEnd, ContentCheck).
struct TCvxCommitPart {
  std::u16string LogFileName;
  int64_t End = 0;
  uint32_t Check = 0;
};

class TCvxCommitRecord {
 public:
  // FileSystem is the data file system of the logs; not owned.
  explicit TCvxCommitRecord(TkqFileSystem& FileSystem) : FFileSystem(FileSystem) {}
  // Closes the file and keeps it: a record that was not erased still holds
  // the decision for the next session.
  ~TCvxCommitRecord();
  TCvxCommitRecord(const TCvxCommitRecord&) = delete;
  TCvxCommitRecord& operator=(const TCvxCommitRecord&) = delete;

  // Writes the record in the folder of the first part's log, all parts'
  // logs being in that folder, and makes it durable, file and folder: from
  // a successful return on the transaction counts as committed. The writer
  // holds the file with exclusive sharing until Erase. A failure leaves no
  // record (as far as the disk lets it go).
  int16_t Write(const std::vector<TCvxCommitPart>& Parts);
  // Deletes the record; called once every log it names has ended.
  void Erase();
  const std::u16string& FileName() const { return FFileName; }

  // Whether a complete record in the log's folder names the log with this
  // content: its transaction committed. On the way it deletes the complete
  // records whose logs are all gone or ended, which can decide nothing any
  // more.
  static bool Commits(TkqFileSystem& FileSystem, const std::u16string& LogFileName, int64_t End, uint32_t Check);

 private:
  TkqFileSystem& FFileSystem;
  int32_t FHandle = -1;
  std::u16string FFileName;
};
