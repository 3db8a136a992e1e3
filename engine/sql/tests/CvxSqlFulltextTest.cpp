/*
 * Exercises the predicate behind CONTAINS against two small in-memory relations, with no real
 * search run. Prepare ties the search columns to one relation and leaves a result set on that
 * relation's accessor. The main test then adds a hit to that set by hand, moves the accessor
 * record by record and reads the outcome of each. The other tests cover names that Prepare must
 * refuse and the renaming of a table, which works without Prepare.
 */
#include "engine/sql/CvxSqlFulltext.h"

#include <gtest/gtest.h>

#include "engine/storage/CvxServices.h"
#include "engine/sql/tests/CvxSqlTestContext.h"
#include "engine/tables/CvxAccessor.h"
#include "testing/CvxTestRelation.h"
#include "platform/rtl/Unicode.h"

using CvxData::TCvxDataType;

namespace {

// Two relations t (primary) and u of three records each, with accessors.
class TFulltextContext : public TTestContext, public ICvxSqlAccessorContext {
 public:
  TFulltextContext() {
    for (TTestRelation* Table : {&T, &U}) {
      Table->AddColumn(u"a", TCvxDataType::GetStringType(ctString, true, 10, u"", 6));
      Table->AddColumn(u"b", TCvxDataType::GetStringType(ctString, true, 10, u"", 6));
      for (int I = 0; I < 3; ++I) Table->Records.push_back(Table->NewBuffer());
    }
    // These indexes must agree with the ones GetAccessor tests for, since it does not look them up
    // in Relations.
    T.SetRltnIdx(1);
    U.SetRltnIdx(2);
    Relations = {{u"t", &T}, {u"u", &U}};
  }
  TCvxAccessor* GetAccessor(TCvxRltnIdx RltnIdx) const override {
    return RltnIdx == 1 ? TAccessor.get() : RltnIdx == 2 ? UAccessor.get() : nullptr;
  }
  TCvxAccessor* GetPrimaryAccessor() const override { return TAccessor.get(); }

  // Declaration order matters: the relations take the address of Services and the accessors that
  // of their relation, so each is built after what it points to and destroyed before it.
  TCvxServices Services{3};
  TTestRelation T{&Services, u"t", 6};
  TTestRelation U{&Services, u"u", 6};
  std::unique_ptr<TCvxAccessor> TAccessor = std::make_unique<TCvxAccessor>(&T, u"");
  std::unique_ptr<TCvxAccessor> UAccessor = std::make_unique<TCvxAccessor>(&U, u"");
};

struct TColumn {
  const char16_t* Table;
  const char16_t* Name;
};

std::unique_ptr<TCvxSqlFulltextPredicate> Contains(const std::vector<TColumn>& Columns, bool IsNot) {
  auto Predicate = std::make_unique<TCvxSqlFulltextPredicate>();
  Predicate->SetExpressionLeft(Lit(u"word", ctString));
  for (const TColumn& Column : Columns) Predicate->AddSearchColumn(Column.Table, Column.Name);
  Predicate->SetIsNot(IsNot);
  return Predicate;
}

}  // namespace

// Record 2 of the searched relation is the search's one hit.
TEST(SqlFulltextPredicate, EvaluatesTheHitsOfTheSearchedRelation) {
  struct TCase {
    std::vector<TColumn> Columns;
    bool IsNot;
    TCvxRltnIdx RltnIdx;
    TCvxColumnNoList SearchColumns;
    const char* Expected;
    const char* Sql;
  };
  // Column numbers count from 1 in the order the constructor added them, and the list keeps the
  // order of the search: b before a gives {2, 1}.
  const std::vector<TCase> Cases = {
      {{{u"", u""}}, false, 1, {}, "ftf", "CONTAINS('word' IN *)"},
      {{{u"t", u"a"}, {u"", u"b"}}, false, 1, {1, 2}, "ftf", "CONTAINS('word' IN a, b)"},
      {{{u"", u"b"}, {u"u", u"a"}}, false, 2, {2, 1}, "ftf", "CONTAINS('word' IN b, u.a)"},
      {{{u"u", u""}}, true, 2, {}, "tft", "NOT CONTAINS('word' IN u.*)"},
  };
  for (const TCase& Case : Cases) {
    TFulltextContext Context;
    auto Predicate = Contains(Case.Columns, Case.IsNot);
    Predicate->Prepare(Context, 0, {});
    EXPECT_EQ(Predicate->RltnIdx(), Case.RltnIdx);
    EXPECT_EQ(Predicate->FullTextSearchColumns(), Case.SearchColumns);
    EXPECT_EQ(Utf16ToUtf8(Predicate->FulltextExpression()), "word");
    EXPECT_EQ(Utf16ToUtf8(Predicate->SqlText()), Case.Sql);
    EXPECT_EQ(Utf16ToUtf8(Predicate->CvpText()), "<Not yet implemented>");
    ASSERT_NE(Predicate->Accessor()->FullTextResult(), nullptr);
    // The hit has to be added after Prepare, because preparing again empties the result, as the
    // end of the loop checks.
    Predicate->FulltextResult()->AppendReference(2, 0);
    std::string Outcomes;
    for (int32_t RecordNo = 1; RecordNo <= 3; ++RecordNo) {
      ASSERT_EQ(Predicate->Accessor()->GotoRecord(RecordNo), 0);
      TCvxRltnIdxSet Set;
      TCvxEvalOutcome Outcome = 0;
      Predicate->EvaluateFactor(Set, Outcome);
      EXPECT_EQ(Set, SingleRltnIdxSet(Case.RltnIdx));
      // Outcome indexes the string: 0 is t, 1 is f, 2 is u. With record 2 as the hit, outcomes 1,
      // 0, 1 spell "ftf", and NOT turns them into "tft".
      Outcomes += "tfu"[Outcome];
    }
    EXPECT_EQ(Outcomes, Case.Expected);
    // The accessor still stands on record 3, so the copy and the original are compared on a record
    // that is no hit.
    auto Copy = Predicate->Clone();
    EXPECT_TRUE(Copy->Evaluate() == Predicate->Evaluate());
    Predicate->Prepare(Context, 0, {});
    EXPECT_FALSE(Predicate->FulltextResult()->IsIncluded(2));
  }
}

TEST(SqlFulltextPredicate, RejectsUnknownTablesAndColumns) {
  const std::vector<std::pair<TColumn, const char*>> Cases = {
      {{u"x", u"a"}, "Unknown identifier \"x\""},
      {{u"t", u"z"}, "Unknown identifier \"z\""},
  };
  for (const auto& [Column, Message] : Cases) {
    TFulltextContext Context;
    auto Predicate = Contains({Column}, false);
    try {
      Predicate->Prepare(Context, 0, {});
      // Reached only if Prepare accepts the unknown name.
      ADD_FAILURE() << Message;
    } catch (const ESqlCommand& E) {
      EXPECT_EQ(E.Code(), 50);
      EXPECT_EQ(Utf16ToUtf8(E.Message()), Message);
    }
  }
}

TEST(SqlFulltextPredicate, FollowsTheRenamingOfItsTable) {
  auto Predicate = Contains({{u"T", u"a"}}, false);
  // The predicate holds "T" and the alias is "t", so the match must ignore case. The later
  // renaming of u must leave t_1 alone.
  Predicate->ReplaceAlias(u"t", u"t_1");
  EXPECT_EQ(Utf16ToUtf8(Predicate->FullTextTableName()), "t_1");
  Predicate->ReplaceAlias(u"u", u"u_1");
  EXPECT_EQ(Utf16ToUtf8(Predicate->FullTextTableName()), "t_1");
}
