// Restructuring a table through the flat interface: a new Relation
// column gets its link table under the table's own name, and the rows and
// the link table survive the replacement of the table's files.
#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/tables/CvxRelation.h"

namespace {

using namespace CvxFlatApiTest;

// Levels 3 and 6 name relation tables apart ("Words.rel", "Datas!rel_Words.cvxt").
class FlatApiRelationColumnRestructure : public ::testing::TestWithParam<int16_t> {};

TEST_P(FlatApiRelationColumnRestructure, AddingARelationColumnLinksItToTheTablesOwnName) {
  const int16_t Level = GetParam();
  TApiDatabase Db;
  TCvxTableInfo Keywords = Info(u"Datas_Keywords", Level);
  TCvxFieldSpec KeywordFields[] = {Field(u"Keyword", 1, 40), Field(u"Frequency", 2), Field(u"RecordId", 9, 0, u"Keyword")};
  ASSERT_EQ(CvxSessCreateTable(Db.Sess, &Keywords, u"", KeywordFields, 3, nullptr, 0, nullptr, 0, nullptr, 0), 0)
      << LastError(Db.Sess);
  TCvxTableInfo Datas = Info(u"Datas", Level);
  std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Title", 1, 40)};
  ASSERT_EQ(CvxSessCreateTable(Db.Sess, &Datas, u"", F.data(), 2, nullptr, 0, nullptr, 0, nullptr, 0), 0)
      << LastError(Db.Sess);
  int16_t R = CvxSessOpenTable(Db.Sess, u"Datas", u"", 15, 1, 0);
  ASSERT_GT(R, 0) << LastError(Db.Sess);
  {
    TCvxRelation& Rel = *LocalRelation(R);
    for (const char16_t* Title : {u"piros alma", u"zold alma"}) {
      TCvxAccessor A(&Rel, u"fill");
      ASSERT_EQ(A.Append(), 0);
      Rel.SetAsStringW(A.RecordPtr(), 2, Title, false);
      ASSERT_GE(A.Post(), 0);
    }
  }
  std::vector<TCvxFieldSpec> New = {Field(u"Id", 9), Field(u"Title", 1, 40), Field(u"Words", 12, 0, u"Datas_Keywords")};
  New[0].No = 1;
  New[1].No = 2;
  ASSERT_EQ(CvxRltnRestructure(R, &Datas, u"", New.data(), 3, nullptr, 0, nullptr, 0, nullptr, 0, nullptr), 0)
      << LastError(Db.Sess);
  EXPECT_EQ(CvxRltnRecordCount(R), 2);

  ASSERT_EQ(CvxSessCloseDb(Db.Sess), 0);
  ASSERT_EQ(CvxSessOpenDb(Db.Sess, Db.Db.c_str(), u"", u"", 0, 0), 0) << LastError(Db.Sess);
  R = CvxSessOpenTable(Db.Sess, u"Datas", u"", 15, 1, 0);
  ASSERT_GT(R, 0) << LastError(Db.Sess);
  const int16_t T = CvxTableCreate(R, u"t");
  EXPECT_EQ(CvxTableGetNumFields(T), 3);
  EXPECT_EQ(CvxTableGetFieldNo(T, u"Words"), 3);
  EXPECT_EQ(CvxRltnRecordCount(R), 2);
  EXPECT_EQ(CvxTableDelete(T), 0);
  // The link table is named after the table and links to it by its name.
  TCvxRelation& Rel = *LocalRelation(R);
  auto* Words = dynamic_cast<TCvxAdlColumnDef*>(Rel.GetColumnDef(3));
  ASSERT_NE(Words, nullptr);
  TCvxRelation* LinkTable = LocalSession(Db.Sess)->Catalog()->GetRelation(Words->LinkedRltnIdx);
  ASSERT_NE(LinkTable, nullptr);
  EXPECT_EQ(LinkTable->GetFieldName(1), u"O-Datas");
  auto* Owner = dynamic_cast<TCvxAdlColumnDef*>(LinkTable->GetColumnDef(1));
  ASSERT_NE(Owner, nullptr);
  EXPECT_EQ(Owner->LinkedTable, u"Datas");
}

INSTANTIATE_TEST_SUITE_P(Levels, FlatApiRelationColumnRestructure, ::testing::Values(int16_t{3}, int16_t{6}));

}  // namespace
