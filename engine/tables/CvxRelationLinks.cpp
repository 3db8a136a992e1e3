// TCvxRelation: storing the text of a Link or Relation column, which finds
// (or appends) the named records of the linked table.
#include "engine/tables/CvxRelation.h"

namespace {

TCvxAdlColumnDef& AdlColumn(TCvxRelation& Relation, int32_t FieldNo) {
  return dynamic_cast<TCvxAdlColumnDef&>(*Relation.GetColumnDef(FieldNo));
}

}  // namespace

int16_t TCvxRelation::SetLinkByText(uint8_t* Buffer, int32_t FieldNo, const std::u16string& Text) {
  TCvxAdlColumnDef& Col = AdlColumn(*this, FieldNo);
  if (Col.LinkedRltnIdx < 1) return FServices->SetLastError(88, TkqFormatArgs{Col.LinkedTable});
  if (Text.empty()) {
    SetLink(Buffer, FieldNo, 0, true);
    return 0;
  }
  // Looking the text up needs the key machinery of the linked table's indexes.
  return SetErrorResult(CVX_INTERNAL_EXCEPTION);
}

void TCvxRelation::SetRelationByText(uint8_t*, int32_t FieldNo, const std::u16string&) {
  TCvxAdlColumnDef& Col = AdlColumn(*this, FieldNo);
  if (Col.LinkedRltnIdx == 0 || Col.RelatedRltnIdx == 0) return;
  // The pairs are kept through the key machinery of the link table's indexes.
  throw RaiseEngineError(CVX_INTERNAL_EXCEPTION);
}
