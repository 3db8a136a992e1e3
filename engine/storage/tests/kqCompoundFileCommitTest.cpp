// The container's own metadata after a commit cut short. One commit grows,
// cuts, creates and deletes files, grows the root into a new tile and adds
// a folder; it fails at each of its writes in turn (the process dying
// there), and once more with a power loss after that write that keeps a
// random part of what was written since the last sync. The next open shows
// every file as before the commit or every file as after it, and the check
// finds no defect; a process that had the container open sees one of them
// as well.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "CvxFileNames.h"
#include "engine/foundation/kqMemory.h"
#include "kqCompoundFile.h"
#include "kqCompoundFileJournal.h"
#include "kqCompoundFormat.h"
#include "platform/rtl/Unicode.h"
#include "testing/FaultFileSystem.h"
#include "testing/InAnotherProcess.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

using TBytes = std::vector<uint8_t>;
// Every file and folder by path (a folder with a trailing "\" and no bytes).
using TState = std::map<std::u16string, TBytes>;

TBytes Pattern(size_t Size, int Seed) {
  TBytes b(Size);
  for (size_t i = 0; i < Size; ++i) b[i] = static_cast<uint8_t>((i * Seed + Seed) % 251);
  return b;
}

std::u16string Numbered(const char16_t* Prefix, int No) {
  return Prefix + Utf8ToUtf16(std::to_string(100 + No).substr(1));
}

void Put(TkqCompoundFileIntf& C, const std::u16string& Path, const TBytes& Data, int64_t Pos = 0) {
  const int32_t h = Pos == 0 ? C.CreateFile(Path) : C.OpenFile(Path, 0);
  if (h < 0) throw EInOutError(u"cannot open " + Path);
  C.FileWrite(h, Pos, Data.data(), static_cast<int32_t>(Data.size()));
  C.CloseFile(h);
}

// The state before the commit.
TState Before() {
  TState s;
  s[u"\\a"] = Pattern(20000, 3);
  s[u"\\b"] = Pattern(9000, 5);
  s[u"\\gone"] = Pattern(5000, 7);
  s[u"\\old\\"] = {};
  s[u"\\old\\x"] = Pattern(100, 11);
  for (int i = 0; i < 72; ++i) s[u"\\" + Numbered(u"f", i)] = Pattern(10, i + 1);
  return s;
}

TState After() {
  TState s = Before();
  s[u"\\a"].clear();
  TBytes& b = s[u"\\b"];
  const TBytes more = Pattern(20000, 13);
  b.insert(b.end(), more.begin(), more.end());
  s[u"\\n"] = Pattern(30000, 17);
  s.erase(u"\\gone");
  s[u"\\sub\\"] = {};
  s[u"\\sub\\y"] = Pattern(12000, 19);
  for (int i = 0; i < 6; ++i) s[u"\\" + Numbered(u"e", i)] = Pattern(40, i + 23);
  return s;
}

void WriteBefore(TkqCompoundFileIntf& C) {
  for (const auto& [path, data] : Before())
    if (path.back() == u'\\')
      C.CreateDir(path.substr(0, path.size() - 1));
    else
      Put(C, path, data);
}

// Before() into After() in one write bracket, ended by a sync; the
// tiles that a is cut from are free for n and sub\y to take.
void Commit(TkqCompoundFileIntf& C) {
  if (C.BeginWrite() != 0) throw EInOutError(u"busy");
  const TState after = After();
  int32_t h = C.OpenFile(u"\\a", 0);
  C.SetFileSize(h, 0);
  C.CloseFile(h);
  C.DeleteFile(u"\\gone");
  Put(C, u"\\n", after.at(u"\\n"));
  Put(C, u"\\b", Pattern(20000, 13), 9000);
  C.CreateDir(u"\\sub");
  Put(C, u"\\sub\\y", after.at(u"\\sub\\y"));
  for (int i = 0; i < 6; ++i) Put(C, u"\\" + Numbered(u"e", i), after.at(u"\\" + Numbered(u"e", i)));
  h = C.OpenFile(u"\\b", 0);
  const bool synced = C.FileSync(h);
  C.CloseFile(h);
  C.EndWrite();
  if (!synced) throw EInOutError(u"sync failed");
}

// After() and then, in a second write period ended by a sync, n deleted,
// b renamed to c and z made.
TState AfterAgain() {
  TState s = After();
  s.erase(u"\\n");
  s[u"\\c"] = s.extract(u"\\b").mapped();
  s[u"\\z"] = Pattern(3 * CF_TILE_SIZE, 29);
  return s;
}

void CommitAgain(TkqCompoundFileIntf& C) {
  if (C.BeginWrite() != 0) throw EInOutError(u"busy");
  C.DeleteFile(u"\\n");
  C.RenameFile(u"\\b", u"\\c");
  Put(C, u"\\z", AfterAgain().at(u"\\z"));
  const int32_t h = C.OpenFile(u"\\z", 0);
  const bool synced = C.FileSync(h);
  C.CloseFile(h);
  C.EndWrite();
  if (!synced) throw EInOutError(u"sync failed");
}

void ReadFolder(TkqCompoundFileIntf& C, const std::u16string& Dir, TState& State) {
  TkqFindFileRec rec;
  for (bool more = C.FindFirstFile(Dir + u"*", 0, rec); more; more = C.FindNextFile(rec)) {
    const std::u16string path = Dir + rec.Name;
    if (rec.Attr & OS_FA_DIRECTORY) {
      State[path + u"\\"] = {};
      ReadFolder(C, path + u"\\", State);
      continue;
    }
    const int32_t h = C.OpenFile(path, 0);
    TBytes data(static_cast<size_t>(std::max<int64_t>(0, C.GetFileSize(h))));
    C.FileRead(h, 0, data.data(), static_cast<int32_t>(data.size()));
    C.CloseFile(h);
    State[path] = data;
  }
}

// Every file of the container Name into State, then the container's check;
// empty when it opens, reads and checks whole, else what failed.
std::string ReadWhole(const std::u16string& Name, TState& State) {
  try {
    TkqCompoundFileIntf c;
    c.SetFileName(Name);
    c.Open();
    ReadFolder(c, u"\\", State);
    c.Close();
    TkqCompoundFileIntf check;
    check.SetFileName(Name);
    if (int32_t defects = check.PerformCheck(nullptr); defects != 0) return std::to_string(defects) + " defects";
  } catch (const std::exception& e) {
    return std::string("cannot read: ") + e.what();
  }
  return "";
}

class kqCompoundFileCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = FTemp.Path() / "db.cvxd";
    name = Utf8ToUtf16(disk.string());
    journal = Utf8ToUtf16(disk.string()) + u"-journal";
    TkqCompoundFileIntf c;
    c.SetFileName(name);
    c.NewFile();
    c.Open();
    WriteBefore(c);
    c.Close();
    image = Bytes(disk);
    journalImage = Bytes(fs::path(Utf16ToUtf8(CvxContainerJournalName(name))));
  }

  static TBytes Bytes(const fs::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void SetBytes(const fs::path& Path, const TBytes& Data) {
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
  }
  void Restore() {
    SetBytes(disk, image);
    SetBytes(fs::path(Utf16ToUtf8(CvxContainerJournalName(name))), journalImage);
    files.Sync();
  }
  // The commit through the fault file system; false when it failed.
  bool RunCommit(void (*Work)(TkqCompoundFileIntf&) = Commit) {
    TkqCompoundFileIntf c;
    c.SetFileName(name);
    c.SetSharedAccess(false);
    c.SetContainerFiles(&files);
    try {
      c.Open();
      Work(c);
      c.Close();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // What another process that had the container open before sees now.
  static std::string Seen(TkqCompoundFileIntf& Reader) {
    TState state;
    try {
      ReadFolder(Reader, u"\\", state);
    } catch (const std::exception& e) {
      return std::string("cannot read: ") + e.what();
    }
    return state == Before() || state == After() ? "" : "the reader sees neither state";
  }
  // Empty when the container opens and holds Before() or After() whole.
  std::string Check() {
    TState state;
    if (std::string Fault = ReadWhole(name, state); !Fault.empty()) return Fault;
    if (state == Before()) return "";
    if (state == After()) return "";
    return "neither the old nor the new state (" + std::to_string(state.size()) + " names)";
  }

  TTempFolder FTemp{"kqcfcommit"};
  fs::path disk;
  std::u16string name, journal;
  TBytes image, journalImage;
  TFaultFileSystem files;
};

// One case per shard of the writes (every kCutShards-th), so that they run
// side by side. A shard draws the power losses of the writes it skips too,
// so every write meets the losses it always met.
constexpr int kCutShards = 3;
class kqCompoundFileCommitCutTest : public kqCompoundFileCommitTest, public ::testing::WithParamInterface<int> {};

// The process dies (as SIGKILL ends it) before the Nth call that changes a
// file or a name (counted from the first call on); or, without Kill, the
// Nth call that writes, syncs, deletes or renames a file fails, as a full
// disk or a denied name fails it.
class TCallFaultFiles : public TFaultFileSystem {
 public:
  TCallFaultFiles(int64_t Nth, bool Kill) : FNth(Nth), FKill(Kill) {}
  int32_t CreateFile(const std::u16string& FilePath) override {
    if (FKill) Fails();
    return TFaultFileSystem::CreateFile(FilePath);
  }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    return Fails() ? -1 : TFaultFileSystem::FileWrite(Handle, Pos, Data, Count);
  }
  void SetFileSize(int32_t Handle, int64_t Size) override {
    if (FKill) Fails();
    TFaultFileSystem::SetFileSize(Handle, Size);
  }
  bool FileSync(int32_t Handle) override { return !Fails() && TFaultFileSystem::FileSync(Handle); }
  bool DeleteFile(const std::u16string& FileName) override {
    return !Fails() && TFaultFileSystem::DeleteFile(FileName);
  }
  bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) override {
    return !Fails() && TFaultFileSystem::RenameFile(OldName, NewName);
  }

  // Whether the Nth call came.
  bool Reached() const { return FCalls >= FNth; }

 private:
  bool Fails() {
    if (++FCalls != FNth) return false;
    if (FKill) ::kill(::getpid(), SIGKILL);
    SetLastError(112);
    return true;
  }
  int64_t FNth, FCalls = 0;
  bool FKill;
};

}  // namespace

// A compaction killed at each of its calls, or failing at each of its
// writes, syncs, deletions and renames in turn, leaves the old or the new container whole
// under its name (or, killed between the two renames, the old one whole as
// the backup, which the next opening of the name puts back), whatever
// journal the old container left: here an unspent
// record, as a kill after a commit and before its record is marked leaves
// it, after 0 to 3 further write periods, so that its counters meet the new
// file's. The two files' tiles interleave, so the old layout's metadata does
// not fit the new file.
TEST_F(kqCompoundFileCommitTest, ACompressKilledOrFailingAtAnyCallLeavesTheOldOrTheNewContainer) {
  const fs::path mixDisk = FTemp.Path() / "mix.cvxd", backupDisk = FTemp.Path() / "mix.bak.cvxd";
  const std::u16string mix = Utf8ToUtf16(mixDisk.string());
  const fs::path mixJournal(Utf16ToUtf8(CvxContainerJournalName(mix)));
  TState model;
  model[u"\\a"] = Pattern(5 * CF_TILE_SIZE, 3);
  model[u"\\b"] = Pattern(5 * CF_TILE_SIZE, 5);
  model[u"\\c"] = Pattern(100, 7);
  auto seen = [&](const std::u16string& Name) -> std::string {
    TState state;
    if (std::string Fault = ReadWhole(Name, state); !Fault.empty()) return Fault;
    return state == model ? "" : "other bytes";
  };
  int matches = 0, runs = 0;
  for (int round = 0; round < 8; ++round) {
    const bool kill = round < 4;
    const int periods = round % 4;
    model.erase(u"\\d");
    model[u"\\c"] = Pattern(100, 7);
    TBytes image, journalImage;
    int32_t oldCounter = 0, newCounter = 0;
    {
      std::error_code ec;
      fs::remove(mixDisk, ec);
      fs::remove(backupDisk, ec);
      TkqCompoundFileIntf c;
      c.SetFileName(mix);
      c.NewFile();
      c.Open();
      ASSERT_EQ(c.BeginWrite(), 0);
      const int32_t a = c.CreateFile(u"\\a"), b = c.CreateFile(u"\\b");
      for (int32_t i = 0; i < 5; ++i) {
        c.FileWrite(a, int64_t{i} * CF_TILE_SIZE, model[u"\\a"].data() + i * CF_TILE_SIZE, CF_TILE_SIZE);
        c.FileWrite(b, int64_t{i} * CF_TILE_SIZE, model[u"\\b"].data() + i * CF_TILE_SIZE, CF_TILE_SIZE);
      }
      c.CloseFile(a);
      c.CloseFile(b);
      Put(c, u"\\c", model[u"\\c"]);
      c.EndWrite();
      c.Close();
      for (int i = 0; i < periods; ++i) {
        c.Open();
        ASSERT_TRUE(i % 2 == 0 ? c.RenameFile(u"\\c", u"\\d") : c.RenameFile(u"\\d", u"\\c"));
        c.Close();
      }
      if (periods % 2 == 1) model[u"\\d"] = model.extract(u"\\c").mapped();
      journalImage = Bytes(mixJournal);
      ASSERT_GE(journalImage.size(), size_t{CF_JOURNAL_HEADER_SIZE});
      TkqMemory::WriteInt32(journalImage.data(), 0, 0x4A585643);  // unspent again
      TkqJournalRecord record;
      ASSERT_TRUE(DecodeJournalRecord(journalImage.data(), static_cast<int64_t>(journalImage.size()), record));
      oldCounter = record.OldCounter;
      newCounter = record.NewCounter;
      SetBytes(mixJournal, journalImage);
      image = Bytes(mixDisk);
    }
    for (int64_t nth = 1;; ++nth) {
      SCOPED_TRACE(std::to_string(periods) + " more write periods, " + (kill ? "killed" : "failing") + " at call " +
                   std::to_string(nth));
      SetBytes(mixDisk, image);
      SetBytes(mixJournal, journalImage);
      std::error_code ec;
      fs::remove(backupDisk, ec);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        TCallFaultFiles faults(nth, kill);
        TkqCompoundFileIntf c;
        try {
          c.SetFileName(mix);
          c.SetSharedAccess(false);
          c.SetContainerFiles(&faults);
          c.Open();
        } catch (const std::exception&) {
          ::_exit(3);
        }
        try {
          c.Compress();
        } catch (const std::exception&) {
          // What a failed compress leaves open is checked below.
          ::_exit(c.IsOpen() ? 2 : 4);
        }
        c.Close();
        ::_exit(faults.Reached() ? 5 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // Failing at the open, the compress is not reached.
      if (exit == 3) continue;
      ASSERT_TRUE(killed || exit == 0 || (!kill && (exit == 2 || exit == 5))) << status;
      ++runs;
      const bool done = !killed && exit == 0;
      if (done) {
        // The full compaction: the new file's counter against the record's.
        const int32_t counter = TkqMemory::ReadInt32(Bytes(mixDisk).data(), CF_HDR_CHANGE_COUNTER);
        if (counter == oldCounter || counter == newCounter) ++matches;
      }
      if (fs::exists(mixDisk)) {
        EXPECT_EQ(seen(mix), "");
      } else {
        EXPECT_TRUE(killed) << "a failed compress leaves no container under its name";
        EXPECT_EQ(seen(Utf8ToUtf16(backupDisk.string())), "");
        EXPECT_EQ(seen(mix), "") << "the name does not open after a kill between the renames";
      }
      if (done) break;
    }
  }
  // The new file's counter met the old record's in one of the cases.
  EXPECT_GT(matches, 0);
  std::printf("compress killed or failing at each call: %d runs, %d with the counters met\n", runs, matches);
}

// The mark that spends a record is not synced, so a power loss may make the
// record unspent again. A later commit fails at each of its writes in turn
// (the process dying there), then the power fails, keeping a random part of
// what was written since the last sync, or taking back the journal's writes
// alone while the container keeps all of its own: the next opening shows
// the first or the second commit's state whole, never the first record
// replayed over the second commit.
TEST_F(kqCompoundFileCommitTest, ARecordUnspentAgainByAPowerLossIsNotReplayedOverALaterCommit) {
  files.SetSyncOnClose(false);
  auto firstCommit = [&] {
    Restore();
    files.ResetCounts();
    return RunCommit();
  };
  ASSERT_TRUE(firstCommit());
  files.ResetCounts();
  ASSERT_TRUE(RunCommit(CommitAgain));
  const int64_t writes = files.Writes();
  ASSERT_GT(writes, 5);
  std::mt19937 rng(36);
  int unspent = 0, firsts = 0, seconds = 0;
  for (int64_t nth = 1; nth <= writes + 1; ++nth) {
    for (const bool journalBehind : {false, true}) {
      SCOPED_TRACE("failing at write " + std::to_string(nth) + (journalBehind ? ", the journal behind" : ""));
      ASSERT_TRUE(firstCommit());
      files.ResetCounts();
      files.FailWrite(nth, 112, true);
      RunCommit(CommitAgain);
      files.ClearFaults();
      if (journalBehind)
        files.PowerLoss(0, u"-journal");
      else
        files.PowerLoss(static_cast<int64_t>(rng() % static_cast<uint32_t>(files.UnsyncedChanges() + 1)));
      const TBytes record = Bytes(fs::path(Utf16ToUtf8(journal)));
      unspent += record.size() >= 4 && TkqMemory::ReadInt32(record.data(), 0) == 0x4A585643;
      TState state;
      ASSERT_EQ(ReadWhole(name, state), "");
      EXPECT_TRUE(state == After() || state == AfterAgain()) << state.size() << " names";
      firsts += state == After();
      seconds += state == AfterAgain();
    }
  }
  EXPECT_GT(unspent, 0);
  EXPECT_GT(firsts, 0);
  EXPECT_GT(seconds, 0);
  std::printf("later commit cut short with a power loss: %lld writes, %d records unspent, %d first and %d second "
              "states\n", static_cast<long long>(writes), unspent, firsts, seconds);
}

// A commit killed at each of its calls in turn, in another process. Then a
// read-only opening reads every file and sees the state that the next
// writing opening finds (the old or the new one, as the journal gives it); a
// read-only reader that had the container open before sees that one or the
// old state; neither writes the container or its journal.
TEST_F(kqCompoundFileCommitTest, AReadOnlyOpeningAfterACommitKilledAtAnyCallSeesTheStateOfTheJournal) {
  const fs::path journalFile(Utf16ToUtf8(journal));
  auto openReadOnly = [&](TkqCompoundFileIntf& C) {
    C.SetFileName(name);
    C.SetSharedAccess(false);
    C.SetReadOnly(true);
    C.Open();
  };
  int olds = 0, news = 0, replays = 0;
  for (int64_t nth = 1;; ++nth) {
    SCOPED_TRACE("killed at call " + std::to_string(nth));
    Restore();
    TkqCompoundFileIntf early;
    openReadOnly(early);
    TState state;
    ReadFolder(early, u"\\", state);
    ASSERT_TRUE(state == Before());
    const std::string child = InAnotherProcess([&] {
      TCallFaultFiles faults(nth, true);
      TkqCompoundFileIntf c;
      c.SetFileName(name);
      c.SetSharedAccess(false);
      c.SetContainerFiles(&faults);
      try {
        c.Open();
        Commit(c);
        c.Close();
      } catch (const std::exception& e) {
        return std::string("the commit failed: ") + e.what();
      }
      return std::string();
    });
    const bool done = child.empty();
    ASSERT_TRUE(done || child.rfind("the other process failed: ", 0) == 0) << child;
    const TBytes diskBytes = Bytes(disk), journalBytes = Bytes(journalFile);
    TState late, earlyAgain;
    try {
      TkqCompoundFileIntf c;
      openReadOnly(c);
      ReadFolder(c, u"\\", late);
      c.Close();
      ReadFolder(early, u"\\", earlyAgain);
      early.Close();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a read-only opening cannot read: " << e.what();
    }
    EXPECT_TRUE(Bytes(disk) == diskBytes) << "a read-only opening wrote the container";
    EXPECT_TRUE(Bytes(journalFile) == journalBytes) << "a read-only opening wrote the journal";
    TState written;
    ASSERT_EQ(ReadWhole(name, written), "");
    ASSERT_TRUE(written == Before() || written == After()) << written.size() << " names";
    EXPECT_TRUE(late == written) << "a read-only opening sees " << late.size() << " names";
    // A reader whose change counter the commit did not reach yet keeps the old state.
    EXPECT_TRUE(earlyAgain == written || earlyAgain == Before())
        << "an open read-only reader sees " << earlyAgain.size() << " names";
    (written == After() ? news : olds) += 1;
    // The writing opening replayed a record that the read-only ones read.
    replays += Bytes(disk) != diskBytes;
    if (done) break;
  }
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  EXPECT_GT(replays, 0);
  std::printf("commit killed at each call, read-only: %d old and %d new states, %d replayed by a writer\n", olds, news,
              replays);
}

TEST_P(kqCompoundFileCommitCutTest, ACommitCutShortAtAnyWriteLeavesTheOldOrTheNewState) {
  files.ResetCounts();
  ASSERT_TRUE(RunCommit());
  const int64_t writes = files.Writes();
  ASSERT_EQ(Check(), "");
  ASSERT_GT(writes, 10);
  std::mt19937 rng(35);
  // The long form (CVX_CRASH_RUNS set) loses the power that often at each write.
  const char* env = std::getenv("CVX_CRASH_RUNS");
  const int powerLosses = env ? std::max(1, std::atoi(env)) : 1;
  int olds = 0, news = 0;
  for (int64_t nth = 1; nth <= writes; ++nth) {
    if ((nth - 1) % kCutShards != GetParam()) {
      rng.discard(static_cast<unsigned long long>(powerLosses));
      continue;
    }
    for (int run = 0; run <= powerLosses; ++run) {
      const bool powerLoss = run > 0;
      SCOPED_TRACE("failing at write " + std::to_string(nth) + (powerLoss ? " with a power loss" : ""));
      Restore();
      // Another process with the container open, its caches filled.
      TkqCompoundFileIntf reader;
      reader.SetFileName(name);
      reader.SetSharedAccess(false);
      reader.Open();
      EXPECT_EQ(Seen(reader), "");
      files.ResetCounts();
      files.FailWrite(nth, 112, true);
      RunCommit();
      files.ClearFaults();
      if (!powerLoss) {
        EXPECT_EQ(Seen(reader), "");
      }
      reader.Close();
      if (powerLoss) files.PowerLoss(static_cast<int64_t>(rng() % static_cast<uint32_t>(files.UnsyncedChanges() + 1)));
      EXPECT_EQ(Check(), "");
      TkqCompoundFileIntf c;
      c.SetFileName(name);
      c.Open();
      (c.FileExists(u"\\n") ? news : olds) += 1;
      c.Close();
    }
  }
  // Both outcomes occur: the commit point lies inside the writes.
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  std::printf("container commit cut short: %lld writes, %d runs, %d old and %d new states, no other\n",
              static_cast<long long>(writes), olds + news, olds, news);
}

INSTANTIATE_TEST_SUITE_P(Shards, kqCompoundFileCommitCutTest, ::testing::Range(0, kCutShards));
