// The index chooser over a real table with indexes (a) and (a, b), and the
// execution plan's passes after Reset.
#include "engine/sql/CvxQueryPlan.h"
#include "engine/sql/CvxSqlParser.h"
#include "engine/sql/tests/CvxSqlExecTestDb.h"
#include "engine/tables/CvxRelationIndex.h"

namespace {

// Checks how a search condition is turned into per-field ratings, how an index is picked from
// them, and that the resulting ranges and joins give the right rows. SetUp builds a three-row
// table and an accessor set with an execution context over it. Choose sends a condition text
// through parsing, preparation, rating and index choice, and returns one string to compare. The
// other two tests work on the same open table but build their own filter or plan.
class SqlIndexChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* Sql : {"CREATE TABLE r (a INTEGER, b INTEGER, c VARCHAR(10))", "CREATE INDEX ia ON r (a)",
                            "CREATE INDEX iab ON r (a, b)", "INSERT INTO r VALUES (1, 1, 'x')",
                            "INSERT INTO r VALUES (2, 1, 'y')", "INSERT INTO r VALUES (2, 2, 'z')"})
      ASSERT_GE(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
    Idx = Db.Catalog->TryOpenTable(u"r", u"", 15, true, false);
    ASSERT_GT(Idx, 0);
    Set = std::make_unique<TCvxAccessorSet>(Db.Catalog->AccessorSet()->Catalog(), false);
    Set->AddAccessor(std::make_unique<TCvxAccessor>(Db.Catalog->GetRelation(Idx), u"Chooser"));
    Context = std::make_unique<TCvxSqlExecContext>(Db.Catalog, Set.get());
  }
  // The ratings of a condition and the index chosen from them.
  std::string Choose(const std::u16string& Text, bool AutoCreate = false) {
    // The parser is local, but the parsed condition goes into the fixture's member and stays there
    // until the next call replaces it.
    TSqlParser Parser;
    Parser.StatementText = Text;
    Condition = Parser.ParseCondition(Context->View());
    Condition->Optimize();
    Condition->Prepare(*Context, tpoCaseInsensitive, nullptr);
    TCvxTableRatingArray Ratings(1);
    Ratings[0].RltnIdx = Idx;
    TCvxSqlCondition::CalculateFieldRatings(Condition.get(), *Context, Ratings);
    std::string Text8;
    // Each rated field is written as number, rating and bounds with a trailing space, so a = 5
    // gives "1:4lu -> ia" and a condition without ratings starts directly with "->".
    for (const TCvxFieldRating& F : Ratings[0].FieldRatings)
      Text8 += std::to_string(F.FieldNo) + ":" + std::to_string(F.Rating) + (F.LowerBound ? "l" : "") +
               (F.UpperBound ? "u" : "") + " ";
    // Set on every call, before the choice, because the setting belongs to the session and would
    // otherwise carry over from the previous case.
    Db.Session()->Services()->SetAutoCreateIndexes(AutoCreate);
    bool Reverse = false;
    TCvxRelation& R = *Db.Catalog->GetRelation(Idx);
    const TCvxIndexNo No = TCvxSqlCondition::FindBestIndex(R, Ratings[0].FieldRatings, Reverse);
    std::string Name = No < 0 ? "none" : No == GetIndexNo(R, u"ia") ? "ia" : No == GetIndexNo(R, u"iab") ? "iab" : "temp";
    return Text8 + "-> " + Name;
  }
  // Declared first and so destroyed last, after the condition, context and accessor set that were
  // built over its catalog.
  TSqlTestDb Db;
  TCvxRltnIdx Idx = 0;
  std::unique_ptr<TCvxAccessorSet> Set;
  std::unique_ptr<TCvxSqlExecContext> Context;
  std::unique_ptr<TCvxSearchCondition> Condition;
};

TEST_F(SqlIndexChooser, RatesComparisonsAndScoresIndexes) {
  // b > 3 finds no index because b is only the second column of iab, until automatic creation is
  // allowed. NOT (a < 5) rates like a >= 5, with a lower bound only.
  const struct {
    const char16_t* Condition;
    bool AutoCreate;
    const char* Expected;
  } Cases[] = {
      {u"a = 5 AND b = 7", false, "1:4lu 2:4lu -> iab"},
      {u"a = 5", false, "1:4lu -> ia"},
      {u"b > 3", false, "2:1l -> none"},
      {u"b > 3", true, "2:1l -> temp"},
      {u"a > 3 AND a < 10", false, "1:3lu -> ia"},
      {u"a > 3 AND a >= 5", false, "1:2l -> ia"},
      {u"c LIKE 'ab%'", false, "3:3lu -> none"},
      {u"c LIKE '%ab'", false, "-> none"},
      {u"a = 5 OR b = 7", false, "-> none"},
      {u"NOT (a < 5)", false, "1:2l -> ia"},
      {u"NOT (a BETWEEN 1 AND 5)", false, "-> none"},
      {u"5 < a", false, "1:1l -> ia"},
      // Two columns of the same record bound nothing.
      {u"a = b", false, "-> none"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(Choose(Case.Condition, Case.AutoCreate), Case.Expected) << Utf16ToUtf8(Case.Condition);
}

TEST_F(SqlIndexChooser, ConditionGivesTheAccessorItsRange) {
  TCvxSqlCondition Filter(u"a = 2 AND b >= 2", Db.Environment(), Db.Session()->Context(), Db.Catalog);
  TCvpContext Language(&CvpLibrary(), Set.get());
  Filter.Prepare(nullptr, &Language, tpoCaseInsensitive);
  TCvxAccessor& A = *Set->GetAccessor(Idx);
  TCvxBookmarkList Found;
  A.AppendBookmarks(Filter, nullptr, Found);
  // Of the rows (1, 1), (2, 1) and (2, 2), only the last meets both comparisons.
  EXPECT_EQ(Found.Count(), 1);
}

TEST_F(SqlIndexChooser, APlanDeliversTheSameRowsAfterEveryReset) {
  TCvxAccessorSet Two(Db.Catalog->AccessorSet()->Catalog(), false);
  const TCvxRltnIdx Alias = Db.Catalog->OpenVirtualRelation(u"r2", Db.Catalog->GetRelation(Idx));
  ASSERT_GT(Alias, 0);
  Two.AddAccessor(std::make_unique<TCvxAccessor>(Db.Catalog->GetRelation(Idx), u"Left"));
  Two.AddAccessor(std::make_unique<TCvxAccessor>(Db.Catalog->GetRelation(Alias), u"Right"));
  for (TCvxJoinType Join : {tjtCrossJoin, tjtLeftOuterJoin, tjtRightOuterJoin, tjtFullOuterJoin}) {
    TCvxQueryExecutionPlan Plan(Db.Catalog);
    Plan.BeginBuild(&Two);
    Plan.AddRelation(Idx);
    Plan.AddRelation(Alias);
    Plan.AddOperator(Join, nullptr);
    Plan.EndBuild();
    for (int Pass = 0; Pass < 3; ++Pass) {
      Plan.Reset();
      int Rows = 0;
      while (Plan.FindNext()) ++Rows;
      // Without a join condition each of the 3 left rows pairs with each of the 3 right rows, and
      // the outer joins have no unmatched row to add.
      EXPECT_EQ(Rows, 9) << "join " << int(Join) << " pass " << Pass;
    }
  }
  // The accessors go before the alias relation they were built over is closed.
  Two.Clear();
  Db.Catalog->TryCloseRelation(Alias, false, true);
}

}  // namespace
