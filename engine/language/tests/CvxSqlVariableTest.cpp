#include "CvxSqlVariable.h"

#include <gtest/gtest.h>

#include "testing/CvxDataTestUtil.h"

namespace {

TType Int64Type() { return TCvxDataType::GetCorvoPLDataType(ctInt64); }
TType TextType() { return TCvxDataType::GetCorvoPLDataType(ctWideString); }

}  // namespace

TEST(CvxSqlVariable, SetGetAndConvert) {
  TCvxSqlVariable Var(u"p", Int64Type());
  EXPECT_FALSE(Var.Value().Assigned);
  EXPECT_EQ(Var.ColumnType(), ctInt64);
  TValue In(Plain(ctInt16));
  In.Int(42);
  Var.SetValue(In.V, In.Type);
  EXPECT_EQ(Int64Type()->GetInteger(Var.Value()), 42);

  TValue Out(Int64Type());
  Var.GetValue(Out.V);
  EXPECT_EQ(Int64Type()->GetInteger(Out.V), 42);

  TValue AsFloat(Plain(ctFloat, true));
  Var.GetValueAs(AsFloat.V, AsFloat.Type);
  EXPECT_EQ(AsFloat.Type->GetDouble(AsFloat.V), 42.0);
  TValue AsText(TextType());
  EXPECT_EQ(EngineCode([&] { Var.GetValueAs(AsText.V, TextType()); }), 44);  // only explicitly

  Var.SetNull();
  EXPECT_TRUE(Int64Type()->IsNull(Var.Value()));
  Var.Clear();
  EXPECT_FALSE(Var.Value().Assigned);
}

TEST(CvxSqlVariable, AssignValueConvertsExplicitly) {
  TCvxSqlVariable Source(u"s", TextType());
  TValue Text(TextType());
  Text.Text(u"17");
  Source.SetValue(Text.V, Text.Type);

  TCvxSqlVariable Target(u"t", Int64Type());
  Target.AssignValue(Source);
  EXPECT_EQ(Int64Type()->GetInteger(Target.Value()), 17);

  TCvxSqlVariable Unset(u"u", TextType());
  Target.AssignValue(Unset);
  EXPECT_FALSE(Target.Value().Assigned);
}

TEST(CvxSqlVariable, UnassignedValueStaysUnassignedWhenReadAs) {
  TCvxSqlVariable Var(u"p", Int64Type());
  TValue Out(TextType());
  Out.Text(u"old");
  Var.GetValueAs(Out.V, TextType());
  EXPECT_FALSE(Out.V.Assigned);
}

TEST(CvxSqlVariable, UntypedVariable) {
  TCvxSqlVariable Var(u"Param1", nullptr);
  EXPECT_EQ(Var.ColumnType(), -99);
  Var.SetNull();  // nothing without a type
  Var.Clear();
  TValue Out(Int64Type());
  EXPECT_EQ(EngineCode([&] { Var.GetValue(Out.V); }), 144);
  EXPECT_EQ(EngineCode([&] { Var.SetValue(Out.V, Out.Type); }), 144);
  EXPECT_EQ(EngineCode([&] { Var.GetValueAs(Out.V, Out.Type); }), 144);
  TCvxSqlVariable Typed(u"t", Int64Type());
  EXPECT_EQ(EngineCode([&] { Typed.AssignValue(Var); }), 144);
  try {
    Var.GetValue(Out.V);
  } catch (const ECvxEngine& E) {
    EXPECT_NE(E.Message().find(u"Param1"), std::u16string::npos);
  }

  Var.SetDataType(Int64Type());
  EXPECT_EQ(Var.ColumnType(), ctInt64);
  EXPECT_FALSE(Var.Value().Assigned);
}

TEST(CvxSqlVariable, SetDataTypeReleasesTheValue) {
  TCvxSqlVariable Var(u"p", TextType());
  TValue Text(TextType());
  Text.Text(u"a longer text that lives in a buffer");
  Var.SetValue(Text.V, Text.Type);
  Var.SetDataType(Int64Type());
  EXPECT_FALSE(Var.Value().Assigned);
  EXPECT_EQ(Var.DataType(), Int64Type());
}

TEST(CvxSqlVariableList, FindCopyAndClone) {
  TCvxSqlVariableList List;
  List.AddVariable(std::make_unique<TCvxSqlVariable>(u"Alpha", Int64Type()));
  List.AddVariable(std::make_unique<TCvxSqlVariable>(u"beta", nullptr));
  List.AddVariable(std::make_unique<TCvxSqlVariable>(u"ALPHA", TextType()));
  EXPECT_EQ(List.Count(), 3);
  EXPECT_EQ(List.FindVariable(u"alpha"), List.GetVariable(0));
  EXPECT_EQ(List.FindVariable(u"BETA"), List.GetVariable(1));
  EXPECT_EQ(List.FindVariable(u"gamma"), nullptr);

  TValue In(Int64Type());
  In.Int(5);
  List.GetVariable(0)->SetValue(In.V, In.Type);

  auto Copy = TCvxSqlVariableList::CreateCopy(List);
  ASSERT_EQ(Copy->Count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(Copy->GetVariable(i), List.GetVariable(i));
    EXPECT_EQ(Copy->GetVariable(i)->Name(), List.GetVariable(i)->Name());
    EXPECT_EQ(Copy->GetVariable(i)->DataType(), List.GetVariable(i)->DataType());
    EXPECT_FALSE(Copy->GetVariable(i)->Value().Assigned);
  }
  EXPECT_TRUE(List.GetVariable(0)->Value().Assigned);
}
