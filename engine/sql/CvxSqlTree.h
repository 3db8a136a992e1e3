// The syntax tree of parsed SQL queries: the base of every parsed statement
// (TCvxSqlCommand), the query with its ORDER BY, the INTERSECT chain, the
// table operands (a named or parenthesised table, a SELECT block), select
// elements and FROM items with their joins. Every node owns its children
// unless a field says otherwise; a tree belongs to its statement and is
// optimized, prepared and executed by the statement's thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/language/CvxExpression.h"
#include "engine/language/CvxSearchCondition.h"
#include "engine/sql/CvxSqlCommon.h"

class TCvxRelation;
class TCvxSqlQuery;
class TCvxSqlTableTerm;

enum TCvxJoinType : uint8_t {
  tjtNone,
  tjtCrossJoin,
  tjtInnerJoin,
  tjtLeftOuterJoin,
  tjtRightOuterJoin,
  tjtFullOuterJoin,
};

// The prepare phases of every node receive the same three things.
struct TCvxSqlPrepareArgs {
  TCvxExpressionContext& Context;
  TCvxPrepareOptions Options;
  const TCheckForOuterReferenceEvent& OuterReferenceCallback;
};

// One column of an outer statement that a correlated sub-query reads. The
// record owns the variable that carries the column's value; the sub-query's
// factors only refer to it.
struct TSqlOuterReference {
  TSqlOuterReference(TCvxSqlQuery* SubQuery, std::unique_ptr<TCvxSqlVariable> Variable, TCvxRltnIdx RltnIdx,
                     int16_t FieldNo, TCvxFieldSource* Source)
      : FSubQuery(SubQuery), FRltnIdx(RltnIdx), FFieldNo(FieldNo), FVariable(std::move(Variable)), FSource(Source) {}

  TCvxSqlQuery* FSubQuery;  // not owned
  TCvxRltnIdx FRltnIdx;
  int16_t FFieldNo;
  std::unique_ptr<TCvxSqlVariable> FVariable;
  // The outer context's record source of the column; not owned.
  TCvxFieldSource* FSource;
};

// Executes a query again.
using TCvxQueryRecalcEvent = std::function<void()>;

// What the query tree uses of the UNION / EXCEPT chain (built with the set
// operations).
class ICvxSqlTableExpression : public TCvxSyntaxNode {
 public:
  // The terms' comma lists of quoted names.
  virtual std::u16string GetTableList() const = 0;
  virtual std::u16string GetAliasList() const = 0;
  virtual std::u16string GetInternalNameList() const = 0;
  virtual std::u16string SqlText() const = 0;
  // No continuation, no INTERSECT rest and a SELECT block as primitive.
  virtual bool IsSelect() const = 0;
  virtual TCvxSqlTableTerm* TableTerm() const = 0;
  virtual std::unique_ptr<ICvxSqlTableExpression> Clone() const = 0;
  virtual void Optimize() = 0;
  virtual void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) = 0;
  virtual void PreparePhase1(const TCvxSqlPrepareArgs& Args) = 0;
  virtual void PreparePhase2(const TCvxSqlPrepareArgs& Args) = 0;
  virtual void ReplaceAliases() = 0;
};

// What the query tree uses of an ORDER BY item (built with the SELECT command).
class ICvxSqlSortSpecification {
 public:
  virtual ~ICvxSqlSortSpecification() = default;
  virtual std::u16string SqlText() const = 0;
  // The item in the engine's index syntax.
  virtual std::u16string CvpText() const = 0;
  virtual void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) = 0;
  virtual std::unique_ptr<ICvxSqlSortSpecification> Clone() const = 0;
};

// The base of every parsed SQL statement.
class TCvxSqlCommand : public TCvxSyntaxNode {
 public:
  explicit TCvxSqlCommand(ICvxSqlCatalog* Catalog) : FCatalog(Catalog) {}

  ICvxSqlCatalog* Catalog() const { return FCatalog; }
  TCvxExpressionContext* Context() const { return FContext; }
  const std::u16string& TableName() const { return FTableName; }
  void SetTableName(const std::u16string& Value) { FTableName = Value; }
  bool IsPrepared() const { return FIsPrepared; }
  std::u16string SqlText() const { return GetSqlText(); }
  std::u16string TableList() const { return GetTableList(); }
  std::u16string AliasList() const { return GetAliasList(); }

  // The quoted table name.
  virtual std::u16string GetTableList() const;
  // An empty quoted name.
  virtual std::u16string GetAliasList() const;
  virtual std::u16string GetSqlText() const = 0;
  virtual bool ContainsTableName(const std::u16string& Name) const;
  virtual void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor);
  // Whether a sub-query's column is one of this statement; false here.
  virtual bool CheckForOuterReference(TCvxSqlQuery* Source, const std::u16string& ColumnName,
                                      TCvxSqlVariable*& Variable);
  virtual void PreparePhase1(const TCvxSqlPrepareArgs& Args);
  virtual void PreparePhase2(const TCvxSqlPrepareArgs& Args);
  // The type code of a column of the statement's tables (plain, qualified,
  // or either in braces); ColumnType stays as it is when none has it.
  virtual void GetCvxColumnType(const std::u16string& ColumnName, TCvxColumnType& ColumnType) const;
  virtual void Optimize() {}
  // Refreshes the variables of the outer references from the current rows
  // of the context; a sub-query whose variable changed must recalculate.
  void UpdateOuterReferences();

  // Columns of this statement that correlated sub-queries read.
  std::vector<std::unique_ptr<TSqlOuterReference>> OuterReferences;

 protected:
  ICvxSqlCatalog* FCatalog;            // not owned
  TCvxExpressionContext* FContext = nullptr;  // not owned
  std::u16string FTableName;
  bool FIsPrepared = false;
};


// The ORDER BY items of a query.
class TCvxSqlSortSpecificationList {
 public:
  TCvxSqlSortSpecificationList() = default;
  TCvxSqlSortSpecificationList(const TCvxSqlSortSpecificationList&) = delete;
  TCvxSqlSortSpecificationList& operator=(const TCvxSqlSortSpecificationList&) = delete;

  void Add(std::unique_ptr<ICvxSqlSortSpecification> Item) { FItems.push_back(std::move(Item)); }
  void Clear() { FItems.clear(); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  ICvxSqlSortSpecification* GetItem(int32_t Index) const { return FItems.at(Index).get(); }
  // The items in the engine's index syntax joined by ", ".
  std::u16string GetCvxText() const;

 private:
  std::vector<std::unique_ptr<ICvxSqlSortSpecification>> FItems;
};

// A query expression with its ORDER BY.
class TCvxSqlQuery : public TCvxSqlCommand {
 public:
  TCvxSqlQuery(ICvxSqlCatalog* Catalog, std::unique_ptr<ICvxSqlTableExpression> TableExpression,
               TCvxSqlCommand* ParentCommand);

  TCvxSqlCommand* ParentCommand() const { return FParentCommand; }
  void SetParentCommand(TCvxSqlCommand* Value) { FParentCommand = Value; }
  ICvxSqlTableExpression* TableExpression() const { return FTableExpression.get(); }
  TCvxSqlSortSpecificationList& SortOrder() { return FSortOrder; }
  const TCvxSqlSortSpecificationList& SortOrder() const { return FSortOrder; }
  TCvxRelation* ResultSet() const { return FResultSet; }
  void SetResultSet(TCvxRelation* Value) { FResultSet = Value; }
  bool MustRecalc() const { return FMustRecalc; }
  // Whether the query's own expressions read outer references (nested
  // sub-queries are not asked).
  bool IsCorrelated();
  // A column read by a correlated sub-query changed.
  void OuterReferenceModified() { FMustRecalc = true; }
  // Executes the query again through OnRecalc.
  void Recalc();

  std::u16string GetTableList() const override;
  std::u16string GetAliasList() const override;
  std::u16string GetSqlText() const override;
  // Asks the SELECT block when the query is a single one; else false.
  bool ContainsTableName(const std::u16string& Name) const override;
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) override;
  // A column of the context's relations becomes an outer reference of
  // Source, carried by the new Variable.
  bool CheckForOuterReference(TCvxSqlQuery* Source, const std::u16string& ColumnName,
                              TCvxSqlVariable*& Variable) override;
  // Replaces aliases by internal names, then runs the table expression's phase.
  void PreparePhase1(const TCvxSqlPrepareArgs& Args) override;
  void PreparePhase2(const TCvxSqlPrepareArgs& Args) override;
  void Optimize() override;
  void ReplaceAliases();

  // Handler that executes the query again (installed by its command).
  TCvxQueryRecalcEvent OnRecalc;

 private:
  TCvxSqlCommand* FParentCommand;  // not owned
  std::unique_ptr<ICvxSqlTableExpression> FTableExpression;
  TCvxSqlSortSpecificationList FSortOrder;
  TCvxRelation* FResultSet = nullptr;  // not owned
  bool FMustRecalc = false;
};

// A table-valued operand.
class TCvxSqlTablePrimitive : public TCvxSyntaxNode {
 public:
  // Comma lists of names, each in double quotes.
  virtual std::u16string GetTableList() const = 0;
  virtual std::u16string GetAliasList() const = 0;
  virtual std::u16string GetInternalNameList() const = 0;
  virtual std::u16string GetInternalName() const { return FInternalName; }
  virtual std::u16string GetSqlText() const = 0;
  virtual bool GetIsTrivial() const = 0;
  virtual std::unique_ptr<TCvxSqlTablePrimitive> CreateCopy() const = 0;
  virtual std::unique_ptr<TCvxSqlTablePrimitive> Clone() const { return CreateCopy(); }
  virtual void Optimize() = 0;
  virtual void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) = 0;
  virtual void PreparePhase1(const TCvxSqlPrepareArgs& Args) = 0;
  virtual void PreparePhase2(const TCvxSqlPrepareArgs& Args) = 0;
  virtual void ReplaceAliases() = 0;

  std::u16string SqlText() const { return GetSqlText(); }
  bool IsTrivial() const { return GetIsTrivial(); }
  void SetInternalName(const std::u16string& Value) { FInternalName = Value; }

 protected:
  // The relation name that replaces aliases once the operand is bound.
  std::u16string FInternalName;
};

// TABLE t, or a parenthesised table expression.
class TCvxSqlTableSimplePrimitive : public TCvxSqlTablePrimitive {
 public:
  explicit TCvxSqlTableSimplePrimitive(const std::u16string& TableName) : FTableName(TableName) {}

  const std::u16string& TableName() const { return FTableName; }
  void SetTableName(const std::u16string& Value) { FTableName = Value; }
  const std::u16string& AliasName() const { return FAliasName; }
  void SetAliasName(const std::u16string& Value) { FAliasName = Value; }
  ICvxSqlTableExpression* TableExpression() const { return FTableExpression.get(); }
  void SetTableExpression(std::unique_ptr<ICvxSqlTableExpression> Value) { FTableExpression = std::move(Value); }
  // Hands the inner expression to the caller and names the table instead.
  std::unique_ptr<ICvxSqlTableExpression> ReplaceTableExpression(const std::u16string& TableName);

  std::u16string GetTableList() const override;
  std::u16string GetAliasList() const override;
  std::u16string GetInternalNameList() const override;
  std::u16string GetInternalName() const override;
  std::u16string GetSqlText() const override;
  bool GetIsTrivial() const override { return !FTableName.empty(); }
  // A copy that takes the table name only.
  std::unique_ptr<TCvxSqlTablePrimitive> CreateCopy() const override;
  void Optimize() override;
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) override;
  void PreparePhase1(const TCvxSqlPrepareArgs& /*Args*/) override {}
  void PreparePhase2(const TCvxSqlPrepareArgs& /*Args*/) override {}
  void ReplaceAliases() override {}

 private:
  std::u16string FTableName;
  std::u16string FAliasName;
  std::unique_ptr<ICvxSqlTableExpression> FTableExpression;
};

// The INTERSECT chain.
class TCvxSqlTableTerm : public TCvxSyntaxNode {
 public:
  explicit TCvxSqlTableTerm(std::unique_ptr<TCvxSqlTablePrimitive> TablePrimitive);
  // A deep copy.
  std::unique_ptr<TCvxSqlTableTerm> CreateCopy() const;

  TCvxSqlTablePrimitive* TablePrimitive() const { return FTablePrimitive.get(); }
  TCvxSqlTableTerm* TableTerm() const { return FTableTerm.get(); }
  void SetTableTerm(std::unique_ptr<TCvxSqlTableTerm> Value) { FTableTerm = std::move(Value); }
  // Set a new part and hand the old one to the caller.
  std::unique_ptr<TCvxSqlTablePrimitive> ReplaceTablePrimitive(std::unique_ptr<TCvxSqlTablePrimitive> Value);
  std::unique_ptr<TCvxSqlTableTerm> ReplaceTableTerm(std::unique_ptr<TCvxSqlTableTerm> Value);
  bool WithDuplicates() const { return FWithDuplicates; }
  void SetWithDuplicates(bool Value) { FWithDuplicates = Value; }
  // Nil without CORRESPONDING; empty for CORRESPONDING without BY.
  std::vector<std::u16string>* CorrespondingFields() const { return FCorrespondingFields.get(); }
  void AddCorrespondingFields() { FCorrespondingFields = std::make_unique<std::vector<std::u16string>>(); }

  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor);
  // SELECT * FROM t becomes TABLE t; then the primitive and the rest.
  void Optimize();
  void PreparePhase1(const TCvxSqlPrepareArgs& Args);
  void PreparePhase2(const TCvxSqlPrepareArgs& Args);
  void ReplaceAliases();
  std::u16string GetTableList() const;
  std::u16string GetAliasList() const;
  std::u16string GetInternalNameList() const;
  bool IsTrivial() const { return !FTableTerm && FTablePrimitive->GetIsTrivial(); }
  std::u16string SqlText() const;

 private:
  std::unique_ptr<TCvxSqlTablePrimitive> FTablePrimitive;
  std::unique_ptr<TCvxSqlTableTerm> FTableTerm;
  bool FWithDuplicates = false;
  std::unique_ptr<std::vector<std::u16string>> FCorrespondingFields;
};

// One element of a select list: an expression, t.* or *.
class TCvxSqlSelectElement : public TCvxSyntaxNode {
 public:
  TCvxSqlSelectElement(const std::u16string& TableName, std::unique_ptr<TCvxExpression> ScalarExpression)
      : FTableName(TableName), FScalarExpression(std::move(ScalarExpression)) {}
  virtual std::unique_ptr<TCvxSqlSelectElement> CreateCopy() const;
  virtual std::unique_ptr<TCvxSqlSelectElement> Clone() const { return CreateCopy(); }

  const std::u16string& TableName() const { return FTableName; }
  TCvxExpression* ScalarExpression() const { return FScalarExpression.get(); }
  bool IsScalarExpression() const { return FScalarExpression != nullptr; }
  bool IsQualifiedAsterisk() const { return !FScalarExpression && !FTableName.empty(); }
  bool IsUnqualifiedAsterisk() const { return !FScalarExpression && FTableName.empty(); }
  std::u16string SqlText() const;
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName);

 private:
  std::u16string FTableName;
  std::unique_ptr<TCvxExpression> FScalarExpression;
};

// A FROM item, simple or joined.
class TCvxSqlTableReference : public TCvxSyntaxNode {
 public:
  // Not joined, tjtNone, the alias is the table name.
  explicit TCvxSqlTableReference(const std::u16string& TableName)
      : TableAlias(TableName), TableName(TableName) {}
  // A deep copy.
  virtual std::unique_ptr<TCvxSqlTableReference> CreateCopy() const;

  TCvxSqlTableReference* SqlTableReferenceLeft() const { return FLeft.get(); }
  TCvxSqlTableReference* SqlTableReferenceRight() const { return FRight.get(); }
  void SetTableReferenceLeft(std::unique_ptr<TCvxSqlTableReference> Value) { FLeft = std::move(Value); }
  void SetTableReferenceRight(std::unique_ptr<TCvxSqlTableReference> Value) { FRight = std::move(Value); }
  std::u16string GetInternalName() const { return InternalName.empty() ? TableName : InternalName; }
  // Names are compared with the catalog's table-name comparison.
  bool ContainsTableName(const std::u16string& Name, ICvxSqlCatalog* Catalog) const;
  std::u16string GetTableList() const;
  std::u16string TableAliasList() const;
  std::u16string InternalNameList() const;
  std::u16string SqlText() const;
  void PreparePhase1(const TCvxSqlPrepareArgs& Args);
  void PreparePhase2(const TCvxSqlPrepareArgs& Args);
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName);
  // Exchanges the sides; LEFT and RIGHT OUTER exchange too.
  void Swap();
  // The sides and the ON condition, not the reference itself.
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor);

  bool IsJoinedTable = false;
  std::u16string TableAlias;
  std::u16string InternalName;
  std::u16string TableName;
  TCvxJoinType JoinType = tjtNone;
  // The ON condition; nil for a CROSS JOIN.
  std::unique_ptr<TCvxSearchCondition> JoinCondition;

 private:
  std::unique_ptr<TCvxSqlTableReference> FLeft;
  std::unique_ptr<TCvxSqlTableReference> FRight;
};

// The FROM items of a SELECT block.
class TCvxSqlTableReferenceList {
 public:
  TCvxSqlTableReferenceList() = default;
  TCvxSqlTableReferenceList(const TCvxSqlTableReferenceList&) = delete;
  TCvxSqlTableReferenceList& operator=(const TCvxSqlTableReferenceList&) = delete;

  void Add(std::unique_ptr<TCvxSqlTableReference> Item) { FItems.push_back(std::move(Item)); }
  void Clear() { FItems.clear(); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TCvxSqlTableReference* GetItem(int32_t Index) const { return FItems.at(Index).get(); }
  // The items' lists joined by ",".
  std::u16string GetTableList() const;
  std::u16string GetAliasList() const;
  std::u16string GetInternalNameList() const;

 private:
  std::vector<std::unique_ptr<TCvxSqlTableReference>> FItems;
};

// One SELECT block.
class TCvxSqlSelectExpression : public TCvxSqlTablePrimitive {
 public:
  // Empty lists, no conditions, not distinct.
  explicit TCvxSqlSelectExpression(ICvxSqlCatalog* Catalog) : FCatalog(Catalog) {}

  ICvxSqlCatalog* Catalog() const { return FCatalog; }
  int32_t SelectElementCount() const { return static_cast<int32_t>(FSelectElementList.size()); }
  int32_t GroupByExpressionCount() const { return static_cast<int32_t>(FGroupByExpressions.size()); }
  bool IsAggregated() const;
  const std::vector<std::unique_ptr<TCvxSqlSelectElement>>& SelectElementList() const { return FSelectElementList; }
  const std::vector<std::u16string>& LabelList() const { return FLabelList; }
  const std::vector<std::unique_ptr<TCvxExpression>>& GroupByExpressions() const { return FGroupByExpressions; }
  TCvxSqlTableReferenceList& TableReferenceList() { return FTableReferenceList; }
  const TCvxSqlTableReferenceList& TableReferenceList() const { return FTableReferenceList; }
  TCvxSearchCondition* SearchCondition() const { return FSearchCondition.get(); }
  TCvxSearchCondition* HavingCondition() const { return FHavingCondition.get(); }
  bool IsDistinct = false;
  // Relation indexes of the block's virtual relations (the commands fill it).
  TCvxRltnIdxSet VirtualRelations;
  // TOP n; 0 when absent.
  int32_t TopCount = 0;

  // Appends an element with an empty label.
  void AddSelectElement(std::unique_ptr<TCvxSqlSelectElement> Element);
  // Sets the label of an element of the list; nothing for another element.
  void AddLabelForSelectElement(const std::u16string& Label, const TCvxSqlSelectElement* Element);
  void AddGroupByExpression(std::unique_ptr<TCvxExpression> Expression);
  void SetSearchCondition(std::unique_ptr<TCvxSearchCondition> Value) { FSearchCondition = std::move(Value); }
  void SetHavingCondition(std::unique_ptr<TCvxSearchCondition> Value) { FHavingCondition = std::move(Value); }
  std::unique_ptr<TCvxSearchCondition> ExtractSearchCondition() { return std::move(FSearchCondition); }
  std::unique_ptr<TCvxSearchCondition> ExtractHavingCondition() { return std::move(FHavingCondition); }
  // Takes an element and its label out of the list.
  std::unique_ptr<TCvxSqlSelectElement> RemoveSelectElement(int32_t Index);
  TCvxSqlSelectElement* GetSelectElement(int32_t Index) const { return FSelectElementList.at(Index).get(); }
  TCvxExpression* GetGroupByExpression(int32_t Index) const { return FGroupByExpressions.at(Index).get(); }
  bool ContainsTableName(const std::u16string& Name) const;
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName);
  // The column type lookup over the FROM list's tables.
  void GetCvxColumnType(const std::u16string& ColumnName, TCvxColumnType& ColumnType) const;

  std::u16string GetTableList() const override { return FTableReferenceList.GetTableList(); }
  std::u16string GetAliasList() const override { return FTableReferenceList.GetAliasList(); }
  std::u16string GetInternalNameList() const override { return FTableReferenceList.GetInternalNameList(); }
  std::u16string GetSqlText() const override;
  bool GetIsTrivial() const override { return false; }
  std::unique_ptr<TCvxSqlTablePrimitive> CreateCopy() const override;
  void Optimize() override;
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) override;
  // Raises ESqlCommand 144 for a select expression without a type.
  void PreparePhase1(const TCvxSqlPrepareArgs& Args) override;
  void PreparePhase2(const TCvxSqlPrepareArgs& Args) override;
  void ReplaceAliases() override;

 private:
  ICvxSqlCatalog* FCatalog;  // not owned
  std::vector<std::unique_ptr<TCvxSqlSelectElement>> FSelectElementList;
  std::vector<std::u16string> FLabelList;
  TCvxSqlTableReferenceList FTableReferenceList;
  std::unique_ptr<TCvxSearchCondition> FSearchCondition;
  std::vector<std::unique_ptr<TCvxExpression>> FGroupByExpressions;
  std::unique_ptr<TCvxSearchCondition> FHavingCondition;
};

// The column type lookup shared by statements and SELECT blocks: the column
// among the tables of the comma list TableList.
void FindSqlColumnType(ICvxSqlCatalog* Catalog, const std::u16string& TableList, const std::u16string& ColumnName,
                       TCvxColumnType& ColumnType);
