/*
 * Checks the CASE node of the SQL expression tree by building it by hand, without the parser.
 * Conditions and results are added in pairs, then the node is either prepared against a test
 * context and calculated on the context's current row, or asked for its text and tables without
 * any preparation. The fixture's context supplies the single column x that the conditions read.
 */
#include <gtest/gtest.h>

#include "engine/language/CvxSearchCondition.h"
#include "engine/sql/CvxSqlFunctions.h"
#include "engine/sql/tests/CvxSqlTestContext.h"
#include "platform/rtl/Unicode.h"

using CvxData::TCvxDataType;

namespace {

// Column = literal, as the simple form of CASE builds its WHEN parts.
std::unique_ptr<TCvxSearchCondition> Equals(const std::u16string& Column, const std::u16string& Number) {
  auto Factor = std::make_unique<TCvxBooleanFactor>();
  Factor->SetExpressionLeft(Col(Column));
  Factor->SetExpressionRight(Lit(Number, ctLongInt));
  Factor->SetComparisonOperator(tcoEqual);
  return TCvxSearchCondition::CreateSimple(TCvxBooleanTerm::CreateSimple(std::move(Factor)));
}

std::unique_ptr<TCvxSqlCaseOperation> XCase(bool WithElse) {
  auto Case = std::make_unique<TCvxSqlCaseOperation>();
  Case->AddWhenCondition(Equals(u"x", u"1"));
  Case->AddThenExpression(Lit(u"a", ctString));
  Case->AddWhenCondition(Equals(u"x", u"2"));
  Case->AddThenExpression(Lit(u"b", ctString));
  // A THEN without a WHEN of its own serves as the ELSE: three results against two conditions.
  if (WithElse) Case->AddThenExpression(Lit(u"other", ctString));
  return Case;
}

// Factor must already be prepared. The text is taken before DoneValue ends the value's life.
std::u16string Evaluate(TCvxFactor& Factor) {
  TCvxDataValue Result;
  TCvxDataType::InitValue(Result);
  Factor.Calculate(Result);
  std::u16string Text = ValueText(Result, Factor.DataType());
  Factor.DataType()->DoneValue(Result);
  return Text;
}

class SqlCaseOperation : public ::testing::Test {
 protected:
  void SetUp() override {
    Context.Source.AddColumn(u"x", TCvxDataType::GetDataType(ctLongInt, true, 6));
    // Rows 2 and 3, x = 3 and x null, make neither condition true, so they reach the ELSE, or give
    // null without one.
    Context.Source.Rows = {{u"1"}, {u"2"}, {u"3"}, {std::nullopt}};
  }
  TTestContext Context;
};

TEST_F(SqlCaseOperation, TakesTheFirstTrueBranch) {
  const struct {
    bool WithElse;
    std::string Expected[4];
  } Cases[] = {
      {false, {"a", "b", "<null>", "<null>"}},
      {true, {"a", "b", "other", "other"}},
  };
  for (const auto& Case : Cases) {
    auto Node = XCase(Case.WithElse);
    Node->Prepare(Context, 0, {});
    for (size_t Row = 0; Row < 4; ++Row) {
      Context.Source.Row = Row;
      EXPECT_EQ(Utf16ToUtf8(Evaluate(*Node)), Case.Expected[Row]) << Row;
    }
    // The copy is calculated without a Prepare call, so Clone has to carry over the prepared
    // state. Row 1 holds x = 2, hence "b".
    auto Copy = Node->Clone();
    Context.Source.Row = 1;
    EXPECT_EQ(Utf16ToUtf8(Evaluate(*Copy)), "b");
  }
}

TEST_F(SqlCaseOperation, WritesSearchedFormAndChoice) {
  auto Node = XCase(false);
  EXPECT_EQ(Utf16ToUtf8(Node->SqlText()), "CASE WHEN [x] = 1 THEN 'a' WHEN [x] = 2 THEN 'b' END");
  // Each later WHEN nests as the last argument of the Choice before it, and a missing ELSE is
  // written as NULL.
  EXPECT_EQ(Utf16ToUtf8(Node->CvpText()), "Choice(Sel(${x} = 1), 'a', Choice(Sel(${x} = 2), 'b', NULL))");
  auto WithElse = XCase(true);
  EXPECT_EQ(Utf16ToUtf8(WithElse->SqlText()),
            "CASE WHEN [x] = 1 THEN 'a' WHEN [x] = 2 THEN 'b' ELSE 'other' END");
  EXPECT_TRUE(Node->IsCaseOperation());
  // Even the same node does not compare as equal to itself.
  EXPECT_FALSE(Node->IsSyntacticallyEqual(*Node));
}

TEST_F(SqlCaseOperation, GathersTablesOfThenExpressions) {
  TCvxSqlCaseOperation Node;
  // W occurs only in the condition and must stay out of the list.
  Node.AddWhenCondition(Equals(u"W.x", u"1"));
  Node.AddThenExpression(Col(u"A.y"));
  Node.AddThenExpression(Col(u"B.y"));
  EXPECT_EQ(Utf16ToUtf8(Node.InvolvedTables()), "A,B");
  Node.ReplaceAlias(u"A", u"Internal");
  EXPECT_EQ(Utf16ToUtf8(Node.InvolvedTables()), "Internal,B");
}

TEST_F(SqlCaseOperation, RejectsThenTypesWithoutCommonType) {
  TCvxSqlCaseOperation Node;
  Node.AddWhenCondition(Equals(u"x", u"1"));
  Node.AddThenExpression(Lit(u"a", ctString));
  Node.AddThenExpression(Lit(u"True", ctBoolean));
  try {
    Node.Prepare(Context, 0, {});
    // Reached only if Prepare accepts a string beside a boolean.
    ADD_FAILURE();
  } catch (const ESqlCommand& E) {
    EXPECT_EQ(E.Code(), 44);
    EXPECT_NE(Utf16ToUtf8(E.Message()).find("->"), std::string::npos);
  }
}

}  // namespace
