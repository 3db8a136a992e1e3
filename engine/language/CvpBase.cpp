/*
 * Keeps the runtime data of an interpreted language: the value stack, variables, procedures with
 * their locals, classes, arrays, and the modules and jobs that hold them. Code pushes typed cells
 * and addresses them by negative offsets from the top; each cell is finished through the data type
 * stored beside it. Class values carry a bare object pointer, while the variable that adopted the
 * object keeps it alive. Arrays store their elements as raw bytes and point one work value at an
 * element, so that the element type itself does the reading and writing.
 */
#include "CvpBase.h"

#include <cstring>
#include <limits>
#include <utility>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxCommon.h"

using CvxData::TCvxDataType;
using TType = const TCvxDataType*;

namespace {

constexpr int32_t kInitialStackSize = 100;
constexpr int32_t kStackGrowth = 30;

// The item at Index, or nil outside the list.
template <typename T>
T* ItemOrNil(const TkqObjectList<T>& List, int32_t Index) {
  return Index >= 0 && Index < List.Count() ? List.GetItem(Index) : nullptr;
}

// The position of the first item named Name, or -1.
template <typename T>
int32_t FindByName(const TkqObjectList<T>& List, std::u16string_view Name) {
  // Items are searched in the order they were added, so the first of several equal names wins. The
  // list must hold no null items.
  for (int32_t I = 0; I < List.Count(); ++I)
    if (CompareIdentifiers(List.GetItem(I)->Name(), Name) == 0) return I;
  return -1;
}

// Shared by the array code for bad bounds, a wrong number of indexes and positions outside the
// array.
[[noreturn]] void RaiseOutOfRange() { throw ECvxEngine(81, TkqFormatArgs{}); }

}  // namespace

// ---- TCvpValueStack ----

TCvpValueStack::~TCvpValueStack() { Pop(FStackTop); }

// Only the data type knows how to finish its value; a cell without one is simply set back to
// unassigned. The type stays in the entry, so callers clear or replace it themselves.
void TCvpValueStack::Release(TCvpStackEntry& Entry) {
  if (Entry.DataType)
    Entry.DataType->DoneValue(Entry.Value);
  else
    TCvxDataType::InitValue(Entry.Value);
}

void TCvpValueStack::Reset() {
  // The live cells must be finished through their types first, since assign would just overwrite
  // them.
  Pop(FStackTop);
  FValues.assign(kInitialStackSize, TCvpStackEntry{});
}

// The returned pointer leads into the vector, so it holds only until a later push makes the vector
// grow and move its cells.
TCvxDataValue* TCvpValueStack::Push(TType DataType) {
  // New entries are value-initialized: unassigned cells without a type.
  if (FStackTop == static_cast<int32_t>(FValues.size())) FValues.resize(FValues.size() + kStackGrowth);
  TCvpStackEntry& E = FValues[static_cast<size_t>(FStackTop++)];
  // The cell may have been used by an earlier entry, so it is reset before the new type is
  // attached.
  TCvxDataType::InitValue(E.Value);
  E.DataType = DataType;
  return &E.Value;
}

// The entry has a type but its value stays unassigned, ready for ReplaceEmptyStackItem to give it
// the real type.
void TCvpValueStack::PushEmpty() { Push(TCvxDataType::GetDataType(ctGuid, false, 6)); }

void TCvpValueStack::PushInteger(int64_t Value) {
  TType Int64 = TCvxDataType::GetCorvoPLDataType(ctInt64);
  Int64->SetInteger(*Push(Int64), Value);
}

void TCvpValueStack::PushObject(TCvpObject* Value) {
  CheckPrecondition(Value != nullptr, u"TCvpValueStack.PushObject: no object");
  // The object supplies its own class as the cell's type, hence the check for null above.
  Value->MyClass()->SetObject(*Push(Value->MyClass()), Value);
}

void TCvpValueStack::PushValueReference(TType DataType, uint8_t* Ref) { DataType->SetReference(*Push(DataType), Ref); }

// The cell refers to the caller's value, which must outlive the entry. It must not lie in this
// stack either, because Push may move the cells before the reference is made.
void TCvpValueStack::PushValueReference(TCvxDataValue* DataValuePtr, TType DataType) {
  DataType->SetReference(*Push(DataType), *DataValuePtr, DataType);
}

void TCvpValueStack::Pop(int32_t Count) {
  CheckPrecondition(Count >= 0 && Count <= FStackTop, u"TCvpValueStack.Pop: more entries than the stack holds");
  for (; Count > 0; --Count) {
    // The top is lowered before the release, so an entry whose release raises is not finished a
    // second time by a later Pop.
    TCvpStackEntry& E = FValues[static_cast<size_t>(--FStackTop)];
    Release(E);
    E.DataType = nullptr;
  }
}

// Delta counts back from the top: with three entries, -1 is the last pushed, -3 the first, and 0
// or -4 raises.
TCvpStackEntry& TCvpValueStack::Entry(int32_t Delta) {
  CheckPrecondition(Delta < 0 && -Delta <= FStackTop, u"TCvpValueStack: no entry at this position");
  return FValues[static_cast<size_t>(FStackTop + Delta)];
}

const TCvpStackEntry& TCvpValueStack::Entry(int32_t Delta) const {
  return const_cast<TCvpValueStack*>(this)->Entry(Delta);
}

TType TCvpValueStack::GetStackDataType(int32_t Delta) const { return Entry(Delta).DataType; }

TCvxDataValue* TCvpValueStack::GetStackDataValue(int32_t Delta) { return &Entry(Delta).Value; }

// Changes the type alone. The value must already suit the new type, because that type will finish
// it later.
void TCvpValueStack::SetStackDataType(int32_t Delta, TType DataType) { Entry(Delta).DataType = DataType; }

// The entry keeps its place and its type; only the value is given up.
void TCvpValueStack::ClearStackItem(int32_t Delta) { Release(Entry(Delta)); }

TCvxDataValue* TCvpValueStack::ReplaceEmptyStackItem(int32_t Delta, TType DataType) {
  TCvpStackEntry& E = Entry(Delta);
  // Must run while the old type is still in the entry, or the new type would finish a value it did
  // not make.
  Release(E);
  E.DataType = DataType;
  return &E.Value;
}

// ---- variables, parameters, procedures ----

TCvpVariable::TCvpVariable(std::u16string Name, TType DataType) : FName(std::move(Name)), FDataType(DataType) {
  TCvxDataType::InitValue(FDataValue);
}

TCvpVariable::~TCvpVariable() {
  // Runs before the members are destroyed, so the objects in FOwnedObjects still exist while the
  // cell is finished.
  if (FDataType) FDataType->DoneValue(FDataValue);
}

// The cell gets the bare pointer and FOwnedObjects the ownership. Objects adopted earlier stay
// alive until ReleaseObject or the end of the variable.
void TCvpVariable::AdoptObject(std::unique_ptr<TCvpObject> Object) {
  CheckPrecondition(FDataType != nullptr, u"TCvpVariable.AdoptObject: variable without type");
  FDataType->SetObject(FDataValue, Object.get());
  FOwnedObjects.push_back(std::move(Object));
}

// Frees the object but leaves the cell alone, so the caller has to reset a cell that still points
// to it. An object not owned here is ignored.
void TCvpVariable::ReleaseObject(const TCvpObject* Object) {
  std::erase_if(FOwnedObjects, [Object](const std::unique_ptr<TCvpObject>& Owned) { return Owned.get() == Object; });
}

void TCvpVariable::InitArray() {
  const auto* ArrayClass = dynamic_cast<const TCvpArrayClass*>(FDataType);
  // A cell that already has its array is left alone, so repeated calls neither replace nor resize
  // it.
  if (!ArrayClass || !TCvxDataType::IsEmpty(FDataValue)) return;
  auto Object = ArrayClass->CreateObject();
  if (!FBounds.empty()) static_cast<TCvpArrayObject&>(*Object).RedimTo(FBounds);
  AdoptObject(std::move(Object));
}

TCvpParameter::TCvpParameter(std::u16string Name, TType DataType, TCvpPassType PassType)
    : TCvpVariable(std::move(Name), DataType), FPassType(PassType) {}

TCvpProcedure::TCvpProcedure(int16_t Id, std::u16string Name, TType DataType, TCvpProcedureAttributes Attributes,
                             std::u16string Description)
    : FId(Id),
      FName(std::move(Name)),
      FResultType(DataType),
      FAttributes(Attributes),
      FParameters(std::make_unique<TkqObjectList<TCvpParameter>>(true)),
      FDescription(std::move(Description)) {}

// An in parameter A and a by-reference parameter B, both of a type named T, give "A:T; var B:T".
std::u16string TCvpProcedure::Signature() const {
  std::u16string Text;
  for (int32_t I = 0; I < ParameterCount(); ++I) {
    const TCvpParameter* P = FParameters->GetItem(I);
    if (I > 0) Text += u"; ";
    if (P->PassType() != tppIn) Text += u"var ";
    Text += P->Name() + u":";
    if (P->DataType()) Text += P->DataType()->CvpName();
  }
  return Text;
}

void TCvpProcedure::AddLocalVariable(std::unique_ptr<TCvpVariable> Variable) {
  FLocalVariables.Add(std::move(Variable));
}

// Replaces the whole list and frees the former parameters. With a null list, FindParameter and
// GetParameter find nothing.
void TCvpProcedure::SetParameters(std::unique_ptr<TkqObjectList<TCvpParameter>> Value) {
  FParameters = std::move(Value);
}

void TCvpProcedure::SetMandatoryParamCount(int32_t ParamCount) {
  // With five parameters and a count of 3, those at 3 and 4 become optional; a negative count
  // makes all of them optional. The flag is never taken back, so a later call with a higher count
  // changes nothing.
  for (int32_t I = std::max(ParamCount, 0); I < ParameterCount(); ++I) FParameters->GetItem(I)->SetIsOptional(true);
}

int32_t TCvpProcedure::FindParameter(std::u16string_view Name) const {
  return FParameters ? FindByName(*FParameters, Name) : -1;
}

int32_t TCvpProcedure::FindLocalVariable(std::u16string_view Name) const { return FindByName(FLocalVariables, Name); }

TCvpParameter* TCvpProcedure::GetParameter(int32_t Index) const {
  return FParameters ? ItemOrNil(*FParameters, Index) : nullptr;
}

TCvpVariable* TCvpProcedure::GetLocalVariable(int32_t Index) const { return ItemOrNil(FLocalVariables, Index); }

// Plain locals are finished and given their default again. Array locals go through InitArray,
// which creates an object only for an empty cell.
void TCvpProcedure::InitLocalVariables() {
  for (int32_t I = 0; I < FLocalVariables.Count(); ++I) {
    TCvpVariable* V = FLocalVariables.GetItem(I);
    TType Type = V->DataType();
    if (!Type) continue;
    if (dynamic_cast<const TCvpArrayClass*>(Type)) {
      V->InitArray();
    } else {
      Type->DoneValue(*V->DataValuePtr());
      Type->GetDefault(*V->DataValuePtr());
    }
  }
}

std::vector<TCvxDataValue> TCvpProcedure::TakeLocalValues() {
  std::vector<TCvxDataValue> Saved(static_cast<size_t>(FLocalVariables.Count()));
  for (int32_t I = 0; I < FLocalVariables.Count(); ++I) {
    TCvxDataValue& Cell = *FLocalVariables.GetItem(I)->DataValuePtr();
    Saved[static_cast<size_t>(I)] = Cell;
    // Resets without DoneValue, because the content now belongs to the saved copy. Array objects
    // stay owned by their variables, so the saved pointers remain good.
    TCvxDataType::InitValue(Cell);
  }
  return Saved;
}

// Counterpart of TakeLocalValues: whatever the locals hold now is finished and the saved cells are
// put back by position.
void TCvpProcedure::RestoreLocalValues(std::vector<TCvxDataValue>& Saved) {
  CheckPrecondition(Saved.size() <= static_cast<size_t>(FLocalVariables.Count()),
                    u"TCvpProcedure.RestoreLocalValues: more cells than locals");
  for (size_t I = 0; I < Saved.size(); ++I) {
    TCvpVariable* V = FLocalVariables.GetItem(static_cast<int32_t>(I));
    TCvxDataValue& Cell = *V->DataValuePtr();
    if (TType Type = V->DataType()) {
      if (dynamic_cast<const TCvpArrayClass*>(Type)) {
        // Frees the array that the local got since the values were taken. The pointer is read from
        // the cell, so this must come before the cell is finished; the saved array is a separate
        // entry and survives.
        if (!TCvxDataType::IsEmpty(Cell)) V->ReleaseObject(static_cast<TCvpObject*>(Type->GetObject(Cell)));
      }
      Type->DoneValue(Cell);
    }
    Cell = Saved[I];
    // Leaves the content with one holder, the local, so the saved cell cannot give it up a second
    // time.
    TCvxDataType::InitValue(Saved[I]);
  }
}

// ---- objects and classes ----

TCvpObject::TCvpObject(const TCvpClass* MyClass) : FMyClass(MyClass) {}

// The base object has nothing to set: the call does nothing and leaves the arguments on the stack.
void TCvpObject::SetObjectProperty(const TCvpProcedure*, TCvpValueStack&) {}

void TCvpObject::ExecuteProcedure(const TCvpProcedure*, TCvpValueStack&) {}

TCvpClass::TCvpClass(std::u16string EnglishName, std::u16string GermanName, const TCvpClass* BaseClass, bool IsDefault)
    : TCvxDataType(CVP_CLASS_COLUMN_TYPE, true, 6),
      FEnglishName(std::move(EnglishName)),
      FGermanName(std::move(GermanName)),
      FIsDefault(IsDefault),
      FBaseClass(BaseClass) {}

int32_t TCvpClass::MemberCount() const { return FMembers.Count() + (FBaseClass ? FBaseClass->MemberCount() : 0); }

// Own members are numbered after the inherited ones, so adding to a base class shifts the indexes
// in classes derived from it. Indexes are stable only once the bases are complete.
void TCvpClass::AddProcedure(std::unique_ptr<TCvpProcedure> CvpProcedure) { FMembers.Add(std::move(CvpProcedure)); }

int32_t TCvpClass::FindMember(std::u16string_view Name) const {
  if (FBaseClass) {
    // Inherited members win: one of the same name in this class cannot be found by name, only by
    // index.
    if (const int32_t Index = FBaseClass->FindMember(Name); Index >= 0) return Index;
  }
  const int32_t Own = FindByName(FMembers, Name);
  return Own < 0 ? -1 : Own + (FBaseClass ? FBaseClass->MemberCount() : 0);
}

TCvpProcedure* TCvpClass::GetMember(int32_t Index) const {
  // With four inherited members, index 5 is this class's second own member, and indexes 0 to 3 are
  // passed to the base.
  const int32_t Inherited = FBaseClass ? FBaseClass->MemberCount() : 0;
  if (Index < Inherited) return Index >= 0 ? FBaseClass->GetMember(Index) : nullptr;
  return ItemOrNil(FMembers, Index - Inherited);
}

std::unique_ptr<TCvpObject> TCvpClass::CreateObject() const { return std::make_unique<TCvpObject>(this); }

void TCvpClass::ExecuteProcedure(const TCvpProcedure*, TCvpValueStack&) const {}

bool TCvpClass::IsValueOfType(const TCvxDataValue& Value) const {
  // Accepts an assigned value of any class; whether the object belongs to this one is not tested.
  return Value.Assigned && Value.ColumnType == CVP_CLASS_COLUMN_TYPE;
}

// The stored value is the pointer, so this is also the element size in an array of objects.
int16_t TCvpClass::GetDataSize() const { return static_cast<int16_t>(sizeof(void*)); }

bool TCvpClass::GetHasNullByte() const { return false; }

std::u16string TCvpClass::GetSqlName() const { return FEnglishName; }

std::u16string TCvpClass::GetCvpName() const { return FEnglishName; }

void TCvpClass::GetDefault(TCvxDataValue& ThisValue) const { SetObject(ThisValue, nullptr); }

void TCvpClass::GetMaximum(TCvxDataValue&) const {}

void TCvpClass::GetMinimum(TCvxDataValue&) const {}

int32_t TCvpClass::GetSize(const TCvxDataValue&) const { return GetDataSize(); }

void TCvpClass::CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const {
  // Copies the pointer, so both cells then refer to the same object.
  SetObject(OtherValue, GetObject(ThisValue));
}

void TCvpClass::SetReference(TCvxDataValue& ThisValue, void* Ref) const {
  MakeReference(ThisValue, CVP_CLASS_COLUMN_TYPE, Ref);
}

void TCvpClass::SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue, TType) const {
  // The referenced cell becomes a class value (holding nil when it was
  // unassigned), so that what is stored through the reference stays its own.
  if (!OtherValue.Assigned) SetObject(OtherValue, nullptr);
  ReferToValue(ThisValue, OtherValue);
}

void TCvpClass::Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue, TType OtherType) const {
  // Assigned is tested first because IsNull, as defined for classes here, reads the pointer
  // without looking at it.
  const bool NoObject = !OtherValue.Assigned || OtherType->IsNull(OtherValue);
  SetObject(ThisValue, NoObject ? nullptr : OtherType->GetObject(OtherValue));
}

bool TCvpClass::IsNull(const TCvxDataValue& ThisValue) const { return GetObject(ThisValue) == nullptr; }

void TCvpClass::SetNull(TCvxDataValue& ThisValue) const { SetObject(ThisValue, nullptr); }

void TCvpClass::SetObject(TCvxDataValue& ThisValue, void* ObjectRef) const {
  // The stored reference may lie anywhere in an array's storage: copy bytes.
  if (IsReference(ThisValue)) return static_cast<void>(std::memcpy(ThisValue.DataPtr, &ObjectRef, sizeof ObjectRef));
  ThisValue.ColumnType = CVP_CLASS_COLUMN_TYPE;
  ThisValue.Assigned = true;
  ThisValue.ObjectValue.ObjectRef = ObjectRef;
}

void* TCvpClass::GetObject(const TCvxDataValue& ThisValue) const {
  if (!IsReference(ThisValue)) return ThisValue.ObjectValue.ObjectRef;
  void* ObjectRef;
  std::memcpy(&ObjectRef, ThisValue.DataPtr, sizeof ObjectRef);
  return ObjectRef;
}

TCvpArrayClass::TCvpArrayClass(std::u16string Name, TType ElementType)
    : TCvpClass(Name, Name, nullptr, false), FElementType(ElementType) {
  // Element positions and the size limit are worked out from a fixed element size, so a type
  // without one is refused here.
  CheckPrecondition(ElementType && ElementType->DataSize() > 0,
                    u"TCvpArrayClass: the element type has no fixed storage size");
}

std::unique_ptr<TCvpObject> TCvpArrayClass::CreateObject() const { return std::make_unique<TCvpArrayObject>(this); }

// ---- array objects ----

TCvpArrayObject::TCvpArrayObject(const TCvpArrayClass* ArrayClass) : TCvpObject(ArrayClass), FRanks{-1} {
  // The array starts with one dimension of upper bound -1, that is, without elements, until
  // RedimTo gives it a shape.
  TCvxDataType::InitValue(FWorkDataValue);
}

int32_t TCvpArrayObject::ElementSize() const { return MyArrayClass()->ElementType()->DataSize(); }

int32_t TCvpArrayObject::ElementCount() const {
  int64_t Count = 1;
  // Indexes start at 0, so a bound of 2 means three elements, and bounds {2, 3} give 3 * 4 = 12.
  // With no dimensions at all the count is 1.
  for (int32_t Bound : FRanks) Count *= int64_t{Bound} + 1;
  return static_cast<int32_t>(Count);
}

// The one work value is shared by all element access; what it points at is good until the next
// call or until the memory is resized.
void TCvpArrayObject::PointWorkValueAt(uint8_t* Element) {
  MyArrayClass()->ElementType()->SetReference(FWorkDataValue, Element);
}

void TCvpArrayObject::Redim(TCvpValueStack& Arguments, int32_t IndexCount) {
  CheckPrecondition(IndexCount >= 0, u"TCvpArrayObject.Redim: negative index count");
  std::vector<int32_t> Ranks;
  for (int32_t K = 0; K < IndexCount; ++K) {
    // The bounds were pushed in order: for two of them the first is at -2 and the second at -1.
    // They stay on the stack for the caller to remove.
    const int32_t Delta = K - IndexCount;
    const int64_t Bound = Arguments.GetStackDataType(Delta)->GetInteger(*Arguments.GetStackDataValue(Delta));
    if (Bound < -1 || Bound >= std::numeric_limits<int32_t>::max()) RaiseOutOfRange();
    Ranks.push_back(static_cast<int32_t>(Bound));
  }
  RedimTo(std::move(Ranks));
}

void TCvpArrayObject::RedimTo(std::vector<int32_t> Ranks) {
  int64_t Count = 1;
  const int64_t Size = ElementSize();
  for (int32_t Bound : Ranks) {
    if (Bound < -1) RaiseOutOfRange();
    Count *= int64_t{Bound} + 1;
    // Checked after each dimension: the byte total before a step is below 2^31 and so the next
    // product fits in 64 bits. Nothing has been changed yet, so a refused shape leaves the array
    // as it was.
    if (Count * Size > std::numeric_limits<int32_t>::max()) RaiseOutOfRange();
  }
  const int32_t OldCount = ElementCount();
  TType ElementType = MyArrayClass()->ElementType();
  // Elements past the new end are finished through their type while their bytes still exist, as
  // the resize merely drops them.
  for (int64_t I = Count; I < OldCount; ++I) {
    PointWorkValueAt(FMemory.data() + I * Size);
    ElementType->DoneValue(FWorkDataValue);
  }
  // Elements keep their linear position, not their indexes: going from bounds {1, 1} to {1, 2},
  // the element at (1, 0) has position 2 and is then found at (0, 2).
  FRanks = std::move(Ranks);
  // Growing zero-fills the new elements; the others keep their bytes.
  FMemory.resize(static_cast<size_t>(Count * Size));
}

uint8_t* TCvpArrayObject::GetElementPtr(TCvpValueStack& Arguments, int32_t StackOffset, int32_t IndexCount) {
  if (IndexCount != Dimension()) RaiseOutOfRange();
  // Single indexes are not held to their own bounds, only the linear position
  // is; 128 bits hold it for any 64-bit indexes, as the strides multiply to
  // less than 2^31.
  __int128 Position = 0;
  for (int32_t K = 0; K < IndexCount; ++K) {
    // StackOffset is the entry just after the indexes: with 0 two indexes lie at -2 and -1, with
    // -1 at -3 and -2, leaving the top entry for something else.
    const int32_t Delta = StackOffset - IndexCount + K;
    const int64_t Index = Arguments.GetStackDataType(Delta)->GetInteger(*Arguments.GetStackDataValue(Delta));
    // The last index varies fastest: with bounds {2, 3} the indexes (1, 2) give 1 * 4 + 2 = 6.
    Position = Position * (int64_t{FRanks[static_cast<size_t>(K)]} + 1) + Index;
  }
  if (Position < 0 || Position >= ElementCount()) RaiseOutOfRange();
  return FMemory.data() + static_cast<int64_t>(Position) * ElementSize();
}

void TCvpArrayObject::GetElement(TCvpValueStack& Arguments, int32_t StackOffset, int32_t IndexCount,
                                 TCvxDataValue& Value) {
  PointWorkValueAt(GetElementPtr(Arguments, StackOffset, IndexCount));
  TType ElementType = MyArrayClass()->ElementType();
  ElementType->Assign(Value, FWorkDataValue, ElementType);
}

void TCvpArrayObject::SetElement(TCvpValueStack& Arguments, int32_t StackOffset, int32_t IndexCount,
                                 const TCvxDataValue& Value, TType DataType) {
  PointWorkValueAt(GetElementPtr(Arguments, StackOffset, IndexCount));
  // The work value is a reference, so assigning to it writes into the array's memory. DataType
  // describes the incoming value and may differ from the element type.
  MyArrayClass()->ElementType()->Assign(FWorkDataValue, Value, DataType);
}

// ---- units ----

namespace CvpBase {

TCvpUnit::TCvpUnit(std::u16string Name, std::u16string FilePath)
    : FName(std::move(Name)), FFilePath(std::move(FilePath)) {}

}  // namespace CvpBase

void TCvpModule::AddGlobalVariable(std::unique_ptr<TCvpVariable> Variable) {
  FGlobalVariables.Add(std::move(Variable));
}

void TCvpModule::AddProcedure(std::unique_ptr<TCvpProcedure> CvpProcedure) { FProcedures.Add(std::move(CvpProcedure)); }

// Gives -1 for an unknown name, which GetVariable answers with null, so the two can be chained.
int32_t TCvpModule::FindGlobalVariable(std::u16string_view Name) const { return FindByName(FGlobalVariables, Name); }

int32_t TCvpModule::FindProcedure(std::u16string_view Name) const { return FindByName(FProcedures, Name); }

TCvpVariable* TCvpModule::GetVariable(int32_t Index) const { return ItemOrNil(FGlobalVariables, Index); }

TCvpProcedure* TCvpModule::GetProcedure(int32_t Index) const { return ItemOrNil(FProcedures, Index); }

void TCvpJob::AddBand(std::unique_ptr<TCvpBand> Band) { FBands.Add(std::move(Band)); }

// Several bands may share a kind; the one added first is returned, or null when there is none.
TCvpBand* TCvpJob::GetFirstBand(TCvpBandKind Kind) const {
  for (int32_t I = 0; I < FBands.Count(); ++I)
    if (FBands.GetItem(I)->AreaKind() == Kind) return FBands.GetItem(I);
  return nullptr;
}
