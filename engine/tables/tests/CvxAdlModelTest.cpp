/*
 * Checks how a link model turns joins between tables into a tree of parent and child relations
 * under a chosen primary relation. Join texts are split and composed first, without a database.
 * The fixture then opens small tables and builds a model over itself, and the tests set a primary
 * relation before they expect parents. From there the tree grows either from static links added as
 * text or from Link columns in the tables. Failures come back as negative results, with the
 * details read from the shared session.
 */
#include "engine/tables/CvxAdlModel.h"

#include <gtest/gtest.h>

#include "engine/tables/tests/CvxLinkTestDb.h"

using namespace cvxtest;

namespace {

TEST(JoinTextTest, SplitsAndComposes) {
  TCvxServices Session{1};
  std::u16string L, R, LS, RS;
  EXPECT_EQ(SplitLink(Session, u"orders[CustNo, Date]=customers[No]", L, R, LS, RS), 0);
  EXPECT_EQ(L, u"orders");
  EXPECT_EQ(R, u"customers");
  // The sort definitions come back re-spaced: a space follows every token, the comma and the last
  // name included, so "CustNo, Date" becomes "CustNo , Date ".
  EXPECT_EQ(LS, u"CustNo , Date ");
  EXPECT_EQ(RS, u"No ");
  EXPECT_LT(SplitLink(Session, u"orders[CustNo]customers[No]", L, R, LS, RS), 0);
  EXPECT_NE(Session.LastErrorCode(), 0);
  EXPECT_EQ(ComposeLink(u"a", u"b", u"x", u"y"), u"a[x]=b[y]");
}

// Tables d(Num, Name) and e(Num, Name) for static links; a(Name, BRef -> b),
// b(Name), c(Code, ARef -> a) for link columns.
class AdlModelTest : public TLinkTestDb {
 protected:
  void SetUp() override {
    TLinkTestDb::SetUp();
    Model = std::make_unique<TCvxAdlModel>(this);
  }
  // The static link tests call this themselves, so the Link column test starts without d and e in
  // its set of relations.
  void OpenJoinTables() {
    D = AddTable(u"d", {{u"Num", ctLongInt, 0, u""}, {u"Name", ctString, 20, u""}});
    E = AddTable(u"e", {{u"Num", ctLongInt, 0, u""}, {u"Name", ctString, 20, u""}});
  }
  void TearDown() override {
    // The model holds on to a fixture it was built from, so it is destroyed before the base class
    // tears that fixture down.
    Model.reset();
    TLinkTestDb::TearDown();
  }

  std::unique_ptr<TCvxAdlModel> Model;
  TCvxRltnIdx D = 0, E = 0;
};

TEST_F(AdlModelTest, StaticLinkAttachesAChildThroughAJoinIndex) {
  OpenJoinTables();
  EXPECT_EQ(Model->SetPrimaryRltnIdx(D), 0);
  EXPECT_EQ(Model->GetParentRltnIdx(E), 0);
  EXPECT_EQ(Model->SetStaticLink(u"e[Num]=d[Num]", false), 0) << Utf16ToUtf8(Session.LastErrorMsg());
  EXPECT_EQ(Model->LastLink(), 1);
  EXPECT_EQ(Model->GetParentRltnIdx(E), D);
  EXPECT_EQ(Model->GetLinkType(E), ltJoin);
  // For a join the link data is the number of the static link, here the first one.
  EXPECT_EQ(Model->GetLinkData(E), 1);
  EXPECT_EQ(Model->GetLinkType(D), ltNone);
  EXPECT_TRUE(RltnIdxInSet(Model->ActiveRelations(), E));
  EXPECT_EQ(Model->GetStaticLinkStr(1), u"$e[Num]=$d[Num]");
  EXPECT_EQ(Model->GetStaticLinkStr(2), u"");

  // The child's join index exists now and serves the descriptions.
  const TCvxIndexNo Own = Model->GetOwnLinkIndexNo(E);
  EXPECT_GE(Own, 0);
  // Num is the first declared column but has field number 2, because field 1 is the record id.
  EXPECT_EQ(Model->GetOwnLinkIndexVector(E)->Items[0].FieldNo, 2);
  EXPECT_EQ(Model->GetParentLinkIndexVector(E)->Items[0].FieldNo, 2);
  // The primary relation has no parent link, yet both vectors can still be asked for and are told
  // apart by name.
  EXPECT_EQ(Model->GetOwnLinkIndexVector(D)->Name(), u"OwnLinkSortDef");
  EXPECT_EQ(Model->GetParentLinkIndexVector(D)->Name(), u"ParentLinkSortDef");
  std::u16string Text;
  EXPECT_EQ(Model->GetChildIndexDesc(E, D, Text), 1);
  EXPECT_EQ(Text, u"Num");
  EXPECT_EQ(Model->GetParentIndexDesc(E, D, Text), 1);
  EXPECT_EQ(Text, u"Num");
  EXPECT_EQ(Model->GetChildIndexDesc(E, E, Text), 0);
  EXPECT_EQ(Text, u"");
  // Unlike the index descriptions, which return 1 or 0, this returns 0 in both cases. The text
  // alone shows whether a join exists, and with child and parent swapped it is empty.
  EXPECT_EQ(Model->GetEquateJoinStr(E, D, Text), 0);
  EXPECT_EQ(Text, u" e[Num]= d[Num]");
  EXPECT_EQ(Model->GetEquateJoinStr(D, E, Text), 0);
  EXPECT_EQ(Text, u"");

  EXPECT_EQ(Model->SetOuterRelations(SingleRltnIdxSet(E)), 0);
  EXPECT_TRUE(RltnIdxInSet(Model->OuterRelations(), D));  // the parent joins the outer relations
}

TEST_F(AdlModelTest, RefusedJoinsAreNotAdded) {
  OpenJoinTables();
  Model->SetPrimaryRltnIdx(D);
  // A string against a number and two fields against one both give -146; an unknown relation gives
  // -37.
  struct {
    std::u16string Text;
    int16_t Result;
  } const Cases[] = {
      {u"e[Name]=d[Num]", -146},
      {u"e[Num, Name]=d[Num]", -146},
      {u"x[Num]=d[Num]", -37},
      {u"e[Nope]=d[Num]", -1},  // any failure of the index definition
      {u"e[Num]d[Num]", -1},
  };
  for (const auto& Case : Cases) {
    const int16_t Result = Model->SetStaticLink(Case.Text, false);
    // -1 in the table is a marker for any negative code, so these rows are not compared exactly.
    if (Case.Result == -1)
      EXPECT_LT(Result, 0) << Utf16ToUtf8(Case.Text);
    else
      EXPECT_EQ(Result, Case.Result) << Utf16ToUtf8(Case.Text);
    // The session keeps the same code with its sign turned: a result of -146 leaves 146.
    EXPECT_EQ(Session.LastErrorCode(), -Result) << Utf16ToUtf8(Case.Text);
  }
  Model->SetStaticLink(u"e[Name]=d[Num]", false);
  EXPECT_EQ(Session.LastErrorMsg(), u"The join \"e[Name]=d[Num]\" contains an incompatible field pair");
  EXPECT_EQ(Model->SetStaticLink(u"e[Num]=d[Num]", true), 0);  // checked only
  // Zero here also shows that none of the refused joins above left a link behind.
  EXPECT_EQ(Model->LastLink(), 0);
  EXPECT_EQ(Model->GetParentRltnIdx(E), 0);
}

TEST_F(AdlModelTest, The255thLinkFails) {
  OpenJoinTables();
  // Repeating one text is accepted and uses up a place each time, so two tables are enough to fill
  // the list.
  for (int I = 0; I < TCvxAdlModel::MAX_STATIC_LINKS; ++I) ASSERT_EQ(Model->SetStaticLink(u"e[Num]=d[Num]", false), 0);
  EXPECT_EQ(Model->SetStaticLink(u"e[Num]=d[Num]", false), -99);
  EXPECT_EQ(Session.LastErrorMsg(), u"Not enough memory");
}

TEST_F(AdlModelTest, ReleaseTakesBackExactlyTheAppendedLinks) {
  OpenJoinTables();
  const TCvxRltnIdx F = AddTable(u"f", {{u"Num", ctLongInt, 0, u""}});
  Model->SetPrimaryRltnIdx(D);
  ASSERT_EQ(Model->SetStaticLink(u"e[Num]=d[Num]", false), 0);
  // The mark is compared only with later marks, never with a fixed number of links.
  const int32_t Mark = Model->MarkStaticLinks();
  ASSERT_EQ(Model->AppendStaticLink(u"f[Num]=d[Num]"), 0);
  ASSERT_EQ(Model->AppendStaticLink(u"f[Num]=e[Num]"), 0);
  EXPECT_LT(Model->AppendStaticLink(u"f[Num]=e[Name]"), 0);  // not added, not counted
  // One set link plus two appended ones make 3. The second link for f is kept in the list, but d
  // stays its parent.
  EXPECT_EQ(Model->LastLink(), 3);
  EXPECT_EQ(Model->MarkStaticLinks(), Mark + 2);
  EXPECT_EQ(Model->GetParentRltnIdx(F), D);

  // Going back to the mark removes links 2 and 3 and updates the tree, so f loses its parent while
  // e keeps the link set before the mark.
  Model->ReleaseLinks(Mark);
  EXPECT_EQ(Model->LastLink(), 1);
  EXPECT_EQ(Model->MarkStaticLinks(), Mark);
  EXPECT_EQ(Model->GetStaticLinkStr(1), u"$e[Num]=$d[Num]");
  EXPECT_EQ(Model->GetParentRltnIdx(F), 0);
  EXPECT_EQ(Model->GetParentRltnIdx(E), D);

  Model->AppendStaticLink(u"f[Num]=d[Num]");
  // Clearing, unlike releasing to a mark, removes set and appended links alike.
  Model->ClearStaticLinks();
  EXPECT_EQ(Model->LastLink(), 0);
  EXPECT_EQ(Model->GetParentRltnIdx(E), 0);
}

TEST_F(AdlModelTest, LinksNamingAClosedRelationAreDropped) {
  OpenJoinTables();
  const TCvxRltnIdx F = AddTable(u"f", {{u"Num", ctLongInt, 0, u""}});
  Model->SetPrimaryRltnIdx(D);
  ASSERT_EQ(Model->SetStaticLink(u"e[Num]=d[Num]", false), 0);
  ASSERT_EQ(Model->AppendStaticLink(u"f[Num]=e[Num]"), 0);
  ASSERT_EQ(Model->SetStaticLink(u"f[Num]=d[Num]", false), 0);
  // Links 1 and 2 name e, one as child and one as parent, and both go. The third moves up to
  // number 1 and holds f under d.
  Model->DeleteStaticLinks(E);
  EXPECT_EQ(Model->LastLink(), 1);
  EXPECT_EQ(Model->GetStaticLinkStr(1), u"$f[Num]=$d[Num]");
  EXPECT_EQ(Model->GetParentRltnIdx(F), D);

  ASSERT_EQ(Model->AppendStaticLink(u"e[Num]=f[Num]"), 0);
  // Both remaining links name f, one on each side, so closing it empties the list.
  CloseTable(F);
  Model->DropClosedStaticLinks();
  EXPECT_EQ(Model->LastLink(), 0);
  EXPECT_EQ(Model->MarkStaticLinks(), 0);
  EXPECT_EQ(Model->GetOwnLinkIndexNo(E), -1);  // the stale tree answers no link
  // Dropping links does not rebuild the tree; this call does, and parents are read after it.
  EXPECT_EQ(Model->Recalc(), 0);
  EXPECT_EQ(Model->GetParentRltnIdx(E), 0);
}

TEST_F(AdlModelTest, LinkColumnsGrowTheTreeBothWays) {
  const TCvxRltnIdx B = AddTable(u"b", {{u"Name", ctString, 20, u""}});
  const TCvxRltnIdx A = AddTable(u"a", {{u"Name", ctString, 20, u""}, {u"BRef", ctLink, 4, u"b"}});
  const TCvxRltnIdx C = AddTable(u"c", {{u"Code", ctString, 10, u""}, {u"ARef", ctLink, 4, u"a"}});
  ASSERT_TRUE(GetRelation(A)->HasLinkField);
  // Field 3 is ARef, after the record id and Code. The cast relies on the column definition really
  // being of the derived type.
  ASSERT_GE(static_cast<TCvxAdlColumnDef*>(GetRelation(C)->GetColumnDef(3))->LinkIndexNo, 0);

  // No static link is set here. From a, b is reached through a's own column BRef, a back link, and
  // c through its column ARef that points at a, a plain link.
  ASSERT_EQ(Model->SetPrimaryRltnIdx(A), 0);
  EXPECT_EQ(Model->GetParentRltnIdx(B), A);
  EXPECT_EQ(Model->GetLinkType(B), ltBackLink);
  // For Link columns the link data is the field number of the column, not a link number: BRef is
  // field 3 of a, and ARef is field 3 of c.
  EXPECT_EQ(Model->GetLinkData(B), 3);
  EXPECT_EQ(Model->GetParentRltnIdx(C), A);
  EXPECT_EQ(Model->GetLinkType(C), ltLink);
  EXPECT_EQ(Model->GetLinkData(C), 3);

  EXPECT_EQ(Model->GetOwnLinkIndexNo(B), 0);
  EXPECT_EQ(Model->GetOwnLinkIndexNo(C), static_cast<TCvxAdlColumnDef*>(GetRelation(C)->GetColumnDef(3))->LinkIndexNo);
  auto Back = Model->GetParentLinkIndexVector(B);
  EXPECT_EQ(Back->Name(), u"ParentBackLinkSortDef");
  EXPECT_EQ(Back->LevelCount, 1);
  EXPECT_EQ(Back->Items[0].FieldNo, 3);
  EXPECT_EQ(Back->Items[0].ColumnType, ctLink);
  EXPECT_FALSE(Back->IsUnique || Back->IsCalculated || Back->IsVarSize);
  EXPECT_EQ(Model->GetOwnLinkIndexVector(C)->Items[0].FieldNo, 3);
  EXPECT_EQ(Model->GetParentLinkIndexVector(C)->Items[0].FieldNo, 1);  // a's record id
  std::u16string Text;
  EXPECT_EQ(Model->GetEquateJoinStr(C, A, Text), 0);
  EXPECT_EQ(Text, u" c[ARef]= a[Id]");

  // From c, a follows c's Link column back and b follows a's.
  ASSERT_EQ(Model->SetPrimaryRltnIdx(C), 0);
  EXPECT_EQ(Model->GetParentRltnIdx(A), C);
  // The same column ARef made c a plain link child of a before; seen from c, the type turns into a
  // back link.
  EXPECT_EQ(Model->GetLinkType(A), ltBackLink);
  EXPECT_EQ(Model->GetParentRltnIdx(B), A);
  // This compares the whole set, so a missing relation or an extra one fails.
  EXPECT_EQ(Model->ActiveRelations(), Legal);
}

}  // namespace
