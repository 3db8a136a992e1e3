// Test stand-ins for the calculations and conditions that the procedural
// language and the SQL layer supply: they keep their source and syntax and
// count how often they are copied.
#pragma once
#include "CvxDefinitions.h"

// A calculation that has an identity but no result: both Calculate overloads leave the value they
// are given untouched.
class TFakeCalculation : public TCvxCalculation {
 public:
  explicit TFakeCalculation(std::u16string Source, TCvxExpressionSyntax Syntax = tesCorvoSQL)
      : TCvxCalculation(std::move(Source)), FSyntax(Syntax) {}
  TCvxExpressionSyntax Kind() const override { return FSyntax; }
  std::unique_ptr<TCvxCalculation> Clone() const override {
    // The copy constructor is private, so std::make_unique could not call it; new inside the
    // member can.
    return std::unique_ptr<TCvxCalculation>(new TFakeCalculation(*this));
  }
  // Adds to the set without clearing it, so preparing for relations 1 and 2 in turn leaves both
  // until Unprepare.
  void Prepare(TCvxRltnIdx RltnIdx, TCvxPrepareOptions) override { IncludeRltnIdx(FUsedRelations, RltnIdx); }
  void Unprepare() override { ClearRltnIdxSet(FUsedRelations); }
  bool IsSame(const TCvxCalculation& Other) const override {
    // Compares syntax and source text only; whether either side is prepared plays no part.
    return Other.Kind() == Kind() && Other.Source() == Source();
  }
  void Calculate(TCvxDataValue&) override {}
  void Calculate(TCvxRltnIdx, uint8_t*, TCvxDataValue&) override {}

 private:
  TFakeCalculation(const TFakeCalculation& Source) : TCvxCalculation(Source), FSyntax(Source.FSyntax) {}
  TCvxExpressionSyntax FSyntax;
};

// A condition with a fixed answer, given at construction and carried along by Clone.
class TFakeCondition : public TCvxCondition {
 public:
  explicit TFakeCondition(std::u16string Source, TCvxExpressionSyntax Syntax = tesCorvoSQL, bool Answer = true)
      : TCvxCondition(std::move(Source)), FSyntax(Syntax), FAnswer(Answer) {}
  TCvxExpressionSyntax Syntax() const override { return FSyntax; }
  std::unique_ptr<TCvxCondition> Clone() const override {
    return std::unique_ptr<TCvxCondition>(new TFakeCondition(*this));
  }
  // Does nothing, so the answer is the same before and after preparing.
  void Prepare(const TCvxRltnIdxSet&, TCvxRltnIdx, TCvxPrepareOptions) override {}
  void Unprepare() override {}
  using TCvxCondition::Evaluate;
  // Answers FAnswer when the set it is given is empty.
  bool Evaluate(TCvxRltnIdxSet& RltnIdxs) override { return FAnswer && IsEmptyRltnIdxSet(RltnIdxs); }
  // Ignores the record bytes, unlike the overload above, which also depends on the set.
  bool Evaluate(TCvxRltnIdx, uint8_t*) override { return FAnswer; }
  // Names no index and leaves both bounds unwritten.
  TCvxIndexNo FindBestIndexAndBounds(TCvxRltnIdx, TCvxLongIndexInfo*, TCvxLongIndexInfo*) override { return -1; }

 private:
  TFakeCondition(const TFakeCondition& Source)
      : TCvxCondition(Source), FSyntax(Source.FSyntax), FAnswer(Source.FAnswer) {}
  TCvxExpressionSyntax FSyntax;
  bool FAnswer;
};
