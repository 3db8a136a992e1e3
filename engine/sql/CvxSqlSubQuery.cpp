/*
 * Prepares and evaluates predicates over a sub-query. Normalize turns = ANY into IN and sorts the
 * sub-query by its first column; ReplaceSubSelect then binds the relation that holds the result,
 * which Prepare needs to find an index for key lookup. A predicate without such an index is
 * rewritten as a correlated EXISTS inside the sub-query's own SELECT block. EvaluateFactor
 * re-executes a sub-query that is marked for recalculation, then answers by key lookup or by
 * record count.
 */
#include "engine/sql/CvxSqlSubQuery.h"

#include "engine/foundation/CvxDefinitions.h"
#include "engine/storage/CvxServices.h"

using CvxData::TCvxDataType;

namespace {

// The lookup order of a materialized result: its own row order.
constexpr TCvxSortNo RESULT_SET_ORDER = 100;
constexpr int16_t NOT_SUPPORTED = 187;

TCvxSqlSortItemFactory& SortItemFactory() {
  // Never destroyed: the sessions still open at exit are closed by a static
  // destructor that may run after this object's would, and use it.
  static TCvxSqlSortItemFactory& Factory = *new TCvxSqlSortItemFactory;
  return Factory;
}

[[noreturn]] void RaiseNotSupported(const std::u16string& Feature) {
  throw ECvxEngine(NOT_SUPPORTED, TkqFormatArgs{Feature});
}

TCvxEvalOutcome OutcomeOf(bool Value) { return Value ? CVX_OUTCOME_TRUE : CVX_OUTCOME_FALSE; }

// The operator of the built comparison: its operands change sides.
TCvxComparisonOperator RewrittenOperator(TCvxComparisonOperator Op) {
  switch (Op) {
    case tcoEqual:
    case tcoUnequal:
    case tcoLess:
    case tcoLessOrEqual:
    case tcoGreater:
    case tcoGreaterOrEqual:
      // x < ANY (SELECT s) is tested inside the sub-query as s > x, so less turns into greater,
      // while equal and unequal stay as they are.
      return MirroredComparisonOperator(Op);
    case tcoIn:
      return tcoEqual;
    default:
      // LIKE and HAS with ANY, SOME or ALL have no rewritten form; an
      // operator that never holds would answer every row wrongly.
      RaiseNotSupported(u"LIKE or HAS with ANY, SOME or ALL");
  }
}

}  // namespace

// Must be called before an IN sub-query is normalized: until then the shared factory is empty and
// Normalize raises the not-supported error.
void SetSqlSortItemFactory(TCvxSqlSortItemFactory Factory) { SortItemFactory() = std::move(Factory); }

TCvxSqlSelectExpression* SingleSelectBlock(const TCvxSqlQuery& Query) {
  ICvxSqlTableExpression* Expression = Query.TableExpression();
  if (!Expression || !Expression->IsSelect()) return nullptr;
  return dynamic_cast<TCvxSqlSelectExpression*>(Expression->TableTerm()->TablePrimitive());
}

// ---- TCvxSqlSubQueryComparison

TCvxSqlSubQueryComparison::TCvxSqlSubQueryComparison(const TCvxSqlSubQueryComparison& Source)
    : TCvxBooleanFactor(Source),
      FIsAll(Source.FIsAll),
      FSubQuery(Source.FSubQuery),
      FSubResultSet(Source.FSubResultSet),
      FSubResultSetIndexNo(Source.FSubResultSetIndexNo) {}

// Uses new because the copy constructor is private and out of reach for make_unique. The copy
// takes the sub-query pointer but not its ownership, so the query has to outlive the copies as
// well.
std::unique_ptr<TCvxBooleanFactor> TCvxSqlSubQueryComparison::Clone() const {
  return std::unique_ptr<TCvxBooleanFactor>(new TCvxSqlSubQueryComparison(*this));
}

void TCvxSqlSubQueryComparison::ReplaceSubSelect(ICvxSqlCatalog* Catalog, const std::u16string& TableName) {
  FSubResultSet = Catalog->FindRelation(TableName);
}

std::u16string TCvxSqlSubQueryComparison::CvpText() const { return u"NOT YET IMPLEMENTED"; }

std::u16string TCvxSqlSubQueryComparison::SqlText() const {
  const std::u16string Not = IsNot() ? u"NOT " : u"";
  const std::u16string Query = FSubQuery ? FSubQuery->TableExpression()->SqlText() : std::u16string();
  if (ComparisonOperator() == tcoExists) return Not + u"Exists(" + Query + u") ";
  if (ComparisonOperator() == tcoIn && ExpressionLeft())
    return Not + ExpressionLeft()->SqlText() + u" IN (" + Query + u") ";
  return u"<NOT YET IMPLEMENTED>";
}

void TCvxSqlSubQueryComparison::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  TCvxBooleanFactor::ReplaceAlias(Alias, InternalName);
  if (!FSubQuery) return;
  TCvxReplaceOuterAliasVisitor Visitor(Alias, InternalName);
  FSubQuery->TraverseDepthFirst(Visitor);
}

void TCvxSqlSubQueryComparison::Normalize() {
  TCvxBooleanFactor::Normalize();
  if (FSubQuery) FSubQuery->Optimize();
  // Done before the test for IN, so that = ANY gets the sort order too; = ALL keeps its operator
  // and is later rewritten by Prepare.
  if (ComparisonOperator() == tcoEqual && !FIsAll) SetComparisonOperator(tcoIn);
  if (ComparisonOperator() != tcoIn || !FSubQuery) return;
  TCvxSqlSortSpecificationList& SortOrder = FSubQuery->SortOrder();
  // Membership does not depend on row order, so the sub-query's own ORDER BY can go. With TOP the
  // order decides which rows are in the result, and replacing it would change the answer.
  if (SortOrder.Count() > 0) {
    const TCvxSqlSelectExpression* Block = SingleSelectBlock(*FSubQuery);
    if (Block && Block->TopCount > 0) RaiseNotSupported(u"TOP in sub-query");
    SortOrder.Clear();
  }
  if (!SortItemFactory()) RaiseNotSupported(u"IN sub-query without a sort order");
  // A materialized result is searched by its own row order, so its rows must arrive sorted by
  // column 1.
  SortOrder.Add(SortItemFactory()(1));
}

// Gives the order to search for an IN key, or -1 when there is none, which makes Prepare rewrite
// the predicate. A materialized result offers its row order; another relation needs an index on
// its first column and is considered only when the left operand is a plain column name.
TCvxSortNo TCvxSqlSubQueryComparison::FindLookupIndex() const {
  if (ComparisonOperator() != tcoIn || !FSubResultSet) return -1;
  if (dynamic_cast<ICvxSqlResultSet*>(FSubResultSet)) return RESULT_SET_ORDER;
  if (!ExpressionLeft() || !ExpressionLeft()->IsColumnName()) return -1;
  const TCvxColumnDef* Column = FSubResultSet->GetColumnDef(1);
  TCvxSortDef SortDef(u"IN Sort Order");
  SortDef.LevelCount = 1;
  SortDef.Items[0].ColumnType = static_cast<int8_t>(Column->ColumnType());
  SortDef.Items[0].FieldNo = 1;
  SortDef.Items[0].Size = static_cast<int16_t>(Column->Size);
  SortDef.SetSize(Column->Size + 4);
  bool Reverse = false;
  return FSubResultSet->FindIndex(SortDef, tifoCreate | tifoNoReverse, Reverse);
}

void TCvxSqlSubQueryComparison::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                                        const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  TCvxBooleanFactor::Prepare(Context, Options, OuterReferenceCallback);
  // After a rewrite the operator is EXISTS, so a repeated Prepare gets -1 here and does not
  // rewrite a second time.
  FSubResultSetIndexNo = FindLookupIndex();
  if (FSubResultSetIndexNo >= 0) return;
  if (ComparisonOperator() != tcoExists) RewriteIntoExists();
  // EXISTS only asks whether the record count is above zero, so one row is enough.
  if (auto* ResultSet = dynamic_cast<ICvxSqlResultSet*>(FSubResultSet)) ResultSet->SetTopCount(1);
}

// x op ANY (SELECT s ...) becomes EXISTS (SELECT ... WHERE s op' x AND (old
// WHERE)) with x read from the outer statement; ALL negates both the built
// comparison and the predicate.
void TCvxSqlSubQueryComparison::RewriteIntoExists() {
  TCvxSqlSelectExpression* Block = FSubQuery ? SingleSelectBlock(*FSubQuery) : nullptr;
  if (!Block || Block->SelectElementCount() == 0 || !Block->GetSelectElement(0)->IsScalarExpression())
    RaiseNotSupported(u"comparison with a sub-query that is not a SELECT of one expression");
  auto Factor = std::make_unique<TCvxBooleanFactor>();
  Factor->SetExpressionLeft(Block->GetSelectElement(0)->ScalarExpression()->Clone());
  TCvxComparisonOperator Op = RewrittenOperator(ComparisonOperator());
  // x < ALL (S) first gives s > x, negated s <= x, and the predicate becomes NOT EXISTS of such a
  // row. With an empty S no row is found and ALL holds. Toggling the flag turns a predicate that
  // was already negated into a plain EXISTS.
  if (FIsAll) {
    Op = NegatedComparisonOperator(Op);
    SetIsNot(!IsNot());
  }
  Factor->SetComparisonOperator(Op);
  SetComparisonOperator(tcoExists);
  // Cloned before the next line drops the original. Its columns belong to the outer statement, so
  // inside the sub-query they must be read as outer references.
  std::unique_ptr<TCvxExpression> Outer = ExpressionLeft()->Clone();
  SetExpressionLeft(nullptr);
  Outer->ConvertColumnsToOuterRefs();
  // The null tests need operands of their own, copied before Outer and Factor are moved away just
  // below.
  std::unique_ptr<TCvxExpression> OuterCopy = FIsAll ? Outer->Clone() : nullptr;
  std::unique_ptr<TCvxExpression> InnerCopy = FIsAll ? Factor->ExpressionLeft()->Clone() : nullptr;
  Factor->SetExpressionRight(std::move(Outer));
  std::unique_ptr<TCvxBooleanFactor> Test = std::move(Factor);
  if (FIsAll) {
    // x op ALL (S) holds only when no row of S fails or is unknown: a null
    // on either side counts against it, as for the comparison itself.
    const auto IsNull = [](std::unique_ptr<TCvxExpression> Operand) {
      auto Null = std::make_unique<TCvxBooleanFactor>();
      Null->SetExpressionLeft(std::move(Operand));
      Null->SetComparisonOperator(tcoIsNull);
      return TCvxSearchCondition::CreateSimple(TCvxBooleanTerm::CreateSimple(std::move(Null)));
    };
    // The links form s op x OR s IS NULL OR x IS NULL. For 5 < ALL (7, null) the row 7 fails s <=
    // 5, but the null row passes s IS NULL, so NOT EXISTS gives false.
    auto Either = IsNull(std::move(OuterCopy));
    auto Chain = IsNull(std::move(InnerCopy));
    Chain->SetSearchCondition(std::move(Either));
    auto Any = TCvxSearchCondition::CreateSimple(TCvxBooleanTerm::CreateSimple(std::move(Test)));
    Any->SetSearchCondition(std::move(Chain));
    Test = TCvxBooleanFactor::CreateSearchCondition(std::move(Any), false);
  }

  // A select element such as MAX(s) has its value only after grouping, so the test must go into
  // HAVING; WHERE is applied to single rows before that. DISTINCT blocks are handled the same way.
  const bool InHaving = Block->IsAggregated() || Block->IsDistinct;
  std::unique_ptr<TCvxSearchCondition> Old =
      InHaving ? Block->ExtractHavingCondition() : Block->ExtractSearchCondition();
  std::unique_ptr<TCvxBooleanTerm> Rest;
  // Wrapped as one factor, so an old condition a OR b becomes test AND (a OR b) and not test AND a
  // OR b.
  if (Old) Rest = TCvxBooleanTerm::CreateSimple(TCvxBooleanFactor::CreateSearchCondition(std::move(Old), false));
  auto Condition =
      TCvxSearchCondition::CreateSimple(std::make_unique<TCvxBooleanTerm>(std::move(Test), std::move(Rest)));
  if (InHaving)
    Block->SetHavingCondition(std::move(Condition));
  else
    Block->SetSearchCondition(std::move(Condition));
}

void TCvxSqlSubQueryComparison::EvaluateFactor(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome) {
  ClearRltnIdxSet(RltnIdxs);
  // TCvxSqlQuery::PreparePhase2 sets the mark, so the first evaluation runs the sub-query; later
  // ones reuse the result until an outer reference changes.
  if (FSubQuery && FSubQuery->MustRecalc()) RecalcSubQuery();
  // Without a bound result no sub-command executes the sub-query: a place
  // the statement does not split sub-queries from.
  if (!FSubResultSet) RaiseNotSupported(u"Sub-query in this place");
  AddCorrelatedRelations(RltnIdxs);
  if (ComparisonOperator() == tcoIn && FSubResultSetIndexNo >= 0)
    Outcome = EvaluateIn(RltnIdxs);
  else if (ComparisonOperator() == tcoExists)
    Outcome = OutcomeOf(FSubResultSet->RecordCount() > 0);
  else
    throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  if (IsNot() && Outcome != CVX_OUTCOME_UNKNOWN)
    Outcome = Outcome == CVX_OUTCOME_TRUE ? CVX_OUTCOME_FALSE : CVX_OUTCOME_TRUE;
}

// A run of the sub-query that fails has recorded its error (a page read's,
// naming the file) before its handler raises a plain one: the statement
// fails with the recorded error.
void TCvxSqlSubQueryComparison::RecalcSubQuery() {
  try {
    FSubQuery->Recalc();
  } catch (const ECvxEngine&) {
    throw;
  } catch (const std::exception&) {
    if (TCvxServices* Services = FSubResultSet ? FSubResultSet->Services() : nullptr)
      if (const std::unique_ptr<ECvxEngine> Recorded = Services->CreateLastErrorExc()) throw *Recorded;
    throw;
  }
}

// The outcome depends on the outer rows the sub-query reads: a query plan
// that skips ahead after a failure must know them.
void TCvxSqlSubQueryComparison::AddCorrelatedRelations(TCvxRltnIdxSet& RltnIdxs) const {
  TCvxSqlCommand* Parent = FSubQuery ? FSubQuery->ParentCommand() : nullptr;
  if (!Parent) return;
  for (const auto& Reference : Parent->OuterReferences)
    if (Reference->FSubQuery == FSubQuery) IncludeRltnIdx(RltnIdxs, Reference->FRltnIdx);
}

TCvxEvalOutcome TCvxSqlSubQueryComparison::EvaluateIn(TCvxRltnIdxSet& RltnIdxs) {
  TCvxLongIndexInfo* SearchKey = FSubResultSet->GetIndexWorkInfo(FSubResultSetIndexNo, 0);
  TCvxLongIndexInfo* FoundKey = FSubResultSet->GetIndexWorkInfo(FSubResultSetIndexNo, 1);
  TCvxExpression& Left = *ExpressionLeft();
  const TCvxDataType* LeftType = Left.DataType();
  TCvxDataValue LeftValue;
  TCvxDataType::InitValue(LeftValue);
  // The left operand gets a set of its own that is merged afterwards, so the correlated relations
  // already in RltnIdxs are kept.
  TCvxRltnIdxSet Read;
  ClearRltnIdxSet(Read);
  try {
    Left.Calculate(LeftValue, Read);
    UnionRltnIdxSet(RltnIdxs, Read);
  } catch (...) {
    ReleaseValueCell(LeftValue);
    throw;
  }
  const bool IsNull = LeftType->IsNull(LeftValue);
  if (!IsNull) {
    const TCvxDataType* KeyType = FSubResultSet->GetColumnDef(1)->DataType;
    SearchKey->DateiVerweis = 0;
    TCvxDataValue Key;
    TCvxDataType::InitValue(Key);
    // Key refers to the buffer inside SearchKey, so Assign converts the left value to the type of
    // column 1 and writes it straight into the search key.
    KeyType->SetReference(Key, SearchKey->Key);
    KeyType->Assign(Key, LeftValue, LeftType);
  }
  LeftType->DoneValue(LeftValue);
  if (IsNull) return CVX_OUTCOME_UNKNOWN;
  return OutcomeOf(FSubResultSet->FindSortInfo(FSubResultSetIndexNo, *SearchKey, *FoundKey) > 1);
}

// ---- Visitors

bool TCvxCheckCorrelatedVisitor::PerformOperation(TCvxSyntaxNode& Node) {
  if (dynamic_cast<TCvxSqlSubQueryComparison*>(&Node)) return false;
  // The flag is set here and not reset, so each query needs a fresh visitor, as
  // TCvxSqlQuery::IsCorrelated creates.
  if (auto* Factor = dynamic_cast<TCvxFactor*>(&Node); Factor && Factor->IsOuterReference()) IsCorrelated = true;
  return true;
}

bool TCvxReplaceOuterAliasVisitor::PerformOperation(TCvxSyntaxNode& Node) {
  if (auto* Condition = dynamic_cast<TCvxSearchCondition*>(&Node)) Condition->ReplaceAlias(AliasName, InternalName);
  return true;
}
