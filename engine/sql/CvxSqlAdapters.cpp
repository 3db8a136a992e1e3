#include "engine/sql/CvxSqlAdapters.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include "engine/sql/CvxSqlExecUtil.h"
#include "engine/sql/CvxSqlFunctions.h"
#include "engine/sql/CvxSqlParser.h"
#include "engine/language/CvxLocSess.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"

namespace {

constexpr int16_t INVALID_CONDITION = 7;
constexpr int16_t SQL_SYNTAX_ERROR = 25;
constexpr int32_t KEY_REFERENCE_LAST = 2147483647;

TCvxAccessorSet* AccessorSetOf(TCvpContext* Context) {
  return Context ? dynamic_cast<TCvxAccessorSet*>(Context->AccessorSet()) : nullptr;
}

// The context over the language context's accessor set, restricted to the
// relations the environment makes available when it names any.
std::unique_ptr<TCvxSqlExecContext> MakeExecContext(TCvxCatalog* Catalog, TCvpContext* Context,
                                                    TCvpDbEnvironment* Environment) {
  auto Result = std::make_unique<TCvxSqlExecContext>(Catalog, AccessorSetOf(Context));
  if (Environment && !IsEmptyRltnIdxSet(Environment->AvailableRltnIdxs())) {
    TCvxRltnIdx Primary = Environment->PrimaryRltnIdx();
    if (Primary <= 0 && Result->Accessors()) Primary = Result->Accessors()->PrimaryRltnIdx();
    Result->RestrictTo(Primary, Environment->AvailableRltnIdxs());
  }
  return Result;
}

// ---- Ratings

// Finds a column or an aggregate in an expression.
class TColumnFinder : public TCvxSyntaxNodeVisitor {
 public:
  bool PerformOperation(TCvxSyntaxNode& Node) override {
    if (auto* Factor = dynamic_cast<TCvxSimpleFactor*>(&Node); Factor && Factor->Type() == sftColumn) Found = true;
    if (auto* Function = dynamic_cast<TCvxFunction*>(&Node); Function && Function->IsAggregation()) Found = true;
    return true;
  }
  bool Found = false;
};

// A value that stays the same while a relation is walked: literals,
// parameters and outer references, and what is computed from them.
bool IsConstantExpression(TCvxExpression* Expression) {
  if (!Expression) return false;
  if (Expression->IsConstant()) return true;
  TColumnFinder Finder;
  Expression->TraverseDepthFirst(Finder);
  return !Finder.Found;
}

TCvxComparisonOperator NegatedForRating(TCvxComparisonOperator Op) {
  switch (Op) {
    case tcoEqual: return tcoUnequal;
    case tcoUnequal: return tcoEqual;
    case tcoLess: return tcoGreaterOrEqual;
    case tcoGreaterOrEqual: return tcoLess;
    case tcoLessOrEqual: return tcoGreater;
    case tcoGreater: return tcoLessOrEqual;
    case tcoIsNull: return tcoIsNotNull;
    case tcoIsNotNull: return tcoIsNull;
    default: return tcoNone;
  }
}

TCvxComparisonOperator MirroredForRating(TCvxComparisonOperator Op) {
  switch (Op) {
    case tcoLess: return tcoGreater;
    case tcoGreater: return tcoLess;
    case tcoLessOrEqual: return tcoGreaterOrEqual;
    case tcoGreaterOrEqual: return tcoLessOrEqual;
    case tcoEqual:
    case tcoEqualNull:
    case tcoUnequal: return Op;
    default: return tcoNone;
  }
}

int16_t RatingOf(TCvxComparisonOperator Op, const TCvxExpression* Value) {
  switch (Op) {
    case tcoEqual:
    case tcoEqualNull: return 4;
    case tcoLike: {
      if (!Value || !Value->IsLiteral()) return 0;
      const std::u16string Pattern = Value->LiteralValue();
      return Pattern.empty() || Pattern[0] != u'%' ? 3 : 0;
    }
    case tcoLessOrEqual:
    case tcoGreaterOrEqual: return 2;
    case tcoLess:
    case tcoGreater: return 1;
    default: return 0;
  }
}

bool GivesLower(TCvxComparisonOperator Op) {
  return Op == tcoEqual || Op == tcoEqualNull || Op == tcoLike || Op == tcoGreater || Op == tcoGreaterOrEqual;
}
bool GivesUpper(TCvxComparisonOperator Op) {
  return Op == tcoEqual || Op == tcoEqualNull || Op == tcoLike || Op == tcoLess || Op == tcoLessOrEqual;
}

std::unique_ptr<TCvxExpression> LikeBound(TFunctionId Id, const TCvxExpression& Pattern, char16_t Escape,
                                          TCvxExpressionContext& Context) {
  auto Function = std::make_unique<TSqlStdFunction>(Id);
  Function->AddArgument(Pattern.Clone());
  Function->AddArgument(TCvxExpression::CreateLiteral(std::u16string(Escape ? 1 : 0, Escape), ctWideString));
  auto Factor = std::make_unique<TCvxSimpleFactor>();
  Factor->SetSqlFunction(std::move(Function));
  auto Bound = TCvxExpression::CreateSimple(TCvxTerm::CreateSimple(std::move(Factor)));
  Bound->Prepare(Context, 0, nullptr);
  return Bound;
}

class TRater {
 public:
  TRater(TCvxExpressionContext& Context, TCvxTableRatingArray& Ratings) : FContext(Context), FRatings(Ratings) {}

  void RateCondition(TCvxSearchCondition* Condition) {
    if (!Condition || Condition->SearchCondition()) return;  // OR at the top: no ratings
    for (TCvxBooleanTerm* Term = Condition->BooleanTerm(); Term; Term = Term->BooleanTerm())
      if (Term->BooleanFactor()) RateFactor(*Term->BooleanFactor());
  }

 private:
  void RateFactor(TCvxBooleanFactor& Factor) {
    if (Factor.SearchCondition()) {
      if (!Factor.IsNot()) RateCondition(Factor.SearchCondition());
      return;
    }
    TCvxComparisonOperator Op = Factor.ComparisonOperator();
    if (Factor.IsNot()) Op = NegatedForRating(Op);
    TCvxExpression* Right = Factor.ExpressionRight();
    if (!Right || !Factor.ExpressionLeft()) return;
    TCvxSimpleFactor* LeftColumn = SingleColumnFactor(Factor.ExpressionLeft());
    TCvxSimpleFactor* RightColumn = SingleColumnFactor(Right);
    if (LeftColumn && IsConstantExpression(Right)) {
      if (Op == tcoBetween) {
        if (!Factor.IsNot() && IsConstantExpression(Factor.ExpressionRightEx())) {
          Add(tcoGreaterOrEqual, *LeftColumn, *Factor.ExpressionRightEx(), 0);
          Add(tcoLessOrEqual, *LeftColumn, *Right, 0);
        }
        return;
      }
      Add(Op, *LeftColumn, *Right, Factor.LikeEscapeChar());
    } else if (RightColumn && IsConstantExpression(Factor.ExpressionLeft())) {
      Add(MirroredForRating(Op), *RightColumn, *Factor.ExpressionLeft(), 0);
    } else if (LeftColumn && RightColumn && Op != tcoBetween) {
      // Two columns of one relation bound nothing: the value changes with
      // the very record the key would select.
      if (LeftColumn->RltnIdx() == RightColumn->RltnIdx()) return;
      Add(Op, *LeftColumn, *Right, 0);
      Add(MirroredForRating(Op), *RightColumn, *Factor.ExpressionLeft(), 0);
    }
  }

  TCvxTableRating* FindTable(TCvxRltnIdx RltnIdx) {
    for (TCvxTableRating& T : FRatings)
      if (T.RltnIdx == RltnIdx) return &T;
    return nullptr;
  }

  void Add(TCvxComparisonOperator Op, TCvxSimpleFactor& Column, const TCvxExpression& Value, char16_t Escape) {
    const int16_t Rating = RatingOf(Op, &Value);
    if (Rating == 0) return;
    TCvxTableRating* Table = FindTable(Column.RltnIdx());
    if (!Table) return;
    const TCvxSimpleFactor* ValueColumn = SingleColumnFactor(&Value);
    const int16_t Joined = ValueColumn ? ValueColumn->RltnIdx() : 0;
    const bool Lower = GivesLower(Op), Upper = GivesUpper(Op);
    TCvxFieldRating* Existing = nullptr;
    for (TCvxFieldRating& F : Table->FieldRatings)
      if (F.FieldNo == Column.FieldNo() && F.JoinedRltnIdx == Joined) Existing = &F;
    TCvxFieldRating* Target = Existing;
    int16_t NewRating = Rating;
    bool SetLower = Lower, SetUpper = Upper;
    if (Existing) {
      const bool CompletesRange = (Lower && !Upper && !Existing->LowerBound && Existing->UpperBound) ||
                                  (Upper && !Lower && !Existing->UpperBound && Existing->LowerBound);
      if (CompletesRange) {
        NewRating = 3;
      } else if (Existing->Rating >= Rating) {
        return;
      } else {
        Existing->LowerBound.reset();
        Existing->UpperBound.reset();
      }
    } else {
      Table->FieldRatings.emplace_back();
      Target = &Table->FieldRatings.back();
    }
    if (Op == tcoLike) {
      Target->LowerBound = LikeBound(sftLikeLower, Value, Escape, FContext);
      Target->UpperBound = LikeBound(sftLikeUpper, Value, Escape, FContext);
    } else {
      if (SetLower) Target->LowerBound = Value.Clone();
      if (SetUpper) Target->UpperBound = Value.Clone();
    }
    Target->FieldNo = Column.FieldNo();
    Target->JoinedRltnIdx = Joined;
    Target->Rating = NewRating;
    Target->IsFixed = false;
  }

  TCvxExpressionContext& FContext;
  TCvxTableRatingArray& FRatings;
};

const TCvxFieldRating* FindRating(const TCvxFieldRatingArray& Ratings, int16_t FieldNo) {
  for (const TCvxFieldRating& F : Ratings)
    if (F.FieldNo == FieldNo && F.FieldNo > 0) return &F;
  return nullptr;
}

// Stores the bound's value into the field; false when it is open or does
// not fit the column.
// The bound's value: a lone parameter's read in place where calculating it
// would only copy it, else calculated into Cell.
// Twin: an expression of the same calculation (SameCalculation) that is
// calculated instead, or nil.
const TCvxDataValue& BoundValue(TCvxExpression& Bound, TSqlValueCell& Cell, TCvxExpression* Twin = nullptr) {
  if (IsLoneParameter(Bound))
    if (const TCvxDataValue* AsIs = ParameterAsIs(Bound)) return *AsIs;
  (Twin ? *Twin : Bound).Calculate(Cell.Value);
  return Cell.Value;
}

bool StoreBound(TCvxRelation& Relation, uint8_t* Buffer, int16_t FieldNo, TCvxExpression* Bound,
                TCvxExpression* Twin = nullptr) {
  if (!Bound) return false;
  TSqlValueCell Cell(Bound->DataType());
  const TCvxDataValue& Value = BoundValue(*Bound, Cell, Twin);
  if (Bound->DataType()->IsNull(Value)) return false;
  return StoreFieldValue(Buffer, Relation.GetDataType(FieldNo), Relation.GetFieldPos(FieldNo), Bound->DataType(),
                         Value, Relation.Level(), Relation.GetHasNullByte(FieldNo),
                         static_cast<int16_t>(Relation.GetFieldSize(FieldNo))) >= 0;
}

void StoreExtreme(TCvxRelation& Relation, uint8_t* Buffer, int16_t FieldNo, bool Maximum) {
  const CvxData::TCvxDataType* Type = Relation.GetColumnDef(FieldNo)->DataType;
  TSqlValueCell Cell(Type);
  if (Maximum)
    Type->GetMaximum(Cell.Value);
  else
    Type->GetMinimum(Cell.Value);
  Relation.PutValue(Buffer, FieldNo, Cell.Value, Type);
}

}  // namespace

// ---------------------------------------------------------------------------

bool CvpDatabase::TCvxInitNodesVisitor::PerformOperation(TCvxSyntaxNode& Node) {
  if (auto* Factor = dynamic_cast<TCvxSimpleFactor*>(&Node)) Factor->SetVariables(FVariables);
  return true;
}

// ---------------------------------------------------------------------------
// SQL calculation

TCvxSqlCalculation::TCvxSqlCalculation(std::u16string Source, TCvpDbEnvironment* Environment, TCvpContext* Context,
                                       TCvxCatalog* Catalog)
    : TCvxContextCalculation(std::move(Source), Environment, Context), FCatalog(Catalog) {}

TCvxSqlCalculation::TCvxSqlCalculation(const TCvxSqlCalculation& Source)
    : TCvxContextCalculation(Source), FCatalog(Source.FCatalog) {}

TCvxSqlCalculation::~TCvxSqlCalculation() { Unprepare(); }

std::unique_ptr<TCvxCalculation> TCvxSqlCalculation::Clone() const {
  return std::unique_ptr<TCvxCalculation>(new TCvxSqlCalculation(*this));
}

void TCvxSqlCalculation::Unprepare() { FExpression.reset(); }

bool TCvxSqlCalculation::IsSame(const TCvxCalculation& OtherCalculation) const {
  const auto* Other = dynamic_cast<const TCvxSqlCalculation*>(&OtherCalculation);
  return Other && FExpression && Other->FExpression && FExpression->IsSyntacticallyEqual(*Other->FExpression);
}

TCvxSqlExecContext& TCvxSqlCalculation::ExecContext() {
  FExecContext = MakeExecContext(FCatalog, FContext, FEnvironment);
  return *FExecContext;
}

void TCvxSqlCalculation::Prepare(TCvxPrepareOptions Options, TCvxSqlVariableList* Variables) {
  Unprepare();
  TCvxSqlExecContext& Context = ExecContext();
  TSqlParser Parser;
  Parser.StatementText = FSource;
  Parser.InitParsing(Context.View());
  FExpression = Parser.ParseExpression();
  Parser.ParseEnd();
  CvpDatabase::TCvxInitNodesVisitor Visitor(Variables);
  FExpression->TraverseDepthFirst(Visitor);
  FExpression->Prepare(Context, Options, nullptr);
  FResultType = FExpression->DataType();
  ClearRltnIdxSet(FUsedRelations);
  if (FEnvironment) FUsedRelations = FEnvironment->AvailableRltnIdxs();
}

void TCvxSqlCalculation::Calculate(TCvxDataValue& CalcResult) {
  if (!FExpression) throw ECvxEngine(INVALID_CONDITION, TkqFormatArgs{FSource});
  if (FExpression->DataType() == FResultType || !FResultType) {
    FExpression->Calculate(CalcResult);
    return;
  }
  TSqlValueCell Temp(FExpression->DataType());
  FExpression->Calculate(Temp.Value);
  FResultType->Assign(CalcResult, Temp.Value, FExpression->DataType());
}

// ---------------------------------------------------------------------------
// SQL condition

TCvxSqlCondition::TCvxSqlCondition(std::u16string Source, TCvpDbEnvironment* Environment, TCvpContext* Context,
                                   TCvxCatalog* Catalog)
    : TCvxContextCondition(std::move(Source), Environment, Context), FCatalog(Catalog) {}

TCvxSqlCondition::TCvxSqlCondition(std::unique_ptr<TCvxSearchCondition> SearchCondition, TCvpContext* Context,
                                   TCvxCatalog* Catalog)
    : TCvxContextCondition(SearchCondition ? SearchCondition->SqlText() : std::u16string(), nullptr, Context),
      FCatalog(Catalog),
      FSearchCondition(std::move(SearchCondition)) {}

TCvxSqlCondition::TCvxSqlCondition(const TCvxSqlCondition& Source)
    : TCvxContextCondition(Source),
      FCatalog(Source.FCatalog),
      FSearchCondition(Source.FSearchCondition ? Source.FSearchCondition->Clone() : nullptr) {
  FContext = Source.FContext;
}

TCvxSqlCondition::~TCvxSqlCondition() { Unprepare(); }

std::unique_ptr<TCvxCondition> TCvxSqlCondition::Clone() const {
  return std::unique_ptr<TCvxCondition>(new TCvxSqlCondition(*this));
}

void TCvxSqlCondition::Unprepare() { FSearchCondition.reset(); }

TCvxSqlExecContext& TCvxSqlCondition::ExecContext() {
  FExecContext = MakeExecContext(FCatalog, FContext, FEnvironment);
  return *FExecContext;
}

void TCvxSqlCondition::Prepare(TCvxPrepareOptions Options) {
  FSearchCondition.reset();
  if (FSource.empty()) return;
  TCvxSqlExecContext& Context = ExecContext();
  TSqlParser Parser;
  Parser.StatementText = FSource;
  Parser.AllowLocalFormats = (Options & tpoLocalFormats) != 0;
  try {
    FSearchCondition = Parser.ParseCondition(Context.View());
    FSearchCondition->Optimize();
    FSearchCondition->Prepare(Context, Options, nullptr);
  } catch (const ESqlParser& E) {
    FSearchCondition.reset();
    throw ECvxEngine::CreateMsg(SQL_SYNTAX_ERROR, E.Message());
  } catch (...) {
    FSearchCondition.reset();
    throw;
  }
}

void TCvxSqlCondition::Prepare(TCvpDbEnvironment* Environment, TCvpContext* DbContext, TCvxPrepareOptions Options) {
  FEnvironment = Environment;
  FContext = DbContext;
  Prepare(Options);
}

bool TCvxSqlCondition::Evaluate(TCvxRltnIdxSet& RltnIdxs) {
  if (FSource.empty()) {
    ClearRltnIdxSet(RltnIdxs);
    return true;
  }
  if (!FSearchCondition) throw ECvxEngine(INVALID_CONDITION, TkqFormatArgs{FSource});
  return FSearchCondition->Evaluate(RltnIdxs);
}

TCvxIndexNo TCvxSqlCondition::FindBestIndexAndBounds(TCvxRltnIdx RltnIdx, TCvxLongIndexInfo* RangeLowerBound,
                                                     TCvxLongIndexInfo* RangeUpperBound) {
  TCvxAccessorSet* Accessors = AccessorSetOf(FContext);
  TCvxAccessor* Accessor = Accessors ? Accessors->GetAccessor(RltnIdx) : nullptr;
  if (!FSearchCondition || !Accessor) return -1;
  TCvxTableRatingArray Ratings(1);
  Ratings[0].RltnIdx = RltnIdx;
  TCvxSqlExecContext Context(FCatalog, Accessors);
  CalculateFieldRatings(FSearchCondition.get(), Context, Ratings);
  TCvxRelation& Relation = *Accessor->Relation();
  bool Reverse = false;
  const TCvxIndexNo IndexNo = FindBestIndex(Relation, Ratings[0].FieldRatings, Reverse);
  if (IndexNo < -1) throw ECvxEngine(9999, TkqFormatArgs{});
  if (IndexNo < 0) return -1;
  // A temporary index made just now may have been closed after its build;
  // its definition comes back when it is opened again.
  if (!CheckIndexOpen(Relation, IndexNo, false) || !Relation.GetIndexFile(IndexNo)->IndexDef()) return -1;
  TCvxExpressionArray Bounds;
  CalculateIndexBounds(Relation, *Relation.GetIndexFile(IndexNo)->IndexDef(), Ratings[0].FieldRatings, Bounds);
  if (RangeLowerBound) CalculateIndexInfo(Relation, IndexNo, false, 1, Bounds, *RangeLowerBound);
  if (RangeUpperBound) CalculateIndexInfo(Relation, IndexNo, false, KEY_REFERENCE_LAST, Bounds, *RangeUpperBound);
  return IndexNo;
}

// ---------------------------------------------------------------------------
// Index chooser

void TCvxSqlCondition::CalculateFieldRatings(TCvxSearchCondition* SearchCondition, TCvxExpressionContext& Context,
                                             TCvxTableRatingArray& TableRatings) {
  TRater Rater(Context, TableRatings);
  Rater.RateCondition(SearchCondition);
}

int16_t TCvxSqlCondition::ScoreIndex(const TCvxSortDef& SortDef, const TCvxFieldRatingArray& FieldRatings) {
  if (SortDef.IsCalculated) return 0;
  int32_t Weight = 100, Score = 0;
  for (int16_t Level = 0; Level < SortDef.LevelCount; ++Level) {
    const TCvxFieldRating* Rating = FindRating(FieldRatings, SortDef.Items[Level].FieldNo);
    if (!Rating) break;
    Score += Rating->Rating * Weight;
    Weight /= 2;
  }
  return static_cast<int16_t>(std::min<int32_t>(Score, INT16_MAX));
}

TCvxIndexNo TCvxSqlCondition::FindBestIndex(TCvxRelation& Relation, TCvxFieldRatingArray& FieldRatings,
                                            bool& IndexReverse) {
  IndexReverse = false;
  // Of several ratings of one column the last position keeps the best.
  for (int32_t I = static_cast<int32_t>(FieldRatings.size()) - 1; I >= 0; --I) {
    if (FieldRatings[I].FieldNo == 0) continue;
    for (size_t J = I + 1; J < FieldRatings.size(); ++J) {
      if (FieldRatings[J].FieldNo != FieldRatings[I].FieldNo) continue;
      if (FieldRatings[J].Rating < FieldRatings[I].Rating) FieldRatings[J] = std::move(FieldRatings[I]);
      FieldRatings[I] = TCvxFieldRating();
      break;
    }
  }
  std::stable_sort(FieldRatings.begin(), FieldRatings.end(),
                   [](const TCvxFieldRating& A, const TCvxFieldRating& B) { return A.Rating > B.Rating; });
  auto Ideal = std::make_unique<TCvxSortDef>(u"");
  for (size_t I = 0; I < FieldRatings.size() && I < 2; ++I) {
    const TCvxFieldRating& F = FieldRatings[I];
    if (F.Rating == 0) break;
    if (!CanIndexColumnType(Relation.GetDataType(F.FieldNo))) continue;
    TCvxSortLevel& L = Ideal->Items[Ideal->LevelCount++];
    L.FieldNo = F.FieldNo;
    L.ColumnType = static_cast<int8_t>(Relation.GetDataType(F.FieldNo));
    L.Size = static_cast<int16_t>(Relation.GetFieldSize(F.FieldNo));
    L.Descending = false;
  }
  int32_t Threshold = ScoreIndex(*Ideal, FieldRatings) / 2;
  TCvxIndexNo Best = -1;
  for (int16_t No = Relation.FirstIndexNo(); No >= 0 && No <= Relation.LastIndexNo(); ++No) {
    if (!CheckIndexOpen(Relation, No, false)) continue;
    TCvxIndexFile* File = Relation.GetIndexFile(No);
    if (!File || !File->IndexDef()) continue;
    const int16_t Score = ScoreIndex(*File->IndexDef(), FieldRatings);
    if (Score > Threshold) {
      Best = No;
      Threshold = Score;
    }
  }
  if (Threshold <= 0) return -1;
  if (Best >= 0) {
    const TCvxSortDef& Def = *Relation.GetIndexFile(Best)->IndexDef();
    IndexReverse = Def.LevelCount > 0 && Def.Items[0].Descending;
    return Best;
  }
  if (!Relation.Services()->AutoCreateIndexes() || Ideal->LevelCount == 0) return -1;
  CalcIndexDefinition(Relation, *Ideal);
  const int16_t Created = CreateTempIndex(Relation, std::move(Ideal));
  return Created >= 0 ? Created : -1;
}

void TCvxSqlCondition::CalculateIndexBounds(TCvxRelation& /*Relation*/, const TCvxSortDef& SortDef,
                                            const TCvxFieldRatingArray& FieldRatings,
                                            TCvxExpressionArray& Expressions) {
  Expressions.clear();
  Expressions.resize(static_cast<size_t>(SortDef.LevelCount) * 2);
  if (SortDef.IsCalculated) return;
  for (int16_t Level = 0; Level < SortDef.LevelCount; ++Level) {
    const TCvxFieldRating* Rating = FindRating(FieldRatings, SortDef.Items[Level].FieldNo);
    if (!Rating) continue;
    auto Lower = Rating->LowerBound ? Rating->LowerBound->Clone() : nullptr;
    auto Upper = Rating->UpperBound ? Rating->UpperBound->Clone() : nullptr;
    if (SortDef.Items[Level].Descending) std::swap(Lower, Upper);
    Expressions[2 * Level] = std::move(Lower);
    Expressions[2 * Level + 1] = std::move(Upper);
  }
}

void TCvxSqlCondition::CalculateIndexInfo(TCvxRelation& Relation, TCvxIndexNo IndexNo, bool IndexReverse,
                                          int32_t RecNo, const TCvxExpressionArray& Expressions,
                                          TCvxLongIndexInfo& IndexInfo) {
  CheckIndexOpen(Relation, IndexNo);
  const TCvxSortDef& Def = *Relation.GetIndexFile(IndexNo)->IndexDef();
  // The start key takes the even entries, the end key the odd ones.
  const bool Start = (RecNo == 1) != IndexReverse;
  std::vector<uint8_t> Record(static_cast<size_t>(std::max<int32_t>(Relation.RecordSize(), 1)));
  for (int16_t Level = 0; Level < Def.LevelCount && !Def.IsCalculated; ++Level) {
    const TCvxSortLevel& L = Def.Items[Level];
    const size_t Entry = static_cast<size_t>(2 * Level + (Start ? 0 : 1));
    TCvxExpression* Bound = Entry < Expressions.size() ? Expressions[Entry].get() : nullptr;
    if (!StoreBound(Relation, Record.data(), L.FieldNo, Bound))
      StoreExtreme(Relation, Record.data(), L.FieldNo, Start == L.Descending);
  }
  ::CalcIndexInfo(Relation, Record.data(), Def, RecNo, IndexInfo);
}

namespace {

// A bound of one operand without a function: its value is the same however
// often it is calculated for one row.
bool IsPlainOperand(const TCvxExpression& Bound) {
  if (Bound.Expression() || !Bound.Term() || Bound.Term()->Term()) return false;
  const TCvxFactor* Factor = Bound.Term()->Factor();
  return Factor && (Factor->IsColumnName() || Factor->IsParam() || Factor->IsLiteral() || Factor->IsOuterReference());
}

// Stores the bound's value, or the extreme where it is null or does not
// store; true when the value was stored.
bool StoreValueOrExtreme(TCvxRelation& Relation, uint8_t* Buffer, int16_t FieldNo, const TCvxExpression& Bound,
                         const TCvxDataValue& Value, bool Maximum) {
  if (Bound.DataType()->IsNull(Value) ||
      StoreFieldValue(Buffer, Relation.GetDataType(FieldNo), Relation.GetFieldPos(FieldNo), Bound.DataType(),
                      Value, Relation.Level(), Relation.GetHasNullByte(FieldNo),
                      static_cast<int16_t>(Relation.GetFieldSize(FieldNo))) < 0) {
    StoreExtreme(Relation, Buffer, FieldNo, Maximum);
    return false;
  }
  return true;
}

bool AllZero(const uint8_t* Bytes, size_t Size) {
  for (size_t I = 0; I < Size; ++I)
    if (Bytes[I] != 0) return false;
  return true;
}

// A bound whose every calculation within one run gives the same value or
// the same error: literals, parameters, columns and outer references, and
// arithmetic of them; no function.
bool IsRepeatableBound(const TCvxExpression& Bound) {
  if (IsLoneParameter(Bound)) return true;
  for (const TCvxExpression* Node = &Bound; Node; Node = Node->Expression()) {
    if (!Node->Term()) return false;
    for (const TCvxTerm* Term = Node->Term(); Term; Term = Term->Term()) {
      const TCvxSimpleFactor* Factor = SimpleFactorOf(Term->Factor());
      if (!Factor) return false;
      switch (Factor->Type()) {
        case sftLiteral:
        case sftParameter:
        case sftColumn:
        case sftOuterReference: break;
        case sftExpression:
          if (!Factor->Expression() || !IsRepeatableBound(*Factor->Expression())) return false;
          break;
        default: return false;
      }
    }
  }
  return true;
}

// Lays the levels of one key from the start (Entry 0) or end (Entry 1)
// bounds, each level straight from its value (LayIndexLevelOfStore, the
// levels and types allowed by the caller); a level in Shared takes its start
// bound for both keys. False, with the key partly laid, where some value is
// null or beyond its column's range. Levels that fill the key (Filled) set
// every byte of it, and it is not cleared first.
// The twin of entry Entry, or nil.
TCvxExpression* TwinAt(const std::vector<TCvxExpression*>* Twins, size_t Entry) {
  return Twins && Entry < Twins->size() ? (*Twins)[Entry] : nullptr;
}

bool LayKeyOfValues(TCvxRelation& Relation, const TCvxSortDef& Def, const TCvxExpressionArray& Expressions,
                    uint64_t Shared, size_t Entry, int32_t RecordNo, bool Filled, TCvxLongIndexInfo& Key,
                    const std::vector<TCvxExpression*>* Twins) {
  if (!Filled) ClearIndexInfoKey(Key, Def.Size());
  Key.DateiVerweis = RecordNo;
  int32_t Offset = 0;
  for (int16_t Level = 0; Level < Def.LevelCount; ++Level) {
    const size_t Own = static_cast<size_t>(2 * Level) + ((Shared >> Level & 1) != 0 ? 0 : Entry);
    TCvxExpression& Bound = *Expressions[Own];
    TSqlValueCell Cell(Bound.DataType());
    Offset = LayIndexLevelOfStore(Relation, Def, Level, Bound.DataType(), BoundValue(Bound, Cell, TwinAt(Twins, Own)),
                                  Key, Offset);
    if (Offset < 0) return false;
  }
  return true;
}

// A range whose every level has both bounds, each of a value its level
// takes straight (IndexLevelStoresValueOf), the keys made without the bound
// records: the bytes the round trip through them gives, as the start bounds
// are calculated before the end bounds. Where some value is null or beyond
// its column's range the bound record takes the column's extreme instead:
// false, and the round trip calculates the bounds again, to the same values
// (IsRepeatableBound). A point range's end key is its start key with the
// last record number.
bool RangeKeysOfValues(TCvxRelation& Relation, const TCvxSortDef& Def, const TCvxExpressionArray& Expressions,
                       uint64_t Shared, TCvxLongIndexInfo& Lower, TCvxLongIndexInfo& Upper,
                       const std::vector<TCvxExpression*>* Twins) {
  if (Def.IsCalculated || Def.LevelCount <= 0 || Def.LevelCount > 64 || Def.Size() < 4 ||
      Expressions.size() < static_cast<size_t>(2 * Def.LevelCount))
    return false;
  bool Point = true;
  // A whole integer column's level lays all of its size; in a key of fixed
  // size that is the levels' sizes, the levels cover every byte after the
  // record number.
  int32_t LevelBytes = 4;
  for (int16_t Level = 0; Level < Def.LevelCount; ++Level) {
    LevelBytes += Def.Items[Level].Size;
    const TCvxExpression* Start = Expressions[static_cast<size_t>(2 * Level)].get();
    if (!Start || !IndexLevelStoresValueOf(Relation, Def, Level, Start->DataType())) return false;
    // A shared bound is one plain operand (SharedBoundLevels).
    if ((Shared >> Level & 1) == 0) {
      const TCvxExpression* End = Expressions[static_cast<size_t>(2 * Level + 1)].get();
      if (!End || !IsRepeatableBound(*Start) || !IsRepeatableBound(*End) ||
          (End->DataType() != Start->DataType() && !IndexLevelStoresValueOf(Relation, Def, Level, End->DataType())))
        return false;
      Point = false;
    }
    // A record holds one value of a column two levels read.
    for (int16_t Before = 0; Before < Level; ++Before)
      if (Def.Items[Before].FieldNo == Def.Items[Level].FieldNo) return false;
  }
  const bool Filled = !Def.IsVarSize && LevelBytes == Def.Size();
  if (!LayKeyOfValues(Relation, Def, Expressions, Shared, 0, 1, Filled, Lower, Twins)) return false;
  if (!Point) return LayKeyOfValues(Relation, Def, Expressions, Shared, 1, KEY_REFERENCE_LAST, Filled, Upper, Twins);
  CopyIndexInfo(Upper, Lower, Def.Size());
  Upper.DateiVerweis = KEY_REFERENCE_LAST;
  return true;
}

}  // namespace

uint64_t TCvxSqlCondition::SharedBoundLevels(const TCvxExpressionArray& Expressions) {
  uint64_t Shared = 0;
  for (size_t Level = 0; Level < 64 && 2 * Level + 1 < Expressions.size(); ++Level) {
    const TCvxExpression* Start = Expressions[2 * Level].get();
    const TCvxExpression* End = Expressions[2 * Level + 1].get();
    if (Start && End && IsPlainOperand(*Start) && Start->IsSyntacticallyEqual(*End)) Shared |= uint64_t{1} << Level;
  }
  return Shared;
}

// The start keys' bounds are calculated before the end keys', as two calls
// of CalculateIndexInfo would; a level in Shared takes the start's value for
// the end key instead of a second calculation. The keys of a definition's
// columns are laid over a cleared key of the definition's size, or by levels
// that fill it, with the record number set (LayKeyOfValues, CalcIndexInfoH,
// CopyIndexInfo), so their bytes do not depend on what the keys held; a
// calculated key, whose calculation may fail before it sets them, is cleared
// first.
size_t TCvxSqlCondition::CalculateIndexRange(TCvxRelation& Relation, TCvxIndexNo IndexNo,
                                             const TCvxExpressionArray& Expressions, uint64_t Shared,
                                             TCvxLongIndexInfo& Lower, TCvxLongIndexInfo& Upper,
                                             const std::vector<TCvxExpression*>* Twins) {
  // An open file, as the run's access has made it, is found by one lookup.
  TCvxIndexFile* File = Relation.GetIndexFile(IndexNo);
  if (!File || !File->IsOpen) {
    CheckIndexOpen(Relation, IndexNo);
    File = Relation.GetIndexFile(IndexNo);
  }
  const TCvxSortDef& Def = *File->IndexDef();
  const size_t Written = std::min(sizeof(TCvxLongIndexInfo), static_cast<size_t>(std::max<int32_t>(Def.Size(), 4)));
  if (RangeKeysOfValues(Relation, Def, Expressions, Shared, Lower, Upper, Twins)) return Written;
  if (Def.IsCalculated) {
    std::memset(&Lower, 0, Written);
    std::memset(&Upper, 0, Written);
  }
  const size_t Size = static_cast<size_t>(std::max<int32_t>(Relation.RecordSize(), 1));
  // The two bound records, zeroed; a small pair sits on the stack, as a
  // point read calculates them at every run.
  constexpr size_t kStackBytes = 1024;
  std::array<uint8_t, kStackBytes> Small;
  std::vector<uint8_t> Large;
  uint8_t* Records = Small.data();
  if (2 * Size > kStackBytes) {
    Large.assign(2 * Size, 0);
    Records = Large.data();
  } else {
    std::memset(Records, 0, 2 * Size);
  }
  uint8_t* const Low = Records;
  uint8_t* const High = Low + Size;
  const auto BoundAt = [&](size_t Entry) { return Entry < Expressions.size() ? Expressions[Entry].get() : nullptr; };
  const auto IsShared = [&](int16_t Level) { return Level < 64 && (Shared >> Level & 1) != 0; };
  // Whether every level's end bytes were copied from its start bytes into a
  // blank field of its own: the two records are then alike in every key column.
  bool AllCopied = !Def.IsCalculated && Def.LevelCount > 0;
  // Until a level stores into them, both records are all zero.
  bool Untouched = true;
  for (int16_t Level = 0; Level < Def.LevelCount && !Def.IsCalculated; ++Level, Untouched = false) {
    const TCvxSortLevel& L = Def.Items[Level];
    TCvxExpression* Start = BoundAt(static_cast<size_t>(2 * Level));
    if (IsShared(Level) && Start) {
      TSqlValueCell Cell(Start->DataType());
      const TCvxDataValue& Value = BoundValue(*Start, Cell, TwinAt(Twins, static_cast<size_t>(2 * Level)));
      // A stored value writes only its field's bytes, the same bytes from
      // the same bytes before: where both keys' field is still blank, the
      // end key takes the start key's bytes.
      const int32_t Pos = Relation.GetFieldPos(L.FieldNo);
      const int32_t Width = Relation.GetFieldSize(L.FieldNo);
      const bool Blank = Pos >= 0 && Width > 0 && static_cast<size_t>(Pos) + static_cast<size_t>(Width) <= Size &&
                         (Untouched || (AllZero(Low + Pos, static_cast<size_t>(Width)) &&
                                        AllZero(High + Pos, static_cast<size_t>(Width))));
      if (StoreValueOrExtreme(Relation, Low, L.FieldNo, *Start, Value, L.Descending) && Blank) {
        std::memcpy(High + Pos, Low + Pos, static_cast<size_t>(Width));
        // A level of another type than its column (a linked record's number)
        // is not compared by its bytes.
        AllCopied = AllCopied && L.ColumnType == Relation.GetColumnDef(L.FieldNo)->ColumnType();
      } else {
        StoreValueOrExtreme(Relation, High, L.FieldNo, *Start, Value, !L.Descending);
        AllCopied = false;
      }
    } else {
      if (!StoreBound(Relation, Low, L.FieldNo, Start, TwinAt(Twins, static_cast<size_t>(2 * Level))))
        StoreExtreme(Relation, Low, L.FieldNo, L.Descending);
      AllCopied = false;
    }
  }
  for (int16_t Level = 0; Level < Def.LevelCount && !Def.IsCalculated; ++Level) {
    const TCvxSortLevel& L = Def.Items[Level];
    if (IsShared(Level) && BoundAt(static_cast<size_t>(2 * Level))) continue;
    if (!StoreBound(Relation, High, L.FieldNo, BoundAt(static_cast<size_t>(2 * Level + 1)),
                    TwinAt(Twins, static_cast<size_t>(2 * Level + 1))))
      StoreExtreme(Relation, High, L.FieldNo, !L.Descending);
  }
  ::CalcIndexInfo(Relation, Low, Def, 1, Lower);
  // Bound records alike in every key column make the same key bytes (a
  // point range): the end key is the start key with the last record number.
  if (!Def.IsCalculated && Def.Size() >= 4 && (AllCopied || SameKeyColumns(Relation, Low, High, Def))) {
    CopyIndexInfo(Upper, Lower, Def.Size());
    Upper.DateiVerweis = KEY_REFERENCE_LAST;
    return Written;
  }
  ::CalcIndexInfo(Relation, High, Def, KEY_REFERENCE_LAST, Upper);
  return Written;
}

namespace {

// One number literal of the same text and value, or one parameter of the
// same variable and name, alike in sign and type.
bool SameOperand(const TCvxFactor* F, const TCvxFactor* G) {
  if (!F || !G || typeid(*F) != typeid(TCvxSimpleFactor) || typeid(*G) != typeid(TCvxSimpleFactor)) return false;
  const auto& P = static_cast<const TCvxSimpleFactor&>(*F);
  const auto& Q = static_cast<const TCvxSimpleFactor&>(*G);
  if (P.Type() != Q.Type() || P.Sign() != Q.Sign() || P.DataType() != Q.DataType() ||
      !CvxData::IsNumericType(P.DataType()) || P.Expression() || Q.Expression() || P.SqlFunction() ||
      Q.SqlFunction())
    return false;
  if (P.Type() == sftParameter)
    return P.Variable() && P.Variable() == Q.Variable() && P.ParameterName() == Q.ParameterName();
  if (P.Type() != sftLiteral || P.ColumnNameOrLiteral() != Q.ColumnNameOrLiteral()) return false;
  const TCvxDataValue& L = P.LiteralCell();
  const TCvxDataValue& M = Q.LiteralCell();
  return L.Assigned && M.Assigned && L.ColumnType == M.ColumnType &&
         (static_cast<uint16_t>(L.ColumnType) & CVX_REFERENCE_BIT) == 0 &&
         std::memcmp(L.Number, M.Number, sizeof L.Number) == 0;
}

}  // namespace

bool TCvxSqlCondition::SameCalculation(const TCvxExpression& A, const TCvxExpression& B) {
  if (!A.Expression()) return false;
  const TCvxExpression* X = &A;
  const TCvxExpression* Y = &B;
  for (; X && Y; X = X->Expression(), Y = Y->Expression()) {
    const TCvxTerm* T = X->Term();
    const TCvxTerm* U = Y->Term();
    if (X->BinaryOperator() != Y->BinaryOperator() || !X->DataType() || X->DataType() != Y->DataType() || !T ||
        !U || T->Term() || U->Term() || T->Op() != U->Op() || T->DataType() != U->DataType() ||
        !SameOperand(T->Factor(), U->Factor()))
      return false;
  }
  return !X && !Y;
}

// ---------------------------------------------------------------------------

void InstallSqlFactories(TCvxServices& Services, TCvxCatalog* Catalog, TCvpDbEnvironment* Environment,
                         TCvpContext* Context, TCvxCalculationFactoryProc CalculationFallback,
                         TCvxConditionFactoryProc ConditionFallback) {
  Services.SetOnCreateCalculation(
      [=](TCvxExpressionSyntax Kind, const std::u16string& Source) -> std::unique_ptr<TCvxCalculation> {
        if (Kind == tesCorvoSQL) return std::make_unique<TCvxSqlCalculation>(Source, Environment, Context, Catalog);
        return CalculationFallback ? CalculationFallback(Kind, Source) : nullptr;
      });
  Services.SetOnCreateCondition(
      [=](TCvxExpressionSyntax Kind, const std::u16string& Source) -> std::unique_ptr<TCvxCondition> {
        if (Kind == tesCorvoSQL) return std::make_unique<TCvxSqlCondition>(Source, Environment, Context, Catalog);
        return ConditionFallback ? ConditionFallback(Kind, Source) : nullptr;
      });
}

namespace {

// The catalog of the session whose environment a calculation is made for.
TCvxCatalog* SessionCatalog(TCvpDbEnvironment* Environment) {
  auto* Link = Environment ? dynamic_cast<ICvxLinkCatalog*>(Environment->Catalog()) : nullptr;
  if (!Link || !Link->Services()) return nullptr;
  try {
    TCvxLocalSession* Session = GetLocalSession(Link->Services()->SessionHdl());
    return Session ? Session->Catalog() : nullptr;
  } catch (const std::bad_cast&) {
    return nullptr;
  }
}

}  // namespace

void RegisterSqlExpressionFactories() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    TCvxSqlExpressionFactories Factories;
    Factories.CreateCalculation = [](const std::u16string& Source, TCvpContext* Context,
                                     TCvpDbEnvironment* Environment) -> std::unique_ptr<TCvxCalculation> {
      return std::make_unique<TCvxSqlCalculation>(Source, Environment, Context, SessionCatalog(Environment));
    };
    Factories.CreateCondition = [](const std::u16string& Source, TCvpContext* Context,
                                   TCvpDbEnvironment* Environment) -> std::unique_ptr<TCvxCondition> {
      return std::make_unique<TCvxSqlCondition>(Source, Environment, Context, SessionCatalog(Environment));
    };
    TCvxLocalSession::SetSqlExpressionFactories(std::move(Factories));
  });
}
