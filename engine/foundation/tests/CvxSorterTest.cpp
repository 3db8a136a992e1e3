/*
 * Exercises a sorter that collects byte records, orders them through a caller's comparison and
 * reads them back. The calls run InitSort, optionally InitSortVar, one ToSort per record,
 * SortStart, reads until SortEmpty, and ExitSort. With a save stack, a second InitSort sets the
 * running sort aside and ExitSort brings it back. The sort variable is a call counter here, which
 * shows for which sort a comparison ran.
 */
#include "CvxSorter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Orders int32 keys; counts the calls through the SortVar it is given.
bool LessInt(const void* X, const void* Y, void* Z, uint16_t Options, bool&) {
  if (Z) ++*static_cast<int*>(Z);
  int32_t a, b;
  // Copied rather than cast, since a record's bytes need not be aligned for an int32.
  std::memcpy(&a, X, 4);
  std::memcpy(&b, Y, 4);
  // Strict in both directions, so equal keys such as the two 3s give false either way round.
  return Options == 1 ? a > b : a < b;
}

std::vector<int32_t> ReadAll(TCvxSorter& S) {
  std::vector<int32_t> Out;
  int32_t V[2];
  while (!S.SortEmpty()) {
    EXPECT_GT(S.FromSort(V), 0);
    Out.push_back(V[0]);
  }
  return Out;
}

void Collect(TCvxSorter& S, const std::vector<int32_t>& Keys) {
  for (int32_t K : Keys) S.ToSort(&K, 4);
}

// A sort begun on a sorter bound to a save stack, counting comparisons.
class CvxSorterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    S.InitSort();
    S.InitSortVar(&Calls);
  }
  TCvxStack Stack;
  TCvxSorter S{&Stack};
  int Calls = 0;
};

}  // namespace

TEST_F(CvxSorterTest, SortsWithTheCallersOrderAndOptions) {
  Collect(S, {5, 3, 9, 1, 7, 3, 0, -2});
  S.SortStart(LessInt, 0);
  EXPECT_EQ(ReadAll(S), (std::vector<int32_t>{-2, 0, 1, 3, 3, 5, 7, 9}));
  EXPECT_GT(Calls, 0);
  // A second SortStart orders the same eight records anew, although they have been read; option 1
  // reverses the comparison.
  S.SortStart(LessInt, 1);
  EXPECT_EQ(ReadAll(S), (std::vector<int32_t>{9, 7, 5, 3, 3, 1, 0, -2}));
  // Rewinds for another read without sorting again.
  S.ToStart();
  EXPECT_EQ(ReadAll(S).size(), 8u);
  S.ExitSort();
  EXPECT_EQ(Stack.StackGetTopSize(), 0);
}

TEST(CvxSorter, ReadingPastTheEndSetsSortError) {
  TCvxSorter S(nullptr);
  S.InitSort();
  S.SortStart(LessInt, 0);  // an empty sort is sorted
  int32_t V = 0;
  EXPECT_TRUE(S.SortEmpty());
  EXPECT_EQ(S.FromSort(&V), -1);
  EXPECT_TRUE(S.SortError());
  S.ClearSort();
  EXPECT_FALSE(S.SortError());
  std::u16string W = u"stale";
  S.WStrFromSort(W);
  EXPECT_TRUE(S.SortError());
  EXPECT_EQ(W, u"");
}

TEST_F(CvxSorterTest, NestedSortLeavesTheOuterSortAsItWas) {
  Collect(S, {3, 1, 2});
  S.SortStart(LessInt, 0);
  int32_t V;
  // The result is the size of the record, 4 bytes for an int32.
  ASSERT_EQ(S.FromSort(&V), 4);
  EXPECT_EQ(V, 1);

  S.InitSort();
  EXPECT_EQ(Stack.StackGetTopSize(), 1);
  int Inner = 0;
  S.InitSortVar(&Inner);
  EXPECT_TRUE(S.SortEmpty());
  Collect(S, {30, 10, 20});
  S.SortStart(LessInt, 0);
  EXPECT_EQ(ReadAll(S), (std::vector<int32_t>{10, 20, 30}));
  S.ExitSort();
  EXPECT_GT(Inner, 0);

  EXPECT_EQ(S.GetSortVar(), &Calls);
  // The outer sort had already given out 1, so its read position must survive the inner sort for 2
  // and 3 to follow.
  EXPECT_EQ(ReadAll(S), (std::vector<int32_t>{2, 3}));
  Collect(S, {0});  // the outer sort still collects after the inner one ended
  S.SortStart(LessInt, 0);
  EXPECT_EQ(ReadAll(S), (std::vector<int32_t>{0, 1, 2, 3}));
  S.ExitSort();
  EXPECT_EQ(Stack.GetStackPosition(), nullptr);
}

TEST(CvxSorter, WideStringsRoundTrip) {
  TCvxSorter S(nullptr);
  S.InitSort();
  for (const char16_t* T : {u"b\u0151", u"", u"a"}) S.WStrToSort(T);
  S.SortStart(
      [](const void* X, const void* Y, void*, uint16_t, bool&) {
        // A string record begins with its length in 16-bit units, followed by the characters. The
        // comparison must take the length from there, and a length of 0 gives the empty string,
        // which sorts first.
        const auto* a = static_cast<const uint16_t*>(X);
        const auto* b = static_cast<const uint16_t*>(Y);
        return std::u16string(reinterpret_cast<const char16_t*>(a + 1), a[0]) <
               std::u16string(reinterpret_cast<const char16_t*>(b + 1), b[0]);
      },
      0);
  std::u16string W;
  S.WStrFromSort(W);
  EXPECT_EQ(W, u"");
  S.WStrFromSort(W);
  EXPECT_EQ(W, u"a");
  S.WStrFromSort(W);
  EXPECT_EQ(W, u"b\u0151");
  EXPECT_FALSE(S.SortError());
  // 16383 characters and the length word would take 32768 bytes, one more than a signed 16-bit
  // size can hold.
  EXPECT_THROW(S.WStrToSort(std::u16string(16383, u'x')), std::length_error);
  S.ExitSort();
}
