#include "engine/language/CvxExpression.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/CvxExpressionTestUtil.h"

namespace {

// A context with table T: x Int64 = 7, n Int64 null, s String = "Hello",
// b Boolean = true, d Date.
class CvxExpressionTest : public ::testing::Test {
 protected:
  CvxExpressionTest() {
    TFakeSource& T = Context.AddSource(u"T", 3);
    T.Add(u"x", Plain(ctInt64, true), u"7");
    T.Add(u"n", Plain(ctInt64, true), u"");
    T.Add(u"s", ::Str(20, true), u"Hello");
    T.Add(u"b", Plain(ctBoolean, true), u"True");
    T.Add(u"d", TCvxDataType::GetDateTimeType(ctDate, true, 0, 6), u"24.12.2020");
  }
  std::u16string Run(TExpr E) {
    E->Prepare(Context, 0, nullptr);
    return Evaluate(*E);
  }

  TFakeContext Context;
  TCvxSqlVariableList Variables;
};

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
    std::function<TExpr()> Build;
    std::u16string Result;
  };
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
  EXPECT_EQ(EngineCode([&] { NoList->Prepare(Context, 0, nullptr); }), 50);

  Variables.AddVariable(std::make_unique<TCvxSqlVariable>(u"p", Plain(ctInt64, true)));
  TExpr E = Sum(V(Param(u"P", Variables), Int(u"1")), u"+");
  E->Prepare(Context, 0, nullptr);
  EXPECT_EQ(EngineMessageOf([&] { Evaluate(*E); }), u"The expression does not evaluate to a value");
  EXPECT_EQ(EngineCode([&] { Evaluate(*E); }), 161);

  TValue Five(Plain(ctInt64, true));
  Five.Int(5);
  Variables.GetVariable(0)->SetValue(Five.V, Five.Type);
  EXPECT_EQ(Evaluate(*E), u"6");

  TExpr Fresh = Param(u"q", Variables);
  Fresh->Prepare(Context, 0, nullptr);
  EXPECT_EQ(Variables.Count(), 2);
  EXPECT_EQ(Fresh->DataType(), nullptr);  // created without a type
}

TEST_F(CvxExpressionTest, ColumnsReportTheirRelationsAndAssignValues) {
  TExpr E = Sum(V(Col(u"x"), Int(u"1")), u"+");
  E->Prepare(Context, 0, nullptr);
  TCvxRltnIdxSet Set;
  TCvxDataValue V;
  TCvxDataType::InitValue(V);
  E->Calculate(V, Set);
  ReleaseValueCell(V);
  EXPECT_EQ(Set, SingleRltnIdxSet(3));

  auto* X = static_cast<TCvxSimpleFactor*>(E->FirstFactor());
  EXPECT_EQ(X->RltnIdx(), 3);
  TValue Forty(Plain(ctInt64));
  Forty.Int(40);
  X->AssignValue(Forty.V, Forty.Type);
  EXPECT_EQ(Evaluate(*E), u"41");

  auto Unbound = TCvxSimpleFactor::CreateColumnReference(u"x");
  EXPECT_EQ(EngineCode([&] { Unbound->AssignValue(Forty.V, Forty.Type); }), CVX_INTERNAL_EXCEPTION);
}

TEST_F(CvxExpressionTest, OuterReferencesComeFromTheCallback) {
  TCvxSqlVariable Outer(u"o1", Plain(ctInt64, true));
  TValue Two(Plain(ctInt64, true));
  Two.Int(2);
  Outer.SetValue(Two.V, Two.Type);
  const TCheckForOuterReferenceEvent Callback = [&](const std::u16string& Name, TCvxSqlVariable*& Var) {
    if (Name != u"Q.k" && Name != u"o1") return false;
    Var = &Outer;
    return true;
  };

  TExpr E = Sum(V(Col(u"Q.k"), Col(u"x")), u"+");
  E->Prepare(Context, 0, Callback);
  EXPECT_TRUE(E->FirstFactor()->IsOuterReference());
  EXPECT_EQ(Evaluate(*E), u"9");
  EXPECT_EQ(E->SqlText(), u"o1 + ([x])");
  E->Prepare(Context, 0, Callback);  // a bound reference prepares again
  EXPECT_EQ(Evaluate(*E), u"9");

  TExpr All = Sum(V(Col(u"x"), Int(u"1")), u"+");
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
  const std::u16string Value = Run(Short->Clone());
  Short->Prepare(Context, 0, nullptr);
  EXPECT_EQ(Short->SqlText(), u"HEXSTR(255, 0)");
  EXPECT_EQ(Short->CvpText(), u"HexStr(255, 0)");
  EXPECT_EQ(Run(std::move(Full)), Value);
  EXPECT_FALSE(Value.empty());
  EXPECT_TRUE(Short->IsConstant());

  TExpr Null = DataFuncCall(u"LeftStr", [] {
    std::vector<TExpr> A;
    A.push_back(Col(u"n"));
    A.push_back(Int(u"2"));
    return A;
  }());
  EXPECT_EQ(Run(std::move(Null)), u"<null>");

  TExpr Left = DataFuncCall(u"LeftStr", [] {
    std::vector<TExpr> A;
    A.push_back(Col(u"s"));
    A.push_back(Int(u"2"));
    return A;
  }());
  EXPECT_EQ(Run(Left->Clone()), u"He");
  EXPECT_FALSE(Left->IsConstant());

  // An untyped parameter takes the type of its position.
  TExpr WithParam = DataFuncCall(u"LeftStr", [&] {
    std::vector<TExpr> A;
    A.push_back(Col(u"s"));
    A.push_back(Param(u"len", Variables));
    return A;
  }());
  WithParam->Prepare(Context, 0, nullptr);
  EXPECT_EQ(Variables.FindVariable(u"len")->DataType(), TCvxDataType::GetCorvoPLDataType(ctLongInt));
}

TEST_F(CvxExpressionTest, TextForms) {
  TCvxSqlVariableList Vars;
  struct TCase {
    std::function<TExpr()> Build;
    std::u16string Sql;
    std::u16string Cvp;
  };
  const std::vector<TCase> Cases = {
      {[] { return Sum(V(Col(u"a"), Col(u"b"), Col(u"c")), u"--"); }, u"[a] - ([b] + ([c]))",
       u"${a} - (${b} + (${c}))"},
      {[] {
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
    TExpr E = Cases[I].Build();
    EXPECT_EQ(E->SqlText(), Cases[I].Sql) << "case " << I;
    EXPECT_EQ(E->CvpText(), Cases[I].Cvp) << "case " << I;
  }
}

TEST(CvxExpressionValues, TextToValueAndBack) {
  struct TCase {
    TCvxColumnType Type;
    std::u16string Text;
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
    TextToValue(C.Text, C.Type, V, false, Type);
    EXPECT_EQ(ValueToText(V, Type), C.Back) << "type " << C.Type;
    ReleaseValueCell(V);
  }

  TCvxDataValue V;
  TCvxDataType::InitValue(V);
  const TCvxDataType* Type = nullptr;
  TextToValue(u"AB", ctBlob, V, false, Type);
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
  TValue Empty(Plain(ctInt64, true));
  EXPECT_EQ(ValueToText(Empty.V, Empty.Type), u"");
}

TEST(CvxExpressionStructure, EqualityAliasesTablesAndCopies) {
  EXPECT_TRUE(Sum(V(Col(u"a"), Int(u"1")), u"+")->IsSyntacticallyEqual(*Sum(V(Col(u"A"), Int(u"1")), u"+")));
  EXPECT_FALSE(Sum(V(Col(u"a"), Col(u"b")), u"+")->IsSyntacticallyEqual(*Col(u"a")));
  EXPECT_FALSE(Col(u"a")->IsSyntacticallyEqual(*Sum(V(Col(u"a"), Col(u"b")), u"+")));
  EXPECT_FALSE(Sum(V(Col(u"a"), Int(u"1")), u"+")->IsSyntacticallyEqual(*Sum(V(Col(u"a"), Int(u"1")), u"-")));
  EXPECT_FALSE(Neg(Col(u"a"))->IsSyntacticallyEqual(*FromFactor(TCvxSimpleFactor::CreateExpression(Col(u"a")))));

  EXPECT_EQ(Sum(V(Col(u"B.x"), Col(u"A.x"), Col(u"a.y")), u"++")->InvolvedTables(), u"A,B");
  EXPECT_EQ(Col(u"x")->InvolvedTables(), u"");

  TExpr E = Sum(V(Col(u"t.x"), Col(u"tx.y"), Col(u"u.z")), u"++");
  E->ReplaceAlias(u"T", u"Real");
  EXPECT_EQ(E->SqlText(), u"[Real.x] + ([tx.y] + ([u.z]))");

  EXPECT_TRUE(Col(u"x")->IsColumnName());
  EXPECT_TRUE(Int(u"1")->IsLiteral());
  EXPECT_EQ(Int(u"12")->LiteralValue(), u"12");
  EXPECT_EQ(Sum(V(Int(u"1"), Int(u"2")), u"+")->LiteralValue(), u"");
  EXPECT_TRUE(Sum(V(Int(u"1"), Int(u"2")), u"+")->IsConstant());
  EXPECT_FALSE(Sum(V(Int(u"1"), Col(u"x")), u"+")->IsConstant());

  TFakeContext Context;
  Context.AddSource(u"T", 4).Add(u"x", Plain(ctInt64, true), u"5");
  TExpr Prepared = Sum(V(Col(u"x"), Int(u"1")), u"-");
  Prepared->Prepare(Context, 0, nullptr);
  TExpr Copy = Prepared->Clone();
  Prepared.reset();
  EXPECT_EQ(Evaluate(*Copy), u"4");
}

TEST(CvxExpressionStructure, TraversalIsPreOrder) {
  struct TCounter : TCvxSyntaxNodeVisitor {
    std::u16string Kinds;
    bool PerformOperation(TCvxSyntaxNode& Node) override {
      Kinds += dynamic_cast<TCvxExpression*>(&Node) ? u'E'
               : dynamic_cast<TCvxTerm*>(&Node)     ? u'T'
               : dynamic_cast<TCvxFunction*>(&Node) ? u'F'
                                                    : u'f';
      return true;
    }
  } Counter;
  TExpr E = Sum(V(Col(u"a"), FromFactor(TCvxSimpleFactor::CreateExpression(Col(u"b")))), u"+");
  E->TraverseDepthFirst(Counter);
  EXPECT_EQ(Counter.Kinds, u"ETfETfETf");
}

TEST(CvxExpressionStructure, ValueSetTexts) {
  TCvxSqlValueSet Set;
  Set.AddExpression(Int(u"1"));
  Set.AddExpression(Str(u"a"));
  EXPECT_EQ(Set.SqlText(), u"(1, 'a')");
  EXPECT_EQ(Set.CvpText(), u"1, 'a'");
  EXPECT_EQ(TCvxSqlValueSet::CreateCopy(Set)->ExpressionCount(), 2);
}
