/*
 * Resolves a column name for a SQL tree to the accessor that supplies its value, plus the field
 * number within that relation; nil means no match.
 */
#include "engine/sql/CvxSqlExecContext.h"

TCvxFieldSource* TCvxSqlExecContext::FindField(const std::u16string& Name, int16_t& FieldNo) const {
  if (!FAccessors) return nullptr;
  TCvxRltnIdx RltnIdx = 0;
  std::u16string Bare = Name;
  // Braces mark a name as a column in the engine's index syntax.
  if (Bare.size() > 2 && Bare.front() == u'{' && Bare.back() == u'}') Bare = Bare.substr(1, Bare.size() - 2);
  if (FRestricted) {
    // The primary relation is asked first, so a name that other relations also have resolves
    // there.
    const bool Found = (FPrimary > 0 && FCatalog->FindField(Bare, SingleRltnIdxSet(FPrimary), false, RltnIdx, FieldNo)) ||
                       FCatalog->FindField(Bare, FAvailable, false, RltnIdx, FieldNo);
    if (!Found) return nullptr;
  } else if (!FAccessors->FindField(Bare, false, false, RltnIdx, FieldNo)) {
    return nullptr;
  }
  return FAccessors->GetAccessor(RltnIdx);
}
