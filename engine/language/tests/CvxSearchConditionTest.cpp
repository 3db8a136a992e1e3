/*
 * Builds condition trees from small helpers and checks how they are prepared, evaluated,
 * optimized, printed and walked. A condition is a chain of OR nodes, each holding a chain of AND
 * terms, whose factors are predicates or bracketed conditions. Evaluation yields true, false or
 * unknown plus the set of relations that decided it. Several tests run one condition twice,
 * compiled and then, after SetFastComparisons(false), through the tree, and demand the same
 * answer; two counters show that the compiled way really ran. Switch and counters belong to no
 * single condition, so a test that turns the switch off turns it on again.
 */
#include "engine/language/CvxSearchCondition.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/language/CvpCompiler.h"
#include "engine/language/CvpLibrary.h"
#include "engine/language/tests/CvpTestDb.h"
#include "testing/CvxExpressionTestUtil.h"

namespace {

using TFactor = std::unique_ptr<TCvxBooleanFactor>;
using TCond = std::unique_ptr<TCvxSearchCondition>;

// Builds one unprepared predicate and takes ownership of both operands. Right stays null for
// operators with a single operand, such as IS NULL, and for IN, whose items go into a value set
// instead. IsNot puts NOT in front of the whole predicate rather than choosing the opposite
// operator.
TFactor Pred(TExpr Left, TCvxComparisonOperator Op, TExpr Right = nullptr, bool IsNot = false) {
  auto F = std::make_unique<TCvxBooleanFactor>();
  F->SetExpressionLeft(std::move(Left));
  F->SetComparisonOperator(Op);
  F->SetExpressionRight(std::move(Right));
  F->SetIsNot(IsNot);
  return F;
}
// The upper bound goes into the ordinary right operand and the lower bound into the extra one, so
// the argument order differs from the storage order. Swapping the two would turn x BETWEEN 1 AND 5
// into BETWEEN 5 AND 1, which is false for x = 2.
TFactor Between(TExpr Left, TExpr Lower, TExpr Upper) {
  TFactor F = Pred(std::move(Left), tcoBetween, std::move(Upper));
  F->SetExpressionRightEx(std::move(Lower));
  return F;
}
// Items enter the value set in the order given, and the order matters: the three-valued test
// expects different outcomes for (1, NULL) and (NULL, 1). An empty vector still gives the factor a
// value set, one without items.
TFactor In(TExpr Left, std::vector<TExpr> Items, bool IsNot = false) {
  TFactor F = Pred(std::move(Left), tcoIn, nullptr, IsNot);
  auto Set = std::make_unique<TCvxSqlValueSet>();
  for (auto& I : Items) Set->AddExpression(std::move(I));
  F->SetValueSet(std::move(Set));
  return F;
}
// f1 AND f2 AND ...
std::unique_ptr<TCvxBooleanTerm> And(std::vector<TFactor> Factors) {
  // Stays null when there are no factors, so the caller gets a null term for an empty list.
  std::unique_ptr<TCvxBooleanTerm> Term;
  // Goes from the last factor to the first because each new term takes ownership of the rest of
  // the chain. For f1, f2, f3 it makes f3, then f2 with f3 behind it, then f1 at the head, so
  // reading from the head gives the written order.
  for (auto It = Factors.rbegin(); It != Factors.rend(); ++It)
    Term = std::make_unique<TCvxBooleanTerm>(std::move(*It), std::move(Term));
  return Term;
}
// Collects factors into a vector by moving them one at a time. A braced list would not do, since
// its elements can only be copied and a unique_ptr cannot be. Pass temporaries or moved pointers.
template <typename... TArgs>
std::vector<TFactor> Fs(TArgs&&... Args) {
  std::vector<TFactor> Items;
  (Items.push_back(std::forward<TArgs>(Args)), ...);
  return Items;
}
// t1 OR t2 OR ...
TCond Or(std::vector<std::unique_ptr<TCvxBooleanTerm>> Terms) {
  // Holds the part of the chain built so far, and is null while the last term is being placed,
  // which ends the chain there. An empty list returns null.
  TCond Cond;
  // Backwards for the same reason as in And: the node made for t1 must own the finished chain t2
  // OR t3, and so ends up as the root.
  for (auto It = Terms.rbegin(); It != Terms.rend(); ++It) {
    auto Node = TCvxSearchCondition::CreateSimple(std::move(*It));
    Node->SetSearchCondition(std::move(Cond));
    Cond = std::move(Node);
  }
  return Cond;
}
// The counterpart of Fs for AND terms, moving each into the vector that Or consumes.
template <typename... TArgs>
std::vector<std::unique_ptr<TCvxBooleanTerm>> Ts(TArgs&&... Args) {
  std::vector<std::unique_ptr<TCvxBooleanTerm>> Items;
  (Items.push_back(std::forward<TArgs>(Args)), ...);
  return Items;
}
// The smallest full condition: one OR node with one AND term with one factor.
TCond One(TFactor F) { return TCvxSearchCondition::CreateSimple(TCvxBooleanTerm::CreateSimple(std::move(F))); }
// Turns a whole condition into a single factor, the form a bracket takes in the tree, so that it
// can stand inside an AND chain. IsNot negates the bracket as a whole.
TFactor Wrap(TCond C, bool IsNot = false) { return TCvxBooleanFactor::CreateSearchCondition(std::move(C), IsNot); }

// Table A (relation 1): x = 2, n null, s "Abcd", d a date; table B (relation 2): y = 5, b a Boolean.
class CvxSearchConditionTest : public ::testing::Test {
 protected:
  // Values are given as text, and an empty text makes the column null. The numbers are spread so
  // that comparisons flip when one column takes the place of another: x = 2 is below y = 5, and z
  // = 22 is above both.
  CvxSearchConditionTest() {
    TFakeSource& A = Context.AddSource(u"A", 1);
    A.Add(u"x", Plain(ctInt64, true), u"2");
    A.Add(u"n", Plain(ctInt64, true), u"");
    A.Add(u"s", ::Str(20, true), u"Abcd");
    A.Add(u"d", TCvxDataType::GetDateTimeType(ctDate, true, 0, 6), u"24.12.2020");
    A.Add(u"z", Plain(ctInt64, true), u"22");
    TFakeSource& B = Context.AddSource(u"B", 2);
    B.Add(u"y", Plain(ctInt64, true), u"5");
    B.Add(u"b", Plain(ctBoolean, true), u"True");
  }
  // Prepares the condition before evaluating it, since operands get their relations and types
  // there; calling this twice therefore prepares twice. Tests that must see a run without a new
  // Prepare call EvaluateCondition themselves.
  TCvxEvalOutcome Outcome(TCvxSearchCondition& C, TCvxRltnIdxSet* Set = nullptr,
                          TCvxPrepareOptions Options = 0) {
    C.Prepare(Context, Options, nullptr);
    // Receives the deciding relations when the caller passes no set, because EvaluateCondition
    // needs one to write to.
    TCvxRltnIdxSet Local;
    TCvxEvalOutcome Result = CVX_OUTCOME_UNKNOWN;
    C.EvaluateCondition(Set ? *Set : Local, Result);
    return Result;
  }

  TFakeContext Context;
  // Holds the parameters that Param creates by name. It belongs to the fixture, so it outlives the
  // conditions that tests build as locals.
  TCvxSqlVariableList Variables;
};

// Short names for the case tables. Locals in some functions, such as the factor F in Pred or the
// relation T in TextForms, hide them there.
constexpr TCvxEvalOutcome T = CVX_OUTCOME_TRUE;
constexpr TCvxEvalOutcome F = CVX_OUTCOME_FALSE;
constexpr TCvxEvalOutcome U = CVX_OUTCOME_UNKNOWN;

}  // namespace

TEST_F(CvxSearchConditionTest, PredicatesAreThreeValued) {
  struct TCase {
    // A builder instead of a finished factor: the table is filled from a braced list, which copies
    // its elements, and a factor held by unique_ptr cannot be copied.
    std::function<TFactor()> Build;
    TCvxEvalOutcome Expected;
  };
  // Null rules fixed here: an ordinary comparison with a null is unknown, and NOT leaves unknown
  // as it is, while tcoEqualNull gives true for two nulls and false for one. BETWEEN is unknown
  // when either bound is null, even for 2 BETWEEN 3 AND NULL. For IN without a match the item
  // order counts: with x = 2, (1, NULL) is unknown but (NULL, 1) is false, and a match after a
  // null, (NULL, 2), is still true. An empty list is false. tcoHas looks for a part of the text
  // and minds case.
  const std::vector<TCase> Cases = {
      {[] { return Pred(Col(u"x"), tcoEqual, Int(u"2")); }, T},
      {[] { return Pred(Col(u"x"), tcoUnequal, Int(u"2")); }, F},
      {[] { return Pred(Col(u"x"), tcoLess, Int(u"3")); }, T},
      {[] { return Pred(Col(u"x"), tcoGreaterOrEqual, Int(u"3")); }, F},
      {[] { return Pred(Col(u"x"), tcoLessOrEqual, Int(u"2")); }, T},
      {[] { return Pred(Int(u"3"), tcoGreater, Col(u"x")); }, T},
      {[] { return Pred(NullLit(), tcoEqual, NullLit()); }, U},
      {[] { return Pred(Col(u"n"), tcoEqual, Col(u"n")); }, U},
      {[] { return Pred(Col(u"n"), tcoEqualNull, Col(u"n")); }, T},
      {[] { return Pred(Col(u"n"), tcoEqualNull, Col(u"x")); }, F},
      {[] { return Pred(Col(u"x"), tcoEqual, Col(u"n"), true); }, U},
      {[] { return Pred(Col(u"x"), tcoEqual, Int(u"2"), true); }, F},
      {[] { return Between(Col(u"x"), Int(u"1"), Int(u"5")); }, T},
      {[] { return Between(Col(u"x"), Int(u"5"), Int(u"1")); }, F},
      {[] { return Between(Col(u"n"), Int(u"5"), Int(u"1")); }, U},
      {[] { return Between(Col(u"x"), Int(u"3"), Col(u"n")); }, U},
      {[] { return Between(Col(u"x"), Col(u"n"), Int(u"3")); }, U},
      {[] { return In(Col(u"x"), V(Int(u"1"), Int(u"2"))); }, T},
      {[] { return In(Col(u"x"), V(Int(u"1"), NullLit())); }, U},
      {[] { return In(Col(u"x"), V(NullLit(), Int(u"1"))); }, F},
      {[] { return In(Col(u"x"), V(NullLit(), Int(u"1")), true); }, T},
      {[] { return In(Col(u"x"), V(Int(u"1"), NullLit()), true); }, U},
      {[] { return In(Col(u"x"), V(NullLit(), Int(u"2"))); }, T},
      {[] { return In(Col(u"n"), V(Int(u"1"), Int(u"2"))); }, U},
      {[] { return Pred(Col(u"x"), tcoEqual, NullLit()); }, U},
      {[] { return Pred(NullLit(), tcoUnequal, Col(u"x")); }, U},
      {[] { return Pred(Col(u"x"), tcoEqual, NullLit(), true); }, U},
      {[] { return Pred(Col(u"s"), tcoLess, NullLit()); }, U},
      {[] { return Between(Col(u"x"), NullLit(), Int(u"3")); }, U},
      {[] { return In(Col(u"x"), {}); }, F},
      {[] { return Pred(Col(u"s"), tcoLike, Str(u"A_c%")); }, T},
      {[] { return Pred(Col(u"s"), tcoLike, Str(u"b%")); }, F},
      {[] { return Pred(Col(u"s"), tcoHas, Str(u"bc")); }, T},
      {[] { return Pred(Col(u"s"), tcoHas, Str(u"BC")); }, F},
      {[] { return Pred(Col(u"n"), tcoIsNull); }, T},
      {[] { return Pred(Col(u"x"), tcoIsNull); }, F},
      {[] { return Pred(Col(u"x"), tcoIsNotNull); }, T},
      {[] { return Pred(Col(u"x"), tcoIsNull, nullptr, true); }, T},
  };
  for (size_t I = 0; I < Cases.size(); ++I) {
    TCond C = One(Cases[I].Build());
    EXPECT_EQ(Outcome(*C), Cases[I].Expected) << "case " << I;
    // Evaluate folds the three outcomes into a bool: only true gives true, so unknown and false
    // look the same here. It relies on the Prepare that Outcome made one line earlier.
    EXPECT_EQ(C->Evaluate(), Cases[I].Expected == T) << "case " << I;
  }
}

// Besides the outcome, the set of relations must match exactly, neither missing a relation that
// decided nor naming one that did not.
TEST_F(CvxSearchConditionTest, ChainsCombineOutcomesAndDecidingRelations) {
  // Comparisons on one relation each with a chosen result: x = 2 holds and x = 0 does not for
  // relation 1, likewise y = 5 and y = 0 for relation 2.
  const auto OnA = [](bool True) { return Pred(Col(u"x"), tcoEqual, Int(True ? u"2" : u"0")); };
  const auto OnB = [](bool True) { return Pred(Col(u"y"), tcoEqual, Int(True ? u"5" : u"0")); };
  const auto Unknown = [] { return Pred(Col(u"n"), tcoEqual, Col(u"y")); };  // reads A and B
  struct TCase {
    std::function<TCond()> Build;
    TCvxEvalOutcome Expected;
    std::vector<int> Relations;
  };
  // A false AND chain names only the relations of the factor that made it false: with x = 2 true
  // and y = 0 false the set is {2}, and an unknown factor in front of the false one adds nothing.
  // A true AND chain needs the relations of both factors. OR mirrors this: one true term names its
  // own relations alone, while a false or unknown chain names those of both terms. NOT over a
  // bracket flips the outcome and keeps the relations.
  const std::vector<TCase> Cases = {
      {[&] { return Or(Ts(And(Fs(OnA(false), OnB(true))))); }, F, {1}},
      {[&] { return Or(Ts(And(Fs(OnA(true), OnB(false))))); }, F, {2}},
      {[&] { return Or(Ts(And(Fs(OnA(true), OnB(true))))); }, T, {1, 2}},
      {[&] { return Or(Ts(And(Fs(Unknown(), OnB(false))))); }, F, {2}},
      {[&] { return Or(Ts(And(Fs(Unknown(), OnA(true))))); }, U, {1, 2}},
      {[&] { return Or(Ts(And(Fs(OnA(false))), And(Fs(OnB(true))))); }, T, {2}},
      {[&] { return Or(Ts(And(Fs(OnA(true))), And(Fs(OnB(true))))); }, T, {1}},
      {[&] { return Or(Ts(And(Fs(OnA(false))), And(Fs(OnB(false))))); }, F, {1, 2}},
      {[&] { return Or(Ts(And(Fs(Unknown())), And(Fs(OnA(false))))); }, U, {1, 2}},
      {[&] { return Or(Ts(And(Fs(Wrap(Or(Ts(And(Fs(OnB(true))))), true))))); }, F, {2}},
  };
  for (size_t I = 0; I < Cases.size(); ++I) {
    TCond C = Cases[I].Build();
    TCvxRltnIdxSet Set;
    EXPECT_EQ(Outcome(*C, &Set), Cases[I].Expected) << "case " << I;
    TCvxRltnIdxSet Want;
    for (int R : Cases[I].Relations) IncludeRltnIdx(Want, R);
    EXPECT_EQ(Set, Want) << "case " << I;
  }
}

TEST_F(CvxSearchConditionTest, PrepareTypesOperandsAndRejectsMismatches) {
  struct TCase {
    // Takes the variable list because the first case needs a parameter; the other builders ignore
    // it.
    std::function<TFactor(TCvxSqlVariableList&)> Build;
    int Code;
    std::u16string Message;
  };
  // In the first case the parameter faces a sum, which gives it no type, so Prepare fails with
  // code 144; facing a plain column it would take the column's type. The helper is written ::V
  // there because the lambda's own argument is also called V. The other cases pair operands whose
  // types do not convert, and the message names the types, or the literal's text where a literal
  // is at fault.
  const std::vector<TCase> Cases = {
      {[](auto& V) { return Pred(Sum(::V(Col(u"x"), Int(u"1")), u"+"), tcoEqual, Param(u"p", V)); }, 144,
       u"Type of column, parameter or variable \":p\" is not known"},
      {[](auto&) { return Pred(Col(u"x"), tcoLike, Int(u"5")); }, 44, u"Type mismatch: BigInt-> String"},
      {[](auto&) { return Pred(Col(u"s"), tcoHas, Col(u"d")); }, 44, u"Type mismatch: Date-> String"},
      {[](auto&) { return Pred(Col(u"d"), tcoEqual, Col(u"b")); }, 44, u"Type mismatch: Boolean->Date"},
      {[](auto&) { return Between(Col(u"x"), Col(u"d"), Int(u"3")); }, 44, u"Type mismatch: Date->BigInt"},
      {[](auto&) { return Pred(Col(u"b"), tcoEqual, Str(u"abc")); }, 44, u"Type mismatch: \"abc\"->Boolean"},
  };
  for (size_t I = 0; I < Cases.size(); ++I) {
    // A fresh list for each case keeps a parameter of one case out of the next. It is declared
    // before the condition, so it is destroyed after it.
    TCvxSqlVariableList Vars;
    TCond C = One(Cases[I].Build(Vars));
    // Written out as a try block because both the code and the message of the error are compared.
    // The failure line is reached only if Prepare returns normally.
    try {
      C->Prepare(Context, 0, nullptr);
      ADD_FAILURE() << "case " << I << " raised nothing";
    } catch (const ECvxEngine& Error) {
      EXPECT_EQ(Error.Code(), Cases[I].Code) << "case " << I;
      EXPECT_EQ(Error.Message(), Cases[I].Message) << "case " << I;
    }
  }

  // A parameter compared with a column takes the column's type; a literal
  // compared with one is converted to it.
  TCond Typed = One(Pred(Col(u"x"), tcoEqual, Param(u"p", Variables)));
  // Typing the parameter is a side effect of Prepare on the variable in the list, so the check
  // looks at the list and not at the condition.
  Typed->Prepare(Context, 0, nullptr);
  EXPECT_EQ(Variables.FindVariable(u"p")->DataType(), Plain(ctInt64, true));
  // The literal stands on the left, which shows that conversion works in this direction too: the
  // text "2" becomes a number and equals x = 2.
  TCond Converted = One(Pred(Str(u"2"), tcoEqual, Col(u"x")));
  EXPECT_EQ(Outcome(*Converted), T);
}

// A compiled condition asks nothing of its nodes while no node anywhere was
// edited; each edit below, made under a condition that has run compiled and
// without preparing its root again, changes the outcome, and the next run
// must give the tree's outcome and relations.
TEST_F(CvxSearchConditionTest, EditsUnderACompiledConditionAreSeen) {
  // Lets the compiled comparisons read the columns from their field bytes. The check on
  // FastComparisonCount below depends on it.
  for (auto& Source : Context.Sources) Source->OffersBytes = true;
  TFakeContext Other;  // another relation named A, where x is 9
  Other.AddSource(u"A", 3).Add(u"x", Plain(ctInt64, true), u"9");
  // What each edit puts in, prepared before the condition first runs.
  struct TSpare {
    // Each case fills just the member its edit needs and leaves the rest null. The edit then moves
    // that member into the condition.
    TExpr Expr;
    std::unique_ptr<TCvxFactor> Operand;
    std::unique_ptr<TCvxTerm> Term;
    TFactor Factor;
    TCond Cond;
  };
  // Prepares a replacement operand against the same context. The root is not prepared again after
  // an edit, so a part put in unprepared would have neither binding nor type.
  const auto Ready = [&](TExpr E) {
    E->Prepare(Context, 0, nullptr);
    return E;
  };
  const auto ReadyFactor = [&](TFactor F) {
    F->Prepare(Context, 0, nullptr);
    return F;
  };
  // The first factor of the first term, where most cases make their edit.
  const auto First = [](TCvxSearchCondition& C) -> TCvxBooleanFactor& { return *C.BooleanTerm()->BooleanFactor(); };
  // The condition inside a bracket. It may be used only where the first factor comes from Wrap,
  // since it dereferences the factor's condition unchecked.
  const auto Inner = [&](TCvxSearchCondition& C) -> TCvxSearchCondition& { return *First(C).SearchCondition(); };
  // Gives parameter p a value written as text. The variable must exist already, which is why the
  // case using this builds its Param first. The temporary is initialized before the conversion and
  // released after the assignment.
  const auto Set = [&](const std::u16string& Text, TType Type) {
    TCvxDataValue Value;
    TCvxDataType::InitValue(Value);
    Type->ConvertFromString(Value, Text);
    Variables.FindVariable(u"p")->SetValue(Value, Type);
    Type->DoneValue(Value);
  };
  // Build makes the condition and puts any replacement into the spare; Edit applies one change
  // after the condition has run. The two outcomes must differ, or the case would prove nothing.
  struct TCase {
    const char* Name;
    std::function<TCond(TSpare&)> Build;
    std::function<void(TCvxSearchCondition&, TSpare&)> Edit;
  };
  const std::vector<TCase> Cases = {
      {"a factor's right operand replaced",
       [&](TSpare& S) {
         // Before the edit 2 < 22 is true; with the literal 1 on the right, 2 < 1 is false.
         S.Expr = Ready(Int(u"1"));
         return One(Pred(Col(u"x"), tcoLess, Col(u"z")));
       },
       [](TCvxSearchCondition& C, TSpare& S) { C.BooleanTerm()->BooleanFactor()->SetExpressionRight(std::move(S.Expr)); }},
      {"a factor's left operand replaced",
       [&](TSpare& S) {
         // The same comparison changed from the other side: 99 < 22 is false where 2 < 22 was
         // true.
         S.Expr = Ready(Int(u"99"));
         return One(Pred(Col(u"x"), tcoLess, Col(u"z")));
       },
       [&](TCvxSearchCondition& C, TSpare& S) { First(C).SetExpressionLeft(std::move(S.Expr)); }},
      {"a term's factor replaced by another column",
       [&](TSpare& S) {
         // The column is prepared first and its factor cloned afterwards, and the clone goes in
         // without another Prepare. 22 < 5 is false, and with x in place of z, 2 < 5 is true.
         S.Expr = Ready(Col(u"x"));
         S.Operand = S.Expr->FirstFactor()->Clone();
         return One(Pred(Col(u"z"), tcoLess, Col(u"y")));
       },
       [&](TCvxSearchCondition& C, TSpare& S) { First(C).ExpressionLeft()->Term()->SetFactor(std::move(S.Operand)); }},
      {"an expression's term replaced by another column",
       [&](TSpare& S) {
         S.Expr = Ready(Col(u"x"));
         S.Term = TCvxTerm::CreateCopy(*S.Expr->Term());
         return One(Pred(Col(u"z"), tcoLess, Col(u"y")));
       },
       [&](TCvxSearchCondition& C, TSpare& S) { First(C).ExpressionLeft()->SetTerm(std::move(S.Term)); }},
      {"a column negated", [&](TSpare&) { return One(Pred(Col(u"z"), tcoGreater, Col(u"y"))); },
       [&](TCvxSearchCondition& C, TSpare&) { First(C).ExpressionLeft()->FirstFactor()->SetSign(sfsMinus); }},
      {"an operand bound to another relation", [&](TSpare&) { return One(Pred(Col(u"x"), tcoLess, Col(u"y"))); },
       [&](TCvxSearchCondition& C, TSpare&) { First(C).ExpressionLeft()->Prepare(Other, 0, nullptr); }},
      {"a parameter's variable retyped (to a type that does not convert)",
       [&](TSpare&) {
         // This Prepare gives p the type of x before p gets its value; the loop below prepares the
         // condition once more. With p = 5 the first outcome is 2 < 5, true.
         TCond C = One(Pred(Col(u"x"), tcoLess, Param(u"p", Variables)));
         C->Prepare(Context, 0, nullptr);
         Set(u"5", Plain(ctInt64, true));
         return C;
       },
       [&](TCvxSearchCondition&, TSpare&) {
         // Only the variable changes here; the condition's nodes are not touched. With p a float
         // of value 1, 2 < 1 is false.
         Variables.FindVariable(u"p")->Retype(Plain(ctFloat, true));
         Set(u"1", Plain(ctFloat, true));
       }},
      {"a comparison's operator changed", [&](TSpare&) { return One(Pred(Col(u"z"), tcoLess, Col(u"x"))); },
       [&](TCvxSearchCondition& C, TSpare&) { First(C).SetComparisonOperator(tcoHas); }},
      {"an AND chain's factor replaced",
       [&](TSpare& S) {
         // Both factors hold at first, 2 < 5 and 22 > 5. Replacing the second by 22 < 5 makes the
         // chain false.
         S.Factor = ReadyFactor(Pred(Col(u"z"), tcoLess, Col(u"y")));
         return Or(Ts(And(Fs(Pred(Col(u"x"), tcoLess, Col(u"y")), Pred(Col(u"z"), tcoGreater, Col(u"y"))))));
       },
       [](TCvxSearchCondition& C, TSpare& S) { C.BooleanTerm()->BooleanTerm()->SetBooleanFactor(std::move(S.Factor)); }},
      {"an AND chain's rest replaced",
       [&](TSpare& S) {
         S.Factor = ReadyFactor(Pred(Col(u"z"), tcoLess, Col(u"y")));
         return Or(Ts(And(Fs(Pred(Col(u"x"), tcoLess, Col(u"y")), Pred(Col(u"z"), tcoGreater, Col(u"y"))))));
       },
       [](TCvxSearchCondition& C, TSpare& S) {
         // Changes the same place one level higher: the whole rest of the chain is exchanged for a
         // new term instead of the factor within it.
         C.BooleanTerm()->SetBooleanTerm(TCvxBooleanTerm::CreateSimple(std::move(S.Factor)));
       }},
      {"a bracket's OR chain extended",
       [&](TSpare& S) {
         // The bracket starts as 2 > 5 OR 22 < 5, false. The edit hangs 22 > 5 behind its second
         // and last OR node, which makes the bracket true.
         S.Cond = One(Pred(Col(u"z"), tcoGreater, Col(u"y")));
         S.Cond->Prepare(Context, 0, nullptr);
         return One(Wrap(Or(Ts(And(Fs(Pred(Col(u"x"), tcoGreater, Col(u"y")))), And(Fs(Pred(Col(u"z"), tcoLess, Col(u"y"))))))));
       },
       [&](TCvxSearchCondition& C, TSpare& S) { Inner(C).SearchCondition()->SetSearchCondition(std::move(S.Cond)); }},
      {"a bracket negated", [&](TSpare&) { return One(Wrap(One(Pred(Col(u"x"), tcoLess, Col(u"y"))))); },
       [&](TCvxSearchCondition& C, TSpare&) { First(C).SetIsNot(true); }},
      {"a factor deleted inside a bracket",
       [&](TSpare&) {
         // 2 > 5 AND 22 > 5 is false until the edit removes the first factor, leaving 22 > 5,
         // which is true. One factor remains, so the bracket does not become empty.
         return One(Wrap(Or(Ts(And(Fs(Pred(Col(u"x"), tcoGreater, Col(u"y")), Pred(Col(u"z"), tcoGreater, Col(u"y"))))))));
       },
       [&](TCvxSearchCondition& C, TSpare&) {
         Inner(C).DeleteFactor(Inner(C).BooleanTerm()->BooleanFactor());
       }},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Declared before the condition, so whatever the edit did not move out is released after it.
    TSpare Spare;
    TCond C = Case.Build(Spare);
    C->Prepare(Context, 0, nullptr);
    // The outcome, or -1 for an error the evaluation raises.
    const auto Run = [&](TCvxRltnIdxSet& Relations) {
      // An error counts as an outcome of its own, so an edit that makes evaluation raise still
      // compares between the two ways. Catching everything here also ensures that the fast
      // comparisons are switched on again below.
      TCvxEvalOutcome Result = CVX_OUTCOME_UNKNOWN;
      try {
        C->EvaluateCondition(Relations, Result);
      } catch (...) {
        return -1;
      }
      return static_cast<int>(Result);
    };
    TCvxRltnIdxSet Ignored;
    // Taken before the first run so that the checks below measure these two runs alone.
    const int64_t Programs = ConditionProgramCount(), Fast = FastComparisonCount();
    const int Before = Run(Ignored);
    Run(Ignored);  // a second run asks nothing of the nodes
    // Exactly two more program runs mean that neither evaluation fell back to the tree. Without
    // this and the next check the test could pass without ever using the compiled form.
    EXPECT_EQ(ConditionProgramCount(), Programs + 2) << Case.Name;
    EXPECT_GT(FastComparisonCount(), Fast) << Case.Name;
    Case.Edit(*C, Spare);
    // Separate empty sets, so relations from one run cannot show up in the other.
    TCvxRltnIdxSet Got, Want;
    const int After = Run(Got);
    // With the fast comparisons off the same edited condition is evaluated by its tree, which is
    // the reference. They must go back on before the next case, whose program count would
    // otherwise not rise.
    SetFastComparisons(false);
    const int Tree = Run(Want);
    SetFastComparisons(true);
    EXPECT_NE(Tree, Before) << Case.Name;  // the edit shows
    EXPECT_EQ(After, Tree) << Case.Name;
    EXPECT_EQ(Got, Want) << Case.Name;
  }
}

// An integer column read from its field bytes by the compiled comparison, at
// every width and both indicator layouts, nullable or not, with a value and
// with a null whose value bytes are left behind: the outcomes the tree gives.
TEST(CvxSearchConditionFields, CompiledIntegerReadsGiveTheTreesOutcomes) {
  struct TWidth {
    TCvxColumnType Code;
    const char16_t* Value;  // its bytes all differ and none is zero
    const char16_t* Below;
  };
  // Distinct bytes make a read at the wrong width or in the wrong byte order show as another
  // number: 439041101 is 1A 2B 3C 4D in hexadecimal. The negative values also reveal a lost sign:
  // -4660 has the bytes ED CC, which read without sign give 60876.
  const TWidth Widths[] = {{ctByte, u"126", u"125"},
                           {ctInt16, u"-4660", u"-4661"},
                           {ctLongInt, u"439041101", u"439041100"},
                           {ctInt64, u"-72623859790382856", u"-72623859790382857"}};
  for (const TWidth& W : Widths)
    for (const int16_t Level : {int16_t{5}, int16_t{6}})
      for (const bool Nullable : {false, true})
        for (const bool IsNull : {false, true}) {
          const TType Type = Plain(W.Code, Nullable, Level);
          // A type that is not nullable has no null row, which leaves three of the four pairs: 4
          // widths x 2 levels x 3 = 24 combinations.
          if (IsNull && !Nullable) continue;
          SCOPED_TRACE(testing::Message() << "code " << W.Code << " level " << Level << " nullable " << Nullable
                                          << " null " << IsNull);
          TFakeContext Context;
          TFakeSource& A = Context.AddSource(u"A", 1);
          A.Add(u"c", Type, W.Value);
          A.OffersBytes = true;
          // The value's bytes stay behind the indicator.
          if (IsNull) Type->SetNull(A.Columns[0].Value);
          // Each operator meets an equal number, the number just below and zero. For 126 > 126 the
          // outcome is false and for 126 > 125 true, so a read that is off by one shows; zero
          // catches a wrong sign.
          for (const TCvxComparisonOperator Op : {tcoEqual, tcoGreater, tcoLessOrEqual, tcoEqualNull})
            for (const char16_t* Right : {W.Value, W.Below, u"0"}) {
              TCond C = One(Pred(Col(u"c"), Op, Int(Right)));
              C->Prepare(Context, 0, nullptr);
              TCvxRltnIdxSet Got, Want;
              TCvxEvalOutcome Fast = CVX_OUTCOME_UNKNOWN, Tree = CVX_OUTCOME_UNKNOWN;
              // The counter must rise in each combination, null rows included; otherwise both
              // results could come from the tree and would agree for no reason.
              const int64_t Decided = FastComparisonCount();
              C->EvaluateCondition(Got, Fast);
              EXPECT_GT(FastComparisonCount(), Decided);
              SetFastComparisons(false);
              C->EvaluateCondition(Want, Tree);
              SetFastComparisons(true);
              EXPECT_EQ(Fast, Tree) << "operator " << int{Op} << " right " << std::u16string(Right).size();
              EXPECT_EQ(Got, Want);
            }
          // A parameter of the column's type, its cell read in place from run
          // to run: set to the value, then null over the same value bytes, then
          // to the value again.
          if (!Nullable) continue;
          TCvxSqlVariableList Variables;
          // Added by hand with the column's own type, so that the parameter has the same width,
          // indicator layout and nullability as the column.
          Variables.AddVariable(std::make_unique<TCvxSqlVariable>(u"p", Type));
          TCvxSqlVariable& P = *Variables.FindVariable(u"p");
          // tcoEqualNull is used because it gives true or false for nulls as well, where plain
          // equality would be unknown whichever side was null.
          TCond C = One(Pred(Col(u"c"), tcoEqualNull, Param(u"p", Variables)));
          C->Prepare(Context, 0, nullptr);
          // One Prepare serves all three runs, so a value or null state remembered from the run
          // before would show.
          for (const bool ParamNull : {false, true, false}) {
            P.SetValue(A.Columns[0].Value, Type);
            // For a null column the parameter is set to one more than the bytes left in the
            // column, 127 for 126. In the round where both are null the answer must then be true
            // although the bytes differ. For a column with a value the bytes are equal, and a null
            // parameter must still give false. Either way a comparison that looks at the bytes and
            // not at the indicators is caught.
            if (IsNull) Type->SetInteger(P.Value(), Type->GetInteger(A.Columns[0].Value) + 1);
            if (ParamNull) P.SetNull();
            TCvxRltnIdxSet Got, Want;
            TCvxEvalOutcome Fast = CVX_OUTCOME_UNKNOWN, Tree = CVX_OUTCOME_UNKNOWN;
            C->EvaluateCondition(Got, Fast);
            SetFastComparisons(false);
            C->EvaluateCondition(Want, Tree);
            SetFastComparisons(true);
            EXPECT_EQ(Fast, Tree) << "parameter null " << ParamNull;
          }
        }
}

// Two integer columns of two relations compared by every plain operator, the
// second comparison of each condition reading both columns again (kept from the
// first read of the row), at every width and both indicator layouts, nullable
// or not, with the values at the type's limits, one beside the other and null,
// changed between every two rows: the outcomes and deciding relations the tree
// gives.
TEST(CvxSearchConditionFields, EveryOperatorAtTheLimitsGivesTheTreesOutcomesAndRelations) {
  const TCvxComparisonOperator Ops[] = {tcoEqual, tcoEqualNull, tcoUnequal,       tcoLess,
                                        tcoLessOrEqual, tcoGreater, tcoGreaterOrEqual};
  // Widens character by character, which is enough because the text holds only digits and a minus
  // sign.
  const auto Text = [](int64_t N) {
    const std::string Digits = std::to_string(N);
    return std::u16string(Digits.begin(), Digits.end());
  };
  for (const TCvxColumnType Code : {ctByte, ctInt16, ctLongInt, ctInt64})
    for (const int16_t Level : {int16_t{5}, int16_t{6}})
      for (const bool Nullable : {false, true}) {
        const TType Type = Plain(Code, Nullable, Level);
        // Needed for the limits, which are asked of the integer type.
        const auto* Integer = static_cast<const TCvxIntegerType*>(Type);
        SCOPED_TRACE(testing::Message() << "code " << Code << " level " << Level << " nullable " << Nullable);
        TFakeContext Context;
        TFakeSource& A = Context.AddSource(u"A", 1);
        A.Add(u"c", Type, u"0");
        A.OffersBytes = true;
        TFakeSource& B = Context.AddSource(u"B", 2);
        B.Add(u"d", Type, u"0");
        B.OffersBytes = true;
        // Empty: null.
        std::vector<std::u16string> Values = {Text(Integer->MinValue()), Text(Integer->MinValue() + 1),
                                              Text(Integer->MaxValue() - 1), Text(Integer->MaxValue())};
        // A null row exists only for nullable types, so those have 5 x 5 = 25 pairs of values and
        // the others 4 x 4 = 16.
        if (Nullable) Values.push_back(u"");
        for (const TCvxComparisonOperator First : Ops)
          for (const TCvxComparisonOperator Second : Ops) {
            std::vector<TCond> Conditions;
            // Both comparisons read the same two columns with the sides swapped. The second is
            // needed only when the first has not already made the chain false.
            Conditions.push_back(Or(Ts(And(Fs(Pred(Col(u"c"), First, Col(u"d")), Pred(Col(u"d"), Second, Col(u"c")))))));
            // Here the first comparison is negated and stands alone in its OR term, so the second
            // term matters when it is false or unknown. The third comparison sets c against a
            // literal, the type's minimum plus one, so that a column read before is also used
            // beside a constant.
            Conditions.push_back(Or(Ts(And(Fs(Pred(Col(u"c"), First, Col(u"d"), true))),
                                       And(Fs(Pred(Col(u"d"), Second, Col(u"c")), Pred(Col(u"c"), First,
                                                                                       Int(Values[1])))))));
            for (TCond& C : Conditions) {
              // Prepared once for all pairs of values, so the same program has to cope with each
              // new row.
              C->Prepare(Context, 0, nullptr);
              for (const std::u16string& Left : Values)
                for (const std::u16string& Right : Values) {
                  A.Set(1, Left);
                  B.Set(1, Right);
                  TCvxRltnIdxSet Got, Want;
                  TCvxEvalOutcome Fast = CVX_OUTCOME_UNKNOWN, Tree = CVX_OUTCOME_UNKNOWN;
                  const int64_t Programs = ConditionProgramCount();
                  C->EvaluateCondition(Got, Fast);
                  // One program run for each row, whatever the operators and nulls in it.
                  EXPECT_EQ(ConditionProgramCount(), Programs + 1);
                  SetFastComparisons(false);
                  C->EvaluateCondition(Want, Tree);
                  SetFastComparisons(true);
                  // Stops at the first difference instead of repeating it over thousands of rows.
                  // The fast comparisons are already on again at this point, so leaving the test
                  // early does not affect later ones.
                  ASSERT_EQ(Fast, Tree) << "operators " << int{First} << ", " << int{Second} << " values "
                                        << Left.size() << ", " << Right.size();
                  ASSERT_EQ(Got, Want) << "operators " << int{First} << ", " << int{Second};
                }
            }
          }
      }
}

// A condition asked for its outcome alone (Evaluate without a set, as a plan
// of one relation asks it) runs its compiled program without working out the
// deciding relations: AND and OR chains, NOT over a group, comparisons that
// keep the general evaluation (IS NULL, IN) between compiled ones, a column
// read twice in a row, a parameter and an operation on it changed between
// rows (null and the greatest INTEGER among them), and the condition's
// operator edited between two rows. Each row gives the tree's outcome, or the
// tree's error, and the same as the evaluation that works the relations out.
TEST(CvxSearchConditionFields, AnOutcomeAskedAloneIsTheTreesForEveryShape) {
  TFakeContext Context;
  TFakeSource& A = Context.AddSource(u"A", 1);
  A.Add(u"c", Plain(ctInt64, true), u"0");
  A.OffersBytes = true;
  TFakeSource& B = Context.AddSource(u"B", 2);
  // Narrower than c on purpose: comparisons between c and d mix two integer widths.
  B.Add(u"d", Plain(ctLongInt, true), u"0");
  B.OffersBytes = true;
  TCvxSqlVariableList Variables;
  Variables.AddVariable(std::make_unique<TCvxSqlVariable>(u"p", Plain(ctInt64, true)));
  TCvxSqlVariable& P = *Variables.FindVariable(u"p");
  // Builds a new tree for :p + N at each call, since every comparison must own its operands. All
  // of them refer to the one variable p.
  const auto PPlus = [&](const char16_t* N) { return Sum(V(Param(u"p", Variables), Int(N)), u"+"); };
  const auto Pm = [&] { return Param(u"p", Variables); };
  std::vector<std::pair<const char*, TCond>> Conditions;
  // A range with both ends on the parameter. With p = 2 it accepts 2 and 3 and refuses 5; with p
  // null both comparisons are unknown and no row passes.
  Conditions.emplace_back("c >= :p AND c < :p + 3", Or(Ts(And(Fs(Pred(Col(u"c"), tcoGreaterOrEqual, Pm()),
                                                                  Pred(Col(u"c"), tcoLess, PPlus(u"3")))))));
  Conditions.emplace_back("c >= :p AND c < :p + 3 AND d <> c",
                          Or(Ts(And(Fs(Pred(Col(u"c"), tcoGreaterOrEqual, Pm()), Pred(Col(u"c"), tcoLess, PPlus(u"3")),
                                       Pred(Col(u"d"), tcoUnequal, Col(u"c")))))));
  // NOT around an OR chain must keep unknown apart from false until the end: with p null the group
  // is unknown, its negation is unknown too, and the answer is not true.
  Conditions.emplace_back("NOT (c = :p OR d = :p)",
                          Or(Ts(And(Fs(Wrap(Or(Ts(And(Fs(Pred(Col(u"c"), tcoEqual, Pm()))),
                                                   And(Fs(Pred(Col(u"d"), tcoEqual, Pm()))))),
                                            true))))));
  // IS NULL stands behind a comparison of the same column. If c is null, c < d is unknown, so the
  // first term cannot become true, and the second term decides.
  Conditions.emplace_back("(c < d AND c IS NULL) OR d >= :p + 1",
                          Or(Ts(And(Fs(Pred(Col(u"c"), tcoLess, Col(u"d")), Pred(Col(u"c"), tcoIsNull))),
                                And(Fs(Pred(Col(u"d"), tcoGreaterOrEqual, PPlus(u"1")))))));
  // With p = 2 and c = 2 the first term is false, so the bracket decides: for d = 1 it is true and
  // NOT gives false, for d = 3 it is false and NOT gives true.
  Conditions.emplace_back("c > :p OR NOT (d <= c AND c <> :p + 2)",
                          Or(Ts(And(Fs(Pred(Col(u"c"), tcoGreater, Pm()))),
                                And(Fs(Wrap(Or(Ts(And(Fs(Pred(Col(u"d"), tcoLessOrEqual, Col(u"c")),
                                                         Pred(Col(u"c"), tcoUnequal, PPlus(u"2")))))),
                                            true))))));
  // Mixes an IN list holding the parameter with a negated comparison. With p = 2 and c = 1, d = 2
  // passes, while d = 3 is refused by the last factor alone.
  Conditions.emplace_back("c IN (1, :p) AND d > c AND NOT d = 3",
                          Or(Ts(And(Fs(In(Col(u"c"), V(Int(u"1"), Pm())), Pred(Col(u"d"), tcoGreater, Col(u"c")),
                                       Pred(Col(u"d"), tcoEqual, Int(u"3"), true))))));
  const std::vector<std::u16string> Values = {u"", u"-1", u"0", u"1", u"2", u"3", u"5"};
  // The empty text stands for null. The bounds of the ranges fall on row values: p + 3 is 3, 5 and
  // 2 for p = 0, 2 and -1. For 2147483647 the sum would be 2147483650, beyond 32 bits, and
  // whatever the tree makes of it, a value or an error, is the expected answer.
  const std::vector<std::u16string> Parameters = {u"0", u"", u"2", u"2147483647", u"-1"};
  // The outcome as a text, or the error's code (or text).
  const auto Outcome = [](const std::function<TCvxEvalOutcome()>& Evaluate) {
    try {
      return std::to_string(Evaluate());
    } catch (const ECvxEngine& Error) {
      return "error " + std::to_string(Error.Code());
    } catch (const std::exception& Error) {
      return std::string("error ") + Error.what();
    }
  };
  for (auto& [Name, C] : Conditions) {
    SCOPED_TRACE(Name);
    C->Prepare(Context, 0, nullptr);
    for (int Round = 0; Round < 2; ++Round) {
      // The second round runs after an edit of the first comparison's operator.
      if (Round == 1) {
        // A leading bracket keeps its operator, so that condition runs its second round unchanged.
        // The edit is not followed by Prepare, and the trace still shows the text from before the
        // edit.
        TCvxBooleanFactor* First = C->BooleanTerm()->BooleanFactor();
        if (!First->SearchCondition()) First->SetComparisonOperator(tcoLessOrEqual);
      }
      for (const std::u16string& Parameter : Parameters)
        for (const std::u16string& Left : Values)
          for (const std::u16string& Right : Values) {
            // Null has to be set directly, since the empty text is only this table's sign for it.
            // Other values are converted by the variable's own type through a temporary that is
            // released afterwards.
            if (Parameter.empty()) {
              P.SetNull();
            } else {
              TCvxDataValue Value;
              TCvxDataType::InitValue(Value);
              P.DataType()->ConvertFromString(Value, Parameter);
              P.SetValue(Value, P.DataType());
              P.DataType()->DoneValue(Value);
            }
            A.Set(1, Left);
            B.Set(1, Right);
            const int64_t Programs = ConditionProgramCount();
            // Evaluate returns a bool, so the two evaluations below also fold unknown into false;
            // otherwise an unknown row would look like a difference.
            const std::string Alone = Outcome([&] { return C->Evaluate() ? T : F; });
            // Read right after Evaluate, before the evaluation with relations can raise the
            // counter itself.
            const bool ByProgram = ConditionProgramCount() > Programs;
            TCvxRltnIdxSet Deciding;
            const std::string WithRelations = Outcome([&] {
              TCvxEvalOutcome Result = CVX_OUTCOME_UNKNOWN;
              C->EvaluateCondition(Deciding, Result);
              return Result == T ? T : F;
            });
            // The lambda catches engine and standard errors, so a row on which the tree raises
            // still reaches the line that switches the fast comparisons on again.
            SetFastComparisons(false);
            const std::string Tree = Outcome([&] {
              TCvxRltnIdxSet Set;
              TCvxEvalOutcome Result = CVX_OUTCOME_UNKNOWN;
              C->EvaluateCondition(Set, Result);
              return Result == T ? T : F;
            });
            SetFastComparisons(true);
            const std::string Where = Utf16ToUtf8(u"p " + Parameter + u" c " + Left + u" d " + Right);
            ASSERT_EQ(Alone, Tree) << Where << " round " << Round;
            ASSERT_EQ(WithRelations, Tree) << Where << " round " << Round;
            // An evaluation that raised may have done so before the program's count.
            if (Alone.rfind("error", 0) != 0) {
              EXPECT_TRUE(ByProgram) << Where;
            }
          }
    }
  }
}

TEST_F(CvxSearchConditionTest, JokersTurnTrailingStarsIntoLike) {
  struct TCase {
    std::u16string Pattern;
    TCvxPrepareOptions Options;
    TCvxEvalOutcome Expected;
    TCvxComparisonOperator Op;
  };
  // With the option set, a star at the end turns equality into LIKE, and "Ab*" matches "Abcd".
  // Without it the star is an ordinary character and the texts differ. A star in the middle, as in
  // "A*d", does not count, and a pattern without a star keeps its equality.
  const std::vector<TCase> Cases = {
      {u"Ab*", tpoUseJokers, T, tcoLike},
      {u"Ab*", 0, F, tcoEqual},
      {u"A*d", tpoUseJokers, F, tcoEqual},
      {u"Abcd", tpoUseJokers, T, tcoEqual},
  };
  for (const auto& Case : Cases) {
    TCond C = One(Pred(Col(u"s"), tcoEqual, Str(Case.Pattern)));
    EXPECT_EQ(Outcome(*C, nullptr, Case.Options), Case.Expected) << Utf16ToUtf8(Case.Pattern);
    // Prepare, called inside Outcome, rewrites the operator in the tree itself, so it can be read
    // back only afterwards.
    EXPECT_EQ(C->BooleanTerm()->BooleanFactor()->ComparisonOperator(), Case.Op);
  }
}

// Works on the tree's shape alone: nothing is prepared and the column names need no relation
// behind them.
TEST(CvxSearchConditionShape, OptimizeNormalizesLiftsAndFolds) {
  struct TCase {
    std::function<TCond()> Build;
    std::u16string Sql;
  };
  const auto A1 = [] { return Pred(Col(u"a"), tcoEqual, Int(u"1")); };
  // A bracket around one factor goes away and passes its NOT to the factor; two NOTs cancel out.
  // An OR chain that fills a bracket without NOT is lifted out.
  const std::vector<TCase> Cases = {
      {[&] { return One(Wrap(One(A1()), true)); }, u"NOT [a] = 1"},
      {[&] { return One(Wrap(One(Wrap(One(A1()), true)), true)); }, u"[a] = 1"},
      {[&] { return One(Wrap(Or(Ts(And(Fs(A1())), And(Fs(A1())))))); }, u"[a] = 1 OR [a] = 1"},
      {[] {
         // Equality of two columns OR both being null folds into one tcoEqualNull, which prints as
         // "<unknown op>". It is found through two nested brackets and with the null tests in the
         // opposite order of the columns.
         return Or(Ts(And(Fs(Pred(Col(u"a"), tcoEqual, Col(u"b")))),
                      And(Fs(Wrap(One(Wrap(Or(Ts(And(Fs(Pred(Col(u"b"), tcoIsNull), Pred(Col(u"a"), tcoIsNull))))))))))));
       },
       u"[a] <unknown op> [b]"},
      {[] {
         // A near miss: one of the null tests is negated, so nothing is folded. The bracket can
         // still go, because AND binds tighter than OR.
         return Or(Ts(And(Fs(Pred(Col(u"a"), tcoEqual, Col(u"b")))),
                      And(Fs(Wrap(Or(Ts(And(Fs(Pred(Col(u"a"), tcoIsNull, nullptr, true), Pred(Col(u"b"), tcoIsNull))))))))));
       },
       u"[a] = [b] OR NOT [a] IS NULL AND [b] IS NULL"},
  };
  for (size_t I = 0; I < Cases.size(); ++I) {
    TCond C = Cases[I].Build();
    C->Optimize();
    EXPECT_EQ(C->SqlText(), Cases[I].Sql) << "case " << I;
  }
}

TEST_F(CvxSearchConditionTest, FoldedEqualNullHoldsForTwoNulls) {
  TCond C = Or(Ts(And(Fs(Pred(Col(u"n"), tcoEqual, Col(u"n")))),
                  And(Fs(Wrap(Or(Ts(And(Fs(Pred(Col(u"n"), tcoIsNull), Pred(Col(u"n"), tcoIsNull))))))))));
  // Must come before Outcome, which prepares and evaluates the folded form. The operator check is
  // what proves the folding, as the unfolded condition would also be true for a null n.
  C->Optimize();
  EXPECT_EQ(C->BooleanTerm()->BooleanFactor()->ComparisonOperator(), tcoEqualNull);
  // Plain equality of two nulls would be unknown, so true shows that the folded operator treats
  // them as equal.
  EXPECT_EQ(Outcome(*C), T);
}

// The language text of a condition compiles in the language (as the
// condition of an IF, so that the whole text must be read).
TEST(CvxSearchConditionShape, TextForms) {
  TCvpLibrary Library;
  TTestCatalog Catalog;
  TTestRelation& T = Catalog.Open(1, u"T");
  for (const char16_t* Name : {u"x", u"n", u"a", u"b", u"c"}) T.AddColumn(Name, Plain(ctInt64, true));
  T.AddColumn(u"s", ::Str(20, true));
  TCvpDbEnvironment Environment{&Library, &Catalog};
  Environment.SetAvailableRltnIdxs(Catalog.Legal);
  TCvpCompiler Compiler;
  // Parameter p in this list never gets a value, and the language text treats it like NULL.
  TCvxSqlVariableList Vars;
  struct TCase {
    std::function<TCond()> Build;
    std::u16string Sql;
    std::u16string Cvp;
  };
  // Each case has an SQL form and a form in the language. The latter has no null test and compares
  // a column with itself instead: ${x} = ${x} holds only for a value, and its negation stands for
  // IS NULL. IN becomes a chain of equalities that leaves NULL items out, and an empty list
  // becomes 1 = 0.
  const std::vector<TCase> Cases = {
      {[] { return One(In(Col(u"x"), V(Int(u"1"), Int(u"2")))); }, u"[x] IN (1, 2)", u"(${x} = 1 or ${x} = 2)"},
      {[] { return One(In(Col(u"x"), V(NullLit(), Int(u"2")), true)); }, u"NOT [x] IN (NULL, 2)",
       u"not ((${x} = 2))"},
      {[] { return One(In(Col(u"x"), {})); }, u"[x] IN ()", u"(1 = 0)"},
      {[] { return One(Pred(Col(u"x"), tcoIsNull)); }, u"[x] IS NULL", u"not (${x} = ${x})"},
      {[] { return One(Pred(Col(u"x"), tcoIsNotNull)); }, u"[x] IS NOT NULL", u"${x} = ${x}"},
      {[] { return One(Pred(Col(u"x"), tcoIsNull, nullptr, true)); }, u"NOT [x] IS NULL", u"${x} = ${x}"},
      {[] { return One(Between(Col(u"x"), Int(u"1"), Int(u"5"))); }, u"[x] BETWEEN 1 AND 5",
       u"(${x} >= 1 and ${x} <= 5)"},
      {[] { return One(Pred(Col(u"x"), tcoLess, Int(u"3"), true)); }, u"NOT [x] < 3", u"NOT ${x} < 3"},
      {[&] { return One(Pred(Col(u"x"), tcoEqual, Param(u"p", Vars), true)); }, u"NOT [x] = :p", u"${x} = ${x}"},
      {[&] { return One(Pred(Param(u"p", Vars), tcoUnequal, Col(u"x"))); }, u":p <> [x]", u"${x} = ${x}"},
      {[] { return One(Pred(Col(u"x"), tcoEqual, NullLit())); }, u"[x] = NULL", u"not (${x} = ${x})"},
      {[] { return One(Pred(Col(u"x"), tcoEqualNull, Col(u"n"))); }, u"[x] <unknown op> [n]",
       u"(${x} = ${n} or (not (${x} = ${x}) and not (${n} = ${n})))"},
      {[] { return One(Pred(Col(u"T.x"), tcoGreater, Col(u"n"))); }, u"[T.x] > [n]", u"${T}.${x} > ${n}"},
      {[] { return Or(Ts(And(Fs(Pred(Col(u"a"), tcoEqual, Int(u"1")), Pred(Col(u"b"), tcoEqual, Int(u"2")))),
                         And(Fs(Wrap(One(Pred(Col(u"c"), tcoEqual, Int(u"3")))))))); },
       u"[a] = 1 AND [b] = 2 OR ([c] = 3)", u"${a} = 1 AND ${b} = 2 OR (${c} = 3)"},
  };
  for (size_t I = 0; I < Cases.size(); ++I) {
    TCond C = Cases[I].Build();
    EXPECT_EQ(C->SqlText(), Cases[I].Sql) << "case " << I;
    EXPECT_EQ(C->CvpText(), Cases[I].Cvp) << "case " << I;
    // Takes the compiler's output, which is not looked at; the case passes if compiling raises
    // nothing.
    std::string Tokens;
    try {
      Compiler.CompileBlock(0, u"if " + C->CvpText() + u" then end;", TCvxRltnIdxSet{}, Tokens, nullptr,
                            &Environment);
    } catch (const std::exception& E) {
      ADD_FAILURE() << "case " << I << ": " << E.what();
    }
  }
  // Equality with NULL can be written as a null test, but an order comparison with NULL has no
  // such form, so asking for the text raises an error. Both operand orders are tried.
  EXPECT_EQ(EngineMessageOf([&] { One(Pred(Col(u"x"), tcoLess, Param(u"p", Vars)))->CvpText(); }),
            u"Type mismatch: NULL <${x}");
  EXPECT_EQ(EngineMessageOf([&] { One(Pred(Param(u"p", Vars), tcoLess, Col(u"x")))->CvpText(); }),
            u"Type mismatch: ${x} < NULL");
  // The language has no pattern test: LIKE has no language text.
  EXPECT_EQ(EngineMessageOf([&] { One(Pred(Col(u"s"), tcoLike, Str(u"a%_")))->CvpText(); }),
            u"Type mismatch: ${s} LIKE 'a%_'");
}

TEST(CvxSearchConditionShape, OperatorTables) {
  struct TCase {
    TCvxComparisonOperator Op;
    // Negated is the operator that gives the opposite result, as < and >=. Mirrored is the one to
    // use when the operands change sides: a < b is b > a. tcoNone marks operators without such a
    // partner.
    TCvxComparisonOperator Negated;
    TCvxComparisonOperator Mirrored;
    std::u16string Sql;
    std::u16string Cvp;
  };
  // The value 128 + tcoUnequal must behave in all four functions just as tcoUnequal does.
  const std::vector<TCase> Cases = {
      {tcoIsNull, tcoIsNotNull, tcoNone, u"IS NULL", u"<unknown op>"},
      {tcoEqualNull, tcoNone, tcoEqualNull, u"<unknown op>", u"<unknown op>"},
      {tcoLess, tcoGreaterOrEqual, tcoGreater, u"<", u"<"},
      {tcoGreaterOrEqual, tcoLess, tcoLessOrEqual, u">=", u">="},
      {tcoFullTextRank, tcoNone, tcoNone, u"FULLTEXTRANK", u"FULLTEXTRANK"},
      {static_cast<TCvxComparisonOperator>(128 + tcoUnequal), tcoEqual, tcoUnequal, u"<>", u"<>"},
      {tcoExists, tcoNone, tcoNone, u"<unknown op>", u"<unknown op>"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(NegatedComparisonOperator(C.Op), C.Negated) << int(C.Op);
    EXPECT_EQ(MirroredComparisonOperator(C.Op), C.Mirrored) << int(C.Op);
    EXPECT_EQ(ComparisonOperatorText(C.Op), C.Sql) << int(C.Op);
    EXPECT_EQ(ComparisonOperatorCvpText(C.Op), C.Cvp) << int(C.Op);
  }
}

TEST(CvxSearchConditionShape, DeleteAppendAndFindFullText) {
  const auto P = [](const char16_t* Name) { return Pred(Col(Name), tcoEqual, Int(u"1")); };
  TCond C = Or(Ts(And(Fs(P(u"a"), P(u"b"))), And(Fs(P(u"c")))));
  // The result tells whether the condition has become empty. Here b remains in the first term, so
  // it is false.
  EXPECT_FALSE(C->DeleteFactor(C->BooleanTerm()->BooleanFactor()));
  EXPECT_EQ(C->SqlText(), u"[b] = 1 OR [c] = 1");
  // Removing b empties the first term, and the OR chain closes up so that c moves to the head.
  EXPECT_FALSE(C->DeleteFactor(C->BooleanTerm()->BooleanFactor()));
  EXPECT_EQ(C->SqlText(), u"[c] = 1");
  // True: the last factor is gone and nothing is left to print or evaluate, so the condition is
  // not used again after this.
  EXPECT_TRUE(C->DeleteFactor(C->BooleanTerm()->BooleanFactor()));

  // Joins two conditions with AND and brackets both sides. Without the brackets a AND b OR c would
  // group as (a AND b) OR c.
  TCond Both = TCvxSearchCondition::AppendFactor(One(P(u"a")), Or(Ts(And(Fs(P(u"b"))), And(Fs(P(u"c"))))));
  EXPECT_EQ(Both->SqlText(), u"([a] = 1) AND ([b] = 1 OR [c] = 1)");
  EXPECT_EQ(Both->Clone()->SqlText(), Both->SqlText());

  const auto Text = [](const char16_t* Name, TCvxComparisonOperator Op) {
    return Pred(Col(Name), Op, Str(u"w"));
  };
  // Two of the three full-text predicates share a term, one of them inside a bracket, and an
  // ordinary comparison stands among them that must not be counted.
  TCond Full = Or(Ts(And(Fs(Text(u"a", tcoContains), P(u"x"))),
                     And(Fs(Wrap(One(Text(u"b", tcoFullTextRank))), Text(u"c", tcoContains)))));
  const std::vector<std::u16string> Expected = {u"[a] CONTAINS 'w'", u"[b] FULLTEXTRANK 'w'", u"[c] CONTAINS 'w'"};
  for (int32_t Index = 1; Index <= 3; ++Index) {
    // The running count is kept by the caller and must start at zero for each search, which
    // numbers the predicates from 1 in written order.
    int32_t Current = 0;
    TCvxBooleanFactor* Found = Full->GetFullTextSearchCondition(Index, Current);
    ASSERT_NE(Found, nullptr) << Index;
    EXPECT_EQ(Found->SqlText(), Expected[Index - 1]);
  }
  int32_t Current = 0;
  EXPECT_EQ(Full->GetFullTextSearchCondition(4, Current), nullptr);
  // After a search that finds nothing the count holds the number of full-text predicates in the
  // condition.
  EXPECT_EQ(Current, 3);
}

TEST(CvxSearchConditionShape, TraversalOrder) {
  struct TKinds : TCvxSyntaxNodeVisitor {
    std::u16string Kinds;
    // Adds one letter for each visited node, with a dot for kinds that have no letter, so the text
    // records the order of the walk.
    bool PerformOperation(TCvxSyntaxNode& Node) override {
      Kinds += dynamic_cast<TCvxSearchCondition*>(&Node) ? u'C'
               : dynamic_cast<TCvxBooleanTerm*>(&Node)   ? u'T'
               : dynamic_cast<TCvxBooleanFactor*>(&Node) ? u'F'
               : dynamic_cast<TCvxSqlValueSet*>(&Node)   ? u'V'
               : dynamic_cast<TCvxExpression*>(&Node)    ? u'e'
                                                         : u'.';
      return true;
    }
  } Kinds;
  TCond C = Or(Ts(And(Fs(In(Col(u"x"), V(Int(u"1"))))), And(Fs(Pred(Col(u"y"), tcoIsNull)))));
  C->TraverseDepthFirst(Kinds);
  // Parents come before their children, and the left operand before the value set. Each expression
  // is followed by two nodes below it, hence "e..". The second C is the next OR node, reached only
  // after the whole first term.
  EXPECT_EQ(Kinds.Kinds, u"CTFe..Ve..CTFe..");
}
