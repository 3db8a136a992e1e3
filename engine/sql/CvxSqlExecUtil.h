// Small helpers the SQL execution units share: a value cell released with
// its type, the classification of an expression as a single column or a
// lone parameter, and a lone parameter's value read in place.
#pragma once
#include <typeinfo>

#include "engine/foundation/CvxData.h"
#include "engine/language/CvxExpression.h"
#include "engine/language/CvxSqlVariable.h"

// A value of one data type, released when it goes out of scope.
class TSqlValueCell {
 public:
  explicit TSqlValueCell(const CvxData::TCvxDataType* Type) : FType(Type) { CvxData::TCvxDataType::InitValue(Value); }
  ~TSqlValueCell() {
    if (FType) FType->DoneValue(Value);
  }
  TSqlValueCell(const TSqlValueCell&) = delete;
  TSqlValueCell& operator=(const TSqlValueCell&) = delete;
  const CvxData::TCvxDataType* Type() const { return FType; }

  TCvxDataValue Value;

 private:
  const CvxData::TCvxDataType* FType;
};

// The factor as a simple factor, or nil: told by its exact type first, as
// every row asks; any other type still takes the cast.
inline TCvxSimpleFactor* SimpleFactorOf(TCvxFactor* Factor) {
  if (Factor && typeid(*Factor) == typeid(TCvxSimpleFactor)) return static_cast<TCvxSimpleFactor*>(Factor);
  return dynamic_cast<TCvxSimpleFactor*>(Factor);
}

// A lone parameter, signed or not: its value is set whole at every row
// (or the cell emptied when it has none), whatever the cell held before.
inline bool IsLoneParameter(const TCvxExpression& Value) {
  const TCvxTerm* Term = Value.Term();
  return !Value.Expression() && Term && !Term->Term() && Term->Factor() && Term->Factor()->IsParam();
}

// The value of a lone parameter without a minus, when calculating it would
// only copy the parameter's value unchanged into a cell of the same type;
// nil when the calculation must run. Value must be a lone parameter.
inline const TCvxDataValue* ParameterAsIs(const TCvxExpression& Value) {
  TCvxSimpleFactor* Factor = SimpleFactorOf(Value.Term()->Factor());
  if (!Factor || Factor->Sign() == sfsMinus || Factor->DataType() != Value.DataType()) return nullptr;
  const TCvxSqlVariable* Variable = Factor->Variable();
  return Variable ? Variable->ValueAsIs(Value.DataType()) : nullptr;
}

// The column factor when the expression is one unsigned column reference
// (prepared: it knows its record source); else nil.
inline TCvxSimpleFactor* SingleColumnFactor(const TCvxExpression* Expression) {
  if (!Expression || Expression->Expression() || !Expression->Term() || Expression->Term()->Term()) return nullptr;
  TCvxSimpleFactor* Factor = SimpleFactorOf(Expression->Term()->Factor());
  if (!Factor || Factor->Type() != sftColumn || Factor->Sign() == sfsMinus) return nullptr;
  return Factor;
}
