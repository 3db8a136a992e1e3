// What the procedural language runs in and resolves names in. TCvpContext:
// the class library, the accessor set whose current records supply column
// values, the objects created while code runs (owned here) and the active
// object. TCvpDbEnvironment: the class library and the open database's
// catalog, the primary relation, the relations visible to a source and the
// keyword languages. A session owns one of each; they and everything bound
// to them are used by the session's thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxData.h"
#include "engine/foundation/kqUtils.h"
#include "engine/language/CvpBase.h"
#include "engine/language/CvpDbAccess.h"

class TCvpLibrary;

class TCvpContext {
 public:
  // No objects, no active object. Neither the library nor the accessor set
  // is owned.
  TCvpContext(const TCvpLibrary* CvpLibrary, ICvpAccessorSet* Accessors);
  // Destroy: frees every registered object.
  ~TCvpContext() = default;
  TCvpContext(const TCvpContext&) = delete;
  TCvpContext& operator=(const TCvpContext&) = delete;

  // The same library, accessor set and active object, and an object list of
  // its own that starts empty.
  static std::unique_ptr<TCvpContext> CreateCopy(const TCvpContext& Source);
  std::unique_ptr<TCvpContext> Clone() const { return CreateCopy(*this); }

  const TCvpLibrary* CvpLibrary() const { return FLibrary; }
  ICvpAccessorSet* AccessorSet() const { return FAccessors; }
  void SetAccessors(ICvpAccessorSet* Accessors) { FAccessors = Accessors; }
  // The object the running code addresses implicitly.
  TCvpObject* ActiveObject() const { return FActiveObject; }
  void SetActiveObject(TCvpObject* Value) { FActiveObject = Value; }

  // Takes ownership; answers the object's id, its 1-based position. Ids of
  // removed objects are not reused.
  int16_t AddObject(std::unique_ptr<TCvpObject> CvpObject);
  // Nil for an id outside 1..count or of a removed object.
  TCvpObject* GetObject(int32_t ObjectId) const;
  // Frees the object and empties its slot (an active object stops being
  // active); false for an invalid or empty id.
  bool RemoveObject(int32_t ObjectId);

 private:
  const TCvpLibrary* FLibrary;
  TkqObjectList<TCvpObject> FObjects{true};
  ICvpAccessorSet* FAccessors;
  TCvpObject* FActiveObject = nullptr;
};

// The compiler's name resolution. Look-ups answer false, 0, -1 or nil
// instead of raising; without a catalog no table, column or database
// enumeration value is found.
class TCvpDbEnvironment {
 public:
  // Languages {tlnEnglish}, no primary relation, no available relation.
  TCvpDbEnvironment(const TCvpLibrary* CvpLibrary, ICvpCatalog* Catalog);
  virtual ~TCvpDbEnvironment() = default;
  TCvpDbEnvironment(const TCvpDbEnvironment&) = delete;
  TCvpDbEnvironment& operator=(const TCvpDbEnvironment&) = delete;

  // Does nothing.
  void Init() {}
  // No primary relation, no available relation.
  void Done();

  const TCvpLibrary* CvpLibrary() const { return FLibrary; }
  ICvpCatalog* Catalog() const { return FCatalog; }
  // The relation whose columns are found without a table prefix first.
  TCvxRltnIdx PrimaryRltnIdx() const { return FPrimaryRltnIdx; }
  void SetPrimaryRltnIdx(TCvxRltnIdx Value) { FPrimaryRltnIdx = Value; }
  TCvpLanguages Languages() const { return FLanguages; }
  void SetLanguages(TCvpLanguages Value) { FLanguages = Value; }
  // The relations whose tables and columns the source may use.
  const TCvxRltnIdxSet& AvailableRltnIdxs() const { return FAvailableRltnIdxs; }
  void SetAvailableRltnIdxs(const TCvxRltnIdxSet& Value) { FAvailableRltnIdxs = Value; }

  // The library's look-ups in the environment's languages.
  int16_t FindClass(std::u16string_view Name) const;
  int16_t FindEnumeration(std::u16string_view Name) const;
  int32_t FindDotProcedure(std::u16string_view Name) const;
  // True when a table of that name is open, with its relation index.
  bool FindCursor(const std::u16string& Name, TCvxRltnIdx& RltnIdx) const;
  // The library's search among the default classes, in English.
  virtual bool FindStaticDefaultProcedure(std::u16string_view Name, int16_t& ClassId, int32_t& ProcedureIdx) const;
  // The member number in class ClassId (-1 when absent); true only for a
  // member that is not static.
  virtual bool FindMember(int32_t ClassId, std::u16string_view Name, int32_t& ProcedureIdx) const;
  // The member number when that member is static; -1 otherwise.
  int32_t FindStaticProcedure(int32_t ClassId, std::u16string_view Name) const;
  // A column of relation RltnIdx (1-based ColumnNo) with its data type.
  virtual bool FindTableColumn(TCvxRltnIdx RltnIdx, const std::u16string& Name, int16_t& ColumnNo,
                               const CvxData::TCvxDataType*& ResultType) const;
  // A column among the available relations, by bare name or by table name,
  // full stop and column name, with its relation and data type.
  virtual bool FindTableColumn(const std::u16string& Name, TCvxRltnIdx& RltnIdx, int16_t& ColumnNo,
                               const CvxData::TCvxDataType*& ResultType) const;
  // The ordinal of an enumeration value of the available relations' columns
  // (the primary relation's first); true for an ordinal above 0.
  virtual bool FindDbEnumValue(const std::u16string& Name, int32_t& EnumValue) const;
  // Nil for class id 1 and for the ids 2001 to 9999; else the library's.
  virtual TCvpProcedure* GetStaticProcedure(int32_t ClassId, int32_t ProcedureId) const;

 private:
  // The data type of a column of an open relation; nil when there is none.
  const CvxData::TCvxDataType* ColumnType(TCvxRltnIdx RltnIdx, int16_t ColumnNo) const;

  const TCvpLibrary* FLibrary;
  TCvxRltnIdx FPrimaryRltnIdx = 0;
  bool FCaseSensitive = false;
  TCvpLanguages FLanguages{tlnEnglish};
  ICvpCatalog* FCatalog;
  TCvxRltnIdxSet FAvailableRltnIdxs;
};
