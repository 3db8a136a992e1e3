// The order of index keys of one number level, which the index search
// compares without the general walk over the levels: it must agree with the
// stored values' comparison at every table level, ascending and descending,
// with nulls, and fall back on the record number for equal keys; so must the
// prepared form a range walk compares its bound with.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/tests/CvxIndexedTestRelation.h"

using namespace cvxtest;

namespace {

struct TKey {
  TKey() { std::memset(&Info, 0, sizeof(Info)); }
  TCvxLongIndexInfo Info;
};

// I LongInt, S Int16, F Float, D Date, all nullable, at the fixture's level.
class NumberKeyOrderTest : public IndexedRelationTest, public ::testing::WithParamInterface<int16_t> {
 protected:
  NumberKeyOrderTest() : IndexedRelationTest(GetParam()) {}
  void SetUp() override {
    const int16_t Level = GetParam();
    Rel.AddColumn(u"I", PlainType(ctLongInt, true, Level), CVX_COL_NULLABLE);
    Rel.AddColumn(u"S", PlainType(ctInt16, true, Level), CVX_COL_NULLABLE);
    Rel.AddColumn(u"F", PlainType(ctFloat, true, Level), CVX_COL_NULLABLE);
    Rel.AddColumn(u"D", PlainType(ctDate, true, Level), CVX_COL_NULLABLE);
    Open();
  }
  std::vector<uint8_t> Record(std::optional<int32_t> V) {
    auto B = Rel.NewBuffer();
    const int32_t X = V.value_or(0);
    Rel.SetInt32(B.data(), 1, X, !V);
    Rel.SetInt16(B.data(), 2, static_cast<int16_t>(X), !V);
    Rel.SetDouble(B.data(), 3, X / 4.0, !V);
    Rel.SetInt32(B.data(), 4, 700000 + X, !V);
    return B;
  }
  // Each value's key under D, record numbers counting from 1.
  void MakeKeys(const std::vector<std::optional<int32_t>>& Values, const TCvxSortDef& D, std::vector<TKey>& Keys) {
    Keys.assign(Values.size(), TKey());
    for (size_t i = 0; i < Values.size(); ++i)
      ASSERT_GE(CalcIndexInfo(Rel, Record(Values[i]).data(), D, static_cast<int32_t>(i + 1), Keys[i].Info), 0);
  }
  // The stored values' order of two keys of level L, its direction taken.
  int StoredOrder(const TKey& A, const TKey& B, const TCvxSortLevel& L, bool NullByte) {
    const int Order = CompareFields(Rel, A.Info.Key, B.Info.Key, L.ColumnType, L.Size, L.Size, L.Size, NullByte,
                                    CVX_LOCALE_BUILTIN, TStrCmpOptions());
    return L.Descending ? -Order : Order;
  }
};

TEST_P(NumberKeyOrderTest, AgreesWithTheStoredValues) {
  const std::vector<std::optional<int32_t>> Values = {std::nullopt, -300, -5, 3, 3, 300, 20000, std::nullopt};
  for (const char16_t* Spec : {u"I", u"-I", u"S", u"-S", u"F", u"-F", u"D", u"-D"}) {
    const std::u16string Name = std::u16string(u"By") + (Spec[0] == u'-' ? u"Down" : u"Up") + Spec[Spec[0] == u'-'];
    const TCvxSortDef& D = DefOf(Index(Name, Spec));
    ASSERT_EQ(D.LevelCount, 1);
    const TCvxSortLevel& L = D.Items[0];
    const bool NullByte = Rel.GetColumnDef(L.FieldNo)->HasNullByte();
    // The prepared form serves the 32-bit levels with no null byte or one
    // from table level 6 on, and answers as the general one.
    TCvxNumberKeyLess Prepared;
    const bool Int32 = L.ColumnType == ctLongInt || L.ColumnType == ctDate;
    EXPECT_EQ(Prepared.Prepare(Rel, D), Int32 && (!NullByte || GetParam() >= 6)) << std::string(Name.begin(), Name.end());
    std::vector<TKey> Keys;
    ASSERT_NO_FATAL_FAILURE(MakeKeys(Values, D, Keys));
    for (size_t i = 0; i < Values.size(); ++i)
      for (size_t j = 0; j < Values.size(); ++j) {
        const int Expected = StoredOrder(Keys[i], Keys[j], L, NullByte);
        bool Unique = true;
        EXPECT_EQ(IndexLess(Rel, &Keys[i].Info, &Keys[j].Info, D, TStrCmpOptions(), Unique),
                  Expected < 0 || (Expected == 0 && i < j))
            << std::string(Name.begin(), Name.end()) << " keys " << i << " and " << j;
        EXPECT_EQ(Unique, Expected != 0) << std::string(Name.begin(), Name.end()) << " keys " << i << " and " << j;
        if (!Prepared.Serves(D)) continue;
        bool PreparedUnique = true;
        EXPECT_EQ(Prepared.Less(&Keys[i].Info, &Keys[j].Info, PreparedUnique), Expected < 0 || (Expected == 0 && i < j))
            << std::string(Name.begin(), Name.end()) << " keys " << i << " and " << j;
        EXPECT_EQ(PreparedUnique, Expected != 0);
        EXPECT_EQ(Prepared.CompareValues(&Keys[i].Info, &Keys[j].Info) < 0, Expected < 0);
      }
    // Values apart compare apart, so the comparison above is not all ties.
    EXPECT_NE(CompareFields(Rel, Keys[1].Info.Key, Keys[5].Info.Key, L.ColumnType, L.Size, L.Size, L.Size, NullByte,
                            CVX_LOCALE_BUILTIN, TStrCmpOptions()),
              0);
  }
}

// The index file's order names the shape of the items its prepared
// comparison compares, for a tree that compares such items itself: exactly
// where that comparison is the one of a 32-bit number level, with its null
// byte and direction; the shape's own comparison answers as the stored
// values do, at the number limits, for nulls and equal keys.
TEST_P(NumberKeyOrderTest, TheIndexOrderNamesTheShapeOfItsPreparedComparison) {
  const std::vector<std::optional<int32_t>> Values = {std::nullopt, -2000000000, -300, -1, 0,
                                                      3,            3,           300,  2000000000, std::nullopt};
  const TVglFun Order = IndexFileKeyOrder(Rel);
  const TCvxBoundLess* Bound = Order.target<TCvxBoundLess>();
  ASSERT_TRUE(Bound && Bound->Prepare && Bound->Shape);
  for (const char16_t* Spec : {u"I", u"-I", u"S", u"-S", u"F", u"-F", u"D", u"-D"}) {
    const std::u16string Name = std::u16string(u"By") + (Spec[0] == u'-' ? u"Down" : u"Up") + Spec[Spec[0] == u'-'];
    const std::string Where(Name.begin(), Name.end());
    const TCvxSortDef& D = DefOf(Index(Name, Spec));
    const TCvxSortLevel& L = D.Items[0];
    const bool NullByte = Rel.GetColumnDef(L.FieldNo)->HasNullByte();
    const std::unique_ptr<TCvxSortDef> Param = std::make_unique<TCvxSortDef>(D);
    const TCvxBoundLess::TFn Fn = Bound->Prepare(Bound->State.get(), &Param);
    const TCvxItemShape Shape = *Bound->Shape;
    const bool Int32 = L.ColumnType == ctLongInt || L.ColumnType == ctDate;
    ASSERT_EQ(Shape.Kind == TCvxItemShape::Int32, Int32 && (!NullByte || GetParam() >= 6)) << Where;
    if (Shape.Kind == TCvxItemShape::Int32) {
      EXPECT_EQ(Shape.NullByte, NullByte) << Where;
      EXPECT_EQ(Shape.Descending, L.Descending) << Where;
    }
    std::vector<TKey> Keys;
    ASSERT_NO_FATAL_FAILURE(MakeKeys(Values, D, Keys));
    for (size_t i = 0; i < Values.size(); ++i)
      for (size_t j = 0; j < Values.size(); ++j) {
        const int Expected = StoredOrder(Keys[i], Keys[j], L, NullByte);
        const bool Less = Expected < 0 || (Expected == 0 && i < j);
        bool Equal = true;
        EXPECT_EQ(Fn(Bound->State.get(), &Keys[i].Info, &Keys[j].Info, &Param, 0, Equal), Less)
            << Where << " keys " << i << " and " << j;
        EXPECT_EQ(Equal, Expected != 0) << Where << " keys " << i << " and " << j;
        if (Shape.Kind != TCvxItemShape::Int32) continue;
        bool ShapeEqual = true;
        EXPECT_EQ(Shape.NullByte ? CvxInt32ItemLess<true>(&Keys[i].Info, &Keys[j].Info, Shape.Descending, ShapeEqual)
                                 : CvxInt32ItemLess<false>(&Keys[i].Info, &Keys[j].Info, Shape.Descending, ShapeEqual),
                  Less)
            << Where << " keys " << i << " and " << j;
        EXPECT_EQ(ShapeEqual, Expected != 0) << Where << " keys " << i << " and " << j;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(TableLevels, NumberKeyOrderTest, ::testing::Values(int16_t{6}, int16_t{5}, int16_t{3}));

}  // namespace
