/*
 * Compiles procedural-language expressions into token strings and runs them on an interpreter.
 * Prepare fills FTokens from the source and the environment's available relations; Calculate and
 * Evaluate hand those tokens and the context to the interpreter, so Prepare has to come first. The
 * two clones differ: a calculation's starts without tokens, a condition's takes them along with
 * the context.
 */
#include "engine/language/CvxCvpCalculation.h"

namespace {

// Table-level expressions are compiled outside any class.
constexpr int16_t kNoClass = 0;

TCvxRltnIdxSet AvailableOf(const TCvpDbEnvironment* Environment) {
  return Environment ? Environment->AvailableRltnIdxs() : TCvxRltnIdxSet{};
}

// Tested at use and not in the constructors, so an object without a compiler can be built and
// cloned, and raises only when prepared.
TCvpCompiler& Coder(TCvpCompiler* Compiler) {
  if (!Compiler) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  return *Compiler;
}

TCvpInterpreter& Solver(TCvpInterpreter* Interpreter) {
  if (!Interpreter) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  return *Interpreter;
}

}  // namespace

// ---------------------------------------------------------------------------
// Calculation

TCvxCvpCalculation::TCvxCvpCalculation(std::u16string Source, TCvpInterpreter* Interpreter, TCvpCompiler* Compiler,
                                       TCvpContext* Context, TCvpDbEnvironment* Environment)
    : TCvxContextCalculation(std::move(Source), Environment, Context), FCoder(Compiler), FSolver(Interpreter) {}

TCvxCvpCalculation::TCvxCvpCalculation(const TCvxCvpCalculation& Source)
    : TCvxContextCalculation(Source), FCoder(Source.FCoder), FSolver(Source.FSolver) {}

std::unique_ptr<TCvxCalculation> TCvxCvpCalculation::Clone() const {
  // The copy constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<TCvxCalculation>(new TCvxCvpCalculation(*this));
}

void TCvxCvpCalculation::Prepare(TCvxPrepareOptions /*Options*/, TCvxSqlVariableList* /*Variables*/) {
  FTokens.clear();
  // One copy of the set serves the compile and FUsedRelations. That field is assigned last, so a
  // compile that raises leaves the earlier relations in place.
  const TCvxRltnIdxSet Used = AvailableOf(FEnvironment);
  FResultType = Coder(FCoder).CompileScalarExpression(kNoClass, FSource, Used, FTokens, nullptr, FEnvironment);
  FUsedRelations = Used;
}

// Only the text counts, not the environment or result type: "A+B" and "A + B" are different.
bool TCvxCvpCalculation::IsSame(const TCvxCalculation& OtherCalculation) const {
  return OtherCalculation.Source() == FSource;
}

void TCvxCvpCalculation::Calculate(TCvxDataValue& CalcResult) {
  Solver(FSolver).EvaluateScalarExpression(0, FTokens, FResultType, CalcResult, FContext);
}

// ---------------------------------------------------------------------------
// Condition

TCvxCvpCondition::TCvxCvpCondition(std::u16string Source, TCvpInterpreter* Interpreter, TCvpCompiler* Compiler,
                                   TCvpContext* Context, TCvpDbEnvironment* Environment)
    : TCvxContextCondition(std::move(Source), Environment, Context), FCoder(Compiler), FSolver(Interpreter) {}

TCvxCvpCondition::TCvxCvpCondition(const TCvxCvpCondition& Source)
    : TCvxContextCondition(Source), FCoder(Source.FCoder), FSolver(Source.FSolver), FTokens(Source.FTokens) {
  // The base copy leaves the context null, but the copied tokens need one to run. A base member
  // cannot be set in the initializer list above.
  FContext = Source.FContext;
}

std::unique_ptr<TCvxCondition> TCvxCvpCondition::Clone() const {
  return std::unique_ptr<TCvxCondition>(new TCvxCvpCondition(*this));
}

void TCvxCvpCondition::Prepare(TCvxPrepareOptions Options) { Prepare(FEnvironment, FContext, Options); }

void TCvxCvpCondition::Prepare(TCvpDbEnvironment* Environment, TCvpContext* DbContext, TCvxPrepareOptions Options) {
  FContext = DbContext;
  // Cleared before the compiler is looked up: if that is missing, no old p-code survives and
  // Evaluate raises error 7.
  FTokens.clear();
  Coder(FCoder).CompileBooleanExpression(kNoClass, FSource, Options, AvailableOf(Environment), FTokens, Environment);
}

bool TCvxCvpCondition::Evaluate(TCvxRltnIdxSet& RltnIdxs) {
  if (FTokens.empty()) throw ECvxEngine(7, TkqFormatArgs{FSource});
  return Solver(FSolver).EvaluateBooleanExpression(0, FTokens, FContext, &RltnIdxs);
}

TCvxIndexNo TCvxCvpCondition::FindBestIndexAndBounds(TCvxRltnIdx /*RltnIdx*/, TCvxLongIndexInfo* /*RangeLowerBound*/,
                                                     TCvxLongIndexInfo* /*RangeUpperBound*/) {
  return -1;
}
