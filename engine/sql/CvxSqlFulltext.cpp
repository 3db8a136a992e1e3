/*
 * Implements a full-text predicate whose truth for a record is a look-up in a list of hits.
 * Prepare has to run first: it binds the accessor of the searched relation, turns the column names
 * into numbers and creates a fresh hit list sized to the relation. EvaluateFactor then tests the
 * accessor's current record number against that list and applies NOT. The search text, the column
 * numbers and the list itself are reached through the getters.
 */
#include "engine/sql/CvxSqlFulltext.h"

#include "engine/foundation/CvxCollation.h"
#include "engine/storage/CvxServices.h"
#include "engine/tables/CvxAccessor.h"

using CvxData::TCvxDataType;

namespace {

constexpr int16_t UNKNOWN_IDENTIFIER = 50;

}  // namespace

TCvxSqlFulltextPredicate::TCvxSqlFulltextPredicate() { SetComparisonOperator(tcoContains); }

TCvxSqlFulltextPredicate::~TCvxSqlFulltextPredicate() = default;

// The copy gets its own clone of the hits but shares the accessor, so it can be evaluated without
// another Prepare and follows the same current record.
TCvxSqlFulltextPredicate::TCvxSqlFulltextPredicate(const TCvxSqlFulltextPredicate& Source)
    : TCvxBooleanFactor(Source),
      FFullTextTable(Source.FFullTextTable),
      FSearchColumnNames(Source.FSearchColumnNames),
      FAccessor(Source.FAccessor),
      FFulltextResult(Source.FFulltextResult ? Source.FFulltextResult->Clone() : nullptr),
      FSearchColumns(Source.FSearchColumns) {}

std::unique_ptr<TCvxBooleanFactor> TCvxSqlFulltextPredicate::Clone() const {
  return std::unique_ptr<TCvxBooleanFactor>(new TCvxSqlFulltextPredicate(*this));
}

void TCvxSqlFulltextPredicate::AddSearchColumn(const std::u16string& TableName, const std::u16string& ColumnName) {
  // Each call overwrites the table: adding (A, X) and then (B, Y) leaves X and Y both to be looked
  // up in B.
  FFullTextTable = TableName;
  FSearchColumnNames.push_back(ColumnName);
}

std::u16string TCvxSqlFulltextPredicate::GetFulltextExpression() const {
  TCvxExpression& Text = *ExpressionLeft();
  TCvxDataValue Value;
  TCvxDataType::InitValue(Value);
  std::u16string Result;
  try {
    Text.Calculate(Value);
    // A null search text comes back as an empty string.
    if (!Text.DataType()->IsNull(Value)) Text.DataType()->ConvertToString(Value, Result);
  } catch (...) {
    ReleaseValueCell(Value);
    throw;
  }
  Text.DataType()->DoneValue(Value);
  return Result;
}

TCvxRltnIdx TCvxSqlFulltextPredicate::GetRltnIdx() const { return FAccessor ? FAccessor->RltnIdx() : 0; }

std::u16string TCvxSqlFulltextPredicate::CvpText() const { return u"<Not yet implemented>"; }

// Written so that it parses back: the columns ("*" for all), the table in
// front of the last one, which is the column that names it.
std::u16string TCvxSqlFulltextPredicate::SqlText() const {
  std::u16string Columns;
  for (size_t I = 0; I < FSearchColumnNames.size(); ++I) {
    const bool Last = I + 1 == FSearchColumnNames.size();
    const std::u16string& Name = FSearchColumnNames[I];
    // Columns Title and Body of table Docs give "Title, Docs.Body".
    Columns += (I == 0 ? u"" : u", ") + (Last && !FFullTextTable.empty() ? FFullTextTable + u"." : u"") +
               (Name.empty() ? u"*" : Name);
  }
  const std::u16string Text = ExpressionLeft() ? ExpressionLeft()->SqlText() : std::u16string();
  return (IsNot() ? u"NOT " : u"") + std::u16string(u"CONTAINS(") + Text + u" IN " + Columns + u")";
}

void TCvxSqlFulltextPredicate::EvaluateFactor(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome) {
  ClearRltnIdxSet(RltnIdxs);
  // Without Prepare there is neither an accessor nor a hit list to ask.
  if (!FAccessor || !FFulltextResult) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  IncludeRltnIdx(RltnIdxs, FAccessor->RltnIdx());
  const bool Found = FFulltextResult->IsIncluded(FAccessor->RecordNo());
  // The inequality acts as an exclusive or: a hit under NOT compares true with true and gives
  // false. The outcome is never unknown.
  Outcome = Found != IsNot() ? CVX_OUTCOME_TRUE : CVX_OUTCOME_FALSE;
}

void TCvxSqlFulltextPredicate::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  TCvxBooleanFactor::ReplaceAlias(Alias, InternalName);
  // FindAccessor looks the table up by this name, so it has to follow the renaming before Prepare
  // runs.
  if (CompareIdentifiers(FFullTextTable, Alias) == 0) FFullTextTable = InternalName;
}

TCvxAccessor* TCvxSqlFulltextPredicate::FindAccessor(TCvxExpressionContext& Context) const {
  const auto* Accessors = dynamic_cast<const ICvxSqlAccessorContext*>(&Context);
  if (FFullTextTable.empty()) return Accessors ? Accessors->GetPrimaryAccessor() : nullptr;
  const auto* SqlContext = dynamic_cast<const ICvxSqlContext*>(&Context);
  ICvxSqlCatalog* Catalog = SqlContext ? SqlContext->SqlCatalog() : nullptr;
  const TCvxRltnIdx RltnIdx = Catalog ? Catalog->FindRltnIdx(FFullTextTable) : 0;
  return RltnIdx > 0 && Accessors ? Accessors->GetAccessor(RltnIdx) : nullptr;
}

void TCvxSqlFulltextPredicate::ResolveColumns() {
  FSearchColumns.clear();
  // One empty name stands for all full-text columns, which callers recognise by the empty list.
  // Among several names an empty one is looked up like the rest.
  if (FSearchColumnNames.size() == 1 && FSearchColumnNames[0].empty()) return;
  TCvxRelation& Relation = *FAccessor->Relation();
  for (const std::u16string& Name : FSearchColumnNames) {
    const int16_t FieldNo = Relation.FindColumn(Name, Relation.Services()->CaseSensitive());
    if (FieldNo <= 0) RaiseSqlCommandError(UNKNOWN_IDENTIFIER, TkqFormatArgs{Name});
    FSearchColumns.push_back(FieldNo);
  }
}

void TCvxSqlFulltextPredicate::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                                       const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  ExpressionLeft()->Prepare(Context, Options, OuterReferenceCallback);
  TCvxAccessor* Accessor = FindAccessor(Context);
  if (!Accessor) RaiseSqlCommandError(UNKNOWN_IDENTIFIER, TkqFormatArgs{FFullTextTable});
  FAccessor = Accessor;
  // Hits are indexed by record number, so both lists span the relation's
  // records even when the accessor is filtered to fewer.
  const int32_t Records = Accessor->Relation()->RecordCount();
  // The accessor receives a list of its own, separate from the predicate's, at every Prepare.
  Accessor->AddFullTextResult(std::make_unique<TCvxFulltextResult>(Records));
  // Reads the relation through FAccessor, so it must follow the assignment above.
  ResolveColumns();
  FFulltextResult = std::make_unique<TCvxFulltextResult>(Records);
}
