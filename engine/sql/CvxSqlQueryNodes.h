// The two query nodes the parser builds beside the query tree: the UNION /
// EXCEPT chain over INTERSECT chains (TCvxSqlTableExpression) and one ORDER BY
// or CREATE INDEX item (TCvxSqlSortSpecification). Each node owns its
// children; a tree belongs to its statement and is used by its thread only.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/CvxSqlTree.h"

// table-term [(UNION | EXCEPT) [ALL] [CORRESPONDING [BY ...]] continuation].
class TCvxSqlTableExpression : public ICvxSqlTableExpression {
 public:
  // No continuation, not UNION.
  explicit TCvxSqlTableExpression(std::unique_ptr<TCvxSqlTableTerm> TableTerm);
  // Term, continuation, UNION, ALL and the CORRESPONDING list.
  std::unique_ptr<TCvxSqlTableExpression> CreateCopy() const;

  TCvxSqlTableTerm* TableTerm() const override { return FTableTerm.get(); }
  ICvxSqlTableExpression* TableExpression() const { return FTableExpression.get(); }
  void SetTableExpression(std::unique_ptr<ICvxSqlTableExpression> Value) { FTableExpression = std::move(Value); }
  // Set a new part and hand the old one to the caller.
  std::unique_ptr<ICvxSqlTableExpression> ReplaceTableExpression(std::unique_ptr<ICvxSqlTableExpression> Value);
  std::unique_ptr<TCvxSqlTableTerm> ReplaceTableTerm(std::unique_ptr<TCvxSqlTableTerm> Value);
  bool IsUnion = false;
  bool WithDuplicates = false;
  // Nil without CORRESPONDING; empty for CORRESPONDING without BY.
  std::vector<std::u16string>* CorrespondingFields() const { return FCorrespondingFields.get(); }
  void AddCorrespondingFields() { FCorrespondingFields = std::make_unique<std::vector<std::u16string>>(); }
  // No continuation and a trivial term.
  bool IsTrivial() const { return !FTableExpression && FTableTerm->IsTrivial(); }

  std::u16string GetTableList() const override;
  std::u16string GetAliasList() const override;
  std::u16string GetInternalNameList() const override;
  std::u16string SqlText() const override;
  bool IsSelect() const override;
  std::unique_ptr<ICvxSqlTableExpression> Clone() const override { return CreateCopy(); }
  // A lone parenthesised table expression is taken over by this node; then
  // the term and the continuation are optimized.
  void Optimize() override;
  // The node itself, then the term, then the continuation.
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) override;
  void PreparePhase1(const TCvxSqlPrepareArgs& Args) override;
  void PreparePhase2(const TCvxSqlPrepareArgs& Args) override;
  void ReplaceAliases() override;

 private:
  void TakeOver(TCvxSqlTableExpression& Inner);

  std::unique_ptr<TCvxSqlTableTerm> FTableTerm;
  std::unique_ptr<ICvxSqlTableExpression> FTableExpression;
  std::unique_ptr<std::vector<std::u16string>> FCorrespondingFields;
};

// One sort item: a column name, table.column or a 1-based column number.
class TCvxSqlSortSpecification : public ICvxSqlSortSpecification {
 public:
  TCvxSqlSortSpecification() = default;
  TCvxSqlSortSpecification(const std::u16string& AColumnNameOrIdx, bool AAsc)
      : ColumnNameOrIdx(AColumnNameOrIdx), Asc(AAsc) {}
  virtual std::unique_ptr<TCvxSqlSortSpecification> CreateCopy() const;

  // "[name]", then " DESC" when descending.
  std::u16string SqlText() const override;
  // "-" when descending, then "${name}".
  std::u16string CvpText() const override;
  // A name beginning with Alias and "." gets InternalName in place of the alias.
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) override;
  std::unique_ptr<ICvxSqlSortSpecification> Clone() const override { return CreateCopy(); }

  std::u16string ColumnNameOrIdx;
  bool Asc = true;
};
