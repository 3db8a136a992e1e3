// The machine's stacks and the interpreter's run control: procedure runs,
// evaluations, stepping and the band runs of report jobs. The opcodes are
// executed in CvpInterpreterOps.cpp.
#include "engine/language/CvpInterpreter.h"

#include <utility>

#include "engine/foundation/kqStrUtils.h"
#include "platform/rtl/Format.h"

namespace {

// The room Reset gives the call stack; a machine that was not reset starts with none and grows
// through MakeRoom.
constexpr int32_t kCallStackSize = 1000;
constexpr int32_t kStackGrowth = 10;
constexpr int32_t kMaxCalls = 10000;
constexpr int32_t kMaxTryBlocks = 10000;
constexpr int32_t kMaxLoops = 100;

// Makes room for one more entry, 10 at a time, refusing to grow past Limit.
template <typename T>
void MakeRoom(std::vector<T>& Stack, int32_t Top, int32_t Limit, const char16_t* Message) {
  // Top counts the entries in use and the vector's size is the room, so nothing happens until both
  // are equal.
  if (Top < static_cast<int32_t>(Stack.size())) return;
  // Tested only when the stack is full, so the last growth may pass Limit: with 100, a full stack
  // of 100 still grows to 110, and the 111th entry throws.
  if (Top > Limit) throw ERtlException(Message);
  Stack.resize(Stack.size() + kStackGrowth);
}

}  // namespace

// ---------------------------------------------------------------------------
// Machine

TCvpMachine::TCvpMachine() : FValueStack(std::make_unique<TCvpValueStack>()) {}

TCvpMachine::~TCvpMachine() = default;

// A run that ended inside calls, try blocks or loops (a plain exception, the
// step limit) leaves nothing behind for the next one.
void TCvpMachine::Reset() {
  while (FCallStackTop > 0) PopCall();
  // The pops come first because they hand saved locals back to their procedures; assigning before
  // them would lose those values. The assignment also shrinks a grown stack to its starting room.
  FCallStack.assign(kCallStackSize, TCallRecord{});
  FActivations.clear();
  FTryStackTop = 0;
  while (FLoopStackTop > 0) LeaveLoop();
  FPendingErrors.clear();
  FValueStack->Reset();
  FCurrentAddress = 0;
}

void TCvpMachine::PushCall(TCallRecord Record) {
  MakeRoom(FCallStack, FCallStackTop, kMaxCalls, u"Stack overflow");
  FCallStack[static_cast<size_t>(FCallStackTop++)] = std::move(Record);
}

// Leaves the value stack and the current address alone; Return and UnwindTo see to those. There is
// no check for an empty stack, so callers test the depth first.
void TCvpMachine::PopCall() {
  TCallRecord& Call = FCallStack[static_cast<size_t>(--FCallStackTop)];
  if (Call.CvpProcedure) {
    // The count falls by one for each closed call and the entry goes at zero, so a later first
    // call finds no activation and saves no locals.
    if (--FActivations[Call.CvpProcedure] == 0) FActivations.erase(Call.CvpProcedure);
    if (!Call.SavedLocals.empty()) Call.CvpProcedure->RestoreLocalValues(Call.SavedLocals);
    // The record stays in the vector as a free slot, so it must not keep the values.
    Call.SavedLocals.clear();
  }
}

// A procedure that is already running gets locals of its own for this call;
// the caller's come back when it returns.
void TCvpMachine::CallUserProcedure(TCvpProcedure* Procedure, TCvpModule* Module) {
  // The arguments are already on the value stack, so the base pointer is the height just above
  // them; ParameterDelta counts down from it.
  TCallRecord Record{Procedure, nullptr, FValueStack->Height(), FCurrentAddress, Module, {}};
  // Room is made before anything changes: an overflow thrown later, by PushCall, would leave the
  // activation counted and the caller's locals taken without a record to give them back.
  MakeRoom(FCallStack, FCallStackTop, kMaxCalls, u"Stack overflow");
  // Locals live in the procedure object, not on the value stack. The first call sees a count of 0
  // and saves nothing; a recursive one sees 1 or more and takes the caller's values before
  // InitLocalVariables replaces them.
  if (FActivations[Procedure]++ > 0) Record.SavedLocals = Procedure->TakeLocalValues();
  Procedure->InitLocalVariables();
  PushCall(std::move(Record));
  FCurrentAddress = Procedure->Address();
}

// With neither procedure nor module in the record, ActiveProcedure and ActiveModule answer nil
// while the band runs, and every parameter index is refused.
void TCvpMachine::CallJobBand(const TCvpBand* Band, int32_t Address) {
  PushCall({nullptr, Band, FValueStack->Height(), FCurrentAddress, nullptr, {}});
  FCurrentAddress = Address;
}

void TCvpMachine::Return() {
  // An evaluation starts without a call record, so a return at its outermost level lands here;
  // address 0 makes RunLoop stop.
  if (FCallStackTop == 0) {
    FCurrentAddress = 0;
    return;
  }
  FCurrentAddress = FCallStack[static_cast<size_t>(FCallStackTop - 1)].ReturnAddress;
  PopCall();
}

void TCvpMachine::EnterTryBlock(int32_t ExceptAddress, int32_t ContinueAddress) {
  MakeRoom(FTryStack, FTryStackTop, kMaxTryBlocks, u"Stack overflow");
  // CallLevel is the index of the active call, -1 outside any call. At depth 3 it is 2, and
  // UnwindTo pops calls until the depth is CallLevel + 1, again 3.
  FTryStack[static_cast<size_t>(FTryStackTop++)] = {FCallStackTop - 1, ExceptAddress, ContinueAddress,
                                                      FValueStack->Height(), FLoopStackTop};
}

void TCvpMachine::LeaveTryBlock() {
  if (FTryStackTop > 0) --FTryStackTop;
}

// The pointer goes into the try stack and may dangle once EnterTryBlock grows it; copy the record
// to keep it.
const TCvpMachine::TTryRecord* TCvpMachine::ActiveTryBlock() const {
  return FTryStackTop > 0 ? &FTryStack[static_cast<size_t>(FTryStackTop - 1)] : nullptr;
}

void TCvpMachine::UnwindTo(const TTryRecord& Block) {
  while (FLoopStackTop > Block.LoopDepth) LeaveLoop();
  while (FCallStackTop > Block.CallLevel + 1) PopCall();
  // With a height of 7 and a depth of 4 at entry, 3 values go; a stack already lower than at entry
  // is left as it is.
  if (FValueStack->Height() > Block.ValueDepth) FValueStack->Pop(FValueStack->Height() - Block.ValueDepth);
}

// A pending error carries the try depth left after its block was popped. If that is 1, an error
// raised directly in the finally part replaces it (1 >= 1), while one inside a try block opened
// there, at depth 2, leaves it pending.
void TCvpMachine::DropPendingErrors(int32_t TryDepth) {
  while (!FPendingErrors.empty() && FPendingErrors.back().TryDepth >= TryDepth) FPendingErrors.pop_back();
}

void TCvpMachine::EnterLoop(std::unique_ptr<ICvpRecordLoop> QueryExecPlan) {
  MakeRoom(FLoopStack, FLoopStackTop, kMaxLoops, u"Stack overflow: Too many open loops");
  FLoopStack[static_cast<size_t>(FLoopStackTop++)] = std::move(QueryExecPlan);
}

void TCvpMachine::LeaveLoop() {
  // The reset frees the plan at once; lowering the top alone would keep it alive in its slot until
  // the slot is used again.
  if (FLoopStackTop > 0) FLoopStack[static_cast<size_t>(--FLoopStackTop)].reset();
}

ICvpRecordLoop* TCvpMachine::GetActiveLoop() const {
  return FLoopStackTop > 0 ? FLoopStack[static_cast<size_t>(FLoopStackTop - 1)].get() : nullptr;
}

const TCvpMachine::TCallRecord& TCvpMachine::TopCall() const {
  if (FCallStackTop == 0) throw ERtlException(u"Program is defect");
  return FCallStack[static_cast<size_t>(FCallStackTop - 1)];
}

TCvpProcedure* TCvpMachine::ActiveProcedure() const {
  return FCallStackTop > 0 ? FCallStack[static_cast<size_t>(FCallStackTop - 1)].CvpProcedure : nullptr;
}

TCvpModule* TCvpMachine::ActiveModule() const {
  return FCallStackTop > 0 ? FCallStack[static_cast<size_t>(FCallStackTop - 1)].Module : nullptr;
}

int32_t TCvpMachine::ParameterDelta(int32_t ParameterIdx) const {
  const TCallRecord& Call = TopCall();
  const int32_t Count = Call.CvpProcedure ? Call.CvpProcedure->ParameterCount() : 0;
  if (ParameterIdx < 0 || ParameterIdx >= Count) throw ERtlException(u"Program is defect");
  // The result is relative to the present height, so it is out of date after any push or pop. With
  // a base pointer of 5, 2 parameters and a height of 8, parameter 0 is at 5 - 2 + 0 - 8 = -5 and
  // parameter 1 at -4; the top value is -1.
  return Call.BasePointer - Count + ParameterIdx - FValueStack->Height();
}

const CvxData::TCvxDataType* TCvpMachine::GetParameterDataType(int32_t ParameterIdx) {
  return FValueStack->GetStackDataType(ParameterDelta(ParameterIdx));
}

TCvxDataValue* TCvpMachine::GetParameterDataValue(int32_t ParameterIdx) {
  return FValueStack->GetStackDataValue(ParameterDelta(ParameterIdx));
}

// ---------------------------------------------------------------------------
// Interpreter: run control

TCvpInterpreter::TCvpInterpreter()
    : FMachine(std::make_unique<TCvpMachine>()), FPrintout(std::make_unique<TCvpPrintout>()) {}

TCvpInterpreter::~TCvpInterpreter() = default;

void TCvpInterpreter::Reset() {
  FMachine->Reset();
  FDebugState = tdsNone;
  FProgram = nullptr;
  FContext = nullptr;
}

// Only prepares the call; Run executes it. The machine was just reset, so the return address
// recorded is 0 and the procedure's own return ends the run.
void TCvpInterpreter::StartProcedure(const std::u16string& ProcedureName, TCvpContext* Context,
                                     const std::u16string& AccessibleUnits, TCvpProgram* Program) {
  FMachine->Reset();
  FContext = Context;
  FProgram = Program;
  std::u16string Name;
  int Pos = 1;
  while (ExtractNestedListItem(AccessibleUnits, u',', u"", Name, Pos) == 1) {
    TrimLeftChar(Name, u' ');
    TrimRightChar(Name, u' ');
    const int32_t Index = Program->FindUnit(Name);
    auto* Module = Index >= 0 ? dynamic_cast<TCvpModule*>(Program->GetUnit(Index)) : nullptr;
    // Units are checked as the search reaches them: with "A,B" and the procedure in A, an unknown
    // B goes unnoticed.
    if (!Module) throw ERtlException(kqFormat(u"Unit \"%s\" not found.", {Name}));
    const int32_t ProcedureIdx = Module->FindProcedure(ProcedureName);
    if (ProcedureIdx < 0) continue;
    // The step count starts here and not in Run, so a run continued after a break goes on counting
    // towards the same limit.
    FSteps = 0;
    FMachine->CallUserProcedure(Module->GetProcedure(ProcedureIdx), Module);
    return;
  }
  throw ERtlException(kqFormat(u"Procedure \"%s\" not found.", {ProcedureName}));
}

void TCvpInterpreter::Run(TCvpDebugMode DebugMode) {
  FDebugMode = DebugMode;
  FDebugState = tdsRunning;
  try {
    RunLoop();
  } catch (...) {
    // After an exception the program and context stay attached and the state is tdsHalted, unlike
    // a normal end, which detaches both.
    FDebugMode = tdmRun;
    FDebugState = tdsHalted;
    throw;
  }
  FDebugMode = tdmRun;
  // Any state but tdsNone means the run stopped before its end; program, context and stacks must
  // stay for the next Run.
  if (FDebugState != tdsNone) return;
  TCvpValueStack& Stack = FMachine->ValueStack();
  // A result the procedure left has no receiver here.
  if (Stack.Height() > 0) Stack.Pop(1);
  FProgram = nullptr;
  FContext = nullptr;
}

void TCvpInterpreter::GetCurrentSourceLocation(int16_t& UnitId, int32_t& LineNo) const {
  UnitId = FCurrentUnitId;
  LineNo = FCurrentLineNo;
}

void TCvpInterpreter::RunLoop() {
  if (FDebugMode == tdmStepOver) FStepOverStackLevel = FMachine->CallDepth();
  do {
    // Steps are counted only while a limit is set. With a limit of 100, 100 instructions run and
    // the 101st throws before it executes; the throw is outside the inner try, so no try block of
    // the program gets it.
    if (FStepLimit > 0 && ++FSteps > FStepLimit) throw ERtlException(u"Step limit reached");
    int32_t& Address = FMachine->CurrentAddressRef();
    try {
      ExecuteInstruction(Address);
    } catch (const ECvxEngine& E) {
      HandleEngineError(E);
    }
    // A finally part that ran for an error has ended: the error goes on.
    const TCvpMachine::TPendingError* Pending = FMachine->ActivePendingError();
    // The call depth is compared too, because a recursive call made by the finally part can pass
    // the same address before that part has ended.
    if (Pending && Pending->Address == FMachine->CurrentAddress() && Pending->CallDepth == FMachine->CallDepth()) {
      // Copied because the pop destroys the element that Pending points to.
      const ECvxEngine Error = Pending->Error;
      FMachine->PopPendingError();
      HandleEngineError(Error);
    }
    const int32_t Next = FMachine->CurrentAddress();
    // Code starts at address 1. Reaching 0 (a return without a caller) or the program's size ends
    // the run; for an evaluation appended to a program, that size is the end of its own code.
    if (Next < 1 || Next >= FProgram->Size()) FDebugState = tdsNone;
  } while (FDebugState == tdsRunning);
}

// Engine errors never leave a run: the innermost try block takes over (its
// except part, or for a block without one its finally part, after which the
// error goes on outwards), or the program goes on behind the failing
// instruction.
void TCvpInterpreter::HandleEngineError(const ECvxEngine& Error) {
  FMachine->DropPendingErrors(FMachine->TryDepth());
  const TCvpMachine::TTryRecord* Block = FMachine->ActiveTryBlock();
  if (!Block) return;
  // Copied, since the slot is free for reuse once the block is left. Leaving it before its handler
  // runs sends an error raised in the except or finally part to the enclosing block.
  const TCvpMachine::TTryRecord Handler = *Block;
  FMachine->LeaveTryBlock();
  FMachine->UnwindTo(Handler);
  if (Handler.ExceptAddress > 0) {
    FMachine->SetCurrentAddress(Handler.ExceptAddress);
    return;
  }
  // A block without except part holds its finally part's address negated.
  FMachine->PushPendingError({Error, Handler.ContinueAddress, FMachine->CallDepth(), FMachine->TryDepth()});
  // A stored -120 continues at 120. The pending error was recorded after unwinding, so its depths
  // are those the finally part runs at.
  FMachine->SetCurrentAddress(-Handler.ExceptAddress);
}

// ---------------------------------------------------------------------------
// Evaluations

// One evaluation's machine, program and context, and what they replaced.
class TCvpInterpreter::TEvaluation {
 public:
  // The initializers move the outer state away before the body installs the new one. The step
  // count restarts at 0, so each evaluation has the whole limit to itself and the outer count
  // resumes afterwards.
  TEvaluation(TCvpInterpreter& Owner, const std::string& TokenStream, TCvpContext* Context)
      : FOwner(Owner),
        FSavedMachine(std::move(Owner.FMachine)),
        FSavedContext(Owner.FContext),
        FSavedState(Owner.FDebugState),
        FSavedProgram(Owner.FProgram),
        FSavedSteps(std::exchange(Owner.FSteps, 0)) {
    Owner.FMachine = std::make_unique<TCvpMachine>();
    Owner.FMachine->Reset();
    if (FSavedProgram) {
      // The size is taken before the code is appended, so the destructor can cut exactly that
      // code. Nested evaluations append and cut in reverse order, like a stack.
      FCutAddress = FSavedProgram->Size();
      Owner.FMachine->SetCurrentAddress(FSavedProgram->AppendCode(TokenStream));
    } else {
      FOwnProgram = std::make_unique<TCvpProgram>(TokenStream);
      Owner.FProgram = FOwnProgram.get();
      Owner.FMachine->SetCurrentAddress(1);
    }
    Owner.FContext = Context;
    Owner.FDebugState = tdsRunning;
  }
  // Also runs when the evaluation throws, so the outer run finds its own machine, program length
  // and step count again.
  ~TEvaluation() {
    if (FSavedProgram) FSavedProgram->CutCode(FCutAddress);
    FOwner.FMachine = std::move(FSavedMachine);
    FOwner.FContext = FSavedContext;
    FOwner.FDebugState = FSavedState;
    FOwner.FProgram = FSavedProgram;
    FOwner.FSteps = FSavedSteps;
  }
  TEvaluation(const TEvaluation&) = delete;
  TEvaluation& operator=(const TEvaluation&) = delete;

 private:
  TCvpInterpreter& FOwner;
  std::unique_ptr<TCvpMachine> FSavedMachine;
  TCvpContext* FSavedContext;
  TCvpDebugState FSavedState;
  TCvpProgram* FSavedProgram;
  std::unique_ptr<TCvpProgram> FOwnProgram;
  int64_t FSavedSteps;
  int32_t FCutAddress = 0;
};

void TCvpInterpreter::Evaluate(const std::string& TokenStream, TCvpContext* Context, int32_t ResultCount,
                               const CvxData::TCvxDataType* ResultType, TCvxDataValue* ResultValue,
                               const CvxData::TCvxDataType** Answer) {
  TEvaluation Evaluation(*this, TokenStream, Context);
  // An outer step-over keeps its remembered call depth, because RunLoop sets that depth only in
  // tdmStepOver.
  const TCvpDebugMode SavedMode = std::exchange(FDebugMode, tdmRun);
  struct TModeBack {
    TCvpDebugMode& Mode;
    TCvpDebugMode Saved;
    ~TModeBack() { Mode = Saved; }
  } ModeBack{FDebugMode, SavedMode};
  // RunLoop executes an instruction before it tests for the end, so empty code must not enter it;
  // it then yields no values, which suits statements and is error 161 for an expression.
  if (FProgram->Size() > 0 && FMachine->CurrentAddress() < FProgram->Size()) RunLoop();
  TCvpValueStack& Stack = FMachine->ValueStack();
  // This also catches an expression whose engine error met no try block: the run goes on past it,
  // and a value may be missing at the end.
  if (Stack.Height() != ResultCount) throw ECvxEngine(161, TkqFormatArgs{});
  if (!ResultValue) return;
  const CvxData::TCvxDataType* Type = Stack.GetStackDataType(-1);
  TCvxDataValue& Value = *Stack.GetStackDataValue(-1);
  // Types are compared by descriptor pointer. Either branch writes the result to the caller's
  // cell, as the stack cell goes with the evaluation's machine on return.
  if (ResultType && ResultType != Type) {
    Type->ConvertTo(Value, *ResultValue, ResultType);
    *Answer = ResultType;
  } else {
    Type->Assign(*ResultValue, Value, Type);
    *Answer = Type;
  }
}

bool TCvpInterpreter::EvaluateBooleanExpression(int32_t /*ObjectId*/, const std::string& TokenStream,
                                                TCvpContext* Context, TCvxRltnIdxSet* /*RltnIdxs*/) {
  const CvxData::TCvxDataType* Type = CvxData::TCvxDataType::GetCorvoPLDataType(ctInt64);
  TCvxDataValue Result;
  CvxData::TCvxDataType::InitValue(Result);
  const CvxData::TCvxDataType* Answer = nullptr;
  Evaluate(TokenStream, Context, 1, Type, &Result, &Answer);
  // Null counts as false: 3 holds, 0 and null do not.
  const bool Holds = !Type->IsNull(Result) && Type->GetInteger(Result) != 0;
  Type->DoneValue(Result);
  return Holds;
}

const CvxData::TCvxDataType* TCvpInterpreter::EvaluateScalarExpression(int32_t /*ObjectId*/,
                                                                       const std::string& TokenStream,
                                                                       const CvxData::TCvxDataType* ResultType,
                                                                       TCvxDataValue& ResultValue,
                                                                       TCvpContext* Context) {
  const CvxData::TCvxDataType* Answer = nullptr;
  Evaluate(TokenStream, Context, 1, ResultType, &ResultValue, &Answer);
  return Answer;
}

void TCvpInterpreter::EvaluateStatements(int32_t /*ObjectId*/, const std::string& TokenStream, TCvpContext* Context) {
  // A block must leave the value stack empty; a leftover value is error 161.
  Evaluate(TokenStream, Context, 0, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Printing

void TCvpInterpreter::SetPrintingCallbacks(TCvpPrintStringProc PrintStringProc,
                                           TCvpMeasureStringProc MeasureStringProc, TCvpNewPageProc NewPageProc,
                                           TCvpGetSheetSizeProc GetSheetSizeProc, TCvpSetFont SetFontProc) {
  FPrintout->SetPrintingCallbacks(std::move(PrintStringProc), std::move(MeasureStringProc), std::move(NewPageProc),
                                  std::move(GetSheetSizeProc), std::move(SetFontProc));
}

// The printout drives the job and calls back into ResetMachine and RunBand, which work on the
// program and context set here.
void TCvpInterpreter::PrintJob(const std::u16string& JobName, TCvpProgram* Program, TCvpContext* Context) {
  TCvpProgram* SavedProgram = std::exchange(FProgram, Program);
  TCvpContext* SavedContext = std::exchange(FContext, Context);
  struct TBack {
    TCvpInterpreter& Owner;
    TCvpProgram* Program;
    TCvpContext* Context;
    ~TBack() {
      Owner.FProgram = Program;
      Owner.FContext = Context;
    }
  } Back{*this, SavedProgram, SavedContext};
  // Set once for the job and not in RunBand, so the step limit covers all its bands together.
  FSteps = 0;
  FPrintout->PrintJob(JobName, *Program, *this);
}

// Program and context stay attached, unlike in Reset, because the job's bands still need them.
void TCvpInterpreter::ResetMachine() { FMachine->Reset(); }

void TCvpInterpreter::RunBand(const TCvpBand* Band, int32_t Address) {
  // On a reset machine the recorded return address is 0, so the band's return ends RunLoop and
  // leaves the address at 0 for the next band.
  FMachine->CallJobBand(Band, Address);
  FDebugState = tdsRunning;
  const TCvpDebugMode SavedMode = std::exchange(FDebugMode, tdmRun);
  struct TModeBack {
    TCvpDebugMode& Mode;
    TCvpDebugMode Saved;
    ~TModeBack() { Mode = Saved; }
  } ModeBack{FDebugMode, SavedMode};
  RunLoop();
  // The band's empty result.
  TCvpValueStack& Stack = FMachine->ValueStack();
  if (Stack.Height() > 0) Stack.Pop(1);
}
