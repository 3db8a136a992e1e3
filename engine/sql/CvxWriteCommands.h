// The commands of INSERT, UPDATE and DELETE. Each writes one target table
// through the accessor "WriteCommand_Base" under the statement's write lock;
// sub-queries run first as sub-commands. Used by the statement's thread.
#pragma once
#include "engine/sql/CvxCommand.h"
#include "engine/sql/CvxSqlStatementNodes.h"

class TCvxInsertCommand : public TCvxWriteCommand {
 public:
  TCvxInsertCommand(TCvxCatalog* Catalog, std::unique_ptr<TCvxSqlCommand> SqlCommand);
  TCvxSqlInsertCommand* SqlInsertCommand() const { return static_cast<TCvxSqlInsertCommand*>(FSqlCommand.get()); }
  int16_t SplitCommands() override;
  void BindSubCommandResults() override;
  int16_t CreateContext() override;
  int32_t Execute() override;

 private:
  int32_t CopyRows(TCvxAccessor& Target, TCvxRelation& Source);
};

class TCvxUpdateCommand : public TCvxWriteCommand {
 public:
  using TCvxWriteCommand::TCvxWriteCommand;
  TCvxSqlUpdateCommand* SqlUpdateCommand() const { return static_cast<TCvxSqlUpdateCommand*>(FSqlCommand.get()); }
  int16_t SplitCommands() override;
  void BindSubCommandResults() override;
  int16_t CreateContext() override;
  int32_t Execute() override;

 private:
  int32_t UpdateRecords(TCvxAccessor& Base);
  // The outer references take the current record's values; the
  // sub-queries that read them run again.
  void RecalcCorrelatedSubQueries();
  // Whether there are sub-queries or outer references for it to update.
  bool HasCorrelation();
  std::vector<TCvxAccessor*> FParentAccessors;
};

class TCvxDeleteCommand : public TCvxWriteCommand {
 public:
  using TCvxWriteCommand::TCvxWriteCommand;
  TCvxSqlDeleteCommand* SqlDeleteCommand() const { return static_cast<TCvxSqlDeleteCommand*>(FSqlCommand.get()); }
  int16_t SplitCommands() override;
  void BindSubCommandResults() override;
  int32_t Execute() override;
};
