// Calculations and conditions in the SQL syntax, which parse their source into
// a tree evaluated on the accessors of their language context, and the index
// chooser (column ratings of an AND chain, best index, key bounds). The session
// installs the factories; an adapter owns its tree; session's thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/language/CvxContextCalc.h"
#include "engine/language/CvxSearchCondition.h"
#include "engine/sql/CvxSqlExecContext.h"

namespace CvpDatabase {
// Gives every simple factor the variable list, so that parameters resolve.
class TCvxInitNodesVisitor : public TCvxSyntaxNodeVisitor {
 public:
  explicit TCvxInitNodesVisitor(TCvxSqlVariableList* Variables) : FVariables(Variables) {}
  bool PerformOperation(TCvxSyntaxNode& Node) override;

 private:
  TCvxSqlVariableList* FVariables;  // not owned
};
}  // namespace CvpDatabase

// One rated column of a relation: how well a comparison on it narrows a key.
struct TCvxFieldRating {
  int16_t FieldNo = 0;
  // The relation of the column on the other side; 0 for a constant.
  int16_t JoinedRltnIdx = 0;
  int16_t Rating = 0;
  bool IsFixed = false;
  // Open when nil.
  std::unique_ptr<TCvxExpression> LowerBound;
  std::unique_ptr<TCvxExpression> UpperBound;
};
using TCvxFieldRatingArray = std::vector<TCvxFieldRating>;

struct TCvxTableRating {
  int16_t RltnIdx = 0;
  TCvxFieldRatingArray FieldRatings;
};
using TCvxTableRatingArray = std::vector<TCvxTableRating>;

// Two entries per key level: 2i the start value, 2i + 1 the end value; nil
// is open (the type's minimum or maximum).
using TCvxExpressionArray = std::vector<std::unique_ptr<TCvxExpression>>;

class TCvxSqlCalculation : public TCvxContextCalculation {
 public:
  TCvxSqlCalculation(std::u16string Source, TCvpDbEnvironment* Environment, TCvpContext* Context,
                     TCvxCatalog* Catalog);
  ~TCvxSqlCalculation() override;

  TCvxExpressionSyntax Kind() const override { return tesCorvoSQL; }
  std::unique_ptr<TCvxCalculation> Clone() const override;
  void Unprepare() override;
  bool IsSame(const TCvxCalculation& OtherCalculation) const override;
  using TCvxContextCalculation::Calculate;
  using TCvxContextCalculation::Prepare;
  void Calculate(TCvxDataValue& CalcResult) override;
  // Parses one expression, binds the variables and prepares the tree.
  void Prepare(TCvxPrepareOptions Options, TCvxSqlVariableList* Variables) override;
  TCvxExpression* Expression() const { return FExpression.get(); }

 private:
  TCvxSqlCalculation(const TCvxSqlCalculation& Source);
  TCvxSqlExecContext& ExecContext();

  TCvxCatalog* FCatalog;  // not owned
  std::unique_ptr<TCvxExpression> FExpression;
  std::unique_ptr<TCvxSqlExecContext> FExecContext;
};

class TCvxSqlCondition : public TCvxContextCondition {
 public:
  TCvxSqlCondition(std::u16string Source, TCvpDbEnvironment* Environment, TCvpContext* Context,
                   TCvxCatalog* Catalog);
  // Takes the tree over; the source is its SQL text.
  TCvxSqlCondition(std::unique_ptr<TCvxSearchCondition> SearchCondition, TCvpContext* Context, TCvxCatalog* Catalog);
  ~TCvxSqlCondition() override;

  TCvxExpressionSyntax Syntax() const override { return tesCorvoSQL; }
  std::unique_ptr<TCvxCondition> Clone() const override;
  void Unprepare() override;
  using TCvxContextCondition::Evaluate;
  using TCvxContextCondition::Prepare;
  // True for an empty source; engine error 7 without a tree.
  bool Evaluate(TCvxRltnIdxSet& RltnIdxs) override;
  TCvxIndexNo FindBestIndexAndBounds(TCvxRltnIdx RltnIdx, TCvxLongIndexInfo* RangeLowerBound,
                                     TCvxLongIndexInfo* RangeUpperBound) override;
  // Parses, optimizes and prepares; a syntax error becomes engine error 25.
  void Prepare(TCvxPrepareOptions Options) override;
  void Prepare(TCvpDbEnvironment* Environment, TCvpContext* DbContext, TCvxPrepareOptions Options) override;
  TCvxSearchCondition* SearchCondition() const { return FSearchCondition.get(); }

  // ---- The index chooser
  // Fills the field ratings of the relations listed in TableRatings from a
  // condition that is one AND chain.
  static void CalculateFieldRatings(TCvxSearchCondition* SearchCondition, TCvxExpressionContext& Context,
                                    TCvxTableRatingArray& TableRatings);
  // The score of a sort definition against the ratings.
  static int16_t ScoreIndex(const TCvxSortDef& SortDef, const TCvxFieldRatingArray& FieldRatings);
  // The index number or -1; reorders and thins FieldRatings.
  static TCvxIndexNo FindBestIndex(TCvxRelation& Relation, TCvxFieldRatingArray& FieldRatings, bool& IndexReverse);
  static void CalculateIndexBounds(TCvxRelation& Relation, const TCvxSortDef& SortDef,
                                   const TCvxFieldRatingArray& FieldRatings, TCvxExpressionArray& Expressions);
  // The start (RecNo 1) or end (RecNo 2147483647) key from the bounds.
  static void CalculateIndexInfo(TCvxRelation& Relation, TCvxIndexNo IndexNo, bool IndexReverse, int32_t RecNo,
                                 const TCvxExpressionArray& Expressions, TCvxLongIndexInfo& IndexInfo);
  // The levels (bit Level) whose end bound is the same plain operand as the
  // start bound, as for an equality: its value serves both keys.
  static uint64_t SharedBoundLevels(const TCvxExpressionArray& Expressions);
  // Both keys at once, the start (RecNo 1) and the end (RecNo 2147483647);
  // the levels in Shared (from SharedBoundLevels) are calculated once. Every
  // byte of each key up to the index's key size (at least the record number,
  // at most the whole key) is written whatever the keys held before: the
  // count of those bytes is answered. Twins, where given, holds by entry an
  // expression to calculate instead of the entry's (SameCalculation), or nil.
  static size_t CalculateIndexRange(TCvxRelation& Relation, TCvxIndexNo IndexNo,
                                    const TCvxExpressionArray& Expressions, uint64_t Shared, TCvxLongIndexInfo& Lower,
                                    TCvxLongIndexInfo& Upper, const std::vector<TCvxExpression*>* Twins = nullptr);
  // Whether two operations calculate the same value, or raise the same error
  // with the same text, whenever the parameters' cells are the same: chains
  // of the same operators and types whose every term is one number literal of
  // the same text and value or one parameter of the same variable and name,
  // with the same sign.
  static bool SameCalculation(const TCvxExpression& A, const TCvxExpression& B);

 private:
  TCvxSqlCondition(const TCvxSqlCondition& Source);
  TCvxSqlExecContext& ExecContext();

  TCvxCatalog* FCatalog;  // not owned
  std::unique_ptr<TCvxSearchCondition> FSearchCondition;
  std::unique_ptr<TCvxSqlExecContext> FExecContext;
};

// Registers the SQL calculation and condition with the local session, for
// every session of the process; idempotent.
void RegisterSqlExpressionFactories();

// Factories installed straight into a services object (sessions that are not
// local sessions): SQL syntax here; the procedural syntax is asked of
// Fallback (nil: none).
void InstallSqlFactories(TCvxServices& Services, TCvxCatalog* Catalog, TCvpDbEnvironment* Environment,
                         TCvpContext* Context, TCvxCalculationFactoryProc CalculationFallback = nullptr,
                         TCvxConditionFactoryProc ConditionFallback = nullptr);
