// TCvxRelation: reading and writing one field of a record buffer, by engine
// type, as a typed value and as text.
#include "engine/tables/CvxRelation.h"

#include "engine/foundation/CvxDataNumeric.h"

// ---------------------------------------------------------------------------
// Column metadata

std::u16string TCvxRelation::GetEnumString(int32_t FieldNo, int32_t Value) const {
  const auto* Enum = dynamic_cast<const TCvxEnumType*>(GetColumnDef(FieldNo)->DataType);
  if (!Enum || Value < 1 || Value > Enum->ItemCount()) return std::u16string();
  return Enum->GetEnumName(Value - 1);
}

int32_t TCvxRelation::GetEnumValue(int32_t FieldNo, const std::u16string& Str) const {
  const auto* Enum = dynamic_cast<const TCvxEnumType*>(GetColumnDef(FieldNo)->DataType);
  if (!Enum) return 0;
  const int32_t Value = Enum->FindEnumValue(Str);
  return Value > 0 ? Value : 0;
}

std::u16string TCvxRelation::GetLinkedTableName(int32_t FieldNo) const {
  const TCvxColumnDef* Col = GetColumnDef(FieldNo);
  const auto* Adl = dynamic_cast<const TCvxAdlColumnDef*>(Col);
  if (!Adl || (Col->ColumnType() != ctLink && Col->ColumnType() != ctRelation)) return std::u16string();
  return Adl->LinkedTable;
}
