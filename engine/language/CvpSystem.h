// The language's run-time library: the built-in procedures of the classes
// "System", "String", "IO" and "File", the printout directives (dot
// procedures), the arrays' "Clear", and the set-up that registers them with
// the classes and enumerations in a class library. The set-up runs once at
// engine start-up, before any session compiles; the procedures run on the
// thread of the program that calls them.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/foundation/kqUtils.h"
#include "engine/language/CvpBase.h"
#include "engine/language/CvpLibrary.h"

class TCvpDbEnvironment;

// Reads the declaration texts of the library's procedures as the compiler
// does (TCvpCompiler.ParseDataType and ParseParameterList).
class ICvpDeclarationParser {
 public:
  virtual ~ICvpDeclarationParser() = default;
  virtual const CvxData::TCvxDataType* ParseDataType(const std::u16string& SourceCode) = 0;
  virtual std::unique_ptr<TkqObjectList<TCvpParameter>> ParseParameterList(const std::u16string& SourceCode) = 0;
};
// Makes a parser that resolves names in the environment.
using TCvpDeclarationParserFactory = std::function<std::unique_ptr<ICvpDeclarationParser>(TCvpDbEnvironment&)>;

// The procedures of "System", "String" and "IO", by id. A static call finds
// its arguments on top of the stack and its result slot below them; the
// arguments are removed, the result is left in the slot.
class TCvpSystemProcedure : public TCvpBuiltInProcedure {
 public:
  using TCvpBuiltInProcedure::TCvpBuiltInProcedure;
  // The file objects of "OpenFile" and "CreateFile" are registered in
  // Context, which owns them (a nil Context is a precondition failure).
  void ExecuteStatic(TCvpContext* Context, const TCvpClass* CvpClass, TCvpValueStack& Arguments) const override;

 private:
  void ExecuteSystem(TCvpValueStack& Arguments) const;
  void ExecuteString(TCvpValueStack& Arguments) const;
  void ExecuteIO(TCvpContext* Context, TCvpValueStack& Arguments) const;
};

// The procedures of "File": the file object lies below the arguments, the
// result slot below the object; arguments and object are removed. A nil or
// foreign object is engine error 126.
class TCvpFileProcedure : public TCvpBuiltInProcedure {
 public:
  using TCvpBuiltInProcedure::TCvpBuiltInProcedure;
  void ExecuteNonStatic(TCvpContext* Context, TCvpValueStack& Arguments) const override;
};

// A printout directive: one integer argument on top, no result; it sets a
// margin of the printout of the job that prints on this thread (ERtlException
// "No job is printing" when none does).
class TCvpDotProcedure : public TCvpBuiltInProcedure {
 public:
  TCvpDotProcedure(int16_t Id, std::u16string Description, std::u16string Name);
  void ExecuteStatic(TCvpContext* Context, const TCvpClass* CvpClass, TCvpValueStack& Arguments) const override;
};

// "Clear" of an array: every element gets its type's default value.
class TCvpClearProcedure : public TCvpBuiltInProcedure {
 public:
  using TCvpBuiltInProcedure::TCvpBuiltInProcedure;
  void ExecuteNonStatic(TCvpContext* Context, TCvpValueStack& Arguments) const override;
};

// Registers the enumerations "FileType" / "DateiTyp" and "FileAccess" /
// "DateiZugriff", the classes "Object", "Cursor", "Database", "File",
// "System", "String", "IO" in that order, the dot procedures and the array
// classes in Library. The procedures' declaration texts are read by a parser
// made over a temporary environment of Library in both languages.
void SetupCvpLibrary(TCvpLibrary& Library, const TCvpDeclarationParserFactory& MakeParser);
// The shutdown counterpart: frees the classes from the last to the first, so
// that no procedure outlives a class or enumeration its parameters are typed
// with, and frees the memory files. Run it before the library is destroyed.
void TeardownCvpLibrary(TCvpLibrary& Library);
