// The lock file shared by two real processes: the child is forked and
// talks to the test through pipes; every wait is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "CvxLocks.h"
#include "CvxLocksChild.h"
#include "CvxLocksFixture.h"
#include "engine/foundation/kqMemory.h"

using namespace cvxlocks_test;

namespace {

class LockProcessTest : public LockFileFixture {
 protected:
  std::unique_ptr<TCvxRedoLog> RedoLog() { return std::make_unique<TCvxRedoLog>(osfs, u"t", 6, false, 4); }
};

}  // namespace

TEST_F(LockProcessTest, TwoProcessesTakeTwoSlots) {
  TChildProcess child([&](TChildProcess& Parent) {
    auto session = Session(1);
    Parent.Send('i');
    if (!Parent.Expect('q')) return 1;
    session->LogOut();
    return 0;
  });
  ASSERT_TRUE(child.Expect('i'));
  auto second = Session(2);
  TCvxTableUsage usage;
  second->GetLockInfo(usage);
  EXPECT_EQ(usage.ItemCount, 2);
  EXPECT_EQ(usage.UserCount, 2);
  EXPECT_EQ(TkqMemory::ReadInt32(usage.UserInfo.data(), 256), 1);
  EXPECT_EQ(TkqMemory::ReadInt32(usage.UserInfo.data(), CVX_USAGE_USER_ENTRY_SIZE + 256), 2);
  child.Send('q');
  EXPECT_EQ(child.Join(), 0);
  second->GetLockInfo(usage);
  EXPECT_EQ(usage.UserCount, 1);
  second.reset();
  EXPECT_FALSE(fs::exists(NetFile()));
  EXPECT_FALSE(fs::exists(MovFile()));
}

// A writer killed in the middle of its transaction: while it lives its
// redo log cannot be opened and its lock holds; once it is dead, a waiting
// session sweeps its slot, replays its log through the hijack event and
// gets the lock with the last try.
TEST_F(LockProcessTest, KilledWriterIsSweptAndItsLogReplayed) {
  TChildProcess child([&](TChildProcess& Parent) {
    auto session = Session(1);
    if (!session->LockTable(tltNone, tltWrite, true)) return 1;
    auto log = RedoLog();
    if (log->NewFile() != 0 || log->LogInsert(7) != 0 ||
        log->LogUpdate(7, "ABCD", TCvxBlobDataList{{2, "old", u""}}) != 0 || log->Arm() != 0)
      return 2;
    Parent.Send('w');
    char c;
    Parent.Receive(c, 60000);  // until it is killed
    return 0;
  });
  ASSERT_TRUE(child.Expect('w'));

  std::string replayed;
  int hijacks = 0;
  TCvxLockFile waiter(osfs);
  waiter.SetSessionId(2);
  waiter.SetOnHijack([&] {
    ++hijacks;
    auto log = RedoLog();
    if (log->Open() != 0) return;
    replayed = DescribeActions(*log);
    log->Erase();
  });
  waiter.LogIn(u"t", 6, false);
  EXPECT_EQ(hijacks, 0);
  EXPECT_EQ(waiter.SessionCount(), 2);
  EXPECT_FALSE(waiter.LockTable(tltNone, tltRead, true));
  EXPECT_NE(RedoLog()->Open(), 0);  // the living writer's log

  child.Kill();
  EXPECT_TRUE(waiter.LockTable(tltNone, tltWrite, false));
  EXPECT_EQ(hijacks, 1);
  EXPECT_EQ(replayed, "U7[-,2:old] I7[]");
  EXPECT_FALSE(fs::exists(root / "t.cvxr"));
  TCvxTableUsage usage;
  waiter.GetLockInfo(usage);
  EXPECT_EQ(usage.UserCount, 1);
  EXPECT_EQ(usage.WriteCount, 1);
  EXPECT_EQ(usage.WaitCount, 0);
}

// A wait's first tries come quickly, but a waiter without a time-out keeps
// trying for as long as its retries' delays add up to: a writer in another
// process that holds on a while after the wait began still hands its lock
// over to it.
TEST_F(LockProcessTest, AWaiterOutlastsItsQuickFirstTries) {
  struct TDelayKept {
    int32_t Saved = LockRetryDelay;
    ~TDelayKept() { LockRetryDelay = Saved; }
  } kept;
  LockRetryCount = 5;
  LockRetryDelay = 40;  // 200 ms of waiting; the first five tries within 2 ms
  TChildProcess child([&](TChildProcess& Parent) {
    auto session = Session(1);
    if (!session->LockTable(tltNone, tltWrite, true)) return 1;
    Parent.Send('w');
    TCvxTableUsage usage;
    for (int i = 0; i < 20000 && usage.WaitCount == 0; ++i) {
      ::usleep(50);
      session->GetLockInfo(usage);
    }
    if (usage.WaitCount == 0) return 2;
    ::usleep(20000);
    session->UnlockTable(tltWrite, tltNone);
    return Parent.Expect('q') ? 0 : 3;
  });
  ASSERT_TRUE(child.Expect('w'));
  auto waiter = Session(2);
  EXPECT_TRUE(waiter->LockTable(tltNone, tltWrite, false));
  child.Send('q');
  EXPECT_EQ(child.Join(), 0);
}

TEST_F(LockProcessTest, KilledHolderOfTheMutexLeavesItFree) {
  TChildProcess child([&](TChildProcess& Parent) {
    auto session = Session(1);
    if (!session->LockExclusive()) return 1;
    Parent.Send('x');
    char c;
    Parent.Receive(c, 60000);
    return 0;
  });
  ASSERT_TRUE(child.Expect('x'));
  TkqFileSystemStream probe(u"t.cvxl", OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE, osfs);
  EXPECT_TRUE(probe.IsRangeLocked(0, 4));
  child.Kill();
  ASSERT_FALSE(probe.IsRangeLocked(0, 4));
  auto session = Session(2);
  EXPECT_EQ(session->SessionCount(), 1);
  EXPECT_TRUE(session->LockExclusive());
  session->UnlockExclusive();
}

// Both processes log in, write under the write lock and log out again and
// again, so that the file is deleted and created between them all the time.
// A session left on a deleted file would write beside the other one.
TEST_F(LockProcessTest, WriteLocksExcludeProcessesWhileTheFileComesAndGoes) {
  LockRetryCount = 20000;
  const fs::path counter = root / "counter";
  WriteBytes(counter, TBytes(4, 0));
  auto work = [&](int64_t Id) {
    for (int i = 0; i < 100; ++i) {
      TCvxLockFile session(osfs);
      session.SetSessionId(Id);
      session.LogIn(u"t", 6, false);
      if (!session.LockTable(tltNone, tltWrite, false)) return 1;
      BumpCounter(counter);
      session.UnlockTable(tltWrite, tltNone);
    }
    return 0;
  };
  TChildProcess child([&](TChildProcess&) { return work(1); });
  EXPECT_EQ(work(2), 0);
  EXPECT_EQ(child.Join(), 0);
  EXPECT_EQ(ReadCounter(counter), 200);
  EXPECT_FALSE(fs::exists(NetFile()));
}

TEST_F(LockProcessTest, RecordLocksAndMovesBetweenProcesses) {
  TChildProcess child([&](TChildProcess& Parent) {
    auto session = Session(1);
    if (!session->LockRecord(4)) return 1;
    Parent.Send('l');
    if (!Parent.Expect('m')) return 2;
    int32_t from = 0, to = 0;
    if (!session->ReadRecordMove(from, to) || from != 9 || to != 4) return 3;
    if (session->GetLockedRecord() != 4) return 4;
    return 0;
  });
  ASSERT_TRUE(child.Expect('l'));
  auto session = Session(2);
  EXPECT_FALSE(session->LockRecord(4));
  ASSERT_TRUE(session->LockTable(tltNone, tltWrite, true));
  session->AddRecordMove(9, 4);
  session->UnlockTable(tltWrite, tltNone);
  child.Send('m');
  EXPECT_EQ(child.Join(), 0);
  EXPECT_TRUE(session->LockRecord(4));  // freed with the child's slot
}

// Several processes start together on one pipe and log in to the same new
// table (its lock file made by the race) and the same existing one (held by
// the test all along), round after round: every one of them must get a slot
// of its own, and none is left once they are gone. The long
// form runs CVX_CRASH_RUNS × 10 rounds.
TEST_F(LockProcessTest, ProcessesStartedTogetherAllLogIn) {
  constexpr int kChildren = 4;
  const char* env = std::getenv("CVX_CRASH_RUNS");
  const int rounds = env ? std::max(1, std::atoi(env)) * 10 : 40;
  LockRetryCount = 20000;
  auto held = std::make_unique<TCvxLockFile>(osfs);
  held->SetSessionId(100);
  held->LogIn(u"e", 6, false);
  int barrier[2];
  ASSERT_EQ(::pipe(barrier), 0);
  std::vector<std::unique_ptr<TChildProcess>> children;
  for (int c = 0; c < kChildren; ++c) {
    children.push_back(std::make_unique<TChildProcess>([&, c](TChildProcess& Parent) {
      ::close(barrier[1]);
      for (int r = 0; r < rounds; ++r) {
        char go = 0;
        if (::read(barrier[0], &go, 1) != 1) return 2;
        char answer = 'o';
        TCvxLockFile fresh(osfs), existing(osfs);
        fresh.SetSessionId(c + 1);
        existing.SetSessionId(c + 1);
        try {
          // Half the rounds take the tables the other way round.
          if ((r + c) % 2 == 0) {
            fresh.LogIn(u"n", 6, false);
            existing.LogIn(u"e", 6, false);
          } else {
            existing.LogIn(u"e", 6, false);
            fresh.LogIn(u"n", 6, false);
          }
        } catch (const ECvxEngine& e) {
          answer = static_cast<char>('A' + e.Code() % 26);
        }
        Parent.Send(answer);
        if (!Parent.Expect('c')) return 3;
        if (answer == 'o') {
          TCvxTableUsage usage;
          fresh.GetLockInfo(usage);
          std::vector<int32_t> ids;
          for (int i = 0; i < usage.ItemCount; ++i)
            if (usage.UserInfo[i * CVX_USAGE_USER_ENTRY_SIZE + 260] != 0)
              ids.push_back(TkqMemory::ReadInt32(usage.UserInfo.data(), i * CVX_USAGE_USER_ENTRY_SIZE + 256));
          std::sort(ids.begin(), ids.end());
          if (usage.UserCount != kChildren || ids != std::vector<int32_t>{1, 2, 3, 4}) answer = 's';
        }
        Parent.Send(answer);
        if (!Parent.Expect('l')) return 4;
        fresh.LogOut();
        existing.LogOut();
        Parent.Send('d');
      }
      return 0;
    }));
  }
  ::close(barrier[0]);
  int failures = 0;
  for (int r = 0; r < rounds && failures == 0; ++r) {
    const std::string go(kChildren, 'g');
    ASSERT_EQ(::write(barrier[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
    for (auto& child : children) {
      char answer = 0;
      ASSERT_TRUE(child->Receive(answer)) << "round " << r;
      if (answer != 'o') ++failures;
      EXPECT_EQ(answer, 'o') << "round " << r << ": log-in failed";
    }
    for (auto& child : children) child->Send('c');
    for (auto& child : children) {
      char answer = 0;
      ASSERT_TRUE(child->Receive(answer)) << "round " << r;
      EXPECT_EQ(answer, 'o') << "round " << r << ": slots shared or lost";
    }
    for (auto& child : children) child->Send('l');
    for (auto& child : children) ASSERT_TRUE(child->Expect('d')) << "round " << r;
    // The last one out deletes the file unless another's close overlaps it;
    // either way no slot stays taken.
    TCvxTableUsage usage;
    held->GetLockInfo(usage);
    EXPECT_EQ(usage.UserCount, 1) << "round " << r;
    TCvxLockFile after(osfs);
    after.SetSessionId(200);
    after.LogIn(u"n", 6, false);
    after.GetLockInfo(usage);
    EXPECT_EQ(usage.UserCount, 1) << "round " << r;
  }
  ::close(barrier[1]);
  if (failures == 0) {
    for (auto& child : children) EXPECT_EQ(child->Join(), 0);
  }
}

// Two processes take the write lock by turns at every step: the holder waits
// until the other one waits for it, bumps a counter and lets go, and every
// third turn takes the lock straight back once, so that a woken waiter may
// meet it held again. A mark file says that somebody holds the lock: a
// grant while it is set is a lock granted twice. A waiter beside a holder of
// this build blocks on the holder's wake byte and so never needs a timed
// pause; beside an older build's holder, which keeps no wake byte, it polls,
// and an older build's waiter polls beside a holder of this build.
TEST_F(LockProcessTest, WritersTakingTurnsWakeEachOtherAcrossBuilds) {
  struct TCase {
    bool ParentWakes, ChildWakes;
  };
  constexpr int kTurns = 60;
  LockRetryCount = 20000;
  for (const TCase c : {TCase{true, true}, TCase{true, false}, TCase{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "parent wakes " << c.ParentWakes << ", child wakes " << c.ChildWakes);
    const fs::path counter = root / "counter", held = root / "held";
    WriteBytes(counter, TBytes(4, 0));
    WriteBytes(held, TBytes(4, 0));
    // 0, or why the turns failed: 1 refused, 2 granted twice, 3 the other
    // never waited; the pauses of the waits go to Pauses.
    auto turns = [&](int64_t Id, bool Wakes, TChildProcess* Other, int64_t& Pauses) {
      const bool First = Other != nullptr;
      TCvxLockFile session(osfs);
      session.SetSessionId(Id);
      session.SetWakes(Wakes);
      session.SetWaitTimeout(20000);
      session.LogIn(u"t", 6, false);
      auto enter = [&] {
        if (ReadCounter(held) != 0) return false;
        WriteBytes(held, TBytes{1, 0, 0, 0});
        BumpCounter(counter);
        return true;
      };
      bool holding = First && session.LockTable(tltNone, tltWrite, true);
      if (First && (!holding || !enter())) return 1;
      if (First) Other->Send('s');
      for (int turn = 0; turn < kTurns; ++turn) {
        if (!holding) {
          if (!session.LockTable(tltNone, tltWrite, false)) return 1;
          if (!enter()) return 2;
          holding = true;
          continue;
        }
        TCvxTableUsage usage;
        for (int i = 0; i < 200000 && usage.WaitCount == 0; ++i) session.GetLockInfo(usage);
        if (usage.WaitCount == 0) return 3;
        WriteBytes(held, TBytes(4, 0));
        session.UnlockTable(tltWrite, tltNone);
        holding = false;
        if (turn % 3 == 0 && session.LockTable(tltNone, tltWrite, true)) {
          if (!enter()) return 2;
          WriteBytes(held, TBytes(4, 0));
          session.UnlockTable(tltWrite, tltNone);
        }
        // The other one's turn: it bumps the counter once it holds the lock.
        const int32_t left = ReadCounter(counter);
        for (int i = 0; i < 2000000 && ReadCounter(counter) == left && ReadCounter(held) == 0; ++i) {
        }
      }
      if (holding) {
        WriteBytes(held, TBytes(4, 0));
        session.UnlockTable(tltWrite, tltNone);
      }
      Pauses = session.WaitPauses();
      return 0;
    };
    TChildProcess child([&](TChildProcess& Parent) {
      int64_t pauses = 0;
      if (!Parent.Expect('s')) return 4;
      const int result = turns(1, c.ChildWakes, nullptr, pauses);
      Parent.Send(static_cast<char>(std::min<int64_t>(pauses, 100)));
      return result;
    });
    int64_t parentPauses = 0;
    EXPECT_EQ(turns(2, c.ParentWakes, &child, parentPauses), 0);
    char childPauses = 0;
    ASSERT_TRUE(child.Receive(childPauses));
    EXPECT_EQ(child.Join(), 0);
    // Each turn bumped the counter once, and each take back once more.
    EXPECT_GE(ReadCounter(counter), kTurns + 1);
    EXPECT_EQ(ReadCounter(held), 0);
    // A lost wake-up leaves every wait to its pauses; a rare one may come of
    // a holder that could not take its wake byte at once.
    if (c.ParentWakes && c.ChildWakes) {
      EXPECT_LE(parentPauses, kTurns / 10);
      EXPECT_LE(childPauses, kTurns / 10);
    }
  }
}
