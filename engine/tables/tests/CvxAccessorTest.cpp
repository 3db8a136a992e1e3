#include "engine/tables/CvxAccessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/tables/CvxRelationIndex.h"
#include "platform/rtl/Unicode.h"
#include "engine/tables/tests/CvxIndexedTestRelation.h"
#include "platform/rtl/Unicode.h"
#include "platform/text/CodePage.h"

using namespace cvxtest;

namespace {

// A condition deciding by a function of the record buffer.
class TTestCondition : public TCvxCondition {
 public:
  using TTest = std::function<bool(const uint8_t*)>;
  explicit TTestCondition(TTest Test) : TCvxCondition(u"test"), FTest(std::move(Test)) {}
  TCvxExpressionSyntax Syntax() const override { return tesCorvoSQL; }
  std::unique_ptr<TCvxCondition> Clone() const override { return std::make_unique<TTestCondition>(FTest); }
  void Prepare(const TCvxRltnIdxSet&, TCvxRltnIdx, TCvxPrepareOptions) override {}
  void Unprepare() override {}
  bool Evaluate(TCvxRltnIdxSet&) override { return false; }
  bool Evaluate(TCvxRltnIdx, uint8_t* RecBuffer) override { return FTest(RecBuffer); }
  TCvxIndexNo FindBestIndexAndBounds(TCvxRltnIdx, TCvxLongIndexInfo*, TCvxLongIndexInfo*) override { return -1; }

 private:
  TTest FTest;
};

// The indexed test relation with writers that keep records, long values and
// record ids, and that notify their accessors as a base table does.
class TEditRelation : public TIndexedRelation {
 public:
  using TIndexedRelation::TIndexedRelation;
  bool RealDelete = true;
  int16_t CheckEditResult = 0;
  int32_t EditLocks = 0;
  int16_t FormulaResult = 0;
  int32_t NextId = 100;
  std::vector<int32_t> CancelledIds;

  bool CanRealDelete() override { return RealDelete; }
  int16_t CheckEdit(int32_t, IRelationListener*) override {
    if (CheckEditResult == 0) ++EditLocks;
    return CheckEditResult;
  }
  int16_t EndEdit(int32_t) override {
    --EditLocks;
    return 0;
  }
  int16_t InitRecord(uint8_t* RecBuffer, bool Preset) override {
    TTestRelation::InitRecord(RecBuffer, Preset);
    if (Preset && HasAuto()) SetRecordId(RecBuffer, ++NextId);
    return 0;
  }
  void CancelAutoNum(int32_t RecordId) override { CancelledIds.push_back(RecordId); }
  int16_t BerechneFormeln(uint8_t*, TCvxCalculationPurposes) override { return FormulaResult; }
  // Answered by every record read where not 0.
  int16_t ReadResult = 0;
  int16_t ReadRecord(int32_t RecNo, uint8_t* RecBuffer) override {
    return ReadResult != 0 ? ReadResult : TIndexedRelation::ReadRecord(RecNo, RecBuffer);
  }
  int32_t AppendRecord(const uint8_t* RecBuffer, const TCvxBlobDataList& Blobs) override {
    std::vector<uint8_t> Record(RecBuffer, RecBuffer + RecordSize());
    StoreBlobs(Record.data(), Blobs);
    Records.push_back(Record);
    NotifyRelationChanged();
    return RecordCount();
  }
  int16_t ReplaceRecord(const uint8_t* RecBuffer, const uint8_t*, const TCvxBlobDataList& Blobs,
                        int32_t RecNo) override {
    Records[static_cast<size_t>(RecNo - 1)].assign(RecBuffer, RecBuffer + RecordSize());
    StoreBlobs(Records[static_cast<size_t>(RecNo - 1)].data(), Blobs);
    NotifyRecordChanged(RecNo);
    return 0;
  }
  // Real deletes move the last record into the gap.
  int16_t DeleteRecord(const uint8_t*, int32_t RecNo) override {
    const int32_t Last = RecordCount();
    int32_t Moved = 0;
    if (RealDelete) {
      if (RecNo != Last) {
        Records[static_cast<size_t>(RecNo - 1)] = Records.back();
        Moved = Last;
      }
      Records.pop_back();
    }
    NotifyRecordDeleted(RecNo, Moved);
    return 0;
  }

 // Wide memos are stored as their UTF-16 bytes.
  int16_t ReadBlobDataWide(int16_t, int32_t BlockIdx, std::u16string& BlobData) override {
    const std::string& S = Blocks.at(static_cast<size_t>(BlockIdx));
    BlobData.assign(S.size() / 2, u'\0');
    std::memcpy(BlobData.data(), S.data(), BlobData.size() * 2);
    return 0;
  }
  using TTestRelation::ReadBlobDataWide;

 private:
  static std::string WideBytes(const std::u16string& Text) {
    return std::string(reinterpret_cast<const char*>(Text.data()), Text.size() * 2);
  }
  void StoreBlobs(uint8_t* Record, const TCvxBlobDataList& Blobs) {
    for (const TCvxBlobData& B : Blobs) {
      if (B.FieldNo < 1) continue;
      Blocks.push_back(GetDataType(B.FieldNo) == ctWideMemo ? WideBytes(B.WideData) : B.AnsiData);
      SetBlockIdx(Record, B.FieldNo, static_cast<int32_t>(Blocks.size()) - 1);
    }
  }
};

constexpr int16_t kEnd = -19;
enum { fName = 1, fNr = 2, fId = 3, fMemo = 4, fBlob = 5, fWide = 6 };

class AccessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Rel.AddColumn(u"Name", StringType(20, true, 6), CVX_COL_NULLABLE);
    Rel.AddColumn(u"Nr", PlainType(ctLongInt, true, 6), CVX_COL_NULLABLE);
    Rel.AddColumn(std::make_unique<TCvxRecordIdColumnDef>(u"Id", PlainType(ctRecordId, false, 6), 0, u""));
    Rel.AddColumn(u"Memo", PlainType(ctMemo, true, 6), CVX_COL_NULLABLE);
    Rel.AddColumn(u"Blob", PlainType(ctBlob, true, 6), CVX_COL_NULLABLE);
    Rel.AddColumn(u"Wide", PlainType(ctWideMemo, true, 6), CVX_COL_NULLABLE);
    ASSERT_EQ(Rel.Open(false), 0);
    Services.SetLockingTimeout(0);
  }
  void AddRecords(const std::vector<std::pair<std::string, int32_t>>& Rows) {
    for (auto [Name, Nr] : Rows)
      Rel.Add([&](uint8_t* B) {
        Rel.SetAnsiString(B, fName, Name, false);
        Rel.SetInt32(B, fNr, Nr, false);
        Rel.SetRecordId(B, Rel.RecordCount() * 10 + 10);
      });
  }
  void AddFour() { AddRecords({{"dora", 4}, {"anna", 1}, {"carl", 3}, {"bert", 2}}); }
  TCvxIndexNo Index(const std::u16string& Name, const std::u16string& Specification) {
    const int16_t No = CreateIndex(Rel, Name, Specification, false, 0, nullptr);
    EXPECT_GE(No, 0);
    return static_cast<TCvxIndexNo>(No);
  }
  // The record numbers a walk from First with Next (or Last with Prior) visits.
  static std::vector<int32_t> Walk(TCvxAccessor& A, bool Backwards = false) {
    std::vector<int32_t> Seen;
    for (int16_t R = Backwards ? A.Last() : A.First(); R == 0; R = Backwards ? A.Prior() : A.Next())
      Seen.push_back(A.RecordNo());
    return Seen;
  }
  std::string Name(TCvxAccessor& A) {
    std::string S;
    A.GetAsString(fName, S);
    return S;
  }
  std::unique_ptr<TCvxCondition> NrAboveOf(int32_t Limit) {
    return std::make_unique<TTestCondition>([this, Limit](const uint8_t* B) {
      int32_t Nr = 0;
      Rel.GetInt32(B, fNr, Nr);
      return Nr > Limit;
    });
  }

  TCvxServices Services{1};
  TTestFolder Folder;
  TEditRelation Rel{&Services, u"Kunden", 6, Folder};
};

// ---------------------------------------------------------------------------
// Navigation

TEST_F(AccessorTest, AnEmptyRelationHasNoRecordInAnyDirection) {
  TCvxAccessor A(&Rel, u"t");
  EXPECT_EQ(A.First(), kEnd);
  EXPECT_EQ(A.Last(), kEnd);
  EXPECT_EQ(A.Next(), kEnd);
  EXPECT_EQ(A.Prior(), kEnd);
  EXPECT_EQ(A.RecordCount(), 0);
  EXPECT_EQ(A.RecordNo(), -1);
  EXPECT_EQ(Services.LastErrorCode(), 0);
}

TEST_F(AccessorTest, WalksRecordOrderBothWaysAndKeepsTheLastRecordAtTheEnd) {
  AddFour();
  TCvxAccessor A(&Rel, u"t");
  EXPECT_EQ(A.Prior(), 0);  // from before the first record to the last
  EXPECT_EQ(A.RecordNo(), 4);
  EXPECT_EQ(Walk(A), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(A.RecordNo(), 4);
  EXPECT_EQ(A.Next(), kEnd);
  EXPECT_EQ(A.RecordNo(), 4);
  EXPECT_EQ(Walk(A, true), (std::vector<int32_t>{4, 3, 2, 1}));
  A.SetAccess(100, true);
  EXPECT_EQ(Walk(A), (std::vector<int32_t>{4, 3, 2, 1}));
  A.SetAccess(100, false);
  A.ToBoT();
  EXPECT_EQ(A.MoveBy(3), 0);
  EXPECT_EQ(A.RecordNo(), 3);
  EXPECT_EQ(A.SequenceNo(), 3);
  EXPECT_EQ(A.MoveBy(-5), kEnd);
  EXPECT_EQ(A.RecordNo(), 1);
  EXPECT_EQ(Name(A), "dora");
}

TEST_F(AccessorTest, GotoRecordAcceptsPositionsOfTheRelationOnly) {
  AddFour();
  TCvxAccessor A(&Rel, u"t");
  struct TCase {
    int32_t RecordNo;
    int16_t Result;
    int32_t Position;
  };
  for (const TCase& C : std::vector<TCase>{{2, 0, 2}, {5, kEnd, 2}, {-2, kEnd, 2}, {0, kEnd, 2}, {-1, 0, -1}, {4, 0, 4}}) {
    SCOPED_TRACE(C.RecordNo);
    EXPECT_EQ(A.GotoRecord(C.RecordNo), C.Result);
    EXPECT_EQ(A.RecordNo(), C.Position);
  }
  EXPECT_EQ(A.GotoSequenceNo(3), 3);
  EXPECT_EQ(Name(A), "carl");
}

TEST_F(AccessorTest, AFilterIsAppliedToEveryMoveAndCount) {
  AddFour();  // Nr: 4 1 3 2
  TCvxAccessor A(&Rel, u"t");
  A.SetFilter(NrAboveOf(1));
  EXPECT_TRUE(A.IsFiltered());
  EXPECT_EQ(A.Last(), 0);
  EXPECT_EQ(A.First(), 0);
  EXPECT_EQ(A.RecordNo(), 1);
  EXPECT_EQ(A.Next(), 0);
  EXPECT_EQ(A.RecordNo(), 3);
  EXPECT_EQ(A.SequenceNo(), 3);  // the rejected record 2 is counted
  EXPECT_EQ(Walk(A), (std::vector<int32_t>{1, 3, 4}));
  EXPECT_EQ(A.RecordCount(), 3);
  A.SetFilter(NrAboveOf(3));
  EXPECT_EQ(A.First(), 0);
  EXPECT_EQ(A.Next(), kEnd);  // only rejected records follow: the accepted one stays
  EXPECT_EQ(A.RecordNo(), 1);
  A.SetFilter(NrAboveOf(9));
  EXPECT_EQ(A.First(), kEnd);
  EXPECT_EQ(A.RecordNo(), -1);
}

TEST_F(AccessorTest, AFilterRejectingTheFirstRecordStartsAtTheSecond) {
  AddFour();
  TCvxAccessor A(&Rel, u"t");
  A.SetFilter(std::make_unique<TTestCondition>([this](const uint8_t* B) {
    std::string N;
    Rel.GetAnsiString(B, fName, N);
    return N != "dora";
  }));
  EXPECT_EQ(A.First(), 0);
  EXPECT_EQ(A.RecordNo(), 2);
  EXPECT_EQ(A.SequenceNo(), 2);
}

TEST_F(AccessorTest, AFailingFilterIsSkippedByFirstAndStopsNext) {
  AddFour();
  TCvxAccessor A(&Rel, u"t");
  A.SetFilter(std::make_unique<TTestCondition>([this](const uint8_t* B) {
    int32_t Nr = 0;
    Rel.GetInt32(B, fNr, Nr);
    if (Nr == 4 || Nr == 3) throw ECvxEngine(7, TkqFormatArgs{u"x"});
    return true;
  }));
  EXPECT_EQ(A.First(), 0);
  EXPECT_EQ(A.RecordNo(), 2);
  EXPECT_EQ(A.Next(), -7);
  EXPECT_EQ(A.RecordNo(), 3);
}

TEST_F(AccessorTest, RecordRangesBoundTheWalk) {
  AddFour();
  TCvxAccessor A(&Rel, u"t");
  EXPECT_EQ(A.SetRange(-1, u"2", u"3", u','), 0);
  EXPECT_TRUE(A.HasRange());
  EXPECT_EQ(Walk(A), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(Walk(A, true), (std::vector<int32_t>{3, 2}));
  A.SetRange(-1, u"3", u"9", u',');
  EXPECT_EQ(Walk(A, true), (std::vector<int32_t>{4, 3}));
  A.ClearRange();
  EXPECT_FALSE(A.HasRange());
  EXPECT_EQ(Walk(A).size(), 4u);
}

TEST_F(AccessorTest, BookmarkAccessWalksTheListInItsOrder) {
  AddFour();
  TCvxAccessor A(&Rel, u"t");
  for (int32_t No : {3, 1, 4}) A.Bookmarks().Append(No);
  A.GotoRecord(1);
  A.SetAccess(101, false);
  EXPECT_EQ(A.AccessType(), tatBookmarks);
  EXPECT_EQ(A.SequenceNo(), 2);
  EXPECT_EQ(A.IndexInfoSize(), 4);
  EXPECT_EQ(Walk(A), (std::vector<int32_t>{3, 1, 4}));
  EXPECT_EQ(Walk(A, true), (std::vector<int32_t>{4, 1, 3}));
  EXPECT_EQ(A.RecordCount(), 3);
  EXPECT_EQ(A.GotoSequenceNo(3), 4);
  EXPECT_EQ(A.GotoSequenceNo(4), kEnd);
  EXPECT_TRUE(A.IsValidRecord(3, A.RecordPtr(), nullptr));
  EXPECT_FALSE(A.IsValidRecord(2, A.RecordPtr(), nullptr));
  A.SortBookmarks(u"");
  EXPECT_EQ(Walk(A), (std::vector<int32_t>{1, 3, 4}));
  A.GotoRecord(2);  // not in the list
  A.SetAccess(tatBookmarks, -2, false);
  EXPECT_EQ(A.RecordNo(), 1);
}

// A change to an index from record order, from another index (a range set)
// or from the same index, on each record, before the first and after the
// last: the steps go on from the record's key in the new order, or from its
// start off the records; the range is cleared, the key blocks take the new
// key size and a work key is empty over it, whatever the blocks held.
TEST_F(AccessorTest, AChangeToAnIndexStepsOnFromTheRecordsKeyWithEmptyBoundsAndWorkKeys) {
  AddFour();  // names dora anna carl bert, numbers 4 1 3 2
  const TCvxIndexNo ByName = Index(u"ByName", u"Name");
  const TCvxIndexNo ByNr = Index(u"ByNr", u"Nr");
  // Both orders are anna bert carl dora; their keys differ in size.
  const std::vector<int32_t> Order{2, 4, 3, 1};
  for (const TCvxIndexNo To : {ByName, ByNr}) {
    for (const int32_t From : {-1, static_cast<int32_t>(ByName), static_cast<int32_t>(ByNr)}) {
      for (const bool Reverse : {false, true}) {
        for (int32_t At = -1; At <= 4; ++At) {
          SCOPED_TRACE("to " + std::to_string(To) + " from " + std::to_string(From) + " at " + std::to_string(At) +
                       (Reverse ? " reversed" : ""));
          TCvxAccessor A(&Rel, u"t");
          if (From >= 0) {
            A.SetAccess(static_cast<TCvxSortNo>(From), false);
            EXPECT_EQ(A.SetRange(static_cast<TCvxIndexNo>(From), u"a", u"z", u','), 0);
          }
          std::memset(A.GetIndexWorkInfo(1), 0xA5, static_cast<size_t>(A.IndexInfoSize()));
          if (At >= 1) {
            ASSERT_EQ(A.GotoRecord(At), 0);
          } else if (At == 0) {
            ASSERT_EQ(A.Last(), 0);
            ASSERT_NE(A.Next(), 0);  // past the last
          } else {
            A.ToBoT();
          }
          A.SetAccess(static_cast<TCvxSortNo>(To), Reverse);
          EXPECT_EQ(A.IndexInfoSize(), Rel.GetIndexFile(To)->IndSize());
          EXPECT_FALSE(A.HasRange());
          const auto* Work = reinterpret_cast<const uint8_t*>(A.GetIndexWorkInfo(1));
          EXPECT_TRUE(std::all_of(Work, Work + A.IndexInfoSize(), [](uint8_t B) { return B == 0; }));
          // The walk's order in the direction taken, and where the step goes.
          std::vector<int32_t> Walked = Order;
          if (Reverse) std::reverse(Walked.begin(), Walked.end());
          const auto Place = std::find(Walked.begin(), Walked.end(), At);
          std::vector<int32_t> Expected;
          if (At >= 1) {
            Expected.assign(Place + 1, Walked.end());
          } else if (At == -1) {
            Expected = Walked;
          }
          std::vector<int32_t> Seen;
          for (int16_t R = A.Next(); R == 0 && Seen.size() < 8; R = A.Next()) Seen.push_back(A.RecordNo());
          if (At != 0) {
            EXPECT_EQ(Seen, Expected);
          }
          EXPECT_EQ(Walk(A), Walked);
        }
      }
    }
  }
}

TEST_F(AccessorTest, IndexAccessWalksKeysWithinRangesAndFindsKeys) {
  AddFour();  // names dora anna carl bert
  const TCvxIndexNo ByName = Index(u"ByName", u"Name");
  TCvxAccessor A(&Rel, u"t");
  A.SetAccess(ByName, false);
  EXPECT_EQ(A.AccessType(), tatIndex);
  EXPECT_EQ(Walk(A), (std::vector<int32_t>{2, 4, 3, 1}));
  EXPECT_EQ(A.SequenceNo(), 4);
  EXPECT_EQ(A.Prior(), 0);  // a step back counts down
  EXPECT_EQ(A.RecordNo(), 3);
  EXPECT_EQ(A.SequenceNo(), 3);
  EXPECT_EQ(A.RecordCount(), 4);
  A.SetAccess(ByName, true);
  EXPECT_EQ(Walk(A), (std::vector<int32_t>{1, 3, 4, 2}));
  A.SetAccess(ByName, false);
  EXPECT_EQ(A.SetRange(ByName, u"b", u"carl", u','), 0);
  EXPECT_EQ(Walk(A), (std::vector<int32_t>{4, 3}));
  EXPECT_EQ(Walk(A, true), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(A.RecordCount(), 2);
  EXPECT_EQ(A.GotoSequenceNo(2), 3);
  A.ClearRange();
  EXPECT_EQ(A.GotoSequenceNo(3), 3);
  EXPECT_EQ(A.LocateRecord(ByName, u"dora", u','), 1);
  EXPECT_EQ(A.RecordNo(), 1);
  EXPECT_EQ(A.LocateRecord(ByName, u"do", u','), 0);  // a prefix is no match
  EXPECT_EQ(A.RecordNo(), 1);
  EXPECT_EQ(A.LocateRecord(7, u"dora", u','), -95);
  EXPECT_THROW(A.SetAccess(7, false), ECvxEngine);
  EXPECT_EQ(A.AccessType(), tatIndex);
  EXPECT_EQ(Rel.ReadLocks, 0);
}

// The bounds of a range over a number index are compared in the index's own
// form: every walk, both ways, ascending and descending, with runs of equal
// keys at the bounds and a null below them, gives what the key order gives.
TEST_F(AccessorTest, NumberRangesBoundTheWalkBothWaysInEitherOrder) {
  const std::vector<int32_t> Nrs = {5, 3, 3, 7, 1, 5, 9, 3, 5};
  for (int32_t Nr : Nrs) AddRecords({{"x", Nr}});
  Rel.Add([&](uint8_t* B) { Rel.SetInt32(B, fNr, 0, true); });
  const TCvxIndexNo Up = Index(u"ByNr", u"Nr"), Down = Index(u"ByNrDown", u"-Nr");
  TCvxAccessor A(&Rel, u"t");
  for (const auto& [Low, High] : std::vector<std::pair<int32_t, int32_t>>{{3, 5}, {1, 1}, {4, 4}, {5, 20}, {-9, 3}})
    for (const bool Descending : {false, true})
      for (const bool Reverse : {false, true}) {
        std::vector<int32_t> Expected;
        for (size_t i = 0; i < Nrs.size(); ++i)
          if (Nrs[i] >= Low && Nrs[i] <= High) Expected.push_back(static_cast<int32_t>(i + 1));
        std::stable_sort(Expected.begin(), Expected.end(), [&](int32_t X, int32_t Y) {
          return Descending ? Nrs[X - 1] > Nrs[Y - 1] : Nrs[X - 1] < Nrs[Y - 1];
        });
        if (Reverse) std::reverse(Expected.begin(), Expected.end());
        A.SetAccess(Descending ? Down : Up, Reverse);
        const std::u16string L = Utf8ToUtf16(std::to_string(Descending ? High : Low));
        const std::u16string H = Utf8ToUtf16(std::to_string(Descending ? Low : High));
        ASSERT_EQ(A.SetRange(Descending ? Down : Up, L, H, u','), 0);
        const std::string Case = std::to_string(Low) + ".." + std::to_string(High) + (Descending ? " down" : " up") +
                                 (Reverse ? " reversed" : "");
        EXPECT_EQ(Walk(A), Expected) << Case;
        std::reverse(Expected.begin(), Expected.end());
        EXPECT_EQ(Walk(A, true), Expected) << Case;
      }
}

// A range of one number on an integer index holds the records of that
// number only, walked either way: numbers next to it in any byte, and numbers
// missing from the index (whose search lands on the next one), stay out.
TEST_F(AccessorTest, APointRangeOnANumberHoldsOnlyThatNumbersRecords) {
  AddRecords({{"a", 256}, {"b", 257}, {"c", 512}, {"d", -1}, {"e", 65536}, {"f", 257}, {"g", 0}, {"h", 1 << 24}});
  const TCvxIndexNo ByNr = Index(u"ByNr", u"Nr");
  TCvxAccessor A(&Rel, u"t");
  A.SetAccess(ByNr, false);
  const struct {
    int32_t Nr;
    std::vector<int32_t> Records;
  } Cases[] = {{256, {1}},     {257, {2, 6}}, {258, {}}, {511, {}},       {512, {3}},
               {-1, {4}},      {0, {7}},      {1, {}},   {65535, {}},     {65536, {5}},
               {65537, {}},    {1 << 24, {8}}, {(1 << 24) + 1, {}}, {-2, {}}};
  for (const auto& C : Cases) {
    const std::u16string Text = Utf8ToUtf16(std::to_string(C.Nr));
    ASSERT_EQ(A.SetRange(ByNr, Text, Text, u','), 0);
    EXPECT_EQ(Walk(A), C.Records) << C.Nr;
    EXPECT_EQ(Walk(A, true), std::vector<int32_t>(C.Records.rbegin(), C.Records.rend())) << C.Nr;
  }
  // Bounds the wrong way round hold nothing, also at the number of either.
  ASSERT_EQ(A.SetRange(ByNr, u"512", u"257", u','), 0);
  EXPECT_EQ(Walk(A), std::vector<int32_t>{});
  EXPECT_EQ(Walk(A, true), std::vector<int32_t>{});
}

// An accessor made where another was dropped takes the buffers the relation
// kept from it, and must start as a fresh one does beside it: zeroed buffers,
// record-number access without range or bookmarks, fields on its own buffer.
TEST_F(AccessorTest, AnAccessorMadeAfterADroppedOneStartsAsAFreshOne) {
  AddFour();
  const TCvxIndexNo ByName = Index(u"ByName", u"Name");
  {
    TCvxAccessor Used(&Rel, u"t");
    Used.SetAccess(ByName, false);
    EXPECT_EQ(Used.SetRange(ByName, u"b", u"dora", u','), 0);
    EXPECT_EQ(Used.First(), 0);
    EXPECT_EQ(Name(Used), "bert");
    ASSERT_EQ(Used.Append(), 0);
    Used.SetAsStringA(fName, "emil", false);
    Used.Cancel();
    Used.Bookmarks().Append(3);
  }
  TCvxAccessor Again(&Rel, u"t");
  TCvxAccessor Fresh(&Rel, u"t");
  const size_t Size = static_cast<size_t>(Rel.RecordSize());
  for (TCvxAccessor* A : {&Again, &Fresh}) {
    EXPECT_EQ(A->RecordNo(), -1);
    EXPECT_EQ(A->AccessType(), tatRecordNo);
    EXPECT_FALSE(A->HasRange());
    EXPECT_EQ(A->Bookmarks().Count(), 0);
    EXPECT_EQ(A->Bookmarks().Capacity(), 0);
  }
  // The buffer as made, before any read fills it: switched out, it shows.
  std::vector<uint8_t> Other(Size);
  uint8_t* Own = Again.SwitchRecBuffer(Other.data());
  EXPECT_EQ(std::vector<uint8_t>(Own, Own + Size), std::vector<uint8_t>(Size, 0));
  Again.UnswitchRecBuffer(Own);
  EXPECT_EQ(std::memcmp(Again.CurrentIndexInfoPtr(), Fresh.CurrentIndexInfoPtr(),
                        static_cast<size_t>(Again.IndexInfoSize())), 0);
  EXPECT_EQ(Walk(Again), (std::vector<int32_t>{1, 2, 3, 4}));
  ASSERT_EQ(Again.GotoRecord(2), 0);
  int32_t Nr = 0;
  EXPECT_TRUE(Again.ReadInt32(fNr, Nr));
  EXPECT_EQ(Nr, 1);
  ASSERT_EQ(Again.Append(), 0);
  EXPECT_EQ(Name(Again), "");
  Again.Cancel();
}

// Accessors made and dropped again and again on one relation, the oldest or
// the newest first, while others hold rows: each one made takes what the
// last one dropped left and must start as a fresh one (zeroed current key,
// range and work keys in record order and under each index, its own walks),
// and the holders' walks and places stay as they were.
TEST_F(AccessorTest, AccessorsMadeAndDroppedBesideHoldersStartFreshAndLeaveTheHoldersWhereTheyAre) {
  AddRecords({{"anna", 5}, {"bert", 3}, {"carl", 8}, {"dora", 1}, {"emil", 7}, {"fritz", 2}, {"gerd", 6}, {"hans", 4}});
  const TCvxIndexNo ByName = Index(u"ByName", u"Name");
  const TCvxIndexNo ByNr = Index(u"ByNr", u"Nr");
  const std::vector<int32_t> NamesBertToFritz{2, 3, 4, 5, 6};
  const std::vector<int32_t> NrsTwoToSix{6, 2, 8, 1, 7};
  const std::vector<int32_t> RecordsThreeToFive{3, 4, 5};
  std::vector<uint8_t> Lower(sizeof(TCvxLongIndexInfo)), Upper(sizeof(TCvxLongIndexInfo));
  const auto Zeroed = [](const void* Key, size_t Size) {
    const auto* Bytes = static_cast<const uint8_t*>(Key);
    return std::all_of(Bytes, Bytes + Size, [](uint8_t B) { return B == 0; });
  };
  // Every key the accessor shows is zero, in record order and under each
  // index; each work key is scribbled over afterwards, so that one handed on
  // unzeroed would show.
  const auto ExpectFresh = [&](TCvxAccessor& A, int32_t Made) {
    SCOPED_TRACE("accessor " + std::to_string(Made));
    EXPECT_EQ(A.RecordNo(), -1);
    EXPECT_EQ(A.AccessType(), tatRecordNo);
    EXPECT_FALSE(A.HasRange());
    for (TCvxSortNo Access : {TCvxSortNo{100}, TCvxSortNo{ByNr}, TCvxSortNo{ByName}, TCvxSortNo{ByNr}, TCvxSortNo{100}}) {
      A.SetAccess(Access, false);
      const size_t Size = static_cast<size_t>(A.IndexInfoSize());
      A.GetRange(reinterpret_cast<TCvxLongIndexInfo*>(Lower.data()), reinterpret_cast<TCvxLongIndexInfo*>(Upper.data()));
      EXPECT_TRUE(Zeroed(Lower.data(), Size)) << Access;
      EXPECT_TRUE(Zeroed(Upper.data(), Size)) << Access;
      EXPECT_TRUE(Zeroed(A.CurrentIndexInfoPtr(), Size)) << Access;
      for (int32_t K = 0; K < 3; ++K) {
        EXPECT_TRUE(Zeroed(A.GetIndexWorkInfo(K), Size)) << Access << " work key " << K;
        std::memset(A.GetIndexWorkInfo(K), 0xA5, Size);
      }
    }
    EXPECT_EQ(Walk(A), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  };
  // Each accessor made walks as its kind of use does: a text range under the
  // name index, a number range under the number index, a range of record
  // numbers; it ends on a record inside it.
  const auto Use = [&](TCvxAccessor& A, int32_t Made) {
    SCOPED_TRACE("accessor " + std::to_string(Made));
    switch (Made % 3) {
      case 0:
        A.SetAccess(ByName, false);
        ASSERT_EQ(A.SetRange(ByName, u"bert", u"fritz", u','), 0);
        EXPECT_EQ(Walk(A), NamesBertToFritz);
        EXPECT_EQ(Walk(A, true), std::vector<int32_t>(NamesBertToFritz.rbegin(), NamesBertToFritz.rend()));
        break;
      case 1:
        A.SetAccess(ByNr, false);
        ASSERT_EQ(A.SetRange(ByNr, u"2", u"6", u','), 0);
        EXPECT_EQ(Walk(A), NrsTwoToSix);
        EXPECT_EQ(Walk(A, true), std::vector<int32_t>(NrsTwoToSix.rbegin(), NrsTwoToSix.rend()));
        break;
      default:
        ASSERT_EQ(A.SetRange(-1, u"3", u"5", u','), 0);
        EXPECT_EQ(Walk(A), RecordsThreeToFive);
        break;
    }
    ASSERT_EQ(A.First(), 0);
    ASSERT_EQ(A.Next(), 0);
    // Every byte of the current key and the bounds set, for the next one
    // made to take.
    std::vector<uint8_t> Filled(sizeof(TCvxLongIndexInfo), 0xA5);
    const auto* Key = reinterpret_cast<const TCvxLongIndexInfo*>(Filled.data());
    A.SetRange(A.CurrentIndexNo(), Key, Key);
    std::memset(A.CurrentIndexInfoPtr(), 0xA5, static_cast<size_t>(A.IndexInfoSize()));
  };
  // The holders walk a range each, one step at every turn, around again at
  // its end.
  struct THolder {
    std::unique_ptr<TCvxAccessor> A;
    std::vector<int32_t> Records;
    size_t At = 0;
  };
  THolder Holders[2];
  Holders[0] = {std::make_unique<TCvxAccessor>(&Rel, u"h"), NamesBertToFritz};
  Holders[0].A->SetAccess(ByName, false);
  ASSERT_EQ(Holders[0].A->SetRange(ByName, u"bert", u"fritz", u','), 0);
  Holders[1] = {std::make_unique<TCvxAccessor>(&Rel, u"h"), NrsTwoToSix};
  Holders[1].A->SetAccess(ByNr, false);
  ASSERT_EQ(Holders[1].A->SetRange(ByNr, u"2", u"6", u','), 0);
  for (THolder& H : Holders) ASSERT_EQ(H.A->First(), 0);
  struct TLive {
    std::unique_ptr<TCvxAccessor> A;
    int32_t RecordNo;
    std::string Name;
  };
  std::vector<TLive> Live;
  int32_t Made = 0;
  // m: make one; o, n: drop the oldest or the newest one left.
  for (const char Step : std::string("mmonmmmnoommnmooommmmnnnno")) {
    SCOPED_TRACE(std::string("turn ") + Step + " after " + std::to_string(Made) + " made");
    if (Step == 'm') {
      auto A = std::make_unique<TCvxAccessor>(&Rel, u"t");
      ExpectFresh(*A, Made);
      Use(*A, Made);
      ++Made;
      Live.push_back({std::move(A), 0, ""});
      Live.back().RecordNo = Live.back().A->RecordNo();
      Live.back().Name = Name(*Live.back().A);
    } else if (!Live.empty()) {
      Live.erase(Step == 'o' ? Live.begin() : Live.end() - 1);
    }
    for (TLive& L : Live) {
      EXPECT_EQ(L.A->RecordNo(), L.RecordNo);
      EXPECT_EQ(Name(*L.A), L.Name);
    }
    for (THolder& H : Holders) {
      EXPECT_EQ(H.A->RecordNo(), H.Records[H.At]);
      if (++H.At == H.Records.size()) {
        EXPECT_EQ(H.A->Next(), kEnd);
        H.At = 0;
        ASSERT_EQ(H.A->First(), 0);
      } else {
        ASSERT_EQ(H.A->Next(), 0);
      }
    }
  }
}

TEST_F(AccessorTest, LocateRecordMatchesOnlyAllLevels) {
  AddRecords({{"anna", 1}, {"anna", 2}, {"bert", 1}});
  const TCvxIndexNo No = Index(u"ByNameNr", u"Name, Nr");
  TCvxAccessor A(&Rel, u"t");
  A.SetAccess(No, false);
  A.GotoRecord(3);
  EXPECT_EQ(A.LocateRecord(No, u"anna", u','), 0);
  EXPECT_EQ(A.RecordNo(), 3);
  EXPECT_EQ(A.LocateRecord(No, u"anna,2", u','), 1);
  EXPECT_EQ(A.RecordNo(), 2);
}

TEST_F(AccessorTest, SetAccessToAnIndexThatCannotBeOpenedRaises95) {
  AddFour();
  TCvxAccessor A(&Rel, u"t");
  try {
    A.SetAccess(12, false);
    FAIL() << "no exception";
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 95);
  }
  EXPECT_EQ(A.AccessType(), tatRecordNo);
}

TEST_F(AccessorTest, PushAndPopRestoreAccessKeyAndRange) {
  AddFour();
  const TCvxIndexNo ByName = Index(u"ByName", u"Name");
  const TCvxIndexNo ByNr = Index(u"ByNr", u"Nr");
  TCvxAccessor A(&Rel, u"t");
  A.SetAccess(ByName, false);
  A.SetRange(ByName, u"b", u"d", u',');
  A.First();
  A.Next();
  std::vector<uint8_t> Lower(static_cast<size_t>(A.IndexInfoSize())), Upper(Lower.size());
  A.GetRange(reinterpret_cast<TCvxLongIndexInfo*>(Lower.data()), reinterpret_cast<TCvxLongIndexInfo*>(Upper.data()));
  const std::vector<uint8_t> Key(reinterpret_cast<uint8_t*>(A.CurrentIndexInfoPtr()),
                                 reinterpret_cast<uint8_t*>(A.CurrentIndexInfoPtr()) + Lower.size());
  A.Push();
  A.SetAccess(ByNr, false);
  A.Last();
  A.Pop();
  EXPECT_EQ(A.CurrentIndexNo(), ByName);
  EXPECT_EQ(A.RecordNo(), 3);
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(A.CurrentIndexInfoPtr()),
                                 reinterpret_cast<uint8_t*>(A.CurrentIndexInfoPtr()) + Lower.size()),
            Key);
  EXPECT_EQ(Walk(A), (std::vector<int32_t>{4, 3}));
  EXPECT_EQ(Services.Stack().StackGetTopSize(), 0);
}

// Each change of access leaves the bounds zeroed at the new key size, also
// where the key size goes back and forth between the orders and indexes.
TEST_F(AccessorTest, EveryChangeOfAccessZeroesTheBoundsAtTheKeySize) {
  AddFour();
  const TCvxIndexNo ByName = Index(u"ByName", u"Name");
  const TCvxIndexNo ByNr = Index(u"ByNr", u"Nr");
  struct TStep {
    TCvxIndexNo No;
    const char16_t* From;
    const char16_t* To;
    std::vector<int32_t> Rows;
  };
  const std::vector<TStep> Steps = {
      {ByName, u"b", u"carl", {4, 3}}, {-1, u"2", u"3", {2, 3}},  {ByNr, u"2", u"3", {4, 3}},
      {ByName, u"a", u"bert", {2, 4}}, {-1, u"1", u"1", {1}},     {ByName, u"c", u"dora", {3, 1}},
      {ByNr, u"1", u"2", {2, 4}},      {ByName, u"d", u"e", {1}}, {-1, u"4", u"4", {4}}};
  TCvxAccessor A(&Rel, u"t");
  for (const TStep& S : Steps) {
    A.SetAccess(S.No < 0 ? tatRecordNo : tatIndex, S.No, false);
    const size_t Size = static_cast<size_t>(A.IndexInfoSize());
    std::vector<uint8_t> Lower(Size + 8, 0xAB), Upper(Size + 8, 0xAB);
    A.GetRange(reinterpret_cast<TCvxLongIndexInfo*>(Lower.data()), reinterpret_cast<TCvxLongIndexInfo*>(Upper.data()));
    std::vector<uint8_t> Expected(Size, 0);
    Expected.resize(Size + 8, 0xAB);
    EXPECT_EQ(Lower, Expected) << S.No;
    EXPECT_EQ(Upper, Expected) << S.No;
    ASSERT_EQ(A.SetRange(S.No, S.From, S.To, u','), 0);
    EXPECT_EQ(Walk(A), S.Rows) << S.No;
  }
}

TEST_F(AccessorTest, FilteredCountsStopAtTenThousandRecords) {
  std::vector<std::pair<std::string, int32_t>> Rows(9999, {"x", 5});
  AddRecords(Rows);
  TCvxAccessor A(&Rel, u"t");
  A.SetFilter(NrAboveOf(1));
  EXPECT_EQ(A.RecordCount(), 9999);
  AddRecords({{"x", 5}});
  EXPECT_EQ(A.RecordCount(), -1);
}

// ---------------------------------------------------------------------------
// Listener duties

TEST_F(AccessorTest, DeletingTheCurrentRecordRepositionsEveryAccessor) {
  AddFour();
  TCvxAccessor A(&Rel, u"a");
  TCvxAccessor B(&Rel, u"b");
  std::vector<std::pair<int32_t, int32_t>> Events;
  B.SetOnRecordDeleted([&](TCvxAccessor* Sender, int32_t Deleted, int32_t Moved) {
    EXPECT_EQ(Sender, &B);
    Events.emplace_back(Deleted, Moved);
  });
  B.Bookmarks().Append(4);
  A.GotoRecord(2);
  B.GotoRecord(4);
  EXPECT_EQ(A.DeleteRecord(), 0);
  EXPECT_EQ(A.RecordNo(), 2);  // the number now holds the moved record
  EXPECT_EQ(Name(A), "bert");
  EXPECT_EQ(B.RecordNo(), 2);
  EXPECT_EQ(B.Bookmarks().GetItem(B.Bookmarks().FindFirst()), 2);
  EXPECT_EQ(Events, (std::vector<std::pair<int32_t, int32_t>>{{2, 4}}));
  A.GotoRecord(3);
  A.DeleteRecord();  // the last record
  EXPECT_EQ(A.RecordNo(), 2);
  Rel.RealDelete = false;
  A.GotoRecord(1);
  A.DeleteRecord();
  EXPECT_EQ(A.RecordNo(), 2);  // the next record number
  Rel.RealDelete = true;
  Rel.Records.resize(1);
  A.GotoRecord(1);
  A.DeleteRecord();
  EXPECT_EQ(A.RecordNo(), -1);
}

TEST_F(AccessorTest, IndexRemovalFollowsTheIndexNumbers) {
  AddFour();
  const TCvxIndexNo First = Index(u"ByName", u"Name");
  const TCvxIndexNo Second = Index(u"ByNr", u"Nr");
  TCvxAccessor A(&Rel, u"t");
  A.SetAccess(Second, false);
  bool Allowed = true;
  A.CanRemoveIndex(Second, Allowed);
  EXPECT_FALSE(Allowed);
  // The relation moves no slot when it drops one: the accessor keeps its number.
  A.IndexRemoved(First);
  EXPECT_EQ(A.CurrentIndexNo(), Second);
  A.IndexRemoved(Second);
  EXPECT_EQ(A.AccessType(), tatRecordNo);
  EXPECT_EQ(A.CurrentIndexNo(), -1);
}

TEST_F(AccessorTest, ACloneWalksFiltersAndHearsThatTheRelationWasEmptied) {
  AddFour();
  TCvxAccessor A(&Rel, u"t");
  A.SetIsUnidirectional(true);
  A.GotoRecord(3);
  auto Clone = TCvxAccessor::CreateClone(A);
  EXPECT_TRUE(Clone->IsUnidirectional());
  EXPECT_EQ(Clone->GetTag(), u"");
  EXPECT_EQ(Clone->RecordNo(), -1);
  Clone->SetFilter(NrAboveOf(2));
  EXPECT_EQ(Walk(*Clone), (std::vector<int32_t>{1, 3}));
  int Emptied = 0;
  Clone->SetOnRelationEmptied([&] { ++Emptied; });
  Clone->Bookmarks().Append(1);
  Rel.NotifyRelationEmptied();
  EXPECT_EQ(Emptied, 1);
  EXPECT_EQ(Clone->RecordNo(), -1);
  EXPECT_EQ(Clone->Bookmarks().Count(), 0);
  EXPECT_EQ(Rel.GetCountAccessors(), 2);
  Clone.reset();
  EXPECT_EQ(Rel.GetCountAccessors(), 1);
}

// ---------------------------------------------------------------------------
// Editing

TEST_F(AccessorTest, AppendWithoutTheRightAnswers34AndChangesNothing) {
  AddFour();
  Rel.SetRights(0);
  TCvxAccessor A(&Rel, u"t");
  A.GotoRecord(2);
  EXPECT_EQ(A.Append(), -34);
  EXPECT_EQ(Services.LastErrorCode(), 34);
  EXPECT_EQ(A.RecordNo(), 2);
  EXPECT_EQ(A.EditState(), esBrowse);
  EXPECT_EQ(A.Edit(), -160);
  EXPECT_EQ(Services.LastErrorCode(), 160);
}

TEST_F(AccessorTest, AppendPostAndCancel) {
  AddFour();
  TCvxAccessor A(&Rel, u"t");
  A.GotoRecord(2);
  ASSERT_EQ(A.Append(), 0);
  EXPECT_EQ(A.EditState(), esAppend);
  EXPECT_EQ(A.RecordNo(), 0);
  EXPECT_EQ(A.GetRecordId(), 101);
  EXPECT_EQ(A.SetAsStringA(fName, "emil", false), 0);
  EXPECT_EQ(Name(A), "emil");
  A.Cancel();
  EXPECT_EQ(A.RecordNo(), 2);
  EXPECT_EQ(A.EditState(), esBrowse);
  EXPECT_EQ(Rel.CancelledIds, (std::vector<int32_t>{101}));
  ASSERT_EQ(A.Append(), 0);
  A.SetAsStringA(fName, "emil", false);
  EXPECT_EQ(A.GotoRecord(0), 0);
  EXPECT_EQ(A.SequenceNo(), -2);
  A.GotoRecord(4);
  EXPECT_EQ(A.Next(), kEnd);  // past the end: the record being appended
  EXPECT_EQ(A.RecordNo(), 0);
  EXPECT_EQ(Name(A), "emil");
  EXPECT_EQ(A.Post(), 0);
  EXPECT_EQ(A.EditState(), esBrowse);
  EXPECT_EQ(A.RecordNo(), 5);
  EXPECT_EQ(Name(A), "emil");
  EXPECT_EQ(A.GotoRecord(0), kEnd);
  Services.ClearLastError();
  EXPECT_EQ(A.Post(), kEnd);
  EXPECT_EQ(Services.LastErrorCode(), 0);
}

TEST_F(AccessorTest, AFailingRecordInitialisationKeepsThePosition) {
  AddFour();
  TCvxAccessor A(&Rel, u"t");
  A.GotoRecord(3);
  Rel.FormulaResult = -70;
  EXPECT_EQ(A.Append(), -70);
  EXPECT_EQ(A.RecordNo(), 3);
  EXPECT_EQ(A.EditState(), esBrowse);
}

TEST_F(AccessorTest, EditPostAndCancelHoldTheEditLock) {
  AddFour();
  TCvxAccessor A(&Rel, u"t");
  TCvxAccessor B(&Rel, u"b");
  A.GotoRecord(2);
  B.GotoRecord(2);
  ASSERT_EQ(A.Edit(), 0);
  EXPECT_EQ(A.EditState(), esEdit);
  EXPECT_TRUE(A.IsEditingRecord(2));
  EXPECT_EQ(Rel.EditLocks, 1);
  A.SetAsStringA(fName, "anne", false);
  EXPECT_EQ(Name(B), "anna");
  EXPECT_EQ(A.Post(), 0);
  EXPECT_EQ(Rel.EditLocks, 0);
  EXPECT_EQ(Name(B), "anne");  // told that the record was rewritten
  ASSERT_EQ(A.Edit(), 0);
  A.SetAsStringA(fName, "xxx", false);
  A.Cancel();
  EXPECT_EQ(Rel.EditLocks, 0);
  EXPECT_EQ(Name(A), "anne");
  Rel.CheckEditResult = -105;
  EXPECT_EQ(A.Edit(), -105);
  EXPECT_EQ(A.EditState(), esBrowse);
  Rel.CheckEditResult = 0;
  ASSERT_EQ(A.Edit(), 0);
  A.GotoRecord(3);
  EXPECT_EQ(A.Post(), kEnd);  // the edited record is no longer current
  EXPECT_EQ(A.EditState(), esEdit);
  A.Cancel();
  EXPECT_EQ(Rel.ReadLocks, 0);
}

TEST_F(AccessorTest, AppendDuplicateCopiesEverythingButTheRecordId) {
  AddFour();
  TCvxAccessor A(&Rel, u"t");
  A.GotoRecord(1);
  ASSERT_EQ(A.Edit(), 0);
  A.SetMemo(fMemo, "memo text");
  A.SetBlob(fBlob, std::string("\x05\x00" "data", 6));
  A.SetWideMemo(fWide, u"wide");
  ASSERT_EQ(A.Post(), 0);
  ASSERT_EQ(A.AppendDuplicate(), 0);
  EXPECT_EQ(Name(A), "dora");
  int32_t Nr = 0;
  EXPECT_TRUE(A.ReadInt32(fNr, Nr));
  EXPECT_EQ(Nr, 4);
  EXPECT_EQ(A.GetRecordId(), 101);
  std::string Memo, Blob;
  std::u16string Wide;
  EXPECT_EQ(A.GetMemo(fMemo, Memo, -1), 0);
  EXPECT_EQ(Memo, "memo text");
  EXPECT_EQ(A.GetBlob(fBlob, Blob, -1), 0);
  EXPECT_EQ(Blob, std::string("\x05\x00" "data", 6));
  EXPECT_EQ(A.GetWideMemo(fWide, Wide, -1), 0);
  EXPECT_EQ(Wide, u"wide");
  ASSERT_EQ(A.Post(), 0);
  EXPECT_EQ(A.GetMemo(fMemo, Memo, -1), 0);
  EXPECT_EQ(Memo, "memo text");
  EXPECT_EQ(Rel.ReadLocks, 0);
}

// ---------------------------------------------------------------------------
// Long values

TEST_F(AccessorTest, BlobsReadAsStoredFormOrAsDataWithTheTypeApart) {
  AddFour();
  Rel.Blocks.push_back(std::string("\x07\x01payload", 9));
  Rel.Blocks.push_back("x");
  Rel.SetBlockIdx(Rel.Records[0].data(), fBlob, 1);
  Rel.SetBlockIdx(Rel.Records[1].data(), fBlob, 2);
  TCvxAccessor A(&Rel, u"t");
  A.GotoRecord(1);
  std::string Stored;
  EXPECT_EQ(A.GetBlob(fBlob, Stored, -1), 0);
  EXPECT_EQ(Stored, std::string("\x07\x01payload", 9));
  int16_t Type = 0;
  ASSERT_EQ(A.InitGetBlob(fBlob, 0, Type), 7);
  EXPECT_EQ(Type, 0x0107);
  std::string Chunk(3, '\0');
  EXPECT_EQ(A.GetBlobChunk(0, 3, Chunk.data()), 0);
  EXPECT_EQ(Chunk, "pay");
  EXPECT_EQ(A.GetBlobChunk(5, 3, Chunk.data()), -49);  // beyond the value
  A.DoneGetBlob();
  EXPECT_FALSE(A.HasPendingBlob(fBlob));
  EXPECT_EQ(A.GetBlobSize(fBlob), 9);
  EXPECT_EQ(A.GetBlob(fBlob, Stored, 4), 0);
  EXPECT_EQ(Stored, std::string("\x07\x01pa", 4));
  A.GotoRecord(2);  // shorter than the type
  EXPECT_EQ(A.InitGetBlob(fBlob, 0, Type), 0);
  EXPECT_EQ(Type, 0);
  EXPECT_EQ(A.GetBlob(fBlob, Stored, -1), 0);
  EXPECT_EQ(Stored, "x");  // the stored form as it stands
  EXPECT_EQ(A.InitGetBlob(fName, 0, Type), -168);
  EXPECT_EQ(Services.LastErrorCode(), 168);
  EXPECT_EQ(Rel.ReadLocks, 0);
}

TEST_F(AccessorTest, MemosAndWideMemosThroughPendingValues) {
  AddFour();
  TCvxAccessor A(&Rel, u"t");
  A.GotoRecord(1);
  ASSERT_EQ(A.Edit(), 0);
  EXPECT_EQ(A.SetWideMemo(fWide, u"abcdefghij"), 0);
  EXPECT_TRUE(A.HasPendingBlob(fWide));
  std::u16string Wide;
  EXPECT_EQ(A.GetWideMemo(fWide, Wide, 3), 0);
  EXPECT_EQ(Wide, u"abc");
  EXPECT_EQ(A.GetBlobSize(fWide), 20);
  std::string Ansi;
  EXPECT_EQ(A.GetAsString(fWide, Ansi), 1);
  EXPECT_EQ(Ansi, "abcdefghij");
  // A memo set again replaces the pending one, and ends a chunked transfer.
  std::string Again;
  EXPECT_EQ(A.InitSetBlob(fMemo, 5), 0);
  EXPECT_EQ(A.SetMemo(fMemo, "first"), 0);
  EXPECT_EQ(A.SetBlobChunk(0, 1, "x"), -49);
  EXPECT_EQ(A.SetMemo(fMemo, "second"), 0);
  EXPECT_EQ(A.GetMemo(fMemo, Again, -1), 0);
  EXPECT_EQ(Again, "second");
  EXPECT_EQ(A.SetMemo(fMemo, ""), 0);
  EXPECT_TRUE(A.HasPendingBlob(fMemo));
  EXPECT_EQ(A.GetBlobSize(fMemo), 0);
  TCvxDataValue Value;
  const CvxData::TCvxDataType* Text = StringType(40, true, 6);
  CvxData::TCvxDataType::InitValue(Value);
  Text->SetAnsiString(Value, "from a value");
  EXPECT_EQ(A.SetValue(fMemo, Value, Text), 0);
  Text->DoneValue(Value);
  ASSERT_EQ(A.Post(), 0);
  std::string Memo;
  EXPECT_EQ(A.GetMemo(fMemo, Memo, 4), 0);
  EXPECT_EQ(Memo, "from");
  std::u16string Unicode;
  EXPECT_EQ(A.GetAsString(fMemo, Unicode), 1);
  EXPECT_EQ(Unicode, u"from a value");
  EXPECT_EQ(A.GetAsString(fWide, Unicode), 1);
  EXPECT_EQ(Unicode, u"abcdefghij");
}

// Every kind of column read as wide text: a text, a number and each long
// kind, filled, empty and null, on stored records and on the work record;
// the answer and text are those of the narrow text widened, of the wide memo
// or of the relation's own text of the field. A read refused with a positive
// code records it with the relation's name, a negative one is answered as it
// is; neither takes the record, which the next read shows. A position
// without a record shows the empty record.
TEST_F(AccessorTest, ColumnsReadAsWideTextAndRefusedReadsAnswerTheirCodes) {
  AddFour();
  Rel.SetAnsiString(Rel.Records[2].data(), fName, "", true);
  Rel.SetInt32(Rel.Records[2].data(), fNr, 0, true);
  const auto Store = [&](int32_t RecNo, int32_t FieldNo, const std::string& Bytes) {
    Rel.Blocks.push_back(Bytes);
    Rel.SetBlockIdx(Rel.Records[static_cast<size_t>(RecNo - 1)].data(), FieldNo,
                    static_cast<int32_t>(Rel.Blocks.size()) - 1);
  };
  Store(1, fMemo, "memo text");
  Store(1, fBlob, std::string("\x07\x01payload", 9));
  Store(1, fWide, std::string("w\0i\0d\0\xF0\0", 8));
  Store(2, fMemo, "");
  Store(2, fWide, "");
  TCvxAccessor A(&Rel, u"t");
  const auto ExpectColumnsAsStored = [&](const std::string& Where) {
    for (int32_t FieldNo : {fName, fNr, fId, fMemo, fBlob, fWide}) {
      SCOPED_TRACE(Where + ", column " + std::to_string(FieldNo));
      std::u16string Wide;
      const int16_t Answer = A.GetAsString(FieldNo, Wide);
      std::u16string Expected;
      int16_t ExpectedAnswer;
      if (FieldNo == fMemo || FieldNo == fBlob) {
        std::string Narrow;
        ExpectedAnswer = A.GetAsString(FieldNo, Narrow);
        Expected = AnsiToUtf16(Narrow);
      } else if (FieldNo == fWide) {
        ExpectedAnswer = A.GetWideMemo(FieldNo, Expected, -1);
        if (!Expected.empty()) ExpectedAnswer = 1;
      } else {
        ExpectedAnswer = Rel.GetAsStringW(A.RecordPtr(), FieldNo, Expected);
      }
      EXPECT_EQ(Answer, ExpectedAnswer);
      EXPECT_EQ(Wide, Expected);
    }
  };
  for (int32_t RecNo = 1; RecNo <= 4; ++RecNo) {
    ASSERT_EQ(A.GotoRecord(RecNo), 0);
    ExpectColumnsAsStored("record " + std::to_string(RecNo));
  }
  std::u16string Wide;
  ASSERT_EQ(A.GotoRecord(1), 0);
  EXPECT_EQ(A.GetAsString(fMemo, Wide), 1);
  EXPECT_EQ(Wide, u"memo text");
  EXPECT_EQ(A.GetAsString(fWide, Wide), 1);
  EXPECT_EQ(Wide, u"wid\u00F0");
  ASSERT_EQ(A.GotoRecord(2), 0);
  EXPECT_EQ(A.GetAsString(fWide, Wide), 0);
  EXPECT_EQ(Wide, u"");
  ASSERT_EQ(A.Edit(), 0);
  ASSERT_EQ(A.SetWideMemo(fWide, u"pending"), 0);
  ASSERT_EQ(A.SetMemo(fMemo, "pending memo"), 0);
  ExpectColumnsAsStored("work record");
  EXPECT_EQ(A.GetAsString(fWide, Wide), 1);
  EXPECT_EQ(Wide, u"pending");
  A.Cancel();

  // Refused reads, each of a record not read yet.
  for (const int16_t Refusal : {int16_t{23}, int16_t{-5}}) {
    SCOPED_TRACE("refused with " + std::to_string(Refusal));
    Services.SetLastError(0, u"");
    ASSERT_EQ(A.GotoRecord(Refusal > 0 ? 3 : 4), 0);
    Rel.ReadResult = Refusal;
    EXPECT_EQ(A.UpdateRecBuf(), Refusal > 0 ? -Refusal : Refusal);
    EXPECT_EQ(Services.LastErrorCode(), Refusal > 0 ? Refusal : 0);
    if (Refusal > 0) {
      EXPECT_NE(Services.LastErrorMsg().find(u"Kunden"), std::u16string::npos);
    }
    Rel.ReadResult = 0;
    std::string Name;
    A.GetAsString(fName, Name);
    EXPECT_EQ(Name, Refusal > 0 ? "" : "bert");
    ExpectColumnsAsStored("after the refusal");
  }
  // No record: before the first and past the last.
  A.ToBoT();
  EXPECT_EQ(A.UpdateRecBuf(), 0);
  EXPECT_EQ(A.GetAsString(fName, Wide), 0);
  EXPECT_EQ(Wide, u"");
  EXPECT_TRUE(std::all_of(A.RecordPtr(), A.RecordPtr() + Rel.RecordSize(), [](uint8_t B) { return B == 0; }));
  EXPECT_EQ(Rel.ReadLocks, 0);
}

TEST_F(AccessorTest, ChunkedWritesBuildTheStoredForm) {
  AddFour();
  TCvxAccessor A(&Rel, u"t");
  A.GotoRecord(3);
  ASSERT_EQ(A.Edit(), 0);
  ASSERT_EQ(A.InitSetBlob(fBlob, 6), 0);
  EXPECT_EQ(A.SetBlobChunk(0, 2, "\x02\x00"), 0);
  EXPECT_EQ(A.SetBlobChunk(2, 4, "abcd"), 0);
  EXPECT_EQ(A.SetBlobChunk(4, 4, "abcd"), -49);
  A.DoneSetBlob();
  EXPECT_EQ(A.GetBlobType(fBlob), 2);
  EXPECT_EQ(A.SetBlobChunk(0, 1, "z"), -49);  // no transfer in progress
  ASSERT_EQ(A.Post(), 0);
  std::string Stored;
  A.GetBlob(fBlob, Stored, -1);
  EXPECT_EQ(Stored, std::string("\x02\x00" "abcd", 6));
}

// ---------------------------------------------------------------------------
// Copying and bookmark lists

TEST_F(AccessorTest, RecordsCopyBetweenAccessorsByColumn) {
  AddFour();
  TCvxAccessor Source(&Rel, u"s");
  TCvxAccessor Target(&Rel, u"t");
  Source.GotoRecord(3);
  ASSERT_EQ(Target.Append(), 0);
  EXPECT_EQ(Target.AssignRecordFrom(Source, false), 0);
  EXPECT_EQ(Name(Target), "carl");
  EXPECT_EQ(Target.GetRecordId(), 101);
  TCvxTransferVector Mapping;
  Mapping.Size = 1;
  Mapping.FieldNos[0][0] = fNr;
  Mapping.FieldNos[1][0] = fName;
  EXPECT_EQ(Target.TransferRecordFrom(Source, Mapping), 0);
  EXPECT_EQ(Name(Target), "3");
  Mapping.FieldNos[0][0] = fName;
  Mapping.FieldNos[1][0] = fNr;
  EXPECT_EQ(Target.AssignRecordFrom(Source, Mapping, false), -44);
  EXPECT_EQ(Services.LastErrorCode(), 44);
  Target.Cancel();
}

TEST_F(AccessorTest, BookmarkListsFromConditions) {
  AddFour();  // Nr: 4 1 3 2
  TCvxAccessor A(&Rel, u"t");
  TCvxBookmarkList List;
  auto Above1 = NrAboveOf(1);
  A.AppendBookmarks(*Above1, nullptr, List);
  EXPECT_EQ(List.Count(), 3);
  auto Above3 = NrAboveOf(3);
  A.RemoveBookmarks(*Above3, List);
  EXPECT_EQ(List.Count(), 2);  // 3 and 4
  List.Append(2);
  auto Above2 = NrAboveOf(2);
  A.IntersectBookmarks(*Above2, List);
  List.Compress();
  ASSERT_EQ(List.Count(), 1);
  EXPECT_EQ(List.GetItem(0), 3);
  EXPECT_EQ(A.AccessType(), tatRecordNo);
  EXPECT_EQ(Rel.ReadLocks, 0);
  TCvxAccessor Reference(&Rel, u"r");
  Reference.SetFilter(NrAboveOf(2));
  TCvxBookmarkList Valid;
  A.AppendBookmarks(*Above1, &Reference, Valid);
  EXPECT_EQ(Valid.Count(), 2);
}

TEST_F(AccessorTest, TakeOverCopiesThePositionAndOnRequestTheAccess) {
  AddFour();
  const TCvxIndexNo ByName = Index(u"ByName", u"Name");
  TCvxAccessor A(&Rel, u"a");
  A.SetAccess(ByName, false);
  A.First();
  A.Next();
  A.Bookmarks().Append(2);
  TCvxAccessor B(&Rel, u"b");
  B.TakeOver(A, tomIgnore);
  EXPECT_EQ(B.RecordNo(), 4);
  EXPECT_EQ(B.AccessType(), tatRecordNo);
  B.TakeOver(A, tomCopy);
  EXPECT_EQ(B.AccessType(), tatIndex);
  EXPECT_EQ(B.Next(), 0);
  EXPECT_EQ(B.RecordNo(), 3);
  EXPECT_EQ(B.Bookmarks().Count(), 1);
  TCvxAccessor C(&Rel, u"c");
  C.TakeOver(A, tomMove);
  EXPECT_EQ(C.Bookmarks().Count(), 1);
  EXPECT_EQ(A.Bookmarks().Count(), 0);
}

// A taken record stands for what reading it gives: the accessor shows the
// bytes it was handed, never the stored record, in every order and from
// every position, and only the work record keeps its own buffer.
TEST_F(AccessorTest, ATakenRecordIsShownAsHandedFromEveryPositionInEveryOrder) {
  AddFour();
  const TCvxIndexNo ByNr = Index(u"ByNr", u"Nr");
  enum TStart { stBoT, stOnIt, stOnOther, stEditingIt, stEditingOther, stAppending };
  constexpr int32_t kNotAsked = -100;
  struct TCase {
    int16_t Access;  // an index number, 100 record order, 101 the bookmarks
    TStart Start;
    std::string Name;      // read after the take
    int32_t SequenceNo;    // asked after the take
    int32_t NextRecordNo;  // where Next goes from there (0: nowhere)
  };
  // Record 3 ("carl", 3) is taken as "zed" with number 9 while the store
  // holds "xavi" there; the bookmarks hold 4, 3, 1. The number index holds
  // 2, 4, 3, 1 in its order, and no key after the taken one.
  const std::vector<TCase> Cases = {
      {100, stBoT, "zed", 3, 4},
      {100, stOnIt, "zed", 3, 4},
      {100, stOnOther, "zed", 3, 4},
      {100, stEditingIt, "carl", 3, 4},
      {100, stEditingOther, "zed", 3, 4},
      {100, stAppending, "zed", 3, 4},
      {101, stBoT, "zed", 2, 1},
      {101, stOnIt, "zed", 2, 1},
      {101, stEditingIt, "carl", 2, 1},
      {101, stEditingOther, "zed", 2, 1},
      {101, stAppending, "zed", 2, 1},
      {ByNr, stBoT, "zed", kNotAsked, 0},
      {ByNr, stOnOther, "zed", kNotAsked, 0},
      {ByNr, stEditingIt, "carl", kNotAsked, 1}};
  std::vector<uint8_t> Taken = Rel.Records[2];
  Rel.SetAnsiString(Taken.data(), fName, "zed", false);
  Rel.SetInt32(Taken.data(), fNr, 9, false);
  const std::vector<uint8_t> Stored = Rel.Records[2];
  for (const TCase& C : Cases) {
    SCOPED_TRACE(testing::Message() << "access " << C.Access << " start " << C.Start);
    Rel.Records[2] = Stored;
    TCvxAccessor A(&Rel, u"t");
    for (int32_t No : {4, 3, 1}) A.Bookmarks().Append(No);
    A.SetAccess(static_cast<TCvxSortNo>(C.Access), false);
    switch (C.Start) {
      case stBoT: break;
      case stOnIt:
      case stEditingIt: ASSERT_EQ(A.GotoRecord(3), 0); break;
      case stOnOther:
      case stEditingOther: ASSERT_EQ(A.GotoRecord(1), 0); break;
      case stAppending: ASSERT_EQ(A.Append(), 0); break;
    }
    if (C.Start == stOnIt || C.Start == stOnOther) {
      ASSERT_EQ(Name(A), C.Start == stOnIt ? "carl" : "dora");
    }
    if (C.Start == stEditingIt || C.Start == stEditingOther) {
      ASSERT_EQ(A.Edit(), 0);
    }
    // What is stored now is never read by the take.
    Rel.SetAnsiString(Rel.Records[2].data(), fName, "xavi", false);
    ASSERT_EQ(A.TakeRecord(3, Taken.data()), 0);
    EXPECT_EQ(A.RecordNo(), 3);
    EXPECT_EQ(Name(A), C.Name);
    if (C.Access == ByNr) {
      // The current key is the key of the bytes in the current buffer.
      const size_t Size = static_cast<size_t>(A.IndexInfoSize());
      std::vector<uint8_t> Key(Size, 0);
      auto* Expected = reinterpret_cast<TCvxLongIndexInfo*>(Key.data());
      const std::vector<uint8_t>& Shown = C.Start == stEditingIt ? Stored : Taken;
      ASSERT_GE(CalcIndexInfo(Rel, Shown.data(), *A.CurrentSortDef(), 3, *Expected), 0);
      EXPECT_EQ(std::memcmp(A.CurrentIndexInfoPtr(), Expected, Size), 0);
    }
    if (C.Start == stEditingIt) {
      // Out of the edit the current buffer shows what the edit read: the
      // take left it alone.
      A.Cancel();
      EXPECT_EQ(Name(A), "carl");
    }
    if (C.SequenceNo != kNotAsked) {
      EXPECT_EQ(A.SequenceNo(), C.SequenceNo);
    }
    const int16_t Next = A.Next();
    EXPECT_EQ(Next == 0 ? A.RecordNo() : 0, C.NextRecordNo);
    A.Cancel();
  }
}

// Listeners leave the relation's list in the order they were registered in,
// whichever of them goes, and only the ones still there hear a change.
TEST_F(AccessorTest, DroppedAccessorsLeaveTheOthersInTheirOrderAndUnheard) {
  AddFour();
  const auto Listed = [this] {
    std::vector<std::u16string> Tags;
    for (int32_t I = 0; I < Rel.GetCountAccessors(); ++I) Tags.push_back(Rel.GetAccessor(I)->GetTag());
    return Tags;
  };
  std::vector<std::unique_ptr<TCvxAccessor>> Made;
  const auto Make = [&](const std::u16string& Tag) {
    Made.push_back(std::make_unique<TCvxAccessor>(&Rel, Tag));
    Made.back()->GotoRecord(static_cast<int32_t>(Made.size() % 4) + 1);
  };
  const auto Drop = [&](const std::u16string& Tag) {
    for (auto It = Made.begin(); It != Made.end(); ++It)
      if ((*It)->GetTag() == Tag) {
        Made.erase(It);
        return;
      }
    FAIL() << "no accessor";
  };
  TTestListener Watcher;
  for (const char16_t* Tag : {u"a", u"b", u"c", u"d", u"e"}) Make(Tag);
  Rel.AddAccessor(&Watcher);
  Make(u"f");
  // Dropped in the middle, first, last, next to last, and the ones made anew.
  const std::vector<std::pair<const char16_t*, std::vector<std::u16string>>> Drops = {
      {u"c", {u"a", u"b", u"d", u"e", u"test", u"f"}},
      {u"a", {u"b", u"d", u"e", u"test", u"f"}},
      {u"f", {u"b", u"d", u"e", u"test"}},
      {u"e", {u"b", u"d", u"test"}},
      {u"g", {u"b", u"d", u"test", u"h"}},
      {u"b", {u"d", u"test", u"h"}},
      {u"h", {u"d", u"test"}},
      {u"d", {u"test"}}};
  for (const auto& [Tag, Left] : Drops) {
    if (std::u16string(Tag) == u"g") {
      Make(u"g");
      Make(u"h");
    }
    Drop(Tag);
    EXPECT_EQ(Listed(), Left) << Utf16ToUtf8(Tag);
    // A change reaches every accessor left, and no dropped one.
    Watcher.Events.clear();
    Rel.NotifyRelationChanged();
    EXPECT_EQ(Watcher.Events, std::vector<std::string>{"changed"});
    for (auto& A : Made) EXPECT_GE(A->RecordNo(), 1);
  }
  Rel.RemoveAccessor(&Watcher);
  EXPECT_EQ(Rel.GetCountAccessors(), 0);
}

}  // namespace
