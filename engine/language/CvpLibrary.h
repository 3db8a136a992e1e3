// The procedural language's class library: the registry of its built-in
// classes, enumerations and dot procedures, and the base of every built-in
// procedure, which routes a call to the class or object that implements it.
// One process-wide library owns everything registered in it; it is filled
// at start-up and read afterwards without a lock, so registering or removing
// while sessions compile or run is not safe.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/kqUtils.h"
#include "engine/language/CvpBase.h"

class TCvpContext;

// A procedure of the library. The three slots run a call; the library's
// system, dot and file procedures override them.
class TCvpBuiltInProcedure : public TCvpProcedure {
 public:
  using TCvpProcedure::TCvpProcedure;
  virtual ~TCvpBuiltInProcedure() = default;

  // A static call: the class executes the procedure (nothing without a class).
  virtual void ExecuteStatic(TCvpContext* Context, const TCvpClass* CvpClass, TCvpValueStack& Arguments) const;
  // A member call: the object just below the arguments executes it, then one
  // entry is popped. A nil object raises engine error 126.
  virtual void ExecuteNonStatic(TCvpContext* Context, TCvpValueStack& Arguments) const;
  // A property assignment: the object below the new value sets it, then one
  // entry is popped. A nil object raises engine error 126.
  virtual void ExecuteSetProperty(TCvpContext* Context, TCvpValueStack& Arguments) const;
};

class TCvpLibrary {
 public:
  TCvpLibrary() = default;
  // Destroy: frees the classes from the last to the first, then the
  // enumerations, since a procedure's parameters may refer to an enumeration
  // or to a class registered before its own.
  ~TCvpLibrary();
  TCvpLibrary(const TCvpLibrary&) = delete;
  TCvpLibrary& operator=(const TCvpLibrary&) = delete;

  // Appends the class and gives it its id, the new number of class slots.
  int16_t AddClass(std::unique_ptr<TCvpClass> CvpClass);
  void AddEnumeration(std::unique_ptr<TCvxEnumType> Enumeration);
  void AddDotProcedure(std::unique_ptr<TCvpBuiltInProcedure> DotProcedure);
  // Frees the class of that English name. Its slot stays, empty, so that the
  // other ids keep their classes; only the last slot is deleted. An unknown
  // name changes nothing.
  void RemoveClass(std::u16string_view EnglishName);
  // The same for an enumeration.
  void RemoveEnumeration(std::u16string_view Name);
  // Frees the dot procedures and the classes; enumerations stay.
  void Clear();

  // The id of the first class whose English name (with tlnEnglish) or
  // German name (with tlnGerman) is Name (CompareIdentifiers); 0 when none.
  int16_t FindClass(std::u16string_view Name, TCvpLanguages Languages) const;
  // The id of the first enumeration named Name; 0 when none.
  int16_t FindEnumeration(std::u16string_view Name) const;
  // The 1-based number of the first dot procedure named Name; 0 when none.
  // Languages does not restrict the search.
  int32_t FindDotProcedure(std::u16string_view Name, TCvpLanguages Languages) const;
  // Among the default classes in id order, each one with a member named Name
  // overwrites ClassId and ProcedureIdx, so the last one wins; true when any
  // matched. Languages does not restrict the search.
  bool FindStaticDefaultProcedure(std::u16string_view Name, int16_t& ClassId, int32_t& ProcedureIdx,
                                  TCvpLanguages Languages) const;

  // By id; nil for an id out of range or an empty slot.
  TCvpClass* GetClass(int32_t ClassId) const;
  const TCvxEnumType* GetEnumeration(int32_t Id) const;
  // 0-based; nil out of range.
  TCvpBuiltInProcedure* GetDotProcedure(int32_t Index) const;
  // The member ProcedureIdx of class ClassId; nil when either is absent.
  TCvpProcedure* GetStaticProcedure(int32_t ClassId, int32_t ProcedureIdx) const;
  // The first array class whose element type is that very type; nil when none.
  const TCvpArrayClass* GetArrayClass(const CvxData::TCvxDataType* DataType) const;

  // The number of class slots, empty ones included.
  int32_t MaxClassId() const { return FClasses.Count(); }
  int32_t EnumerationCount() const { return FEnumerations.Count(); }
  int32_t DotProcedureCount() const { return FDotProcedures.Count(); }

 private:
  TkqObjectList<TCvpClass> FClasses{true};
  TkqObjectList<TCvxEnumType> FEnumerations{true};
  TkqObjectList<TCvpBuiltInProcedure> FDotProcedures{true};
};

// The process-wide class library, created on first use and freed at shutdown.
TCvpLibrary& CvpLibrary();
