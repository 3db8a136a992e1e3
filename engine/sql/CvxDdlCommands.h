// The commands of the data-definition statements: CREATE TABLE, CREATE
// INDEX, CREATE FULLTEXT INDEX, ALTER TABLE, UPDATE INDEX and DROP. Their
// table is in the statement's managed set: the catalog and the base table
// lock it themselves. Used by the statement's thread.
#pragma once
#include "engine/sql/CvxCommand.h"
#include "engine/sql/CvxSqlStatementNodes.h"

// The engine column of a column definition; level 1 to 4 tables store
// calculations in the procedural syntax.
std::unique_ptr<TCvxColumnDef> CreateSqlColumnDef(const TCvxSqlColumnDefinition& Definition, TCvxServices& Services,
                                                  int16_t Level);
// The engine check of a check constraint (nil when no factory makes one).
std::unique_ptr<TCvxCheckDef> CreateSqlCheckDef(const TCvxSqlCheckConstraint& Check, TCvxServices& Services,
                                                int16_t Level);

class TCvxCreateCommand : public TCvxDdlCommand {
 public:
  using TCvxDdlCommand::TCvxDdlCommand;
  int16_t CreateContext() override;
  int32_t Execute() override;

 private:
  int32_t CreateTable(TCvxSqlCreateTableCommand& Node);
  int32_t CreateIndex(TCvxSqlCreateIndexCommand& Node);
  int32_t CreateFulltextIndex(TCvxSqlCreateFulltextIndexCommand& Node);
};

class TCvxAlterTableCommand : public TCvxDdlCommand {
 public:
  using TCvxDdlCommand::TCvxDdlCommand;
  int16_t CreateContext() override;
  int32_t Execute() override;

 private:
  // Restructures the table and copies its records, as the catalog would.
  int32_t AlterTable(TCvxBaseTable& Table, const std::u16string& Language, TCvxEncryptionMethod Method,
                  const std::u16string& Key, int16_t Level, int32_t Capacity, const TCvxColumnDefs& Columns,
                  const TCvxNamedDefs& Keys, const TCvxNamedDefs& Checks, const TCvxNamedDefs& ForeignKeys,
                  const TCvxTransferVector& Transfer);
};

class TCvxUpdateIndexCommand : public TCvxDdlCommand {
 public:
  using TCvxDdlCommand::TCvxDdlCommand;
  int16_t CreateContext() override;
  int32_t Execute() override;
};

class TCvxDropCommand : public TCvxDdlCommand {
 public:
  using TCvxDdlCommand::TCvxDdlCommand;
  int16_t CreateContext() override;
  int32_t Execute() override;
};
