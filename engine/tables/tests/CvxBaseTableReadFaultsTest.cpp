// Reads that fail while a table's files are opened or taken back: a user
// index whose opening meets a failed read answers the read's error and
// opens whole at the next call, and a take-back that meets failed reads
// leaves no cached header of any file behind, so that the next writes and
// another process find every record and index as they were.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/CvxIndexFile.h"
#include "engine/tables/CvxRelationIndex.h"
#include "testing/CvxIndexFault.h"
#include "engine/tables/tests/CvxTableFolder.h"
#include "testing/FaultFileSystem.h"
#include "testing/InAnotherProcess.h"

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

// CreateCards, and the cards as an opening in a new session reads them.
std::string CreatedCards(TTableFolder& F, int32_t Records) {
  CreateCards(F, Records);
  auto T = TryOpen(F.NewSession(), kFile);
  return T ? Cards(*T) : "the table does not open";
}

// In another process: what is wrong with the table's indexes, or its cards
// when they are not Expected.
std::string NotedCards(TCvxBaseTable& T);

std::string FaultInAnotherProcess(TTableFolder& F, const std::string& Expected, bool Noted = false) {
  return InAnotherProcess([&] {
    TCvxServices CS(9);
    SetUpSession(CS, F.FileSystem, 999);
    GetPageManager().RegisterClient(9, kSessionCacheKB);
    auto T = TryOpen(CS, kFile);
    std::string Fault = T ? IndexFaultUnlocked(*T) : "the table does not open";
    const auto Read = [&] { return Noted ? NotedCards(*T) : Cards(*T); };
    if (T && Fault.empty() && Read() != Expected) Fault = "cards " + Read();
    if (T) T->Close();
    return Fault;
  });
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

// A user index opens after another process added a card, and each read
// of the change test that the open's lock runs fails in turn: a read of
// the table's files, or of the lock file. The failure is the lock's, not
// the index file's: the open answers it, the index is not lost and opens
// at the next call, and this session and another process find every card.
// What is wrong with the table T has open, in this session and, once T is
// closed, in another process: its indexes, or its cards when they are not
// Expected.
std::string WholeHereAndElsewhere(TTableFolder& F, std::unique_ptr<TCvxBaseTable>& T, const std::string& Expected) {
  std::string Fault = IndexFaultUnlocked(*T);
  if (Fault.empty() && Cards(*T) != Expected) Fault = "cards " + Cards(*T);
  T->Close();
  T.reset();
  const std::string Elsewhere = FaultInAnotherProcess(F, Expected);
  return Fault.empty() && Elsewhere.empty() ? "" : Fault + "; another process: " + Elsewhere;
}

TEST(CvxBaseTableReadFaults, AFailedChangeTestWhileAUserIndexOpensLeavesItOpenable) {
  constexpr int32_t kRecords = 300;
  TTableFolder F;
  std::string Expected = CreatedCards(F, kRecords);
  int32_t Nr = kRecords;
  for (const bool InLockFile : {false, true}) {
    SCOPED_TRACE(InLockFile ? "the lock file's reads" : "the table's reads");
    int64_t Missed = 0;
    for (int64_t Nth = 1;; ++Nth) {
      SCOPED_TRACE(Nth);
      TFaultFileSystem Faulty(F.Temp.Dir());
      auto Locks = std::make_unique<TFaultFileSystem>();
      TFaultFileSystem& Failing = InLockFile ? *Locks : Faulty;
      TCvxServices& S = F.NewSession();
      SetUpSession(S, Faulty, 400);
      S.SetLockFileSystem(std::move(Locks));
      auto T = TryOpen(S, kFile);
      ASSERT_NE(T, nullptr);
      const auto No = static_cast<TCvxIndexNo>(GetIndexNo(*T, u"ByNr"));
      T->GetIndexFile(No)->Close(false);
      T->CheckUnlock(0);
      const std::string Added = InAnotherProcess([&] {
        TCvxServices CS(9);
        SetUpSession(CS, F.FileSystem, 999);
        GetPageManager().RegisterClient(9, kSessionCacheKB);
        auto Other = TryOpen(CS, kFile);
        const bool Done = Other && AppendCard(*Other, Nr, "c") > 0;
        if (Other) Other->Close();
        return std::string(Done ? "" : "no card added");
      });
      ASSERT_EQ(Added, "");
      Expected += std::to_string(Nr++) + " c;";
      Failing.ResetCounts();
      Failing.FailRead(Nth);
      const int16_t Opened = OpenIndex(*T, No);
      const int64_t Reads = Failing.Reads();
      Failing.ClearFaults();
      TCvxIndexFile& File = *T->GetIndexFile(No);
      EXPECT_FALSE(File.IsLost);
      if (!File.IsOpen) {
        ++Missed;
        EXPECT_LT(Opened, 0);
        EXPECT_EQ(OpenIndex(*T, No), 0);
      }
      EXPECT_EQ(WholeHereAndElsewhere(F, T, Expected), "");
      if (Reads < Nth) {
        EXPECT_EQ(Opened, 0);
        break;
      }
    }
    EXPECT_GT(Missed, 0);
  }
}

// A user index file that cannot be opened now (too many files open, or
// another holding it) is not lost: the open answers the failure, and the
// next call opens it whole, as another process finds.
TEST(CvxBaseTableReadFaults, AUserIndexFileThatDoesNotOpenStaysOpenable) {
  TTableFolder F;
  const std::string Expected = CreatedCards(F, 50);
  for (const std::u16string Index : {u"ByNr", u"ByKind"})
    for (const int32_t Error : {4, 32}) {
      SCOPED_TRACE(Utf16ToUtf8(Index) + ", error " + std::to_string(Error));
      TFaultFileSystem Faulty(F.Temp.Dir());
      TCvxServices& S = F.NewSession();
      SetUpSession(S, Faulty, 400);
      auto T = TryOpen(S, kFile);
      ASSERT_NE(T, nullptr);
      const auto No = static_cast<TCvxIndexNo>(GetIndexNo(*T, Index));
      TCvxIndexFile& File = *T->GetIndexFile(No);
      File.Close(false);
      const std::u16string Path = File.FileName();
      Faulty.FailOpen(Error, Path.substr(Path.find_last_of(u"/\\") + 1), 1);
      EXPECT_EQ(OpenIndex(*T, No), -1);
      EXPECT_EQ(S.LastErrorCode(), 1);
      Faulty.ClearFaults();
      EXPECT_FALSE(File.IsLost);
      EXPECT_FALSE(File.IsOpen);
      EXPECT_EQ(OpenIndex(*T, No), 0);
      EXPECT_EQ(WholeHereAndElsewhere(F, T, Expected), "");
    }
}

// The cards of the take-back test: number, kind and a note over several
// memo blocks.
struct TCard {
  int32_t Nr;
  std::string Kind, Note;
};

// A note as its start, its size and a hash of the whole.
std::string Brief(const std::string& Note) {
  return Note.substr(0, 8) + ":" + std::to_string(Note.size()) + ":" + std::to_string(std::hash<std::string>{}(Note) % 1000);
}

std::string NoteText(int32_t Nr) { return "note " + std::to_string(Nr) + std::string(700, static_cast<char>('a' + Nr % 26)); }

int32_t AppendNoted(TCvxBaseTable& T, const TCard& Card) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  T.InitRecord(Rec.data(), true);
  T.SetInt32(Rec.data(), 1, Card.Nr, false);
  T.SetAnsiString(Rec.data(), 2, Card.Kind, false);
  TCvxBlobDataList Blobs;
  Blobs.push_back(TCvxBlobData{3, Card.Note, u""});
  return T.AppendRecord(Rec.data(), Blobs);
}

int16_t DeleteAt(TCvxBaseTable& T, int32_t RecNo) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  if (const int16_t R = T.ReadRecord(RecNo, Rec.data()); R != 0) return R;
  return T.DeleteRecord(Rec.data(), RecNo);
}

// The cards in record order with their notes, or what failed.
std::string NotedCards(TCvxBaseTable& T) {
  std::string Text = Cards(T);
  if (T.BeginRead(true) != 0) return "no read lock";
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  for (int32_t RecNo = 1; RecNo <= T.RecordCount(); ++RecNo) {
    int32_t Block = 0;
    std::string Note;
    if (T.ReadRecord(RecNo, Rec.data()) != 0 || T.GetBlockIdx(Rec.data(), 3, Block) != 4 ||
        T.ReadMemoString(3, Block, -1, false, Note) != 0) {
      Text += "<note " + std::to_string(RecNo) + " unreadable>";
      break;
    }
    Text += "|" + Brief(Note);
  }
  T.EndRead();
  T.CheckUnlock(0);
  return Text;
}

std::string Expect(const std::vector<TCard>& Model) {
  std::string Text;
  for (const TCard& Card : Model) Text += std::to_string(Card.Nr) + " " + Card.Kind + ";";
  for (const TCard& Card : Model) Text += "|" + Brief(Card.Note);
  return Text;
}

// The writes of one round: an append and two deletes (the first record,
// the last moving there, and the last). The model follows each write that
// answered success; the answer is how many did.
int Write(TCvxBaseTable& T, std::vector<TCard>& Model, int32_t Nr) {
  int Done = 0;
  const TCard Card{Nr, Nr % 2 == 0 ? "a" : "b", NoteText(Nr)};
  if (AppendNoted(T, Card) > 0) {
    Model.push_back(Card);
    ++Done;
  }
  if (DeleteAt(T, 1) == 0) {
    Model.front() = Model.back();
    Model.pop_back();
    ++Done;
  }
  if (DeleteAt(T, static_cast<int32_t>(Model.size())) == 0) {
    Model.pop_back();
    ++Done;
  }
  return Done;
}

void CreateNotedCards(TTableFolder& F, std::vector<TCard>& Model, int32_t Records) {
  TCvxServices& S = F.NewSession();
  ASSERT_TRUE(CreateTable(F, S, kFile, 6, {{u"Nr", ctLongInt}, {u"Kind", ctString, 8}, {u"Note", ctMemo}}));
  auto T = TryOpen(S, kFile);
  ASSERT_NE(T, nullptr);
  ASSERT_GE(T->CreateUserIndex(u"ByNr", u"Nr", false, 0, nullptr), 0);
  ASSERT_GE(T->CreateUserIndex(u"ByKind", u"Kind", false, 0, nullptr), 0);
  for (int32_t Nr = 0; Nr < Records; ++Nr) {
    const TCard Card{Nr, Nr % 2 == 0 ? "a" : "b", NoteText(Nr)};
    ASSERT_GT(AppendNoted(*T, Card), 0);
    Model.push_back(Card);
  }
  T->Close();
}

// How the take-back test opens the table and uses it once the faults are
// lifted: Rights opens it with a lock file or exclusive (none), GiveBack
// lowers the held lock first, and ReadFirst reads every card before the
// next round of writes, as well as after it.
struct TTakeBackUse {
  const char* Name;
  uint16_t Rights;
  bool GiveBack;
  bool ReadFirst;
};

// Every read fails from the Nth on, for each Nth in turn, while one round
// of writes is made outside a transaction, or inside one that is then
// rolled back under the same faults: once the faults are lifted, the next
// round of writes in the same session goes through, and this session and
// another process find every record, note and index key as the writes
// that answered success left them.
void TakeBackUnderFailedReads(const TTakeBackUse& Use) {
  SCOPED_TRACE(Use.Name);
  constexpr int32_t kRecords = 40;
  for (const bool InTransaction : {false, true}) {
    SCOPED_TRACE(InTransaction ? "rolled back" : "outside a transaction");
    int64_t Failed = 0;
    for (int64_t Nth = 1;; ++Nth) {
      SCOPED_TRACE(Nth);
      TTableFolder F;
      std::vector<TCard> Model;
      CreateNotedCards(F, Model, kRecords);
      TFaultFileSystem Faulty(F.Temp.Dir());
      TCvxServices& S = F.NewSession();
      SetUpSession(S, Faulty, 400);
      auto T = TryOpen(S, kFile, Use.Rights);
      ASSERT_NE(T, nullptr);
      Faulty.ResetCounts();
      Faulty.FailRead(Nth, 23, true);
      if (InTransaction) {
        S.SetIsolationLevel(tilReadCommited);
        std::vector<TCard> Dropped = Model;
        Write(*T, Dropped, 100);
        S.SetIsolationLevel(tilNone);
        T->UndoModifications();
        while (T->CountWriteLocks() > 0) T->EndWrite();
      } else {
        Write(*T, Model, 100);
      }
      const int64_t Reads = Faulty.Reads();
      Faulty.ClearFaults();
      if (Reads < Nth) {
        EXPECT_GT(Failed, 0);
        break;
      }
      ++Failed;
      if (Use.GiveBack) T->CheckUnlock(0);
      if (Use.ReadFirst) {
        EXPECT_EQ(NotedCards(*T), Expect(Model));
      }
      EXPECT_EQ(Write(*T, Model, 200), 3) << Utf16ToUtf8(S.LastErrorMsg());
      EXPECT_EQ(NotedCards(*T), Expect(Model));
      EXPECT_EQ(IndexFaultUnlocked(*T), "");
      T->Close();
      T.reset();
      const std::string Fault = FaultInAnotherProcess(F, Expect(Model), true);
      EXPECT_EQ(Fault, "");
    }
  }
}

TEST(CvxBaseTableReadFaults, ATakeBackThatMeetsFailedReadsLeavesNoStaleHeader) {
  TakeBackUnderFailedReads({"with a lock file", kAllRights, true, false});
}

// The same whatever keeps the table's lock: a table opened exclusive, which
// has no lock file, and the next use at once, while the lock of the failed
// writes is held still, read the headers again before they serve.
TEST(CvxBaseTableReadFaults, ATakeBackThatMeetsFailedReadsLeavesNoStaleHeaderWhateverHoldsTheLock) {
  const TTakeBackUse Uses[] = {
      {"exclusive", kAllRights | CVX_RIGHTS_EXCLUSIVE, true, true},
      {"exclusive, used at once", kAllRights | CVX_RIGHTS_EXCLUSIVE, false, true},
      {"with a lock file, used at once", kAllRights, false, true},
  };
  for (const TTakeBackUse& Use : Uses) TakeBackUnderFailedReads(Use);
}

}  // namespace
