// Edit locks while a transaction writes, between two processes that take
// turns at every step: a writer process changes, deletes and edits rows in
// transactions, and after each of its steps the other process checks which
// rows it may lock and whether it may read or write the table. The writer
// keeps the edit locks it takes under its own write lock out of the lock
// file; what the other process is refused, and what it sees once the write
// lock has ended, must be exactly what the lock file would say.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/tables/tests/CvxTableFolder.h"

namespace {

using namespace cvxtest;

constexpr int32_t kRows = 6;

// One session with its own catalog over the folder, holding the people
// table open.
class TPeer {
 public:
  TPeer(TTableFolder& F, uint16_t Handle) : FServices(Handle), FCatalog(&FServices) {
    FServices.SetDataFileSystem(&F.FileSystem);
    FServices.SetOSFileSystem(&F.FileSystem);
    FServices.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
    FServices.SetStationId(static_cast<uint32_t>(7000 + Handle));
    FCatalog.SetLocation(Utf8ToUtf16(F.Path.string()));
    FCatalog.Open();
    const TCvxRltnIdx Idx = FCatalog.TryOpenTable(u"people", u"", kAllRights, true, false);
    FTable = Idx > 0 ? dynamic_cast<TCvxBaseTable*>(FCatalog.GetRelation(Idx)) : nullptr;
    if (FTable) FAccessor = std::make_unique<TCvxAccessor>(FTable, u"peer");
  }
  ~TPeer() {
    FAccessor.reset();
    FCatalog.Close();
  }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  bool Ready() const { return FTable != nullptr; }
  std::string Error() const { return Utf16ToUtf8(FServices.LastErrorMsg()); }
  TCvxBaseTable& Table() { return *FTable; }
  TCvxCatalog& Catalog() { return FCatalog; }
  TCvxAccessor& Accessor() { return *FAccessor; }
  // Lets the delayed lowering of the table lock happen now.
  void Settle() { FTable->CheckUnlock(0); }

  bool Rename(int32_t RecNo, const std::string& Name) {
    return FAccessor->GotoRecord(RecNo) == 0 && FAccessor->Edit() == 0 &&
           FAccessor->SetAsStringA(2, Name, false) == 0 && FAccessor->Post() == 0;
  }
  bool Remove(int32_t RecNo) { return FAccessor->GotoRecord(RecNo) == 0 && FAccessor->DeleteRecord() == 0; }

 private:
  TCvxServices FServices;
  TCvxCatalog FCatalog;
  TCvxBaseTable* FTable = nullptr;
  std::unique_ptr<TCvxAccessor> FAccessor;
};

// Whether the other session can take, and give back at once, the edit lock
// of each record, in record order ('+' or '-').
std::string Lockable(TCvxBaseTable& T, int32_t Count) {
  std::string Out;
  for (int32_t No = 1; No <= Count; ++No) {
    const bool Taken = T.CheckEdit(No, nullptr) == 0;
    if (Taken) T.EndEdit(No);
    Out += Taken ? '+' : '-';
  }
  return Out;
}

char Receive(int Fd) {
  char C = 0;
  return read(Fd, &C, 1) == 1 ? C : 0;
}
void Send(int Fd, char C) { (void)!write(Fd, &C, 1); }

struct TStep {
  const char* Label;
  std::function<bool(TPeer&)> Writer;      // run in the writer process
  std::function<void(TPeer&)> Observer;  // then in this one, with the checks
};

// The writer runs each step when told to and answers 'y' or 'n'; it ends
// when this process tells it to or is gone.
int RunWriter(TTableFolder& F, const std::vector<TStep>& Steps, int In, int Out) {
  TPeer W(F, 21);
  Send(Out, W.Ready() ? 'y' : 'n');
  if (!W.Ready()) return 1;
  for (const TStep& S : Steps) {
    if (Receive(In) != 'g') return 1;
    Send(Out, S.Writer(W) ? 'y' : 'n');
  }
  Receive(In);
  return 0;
}

// The writer process with its two pipes; a test that stops early still
// ends and reaps it.
class TWriterProcess {
 public:
  TWriterProcess(TTableFolder& F, const std::vector<TStep>& Steps) {
    int ToWriter[2], FromWriter[2];
    if (pipe(ToWriter) != 0 || pipe(FromWriter) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      close(ToWriter[1]);
      close(FromWriter[0]);
      _exit(RunWriter(F, Steps, ToWriter[0], FromWriter[1]));
    }
    close(ToWriter[0]);
    close(FromWriter[1]);
    FIn = FromWriter[0];
    FOut = ToWriter[1];
  }
  ~TWriterProcess() {
    if (FOut >= 0) close(FOut);
    if (FIn >= 0) close(FIn);
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  TWriterProcess(const TWriterProcess&) = delete;
  TWriterProcess& operator=(const TWriterProcess&) = delete;

  bool Started() const { return FPid > 0; }
  char Ask(char C) {
    Send(FOut, C);
    return Receive(FIn);
  }
  char Answer() { return Receive(FIn); }
  // True when the writer ended by itself with success.
  bool Finish() {
    Send(FOut, 'e');
    int Status = 0;
    const bool Reaped = waitpid(FPid, &Status, 0) == FPid;
    FPid = 0;
    return Reaped && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
  }

 private:
  pid_t FPid = -1;
  int FIn = -1;
  int FOut = -1;
};

// The writer opens the table first, then this process.
void RunInTurns(TTableFolder& F, const std::vector<TStep>& Steps) {
  TWriterProcess Writer(F, Steps);
  ASSERT_TRUE(Writer.Started());
  ASSERT_EQ(Writer.Answer(), 'y') << "the writer cannot open the table";
  TPeer O(F, 22);
  ASSERT_TRUE(O.Ready());
  for (const TStep& S : Steps) {
    SCOPED_TRACE(S.Label);
    O.Settle();
    ASSERT_EQ(Writer.Ask('g'), 'y') << "the writer's step failed";
    S.Observer(O);
  }
  EXPECT_TRUE(Writer.Finish());
}

void MakePeople(TTableFolder& F) {
  TCvxServices& S = F.NewSession();
  auto T = Create(F, S, 6);
  ASSERT_NE(T, nullptr);
  for (int32_t I = 1; I <= kRows; ++I) ASSERT_EQ(Append(*T, "p" + std::to_string(I)), I);
  T->Close();
}

std::string Names(TCvxBaseTable& T) {
  std::string Out;
  for (int32_t No = 1; No <= T.RecordCount(); ++No) Out += NameOf(T, No) + " ";
  return Out;
}

// Refused everything while the writer holds the table: no edit lock, no
// read, no write.
void ExpectShutOut(TPeer& O) {
  EXPECT_EQ(Lockable(O.Table(), kRows), "------");
  EXPECT_EQ(O.Table().BeginRead(false), -104);
  EXPECT_EQ(O.Table().BeginUpgrade(false), -104);
}

TEST(CvxBaseTableRecordLocksTest, AnotherProcessIsRefusedTheRowsOfATransactionUntilItsCommit) {
  TTableFolder F;
  MakePeople(F);
  const std::vector<TStep> Steps = {
      {"the other process edits record 3 first", [](TPeer&) { return true; },
       [](TPeer& O) { EXPECT_EQ(O.Table().CheckEdit(3, nullptr), 0); }},
      {"a transaction changes record 1",
       [](TPeer& W) { return W.Catalog().BeginTransaction() == 0 && W.Rename(1, "t1"); },
       [](TPeer& O) {
         EXPECT_EQ(O.Table().LockFile()->GetLockedRecord(), 3);  // its own lock stays
         EXPECT_EQ(O.Table().CheckEdit(1, nullptr), -105);
         EXPECT_EQ(O.Table().BeginRead(false), -104);
       }},
      {"the transaction is refused record 3, which the other process edits",
       [](TPeer& W) { return W.Table().CheckEdit(3, nullptr) == -105 && W.Rename(2, "t2"); },
       [](TPeer& O) {
         EXPECT_EQ(O.Table().BeginRead(false), -104);
         O.Table().EndEdit(3);  // given up while the transaction writes
       }},
      {"record 3, given up meanwhile, is the transaction's", [](TPeer& W) { return W.Rename(3, "t3"); },
       ExpectShutOut},
      {"the transaction commits", [](TPeer& W) { return W.Catalog().EndTransaction(true) == 0; },
       [](TPeer&) {}},
      {"the writer's table lock ends",
       [](TPeer& W) {
         W.Settle();
         return true;
       },
       [](TPeer& O) {
         EXPECT_EQ(Lockable(O.Table(), kRows), "++++++");
         ASSERT_EQ(O.Table().BeginRead(false), 0);
         EXPECT_EQ(Names(O.Table()), "t1 t2 t3 p4 p5 p6 ");
         O.Table().EndRead();
         EXPECT_EQ(O.Table().CheckEdit(6, nullptr), 0);  // the last record, which a delete moves
       }},
      {"a transaction deletes record 2: the last record moves there",
       [](TPeer& W) { return W.Catalog().BeginTransaction() == 0 && W.Remove(2) && W.Rename(4, "t4"); },
       [](TPeer& O) {
         EXPECT_EQ(O.Table().LockFile()->GetLockedRecord(), 2);  // the lock moved with the record
         EXPECT_EQ(O.Table().BeginRead(false), -104);
       }},
      {"the moved record stays the other process's",
       [](TPeer& W) { return W.Table().CheckEdit(2, nullptr) == -105 && W.Rename(5, "t5"); },
       [](TPeer& O) { EXPECT_EQ(O.Table().BeginUpgrade(false), -104); }},
      {"the transaction starts editing record 1 and commits while it edits",
       [](TPeer& W) {
         return W.Accessor().GotoRecord(1) == 0 && W.Accessor().Edit() == 0 &&
                W.Catalog().EndTransaction(true) == 0;
       },
       [](TPeer&) {}},
      {"the writer's table lock ends while its edit goes on",
       [](TPeer& W) {
         W.Settle();
         return true;
       },
       [](TPeer& O) {
         O.Table().EndEdit(2);
         EXPECT_EQ(Lockable(O.Table(), kRows - 1), "-++++");
         ASSERT_EQ(O.Table().BeginRead(false), 0);
         EXPECT_EQ(Names(O.Table()), "t1 p6 t3 t4 t5 ");
         O.Table().EndRead();
       }},
      {"the writer ends its edit",
       [](TPeer& W) {
         W.Accessor().Cancel();
         return true;
       },
       [](TPeer& O) { EXPECT_EQ(Lockable(O.Table(), kRows - 1), "+++++"); }},
  };
  RunInTurns(F, Steps);
}

}  // namespace

namespace {

// One character from Fd within 20 s; 0 when none came.
char ReceiveSoon(int Fd) {
  pollfd P{Fd, POLLIN, 0};
  return poll(&P, 1, 20000) == 1 ? Receive(Fd) : 0;
}

}  // namespace

// Several processes wait on one pipe and open the same table at the same
// moment, round after round, while the lock file comes and goes between the
// rounds: every one of them must open it. The long form runs
// CVX_CRASH_RUNS × 5 rounds.
TEST(CvxBaseTableRecordLocksTest, ProcessesStartedTogetherAllOpenTheTable) {
  constexpr int kPeers = 4;
  const char* Env = std::getenv("CVX_CRASH_RUNS");
  const int Rounds = Env ? std::max(1, std::atoi(Env)) * 5 : 10;
  TTableFolder F;
  MakePeople(F);
  int Barrier[2], Answers[2];
  ASSERT_EQ(pipe(Barrier), 0);
  ASSERT_EQ(pipe(Answers), 0);
  std::vector<int> Leave(kPeers, -1);
  std::vector<pid_t> Pids;
  for (int C = 0; C < kPeers; ++C) {
    int ToPeer[2];
    ASSERT_EQ(pipe(ToPeer), 0);
    const pid_t Pid = fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      close(Barrier[1]);
      close(ToPeer[1]);
      for (int R = 0; R < Rounds; ++R) {
        if (Receive(Barrier[0]) != 'g') _exit(2);
        {
          TPeer P(F, static_cast<uint16_t>(30 + C));
          const std::string Line = P.Ready() ? "y" : "n" + P.Error();
          (void)!write(Answers[1], (Line + "\n").data(), Line.size() + 1);
          if (ReceiveSoon(ToPeer[0]) != 'q') _exit(3);
        }
        Send(Answers[1], 'd');
      }
      _exit(0);
    }
    close(ToPeer[0]);
    Leave[C] = ToPeer[1];
    Pids.push_back(Pid);
  }
  close(Barrier[0]);
  FILE* In = fdopen(Answers[0], "r");
  close(Answers[1]);
  int Failed = 0;
  for (int R = 0; R < Rounds && Failed == 0; ++R) {
    ASSERT_EQ(write(Barrier[1], std::string(kPeers, 'g').data(), kPeers), kPeers);
    for (int C = 0; C < kPeers; ++C) {
      char Line[512] = {};
      ASSERT_NE(fgets(Line, sizeof Line, In), nullptr) << "round " << R;
      if (Line[0] != 'y') ++Failed;
      EXPECT_EQ(std::string(Line), "y\n") << "round " << R;
    }
    for (int C = 0; C < kPeers; ++C) Send(Leave[C], 'q');
    for (int C = 0; C < kPeers; ++C) ASSERT_EQ(fgetc(In), 'd') << "round " << R;
  }
  close(Barrier[1]);
  for (int Fd : Leave) close(Fd);
  for (const pid_t Pid : Pids) {
    if (Failed > 0) kill(Pid, SIGKILL);
    int Status = 0;
    ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
    if (Failed == 0) {
      EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
    }
  }
  fclose(In);
}
