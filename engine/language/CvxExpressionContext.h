// What the expression and search-condition trees need of the relation context
// they are prepared against: a record source per relation that reads and
// writes the columns of its current record (TCvxFieldSource, implemented by
// the accessor), a column look-up by name, the catalog and the session's
// decimal character. The statement or calculation
// that prepares a tree supplies it; one thread at a time, no lock.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxData.h"
#include "engine/tables/CvxDbInterfaces.h"

class TCvxCatalog;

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
