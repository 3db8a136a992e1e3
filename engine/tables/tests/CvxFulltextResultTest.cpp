/*
 * Checks a set of full-text hits: one bit per record number from 1 to a count, combined in place
 * with other sets, bit arrays and bookmark lists. ResultOf fills a set through AppendReference,
 * the operation under test runs on it, and Hits or Live reads the outcome back as a plain list to
 * compare. Each test builds its own sets, so the tests share no state.
 */
#include "engine/tables/CvxFulltextResult.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/foundation/CvxBookmarkList.h"

namespace {

std::vector<int32_t> Hits(const TCvxFulltextResult& R) {
  std::vector<int32_t> Out;
  for (int32_t RecNo = 1; RecNo <= R.MaxRecordCount(); ++RecNo)
    if (R.IsIncluded(RecNo)) Out.push_back(RecNo);
  return Out;
}

std::unique_ptr<TCvxFulltextResult> ResultOf(int32_t Count, std::initializer_list<int32_t> RecNos) {
  auto R = std::make_unique<TCvxFulltextResult>(Count);
  for (int32_t RecNo : RecNos) R->AppendReference(RecNo, 5);
  return R;
}

std::vector<int32_t> Live(const TCvxBookmarkList& L) {
  std::vector<int32_t> Out(static_cast<size_t>(L.Count()));
  L.WriteTo(Out.data());
  return Out;
}

}  // namespace

TEST(CvxFulltextResult, MarksOnlyRecordsWithinTheCount) {
  // 11, 0 and -3 lie outside 1 to 10, so adding them must leave no trace.
  auto R = ResultOf(10, {1, 10, 11, 0, -3});
  EXPECT_EQ(Hits(*R), (std::vector<int32_t>{1, 10}));
  EXPECT_FALSE(R->IsIncluded(11));
  EXPECT_FALSE(R->IsIncluded(0));
  R->RemoveReference(10);
  R->RemoveReference(11);
  EXPECT_EQ(Hits(*R), (std::vector<int32_t>{1}));
  EXPECT_EQ(R->GetRelevance(0), 0);
  R->Fill();
  EXPECT_EQ(Hits(*R).size(), 10u);
  EXPECT_EQ(R->HitList().nBits(), 10);
  R->Clear();
  EXPECT_TRUE(Hits(*R).empty());
}

TEST(CvxFulltextResult, ShorteningHidesTheHitsBeyondTheNewCount) {
  auto R = ResultOf(20, {3, 15});
  R->SetMaxRecordCount(10);
  EXPECT_EQ(R->MaxRecordCount(), 10);
  EXPECT_EQ(Hits(*R), (std::vector<int32_t>{3}));
  EXPECT_FALSE(R->IsIncluded(15));
}

TEST(CvxFulltextResult, CopyIsIndependent) {
  TCvxFulltextResult R({2, 5}, u"joke & pun", 8);
  R.AppendReference(4, 0);
  auto C = R.Clone();
  EXPECT_EQ(C->Columns(), (TCvxColumnArray{2, 5}));
  EXPECT_EQ(C->SearchExpression(), u"joke & pun");
  C->AppendReference(6, 0);
  EXPECT_EQ(Hits(*C), (std::vector<int32_t>{4, 6}));
  EXPECT_EQ(Hits(R), (std::vector<int32_t>{4}));
}

TEST(CvxFulltextResult, CombinesHitLists) {
  struct Case {
    const char* Name;
    void (TCvxFulltextResult::*Op)(const TCvxFulltextResult&);
    std::vector<int32_t> Expected;
  } Cases[] = {
      {"and", &TCvxFulltextResult::AndFTResult, {2}},
      {"or", &TCvxFulltextResult::OrFTResult, {1, 2, 3}},
      {"or not", &TCvxFulltextResult::OrNotFTResult, {1, 2, 4, 5, 6, 7, 8}},
  };
  // Each case needs a fresh A because the operator overwrites it. For "or not", the complement of
  // {2, 3} within 8 is {1, 4, 5, 6, 7, 8}, and joining {1, 2} gives all but 3.
  for (const Case& C : Cases) {
    auto A = ResultOf(8, {1, 2});
    auto B = ResultOf(8, {2, 3});
    ((*A).*C.Op)(*B);
    EXPECT_EQ(Hits(*A), C.Expected) << C.Name;
  }
}

TEST(CvxFulltextResult, OrNotWithAShorterResultCombinesTheCommonBytesOnly) {
  // 24 records take three bytes and B has one. Only records 1 to 8 gain the complement of {1}; 20
  // sits in the third byte and stays as it was.
  auto A = ResultOf(24, {20});
  auto B = ResultOf(8, {1});
  A->OrNotFTResult(*B);
  EXPECT_EQ(Hits(*A), (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8, 20}));
}

TEST(CvxFulltextResult, BitArrayIntersectionAndCopy) {
  auto R = ResultOf(8, {1, 3, 5});
  TCvxBitArray Bits(8, false);
  // Bits count from 0 and records from 1, so bits 2 and 6 stand for records 3 and 7.
  Bits.SetBit(2);
  Bits.SetBit(6);
  R->IntersectWithBitArray(Bits);
  EXPECT_EQ(Hits(*R), (std::vector<int32_t>{3}));
  R->CopyFromBitArray(Bits);
  EXPECT_EQ(Hits(*R), (std::vector<int32_t>{3, 7}));
}

TEST(CvxFulltextResult, AppliesToBookmarks) {
  auto R = ResultOf(6, {2, 4, 6});
  // Against the list {5, 4, 1, 2}, mode 1 puts the hits in its place, 2 drops the shared members
  // and appends the hits it lacked, 3 only drops, 6 keeps only the shared ones and 4 leaves it
  // alone.
  struct Case {
    int16_t Mode;
    std::vector<int32_t> Expected;
  } Cases[] = {
      {1, {2, 4, 6}}, {2, {5, 1, 6}}, {3, {5, 1}}, {6, {4, 2}}, {4, {5, 4, 1, 2}},
  };
  for (const Case& C : Cases) {
    TCvxBookmarkList L;
    for (int32_t RecNo : {5, 4, 1, 2}) L.Append(RecNo);
    R->ApplyToBookmarks(L, C.Mode);
    EXPECT_EQ(Live(L), C.Expected) << "mode " << C.Mode;
  }
}

TEST(CvxFulltextResult, FlippingTwiceRestoresTheMembers) {
  auto R = ResultOf(6, {2, 3});
  TCvxBookmarkList L;
  for (int32_t RecNo : {3, 5}) L.Append(RecNo);
  R->ApplyToBookmarks(L, 2);
  R->ApplyToBookmarks(L, 2);
  // The first flip gives {5, 2} and the second {5, 3}: the members return but not their order.
  auto Members = Live(L);
  std::sort(Members.begin(), Members.end());
  EXPECT_EQ(Members, (std::vector<int32_t>{3, 5}));
}
