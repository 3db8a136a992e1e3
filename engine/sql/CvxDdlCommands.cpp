#include "engine/sql/CvxDdlCommands.h"

#include "engine/tables/CvxRelationIndex.h"

namespace {

constexpr int16_t NOT_A_FIELD = 14;
constexpr int16_t INDEX_NOT_FOUND = 36;
constexpr int16_t UNKNOWN_IDENTIFIER = 50;
constexpr int16_t INVALID_TABLE_NAME = 58;
constexpr int16_t TABLE_NOT_FOUND = 88;
constexpr int16_t NOT_SUPPORTED = 187;

// A table name of a statement names a table of the database: no directory
// part, no way out of it.
bool IsConfinedName(const std::u16string& Name) {
  return !Name.empty() && Name.find(u'/') == std::u16string::npos && Name.find(u'\\') == std::u16string::npos &&
         Name.find(u':') == std::u16string::npos && Name.find(u"..") == std::u16string::npos;
}

int16_t CheckConfined(TCvxCatalog& Catalog, const std::u16string& Name) {
  if (IsConfinedName(Name)) return 0;
  return Catalog.Services()->SetLastError(INVALID_TABLE_NAME, TkqFormatArgs{Name});
}

int16_t OpenForDdl(TCvxCatalog& Catalog, const std::u16string& Name, bool WithRelTables) {
  if (const int16_t R = CheckConfined(Catalog, Name); R < 0) return R;
  const TCvxRltnIdx Idx = Catalog.TryOpenTable(Name, u"", 15, WithRelTables, true);
  return Idx < 0 ? Idx : 0;
}

TCvxBaseTable* OpenBaseTable(TCvxCatalog& Catalog, const std::u16string& Name) {
  return dynamic_cast<TCvxBaseTable*>(Catalog.FindRelation(Name));
}

std::u16string Replaced(std::u16string Text, char16_t From, char16_t To) {
  for (char16_t& C : Text)
    if (C == From) C = To;
  return Text;
}

}  // namespace

std::unique_ptr<TCvxColumnDef> CreateSqlColumnDef(const TCvxSqlColumnDefinition& Definition, TCvxServices& Services,
                                                  int16_t Level) {
  uint16_t Options = 0;
  if (Definition.SqlType() == sqlAutoInc)
    Options = Definition.MayBeNull ? CVX_COL_UNIQUE_ID_INFO : 0;
  else if (Definition.MayBeNull)
    Options = CVX_COL_NULLABLE;
  if (Definition.Expression() && !Definition.ExpressionIsDefault) Options |= CVX_COL_CALC_ON_STORE;
  std::unique_ptr<TCvxColumnDef> Def;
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
  if (auto* Link = dynamic_cast<TCvxAdlColumnDef*>(Def.get())) Link->LinkedTable = Definition.StringParam;
  if (TCvxExpression* Expression = Definition.Expression()) {
    // Tables of level 1 to 4 know only the procedural syntax.
    const bool Procedural = Level >= 1 && Level <= 4;
    auto Calculation = Procedural ? Services.CreateCalculation(tesCorvoPL, Expression->CvpText())
                                  : Services.CreateCalculation(tesCorvoSQL, Expression->SqlText());
    if (!Calculation) throw ECvxEngine(NOT_SUPPORTED, TkqFormatArgs{u"Calculated column " + Definition.ColumnName});
    Def->SetCalculation(std::move(Calculation));
  }
  return Def;
}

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
  if (dynamic_cast<TCvxSqlCreateIndexCommand*>(FSqlCommand.get()))
    return OpenForDdl(*FCatalog, FSqlCommand->TableName(), true);
  return 0;
}

int32_t TCvxCreateCommand::Execute() {
  try {
    if (auto* Table = dynamic_cast<TCvxSqlCreateTableCommand*>(FSqlCommand.get())) return CreateTable(*Table);
    if (auto* Index = dynamic_cast<TCvxSqlCreateIndexCommand*>(FSqlCommand.get())) return CreateIndex(*Index);
    if (auto* Fulltext = dynamic_cast<TCvxSqlCreateFulltextIndexCommand*>(FSqlCommand.get()))
      return CreateFulltextIndex(*Fulltext);
    return -52;
  } catch (const ECvxEngine& E) {
    return RecordError(E);
  }
}

int32_t TCvxCreateCommand::CreateTable(TCvxSqlCreateTableCommand& Node) {
  if (const int16_t R = CheckConfined(*FCatalog, Node.TableName()); R < 0) return R;
  TCvxServices& Services = *FCatalog->Services();
  TCvxNamedDefs Checks;
  for (int32_t I = 0; I < Node.CheckCount(); ++I)
    if (auto Check = CreateSqlCheckDef(*Node.GetCheck(I), Services, Node.Level)) Checks.Add(std::move(Check));
  TCvxColumnDefs Columns;
  for (int32_t I = 0; I < Node.ColumnCount(); ++I)
    Columns.Add(CreateSqlColumnDef(*Node.GetColumnDefinition(I), Services, Node.Level));
  const int16_t Created = FCatalog->CreateTable(Node.TableName(), Node.Language, Node.SecurityLevel, Node.Key,
                                                Node.Level, Node.Capacity, &Columns, &Node.CandidateKeys, &Checks,
                                                &Node.ForeignKeys, nullptr, rfmAll, nullptr);
  if (Created < 0) return -14;
  FCatalog->AddTable(Node.TableName(), Node.Key, 15, false);
  return Created;
}

int32_t TCvxCreateCommand::CreateIndex(TCvxSqlCreateIndexCommand& Node) {
  if (OpenForDdl(*FCatalog, Node.TableName(), true) < 0 || !OpenBaseTable(*FCatalog, Node.TableName()))
    return FCatalog->Services()->SetLastError(UNKNOWN_IDENTIFIER, TkqFormatArgs{Node.TableName()});
  const int16_t R = OpenBaseTable(*FCatalog, Node.TableName())
                        ->CreateUserIndex(Node.IndexName, Node.CvxIndexExpression(), Node.Unique, 0, nullptr);
  return R < 0 ? R : 0;
}

int32_t TCvxCreateCommand::CreateFulltextIndex(TCvxSqlCreateFulltextIndexCommand& Node) {
  if (OpenForDdl(*FCatalog, Node.TableName(), true) < 0 || !OpenBaseTable(*FCatalog, Node.TableName()))
    return FCatalog->Services()->SetLastError(UNKNOWN_IDENTIFIER, TkqFormatArgs{Node.TableName()});
  std::u16string Fields;
  for (const std::u16string& Name : Node.FieldNames) Fields += (Fields.empty() ? u"" : u",") + Name;
  const int16_t R = OpenBaseTable(*FCatalog, Node.TableName())
                        ->CreateFullTextIndex(Node.IndexName, Fields, Node.DictionaryName, Node.Separators, nullptr, 0);
  return R < 0 ? R : 0;
}

// ---------------------------------------------------------------------------
// ALTER TABLE

int16_t TCvxAlterTableCommand::CreateContext() { return OpenForDdl(*FCatalog, FSqlCommand->TableName(), true); }

int32_t TCvxAlterTableCommand::Execute() {
  if (!OpenBaseTable(*FCatalog, FSqlCommand->TableName())) return -1;
  return FCatalog->Services()->SetLastError(NOT_SUPPORTED, TkqFormatArgs{u"ALTER TABLE"});
}

// ---------------------------------------------------------------------------
// UPDATE INDEX

int16_t TCvxUpdateIndexCommand::CreateContext() { return OpenForDdl(*FCatalog, FSqlCommand->TableName(), false); }

int32_t TCvxUpdateIndexCommand::Execute() {
  auto& Node = static_cast<TCvxSqlUpdateIndexCommand&>(*FSqlCommand);
  TCvxBaseTable* Table = OpenBaseTable(*FCatalog, Node.TableName());
  if (!Table) {
    FCatalog->Services()->SetLastError(TABLE_NOT_FOUND, TkqFormatArgs{Node.TableName()});
    return -1;
  }
  try {
    if (Node.IndexName == u"*") {
      if (Node.IsFulltext) {
        Table->RefreshAllFulltextIndexes();
        return 0;
      }
      const int16_t R = Table->RegenIndex(nullptr);
      return R < 0 ? -60 : R;
    }
    const int16_t IndexNo = Node.IsFulltext ? -1 : GetIndexNo(*Table, Node.IndexName);
    if (IndexNo >= 0) return ErzeugeIndexFile(*Table, IndexNo, 0, false, nullptr) != 0 ? -60 : 0;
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
  auto& Node = static_cast<TCvxSqlDropCommand&>(*FSqlCommand);
  TCvxBaseTable* Table = OpenBaseTable(*FCatalog, Node.TableName());
  if (!Table) return -1;
  try {
    if (!Node.ForIndex()) return FCatalog->DeleteTable(Node.TableName(), u"", rfmAll, {});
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
    return R != 0 ? -60 : 0;
  } catch (const ECvxEngine& E) {
    RecordError(E);
    return -60;
  }
}
