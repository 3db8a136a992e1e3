// Calculations and conditions written in the procedural language: the source
// is compiled into p-code by the session's compiler when prepared and run on
// the session's interpreter in the session's context. Compiler and
// interpreter are not owned (the local session owns them); like the context
// they belong to one session and are used by its thread only.
#pragma once
#include <memory>
#include <string>

#include "engine/language/CvpCompiler.h"
#include "engine/language/CvpInterpreter.h"
#include "engine/language/CvxContextCalc.h"

class TCvxCvpCalculation : public TCvxContextCalculation {
 public:
  TCvxCvpCalculation(std::u16string Source, TCvpInterpreter* Interpreter, TCvpCompiler* Compiler,
                     TCvpContext* Context, TCvpDbEnvironment* Environment);

  TCvxExpressionSyntax Kind() const override { return tesCorvoPL; }
  // The same source, compiler, interpreter, context and environment; the
  // p-code is not taken (the clone is prepared again).
  std::unique_ptr<TCvxCalculation> Clone() const override;
  using TCvxContextCalculation::Prepare;
  // Compiles the source as a scalar expression of the environment's
  // relations; the used relations are the environment's available ones.
  // Options and Variables are not used. Compile errors raise.
  void Prepare(TCvxPrepareOptions Options, TCvxSqlVariableList* Variables) override;
  void Unprepare() override { FTokens.clear(); }
  // The same source text, compared exactly.
  bool IsSame(const TCvxCalculation& OtherCalculation) const override;
  using TCvxContextCalculation::Calculate;
  // Runs the p-code on the context's current records; a result that is not
  // of ResultType is converted to it. Failures raise.
  void Calculate(TCvxDataValue& CalcResult) override;

 private:
  TCvxCvpCalculation(const TCvxCvpCalculation& Source);

  TCvpCompiler* FCoder;
  TCvpInterpreter* FSolver;
  std::string FTokens;
};

class TCvxCvpCondition : public TCvxContextCondition {
 public:
  TCvxCvpCondition(std::u16string Source, TCvpInterpreter* Interpreter, TCvpCompiler* Compiler, TCvpContext* Context,
                   TCvpDbEnvironment* Environment);

  TCvxExpressionSyntax Syntax() const override { return tesCorvoPL; }
  // Takes compiler, interpreter, context, environment and the p-code.
  std::unique_ptr<TCvxCondition> Clone() const override;
  using TCvxContextCondition::Prepare;
  void Prepare(TCvxPrepareOptions Options) override;
  // Binds DbContext and compiles the source as a condition in Environment.
  void Prepare(TCvpDbEnvironment* Environment, TCvpContext* DbContext, TCvxPrepareOptions Options) override;
  void Unprepare() override { FTokens.clear(); }
  using TCvxContextCondition::Evaluate;
  // Runs the p-code on the context's current records; a condition never
  // compiled raises engine error 7 with its source.
  bool Evaluate(TCvxRltnIdxSet& RltnIdxs) override;
  // A procedural condition never restricts an access to a key range: -1,
  // and both keys stay untouched.
  TCvxIndexNo FindBestIndexAndBounds(TCvxRltnIdx RltnIdx, TCvxLongIndexInfo* RangeLowerBound,
                                     TCvxLongIndexInfo* RangeUpperBound) override;

 private:
  TCvxCvpCondition(const TCvxCvpCondition& Source);

  TCvpCompiler* FCoder;
  TCvpInterpreter* FSolver;
  std::string FTokens;
};
