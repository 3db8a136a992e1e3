// The definition collections and the tables between the components' data
// types, the platform's field types and the engine's column type codes.
#include "CvxComponentText.h"
#include "CvxDataSet.h"

using namespace CvxDataSet;

namespace {
// Keeps table definitions and translates between component data types, platform field types and
// engine column codes. A component field definition is a wrapper tied by ID to a platform
// definition that holds name, type and size; the wrapper adds what the platform cannot express,
// such as the specification text. Wrappers are made on demand in GetFieldDef, and cached types are
// brought back in line when read. Table definitions pass edit-lock changes to a connected
// database, and TRelations gathers link texts.
struct TTypeRow { TCvxDataType Data; int16_t Engine; TFieldType Field; };
// Each component type appears once, so lookups by it are exact. The platform column is not unique:
// enum, link, relation and wide string all share ftWideString, so going back from a platform type
// needs FieldTypeToDataType.
constexpr TTypeRow TypeTable[] = {
    {dtUnknown, -1, ftUnknown},     {dtString, 1, ftString},         {dtInteger, 16, ftInteger},
    {dtSmallInt, 2, ftSmallint},    {dtFloat, 3, ftFloat},           {dtByte, 4, ftByte},
    {dtBoolean, 5, ftBoolean},      {dtDate, 6, ftDate},             {dtMemo, 7, ftMemo},
    {dtEnum, 8, ftWideString},      {dtAutoInc, 9, ftAutoInc},       {dtLink, 10, ftWideString},
    {dtBlob, 11, ftBlob},           {dtTime, 13, ftTime},            {dtRelation, 12, ftWideString},
    {dtDateTime, 17, ftDateTime},   {dtWideString, 18, ftWideString}, {dtWideMemo, 19, ftWideMemo},
    {dtLargeInt, 20, ftLargeint},   {dtGuid, 21, ftGuid},
};
}  // namespace

int16_t DataTypeToEngineType(TCvxDataType Type) {
  for (const TTypeRow& R : TypeTable)
    if (R.Data == Type) return R.Engine;
  return -1;
}

TFieldType DataTypeToFieldType(TCvxDataType Type) {
  for (const TTypeRow& R : TypeTable)
    if (R.Data == Type) return R.Field;
  return ftUnknown;
}

// Engine codes without a component type (Char, 14, 15, 22, Null) map by
// their nature: a Char column is a string, the others unknown, never a date.
TCvxDataType EngineTypeToDataType(int16_t EngineType) {
  if (EngineType == 0) return dtString;
  for (const TTypeRow& R : TypeTable)
    if (R.Engine == EngineType && R.Data != dtUnknown) return R.Data;
  return dtUnknown;
}

// Several platform types fall together, so a round trip can lose detail: dtEnum becomes
// ftWideString and comes back as dtWideString. ftWord goes to dtInteger because its values up to
// 65535 do not fit a signed 16-bit integer.
TCvxDataType FieldTypeToDataType(TFieldType Type) {
  switch (Type) {
    case ftString: case ftFixedChar: return dtString;
    case ftSmallint: return dtSmallInt;
    case ftInteger: case ftWord: return dtInteger;
    case ftBoolean: return dtBoolean;
    case ftFloat: case ftCurrency: case ftBCD: return dtFloat;
    case ftDate: return dtDate;
    case ftTime: return dtTime;
    case ftDateTime: return dtDateTime;
    case ftBytes: case ftVarBytes: case ftBlob: case ftGraphic: case ftTypedBinary: return dtBlob;
    case ftAutoInc: return dtAutoInc;
    case ftMemo: case ftFmtMemo: return dtMemo;
    case ftWideString: case ftFixedWideChar: return dtWideString;
    case ftLargeint: return dtLargeInt;
    case ftGuid: return dtGuid;
    case ftWideMemo: return dtWideMemo;
    case ftByte: return dtByte;
    default: return dtUnknown;
  }
}

TCvxFieldDef::TCvxFieldDef(TCvxFieldDefs& Collection, int32_t Id) : FCollection(Collection) {
  // A negative Id creates a new platform definition; otherwise the wrapper binds to the existing
  // one with that ID.
  FFieldDefId = Id >= 0 ? Id : Collection.GetBaseFieldDefs().AddFieldDef().ID();
}

TCvxFieldDef::~TCvxFieldDef() {
  // While the collection is being cleared the platform list is emptied in one go afterwards, so
  // the wrapper leaves it alone. Otherwise it removes its partner, found by ID because positions
  // shift as definitions are deleted.
  if (FCollection.FClearing) return;
  TFieldDefs& B = FCollection.GetBaseFieldDefs();
  for (int32_t i = 0; i < B.Count(); ++i)
    if (B.Items(i).ID() == FFieldDefId) { B.Delete(i); break; }
}

bool TCvxFieldDef::HasBase() const { return FCollection.GetBaseFieldDefs().FindById(FFieldDefId) != nullptr; }

TFieldDef& TCvxFieldDef::Base() const {
  TFieldDef* D = FCollection.GetBaseFieldDefs().FindById(FFieldDefId);
  if (!D) throw EDatabaseError("FieldDef does not exist.");
  return *D;
}

TCvxDataType TCvxFieldDef::DataTypeCvx() {
  // The platform type can be changed directly, so it is compared on each read. A cached dtEnum
  // survives while the platform type is ftWideString; once that becomes ftInteger, the result is
  // dtInteger.
  if (DataTypeToFieldType(FDataTypeCvx) != Base().DataType) FDataTypeCvx = FieldTypeToDataType(Base().DataType);
  return FDataTypeCvx;
}

void TCvxFieldDef::SetDataTypeCvx(TCvxDataType Value) {
  FDataTypeCvx = Value;
  Base().DataType = DataTypeToFieldType(Value);
  // These types need a specification, so a default is filled in, but only when none was set.
  if (Value == dtAutoInc && FSpec.empty()) FSpec = u"$1";
  if (Value == dtEnum && FSpec.empty()) FSpec = u"one,two,three";
}

void TCvxFieldDef::Assign(const TFieldDef& Source) {
  TFieldDef& B = Base();
  B.Name = Source.Name;
  B.DataType = Source.DataType;
  B.Size = Source.Size;
  B.Precision = Source.Precision;
  B.Attributes = Source.Attributes;
  B.InternalCalcField = Source.InternalCalcField;
  B.Required = Source.Required;
  FDataTypeCvx = FieldTypeToDataType(Source.DataType);
  if (FDataTypeCvx == dtAutoInc) FSpec = u"$1";
}

void TCvxFieldDef::Assign(TCvxFieldDef& Source) {
  Assign(Source.Base());
  // Must follow the platform copy above, which derives the type from the platform type alone and
  // would leave a dtEnum source as dtWideString. The specification copied below likewise replaces
  // the default set there.
  FDataTypeCvx = Source.DataTypeCvx();
  FInitialFieldNo = Source.FInitialFieldNo;
  FCalcExpression = Source.FCalcExpression;
  FSpec = Source.FSpec;
  FOptions = Source.FOptions;
  FBufPosition = Source.FBufPosition;
  FBufSize = Source.FBufSize;
}

TCvxFieldDef* TCvxFieldDefs::FindBound(int32_t Id) {
  for (auto& D : FItems)
    if (D->FieldDefId() == Id) return D.get();
  return nullptr;
}

TCvxFieldDef& TCvxFieldDefs::Add(std::u16string_view Name, TCvxDataType Type, int32_t Size, bool Required,
                                 std::u16string_view Collation) {
  FItems.push_back(std::make_unique<TCvxFieldDef>(*this, -1));
  TCvxFieldDef& D = *FItems.back();
  D.SetName(Name);
  D.SetDataTypeCvx(Type);
  // A size of 0 or less leaves the platform definition's own size in place.
  if (Size > 0) D.SetSize(Size);
  D.SetRequired(Required);
  // For text types the specification holds the collation. Other types ignore Collation, so the
  // default that SetDataTypeCvx gave an auto-increment or enum field stays.
  if (Type == dtString || Type == dtMemo || Type == dtWideString || Type == dtWideMemo) D.FSpec = Collation;
  return D;
}

TCvxFieldDef* TCvxFieldDefs::Find(std::u16string_view Name) {
  const int32_t I = FBaseFieldDefs->IndexOf(Name);
  return I < 0 ? nullptr : &GetFieldDef(I);
}

TCvxFieldDef& TCvxFieldDefs::FieldByName(std::u16string_view Name) {
  TCvxFieldDef* D = Find(Name);
  if (!D) throw EDatabaseError(FormatText("Field %s not found", U8(std::u16string(Name))));
  return *D;
}

// Index counts in the platform list, which sets the field order; wrappers may be stored in another
// order and are matched by ID. Definitions added directly to the platform list get their wrapper
// here on first access.
TCvxFieldDef& TCvxFieldDefs::GetFieldDef(int32_t Index) {
  const TFieldDef& B = FBaseFieldDefs->Items(Index);
  TCvxFieldDef* D = FindBound(B.ID());
  if (!D) {
    FItems.push_back(std::make_unique<TCvxFieldDef>(*this, B.ID()));
    D = FItems.back().get();
  }
  D->DataTypeCvx();
  return *D;
}

void TCvxFieldDefs::Clear() {
  // The flag keeps each wrapper's destructor from searching and deleting its platform definition
  // one by one.
  FClearing = true;
  FItems.clear();
  FClearing = false;
  FBaseFieldDefs->Clear();
}

void TCvxFieldDefs::Assign(TCvxFieldDefs& Source) {
  // Clearing comes first, so assigning a collection to itself would empty it.
  if (&Source == this) return;
  Clear();
  for (int32_t i = 0; i < Source.Count(); ++i) {
    TCvxFieldDef& S = Source.GetFieldDef(i);
    Add(S.Name(), S.DataTypeCvx()).Assign(S);
  }
}

void TCvxFieldDefs::Assign(const TFieldDefs& Source) {
  // The source may be the very list this collection wraps, which Clear would empty before it could
  // be read.
  if (&Source == FBaseFieldDefs) return;
  Clear();
  for (int32_t i = 0; i < Source.Count(); ++i) {
    const TFieldDef& S = Source.Items(i);
    Add(S.Name, FieldTypeToDataType(S.DataType)).Assign(S);
  }
}

CvxDataSet::TCvxForeignKeyDef& TCvxForeignKeyDefs::Add(std::u16string_view ParentTableName,
                                                       std::u16string_view ParentFields,
                                                       std::u16string_view ChildFields,
                                                       TCvxForeignKeyAction UpdateAction,
                                                       TCvxForeignKeyAction DeleteAction) {
  auto& D = Add();
  D.ParentTableName = ParentTableName;
  D.ParentFields = ParentFields;
  D.ChildFields = ChildFields;
  D.UpdateAction = UpdateAction;
  D.DeleteAction = DeleteAction;
  return D;
}

TCvxFulltextIndexDef& TCvxFulltextIndexDefs::Add(std::u16string_view Fields, std::u16string_view Dictionary,
                                                 uint8_t Options, int16_t MinRelevance) {
  auto& D = Add();
  D.Fields = Fields;
  D.Dictionary = Dictionary;
  D.Options = Options;
  D.MinRelevance = MinRelevance;
  return D;
}

TCvxBaseTableDef& TCvxBaseTableDefs::AddTableDef(std::u16string_view Name) {
  auto& D = Add();
  D.Name = Name;
  // The link back to the collection lets SetUseEditLocks reach the database.
  D.FCollection = this;
  return D;
}

void TCvxBaseTableDef::SetUseEditLocks(bool Value) {
  if (Value == FUseEditLocks) return;
  FUseEditLocks = Value;
  // Without a connected database the value is only stored; DoConnect applies it after opening the
  // table.
  if (FCollection && FCollection->FDatabase && FCollection->FDatabase->Connected())
    FCollection->FDatabase->SetEditLocks(Name, Value);
}

// Grows the list up to AIndex, leaving gaps as null entries: index 2 on an empty list creates
// three entries, of which only the last is filled. AIndex must not be negative.
void TRelations::SetLink(int32_t AIndex, int32_t ARecordId, const std::u16string& AIndication) {
  while (Count() <= AIndex) FItems.emplace_back();
  if (!FItems[AIndex]) FItems[AIndex] = std::make_unique<TRelation>();
  FItems[AIndex]->NewRecordId = ARecordId;
  FItems[AIndex]->Indication = AIndication;
}

std::u16string TRelations::Text() const {
  std::u16string Out;
  for (const auto& E : FItems) {
    // Gaps, entries without a positive record ID and those without text are skipped, so no stray
    // separator appears: "A", a gap and "B" give "A/B".
    if (!E || E->NewRecordId <= 0 || E->Indication.empty()) continue;
    if (!Out.empty()) Out += u'/';
    Out += E->Indication;
  }
  return Out;
}
