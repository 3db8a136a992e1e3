/*
 * Exercises a typed variable through its life: a stored value is converted into the variable's own
 * type, read back in that type or another, then nulled, cleared or dropped by a change of type.
 * Operations that must be refused are checked by the code EngineCode returns. Further tests cover
 * a list of variables, searched by name and copied without values, and the in-place read, whose
 * cell is compared with what the copying conversion gives.
 */
#include "CvxSqlVariable.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/CvxDataTestUtil.h"

namespace {

TType Int64Type() { return TCvxDataType::GetCorvoPLDataType(ctInt64); }
TType TextType() { return TCvxDataType::GetCorvoPLDataType(ctWideString); }

}  // namespace

TEST(CvxSqlVariable, SetGetAndConvert) {
  TCvxSqlVariable Var(u"p", Int64Type());
  EXPECT_FALSE(Var.Value().Assigned);
  EXPECT_EQ(Var.ColumnType(), ctInt64);
  // The input cell is 16-bit and the variable 64-bit, so SetValue has to convert; the Int64 type
  // can then read the stored cell directly.
  TValue In(Plain(ctInt16));
  In.Int(42);
  Var.SetValue(In.V, In.Type);
  EXPECT_EQ(Int64Type()->GetInteger(Var.Value()), 42);

  TValue Out(Int64Type());
  Var.GetValue(Out.V);
  EXPECT_EQ(Int64Type()->GetInteger(Out.V), 42);

  // GetValueAs performs implicit conversions only: integer 42 becomes 42.0, while the
  // integer-to-text read below ends with code 44.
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
  // Text to integer is accepted here because AssignValue converts explicitly, which GetValueAs
  // does not.
  Target.AssignValue(Source);
  EXPECT_EQ(Int64Type()->GetInteger(Target.Value()), 17);

  TCvxSqlVariable Unset(u"u", TextType());
  // Target still holds 17, so this shows that an unset source removes the old value instead of
  // leaving it.
  Target.AssignValue(Unset);
  EXPECT_FALSE(Target.Value().Assigned);
}

TEST(CvxSqlVariable, UnassignedValueStaysUnassignedWhenReadAs) {
  TCvxSqlVariable Var(u"p", Int64Type());
  TValue Out(TextType());
  // The old text lets the test tell a target that was reset from one left untouched. No conversion
  // error arises either, although an assigned integer could not be read as text this way.
  Out.Text(u"old");
  Var.GetValueAs(Out.V, TextType());
  EXPECT_FALSE(Out.V.Assigned);
}

TEST(CvxSqlVariable, UntypedVariable) {
  TCvxSqlVariable Var(u"Param1", nullptr);
  // Without a type the column type reads as -99. SetNull and Clear return quietly, but reading or
  // writing a value fails with 144, and so does assigning from such a variable to a typed one.
  EXPECT_EQ(Var.ColumnType(), -99);
  Var.SetNull();  // nothing without a type
  Var.Clear();
  TValue Out(Int64Type());
  EXPECT_EQ(EngineCode([&] { Var.GetValue(Out.V); }), 144);
  EXPECT_EQ(EngineCode([&] { Var.SetValue(Out.V, Out.Type); }), 144);
  EXPECT_EQ(EngineCode([&] { Var.GetValueAs(Out.V, Out.Type); }), 144);
  TCvxSqlVariable Typed(u"t", Int64Type());
  EXPECT_EQ(EngineCode([&] { Typed.AssignValue(Var); }), 144);
  // The code was checked above; this block looks only at the message, which must name the
  // variable.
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
  // The old cell is laid out for text and cannot serve an integer type, so a change of type has to
  // drop the value.
  Var.SetDataType(Int64Type());
  EXPECT_FALSE(Var.Value().Assigned);
  // Types are compared by pointer, so GetCorvoPLDataType must return the same object each time for
  // one code.
  EXPECT_EQ(Var.DataType(), Int64Type());
}

TEST(CvxSqlVariableList, FindCopyAndClone) {
  TCvxSqlVariableList List;
  List.AddVariable(std::make_unique<TCvxSqlVariable>(u"Alpha", Int64Type()));
  List.AddVariable(std::make_unique<TCvxSqlVariable>(u"beta", nullptr));
  // Differs from the first name only in case: the list accepts it, and the search below returns
  // the earlier entry.
  List.AddVariable(std::make_unique<TCvxSqlVariable>(u"ALPHA", TextType()));
  EXPECT_EQ(List.Count(), 3);
  EXPECT_EQ(List.FindVariable(u"alpha"), List.GetVariable(0));
  EXPECT_EQ(List.FindVariable(u"BETA"), List.GetVariable(1));
  EXPECT_EQ(List.FindVariable(u"gamma"), nullptr);

  TValue In(Int64Type());
  In.Int(5);
  List.GetVariable(0)->SetValue(In.V, In.Type);

  // Variable 0 holds 5 in the source, yet its copy must be unassigned: names and types are copied,
  // a null type included, but no values.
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

namespace {

// A variable's cell as a comparable record: the code, the assignment and the
// inline bytes, or the text of a string type.
std::string CellImage(const TCvxDataValue& Cell, TType Type) {
  std::string Image = std::to_string(Cell.ColumnType) + (Cell.Assigned ? "+" : "-");
  // Contents left in an unassigned cell do not count, so two unset cells of one type compare
  // equal.
  if (!Cell.Assigned) return Image;
  if (CvxData::IsStringType(Type)) {
    // A null has no quotes in the image, so it differs from the text 'null'.
    if (Type->IsNull(Cell)) return Image + "null";
    std::u16string Text;
    Type->GetWideString(Cell, Text);
    return Image + "'" + Utf16ToUtf8(Text) + "'";
  }
  for (uint8_t Byte : Cell.Number) Image += std::to_string(Byte) + ",";
  return Image;
}

}  // namespace

// A variable's value read in place: for every integer width nullable or not,
// BOOLEAN, a record number, a float, ANSI and wide texts, each at its limits,
// null, unset, as a reference to another value and (a text) longer than its
// type, asked in its own type and in another, each case after the last: the
// value is read in place exactly where the conversion would copy it
// unchanged, and then holds what the conversion gives; the same integer read
// into its own type gives the bytes the general conversion gives.
TEST(CvxSqlVariable, AValueIsReadInPlaceExactlyWhereTheConversionWouldCopyIt) {
  enum TForm { fmValue, fmNull, fmUnset, fmReference, fmTooLong };
  // Set is called only for fmValue and fmReference, so the other forms may pass nullptr. InPlace
  // is the expected answer of ValueAsIs.
  struct TCase {
    TType Type;
    std::function<void(TValue&)> Set;
    TForm Form;
    bool InPlace;
  };
  std::vector<TCase> Cases;
  for (TCvxColumnType Code : {ctByte, ctInt16, ctLongInt, ctInt64})
    for (bool Nullable : {false, true}) {
      TType Type = Plain(Code, Nullable);
      const auto* Integer = static_cast<const TCvxIntegerType*>(Type);
      for (int64_t X : {Integer->MinValue(), Integer->MinValue() + 1, int64_t{0}, Integer->MaxValue() - 1,
                        Integer->MaxValue()})
        Cases.push_back({Type, [X](TValue& V) { V.Int(X); }, fmValue, true});
      Cases.push_back({Type, [](TValue& V) { V.Int(1); }, fmReference, false});
      Cases.push_back({Type, nullptr, fmUnset, false});
      if (Nullable) Cases.push_back({Type, nullptr, fmNull, false});
    }
  for (bool Nullable : {false, true}) {
    // These values match the variable's type exactly and still must not be read in place, so equal
    // types alone are not enough.
    Cases.push_back({Plain(ctBoolean, Nullable), [](TValue& V) { V.Int(1); }, fmValue, false});
    Cases.push_back({Plain(ctRecordId, Nullable), [](TValue& V) { V.Int(7); }, fmValue, false});
    Cases.push_back({Plain(ctFloat, Nullable), [](TValue& V) { V.Dbl(-1.5); }, fmValue, false});
    // Lengths 0, 1 and 10; the last fills the type completely.
    for (const char16_t* Text : {u"", u"a", u"0123456789"})
      Cases.push_back({Str(10, Nullable), [Text](TValue& V) { V.Text(Text); }, fmValue, true});
    Cases.push_back({Str(10, Nullable), nullptr, fmTooLong, false});
    Cases.push_back({Str(10, Nullable), nullptr, fmUnset, false});
    Cases.push_back({WStr(10, Nullable), [](TValue& V) { V.Text(u"wide"); }, fmValue, false});
  }
  Cases.push_back({Str(10, true), nullptr, fmNull, false});
  TType Other = Plain(ctInt64, true);
  // One variable serves every case, retyped from the last one's type.
  TCvxSqlVariable Var(u"p", nullptr);
  for (size_t I = 0; I < Cases.size(); ++I) {
    const TCase& Case = Cases[I];
    Var.SetDataType(Case.Type);
    // Long must hold the 34-character text used by fmTooLong, which fits its 40 characters but not
    // the variable's 10.
    TValue Given(Case.Type), Target(Case.Type), Long(Str(40, Case.Type->Nullable()));
    switch (Case.Form) {
      case fmValue:
        Case.Set(Given);
        Var.SetValue(Given.V, Case.Type);
        break;
      case fmNull:
        Var.SetNull();
        break;
      case fmUnset:
        break;
      case fmReference:
        Case.Set(Target);
        Case.Type->SetReference(Var.Value(), Target.V, Case.Type);
        break;
      case fmTooLong:
        // A text of the same code and layout longer than the variable's type.
        Long.Text(u"a text of more than ten characters");
        // Copies the cell directly, because SetValue would convert it to the variable's type.
        // InitValue then resets Long.V, leaving the text to the variable alone.
        Var.Value() = Long.V;
        TCvxDataType::InitValue(Long.V);
        break;
    }
    const TCvxDataValue* AsIs = Var.ValueAsIs(Case.Type);
    EXPECT_EQ(AsIs != nullptr, Case.InPlace) << "case " << I;
    if (AsIs) {
      // The result must be the variable's own cell, not a copy with equal contents.
      EXPECT_EQ(AsIs, &Var.Value()) << "case " << I;
      TValue Converted(Case.Type);
      Var.GetValueAs(Converted.V, Case.Type);
      EXPECT_EQ(CellImage(*AsIs, Case.Type), CellImage(Converted.V, Case.Type)) << "case " << I;
    }
    // Other is nullable Int64; when the case has that very type, ctInt16 is asked for instead so
    // that the types still differ.
    EXPECT_EQ(Var.ValueAsIs(Other == Case.Type ? Plain(ctInt16) : Other), nullptr) << "case " << I;
    EXPECT_EQ(Var.ValueAsIs(nullptr), nullptr) << "case " << I;
    if (CvxData::IsIntegerType(Case.Type) && Case.Form != fmTooLong) {
      TValue Read(Case.Type), General(Case.Type);
      Var.GetValueAs(Read.V, Case.Type);
      // Convert is skipped for an unset variable, so Read must then match a freshly made cell.
      if (Var.Value().Assigned) TCvxDataType::Convert(Var.Value(), General.V, Case.Type, Case.Type, false);
      EXPECT_EQ(CellImage(Read.V, Case.Type), CellImage(General.V, Case.Type)) << "case " << I;
    }
    // Runs while Target is still alive, so a reference to it does not last into the next case.
    Var.Clear();
  }
}
