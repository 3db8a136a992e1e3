// A range's two keys made at once from its bounds (CalculateIndexRange)
// against the keys the bound records give one at a time
// (CalculateIndexInfo), byte for byte, for every index of a table of every
// integer width: literals and operations on them at the limits of each width
// and beside them, beyond them, negative, fractional, on one level and on
// several, ascending and descending.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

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

// A prepared range makes its keys again at every run in the blocks of the
// run before, without clearing them: the range's making must set every byte
// of the index's key size whatever the blocks held. Both keys of every index
// of two tables (integers of every width, falling levels, texts under a
// case-blind collation, two and three levels, nullable columns), made over
// blocks of other bytes (the keys of a longer text made before, and two
// patterns) and over cleared blocks: the count of bytes set is the key size,
// and those bytes are the same.
TEST_F(SqlRangeKeys, KeysMadeOverBlocksOfOtherBytesAreThoseMadeOverClearedBlocks) {
  for (const char* Sql :
       {"CREATE TABLE w COLLATE German_CI (t VARCHAR(12), u VARCHAR(3), i INTEGER, n SMALLINT)",
        "CREATE INDEX wt ON w (t)", "CREATE INDEX wtd ON w (t DESC)", "CREATE INDEX wti ON w (t, i DESC)",
        "CREATE INDEX wn ON w (n)", "CREATE INDEX wun ON w (u DESC, n)", "CREATE INDEX wint ON w (i, n DESC, t)",
        "INSERT INTO w VALUES ('Abc', 'x', 1, 2)", "INSERT INTO w VALUES (NULL, NULL, NULL, NULL)"})
    ASSERT_GE(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
  const TCvxRltnIdx WIdx = Db.Catalog->TryOpenTable(u"w", u"", 15, true, false);
  ASSERT_GT(WIdx, 0);
  TCvxAccessorSet WSet(Db.Catalog->AccessorSet()->Catalog(), false);
  WSet.AddAccessor(std::make_unique<TCvxAccessor>(Db.Catalog->GetRelation(WIdx), u"Keys"));
  TCvxSqlExecContext WContext(Db.Catalog, &WSet);
  const struct {
    TCvxRltnIdx Table;
    TCvxSqlExecContext* In;
    const char16_t* Condition;
  } Cases[] = {
      // Texts: a long one first, then shorter ones, case variants, open and
      // closed ends, a prefix, nulls.
      {WIdx, &WContext, u"t = 'Abcdefghijkl'"},
      {WIdx, &WContext, u"t = 'a'"},
      {WIdx, &WContext, u"t >= 'aBC' AND t < 'b'"},
      {WIdx, &WContext, u"t > 'XyZ'"},
      {WIdx, &WContext, u"t <= 'q'"},
      {WIdx, &WContext, u"t LIKE 'ab%'"},
      {WIdx, &WContext, u"t = ''"},
      {WIdx, &WContext, u"t = NULL"},
      {WIdx, &WContext, u"t >= NULL AND t < 'c'"},
      {WIdx, &WContext, u"t = 'ABC' AND i >= 3 AND i < 3 + 4"},
      {WIdx, &WContext, u"t = 'abc' AND i = NULL"},
      {WIdx, &WContext, u"u = 'xyz' AND n >= -5"},
      {WIdx, &WContext, u"u = 'toolong' AND n = 2"},
      {WIdx, &WContext, u"u > 'a' AND u <= 'X'"},
      {WIdx, &WContext, u"n = 7"},
      {WIdx, &WContext, u"n = NULL"},
      {WIdx, &WContext, u"n >= 70000"},
      {WIdx, &WContext, u"n > -32768 AND n <= 32767"},
      {WIdx, &WContext, u"i = 5 AND n >= 2 AND n < 9 AND t = 'Abc'"},
      {WIdx, &WContext, u"i >= 2147483647 AND n = 1"},
      {WIdx, &WContext, u"i = -1 AND n = NULL AND t >= 'z'"},
      // Integers of every width, falling levels, two and three levels.
      {Idx, Context.get(), u"g = 3 AND i >= 1 AND i < 1 + 5"},
      {Idx, Context.get(), u"i = 3 AND s = 2 AND g >= 0 AND g < 10"},
      {Idx, Context.get(), u"s >= -5 AND s < 5 AND b = 256"},
      {Idx, Context.get(), u"b = 3"},
      {Idx, Context.get(), u"i >= 5"},
      {Idx, Context.get(), u"i < 5 - 10"},
      {Idx, Context.get(), u"i = NULL"},
      {Idx, Context.get(), u"g >= 9223372036854775807 + 1"},
      {Idx, Context.get(), u"f >= 1 AND f < 2.5"},
      {Idx, Context.get(), u"t = 'x' AND i = 3"},
  };
  int Compared = 0;
  // The keys of the case before, as the blocks of a prepared range hold them.
  std::vector<std::pair<TCvxLongIndexInfo, TCvxLongIndexInfo>> Before;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Utf16ToUtf8(Case.Condition));
    TSqlParser Parser;
    Parser.StatementText = Case.Condition;
    std::unique_ptr<TCvxSearchCondition> Condition = Parser.ParseCondition(Case.In->View());
    ASSERT_TRUE(Condition);
    Condition->Optimize();
    Condition->Prepare(*Case.In, tpoCaseInsensitive, nullptr);
    TCvxTableRatingArray Ratings(1);
    Ratings[0].RltnIdx = Case.Table;
    TCvxSqlCondition::CalculateFieldRatings(Condition.get(), *Case.In, Ratings);
    TCvxRelation& R = *Db.Catalog->GetRelation(Case.Table);
    bool Reverse = false;
    TCvxSqlCondition::FindBestIndex(R, Ratings[0].FieldRatings, Reverse);
    if (Before.size() < static_cast<size_t>(std::max<int>(R.LastIndexNo() + 1, 0)))
      Before.resize(static_cast<size_t>(R.LastIndexNo() + 1));
    for (TCvxIndexNo No = R.FirstIndexNo(); No >= 0 && No <= R.LastIndexNo(); ++No) {
      if (!CheckIndexOpen(R, No, false) || !R.GetIndexFile(No)->IndexDef()) continue;
      const TCvxSortDef& Def = *R.GetIndexFile(No)->IndexDef();
      SCOPED_TRACE("index " + Utf16ToUtf8(Def.Name()));
      TCvxExpressionArray Bounds;
      TCvxSqlCondition::CalculateIndexBounds(R, Def, Ratings[0].FieldRatings, Bounds);
      const uint64_t Shared = TCvxSqlCondition::SharedBoundLevels(Bounds);
      const size_t Size = std::min(sizeof(TCvxLongIndexInfo), static_cast<size_t>(std::max<int32_t>(Def.Size(), 4)));
      auto Cleared = std::make_unique<std::pair<TCvxLongIndexInfo, TCvxLongIndexInfo>>();
      std::memset(static_cast<void*>(Cleared.get()), 0, sizeof *Cleared);
      size_t ClearedSize = 0;
      const std::string Error = Outcome([&] {
        ClearedSize = TCvxSqlCondition::CalculateIndexRange(R, No, Bounds, Shared, Cleared->first, Cleared->second);
      });
      if (!Error.empty()) continue;
      EXPECT_EQ(ClearedSize, Size);
      // The blocks of the case before on an index of this number, then two patterns.
      auto& Kept = Before[static_cast<size_t>(No)];
      for (int Fill = 0; Fill < 3; ++Fill) {
        auto Keys = std::make_unique<std::pair<TCvxLongIndexInfo, TCvxLongIndexInfo>>(Kept);
        if (Fill > 0) {
          std::memset(&Keys->first, Fill == 1 ? 0xFF : 0x5A, sizeof Keys->first);
          std::memset(&Keys->second, Fill == 1 ? 0x80 : 0xA5, sizeof Keys->second);
        }
        size_t Set = 0;
        EXPECT_EQ(Outcome([&] {
                    Set = TCvxSqlCondition::CalculateIndexRange(R, No, Bounds, Shared, Keys->first, Keys->second);
                  }),
                  "");
        EXPECT_EQ(Set, Size) << "fill " << Fill;
        EXPECT_EQ(std::memcmp(&Keys->first, &Cleared->first, Size), 0) << "start key, fill " << Fill;
        EXPECT_EQ(std::memcmp(&Keys->second, &Cleared->second, Size), 0) << "end key, fill " << Fill;
        if (Fill == 0) Kept = *Keys;
      }
      ++Compared;
    }
  }
  EXPECT_GE(Compared, 200);
}

// Integer levels lay their keys without clearing them only where they fill
// the key: a key of variable size, or one its file gives more room than the
// levels' sizes, is still set whole over blocks of other bytes.
TEST_F(SqlRangeKeys, IntegerKeysOfVariableSizeOrMoreRoomThanTheirLevelsAreSetWhole) {
  TCvxRelation& R = *Db.Catalog->GetRelation(Idx);
  for (const char16_t* Name : {u"qi", u"qgi", u"qisg"}) {
    const TCvxIndexNo No = GetIndexNo(R, Name);
    ASSERT_TRUE(No >= 0 && CheckIndexOpen(R, No, false)) << Utf16ToUtf8(Name);
    TCvxSortDef& Def = *R.GetIndexFile(No)->IndexDef();
    const int32_t Size = Def.Size();
    for (const char16_t* Text : {u"i = 7", u"i >= 5 AND i < 5 + 100", u"g = 3 AND i >= 1 AND i < 1 + 5",
                                 u"i = 3 AND s = 2 AND g >= 0 AND g < 10"}) {
      TSqlParser Parser;
      Parser.StatementText = Text;
      std::unique_ptr<TCvxSearchCondition> Condition = Parser.ParseCondition(Context->View());
      Condition->Optimize();
      Condition->Prepare(*Context, tpoCaseInsensitive, nullptr);
      TCvxTableRatingArray Ratings(1);
      Ratings[0].RltnIdx = Idx;
      TCvxSqlCondition::CalculateFieldRatings(Condition.get(), *Context, Ratings);
      bool Reverse = false;
      TCvxSqlCondition::FindBestIndex(R, Ratings[0].FieldRatings, Reverse);
      TCvxExpressionArray Bounds;
      TCvxSqlCondition::CalculateIndexBounds(R, Def, Ratings[0].FieldRatings, Bounds);
      const uint64_t Shared = TCvxSqlCondition::SharedBoundLevels(Bounds);
      for (int Variant = 0; Variant < 2; ++Variant) {
        SCOPED_TRACE(Utf16ToUtf8(Name) + " " + Utf16ToUtf8(Text) + (Variant == 0 ? " more room" : " variable"));
        if (Variant == 0) Def.SetSize(Size + 6);
        if (Variant == 1) Def.IsVarSize = true;
        auto Cleared = std::make_unique<std::pair<TCvxLongIndexInfo, TCvxLongIndexInfo>>();
        auto Keys = std::make_unique<std::pair<TCvxLongIndexInfo, TCvxLongIndexInfo>>();
        std::memset(static_cast<void*>(Cleared.get()), 0, sizeof *Cleared);
        std::memset(static_cast<void*>(Keys.get()), 0x6B, sizeof *Keys);
        const size_t Set = TCvxSqlCondition::CalculateIndexRange(R, No, Bounds, Shared, Cleared->first,
                                                                 Cleared->second);
        EXPECT_EQ(TCvxSqlCondition::CalculateIndexRange(R, No, Bounds, Shared, Keys->first, Keys->second), Set);
        EXPECT_EQ(std::memcmp(&Keys->first, &Cleared->first, Set), 0) << "start key";
        EXPECT_EQ(std::memcmp(&Keys->second, &Cleared->second, Set), 0) << "end key";
        Def.SetSize(Size);
        Def.IsVarSize = false;
      }
    }
  }
}

}  // namespace
