// The local session as an engine user drives it: creating, opening, closing
// and deleting directory and single-file databases, managed and unmanaged,
// the kind a location names, the control file, the factories of the
// procedural syntax and the seam of the SQL syntax.
#include "engine/language/CvxLocSess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <typeinfo>

#include "engine/language/CvxCvpCalculation.h"
#include "engine/storage/CvxFileNames.h"
#include "engine/storage/kqCompoundFile.h"
#include "engine/tables/tests/CvxLocSessTestDb.h"

namespace {

using namespace CvxSessionTest;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

void WriteFile(const fs::path& Path, const std::string& Content) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Content;
}

// Creates people(Id, Name, Notes), fills three rows and closes the database.
void FillPeople(TSession& S, const std::u16string& Location) {
  // Takes a database that exists and is not open in S. The ASSERTs leave only this function, so
  // after a failure the calling test goes on. The Id is passed empty and the engine numbers the
  // rows 1, 2, 3, as the rows read back in the directory test show.
  ASSERT_EQ(S.Open(Location), 0) << S.Error();
  TColumns C;
  C.Id().Text(u"Name", 30).Memo(u"Notes");
  ASSERT_EQ(S.Create(u"people", C.Defs), 0) << S.Error();
  const TCvxRltnIdx Idx = S.OpenTable(u"people");
  ASSERT_GT(Idx, 0) << S.Error();
  for (const char16_t* Name : {u"Ádám", u"Éva", u"Őrs"}) ASSERT_EQ(S.Append(Idx, {u"", Name, Name}), 0) << S.Error();
  S->CloseDb();
}

TEST(LocalSessionTest, DirectoryDatabaseWritesTheControlFileOnceAndOpensByAnyOfItsFiles) {
  TTempFolder Tmp("cvxsess-dir");
  TSession S;
  const fs::path Db = Tmp.Path() / "Shop";
  ASSERT_EQ(S->CreateDatabase(CvxServices::dbtDbDirectory, Utf8ToUtf16(Db.string()), tmlUnmanaged, temNone, u""), 0);
  EXPECT_TRUE(fs::is_directory(Db));
  FillPeople(S, Utf8ToUtf16(Db.string()));
  const std::string Control = "CorvoDB database control file for directory-based database";
  // By now the database has been created and opened once. The text is then replaced by hand, so
  // that a rewrite by a later opening would show in the last check.
  EXPECT_EQ(ReadFile(Db / "Shop.cvxd"), Control);
  WriteFile(Db / "Shop.cvxd", "changed by hand");

  // The folder, the control file and a table file all open the folder, and
  // an existing control file is left alone.
  for (const std::string& Location : {Db.string(), (Db / "Shop.cvxd").string(), (Db / "people.cvxt").string()}) {
    ASSERT_EQ(S.Open(Utf8ToUtf16(Location)), 0) << Location << ": " << S.Error();
    EXPECT_TRUE(S->GetIsOpen());
    EXPECT_EQ(S->Services()->DatabaseType(), CvxServices::dbtDbDirectory);
    EXPECT_NE(S->Context(), nullptr);
    const TCvxRltnIdx Idx = S.OpenTable(u"people");
    ASSERT_GT(Idx, 0) << S.Error();
    EXPECT_EQ(S.Rows(Idx), (std::vector<std::string>{"1|Ádám|Ádám", "2|Éva|Éva", "3|Őrs|Őrs"}));
    EXPECT_EQ(S->CloseDb(), 0);
    EXPECT_FALSE(S->GetIsOpen());
    EXPECT_EQ(S->Context(), nullptr);
  }
  EXPECT_EQ(ReadFile(Db / "Shop.cvxd"), "changed by hand");
}

TEST(LocalSessionTest, SingleFileDatabaseNamesAndSharing) {
  TTempFolder Tmp("cvxsess-single");
  TSession S;
  // The test does not make the folder sub; the creation has to. The name has no extension, and the
  // container gets .cvxd.
  const std::u16string Db = U16(Tmp, "sub/shop");
  ASSERT_EQ(S->CreateDatabase(CvxServices::dbtSingleFile, Db, tmlUnmanaged, temNone, u""), 0);
  EXPECT_TRUE(fs::exists(Tmp.Path() / "sub/shop.cvxd"));
  const std::string Before = ReadFile(Tmp.Path() / "sub/shop.cvxd");
  // A directory can occupy the name too: "folder" becomes folder.cvxd, which is taken, so all
  // three names are refused with 54.
  fs::create_directories(Tmp.Path() / "folder.cvxd");
  for (const std::u16string& Name : {Db, Db + u".cvxd", U16(Tmp, "folder")})
    EXPECT_EQ(S->CreateDatabase(CvxServices::dbtSingleFile, Name, tmlUnmanaged, temNone, u""), -54);
  EXPECT_EQ(ReadFile(Tmp.Path() / "sub/shop.cvxd"), Before);

  // A location without extension names the container; a missing one fails.
  FillPeople(S, Db);
  // One name has no extension, the other a foreign one, and both fail alike. The call answers the
  // negated code, while LastErrorCode holds the positive 37.
  for (const char* Missing : {"missing", "missing.xyz"}) {
    EXPECT_EQ(S.Open(U16(Tmp, Missing)), -37) << Missing;
    EXPECT_EQ(S->Services()->LastErrorCode(), 37);
    EXPECT_FALSE(S->GetIsOpen());
  }

  ASSERT_EQ(S.Open(Db + u".cvxd"), 0) << S.Error();
  EXPECT_EQ(S->Services()->DatabaseType(), CvxServices::dbtSingleFile);
  // S keeps the container open from here on, and meanwhile the opening with true is refused.
  // Without that argument the second session shares the file and reads the three rows, unharmed by
  // its failed try.
  TSession Second;
  EXPECT_EQ(Second.Open(Db, true), -130);
  EXPECT_EQ(Second->Services()->LastErrorCode(), 130);
  ASSERT_EQ(Second.Open(Db), 0) << Second.Error();
  const TCvxRltnIdx Idx = Second.OpenTable(u"people");
  ASSERT_GT(Idx, 0) << Second.Error();
  EXPECT_EQ(Second.Rows(Idx).size(), 3u);
}

TEST(LocalSessionTest, ManagedDatabasesListTheirTables) {
  for (const auto Type : {CvxServices::dbtDbDirectory, CvxServices::dbtSingleFile}) {
    TTempFolder Tmp("cvxsess-managed");
    TSession S;
    const std::u16string Db = U16(Tmp, "shop");
    ASSERT_EQ(S->CreateDatabase(Type, Db, tmlManaged, temNone, u""), 0) << S.Error();
    EXPECT_FALSE(S->GetIsOpen());
    ASSERT_EQ(S.Open(Db), 0) << S.Error();
    EXPECT_EQ(S.Catalog().DbManagementLevel(), tmlManaged);
    // The two catalog tables take the first relation indexes, which is why the user's table is
    // expected above 2 after the reopening.
    EXPECT_EQ(S.Catalog().GetRelation(1)->Name(), u"sys_UserTables");
    EXPECT_EQ(S.Catalog().GetRelation(2)->Name(), u"sys_UserColumns");
    TColumns C;
    C.Id().Text(u"Name", 30);
    ASSERT_EQ(S.Create(u"people", C.Defs), 0) << S.Error();
    // Create makes the table, and AddTable enters it in the catalog tables that the reopening goes
    // by.
    ASSERT_GT(S.Catalog().AddTable(u"people", u"", 15, false), 0) << S.Error();
    S->CloseDb();

    // Reopening opens every listed table.
    ASSERT_EQ(S.Open(Db), 0) << S.Error();
    EXPECT_GT(S.Catalog().FindRltnIdx(u"people"), 2);
    // One row for the one listed table and two for its columns Id and Name; the catalog tables do
    // not list themselves.
    EXPECT_EQ(S.Rows(1).size(), 1u);
    EXPECT_EQ(S.Rows(2).size(), 2u);
  }
}

TEST(LocalSessionTest, AFailedManagedCreationTakesBackWhatItMade) {
  TTempFolder Tmp("cvxsess-fail");
  TSession S;
  // A folder where the second catalog table's file must go makes it fail.
  const fs::path Db = Tmp.Path() / "shop";
  // This also makes shop itself, so the creation works in a folder that already exists and holds a
  // foreign file; both must survive the failure.
  fs::create_directories(Db / "sys_UserColumns.cvxt");
  WriteFile(Db / "mine.txt", "not the engine's");
  EXPECT_LT(S->CreateDatabase(CvxServices::dbtDbDirectory, Utf8ToUtf16(Db.string()), tmlManaged, temNone, u""), 0);
  EXPECT_NE(S->Services()->LastErrorCode(), 0);
  EXPECT_FALSE(S->GetIsOpen());
  EXPECT_FALSE(S.Catalog().IsOpen());
  // The exact listing shows that the files made before the failure, such as the first catalog
  // table's, are gone again.
  std::vector<std::string> Left;
  for (const auto& E : fs::directory_iterator(Db)) Left.push_back(E.path().filename().string());
  std::sort(Left.begin(), Left.end());
  EXPECT_EQ(Left, (std::vector<std::string>{"mine.txt", "sys_UserColumns.cvxt"}));

  // A relative name is refused before anything is made.
  try {
    // This refusal comes as an exception with code 191, not as a negative result like the failure
    // above.
    S->CreateDatabase(CvxServices::dbtDbDirectory, u"relative/shop", tmlManaged, temNone, u"");
    ADD_FAILURE() << "a relative name was taken";
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 191);
  }
  EXPECT_FALSE(fs::exists("relative"));

}

// A journal left beside a container's name by a container that is gone, its
// last record unspent, is not replayed over the database that a creation or
// a backup makes there, though its record of a first commit meets the new
// file's change counter.
TEST(LocalSessionTest, AJournalLeftBesideANewContainerIsNotReplayedOverIt) {
  for (const bool Backup : {false, true}) {
    SCOPED_TRACE(Backup ? "backup" : "creation");
    TTempFolder Tmp("cvxsess-journal");
    const std::u16string Name = U16(Tmp, "shop.cvxd");
    const fs::path Journal(Utf16ToUtf8(CvxContainerJournalName(Name)));
    {
      // A real change to a real container leaves the journal, so the record has the form and the
      // counter that the engine itself writes.
      TkqCompoundFileIntf Old;
      Old.SetFileName(Name);
      Old.NewFile();
      Old.Open();
      ASSERT_TRUE(Old.CreateDir(u"\\old"));
      Old.Close();
    }
    // The journal file is still there after the close, with its first four bytes altered. Putting
    // the mark back makes the record look pending; the rest of it stays as written.
    std::string Record = ReadFile(Journal);
    ASSERT_GE(Record.size(), 4u);
    Record.replace(0, 4, "CVXJ");  // unspent again
    fs::remove(Tmp.Path() / "shop.cvxd");
    WriteFile(Journal, Record);
    TSession S;
    if (Backup) {
      const std::u16string Db = U16(Tmp, "db");
      ASSERT_EQ(S->CreateDatabase(CvxServices::dbtDbDirectory, Db, tmlUnmanaged, temNone, u""), 0);
      FillPeople(S, Db);
      ASSERT_EQ(S.Open(Db), 0) << S.Error();
      ASSERT_GT(S.OpenTable(u"people"), 0) << S.Error();
      S.Catalog().BackupDatabase(CvxServices::dbtSingleFile, Name);
      S->CloseDb();
    } else {
      ASSERT_EQ(S->CreateDatabase(CvxServices::dbtSingleFile, Name, tmlManaged, temNone, u""), 0) << S.Error();
    }
    TkqCompoundFileIntf New;
    New.SetFileName(Name);
    New.Open();
    // The old record belongs to the creation of \old, so this directory would appear if the record
    // had been replayed.
    EXPECT_FALSE(New.DirectoryExists(u"\\old"));
    New.Close();
    EXPECT_EQ(New.PerformCheck(nullptr), 0);
    ASSERT_EQ(S.Open(Name), 0) << S.Error();
    // The backup comes from an unmanaged database, so people is the table to look for; the managed
    // creation has its catalog tables.
    const TCvxRltnIdx Idx = S.OpenTable(Backup ? u"people" : u"sys_UserTables");
    ASSERT_GT(Idx, 0) << S.Error();
    if (Backup) {
      EXPECT_EQ(S.Rows(Idx).size(), 3u);
    }
    S->CloseDb();
  }
}

// A compaction killed between its two renames leaves no file under the
// container's name, the old container whole as its backup and the new one
// as the temporary: the next opening, by either name of the database, puts
// the backup back and finds every row.
TEST(LocalSessionTest, AContainerLeftAsItsBackupByACompactionCutShortOpensAgain) {
  for (const char* Given : {"shop", "shop.cvxd"}) {
    SCOPED_TRACE(Given);
    TTempFolder Tmp("cvxsess-compress");
    TSession S;
    const std::u16string Db = U16(Tmp, "shop");
    ASSERT_EQ(S->CreateDatabase(CvxServices::dbtSingleFile, Db, tmlUnmanaged, temNone, u""), 0) << S.Error();
    FillPeople(S, Db);
    ASSERT_EQ(S.Open(Db), 0) << S.Error();
    ASSERT_EQ(S.Catalog().CompressDatabase(), 0) << S.Error();
    S->CloseDb();
    const fs::path Container = Tmp.Path() / "shop.cvxd", Backup = Tmp.Path() / "shop.bak.cvxd",
                   Temporary = Tmp.Path() / "shop.tmp.cvxd";
    // The copy comes first because the rename takes the container away. The remove clears a backup
    // the compaction may have left, and is no error if there is none. Afterwards only
    // shop.bak.cvxd and shop.tmp.cvxd are there.
    fs::copy_file(Container, Temporary);
    fs::remove(Backup);
    fs::rename(Container, Backup);
    ASSERT_EQ(S.Open(U16(Tmp, Given)), 0) << S.Error();
    const TCvxRltnIdx Idx = S.OpenTable(u"people");
    ASSERT_GT(Idx, 0) << S.Error();
    EXPECT_EQ(S.Rows(Idx).size(), 3u);
    S->CloseDb();
    // Finding the rows is not enough: the container must be back under its own name and the
    // leftover temporary gone.
    EXPECT_TRUE(fs::exists(Container));
    EXPECT_FALSE(fs::exists(Temporary));
  }
}

TEST(LocalSessionTest, AFailedOpenLeavesNothingOpen) {
  TTempFolder Tmp("cvxsess-badopen");
  TSession S;
  const std::u16string Db = U16(Tmp, "shop");
  ASSERT_EQ(S->CreateDatabase(CvxServices::dbtDbDirectory, Db, tmlManaged, temNone, u""), 0);
  // Only the second catalog table is spoilt, so the opening fails although the first is intact.
  // The checks below ask that the first be let go too.
  WriteFile(Tmp.Path() / "shop/sys_UserColumns.cvxt", std::string(600, '\x5a'));
  EXPECT_LT(S.Open(Db), 0);
  EXPECT_FALSE(S->GetIsOpen());
  EXPECT_FALSE(S.Catalog().IsOpen());
  EXPECT_EQ(S.Catalog().GetRelation(1), nullptr);
  EXPECT_EQ(S->Services()->OSFileSystem(), nullptr);

  // The session is usable again for another database.
  const std::u16string Other = U16(Tmp, "other");
  ASSERT_EQ(S->CreateDatabase(CvxServices::dbtDbDirectory, Other, tmlUnmanaged, temNone, u""), 0);
  FillPeople(S, Other);
}

TEST(LocalSessionTest, DeleteDatabaseRemovesOnlyTheEngineFiles) {
  for (const auto Type : {CvxServices::dbtDbDirectory, CvxServices::dbtSingleFile}) {
    for (const auto Level : {tmlUnmanaged, tmlManaged}) {
      TTempFolder Tmp("cvxsess-delete");
      TSession S;
      const std::u16string Db = U16(Tmp, "shop");
      ASSERT_EQ(S->CreateDatabase(Type, Db, Level, temNone, u""), 0) << S.Error();
      ASSERT_EQ(S.Open(Db), 0) << S.Error();
      TColumns Tags;
      Tags.Id().Text(u"Tag", 20);
      ASSERT_EQ(S.Create(u"tags", Tags.Defs), 0) << S.Error();
      ASSERT_GT(S.Catalog().AddTable(u"tags", u"", 15, false), 0) << S.Error();
      TColumns People;
      People.Id().Text(u"Name", 30).Memo(u"Notes").Relation(u"Tagged", u"tags");
      ASSERT_EQ(S.Create(u"people", People.Defs), 0) << S.Error();
      // AddTable is used for the unmanaged databases as well; its answer is the relation index
      // that Append needs.
      const TCvxRltnIdx Idx = S.Catalog().AddTable(u"people", u"", 15, false);
      ASSERT_GT(Idx, 0) << S.Error();
      ASSERT_EQ(S.Append(Idx, {u"", u"Éva", u"notes"}), 0) << S.Error();
      S->CloseDb();
      // Foreign entries go where a deletion might reach them: into the folder of a directory
      // database, or beside the container of a single-file one.
      if (Type == CvxServices::dbtDbDirectory) {
        WriteFile(Tmp.Path() / "shop/mine.txt", "not the engine's");
        fs::create_directories(Tmp.Path() / "shop/sub");
      } else {
        WriteFile(Tmp.Path() / "mine.txt", "not the engine's");
      }

      ASSERT_EQ(S->DeleteDatabase(Db, u""), 0) << S.Error();
      EXPECT_FALSE(S->GetIsOpen());
      std::vector<std::string> Left;
      // The folder itself must still exist, since directory_iterator throws otherwise.
      const fs::path Folder = Type == CvxServices::dbtDbDirectory ? Tmp.Path() / "shop" : Tmp.Path();
      for (const auto& E : fs::directory_iterator(Folder)) Left.push_back(E.path().filename().string());
      std::sort(Left.begin(), Left.end());
      EXPECT_EQ(Left, Type == CvxServices::dbtDbDirectory ? (std::vector<std::string>{"mine.txt", "sub"})
                                                          : (std::vector<std::string>{"mine.txt"}))
          << Type << " " << Level;
    }
  }
}

TEST(LocalSessionTest, ProceduralFactoriesAndTheSqlSeam) {
  TTempFolder Tmp("cvxsess-factories");
  TSession S;
  const std::u16string Db = U16(Tmp, "shop");
  ASSERT_EQ(S->CreateDatabase(CvxServices::dbtDbDirectory, Db, tmlUnmanaged, temNone, u""), 0);
  ASSERT_EQ(S.Open(Db), 0);
  TColumns C;
  C.Id().Int(u"Price");
  // Doubled is computed when a row is stored, so Append passes only an empty id and 21, and the
  // row reads back with 42.
  auto Doubled = std::make_unique<TCvxColumnDef>(u"Doubled", TCvxDataType::GetDataType(ctLongInt, false, 6),
                                                 CVX_COL_CALC_ON_STORE);
  Doubled->SetCalculation(S->Services()->CreateCalculation(tesCorvoPL, u"Price * 2"));
  C.Defs.Add(std::move(Doubled));
  ASSERT_EQ(S.Create(u"items", C.Defs), 0) << S.Error();
  TCvxRltnIdx Idx = S.OpenTable(u"items");
  ASSERT_GT(Idx, 0) << S.Error();
  ASSERT_EQ(S.Append(Idx, {u"", u"21"}), 0) << S.Error();
  S->CloseDb();
  ASSERT_EQ(S.Open(Db), 0);
  Idx = S.OpenTable(u"items");
  EXPECT_EQ(S.Rows(Idx), std::vector<std::string>{"1|21|42"});

  TCvxRelation& R = *S.Catalog().GetRelation(Idx);
  // Calculations and conditions read a raw record, so the buffer must hold a full one. First puts
  // the accessor on the row before GetRecord copies it.
  std::vector<uint8_t> Rec(static_cast<size_t>(R.RecordSize()));
  S.Catalog().GetAccessor(Idx)->First();
  S.Catalog().GetAccessor(Idx)->GetRecord(Rec.data());
  auto Calc = S->Services()->CreateCalculation(tesCorvoPL, u"Price + 1");
  ASSERT_NE(dynamic_cast<TCvxCvpCalculation*>(Calc.get()), nullptr);
  // Prepare ties the source to the relation and must precede Calculate; with Price 21 the result
  // is 22.
  Calc->Prepare(Idx, 0);
  TCvxDataValue V{};
  Calc->Calculate(Idx, Rec.data(), V);
  EXPECT_EQ(Calc->ResultType()->GetInteger(V), 22);
  Calc->ResultType()->DoneValue(V);
  const struct {
    const char16_t* Source;
    bool Holds;
  } Conditions[] = {{u"Price > 20", true}, {u"Price = 20", false}, {u"Doubled = Price * 2", true}};
  // The record holds Price 21 and Doubled 42, so 21 > 20 holds, 21 = 20 does not, and 42 = 21 * 2
  // does.
  for (const auto& Case : Conditions) {
    auto Cond = S->Services()->CreateCondition(tesCorvoPL, Case.Source);
    EXPECT_EQ(Cond->FindBestIndexAndBounds(Idx, nullptr, nullptr), -1);
    // Evaluating before Prepare must throw code 7 instead of answering false, which would look
    // like a row that does not match.
    try {
      Cond->Evaluate(Idx, Rec.data());
      ADD_FAILURE() << "an unprepared condition evaluated";
    } catch (const ECvxEngine& E) {
      EXPECT_EQ(E.Code(), 7);
    }
    Cond->Prepare(SingleRltnIdxSet(Idx), Idx, 0);
    EXPECT_EQ(Cond->Evaluate(Idx, Rec.data()), Case.Holds) << Utf16ToUtf8(Case.Source);
    // The clone of a prepared condition is usable at once, with no Prepare of its own.
    EXPECT_EQ(Cond->Clone()->Evaluate(Idx, Rec.data()), Case.Holds);
  }
  // The incomplete source may throw on creation or on Prepare; the check accepts either.
  EXPECT_THROW(S->Services()->CreateCalculation(tesCorvoPL, u"Price +")->Prepare(Idx, 0), ECvxEngine);

  // SQL text needs the SQL layer's constructors; until they are registered
  // the factories answer nil.
  EXPECT_EQ(S->Services()->CreateCalculation(tesCorvoSQL, u"Price"), nullptr);
  EXPECT_EQ(S->Services()->CreateCondition(tesCorvoSQL, u"Price > 1"), nullptr);
  TCvpContext* SeenContext = nullptr;
  TCvpDbEnvironment* SeenEnvironment = nullptr;
  TCvxSqlExpressionFactories Sql;
  // The lambda records what the session hands over and answers a procedural condition. That is
  // enough to show that the call arrives with this session's context and environment.
  Sql.CreateCondition = [&](const std::u16string& Source, TCvpContext* Context, TCvpDbEnvironment* Environment) {
    SeenContext = Context;
    SeenEnvironment = Environment;
    return std::make_unique<TCvxCvpCondition>(Source, S->Interpreter(), S->Compiler(), Context, Environment);
  };
  // The factories are set on the class, not on S, so they are not tied to this one session.
  TCvxLocalSession::SetSqlExpressionFactories(Sql);
  EXPECT_NE(S->Services()->CreateCondition(tesCorvoSQL, u"Price > 1"), nullptr);
  EXPECT_EQ(SeenContext, S->Context());
  EXPECT_EQ(SeenEnvironment, S->DbEnvironment());
  // Must run before the test ends: the lambda refers to locals of this test, and the nil checks
  // above count on no SQL factories being registered.
  TCvxLocalSession::SetSqlExpressionFactories({});
}

// Overrides just enough to be instantiated; what matters is that it is not a TCvxLocalSession.
class TRemoteSession : public TCvxSession {
 public:
  bool GetIsOpen() override { return false; }
  int16_t Initialize(uint16_t) override { return 0; }
  void Uninitialize() override {}
};

TEST(LocalSessionTest, GetLocalSessionFindsOnlyLocalSessions) {
  TSession S;
  EXPECT_EQ(GetLocalSession(S.Handle()), &*S);
  EXPECT_EQ(S->Handle(), S.Handle());
  EXPECT_EQ(S->ConnectionId(), static_cast<int32_t>(S->Services()->StationId()));
  EXPECT_NE(S->Services()->StationId(), 0u);
  const int16_t Remote = SessionList().AddSession(std::make_unique<TRemoteSession>());
  // Two different misses: the handle of another kind of session throws, while a handle no longer
  // in the list answers nullptr.
  EXPECT_THROW(GetLocalSession(Remote), std::bad_cast);
  SessionList().DeleteSession(Remote);
  EXPECT_EQ(GetLocalSession(Remote), nullptr);
  TTempFolder Tmp("cvxsess-open");
  ASSERT_EQ(S.Open(U16(Tmp)), 0);
  // The session is open on the folder itself at this point. Creating a database needs a closed
  // session, and this misuse is reported by an exception, not by a result code.
  EXPECT_THROW(S->CreateDatabase(CvxServices::dbtDbDirectory, U16(Tmp, "x"), tmlUnmanaged, temNone, u""),
               ERtlException);
}

}  // namespace
