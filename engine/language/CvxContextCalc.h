// Calculations and conditions bound to a language environment (where names
// resolve) and a context (whose accessors supply the records): the part that
// both expression syntaxes share, including evaluation against a record
// buffer that the storage layer hands in. Neither the environment nor the
// context is owned; both belong to one session and are used by its thread.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/CvxDefinitions.h"
#include "engine/language/CvpContext.h"
#include "engine/language/CvxSqlVariable.h"

class TCvxContextCalculation : public TCvxCalculation {
 public:
  TCvxContextCalculation(std::u16string Source, TCvpDbEnvironment* Environment, TCvpContext* Context);

  using TCvxCalculation::Calculate;
  // Prepare (RltnIdx, {RltnIdx}, Options).
  void Prepare(TCvxRltnIdx RltnIdx, TCvxPrepareOptions Options) override;
  // Stores both into the environment, then Prepare (Options) without variables.
  void Prepare(TCvxRltnIdx PrimaryRltnIdx, const TCvxRltnIdxSet& AvailableRltnIdxs, TCvxPrepareOptions Options);
  // Calculates with the accessor of RltnIdx switched to RecBuffer; the
  // accessor gets its own buffer back also when the calculation raises. A
  // context without an accessor for RltnIdx raises engine error 87.
  void Calculate(TCvxRltnIdx RltnIdx, uint8_t* RecBuffer, TCvxDataValue& CalcResult) override;
  // Compiles or parses the source; Variables (may be nil) binds parameters.
  virtual void Prepare(TCvxPrepareOptions Options, TCvxSqlVariableList* Variables) = 0;
  // A context without an accessor set takes Accessors; then Prepare (Options, Variables).
  virtual void Prepare(ICvpAccessorSet* Accessors, TCvxPrepareOptions Options, TCvxSqlVariableList* Variables);

 protected:
  // The base copy, sharing the source's environment and context.
  TCvxContextCalculation(const TCvxContextCalculation& Source);

  TCvpDbEnvironment* FEnvironment;
  TCvpContext* FContext;
};

class TCvxContextCondition : public TCvxCondition {
 public:
  TCvxContextCondition(std::u16string Source, TCvpDbEnvironment* Environment, TCvpContext* Context);

  TCvpContext* Context() const { return FContext; }

  using TCvxCondition::Evaluate;
  // Makes AvailableRltnIdxs (every open relation of the database when it is
  // empty) the environment's available relations and PrimaryRltnIdx the
  // accessor set's primary relation, then Prepare (Options); the accessor
  // set's primary relation is restored afterwards, also when it raises.
  void Prepare(const TCvxRltnIdxSet& AvailableRltnIdxs, TCvxRltnIdx PrimaryRltnIdx,
               TCvxPrepareOptions Options) override;
  // Evaluates with the accessor of RltnIdx switched to RecBuffer; true only
  // for the outcome true. The accessor gets its own buffer back also when
  // the evaluation raises. Without an accessor for RltnIdx: engine error 87.
  bool Evaluate(TCvxRltnIdx RltnIdx, uint8_t* RecBuffer) override;
  // Compiles or parses the source in the condition's environment and context.
  virtual void Prepare(TCvxPrepareOptions Options) = 0;
  // Binds Environment and DbContext, then compiles or parses.
  virtual void Prepare(TCvpDbEnvironment* Environment, TCvpContext* DbContext, TCvxPrepareOptions Options) = 0;

 protected:
  // The base copy and the source's environment; no context until
  // Prepare (Environment, DbContext, Options) binds one.
  TCvxContextCondition(const TCvxContextCondition& Source);

  TCvpDbEnvironment* FEnvironment;
  TCvpContext* FContext;
};
