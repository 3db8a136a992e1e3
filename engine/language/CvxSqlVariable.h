// Named, typed values that bind SQL parameters, the outer references of
// correlated sub-queries and the parameters of statements. A variable list
// is owned by the statement or calculation that made it; expression nodes
// only refer to its variables. Used by one thread at a time, no lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "engine/foundation/CvxData.h"
#include "engine/foundation/kqUtils.h"

// The column type a variable without a type reports.
constexpr int8_t CVX_VARIABLE_UNTYPED = -99;

class TCvxSqlVariable {
 public:
  // An unassigned value; DataType may be nil while the type is still open.
  TCvxSqlVariable(const std::u16string& Name, const CvxData::TCvxDataType* DataType);
  // Destroy: releases the value.
  ~TCvxSqlVariable();
  TCvxSqlVariable(const TCvxSqlVariable&) = delete;
  TCvxSqlVariable& operator=(const TCvxSqlVariable&) = delete;

  // Same name and data type, unassigned value (the value is not copied).
  static std::unique_ptr<TCvxSqlVariable> CreateCopy(const TCvxSqlVariable& Source);
  std::unique_ptr<TCvxSqlVariable> Clone() const { return CreateCopy(*this); }

  const std::u16string& Name() const { return FName; }
  const CvxData::TCvxDataType* DataType() const { return FDataType; }
  TCvxDataValue& Value() { return FValue; }
  const TCvxDataValue& Value() const { return FValue; }
  // The data type's column type, CVX_VARIABLE_UNTYPED without a type.
  int8_t ColumnType() const;

  // Releases the value and takes the new type; the value stays unassigned.
  void SetDataType(const CvxData::TCvxDataType* DataType);
  // Takes the new type and keeps a value the variable holds, converted
  // explicitly into it: a parameter set before its statement is prepared
  // keeps its value when the statement types it after a column. Raises the
  // conversion's error when the value does not fit the type.
  void Retype(const CvxData::TCvxDataType* DataType);
  // The next four need a type: without one they raise engine error 144 with
  // the variable's name.
  // Assigns Value (of DataType) through the variable's type, converting as it does.
  void SetValue(const TCvxDataValue& Value, const CvxData::TCvxDataType* DataType);
  // Assigns the variable's value into Value, which then holds a value of the
  // variable's type.
  void GetValue(TCvxDataValue& Value) const;
  // The value converted implicitly into DataType; an unassigned variable
  // leaves Value unassigned. A text goes into a text type of any collation:
  // one parameter may feed columns of different collations.
  void GetValueAs(TCvxDataValue& Value, const CvxData::TCvxDataType* DataType) const;
  // The variable's own value when GetValueAs into DataType would copy it
  // unchanged, so a caller may read it in place; null when the reading
  // would change or check anything (unset, null, another type, a reference,
  // a text longer than its type).
  const TCvxDataValue* ValueAsIs(const CvxData::TCvxDataType* DataType) const;
  // The other variable's value converted explicitly into this variable's type.
  void AssignValue(const TCvxSqlVariable& Variable);
  // A null value; nothing when the variable has no type.
  void SetNull();
  // Releases the value.
  void Clear();

 private:
  // The type, or engine error 144 with the name.
  const CvxData::TCvxDataType& CheckedType() const;

  std::u16string FName;
  const CvxData::TCvxDataType* FDataType;
  TCvxDataValue FValue;
};

class TCvxSqlVariableList {
 public:
  TCvxSqlVariableList() = default;
  TCvxSqlVariableList(const TCvxSqlVariableList&) = delete;
  TCvxSqlVariableList& operator=(const TCvxSqlVariableList&) = delete;

  // A list of clones of every variable of Source (names and types, no values).
  static std::unique_ptr<TCvxSqlVariableList> CreateCopy(const TCvxSqlVariableList& Source);

  int32_t Count() const { return FVariables.Count(); }
  // The list takes ownership.
  void AddVariable(std::unique_ptr<TCvxSqlVariable> Variable) { FVariables.Add(std::move(Variable)); }
  // The first variable named Name (CompareIdentifiers), nil when none.
  TCvxSqlVariable* FindVariable(const std::u16string& Name) const;
  // 0-based; a bad index raises EListError.
  TCvxSqlVariable* GetVariable(int32_t Index) const { return FVariables.GetItem(Index); }

 private:
  TkqObjectList<TCvxSqlVariable> FVariables{true};
};
