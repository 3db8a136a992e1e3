// The flat interface's relation functions: tables at session level (create,
// open with keys and rights, list, find, close, delete), indexes, check
// constraints, integrity rules, the link model, relation columns with their
// relation tables and the name lists, with the results for bad handles,
// short buffers and out-of-range arguments.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/access/tests/CvxFlatApiTestUtil.h"

using namespace CvxFlatApi;
using namespace CvxFlatApiTest;

namespace {

// Passes each list as pointer and count; an empty one goes in with count 0. The engine's result is
// returned unchecked, so that a test can assert on it and print LastError.
int16_t CreateTable(int16_t Sess, const std::u16string& Name, std::vector<TCvxFieldSpec> Fields,
                    std::vector<TCvxKeySpec> Keys = {}, std::vector<TCvxCheckSpec> Checks = {},
                    std::vector<TCvxIntegrityRuleSpec> Rules = {}, uint8_t Method = 0, const char16_t* Key = u"") {
  TCvxTableInfo T = Info(Name);
  T.EncryptionMethod = Method;
  return CvxSessCreateTable(Sess, &T, Key, Fields.data(), static_cast<int16_t>(Fields.size()), Keys.data(),
                            static_cast<int16_t>(Keys.size()), Checks.data(), static_cast<int16_t>(Checks.size()),
                            Rules.data(), static_cast<int16_t>(Rules.size()));
}

// The buffer starts full of '#', so a missing closing zero shows up as trailing '#' in the
// returned text. MaxLen must stay below 64, because the zero is written behind the MaxLen
// characters.
std::u16string TableNames(int16_t Sess, int32_t MaxLen, int32_t& Result) {
  std::vector<TCvxChar> Buffer(64, u'#');
  Result = CvxSessGetTableNames(Sess, Buffer.data(), MaxLen);
  return std::u16string(Buffer.data(), std::find(Buffer.begin(), Buffer.end(), 0) - Buffer.begin());
}

TEST(FlatApiRelationTest, TableNamesAreListedWithSemicolonsAndTheirFullLength) {
  TApiDatabase D;
  ASSERT_EQ(CreateTable(D.Sess, u"T1", {Field(u"N", 16)}), 0) << LastError(D.Sess);
  ASSERT_EQ(CreateTable(D.Sess, u"T22", {Field(u"N", 16)}), 0) << LastError(D.Sess);
  int32_t Result = 0;
  EXPECT_EQ(TableNames(D.Sess, 40, Result), u"T1;T22");
  // The result is the length of the full list, 2 + 1 + 3 = 6, without the closing zero.
  EXPECT_EQ(Result, 6);
  std::vector<TCvxChar> Untouched(4, u'#');
  // A length of 0 only asks for the size: 6 comes back and the buffer is not touched.
  EXPECT_EQ(CvxSessGetTableNames(D.Sess, Untouched.data(), 0), 6);
  EXPECT_EQ(Untouched, std::vector<TCvxChar>(4, u'#'));
  // The cut goes by characters and not by names, so the separator is left at the end. The result
  // is still 6, which tells the host that its buffer was too short.
  EXPECT_EQ(TableNames(D.Sess, 3, Result), u"T1;");
  EXPECT_EQ(Result, 6);
  EXPECT_EQ(CvxSessExistsTable(D.Sess, u"T22"), 1);
  EXPECT_EQ(CvxSessExistsTable(D.Sess, u"T3"), 0);

  // The table exists but is not open, and only open tables have a handle to find. After the close
  // below it is 0 again.
  EXPECT_EQ(CvxSessFindRltnHdl(D.Sess, u"T1"), 0);
  const int16_t R = CvxSessOpenTable(D.Sess, u"T1", u"", 15, 0, 0);
  ASSERT_GT(R, 0);
  // Names are matched without regard to case.
  EXPECT_EQ(CvxSessFindRltnHdl(D.Sess, u"t1"), R);
  EXPECT_EQ(CvxSessOpenTable(D.Sess, u"Nope", u"", 15, 0, 0), -1);
  EXPECT_EQ(CvxRltnClose(R), 0);
  EXPECT_EQ(CvxSessFindRltnHdl(D.Sess, u"T1"), 0);
  EXPECT_EQ(CvxSessDeleteTable(D.Sess, u"T22", u""), 0) << LastError(D.Sess);
  EXPECT_EQ(CvxSessExistsTable(D.Sess, u"T22"), 0);
  // The second delete finds no table and gives -51, whereas opening a missing table gives -1.
  EXPECT_EQ(CvxSessDeleteTable(D.Sess, u"T22", u""), -51);
  EXPECT_EQ(CvxSessCloseUnneededTables(D.Sess), 0);
}

TEST(FlatApiRelationTest, EncryptedTablesNeedTheirKey) {
  TApiDatabase D;
  ASSERT_EQ(CreateTable(D.Sess, u"secret", {Field(u"N", 16)}, {}, {}, {}, temBlowfish, u"Geheim"), 0)
      << LastError(D.Sess);
  // A wrong key gives a result of its own, -12, so a host can tell it from a missing table and ask
  // again.
  EXPECT_EQ(CvxSessOpenTable(D.Sess, u"secret", u"Falsch", 15, 0, 0), -12);
  const int16_t R = CvxSessOpenTable(D.Sess, u"secret", u"Geheim", 15, 0, 0);
  ASSERT_GT(R, 0) << LastError(D.Sess);
  TCvxTableInfo Info{};
  ASSERT_EQ(CvxRltnGetTableInfo(R, &Info), 0);
  EXPECT_EQ(Info.EncryptionMethod, temBlowfish);
  EXPECT_EQ(Info.Level, 6);
  // A NULL target has its own result too, apart from the one for a bad handle (-17).
  EXPECT_EQ(CvxRltnGetTableInfo(R, nullptr), -103);
}

// The host fills a key buffer; at most 80 characters of it reach the engine,
// however much the host writes.
std::u16string gHostKey;
// Copies the characters as they are and adds no closing zero: a case that wants one carries it in
// its text. Key must have room for all of gHostKey.
int16_t HostKey(int16_t, const TCvxChar*, TCvxChar* Key) {
  std::copy(gHostKey.begin(), gHostKey.end(), Key);
  return 0;
}
// A result other than 0 means that the host has no key to give.
int16_t GiveUp(int16_t, const TCvxChar*, TCvxChar*) { return 1; }

TEST(FlatApiRelationTest, ThePasswordCallbackHandsOnAtMostEightyCharacters) {
  const int16_t S = CvxCreateSession(u"");
  ASSERT_EQ(CvxSessSetPasswordCallback(S, HostKey), 0);
  // This is the callback as the engine sees it, standing around the host's function. Calling it
  // directly tests the limit without an encrypted table.
  TCvxPasswordCallback Engine = LocalSession(S)->Services()->PasswordCallback();
  ASSERT_NE(Engine, nullptr);
  struct {
    // Holds the closing zero as a character of its own, which is why the first two cases append
    // one. The third has none: 255 characters fill the buffer up to its last place.
    std::u16string Written;
    std::u16string Received;
  } Cases[] = {
      {std::u16string(u"kurz") + u'\0', u"kurz"},
      {std::u16string(80, u'k') + u'\0', std::u16string(80, u'k')},
      {std::u16string(255, u'x'), std::u16string(80, u'x')},
  };
  for (const auto& C : Cases) {
    gHostKey = C.Written;
    std::vector<TCvxChar> Key(256, u'?');
    Key.back() = 0;
    EXPECT_EQ(Engine(S, u"t", Key.data()), 0);
    EXPECT_EQ(std::u16string(Key.data()), C.Received);
  }
  ASSERT_EQ(CvxSessSetPasswordCallback(S, GiveUp), 0);
  std::vector<TCvxChar> Key(256, 0);
  // The host's refusal comes through to the engine unchanged.
  EXPECT_EQ(LocalSession(S)->Services()->PasswordCallback()(S, u"t", Key.data()), 1);
  ASSERT_EQ(CvxSessSetPasswordCallback(S, nullptr), 0);
  // Taking the callback away must leave the engine with none at all, not with a wrapper around
  // NULL.
  EXPECT_EQ(LocalSession(S)->Services()->PasswordCallback(), nullptr);
  CvxSessDelete(S);
}

TEST(FlatApiRelationTest, ExclusiveUseNeedsAFileSystemThatHoldsExclusiveFiles) {
  TTempFolder Folder("cvxapiex");
  const int16_t S = CvxCreateSession(u"");
  const std::u16string Db = U((Folder / "one.cvxd").string());
  ASSERT_EQ(CvxSessCreateDatabase(S, 1, Db.c_str(), 0, 0, u""), 0) << LastError(S);
  ASSERT_EQ(CvxSessOpenDb(S, Db.c_str(), u"", u"", 0, 0), 0) << LastError(S);
  ASSERT_EQ(CreateTable(S, u"t", {Field(u"N", 16)}), 0) << LastError(S);
  // 0x10F is the 15 of the other opens with the bit 0x100 added, and that bit alone makes the
  // difference between the refusal here and the success two lines below.
  EXPECT_EQ(CvxSessOpenTable(S, u"t", u"", 0x10F, 0, 0), -100);
  // The search text follows the engine's message letter by letter, so the two have to change
  // together.
  EXPECT_NE(LastError(S).find("Exlusive"), std::string::npos) << LastError(S);
  // The refused open leaves nothing behind that would block an ordinary one.
  EXPECT_GT(CvxSessOpenTable(S, u"t", u"", 15, 0, 0), 0) << LastError(S);
  CvxSessDelete(S);
}

// Each test gets a fresh database with the table "people" open as Rltn, so indexes and tables made
// in one test are not seen by the next.
class FlatApiIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { Rltn = D.People(); }
  // Returns the column list and hands the call's own result out through Result. The buffer starts
  // zeroed, so a call that writes nothing gives an empty text.
  std::u16string Desc(const std::u16string& Index, int16_t& Result) {
    TCvxChar Buffer[128] = {};
    Result = CvxRltnGetIndexDesc(Rltn, Index.c_str(), Buffer, 100, 1, 0);
    return Buffer;
  }
  TApiDatabase D;
  int16_t Rltn = 0;
};

TEST_F(FlatApiIndexTest, IndexesAreCreatedDescribedRefreshedAndDeleted) {
  TCvxChar Names[200];
  ASSERT_EQ(CvxRltnGetIndexNames(Rltn, Names, 199), 0);
  EXPECT_NE(std::u16string(Names).find(u"ByName"), std::u16string::npos) << Utf16ToUtf8(Names);
  // A value no call here returns, so the check below proves that Result was really set.
  int16_t Result = -99;
  EXPECT_EQ(Desc(u"ByName", Result), u"Name");
  // The result tells the kind of index: 1 for ByName, 0 for the plain ByAge below, 2 for a primary
  // key in the next test, and -16 if there is no such index.
  EXPECT_EQ(Result, 1);
  Desc(u"Nope", Result);
  EXPECT_EQ(Result, -16);

  EXPECT_EQ(CvxRltnCreateIndex(Rltn, u"ByAge", u"Age", 0, 0, nullptr), 0) << LastError(D.Sess);
  Desc(u"ByAge", Result);
  EXPECT_EQ(Result, 0);
  EXPECT_EQ(CvxRltnCreateIndex(Rltn, u"Bad", u"NoSuchColumn", 0, 0, nullptr), -18);
  // LastError starts with the code, so anything but "0:" shows that the failed create also left an
  // error in the session.
  EXPECT_NE(LastError(D.Sess).substr(0, 2), "0:");
  EXPECT_EQ(CvxRltnRefreshIndex(Rltn, u"ByAge", nullptr), 0) << LastError(D.Sess);
  // NULL is accepted in place of an index name, while an unknown name is refused with -16.
  EXPECT_EQ(CvxRltnRefreshIndex(Rltn, nullptr, nullptr), 0) << LastError(D.Sess);
  EXPECT_EQ(CvxRltnRefreshIndex(Rltn, u"Nope", nullptr), -16);
  EXPECT_EQ(CvxRltnDeleteIndex(Rltn, u"Nope"), -16);
  // Deleting an unknown index is reported by the result alone; the session's last error stays
  // empty.
  EXPECT_EQ(LastError(D.Sess), "0: ");
  EXPECT_EQ(CvxRltnDeleteIndex(Rltn, u"ByAge"), 0);
  Desc(u"ByAge", Result);
  EXPECT_EQ(Result, -16);
  TCvxChar Real[64];
  EXPECT_EQ(CvxRltnGetRealIndexName(Rltn, u"ByName", Real, 63), 0);
  EXPECT_FALSE(std::u16string(Real).empty());
  EXPECT_EQ(CvxRltnRecalcAutoInc(Rltn), 0);
  // "people" has no full text index, so number 1 is already out of range and each access by name
  // gives -16.
  EXPECT_EQ(CvxRltnGetFullTextIndexCount(Rltn), 0);
  TCvxFullTextIndexSpec FtSpec{};
  EXPECT_EQ(CvxRltnGetFulltextIndexSpec(Rltn, 1, &FtSpec), -16);
  EXPECT_EQ(CvxRltnDeleteFulltextIndex(Rltn, u"Nope"), -16);
  EXPECT_EQ(CvxRltnRefreshFullTextIndex(Rltn, u"Nope", nullptr, nullptr), -16);
}

TEST_F(FlatApiIndexTest, APrimaryKeyIndexIsReportedAsPrimary) {
  TCvxKeySpec Key{};
  Key.IsPrimaryKey = 1;
  SetField(Key.Name, u"PK_Item");
  SetField(Key.Fields, u"Code");
  ASSERT_EQ(CreateTable(D.Sess, u"items", {Field(u"Code", 16), Field(u"Label", 18, 20)}, {Key}), 0)
      << LastError(D.Sess);
  const int16_t R = CvxSessOpenTable(D.Sess, u"items", u"", 15, 0, 0);
  ASSERT_GT(R, 0);
  TCvxChar Names[200];
  ASSERT_EQ(CvxRltnGetIndexNames(R, Names, 199), 0);
  std::vector<int16_t> Kinds;
  std::u16string All(Names);
  // Splits the list at its commas; table names, in contrast, are joined with semicolons. For "a,b"
  // the pieces start at 0 and 2, then Start becomes 4, past the size of 3, and the loop ends.
  // Without a further comma, find gives npos, which min turns into the end of the text.
  for (size_t Start = 0; Start <= All.size();) {
    const size_t End = std::min(All.find(u',', Start), All.size());
    TCvxChar Desc[100];
    Kinds.push_back(CvxRltnGetIndexDesc(R, All.substr(Start, End - Start).c_str(), Desc, 99, 0, 0));
    Start = End + 1;
  }
  // Searches all results for a 2 instead of asking for PK_Item, so the test depends neither on the
  // stored name of the index nor on its place in the list.
  EXPECT_NE(std::find(Kinds.begin(), Kinds.end(), 2), Kinds.end()) << Utf16ToUtf8(All);
}

TEST_F(FlatApiIndexTest, ChecksAndIntegrityRulesAreReadBack) {
  TCvxCheckSpec Check{};
  SetField(Check.Name, u"PositiveQty");
  SetField(Check.SearchCondition, u"@Qty > 0");
  TCvxCheckSpec SqlCheck{};
  SetField(SqlCheck.Name, u"SmallQty");
  SetField(SqlCheck.SearchCondition, u"Qty < 1000");
  TCvxIntegrityRuleSpec Rule{};
  SetField(Rule.Name, u"FK_Person");
  SetField(Rule.MasterTable, u"people");
  SetField(Rule.MasterIndexSpec, u"Id");
  SetField(Rule.IndexSpec, u"PersonId");
  // Three different values, so that actions mixed up on the way in or out would be noticed.
  Rule.InsertAction = 2;
  Rule.UpdateAction = 3;
  Rule.DeleteAction = 1;
  // The rule's master table must exist already; "people" comes from SetUp.
  ASSERT_EQ(CreateTable(D.Sess, u"orders", {Field(u"Qty", 16), Field(u"PersonId", 16)}, {}, {Check, SqlCheck}, {Rule}), 0)
      << LastError(D.Sess);
  const int16_t R = CvxSessOpenTable(D.Sess, u"orders", u"", 15, 0, 0);
  ASSERT_GT(R, 0) << LastError(D.Sess);
  ASSERT_EQ(CvxRltnGetCheckCount(R), 2);
  TCvxCheckSpec Back{};
  // A marker: it must still be 77 after the call, which shows that CvxRltnGetCheckSpec leaves this
  // field alone.
  Back.ConstraintType = 77;
  ASSERT_EQ(CvxRltnGetCheckSpec(R, 0, &Back), 0);
  EXPECT_EQ(std::u16string(Back.Name), u"PositiveQty");
  // The condition written with '@' is only searched for its core, while the plain one below must
  // come back character for character.
  EXPECT_NE(std::u16string(Back.SearchCondition).find(u"Qty > 0"), std::u16string::npos);
  EXPECT_EQ(Back.ConstraintType, 77);
  ASSERT_EQ(CvxRltnGetCheckSpec(R, 1, &Back), 0);
  EXPECT_EQ(std::u16string(Back.Name), u"SmallQty");
  EXPECT_EQ(std::u16string(Back.SearchCondition), u"Qty < 1000");
  // Checks are numbered from 0, so with two of them 2 is the first number out of range.
  EXPECT_EQ(CvxRltnGetCheckSpec(R, 2, &Back), -16);
  EXPECT_EQ(CvxRltnGetCheckSpec(R, -1, &Back), -16);

  ASSERT_EQ(CvxRltnGetIntegrityRuleCount(R), 1);
  TCvxIntegrityRuleSpec Got{};
  // Rules, unlike checks, are numbered from 1: with one rule both 0 and 2 are out of range, and
  // the result is -10 instead of -16.
  EXPECT_EQ(CvxRltnGetIntegrityRuleSpec(R, 0, &Got), -10);
  EXPECT_EQ(CvxRltnGetIntegrityRuleSpec(R, 2, &Got), -10);
  ASSERT_EQ(CvxRltnGetIntegrityRuleSpec(R, 1, &Got), 0);
  EXPECT_EQ(std::u16string(Got.Name), u"FK_Person");
  EXPECT_EQ(std::u16string(Got.MasterTable), u"people");
  EXPECT_EQ(std::u16string(Got.MasterIndexSpec), u"Id");
  EXPECT_EQ(std::u16string(Got.IndexSpec), u"PersonId");
  EXPECT_EQ(Got.InsertAction, 2);
  EXPECT_EQ(Got.UpdateAction, 3);
  EXPECT_EQ(Got.DeleteAction, 1);

  TCvxChar Parent[8] = {u'#', 0}, Child[8] = {u'#', 0};
  // Succeeds without writing: the '#' put in front must still be there, so a host cannot rely on
  // the buffers being cleared.
  EXPECT_EQ(CvxRltnGetParentRltn(R, Parent, Child, 7, 7), 0);
  EXPECT_EQ(Parent[0], u'#');
  EXPECT_EQ(Child[0], u'#');
}

TEST_F(FlatApiIndexTest, RelationColumnsTheirTablesAndNameLists) {
  ASSERT_EQ(
      CreateTable(D.Sess, u"clubs", {Field(u"Id", 9), Field(u"Title", 18, 20), Field(u"Members", 12, 0, u"people")}), 0)
      << LastError(D.Sess);
  const int16_t R = CvxSessOpenTable(D.Sess, u"clubs", u"", 15, 1, 0);
  ASSERT_GT(R, 0) << LastError(D.Sess);
  TCvxChar RelName[80];
  ASSERT_EQ(CvxRltnGetRelationTableName(R, u"Members", RelName, 79), 0);
  EXPECT_FALSE(std::u16string(RelName).empty());

  // "people" ended by a zero, the list by one more; cut lists keep both.
  struct {
    // Counts the whole space including both zeros. With 5 units, 5 - 2 = 3 letters fit, "peo";
    // with 1 there is room for a single zero only.
    int16_t MaxLen;
    // Built with an explicit length, since a text taken from the literal alone would end at its
    // first zero.
    std::u16string List;
  } Cases[] = {
      {40, std::u16string(u"people\0\0", 8)}, {5, std::u16string(u"peo\0\0", 5)}, {1, std::u16string(1, u'\0')}};
  for (const auto& C : Cases) {
    std::vector<TCvxChar> Buffer(40, u'#');
    ASSERT_EQ(CvxRltnFullTextIndexGetIndexNames(R, Buffer.data(), C.MaxLen), 0);
    EXPECT_EQ(std::u16string(Buffer.data(), C.List.size()), C.List) << C.MaxLen;
    // The unit right behind the list must be untouched, which catches a write past MaxLen.
    EXPECT_EQ(Buffer[C.List.size()], u'#') << C.MaxLen;
  }
  TCvxChar Column[40];
  // Asks the other way round: which column of R links to the table behind Rltn.
  ASSERT_EQ(CvxRltnFullTextIndexGetRelationNames(R, Rltn, Column, 39), 0);
  EXPECT_EQ(std::u16string(Column), u"Members");

  // A cursor on the club's relation table: entries appended, changed and
  // deleted by record id.
  const int16_t Clubs = CvxTableCreate(R, u"clubs");
  ASSERT_GT(Clubs, 0);
  ASSERT_EQ(CvxTableAppend(Clubs), 0);
  ASSERT_EQ(CvxTableAppendConfirm(Clubs), 0) << LastError(D.Sess);
  ASSERT_EQ(CvxTableFirst(Clubs), 1);
  // The entries of the relation table are made for this record id, so the club has to be stored
  // before any can be added.
  const int32_t ClubId = CvxTableGetAutoNo(Clubs);
  ASSERT_GT(ClubId, 0);
  EXPECT_EQ(CvxTableCreateRelTable(Clubs, nullptr, u"Nope"), -10);
  const int16_t Rel = CvxTableCreateRelTable(Clubs, nullptr, u"Members");
  ASSERT_GT(Rel, 0) << LastError(D.Sess);
  EXPECT_EQ(CvxTableGetRowCount(Rel), 0);
  // The last two arguments are the old and the new linked id, and 0 stands for none: 0 to 7 adds,
  // 7 to 3 changes, 8 to 0 removes. The entries go from {7} to {7, 8}, then {3, 8}, then {3}, and
  // end empty.
  EXPECT_EQ(CvxTableChangeRelEntry(Rel, ClubId, 0, 7), 0) << LastError(D.Sess);
  EXPECT_EQ(CvxTableChangeRelEntry(Rel, ClubId, 0, 8), 0);
  // Old and new being equal counts as done, even though 5 is not among the entries.
  EXPECT_EQ(CvxTableChangeRelEntry(Rel, ClubId, 5, 5), 0);
  // There is no entry 9 to change, so the call fails and does not add 3 instead.
  EXPECT_EQ(CvxTableChangeRelEntry(Rel, ClubId, 9, 3), -11);
  // Entry 7 exists, but for another club: the record id is part of the search.
  EXPECT_EQ(CvxTableChangeRelEntry(Rel, ClubId + 1, 7, 3), -11);
  EXPECT_EQ(CvxTableChangeRelEntry(Rel, ClubId, 7, 3), 0) << LastError(D.Sess);
  EXPECT_EQ(CvxTableChangeRelEntry(Rel, ClubId, 8, 0), 0) << LastError(D.Sess);
  const int16_t RelRltn = CvxTableGetRltnHdl(Rel);
  // Counted on the relation behind the cursor, so this sees the stored rows: only 3 is left.
  EXPECT_EQ(CvxRltnRecordCount(RelRltn), 1);
  EXPECT_EQ(CvxTableChangeRelEntry(Rel, ClubId, 3, 0), 0);
  EXPECT_EQ(CvxRltnRecordCount(RelRltn), 0);
  EXPECT_EQ(CvxTableDelete(Rel), 0);
  EXPECT_EQ(CvxTableDelete(Clubs), 0);
}

TEST_F(FlatApiIndexTest, BadRelationHandlesGiveEachFunctionsOwnResult) {
  TCvxChar Buf[16];
  TCvxTableInfo Info{};
  TCvxCheckSpec Check{};
  TCvxIntegrityRuleSpec Rule{};
  TCvxFullTextIndexSpec Ft{};
  TCvxFullTextDefinition Def{};
  struct {
    const char* What;
    // Wide enough for all results, so functions with different return types fit one table.
    std::function<int32_t(int16_t)> Call;
    // The results differ between functions: most give -17, CvxRltnRecordCount gives -101, and
    // three give -105. Hosts may test for the exact number, so a new function needs its own line
    // here.
    int32_t Invalid;
  } Cases[] = {
      {"GetName", [&](int16_t H) { return CvxRltnGetName(H, Buf, 15, 0); }, -17},
      {"GetTableInfo", [&](int16_t H) { return CvxRltnGetTableInfo(H, &Info); }, -17},
      {"RecordCount", [](int16_t H) { return CvxRltnRecordCount(H); }, -101},
      {"Close", [](int16_t H) { return CvxRltnClose(H); }, -17},
      {"ActivateEditLocks", [](int16_t H) { return CvxRltnActivateEditLocks(H, 1); }, -105},
      {"GetIndexNames", [&](int16_t H) { return CvxRltnGetIndexNames(H, Buf, 15); }, -17},
      {"GetIndexDesc", [&](int16_t H) { return CvxRltnGetIndexDesc(H, u"i", Buf, 15, 0, 0); }, -17},
      {"GetRealIndexName", [&](int16_t H) { return CvxRltnGetRealIndexName(H, u"i", Buf, 15); }, -17},
      {"CreateIndex", [](int16_t H) { return CvxRltnCreateIndex(H, u"i", u"Name", 0, 0, nullptr); }, -17},
      {"DeleteIndex", [](int16_t H) { return CvxRltnDeleteIndex(H, u"i"); }, -17},
      {"RefreshIndex", [](int16_t H) { return CvxRltnRefreshIndex(H, nullptr, nullptr); }, -17},
      {"RecalcAutoInc", [](int16_t H) { return CvxRltnRecalcAutoInc(H); }, -17},
      {"GetCheckCount", [](int16_t H) { return CvxRltnGetCheckCount(H); }, -17},
      {"GetCheckSpec", [&](int16_t H) { return CvxRltnGetCheckSpec(H, 0, &Check); }, -17},
      {"GetIntegrityRuleCount", [](int16_t H) { return CvxRltnGetIntegrityRuleCount(H); }, -17},
      {"GetIntegrityRuleSpec", [&](int16_t H) { return CvxRltnGetIntegrityRuleSpec(H, 1, &Rule); }, -17},
      {"GetParentRltn", [&](int16_t H) { return CvxRltnGetParentRltn(H, Buf, Buf, 15, 15); }, -17},
      {"GetMasterLink", [&](int16_t H) { return CvxRltnGetMasterLink(H, Rltn, Buf, Buf, 15, 15); }, -105},
      {"GetRelationTableName", [&](int16_t H) { return CvxRltnGetRelationTableName(H, u"f", Buf, 15); }, -17},
      {"GetFullTextIndexCount", [](int16_t H) { return CvxRltnGetFullTextIndexCount(H); }, -17},
      {"GetFulltextIndexSpec", [&](int16_t H) { return CvxRltnGetFulltextIndexSpec(H, 1, &Ft); }, -17},
      {"CreateFullTextIndex", [&](int16_t H) { return CvxRltnCreateFullTextIndex(H, &Def, nullptr); }, -17},
      {"CreateFullTextIndex2",
       [](int16_t H) { return CvxRltnCreateFullTextIndex2(H, u"f", u"Name", u"", u"", nullptr, nullptr); }, -17},
      {"RefreshFullTextIndex", [](int16_t H) { return CvxRltnRefreshFullTextIndex(H, u"f", nullptr, nullptr); }, -17},
      {"DeleteFulltextIndex", [](int16_t H) { return CvxRltnDeleteFulltextIndex(H, u"f"); }, -105},
      {"FullTextIndexGetIndexNames", [&](int16_t H) { return CvxRltnFullTextIndexGetIndexNames(H, Buf, 15); }, -17},
      {"FullTextIndexGetRelationNames",
       [&](int16_t H) { return CvxRltnFullTextIndexGetRelationNames(H, Rltn, Buf, 15); }, -17},
  };
  const int16_t Unused = static_cast<int16_t>(Rltn + 7);
  // Adds 15360, which leaves the low eight bits as they are, so the handle differs from the good
  // one only in its upper part.
  const int16_t OtherSession = static_cast<int16_t>(Rltn + 256 * 60);
  for (const auto& C : Cases)
    for (int16_t Bad : {int16_t(0), int16_t(-5), Unused, OtherSession})
      EXPECT_EQ(C.Call(Bad), C.Invalid) << C.What << " " << Bad;
  // After all the bad calls, closes and deletes among them, the good handle must still work.
  EXPECT_EQ(CvxRltnGetName(Rltn, Buf, 15, 0), 0);
  EXPECT_EQ(std::u16string(Buf), u"people");
}

}  // namespace
