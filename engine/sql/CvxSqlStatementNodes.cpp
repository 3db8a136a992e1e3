/*
 * Turns column definitions into engine data types and renders parsed statements back to text by
 * joining the texts of their child nodes. The UPDATE and ALTER TABLE nodes keep their items in
 * parallel lists matched by index, so the Add calls have to be made in step. Null entries in those
 * lists carry meaning and are tested before use.
 */
#include "engine/sql/CvxSqlStatementNodes.h"

#include "engine/sql/CvxSqlParser.h"

#include "engine/foundation/kqUtils.h"

using CvxData::TCvxDataType;

namespace {

// The items each followed by ", ", the last ", " replaced by ")" and a blank.
template <typename TText>
std::u16string ClosedList(size_t Count, TText Text) {
  std::u16string List;
  for (size_t I = 0; I < Count; ++I) List += Text(I) + u", ";
  // The caller writes the opening parenthesis; "1, 2, " becomes "1, 2) ". Without the test an
  // empty list would make the position wrap around and replace would throw.
  if (Count) List.replace(List.size() - 2, 2, u") ");
  return List;
}

}  // namespace

std::unique_ptr<TCvxSqlColumnDefinition> TCvxSqlColumnDefinition::CreateCopy(const TCvxSqlColumnDefinition& Source) {
  auto Copy = std::make_unique<TCvxSqlColumnDefinition>(Source.ColumnName, Source.FSqlType);
  Copy->FSize = Source.FSize;
  Copy->Precision = Source.Precision;
  Copy->StringParam = Source.StringParam;
  Copy->MayBeNull = Source.MayBeNull;
  Copy->ExpressionIsDefault = Source.ExpressionIsDefault;
  // The expression is cloned because each definition owns its own; a missing one stays null.
  if (Source.FExpression) Copy->FExpression = Source.FExpression->Clone();
  return Copy;
}

const TCvxDataType* TCvxSqlColumnDefinition::GetDataType() const {
  constexpr int16_t Level = 6;
  const TCvxColumnType ColumnType = TSqlParser::GetCvxType(FSqlType);
  switch (FSqlType) {
    case sqlNone: return nullptr;
    case sqlDouble: return TCvxDataType::GetFloatType(ColumnType, MayBeNull, static_cast<int16_t>(Precision), Level);
    case sqlChar:
    case sqlVarChar:
    case sqlWChar:
    case sqlVarWChar: return TCvxDataType::GetStringType(ColumnType, MayBeNull, FSize, StringParam, Level);
    case sqlTime:
      // Only the low 16 bits of Precision reach the type: 0x10003 gives 3.
      return TCvxDataType::GetDateTimeType(ColumnType, MayBeNull, static_cast<int16_t>(Precision & 0xFFFF), Level);
    case sqlEnum: return TCvxDataType::GetEnumType(MayBeNull, StringParam, u',', u'"', Level);
    default: return TCvxDataType::GetDataType(ColumnType, MayBeNull, Level);
  }
}

std::u16string TCvxSqlDeleteCommand::GetSqlText() const {
  // Only a blank is added before the condition; no WHERE keyword is written here.
  return u"DELETE FROM " + TSqlParser::NameSqlText(FTableName) + (FSearchCondition ? u" " + FSearchCondition->SqlText() : u"");
}

void TCvxSqlUpdateCommand::AddExpression(std::unique_ptr<TCvxExpression> AnExpression) {
  FExpressions.push_back(std::move(AnExpression));
  // The null keeps both lists the same length, so one index finds an item in either. GetSqlText
  // takes a null expression to mean a sub-query, so AnExpression must not be null.
  FSubQueries.push_back(nullptr);
}

void TCvxSqlUpdateCommand::AddSubQuery(std::unique_ptr<TCvxSqlQuery> ASubQuery) {
  FExpressions.push_back(nullptr);
  FSubQueries.push_back(std::move(ASubQuery));
}

std::u16string TCvxSqlUpdateCommand::GetSqlText() const {
  std::u16string Text = u"UPDATE " + TSqlParser::NameSqlText(FTableName) + u" SET ";
  for (size_t I = 0; I < FColumns.size(); ++I) {
    // A column without a matching item makes at() throw.
    const std::u16string Value =
        FExpressions.at(I) ? FExpressions[I]->SqlText() : u"(" + FSubQueries.at(I)->SqlText() + u")";
    Text += FColumns[I]->SqlText() + u" = " + Value + u", ";
  }
  // Drops the last ", ". With no columns this would cut into "SET " instead.
  if (!FColumns.empty()) Text.resize(Text.size() - 2);
  if (FSearchCondition) Text += u" " + FSearchCondition->SqlText();
  return Text;
}

std::u16string TCvxSqlInsertCommand::GetSqlText() const {
  std::u16string Text = u"INSERT INTO " + TSqlParser::NameSqlText(FTableName);
  if (!FColumns.empty())
    Text += u" (" + ClosedList(FColumns.size(), [this](size_t I) { return FColumns[I]->SqlText(); });
  // A source query takes precedence, and values that were also added are left out of the text.
  if (FSourceQuery) return Text + u" " + FSourceQuery->SqlText();
  return Text + u" VALUES(" + ClosedList(FValues.size(), [this](size_t I) { return FValues[I]->SqlText(); });
}

void TCvxSqlCreateTableCommand::AddColumnDefinition(std::unique_ptr<TCvxSqlColumnDefinition> Definition) {
  FColumnDefinitions.push_back(std::move(Definition));
}

void TCvxSqlAlterTableCommand::AddColumnDefinition(std::unique_ptr<TCvxSqlColumnDefinition> Definition) {
  // Null is accepted and stored, as it marks a drop. ColumnDefinitionCount counts the old names,
  // so each change needs one AddColumnName and one call here.
  FColumnDefinitions.push_back(std::move(Definition));
}

std::u16string TCvxSqlAlterTableCommand::GetNewColumnName(int32_t Index) const {
  const TCvxSqlColumnDefinition* Definition = FColumnDefinitions.at(Index).get();
  return Definition ? Definition->ColumnName : u"";
}

TCvxSqlType TCvxSqlAlterTableCommand::GetNewColumnType(int32_t Index) const {
  const TCvxSqlColumnDefinition* Definition = FColumnDefinitions.at(Index).get();
  // A dropped and a renamed column both give sqlNone; the new name tells them apart, being empty
  // for a drop.
  return Definition ? Definition->SqlType() : sqlNone;
}

std::u16string TCvxSqlCreateIndexCommand::CvxIndexExpression() const {
  std::u16string Text;
  for (size_t I = 0; I < FSortSpecifications.size(); ++I) {
    const TCvxSqlSortSpecification& Item = *FSortSpecifications[I];
    // The comma goes before every item but the first, so nothing needs trimming and an empty list
    // gives empty text. Unlike CvpText, the braces have no "$" before them.
    Text += (I ? u"," : u"") + std::u16string(Item.Asc ? u"" : u"-") + u"{" + Item.ColumnNameOrIdx + u"}";
  }
  return Text;
}
