/*
 * Carries out INSERT, UPDATE and DELETE on relations of the catalog. A SELECT inside such a
 * statement, or the WHERE of a DELETE, is first split off as a sub-command; binding then writes
 * the name of its result relation into the statement's tree, and the later steps find the rows by
 * that name, so split, bind, create context and execute must run in this order. INSERT and UPDATE
 * open a record, assign, post, and cancel when assigning or posting fails, while DELETE clears a
 * whole relation. Execution gives the row count or a negative code; rows posted before a failure
 * are not taken back here.
 */
#include "engine/sql/CvxWriteCommands.h"

#include <functional>

#include "engine/sql/CvxQueryCommand.h"
#include "engine/sql/CvxSqlAdapters.h"
#include "engine/sql/CvxSqlExecUtil.h"
#include "engine/sql/CvxSqlQueryNodes.h"

namespace {

constexpr int16_t COLUMNS_DO_NOT_FIT = 57;
constexpr int16_t UNKNOWN_IDENTIFIER = 50;
constexpr int16_t END_OF_DATA = -19;

// Wraps a bare name in the factor, term and expression nodes the tree expects, so that a name
// found at run time can stand where a parsed expression would.
std::unique_ptr<TCvxExpression> ColumnReference(const std::u16string& Name) {
  return TCvxExpression::CreateSimple(TCvxTerm::CreateSimple(TCvxSimpleFactor::CreateColumnReference(Name)));
}

// The name of a listed column as written, without the brackets of its SQL text.
std::u16string ColumnName(const TCvxSqlInsertCommand& Node, int32_t Index) {
  std::u16string Name = Node.GetColumnName(Index);
  // The size test comes first because front and back are undefined on an empty name. "[Total]" has
  // 7 units and gives substr(1, 5), "Total"; "[]" gives an empty name.
  if (Name.size() >= 2 && Name.front() == u'[' && Name.back() == u']') Name = Name.substr(1, Name.size() - 2);
  return Name;
}

// Acts on the last command of the list, which is the one the caller has just added; a last command
// that is no query is left as it is. Callers do this before the sub-commands are split in turn.
void SetCursorType(TCvxCommandList& List, TCvxCursorType Type) {
  if (List.CommandCount() == 0) return;
  if (auto* Query = dynamic_cast<CvxStatement::TCvxQuery*>(List.GetCommand(List.CommandCount() - 1)))
    Query->RequestedCursorType = Type;
}

}  // namespace

// ---------------------------------------------------------------------------
// INSERT

TCvxInsertCommand::TCvxInsertCommand(TCvxCatalog* Catalog, std::unique_ptr<TCvxSqlCommand> SqlCommand)
    : TCvxWriteCommand(Catalog, std::move(SqlCommand)) {}

int16_t TCvxInsertCommand::SplitCommands() {
  TCvxSqlInsertCommand& Node = *SqlInsertCommand();
  if (!Node.SourceQuery()) return 0;
  AddSubCommand(Node.ReplaceSourceQuery(CvxCommandNames::SplitQuery), &Node);
  SetCursorType(*SubCommands, tctKeySet);
  FSplitPlaceholders.push_back(Node.SourceQuery()->TableExpression()->TableTerm()->TablePrimitive());
  return SubCommands->SplitCommands();
}

void TCvxInsertCommand::BindSubCommandResults() {
  if (TCvxSqlQuery* Source = SqlInsertCommand()->SourceQuery()) ReplaceSplitTableNames(Source->TableExpression());
}

// Checks the column counts before a row is written and completes the column list, which CopyRows
// relies on to map source columns to target columns.
int16_t TCvxInsertCommand::CreateContext() {
  if (const int16_t R = TCvxWriteCommand::CreateContext(); R < 0) return R;
  TCvxSqlInsertCommand& Node = *SqlInsertCommand();
  TCvxRelation* Target = FCatalog->FindRelation(Node.TableName());
  if (!Target) return -1;
  int32_t SourceColumns = Node.ValueCount();
  if (TCvxSqlQuery* Source = Node.SourceQuery()) {
    auto* Primitive = dynamic_cast<TCvxSqlTableSimplePrimitive*>(Source->TableExpression()->TableTerm()->TablePrimitive());
    TCvxRelation* Result = Primitive ? FCatalog->FindRelation(Primitive->TableName()) : nullptr;
    // A result that cannot be found counts as 0 columns, so an insert with listed columns is then
    // refused below.
    SourceColumns = Result ? Result->ColumnCount() : 0;
    // Listed columns without a source column would be left unset silently.
    if (Node.ColumnCount() > SourceColumns) {
      FCatalog->Services()->SetLastError(COLUMNS_DO_NOT_FIT, TkqFormatArgs{});
      return -64;
    }
  } else {
    // With a column list the counts must match exactly: 3 columns with 2 values are refused.
    // Without one, fewer values are allowed: a table of 5 columns takes 2 values but not 6.
    const bool Listed = Node.ColumnCount() > 0;
    // More values than the table has columns would be dropped silently.
    if (Node.ValueCount() == 0 || (Listed && Node.ColumnCount() != Node.ValueCount()) ||
        (!Listed && Node.ValueCount() > Target->ColumnCount())) {
      FCatalog->Services()->SetLastError(COLUMNS_DO_NOT_FIT, TkqFormatArgs{});
      return -64;
    }
  }
  // Without a list the columns pair up by position, as far as both sides reach: 3 source columns
  // and 5 target columns list fields 1 to 3, while 7 source columns and 5 target columns list
  // fields 1 to 5.
  if (Node.ColumnCount() == 0)
    for (int32_t C = 1; C <= std::min(SourceColumns, Target->ColumnCount()); ++C)
      Node.AddColumn(ColumnReference(Target->GetFieldName(C)));
  return 0;
}

// The rows of the source result go into the target through two accessors
// ("InsertCommand_Source" and the target's own): the table cursor's
// ExportInto lives in the access layer above this one.
int32_t TCvxInsertCommand::CopyRows(TCvxAccessor& Target, TCvxRelation& Source) {
  TCvxSqlInsertCommand& Node = *SqlInsertCommand();
  TCvxRelation& TargetRelation = *Target.Relation();
  // Indexed by target column number from 1, slot 0 unused; the entry is the source column, 0 for
  // none. Listing (B, A) for a table A, B, C gives Map[1] = 2, Map[2] = 1 and Map[3] = 0.
  std::vector<int16_t> Map(static_cast<size_t>(TargetRelation.ColumnCount()) + 1, 0);
  for (int32_t I = 0; I < Node.ColumnCount(); ++I) {
    const std::u16string Name = ColumnName(Node, I);
    const int16_t Column = TargetRelation.FindColumn(Name, false);
    // All names are resolved before the first Append, so an unknown column ends the command with
    // no row written.
    if (Column <= 0) {
      FCatalog->Services()->SetLastError(UNKNOWN_IDENTIFIER, TkqFormatArgs{Name});
      return -10;
    }
    Map[static_cast<size_t>(Column)] = static_cast<int16_t>(I + 1);
  }
  TCvxAccessor From(&Source, CvxCommandNames::InsertCommandSource);
  int32_t Written = 0;
  for (int16_t R = From.First(); R == 0; R = From.Next()) {
    if (const int16_t A = Target.Append(); A < 0) return A;
    for (int16_t Column = 1; Column <= TargetRelation.ColumnCount(); ++Column) {
      const int16_t SourceColumn = Map[static_cast<size_t>(Column)];
      if (SourceColumn <= 0) continue;
      // The value is read in the source column's type and handed over together with that type, so
      // the target is told what it receives and the two columns need not be declared alike.
      const CvxData::TCvxDataType* Type = CvxData::TCvxDataType::GetVariableType(From.GetDataType(SourceColumn));
      TSqlValueCell Cell(Type);
      From.GetValue(SourceColumn, Cell.Value, Type);
      // Only the open record is cancelled. If the third row fails, two are already posted, and the
      // negative code, not the count 2, is returned; the statement commits a transaction of its
      // own only for a result of 0 or more.
      if (const int16_t P = Target.PutFieldValue(Column, Cell.Value, Type); P < 0) {
        Target.Cancel();
        return P;
      }
    }
    if (const int16_t P = Target.Post(); P < 0) {
      Target.Cancel();
      return P;
    }
    ++Written;
  }
  return Written;
}

int32_t TCvxInsertCommand::Execute() {
  try {
    if (const int32_t R = TCvxCommand::Execute(); R < 0) return R;
  } catch (const ECvxEngine& E) {
    return RecordError(E);
  }
  TCvxSqlInsertCommand& Node = *SqlInsertCommand();
  TCvxAccessor* Target = BaseAccessor();
  if (!Target) return -1;
  if (TCvxSqlQuery* Source = Node.SourceQuery()) {
    auto* Primitive = dynamic_cast<TCvxSqlTableSimplePrimitive*>(Source->TableExpression()->TableTerm()->TablePrimitive());
    TCvxRelation* Result = Primitive ? FCatalog->FindRelation(Primitive->TableName()) : nullptr;
    if (!Result) return -1;
    try {
      return CopyRows(*Target, *Result);
    } catch (const ECvxEngine& E) {
      // The exception may come between Append and Post, so the half-filled record is dropped
      // before the error is recorded.
      Target->Cancel();
      return RecordError(E);
    }
  }
  // The VALUES form: the new record must be open before the assignments run, since they fill it
  // and Post then stores it.
  if (const int16_t R = Target->Append(); R < 0) return R;
  try {
    Node.ExecuteAssignment();
  } catch (const ECvxEngine& E) {
    Target->Cancel();
    return RecordError(E);
  } catch (...) {
    // Other exceptions are not turned into a code here, but the open record must still go before
    // they travel on; the statement's Execute turns standard ones into -60.
    Target->Cancel();
    throw;
  }
  const int16_t Posted = Target->Post();
  if (Posted < 0) {
    Target->Cancel();
    return Posted;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// UPDATE

namespace {

// A WHERE condition whose correlated sub-queries read the record under
// test: before each test they take that record's values and run again
// (nothing runs without a callback).
class TCorrelatedCondition : public TCvxSqlCondition {
 public:
  TCorrelatedCondition(std::unique_ptr<TCvxSearchCondition> Condition, TCvpContext* Context, TCvxCatalog* Catalog,
                       std::function<void()> BeforeEvaluate)
      : TCvxSqlCondition(std::move(Condition), Context, Catalog), FBeforeEvaluate(std::move(BeforeEvaluate)) {}
  using TCvxSqlCondition::Evaluate;
  // The callback comes first because the base test reads the sub-query results that the callback
  // renews.
  bool Evaluate(TCvxRltnIdxSet& RltnIdxs) override {
    if (FBeforeEvaluate) FBeforeEvaluate();
    return TCvxSqlCondition::Evaluate(RltnIdxs);
  }

 private:
  std::function<void()> FBeforeEvaluate;
};

}  // namespace

// Sub-queries of the WHERE are split off before those of the SET list, and binding counts in the
// same order. One in the WHERE and two in the SET list become sub-commands 0, 1 and 2. Each one
// taken from the SET list leaves a null expression, by which binding finds its place.
int16_t TCvxUpdateCommand::SplitCommands() {
  TCvxSqlUpdateCommand& Node = *SqlUpdateCommand();
  SplitSubQueries(Node.SearchCondition());
  for (int32_t I = 0; I < Node.SubQueryCount(); ++I)
    if (Node.GetSubQuery(I)) AddSubCommand(Node.ReplaceSubquery(I, nullptr), &Node);
  return SubCommands ? SubCommands->SplitCommands() : 0;
}

void TCvxUpdateCommand::BindSubCommandResults() {
  TCvxSqlUpdateCommand& Node = *SqlUpdateCommand();
  int32_t N = ReplaceSubQueries(Node.SearchCondition());
  for (int32_t I = 0; I < Node.ExpressionCount(); ++I) {
    // An expression still present was no sub-query and uses up no sub-command number.
    if (Node.GetExpression(I)) continue;
    TCvxRelation* Result = N < GetSubCommandCount() ? SubCommands->GetCommand(N)->ResultRelation() : nullptr;
    if (Result && Result->ColumnCount() > 0)
      Node.ReplaceExpression(I, ColumnReference(Result->StdName() + u"." + Result->GetFieldName(1)));
    // Counted even when no usable result was found, so that the following sub-queries keep their
    // own numbers.
    ++N;
  }
}

int16_t TCvxUpdateCommand::CreateContext() {
  if (const int16_t R = TCvxWriteCommand::CreateContext(); R < 0) return R;
  FParentAccessors.clear();
  for (int32_t I = 0; I < GetSubCommandCount(); ++I)
    if (TCvxRelation* Result = SubCommands->GetCommand(I)->ResultRelation()) {
      // The accessor set owns the accessor; FParentAccessors keeps plain pointers, taken before
      // the move and cleared whenever the context is created anew.
      auto Accessor = std::make_unique<TCvxAccessor>(Result, CvxCommandNames::UpdateParentAccess);
      FParentAccessors.push_back(Accessor.get());
      FAccessorSet->AddAccessor(std::move(Accessor));
    }
  return 0;
}

// Without sub-queries and outer references there is nothing to run again.
bool TCvxUpdateCommand::HasCorrelation() {
  // Any sub-command is enough for true, even one that does not depend on the outer record;
  // RecalcCorrelatedSubQueries then passes over those that need no new run.
  return GetSubCommandCount() > 0 || !SqlUpdateCommand()->OuterReferences.empty();
}

void TCvxUpdateCommand::RecalcCorrelatedSubQueries() {
  // The outer references take the current record's values first, because the queries run again
  // below are computed from them.
  SqlUpdateCommand()->UpdateOuterReferences();
  for (int32_t I = 0; I < GetSubCommandCount(); ++I) {
    auto* Query = dynamic_cast<TCvxSqlQuery*>(SubCommands->GetCommand(I)->SqlCommand());
    if (!Query || !Query->MustRecalc()) continue;
    TCvxAccessor* Parent = I < static_cast<int32_t>(FParentAccessors.size()) ? FParentAccessors[I] : nullptr;
    // The accessor leaves its row before the result is rebuilt and goes to the first row
    // afterwards, where the SET expressions read the new value.
    if (Parent) Parent->ToBoT();
    Query->Recalc();
    if (Parent) Parent->First();
  }
}

int32_t TCvxUpdateCommand::UpdateRecords(TCvxAccessor& Base) {
  TCvxSqlUpdateCommand& Node = *SqlUpdateCommand();
  int32_t Changed = 0;
  const bool Correlated = HasCorrelation();
  // Starting before the first record lets the first Next land on it, in whatever access Execute
  // has set.
  Base.ToBoT();
  for (int16_t Step = Base.Next(); Step == 0; Step = Base.Next()) {
    // Testing the WHERE leaves the sub-query results as they were for the last record tested, so
    // they are computed again for the record about to change, before its assignments read them.
    if (Correlated) RecalcCorrelatedSubQueries();
    if (Base.Edit() < 0) return -31;
    try {
      Node.ExecuteAssignment();
    } catch (const ECvxEngine& E) {
      RecordError(E);
      Base.Cancel();
      return -25;
    }
    if (Base.Post() < 0) {
      Base.Cancel();
      return -25;
    }
    ++Changed;
  }
  return Changed;
}

int32_t TCvxUpdateCommand::Execute() {
  if (const int32_t R = TCvxWriteCommand::Execute(); R < 0) return R;
  TCvxAccessor* Base = BaseAccessor();
  if (!Base) return -1;
  // An empty table is done with 0 rows before the condition is copied or prepared.
  if (Base->Relation()->RecordCount() == 0) return 0;
  for (TCvxAccessor* Parent : FParentAccessors) Parent->First();
  TCvxSqlUpdateCommand& Node = *SqlUpdateCommand();
  try {
    if (TCvxSearchCondition* Where = Node.SearchCondition()) {
      if (const int16_t R = RunFulltextSearches(Where); R < 0) return R;
      // The condition object takes ownership of what it is given, so it gets a prepared copy and
      // the node keeps its own condition for the next run.
      auto Copy = Where->Clone();
      Copy->Prepare(*FExecContext, tpoCaseInsensitive, OuterReferenceCallback());
      TCorrelatedCondition Condition(std::move(Copy), Context.get(), FCatalog,
                                     HasCorrelation() ? std::function<void()>([this] { RecalcCorrelatedSubQueries(); })
                                                      : std::function<void()>());
      // The records to change are fixed before the first change, so that
      // changed index columns neither skip nor repeat a record.
      Base->Bookmarks().Clear();
      Base->AppendBookmarks(Condition, nullptr, Base->Bookmarks());
      Base->SetAccess(static_cast<TCvxSortNo>(101), false);
    } else {
      Base->SetAccess(tatRecordNo, -1, false);
    }
    const int32_t Changed = UpdateRecords(*Base);
    // Kept bookmarks would be looked through at every later deletion.
    Base->SetAccess(tatRecordNo, -1, false);
    Base->Bookmarks().Clear();
    return Changed;
  } catch (const ECvxEngine& E) {
    // The same reset as after success: the accessor outlives this run and must not stay on the
    // bookmarks of a failed one.
    Base->SetAccess(tatRecordNo, -1, false);
    Base->Bookmarks().Clear();
    return RecordError(E);
  }
}

// ---------------------------------------------------------------------------
// DELETE

int16_t TCvxDeleteCommand::SplitCommands() {
  // A DELETE with a condition becomes a SELECT over the same table with that condition, so
  // choosing the records is left to the query. Without a condition nothing is split and the table
  // itself is the target.
  TCvxSqlDeleteCommand& Node = *SqlDeleteCommand();
  if (!Node.SearchCondition()) return 0;
  auto Block = std::make_unique<TCvxSqlSelectExpression>(Node.Catalog());
  Block->AddSelectElement(std::make_unique<TCvxSqlSelectElement>(u"", nullptr));
  Block->TableReferenceList().Add(std::make_unique<TCvxSqlTableReference>(Node.TableName()));
  Block->SetSearchCondition(Node.ExtractSearchCondition());
  auto Expression = std::make_unique<TCvxSqlTableExpression>(std::make_unique<TCvxSqlTableTerm>(std::move(Block)));
  AddSubCommand(std::make_unique<TCvxSqlQuery>(Node.Catalog(), std::move(Expression), nullptr), &Node);
  // The result has to be live, standing for the table's own records, because Execute clears the
  // result relation and expects the table to lose those records.
  SetCursorType(*SubCommands, tctLiveResult);
  return SubCommands->SplitCommands();
}

void TCvxDeleteCommand::BindSubCommandResults() {
  // From here on the node names the query's result instead of the table, and Execute looks up its
  // target by this name.
  if (GetSubCommandCount() > 0) SqlDeleteCommand()->SetTableName(GetSubCommandResultName(0));
}

int32_t TCvxDeleteCommand::Execute() {
  if (const int32_t R = TCvxWriteCommand::Execute(); R < 0) return R;
  TCvxRelation* Target = FCatalog->FindRelation(SqlDeleteCommand()->TableName());
  if (!Target) return -1;
  try {
    // No condition is tested here: the relation found by name already holds just the records to
    // delete, either the whole table or the result of the split query.
    const int32_t Deleted = Target->ClearDat();
    return Deleted < 0 ? -60 : Deleted;
  } catch (const ECvxEngine& E) {
    RecordError(E);
    return -60;
  }
}
