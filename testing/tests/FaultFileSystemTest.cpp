// The fault-injecting file system: counted read and write faults, the
// counted reads of the files of a name, short writes, failing create, lock
// and delete, hidden names, and the power loss that takes files back to
// their last sync point.
#include "testing/FaultFileSystem.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/os/RtlException.h"
#include "testing/TempFolder.h"

namespace {

class FaultFileSystemTest : public ::testing::Test {
 protected:
  std::string Content(const std::string& Name) const {
    std::ifstream In(Folder / Name, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), {}};
  }
  int32_t Create(const std::u16string& Name, const std::string& Text) {
    const int32_t H = Fs.CreateFile(Name);
    EXPECT_GE(H, 0);
    EXPECT_EQ(Fs.FileWrite(H, 0, Text.data(), static_cast<int32_t>(Text.size())), static_cast<int32_t>(Text.size()));
    return H;
  }

  TTempFolder Folder{"cvxfaultfs"};
  TFaultFileSystem Fs{Folder.Dir()};
};

TEST_F(FaultFileSystemTest, NthReadAndWriteFailFromReset) {
  const int32_t H = Create(u"a.dat", "abcd");
  Fs.ResetCounts();
  Fs.FailWrite(2, 112);
  EXPECT_EQ(Fs.FileWrite(H, 0, "x", 1), 1);
  EXPECT_EQ(Fs.FileWrite(H, 1, "y", 1), -1);
  EXPECT_EQ(Fs.LastError(), 112);
  EXPECT_EQ(Fs.FileWrite(H, 2, "z", 1), 1);  // only the second
  Fs.FailRead(1, 23, true);
  char Buf[4];
  EXPECT_EQ(Fs.FileRead(H, 0, Buf, 4), -1);
  EXPECT_EQ(Fs.FileRead(H, 0, Buf, 4), -1);  // onward
  EXPECT_EQ(Fs.LastError(), 23);
  EXPECT_EQ(Fs.Reads(), 2);
  EXPECT_EQ(Fs.Writes(), 3);
  Fs.ClearFaults();
  EXPECT_EQ(Fs.FileRead(H, 0, Buf, 4), 4);
  EXPECT_EQ(std::string(Buf, 4), "xbzd");
  Fs.CloseFile(H);
}

// The reads of the files of a name are counted apart from the call on, the
// Nth of them fails whatever reads of other files come between, and a
// handle counts by the name it was last opened with.
TEST_F(FaultFileSystemTest, NthReadOfTheFilesOfANameFails) {
  const int32_t Data = Create(u"k.cvxt", "abcd");
  const int32_t Index = Create(u"kid.cvxi", "efgh");
  Fs.CloseFile(Create(u"other.dat", "ijkl"));
  char Buf[4];
  Fs.ResetCounts();
  Fs.FailReadOf(u"K.CVXT", 2, 21);
  EXPECT_EQ(Fs.FileRead(Index, 0, Buf, 4), 4);
  EXPECT_EQ(Fs.FileRead(Data, 0, Buf, 4), 4);
  EXPECT_EQ(Fs.FileRead(Index, 0, Buf, 4), 4);
  EXPECT_EQ(Fs.FileRead(Data, 0, Buf, 4), -1);
  EXPECT_EQ(Fs.LastError(), 21);
  EXPECT_EQ(Fs.FileRead(Data, 0, Buf, 4), 4);  // only the second
  EXPECT_EQ(Fs.ReadsOf(), 3);
  EXPECT_EQ(Fs.Reads(), 4);  // not the one that failed

  // Opened again, and a handle given again to another file.
  Fs.CloseFile(Data);
  const int32_t Reused = Fs.OpenFile(u"other.dat", OS_OPEN_READ | OS_SHARE_DENY_NONE);
  ASSERT_EQ(Reused, Data);
  const int32_t Again = Fs.OpenFile(u"k.cvxt", OS_OPEN_READ | OS_SHARE_DENY_NONE);
  Fs.FailReadOf(u"k.cvxt", 1);
  EXPECT_EQ(Fs.FileRead(Reused, 0, Buf, 4), 4);
  EXPECT_EQ(Fs.ReadsOf(), 0);
  EXPECT_EQ(Fs.FileRead(Again, 0, Buf, 4), -1);
  EXPECT_EQ(Fs.LastError(), 23);

  // By a test of the name; none fails for 0, and none for an empty suffix.
  Fs.FailReadOf([](const std::u16string& Name) { return Name.starts_with(u"k"); }, 0);
  for (const int32_t H : {Index, Again, Reused}) EXPECT_EQ(Fs.FileRead(H, 0, Buf, 4), 4);
  EXPECT_EQ(Fs.ReadsOf(), 2);
  Fs.FailReadOf(u"", 1);
  EXPECT_EQ(Fs.FileRead(Again, 0, Buf, 4), 4);
  EXPECT_EQ(Fs.ReadsOf(), 0);

  // ClearFaults ends it; the count stays.
  Fs.FailReadOf(u".cvxi", 2);
  EXPECT_EQ(Fs.FileRead(Index, 0, Buf, 4), 4);
  Fs.ClearFaults();
  EXPECT_EQ(Fs.FileRead(Index, 0, Buf, 4), 4);
  EXPECT_EQ(Fs.ReadsOf(), 1);
  for (const int32_t H : {Index, Again, Reused}) Fs.CloseFile(H);
}

TEST_F(FaultFileSystemTest, ShortWriteStoresOnlyItsHead) {
  const int32_t H = Fs.CreateFile(u"a.dat");
  Fs.ResetCounts();
  Fs.ShortWrite(1, 3);
  EXPECT_EQ(Fs.FileWrite(H, 0, "abcdef", 6), 3);
  Fs.CloseFile(H);
  EXPECT_EQ(Content("a.dat"), "abc");
}

TEST_F(FaultFileSystemTest, CreateLockDeleteAndSearchFaults) {
  Fs.FailCreate(5, u".CVXL", 1);
  EXPECT_EQ(Fs.CreateFile(u"t.cvxl"), -1);
  EXPECT_EQ(Fs.LastError(), 5);
  const int32_t H = Fs.CreateFile(u"t.cvxl");  // once only
  ASSERT_GE(H, 0);
  Fs.FailLock(33, 1);
  EXPECT_EQ(Fs.LockFile(H, 0, 1, true), 33);
  EXPECT_EQ(Fs.LockFile(H, 0, 1, true), 1);
  Fs.UnlockFile(H, 0, 1, true);
  Fs.CloseFile(H);

  Fs.HideFromSearch(u".cvxl", 1);
  TkqFindFileRec Rec;
  EXPECT_FALSE(Fs.FindFirstFile(u"t.cvxl", 0, Rec));
  Fs.FindFileClose(Rec);
  EXPECT_TRUE(Fs.FindFirstFile(u"t.cvxl", 0, Rec));
  Fs.FindFileClose(Rec);

  Fs.FailDelete(32, u"", 1);
  EXPECT_FALSE(Fs.DeleteFile(u"t.cvxl"));
  EXPECT_EQ(Fs.LastError(), 32);
  EXPECT_TRUE(Fs.DeleteFile(u"t.cvxl"));
}

// A crash at every write of a run, then a power loss: each file comes back
// exactly as it was synced, or with a prefix of the later writes kept.
TEST_F(FaultFileSystemTest, PowerLossAtEveryWriteRestoresTheSyncedImage) {
  Fs.CloseFile(Create(u"old.dat", "0123456789"));  // close syncs
  const std::string Writes[] = {"AB", "CD", "EF"};
  for (int Crash = 1; Crash <= 4; ++Crash) {
    const int Changes = std::min(Crash - 1, 3) + (Crash > 3 ? 1 : 0);  // three writes, then a cut
    for (int Keep = 0; Keep <= Changes; ++Keep) {
      SCOPED_TRACE("crash at " + std::to_string(Crash) + ", keep " + std::to_string(Keep));
      Fs.ResetCounts();
      Fs.FailWrite(Crash, 21, true);
      const int32_t Old = Fs.OpenFile(u"old.dat", OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
      const int32_t New = Fs.CreateFile(u"new.dat");
      for (int I = 0; I < 3; ++I) Fs.FileWrite(I == 1 ? New : Old, 2 * I, Writes[I].data(), 2);
      if (Crash > 3) {
        Fs.SetFileSize(Old, 3);
      } else {
        EXPECT_THROW(Fs.SetFileSize(Old, 3), EInOutError);
      }
      EXPECT_EQ(Fs.UnsyncedChanges(), Changes);
      EXPECT_EQ(Fs.PowerLoss(Keep), Changes - Keep);
      std::string Expected = "0123456789";
      if (Keep >= 1) Expected.replace(0, 2, "AB");
      if (Keep >= 3) Expected.replace(4, 2, "EF");
      if (Keep >= 4) Expected.resize(3);
      EXPECT_EQ(Content("old.dat"), Expected);
      EXPECT_EQ(std::filesystem::exists(Folder / "new.dat"), Keep >= 2);
      Fs.ClearFaults();
      Fs.CloseFile(Old);
      Fs.CloseFile(New);
      std::filesystem::remove(Folder / "new.dat");
      Fs.CloseFile(Create(u"old.dat", "0123456789"));
    }
  }
}

// The process ends at that write, so the deletion after it never happens.
TEST_F(FaultFileSystemTest, PowerLossAtWriteEndsTheProcessWithTheFilesAsSynced) {
  Fs.CloseFile(Create(u"old.dat", "012345"));
  const pid_t Child = ::fork();
  if (Child == 0) {
    const int32_t H = Fs.OpenFile(u"old.dat", OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
    Fs.ResetCounts();
    Fs.PowerLossAtWrite(3, 1);
    Fs.FileWrite(H, 0, "AB", 2);
    Fs.FileWrite(H, 2, "CD", 2);
    Fs.FileWrite(H, 4, "EF", 2);
    Fs.DeleteFile(u"old.dat");
    ::_exit(0);
  }
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 9);
  EXPECT_EQ(Content("old.dat"), "AB2345");
}

// A file behind the others loses every change since its sync point, its
// cut included, while the others keep all of theirs, whatever the order.
TEST_F(FaultFileSystemTest, PowerLossWithAFileBehindDropsOnlyItsChanges) {
  const int32_t A = Create(u"one.dat", "0123456789");
  const int32_t B = Create(u"two.log", "abcdefghij");
  Fs.Sync();
  Fs.FileWrite(B, 0, "XY", 2);
  Fs.FileWrite(A, 2, "CD", 2);
  Fs.SetFileSize(B, 4);
  Fs.FileWrite(A, 8, "IJ", 2);
  EXPECT_EQ(Fs.PowerLoss(0, u".LOG"), 2);
  EXPECT_EQ(Content("one.dat"), "01CD4567IJ");
  EXPECT_EQ(Content("two.log"), "abcdefghij");
  Fs.FileWrite(A, 0, "Z", 1);
  Fs.FileWrite(B, 0, "Z", 1);
  EXPECT_EQ(Fs.PowerLoss(0, u"one.dat"), 1);
  EXPECT_EQ(Content("one.dat"), "01CD4567IJ");
  EXPECT_EQ(Content("two.log"), "Zbcdefghij");
  Fs.CloseFile(A);
  Fs.CloseFile(B);
}

TEST_F(FaultFileSystemTest, SyncKeepsWhatWasWritten) {
  const int32_t H = Create(u"a.dat", "abc");
  Fs.Sync();
  Fs.FileWrite(H, 0, "X", 1);
  EXPECT_EQ(Fs.PowerLoss(), 1);
  EXPECT_EQ(Content("a.dat"), "abc");
  Fs.CloseFile(H);
}

}  // namespace
