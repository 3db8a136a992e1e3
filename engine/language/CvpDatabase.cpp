/*
 * Lets the language reach open tables as objects and walk their records. A database object turns a
 * member id into a list position and puts the cursor found there into the result slot; a member
 * called on that cursor goes to its accessor, which moves, reads or writes the record. Since
 * positions link the two, the cursors must be added to a database object in the order in which its
 * class got its members. Arguments and results travel on the value stack, addressed by negative
 * offsets from its top.
 */
#include "CvpDatabase.h"

#include "engine/foundation/CvxCommon.h"
#include "engine/tables/CvxRelation.h"
#include "engine/language/CvpLibrary.h"

using CvxData::TCvxDataType;

namespace {

// The call's result slot: below the arguments and the object.
int32_t ResultSlot(const TCvpProcedure* CvpProcedure) { return -(CvpProcedure->ParameterCount() + 2); }

// From the top down come the arguments, the object and then the slot: without parameters the slot
// is at -2, with one parameter at -3. The caller of the procedure must have left it there empty;
// the cell returned is the one to fill.
TCvxDataValue* ReplaceResult(TCvpValueStack& Arguments, const TCvpProcedure* CvpProcedure,
                             const TCvxDataType* DataType) {
  return Arguments.ReplaceEmptyStackItem(ResultSlot(CvpProcedure), DataType);
}

// The highest relation index in use, 0 when none (the catalog's GetMaxRltnIdx).
TCvxRltnIdx GetMaxRltnIdx(ICvpCatalog& Catalog) {
  const TCvxRltnIdxSet& InUse = Catalog.LegalFiles();
  // Runs downwards so that the first hit is the highest index; with 1 and 4 in use it stops at 4,
  // and the gap does not matter.
  for (int32_t RltnIdx = CVX_MAX_RLTN_IDX; RltnIdx >= 1; --RltnIdx)
    if (RltnIdxInSet(InUse, RltnIdx)) return static_cast<TCvxRltnIdx>(RltnIdx);
  return 0;
}

[[noreturn]] void RaiseNoObject() { throw ECvxEngine(126, TkqFormatArgs{}); }

}  // namespace

// ---------------------------------------------------------------------------
// Database class and object

TCvpDatabaseClass::TCvpDatabaseClass(std::u16string EnglishName, std::u16string GermanName,
                                     const TCvpClass* BaseClass, bool IsDefault)
    : TCvpClass(std::move(EnglishName), std::move(GermanName), BaseClass, IsDefault) {}

TCvpDatabaseClass::TCvpDatabaseClass(ICvpCatalog* Catalog)
    : TCvpClass(u"Database", u"Datenbank", nullptr, false), FCatalog(Catalog) {
  const TCvxRltnIdx MaxRltnIdx = GetMaxRltnIdx(*Catalog);
  for (TCvxRltnIdx RltnIdx = 1; RltnIdx <= MaxRltnIdx; ++RltnIdx) {
    // An empty slot between open relations gets no member.
    TCvxRelation* Relation = Catalog->GetRelation(RltnIdx);
    if (!Relation) continue;
    // MemberCount() before the add is the new member's position. With relations 1 and 3 open the
    // ids are 101 and 102, so a gap in the relation indices leaves none in the ids.
    const auto Id = static_cast<int16_t>(CVP_CURSOR_NEXT_ID + MemberCount());
    AddProcedure(std::make_unique<TCvpProcedure>(Id, Relation->StdName(), nullptr, TCvpProcedureAttributes{}, u""));
  }
}

std::unique_ptr<TCvpObject> TCvpDatabaseClass::CreateObject() const {
  return std::make_unique<TCvpDatabaseObject>(this);
}

void TCvpDatabaseClass::ExecuteProcedure(const TCvpProcedure* CvpProcedure, TCvpValueStack& Arguments) const {
  if (CvpProcedure->Id() != CVP_DATABASE_READREC_ID) return;
  void* Object = Arguments.GetStackDataType(-2)->GetObject(*Arguments.GetStackDataValue(-2));
  // An object of another class becomes null in the dynamic_cast and then fails with the same error
  // as a nil cursor.
  auto* Cursor = Object ? dynamic_cast<TCvpCursorObject*>(static_cast<TCvpObject*>(Object)) : nullptr;
  if (!Cursor || !Cursor->Accessor()) RaiseNoObject();
  const auto RecordNo = static_cast<int32_t>(Arguments.GetStackDataType(-1)->GetInteger(*Arguments.GetStackDataValue(-1)));
  // Numbers below 1 are turned away before the accessor sees them, and only after the cursor test,
  // so a nil cursor with record 0 raises 126, not 19.
  if (RecordNo < 1) throw ECvxEngine(19, TkqFormatArgs{});
  CheckEngineResult(Cursor->Accessor()->GotoRecord(RecordNo));
  // Reached only after a successful move; when an error is raised above, both arguments are still
  // on the stack.
  Arguments.Pop(2);
}

TCvpDatabaseObject::TCvpDatabaseObject(const TCvpClass* MyClass) : TCvpObject(MyClass) {}

void TCvpDatabaseObject::AddCursorObject(TCvpCursorObject* Cursor) { FCursors.push_back(Cursor); }

void TCvpDatabaseObject::ExecuteProcedure(const TCvpProcedure* CvpProcedure, TCvpValueStack& Arguments) {
  // Id 101 is position 0 and id 103 position 2; id 100 gives -1 and fails like a position past the
  // last cursor.
  const int32_t Position = CvpProcedure->Id() - CVP_CURSOR_NEXT_ID;
  if (Position < 0 || Position >= CursorCount()) RaiseNoObject();
  TCvpCursorObject* Cursor = FCursors[static_cast<size_t>(Position)];
  // The cursor's own class serves as the data type of the slot. Only a pointer is stored, and the
  // cursor stays with its owner.
  TCvxDataValue* Result = ReplaceResult(Arguments, CvpProcedure, Cursor->MyClass());
  Cursor->MyClass()->SetObject(*Result, Cursor);
}

// ---------------------------------------------------------------------------
// Cursor class and object

TCvpCursorClass::TCvpCursorClass() : TCvpClass(u"Cursor", u"Kursor", nullptr, false) {
  AddProcedure(std::make_unique<TCvpBuiltInProcedure>(CVP_CURSOR_BEGIN_ID, u"Begin", nullptr,
                                                      TCvpProcedureAttributes{}, u""));
  AddProcedure(std::make_unique<TCvpBuiltInProcedure>(CVP_CURSOR_NEXT_ID, u"Next",
                                                      TCvxDataType::GetCorvoPLDataType(ctBoolean),
                                                      TCvpProcedureAttributes{}, u""));
}

TCvpCursorClass::TCvpCursorClass(std::u16string EnglishName, bool IsDefault, const TCvpClass* BaseClass,
                                 std::u16string GermanName)
    : TCvpClass(std::move(EnglishName), std::move(GermanName), BaseClass, IsDefault) {}

std::unique_ptr<TCvpObject> TCvpCursorClass::CreateObject() const {
  return std::make_unique<TCvpCursorObject>(this, nullptr);
}

TCvpCursorObject::TCvpCursorObject(const TCvpClass* MyClass, ICvpCursorAccessor* Accessor)
    : TCvpObject(MyClass), FAccessor(Accessor) {}

ICvpCursorAccessor& TCvpCursorObject::CheckedAccessor() const {
  if (!FAccessor) RaiseNoObject();
  return *FAccessor;
}

// FAccessor is used without a test, so CheckedAccessor() has to run first, as both callers do.
bool TCvpCursorObject::IsColumnId(int16_t Id) const { return Id >= 1 && Id <= FAccessor->Relation()->ColumnCount(); }

void TCvpCursorObject::ExecuteProcedure(const TCvpProcedure* CvpProcedure, TCvpValueStack& Arguments) {
  ICvpCursorAccessor& Accessor = CheckedAccessor();
  const int16_t Id = CvpProcedure->Id();
  if (IsColumnId(Id)) {
    TCvxDataValue* Result = ReplaceResult(Arguments, CvpProcedure, Accessor.GetDataType(Id));
    CheckEngineResult(Accessor.GetFieldValue(0, Id, *Result));
  } else if (Id == CVP_CURSOR_BEGIN_ID) {
    Accessor.ToBoT();
    // "Begin" is declared without a result type, yet its slot is filled too, with an Int64 0.
    const TCvxDataType* IntType = TCvxDataType::GetCorvoPLDataType(ctInt64);
    IntType->SetInteger(*ReplaceResult(Arguments, CvpProcedure, IntType), 0);
  } else if (Id == CVP_CURSOR_NEXT_ID) {
    const int16_t Moved = Accessor.Next();
    // A record reached (0) and no further record (-19) are both normal and become 1 and 0 in the
    // Boolean result. Any other code raises CVX_INTERNAL_EXCEPTION instead of the accessor's own
    // code.
    if (Moved != 0 && Moved != -19) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
    const TCvxDataType* BoolType = TCvxDataType::GetCorvoPLDataType(ctBoolean);
    BoolType->SetInteger(*ReplaceResult(Arguments, CvpProcedure, BoolType), Moved == 0 ? 1 : 0);
  }
}

void TCvpCursorObject::SetObjectProperty(const TCvpProcedure* Member, TCvpValueStack& Arguments) {
  ICvpCursorAccessor& Accessor = CheckedAccessor();
  const int16_t Id = Member->Id();
  if (!IsColumnId(Id)) return;
  // Edit is called from browse state only; an append or edit already under way goes on, so
  // assignments to several columns gather in the same record.
  if (Accessor.CurrentEditState() == CVP_EDIT_STATE_BROWSE) CheckEngineResult(Accessor.Edit());
  // The value is read in place at -1; nothing is popped here.
  CheckEngineResult(Accessor.PutFieldValue(Id, *Arguments.GetStackDataValue(-1), Arguments.GetStackDataType(-1)));
}
