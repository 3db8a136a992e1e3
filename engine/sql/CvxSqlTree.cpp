/*
 * Keeps the tree of an SQL statement and lets it be copied, printed, walked and prepared: queries
 * hold table expressions, whose terms lead to primitives and SELECT blocks. Preparation has two
 * phases: the first replaces aliases by internal names and gives select elements their types, the
 * second prepares the conditions and marks the query for execution. For correlated sub-queries an
 * outer query records the columns they read as variables, and UpdateOuterReferences refreshes
 * these from the current row. Alias and internal name lists pass between the classes as comma
 * text, and their entries are matched by position.
 */
#include "engine/sql/CvxSqlTree.h"

#include "engine/sql/CvxSqlParser.h"
#include "engine/sql/CvxSqlSubQuery.h"

#include "engine/foundation/CvxCollation.h"
#include "engine/tables/CvxRelation.h"

namespace {

std::u16string Quoted(const std::u16string& Name) { return u"\"" + Name + u"\""; }

// First, then "," and Rest when both are given.
std::u16string JoinLists(const std::u16string& First, const std::u16string& Rest) {
  // An empty part adds no comma, so an unnamed derived table leaves no blank entry in the table
  // list.
  if (First.empty()) return Rest;
  return Rest.empty() ? First : First + u"," + Rest;
}

bool SameTableName(ICvxSqlCatalog* Catalog, const std::u16string& Name1, const std::u16string& Name2) {
  return Catalog ? Catalog->IsTableNameEqual(Name1, Name2) : CompareIdentifiers(Name1, Name2) == 0;
}

// Calls Replace(alias, internal name) for the pairs of two comma lists.
template <typename TReplace>
void ForEachAliasPair(const std::u16string& InternalNames, const std::u16string& Aliases, TReplace Replace) {
  // Entries belong together by position, so both lists must be built in the same order; surplus
  // entries of the longer one are ignored.
  const std::vector<std::u16string> Internal = SplitCommaText(InternalNames);
  const std::vector<std::u16string> Alias = SplitCommaText(Aliases);
  for (size_t I = 0; I < Internal.size() && I < Alias.size(); ++I) Replace(Alias[I], Internal[I]);
}

std::u16string JoinWords(TCvxJoinType JoinType) {
  switch (JoinType) {
    case tjtCrossJoin: return u"CROSS JOIN";
    case tjtInnerJoin: return u"INNER JOIN";
    case tjtLeftOuterJoin: return u"LEFT OUTER JOIN";
    case tjtRightOuterJoin: return u"RIGHT OUTER JOIN";
    case tjtFullOuterJoin: return u"FULL OUTER JOIN";
    default: return {};
  }
}

}  // namespace

// Takes the type from the first listed table that has the column. ColumnType is left as it was
// when no table has it, so callers must set it beforehand.
void FindSqlColumnType(ICvxSqlCatalog* Catalog, const std::u16string& TableList, const std::u16string& ColumnName,
                       TCvxColumnType& ColumnType) {
  std::u16string Name = ColumnName;
  // Braces around the name are cut off: {T.Amount} has 10 characters, and the 8 from position 1
  // give T.Amount. A lone brace gives an empty name.
  if (!Name.empty() && Name.front() == u'{') Name = Name.substr(1, Name.size() >= 2 ? Name.size() - 2 : 0);
  std::vector<std::u16string> Candidates = SplitCommaText(TableList);
  // The first dot splits table and column, so T.Amount is looked up in T only, and A.B.C means
  // column B.C of table A. If no listed table matches the prefix, the type stays untouched.
  const size_t Dot = Name.find(u'.');
  if (Dot != std::u16string::npos) {
    const std::u16string Table = Name.substr(0, Dot);
    Name = Name.substr(Dot + 1);
    std::erase_if(Candidates, [&](const std::u16string& C) { return !SameTableName(Catalog, C, Table); });
    if (Candidates.empty()) return;
    Candidates.resize(1);
  }
  if (!Catalog) return;
  for (const auto& Table : Candidates) {
    TCvxRelation* Relation = Catalog->GetRelation(Catalog->FindRltnIdx(Table));
    if (!Relation) continue;
    const int16_t FieldNo = Relation->FindColumn(Name, false);
    // Field numbers start at 1; a smaller number means that this table lacks the column, and the
    // search goes on.
    if (FieldNo >= 1) {
      ColumnType = static_cast<TCvxColumnType>(Relation->GetDataType(FieldNo));
      return;
    }
  }
}

// ---- TCvxSqlCommand ----

std::u16string TCvxSqlCommand::GetTableList() const { return Quoted(FTableName); }

std::u16string TCvxSqlCommand::GetAliasList() const { return Quoted(u""); }

bool TCvxSqlCommand::ContainsTableName(const std::u16string& Name) const {
  return SameTableName(FCatalog, FTableName, Name);
}

void TCvxSqlCommand::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) { Visitor.PerformOperation(*this); }

bool TCvxSqlCommand::CheckForOuterReference(TCvxSqlQuery* /*Source*/, const std::u16string& /*ColumnName*/,
                                            TCvxSqlVariable*& /*Variable*/) {
  return false;
}

// Has to run after the outer statement moves to another row and before its sub-query predicates
// are evaluated. With outer values 7, 7 and 9 the sub-query is notified at the first row, because
// the variable is still empty, and at the third, while the second row reuses the result.
void TCvxSqlCommand::UpdateOuterReferences() {
  for (const auto& Reference : OuterReferences) {
    TCvxSqlVariable& Variable = *Reference->FVariable;
    const CvxData::TCvxDataType* Type = Variable.DataType();
    TCvxDataValue Value;
    CvxData::TCvxDataType::InitValue(Value);
    Reference->FSource->GetValue(Reference->FFieldNo, Value, Type);
    // A null on either side compares undetermined and so counts as a change.
    if (CvxData::TCvxDataType::IsEmpty(Variable.Value()) ||
        CvxData::TCvxDataType::Compare(Value, Variable.Value(), Type, Type, TStrCmpOptions{}) != 2) {
      // The new value must be in place before the sub-query learns of the change, since its next
      // run reads the variable.
      Variable.SetValue(Value, Type);
      Reference->FSubQuery->OuterReferenceModified();
    }
    Type->DoneValue(Value);
  }
}

void TCvxSqlCommand::PreparePhase1(const TCvxSqlPrepareArgs& /*Args*/) {}

void TCvxSqlCommand::PreparePhase2(const TCvxSqlPrepareArgs& /*Args*/) { FIsPrepared = true; }

void TCvxSqlCommand::GetCvxColumnType(const std::u16string& ColumnName, TCvxColumnType& ColumnType) const {
  FindSqlColumnType(FCatalog, GetTableList(), ColumnName, ColumnType);
}

// ---- TCvxSqlSortSpecificationList ----

std::u16string TCvxSqlSortSpecificationList::GetCvxText() const {
  std::u16string Text;
  for (const auto& Item : FItems) Text += (Text.empty() ? u"" : u", ") + Item->CvpText();
  return Text;
}

// ---- TCvxSqlQuery ----

TCvxSqlQuery::TCvxSqlQuery(ICvxSqlCatalog* Catalog, std::unique_ptr<ICvxSqlTableExpression> TableExpression,
                           TCvxSqlCommand* ParentCommand)
    : TCvxSqlCommand(Catalog), FParentCommand(ParentCommand), FTableExpression(std::move(TableExpression)) {}

std::u16string TCvxSqlQuery::GetTableList() const { return FTableExpression->GetTableList(); }

std::u16string TCvxSqlQuery::GetAliasList() const { return FTableExpression->GetAliasList(); }

std::u16string TCvxSqlQuery::GetSqlText() const {
  std::u16string Text = FTableExpression->SqlText();
  // The sort order belongs to the query and not to its table expression, so it is added here.
  // Items a and b give ORDER BY a, b.
  for (int32_t I = 0; I < FSortOrder.Count(); ++I)
    Text += (I == 0 ? u" ORDER BY " : u", ") + FSortOrder.GetItem(I)->SqlText();
  return Text;
}

bool TCvxSqlQuery::ContainsTableName(const std::u16string& Name) const {
  // Looks only at the first primitive and only when it is a SELECT block; for a plain table or
  // another kind of expression the answer is false.
  if (!FTableExpression->IsSelect()) return false;
  const auto* Block = dynamic_cast<const TCvxSqlSelectExpression*>(FTableExpression->TableTerm()->TablePrimitive());
  return Block && Block->ContainsTableName(Name);
}

void TCvxSqlQuery::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  // The node itself comes before its parts, so a visitor sees a query before the blocks and
  // conditions in it.
  Visitor.PerformOperation(*this);
  FTableExpression->TraverseDepthFirst(Visitor);
}

bool TCvxSqlQuery::CheckForOuterReference(TCvxSqlQuery* Source, const std::u16string& ColumnName,
                                          TCvxSqlVariable*& Variable) {
  int16_t FieldNo = 0;
  // Until PreparePhase2 has stored the context no name can be resolved, and the answer is false.
  TCvxFieldSource* Field = FContext ? FContext->FindField(ColumnName, FieldNo) : nullptr;
  if (!Field) return false;
  auto Created = std::make_unique<TCvxSqlVariable>(
      ColumnName, CvxData::TCvxDataType::GetVariableType(Field->GetDataType(FieldNo)));
  // OuterReferences owns the variable from the next statement on; the caller gets a plain pointer,
  // taken before the move empties Created.
  Variable = Created.get();
  // Field source and number serve UpdateOuterReferences, while the relation index serves the
  // sub-query predicate, which reports the outer rows it depends on. Source tells which sub-query
  // to notify when the value changes.
  OuterReferences.push_back(
      std::make_unique<TSqlOuterReference>(Source, std::move(Created), Field->GetRltnIdx(), FieldNo, Field));
  return true;
}

bool TCvxSqlQuery::IsCorrelated() {
  // Nothing is cached: a call walks the tree and answers by the outer references marked in it at
  // that time. Those inside nested sub-query predicates do not count.
  TCvxCheckCorrelatedVisitor Visitor;
  TraverseDepthFirst(Visitor);
  return Visitor.IsCorrelated;
}

void TCvxSqlQuery::PreparePhase1(const TCvxSqlPrepareArgs& Args) {
  // Comes first, because the table expression then prepares the select elements, which must
  // already carry internal names.
  ReplaceAliases();
  FTableExpression->PreparePhase1(Args);
}

void TCvxSqlQuery::PreparePhase2(const TCvxSqlPrepareArgs& Args) {
  // Stored before the table expression is prepared, since its sub-queries may ask for outer
  // columns during that step. Only the address is kept, so the context must live as long as the
  // query resolves columns.
  FContext = &Args.Context;
  FTableExpression->PreparePhase2(Args);
  FIsPrepared = true;
  FMustRecalc = true;
}

void TCvxSqlQuery::Recalc() {
  if (OnRecalc) OnRecalc();
  // Cleared only after the handler returns: if it throws, the query stays marked and the next
  // evaluation tries again.
  FMustRecalc = false;
}

void TCvxSqlQuery::Optimize() { FTableExpression->Optimize(); }

void TCvxSqlQuery::ReplaceAliases() {
  FTableExpression->ReplaceAliases();
  // The sort items lie outside the table expression, so its own ReplaceAliases does not reach
  // them.
  ForEachAliasPair(FTableExpression->GetInternalNameList(), FTableExpression->GetAliasList(),
                   [this](const std::u16string& Alias, const std::u16string& Internal) {
                     for (int32_t I = 0; I < FSortOrder.Count(); ++I) FSortOrder.GetItem(I)->ReplaceAlias(Alias, Internal);
                   });
}

// ---- TCvxSqlTableSimplePrimitive ----

std::unique_ptr<ICvxSqlTableExpression> TCvxSqlTableSimplePrimitive::ReplaceTableExpression(
    const std::u16string& TableName) {
  // The primitive turns from a derived table into a reference to TableName, and the caller
  // receives the expression it held. From then on GetSqlText prints TABLE and the name.
  FTableName = TableName;
  return std::move(FTableExpression);
}

std::u16string TCvxSqlTableSimplePrimitive::GetTableList() const {
  return FTableName.empty() ? u"" : Quoted(FTableName);
}

std::u16string TCvxSqlTableSimplePrimitive::GetAliasList() const {
  // Without an alias the table name stands in, so this list has one entry to pair with the one
  // from GetInternalNameList.
  return Quoted(FAliasName.empty() ? FTableName : FAliasName);
}

std::u16string TCvxSqlTableSimplePrimitive::GetInternalNameList() const { return Quoted(GetInternalName()); }

std::u16string TCvxSqlTableSimplePrimitive::GetInternalName() const {
  return FInternalName.empty() ? FTableName : FInternalName;
}

std::u16string TCvxSqlTableSimplePrimitive::GetSqlText() const {
  if (!FTableName.empty() || !FTableExpression) return u"TABLE " + TSqlParser::NameSqlText(FTableName);
  return u"(" + FTableExpression->SqlText() + u") ";
}

std::unique_ptr<TCvxSqlTablePrimitive> TCvxSqlTableSimplePrimitive::CreateCopy() const {
  return std::make_unique<TCvxSqlTableSimplePrimitive>(FTableName);
}

void TCvxSqlTableSimplePrimitive::Optimize() {
  if (FTableExpression) FTableExpression->Optimize();
}

void TCvxSqlTableSimplePrimitive::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FTableExpression) FTableExpression->TraverseDepthFirst(Visitor);
}

// ---- TCvxSqlTableTerm ----

TCvxSqlTableTerm::TCvxSqlTableTerm(std::unique_ptr<TCvxSqlTablePrimitive> TablePrimitive)
    : FTablePrimitive(std::move(TablePrimitive)) {}

// Follows the chain of INTERSECT terms to its end by recursion. A missing FCorrespondingFields
// stays missing and is not turned into an empty list.
std::unique_ptr<TCvxSqlTableTerm> TCvxSqlTableTerm::CreateCopy() const {
  auto Copy = std::make_unique<TCvxSqlTableTerm>(FTablePrimitive->Clone());
  if (FTableTerm) Copy->FTableTerm = FTableTerm->CreateCopy();
  Copy->FWithDuplicates = FWithDuplicates;
  if (FCorrespondingFields) Copy->FCorrespondingFields = std::make_unique<std::vector<std::u16string>>(*FCorrespondingFields);
  return Copy;
}

// Hands back the old primitive, which the caller then owns. Value must not be null, because the
// methods of the term use FTablePrimitive without a test.
std::unique_ptr<TCvxSqlTablePrimitive> TCvxSqlTableTerm::ReplaceTablePrimitive(
    std::unique_ptr<TCvxSqlTablePrimitive> Value) {
  std::swap(FTablePrimitive, Value);
  return Value;
}

// Null is allowed here and cuts off the rest of the INTERSECT chain, which the caller gets back.
std::unique_ptr<TCvxSqlTableTerm> TCvxSqlTableTerm::ReplaceTableTerm(std::unique_ptr<TCvxSqlTableTerm> Value) {
  std::swap(FTableTerm, Value);
  return Value;
}

void TCvxSqlTableTerm::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  FTablePrimitive->TraverseDepthFirst(Visitor);
  if (FTableTerm) FTableTerm->TraverseDepthFirst(Visitor);
}

namespace {

// SELECT * FROM t without further clauses, which reads the same as TABLE t.
bool IsPlainTableSelect(const TCvxSqlSelectExpression& Block) {
  // A join is a single table reference, but its table list reads "A","B"; the comma test keeps it
  // out. DISTINCT, TOP, WHERE, GROUP BY and HAVING can each change the rows, so one of them is
  // enough to keep the block.
  return !Block.IsDistinct && Block.TopCount == 0 && Block.SelectElementCount() == 1 &&
         Block.GetSelectElement(0)->IsUnqualifiedAsterisk() && Block.TableReferenceList().Count() == 1 &&
         Block.GetTableList().find(u',') == std::u16string::npos && !Block.SearchCondition() &&
         Block.GroupByExpressionCount() == 0 && !Block.HavingCondition();
}

}  // namespace

void TCvxSqlTableTerm::Optimize() {
  if (const auto* Block = dynamic_cast<const TCvxSqlSelectExpression*>(FTablePrimitive.get());
      Block && IsPlainTableSelect(*Block)) {
    const std::vector<std::u16string> Tables = SplitCommaText(Block->GetTableList());
    auto Table = std::make_unique<TCvxSqlTableSimplePrimitive>(Tables.empty() ? u"" : Tables.front());
    Table->SetAliasName(Block->TableReferenceList().GetItem(0)->TableAlias);
    // Destroys the SELECT block that Block points to, so table name and alias have to be read
    // before.
    FTablePrimitive = std::move(Table);
  }
  FTablePrimitive->Optimize();
  if (FTableTerm) FTableTerm->Optimize();
}

void TCvxSqlTableTerm::PreparePhase1(const TCvxSqlPrepareArgs& Args) {
  FTablePrimitive->PreparePhase1(Args);
  if (FTableTerm) FTableTerm->PreparePhase1(Args);
}

void TCvxSqlTableTerm::PreparePhase2(const TCvxSqlPrepareArgs& Args) {
  FTablePrimitive->PreparePhase2(Args);
  if (FTableTerm) FTableTerm->PreparePhase2(Args);
}

void TCvxSqlTableTerm::ReplaceAliases() {
  FTablePrimitive->ReplaceAliases();
  if (FTableTerm) FTableTerm->ReplaceAliases();
}

// All three list methods go from the primitive to the next term, which keeps their entries in step
// for ForEachAliasPair.
std::u16string TCvxSqlTableTerm::GetTableList() const {
  return JoinLists(FTablePrimitive->GetTableList(), FTableTerm ? FTableTerm->GetTableList() : u"");
}

std::u16string TCvxSqlTableTerm::GetAliasList() const {
  return JoinLists(FTablePrimitive->GetAliasList(), FTableTerm ? FTableTerm->GetAliasList() : u"");
}

std::u16string TCvxSqlTableTerm::GetInternalNameList() const {
  return JoinLists(FTablePrimitive->GetInternalNameList(), FTableTerm ? FTableTerm->GetInternalNameList() : u"");
}

std::u16string TCvxSqlTableTerm::SqlText() const {
  return FTablePrimitive->GetSqlText() + (FTableTerm ? u" INTERSECT " + FTableTerm->SqlText() : u"");
}

// ---- TCvxSqlSelectElement ----

std::unique_ptr<TCvxSqlSelectElement> TCvxSqlSelectElement::CreateCopy() const {
  return std::make_unique<TCvxSqlSelectElement>(FTableName, FScalarExpression ? FScalarExpression->Clone() : nullptr);
}

std::u16string TCvxSqlSelectElement::SqlText() const {
  if (FScalarExpression) return FScalarExpression->SqlText();
  return FTableName.empty() ? u"*" : TSqlParser::NameSqlText(FTableName) + u".*";
}

void TCvxSqlSelectElement::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  // In a.* the alias is the element's only content and is replaced directly; a bare * names no
  // table and stays.
  if (FScalarExpression)
    FScalarExpression->ReplaceAlias(Alias, InternalName);
  else if (!FTableName.empty() && FTableName == Alias)
    FTableName = InternalName;
}

// ---- TCvxSqlTableReference ----

std::unique_ptr<TCvxSqlTableReference> TCvxSqlTableReference::CreateCopy() const {
  auto Copy = std::make_unique<TCvxSqlTableReference>(TableName);
  Copy->IsJoinedTable = IsJoinedTable;
  Copy->TableAlias = TableAlias;
  Copy->InternalName = InternalName;
  Copy->JoinType = JoinType;
  if (FLeft) Copy->FLeft = FLeft->CreateCopy();
  if (FRight) Copy->FRight = FRight->CreateCopy();
  if (JoinCondition) Copy->JoinCondition = JoinCondition->Clone();
  return Copy;
}

bool TCvxSqlTableReference::ContainsTableName(const std::u16string& Name, ICvxSqlCatalog* Catalog) const {
  if (IsJoinedTable)
    return (FLeft && FLeft->ContainsTableName(Name, Catalog)) || (FRight && FRight->ContainsTableName(Name, Catalog));
  return SameTableName(Catalog, Name, TableName) || SameTableName(Catalog, Name, InternalName) ||
         SameTableName(Catalog, Name, TableAlias);
}

std::u16string TCvxSqlTableReference::GetTableList() const {
  // A joined reference must have both sides, as they are used here without a test. Left comes
  // before right in each of the three lists, so their entries still match by position.
  if (IsJoinedTable) return FLeft->GetTableList() + u"," + FRight->GetTableList();
  return Quoted(GetInternalName());
}

std::u16string TCvxSqlTableReference::TableAliasList() const {
  if (IsJoinedTable) return FLeft->TableAliasList() + u"," + FRight->TableAliasList();
  return Quoted(TableAlias);
}

std::u16string TCvxSqlTableReference::InternalNameList() const {
  if (IsJoinedTable) return FLeft->InternalNameList() + u"," + FRight->InternalNameList();
  return Quoted(GetInternalName());
}

std::u16string TCvxSqlTableReference::SqlText() const {
  std::u16string Text = TSqlParser::NameSqlText(TableName);
  if (IsJoinedTable) {
    Text = FLeft->SqlText() + u" " + JoinWords(JoinType) + u" " + FRight->SqlText() + u"\n\r";
    if (JoinType != tjtCrossJoin && JoinCondition) Text += u"ON (" + JoinCondition->SqlText() + u")";
  }
  if (TableAlias != TableName) Text += u" " + TSqlParser::NameSqlText(TableAlias);
  return Text;
}

void TCvxSqlTableReference::PreparePhase1(const TCvxSqlPrepareArgs& Args) {
  if (!IsJoinedTable) return;
  FLeft->PreparePhase1(Args);
  FRight->PreparePhase1(Args);
}

void TCvxSqlTableReference::PreparePhase2(const TCvxSqlPrepareArgs& Args) {
  if (!IsJoinedTable) return;
  FLeft->PreparePhase2(Args);
  FRight->PreparePhase2(Args);
  // Both sides are prepared first, so the conditions of nested joins come before the one that
  // joins their results.
  if (JoinCondition) JoinCondition->Prepare(Args.Context, Args.Options, {});
}

void TCvxSqlTableReference::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  // Only join conditions are changed; TableAlias stays, so the alias list is the same before and
  // after. TCvxSqlQuery::ReplaceAliases needs that, as it reads the list after the SELECT block
  // has replaced its aliases.
  if (FLeft) FLeft->ReplaceAlias(Alias, InternalName);
  if (FRight) FRight->ReplaceAlias(Alias, InternalName);
  if (JoinCondition) JoinCondition->ReplaceAlias(Alias, InternalName);
}

void TCvxSqlTableReference::Swap() {
  // A LEFT OUTER JOIN B gives the same rows as B RIGHT OUTER JOIN A, so the type turns with the
  // sides. Cross, inner and full joins are symmetric and keep theirs. The table lists name the
  // sides in the new order afterwards.
  std::swap(FLeft, FRight);
  if (JoinType == tjtLeftOuterJoin)
    JoinType = tjtRightOuterJoin;
  else if (JoinType == tjtRightOuterJoin)
    JoinType = tjtLeftOuterJoin;
}

void TCvxSqlTableReference::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  if (FLeft) FLeft->TraverseDepthFirst(Visitor);
  if (FRight) FRight->TraverseDepthFirst(Visitor);
  if (JoinCondition) JoinCondition->TraverseDepthFirst(Visitor);
}

// ---- TCvxSqlTableReferenceList ----

std::u16string TCvxSqlTableReferenceList::GetTableList() const {
  std::u16string Text;
  for (const auto& Item : FItems) Text += (Text.empty() ? u"" : u",") + Item->GetTableList();
  return Text;
}

std::u16string TCvxSqlTableReferenceList::GetAliasList() const {
  std::u16string Text;
  for (const auto& Item : FItems) Text += (Text.empty() ? u"" : u",") + Item->TableAliasList();
  return Text;
}

std::u16string TCvxSqlTableReferenceList::GetInternalNameList() const {
  std::u16string Text;
  for (const auto& Item : FItems) Text += (Text.empty() ? u"" : u",") + Item->InternalNameList();
  return Text;
}

// ---- TCvxSqlSelectExpression ----

bool TCvxSqlSelectExpression::IsAggregated() const {
  if (!FGroupByExpressions.empty()) return true;
  // One aggregate such as MAX(a) is enough even without GROUP BY. An asterisk element has no
  // expression and is passed over.
  for (const auto& Element : FSelectElementList)
    if (Element->ScalarExpression() && Element->ScalarExpression()->IsAggregated()) return true;
  return false;
}

void TCvxSqlSelectExpression::AddSelectElement(std::unique_ptr<TCvxSqlSelectElement> Element) {
  FSelectElementList.push_back(std::move(Element));
  // Labels run parallel to the elements, with an empty one for an element without a label, so both
  // lists must grow and shrink together.
  FLabelList.emplace_back();
}

void TCvxSqlSelectExpression::AddLabelForSelectElement(const std::u16string& Label,
                                                       const TCvxSqlSelectElement* Element) {
  // Found by address, not by content, so two equal expressions can have different labels; an
  // element of another block changes nothing.
  for (size_t I = 0; I < FSelectElementList.size(); ++I)
    if (FSelectElementList[I].get() == Element) FLabelList[I] = Label;
}

void TCvxSqlSelectExpression::AddGroupByExpression(std::unique_ptr<TCvxExpression> Expression) {
  FGroupByExpressions.push_back(std::move(Expression));
}

std::unique_ptr<TCvxSqlSelectElement> TCvxSqlSelectExpression::RemoveSelectElement(int32_t Index) {
  // An Index outside the list makes at() throw before either list is changed. The caller owns the
  // returned element.
  auto Element = std::move(FSelectElementList.at(Index));
  FSelectElementList.erase(FSelectElementList.begin() + Index);
  FLabelList.erase(FLabelList.begin() + Index);
  return Element;
}

bool TCvxSqlSelectExpression::ContainsTableName(const std::u16string& Name) const {
  for (int32_t I = 0; I < FTableReferenceList.Count(); ++I)
    if (FTableReferenceList.GetItem(I)->ContainsTableName(Name, FCatalog)) return true;
  return false;
}

void TCvxSqlSelectExpression::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  if (Alias == InternalName) return;
  for (int32_t I = 0; I < FTableReferenceList.Count(); ++I)
    FTableReferenceList.GetItem(I)->ReplaceAlias(Alias, InternalName);
  for (const auto& Element : FSelectElementList) Element->ReplaceAlias(Alias, InternalName);
  if (FSearchCondition) FSearchCondition->ReplaceAlias(Alias, InternalName);
  for (const auto& Expression : FGroupByExpressions) Expression->ReplaceAlias(Alias, InternalName);
  if (FHavingCondition) FHavingCondition->ReplaceAlias(Alias, InternalName);
}

void TCvxSqlSelectExpression::ReplaceAliases() {
  // Each table's alias is replaced in the whole block: with internal name T1 for FROM Orders a,
  // a.Total becomes T1.Total in select elements, join conditions, WHERE, GROUP BY and HAVING.
  for (int32_t I = 0; I < FTableReferenceList.Count(); ++I) {
    const TCvxSqlTableReference& Item = *FTableReferenceList.GetItem(I);
    ForEachAliasPair(Item.InternalNameList(), Item.TableAliasList(),
                     [this](const std::u16string& Alias, const std::u16string& Internal) {
                       ReplaceAlias(Alias, Internal);
                     });
  }
}

void TCvxSqlSelectExpression::GetCvxColumnType(const std::u16string& ColumnName, TCvxColumnType& ColumnType) const {
  FindSqlColumnType(FCatalog, GetTableList(), ColumnName, ColumnType);
}

std::u16string TCvxSqlSelectExpression::GetSqlText() const {
  std::u16string Text = IsDistinct ? u"SELECT DISTINCT " : u"SELECT ";
  for (size_t I = 0; I < FSelectElementList.size(); ++I) {
    if (I) Text += u", ";
    Text += FSelectElementList[I]->SqlText();
    if (!FLabelList[I].empty()) Text += u" " + FLabelList[I];
  }
  Text += u" FROM ";
  for (int32_t I = 0; I < FTableReferenceList.Count(); ++I)
    Text += (I ? u", " : u"") + FTableReferenceList.GetItem(I)->SqlText();
  if (FSearchCondition) Text += u" WHERE " + FSearchCondition->SqlText();
  for (size_t I = 0; I < FGroupByExpressions.size(); ++I)
    Text += (I ? u", " : u" GROUP BY ") + FGroupByExpressions[I]->SqlText();
  if (FHavingCondition) Text += u" HAVING " + FHavingCondition->SqlText();
  return Text;
}

std::unique_ptr<TCvxSqlTablePrimitive> TCvxSqlSelectExpression::CreateCopy() const {
  auto Copy = std::make_unique<TCvxSqlSelectExpression>(FCatalog);
  for (const auto& Element : FSelectElementList) Copy->FSelectElementList.push_back(Element->Clone());
  Copy->FLabelList = FLabelList;
  for (int32_t I = 0; I < FTableReferenceList.Count(); ++I)
    Copy->FTableReferenceList.Add(FTableReferenceList.GetItem(I)->CreateCopy());
  if (FSearchCondition) Copy->FSearchCondition = FSearchCondition->Clone();
  for (const auto& Expression : FGroupByExpressions) Copy->FGroupByExpressions.push_back(Expression->Clone());
  if (FHavingCondition) Copy->FHavingCondition = FHavingCondition->Clone();
  Copy->IsDistinct = IsDistinct;
  Copy->VirtualRelations = VirtualRelations;
  // A copy without its TOP would yield more rows than the original.
  Copy->TopCount = TopCount;
  return Copy;
}

void TCvxSqlSelectExpression::Optimize() {
  if (FSearchCondition) FSearchCondition->Optimize();
  if (FHavingCondition) FHavingCondition->Optimize();
}

void TCvxSqlSelectExpression::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  for (const auto& Element : FSelectElementList)
    if (Element->ScalarExpression()) Element->ScalarExpression()->TraverseDepthFirst(Visitor);
  // Join conditions are reached through the table references, so TCvxReplaceOuterAliasVisitor can
  // rename an outer alias there as well.
  for (int32_t I = 0; I < FTableReferenceList.Count(); ++I) FTableReferenceList.GetItem(I)->TraverseDepthFirst(Visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(Visitor);
  if (FHavingCondition) FHavingCondition->TraverseDepthFirst(Visitor);
}

void TCvxSqlSelectExpression::PreparePhase1(const TCvxSqlPrepareArgs& Args) {
  for (const auto& Element : FSelectElementList) {
    TCvxExpression* Expression = Element->ScalarExpression();
    if (!Expression) continue;
    Expression->Prepare(Args.Context, Args.Options, {});
    // A result column needs a type; an expression that has none after preparing ends the statement
    // with error 144 and its text.
    if (!Expression->DataType()) RaiseSqlCommandError(144, {Expression->SqlText()});
  }
  for (int32_t I = 0; I < FTableReferenceList.Count(); ++I) FTableReferenceList.GetItem(I)->PreparePhase1(Args);
}

void TCvxSqlSelectExpression::PreparePhase2(const TCvxSqlPrepareArgs& Args) {
  for (int32_t I = 0; I < FTableReferenceList.Count(); ++I) FTableReferenceList.GetItem(I)->PreparePhase2(Args);
  // The callback lets a condition take a column it cannot find here from an outer statement.
  // Sub-query predicates in the condition are prepared with it and then choose their lookup index
  // or rewrite themselves, so their results have to be bound by now.
  if (FSearchCondition) FSearchCondition->Prepare(Args.Context, Args.Options, Args.OuterReferenceCallback);
  if (FHavingCondition) FHavingCondition->Prepare(Args.Context, Args.Options, Args.OuterReferenceCallback);
}
