/*
 * Checks syntax trees that are put together by hand: small builders create the nodes, and the
 * tests compare what a tree writes, lists or looks up with literal texts and values. The builders
 * nest, from an equality through table references and select elements up to a query around a
 * select block. Node arguments are handed over by unique_ptr, so a part belongs to one tree and
 * has to be built anew for the next. Preparation and column lookup take their columns from the
 * test context and test relations instead of stored tables.
 */
#include "engine/sql/CvxSqlTree.h"

#include <gtest/gtest.h>

#include "engine/storage/CvxServices.h"
#include "engine/sql/tests/CvxSqlTestContext.h"
#include "engine/sql/tests/CvxSqlTreeFakes.h"
#include "testing/CvxTestRelation.h"
#include "platform/rtl/Unicode.h"

using CvxData::TCvxDataType;

namespace {

// Records one letter for each visited node of the five kinds below, in the order of the visit, so
// that a single string comparison checks both which nodes a traversal reaches and when. A node of
// another type leaves no letter.
class TKindCounter : public TCvxSyntaxNodeVisitor {
 public:
  bool PerformOperation(TCvxSyntaxNode& Node) override {
    if (dynamic_cast<TCvxSqlQuery*>(&Node)) Kinds += u'Q';
    else if (dynamic_cast<TCvxSqlSelectExpression*>(&Node)) Kinds += u'S';
    else if (dynamic_cast<TCvxSqlTableTerm*>(&Node)) Kinds += u'T';
    else if (dynamic_cast<TCvxExpression*>(&Node)) Kinds += u'E';
    else if (dynamic_cast<TCvxSearchCondition*>(&Node)) Kinds += u'C';
    return true;
  }
  std::u16string Kinds;
};

// An empty Alias is not assigned, so the reference keeps the TableAlias its constructor gave it.
std::unique_ptr<TCvxSqlTableReference> Table(const std::u16string& Name, const std::u16string& Alias = u"") {
  auto Reference = std::make_unique<TCvxSqlTableReference>(Name);
  if (!Alias.empty()) Reference->TableAlias = Alias;
  return Reference;
}

// A joined table is a reference without a name of its own that owns its two sides. On stays null
// for a join without a condition, such as the cross join in WritesSqlText, whose expected text has
// no ON part.
std::unique_ptr<TCvxSqlTableReference> Join(TCvxJoinType Type, std::unique_ptr<TCvxSqlTableReference> Left,
                                            std::unique_ptr<TCvxSqlTableReference> Right,
                                            std::unique_ptr<TCvxSearchCondition> On = nullptr) {
  auto Reference = std::make_unique<TCvxSqlTableReference>(u"");
  Reference->IsJoinedTable = true;
  Reference->JoinType = Type;
  Reference->SetTableReferenceLeft(std::move(Left));
  Reference->SetTableReferenceRight(std::move(Right));
  Reference->JoinCondition = std::move(On);
  return Reference;
}

// Wraps a single factor in a term and that in a condition, the nesting a search condition needs
// even for one comparison. No operator is set here; the expected texts show that such a factor is
// written with =.
std::unique_ptr<TCvxSearchCondition> Equals(std::unique_ptr<TCvxExpression> Left,
                                            std::unique_ptr<TCvxExpression> Right) {
  auto Factor = std::make_unique<TCvxBooleanFactor>();
  Factor->SetExpressionLeft(std::move(Left));
  Factor->SetExpressionRight(std::move(Right));
  return TCvxSearchCondition::CreateSimple(TCvxBooleanTerm::CreateSimple(std::move(Factor)));
}

// The null expression is what makes the element an asterisk: Star() is written as * and Star(u"u")
// as u.*. The parameter hides the builder of the same name within this function.
std::unique_ptr<TCvxSqlSelectElement> Star(const std::u16string& Table = u"") {
  return std::make_unique<TCvxSqlSelectElement>(Table, nullptr);
}

std::unique_ptr<TCvxSqlSelectElement> Element(std::unique_ptr<TCvxExpression> Expression) {
  return std::make_unique<TCvxSqlSelectElement>(u"", std::move(Expression));
}

// The null catalog is enough for tests of text and structure; LooksUpColumnTypes builds its own
// block because it needs one.
std::unique_ptr<TCvxSqlSelectExpression> SelectStarFrom(const std::u16string& Name) {
  auto Block = std::make_unique<TCvxSqlSelectExpression>(nullptr);
  Block->AddSelectElement(Star());
  Block->TableReferenceList().Add(Table(Name));
  return Block;
}

// Puts the primitive into a table term, the term into the test table expression and that into the
// query. The traversal in ReplacesAliasesByInternalNames shows this nesting as the leading Q and
// T.
std::unique_ptr<TCvxSqlQuery> Query(std::unique_ptr<TCvxSqlTablePrimitive> Primitive, ICvxSqlCatalog* Catalog = nullptr) {
  return std::make_unique<TCvxSqlQuery>(
      Catalog, std::make_unique<TTestTableExpression>(std::make_unique<TCvxSqlTableTerm>(std::move(Primitive))),
      nullptr);
}

// Each case changes one thing in a fresh SELECT * FROM t, and only the unchanged block may shrink
// to TABLE t. A case that still shrank would show that Optimize drops a part of the query.
TEST(SqlTableTerm, OptimizesOnlyThePlainSelectStar) {
  const struct {
    void (*Change)(TCvxSqlSelectExpression&);
    std::string Expected;
  } Cases[] = {
      {[](TCvxSqlSelectExpression&) {}, "TABLE t"},
      {[](TCvxSqlSelectExpression& B) { B.SetSearchCondition(Equals(Col(u"a"), Lit(u"1", ctLongInt))); },
       "SELECT * FROM t WHERE [a] = 1"},
      {[](TCvxSqlSelectExpression& B) { B.IsDistinct = true; }, "SELECT DISTINCT * FROM t"},
      {[](TCvxSqlSelectExpression& B) { B.TopCount = 5; }, "SELECT * FROM t"},
      {[](TCvxSqlSelectExpression& B) {
         // The plain asterisk goes first, so that t.* is the only element and the qualifier alone
         // decides the case.
         B.RemoveSelectElement(0);
         B.AddSelectElement(Star(u"t"));
       },
       "SELECT t.* FROM t"},
      {[](TCvxSqlSelectExpression& B) { B.AddGroupByExpression(Col(u"a")); }, "SELECT * FROM t GROUP BY [a]"},
  };
  for (const auto& Case : Cases) {
    auto Block = SelectStarFrom(u"t");
    Case.Change(*Block);
    TCvxSqlTableTerm Term(std::move(Block));
    Term.Optimize();
    EXPECT_EQ(Utf16ToUtf8(Term.SqlText()), Case.Expected);
  }
  // An alias does not prevent the short form, but it has to survive it: the new primitive names t
  // and still lists u as its alias.
  auto Aliased = SelectStarFrom(u"t");
  Aliased->TableReferenceList().GetItem(0)->TableAlias = u"u";
  TCvxSqlTableTerm Term(std::move(Aliased));
  Term.Optimize();
  const auto* Simple = dynamic_cast<TCvxSqlTableSimplePrimitive*>(Term.TablePrimitive());
  // A null pointer means the term still holds the select block; the assertion ends the test before
  // Simple is used.
  ASSERT_NE(Simple, nullptr);
  EXPECT_EQ(Utf16ToUtf8(Simple->TableName()), "t");
  EXPECT_EQ(Utf16ToUtf8(Simple->GetAliasList()), "\"u\"");
}

// Exchanging the sides keeps the meaning only if an outer join changes direction too: a LEFT JOIN
// b becomes b RIGHT JOIN a. Inner and full joins treat both sides alike and keep their type.
TEST(SqlTableReference, SwapMirrorsOuterJoins) {
  const struct {
    TCvxJoinType Before, After;
  } Cases[] = {{tjtLeftOuterJoin, tjtRightOuterJoin},
               {tjtRightOuterJoin, tjtLeftOuterJoin},
               {tjtInnerJoin, tjtInnerJoin},
               {tjtFullOuterJoin, tjtFullOuterJoin}};
  for (const auto& Case : Cases) {
    auto Node = Join(Case.Before, Table(u"a"), Table(u"b"));
    Node->Swap();
    EXPECT_EQ(Node->JoinType, Case.After);
    EXPECT_EQ(Utf16ToUtf8(Node->GetTableList()), "\"b\",\"a\"");
  }
}

TEST(SqlSelectExpression, WritesSqlText) {
  auto Block = std::make_unique<TCvxSqlSelectExpression>(nullptr);
  Block->AddSelectElement(Element(Col(u"a")));
  Block->AddSelectElement(Star(u"u"));
  // The label is tied to the element by its pointer, so the element must already be in the block.
  // Element 0 is the column a, written as [a] x.
  Block->AddLabelForSelectElement(u"x", Block->GetSelectElement(0));
  Block->TableReferenceList().Add(Table(u"t", u"u"));
  Block->TableReferenceList().Add(Join(tjtCrossJoin, Table(u"p"), Table(u"q")));
  Block->TableReferenceList().Add(
      Join(tjtLeftOuterJoin, Table(u"r"), Table(u"s", u"z"), Equals(Col(u"r.k"), Col(u"z.k"))));
  Block->SetSearchCondition(Equals(Col(u"a"), Lit(u"1", ctLongInt)));
  Block->AddGroupByExpression(Col(u"a"));
  Block->AddGroupByExpression(Col(u"b"));
  Block->SetHavingCondition(Equals(Col(u"b"), Lit(u"2", ctLongInt)));
  EXPECT_EQ(Utf16ToUtf8(Block->GetSqlText()),
            "SELECT [a] x, u.* FROM t u, p CROSS JOIN q\n\r, r LEFT OUTER JOIN s z\n\rON ([r.k] = [z.k]) WHERE [a] = 1 "
            "GROUP BY [a], [b] HAVING [b] = 2");
  // The table list gives the real names, while the alias list puts the alias in their place where
  // there is one: t becomes u and s becomes z, but p, q and r stay. The sides of a join are listed
  // one by one.
  EXPECT_EQ(Utf16ToUtf8(Block->GetTableList()), "\"t\",\"p\",\"q\",\"r\",\"s\"");
  EXPECT_EQ(Utf16ToUtf8(Block->GetAliasList()), "\"u\",\"p\",\"q\",\"r\",\"z\"");
  // A table is found by its real name as well as by its alias, also inside a join.
  EXPECT_TRUE(Block->ContainsTableName(u"s"));
  EXPECT_TRUE(Block->ContainsTableName(u"z"));
  EXPECT_FALSE(Block->ContainsTableName(u"w"));
  EXPECT_TRUE(Block->IsAggregated());

  // Compared before the removal below changes the block the copy was made from.
  auto Copy = Block->Clone();
  EXPECT_EQ(Copy->GetSqlText(), Block->GetSqlText());
  // Removing an element hands it to the caller and takes its label along. Of [a] x, u.* only u.*
  // is left, now at position 0, with one label that is empty; a label list left as it was would
  // give x to the wrong element.
  auto Removed = Block->RemoveSelectElement(0);
  EXPECT_TRUE(Removed->IsScalarExpression());
  EXPECT_TRUE(Block->GetSelectElement(0)->IsQualifiedAsterisk());
  EXPECT_EQ(Block->LabelList().size(), 1u);
  EXPECT_TRUE(Block->LabelList()[0].empty());
}

TEST(SqlQuery, ReplacesAliasesByInternalNames) {
  auto Block = std::make_unique<TCvxSqlSelectExpression>(nullptr);
  Block->AddSelectElement(Element(Col(u"u.a")));
  Block->AddSelectElement(Star(u"u"));
  Block->TableReferenceList().Add(Table(u"t", u"u"));
  // This name takes the place of the qualifier u in the elements, the condition and the sort
  // order, while the FROM clause keeps t u.
  Block->TableReferenceList().GetItem(0)->InternalName = u"AliasFort";
  Block->SetSearchCondition(Equals(Col(u"u.b"), Lit(u"1", ctLongInt)));
  auto Tree = Query(std::move(Block));
  // The false makes the order descending, which shows as DESC in the SQL text and as a leading
  // minus in the other one.
  Tree->SortOrder().Add(std::make_unique<TTestSortSpecification>(u"u.a", false));
  Tree->ReplaceAliases();
  EXPECT_EQ(Utf16ToUtf8(Tree->GetSqlText()),
            "SELECT [AliasFort.a], AliasFort.* FROM t u WHERE [AliasFort.b] = 1 ORDER BY [AliasFort.a] DESC");
  EXPECT_EQ(Utf16ToUtf8(Tree->SortOrder().GetCvxText()), "-${AliasFort.a}");
  EXPECT_TRUE(Tree->ContainsTableName(u"t"));

  // After query, term and select block come the column element as E, the condition as C and its
  // two sides as E and E. The qualified asterisk has no expression and adds no letter.
  TKindCounter Counter;
  Tree->TraverseDepthFirst(Counter);
  EXPECT_EQ(Utf16ToUtf8(Counter.Kinds), "QTSECEE");
}

TEST(SqlQuery, PreparesSelectExpressionsAndConditions) {
  TTestContext Context;
  Context.Source.AddColumn(u"a", TCvxDataType::GetDataType(ctLongInt, true, 6));
  // Stays empty, so that nothing can tell the type of the parameter p. It is declared before the
  // expression that gets its address and therefore outlives it.
  TCvxSqlVariableList Variables;
  auto Parameter = std::make_unique<TCvxSimpleFactor>();
  Parameter->SetParameterName(u"p");
  Parameter->SetVariables(&Variables);
  auto Lone = TCvxExpression::CreateSimple(TCvxTerm::CreateSimple(std::move(Parameter)));

  auto Good = SelectStarFrom(u"T");
  Good->AddSelectElement(Element(Col(u"a")));
  Good->SetSearchCondition(Equals(Col(u"a"), Lit(u"1", ctLongInt)));
  auto Tree = Query(std::move(Good));
  const TCvxSqlPrepareArgs Args{Context, 0, {}};
  // The first phase alone does not count as prepared; both have to run, in this order and with the
  // same arguments.
  Tree->PreparePhase1(Args);
  EXPECT_FALSE(Tree->IsPrepared());
  Tree->PreparePhase2(Args);
  EXPECT_TRUE(Tree->IsPrepared());
  // A freshly prepared query still has to be calculated. Recalc calls OnRecalc once and clears the
  // mark, and a change of an outer reference sets it again.
  EXPECT_TRUE(Tree->MustRecalc());
  int Runs = 0;
  Tree->OnRecalc = [&Runs] { ++Runs; };
  Tree->Recalc();
  EXPECT_EQ(Runs, 1);
  EXPECT_FALSE(Tree->MustRecalc());
  Tree->OuterReferenceModified();
  EXPECT_TRUE(Tree->MustRecalc());
  EXPECT_EQ(Tree->Context(), &Context);

  auto Bad = SelectStarFrom(u"T");
  Bad->AddSelectElement(Element(std::move(Lone)));
  try {
    // The block is prepared directly, without a query around it. Its first phase already has to
    // throw, since the type of an element must be known by then; returning normally is the
    // failure.
    Bad->PreparePhase1(Args);
    ADD_FAILURE();
  } catch (const ESqlCommand& E) {
    EXPECT_EQ(E.Code(), 144);
    EXPECT_EQ(Utf16ToUtf8(E.Message()), "Type of column, parameter or variable \":p\" is not known");
  }
}

TEST(SqlCommand, LooksUpColumnTypes) {
  TCvxServices Services{3};
  TTestRelation Orders(&Services, u"orders", 6);
  Orders.AddColumn(u"amount", TCvxDataType::GetDataType(ctFloat, true, 6));
  TTestRelation Items(&Services, u"items", 6);
  Items.AddColumn(u"name", TCvxDataType::GetStringType(ctString, true, 20, u"", 6));
  TTestContext Catalog;
  // The block is never prepared in this test: it finds the relations by name through this catalog.
  Catalog.Relations = {{u"orders", &Orders}, {u"items", &Items}};
  auto Block = std::make_unique<TCvxSqlSelectExpression>(&Catalog);
  Block->TableReferenceList().Add(Table(u"orders"));
  Block->TableReferenceList().Add(Table(u"items"));
  const struct {
    std::u16string Column;
    TCvxColumnType Expected;
  } Cases[] = {
      {u"amount", ctFloat},      {u"name", ctString},      {u"items.name", ctString}, {u"{orders.amount}", ctFloat},
      {u"{name}", ctString},     {u"orders.name", ctNull}, {u"other.name", ctNull},   {u"missing", ctNull},
  };
  for (const auto& Case : Cases) {
    // Set anew for each case, so that an unknown column reads as ctNull and not as the type found
    // before.
    TCvxColumnType Type = ctNull;
    Block->GetCvxColumnType(Case.Column, Type);
    EXPECT_EQ(Type, Case.Expected) << Utf16ToUtf8(Case.Column);
  }
}

TEST(SqlTableSimplePrimitive, NamesAndHandsOverTheInnerExpression) {
  TCvxSqlTableSimplePrimitive Named(u"t");
  // Without an internal name the table name stands in for it.
  EXPECT_EQ(Utf16ToUtf8(Named.GetInternalNameList()), "\"t\"");
  Named.SetInternalName(u"AliasFort");
  EXPECT_EQ(Utf16ToUtf8(Named.GetInternalName()), "AliasFort");
  EXPECT_TRUE(Named.IsTrivial());

  TCvxSqlTableSimplePrimitive Inner(u"");
  Inner.SetTableExpression(std::make_unique<TTestTableExpression>(
      std::make_unique<TCvxSqlTableTerm>(std::make_unique<TCvxSqlTableSimplePrimitive>(u"a"))));
  EXPECT_FALSE(Inner.IsTrivial());
  // The tables of an inner expression are not reported as tables of the primitive, although its
  // text contains them.
  EXPECT_EQ(Utf16ToUtf8(Inner.GetTableList()), "");
  EXPECT_EQ(Utf16ToUtf8(Inner.SqlText()), "(TABLE a) ");
  // The caller receives the inner expression, and the primitive turns into a plain reference to
  // the table Result.
  auto Taken = Inner.ReplaceTableExpression(u"Result");
  ASSERT_NE(Taken, nullptr);
  EXPECT_EQ(Utf16ToUtf8(Inner.SqlText()), "TABLE Result");
}

}  // namespace
