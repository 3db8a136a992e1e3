// The command list's dispatch from syntax trees to command classes, and its
// execution.
#include "engine/sql/CvxCommand.h"
#include "engine/sql/CvxDdlCommands.h"
#include "engine/sql/CvxQueryCommand.h"
#include "engine/sql/CvxWriteCommands.h"

// The first cast that matches decides the command class, and ownership of the tree moves into the
// new command. Tree stays usable for the later casts because moving the unique_ptr does not move
// the node itself.
void TCvxCommandList::AddSqlCommand(TCvxCatalog* Catalog, std::unique_ptr<TCvxSqlCommand> SqlCommand) {
  TCvxSqlCommand* Tree = SqlCommand.get();
  std::unique_ptr<TCvxCommand> Command;
  if (dynamic_cast<TCvxSqlQuery*>(Tree))
    Command = std::make_unique<CvxStatement::TCvxQuery>(Catalog, std::move(SqlCommand));
  else if (dynamic_cast<TCvxSqlUpdateCommand*>(Tree))
    Command = std::make_unique<TCvxUpdateCommand>(Catalog, std::move(SqlCommand));
  else if (dynamic_cast<TCvxSqlInsertCommand*>(Tree))
    Command = std::make_unique<TCvxInsertCommand>(Catalog, std::move(SqlCommand));
  else if (dynamic_cast<TCvxSqlDeleteCommand*>(Tree))
    Command = std::make_unique<TCvxDeleteCommand>(Catalog, std::move(SqlCommand));
  else if (dynamic_cast<TCvxSqlCreateTableCommand*>(Tree) || dynamic_cast<TCvxSqlCreateIndexCommand*>(Tree) ||
           dynamic_cast<TCvxSqlCreateFulltextIndexCommand*>(Tree))
    Command = std::make_unique<TCvxCreateCommand>(Catalog, std::move(SqlCommand));
  else if (dynamic_cast<TCvxSqlAlterTableCommand*>(Tree))
    Command = std::make_unique<TCvxAlterTableCommand>(Catalog, std::move(SqlCommand));
  else if (dynamic_cast<TCvxSqlDropCommand*>(Tree))
    Command = std::make_unique<TCvxDropCommand>(Catalog, std::move(SqlCommand));
  else if (dynamic_cast<TCvxSqlUpdateIndexCommand*>(Tree))
    Command = std::make_unique<TCvxUpdateIndexCommand>(Catalog, std::move(SqlCommand));
  // A null tree matches no cast either, so Command stays null and the list is unchanged; the
  // caller can tell only from CommandCount.
  if (Command) Commands.push_back(std::move(Command));
}

// Runs the commands in list order. Results 2 and 3 give 5; results 2, -60 and 3 give -60, and the
// third command never runs.
int32_t TCvxCommandList::Execute() {
  int32_t Sum = 0;
  for (auto& Command : Commands) {
    // A correlated query runs on demand for its outer statement.
    if (Command->IsCorrelatedQuery()) continue;
    const int32_t Result = Command->Execute();
    // Stops at the first failure without undoing the commands that ran before it.
    if (Result < 0) return Result;
    Sum += Result;
  }
  return Sum;
}
