// The accessor over a real base table of level 6 in a temporary folder:
// appending with memos, walking an index, editing and deleting; index walks
// that other sessions and processes change between every two steps, each
// step failing at its file reads in turn.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/CvxServices.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/CvxRelationLocks.h"
#include "engine/tables/tests/CvxTableFolder.h"
#include "platform/rtl/Unicode.h"
#include "testing/FaultFileSystem.h"
#include "testing/TestDatabase.h"

namespace {

// One session over a temporary folder, with a table people(Id, Name, Note memo).
class AccessorBaseTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetPageManager().RegisterClient(Services.SessionHdl(), 4 * 1024);
    TCvxBaseTable Definition(&Services);
    Definition.SetLevel(6);
    Definition.SetFileName(u"people.cvxt");
    ASSERT_EQ(Definition.AddColumn(u"Id", ctRecordId, 1, 0, u"", u""), 0);
    ASSERT_EQ(Definition.AddColumn(u"Name", ctString, 20, 0, u"", u""), 0);
    ASSERT_EQ(Definition.AddColumn(u"Note", ctMemo, 0, 0, u"", u""), 0);
    TCvxNamedDefs None;
    ASSERT_EQ(Definition.NewFile(FileSystem, None, None, None), 0) << Utf16ToUtf8(Services.LastErrorMsg());
    Definition.Close();
    Table = std::make_unique<TCvxBaseTable>(&Services);
    Table->SetFileName(u"people.cvxt");
    Table->SetRights(15);
    ASSERT_EQ(Table->Open(false), 0) << Utf16ToUtf8(Services.LastErrorMsg());
    ASSERT_EQ(Table->Setup(false), 0);
  }
  void TearDown() override {
    Table.reset();
    GetPageManager().UnregisterClient(Services.SessionHdl(), 4 * 1024);
  }
  static std::vector<std::string> Names(TCvxAccessor& A) {
    std::vector<std::string> All;
    for (int16_t R = A.First(); R == 0; R = A.Next()) {
      std::string S;
      A.GetAsString(2, S);
      All.push_back(S);
    }
    return All;
  }

  TTestDatabase Db{1, 100, "cvxaccessor"};
  const std::filesystem::path Path = Db.Folder.Path();
  TFaultFileSystem& FileSystem = Db.FileSystem;
  TCvxServices& Services = Db.Services;
  std::unique_ptr<TCvxBaseTable> Table;
};

TEST_F(AccessorBaseTableTest, AppendsWalksEditsAndDeletesThroughTheTable) {
  TCvxAccessor A(Table.get(), u"t");
  for (const char* Name : {"dora", "anna", "carl"}) {
    ASSERT_EQ(A.Append(), 0);
    ASSERT_EQ(A.SetAsStringA(2, Name, false), 0);
    ASSERT_EQ(A.SetMemo(3, std::string("note of ") + Name), 0);
    ASSERT_EQ(A.Post(), 0) << Utf16ToUtf8(Services.LastErrorMsg());
  }
  EXPECT_EQ(A.RecordCount(), 3);
  const int16_t ByName = Table->CreateUserIndex(u"ByName", u"Name", false, 0, nullptr);
  ASSERT_GE(ByName, 0);
  A.SetAccess(static_cast<TCvxSortNo>(ByName), false);
  EXPECT_EQ(Names(A), (std::vector<std::string>{"anna", "carl", "dora"}));
  ASSERT_EQ(A.LocateRecord(static_cast<TCvxIndexNo>(ByName), u"carl", u','), 1);
  std::string Memo;
  EXPECT_EQ(A.GetMemo(3, Memo, -1), 0);
  EXPECT_EQ(Memo, "note of carl");
  ASSERT_EQ(A.Edit(), 0) << Utf16ToUtf8(Services.LastErrorMsg());
  A.SetAsStringA(2, "bert", false);
  ASSERT_EQ(A.Post(), 0) << Utf16ToUtf8(Services.LastErrorMsg());
  EXPECT_EQ(Names(A), (std::vector<std::string>{"anna", "bert", "dora"}));
  A.First();
  ASSERT_EQ(A.DeleteRecord(), 0);
  std::string Name;
  A.GetAsString(2, Name);
  EXPECT_EQ(Name, "bert");  // the next key
  EXPECT_EQ(Names(A), (std::vector<std::string>{"bert", "dora"}));
  EXPECT_EQ(A.GetMemo(3, Memo, -1), 0);
  EXPECT_EQ(Memo, "note of dora");
}

// ---------------------------------------------------------------------------
// Index walks that others change between every two steps

using cvxtest::CreateTable;
using cvxtest::kSessionCacheKB;
using cvxtest::NameOf;
using cvxtest::TryOpen;
using cvxtest::TTableFolder;

constexpr char16_t kWalkFile[] = u"walk.cvxt";

void SetUpWalkSession(TCvxServices& S, TkqFileSystem& Files, uint32_t Station) {
  S.SetDataFileSystem(&Files);
  S.SetOSFileSystem(&Files);
  S.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
  S.SetStationId(Station);
  S.SetLockingTimeout(10000);
}

// A change of the walk table (Nr LongInt, Name String(20)): a new row, or
// record No deleted or given Nr and Name.
struct TWalkChange {
  enum TKind { wcInsert, wcDelete, wcUpdate } Kind;
  int32_t No;
  int32_t Nr;
  std::string Name;
};

bool ApplyChange(TCvxBaseTable& T, const TWalkChange& C) {
  const size_t Size = static_cast<size_t>(T.RecordSize());
  std::vector<uint8_t> Old(Size), New(Size);
  bool Done = false;
  if (C.Kind == TWalkChange::wcInsert) {
    T.InitRecord(New.data(), true);
    T.SetInt32(New.data(), 1, C.Nr, false);
    T.SetAnsiString(New.data(), 2, C.Name, false);
    Done = T.AppendRecord(New.data(), {}) > 0;
  } else if (T.ReadRecord(C.No, Old.data()) == 0) {
    if (C.Kind == TWalkChange::wcDelete) {
      Done = T.DeleteRecord(Old.data(), C.No) == 0;
    } else {
      New = Old;
      T.SetInt32(New.data(), 1, C.Nr, false);
      T.SetAnsiString(New.data(), 2, C.Name, false);
      Done = T.ReplaceRecord(New.data(), Old.data(), {}, C.No) == 0;
    }
  }
  T.CheckUnlock(0);
  return Done;
}

// The change made by a process of its own, which opens the table afresh.
bool ApplyChangeInAnotherProcess(TTableFolder& F, const TWalkChange& C) {
  const pid_t Child = fork();
  if (Child < 0) return false;
  if (Child == 0) {
    int Code = 1;
    {
      TCvxServices S(91);
      SetUpWalkSession(S, F.FileSystem, 9100);
      GetPageManager().RegisterClient(S.SessionHdl(), kSessionCacheKB);
      auto T = TryOpen(S, kWalkFile);
      if (T && ApplyChange(*T, C)) Code = 0;
      T.reset();
      GetPageManager().UnregisterClient(S.SessionHdl(), kSessionCacheKB);
    }
    _exit(Code);
  }
  int Status = 0;
  return waitpid(Child, &Status, 0) == Child && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

std::string KeyBytes(const TCvxLongIndexInfo* Key, size_t Size) {
  return std::string(reinterpret_cast<const char*>(Key), Size);
}

// Between every two steps of a walk under each kind of index (a number, a
// falling number, a text whose case variants sort alike, a text and a
// falling number), with and without a range, forward to its end and back to
// its start, this session, another session or another process inserts a
// row, deletes or changes the row the walker stands on, or another one. Each
// step is taken first with the Nth of its file reads failing, N = 1, 2, ...
// until a step reads fewer: a step that answers a failure, and a step that
// finds nothing, leave the walker on its record with the key it stepped
// from. The step that goes through lands where the index, asked directly from
// that key, says the next key lies, and the row read there shows the stored
// record with its own key.
TEST(AccessorIndexWalkTest, StepsBetweenOthersChangesAndAtFailingReadsKeepOrMoveTheKeyAsTheIndexSays) {
  struct TCase {
    const char16_t* Spec;
    const char16_t* Lower;
    const char16_t* Upper;
  };
  const TCase Cases[] = {
      {u"Nr", u"", u""},          {u"Nr", u"-3", u"12"},          {u"-Nr", u"", u""},
      {u"-Nr", u"12", u"-3"},     {u"Nr, -Nr", u"", u""},         {u"Nr, -Nr", u"0", u"9"},
      {u"Name", u"", u""},        {u"Name", u"Anna", u"dora"},    {u"Name, -Nr", u"", u""},
      {u"Name, -Nr", u"BERT", u"carl"},
  };
  const char* const Names[] = {"anna", "Anna", "ANNA", "bert", "Bert", "carl", "CARL", "dora", "Dora", "emil"};
  constexpr int kRows = 14;
  int64_t FailedSteps = 0, Ends = 0, Moves = 0;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE("index " + Utf16ToUtf8(Case.Spec) + " range " + Utf16ToUtf8(Case.Lower) + ".." +
                 Utf16ToUtf8(Case.Upper));
    std::mt19937 Random(4177);
    TTableFolder F;
    {
      TCvxServices& S = F.NewSession();
      ASSERT_TRUE(CreateTable(F, S, kWalkFile, 6, {{u"Nr", ctLongInt}, {u"Name", ctString, 20}}));
      auto T = TryOpen(S, kWalkFile);
      ASSERT_NE(T, nullptr);
      ASSERT_GE(T->CreateUserIndex(u"Walked", Case.Spec, false, 0, nullptr), 0) << Utf16ToUtf8(S.LastErrorMsg());
      for (int K = 0; K < kRows; ++K)
        ASSERT_TRUE(ApplyChange(*T, {TWalkChange::wcInsert, 0, static_cast<int32_t>(Random() % 21) - 5,
                                     Names[Random() % std::size(Names)]}));
    }
    TFaultFileSystem Faulty(F.Temp.Dir());
    TCvxServices& Mine = F.NewSession();
    SetUpWalkSession(Mine, Faulty, 7300);
    TCvxServices& Other = F.NewSession();
    auto Table = TryOpen(Mine, kWalkFile);
    auto OtherTable = TryOpen(Other, kWalkFile);
    ASSERT_NE(Table, nullptr);
    ASSERT_NE(OtherTable, nullptr);
    const TCvxIndexNo IndexNo = 0;
    TCvxAccessor A(Table.get(), u"walker");
    A.SetAccess(static_cast<TCvxSortNo>(IndexNo), false);
    ASSERT_EQ(A.SetRange(IndexNo, Case.Lower, Case.Upper, u','), 0);
    const size_t Size = static_cast<size_t>(A.IndexInfoSize());
    const TCvxSortDef& Def = *Table->GetIndexFile(IndexNo)->IndexDef();
    std::vector<uint8_t> Lower(sizeof(TCvxLongIndexInfo)), Upper(sizeof(TCvxLongIndexInfo));
    A.GetRange(reinterpret_cast<TCvxLongIndexInfo*>(Lower.data()), reinterpret_cast<TCvxLongIndexInfo*>(Upper.data()));
    const auto* LowerKey = reinterpret_cast<const TCvxLongIndexInfo*>(Lower.data());
    const auto* UpperKey = reinterpret_cast<const TCvxLongIndexInfo*>(Upper.data());
    // The record's key as the table makes it from the stored bytes.
    const auto StoredKey = [&](int32_t No) {
      std::vector<uint8_t> Rec(static_cast<size_t>(Table->RecordSize()));
      auto Key = std::make_unique<TCvxLongIndexInfo>();
      if (Table->ReadRecord(No, Rec.data()) != 0) return std::string("<unreadable>");
      CalcIndexInfo(*Table, Rec.data(), Def, No, *Key);
      return KeyBytes(Key.get(), Size);
    };
    // Where a step from Start lands by the index asked directly: the next
    // key inside the range, or none.
    const auto StepOfIndex = [&](const std::string& Start, bool Forward, std::string& Landing) {
      auto Key = std::make_unique<TCvxLongIndexInfo>();
      std::memcpy(Key.get(), Start.data(), Size);
      const int16_t Found = Forward ? Table->FindNextIndexInfo(IndexNo, *Key) : Table->FindPrevIndexInfo(IndexNo, *Key);
      bool Unique = true;
      const bool Beyond =
          Forward ? UpperKey->DateiVerweis != 0 && IndexLess(*Table, UpperKey, Key.get(), Def, {}, Unique)
                  : LowerKey->DateiVerweis != 0 && IndexLess(*Table, Key.get(), LowerKey, Def, {}, Unique);
      Landing = KeyBytes(Key.get(), Size);
      return Found == 0 && !Beyond;
    };

    int32_t Turn = 0;
    for (const bool Forward : {true, false}) {
      if ((Forward ? A.First() : A.Last()) != 0) continue;
      for (int Steps = 0; Steps < 40 && !::testing::Test::HasFailure(); ++Steps, ++Turn) {
        SCOPED_TRACE(std::string(Forward ? "forward" : "backward") + " step " + std::to_string(Steps));
        // The walker reads its row, as a condition on it would.
        if (A.RecordNo() > 0) {
          std::string Name;
          A.GetAsString(2, Name);
          EXPECT_EQ(Name, NameOf(*Table, A.RecordNo()));
          EXPECT_EQ(KeyBytes(A.CurrentIndexInfoPtr(), Size), StoredKey(A.RecordNo()));
        }
        // Another party's change: a row inserted, the walker's row or another deleted or moved.
        TWalkChange Change{TWalkChange::wcInsert, 0, static_cast<int32_t>(Random() % 21) - 5,
                           Names[Random() % std::size(Names)]};
        {
          const TRelationLock Lock(*Table, TRelationLock::lkRead);
          const int32_t Count = Table->RecordCount();
          const int Pick = static_cast<int>(Random() % 5);
          if (Pick > 0 && Count > kRows / 2) {
            Change.Kind = Pick % 2 ? TWalkChange::wcUpdate : TWalkChange::wcDelete;
            Change.No = Pick <= 2 && A.RecordNo() > 0 ? A.RecordNo() : static_cast<int32_t>(Random() % Count) + 1;
          }
        }
        Table->CheckUnlock(0);
        OtherTable->CheckUnlock(0);
        switch (Turn % 3) {
          case 0: ASSERT_TRUE(ApplyChange(*Table, Change)); break;
          case 1: ASSERT_TRUE(ApplyChange(*OtherTable, Change)); break;
          default: ASSERT_TRUE(ApplyChangeInAnotherProcess(F, Change)); break;
        }
        // Held from here to the index's own answer, so that nothing changes
        // between the walker's step and it; taking it takes in the change.
        const TRelationLock Hold(*Table, TRelationLock::lkRead);
        ASSERT_TRUE(Hold.Held());
        if (A.RecordNo() < 1) break;  // the change left the walker off the range
        const int32_t StartNo = A.RecordNo();
        const std::string StartKey = KeyBytes(A.CurrentIndexInfoPtr(), Size);
        int16_t Stepped = 0;
        for (int64_t Nth = 1;; ++Nth) {
          Faulty.ResetCounts();
          Faulty.FailRead(Nth);
          Stepped = Forward ? A.Next() : A.Prior();
          const bool Hit = Faulty.Reads() >= Nth;
          Faulty.FailRead(0);
          if (!Hit || Stepped == 0) break;
          ++FailedSteps;
          ASSERT_LT(Stepped, 0) << "read " << Nth;
          EXPECT_EQ(A.RecordNo(), StartNo) << "read " << Nth;
          EXPECT_EQ(KeyBytes(A.CurrentIndexInfoPtr(), Size), StartKey) << "read " << Nth;
        }
        std::string Landing;
        if (StepOfIndex(StartKey, Forward, Landing)) {
          ++Moves;
          ASSERT_EQ(Stepped, 0);
          EXPECT_EQ(KeyBytes(A.CurrentIndexInfoPtr(), Size), Landing);
          EXPECT_EQ(A.RecordNo(), reinterpret_cast<const TCvxLongIndexInfo*>(Landing.data())->DateiVerweis);
        } else {
          ++Ends;
          EXPECT_NE(Stepped, 0);
          EXPECT_EQ(A.RecordNo(), StartNo);
          EXPECT_EQ(KeyBytes(A.CurrentIndexInfoPtr(), Size), StartKey);
          break;
        }
      }
    }
  }
  std::printf("%lld steps failed at a read, %lld walks ended, %lld steps moved\n", static_cast<long long>(FailedSteps),
              static_cast<long long>(Ends), static_cast<long long>(Moves));
  EXPECT_GT(FailedSteps, 0);
  EXPECT_GT(Ends, 8);
}

}  // namespace
