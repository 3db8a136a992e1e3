// What the SQL syntax nodes share: the exception of nodes being prepared or
// evaluated (ESqlCommand) with the one routine that raises it, and the few
// look-ups of the open database that the nodes make. The catalog behind the
// look-ups belongs to the session; nodes hold it without owning it and are
// used by the statement's thread only.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/CvxCommon.h"
#include "platform/text/Format.h"

class TCvxRelation;

// An error of an SQL node: an engine code with the arguments its message was
// formatted with.
class ESqlCommand : public ECvxEngine {
 public:
  ESqlCommand(int16_t ACode, const TkqFormatArgs& AArgs);

  const TkqFormatArgs& Args() const { return FArgs; }

 private:
  TkqFormatArgs FArgs;
};

// Raises ESqlCommand with the engine message of Code formatted with Args.
[[noreturn]] void RaiseSqlCommandError(int16_t Code, const TkqFormatArgs& Args);

// The look-ups of the open database that syntax nodes make (the catalog's).
class ICvxSqlCatalog {
 public:
  // The relation index 1..254 of an open table of that name; 0 when none.
  virtual TCvxRltnIdx FindRltnIdx(const std::u16string& Name) = 0;
  // The relation in a slot; nil for an index out of range or an empty slot.
  virtual TCvxRelation* GetRelation(TCvxRltnIdx RltnIdx) = 0;
  // Whether two table names denote the same table.
  virtual bool IsTableNameEqual(const std::u16string& Name1, const std::u16string& Name2) = 0;

 protected:
  ~ICvxSqlCatalog() = default;
};

// Implemented by the prepare contexts of SQL statements: the catalog the
// statement runs against.
class ICvxSqlContext {
 public:
  virtual ICvxSqlCatalog* SqlCatalog() const = 0;

 protected:
  ~ICvxSqlContext() = default;
};
