// A single-file database whose writer is killed with SIGKILL at a random
// moment: a child process appends records with a memo value to a table
// with an index, one transaction each, through the flat interface, and
// reports each one; the next session opens the database,
// reads every memo and finds the index, and holds every reported record.
// Every other run kills within the writer's first moments, its open and the
// table's first commit included; the others kill, in the short form, after
// the first commit and, in the long form (CVX_CRASH_RUNS runs,
// scripts/crash-test-long), from the writer's start.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "platform/os/OsTime.h"

namespace {

using namespace CvxFlatApiTest;

// Execute's result, or the failing step's.
int32_t RunSql(int16_t Sess, const std::u16string& Sql) {
  const int16_t st = CvxSessCreateStatement(Sess);
  if (st <= 0) return st;
  int32_t r = CvxStmtSetSqlText(st, Sql.c_str());
  if (r == 0) r = CvxStmtPrepare(st, 0);
  if (r == 0) r = CvxStmtExecute(st);
  CvxStmtDelete(st);
  return r;
}

std::u16string Insert(int32_t Key, std::mt19937& Rng) {
  const std::string memo(Rng() % 3000, static_cast<char>('a' + Key % 26));
  return U("INSERT INTO t VALUES (" + std::to_string(Key) + ", 'k" + std::to_string(Key) + "', 'x" + memo + "')");
}

// Appends records until it is killed, writing each key once it committed.
[[noreturn]] void Writer(const std::u16string& Db, uint32_t Seed, int AckFd) {
  const int16_t s = CvxCreateSession(u"");
  if (s <= 0 || CvxSessOpenDb(s, Db.c_str(), u"", u"", 0, 0) != 0) _exit(3);
  std::mt19937 rng(Seed);
  for (int32_t key = 1; key < 1000000; ++key) {
    if (CvxSessBeginTransaction(s) != 0 || RunSql(s, Insert(key, rng)) != 1 || CvxSessEndTransaction(s) != 0) _exit(4);
    if (::write(AckFd, &key, sizeof key) != sizeof key) _exit(5);
  }
  _exit(0);
}

// Empty when the database opens and holds the first Acked records (and
// perhaps the one in flight) with readable memos and index.
std::string Check(const std::u16string& Db, int32_t Acked) {
  const int16_t s = CvxCreateSession(u"");
  std::string wrong;
  if (int16_t r = CvxSessOpenDb(s, Db.c_str(), u"", u"", 0, 0); r != 0) {
    wrong = "does not open: " + LastError(s);
  } else {
    // Every memo is read; the index finds a key.
    const int32_t rows = RunSql(s, u"UPDATE t SET n = n WHERE m LIKE 'x%'");
    const int32_t found = Acked > 0 ? RunSql(s, U("UPDATE t SET n = n WHERE k = " + std::to_string(Acked))) : 1;
    if (rows < 0 || found < 0)
      wrong = "cannot be read: " + LastError(s);
    else if (rows < Acked || rows > Acked + 1 || found != 1)
      wrong = std::to_string(rows) + " records after " + std::to_string(Acked) + " commits";
  }
  CvxSessDelete(s);
  return wrong;
}

bool FromStart() { return std::getenv("CVX_CRASH_RUNS") != nullptr; }

int Runs() {
  const char* env = std::getenv("CVX_CRASH_RUNS");
  return env ? std::max(1, std::atoi(env)) : 6;
}

}  // namespace

TEST(CvxContainerKillTest, AKilledWriterLeavesASingleFileDatabaseThatOpens) {
  std::mt19937 rng(20261219);
  int notOpening = 0, runs = 0;
  int64_t acknowledged = 0;
  for (int run = 0; run < Runs(); ++run) {
    TTempFolder folder("cvxkill");
    const std::u16string db = U((folder / "kill.cvxd").string());
    {
      const int16_t s = CvxCreateSession(u"");
      ASSERT_EQ(CvxSessCreateDatabase(s, 1, db.c_str(), 0, 0, u""), 0) << LastError(s);
      ASSERT_EQ(CvxSessOpenDb(s, db.c_str(), u"", u"", 0, 0), 0) << LastError(s);
      ASSERT_EQ(RunSql(s, u"CREATE TABLE t (k INTEGER, n VARCHAR(20), m LONGVARCHAR)"), 0) << LastError(s);
      ASSERT_EQ(RunSql(s, u"CREATE UNIQUE INDEX tk ON t (k)"), 0) << LastError(s);
      CvxSessDelete(s);
    }
    const uint32_t seed = rng();
    const bool early = run % 2 == 0;
    const uint32_t delay = early ? rng() % 60 : (FromStart() ? 100 : 0) + rng() % 1000;  // ms
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe[0]);
      Writer(db, seed, pipe[1]);
    }
    ::close(pipe[1]);
    int32_t acked = 0, key = 0;
    // The short form's later kills come once the first transaction is in.
    if (!early && !FromStart() && ::read(pipe[0], &key, sizeof key) == sizeof key) acked = key;
    OsSleep(delay);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    while (::read(pipe[0], &key, sizeof key) == sizeof key) acked = key;
    ::close(pipe[0]);
    const std::string wrong = Check(db, acked);
    EXPECT_EQ(wrong, "") << "run " << run << ", killed after " << delay << " ms";
    notOpening += wrong.empty() ? 0 : 1;
    acknowledged += acked;
    ++runs;
  }
  std::printf("single-file database, SIGKILL: %d runs, %lld acknowledged transactions checked, %d not opening\n", runs,
              static_cast<long long>(acknowledged), notOpening);
}
