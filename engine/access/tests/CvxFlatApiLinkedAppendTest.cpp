// Appending on a linked (detail) cursor through the flat interface: the new
// record takes the link values of the master record, in every form of the
// link text.
#include "engine/access/tests/CvxFlatApiTestUtil.h"

namespace {

using namespace CvxFlatApiTest;

// Anna, Béla and Cili are appended in that order and take Ids 1 to 3, so a test can use the
// master's position as the Owner value it expects.
class FlatApiLinkedAppend : public ::testing::Test {
 protected:
  void SetUp() override {
    PeopleRltn = Db.People();
    People = CvxTableCreate(PeopleRltn, u"p");
    ASSERT_GT(People, 0);
    for (const char16_t* Name : {u"Anna", u"Béla", u"Cili"}) ASSERT_EQ(AppendPerson(People, Name, 30), 0);
    std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Owner", 16), Field(u"Item", 18, 20)};
    TCvxTableInfo T = Info(u"orders");
    ASSERT_EQ(CvxSessCreateTable(Db.Sess, &T, u"", F.data(), 3, nullptr, 0, nullptr, 0, nullptr, 0), 0);
    Orders = CvxTableCreate(CvxSessOpenTable(Db.Sess, u"orders", u"", 15, 0, 0), u"o");
    ASSERT_GT(Orders, 0);
  }
  // Moves the shared People cursor itself to its n-th record, counted from 1, and returns the
  // record number that CvxTableLink takes.
  int32_t MasterOn(int32_t n) {
    CvxTableFirst(People);
    if (n > 1) CvxTableMoveBy(People, n - 1);
    return CvxTableGetRecordNo(People);
  }
  TApiDatabase Db;
  int16_t PeopleRltn = 0, People = 0, Orders = 0;
};

TEST_F(FlatApiLinkedAppend, NewDetailRecordTakesTheLinkedMastersKey) {
  const struct {
    const char16_t* Link;
    int32_t Master;
  } Cases[] = {{u"orders[Owner]=people[Id]", 2},
               {u"$orders[$Owner]=$people[$Id]", 3},
               {u"orders[{Owner}]=people[{Id}]", 1}};
  for (const auto& C : Cases) {
    const int32_t Rec = MasterOn(C.Master);
    ASSERT_EQ(CvxTableLink(Orders, People, Rec, C.Link, u""), 0) << LastError(Db.Sess);
    ASSERT_EQ(CvxTableAppend(Orders), 0) << LastError(Db.Sess);
    // The record is read before it is confirmed, so the key must already be there when
    // CvxTableAppend returns. Column 2 is Owner.
    TRecord R(Orders);
    ASSERT_EQ(R.Read(), 0);
    EXPECT_EQ(R.Int32(2), C.Master) << Utf16ToUtf8(C.Link);
    // Cancelling drops the new record, so orders stays empty and the next link text starts without
    // a pending append.
    ASSERT_EQ(CvxTableAppendCancel(Orders), 0);
  }
}

}  // namespace
