// Writes outside a transaction as the flat interface acknowledges them, each
// its own transaction: a writer process of SQL statements and cursor
// appends, edits and deletes is killed at a random moment (with and without
// pauses between its calls), and the next process finds every acknowledged
// call whole, the one in flight whole or absent, and every index agreeing
// with the records; 50 inserts of a process that ends without a close are
// there for the next one; a rollback restores the index entries of the
// statements before it; a close with a transaction open rolls it back and
// returns. CVX_CRASH_RUNS sets the kill runs per form (scripts/crash-test-long
// runs the long form).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/language/CvxLocSess.h"
#include "engine/tables/CvxRelationIndex.h"
#include "platform/os/OsTime.h"

namespace {

using namespace CvxFlatApiTest;

constexpr int16_t kK = 1, kNr = 2;  // the columns of table t
// A writer that is not killed ends after these.
constexpr int32_t kMaxCalls = 3000;

int RunsPerForm(int Short) {
  const char* Env = std::getenv("CVX_CRASH_RUNS");
  return Env ? std::max(1, std::atoi(Env)) : Short;
}

// ---------------------------------------------------------------------------
// The workload: calls drawn from a seed over the table's content, so the
// writer and the checker compute the same ones.

using TModel = std::map<int32_t, int32_t>;  // Nr by K, which is unique

struct TCall {
  char Kind;  // SQL 'I'nsert, 'U'pdate of every row, 'D'elete; cursor 'A'ppend, 'E'dit, 'X' delete
  int32_t K = 0;
  int32_t Nr = 0;
};

class TWorkload {
 public:
  explicit TWorkload(uint32_t Seed) : FRng(Seed) {}

  TCall Next(const TModel& M) {
    const int Pick = Below(12);
    TCall C;
    if (M.size() < 3 || (M.size() < 25 && Pick < 5)) {
      C.Kind = Pick % 2 == 0 ? 'I' : 'A';
      C.K = FNextK++;
      C.Nr = Below(40);
      return C;
    }
    C.Kind = Pick < 3 ? 'U' : Pick < 6 ? 'D' : Pick < 9 ? 'E' : 'X';
    C.K = std::next(M.begin(), Below(static_cast<int>(M.size())))->first;
    return C;
  }

  static void Apply(TModel& M, const TCall& C) {
    switch (C.Kind) {
      case 'I':
      case 'A': M[C.K] = C.Nr; break;
      case 'U':
        for (auto& [K, Nr] : M) ++Nr;
        break;
      case 'E': M[C.K] += 100; break;
      default: M.erase(C.K);
    }
  }

 private:
  int Below(int N) { return static_cast<int>(FRng() % static_cast<uint32_t>(N)); }

  std::mt19937 FRng;
  int32_t FNextK = 1;
};

// The contents after 0..N calls of the workload.
std::vector<TModel> Models(uint32_t Seed, size_t N) {
  TWorkload W(Seed);
  std::vector<TModel> M(1);
  while (M.size() <= N) {
    TModel Next = M.back();
    TWorkload::Apply(Next, W.Next(M.back()));
    M.push_back(std::move(Next));
  }
  return M;
}

// ---------------------------------------------------------------------------
// One process's session on the folder's database

class TSession : public TTableSession {
 public:
  using TTableSession::TTableSession;

  // Positions the cursor on the record of K; false when there is none.
  bool Seek(int32_t K) {
    const int16_t C = Cursor();
    for (int32_t R = CvxTableFirst(C) > 0 ? 0 : -1; R == 0; R = CvxTableMoveBy(C, 1)) {
      TRecord Rec(C);
      if (Rec.Read() < 0) return false;
      if (Rec.Int32(kK) == K) return true;
    }
    return false;
  }

  // One call of the workload as a host makes it; true when acknowledged.
  bool Run(const TCall& C) {
    const std::u16string K = U(std::to_string(C.K));
    switch (C.Kind) {
      case 'I': return Sql(u"INSERT INTO t (K, Nr) VALUES (" + K + u", " + U(std::to_string(C.Nr)) + u")") == 1;
      case 'U': return Sql(u"UPDATE t SET Nr = Nr + 1") >= 0;
      case 'D': return Sql(u"DELETE FROM t WHERE K = " + K) == 1;
      case 'A': {
        const int16_t T = Cursor();
        if (CvxTableAppend(T) < 0) return false;
        TRecord Rec(T);
        if (Rec.Read() < 0) return false;
        Rec.SetInt32(kK, C.K);
        Rec.SetInt32(kNr, C.Nr);
        return Rec.Write() >= 0 && CvxTableAppendConfirm(T) >= 0;
      }
      case 'E': {
        if (!Seek(C.K) || CvxTableEdit(FCursor) < 0) return false;
        TRecord Rec(FCursor);
        if (Rec.Read() < 0) return false;
        Rec.SetInt32(kNr, Rec.Int32(kNr) + 100);
        return Rec.Write() >= 0 && CvxTableEditConfirm(FCursor) >= 0;
      }
      default: return Seek(C.K) && CvxTableDeleteRecord(FCursor) >= 0;
    }
  }

  // The table's content; an empty message when every index holds exactly
  // one entry per record.
  std::string Read(TModel& Content) {
    Content.clear();
    const int16_t Rltn = Relation();
    if (Rltn <= 0) return "t does not open: " + LastError(Sess);
    auto* T = dynamic_cast<TCvxBaseTable*>(LocalSession(Sess)->Catalog()->GetRelation(TRelationList::GetRltnIdx(Rltn)));
    if (!T) return "t is no base table";
    std::vector<int32_t> RecNos;
    std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
    for (int32_t No = T->GetFirstRecordNo(); No > 0; No = T->GetNextRecordNo(No)) {
      int32_t K = 0, Nr = 0;
      if (T->ReadRecord(No, Rec.data()) < 0 || !T->GetInt32(Rec.data(), kK, K) || !T->GetInt32(Rec.data(), kNr, Nr))
        return "record " + std::to_string(No) + " unreadable";
      if (!Content.emplace(K, Nr).second) return "K " + std::to_string(K) + " twice";
      RecNos.push_back(No);
    }
    std::sort(RecNos.begin(), RecNos.end());
    int Indexes = 0;
    for (int16_t No = 0; No <= T->LastIndexNo(); ++No) {
      const auto IndexNo = static_cast<TCvxIndexNo>(No);
      if (!T->GetIndexFile(IndexNo)) continue;
      ++Indexes;
      std::vector<int32_t> Refs;
      auto Key = std::make_unique<TCvxLongIndexInfo>();
      for (int16_t R = T->FindFirstIndexInfo(IndexNo, *Key); R == 0 && Refs.size() <= RecNos.size();
           R = T->FindNextIndexInfo(IndexNo, *Key))
        Refs.push_back(Key->DateiVerweis);
      std::sort(Refs.begin(), Refs.end());
      if (Refs != RecNos)
        return "index " + std::to_string(No) + " has " + std::to_string(Refs.size()) + " entries for " +
               std::to_string(RecNos.size()) + " records";
    }
    return Indexes >= 2 ? "" : "the indexes are missing";
  }

};

// A database with table t (K, Nr), a unique index on K and one on Nr.
struct TDurableFolder {
  explicit TDurableFolder(TTempMedium Medium = TTempMedium::Disk) : Folder("cvxdurable", Medium) {
    const int16_t Sess = CvxCreateSession(u"");
    EXPECT_EQ(CvxSessCreateDatabase(Sess, 0, Db.c_str(), 0, 0, u""), 0) << LastError(Sess);
    CvxSessDelete(Sess);
    TSession Owner(Db);
    EXPECT_TRUE(Owner.Opened) << LastError(Owner.Sess);
    // Made from field specs: columns without a null flag, which the cursor
    // writes take by position.
    std::vector<TCvxFieldSpec> Fields = {Field(u"K", 16), Field(u"Nr", 16)};
    TCvxTableInfo T = Info(u"t");
    EXPECT_EQ(CvxSessCreateTable(Owner.Sess, &T, u"", Fields.data(), 2, nullptr, 0, nullptr, 0, nullptr, 0), 0)
        << LastError(Owner.Sess);
    EXPECT_EQ(Owner.Sql(u"CREATE UNIQUE INDEX ByK ON t (K)"), 0) << LastError(Owner.Sess);
    EXPECT_EQ(Owner.Sql(u"CREATE INDEX ByNr ON t (Nr)"), 0) << LastError(Owner.Sess);
  }

  // Empty when the next session finds one of the contents given, with its
  // indexes agreeing; else what is wrong.
  std::string Check(const std::vector<const TModel*>& Allowed) {
    TSession S(Db);
    if (!S.Opened) return "reopening failed: " + LastError(S.Sess);
    TModel Content;
    if (std::string Wrong = S.Read(Content); !Wrong.empty()) return Wrong;
    for (const TModel* M : Allowed)
      if (Content == *M) return "";
    return "content (" + std::to_string(Content.size()) + " records) is neither before nor after the last call";
  }

  TTempFolder Folder;
  std::u16string Db = U((Folder / "db").string());
};

// Runs the workload in a child process that reports that it has the
// database open, then each acknowledged call, and pauses up to MaxPause ms
// between calls; Stop, called once the database is open, kills it. The
// answer is the number of calls acknowledged.
int32_t RunWriter(TDurableFolder& F, uint32_t Seed, uint32_t MaxPause, const std::function<void(pid_t)>& Stop) {
  int Pipe[2];
  if (::pipe(Pipe) != 0) return -1;
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::close(Pipe[0]);
    TSession S(F.Db);
    const int32_t Ready = 0;
    if (!S.Opened || ::write(Pipe[1], &Ready, sizeof Ready) != sizeof Ready) _exit(3);
    TWorkload W(Seed);
    std::mt19937 Pauses(Seed + 1);
    TModel M;
    for (int32_t No = 1; No <= kMaxCalls; ++No) {
      const TCall C = W.Next(M);
      if (!S.Run(C)) {
        std::fprintf(stderr, "call %d (%c %d) failed: %s\n", No, C.Kind, C.K, LastError(S.Sess).c_str());
        _exit(5);
      }
      TWorkload::Apply(M, C);
      if (::write(Pipe[1], &No, sizeof No) != sizeof No) _exit(4);
      if (MaxPause > 0) OsSleep(Pauses() % (MaxPause + 1));
    }
    // Ends without closing anything, as a host that exits.
    _exit(0);
  }
  ::close(Pipe[1]);
  int32_t Ready = -1;
  if (::read(Pipe[0], &Ready, sizeof Ready) == sizeof Ready) Stop(Child);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  int32_t Acked = 0, No = 0;
  while (::read(Pipe[0], &No, sizeof No) == sizeof No) Acked = No;
  ::close(Pipe[0]);
  EXPECT_TRUE(WIFSIGNALED(Status) || (WIFEXITED(Status) && WEXITSTATUS(Status) == 0))
      << "the writer failed with " << WEXITSTATUS(Status);
  return Acked;
}

}  // namespace

// A writer of calls outside transactions killed with SIGKILL at a random
// moment, once without pauses and once with short pauses between its calls.
TEST(DurableWritesTest, KilledWriterLosesNoAcknowledgedCallAndTearsNone) {
  std::mt19937 Rng(20261219);
  const uint32_t MaxDelay = std::getenv("CVX_CRASH_RUNS") ? 3000 : 300;
  struct TForm {
    const char* Label;
    uint32_t MaxPause;
  };
  for (const TForm& Form : {TForm{"without pauses", 0}, TForm{"with pauses", 3}}) {
    int Runs = 0, Losses = 0;
    int64_t Calls = 0;
    for (int Run = 0; Run < RunsPerForm(3); ++Run) {
      SCOPED_TRACE(std::string(Form.Label) + " run " + std::to_string(Run));
      TDurableFolder F;
      const uint32_t Seed = Rng();
      // Every other run is killed within its first calls, the table's first
      // commit included.
      const uint32_t Delay = Rng() % (Run % 2 == 0 ? 40 : MaxDelay);  // ms
      const int32_t Acked = RunWriter(F, Seed, Form.MaxPause, [&](pid_t Child) {
        OsSleep(Delay);
        ::kill(Child, SIGKILL);
      });
      const std::vector<TModel> M = Models(Seed, static_cast<size_t>(Acked) + 1);
      const std::string Wrong = F.Check({&M[static_cast<size_t>(Acked)], &M[static_cast<size_t>(Acked) + 1]});
      EXPECT_EQ(Wrong, "") << "killed after " << Delay << " ms, " << Acked << " calls";
      ++Runs;
      Calls += Acked;
      Losses += Wrong.empty() ? 0 : 1;
    }
    std::printf("SIGKILL %s: %d runs, %lld acknowledged calls checked, %d losses\n", Form.Label, Runs,
                static_cast<long long>(Calls), Losses);
  }
}

// The process ends, the machine does not: what the inserts wrote must have
// left the process, and the folder may live in memory.
TEST(DurableWritesTest, InsertsOfAProcessThatEndsWithoutACloseAreThereForTheNext) {
  TDurableFolder F(TTempMedium::Memory);
  TModel Expected;
  const pid_t Child = ::fork();
  if (Child == 0) {
    TSession S(F.Db);
    for (int32_t K = 1; K <= 50; ++K)
      if (S.Sql(u"INSERT INTO t (K, Nr) VALUES (" + U(std::to_string(K)) + u", 7)") != 1) _exit(5);
    _exit(0);
  }
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  for (int32_t K = 1; K <= 50; ++K) Expected[K] = 7;
  EXPECT_EQ(F.Check({&Expected}), "");
}

// 20 rows written outside a transaction, then a transaction that deletes
// them all and is cancelled: the records and both indexes hold the 20 rows,
// and still after reopening.
TEST(DurableWritesTest, ARollbackRestoresTheIndexEntriesOfTheStatementsBefore) {
  TDurableFolder F;
  TModel Expected;
  {
    TSession S(F.Db);
    for (int32_t K = 1; K <= 20; ++K) {
      const std::u16string Values = U(std::to_string(K)) + u", " + U(std::to_string(K - 1));
      ASSERT_EQ(S.Sql(u"INSERT INTO t (K, Nr) VALUES (" + Values + u")"), 1);
      Expected[K] = K - 1;
    }
    ASSERT_EQ(CvxSessBeginTransaction(S.Sess), 0);
    EXPECT_EQ(S.Sql(u"DELETE FROM t"), 20);
    ASSERT_EQ(CvxSessCancelTransaction(S.Sess), 0);
    TModel Content;
    EXPECT_EQ(S.Read(Content), "");
    EXPECT_EQ(Content, Expected);
    EXPECT_EQ(S.Sql(u"DELETE FROM t WHERE Nr < 5"), 5);
  }
  for (int32_t K = 1; K <= 5; ++K) Expected.erase(K);
  EXPECT_EQ(F.Check({&Expected}), "");
}

// A session or database closed while a transaction holds a write lock: the
// close returns, the transaction is rolled back, and the next session writes.
TEST(DurableWritesTest, ClosingWithATransactionOpenRollsItBack) {
  const std::pair<const char*, int16_t (*)(int16_t)> Closes[] = {{"CvxSessCloseDb", CvxSessCloseDb},
                                                                  {"CvxSessDelete", CvxSessDelete}};
  for (const auto& [Label, Close] : Closes) {
    SCOPED_TRACE(Label);
    TDurableFolder F;
    TModel Expected{{1, 1}};
    {
      TSession S(F.Db);
      ASSERT_EQ(S.Sql(u"INSERT INTO t (K, Nr) VALUES (1, 1)"), 1);
      ASSERT_EQ(CvxSessBeginTransaction(S.Sess), 0);
      ASSERT_EQ(S.Sql(u"INSERT INTO t (K, Nr) VALUES (2, 2)"), 1);
      ASSERT_EQ(S.Sql(u"UPDATE t SET Nr = Nr + 1"), 2);
      EXPECT_EQ(Close(S.Sess), 0);
      if (Close == CvxSessDelete) S.Sess = 0;
    }
    EXPECT_EQ(F.Check({&Expected}), "");
    TSession Next(F.Db);
    EXPECT_EQ(Next.Sql(u"INSERT INTO t (K, Nr) VALUES (3, 3)"), 1) << LastError(Next.Sess);
  }
}
