/*
 * Prepares expressions against a set of relations and evaluates them on a record buffer passed in
 * by the caller. Preparation first stores the available and primary relations in the environment
 * or accessor set, where a derived class can read them while compiling, then calls the Prepare
 * which that class implements. Evaluation on a buffer swaps it into the relation's accessor, runs
 * the plain Calculate or Evaluate and swaps back. Stack objects hold the swapped buffer and the
 * saved primary relation, so both are restored when an exception passes through.
 */
#include "CvxContextCalc.h"

#include "engine/foundation/CvxCommon.h"

namespace {

// Switches the accessor of a relation to a foreign record buffer for one
// evaluation and puts its own buffer back when the evaluation ends, however
// it ends.
class TRecBufferSwitch {
 public:
  TRecBufferSwitch(TCvpContext* Context, TCvxRltnIdx RltnIdx, uint8_t* RecBuffer) {
    ICvpAccessorSet* Accessors = Context ? Context->AccessorSet() : nullptr;
    FAccessor = Accessors ? Accessors->GetAccessor(RltnIdx) : nullptr;
    // A throw from the constructor keeps the destructor from running, which is why the destructor
    // uses FAccessor without a null test. A null context, a null accessor set and a missing
    // accessor all end here.
    if (!FAccessor) throw ECvxEngine(87, TkqFormatArgs{});
    FReplaced = FAccessor->SwitchRecBuffer(RecBuffer);
  }
  ~TRecBufferSwitch() { FAccessor->UnswitchRecBuffer(FReplaced); }
  TRecBufferSwitch(const TRecBufferSwitch&) = delete;
  TRecBufferSwitch& operator=(const TRecBufferSwitch&) = delete;

 private:
  ICvpAccessor* FAccessor;
  uint8_t* FReplaced;
};

// Keeps an accessor set's primary relation across a Prepare.
class TPrimaryRltnIdxKeeper {
 public:
  // Without an accessor set the 0 in FSaved is only a filler, and the destructor writes nothing
  // back.
  explicit TPrimaryRltnIdxKeeper(ICvpAccessorSet* Accessors)
      : FAccessors(Accessors), FSaved(Accessors ? Accessors->PrimaryRltnIdx() : 0) {}
  ~TPrimaryRltnIdxKeeper() {
    if (FAccessors) FAccessors->SetPrimaryRltnIdx(FSaved);
  }
  TPrimaryRltnIdxKeeper(const TPrimaryRltnIdxKeeper&) = delete;
  TPrimaryRltnIdxKeeper& operator=(const TPrimaryRltnIdxKeeper&) = delete;

 private:
  ICvpAccessorSet* FAccessors;
  TCvxRltnIdx FSaved;
};

}  // namespace

// ---------------------------------------------------------------------------
// Context calculation

TCvxContextCalculation::TCvxContextCalculation(std::u16string Source, TCvpDbEnvironment* Environment,
                                               TCvpContext* Context)
    : TCvxCalculation(std::move(Source)), FEnvironment(Environment), FContext(Context) {}

TCvxContextCalculation::TCvxContextCalculation(const TCvxContextCalculation& Source)
    : TCvxCalculation(Source), FEnvironment(Source.FEnvironment), FContext(Source.FContext) {}

void TCvxContextCalculation::Prepare(TCvxRltnIdx RltnIdx, TCvxPrepareOptions Options) {
  Prepare(RltnIdx, SingleRltnIdxSet(RltnIdx), Options);
}

void TCvxContextCalculation::Prepare(TCvxRltnIdx PrimaryRltnIdx, const TCvxRltnIdxSet& AvailableRltnIdxs,
                                     TCvxPrepareOptions Options) {
  if (FEnvironment) {
    FEnvironment->SetPrimaryRltnIdx(PrimaryRltnIdx);
    FEnvironment->SetAvailableRltnIdxs(AvailableRltnIdxs);
  }
  Prepare(Options, nullptr);
}

void TCvxContextCalculation::Prepare(ICvpAccessorSet* Accessors, TCvxPrepareOptions Options,
                                     TCvxSqlVariableList* Variables) {
  // A set already present in the context stays and Accessors is ignored, so a second call with
  // another set does not rebind the calculation.
  if (FContext && !FContext->AccessorSet()) FContext->SetAccessors(Accessors);
  Prepare(Options, Variables);
}

void TCvxContextCalculation::Calculate(TCvxRltnIdx RltnIdx, uint8_t* RecBuffer, TCvxDataValue& CalcResult) {
  TRecBufferSwitch Switch(FContext, RltnIdx, RecBuffer);
  Calculate(CalcResult);
}

// ---------------------------------------------------------------------------
// Context condition

TCvxContextCondition::TCvxContextCondition(std::u16string Source, TCvpDbEnvironment* Environment,
                                           TCvpContext* Context)
    : TCvxCondition(std::move(Source)), FEnvironment(Environment), FContext(Context) {}

// Unlike the copied calculation above, the copy starts without a context; until a derived class
// binds one, evaluating on a record buffer raises error 87.
TCvxContextCondition::TCvxContextCondition(const TCvxContextCondition& Source)
    : TCvxCondition(Source), FEnvironment(Source.FEnvironment), FContext(nullptr) {}

void TCvxContextCondition::Prepare(const TCvxRltnIdxSet& AvailableRltnIdxs, TCvxRltnIdx PrimaryRltnIdx,
                                   TCvxPrepareOptions Options) {
  ICvpAccessorSet* Accessors = FContext ? FContext->AccessorSet() : nullptr;
  // Has to exist before the primary relation changes below, since it saves the value found at
  // construction. It does not cover the environment's available relations, which stay as set here.
  TPrimaryRltnIdxKeeper Keeper(Accessors);
  if (FEnvironment) {
    ICvpCatalog* Catalog = FEnvironment->Catalog();
    if (!IsEmptyRltnIdxSet(AvailableRltnIdxs))
      FEnvironment->SetAvailableRltnIdxs(AvailableRltnIdxs);
    else
      FEnvironment->SetAvailableRltnIdxs(Catalog ? Catalog->LegalFiles() : TCvxRltnIdxSet());
  }
  if (Accessors) Accessors->SetPrimaryRltnIdx(PrimaryRltnIdx);
  Prepare(Options);
}

bool TCvxContextCondition::Evaluate(TCvxRltnIdx RltnIdx, uint8_t* RecBuffer) {
  TRecBufferSwitch Switch(FContext, RltnIdx, RecBuffer);
  return Evaluate();
}
