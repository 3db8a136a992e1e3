// The syntax nodes of the data-change statements (INSERT, UPDATE, DELETE) and
// of the schema statements (CREATE TABLE, ALTER TABLE, CREATE INDEX, CREATE
// FULLTEXTINDEX, UPDATE INDEX, DROP) with the column definition and the check
// constraint they share, as the parser builds them. Each node owns what it
// holds; a tree belongs to its statement and is used by its thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxDefinitions.h"
#include "engine/sql/CvxSqlFunctions.h"
#include "engine/sql/CvxSqlQueryNodes.h"
#include "engine/sql/CvxSqlTree.h"

// A column of CREATE or ALTER TABLE, also the target type of CAST.
class TCvxSqlColumnDefinition : public ICvxSqlDataTypeNode {
 public:
  TCvxSqlColumnDefinition(const std::u16string& AColumnName, TCvxSqlType ASqlType)
      : ColumnName(AColumnName), FSqlType(ASqlType) {}
  // Every field, with a copy of the expression.
  static std::unique_ptr<TCvxSqlColumnDefinition> CreateCopy(const TCvxSqlColumnDefinition& Source);

  TCvxSqlType SqlType() const override { return FSqlType; }
  int32_t Size() const override { return FSize; }
  void SetSize(int32_t Value) { FSize = Value; }
  // The engine type at table level 6, nullable when MayBeNull; nil for sqlNone.
  const CvxData::TCvxDataType* GetDataType() const override;
  std::unique_ptr<ICvxSqlDataTypeNode> Clone() const override { return CreateCopy(*this); }
  TCvxExpression* Expression() const { return FExpression.get(); }
  // Frees the old expression.
  void SetExpression(std::unique_ptr<TCvxExpression> Value) { FExpression = std::move(Value); }

  std::u16string ColumnName;
  int32_t Precision = 0;
  // Collation, ENUM items, linked table, or the display expression of AUTOINC.
  std::u16string StringParam;
  // No NOT NULL was given; for AUTOINC: UNIQUE was given.
  bool MayBeNull = true;
  // The expression is a default rather than a computed value.
  bool ExpressionIsDefault = true;

 private:
  TCvxSqlType FSqlType;
  int32_t FSize = 0;
  std::unique_ptr<TCvxExpression> FExpression;
};

class TCvxSqlCheckConstraint {
 public:
  TCvxSqlCheckConstraint(ICvxSqlCatalog* Catalog, const std::u16string& AName) : Name(AName), FCatalog(Catalog) {}
  TCvxSqlCheckConstraint(const TCvxSqlCheckConstraint&) = delete;
  TCvxSqlCheckConstraint& operator=(const TCvxSqlCheckConstraint&) = delete;

  TCvxSearchCondition* SearchCondition() const { return FSearchCondition.get(); }
  void SetSearchCondition(std::unique_ptr<TCvxSearchCondition> Value) { FSearchCondition = std::move(Value); }
  ICvxSqlCatalog* Catalog() const { return FCatalog; }

  std::u16string Name;

 private:
  ICvxSqlCatalog* FCatalog;  // not owned
  std::unique_ptr<TCvxSearchCondition> FSearchCondition;
};

class TCvxSqlDeleteCommand : public TCvxSqlCommand {
 public:
  using TCvxSqlCommand::TCvxSqlCommand;
  TCvxSearchCondition* SearchCondition() const { return FSearchCondition.get(); }
  void SetSearchCondition(std::unique_ptr<TCvxSearchCondition> Value) { FSearchCondition = std::move(Value); }
  std::unique_ptr<TCvxSearchCondition> ExtractSearchCondition() { return std::move(FSearchCondition); }
  // "DELETE FROM t", then a blank and the condition.
  std::u16string GetSqlText() const override;
  void Optimize() override;
  void PreparePhase2(const TCvxSqlPrepareArgs& Args) override;
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) override;

 private:
  std::unique_ptr<TCvxSearchCondition> FSearchCondition;
};

class TCvxSqlUpdateCommand : public TCvxSqlCommand {
 public:
  using TCvxSqlCommand::TCvxSqlCommand;
  void AddColumn(std::unique_ptr<TCvxExpression> AColumn) { FColumns.push_back(std::move(AColumn)); }
  // An expression item (no sub-query) or a sub-query item (no expression).
  void AddExpression(std::unique_ptr<TCvxExpression> AnExpression);
  void AddSubQuery(std::unique_ptr<TCvxSqlQuery> ASubQuery);
  int32_t ColumnCount() const { return static_cast<int32_t>(FColumns.size()); }
  TCvxExpression* GetColumn(int32_t Index) const { return FColumns.at(Index).get(); }
  TCvxExpression* GetExpression(int32_t Index) const { return FExpressions.at(Index).get(); }
  TCvxSqlQuery* GetSubQuery(int32_t Index) const { return FSubQueries.at(Index).get(); }
  TCvxSearchCondition* SearchCondition() const { return FSearchCondition.get(); }
  void SetSearchCondition(std::unique_ptr<TCvxSearchCondition> Value) { FSearchCondition = std::move(Value); }
  bool HasSubQueries() const;
  int32_t ExpressionCount() const { return static_cast<int32_t>(FExpressions.size()); }
  int32_t SubQueryCount() const { return static_cast<int32_t>(FSubQueries.size()); }
  const std::vector<std::unique_ptr<TCvxSqlQuery>>& SubQueries() const { return FSubQueries; }
  // Frees the old expression.
  void ReplaceExpression(int32_t Index, std::unique_ptr<TCvxExpression> NewExpression);
  // Hands the old sub-query to the caller.
  std::unique_ptr<TCvxSqlQuery> ReplaceSubquery(int32_t Index, std::unique_ptr<TCvxSqlQuery> NewSubquery);
  // Evaluates each SET value into its column of the current record.
  void ExecuteAssignment();
  // "UPDATE t SET c = e, ...", then a blank and the condition.
  std::u16string GetSqlText() const override;
  void Optimize() override;
  void PreparePhase1(const TCvxSqlPrepareArgs& Args) override;
  void PreparePhase2(const TCvxSqlPrepareArgs& Args) override;
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) override;
  // A column of the updated table read by a sub-query.
  bool CheckForOuterReference(TCvxSqlQuery* Source, const std::u16string& ColumnName,
                              TCvxSqlVariable*& Variable) override;

 private:
  std::vector<std::unique_ptr<TCvxExpression>> FColumns;
  std::vector<std::unique_ptr<TCvxExpression>> FExpressions;
  std::vector<std::unique_ptr<TCvxSqlQuery>> FSubQueries;
  std::unique_ptr<TCvxSearchCondition> FSearchCondition;
};

class TCvxSqlInsertCommand : public TCvxSqlCommand {
 public:
  using TCvxSqlCommand::TCvxSqlCommand;
  void AddColumn(std::unique_ptr<TCvxExpression> AColumn) { FColumns.push_back(std::move(AColumn)); }
  void AddValue(std::unique_ptr<TCvxExpression> AValue) { FValues.push_back(std::move(AValue)); }
  int32_t ColumnCount() const { return static_cast<int32_t>(FColumns.size()); }
  int32_t ValueCount() const { return static_cast<int32_t>(FValues.size()); }
  TCvxExpression* GetValue(int32_t Index) const { return FValues.at(Index).get(); }
  std::u16string GetColumnName(int32_t Index) const { return FColumns.at(Index)->SqlText(); }
  TCvxSqlQuery* SourceQuery() const { return FSourceQuery.get(); }
  void SetSourceQuery(std::unique_ptr<TCvxSqlQuery> Value) { FSourceQuery = std::move(Value); }
  // The source becomes a query of the one table TableName; the former
  // query goes to the caller.
  std::unique_ptr<TCvxSqlQuery> ReplaceSourceQuery(const std::u16string& TableName);
  void ExecuteAssignment();
  // "INSERT INTO t (a, b) VALUES(1, 2) " or "INSERT INTO t  SELECT ...".
  std::u16string GetSqlText() const override;
  std::u16string GetTableList() const override;
  // Lists the first target columns when none are given, then prepares the
  // columns and the values.
  void PreparePhase1(const TCvxSqlPrepareArgs& Args) override;
  void PreparePhase2(const TCvxSqlPrepareArgs& Args) override;
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) override;

 private:
  // What the trees say of a value and its column, found once while no
  // expression tree is edited (SyntaxEditCount stays): whether the value is
  // a lone parameter and then the column's simple factor (nil where it has
  // none, which the assignment reports).
  struct TAssignStep {
    bool LoneParameter = false;
    TCvxSimpleFactor* Target = nullptr;
  };
  void PlanAssignment(size_t Count);

  std::vector<std::unique_ptr<TCvxExpression>> FColumns;
  std::vector<std::unique_ptr<TCvxExpression>> FValues;
  std::unique_ptr<TCvxSqlQuery> FSourceQuery;
  std::vector<TAssignStep> FAssignSteps;
  uint64_t FAssignStepsAt = 0;
};

// What CREATE TABLE and ALTER TABLE share: the table options and the constraints.
class TCvxSqlTableDefinitionCommand : public TCvxSqlCommand {
 public:
  using TCvxSqlCommand::TCvxSqlCommand;
  void AddCandidateKey(std::unique_ptr<TCvxCandidateKeyDef> Key) { CandidateKeys.Add(std::move(Key)); }
  void AddForeignKey(std::unique_ptr<TCvxForeignKeyDef> Key) { ForeignKeys.Add(std::move(Key)); }
  void AddCheck(std::unique_ptr<TCvxSqlCheckConstraint> Check) { FCheckConstraints.push_back(std::move(Check)); }
  int32_t CandidateKeyCount() const { return CandidateKeys.Count(); }
  int32_t ForeignKeyCount() const { return ForeignKeys.Count(); }
  int32_t CheckCount() const { return static_cast<int32_t>(FCheckConstraints.size()); }
  int32_t CheckConstraintCount() const { return CheckCount(); }
  // The engine check of the Index-th constraint at the command's level
  // (procedural syntax for levels 1 to 4).
  std::unique_ptr<TCvxCheckDef> CreateCheckDef(int32_t Index, TCvxServices& Services, int16_t CommandLevel) const;
  TCvxSqlCheckConstraint* GetCheck(int32_t Index) const { return FCheckConstraints.at(Index).get(); }

  int16_t Level = 0;
  std::u16string Language;
  std::u16string Key;
  TCvxNamedDefs CandidateKeys;
  TCvxNamedDefs ForeignKeys;

 private:
  std::vector<std::unique_ptr<TCvxSqlCheckConstraint>> FCheckConstraints;
};

class TCvxSqlCreateTableCommand : public TCvxSqlTableDefinitionCommand {
 public:
  using TCvxSqlTableDefinitionCommand::TCvxSqlTableDefinitionCommand;
  void AddColumnDefinition(std::unique_ptr<TCvxSqlColumnDefinition> Definition);
  int32_t ColumnCount() const { return static_cast<int32_t>(FColumnDefinitions.size()); }
  TCvxSqlColumnDefinition* GetColumnDefinition(int32_t Index) const { return FColumnDefinitions.at(Index).get(); }
  const std::vector<std::unique_ptr<TCvxSqlColumnDefinition>>& ColumnDefinitions() const { return FColumnDefinitions; }
  std::u16string GetSqlText() const override { return u"CREATE TABLE..."; }

  TCvxEncryptionMethod SecurityLevel = temDefault;
  int32_t Capacity = 1000000;

 private:
  std::vector<std::unique_ptr<TCvxSqlColumnDefinition>> FColumnDefinitions;
};

class TCvxSqlAlterTableCommand : public TCvxSqlTableDefinitionCommand {
 public:
  using TCvxSqlTableDefinitionCommand::TCvxSqlTableDefinitionCommand;
  // Column changes: an empty old name adds, a nil definition drops, a
  // definition of sqlNone renames.
  void AddColumnName(const std::u16string& ColumnName) { FColumnNames.push_back(ColumnName); }
  void AddColumnDefinition(std::unique_ptr<TCvxSqlColumnDefinition> Definition);
  void AddConstraintNameToDelete(const std::u16string& ConstraintName) {
    FDeletedConstraintNames.push_back(ConstraintName);
  }
  int32_t ColumnDefinitionCount() const { return static_cast<int32_t>(FColumnNames.size()); }
  const std::u16string& GetOldColumnName(int32_t Index) const { return FColumnNames.at(Index); }
  std::u16string GetNewColumnName(int32_t Index) const;
  TCvxSqlType GetNewColumnType(int32_t Index) const;
  TCvxSqlColumnDefinition* GetColumnDefinition(int32_t Index) const { return FColumnDefinitions.at(Index).get(); }
  int32_t DeletedConstraintCount() const { return static_cast<int32_t>(FDeletedConstraintNames.size()); }
  const std::u16string& GetDeletedConstraintName(int32_t Index) const { return FDeletedConstraintNames.at(Index); }
  const std::vector<std::u16string>& DeletedConstraintNames() const { return FDeletedConstraintNames; }
  std::u16string GetSqlText() const override { return u"ALTER TABLE..."; }

  TCvxEncryptionMethod EncryptionMethod = temNone;
  int32_t Capacity = 0;

 private:
  std::vector<std::u16string> FColumnNames;
  std::vector<std::unique_ptr<TCvxSqlColumnDefinition>> FColumnDefinitions;
  std::vector<std::u16string> FDeletedConstraintNames;
};

class TCvxSqlCreateIndexCommand : public TCvxSqlCommand {
 public:
  using TCvxSqlCommand::TCvxSqlCommand;
  void AddSortSpecification(std::unique_ptr<TCvxSqlSortSpecification> Item) { FSortSpecifications.push_back(std::move(Item)); }
  int32_t SortSpecificationCount() const { return static_cast<int32_t>(FSortSpecifications.size()); }
  const std::vector<std::unique_ptr<TCvxSqlSortSpecification>>& SortSpecifications() const { return FSortSpecifications; }
  // The engine index specification: "{a},-{b}".
  std::u16string CvxIndexExpression() const;
  std::u16string GetSqlText() const override { return u"CREATE INDEX..."; }

  std::u16string IndexName;
  bool Unique = false;

 private:
  std::vector<std::unique_ptr<TCvxSqlSortSpecification>> FSortSpecifications;
};

class TCvxSqlCreateFulltextIndexCommand : public TCvxSqlCommand {
 public:
  using TCvxSqlCommand::TCvxSqlCommand;
  std::u16string GetSqlText() const override { return u"CREATE FULLTEXT INDEX..."; }

  std::u16string IndexName;
  std::vector<std::u16string> FieldNames;
  std::u16string DictionaryName;
  bool CreateDictionary = false;
  bool UpdateDictionary = false;
  std::u16string Separators;
};

class TCvxSqlUpdateIndexCommand : public TCvxSqlCommand {
 public:
  using TCvxSqlCommand::TCvxSqlCommand;
  std::u16string GetSqlText() const override { return u"UPDATE INDEX..."; }

  // "*" for every index.
  std::u16string IndexName;
  bool IsFulltext = false;
};

class TCvxSqlDropCommand : public TCvxSqlCommand {
 public:
  using TCvxSqlCommand::TCvxSqlCommand;
  // DROP INDEX or DROP FULLTEXTINDEX; else DROP TABLE.
  bool ForIndex() const { return !IndexName.empty(); }
  std::u16string GetSqlText() const override { return u"DROP..."; }

  std::u16string IndexName;
};
