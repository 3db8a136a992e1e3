#include "CvxDefinitions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CvxFakeExpressions.h"
#include "platform/text/Unicode.h"

namespace {

struct TLevelSpec {
  int FieldNo;
  bool Descending;
  int Size = 4;
  int Type = 16;
};

std::unique_ptr<TCvxSortDef> SortDef(std::initializer_list<TLevelSpec> Levels, bool Unique = false) {
  auto Def = std::make_unique<TCvxSortDef>(u"I", u"spec", Unique, false);
  for (const TLevelSpec& L : Levels) {
    TCvxSortLevel& Item = Def->Items[Def->LevelCount++];
    Item.FieldNo = static_cast<int16_t>(L.FieldNo);
    Item.Descending = L.Descending;
    Item.Size = static_cast<int16_t>(L.Size);
    Item.ColumnType = static_cast<int8_t>(L.Type);
  }
  return Def;
}

std::unique_ptr<TCvxSortDef> CalculatedDef(const std::u16string& Source, int Size = 12, int Type = 1) {
  auto Def = std::make_unique<TCvxSortDef>(u"C", std::make_unique<TFakeCalculation>(Source), false);
  Def->LevelCount = 1;
  Def->Items[0].Size = static_cast<int16_t>(Size);
  Def->Items[0].ColumnType = static_cast<int8_t>(Type);
  return Def;
}

}  // namespace

TEST(CvxSortDef, ConditionEvaluatesWithAnEmptySet) {
  TFakeCondition Yes(u"a > 1"), No(u"a > 1", tesCorvoSQL, false);
  EXPECT_TRUE(Yes.Evaluate());
  EXPECT_FALSE(No.Evaluate());
  auto Copy = Yes.Clone();
  EXPECT_EQ(Copy->Source(), u"a > 1");
}

TEST(CvxSortDef, CalculationCopyKeepsOnlyTheSource) {
  TFakeCalculation Calc(u"x + 1");
  Calc.Prepare(3, 0);
  Calc.ForceResultType(reinterpret_cast<CvxData::TCvxDataType*>(&Calc));
  auto Copy = Calc.Clone();
  EXPECT_EQ(Copy->Source(), u"x + 1");
  EXPECT_TRUE(IsEmptyRltnIdxSet(Copy->UsedRelations()));
  EXPECT_EQ(Copy->ResultType(), nullptr);
  EXPECT_TRUE(RltnIdxInSet(Calc.UsedRelations(), 3));
}

TEST(CvxSortDef, Covers) {
  const int A = 1, B = 2;
  struct Case {
    const char* Name;
    std::unique_ptr<TCvxSortDef> Existing, Wanted;
    bool AllowReverse, Expected, Reverse;
  } Cases[] = {
      {"prefix", SortDef({{A, false}, {B, false}}), SortDef({{A, false}}), false, true, false},
      {"longer wanted", SortDef({{A, false}}), SortDef({{A, false}, {B, false}}), false, false, false},
      {"other field", SortDef({{A, false}}), SortDef({{B, false}}), true, false, false},
      {"reversed", SortDef({{A, false}, {B, true}}), SortDef({{A, true}, {B, false}}), true, true, true},
      {"reverse refused", SortDef({{A, false}, {B, true}}), SortDef({{A, true}, {B, false}}), false, false, false},
      {"mixed", SortDef({{A, false}, {B, true}}), SortDef({{A, true}, {B, true}}), true, false, true},
      {"sizes ignored", SortDef({{A, false, 8}}), SortDef({{A, false, 2, 1}}), false, true, false},
      {"calculated same", CalculatedDef(u"x"), CalculatedDef(u"x"), false, true, false},
      {"calculated other", CalculatedDef(u"x"), CalculatedDef(u"y"), false, false, false},
      {"calculated vs levels", CalculatedDef(u"x"), SortDef({{A, false}}), false, false, false},
  };
  for (const auto& c : Cases) {
    bool Reverse = !c.Reverse;
    EXPECT_EQ(c.Existing->Covers(*c.Wanted, c.AllowReverse, Reverse), c.Expected) << c.Name;
    if (c.Expected) {
      EXPECT_EQ(Reverse, c.Reverse) << c.Name;
    }
  }
}

TEST(CvxSortDef, SameSortDefAndEquals) {
  auto Def = SortDef({{1, false}, {3, true}});
  bool Reverse = true;
  EXPECT_TRUE(Def->Equals(*SortDef({{1, false}, {3, true}}), true, Reverse));
  EXPECT_FALSE(Reverse);
  EXPECT_FALSE(SameSortDef(*Def, *SortDef({{1, false}, {3, false}})));
  EXPECT_FALSE(SameSortDef(*Def, *SortDef({{1, false}, {3, true, 8}})));
  EXPECT_FALSE(SameSortDef(*Def, *SortDef({{1, false}, {3, true}}, true)));
  EXPECT_FALSE(SameSortDef(*Def, *SortDef({{1, false}})));
  EXPECT_TRUE(SameSortDef(*CalculatedDef(u"x", 4), *CalculatedDef(u"x", 9)));
  EXPECT_FALSE(SameSortDef(*CalculatedDef(u"x"), *CalculatedDef(u"X")));
  EXPECT_TRUE(SortDefHasField(*Def, 3));
  EXPECT_FALSE(SortDefHasField(*Def, 2));
  EXPECT_FALSE(SortDefHasField(*CalculatedDef(u"x"), 0));
}

TEST(CvxSortDef, CopyClonesTheCalculationButNotTheSpecification) {
  auto Def = SortDef({{2, true, 6, 1}}, true);
  Def->IsVarSize = true;
  Def->SetSize(10);
  TCvxSortDef Copy(*Def);
  EXPECT_TRUE(SameSortDef(Copy, *Def));
  EXPECT_EQ(Copy.Size(), 10);
  EXPECT_EQ(Copy.Name(), u"I");
  EXPECT_EQ(Def->Source(), u"spec");
  EXPECT_EQ(Copy.Source(), u"");

  auto Calc = CalculatedDef(u"upper(x)");
  auto Clone = Calc->Clone();
  auto& CalcCopy = dynamic_cast<TCvxSortDef&>(*Clone);
  ASSERT_NE(CalcCopy.Calculation(), nullptr);
  EXPECT_NE(CalcCopy.Calculation(), Calc->Calculation());
  EXPECT_EQ(CalcCopy.Source(), u"upper(x)");
  CalcCopy.Clear();
  EXPECT_FALSE(CalcCopy.IsCalculated);
  EXPECT_EQ(CalcCopy.Calculation(), nullptr);
  EXPECT_EQ(CalcCopy.LevelCount, 0);
  EXPECT_EQ(TCvxSortDef(u"E").Size(), 4);
}

TEST(CvxSortDef, VectorFormOfLevels) {
  auto Def = SortDef({{3, false, 11, 1}, {0x12, true, 4, 16}}, true);
  uint8_t V[CVX_SORT_VECTOR_SIZE];
  std::memset(V, 0xAA, sizeof V);
  Def->GetVectorData(V);
  uint8_t Expected[CVX_SORT_VECTOR_SIZE] = {
      0x03, 0x00, 0x0B, 0x00, 0x01,  // field 3, size 11, String
      0x12, 0x80, 0x04, 0x00, 0x10,  // field 18 descending, size 4, LongInt
      0x00, 0x00, 0x00, 0x00, 0xFF,  // terminator: unique
  };
  EXPECT_EQ(std::vector<uint8_t>(V, V + sizeof V), std::vector<uint8_t>(Expected, Expected + sizeof Expected));

  TCvxSortDef Back(u"B");
  Back.SetVectorData(V, nullptr, 3);
  EXPECT_TRUE(SameSortDef(Back, *Def));
  Def->IsUnique = false;
  Def->GetVectorData(V);
  EXPECT_EQ(V[14], 0x00);
  Back.SetVectorData(V, nullptr, 3);
  EXPECT_FALSE(Back.IsUnique);
}

TEST(CvxSortDef, VectorFormWithTenLevelsHasNoTerminator) {
  auto Def = SortDef({{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 1}}, true);
  uint8_t V[CVX_SORT_VECTOR_SIZE];
  Def->GetVectorData(V);
  EXPECT_EQ(V[45], 10);
  EXPECT_EQ(V[46], 0x80);
  TCvxSortDef Back(u"B");
  Back.IsUnique = true;
  Back.SetVectorData(V, nullptr, 2);
  EXPECT_EQ(Back.LevelCount, 10);
  EXPECT_TRUE(Back.Items[9].Descending);
  EXPECT_TRUE(Back.IsUnique);  // the form does not say
}

TEST(CvxSortDef, VectorFormOfACalculatedKey) {
  const std::u16string Source = u"Upper(Name) + Street + City + Country + Zip!!";  // 46 characters
  auto Def = CalculatedDef(Source, 30, 1);
  uint8_t V[CVX_SORT_VECTOR_SIZE];
  Def->GetVectorData(V);
  const uint8_t Head[] = {0xFF, 0xFF, 30, 0, 1, 44};
  EXPECT_EQ(std::vector<uint8_t>(V, V + 6), std::vector<uint8_t>(Head, Head + 6));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(V + 6), 44), "Upper(Name) + Street + City + Country + Zip!");

  std::u16string SeenSource;
  int16_t SeenLevel = 0;
  TCvxSortDef Back(u"B");
  Back.SetVectorData(
      V,
      [&](const std::u16string& Text, int16_t Level) {
        SeenSource = Text;
        SeenLevel = Level;
        return std::make_unique<TFakeCalculation>(Text, tesCorvoPL);
      },
      4);
  EXPECT_EQ(SeenSource, Source.substr(0, 44));
  EXPECT_EQ(SeenLevel, 4);
  EXPECT_TRUE(Back.IsCalculated);
  EXPECT_EQ(Back.LevelCount, 1);
  EXPECT_EQ(Back.Items[0].FieldNo, 0);
  EXPECT_EQ(Back.Items[0].Size, 30);
  EXPECT_EQ(Back.Items[0].ColumnType, 1);
  EXPECT_FALSE(Back.Items[0].Descending);
  ASSERT_NE(Back.Calculation(), nullptr);
  EXPECT_EQ(Back.Source(), Source.substr(0, 44));
}

TEST(CvxSortDef, IndexInfoSizes) {
  EXPECT_EQ(CalcIndexInfoSize(*CalculatedDef(u"x", 30), 5), 260);
  EXPECT_EQ(CalcIndexInfoSize(*CalculatedDef(u"x", 30), 6), 34);
  EXPECT_EQ(CalcIndexInfoSize(*SortDef({{1, false, 11}, {2, false, 8}}), 6), 23);
  EXPECT_EQ(CalcIndexInfoSize(TCvxSortDef(u"E"), 6), 4);
}

TEST(CvxSortDef, KeyPartSizes) {
  struct Case {
    const char* Name;
    int Type;
    bool VarSize, NullByte;
    int TableLevel, LevelSize;
    std::vector<uint8_t> Key;
    int Expected;
  } Cases[] = {
      {"fixed type", 16, true, true, 6, 5, {1, 0, 0, 0, 0}, 5},
      {"not var size", 1, false, false, 6, 21, {3, 'a', 'b', 'c'}, 21},
      {"short string", 1, true, false, 6, 21, {3, 'a', 'b', 'c'}, 4},
      {"string 257 with null", 1, true, true, 5, 257, {3, 'a', 'b', 'c', 1}, 5},
      {"long string", 1, true, false, 6, 300, {3, 1}, 2 + 259},
      {"null first, level 6", 1, true, true, 6, 22, {0, 9, 9}, 1},
      {"not null, level 6", 1, true, true, 6, 22, {1, 2, 'a', 'b'}, 4},
      {"null byte after, level 5", 1, true, true, 5, 22, {2, 'a', 'b', 1}, 4},
      {"wide string", 18, true, false, 6, 42, {2, 0, 'a', 0, 'b', 0}, 6},
      {"wide string null byte", 18, true, true, 6, 43, {1, 2, 0, 'a', 0, 'b', 0}, 7},
  };
  for (const auto& c : Cases) {
    auto Def = SortDef({{1, false, c.LevelSize, c.Type}});
    Def->IsVarSize = c.VarSize;
    EXPECT_EQ(CalcKeyPartSize(c.Key.data(), *Def, 1, c.NullByte, c.TableLevel, c.LevelSize), c.Expected) << c.Name;
  }
}

TEST(CvxSortDef, IndexInfoCopyAndClear) {
  auto A = std::make_unique<TCvxLongIndexInfo>();
  auto B = std::make_unique<TCvxLongIndexInfo>();
  A->DateiVerweis = 77;
  std::memset(A->Key, 0x5A, 16);
  std::memset(B->Key, 0, 16);
  CopyIndexInfo(*B, *A, 10);
  EXPECT_EQ(B->DateiVerweis, 77);
  EXPECT_EQ(B->Key[5], 0x5A);
  EXPECT_EQ(B->Key[6], 0);
  ClearIndexInfoKey(*A, 8);
  EXPECT_EQ(A->DateiVerweis, 77);
  EXPECT_EQ(A->Key[3], 0);
  EXPECT_EQ(A->Key[4], 0x5A);
}

TEST(CvxSortDef, VectorFormStoresTheSourceInTheAnsiCodePage) {
  auto Def = CalculatedDef(u"Név+ő", 8, 1);
  uint8_t V[CVX_SORT_VECTOR_SIZE];
  Def->GetVectorData(V);
  const uint8_t Source[] = {5, 'N', 0xE9, 'v', '+', 0xF5, 0};
  EXPECT_EQ(std::vector<uint8_t>(V + 5, V + 12), std::vector<uint8_t>(Source, Source + 7));
  TCvxSortDef Back(u"B");
  Back.SetVectorData(V, nullptr, 3);
  EXPECT_EQ(Back.Source(), u"Név+ő");
  EXPECT_EQ(Back.Calculation(), nullptr);  // no factory given
}

TEST(CvxCheckDef, CloneClonesTheCondition) {
  TCvxCheckDef Check(u"Positive", std::make_unique<TFakeCondition>(u"a > 0"));
  auto Copy = Check.Clone();
  auto& C = dynamic_cast<TCvxCheckDef&>(*Copy);
  EXPECT_EQ(C.Name(), u"Positive");
  ASSERT_NE(C.Condition(), nullptr);
  EXPECT_NE(C.Condition(), Check.Condition());
  EXPECT_EQ(C.Condition()->Source(), u"a > 0");
}

TEST(CvxCandidateKeyDef, ColumnListForms) {
  struct Case {
    std::u16string Columns;
    std::vector<std::u16string> Names;
    std::u16string Str, Cvx;
  } Cases[] = {
      {u"A,B", {u"A", u"B"}, u"A,B", u"${A},${B}"},
      {u"$A, ${Long Name} ,C,", {u"A", u"Long Name", u"C"}, u"A,Long Name,C", u"${A},${Long Name},${C}"},
      {u"{X}", {u"X"}, u"X", u"${X}"},
      {u"a,,b", {u"a", u"", u"b"}, u"a,,b", u"${a},${},${b}"},
      {u"", {}, u"", u""},
  };
  for (const auto& c : Cases) {
    TCvxCandidateKeyDef Key(u"PK", c.Columns, true);
    ASSERT_EQ(Key.ColumnCount(), static_cast<int>(c.Names.size())) << Utf16ToUtf8(c.Columns);
    for (int i = 0; i < Key.ColumnCount(); ++i) EXPECT_EQ(Key.GetColumnName(i), c.Names[i]);
    EXPECT_EQ(Key.ColumnNamesStr(), c.Str);
    EXPECT_EQ(Key.ColumnNamesCvx(), c.Cvx);
  }
}

TEST(CvxCandidateKeyDef, CloneAndKeySpec) {
  TCvxCandidateKeyDef Key(std::u16string(45, u'k'), u"A", false);
  Key.AddColumnName(u"$B");
  Key.SetIndexDef(std::make_unique<TCvxSortDef>(u"I"));
  EXPECT_EQ(Key.ColumnNamesStr(), u"A,B");
  auto Copy = Key.Clone();
  auto& K = dynamic_cast<TCvxCandidateKeyDef&>(*Copy);
  EXPECT_FALSE(K.IsPrimaryKey());
  EXPECT_EQ(K.ColumnCount(), 2);
  EXPECT_EQ(K.IndexDef(), nullptr);
  EXPECT_THROW(K.GetColumnName(2), std::out_of_range);

  TCvxKeySpec Spec;
  std::memset(&Spec, 0x58, sizeof Spec);
  Key.GetKeySpec(Spec);
  EXPECT_FALSE(Spec.IsPrimaryKey);
  EXPECT_EQ(std::u16string(Spec.Name), std::u16string(40, u'k'));
  EXPECT_EQ(std::u16string(Spec.Fields), u"A,B");

  std::u16string Many;
  for (int i = 0; i < 100; ++i) Many += u"Col,";
  TCvxCandidateKeyDef Long(u"U", Many, true);
  Long.GetKeySpec(Spec);
  EXPECT_TRUE(Spec.IsPrimaryKey);
  EXPECT_EQ(std::u16string(Spec.Fields).size(), 255u);
}

TEST(CvxTypeDef, Clone) {
  TCvxTypeDef Type(u"Money", 3, 2);
  auto Copy = Type.Clone();
  auto& T = dynamic_cast<TCvxTypeDef&>(*Copy);
  EXPECT_EQ(T.Name(), u"Money");
  EXPECT_EQ(T.TypeCode, 3);
  EXPECT_EQ(T.SuperTypeCode, 2);
}
