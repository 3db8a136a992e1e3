// The full-text predicate CONTAINS(text IN columns): true for the records of
// one relation of the statement that the full-text search found. The
// predicate owns its hit list and refers to the accessor of the searched
// relation in its prepare context; used by the statement's thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/language/CvxSearchCondition.h"
#include "engine/sql/CvxSqlCommon.h"
#include "engine/tables/CvxFulltextResult.h"
#include "engine/tables/CvxRelation.h"

class TCvxAccessor;

class TCvxSqlFulltextPredicate : public TCvxBooleanFactor {
 public:
  // Operator tcoContains, no names, all columns, no result.
  TCvxSqlFulltextPredicate();
  ~TCvxSqlFulltextPredicate() override;

  // The table of the last column added decides; an empty ColumnName stands
  // for all full-text columns.
  void AddSearchColumn(const std::u16string& TableName, const std::u16string& ColumnName);
  const std::u16string& FullTextTableName() const { return FFullTextTable; }
  const std::vector<std::u16string>& SearchColumnNames() const { return FSearchColumnNames; }
  TCvxAccessor* Accessor() const { return FAccessor; }
  // The column numbers searched; empty for all full-text columns.
  const TCvxColumnNoList& FullTextSearchColumns() const { return FSearchColumns; }
  TCvxFulltextResult* FulltextResult() const { return GetFulltextResult(); }
  TCvxFulltextResult* GetFulltextResult() const { return FFulltextResult.get(); }
  // The search text: the left operand calculated as a wide string.
  std::u16string FulltextExpression() const { return GetFulltextExpression(); }
  std::u16string GetFulltextExpression() const;
  TCvxRltnIdx RltnIdx() const { return GetRltnIdx(); }
  TCvxRltnIdx GetRltnIdx() const;

  std::u16string CvpText() const override;
  std::u16string SqlText() const override;
  void EvaluateFactor(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome) override;
  // A full copy with the same accessor and a copy of the hits.
  std::unique_ptr<TCvxBooleanFactor> Clone() const override;
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) override;
  // Binds the relation's accessor (raising 50 for an unknown table or
  // column), gives it a fresh full-text result and empties the own one.
  void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
               const TCheckForOuterReferenceEvent& OuterReferenceCallback) override;

 private:
  TCvxSqlFulltextPredicate(const TCvxSqlFulltextPredicate& Source);
  TCvxAccessor* FindAccessor(TCvxExpressionContext& Context) const;
  void ResolveColumns();

  std::u16string FFullTextTable;
  std::vector<std::u16string> FSearchColumnNames;
  TCvxAccessor* FAccessor = nullptr;  // not owned
  std::unique_ptr<TCvxFulltextResult> FFulltextResult;
  TCvxColumnNoList FSearchColumns;
};
