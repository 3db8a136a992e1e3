// Small helpers the SQL execution units share: a value cell released with
// its type, and the classification of an expression as a single column.
#pragma once
#include "engine/foundation/CvxData.h"
#include "engine/language/CvxExpression.h"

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

// The column factor when the expression is one unsigned column reference
// (prepared: it knows its record source); else nil.
inline TCvxSimpleFactor* SingleColumnFactor(const TCvxExpression* Expression) {
  if (!Expression || Expression->Expression() || !Expression->Term() || Expression->Term()->Term()) return nullptr;
  auto* Factor = dynamic_cast<TCvxSimpleFactor*>(Expression->Term()->Factor());
  if (!Factor || Factor->Type() != sftColumn || Factor->Sign() == sfsMinus) return nullptr;
  return Factor;
}
