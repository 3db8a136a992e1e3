// The executable commands of parsed SQL statements: TCvxCommand owns its syntax
// tree, the sub-commands split off it and its execution context, and is driven
// through split, set-up, initialisation, execution and unprepare; the command
// list owns its commands in order. Statement's thread only, under its locks.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "engine/language/CvpContext.h"
#include "engine/language/CvxSqlVariable.h"
#include "engine/sql/CvxSqlExecContext.h"
#include "engine/sql/CvxSqlTree.h"

enum TCvxCursorType : uint8_t { tctUnspecified, tctStatic, tctFirehouse, tctKeySet, tctLiveResult };

class TCvxCommand;

// The relations one execution reads, writes and manages.
struct TCvxTouchedRelations {
  // Filled in place: a statement makes one at every run.
  TCvxTouchedRelations() {
    ReadRelations.fill(-1);
    WriteRelations.fill(-1);
    ManagedRelations.fill(-1);
  }
  TCvxRltnIdxVector ReadRelations;
  TCvxRltnIdxVector WriteRelations;
  TCvxRltnIdxVector ManagedRelations;
  int ReadRltnCount = 0;
  int WriteRltnCount = 0;
  int ManagedRltnCount = 0;

  // As made again: the lists change only in the entries added to them (and
  // those a caller then blanks), so only those are written back.
  void Reset() {
    for (auto [List, Count] : {std::pair{&ReadRelations, &ReadRltnCount}, std::pair{&WriteRelations, &WriteRltnCount},
                               std::pair{&ManagedRelations, &ManagedRltnCount}}) {
      std::fill_n(List->begin(), std::clamp(*Count, 0, CVX_MAX_RLTN_IDX), TCvxRltnIdx{-1});
      *Count = 0;
    }
  }
};

class TCvxCommandList {
 public:
  TCvxCommandList() = default;
  ~TCvxCommandList();
  TCvxCommandList(const TCvxCommandList&) = delete;
  TCvxCommandList& operator=(const TCvxCommandList&) = delete;

  // Wraps a tree into the command of its kind; a tree of another kind is
  // not added (and freed).
  void AddSqlCommand(TCvxCatalog* Catalog, std::unique_ptr<TCvxSqlCommand> SqlCommand);
  TCvxCommand* GetCommand(int32_t Index) const { return Commands.at(static_cast<size_t>(Index)).get(); }
  int32_t CommandCount() const { return static_cast<int32_t>(Commands.size()); }
  void Clear();
  int16_t SplitCommands();
  int16_t SetupTables(TCvxSqlVariableList* Parameters);
  int16_t InitExecution();
  // The sum of the commands' results, or the first negative one.
  int32_t Execute();
  void GetTouchedRelations(TCvxTouchedRelations& Touched);
  void UpdateParameterValues(TCvxSqlVariableList* Parameters);
  void Unprepare();
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor);

  std::vector<std::unique_ptr<TCvxCommand>> Commands;
};

class TCvxCommand {
 public:
  TCvxCommand(TCvxCatalog* Catalog, std::unique_ptr<TCvxSqlCommand> SqlCommand);
  virtual ~TCvxCommand();
  TCvxCommand(const TCvxCommand&) = delete;
  TCvxCommand& operator=(const TCvxCommand&) = delete;

  // ---- The fixed sequence
  virtual TCvpContext* GetContext() { return Context.get(); }
  virtual TCvxAccessorSet* GetAccessors();
  virtual int16_t SplitCommands() { return 0; }
  virtual void BindSubCommandResults() {}
  virtual bool ResolveOuterReference(const std::u16string& ColumnName, TCvxSqlVariable*& Variable);
  virtual int16_t BuildResult(TCvxSqlVariableList* Parameters);
  virtual int16_t CreateContext() = 0;
  virtual int16_t InitExecution();
  virtual void UpdateParameterValues(TCvxSqlVariableList* Parameters);
  virtual int32_t Execute();
  virtual void Unprepare();
  virtual void GetTouchedRelations(TCvxTouchedRelations& Touched);
  // The relation of the command's result; nil for commands without one.
  virtual TCvxRelation* ResultRelation() const { return nullptr; }
  // SELECT commands whose query reads outer references run on demand.
  virtual bool IsCorrelatedQuery() { return false; }

  int16_t SetupTables(TCvxSqlVariableList* Parameters);
  void AddSubCommand(std::unique_ptr<TCvxSqlQuery> SqlQuery, TCvxSqlCommand* ParentCommand);
  void BindParameters(TCvxSqlVariableList* Parameters);
  int16_t RunFulltextSearches(TCvxSearchCondition* Condition);
  int32_t GetSubCommandCount() const { return SubCommands ? SubCommands->CommandCount() : 0; }
  std::u16string GetSubCommandResultName(int32_t Index) const;
  void SplitSubQueries(TCvxSearchCondition* Condition);
  int32_t ReplaceSubQueries(TCvxSearchCondition* Condition, int32_t FirstSubCommand = 0);
  int16_t SplitSetOperations(ICvxSqlTableExpression* TableExpression);
  void ReplaceSplitTableNames(ICvxSqlTableExpression* TableExpression);

  TCvxCatalog* Catalog() const { return FCatalog; }
  TCvxSqlCommand* SqlCommand() const { return FSqlCommand.get(); }
  TCvxSqlExecContext* ExecContext() const { return FExecContext.get(); }

  std::unique_ptr<TCvxCommandList> SubCommands;
  TCvxRltnIdxSet UsedRelations{};
  std::unique_ptr<TCvpContext> Context;

 protected:
  // A context over a new accessor set of the catalog.
  void NewContext();
  // The outer-reference callback handed to the tree.
  TCheckForOuterReferenceEvent OuterReferenceCallback();
  // Records an engine error as the last error; its negated code.
  int16_t RecordError(const ECvxEngine& E);
  int16_t RecordUnknown(const std::exception& E);
  // A sub-query comparison that no splitting reached is refused here.
  void CheckUnsplitSubQueries();
  bool IsSplitPlaceholder(const void* Node) const;
  void SplitPrimitive(TCvxSqlTableTerm& Term);

  TCvxCatalog* FCatalog;  // not owned
  TCvxSqlCatalogView FCatalogView{FCatalog};
  std::unique_ptr<TCvxSqlCommand> FSqlCommand;
  std::unique_ptr<TCvxAccessorSet> FAccessorSet;
  std::unique_ptr<TCvxSqlExecContext> FExecContext;
  // The primitives and FROM items that stand for a split-off result, so
  // that a user table named like the placeholder is never taken for one.
  std::vector<const void*> FSplitPlaceholders;
};

class TCvxDmlCommand : public TCvxCommand {
 public:
  using TCvxCommand::TCvxCommand;
};

// INSERT, UPDATE and DELETE: the target table through "WriteCommand_Base".
class TCvxWriteCommand : public TCvxDmlCommand {
 public:
  using TCvxDmlCommand::TCvxDmlCommand;
  int16_t CreateContext() override;
  int32_t Execute() override;
  void GetTouchedRelations(TCvxTouchedRelations& Touched) override;

 protected:
  TCvxAccessor* BaseAccessor() const;
};

// The data-definition commands: their table goes into the managed set.
class TCvxDdlCommand : public TCvxCommand {
 public:
  using TCvxCommand::TCvxCommand;
  int16_t CreateContext() override { return 0; }
  void GetTouchedRelations(TCvxTouchedRelations& Touched) override;

 protected:
  // A definition is not part of a transaction, and no rollback could take
  // back a table made or changed in one: while a transaction runs, CREATE,
  // ALTER, DROP and the index rebuilds (UPDATE INDEX, UPDATE FULLTEXTINDEX)
  // answer -183 (last error 183) and change nothing. 0 when none runs.
  int32_t RefusedInTransaction() const;
};

// Visitors run over a tree before execution.
namespace CvxStatement {
class TCvxInitNodesVisitor : public TCvxSyntaxNodeVisitor {
 public:
  explicit TCvxInitNodesVisitor(TCvxSqlVariableList* Parameters) : FParameters(Parameters) {}
  bool PerformOperation(TCvxSyntaxNode& Node) override;

 private:
  TCvxSqlVariableList* FParameters;  // not owned
};
}  // namespace CvxStatement

class TCvxFulltextVisitor : public TCvxSyntaxNodeVisitor {
 public:
  bool PerformOperation(TCvxSyntaxNode& Node) override;
};

class TCvxResetAggregationsVisitor : public TCvxSyntaxNodeVisitor {
 public:
  bool PerformOperation(TCvxSyntaxNode& Node) override;
};

class TCvxCalcAggregationsVisitor : public TCvxSyntaxNodeVisitor {
 public:
  bool PerformOperation(TCvxSyntaxNode& Node) override;
};

// Gathers the aggregate functions of a tree in the order the two visitors
// above meet them, so a grouping walks the tree once, not once per row.
class TCvxCollectAggregationsVisitor : public TCvxSyntaxNodeVisitor {
 public:
  bool PerformOperation(TCvxSyntaxNode& Node) override;
  std::vector<TCvxFunction*> Functions;  // not owned
};

// The fixed names of the temporary relations and accessors of commands.
namespace CvxCommandNames {
inline constexpr char16_t SplitQuery[] = u"SplitQuery";
inline constexpr char16_t SimpleResultSet[] = u"SimpleResultSet";
inline constexpr char16_t GroupResultSet[] = u"GroupResultSet";
inline constexpr char16_t SetOpResult[] = u"SetOpResult";
inline constexpr char16_t KeySetResult[] = u"KeySetResult";
inline constexpr char16_t TableResultSet[] = u"TableResultSet";
inline constexpr char16_t AliasFor[] = u"AliasFor";
inline constexpr char16_t StatementContext[] = u"Statement_Context";
inline constexpr char16_t ResultSetHolder[] = u"Statement_ResultSetHolder";
inline constexpr char16_t IntermediateHolder[] = u"Statement_IntermediateHolder";
inline constexpr char16_t ResultSetAccessor[] = u"ResultSet";
inline constexpr char16_t IntermediateResult[] = u"IntermediateResult";
inline constexpr char16_t Grouping[] = u"Grouping";
inline constexpr char16_t WriteCommandBase[] = u"WriteCommand_Base";
inline constexpr char16_t UpdateParentAccess[] = u"UpdateParent_Access";
inline constexpr char16_t InsertCommandSource[] = u"InsertCommand_Source";
inline constexpr char16_t InsertCommandTarget[] = u"InsertCommand_Target";
inline constexpr char16_t SysRestricted[] = u"sys_Restricted";
}  // namespace CvxCommandNames
