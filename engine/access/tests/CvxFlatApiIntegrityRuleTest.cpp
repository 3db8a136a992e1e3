// The three actions of an integrity rule survive the table's files: read
// back after the database is reopened, at the older level whose header has
// a byte for the insert action and at the newer ones, where it travels
// behind the foreign keys, and again after a restructure.
#include "engine/access/tests/CvxFlatApiTestUtil.h"

namespace {

using namespace CvxFlatApiTest;

TCvxIntegrityRuleSpec Rule(int16_t Insert, int16_t Update, int16_t Delete) {
  TCvxIntegrityRuleSpec R{};
  SetField(R.Name, u"FK_Person");
  SetField(R.MasterTable, u"people");
  SetField(R.MasterIndexSpec, u"Id");
  SetField(R.IndexSpec, u"PersonId");
  R.InsertAction = Insert;
  R.UpdateAction = Update;
  R.DeleteAction = Delete;
  return R;
}

// The actions of the table's first rule as "insert/update/delete", read by
// a session that opens the database anew.
std::string StoredActions(TApiDatabase& Db, const std::u16string& Table) {
  EXPECT_EQ(CvxSessCloseDb(Db.Sess), 0);
  EXPECT_EQ(CvxSessOpenDb(Db.Sess, Db.Db.c_str(), u"", u"", 0, 0), 0) << LastError(Db.Sess);
  const int16_t R = CvxSessOpenTable(Db.Sess, Table.c_str(), u"", 15, 0, 0);
  EXPECT_GT(R, 0) << LastError(Db.Sess);
  TCvxIntegrityRuleSpec Got{};
  if (CvxRltnGetIntegrityRuleSpec(R, 1, &Got) != 0) return "none";
  return std::to_string(Got.InsertAction) + "/" + std::to_string(Got.UpdateAction) + "/" +
         std::to_string(Got.DeleteAction);
}

TEST(FlatApiIntegrityRule, ActionsSurviveReopenAtEveryLevelWithRules) {
  struct {
    int16_t Level;
    int16_t Insert, Update, Delete;
  } Cases[] = {{4, 2, 3, 1}, {4, 0, 1, 3}, {5, 3, 0, 2}, {6, 1, 2, 0}, {6, 3, 3, 3}, {6, 0, 0, 0}};
  int n = 0;
  for (const auto& C : Cases) {
    TApiDatabase Db;
    Db.People();
    const std::u16string Name = u"orders" + U(std::to_string(n++));
    std::vector<TCvxFieldSpec> F = {Field(u"Qty", 16), Field(u"PersonId", 16)};
    TCvxTableInfo T = Info(Name, C.Level);
    TCvxIntegrityRuleSpec R = Rule(C.Insert, C.Update, C.Delete);
    ASSERT_EQ(CvxSessCreateTable(Db.Sess, &T, u"", F.data(), 2, nullptr, 0, nullptr, 0, &R, 1), 0)
        << LastError(Db.Sess);
    const std::string Want =
        std::to_string(C.Insert) + "/" + std::to_string(C.Update) + "/" + std::to_string(C.Delete);
    EXPECT_EQ(StoredActions(Db, Name), Want) << "level " << C.Level;
  }
}

TEST(FlatApiIntegrityRule, RestructureKeepsTheInsertAction) {
  TApiDatabase Db;
  Db.People();
  std::vector<TCvxFieldSpec> F = {Field(u"Qty", 16), Field(u"PersonId", 16)};
  TCvxTableInfo T = Info(u"orders");
  TCvxIntegrityRuleSpec R = Rule(1, 0, 0);
  ASSERT_EQ(CvxSessCreateTable(Db.Sess, &T, u"", F.data(), 2, nullptr, 0, nullptr, 0, &R, 1), 0);
  const int16_t Rltn = CvxSessOpenTable(Db.Sess, u"orders", u"", 15, 0, 0);
  ASSERT_GT(Rltn, 0);
  F[0].No = 1;
  F[1].No = 2;
  R = Rule(2, 3, 1);
  ASSERT_EQ(CvxRltnRestructure(Rltn, &T, u"", F.data(), 2, nullptr, 0, nullptr, 0, &R, 1, nullptr), 0)
      << LastError(Db.Sess);
  EXPECT_EQ(StoredActions(Db, u"orders"), "2/3/1");
}

}  // namespace
