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
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxBPlusTree.h"
#include "engine/storage/CvxIndexFile.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxAliasRelation.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "testing/CvxIndexFault.h"
#include "engine/tables/tests/CvxTableFolder.h"
#include "testing/FaultFileSystem.h"
#include "testing/InAnotherProcess.h"

namespace {

using namespace cvxtest;

const char16_t* const kFile = u"cards.cvxt";

// Reads one byte from a pipe; 0 when the other end is gone.
char Receive(int Fd) {
  char C = 0;
  return read(Fd, &C, 1) == 1 ? C : 0;
}
void Send(int Fd, char C) { (void)!write(Fd, &C, 1); }

// IndexFault, and the lowered lock given back at once, so that the other
// side's next write waits for nothing.
// Besides IndexFault's: the item count a B+ tree keeps in its own header,
// one per record too.
std::string TreeCountFault(TCvxBaseTable& T) {
  if (T.BeginRead(true) != 0) return "no read lock";
  std::string Fault;
  const int32_t Records = T.RecordCount();
  for (int16_t No = 0; No < T.IndexCount() && Fault.empty(); ++No) {
    TCvxIndexFile* File = T.GetIndexFile(static_cast<TCvxIndexNo>(No));
    auto* Tree = File ? dynamic_cast<TCvxBPlusTree*>(File->BTree.get()) : nullptr;
    if (Tree && Tree->ItemCount() != Records)
      Fault = "index " + std::to_string(No) + ": tree count " + std::to_string(Tree->ItemCount()) + " for " +
              std::to_string(Records) + " records";
  }
  T.EndRead();
  return Fault;
}

std::string IndexFaultUnlocked(TCvxBaseTable& T) {
  std::string Fault = IndexFault(T);
  if (Fault.empty()) Fault = TreeCountFault(T);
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
    const std::string Fault = IndexFaultUnlocked(*T);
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

// Asks the checking child of RunCheckingChild once; empty when it finds the
// indexes right.
std::string AskChild(int ToChild, int FromChild) {
  Send(ToChild, 'c');
  const char Answer = Receive(FromChild);
  return Answer == 'n' ? ReceiveLine(FromChild) : std::string(Answer == 'y' ? "" : "no answer");
}

// A checking child with its two pipes: Start forks it and waits for its
// table to open; End closes its input and answers whether it ended well.
struct TCheckingChild {
  int ToChild[2] = {-1, -1}, ToParent[2] = {-1, -1};
  pid_t Pid = -1;

  bool Start(TTableFolder& F) {
    if (pipe(ToChild) != 0 || pipe(ToParent) != 0) return false;
    Pid = fork();
    if (Pid < 0) return false;
    if (Pid == 0) {
      // The parent's ends closed here too, so that the child sees the parent's close.
      close(ToChild[1]);
      close(ToParent[0]);
      _exit(RunCheckingChild(F, ToChild[0], ToParent[1]));
    }
    close(ToChild[0]);
    close(ToParent[1]);
    return Receive(ToParent[0]) == 'o';
  }
  std::string Ask() { return AskChild(ToChild[1], ToParent[0]); }
  bool End() {
    close(ToChild[1]);
    int Status = 0;
    const bool Ended = waitpid(Pid, &Status, 0) == Pid && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
    close(ToParent[0]);
    return Ended;
  }
};

TEST(CvxBaseTableIndexCount, EveryChangeIsWhatAnotherSessionAndProcessRead) {
  TTableFolder F;
  // Enough records for index leaves beyond page 0's tile, whose changes leave it.
  CreateCards(F, 2000);
  TCheckingChild Child;
  ASSERT_TRUE(Child.Start(F));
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
      ASSERT_EQ(IndexFaultUnlocked(*Reader), "") << "second session, step " << Step;
      ASSERT_EQ(Child.Ask(), "") << "other process, step " << Step;
    }
    EXPECT_EQ(Deletes, 36);
  }
  EXPECT_TRUE(Child.End());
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
  return InAnotherProcess([&] {
    TCvxServices CS(9);
    SetUpSession(CS, F.FileSystem, 999);
    GetPageManager().RegisterClient(9, kSessionCacheKB);
    auto T = TryOpen(CS, kFile);
    std::string Fault = T ? IndexFaultUnlocked(*T) : "the table does not open";
    if (T && Fault.empty() && T->RecordCount() != Records) Fault = std::to_string(T->RecordCount()) + " records";
    if (T) T->Close();
    return Fault;
  });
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

// The cards numbered 0 up in record order, written in one transaction, many
// more than a leaf of the number index holds, so that its leaves borrow
// and merge as rows go. Kinds above 2: that many kinds taking turns.
void CreateNumberedCards(TTableFolder& F, int32_t Records, int32_t Kinds = 2) {
  TCvxServices& S = F.NewSession();
  ASSERT_TRUE(CreateTable(F, S, kFile, 6, {{u"Nr", ctLongInt}, {u"Kind", ctString, 8}}));
  auto T = TryOpen(S, kFile);
  ASSERT_NE(T, nullptr);
  ASSERT_GE(T->CreateUserIndex(u"ByNr", u"Nr", false, 0, nullptr), 0);
  ASSERT_GE(T->CreateUserIndex(u"ByKind", u"Kind", false, 0, nullptr), 0);
  S.SetIsolationLevel(tilReadCommited);
  for (int32_t k = 0; k < Records; ++k)
    ASSERT_GT(AppendCard(*T, k, Kinds > 2 ? "k" + std::to_string(k % Kinds) : k % 3 == 0 ? "a" : "b"), 0);
  S.SetIsolationLevel(tilNone);
  ASSERT_EQ(T->CommitModifications(), 0);
  while (T->CountWriteLocks() > 0) T->EndWrite();
  T->Close();
}

// One transaction deleting the Count lowest numbers as a DELETE statement
// walking the number index takes them: record 1, then 2 and on, the last
// record moving into each freed place. Whether it committed.
bool RunStatementDeletes(TCvxServices& S, TCvxBaseTable& T, int32_t Count, bool Commit) {
  S.SetIsolationLevel(tilReadCommited);
  bool Written = true;
  for (int32_t RecNo = 1; RecNo <= Count && Written; ++RecNo) Written = DeleteCard(T, RecNo) == 0;
  S.SetIsolationLevel(tilNone);
  const int16_t Ended = Written && Commit ? T.CommitModifications() : T.UndoModifications();
  while (T.CountWriteLocks() > 0) T.EndWrite();
  return Written && Commit && Ended == 0;
}

// Each read, write and sync of a transaction deleting many rows fails in
// turn, the transaction then committed or rolled back: another process
// finds every index holding its records' keys and their count, for the
// records before or after as the outcome reported (a commit refused after
// its log was whole may stand).
void ExpectStatementsDeletesWholeAtEveryFailure(int32_t Kinds) {
  constexpr int32_t kBefore = 1500, kDeleted = 700, kAfter = kBefore - kDeleted;
  int64_t Reads = 0, Writes = 0, Syncs = 0;
  {
    TTableFolder F;
    CreateNumberedCards(F, kBefore, Kinds);
    TFaultFileSystem Counting(F.Temp.Dir());
    TCvxServices& S = F.NewSession();
    SetUpSession(S, Counting, 400);
    auto T = TryOpen(S, kFile);
    ASSERT_NE(T, nullptr);
    Counting.ResetCounts();
    ASSERT_TRUE(RunStatementDeletes(S, *T, kDeleted, true));
    Reads = Counting.Reads();
    Writes = Counting.Writes();
    Syncs = Counting.Syncs();
    T.reset();
    ASSERT_EQ(FaultInAnotherProcess(F, kAfter), "");
  }
  ASSERT_GT(Reads + Writes, 0);
  int Committed = 0, Kept = 0;
  enum { kWrite, kRead, kSync };
  for (int Kind : {kWrite, kRead, kSync})
    for (int64_t Nth = 1; Nth <= (Kind == kRead ? Reads : Kind == kWrite ? Writes : Syncs); ++Nth) {
      SCOPED_TRACE(std::string(Kind == kRead ? "read " : Kind == kWrite ? "write " : "sync ") + std::to_string(Nth));
      TTableFolder F;
      CreateNumberedCards(F, kBefore, Kinds);
      TFaultFileSystem Faulty(F.Temp.Dir());
      bool Done = false;
      const bool Commit = Nth % 2 == 1;
      {
        TCvxServices& S = F.NewSession();
        SetUpSession(S, Faulty, 400);
        auto T = TryOpen(S, kFile);
        ASSERT_NE(T, nullptr);
        Faulty.ResetCounts();
        if (Kind == kRead) Faulty.FailRead(Nth);
        if (Kind == kWrite) Faulty.FailWrite(Nth);
        if (Kind == kSync) Faulty.FailSync(Nth);
        Done = RunStatementDeletes(S, *T, kDeleted, Commit);
      }
      Committed += Done ? 1 : 0;
      std::string Fault = FaultInAnotherProcess(F, Done ? kAfter : kBefore);
      if (!Done && Commit && !Fault.empty() && FaultInAnotherProcess(F, kAfter).empty()) {
        ++Kept;
        Fault.clear();
      }
      EXPECT_EQ(Fault, "");
    }
  std::printf("failures at %lld reads, %lld writes and %lld syncs, %d commits through them, %d refused commits standing\n",
              static_cast<long long>(Reads), static_cast<long long>(Writes), static_cast<long long>(Syncs), Committed,
              Kept);
}

TEST(CvxBaseTableIndexCount, AFailureAtEveryCallOfAStatementsDeletesLeavesKeysAndCountsWhole) {
  ExpectStatementsDeletesWholeAtEveryFailure(2);
}

// The same over thirty kinds, so that the kind index's items of each kind
// change by turns in two leaves, one where the deleted numbers stood and
// one where the last records' run ends.
TEST(CvxBaseTableIndexCount, AFailureAtEveryCallOfAStatementsDeletesOverManyKindsLeavesKeysAndCountsWhole) {
  ExpectStatementsDeletesWholeAtEveryFailure(30);
}

// ---------------------------------------------------------------------------
// Rows written through an accessor, on the table or on an alias of it, one
// after another as a DELETE or INSERT statement writes them.

// The cards table with a memo column beside the number and kind indexes.
void CreateNotedCards(TTableFolder& F, int32_t Records) {
  TCvxServices& S = F.NewSession();
  ASSERT_TRUE(CreateTable(F, S, kFile, 6, {{u"Nr", ctLongInt}, {u"Kind", ctString, 8}, {u"Note", ctMemo}}));
  auto T = TryOpen(S, kFile);
  ASSERT_NE(T, nullptr);
  ASSERT_GE(T->CreateUserIndex(u"ByNr", u"Nr", false, 0, nullptr), 0);
  ASSERT_GE(T->CreateUserIndex(u"ByKind", u"Kind", false, 0, nullptr), 0);
  for (int32_t k = 0; k < Records; ++k) {
    std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
    T->InitRecord(Rec.data(), true);
    T->SetInt32(Rec.data(), 1, k % 3, false);
    T->SetAnsiString(Rec.data(), 2, k % 2 == 0 ? "a" : "b", false);
    ASSERT_GT(T->AppendRecord(Rec.data(), {TCvxBlobData{3, "note " + std::to_string(k), u""}}), 0);
  }
  T->Close();
}

// What is wrong with the notes of the cards, read in a new session: each
// must be one this fixture writes. Empty when nothing is.
std::string NoteFault(TTableFolder& F) {
  auto T = TryOpen(F.NewSession(), kFile);
  if (!T) return "the table does not open";
  std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
  for (int32_t RecNo = 1; RecNo <= T->RecordCount(); ++RecNo) {
    std::string Note;
    if (T->ReadRecord(RecNo, Rec.data()) != 0 || T->ReadMemoString(Rec.data(), 3, Note, -1, false) < 0)
      return "record " + std::to_string(RecNo) + " unreadable";
    if (Note.rfind("note ", 0) != 0 && Note.rfind("appended ", 0) != 0)
      return "record " + std::to_string(RecNo) + " notes \"" + Note + "\"";
  }
  return "";
}

int16_t AppendThrough(TCvxAccessor& A, int32_t Nr, const std::string& Kind) {
  if (const int16_t R = A.Append(); R < 0) return R;
  TCvxRelation& Rel = *A.Relation();
  Rel.SetInt32(A.RecordPtr(), 1, Nr, false);
  Rel.SetAnsiString(A.RecordPtr(), 2, Kind, false);
  int16_t R = A.SetMemo(3, "appended " + std::to_string(Nr));
  if (R >= 0) R = A.Post();
  if (R < 0) A.Cancel();
  return R;
}

int16_t DeleteThrough(TCvxAccessor& A, int32_t RecNo) {
  if (const int16_t R = A.GotoRecord(RecNo); R != 0) return R;
  return A.DeleteRecord();
}

struct TRowsCase {
  const char* Name;
  bool ThroughAlias;
  bool InTransaction;
};

// The rows of one run: deletes in falling record order, as a DELETE
// statement takes them (the last record itself, then the new last, then
// records the last one moves into), then appends. After each row Check is
// called with the row's number.
template <typename F>
bool WriteRows(TCvxAccessor& A, F&& Check) {
  TCvxRelation& Rel = *A.Relation();
  const int32_t Last = Rel.RecordCount();
  const std::vector<int32_t> Doomed = {Last, Last - 1, Last / 2, Last / 2 - 1, 2, 1};
  int Row = 0;
  for (int32_t RecNo : Doomed) {
    if (DeleteThrough(A, RecNo) != 0) return false;
    Check(Row++);
  }
  for (int32_t Nr = 0; Nr < 4; ++Nr) {
    if (AppendThrough(A, Nr % 3, Nr % 2 == 0 ? "a" : "b") != 0) return false;
    Check(Row++);
  }
  return true;
}

class WrittenRows : public ::testing::TestWithParam<TRowsCase> {};

// Between every two rows another session and another process find every
// index holding its records' keys and their count; inside a transaction,
// where others wait for the commit, the writing session does between rows
// and the others after the commit. The session's write count is the same
// after every row as before it.
TEST_P(WrittenRows, EveryRowIsWhatAnotherSessionAndProcessRead) {
  const TRowsCase Case = GetParam();
  constexpr int32_t kRecords = 900;
  TTableFolder F;
  CreateNotedCards(F, kRecords);
  TCheckingChild Child;
  ASSERT_TRUE(Child.Start(F));
  {
    TCvxServices& S = F.NewSession();
    auto Writer = TryOpen(S, kFile);
    auto Reader = TryOpen(F.NewSession(), kFile);
    ASSERT_NE(Writer, nullptr);
    ASSERT_NE(Reader, nullptr);
    Writer->CheckUnlock(0);
    Reader->CheckUnlock(0);
    TCvxVirtualRelation Alias(&S, u"cards2", Writer.get());
    ASSERT_EQ(Alias.Open(false), 0);
    TCvxRelation& Rel = Case.ThroughAlias ? static_cast<TCvxRelation&>(Alias) : *Writer;
    auto A = std::make_unique<TCvxAccessor>(&Rel, u"rows");
    if (Case.InTransaction) S.SetIsolationLevel(tilReadCommited);
    int32_t Writes = 0;
    const bool Written = WriteRows(*A, [&](int Row) {
      // The first row's write is held by the transaction from then on.
      if (Row == 0 && Case.InTransaction) Writes = Writer->CountWriteLocks();
      EXPECT_EQ(Writer->CountWriteLocks(), Writes) << "row " << Row;
      if (Case.InTransaction) {
        EXPECT_EQ(IndexFaultUnlocked(*Writer), "") << "the writing session, row " << Row;
        return;
      }
      Writer->CheckUnlock(0);
      EXPECT_EQ(IndexFaultUnlocked(*Reader), "") << "second session, row " << Row;
      EXPECT_EQ(Child.Ask(), "") << "other process, row " << Row;
    });
    EXPECT_TRUE(Written);
    if (Case.InTransaction) {
      S.SetIsolationLevel(tilNone);
      EXPECT_EQ(Writer->CommitModifications(), 0);
      while (Writer->CountWriteLocks() > 0) Writer->EndWrite();
      Writer->CheckUnlock(0);
      EXPECT_EQ(IndexFaultUnlocked(*Reader), "") << "second session, after the commit";
      EXPECT_EQ(Child.Ask(), "") << "other process, after the commit";
    }
    EXPECT_EQ(Reader->RecordCount(), kRecords - 2);
    A.reset();
  }
  EXPECT_TRUE(Child.End());
}

// Another process changes the record's keys after the accessor read it and
// before it deletes it: outside a held write, the delete's lock meets the
// change and deletes the keys the record has now.
TEST_P(WrittenRows, ADeleteMeetsAChangeOfItsRecordMadeAfterItsRead) {
  const TRowsCase Case = GetParam();
  if (Case.InTransaction) GTEST_SKIP() << "inside a held write no other process writes";
  constexpr int32_t kRecords = 40, kVictim = 7;
  TTableFolder F;
  CreateNotedCards(F, kRecords);
  TCvxServices& S = F.NewSession();
  auto Writer = TryOpen(S, kFile);
  ASSERT_NE(Writer, nullptr);
  TCvxVirtualRelation Alias(&S, u"cards2", Writer.get());
  ASSERT_EQ(Alias.Open(false), 0);
  TCvxRelation& Rel = Case.ThroughAlias ? static_cast<TCvxRelation&>(Alias) : *Writer;
  auto A = std::make_unique<TCvxAccessor>(&Rel, u"rows");
  ASSERT_EQ(A->GotoRecord(kVictim), 0);
  int32_t Before = -1;
  Rel.GetInt32(A->RecordPtr(), 1, Before);
  ASSERT_EQ(Before, (kVictim - 1) % 3);
  Writer->CheckUnlock(0);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    TCvxServices CS(9);
    SetUpSession(CS, F.FileSystem, 999);
    GetPageManager().RegisterClient(9, kSessionCacheKB);
    auto T = TryOpen(CS, kFile);
    if (!T) _exit(1);
    std::vector<uint8_t> Old(static_cast<size_t>(T->RecordSize())), New(Old.size());
    if (T->ReadRecord(kVictim, Old.data()) != 0) _exit(2);
    New = Old;
    T->SetInt32(New.data(), 1, 77, false);
    T->SetAnsiString(New.data(), 2, "zz", false);
    const int16_t Replaced = T->ReplaceRecord(New.data(), Old.data(), {}, kVictim);
    T->Close();
    _exit(Replaced == 0 ? 0 : 3);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "status " << Status;
  EXPECT_EQ(A->DeleteRecord(), 0);
  EXPECT_EQ(IndexFaultUnlocked(*Writer), "");
  EXPECT_EQ(Writer->RecordCount(), kRecords - 1);
  A.reset();
  EXPECT_EQ(FaultInAnotherProcess(F, kRecords - 1), "");
}

using TAccessorPtr = std::unique_ptr<TCvxAccessor>;

// Opens the table over Fs in a new session of F, and an accessor on it or on
// an alias of it as the case says; the file system's counts start afresh
// and its FailRead'th read and FailWrite'th write fail (0: none). Write does
// the run's work and answers for it; false when the table does not open.
bool WriteOverFaults(TTableFolder& F, TFaultFileSystem& Fs, const TRowsCase& Case, int64_t FailRead, int64_t FailWrite,
                     const std::function<bool(TCvxServices&, TCvxBaseTable&, TAccessorPtr&)>& Write) {
  TCvxServices& S = F.NewSession();
  SetUpSession(S, Fs, 400);
  auto T = TryOpen(S, kFile);
  if (!T) return false;
  TCvxVirtualRelation Alias(&S, u"cards2", T.get());
  if (Alias.Open(false) != 0) return false;
  auto A = std::make_unique<TCvxAccessor>(Case.ThroughAlias ? static_cast<TCvxRelation*>(&Alias) : T.get(), u"rows");
  Fs.ResetCounts();
  if (FailRead > 0) Fs.FailRead(FailRead);
  if (FailWrite > 0) Fs.FailWrite(FailWrite);
  return Write(S, *T, A);
}

// Each read and each write of a transaction's rows through the accessor
// fails in turn, the transaction then committed or rolled back: another
// process finds every index holding its records' keys and their count, for
// the records before or after as the outcome reported.
TEST_P(WrittenRows, AFailureAtEveryReadOrWriteOfTheRowsLeavesKeysAndCountsWhole) {
  const TRowsCase Case = GetParam();
  if (!Case.InTransaction) GTEST_SKIP() << "the rows of a transaction only";
  constexpr int32_t kBefore = 12, kAfter = 10;
  const auto Run = [&](TTableFolder& F, TFaultFileSystem& Fs, int64_t FailRead, int64_t FailWrite, bool Commit) {
    return WriteOverFaults(F, Fs, Case, FailRead, FailWrite, [&](TCvxServices& S, TCvxBaseTable& T, TAccessorPtr& A) {
      S.SetIsolationLevel(tilReadCommited);
      const bool Written = WriteRows(*A, [](int) {});
      S.SetIsolationLevel(tilNone);
      A.reset();
      const int16_t Ended = Written && Commit ? T.CommitModifications() : T.UndoModifications();
      while (T.CountWriteLocks() > 0) T.EndWrite();
      return Written && Commit && Ended == 0;
    });
  };
  int64_t Reads = 0, Writes = 0;
  {
    TTableFolder F;
    CreateNotedCards(F, kBefore);
    TFaultFileSystem Counting(F.Temp.Dir());
    ASSERT_TRUE(Run(F, Counting, 0, 0, true));
    Reads = Counting.Reads();
    Writes = Counting.Writes();
    ASSERT_EQ(FaultInAnotherProcess(F, kAfter), "");
  }
  ASSERT_GT(Reads + Writes, 0);
  int Committed = 0, Kept = 0;
  for (bool Read : {false, true})
    for (int64_t Nth = 1; Nth <= (Read ? Reads : Writes); ++Nth) {
      SCOPED_TRACE(std::string(Read ? "read " : "write ") + std::to_string(Nth));
      TTableFolder F;
      CreateNotedCards(F, kBefore);
      TFaultFileSystem Faulty(F.Temp.Dir());
      const bool Commit = Nth % 2 == 1;
      const bool Done = Run(F, Faulty, Read ? Nth : 0, Read ? 0 : Nth, Commit);
      Committed += Done ? 1 : 0;
      // A commit refused by a failure after its log was whole may still
      // stand as a whole; a rolled back one never does.
      std::string Fault = FaultInAnotherProcess(F, Done ? kAfter : kBefore);
      if (!Done && Commit && !Fault.empty() && FaultInAnotherProcess(F, kAfter).empty()) {
        ++Kept;
        Fault.clear();
      }
      EXPECT_EQ(Fault, "");
      EXPECT_EQ(NoteFault(F), "");
    }
  std::printf("failures at %lld reads and %lld writes, %d commits through them, %d refused commits standing\n",
              static_cast<long long>(Reads), static_cast<long long>(Writes), Committed, Kept);
}

// Another process adds a unique index between two appends of this session:
// the next append opens it, refuses a key it holds already and adds its key
// to it.
TEST(CvxBaseTableIndexCount, AnIndexAnotherProcessAddsBetweenAppendsIsCheckedAndFilled) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  ASSERT_TRUE(CreateTable(F, S, kFile, 6, {{u"Nr", ctLongInt}, {u"Kind", ctString, 8}}));
  auto Writer = TryOpen(S, kFile);
  ASSERT_NE(Writer, nullptr);
  ASSERT_GE(Writer->CreateUserIndex(u"ByKind", u"Kind", false, 0, nullptr), 0);
  for (int32_t Nr = 1; Nr <= 30; ++Nr) ASSERT_GT(AppendCard(*Writer, Nr, Nr % 2 == 0 ? "a" : "b"), 0);
  Writer->CheckUnlock(0);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    TCvxServices CS(9);
    SetUpSession(CS, F.FileSystem, 999);
    GetPageManager().RegisterClient(9, kSessionCacheKB);
    auto T = TryOpen(CS, kFile);
    const bool Made = T && T->CreateUserIndex(u"UniqueNr", u"Nr", true, 0, nullptr) >= 0;
    if (T) T->Close();
    _exit(Made ? 0 : 1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  EXPECT_LT(AppendCard(*Writer, 12, "c"), 0) << "a number the new unique index holds";
  EXPECT_EQ(Writer->RecordCount(), 30);
  EXPECT_EQ(AppendCard(*Writer, 31, "c"), 31);
  EXPECT_EQ(IndexFaultUnlocked(*Writer), "");
  Writer->CheckUnlock(0);
  EXPECT_EQ(FaultInAnotherProcess(F, 31), "");
}

// Outside a transaction each row is a write of its own, flushed when its
// lock is lowered: each read and each write of the rows fails in turn. The rows stop at the first refused one;
// another process finds every index holding the keys of the records it
// finds, and their count, and a new session every note readable.
TEST_P(WrittenRows, AFailureAtEveryReadOrWriteOfARowOfItsOwnLeavesKeysAndCountsWhole) {
  const TRowsCase Case = GetParam();
  if (Case.InTransaction) GTEST_SKIP() << "rows outside a transaction only";
  constexpr int32_t kBefore = 12;
  const auto Run = [&](TTableFolder& F, TFaultFileSystem& Fs, int64_t FailRead, int64_t FailWrite) {
    return WriteOverFaults(F, Fs, Case, FailRead, FailWrite, [](TCvxServices&, TCvxBaseTable& T, TAccessorPtr& A) {
      // The lock lowered after each row flushes the row, as another
      // process's wish to read would.
      const bool Written = WriteRows(*A, [&](int) { T.CheckUnlock(0); });
      A.reset();
      T.Close();
      return Written;
    });
  };
  const auto Records = [](TTableFolder& F) {
    auto T = TryOpen(F.NewSession(), kFile);
    return T ? T->RecordCount() : -1;
  };
  int64_t Reads = 0, Writes = 0;
  {
    TTableFolder F;
    CreateNotedCards(F, kBefore);
    TFaultFileSystem Counting(F.Temp.Dir());
    ASSERT_TRUE(Run(F, Counting, 0, 0));
    Reads = Counting.Reads();
    Writes = Counting.Writes();
    ASSERT_EQ(FaultInAnotherProcess(F, kBefore - 2), "");
  }
  ASSERT_GT(Reads + Writes, 0);
  int Through = 0;
  for (bool Read : {false, true})
    for (int64_t Nth = 1; Nth <= (Read ? Reads : Writes); ++Nth) {
      SCOPED_TRACE(std::string(Read ? "read " : "write ") + std::to_string(Nth));
      TTableFolder F;
      CreateNotedCards(F, kBefore);
      TFaultFileSystem Faulty(F.Temp.Dir());
      Through += Run(F, Faulty, Read ? Nth : 0, Read ? 0 : Nth) ? 1 : 0;
      const int32_t Found = Records(F);
      EXPECT_GE(Found, kBefore - 6);
      EXPECT_EQ(FaultInAnotherProcess(F, Found), "");
      EXPECT_EQ(NoteFault(F), "");
    }
  std::printf("failures at %lld reads and %lld writes, %d runs through them\n", static_cast<long long>(Reads),
              static_cast<long long>(Writes), Through);
}

// Every key of every index of the table walked, so that its pages are in.
bool WalkIndexes(TCvxBaseTable& T) {
  auto Walked = std::make_unique<TCvxLongIndexInfo>();
  for (int16_t No = 0; No < T.IndexCount(); ++No) {
    const TCvxIndexNo IndexNo = static_cast<TCvxIndexNo>(No);
    if (!T.GetIndexFile(IndexNo)) continue;
    if (!CheckIndexOpen(T, IndexNo, true)) return false;
    TCvxIndexFile& File = *T.GetIndexFile(IndexNo);
    for (int16_t R = File.Erster_Index(Walked.get()); R == 0; R = File.Naechster_Index(Walked.get())) {
    }
  }
  return true;
}

// What is wrong with the cards' notes once a new session appended a card
// with a long note, which takes freed blocks first: each other card must
// still hold the note it was written with ("note k" for the k-th card,
// whose number is k % 3 and kind "a" for even k), no note twice. Empty when
// nothing is.
std::string NotesAfterAnAppend(TTableFolder& F) {
  auto T = TryOpen(F.NewSession(), kFile);
  if (!T) return "the table does not open";
  std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
  T->InitRecord(Rec.data(), true);
  T->SetInt32(Rec.data(), 1, 7, false);
  const int32_t Appended = T->AppendRecord(Rec.data(), {TCvxBlobData{3, std::string(2000, 'x'), u""}});
  if (Appended < 1) return "no append";
  std::vector<bool> Seen(static_cast<size_t>(T->RecordCount()) + 1, false);
  for (int32_t RecNo = 1; RecNo <= T->RecordCount(); ++RecNo) {
    if (RecNo == Appended) continue;
    std::string Note, Kind;
    int32_t Nr = -1;
    if (T->ReadRecord(RecNo, Rec.data()) != 0 || T->ReadMemoString(Rec.data(), 3, Note, -1, false) < 0)
      return "record " + std::to_string(RecNo) + " unreadable";
    T->GetInt32(Rec.data(), 1, Nr);
    T->GetAnsiString(Rec.data(), 2, Kind);
    const size_t K = Note.rfind("note ", 0) == 0 ? std::stoul(Note.substr(5)) : Seen.size();
    if (K >= Seen.size() || Seen[K] || static_cast<int32_t>(K % 3) != Nr || Kind != (K % 2 == 0 ? "a" : "b"))
      return "record " + std::to_string(RecNo) + " notes \"" + Note.substr(0, 20) + "\"";
    Seen[K] = true;
  }
  return "";
}

// The accessor stands on a record no read has brought in yet, its buffer
// still holding the last record, read before; then each read of the delete
// fails in turn. A delete that cannot read the record refuses and leaves
// it, one that goes through takes that record: another process finds every
// index holding the keys of the records and their count, and a new session
// every note readable, for the records the answer tells. Outside a
// transaction the index pages are read first, so that the reads that fail
// are those of the record and its note, before the delete changes anything.
TEST_P(WrittenRows, ADeleteThatCannotReadItsRecordTakesNothingAway) {
  const TRowsCase Case = GetParam();
  // The victim's number and kind differ from the last card's.
  constexpr int32_t kRecords = 1200, kVictim = 599;
  TTableFolder Made;
  CreateNotedCards(Made, kRecords);
  const auto Copy = [&](TTableFolder& F) {
    for (const auto& Entry : std::filesystem::directory_iterator(Made.Path))
      if (Entry.is_regular_file()) std::filesystem::copy_file(Entry.path(), F.Path / Entry.path().filename());
  };
  const auto Run = [&](TTableFolder& F, TFaultFileSystem& Fs, int64_t FailRead, int16_t& Answer) {
    return WriteOverFaults(F, Fs, Case, 0, 0, [&](TCvxServices& S, TCvxBaseTable& T, TAccessorPtr& A) {
      if (!Case.InTransaction && !WalkIndexes(T)) return false;
      if (A->GotoRecord(kRecords) != 0) return false;
      A->RecordPtr();
      if (A->GotoRecord(kVictim) != 0) return false;
      if (Case.InTransaction) S.SetIsolationLevel(tilReadCommited);
      Fs.ResetCounts();
      if (FailRead > 0) Fs.FailRead(FailRead);
      Answer = A->DeleteRecord();
      Fs.ClearFaults();
      A.reset();
      if (Case.InTransaction) {
        S.SetIsolationLevel(tilNone);
        const int16_t Ended = Answer == 0 ? T.CommitModifications() : T.UndoModifications();
        while (T.CountWriteLocks() > 0) T.EndWrite();
        if (Answer == 0 && Ended != 0) Answer = Ended;
      }
      T.Close();
      return true;
    });
  };
  int64_t Reads = 0;
  {
    TTableFolder F;
    Copy(F);
    TFaultFileSystem Counting(F.Temp.Dir());
    int16_t Answer = -1;
    ASSERT_TRUE(Run(F, Counting, 0, Answer));
    ASSERT_EQ(Answer, 0);
    Reads = Counting.Reads();
    ASSERT_EQ(FaultInAnotherProcess(F, kRecords - 1), "");
  }
  ASSERT_GT(Reads, 0);
  int Refused = 0;
  for (int64_t Nth = 1; Nth <= Reads; ++Nth) {
    SCOPED_TRACE("read " + std::to_string(Nth));
    TTableFolder F;
    Copy(F);
    TFaultFileSystem Faulty(F.Temp.Dir());
    int16_t Answer = -1;
    ASSERT_TRUE(Run(F, Faulty, Nth, Answer));
    Refused += Answer != 0 ? 1 : 0;
    EXPECT_EQ(FaultInAnotherProcess(F, Answer == 0 ? kRecords - 1 : kRecords), "");
    EXPECT_EQ(NoteFault(F), "");
    EXPECT_EQ(NotesAfterAnAppend(F), "");
  }
  // The record's own read is among those that fail.
  EXPECT_GT(Refused, 0);
  std::printf("failures at %lld reads, %d deletes refused\n", static_cast<long long>(Reads), Refused);
}

// The values of a card with a note, bytes and a wide note, each some blocks
// long as its number says.
std::string NoteOf(int32_t Nr) { return "note " + std::to_string(Nr) + std::string(static_cast<size_t>(37 * Nr % 700), 'n'); }
std::string BytesOf(int32_t Nr) { return std::string(static_cast<size_t>(53 * Nr % 900 + 1), static_cast<char>(Nr)); }
std::u16string WideOf(int32_t Nr) { return std::u16string(static_cast<size_t>(29 * Nr % 400 + 1), u'w' + Nr % 3); }

// The blocks of a deleted row's memo, blob and wide memo values go to their
// files' free lists as the row goes: rows deleted in falling record order,
// then rows with values of the same sizes appended, take exactly those
// blocks, so neither file's last block moves, and every row reads its own
// values, in this session and in a new one.
TEST_P(WrittenRows, ADeletedRowsValueBlocksAreTakenByTheValuesWrittenNext) {
  const TRowsCase Case = GetParam();
  constexpr int32_t kRecords = 40;
  TTableFolder F;
  const std::u16string Name = u"valued.cvxt";
  {
    TCvxServices& S = F.NewSession();
    ASSERT_TRUE(CreateTable(F, S, Name, 6,
                            {{u"Nr", ctLongInt}, {u"Note", ctMemo}, {u"Data", ctBlob}, {u"Wide", ctWideMemo}}));
    auto T = TryOpen(S, Name);
    ASSERT_NE(T, nullptr);
    ASSERT_GE(T->CreateUserIndex(u"ByNr", u"Nr", false, 0, nullptr), 0);
    for (int32_t Nr = 1; Nr <= kRecords; ++Nr) {
      std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
      T->InitRecord(Rec.data(), true);
      T->SetInt32(Rec.data(), 1, Nr, false);
      ASSERT_GT(T->AppendRecord(Rec.data(), {TCvxBlobData{2, NoteOf(Nr), u""}, TCvxBlobData{3, BytesOf(Nr), u""},
                                             TCvxBlobData{4, "", WideOf(Nr)}}),
                0);
    }
    T->Close();
  }
  // The last block a value file's header names.
  const auto LastBlock = [&](const char* Suffix) {
    std::ifstream In(F.Path / (std::string("valued") + Suffix), std::ios::binary);
    uint8_t Header[8] = {};
    In.read(reinterpret_cast<char*>(Header), sizeof Header);
    return TkqMemory::ReadInt32(Header, 4);
  };
  const int32_t MemoBlocks = LastBlock(".cvxm"), BlobBlocks = LastBlock(".cvxb");
  // What is wrong with the rows' values; empty when nothing is.
  const auto ValueFault = [](TCvxBaseTable& T) -> std::string {
    std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
    for (int32_t RecNo = 1; RecNo <= T.RecordCount(); ++RecNo) {
      int32_t Nr = 0;
      std::string Note, Bytes;
      std::u16string Wide;
      if (T.ReadRecord(RecNo, Rec.data()) != 0 || !T.GetInt32(Rec.data(), 1, Nr) ||
          T.ReadMemoString(Rec.data(), 2, Note, -1, false) < 0 || T.ReadBlobData(Rec.data(), 3, Bytes) < 0 ||
          T.ReadBlobDataWide(Rec.data(), 4, Wide) < 0)
        return "record " + std::to_string(RecNo) + " unreadable";
      if (Note != NoteOf(Nr) || Bytes != BytesOf(Nr) || Wide != WideOf(Nr))
        return "record " + std::to_string(RecNo) + " holds other values than card " + std::to_string(Nr);
    }
    return "";
  };
  {
    TCvxServices& S = F.NewSession();
    auto T = TryOpen(S, Name);
    ASSERT_NE(T, nullptr);
    TCvxVirtualRelation Alias(&S, u"valued2", T.get());
    ASSERT_EQ(Alias.Open(false), 0);
    auto A = std::make_unique<TCvxAccessor>(Case.ThroughAlias ? static_cast<TCvxRelation*>(&Alias) : T.get(), u"rows");
    if (Case.InTransaction) S.SetIsolationLevel(tilReadCommited);
    std::vector<int32_t> Gone;
    for (const int32_t RecNo : {kRecords, kRecords - 1, 30, 17, 16, 9, 2, 1}) {
      std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
      ASSERT_EQ(T->ReadRecord(RecNo, Rec.data()), 0);
      int32_t Nr = 0;
      T->GetInt32(Rec.data(), 1, Nr);
      Gone.push_back(Nr);
      ASSERT_EQ(DeleteThrough(*A, RecNo), 0) << RecNo;
      EXPECT_EQ(ValueFault(*T), "") << "after deleting record " << RecNo;
    }
    for (const int32_t Nr : Gone) {
      std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
      T->InitRecord(Rec.data(), true);
      T->SetInt32(Rec.data(), 1, Nr, false);
      ASSERT_GT(T->AppendRecord(Rec.data(), {TCvxBlobData{2, NoteOf(Nr), u""}, TCvxBlobData{3, BytesOf(Nr), u""},
                                             TCvxBlobData{4, "", WideOf(Nr)}}),
                0);
    }
    EXPECT_EQ(ValueFault(*T), "");
    A.reset();
    if (Case.InTransaction) {
      S.SetIsolationLevel(tilNone);
      EXPECT_EQ(T->CommitModifications(), 0);
      while (T->CountWriteLocks() > 0) T->EndWrite();
    }
    T->Close();
  }
  EXPECT_EQ(LastBlock(".cvxm"), MemoBlocks);
  EXPECT_EQ(LastBlock(".cvxb"), BlobBlocks);
  auto Again = TryOpen(F.NewSession(), Name);
  ASSERT_NE(Again, nullptr);
  EXPECT_EQ(Again->RecordCount(), kRecords);
  EXPECT_EQ(ValueFault(*Again), "");
}

// ---------------------------------------------------------------------------
// One failed write, inside or outside a transaction, over a table whose
// pages are not in memory yet, so that reads fall inside its index changes.

// The cards' content in record order (number, kind, note), or what keeps it
// from being read; with a fault of an index first.
std::string TableState(TCvxBaseTable& T) {
  if (const std::string Fault = IndexFaultUnlocked(T); !Fault.empty()) return Fault;
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  std::string State = std::to_string(T.RecordCount()) + " records";
  for (int32_t RecNo = 1; RecNo <= T.RecordCount(); ++RecNo) {
    int32_t Nr = -1;
    std::string Kind, Note;
    if (T.ReadRecord(RecNo, Rec.data()) != 0 || T.ReadMemoString(Rec.data(), 3, Note, -1, false) < 0)
      return "record " + std::to_string(RecNo) + " unreadable";
    T.GetInt32(Rec.data(), 1, Nr);
    T.GetAnsiString(Rec.data(), 2, Kind);
    State += "|" + std::to_string(Nr) + "," + Kind + "," + Note;
  }
  // Thousands of records: the digest keeps messages short.
  return "digest " + std::to_string(std::hash<std::string>{}(State)) + " of " + std::to_string(T.RecordCount());
}

// TableState as another process finds it.
std::string StateInAnotherProcess(TTableFolder& F) {
  return InAnotherProcess([&] {
    TCvxServices CS(9);
    SetUpSession(CS, F.FileSystem, 999);
    GetPageManager().RegisterClient(9, kSessionCacheKB);
    auto T = TryOpen(CS, kFile);
    const std::string State = T ? TableState(*T) : "the table does not open";
    if (T) T->Close();
    return State;
  });
}

std::string StateInANewSession(TTableFolder& F) {
  auto T = TryOpen(F.NewSession(), kFile);
  return T ? TableState(*T) : "the table does not open";
}

struct TFailedWriteCase {
  const char* Name;
  char Write;  // 'I'nsert, 'U'pdate or 'D'elete of one row
  bool InTransaction;
};

class FailedWrite : public ::testing::TestWithParam<TFailedWriteCase> {};

// The rows of a run through an accessor: an append written before, then
// the write under test, whose reads and writes are counted (an update
// changes both keys and the note of a record in the middle, a delete takes
// one there, the last record moving into its place), and, in a
// transaction, an append after it and the commit. Each read and each write
// of the write under test fails in turn. A write that fails answers its
// error and leaves nothing of itself: outside a transaction this session
// finds the table as before it, and so do another process and a new
// session once the lock is lowered; inside one the commit keeps the rows
// around it, or, refused, leaves the table as before the transaction, as
// does a rollback of a write that went through.
TEST_P(FailedWrite, AFailureAtEveryReadOrWriteOfOneRowLeavesNothingOfIt) {
  const TFailedWriteCase Case = GetParam();
  constexpr int32_t kRecords = 2500, kVictim = 1201;
  TTableFolder Made;
  CreateNotedCards(Made, kRecords);
  const auto Copy = [&](TTableFolder& F) {
    for (const auto& Entry : std::filesystem::directory_iterator(Made.Path))
      if (Entry.is_regular_file()) std::filesystem::copy_file(Entry.path(), F.Path / Entry.path().filename());
  };
  const std::string Base = StateInANewSession(Made);
  ASSERT_EQ(Base.rfind("digest ", 0), 0u) << Base;
  struct TOutcome {
    int16_t Answer = -1;  // of the write under test
    bool Ended = true;  // the commit went through
    std::string Written;  // the writing session's state after the write
    int64_t Reads = 0, Writes = 0;  // of the write under test
  };
  // Runs the rows over Fs with the Nth read or write of the write under test
  // failing (0: none, and with Skip the write under test left out).
  const auto Run = [&](TTableFolder& F, TFaultFileSystem& Fs, int64_t FailRead, int64_t FailWrite, bool Skip,
                       bool Commit, TOutcome& Out) {
    return WriteOverFaults(F, Fs, TRowsCase{Case.Name, false, Case.InTransaction}, 0, 0,
                           [&](TCvxServices& S, TCvxBaseTable& T, TAccessorPtr& A) {
      if (Case.InTransaction) S.SetIsolationLevel(tilReadCommited);
      // Its keys go to the ends of the indexes, those of the insert under test into their middles.
      if (AppendThrough(*A, 2, "c") != 0) return false;
      if (Case.Write != 'I' && A->GotoRecord(kVictim) != 0) return false;
      Fs.ResetCounts();
      if (FailRead > 0) Fs.FailRead(FailRead);
      if (FailWrite > 0) Fs.FailWrite(FailWrite);
      Out.Answer = 0;
      if (Skip) {
      } else if (Case.Write == 'I') {
        Out.Answer = AppendThrough(*A, 0, "a");
      } else if (Case.Write == 'D') {
        Out.Answer = A->DeleteRecord();
      } else if ((Out.Answer = A->Edit()) == 0) {
        TCvxRelation& Rel = *A->Relation();
        Rel.SetInt32(A->RecordPtr(), 1, 5, false);
        Rel.SetAnsiString(A->RecordPtr(), 2, "zz", false);
        Out.Answer = A->SetMemo(3, "appended changed\r\nline");
        if (Out.Answer == 0) Out.Answer = A->Post();
        if (Out.Answer != 0) A->Cancel();
      }
      Out.Reads = Fs.Reads();
      Out.Writes = Fs.Writes();
      Fs.ClearFaults();
      if (Case.InTransaction) {
        if (AppendThrough(*A, 0, "b") != 0 || !Commit) Out.Ended = false;
        A.reset();
        S.SetIsolationLevel(tilNone);
        const int16_t Ended = Out.Ended ? T.CommitModifications() : T.UndoModifications();
        while (T.CountWriteLocks() > 0) T.EndWrite();
        Out.Ended = Out.Ended && Ended == 0;
      } else {
        A.reset();
      }
      Out.Written = TableState(T);
      T.Close();
      return true;
    });
  };
  // The states a run may leave: with the write under test and without it.
  int64_t Reads = 0, Writes = 0;
  std::string With, Without;
  {
    TTableFolder F;
    Copy(F);
    TFaultFileSystem Counting(F.Temp.Dir());
    TOutcome Out;
    ASSERT_TRUE(Run(F, Counting, 0, 0, false, true, Out));
    ASSERT_EQ(Out.Answer, 0);
    ASSERT_TRUE(Out.Ended);
    Reads = Out.Reads;
    Writes = Out.Writes;
    With = Out.Written;
    ASSERT_EQ(StateInAnotherProcess(F), With);
  }
  {
    TTableFolder F;
    Copy(F);
    TFaultFileSystem Counting(F.Temp.Dir());
    TOutcome Out;
    ASSERT_TRUE(Run(F, Counting, 0, 0, true, true, Out));
    Without = Out.Written;
  }
  ASSERT_NE(With, Without);
  ASSERT_GT(Reads, 0);
  int Failed = 0;
  for (bool Read : {false, true})
    for (int64_t Nth = 1; Nth <= (Read ? Reads : Writes); ++Nth) {
      SCOPED_TRACE(std::string(Read ? "read " : "write ") + std::to_string(Nth));
      TTableFolder F;
      Copy(F);
      TFaultFileSystem Faulty(F.Temp.Dir());
      TOutcome Out;
      // Inside a transaction every other run is rolled back.
      ASSERT_TRUE(Run(F, Faulty, Read ? Nth : 0, Read ? 0 : Nth, false, Nth % 2 == 1, Out));
      Failed += Out.Answer != 0 ? 1 : 0;
      const std::string& Expected = !Out.Ended ? Base : Out.Answer == 0 ? With : Without;
      EXPECT_EQ(Out.Written, Expected) << "the writing session, answer " << Out.Answer;
      EXPECT_EQ(StateInAnotherProcess(F), Expected) << "another process";
      EXPECT_EQ(StateInANewSession(F), Expected) << "a new session";
    }
  EXPECT_GT(Failed, 0);
  std::printf("failures at %lld reads and %lld writes, %d writes failed\n", static_cast<long long>(Reads),
              static_cast<long long>(Writes), Failed);
}

INSTANTIATE_TEST_SUITE_P(Rows, FailedWrite,
                         ::testing::Values(TFailedWriteCase{"Insert", 'I', false}, TFailedWriteCase{"Update", 'U', false},
                                           TFailedWriteCase{"Delete", 'D', false},
                                           TFailedWriteCase{"InsertInTransaction", 'I', true},
                                           TFailedWriteCase{"UpdateInTransaction", 'U', true},
                                           TFailedWriteCase{"DeleteInTransaction", 'D', true}),
                         [](const ::testing::TestParamInfo<TFailedWriteCase>& I) { return std::string(I.param.Name); });

// A row whose memo text holds a byte that ends stored texts (26 or 0) is
// refused before it changes anything, appended or updated, inside a
// transaction and outside one, the text first or last among the row's
// values: the answer and the error are the refusal's, a transaction goes on
// and commits the rows around it, and every stored file ends byte for byte
// as that of a run without the refused rows.
TEST(CvxBaseTableRefusedValues, ARefusedMemoTextChangesNothingAndTheTransactionGoesOn) {
  const std::u16string Name = u"valued.cvxt";
  TTableFolder Made;
  {
    TCvxServices& S = Made.NewSession();
    ASSERT_TRUE(CreateTable(Made, S, Name, 6, {{u"Nr", ctLongInt}, {u"Note", ctMemo}, {u"Data", ctBlob}}));
    auto T = TryOpen(S, Name);
    ASSERT_NE(T, nullptr);
    ASSERT_GE(T->CreateUserIndex(u"ByNr", u"Nr", false, 0, nullptr), 0);
    for (int32_t Nr = 1; Nr <= 10; ++Nr) {
      std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
      T->InitRecord(Rec.data(), true);
      T->SetInt32(Rec.data(), 1, Nr, false);
      ASSERT_GT(T->AppendRecord(Rec.data(), {TCvxBlobData{2, "note " + std::to_string(Nr) + "\r\nnext", u""},
                                             TCvxBlobData{3, std::string(300, static_cast<char>(Nr)), u""}}),
                0);
    }
    T->Close();
  }
  const std::string Refused[] = {std::string("bad\x1a" "end"), std::string("bad\0end", 7)};
  // The rows of a run; with Refusing the refused ones among them, which
  // must answer the refusal. The files' bytes after the run by name.
  const auto Run = [&](bool InTransaction, bool MemoLast, bool Refusing) {
    std::map<std::string, std::string> Files;
    TTableFolder F;
    for (const auto& Entry : std::filesystem::directory_iterator(Made.Path))
      if (Entry.is_regular_file()) std::filesystem::copy_file(Entry.path(), F.Path / Entry.path().filename());
    TCvxServices& S = F.NewSession();
    auto T = TryOpen(S, Name);
    EXPECT_NE(T, nullptr);
    if (!T) return Files;
    const auto Values = [&](const std::string& Note, int32_t Nr) {
      TCvxBlobDataList List = {TCvxBlobData{2, Note, u""}, TCvxBlobData{3, std::string(700, static_cast<char>(Nr)), u""}};
      if (MemoLast) std::swap(List[0], List[1]);
      return List;
    };
    std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize())), Old(Rec.size());
    const auto Append = [&](int32_t Nr, const std::string& Note) {
      T->InitRecord(Rec.data(), true);
      T->SetInt32(Rec.data(), 1, Nr, false);
      return T->AppendRecord(Rec.data(), Values(Note, Nr));
    };
    const auto Update = [&](int32_t RecNo, int32_t Nr, const std::string& Note) -> int32_t {
      if (const int16_t R = T->ReadRecord(RecNo, Old.data()); R != 0) return R;
      Rec = Old;
      T->SetInt32(Rec.data(), 1, Nr, false);
      return T->ReplaceRecord(Rec.data(), Old.data(), Values(Note, Nr), RecNo);
    };
    const auto ExpectRefused = [&](int32_t Answer, const char* What) {
      EXPECT_EQ(Answer, -43) << What;
      EXPECT_EQ(S.LastErrorCode(), 43) << What;
      EXPECT_NE(S.LastErrorMsg().find(u"Note"), std::u16string::npos) << What;
    };
    if (InTransaction) S.SetIsolationLevel(tilReadCommited);
    EXPECT_EQ(Append(100, "kept\r\nline"), 11);
    if (Refusing)
      for (const std::string& Text : Refused) {
        ExpectRefused(Append(200, Text), "an append");
        ExpectRefused(Update(3, 300, Text), "an update");
      }
    EXPECT_EQ(Update(4, 400, "changed\nline"), 0);
    EXPECT_EQ(Append(101, std::string(600, 'k')), 12);
    if (InTransaction) {
      S.SetIsolationLevel(tilNone);
      EXPECT_EQ(T->CommitModifications(), 0);
      while (T->CountWriteLocks() > 0) T->EndWrite();
    }
    T->Close();
    T.reset();
    for (const auto& Entry : std::filesystem::directory_iterator(F.Path)) {
      // The table, its memo, blob and index files.
      const std::string File = Entry.path().filename().string();
      const std::string Kind = Entry.path().extension().string();
      if (!Entry.is_regular_file() || (Kind != ".cvxt" && Kind != ".cvxm" && Kind != ".cvxb" && Kind != ".cvxi"))
        continue;
      std::ifstream In(Entry.path(), std::ios::binary);
      Files[File].assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    }
    auto Again = TryOpen(F.NewSession(), Name);
    EXPECT_NE(Again, nullptr);
    if (!Again) return Files;
    EXPECT_EQ(Again->RecordCount(), 12);
    std::string Note, Data;
    int32_t Nr = 0;
    EXPECT_EQ(Again->ReadRecord(4, Rec.data()), 0);
    Again->GetInt32(Rec.data(), 1, Nr);
    EXPECT_EQ(Nr, 400);
    EXPECT_GE(Again->ReadMemoString(Rec.data(), 2, Note, -1, false), 0);
    EXPECT_EQ(Note, "changed\r\nline");
    EXPECT_EQ(Again->ReadRecord(3, Rec.data()), 0);
    EXPECT_GE(Again->ReadMemoString(Rec.data(), 2, Note, -1, false), 0);
    EXPECT_EQ(Note, "note 3\r\nnext");
    EXPECT_GE(Again->ReadBlobData(Rec.data(), 3, Data), 0);
    EXPECT_EQ(Data, std::string(300, '\3'));
    EXPECT_EQ(Again->ReadRecord(11, Rec.data()), 0);
    EXPECT_GE(Again->ReadMemoString(Rec.data(), 2, Note, -1, false), 0);
    EXPECT_EQ(Note, "kept\r\nline");
    return Files;
  };
  for (bool InTransaction : {false, true})
    for (bool MemoLast : {false, true}) {
      SCOPED_TRACE(std::string(InTransaction ? "in a transaction" : "outside one") +
                   (MemoLast ? ", the memo last" : ", the memo first"));
      const auto Plain = Run(InTransaction, MemoLast, false);
      const auto WithRefused = Run(InTransaction, MemoLast, true);
      ASSERT_FALSE(Plain.empty());
      EXPECT_EQ(WithRefused.size(), Plain.size());
      for (const auto& [File, Bytes] : Plain) {
        const auto It = WithRefused.find(File);
        EXPECT_TRUE(It != WithRefused.end() && It->second == Bytes) << File << " differs";
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WrittenRows,
                         ::testing::Values(TRowsCase{"Table", false, false}, TRowsCase{"Alias", true, false},
                                           TRowsCase{"TableInTransaction", false, true},
                                           TRowsCase{"AliasInTransaction", true, true}),
                         [](const ::testing::TestParamInfo<TRowsCase>& I) { return std::string(I.param.Name); });

}  // namespace
