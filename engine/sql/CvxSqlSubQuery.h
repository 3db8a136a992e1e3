// The predicates over a sub-query (EXISTS, IN with a SELECT, comparisons
// with ANY, SOME or ALL) and the two visitors that serve sub-queries. A
// comparison refers to its sub-query and its bound result without owning
// either (the statement's sub-command owns them); it belongs to its search
// condition and is used by the statement's thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/sql/CvxSqlTree.h"
#include "engine/tables/CvxRelation.h"


// Makes an ascending ORDER BY item on the 1-based select column Position.
// The SELECT command installs its sort item here; an IN sub-query is
// normalized to the order of its first column with it.
using TCvxSqlSortItemFactory = std::function<std::unique_ptr<ICvxSqlSortSpecification>(int32_t Position)>;
void SetSqlSortItemFactory(TCvxSqlSortItemFactory Factory);

// A predicate over a sub-query.
class TCvxSqlSubQueryComparison : public TCvxBooleanFactor {
 public:
  // No sub-query, no result, no lookup index, not ALL.
  TCvxSqlSubQueryComparison() = default;
  ~TCvxSqlSubQueryComparison() override = default;

  TCvxSqlQuery* SubQuery() const { return FSubQuery; }
  void SetSubQuery(TCvxSqlQuery* Query) { FSubQuery = Query; }
  // The parser's hand-over: the comparison holds its sub-query until the
  // statement splits it off into a sub-command (ReleaseSubQuery).
  void AdoptSubQuery(std::unique_ptr<TCvxSqlQuery> Query) {
    FSubQuery = Query.get();
    FOwnedSubQuery = std::move(Query);
  }
  std::unique_ptr<TCvxSqlQuery> ReleaseSubQuery() { return std::move(FOwnedSubQuery); }
  // Still held: no sub-command executes it.
  bool OwnsSubQuery() const { return FOwnedSubQuery != nullptr; }
  bool IsAll() const { return FIsAll; }
  void SetIsAll(bool Value) { FIsAll = Value; }
  TCvxRelation* SubResultSet() const { return FSubResultSet; }
  TCvxSortNo SubResultSetIndexNo() const { return FSubResultSetIndexNo; }
  // Binds the relation that holds the sub-query's result.
  void ReplaceSubSelect(ICvxSqlCatalog* Catalog, const std::u16string& TableName);

  std::u16string CvpText() const override;
  std::u16string SqlText() const override;
  // IN by key lookup in the result, EXISTS by its record count; the
  // sub-query is executed again first when it must recalculate.
  void EvaluateFactor(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome) override;
  // Shares the sub-query and the result.
  std::unique_ptr<TCvxBooleanFactor> Clone() const override;
  // Also renames the alias inside the sub-query's conditions.
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) override;
  // Chooses the IN lookup index; without one, rewrites the comparison into
  // a correlated EXISTS over the sub-query.
  void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
               const TCheckForOuterReferenceEvent& OuterReferenceCallback) override;
  // = ANY becomes IN, and an IN sub-query is ordered by its first column.
  void Normalize() override;

 private:
  TCvxSqlSubQueryComparison(const TCvxSqlSubQueryComparison& Source);
  TCvxSortNo FindLookupIndex() const;
  void RewriteIntoExists();
  // Executes the sub-query again; a failed run raises the run's own error.
  void RecalcSubQuery();
  void AddCorrelatedRelations(TCvxRltnIdxSet& RltnIdxs) const;
  TCvxEvalOutcome EvaluateIn(TCvxRltnIdxSet& RltnIdxs);

  bool FIsAll = false;
  TCvxSqlQuery* FSubQuery = nullptr;      // not owned once split off
  std::unique_ptr<TCvxSqlQuery> FOwnedSubQuery;
  TCvxRelation* FSubResultSet = nullptr;  // not owned
  TCvxSortNo FSubResultSetIndexNo = -1;
};

// Finds whether a query's own expressions read outer references.
class TCvxCheckCorrelatedVisitor : public TCvxSyntaxNodeVisitor {
 public:
  // False for a sub-query comparison, whose sub-query is not this query's.
  bool PerformOperation(TCvxSyntaxNode& Node) override;

  bool IsCorrelated = false;
};

// Renames an alias of an outer query in every condition of a sub-query.
class TCvxReplaceOuterAliasVisitor : public TCvxSyntaxNodeVisitor {
 public:
  TCvxReplaceOuterAliasVisitor(const std::u16string& AliasName, const std::u16string& InternalName)
      : AliasName(AliasName), InternalName(InternalName) {}
  bool PerformOperation(TCvxSyntaxNode& Node) override;

  std::u16string AliasName;
  std::u16string InternalName;
};

// The single SELECT block of a query; nil for a set operation or a TABLE reference.
TCvxSqlSelectExpression* SingleSelectBlock(const TCvxSqlQuery& Query);
