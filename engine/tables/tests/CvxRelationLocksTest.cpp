/*
 * Checks the free lock functions against a relation that records its lock calls, then the sorting
 * of bookmark lists and the insertion of single records into them by index order. The bookmark
 * tests share a fixture of nine records whose names give a known order, and compare the live
 * record numbers of a list before and after each operation. They also set a refusing read lock, to
 * pin down what a list looks like when the relation cannot be read.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/foundation/CvxBookmarkList.h"
#include "engine/tables/CvxRelationLocks.h"
#include "engine/tables/tests/CvxIndexedTestRelation.h"

using namespace cvxtest;

namespace {

// Records every lock call with its wait flag.
class TLockRecorder : public TTestRelation {
 public:
  using TTestRelation::TTestRelation;
  std::vector<std::string> Calls;
  int16_t BeginRead(bool Wait) override { return Note("read", Wait, -1); }
  int16_t BeginUpgrade(bool Wait) override { return Note("upgrade", Wait, -2); }
  int16_t BeginWrite(bool Wait) override { return Note("write", Wait, -3); }
  int16_t BeginExclusive() override { return Note("exclusive", true, -4); }

 private:
  // Each kind has its own negative result, so a front-end function that calls the wrong kind or
  // drops the result is noticed.
  int16_t Note(const char* Kind, bool Wait, int16_t Result) {
    Calls.push_back(std::string(Kind) + (Wait ? " wait" : " now"));
    return Result;
  }
};

TEST(RelationLocks, FrontEndNamesTheLockOperations) {
  TCvxServices Services(1);
  TLockRecorder Rel(&Services, u"T", 6);
  // BeginExclusive has no wait flag and the recorder always notes it as waiting, which is why
  // CheckExclusive expects "exclusive wait".
  struct Case {
    int16_t (*Op)(TCvxRelation&);
    const char* Call;
    int16_t Result;
  } Cases[] = {{WaitRead, "read wait", -1},           {WaitUpgrade, "upgrade wait", -2}, {WaitWrite, "write wait", -3},
               {CheckRead, "read now", -1},           {CheckUpgrade, "upgrade now", -2}, {CheckWrite, "write now", -3},
               {CheckExclusive, "exclusive wait", -4}};
  for (const Case& C : Cases) {
    Rel.Calls.clear();
    EXPECT_EQ(C.Op(Rel), C.Result);
    EXPECT_EQ(Rel.Calls, std::vector<std::string>{C.Call});
  }
}

// Records 1..9 with the names c, a, b for 5, 2, 9 and x elsewhere.
class BookmarkTest : public IndexedRelationTest {
 protected:
  void SetUp() override {
    Rel.AddColumn(u"Name", StringType(10, true, 6), CVX_COL_NULLABLE);
    Open();
    const char* Names = "xaxxcxxxb";
    for (int32_t i = 0; i < 9; ++i)
      Rel.Add([&](uint8_t* B) { Rel.SetAnsiString(B, 1, std::string(1, Names[i]), false); });
  }
  // The buffer is sized by Count() before WriteTo fills it. Deleted entries do not show up here,
  // though Size() can still count them.
  static std::vector<int32_t> Live(const TCvxBookmarkList& L) {
    std::vector<int32_t> Out(static_cast<size_t>(L.Count()));
    L.WriteTo(Out.data());
    return Out;
  }
  static TCvxBookmarkList& Fill(TCvxBookmarkList& L, std::initializer_list<int32_t> RecNos) {
    for (int32_t R : RecNos) L.Append(R);
    return L;
  }
};

TEST_F(BookmarkTest, SortsByAnIndexExpression) {
  TCvxBookmarkList L;
  Fill(L, {5, 2, 9});
  EXPECT_EQ(SortBookmarks(Rel, u"Name", L), 0);
  EXPECT_EQ(Live(L), (std::vector<int32_t>{2, 9, 5}));
  EXPECT_EQ(Rel.ReadLocks, 0);

  TCvxBookmarkList Equal;
  Fill(Equal, {8, 3, 5, 1});
  // Delete takes the record number, not a position. The three left all have the name x, and the
  // descending key does not turn their record order round.
  Equal.Delete(5);
  EXPECT_EQ(SortBookmarks(Rel, u"-Name", Equal), 0);
  EXPECT_EQ(Live(Equal), (std::vector<int32_t>{1, 3, 8}));  // equal keys in record order

  TCvxBookmarkList Calculated;
  Fill(Calculated, {1, 9, 2});
  EXPECT_EQ(SortBookmarks(Rel, u"(Name)", Calculated), 0);
  EXPECT_EQ(Live(Calculated), (std::vector<int32_t>{2, 9, 1}));

  TCvxBookmarkList Empty;
  EXPECT_EQ(SortBookmarks(Rel, u"Name", Empty), 0);
  EXPECT_EQ(Empty.Count(), 0);
}

TEST_F(BookmarkTest, BadExpressionsAndLocksLeaveTheListAlone) {
  TCvxBookmarkList L;
  Fill(L, {5, 2, 9});
  // An unknown column in the expression is answered with -98, a refused read lock below with its
  // own code -30.
  EXPECT_EQ(SortBookmarks(Rel, u"Plz", L), -98);
  EXPECT_EQ(Live(L), (std::vector<int32_t>{5, 2, 9}));
  Rel.BeginReadResult = -30;
  EXPECT_EQ(SortBookmarks(Rel, u"Name", L), -30);
  EXPECT_EQ(Live(L), (std::vector<int32_t>{5, 2, 9}));
}

TEST_F(BookmarkTest, InsertsIntoAListInIndexOrder) {
  const TCvxIndexNo No = Index(u"ByName", u"Name");
  TCvxBookmarkList L;
  InsertRecordIntoBookmarks(Rel, 5, L, No);
  EXPECT_EQ(Live(L), std::vector<int32_t>{5});
  // The names a, b, c put 2, 9, 5 in front; 1, 3 and 7 all have x and follow by record number.
  for (int32_t RecNo : {2, 9, 1, 3, 7}) InsertRecordIntoBookmarks(Rel, RecNo, L, No);
  EXPECT_EQ(Live(L), (std::vector<int32_t>{2, 9, 5, 1, 3, 7}));
  EXPECT_EQ(Rel.ReadLocks, 0);

  // The list has six entries with 9 marked as deleted. The insertion drops that entry before the
  // refused lock stops it, so the size becomes 5 and record 4 is missing.
  L.Delete(9);
  Rel.BeginReadResult = -30;
  InsertRecordIntoBookmarks(Rel, 4, L, No);
  EXPECT_EQ(L.Size(), 5);  // compressed, nothing inserted
  EXPECT_EQ(Live(L), (std::vector<int32_t>{2, 5, 1, 3, 7}));
}

}  // namespace
