// Reads that fail while a table's files are opened: a user index whose
// opening meets a failed read answers the read's error and opens whole at
// the next call.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/storage/CvxIndexFile.h"
#include "engine/tables/CvxRelationIndex.h"
#include "testing/CvxIndexFault.h"
#include "engine/tables/tests/CvxTableFolder.h"
#include "testing/FaultFileSystem.h"

namespace {

using namespace cvxtest;

const char16_t* const kFile = u"cards.cvxt";

void SetUpSession(TCvxServices& S, TkqFileSystem& Fs, uint32_t Station) {
  S.SetDataFileSystem(&Fs);
  S.SetOSFileSystem(&Fs);
  S.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
  S.SetStationId(Station);
}

// IndexFault, and the lowered lock given back at once.
std::string IndexFaultUnlocked(TCvxBaseTable& T) {
  std::string Fault = IndexFault(T);
  T.CheckUnlock(0);
  return Fault;
}

int32_t AppendCard(TCvxBaseTable& T, int32_t Nr, const std::string& Kind) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  T.InitRecord(Rec.data(), true);
  T.SetInt32(Rec.data(), 1, Nr, false);
  T.SetAnsiString(Rec.data(), 2, Kind, false);
  return T.AppendRecord(Rec.data(), {});
}

// The cards in record order: "<Nr> <Kind>" of each, or what failed.
std::string Cards(TCvxBaseTable& T) {
  if (T.BeginRead(true) != 0) return "no read lock";
  std::string Text;
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  for (int32_t RecNo = 1; RecNo <= T.RecordCount(); ++RecNo) {
    if (T.ReadRecord(RecNo, Rec.data()) != 0) {
      Text += "<record " + std::to_string(RecNo) + " unreadable>";
      break;
    }
    int32_t Nr = 0;
    T.GetInt32(Rec.data(), 1, Nr);
    std::string Kind;
    T.GetAnsiString(Rec.data(), 2, Kind);
    Text += std::to_string(Nr) + " " + Kind + ";";
  }
  T.EndRead();
  T.CheckUnlock(0);
  return Text;
}

// The table with its number index (a B-tree file) and kind index (a B+ tree
// file) and Records cards.
void CreateCards(TTableFolder& F, int32_t Records) {
  TCvxServices& S = F.NewSession();
  ASSERT_TRUE(CreateTable(F, S, kFile, 6, {{u"Nr", ctLongInt}, {u"Kind", ctString, 8}}));
  auto T = TryOpen(S, kFile);
  ASSERT_NE(T, nullptr);
  ASSERT_GE(T->CreateUserIndex(u"ByNr", u"Nr", false, 0, nullptr), 0);
  ASSERT_GE(T->CreateUserIndex(u"ByKind", u"Kind", false, 0, nullptr), 0);
  for (int32_t k = 0; k < Records; ++k) ASSERT_GT(AppendCard(*T, k, k % 2 == 0 ? "a" : "b"), 0);
  T->Close();
}

// In another process: what is wrong with the table's indexes, or its cards
// when they are not Expected.
std::string FaultInAnotherProcess(TTableFolder& F, const std::string& Expected) {
  int Pipe[2];
  if (pipe(Pipe) != 0) return "no pipe";
  const pid_t Child = fork();
  if (Child < 0) return "no fork";
  if (Child == 0) {
    close(Pipe[0]);
    TCvxServices CS(9);
    SetUpSession(CS, F.FileSystem, 999);
    GetPageManager().RegisterClient(9, kSessionCacheKB);
    auto T = TryOpen(CS, kFile);
    std::string Fault = T ? IndexFaultUnlocked(*T) : "the table does not open";
    if (T && Fault.empty() && Cards(*T) != Expected) Fault = "cards " + Cards(*T);
    if (T) T->Close();
    const ssize_t Sent = write(Pipe[1], Fault.data(), Fault.size());
    _exit(Sent == static_cast<ssize_t>(Fault.size()) ? 0 : 1);
  }
  close(Pipe[1]);
  std::string Fault;
  char Buffer[256];
  for (ssize_t Got; (Got = read(Pipe[0], Buffer, sizeof Buffer)) > 0;) Fault.append(Buffer, static_cast<size_t>(Got));
  close(Pipe[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return "checking process failed: " + Fault;
  return Fault;
}

// Each read of the table's opening fails in turn, and then each read of a
// user index's opening on its own (a B-tree and a B+ tree file): an index
// whose opening meets the failed read is not lost, the open answers the
// read's error and the next call opens it whole, as another process finds.
TEST(CvxBaseTableReadFaults, AFailedReadWhileAUserIndexOpensLeavesItOpenable) {
  constexpr int32_t kRecords = 300;
  TTableFolder F;
  CreateCards(F, kRecords);
  std::string Expected;
  {
    auto T = TryOpen(F.NewSession(), kFile);
    ASSERT_NE(T, nullptr);
    Expected = Cards(*T);
  }
  const std::vector<std::u16string> Indexes = {u"ByNr", u"ByKind"};
  // The index that opens alone, or none for the table's opening.
  for (const std::u16string& Alone : {std::u16string(), Indexes[0], Indexes[1]}) {
    SCOPED_TRACE(Alone.empty() ? "the table's opening" : Utf16ToUtf8(Alone));
    int64_t MissedIndexes = 0;
    for (int64_t Nth = 1;; ++Nth) {
      SCOPED_TRACE(Nth);
      TFaultFileSystem Faulty(F.Temp.Dir());
      TCvxServices& S = F.NewSession();
      SetUpSession(S, Faulty, 400);
      std::unique_ptr<TCvxBaseTable> T;
      int16_t Opened = 0;
      TCvxIndexNo AloneNo = 0;
      if (!Alone.empty()) {
        T = TryOpen(S, kFile);
        ASSERT_NE(T, nullptr);
        AloneNo = static_cast<TCvxIndexNo>(GetIndexNo(*T, Alone));
        T->GetIndexFile(AloneNo)->Close(false);
      }
      Faulty.ResetCounts();
      Faulty.FailRead(Nth);
      if (Alone.empty())
        T = TryOpen(S, kFile);
      else
        Opened = OpenIndex(*T, AloneNo);
      const int64_t Reads = Faulty.Reads();
      Faulty.ClearFaults();
      if (Reads < Nth) {
        EXPECT_EQ(Opened, 0);
        EXPECT_NE(T, nullptr);
        break;
      }
      // A table whose own files' reads failed opens at the next call.
      if (!T) T = TryOpen(S, kFile);
      ASSERT_NE(T, nullptr);
      for (const std::u16string& Index : Indexes) {
        const int16_t No = GetIndexNo(*T, Index);
        ASSERT_GE(No, 0);
        TCvxIndexFile& File = *T->GetIndexFile(static_cast<TCvxIndexNo>(No));
        if (File.IsOpen) continue;
        ++MissedIndexes;
        EXPECT_FALSE(File.IsLost);
        if (!Alone.empty()) {
          EXPECT_EQ(Opened, -2);
          EXPECT_EQ(S.LastErrorCode(), 2);
        }
        EXPECT_EQ(OpenIndex(*T, static_cast<TCvxIndexNo>(No)), 0);
      }
      EXPECT_EQ(IndexFaultUnlocked(*T), "");
      EXPECT_EQ(Cards(*T), Expected);
      T->Close();
      T.reset();
      EXPECT_EQ(FaultInAnotherProcess(F, Expected), "");
    }
    EXPECT_GT(MissedIndexes, 0);
  }
}

}  // namespace
