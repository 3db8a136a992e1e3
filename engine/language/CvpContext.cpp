/*
 * Keeps the objects that running code creates and resolves names for the compiler. The context
 * hands out ids that index its owning list, shifted by one, and holds a plain pointer to the
 * active object, which removal has to clear. The environment stores no names: it passes a look-up
 * on to the library or the catalog, with the languages or relations in force where they matter,
 * and turns the answer into a flag, an index or a pointer. Catalog look-ups allow for a missing
 * catalog; the library is used without a test and must be set.
 */
#include "CvpContext.h"

#include "engine/language/CvpLibrary.h"
#include "engine/tables/CvxRelation.h"

// ---------------------------------------------------------------------------
// Context

TCvpContext::TCvpContext(const TCvpLibrary* CvpLibrary, ICvpAccessorSet* Accessors)
    : FLibrary(CvpLibrary), FAccessors(Accessors) {}

// The copy neither owns the active object nor learns of its removal from Source, so that object
// has to stay alive while the copy has it active.
std::unique_ptr<TCvpContext> TCvpContext::CreateCopy(const TCvpContext& Source) {
  auto Copy = std::make_unique<TCvpContext>(Source.FLibrary, Source.FAccessors);
  Copy->FActiveObject = Source.FActiveObject;
  return Copy;
}

int16_t TCvpContext::AddObject(std::unique_ptr<TCvpObject> CvpObject) {
  // Add answers a 0-based index, so the first object gets id 1 and 0 never names one.
  return static_cast<int16_t>(FObjects.Add(std::move(CvpObject)) + 1);
}

TCvpObject* TCvpContext::GetObject(int32_t ObjectId) const {
  return ObjectId >= 1 && ObjectId <= FObjects.Count() ? FObjects.GetItem(ObjectId - 1) : nullptr;
}

bool TCvpContext::RemoveObject(int32_t ObjectId) {
  TCvpObject* Obj = GetObject(ObjectId);
  if (!Obj) return false;
  // The active object must not outlive its slot as a dangling reference.
  if (Obj == FActiveObject) FActiveObject = nullptr;
  // The slot stays in the list so that later ids keep their meaning: with objects 1, 2 and 3,
  // removing 2 leaves 3 at index 2, and the next object becomes 4.
  FObjects.SetItem(ObjectId - 1, nullptr);
  return true;
}

// ---------------------------------------------------------------------------
// Database environment

TCvpDbEnvironment::TCvpDbEnvironment(const TCvpLibrary* CvpLibrary, ICvpCatalog* Catalog)
    : FLibrary(CvpLibrary), FCatalog(Catalog) {}

void TCvpDbEnvironment::Done() {
  FPrimaryRltnIdx = 0;
  ClearRltnIdxSet(FAvailableRltnIdxs);
}

int16_t TCvpDbEnvironment::FindClass(std::u16string_view Name) const { return FLibrary->FindClass(Name, FLanguages); }

// No languages are passed, so SetLanguages has no effect on enumeration names.
int16_t TCvpDbEnvironment::FindEnumeration(std::u16string_view Name) const { return FLibrary->FindEnumeration(Name); }

int32_t TCvpDbEnvironment::FindDotProcedure(std::u16string_view Name) const {
  return FLibrary->FindDotProcedure(Name, FLanguages);
}

bool TCvpDbEnvironment::FindCursor(const std::u16string& Name, TCvxRltnIdx& RltnIdx) const {
  // The available relations are not passed on and do not limit this look-up; 0 stands for no
  // relation.
  RltnIdx = FCatalog ? FCatalog->FindRltnIdx(Name) : 0;
  return RltnIdx >= 1;
}

bool TCvpDbEnvironment::FindStaticDefaultProcedure(std::u16string_view Name, int16_t& ClassId,
                                                   int32_t& ProcedureIdx) const {
  return FLibrary->FindStaticDefaultProcedure(Name, ClassId, ProcedureIdx, {tlnEnglish});
}

bool TCvpDbEnvironment::FindMember(int32_t ClassId, std::u16string_view Name, int32_t& ProcedureIdx) const {
  const TCvpClass* Class = FLibrary->GetClass(ClassId);
  ProcedureIdx = Class ? Class->FindMember(Name) : -1;
  // For a static member the answer is false although ProcedureIdx holds its number. Class is
  // dereferenced only after the index test, which a missing class fails with -1.
  return ProcedureIdx >= 0 && !Class->GetMember(ProcedureIdx)->Attributes().Contains(cmaStatic);
}

int32_t TCvpDbEnvironment::FindStaticProcedure(int32_t ClassId, std::u16string_view Name) const {
  const TCvpClass* Class = FLibrary->GetClass(ClassId);
  int32_t Index = Class ? Class->FindMember(Name) : -1;
  return Index >= 0 && Class->GetMember(Index)->Attributes().Contains(cmaStatic) ? Index : -1;
}

const CvxData::TCvxDataType* TCvpDbEnvironment::ColumnType(TCvxRltnIdx RltnIdx, int16_t ColumnNo) const {
  TCvxRelation* Relation = FCatalog ? FCatalog->GetRelation(RltnIdx) : nullptr;
  if (!Relation || ColumnNo < 1 || ColumnNo > Relation->ColumnCount()) return nullptr;
  return Relation->GetColumnDef(ColumnNo)->DataType;
}

bool TCvpDbEnvironment::FindTableColumn(TCvxRltnIdx RltnIdx, const std::u16string& Name, int16_t& ColumnNo,
                                        const CvxData::TCvxDataType*& ResultType) const {
  TCvxRelation* Relation = FCatalog ? FCatalog->GetRelation(RltnIdx) : nullptr;
  ColumnNo = Relation ? Relation->FindColumn(Name, FCaseSensitive) : 0;
  // ResultType is left untouched on failure, so callers may read it only after true.
  if (ColumnNo < 1) return false;
  ResultType = ColumnType(RltnIdx, ColumnNo);
  return true;
}

bool TCvpDbEnvironment::FindTableColumn(const std::u16string& Name, TCvxRltnIdx& RltnIdx, int16_t& ColumnNo,
                                        const CvxData::TCvxDataType*& ResultType) const {
  if (!FCatalog || !FCatalog->FindField(Name, FAvailableRltnIdxs, FCaseSensitive, RltnIdx, ColumnNo)) return false;
  ResultType = ColumnType(RltnIdx, ColumnNo);
  return true;
}

bool TCvpDbEnvironment::FindDbEnumValue(const std::u16string& Name, int32_t& EnumValue) const {
  EnumValue = FCatalog ? FCatalog->GetEnumValue(Name, FAvailableRltnIdxs, FPrimaryRltnIdx) : 0;
  return EnumValue > 0;
}

TCvpProcedure* TCvpDbEnvironment::GetStaticProcedure(int32_t ClassId, int32_t ProcedureId) const {
  // The ids 1 and 2001..9999 name no class with static procedures.
  if (ClassId == 1 || (ClassId >= 2001 && ClassId <= 9999)) return nullptr;
  // Ids next to the excluded range, such as 2000 and 10000, are left to the library.
  return FLibrary->GetStaticProcedure(ClassId, ProcedureId);
}
