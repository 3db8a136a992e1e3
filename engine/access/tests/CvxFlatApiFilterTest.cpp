// Cursor filters, locating and the bulk operations as hosts use them: the
// same rows through filters of both syntaxes and both sides, the marks
// modes, locate with and without moving, search and replace and deleting
// marked records with their counts, and export into another cursor.
#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/foundation/CvxData.h"

namespace {

using namespace CvxFlatApiTest;

class FlatApiFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    Rltn = Db.People();
    Table = CvxTableCreate(Rltn, u"t");
    ASSERT_GT(Table, 0);
    for (const auto& [Name, Age] : People) ASSERT_EQ(AppendPerson(Table, Name, Age), 0) << LastError(Db.Sess);
  }
  // The record numbers the cursor walks, in its order.
  std::vector<int32_t> Walk(int16_t T) {
    std::vector<int32_t> Rows;
    for (int32_t r = CvxTableFirst(T); r >= 0; r = CvxTableMoveBy(T, 1)) {
      Rows.push_back(CvxTableGetRecordNo(T));
      if (Rows.size() > 100) break;
    }
    return Rows;
  }
  std::vector<int32_t> Marked() {
    std::vector<int32_t> Rows;
    for (int32_t RecNo = 1; RecNo <= CvxRltnRecordCount(Rltn); ++RecNo)
      if (CvxTableIsMarked(Table, RecNo) == 1) Rows.push_back(RecNo);
    return Rows;
  }
  int32_t AgeOf(int32_t RecNo) {
    EXPECT_EQ(CvxTableSetRecNo(Table, RecNo), RecNo);
    TRecord R(Table);
    EXPECT_EQ(R.Read(), 0);
    return R.Int32(3);
  }
  std::u16string NameOf(int32_t RecNo) {
    EXPECT_EQ(CvxTableSetRecNo(Table, RecNo), RecNo);
    TRecord R(Table);
    EXPECT_EQ(R.Read(), 0);
    return R.Text(2);
  }
  TCvxCursor& Cursor() { return *GetCursor(Table); }

  const std::vector<std::pair<std::u16string, int32_t>> People = {
      {u"Anna", 25}, {u"Béla", 40}, {u"Cili", 31}, {u"Dezső", 19}, {u"Erzsi", 52}};
  TApiDatabase Db;
  int16_t Rltn = 0;
  int16_t Table = 0;
};

TEST_F(FlatApiFilter, BothSyntaxesAndBothSidesGiveTheSameRows) {
  const std::vector<int32_t> Older = {2, 3, 5};
  const struct {
    const char16_t* Sql;
    const char16_t* Procedural;
  } Conditions[] = {{u"Age > 30", u"Age > 30"}, {u"Name = 'Cili' OR Age < 20", u"(Name = 'Cili') or (Age < 20)"}};
  const std::vector<int32_t> Expected[] = {Older, {3, 4}};
  for (size_t i = 0; i < 2; ++i) {
    for (TCvxExpressionSyntax Syntax : {tesCorvoSQL, tesCorvoPL}) {
      const std::u16string Text = Syntax == tesCorvoSQL ? Conditions[i].Sql : Conditions[i].Procedural;
      // Static filter in force at once.
      ASSERT_NO_THROW(Cursor().SetUserSqlFilter(Text, Syntax, 1, false)) << Utf16ToUtf8(Text);
      EXPECT_EQ(Walk(Table), Expected[i]) << Utf16ToUtf8(Text);
      CvxTableActivateFilter(Table, 0);
      // Prepared in the background: the marks hold the rows, activating
      // puts exactly them in force and leaves the marks empty.
      Cursor().SetUserSqlFilter(Text, Syntax, 1, true);
      EXPECT_EQ(Marked(), Expected[i]);
      EXPECT_EQ(CvxTableActivateFilter(Table, 1), 0);
      EXPECT_EQ(Walk(Table), Expected[i]);
      EXPECT_EQ(Marked(), std::vector<int32_t>{});
      CvxTableActivateFilter(Table, 0);
      // Incremental: evaluated while moving.
      Cursor().SetUserSqlFilter(Text, Syntax, 15, false);
      EXPECT_EQ(Walk(Table), Expected[i]) << Utf16ToUtf8(Text);
      CvxTableActivateFilter(Table, 0);
      EXPECT_EQ(Walk(Table), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    }
  }
  // Through the interface (SQL syntax); no filter text gives all rows.
  EXPECT_EQ(CvxTableSetSQLFilter(Table, u"Age > 30", 1, 0), 0);
  EXPECT_EQ(Walk(Table), Older);
  EXPECT_EQ(CvxTableSetSQLFilter(Table, nullptr, 15, 0), 0);
  EXPECT_EQ(Walk(Table), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST_F(FlatApiFilter, MarksModesAndTextsThatAreNoConditions) {
  // 7 marks the matching rows, 3 unmarks matching ones, 6 keeps matching marks.
  const struct {
    const char16_t* Text;
    int16_t Mode;
    std::vector<int32_t> Marks;
  } Steps[] = {
      {u"Age > 30", 7, {2, 3, 5}},
      {u"Age > 45", 3, {2, 3}},
      {u"Age < 10", 7, {2, 3}},
      {u"Age < 35", 6, {3}},
      {u"Age < 30", 7, {1, 3, 4}},
  };
  for (const auto& Step : Steps) {
    EXPECT_EQ(CvxTableSetSQLFilter(Table, Step.Text, Step.Mode, 1), 0) << LastError(Db.Sess);
    std::vector<int32_t> Marks = Marked();
    EXPECT_EQ(Marks, Step.Marks) << Utf16ToUtf8(Step.Text) << " mode " << Step.Mode;
  }
  // Faulty texts leave the filters as they were; an "@" text stays SQL.
  for (const char16_t* Bad : {u"Age >", u"Nope = 1", u"@Age > 30"}) {
    EXPECT_EQ(CvxTableSetSQLFilter(Table, Bad, 1, 0), -44) << Utf16ToUtf8(Bad);
    EXPECT_EQ(Walk(Table), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  }
  // The procedural syntax of filters reaches no library procedure.
  EXPECT_THROW(Cursor().SetUserSqlFilter(u"FileExists('/etc/passwd')", tesCorvoPL, 1, false), ECvxEngine);
  EXPECT_THROW(Cursor().SetUserSqlFilter(u"Length(Name) > 3", tesCorvoPL, 1, false), ECvxEngine);
  EXPECT_EQ(Walk(Table), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST_F(FlatApiFilter, LocateMovesOnlyWhenAsked) {
  const struct {
    const char16_t* Text;
    int16_t Mode;
    int16_t Result;
    int32_t RecNoAfter;
  } Cases[] = {
      {u"Age = 31", 5, 1, 3}, {u"Age = 52", 4, 1, 1},       {u"Age = 99", 5, 0, 1},
      {u"Name = 'erzsi'", 5 | 0x10, 1, 5}, {u"Age ==", 5, -44, 1},
  };
  for (const auto& Case : Cases) {
    ASSERT_EQ(CvxTableSetRecNo(Table, 1), 1);
    EXPECT_EQ(CvxTableLocateRec3(Table, Case.Text, Case.Mode), Case.Result) << Utf16ToUtf8(Case.Text);
    EXPECT_EQ(CvxTableGetRecordNo(Table), Case.RecNoAfter) << Utf16ToUtf8(Case.Text);
  }
}

int32_t GProgressCalls = 0;
int16_t CountProgress(int32_t, int32_t) {
  ++GProgressCalls;
  return 0;
}

TEST_F(FlatApiFilter, SearchAndReplaceCountsAndChangesOnlyMatchingRows) {
  EXPECT_EQ(CvxTableCheckReplacement(Table, u"Age := Age + 1;"), 0) << LastError(Db.Sess);
  EXPECT_EQ(CvxTableCheckReplacement(Table, u"Age := ;"), -60);
  GProgressCalls = 0;
  for (TCvxBool Transaction : {0, 1}) {
    EXPECT_EQ(CvxTableReplace(Table, u"Age > 30", u"Age := Age + 1;", CountProgress, Transaction), 3)
        << LastError(Db.Sess);
  }
  EXPECT_GE(GProgressCalls, 2);
  const std::vector<int32_t> Ages = {AgeOf(1), AgeOf(2), AgeOf(3), AgeOf(4), AgeOf(5)};
  EXPECT_EQ(Ages, (std::vector<int32_t>{25, 42, 33, 19, 54}));
  // Without a condition every row is visited.
  EXPECT_EQ(CvxTableReplace(Table, u"", u"Age := 7;", nullptr, 0), 5);
  EXPECT_EQ(AgeOf(4), 7);
  // A replacement that does not compile changes nothing.
  EXPECT_EQ(CvxTableReplace(Table, u"", u"Age := FileExists('x');", nullptr, 0), -60);
  EXPECT_EQ(AgeOf(2), 7);
}

TEST_F(FlatApiFilter, DeleteMarkedFollowsTheMovedRecords) {
  // Deleting record 3 moves record 5 into its slot; both still go.
  ASSERT_EQ(CvxTableAddMark(Table, 3), 0);
  ASSERT_EQ(CvxTableAddMark(Table, 5), 0);
  GProgressCalls = 0;
  EXPECT_EQ(CvxTableDeleteMarkedRecs(Table, CountProgress, 0), 0) << LastError(Db.Sess);
  EXPECT_GE(GProgressCalls, 1);
  ASSERT_EQ(CvxRltnRecordCount(Rltn), 3);
  std::vector<std::u16string> Names = {NameOf(1), NameOf(2), NameOf(3)};
  std::sort(Names.begin(), Names.end());
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"Anna", u"Béla", u"Dezső"}));
  // In a transaction, with marks from a filter.
  ASSERT_EQ(CvxTableSetSQLFilter(Table, u"Age < 30", 7, 1), 0);
  EXPECT_EQ(CvxTableDeleteMarkedRecs(Table, nullptr, 1), 0) << LastError(Db.Sess);
  ASSERT_EQ(CvxRltnRecordCount(Rltn), 1);
  EXPECT_EQ(NameOf(1), u"Béla");
  EXPECT_EQ(CvxTableDeleteMarkedRecs(Table, nullptr, 0), 0);
}

TEST_F(FlatApiFilter, ExportIntoAnotherCursorCopiesTheMappedColumns) {
  std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Years", 16), Field(u"Who", 18, 30)};
  TCvxTableInfo T = Info(u"copy");
  ASSERT_EQ(CvxSessCreateTable(Db.Sess, &T, u"", F.data(), 3, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  const int16_t Copy = CvxTableCreate(CvxSessOpenTable(Db.Sess, u"copy", u"", 15, 0, 0), u"c");
  ASSERT_GT(Copy, 0);
  ASSERT_EQ(CvxTableSetSQLFilter(Table, u"Age > 30", 1, 0), 0);
  EXPECT_EQ(Cursor().ExportInto(*GetCursor(Copy), u"", {1, 3, 2}, 1, false, CountProgress), 3);
  std::vector<std::pair<std::u16string, int32_t>> Rows;
  for (int32_t r = CvxTableFirst(Copy); r >= 0; r = CvxTableMoveBy(Copy, 1)) {
    TRecord R(Copy);
    R.Read();
    Rows.emplace_back(R.Text(3), R.Int32(2));
  }
  EXPECT_EQ(Rows, (std::vector<std::pair<std::u16string, int32_t>>{{u"Béla", 40}, {u"Cili", 31}, {u"Erzsi", 52}}));
  // Mode 0 only walks; a transaction asked for is used.
  EXPECT_EQ(Cursor().ExportInto(*GetCursor(Copy), u"", {1, 3, 2}, 0, false, nullptr), 0);
  EXPECT_EQ(Cursor().ExportInto(*GetCursor(Copy), u"", {0, 3, 2}, 1, true, nullptr), 3) << LastError(Db.Sess);
  EXPECT_EQ(CvxTableGetRowCount(Copy), 6);
}

}  // namespace
