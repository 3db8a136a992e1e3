/*
 * Tests the definition objects of a table: sort keys, check conditions, candidate keys, types and
 * columns. Sort definitions are built from levels or from one calculation, compared for use as an
 * index, and carried through a fixed byte vector. Column definitions take their class, size and
 * null byte from a data type and their options, and a column list turns the sizes into record
 * positions. Copies clone the expressions they own but drop links that were resolved to other
 * objects. Small builders supply the definitions, with fake expressions in place of parsed ones.
 */
#include "CvxDefinitions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/CvxFakeExpressions.h"
#include "platform/rtl/Unicode.h"

namespace {

// The defaults describe a LongInt level of 4 bytes, so tests about field order give just the
// number and the direction.
struct TLevelSpec {
  int FieldNo;
  bool Descending;
  int Size = 4;
  int Type = 16;
};

std::unique_ptr<TCvxSortDef> SortDef(std::initializer_list<TLevelSpec> Levels, bool Unique = false) {
  auto Def = std::make_unique<TCvxSortDef>(u"I", u"Name", Unique, false);
  for (const TLevelSpec& L : Levels) {
    TCvxSortLevel& Item = Def->Items[Def->LevelCount++];
    Item.FieldNo = static_cast<int16_t>(L.FieldNo);
    Item.Descending = L.Descending;
    Item.Size = static_cast<int16_t>(L.Size);
    Item.ColumnType = static_cast<int8_t>(L.Type);
  }
  return Def;
}

// A calculated key has one level, which carries the size and type of the result; no field number
// is set for it.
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
  // The cast merely yields a non-null pointer, to show that the copy loses it. Nothing may
  // dereference it as a data type.
  Calc.ForceResultType(reinterpret_cast<CvxData::TCvxDataType*>(&Calc));
  auto Copy = Calc.Clone();
  EXPECT_EQ(Copy->Source(), u"x + 1");
  EXPECT_TRUE(IsEmptyRltnIdxSet(Copy->UsedRelations()));
  EXPECT_EQ(Copy->ResultType(), nullptr);
  EXPECT_TRUE(RltnIdxInSet(Calc.UsedRelations(), 3));
}

TEST(CvxSortDef, Covers) {
  const int A = 1, B = 2;
  // An existing key covers a wanted one when the wanted levels match its first levels in order;
  // sizes and types do not count. Read backwards, the directions must flip together: A ascending,
  // B descending serves A descending, B ascending, but not both descending. Calculated keys match
  // by their source text.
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
    // Starts as the opposite of the expected value, so the call has to write it. After a refusal
    // the value is not looked at.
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
  // Sameness is stricter than coverage: level count, direction, size and uniqueness must agree as
  // well. Calculated keys ignore the size but compare the source with its case.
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
  EXPECT_EQ(Def->Source(), u"Name");
  // The specification text of a key with plain levels is not copied, while a calculated key keeps
  // its source through the cloned calculation.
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
  // The filler exposes bytes that GetVectorData leaves untouched. The whole vector is compared, so
  // the unused tail must be zeroed.
  std::memset(V, 0xAA, sizeof V);
  Def->GetVectorData(V);
  // A level takes five bytes: field number and size as little-endian words, then the type. The top
  // bit of the field number marks descending order, so field 0x12 is stored as 0x8012. Field
  // number 0 ends the list, and the last byte of that entry, byte 14 here, tells whether the key
  // is unique.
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
  // The tenth level begins at 9 times 5 = 45 and takes the place a terminator would need.
  EXPECT_EQ(V[45], 10);
  EXPECT_EQ(V[46], 0x80);
  TCvxSortDef Back(u"B");
  // Preset to true because reading ten levels leaves the flag as it was; a caller must get
  // uniqueness from elsewhere.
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
  // The word 0xFFFF marks a calculated key; then come the size, the type and the length of the
  // source. The text starts at byte 6 and is cut to 44 characters, so a longer source cannot be
  // restored from the vector.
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
  // The marker must not leak through: read as a level, 0xFFFF would be a descending field 32767.
  // The field number becomes 0 and the order ascending.
  EXPECT_EQ(Back.Items[0].FieldNo, 0);
  EXPECT_EQ(Back.Items[0].Size, 30);
  EXPECT_EQ(Back.Items[0].ColumnType, 1);
  EXPECT_FALSE(Back.Items[0].Descending);
  ASSERT_NE(Back.Calculation(), nullptr);
  EXPECT_EQ(Back.Source(), Source.substr(0, 44));
}

TEST(CvxSortDef, IndexInfoSizes) {
  // The size is 4 leading bytes plus the level sizes: 4 + 11 + 8 = 23, or just 4 without levels. A
  // calculated key of 30 bytes gives 34 at level 6 but 260 at level 5.
  EXPECT_EQ(CalcIndexInfoSize(*CalculatedDef(u"x", 30), 5), 260);
  EXPECT_EQ(CalcIndexInfoSize(*CalculatedDef(u"x", 30), 6), 34);
  EXPECT_EQ(CalcIndexInfoSize(*SortDef({{1, false, 11}, {2, false, 8}}), 6), 23);
  EXPECT_EQ(CalcIndexInfoSize(TCvxSortDef(u"E"), 6), 4);
}

TEST(CvxSortDef, KeyPartSizes) {
  // With variable size a text takes what its content needs: a String has a length byte, or two
  // once it can exceed 255 characters, and a WideString has two plus two per character. The null
  // byte comes first at level 6 and last at level 5. A 0 in front means null, and the part is then
  // 1 byte long.
  struct Case {
    const char* Name;
    int Type;
    bool VarSize, NullByte;
    int TableLevel, LevelSize;
    // The long string has just its two length bytes, 0x0103 = 259, so the size must be worked out
    // without reading the text.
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
  // The count includes the 4 bytes of DateiVerweis, so 10 copies key bytes 0 to 5.
  // ClearIndexInfoKey counts the same way but keeps that field: 8 clears key bytes 0 to 3.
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
  // The text takes one byte per character after its length of 5. 0xE9 and 0xF5 are é and ő in code
  // page 1250; a reader using another code page could restore other letters.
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
  // Names may be bare, follow a $ or stand in braces, and blanks around them are dropped. A comma
  // at the end adds no column, but an empty entry in the middle stays as a column with an empty
  // name.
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
  // Filled with X so that a text without a terminating zero would run on and fail the comparison.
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
  // The joined list has 399 characters, from 100 names and 99 commas, and is cut to 255.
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

// ---------------------------------------------------------------------------
// Column definitions

namespace {

using CvxData::TCvxDataType;

// Data types are shared objects: equal arguments give the same pointer, and later tests rely on
// this when they compare types by address.
const TCvxDataType* Type(TCvxColumnType Code, bool Nullable = false, int16_t Level = 6) {
  return TCvxDataType::GetDataType(Code, Nullable, Level);
}

const TCvxStringType* Str(TCvxColumnType Code, int32_t MaxLength, bool Nullable = false, int16_t Level = 6,
                          const std::u16string& Collation = u"") {
  return TCvxDataType::GetStringType(Code, Nullable, MaxLength, Collation, Level);
}

template <class T>
bool IsA(const TCvxColumnDef& D) {
  return dynamic_cast<const T*>(&D) != nullptr;
}

bool IsPlain(const TCvxColumnDef& D) { return typeid(D) == typeid(TCvxColumnDef); }

}  // namespace

TEST(CvxColumnDef, TextColumnSizes) {
  // A text column holds a length, the characters and, where asked for, a null byte: String 255
  // takes 1 + 255 + 1 = 257, String 256 needs a two-byte length and takes 258, WideString 10 takes
  // 2 + 20 = 22. The memo types take 4 bytes whatever their text.
  struct Case {
    const char* Name;
    const TCvxDataType* DataType;
    uint32_t Options;
    int Size;
  } Cases[] = {
      {"String 255 with null byte", Str(ctString, 255, true, 5), CVX_COL_NULL_BYTE, 257},
      {"String 256", Str(ctString, 256), 0, 258},
      {"String 10", Str(ctString, 10), 0, 11},
      {"WideString 10", Str(ctWideString, 10), 0, 22},
      {"Char", Type(ctChar), 0, 1},
      {"Char with null byte", Type(ctChar, true), CVX_COL_NULL_BYTE, 2},
      {"Memo", Type(ctMemo), 0, 4},
      {"WideMemo", Type(ctWideMemo), 0, 4},
  };
  for (const auto& c : Cases) {
    TCvxTextColumnDef Def(u"T", c.DataType, c.Options);
    EXPECT_EQ(Def.Size, c.Size) << c.Name;
  }
  EXPECT_EQ(TCvxTextColumnDef(u"T", Str(ctString, 40), 0).MaxLen(), 40);
  EXPECT_EQ(TCvxTextColumnDef(u"T", Type(ctChar), 0).MaxLen(), 1);
}

TEST(CvxColumnDef, StringLengthOutOfRange) {
  try {
    Str(ctString, 32765);
    FAIL() << "no exception";
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 189);
    EXPECT_EQ(E.Message(), u"String type has a length of 32765, which is outside the allowed range of 1 to 32764");
  }
  try {
    // The type itself accepts length 0; the column refuses it and reports 2147483647 as the
    // length. The WideString limit of 16382 is half of 32764, as a character takes two bytes.
    TCvxTextColumnDef Def(u"T", Str(ctWideString, 0), 0);  // an unbounded type has no column size
    FAIL() << "no exception";
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 189);
    EXPECT_NE(E.Message().find(u"2147483647"), std::u16string::npos);
    EXPECT_NE(E.Message().find(u"1 to 16382"), std::u16string::npos);
  }
}

TEST(CvxColumnDef, CreateColumnDefPicksTheClassAndTheNullByte) {
  // The type code picks the class, and the data type decides the null byte: a nullable String,
  // Float, Time or LongInt gets one here, a nullable Memo or Blob does not.
  struct Case {
    const char* Name;
    const TCvxDataType* DataType;
    bool (*IsClass)(const TCvxColumnDef&);
    bool NullByte;
  } Cases[] = {
      {"String", Str(ctString, 20, true), IsA<TCvxTextColumnDef>, true},
      {"Memo", Type(ctMemo, true), IsA<TCvxTextColumnDef>, false},
      {"Float", Type(ctFloat, true), IsA<TCvxNumberColumnDef>, true},
      {"Time", Type(ctTime, true), IsA<TCvxTimeColumnDef>, true},
      {"Link", Type(ctLink), IsA<TCvxAdlColumnDef>, false},
      {"Relation", Type(ctRelation), IsA<TCvxAdlColumnDef>, false},
      {"RecordId", Type(ctRecordId), IsA<TCvxRecordIdColumnDef>, false},
      {"Enum", TCvxDataType::GetEnumType(false, u"a,b", u',', 0, 6), IsA<TCvxEnumColumnDef>, false},
      {"Blob", Type(ctBlob, true), IsPlain, false},
      {"LongInt", Type(ctLongInt, true), IsPlain, true},
  };
  for (const auto& c : Cases) {
    auto Def = TCvxColumnDef::CreateColumnDef(u"C", c.DataType, 0x40);
    ASSERT_NE(Def, nullptr) << c.Name;
    EXPECT_TRUE(c.IsClass(*Def)) << c.Name;
    EXPECT_EQ(Def->HasNullByte(), c.NullByte) << c.Name;
    EXPECT_EQ(Def->Options & 0x40, 0x40u) << c.Name;  // other bits are carried
  }
  auto Null = TCvxColumnDef::CreateColumnDef(u"N", TCvxDataType::GetNullType(6), 0);
  // The null type is not stored as such; the factory turns it into a nullable Byte column.
  EXPECT_EQ(Null->DataType, Type(ctByte, true));
  auto RecordId = TCvxColumnDef::CreateColumnDef(u"Id", Type(ctRecordId), 0);
  auto& R = dynamic_cast<TCvxRecordIdColumnDef&>(*RecordId);
  // The factory leaves the start value at 0 and the index empty, while the constructor with an
  // index name starts at 1.
  EXPECT_EQ(R.StartValue, 0);
  EXPECT_EQ(R.IndexSpec, u"");
  EXPECT_EQ(TCvxRecordIdColumnDef(u"Id", Type(ctRecordId), 0, u"Id").StartValue, 1);
  EXPECT_EQ(TCvxAdlColumnDef(u"L", Type(ctLink), 0, u"Other").StartValue(), 1);
}

TEST(CvxColumnDef, CreateStringColumnDef) {
  auto Def = TCvxColumnDef::CreateStringColumnDef(u"S", Str(ctString, 20, true), 0, u"German");
  EXPECT_TRUE(Def->HasNullByte());
  EXPECT_EQ(dynamic_cast<TCvxTextColumnDef&>(*Def).CollationName(), u"German");
  // The null-byte option passed in is overruled: it is removed for a Memo and for a type that is
  // not nullable, and was added above for a nullable String.
  auto Memo = TCvxColumnDef::CreateStringColumnDef(u"M", Str(ctMemo, 0, true), CVX_COL_NULL_BYTE, u"");
  EXPECT_FALSE(Memo->HasNullByte());
  auto Plain = TCvxColumnDef::CreateStringColumnDef(u"P", Str(ctString, 20), CVX_COL_NULL_BYTE, u"");
  EXPECT_FALSE(Plain->HasNullByte());
}

TEST(CvxColumnDef, CalculationPurposes) {
  // The purpose comes from option bits 0x01 and 0x04: both together give appending, 0x01 alone
  // updating, neither initialization. Without a calculation the result is 0.
  struct Case {
    uint32_t Options;
    bool Calculated;
    TCvxCalculationPurposes Expected;
  } Cases[] = {
      {0x05, true, clpAppending}, {0x01, true, clpUpdating}, {0x00, true, clpInitialization}, {0x05, false, 0},
  };
  for (const auto& c : Cases) {
    TCvxColumnDef Def(u"C", Type(ctLongInt), c.Options);
    if (c.Calculated) Def.SetCalculation(std::make_unique<TFakeCalculation>(u"a + 1"));
    EXPECT_EQ(Def.CalculationPurposes(), c.Expected) << c.Options;
    EXPECT_EQ(Def.CalculationSource(), c.Calculated ? u"a + 1" : u"");
  }
}

TEST(CvxColumnDef, NullabilityAndLevels) {
  TCvxColumnDef Int(u"I", Type(ctLongInt, false, 6), 0x01);
  // Changing nullability swaps the shared data type for its nullable twin and takes the size from
  // it. The two null bits in Options follow the new type, while unrelated bits such as 0x01 stay.
  Int.SetNullable(true, 6);
  EXPECT_EQ(Int.DataType, Type(ctLongInt, true, 6));
  EXPECT_EQ(Int.Size, Int.DataType->DataSize());
  EXPECT_EQ(Int.Options, 0x01u | CVX_COL_NULLABLE | (Int.DataType->HasNullByte() ? CVX_COL_NULL_BYTE : 0));
  Int.SetNullable(false, 6);
  EXPECT_EQ(Int.Options, 0x01u);
  EXPECT_FALSE(Int.Nullable());

  TCvxColumnDef Blob(u"B", Type(ctBlob), 0);
  Blob.SetNullable(true, 6);
  EXPECT_EQ(Blob.Options, CVX_COL_NULLABLE);
  EXPECT_EQ(Blob.Size, 4);

  TCvxColumnDef Date(u"D", Type(ctDate, true, 5), CVX_COL_NULL_BYTE | CVX_COL_NULLABLE);
  // At level 6 a nullable Date has no null byte, so that bit goes while the column stays nullable.
  // LongInt, below, still has its null byte after moving to level 5.
  Date.SetTableLevel(6);
  EXPECT_EQ(Date.DataType, Type(ctDate, true, 6));
  EXPECT_EQ(Date.Options, CVX_COL_NULLABLE);
  TCvxColumnDef Num(u"N", Type(ctLongInt, true, 6), CVX_COL_NULL_BYTE);
  Num.SetTableLevel(5);
  EXPECT_EQ(Num.DataType->Level(), 5);
  EXPECT_TRUE(Num.HasNullByte());

  // Whether a type may be null depends on the table level: String is refused at level 3 and
  // allowed at 4, LongInt is allowed at level 1, and RecordId is refused even at 6.
  struct Case {
    TCvxColumnType Type;
    int16_t Level;
    bool Expected;
  } Cases[] = {
      {ctRecordId, 6, false}, {ctString, 4, true}, {ctString, 3, false}, {ctChar, 1, false},
      {ctWideString, 3, false}, {ctLongInt, 1, true}, {ctMemo, 2, true},
  };
  for (const auto& c : Cases) EXPECT_EQ(TCvxColumnDef::MayBeNullable(c.Type, c.Level), c.Expected) << c.Type;
}

TEST(CvxColumnDef, StringPropertiesOnlyForStringTypes) {
  TCvxTextColumnDef S(u"S", Str(ctString, 20, false, 6, u"CorvoDB_CI"), 0);
  EXPECT_EQ(S.Collation(), u"CorvoDB_CI");
  EXPECT_EQ(S.CollationName(), u"CorvoDB_CI");
  EXPECT_EQ(S.LocaleId(), 512u);
  EXPECT_EQ(S.StrCmpOptions(), TStrCmpOptions({scoAccentSensitive}));
  TCvxColumnDef I(u"I", Type(ctLongInt), 0);
  EXPECT_EQ(I.Collation(), u"");
  EXPECT_EQ(I.LocaleId(), 0u);
  EXPECT_EQ(I.StrCmpOptions(), TStrCmpOptions());
  EXPECT_EQ(I.ColumnType(), ctLongInt);
}

TEST(CvxColumnDef, SpecialisedColumns) {
  TCvxNumberColumnDef Num(u"N", TCvxDataType::GetFloatType(ctFloat, true, 2, 6), 0);
  EXPECT_EQ(Num.Precision(), 15);
  EXPECT_EQ(Num.Scale(), 2);
  // A new scale means another shared data type, so nullability and level must be carried over from
  // the old one.
  Num.SetScale(4);
  EXPECT_EQ(Num.Scale(), 4);
  EXPECT_TRUE(Num.DataType->Nullable());
  EXPECT_EQ(Num.DataType->Level(), 6);

  // Precisions 1 and 2 take 2 bytes, 3 and 4 take 4, plus one for a null byte. These types are not
  // nullable, so the option alone adds that byte.
  struct TimeCase {
    int16_t Precision;
    uint32_t Options;
    int16_t ExpectedPrecision;
    int Size;
  } Times[] = {{1, 0, 1, 2}, {2, CVX_COL_NULL_BYTE, 2, 3}, {3, 0, 3, 4}, {4, CVX_COL_NULL_BYTE, 4, 5}};
  for (const auto& t : Times) {
    TCvxTimeColumnDef Time(u"T", TCvxDataType::GetDateTimeType(ctTime, false, t.Precision, 6), t.Options);
    EXPECT_EQ(Time.Precision(), t.ExpectedPrecision);
    EXPECT_EQ(Time.Size, t.Size) << t.Precision;
  }

  TCvxEnumColumnDef Enum(u"E", u"rot,grün,blau", CVX_COL_NULLABLE, 6);
  EXPECT_TRUE(Enum.DataType->Nullable());
  EXPECT_EQ(Enum.CalcEnumValueList(u'\n'), u"rot\ngrün\nblau");
  // Enum values count from 1, and names match without regard to case, ü included. A text of one
  // control character is read as the value itself if there are that many names: 3 passes, 16 gives
  // -1.
  EXPECT_EQ(Enum.GetEnumValue(u"GRÜN"), 2);
  EXPECT_EQ(Enum.GetEnumValue(std::u16string(1, u'\x03')), 3);
  EXPECT_EQ(Enum.GetEnumValue(std::u16string(1, u'\x10')), -1);
  EXPECT_EQ(Enum.GetEnumValue(u"gelb"), -1);

  TCvxRecordIdColumnDef Id(u"Id", Type(ctRecordId), 0, u"Id");
  Id.SetUniqueIdInfo(true);
  EXPECT_TRUE(Id.UniqueIdInfo());
  EXPECT_EQ(Id.Options, CVX_COL_UNIQUE_ID_INFO);
  Id.SetUniqueIdInfo(false);
  EXPECT_EQ(Id.Options, 0u);
  Id.SetIndexSpec(u"Other");
  EXPECT_EQ(Id.IndexSpec, u"Other");
}

TEST(CvxColumnDef, CloneKeepsTheClassAndDropsResolvedLinks) {
  TCvxAdlColumnDef Link(u"L", Type(ctLink), 0x40, u"Parent");
  Link.SetCalculation(std::make_unique<TFakeCalculation>(u"x"));
  Link.Position = 12;
  Link.BaseRltnIdx = 3;
  Link.BaseFieldNo = 4;
  Link.LinkedRltnIdx = 5;
  Link.RelatedRltnIdx = 6;
  Link.LinkIndexNo = 7;
  Link.LinkColumnNo = 8;
  auto Copy = Link.Clone();
  auto& L = dynamic_cast<TCvxAdlColumnDef&>(*Copy);
  EXPECT_EQ(L.Name, u"L");
  EXPECT_EQ(L.LinkedTable, u"Parent");
  EXPECT_EQ(L.Options, 0x40u);
  EXPECT_EQ(L.Position, 12);
  EXPECT_EQ(L.BaseRltnIdx, 3);
  EXPECT_EQ(L.BaseFieldNo, 4);
  // The numbers of the resolved link go back to 0, so the copy has to be linked anew. The base
  // relation and field survive, as do name, position and options.
  EXPECT_EQ(L.LinkedRltnIdx, 0);
  EXPECT_EQ(L.RelatedRltnIdx, 0);
  EXPECT_EQ(L.LinkIndexNo, 0);
  EXPECT_EQ(L.LinkColumnNo, 0);
  ASSERT_NE(L.Calculation(), nullptr);
  EXPECT_NE(L.Calculation(), Link.Calculation());

  TCvxTextColumnDef Text(u"T", Str(ctString, 10), 0, u"German");
  auto TextCopy = Text.Clone();
  EXPECT_EQ(dynamic_cast<TCvxTextColumnDef&>(*TextCopy).CollationName(), u"German");
  TCvxTimeColumnDef Time(u"T", TCvxDataType::GetDateTimeType(ctTime, false, 3, 6), 0);
  EXPECT_EQ(dynamic_cast<TCvxTimeColumnDef&>(*Time.Clone()).Precision(), 3);
}

TEST(CvxColumnDef, StreamForm) {
  TCvxRecordIdColumnDef Id(u"Id", Type(ctRecordId), 0x41, u"Ix");
  TkqMemoryStream S;
  Id.SaveToStream(S);
  // The stream starts with the identity of the data type. The caller reads it, creates the object,
  // and LoadFromStream goes on from byte 4. Texts are a 4-byte character count followed by UTF-16
  // units, low byte first.
  const int32_t TypeId = DataTypeStreamId(Id.DataType);
  const uint8_t Expected[] = {
      static_cast<uint8_t>(TypeId), static_cast<uint8_t>(TypeId >> 8), static_cast<uint8_t>(TypeId >> 16),
      static_cast<uint8_t>(TypeId >> 24),  // data type identity
      2, 0, 0, 0, 'I', 0, 'd', 0,          // name
      0x41, 0, 0, 0,                       // options
      4, 0,                                // size
      2, 0, 0, 0, 'I', 0, 'x', 0,          // index specification
  };
  ASSERT_EQ(S.GetSize(), static_cast<int64_t>(sizeof Expected));
  EXPECT_EQ(std::vector<uint8_t>(S.Memory(), S.Memory() + sizeof Expected),
            std::vector<uint8_t>(Expected, Expected + sizeof Expected));

  S.Seek(0, 0);
  uint8_t IdBytes[4];
  S.ReadBuffer(IdBytes, 4);
  EXPECT_EQ(DataTypeOfStreamId(IdBytes[0] | IdBytes[1] << 8), Id.DataType);
  TCvxRecordIdColumnDef Back(u"", Type(ctRecordId), 0);
  Back.LoadFromStream(S);
  EXPECT_EQ(Back.Name, u"Id");
  EXPECT_EQ(Back.Options, 0x41u);
  EXPECT_EQ(Back.Size, 4);
  EXPECT_EQ(Back.IndexSpec, u"Ix");
  EXPECT_EQ(DataTypeOfStreamId(0), nullptr);
}

TEST(CvxColumnDef, StreamFormsOfTheSpecialisedColumns) {
  struct Case {
    const char* Name;
    std::unique_ptr<TCvxColumnDef> Def;
    // Time adds a 2-byte precision, Number two 4-byte values for precision and scale, and Enum a
    // 2-byte count followed by its names as texts.
    std::vector<uint8_t> Tail;  // what follows the size
  };
  Case Cases[3] = {
      {"time",
       std::make_unique<TCvxTimeColumnDef>(u"T", TCvxDataType::GetDateTimeType(ctTime, false, 3, 6), 0),
       {3, 0}},
      {"number", std::make_unique<TCvxNumberColumnDef>(u"T", TCvxDataType::GetFloatType(ctFloat, false, 2, 6), 0),
       {15, 0, 0, 0, 2, 0, 0, 0}},
      {"enum",
       std::make_unique<TCvxEnumColumnDef>(u"T", u"a,bc", 0, 6),
       {2, 0, 1, 0, 0, 0, 'a', 0, 2, 0, 0, 0, 'b', 0, 'c', 0}},
  };
  for (auto& c : Cases) {
    TkqMemoryStream S;
    c.Def->SaveToStream(S);
    // The common part with a one-letter name is 16 bytes: identity, name length, one UTF-16 unit,
    // options and size.
    const int Head = 4 + 4 + 2 + 4 + 2;
    ASSERT_EQ(S.GetSize(), static_cast<int64_t>(Head + c.Tail.size())) << c.Name;
    EXPECT_EQ(std::vector<uint8_t>(S.Memory() + Head, S.Memory() + S.GetSize()), c.Tail) << c.Name;
    S.Seek(4, 0);
    auto Back = c.Def->Clone();
    Back->Name.clear();
    Back->LoadFromStream(S);
    EXPECT_EQ(Back->Name, u"T") << c.Name;
    // Seeking by 0 from the current place returns the position; being at the end proves that
    // loading took exactly what saving wrote.
    EXPECT_EQ(S.Seek(0, 1), S.GetSize()) << c.Name;
  }
}

TEST(CvxColumnDefs, PositionsFollowTheSizes) {
  TCvxColumnDefs List;
  EXPECT_THROW(List.RecordSize(), EListError);
  List.Add(u"A", Type(ctLongInt), 0);
  List.Add(std::make_unique<TCvxTextColumnDef>(u"B", Str(ctString, 10), 0));
  List.Add(u"C", Type(ctInt64), 0);
  ASSERT_EQ(List.GetColumnDef(0)->Size, 4);
  ASSERT_EQ(List.GetColumnDef(2)->Size, 8);
  // A position is the sum of the sizes before it: B takes 1 + 10 = 11 bytes, so C starts at 4 + 11
  // = 15 and the record ends at 15 + 8 = 23.
  EXPECT_EQ(List.GetColumnDef(1)->Position, 4);
  EXPECT_EQ(List.GetColumnDef(2)->Position, 15);
  EXPECT_EQ(List.RecordSize(), 23);
  List.Replace(1, std::make_unique<TCvxTextColumnDef>(u"B", Str(ctString, 2), 0));
  EXPECT_EQ(List.GetColumnDef(2)->Position, 7);
  List.Delete(0);
  // Add and Replace renew the positions themselves. Delete does not, so ColumnDefChanged must
  // follow before the positions are used.
  EXPECT_EQ(List.GetColumnDef(0)->Position, 4);  // until told
  List.ColumnDefChanged();
  EXPECT_EQ(List.GetColumnDef(0)->Position, 0);
  EXPECT_EQ(List.GetColumnDef(1)->Position, 3);
  EXPECT_EQ(List.Count(), 2);
  EXPECT_THROW(List.GetColumnDef(2), EListError);
  List.Clear();
  EXPECT_EQ(List.Count(), 0);
}

TEST(CvxColumnDefs, FindByNameAndType) {
  TCvxColumnDefs List;
  List.Add(u"Név", Type(ctLongInt), 0);
  List.Add(u"Szöveg", Type(ctMemo), 0);
  List.Add(u"Masik", Type(ctMemo), 0);
  // The search ignores case and accents, so NEV finds Név. It returns an index from 0, whereas
  // sort levels number the fields from 1.
  EXPECT_EQ(List.Find(u"NEV"), 0);
  EXPECT_EQ(List.Find(u"szoveg"), 1);
  EXPECT_EQ(List.Find(u"x"), -1);
  EXPECT_EQ(List.FindFirst(ctMemo), List.GetColumnDef(1));
  EXPECT_EQ(List.FindFirst(ctBlob), nullptr);
}

TEST(CvxSortDef, CalcSpecification) {
  TCvxColumnDefs Columns;
  Columns.Add(u"Id", Type(ctLongInt), 0);
  Columns.Add(std::make_unique<TCvxTextColumnDef>(u"Name", Str(ctString, 20), 0));
  Columns.Add(std::make_unique<TCvxTextColumnDef>(u"W", Str(ctWideString, 1000), 0));
  auto Desc = SortDef({{2, true, 21, ctString}});
  struct Case {
    const TCvxSortDef* Def;
    bool Readable, FieldNumbers;
    // 0 writes no sizes, 1 writes a text length where the key uses less than the whole column, and
    // 2 writes a size for each level. A String size of 11 shows as 10, without its length byte:
    // Name has 20 characters, so mode 1 gives Name:10, but plain Name for size 21.
    int WithSize;
    bool Reverse;
    std::u16string Expected;
  };
  auto TwoLevels = SortDef({{1, false, 4, ctLongInt}, {2, true, 11, ctString}});
  // Field 9 is not in the column list and becomes a question mark. The 1000 characters of the wide
  // level are printed as 100.
  auto Wide = SortDef({{3, false, 2002, ctWideString}, {9, false, 4, ctLongInt}});
  const Case Cases[] = {
      {Desc.get(), true, false, 0, false, u"-Name"},
      {Desc.get(), false, false, 0, false, u"-${Name}"},
      {Desc.get(), false, true, 0, false, u"-$2"},
      {Desc.get(), true, true, 0, false, u"-2"},
      {Desc.get(), true, false, 0, true, u"Name"},
      {Desc.get(), true, false, 1, false, u"-Name"},
      {Desc.get(), true, false, 2, false, u"-Name:20"},
      {TwoLevels.get(), true, false, 1, false, u"Id, -Name:10"},
      {TwoLevels.get(), false, false, 2, true, u"-${Id}:4, ${Name}:10"},
      {Wide.get(), true, false, 2, false, u"W:100, ?:4"},
  };
  for (const auto& c : Cases) {
    EXPECT_EQ(c.Def->CalcSpecification(Columns, c.Readable, c.FieldNumbers, c.WithSize, c.Reverse), c.Expected)
        << Utf16ToUtf8(c.Expected);
  }

  TCvxSortDef Pl(u"C", std::make_unique<TFakeCalculation>(u"Upper(Name)", tesCorvoPL), false);
  TCvxSortDef Sql(u"C", std::make_unique<TFakeCalculation>(u"UPPER(Name)", tesCorvoSQL), false);
  EXPECT_EQ(Pl.CalcSpecification(Columns, true, false, 0, false), u"(@Upper(Name))");
  EXPECT_EQ(Sql.CalcSpecification(Columns, true, false, 0, false), u"(UPPER(Name))");
  TCvxColumnDefs Old;
  Old.Add(u"Id", Type(ctLongInt, false, 4), 0);
  // Just the column list differs from the earlier call: with a column of level 4 the PL source
  // loses the @ that sets it apart from SQL at level 6.
  EXPECT_EQ(Pl.CalcSpecification(Old, true, false, 0, false), u"(Upper(Name))");
}
