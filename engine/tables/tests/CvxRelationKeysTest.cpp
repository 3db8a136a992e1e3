/*
 * Checks how index keys are built from records, texts and single values, how two keys are ordered,
 * and how a key leads back to a record. The fixtures add columns to a test relation and then open
 * it; the tests create indexes or sort definitions from a text and lay keys into zeroed buffers.
 * The earlier tests compare against small tables of expected results. The parameterised ones at
 * the end reach the same result by two routes, such as the plain comparison against the prepared
 * one, or a key made from values against the key of the stored record, at several table levels.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/kqMemory.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/tests/CvxIndexedTestRelation.h"

using namespace cvxtest;

namespace {

// A key buffer large enough for every test key.
struct TKey {
  // Zeroes the whole structure, so that tests comparing keys with memcmp over the full definition
  // size also find equal bytes behind a short, packed key.
  TKey() { std::memset(&Info, 0, sizeof(Info)); }
  TCvxLongIndexInfo Info;
};

// Takes ints so that values such as 0xFF can be written in a braced list; each is cut to its low
// byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> List) {
  std::vector<uint8_t> Out;
  for (int B : List) Out.push_back(static_cast<uint8_t>(B));
  return Out;
}

// Reduces a comparison result to -1, 0 or 1, so the tests depend on its sign and not on its size.
int SignOf(int V) { return V < 0 ? -1 : (V > 0 ? 1 : 0); }

// ---- CompareFields

TEST(RelationKeys, CompareFieldsOrdersNullsByLevel) {
  // At level 6 the null indicator is the first byte, at levels 5 and 3 the last; 0 means null and
  // 1 a value. The bytes of a null do not count: {0, 9, 0, 0, 0} equals {0, 1, 0, 0, 0}. At level
  // 3 the value is compared first and the indicator only breaks a tie, so 3 with indicator 1 still
  // comes before 5 with indicator 0.
  struct Case {
    const char* Name;
    int16_t Level;
    TCvxColumnType Type;
    std::vector<uint8_t> A, B;
    bool NullByte;
    int Expected;
  } Cases[] = {
      {"L6 null before value", 6, ctLongInt, Bytes({0, 9, 0, 0, 0}), Bytes({1, 1, 0, 0, 0}), true, -1},
      {"L6 two nulls equal", 6, ctLongInt, Bytes({0, 9, 0, 0, 0}), Bytes({0, 1, 0, 0, 0}), true, 0},
      {"L6 values", 6, ctLongInt, Bytes({1, 7, 0, 0, 0}), Bytes({1, 5, 0, 0, 0}), true, 1},
      {"L5 null by last byte", 5, ctLongInt, Bytes({1, 0, 0, 0, 0}), Bytes({9, 0, 0, 0, 1}), true, -1},
      {"L5 two nulls equal", 5, ctLongInt, Bytes({1, 0, 0, 0, 0}), Bytes({9, 0, 0, 0, 0}), true, 0},
      {"L3 equal bytes by indicator", 3, ctInt16, Bytes({5, 0, 0}), Bytes({5, 0, 1}), true, -1},
      {"L3 value before indicator", 3, ctInt16, Bytes({3, 0, 1}), Bytes({5, 0, 0}), true, -1},
      {"signed int16", 6, ctInt16, Bytes({0xFF, 0xFF}), Bytes({1, 0}), false, -1},
      {"unsigned byte", 6, ctByte, Bytes({0xFF}), Bytes({1}), false, 1},
      {"time in minutes", 6, ctTime, Bytes({1, 0xFF, 0xFF}), Bytes({1, 1, 0}), true, -1},
      {"date then time", 6, ctDateTime, Bytes({2, 0, 0, 0, 1, 0, 0, 0}), Bytes({1, 0, 0, 0, 9, 0, 0, 0}), false, 1},
      {"blob never differs", 6, ctBlob, Bytes({1, 0, 0, 0}), Bytes({2, 0, 0, 0}), false, 0},
  };
  TCvxServices Services(1);
  for (const Case& C : Cases) {
    TTestRelation Rel(&Services, u"T", C.Level);
    // Both sides of a row have the same length, so the size of A serves for B too. A new row has
    // to keep to that.
    const int16_t Size = static_cast<int16_t>(C.A.size());
    EXPECT_EQ(SignOf(CompareFields(Rel, C.A.data(), C.B.data(), C.Type, Size, Size, Size, C.NullByte,
                                   CVX_LOCALE_BUILTIN, TStrCmpOptions())),
              C.Expected)
        << C.Name;
  }
}

TEST(RelationKeys, CompareFieldsTexts) {
  TCvxServices Services(1);
  TTestRelation Rel(&Services, u"T", 6);
  // Lays out a length byte, the text and filler up to 12 bytes. The filler is the letter z on
  // purpose: if it were read, "ab" would continue with z and sort after "abc", while the test
  // expects -1. Texts must stay within 11 characters, because resize would cut longer ones.
  auto Ansi = [](const std::string& S) {
    std::vector<uint8_t> V(1 + S.size());
    V[0] = static_cast<uint8_t>(S.size());
    std::memcpy(V.data() + 1, S.data(), S.size());
    V.resize(12, 0x7A);  // the bytes after the text do not count
    return V;
  };
  // Lays out the indicator, a 16-bit count of characters at offset 1 and the UTF-16 text from
  // offset 3. "Zoë" has three characters and so takes 3 + 6 = 9 bytes.
  auto Wide = [](const std::u16string& S) {
    std::vector<uint8_t> V(3 + 2 * S.size());
    V[0] = 1;
    TkqMemory::WriteInt16(V.data(), 1, static_cast<int16_t>(S.size()));
    std::memcpy(V.data() + 3, S.data(), 2 * S.size());
    return V;
  };
  // The temporary vectors live until the end of the full expression, so the pointers from data()
  // stay valid during the call.
  auto CmpAnsi = [&](const std::string& A, const std::string& B, TStrCmpOptions O) {
    return SignOf(
        CompareFields(Rel, Ansi(A).data(), Ansi(B).data(), ctString, 12, 12, 12, false, CVX_LOCALE_BUILTIN, O));
  };
  EXPECT_EQ(CmpAnsi("abc", "abd", {}), -1);
  EXPECT_EQ(CmpAnsi("ab", "abc", {}), -1);
  EXPECT_EQ(CmpAnsi("ABC", "abc", {}), 0);
  // Asks only for a difference, since which case sorts first is not fixed here.
  EXPECT_NE(CmpAnsi("ABC", "abc", {scoCaseSensitive}), 0);
  // UTF-16 text at an odd offset, as level-6 keys hold it.
  const auto W1 = Wide(u"Zoë"), W2 = Wide(u"Zoe");
  // Without options the accent is ignored, so ë equals e. The next check turns accents on and
  // expects the same two texts to differ.
  EXPECT_EQ(CompareFields(Rel, W1.data(), W2.data(), ctWideString, static_cast<int16_t>(W1.size()),
                          static_cast<int16_t>(W2.size()), 21, true, CVX_LOCALE_BUILTIN, TStrCmpOptions()),
            0);
  EXPECT_NE(CompareFields(Rel, W1.data(), W2.data(), ctWideString, static_cast<int16_t>(W1.size()),
                          static_cast<int16_t>(W2.size()), 21, true, CVX_LOCALE_BUILTIN, {scoAccentSensitive}),
            0);
}

// ---- key building and the key order

// Name String(20) nullable, Nr LongInt nullable, at a given level.
class KeyTest : public IndexedRelationTest {
 protected:
  // The order of these calls gives the column numbers 1, 2 and 3 that Record() and the tests use.
  // A column put in between would shift them.
  void SetUp() override {
    Rel.AddColumn(u"Name", StringType(20, true, 6), CVX_COL_NULLABLE);
    Rel.AddColumn(u"Nr", PlainType(ctLongInt, true, 6), CVX_COL_NULLABLE);
    Rel.AddColumn(u"Wide", WideType(10, true, 6), CVX_COL_NULLABLE);
    Open();
  }
  // A null Name pointer stores a null, and so does Nr == 0. A real number 0 can therefore not be
  // made with this helper, and rows with Nr 0 in the tests below mean null.
  std::vector<uint8_t> Record(const char* Name, int32_t Nr, const std::u16string& Wide = u"w") {
    auto B = Rel.NewBuffer();
    Rel.SetAnsiString(B.data(), 1, Name ? Name : "", Name == nullptr);
    Rel.SetInt32(B.data(), 2, Nr, Nr == 0);
    Rel.SetWideString(B.data(), 3, Wide, false);
    return B;
  }
  // Uses EXPECT, because the ASSERT macros return without a value and do not compile in a function
  // that returns one. After a failure the result may be null.
  std::unique_ptr<TCvxSortDef> Def(const std::u16string& Spec) {
    std::unique_ptr<TCvxSortDef> D;
    EXPECT_EQ(CalcIndexDefinition(Rel, Spec, false, D), 0);
    return D;
  }
  // Passes on the result of CalcIndexInfo, which the tests read as the number of key bytes used.
  int16_t KeyOf(const std::vector<uint8_t>& Record, const TCvxSortDef& D, int32_t RecNo, TKey& K) {
    return CalcIndexInfo(Rel, Record.data(), D, RecNo, K.Info);
  }
};

// The index order's preparation names the shape of its items for one
// 32-bit number level only, anew at each preparation: not for texts, keys
// of several levels or calculated keys.
TEST_F(KeyTest, TheIndexOrderNamesAShapeForOneNumberLevelOnly) {
  // target() points into the function object, so Order has to live as long as Bound is used.
  const TVglFun Order = IndexFileKeyOrder(Rel);
  const TCvxBoundLess* Bound = Order.target<TCvxBoundLess>();
  ASSERT_TRUE(Bound && Bound->Prepare && Bound->Shape);
  // Rows with and without a number shape alternate, so a shape left over from the preparation
  // before would show up in the next row. "Nr, Name" begins with the number level but has two
  // levels and must not get the shape.
  const struct {
    const char16_t* Spec;
    bool Int32;
    bool Descending;
  } Cases[] = {{u"Nr", true, false},    {u"Name", false, false},     {u"-Nr", true, true},
               {u"-Name", false, false}, {u"-Nr", true, true},       {u"Wide", false, false},
               {u"Nr", true, false},    {u"Name, Nr", false, false}, {u"Nr", true, false},
               {u"Nr, Name", false, false}, {u"Nr", true, false},    {u"(Name)", false, false}};
  for (const auto& C : Cases) {
    const std::string Where(C.Spec, C.Spec + std::char_traits<char16_t>::length(C.Spec));
    const std::unique_ptr<TCvxSortDef> D = Def(C.Spec);
    ASSERT_TRUE(D) << Where;
    // The preparation takes the address of the owning pointer, not of the definition itself, as
    // the index file order is also called further down.
    Bound->Prepare(Bound->State.get(), &D);
    // Copied because the next preparation writes the shape anew.
    const TCvxItemShape Shape = *Bound->Shape;
    EXPECT_EQ(Shape.Kind == TCvxItemShape::Int32, C.Int32) << Where;
    // The other members of the shape are checked only when its kind is Int32.
    if (!C.Int32) continue;
    EXPECT_TRUE(Shape.NullByte) << Where;
    EXPECT_EQ(Shape.Descending, C.Descending) << Where;
  }
}

TEST_F(KeyTest, KeyOrderTable) {
  auto ByName = Def(u"Name, -Nr");
  // Nr is descending: "anna" with 5 comes before "anna" with 2. StaysUnique is false in the two
  // rows where both levels agree and the record number decides, 1 before 9, even though the last
  // level is descending.
  struct Case {
    const char* Name1;
    int32_t Nr1;
    int32_t RecNo1;
    const char* Name2;
    int32_t Nr2;
    int32_t RecNo2;
    bool Less, StaysUnique;
  } Cases[] = {
      {"anna", 1, 9, "bert", 1, 1, true, true},
      {"bert", 1, 1, "anna", 1, 9, false, true},
      {"anna", 5, 9, "anna", 2, 1, true, true},  // descending level alone is reversed
      {"anna", 2, 1, "anna", 5, 9, false, true},
      {"anna", 2, 1, "anna", 2, 9, true, false},  // equal keys: record number, not reversed
      {"anna", 2, 9, "anna", 2, 1, false, false},
      {nullptr, 1, 9, "anna", 1, 1, true, true},  // null before every value
      {"anna", 0, 1, "anna", 3, 9, false, true},  // null last in a descending level
  };
  for (const Case& C : Cases) {
    TKey A, B;
    KeyOf(Record(C.Name1, C.Nr1), *ByName, C.RecNo1, A);
    KeyOf(Record(C.Name2, C.Nr2), *ByName, C.RecNo2, B);
    // Set to true for each row, because the comparison reports equal keys by turning it false and
    // a false value from an earlier row must not carry over.
    bool Unique = true;
    // Name1 is null in one row and has to be replaced before it is streamed; Name2 is never null
    // in the table.
    EXPECT_EQ(IndexLess(Rel, &A.Info, &B.Info, *ByName, TStrCmpOptions(), Unique), C.Less)
        << (C.Name1 ? C.Name1 : "null") << C.Nr1 << " vs " << C.Name2 << C.Nr2;
    EXPECT_EQ(Unique, C.StaysUnique);
    // The record number is no part of this question: the rows with equal levels count as the same
    // key although their record numbers are 1 and 9.
    EXPECT_EQ(IsSameIndexKey(Rel, &A.Info, &B.Info, *ByName), !C.StaysUnique);
  }
}

TEST_F(KeyTest, VariableSizeKeysPackTheirLevels) {
  auto D = Def(u"Name, Nr");
  ASSERT_TRUE(D->IsVarSize);
  TKey K;
  // The length is made up of the indicator and length byte of Name, the two letters, and five
  // bytes for Nr, its indicator and four value bytes: 9 in all, well below the room a full name
  // would need.
  EXPECT_EQ(KeyOf(Record("ab", 7), *D, 3, K), 1 + 1 + 2 + 5);
  EXPECT_EQ(K.Info.DateiVerweis, 3);
  // The record number 3 is not among the key bytes; it stands in DateiVerweis beside them.
  const std::vector<uint8_t> Expected = Bytes({1, 2, 'a', 'b', 1, 7, 0, 0, 0});
  EXPECT_EQ(std::vector<uint8_t>(K.Info.Key, K.Info.Key + 9), Expected);
  EXPECT_EQ(KeyOf(Record(nullptr, 7), *D, 3, K), 1 + 5);  // a null string takes its indicator only
}

TEST_F(KeyTest, KeyFromTextEqualsTheKeyOfTheRecord) {
  const TCvxIndexNo No = Index(u"NameNr", u"Name, Nr, Wide");
  const TCvxSortDef& D = DefOf(No);
  TKey FromRecord, FromText;
  const int16_t Length = KeyOf(Record("carl", 42, u"Zoë"), D, 5, FromRecord);
  // The blanks after each separator must not get into the key: " Zoë" has to give the same bytes
  // as the record's "Zoë", and " 42" the same number.
  ASSERT_EQ(StringToIndex(Rel, No, u"carl; 42; Zoë", 5, u';', FromText.Info), 0);
  EXPECT_EQ(FromText.Info.DateiVerweis, 5);
  // Compares just the bytes the record's key uses, so both the texts and the packing of the levels
  // have to agree.
  EXPECT_EQ(std::memcmp(FromRecord.Info.Key, FromText.Info.Key, static_cast<size_t>(Length)), 0);
}

TEST_F(KeyTest, MissingLevelsOfTextKeysBecomeBounds) {
  const TCvxIndexNo Up = Index(u"Up", u"Name, Nr");
  const TCvxIndexNo Down = Index(u"Down", u"Name, -Nr");
  // The text names only the first level. Record number 1 asks for the lowest key with "bert" and
  // 2147483647 for the highest, and that has to hold whether the open level ascends or descends.
  for (TCvxIndexNo No : {Up, Down}) {
    const TCvxSortDef& D = DefOf(No);
    TKey Lower, Upper, Inside, After;
    ASSERT_EQ(StringToIndex(Rel, No, u"bert", 1, u',', Lower.Info), 0);
    ASSERT_EQ(StringToIndex(Rel, No, u"bert", 2147483647, u',', Upper.Info), 0);
    bool Unique = true;
    // The 0 becomes a null, which sorts first in the ascending level and last in the descending
    // one. The bounds must enclose it too, along with both ends of the number range.
    for (int32_t Nr : {0, -2147483647, 5, 2147483647}) {
      // Record number 7 lies between those of the two bounds, so a key whose levels equal a
      // bound's is still placed strictly inside.
      KeyOf(Record("bert", Nr), D, 7, Inside);
      EXPECT_TRUE(IndexLess(Rel, &Lower.Info, &Inside.Info, D, {}, Unique)) << Nr;
      EXPECT_TRUE(IndexLess(Rel, &Inside.Info, &Upper.Info, D, {}, Unique)) << Nr;
    }
    // "berta" begins with "bert" but is another name. The upper bound fills up the open number
    // level and must not stretch the name to everything that starts with it.
    KeyOf(Record("berta", 1), D, 7, After);
    EXPECT_TRUE(IndexLess(Rel, &Upper.Info, &After.Info, D, {}, Unique));
  }
}

TEST_F(KeyTest, TextKeysOfAnIndexThatCannotOpen) {
  Index(u"ByName", u"Name");
  TKey K;
  EXPECT_EQ(StringToIndex(Rel, 7, u"x", 1, u',', K.Info), -28);
  // A second part for an index of one level is accepted without an error.
  EXPECT_EQ(StringToIndex(Rel, 0, u"x, y", 1, u',', K.Info), 0);
  // Clears what the calls above left, so that the code 55 found below comes from the failed
  // number.
  Services.ClearLastError();
  const TCvxIndexNo ByNr = Index(u"ByNr", u"Nr");
  // "zwölf" is no number for the integer level. The error comes back as a negative result, while
  // the services keep it as a positive code.
  EXPECT_EQ(StringToIndex(Rel, ByNr, u"zwölf", 1, u',', K.Info), -55);
  EXPECT_EQ(Services.LastErrorCode(), 55);
}

TEST_F(KeyTest, RangeBounds) {
  const TCvxIndexNo No = Index(u"ByName", u"Name");
  TKey K;
  // With tatRecordNo the text is the record number itself and goes to DateiVerweis, here 12. The
  // index then plays no part in the expected result.
  EXPECT_EQ(CalcRangeInfo(Rel, tatRecordNo, No, u"12", K.Info, u',', true), 0);
  EXPECT_EQ(K.Info.DateiVerweis, 12);
  EXPECT_EQ(CalcRangeInfo(Rel, tatBookmarks, No, u"zwölf", K.Info, u',', true), -46);
  // The last argument chooses the side of the range: true gives a lower bound with record number
  // 1, false an upper bound with 2147483647. Records whose key equals the bound's therefore lie
  // inside the range on both sides.
  EXPECT_EQ(CalcRangeInfo(Rel, tatIndex, No, u"anna", K.Info, u',', true), 0);
  EXPECT_EQ(K.Info.DateiVerweis, 1);
  EXPECT_EQ(CalcRangeInfo(Rel, tatIndex, No, u"anna", K.Info, u',', false), 0);
  EXPECT_EQ(K.Info.DateiVerweis, 2147483647);

  TKey Lower, Upper, Test;
  CalcRangeInfo(Rel, tatIndex, No, u"b", Lower.Info, u',', true);
  CalcRangeInfo(Rel, tatIndex, No, u"c", Upper.Info, u',', false);
  const TCvxSortDef& D = DefOf(No);
  // A result of 0 means inside the range and 1 outside, here from "b" to "c". "c" itself is
  // inside, because its record number 4 is below the 2147483647 of the upper bound. Leaving out a
  // bound opens that side: "anna" passes without the lower one.
  struct Case {
    const char* Name;
    bool WithLower, WithUpper;
    int16_t Expected;
  } Cases[] = {{"bert", true, true, 0},  {"anna", true, true, 1},  {"dora", true, true, 1},
               {"anna", false, true, 0}, {"dora", true, false, 0}, {"c", true, true, 0}};
  for (const Case& C : Cases) {
    KeyOf(Record(C.Name, 1), D, 4, Test);
    EXPECT_EQ(TestFilterRange(Rel, No, C.WithLower ? &Lower.Info : nullptr, C.WithUpper ? &Upper.Info : nullptr,
                              Test.Info, {}),
              C.Expected)
        << C.Name;
  }
  // An index number that does not exist gives 0, so nothing is filtered out.
  EXPECT_EQ(TestFilterRange(Rel, 9, &Lower.Info, &Upper.Info, Test.Info, {}), 0);
}

TEST_F(KeyTest, KeysGoBackIntoRecords) {
  const TCvxIndexNo No = Index(u"NameNr", u"Name, Nr");
  const TCvxSortDef& D = DefOf(No);
  TKey K;
  KeyOf(Record("dora", 12), D, 1, K);
  // Starts with a longer name and another number, so that a field the key failed to write back
  // would be noticed.
  auto Target = Record("xxxxxxxxxxxxxxx", 99);
  WriteIndexInfo(Rel, No, K.Info, Target.data());
  std::string Name;
  int32_t Nr = 0;
  EXPECT_TRUE(Rel.GetAnsiString(Target.data(), 1, Name));
  EXPECT_EQ(Name, "dora");
  EXPECT_TRUE(Rel.GetInt32(Target.data(), 2, Nr));
  EXPECT_EQ(Nr, 12);
  // Equality goes by the fields' values: it has to hold although the target first held 15
  // characters of Name. The third column is "w" in both records and is not written by this key.
  EXPECT_TRUE(RecordFieldsEqual(Rel, Target.data(), Record("dora", 12).data()));
  EXPECT_FALSE(RecordFieldsEqual(Rel, Target.data(), Record("dora", 13).data()));
}

TEST_F(KeyTest, CompletedKeysBoundTheRemainingLevels) {
  const TCvxIndexNo No = Index(u"NameNr", u"Name, Nr");
  const TCvxSortDef& D = DefOf(No);
  TKey Lower, Upper, Probe;
  KeyOf(Record("bert", 50), D, 1, Lower);
  // The copy has to be taken before Lower is completed, since both bounds start from the same key.
  Upper = Lower;
  // One level is kept and the rest is replaced, downwards with false and upwards with true. If the
  // 50 stayed in the lower bound, the probe with -2000000000 would sort before it.
  CompleteIndexInfo(Rel, Lower.Info, No, 1, false);
  CompleteIndexInfo(Rel, Upper.Info, No, 1, true);
  bool Unique = true;
  for (int32_t Nr : {-2000000000, 1, 2000000000}) {
    KeyOf(Record("bert", Nr), D, 1, Probe);
    // Checks for "not less" instead of "less", because a probe may coincide with a bound: all
    // three keys carry record number 1.
    EXPECT_FALSE(IndexLess(Rel, &Probe.Info, &Lower.Info, D, {}, Unique)) << Nr;
    EXPECT_FALSE(IndexLess(Rel, &Upper.Info, &Probe.Info, D, {}, Unique)) << Nr;
  }
}

TEST_F(KeyTest, ValuesAndTextsFromKeys) {
  const TCvxIndexNo No = Index(u"NameNr", u"Name, Nr");
  const TCvxSortDef& D = DefOf(No);
  TKey K;
  // The two leading blanks are stored in the key but are missing from the text made from the index
  // further down.
  const auto R = Record("  al", 31);
  KeyOf(R, D, 1, K);
  int16_t Pos = 0;
  EXPECT_EQ(FindIndexField(Rel, 2, No, Pos), 2);
  // The 22 bytes are the indicator, the length byte and 20 characters. This is the place in the
  // unpacked layout; in the packed key of "  al" the number already starts at 1 + 1 + 4 = 6.
  EXPECT_EQ(Pos, 22);  // the sum of the level sizes before it
  // Column 3 is not in this index, so both the result and the position become -1.
  EXPECT_EQ(FindIndexField(Rel, 3, No, Pos), -1);
  EXPECT_EQ(Pos, -1);
  // The value behind a variable-size level is found by its stored length.
  const CvxData::TCvxDataType* IntType = PlainType(ctLongInt, true, 6);
  TCvxDataValue Value;
  // The value needs InitValue before it is filled and DoneValue after its use.
  TCvxDataType::InitValue(Value);
  ASSERT_TRUE(GetValueFromIndex(Rel, No, K.Info, 2, Value));
  EXPECT_EQ(IntType->GetInteger(Value), 31);
  IntType->DoneValue(Value);
  EXPECT_FALSE(GetValueFromIndex(Rel, No, K.Info, 3, Value));
  std::u16string Text;
  IndString(Rel, R.data(), No, Text);
  EXPECT_EQ(Text, u"al, 31");
  // Text still holds "al, 31" here, so an unknown index has to empty it and not just leave it
  // alone.
  IndString(Rel, R.data(), 9, Text);
  EXPECT_EQ(Text, u"");
}

TEST_F(KeyTest, NullKeysAndCalculatedKeys) {
  auto D = Def(u"Name, Nr");
  // A key counts as null when all its levels are null; the number 3 in the next line is enough to
  // change that. A calculated level is not counted as null even where the column behind it is.
  EXPECT_TRUE(IsSortInfoNull(Rel, Record(nullptr, 0).data(), *D));
  EXPECT_FALSE(IsSortInfoNull(Rel, Record(nullptr, 3).data(), *D));
  auto Calculated = Def(u"(Name)");
  EXPECT_FALSE(IsSortInfoNull(Rel, Record(nullptr, 0).data(), *Calculated));

  const TCvxIndexNo No = Index(u"ByCalc", u"(Name)");
  const TCvxSortDef& C = DefOf(No);
  TKey A, B;
  // The calculated key takes its full size of 22 bytes for a name of four letters. A packed one
  // would have taken six.
  EXPECT_EQ(KeyOf(Record("Bert", 1), C, 1, A), 22);
  KeyOf(Record("anna", 1), C, 2, B);
  bool Unique = true;
  // The order goes by text and not by byte: as bytes, the capital B of "Bert" would come before
  // the small a of "anna".
  EXPECT_TRUE(IndexLess(Rel, &B.Info, &A.Info, C, {}, Unique));
  std::u16string Text;
  IndString(Rel, Record("Bert", 1).data(), No, Text);
  EXPECT_EQ(Text, u"Bert");
  TKey FromText;
  ASSERT_EQ(StringToIndex(Rel, No, u"Bert", 1, u',', FromText.Info), 0);
  // Six bytes cover the indicator, the length and the four letters of "Bert".
  EXPECT_EQ(std::memcmp(FromText.Info.Key, A.Info.Key, 6), 0);
}

// ---- prefix and record-number levels below level 6

class LegacyKeyTest : public IndexedRelationTest {
 protected:
  // Runs the fixture at table level 5, where the null indicator follows the value.
  LegacyKeyTest() : IndexedRelationTest(5) {}
};

TEST_F(LegacyKeyTest, PrefixLevelStoresWhatFits) {
  Rel.AddColumn(u"Name", StringType(40, false, 5));
  Open();
  auto B = Rel.NewBuffer();
  Rel.SetAnsiString(B.data(), 1, "abcdefghijklmnopqrstuvwxyz", false);
  TCvxSortDef D(u"prefix");
  D.LevelCount = 1;
  // The level refers to column 1 and has 11 bytes: one for the length and 10 for characters. The
  // column is not nullable, so no indicator is needed. Of the 26 letters the first 10 go into the
  // key, and the length byte says 10, not 26.
  D.Items[0] = TCvxSortLevel{static_cast<int8_t>(ctString), 0, 1, 11, false, 0};
  // This definition is put together by hand, so its size has to be set by hand too, after the
  // levels it is calculated from.
  D.SetSize(CalcIndexInfoSize(D, 5));
  TKey K;
  EXPECT_EQ(CalcIndexInfo(Rel, B.data(), D, 1, K.Info), 11);
  EXPECT_EQ(K.Info.Key[0], 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(K.Info.Key + 1), 10), "abcdefghij");
}

TEST_F(LegacyKeyTest, NullableLevelsCarryTheIndicatorLast) {
  Rel.AddColumn(u"Nr", PlainType(ctLongInt, true, 5), CVX_COL_NULLABLE);
  Open();
  const TCvxIndexNo No = Index(u"ByNr", u"Nr");
  const TCvxSortDef& D = DefOf(No);
  auto B = Rel.NewBuffer();
  Rel.SetInt32(B.data(), 1, 9, false);
  TKey K;
  EXPECT_EQ(CalcIndexInfo(Rel, B.data(), D, 1, K.Info), 5);
  // The value 9 comes first in four bytes and the indicator 1 last, while a level 6 key would
  // begin with the indicator.
  EXPECT_EQ(std::vector<uint8_t>(K.Info.Key, K.Info.Key + 5), Bytes({9, 0, 0, 0, 1}));
}

// A link table (two record ids) whose key holds the linked record's number.
TEST_F(LegacyKeyTest, RecordNumberLevelsHoldTheLinkedRecord) {
  TIndexedRelation Orte(&Services, u"Orte", 5, Folder);
  Orte.AddColumn(u"Id", PlainType(ctRecordId, false, 5));
  ASSERT_EQ(Orte.Open(false), 0);
  // The ids are not in record order: 30, 10 and 20 become records 1, 2 and 3, so an id cannot be
  // mistaken for a record number.
  for (int32_t Id : {30, 10, 20}) Orte.Add([&](uint8_t* B) { Orte.SetInt32(B, 1, Id, false); });
  const int16_t Inr = CreateIndex(Orte, u"sys_Inr", u"Id", true, 0, nullptr);
  ASSERT_GE(Inr, 0);
  // Makes the new index the one that FindRecordId searches by id.
  Orte.SetSystemIndexes(static_cast<TCvxIndexNo>(Inr), -1, -1);
  Orte.SetRltnIdx(2);
  // The link column finds its table through this list, so the number set with SetRltnIdx and the
  // LinkedRltnIdx of the column must agree, both 2.
  RelationList.SetRelation(Orte.GetRltnHdl(), &Orte);
  EXPECT_EQ(FindRecordId(Orte, 20), 3);
  // An id that is not in the table gives 0, which is no record number, and so does the id 0.
  EXPECT_EQ(FindRecordId(Orte, 15), 0);
  EXPECT_EQ(FindRecordId(Orte, 0), 0);

  auto Link = std::make_unique<TCvxAdlColumnDef>(u"Ort", PlainType(ctLink, false, 5), 0, u"Orte");
  // Has to be set before the column is moved into the relation, as Link is empty afterwards.
  Link->LinkedRltnIdx = 2;
  Rel.AddColumn(std::move(Link));
  Rel.AddColumn(u"Nr", PlainType(ctLongInt, false, 5));
  Open();
  TCvxSortDef D(u"fast");
  D.LevelCount = 2;
  // Both levels take four bytes. The first refers to the link column, but its key bytes hold the
  // number of the linked record and not the id stored in the link.
  D.Items[0] = TCvxSortLevel{25, 0, 1, 4, false, 0};
  D.Items[1] = TCvxSortLevel{static_cast<int8_t>(ctLongInt), 0, 2, 4, false, 0};
  D.SetSize(CalcIndexInfoSize(D, 5));
  auto B = Rel.NewBuffer();
  // The link holds id 10. The second record added above has that id, so the key must start with 2.
  Rel.SetLink(B.data(), 1, 10, false);
  Rel.SetInt32(B.data(), 2, 77, false);
  TKey K;
  EXPECT_EQ(CalcIndexInfo(Rel, B.data(), D, 1, K.Info), 8);
  EXPECT_EQ(TkqMemory::ReadInt32(K.Info.Key, 0), 2);  // record 2 holds id 10
  EXPECT_EQ(TkqMemory::ReadInt32(K.Info.Key, 4), 77);
  // The list was given the address of a local object and must drop it before that object goes out
  // of scope.
  RelationList.RemoveRelation(Orte.GetRltnHdl());
}

// ---- data-file key orders

TEST(RelationKeys, DataFileKeyOrders) {
  // Puts the number at offset 2, matching the offset passed to the comparison, and leaves the two
  // bytes before it zero.
  auto Int = [](int32_t A) {
    std::vector<uint8_t> V(6, 0);
    TkqMemory::WriteInt32(V.data(), 2, A);
    return V;
  };
  EXPECT_EQ(DataFileOnCompareKeys(Int(-5).data(), 2, Int(3).data(), 2, nullptr), -1);
  EXPECT_EQ(DataFileOnCompareKeys(Int(3).data(), 2, Int(3).data(), 2, nullptr), 0);
  // Leaves one byte free, then writes a 16-bit length, the text and a number right behind it. For
  // "apfel" that is 1 + 2 + 10 + 4 = 17 bytes with the number at offset 13, so the comparison has
  // to use the length to find it.
  auto Word = [](const std::u16string& S, int32_t After) {
    std::vector<uint8_t> V(1 + 2 + 2 * S.size() + 4);
    TkqMemory::WriteWPWideString(V.data(), 1, S, 100);
    TkqMemory::WriteInt32(V.data(), 3 + 2 * static_cast<int32_t>(S.size()), After);
    return V;
  };
  // The word decides first and without regard to case, and the number counts only when the words
  // agree. "zug" comes after "Zu" although its number 1 is below 9, while "APFEL" with 1 comes
  // before "apfel" with 2.
  struct Case {
    std::u16string A;
    int32_t AfterA;
    std::u16string B;
    int32_t AfterB;
    int Expected;
  } Cases[] = {{u"apfel", 9, u"Birne", 1, -1},
               {u"APFEL", 1, u"apfel", 2, -1},
               {u"apfel", 2, u"Apfel", 2, 0},
               {u"zug", 1, u"Zu", 9, 1}};
  for (const Case& C : Cases)
    EXPECT_EQ(CompareFTKeys(Word(C.A, C.AfterA).data(), 1, Word(C.B, C.AfterB).data(), 1, nullptr), C.Expected);
}

// ---- lookups

class KeyLookupTest : public IndexedRelationTest {
 protected:
  // Leaves five records in the order dora, anna, carl, bert, anna with the ids 101 to 105. The
  // second "anna" has a null number. The expected record numbers and ids in the tests below depend
  // on this order.
  void SetUp() override {
    Rel.AddColumn(u"Name", StringType(20, true, 6), CVX_COL_NULLABLE);
    Rel.AddColumn(u"Nr", PlainType(ctLongInt, true, 6), CVX_COL_NULLABLE);
    Rel.AddColumn(std::make_unique<TCvxRecordIdColumnDef>(u"Id", PlainType(ctRecordId, false, 6), 0, u"Name"));
    Open();
    int32_t Id = 100;
    for (auto [Name, Nr] : std::vector<std::pair<std::string, int32_t>>{
             {"dora", 4}, {"anna", 1}, {"carl", 3}, {"bert", 2}, {"anna", 0}}) {
      Rel.Add([&](uint8_t* B) {
        Rel.SetAnsiString(B, 1, Name, false);
        Rel.SetInt32(B, 2, Nr, Nr == 0);
        Rel.SetInt32(B, 3, ++Id, false);
      });
    }
  }
  // The key K carries the position: each call replaces it with the key it found, and the next call
  // goes on from there. A result other than 0 ends the loop, be it the end of the index or an
  // error.
  std::vector<int32_t> Walk(TCvxIndexNo No, bool Backwards) {
    std::vector<int32_t> Order;
    TKey K;
    int16_t R = Backwards ? Rel.FindLastIndexInfo(No, K.Info) : Rel.FindFirstIndexInfo(No, K.Info);
    while (R == 0) {
      Order.push_back(K.Info.DateiVerweis);
      R = Backwards ? Rel.FindPrevIndexInfo(No, K.Info) : Rel.FindNextIndexInfo(No, K.Info);
    }
    return Order;
  }
};

TEST_F(KeyLookupTest, WalksAnIndexBothWaysUnderAReadLock) {
  const TCvxIndexNo No = Index(u"ByName", u"Name, -Nr");
  // Called ahead of the count, so that locks taken on first use of the index are not added to
  // those of the walks.
  DefOf(No);
  const int32_t Taken = Rel.ReadLocksTaken;
  // The two records named "anna" are 2 and 5. Number 1 comes before the null because a descending
  // level puts nulls last; then follow bert, carl and dora.
  EXPECT_EQ(Walk(No, false), (std::vector<int32_t>{2, 5, 4, 3, 1}));
  EXPECT_EQ(Walk(No, true), (std::vector<int32_t>{1, 3, 4, 5, 2}));
  EXPECT_EQ(Rel.ReadLocks, 0);
  // Each walk makes six calls, five that find a record and one that finds the end, and each call
  // takes one lock: 2 * 6 = 12. The line before makes sure that all of them were given back.
  EXPECT_EQ(Rel.ReadLocksTaken - Taken, 12);
  // Lets the start of reading fail, to see that the error comes back unchanged from the search.
  Rel.BeginReadResult = -30;
  TKey K;
  EXPECT_EQ(Rel.FindFirstIndexInfo(No, K.Info), -30);
  Rel.BeginReadResult = 0;
  EXPECT_EQ(Rel.FindFirstIndexInfo(9, K.Info), -95);
  EXPECT_EQ(Services.LastErrorCode(), 95);
}

TEST_F(KeyLookupTest, SortInfoSearch) {
  const TCvxIndexNo No = Index(u"ByName", u"Name");
  TKey Search, Found;
  // 3 stands for a key equal to the search text. "b" has no equal key and leads with 1 to "bert",
  // record 4. Behind the last name there is nothing to find, so the result is 0 and the record
  // number is not looked at.
  struct Case {
    const char16_t* Text;
    int16_t Expected;
    int32_t RecNo;
  } Cases[] = {{u"bert", 3, 4}, {u"b", 1, 4}, {u"zz", 0, 0}};
  for (const Case& C : Cases) {
    // Record number 0 places the search key before the keys of real records with the same name.
    StringToIndex(Rel, No, C.Text, 0, u',', Search.Info);
    EXPECT_EQ(Rel.FindSortInfo(No, Search.Info, Found.Info), C.Expected);
    if (C.Expected) {
      EXPECT_EQ(Found.Info.DateiVerweis, C.RecNo);
    }
  }
  EXPECT_EQ(Rel.FindSortInfo(100, Search.Info, Found.Info), -6);
  EXPECT_EQ(Services.LastErrorMsg(), u"No suitable index found for \"Index#100\"");
}

TEST_F(KeyLookupTest, LocatesRecordsByTheirKeys) {
  const TCvxIndexNo No = Index(u"NameNr", u"Name, Nr");
  auto B = Rel.NewBuffer();
  Rel.ReadRecord(3, B.data());
  EXPECT_EQ(LocateRecord(Rel, B.data(), No), 3);
  // Changes the buffer only. The search goes by the key of the buffer's contents, and no stored
  // record has "carl" with number 8.
  Rel.SetInt32(B.data(), 2, 8, false);
  EXPECT_EQ(LocateRecord(Rel, B.data(), No), 0);
}

TEST_F(KeyLookupTest, FindsRecordsByTheirIds) {
  // Before the system indexes are set there is no index for this type, and the lookup by name
  // below fails for the same relation.
  EXPECT_EQ(GetSysIndexNo(Rel, -2), -1);
  // Starts with a value no search returns, so that the reset to 0 on failure can be seen.
  int16_t Match = 7;
  EXPECT_EQ(FindIdInfo(Rel, u"anna", Match), -64);
  EXPECT_EQ(Match, 0);
  EXPECT_EQ(Services.LastErrorMsg(), u"Table \"Kunden\" has no record id column");

  const TCvxIndexNo Inr = Index(u"sys_Inr", u"Id");
  const TCvxIndexNo Id = Index(u"sys_Id", u"Name");
  // The first number is the index on the id, used by FindRecordId, the second the one on the name,
  // used by FindIdInfo.
  Rel.SetSystemIndexes(Inr, Id, -1);
  EXPECT_EQ(FindRecordId(Rel, 103), 3);
  EXPECT_EQ(FindRecordId(Rel, 99), 0);
  // Match tells how well the text fits: 2 for the whole name, 1 for "c", which leads to "carl",
  // and 0 with id 0 when nothing fits.
  struct Case {
    const char16_t* Text;
    int32_t Id;
    int16_t Match;
  } Cases[] = {{u"bert", 104, 2}, {u"c", 103, 1}, {u"zz", 0, 0}};
  for (const Case& C : Cases) {
    // Takes two characters for the message. For "c" the second is the terminating zero, so a text
    // here needs at least one character.
    EXPECT_EQ(FindIdInfo(Rel, C.Text, Match), C.Id) << std::string(C.Text, C.Text + 2);
    EXPECT_EQ(Match, C.Match);
  }
}

TEST_F(KeyLookupTest, SystemIndexNumbers) {
  Rel.SetSystemIndexes(0, 2, 1);
  // The types -1, -2 and -3 give the numbers set above in the order of the arguments: 0, 2 and 1.
  // A positive type n gives n + 2, counting on behind the three system indexes, so 4 becomes 6.
  // Type 0 and types below -3 have no index.
  struct Case {
    int32_t Type;
    TCvxIndexNo Expected;
  } Cases[] = {{0, -1}, {-3, 1}, {-2, 2}, {-1, 0}, {1, 3}, {4, 6}, {-4, -1}};
  for (const Case& C : Cases) EXPECT_EQ(GetSysIndexNo(Rel, C.Type), C.Expected) << C.Type;
}

}  // namespace

namespace {

// ---- the order of the index files and the sorter

// A column of every key type, nullable and not, at a table level. The order
// function of the index files and the sorter, which keeps what it took from
// the levels' columns and takes a short way for keys of one level, must order
// random keys exactly as the level-by-level walk of IndexLess does: full
// keys, keys completed as partial bounds, prefix levels, and one function
// object used for several definitions in turn. The index file's order is
// asked both as called and as its tree calls it within one node's search.
class IndexKeyOrderTest : public IndexedRelationTest, public ::testing::WithParamInterface<int16_t> {
 protected:
  // GetParam() is a static function in GoogleTest, so it can be used here before the parameter
  // base class has been constructed.
  IndexKeyOrderTest() : IndexedRelationTest(GetParam()) {}
  void SetUp() override {
    const int16_t L = GetParam();
    const std::pair<const char16_t*, TCvxColumnType> Plain[] = {
        {u"I16", ctInt16}, {u"I32", ctLongInt}, {u"I64", ctInt64}, {u"F", ctFloat},
        {u"B", ctByte},    {u"D", ctDate},      {u"T", ctTime},    {u"DT", ctDateTime},
    };
    for (const auto& [Name, Type] : Plain) Rel.AddColumn(Name, PlainType(Type, true, L), CVX_COL_NULLABLE);
    Rel.AddColumn(u"S", StringType(8, true, L), CVX_COL_NULLABLE);
    // These two have no null indicator, so their values start at the first byte of the field at
    // all levels.
    Rel.AddColumn(u"NI32", PlainType(ctLongInt, false, L));
    Rel.AddColumn(u"NS", StringType(8, false, L));
    // The UTF-16 column is added from level 6 on. Specifications that name W must be left out
    // below that level, as the tests do.
    if (L >= 6) Rel.AddColumn(u"W", WideType(6, true, L), CVX_COL_NULLABLE);
    Open();
  }

  // A record of small values, about one field in five null, so that keys
  // often agree on their first levels.
  std::vector<uint8_t> RandomRecord(std::mt19937& Random) {
    auto B = Rel.NewBuffer();
    auto Pick = [&](int N) { return static_cast<int>(Random() % static_cast<uint32_t>(N)); };
    for (int32_t No = 1; No <= Rel.ColumnCount(); ++No) {
      const TCvxColumnDef* C = Rel.GetColumnDef(No);
      // Gives the place of the null indicator: the first byte of the field from level 6 on, the
      // last one below. The value begins behind it or at the start of the field accordingly.
      const bool NullByte = C->HasNullByte(), Front = NullByte && GetParam() >= 6;
      uint8_t* V = B.data() + C->Position + (Front ? 1 : 0);
      const bool Null = NullByte && Pick(5) == 0;
      if (NullByte) B[static_cast<size_t>(Front ? C->Position : C->Position + C->Size - 1)] = Null ? 0 : 1;
      // The value bytes of a null are left as the new buffer has them.
      if (Null) continue;
      const int Small = Pick(5) - 2;
      switch (C->ColumnType()) {
        case ctInt16:
          TkqMemory::WriteInt16(V, 0, static_cast<int16_t>(Small));
          break;
        case ctInt64:
          // Shifted by 40 bits, the values differ only above the low 32 bits. A comparison that
          // looked at just those would find them all equal.
          TkqMemory::WriteInt64(V, 0, static_cast<int64_t>(Small) << 40);
          break;
        case ctFloat:
          TkqMemory::WriteDouble(V, 0, Small * 0.75);
          break;
        case ctByte:
          // Gives 0 to 4 or 250 to 254. The upper group would sort before the lower one if bytes
          // were compared as signed numbers.
          V[0] = static_cast<uint8_t>(Small + 2 + (Pick(2) ? 250 : 0));
          break;
        case ctDateTime:
          TkqMemory::WriteInt32(V, 0, Small);
          TkqMemory::WriteInt32(V, 4, Pick(3));
          break;
        case ctTime:
          // The width of a time depends on the table level. Less than four bytes without the
          // indicator means that it is kept in 16 bits.
          if (C->Size - (NullByte ? 1 : 0) < 4)
            TkqMemory::WriteInt16(V, 0, static_cast<int16_t>(Small));
          else
            TkqMemory::WriteInt32(V, 0, Small);
          break;
        case ctString: {
          const int Len = Pick(4);
          V[0] = static_cast<uint8_t>(Len);
          // Texts of up to three letters in two cases often agree when case is ignored, which
          // brings the later levels and the record number into play.
          for (int k = 0; k < Len; ++k) V[1 + k] = static_cast<uint8_t>("aAb"[Pick(3)]);
          break;
        }
        case ctWideString: {
          const int Len = Pick(4);
          TkqMemory::WriteInt16(V, 0, static_cast<int16_t>(Len));
          for (int k = 0; k < Len; ++k) TkqMemory::WriteInt16(V, 2 + 2 * k, static_cast<int16_t>(u"aAb\u00e4"[Pick(4)]));
          break;
        }
        default:
          TkqMemory::WriteInt32(V, 0, Small);
      }
    }
    return B;
  }

  // The order of two keys of one number level from their decoded values:
  // null first, a descending level reversed; false for other definitions.
  bool DecodedOrder(const TCvxSortDef& Def, const TKey& A, const TKey& B, int& Result) {
    if (Def.LevelCount != 1) return false;
    const TCvxSortLevel& L = Def.Items[0];
    const bool NullByte = Rel.GetColumnDef(L.FieldNo)->HasNullByte(), Front = NullByte && GetParam() >= 6;
    auto Decode = [&](const TKey& K, double& Value) {
      const uint8_t* V = K.Info.Key + (Front ? 1 : 0);
      // Returns false for a null. The indicator is the first byte of the key or the last byte of
      // the level, as in the record.
      if (NullByte && K.Info.Key[Front ? 0 : L.Size - 1] == 0) return false;
      switch (L.ColumnType) {
        case ctInt16:
          Value = TkqMemory::ReadInt16(V, 0);
          return true;
        case ctInt64:
          Value = static_cast<double>(TkqMemory::ReadInt64(V, 0));
          return true;
        case ctFloat:
          Value = TkqMemory::ReadDouble(V, 0);
          return true;
        default:
          Value = TkqMemory::ReadInt32(V, 0);
          return true;
      }
    };
    // Other types are turned away before any key is decoded, so the default branch above serves
    // 32-bit numbers only.
    if (L.ColumnType != ctInt16 && L.ColumnType != ctInt64 && L.ColumnType != ctFloat && L.ColumnType != ctLongInt)
      return false;
    double X = 0, Y = 0;
    const bool HasX = Decode(A, X), HasY = Decode(B, Y);
    // Two nulls are equal, and a null comes before a value. Negating the result for a descending
    // level then moves the nulls to the end as well.
    Result = HasX != HasY ? (HasX ? 1 : -1) : (!HasX ? 0 : (X < Y ? -1 : (X > Y ? 1 : 0)));
    if (L.Descending) Result = -Result;
    return true;
  }
};

TEST_P(IndexKeyOrderTest, IndexFileOrderEqualsTheLevelWalk) {
  // Single levels of the number and text types stand beside mixed definitions, since keys of one
  // level take a shorter way through the prepared order.
  std::vector<std::u16string> Specs = {u"I32",        u"-I32",      u"I16, -S",    u"S, I32", u"-F, I64, B",
                                       u"-NS, NI32", u"D, -T, DT", u"NI32, -I16", u"S",      u"B, -S, NS",
                                       u"-I16",      u"I64",       u"-F",         u"NI32",   u"-S",
                                       u"NS",        u"-NS"};
  if (GetParam() >= 6) Specs.insert(Specs.end(), {u"W, -F", u"-W, S, I32"});
  struct TIndex {
    TCvxIndexNo No;
    std::unique_ptr<TCvxSortDef> Whole;     // the definition, held as an index file holds it
    std::unique_ptr<TCvxSortDef> Prefixed;  // the definition with its ANSI levels cut to a prefix
  };
  std::vector<TIndex> Indexes;
  for (const std::u16string& Spec : Specs) {
    const std::string Name = "X" + std::to_string(Indexes.size());
    const TCvxIndexNo No = Index(std::u16string(Name.begin(), Name.end()), Spec);
    auto Prefixed = std::make_unique<TCvxSortDef>(DefOf(No));
    // Each ANSI level loses five bytes, so the total size has to be calculated again before the
    // definition is used.
    for (int k = 0; k < Prefixed->LevelCount; ++k)
      if (Prefixed->Items[k].ColumnType == ctString) Prefixed->Items[k].Size = static_cast<int16_t>(Prefixed->Items[k].Size - 5);
    Prefixed->SetSize(CalcIndexInfoSize(*Prefixed, GetParam()));
    Indexes.push_back({No, std::make_unique<TCvxSortDef>(DefOf(No)), std::move(Prefixed)});
  }
  // One object of each order serves all rounds. The definition changes at random between them, so
  // whatever was kept from one definition must not be applied to the next.
  const TCompareFunction Order = SortKeyOrder(Rel);
  const TVglFun FileOrder = IndexFileKeyOrder(Rel);
  const TCvxBoundLess* Bound = FileOrder.target<TCvxBoundLess>();
  ASSERT_TRUE(Bound && Bound->Prepare);
  // The fixed seed makes a failing round come back in the next run; adding the level gives each
  // level its own sequence.
  std::mt19937 Random(20261220u + static_cast<uint32_t>(GetParam()));
  int Checked = 0;
  for (int Round = 0; Round < 4000; ++Round) {
    TIndex& X = Indexes[Random() % Indexes.size()];
    const bool Prefix = Random() % 4 == 0;
    const std::unique_ptr<TCvxSortDef>& Held = Prefix ? X.Prefixed : X.Whole;
    const TCvxSortDef& Def = *Held;
    TKey A, B;
    // Only three different record numbers are used, so that keys with equal levels often have the
    // same record number too.
    ASSERT_GE(CalcIndexInfo(Rel, RandomRecord(Random).data(), Def, static_cast<int32_t>(Random() % 3), A.Info), 0);
    ASSERT_GE(CalcIndexInfo(Rel, RandomRecord(Random).data(), Def, static_cast<int32_t>(Random() % 3), B.Info), 0);
    // CompleteIndexInfo takes the definition from the index number, so it cannot be used for keys
    // built with the shortened copy. At least one level is given up, as Kept stays below the
    // number of levels.
    if (!Prefix && Random() % 4 == 0) {
      const int16_t Kept = static_cast<int16_t>(Random() % static_cast<uint32_t>(Def.LevelCount));
      CompleteIndexInfo(Rel, B.Info, X.No, Kept, Random() % 2 == 0);
    }
    const uint16_t Options = static_cast<uint16_t>(Random() % 8);
    // Each pair is compared both ways, and a key with itself. The last case must be neither less
    // nor unique.
    for (const auto& [P, Q] : {std::pair(&A, &B), std::pair(&B, &A), std::pair(&A, &A)}) {
      bool WalkUnique = true, PlanUnique = true;
      const bool Walk = IndexLess(Rel, &P->Info, &Q->Info, Def, TStrCmpOptions::FromBits(static_cast<uint8_t>(Options)),
                                  WalkUnique);
      // The sorter's function type takes a non-const definition, hence the cast.
      const bool Plan = Order(&P->Info, &Q->Info, const_cast<TCvxSortDef*>(&Def), Options, PlanUnique);
      ASSERT_EQ(Plan, Walk) << "round " << Round << " index " << std::string(Def.Name().begin(), Def.Name().end());
      ASSERT_EQ(PlanUnique, WalkUnique) << "round " << Round;
      if (Options == 0) {  // as the trees call it
        bool FileUnique = true, NodeUnique = true;
        ASSERT_EQ(FileOrder(&P->Info, &Q->Info, &Held, 0, FileUnique), Walk) << "round " << Round;
        // A tree prepares the order once for a definition and then calls the returned function
        // with the prepared state. Both ways have to give the same result and the same report on
        // equal keys.
        const TCvxBoundLess::TFn NodeLess = Bound->Prepare(Bound->State.get(), &Held);
        ASSERT_EQ(NodeLess(Bound->State.get(), &P->Info, &Q->Info, &Held, 0, NodeUnique), Walk) << "round " << Round;
        ASSERT_EQ(FileUnique, WalkUnique) << "round " << Round;
        ASSERT_EQ(NodeUnique, WalkUnique) << "round " << Round;
      }
      if (int Expected = 0; !Prefix && DecodedOrder(Def, *P, *Q, Expected)) {
        // Where the values are equal, the record number decides, and it is not reversed for a
        // descending level.
        const bool Less = Expected != 0 ? Expected < 0 : P->Info.DateiVerweis < Q->Info.DateiVerweis;
        ASSERT_EQ(Walk, Less) << "round " << Round << " decoded";
        ASSERT_EQ(WalkUnique, Expected != 0) << "round " << Round << " decoded";
      }
      ++Checked;
    }
  }
  // Three comparisons in each of 4000 rounds.
  EXPECT_EQ(Checked, 12000);
}

// Records that differ in one byte, or not at all, against every definition,
// whole and with prefix levels: where SameKeyColumns answers true the two
// keys are equal byte for byte, and it answers both ways.
TEST_P(IndexKeyOrderTest, SameKeyColumnsMeansTheSameKey) {
  std::vector<std::u16string> Specs = {u"I32", u"-I16, S", u"S, I32", u"-F, I64, B", u"NS, NI32", u"D, -T, DT", u"S"};
  if (GetParam() >= 6) Specs.push_back(u"W, -F");
  std::vector<std::unique_ptr<TCvxSortDef>> Defs;
  for (const std::u16string& Spec : Specs) {
    const std::string Name = "K" + std::to_string(Defs.size());
    Defs.push_back(std::make_unique<TCvxSortDef>(DefOf(Index(std::u16string(Name.begin(), Name.end()), Spec))));
    auto Prefixed = std::make_unique<TCvxSortDef>(*Defs.back());
    for (int k = 0; k < Prefixed->LevelCount; ++k)
      if (Prefixed->Items[k].ColumnType == ctString) Prefixed->Items[k].Size = static_cast<int16_t>(Prefixed->Items[k].Size - 5);
    Prefixed->SetSize(CalcIndexInfoSize(*Prefixed, GetParam()));
    Defs.push_back(std::move(Prefixed));
  }
  std::mt19937 Random(1061u + static_cast<uint32_t>(GetParam()));
  int Same = 0, Differ = 0;
  for (int Round = 0; Round < 3000; ++Round) {
    const TCvxSortDef& Def = *Defs[Random() % Defs.size()];
    const std::vector<uint8_t> A = RandomRecord(Random);
    std::vector<uint8_t> B = A;
    // No change, a byte of a key column, or a byte of any column.
    if (const uint32_t Change = Random() % 5; Change != 0) {
      // One record in five stays unchanged, two in five change in a column of the key and two in
      // five in any column, which may or may not belong to the key.
      const int32_t FieldNo = Change < 3 ? Def.Items[Random() % static_cast<uint32_t>(Def.LevelCount)].FieldNo
                                         : static_cast<int32_t>(1 + Random() % static_cast<uint32_t>(Rel.ColumnCount()));
      const TCvxColumnDef* C = Rel.GetColumnDef(FieldNo);
      // The mask lies between 1 and 255 and is never 0, so the chosen byte really changes.
      B[static_cast<size_t>(C->Position) + Random() % static_cast<uint32_t>(C->Size)] ^=
          static_cast<uint8_t>(1 + Random() % 255);
    }
    // A negative answer is only counted, not checked against the keys. The test holds the function
    // to its positive answers, since those claim that the keys are equal.
    if (!SameKeyColumns(Rel, A.data(), B.data(), Def)) {
      ++Differ;
      continue;
    }
    ++Same;
    TKey KeyA, KeyB;
    const int16_t SizeA = CalcIndexInfo(Rel, A.data(), Def, 7, KeyA.Info);
    ASSERT_EQ(CalcIndexInfo(Rel, B.data(), Def, 7, KeyB.Info), SizeA) << "round " << Round;
    // Covers the record number and the full size of the definition, including the bytes behind a
    // packed key, which are zero in both buffers.
    ASSERT_EQ(std::memcmp(&KeyA.Info, &KeyB.Info, sizeof(int32_t) + static_cast<size_t>(Def.Size())), 0)
        << "round " << Round;
  }
  // Makes sure that both answers came up often enough for the checks above to mean something.
  EXPECT_GT(Same, 500);
  EXPECT_GT(Differ, 500);
}

INSTANTIATE_TEST_SUITE_P(Levels, IndexKeyOrderTest, ::testing::Values<int16_t>(6, 5));

}  // namespace

namespace {

// The key of Record under Def is Size bytes long and, with its record
// number 1, the key made level by level in FromValues, byte for byte.
void ExpectKeyOfRecord(TCvxRelation& Rel, const uint8_t* Record, const TCvxSortDef& Def, int32_t Size,
                       const TKey& FromValues) {
  // A failed ASSERT leaves only this helper, so the callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // end the test as well.
  TKey FromRecord;
  ASSERT_EQ(CalcIndexInfo(Rel, Record, Def, 1, FromRecord.Info), Size);
  ASSERT_EQ(std::memcmp(&FromRecord.Info, &FromValues.Info, sizeof(int32_t) + static_cast<size_t>(Def.Size())), 0);
}

// A level made from a bound's value (CalcIndexLevelOfValue) against the key
// of a zeroed record the value is stored into: for every definition, every
// integer width, nullable and not, of the relation's level and the other
// one, inline and referring to a field, at the limits of each width; a level
// that does not take the value lays nothing, and a whole key made level by
// level from values is the record's key byte for byte.
class KeyLevelOfValueTest : public IndexKeyOrderTest {};

// A value released by its type.
struct TTypedCell {
  explicit TTypedCell(const TCvxDataType* AType) : Type(AType) { TCvxDataType::InitValue(V); }
  ~TTypedCell() { Type->DoneValue(V); }
  // A copy would have the same value released twice.
  TTypedCell(const TTypedCell&) = delete;
  TTypedCell& operator=(const TTypedCell&) = delete;
  const TCvxDataType* Type;
  TCvxDataValue V;
};

TEST_P(KeyLevelOfValueTest, ALevelMadeFromAValueIsTheLevelOfTheRecordHoldingIt) {
  const int16_t L = GetParam();
  std::vector<std::u16string> Specs = {u"I32", u"-I32", u"I16, -I64", u"-B, NI32", u"NI32", u"I64, S",
                                       u"S, I32",  u"-F, I16", u"D",         u"-NI32, -B, I16"};
  if (L >= 6) Specs.push_back(u"W, I32");
  std::vector<std::unique_ptr<TCvxSortDef>> Defs;
  for (const std::u16string& Spec : Specs) {
    const std::string Name = "V" + std::to_string(Defs.size());
    Defs.push_back(std::make_unique<TCvxSortDef>(DefOf(Index(std::u16string(Name.begin(), Name.end()), Spec))));
  }
  const int16_t OtherLevel = L > 5 ? 5 : 6;
  const TCvxColumnType Codes[] = {ctByte, ctInt16, ctLongInt, ctInt64, ctFloat, ctString};
  const int64_t Limits[] = {0, 1, -1, 127, 128, 255, 256, -32768, 32767, 65535, INT32_MIN, INT32_MAX,
                            int64_t{1} << 40, INT64_MAX, INT64_MIN + 1};
  std::mt19937 Random(30061u + static_cast<uint32_t>(L));
  int Whole = 0, Refused = 0, Nulls = 0, Stored = 0;
  for (int Round = 0; Round < 3000; ++Round) {
    const TCvxSortDef& Def = *Defs[Random() % Defs.size()];
    SCOPED_TRACE("round " + std::to_string(Round) + " " + std::string(Def.Name().begin(), Def.Name().end()));
    // Record and key grow side by side: each value is stored into its column and laid into the key
    // as a level. Only when all levels were made are the two compared.
    std::vector<uint8_t> Record(Rel.NewBuffer().size(), 0);
    TKey FromValues;
    ClearIndexInfoKey(FromValues.Info, Def.Size());
    // Has to match the record number that ExpectKeyOfRecord uses, because the comparison includes
    // it.
    FromValues.Info.DateiVerweis = 1;
    // The place where the next level begins. Each successful call returns the new one, and after
    // the last level it is the length of the key.
    int32_t Offset = 0;
    bool AllMade = true;
    for (int k = 0; k < Def.LevelCount; ++k) {
      const TCvxColumnDef* C = Rel.GetColumnDef(Def.Items[k].FieldNo);
      // Mostly the column's own code, sometimes another.
      const TCvxColumnType Code = Random() % 3 != 0 ? C->ColumnType() : Codes[Random() % std::size(Codes)];
      const bool Nullable = Random() % 4 != 0;
      // Values of the other level have their null indicator at the other end, so a level cannot
      // simply be copied from the value's bytes.
      const int16_t TypeLevel = Random() % 3 == 0 ? OtherLevel : L;
      const TCvxDataType* Type =
          Code == ctString ? StringType(8, Nullable, TypeLevel) : PlainType(Code, Nullable, TypeLevel);
      if (!Type) {  // no such type at that level
        AllMade = false;
        break;
      }
      TTypedCell Inline(Type), Ref(Type);
      const bool Null = Nullable && Random() % 6 == 0;
      // Half of the values are limits of the integer widths, the others small numbers from -3 to
      // 3.
      const int64_t N = Random() % 2 ? Limits[Random() % std::size(Limits)] : static_cast<int64_t>(Random() % 7) - 3;
      try {
        if (Null)
          Type->SetNull(Inline.V);
        else if (Code == ctString)
          Type->SetAnsiString(Inline.V, std::to_string(N));
        else if (Code == ctFloat)
          Type->SetDouble(Inline.V, static_cast<double>(N) / 4);
        else
          Type->SetInteger(Inline.V, N);
      } catch (const std::exception&) {
        AllMade = false;  // outside the type's range
        break;
      }
      uint8_t Field[32] = {};
      const bool ByReference = Code != ctString && Random() % 3 == 0;
      if (ByReference) {
        // The value is first bound to the field and then assigned, so the number lies in the field
        // and the level has to be read through the reference.
        Type->SetReference(Ref.V, Field);
        Type->Assign(Ref.V, Inline.V, Type);
      }
      const TCvxDataValue& Value = ByReference ? Ref.V : Inline.V;
      int16_t StoreResult = -1;
      try {
        StoreResult = StoreFieldValue(Record.data(), C->ColumnType(), C->Position, Type, Value, Rel.Level(),
                                      C->HasNullByte(), static_cast<int16_t>(C->Size));
      } catch (const std::exception&) {
        StoreResult = -1;  // a value the column does not take
      }
      if (StoreResult < 0) {
        AllMade = false;
        break;
      }
      ++Stored;
      // Kept to show that a refused level leaves the key and its record number untouched.
      const TKey Before = FromValues;
      const int32_t Next = CalcIndexLevelOfValue(Rel, Def, k, Type, Value, FromValues.Info, Offset);
      const bool Takes = IndexLevelTakesValueOf(Rel, Def, k, Type);
      const bool PlainInteger = Code == ctByte || Code == ctInt16 || Code == ctLongInt || Code == ctInt64;
      // A level takes a value when the types are the same plain integer type and the level has the
      // column's full size. Nullability and the level of the value's type make no difference.
      EXPECT_EQ(Takes, Code == C->ColumnType() && PlainInteger && Def.Items[k].Size == C->Size) << "level " << k;
      if (Next < 0) {
        // A level of a value of the column's own plain integer type is
        // made unless the value is null.
        EXPECT_TRUE(!Takes || Null) << "level " << k;
        // Tells a null of a fitting type from a type that does not fit, so that both kinds of
        // refusal can be counted at the end.
        Nulls += Takes && Null ? 1 : 0;
        Refused += Takes ? 0 : 1;
        EXPECT_EQ(std::memcmp(&Before.Info, &FromValues.Info, sizeof(int32_t) + static_cast<size_t>(Def.Size())), 0);
        AllMade = false;
        break;
      }
      EXPECT_TRUE(Takes && !Null) << "level " << k;
      Offset = Next;
    }
    // Definitions with a text or float level do not get past this point, since such a level is
    // refused.
    if (!AllMade) continue;
    ASSERT_NO_FATAL_FAILURE(ExpectKeyOfRecord(Rel, Record.data(), Def, Offset, FromValues));
    ++Whole;
  }
  // The counts show that whole keys, refused types and nulls all came up; without them a run that
  // gave up early each time would pass.
  EXPECT_GT(Whole, 300);
  EXPECT_GT(Refused, 300);
  EXPECT_GT(Nulls, 30);
  EXPECT_GT(Stored, 2000);
}

INSTANTIATE_TEST_SUITE_P(Levels, KeyLevelOfValueTest, ::testing::Values<int16_t>(6, 5, 3));

// A level made from a value as a store converts it (CalcIndexLevelOfStore)
// against the key of a zeroed record the value is stored into, for a table
// of values: every integer width and a float, nullable and not, of the
// relation's level and the other one, at each width's limits and beside
// them, negative, fractional, null, beyond the column's width; on every
// level of definitions of one and several levels, ascending and descending.
// Each level takes its value from the table in turn, so that several levels
// hold different values.
class KeyLevelOfStoreTest : public IndexKeyOrderTest {};

TEST_P(KeyLevelOfStoreTest, ALevelMadeFromAStoredValueIsTheLevelOfTheRecordHoldingIt) {
  const int16_t L = GetParam();
  const std::vector<std::u16string> Specs = {u"I32", u"-I32", u"B", u"-B", u"I16", u"-I64", u"NI32",
                                             u"I16, -I64", u"-B, NI32", u"-NI32, -B, I16", u"I64, I32, B",
                                             u"I32, S", u"F, I32"};
  std::vector<std::unique_ptr<TCvxSortDef>> Defs;
  for (const std::u16string& Spec : Specs) {
    const std::string Name = "W" + std::to_string(Defs.size());
    Defs.push_back(std::make_unique<TCvxSortDef>(DefOf(Index(std::u16string(Name.begin(), Name.end()), Spec))));
  }
  struct TCase {
    TCvxColumnType Code;
    bool Nullable;
    bool OtherLevel;
    double Value;  // a float's; an integer's unless Integer is set
    int64_t Integer;
    bool Null;
  };
  std::vector<TCase> Cases;
  // Takes each limit with its neighbours on both sides: 32767 still fits a 16-bit column, 32768 is
  // the first number that does not.
  const int64_t Integers[] = {0, 1, -1, 2, 127, 128, 254, 255, 256, -32769, -32768, -32767, 32766, 32767, 32768,
                              65535, 65536, int64_t{INT32_MIN} - 1, INT32_MIN, int64_t{INT32_MIN} + 1,
                              int64_t{INT32_MAX} - 1, INT32_MAX, int64_t{INT32_MAX} + 1, int64_t{1} << 40,
                              INT64_MAX - 1, INT64_MAX, INT64_MIN + 1, INT64_MIN};
  for (const TCvxColumnType Code : {ctByte, ctInt16, ctLongInt, ctInt64})
    for (const bool Nullable : {true, false})
      for (const bool Other : {false, true}) {
        for (const int64_t N : Integers) Cases.push_back({Code, Nullable, Other, 0, N, false});
        if (Nullable) Cases.push_back({Code, Nullable, Other, 0, 0, true});
      }
  // Most of these lie near a limit, such as 255.4 and 255.5 for a byte. How a fraction is
  // converted is not laid down here: the key only has to follow what StoreFieldValue did with the
  // same value.
  const double Fractions[] = {0.5, 1.5, 2.5, -0.5, -1.5, 0.49999, 254.5, 255.4, 255.5, -0.6, 32767.5, -32768.5,
                              2147483646.5, 2147483647.4, 2147483647.5, -2147483648.5, 1e19, -1e19, 9.3e18};
  for (const bool Nullable : {true, false}) {
    for (const double X : Fractions) Cases.push_back({ctFloat, Nullable, false, X, 0, false});
    if (Nullable) Cases.push_back({ctFloat, Nullable, false, 0, 0, true});
  }
  const int16_t OtherLevel = L > 5 ? 5 : 6;
  int Whole = 0, Refused = 0, Beyond = 0, Nulls = 0;
  for (const auto& DefPtr : Defs) {
    const TCvxSortDef& Def = *DefPtr;
    for (size_t First = 0; First < Cases.size(); ++First) {
      SCOPED_TRACE(std::string(Def.Name().begin(), Def.Name().end()) + " case " + std::to_string(First));
      std::vector<uint8_t> Record(Rel.NewBuffer().size(), 0);
      TKey FromValues;
      ClearIndexInfoKey(FromValues.Info, Def.Size());
      FromValues.Info.DateiVerweis = 1;
      int32_t Offset = 0;
      bool AllMade = true;
      for (int k = 0; k < Def.LevelCount && AllMade; ++k) {
        // Moves on by seven cases per level and wraps around at the end. For First = 0 the three
        // levels of a definition get the cases 0, 7 and 14.
        const TCase& Case = Cases[(First + 7 * static_cast<size_t>(k)) % Cases.size()];
        const TCvxDataType* Type = PlainType(Case.Code, Case.Nullable, Case.OtherLevel ? OtherLevel : L);
        if (!Type) {
          AllMade = false;
          break;
        }
        TTypedCell Cell(Type);
        try {
          if (Case.Null)
            Type->SetNull(Cell.V);
          else if (Case.Code == ctFloat)
            Type->SetDouble(Cell.V, Case.Value);
          else
            Type->SetInteger(Cell.V, Case.Integer);
        } catch (const std::exception&) {
          AllMade = false;  // outside the type's own range
          break;
        }
        const TCvxColumnDef* C = Rel.GetColumnDef(Def.Items[k].FieldNo);
        const bool Takes = IndexLevelStoresValueOf(Rel, Def, k, Type);
        const TCvxColumnType Column = C->ColumnType();
        const bool IntegerColumn = Column == ctByte || Column == ctInt16 || Column == ctLongInt || Column == ctInt64;
        // Here the value's type does not matter, unlike in the test before: an integer column of
        // full size is enough, and a float or another width is converted.
        EXPECT_EQ(Takes, IntegerColumn && Def.Items[k].Size == C->Size) << "level " << k;
        int16_t Stored = -1;
        try {
          // Stores first, because this result decides whether a level is expected at all.
          Stored = StoreFieldValue(Record.data(), C->ColumnType(), C->Position, Type, Cell.V, Rel.Level(),
                                   C->HasNullByte(), static_cast<int16_t>(C->Size));
        } catch (const std::exception&) {
          Stored = -1;
        }
        const TKey Before = FromValues;
        const int32_t Next = CalcIndexLevelOfStore(Rel, Def, k, Type, Cell.V, FromValues.Info, Offset);
        const bool Null = Type->IsNull(Cell.V);
        // There are three reasons for a refusal: a column that is not an integer, a null, and a
        // number the column cannot hold. Each must give exactly -1 and leave the key as it was.
        if (!Takes || Null || Stored < 0) {
          EXPECT_EQ(Next, -1) << "level " << k;
          EXPECT_EQ(std::memcmp(&Before.Info, &FromValues.Info, sizeof(int32_t) + static_cast<size_t>(Def.Size())), 0);
          // The conditions exclude one another, so each refusal is counted once, under the first
          // reason that applies.
          Refused += Takes ? 0 : 1;
          Nulls += Takes && Null ? 1 : 0;
          Beyond += Takes && !Null && Stored < 0 ? 1 : 0;
          AllMade = false;
          break;
        }
        // An ASSERT, because a negative offset must not be handed on to the next level.
        ASSERT_GE(Next, 0) << "level " << k;
        Offset = Next;
      }
      if (!AllMade) continue;
      ASSERT_NO_FATAL_FAILURE(ExpectKeyOfRecord(Rel, Record.data(), Def, Offset, FromValues));
      ++Whole;
    }
  }
  // Each way through the loop must have been taken many times, so a change to the tables of cases
  // may call for other numbers here.
  EXPECT_GT(Whole, 1000);
  EXPECT_GT(Refused, 100);
  EXPECT_GT(Beyond, 200);
  EXPECT_GT(Nulls, 50);
}

INSTANTIATE_TEST_SUITE_P(Levels, KeyLevelOfStoreTest, ::testing::Values<int16_t>(6, 5, 3));

}  // namespace
