// Preparation, assignment and traversal of the data-change syntax nodes.
#include "engine/sql/CvxSqlQueryNodes.h"
#include "engine/sql/CvxSqlStatementNodes.h"

#include <algorithm>

#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxFieldCodec.h"
#include "engine/sql/CvxSqlExecUtil.h"
#include "engine/tables/CvxRelation.h"

namespace {

TCvxSimpleFactor& TargetOf(TCvxExpression& Column) {
  TCvxSimpleFactor* Target = SimpleFactorOf(Column.FirstFactor());
  if (!Target) throw ECvxEngine(14, TkqFormatArgs{Column.SqlText()});
  return *Target;
}

void StoreInColumn(TCvxExpression& Column, TCvxExpression& Value, TCvxDataValue& Cell) {
  TCvxSimpleFactor& Target = TargetOf(Column);
  Value.Calculate(Cell);
  Target.AssignValue(Cell, Value.DataType());
}

void AssignColumn(TCvxExpression& Column, TCvxExpression& Value) {
  const CvxData::TCvxDataType* Type = Value.DataType();
  TCvxDataValue Cell;
  CvxData::TCvxDataType::InitValue(Cell);
  try {
    StoreInColumn(Column, Value, Cell);
  } catch (...) {
    Type->DoneValue(Cell);
    throw;
  }
  Type->DoneValue(Cell);
}

// ---- An integer column set to an integer column plus or minus a literal

using CvxData::TCvxDataType;

// The lone unsigned simple factor of a single term, of the term's type, or nil.
const TCvxSimpleFactor* LoneFactor(const TCvxTerm* Term) {
  if (!Term || Term->Term()) return nullptr;
  const TCvxSimpleFactor* Factor = SimpleFactorOf(Term->Factor());
  if (!Factor || Factor->Sign() != sfsNone || Term->DataType() != Factor->DataType()) return nullptr;
  return Factor;
}

// A plain integer column's value in its source's current record, from the
// bytes the general read converts into a cell of the column's own type;
// false where the column is no such one or holds null.
bool ColumnInteger(const TCvxSimpleFactor& Factor, int64_t& Value) {
  int32_t Width = 0;
  const TCvxIntegerType* Type = PlainIntegerType(Factor.DataType(), &Width);
  if (!Type || Factor.Type() != sftColumn || !Factor.Accessor()) return false;
  const TCvxDataType* Stored = nullptr;
  const uint8_t* Bytes = Factor.Accessor()->FieldBytes(Factor.FieldNo(), Stored);
  if (!Bytes || Stored != Type) return false;
  const TCvxColumnType Code = Type->ColumnType();
  const bool NullByte = Type->HasNullByte();
  const int32_t Size = Width + (NullByte ? 1 : 0);
  if (Type->Nullable() && IsFieldNull(Bytes, Code, 0, Size, NullByte, Type->Level())) return false;
  ReadFieldInteger(Bytes, 0, Size, NullByte, Type->Level(), Code, Value);
  return Value >= Type->MinValue() && Value <= Type->MaxValue();
}

// `column = column + literal` or `- literal`, all of plain integer types,
// stored straight into the record where the general calculation and store
// give the same: both operands set and not null, the sum within the
// expression's type (the general one raises beyond it) and the store within
// the column's range. False, with nothing written, leaves it to them.
bool AssignIntegerSum(TCvxExpression& Column, TCvxExpression& Value) {
  const TCvxExpression* Right = Value.Expression();
  const TCvxDataBinaryOperator Op = Value.BinaryOperator();
  if (!Right || Right->Expression() || (Op != dboPlus && Op != dboMinus)) return false;
  const TCvxIntegerType* Result = PlainIntegerType(Value.DataType());
  TCvxSimpleFactor* Target = SimpleFactorOf(Column.FirstFactor());
  const TCvxSimpleFactor* Left = LoneFactor(Value.Term());
  const TCvxSimpleFactor* Literal = LoneFactor(Right->Term());
  if (!Result || !Target || !Target->Accessor() || !Left || !Literal || Literal->Type() != sftLiteral ||
      Right->DataType() != Literal->DataType())
    return false;
  const TCvxIntegerType* LiteralType = PlainIntegerType(Literal->DataType());
  const TCvxDataValue& Cell = Literal->LiteralCell();
  if (!LiteralType || !Cell.Assigned || LiteralType->IsNull(Cell)) return false;
  int64_t A = 0;
  if (!ColumnInteger(*Left, A)) return false;
  const __int128 B = LiteralType->GetInteger(Cell);
  const __int128 Sum = Op == dboPlus ? A + B : A - B;
  if (Sum < Result->MinValue() || Sum > Result->MaxValue()) return false;
  return Target->Accessor()->PutInteger(Target->FieldNo(), static_cast<int64_t>(Sum)) >= 0;
}

// An integer of an integer type through the target's integer store, which
// writes what the general store writes from that value; false, with nothing
// written, where the value is no integer, the column takes no such store or
// the value lies beyond the column's range: the general store then runs (and
// raises what it raises). The value is one ParameterAsIs gave, which is never
// null, and an integer only where its type is an integer type of a plain code
// (so never the null type).
bool PutIntegerAsIs(TCvxSimpleFactor& Target, const TCvxDataValue& Value, const TCvxDataType* Type) {
  if (!IsIntegerType(Type) || !Target.Accessor()) return false;
  const auto& Integer = *static_cast<const TCvxIntegerType*>(Type);
  return Target.Accessor()->PutInteger(Target.FieldNo(), Integer.GetInteger(Value)) >= 0;
}

// The column is prepared; the value's literals take the column's type.
void PrepareAssignment(TCvxExpression& Column, TCvxExpression& Value, const TCvxSqlPrepareArgs& Args) {
  Column.Prepare(Args.Context, Args.Options, Args.OuterReferenceCallback);
  if (TCvxFactor* First = Value.FirstFactor()) First->SetReferenceExpression(&Column);
  Value.Prepare(Args.Context, Args.Options, Args.OuterReferenceCallback);
}

std::unique_ptr<TCvxExpression> ColumnReference(const std::u16string& Name) {
  return TCvxExpression::CreateSimple(TCvxTerm::CreateSimple(TCvxSimpleFactor::CreateColumnReference(Name)));
}

}  // namespace

// ---- DELETE

void TCvxSqlDeleteCommand::Optimize() {
  if (FSearchCondition) FSearchCondition->Optimize();
}

void TCvxSqlDeleteCommand::PreparePhase2(const TCvxSqlPrepareArgs& Args) {
  FContext = &Args.Context;
  if (FSearchCondition) FSearchCondition->Prepare(Args.Context, Args.Options, Args.OuterReferenceCallback);
  TCvxSqlCommand::PreparePhase2(Args);
}

void TCvxSqlDeleteCommand::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  TCvxSqlCommand::TraverseDepthFirst(Visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(Visitor);
}

// ---- UPDATE

bool TCvxSqlUpdateCommand::HasSubQueries() const {
  for (const auto& Query : FSubQueries)
    if (Query) return true;
  return false;
}

void TCvxSqlUpdateCommand::ReplaceExpression(int32_t Index, std::unique_ptr<TCvxExpression> NewExpression) {
  FExpressions.at(static_cast<size_t>(Index)) = std::move(NewExpression);
}

std::unique_ptr<TCvxSqlQuery> TCvxSqlUpdateCommand::ReplaceSubquery(int32_t Index,
                                                                    std::unique_ptr<TCvxSqlQuery> NewSubquery) {
  std::unique_ptr<TCvxSqlQuery> Old = std::move(FSubQueries.at(static_cast<size_t>(Index)));
  FSubQueries[static_cast<size_t>(Index)] = std::move(NewSubquery);
  return Old;
}

void TCvxSqlUpdateCommand::ExecuteAssignment() {
  for (size_t I = 0; I < FColumns.size(); ++I)
    if (FExpressions[I] && !AssignIntegerSum(*FColumns[I], *FExpressions[I]))
      AssignColumn(*FColumns[I], *FExpressions[I]);
}

void TCvxSqlUpdateCommand::Optimize() {
  if (FSearchCondition) FSearchCondition->Optimize();
}

void TCvxSqlUpdateCommand::PreparePhase1(const TCvxSqlPrepareArgs& Args) {
  TCvxSqlCommand::PreparePhase1(Args);
  FContext = &Args.Context;
  for (size_t I = 0; I < FColumns.size(); ++I)
    if (FExpressions[I]) PrepareAssignment(*FColumns[I], *FExpressions[I], Args);
}

void TCvxSqlUpdateCommand::PreparePhase2(const TCvxSqlPrepareArgs& Args) {
  FContext = &Args.Context;
  if (FSearchCondition) FSearchCondition->Prepare(Args.Context, Args.Options, Args.OuterReferenceCallback);
  TCvxSqlCommand::PreparePhase2(Args);
}

void TCvxSqlUpdateCommand::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  TCvxSqlCommand::TraverseDepthFirst(Visitor);
  for (auto& Column : FColumns) Column->TraverseDepthFirst(Visitor);
  for (auto& Expression : FExpressions)
    if (Expression) Expression->TraverseDepthFirst(Visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(Visitor);
  for (auto& Query : FSubQueries)
    if (Query) Query->TraverseDepthFirst(Visitor);
}

bool TCvxSqlUpdateCommand::CheckForOuterReference(TCvxSqlQuery* Source, const std::u16string& ColumnName,
                                                  TCvxSqlVariable*& Variable) {
  int16_t FieldNo = 0;
  TCvxFieldSource* Field = FContext ? FContext->FindField(ColumnName, FieldNo) : nullptr;
  if (!Field) return false;
  auto Created = std::make_unique<TCvxSqlVariable>(
      ColumnName, CvxData::TCvxDataType::GetVariableType(Field->GetDataType(FieldNo)));
  Variable = Created.get();
  OuterReferences.push_back(
      std::make_unique<TSqlOuterReference>(Source, std::move(Created), Field->GetRltnIdx(), FieldNo, Field));
  return true;
}

// ---- INSERT

std::unique_ptr<TCvxSqlQuery> TCvxSqlInsertCommand::ReplaceSourceQuery(const std::u16string& TableName) {
  auto Expression = std::make_unique<TCvxSqlTableExpression>(
      std::make_unique<TCvxSqlTableTerm>(std::make_unique<TCvxSqlTableSimplePrimitive>(TableName)));
  std::unique_ptr<TCvxSqlQuery> Old = std::move(FSourceQuery);
  FSourceQuery = std::make_unique<TCvxSqlQuery>(FCatalog, std::move(Expression), nullptr);
  return Old;
}

// The count is taken before the trees are read: an edit after it moves it
// again, so the steps are never kept past an edit.
void TCvxSqlInsertCommand::PlanAssignment(size_t Count) {
  const uint64_t Now = SyntaxEditCount();
  FAssignSteps.assign(Count, TAssignStep{});
  for (size_t I = 0; I < Count; ++I) {
    TAssignStep& Step = FAssignSteps[I];
    Step.LoneParameter = IsLoneParameter(*FValues[I]);
    if (Step.LoneParameter) Step.Target = SimpleFactorOf(FColumns[I]->FirstFactor());
  }
  FAssignStepsAt = Now;
}

// A lone parameter is stored from its own value where reading it would copy
// it unchanged (a non-null integer through the integer store); otherwise it
// is calculated into its expression's own cell, which keeps its buffer from
// row to row instead of one made and freed per row. What the trees say of
// each value and column is read again only after an edit of any tree.
void TCvxSqlInsertCommand::ExecuteAssignment() {
  for (size_t I = 0; I < FColumns.size() && I < FValues.size(); ++I) {
    const size_t Count = std::min(FColumns.size(), FValues.size());
    if (FAssignStepsAt != SyntaxEditCount() || FAssignSteps.size() != Count) PlanAssignment(Count);
    const TAssignStep& Step = FAssignSteps[I];
    TCvxExpression& Value = *FValues[I];
    if (!Step.LoneParameter) {
      AssignColumn(*FColumns[I], Value);
      continue;
    }
    TCvxSimpleFactor& Target = Step.Target ? *Step.Target : TargetOf(*FColumns[I]);
    if (const TCvxDataValue* AsIs = ParameterAsIs(Value)) {
      if (!PutIntegerAsIs(Target, *AsIs, Value.DataType())) Target.AssignValue(*AsIs, Value.DataType());
      continue;
    }
    try {
      Value.Calculate(Value.ResultValue);
      Target.AssignValue(Value.ResultValue, Value.DataType());
    } catch (...) {
      ReleaseValueCell(Value.ResultValue);
      throw;
    }
    // A reference into another buffer is not kept past the row.
    if (CvxData::TCvxDataType::IsReference(Value.ResultValue)) CvxData::TCvxDataType::InitValue(Value.ResultValue);
  }
}

std::u16string TCvxSqlInsertCommand::GetTableList() const {
  std::u16string List = TCvxSqlCommand::GetTableList();
  if (FSourceQuery && !FSourceQuery->GetTableList().empty()) List += u"," + FSourceQuery->GetTableList();
  return List;
}

void TCvxSqlInsertCommand::PreparePhase1(const TCvxSqlPrepareArgs& Args) {
  TCvxSqlCommand::PreparePhase1(Args);
  FContext = &Args.Context;
  if (FColumns.empty() && FCatalog) {
    if (TCvxRelation* Target = FCatalog->FindRelation(FTableName)) {
      const int32_t Count = std::min<int32_t>(static_cast<int32_t>(FValues.size()), Target->ColumnCount());
      for (int32_t C = 1; C <= Count; ++C) FColumns.push_back(ColumnReference(Target->GetFieldName(C)));
    }
  }
  if (FSourceQuery) return;
  for (size_t I = 0; I < FValues.size() && I < FColumns.size(); ++I) PrepareAssignment(*FColumns[I], *FValues[I], Args);
}

void TCvxSqlInsertCommand::PreparePhase2(const TCvxSqlPrepareArgs& Args) {
  FContext = &Args.Context;
  TCvxSqlCommand::PreparePhase2(Args);
}

void TCvxSqlInsertCommand::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  TCvxSqlCommand::TraverseDepthFirst(Visitor);
  if (FSourceQuery) {
    FSourceQuery->TraverseDepthFirst(Visitor);
    return;
  }
  for (auto& Value : FValues) Value->TraverseDepthFirst(Visitor);
}
