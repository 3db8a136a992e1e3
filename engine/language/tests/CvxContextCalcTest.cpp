/*
 * Checks how calculations and conditions bound to an environment and a context behave when run on
 * a foreign record buffer, and what their Prepare overloads pass on. Two test subclasses fill in
 * the virtual hooks. Their Prepare notes what the environment holds at that moment, and their
 * evaluation reads byte 0 of the current buffer of relation 3, so the result tells which buffer
 * was in place. The tests then compare these notes, the accessor's switch counters and the
 * engine's error codes.
 */
#include "CvxContextCalc.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "CvpTestDb.h"
#include "testing/CvxDataTestUtil.h"
#include "engine/language/CvpLibrary.h"

namespace {

TType Integer() { return TCvxDataType::GetCorvoPLDataType(ctInt64); }

// Reads the first byte of the current record of relation 3; raises when
// that byte is 0xFF. Prepare records what it found in environment and context.
class TTestCalculation : public TCvxContextCalculation {
 public:
  using TCvxContextCalculation::TCvxContextCalculation;
  using TCvxContextCalculation::Calculate;
  using TCvxContextCalculation::Prepare;

  TCvxExpressionSyntax Kind() const override { return tesCorvoPL; }
  std::unique_ptr<TCvxCalculation> Clone() const override {
    // The copy constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<TCvxCalculation>(new TTestCalculation(*this));
  }
  void Unprepare() override {}
  bool IsSame(const TCvxCalculation& Other) const override { return Other.Source() == Source(); }
  // This override alone would hide the other Calculate overloads of the base, hence the
  // using-declarations above. The form that takes a record buffer ends up here after the switch.
  void Calculate(TCvxDataValue& CalcResult) override {
    auto* Accessor = static_cast<TTestAccessor*>(FContext->AccessorSet()->GetAccessor(3));
    // Deliberately not an ECvxEngine, so the test can tell that a foreign exception type passes
    // through and the buffer is still put back.
    if (Accessor->Current[0] == 0xFF) throw std::runtime_error("broken record");
    Integer()->SetInteger(CalcResult, Accessor->Current[0]);
  }
  void Prepare(TCvxPrepareOptions Options, TCvxSqlVariableList* Variables) override {
    // Copies are taken because a later Prepare may change the environment.
    PreparedPrimary = FEnvironment->PrimaryRltnIdx();
    PreparedSet = FEnvironment->AvailableRltnIdxs();
    PreparedOptions = Options;
    PreparedVariables = Variables;
  }
  TCvpDbEnvironment* Environment() const { return FEnvironment; }
  TCvpContext* Context() const { return FContext; }

  TCvxRltnIdx PreparedPrimary = -1;
  TCvxRltnIdxSet PreparedSet;
  TCvxPrepareOptions PreparedOptions = 0;
  TCvxSqlVariableList* PreparedVariables = nullptr;

 private:
  // Only the base part is copied. The Prepared fields fall back to their initializers, so a clone
  // does not inherit the notes of its source.
  TTestCalculation(const TTestCalculation& Source) : TCvxContextCalculation(Source) {}
};

// Holds when the first byte of the current record of relation 3 is not 0;
// raises for 0xFF, and Prepare raises when asked to.
class TTestCondition : public TCvxContextCondition {
 public:
  using TCvxContextCondition::TCvxContextCondition;
  using TCvxContextCondition::Evaluate;
  using TCvxContextCondition::Prepare;

  TCvxExpressionSyntax Syntax() const override { return tesCorvoSQL; }
  std::unique_ptr<TCvxCondition> Clone() const override {
    return std::unique_ptr<TCvxCondition>(new TTestCondition(*this));
  }
  void Unprepare() override {}
  bool Evaluate(TCvxRltnIdxSet& RltnIdxs) override {
    // The caller must hand in an empty set, and this condition adds nothing to it.
    EXPECT_TRUE(IsEmptyRltnIdxSet(RltnIdxs));
    auto* Accessor = static_cast<TTestAccessor*>(FContext->AccessorSet()->GetAccessor(3));
    if (Accessor->Current[0] == 0xFF) throw ECvxEngine(44, u"x");
    return Accessor->Current[0] != 0;
  }
  TCvxIndexNo FindBestIndexAndBounds(TCvxRltnIdx, TCvxLongIndexInfo*, TCvxLongIndexInfo*) override { return -1; }
  void Prepare(TCvxPrepareOptions) override {
    PreparedSet = FEnvironment->AvailableRltnIdxs();
    // -1 marks a Prepare that ran without a context.
    PrimaryDuringPrepare = FContext ? FContext->AccessorSet()->PrimaryRltnIdx() : -1;
    // Thrown after both notes are taken, so a test can still read them when preparation has
    // failed.
    if (FailPrepare) throw ECvxEngine(25, Source());
  }
  void Prepare(TCvpDbEnvironment* Environment, TCvpContext* DbContext, TCvxPrepareOptions Options) override {
    // Binding has to come first, since the Prepare called below reads both pointers.
    FEnvironment = Environment;
    FContext = DbContext;
    Prepare(Options);
  }
  TCvpDbEnvironment* Environment() const { return FEnvironment; }

  bool FailPrepare = false;
  TCvxRltnIdxSet PreparedSet;
  TCvxRltnIdx PrimaryDuringPrepare = -1;

 private:
  TTestCondition(const TTestCondition& Source) : TCvxContextCondition(Source) {}
};

// Relation 3 is the only one with an accessor, while the primary relation is 2 and the catalog's
// legal set is {2, 3}. The three differ so that a test can tell which source a value came from.
// Environment and Context are built from the addresses of the members above them, so the
// declaration order matters.
class ContextCalcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // operator[] creates the accessor here. The byte 1 in its own buffer is what an evaluation
    // without a buffer switch sees.
    Accessors.Accessors[3].Own[0] = 1;
    Accessors.Primary = 2;
    IncludeRltnIdx(Catalog.Legal, 2);
    IncludeRltnIdx(Catalog.Legal, 3);
  }
  TTestAccessor& Accessor() { return Accessors.Accessors[3]; }

  TCvpLibrary Library;
  TTestCatalog Catalog;
  TTestAccessorSet Accessors;
  TCvpDbEnvironment Environment{&Library, &Catalog};
  TCvpContext Context{&Library, &Accessors};
};

}  // namespace

TEST_F(ContextCalcTest, CalculationOnAForeignRecordBuffer) {
  TTestCalculation Calc(u"x", &Environment, &Context);
  uint8_t Foreign[8] = {42};
  TValue Result(Integer());
  Calc.Calculate(3, Foreign, Result.V);
  EXPECT_EQ(Integer()->GetInteger(Result.V), 42);
  EXPECT_EQ(Accessor().Current, Accessor().Own);
  // No buffer is passed, so the accessor's own byte 1 is read, which proves that the foreign
  // buffer is gone.
  Calc.Calculate(Result.V);
  EXPECT_EQ(Integer()->GetInteger(Result.V), 1);

  Foreign[0] = 0xFF;
  EXPECT_THROW(Calc.Calculate(3, Foreign, Result.V), std::runtime_error);
  EXPECT_EQ(Accessor().Current, Accessor().Own);
  // One switch for the call that returned 42 and one for the call that threw. The plain Calculate
  // in between does not switch.
  EXPECT_EQ(Accessor().Switches, 2);
  EXPECT_EQ(Accessor().Unswitches, 2);

  // Relation 4 has no accessor. A missing context, tested next, gives the same code.
  EXPECT_EQ(EngineCode([&] { Calc.Calculate(4, Foreign, Result.V); }), 87);
  TTestCalculation Unbound(u"x", &Environment, nullptr);
  EXPECT_EQ(EngineCode([&] { Unbound.Calculate(3, Foreign, Result.V); }), 87);
}

TEST_F(ContextCalcTest, CalculationPrepareForms) {
  TTestCalculation Calc(u"x", &Environment, &Context);
  Calc.Prepare(4, tpoCaseInsensitive);
  EXPECT_EQ(Calc.PreparedPrimary, 4);
  // The form with a single index makes that relation the whole available set, although 4 is not
  // among the catalog's legal files.
  EXPECT_EQ(Calc.PreparedSet, SingleRltnIdxSet(4));
  EXPECT_EQ(Calc.PreparedOptions, tpoCaseInsensitive);
  EXPECT_EQ(Calc.PreparedVariables, nullptr);

  TCvxRltnIdxSet Set = SingleRltnIdxSet(2);
  IncludeRltnIdx(Set, 7);
  Calc.Prepare(7, Set, tpoLocalFormats);
  // The primary relation stays in the environment after Prepare returns.
  EXPECT_EQ(Environment.PrimaryRltnIdx(), 7);
  EXPECT_EQ(Calc.PreparedSet, Set);

  // An empty set stays empty for a calculation.
  Calc.Prepare(2, TCvxRltnIdxSet(), 0);
  // A condition given an empty set takes the catalog's legal files instead, as
  // ConditionPrepareWithARelationSet shows.
  EXPECT_TRUE(IsEmptyRltnIdxSet(Calc.PreparedSet));
  EXPECT_EQ(Accessors.Primary, 2);
}

TEST_F(ContextCalcTest, CalculationTakesAnAccessorSetOnlyWhenItHasNone) {
  TCvxSqlVariableList Variables;
  TTestAccessorSet Other;
  TTestCalculation Calc(u"x", &Environment, &Context);
  Calc.Prepare(&Other, tpoUseJokers, &Variables);
  // The context already has a set, so Other is ignored, while options and variables are still
  // passed on.
  EXPECT_EQ(Context.AccessorSet(), &Accessors);
  EXPECT_EQ(Calc.PreparedVariables, &Variables);
  EXPECT_EQ(Calc.PreparedOptions, tpoUseJokers);

  TCvpContext Empty(&Library, nullptr);
  TTestCalculation Fresh(u"x", &Environment, &Empty);
  Fresh.Prepare(&Other, 0, nullptr);
  // The set is stored in the shared context, so everything else bound to that context sees it too.
  EXPECT_EQ(Empty.AccessorSet(), &Other);
}

TEST_F(ContextCalcTest, CalculationCloneSharesEnvironmentAndContext) {
  TTestCalculation Calc(u"a + 1", &Environment, &Context);
  Calc.Prepare(3, TCvxPrepareOptions(0));
  auto Copy = Calc.Clone();
  auto* Typed = static_cast<TTestCalculation*>(Copy.get());
  EXPECT_EQ(Typed->Source(), u"a + 1");
  EXPECT_EQ(Typed->Environment(), &Environment);
  EXPECT_EQ(Typed->Context(), &Context);
  // The original has been prepared by now, yet its clone carries no result type.
  EXPECT_EQ(Typed->ResultType(), nullptr);
}

TEST_F(ContextCalcTest, ConditionPrepareWithARelationSet) {
  TTestCondition Cond(u"a > 1", &Environment, &Context);
  Cond.Prepare(TCvxRltnIdxSet(), 3, 0);
  // The empty set stands for everything the catalog allows, here {2, 3}.
  EXPECT_EQ(Cond.PreparedSet, Catalog.Legal);
  EXPECT_EQ(Cond.PrimaryDuringPrepare, 3);
  // The primary relation is 3 only while Prepare runs, and the accessor set gets its old value 2
  // back.
  EXPECT_EQ(Accessors.Primary, 2);

  Cond.Prepare(SingleRltnIdxSet(3), 3, 0);
  // Unlike the primary relation, the available set is not restored afterwards.
  EXPECT_EQ(Environment.AvailableRltnIdxs(), SingleRltnIdxSet(3));

  Cond.FailPrepare = true;
  EXPECT_EQ(EngineCode([&] { Cond.Prepare(TCvxRltnIdxSet(), 5, 0); }), 25);
  EXPECT_EQ(Cond.PrimaryDuringPrepare, 5);
  // The old primary relation returns even when Prepare throws. The 5 noted above shows that it had
  // really been changed.
  EXPECT_EQ(Accessors.Primary, 2);
}

TEST_F(ContextCalcTest, ConditionOnAForeignRecordBuffer) {
  TTestCondition Cond(u"a <> 0", &Environment, &Context);
  uint8_t Foreign[8] = {0};
  EXPECT_FALSE(Cond.Evaluate(3, Foreign));
  // Reads the accessor's own byte 1, so it holds although the foreign buffer has just given false.
  EXPECT_TRUE(Cond.Evaluate());
  Foreign[0] = 9;
  EXPECT_TRUE(Cond.Evaluate(3, Foreign));
  Foreign[0] = 0xFF;
  EXPECT_EQ(EngineCode([&] { Cond.Evaluate(3, Foreign); }), 44);
  EXPECT_EQ(Accessor().Current, Accessor().Own);
  // Three evaluations on Foreign, with bytes 0, 9 and 0xFF. The last one threw and was still
  // switched back.
  EXPECT_EQ(Accessor().Unswitches, 3);
  EXPECT_EQ(EngineCode([&] { Cond.Evaluate(1, Foreign); }), 87);
}

TEST_F(ContextCalcTest, ConditionCloneHasNoContextUntilBound) {
  TTestCondition Cond(u"a <> 0", &Environment, &Context);
  auto Copy = Cond.Clone();
  auto* Typed = static_cast<TTestCondition*>(Copy.get());
  EXPECT_EQ(Typed->Source(), u"a <> 0");
  EXPECT_EQ(Typed->Environment(), &Environment);
  // A calculation's clone keeps its context, but a condition's clone must be bound through Prepare
  // before it can evaluate on a record buffer.
  EXPECT_EQ(Typed->Context(), nullptr);

  // Without a context the relation-set form prepares without an accessor set.
  Typed->Prepare(TCvxRltnIdxSet(), 3, 0);
  EXPECT_EQ(Typed->PreparedSet, Catalog.Legal);
  EXPECT_EQ(Accessors.Primary, 2);
  uint8_t Foreign[8] = {1};
  EXPECT_EQ(EngineCode([&] { Typed->Evaluate(3, Foreign); }), 87);

  Typed->Prepare(&Environment, &Context, 0);
  EXPECT_EQ(Typed->Context(), &Context);
  EXPECT_TRUE(Typed->Evaluate(3, Foreign));
}

TEST(CvxContextCondition, WithoutCatalogNothingIsAvailable) {
  TCvpLibrary Library;
  TTestAccessorSet Accessors;
  TCvpContext Context(&Library, &Accessors);
  TCvpDbEnvironment Bare(&Library, nullptr);
  // A set is put in beforehand so that the test sees Prepare replace it with an empty one instead
  // of leaving it alone.
  Bare.SetAvailableRltnIdxs(SingleRltnIdxSet(9));
  TTestCondition Cond(u"", &Bare, &Context);
  Cond.Prepare(TCvxRltnIdxSet(), 1, 0);
  EXPECT_TRUE(IsEmptyRltnIdxSet(Cond.PreparedSet));
}
