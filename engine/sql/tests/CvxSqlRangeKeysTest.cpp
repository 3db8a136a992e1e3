// A range's two keys made at once from its bounds (CalculateIndexRange)
// against the keys the bound records give one at a time
// (CalculateIndexInfo), byte for byte, for every index of a table of every
// integer width: literals and operations on them at the limits of each width
// and beside them, beyond them, negative, fractional, on one level and on
// several, ascending and descending.
#include <cstring>

#include "engine/sql/CvxSqlParser.h"
#include "engine/sql/tests/CvxSqlExecTestDb.h"
#include "engine/tables/CvxRelationIndex.h"

namespace {

constexpr int32_t kLastReference = 2147483647;

class SqlRangeKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* Sql :
         {"CREATE TABLE q (b BYTE, s SMALLINT, i INTEGER, g BIGINT, f FLOAT, t VARCHAR(10))",
          "CREATE INDEX qb ON q (b DESC)", "CREATE INDEX qs ON q (s)", "CREATE INDEX qi ON q (i)",
          "CREATE INDEX qid ON q (i DESC)", "CREATE INDEX qg ON q (g)", "CREATE INDEX qgi ON q (g, i DESC)",
          "CREATE INDEX qsb ON q (s DESC, b)", "CREATE INDEX qisg ON q (i, s, g)", "CREATE INDEX qf ON q (f)",
          "CREATE INDEX qti ON q (t, i)", "INSERT INTO q VALUES (1, 2, 3, 4, 0.5, 'x')"})
      ASSERT_GE(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
    Idx = Db.Catalog->TryOpenTable(u"q", u"", 15, true, false);
    ASSERT_GT(Idx, 0);
    Set = std::make_unique<TCvxAccessorSet>(Db.Catalog->AccessorSet()->Catalog(), false);
    Set->AddAccessor(std::make_unique<TCvxAccessor>(Db.Catalog->GetRelation(Idx), u"Keys"));
    Context = std::make_unique<TCvxSqlExecContext>(Db.Catalog, Set.get());
    Db.Session()->Services()->SetAutoCreateIndexes(false);
  }
  // Both keys of every index, made both ways from the bounds of Text; the
  // number of indexes whose bounds were compared.
  int CompareKeys(const std::u16string& Text) {
    TSqlParser Parser;
    Parser.StatementText = Text;
    std::unique_ptr<TCvxSearchCondition> Condition = Parser.ParseCondition(Context->View());
    Condition->Optimize();
    Condition->Prepare(*Context, tpoCaseInsensitive, nullptr);
    TCvxTableRatingArray Ratings(1);
    Ratings[0].RltnIdx = Idx;
    TCvxSqlCondition::CalculateFieldRatings(Condition.get(), *Context, Ratings);
    TCvxRelation& R = *Db.Catalog->GetRelation(Idx);
    bool Reverse = false;
    TCvxSqlCondition::FindBestIndex(R, Ratings[0].FieldRatings, Reverse);
    int Compared = 0;
    for (TCvxIndexNo No = R.FirstIndexNo(); No >= 0 && No <= R.LastIndexNo(); ++No) {
      if (!CheckIndexOpen(R, No, false) || !R.GetIndexFile(No)->IndexDef()) continue;
      const TCvxSortDef& Def = *R.GetIndexFile(No)->IndexDef();
      SCOPED_TRACE("index " + Utf16ToUtf8(Def.Name()));
      TCvxExpressionArray Bounds;
      TCvxSqlCondition::CalculateIndexBounds(R, Def, Ratings[0].FieldRatings, Bounds);
      const uint64_t Shared = TCvxSqlCondition::SharedBoundLevels(Bounds);
      // Both ways from keys of other bytes, twice, as a prepared range runs.
      for (int Run = 0; Run < 2; ++Run) {
        TCvxLongIndexInfo Lower, Upper, OldLower, OldUpper;
        std::memset(&Lower, 0x5A + Run, sizeof Lower);
        std::memset(&Upper, 0xA5 - Run, sizeof Upper);
        OldLower = Lower;
        OldUpper = Upper;
        const std::string Error = Outcome([&] {
          TCvxSqlCondition::CalculateIndexRange(R, No, Bounds, Shared, Lower, Upper);
        });
        const std::string OldError = Outcome([&] {
          TCvxSqlCondition::CalculateIndexInfo(R, No, false, 1, Bounds, OldLower);
          TCvxSqlCondition::CalculateIndexInfo(R, No, false, kLastReference, Bounds, OldUpper);
        });
        EXPECT_EQ(Error, OldError);
        if (!Error.empty()) continue;
        EXPECT_EQ(Bytes(Lower, Def), Bytes(OldLower, Def)) << "start key";
        EXPECT_EQ(Bytes(Upper, Def), Bytes(OldUpper, Def)) << "end key";
      }
      ++Compared;
    }
    return Compared;
  }
  template <typename Work>
  static std::string Outcome(Work&& Make) {
    try {
      Make();
    } catch (const ECvxEngine& E) {
      return "error " + std::to_string(E.Code()) + " " + Utf16ToUtf8(E.Message());
    } catch (const std::exception& E) {
      return std::string("exception ") + E.what();
    }
    return "";
  }
  // The key's reference and bytes in hex, as far as the definition reaches.
  static std::string Bytes(const TCvxLongIndexInfo& Info, const TCvxSortDef& Def) {
    static const char Digits[] = "0123456789abcdef";
    const auto* P = reinterpret_cast<const uint8_t*>(&Info);
    std::string Out;
    for (int I = 0; I < Def.Size(); ++I) {
      Out += Digits[P[I] >> 4];
      Out += Digits[P[I] & 15];
      if (I == 3) Out += ':';
    }
    return Out;
  }
  TSqlTestDb Db;
  TCvxRltnIdx Idx = 0;
  std::unique_ptr<TCvxAccessorSet> Set;
  std::unique_ptr<TCvxSqlExecContext> Context;
};

TEST_F(SqlRangeKeys, BothKeysMadeAtOnceAreTheBoundRecordsKeys) {
  const char16_t* Conditions[] = {
      // One level: a range of a value and an operation, at and beside the
      // limits of the column's width, beyond them (the extreme), negative.
      u"i >= 5 AND i < 5 + 100",
      u"i > -3 AND i <= 7",
      u"i >= -2147483648 AND i < -2147483648 + 2",
      u"i > 2147483646 AND i <= 2147483647",
      u"i >= 2147483647 AND i < 2147483647 + 1",
      u"i >= 2147483648 AND i < 2147483649",
      u"i >= -2147483649 AND i < -2147483647",
      u"i >= -2147483647 - 2 AND i <= 0",
      u"i = 7",
      u"i = 2147483648",
      u"i >= 5",
      u"i < 5 - 10",
      u"b >= 0 AND b < 255 + 1",
      u"b > -1 AND b < 1",
      u"b >= 254 AND b <= 256",
      u"b = 3",
      u"b = 255",
      u"b = 256",
      u"s >= -32768 AND s < -32768 + 5",
      u"s > 32766 AND s <= 32768",
      u"s >= -32769 AND s <= -32767",
      u"s = 40000",
      u"g >= 9223372036854775806 AND g <= 9223372036854775807",
      u"g >= -9223372036854775807 AND g < -9223372036854775807 + 3",
      u"g > 9223372036854775807 - 1",
      u"g >= 2147483648 AND g < 2147483648 * 2",
      // Fractions rounded by the store, halves and beside them.
      u"i >= 2.5 AND i < 7.5",
      u"i >= 2.4999 AND i <= 3.5001",
      u"i > -2.5 AND i < -0.5",
      u"s > -0.5 AND s < 1e10",
      u"b >= 1.5 AND b <= 254.5",
      u"b >= -0.4 AND b < 255.4",
      u"g >= 1e30",
      // Operations of several steps; an operation that overflows its type.
      u"i >= 5 * 2 AND i < (5 + 1) * 3",
      u"i >= 7 / 2 AND i < 100 - 2 * 3",
      u"g >= 9223372036854775807 + 1",
      // Several levels: a point on the first and a range on the next, ranges
      // on both, a level left open.
      u"g = 3 AND i >= 1 AND i < 1 + 5",
      u"g >= 1 AND g <= 2 AND i = 4",
      u"g = -1 AND i > 2147483646",
      u"g = 4 AND i >= 2147483648",
      u"s = 3 AND b >= 1 AND b < 1 + 1",
      u"s >= -5 AND s < 5 AND b = 256",
      u"i = 3 AND s = 2 AND g >= 0 AND g < 10",
      u"i >= 3 AND s = 2 AND g = 4",
      u"i = 3 AND s >= 70000 AND g = 4",
      u"i = 3 AND g = 4",
      // A column bound twice; a function; other column types.
      u"i = 7 AND i >= 3",
      u"i >= ABS(-3) AND i < 9",
      u"t >= 'a' AND t < 'b' AND i >= 1 AND i < 3",
      u"t = 'x' AND i = 3",
      u"f >= 1 AND f < 2.5",
  };
  int Compared = 0;
  for (const char16_t* Text : Conditions) {
    SCOPED_TRACE(Utf16ToUtf8(Text));
    Compared += CompareKeys(Text);
  }
  EXPECT_GE(Compared, 500);
}

}  // namespace
