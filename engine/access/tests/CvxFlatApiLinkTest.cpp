// Master-detail links between cursors through the flat interface: the
// detail shows the master record's rows (in a sort order when asked), new
// detail records take the master's key, a table linked to itself works
// through an alias, and a master that cannot be locked or lives in another
// session, or a detail order that cannot be computed, is a failure, never
// an empty or partial detail.
#include "engine/access/tests/CvxFlatApiTestUtil.h"

namespace {

using namespace CvxFlatApiTest;

// "people" (Id, Name, Age) as the master and "orders" (Id, Owner, Item) as
// the detail, Owner holding the person's Id.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PeopleRltn = Db.People();
    People = CvxTableCreate(PeopleRltn, u"p");
    ASSERT_GT(People, 0);
    for (const auto& [Name, Age] : std::vector<std::pair<std::u16string, int32_t>>{
             {u"Anna", 30}, {u"Béla", 40}, {u"Cili", 30}})
      ASSERT_EQ(AppendPerson(People, Name, Age), 0);
    std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Owner", 16), Field(u"Item", 18, 20)};
    TCvxTableInfo T = Info(u"orders");
    ASSERT_EQ(CvxSessCreateTable(Db.Sess, &T, u"", F.data(), 3, nullptr, 0, nullptr, 0, nullptr, 0), 0);
    OrdersRltn = CvxSessOpenTable(Db.Sess, u"orders", u"", 15, 0, 0);
    Orders = CvxTableCreate(OrdersRltn, u"o");
    ASSERT_GT(Orders, 0);
    for (const auto& [Owner, Item] : std::vector<std::pair<int32_t, std::u16string>>{
             {1, u"kalap"}, {2, u"cipő"}, {1, u"alma"}, {3, u"bor"}, {1, u"dió"}})
      ASSERT_EQ(AppendOrder(Orders, Owner, Item), 0);
  }

  static int16_t AppendOrder(int16_t Table, int32_t Owner, const std::u16string& Item) {
    if (int16_t r = CvxTableAppend(Table); r < 0) return r;
    TRecord R(Table);
    R.Read();
    R.SetInt32(2, Owner);
    R.SetText(3, Item);
    R.Write();
    return CvxTableAppendConfirm(Table);
  }

  // The detail's rows as "owner:item" in cursor order.
  std::vector<std::string> Details(int16_t Table) {
    std::vector<std::string> Rows;
    for (int32_t r = CvxTableFirst(Table); r >= 0; r = CvxTableMoveBy(Table, 1)) {
      TRecord R(Table);
      R.Read();
      Rows.push_back(std::to_string(R.Int32(2)) + ":" + Utf16ToUtf8(R.Text(3)));
    }
    return Rows;
  }

  // The master on its n-th record (1-based, record order).
  int32_t MasterOn(int32_t n) {
    CvxTableFirst(People);
    if (n > 1) CvxTableMoveBy(People, n - 1);
    return CvxTableGetRecordNo(People);
  }

  TApiDatabase Db;
  int16_t PeopleRltn = 0, People = 0, OrdersRltn = 0, Orders = 0;
};

TEST_F(LinkTest, DetailFollowsTheMasterRecordInEitherLinkForm) {
  const std::u16string Link = u"$orders[$Owner]=$people[$Id]";
  ASSERT_EQ(CvxTableLink(Orders, People, MasterOn(1), Link.c_str(), u""), 0) << LastError(Db.Sess);
  EXPECT_EQ(Details(Orders), (std::vector<std::string>{"1:kalap", "1:alma", "1:dió"}));
  // Sorted by the detail's item; another master record; one without rows.
  ASSERT_EQ(CvxTableLink(Orders, People, MasterOn(1), u"orders[Owner]=people[Id]", u"Item"), 0)
      << LastError(Db.Sess);
  EXPECT_EQ(Details(Orders), (std::vector<std::string>{"1:alma", "1:dió", "1:kalap"}));
  ASSERT_EQ(CvxTableLink(Orders, People, MasterOn(2), Link.c_str(), u""), 0);
  EXPECT_EQ(Details(Orders), (std::vector<std::string>{"2:cipő"}));
  ASSERT_EQ(AppendPerson(People, u"Dani", 50), 0);
  ASSERT_EQ(CvxTableLink(Orders, People, CvxTableGetRecordNo(People), Link.c_str(), u""), 0);
  EXPECT_EQ(Details(Orders), std::vector<std::string>{});
  EXPECT_EQ(CvxTableGetRowCount(Orders), 0);
  // Unlinked, every row is back.
  ASSERT_EQ(CvxTableLink(Orders, 0, 0, u"", u""), 0);
  EXPECT_EQ(Details(Orders).size(), 5u);
}

TEST_F(LinkTest, NewDetailRecordTakesTheMastersKey) {
  const int32_t Rec = MasterOn(3);
  ASSERT_EQ(CvxTableLink(Orders, People, Rec, u"orders[Owner]=people[Id]", u""), 0) << LastError(Db.Sess);
  ASSERT_EQ(CvxTableAppend(Orders), 0) << LastError(Db.Sess);
  TRecord R(Orders);
  ASSERT_EQ(R.Read(), 0);
  EXPECT_EQ(R.Int32(2), 3);
  R.SetText(3, u"sajt");
  R.Write();
  ASSERT_EQ(CvxTableAppendConfirm(Orders), 0) << LastError(Db.Sess);
  ASSERT_EQ(CvxTableLink(Orders, People, Rec, u"orders[Owner]=people[Id]", u"Item"), 0);
  EXPECT_EQ(Details(Orders), (std::vector<std::string>{"3:bor", "3:sajt"}));
}

TEST_F(LinkTest, TableLinkedToItselfThroughAnAlias) {
  const int16_t Same = CvxTableCreate(PeopleRltn, u"s");
  ASSERT_GT(Same, 0);
  ASSERT_EQ(CvxTableLink(Same, People, MasterOn(1), u"people[Age]=people[Age]", u"Name"), 0) << LastError(Db.Sess);
  std::vector<std::u16string> Names;
  for (int32_t r = CvxTableFirst(Same); r >= 0; r = CvxTableMoveBy(Same, 1)) {
    TRecord R(Same);
    R.Read();
    Names.push_back(R.Text(2));
  }
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"Anna", u"Cili"}));
  // The alias was closed again.
  TCvxChar List[512] = {};
  CvxSessGetTableNames(Db.Sess, List, 511);
  EXPECT_EQ(std::u16string(List).find(u"Alias"), std::u16string::npos);
}

TEST_F(LinkTest, MasterThatCannotBeLockedIsAFailureNotAnEmptyDetail) {
  const int32_t Rec = MasterOn(1);
  const int16_t Other = CvxCreateSession(u"");
  ASSERT_GT(Other, 0);
  ASSERT_EQ(CvxSessOpenDb(Other, Db.Db.c_str(), u"", u"", 0, 0), 0) << LastError(Other);
  const int16_t OtherPeople = CvxTableCreate(CvxSessOpenTable(Other, u"people", u"", 15, 0, 0), u"q");
  ASSERT_GT(OtherPeople, 0);
  ASSERT_EQ(CvxTableLock(OtherPeople, 2, 0), 0) << LastError(Other);
  ASSERT_EQ(CvxSessSetSettings(Db.Sess, 0, 0, 1, 50), 0);
  EXPECT_EQ(CvxTableLink(Orders, People, Rec, u"orders[Owner]=people[Id]", u""), -31);
  EXPECT_EQ(LastError(Db.Sess).rfind("-104:", 0), 0u) << LastError(Db.Sess);
  EXPECT_LT(CvxTableFirst(Orders), 0);
  // Once the lock is gone the same link shows the rows.
  ASSERT_EQ(CvxTableUnlock(OtherPeople, 2), 0);
  EXPECT_EQ(CvxTableLink(Orders, People, Rec, u"orders[Owner]=people[Id]", u""), 0) << LastError(Db.Sess);
  EXPECT_EQ(Details(Orders).size(), 3u);

  // A master of another session is refused with engine error 16.
  EXPECT_EQ(CvxTableLink(Orders, OtherPeople, 1, u"", u""), -50);
  EXPECT_NE(LastError(Db.Sess).find("-16: Cannot link tables in different databases"), std::string::npos)
      << LastError(Db.Sess);
  CvxSessDelete(Other);
}

TEST_F(LinkTest, DetailOrderThatCannotBeComputedFailsTheLink) {
  // Master 2's one detail row divides by zero in the sort key.
  const int32_t Rec = MasterOn(2);
  const int16_t r = CvxTableLink(Orders, People, Rec, u"orders[Owner]=people[Id]", u"(10 / (Owner - 2))");
  EXPECT_EQ(r, -50) << LastError(Db.Sess);
  EXPECT_EQ(LastError(Db.Sess), "-178: Division by zero");
  // No partial list passes for the detail.
  EXPECT_LT(CvxTableFirst(Orders), 0);
}

TEST_F(LinkTest, RelationColumnLinksThroughItsRelationTable) {
  std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Title", 18, 20), Field(u"Members", 12, 0, u"people")};
  TCvxTableInfo T = Info(u"clubs");
  ASSERT_EQ(CvxSessCreateTable(Db.Sess, &T, u"", F.data(), 3, nullptr, 0, nullptr, 0, nullptr, 0), 0)
      << LastError(Db.Sess);
  const int16_t Clubs = CvxTableCreate(CvxSessOpenTable(Db.Sess, u"clubs", u"", 15, 1, 0), u"c");
  ASSERT_GT(Clubs, 0) << LastError(Db.Sess);
  // Club 1 has people 1 and 3 as members, club 2 person 2.
  for (const std::vector<int32_t>& Members : {std::vector<int32_t>{1, 3}, std::vector<int32_t>{2}}) {
    ASSERT_EQ(CvxTableAppend(Clubs), 0);
    ASSERT_EQ(CvxTableAppendConfirm(Clubs), 0) << LastError(Db.Sess);
    const int32_t ClubId = CvxTableGetAutoNo(Clubs);
    const int16_t Rel = CvxTableCreateRelTable(Clubs, nullptr, u"Members");
    ASSERT_GT(Rel, 0) << LastError(Db.Sess);
    for (const int32_t Person : Members) ASSERT_EQ(CvxTableChangeRelEntry(Rel, ClubId, 0, Person), 0);
    CvxTableDelete(Rel);
  }
  const int16_t Members = CvxTableCreate(PeopleRltn, u"m");
  const auto Names = [&] {
    std::vector<std::u16string> Out;
    for (int32_t r = CvxTableFirst(Members); r >= 0; r = CvxTableMoveBy(Members, 1)) {
      TRecord R(Members);
      R.Read();
      Out.push_back(R.Text(2));
    }
    return Out;
  };
  ASSERT_EQ(CvxTableFirst(Clubs), 1);
  ASSERT_EQ(CvxTableLink(Members, Clubs, CvxTableGetRecordNo(Clubs), u"people[]=clubs[Members]", u"Name"), 0)
      << LastError(Db.Sess);
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"Anna", u"Cili"}));
  ASSERT_EQ(CvxTableMoveBy(Clubs, 1), 0);
  ASSERT_EQ(CvxTableLink(Members, Clubs, CvxTableGetRecordNo(Clubs), u"people[]=clubs[$Members]", u""), 0)
      << LastError(Db.Sess);
  EXPECT_EQ(Names(), std::vector<std::u16string>{u"Béla"});
  // The other way round: the clubs of a person, the column on the left.
  ASSERT_EQ(CvxTableLink(Clubs, People, MasterOn(3), u"clubs[Members]=people[]", u""), 0) << LastError(Db.Sess);
  ASSERT_EQ(CvxTableFirst(Clubs), 1);
  EXPECT_EQ(CvxTableGetAutoNo(Clubs), 1);
  EXPECT_EQ(CvxTableGetRowCount(Clubs), 1);
}

TEST_F(LinkTest, BadLinkTextsAreRefused) {
  const int32_t Rec = MasterOn(1);
  // A Relation-column link naming a column of another type.
  EXPECT_EQ(CvxTableLink(Orders, People, Rec, u"orders[Item]=people[]", u""), -50);
  EXPECT_EQ(LastError(Db.Sess).rfind("-154:", 0), 0u) << LastError(Db.Sess);
  EXPECT_EQ(CvxTableLink(Orders, People, Rec, u"orders[Owner]=", u""), -50);
  EXPECT_EQ(CvxTableLink(Orders, 200, Rec, u"", u""), -101);
}

}  // namespace
