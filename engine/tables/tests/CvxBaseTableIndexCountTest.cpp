// A table's index keys and the item counts its index files store, as a
// second session of this process and a session of another process read
// them after every append and delete: deletes of the first record (the last
// one moves there), of the last (nothing moves) and of the one before the
// last (the last moves next door), over keys mostly equal under the order.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/CvxIndexFile.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/tests/CvxTableFolder.h"
#include "testing/FaultFileSystem.h"

namespace {

using namespace cvxtest;

const char16_t* const kFile = u"cards.cvxt";

// Reads one byte from a pipe; 0 when the other end is gone.
char Receive(int Fd) {
  char C = 0;
  return read(Fd, &C, 1) == 1 ? C : 0;
}
void Send(int Fd, char C) { (void)!write(Fd, &C, 1); }

// What is wrong with the table's indexes under a read lock: each must hold
// one key per record, the key its record gives, and store that count. Empty
// when nothing is.
std::string IndexFault(TCvxBaseTable& T) {
  if (T.BeginRead(true) != 0) return "no read lock";
  std::string Fault;
  const int32_t Records = T.RecordCount();
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  auto Walked = std::make_unique<TCvxLongIndexInfo>();
  auto Made = std::make_unique<TCvxLongIndexInfo>();
  for (int16_t No = 0; No < T.IndexCount() && Fault.empty(); ++No) {
    const TCvxIndexNo IndexNo = static_cast<TCvxIndexNo>(No);
    if (!T.GetIndexFile(IndexNo)) continue;
    const std::string Index = "index " + std::to_string(No) + ": ";
    if (!CheckIndexOpen(T, IndexNo, true)) {
      Fault = Index + "does not open";
      break;
    }
    TCvxIndexFile& File = *T.GetIndexFile(IndexNo);
    if (File.ItemCount() != Records) {
      Fault = Index + "count " + std::to_string(File.ItemCount()) + " for " + std::to_string(Records) + " records";
      break;
    }
    std::vector<int> Keys(static_cast<size_t>(Records) + 1, 0);
    for (int16_t R = File.Erster_Index(Walked.get()); R == 0 && Fault.empty(); R = File.Naechster_Index(Walked.get())) {
      const int32_t RecNo = Walked->DateiVerweis;
      if (RecNo < 1 || RecNo > Records || ++Keys[static_cast<size_t>(RecNo)] > 1) {
        Fault = Index + "a key of record " + std::to_string(RecNo);
      } else if (T.ReadRecord(RecNo, Rec.data()) != 0) {
        Fault = Index + "record " + std::to_string(RecNo) + " unreadable";
      } else {
        const int16_t Size = CalcIndexInfo(T, Rec.data(), *File.IndexDef(), RecNo, *Made);
        if (Size < 0 || std::memcmp(Walked.get(), Made.get(), sizeof(int32_t) + static_cast<size_t>(Size)) != 0)
          Fault = Index + "the key of record " + std::to_string(RecNo) + " is not its record's";
      }
    }
    for (int32_t RecNo = 1; RecNo <= Records && Fault.empty(); ++RecNo)
      if (Keys[static_cast<size_t>(RecNo)] != 1) Fault = Index + "no key of record " + std::to_string(RecNo);
  }
  T.EndRead();
  // The lowered lock goes at once, so that the other side's next write waits for nothing.
  T.CheckUnlock(0);
  return Fault;
}

void SetUpSession(TCvxServices& S, TkqFileSystem& Fs, uint32_t Station) {
  S.SetDataFileSystem(&Fs);
  S.SetOSFileSystem(&Fs);
  S.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
  S.SetStationId(Station);
}

// The other process: opens the table and, for every 'c', answers 'y' when
// its indexes are right and 'n' with the fault's text otherwise.
int RunCheckingChild(TTableFolder& F, int In, int Out) {
  TCvxServices CS(9);
  SetUpSession(CS, F.FileSystem, 999);
  GetPageManager().RegisterClient(9, kSessionCacheKB);
  auto T = TryOpen(CS, kFile);
  Send(Out, T ? 'o' : 'f');
  if (!T) return 1;
  T->CheckUnlock(0);
  while (Receive(In) == 'c') {
    const std::string Fault = IndexFault(*T);
    Send(Out, Fault.empty() ? 'y' : 'n');
    for (char C : Fault) Send(Out, C);
    if (!Fault.empty()) Send(Out, '\n');
  }
  T->Close();
  return 0;
}

std::string ReceiveLine(int Fd) {
  std::string Line;
  for (char C = Receive(Fd); C != 0 && C != '\n'; C = Receive(Fd)) Line += C;
  return Line;
}

int32_t AppendCard(TCvxBaseTable& T, int32_t Nr, const std::string& Kind) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  T.InitRecord(Rec.data(), true);
  T.SetInt32(Rec.data(), 1, Nr, false);
  T.SetAnsiString(Rec.data(), 2, Kind, false);
  return T.AppendRecord(Rec.data(), {});
}

int16_t DeleteCard(TCvxBaseTable& T, int32_t RecNo) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  if (const int16_t R = T.ReadRecord(RecNo, Rec.data()); R != 0) return R;
  return T.DeleteRecord(Rec.data(), RecNo);
}

// The table with its number and kind indexes and Records cards.
void CreateCards(TTableFolder& F, int32_t Records) {
  TCvxServices& S = F.NewSession();
  ASSERT_TRUE(CreateTable(F, S, kFile, 6, {{u"Nr", ctLongInt}, {u"Kind", ctString, 8}}));
  auto T = TryOpen(S, kFile);
  ASSERT_NE(T, nullptr);
  ASSERT_GE(T->CreateUserIndex(u"ByNr", u"Nr", false, 0, nullptr), 0);
  ASSERT_GE(T->CreateUserIndex(u"ByKind", u"Kind", false, 0, nullptr), 0);
  for (int32_t k = 0; k < Records; ++k) ASSERT_GT(AppendCard(*T, k % 3, k % 2 == 0 ? "a" : "b"), 0);
  T->Close();
}

TEST(CvxBaseTableIndexCount, EveryChangeIsWhatAnotherSessionAndProcessRead) {
  TTableFolder F;
  // Enough records for index leaves beyond page 0's tile, whose changes leave it.
  CreateCards(F, 2000);
  int ToChild[2], ToParent[2];
  ASSERT_EQ(pipe(ToChild), 0);
  ASSERT_EQ(pipe(ToParent), 0);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // The parent's ends closed here too, so that the child sees the parent's close.
    close(ToChild[1]);
    close(ToParent[0]);
    _exit(RunCheckingChild(F, ToChild[0], ToParent[1]));
  }
  close(ToChild[0]);
  close(ToParent[1]);
  ASSERT_EQ(Receive(ToParent[0]), 'o');
  {
    auto Writer = TryOpen(F.NewSession(), kFile);
    auto Reader = TryOpen(F.NewSession(), kFile);
    ASSERT_NE(Writer, nullptr);
    ASSERT_NE(Reader, nullptr);
    Writer->CheckUnlock(0);
    Reader->CheckUnlock(0);
    int Deletes = 0;
    for (int Step = 0; Step < 48; ++Step) {
      const int32_t Last = Writer->RecordCount();
      if (Step % 4 == 3) {
        // Numbers of three values and kinds of two: most keys have equals.
        ASSERT_GT(AppendCard(*Writer, Step % 3, Step % 2 == 0 ? "a" : "b"), 0) << "step " << Step;
      } else {
        const int32_t RecNo = Step % 4 == 0 ? 1 : (Step % 4 == 1 ? Last : Last - 1);
        ASSERT_EQ(DeleteCard(*Writer, RecNo), 0) << "step " << Step;
        ++Deletes;
      }
      Writer->CheckUnlock(0);
      ASSERT_EQ(IndexFault(*Reader), "") << "second session, step " << Step;
      Send(ToChild[1], 'c');
      const char Answer = Receive(ToParent[0]);
      ASSERT_EQ(Answer == 'n' ? ReceiveLine(ToParent[0]) : std::string(Answer == 'y' ? "" : "no answer"), "")
          << "other process, step " << Step;
    }
    EXPECT_EQ(Deletes, 36);
  }
  close(ToChild[1]);
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  close(ToParent[0]);
}

// One transaction: deletes the first record (the last moves there), the
// last one, appends one and deletes the one before the last (the last moves
// next door). Whether it committed.
bool RunDeletes(TCvxServices& S, TCvxBaseTable& T, bool Commit) {
  S.SetIsolationLevel(tilReadCommited);
  bool Written = DeleteCard(T, 1) == 0;
  Written = Written && DeleteCard(T, T.RecordCount()) == 0;
  Written = Written && AppendCard(T, 1, "a") > 0;
  Written = Written && DeleteCard(T, T.RecordCount() - 1) == 0;
  S.SetIsolationLevel(tilNone);
  const int16_t Ended = Written && Commit ? T.CommitModifications() : T.UndoModifications();
  while (T.CountWriteLocks() > 0) T.EndWrite();
  return Written && Commit && Ended == 0;
}

// In another process: what is wrong with the table's indexes, or its record
// count when it is not Records.
std::string FaultInAnotherProcess(TTableFolder& F, int32_t Records) {
  int Pipe[2];
  if (pipe(Pipe) != 0) return "no pipe";
  const pid_t Child = fork();
  if (Child < 0) return "no fork";
  if (Child == 0) {
    close(Pipe[0]);
    TCvxServices CS(9);
    SetUpSession(CS, F.FileSystem, 999);
    GetPageManager().RegisterClient(9, kSessionCacheKB);
    auto T = TryOpen(CS, kFile);
    std::string Fault = T ? IndexFault(*T) : "the table does not open";
    if (T && Fault.empty() && T->RecordCount() != Records) Fault = std::to_string(T->RecordCount()) + " records";
    if (T) T->Close();
    const ssize_t Sent = write(Pipe[1], Fault.data(), Fault.size());
    _exit(Sent == static_cast<ssize_t>(Fault.size()) ? 0 : 1);
  }
  close(Pipe[1]);
  std::string Fault;
  char Buffer[256];
  for (ssize_t Got; (Got = read(Pipe[0], Buffer, sizeof Buffer)) > 0;) Fault.append(Buffer, static_cast<size_t>(Got));
  close(Pipe[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return "checking process failed: " + Fault;
  return Fault;
}

// Each read and each write of the deleting transaction fails in turn, the
// transaction then committed or rolled back: another process finds every
// index holding its records' keys and their count, for the records before
// or after as the outcome reported.
TEST(CvxBaseTableIndexCount, AFailureAtEveryReadOrWriteLeavesKeysAndCountsWhole) {
  constexpr int32_t kBefore = 8, kAfter = 6;
  int64_t Reads = 0, Writes = 0;
  {
    TTableFolder F;
    CreateCards(F, kBefore);
    TFaultFileSystem Counting(F.Temp.Dir());
    TCvxServices& S = F.NewSession();
    SetUpSession(S, Counting, 400);
    auto T = TryOpen(S, kFile);
    ASSERT_NE(T, nullptr);
    Counting.ResetCounts();
    ASSERT_TRUE(RunDeletes(S, *T, true));
    Reads = Counting.Reads();
    Writes = Counting.Writes();
    T.reset();
    ASSERT_EQ(FaultInAnotherProcess(F, kAfter), "");
  }
  ASSERT_GT(Reads + Writes, 0);
  int Committed = 0;
  for (bool Read : {false, true})
    for (int64_t Nth = 1; Nth <= (Read ? Reads : Writes); ++Nth) {
      SCOPED_TRACE(std::string(Read ? "read " : "write ") + std::to_string(Nth));
      TTableFolder F;
      CreateCards(F, kBefore);
      TFaultFileSystem Faulty(F.Temp.Dir());
      TCvxServices& S = F.NewSession();
      SetUpSession(S, Faulty, 400);
      auto T = TryOpen(S, kFile);
      ASSERT_NE(T, nullptr);
      Faulty.ResetCounts();
      if (Read)
        Faulty.FailRead(Nth);
      else
        Faulty.FailWrite(Nth);
      const bool Done = RunDeletes(S, *T, Nth % 2 == 1);
      Committed += Done ? 1 : 0;
      T.reset();
      EXPECT_EQ(FaultInAnotherProcess(F, Done ? kAfter : kBefore), "");
    }
  std::printf("failures at %lld reads and %lld writes, %d commits through them\n", static_cast<long long>(Reads),
              static_cast<long long>(Writes), Committed);
}

}  // namespace
