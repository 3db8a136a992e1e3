// The interpreter: small programs compiled and run end to end, evaluations,
// stepping, engine errors and try blocks, and the machine's limits.
#include "engine/language/CvpInterpreter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/language/CvpCompiler.h"
#include "engine/language/CvpLibrary.h"
#include "engine/language/tests/CvpTestDb.h"
#include "platform/rtl/Unicode.h"

namespace {

using CvxData::TCvxDataType;

const TCvxDataType* PlType(TCvxColumnType Code) { return TCvxDataType::GetCorvoPLDataType(Code); }

class InterpreterTest : public ::testing::Test {
 protected:
  // Registers an array class for ctInt64 elements, as the programs below declare arrays such as
  // integer[1].
  InterpreterTest() { Library.AddClass(std::make_unique<TCvpArrayClass>(u"IntegerArray", PlType(ctInt64))); }

  // Answers the bare token stream of a condition. It belongs to no program and can be handed
  // straight to EvaluateBooleanExpression.
  std::string Condition(const std::u16string& Source) {
    std::string Tokens;
    Compiler.CompileBooleanExpression(0, Source, 0, TCvxRltnIdxSet{}, Tokens, &Environment);
    return Tokens;
  }
  // Compiles the modules (name, source) into the program.
  void CompileModules(std::initializer_list<std::pair<std::u16string, std::u16string>> Modules) {
    Units.clear();
    Sources.clear();
    for (auto& [Name, Source] : Modules) {
      Units.emplace_back();
      const std::u16string Path = Name + u".cvp";
      std::copy(Path.begin(), Path.end(), Units.back().FilePath);
      Sources.push_back(Source);
    }
    // The source pointers are taken in a second loop, once Sources has its final size. A push_back
    // may move the strings, and a short string keeps its characters inside the object, so a
    // pointer taken earlier could dangle. Sources is a member so that the text also outlives this
    // call.
    for (size_t I = 0; I < Units.size(); ++I) Units[I].Source = Sources[I].c_str();
    Compiler.Compile(Units, u"", &Program, &Environment);
  }
  // Runs procedure Main of module M and answers module variable r.
  int64_t RunMain(const std::u16string& Source) {
    // The declaration of r is put in front of the source, which makes it variable 0 of module 0
    // whatever else the source declares. The program is cleared first so that module 0 is the one
    // compiled here.
    Program.Clear();
    CompileModules({{u"M", u"vardef r: integer;\n" + Source}});
    Interpreter.StartProcedure(u"Main", &Context, u"M", &Program);
    Interpreter.Run(tdmRun);
    EXPECT_EQ(Interpreter.DebugState(), tdsNone);
    TCvpVariable* R = Program.GetModule(0)->GetVariable(0);
    // A null r is reported as -999, so no program may use that number as a genuine result.
    return R->DataType()->IsNull(*R->DataValuePtr()) ? -999 : R->DataType()->GetInteger(*R->DataValuePtr());
  }
  std::string Expression(const std::u16string& Source) {
    std::string Tokens;
    Compiler.CompileScalarExpression(0, Source, TCvxRltnIdxSet{}, Tokens, nullptr, &Environment);
    return Tokens;
  }
  // Compiles and evaluates in one go, asking for the ctInt64 type and checking that the evaluation
  // reports the same type back. The value is initialised first because the evaluation writes into
  // it.
  int64_t EvaluateInteger(const std::u16string& Source) {
    TCvxDataValue V;
    TCvxDataType::InitValue(V);
    const TCvxDataType* T = Interpreter.EvaluateScalarExpression(0, Expression(Source), PlType(ctInt64), V, &Context);
    EXPECT_EQ(T, PlType(ctInt64));
    return PlType(ctInt64)->GetInteger(V);
  }

  // The order of these members matters: Environment and Context take the addresses of Library and
  // Catalog, so those are built before them and destroyed after them.
  TCvpLibrary Library;
  TTestCatalog Catalog;
  TCvpDbEnvironment Environment{&Library, &Catalog};
  TCvpContext Context{&Library, nullptr};
  TCvpCompiler Compiler;
  TCvpProgram Program;
  TCvpUnitList Units;
  std::vector<std::u16string> Sources;
  TCvpInterpreter Interpreter;
};

TEST_F(InterpreterTest, ProgramsRunToTheirResults) {
  // Results are chosen so that a wrong path shows in the number. The for loop builds 1234 digit by
  // digit, which proves both the order and that the upper bound is included. Choice counts from 1,
  // so Choice(2, 5, 6, 7) is 6; selectors 0 and 7 both fall outside and give the last value, 7 + 7
  // = 14. With nested try blocks r goes from 1 to 6 in the inner finally part, skips r := 100 and
  // ends at 16 in the outer except part.
  const struct {
    std::u16string Body;
    int64_t Result;
  } Cases[] = {
      {u"procedure Main r := 1 + 2 * 3; endproc", 7},
      {u"procedure Main vardef i: integer; i := 0; r := 0;\n"
       u"while i < 5 do i := i + 1; r := r + i; end; endproc",
       15},
      {u"procedure Main vardef i: integer; r := 0; for i := 1 to 4 do r := r * 10 + i; next; endproc", 1234},
      {u"procedure Main r := 5; if r > 3 then r := 1; elseif r > 1 then r := 2; else r := 3; end; endproc", 1},
      {u"procedure Main r := 0; repeat r := r + 2; until r > 7; endproc", 8},
      {u"procedure Add(a, b: integer) r := a + b; endproc\nprocedure Main Add(40, 2); endproc", 42},
      {u"procedure Inc(var a: integer) a := a + 1; endproc\n"
       u"procedure Main vardef x: integer; x := 9; Inc(x); r := x; endproc",
       10},
      {u"procedure Main r := Choice(2, 5, 6, 7); endproc", 6},
      {u"procedure Main r := Choice(0, 5, 6, 7) + Choice(7, 5, 6, 7); endproc", 14},
      // An engine error without try block: the program goes on behind it.
      {u"procedure Main vardef k: integer[1]; r := 1; k[5] := 3; r := 2; endproc", 2},
      {u"procedure Main vardef k: integer[1]; r := 1;\n"
       u"try k[5] := 3; r := 2; except r := r + 10; end; endproc",
       11},
      {u"procedure Main vardef k: integer[1]; r := 1;\n"
       u"try k[5] := 3; finally r := r + 5; end; endproc",
       6},
      // A block without except part runs its finally part and hands the
      // error on; its statements behind the error do not run.
      {u"procedure Main vardef k: integer[1]; r := 1;\n"
       u"try k[5] := 3; r := 2; finally r := r + 5; end; endproc",
       6},
      {u"procedure Main vardef k: integer[1]; r := 1;\n"
       u"try try k[5] := 3; finally r := r + 5; end; r := 100; except r := r + 10; end; endproc",
       16},
      {u"procedure Fail vardef k: integer[1]; try k[5] := 3; finally r := r + 5; end; r := 100; endproc\n"
       u"procedure Main r := 1; try Fail; r := 200; except r := r + 10; end; endproc",
       16},
      {u"procedure Main vardef k: integer[1]; r := 1;\n"
       u"try try r := 2; finally r := r + 5; end; except r := 0; end; endproc",
       7},
      // A failed element read gives no value, not its index.
      {u"procedure Main vardef k: integer[1]; r := 7; r := k[5]; endproc", -999},
      {u"procedure Main vardef k: integer[1]; r := 7; r := k[5] + 1; r := r; endproc", -999},
      // Arrays declared with bounds have their elements, 0 to the bound.
      {u"procedure Main vardef k: integer[3]; k[0] := 1; k[3] := 5; r := k[0] + k[3]; endproc", 6},
      {u"procedure Main vardef m: integer[2, 3]; m[1, 2] := 4; m[2, 3] := 6; r := m[1, 2] * m[2, 3]; endproc",
       24},
      {u"vardef g: integer[2];\nprocedure Main g[2] := 8; r := g[2]; endproc", 8},
      // A result type gives the value assigned to the procedure's name.
      {u"procedure Sq(n: integer): integer Sq := n * n; endproc\nprocedure Main r := Sq(7); endproc", 49},
      {u"procedure None: integer endproc\nprocedure Main r := 5; r := None; endproc", -999},
      // A recursive call has locals of its own.
      {u"procedure F(n: integer): integer vardef m: integer; m := n;\n"
       u"if n < 2 then F := 1; else F := F(n - 1) * m; end; endproc\nprocedure Main r := F(5); endproc",
       120},
      {u"procedure Sum(n: integer): integer vardef k: integer[1]; k[1] := n;\n"
       u"if n = 0 then Sum := 0; else Sum := Sum(n - 1) + k[1]; end; endproc\n"
       u"procedure Main r := Sum(4) * 10 + Sum(1); endproc",
       101},
  };
  // The source is printed on failure, since the cases carry no names.
  for (const auto& C : Cases) EXPECT_EQ(RunMain(C.Body), C.Result) << Utf16ToUtf8(C.Body);
}

TEST_F(InterpreterTest, StepLimitEndsARunAndLeavesNothingForTheNext) {
  // Spin cannot finish: its loop needs a million rounds and the limit is 1000 steps. Its try block
  // is there to show that reaching the limit is not an error a program can take: the exception
  // leaves Run instead of setting r to 99. Main raises an engine error outside any try block.
  CompileModules({{u"M", u"vardef r: integer;\n"
                         u"procedure Spin r := 0; try while r < 1000000 do r := r + 1; end; except r := 99; end; endproc\n"
                         u"procedure Main vardef k: integer[1]; r := 1; k[5] := 3; r := 2; endproc"}});
  Interpreter.SetStepLimit(1000);
  Interpreter.StartProcedure(u"Spin", &Context, u"M", &Program);
  try {
    Interpreter.Run(tdmRun);
    FAIL();
  } catch (const ERtlException& E) {
    EXPECT_EQ(E.Message(), u"Step limit reached");
  }
  // The next run counts afresh and knows no handler of the ended one.
  Interpreter.StartProcedure(u"Main", &Context, u"M", &Program);
  // If Spin's handler were still registered it would take the error of k[5] and the result would
  // not be 2. A step count carried over from Spin would end this run early.
  Interpreter.Run(tdmRun);
  EXPECT_EQ(PlType(ctInt64)->GetInteger(*Program.GetModule(0)->GetVariable(0)->DataValuePtr()), 2);
  Interpreter.SetStepLimit(5);
  // Three additions on four numbers need more than 5 steps, so the limit holds for evaluations as
  // well as for runs. The value lives on the heap as a temporary, which lasts until the end of the
  // full expression and so through the call.
  EXPECT_THROW(Interpreter.EvaluateScalarExpression(0, Expression(u"1 + 2 + 3 + 4"), nullptr,
                                                    *std::make_unique<TCvxDataValue>(), &Context),
               ERtlException);
  // A limit of 0 switches the check off. The same expression now gives 10, so the evaluation that
  // was cut short has left nothing behind that disturbs this one.
  Interpreter.SetStepLimit(0);
  EXPECT_EQ(EvaluateInteger(u"1 + 2 + 3 + 4"), 10);
}

TEST_F(InterpreterTest, Evaluations) {
  EXPECT_EQ(EvaluateInteger(u"1 + 2"), 3);
  EXPECT_TRUE(Interpreter.EvaluateBooleanExpression(0, Condition(u"2 > 1"), &Context, nullptr));
  EXPECT_FALSE(Interpreter.EvaluateBooleanExpression(0, Condition(u"2 < 1"), &Context, nullptr));

  // Two expressions joined end to end leave two values on the stack. That is wrong for statements,
  // which should leave none and fail with code 161, and equally for a scalar expression, which
  // should leave exactly one.
  const std::string TwoValues = Expression(u"1") + Expression(u"2");
  try {
    Interpreter.EvaluateStatements(0, TwoValues, &Context);
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 161);
  }
  TCvxDataValue V;
  TCvxDataType::InitValue(V);
  EXPECT_THROW(Interpreter.EvaluateScalarExpression(0, TwoValues, nullptr, V, &Context), ECvxEngine);
  // A null compared with a number: only <= and <> hold.
  const struct {
    TCvpOpCode Code;
    bool Holds;
  } NullCases[] = {{pcEqual, false},   {pcNotEqual, true},  {pcLessOrEqual, true},
                   {pcGreaterOrEqual, false}, {pcLess, false}, {pcGreater, false}};
  for (const auto& C : NullCases) {
    // The stream is put together by hand: first the two operands, one of them null, then the
    // comparison, because the machine takes its operands from a stack. This way each opcode is
    // tested directly, whatever the compiler would choose.
    TCvpProgram Code;
    Code.AppendInt64Value(PlType(ctInt64), false, 0);
    Code.AppendInt64Value(PlType(ctInt64), true, 1);
    Code.AppendPCode(C.Code);
    EXPECT_EQ(Interpreter.EvaluateBooleanExpression(0, Code.GetTokenStream(), &Context, nullptr), C.Holds) << C.Code;
  }
  // An empty block must still compile to something that can be run.
  std::string Block;
  Compiler.CompileBlock(0, u"", TCvxRltnIdxSet{}, Block, nullptr, &Environment);
  EXPECT_NO_THROW(Interpreter.EvaluateStatements(0, Block, &Context));

  // With a program attached the code runs behind it and is cut off again.
  CompileModules({{u"M", u"procedure Main endproc"}});
  const int32_t Size = Program.Size();
  // StartProcedure attaches the program but runs nothing yet. The evaluation therefore takes place
  // while Main is waiting to run, and the program must have its old size afterwards.
  Interpreter.StartProcedure(u"Main", &Context, u"M", &Program);
  EXPECT_EQ(EvaluateInteger(u"20 * 2"), 40);
  EXPECT_EQ(Program.Size(), Size);
}

TEST_F(InterpreterTest, StartProcedureSearchesTheListedModules) {
  CompileModules({{u"A", u"vardef r: integer; procedure Other endproc"},
                  {u"B", u"vardef r: integer; procedure Main r := 5; endproc"}});
  // Module A has no Main, so the search goes on to B; the blank behind the comma does not count as
  // part of the name. B is module 1, as GetModule counts from 0.
  Interpreter.StartProcedure(u"Main", &Context, u"A, B", &Program);
  Interpreter.Run(tdmRun);
  EXPECT_EQ(PlType(ctInt64)->GetInteger(*Program.GetModule(1)->GetVariable(0)->DataValuePtr()), 5);

  // An unknown unit fails the start even though B, listed behind it, has the procedure. With A
  // alone, Main is not found although the program contains it in B: modules outside the list are
  // not searched.
  const struct {
    std::u16string Units;
    std::u16string Message;
  } Errors[] = {{u"A,X,B", u"Unit \"X\" not found."}, {u"A", u"Procedure \"Main\" not found."}};
  for (const auto& E : Errors) {
    try {
      Interpreter.StartProcedure(u"Main", &Context, E.Units, &Program);
      FAIL();
    } catch (const ERtlException& X) {
      EXPECT_EQ(X.Message(), E.Message);
    }
  }
}

TEST_F(InterpreterTest, TracingStopsAtStatementMarkers) {
  CompileModules({{u"M", u"vardef r: integer;\nprocedure Main\n  r := 1;\n  r := 2;\nendproc"}});
  Interpreter.StartProcedure(u"Main", &Context, u"M", &Program);
  Interpreter.Run(tdmTraceInto);
  EXPECT_EQ(Interpreter.DebugState(), tdsBreaked);
  // The mode falls back to tdmRun at each stop, so every further step has to ask for tdmTraceInto
  // again.
  EXPECT_EQ(Interpreter.DebugMode(), tdmRun);
  int16_t Unit = 0;
  int32_t Line = 0;
  Interpreter.GetCurrentSourceLocation(Unit, Line);
  // Source locations count units from 1, unlike GetModule.
  EXPECT_EQ(Unit, 1);
  EXPECT_GE(Line, 2);
  int Steps = 0;
  while (Interpreter.DebugState() == tdsBreaked && ++Steps < 20) Interpreter.Run(tdmTraceInto);
  EXPECT_EQ(Interpreter.DebugState(), tdsNone);
  Interpreter.GetCurrentSourceLocation(Unit, Line);
  EXPECT_EQ(Line, 4);
}

TEST_F(InterpreterTest, PlainExceptionsEndTheRun) {
  std::string Bad = Expression(u"1");
  // The length is given because the second byte is zero and would otherwise be lost. The machine
  // rejects these bytes behind a valid expression with a plain exception, not with an engine error
  // code.
  Bad += std::string("\x09\x00", 2);
  try {
    Interpreter.EvaluateScalarExpression(0, Bad, nullptr, *std::make_unique<TCvxDataValue>(), &Context);
    FAIL();
  } catch (const ERtlException& E) {
    EXPECT_EQ(E.Message(), u"Program is defect");
  }
  // Deep calls itself without end, so only the limit on the call stack can stop it.
  CompileModules({{u"M", u"procedure Deep Deep; endproc\nprocedure Main Deep; endproc"}});
  Interpreter.StartProcedure(u"Main", &Context, u"M", &Program);
  try {
    Interpreter.Run(tdmRun);
    FAIL();
  } catch (const ERtlException& E) {
    EXPECT_EQ(E.Message(), u"Stack overflow");
  }
  // The failed call is not entered and the stack is not unwound by the exception, so the depth
  // stands at the limit of 10010.
  EXPECT_EQ(Interpreter.Machine().CallDepth(), 10010);
}

// Inline SQL sets every local variable and parameter of the procedure as a
// statement parameter; a value one of them refuses fails the statement with
// the refusal's error (a try block takes it) and the statement does not run
// with the parameter's old value. Each run's values reach a new statement.
TEST_F(InterpreterTest, InlineSqlFailsWhenAParameterRefusesItsValue) {
  // The log lives outside the statements because each run of the SQL gets a new statement object;
  // it carries the names to refuse in and the calls made out.
  struct TLog {
    std::set<std::u16string> Refused;
    std::vector<std::string> Calls;
  };
  class TStatement : public ICvpSqlStatement {
   public:
    explicit TStatement(TLog& Log) : FLog(Log) {}
    void SetText(const std::u16string&) override {}
    void AddParameter(const std::u16string&, const TCvxDataType*) override {}
    int16_t Prepare() override { return 0; }
    // The call is logged before it is refused, so a refused value does appear in the expected
    // lists. The negative answer is what makes the statement fail.
    int16_t SetParamValue(const std::u16string& Name, const TCvxDataValue& Value,
                          const TCvxDataType* DataType) override {
      FLog.Calls.push_back(Utf16ToUtf8(Name) + "=" + std::to_string(DataType->GetInteger(Value)));
      return FLog.Refused.count(Name) ? -100 : 0;
    }
    int16_t Execute() override {
      FLog.Calls.push_back("execute");
      return 1;
    }
    void Unprepare() override { FLog.Calls.push_back("unprepare"); }

   private:
    TLog& FLog;
  };
  // An update needs CreateStatement alone. The other two methods answer with no loop and a
  // negative code, as the program here has no use for them.
  class TRunner : public ICvpQueryRunner {
   public:
    explicit TRunner(TLog& Log) : FLog(Log) {}
    std::unique_ptr<ICvpRecordLoop> CreateRecordLoop(const std::vector<TCvxRltnIdx>&, const std::string&) override {
      return nullptr;
    }
    std::unique_ptr<ICvpSqlStatement> CreateStatement() override { return std::make_unique<TStatement>(FLog); }
    int16_t SelectValue(const std::string&, TCvxRltnIdx, const std::string&, TCvxDataValue&,
                        const TCvxDataType*) override {
      return -19;
    }

   private:
    TLog& FLog;
  };
  // The relation and its columns must be known and made available before compiling, or the update
  // in the source could not be resolved.
  TTestRelation& Kunden = Catalog.Open(1, u"Kunden");
  Kunden.AddColumn(u"Name", TCvxDataType::GetStringType(ctWideString, true, 40, u"", 6));
  Kunden.AddColumn(u"Umsatz", PlType(ctFloat));
  Environment.SetAvailableRltnIdxs(Catalog.Legal);
  TLog Log;
  TRunner Runner(Log);
  Interpreter.SetQueryRunner(&Runner);
  // r counts the statements run and adds 100 for each failure taken.
  const std::u16string Source =
      u"procedure Store(p: integer)\n"
      u"  vardef v, w: integer;\n"
      u"  v := p + 1; w := p + 2;\n"
      u"  try update Kunden set Umsatz = 1 where Name = 'x'; r := r + 1; except r := r + 100; end;\n"
      u"endproc\n"
      u"procedure Main r := 0; Store(10); Store(20); endproc";
  // Values arrive in a fixed order: the locals v and w, then the parameter p. For Store(10) these
  // are 11, 12 and 10, for Store(20) they are 21, 22 and 20. The first refusal ends the setting,
  // so refusing v leaves no entry for w, p or execute, while unprepare still comes. Each of the
  // two calls then adds 100, giving 200; without a refusal each adds 1, giving 2.
  const struct {
    std::set<std::u16string> Refused;
    int64_t Result;
    std::vector<std::string> Calls;
  } Cases[] = {
      {{}, 2, {"v=11", "w=12", "p=10", "execute", "unprepare", "v=21", "w=22", "p=20", "execute", "unprepare"}},
      {{u"v"}, 200, {"v=11", "unprepare", "v=21", "unprepare"}},
      {{u"w"}, 200, {"v=11", "w=12", "unprepare", "v=21", "w=22", "unprepare"}},
      {{u"p"}, 200, {"v=11", "w=12", "p=10", "unprepare", "v=21", "w=22", "p=20", "unprepare"}},
  };
  for (const auto& Case : Cases) {
    std::string Trace;
    for (const std::u16string& Name : Case.Refused) Trace += Utf16ToUtf8(Name) + " ";
    SCOPED_TRACE("refused: " + Trace);
    // Statements read Refused through a reference, so it has to be set before the run, and the
    // calls of the previous case have to go.
    Log.Refused = Case.Refused;
    Log.Calls.clear();
    EXPECT_EQ(RunMain(Source), Case.Result);
    EXPECT_EQ(Log.Calls, Case.Calls);
  }
}

TEST(CvpMachineTest, StackLimits) {
  TCvpMachine Machine;
  Machine.Reset();
  // Exactly 10010 open try blocks fit, and the next one throws.
  for (int I = 0; I < 10010; ++I) Machine.EnterTryBlock(1, 2);
  EXPECT_THROW(Machine.EnterTryBlock(1, 2), ERtlException);
  // The smallest possible loop: it has no records and no accessors, since the machine only has to
  // hold it here.
  class TNoLoop : public ICvpRecordLoop {
    ICvpAccessorSet* AccessorSet() override { return nullptr; }
    void Reset() override {}
    bool FindNext() override { return false; }
  };
  // The try blocks above are still open, so loops are counted separately: 110 fit and the next one
  // fails with a message of its own.
  for (int I = 0; I < 110; ++I) Machine.EnterLoop(std::make_unique<TNoLoop>());
  try {
    Machine.EnterLoop(std::make_unique<TNoLoop>());
    FAIL();
  } catch (const ERtlException& E) {
    EXPECT_EQ(E.Message(), u"Stack overflow: Too many open loops");
  }
}

}  // namespace
