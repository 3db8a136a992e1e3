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

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxAliasRelation.h"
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
  TCvxServices& Services() { return FServices; }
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

// Runs a function when the scope is left.
class TAtExit {
 public:
  explicit TAtExit(std::function<void()> Run) : FRun(std::move(Run)) {}
  ~TAtExit() {
    if (FRun) FRun();
  }
  TAtExit(const TAtExit&) = delete;
  TAtExit& operator=(const TAtExit&) = delete;

 private:
  std::function<void()> FRun;
};

// The writer opens the table first, then this process. Closing runs before
// this process's session closes, however the steps end.
void RunInTurns(TTableFolder& F, const std::vector<TStep>& Steps, std::function<void()> Closing = {}) {
  TWriterProcess Writer(F, Steps);
  ASSERT_TRUE(Writer.Started());
  ASSERT_EQ(Writer.Answer(), 'y') << "the writer cannot open the table";
  TPeer O(F, 22);
  const TAtExit Close(std::move(Closing));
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

// The people table opened under three more names in one session, with two
// accessors on each alias and one on the table itself: accessors that edit,
// give up, post and delete records through different relations.
class TEditors {
 public:
  static constexpr int kAliases = 3;
  static constexpr int kAccessors = 1 + 2 * kAliases;

  explicit TEditors(TPeer& P) : FPeer(P), FTable(P.Table()) {
    for (int I = 0; I < kAliases; ++I) {
      const std::u16string Name = u"people" + Utf8ToUtf16(std::to_string(I + 2));
      FAliases.push_back(std::make_unique<TCvxVirtualRelation>(&P.Services(), Name, &P.Table()));
      FAliases.back()->Open(false);
    }
    for (int I = 0; I < kAccessors; ++I) Renew(I);
  }
  TEditors(const TEditors&) = delete;
  TEditors& operator=(const TEditors&) = delete;

  TPeer& Peer() { return FPeer; }
  TCvxAccessor& operator[](int I) { return *FAccessors[static_cast<size_t>(I)]; }
  // Accessor 0 is on the table, 1 and 2 on the first alias, and so on.
  TCvxRelation& RelationOf(int I) { return I == 0 ? static_cast<TCvxRelation&>(FTable) : *FAliases[(I - 1) / 2]; }
  void Renew(int I) { FAccessors[static_cast<size_t>(I)] = std::make_unique<TCvxAccessor>(&RelationOf(I), u"editor"); }
  void Drop(int I) { FAccessors[static_cast<size_t>(I)].reset(); }
  bool Edit(int I, int32_t RecNo) { return (*this)[I].GotoRecord(RecNo) == 0 && (*this)[I].Edit() == 0; }
  bool Remove(int I, int32_t RecNo) { return (*this)[I].GotoRecord(RecNo) == 0 && (*this)[I].DeleteRecord() == 0; }
  bool Rename(int I, const std::string& Name) {
    return (*this)[I].SetAsStringA(2, Name, false) == 0 && (*this)[I].Post() == 0;
  }

 private:
  TPeer& FPeer;
  TCvxBaseTable& FTable;
  std::vector<std::unique_ptr<TCvxVirtualRelation>> FAliases;
  std::array<std::unique_ptr<TCvxAccessor>, kAccessors> FAccessors;
};

// The accessors in their edit state among the listeners of Relation, those
// of its aliases too.
int32_t EditingAccessors(TCvxRelation& Relation) {
  int32_t Count = 0;
  for (int32_t I = 0; I < Relation.GetCountAccessors(); ++I) {
    IRelationListener* Listener = Relation.GetAccessor(I);
    if (auto* Accessor = dynamic_cast<TCvxAccessor*>(Listener))
      Count += Accessor->EditState() == esEdit ? 1 : 0;
    else if (auto* Alias = dynamic_cast<TCvxVirtualRelation*>(Listener))
      Count += EditingAccessors(*Alias);
  }
  return Count;
}

// Lockable as the edit check answered when it asked every listener first,
// whatever it counted.
std::string LockableAskingEveryListener(TCvxBaseTable& T, int32_t Count) {
  std::string Out;
  for (int32_t No = 1; No <= Count; ++No) {
    bool Edited = false;
    for (int32_t I = 0; I < T.GetCountAccessors() && !Edited; ++I) Edited = T.GetAccessor(I)->IsEditingRecord(No);
    const bool Taken = !Edited && T.CheckEdit(No, nullptr) == 0;
    if (Taken) T.EndEdit(No);
    Out += Taken ? '+' : '-';
  }
  return Out;
}

// What is wrong with the session's edit answers, empty when nothing: its
// count of editing accessors is the one its listeners give, and each record
// may be edited exactly when asking every listener says so.
std::string EditFaults(TPeer& P) {
  std::string Out;
  const int32_t Editing = EditingAccessors(P.Table());
  if (P.Table().EditingAccessors() != Editing)
    Out += "counted " + std::to_string(P.Table().EditingAccessors()) + " editing, " + std::to_string(Editing) +
           " edit; ";
  const std::string Old = LockableAskingEveryListener(P.Table(), kRows);
  const std::string New = Lockable(P.Table(), kRows);
  if (Old != New) Out += "lockable " + New + " instead of " + Old;
  return Out;
}

// A writer step that also holds the writer's edit answers to the old ones;
// a table lock it took outside its transaction ends first, so that the other
// process's answers do not change while it checks them.
std::function<bool(TPeer&)> Checked(std::function<bool(TPeer&)> Step) {
  return [Step](TPeer& W) {
    if (!Step(W)) return false;
    W.Settle();
    const std::string Faults = EditFaults(W);
    if (!Faults.empty()) fprintf(stderr, "writer: %s\n", Faults.c_str());
    return Faults.empty();
  };
}

// Two processes take turns at every step, each with accessors on the table
// and on three aliases of it: accessors start and stop editing in every
// order, take over another's edit, are destroyed while editing, are refused
// their edit, and delete and change records edited elsewhere, in this
// session and the other. After every step each session's answer to every
// record's edit check is the one asking each listener gives.
TEST(CvxBaseTableRecordLocksTest, EditChecksThroughAliasesAnswerAsAskingEveryListener) {
  TTableFolder F;
  MakePeople(F);
  std::unique_ptr<TEditors> WE;  // the writer's, made in its process
  std::unique_ptr<TEditors> OE;
  const auto Writer = [&](std::function<bool(TEditors&)> Step) {
    return Checked([&WE, Step](TPeer& W) {
      if (!WE) WE = std::make_unique<TEditors>(W);
      return Step(*WE);
    });
  };
  const auto Observer = [&](std::function<void(TEditors&)> Step) {
    return [&OE, Step](TPeer& O) {
      if (!OE) OE = std::make_unique<TEditors>(O);
      Step(*OE);
      EXPECT_EQ(EditFaults(O), "");
    };
  };
  const std::vector<TStep> Steps = {
      {"the other process edits record 6 through an alias", Writer([](TEditors&) { return true; }),
       Observer([](TEditors& E) { EXPECT_TRUE(E.Edit(3, 6)); })},
      {"a transaction's accessor on the table edits record 2",
       Writer([](TEditors& E) { return E.Peer().Catalog().BeginTransaction() == 0 && E.Edit(0, 2); }),
       Observer([](TEditors& E) { EXPECT_FALSE(E.Edit(1, 2)); })},
      {"the aliases' accessors may neither edit nor delete record 2",
       Writer([](TEditors& E) {
         return !E.Edit(1, 2) && !E.Edit(4, 2) && !E.Remove(5, 2) && E.RelationOf(5).RecordCount() == kRows;
       }),
       Observer([](TEditors& E) { EXPECT_FALSE(E.Remove(6, 2)); })},
      {"record 2 is posted; an alias's edit of record 4 is taken over by another alias's accessor",
       Writer([](TEditors& E) {
         if (!E.Rename(0, "e2") || !E.Edit(3, 4)) return false;
         E[5].TakeOver(E[3], tomCopy);
         E[3].Cancel();
         return !E.Edit(1, 4) && !E.Remove(0, 4);
       }),
       Observer([](TEditors&) {})},
      {"the accessor that took the edit over is destroyed while it edits",
       Writer([](TEditors& E) {
         E.Drop(5);
         if (!E.Edit(1, 4)) return false;
         E[1].Cancel();
         E.Renew(5);
         return true;
       }),
       Observer([](TEditors&) {})},
      {"a delete moves record 6, which the other process edits, onto record 3",
       Writer([](TEditors& E) { return E.Remove(4, 3) && !E.Edit(2, 3) && !E.Edit(0, 3); }),
       Observer([](TEditors&) {})},
      {"the transaction commits and its table lock ends",
       Writer([](TEditors& E) {
         if (E.Peer().Catalog().EndTransaction(true) != 0) return false;
         E.Peer().Settle();
         return true;
       }),
       Observer([](TEditors& E) {
         ASSERT_EQ(E.Peer().Table().BeginRead(false), 0);  // reads the move
         E.Peer().Table().EndRead();
         EXPECT_EQ(E[3].RecordNo(), 3);
         EXPECT_EQ(E[3].EditState(), esEdit);
         EXPECT_FALSE(E.Edit(5, 3));
         EXPECT_FALSE(E.Remove(0, 3));
         EXPECT_FALSE(E.Edit(0, 1));
       })},
      {"the other process's edit, moved to record 3, is posted",
       Writer([](TEditors& E) { return !E.Edit(2, 3); }),
       Observer([](TEditors& E) {
         EXPECT_TRUE(E.Rename(3, "o6"));
         EXPECT_TRUE(E.Edit(6, 3));
         E[6].Cancel();
       })},
      {"the writer edits record 3 through an alias and deletes record 1 through another",
       Writer([](TEditors& E) {
         if (!E.Edit(2, 3)) return false;
         const bool Refused = !E.Remove(3, 3);
         E[2].Cancel();
         return Refused && E.Remove(3, 1);
       }),
       Observer([](TEditors&) {})},
      {"both sessions give up their accessors and aliases",
       Checked([&WE](TPeer& W) {
         W.Settle();
         WE.reset();
         return true;
       }),
       [&OE](TPeer& O) {
         OE.reset();
         EXPECT_EQ(EditFaults(O), "");
         EXPECT_EQ(Lockable(O.Table(), kRows - 2), "++++");
         ASSERT_EQ(O.Table().BeginRead(false), 0);
         EXPECT_EQ(Names(O.Table()), "p5 e2 o6 p4 ");
         O.Table().EndRead();
       }},
  };
  RunInTurns(F, Steps, [&OE] { OE.reset(); });
}

// The people table opened under a second name, read through an accessor
// there: every record, in record order, read through the alias.
struct TAliasReader {
  explicit TAliasReader(TPeer& O)
      : Alias(&O.Services(), u"people2", &O.Table()), Opened(Alias.Open(false) == 0), Reader(&Alias, u"reader") {}
  std::string Names() {
    std::string Out;
    for (int32_t No = 1; No <= Alias.RecordCount(); ++No) {
      std::string S = "<unreadable>";
      if (Reader.GotoRecord(No) == 0) Reader.GetAsString(2, S);
      Out += S + " ";
    }
    return Out;
  }
  // The stamp of what the alias reads now, noted under a read lock of its own.
  uint64_t NoteStamp() {
    uint64_t Stamp = 0;
    if (Alias.BeginRead(true) < 0) return 0;
    if (!Alias.RecordStamp(Stamp)) Stamp = 0;
    Alias.EndRead();
    return Stamp;
  }

  TCvxVirtualRelation Alias;
  bool Opened;
  TCvxAccessor Reader;
};

// A read through an alias takes and gives back the base table's own locks:
// a stamp noted through it holds while the read lock stands and no longer
// once the other process committed after that lock was lowered, whatever
// this session read meanwhile; a read standing through the alias keeps the
// other process's writer out; a read refused through it leaves nothing
// counted. Between two steps of the other process's transaction the read is
// refused, and after its commit every change reads through the alias.
TEST(CvxBaseTableRecordLocksTest, ReadsThroughAnAliasMeetEveryCommitOfTheOtherProcessAndKeepItsWriterOut) {
  TTableFolder F;
  MakePeople(F);
  std::unique_ptr<TAliasReader> R;
  uint64_t Stamp = 0;
  const auto NoWrite = [](TPeer&) { return true; };
  const auto Committed = [](std::function<bool(TPeer&)> Change) {
    return [Change](TPeer& W) {
      const bool Done = Change(W);
      W.Settle();
      return Done;
    };
  };
  const std::vector<TStep> Steps = {
      {"this process reads through its alias", NoWrite,
       [&](TPeer& O) {
         R = std::make_unique<TAliasReader>(O);
         ASSERT_TRUE(R->Opened);
         EXPECT_EQ(R->Names(), "p1 p2 p3 p4 p5 p6 ");
         Stamp = R->NoteStamp();
         ASSERT_NE(Stamp, 0u);
         EXPECT_TRUE(R->Alias.ReadsAsUnder(Stamp));  // nothing changed since
         EXPECT_EQ(O.Table().CountReadLocks(), 0);
       }},
      {"the writer renames record 2", Committed([](TPeer& W) { return W.Rename(2, "w2"); }),
       [&](TPeer& O) {
         EXPECT_FALSE(R->Alias.ReadsAsUnder(Stamp));
         EXPECT_EQ(R->Names(), "p1 w2 p3 p4 p5 p6 ");
         Stamp = R->NoteStamp();
         EXPECT_TRUE(R->Alias.ReadsAsUnder(Stamp));
         // Held on into the next step.
         ASSERT_EQ(R->Alias.BeginRead(true), 0);
         EXPECT_EQ(O.Table().CountReadLocks(), 1);
       }},
      {"the writer is kept out while the read stands",
       [](TPeer& W) { return W.Table().BeginWrite(false) == -104; },
       [&](TPeer& O) {
         EXPECT_TRUE(R->Alias.ReadsAsUnder(Stamp));
         EXPECT_EQ(R->Names(), "p1 w2 p3 p4 p5 p6 ");
         EXPECT_EQ(R->Alias.EndRead(), 0);
         EXPECT_EQ(O.Table().CountReadLocks(), 0);
       }},
      {"the read given back, the writer commits a transaction that deletes record 1",
       Committed([](TPeer& W) {
         return W.Catalog().BeginTransaction() == 0 && W.Rename(3, "w3") && W.Remove(1) &&
                W.Catalog().EndTransaction(true) == 0;
       }),
       [&](TPeer&) {
         EXPECT_FALSE(R->Alias.ReadsAsUnder(Stamp));
         EXPECT_EQ(R->Names(), "p6 w2 w3 p4 p5 ");
         Stamp = R->NoteStamp();
       }},
      {"the writer's next transaction has changed one record",
       [](TPeer& W) { return W.Catalog().BeginTransaction() == 0 && W.Rename(4, "t4"); },
       [&](TPeer& O) {
         EXPECT_EQ(R->Alias.BeginRead(false), -104);
         EXPECT_EQ(R->Alias.CountReadLocks(), 0);
         EXPECT_EQ(O.Table().CountReadLocks(), 0);
       }},
      {"the transaction changes another and commits",
       Committed([](TPeer& W) { return W.Rename(5, "t5") && W.Catalog().EndTransaction(true) == 0; }),
       [&](TPeer&) {
         EXPECT_FALSE(R->Alias.ReadsAsUnder(Stamp));
         EXPECT_EQ(R->Names(), "p6 w2 w3 t4 t5 ");
       }},
  };
  RunInTurns(F, Steps, [&R] { R.reset(); });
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

// Whether Call, run on a thread of its own while this thread holds the
// table's locking mutex as the unlock thread does while it lowers, ends
// before the mutex is let go. A call expected to end is given all the time
// it needs; one expected to wait is watched for a moment, and ends once let
// go whatever it did meanwhile.
bool EndsWhileMutexHeld(TCvxBaseTable& T, bool Expected, const std::function<void()>& Call) {
  T.LockingMutex().Enter();
  auto Done = std::async(std::launch::async, Call);
  const auto Bound = Expected ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(200);
  const bool Ended = Done.wait_for(Bound) == std::future_status::ready;
  T.LockingMutex().Leave();
  Done.get();
  return Ended;
}

// The edit lock calls leave the locking mutex alone exactly while the
// session counts a write, and wait for the unlock thread otherwise: under a
// read, and after a commit whose lock-file write lock the unlock thread has
// not lowered yet (whose lowering publishes the session's edit lock). In
// each state every call answers as the lock file says and leaves no edit
// lock behind.
TEST(CvxBaseTableRecordLocksTest, EditLockCallsWaitForTheUnlockThreadUnlessAWriteIsCounted) {
  TTableFolder F;
  MakePeople(F);
  struct TState {
    const char* Label;
    std::function<bool(TPeer&)> Enter;
    std::function<bool(TPeer&)> Leave;
  };
  const std::vector<TState> States = {
      {"inside a transaction's write",
       [](TPeer& P) { return P.Catalog().BeginTransaction() == 0 && P.Rename(1, "w1"); },
       [](TPeer& P) { return P.Catalog().EndTransaction(true) == 0; }},
      {"after a commit, before the lowering",
       [](TPeer& P) {
         return P.Catalog().BeginTransaction() == 0 && P.Rename(1, "c1") && P.Catalog().EndTransaction(true) == 0 &&
                P.Table().CountWriteLocks() == 0 && P.Table().UnlockAction() == tltWrite;
       },
       [](TPeer&) { return true; }},
      {"under a read", [](TPeer& P) { return P.Table().BeginRead(true) == 0; },
       [](TPeer& P) { return P.Table().EndRead() == 0; }},
      {"with no lock held", [](TPeer&) { return true; }, [](TPeer&) { return true; }},
  };
  struct TCall {
    const char* Label;
    std::function<bool(TCvxBaseTable&)> Run;
  };
  const std::vector<TCall> Calls = {
      {"an edit lock taken and given back",
       [](TCvxBaseTable& T) {
         if (T.CheckEdit(3, nullptr) != 0) return false;
         return T.EndEdit(3) == 0;
       }},
      {"an edit lock held while its record moves",
       [](TCvxBaseTable& T) {
         if (T.CheckEdit(6, nullptr) != 0) return false;
         const bool Moved = T.SwitchEdit(6, 4) == 0 && T.CheckEdit(4, nullptr) == 0;
         if (Moved) T.EndEdit(4);
         T.SwitchEdit(4, 6);
         return Moved && T.EndEdit(6) == 0 && T.EditLocks() == 0;
       }},
      {"a record checked as not edited", [](TCvxBaseTable& T) { return T.CheckNotEdited(5) == 0; }},
      {"a move with no edit lock", [](TCvxBaseTable& T) { return T.SwitchEdit(6, 2) == 0; }},
  };
  TPeer P(F, 23);
  ASSERT_TRUE(P.Ready());
  for (const TState& S : States) {
    for (const TCall& C : Calls) {
      SCOPED_TRACE(std::string(S.Label) + ", " + C.Label);
      P.Settle();
      ASSERT_TRUE(S.Enter(P));
      const bool Counted = P.Table().CountWriteLocks() > 0;
      bool Answered = false;
      EXPECT_EQ(EndsWhileMutexHeld(P.Table(), Counted, [&] { Answered = C.Run(P.Table()); }), Counted);
      EXPECT_TRUE(Answered);
      EXPECT_EQ(P.Table().EditLocks(), 0);
      ASSERT_TRUE(S.Leave(P));
      P.Settle();
      EXPECT_EQ(P.Table().LockFile()->GetLockedRecord(), 0);
    }
  }
}
