// Stand-ins for the query parts built with the SELECT command: a table
// expression that is one INTERSECT chain, and an ORDER BY item by name.
#pragma once
#include <memory>
#include <string>

#include "engine/sql/CvxSqlTree.h"

// A UNION / EXCEPT chain without continuation: one INTERSECT chain.
class TTestTableExpression : public ICvxSqlTableExpression {
 public:
  // Takes over the term, which must not be null because the other methods use it unchecked.
  explicit TTestTableExpression(std::unique_ptr<TCvxSqlTableTerm> Term) : FTerm(std::move(Term)) {}
  std::u16string GetTableList() const override { return FTerm->GetTableList(); }
  std::u16string GetAliasList() const override { return FTerm->GetAliasList(); }
  std::u16string GetInternalNameList() const override { return FTerm->GetInternalNameList(); }
  std::u16string SqlText() const override { return FTerm->SqlText(); }
  // True only when no second INTERSECT operand follows and the single primitive is a SELECT. In
  // the sub-query fixture the block over s qualifies, while the plain table t does not.
  bool IsSelect() const override {
    return !FTerm->TableTerm() && dynamic_cast<TCvxSqlSelectExpression*>(FTerm->TablePrimitive());
  }
  // The caller gets a pointer that stays valid only as long as this expression does.
  TCvxSqlTableTerm* TableTerm() const override { return FTerm.get(); }
  std::unique_ptr<ICvxSqlTableExpression> Clone() const override {
    return std::make_unique<TTestTableExpression>(FTerm->CreateCopy());
  }
  void Optimize() override { FTerm->Optimize(); }
  // The visitor sees this node before anything below it.
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) override {
    Visitor.PerformOperation(*this);
    FTerm->TraverseDepthFirst(Visitor);
  }
  void PreparePhase1(const TCvxSqlPrepareArgs& Args) override { FTerm->PreparePhase1(Args); }
  void PreparePhase2(const TCvxSqlPrepareArgs& Args) override { FTerm->PreparePhase2(Args); }
  void ReplaceAliases() override { FTerm->ReplaceAliases(); }

 private:
  std::unique_ptr<TCvxSqlTableTerm> FTerm;
};

class TTestSortSpecification : public ICvxSqlSortSpecification {
 public:
  TTestSortSpecification(std::u16string Name, bool Asc) : FName(std::move(Name)), FAsc(Asc) {}
  // Name a gives "[a]" ascending and "[a] DESC" descending; CvpText gives "${a}" and "-${a}" for
  // the same two.
  std::u16string SqlText() const override { return u"[" + FName + u"]" + (FAsc ? u"" : u" DESC"); }
  std::u16string CvpText() const override { return (FAsc ? u"" : u"-") + (u"${" + FName + u"}"); }
  // Replaces only a leading qualifier: with alias s and internal name i, "s.a" becomes "i.a".
  // Including the dot in the test keeps "s2.a" and a bare "s" unchanged.
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) override {
    if (FName.rfind(Alias + u".", 0) == 0) FName = InternalName + FName.substr(Alias.size());
  }
  std::unique_ptr<ICvxSqlSortSpecification> Clone() const override {
    return std::make_unique<TTestSortSpecification>(FName, FAsc);
  }

 private:
  std::u16string FName;
  bool FAsc;
};

