// Sessions of one process share each open file of a table: a reader's
// session opens it first, a writer's later. The writer's commits reach the
// files; a dead writer's flush is repaired through the shared files by the
// writer, or by the reader itself when it opens the table after the death,
// at every write of the dead writer's commits.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "engine/tables/CvxRelationIndex.h"
#include "platform/rtl/Unicode.h"
#include "testing/TestDatabase.h"

namespace {

constexpr uint16_t kReadRights = 0, kAllRights = 15;
constexpr int32_t kName = 2, kNote = 3;

struct TKind {
  const char* Label;
  int16_t Level;
  const char16_t* IdName;  // "_XXX" first makes a level-6 table a B+ tree
};
const TKind kKinds[] = {{"level 5", 5, u"Id"}, {"level 6", 6, u"Id"}, {"B+ tree", 6, u"_XXX"}};

// A second session of the process on the database's files, with its own
// catalog.
struct TOtherSession {
  explicit TOtherSession(TTestDatabase& Db) : Services(2) {
    Services.SetDataFileSystem(&Db.FileSystem);
    Services.SetOSFileSystem(&Db.FileSystem);
    Services.SetLockFileSystem(std::make_unique<TFaultFileSystem>());
    Services.SetStationId(4712);
    Catalog = std::make_unique<TCvxCatalog>(&Services);
    Catalog->SetLocation(Db.Folder.Dir());
    Catalog->Open();
  }
  ~TOtherSession() { Catalog->Close(); }
  TOtherSession(const TOtherSession&) = delete;
  TOtherSession& operator=(const TOtherSession&) = delete;

  TCvxServices Services;
  std::unique_ptr<TCvxCatalog> Catalog;
};

TCvxBaseTable& TableOf(TCvxCatalog& C, TCvxRltnIdx Idx) { return dynamic_cast<TCvxBaseTable&>(*C.GetRelation(Idx)); }

// One transaction appending Name with a memo; whether it committed.
bool Append(TCvxCatalog& C, TCvxRltnIdx Idx, const std::string& Name) {
  TCvxBaseTable& T = TableOf(C, Idx);
  if (C.BeginTransaction() != 0) return false;
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  T.InitRecord(Rec.data(), true);
  T.SetAnsiString(Rec.data(), kName, Name, false);
  const bool Appended = T.AppendRecord(Rec.data(), {{kNote, Name + std::string(600, 'm'), u""}}) > 0;
  return C.EndTransaction(Appended) == 0 && Appended;
}

// The names of the records, each with its memo; "!" when the index on the
// name does not hold exactly one entry per record.
std::set<std::string> Names(TCvxBaseTable& T) {
  std::set<std::string> Names;
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  size_t Records = 0;
  for (int32_t No = T.GetFirstRecordNo(); No > 0; No = T.GetNextRecordNo(No), ++Records) {
    std::string Name, Note;
    int32_t Block = 0;
    if (T.ReadRecord(No, Rec.data()) < 0 || !T.GetAnsiString(Rec.data(), kName, Name) ||
        T.GetBlockIdx(Rec.data(), kNote, Block) < 0 || T.ReadMemoString(kNote, Block, -1, false, Note) < 0 ||
        Note != Name + std::string(600, 'm'))
      Names.insert("!rec" + Name);
    Names.insert(Name);
  }
  size_t Entries = 0;
  for (int16_t No = 0; No <= T.LastIndexNo(); ++No) {
    const auto IndexNo = static_cast<TCvxIndexNo>(No);
    TCvxIndexFile* File = T.GetIndexFile(IndexNo);
    if (!File || File->Name() != u"ByName") continue;
    auto Key = std::make_unique<TCvxLongIndexInfo>();
    for (int16_t R = T.FindFirstIndexInfo(IndexNo, *Key); R == 0 && Entries <= Records;
         R = T.FindNextIndexInfo(IndexNo, *Key))
      ++Entries;
  }
  if (Entries != Records) Names.insert("!idx" + std::to_string(Entries) + "/" + std::to_string(Records));
  return Names;
}

class TModesDb {
 public:
  explicit TModesDb(const TKind& K) {
    EXPECT_EQ(Db.CreateTable(K.Level >= 6 ? u"t.cvxt" : u"t.dat", K.Level,
                             {{K.IdName, ctRecordId, 1, u""}, {u"Name", ctString, 20, u""}, {u"Note", ctMemo, 0, u""}}),
              0);
    const TCvxRltnIdx Idx = OpenWriter();
    EXPECT_GT(Idx, 0) << Error(Db.Services);
    EXPECT_GE(TableOf(*Db.Catalog, Idx).CreateUserIndex(u"ByName", u"Name", true, 0, nullptr), 0);
    EXPECT_TRUE(Append(*Db.Catalog, Idx, "a")) << Error(Db.Services);
    Db.CloseCatalog();
  }

  TCvxRltnIdx OpenWriter() { return Db.OpenCatalog().TryOpenTable(u"t", u"", kAllRights, true, false); }
  static std::string Error(TCvxServices& S) { return Utf16ToUtf8(S.LastErrorMsg()); }

  TTestDatabase Db;
};

}  // namespace

// The reader's session opens the files read-only; the writer's session,
// opening them later, shares them and commits. Before, the commit failed
// with error 3, and a write outside a transaction was lost at the close.
TEST(CvxBaseTableOpenModesTest, AWriterAfterAReaderOfTheProcessCommits) {
  for (const TKind& K : kKinds) {
    SCOPED_TRACE(K.Label);
    TModesDb D(K);
    {
      TOtherSession Reader(D.Db);
      const TCvxRltnIdx R = Reader.Catalog->TryOpenTable(u"t", u"", kReadRights, true, false);
      ASSERT_GT(R, 0) << TModesDb::Error(Reader.Services);
      const TCvxRltnIdx W = D.OpenWriter();
      ASSERT_GT(W, 0) << TModesDb::Error(D.Db.Services);
      EXPECT_TRUE(Append(*D.Db.Catalog, W, "b")) << TModesDb::Error(D.Db.Services);
      EXPECT_EQ(Names(TableOf(*Reader.Catalog, R)), (std::set<std::string>{"a", "b"}));
      D.Db.CloseCatalog();
    }
    const TCvxRltnIdx W = D.OpenWriter();
    ASSERT_GT(W, 0) << TModesDb::Error(D.Db.Services);
    EXPECT_EQ(Names(TableOf(*D.Db.Catalog, W)), (std::set<std::string>{"a", "b"}));
  }
}

// A writer process commits "b" and "c" and is killed at its Nth write, for
// every N (every fifth, from a place that differs between the cases, unless
// CVX_CRASH_RUNS asks for the long form). A reader of this process opens the table before the writer's
// commits (the writer's session here then repairs the table through the
// reader's files) or after its death (the reader repairs it). Both sessions
// find one of the committed states, whole, and a later commit stands.
TEST(CvxBaseTableOpenModesTest, ADeadWritersFlushIsRepairedThroughAReadersFiles) {
  const std::vector<std::set<std::string>> States = {{"a"}, {"a", "b"}, {"a", "b", "c"}};
  const int64_t Stride = std::getenv("CVX_CRASH_RUNS") ? 1 : 5;
  int64_t Case = 0;
  for (const TKind& K : kKinds)
    for (const bool ReaderFirst : {true, false}) {
      bool Finished = false;
      for (int64_t Nth = 1 + Case++ * 2 % Stride; !Finished; Nth += Stride) {
        SCOPED_TRACE(std::string(K.Label) + (ReaderFirst ? ", reader first" : ", reader after") + ", write " +
                     std::to_string(Nth));
        TModesDb D(K);
        auto Reader = std::make_unique<TOtherSession>(D.Db);
        TCvxRltnIdx R = 0;
        if (ReaderFirst) {
          R = Reader->Catalog->TryOpenTable(u"t", u"", kReadRights, true, false);
          ASSERT_GT(R, 0) << TModesDb::Error(Reader->Services);
        }
        const pid_t Child = ::fork();
        if (Child == 0) {
          if (D.OpenWriter() <= 0) _exit(3);
          const TCvxRltnIdx W = D.Db.Catalog->FindRltnIdx(u"t");
          D.Db.FileSystem.ResetCounts();
          D.Db.FileSystem.KillAtWrite(Nth);
          _exit(Append(*D.Db.Catalog, W, "b") && Append(*D.Db.Catalog, W, "c") ? 0 : 4);
        }
        int Status = 0;
        ::waitpid(Child, &Status, 0);
        // The fault file system ends a killed writer with 9.
        ASSERT_TRUE(WIFEXITED(Status) && (WEXITSTATUS(Status) == 0 || WEXITSTATUS(Status) == 9)) << Status;
        Finished = WEXITSTATUS(Status) == 0;
        if (!ReaderFirst) {
          R = Reader->Catalog->TryOpenTable(u"t", u"", kReadRights, true, false);
          ASSERT_GT(R, 0) << TModesDb::Error(Reader->Services);
        }
        const TCvxRltnIdx W = D.OpenWriter();
        ASSERT_GT(W, 0) << TModesDb::Error(D.Db.Services);
        std::set<std::string> Found = Names(TableOf(*D.Db.Catalog, W));
        EXPECT_NE(std::find(States.begin(), States.end(), Found), States.end()) << Found.size() << " names";
        EXPECT_EQ(Names(TableOf(*Reader->Catalog, R)), Found);
        EXPECT_TRUE(Append(*D.Db.Catalog, W, "d")) << TModesDb::Error(D.Db.Services);
        Found.insert("d");
        D.Db.CloseCatalog();
        Reader.reset();
        ASSERT_GT(D.OpenWriter(), 0);
        EXPECT_EQ(Names(TableOf(*D.Db.Catalog, D.Db.Catalog->FindRltnIdx(u"t"))), Found);
      }
    }
}
