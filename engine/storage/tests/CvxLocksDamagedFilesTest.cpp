// Damaged lock, record-move and redo-log files: mutated copies of valid
// files are logged into, locked through, read and written. Every step ends
// in a result or an engine error, never in a crash, a hang or a sanitizer
// report.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "CvxLocks.h"
#include "kqFileSystem.h"
#include "testing/MutatedBytes.h"
#include "testing/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

constexpr int kCases = 2000;
constexpr int32_t kRecordSize = 16;

class CvxLocksDamagedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileSystem.SetBaseDirectory(Folder.Dir());
    SavedCount = LockRetryCount;
    SavedDelay = LockRetryDelay;
    LockRetryCount = 1;
    LockRetryDelay = 1;
  }
  void TearDown() override {
    LockRetryCount = SavedCount;
    LockRetryDelay = SavedDelay;
  }

  std::unique_ptr<TCvxLockFile> Session(int64_t Id) {
    auto Session = std::make_unique<TCvxLockFile>(FileSystem);
    Session->SetSessionId(Id);
    Session->SetSessionName(u"S" + std::u16string(1, static_cast<char16_t>(u'0' + Id)));
    return Session;
  }

  // A session's whole use of a table's lock and move files.
  void UseLockFiles() {
    auto S = Session(9);
    try {
      S->LogIn(u"t", 6, false);
      if (S->LockTable(tltNone, tltRead, true)) {
        S->CheckUpdate();
        S->GetLockInfo(*Usage);
        if (S->LockRecord(5)) S->UnlockRecord(5);
        int32_t From = 0, To = 0;
        for (int Moves = 0; Moves < 1000 && S->ReadRecordMove(From, To); ++Moves) {
        }
        if (S->LockTable(tltRead, tltWrite, true)) {
          S->AddRecordMove(8, 2);
          S->UnlockTable(tltWrite, tltNone);
        } else {
          S->UnlockTable(tltRead, tltNone);
        }
      }
      S->LogOut();
    } catch (const std::exception&) {
    }
  }

  TTempFolder Folder{"cvxdamagedlocks"};
  TkqOSFileSystem FileSystem;
  std::unique_ptr<TCvxTableUsage> Usage = std::make_unique<TCvxTableUsage>();
  int32_t SavedCount = 0;
  int32_t SavedDelay = 0;
};

// The lock file and the move file of a table that two sessions use, one of
// them holding a read lock and an edit lock, after some record moves.
TEST_F(CvxLocksDamagedFilesTest, MutatedLockAndMoveFilesGiveErrorsOnly) {
  TBytes Lock, Move;
  {
    auto A = Session(1);
    auto B = Session(2);
    A->LogIn(u"t", 6, false);
    B->LogIn(u"t", 6, false);
    ASSERT_TRUE(A->LockTable(tltNone, tltWrite, true));
    A->AddRecordMove(4, 1);
    A->AddRecordMove(7, 3);
    A->UnlockTable(tltWrite, tltNone);
    ASSERT_TRUE(B->LockTable(tltNone, tltRead, true));
    ASSERT_TRUE(B->LockRecord(3));
    Lock = ReadFileBytes(Folder / "t.cvxl");
    Move = ReadFileBytes(Folder / "t.cvxv");
  }
  ASSERT_FALSE(Lock.empty());
  ASSERT_FALSE(Move.empty());
  std::mt19937 Rng(41);
  for (int Case = 0; Case < kCases; ++Case) {
    const bool LockCase = Case % 2 == 0;
    WriteFileBytes(Folder / "t.cvxl", LockCase ? MutateBytes(Lock, Rng, 56) : Lock);
    WriteFileBytes(Folder / "t.cvxv", LockCase ? Move : MutateBytes(Move, Rng, 8));
    UseLockFiles();
  }
}

// A log of an insert, an update with memo values and a delete, read back
// after damage as a rollback would.
TEST_F(CvxLocksDamagedFilesTest, MutatedRedoLogGivesErrorsOnly) {
  {
    TCvxRedoLog Log(FileSystem, u"t", 6, false, kRecordSize);
    ASSERT_EQ(Log.NewFile(), 0);
    const std::vector<uint8_t> Record(kRecordSize, 'r');
    ASSERT_EQ(Log.LogInsert(3), 0);
    ASSERT_EQ(Log.LogUpdate(3, Record.data(), {{1, "memo text", u""}, {2, "", u"wide memo"}}), 0);
    ASSERT_EQ(Log.LogDelete(2, Record.data(), {{1, std::string(300, 'x'), u""}}), 0);
    ASSERT_EQ(Log.LogInsert(9), 0);
    Log.Close();
  }
  const TBytes Valid = ReadFileBytes(Folder / "t.cvxr");
  ASSERT_FALSE(Valid.empty());
  std::mt19937 Rng(43);
  for (int Case = 0; Case < kCases; ++Case) {
    WriteFileBytes(Folder / "t.cvxr", MutateBytes(Valid, Rng, 64));
    TCvxRedoLog Log(FileSystem, u"t", 6, false, kRecordSize);
    try {
      if (Log.Open() == 0) {
        for (int Actions = 0; Actions < 1000 && Log.ReadPriorAction(); ++Actions) {
          ASSERT_EQ(Log.LastActionRecBuffer().size() == 0 || Log.LastActionRecBuffer().size() == kRecordSize, true);
        }
      }
    } catch (const std::exception&) {
    }
    Log.Close();
  }
}

}  // namespace
