#include "CvxLocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "CvxLocksFixture.h"
#include "engine/foundation/kqMemory.h"
#include "testing/FaultFileSystem.h"

using namespace cvxlocks_test;

namespace {

// "55 CF 4B" -> bytes; "*N" repeats the last byte N times more.
TBytes Hex(const char* Text) {
  TBytes out;
  for (const char* p = Text; *p;) {
    if (*p == ' ') {
      ++p;
    } else if (*p == '*') {
      char* end;
      const long n = std::strtol(p + 1, &end, 10);
      out.insert(out.end(), static_cast<size_t>(n), out.back());
      p = end;
    } else {
      char* end;
      out.push_back(static_cast<uint8_t>(std::strtol(std::string(p, 2).c_str(), &end, 16)));
      p += 2;
    }
  }
  return out;
}

// Code and message of the engine error that a log-in to BaseFileName
// raises; code 0 when it succeeds.
std::pair<int16_t, std::u16string> LogInFailure(TkqFileSystem& FileSystem, const std::u16string& BaseFileName) {
  TCvxLockFile session(FileSystem);
  session.SetSessionId(1);
  try {
    session.LogIn(BaseFileName, 6, false);
  } catch (const ECvxEngine& e) {
    return {e.Code(), e.Message()};
  }
  return {0, u""};
}

TBytes Slice(const TBytes& B, size_t From, size_t Count) { return TBytes(B.begin() + From, B.begin() + From + Count); }

class LockFileTest : public LockFileFixture {};

}  // namespace

// ---------------------------------------------------------------------------
// File format

TEST_F(LockFileTest, FileImagesOfHeaderAndSlot) {
  auto a = Session(0x0102030405060708, u"Gép1");
  const TBytes header = Hex("55 CF 4B 83 07 00  00*7  00 00  00 00 00 00 00 00 00 00 00 00  01 00 01 00");
  const TBytes slot = Hex("08 07 06 05 04 03 02 01  04 47 E9 70 31 00*35  00 00 00 00 00 00 FF");
  TBytes image = header;
  image.insert(image.end(), slot.begin(), slot.end());
  EXPECT_EQ(ReadBytes(NetFile()), image);

  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  ASSERT_TRUE(a->LockRecord(7));
  image[20] = 1;       // WriteLocks
  image[30 + 49] = 3;  // TableLock write
  image[30 + 51] = 7;  // EditRecNo
  EXPECT_EQ(ReadBytes(NetFile()), image);

  a->UnlockTable(tltWrite, tltNone);
  image[20] = 0;
  image[30 + 49] = 0;
  image[6] = 1;  // ChangeCount
  EXPECT_EQ(ReadBytes(NetFile()), image);
  EXPECT_EQ(a->TableLock(), tltNone);
  EXPECT_FALSE(a->CheckUpdate());  // its own change
}

TEST_F(LockFileTest, FileNamesByLevelAndTheLastSessionDeletesThem) {
  struct TCase {
    int16_t Level;
    bool IsRel;
    const char* Lock;
    const char* Moves;
  };
  for (const TCase& c : {TCase{6, false, "t.cvxl", "t.cvxv"}, TCase{7, true, "t.cvxl", "t.cvxv"},
                         TCase{5, true, "t.rnt", "t.rmv"}, TCase{4, false, "t.net", "t.mov"}}) {
    SCOPED_TRACE(c.Lock);
    TCvxLockFile a(osfs), b(osfs);
    a.SetSessionId(1);
    b.SetSessionId(2);
    a.LogIn(u"t", c.Level, c.IsRel);
    b.LogIn(u"t", c.Level, c.IsRel);
    EXPECT_TRUE(fs::exists(root / c.Lock));
    EXPECT_TRUE(fs::exists(root / c.Moves));
    a.LogOut();
    EXPECT_TRUE(fs::exists(root / c.Lock));
    b.LogOut();
    EXPECT_FALSE(fs::exists(root / c.Lock));
    EXPECT_FALSE(fs::exists(root / c.Moves));
  }
}

// A torn, foreign or old file is refused, untouched, while a live session
// holds a slot in it (its liveness byte); once nobody holds it, as after a
// power loss, the next session begins it anew.
TEST_F(LockFileTest, TornForeignOrOldFilesAreRebuiltUnlessInUse) {
  struct TCase {
    const char* Label;
    TBytes Image;
  };
  TBytes old = Hex("55 CF 4B 83 06 00 00*23");
  TBytes foreign = Hex("55 CF 4B 84 07 00 00*23");
  TBytes slotted = Hex("55 CF 4B 83 06 00 00*23 09 00*54");
  for (const TCase& c : {TCase{"version 6", old}, TCase{"tag", foreign}, TCase{"short", Hex("55 CF 4B 83")},
                         TCase{"torn", Hex("55 CF")}, TCase{"old with a slot", slotted}}) {
    SCOPED_TRACE(c.Label);
    WriteBytes(NetFile(), c.Image);
    {
      const int32_t holder = osfs.OpenFile(u"t.cvxl", OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
      ASSERT_TRUE(TkqFileSystem::IsValidHandle(holder));
      ASSERT_EQ(osfs.LockFile(holder, 30 + 55, 30 + 56, true), 1);
      const auto [code, message] = LogInFailure(osfs, u"t");
      EXPECT_EQ(code, 185);
      EXPECT_EQ(message, u"The locking file \"t.cvxl\" is either invalid or is not compatible with this application. "
                         u"Delete it and try again");
      EXPECT_EQ(ReadBytes(NetFile()), c.Image);  // untouched
      osfs.CloseFile(holder);
    }
    auto a = Session(1);
    const TBytes file = ReadBytes(NetFile());
    ASSERT_EQ(file.size(), 86u);
    EXPECT_EQ(Slice(file, 0, 6), Hex("55 CF 4B 83 07 00"));
    EXPECT_EQ(file[26], 1);  // ItemCount
    EXPECT_EQ(a->SessionCount(), 1);
    auto b = Session(2);
    EXPECT_EQ(b->SessionCount(), 2);
    a.reset();
    b.reset();
    EXPECT_FALSE(fs::exists(NetFile()));
  }
}

// Each read and each write of the lock file in a session's whole use of it
// fails in turn: every failure is an engine error with its code (2 reading,
// 3 writing), and once the disk works again another session logs in and
// gets every lock, the failed session's entries cleared.
TEST_F(LockFileTest, FailedReadsAndWritesAreEngineErrors) {
  TFaultFileSystem faulty(Utf8ToUtf16(root.string()));
  auto use = [&](TCvxLockFile& s) {
    s.LogIn(u"t", 6, false);
    if (s.LockTable(tltNone, tltRead, true)) {
      s.CheckUpdate();
      if (s.LockRecord(5)) s.UnlockRecord(5);
      if (s.LockTable(tltRead, tltWrite, true)) {
        s.AddRecordMove(8, 2);
        s.UnlockTable(tltWrite, tltNone);
      }
    }
    s.LogOut();
  };
  int64_t reads = 0, writes = 0;
  {
    auto other = Session(1);  // keeps the files while the counted session ends
    TCvxLockFile s(faulty);
    s.SetSessionId(2);
    faulty.ResetCounts();
    use(s);
    reads = faulty.Reads();
    writes = faulty.Writes();
  }
  ASSERT_GT(reads, 5);
  ASSERT_GT(writes, 5);
  int failures = 0;
  for (const bool read : {true, false}) {
    for (int64_t nth = 1; nth <= (read ? reads : writes); ++nth) {
      SCOPED_TRACE(std::string(read ? "read " : "write ") + std::to_string(nth));
      auto other = Session(1);
      {
        TCvxLockFile s(faulty);
        s.SetSessionId(2);
        faulty.ResetCounts();
        if (read)
          faulty.FailRead(nth, 30);
        else
          faulty.FailWrite(nth, 29);
        try {
          use(s);
        } catch (const ECvxEngine& e) {
          ++failures;
          EXPECT_EQ(e.Code(), read ? 2 : 3) << Utf16ToUtf8(e.Message());
        } catch (const std::exception& e) {
          ADD_FAILURE() << "not an engine error: " << e.what();
        }
        faulty.ClearFaults();
      }
      auto c = Session(3);
      EXPECT_TRUE(c->LockTable(tltNone, tltWrite, true));
      c->UnlockTable(tltWrite, tltNone);
      EXPECT_TRUE(other->LockTable(tltNone, tltWrite, true));
      other->UnlockTable(tltWrite, tltNone);
      EXPECT_EQ(c->SessionCount(), 2);
    }
  }
  EXPECT_GT(failures, 0);
}

TEST_F(LockFileTest, EmptyFileOfADeadCreatorGetsItsHeader) {
  WriteBytes(NetFile(), {});
  auto a = Session(1);
  const TBytes file = ReadBytes(NetFile());
  ASSERT_EQ(file.size(), 86u);
  EXPECT_EQ(Slice(file, 0, 6), Hex("55 CF 4B 83 07 00"));
  EXPECT_EQ(a->SessionCount(), 1);
}

// ---------------------------------------------------------------------------
// Slots and dead sessions

TEST_F(LockFileTest, SessionsOfOneProcessTakeTheFirstFreeSlot) {
  auto a = Session(1), b = Session(2);
  TCvxTableUsage usage;
  b->GetLockInfo(usage);
  EXPECT_EQ(usage.ItemCount, 2);
  EXPECT_EQ(usage.UserCount, 2);
  EXPECT_EQ(TkqMemory::ReadInt32(usage.UserInfo.data(), CVX_USAGE_USER_ENTRY_SIZE + 256), 2);
  a.reset();
  auto c = Session(3);
  c->GetLockInfo(usage);
  EXPECT_EQ(usage.ItemCount, 2);
  EXPECT_EQ(TkqMemory::ReadInt32(usage.UserInfo.data(), 256), 3);  // slot 0 again
}

// Checking another session probes its liveness byte with a lock of its own;
// that must never drop the lock the other session holds in this process.
TEST_F(LockFileTest, ProbingASessionOfThisProcessKeepsItAlive) {
  auto a = Session(1), b = Session(2);
  EXPECT_FALSE(b->LockExclusive());  // sweeps, probing a's slot
  auto c = Session(3);               // sweeps again
  EXPECT_EQ(c->SessionCount(), 3);
  EXPECT_FALSE(a->LockExclusive());
  EXPECT_EQ(a->SessionCount(), 3);
}

TEST_F(LockFileTest, DeadSlotIsClearedAndReportedOnce) {
  // A slot of a session that died holding the write lock: nobody holds its
  // liveness byte.
  TBytes image = Hex("55 CF 4B 83 07 00 05 00*7 00 00  00 00 00 00 01 00 00 00 00 00  01 00 01 00");
  TBytes slot = Hex("09 00*7 01 58 00*38 03 00 04 00 00 00 FF");
  image.insert(image.end(), slot.begin(), slot.end());
  WriteBytes(NetFile(), image);

  int hijacks = 0;
  TCvxLockFile a(osfs);
  a.SetSessionId(1);
  a.SetOnHijack([&] { ++hijacks; });
  a.LogIn(u"t", 6, false);
  EXPECT_EQ(hijacks, 1);
  const TBytes file = ReadBytes(NetFile());
  ASSERT_EQ(file.size(), 86u);
  EXPECT_EQ(file[20], 0);   // WriteLocks
  EXPECT_EQ(file[26], 1);   // ItemCount: the dead slot was reused
  EXPECT_EQ(file[30], 1);   // by this session
  EXPECT_EQ(file[6], 5);    // ChangeCount kept
  EXPECT_TRUE(a.LockTable(tltNone, tltWrite, true));
  EXPECT_EQ(hijacks, 1);
}

TEST_F(LockFileTest, FileCutInsideASlotShrinksToWholeSlots) {
  TBytes image = Hex("55 CF 4B 83 07 00 00*19 03 00 00 00");
  image.resize(30 + 56 * 2 + 20, 0);
  WriteBytes(NetFile(), image);
  auto a = Session(1);
  const TBytes file = ReadBytes(NetFile());
  ASSERT_EQ(file.size(), 30u + 56 * 2);
  EXPECT_EQ(file[26], 2);  // ItemCount
  EXPECT_EQ(file[28], 1);  // SessionCount
  EXPECT_EQ(file[30], 1);  // slot 0 taken
}

TEST_F(LockFileTest, InconsistentLocksOfLiveSessionsRaise109) {
  struct TCase {
    uint8_t First, Second;
  };
  for (const TCase& c : {TCase{tltWrite, tltRead}, TCase{tltRead, tltWrite}, TCase{tltUpgrade, tltUpgrade},
                         TCase{tltUpgrade, tltWrite}}) {
    SCOPED_TRACE(int(c.First) * 10 + c.Second);
    TBytes image = Hex("55 CF 4B 83 07 00 00*19 02 00 02 00");
    for (uint8_t lock : {c.First, c.Second}) {
      TBytes slot = Hex("07 00*53 FF");
      slot[49] = lock;
      image.insert(image.end(), slot.begin(), slot.end());
    }
    WriteBytes(NetFile(), image);
    // Another handle keeps both slots alive.
    TkqFileSystemStream holder(u"t.cvxl", OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE, osfs);
    ASSERT_TRUE(holder.LockRange(30 + 55, 1, true));
    ASSERT_TRUE(holder.LockRange(30 + 56 + 55, 1, true));
    EXPECT_EQ(LogInFailure(osfs, u"t"), std::make_pair(int16_t{109}, std::u16string(u"Unknown network error")));
    EXPECT_FALSE(holder.IsRangeLocked(0, 4));  // the mutex was left
  }
}

// ---------------------------------------------------------------------------
// Table locks

TEST_F(LockFileTest, TableLockRules) {
  auto a = Session(1), b = Session(2);
  struct TStep {
    int Who;
    TCvxTableLockType From, To;
    bool Granted;  // the answer of LockTable
    bool Unlock;   // UnlockTable instead
  };
  const TStep steps[] = {
      {0, tltNone, tltRead, true, false},     {1, tltNone, tltRead, true, false},
      {1, tltNone, tltWrite, false, false},   {0, tltRead, tltWrite, false, false},  // another reader
      {0, tltRead, tltUpgrade, true, false},  {1, tltRead, tltUpgrade, false, false},  // one upgrader
      {0, tltUpgrade, tltWrite, false, false},  // b still reads
      {1, tltRead, tltNone, false, true},       {0, tltUpgrade, tltWrite, true, false},
      {1, tltNone, tltRead, false, false},    {1, tltNone, tltUpgrade, false, false},
      {0, tltWrite, tltRead, false, true},    {1, tltNone, tltRead, true, false},
      {1, tltRead, tltWrite, false, false},   {0, tltRead, tltNone, false, true},
      {1, tltRead, tltWrite, true, false},  // only its own read lock
  };
  TCvxLockFile* sessions[] = {a.get(), b.get()};
  int n = 0;
  for (const TStep& s : steps) {
    SCOPED_TRACE(n++);
    TCvxLockFile& who = *sessions[s.Who];
    if (s.Unlock) {
      who.UnlockTable(s.From, s.To);
      EXPECT_EQ(who.TableLock(), s.To);
    } else {
      EXPECT_EQ(who.LockTable(s.From, s.To, true), s.Granted);
    }
  }
  TCvxTableUsage usage;
  a->GetLockInfo(usage);
  EXPECT_EQ(usage.ReadCount, 0);
  EXPECT_EQ(usage.WriteCount, 1);
  EXPECT_EQ(usage.UpgradeCount, 0);
  EXPECT_EQ(TkqMemory::ReadInt32(usage.UserInfo.data(), CVX_USAGE_USER_ENTRY_SIZE + 264), -1);
}

TEST_F(LockFileTest, ChangesCountForTheOtherSessionsOnly) {
  auto a = Session(1), b = Session(2);
  ASSERT_TRUE(a->LockTable(tltNone, tltUpgrade, true));
  a->UnlockTable(tltUpgrade, tltNone);
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  a->UnlockTable(tltWrite, tltRead);
  EXPECT_EQ(a->TableChangeCount(), 2);
  EXPECT_FALSE(a->CheckUpdate());
  EXPECT_TRUE(b->CheckUpdate());
  b->SetSessionChangeCount(b->TableChangeCount());
  EXPECT_FALSE(b->CheckUpdate());
  b->WriteIndexCount(4);
  EXPECT_FALSE(a->UnlockTableIfRequired(tltRead, tltNone));  // nobody waits
  EXPECT_EQ(a->TableIndexCount(), 4);
  EXPECT_EQ(a->TableLock(), tltRead);
}

TEST_F(LockFileTest, ReadIsRefusedWhileAWriterWaits) {
  LockRetryCount = 20000;
  auto a = Session(1), b = Session(2), c = Session(3);
  ASSERT_TRUE(a->LockTable(tltNone, tltRead, true));
  bool granted = false;
  std::thread writer([&] { granted = b->LockTable(tltNone, tltWrite, false); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (a->ReadLockWaiters() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  TCvxTableUsage usage;
  c->GetLockInfo(usage);
  EXPECT_EQ(usage.WaitCount, 1);
  EXPECT_EQ(usage.WaitWriteCount, 1);
  EXPECT_FALSE(c->LockTable(tltNone, tltRead, true));
  EXPECT_TRUE(a->UnlockTableIfRequired(tltRead, tltNone));
  writer.join();
  EXPECT_TRUE(granted);
  c->GetLockInfo(usage);
  EXPECT_EQ(usage.WaitCount, 0);
  EXPECT_EQ(usage.WaitWriteCount, 0);
  EXPECT_EQ(usage.WriteCount, 1);
}

TEST_F(LockFileTest, ExclusiveLockHoldsTheMutexForTheOnlySession) {
  auto a = Session(1);
  TkqFileSystemStream probe(u"t.cvxl", OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE, osfs);
  ASSERT_TRUE(a->LockExclusive());
  EXPECT_TRUE(probe.IsRangeLocked(0, 4));
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));  // nests inside
  EXPECT_TRUE(probe.IsRangeLocked(0, 4));
  a->UnlockExclusive();
  EXPECT_FALSE(probe.IsRangeLocked(0, 4));
  auto b = Session(2);
  EXPECT_FALSE(b->LockExclusive());
  EXPECT_FALSE(probe.IsRangeLocked(0, 4));
}

// Mutex bytes that their holder never gives back (another handle keeps
// them): every call that needs them ends with 109 instead of waiting for
// ever, and all works again once they are free.
TEST_F(LockFileTest, MutexBytesHeldForeverEndInAnError) {
  auto a = Session(1);
  const int32_t savedTimeout = LockMutexTimeout;
  LockMutexTimeout = 30;
  {
    TkqFileSystemStream holder(u"t.cvxl", OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE, osfs);
    ASSERT_TRUE(holder.LockRange(0, 4, true));
    auto code = [](const std::function<void()>& Call) {
      try {
        Call();
      } catch (const ECvxEngine& e) {
        return e.Code();
      }
      return int16_t{0};
    };
    EXPECT_EQ(code([&] { a->LockTable(tltNone, tltWrite, false); }), 109);
    EXPECT_EQ(code([&] { a->LockRecord(3); }), 109);
    EXPECT_EQ(code([&] { Session(2); }), 109);
    holder.UnlockRange(0, 4, true);
  }
  LockMutexTimeout = savedTimeout;
  EXPECT_TRUE(a->LockTable(tltNone, tltWrite, true));
  auto b = Session(2);
  EXPECT_EQ(b->SessionCount(), 2);
}

// Sessions in threads of one process exclude each other like processes,
// also while the file is deleted and created again between them.
TEST_F(LockFileTest, WriteLocksExcludeSessionsOfOneProcess) {
  LockRetryCount = 20000;
  const fs::path counter = root / "counter";
  WriteBytes(counter, TBytes(4, 0));
  std::atomic<int> refused = 0;
  auto worker = [&](int64_t Id) {
    for (int i = 0; i < 50; ++i) {
      TCvxLockFile s(osfs);
      s.SetSessionId(Id);
      s.LogIn(u"t", 6, false);
      if (!s.LockTable(tltNone, tltWrite, false)) {
        ++refused;
        continue;
      }
      BumpCounter(counter);
      s.UnlockTable(tltWrite, tltNone);
    }
  };
  std::thread t1(worker, 1), t2(worker, 2);
  t1.join();
  t2.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(ReadCounter(counter), 100);
  EXPECT_FALSE(fs::exists(NetFile()));
}

// ---------------------------------------------------------------------------
// Record locks and usage

TEST_F(LockFileTest, RecordLocks) {
  auto a = Session(1), b = Session(2);
  EXPECT_TRUE(a->LockRecord(5));
  EXPECT_FALSE(b->LockRecord(5));
  EXPECT_TRUE(b->LockRecord(6));
  a->SwitchRecordLock(6, 3);  // a deleted record 3 and moved 6 there
  EXPECT_EQ(b->GetLockedRecord(), 3);
  EXPECT_EQ(a->GetLockedRecord(), 5);
  a->UnlockRecord(5);
  EXPECT_EQ(a->GetLockedRecord(), 0);
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  EXPECT_FALSE(b->LockRecord(8));  // a writes
  EXPECT_TRUE(a->LockRecord(8));
}

TEST_F(LockFileTest, UsageEntries) {
  auto a = Session(0x1122334455667788, u"Első"), b = Session(2, u"B");
  ASSERT_TRUE(a->LockTable(tltNone, tltUpgrade, true));
  ASSERT_TRUE(b->LockTable(tltNone, tltRead, true));
  ASSERT_TRUE(b->LockRecord(9));
  TCvxTableUsage usage;
  a->GetLockInfo(usage);
  EXPECT_EQ(usage.ItemCount, 2);
  EXPECT_EQ(usage.UserCount, 2);
  EXPECT_EQ(usage.ReadCount, 1);
  EXPECT_EQ(usage.UpgradeCount, 1);
  EXPECT_EQ(usage.WriteCount, 0);
  const TBytes first = Slice(TBytes(usage.UserInfo.begin(), usage.UserInfo.end()), 0, 276);
  TBytes expected = Hex("04 45 6C 73 F5 00*250  88 77 66 55  01 00 00 00  02 00 00 00  00 00 00 00  00 00 00 00");
  EXPECT_EQ(first, expected);
  const uint8_t* second = usage.UserInfo.data() + CVX_USAGE_USER_ENTRY_SIZE;
  EXPECT_EQ(TkqMemory::ReadInt32(second, 264), 1);
  EXPECT_EQ(TkqMemory::ReadInt32(second, 272), 9);
}

// ---------------------------------------------------------------------------
// Record moves

namespace {

// What a heap data file does on a delete, as far as the other sessions see
// it: the last record moves into the freed number.
struct TMovingRecords {
  int32_t RecordCount;
  void Delete(TCvxLockFile& LockFile, int32_t RecNo) {
    LockFile.AddRecordMove(RecordCount, RecNo);
    --RecordCount;
  }
};

}  // namespace

TEST_F(LockFileTest, RecordMovesReachTheOtherSessions) {
  auto a = Session(1), b = Session(2);
  TMovingRecords table{9};
  table.Delete(*a, 4);
  table.Delete(*a, 8);  // now the last one
  EXPECT_EQ(ReadBytes(MovFile()), Hex("04 00 00 00 09 00 00 00 08 00 00 00 08 00 00 00"));
  int32_t from = 0, to = 0;
  EXPECT_FALSE(a->ReadRecordMove(from, to));  // its own moves
  auto c = Session(3);  // logs in after both
  EXPECT_FALSE(c->ReadRecordMove(from, to));
  ASSERT_TRUE(b->ReadRecordMove(from, to));
  EXPECT_EQ(from, 9);
  EXPECT_EQ(to, 4);
  ASSERT_TRUE(b->ReadRecordMove(from, to));
  EXPECT_EQ(from, 8);
  EXPECT_EQ(to, 8);
  EXPECT_FALSE(b->ReadRecordMove(from, to));
  b->AddRecordMove(5, 2);
  ASSERT_TRUE(c->ReadRecordMove(from, to));
  EXPECT_EQ(from, 5);
  EXPECT_EQ(to, 2);
  ASSERT_TRUE(a->ReadRecordMove(from, to));
  EXPECT_FALSE(b->ReadRecordMove(from, to));
}

namespace {

// Three sessions of table "t" in one folder; each step is done alike in two
// folders, once with the writer's moves held and once written one by one.
struct TMoveTwins {
  TTempFolder Folder{"cvxmoves"};
  TkqOSFileSystem Fs;
  std::unique_ptr<TCvxLockFile> Sessions[3];
  std::vector<std::vector<std::pair<int32_t, int32_t>>> Read{3};

  TMoveTwins() {
    Fs.SetBaseDirectory(Utf8ToUtf16(Folder.Path().string()));
    for (int32_t i = 0; i < 3; ++i) LogIn(i);
  }
  void LogIn(int32_t i) {
    Sessions[i] = std::make_unique<TCvxLockFile>(Fs);
    Sessions[i]->SetSessionId(i + 1);
    Sessions[i]->LogIn(u"t", 6, false);
  }
  // Every session but the writer takes a read lock and reads what is new.
  void ReadAll(int32_t Writer) {
    for (int32_t i = 0; i < 3; ++i) {
      if (i == Writer) continue;
      ASSERT_TRUE(Sessions[i]->LockTable(tltNone, tltRead, true));
      int32_t From = 0, To = 0;
      while (Sessions[i]->ReadRecordMove(From, To)) Read[i].emplace_back(From, To);
      Sessions[i]->UnlockTable(tltRead, tltNone);
    }
  }
  TBytes File() const { return ReadBytes(Folder.Path() / "t.cvxv"); }
};

}  // namespace

// Writers take turns; each makes a few moves under the write lock, held on
// one side and written at once on the other, some of them not held, the held
// ones sometimes written on the way, once more than the held moves' room,
// and ends its write lock every way there is: lowered to nothing, to a read
// or an upgrade lock, or logging out. Wherever another session may look, the
// files are byte for byte the same and every session has read the same.
TEST(LockFileHeldMovesTest, HeldMovesAreWhatEveryReaderMeetsWhereItMayLook) {
  const int32_t savedRetryCount = LockRetryCount;
  LockRetryCount = 3;
  TMoveTwins Held, Plain;
  uint32_t Seed = 24601;
  const auto Next = [&](uint32_t Below) {
    Seed = Seed * 1103515245u + 12345u;
    return (Seed >> 8) % Below;
  };
  for (int32_t Round = 0; Round < 120; ++Round) {
    const int32_t Writer = static_cast<int32_t>(Next(3));
    ASSERT_TRUE(Held.Sessions[Writer]->LockTable(tltNone, tltWrite, true));
    ASSERT_TRUE(Plain.Sessions[Writer]->LockTable(tltNone, tltWrite, true));
    // One round overfills the held moves' room of 1 MB.
    const int32_t Moves = Round == 60 ? (1 << 17) + 3 : static_cast<int32_t>(Next(6));
    for (int32_t m = 0; m < Moves; ++m) {
      const int32_t From = static_cast<int32_t>(Next(100000)) + 1, To = static_cast<int32_t>(Next(100000)) + 1;
      const bool Hold = Round == 60 || Next(5) != 0;
      Held.Sessions[Writer]->AddRecordMove(From, To, Hold);
      Plain.Sessions[Writer]->AddRecordMove(From, To);
      if (Round != 60 && Next(9) == 0) Held.Sessions[Writer]->WriteHeldRecordMoves();
    }
    const uint32_t End = Next(4);
    for (TMoveTwins* T : {&Held, &Plain}) {
      TCvxLockFile& W = *T->Sessions[Writer];
      if (End == 0) {
        W.UnlockTable(tltWrite, tltNone);
      } else if (End == 3) {
        W.LogOut();
        T->LogIn(Writer);
      } else {
        const TCvxTableLockType Lower = End == 1 ? tltRead : tltUpgrade;
        W.UnlockTable(tltWrite, Lower);
        T->ReadAll(Writer);
        W.UnlockTable(Lower, tltNone);
      }
      T->ReadAll(Writer);
    }
    ASSERT_EQ(Held.File(), Plain.File()) << "round " << Round;
    for (int32_t i = 0; i < 3; ++i) ASSERT_EQ(Held.Read[i], Plain.Read[i]) << "round " << Round << ", session " << i;
  }
  EXPECT_GT(Held.File().size(), size_t{1} << 20);
  LockRetryCount = savedRetryCount;
}

// ---------------------------------------------------------------------------
// Creating the file

TEST_F(LockFileTest, LateCreateNeverEmptiesALiveFile) {
  auto a = Session(1);
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  const TBytes before = ReadBytes(NetFile());
  // Reports the lock file missing once although it exists, as a session sees
  // it that looked just before another one created the file.
  TFaultFileSystem late(osfs.BaseDirectory());
  late.HideFromSearch(u".cvxl", 1);
  TCvxLockFile b(late);
  b.SetSessionId(2);
  b.LogIn(u"t", 6, false);
  EXPECT_EQ(late.HiddenMatches(), 1);
  EXPECT_EQ(b.SessionCount(), 2);
  const TBytes after = ReadBytes(NetFile());
  EXPECT_EQ(Slice(after, 30, 56), Slice(before, 30, 56));
  EXPECT_EQ(after[20], 1);  // a's write lock
}

TEST_F(LockFileTest, MissingFolderIsNoWriteAccess) {
  EXPECT_EQ(LogInFailure(osfs, u"missing/t"),
            std::make_pair(int16_t{115}, std::u16string(u"No write access to file \"missing/t.cvxl\"")));
}
