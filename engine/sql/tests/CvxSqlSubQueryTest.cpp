/*
 * Checks how a comparison with a sub-query is evaluated: by looking keys up through an index of
 * the result or, where there is none, by rewriting the sub-query into a correlated EXISTS. The
 * fixture links an outer query over t to a sub-query over s. A test fills the rows, calls Prepare,
 * and Outcomes then steps through the outer rows. A changed outer value fires OnRecalc, which
 * refills the result relation that the comparison reads. Further tests cover normalization and a
 * result that is also a result set.
 */
#include "engine/sql/CvxSqlSubQuery.h"

#include <gtest/gtest.h>

#include "engine/storage/CvxServices.h"
#include "engine/sql/tests/CvxSqlTestContext.h"
#include "engine/sql/tests/CvxSqlTreeFakes.h"
#include "testing/CvxTestRelation.h"
#include "platform/rtl/Unicode.h"

using CvxData::TCvxDataType;

namespace {

const TCvxDataType* IntType() { return TCvxDataType::GetDataType(ctLongInt, true, 6); }

// The relation a sub-query's result is bound to: its rows are values of one
// integer column; IN looks keys up among them through index 0.
class TResultRelation : public TTestRelation {
 public:
  using TTestRelation::TTestRelation;
  // Null rows are counted too, so a result holding just a null is not empty.
  int32_t RecordCount() override { return static_cast<int32_t>(Values.size()); }
  // HasIndex decides which path a comparison takes: 0 offers index 0 for lookups, -1 forces the
  // rewrite into EXISTS.
  TCvxSortNo FindIndex(const TCvxSortDef&, TCvxIndexFindOptions, bool&) override { return HasIndex ? 0 : -1; }
  // Keys has two entries, so WorkInfoIndex must be 0 or 1.
  TCvxLongIndexInfo* GetIndexWorkInfo(TCvxSortNo, int32_t WorkInfoIndex) override { return &Keys[WorkInfoIndex]; }
  // Scans all values instead of keeping a sorted index, so Values may be in any order. The result
  // is 3 when the key is present and 1 when it is not: key 2 gives 3 among (2) and 1 among (1, 3).
  // The found entry is left unfilled.
  int16_t FindSortInfo(TCvxSortNo, const TCvxLongIndexInfo& Search, TCvxLongIndexInfo&) override {
    TCvxDataValue Key;
    TCvxDataType::InitValue(Key);
    IntType()->SetReference(Key, const_cast<uint8_t*>(Search.Key));
    TCvxDataValue Own;
    TCvxDataType::InitValue(Own);
    int16_t Result = 1;
    for (const TTestCell& Value : Values) {
      // A null row has no key to compare, so IN over (null) finds nothing for 1, 2 or 3.
      if (!Value) continue;
      IntType()->ConvertFromString(Own, *Value);
      if (TCvxDataType::Compare(Key, Own, IntType(), IntType(), TStrCmpOptions{}) == 2) Result = 3;
    }
    return Result;
  }

  std::vector<TTestCell> Values;
  bool HasIndex = true;
  std::unique_ptr<TCvxLongIndexInfo[]> Keys = std::make_unique<TCvxLongIndexInfo[]>(2);
};

// One outer statement over T(x) with a sub-query SELECT a FROM s over S(a):
// executing the sub-query filters S with the block's WHERE into the result.
struct TSubQueryFixture {
  // The outer query is built before the sub-query, which takes it as its parent.
  TSubQueryFixture() {
    Outer.Source.AddColumn(u"x", IntType());
    Inner.Source.AddColumn(u"a", IntType());
    Outer.Relations = {{u"res", &Result}};
    Result.AddColumn(u"a", IntType());
    auto Block = std::make_unique<TCvxSqlSelectExpression>(&Inner);
    Block->AddSelectElement(std::make_unique<TCvxSqlSelectElement>(u"", Col(u"a")));
    Block->TableReferenceList().Add(std::make_unique<TCvxSqlTableReference>(u"s"));
    // Taken before Block is moved into the table term. The pointer does not own the block, so it
    // must not be used once SubQuery is gone.
    SubBlock = Block.get();
    auto Expression = std::make_unique<TTestTableExpression>(std::make_unique<TCvxSqlTableTerm>(std::move(Block)));
    OuterQuery = std::make_unique<TCvxSqlQuery>(
        &Outer,
        std::make_unique<TTestTableExpression>(
            std::make_unique<TCvxSqlTableTerm>(std::make_unique<TCvxSqlTableSimplePrimitive>(u"t"))),
        nullptr);
    SubQuery = std::make_unique<TCvxSqlQuery>(&Inner, std::move(Expression), OuterQuery.get());
    // The callback holds this, so a fixture must stay where it was constructed and not be copied
    // or moved.
    SubQuery->OnRecalc = [this] { Execute(); };
    // Names a sort item after its position, as one character: position 1 becomes "1" and prints as
    // "[1]". This works for positions 0 to 9 only.
    SetSqlSortItemFactory([](int32_t Position) {
      return std::make_unique<TTestSortSpecification>(std::u16string(1, char16_t(u'0' + Position)), true);
    });
  }

  // Inner.Source.Row is itself the loop variable, because the WHERE reads its columns from the
  // current row of Inner.Source. Without a condition every row passes. Values is cleared first so
  // that rows of an earlier execution do not remain.
  void Execute() {
    ++Executions;
    Result.Values.clear();
    for (Inner.Source.Row = 0; Inner.Source.Row < Inner.Source.Rows.size(); ++Inner.Source.Row)
      if (!SubBlock->SearchCondition() || SubBlock->SearchCondition()->Evaluate())
        Result.Values.push_back(Inner.Source.Rows[Inner.Source.Row][0]);
  }

  // Binds, prepares the outer side and then the sub-query, like a statement.
  void Prepare(TCvxSqlSubQueryComparison& Comparison) {
    Comparison.SetSubQuery(SubQuery.get());
    Comparison.Normalize();
    Comparison.ReplaceSubSelect(&Outer, u"res");
    Comparison.Prepare(Outer, 0, {});
    // The sub-query's own context knows only a, so x has to be resolved here, by the outer query,
    // which records it as an outer reference.
    TCheckForOuterReferenceEvent Callback = [this](const std::u16string& Name, TCvxSqlVariable*& Variable) {
      return OuterQuery->CheckForOuterReference(SubQuery.get(), Name, Variable);
    };
    TCvxSqlPrepareArgs Args{Inner, 0, Callback};
    // Has to come before the sub-query's second phase, whose callback already asks OuterQuery to
    // resolve names.
    OuterContextPrepared();
    SubQuery->PreparePhase2(Args);
  }

  // The outer query's context, as its second phase would set it.
  void OuterContextPrepared() {
    // Left empty because the outer query has no query around it in which to look up names.
    TCheckForOuterReferenceEvent None;
    TCvxSqlPrepareArgs Args{Outer, 0, None};
    OuterQuery->PreparePhase2(Args);
  }

  // The outcome for each outer row, as text: t, f or u.
  std::string Outcomes(TCvxSqlSubQueryComparison& Comparison) {
    std::string Text;
    for (Outer.Source.Row = 0; Outer.Source.Row < Outer.Source.Rows.size(); ++Outer.Source.Row) {
      // Must precede the evaluation: it passes on the x of the new row, and without it the
      // sub-query would still be filtered with the value of the row before.
      OuterQuery->UpdateOuterReferences();
      TCvxRltnIdxSet Set;
      TCvxEvalOutcome Outcome = 0;
      Comparison.EvaluateFactor(Set, Outcome);
      // Outcome indexes the string: 0 is t, 1 is f and 2 is u.
      Text += "tfu"[Outcome];
    }
    return Text;
  }

  // The declaration order matters. Result takes the address of Services, and both queries point
  // into the contexts, so they are declared last and destroyed first, SubQuery before its parent
  // OuterQuery.
  TTestContext Outer;
  TTestContext Inner;
  TCvxServices Services{3};
  TResultRelation Result{&Services, u"res", 6};
  TCvxSqlSelectExpression* SubBlock = nullptr;
  std::unique_ptr<TCvxSqlQuery> OuterQuery;
  std::unique_ptr<TCvxSqlQuery> SubQuery;
  int Executions = 0;
};

// A nullptr in the list becomes a null cell, so Cells({u"2", nullptr}) is the column (2, null).
std::vector<TTestCell> Cells(std::initializer_list<const char16_t*> Texts) {
  std::vector<TTestCell> Result;
  for (const char16_t* Text : Texts) Result.push_back(Text ? TTestCell(Text) : std::nullopt);
  return Result;
}

std::vector<std::vector<TTestCell>> Rows(const std::vector<TTestCell>& Column) {
  std::vector<std::vector<TTestCell>> Result;
  for (const TTestCell& Cell : Column) Result.push_back({Cell});
  return Result;
}

// With IsAll false, an operator such as tcoLess means ANY. IsNot negates the whole predicate,
// which is how NOT IN is built from tcoIn.
std::unique_ptr<TCvxSqlSubQueryComparison> Comparison(TCvxComparisonOperator Op, bool IsAll, bool IsNot) {
  auto Result = std::make_unique<TCvxSqlSubQueryComparison>();
  Result->SetExpressionLeft(Col(u"x"));
  Result->SetComparisonOperator(Op);
  Result->SetIsAll(IsAll);
  Result->SetIsNot(IsNot);
  return Result;
}

}  // namespace

// Outer rows x = 1, 2, 3, null against the sub-query rows.
TEST(SqlSubQueryComparison, EvaluatesQuantifiedComparisonsWithOuterReferences) {
  // Expected holds one letter for each outer row. Indexed sets HasIndex and also tells whether the
  // sub-query should end up correlated.
  struct TCase {
    const char* Name;
    TCvxComparisonOperator Op;
    bool IsAll;
    bool IsNot;
    std::vector<TTestCell> Sub;
    bool Indexed;
    const char* Expected;
  };
  // Without an index the outcome is that of an EXISTS, so it is t or f even for a null x; by index
  // a null x gives u, even against an empty result. A null row counts against ALL but is passed
  // over by ANY: 1 < ALL (3, null) is f, while 1 < ANY (2, null) is t.
  const std::vector<TCase> Cases = {
      // A null x compared with ALL of a non-empty result is not true.
      {"x > ALL (2)", tcoGreater, true, false, Cells({u"2"}), false, "fftf"},
      {"x > ALL (empty)", tcoGreater, true, false, Cells({}), false, "tttt"},
      {"x > ANY (empty)", tcoGreater, false, false, Cells({}), false, "ffff"},
      {"x > ANY (1, 2)", tcoGreater, false, false, Cells({u"1", u"2"}), false, "fttf"},
      {"x < ANY (2, null)", tcoLess, false, false, Cells({u"2", nullptr}), false, "tfff"},
      {"x = ALL (2, 2)", tcoEqual, true, false, Cells({u"2", u"2"}), false, "ftff"},
      {"x < ALL (3, null)", tcoLess, true, false, Cells({u"3", nullptr}), false, "ffff"},
      {"x <> ANY (2)", tcoUnequal, false, false, Cells({u"2"}), false, "tftf"},
      {"x = ANY (1, 3) by index", tcoEqual, false, false, Cells({u"1", u"3"}), true, "tftu"},
      {"x IN (1, 3) without index", tcoIn, false, false, Cells({u"1", u"3"}), false, "tftf"},
      {"NOT x IN (2) by index", tcoIn, false, true, Cells({u"2"}), true, "tftu"},
      {"x NOT IN (empty) by index", tcoIn, false, true, Cells({}), true, "tttu"},
      {"x IN (null) by index", tcoIn, false, false, Cells({nullptr}), true, "fffu"},
  };
  for (const TCase& Case : Cases) {
    // Each case needs a new fixture, since Prepare can change the sub-query's WHERE for good.
    TSubQueryFixture F;
    F.Outer.Source.Rows = Rows(Cells({u"1", u"2", u"3", nullptr}));
    F.Inner.Source.Rows = Rows(Case.Sub);
    // Must be set before Prepare, where the choice between index and rewrite is made.
    F.Result.HasIndex = Case.Indexed;
    auto Predicate = Comparison(Case.Op, Case.IsAll, Case.IsNot);
    F.Prepare(*Predicate);
    EXPECT_EQ(F.Outcomes(*Predicate), Case.Expected) << Case.Name;
    // Only the rewrite puts x into the sub-query's WHERE and so makes it correlated.
    EXPECT_EQ(F.SubQuery->IsCorrelated(), !Case.Indexed) << Case.Name;
  }
}

TEST(SqlSubQueryComparison, RewritesIntoACorrelatedExists) {
  TSubQueryFixture F;
  // The sub-query gets a WHERE of its own, to show that the rewrite adds to it with AND and does
  // not replace it.
  F.SubBlock->SetSearchCondition(
      TCvxSearchCondition::CreateSimple(TCvxBooleanTerm::CreateSimple([] {
        auto Factor = std::make_unique<TCvxBooleanFactor>();
        Factor->SetExpressionLeft(Col(u"a"));
        Factor->SetComparisonOperator(tcoIsNotNull);
        return Factor;
      }())));
  F.Result.HasIndex = false;
  auto Predicate = Comparison(tcoEqual, true, false);
  F.Prepare(*Predicate);
  // x = ALL (...) holds when no row contradicts it, hence NOT EXISTS over the opposite comparison,
  // a <> x. The left side moves into the sub-query, leaving none on the predicate.
  EXPECT_EQ(Predicate->ComparisonOperator(), tcoExists);
  EXPECT_TRUE(Predicate->IsNot());
  EXPECT_EQ(Predicate->ExpressionLeft(), nullptr);
  EXPECT_EQ(Utf16ToUtf8(F.SubBlock->SearchCondition()->SqlText()),
            "([a] <> x OR [a] IS NULL OR x IS NULL) AND ([a] IS NOT NULL)");
  // rfind with position 0 tests for a prefix, so the rest of the text is not checked.
  EXPECT_EQ(Utf16ToUtf8(Predicate->SqlText()).rfind("NOT Exists(SELECT [a] FROM s WHERE", 0), 0u);
  EXPECT_EQ(Utf16ToUtf8(Predicate->CvpText()), "NOT YET IMPLEMENTED");
  // The added condition mentions x twice, and each mention has its own reference.
  ASSERT_EQ(F.OuterQuery->OuterReferences.size(), 2u);
  EXPECT_EQ(F.OuterQuery->OuterReferences[0]->FSubQuery, F.SubQuery.get());
  EXPECT_EQ(F.OuterQuery->OuterReferences[0]->FFieldNo, 1);
}

// Outer x runs 1, 1, 2, 2, null, null, 3: the sub-query is executed again
// only when x changes, and a null always counts as a change.
TEST(SqlSubQueryComparison, RecalculatesOnlyWhenAnOuterValueChanges) {
  TSubQueryFixture F;
  F.Outer.Source.Rows = Rows(Cells({u"1", u"1", u"2", u"2", nullptr, nullptr, u"3"}));
  F.Inner.Source.Rows = Rows(Cells({u"2", u"3"}));
  F.Result.HasIndex = false;
  auto Predicate = Comparison(tcoLess, false, false);
  F.Prepare(*Predicate);
  // Against (2, 3), 1 is less than 2 and 2 is less than 3, but 3 is less than neither and null
  // matches nothing.
  EXPECT_EQ(F.Outcomes(*Predicate), "ttttfff");
  // Executed for the first 1, the first 2, both nulls and the 3, which makes 5 for 7 rows.
  EXPECT_EQ(F.Executions, 5);
}

TEST(SqlSubQueryComparison, NormalizesInSubQueries) {
  struct TCase {
    TCvxComparisonOperator Op;
    bool IsAll;
    TCvxComparisonOperator Expected;
  };
  for (const TCase& Case : {TCase{tcoEqual, false, tcoIn}, TCase{tcoEqual, true, tcoEqual},
                            TCase{tcoIn, false, tcoIn}, TCase{tcoGreater, false, tcoGreater}}) {
    TSubQueryFixture F;
    F.SubQuery->SortOrder().Add(std::make_unique<TTestSortSpecification>(u"a", false));
    auto Predicate = Comparison(Case.Op, Case.IsAll, false);
    Predicate->SetSubQuery(F.SubQuery.get());
    Predicate->Normalize();
    EXPECT_EQ(Predicate->ComparisonOperator(), Case.Expected);
    // Once the operator is IN, the sort order is replaced by the first column, made by the
    // fixture's factory; otherwise "[a] DESC" stays. = ANY becomes IN, = ALL does not.
    const bool Sorted = Case.Expected == tcoIn;
    EXPECT_EQ(Utf16ToUtf8(F.SubQuery->SortOrder().GetItem(0)->SqlText()), Sorted ? "[1]" : "[a] DESC");
  }
  TSubQueryFixture F;
  // The sort order decides which rows TOP 3 keeps, so replacing it for IN could change the result;
  // Normalize throws instead.
  F.SubBlock->TopCount = 3;
  F.SubQuery->SortOrder().Add(std::make_unique<TTestSortSpecification>(u"a", false));
  auto Predicate = Comparison(tcoIn, false, false);
  Predicate->SetSubQuery(F.SubQuery.get());
  try {
    Predicate->Normalize();
    ADD_FAILURE();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 187);
    EXPECT_EQ(Utf16ToUtf8(E.Message()), "This feature is not supported: TOP in sub-query");
  }
}

// A materialized result is searched in its own order, and EXISTS stops it
// after one row.
class TMaterializedResult : public TResultRelation, public ICvxSqlResultSet {
 public:
  using TResultRelation::TResultRelation;
  // Just records the value for the test to check; Values is not shortened.
  void SetTopCount(int32_t Value) override { TopCount = Value; }
  int32_t TopCount = 0;
};

TEST(SqlSubQueryComparison, UsesTheOrderOfAMaterializedResult) {
  TCvxServices Services{3};
  TMaterializedResult Result(&Services, u"m", 6);
  Result.AddColumn(u"a", IntType());
  Result.Values = Cells({u"2"});
  TTestContext Context;
  Context.Source.AddColumn(u"x", IntType());
  Context.Source.Rows = Rows(Cells({u"2"}));
  Context.Relations = {{u"m", &Result}};
  TCvxSqlSubQueryComparison In;
  In.SetExpressionLeft(Lit(u"2", ctLongInt));
  In.SetComparisonOperator(tcoIn);
  In.ReplaceSubSelect(&Context, u"m");
  In.Prepare(Context, 0, {});
  EXPECT_EQ(In.SubResultSetIndexNo(), 100);
  EXPECT_TRUE(In.Evaluate());
  TCvxSqlSubQueryComparison Exists;
  Exists.SetComparisonOperator(tcoExists);
  Exists.ReplaceSubSelect(&Context, u"m");
  Exists.Prepare(Context, 0, {});
  EXPECT_EQ(Result.TopCount, 1);
  EXPECT_TRUE(Exists.Evaluate());
  // The result is read anew at each evaluation, so emptying it takes effect without another
  // Prepare, as does SetIsNot below.
  Result.Values.clear();
  EXPECT_FALSE(Exists.Evaluate());
  Exists.SetIsNot(true);
  EXPECT_TRUE(Exists.Evaluate());
}
