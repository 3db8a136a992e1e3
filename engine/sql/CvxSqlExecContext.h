// The prepare and evaluation context of SQL trees that run against the open
// database: the catalog seen through the look-ups the syntax nodes make, and
// the accessor set whose current records supply column values. Commands and
// adapters own one each; neither the catalog nor the accessor set is owned.
// Used by the statement's thread only.
#pragma once
#include <string>

#include "engine/language/CvxExpressionContext.h"
#include "engine/sql/CvxSqlCommon.h"
#include "engine/tables/CvxAccessorSet.h"
#include "engine/tables/CvxCatalog.h"

// The catalog's look-ups as the SQL syntax nodes ask them.
class TCvxSqlCatalogView : public ICvxSqlCatalog {
 public:
  explicit TCvxSqlCatalogView(TCvxCatalog* Catalog) : FCatalog(Catalog) {}
  virtual ~TCvxSqlCatalogView() = default;

  TCvxCatalog* Catalog() const { return FCatalog; }
  TCvxRltnIdx FindRltnIdx(const std::u16string& Name) override { return FCatalog->FindRltnIdx(Name); }
  TCvxRelation* GetRelation(TCvxRltnIdx RltnIdx) override { return FCatalog->GetRelation(RltnIdx); }
  bool IsTableNameEqual(const std::u16string& Name1, const std::u16string& Name2) override {
    return TCvxCatalog::IsTableNameEqual(Name1, Name2);
  }
  TCvxRelation* FindRelation(const std::u16string& Name) override { return FCatalog->FindRelation(Name); }

 private:
  TCvxCatalog* FCatalog;  // not owned
};

class TCvxSqlExecContext : public TCvxExpressionContext, public ICvxSqlContext, public ICvxSqlAccessorContext {
 public:
  TCvxSqlExecContext(TCvxCatalog* Catalog, TCvxAccessorSet* Accessors)
      : FCatalog(Catalog), FView(Catalog), FAccessors(Accessors) {}

  TCvxAccessorSet* Accessors() const { return FAccessors; }
  void SetAccessors(TCvxAccessorSet* Value) { FAccessors = Value; }
  TCvxSqlCatalogView* View() { return &FView; }
  // Restricts column look-ups to the primary relation first, then the set
  // (the relations a source may use); without it the accessor set decides.
  void RestrictTo(TCvxRltnIdx PrimaryRltnIdx, const TCvxRltnIdxSet& Available) {
    FRestricted = true;
    FPrimary = PrimaryRltnIdx;
    FAvailable = Available;
  }

  // A column of the set's relations, bare or qualified by a relation name.
  TCvxFieldSource* FindField(const std::u16string& Name, int16_t& FieldNo) const override;
  TCvxCatalog* GetCatalog() const override { return FCatalog; }
  char16_t GetDecimalChar() const override { return FCatalog->GetDecimalChar(); }
  ICvxSqlCatalog* SqlCatalog() const override { return const_cast<TCvxSqlCatalogView*>(&FView); }
  TCvxAccessor* GetAccessor(TCvxRltnIdx RltnIdx) const override {
    return FAccessors ? FAccessors->GetAccessor(RltnIdx) : nullptr;
  }
  TCvxAccessor* GetPrimaryAccessor() const override { return FAccessors ? FAccessors->PrimaryAccessor() : nullptr; }

 private:
  TCvxCatalog* FCatalog;  // not owned
  TCvxSqlCatalogView FView;
  TCvxAccessorSet* FAccessors;  // not owned
  bool FRestricted = false;
  TCvxRltnIdx FPrimary = 0;
  TCvxRltnIdxSet FAvailable{};
};
