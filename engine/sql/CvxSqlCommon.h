// What the SQL syntax nodes share: the exception of nodes being prepared or
// evaluated (ESqlCommand) with the one routine that raises it, and the few
// look-ups of the open database that the nodes make. The catalog behind the
// look-ups belongs to the session; nodes hold it without owning it and are
// used by the statement's thread only.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/CvxCommon.h"
#include "platform/rtl/Format.h"

class TCvxAccessor;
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
  // The open table or result relation of that name; nil when none. Here:
  // the relation in the slot FindRltnIdx answers.
  virtual TCvxRelation* FindRelation(const std::u16string& Name);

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

// Implemented by the prepare contexts whose predicates work on the
// statement's accessors themselves (the full-text predicate).
class ICvxSqlAccessorContext {
 public:
  // The accessor of a relation index of the statement; nil when none.
  virtual TCvxAccessor* GetAccessor(TCvxRltnIdx RltnIdx) const = 0;
  // The accessor of the statement's primary relation; nil when none.
  virtual TCvxAccessor* GetPrimaryAccessor() const = 0;

 protected:
  ~ICvxSqlAccessorContext() = default;
};

// Implemented by the materialized query results (TCvxResultSet): a result
// read in its own row order (access id 100) that can stop after TopCount rows.
class ICvxSqlResultSet {
 public:
  virtual void SetTopCount(int32_t TopCount) = 0;

 protected:
  ~ICvxSqlResultSet() = default;
};
