// Accessors that deletion and rewrite notes pass over while no note can change
// them: readers on a table and on an alias of it take and drop rows and bookmarks,
// and between every two steps a record is deleted by this session, by
// another session or by another process, each deletion moving the table's
// last record into the freed number. Every reader must stay on the row it
// holds and keep the rows it marked, as if it had heard every note.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxAliasRelation.h"
#include "engine/tables/CvxRelationLocks.h"
#include "engine/tables/tests/CvxTableFolder.h"

namespace {

using namespace cvxtest;

constexpr int32_t kRows = 48;
constexpr int32_t kDeletions = 40;

std::string Label(int32_t K) { return "r" + std::to_string(K); }

// The record number of a label in T as this session sees it now, 0 when gone.
int32_t RecordOf(TCvxBaseTable& T, const std::string& Name) {
  const TRelationLock Lock(T, TRelationLock::lkRead);
  for (int32_t No = T.GetFirstRecordNo(); No > 0; No = T.GetNextRecordNo(No))
    if (NameOf(T, No) == Name) return No;
  return 0;
}

// Deletes the record of a label through an accessor of T; its result. The
// table lets its lock-file locks go afterwards, as a catalog's unlock
// thread would.
int16_t DeleteLabel(TCvxBaseTable& T, const std::string& Name) {
  const int32_t No = RecordOf(T, Name);
  int16_t Result = -1;
  if (No > 0) {
    TCvxAccessor A(&T, u"deleter");
    Result = A.GotoRecord(No);
    if (Result == 0) Result = A.DeleteRecord();
  }
  T.CheckUnlock(0);
  return Result;
}

// The label a forked process is to delete (0: none, -1: stop) and its answer.
struct TOrders {
  std::atomic<int32_t> Delete{0};
  std::atomic<int32_t> Answer{0};
};

void SetUpSession(TCvxServices& S, TTableFolder& F, uint32_t Station) {
  S.SetDataFileSystem(&F.FileSystem);
  S.SetOSFileSystem(&F.FileSystem);
  S.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
  S.SetStationId(Station);
  S.SetLockingTimeout(10000);
}

[[noreturn]] void RunDeletingProcess(TTableFolder& F, TOrders& Orders) {
  int Code = 0;
  {
    TCvxServices S(77);
    SetUpSession(S, F, 7700);
    GetPageManager().RegisterClient(S.SessionHdl(), kSessionCacheKB);
    auto T = TryOpen(S, PeopleFile(6));
    if (T) T->CheckUnlock(0);
    for (int32_t K; T && (K = Orders.Delete.load()) != -1;) {
      if (K == 0) {
        usleep(50);
        continue;
      }
      Orders.Answer.store(DeleteLabel(*T, Label(K)) == 0 ? 1 : -1);
      Orders.Delete.store(0);
    }
    Code = T ? 0 : 1;
    T.reset();
    GetPageManager().UnregisterClient(S.SessionHdl(), kSessionCacheKB);
  }
  _exit(Code);
}

// A reader and what it must show: the label of the row it holds (empty when
// it holds none) and the labels it marked.
struct TReader {
  std::unique_ptr<TCvxAccessor> Accessor;
  TCvxBaseTable* Table;  // through which its rows are read
  std::string Holds;
  std::set<std::string> Marked;
};

TEST(AccessorRecordNotesTest, RestingReadersMissNoDeletionOfAnySessionOrProcess) {
  TTableFolder F;
  {
    TCvxServices& S = F.NewSession();
    auto T = Create(F, S, 6);
    ASSERT_NE(T, nullptr) << Utf16ToUtf8(S.LastErrorMsg());
    T->Close();
    auto Open = TryOpen(S, PeopleFile(6));
    ASSERT_NE(Open, nullptr);
    for (int32_t K = 1; K <= kRows; ++K) ASSERT_GT(Append(*Open, Label(K)), 0);
  }
  void* Shared = mmap(nullptr, sizeof(TOrders), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(Shared, MAP_FAILED);
  TOrders& Orders = *new (Shared) TOrders();
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) RunDeletingProcess(F, Orders);

  TCvxServices& Mine = F.NewSession();
  TCvxServices& Other = F.NewSession();
  auto Table = TryOpen(Mine, PeopleFile(6));
  auto OtherTable = TryOpen(Other, PeopleFile(6));
  ASSERT_NE(Table, nullptr);
  ASSERT_NE(OtherTable, nullptr);
  TCvxVirtualRelation Alias(&Mine, u"people2", Table.get());
  ASSERT_EQ(Alias.Open(false), 0);
  std::vector<TReader> Readers;
  for (int I = 0; I < 4; ++I)
    Readers.push_back(TReader{std::make_unique<TCvxAccessor>(I < 2 ? static_cast<TCvxRelation*>(Table.get()) : &Alias,
                                                             u"reader"),
                              Table.get(), {}, {}});

  std::mt19937 Random(20817);
  std::set<int32_t> Live;
  for (int32_t K = 1; K <= kRows; ++K) Live.insert(K);
  const auto AnyLive = [&] {
    auto It = Live.begin();
    std::advance(It, static_cast<long>(Random() % Live.size()));
    return *It;
  };
  const auto Check = [&](int32_t Step) {
    const TRelationLock Refresh(*Table, TRelationLock::lkRead);
    for (size_t I = 0; I < Readers.size(); ++I) {
      TReader& R = Readers[I];
      TCvxAccessor& A = *R.Accessor;
      SCOPED_TRACE("step " + std::to_string(Step) + ", reader " + std::to_string(I));
      if (!R.Holds.empty()) {
        ASSERT_GT(A.RecordNo(), 0);
        EXPECT_EQ(NameOf(*R.Table, A.RecordNo()), R.Holds);
      }
      std::multiset<std::string> Marked;
      TCvxBookmarkList& List = A.Bookmarks();
      for (int32_t Slot = List.FindFirst(); Slot >= 0; Slot = List.FindNext(Slot))
        Marked.insert(NameOf(*R.Table, List.GetItem(Slot)));
      EXPECT_EQ(Marked, std::multiset<std::string>(R.Marked.begin(), R.Marked.end()));
    }
  };

  for (int32_t Step = 0; Step < kDeletions && !::testing::Test::HasFailure(); ++Step) {
    // Each reader takes one step.
    for (TReader& R : Readers) {
      TCvxAccessor& A = *R.Accessor;
      switch (Random() % 5) {
        case 0: {  // takes a row, often the last, which a deletion moves
          const TRelationLock Lock(*Table, TRelationLock::lkRead);
          const int32_t No = Random() % 2 ? Table->RecordCount() : RecordOf(*Table, Label(AnyLive()));
          ASSERT_EQ(A.GotoRecord(No), 0);
          R.Holds = NameOf(*Table, No);
          break;
        }
        case 1:  // steps on from its row, or to the first
          if (A.Next() == 0)
            R.Holds = NameOf(*Table, A.RecordNo());
          else
            R.Holds.clear();
          break;
        case 2:  // drops its row
          A.ToBoT();
          R.Holds.clear();
          break;
        case 3: {  // marks a row, often the last
          const TRelationLock Lock(*Table, TRelationLock::lkRead);
          const std::string Name = Random() % 2 ? NameOf(*Table, Table->RecordCount()) : Label(AnyLive());
          if (R.Marked.insert(Name).second) A.Bookmarks().Append(RecordOf(*Table, Name));
          break;
        }
        default:  // drops its marks
          A.Bookmarks().Clear();
          R.Marked.clear();
          break;
      }
    }
    // A deletion by this session, the other session or the other process.
    const int32_t K = AnyLive();
    Live.erase(K);
    SCOPED_TRACE("deletion at step " + std::to_string(Step));
    Table->CheckUnlock(0);
    OtherTable->CheckUnlock(0);
    switch (Step % 3) {
      case 0: ASSERT_EQ(DeleteLabel(*Table, Label(K)), 0); break;
      case 1: ASSERT_EQ(DeleteLabel(*OtherTable, Label(K)), 0); break;
      default:
        Orders.Answer.store(0);
        Orders.Delete.store(K);
        while (Orders.Delete.load() != 0) usleep(50);
        ASSERT_EQ(Orders.Answer.load(), 1);
        break;
    }
    // A reader on the deleted row is moved on by the deletion.
    {
      const TRelationLock Refresh(*Table, TRelationLock::lkRead);
      for (TReader& R : Readers) {
        R.Marked.erase(Label(K));
        if (R.Holds == Label(K)) R.Holds = R.Accessor->RecordNo() > 0 ? NameOf(*Table, R.Accessor->RecordNo()) : "";
      }
    }
    Check(Step);
  }
  Orders.Delete.store(-1);
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  munmap(Shared, sizeof(TOrders));
}

}  // namespace
