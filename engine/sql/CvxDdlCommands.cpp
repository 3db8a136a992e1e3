/*
 * Carries out CREATE, ALTER TABLE, UPDATE INDEX and DROP against the catalog, and turns parsed
 * column and check definitions into the engine's own. CreateContext opens the target table where
 * one must already exist, and Execute later looks it up by name among the catalog's relations, so
 * for ALTER, UPDATE INDEX and DROP the first must have succeeded before the second. Each Execute
 * begins with the transaction check, before it touches a table. Failures come back as negative
 * codes, and an ECvxEngine thrown on the way is recorded as the last error instead of leaving
 * Execute.
 */
#include "engine/sql/CvxDdlCommands.h"

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvpScanner.h"
#include "engine/tables/CvxRelationIndex.h"

namespace {

// Error numbers are positive where they are handed to SetLastError or ECvxEngine; the codes the
// commands return are negative.
constexpr int16_t NOT_A_FIELD = 14;
constexpr int16_t INDEX_NOT_FOUND = 36;
constexpr int16_t UNKNOWN_IDENTIFIER = 50;
constexpr int16_t INVALID_TABLE_NAME = 58;
constexpr int16_t TABLE_NOT_FOUND = 88;
constexpr int16_t NOT_SUPPORTED = 187;

// A table name of a statement names a table of the database: no directory
// part, no way out of it.
bool IsConfinedName(const std::u16string& Name) {
  // A single dot passes, so "a.b" is accepted, while "a/b", "c:a", "a..b" and the empty name are
  // refused.
  return !Name.empty() && Name.find(u'/') == std::u16string::npos && Name.find(u'\\') == std::u16string::npos &&
         Name.find(u':') == std::u16string::npos && Name.find(u"..") == std::u16string::npos;
}

// Callers test for a negative result, so this counts on SetLastError answering with a negative
// code.
int16_t CheckConfined(TCvxCatalog& Catalog, const std::u16string& Name) {
  if (IsConfinedName(Name)) return 0;
  return Catalog.Services()->SetLastError(INVALID_TABLE_NAME, TkqFormatArgs{Name});
}

// Checks the name before the catalog sees it, then reduces the relation index to a status: index 7
// becomes 0, a negative code is passed on unchanged.
int16_t OpenForDdl(TCvxCatalog& Catalog, const std::u16string& Name, bool WithRelTables) {
  if (const int16_t R = CheckConfined(Catalog, Name); R < 0) return R;
  const TCvxRltnIdx Idx = Catalog.TryOpenTable(Name, u"", 15, WithRelTables, true);
  return Idx < 0 ? Idx : 0;
}

// Null means either that no relation of that name was found or that it is not a base table;
// callers treat both alike.
TCvxBaseTable* OpenBaseTable(TCvxCatalog& Catalog, const std::u16string& Name) {
  return dynamic_cast<TCvxBaseTable*>(Catalog.FindRelation(Name));
}

std::u16string Replaced(std::u16string Text, char16_t From, char16_t To) {
  for (char16_t& C : Text)
    if (C == From) C = To;
  return Text;
}

}  // namespace

// Shared by CREATE TABLE and ALTER TABLE. It returns a complete definition or throws ECvxEngine,
// never null, so callers add the result unchecked but must run inside a try block.
std::unique_ptr<TCvxColumnDef> CreateSqlColumnDef(const TCvxSqlColumnDefinition& Definition, TCvxServices& Services,
                                                  int16_t Level) {
  uint16_t Options = 0;
  if (Definition.SqlType() == sqlAutoInc)
    Options = Definition.MayBeNull ? CVX_COL_UNIQUE_ID_INFO : 0;
  else if (Definition.MayBeNull)
    Options = CVX_COL_NULLABLE;
  // A default expression does not get the calculated flag, yet its calculation is still attached
  // further down; the flag is what tells the two apart.
  if (Definition.Expression() && !Definition.ExpressionIsDefault) Options |= CVX_COL_CALC_ON_STORE;
  std::unique_ptr<TCvxColumnDef> Def;
  // The string parameter of an AUTOINC column is passed on with braces for square brackets, so
  // "[A]" becomes "{A}".
  if (Definition.SqlType() == sqlAutoInc) {
    // For AUTOINC the null flag says UNIQUE; the record id itself is never null.
    Def = std::make_unique<TCvxRecordIdColumnDef>(
        Definition.ColumnName, CvxData::TCvxDataType::GetDataType(ctRecordId, false, 6), Options,
        Replaced(Replaced(Definition.StringParam, u'[', u'{'), u']', u'}'));
  } else {
    const CvxData::TCvxDataType* Type = Definition.GetDataType();
    if (!Type) throw ECvxEngine(NOT_A_FIELD, TkqFormatArgs{Definition.ColumnName});
    Def = TCvxColumnDef::CreateColumnDef(Definition.ColumnName, Type, Options);
  }
  if (!Def) throw ECvxEngine(144, TkqFormatArgs{Definition.ColumnName});
  // For a link column the same string parameter carries the name of the linked table.
  if (auto* Link = dynamic_cast<TCvxAdlColumnDef*>(Def.get())) Link->LinkedTable = Definition.StringParam;
  if (TCvxExpression* Expression = Definition.Expression()) {
    // Tables of level 1 to 4 know only the procedural syntax.
    const bool Procedural = Level >= 1 && Level <= 4;
    // The expression is written back to text in the syntax the level calls for and compiled from
    // that: level 3 takes CvpText, level 5 takes SqlText. A level of 0 also counts as SQL.
    auto Calculation = Procedural ? Services.CreateCalculation(tesCorvoPL, Expression->CvpText())
                                  : Services.CreateCalculation(tesCorvoSQL, Expression->SqlText());
    if (!Calculation) throw ECvxEngine(NOT_SUPPORTED, TkqFormatArgs{u"Calculated column " + Definition.ColumnName});
    Def->SetCalculation(std::move(Calculation));
  }
  return Def;
}

// Returns null for a constraint without a condition, which both callers skip; a condition that
// yields no engine throws instead. The choice of syntax by level must match the one for columns.
std::unique_ptr<TCvxCheckDef> CreateSqlCheckDef(const TCvxSqlCheckConstraint& Check, TCvxServices& Services,
                                                int16_t Level) {
  TCvxSearchCondition* Condition = Check.SearchCondition();
  if (!Condition) return nullptr;
  const bool Procedural = Level >= 1 && Level <= 4;
  auto Engine = Procedural ? Services.CreateCondition(tesCorvoPL, Condition->CvpText())
                           : Services.CreateCondition(tesCorvoSQL, Condition->SqlText());
  if (!Engine) throw ECvxEngine(NOT_SUPPORTED, TkqFormatArgs{u"Check constraint " + Check.Name});
  return std::make_unique<TCvxCheckDef>(Check.Name, std::move(Engine));
}

// ---------------------------------------------------------------------------
// CREATE

int16_t TCvxCreateCommand::CreateContext() {
  // Only CREATE INDEX opens its table here. CREATE TABLE has none yet, and CreateFulltextIndex
  // opens its own when it runs.
  if (dynamic_cast<TCvxSqlCreateIndexCommand*>(FSqlCommand.get()))
    return OpenForDdl(*FCatalog, FSqlCommand->TableName(), true);
  return 0;
}

int32_t TCvxCreateCommand::Execute() {
  if (const int32_t Refused = RefusedInTransaction(); Refused < 0) return Refused;
  try {
    if (auto* Table = dynamic_cast<TCvxSqlCreateTableCommand*>(FSqlCommand.get())) return CreateTable(*Table);
    if (auto* Index = dynamic_cast<TCvxSqlCreateIndexCommand*>(FSqlCommand.get())) return CreateIndex(*Index);
    if (auto* Fulltext = dynamic_cast<TCvxSqlCreateFulltextIndexCommand*>(FSqlCommand.get()))
      return CreateFulltextIndex(*Fulltext);
    // Reached only by a tree that is none of the three kinds, which AddSqlCommand does not send
    // here.
    return -52;
  } catch (const ECvxEngine& E) {
    return RecordError(E);
  }
}

int32_t TCvxCreateCommand::CreateTable(TCvxSqlCreateTableCommand& Node) {
  // CreateContext does not look at the name for CREATE TABLE, so it is checked here before
  // anything is built.
  if (const int16_t R = CheckConfined(*FCatalog, Node.TableName()); R < 0) return R;
  TCvxServices& Services = *FCatalog->Services();
  TCvxNamedDefs Checks;
  // Checks and columns are built before the catalog is called, so a definition that throws leaves
  // no table behind.
  for (int32_t I = 0; I < Node.CheckCount(); ++I)
    if (auto Check = Node.CreateCheckDef(I, Services, Node.Level)) Checks.Add(std::move(Check));
  TCvxColumnDefs Columns;
  for (int32_t I = 0; I < Node.ColumnCount(); ++I)
    Columns.Add(CreateSqlColumnDef(*Node.GetColumnDefinition(I), Services, Node.Level));
  const int16_t Created = FCatalog->CreateTable(Node.TableName(), Node.Language, Node.SecurityLevel, Node.Key,
                                                Node.Level, Node.Capacity, &Columns, &Node.CandidateKeys, &Checks,
                                                &Node.ForeignKeys, nullptr, rfmAll, nullptr);
  // The catalog's own code is replaced by a fixed -14.
  if (Created < 0) return -14;
  // The table is registered with the key it was just created with, and only after creation
  // succeeded.
  FCatalog->AddTable(Node.TableName(), Node.Key, 15, false);
  return Created;
}

int32_t TCvxCreateCommand::CreateIndex(TCvxSqlCreateIndexCommand& Node) {
  // Any failure to open, even a name refused by CheckConfined, ends up as UNKNOWN_IDENTIFIER,
  // which replaces the earlier last error.
  if (OpenForDdl(*FCatalog, Node.TableName(), true) < 0 || !OpenBaseTable(*FCatalog, Node.TableName()))
    return FCatalog->Services()->SetLastError(UNKNOWN_IDENTIFIER, TkqFormatArgs{Node.TableName()});
  const int16_t R = OpenBaseTable(*FCatalog, Node.TableName())
                        ->CreateUserIndex(Node.IndexName, Node.CvxIndexExpression(), Node.Unique, 0, nullptr);
  // A positive answer is reduced to 0, because the command list adds up results and would count
  // it.
  return R < 0 ? R : 0;
}

int32_t TCvxCreateCommand::CreateFulltextIndex(TCvxSqlCreateFulltextIndexCommand& Node) {
  if (OpenForDdl(*FCatalog, Node.TableName(), true) < 0 || !OpenBaseTable(*FCatalog, Node.TableName()))
    return FCatalog->Services()->SetLastError(UNKNOWN_IDENTIFIER, TkqFormatArgs{Node.TableName()});
  std::u16string Fields;
  // Joins the names with commas and no spaces: A, B and C give "A,B,C".
  for (const std::u16string& Name : Node.FieldNames) Fields += (Fields.empty() ? u"" : u",") + Name;
  const int16_t R = OpenBaseTable(*FCatalog, Node.TableName())
                        ->CreateFullTextIndex(Node.IndexName, Fields, Node.DictionaryName, Node.Separators, nullptr, 0);
  return R < 0 ? R : 0;
}

// ---------------------------------------------------------------------------
// ALTER TABLE

int16_t TCvxAlterTableCommand::CreateContext() { return OpenForDdl(*FCatalog, FSqlCommand->TableName(), true); }

namespace {

// The new definition of a restructured table: columns, keys, checks and
// foreign keys, and which old column fills which new one.
struct TAlteredTable {
  // Transfer holds pairs of column numbers counted from 1: row 0 is the old column, row 1 the new
  // one it fills. The positions in Columns count from 0.
  TCvxColumnDefs Columns;
  TCvxTransferVector Transfer;
  TCvxNamedDefs Keys, Checks, ForeignKeys;
};

// Removes the pair that fills a dropped column and moves later targets down by one. With pairs
// 1-1, 2-2, 3-3, dropping 2 leaves 1-1, 3-2 and Size 2. Old numbers stay as they are, since the
// source table has not changed.
void DropPair(TCvxTransferVector& Transfer, int16_t NewColumn) {
  int16_t Kept = 0;
  for (int16_t K = 0; K < Transfer.Size; ++K) {
    if (Transfer.FieldNos[1][K] == NewColumn) continue;
    // Compacting in place works because Kept never runs ahead of K, so no pair is overwritten
    // before it is read.
    Transfer.FieldNos[0][Kept] = Transfer.FieldNos[0][K];
    Transfer.FieldNos[1][Kept] = static_cast<int16_t>(Transfer.FieldNos[1][K] - (Transfer.FieldNos[1][K] > NewColumn));
    ++Kept;
  }
  Transfer.Size = Kept;
}

}  // namespace

// Builds the whole new definition from clones, applies the clauses of the statement to it, and
// hands it to the catalog in one call. Until that call the table itself is untouched, so the early
// returns need no undoing.
int32_t TCvxAlterTableCommand::Execute() {
  if (const int32_t Refused = RefusedInTransaction(); Refused < 0) return Refused;
  auto& Node = static_cast<TCvxSqlAlterTableCommand&>(*FSqlCommand);
  TCvxBaseTable* Table = OpenBaseTable(*FCatalog, Node.TableName());
  if (!Table) return -1;
  TCvxServices& Services = *FCatalog->Services();
  try {
    // Level and capacity below 1, and an empty language, mean that the statement gave none, and
    // the table's present value is used.
    const int16_t Level = Node.Level < 1 ? Table->Level() : Node.Level;
    const int32_t Capacity = Node.Capacity < 1 ? Table->GetCapacity() : Node.Capacity;
    const std::u16string Language = Node.Language.empty() ? Table->GetCollationName() : Node.Language;
    // Without an ENCRYPTION clause (no method, no pass phrase) the table
    // keeps its method and pass phrase, rather than losing its encryption.
    TCvxEncryptionMethod Method = Node.EncryptionMethod;
    const std::u16string Key = Node.Key;
    if ((Method == temNone || Method == temClassic) && Key.empty()) Method = temDefault;
    TAlteredTable New;
    for (int16_t C = 1; C <= Table->ColumnCount(); ++C) {
      New.Columns.Add(Table->GetColumnDef(C)->Clone());
      // A column whose type cannot be converted even to itself gets no pair, so it is kept in the
      // definition but is not part of the transfer.
      if (CvxData::TCvxDataType::CanConvert(Table->GetColumnDef(C)->DataType, Table->GetColumnDef(C)->DataType, false)) {
        New.Transfer.FieldNos[0][New.Transfer.Size] = C;
        New.Transfer.FieldNos[1][New.Transfer.Size] = C;
        ++New.Transfer.Size;
      }
    }
    for (int32_t I = 0; I < Node.ColumnDefinitionCount(); ++I) {
      // The clause kind follows from two values: no old name adds a column, no definition drops
      // one, type sqlNone renames, and anything else redefines.
      const std::u16string& Old = Node.GetOldColumnName(I);
      TCvxSqlColumnDefinition* Definition = Node.GetColumnDefinition(I);
      if (Old.empty()) {
        // An added column gets no transfer pair, as no old column feeds it.
        New.Columns.Add(CreateSqlColumnDef(*Definition, Services, Level));
        continue;
      }
      // The search runs over the new columns, so clauses build on each other: after A is renamed
      // to B, a later clause must say B.
      const int32_t Index = New.Columns.Find(Old);
      if (Index < 0) {
        Services.SetLastError(NOT_A_FIELD, TkqFormatArgs{Old});
        return -60;
      }
      if (!Definition) {
        New.Columns.Delete(Index);
        New.Columns.ColumnDefChanged();
        // The pairs count columns from 1, hence Index + 1. Without this step later columns would
        // be filled from the wrong old ones.
        DropPair(New.Transfer, static_cast<int16_t>(Index + 1));
      } else if (Definition->SqlType() == sqlNone) {
        // The column keeps its place and its transfer pair. Record id columns name other columns
        // in their index specification, so the new name is carried into those too.
        New.Columns.GetColumnDef(Index)->Name = Definition->ColumnName;
        for (int32_t C = 0; C < New.Columns.Count(); ++C)
          if (auto* Id = dynamic_cast<TCvxRecordIdColumnDef*>(New.Columns.GetColumnDef(C)))
            Id->IndexSpec = TCvpScanner::ReplaceIdentifier(Id->IndexSpec, Old, Definition->ColumnName);
      } else {
        auto Changed = CreateSqlColumnDef(*Definition, Services, Level);
        // A redefined column keeps its present name and position, so an existing transfer pair
        // still fits and carries the old values over.
        Changed->Name = New.Columns.GetColumnDef(Index)->Name;
        New.Columns.Replace(Index, std::move(Changed));
      }
    }
    // The same test serves keys, checks and foreign keys, so a deleted name removes the matching
    // entry from each of the three.
    const auto Deleted = [&](const std::u16string& Name) {
      for (int32_t D = 0; D < Node.DeletedConstraintCount(); ++D)
        if (CompareIdentifiers(Node.GetDeletedConstraintName(D), Name) == 0) return true;
      return false;
    };
    // Surviving definitions come first and those of the statement follow. Clones are added, so the
    // table and the syntax tree keep their own.
    for (int32_t K = 0; K < Table->CandidateKeyCount(); ++K)
      if (!Deleted(Table->GetCandidateKeyDef(K)->Name())) New.Keys.Add(Table->GetCandidateKeyDef(K)->Clone());
    for (int32_t K = 0; K < Node.CandidateKeyCount(); ++K) New.Keys.Add(Node.CandidateKeys.GetNamedDef(K)->Clone());
    for (int32_t K = 0; K < Table->ConstraintCount(); ++K)
      if (!Deleted(Table->GetConstraint(K)->Name())) New.Checks.Add(Table->GetConstraint(K)->Clone());
    // Compiled for the resolved Level, not Node.Level, which may be below 1 and would then select
    // the SQL syntax.
    for (int32_t K = 0; K < Node.CheckConstraintCount(); ++K)
      if (auto Check = Node.CreateCheckDef(K, Services, Level)) New.Checks.Add(std::move(Check));
    for (int32_t K = 0; K < Table->IntegrityRuleCount(); ++K)
      if (!Deleted(Table->GetIntegrityRule(K)->Name())) New.ForeignKeys.Add(Table->GetIntegrityRule(K)->Clone());
    for (int32_t K = 0; K < Node.ForeignKeyCount(); ++K)
      New.ForeignKeys.Add(Node.ForeignKeys.GetNamedDef(K)->Clone());
    return AlterTable(*Table, Language, Method, Key, Level, Capacity, New.Columns, New.Keys, New.Checks,
                   New.ForeignKeys, New.Transfer);
  } catch (const ECvxEngine& E) {
    // The precise error remains as the last error; the caller gets only the general -60.
    RecordError(E);
    return -60;
  }
}

// The catalog rebuilds the table and copies its records; a failure leaves
// the table as it was.
int32_t TCvxAlterTableCommand::AlterTable(TCvxBaseTable& Table, const std::u16string& Language,
                                          TCvxEncryptionMethod Method, const std::u16string& Key, int16_t Level,
                                          int32_t Capacity, const TCvxColumnDefs& Columns, const TCvxNamedDefs& Keys,
                                          const TCvxNamedDefs& Checks, const TCvxNamedDefs& ForeignKeys,
                                          const TCvxTransferVector& Transfer) {
  const int16_t Result = FCatalog->AlterTable(Table.RltnIdx(), Language, Method, Key, Level, Capacity, &Columns,
                                              &Keys, &Checks, &ForeignKeys, Transfer, nullptr);
  return Result < 0 ? Result : 0;
}

// ---------------------------------------------------------------------------
// UPDATE INDEX

int16_t TCvxUpdateIndexCommand::CreateContext() { return OpenForDdl(*FCatalog, FSqlCommand->TableName(), false); }

// A rebuilt index file is written outside the transaction's log: refused
// inside one, as the definitions are. The table open holds its index files
// open, so an index is rebuilt in place, emptied and filled again.
int32_t TCvxUpdateIndexCommand::Execute() {
  if (const int32_t Refused = RefusedInTransaction(); Refused < 0) return Refused;
  auto& Node = static_cast<TCvxSqlUpdateIndexCommand&>(*FSqlCommand);
  TCvxBaseTable* Table = OpenBaseTable(*FCatalog, Node.TableName());
  if (!Table) {
    FCatalog->Services()->SetLastError(TABLE_NOT_FOUND, TkqFormatArgs{Node.TableName()});
    return -1;
  }
  try {
    // The name "*" stands for all indexes of the chosen kind, full-text or ordinary.
    if (Node.IndexName == u"*") {
      if (Node.IsFulltext) {
        Table->RefreshAllFulltextIndexes();
        return 0;
      }
      const int16_t R = Table->RegenIndex(nullptr);
      return R < 0 ? -60 : R;
    }
    // A full-text statement skips the ordinary lookup. Otherwise a name that is no ordinary index
    // is still tried as a full-text index below.
    const int16_t IndexNo = Node.IsFulltext ? -1 : GetIndexNo(*Table, Node.IndexName);
    // Ordinary index numbers are valid from 0, full-text numbers only from 1, which is why the two
    // tests differ.
    if (IndexNo >= 0) return ErzeugeIndexFile(*Table, IndexNo, 0, true, nullptr) != 0 ? -60 : 0;
    const int16_t FullTextNo = Table->GetFullTextIndexNo(Node.IndexName);
    if (FullTextNo <= 0) {
      FCatalog->Services()->SetLastError(INDEX_NOT_FOUND, TkqFormatArgs{Node.IndexName});
      return -16;
    }
    return Table->RefreshFullTextIndex(FullTextNo, nullptr, 0) != 0 ? -60 : 0;
  } catch (const ECvxEngine& E) {
    RecordError(E);
    return -60;
  }
}

// ---------------------------------------------------------------------------
// DROP

int16_t TCvxDropCommand::CreateContext() { return OpenForDdl(*FCatalog, FSqlCommand->TableName(), true); }

int32_t TCvxDropCommand::Execute() {
  if (const int32_t Refused = RefusedInTransaction(); Refused < 0) return Refused;
  auto& Node = static_cast<TCvxSqlDropCommand&>(*FSqlCommand);
  TCvxBaseTable* Table = OpenBaseTable(*FCatalog, Node.TableName());
  if (!Table) return -1;
  try {
    // Returns at once, since Table must not be used after its table has been deleted.
    if (!Node.ForIndex()) return FCatalog->DeleteTable(Node.TableName(), u"", rfmAll, {});
    // Ordinary indexes are searched first, so a name shared with a full-text index drops the
    // ordinary one.
    const int16_t IndexNo = GetIndexNo(*Table, Node.IndexName);
    int16_t R;
    if (IndexNo >= 0) {
      R = Table->DeleteIndex(IndexNo);
    } else {
      const int16_t FullTextNo = Table->GetFullTextIndexNo(Node.IndexName);
      if (FullTextNo <= 0) {
        FCatalog->Services()->SetLastError(INDEX_NOT_FOUND, TkqFormatArgs{Node.IndexName});
        return -16;
      }
      R = Table->DeleteFulltextIndex(FullTextNo);
    }
    // Here any value other than 0 is a failure, unlike in CreateIndex, where only negative ones
    // are.
    return R != 0 ? -60 : 0;
  } catch (const ECvxEngine& E) {
    RecordError(E);
    return -60;
  }
}

// The level is a parameter because ALTER TABLE passes the level it has resolved, while CREATE
// TABLE passes the one in the statement.
std::unique_ptr<TCvxCheckDef> TCvxSqlTableDefinitionCommand::CreateCheckDef(int32_t Index, TCvxServices& Services,
                                                                            int16_t CommandLevel) const {
  return CreateSqlCheckDef(*GetCheck(Index), Services, CommandLevel);
}
