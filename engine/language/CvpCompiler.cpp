// The compiler's entry points, units, declarations and statements. The
// expression half is in CvpCompilerExpr.cpp.
#include "engine/language/CvpCompiler.h"

#include <limits>

#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/language/CvpLibrary.h"
#include "platform/os/Stream.h"
#include "platform/text/CodePage.h"
#include "platform/rtl/Unicode.h"

namespace {

// Copies up to the first zero character, or all Capacity characters when there is none, so a field
// filled to its last character needs no terminator.
std::u16string FixedText(const char16_t* Text, size_t Capacity) {
  size_t n = 0;
  while (n < Capacity && Text[n] != 0) ++n;
  return std::u16string(Text, n);
}

// Reads the whole file in one call and converts its bytes from the ANSI code page to UTF-16. An
// empty file gives an empty text without a read.
std::u16string ReadSourceFile(const std::u16string& FilePath) {
  TFileStream stream(Utf16ToUtf8(FilePath), 0);
  std::string bytes(static_cast<size_t>(stream.GetSize()), '\0');
  if (!bytes.empty()) stream.Read(bytes.data(), static_cast<int32_t>(bytes.size()));
  return AnsiToUtf16(bytes);
}

// The length check comes first because the unsigned subtraction would wrap round for a path
// shorter than the extension. For "a.job" the tail starts at 5 - 4 = 1. A path that is just ".job"
// counts as a job too.
bool EndsWithJob(const std::u16string& FilePath) {
  const std::u16string ext = u".job";
  if (FilePath.size() < ext.size()) return false;
  return CompareIdentifiers(FilePath.substr(FilePath.size() - ext.size()), ext) == 0;
}

const CvxData::TCvxDataType* LanguageType(TCvxColumnType ColumnType) {
  return CvxData::TCvxDataType::GetCorvoPLDataType(ColumnType);
}

}  // namespace

// Sets the entry-point state up and takes it down again on every way out.
class TCvpCompilerEntry {
 public:
  TCvpCompilerEntry(TCvpCompiler& Compiler, int16_t ClassId, TCvpDbEnvironment* Environment, TCvpProgram* Program)
      : FCompiler(Compiler) {
    FCompiler.Attach(ClassId, Environment, Program);
  }
  ~TCvpCompilerEntry() { FCompiler.Detach(); }
  TCvpCompilerEntry(const TCvpCompilerEntry&) = delete;
  TCvpCompilerEntry& operator=(const TCvpCompilerEntry&) = delete;

 private:
  TCvpCompiler& FCompiler;
};

TCvpCompiler::TCvpCompiler() : FScanner(std::make_unique<TCvpScanner>()) {}

// Resets what an earlier text may have left (options, last type, used relations) and borrows the
// two pointers without owning them. The scanner is not touched, because one entry point compiles
// from where the scanner already stands.
void TCvpCompiler::Attach(int16_t ClassId, TCvpDbEnvironment* Environment, TCvpProgram* Program) {
  FActiveClassId = ClassId;
  FEnvironment = Environment;
  FProgram = Program;
  FOptions = 0;
  FLastDataType = nullptr;
  ClearRltnIdxSet(FUsedRltns);
}

// Drops the borrowed pointers, so that the compiler keeps none to a program its caller is about to
// free, and empties the scanner. FLastDataType stays as it is.
void TCvpCompiler::Detach() {
  FProgram = nullptr;
  FEnvironment = nullptr;
  FScanner->Initialize(u"", u"");
  FOptions = 0;
  ClearRltnIdxSet(FUsedRltns);
}

// The text is kept besides being given to the scanner because CompileUpdate cuts its SQL statement
// out of FSourceCode by token positions, so both must hold the same text. Reading the first token
// here lets the parsing methods start on a current token.
void TCvpCompiler::StartText(const std::u16string& Source, const std::u16string& UnitName) {
  FSourceCode = Source;
  FScanner->Initialize(Source, UnitName);
  FScanner->ReadNextToken(false);
}

// ---------------------------------------------------------------------------
// Entry points

void TCvpCompiler::Compile(TCvpUnitList& UnitList, const std::u16string& /*SearchPath*/, TCvpProgram* Program,
                           TCvpDbEnvironment* Environment) {
  // All units go into the one Program in list order. An error in one unit ends the run; the guard
  // below still takes the borrowed pointers away, and the units behind it are not compiled.
  FEnvironment = Environment;
  FProgram = Program;
  struct TDetach {
    TCvpCompiler& C;
    ~TDetach() { C.Detach(); }
  } detach{*this};
  for (CvxTypes::TCvpUnit& unit : UnitList) CompileUnit(unit);
}

void TCvpCompiler::CompileUnit(CvxTypes::TCvpUnit& Unit) {
  const std::u16string path = FixedText(Unit.FilePath, std::size(Unit.FilePath));
  // A null or an empty Source both mean that the text comes from the file.
  std::u16string source = Unit.Source ? std::u16string(Unit.Source) : std::u16string();
  if (source.empty()) source = ReadSourceFile(path);
  Unit.IsJob = EndsWithJob(path);
  const std::u16string name = ExtractFileBaseName(path);
  if (Unit.IsJob) {
    // A job is read in format mode from its first character on.
    FSourceCode = source;
    // Unlike StartText this reads no token yet, since that would scan the first characters before
    // format mode is on.
    FScanner->Initialize(source, path);
    FProgram->AddUnit(std::make_unique<TCvpJob>(name, path));
    CompileJob();
    return;
  }
  StartText(source, path);
  // The unit has to be in the program before its text is compiled: declarations are stored in the
  // active module, and each statement writes the program's unit count as its unit number.
  FProgram->AddUnit(std::make_unique<TCvpModule>(name, path));
  FActiveClassId = FindClassId(FixedText(Unit.ActiveClassName, std::size(Unit.ActiveClassName)));
  CompileModule();
}

// Compiles statements up to the end of the text into a program of its own and hands back only the
// code. Jump targets therefore count from the start of the block.
void TCvpCompiler::CompileBlock(int16_t ClassId, const std::u16string& Source, const TCvxRltnIdxSet& /*UsedRltns*/,
                                std::string& Tokens, TCvpProgram* /*Program*/, TCvpDbEnvironment* Environment) {
  // Declared before the entry guard so that it is destroyed after it: Detach clears the compiler's
  // pointer while the program still exists.
  TCvpProgram program;
  TCvpCompilerEntry entry(*this, ClassId, Environment, &program);
  StartText(Source, u"");
  CompileStatements({tptNone});
  Tokens = program.GetTokenStream();
}

void TCvpCompiler::CompileBooleanExpression(int16_t ClassId, const std::u16string& Source,
                                            TCvxPrepareOptions /*Options*/, const TCvxRltnIdxSet& /*UsedRltns*/,
                                            std::string& Tokens, TCvpDbEnvironment* Environment) {
  TCvpProgram program;
  TCvpCompilerEntry entry(*this, ClassId, Environment, &program);
  StartText(Source, u"");
  CompileCondition();
  Tokens = program.GetTokenStream();
}

void TCvpCompiler::CompileBooleanExpression(int16_t ClassId, TCvpDbEnvironment* Environment,
                                            const TCvxRltnIdxSet& /*UsedRltns*/, TCvpProgram* Program) {
  // Starts no text: the condition is read from the scanner's current token, so a text must have
  // been started before the call. Detach empties the scanner when the call ends.
  TCvpCompilerEntry entry(*this, ClassId, Environment, Program);
  CompileCondition();
}

// Compiles the expression at the end of Program's code, copies that piece into Tokens and cuts it
// off again, so the caller's program keeps its size. With 120 characters of code before and 15 for
// the expression, Tokens gets the 15 from offset 120 on and the program returns to 120.
const CvxData::TCvxDataType* TCvpCompiler::CompileScalarExpression(int16_t ClassId, const std::u16string& Source,
                                                                   const TCvxRltnIdxSet& /*UsedRltns*/,
                                                                   std::string& Tokens, TCvpProgram* Program,
                                                                   TCvpDbEnvironment* Environment) {
  // Holds the program when the caller gives none. It must be declared before the two guards, whose
  // destructors still use it: Detach runs first, then the cut, then the program is freed.
  std::unique_ptr<TCvpProgram> own;
  if (!Program) {
    own = std::make_unique<TCvpProgram>();
    Program = own.get();
  }
  const int32_t start = Program->Size();
  // Cuts on an exception as well, so a half-compiled expression does not stay in the caller's
  // program.
  struct TCutBack {
    TCvpProgram* P;
    int32_t Size;
    ~TCutBack() { P->CutCode(Size); }
  } cut{Program, start};
  TCvpCompilerEntry entry(*this, ClassId, Environment, Program);
  StartText(Source, u"");
  CompileExpression();
  // The text must end with the expression; anything left behind it is an error.
  FScanner->CheckTokenType(tptNone);
  // The copy has to be taken here, before the guard cuts the code away on return.
  Tokens = Program->GetTokenStream().substr(static_cast<size_t>(start));
  return FLastDataType;
}

// The code is thrown away with the local program; only the result type leaves. An expression that
// does not compile is reported by the exception that comes out of CompileExpression.
const CvxData::TCvxDataType* TCvpCompiler::ValidateScalarExpression(int16_t ClassId,
                                                                    TCvpDbEnvironment* Environment,
                                                                    const std::u16string& Expression) {
  TCvpProgram program;
  TCvpCompilerEntry entry(*this, ClassId, Environment, &program);
  StartText(Expression, u"");
  CompileExpression();
  return FLastDataType;
}

// The private scanner takes the compiler's place for both texts, so that
// every look-up (table columns too) reads the text being compared.
bool TCvpCompiler::IsSameScalarExpression(int16_t /*ClassId*/, const std::u16string& Expression1,
                                          const std::u16string& Expression2) {
  // Both texts are compiled and their code is compared, so that differences in spacing do not
  // count. The environment and the active class stay those of the compilation in progress, which
  // continues afterwards with its own scanner, program and last type.
  TCvpProgram program;
  std::unique_ptr<TCvpScanner> saved = std::exchange(FScanner, std::make_unique<TCvpScanner>());
  TCvpProgram* savedProgram = std::exchange(FProgram, &program);
  const CvxData::TCvxDataType* savedType = FLastDataType;
  struct TRestore {
    TCvpCompiler& C;
    std::unique_ptr<TCvpScanner>& Scanner;
    TCvpProgram* Program;
    const CvxData::TCvxDataType* Type;
    // Runs on an exception too; otherwise the outer compilation would go on with the private
    // scanner and a pointer to the destroyed local program.
    ~TRestore() {
      C.FScanner = std::move(Scanner);
      C.FProgram = Program;
      C.FLastDataType = Type;
    }
  } restore{*this, saved, savedProgram, savedType};
  std::string first;
  for (const std::u16string* text : {&Expression1, &Expression2}) {
    // The first text's result type must not influence how the second one compiles.
    FLastDataType = nullptr;
    FScanner->Initialize(*text, u"");
    FScanner->ReadNextToken(false);
    CompileExpression();
    if (text == &Expression1) {
      first = program.GetTokenStream();
      // The second text has to start at the same code address as the first. Without the cut its
      // code would stand behind the first one's and the two could not be equal.
      program.CutCode(0);
    }
  }
  return first == program.GetTokenStream();
}

// Needs no entry guard: without an environment the names are looked up in the built-in library.
// Bounds written in the text are read but not returned.
const CvxData::TCvxDataType* TCvpCompiler::ParseDataType(const std::u16string& SourceCode) {
  StartText(SourceCode, u"");
  return ReadDataType();
}

std::unique_ptr<TkqObjectList<TCvpParameter>> TCvpCompiler::ParseParameterList(const std::u16string& SourceCode) {
  StartText(SourceCode, u"");
  return ReadParameterList();
}

// ---------------------------------------------------------------------------
// Name resolution

const TCvpLibrary& TCvpCompiler::Library() const {
  // The fallback lets types and classes be resolved while no environment is attached.
  return FEnvironment ? *FEnvironment->CvpLibrary() : CvpLibrary();
}

int16_t TCvpCompiler::FindClassId(const std::u16string& Name) const {
  // 0 stands for no class, which is why callers test for an id above 0. Without an environment
  // only English class names are looked up.
  if (Name.empty()) return 0;
  return FEnvironment ? FEnvironment->FindClass(Name) : CvpLibrary().FindClass(Name, {tlnEnglish});
}

int16_t TCvpCompiler::FindEnumerationId(const std::u16string& Name) const {
  return FEnvironment ? FEnvironment->FindEnumeration(Name) : CvpLibrary().FindEnumeration(Name);
}

bool TCvpCompiler::FindCursor(const std::u16string& Name, TCvxRltnIdx& RltnIdx) const {
  // Without an environment no name is a table, and RltnIdx is left unchanged.
  return FEnvironment && FEnvironment->FindCursor(Name, RltnIdx);
}

const TCvpClass* TCvpCompiler::GetLibraryClass(int32_t ClassId) const {
  return Library().GetClass(ClassId);
}

// Position and text are taken from the scanner's current token, so this must be called while the
// symbol is still current, before the next token is read. The unit passed on is the last one
// added, that is, the one being compiled.
void TCvpCompiler::ReportSymbol(TCvpVariable* Variable, TCvpProcedure* Procedure) {
  if (!FOnSymbolReferenced) return;
  CvpBase::TCvpUnit* unit = FProgram && FProgram->UnitCount() > 0 ? FProgram->GetUnit(FProgram->UnitCount() - 1)
                                                                  : nullptr;
  FOnSymbolReferenced(unit, FScanner->CurrentTokenPosition(), FScanner->CurrentTokenString(), Variable, Procedure);
}

// ---------------------------------------------------------------------------
// Modules and declarations

void TCvpCompiler::CompileModule() {
  // Each declaration leaves the scanner on the token behind it, so the loop needs no read of its
  // own. Statements are not allowed at this level; they stand inside procedures.
  while (FScanner->CurrentTokenType() != tptNone) {
    switch (FScanner->CurrentTokenType()) {
      case tptProcedure:
        CompileProcedureDeclaration();
        break;
      case tptVarDef:
        for (auto& variable : ReadVariableDeclaration()) {
          // Global arrays are created at compile time, as InitLocalVariables covers only a
          // procedure's locals. The bounds are already set by ReadVariableDeclaration at this
          // point.
          variable->InitArray();
          FProgram->ActiveModule()->AddGlobalVariable(std::move(variable));
        }
        break;
      default:
        throw FScanner->CreateUnexpectedTokenException(u"procedure");
    }
  }
}

void TCvpCompiler::CompileProcedureDeclaration() {
  TCvpModule* module = FProgram->ActiveModule();
  FScanner->ReadNextToken(false);
  FScanner->CheckTokenType(tptIdentifier);
  const std::u16string name = FScanner->CurrentTokenString();
  FScanner->ReadNextToken(false);
  // Stays nil when the header has no parentheses, while "()" gives an empty list; ParameterCount
  // is 0 either way.
  std::unique_ptr<TkqObjectList<TCvpParameter>> parameters;
  if (FScanner->CurrentTokenType() == tptLeftParenthesis) {
    FScanner->ReadNextToken(false);
    parameters = ReadParameterList();
    FScanner->SkipToken(tptRightParenthesis);
  }
  const CvxData::TCvxDataType* resultType = nullptr;
  if (FScanner->CurrentTokenType() == tptColon) {
    FScanner->ReadNextToken(false);
    resultType = ReadDataType();
  }
  if (FScanner->CurrentTokenType() == tptSemicolon) FScanner->ReadNextToken(false);
  // Ids are 1-based positions in the module: with two procedures already there, this one gets 3.
  auto procedure = std::make_unique<TCvpProcedure>(static_cast<int16_t>(module->ProcedureCount() + 1), name,
                                                   resultType, TCvpProcedureAttributes{}, u"");
  procedure->SetParameters(std::move(parameters));
  // Code addresses are 1-based, so the next code to be written stands at Size() + 1. With 40
  // characters of code the body starts at 41. The jumps below are computed in the same way.
  procedure->SetAddress(FProgram->Size() + 1);
  // Must come before the body is compiled, because its statements declare and look up their local
  // variables through the program's active procedure.
  module->AddProcedure(std::move(procedure));
  CompileStatements({tptEndProcedure});
  FScanner->ReadNextToken(false);
  // Ends a body whose last statement simply runs through; without it the machine would go on into
  // the code of the next procedure.
  FProgram->AppendPCode(pcReturn);
}

// Groups separated by ";": ["var"] name {"," name} ":" type. Ends before ")"
// or the end of the text.
std::unique_ptr<TkqObjectList<TCvpParameter>> TCvpCompiler::ReadParameterList() {
  auto parameters = std::make_unique<TkqObjectList<TCvpParameter>>(true);
  while (FScanner->CurrentTokenType() != tptRightParenthesis && FScanner->CurrentTokenType() != tptNone) {
    const bool byReference = FScanner->CurrentTokenType() == tptVar;
    if (byReference) FScanner->ReadNextToken(false);
    // Names are collected first because their common type comes only after the colon. In "var a,
    // b: integer; c: string" the "var" covers a and b, which become tppInOut, and c is tppIn.
    std::vector<std::pair<std::u16string, int32_t>> names;
    for (;;) {
      FScanner->CheckTokenType(tptIdentifier);
      names.emplace_back(FScanner->CurrentTokenString(), FScanner->CurrentTokenPosition());
      FScanner->ReadNextToken(false);
      if (FScanner->CurrentTokenType() != tptComma) break;
      FScanner->ReadNextToken(false);
    }
    FScanner->SkipToken(tptColon);
    const CvxData::TCvxDataType* type = ReadDataType();
    for (auto& [name, position] : names) {
      auto parameter = std::make_unique<TCvpParameter>(name, type, byReference ? tppInOut : tppIn);
      parameter->SetAddress(position);
      parameters->Add(std::move(parameter));
    }
    // A semicolon right before the closing parenthesis is accepted: the loop condition then ends
    // the list.
    if (FScanner->CurrentTokenType() != tptSemicolon) break;
    FScanner->ReadNextToken(false);
  }
  return parameters;
}

std::vector<std::unique_ptr<TCvpVariable>> TCvpCompiler::ReadVariableDeclaration() {
  std::vector<std::pair<std::u16string, int32_t>> names;
  do {
    // Steps over the token that leads to a name: the var keyword on the first pass, a comma on
    // later ones.
    FScanner->ReadNextToken(false);
    FScanner->CheckTokenType(tptIdentifier);
    names.emplace_back(FScanner->CurrentTokenString(), FScanner->CurrentTokenPosition());
    FScanner->ReadNextToken(false);
  } while (FScanner->CurrentTokenType() == tptComma);
  FScanner->SkipToken(tptColon);
  std::vector<int32_t> bounds;
  // The names share one type and one set of bounds. "var a, b: integer[3, 4];" gives two variables
  // with the bounds 3 and 4, that is 4 * 5 = 20 elements each once their arrays are created.
  const CvxData::TCvxDataType* type = ReadDataType(&bounds);
  FScanner->SkipToken(tptSemicolon);
  std::vector<std::unique_ptr<TCvpVariable>> variables;
  for (auto& [name, position] : names) {
    auto variable = std::make_unique<TCvpVariable>(name, type);
    variable->SetAddress(position);
    variable->SetBounds(bounds);
    variables.push_back(std::move(variable));
  }
  return variables;
}

// Reads a type name and, when a bracket follows, the array form of it. The scanner ends behind the
// type. Bounds receives the declared upper bounds; callers that pass nil, such as parameters and
// results, accept bounds in the text but drop them.
const CvxData::TCvxDataType* TCvpCompiler::ReadDataType(std::vector<int32_t>* Bounds) {
  const CvxData::TCvxDataType* type = nullptr;
  switch (FScanner->CurrentTokenType()) {
    case tptString: type = LanguageType(ctWideString); break;
    case tptBoolean: type = LanguageType(ctBoolean); break;
    case tptInteger: type = LanguageType(ctInt64); break;
    case tptReal: type = LanguageType(ctFloat); break;
    case tptTime: type = LanguageType(ctTime); break;
    case tptDate: type = LanguageType(ctDate); break;
    case tptDateTime: type = LanguageType(ctDateTime); break;
    case tptIdentifier: {
      const std::u16string& name = FScanner->CurrentTokenString();
      // Enumerations are tried first, so a name known both as an enumeration and as a class means
      // the enumeration.
      if (int16_t id = FindEnumerationId(name); id > 0)
        type = Library().GetEnumeration(id);
      else if (int16_t classId = FindClassId(name); classId > 0)
        type = Library().GetClass(classId);
      break;
    }
    default:
      break;
  }
  // Reached for a token that cannot begin a type as well as for an identifier that is neither an
  // enumeration nor a class.
  if (!type) throw FScanner->CreateUnexpectedTokenException(u"string");
  FScanner->ReadNextToken(false);
  if (FScanner->CurrentTokenType() != tptLeftBracket) return type;
  FScanner->ReadNextToken(false);
  // Empty brackets skip the loop: "integer[]" is an array without declared bounds, to be sized
  // later.
  while (FScanner->CurrentTokenType() != tptRightBracket) {
    const int64_t bound = FScanner->GetCurrentInteger();
    // Checked on the 64-bit value, before the cast to 32 bits below could change it. 0 is allowed
    // and means one element.
    if (bound < 0 || bound > std::numeric_limits<int32_t>::max())
      throw FScanner->CreateSyntaxError(u"Array bound out of range", {});
    if (Bounds) Bounds->push_back(static_cast<int32_t>(bound));
    FScanner->ReadNextToken(false);
    if (FScanner->CurrentTokenType() != tptComma) break;
    FScanner->ReadNextToken(false);
  }
  FScanner->SkipToken(tptRightBracket);
  const TCvpArrayClass* arrayClass = Library().GetArrayClass(type);
  if (!arrayClass) RaiseTypeMismatch(type->CvpName() + u"[]");
  return arrayClass;
}

// ---------------------------------------------------------------------------
// Statements

void TCvpCompiler::CompileStatements(std::initializer_list<TCvpTokenType> Terminators) {
  // Stops with the terminator still current, so the caller can tell which one ended the list and
  // skip it itself.
  for (;;) {
    const TCvpTokenType token = FScanner->CurrentTokenType();
    for (TCvpTokenType terminator : Terminators)
      if (token == terminator) return;
    // The text ended too early. The error names the first terminator in the caller's list, so the
    // order in that list matters for the message.
    if (token == tptNone) FScanner->CheckTokenType(*Terminators.begin());
    CompileStatement();
  }
}

void TCvpCompiler::CompileStatement() {
  const TNestingGuard Nesting(*this);
  // The last type of the statement before must not be taken for the type of an object in this one.
  FLastDataType = nullptr;
  // Each statement starts with this header of opcode, unit number and source line, in this order.
  // The unit number is the count of units so far, so the first unit is 1.
  FProgram->AppendPCode(pcStatement);
  FProgram->AppendWord(static_cast<uint16_t>(FProgram->UnitCount()));
  FProgram->AppendLongInt(FScanner->SourceLineNo());
  switch (FScanner->CurrentTokenType()) {
    case tptVarDef: {
      TCvpProcedure* procedure = FProgram->ActiveProcedure();
      if (!procedure) throw FScanner->CreateUnexpectedTokenException(u"procedure");
      // No InitArray here: a local array is created by InitLocalVariables before the call.
      for (auto& variable : ReadVariableDeclaration()) procedure->AddLocalVariable(std::move(variable));
      return;
    }
    case tptIf: CompileIf(); return;
    case tptWhile: CompileWhile(); return;
    case tptRepeat: CompileRepeat(); return;
    case tptFor: CompileFor(); return;
    case tptTry: CompileTry(); return;
    case tptUpdate: CompileUpdate(); return;
    case tptSelect: CompileSelect(); return;
    default: break;
  }
  // Tried before the call form, because both may begin with the same object path and only the
  // token behind it tells them apart.
  if (LookAheadAssignment()) {
    CompileAssignment();
    // An assignment leaves its value on the stack like an expression. Dropping it keeps the stack
    // from growing with each statement.
    AppendOp(pcPop, {1});
    FScanner->SkipToken(tptSemicolon);
    return;
  }
  CompileOperandChain();
  FScanner->SkipToken(tptSemicolon);
  // One entry is dropped whether or not the called procedure declares a result, so a call has to
  // leave exactly one.
  AppendOp(pcPop, {1});
}

// Leaves the code of an object path (a.b of a.b.c := x) in the program and
// the scanner at the assignment target when the statement is an assignment;
// otherwise everything is as before, so that a.b; compiles as a call.
bool TCvpCompiler::LookAheadAssignment() {
  // An assignment to the procedure's own result needs no look-ahead. It is tested first because
  // the same name could otherwise be compiled as an operand.
  if (IsResultTarget()) return true;
  SaveState();
  const bool assignment = LookAheadTarget();
  if (assignment)
    ClearState();
  else
    RestoreState();
  return assignment;
}

// Walks the path one part at a time: each part is compiled on trial, the token behind it is noted
// and the trial is undone. For a.b.c := x the trials of a and b end at a dot, so both are compiled
// again for good; the trial of c ends at ":=", so c stays uncompiled and is still the current
// token. A target compiled for good would leave code that reads its value.
bool TCvpCompiler::LookAheadTarget() {
  bool member = false;
  for (;;) {
    SaveState();
    const CvxData::TCvxDataType* objectType = FLastDataType;
    try {
      if (member)
        CompileMember(static_cast<const TCvpClass*>(objectType)->Id());
      else
        CompileOperand();
    } catch (const ECvxEngine&) {
      // A part that does not compile only means that this is no assignment. The statement is then
      // compiled as a call, which meets the error again and reports it.
      RestoreState();
      return false;
    } catch (const ERtlException&) {
      RestoreState();
      return false;
    }
    // Must be read before RestoreState, which puts the scanner back in front of the part.
    const TCvpTokenType next = FScanner->CurrentTokenType();
    RestoreState();
    if (next == tptAssignment) return true;
    if (next != tptDot) return false;
    if (member)
      CompileMember(static_cast<const TCvpClass*>(FLastDataType)->Id());
    else
      CompileOperand();
    // Only an object can stand before a dot. The cast also fails for a missing type, so the static
    // casts on the next pass can rely on a class.
    if (!dynamic_cast<const TCvpClass*>(FLastDataType))
      RaiseTypeMismatch((FLastDataType ? FLastDataType->SqlName() : u"") + u"->class");
    FScanner->ReadNextToken(false);
    // The code-completion point stands where a member may come.
    if (FScanner->CurrentTokenType() != tptIdentifier && FScanner->CurrentTokenType() != tptBreakingSymbol)
      throw ERtlException(u"Identifier expected");
    member = true;
  }
}

void TCvpCompiler::CompileIf() {
  // Steps over "if" so that CompileIfRest starts at the condition, where an "elseif" branch enters
  // as well.
  FScanner->ReadNextToken(false);
  CompileIfRest();
}

// An "elseif" branch is an else part that holds another IF; all of them
// share the one closing "end" ";".
void TCvpCompiler::CompileIfRest() {
  CompileCondition();
  FScanner->SkipToken(tptThen);
  // The target is not known yet; 0 holds its place until UpdateJump fills it in.
  const int32_t toElse = FProgram->AppendJump(pcJumpFalsePop, 0);
  CompileStatements({tptElse, tptElseif, tptEnd});
  const TCvpTokenType token = FScanner->CurrentTokenType();
  if (token == tptEnd) {
    FProgram->UpdateJump(toElse, FProgram->Size() + 1);
  } else {
    // Has to be written before the else address is taken. Otherwise a false condition would land
    // on this jump and skip the else part.
    const int32_t toExit = FProgram->AppendJump(pcJump, 0);
    FProgram->UpdateJump(toElse, FProgram->Size() + 1);
    FScanner->ReadNextToken(false);
    if (token == tptElseif) {
      // The inner call consumes the closing "end" and ";", hence the return below. The exit is
      // patched afterwards, so in "if a then x elseif b then y else z end;" x and y both jump
      // behind z.
      CompileIfRest();
      FProgram->UpdateJump(toExit, FProgram->Size() + 1);
      return;
    }
    CompileStatements({tptEnd});
    FProgram->UpdateJump(toExit, FProgram->Size() + 1);
  }
  FScanner->SkipToken(tptEnd);
  FScanner->SkipToken(tptSemicolon);
}

// "do" may be left out when the statements begin on a new line.
void TCvpCompiler::SkipOptionalDo() {
  // "do" arrives as an ordinary identifier. On the same line as the condition it is required, and
  // SkipIdentifier in the last branch raises the error.
  if (FScanner->IsIdentifier(u"do"))
    FScanner->ReadNextToken(false);
  else if (!FScanner->CurrentIsNewLine())
    FScanner->SkipIdentifier(u"do");
}

void TCvpCompiler::CompileWhile() {
  // Taken before the condition is compiled, so the jump at the end of the body evaluates the
  // condition again.
  const int32_t loop = FProgram->Size() + 1;
  FScanner->ReadNextToken(false);
  CompileCondition();
  SkipOptionalDo();
  const int32_t toExit = FProgram->AppendJump(pcJumpFalsePop, 0);
  CompileStatements({tptEnd});
  FProgram->AppendJump(pcJump, loop);
  // Patched after the jump back is written, so that the exit lies behind it; one step earlier it
  // would lead back into the loop.
  FProgram->UpdateJump(toExit, FProgram->Size() + 1);
  FScanner->ReadNextToken(false);
  FScanner->SkipToken(tptSemicolon);
}

void TCvpCompiler::CompileRepeat() {
  // The condition follows the body, so the body runs at least once. A false condition jumps back
  // here and a true one falls through, which is why no forward jump needs patching.
  const int32_t loop = FProgram->Size() + 1;
  FScanner->ReadNextToken(false);
  CompileStatements({tptUntil});
  FScanner->ReadNextToken(false);
  CompileCondition();
  FProgram->AppendJump(pcJumpFalsePop, loop);
  FScanner->SkipToken(tptSemicolon);
}

void TCvpCompiler::CompileFor() {
  FScanner->ReadNextToken(false);
  if (FScanner->IsIdentifier(u"each"))
    CompileForEach();
  else
    CompileCountedFor();
}

void TCvpCompiler::CompileCountedFor() {
  TCvpProcedure* procedure = FProgram->ActiveProcedure();
  // The variable is looked up here, before CompileAssignment reads it as a target, because its
  // position is needed for the test and the increment as well.
  const int32_t index = procedure && FScanner->CurrentTokenType() == tptIdentifier
                            ? procedure->FindLocalVariable(FScanner->CurrentTokenString())
                            : -1;
  if (index < 0) throw FScanner->CreateSyntaxError(u"For variable must be a local integer variable.", {});
  const auto var = static_cast<uint16_t>(index);
  CompileAssignment();
  AppendOp(pcPop, {1});
  // The limit is compiled inside the loop, so it is evaluated anew on each pass. With "for i := 1
  // to 3" the body runs for 1, 2 and 3; then 4 > 3 leaves the loop and i stays 4. A start value
  // above the limit skips the body.
  const int32_t loop = FProgram->Size() + 1;
  AppendOp(pcLocalValue, {var, 0});
  FScanner->SkipToken(tptTo);
  CompileExpression();
  FProgram->AppendPCode(pcGreater);
  const int32_t toExit = FProgram->AppendJump(pcJumpTruePop, 0);
  SkipOptionalDo();
  CompileStatements({tptNext});
  // Writes i := i + 1 directly as code, since there is no source text for it: push the variable,
  // push 1, add, store, then drop the value that the assignment leaves.
  AppendOp(pcLocalValue, {var, 0});
  AppendIntegerLiteral(1);
  FProgram->AppendPCode(pcAdd);
  FProgram->AppendPCode(pcAssign);
  FProgram->AppendWord(CVP_ASSIGN_LOCAL);
  FProgram->AppendWord(var);
  FProgram->AppendWord(0);
  AppendOp(pcPop, {1});
  FProgram->AppendJump(pcJump, loop);
  FProgram->UpdateJump(toExit, FProgram->Size() + 1);
  FScanner->ReadNextToken(false);
  FScanner->SkipToken(tptSemicolon);
}

void TCvpCompiler::CompileForEach() {
  FScanner->ReadNextToken(false);
  FScanner->SkipIdentifier(u"from");
  FProgram->AppendPCode(pcForEach);
  // Remembers where the table count stands. It is written as 0 and replaced once the list has been
  // read; for two tables it becomes 2, followed by their two relation indexes.
  const int32_t countAddress = FProgram->Size() + 1;
  FProgram->AppendWord(0);
  uint16_t count = 0;
  for (;;) {
    TCvxRltnIdx rltnIdx = 0;
    if (FScanner->CurrentTokenType() != tptIdentifier || !FindCursor(FScanner->CurrentTokenString(), rltnIdx))
      throw FScanner->CreateSyntaxError(u"Table name expected", {});
    FProgram->AppendWord(static_cast<uint16_t>(rltnIdx));
    ++count;
    FScanner->ReadNextToken(false);
    if (FScanner->CurrentTokenType() != tptComma) break;
    FScanner->ReadNextToken(false);
  }
  FProgram->ReplaceWord(countAddress, count);
  if (FScanner->IsIdentifier(u"where")) {
    FScanner->ReadNextToken(false);
    CompileCondition();
  }
  // Required here even when the statements begin on a new line, unlike in the other loops.
  FScanner->SkipIdentifier(u"do");
  const int32_t loop = FProgram->Size() + 1;
  // The jump out stands directly behind this opcode and the body behind the jump, so the body is
  // reached only when the opcode steps over the jump. Nothing may be placed between the two.
  FProgram->AppendPCode(pcLoopNext);
  const int32_t toExit = FProgram->AppendJump(pcJump, 0);
  CompileStatements({tptNext});
  FProgram->AppendJump(pcJump, loop);
  FProgram->UpdateJump(toExit, FProgram->Size() + 1);
  FScanner->ReadNextToken(false);
  FScanner->SkipToken(tptSemicolon);
}

void TCvpCompiler::CompileTry() {
  FProgram->AppendPCode(pcTryEnter);
  // Two address operands follow the opcode: the handler's address and the address behind the
  // finally part. Both are written as 0 and filled in once known; the second stays 0 without a
  // finally part.
  const int32_t exceptAddress = FProgram->Size() + 1;
  FProgram->AppendLongInt(0);
  const int32_t endAddress = FProgram->Size() + 1;
  FProgram->AppendLongInt(0);
  FScanner->ReadNextToken(false);
  CompileStatements({tptExcept, tptFinally, tptEnd});
  // The statements ended without a handler. As the current token is "end", this check fails on
  // purpose and reports that "except" was expected.
  if (FScanner->CurrentTokenType() == tptEnd) FScanner->CheckTokenType(tptExcept);
  FProgram->AppendPCode(pcTryLeave);
  int32_t toFinally = 0;
  if (FScanner->CurrentTokenType() == tptExcept) {
    // Leads the error-free path round the except part. It must be written before the handler's
    // address is taken, so that an error does not land on it.
    toFinally = FProgram->AppendJump(pcJump, 0);
    FProgram->SetLongInt(exceptAddress, FProgram->Size() + 1);
    FScanner->ReadNextToken(false);
    CompileStatements({tptFinally, tptEnd});
  }
  // A jump's address is never 0 here, since pcTryEnter stands before it, so 0 can mean that there
  // is no except part.
  if (toFinally) FProgram->UpdateJump(toFinally, FProgram->Size() + 1);
  if (FScanner->CurrentTokenType() == tptFinally) {
    // Without except part the first operand is the finally part's address,
    // negated: an error inside runs it and then goes on outwards.
    if (!toFinally) FProgram->SetLongInt(exceptAddress, -(FProgram->Size() + 1));
    FScanner->ReadNextToken(false);
    CompileStatements({tptEnd});
    FProgram->SetLongInt(endAddress, FProgram->Size() + 1);
  }
  FScanner->ReadNextToken(false);
  FScanner->SkipToken(tptSemicolon);
}

// Expected is only the text for the error message. On success the scanner stands behind the name.
TCvxRltnIdx TCvpCompiler::ReadCursorName(const std::u16string& Expected) {
  TCvxRltnIdx rltnIdx = 0;
  if (FScanner->CurrentTokenType() != tptIdentifier || !FindCursor(FScanner->CurrentTokenString(), rltnIdx))
    throw FScanner->CreateUnexpectedTokenException(Expected);
  FScanner->ReadNextToken(false);
  return rltnIdx;
}

// The statement is checked by compiling it; then its code gives way to its
// own source text, which runs as SQL.
void TCvpCompiler::CompileUpdate() {
  const int32_t start = FScanner->CurrentTokenPosition();
  FProgram->AppendPCode(pcSql);
  // The place to cut back to: behind the opcode, so that pcSql stays and its operand is replaced.
  const int32_t behindOpcode = FProgram->Size();
  FScanner->ReadNextToken(false);
  const TCvxRltnIdx rltnIdx = ReadCursorName(u"Identifier");
  FScanner->SkipIdentifier(u"set");
  for (;;) {
    int16_t columnNo = 0;
    const CvxData::TCvxDataType* columnType = nullptr;
    if (FScanner->CurrentTokenType() != tptIdentifier || !FEnvironment ||
        !FEnvironment->FindTableColumn(rltnIdx, FScanner->CurrentTokenString(), columnNo, columnType))
      throw FScanner->CreateUnexpectedTokenException(u"Identifier");
    FScanner->ReadNextToken(false);
    FScanner->SkipToken(tptEqual);
    CompileExpression();
    if (FScanner->CurrentTokenType() != tptComma) break;
    FScanner->ReadNextToken(false);
  }
  if (FScanner->IsIdentifier(u"where")) {
    FScanner->ReadNextToken(false);
    CompileCondition();
  }
  // Checks without skipping, because the semicolon's position is needed next as the end of the SQL
  // text.
  FScanner->CheckTokenType(tptSemicolon);
  const int32_t end = FScanner->CurrentTokenPosition();
  FProgram->CutCode(behindOpcode);
  // Token positions are 1-based and the semicolon is included. With start 11 and end 40 this
  // copies 40 - 11 + 1 = 30 characters from index 10.
  FProgram->AppendString(FSourceCode.substr(static_cast<size_t>(start - 1), static_cast<size_t>(end - start + 1)));
  FScanner->SkipToken(tptSemicolon);
}

// One assignment: the interpreter reads exactly one, so a list is refused.
void TCvpCompiler::CompileSelect() {
  // The code keeps the order of the source: the value and its assignment to a local variable, then
  // the table's index, then the condition if there is one. The table is known only after "from",
  // so its index cannot come earlier.
  FProgram->AppendPCode(pcSelectValue);
  FScanner->ReadNextToken(false);
  TCvpProcedure* procedure = FProgram->ActiveProcedure();
  const int32_t index = procedure && FScanner->CurrentTokenType() == tptIdentifier
                            ? procedure->FindLocalVariable(FScanner->CurrentTokenString())
                            : -1;
  if (index < 0) throw FScanner->CreateUnexpectedTokenException(u"Identifier");
  FScanner->ReadNextToken(false);
  FScanner->SkipToken(tptAssignment);
  CompileExpression();
  FProgram->AppendPCode(pcAssign);
  FProgram->AppendWord(CVP_ASSIGN_LOCAL);
  FProgram->AppendWord(static_cast<uint16_t>(index));
  FProgram->AppendWord(0);
  AppendOp(pcPop, {1});
  FScanner->SkipIdentifier(u"from");
  FProgram->AppendWord(static_cast<uint16_t>(ReadCursorName(u"Table")));
  if (FScanner->IsIdentifier(u"where")) {
    FScanner->ReadNextToken(false);
    CompileCondition();
  }
  FScanner->SkipToken(tptSemicolon);
}

// ---------------------------------------------------------------------------
// Back-tracking

void TCvpCompiler::SaveState() {
  // Scanner, program and last type are saved together and must be given back together. Saves nest,
  // as the look-ahead holds an outer one while it tries single parts, so each save needs exactly
  // one RestoreState or ClearState.
  FScanner->SaveState();
  FProgram->SaveState();
  FSaveLastDataType.push_back(FLastDataType);
}

void TCvpCompiler::RestoreState() {
  FScanner->RestoreState();
  FProgram->RestoreState();
  FLastDataType = FSaveLastDataType.back();
  FSaveLastDataType.pop_back();
}

void TCvpCompiler::ClearState() {
  // Forgets the latest save but keeps the code and the scanner position reached since.
  FScanner->ClearState();
  FProgram->ClearState();
  FSaveLastDataType.pop_back();
}

// ---------------------------------------------------------------------------
// Code completion and definition search

// The text is compiled as a module of a program of its own, so that the
// session's program keeps its units; the offers come from both.
void TCvpCompiler::RetrievePotentialSymbols(const std::u16string& Source, int32_t LineNo, int32_t CharNo,
                                            TCvpProgram* Program, TCvpDbEnvironment* Environment,
                                            std::vector<TCvpPotentialSymbol>& Symbols, TCvpLanguages Languages) {
  TCvpProgram scratch;
  TCvpCompilerEntry entry(*this, 0, Environment, &scratch);
  struct TClearPoint {
    TCvpScanner& S;
    // Switches the completion point off again even after an error, so that later compilations with
    // this scanner do not stop at it.
    ~TClearPoint() { S.SetBreakingSymbol(0, 0); }
  } clearPoint{*FScanner};
  scratch.AddUnit(std::make_unique<TCvpModule>(u"", u""));
  FScanner->Initialize(Source, u"");
  // The point is set after Initialize and before the first read, as it may stand at the very first
  // token. StartText, which reads at once, would be too early.
  FScanner->SetBreakingSymbol(LineNo, CharNo);
  FSourceCode = Source;
  try {
    FScanner->ReadNextToken(false);
    CompileModule();
  } catch (const ECvpMemberExpected& e) {
    // The normal way out: the compiler raises this exception on reaching the point, and it carries
    // what may stand there. A text that compiles to its end adds no symbols.
    CollectSymbols(e, Languages, {Program, &scratch}, Symbols);
    return;
  } catch (const ECvpUnexpectedToken&) {
    throw FScanner->CreateSyntaxError(u"An dieser Stelle wird keine Elementauswahl angeboten.", {});
  }
}

void TCvpCompiler::CollectSymbols(const ECvpMemberExpected& E, TCvpLanguages Languages,
                                  std::initializer_list<const TCvpProgram*> Programs,
                                  std::vector<TCvpPotentialSymbol>& Symbols) const {
  // Goes through inherited members too, since MemberCount covers the base classes. A member is
  // offered when it is static as wanted and shares at least one language with the request.
  auto takeMembers = [&](const TCvpClass* cls, bool wantStatic) {
    if (!cls) return;
    for (int32_t i = 0; i < cls->MemberCount(); ++i) {
      const TCvpProcedure* member = cls->GetMember(i);
      if (member->Attributes().Contains(cmaStatic) != wantStatic) continue;
      bool languageMatches = false;
      for (TCvpLanguage language : {tlnGerman, tlnEnglish})
        languageMatches |= member->Languages().Contains(language) && Languages.Contains(language);
      if (languageMatches) Symbols.push_back({member->Name(), member, nullptr});
    }
  };
  // Behind an object only its instance members make sense, so nothing else is offered.
  if (!E.IsStatic) {
    takeMembers(GetLibraryClass(E.ClassId), false);
    return;
  }
  if (auto enumeration = dynamic_cast<const TCvxEnumType*>(E.ExpectedDataType))
    Symbols.push_back({enumeration->Name(), nullptr, enumeration});
  // A program may be nil and is then passed over. Jobs are passed over too, because the cast
  // accepts modules only.
  for (const TCvpProgram* program : Programs)
    for (int32_t u = 0; program && u < program->UnitCount(); ++u)
      if (auto module = dynamic_cast<const TCvpModule*>(program->GetUnit(u)))
        for (int32_t p = 0; p < module->ProcedureCount(); ++p)
          Symbols.push_back({module->GetProcedure(p)->Name(), module->GetProcedure(p), nullptr});
  if (E.ClassId > 0) takeMembers(GetLibraryClass(E.ClassId), true);
  // Static members of default classes are offered without a prefix. Ids start at 1, and numbers
  // without a class are skipped.
  for (int32_t id = 1; id <= Library().MaxClassId(); ++id)
    if (const TCvpClass* cls = GetLibraryClass(id); cls && cls->IsDefault()) takeMembers(cls, true);
}

bool TCvpCompiler::FindSymbolDefinition(TCvpUnitList& UnitList, const std::u16string& SearchPath,
                                        TCvpDbEnvironment* Environment, const std::u16string& SymbolUnitName,
                                        int32_t SymbolLineNo, int32_t SymbolCharNo, std::u16string& DefUnitName,
                                        int32_t& DefLineNo, int32_t& DefCharNo) {
  // The search is a full compilation with a symbol callback: the callback compares the place asked
  // for with each symbol reported from the named unit, and CheckDefinition keeps the hit.
  TCvpProgram program;
  TCvpSymbolReferencedProc saved = std::exchange(
      FOnSymbolReferenced, [this](CvpBase::TCvpUnit* Unit, int32_t Position, const std::u16string& Symbol,
                                  TCvpVariable* Variable, TCvpProcedure* /*Procedure*/) {
        if (Unit && CompareIdentifiers(Unit->Name(), FDefinitionUnitGiven) == 0)
          CheckDefinition(Position, Symbol, Variable);
      });
  // The fields are reset first, so that a search without a hit does not return the result of an
  // earlier one.
  FDefinitionUnitGiven = SymbolUnitName;
  FDefinitionUnitFound.clear();
  FDefinitionPositionFound = -1;
  FDefinitionPositionGiven = 0;
  std::u16string definitionSource;
  struct TRestore {
    TCvpCompiler& C;
    TCvpSymbolReferencedProc& Saved;
    // Puts the caller's callback back even when a unit fails to compile.
    ~TRestore() {
      C.FOnSymbolReferenced = std::move(Saved);
      C.FDefinitionUnitGiven.clear();
    }
  } restore{*this, saved};
  // The given line and column become a source position once that unit's text is known.
  auto positionOf = [](const std::u16string& Text, int32_t LineNo, int32_t CharNo) {
    int32_t line = 1;
    size_t i = 0;
    for (; i < Text.size() && line < LineNo; ++i)
      if (Text[i] == u'\n') ++line;
    return static_cast<int32_t>(i) + CharNo;
  };
  for (CvxTypes::TCvpUnit& unit : UnitList) {
    // Units are compiled singly from a copy, which is why the job flag is carried back below. They
    // share one program, in list order.
    TCvpUnitList one{unit};
    const std::u16string path = FixedText(unit.FilePath, std::size(unit.FilePath));
    if (CompareIdentifiers(ExtractFileBaseName(path), SymbolUnitName) == 0) {
      definitionSource = unit.Source && *unit.Source ? std::u16string(unit.Source) : ReadSourceFile(path);
      // Must be known before Compile, because the callback uses it while the unit is being
      // compiled.
      FDefinitionPositionGiven = positionOf(definitionSource, SymbolLineNo, SymbolCharNo);
    }
    Compile(one, SearchPath, &program, Environment);
    unit.IsJob = one[0].IsJob;
  }
  DefUnitName = FDefinitionUnitFound;
  DefLineNo = 0;
  DefCharNo = 0;
  // The position is above 0 only for a variable with a known source position. For a procedure the
  // unit name is returned with line and character 0.
  if (FDefinitionPositionFound > 0) {
    DefLineNo = 1;
    int32_t lineStart = 1;
    for (int32_t i = 1; i < FDefinitionPositionFound && i <= static_cast<int32_t>(definitionSource.size()); ++i)
      if (definitionSource[static_cast<size_t>(i - 1)] == u'\n') {
        ++DefLineNo;
        lineStart = i + 1;
      }
    DefCharNo = FDefinitionPositionFound - lineStart + 1;
  }
  return !DefUnitName.empty();
}

void TCvpCompiler::CheckDefinition(int32_t Position, const std::u16string& Symbol, TCvpVariable* Variable) {
  // A symbol covers its first position up to, but not including, Position plus its length: five
  // characters at 10 match 10 to 14, and 15 is outside.
  if (Position > FDefinitionPositionGiven ||
      FDefinitionPositionGiven >= Position + static_cast<int32_t>(Symbol.size()))
    return;
  FDefinitionUnitFound = FDefinitionUnitGiven;
  // Only a variable's Address is a source position; a procedure's is a code address, so 0 is
  // stored for it.
  FDefinitionPositionFound = Variable ? Variable->Address() : 0;
}
