/*
 * Prepares and runs SQL commands that may hold nested queries. Splitting moves such a query into a
 * sub-command and leaves a placeholder or an emptied comparison behind, which later receives the
 * name of the sub-command's result table. SetupTables prepares sub-commands first, then the
 * command's own context, parameters and first phase; InitExecution runs the second phase, and
 * Execute runs the sub-commands. Sub-commands are matched to their places by position alone, so
 * splitting and replacing must walk the tree in the same order. Engine errors are recorded with
 * the services and returned as codes.
 */
#include "engine/sql/CvxCommand.h"

#include <algorithm>

#include "engine/language/CvpLibrary.h"
#include "engine/sql/CvxSqlFulltext.h"
#include "engine/sql/CvxSqlFunctions.h"
#include "engine/sql/CvxSqlQueryNodes.h"
#include "engine/sql/CvxSqlSubQuery.h"

namespace {

constexpr int16_t UNKNOWN_ERROR = 52;
constexpr int16_t NOT_SUPPORTED = 187;
constexpr int16_t INTERNAL = 9999;

// Finds sub-query comparisons that still hold their sub-query.
class TUnsplitVisitor : public TCvxSyntaxNodeVisitor {
 public:
  bool PerformOperation(TCvxSyntaxNode& Node) override {
    // A comparison whose sub-query was released to a sub-command no longer owns it, so only those
    // that splitting did not reach are found.
    if (auto* Comparison = dynamic_cast<TCvxSqlSubQueryComparison*>(&Node); Comparison && Comparison->OwnsSubQuery())
      Found = true;
    return true;
  }
  bool Found = false;
};

// Calls Step on the factors branch by branch and term by term, going down into nested conditions.
// SplitSubQueries and ReplaceSubQueries both rely on this order: the n-th comparison split must be
// the n-th one replaced.
template <typename Visit>
void ForEachFactor(TCvxSearchCondition* Condition, Visit&& Step) {
  for (TCvxSearchCondition* Branch = Condition; Branch; Branch = Branch->SearchCondition())
    for (TCvxBooleanTerm* Term = Branch->BooleanTerm(); Term; Term = Term->BooleanTerm())
      if (TCvxBooleanFactor* Factor = Term->BooleanFactor()) {
        // A sub-query comparison goes to Step even if it has a search condition of its own, since
        // the callers look for the comparison node itself. Other factors with a nested condition
        // are entered and not passed on.
        if (Factor->SearchCondition() && !dynamic_cast<TCvxSqlSubQueryComparison*>(Factor))
          ForEachFactor(Factor->SearchCondition(), Step);
        else
          Step(*Factor);
      }
}

// Gives null for a null pointer or another implementation of the interface; callers take that as
// nothing to split or as the end of the chain.
TCvxSqlTableExpression* AsExpression(ICvxSqlTableExpression* Expression) {
  return dynamic_cast<TCvxSqlTableExpression*>(Expression);
}

}  // namespace

// ---------------------------------------------------------------------------
// Visitors

bool CvxStatement::TCvxInitNodesVisitor::PerformOperation(TCvxSyntaxNode& Node) {
  // BindParameters sends this visitor through the tree before PreparePhase1, so the simple factors
  // have their variables when that phase runs.
  if (auto* Factor = dynamic_cast<TCvxSimpleFactor*>(&Node)) Factor->SetVariables(FParameters);
  return true;
}

// Runs each full-text search as the walk reaches its predicate, with the predicate's own
// FulltextResult as the target. A missing accessor or a negative result ends the walk with an
// exception, which RunFulltextSearches turns into a code.
bool TCvxFulltextVisitor::PerformOperation(TCvxSyntaxNode& Node) {
  if (auto* Predicate = dynamic_cast<TCvxSqlFulltextPredicate*>(&Node)) {
    TCvxAccessor* Accessor = Predicate->Accessor();
    if (!Accessor) throw ESqlCommand(INTERNAL, TkqFormatArgs{});
    const int16_t Result =
        Accessor->Relation()->SearchFullText(Predicate->FullTextSearchColumns(), Predicate->FulltextExpression(),
                                             Predicate->FulltextResult(), 1, nullptr);
    if (Result < 0) throw ESqlCommand(INTERNAL, TkqFormatArgs{});
  }
  if (auto* Function = dynamic_cast<TSqlStdFunction*>(&Node); Function && Function->SqlFunction() == sftFullTextRank)
    throw ESqlCommand(UNKNOWN_ERROR, TkqFormatArgs{u"Not yet implemented"});
  return true;
}

bool TCvxResetAggregationsVisitor::PerformOperation(TCvxSyntaxNode& Node) {
  if (auto* Function = dynamic_cast<TCvxFunction*>(&Node); Function && Function->IsAggregation())
    Function->ResetAggregations();
  return true;
}

bool TCvxCalcAggregationsVisitor::PerformOperation(TCvxSyntaxNode& Node) {
  if (auto* Function = dynamic_cast<TCvxFunction*>(&Node); Function && Function->IsAggregation())
    Function->CalcAggregations();
  return true;
}

// Collects plain pointers in the order of the walk. The tree keeps ownership, so they are valid
// only as long as its nodes.
bool TCvxCollectAggregationsVisitor::PerformOperation(TCvxSyntaxNode& Node) {
  if (auto* Function = dynamic_cast<TCvxFunction*>(&Node); Function && Function->IsAggregation())
    Functions.push_back(Function);
  return true;
}

// ---------------------------------------------------------------------------
// Command list

TCvxCommandList::~TCvxCommandList() { Clear(); }

// Pops one by one because clear() on a standard container does not promise the order in which
// elements are destroyed. The destructor relies on this too.
void TCvxCommandList::Clear() {
  // Later commands may read the results of earlier ones: free from the end.
  while (!Commands.empty()) Commands.pop_back();
}

// The first negative code ends the loop and is returned; later commands stay unsplit. SetupTables
// and InitExecution stop in the same way, and commands already handled are not rolled back.
int16_t TCvxCommandList::SplitCommands() {
  for (auto& Command : Commands)
    if (const int16_t R = Command->SplitCommands(); R < 0) return R;
  return 0;
}

// List order matters: a later command may read the result of an earlier one, which therefore has
// to be set up first.
int16_t TCvxCommandList::SetupTables(TCvxSqlVariableList* Parameters) {
  for (auto& Command : Commands)
    if (const int16_t R = Command->SetupTables(Parameters); R < 0) return R;
  return 0;
}

int16_t TCvxCommandList::InitExecution() {
  for (auto& Command : Commands)
    if (const int16_t R = Command->InitExecution(); R < 0) return R;
  return 0;
}

void TCvxCommandList::GetTouchedRelations(TCvxTouchedRelations& Touched) {
  for (auto& Command : Commands) Command->GetTouchedRelations(Touched);
}

void TCvxCommandList::UpdateParameterValues(TCvxSqlVariableList* Parameters) {
  for (auto& Command : Commands) Command->UpdateParameterValues(Parameters);
}

void TCvxCommandList::Unprepare() {
  // Goes from the end, as Clear does. The index is unsigned, so it is tested before being lowered:
  // two commands give 1, then 0, and an empty list gives no step.
  for (size_t I = Commands.size(); I-- > 0;) Commands[I]->Unprepare();
}

void TCvxCommandList::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  for (auto& Command : Commands) {
    Command->SqlCommand()->TraverseDepthFirst(Visitor);
    // Queries moved into sub-commands are no longer part of the command's own tree, so the visitor
    // has to be sent to them separately.
    if (Command->SubCommands) Command->SubCommands->TraverseDepthFirst(Visitor);
  }
}

// ---------------------------------------------------------------------------
// Command

TCvxCommand::TCvxCommand(TCvxCatalog* Catalog, std::unique_ptr<TCvxSqlCommand> SqlCommand)
    : FCatalog(Catalog), FSqlCommand(std::move(SqlCommand)) {}

TCvxCommand::~TCvxCommand() = default;

TCvxAccessorSet* TCvxCommand::GetAccessors() { return FAccessorSet.get(); }

// This default resolves no name and leaves Variable untouched.
bool TCvxCommand::ResolveOuterReference(const std::u16string& /*ColumnName*/, TCvxSqlVariable*& /*Variable*/) {
  return false;
}

int16_t TCvxCommand::BuildResult(TCvxSqlVariableList* /*Parameters*/) { return 0; }

// The accessor set is made first because Context and FExecContext are both built on its raw
// pointer. Unprepare releases them before the set for the same reason.
void TCvxCommand::NewContext() {
  FAccessorSet = std::make_unique<TCvxAccessorSet>(FCatalog->AccessorSet()->Catalog(), false);
  Context = std::make_unique<TCvpContext>(&CvpLibrary(), FAccessorSet.get());
  FExecContext = std::make_unique<TCvxSqlExecContext>(FCatalog, FAccessorSet.get());
}

// The returned function captures this and must not outlive the command. SetupTables and
// InitExecution each keep it in a local for one prepare call.
TCheckForOuterReferenceEvent TCvxCommand::OuterReferenceCallback() {
  return [this](const std::u16string& ColumnName, TCvxSqlVariable*& Variable) {
    return ResolveOuterReference(ColumnName, Variable);
  };
}

int16_t TCvxCommand::RecordError(const ECvxEngine& E) { return FCatalog->Services()->SetLastError(E); }

// Used for exceptions that are not engine errors: the text of what() is recorded under code 52,
// and -52 is returned.
int16_t TCvxCommand::RecordUnknown(const std::exception& E) {
  FCatalog->Services()->SetLastError(UNKNOWN_ERROR, TkqFormatArgs{std::string(E.what())});
  return -UNKNOWN_ERROR;
}

// A sub-query still owned by its comparison has no sub-command and so no result table to read. The
// error is thrown, so SetupTables calls this inside its try block.
void TCvxCommand::CheckUnsplitSubQueries() {
  TUnsplitVisitor Visitor;
  FSqlCommand->TraverseDepthFirst(Visitor);
  if (Visitor.Found) throw ESqlCommand(NOT_SUPPORTED, TkqFormatArgs{u"Sub-query in this place"});
}

int16_t TCvxCommand::SetupTables(TCvxSqlVariableList* Parameters) {
  if (SubCommands)
    if (const int16_t R = SubCommands->SetupTables(Parameters); R < 0) return R;
  // Sub-commands must be set up before their results can be bound, and both steps come before
  // PreparePhase1 works on this command's tree.
  BindSubCommandResults();
  if (const int16_t R = CreateContext(); R < 0) return R;
  // CreateContext may already have made this through NewContext; only a command that did not gets
  // one here.
  if (!FExecContext) FExecContext = std::make_unique<TCvxSqlExecContext>(FCatalog, FAccessorSet.get());
  BindParameters(Parameters);
  try {
    CheckUnsplitSubQueries();
    const TCheckForOuterReferenceEvent Callback = OuterReferenceCallback();
    FSqlCommand->PreparePhase1(TCvxSqlPrepareArgs{*FExecContext, tpoCaseInsensitive, Callback});
  } catch (const ECvxEngine& E) {
    return RecordError(E);
  }
  return BuildResult(Parameters);
}

int16_t TCvxCommand::InitExecution() {
  try {
    const TCheckForOuterReferenceEvent Callback = OuterReferenceCallback();
    if (!FExecContext) FExecContext = std::make_unique<TCvxSqlExecContext>(FCatalog, FAccessorSet.get());
    // The command's own second phase comes before that of its sub-commands, the reverse of the
    // order in SetupTables.
    FSqlCommand->PreparePhase2(TCvxSqlPrepareArgs{*FExecContext, 0, Callback});
    return SubCommands ? SubCommands->InitExecution() : 0;
  } catch (const ECvxEngine& E) {
    // The details go to the services; the caller gets -64 for an engine error, whatever its own
    // code, and -102 below for other exceptions.
    RecordError(E);
    return -64;
  } catch (const std::exception& E) {
    RecordUnknown(E);
    return -102;
  }
}

void TCvxCommand::UpdateParameterValues(TCvxSqlVariableList* Parameters) {
  if (SubCommands) SubCommands->UpdateParameterValues(Parameters);
}

int32_t TCvxCommand::Execute() { return SubCommands ? SubCommands->Execute() : 0; }

// The SQL command itself is kept, but queries split out of it now belong to SubCommands and are
// destroyed with them. The placeholder list is emptied because it describes that split.
void TCvxCommand::Unprepare() {
  Context.reset();
  FExecContext.reset();
  FAccessorSet.reset();
  SubCommands.reset();
  FSplitPlaceholders.clear();
}

void TCvxCommand::GetTouchedRelations(TCvxTouchedRelations& Touched) {
  if (SubCommands) SubCommands->GetTouchedRelations(Touched);
}

// The list is created on first use, so a null SubCommands means nothing was split. A query's
// position in the list is the index by which its result name is fetched later. The parent is set
// before the move, after which SqlQuery is empty.
void TCvxCommand::AddSubCommand(std::unique_ptr<TCvxSqlQuery> SqlQuery, TCvxSqlCommand* ParentCommand) {
  if (!SubCommands) SubCommands = std::make_unique<TCvxCommandList>();
  SqlQuery->SetParentCommand(ParentCommand);
  SubCommands->AddSqlCommand(FCatalog, std::move(SqlQuery));
}

void TCvxCommand::BindParameters(TCvxSqlVariableList* Parameters) {
  CvxStatement::TCvxInitNodesVisitor Visitor(Parameters);
  FSqlCommand->TraverseDepthFirst(Visitor);
}

// A null condition counts as success. Exceptions from the visitor end here as recorded codes.
int16_t TCvxCommand::RunFulltextSearches(TCvxSearchCondition* Condition) {
  if (!Condition) return 0;
  try {
    TCvxFulltextVisitor Visitor;
    Condition->TraverseDepthFirst(Visitor);
    return 0;
  } catch (const ECvxEngine& E) {
    return RecordError(E);
  } catch (const std::exception& E) {
    return RecordUnknown(E);
  }
}

// The name is empty both for an index outside the list and for a sub-command without a result
// relation.
std::u16string TCvxCommand::GetSubCommandResultName(int32_t Index) const {
  if (Index < 0 || Index >= GetSubCommandCount()) return u"";
  TCvxRelation* Result = SubCommands->GetCommand(Index)->ResultRelation();
  return Result ? Result->StdName() : u"";
}

// Comparisons that have already released their sub-query are passed over, so a second run adds no
// sub-command twice.
void TCvxCommand::SplitSubQueries(TCvxSearchCondition* Condition) {
  ForEachFactor(Condition, [this](TCvxBooleanFactor& Factor) {
    if (auto* Comparison = dynamic_cast<TCvxSqlSubQueryComparison*>(&Factor); Comparison && Comparison->OwnsSubQuery())
      AddSubCommand(Comparison->ReleaseSubQuery(), FSqlCommand.get());
  });
}

// Counterpart of SplitSubQueries: takes comparisons that still refer to a sub-query but no longer
// own it, and hands them result names in walking order. With FirstSubCommand 2 and two such
// comparisons, they get the results of sub-commands 2 and 3, and 2 is returned so the caller can
// advance its counter.
int32_t TCvxCommand::ReplaceSubQueries(TCvxSearchCondition* Condition, int32_t FirstSubCommand) {
  int32_t Count = 0;
  ForEachFactor(Condition, [&](TCvxBooleanFactor& Factor) {
    auto* Comparison = dynamic_cast<TCvxSqlSubQueryComparison*>(&Factor);
    if (!Comparison || Comparison->OwnsSubQuery() || !Comparison->SubQuery()) return;
    Comparison->ReplaceSubSelect(&FCatalogView,
                                 GetSubCommandResultName(FirstSubCommand + Count));
    ++Count;
  });
  return Count;
}

// Placeholders are recognised by address, not by name, so SetTableName can rename one without
// losing track of it.
bool TCvxCommand::IsSplitPlaceholder(const void* Node) const {
  return std::find(FSplitPlaceholders.begin(), FSplitPlaceholders.end(), Node) != FSplitPlaceholders.end();
}

// The term's primitive becomes a sub-command and a placeholder takes its place.
void TCvxCommand::SplitPrimitive(TCvxSqlTableTerm& Term) {
  TCvxSqlTablePrimitive* Primitive = Term.TablePrimitive();
  ICvxSqlCatalog* Catalog = FSqlCommand->Catalog();
  if (auto* Simple = dynamic_cast<TCvxSqlTableSimplePrimitive*>(Primitive)) {
    // A plain table name needs no sub-command. Otherwise the inner expression is moved out and
    // this same primitive stays as the placeholder.
    if (!Simple->TableExpression()) return;
    auto Inner = Simple->ReplaceTableExpression(CvxCommandNames::SplitQuery);
    FSplitPlaceholders.push_back(Simple);
    AddSubCommand(std::make_unique<TCvxSqlQuery>(Catalog, std::move(Inner), nullptr), FSqlCommand.get());
    return;
  }
  auto Placeholder = std::make_unique<TCvxSqlTableSimplePrimitive>(CvxCommandNames::SplitQuery);
  // The address is noted before ownership passes to the term; moving the unique_ptr does not move
  // the object.
  FSplitPlaceholders.push_back(Placeholder.get());
  auto Block = Term.ReplaceTablePrimitive(std::move(Placeholder));
  // TCvxSqlQuery takes a whole table expression, so the bare primitive is wrapped in a term and an
  // expression first.
  auto Expression = std::make_unique<TCvxSqlTableExpression>(std::make_unique<TCvxSqlTableTerm>(std::move(Block)));
  AddSubCommand(std::make_unique<TCvxSqlQuery>(Catalog, std::move(Expression), nullptr), FSqlCommand.get());
}

// Reduces the expression to one operation on simple operands, or, for a single select block, moves
// out the sub-queries of its conditions. If neither operand is trivial and three blocks A, B and C
// are chained at this level, A becomes sub-command 0 and B with C together sub-command 1. The left
// operand is always split before the right, because ReplaceSplitTableNames numbers them that way.
int16_t TCvxCommand::SplitSetOperations(ICvxSqlTableExpression* TableExpression) {
  auto* Expression = AsExpression(TableExpression);
  if (!Expression) return 0;
  ICvxSqlCatalog* Catalog = FSqlCommand->Catalog();
  const auto NewPlaceholderTerm = [this]() {
    auto Placeholder = std::make_unique<TCvxSqlTableSimplePrimitive>(CvxCommandNames::SplitQuery);
    FSplitPlaceholders.push_back(Placeholder.get());
    return std::make_unique<TCvxSqlTableTerm>(std::move(Placeholder));
  };
  const auto TermToSubCommand = [&](std::unique_ptr<TCvxSqlTableTerm> Term) {
    auto Inner = std::make_unique<TCvxSqlTableExpression>(std::move(Term));
    AddSubCommand(std::make_unique<TCvxSqlQuery>(Catalog, std::move(Inner), nullptr), FSqlCommand.get());
  };
  TCvxSqlTableTerm* Term = Expression->TableTerm();
  if (Expression->TableExpression()) {
    // The left operand.
    if (!Term->IsTrivial()) {
      // A single primitive can be replaced inside its term; a term with further terms has to move
      // out as a whole.
      if (!Term->TableTerm())
        SplitPrimitive(*Term);
      else
        TermToSubCommand(Expression->ReplaceTableTerm(NewPlaceholderTerm()));
    }
    // The right operand.
    auto* Rest = AsExpression(Expression->TableExpression());
    if (Rest && !Rest->IsTrivial()) {
      // The same choice for the right side: a lone primitive is replaced in place, while a longer
      // rest moves out and an expression holding one placeholder takes its position.
      if (!Rest->TableExpression() && !Rest->TableTerm()->TableTerm()) {
        SplitPrimitive(*Rest->TableTerm());
      } else {
        auto Moved = Expression->ReplaceTableExpression(std::make_unique<TCvxSqlTableExpression>(NewPlaceholderTerm()));
        AddSubCommand(std::make_unique<TCvxSqlQuery>(Catalog, std::move(Moved), nullptr), FSqlCommand.get());
      }
    }
    return 0;
  }
  // Without a second expression the operation lies between terms, and its two operands are treated
  // in the same left-to-right way.
  if (Term->TableTerm()) {
    if (!Term->TablePrimitive()->IsTrivial()) SplitPrimitive(*Term);
    TCvxSqlTableTerm* Rest = Term->TableTerm();
    if (!Rest->IsTrivial()) {
      if (!Rest->TableTerm())
        SplitPrimitive(*Rest);
      else
        TermToSubCommand(Term->ReplaceTableTerm(NewPlaceholderTerm()));
    }
    return 0;
  }
  // A lone block has no operands to split. The search condition goes before the having condition,
  // the order in which the names are put back.
  if (auto* Block = dynamic_cast<TCvxSqlSelectExpression*>(Term->TablePrimitive())) {
    SplitSubQueries(Block->SearchCondition());
    SplitSubQueries(Block->HavingCondition());
  }
  return 0;
}

// Walks expressions, terms and conditions in the order used for splitting, with Counter as the
// index of the next sub-command. If the two orders differed, a placeholder would get another
// query's result table.
void TCvxCommand::ReplaceSplitTableNames(ICvxSqlTableExpression* TableExpression) {
  int32_t Counter = 0;
  for (auto* Expression = AsExpression(TableExpression); Expression;
       Expression = AsExpression(Expression->TableExpression())) {
    for (TCvxSqlTableTerm* Term = Expression->TableTerm(); Term; Term = Term->TableTerm()) {
      TCvxSqlTablePrimitive* Primitive = Term->TablePrimitive();
      if (auto* Simple = dynamic_cast<TCvxSqlTableSimplePrimitive*>(Primitive)) {
        // Ordinary table names leave Counter alone; only a placeholder uses up a sub-command.
        if (IsSplitPlaceholder(Simple)) Simple->SetTableName(GetSubCommandResultName(Counter++));
      } else if (auto* Block = dynamic_cast<TCvxSqlSelectExpression*>(Primitive)) {
        // With two split comparisons in the search condition and one in the having condition,
        // starting from 0, the first two take results 0 and 1 and the last takes 2.
        const int32_t InWhere = ReplaceSubQueries(Block->SearchCondition(), Counter);
        Counter += InWhere;
        Counter += ReplaceSubQueries(Block->HavingCondition(), Counter);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Write and DDL commands

int16_t TCvxWriteCommand::CreateContext() {
  const TCvxRltnIdx Idx = FCatalog->TryOpenTable(FSqlCommand->TableName(), u"", 15, true, true);
  if (Idx <= 0) return Idx;
  // Made only once the table is open, so a failed open returns its code without building a new
  // context.
  NewContext();
  FAccessorSet->AddAccessor(std::make_unique<TCvxAccessor>(FCatalog->GetRelation(Idx), CvxCommandNames::WriteCommandBase));
  FAccessorSet->SetPrimaryRltnIdx(Idx);
  return 0;
}

// Looks the table up by name on each call. The result is null if the catalog does not know the
// table or there is no accessor set, as after Unprepare.
TCvxAccessor* TCvxWriteCommand::BaseAccessor() const {
  const TCvxRltnIdx Idx = FCatalog->FindRltnIdx(FSqlCommand->TableName());
  return Idx > 0 && FAccessorSet ? FAccessorSet->GetAccessor(Idx) : nullptr;
}

int32_t TCvxWriteCommand::Execute() {
  try {
    return TCvxCommand::Execute();
  } catch (const ECvxEngine& E) {
    return RecordError(E);
  }
}

// Adds the target table as written to whatever the sub-commands touch; a table the catalog does
// not find is left out.
void TCvxWriteCommand::GetTouchedRelations(TCvxTouchedRelations& Touched) {
  TCvxCommand::GetTouchedRelations(Touched);
  const TCvxRltnIdx Idx = FCatalog->FindRltnIdx(FSqlCommand->TableName());
  if (Idx > 0) AddRltnIdx(Touched.WriteRelations, Touched.WriteRltnCount, Idx);
}

// Returns 0 at isolation level tilNone. At any other level it records error 183 and returns the
// result of SetLastError, which the caller can pass on.
int32_t TCvxDdlCommand::RefusedInTransaction() const {
  TCvxServices& Services = *FCatalog->Services();
  return Services.IsolationLevel() == tilNone ? 0 : Services.SetLastError(183, TkqFormatArgs{});
}

// Works like the write command's version but enters the table among the managed relations, so the
// two kinds of use stay apart.
void TCvxDdlCommand::GetTouchedRelations(TCvxTouchedRelations& Touched) {
  TCvxCommand::GetTouchedRelations(Touched);
  const TCvxRltnIdx Idx = FCatalog->FindRltnIdx(FSqlCommand->TableName());
  if (Idx > 0) AddRltnIdx(Touched.ManagedRelations, Touched.ManagedRltnCount, Idx);
}
