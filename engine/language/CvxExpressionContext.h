// What the expression and search-condition trees need of the relation context
// they are prepared against: a record source per relation that reads and
// writes the columns of its current record, a column look-up by name, the
// catalog and the session's decimal character. The statement or calculation
// that prepares a tree supplies it; one thread at a time, no lock.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxData.h"

class TCvxCatalog;

// The current record of one relation, as a column factor sees it.
class TCvxFieldSource {
 public:
  virtual ~TCvxFieldSource() = default;

  // The relation index of the relation read.
  virtual TCvxRltnIdx GetRltnIdx() const = 0;
  // The data type of a 1-based column.
  virtual const CvxData::TCvxDataType* GetDataType(int16_t FieldNo) const = 0;
  // The column of the current record as a value of DataType.
  virtual void GetValue(int16_t FieldNo, TCvxDataValue& Value, const CvxData::TCvxDataType* DataType) = 0;
  // Writes Value (of DataType) into the column; a negative result reports a failure.
  virtual int16_t PutFieldValue(int16_t FieldNo, const TCvxDataValue& Value,
                                const CvxData::TCvxDataType* DataType) = 0;
};

// The context of a Prepare.
class TCvxExpressionContext {
 public:
  virtual ~TCvxExpressionContext() = default;

  // The source holding a column named bare or as table name, full stop and
  // column name, with its 1-based number; nil when no relation has it.
  virtual TCvxFieldSource* FindField(const std::u16string& Name, int16_t& FieldNo) const = 0;
  // The catalog of the open database; nil outside one.
  virtual TCvxCatalog* GetCatalog() const = 0;
  // The session's decimal character.
  virtual char16_t GetDecimalChar() const = 0;
};
