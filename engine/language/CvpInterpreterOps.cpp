// The opcodes of the machine: what each instruction does to the value stack,
// the machine's stacks, the context, the printout and the database.
#include "engine/language/CvpInterpreter.h"

#include <optional>

#include "engine/language/CvpLibrary.h"
#include "platform/rtl/Format.h"

using CvxData::TCvxDataType;

namespace {

using TType = const TCvxDataType*;

// Executes the program one instruction per call: the opcode is read at Address, which moves on as
// operands are extracted, and a switch runs the matching handler. Handlers address the machine's
// value stack by negative offsets, -1 being the top, and those that compute a value put it where
// their operands were. Calls, returns, loops and try blocks are handed to the machine, while jumps
// change Address directly. Code that cannot be resolved mostly ends in the ERtlException raised
// here, whereas failures of the running program raise ECvxEngine with an error number.
[[noreturn]] void ProgramIsDefect() { throw ERtlException(u"Program is defect"); }

// A negative accessor or statement result as the engine error it reports.
void CheckResult(int16_t Result) {
  // Error numbers arrive negated: a Result of -87 is raised as error 87, while zero and positive
  // results pass.
  if (Result < 0) throw ECvxEngine(static_cast<int16_t>(-Result), TkqFormatArgs{});
}

// Stores Source into Target, converting where the types differ.
void Store(TCvxDataValue& Target, TType TargetType, const TCvxDataValue& Source, TType SourceType) {
  // The types are compared by address, so two distinct type objects go through Convert even if
  // they describe the same kind of value.
  if (TargetType == SourceType)
    TargetType->Assign(Target, Source, SourceType);
  else
    TCvxDataType::Convert(Source, Target, SourceType, TargetType, false);
}

// Moves a computed value into a stack entry that takes its type.
void ReplaceWith(TCvpValueStack& Stack, int32_t Delta, TCvxDataValue& Value, TType Type) {
  // Value has to live outside the stack, because the entry is replaced before Value is read.
  TCvxDataValue* Cell = Stack.ReplaceEmptyStackItem(Delta, Type);
  Type->Assign(*Cell, Value, Type);
  // The temporary is released here, so a caller must neither release nor read it after the call.
  Type->DoneValue(Value);
}

// Null reads as 0. A null condition therefore counts as false in Jump, and a null selector in
// Choice falls through to the last alternative.
int64_t IntegerAt(TCvpValueStack& Stack, int32_t Delta) {
  TType Type = Stack.GetStackDataType(Delta);
  const TCvxDataValue& Value = *Stack.GetStackDataValue(Delta);
  return Type->IsNull(Value) ? 0 : Type->GetInteger(Value);
}

// Null gives an empty string, so DefineFont and AddText need no null handling of their own.
std::u16string TextAt(TCvpValueStack& Stack, int32_t Delta) {
  TType Type = Stack.GetStackDataType(Delta);
  const TCvxDataValue& Value = *Stack.GetStackDataValue(Delta);
  std::u16string Text;
  if (!Type->IsNull(Value)) Type->ConvertToString(Value, Text);
  return Text;
}

// Values of these types hold objects. PushVariable assigns them as values even for a reference
// opcode, and ObjectOf accepts nothing else.
bool IsLanguageClass(TType Type) { return dynamic_cast<const TCvpClass*>(Type) != nullptr; }

}  // namespace

void TCvpInterpreter::ExecuteInstruction(int32_t& Address) {
  TCvpValueStack& Stack = FMachine->ValueStack();
  // Extracting the opcode moves Address past it, so a handler starts at its first operand and must
  // read exactly its own operands; otherwise the next call would take operand bytes for an opcode.
  const TCvpOpCode Code = FProgram->ExtractPCode(Address);
  switch (Code) {
    case pcLiteral: {
      // The type code precedes the value because it decides both the type of the new stack entry
      // and how the bytes that follow are read.
      TType Type = TCvxDataType::GetCorvoPLDataType(static_cast<TCvxColumnType>(FProgram->ExtractLiteralType(Address)));
      if (!Type) ProgramIsDefect();
      FProgram->ExtractLiteral(Address, Type, *Stack.Push(Type));
      break;
    }
    case pcLocalValue: case pcLocalRef: case pcParamValue: case pcParamRef: case pcModuleValue:
    case pcModuleRef:
      PushVariable(Code, Address);
      break;
    case pcAssign: Assign(Address); break;
    case pcCallUser: CallUser(Address); break;
    case pcCallClass: CallClass(Address); break;
    case pcCallDot: CallDot(Address); break;
    case pcColumn: PushColumn(Address); break;
    case pcChoice: Choice(Address); break;
    case pcReturn: DoReturn(); break;
    case pcJump: case pcJumpTruePop: case pcJumpFalsePop: case pcJumpTrue: case pcJumpFalse:
      Jump(Code, Address);
      break;
    case pcForEach: ForEach(Address); break;
    case pcLoopNext: LoopNext(Address); break;
    case pcTryEnter: {
      // The two addresses are read in separate statements because C++ does not fix the order in
      // which function arguments are evaluated, and the except address comes first in the code.
      const int32_t ExceptAddress = FProgram->ExtractLongInt(Address);
      const int32_t ContinueAddress = FProgram->ExtractLongInt(Address);
      FMachine->EnterTryBlock(ExceptAddress, ContinueAddress);
      break;
    }
    case pcTryLeave: FMachine->LeaveTryBlock(); break;
    // The operand is the number of entries to drop.
    case pcPop: Stack.Pop(FProgram->ExtractWord(Address)); break;
    case pcPushEmpty: Stack.PushEmpty(); break;
    case pcObjectOf: ObjectOf(); break;
    case pcDefineFont: DefineFont(); break;
    case pcSetFont: FPrintout->SetFont(FProgram->ExtractString(Address)); break;
    case pcSql: Sql(Address); break;
    case pcSelectValue: SelectValue(Address); break;
    case pcText: AddText(Address); break;
    case pcLineBreak: FPrintout->AddLineBreakComponent(); break;
    case pcActiveObject: {
      TCvpObject* Object = FContext ? FContext->ActiveObject() : nullptr;
      if (!Object) {
        // The empty entry is pushed before the error is raised, so the stack has the same height
        // as after a successful push.
        Stack.PushEmpty();
        throw ECvxEngine(126, TkqFormatArgs{});
      }
      Stack.PushObject(Object);
      break;
    }
    case pcAdd: BinaryOperator(dboPlus); break;
    case pcSubtract: BinaryOperator(dboMinus); break;
    case pcMultiply: BinaryOperator(dboMultiply); break;
    case pcDivide: BinaryOperator(dboDivide); break;
    case pcAnd: BinaryOperator(dboAnd); break;
    case pcOr: BinaryOperator(dboOr); break;
    case pcNot: NotOperator(); break;
    case pcEqual: case pcLess: case pcLessOrEqual: case pcGreater: case pcGreaterOrEqual: case pcNotEqual:
      Compare(Code);
      break;
    case pcStatement: Statement(Address); break;
    default: ProgramIsDefect();
  }
}

// ---------------------------------------------------------------------------
// Variables

TCvpModule* TCvpInterpreter::CurrentModule() const {
  // The module the machine is running in takes precedence; the program's active module serves only
  // when the machine has none.
  TCvpModule* Module = FMachine->ActiveModule();
  return Module ? Module : FProgram->ActiveModule();
}

TCvpVariable* TCvpInterpreter::LocalVariable(int32_t Index) const {
  // An index without a variable behind it, or no active procedure at all, counts as defective
  // code. Callers can therefore use the result without a null test.
  TCvpProcedure* Procedure = FMachine->ActiveProcedure();
  TCvpVariable* Variable = Procedure ? Procedure->GetLocalVariable(Index) : nullptr;
  if (!Variable) ProgramIsDefect();
  return Variable;
}

TCvpVariable* TCvpInterpreter::ModuleVariable(int32_t Index) const {
  TCvpModule* Module = CurrentModule();
  TCvpVariable* Variable = Module ? Module->GetVariable(Index) : nullptr;
  if (!Variable) ProgramIsDefect();
  return Variable;
}

void TCvpInterpreter::PushVariable(TCvpOpCode Code, int32_t& Address) {
  TCvpValueStack& Stack = FMachine->ValueStack();
  // The first operand selects the variable, the second tells how many array indexes lie on the
  // stack. A count of 0 means the variable itself.
  const int32_t Index = FProgram->ExtractWord(Address);
  const int32_t Count = FProgram->ExtractWord(Address);
  const bool AsReference = Code == pcLocalRef || Code == pcParamRef || Code == pcModuleRef;
  if (Code == pcParamValue || Code == pcParamRef) {
    TType Type = FMachine->GetParameterDataType(Index);
    if (Count > 0) ProgramIsDefect();
    // The push comes before the parameter's address is fetched: parameters lie in the value stack,
    // and a push that makes it grow would leave an earlier address dangling.
    TCvxDataValue* Cell = Stack.Push(Type);
    TCvxDataValue& Parameter = *FMachine->GetParameterDataValue(Index);
    // A reference into the value stack would not survive its growth: only a
    // parameter that refers to a variable is passed on by reference.
    if (AsReference && TCvxDataType::IsReference(Parameter) && !IsLanguageClass(Type))
      Type->SetReference(*Cell, Parameter, Type);
    else
      Type->Assign(*Cell, Parameter, Type);
    return;
  }
  TCvpVariable* Variable = Code == pcModuleValue || Code == pcModuleRef ? ModuleVariable(Index) : LocalVariable(Index);
  if (Count > 0) return PushArrayElement(Variable, Count, AsReference);
  TType Type = Variable->DataType();
  // The reference points at the variable's own storage rather than at a stack entry, so it stays
  // valid when the value stack grows.
  if (AsReference && !IsLanguageClass(Type))
    Stack.PushValueReference(Variable->DataValuePtr(), Type);
  else
    Type->Assign(*Stack.Push(Type), *Variable->DataValuePtr(), Type);
}

// The element takes the place of its index values.
void TCvpInterpreter::PushArrayElement(TCvpVariable* Variable, int32_t IndexCount, bool AsReference) {
  TCvpValueStack& Stack = FMachine->ValueStack();
  // The object pointer is given its base type first, so that dynamic_cast can test it for an
  // array. A nil variable and an object of another class both yield null and lead to error 126.
  auto* Array = static_cast<TCvpObject*>(Variable->DataType()->GetObject(*Variable->DataValuePtr()));
  auto* ArrayObject = dynamic_cast<TCvpArrayObject*>(Array);
  uint8_t* Element = nullptr;
  try {
    if (!ArrayObject) throw ECvxEngine(126, TkqFormatArgs{});
    // The index values are read from the stack here, so they may be popped only afterwards.
    Element = ArrayObject->GetElementPtr(Stack, 0, IndexCount);
  } catch (const ECvxEngine&) {
    // A failed read leaves a null element in the indexes' place, so that
    // what follows does not take an index for the element.
    Stack.Pop(IndexCount);
    // With a known array the substitute is a null of the element type; without one there is no
    // type to give it, so an empty entry is used.
    if (ArrayObject) {
      TType Type = ArrayObject->MyArrayClass()->ElementType();
      Type->SetNull(*Stack.Push(Type));
    } else {
      Stack.PushEmpty();
    }
    throw;
  }
  TType Type = ArrayObject->MyArrayClass()->ElementType();
  // One index entry is kept for the element. With two indexes, one is popped and the other is
  // replaced, so two entries become one.
  Stack.Pop(IndexCount - 1);
  TCvxDataValue* Cell = Stack.ReplaceEmptyStackItem(-1, Type);
  if (AsReference) {
    Type->SetReference(*Cell, Element);
    return;
  }
  // The element is only known by its raw address. Wrapping that in a temporary reference lets
  // Assign read it like any other value and store it in the cell.
  TCvxDataValue Reference;
  TCvxDataType::InitValue(Reference);
  Type->SetReference(Reference, Element);
  Type->Assign(*Cell, Reference, Type);
}

void TCvpInterpreter::Assign(int32_t& Address) {
  TCvpValueStack& Stack = FMachine->ValueStack();
  // The three operands depend on the kind: for a column, Index is the relation and Count the
  // column number; for a variable, Count is the number of array indexes.
  const uint16_t Kind = FProgram->ExtractWord(Address);
  const int32_t Index = FProgram->ExtractWord(Address);
  const int32_t Count = FProgram->ExtractWord(Address);
  // For column, variable and parameter targets the assigned value remains on top of the stack; it
  // takes a separate pcPop to remove it.
  TType TopType = Stack.GetStackDataType(-1);
  TCvxDataValue& Top = *Stack.GetStackDataValue(-1);
  switch (Kind) {
    case CVP_ASSIGN_COLUMN:
      CheckResult(ColumnAccess(FContext ? FContext->AccessorSet() : nullptr, static_cast<TCvxRltnIdx>(Index))
                      .SetValue(Count, Top, TopType));
      return;
    case CVP_ASSIGN_LOCAL: case CVP_ASSIGN_MODULE: {
      TCvpVariable* Variable = Kind == CVP_ASSIGN_LOCAL ? LocalVariable(Index) : ModuleVariable(Index);
      if (Count > 0) return AssignArrayElement(*Variable->DataValuePtr(), Variable->DataType(), Count);
      Store(*Variable->DataValuePtr(), Variable->DataType(), Top, TopType);
      return;
    }
    case CVP_ASSIGN_PARAMETER: {
      if (Count > 0) ProgramIsDefect();
      TCvpProcedure* Procedure = FMachine->ActiveProcedure();
      TCvpParameter* Parameter = Procedure ? Procedure->GetParameter(Index) : nullptr;
      if (!Parameter) ProgramIsDefect();
      TType EntryType = FMachine->GetParameterDataType(Index);
      TCvxDataValue& Entry = *FMachine->GetParameterDataValue(Index);
      // The value goes through the declared parameter type before it reaches the stack entry,
      // whose own type may differ. The entry thus receives the value as the declaration would hold
      // it.
      TCvxDataValue Converted;
      TCvxDataType::InitValue(Converted);
      Store(Converted, Parameter->DataType(), Top, TopType);
      Store(Entry, EntryType, Converted, Parameter->DataType());
      Parameter->DataType()->DoneValue(Converted);
      return;
    }
    case CVP_ASSIGN_PROPERTY: {
      // The object lies at -2, below the new value, and Index selects a member of its class
      // instead of a variable. ExecuteSetProperty works on both entries.
      const auto* Class = dynamic_cast<const TCvpClass*>(Stack.GetStackDataType(-2));
      if (!Class) throw ECvxEngine(126, TkqFormatArgs{});
      if (auto* Member = dynamic_cast<const TCvpBuiltInProcedure*>(Class->GetMember(Index)))
        Member->ExecuteSetProperty(FContext, Stack);
      return;
    }
    default:
      return;
  }
}

// The value on top goes into the element; it then takes the place of the
// index values below it.
void TCvpInterpreter::AssignArrayElement(TCvxDataValue& Cell, TType Type, int32_t IndexCount) {
  TCvpValueStack& Stack = FMachine->ValueStack();
  auto* ArrayObject = dynamic_cast<TCvpArrayObject*>(static_cast<TCvpObject*>(Type->GetObject(Cell)));
  TType TopType = Stack.GetStackDataType(-1);
  // The value is copied first because its entry is among those popped before it is put back in the
  // place of the indexes.
  TCvxDataValue Copy;
  TCvxDataType::InitValue(Copy);
  TopType->Assign(Copy, *Stack.GetStackDataValue(-1), TopType);
  // A failed store leaves the stack as a store does, then raises.
  std::optional<ECvxEngine> Failure;
  try {
    if (!ArrayObject) throw ECvxEngine(126, TkqFormatArgs{});
    // The offset -1 tells the array that its indexes end below the top entry, which holds the
    // value; PushArrayElement passes 0 because there the indexes are on top.
    ArrayObject->SetElement(Stack, -1, IndexCount, *Stack.GetStackDataValue(-1), TopType);
  } catch (const ECvxEngine& E) {
    Failure = E;
  }
  // For two indexes the stack holds index, index, value. Popping two leaves the first index, which
  // the copy then replaces, so the value is again on top.
  Stack.Pop(IndexCount);
  ReplaceWith(Stack, -1, Copy, TopType);
  if (Failure) throw *Failure;
}

// ---------------------------------------------------------------------------
// Calls

void TCvpInterpreter::CallUser(int32_t& Address) {
  // Units are numbered from 1 in the code and from 0 in the program's list, so unit 1 is
  // GetUnit(0). A unit that is no module is treated like a missing procedure.
  const int32_t UnitNo = FProgram->ExtractWord(Address);
  const int32_t ProcedureIdx = FProgram->ExtractWord(Address);
  if (UnitNo < 1 || UnitNo > FProgram->UnitCount()) ProgramIsDefect();
  auto* Module = dynamic_cast<TCvpModule*>(FProgram->GetUnit(UnitNo - 1));
  TCvpProcedure* Procedure = Module ? Module->GetProcedure(ProcedureIdx) : nullptr;
  if (!Procedure) ProgramIsDefect();
  // The arguments already lie on the value stack. They stay there as the procedure's parameters
  // until DoReturn pops them.
  FMachine->CallUserProcedure(Procedure, Module);
}

void TCvpInterpreter::CallClass(int32_t& Address) {
  const int32_t ClassId = FProgram->ExtractWord(Address);
  const int32_t ProcedureIdx = FProgram->ExtractWord(Address);
  const TCvpLibrary* Library = FContext ? FContext->CvpLibrary() : nullptr;
  auto* Procedure =
      Library ? dynamic_cast<TCvpBuiltInProcedure*>(Library->GetStaticProcedure(ClassId, ProcedureIdx)) : nullptr;
  if (!Procedure) ProgramIsDefect();
  // A static procedure is run by its class and needs no object; any other one looks for its object
  // on the stack below the arguments.
  if (Procedure->Attributes().Contains(cmaStatic))
    Procedure->ExecuteStatic(FContext, Library->GetClass(ClassId), FMachine->ValueStack());
  else
    Procedure->ExecuteNonStatic(FContext, FMachine->ValueStack());
}

// A directive that names no dot procedure is ignored with its argument.
void TCvpInterpreter::CallDot(int32_t& Address) {
  // Numbers start at 1 while GetDotProcedure takes an index from 0. Number 0 becomes index -1,
  // finds nothing and is ignored like any unknown number.
  const int32_t Number = FProgram->ExtractWord(Address);
  const TCvpLibrary* Library = FContext ? FContext->CvpLibrary() : nullptr;
  TCvpBuiltInProcedure* Procedure = Library ? Library->GetDotProcedure(Number - 1) : nullptr;
  if (!Procedure) {
    FMachine->ValueStack().Pop(1);
    return;
  }
  Procedure->ExecuteStatic(FContext, nullptr, FMachine->ValueStack());
}

// The call's result is the value the body gave the procedure's name: null
// of the result type when it gave none, empty without result type.
void TCvpInterpreter::DoReturn() {
  TCvpValueStack& Stack = FMachine->ValueStack();
  TCvpProcedure* Procedure = FMachine->ActiveProcedure();
  // The arguments go before the result is pushed, so a call with two arguments turns two entries
  // into one.
  Stack.Pop(Procedure ? Procedure->ParameterCount() : 0);
  TCvpVariable* Result = Procedure ? Procedure->GetLocalVariable(Procedure->ResultVariableIndex()) : nullptr;
  if (Result && !TCvxDataType::IsEmpty(*Result->DataValuePtr()))
    Result->DataType()->Assign(*Stack.Push(Result->DataType()), *Result->DataValuePtr(), Result->DataType());
  else if (TType Type = Procedure ? Procedure->ResultType() : nullptr)
    Type->SetNull(*Stack.Push(Type));
  else
    Stack.PushEmpty();
  // This comes last because the result variable and the parameter count above are taken from the
  // procedure that is still active.
  FMachine->Return();
}

void TCvpInterpreter::Jump(TCvpOpCode Code, int32_t& Address) {
  // The displacement counts from the end of this operand, not from the start of the instruction.
  // If Address is 107 after the read, a displacement of 10 leads to 117 and -20 to 87.
  const int32_t Displacement = FProgram->ExtractLongInt(Address);
  bool Taken = true;
  if (Code != pcJump) {
    const bool NonZero = IntegerAt(FMachine->ValueStack(), -1) != 0;
    // The two Pop variants remove the condition whether or not the jump is taken; the others leave
    // it on the stack for the code that runs next.
    Taken = (Code == pcJumpTruePop || Code == pcJumpTrue) ? NonZero : !NonZero;
    if (Code == pcJumpTruePop || Code == pcJumpFalsePop) FMachine->ValueStack().Pop(1);
  }
  if (Taken) Address += Displacement;
}

void TCvpInterpreter::Choice(int32_t& Address) {
  TCvpValueStack& Stack = FMachine->ValueStack();
  const int32_t Count = FProgram->ExtractWord(Address);
  // Count includes the selector, so 2 is the least that leaves an alternative to choose.
  if (Count < 2) ProgramIsDefect();
  int64_t Selected = IntegerAt(Stack, -Count);
  // With Count 4 the selector is at -4 and the alternatives at -3 to -1. Selector 2 gives Delta
  // -2, the second alternative; 0, 9 or null become 3 and give Delta -1, the last.
  if (Selected < 1 || Selected >= Count) Selected = Count - 1;
  const int32_t Delta = -Count + static_cast<int32_t>(Selected);
  TType Type = Stack.GetStackDataType(Delta);
  TCvxDataValue Copy;
  TCvxDataType::InitValue(Copy);
  // The choice is copied out of the stack because it has to move down to the selector's entry, and
  // its own entry is popped at the end.
  Type->Assign(Copy, *Stack.GetStackDataValue(Delta), Type);
  ReplaceWith(Stack, -Count, Copy, Type);
  Stack.Pop(Count - 1);
}

void TCvpInterpreter::ObjectOf() {
  TCvpValueStack& Stack = FMachine->ValueStack();
  TType Type = Stack.GetStackDataType(-1);
  if (!IsLanguageClass(Type)) throw ECvxEngine(126, TkqFormatArgs{});
  // The pointer is read before the entry is cleared, as the entry cannot supply it afterwards. A
  // nil object is pushed as nil of the same class, which keeps its type.
  auto* Object = static_cast<TCvpObject*>(Type->GetObject(*Stack.GetStackDataValue(-1)));
  Stack.ClearStackItem(-1);
  if (Object)
    Stack.PushObject(Object);
  else
    Type->SetObject(*Stack.Push(Type), nullptr);
}

// ---------------------------------------------------------------------------
// Operators

void TCvpInterpreter::BinaryOperator(TCvxDataBinaryOperator Op) {
  TCvpValueStack& Stack = FMachine->ValueStack();
  // The left operand was pushed first and so lies deeper, which matters for subtraction and
  // division: 7 - 2 has 7 at -2 and 2 at -1.
  TType LeftType = Stack.GetStackDataType(-2);
  TType RightType = Stack.GetStackDataType(-1);
  TType ResultType = TCvxDataType::GetResultDataType(Op, LeftType, RightType);
  TCvxDataValue Result;
  TCvxDataType::InitValue(Result);
  TCvxDataType::Calculate(Op, *Stack.GetStackDataValue(-2), *Stack.GetStackDataValue(-1), Result, LeftType,
                          RightType, ResultType);
  // The result was computed outside the stack so that both operands stayed readable. It now
  // replaces the left one, and the pop removes the right one.
  ReplaceWith(Stack, -2, Result, ResultType);
  Stack.Pop(1);
}

void TCvpInterpreter::NotOperator() {
  TCvpValueStack& Stack = FMachine->ValueStack();
  TType Type = Stack.GetStackDataType(-1);
  // A type that has no result type for the operator cannot be negated, which is reported as error
  // 44 before the stack is touched.
  TType ResultType = Type->GetResultDataType(duoNot);
  if (!ResultType) throw ECvxEngine(44, TkqFormatArgs{});
  TCvxDataValue Result;
  TCvxDataType::InitValue(Result);
  ResultType->CalculateWith(duoNot, Result, *Stack.GetStackDataValue(-1), Type);
  ReplaceWith(Stack, -1, Result, ResultType);
}

void TCvpInterpreter::Compare(TCvpOpCode Code) {
  TCvpValueStack& Stack = FMachine->ValueStack();
  TType LeftType = Stack.GetStackDataType(-2);
  TType RightType = Stack.GetStackDataType(-1);
  const TCvxDataValue& Left = *Stack.GetStackDataValue(-2);
  const TCvxDataValue& Right = *Stack.GetStackDataValue(-1);
  // A null decides before the types are asked: the null type compares with nothing.
  const int32_t Result = LeftType->IsNull(Left) || RightType->IsNull(Right)
                             ? CVX_CMP_UNDETERMINED
                             : TCvxDataType::Compare(Left, Right, LeftType, RightType, TStrCmpOptions{});
  bool Holds = false;
  switch (Code) {
    case pcEqual: Holds = Result == CVX_CMP_EQUAL; break;
    case pcLess: Holds = Result == CVX_CMP_LESS; break;
    // This test and the one for greater-or-equal rely on the constants being ordered less, equal,
    // greater. Where CVX_CMP_UNDETERMINED stands in that order decides what they give for a null
    // operand.
    case pcLessOrEqual: Holds = Result < CVX_CMP_GREATER; break;
    case pcGreater: Holds = Result == CVX_CMP_GREATER; break;
    case pcGreaterOrEqual: Holds = Result > CVX_CMP_LESS; break;
    // An undetermined result is not CVX_CMP_EQUAL, so not-equal holds as soon as one side is null,
    // even when both are.
    default: Holds = Result != CVX_CMP_EQUAL; break;
  }
  // Left and Right refer to the entries dropped here and must not be read from this point on.
  Stack.Pop(2);
  TType Boolean = TCvxDataType::GetCorvoPLDataType(ctBoolean);
  Boolean->SetInteger(*Stack.Push(Boolean), Holds ? 1 : 0);
}

void TCvpInterpreter::Statement(int32_t& Address) {
  // The instruction leaves the value stack alone; it records which unit and line the following
  // instructions belong to.
  FCurrentUnitId = static_cast<int16_t>(FProgram->ExtractWord(Address));
  FCurrentLineNo = FProgram->ExtractLongInt(Address);
  // Tracing breaks at every statement. Stepping over breaks once the call depth is no greater than
  // the recorded level: with level 2, a statement at depth 3 runs on, while one at depth 2 or 1
  // breaks. Only the state is set here, and the instruction ends normally.
  if (FDebugMode == tdmTraceInto || (FDebugMode == tdmStepOver && FStepOverStackLevel >= FMachine->CallDepth()))
    FDebugState = tdsBreaked;
}

// ---------------------------------------------------------------------------
// Printout

void TCvpInterpreter::DefineFont() {
  // Six entries are expected in the order of the constructor's arguments, the first one deepest at
  // -6: two texts, a number and three flags. They are popped only after the font is built from
  // them.
  TCvpValueStack& Stack = FMachine->ValueStack();
  FPrintout->AddFont(std::make_unique<TCvpFont>(TextAt(Stack, -6), TextAt(Stack, -5),
                                                static_cast<int16_t>(IntegerAt(Stack, -4)), IntegerAt(Stack, -3) != 0,
                                                IntegerAt(Stack, -2) != 0, IntegerAt(Stack, -1) != 0));
  Stack.Pop(6);
}

void TCvpInterpreter::AddText(int32_t& Address) {
  TCvpValueStack& Stack = FMachine->ValueStack();
  const uint16_t Justification = FProgram->ExtractWord(Address);
  // The range is checked before the cast, so no number above tjuTab is passed on as a
  // justification.
  if (Justification > tjuTab) ProgramIsDefect();
  FPrintout->AddTextComponent(TextAt(Stack, -2), static_cast<TCvpJustification>(Justification), 0, 0,
                              static_cast<int32_t>(IntegerAt(Stack, -1)));
  Stack.Pop(2);
}

// ---------------------------------------------------------------------------
// Database

ICvpQueryRunner& TCvpInterpreter::QueryRunner() const {
  // The runner is optional: a program without database statements runs without one, and the error
  // appears only when such a statement is reached.
  if (!FQueryRunner) throw ECvxEngine(187, u"database statements");
  return *FQueryRunner;
}

ICvpColumnAccess& TCvpInterpreter::ColumnAccess(ICvpAccessorSet* Accessors, TCvxRltnIdx RltnIdx) const {
  // No accessor set, no accessor for the relation and an accessor without column access all come
  // out as null here and give the same error 87.
  ICvpAccessor* Accessor = Accessors ? Accessors->GetAccessor(RltnIdx) : nullptr;
  auto* Columns = dynamic_cast<ICvpColumnAccess*>(Accessor);
  if (!Columns) throw ECvxEngine(87, TkqFormatArgs{});
  return *Columns;
}

void TCvpInterpreter::PushColumn(int32_t& Address) {
  const auto RltnIdx = static_cast<TCvxRltnIdx>(FProgram->ExtractWord(Address));
  const auto ColumnNo = static_cast<int16_t>(FProgram->ExtractWord(Address));
  // Inside a record loop the column is read from the loop's current record; the context's
  // accessors serve only when no loop is active.
  ICvpRecordLoop* Loop = FMachine->GetActiveLoop();
  ICvpColumnAccess& Columns = ColumnAccess(Loop ? Loop->AccessorSet() : FContext ? FContext->AccessorSet() : nullptr,
                                           RltnIdx);
  TType Type = Columns.GetColumnDataType(ColumnNo);
  if (!Type) ProgramIsDefect();
  // The typed entry is pushed before the value is read into it, so it is already on the stack if
  // the accessor reports an error.
  CheckResult(Columns.GetValue(ColumnNo, *FMachine->ValueStack().Push(Type), Type));
}

std::string TCvpInterpreter::ExtractEmbedded(int32_t& Address) const {
  // Skips over an expression without running it and returns its raw code for the query runner,
  // leaving Address at the first opcode that cannot belong to it. Two columns and a comparison
  // take 6 + 6 + 2 = 14 bytes: from Start 21, Address ends at 35 and 14 bytes are taken from
  // offset 20.
  const int32_t Start = Address;
  // Addresses count from 1 and an opcode takes two bytes, so both Address and Address + 1 have to
  // lie within the program.
  while (Address + 1 <= FProgram->Size()) {
    const TCvpOpCode Code = FProgram->PeekPCode(Address);
    if (Code == pcLiteral) {
      int32_t Position = Address + 2;
      TType Type = TCvxDataType::GetCorvoPLDataType(static_cast<TCvxColumnType>(FProgram->ExtractLiteralType(Position)));
      if (!Type) ProgramIsDefect();
      // The literal is decoded only to find where the next instruction starts, since its length
      // depends on its type.
      TCvxDataValue Literal;
      TCvxDataType::InitValue(Literal);
      FProgram->ExtractLiteral(Position, Type, Literal);
      Address = Position;
    } else if (Code == pcColumn) {
      Address += 6;
    } else if ((Code >= pcAdd && Code <= pcDivide) || (Code >= pcEqual && Code <= pcNotEqual)) {
      // The range tests hold only while the arithmetic opcodes, and likewise the comparison
      // opcodes, are numbered without others between them.
      Address += 2;
    } else {
      break;
    }
  }
  // An expression that ends with the program's last byte leaves Address at Size() + 1, which is
  // valid. Anything beyond means that its last instruction is cut off.
  if (Address > FProgram->Size() + 1) throw ERtlException(u"Unexpected end of program.");
  return FProgram->GetTokenStream().substr(static_cast<size_t>(Start - 1), static_cast<size_t>(Address - Start));
}

void TCvpInterpreter::ForEach(int32_t& Address) {
  const int32_t Count = FProgram->ExtractWord(Address);
  std::vector<TCvxRltnIdx> RltnIdxs;
  for (int32_t I = 0; I < Count; ++I) RltnIdxs.push_back(static_cast<TCvxRltnIdx>(FProgram->ExtractWord(Address)));
  // The condition follows the relation numbers and is passed on as code, not evaluated. Extracting
  // it also moves Address to the instruction after it.
  const std::string Condition = ExtractEmbedded(Address);
  std::unique_ptr<ICvpRecordLoop> Loop = QueryRunner().CreateRecordLoop(RltnIdxs, Condition);
  // The loop is only positioned here; the first record is fetched by LoopNext. Ownership then
  // passes to the machine, which keeps the loop until LeaveLoop.
  Loop->Reset();
  FMachine->EnterLoop(std::move(Loop));
}

void TCvpInterpreter::LoopNext(int32_t& Address) {
  ICvpRecordLoop* Loop = FMachine->GetActiveLoop();
  if (!Loop) ProgramIsDefect();
  // The instruction after this one is a jump out of the loop. A found record steps over it into
  // the body; when no record is left, the loop is dropped and the jump runs.
  if (Loop->FindNext())
    Address += CVP_JUMP_SIZE;
  else
    FMachine->LeaveLoop();
}

void TCvpInterpreter::Sql(int32_t& Address) {
  const std::u16string Text = FProgram->ExtractString(Address);
  std::unique_ptr<ICvpSqlStatement> Statement = QueryRunner().CreateStatement();
  Statement->SetText(Text);
  TCvpProcedure* Procedure = FMachine->ActiveProcedure();
  // Locals and parameters of the active procedure are declared to the statement by name, whether
  // or not its text mentions them. Outside a procedure both counts are 0 and nothing is declared.
  const int32_t Locals = Procedure ? Procedure->LocalVariableCount() : 0;
  const int32_t Parameters = Procedure ? Procedure->ParameterCount() : 0;
  for (int32_t I = 0; I < Locals; ++I)
    Statement->AddParameter(Procedure->GetLocalVariable(I)->Name(), Procedure->GetLocalVariable(I)->DataType());
  for (int32_t I = 0; I < Parameters; ++I)
    Statement->AddParameter(Procedure->GetParameter(I)->Name(), Procedure->GetParameter(I)->DataType());
  if (Statement->Prepare() < 0) throw ECvxEngine(9999, TkqFormatArgs{});
  // A value a parameter refuses fails the statement with the refusal's
  // error: it does not run without it.
  int16_t Result = 0;
  for (int32_t I = 0; I < Locals && Result >= 0; ++I) {
    TCvpVariable* Variable = Procedure->GetLocalVariable(I);
    Result = Statement->SetParamValue(Variable->Name(), *Variable->DataValuePtr(), Variable->DataType());
  }
  // The value is passed with the type of its stack entry, which may differ from the declared type
  // given to AddParameter.
  for (int32_t I = 0; I < Parameters && Result >= 0; ++I)
    Result = Statement->SetParamValue(Procedure->GetParameter(I)->Name(), *FMachine->GetParameterDataValue(I),
                                      FMachine->GetParameterDataType(I));
  if (Result >= 0) Result = Statement->Execute();
  // A refused value or a failed execution also gets here, because Result is turned into an error
  // only after the statement is unprepared.
  Statement->Unprepare();
  if (Result < 0) throw ECvxEngine(9999, TkqFormatArgs{});
}

void TCvpInterpreter::SelectValue(int32_t& Address) {
  const std::string Expression = ExtractEmbedded(Address);
  // The assignment and the pop after the expression are read as a description of the target and
  // are not executed. Of their operands only the variable index is used; the relation and the
  // condition follow.
  if (FProgram->ExtractPCode(Address) != pcAssign) throw ERtlException(u"Assignment expected");
  FProgram->ExtractWord(Address);
  const int32_t Index = FProgram->ExtractWord(Address);
  FProgram->ExtractWord(Address);
  if (FProgram->ExtractPCode(Address) != pcPop) ProgramIsDefect();
  FProgram->ExtractWord(Address);
  const auto RltnIdx = static_cast<TCvxRltnIdx>(FProgram->ExtractWord(Address));
  const std::string Condition = ExtractEmbedded(Address);
  TCvpVariable* Variable = LocalVariable(Index);
  TCvxDataValue Value;
  TCvxDataType::InitValue(Value);
  const int16_t Result = QueryRunner().SelectValue(Expression, RltnIdx, Condition, Value, Variable->DataType());
  // This one negative result is no error: the variable simply keeps the value it had.
  if (Result == -19) return;
  if (Result < 0) throw ECvxEngine(9999, TkqFormatArgs{});
  // The query filled a temporary, so the variable changes only after success and a failed query
  // leaves it untouched.
  Variable->DataType()->Assign(*Variable->DataValuePtr(), Value, Variable->DataType());
  Variable->DataType()->DoneValue(Value);
}
