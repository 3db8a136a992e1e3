// Writes outside a transaction under a power loss: a writer process makes
// SQL inserts, updates and deletes, cursor appends, edits and deletes,
// changes of a relation column's entries (as a data-set post writes them),
// an emptying of the table, settings and a recount of the next record id
// and an import of delimited text, each its own transaction, on a table of
// level 3 or 6 (a B+ tree too) with a record id, a memo, a relation and two
// indexes, over a file system that keeps only what was synced. The power fails at each write in turn
// (keeping none of the unsynced writes or the first of them; the lock
// lowered after each call as the unlock thread lowers it, or left to that
// thread), and right after each acknowledged call (every unsynced write
// dropped, or those of one file only). The next process opens the tables
// and finds every acknowledged call, the one in flight whole or absent,
// each memo with its record and every index key matching its record; a
// later process reads the same. A large import under a small page cache
// meets a power loss at each of its writes too. CVX_CRASH_RUNS set
// (scripts/crash-test-long) adds the cuts that keep one unsynced write.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/language/CvxLocSess.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "platform/os/OsTime.h"
#include "testing/FaultFileSystem.h"
#include "testing/TestNames.h"

namespace {

using namespace CvxFlatApiTest;

// The columns of table t; Links relates its rows to record ids.
constexpr int16_t kId = 1, kK = 2, kNr = 3, kNote = 4, kLinks = 5;

struct TRow {
  int32_t Nr = 0;
  std::string Note;
  int32_t Id = 0;
  bool operator==(const TRow&) const = default;
};
struct TModel {
  std::map<int32_t, TRow> Rows;                 // by K, which is unique
  std::set<std::pair<int32_t, int32_t>> Links;  // K of the row, linked id
  int32_t NextId = 1;                           // the table's next record id
  bool operator==(const TModel&) const = default;
};

// SQL 'I'nsert, 'U'pdate of one row's Nr and note, 'S' update of every
// row's Nr, 'D'elete; cursor 'A'ppend, 'E'dit of Nr and note, 'X' delete;
// the relation's entries of row K: 'L'ink to Nr added, changed from Old to
// Nr, removed (Nr 0); 'C'lear of the table, 'N'ext record id set to Nr,
// 'R'ecount of it from the ids stored, i'M'port of Nr rows from K on.
struct TCall {
  char Kind;
  int32_t K;
  int32_t Nr = 0;
  int32_t Old = 0;
};

// Inserts and appends, updates of one row and of all, an edit, deletes of
// the first record (the last moves into its place) and of another, and
// links added, changed and removed.
const TCall kCalls[] = {{'I', 1, 5}, {'A', 2, 3},  {'I', 3, 5}, {'L', 2, 70}, {'E', 1},
                        {'U', 2},    {'L', 2, 71}, {'D', 1},    {'A', 4, 7},  {'L', 2, 80, 70},
                        {'S', 0},    {'X', 3},     {'I', 5, 1}, {'L', 2, 0, 71}, {'L', 2, 0, 80},
                        {'C', 0},    {'I', 6, 2},  {'N', 0, 50}, {'A', 7, 4},  {'N', 0, 90},
                        {'R', 0},    {'M', 8, 2},  {'E', 8}};
constexpr int32_t kCallCount = static_cast<int32_t>(std::size(kCalls));

// Values of a few memo blocks, told apart by the call that wrote them.
std::string NoteOf(char Kind, int32_t K) {
  return std::string(1, Kind) + std::to_string(K) + " " + std::string(150 + 60 * K, static_cast<char>('a' + K));
}
// An imported row's: of a few lengths, however many rows.
std::string ImportedNoteOf(int32_t K) { return std::to_string(K) + NoteOf('M', K % 10); }

void Apply(TModel& Model, const TCall& C) {
  std::map<int32_t, TRow>& M = Model.Rows;
  switch (C.Kind) {
    case 'I':
    case 'A': M[C.K] = {C.Nr, NoteOf(C.Kind, C.K), Model.NextId++}; break;
    case 'E': M[C.K] = {M[C.K].Nr + 100, NoteOf('E', C.K), M[C.K].Id}; break;
    case 'U': M[C.K] = {M[C.K].Nr + 10, NoteOf('U', C.K), M[C.K].Id}; break;
    case 'C':
      M.clear();
      Model.NextId = 1;
      break;
    case 'N': Model.NextId = C.Nr; break;
    case 'R':
      Model.NextId = 1;
      for (const auto& [K, Row] : M) Model.NextId = std::max(Model.NextId, Row.Id + 1);
      break;
    case 'M':
      for (int32_t K = C.K; K < C.K + C.Nr; ++K) M[K] = {K, ImportedNoteOf(K), Model.NextId++};
      break;
    case 'S':
      for (auto& [K, Row] : M) ++Row.Nr;
      break;
    case 'L':
      Model.Links.erase({C.K, C.Old});
      if (C.Nr) Model.Links.insert({C.K, C.Nr});
      break;
    default: M.erase(C.K);
  }
}

// The contents after 0 .. all calls.
std::vector<TModel> Models(const std::vector<TCall>& Calls) {
  std::vector<TModel> M(1);
  for (const TCall& C : Calls) {
    M.push_back(M.back());
    Apply(M.back(), C);
  }
  return M;
}

// The contents a power loss in the call after the first Done may leave: the
// call whole or absent, or the next record id of the one with the records of
// the other where it stays above every record's id (the id counter gone
// ahead of the call's records, or not back with those it removed, but never
// handing out an id in use).
std::vector<TModel> InFlight(const std::vector<TModel>& M, size_t Done) {
  std::vector<TModel> Allowed = {M[Done]};
  if (Done + 1 >= M.size()) return Allowed;
  Allowed.push_back(M[Done + 1]);
  for (const auto& [Rows, Id] : {std::pair{Done, Done + 1}, std::pair{Done + 1, Done}}) {
    TModel Mixed = M[Rows];
    Mixed.NextId = M[Id].NextId;
    if (std::all_of(Mixed.Rows.begin(), Mixed.Rows.end(), [&](auto& R) { return R.second.Id < Mixed.NextId; }))
      Allowed.push_back(Mixed);
  }
  return Allowed;
}

// ---------------------------------------------------------------------------
// One process's session on the database

class TWriter : public TTableSession {
 public:
  explicit TWriter(const std::u16string& Db) : TTableSession(Db), Db(Db) {}

  TCvxBaseTable* Table() {
    const int16_t Rltn = Relation();
    if (Rltn <= 0) return nullptr;
    return dynamic_cast<TCvxBaseTable*>(LocalSession(Sess)->Catalog()->GetRelation(TRelationList::GetRltnIdx(Rltn)));
  }
  // The record id of the cursor's record.
  int32_t Id() {
    TRecord Rec(Cursor());
    return Rec.Read() < 0 ? 0 : Rec.Int32(kId);
  }
  bool Seek(int32_t K) {
    const int16_t C = Cursor();
    for (int32_t R = CvxTableFirst(C) > 0 ? 0 : -1; R == 0; R = CvxTableMoveBy(C, 1)) {
      TRecord Rec(C);
      if (Rec.Read() < 0) return false;
      if (Rec.Int32(kK) == K) return true;
    }
    return false;
  }

  // One call as a host makes it; true when acknowledged.
  bool Run(const TCall& C) {
    const std::u16string K = U(std::to_string(C.K));
    const auto Note = [&](char Kind) { return U("'" + NoteOf(Kind, C.K) + "'"); };
    switch (C.Kind) {
      case 'I':
        return Sql(u"INSERT INTO t (K, Nr, Note) VALUES (" + K + u", " + U(std::to_string(C.Nr)) + u", " + Note('I') +
                   u")") == 1;
      case 'U': return Sql(u"UPDATE t SET Nr = Nr + 10, Note = " + Note('U') + u" WHERE K = " + K) == 1;
      case 'S': return Sql(u"UPDATE t SET Nr = Nr + 1") >= 0;
      case 'D': return Sql(u"DELETE FROM t WHERE K = " + K) == 1;
      case 'A':
      case 'E': {
        const int16_t T = Cursor();
        if (C.Kind == 'A' ? CvxTableAppend(T) < 0 : !Seek(C.K) || CvxTableEdit(T) < 0) return false;
        TRecord Rec(T);
        if (Rec.Read() < 0) return false;
        Rec.SetInt32(kK, C.K);
        Rec.SetInt32(kNr, C.Kind == 'A' ? C.Nr : Rec.Int32(kNr) + 100);
        const std::string Text = NoteOf(C.Kind, C.K);
        if (Rec.Write() < 0 || CvxTableSetBlob(T, kNote, Text.data(), static_cast<int32_t>(Text.size())) < 0)
          return false;
        return (C.Kind == 'A' ? CvxTableAppendConfirm(T) : CvxTableEditConfirm(T)) >= 0;
      }
      case 'L': {
        if (!Seek(C.K)) return false;
        const int16_t Rel = CvxTableCreateRelTable(Cursor(), nullptr, u"Links");
        const bool Changed = Rel > 0 && CvxTableChangeRelEntry(Rel, Id(), C.Old, C.Nr) == 0;
        if (Rel > 0) CvxTableDelete(Rel);
        return Changed;
      }
      case 'C': return CvxTableEmpty(Cursor()) == 0;
      case 'N': return CvxTableSetNextRecordId(Cursor(), kId, C.Nr) == 0;
      case 'R': return CvxRltnRecalcAutoInc(Relation()) == 0;
      case 'M': {
        std::string Rows;
        for (int32_t R = C.K; R < C.K + C.Nr; ++R)
          Rows += std::to_string(R) + ";" + std::to_string(R) + ";\"" + ImportedNoteOf(R) + "\"\n";
        const std::filesystem::path File = std::filesystem::path(Utf16ToUtf8(Db)).parent_path() / "rows.txt";
        if (FILE* Out = std::fopen(File.c_str(), "wb")) {
          std::fwrite(Rows.data(), 1, Rows.size(), Out);
          std::fclose(Out);
        }
        const int16_t Map[] = {0, 1, 2, 3, 0};
        return CvxTableImportFromSdf(Cursor(), U(File.string()).c_str(), 0, '"', ';', 0, 0, Map, 5, nullptr, 0, 0,
                                     nullptr, nullptr) == C.Nr;
      }
      default: return Seek(C.K) && CvxTableDeleteRecord(Cursor()) >= 0;
    }
  }

  // What the unlock thread does once the delay after a call has passed,
  // made at once.
  void LowerLock() {
    if (TCvxBaseTable* T = Table()) {
      const uint32_t Later = OsTickCount() + 1000;
      T->CheckUnlock(Later);
      T->CheckUnlock(Later + CVX_UNLOCK_DELAY);
    }
  }

  // The content of t and of its relation table; an empty message when
  // each index of both holds one key per record and every key matches its
  // record.
  std::string Read(TModel& Content) {
    Content = {};
    TCvxBaseTable* T = Table();
    if (!T) return "t does not open: " + LastError(Sess);
    std::map<int32_t, std::vector<uint8_t>> Records;
    if (std::string Wrong = ReadRecords(*T, Records); !Wrong.empty()) return "t: " + Wrong;
    std::map<int32_t, int32_t> KOfId;
    for (const auto& [No, Rec] : Records) {
      int32_t K = 0, Id = 0, Block = 0;
      TRow Row;
      if (!T->GetInt32(Rec.data(), kK, K) || !T->GetInt32(Rec.data(), kNr, Row.Nr) || !T->GetInt32(Rec.data(), kId, Id))
        return "record " + std::to_string(No) + " unreadable";
      Row.Id = Id;
      if (!KOfId.emplace(Id, K).second) return "record id " + std::to_string(Id) + " twice";
      T->GetBlockIdx(Rec.data(), kNote, Block);
      if (Block && T->ReadMemoString(kNote, Block, -1, false, Row.Note) < 0)
        return "the memo of K " + std::to_string(K) + " unreadable";
      if (!Content.Rows.emplace(K, Row).second) return "K " + std::to_string(K) + " twice";
    }
    Content.NextId = T->ReadNextRecordId();
    TCvxChar Name[100] = {0};
    const int16_t Rltn = Relation();
    if (CvxRltnGetRelationTableName(Rltn, u"Links", Name, 99) < 0) return "no relation table: " + LastError(Sess);
    int16_t LinkRltn = CvxSessFindRltnHdl(Sess, Name);
    if (LinkRltn <= 0) LinkRltn = CvxSessOpenTable(Sess, Name, u"", 15, 0, 0);
    auto* Links = LinkRltn > 0 ? dynamic_cast<TCvxBaseTable*>(
                                     LocalSession(Sess)->Catalog()->GetRelation(TRelationList::GetRltnIdx(LinkRltn)))
                               : nullptr;
    if (!Links) return "the relation table does not open: " + LastError(Sess);
    Records.clear();
    if (std::string Wrong = ReadRecords(*Links, Records); !Wrong.empty()) return "relation table: " + Wrong;
    for (const auto& [No, Rec] : Records) {
      int32_t Master = 0, Linked = 0;
      if (!Links->GetInt32(Rec.data(), 1, Master) || !Links->GetInt32(Rec.data(), 2, Linked) || !KOfId.count(Master))
        return "link " + std::to_string(No) + " unreadable or of no record";
      if (!Content.Links.insert({KOfId[Master], Linked}).second) return "a link twice";
    }
    return "";
  }

  std::u16string Db;

 private:
  // T's records by number; an empty message when T counts them all, and
  // each index holds one key per record, every key matching its record.
  static std::string ReadRecords(TCvxBaseTable& T, std::map<int32_t, std::vector<uint8_t>>& Records) {
    for (int32_t No = T.GetFirstRecordNo(); No > 0; No = T.GetNextRecordNo(No)) {
      std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
      if (T.ReadRecord(No, Rec.data()) < 0) return "record " + std::to_string(No) + " unreadable";
      Records[No] = std::move(Rec);
    }
    if (static_cast<int32_t>(Records.size()) != T.RecordCount()) return "the record count differs";
    int Indexes = 0;
    for (int16_t No = 0; No <= T.LastIndexNo(); ++No) {
      const auto IndexNo = static_cast<TCvxIndexNo>(No);
      if (!T.GetIndexFile(IndexNo)) continue;
      ++Indexes;
      std::map<int32_t, int> Refs;
      auto Key = std::make_unique<TCvxLongIndexInfo>();
      for (int16_t R = T.FindFirstIndexInfo(IndexNo, *Key); R == 0 && Refs.size() <= Records.size();
           R = T.FindNextIndexInfo(IndexNo, *Key)) {
        const auto Rec = Records.find(Key->DateiVerweis);
        if (Rec == Records.end()) return "index " + std::to_string(No) + " holds a key of no record";
        // The key's levels laid into its record leave the record as it is.
        std::vector<uint8_t> Laid = Rec->second;
        WriteIndexInfo(T, IndexNo, *Key, Laid.data());
        if (Laid != Rec->second) return "a key of index " + std::to_string(No) + " does not match its record";
        ++Refs[Key->DateiVerweis];
      }
      if (Refs.size() != Records.size() || std::any_of(Refs.begin(), Refs.end(), [](auto& R) { return R.second != 1; }))
        return "index " + std::to_string(No) + " does not hold one key per record";
    }
    return Indexes > 0 ? "" : "the indexes are missing";
  }
};

struct TLevel {
  const char* Label;
  int16_t Level;
  std::u16string IdName;  // "_XXX" makes a level-6 table a B+ tree
};
const TLevel kLevels[] = {{"level 3", 3, u"Id"}, {"level 6", 6, u"Id"}, {"B+ tree", 6, u"_XXX"}};

// A database with table t (Id, K, Nr, Note, Links) of a level, a unique
// index on K and one on Nr.
struct TPowerFolder {
  explicit TPowerFolder(const TLevel& Kind) : Folder("cvxpowerwrites", TTempMedium::Memory) {
    const int16_t Sess = CvxCreateSession(u"");
    EXPECT_EQ(CvxSessCreateDatabase(Sess, 0, Db.c_str(), 0, 0, u""), 0) << LastError(Sess);
    CvxSessDelete(Sess);
    TWriter Owner(Db);
    EXPECT_TRUE(Owner.Opened) << LastError(Owner.Sess);
    std::vector<TCvxFieldSpec> Fields = {Field(Kind.IdName, 9), Field(u"K", 16), Field(u"Nr", 16), Field(u"Note", 7),
                                         Field(u"Links", 12, 0, u"t")};
    TCvxTableInfo T = Info(u"t", Kind.Level);
    EXPECT_EQ(CvxSessCreateTable(Owner.Sess, &T, u"", Fields.data(), 5, nullptr, 0, nullptr, 0, nullptr, 0), 0)
        << LastError(Owner.Sess);
    const int16_t Rltn = Owner.Relation();
    EXPECT_GT(Rltn, 0) << LastError(Owner.Sess);
    EXPECT_EQ(CvxRltnCreateIndex(Rltn, u"ByK", u"K", 1, 0, nullptr), 0) << LastError(Owner.Sess);
    EXPECT_EQ(CvxRltnCreateIndex(Rltn, u"ByNr", u"Nr", 0, 0, nullptr), 0) << LastError(Owner.Sess);
  }

  // The database's files, by name: the table's data, memo and index files.
  std::vector<std::u16string> Files() const {
    std::vector<std::u16string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(Folder / "db"))
      Names.push_back(U(Entry.path().filename().string()));
    return Names;
  }

  TTempFolder Folder;
  std::u16string Db = U((Folder / "db").string());
};

// Check's answer from another process.
std::string CheckInChild(const std::function<std::string()>& Check) {
  int Pipe[2];
  if (::pipe(Pipe) != 0) return "no pipe";
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::close(Pipe[0]);
    const std::string Wrong = Check();
    const ssize_t Sent = ::write(Pipe[1], Wrong.data(), Wrong.size());
    _exit(Sent == static_cast<ssize_t>(Wrong.size()) ? 0 : 1);
  }
  ::close(Pipe[1]);
  std::string Wrong;
  char Buffer[256];
  for (ssize_t Got; (Got = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0;) Wrong.append(Buffer, static_cast<size_t>(Got));
  ::close(Pipe[0]);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return "the checking process failed: " + Wrong;
  return Wrong;
}

// Empty when the next process and one after it find one of the contents
// given with indexes that agree; else what is wrong.
std::string Check(const TPowerFolder& F, const std::vector<TModel>& Allowed) {
  const auto Once = [&]() -> std::string {
    TWriter S(F.Db);
    if (!S.Opened) return "reopening failed: " + LastError(S.Sess);
    TModel Content;
    if (std::string Wrong = S.Read(Content); !Wrong.empty()) return Wrong;
    for (const TModel& M : Allowed)
      if (Content == M) return "";
    return "the content (" + std::to_string(Content.Rows.size()) + " records, " +
           std::to_string(Content.Links.size()) + " links, next id " + std::to_string(Content.NextId) +
           ") is none of those allowed";
  };
  const std::string First = CheckInChild(Once);
  return First.empty() ? CheckInChild(Once) : First;
}

// What the writer does around its calls.
struct TPlan {
  std::function<void(TFaultFileSystem&)> Armed;  // once the table is open
  std::function<void(TFaultFileSystem&, int32_t)> Acknowledged;  // after each call
  bool Lower = false;                                            // the lock lowered after each call
  std::vector<TCall> Calls = {std::begin(kCalls), std::end(kCalls)};
  int32_t CacheKB = 0;  // the process's page cache shrunk to about this size
};

// Runs the calls in a child process over a fault file system; the number of
// calls acknowledged. Writes, when given, gets the writes of all the calls.
int32_t RunWriter(const TPowerFolder& F, const TPlan& Plan, int64_t* Writes = nullptr) {
  int Pipe[2];
  if (::pipe(Pipe) != 0) return -1;
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::close(Pipe[0]);
    auto Owned = std::make_unique<TFaultFileSystem>(F.Db);
    TFaultFileSystem& Fs = *Owned;
    if (!GetPageManager().AddFileSystem(F.Db, std::move(Owned))) _exit(3);
    Fs.SetNamesNeedFolderSync(true);
    Fs.SetSyncOnClose(false);
    TWriter W(F.Db);
    if (!W.Opened || W.Cursor() <= 0) _exit(3);
    if (Plan.CacheKB > 0) GetPageManager().UnregisterClient(0, GetPageManager().CacheLimit() / 1024 - Plan.CacheKB);
    Fs.ResetCounts();
    if (Plan.Armed) Plan.Armed(Fs);
    for (int32_t No = 1; No <= static_cast<int32_t>(Plan.Calls.size()); ++No) {
      if (!W.Run(Plan.Calls[No - 1])) {
        std::fprintf(stderr, "call %d failed: %s\n", No, LastError(W.Sess).c_str());
        _exit(5);
      }
      if (::write(Pipe[1], &No, sizeof No) != sizeof No) _exit(4);
      if (Plan.Lower) W.LowerLock();
      if (Plan.Acknowledged) Plan.Acknowledged(Fs, No);
    }
    // The writes, told from the acknowledgements by their sign.
    const int32_t Made = -static_cast<int32_t>(Fs.Writes());
    if (::write(Pipe[1], &Made, sizeof Made) != sizeof Made) _exit(4);
    _exit(0);
  }
  ::close(Pipe[1]);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  int32_t Acked = 0, No = 0;
  while (::read(Pipe[0], &No, sizeof No) == sizeof No)
    if (No > 0)
      Acked = No;
    else if (Writes)
      *Writes = -static_cast<int64_t>(No);
  ::close(Pipe[0]);
  // 9: the fault file system's power loss ended it.
  EXPECT_TRUE(WIFEXITED(Status) && (WEXITSTATUS(Status) == 0 || WEXITSTATUS(Status) == 9))
      << "the writer failed with " << Status;
  return Acked;
}

class DurableWritesPowerLossTest : public ::testing::TestWithParam<size_t> {
 protected:
  const TLevel& Level() const { return kLevels[GetParam()]; }
};

}  // namespace

// The power fails at each write of the calls in turn.
TEST_P(DurableWritesPowerLossTest, PowerLossAtEveryWriteLosesNoAcknowledgedCallAndTearsNone) {
  struct TCut {
    const char* Label;
    int64_t Keep;  // unsynced writes kept
    bool Lower;
    bool Long;  // only in the long form
  };
  const TCut Cuts[] = {{"keeping none", 0, false, false},
                       {"keeping none, the lock lowered after each call", 0, true, false},
                       {"keeping the first", 1, false, true},
                       {"keeping the first, the lock lowered after each call", 1, true, true}};
  const bool Long = std::getenv("CVX_CRASH_RUNS") != nullptr;
  const std::vector<TModel> M = Models({std::begin(kCalls), std::end(kCalls)});
  int Positions = 0;
  for (const TCut& Cut : Cuts) {
    if (Cut.Long && !Long) continue;
    int64_t Writes = 0;
    {
      TPowerFolder F(Level());
      ASSERT_EQ(RunWriter(F, {{}, {}, Cut.Lower}, &Writes), kCallCount);
      ASSERT_EQ(Check(F, {M.back()}), "");
    }
    ASSERT_GT(Writes, 0) << "the writer's file system saw no write";
    for (int64_t Nth = 1; Nth <= Writes; ++Nth, ++Positions) {
      SCOPED_TRACE(std::string(Cut.Label) + ", power lost at write " + std::to_string(Nth));
      TPowerFolder F(Level());
      const int32_t Acked =
          RunWriter(F, {[&](TFaultFileSystem& Fs) { Fs.PowerLossAtWrite(Nth, Cut.Keep); }, {}, Cut.Lower});
      EXPECT_EQ(Check(F, InFlight(M, static_cast<size_t>(Acked))), "") << Acked << " calls acknowledged";
    }
  }
  std::printf("%s: power lost at %d writes\n", kLevels[GetParam()].Label, Positions);
}

// The power fails right after each acknowledged call: every unsynced write
// is lost, or those of one of the table's files while the others keep all
// of theirs.
TEST_P(DurableWritesPowerLossTest, PowerLossAfterEachCallKeepsItWhole) {
  const std::vector<TModel> M = Models({std::begin(kCalls), std::end(kCalls)});
  std::vector<std::u16string> Behind = {u""};
  {
    TPowerFolder F(Level());
    for (const std::u16string& Name : F.Files()) Behind.push_back(Name);
  }
  ASSERT_GE(Behind.size(), 5u) << "the table's data, memo and index files";
  for (const std::u16string& File : Behind)
    for (int32_t Call = 1; Call <= kCallCount; ++Call) {
      SCOPED_TRACE((File.empty() ? std::string("every file") : Utf16ToUtf8(File) + " behind") + ", after call " +
                   std::to_string(Call));
      TPowerFolder F(Level());
      const int32_t Acked = RunWriter(F, {{},
                                          [&](TFaultFileSystem& Fs, int32_t No) {
                                            if (No < Call) return;
                                            Fs.PowerLoss(0, File);
                                            _exit(0);
                                          }});
      ASSERT_EQ(Acked, Call);
      EXPECT_EQ(Check(F, {M[static_cast<size_t>(Call)]}), "");
    }
}

// A large import under a small page cache, its changed pages spilled before
// the commit: the power fails at each write in turn, and the import is
// whole or absent.
TEST_P(DurableWritesPowerLossTest, PowerLossInALargeImportUnderASmallCacheKeepsItWholeOrAbsent) {
  TPlan Plan;
  Plan.Calls = {{'A', 1, 1}, {'M', 2, 400}};
  Plan.CacheKB = 48;
  const std::vector<TModel> M = Models(Plan.Calls);
  int64_t Writes = 0;
  {
    TPowerFolder F(Level());
    ASSERT_EQ(RunWriter(F, Plan, &Writes), 2);
    ASSERT_EQ(Check(F, {M.back()}), "");
  }
  for (int64_t Nth = 1; Nth <= Writes; ++Nth) {
    SCOPED_TRACE("power lost at write " + std::to_string(Nth));
    TPowerFolder F(Level());
    Plan.Armed = [&](TFaultFileSystem& Fs) { Fs.PowerLossAtWrite(Nth, 0); };
    EXPECT_EQ(Check(F, InFlight(M, static_cast<size_t>(RunWriter(F, Plan)))), "");
  }
  std::printf("%s: power lost at %lld writes of a large import\n", kLevels[GetParam()].Label,
              static_cast<long long>(Writes));
}

INSTANTIATE_TEST_SUITE_P(Levels, DurableWritesPowerLossTest, ::testing::Range<size_t>(0, std::size(kLevels)),
                         [](const ::testing::TestParamInfo<size_t>& Info) {
                           return TestNamePart(kLevels[Info.param].Label);
                         });
