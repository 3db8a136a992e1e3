// The single-pass compiler of the procedural language: it reads source
// through its own scanner, resolves names in a database environment and the
// class library, builds modules, procedures and variables and appends p-code
// as it reads (no syntax tree; forward jumps are patched, ambiguous spots are
// tried and undone). One compiler per session, used by that session's thread.
// Files: CvpCompiler.h, CvpCompiler.cpp, CvpCompilerExpr.cpp,
// CvpCompilerJob.cpp.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxData.h"
#include "engine/foundation/CvxDefinitions.h"
#include "engine/foundation/kqUtils.h"
#include "engine/language/CvpBase.h"
#include "engine/language/CvpContext.h"
#include "engine/language/CvpProgram.h"
#include "engine/foundation/CvpScanner.h"

namespace CvxTypes {

// One unit to compile, as the flat interface hands it over.
struct TCvpUnit {
  char16_t FilePath[256] = {};
  char16_t PrimaryTable[41] = {};
  char16_t ActiveClassName[41] = {};
  const char16_t* Source = nullptr;  // zero-terminated; nil or empty: read FilePath
  bool IsJob = false;                // written by the compiler
};

}  // namespace CvxTypes

using TCvpUnitList = std::vector<CvxTypes::TCvpUnit>;

// Called for every reference to a variable, parameter or procedure: the
// module being compiled, the source position and text of the reference and
// what it refers to (one of Variable and Procedure is nil).
using TCvpSymbolReferencedProc = std::function<void(CvpBase::TCvpUnit* Unit, int32_t Position,
                                                    const std::u16string& Symbol, TCvpVariable* Variable,
                                                    TCvpProcedure* Procedure)>;

// One offer of code completion: a procedure or member, or an enumeration.
struct TCvpPotentialSymbol {
  std::u16string Name;
  const TCvpProcedure* Procedure = nullptr;
  const TCvxEnumType* Enumeration = nullptr;
};

class TCvpCompiler {
 public:
  // Create: the compiler's scanner; no program, no environment.
  TCvpCompiler();
  TCvpCompiler(const TCvpCompiler&) = delete;
  TCvpCompiler& operator=(const TCvpCompiler&) = delete;

  // The scanner that CompileBooleanExpression (at the current position) reads.
  TCvpScanner& Scanner() { return *FScanner; }
  void SetOnSymbolReferenced(TCvpSymbolReferencedProc Value) { FOnSymbolReferenced = std::move(Value); }

  // Compiles every unit of the list into Program (each one appended as a
  // module or a job, the last being active) and sets each IsJob. A failure
  // leaves the units compiled so far in the program. SearchPath is not used.
  void Compile(TCvpUnitList& UnitList, const std::u16string& SearchPath, TCvpProgram* Program,
               TCvpDbEnvironment* Environment);
  // Statements up to the end of Source, in a program of their own; Tokens
  // receives its code. Program is not used; UsedRltns is left unchanged.
  void CompileBlock(int16_t ClassId, const std::u16string& Source, const TCvxRltnIdxSet& UsedRltns,
                    std::string& Tokens, TCvpProgram* Program, TCvpDbEnvironment* Environment);
  // One condition from Source in a program of its own (text behind it is
  // ignored). Options is not used: the options are always empty.
  void CompileBooleanExpression(int16_t ClassId, const std::u16string& Source, TCvxPrepareOptions Options,
                                const TCvxRltnIdxSet& UsedRltns, std::string& Tokens,
                                TCvpDbEnvironment* Environment);
  // One condition at the scanner's current position, appended to Program.
  void CompileBooleanExpression(int16_t ClassId, TCvpDbEnvironment* Environment, const TCvxRltnIdxSet& UsedRltns,
                                TCvpProgram* Program);
  // One expression, which must take the whole text ("End of input"
  // expected otherwise). With a Program the code is appended to it, so that
  // it may call its procedures, Tokens receives just that code and the
  // program is cut back afterwards; without one a program of its own is
  // used. Answers the expression's static type.
  const CvxData::TCvxDataType* CompileScalarExpression(int16_t ClassId, const std::u16string& Source,
                                                       const TCvxRltnIdxSet& UsedRltns, std::string& Tokens,
                                                       TCvpProgram* Program, TCvpDbEnvironment* Environment);
  // The static type of an expression; text behind it is not checked.
  const CvxData::TCvxDataType* ValidateScalarExpression(int16_t ClassId, TCvpDbEnvironment* Environment,
                                                        const std::u16string& Expression);
  // True when both texts compile to the same bytes. Names resolve in the
  // compiler's current environment; outside an entry point only the class
  // library's names are known.
  bool IsSameScalarExpression(int16_t ClassId, const std::u16string& Expression1, const std::u16string& Expression2);
  // One data type, and one parameter list (the caller owns it).
  const CvxData::TCvxDataType* ParseDataType(const std::u16string& SourceCode);
  std::unique_ptr<TkqObjectList<TCvpParameter>> ParseParameterList(const std::u16string& SourceCode);
  // A table column at the current token ("table.column" or a bare column
  // name); consumes it and sets the static type when found.
  bool TryParseTableColumn(TCvxRltnIdx& RltnIdx, int16_t& ColumnNo);

  // Code completion at (LineNo, CharNo) of Source, compiled as a module:
  // Symbols receives what may stand there, filtered by Languages. A point
  // where nothing can be offered is engine error 25.
  void RetrievePotentialSymbols(const std::u16string& Source, int32_t LineNo, int32_t CharNo, TCvpProgram* Program,
                                TCvpDbEnvironment* Environment, std::vector<TCvpPotentialSymbol>& Symbols,
                                TCvpLanguages Languages);
  // Compiles the units into a program of its own and finds the variable,
  // parameter or procedure referred to at (SymbolLineNo, SymbolCharNo) of
  // unit SymbolUnitName: DefUnitName is the unit; for a variable DefLineNo
  // and DefCharNo give its declaration (0 for a procedure). False when no
  // reference covers the point.
  bool FindSymbolDefinition(TCvpUnitList& UnitList, const std::u16string& SearchPath,
                            TCvpDbEnvironment* Environment, const std::u16string& SymbolUnitName,
                            int32_t SymbolLineNo, int32_t SymbolCharNo, std::u16string& DefUnitName,
                            int32_t& DefLineNo, int32_t& DefCharNo);

 private:
  friend class TCvpCompilerEntry;

  // Entry-point state.
  void Attach(int16_t ClassId, TCvpDbEnvironment* Environment, TCvpProgram* Program);
  void Detach();
  void StartText(const std::u16string& Source, const std::u16string& UnitName);

  // Name resolution helpers (the environment when there is one, else the
  // global class library).
  const TCvpLibrary& Library() const;
  int16_t FindClassId(const std::u16string& Name) const;
  int16_t FindEnumerationId(const std::u16string& Name) const;
  bool FindCursor(const std::u16string& Name, TCvxRltnIdx& RltnIdx) const;
  const TCvpClass* GetLibraryClass(int32_t ClassId) const;
  // A member of class ClassId that is not static.
  bool FindObjectMember(int32_t ClassId, const std::u16string& Name, int32_t& MemberIdx) const;
  void ReportSymbol(TCvpVariable* Variable, TCvpProcedure* Procedure);

  // Units and declarations.
  void CompileUnit(CvxTypes::TCvpUnit& Unit);
  void CompileModule();
  void CompileJob();
  void CompileJobBlock();
  void CompileDirectives();
  void CompileOutputItem();
  void CompileAlignment();
  void CompileFontDefinition();
  void CompileProcedureDeclaration();
  std::unique_ptr<TkqObjectList<TCvpParameter>> ReadParameterList();
  std::vector<std::unique_ptr<TCvpVariable>> ReadVariableDeclaration();
  // The declared array bounds go into Bounds when given.
  const CvxData::TCvxDataType* ReadDataType(std::vector<int32_t>* Bounds = nullptr);

  // Statements.
  void CompileStatements(std::initializer_list<TCvpTokenType> Terminators);
  void CompileStatement();
  bool LookAheadAssignment();
  bool LookAheadTarget();
  void CompileIf();
  void CompileIfRest();
  void CompileWhile();
  void CompileRepeat();
  void CompileFor();
  void CompileCountedFor();
  void CompileForEach();
  void CompileTry();
  void CompileUpdate();
  void CompileSelect();
  void SkipOptionalDo();
  TCvxRltnIdx ReadCursorName(const std::u16string& Expected);

  // Expressions, conditions and calls.
  void CompileCondition();
  void CompileAndChain();
  void CompileConditionFactor();
  void CompileExpression();
  void CompileTerm();
  void CompileFactor();
  // Assignments: the type check of the value against the target, and the
  // procedure's own name before ":=" as the target that sets its result.
  void CheckAssignable(const CvxData::TCvxDataType* Target, bool Element) const;
  bool IsResultTarget();
  int32_t ResultVariable();
  void CompileSignedNumber();
  void AppendLiteral(const std::u16string& Text);
  void CompileOperandChain();
  void CompileOperand();
  bool CompileVariableOperand();
  bool CompileProcedureOperand();
  bool CompileEnumerationOperand();
  void CompileMember(int16_t ClassId);
  int32_t CompileIndexList();
  void CompileArguments(const TCvpProcedure* Procedure);
  void CompileArgument(const TCvpParameter* Parameter);
  void CompileChoice();
  void CompileAssignment();
  void AppendOp(TCvpOpCode Code, std::initializer_list<uint16_t> Words);
  void AppendIntegerLiteral(int64_t Value);
  [[noreturn]] void RaiseTypeMismatch(const std::u16string& Text) const;
  [[noreturn]] void RaiseMemberExpected() const;

  // Back-tracking points of scanner, program and static type.
  void SaveState();
  void RestoreState();
  void ClearState();

  // Completion and definition search.
  void CollectSymbols(const ECvpMemberExpected& E, TCvpLanguages Languages,
                      std::initializer_list<const TCvpProgram*> Programs,
                      std::vector<TCvpPotentialSymbol>& Symbols) const;
  void CheckDefinition(int32_t Position, const std::u16string& Symbol, TCvpVariable* Variable);

  std::unique_ptr<TCvpScanner> FScanner;
  TCvpProgram* FProgram = nullptr;
  TCvxPrepareOptions FOptions{};
  int16_t FActiveClassId = 0;
  TCvpDbEnvironment* FEnvironment = nullptr;
  TCvxRltnIdxSet FUsedRltns;
  const CvxData::TCvxDataType* FLastDataType = nullptr;
  std::vector<const CvxData::TCvxDataType*> FSaveLastDataType;
  std::u16string FDefinitionUnitGiven;
  std::u16string FDefinitionUnitFound;
  int32_t FDefinitionPositionGiven = 0;
  int32_t FDefinitionPositionFound = 0;
  TCvpSymbolReferencedProc FOnSymbolReferenced;
  // The text being compiled, for UPDATE's own source and the definition search.
  std::u16string FSourceCode;
  // Nested statements, conditions and factors hold one of these while they
  // compile; past a fixed depth the text is refused with the syntax error,
  // so that no text can exhaust the stack.
  class TNestingGuard {
   public:
    explicit TNestingGuard(TCvpCompiler& Compiler);
    ~TNestingGuard();
    TNestingGuard(const TNestingGuard&) = delete;
    TNestingGuard& operator=(const TNestingGuard&) = delete;

   private:
    TCvpCompiler& FCompiler;
  };
  int32_t FNesting = 0;
};
