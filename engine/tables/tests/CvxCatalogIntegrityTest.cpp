// Foreign keys through the session: the check of a child row against its
// parent, the restricting, cascading, set-null and set-default rules on
// delete and update, set-default rules whose default parent would be
// missing (refused, nothing changed) also in random steps against a model,
// a cascade whose child index compares keys differently from the parent's,
// and both rules across two processes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "engine/tables/tests/CvxLocSessTestDb.h"

namespace {

using namespace CvxSessionTest;

void MakeOwners(TSession& S, const std::u16string& ParentCollation = u"") {
  TColumns Owners;
  Owners.Id();
  Owners.Defs.Add(std::make_unique<TCvxTextColumnDef>(
      u"Code", TCvxDataType::GetStringType(ctWideString, false, 10, ParentCollation, 6), 0));
  Owners.Text(u"City", 20);
  TCvxNamedDefs Keys;
  Keys.Add(std::make_unique<TCvxCandidateKeyDef>(u"pk", u"Code", true));
  ASSERT_EQ(S.Create(u"owners", Owners.Defs, 6, temDefault, u"", &Keys), 0) << S.Error();
  ASSERT_GT(S.OpenTable(u"owners"), 0) << S.Error();
}

void MakePets(TSession& S, TCvxReferentialAction OnUpdate, TCvxReferentialAction OnDelete,
              const std::u16string& ChildCollation = u"") {
  TColumns Pets;
  Pets.Id().Text(u"Name", 20);
  auto Owner = std::make_unique<TCvxTextColumnDef>(
      u"Owner", TCvxDataType::GetStringType(ctWideString, true, 10, ChildCollation, 6),
      CVX_COL_NULLABLE | CVX_COL_NULL_BYTE);
  // The default owner, for the set-default rule.
  Owner->SetCalculation(S->Services()->CreateCalculation(tesCorvoPL, u"'nobody'"));
  Pets.Defs.Add(std::move(Owner));
  TCvxNamedDefs ForeignKeys;
  ForeignKeys.Add(std::make_unique<TCvxForeignKeyDef>(u"owned", u"Owner", u"owners", u"Code", OnUpdate, OnDelete));
  ASSERT_EQ(S.Create(u"pets", Pets.Defs, 6, temDefault, u"", nullptr, &ForeignKeys), 0) << S.Error();
}

// owners(Id, Code unique, City) and pets(Id, Name, Owner -> owners.Code).
class IntegrityTest : public ::testing::Test {
 protected:
  void MakeDatabase(TCvxReferentialAction OnUpdate, TCvxReferentialAction OnDelete,
                    const std::u16string& ChildCollation = u"", const std::u16string& ParentCollation = u"") {
    ASSERT_EQ(S->CreateDatabase(CvxServices::dbtDbDirectory, Db, tmlUnmanaged, temNone, u""), 0);
    ASSERT_EQ(S.Open(Db), 0);
    MakeOwners(S, ParentCollation);
    MakePets(S, OnUpdate, OnDelete, ChildCollation);
    OpenBoth();
  }
  void OpenBoth() {
    OwnersIdx = S.OpenTable(u"owners");
    PetsIdx = S.OpenTable(u"pets");
    ASSERT_GT(OwnersIdx, 0) << S.Error();
    ASSERT_GT(PetsIdx, 0) << S.Error();
  }
  void Fill() {
    for (const char16_t* Code : {u"nobody", u"anna", u"bela"}) ASSERT_EQ(S.Append(OwnersIdx, {u"", Code, u"Pécs"}), 0);
    for (const auto& [Name, Owner] : std::vector<std::pair<std::u16string, std::u16string>>{
             {u"Bodri", u"anna"}, {u"Cirmi", u"anna"}, {u"Füles", u"bela"}})
      ASSERT_EQ(S.Append(PetsIdx, {u"", Name, Owner}), 0) << S.Error();
  }
  // Positions the default accessor of owners on the owner with that code.
  TCvxAccessor& Owner(const std::u16string& Code) {
    TCvxAccessor& A = *S.Catalog().GetAccessor(OwnersIdx);
    for (int16_t r = A.First(); r == 0; r = A.Next()) {
      std::u16string C;
      A.GetAsString(2, C);
      if (C == Code) return A;
    }
    ADD_FAILURE() << "no owner";
    return A;
  }
  // A pet without owner: its key column null.
  int16_t AppendStray(const std::u16string& Name) {
    TCvxAccessor A(S.Catalog().GetRelation(PetsIdx), u"Stray");
    if (const int16_t r = A.Append(); r < 0) return r;
    A.SetAsStringW(2, Name, false);
    A.SetAsStringW(3, u"", true);
    return A.Post();
  }
  int16_t SetCode(const std::u16string& From, const std::u16string& To, int32_t Field = 2) {
    TCvxAccessor& A = Owner(From);
    if (const int16_t r = A.Edit(); r < 0) return r;
    A.SetAsStringW(Field, To, false);
    const int16_t r = A.Post();
    if (r < 0) A.Cancel();
    return r;
  }

  // A new, empty database folder; the session closed.
  void Fresh() {
    S->CloseDb();
    Tmp = std::make_unique<TTempFolder>("cvxintegrity");
    Db = U16(*Tmp, "zoo");
  }

  std::unique_ptr<TTempFolder> Tmp = std::make_unique<TTempFolder>("cvxintegrity");
  std::u16string Db = U16(*Tmp, "zoo");
  TSession S;
  TCvxRltnIdx OwnersIdx = 0;
  TCvxRltnIdx PetsIdx = 0;
};

TEST_F(IntegrityTest, ChildRowsNeedTheirParent) {
  MakeDatabase(traNone, traNone);
  Fill();
  EXPECT_EQ(AppendStray(u"Kóbor"), 0) << "a null key references nothing: " << S.Error();
  EXPECT_EQ(S.Append(PetsIdx, {u"", u"Morzsi", u"cecil"}), -179);
  EXPECT_EQ(S->Services()->LastErrorCode(), 179);
  EXPECT_NE(S.Error().find("owned"), std::string::npos) << S.Error();
  EXPECT_EQ(S.Rows(PetsIdx).size(), 4u);

  // Opening the child alone brings its parent in through the catalog.
  S->CloseDb();
  ASSERT_EQ(S.Open(Db), 0);
  PetsIdx = S.OpenTable(u"pets");
  ASSERT_GT(PetsIdx, 0) << S.Error();
  EXPECT_GT(S.Catalog().FindRltnIdx(u"owners"), 0);
  EXPECT_EQ(S.Append(PetsIdx, {u"", u"Morzsi", u"cecil"}), -179);

  // Without its parent a child opened by force accepts no keyed row.
  ASSERT_EQ(S.Catalog().TryCloseRelation(PetsIdx, true, true), 0) << S.Error();
  ASSERT_EQ(S.Catalog().DeleteTable(u"owners", u"", rfmAll, {}), 0) << S.Error();
  PetsIdx = S.Catalog().OpenTable(u"pets", u"", 15, true, true, false);
  ASSERT_GT(PetsIdx, 0) << S.Error();
  EXPECT_EQ(S.Append(PetsIdx, {u"", u"Morzsi", u"anna"}), -184);
  EXPECT_EQ(AppendStray(u"Bolyhos"), 0) << S.Error();
}

TEST_F(IntegrityTest, DeleteRulesDoWhatTheirNamesSay) {
  const struct {
    TCvxReferentialAction Action;
    int16_t Result;
    std::vector<std::string> Pets;
  } Cases[] = {
      {traNone, -180, {"1|Bodri|anna", "2|Cirmi|anna", "3|Füles|bela"}},
      {traCascade, 0, {"3|Füles|bela"}},
      {traSetNull, 0, {"1|Bodri|null", "2|Cirmi|null", "3|Füles|bela"}},
      {traSetDefault, 0, {"1|Bodri|nobody", "2|Cirmi|nobody", "3|Füles|bela"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Action);
    Fresh();
    MakeDatabase(traNone, Case.Action);
    Fill();
    EXPECT_EQ(Owner(u"anna").DeleteRecord(), Case.Result) << S.Error();
    EXPECT_EQ(S.Rows(PetsIdx), Case.Pets);
    EXPECT_EQ(S.Rows(OwnersIdx).size(), Case.Result < 0 ? 3u : 2u);
    // An owner without pets goes under every rule.
    EXPECT_EQ(S.Append(OwnersIdx, {u"", u"cecil"}), 0);
    EXPECT_EQ(Owner(u"cecil").DeleteRecord(), 0) << S.Error();
  }
}

TEST_F(IntegrityTest, UpdateRules) {
  MakeDatabase(traCascade, traNone);
  Fill();
  EXPECT_EQ(SetCode(u"anna", u"anita"), 0) << S.Error();
  EXPECT_EQ(S.Rows(PetsIdx), (std::vector<std::string>{"1|Bodri|anita", "2|Cirmi|anita", "3|Füles|bela"}));
  EXPECT_EQ(SetCode(u"bela", u"Győr", 3), 0) << "a change outside the key touches no child";
  EXPECT_EQ(S.Rows(PetsIdx)[2], "3|Füles|bela");

  Fresh();
  MakeDatabase(traNone, traNone);
  Fill();
  EXPECT_EQ(SetCode(u"anna", u"anita"), -180);
  EXPECT_EQ(S.Rows(OwnersIdx)[1], "2|anna|Pécs");
}

// A set-default rule whose default key would not stand in the parent
// refuses the change, and the refused change leaves parent and children as
// they were, inside a transaction as outside one.
TEST_F(IntegrityTest, ASetDefaultRuleWhoseDefaultCannotStandChangesNothing) {
  const struct {
    const char16_t* Gone;  // the owner deleted before: no default, or anna's pets on it
    bool Deleting;         // delete, else rename to "nemo"
    const char16_t* Owner;
  } Cases[] = {{u"nobody", true, u"anna"},
               {u"nobody", false, u"anna"},
               {u"anna", true, u"nobody"},
               {u"anna", false, u"nobody"}};
  for (const auto& C : Cases)
    for (const bool InTransaction : {false, true}) {
      SCOPED_TRACE(Utf16ToUtf8(std::u16string(C.Gone) + u" gone, " + C.Owner) + (C.Deleting ? " deleted" : " renamed") +
                   (InTransaction ? " in a transaction" : ""));
      Fresh();
      MakeDatabase(traSetDefault, traSetDefault);
      Fill();
      ASSERT_EQ(Owner(C.Gone).DeleteRecord(), 0) << S.Error();
      const std::vector<std::string> Owners = S.Rows(OwnersIdx), Pets = S.Rows(PetsIdx);
      if (InTransaction) {
        ASSERT_EQ(S.Catalog().BeginTransaction(), 0);
      }
      EXPECT_EQ(C.Deleting ? Owner(C.Owner).DeleteRecord() : SetCode(C.Owner, u"nemo"), -179);
      EXPECT_NE(S.Error().find("owned"), std::string::npos) << S.Error();
      EXPECT_EQ(S.Rows(OwnersIdx), Owners);
      EXPECT_EQ(S.Rows(PetsIdx), Pets);
      if (!InTransaction) continue;
      ASSERT_EQ(S.Catalog().EndTransaction(true), 0) << S.Error();
      EXPECT_EQ(S.Rows(OwnersIdx), Owners);
      EXPECT_EQ(S.Rows(PetsIdx), Pets);
    }
}

// Random steps under set-default rules against a model of both tables:
// owners come, go and change their code, pets come with an owner or none,
// in and out of transactions that commit or roll back. Every step that
// fails changes nothing; the tables agree with the model after each step
// and after the database is opened again.
TEST_F(IntegrityTest, SetDefaultRulesAgreeWithAModelOverRandomSteps) {
  MakeDatabase(traSetDefault, traSetDefault);
  using TModel = std::pair<std::set<std::u16string>, std::map<std::u16string, std::u16string>>;  // codes; pet -> owner
  TModel M, Saved;
  const std::u16string Codes[] = {u"nobody", u"anna", u"bela", u"cecil"};
  const auto Column = [](const std::string& Row, int n) {
    size_t B = 0;
    for (int i = 0; i < n; ++i) B = Row.find('|', B) + 1;
    return Row.substr(B, Row.find('|', B) - B);
  };
  const auto Agrees = [&] {
    std::set<std::u16string> Owners;
    for (const std::string& Row : S.Rows(OwnersIdx)) Owners.insert(Utf8ToUtf16(Column(Row, 1)));
    std::map<std::u16string, std::u16string> Pets;
    for (const std::string& Row : S.Rows(PetsIdx)) {
      const std::string Owner = Column(Row, 2);
      Pets[Utf8ToUtf16(Column(Row, 1))] = Owner == "null" ? u"" : Utf8ToUtf16(Owner);
    }
    return Owners == M.first && Pets == M.second;
  };
  // What the model does when owner From goes (To empty) or becomes To.
  const auto Change = [&](const std::u16string& From, const std::u16string& To) {
    if (!To.empty() && M.first.count(To)) return false;
    bool HasPets = false;
    for (const auto& [Pet, Owner] : M.second) HasPets = HasPets || Owner == From;
    if (HasPets && (From == u"nobody" || !M.first.count(u"nobody"))) return false;
    for (auto& [Pet, Owner] : M.second)
      if (Owner == From) Owner = u"nobody";
    M.first.erase(From);
    if (!To.empty()) M.first.insert(To);
    return true;
  };
  std::mt19937 Random(20260401);
  bool InTransaction = false;
  int32_t Failed = 0, PetNo = 0;
  for (int Step = 0; Step < 400; ++Step) {
    const std::u16string Code = Codes[Random() % 4], Other = Codes[Random() % 4];
    const uint32_t What = Random() % 10;
    int16_t r = 0;
    bool Expected = true;
    std::string Said;
    if (What < 2) {
      Said = "add owner";
      Expected = !M.first.count(Code);
      r = S.Append(OwnersIdx, {u"", Code, u"Pécs"});
      if (Expected) M.first.insert(Code);
    } else if (What < 5) {
      const std::u16string Pet = u"p" + Utf8ToUtf16(std::to_string(++PetNo));
      const bool Stray = Random() % 5 == 0;
      Said = "add pet";
      Expected = Stray || M.first.count(Code);
      r = Stray ? AppendStray(Pet) : S.Append(PetsIdx, {u"", Pet, Code});
      if (Expected) M.second[Pet] = Stray ? u"" : Code;
    } else if (What < 9) {
      const bool Deleting = What < 7;
      if (!M.first.count(Code) || (!Deleting && Other == Code)) continue;
      Said = Deleting ? "delete owner" : "rename owner";
      Expected = Change(Code, Deleting ? u"" : Other);
      r = Deleting ? Owner(Code).DeleteRecord() : SetCode(Code, Other);
    } else if (!InTransaction) {
      Said = "begin";
      r = S.Catalog().BeginTransaction();
      Saved = M;
      InTransaction = true;
    } else {
      const bool Commit = Random() % 2 == 0;
      Said = Commit ? "commit" : "roll back";
      r = S.Catalog().EndTransaction(Commit);
      if (!Commit) M = Saved;
      InTransaction = false;
    }
    const std::string Trace = "step " + std::to_string(Step) + ": " + Said + " " + Utf16ToUtf8(Code) + " " +
                              Utf16ToUtf8(Other) + ": " + S.Error();
    ASSERT_EQ(r >= 0, Expected) << Trace;
    ASSERT_TRUE(Agrees()) << Trace;
    Failed += r < 0 ? 1 : 0;
  }
  EXPECT_GT(Failed, 20) << "the steps should meet refusals";
  if (InTransaction) {
    ASSERT_EQ(S.Catalog().EndTransaction(true), 0) << S.Error();
  }
  S->CloseDb();
  ASSERT_EQ(S.Open(Db), 0);
  OpenBoth();
  EXPECT_TRUE(Agrees());
}

TEST_F(IntegrityTest, ACascadeEndsWhenTheChildIndexIgnoresCase) {
  // The child's key compares without case, the parent's with it: after
  // "anna" becomes "ANNA" the changed children still lie in the old key's
  // range.
  MakeDatabase(traCascade, traNone, u"CorvoDB_CI", u"CorvoDB_CS");
  Fill();
  EXPECT_EQ(SetCode(u"anna", u"ANNA"), 0) << S.Error();
  EXPECT_EQ(S.Rows(PetsIdx), (std::vector<std::string>{"1|Bodri|ANNA", "2|Cirmi|ANNA", "3|Füles|bela"}));
}

// The second process of the two-process test: opens the zoo and does what
// CVX_ACTION says, answering the result as its exit code.
TEST(IntegrityHelper, Act) {
  if (!IsHelper()) GTEST_SKIP();
  TSession S;
  ASSERT_EQ(S.Open(Utf8ToUtf16(HelperArg("CVX_DB"))), 0) << S.Error();
  const std::string Action = HelperArg("CVX_ACTION");
  const TCvxRltnIdx Owners = S.OpenTable(u"owners");
  if (Action == "make-pets") MakePets(S, traNone, traNone);
  const TCvxRltnIdx Pets = S.OpenTable(u"pets");
  ASSERT_GT(Owners, 0);
  ASSERT_GT(Pets, 0);
  if (Action == "adopt" || Action == "make-pets") {
    ASSERT_EQ(S.Append(Pets, {u"", u"Pamacs", u"bela"}), 0) << S.Error();
  } else if (Action == "delete-anna") {
    TCvxAccessor& A = *S.Catalog().GetAccessor(Owners);
    ASSERT_EQ(A.First(), 0);
    ASSERT_EQ(A.Next(), 0);
    ASSERT_EQ(A.DeleteRecord(), 0) << S.Error();
  }
}

TEST_F(IntegrityTest, RulesHoldAcrossTwoProcesses) {
  MakeDatabase(traNone, traCascade);
  Fill();
  // The other process deletes anna: her pets go with her, and this session
  // sees it while its tables stay open.
  EXPECT_EQ(THelperProcess("IntegrityHelper.Act", {{"CVX_DB", Utf16ToUtf8(Db)}, {"CVX_ACTION", "delete-anna"}})
                .Wait(),
            0);
  EXPECT_EQ(S.Rows(PetsIdx), std::vector<std::string>{"3|Füles|bela"});
  EXPECT_EQ(S.Rows(OwnersIdx).size(), 2u);

  // The other process gives bela one more pet; here bela's key cannot change.
  Fresh();
  MakeDatabase(traNone, traNone);
  Fill();
  EXPECT_EQ(S.Append(OwnersIdx, {u"", u"cecil"}), 0);
  EXPECT_EQ(THelperProcess("IntegrityHelper.Act", {{"CVX_DB", Utf16ToUtf8(Db)}, {"CVX_ACTION", "adopt"}}).Wait(), 0);
  EXPECT_EQ(Owner(u"bela").DeleteRecord(), -180);
  EXPECT_EQ(S.Rows(PetsIdx).size(), 4u);
}

// Rows written while no table holds a rule leave the catalog's walk over its
// tables out; a rule that comes later, from a table created here, from one
// another process created, or from a table reopened after another process
// gave it the rule, is kept all the same.
TEST_F(IntegrityTest, RulesThatComeLaterAreKept) {
  const auto BelaGoesRefused = [&] {
    ASSERT_EQ(S.Append(OwnersIdx, {u"", u"cecil"}), 0) << S.Error();
    EXPECT_EQ(Owner(u"cecil").DeleteRecord(), 0) << "deleted while no rule stood";
    EXPECT_EQ(Owner(u"bela").DeleteRecord(), -180);
    EXPECT_EQ(S.Rows(OwnersIdx).size(), 3u);
  };
  const auto OnlyOwners = [&] {
    Fresh();
    ASSERT_EQ(S->CreateDatabase(CvxServices::dbtDbDirectory, Db, tmlUnmanaged, temNone, u""), 0);
    ASSERT_EQ(S.Open(Db), 0);
    MakeOwners(S);
    OwnersIdx = S.OpenTable(u"owners");
    for (const char16_t* Code : {u"nobody", u"anna", u"bela"}) ASSERT_EQ(S.Append(OwnersIdx, {u"", Code}), 0);
  };
  {
    SCOPED_TRACE("created here");
    OnlyOwners();
    ASSERT_EQ(S.Append(OwnersIdx, {u"", u"dora"}), 0);
    EXPECT_EQ(Owner(u"dora").DeleteRecord(), 0);
    MakePets(S, traNone, traNone);
    PetsIdx = S.OpenTable(u"pets");
    ASSERT_EQ(S.Append(PetsIdx, {u"", u"Füles", u"bela"}), 0) << S.Error();
    BelaGoesRefused();
  }
  {
    SCOPED_TRACE("created by another process");
    OnlyOwners();
    ASSERT_EQ(S.Append(OwnersIdx, {u"", u"dora"}), 0);
    EXPECT_EQ(Owner(u"dora").DeleteRecord(), 0);
    EXPECT_EQ(
        THelperProcess("IntegrityHelper.Act", {{"CVX_DB", Utf16ToUtf8(Db)}, {"CVX_ACTION", "make-pets"}}).Wait(), 0);
    PetsIdx = S.OpenTable(u"pets");
    ASSERT_GT(PetsIdx, 0) << S.Error();
    BelaGoesRefused();
  }
}

}  // namespace
