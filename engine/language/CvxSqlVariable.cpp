#include "CvxSqlVariable.h"

#include <typeinfo>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/language/CvxSyntaxEdits.h"

using CvxData::TCvxDataType;

namespace {

// A value of an integer type read into a value of the very same type, as a
// point SELECT's parameter is read into its bound at every run: when the
// value holds that type's own code (no reference), the conversion comes
// down to these steps, its narrowing being the identity. False for anything
// else, which the conversion takes.
bool IsOwnInteger(const TCvxDataValue& From, const TCvxDataType& Type) {
  if (typeid(Type) != typeid(TCvxIntegerType) || From.ColumnType != Type.ColumnType()) return false;
  const TCvxColumnType Code = Type.ColumnType();
  return Code == ctLongInt || Code == ctInt64 || Code == ctInt16 || Code == ctByte;
}

bool ReadSameInteger(const TCvxDataValue& From, TCvxDataValue& To, const TCvxDataType& Type) {
  if (!IsOwnInteger(From, Type)) return false;
  if (Type.IsNull(From))
    Type.SetNull(To);
  else
    Type.SetInteger(To, Type.GetInteger(From));
  return true;
}

// An ANSI text of its type's own code within the type's length: copying it
// into the same type keeps every character.
bool IsWholeAnsiText(const TCvxDataValue& Value, const TCvxDataType& Type) {
  if (typeid(Type) != typeid(TCvxAnsiStringType) || Value.ColumnType != Type.ColumnType()) return false;
  const auto& Text = static_cast<const TCvxAnsiStringType&>(Type);
  return Text.GetLength(Value) <= Text.MaxLength();
}

}  // namespace

TCvxSqlVariable::TCvxSqlVariable(const std::u16string& Name, const TCvxDataType* DataType)
    : FName(Name), FDataType(DataType) {
  TCvxDataType::InitValue(FValue);
}

TCvxSqlVariable::~TCvxSqlVariable() { Clear(); }

std::unique_ptr<TCvxSqlVariable> TCvxSqlVariable::CreateCopy(const TCvxSqlVariable& Source) {
  return std::make_unique<TCvxSqlVariable>(Source.FName, Source.FDataType);
}

int8_t TCvxSqlVariable::ColumnType() const {
  return FDataType ? static_cast<int8_t>(FDataType->ColumnType()) : CVX_VARIABLE_UNTYPED;
}

void TCvxSqlVariable::SetDataType(const TCvxDataType* DataType) {
  if (DataType != FDataType) NoteSyntaxEdit();
  Clear();
  FDataType = DataType;
}

void TCvxSqlVariable::Retype(const TCvxDataType* DataType) {
  if (!FValue.Assigned || !FDataType || !DataType || DataType == FDataType) return SetDataType(DataType);
  TCvxDataType::Convert(FValue, FDataType, DataType, true);
  NoteSyntaxEdit();
  FDataType = DataType;
}

const TCvxDataType& TCvxSqlVariable::CheckedType() const {
  if (!FDataType) throw ECvxEngine(144, FName);
  return *FDataType;
}

void TCvxSqlVariable::SetValue(const TCvxDataValue& Value, const TCvxDataType* DataType) {
  CheckedType().Assign(FValue, Value, DataType);
}

void TCvxSqlVariable::GetValue(TCvxDataValue& Value) const { CheckedType().Assign(Value, FValue, FDataType); }

void TCvxSqlVariable::GetValueAs(TCvxDataValue& Value, const TCvxDataType* DataType) const {
  const TCvxDataType& Type = CheckedType();
  // Converting would turn "never set" into null or a default; the expression
  // layer must see that no value was given.
  if (!FValue.Assigned)
    DataType->DoneValue(Value);
  else if (DataType != &Type || !ReadSameInteger(FValue, Value, Type))
    TCvxDataType::Convert(FValue, Value, &Type, DataType,
                          CvxData::IsStringType(&Type) && CvxData::IsStringType(DataType));
}

const TCvxDataValue* TCvxSqlVariable::ValueAsIs(const TCvxDataType* DataType) const {
  if (!FValue.Assigned || !FDataType || DataType != FDataType || FDataType->IsNull(FValue)) return nullptr;
  // A null would become a default in a type without nulls: it takes the
  // conversion.
  return IsOwnInteger(FValue, *FDataType) || IsWholeAnsiText(FValue, *FDataType) ? &FValue : nullptr;
}

void TCvxSqlVariable::AssignValue(const TCvxSqlVariable& Variable) {
  const TCvxDataType& Type = CheckedType();
  const TCvxDataType& OtherType = Variable.CheckedType();
  if (!Variable.FValue.Assigned)
    Type.DoneValue(FValue);
  else
    TCvxDataType::Convert(Variable.FValue, FValue, &OtherType, &Type, true);
}

void TCvxSqlVariable::SetNull() {
  if (FDataType) FDataType->SetNull(FValue);
}

void TCvxSqlVariable::Clear() {
  if (FDataType)
    FDataType->DoneValue(FValue);
  else
    TCvxDataType::InitValue(FValue);
}

std::unique_ptr<TCvxSqlVariableList> TCvxSqlVariableList::CreateCopy(const TCvxSqlVariableList& Source) {
  auto List = std::make_unique<TCvxSqlVariableList>();
  for (int32_t i = 0; i < Source.Count(); ++i) List->AddVariable(Source.GetVariable(i)->Clone());
  return List;
}

TCvxSqlVariable* TCvxSqlVariableList::FindVariable(const std::u16string& Name) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (CompareIdentifiers(GetVariable(i)->Name(), Name) == 0) return GetVariable(i);
  return nullptr;
}
