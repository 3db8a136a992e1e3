/*
 * Tests the expression tree from building through preparation and evaluation to its text forms.
 * Trees are put together with small builder helpers, bound to columns, variables or outer
 * references by Prepare, and then calculated. The tests cover evaluation order, error codes,
 * parameters and the value kept for them, data function calls, cloning and traversal. The last
 * part runs arithmetic on parameters over a large grid of operands and demands the same bytes and
 * errors as a direct call of the data types' own Calculate.
 */
#include "engine/language/CvxExpression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "testing/CvxExpressionTestUtil.h"

namespace {

// A context with table T: x Int64 = 7, n Int64 null, s String = "Hello",
// b Boolean = true, d Date.
class CvxExpressionTest : public ::testing::Test {
 protected:
  // Relation index 3 is what column references to T report. The empty text given for n makes it
  // null.
  CvxExpressionTest() {
    TFakeSource& T = Context.AddSource(u"T", 3);
    T.Add(u"x", Plain(ctInt64, true), u"7");
    T.Add(u"n", Plain(ctInt64, true), u"");
    T.Add(u"s", ::Str(20, true), u"Hello");
    T.Add(u"b", Plain(ctBoolean, true), u"True");
    T.Add(u"d", TCvxDataType::GetDateTimeType(ctDate, true, 0, 6), u"24.12.2020");
  }
  // Takes the tree over and destroys it on return, so a test that needs the expression afterwards
  // passes a clone.
  std::u16string Run(TExpr E) {
    E->Prepare(Context, 0, nullptr);
    return Evaluate(*E);
  }

  TFakeContext Context;
  TCvxSqlVariableList Variables;
};

// Only the given arguments are attached. Missing ones are filled in by Prepare, so the tree can be
// looked at before and after that step. The call takes ownership of the arguments and is itself
// wrapped in a factor to form an expression.
TExpr DataFuncCall(const std::u16string& Name, std::vector<TExpr> Arguments) {
  const TCvxDataFunc* Func = nullptr;
  EXPECT_TRUE(TCvxDataFunc::FindDataFunc(Name, Func));
  auto Call = std::make_unique<TCorvoPlFunction>(Func);
  for (auto& A : Arguments) Call->AddArgument(std::move(A));
  auto F = std::make_unique<TCvxSimpleFactor>();
  F->SetSqlFunction(std::move(Call));
  return FromFactor(std::move(F));
}

}  // namespace

TEST_F(CvxExpressionTest, ChainsEvaluateFromLeftToRight) {
  struct TCase {
    // A function instead of a finished tree, because a TExpr can only be moved and the elements of
    // an initializer list can only be copied.
    std::function<TExpr()> Build;
    std::u16string Result;
  };
  // The numbers are chosen so that grouping from the right would show. 10-4-3 is 3, but 10-(4-3)
  // would be 9. 24/4/2 is 3, but 24/(4/2) would be 12. For mod, 7 mod 4 is 3 and 3 mod 2 is 1. For
  // div, 17 div 3 is 5 and 5 div 2 is 2. The case with x gives 7-6 = 1, as the product binds
  // first.
  const std::vector<TCase> Cases = {
      {[] { return Sum(V(Int(u"10"), Int(u"4"), Int(u"3")), u"--"); }, u"3"},
      {[] { return Sum(V(Int(u"10"), Int(u"4"), Int(u"3")), u"-+"); }, u"9"},
      {[] { return Sum(V(Int(u"10"), Int(u"4"), Int(u"3"), Int(u"2")), u"-+-"); }, u"7"},
      {[] { return Product(V(Int(u"24"), Int(u"4"), Int(u"2")), u"//"); }, u"3"},
      {[] { return Product(V(Int(u"24"), Int(u"4"), Int(u"2")), u"/*"); }, u"12"},
      {[] { return Product(V(Int(u"7"), Int(u"4"), Int(u"2")), u"mm"); }, u"1"},
      {[] { return Product(V(Int(u"17"), Int(u"3"), Int(u"2")), u"dd"); }, u"2"},
      {[] { return Sum(V(Col(u"x"), Product(V(Int(u"2"), Int(u"3")), u"*")), u"-"); }, u"1"},
      {[] { return Neg(Col(u"T.x")); }, u"-7"},
      {[] { return Sum(V(Col(u"n"), Int(u"1")), u"+"); }, u"<null>"},
      {[] { return Sum(V(Col(u"s"), Str(u" world")), u"+"); }, u"Hello world"},
      {[] { return Lit(u"1.5", ctFloat); }, u"1.5"},
  };
  for (size_t I = 0; I < Cases.size(); ++I) EXPECT_EQ(Run(Cases[I].Build()), Cases[I].Result) << "case " << I;
}

TEST_F(CvxExpressionTest, PrepareAndCalculateErrors) {
  struct TCase {
    std::function<TExpr(TCvxSqlVariableList&)> Build;
    int Code;
    // Empty when only the code is to be compared.
    std::u16string Message;
  };
  const std::vector<TCase> Cases = {
      {[](auto&) { return Col(u"nope"); }, 50, u"Unknown identifier \"nope\""},
      {[](auto&) { return Col(u"U.x"); }, 50, u"Unknown identifier \"U.x\""},
      {[](auto&) { return Sum(V(Col(u"s"), Col(u"b")), u"-"); }, 44, u""},
      {[](auto&) { return Product(V(Col(u"d"), Int(u"2")), u"*"); }, 44, u""},
      {[](auto&) { return Lit(u"1x", ctInt64); }, 46, u"\"1x\" is not a valid number"},
      {[](auto&) { return Lit(u"31.02.2020", ctDate); }, 137, u""},
      {[](auto&) { return Lit(u"25:00", ctTime); }, 140, u""},
      {[](auto&) { return Lit(u"x", ctDateTime); }, 158, u""},
      {[](auto&) { return Lit(u"maybe", ctBoolean); }, 44, u"Type mismatch: \"maybe\"->Boolean"},
      {[](auto&) { return Product(V(Int(u"9223372036854775807"), Int(u"2")), u"*"); }, 81, u""},
  };
  for (size_t I = 0; I < Cases.size(); ++I) {
    TCvxSqlVariableList Vars;
    TExpr E = Cases[I].Build(Vars);
    try {
      // Some errors may come from Prepare and others from the calculation, and the test accepts
      // either. An exception that is not an ECvxEngine is not caught here and fails the test.
      E->Prepare(Context, 0, nullptr);
      Evaluate(*E);
      ADD_FAILURE() << "case " << I << " raised nothing";
    } catch (const ECvxEngine& Error) {
      EXPECT_EQ(Error.Code(), Cases[I].Code) << "case " << I;
      if (!Cases[I].Message.empty()) {
        EXPECT_EQ(Error.Message(), Cases[I].Message) << "case " << I;
      }
    }
  }
}

TEST_F(CvxExpressionTest, ParametersBindToVariables) {
  TExpr NoList = FromFactor([] {
    auto F = std::make_unique<TCvxSimpleFactor>();
    F->SetParameterName(u"p");
    return F;
  }());
  // A parameter without a variable list is reported like an unknown identifier.
  EXPECT_EQ(EngineCode([&] { NoList->Prepare(Context, 0, nullptr); }), 50);

  Variables.AddVariable(std::make_unique<TCvxSqlVariable>(u"p", Plain(ctInt64, true)));
  // The variable is called p and the parameter P, so the binding ignores case.
  TExpr E = Sum(V(Param(u"P", Variables), Int(u"1")), u"+");
  E->Prepare(Context, 0, nullptr);
  EXPECT_EQ(EngineMessageOf([&] { Evaluate(*E); }), u"The expression does not evaluate to a value");
  // A variable without a value is no obstacle to Prepare. The error comes with each evaluation.
  EXPECT_EQ(EngineCode([&] { Evaluate(*E); }), 161);

  TValue Five(Plain(ctInt64, true));
  Five.Int(5);
  // The expression reads the variable when it is evaluated, so 5+1 gives 6 without another
  // Prepare.
  Variables.GetVariable(0)->SetValue(Five.V, Five.Type);
  EXPECT_EQ(Evaluate(*E), u"6");

  TExpr Fresh = Param(u"q", Variables);
  Fresh->Prepare(Context, 0, nullptr);
  // The name q was not in the list, so a variable has been added for it.
  EXPECT_EQ(Variables.Count(), 2);
  EXPECT_EQ(Fresh->DataType(), nullptr);  // created without a type
}

// An operation on a parameter keeps its value only while every byte of the
// parameter's cell is the one it was calculated from: a change of any single
// byte of the cell (each bit of it in turn) drops the kept value, and putting
// the byte back brings it again.
TEST_F(CvxExpressionTest, AKeptValueGoesWithAChangeOfAnyByteOfTheParametersCell) {
  Variables.AddVariable(std::make_unique<TCvxSqlVariable>(u"p", Plain(ctInt64, true)));
  TCvxSqlVariable& P = *Variables.GetVariable(0);
  TExpr E = Sum(V(Param(u"p", Variables), Int(u"1")), u"+");
  E->Prepare(Context, 0, nullptr);
  TValue Big(Plain(ctInt64, true));
  Big.Int(-72623859790382856);
  P.SetValue(Big.V, Big.Type);
  EXPECT_EQ(Evaluate(*E), u"-72623859790382855");
  // Everything below depends on a value being kept, so the test stops here if there is none.
  ASSERT_NE(E->KeptValue(), nullptr);
  for (size_t Byte = 0; Byte < sizeof(TCvxDataValue::Number); ++Byte)
    for (int Bit = 0; Bit < 8; ++Bit) {
      // A reference into the variable's own cell. Writing through it bypasses SetValue, so the
      // change can only be noticed by comparing the bytes.
      uint8_t& Cell = P.Value().Number[Byte];
      Cell ^= static_cast<uint8_t>(1u << Bit);
      EXPECT_EQ(E->KeptValue(), nullptr) << "byte " << Byte << " bit " << Bit;
      // The same mask applied twice restores the byte. The kept value is then offered again
      // without a new evaluation, so it was held back and not thrown away.
      Cell ^= static_cast<uint8_t>(1u << Bit);
      EXPECT_NE(E->KeptValue(), nullptr) << "byte " << Byte << " bit " << Bit;
    }
  TValue Other(Plain(ctInt64, true));
  Other.Int(3);
  P.SetValue(Other.V, Other.Type);
  // Checked before Evaluate, which would calculate and keep a new value, here 3+1 = 4.
  EXPECT_EQ(E->KeptValue(), nullptr);
  EXPECT_EQ(Evaluate(*E), u"4");
}

TEST_F(CvxExpressionTest, ColumnsReportTheirRelationsAndAssignValues) {
  TExpr E = Sum(V(Col(u"x"), Int(u"1")), u"+");
  E->Prepare(Context, 0, nullptr);
  TCvxRltnIdxSet Set;
  TCvxDataValue V;
  // A bare cell has to be initialized before it is calculated into and released afterwards.
  TCvxDataType::InitValue(V);
  E->Calculate(V, Set);
  ReleaseValueCell(V);
  // Only the column x adds its relation. The literal adds none.
  EXPECT_EQ(Set, SingleRltnIdxSet(3));

  // The cast is valid because Col builds its expression around a simple factor.
  auto* X = static_cast<TCvxSimpleFactor*>(E->FirstFactor());
  EXPECT_EQ(X->RltnIdx(), 3);
  TValue Forty(Plain(ctInt64));
  Forty.Int(40);
  X->AssignValue(Forty.V, Forty.Type);
  // The assignment went to the column in the source, so the prepared expression now gives 40+1.
  EXPECT_EQ(Evaluate(*E), u"41");

  // This reference has never been prepared, so there is no column behind it to assign to.
  auto Unbound = TCvxSimpleFactor::CreateColumnReference(u"x");
  EXPECT_EQ(EngineCode([&] { Unbound->AssignValue(Forty.V, Forty.Type); }), CVX_INTERNAL_EXCEPTION);
}

TEST_F(CvxExpressionTest, OuterReferencesComeFromTheCallback) {
  TCvxSqlVariable Outer(u"o1", Plain(ctInt64, true));
  TValue Two(Plain(ctInt64, true));
  Two.Int(2);
  Outer.SetValue(Two.V, Two.Type);
  // Returning true means that the name was found and Var has been set. The callback also answers
  // to o1, the variable's own name, which is how the reference prints itself once bound.
  const TCheckForOuterReferenceEvent Callback = [&](const std::u16string& Name, TCvxSqlVariable*& Var) {
    if (Name != u"Q.k" && Name != u"o1") return false;
    Var = &Outer;
    return true;
  };

  TExpr E = Sum(V(Col(u"Q.k"), Col(u"x")), u"+");
  E->Prepare(Context, 0, Callback);
  EXPECT_TRUE(E->FirstFactor()->IsOuterReference());
  // k is 2 through the outer variable and x is 7 in the table.
  EXPECT_EQ(Evaluate(*E), u"9");
  EXPECT_EQ(E->SqlText(), u"o1 + ([x])");
  E->Prepare(Context, 0, Callback);  // a bound reference prepares again
  EXPECT_EQ(Evaluate(*E), u"9");

  TExpr All = Sum(V(Col(u"x"), Int(u"1")), u"+");
  // Marks x as an outer reference as well. Without a callback nobody can resolve it, so Prepare
  // fails although T has such a column.
  All->ConvertColumnsToOuterRefs();
  EXPECT_EQ(EngineCode([&] { All->Prepare(Context, 0, nullptr); }), 50);
}

TEST_F(CvxExpressionTest, DataFunctionsGetDefaultsAndPropagateNull) {
  TExpr Short = DataFuncCall(u"HexStr", [] {
    std::vector<TExpr> A;
    A.push_back(Int(u"255"));
    return A;
  }());
  TExpr Full = DataFuncCall(u"hexstr", [] {
    std::vector<TExpr> A;
    A.push_back(Int(u"255"));
    A.push_back(Int(u"0"));
    return A;
  }());
  // Runs a clone so that Short itself is still unprepared for the check that follows.
  const std::u16string Value = Run(Short->Clone());
  Short->Prepare(Context, 0, nullptr);
  // Prepare has added the missing second argument with its default 0, and both text forms now show
  // it. SQL writes the function name in capitals, the other form as it is declared.
  EXPECT_EQ(Short->SqlText(), u"HEXSTR(255, 0)");
  EXPECT_EQ(Short->CvpText(), u"HexStr(255, 0)");
  // Spelling out the default gives the same value as leaving it out, and the name is found in
  // lower case too.
  EXPECT_EQ(Run(std::move(Full)), Value);
  EXPECT_FALSE(Value.empty());
  EXPECT_TRUE(Short->IsConstant());

  TExpr Null = DataFuncCall(u"LeftStr", [] {
    std::vector<TExpr> A;
    A.push_back(Col(u"n"));
    A.push_back(Int(u"2"));
    return A;
  }());
  // One null argument is enough to make the result null, even though the count 2 is given.
  EXPECT_EQ(Run(std::move(Null)), u"<null>");

  TExpr Left = DataFuncCall(u"LeftStr", [] {
    std::vector<TExpr> A;
    A.push_back(Col(u"s"));
    A.push_back(Int(u"2"));
    return A;
  }());
  EXPECT_EQ(Run(Left->Clone()), u"He");
  // A call is constant only if its arguments are. The column s makes this one variable, unlike the
  // HexStr call above.
  EXPECT_FALSE(Left->IsConstant());

  // An untyped parameter takes the type of its position.
  TExpr WithParam = DataFuncCall(u"LeftStr", [&] {
    std::vector<TExpr> A;
    A.push_back(Col(u"s"));
    A.push_back(Param(u"len", Variables));
    return A;
  }());
  WithParam->Prepare(Context, 0, nullptr);
  // The variable had no type until Prepare gave it the one LeftStr declares for its second
  // parameter.
  EXPECT_EQ(Variables.FindVariable(u"len")->DataType(), TCvxDataType::GetCorvoPLDataType(ctLongInt));
}

TEST_F(CvxExpressionTest, TextForms) {
  TCvxSqlVariableList Vars;
  struct TCase {
    std::function<TExpr()> Build;
    std::u16string Sql;
    std::u16string Cvp;
  };
  // A sum is nested to the right, so a - b - c is held as a - (b + c) with the second operator
  // turned round: 10-4-3 becomes 10-(4+3) = 3. The SQL form repeats a literal as it was written,
  // while the other form prints its value, so 2.50 becomes 2.5 and 8:05:03.250 gains a leading
  // zero. A quote inside a string is doubled in SQL, and the other form switches to double quotes.
  const std::vector<TCase> Cases = {
      {[] { return Sum(V(Col(u"a"), Col(u"b"), Col(u"c")), u"--"); }, u"[a] - ([b] + ([c]))",
       u"${a} - (${b} + (${c}))"},
      {[] {
         // Built node by node: the first term carries the operator and owns the term to its right.
         auto T = TCvxTerm::CreateSimple(TCvxSimpleFactor::CreateColumnReference(u"a"));
         T->SetOp(dboMod);
         T->SetTerm(TCvxTerm::CreateSimple(TCvxSimpleFactor::CreateLiteral(u"3", ctInt64)));
         return TCvxExpression::CreateSimple(std::move(T));
       },
       u"[a] MOD 3", u"${a} mod 3"},
      {[] { return Neg(Col(u"a")); }, u"-([a])", u"-(${a})"},
      {[] { return Str(u"it's"); }, u"'it''s'", u"\"it's\""},
      {[] { return Str(u""); }, u"''", u"''"},
      {[] { return Lit(u"24.12.2020", ctDate); }, u"DATE'24.12.2020'", u"24.12.2020"},
      {[] { return Lit(u"8:05:03.250", ctTime); }, u"TIME'8:05:03.250'", u"08:05:03.250"},
      {[] { return Lit(u"2020-12-24 08:05", ctDateTime); }, u"TIMESTAMP'2020-12-24 08:05'",
       u"24.12.2020_08:05:00.000"},
      {[] { return Lit(u"True", ctBoolean); }, u"True", u"True"},
      {[] { return Lit(u"2.50", ctFloat); }, u"2.50", u"2.5"},
      {[] { return NullLit(); }, u"NULL", u"null"},
      {[&] { return Param(u"p", Vars); }, u":p", u""},
  };
  for (size_t I = 0; I < Cases.size(); ++I) {
    // None of these trees is prepared, so the texts must not depend on bound columns or variables.
    TExpr E = Cases[I].Build();
    EXPECT_EQ(E->SqlText(), Cases[I].Sql) << "case " << I;
    EXPECT_EQ(E->CvpText(), Cases[I].Cvp) << "case " << I;
  }
}

TEST(CvxExpressionValues, TextToValueAndBack) {
  struct TCase {
    TCvxColumnType Type;
    std::u16string Text;
    // The text after a round trip, which is the standard form and not necessarily the input:
    // 2020-12-24 and 12/24/2020 both come back as 24.12.2020, and 1:30 PM as 13:30:00.000.
    std::u16string Back;
  };
  const std::vector<TCase> Cases = {
      {ctString, u"abc", u"abc"},
      {ctWideString, u"\u0151", u"\u0151"},
      {ctFloat, u"1E20", u"1E20"},
      {ctFloat, u"0.25", u"0.25"},
      {ctBoolean, u"ja", u"True"},
      {ctBoolean, u"NEIN", u"False"},
      {ctDate, u"2020-12-24", u"24.12.2020"},
      {ctDate, u"12/24/2020", u"24.12.2020"},
      {ctTime, u"8:05:03.250", u"08:05:03.250"},
      {ctTime, u"1:30 PM", u"13:30:00.000"},
      {ctDateTime, u"24.12.2020_08:05:03.250", u"24.12.2020_08:05:03.250"},
      {ctInt16, u"-12", u"-12"},
      {ctInt64, u"9223372036854775807", u"9223372036854775807"},
      {ctGuid, u"{01234567-89AB-CDEF-0123-456789ABCDEF}", u"{01234567-89AB-CDEF-0123-456789ABCDEF}"},
      {14, u"whatever", u""},
  };
  for (const auto& C : Cases) {
    TCvxDataValue V;
    TCvxDataType::InitValue(V);
    const TCvxDataType* Type = nullptr;
    // Type is an output: TextToValue picks the full data type for the column type, and ValueToText
    // needs exactly that type to read the cell.
    TextToValue(C.Text, C.Type, V, false, Type);
    EXPECT_EQ(ValueToText(V, Type), C.Back) << "type " << C.Type;
    ReleaseValueCell(V);
  }

  TCvxDataValue V;
  TCvxDataType::InitValue(V);
  const TCvxDataType* Type = nullptr;
  TextToValue(u"AB", ctBlob, V, false, Type);
  // The length 6 is given because the expected bytes contain zeros, at which a plain C string
  // would end. Two zero bytes come first, then A and B at two bytes each.
  EXPECT_EQ(Type->GetAnsiString(V), std::string("\0\0A\0B\0", 6));
  ReleaseValueCell(V);

  EXPECT_EQ(EngineCode([] {
              TCvxDataValue G;
              TCvxDataType::InitValue(G);
              const TCvxDataType* T = nullptr;
              TextToValue(u"{bad}", ctGuid, G, false, T);
            }),
            46);
  TValue Null(Plain(ctInt64, true));
  Null.Null();
  EXPECT_EQ(ValueToText(Null.V, Null.Type), u"<null>");
  // This cell has been given neither a value nor null, and it prints as empty text, not as <null>.
  TValue Empty(Plain(ctInt64, true));
  EXPECT_EQ(ValueToText(Empty.V, Empty.Type), u"");
}

TEST(CvxExpressionStructure, EqualityAliasesTablesAndCopies) {
  // Column names are compared without regard to case.
  EXPECT_TRUE(Sum(V(Col(u"a"), Int(u"1")), u"+")->IsSyntacticallyEqual(*Sum(V(Col(u"A"), Int(u"1")), u"+")));
  // Tested in both directions, so that neither the longer nor the shorter chain passes by matching
  // only the part they share.
  EXPECT_FALSE(Sum(V(Col(u"a"), Col(u"b")), u"+")->IsSyntacticallyEqual(*Col(u"a")));
  EXPECT_FALSE(Col(u"a")->IsSyntacticallyEqual(*Sum(V(Col(u"a"), Col(u"b")), u"+")));
  EXPECT_FALSE(Sum(V(Col(u"a"), Int(u"1")), u"+")->IsSyntacticallyEqual(*Sum(V(Col(u"a"), Int(u"1")), u"-")));
  // A negated column and the same column in parentheses have the same shape apart from the sign.
  EXPECT_FALSE(Neg(Col(u"a"))->IsSyntacticallyEqual(*FromFactor(TCvxSimpleFactor::CreateExpression(Col(u"a")))));

  // Each table is listed once and in sorted order. A.x and a.y count as the same table.
  EXPECT_EQ(Sum(V(Col(u"B.x"), Col(u"A.x"), Col(u"a.y")), u"++")->InvolvedTables(), u"A,B");
  EXPECT_EQ(Col(u"x")->InvolvedTables(), u"");

  TExpr E = Sum(V(Col(u"t.x"), Col(u"tx.y"), Col(u"u.z")), u"++");
  E->ReplaceAlias(u"T", u"Real");
  // The alias matches in full and without regard to case: t is replaced, while tx, which merely
  // begins with it, is not.
  EXPECT_EQ(E->SqlText(), u"[Real.x] + ([tx.y] + ([u.z]))");

  EXPECT_TRUE(Col(u"x")->IsColumnName());
  EXPECT_TRUE(Int(u"1")->IsLiteral());
  EXPECT_EQ(Int(u"12")->LiteralValue(), u"12");
  // A sum of literals is constant but is not itself a literal, so it has no literal text.
  EXPECT_EQ(Sum(V(Int(u"1"), Int(u"2")), u"+")->LiteralValue(), u"");
  EXPECT_TRUE(Sum(V(Int(u"1"), Int(u"2")), u"+")->IsConstant());
  EXPECT_FALSE(Sum(V(Int(u"1"), Col(u"x")), u"+")->IsConstant());

  TFakeContext Context;
  Context.AddSource(u"T", 4).Add(u"x", Plain(ctInt64, true), u"5");
  TExpr Prepared = Sum(V(Col(u"x"), Int(u"1")), u"-");
  Prepared->Prepare(Context, 0, nullptr);
  TExpr Copy = Prepared->Clone();
  // The original is gone before the copy is evaluated, so the copy must not point into it. It also
  // needs no Prepare of its own: 5-1 gives 4.
  Prepared.reset();
  EXPECT_EQ(Evaluate(*Copy), u"4");
}

TEST(CvxExpressionStructure, TraversalIsPreOrder) {
  struct TCounter : TCvxSyntaxNodeVisitor {
    std::u16string Kinds;
    bool PerformOperation(TCvxSyntaxNode& Node) override {
      // Adds one letter per node in the order of the visits, with f for a factor that is not a
      // function.
      Kinds += dynamic_cast<TCvxExpression*>(&Node) ? u'E'
               : dynamic_cast<TCvxTerm*>(&Node)     ? u'T'
               : dynamic_cast<TCvxFunction*>(&Node) ? u'F'
                                                    : u'f';
      return true;
    }
  } Counter;
  TExpr E = Sum(V(Col(u"a"), FromFactor(TCvxSimpleFactor::CreateExpression(Col(u"b")))), u"+");
  E->TraverseDepthFirst(Counter);
  // Three groups of expression, term and factor: the sum with a, the nested rest with the
  // parenthesized factor, and the expression b inside it.
  EXPECT_EQ(Counter.Kinds, u"ETfETfETf");
}

TEST(CvxExpressionStructure, ValueSetTexts) {
  TCvxSqlValueSet Set;
  Set.AddExpression(Int(u"1"));
  Set.AddExpression(Str(u"a"));
  EXPECT_EQ(Set.SqlText(), u"(1, 'a')");
  // The other form leaves out the parentheses and keeps the single quotes, as the text contains
  // none itself.
  EXPECT_EQ(Set.CvpText(), u"1, 'a'");
  EXPECT_EQ(TCvxSqlValueSet::CreateCopy(Set)->ExpressionCount(), 2);
}

namespace {

// What a calculation gave: the error raised, or the result cell's bytes.
struct TArithmeticOutcome {
  // 0 means that no error was raised, and only then do the fields below Message describe a cell.
  int Code = 0;
  std::u16string Message;
  bool Assigned = false;
  int16_t ColumnType = 0;
  std::vector<uint8_t> Bytes;
  // Compares every field, so two outcomes match only if code, message, assigned flag, column type
  // and all bytes agree.
  bool operator==(const TArithmeticOutcome&) const = default;
};

TArithmeticOutcome CellOutcome(const TCvxDataValue& Cell) {
  TArithmeticOutcome Outcome;
  Outcome.Assigned = Cell.Assigned;
  Outcome.ColumnType = Cell.ColumnType;
  // The raw bytes are taken, not the value, so a difference that would vanish in a text or number
  // comparison still counts.
  Outcome.Bytes.assign(Cell.Number, Cell.Number + sizeof Cell.Number);
  return Outcome;
}

template <typename TFn>
TArithmeticOutcome OutcomeOf(TFn Fn) {
  // Fn has to calculate and copy the cell in one go, as its cells no longer exist once it has
  // returned or thrown.
  try {
    return Fn();
  } catch (const ECvxEngine& Error) {
    TArithmeticOutcome Raised;
    Raised.Code = Error.Code();
    Raised.Message = Error.Message();
    return Raised;
  } catch (const std::overflow_error&) {
    TArithmeticOutcome Raised;
    Raised.Code = 43;  // the expression names itself in the message
    return Raised;
  }
}

// An operand: a type, and a value of it given by Set (nil for null).
struct TArithmeticOperand {
  TType Type;
  // Writes the value or null into a cell of Type supplied by the caller. It can be called
  // repeatedly, so one operand serves many calculations.
  std::function<void(TValue&)> Set;
};

// Every integer width nullable or not, BOOLEAN and a float, each at its
// limits and beside them, zero and one, and null where the type holds it.
std::vector<TArithmeticOperand> ArithmeticOperands() {
  std::vector<TArithmeticOperand> Operands;
  for (TCvxColumnType Code : {ctByte, ctInt16, ctLongInt, ctInt64, ctRecordId})
    for (bool Nullable : {false, true}) {
      TType Type = Plain(Code, Nullable);
      const auto* Integer = static_cast<const TCvxIntegerType*>(Type);
      const int64_t Min = Integer->MinValue(), Max = Integer->MaxValue();
      for (int64_t X : {Min, Min + 1, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{2}, Max - 1, Max})
        if (X >= Min && X <= Max) Operands.push_back({Type, [X](TValue& V) { V.Int(X); }});
      // A type that is not nullable gets no null operand.
      if (Nullable) Operands.push_back({Type, [](TValue& V) { V.Null(); }});
    }
  for (int64_t X : {0, 1}) Operands.push_back({Plain(ctBoolean, true), [X](TValue& V) { V.Int(X); }});
  for (double X : {-2.5, 0.0, 3.0, 1e300})
    Operands.push_back({Plain(ctFloat, true), [X](TValue& V) { V.Dbl(X); }});
  Operands.push_back({Plain(ctFloat, true), [](TValue& V) { V.Null(); }});
  return Operands;
}

// The old evaluation of Left Op Right: the types' own dispatch into the type
// the types give the operation.
TArithmeticOutcome DispatchOutcome(TCvxDataBinaryOperator Op, const TArithmeticOperand& Left,
                                   const TArithmeticOperand& Right, TType ResultType) {
  return OutcomeOf([&] {
    // Fresh cells for each call, so nothing left over from an earlier calculation can show up in
    // the compared bytes.
    TValue A(Left.Type), B(Right.Type), R(ResultType);
    Left.Set(A);
    Right.Set(B);
    TCvxDataType::Calculate(Op, A.V, B.V, R.V, Left.Type, Right.Type, ResultType);
    return CellOutcome(R.V);
  });
}

}  // namespace

// Plus and minus (a chain of sums) and times (a chain of terms) of two
// parameters of every integer width, BOOLEAN and a float, at the limits,
// null and beyond the result's range on both sides, the parameters set anew
// before every calculation of one prepared expression: each calculation
// gives the bytes and errors the types' own dispatch gives for the same
// operands, and an expression the types refuse is refused at preparation.
TEST_F(CvxExpressionTest, ArithmeticOfParametersGivesWhatTheTypesDispatchGives) {
  const std::vector<TArithmeticOperand> Operands = ArithmeticOperands();
  std::vector<TType> Types;
  // Types are compared by address, which relies on Plain returning the same object for the same
  // arguments.
  for (const TArithmeticOperand& O : Operands)
    if (std::find(Types.begin(), Types.end(), O.Type) == Types.end()) Types.push_back(O.Type);
  int32_t Calculated = 0, Refused = 0, Raised = 0;
  for (TType LeftType : Types)
    for (TType RightType : Types)
      for (char16_t Op : {u'+', u'-', u'*'}) {
        const TCvxDataBinaryOperator Operator = Op == u'+' ? dboPlus : Op == u'-' ? dboMinus : dboMultiply;
        // Declared before the expression, whose parameters refer to these variables, so it
        // outlives the tree.
        TCvxSqlVariableList Vars;
        Vars.AddVariable(std::make_unique<TCvxSqlVariable>(u"a", LeftType));
        Vars.AddVariable(std::make_unique<TCvxSqlVariable>(u"b", RightType));
        TExpr E = Op == u'*' ? Product(V(Param(u"a", Vars), Param(u"b", Vars)), u"*")
                             : Sum(V(Param(u"a", Vars), Param(u"b", Vars)), std::u16string(1, Op));
        // Null means that the types do not support the operation. Prepare must then fail with code
        // 44, and there is nothing to calculate.
        TType ResultType = TCvxDataType::GetResultDataType(Operator, LeftType, RightType);
        const std::string Where = Utf16ToUtf8(LeftType->SqlName() + u" " + Op + u" " + RightType->SqlName());
        if (!ResultType) {
          EXPECT_EQ(EngineCode([&] { E->Prepare(Context, 0, nullptr); }), 44) << Where;
          ++Refused;
          continue;
        }
        E->Prepare(Context, 0, nullptr);
        // The result cells below are created with ResultType, so a different type in the
        // expression would make the comparison meaningless.
        ASSERT_EQ(E->DataType(), ResultType) << Where;
        for (const TArithmeticOperand& Left : Operands) {
          if (Left.Type != LeftType) continue;
          for (const TArithmeticOperand& Right : Operands) {
            if (Right.Type != RightType) continue;
            TValue A(LeftType), B(RightType);
            Left.Set(A);
            Right.Set(B);
            // Only the values change from here on. The expression is prepared once per pair of
            // types, so a kept value that wrongly survived a change would give the result of the
            // previous operands.
            Vars.GetVariable(0)->SetValue(A.V, LeftType);
            Vars.GetVariable(1)->SetValue(B.V, RightType);
            TArithmeticOutcome Expected = DispatchOutcome(Operator, Left, Right, ResultType);
            const TArithmeticOutcome Got = OutcomeOf([&] {
              TValue R(ResultType);
              E->Calculate(R.V);
              return CellOutcome(R.V);
            });
            // The text of an overflow error names the expression, which the direct dispatch does
            // not know. Taking over the message leaves the code to be compared, and an outcome
            // with another code still fails.
            if (Expected.Code == 43) Expected.Message = Got.Message;
            EXPECT_EQ(Got, Expected) << Where << ": " << Utf16ToUtf8(A.Str()) << " and " << Utf16ToUtf8(B.Str())
                                     << " gave code " << Got.Code << " " << Utf16ToUtf8(Got.Message);
            ++Calculated;
            if (Expected.Code != 0) ++Raised;
          }
        }
      }
  // The table reaches every path: results, errors and refusals.
  EXPECT_GT(Calculated, 10000);
  // Also makes sure that the comparison did not run on successful results alone.
  EXPECT_GT(Raised, 100);
  EXPECT_GT(Refused, 0);
}

// A chain of three: the accumulated step of a term chain and the nested
// rest of a sum take each step's own types, as the dispatch does step by
// step; one parameter is given another type between calculations and is read
// into the type it was prepared with.
TEST_F(CvxExpressionTest, ChainsOfThreeAndARetypedParameterGiveWhatTheDispatchGives) {
  const std::vector<TArithmeticOperand> Operands = ArithmeticOperands();
  // The left parameter is nullable and the right one is not, so null reaches the chain only from
  // the left.
  TType Small = Plain(ctInt16, true), Byte = Plain(ctByte);
  for (char16_t Op : {u'+', u'-', u'*'}) {
    const TCvxDataBinaryOperator Operator = Op == u'+' ? dboPlus : Op == u'-' ? dboMinus : dboMultiply;
    TCvxSqlVariableList Vars;
    Vars.AddVariable(std::make_unique<TCvxSqlVariable>(u"a", Small));
    Vars.AddVariable(std::make_unique<TCvxSqlVariable>(u"b", Byte));
    // a op (b op 2) for a sum, nested to the right as the parser builds it;
    // (a op b) op 2 for a term chain.
    TExpr E = Op == u'*' ? Product(V(Param(u"a", Vars), Param(u"b", Vars), Lit(u"2", ctByte)), u"**")
                         : Sum(V(Param(u"a", Vars), Param(u"b", Vars), Lit(u"2", ctByte)), std::u16string(2, Op));
    E->Prepare(Context, 0, nullptr);
    const TArithmeticOperand Two{Byte, [](TValue& V) { V.Int(2); }};
    // The builder inverts the rest's operator after a minus: a - (b + 2).
    const TCvxDataBinaryOperator InnerOperator = Op == u'-' ? dboPlus : Operator;
    // The type of the first step: a with b for a term chain, b with the literal 2 for a sum.
    const TType Inner = TCvxDataType::GetResultDataType(InnerOperator, Op == u'*' ? Small : Byte, Byte);
    for (const TArithmeticOperand& Left : Operands) {
      // The left parameter given another type, or its own, between runs.
      Vars.GetVariable(0)->SetDataType(Left.Type);
      TValue A(Left.Type);
      Left.Set(A);
      Vars.GetVariable(0)->SetValue(A.V, Left.Type);
      // 255 is the telling value: 255+2 is 257, which no longer fits into eight bits, so the type
      // of the inner step matters.
      for (int64_t X : {int64_t{0}, int64_t{1}, int64_t{255}}) {
        TValue B(Byte);
        B.Int(X);
        Vars.GetVariable(1)->SetValue(B.V, Byte);
        // The parameter as the factor reads it: converted into its prepared type.
        TArithmeticOutcome Expected = OutcomeOf([&] {
          TValue AsRead(Small);
          // Runs inside OutcomeOf, so an error raised by this conversion becomes the expected
          // outcome and the expression has to raise it too.
          Vars.GetVariable(0)->GetValueAs(AsRead.V, Small);
          // Captures AsRead by reference, so First may be used only inside this lambda.
          const TArithmeticOperand First{Small, [&](TValue& V) { Small->Assign(V.V, AsRead.V, Small); }};
          const TArithmeticOperand Second{Byte, [&](TValue& V) { V.Int(X); }};
          TValue Step(Inner);
          if (Op == u'*') {
            TValue Left2(Small), Right2(Byte);
            First.Set(Left2);
            Second.Set(Right2);
            // The term chain first multiplies a by b into Step, then Step by 2, each time with the
            // types of that step.
            TCvxDataType::Calculate(Operator, Left2.V, Right2.V, Step.V, Small, Byte, Inner);
            const TType Outer = TCvxDataType::GetResultDataType(Operator, Inner, Byte);
            TValue R(Outer), TwoValue(Byte);
            Two.Set(TwoValue);
            TCvxDataType::Calculate(Operator, Step.V, TwoValue.V, R.V, Inner, Byte, Outer);
            return CellOutcome(R.V);
          }
          TValue Right2(Byte), TwoValue(Byte), Left2(Small);
          Second.Set(Right2);
          Two.Set(TwoValue);
          First.Set(Left2);
          // The nested rest is calculated first and becomes the right operand of the outer step.
          // The reverse of the term chain, this decides which step can fail first.
          TCvxDataType::Calculate(InnerOperator, Right2.V, TwoValue.V, Step.V, Byte, Byte, Inner);
          const TType Outer = TCvxDataType::GetResultDataType(Operator, Small, Inner);
          TValue R(Outer);
          TCvxDataType::Calculate(Operator, Left2.V, Step.V, R.V, Small, Inner, Outer);
          return CellOutcome(R.V);
        });
        const TArithmeticOutcome Got = OutcomeOf([&] {
          // The result type was fixed by Prepare and stays the same although the left variable
          // changes its type between runs.
          TValue R(E->DataType());
          E->Calculate(R.V);
          return CellOutcome(R.V);
        });
        // As in the test of two parameters, only the code of an overflow can be compared.
        if (Expected.Code == 43) Expected.Message = Got.Message;
        EXPECT_EQ(Got, Expected) << Utf16ToUtf8(E->SqlText()) << " with " << Utf16ToUtf8(A.Str()) << " as "
                                 << Utf16ToUtf8(Left.Type->SqlName()) << " and " << X << " gave code " << Got.Code
                                 << " " << Utf16ToUtf8(Got.Message);
      }
    }
  }
}
