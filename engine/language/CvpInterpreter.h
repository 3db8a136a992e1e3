// The stack machine of the procedural language: TCvpMachine holds the state
// of one execution (value, call, try and record-loop stacks, the current
// address); TCvpInterpreter runs p-code on it: procedures of a session's
// program, compiled calculations, conditions and statement blocks, debugger
// stepping and the bands of report jobs. A session owns one of each; they
// are used by the session's thread only.
// Failures: an error of the run (the language's own, the step limit, an engine
// error) is an exception, ERtlException or ECvxEngine, that the program's try
// blocks may catch; only the database and SQL interfaces that it calls answer
// negative results.
// Files: CvpInterpreter.h, CvpInterpreter.cpp, CvpInterpreterOps.cpp.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxData.h"
#include "engine/language/CvpBase.h"
#include "engine/language/CvpContext.h"
#include "engine/language/CvpDbAccess.h"
#include "engine/language/CvpPrintout.h"
#include "engine/language/CvpProgram.h"

enum TCvpDebugMode : uint8_t { tdmNone, tdmRun, tdmTraceInto, tdmStepOver };
enum TCvpDebugState : uint8_t { tdsNone, tdsRunning, tdsBreaked, tdsHalted };

// An open record loop: the plan over the loop's own accessor set.
class ICvpRecordLoop {
 public:
  virtual ~ICvpRecordLoop() = default;
  // The accessors whose current rows the loop body reads.
  virtual ICvpAccessorSet* AccessorSet() = 0;
  // Before the first row combination.
  virtual void Reset() = 0;
  // The next row combination that meets the condition; false when none is left.
  virtual bool FindNext() = 0;
};

// An SQL statement over the open database, as inline SQL runs it.
class ICvpSqlStatement {
 public:
  virtual ~ICvpSqlStatement() = default;
  virtual void SetText(const std::u16string& Text) = 0;
  // Declares a parameter of that name and the column type of DataType.
  virtual void AddParameter(const std::u16string& Name, const CvxData::TCvxDataType* DataType) = 0;
  // Negative results report a failure.
  virtual int16_t Prepare() = 0;
  // Negative when the parameter refuses the value, with the reason recorded
  // as the last error.
  virtual int16_t SetParamValue(const std::u16string& Name, const TCvxDataValue& Value,
                                const CvxData::TCvxDataType* DataType) = 0;
  virtual int16_t Execute() = 0;
  virtual void Unprepare() = 0;
};

// What record loops, inline SQL and single-value look-ups need of the open
// database. Conditions and the selected expression arrive as embedded
// postfix code (literals, columns, arithmetic and comparisons); an empty
// condition holds for every row.
class ICvpQueryRunner {
 public:
  virtual ~ICvpQueryRunner() = default;
  // A loop over the cross join of the relations (visited in the order given).
  virtual std::unique_ptr<ICvpRecordLoop> CreateRecordLoop(const std::vector<TCvxRltnIdx>& RltnIdxs,
                                                           const std::string& Condition) = 0;
  // A new statement over the catalog.
  virtual std::unique_ptr<ICvpSqlStatement> CreateStatement() = 0;
  // The value of Expression in the last row of RltnIdx that meets Condition,
  // converted into Value of ValueType: 0, -19 when no row meets it, another
  // negative result on failure.
  virtual int16_t SelectValue(const std::string& Expression, TCvxRltnIdx RltnIdx, const std::string& Condition,
                              TCvxDataValue& Value, const CvxData::TCvxDataType* ValueType) = 0;
};

class TCvpMachine {
 public:
  // One call of a procedure (or of a band, with CvpProcedure nil).
  struct TCallRecord {
    TCvpProcedure* CvpProcedure = nullptr;
    const TCvpBand* Area = nullptr;
    int32_t BasePointer = 0;
    int32_t ReturnAddress = 0;
    // The module whose variables the call sees; nil for bands and outside modules.
    TCvpModule* Module = nullptr;
    // A recursive call keeps the caller's locals here until it returns.
    std::vector<TCvxDataValue> SavedLocals;
  };
  struct TTryRecord {
    int32_t CallLevel = 0;
    // The except part's address; for a block without one the finally
    // part's address negated.
    int32_t ExceptAddress = 0;
    int32_t ContinueAddress = 0;
    // The value-stack height and the open loops at entry, unwound to when
    // the block's except part takes over.
    int32_t ValueDepth = 0;
    int32_t LoopDepth = 0;
  };
  // An engine error that a block without except part caught: its finally
  // part runs, and at the block's end (ContinueAddress, at that call depth)
  // the error goes on to the enclosing handler.
  struct TPendingError {
    ECvxEngine Error;
    int32_t Address = 0;
    int32_t CallDepth = 0;
    int32_t TryDepth = 0;
  };

  // An owned value stack, empty call and loop stacks.
  TCvpMachine();
  ~TCvpMachine();
  TCvpMachine(const TCvpMachine&) = delete;
  TCvpMachine& operator=(const TCvpMachine&) = delete;

  // Call depth 0 (room for 1000 calls), value stack empty, address 0, no
  // open try block, loop or pending error: nothing of an ended run stays.
  void Reset();
  // Push a call record at the current value-stack depth and address and
  // continue at the procedure's (band's) address. More than 10000 calls in
  // use when the stack is full: ERtlException "Stack overflow".
  void CallUserProcedure(TCvpProcedure* Procedure, TCvpModule* Module = nullptr);
  void CallJobBand(const TCvpBand* Band, int32_t Address);
  // Pops a call record and continues at its return address (0 when none is left).
  void Return();
  // More than 10000 open try blocks when the stack is full: "Stack overflow".
  void EnterTryBlock(int32_t ExceptAddress, int32_t ContinueAddress);
  void LeaveTryBlock();
  // Takes the loop; more than 100 open when the stack is full:
  // ERtlException "Stack overflow: Too many open loops".
  void EnterLoop(std::unique_ptr<ICvpRecordLoop> QueryExecPlan);
  // Frees the innermost loop.
  void LeaveLoop();
  // The innermost loop; nil when none is open.
  ICvpRecordLoop* GetActiveLoop() const;
  // The innermost try block; nil when none is open. Pops it with LeaveTryBlock.
  const TTryRecord* ActiveTryBlock() const;
  // Drops the calls, loops and values opened inside Block.
  void UnwindTo(const TTryRecord& Block);
  int32_t TryDepth() const { return FTryStackTop; }
  // Pending errors of finally parts: the innermost, nil when none.
  void PushPendingError(TPendingError Pending) { FPendingErrors.push_back(std::move(Pending)); }
  const TPendingError* ActivePendingError() const { return FPendingErrors.empty() ? nullptr : &FPendingErrors.back(); }
  void PopPendingError() { FPendingErrors.pop_back(); }
  // Forgets the pending errors of finally parts that an error abandons (those
  // entered at try depth TryDepth or deeper).
  void DropPendingErrors(int32_t TryDepth);

  // Type and cell of parameter ParameterIdx of the active procedure.
  const CvxData::TCvxDataType* GetParameterDataType(int32_t ParameterIdx);
  TCvxDataValue* GetParameterDataValue(int32_t ParameterIdx);
  // The value-stack delta of a parameter of the active procedure.
  int32_t ParameterDelta(int32_t ParameterIdx) const;
  void StepBack() { FCurrentAddress -= 2; }

  int32_t CurrentAddress() const { return FCurrentAddress; }
  void SetCurrentAddress(int32_t Value) { FCurrentAddress = Value; }
  int32_t& CurrentAddressRef() { return FCurrentAddress; }
  TCvpValueStack& ValueStack() { return *FValueStack; }
  // Nil outside a procedure (in a band or an evaluation).
  TCvpProcedure* ActiveProcedure() const;
  TCvpModule* ActiveModule() const;
  int32_t CallDepth() const { return FCallStackTop; }

 private:
  const TCallRecord& TopCall() const;
  void PushCall(TCallRecord Record);
  // Pops the innermost call, giving a recursive call's caller its locals back.
  void PopCall();

  std::vector<TCallRecord> FCallStack;
  int32_t FCallStackTop = 0;
  std::vector<TTryRecord> FTryStack;
  int32_t FTryStackTop = 0;
  std::vector<std::unique_ptr<ICvpRecordLoop>> FLoopStack;
  int32_t FLoopStackTop = 0;
  std::unique_ptr<TCvpValueStack> FValueStack;
  int32_t FCurrentAddress = 0;
  std::vector<TPendingError> FPendingErrors;
  // How many calls of each procedure are open.
  std::unordered_map<const TCvpProcedure*, int32_t> FActivations;
};

class TCvpInterpreter : private TCvpBandRunner {
 public:
  // Creates its machine and its printout.
  TCvpInterpreter();
  ~TCvpInterpreter() override;
  TCvpInterpreter(const TCvpInterpreter&) = delete;
  TCvpInterpreter& operator=(const TCvpInterpreter&) = delete;

  // The database that record loops and inline SQL use; nil (the default)
  // makes them fail with engine error 187. Not owned.
  void SetQueryRunner(ICvpQueryRunner* Runner) { FQueryRunner = Runner; }
  // Ends a run after that many instructions with ERtlException "Step limit
  // reached" (0: no limit); a guard for hosts that run untrusted code.
  void SetStepLimit(int64_t Value) { FStepLimit = Value; }

  // Machine reset, state tdsNone, program and context detached.
  void Reset();
  // Prepares a run of the first procedure of that name in the modules of the
  // comma-separated list AccessibleUnits: an unknown unit or one that is no
  // module is ERtlException "Unit \"%s\" not found.", no such procedure
  // "Procedure \"%s\" not found.".
  void StartProcedure(const std::u16string& ProcedureName, TCvpContext* Context,
                      const std::u16string& AccessibleUnits, TCvpProgram* Program);
  // Runs or continues the prepared program until it ends (state tdsNone,
  // program and context detached) or breaks at a statement marker.
  void Run(TCvpDebugMode DebugMode);
  void GetCurrentSourceLocation(int16_t& UnitId, int32_t& LineNo) const;

  // Run a compiled condition, expression or statement block (appended to an
  // attached program, else in a program of its own) on a fresh machine. A
  // wrong number of results is engine error 161. ObjectId and RltnIdxs are
  // not used.
  bool EvaluateBooleanExpression(int32_t ObjectId, const std::string& TokenStream, TCvpContext* Context,
                                 TCvxRltnIdxSet* RltnIdxs);
  // The result in ResultValue, converted to ResultType when one is given;
  // answers the result's type (ResultType when given).
  const CvxData::TCvxDataType* EvaluateScalarExpression(int32_t ObjectId, const std::string& TokenStream,
                                                        const CvxData::TCvxDataType* ResultType,
                                                        TCvxDataValue& ResultValue, TCvpContext* Context);
  void EvaluateStatements(int32_t ObjectId, const std::string& TokenStream, TCvpContext* Context);

  void SetPrintingCallbacks(TCvpPrintStringProc PrintStringProc, TCvpMeasureStringProc MeasureStringProc,
                            TCvpNewPageProc NewPageProc, TCvpGetSheetSizeProc GetSheetSizeProc,
                            TCvpSetFont SetFontProc);
  // Prints the job JobName of Program in the printout's band cycle. The
  // bands' output items call library procedures through Context (its class
  // library); without one such a call is "Program is defect".
  void PrintJob(const std::u16string& JobName, TCvpProgram* Program, TCvpContext* Context = nullptr);

  TCvpDebugMode DebugMode() const { return FDebugMode; }
  TCvpDebugState DebugState() const { return FDebugState; }
  TCvpMachine& Machine() { return *FMachine; }

 private:
  class TEvaluation;

  // TCvpBandRunner
  void ResetMachine() override;
  void RunBand(const TCvpBand* Band, int32_t Address) override;

  void RunLoop();
  // Hands an engine error to the innermost try block, or lets the run go on.
  void HandleEngineError(const ECvxEngine& Error);
  void ExecuteInstruction(int32_t& Address);
  // The value-stack checks of an evaluation.
  void Evaluate(const std::string& TokenStream, TCvpContext* Context, int32_t ResultCount,
                const CvxData::TCvxDataType* ResultType, TCvxDataValue* ResultValue,
                const CvxData::TCvxDataType** Answer);

  // Opcode groups.
  void PushVariable(TCvpOpCode Code, int32_t& Address);
  void PushArrayElement(TCvpVariable* Variable, int32_t IndexCount, bool AsReference);
  void Assign(int32_t& Address);
  void AssignArrayElement(TCvxDataValue& Cell, const CvxData::TCvxDataType* Type, int32_t IndexCount);
  void CallUser(int32_t& Address);
  void CallClass(int32_t& Address);
  void CallDot(int32_t& Address);
  void PushColumn(int32_t& Address);
  void Choice(int32_t& Address);
  void DoReturn();
  void Jump(TCvpOpCode Code, int32_t& Address);
  void ForEach(int32_t& Address);
  void LoopNext(int32_t& Address);
  void DefineFont();
  void AddText(int32_t& Address);
  void ObjectOf();
  void BinaryOperator(TCvxDataBinaryOperator Op);
  void NotOperator();
  void Compare(TCvpOpCode Code);
  void Statement(int32_t& Address);
  void Sql(int32_t& Address);
  void SelectValue(int32_t& Address);

  ICvpColumnAccess& ColumnAccess(ICvpAccessorSet* Accessors, TCvxRltnIdx RltnIdx) const;
  // The embedded postfix code from Address (which moves past it).
  std::string ExtractEmbedded(int32_t& Address) const;
  TCvpModule* CurrentModule() const;
  TCvpVariable* LocalVariable(int32_t Index) const;
  TCvpVariable* ModuleVariable(int32_t Index) const;
  ICvpQueryRunner& QueryRunner() const;

  TCvpContext* FContext = nullptr;
  std::unique_ptr<TCvpMachine> FMachine;
  TCvpProgram* FProgram = nullptr;
  std::unique_ptr<TCvpPrintout> FPrintout;
  TCvpDebugMode FDebugMode = tdmNone;
  int32_t FStepOverStackLevel = 0;
  TCvpDebugState FDebugState = tdsNone;
  int16_t FCurrentUnitId = 0;
  int32_t FCurrentLineNo = 0;
  ICvpQueryRunner* FQueryRunner = nullptr;
  int64_t FStepLimit = 0;
  int64_t FSteps = 0;
};
