// The search-condition tree over the expression tree: predicates, AND chains
// and OR chains (the root of every WHERE, HAVING, ON and CHECK condition and
// of SQL-syntax filters). Evaluates with three-valued logic, reporting the
// relations whose current records decided the outcome (a whole condition as
// a flat program compiled at its first evaluation, the tree where that no
// longer holds); prepares operands with mutual typing, rewrites itself into a
// simpler form and writes itself as SQL and language text. Each node owns its
// children; one thread at a time, no lock.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/foundation/kqUtils.h"
#include "engine/language/CvxExpression.h"

// The order is fixed: the tables below are indexed by it.
enum TCvxComparisonOperator : uint8_t {
  tcoNone,
  tcoIsNull,
  tcoIsNotNull,
  tcoEqual,
  tcoEqualNull,  // equality under which two nulls are equal
  tcoUnequal,
  tcoLess,
  tcoLessOrEqual,
  tcoGreater,
  tcoGreaterOrEqual,
  tcoIn,
  tcoBetween,
  tcoLike,
  tcoHas,
  tcoContains,
  tcoFullTextRank,
  tcoExists,
};

// The outcome of an evaluation.
using TCvxEvalOutcome = uint8_t;
constexpr TCvxEvalOutcome CVX_OUTCOME_TRUE = 0;
constexpr TCvxEvalOutcome CVX_OUTCOME_FALSE = 1;
constexpr TCvxEvalOutcome CVX_OUTCOME_UNKNOWN = 2;

// Lookups by the operator's ordinal modulo 128; tcoNone where none applies.
TCvxComparisonOperator NegatedComparisonOperator(TCvxComparisonOperator Op);
TCvxComparisonOperator MirroredComparisonOperator(TCvxComparisonOperator Op);
std::u16string ComparisonOperatorText(TCvxComparisonOperator Op);
std::u16string ComparisonOperatorCvpText(TCvxComparisonOperator Op);

// Whether comparisons use the fast form compiled at preparation (on unless a
// test turns it off to compare it with the general evaluation), and how many
// evaluations on this thread it has decided.
void SetFastComparisons(bool Enabled);
int64_t FastComparisonCount();
// How many evaluations on this thread the compiled program of a whole
// condition decided (see TCvxConditionProgram).
int64_t ConditionProgramCount();

class TCvxBooleanFactor;
class TCvxSearchCondition;
class TCvxSimpleFactor;
class TCvxFieldSource;
class TCvxConditionProgram;
struct TCvxRowColumns;

// A plain integer column bound for reading from its record's bytes, or a
// parameter of the same type read from its variable without a converted copy;
// or a plain text or float column compared through a reference to its
// record's bytes; or a plain memo column whose text LIKE matches as read.
struct TCvxFastColumn {
  const TCvxSimpleFactor* Factor = nullptr;  // nil: the operand is calculated
  TCvxFieldSource* Source = nullptr;         // nil: a parameter
  const TCvxSqlVariable* Variable = nullptr;
  const CvxData::TCvxDataType* Type = nullptr;
  int16_t FieldNo = 0;
  TCvxColumnType Code = ctNull;
  int32_t Size = 0;
  bool Nullable = false;
  bool HasNullByte = false;
  int16_t Level = 0;
  int16_t IndicatorAt = 0;  // an integer field's indicator byte, when it has one
  int16_t ValueAt = 0;      // and where its number starts
  int64_t Min = 0;
  int64_t Max = 0;
  bool Reference = false;
  bool Memo = false;  // a memo column's text, read for LIKE
};

// A comparison that the rows of one run satisfy wherever its column is not
// null, as the caller has proved for the run (an index walk that starts or
// ends at the parameter's value): a plain integer column compared by its
// compiled form with a lone parameter. It stands while the edit count is the
// one it was taken at and the parameter's variable keeps its type and the
// bytes of its cell.
struct TCvxImpliedComparison {
  const TCvxBooleanFactor* Factor = nullptr;  // nil: none
  const TCvxSqlVariable* Variable = nullptr;
  const CvxData::TCvxDataType* Type = nullptr;  // the variable's
  uint64_t EditCount = 0;
  int16_t ColumnType = 0;  // of the variable's cell, held inline
  uint8_t Bytes[9] = {};   // its first bytes, all an integer cell holds
  // A comparison of the condition with the number its right operand gave
  // when the bound was taken (TCvxBooleanFactor::TakeBound), and whether it
  // is strict; it stands while the operand's cell keeps the bytes taken.
  struct TBound {
    const TCvxBooleanFactor* Factor = nullptr;
    const CvxData::TCvxDataType* Type = nullptr;  // a parameter's variable's type; nil for a kept operation
    int64_t Value = 0;
    int16_t ColumnType = 0;
    uint8_t Bytes[9] = {};
    bool Strict = false;
  };
  // Where the condition is one AND chain every comparison of which the run's
  // walk settles as it settles Factor's, each of Factor's column with a
  // bound: a row whose column is not null satisfies the whole condition but
  // where its number is the value of a strict bound (the walk's keys may
  // reach it). None (BoundCount 0) otherwise.
  static constexpr size_t kMostBounds = 4;
  std::array<TBound, kMostBounds> Bounds{};
  uint8_t BoundCount = 0;
};

// The field bytes of an integer value cell last decoded for one operand
// layout, and the number they gave.
struct TCvxDecodedCell {
  bool Valid = false;
  bool Null = false;
  uint8_t Bytes[9] = {};
  int64_t Value = 0;
};

// A predicate, or a parenthesised sub-condition.
class TCvxBooleanFactor : public TCvxSyntaxNode {
 public:
  // Create: not negated, no operands, tcoEqual.
  TCvxBooleanFactor();
  ~TCvxBooleanFactor() override;
  static std::unique_ptr<TCvxBooleanFactor> CreateSearchCondition(std::unique_ptr<TCvxSearchCondition> SearchCondition,
                                                                  bool IsNot);
  // A deep copy that keeps the prepared operands.
  static std::unique_ptr<TCvxBooleanFactor> CreateCopy(const TCvxBooleanFactor& Source);
  virtual std::unique_ptr<TCvxBooleanFactor> Clone() const;

  TCvxExpression* ExpressionLeft() const { return FExpressionLeft.get(); }
  void SetExpressionLeft(std::unique_ptr<TCvxExpression> Value) {
    NoteSyntaxEdit();
    FExpressionLeft = std::move(Value);
    FFast = false;
  }
  // The right operand; the upper bound of BETWEEN.
  TCvxExpression* ExpressionRight() const { return FExpressionRight.get(); }
  void SetExpressionRight(std::unique_ptr<TCvxExpression> Value) {
    NoteSyntaxEdit();
    FExpressionRight = std::move(Value);
    FFast = false;
  }
  // The lower bound of BETWEEN.
  TCvxExpression* ExpressionRightEx() const { return FExpressionRightEx.get(); }
  void SetExpressionRightEx(std::unique_ptr<TCvxExpression> Value) {
    NoteSyntaxEdit();
    FExpressionRightEx = std::move(Value);
  }
  TCvxSqlValueSet* ValueSet() const { return FValueSet.get(); }
  void SetValueSet(std::unique_ptr<TCvxSqlValueSet> Value) {
    NoteSyntaxEdit();
    FValueSet = std::move(Value);
  }
  TCvxSearchCondition* SearchCondition() const { return FSearchCondition.get(); }
  bool IsNot() const { return FIsNot; }
  void SetIsNot(bool Value) {
    NoteSyntaxEdit();
    FIsNot = Value;
  }
  TCvxComparisonOperator ComparisonOperator() const { return FComparisonOperator; }
  void SetComparisonOperator(TCvxComparisonOperator Value) {
    NoteSyntaxEdit();
    FComparisonOperator = Value;
  }
  // 0: no escape character.
  char16_t LikeEscapeChar() const { return FLikeEscapeChar; }
  void SetLikeEscapeChar(char16_t Value) {
    NoteSyntaxEdit();
    FLikeEscapeChar = Value;
  }
  bool IsFullText() const { return FComparisonOperator == tcoContains || FComparisonOperator == tcoFullTextRank; }

  virtual std::u16string CvpText() const;
  virtual std::u16string SqlText() const;
  virtual void EvaluateFactor(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome);
  virtual void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName);
  virtual void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                       const TCheckForOuterReferenceEvent& OuterReferenceCallback);
  // Optimizes the sub-condition, if any.
  virtual void Normalize();

  // True only for the outcome true.
  bool Evaluate();
  // Where the compiled form compares a plain integer column with a lone
  // parameter, not negated, and the parameter's cell holds a number of
  // exactly its type inline, in its range: the column's source and field,
  // and Implied filled for this factor as it stands now.
  bool ColumnAgainstParameter(const TCvxFieldSource*& Source, int16_t& FieldNo,
                              TCvxImpliedComparison& Implied) const;
  // The part of ColumnAgainstParameter that depends on the tree alone, and
  // stands while the edit count stays: the column's source and field.
  bool ComparesColumnWithParameter(const TCvxFieldSource*& Source, int16_t& FieldNo) const;
  // The part that depends on the run, for a factor ComparesColumnWithParameter
  // answered at this edit count: Implied filled where the parameter's cell
  // holds a number of exactly its type inline, in its range.
  bool TakeImplied(TCvxImpliedComparison& Implied) const;
  // Where the compiled form compares a plain integer column, not negated,
  // with a lone parameter holding a number of exactly its type inline, in its
  // range, or with an operation kept from its last calculation
  // (TCvxExpression::KeptValue) that the form reads in place: the column's
  // source and field, Bound filled for this factor as it stands now, and
  // the cell the number was read from with its type.
  bool TakeBound(const TCvxFieldSource*& Source, int16_t& FieldNo, TCvxImpliedComparison::TBound& Bound,
                 const CvxData::TCvxDataType*& Type, const TCvxDataValue*& Cell) const;
  // The Index-th (1-based) full-text predicate in depth-first order, counting
  // in CurrentIndex; nil when there are fewer.
  TCvxBooleanFactor* GetFullTextSearchCondition(int32_t Index, int32_t& CurrentIndex);
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor);

 protected:
  TCvxBooleanFactor(const TCvxBooleanFactor& Source);
  TCvxEvalOutcome CompareOperands(const TCvxDataValue& RightValue, const CvxData::TCvxDataType* RightType,
                                  TCvxComparisonOperator Operator) const;

 private:
  friend class TCvxBooleanTerm;
  friend class TCvxSearchCondition;
  friend class TCvxConditionProgram;

  bool HasOperands() const { return FExpressionLeft || FExpressionRight || FExpressionRightEx || FValueSet; }
  TCvxEvalOutcome EvaluateBetween(TCvxRltnIdxSet& RltnIdxs);
  TCvxEvalOutcome EvaluateIn(TCvxRltnIdxSet& RltnIdxs);
  TCvxEvalOutcome EvaluateWithRight(TCvxRltnIdxSet& RltnIdxs);
  void BindSimpleOperands();
  void CheckOperandTypes() const;
  void ApplyJokers(TCvxExpressionContext& Context, const TCheckForOuterReferenceEvent& OuterReferenceCallback);
  std::u16string ComparisonCvpText() const;
  std::u16string InListCvpText(const std::u16string& Left) const;

  std::unique_ptr<TCvxExpression> FExpressionRight;
  std::unique_ptr<TCvxExpression> FExpressionRightEx;
  std::unique_ptr<TCvxSqlValueSet> FValueSet;
  std::unique_ptr<TCvxSearchCondition> FSearchCondition;
  TCvxDataValue FLeftValue;
  TCvxDataValue FRightValue;
  TCvxPrepareOptions FOptions = 0;
  bool FIsNot = false;
  TCvxComparisonOperator FComparisonOperator = tcoEqual;
  char16_t FLikeEscapeChar = 0;
  std::unique_ptr<TCvxExpression> FExpressionLeft;

  // The compiled form of a comparison, chosen at preparation: a plain integer
  // column is read from its record's bytes instead of being converted into an
  // operand cell, and two integers are compared directly; a text or float
  // column is compared through a reference to its bytes in the general
  // evaluation's own call; a memo column's text is matched by LIKE without
  // being copied into its operand cell. The outcome is the general evaluation's. Any change of what was
  // compiled (type, source, factor, a cell of another code) falls back to it.
  void CompileFastForm();
  // False when the compiled form no longer holds; the caller then evaluates
  // from the start.
  bool EvaluateFast(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome);
  // Checked false: the caller found the whole tree unchanged since the
  // operands were bound (FastForm), so only what a row can change is asked.
  bool EvaluateFastReference(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome, bool Checked);
  bool EvaluateFastLike(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome, bool Checked);
  // Row: the integer columns the row's comparisons read so far, kept for
  // the next ones; nil outside a compiled condition.
  // Inlined into its two callers in the condition's own file (a compiled
  // condition's rows run it with Checked false known at the call).
  // Deciders false: the caller does not read RltnIdxs, which is left as it is.
  template <bool Deciders = true>
  [[gnu::always_inline]] inline bool EvaluateFastInteger(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome,
                                                         TCvxRowColumns* Row, bool Checked);
  // The outcome true for a row whose column, read as EvaluateFastInteger
  // reads it, is not null, where the factor is the run's implied comparison;
  // false, with nothing decided, otherwise.
  template <bool Deciders>
  [[gnu::always_inline]] inline bool EvaluateImplied(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome,
                                                     TCvxRowColumns* Row);
  // Whether the right operand's cell still holds what Bound was taken from,
  // with the tree unchanged since (the edit count the same).
  [[gnu::always_inline]] inline bool BoundStands(const TCvxImpliedComparison::TBound& Bound) const;
  // The left column's number in the current record, read as EvaluateImplied
  // reads it; false where it is null or the read gives way.
  [[gnu::always_inline]] inline bool ReadSettledColumn(TCvxRltnIdxSet& RltnIdxs, int64_t& Value) const;
  // Which compiled form EvaluateFast would take with every operand still
  // bound as compiled; tffNone where it would fall back to the general
  // evaluation for what the tree is now.
  enum TFastForm : uint8_t { tffNone, tffInteger, tffReference, tffLike };
  TFastForm FastForm() const;
  bool FFast = false;
  std::string FFastText;  // the memo text LIKE matches, kept from row to row
  TCvxFastColumn FFastLeft;
  TCvxFastColumn FFastRight;
  const CvxData::TCvxDataType* FFastRightType = nullptr;
  TCvxDecodedCell FFastRightSeen;  // the right operand's cell, read in place
};

// An AND chain.
class TCvxBooleanTerm : public TCvxSyntaxNode {
 public:
  TCvxBooleanTerm() = default;
  TCvxBooleanTerm(std::unique_ptr<TCvxBooleanFactor> Factor, std::unique_ptr<TCvxBooleanTerm> Term);
  static std::unique_ptr<TCvxBooleanTerm> CreateSimple(std::unique_ptr<TCvxBooleanFactor> Factor);
  static std::unique_ptr<TCvxBooleanTerm> CreateCopy(const TCvxBooleanTerm& Source);
  std::unique_ptr<TCvxBooleanTerm> Clone() const { return CreateCopy(*this); }

  TCvxBooleanFactor* BooleanFactor() const { return FBooleanFactor.get(); }
  void SetBooleanFactor(std::unique_ptr<TCvxBooleanFactor> Value) {
    NoteSyntaxEdit();
    FBooleanFactor = std::move(Value);
  }
  // The rest of the chain, or nil.
  TCvxBooleanTerm* BooleanTerm() const { return FBooleanTerm.get(); }
  void SetBooleanTerm(std::unique_ptr<TCvxBooleanTerm> Value) {
    NoteSyntaxEdit();
    FBooleanTerm = std::move(Value);
  }

  void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
               const TCheckForOuterReferenceEvent& OuterReferenceCallback);
  void Normalize();
  // Removes and frees Factor from the chain; true when no factor is left.
  bool DeleteFactor(TCvxBooleanFactor* Factor);
  void EvaluateTerm(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome);
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName);
  TCvxBooleanFactor* GetFullTextSearchCondition(int32_t Index, int32_t& CurrentIndex);
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor);
  std::u16string SqlText() const;
  std::u16string CvpText() const;

 private:
  friend class TCvxSearchCondition;
  friend class TCvxConditionProgram;

  std::unique_ptr<TCvxBooleanFactor> FBooleanFactor;
  std::unique_ptr<TCvxBooleanTerm> FBooleanTerm;
};

// An OR chain, the root of a condition.
class TCvxSearchCondition : public TkqObjectWithInterfaces, public TCvxSyntaxNode {
 public:
  TCvxSearchCondition();
  ~TCvxSearchCondition() override;
  static std::unique_ptr<TCvxSearchCondition> CreateSimple(std::unique_ptr<TCvxBooleanTerm> Term);
  static std::unique_ptr<TCvxSearchCondition> CreateCopy(const TCvxSearchCondition& Source);
  std::unique_ptr<TCvxSearchCondition> Clone() const { return CreateCopy(*this); }
  // A new root, the AND of both conditions each in brackets; it owns both.
  static std::unique_ptr<TCvxSearchCondition> AppendFactor(std::unique_ptr<TCvxSearchCondition> Condition,
                                                           std::unique_ptr<TCvxSearchCondition> SearchCondition);

  TCvxBooleanTerm* BooleanTerm() const { return FBooleanTerm.get(); }
  void SetBooleanTerm(std::unique_ptr<TCvxBooleanTerm> Value) {
    NoteSyntaxEdit();
    FBooleanTerm = std::move(Value);
    DropProgram();
  }
  // The rest of the chain, or nil.
  TCvxSearchCondition* SearchCondition() const { return FSearchCondition.get(); }
  void SetSearchCondition(std::unique_ptr<TCvxSearchCondition> Value) {
    NoteSyntaxEdit();
    FSearchCondition = std::move(Value);
    DropProgram();
  }

  void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
               const TCheckForOuterReferenceEvent& OuterReferenceCallback);
  // Run once after parsing; may free nodes.
  void Optimize();
  // True only for the outcome true; the deciding relations are not worked out.
  bool Evaluate();
  // Evaluate() for a row of a run in which Implied holds wherever its
  // column is not null: such a row does not compare it again.
  bool Evaluate(const TCvxImpliedComparison& Implied);
  // True only for the outcome true; RltnIdxs holds the deciding relations.
  bool Evaluate(TCvxRltnIdxSet& RltnIdxs);
  void EvaluateCondition(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome);
  // Removes and frees Factor from the chains; true when the condition became
  // empty (the caller then frees it).
  bool DeleteFactor(TCvxBooleanFactor* Factor);
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName);
  TCvxBooleanFactor* GetFullTextSearchCondition(int32_t Index, int32_t& CurrentIndex);
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor);
  std::u16string SqlText() const;
  std::u16string CvpText() const;

 private:
  friend class TCvxBooleanTerm;
  friend class TCvxConditionProgram;

  void Lift();
  void FoldEqualNull();
  // Forgets the compiled program; the next evaluation compiles it again.
  void DropProgram();
  // Runs the compiled program (compiled first where not tried yet); false,
  // with nothing evaluated, where the tree is to be walked. Deciders false:
  // RltnIdxs is not worked out.
  template <bool Deciders>
  [[gnu::always_inline]] inline bool RunProgram(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome,
                                                const TCvxImpliedComparison* Implied = nullptr);
  [[gnu::noinline]] void CompileProgram();
  // The outcome for the row in Holds where Implied's bounds settle the whole
  // condition (TCvxImpliedComparison::Bounds) and stand; false otherwise.
  bool EvaluateSettled(const TCvxImpliedComparison& Implied, TCvxRltnIdxSet& RltnIdxs, bool& Holds);
  // EvaluateCondition by the tree's own walk.
  void EvaluateTree(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome);

  std::unique_ptr<TCvxBooleanTerm> FBooleanTerm;
  std::unique_ptr<TCvxSearchCondition> FSearchCondition;
  // The whole condition compiled at its first evaluation after preparation:
  // its AND and OR chains as one flat list of steps whose comparisons run
  // their compiled forms directly. Nil with FProgramTried when the condition
  // has no comparison of a compiled form (the tree is walked as it is).
  std::unique_ptr<TCvxConditionProgram> FProgram;
  bool FProgramTried = false;
};
