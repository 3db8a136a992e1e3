// The compiler's expression half: conditions with short-circuit AND and OR,
// scalar expressions, literals, operands, members, calls with their
// argument lists, Choice and assignments, with the static type of the last
// value kept in FLastDataType.
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/language/CvpCompiler.h"
#include "engine/language/CvpLibrary.h"

namespace {

// Translates source straight into stack code while it reads, without building a tree: operands are
// appended first and the operation that combines them after. The methods descend by precedence,
// from Or and And through comparisons, sums and products to a factor and its operand. They share
// the scanner's current token, the program being appended to and FLastDataType, which operators,
// arguments, Choice and assignments read right after an operand. A method therefore starts on its
// first token and leaves the scanner on the one behind its construct. Where the grammar is
// ambiguous, the state is saved, one reading is tried, and the state is restored if it fails.
const CvxData::TCvxDataType* LanguageType(TCvxColumnType ColumnType) {
  return CvxData::TCvxDataType::GetCorvoPLDataType(ColumnType);
}

// A missing type converts to nothing, so callers may pass the type of an expression that has none
// without testing it first.
bool Converts(const CvxData::TCvxDataType* From, const CvxData::TCvxDataType* To) {
  return From && To && CvxData::TCvxDataType::CanConvert(From, To, false);
}

// An absent type gives an empty name, which lets the "from->to" texts be built even when one side
// is unknown.
std::u16string CvpNameOf(const CvxData::TCvxDataType* DataType) {
  return DataType ? DataType->CvpName() : std::u16string();
}

// One operand without a type makes the whole result typeless. The gap travels up through the
// operators until a check, such as the one in CompileArgument, meets it.
const CvxData::TCvxDataType* ResultType(TCvxDataBinaryOperator Op, const CvxData::TCvxDataType* Left,
                                        const CvxData::TCvxDataType* Right) {
  return Left && Right ? CvxData::TCvxDataType::GetResultDataType(Op, Left, Right) : nullptr;
}

// Counts live guards, not brackets. A bracketed condition holds one guard in CompileCondition and
// one in CompileAndChain, and since both recurse to the right, each further Or or And in a chain
// also holds one more until the chain ends.
constexpr int32_t kMaxNesting = 1000;

}  // namespace

// The 1000th nested guard still passes and the next one throws. The count is taken back by hand
// before the throw, because a constructor that throws never gets its destructor run.
TCvpCompiler::TNestingGuard::TNestingGuard(TCvpCompiler& Compiler) : FCompiler(Compiler) {
  if (++FCompiler.FNesting > kMaxNesting) {
    --FCompiler.FNesting;
    throw FCompiler.FScanner->CreateSyntaxError(u"Nesting too deep", {});
  }
}

// Runs during unwinding too, so a condition attempt that fails deep inside CompileConditionFactor
// leaves the count where it was before the attempt.
TCvpCompiler::TNestingGuard::~TNestingGuard() { --FCompiler.FNesting; }

// The words must follow in the order in which the operation reads them, since the program stores
// them directly behind the code without any mark of their number.
void TCvpCompiler::AppendOp(TCvpOpCode Code, std::initializer_list<uint16_t> Words) {
  FProgram->AppendPCode(Code);
  for (uint16_t word : Words) FProgram->AppendWord(word);
}

// Leaves FLastDataType alone. A caller whose literal is the value of an expression has to set the
// type itself, as the enumeration operands do.
void TCvpCompiler::AppendIntegerLiteral(int64_t Value) {
  FProgram->AppendInt64Value(LanguageType(ctInt64), true, Value);
}

void TCvpCompiler::RaiseTypeMismatch(const std::u16string& Text) const {
  throw ECvxEngine(44, Text);
}

// Always throws. The class name and id of the active class travel with the exception, and outside
// a class a placeholder name and id 0 take their place.
void TCvpCompiler::RaiseMemberExpected() const {
  const TCvpClass* active = FActiveClassId > 0 ? GetLibraryClass(FActiveClassId) : nullptr;
  if (!active) throw FScanner->MemberExpected(u"[Unknown]", true, 0);
  throw FScanner->MemberExpected(active->EnglishName(), true, FActiveClassId);
}

// Only the return value tells whether the member can be used: for a static member the library
// branch answers false but still leaves its index in MemberIdx. An index of 0 or more also implies
// that cls was found, which is why it is not tested again.
bool TCvpCompiler::FindObjectMember(int32_t ClassId, const std::u16string& Name, int32_t& MemberIdx) const {
  if (FEnvironment) return FEnvironment->FindMember(ClassId, Name, MemberIdx);
  const TCvpClass* cls = GetLibraryClass(ClassId);
  MemberIdx = cls ? cls->FindMember(Name) : -1;
  return MemberIdx >= 0 && !cls->GetMember(MemberIdx)->Attributes().Contains(cmaStatic);
}

// ---------------------------------------------------------------------------
// Conditions

void TCvpCompiler::CompileCondition() {
  const TNestingGuard Nesting(*this);
  CompileAndChain();
  if (FScanner->CurrentTokenType() != tptOr) return;
  // The target is not known yet, so 0 is a placeholder that UpdateJump replaces once the right
  // side is in the program.
  const int32_t skip = FProgram->AppendJump(pcJumpTrue, 0);
  FScanner->ReadNextToken(false);
  CompileCondition();
  FProgram->AppendPCode(pcOr);
  // Size() + 1 is the address of the next instruction to be appended, so the jump passes over the
  // right side and the pcOr. The left value then stands as the result.
  FProgram->UpdateJump(skip, FProgram->Size() + 1);
}

// Mirrors CompileCondition with the jump taken on false: a false left side already decides the
// chain, and neither the right side nor the pcAnd is run.
void TCvpCompiler::CompileAndChain() {
  const TNestingGuard Nesting(*this);
  CompileConditionFactor();
  if (FScanner->CurrentTokenType() != tptAnd) return;
  const int32_t skip = FProgram->AppendJump(pcJumpFalse, 0);
  FScanner->ReadNextToken(false);
  CompileAndChain();
  FProgram->AppendPCode(pcAnd);
  FProgram->UpdateJump(skip, FProgram->Size() + 1);
}

// A "(" may open a condition or a scalar expression: the condition is tried
// first and undone when it fails.
void TCvpCompiler::CompileConditionFactor() {
  // Not covers a single factor, so "Not a = 1 And b = 2" negates the first comparison only. Its
  // pcNot is appended last, when the value to negate has been computed.
  const bool negate = FScanner->CurrentTokenType() == tptNot;
  if (negate) FScanner->ReadNextToken(false);
  bool inParentheses = false;
  if (FScanner->CurrentTokenType() == tptLeftParenthesis) {
    SaveState();
    try {
      FScanner->ReadNextToken(false);
      CompileCondition();
      inParentheses = true;
    } catch (const ECvxEngine&) {
    } catch (const ERtlException&) {
    }
    // Each SaveState must be matched by exactly one ClearState or RestoreState. The failed attempt
    // may already have appended code as well as read tokens, and both have to be undone before the
    // second reading.
    if (inParentheses)
      ClearState();
    else
      RestoreState();
  }
  if (inParentheses) {
    // Stands outside the try on purpose of order: once the inner condition has compiled, a missing
    // ")" is reported as an error and no longer leads to the second reading.
    FScanner->SkipToken(tptRightParenthesis);
  } else {
    CompileExpression();
    TCvpOpCode comparison;
    switch (FScanner->CurrentTokenType()) {
      case tptEqual: comparison = pcEqual; break;
      case tptLessThan: comparison = pcLess; break;
      case tptLessOrEqual: comparison = pcLessOrEqual; break;
      case tptGreaterThan: comparison = pcGreater; break;
      case tptGreaterOrEqual: comparison = pcGreaterOrEqual; break;
      case tptNotEqual: comparison = pcNotEqual; break;
      // This exception also drives the attempt above, since a bare scalar inside parentheses ends
      // here and is then read as an expression.
      default: throw FScanner->CreateUnexpectedTokenException(FScanner->CurrentTokenString(), tptEqual);
    }
    FScanner->ReadNextToken(false);
    CompileExpression();
    FProgram->AppendPCode(comparison);
  }
  if (negate) FProgram->AppendPCode(pcNot);
}

// ---------------------------------------------------------------------------
// Scalar expressions

void TCvpCompiler::CompileExpression() {
  CompileTerm();
  for (;;) {
    const TCvpTokenType token = FScanner->CurrentTokenType();
    if (token != tptPlus && token != tptMinus) return;
    // Has to be kept before the next term is compiled, because that term overwrites FLastDataType
    // with its own type.
    const CvxData::TCvxDataType* left = FLastDataType;
    FScanner->ReadNextToken(false);
    CompileTerm();
    FProgram->AppendPCode(token == tptPlus ? pcAdd : pcSubtract);
    FLastDataType = ResultType(token == tptPlus ? dboPlus : dboMinus, left, FLastDataType);
  }
}

// Sits below CompileExpression, so "2 + 3 * 4" appends 2, 3, 4, pcMultiply, pcAdd. Equal rank
// groups to the left here too: "8 / 4 * 2" is 4.
void TCvpCompiler::CompileTerm() {
  CompileFactor();
  for (;;) {
    const TCvpTokenType token = FScanner->CurrentTokenType();
    if (token != tptAsterisk && token != tptSlash) return;
    const CvxData::TCvxDataType* left = FLastDataType;
    FScanner->ReadNextToken(false);
    CompileFactor();
    FProgram->AppendPCode(token == tptAsterisk ? pcMultiply : pcDivide);
    FLastDataType = ResultType(token == tptAsterisk ? dboMultiply : dboDivide, left, FLastDataType);
  }
}

// The recursion of scalar expressions closes here, so the guard in this method is the one that
// limits nested parentheses, index lists and argument lists. Each case reads past its own last
// token, and FLastDataType is set on every path that returns.
void TCvpCompiler::CompileFactor() {
  const TNestingGuard Nesting(*this);
  switch (FScanner->CurrentTokenType()) {
    case tptLeftParenthesis:
      FScanner->ReadNextToken(false);
      CompileExpression();
      FScanner->SkipToken(tptRightParenthesis);
      return;
    case tptPlus:
    case tptMinus:
      CompileSignedNumber();
      return;
    case tptIdentifier:
      CompileOperandChain();
      return;
    case tptTrue:
    case tptFalse:
    case tptNumericLiteral:
      AppendLiteral(FScanner->CurrentTokenString());
      FScanner->ReadNextToken(false);
      return;
    case tptStringLiteral:
      FLastDataType = LanguageType(ctWideString);
      FProgram->AppendStringLiteral(FLastDataType, FScanner->CurrentTokenString(), true);
      FScanner->ReadNextToken(false);
      return;
    default:
      RaiseMemberExpected();
  }
}

// A sign belongs to a number literal only: "-x" is no factor.
void TCvpCompiler::CompileSignedNumber() {
  const bool negative = FScanner->CurrentTokenType() == tptMinus;
  FScanner->ReadNextToken(false);
  if (FScanner->CurrentTokenType() != tptNumericLiteral)
    throw FScanner->CreateUnexpectedTokenException(FScanner->CurrentTokenString(), tptNumericLiteral);
  AppendLiteral((negative ? u"-" : u"") + FScanner->CurrentTokenString());
  FScanner->ReadNextToken(false);
}

void TCvpCompiler::AppendLiteral(const std::u16string& Text) {
  TCvxDataValue value;
  const CvxData::TCvxDataType* type = nullptr;
  LiteralToValue(Text, value, type);
  // The value must go into the program before DoneValue releases it.
  FProgram->AppendLiteralValue(type, value);
  type->DoneValue(value);
  FLastDataType = type;
}

// ---------------------------------------------------------------------------
// Operands

// Every operand of a chain starts afresh: the static type of a value to its
// left in an expression does not decide how its name is resolved.
void TCvpCompiler::CompileOperandChain() {
  FLastDataType = nullptr;
  CompileOperand();
  while (FScanner->CurrentTokenType() == tptDot) {
    const auto* cls = dynamic_cast<const TCvpClass*>(FLastDataType);
    if (!cls) RaiseTypeMismatch((FLastDataType ? FLastDataType->SqlName() : std::u16string()) + u"->class");
    FScanner->ReadNextToken(false);
    CompileMember(cls->Id());
  }
}

// The order of the attempts is the order in which names hide each other: a variable or member
// hides a procedure of the same name, a procedure hides a column, and a column hides the
// enumerations. An attempt that answers false must leave token and program untouched for the next
// one.
void TCvpCompiler::CompileOperand() {
  if (FScanner->CurrentTokenType() != tptIdentifier) RaiseMemberExpected();
  const std::u16string name = FScanner->CurrentTokenString();
  if (CompileVariableOperand()) return;
  if (CompileProcedureOperand()) return;
  TCvxRltnIdx rltnIdx = 0;
  int16_t columnNo = 0;
  if (TryParseTableColumn(rltnIdx, columnNo)) {
    AppendOp(pcColumn, {static_cast<uint16_t>(rltnIdx), static_cast<uint16_t>(columnNo)});
    return;
  }
  int32_t enumValue = 0;
  if (FEnvironment && FEnvironment->FindDbEnumValue(name, enumValue)) {
    FScanner->ReadNextToken(false);
    AppendIntegerLiteral(enumValue);
    FLastDataType = LanguageType(ctInt64);
    return;
  }
  if (CompileEnumerationOperand()) return;
  throw FScanner->CreateUnexpectedTokenException(u"Identifier");
}

// Parameters and local variables of the active procedure, members of an
// object or of the active class, and variables of the active module.
bool TCvpCompiler::CompileVariableOperand() {
  const std::u16string name = FScanner->CurrentTokenString();
  TCvpOpCode code = pcParamRef;
  TCvpVariable* variable = nullptr;
  int32_t index = -1;
  if (TCvpProcedure* procedure = FProgram->ActiveProcedure()) {
    index = procedure->FindParameter(name);
    if (index >= 0) {
      variable = procedure->GetParameter(index);
    } else if ((index = procedure->FindLocalVariable(name)) >= 0) {
      code = pcLocalRef;
      variable = procedure->GetLocalVariable(index);
    }
  }
  if (!variable) {
    int16_t classId = 0;
    if (!FLastDataType)
      classId = FActiveClassId;
    else if (const auto* cls = dynamic_cast<const TCvpClass*>(FLastDataType))
      classId = cls->Id();
    int32_t member = -1;
    if (classId > 0 && FindObjectMember(classId, name, member)) {
      // With no type to the left, the member belongs to the active class and its object has to be
      // pushed first. Otherwise the object is already on the stack.
      if (!FLastDataType) FProgram->AppendPCode(pcActiveObject);
      CompileMember(classId);
      return true;
    }
    TCvpModule* module = FProgram->ActiveModule();
    if (module && (index = module->FindGlobalVariable(name)) >= 0) {
      code = pcModuleRef;
      variable = module->GetVariable(index);
    }
  }
  if (!variable) return false;
  ReportSymbol(variable, nullptr);
  FScanner->ReadNextToken(false);
  // The index values are pushed before the reference, whose second word tells how many to take:
  // "x[2, 5]" gives 2, 5 and then the reference with count 2. A count of 0 means the whole
  // variable.
  const int32_t count = CompileIndexList();
  AppendOp(code, {static_cast<uint16_t>(index), static_cast<uint16_t>(count)});
  // Set only now, since the index expressions have left their own integer type in FLastDataType.
  FLastDataType = variable->DataType();
  if (count > 0)
    if (const auto* arrayClass = dynamic_cast<const TCvpArrayClass*>(FLastDataType))
      FLastDataType = arrayClass->ElementType();
  return true;
}

// Procedures of the active module, static procedures of the active class
// and of the default classes, and the selector Choice.
bool TCvpCompiler::CompileProcedureOperand() {
  const std::u16string name = FScanner->CurrentTokenString();
  TCvpModule* module = FProgram->ActiveModule();
  if (int32_t index = module ? module->FindProcedure(name) : -1; index >= 0) {
    TCvpProcedure* procedure = module->GetProcedure(index);
    ReportSymbol(nullptr, procedure);
    FScanner->ReadNextToken(false);
    CompileArguments(procedure);
    AppendOp(pcCallUser, {static_cast<uint16_t>(FProgram->UnitCount()), static_cast<uint16_t>(index)});
    FLastDataType = procedure->ResultType();
    return true;
  }
  int16_t classId = FActiveClassId;
  int32_t index = -1;
  if (classId > 0) index = FEnvironment ? FEnvironment->FindStaticProcedure(classId, name) : -1;
  // The default search overwrites both classId and index, and the call below must use that pair.
  // Without an environment index is still -1 here, so only the default classes are searched.
  if (index < 0 && !(FEnvironment ? FEnvironment->FindStaticDefaultProcedure(name, classId, index)
                                  : CvpLibrary().FindStaticDefaultProcedure(name, classId, index, {tlnEnglish}))) {
    if (CompareIdentifiers(name, u"Choice") != 0) return false;
    CompileChoice();
    return true;
  }
  TCvpProcedure* procedure = Library().GetStaticProcedure(classId, index);
  ReportSymbol(nullptr, procedure);
  // A static procedure has no object, yet it is called by the same pcCallClass as a member. The
  // empty value takes the place where CompileMember has its object, below the arguments.
  FProgram->AppendPCode(pcPushEmpty);
  FScanner->ReadNextToken(false);
  CompileArguments(procedure);
  AppendOp(pcCallClass, {static_cast<uint16_t>(classId), static_cast<uint16_t>(index)});
  FLastDataType = procedure->ResultType();
  return true;
}

// An enumeration of the library and one of its value names: Colors.Red.
bool TCvpCompiler::CompileEnumerationOperand() {
  const int16_t id = FindEnumerationId(FScanner->CurrentTokenString());
  const TCvxEnumType* enumeration = id > 0 ? Library().GetEnumeration(id) : nullptr;
  if (!enumeration) return false;
  FScanner->ReadNextToken(false);
  FScanner->SkipToken(tptDot);
  int32_t value = 0;
  if (FScanner->CurrentTokenType() != tptIdentifier ||
      !enumeration->TryFindEnumValue(FScanner->CurrentTokenString(), value))
    throw FScanner->CreateUnexpectedTokenException(u"Identifier");
  FScanner->ReadNextToken(false);
  AppendIntegerLiteral(value);
  // The code holds a plain integer, but the static type is the enumeration, so later conversion
  // checks see that type and not Int64.
  FLastDataType = enumeration;
  return true;
}

// Expects the object on top of the stack and the scanner on the member's name. pcObjectOf must
// come before the arguments, while the object is still on top.
void TCvpCompiler::CompileMember(int16_t ClassId) {
  const TCvpClass* cls = GetLibraryClass(ClassId);
  const int32_t index =
      cls && FScanner->CurrentTokenType() == tptIdentifier ? cls->FindMember(FScanner->CurrentTokenString()) : -1;
  if (index < 0) throw FScanner->MemberExpected(cls ? cls->EnglishName() : u"[Unknown]", false, ClassId);
  TCvpProcedure* member = cls->GetMember(index);
  ReportSymbol(nullptr, member);
  FProgram->AppendPCode(pcObjectOf);
  FScanner->ReadNextToken(false);
  CompileArguments(member);
  AppendOp(pcCallClass, {static_cast<uint16_t>(ClassId), static_cast<uint16_t>(index)});
  FLastDataType = member->ResultType();
}

// "[" expression {"," expression} "]" of integer expressions; answers their count.
int32_t TCvpCompiler::CompileIndexList() {
  if (FScanner->CurrentTokenType() != tptLeftBracket) return 0;
  FScanner->ReadNextToken(false);
  int32_t count = 0;
  for (;;) {
    CompileExpression();
    if (!IsIntegerType(FLastDataType))
      RaiseTypeMismatch(CvpNameOf(FLastDataType) + u"->" + CvpNameOf(LanguageType(ctInt64)));
    ++count;
    if (FScanner->CurrentTokenType() != tptComma) break;
    FScanner->ReadNextToken(false);
  }
  FScanner->SkipToken(tptRightBracket);
  return count;
}

// Accepts "cursor.column" and a bare column name. On success the tokens are already read and
// FLastDataType holds the column's type, so callers must not read on themselves.
bool TCvpCompiler::TryParseTableColumn(TCvxRltnIdx& RltnIdx, int16_t& ColumnNo) {
  if (!FEnvironment || FScanner->CurrentTokenType() != tptIdentifier) return false;
  const std::u16string name = FScanner->CurrentTokenString();
  const CvxData::TCvxDataType* type = nullptr;
  TCvxRltnIdx rltnIdx = 0;
  if (FindCursor(name, rltnIdx)) {
    SaveState();
    FScanner->ReadNextToken(false);
    if (FScanner->CurrentTokenType() == tptDot) {
      FScanner->ReadNextToken(false);
      if (FScanner->CurrentTokenType() == tptIdentifier &&
          FEnvironment->FindTableColumn(rltnIdx, FScanner->CurrentTokenString(), ColumnNo, type)) {
        ClearState();
        FScanner->ReadNextToken(false);
        RltnIdx = rltnIdx;
        FLastDataType = type;
        return true;
      }
    }
    // The name may still mean something else, so the scanner goes back to it for the caller's next
    // attempt. A cursor's name is not tried as a bare column.
    RestoreState();
    return false;
  }
  if (!FEnvironment->FindTableColumn(name, RltnIdx, ColumnNo, type)) return false;
  FScanner->ReadNextToken(false);
  FLastDataType = type;
  return true;
}

// ---------------------------------------------------------------------------
// Calls

void TCvpCompiler::CompileArguments(const TCvpProcedure* Procedure) {
  const int32_t count = Procedure->ParameterCount();
  if (count == 0) return;
  FScanner->SkipToken(tptLeftParenthesis);
  int32_t given = 0;
  if (FScanner->CurrentTokenType() != tptRightParenthesis) {
    for (;;) {
      CompileArgument(Procedure->GetParameter(given++));
      if (FScanner->CurrentTokenType() != tptComma) break;
      // Tested before the comma is read, which keeps GetParameter(given++) within range: with two
      // parameters, a comma after the second argument is already the error.
      if (given == count) FScanner->UnexpectedToken(FScanner->CurrentTokenString(), tptRightParenthesis);
      FScanner->ReadNextToken(false);
    }
  }
  for (; given < count; ++given) {
    const TCvpParameter* parameter = Procedure->GetParameter(given);
    if (!parameter->IsOptional()) throw ERtlException(u"Not enough parameters");
    TCvxDataValue value;
    CvxData::TCvxDataType::InitValue(value);
    parameter->DataType()->GetDefault(value);
    FProgram->AppendLiteralValue(parameter->DataType(), value);
    parameter->DataType()->DoneValue(value);
  }
  FScanner->SkipToken(tptRightParenthesis);
}

// A variable passed by value is pushed as a value, not as a reference.
void TCvpCompiler::CompileArgument(const TCvpParameter* Parameter) {
  int32_t start = FProgram->Size() + 1;
  try {
    CompileExpression();
  } catch (ECvpMemberExpected& E) {
    // Only here is the wanted type known, so it is added to the exception on its way out. The bare
    // throw passes on the same object.
    E.ExpectedDataType = Parameter->DataType();
    throw;
  }
  if (Parameter->PassType() == tppIn && FProgram->Size() >= start + 1) {
    switch (FProgram->PeekPCode(start)) {
      case pcLocalRef: FProgram->ReplacePCode(start, pcLocalValue); break;
      case pcParamRef: FProgram->ReplacePCode(start, pcParamValue); break;
      case pcModuleRef: FProgram->ReplacePCode(start, pcModuleValue); break;
      default: break;
    }
  }
  // An argument without a type, such as a procedure that returns nothing, gets its own error
  // before the conversion check, which would report it as a mismatch.
  if (!FLastDataType) throw ECvxEngine(161, TkqFormatArgs{});
  if (!Converts(FLastDataType, Parameter->DataType()))
    RaiseTypeMismatch(CvpNameOf(FLastDataType) + u"->" + CvpNameOf(Parameter->DataType()));
}

// Choice(selector, value {, value}): the result type is the one every value converts to.
void TCvpCompiler::CompileChoice() {
  FScanner->ReadNextToken(false);
  FScanner->SkipToken(tptLeftParenthesis);
  CompileExpression();
  if (!IsIntegerType(FLastDataType)) RaiseTypeMismatch(u"Integer");
  FScanner->SkipToken(tptComma);
  CompileExpression();
  const CvxData::TCvxDataType* result = FLastDataType;
  uint16_t values = 1;
  while (FScanner->CurrentTokenType() == tptComma) {
    FScanner->ReadNextToken(false);
    CompileExpression();
    if (!Converts(FLastDataType, result)) {
      if (!Converts(result, FLastDataType)) RaiseTypeMismatch(u"Choice");
      result = FLastDataType;
    }
    ++values;
  }
  FScanner->SkipToken(tptRightParenthesis);
  // The operand counts the selector too: "Choice(n, a, b)" has two values and appends 3.
  AppendOp(pcChoice, {static_cast<uint16_t>(values + 1)});
  FLastDataType = result;
}

// target ":=" expression. A last type means the look-ahead left an object
// on the stack whose member is the target.
void TCvpCompiler::CompileAssignment() {
  const std::u16string name = FScanner->CurrentTokenString();
  const bool isName = FScanner->CurrentTokenType() == tptIdentifier;
  uint16_t kind = 0;
  int32_t index = -1;
  int32_t count = 0;
  TCvpVariable* variable = nullptr;
  if (FLastDataType) {
    const auto* cls = dynamic_cast<const TCvpClass*>(FLastDataType);
    if (!cls) throw FScanner->CreateSyntaxError(u"Assignment expected", {});
    if (isName && (index = cls->FindMember(name)) >= 0) {
      ReportSymbol(nullptr, cls->GetMember(index));
      kind = CVP_ASSIGN_PROPERTY;
      FScanner->ReadNextToken(false);
    }
  } else if (isName) {
    TCvpProcedure* procedure = FProgram->ActiveProcedure();
    TCvpModule* module = FProgram->ActiveModule();
    const TCvpClass* active = FActiveClassId > 0 ? GetLibraryClass(FActiveClassId) : nullptr;
    int32_t member = -1;
    TCvxRltnIdx rltnIdx = 0;
    int16_t columnNo = 0;
    if (procedure && (index = procedure->FindLocalVariable(name)) >= 0) {
      kind = CVP_ASSIGN_LOCAL;
      variable = procedure->GetLocalVariable(index);
    } else if (IsResultTarget()) {
      kind = CVP_ASSIGN_LOCAL;
      index = ResultVariable();
      variable = procedure->GetLocalVariable(index);
    } else if (procedure && (index = procedure->FindParameter(name)) >= 0) {
      kind = CVP_ASSIGN_PARAMETER;
      variable = procedure->GetParameter(index);
    } else if (active && FindObjectMember(FActiveClassId, name, member) &&
               active->GetMember(member)->Attributes().Contains(cmaProperty) &&
               !active->GetMember(member)->Attributes().Contains(cmaReadOnly)) {
      kind = CVP_ASSIGN_PROPERTY;
      index = member;
      ReportSymbol(nullptr, active->GetMember(member));
      FProgram->AppendPCode(pcActiveObject);
    } else if (module && (index = module->FindGlobalVariable(name)) >= 0) {
      kind = CVP_ASSIGN_MODULE;
      variable = module->GetVariable(index);
    } else if (TryParseTableColumn(rltnIdx, columnNo)) {
      // pcAssign has just two operands besides the kind, so a column uses them for its relation
      // and column number. No index list follows, as variable stays null.
      kind = CVP_ASSIGN_COLUMN;
      index = rltnIdx;
      count = columnNo;
    }
    if (variable) ReportSymbol(variable, nullptr);
    // TryParseTableColumn has already read past the column, so reading again would swallow the
    // ":=".
    if (kind != 0 && kind != CVP_ASSIGN_COLUMN) FScanner->ReadNextToken(false);
  }
  // A target that names nothing assignable would store nowhere at run time.
  if (kind == 0) throw FScanner->CreateSyntaxError(u"Assignment expected", {});
  if (variable) count = CompileIndexList();
  if (FScanner->CurrentTokenType() != tptAssignment) throw FScanner->CreateSyntaxError(u"Assignment expected", {});
  FScanner->ReadNextToken(false);
  CompileExpression();
  if (variable) CheckAssignable(variable->DataType(), count > 0);
  AppendOp(pcAssign, {kind, static_cast<uint16_t>(index), static_cast<uint16_t>(count)});
}

// A value that the target's type does not take without an explicit
// conversion (a Real into an Integer) is the type error here, since at run
// time the store would fail unseen.
void TCvpCompiler::CheckAssignable(const CvxData::TCvxDataType* Target, bool Element) const {
  if (Element) {
    const auto* arrayClass = dynamic_cast<const TCvpArrayClass*>(Target);
    Target = arrayClass ? arrayClass->ElementType() : nullptr;
  }
  if (!Target || !FLastDataType || Target == FLastDataType) return;
  if (!CvxData::TCvxDataType::CanConvert(FLastDataType, Target, false))
    RaiseTypeMismatch(CvpNameOf(FLastDataType) + u"->" + CvpNameOf(Target));
}

// Inside a procedure F with a result, "F := 1" sets the result, while F before any other token is
// not a target here. One token of look-ahead decides, and the scanner is put back in both cases.
bool TCvpCompiler::IsResultTarget() {
  TCvpProcedure* procedure = FProgram->ActiveProcedure();
  if (!procedure || !procedure->ResultType() || FScanner->CurrentTokenType() != tptIdentifier ||
      CompareIdentifiers(FScanner->CurrentTokenString(), procedure->Name()) != 0)
    return false;
  FScanner->SaveState();
  FScanner->ReadNextToken(false);
  const bool assignment = FScanner->CurrentTokenType() == tptAssignment;
  FScanner->RestoreState();
  return assignment;
}

// Creates the hidden local on first use and answers the same index afterwards. It needs an active
// procedure with a result type, which IsResultTarget has checked before CompileAssignment calls
// it.
int32_t TCvpCompiler::ResultVariable() {
  TCvpProcedure* procedure = FProgram->ActiveProcedure();
  if (procedure->ResultVariableIndex() < 0) {
    // "}" cannot stand in a name, so no source text refers to it.
    procedure->AddLocalVariable(std::make_unique<TCvpVariable>(u"}" + procedure->Name(), procedure->ResultType()));
    // The new variable is the last one, so its index must be taken before another local is added.
    procedure->SetResultVariableIndex(procedure->LocalVariableCount() - 1);
  }
  return procedure->ResultVariableIndex();
}
