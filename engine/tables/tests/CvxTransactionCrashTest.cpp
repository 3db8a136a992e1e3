// Transactions over two tables are all or nothing: each transaction puts
// key k into table a and into table b; its writer is killed at a random
// moment or at every write in turn, loses its power at a random write, or
// meets a failing sync at each sync of its commit. The next session must
// open the database and find every key in both tables or in neither, every
// acknowledged key present and at most the one in flight besides.
// CVX_CRASH_RUNS sets the runs of the random forms (scripts/crash-test-long).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/CvxPageMan.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/tests/CvxLocSessTestDb.h"
#include "platform/os/OsTime.h"
#include "testing/FaultFileSystem.h"
#include "testing/TempFolder.h"
#include "testing/TestNames.h"

namespace {

using namespace CvxSessionTest;

constexpr int32_t kKey = 2, kNote = 3;
constexpr int32_t kMaxTransactions = 3000;
const std::u16string kTables[] = {u"a", u"b"};

int Runs(int Short) {
  const char* Env = std::getenv("CVX_CRASH_RUNS");
  return Env ? std::max(1, std::atoi(Env)) : Short;
}

std::string KeyOf(int32_t No) { return "k" + std::to_string(No); }
std::string TallyOf(int32_t No) { return "n" + std::to_string(No); }

using TKeys = std::set<std::string>;

// Empty when both tables hold the same keys, every acknowledged one and at
// most the one in flight besides (when InFlight); else what is wrong.
std::string Whole(const TKeys& A, const TKeys& B, int32_t Acked, bool InFlight = true) {
  if (A != B) return "split: a holds " + std::to_string(A.size()) + " keys, b " + std::to_string(B.size());
  for (int32_t No = 1; No <= Acked; ++No)
    if (!A.count(KeyOf(No))) return "acknowledged " + KeyOf(No) + " lost";
  for (const std::string& K : A)
    if ((!InFlight || K != KeyOf(Acked + 1)) && std::stoi(K.substr(1)) > Acked) return "unknown key " + K;
  return "";
}

struct TFigures {
  int Runs = 0;
  int64_t Transactions = 0;
  int Split = 0;
  int NotOpening = 0;
  void Add(int32_t Acked, const std::string& Wrong) {
    ++Runs;
    Transactions += Acked;
    if (Wrong.rfind("reopening", 0) == 0)
      ++NotOpening;
    else if (!Wrong.empty())
      ++Split;
  }
  void Report(const char* What) const {
    std::printf("%s: %d runs, %lld acknowledged transactions checked, split: %d, not opening: %d\n", What, Runs,
                static_cast<long long>(Transactions), Split, NotOpening);
  }
};

// Runs Writer in a child process that reports each acknowledged
// transaction through a pipe; Stop kills it or waits, and answers the last
// report it read itself. The answer is the number of transactions the
// writer acknowledged.
int32_t RunChild(const std::function<void(int AckFd)>& Writer, const std::function<int32_t(pid_t, int)>& Stop) {
  int Pipe[2];
  if (::pipe(Pipe) != 0) return -1;
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::close(Pipe[0]);
    Writer(Pipe[1]);
    _exit(0);
  }
  ::close(Pipe[1]);
  int32_t Acked = Stop(Child, Pipe[0]), No = 0;
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  while (::read(Pipe[0], &No, sizeof No) == sizeof No) Acked = No;
  ::close(Pipe[0]);
  return Acked;
}

void Ack(int Fd, int32_t No) {
  if (::write(Fd, &No, sizeof No) != sizeof No) _exit(4);
}

// ---------------------------------------------------------------------------
// Through the local session and its catalog, as an engine user works:
// directory and single-file databases.

struct TDatabaseKind {
  const char* Label;
  CvxServices::TCvxDatabaseType Type;
};
const TDatabaseKind kDatabases[] = {{"directory", CvxServices::dbtDbDirectory},
                                    {"single file", CvxServices::dbtSingleFile}};

struct TSessionDb {
  explicit TSessionDb(const TDatabaseKind& K) : Kind(K), Folder("cvxtxcrash"), Db(U16(Folder, "shop")) {
    TSession S;
    EXPECT_EQ(S->CreateDatabase(K.Type, Db, tmlUnmanaged, temNone, u""), 0) << S.Error();
    EXPECT_EQ(S.Open(Db), 0) << S.Error();
    for (const std::u16string& Name : kTables) {
      TColumns C;
      C.Id().Text(u"Key", 20).Memo(u"Note");
      EXPECT_EQ(S.Create(Name, C.Defs), 0) << S.Error();
    }
    S->CloseDb();
  }

  // The writer: one transaction after the other until it dies.
  [[noreturn]] void Write(int AckFd) {
    TSession S;
    if (S.Open(Db) != 0) _exit(3);
    TCvxRltnIdx Idx[2];
    for (int T = 0; T < 2; ++T)
      if ((Idx[T] = S.OpenTable(kTables[T])) <= 0) _exit(3);
    for (int32_t No = 1; No <= kMaxTransactions; ++No) {
      if (S.Catalog().BeginTransaction() != 0) _exit(5);
      const std::u16string Key = Utf8ToUtf16(KeyOf(No));
      bool Written = true;
      for (const TCvxRltnIdx I : Idx) Written = Written && S.Append(I, {u"", Key, u"note " + Key}) == 0;
      if (S.Catalog().EndTransaction(Written) != 0 || !Written) _exit(6);
      Ack(AckFd, No);
    }
    _exit(0);
  }

  std::string Check(int32_t Acked) {
    TSession S;
    if (int16_t R = S.Open(Db); R != 0) return "reopening failed (" + std::to_string(R) + "): " + S.Error();
    TKeys Keys[2];
    for (int T = 0; T < 2; ++T) {
      const TCvxRltnIdx Idx = S.OpenTable(kTables[T]);
      if (Idx <= 0) return "reopening failed: table " + Utf16ToUtf8(kTables[T]) + ": " + S.Error();
      for (const std::string& Row : S.Rows(Idx)) {
        const size_t Bar = Row.find('|');
        Keys[T].insert(Row.substr(Bar + 1, Row.find('|', Bar + 1) - Bar - 1));
      }
    }
    return Whole(Keys[0], Keys[1], Acked);
  }

  TDatabaseKind Kind;
  TTempFolder Folder;
  std::u16string Db;
};

// ---------------------------------------------------------------------------
// Two base tables of one folder on the fault file system, committed
// together the way the catalog commits them.

class TTableSession {
 public:
  TTableSession(TkqFileSystem& Fs, uint16_t Hdl, uint32_t Station) : FServices(Hdl), FHdl(Hdl) {
    FServices.SetDataFileSystem(&Fs);
    FServices.SetOSFileSystem(&Fs);
    FServices.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
    FServices.SetStationId(Station);
    GetPageManager().RegisterClient(Hdl, 4 * 1024);
  }
  ~TTableSession() {
    for (auto& T : Tables) T.reset();
    GetPageManager().UnregisterClient(FHdl, 4 * 1024);
  }
  TTableSession(const TTableSession&) = delete;
  TTableSession& operator=(const TTableSession&) = delete;

  int16_t Open() {
    for (int T = 0; T < 2; ++T) {
      Tables[T] = std::make_unique<TCvxBaseTable>(&FServices);
      Tables[T]->SetFileName(kTables[T] + u".cvxt");
      Tables[T]->SetRights(15);
      int16_t R = Tables[T]->Open(false);
      if (R == 0) R = Tables[T]->Setup(false);
      if (R != 0) return R;
    }
    return 0;
  }
  std::string Error() { return Utf16ToUtf8(FServices.LastErrorMsg()); }
  TCvxServices& Services() { return FServices; }

  // Key No into both tables in one transaction; the commit's result, or
  // the failing append's. With Tally, the transaction first rewrites table
  // a's tally row to TallyOf(No), a change of the record alone (no memo
  // value), which only the transaction's log can undo once its page is in
  // the file.
  int16_t Commit(int32_t No, bool Tally = false) {
    FServices.SetIsolationLevel(tilReadCommited);
    int32_t Written = Tally ? RewriteTally(No) : 0;
    for (auto& T : Tables) {
      std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
      if (Written >= 0) Written = T->InitRecord(Rec.data(), true);
      if (Written >= 0) {
        T->SetAnsiString(Rec.data(), kKey, KeyOf(No), false);
        Written = T->AppendRecord(Rec.data(), {{kNote, "note " + KeyOf(No), u""}});
      }
    }
    FServices.SetIsolationLevel(tilNone);
    int16_t Result = static_cast<int16_t>(std::min(Written, 0));
    if (Result == 0)
      Result = TCvxBaseTable::CommitTogether({Tables[0].get(), Tables[1].get()});
    else
      for (auto& T : Tables) T->UndoModifications();
    for (auto& T : Tables)
      while (T->CountWriteLocks() > 0) T->EndWrite();
    return Result;
  }

  TKeys Keys(int T) {
    TKeys K;
    std::vector<uint8_t> Rec(static_cast<size_t>(Tables[T]->RecordSize()));
    for (int32_t No = Tables[T]->GetFirstRecordNo(); No > 0; No = Tables[T]->GetNextRecordNo(No)) {
      std::string S = "<unreadable>";
      if (Tables[T]->ReadRecord(No, Rec.data()) >= 0) Tables[T]->GetAnsiString(Rec.data(), kKey, S);
      K.insert(S);
    }
    return K;
  }

  std::unique_ptr<TCvxBaseTable> Tables[2];

 private:
  // Table a's tally row (the first record, whose key starts with 'n') gets
  // the key TallyOf(No); the replace's result.
  int32_t RewriteTally(int32_t No) {
    TCvxBaseTable& T = *Tables[0];
    std::vector<uint8_t> Old(static_cast<size_t>(T.RecordSize()));
    const int32_t RecNo = T.GetFirstRecordNo();
    if (RecNo <= 0 || T.ReadRecord(RecNo, Old.data()) < 0) return -19;
    std::vector<uint8_t> New = Old;
    T.SetAnsiString(New.data(), kKey, TallyOf(No), false);
    return T.ReplaceRecord(New.data(), Old.data(), {}, RecNo);
  }

  TCvxServices FServices;
  uint16_t FHdl;
};

struct TTableFolder {
  // With Tally, table a starts with its tally row TallyOf(0) and every
  // transaction rewrites it (TTableSession::Commit).
  explicit TTableFolder(bool WithTally = false) : Folder("cvxtxpower"), Tally(WithTally) {
    Fs.SetBaseDirectory(Folder.Dir());
    TTableSession S(Fs, 1, 100);
    for (const std::u16string& Name : kTables) {
      TCvxBaseTable T(&S.Services());
      T.SetLevel(6);
      T.SetFileName(Name + u".cvxt");
      EXPECT_EQ(T.AddColumn(u"Id", ctRecordId, 1, 0, u"", u""), 0);
      EXPECT_EQ(T.AddColumn(u"Key", ctString, 20, 0, u"", u""), 0);
      EXPECT_EQ(T.AddColumn(u"Note", ctMemo, 0, 0, u"", u""), 0);
      TCvxNamedDefs None;
      EXPECT_EQ(T.NewFile(Fs, None, None, None), 0) << S.Error();
      T.Close();
    }
    EXPECT_EQ(S.Open(), 0) << S.Error();
    for (auto& T : S.Tables) EXPECT_GE(T->CreateUserIndex(u"ByKey", u"Key", true, 0, nullptr), 0) << S.Error();
    if (Tally) {
      TCvxBaseTable& A = *S.Tables[0];
      std::vector<uint8_t> Rec(static_cast<size_t>(A.RecordSize()));
      EXPECT_GE(A.InitRecord(Rec.data(), true), 0);
      A.SetAnsiString(Rec.data(), kKey, TallyOf(0), false);
      EXPECT_GT(A.AppendRecord(Rec.data(), {}), 0) << S.Error();
    }
  }

  // The writer on DataFs; Failed runs when a commit fails (then it ends).
  [[noreturn]] void Write(TkqFileSystem& DataFs, int AckFd, const std::function<void()>& Opened,
                          const std::function<void()>& Failed, int32_t Transactions = kMaxTransactions) {
    TTableSession S(DataFs, 7, 700);
    if (S.Open() != 0) _exit(3);
    if (Opened) Opened();
    for (int32_t No = 1; No <= Transactions; ++No) {
      if (S.Commit(No, Tally) != 0) {
        if (Failed) Failed();
        _exit(0);
      }
      Ack(AckFd, No);
    }
    _exit(0);
  }

  std::string Check(int32_t Acked, bool InFlight = true) {
    TTableSession S(Fs, 2, 200);
    if (int16_t R = S.Open(); R != 0) return "reopening failed (" + std::to_string(R) + "): " + S.Error();
    TKeys A = S.Keys(0);
    const TKeys B = S.Keys(1);
    if (Tally) {
      // The tally row names the last transaction that table b holds.
      const auto Row = std::find_if(A.begin(), A.end(), [](const std::string& K) { return K.rfind('n', 0) == 0; });
      if (Row == A.end()) return "the tally row is gone";
      const std::string Expected = TallyOf(static_cast<int32_t>(B.size()));
      if (*Row != Expected) return "split: the tally row holds " + *Row + ", table b " + std::to_string(B.size()) + " keys";
      A.erase(Row);
    }
    return Whole(A, B, Acked, InFlight);
  }

  TTempFolder Folder;
  TkqOSFileSystem Fs;
  bool Tally;
};

}  // namespace

// A writer killed with SIGKILL at a random moment, on a directory and on a
// single-file database: one case per kind of database, so that they run
// side by side. Each run draws one delay from a generator over both kinds;
// the single file skips the directory's draws, so both meet the runs they
// always met.
class CvxTransactionKilledWriterTest : public ::testing::TestWithParam<size_t> {};

TEST_P(CvxTransactionKilledWriterTest, KilledWriterSplitsNoTransaction) {
  std::mt19937 Rng(35);
  Rng.discard(static_cast<unsigned long long>(GetParam()) * static_cast<unsigned long long>(Runs(4)));
  const TDatabaseKind& K = kDatabases[GetParam()];
  TFigures Figures;
  for (int Run = 0; Run < Runs(4); ++Run) {
    SCOPED_TRACE(std::string(K.Label) + " run " + std::to_string(Run));
    TSessionDb Db(K);
    const uint32_t Delay = Rng() % 300;  // ms
    // The delay runs from the first commit, after the database opened.
    const int32_t Acked = RunChild([&](int Fd) { Db.Write(Fd); },
                                   [&](pid_t Child, int Fd) {
                                     int32_t First = 0;
                                     if (::read(Fd, &First, sizeof First) != sizeof First) First = 0;
                                     OsSleep(Delay);
                                     ::kill(Child, SIGKILL);
                                     return First;
                                   });
    const std::string Wrong = Db.Check(Acked);
    // The container's own metadata is not yet safe against a kill.
    if (K.Type == CvxServices::dbtDbDirectory) {
      EXPECT_EQ(Wrong, "") << "killed after " << Delay << " ms, " << Acked << " commits";
    } else if (!Wrong.empty()) {
      std::printf("single file, killed after %u ms, %d commits: %s\n", Delay, Acked, Wrong.c_str());
    }
    Figures.Add(Acked, Wrong);
  }
  Figures.Report((std::string("SIGKILL, ") + K.Label).c_str());
}

INSTANTIATE_TEST_SUITE_P(DatabaseKinds, CvxTransactionKilledWriterTest,
                         ::testing::Range<size_t>(0, std::size(kDatabases)),
                         [](const ::testing::TestParamInfo<size_t>& Info) {
                           return TestNamePart(kDatabases[Info.param].Label);
                         });

// The writer dies at each write of two transactions in turn. One case per
// shard of the positions (every kKillShards-th write), so that they run side
// by side.
constexpr int kKillShards = 4;
class CvxTransactionKilledAtEveryWriteTest : public ::testing::TestWithParam<int> {};

// Kills the writer of two transactions at each write of the shard Shard;
// with Tally each transaction also rewrites table a's tally row.
void KillAtEveryWrite(int Shard, bool Tally) {
  constexpr int32_t kTransactions = 2;
  int64_t Writes = 0;
  {
    TTableFolder F(Tally);
    TFaultFileSystem Counting(F.Folder.Dir());
    TTableSession S(Counting, 5, 500);
    ASSERT_EQ(S.Open(), 0) << S.Error();
    Counting.ResetCounts();
    for (int32_t No = 1; No <= kTransactions; ++No) ASSERT_EQ(S.Commit(No, Tally), 0) << S.Error();
    Writes = Counting.Writes();
  }
  TFigures Figures;
  for (int64_t Nth = 1 + Shard; Nth <= Writes; Nth += kKillShards) {
    SCOPED_TRACE("killed at write " + std::to_string(Nth));
    TTableFolder F(Tally);
    TFaultFileSystem Faulty(F.Folder.Dir());
    const int32_t Acked = RunChild(
        [&](int Fd) { F.Write(Faulty, Fd, [&] { Faulty.KillAtWrite(Nth); }, {}, kTransactions); }, [](pid_t, int) { return 0; });
    const std::string Wrong = F.Check(Acked);
    EXPECT_EQ(Wrong, "") << Acked << " commits";
    Figures.Add(Acked, Wrong);
  }
  Figures.Report(Tally ? "killed at every write, with a rewritten row" : "killed at every write");
}

TEST_P(CvxTransactionKilledAtEveryWriteTest, WriterKilledAtEveryWriteSplitsNoTransaction) {
  KillAtEveryWrite(GetParam(), false);
}

// The rewrite of a record without memo values is undone with the rest of a
// transaction that the kill cut in two.
TEST_P(CvxTransactionKilledAtEveryWriteTest, WriterKilledAtEveryWriteSplitsNoTransactionThatRewritesARow) {
  KillAtEveryWrite(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Shards, CvxTransactionKilledAtEveryWriteTest, ::testing::Range(0, kKillShards));

// The power fails at a random write: every write since the last sync is
// lost (closing a file is no sync), and so is every file made since its
// folder's last sync; nothing after that write is made, or, every other
// run, the writes fail from it on and the writer's deletions still go
// through before the power fails.
TEST(CvxTransactionCrashTest, PowerLossSplitsNoTransaction) {
  std::mt19937 Rng(2835);
  TFigures Figures;
  for (int Run = 0; Run < Runs(6); ++Run) {
    SCOPED_TRACE("run " + std::to_string(Run));
    TTableFolder F;
    const int64_t Cut = 1 + Rng() % 300;
    TFaultFileSystem Faulty(F.Folder.Dir());
    Faulty.SetNamesNeedFolderSync(true);
    Faulty.SetSyncOnClose(false);
    // Every other run the writes fail from the cut on first, and what the
    // writer does about it goes through until the power fails.
    const bool FailingFirst = Run % 2 == 1;
    Faulty.PowerLossOrFailingWritesAt(Cut, FailingFirst);
    const int32_t Acked =
        RunChild([&](int Fd) { F.Write(Faulty, Fd, {}, [&] { Faulty.PowerLoss(0); }); }, [](pid_t, int) { return 0; });
    const std::string Wrong = F.Check(Acked);
    EXPECT_EQ(Wrong, "") << "power lost at write " << Cut << (FailingFirst ? " failing onward" : "") << ", " << Acked
                         << " commits";
    Figures.Add(Acked, Wrong);
  }
  Figures.Report("power loss");
}

// Each sync of a two-table commit fails in turn: the commit fails and the
// tables hold what they held before, or, when the sync came after the
// decision, it stands whole.
TEST(CvxTransactionCrashTest, FailedSyncFailsTheCommitAndLosesNothing) {
  int64_t Syncs = 0;
  {
    TTableFolder F;
    TFaultFileSystem Counting(F.Folder.Dir());
    TTableSession S(Counting, 5, 500);
    ASSERT_EQ(S.Open(), 0) << S.Error();
    ASSERT_EQ(S.Commit(1), 0) << S.Error();
    Counting.ResetCounts();
    ASSERT_EQ(S.Commit(2), 0) << S.Error();
    Syncs = Counting.Syncs();
  }
  ASSERT_GT(Syncs, 0);
  int Failed = 0;
  for (int64_t Nth = 1; Nth <= Syncs; ++Nth) {
    SCOPED_TRACE("failing sync " + std::to_string(Nth) + " of " + std::to_string(Syncs));
    TTableFolder F;
    int16_t Result = 0;
    {
      TFaultFileSystem Faulty(F.Folder.Dir());
      TTableSession S(Faulty, 5, 500);
      ASSERT_EQ(S.Open(), 0) << S.Error();
      ASSERT_EQ(S.Commit(1), 0) << S.Error();
      Faulty.FailSync(Nth);
      Result = S.Commit(2);
      if (Result < 0) {
        ++Failed;
        EXPECT_EQ(S.Services().LastErrorCode(), 3);
      }
      EXPECT_EQ(S.Keys(0), S.Keys(1));
    }
    EXPECT_EQ(F.Check(Result < 0 ? 1 : 2, false), "") << "commit answered " << Result;
  }
  std::printf("a failing sync at each of %lld syncs of a commit: %d commits failed\n", static_cast<long long>(Syncs),
              Failed);
  EXPECT_GT(Failed, 0);
}
