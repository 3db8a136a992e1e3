/*
 * Exercises reading, writing and converting single fields inside record buffers: typed getters and
 * setters, PutValue, SetValue and GetValue with typed values, text in both widths, memo blocks,
 * record ids and links. Most tests open a one-column relation through TOneField, change its zeroed
 * record and then look at the answer, the stored field and the error kept by the services. Column
 * numbers start at 1. Three longer tests feed random bytes from fixed seeds to a direct route and
 * to a general one, and require the same outcome from both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "platform/text/CodePage.h"
#include "testing/CvxTestRelation.h"
#include "platform/rtl/Unicode.h"

namespace {

using CvxData::TCvxDataType;

// The fixed parameters decide later expectations: strings have room for 20 characters, floats show
// two decimals (3.14159 reads back as 3.14), and Rot, Gruen and Blau are numbered 1, 2 and 3.
const TCvxDataType* MakeType(TCvxColumnType Code, bool Nullable, int16_t Level) {
  switch (Code) {
    case ctString: return TCvxDataType::GetStringType(ctString, Nullable, 20, u"", Level);
    case ctWideString: return TCvxDataType::GetStringType(ctWideString, Nullable, 10, u"", Level);
    case ctEnum: return TCvxDataType::GetEnumType(Nullable, u"Rot,Gruen,Blau", u',', 0, Level);
    case ctFloat: return TCvxDataType::GetFloatType(ctFloat, Nullable, 2, Level);
    case ctTime: return TCvxDataType::GetDateTimeType(ctTime, Nullable, 4, Level);
    default: return TCvxDataType::GetDataType(Code, Nullable, Level);
  }
}

// A relation of one column, opened, with a zeroed record buffer.
struct TOneField {
  // Passing the address of Services is valid here because that member is declared, and so
  // constructed, before Rel. A failed open is reported with EXPECT because the ASSERT macros
  // return and cannot be used in a constructor.
  TOneField(TCvxColumnType Code, bool Nullable, int16_t Level) : Rel(&Services, u"T.cvxt", Level) {
    Rel.AddColumn(u"F", MakeType(Code, Nullable, Level), Nullable ? CVX_COL_NULLABLE : 0);
    EXPECT_EQ(Rel.Open(false), 0);
    Buf = Rel.NewBuffer();
  }
  uint8_t* B() { return Buf.data(); }
  // Drops the answer of GetAsStringA, so a null field and an empty text look alike here; use
  // IsNull to tell them apart.
  std::string Text() {
    std::string S;
    Rel.GetAsStringA(B(), 1, S);
    return S;
  }
  // Judges the raw bytes by the column's layout instead of asking a getter of the relation, which
  // gives the tests a second opinion on what a setter stored.
  bool IsNull() {
    const TCvxColumnDef* C = Rel.GetColumnDef(1);
    return IsFieldNull(B(), C->ColumnType(), C->Position, C->Size, C->HasNullByte(), Rel.Level());
  }
  int16_t SetText(const std::string& S) { return Rel.SetAsStringA(B(), 1, S, false); }

  // Must stay ahead of Rel: members are constructed in this order and destroyed in reverse.
  TCvxServices Services{1};
  TTestRelation Rel;
  std::vector<uint8_t> Buf;
};

// A value of a type that releases itself.
struct TValue {
  // InitValue has to run before V is used, and the destructor releases V through the same type, so
  // Type and V must stay a pair for the whole life of the object.
  explicit TValue(const TCvxDataType* AType) : Type(AType) { TCvxDataType::InitValue(V); }
  ~TValue() { Type->DoneValue(V); }
  const TCvxDataType* Type;
  TCvxDataValue V;
};

// Nullable, like the two helpers below, so that one value can carry either data or a null.
const TCvxDataType* IntType() { return TCvxDataType::GetDataType(ctLongInt, true, 6); }
const TCvxDataType* FloatType() { return TCvxDataType::GetFloatType(ctFloat, true, -1, 6); }
const TCvxDataType* TextType() { return TCvxDataType::GetStringType(ctString, true, 50, u"", 6); }

// ---- metadata

TEST(RelationFields, ColumnMetadata) {
  TCvxServices Services(1);
  TTestRelation Rel(&Services, u"T", 6);
  Rel.AddColumn(u"A", MakeType(ctInt16, true, 6), CVX_COL_NULLABLE);
  Rel.AddColumn(u"E", MakeType(ctEnum, false, 6));
  Rel.AddColumn(std::make_unique<TCvxAdlColumnDef>(u"L", MakeType(ctLink, false, 6), 0, u"Orte"));
  // The relation is never opened here: names, positions and sizes can already be read once the
  // columns are added.
  EXPECT_EQ(Rel.ColumnCount(), 3);
  EXPECT_EQ(Rel.GetFieldName(2), u"E");
  EXPECT_EQ(Rel.GetFieldPos(1), 0);
  // Two bytes for the number and one for null, which is why the next field starts at position 3.
  EXPECT_EQ(Rel.GetFieldSize(1), 3);
  EXPECT_EQ(Rel.GetFieldPos(2), 3);
  EXPECT_EQ(Rel.GetDataType(3), ctLink);
  EXPECT_TRUE(Rel.GetHasNullByte(1));
  // True as soon as one option of the mask is set: only CVX_COL_NULLABLE was given to this column.
  EXPECT_TRUE(Rel.IsOptionSet(1, CVX_COL_NULLABLE | CVX_COL_CALC_ON_STORE));
  EXPECT_FALSE(Rel.GetCalculated(1));
  EXPECT_EQ(Rel.GetEnumString(2, 1), u"Rot");
  EXPECT_EQ(Rel.GetEnumString(2, 3), u"Blau");
  // Names are numbered from 1, so 0 and 4 lie just outside the three names and give an empty text
  // instead of an error.
  EXPECT_EQ(Rel.GetEnumString(2, 0), u"");
  EXPECT_EQ(Rel.GetEnumString(2, 4), u"");
  // The lookup ignores case, and 0 stands for an unknown name because no name has that number.
  EXPECT_EQ(Rel.GetEnumValue(2, u"gruen"), 2);
  EXPECT_EQ(Rel.GetEnumValue(2, u"Gelb"), 0);
  EXPECT_EQ(Rel.GetLinkedTableName(3), u"Orte");
  EXPECT_EQ(Rel.GetLinkedTableName(1), u"");
  EXPECT_EQ(Rel.CopyField(), 0);
}

// ---- typed family

TEST(RelationFields, TypedFamilyRoundTripsValuesAndNullAtEveryLayout) {
  // Each type gets a new relation at each level, so nothing stored by one block can help the next.
  for (int16_t Level : {6, 5, 3}) {
    SCOPED_TRACE(Level);
    {
      TOneField F(ctInt16, true, Level);
      int16_t V = 0;
      F.Rel.SetInt16(F.B(), 1, -1234, false);
      EXPECT_TRUE(F.Rel.GetInt16(F.B(), 1, V));
      EXPECT_EQ(V, -1234);
      // With the last argument true the value 5 does not count. The getter then answers false and
      // sets V to 0, so the -1234 read before does not survive.
      F.Rel.SetInt16(F.B(), 1, 5, true);
      EXPECT_FALSE(F.Rel.GetInt16(F.B(), 1, V));
      EXPECT_EQ(V, 0);
    }
    {
      TOneField F(ctLongInt, true, Level);
      int32_t V = 0;
      // Too large for 16 bits, so a store that narrowed the number would show; 9000000000 below
      // does the same for 32 bits.
      F.Rel.SetInt32(F.B(), 1, 70000, false);
      EXPECT_TRUE(F.Rel.GetInt32(F.B(), 1, V));
      EXPECT_EQ(V, 70000);
    }
    {
      TOneField F(ctInt64, true, Level);
      int64_t V = 0;
      F.Rel.SetInt64(F.B(), 1, 9000000000LL, false);
      EXPECT_TRUE(F.Rel.GetInt64(F.B(), 1, V));
      EXPECT_EQ(V, 9000000000LL);
      F.Rel.SetInt64(F.B(), 1, 1, true);
      EXPECT_FALSE(F.Rel.GetInt64(F.B(), 1, V));
    }
    {
      TOneField F(ctFloat, true, Level);
      double V = 0;
      // 2.75 is exact in binary and has no more than the column's two decimals, so it can be
      // compared without a tolerance.
      F.Rel.SetDouble(F.B(), 1, 2.75, false);
      EXPECT_TRUE(F.Rel.GetDouble(F.B(), 1, V));
      EXPECT_EQ(V, 2.75);
    }
    {
      TOneField F(ctBoolean, true, Level);
      bool V = false;
      F.Rel.SetBoolean(F.B(), 1, true, false);
      EXPECT_TRUE(F.Rel.GetBoolean(F.B(), 1, V));
      EXPECT_TRUE(V);
      // Stores true together with null, so the false read back can only come from the null.
      F.Rel.SetBoolean(F.B(), 1, true, true);
      EXPECT_FALSE(F.Rel.GetBoolean(F.B(), 1, V));
      EXPECT_FALSE(V);
    }
    {
      TOneField F(ctByte, true, Level);
      uint8_t V = 0;
      F.Rel.SetUInt8(F.B(), 1, 200, false);
      EXPECT_TRUE(F.Rel.GetUInt8(F.B(), 1, V));
      EXPECT_EQ(V, 200);
    }
    {
      TOneField F(ctTime, true, Level);
      int64_t V = 0;
      // Whole milliseconds only; the test makes no claim about ticks finer than that.
      const int64_t Ticks = 10 * TicksPerHour + 5 * TicksPerMs;
      F.Rel.SetTicks(F.B(), 1, Ticks, false);
      EXPECT_TRUE(F.Rel.GetTicks(F.B(), 1, V));
      EXPECT_EQ(V, Ticks);
      F.Rel.SetTicks(F.B(), 1, Ticks, true);
      EXPECT_FALSE(F.Rel.GetTicks(F.B(), 1, V));
    }
    {
      TOneField F(ctDateTime, true, Level);
      TCvxTimeStamp V;
      const TCvxTimeStamp Stamp{EncodePackedDate(2021, 3, 4), 1000};
      F.Rel.SetTimeStamp(F.B(), 1, Stamp, false);
      EXPECT_TRUE(F.Rel.GetTimeStamp(F.B(), 1, V));
      EXPECT_EQ(V, Stamp);
      F.Rel.SetTimeStamp(F.B(), 1, Stamp, true);
      EXPECT_FALSE(F.Rel.GetTimeStamp(F.B(), 1, V));
    }
    {
      TOneField F(ctGuid, true, Level);
      // V starts as zeros, so a getter that answers true without filling it is caught by the
      // comparison.
      TGUID G{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}}, V{};
      F.Rel.SetGuid(F.B(), 1, G, false);
      EXPECT_TRUE(F.Rel.GetGuid(F.B(), 1, V));
      EXPECT_EQ(CompareGuids(G, V), 0);
    }
    {
      TOneField F(ctString, true, Level);
      std::string V;
      F.Rel.SetAnsiString(F.B(), 1, "Hallo", false);
      EXPECT_TRUE(F.Rel.GetAnsiString(F.B(), 1, V));
      EXPECT_EQ(V, "Hallo");
    }
  }
}

TEST(RelationFields, WideStringKeepsTextAndNullAtLevel6) {
  TOneField F(ctWideString, true, 6);
  std::u16string V;
  F.Rel.SetWideString(F.B(), 1, u"Grüße", false);
  EXPECT_TRUE(F.Rel.GetWideString(F.B(), 1, V));
  EXPECT_EQ(V, u"Grüße");
  // V still holds the earlier text here, so the empty result shows that reading a null clears the
  // caller's string.
  F.Rel.SetWideString(F.B(), 1, u"x", true);
  EXPECT_FALSE(F.Rel.GetWideString(F.B(), 1, V));
  EXPECT_EQ(V, u"");
}

TEST(RelationFields, CharColumns) {
  TOneField F(ctChar, true, 6);
  std::string V;
  F.Rel.SetAnsiString(F.B(), 1, "", false);  // an empty text stores a blank
  EXPECT_TRUE(F.Rel.GetAnsiString(F.B(), 1, V));
  EXPECT_EQ(V, " ");
  // The column has room for one character and keeps the first; the rest is dropped without an
  // error.
  F.Rel.SetAnsiString(F.B(), 1, "xy", false);
  F.Rel.GetAnsiString(F.B(), 1, V);
  EXPECT_EQ(V, "x");

  // Not nullable, so the character is byte 0 of the record and can be checked as stored. The
  // getter has to convert it back.
  TOneField Oem(ctChar, false, 1);
  Oem.Rel.SetAnsiString(Oem.B(), 1, "\xE9", false);  // é is stored in code page 850 at level 1
  EXPECT_EQ(Oem.Buf[0], 0x82);
  Oem.Rel.GetAnsiString(Oem.B(), 1, V);
  EXPECT_EQ(V, "\xE9");
}

// These two types have no null of their own apart from the number 0: the zeroed record already
// reads as null, and storing with Undefined set has to replace the old number by 0.
TEST(RelationFields, LinkZeroIsNullAndUndefinedClearsZeroMarkedFields) {
  TOneField F(ctLink, true, 6);
  int32_t V = 0;
  EXPECT_FALSE(F.Rel.GetLink(F.B(), 1, V));
  F.Rel.SetLink(F.B(), 1, 17, false);
  EXPECT_TRUE(F.Rel.GetLink(F.B(), 1, V));
  EXPECT_EQ(V, 17);
  F.Rel.SetLink(F.B(), 1, 17, true);
  EXPECT_FALSE(F.Rel.GetLink(F.B(), 1, V));

  TOneField D(ctDate, true, 6);
  // A date field takes its packed day number through the 32-bit setter.
  D.Rel.SetInt32(D.B(), 1, EncodePackedDate(2000, 1, 1), false);
  EXPECT_FALSE(D.IsNull());
  D.Rel.SetInt32(D.B(), 1, EncodePackedDate(2000, 1, 1), true);
  EXPECT_TRUE(D.IsNull());
}

TEST(RelationFields, BlockIndexAndRecordId) {
  TCvxServices Services(1);
  TTestRelation Rel(&Services, u"T", 6);
  Rel.AddColumn(u"M", MakeType(ctMemo, false, 6));
  ASSERT_EQ(Rel.Open(false), 0);
  auto Buf = Rel.NewBuffer();
  int32_t Block = -1, Id = 0;
  EXPECT_EQ(Rel.SetBlockIdx(Buf.data(), 1, 77), 0);
  // Success is 4 for this getter and 0 for the setter, so a caller cannot test both for 0.
  EXPECT_EQ(Rel.GetBlockIdx(Buf.data(), 1, Block), 4);
  EXPECT_EQ(Block, 77);
  // Without a record id column both calls answer -1, and the getter sets Id to the lowest 32-bit
  // number, so the caller is not left with an old id.
  EXPECT_EQ(Rel.GetRecordId(Buf.data(), Id), -1);
  EXPECT_EQ(Id, static_cast<int32_t>(0x80000000u));
  EXPECT_EQ(Rel.SetRecordId(Buf.data(), 5), -1);

  TOneField F(ctRecordId, false, 6);
  EXPECT_EQ(F.Rel.SetRecordId(F.B(), 42), 0);
  EXPECT_EQ(F.Rel.GetRecordId(F.B(), Id), 4);
  EXPECT_EQ(Id, 42);
  // -3 is accepted with 0 and not refused; what is stored is null, which reads back as 0.
  EXPECT_EQ(F.Rel.SetRecordId(F.B(), -3), 0);  // below 1: null
  F.Rel.GetRecordId(F.B(), Id);
  EXPECT_EQ(Id, 0);
}

TEST(RelationFields, MemoAndBlobContentsByRecordBuffer) {
  TOneField F(ctBlob, false, 6);
  // The position in this list is the block number kept in the record. The zeroed record refers to
  // block 0, which means no contents.
  F.Rel.Blocks = {"", "abc", "hello"};
  // Both strings start with old text, so that reading a field without contents has to clear them.
  std::string S = "stale";
  std::u16string W = u"stale";
  EXPECT_EQ(F.Rel.GetBlobLength(F.B(), 1), 0);
  EXPECT_EQ(F.Rel.GetBlobType(F.B(), 1), 0);
  EXPECT_EQ(F.Rel.ReadBlobData(F.B(), 1, S), 0);
  EXPECT_EQ(S, "");
  EXPECT_EQ(F.Rel.ReadBlobDataWide(F.B(), 1, W), 0);
  EXPECT_EQ(W, u"");
  EXPECT_EQ(F.Rel.ReadMemoString(F.B(), 1, S, 10, false), 0);
  F.Rel.SetBlockIdx(F.B(), 1, 2);
  EXPECT_EQ(F.Rel.GetBlobLength(F.B(), 1), 5);
  EXPECT_EQ(F.Rel.GetMemoLength(F.B(), 1), 5);
  EXPECT_EQ(F.Rel.GetBlobType(F.B(), 1), 102);
  F.Rel.ReadBlobData(F.B(), 1, S);
  EXPECT_EQ(S, "hello");
  F.Rel.ReadBlobDataWide(F.B(), 1, W);
  EXPECT_EQ(W, u"hello");
  // The limit of 3 cuts "hello" to "hel".
  F.Rel.ReadMemoString(F.B(), 1, S, 3, false);
  EXPECT_EQ(S, "hel");
}

// ---- PutValue and SetValue

TEST(RelationFields, PutValueRangeTests) {
  // Each field starts as 7, so 7 in the last member means that the refused number left it alone.
  // 40000 is past the 16-bit limit of 32767 and gives -81, while -32768 just fits.
  struct {
    TCvxColumnType Code;
    int64_t Value;
    int16_t Result;
    std::string Text;
  } Cases[] = {
      {ctInt16, 40000, -81, "7"},
      {ctInt16, -32768, 0, "-32768"},
      {ctByte, 255, 0, "255"},
      {ctByte, 256, -81, "7"},
      {ctByte, -1, -81, "7"},
      {ctLongInt, 1LL << 31, -81, "7"},
      {ctInt64, 1LL << 40, 0, "1099511627776"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Value);
    TOneField F(C.Code, true, 6);
    ASSERT_EQ(F.SetText("7"), 0);
    // The value is 64 bits wide for every row, so even 2^31 reaches the range test whole.
    TValue V(TCvxDataType::GetDataType(ctInt64, true, 6));
    V.Type->SetInteger(V.V, C.Value);
    EXPECT_EQ(F.Rel.PutValue(F.B(), 1, V.V, V.Type), C.Result);
    EXPECT_EQ(F.Text(), C.Text);
    EXPECT_EQ(F.Services.LastErrorCode(), 0);  // range errors are not recorded
  }
}

TEST(RelationFields, PutValueNull) {
  TValue Null(TCvxDataType::GetNullType(6));
  {
    TOneField F(ctInt16, true, 6);
    F.SetText("5");
    EXPECT_EQ(F.Rel.PutValue(F.B(), 1, Null.V, Null.Type), 0);
    EXPECT_TRUE(F.IsNull());
  }
  // The refusal does not depend on how a kind marks null: numbers, texts, links, memos, dates and
  // enumerations all answer -47 and record 47.
  for (TCvxColumnType Code : {ctInt16, ctString, ctLink, ctMemo, ctDate, ctEnum}) {
    TOneField F(Code, false, 6);
    EXPECT_EQ(F.Rel.PutValue(F.B(), 1, Null.V, Null.Type), -47) << Code;
    EXPECT_EQ(F.Services.LastErrorCode(), 47);
  }
  {
    // A nullable link behaves differently from the ctInt16 above: the null is accepted with 0, yet
    // the link keeps 9.
    TOneField F(ctLink, true, 6);
    F.Rel.SetLink(F.B(), 1, 9, false);
    EXPECT_EQ(F.Rel.PutValue(F.B(), 1, Null.V, Null.Type), 0);
    EXPECT_EQ(F.Text(), "9");
  }
}

TEST(RelationFields, PutValueEnumerationNames) {
  // A name that is found answers its number, not 0: "blau" gives 3 and ignores case. An unknown
  // name answers -50.
  struct {
    std::u16string Name;
    int16_t Result;
    std::string Text;
  } Cases[] = {{u"Rot", 1, "Rot"}, {u"blau", 3, "Blau"}, {u"Gelb", -50, "Gruen"}};
  for (const auto& C : Cases) {
    TOneField F(ctEnum, true, 6);
    // Starts at Gruen, which differs from the names that are found, so the row with Gelb shows
    // that a refusal keeps the old number.
    F.Rel.SetUInt8(F.B(), 1, 2, false);
    TValue V(TextType());
    V.Type->SetWideString(V.V, C.Name);
    EXPECT_EQ(F.Rel.PutValue(F.B(), 1, V.V, V.Type), C.Result);
    EXPECT_EQ(F.Text(), C.Text);
  }
  TOneField F(ctEnum, true, 6);
  F.Rel.SetUInt8(F.B(), 1, 2, false);
  TValue Empty(TextType());
  // An empty text counts as null, so it clears a nullable column and is refused by the NOT NULL
  // one below with -47.
  Empty.Type->SetWideString(Empty.V, u"");
  EXPECT_EQ(F.Rel.PutValue(F.B(), 1, Empty.V, Empty.Type), 0);
  EXPECT_TRUE(F.IsNull());
  TOneField N(ctEnum, false, 6);
  EXPECT_EQ(N.Rel.PutValue(N.B(), 1, Empty.V, Empty.Type), -47);
}

// A tie goes to the even neighbour: 2.5 becomes 2, 3.5 becomes 4 and -1.5 becomes -2, while 2.6 is
// no tie and becomes 3. Rounding ties away from zero would give 3 for the first.
TEST(RelationFields, PutValueRoundsFloatsIntoLinksHalfToEven) {
  const std::pair<double, std::string> Cases[] = {{2.5, "2"}, {3.5, "4"}, {2.6, "3"}, {-1.5, "-2"}};
  for (const auto& [X, Text] : Cases) {
    TOneField F(ctLink, true, 6);
    TValue V(FloatType());
    V.Type->SetDouble(V.V, X);
    EXPECT_EQ(F.Rel.PutValue(F.B(), 1, V.V, V.Type), 0);
    EXPECT_EQ(F.Text(), Text) << X;
  }
  TOneField F(ctLink, true, 6);
  TValue I(IntType());
  I.Type->SetInteger(I.V, 12);
  EXPECT_EQ(F.Rel.PutValue(F.B(), 1, I.V, I.Type), 0);
  EXPECT_EQ(F.Text(), "12");
}

// A text into a text column stores what the general store (StoreFieldValue)
// stores from it, or what it stores from the value converted to the
// column's type where the value's code is another; a null into a NOT NULL
// column is refused with the record unchanged. Texts of every length up to
// and past the column's room, of types shorter and longer than the
// column's, empty, with bytes past ASCII, null, the null type, a value
// whose characters are the field's own, and values of other codes; levels
// 3, 5 and 6, nullable or not; over a record full of other bytes.
TEST(RelationFields, PutValueOfATextStoresWhatTheGeneralStoreStores) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 Random(4711);
  // Both counts are checked at the end, so that the skipped combinations cannot leave the loops
  // with next to nothing tested.
  int Compared = 0;
  int Refused = 0;
  for (const int16_t Level : {3, 5, 6})
    for (const bool Nullable : {true, false}) {
      SCOPED_TRACE(testing::Message() << "level " << Level << (Nullable ? ", nullable" : ", not null"));
      TOneField F(ctString, Nullable, Level);
      const TCvxColumnDef* C = F.Rel.GetColumnDef(1);
      const TCvxDataType* Own = C->DataType;
      // Besides the column's own type these differ in one respect each: shorter, longer, the other
      // null layout, another text code, wide characters, or no type but null.
      const TCvxDataType* Types[] = {
          Own,
          TCvxDataType::GetStringType(ctString, true, 12, u"", Level),
          TCvxDataType::GetStringType(ctString, !Nullable, 30, u"", Level),
          TCvxDataType::GetStringType(ctString, true, 30, u"", Level == 6 ? 5 : 6),
          TCvxDataType::GetStringType(ctMemo, true, 40, u"", Level),
          TCvxDataType::GetStringType(ctWideString, true, 30, u"", Level),
          TCvxDataType::GetNullType(Level),
      };
      // 19, 20 and 21 characters lie around the column's room of 20, and 30 fills the longest
      // ctString types here.
      std::vector<std::string> Texts = {"", "a", "\xe4\xf6\xfc\xdf", std::string(19, 'n'), std::string(20, 'r'),
                                        std::string(21, 'o'), std::string(30, 'l')};
      // The length has to be given, because a string built from the literal alone would end at the
      // zero after "ab".
      Texts.push_back(std::string("ab\0cd", 5));
      for (const TCvxDataType* Type : Types)
        for (size_t K = 0; K < Texts.size() + 2; ++K) {
          // K past the texts: a null of the type; then the field's own bytes.
          const bool Null = K == Texts.size();
          const bool Itself = K == Texts.size() + 1;
          // Referring to the field's own bytes makes sense only for the type that describes them,
          // and a type that is not nullable cannot supply the null case.
          if ((Itself && Type != Own) || (Null && !Type->Nullable())) continue;
          // Leaves out texts the value's own type has no room for, so what gets cut is decided by
          // the column and not by the value. A 21-character text is skipped for the type of 12 but
          // used with those of 30.
          const bool Overlong =
              K < Texts.size() && IsStringType(Type) &&
              Texts[K].size() > static_cast<size_t>(static_cast<const TCvxStringType*>(Type)->MaxLength());
          if (Overlong || (IsNullType(Type) && K != Texts.size())) continue;
          SCOPED_TRACE(testing::Message() << Utf16ToUtf8(Type->SqlName()) << ", case " << K);
          std::vector<uint8_t> Fast(F.Buf.size()), General;
          // Random bytes around the field make a write outside it visible when the whole records
          // are compared later.
          for (uint8_t& B : Fast) B = static_cast<uint8_t>(Random());
          // The random bytes would give the field any length at all, so a proper text is stored
          // first for the value to refer to.
          if (Itself) {
            // The field holds a text of its room's length or a shorter one.
            TValue Held(TCvxDataType::GetStringType(ctString, true, 20, u"", Level));
            Held.Type->SetAnsiString(Held.V, Texts[Random() % Texts.size()].substr(0, 20));
            ASSERT_EQ(StoreFieldValue(Fast.data(), ctString, C->Position, Held.Type, Held.V, Level, C->HasNullByte(),
                                      static_cast<int16_t>(C->Size)),
                      0);
          }
          // Taken after the field is prepared, so both routes start from identical records.
          General = Fast;
          const std::vector<uint8_t> Before = Fast;
          // The value for a buffer: its own field's bytes refer to that buffer.
          const auto Make = [&](TValue& V, std::vector<uint8_t>& Buffer) {
            // Each value refers to its own record; with a shared one, the first store would change
            // what the second reads.
            if (Itself)
              Type->SetReference(V.V, Buffer.data() + C->Position);
            else if (Null || IsNullType(Type))
              Type->SetNull(V.V);
            else
              Type->SetAnsiString(V.V, Texts[K]);
          };
          TValue FastValue(Type), GeneralValue(Type);
          Make(FastValue, Fast);
          Make(GeneralValue, General);
          // F serves all types and texts of this layout, so an error from an earlier case would
          // otherwise still be there.
          F.Services.ClearLastError();
          const int16_t Answer = F.Rel.PutValue(Fast.data(), 1, FastValue.V, Type);
          const int16_t Error = F.Services.LastErrorCode();
          // Asked of GeneralValue, because FastValue may refer to the field that PutValue has just
          // written.
          const bool IsNull = IsNullType(Type) || Type->IsNull(GeneralValue.V);
          if (IsNull && !Nullable) {
            EXPECT_EQ(Answer, -47);
            EXPECT_EQ(Error, 47);
            EXPECT_EQ(Fast, Before);
            ++Refused;
            continue;
          }
          int16_t Expected = 0;
          // Only ctString values and the null type go to the general store directly. Memo and wide
          // texts are first converted to the column's type, as PutValue is expected to do.
          if (IsNullType(Type) || Type->ColumnType() == ctString) {
            Expected = StoreFieldValue(General.data(), ctString, C->Position, Type, GeneralValue.V, Level,
                                       C->HasNullByte(), static_cast<int16_t>(C->Size));
          } else {
            TValue Converted(Own);
            TCvxDataType::Convert(GeneralValue.V, Converted.V, Type, Own, true);
            Expected = StoreFieldValue(General.data(), ctString, C->Position, Own, Converted.V, Level,
                                       C->HasNullByte(), static_cast<int16_t>(C->Size));
          }
          EXPECT_EQ(Answer, Expected);
          EXPECT_EQ(Error, 0);
          EXPECT_EQ(Fast, General);
          ++Compared;
        }
    }
  // Lower limits, not exact counts, so texts and types can be added without touching them.
  EXPECT_GT(Compared, 200);
  EXPECT_GT(Refused, 10);
}

TEST(RelationFields, PutValueConvertsOtherTypes) {
  // The row with "abc" is the one that needs a starting value: it answers -44, a failed
  // conversion, and must leave 7 in place.
  struct {
    TCvxColumnType Code;
    std::u16string Text;
    int16_t Result;
    std::string Stored;
  } FromText[] = {
      {ctInt16, u"12", 0, "12"},
      {ctFloat, u"2.5", 0, "2.50"},
      {ctInt16, u"abc", -44, "7"},
      {ctDate, u"24.12.2020", 0, "24.12.2020"},
  };
  for (const auto& C : FromText) {
    SCOPED_TRACE(Utf16ToUtf8(C.Text));
    TOneField F(C.Code, true, 6);
    // The answer is not checked, since the other rows overwrite the field anyway.
    F.SetText("7");
    TValue V(TextType());
    V.Type->SetWideString(V.V, C.Text);
    EXPECT_EQ(F.Rel.PutValue(F.B(), 1, V.V, V.Type), C.Result);
    EXPECT_EQ(F.Text(), C.Stored);
    if (C.Result == -44) {
      EXPECT_EQ(F.Services.LastErrorCode(), 44);
      EXPECT_NE(F.Services.LastErrorMsg().find(u"->"), std::u16string::npos);
    }
  }
  TOneField F(ctString, true, 6);
  TValue I(IntType());
  I.Type->SetInteger(I.V, 345);
  EXPECT_EQ(F.Rel.PutValue(F.B(), 1, I.V, I.Type), 0);
  EXPECT_EQ(F.Text(), "345");

  TOneField Small(ctInt16, true, 6);
  TValue X(FloatType());
  X.Type->SetDouble(X.V, 1e6);  // the range test sees the number before any narrowing
  // A float that is too large for the column gives the range answer -81, not the -44 of a text
  // that cannot be converted.
  EXPECT_EQ(Small.Rel.PutValue(Small.B(), 1, X.V, X.Type), -81);
}

TEST(RelationFields, PutValueIntoMemoOrBlobChangesNothing) {
  TOneField F(ctMemo, true, 6);
  F.Rel.SetBlockIdx(F.B(), 1, 3);
  TValue V(TextType());
  V.Type->SetWideString(V.V, u"text");
  // Answers 0 although nothing is stored. A caller that needs the text in the memo cannot take
  // this answer as proof, because the record holds only the block number.
  EXPECT_EQ(F.Rel.PutValue(F.B(), 1, V.V, V.Type), 0);
  int32_t Block;
  F.Rel.GetBlockIdx(F.B(), 1, Block);
  EXPECT_EQ(Block, 3);
}

TEST(RelationFields, PutValueTextIntoLinkWithoutLinkedTable) {
  TOneField F(ctLink, true, 6);
  F.Rel.SetLink(F.B(), 1, 4, false);
  TValue V(TextType());
  V.Type->SetWideString(V.V, u"Berlin");
  // The column has no linked table in which the name could be looked up, so the store answers -88,
  // records 88 and keeps the old link.
  EXPECT_EQ(F.Rel.PutValue(F.B(), 1, V.V, V.Type), -88);
  EXPECT_EQ(F.Services.LastErrorCode(), 88);
  EXPECT_EQ(F.Text(), "4");
}

// The same range test as in PutValue, but here the error is also recorded with the services. A
// refused value does not block the next one: 99 is stored into the same field.
TEST(RelationFields, SetValueRecordsRangeErrors) {
  TOneField F(ctByte, true, 6);
  TValue V(IntType());
  V.Type->SetInteger(V.V, 999);
  EXPECT_EQ(F.Rel.SetValue(F.B(), 1, V.V, V.Type), -81);
  EXPECT_EQ(F.Services.LastErrorCode(), 81);
  V.Type->SetInteger(V.V, 99);
  EXPECT_EQ(F.Rel.SetValue(F.B(), 1, V.V, V.Type), 0);
  EXPECT_EQ(F.Text(), "99");
}

TEST(RelationFields, GetValueConvertsToTheRequestedType) {
  TOneField F(ctInt16, true, 6);
  F.Rel.SetInt16(F.B(), 1, 321, false);
  TValue V(IntType());
  EXPECT_EQ(F.Rel.GetValue(F.B(), 1, V.V, V.Type), 0);
  EXPECT_EQ(V.Type->GetInteger(V.V), 321);
  TValue S(TextType());
  F.Rel.GetValue(F.B(), 1, S.V, S.Type);
  EXPECT_EQ(S.Type->GetWideString(S.V), u"321");
  // V still holds 321 from the first read, so reading the null has to turn a filled value into a
  // null one.
  F.Rel.SetInt16(F.B(), 1, 0, true);
  F.Rel.GetValue(F.B(), 1, V.V, V.Type);
  EXPECT_TRUE(V.Type->IsNull(V.V));
}

// ---- text

TEST(RelationFields, SetAsStringAParsesByColumnType) {
  // Only "Ja" and "True", in exactly this case, mean true; other texts are false, not errors. A
  // date with a time goes to the nearest day: noon stays, one millisecond more moves to
  // 02.02.2020. Whole numbers round ties to even (12.5 to 12, 13.5 to 14). 70000 is a number but
  // does not fit, hence -81 and not -55. The single byte 2 is taken as an enumeration's number.
  struct {
    TCvxColumnType Code;
    std::string In;
    int16_t Result;
    std::string Out;  // GetAsStringA afterwards; "<null>" for a null field
  } Cases[] = {
      {ctBoolean, "Ja", 0, "True"},
      {ctBoolean, "True", 0, "True"},
      {ctBoolean, "ja", 0, "False"},
      {ctBoolean, "TRUE", 0, "False"},
      {ctBoolean, "Nein", 0, "False"},
      {ctBoolean, "", 0, "<null>"},
      {ctDate, "01.02.2020 12:00:00.001", 0, "02.02.2020"},
      {ctDate, "01.02.2020_12:00:00.000", 0, "01.02.2020"},
      {ctDate, "31.12.2020 23:00", 0, "01.01.2021"},
      {ctDate, "gestern", -55, "<null>"},
      {ctInt16, "abc", -55, "<null>"},
      {ctInt16, "12.5", 0, "12"},
      {ctInt16, "13.5", 0, "14"},
      {ctInt16, "70000", -81, "<null>"},
      {ctInt16, "", 0, "<null>"},
      {ctByte, "300", -81, "<null>"},
      {ctFloat, "3.14159", 0, "3.14"},
      {ctFloat, "1,5", -55, "<null>"},
      {ctEnum, "Blau", 0, "Blau"},
      {ctEnum, "\x02", 0, "Gruen"},
      {ctEnum, "Lila", -55, "<null>"},
      {ctTime, "10:20:30.456", 0, "10:20:30.456"},
      {ctTime, "25:00", -55, "<null>"},
      {ctDateTime, "01.02.2020_10:20:30.456", 0, "01.02.2020_10:20:30.456"},
      {ctDateTime, "", 0, "<null>"},
      {ctLongInt, "123", 0, "123"},
      {ctLongInt, "5e10", -81, "<null>"},
      {ctInt64, "9000000000", 0, "9000000000"},
      {ctInt64, "9x", -55, "<null>"},
      {ctGuid, "{01020304-0506-0708-090A-0B0C0D0E0F10}", 0, "{01020304-0506-0708-090A-0B0C0D0E0F10}"},
      {ctGuid, "", 0, "<null>"},
      {ctGuid, "{nope}", -55, "<null>"},
      {ctString, "", 0, ""},
      {ctWideString, "abc", 0, "abc"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Code) + " " + C.In);
    TOneField F(C.Code, true, 6);
    EXPECT_EQ(F.SetText(C.In), C.Result);
    // Separates null from empty text: an empty input makes numbers, dates and GUIDs null, but a
    // ctString column stores it as a text of length 0.
    EXPECT_EQ(F.IsNull() ? "<null>" : F.Text(), C.Out);
    // Only unreadable texts are checked for a recorded error; rows that end in -81 assert nothing
    // about it.
    if (C.Result == -55) {
      EXPECT_EQ(F.Services.LastErrorCode(), 55);
    }
  }
}

TEST(RelationFields, SetAsStringFailuresLeaveTheField) {
  TOneField F(ctInt16, true, 6);
  ASSERT_EQ(F.SetText("42"), 0);
  // A failed parse must not write half a result: 42 has to survive here and after the wide text
  // below.
  EXPECT_EQ(F.SetText("zwölf"), -55);
  EXPECT_EQ(F.Text(), "42");
  EXPECT_EQ(F.Services.LastErrorMsg(), u"Number expected");
  EXPECT_EQ(F.Rel.SetAsStringW(F.B(), 1, u"x1", false), -55);
  EXPECT_EQ(F.Text(), "42");
  EXPECT_EQ(F.Rel.SetAsStringA(F.B(), 1, "42", true), 0);  // Undefined stores null
  EXPECT_TRUE(F.IsNull());
}

TEST(RelationFields, EnumerationEmptyTextStoresZeroAndNotNull) {
  // Not nullable at level 5, so byte 0 of the record is the enumeration's number itself.
  TOneField F(ctEnum, false, 5);
  F.Rel.SetUInt8(F.B(), 1, 2, false);
  // Accepted with 0, whereas PutValue refuses an empty text for a NOT NULL enumeration with -47.
  EXPECT_EQ(F.SetText(""), 0);
  EXPECT_EQ(F.Buf[0], 0);
}

TEST(RelationFields, SetAsStringW) {
  TOneField W(ctWideString, true, 6);
  // Ω has no place in the Western ANSI code page, so the text survives only if it is never
  // narrowed on the way.
  EXPECT_EQ(W.Rel.SetAsStringW(W.B(), 1, u"Ωmega", false), 0);
  std::u16string S;
  W.Rel.GetWideString(W.B(), 1, S);
  EXPECT_EQ(S, u"Ωmega");
  TOneField I(ctInt16, true, 6);
  EXPECT_EQ(I.Rel.SetAsStringW(I.B(), 1, u"77", false), 0);
  EXPECT_EQ(I.Text(), "77");
  TOneField M(ctMemo, true, 6);
  // As with PutValue, a text for a memo answers 0 and stores nothing: the block number stays 0,
  // which counts as null.
  EXPECT_EQ(M.Rel.SetAsStringW(M.B(), 1, u"text", false), 0);
  EXPECT_TRUE(M.IsNull());
}

TEST(RelationFields, GetAsStringAByColumnType) {
  // These columns give a fixed word in place of their contents, and block 0 gives an empty text
  // and 0. ctWideMemo uses the same word as ctMemo.
  struct {
    TCvxColumnType Code;
    int32_t Block;  // for memo and blob fields
    std::string Text;
    int16_t Result;
  } Blobs[] = {
      {ctBlob, 0, "", 0},     {ctBlob, 3, "Blob", 1},     {ctMemo, 0, "", 0},
      {ctMemo, 3, "Memo", 1}, {ctWideMemo, 2, "Memo", 1},
  };
  for (const auto& C : Blobs) {
    TOneField F(C.Code, true, 6);
    F.Rel.SetBlockIdx(F.B(), 1, C.Block);
    std::string S = "stale";
    EXPECT_EQ(F.Rel.GetAsStringA(F.B(), 1, S), C.Result);
    EXPECT_EQ(S, C.Text);
  }
  // A text field that holds an empty text answers 1, a null one 0.
  TOneField S(ctString, true, 6);
  std::string T;
  S.Rel.SetAnsiString(S.B(), 1, "", false);
  EXPECT_EQ(S.Rel.GetAsStringA(S.B(), 1, T), 1);
  S.Rel.SetAnsiString(S.B(), 1, "", true);
  EXPECT_EQ(S.Rel.GetAsStringA(S.B(), 1, T), 0);
  // The same zeroed bytes mean different things: a column that is not nullable holds the number 0
  // and answers 1, while the nullable date and enumeration below are null and answer 0.
  TOneField I(ctInt16, false, 6);
  EXPECT_EQ(I.Rel.GetAsStringA(I.B(), 1, T), 1);
  EXPECT_EQ(T, "0");
  TOneField D(ctDate, true, 6);
  EXPECT_EQ(D.Rel.GetAsStringA(D.B(), 1, T), 0);
  TOneField E(ctEnum, true, 6);
  EXPECT_EQ(E.Rel.GetAsStringA(E.B(), 1, T), 0);
}

TEST(RelationFields, GetAsStringW) {
  TOneField F(ctInt16, true, 6);
  std::u16string S = u"stale";
  // Null answers 0 and must also clear the old text in S.
  EXPECT_EQ(F.Rel.GetAsStringW(F.B(), 1, S), 0);
  EXPECT_EQ(S, u"");
  F.Rel.SetInt16(F.B(), 1, -5, false);
  EXPECT_EQ(F.Rel.GetAsStringW(F.B(), 1, S), 1);
  EXPECT_EQ(S, u"-5");
  TOneField B(ctBlob, true, 6);
  B.Rel.SetBlockIdx(B.B(), 1, 9);
  EXPECT_EQ(B.Rel.GetAsStringW(B.B(), 1, S), 1);
  EXPECT_EQ(S, u"Blob");
}

// The integer and ANSI text fields read in place (the text of a field, a
// field stored from another record's field) against the same through a
// value referring to the field, over random field bytes (null and not,
// lengths beyond the room), every layout and level, and column kinds the
// in-place store must refuse.
TEST(RelationFields, FieldsReadInPlaceAgreeWithValuesReferringToThem) {
  struct TCase {
    TCvxColumnType Code;
    int32_t MaxLength;  // strings
  };
  // The string sizes run from a single character to 300, with 255 as the most that one length byte
  // can count.
  const TCase Cases[] = {{ctByte, 0},   {ctBoolean, 0}, {ctInt16, 0},   {ctLongInt, 0}, {ctInt64, 0},
                         {ctRecordId, 0}, {ctLink, 0},  {ctString, 1}, {ctString, 20}, {ctString, 255},
                         {ctString, 300}, {ctFloat, 0}, {ctDate, 0}};
  std::mt19937 Random(20261220);
  // Room for a length read beyond the field.
  std::vector<uint8_t> Source(70000);
  for (uint8_t& B : Source) B = static_cast<uint8_t>(Random());
  for (const TCase& Case : Cases)
    for (int16_t Level : {6, 5, 3})
      for (bool Nullable : {true, false}) {
        SCOPED_TRACE(testing::Message() << Case.Code << "/" << Case.MaxLength << " level " << Level
                                        << (Nullable ? " nullable" : ""));
        const TCvxDataType* Type =
            Case.Code == ctString ? TCvxDataType::GetStringType(ctString, Nullable, Case.MaxLength, u"", Level)
                                  : TCvxDataType::GetDataType(Case.Code, Nullable, Level);
        TCvxServices Services(1);
        TTestRelation Rel(&Services, u"T", Level);
        // Placed in front so that F does not start at position 0; a read that ignored the position
        // would hit the wrong bytes.
        Rel.AddColumn(u"P", MakeType(ctInt16, true, Level), CVX_COL_NULLABLE);
        Rel.AddColumn(u"F", Type, Nullable ? CVX_COL_NULLABLE : 0);
        ASSERT_EQ(Rel.Open(false), 0);
        const TCvxColumnDef& C = *Rel.GetColumnDef(2);
        // A length byte beyond its column's room is read as it stands, in the
        // record as in Source: the record has the same room behind it, so
        // that both reads see the same bytes.
        const size_t RecordBytes = static_cast<size_t>(Rel.RecordSize()) + 64;
        // Ends with as many bytes as Source has, so a length read from the field cannot lead past
        // the vector.
        std::vector<uint8_t> Record(RecordBytes + Source.size());
        for (int Round = 0; Round < 120; ++Round) {
          // Small lengths and null bytes now and then, any bytes otherwise.
          for (size_t I = 0; I < 600; ++I) Source[I] = static_cast<uint8_t>(Random());
          // Keeps the first eight bytes between 0 and 3 in every third round. With fully random
          // bytes a given byte is 0 only about once in 256, so nulls would be rare.
          if (Round % 3 == 0)
            for (size_t I = 0; I < 8; ++I) Source[I] = static_cast<uint8_t>(Random() % 4);
          // One round of nothing but zeros, which random bytes would hardly ever produce in an
          // eight-byte field.
          if (Round == 1) std::fill(Source.begin(), Source.begin() + 600, uint8_t{0});
          const uint8_t* Field = Source.data();
          TValue Ref(Type);
          // The value points at the bytes in Source and copies nothing, so Source must stay
          // unchanged until the round ends. The cast only satisfies the parameter type; nothing is
          // written through it.
          Type->SetReference(Ref.V, const_cast<uint8_t*>(Field));
          const bool Null = Type->IsNull(Ref.V);

          for (size_t I = 0; I < RecordBytes; ++I) Record[I] = static_cast<uint8_t>(Random());
          // Only the field itself is copied. What follows it in the record stays random, which is
          // why the text from the record is compared with a value that refers to the record and
          // not with Ref.
          std::memcpy(Record.data() + C.Position, Field, static_cast<size_t>(C.Size));
          std::u16string InPlace, General;
          Rel.GetAsStringW(Record.data(), 2, InPlace);
          // For a null field General stays empty, so GetAsStringW has to give an empty text as
          // well.
          if (!IsFieldNull(Record.data(), C.ColumnType(), C.Position, C.Size, C.HasNullByte(), Level)) {
            TValue InRecord(Type);
            Type->SetReference(InRecord.V, Record.data() + C.Position);
            Type->ConvertToString(InRecord.V, General);
          }
          EXPECT_EQ(InPlace, General);

          if (IsIntegerType(Type)) {
            const auto* Integer = static_cast<const TCvxIntegerType*>(Type);
            int64_t N = -7;
            // ReadField answers false for a null. N is compared only after true, so its content
            // after a null is left open.
            EXPECT_EQ(Integer->ReadField(Field, N), !Null);
            if (!Null) {
              EXPECT_EQ(N, Type->GetInteger(Ref.V));
            }
            Integer->FieldToString(Field, InPlace);
            Type->ConvertToString(Ref.V, General);
            EXPECT_EQ(InPlace, General);
          } else if (IsAnsiStringType(Type)) {
            const auto* Ansi = static_cast<const TCvxAnsiStringType*>(Type);
            std::string_view Chars;
            // Chars is a view and owns nothing; it is copied to a string only for the comparison.
            EXPECT_EQ(Ansi->ReadField(Field, Chars), !Null);
            if (!Null) {
              EXPECT_EQ(std::string(Chars), Type->GetAnsiString(Ref.V));
            }
            Ansi->FieldWideString(Field, InPlace);
            Type->GetWideString(Ref.V, General);
            EXPECT_EQ(InPlace, General);
          }

          // Stored into a column of its own kind and into others, of the
          // field's level and of the other null byte layout.
          for (const int16_t Into : {Level, static_cast<int16_t>(Level > 5 ? 5 : 6)})
            for (TCvxColumnType Kind : {Case.Code, ctLongInt, ctString, ctFloat, ctWideString}) {
              // RecordBytes includes 64 bytes behind the record, which leaves space for a target
              // kind wider than the field.
              std::vector<uint8_t> Direct(RecordBytes), ByValue;
              for (uint8_t& B : Direct) B = static_cast<uint8_t>(Random());
              // Both targets start with the same random bytes, so comparing them whole also finds
              // stray writes beside the field.
              ByValue = Direct;
              const std::vector<uint8_t> Before = Direct;
              const int16_t Size = C.Size;
              const bool Stored =
                  StoreFieldFrom(Direct.data(), Kind, C.Position, Type, Field, Into, C.HasNullByte(), Size);
              // Answering false is allowed for a pair of kinds the direct route does not handle,
              // but only if it has written nothing: a caller can then still store through a value.
              if (!Stored) {
                EXPECT_EQ(Direct, Before) << Kind;
                continue;
              }
              StoreFieldValue(ByValue.data(), Kind, C.Position, Type, Ref.V, Into, C.HasNullByte(), Size);
              EXPECT_EQ(Direct, ByValue) << Kind << " into level " << Into;
            }
          if (Case.Code == ctString || IsIntegerType(Type)) {
            // Strings and integers must not be refused for their own kind and level. Without this
            // check a StoreFieldFrom that always answered false would pass.
            EXPECT_TRUE(StoreFieldFrom(Record.data(), Case.Code, C.Position, Type, Field, Level, C.HasNullByte(),
                                       C.Size));
          }
        }
      }
}

// Every column kind read as wide text over random field bytes, at every
// level, nullable or not: nothing (0) where the field is null; a memo or a
// blob its field's ANSI text widened, as GetAsStringA reads it; every other
// kind the text of a value referring to the field (1).
TEST(RelationFields, TextOfEveryKindIsItsFieldsTextOrItsValuesText) {
  const TCvxColumnType Codes[] = {ctByte,   ctBoolean,    ctInt16, ctLongInt, ctInt64, ctRecordId, ctLink,  ctString,
                                  ctWideString, ctFloat, ctDate,    ctEnum,  ctMemo,     ctWideMemo, ctBlob};
  std::mt19937 Random(20261221);
  for (const TCvxColumnType Code : Codes)
    for (int16_t Level : {6, 5, 3})
      for (bool Nullable : {true, false}) {
        SCOPED_TRACE(testing::Message() << Code << " level " << Level << (Nullable ? " nullable" : ""));
        const TCvxDataType* Type = MakeType(Code, Nullable, Level);
        TCvxServices Services(1);
        TTestRelation Rel(&Services, u"T", Level);
        Rel.AddColumn(u"P", MakeType(ctInt16, true, Level), CVX_COL_NULLABLE);
        Rel.AddColumn(u"F", Type, Nullable ? CVX_COL_NULLABLE : 0);
        ASSERT_EQ(Rel.Open(false), 0);
        const TCvxColumnDef& C = *Rel.GetColumnDef(2);
        // For these kinds the record holds a block number, so their text is checked against
        // GetAsStringA and not against a value.
        const bool Long = Code == ctMemo || Code == ctWideMemo || Code == ctBlob;
        // Room behind the record for a length read beyond the field's (a wide
        // text's up to 128 KB).
        const size_t RecordBytes = static_cast<size_t>(Rel.RecordSize());
        // A two-byte count of wide characters reaches 65535, which is 131070 bytes, so 140000
        // covers the longest read.
        std::vector<uint8_t> Record(RecordBytes + 140000);
        for (int Round = 0; Round < 60; ++Round) {
          // Renews the record and 600 bytes behind it; the rest of the vector keeps its zeros, and
          // longer reads run into those on both routes.
          for (size_t I = 0; I < RecordBytes + 600; ++I) Record[I] = static_cast<uint8_t>(Random());
          if (Round % 3 == 0)
            for (size_t I = 0; I < RecordBytes; ++I) Record[I] = static_cast<uint8_t>(Random() % 4);
          if (Round == 1) std::fill(Record.begin(), Record.begin() + static_cast<ptrdiff_t>(RecordBytes), uint8_t{0});
          // Decides the expected answer from the bytes alone, before any text is read.
          const bool Null = IsFieldNull(Record.data(), C.ColumnType(), C.Position, C.Size, C.HasNullByte(), Level);
          std::u16string Expected;
          if (!Null && Long) {
            std::string Ansi;
            Rel.GetAsStringA(Record.data(), 2, Ansi);
            Expected = AnsiToUtf16(Ansi);
          } else if (!Null) {
            TValue Ref(Type);
            Type->SetReference(Ref.V, Record.data() + C.Position);
            Type->ConvertToString(Ref.V, Expected);
          }
          // Old text that has to disappear in every round, above all where the field is null and
          // nothing is read.
          std::u16string Text = u"stale";
          EXPECT_EQ(Rel.GetAsStringW(Record.data(), 2, Text), Null ? 0 : 1);
          EXPECT_EQ(Text, Expected);
        }
      }
}

TEST(RelationFields, IsAssignableColumnType) {
  struct {
    // The target comes first. The relation is not symmetric: a float takes an integer, but an
    // integer does not take a float. ctRelation and ctBinary are not even assignable to
    // themselves.
    int16_t Dest, Source;
    bool Expected;
  } Cases[] = {
      {ctString, ctWideMemo, true}, {ctChar, ctMemo, true},          {ctString, ctInt16, false},
      {ctInt16, ctInt64, true},     {ctLink, ctEnum, true},          {ctInt16, ctFloat, false},
      {ctFloat, ctLongInt, true},   {ctFloat, ctFloat, true},        {ctFloat, ctString, false},
      {ctBoolean, ctBoolean, true}, {ctBoolean, ctByte, false},      {ctGuid, ctGuid, true},
      {ctDate, ctDateTime, false},  {ctRelation, ctRelation, false}, {ctBinary, ctBinary, false},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(IsAssignableColumnType(C.Dest, C.Source), C.Expected) << C.Dest << " " << C.Source;
}

// ---- record ids and linked records

TEST(RelationFields, ReadRecordId) {
  TOneField F(ctRecordId, false, 6);
  // Appended in this order, so record 1 has id 11 and record 2 has id 22.
  for (int32_t Id : {11, 22}) {
    F.Rel.SetRecordId(F.B(), Id);
    F.Rel.AppendRecord(F.B(), {});
  }
  EXPECT_EQ(F.Rel.ReadRecordId(2), 22);
  // No lock is still held after the read, and the count below shows that one was really taken. The
  // failing read of record 3 has to give its lock back too.
  EXPECT_EQ(F.Rel.ReadLocks, 0);
  EXPECT_EQ(F.Rel.ReadLocksTaken, 1);
  EXPECT_EQ(F.Rel.ReadRecordId(3), -19);  // no such record
  EXPECT_EQ(F.Rel.ReadLocks, 0);
  // When the read cannot begin, its code is handed on unchanged, although record 1 exists.
  F.Rel.BeginReadResult = -12;
  EXPECT_EQ(F.Rel.ReadRecordId(1), -12);

  TOneField NoId(ctInt16, false, 6);
  // Without a record id column the answer is -64, and nothing is recorded with the services;
  // GetLinkInfo does leave a message for the same code.
  EXPECT_EQ(NoId.Rel.ReadRecordId(1), -64);
  EXPECT_EQ(NoId.Services.LastErrorCode(), 0);
}

TEST(RelationFields, GetLinkInfo) {
  TCvxServices Services(7);
  TTestRelation Orte(&Services, u"Orte.cvxt", 6);
  Orte.AddColumn(u"Id", MakeType(ctRecordId, false, 6));
  TTestRelation Kunden(&Services, u"Kunden.cvxt", 6);
  Kunden.AddColumn(std::make_unique<TCvxAdlColumnDef>(u"Ort", MakeType(ctLink, false, 6), 0, u"Orte"));
  Kunden.AddColumn(u"N", MakeType(ctInt16, false, 6));
  ASSERT_EQ(Orte.Open(false), 0);
  ASSERT_EQ(Kunden.Open(false), 0);
  std::u16string Info = u"stale";

  // Column 2 is an ordinary number and not a link, which is refused with its own code.
  EXPECT_EQ(Kunden.GetLinkInfo(2, 1, Info), -162);
  EXPECT_EQ(Services.LastErrorCode(), 162);
  EXPECT_EQ(Kunden.GetLinkInfo(1, 1, Info), -88);  // not resolved yet
  EXPECT_EQ(Services.LastErrorMsg(), u"Table \"Orte\" not found");

  auto& Adl = dynamic_cast<TCvxAdlColumnDef&>(*Kunden.GetColumnDef(1));
  // The column finds its table through this index, so it has to equal the one given to Orte, which
  // is set before the handle is taken for the list.
  Adl.LinkedRltnIdx = 3;
  Orte.SetRltnIdx(3);
  RelationList.SetRelation(Orte.GetRltnHdl(), &Orte);
  EXPECT_EQ(Kunden.GetLinkInfo(1, 5, Info), 0);
  EXPECT_EQ(Info, u"linked#5");

  TTestRelation NoId(&Services, u"Leer.cvxt", 6);
  NoId.AddColumn(u"N", MakeType(ctInt16, false, 6));
  ASSERT_EQ(NoId.Open(false), 0);
  // Takes over index 3, so the same link now leads to a table without record ids. The message
  // names it without its file extension.
  NoId.SetRltnIdx(3);
  RelationList.SetRelation(NoId.GetRltnHdl(), &NoId);
  EXPECT_EQ(Kunden.GetLinkInfo(1, 5, Info), -64);
  EXPECT_EQ(Services.LastErrorMsg(), u"Table \"Leer\" has no record id column");
  // The list outlives this test, so NoId has to be taken out before it is destroyed.
  RelationList.RemoveRelation(NoId.GetRltnHdl());
}

}  // namespace
