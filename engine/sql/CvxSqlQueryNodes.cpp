/*
 * Holds a table expression as a chain: one term plus an optional continuation, itself a table
 * expression. Most methods handle their own term first and then call the same method on the
 * continuation, so a call on the head passes down link by link. The term is used without a check
 * and must be set, while the continuation may be null. Sort items stand apart and render or rename
 * a single column reference.
 */
#include "engine/sql/CvxSqlQueryNodes.h"

namespace {

std::u16string JoinLists(const std::u16string& First, const std::u16string& Rest) {
  // An empty side brings no comma: "a" and "" give "a", "a" and "b,c" give "a,b,c".
  if (First.empty()) return Rest;
  return Rest.empty() ? First : First + u"," + Rest;
}

}  // namespace

TCvxSqlTableExpression::TCvxSqlTableExpression(std::unique_ptr<TCvxSqlTableTerm> TableTerm)
    : FTableTerm(std::move(TableTerm)) {}

std::unique_ptr<TCvxSqlTableExpression> TCvxSqlTableExpression::CreateCopy() const {
  auto Copy = std::make_unique<TCvxSqlTableExpression>(FTableTerm->CreateCopy());
  if (FTableExpression) Copy->FTableExpression = FTableExpression->Clone();
  Copy->IsUnion = IsUnion;
  Copy->WithDuplicates = WithDuplicates;
  // Null and empty lists mean different things, so null stays null in the copy.
  if (FCorrespondingFields)
    Copy->FCorrespondingFields = std::make_unique<std::vector<std::u16string>>(*FCorrespondingFields);
  return Copy;
}

std::unique_ptr<ICvxSqlTableExpression> TCvxSqlTableExpression::ReplaceTableExpression(
    std::unique_ptr<ICvxSqlTableExpression> Value) {
  std::swap(FTableExpression, Value);
  return Value;
}

std::unique_ptr<TCvxSqlTableTerm> TCvxSqlTableExpression::ReplaceTableTerm(std::unique_ptr<TCvxSqlTableTerm> Value) {
  std::swap(FTableTerm, Value);
  return Value;
}

std::u16string TCvxSqlTableExpression::GetTableList() const {
  return JoinLists(FTableTerm->GetTableList(), FTableExpression ? FTableExpression->GetTableList() : u"");
}

std::u16string TCvxSqlTableExpression::GetAliasList() const {
  return JoinLists(FTableTerm->GetAliasList(), FTableExpression ? FTableExpression->GetAliasList() : u"");
}

std::u16string TCvxSqlTableExpression::GetInternalNameList() const {
  return JoinLists(FTableTerm->GetInternalNameList(),
                   FTableExpression ? FTableExpression->GetInternalNameList() : u"");
}

std::u16string TCvxSqlTableExpression::SqlText() const {
  std::u16string Text = FTableTerm->SqlText();
  if (FTableExpression) Text += (IsUnion ? u" UNION " : u" EXCEPT ") + FTableExpression->SqlText();
  return Text;
}

bool TCvxSqlTableExpression::IsSelect() const {
  // The cast gives null for a missing primitive as well as for one of another kind, so both answer
  // false.
  return !FTableExpression && !FTableTerm->TableTerm() &&
         dynamic_cast<const TCvxSqlSelectExpression*>(FTableTerm->TablePrimitive()) != nullptr;
}

// Leaves Inner without a term, fit only to be destroyed. Inner must not still belong to this
// node's old term, which the first assignment would free.
void TCvxSqlTableExpression::TakeOver(TCvxSqlTableExpression& Inner) {
  FTableTerm = std::move(Inner.FTableTerm);
  FTableExpression = std::move(Inner.FTableExpression);
  IsUnion = Inner.IsUnion;
  WithDuplicates = Inner.WithDuplicates;
  FCorrespondingFields = std::move(Inner.FCorrespondingFields);
}

void TCvxSqlTableExpression::Optimize() {
  // Each pass removes one pair of parentheses: ((a UNION b)) takes two and stops at the
  // continuation it took over. A node with its own continuation is skipped, as the inner link
  // would overwrite it.
  while (!FTableExpression && !FTableTerm->TableTerm()) {
    auto* Simple = dynamic_cast<TCvxSqlTableSimplePrimitive*>(FTableTerm->TablePrimitive());
    if (!Simple || !Simple->TableName().empty() || !Simple->TableExpression()) break;
    auto* Inner = dynamic_cast<TCvxSqlTableExpression*>(Simple->TableExpression());
    if (!Inner) break;
    // Inner is a raw pointer, so Owned keeps the detached expression alive until its parts have
    // been moved out.
    std::unique_ptr<ICvxSqlTableExpression> Owned = Simple->ReplaceTableExpression(u"");
    // The old term (and with it Simple) goes once the inner parts are taken.
    std::unique_ptr<TCvxSqlTableTerm> OldTerm = std::move(FTableTerm);
    TakeOver(*Inner);
  }
  FTableTerm->Optimize();
  if (FTableExpression) FTableExpression->Optimize();
}

void TCvxSqlTableExpression::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  // The children are read after this call, so a term or continuation the visitor replaces here is
  // traversed in its new form.
  Visitor.PerformOperation(*this);
  FTableTerm->TraverseDepthFirst(Visitor);
  if (FTableExpression) FTableExpression->TraverseDepthFirst(Visitor);
}

void TCvxSqlTableExpression::PreparePhase1(const TCvxSqlPrepareArgs& Args) {
  FTableTerm->PreparePhase1(Args);
  if (FTableExpression) FTableExpression->PreparePhase1(Args);
}

void TCvxSqlTableExpression::PreparePhase2(const TCvxSqlPrepareArgs& Args) {
  FTableTerm->PreparePhase2(Args);
  if (FTableExpression) FTableExpression->PreparePhase2(Args);
}

void TCvxSqlTableExpression::ReplaceAliases() {
  FTableTerm->ReplaceAliases();
  if (FTableExpression) FTableExpression->ReplaceAliases();
}

std::unique_ptr<TCvxSqlSortSpecification> TCvxSqlSortSpecification::CreateCopy() const {
  return std::make_unique<TCvxSqlSortSpecification>(ColumnNameOrIdx, Asc);
}

std::u16string TCvxSqlSortSpecification::SqlText() const {
  return u"[" + ColumnNameOrIdx + u"]" + (Asc ? u"" : u" DESC");
}

std::u16string TCvxSqlSortSpecification::CvpText() const {
  // The explicit string is needed because two bare literals cannot be added. Descending Total
  // gives "-${Total}".
  return (Asc ? u"" : u"-") + std::u16string(u"${") + ColumnNameOrIdx + u"}";
}

void TCvxSqlSortSpecification::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  // The dot belongs to the match: with alias o and internal name t1, o.Total becomes t1.Total, but
  // orders.Total stays.
  const std::u16string Prefix = Alias + u".";
  if (ColumnNameOrIdx.rfind(Prefix, 0) == 0)
    ColumnNameOrIdx = InternalName + u"." + ColumnNameOrIdx.substr(Prefix.size());
}
