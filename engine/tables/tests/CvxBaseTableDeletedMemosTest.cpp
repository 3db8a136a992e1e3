// Deletes of rows with memo values alone, in one transaction as a DELETE
// statement runs them: after the first one the session holds the write
// lock, and the old texts go to the log read straight into its entries. The
// log of such a delete is byte for byte the one the first delete of a
// transaction writes; each read, write and sync of a run of deletes failing
// in turn, the run committed or rolled back, another process reads every
// row with its memos as before or as after. Rows with short texts, texts
// over several blocks, line ends, NULL memos and a text over the size the
// log takes whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/CvxIndexFault.h"
#include "engine/tables/tests/CvxTableFolder.h"
#include "testing/FaultFileSystem.h"
#include "testing/InAnotherProcess.h"

namespace {

using namespace cvxtest;

const char16_t* const kFile = u"memos.cvxt";
constexpr const char* kNull = "<null>";

struct TRow {
  std::string Note, Remark;  // kNull for a NULL memo
  bool operator==(const TRow&) const = default;
};
using TRows = std::map<int32_t, TRow>;

std::string Text(const std::string& Word, size_t Size) {
  std::string S;
  while (S.size() < Size) S += Word + " ";
  return S;
}

// The rows by number: the first is deleted first, before the session holds
// the write lock; the last one moves into each freed place in turn.
const TRows& FirstRows() {
  static const TRows Rows = [] {
    TRows R;
    R[1] = {"first note", "first remark"};
    // Kept: the texts after it lie beyond the blocks the first delete reads.
    R[2] = {Text("kept long", static_cast<size_t>(CVX_VALUE_SOURCE_SIZE) + 3000), "kept"};
    R[3] = {kNull, kNull};
    R[4] = {"line\r\nends\r\n", "a\r\n\r\nb"};
    R[5] = {Text("long", static_cast<size_t>(CVX_VALUE_SOURCE_SIZE) + 3000), "after the long one"};
    R[6] = {Text("three blocks", 700), Text("four blocks", 900)};
    R[7] = {"a", "a note of one letter"};
    R[8] = {kNull, Text("two blocks", 300)};
    return R;
  }();
  return Rows;
}

void SetUpSession(TCvxServices& S, TkqFileSystem& Fs) {
  S.SetDataFileSystem(&Fs);
  S.SetOSFileSystem(&Fs);
  S.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
  S.SetStationId(400);
}

void CreateMemos(TTableFolder& F) {
  TCvxServices& S = F.NewSession();
  ASSERT_TRUE(CreateTable(F, S, kFile, 6, {{u"Nr", ctLongInt}, {u"Note", ctMemo}, {u"Remark", ctMemo}}));
  auto T = TryOpen(S, kFile);
  ASSERT_NE(T, nullptr);
  ASSERT_GE(T->CreateUserIndex(u"ByNr", u"Nr", false, 0, nullptr), 0);
  for (const auto& [Nr, Row] : FirstRows()) {
    std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
    T->InitRecord(Rec.data(), true);
    T->SetInt32(Rec.data(), 1, Nr, false);
    TCvxBlobDataList Values;
    if (Row.Note != kNull) Values.push_back({2, Row.Note, u""});
    if (Row.Remark != kNull) Values.push_back({3, Row.Remark, u""});
    ASSERT_EQ(T->AppendRecord(Rec.data(), Values), Nr);
  }
  T->Close();
}

// The rows with their memos as a new session reads them, and what is wrong
// with the indexes; a row 0 saying why when they cannot be read.
TRows RowsOf(TTableFolder& F) {
  auto T = TryOpen(F.NewSession(), kFile);
  if (!T) return {{0, {"the table does not open", ""}}};
  TRows Rows;
  std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
  for (int32_t RecNo = 1; RecNo <= T->RecordCount(); ++RecNo) {
    if (T->ReadRecord(RecNo, Rec.data()) != 0) return {{0, {"unreadable", std::to_string(RecNo)}}};
    int32_t Nr = 0;
    T->GetInt32(Rec.data(), 1, Nr);
    std::string Memos[2];
    for (int16_t Col : {2, 3}) {
      int32_t Block = 0;
      T->GetBlockIdx(Rec.data(), Col, Block);
      std::string& M = Memos[Col - 2];
      M = kNull;
      if (Block != 0 && T->ReadMemoString(Col, Block, -1, false, M) < 0) return {{0, {"unreadable memo", ""}}};
    }
    Rows[Nr] = {Memos[0], Memos[1]};
  }
  if (const std::string Fault = IndexFault(*T); !Fault.empty()) Rows[0] = {"indexes", Fault};
  T->Close();
  return Rows;
}

// Against Rows, what another process finds wrong; empty when nothing is.
std::string FaultInAnotherProcess(TTableFolder& F, const TRows& Rows) {
  return InAnotherProcess([&] {
    const TRows Found = RowsOf(F);
    if (Found == Rows) return std::string();
    std::string Fault = "rows:";
    for (const auto& [Nr, Row] : Found) Fault += " " + std::to_string(Nr) + " " + Row.Note.substr(0, 12);
    return Fault;
  });
}

int16_t DeleteAt(TCvxBaseTable& T, int32_t RecNo) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  if (const int16_t R = T.ReadRecord(RecNo, Rec.data()); R != 0) return R < 0 ? R : static_cast<int16_t>(-R);
  return T.DeleteRecord(Rec.data(), RecNo);
}

// Each row but the last goes, as a statement walking the number index
// takes them: record 1 again and again, the last record moving there each
// time. Whether the run committed.
constexpr int32_t kDeleted = 7;
bool RunDeletes(TCvxServices& S, TCvxBaseTable& T, bool Commit) {
  S.SetIsolationLevel(tilReadCommited);
  bool Written = true;
  for (int32_t I = 0; I < kDeleted && Written; ++I) Written = DeleteAt(T, 1) == 0;
  S.SetIsolationLevel(tilNone);
  const int16_t Ended = Written && Commit ? T.CommitModifications() : T.UndoModifications();
  while (T.CountWriteLocks() > 0) T.EndWrite();
  return Written && Commit && Ended == 0;
}

// The rows left after the first Count deletes of RunDeletes: the last one
// moved into each freed place and was taken next.
TRows RowsAfter(int32_t Count = kDeleted) {
  constexpr int32_t kOrder[kDeleted] = {1, 8, 7, 6, 5, 4, 3};
  TRows Rows = FirstRows();
  for (int32_t I = 0; I < Count; ++I) Rows.erase(kOrder[I]);
  return Rows;
}

TEST(CvxBaseTableDeletedMemos, TheRowsLeftAreTheOnesTheRunKeeps) {
  TTableFolder F;
  CreateMemos(F);
  ASSERT_EQ(RowsOf(F), FirstRows());
  {
    TCvxServices& S = F.NewSession();
    auto T = TryOpen(S, kFile);
    ASSERT_NE(T, nullptr);
    ASSERT_TRUE(RunDeletes(S, *T, true));
  }
  EXPECT_EQ(FaultInAnotherProcess(F, RowsAfter()), "");
}

// A file system that keeps the bytes written to the table's log at their
// places, the entries a commit cuts away included.
class TLogRecorder : public TFaultFileSystem {
 public:
  using TFaultFileSystem::TFaultFileSystem;
  int32_t CreateFile(const std::u16string& Path) override { return Note(Path, TFaultFileSystem::CreateFile(Path)); }
  int32_t OpenFile(const std::u16string& Path, int32_t Mode) override {
    return Note(Path, TFaultFileSystem::OpenFile(Path, Mode));
  }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    if (Handle == FLog && Count > 0) {
      const auto End = static_cast<size_t>(Pos + Count);
      if (Log.size() < End) Log.resize(End);
      std::memcpy(Log.data() + Pos, Data, static_cast<size_t>(Count));
    }
    return TFaultFileSystem::FileWrite(Handle, Pos, Data, Count);
  }
  void CloseFile(int32_t Handle) override {
    if (Handle == FLog) FLog = -1;
    TFaultFileSystem::CloseFile(Handle);
  }
  std::vector<uint8_t> Log;

 private:
  int32_t Note(const std::u16string& Path, int32_t Handle) {
    if (Path.size() > 5 && Path.substr(Path.size() - 5) == u".cvxr") FLog = Handle;
    return Handle;
  }
  int32_t FLog = -1;
};

// The log bytes of one committed delete of row Nr, the first write of its
// transaction, or one under the write lock taken before it.
std::vector<uint8_t> LogOfDelete(int32_t Nr, bool LockedBefore) {
  TTableFolder F;
  CreateMemos(F);
  TLogRecorder Recorder(F.Temp.Dir());
  TCvxServices& S = F.NewSession();
  SetUpSession(S, Recorder);
  auto T = TryOpen(S, kFile);
  if (!T) return {};
  S.SetIsolationLevel(tilReadCommited);
  if (LockedBefore && T->BeginWrite(true) < 0) return {};
  const bool Deleted = DeleteAt(*T, Nr) == 0;
  S.SetIsolationLevel(tilNone);
  const bool Committed = Deleted && T->CommitModifications() == 0;
  while (T->CountWriteLocks() > 0) T->EndWrite();
  T.reset();
  return Committed ? Recorder.Log : std::vector<uint8_t>{};
}

TEST(CvxBaseTableDeletedMemos, ADeleteUnderAHeldWriteLockLogsTheBytesOfTheFirstDelete) {
  for (const auto& [Nr, Row] : FirstRows()) {
    SCOPED_TRACE("row " + std::to_string(Nr));
    const std::vector<uint8_t> First = LogOfDelete(Nr, false);
    ASSERT_FALSE(First.empty());
    EXPECT_TRUE(LogOfDelete(Nr, true) == First);
  }
}

// Each read, write and sync of the run fails in turn, the run then
// committed or rolled back: another process reads the rows and memos as
// before or after, as the outcome said (a commit refused after its log was
// whole may stand).
TEST(CvxBaseTableDeletedMemos, AFailureAtEveryCallOfARunLeavesEveryRowAndMemoWhole) {
  int64_t Reads = 0, Writes = 0, Syncs = 0;
  {
    TTableFolder F;
    CreateMemos(F);
    TFaultFileSystem Counting(F.Temp.Dir());
    TCvxServices& S = F.NewSession();
    SetUpSession(S, Counting);
    auto T = TryOpen(S, kFile);
    ASSERT_NE(T, nullptr);
    Counting.ResetCounts();
    ASSERT_TRUE(RunDeletes(S, *T, true));
    Reads = Counting.Reads();
    Writes = Counting.Writes();
    Syncs = Counting.Syncs();
    T.reset();
    ASSERT_EQ(FaultInAnotherProcess(F, RowsAfter()), "");
  }
  ASSERT_GT(Reads + Writes, 0);
  int Committed = 0, Kept = 0;
  enum { kWrite, kRead, kSync };
  for (int Kind : {kWrite, kRead, kSync})
    for (int64_t Nth = 1; Nth <= (Kind == kRead ? Reads : Kind == kWrite ? Writes : Syncs); ++Nth) {
      SCOPED_TRACE(std::string(Kind == kRead ? "read " : Kind == kWrite ? "write " : "sync ") + std::to_string(Nth));
      TTableFolder F;
      CreateMemos(F);
      TFaultFileSystem Faulty(F.Temp.Dir());
      bool Done = false;
      const bool Commit = Nth % 2 == 1;
      {
        TCvxServices& S = F.NewSession();
        SetUpSession(S, Faulty);
        auto T = TryOpen(S, kFile);
        ASSERT_NE(T, nullptr);
        Faulty.ResetCounts();
        if (Kind == kRead) Faulty.FailRead(Nth);
        if (Kind == kWrite) Faulty.FailWrite(Nth);
        if (Kind == kSync) Faulty.FailSync(Nth);
        Done = RunDeletes(S, *T, Commit);
      }
      Committed += Done ? 1 : 0;
      std::string Fault = FaultInAnotherProcess(F, Done ? RowsAfter() : FirstRows());
      if (!Done && Commit && !Fault.empty() && FaultInAnotherProcess(F, RowsAfter()).empty()) {
        ++Kept;
        Fault.clear();
      }
      EXPECT_EQ(Fault, "");
    }
  std::printf("failures at %lld reads, %lld writes and %lld syncs, %d commits through them, %d refused commits standing\n",
              static_cast<long long>(Reads), static_cast<long long>(Writes), static_cast<long long>(Syncs), Committed,
              Kept);
}

// Each read of the run fails in turn; the deletes done before it are
// committed all the same, and the commit dies halfway, its log armed: the
// next process to open the table takes the transaction back from the log,
// or finds it whole, never a row the log names that the run did not delete.
TEST(CvxBaseTableDeletedMemos, AFailedReadThenACommitThatDiesLeaveTheRowsBeforeOrAfter) {
  int64_t Reads = 0, CommitWrites = 0;
  {
    TTableFolder F;
    CreateMemos(F);
    TFaultFileSystem Counting(F.Temp.Dir());
    TCvxServices& S = F.NewSession();
    SetUpSession(S, Counting);
    auto T = TryOpen(S, kFile);
    ASSERT_NE(T, nullptr);
    Counting.ResetCounts();
    S.SetIsolationLevel(tilReadCommited);
    for (int32_t I = 0; I < kDeleted; ++I) ASSERT_EQ(DeleteAt(*T, 1), 0);
    Reads = Counting.Reads();
    S.SetIsolationLevel(tilNone);
    Counting.ResetCounts();
    ASSERT_EQ(T->CommitModifications(), 0);
    CommitWrites = Counting.Writes();
    while (T->CountWriteLocks() > 0) T->EndWrite();
  }
  ASSERT_GT(CommitWrites, 1);
  const int64_t DieAt = CommitWrites / 2 + 1;
  for (int64_t Nth = 1; Nth <= Reads; ++Nth) {
    SCOPED_TRACE("read " + std::to_string(Nth));
    TTableFolder F;
    CreateMemos(F);
    TFaultFileSystem Faulty(F.Temp.Dir());
    int32_t Deleted = 0;
    {
      TCvxServices& S = F.NewSession();
      SetUpSession(S, Faulty);
      auto T = TryOpen(S, kFile);
      ASSERT_NE(T, nullptr);
      Faulty.ResetCounts();
      Faulty.FailRead(Nth);
      S.SetIsolationLevel(tilReadCommited);
      while (Deleted < kDeleted && DeleteAt(*T, 1) == 0) ++Deleted;
      S.SetIsolationLevel(tilNone);
      Faulty.ClearFaults();
      Faulty.ResetCounts();
      Faulty.FailWrite(DieAt, 112, true);
      T->CommitModifications();
      T.reset();
      Faulty.ClearFaults();
    }
    std::string Fault = FaultInAnotherProcess(F, FirstRows());
    if (!Fault.empty() && FaultInAnotherProcess(F, RowsAfter(Deleted)).empty()) Fault.clear();
    EXPECT_EQ(Fault, "") << Deleted << " deleted";
  }
}

}  // namespace
