// The runtime model of the procedural language: the machine's value stack,
// variables, parameters and procedures, language classes (data types whose
// values are object references), objects and arrays, and the compiled units
// (modules and report jobs with their bands). The compiler builds these and
// owns them through their containers; a program runs on one thread at a time.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/CvxData.h"
#include "engine/foundation/kqUtils.h"

class TCvpClass;
class TCvpObject;
class TCvpProcedure;

// The column-type word of a language class value, and of a value that refers
// to an object reference stored elsewhere (with the reference bit).
constexpr TCvxColumnType CVP_CLASS_COLUMN_TYPE = 99;
constexpr uint16_t CVP_CLASS_REFERENCE_WORD = CVP_CLASS_COLUMN_TYPE | CVX_REFERENCE_BIT;

// A set of up to eight enumeration values, stored as bits.
template <typename E>
class TCvpSet {
 public:
  constexpr TCvpSet() = default;
  constexpr TCvpSet(std::initializer_list<E> Items) {
    for (E Item : Items) FBits |= Bit(Item);
  }
  constexpr bool Contains(E Item) const { return (FBits & Bit(Item)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr TCvpSet operator+(E Item) const { return FromBits(FBits | Bit(Item)); }
  constexpr bool operator==(const TCvpSet&) const = default;

 private:
  static constexpr uint8_t Bit(E Item) { return static_cast<uint8_t>(1u << Item); }
  static constexpr TCvpSet FromBits(uint8_t Bits) {
    TCvpSet Set;
    Set.FBits = Bits;
    return Set;
  }
  uint8_t FBits = 0;
};

enum TCvpPassType : uint8_t { tppIn, tppOut, tppInOut };
enum TCvpProcedureAttribute : uint8_t { cmaProperty, cmaStatic, cmaReadOnly };
using TCvpProcedureAttributes = TCvpSet<TCvpProcedureAttribute>;
enum TCvpLanguage : uint8_t { tlnGerman, tlnEnglish };
using TCvpLanguages = TCvpSet<TCvpLanguage>;
enum TCvpBandKind : uint8_t {
  takPrologue,
  takPageHeader,
  takGroupHeader,
  takData,
  takGroupFooter,
  takPageFooter,
  takEpilogue,
};

// ---------------------------------------------------------------------------
// The value stack

// One entry: a value cell and the type that describes it (nil when unused).
struct TCvpStackEntry {
  TCvxDataValue Value;
  const CvxData::TCvxDataType* DataType = nullptr;
};

// The machine's evaluation stack. Entries are addressed relative to the top
// by a negative Delta (-1 is the top entry); a Delta outside the entries in
// use raises EkqPreconditionFailed. The stack owns its cells: popping
// releases a cell's value through its type. Cell addresses stay valid until
// the next push, which may move the entries.
class TCvpValueStack {
 public:
  // Empty; Reset gives it its first entries.
  TCvpValueStack() = default;
  // Releases the entries in use.
  ~TCvpValueStack();
  TCvpValueStack(const TCvpValueStack&) = delete;
  TCvpValueStack& operator=(const TCvpValueStack&) = delete;

  // Number of entries in use.
  int32_t Height() const { return FStackTop; }
  // Releases the entries in use; top 0, room for 100 entries.
  void Reset();
  // A new top entry of DataType with an unassigned cell; a full stack grows by
  // 30 entries. Returns the cell.
  TCvxDataValue* Push(const CvxData::TCvxDataType* DataType);
  // An unassigned cell typed with the not-nullable Guid type of level 6.
  void PushEmpty();
  // The language's integer type (Int64) holding Value.
  void PushInteger(int64_t Value);
  // An entry typed with the object's class holding the reference to Value.
  void PushObject(TCvpObject* Value);
  // A cell that refers to data of DataType stored at Ref.
  void PushValueReference(const CvxData::TCvxDataType* DataType, uint8_t* Ref);
  // A cell that refers to another value cell of DataType.
  void PushValueReference(TCvxDataValue* DataValuePtr, const CvxData::TCvxDataType* DataType);
  // Releases and drops Count entries from the top (0 does nothing).
  void Pop(int32_t Count);

  const CvxData::TCvxDataType* GetStackDataType(int32_t Delta) const;
  TCvxDataValue* GetStackDataValue(int32_t Delta);
  void SetStackDataType(int32_t Delta, const CvxData::TCvxDataType* DataType);
  // Releases the entry's cell but keeps the entry.
  void ClearStackItem(int32_t Delta);
  // Gives the entry a new type (releasing what its cell still held through
  // the old one) and returns its unassigned cell for filling.
  TCvxDataValue* ReplaceEmptyStackItem(int32_t Delta, const CvxData::TCvxDataType* DataType);

 private:
  TCvpStackEntry& Entry(int32_t Delta);
  const TCvpStackEntry& Entry(int32_t Delta) const;
  static void Release(TCvpStackEntry& Entry);

  std::vector<TCvpStackEntry> FValues;
  int32_t FStackTop = 0;
};

// ---------------------------------------------------------------------------
// Variables, parameters and procedures

class TCvpVariable {
 public:
  // Create: the cell is unassigned.
  TCvpVariable(std::u16string Name, const CvxData::TCvxDataType* DataType);
  // Releases the cell's value and frees the objects the variable adopted.
  virtual ~TCvpVariable();
  TCvpVariable(const TCvpVariable&) = delete;
  TCvpVariable& operator=(const TCvpVariable&) = delete;

  const std::u16string& Name() const { return FName; }
  // The source position of the variable's name (set by the compiler).
  int32_t Address() const { return FAddress; }
  void SetAddress(int32_t Value) { FAddress = Value; }
  TCvxDataValue* DataValuePtr() { return &FDataValue; }
  const CvxData::TCvxDataType* DataType() const { return FDataType; }
  // Stores Object in the cell (through the variable's class type) and keeps
  // it until the variable is freed: a cell never owns its object, so a
  // variable owns the objects made for it alone.
  void AdoptObject(std::unique_ptr<TCvpObject> Object);
  // Frees an adopted object (the cell is left as it is).
  void ReleaseObject(const TCvpObject* Object);
  // The upper bounds declared with an array type (integer[3, 4]); empty
  // for other variables and arrays declared without bounds.
  const std::vector<int32_t>& Bounds() const { return FBounds; }
  void SetBounds(std::vector<int32_t> Value) { FBounds = std::move(Value); }
  // An array variable whose cell is unassigned gets a new array object of
  // its declared bounds; any other variable is left as it is.
  void InitArray();

 private:
  std::u16string FName;
  std::vector<int32_t> FBounds;
  int32_t FAddress = 0;
  TCvxDataValue FDataValue;
  const CvxData::TCvxDataType* FDataType;
  std::vector<std::unique_ptr<TCvpObject>> FOwnedObjects;
};

class TCvpParameter : public TCvpVariable {
 public:
  TCvpParameter(std::u16string Name, const CvxData::TCvxDataType* DataType, TCvpPassType PassType);

  TCvpPassType PassType() const { return FPassType; }
  bool IsOptional() const { return FOptional; }
  void SetIsOptional(bool Value) { FOptional = Value; }

 private:
  TCvpPassType FPassType;
  bool FOptional = false;
};

class TCvpProcedure {
 public:
  // Create: empty parameter and local-variable lists, no languages.
  TCvpProcedure(int16_t Id, std::u16string Name, const CvxData::TCvxDataType* DataType,
                TCvpProcedureAttributes Attributes, std::u16string Description);
  TCvpProcedure(const TCvpProcedure&) = delete;
  TCvpProcedure& operator=(const TCvpProcedure&) = delete;
  // Built-in procedures derive from this class and are freed through it.
  virtual ~TCvpProcedure() = default;

  int16_t Id() const { return FId; }
  const std::u16string& Name() const { return FName; }
  // Nil for a procedure without result.
  const CvxData::TCvxDataType* ResultType() const { return FResultType; }
  void SetResultType(const CvxData::TCvxDataType* Value) { FResultType = Value; }
  TCvpProcedureAttributes Attributes() const { return FAttributes; }
  TCvpLanguages Languages() const { return FLanguages; }
  void SetLanguages(TCvpLanguages Value) { FLanguages = Value; }
  const std::u16string& Description() const { return FDescription; }
  // The p-code address of the body.
  int32_t Address() const { return FAddress; }
  void SetAddress(int32_t Value) { FAddress = Value; }

  // 0 when the procedure has no parameter list.
  int32_t ParameterCount() const { return FParameters ? FParameters->Count() : 0; }
  int32_t LocalVariableCount() const { return FLocalVariables.Count(); }
  // "var " for out and in-out parameters, the name, ":" and the language name
  // of its type, joined by "; "; empty without parameters.
  std::u16string Signature() const;

  void AddLocalVariable(std::unique_ptr<TCvpVariable> Variable);
  // Replaces (and frees) the parameter list; nil leaves none.
  void SetParameters(std::unique_ptr<TkqObjectList<TCvpParameter>> Value);
  // Marks the parameters from position ParamCount on as optional.
  void SetMandatoryParamCount(int32_t ParamCount);
  // 0-based position of the first one named Name (CompareIdentifiers); -1 if none.
  int32_t FindParameter(std::u16string_view Name) const;
  int32_t FindLocalVariable(std::u16string_view Name) const;
  // Nil outside the list.
  TCvpParameter* GetParameter(int32_t Index) const;
  TCvpVariable* GetLocalVariable(int32_t Index) const;
  // Before each call: every local variable gets its type's default, except
  // that an array variable gets a new array object once, when its cell is
  // still unassigned, and keeps it (with bounds and elements) afterwards.
  void InitLocalVariables();
  // A recursive call's own locals: TakeLocalValues moves the cells out
  // (leaving them unassigned), RestoreLocalValues releases what the inner
  // call left (arrays it made included) and moves them back.
  std::vector<TCvxDataValue> TakeLocalValues();
  void RestoreLocalValues(std::vector<TCvxDataValue>& Saved);
  // The hidden local variable that holds the result (assigned through the
  // procedure's own name); -1 while the body has not assigned one.
  int32_t ResultVariableIndex() const { return FResultVariableIndex; }
  void SetResultVariableIndex(int32_t Value) { FResultVariableIndex = Value; }

 private:
  int32_t FResultVariableIndex = -1;
  int16_t FId;
  std::u16string FName;
  const CvxData::TCvxDataType* FResultType;
  TCvpProcedureAttributes FAttributes;
  TCvpLanguages FLanguages;
  std::unique_ptr<TkqObjectList<TCvpParameter>> FParameters;
  std::u16string FDescription;
  TkqObjectList<TCvpVariable> FLocalVariables{true};
  int32_t FAddress = 0;
};

// ---------------------------------------------------------------------------
// Objects and classes

// An object of the language. Objects are owned by whoever made them (the
// context that registered them, a variable); value cells only refer to them.
class TCvpObject {
 public:
  explicit TCvpObject(const TCvpClass* MyClass);
  virtual ~TCvpObject() = default;
  TCvpObject(const TCvpObject&) = delete;
  TCvpObject& operator=(const TCvpObject&) = delete;

  const TCvpClass* MyClass() const { return FMyClass; }
  // Both do nothing here; the library's objects override them.
  virtual void SetObjectProperty(const TCvpProcedure* Member, TCvpValueStack& Arguments);
  virtual void ExecuteProcedure(const TCvpProcedure* CvpProcedure, TCvpValueStack& Arguments);

 private:
  const TCvpClass* FMyClass;
};

// A language class: a data type whose values are object references. Its
// members are numbered along the inheritance chain, the base class's first.
// Classes are owned by the class library or the program that declares them.
class TCvpClass : public CvxData::TCvxDataType {
 public:
  TCvpClass(std::u16string EnglishName, std::u16string GermanName, const TCvpClass* BaseClass, bool IsDefault);

  // The number under which the library registered the class.
  int16_t Id() const { return FId; }
  void SetId(int16_t Value) { FId = Value; }
  const std::u16string& EnglishName() const { return FEnglishName; }
  const std::u16string& GermanName() const { return FGermanName; }
  // Its static procedures may be called without a class prefix.
  bool IsDefault() const { return FIsDefault; }
  const TCvpClass* BaseClass() const { return FBaseClass; }
  const std::u16string& Description() const { return FDescription; }
  void SetDescription(const std::u16string& Value) { FDescription = Value; }
  // Own members plus those of all base classes.
  int32_t MemberCount() const;

  // Appends an own member.
  void AddProcedure(std::unique_ptr<TCvpProcedure> CvpProcedure);
  // The member number of Name: a base class's member first, else an own one
  // (own position + the base's MemberCount); -1 when absent.
  int32_t FindMember(std::u16string_view Name) const;
  // By member number; nil outside 0 .. MemberCount - 1.
  TCvpProcedure* GetMember(int32_t Index) const;
  TCvpProcedure* GetProcedure(int32_t ProcedureIdx) const { return GetMember(ProcedureIdx); }

  // A new object of this class; the caller owns it.
  virtual std::unique_ptr<TCvpObject> CreateObject() const;
  // Does nothing; library classes with static procedures override it.
  virtual void ExecuteProcedure(const TCvpProcedure* CvpProcedure, TCvpValueStack& Arguments) const;

  // The value's whole column-type word is 99 (a reference does not count).
  bool IsValueOfType(const TCvxDataValue& Value) const override;
  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
  std::u16string GetSqlName() const override;
  std::u16string GetCvpName() const override;
  // The nil reference.
  void GetDefault(TCvxDataValue& ThisValue) const override;
  void GetMaximum(TCvxDataValue& ThisValue) const override;
  void GetMinimum(TCvxDataValue& ThisValue) const override;
  int32_t GetSize(const TCvxDataValue& ThisValue) const override;
  // Stores ThisValue's object into OtherValue.
  void CopyTo(const TCvxDataValue& ThisValue, TCvxDataValue& OtherValue) const override;
  // Makes ThisValue refer to an object reference stored at Ref.
  void SetReference(TCvxDataValue& ThisValue, void* Ref) const override;
  // Makes ThisValue refer to the object reference OtherValue holds (or refers to).
  void SetReference(TCvxDataValue& ThisValue, TCvxDataValue& OtherValue,
                    const CvxData::TCvxDataType* OtherType) const override;
  // Stores OtherValue's object (nil for a null or unassigned one) into ThisValue.
  void Assign(TCvxDataValue& ThisValue, const TCvxDataValue& OtherValue,
              const CvxData::TCvxDataType* OtherType) const override;
  bool IsNull(const TCvxDataValue& ThisValue) const override;
  void SetNull(TCvxDataValue& ThisValue) const override;
  // Where a reference refers to, else into the cell (stamped 99 first).
  void SetObject(TCvxDataValue& ThisValue, void* ObjectRef) const override;
  void* GetObject(const TCvxDataValue& ThisValue) const override;

 private:
  int16_t FId = 0;
  std::u16string FEnglishName;
  std::u16string FGermanName;
  bool FIsDefault;
  const TCvpClass* FBaseClass;
  TkqObjectList<TCvpProcedure> FMembers{true};
  std::u16string FDescription;
};

// The class of arrays of one element type; English and German name alike.
class TCvpArrayClass : public TCvpClass {
 public:
  // ElementType must have a fixed storage size (EkqPreconditionFailed otherwise).
  TCvpArrayClass(std::u16string Name, const CvxData::TCvxDataType* ElementType);

  const CvxData::TCvxDataType* ElementType() const { return FElementType; }
  // A new TCvpArrayObject of one dimension without elements.
  std::unique_ptr<TCvpObject> CreateObject() const override;

 private:
  const CvxData::TCvxDataType* FElementType;
};

// An array: one upper bound per dimension (indexes run from 0 to the bound)
// and the elements in their type's storage form, row-major. Indexes come from
// the value stack: StackOffset is the position (relative to the top) just
// above the last index, the first dimension's index lies deepest. A linear
// position outside the elements, or an index count other than the array's
// dimension, raises engine error 81.
class TCvpArrayObject : public TCvpObject {
 public:
  // One dimension with bound -1: no element.
  explicit TCvpArrayObject(const TCvpArrayClass* ArrayClass);

  const TCvpArrayClass* MyArrayClass() const { return static_cast<const TCvpArrayClass*>(MyClass()); }
  int32_t Dimension() const { return static_cast<int32_t>(FRanks.size()); }
  // The product of bound + 1 over the dimensions; 1 without dimensions.
  int32_t ElementCount() const;

  // New bounds from the IndexCount topmost entries (the first dimension's
  // deepest). Elements beyond a smaller count are released, new ones are
  // zero-filled, the others keep their bytes. A bound below -1 or more
  // elements than 2 GB hold raise engine error 81.
  void Redim(TCvpValueStack& Arguments, int32_t IndexCount);
  // The same with the bounds given.
  void RedimTo(std::vector<int32_t> Ranks);
  // Assigns the element into Value, a cell of the element type.
  void GetElement(TCvpValueStack& Arguments, int32_t StackOffset, int32_t IndexCount, TCvxDataValue& Value);
  // Assigns Value (of DataType) into the element in place.
  void SetElement(TCvpValueStack& Arguments, int32_t StackOffset, int32_t IndexCount, const TCvxDataValue& Value,
                  const CvxData::TCvxDataType* DataType);
  // The element's address in the storage (valid until the next Redim).
  uint8_t* GetElementPtr(TCvpValueStack& Arguments, int32_t StackOffset, int32_t IndexCount);

 private:
  int32_t ElementSize() const;
  // Points the work cell at an element.
  void PointWorkValueAt(uint8_t* Element);

  std::vector<int32_t> FRanks;
  std::vector<uint8_t> FMemory;
  TCvxDataValue FWorkDataValue;
};

// ---------------------------------------------------------------------------
// Compiled units

namespace CvpBase {

// A compiled unit: a module or a report job.
class TCvpUnit {
 public:
  TCvpUnit(std::u16string Name, std::u16string FilePath);
  virtual ~TCvpUnit() = default;
  TCvpUnit(const TCvpUnit&) = delete;
  TCvpUnit& operator=(const TCvpUnit&) = delete;

  const std::u16string& Name() const { return FName; }
  const std::u16string& FilePath() const { return FFilePath; }

 private:
  std::u16string FName;
  std::u16string FFilePath;
};

}  // namespace CvpBase

// A module: global variables and procedures.
class TCvpModule : public CvpBase::TCvpUnit {
 public:
  using CvpBase::TCvpUnit::TCvpUnit;

  void AddGlobalVariable(std::unique_ptr<TCvpVariable> Variable);
  void AddProcedure(std::unique_ptr<TCvpProcedure> CvpProcedure);
  // 0-based positions (CompareIdentifiers); -1 when absent.
  int32_t FindGlobalVariable(std::u16string_view Name) const;
  int32_t FindProcedure(std::u16string_view Name) const;
  // Nil outside the list.
  TCvpVariable* GetVariable(int32_t Index) const;
  TCvpProcedure* GetProcedure(int32_t Index) const;
  int32_t GlobalVariableCount() const { return FGlobalVariables.Count(); }
  int32_t ProcedureCount() const { return FProcedures.Count(); }

 private:
  TkqObjectList<TCvpVariable> FGlobalVariables{true};
  TkqObjectList<TCvpProcedure> FProcedures{true};
};

// One band of a report job.
class TCvpBand {
 public:
  explicit TCvpBand(TCvpBandKind Kind) : FAreaKind(Kind) {}
  TCvpBand(const TCvpBand&) = delete;
  TCvpBand& operator=(const TCvpBand&) = delete;

  TCvpBandKind AreaKind() const { return FAreaKind; }
  // The p-code address of the band.
  int32_t Address() const { return FAddress; }
  void SetAddress(int32_t Value) { FAddress = Value; }

 private:
  TCvpBandKind FAreaKind;
  int32_t FAddress = 0;
};

// A report job: its code and its bands.
class TCvpJob : public CvpBase::TCvpUnit {
 public:
  using CvpBase::TCvpUnit::TCvpUnit;

  // The p-code address of the job's code.
  int32_t Address() const { return FAddress; }
  void SetAddress(int32_t Value) { FAddress = Value; }
  void AddBand(std::unique_ptr<TCvpBand> Band);
  // The first band of Kind in the order added; nil when there is none.
  TCvpBand* GetFirstBand(TCvpBandKind Kind) const;

 private:
  int32_t FAddress = 0;
  TkqObjectList<TCvpBand> FBands{true};
};
