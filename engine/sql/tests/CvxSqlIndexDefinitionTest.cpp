// The table's own index definitions: a user or full-text index made or a
// full-text index dropped inside a transaction is refused before it changes
// anything, by this session, another session and another process; a drop
// whose file another handle holds is refused with the index left whole, and
// so is the drop of a temporary index at close; a refresh of a full-text
// index that meets a failing read fails with it, and the next one builds
// the index whole.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/tests/CvxSqlExecTestDb.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelationIndex.h"
#include "platform/os/OsFile.h"
#include "testing/CvxIndexFault.h"
#include "testing/FaultFileSystem.h"

namespace {

constexpr int32_t kRows = 5;

// A text of a row: its own words w<Id> and the shared one, and in the note
// m<Id> among filler over several memo blocks.
std::string TextOf(int32_t Id) { return "w" + std::to_string(Id) + " shared"; }
std::string NoteOf(int32_t Id) {
  std::string Note;
  for (int32_t I = 0; I < 3000; ++I) Note += "filler" + std::to_string(I % 7) + " ";
  return Note + "m" + std::to_string(Id);
}

// The files of table j: its data, memo and full-text index files, not the
// dictionary's.
bool OfTableJ(const std::u16string& Name) {
  const std::u16string File = std::filesystem::path(Name).filename().u16string();
  return File.starts_with(u"j.") || File.starts_with(u"j!");
}

class SqlIndexDefinition : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* Sql : {"CREATE TABLE jd (Word VARWCHAR(40), Id AUTOINC)", "CREATE INDEX ByWord ON jd (Word)",
                            "CREATE TABLE j (id INTEGER, txt VARCHAR(60), note LONGVARCHAR)",
                            "CREATE INDEX jid ON j (id)"})
      ASSERT_EQ(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
    for (int32_t Id = 1; Id <= kRows; ++Id) Insert(Db, Id);
    ASSERT_EQ(Db.Run("CREATE FULLTEXTINDEX jt ON j (txt, note) DICTIONARY jd"), 0) << Db.Error();
  }
  static void Insert(TSqlTestDb& On, int32_t Id) {
    const std::string No = std::to_string(Id);
    ASSERT_EQ(On.Run("INSERT INTO j VALUES (" + No + ", '" + TextOf(Id) + "', '" + NoteOf(Id) + "')"), 1)
        << On.Error();
  }
  // The files of the database folder whose names hold Part.
  std::vector<std::string> FilesNamed(const std::string& Part) const {
    std::vector<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(Utf16ToUtf8(Db.Location)))
      if (Entry.path().filename().string().find(Part) != std::string::npos) Names.push_back(Entry.path().string());
    return Names;
  }
  // What the full-text search misses or finds too much for rows 1 to Rows
  // (and Extra, found by its own word only); empty when it finds each row's
  // words.
  std::string SearchFault(int32_t Rows, int32_t Extra = 0) {
    std::string Fault;
    const auto Expect = [&](const std::string& Word, const TRows& Ids) {
      const TRows Found = Sorted(Db.Query("SELECT id FROM j WHERE CONTAINS('" + Word + "' IN *)"));
      if (Found != Ids) {
        Fault += Word + ":";
        for (const std::string& Id : Found) Fault += " " + Id;
        Fault += "; ";
      }
    };
    TRows All;
    for (int32_t Id = 1; Id <= Rows; ++Id) {
      All.push_back(std::to_string(Id));
      Expect("w" + std::to_string(Id), {std::to_string(Id)});
      Expect("m" + std::to_string(Id), {std::to_string(Id)});
    }
    Expect("shared", Sorted(All));
    if (Extra > 0) Expect("extra" + std::to_string(Extra), {std::to_string(Extra)});
    return Fault;
  }
  // Table j of Catalog's session, opened there when it is not open yet.
  static TCvxBaseTable* Table(TCvxCatalog& Catalog) {
    TCvxRltnIdx Idx = Catalog.FindRltnIdx(u"j");
    if (Idx <= 0) Idx = Catalog.TryOpenTable(u"j", u"", 15, true, true);
    return Idx > 0 ? dynamic_cast<TCvxBaseTable*>(Catalog.GetRelation(Idx)) : nullptr;
  }
  // The database opened again over a fault file system, which the session
  // takes for its data and its own files; it goes at the fixture's end.
  TFaultFileSystem* Faulty() {
    Db.Session()->CloseDb();
    auto Owned = std::make_unique<TFaultFileSystem>(Db.Location);
    FaultFs = Owned.get();
    EXPECT_TRUE(GetPageManager().AddFileSystem(Db.Location, std::move(Owned)));
    // The fixture's reference, which Healthy gives back.
    EXPECT_EQ(GetPageManager().GetFileSystem(Db.Location), FaultFs);
    Db.Open();
    return FaultFs;
  }
  // Opened again over the ordinary file system.
  void Healthy() {
    if (!FaultFs) return;
    FaultFs->ClearFaults();
    Db.Session()->CloseDb();
    GetPageManager().ReleaseFileSystem(FaultFs);
    FaultFs = nullptr;
    Db.Open();
  }
  void TearDown() override { Healthy(); }
  TSqlTestDb Db;
  TFaultFileSystem* FaultFs = nullptr;
};

// Inside a transaction that inserts a row and ends in a commit or a
// rollback: each definition is refused (last error 183), by the table's own
// call, which the flat interface and the components take, and by its
// statement; from this session, another session and another process. The
// indexes and their files stay as they were, after the end too; outside the
// transaction the same definition goes through.
TEST_F(SqlIndexDefinition, DefinitionsInsideATransactionAreRefusedAndChangeNothing) {
  const char* Forms[] = {"user index", "CREATE INDEX", "full-text index", "CREATE FULLTEXTINDEX",
                         "full-text drop", "DROP INDEX"};
  // In Catalog's session: the transaction with its row (Id, 'held') and the
  // definition in Form; empty when all went as it should, else what did not.
  const auto InTransaction = [&](TCvxCatalog& Catalog, const std::string& Form, bool Commit, int32_t Id) {
    TCvxBaseTable* T = Table(Catalog);
    if (!T) return std::string("no table");
    const auto State = [&] {
      return std::to_string(GetIndexNo(*T, u"jx")) + "/" + std::to_string(T->GetFullTextIndexNo(u"jt")) + "/" +
             std::to_string(T->GetFullTextIndexNo(u"jn")) + "/" + std::to_string(FilesNamed("!jx.").size()) +
             std::to_string(FilesNamed("!jt.").size()) + std::to_string(FilesNamed("!jn.").size());
    };
    const std::string Before = State();
    if (Catalog.BeginTransaction() != 0) return std::string("no transaction");
    TCvxStatement Insert(&Catalog);
    if (Insert.SetText(Utf8ToUtf16("INSERT INTO j VALUES (" + std::to_string(Id) + ", 'held', 'held')")) != 0 ||
        Insert.Prepare() != 0 || Insert.Execute() != 1)
      return std::string("no row");
    int32_t Answer = 0;
    const auto Statement = [&](const std::string& Sql) {
      TCvxStatement Made(&Catalog);
      if (Made.SetText(Utf8ToUtf16(Sql)) != 0) return -1;
      const int16_t Prepared = Made.Prepare();
      return Prepared < 0 ? static_cast<int32_t>(Prepared) : Made.Execute();
    };
    if (Form == "user index") Answer = T->CreateUserIndex(u"jx", u"id", false, 0, nullptr);
    if (Form == "CREATE INDEX") Answer = Statement("CREATE INDEX jx ON j (id)");
    if (Form == "full-text index") Answer = T->CreateFullTextIndex(u"jn", u"txt", u"jd", u"", nullptr, 0);
    if (Form == "CREATE FULLTEXTINDEX") Answer = Statement("CREATE FULLTEXTINDEX jn ON j (txt) DICTIONARY jd");
    if (Form == "full-text drop") Answer = T->DeleteFulltextIndex(T->GetFullTextIndexNo(u"jt"));
    if (Form == "DROP INDEX") Answer = Statement("DROP INDEX j.jt");
    std::string Fault;
    if (Answer >= 0) Fault += "answered " + std::to_string(Answer) + "; ";
    if (Catalog.Services()->LastErrorCode() != 183)
      Fault += "last error " + std::to_string(Catalog.Services()->LastErrorCode()) + "; ";
    if (State() != Before) Fault += "inside: " + State() + " for " + Before + "; ";
    if (Catalog.EndTransaction(Commit) != 0) Fault += "the transaction did not end; ";
    if (State() != Before) Fault += "after the end: " + State() + " for " + Before + "; ";
    return Fault;
  };
  for (const char* Maker : {"session", "other session", "other process"})
    for (const char* Form : Forms)
      for (const bool Commit : {true, false}) {
        SCOPED_TRACE(std::string(Maker) + ", " + Form + (Commit ? ", committed" : ", rolled back"));
        Db.Run("DROP TABLE j");
        Db.Run("DROP TABLE jd");
        SetUp();
        const int32_t Id = kRows + 1;
        EXPECT_EQ(InSessionOf(Maker, *Db.Catalog, Db.Location,
                              [&](TCvxCatalog& Catalog) { return InTransaction(Catalog, Form, Commit, Id); }),
                  "");
        EXPECT_EQ(Db.Query("SELECT COUNT(*) FROM j WHERE txt = 'held'"), (TRows{Commit ? "1" : "0"}));
        EXPECT_EQ(FilesNamed("!jx.").size(), 0u);
        EXPECT_EQ(FilesNamed("!jn.").size(), 0u);
        EXPECT_EQ(FilesNamed("!jt.").size(), 1u);
        EXPECT_EQ(SearchFault(kRows), "");
        // Outside a transaction the definition goes through.
        TCvxBaseTable* T = Table(*Db.Catalog);
        ASSERT_NE(T, nullptr);
        const std::string F = Form;
        if (F == "user index" || F == "CREATE INDEX") {
          EXPECT_EQ(Db.Run("CREATE INDEX jx ON j (id)"), 0) << Db.Error();
          EXPECT_EQ(FilesNamed("!jx.").size(), 1u);
          EXPECT_EQ(Db.Query("SELECT txt FROM j WHERE id = 2"), (TRows{TextOf(2)}));
        } else if (F == "full-text index" || F == "CREATE FULLTEXTINDEX") {
          EXPECT_EQ(T->CreateFullTextIndex(u"jn", u"txt", u"jd", u"", nullptr, 0), 0) << Db.Error();
          EXPECT_EQ(FilesNamed("!jn.").size(), 1u);
        } else {
          EXPECT_EQ(Db.Run("DROP INDEX j.jt"), 0) << Db.Error();
          EXPECT_EQ(FilesNamed("!jt.").size(), 0u);
          EXPECT_EQ(T->GetFullTextIndexNo(u"jt"), 0);
        }
      }
}

// The full-text index's file cannot be deleted (the file system refuses, as
// when another handle holds it): its drop, by the statement and by the
// table's call, is refused with the file's name and leaves the index whole,
// kept up by the rows this session and another process insert. Once the
// file can go the drop goes through, leaves no file, and an index made
// again under the name is whole.
TEST_F(SqlIndexDefinition, AFullTextDropWhoseFileCannotGoIsRefusedAndLeavesTheIndexWhole) {
  const std::vector<std::string> Files = FilesNamed("!jt.");
  ASSERT_EQ(Files.size(), 1u);
  const std::string FileName = std::filesystem::path(Files[0]).filename().string();
  TFaultFileSystem* Fs = Faulty();
  Fs->FailDelete(32, Utf8ToUtf16(FileName));
  TCvxBaseTable* T = Table(*Db.Catalog);
  ASSERT_NE(T, nullptr);
  // The search opens the index, which a write keeps up only when it is open.
  EXPECT_EQ(SearchFault(kRows), "");
  EXPECT_EQ(Db.Run("DROP INDEX j.jt"), -60);
  EXPECT_NE(Db.Error().find(FileName), std::string::npos) << Db.Error();
  EXPECT_LT(T->DeleteFulltextIndex(T->GetFullTextIndexNo(u"jt")), 0);
  EXPECT_EQ(Db.Session()->Services()->LastErrorCode(), 155);
  EXPECT_EQ(FilesNamed("!jt.").size(), 1u);
  EXPECT_EQ(T->GetFullTextIndexNo(u"jt"), 1);
  Insert(Db, kRows + 1);
  // Another process's row; its search opens the index there first.
  const pid_t Pid = ::fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    bool Done = false;
    {
      TOtherSession Other(Db.Location);
      const std::string Id = std::to_string(kRows + 2);
      Done = Other.Run("SELECT id FROM j WHERE CONTAINS('w1' IN *)") >= 0 &&
             Other.Run("INSERT INTO j VALUES (" + Id + ", 'w" + Id + " shared', 'm" + Id + "')") == 1;
    }
    ::_exit(Done ? 0 : 1);
  }
  int Status = -1;
  ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  EXPECT_EQ(SearchFault(kRows + 2), "");
  Fs->ClearFaults();
  EXPECT_EQ(Db.Run("DROP INDEX j.jt"), 0) << Db.Error();
  EXPECT_EQ(FilesNamed("!jt.").size(), 0u);
  ASSERT_EQ(Db.Run("CREATE FULLTEXTINDEX jt ON j (txt, note) DICTIONARY jd"), 0) << Db.Error();
  EXPECT_EQ(SearchFault(kRows + 2), "");
  Healthy();
  EXPECT_EQ(SearchFault(kRows + 2), "");
  EXPECT_EQ(FilesNamed("!jt.").size(), 1u);
}

// A read's temporary index, whose file a program outside the engine holds
// when the table closes: the index stays under its name with its file, and
// the next close, with the file let go, takes both. No file is left that no
// index owns.
TEST_F(SqlIndexDefinition, ATemporaryIndexWhoseFileIsHeldAtCloseStaysWithItsName) {
  ASSERT_EQ(Db.Query("SELECT id FROM j WHERE txt >= 'w' AND id + 0 > 3"), (TRows{"4", "5"}));
  const std::vector<std::string> Files = FilesNamed("!tmp");
  ASSERT_EQ(Files.size(), 1u);
  const int32_t Held = OsFileOpen(Files[0], OS_OPEN_READ | OS_SHARE_DENY_NONE);
  ASSERT_GE(Held, 0);
  Db.Reopen();
  OsFileClose(Held);
  EXPECT_EQ(FilesNamed("!tmp").size(), 1u);
  // Another process opens the table with the index's name and closes it.
  RunInAnotherProcess(Db.Location, "INSERT INTO j VALUES (9, 'w9', 'm9')", 1);
  EXPECT_EQ(Db.Query("SELECT COUNT(*) FROM j"), (TRows{"6"}));
  Db.Reopen();
  EXPECT_EQ(FilesNamed("!tmp").size(), 0u);
  EXPECT_EQ(Db.Query("SELECT id FROM j WHERE txt >= 'w' AND id + 0 > 3"), (TRows{"4", "5", "9"}));
}

// The refresh of the full-text index with each read of the table's files
// (data, memo, index) failing in turn: a refresh that answers success has
// the index whole, one that fails answers the read's error, and the next
// refresh builds the index whole.
TEST_F(SqlIndexDefinition, ARefreshMeetingAFailingReadFailsAndTheNextBuildsTheIndexWhole) {
  TFaultFileSystem* Fs = Faulty();
  const int16_t No = 1;
  // The table opened afresh, so that the refresh reads the records and
  // values from the files rather than from pages read before.
  TCvxBaseTable* T = nullptr;
  const auto Fresh = [&] {
    Db.Reopen();
    T = Table(*Db.Catalog);
    return T != nullptr && T->GetFullTextIndexNo(u"jt") == No;
  };
  ASSERT_TRUE(Fresh());
  Fs->FailReadOf(OfTableJ, 0);
  ASSERT_EQ(T->RefreshFullTextIndex(No, nullptr, 0), 0) << Db.Error();
  const int64_t Reads = Fs->ReadsOf();
  ASSERT_GE(Reads, 2);
  EXPECT_EQ(SearchFault(kRows), "");
  int32_t Failed = 0;
  for (int64_t Nth = 1; Nth <= Reads + 2; ++Nth) {
    SCOPED_TRACE("read " + std::to_string(Nth) + " of " + std::to_string(Reads));
    ASSERT_TRUE(Fresh());
    Db.Session()->Services()->ClearLastError();
    Fs->FailReadOf(OfTableJ, Nth);
    const int16_t Answer = T->RefreshFullTextIndex(No, nullptr, 0);
    const int16_t Error = Db.Session()->Services()->LastErrorCode();
    Fs->FailReadOf(OfTableJ, 0);
    if (Answer == 0) {
      EXPECT_EQ(SearchFault(kRows), "") << "the refresh answered success";
      continue;
    }
    ++Failed;
    EXPECT_LT(Answer, 0);
    EXPECT_EQ(Answer, -Error) << Db.Error();
    ASSERT_EQ(T->RefreshFullTextIndex(No, nullptr, 0), 0) << Db.Error();
    EXPECT_EQ(SearchFault(kRows), "");
  }
  EXPECT_GT(Failed, 0);
  Healthy();
  EXPECT_EQ(SearchFault(kRows), "");
}

// Another process changes the indexes while this session holds the table
// open: the index it makes reaches this session at its next lock, so this
// session's rows go into it; its drop, which needs the table to itself, is
// refused while this session holds it, so the names this session knows
// never lag behind the stored ones at the same count.
TEST_F(SqlIndexDefinition, AnotherProcesssIndexChangesReachThisSession) {
  TCvxBaseTable* T = Table(*Db.Catalog);
  ASSERT_NE(T, nullptr);
  RunInAnotherProcess(Db.Location, "CREATE INDEX jy ON j (txt)", 0);
  const pid_t Pid = ::fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    int32_t Dropped = 0;
    {
      TOtherSession Other(Db.Location);
      Dropped = Other.Run("DROP INDEX j.jid");
    }
    ::_exit(Dropped < 0 ? 0 : 1);
  }
  int Status = -1;
  ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "the drop went through";
  Insert(Db, kRows + 1);
  EXPECT_GE(GetIndexNo(*T, u"jy"), 0);
  EXPECT_GE(GetIndexNo(*T, u"jid"), 0);
  EXPECT_EQ(cvxtest::IndexFault(*T), "");
  {
    TOtherSession Other(Db.Location);
    TCvxBaseTable* Theirs = Table(*Other.Session()->Catalog());
    ASSERT_NE(Theirs, nullptr);
    EXPECT_EQ(cvxtest::IndexFault(*Theirs), "");
  }
  EXPECT_EQ(Db.Query("SELECT id FROM j WHERE txt = '" + TextOf(kRows + 1) + "'"), (TRows{std::to_string(kRows + 1)}));
}

}  // namespace
