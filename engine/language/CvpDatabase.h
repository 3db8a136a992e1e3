// The language's classes for tables: "Database" objects hold one cursor
// object per table, "Cursor" objects walk one table through a record
// accessor and expose its columns as properties (member id = column number).
// Classes belong to the class library or the program that made them; the
// objects to whoever created them. Used by the session's thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/CvxData.h"
#include "engine/language/CvpBase.h"
#include "engine/language/CvpDbAccess.h"

class TCvxRelation;

// The id of the static procedure "ReadRec" of the class "Database".
constexpr int16_t CVP_DATABASE_READREC_ID = 1;
// The member ids of a cursor class beyond its columns.
constexpr int16_t CVP_CURSOR_BEGIN_ID = 100;
constexpr int16_t CVP_CURSOR_NEXT_ID = 101;
// The edit state of an accessor that neither appends nor edits.
constexpr uint8_t CVP_EDIT_STATE_BROWSE = 0;

// What a cursor object needs of its record accessor (TCvxAccessor). Results
// are the accessor's: 0 success, -19 no further record, other negative values
// engine codes.
class ICvpCursorAccessor {
 public:
  // The relation walked; its columns are numbered from 1.
  virtual TCvxRelation* Relation() = 0;
  // Before the first record.
  virtual void ToBoT() = 0;
  virtual int16_t Next() = 0;
  // The record of that number becomes current.
  virtual int16_t GotoRecord(int32_t RecordNo) = 0;
  // CVP_EDIT_STATE_BROWSE, or the state of an append or edit in progress.
  virtual uint8_t CurrentEditState() = 0;
  virtual int16_t Edit() = 0;
  // The column of the current record into Value, a cell of GetDataType.
  virtual int16_t GetFieldValue(int32_t Test, int16_t FieldNo, TCvxDataValue& Value) = 0;
  virtual const CvxData::TCvxDataType* GetDataType(int16_t FieldNo) = 0;
  // Value (of DataType) into the column of the current record.
  virtual int16_t PutFieldValue(int16_t FieldNo, const TCvxDataValue& Value,
                                const CvxData::TCvxDataType* DataType) = 0;

 protected:
  ~ICvpCursorAccessor() = default;
};

class TCvpCursorObject;

// "Database" / "Datenbank".
class TCvpDatabaseClass : public TCvpClass {
 public:
  // The class constructor as the library set-up uses it: no catalog, no
  // table members.
  TCvpDatabaseClass(std::u16string EnglishName, std::u16string GermanName, const TCvpClass* BaseClass,
                    bool IsDefault);
  // A class over the open tables of Catalog, not default, without base
  // class: one plain procedure per open relation (in relation-index order)
  // named with its standard name. The member at position p carries the id
  // 101 + p, by which a database object finds the cursor at position p.
  explicit TCvpDatabaseClass(ICvpCatalog* Catalog);

  ICvpCatalog* Catalog() const { return FCatalog; }
  // A new TCvpDatabaseObject of this class.
  std::unique_ptr<TCvpObject> CreateObject() const override;
  // "ReadRec" (Cur, RecNo): the cursor's record RecNo becomes its current
  // one; both arguments are removed. A nil or foreign cursor is engine
  // error 126, a failed move raises the accessor's code (19 for a number
  // that is no record). Other procedures do nothing.
  void ExecuteProcedure(const TCvpProcedure* CvpProcedure, TCvpValueStack& Arguments) const override;

 private:
  ICvpCatalog* FCatalog = nullptr;
};

class TCvpDatabaseObject : public TCvpObject {
 public:
  // An empty cursor list.
  explicit TCvpDatabaseObject(const TCvpClass* MyClass);

  // Appends a cursor object (not owned).
  void AddCursorObject(TCvpCursorObject* Cursor);
  int32_t CursorCount() const { return static_cast<int32_t>(FCursors.size()); }
  // Puts the cursor at position (member id - 101) into the call's result
  // slot; a position without a cursor is engine error 126.
  void ExecuteProcedure(const TCvpProcedure* CvpProcedure, TCvpValueStack& Arguments) override;

 private:
  std::vector<TCvpCursorObject*> FCursors;
};

// "Cursor" / "Kursor".
class TCvpCursorClass : public TCvpClass {
 public:
  // Not default, no base class, with the members "Begin" (id 100) and
  // "Next" (id 101, Boolean).
  TCvpCursorClass();
  // Only passes its arguments on (no members).
  TCvpCursorClass(std::u16string EnglishName, bool IsDefault, const TCvpClass* BaseClass, std::u16string GermanName);

  // A new TCvpCursorObject of this class without accessor.
  std::unique_ptr<TCvpObject> CreateObject() const override;
};

class TCvpCursorObject : public TCvpObject {
 public:
  // Accessor may be nil; it is not owned.
  TCvpCursorObject(const TCvpClass* MyClass, ICvpCursorAccessor* Accessor);

  ICvpCursorAccessor* Accessor() const { return FAccessor; }
  // By member id: a column into the result slot, "Begin", "Next"; other ids
  // do nothing. Accessor failures raise their engine code; without an
  // accessor every member raises engine error 126.
  void ExecuteProcedure(const TCvpProcedure* CvpProcedure, TCvpValueStack& Arguments) override;
  // Writes the value on top of the stack into the column of that member id,
  // putting the record into edit state first; other ids do nothing. Without
  // an accessor engine error 126.
  void SetObjectProperty(const TCvpProcedure* Member, TCvpValueStack& Arguments) override;

 private:
  bool IsColumnId(int16_t Id) const;
  ICvpCursorAccessor& CheckedAccessor() const;

  ICvpCursorAccessor* FAccessor;
};
