// Restructuring a table from definition records through the flat
// interface: kept columns keep their rows after the database is reopened,
// new columns start empty, bad definitions are refused, and check texts are
// converted in their column brackets only.
#include "engine/access/tests/CvxFlatApiTestUtil.h"

namespace {

using namespace CvxFlatApiTest;

TEST(FlatApiRestructure, KeptColumnsKeepTheirRowsAfterReopen) {
  TApiDatabase Db;
  int16_t R = Db.People();
  int16_t T = CvxTableCreate(R, u"t");
  const std::vector<std::pair<std::u16string, int32_t>> People = {{u"Anna", 25}, {u"Béla", 40}, {u"Cili", 31}};
  for (const auto& [Name, Age] : People) ASSERT_EQ(AppendPerson(T, Name, Age), 0);
  CvxTableDelete(T);
  // Age moves in front of Name, a new column City follows.
  std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Age", 16), Field(u"Name", 18, 30), Field(u"City", 18, 20)};
  F[0].No = 1;
  F[1].No = 3;
  F[2].No = 2;
  TCvxTableInfo Info6 = Info(u"people");
  // A field of a type that has no column is refused and changes nothing.
  std::vector<TCvxFieldSpec> Bad = F;
  Bad[3].FldType = 14;
  EXPECT_EQ(CvxRltnRestructure(R, &Info6, u"", Bad.data(), 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr), -21);
  EXPECT_EQ(CvxRltnRestructure(R, &Info6, u"", F.data(), 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr), 0)
      << LastError(Db.Sess);
  ASSERT_EQ(CvxSessCloseDb(Db.Sess), 0);
  ASSERT_EQ(CvxSessOpenDb(Db.Sess, Db.Db.c_str(), u"", u"", 0, 0), 0) << LastError(Db.Sess);
  R = CvxSessOpenTable(Db.Sess, u"people", u"", 15, 0, 0);
  ASSERT_GT(R, 0) << LastError(Db.Sess);
  T = CvxTableCreate(R, u"t");
  EXPECT_EQ(CvxTableGetNumFields(T), 4);
  EXPECT_EQ(CvxTableGetFieldNo(T, u"City"), 4);
  std::vector<std::pair<std::u16string, int32_t>> Rows;
  for (int32_t r = CvxTableFirst(T); r >= 0; r = CvxTableMoveBy(T, 1)) {
    TRecord Rec(T);
    Rec.Read();
    Rows.emplace_back(Rec.Text(3), Rec.Int32(2));
    EXPECT_EQ(Rec.Text(4), u"");
  }
  EXPECT_EQ(Rows, People);
  // Checks need level 4.
  TCvxCheckSpec Check{};
  SetField(Check.SearchCondition, u"Age > 0");
  TCvxTableInfo Info3 = Info(u"people", 3);
  EXPECT_EQ(CvxRltnRestructure(R, &Info3, u"", F.data(), 4, nullptr, 0, &Check, 1, nullptr, 0, nullptr), -21);
  EXPECT_EQ(LastError(Db.Sess).substr(0, 5), "-117:") << LastError(Db.Sess);
}

TEST(FlatApiRestructure, ConditionSyntaxTouchesColumnBracketsOnly) {
  const struct {
    const char16_t* Text;
    int16_t From, To;
    const char16_t* Expected;
  } Cases[] = {
      {u"{Age} > 3 AND {Name} = '{x}'", 4, 6, u"[Age] > 3 AND [Name] = '{x}'"},
      {u"[Age] > 3 AND [Name] = \"[y]\"", 6, 4, u"{Age} > 3 AND {Name} = \"[y]\""},
      {u"[Age] > 3", 5, 6, u"[Age] > 3"},
      {u"{Age} = 'it''s {z}'", 3, 5, u"[Age] = 'it''s {z}'"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(ConvertConditionSyntax(C.Text, C.From, C.To), C.Expected) << Utf16ToUtf8(C.Text);
}

}  // namespace
