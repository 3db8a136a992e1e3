#include "CvxSqlVariable.h"

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/language/CvxSyntaxEdits.h"

using CvxData::TCvxDataType;

namespace {

// The integer type itself when Type is one and From holds its own code (no
// reference) of BYTE, SMALLINT, INTEGER or BIGINT: a value of the integer
// type read into a value of the very same type, as a point SELECT's
// parameter is read into its bound at every run, then comes down to these
// steps, its narrowing being the identity. Nil for anything else, which the
// conversion takes. The integer family has the one final class, so the test
// of its family is the test of its class, and the calls bind to it directly.
const TCvxIntegerType* OwnIntegerType(const TCvxDataValue& From, const TCvxDataType& Type) {
  if (!CvxData::IsIntegerType(&Type) || From.ColumnType != Type.ColumnType()) return nullptr;
  const TCvxColumnType Code = Type.ColumnType();
  if (Code != ctLongInt && Code != ctInt64 && Code != ctInt16 && Code != ctByte) return nullptr;
  return static_cast<const TCvxIntegerType*>(&Type);
}

bool ReadSameInteger(const TCvxDataValue& From, TCvxDataValue& To, const TCvxDataType& Type) {
  const TCvxIntegerType* Integer = OwnIntegerType(From, Type);
  if (!Integer) return false;
  if (Integer->IsNull(From))
    Integer->SetNull(To);
  else
    Integer->SetInteger(To, Integer->GetInteger(From));
  return true;
}

// An ANSI text of its type's own code within the type's length: copying it
// into the same type keeps every character. The ANSI family has the one
// final class, as the integer family.
bool IsWholeAnsiText(const TCvxDataValue& Value, const TCvxDataType& Type) {
  if (!CvxData::IsAnsiStringType(&Type) || Value.ColumnType != Type.ColumnType()) return false;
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
  if (!FValue.Assigned || !FDataType || DataType != FDataType) return nullptr;
  // A null would become a default in a type without nulls: it takes the
  // conversion.
  if (const TCvxIntegerType* Integer = OwnIntegerType(FValue, *FDataType))
    return Integer->IsNull(FValue) ? nullptr : &FValue;
  if (!CvxData::IsAnsiStringType(FDataType) || static_cast<const TCvxAnsiStringType*>(FDataType)->IsNull(FValue))
    return nullptr;
  return IsWholeAnsiText(FValue, *FDataType) ? &FValue : nullptr;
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
