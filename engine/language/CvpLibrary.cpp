/*
 * Keeps the registry of the language's classes, enumerations and dot procedures, and passes calls
 * of built-in procedures on to a class or to an object on the value stack. Searches by name mostly
 * yield a 1-based id, with 0 for no match, and the getters turn such an id back into a pointer or
 * null. Removing an entry must not shift the others, so a slot in the middle is emptied, and loops
 * over classes and enumerations have to expect null slots.
 */
#include "CvpLibrary.h"

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxCommon.h"

namespace {

bool SameName(std::u16string_view A, std::u16string_view B) { return CompareIdentifiers(A, B) == 0; }

// Frees the entry of a registration list whose id is Id (1-based). The slot
// of the last entry goes; any other slot stays empty so later ids keep
// their entries.
template <class T>
void FreeSlot(TkqObjectList<T>& List, int32_t Id) {
  // Id 0 is what a failed search returns, so removing an unknown name does nothing. With ids 1 to
  // 3, removing 3 shortens the list and frees that id for the next entry, while removing 2 leaves
  // an empty slot and id 3 stays valid.
  if (Id < 1) return;
  if (Id == List.Count())
    List.Delete(Id - 1);
  else
    List.SetItem(Id - 1, nullptr);
}

template <class T>
T* SlotOf(const TkqObjectList<T>& List, int32_t Id) {
  // An id out of range and an emptied slot look the same to the caller: both give null.
  return Id >= 1 && Id <= List.Count() ? List.GetItem(Id - 1) : nullptr;
}

// The object held by the stack entry at Delta; engine error 126 when nil.
TCvpObject& ObjectAt(TCvpValueStack& Arguments, int32_t Delta) {
  void* Obj = Arguments.GetStackDataType(Delta)->GetObject(*Arguments.GetStackDataValue(Delta));
  if (!Obj) throw ECvxEngine(126, TkqFormatArgs{});
  return *static_cast<TCvpObject*>(Obj);
}

}  // namespace

// ---------------------------------------------------------------------------
// Built-in procedures

void TCvpBuiltInProcedure::ExecuteStatic(TCvpContext*, const TCvpClass* CvpClass, TCvpValueStack& Arguments) const {
  if (CvpClass) CvpClass->ExecuteProcedure(this, Arguments);
}

void TCvpBuiltInProcedure::ExecuteNonStatic(TCvpContext*, TCvpValueStack& Arguments) const {
  // The object was pushed before its arguments: with two parameters it lies at -3.
  ObjectAt(Arguments, -(ParameterCount() + 1)).ExecuteProcedure(this, Arguments);
  Arguments.Pop(1);
}

void TCvpBuiltInProcedure::ExecuteSetProperty(TCvpContext*, TCvpValueStack& Arguments) const {
  // The new value is on top and the object directly below it.
  ObjectAt(Arguments, -2).SetObjectProperty(this, Arguments);
  Arguments.Pop(1);
}

// ---------------------------------------------------------------------------
// Library

TCvpLibrary::~TCvpLibrary() {
  while (FClasses.Count() > 0) FClasses.Delete(FClasses.Count() - 1);
}

int16_t TCvpLibrary::AddClass(std::unique_ptr<TCvpClass> CvpClass) {
  // The plain pointer is kept because the unique_ptr is empty after the move, and the id is known
  // only once Add has returned the index: index 0 gives id 1.
  TCvpClass* Added = CvpClass.get();
  int16_t Id = static_cast<int16_t>(FClasses.Add(std::move(CvpClass)) + 1);
  Added->SetId(Id);
  return Id;
}

void TCvpLibrary::AddEnumeration(std::unique_ptr<TCvxEnumType> Enumeration) {
  FEnumerations.Add(std::move(Enumeration));
}

void TCvpLibrary::AddDotProcedure(std::unique_ptr<TCvpBuiltInProcedure> DotProcedure) {
  FDotProcedures.Add(std::move(DotProcedure));
}

void TCvpLibrary::RemoveClass(std::u16string_view EnglishName) {
  FreeSlot(FClasses, FindClass(EnglishName, {tlnEnglish}));
}

void TCvpLibrary::RemoveEnumeration(std::u16string_view Name) { FreeSlot(FEnumerations, FindEnumeration(Name)); }

void TCvpLibrary::Clear() {
  // Enumerations are not cleared and keep their ids.
  FDotProcedures.Clear();
  FClasses.Clear();
}

int16_t TCvpLibrary::FindClass(std::u16string_view Name, TCvpLanguages Languages) const {
  for (int32_t i = 0; i < FClasses.Count(); ++i) {
    const TCvpClass* Class = FClasses.GetItem(i);
    if (!Class) continue;
    // The language set decides which of the two names is compared, and an empty set matches
    // nothing. If several classes match, the lowest id wins.
    if ((Languages.Contains(tlnEnglish) && SameName(Class->EnglishName(), Name)) ||
        (Languages.Contains(tlnGerman) && SameName(Class->GermanName(), Name)))
      return static_cast<int16_t>(i + 1);
  }
  return 0;
}

int16_t TCvpLibrary::FindEnumeration(std::u16string_view Name) const {
  for (int32_t i = 0; i < FEnumerations.Count(); ++i) {
    const TCvxEnumType* Enumeration = FEnumerations.GetItem(i);
    if (Enumeration && SameName(Enumeration->Name(), Name)) return static_cast<int16_t>(i + 1);
  }
  return 0;
}

int32_t TCvpLibrary::FindDotProcedure(std::u16string_view Name, TCvpLanguages) const {
  // Dot procedures are not removed singly, so no slot is emptied and no null test is made. The
  // language set has no influence on this search.
  for (int32_t i = 0; i < FDotProcedures.Count(); ++i)
    if (SameName(FDotProcedures.GetItem(i)->Name(), Name)) return i + 1;
  return 0;
}

bool TCvpLibrary::FindStaticDefaultProcedure(std::u16string_view Name, int16_t& ClassId, int32_t& ProcedureIdx,
                                             TCvpLanguages) const {
  bool Found = false;
  // The search goes on after a hit, so the last match wins: if default classes 2 and 5 both have
  // the member, ClassId becomes 5. Without a match both output arguments keep their values.
  for (int32_t i = 0; i < FClasses.Count(); ++i) {
    const TCvpClass* Class = FClasses.GetItem(i);
    if (!Class || !Class->IsDefault()) continue;
    int32_t Member = Class->FindMember(Name);
    if (Member < 0) continue;
    ClassId = static_cast<int16_t>(i + 1);
    ProcedureIdx = Member;
    Found = true;
  }
  return Found;
}

TCvpClass* TCvpLibrary::GetClass(int32_t ClassId) const { return SlotOf(FClasses, ClassId); }

const TCvxEnumType* TCvpLibrary::GetEnumeration(int32_t Id) const { return SlotOf(FEnumerations, Id); }

// Index counts from 0, unlike the ids of classes and enumerations, hence the added 1.
TCvpBuiltInProcedure* TCvpLibrary::GetDotProcedure(int32_t Index) const { return SlotOf(FDotProcedures, Index + 1); }

TCvpProcedure* TCvpLibrary::GetStaticProcedure(int32_t ClassId, int32_t ProcedureIdx) const {
  const TCvpClass* Class = GetClass(ClassId);
  return Class ? Class->GetProcedure(ProcedureIdx) : nullptr;
}

const TCvpArrayClass* TCvpLibrary::GetArrayClass(const CvxData::TCvxDataType* DataType) const {
  for (int32_t i = 0; i < FClasses.Count(); ++i) {
    // The cast gives null for an emptied slot as well as for a class that is no array class, so
    // one test covers both. Element types match only if they are the same type object.
    const auto* ArrayClass = dynamic_cast<const TCvpArrayClass*>(FClasses.GetItem(i));
    if (ArrayClass && ArrayClass->ElementType() == DataType) return ArrayClass;
  }
  return nullptr;
}

TCvpLibrary& CvpLibrary() {
  // Never destroyed: the sessions still open at exit are closed by a static
  // destructor that may run after this object's would, and use it.
  static TCvpLibrary& Library = *new TCvpLibrary;
  return Library;
}
