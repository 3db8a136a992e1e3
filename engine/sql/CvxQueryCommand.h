// The SELECT command: opens every table of a query under an alias relation,
// builds the result (a result set over an execution plan, a temporary table for
// grouping, DISTINCT and set operations, a key-set result or live alias for one
// table), chooses join order and index ranges, and refills it at each execution.
// Owns its result while prepared; statement's thread, under the statement's locks.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/sql/CvxCommand.h"
#include "engine/sql/CvxResultSet.h"

enum TCvxQueryType : uint8_t { tqtDirect, tqtUnion, tqtIntersect, tqtSimple, tqtGrouping };

class TCvxSqlSelectExpression;

namespace CvxStatement {

class TCvxQuery : public TCvxDmlCommand {
 public:
  TCvxQuery(TCvxCatalog* Catalog, std::unique_ptr<TCvxSqlCommand> SqlCommand);
  ~TCvxQuery() override;

  TCvxSqlQuery* SqlQuery() const { return static_cast<TCvxSqlQuery*>(FSqlCommand.get()); }
  TCvxRltnIdx ResultRltnIdx() const { return ResultSet ? ResultSet->RltnIdx() : 0; }
  uint8_t GetLiveResultIndexNo() const { return LiveResultIndexNo; }
  bool IsUnion() const;
  bool IsExcept() const;
  bool IsIntersect() const;
  bool IsSelect() const;
  bool IsTableReference() const;

  TCvxAccessorSet* GetAccessors() override;
  int16_t SplitCommands() override;
  void BindSubCommandResults() override;
  bool ResolveOuterReference(const std::u16string& ColumnName, TCvxSqlVariable*& Variable) override;
  int16_t BuildResult(TCvxSqlVariableList* Parameters) override;
  int16_t CreateContext() override;
  int16_t InitExecution() override;
  int32_t Execute() override;
  void Unprepare() override;
  void GetTouchedRelations(TCvxTouchedRelations& Touched) override;
  TCvxRelation* ResultRelation() const override { return ResultSet; }
  // Known once prepared: the tree does not change between executions.
  bool IsCorrelatedQuery() override;

  TCvxQueryType QueryType = tqtDirect;
  TCvxCursorType RequestedCursorType = tctLiveResult;
  TCvxRelation* IntermediateResultSet = nullptr;  // owned by the catalog
  std::unique_ptr<TCvxAccessor> IntermediateAccessor;
  TCvxRelation* ResultSet = nullptr;  // owned by the catalog
  std::unique_ptr<TCvxAccessor> ResultAccessor;
  uint8_t LiveResultIndexNo = 255;

 private:
  struct TBuiltColumns;

  TCvxSqlSelectExpression* Block() const;
  int16_t OpenTable(const std::u16string& TableName, std::u16string& InternalName);
  int16_t OpenTables();
  int16_t ExpandSelectList(TCvxSqlSelectExpression& Block);
  int16_t BuildSelectResult();
  int16_t BuildTableResult();
  int16_t BuildSetOpResult();
  int16_t BuildColumns(TCvxSqlSelectExpression& Block, bool Live, TBuiltColumns& Columns);
  int16_t GroupOrderText(TCvxSqlSelectExpression& Block, std::u16string& OrderText);
  void BuildPlan(TCvxSqlSelectExpression& Block, TCvxResultSet& Target);
  struct TGroupAggregates;
  // Fills the groups in one walk of the plan where it comes in group order,
  // else from the gathered and sorted rows.
  int16_t FillGroups(TCvxSqlSelectExpression& Block);
  int16_t FillGroupsInWalk(TCvxSqlSelectExpression& Block, TCvxIndexNo IndexNo, bool& InOrder);
  int16_t FillGroupsFromRows(TCvxSqlSelectExpression& Block, TCvxIndexNo IndexNo);
  int16_t FillUnderRead(const std::function<int16_t()>& Fill);
  int16_t FillDistinct(TCvxSqlSelectExpression& Block);
  int16_t FillSetOperation();
  int16_t EmitRow(TCvxSqlSelectExpression& Block, TCvxAccessor& Result, bool& Posted);
  // The full-text searches of the block's WHERE, when it has any.
  int16_t RunFulltextSearchesOf(TCvxSqlSelectExpression& Block);
  int16_t ResultOrderIndex(TCvxRelation& Relation, bool UniqueCompletion, TCvxIndexNo& IndexNo);
  void TrimToTop(TCvxRelation& Relation, int32_t TopCount, TCvxIndexNo IndexNo);
  void TakeResult(TCvxRltnIdx RltnIdx);
  void ReleaseResults();

  std::vector<TCvxRltnIdx> FAliases;
  // The operands of a set operation and their corresponding columns.
  TCvxRltnIdx FOperandA = 0;
  TCvxRltnIdx FOperandB = 0;
  std::vector<std::pair<int16_t, int16_t>> FPairs;
  // Alias or table name of each FROM item, with the relation opened for it.
  std::vector<std::pair<std::u16string, TCvxRltnIdx>> FAliasRelations;
  bool FRecalculating = false;
  // What a re-run asks of the unchanged tree, found at its first run after
  // preparation and forgotten with it.
  std::optional<bool> FCorrelated;
  std::optional<bool> FSearchesFulltext;
  std::optional<bool> FSetOperation;
  TCvxSqlSelectExpression* FBlock = nullptr;
  // The result relations' kinds, asked at every run: found once per
  // relation and forgotten wherever one is taken or released.
  struct TResultKind {
    const TCvxRelation* Of = nullptr;
    TCvxResultSet* Set = nullptr;
    bool Base = false;
  };
  TResultKind FResultKind;
  TResultKind FIntermediateKind;
  static const TResultKind& KindOf(TCvxRelation* Relation, TResultKind& Memo);
  TCvxResultSet* ResultAsSet() { return KindOf(ResultSet, FResultKind).Set; }
  TCvxResultSet* IntermediateAsSet() { return KindOf(IntermediateResultSet, FIntermediateKind).Set; }
};

}  // namespace CvxStatement
