// Transactions of a base table that survive a killed writer, a power loss
// and a failing disk: a child process writes transactions of one to four
// appends, updates and deletes with memo values the way the catalog commits
// them and reports each commit; it is killed, loses its power or meets a
// failing read or write, and the next session finds every reported
// transaction whole, the one in flight whole or absent, memos on their own
// records and every index agreeing with the records; of an enciphered
// table, no file shows the text of a memo. CVX_CRASH_RUNS sets the runs per
// table kind (scripts/crash-test-long runs the long form).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxFileNames.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/CvxServices.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelationIndex.h"
#include "platform/os/OsTime.h"
#include "platform/rtl/Unicode.h"
#include "testing/FaultFileSystem.h"
#include "testing/TempFolder.h"
#include "testing/TestFiles.h"
#include "testing/TestNames.h"

namespace {

constexpr uint16_t kAllRights = 15;
constexpr int32_t kName = 2, kNote = 3, kWide = 4;
// A writer that is neither killed nor meets its fault ends after these.
constexpr int32_t kMaxTransactions = 2000;

struct TTableKind {
  const char* Label;
  int16_t Level;
  std::u16string IdName;  // "_XXX" first makes a level-6 table a B+ tree
  bool Wide;              // a wide memo column besides the memo
  TCvxEncryptionMethod Method;
  std::u16string Key;
};
const TTableKind kKinds[] = {{"level 5", 5, u"_XXX", false, temNone, u""},
                             {"level 6", 6, u"Id", true, temNone, u""},
                             {"B+ tree", 6, u"_XXX", true, temNone, u""},
                             {"enciphered", 6, u"Id", true, temRijndael, u"Titkos jelszó"}};

// Every memo value starts with it; no file of an enciphered table may hold it.
const std::string kMarker = "Qz7Titok";

std::u16string TableFile(const TTableKind& K) { return K.Level >= 6 ? u"crash.cvxt" : u"crash.dat"; }

int RunsPerKind(int Short) {
  const char* Env = std::getenv("CVX_CRASH_RUNS");
  return Env ? std::max(1, std::atoi(Env)) : Short;
}

// ---------------------------------------------------------------------------
// The workload: transactions drawn from a seed over the table's content,
// so the writer and the checker compute the same ones.

struct TRow {
  std::string Note;
  std::u16string Wide;
  bool operator==(const TRow&) const = default;
};
using TModel = std::map<std::string, TRow>;  // by name, which is unique

struct TOp {
  char Kind;           // 'A'ppend, 'U'pdate, 'D'elete, 'R'ename alone (Row: the row it had)
  std::string Target;  // the record updated or deleted
  std::string Name;    // appended or updated: the new name and values
  TRow Row;
};
using TTransaction = std::vector<TOp>;

class TWorkload {
 public:
  TWorkload(uint32_t Seed, bool Wide) : FRng(Seed), FWide(Wide) {}

  TTransaction Next(const TModel& Model) {
    TModel M = Model;
    TTransaction T;
    const int Count = 1 + Below(4);
    for (int i = 0; i < Count; ++i) {
      TOp Op;
      const int Pick = Below(10);
      Op.Kind = M.size() < 3 || Pick < 4 ? 'A' : Pick < 7 ? 'U' : 'D';
      if (M.size() > 12 && Pick < 4) Op.Kind = 'D';
      if (Op.Kind != 'A') Op.Target = std::next(M.begin(), Below(static_cast<int>(M.size())))->first;
      if (Op.Kind != 'D') {
        Op.Name = Op.Kind == 'U' && Below(2) == 0 ? Op.Target : "k" + std::to_string(FNextKey++);
        Op.Row = {kMarker + Op.Name + " " + Text(Below(4) == 0 ? 0 : Below(700)),
                  FWide ? u"Qz7Titok" + Wide(Below(120)) : u""};
      }
      T.push_back(Op);
      Apply(M, Op);
    }
    return T;
  }

  static void Apply(TModel& M, const TOp& Op) {
    if (Op.Kind != 'A') M.erase(Op.Target);
    if (Op.Kind != 'D') M[Op.Name] = Op.Row;
  }
  static void Apply(TModel& M, const TTransaction& T) {
    for (const TOp& Op : T) Apply(M, Op);
  }

 private:
  int Below(int N) { return static_cast<int>(FRng() % static_cast<uint32_t>(N)); }
  std::string Text(int Length) {
    std::string S;
    for (int i = 0; i < Length; ++i) S += static_cast<char>(i % 61 == 60 ? '\r' : 'a' + Below(26));
    return S;
  }
  std::u16string Wide(int Length) {
    std::u16string S;
    for (int i = 0; i < Length; ++i) S += static_cast<char16_t>(Below(3) == 0 ? u'Ő' + Below(40) : u'a' + Below(26));
    return S;
  }

  std::mt19937 FRng;
  bool FWide;
  int FNextKey = 1;
};

// ---------------------------------------------------------------------------
// One session on the folder's table

// The cache each session adds to the process's page cache, in KB.
int32_t& SessionCacheKb() {
  static int32_t Kb = 4 * 1024;
  return Kb;
}

// While it lives, the process and its children keep their private files
// (the page cache's spill file among them) in a folder of their own, which
// goes with everything a dead writer left there.
class TOwnPrivateFolder {
 public:
  TOwnPrivateFolder() {
    if (const char* Old = std::getenv("XDG_RUNTIME_DIR")) FOld = Old;
    ::setenv("XDG_RUNTIME_DIR", FFolder.Path().c_str(), 1);
  }
  ~TOwnPrivateFolder() {
    if (FOld)
      ::setenv("XDG_RUNTIME_DIR", FOld->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  TTempFolder FFolder{"cvxprivate"};
  std::optional<std::string> FOld;
};

// Sessions made while it lives add Kb instead.
struct TSessionCache {
  explicit TSessionCache(int32_t Kb) { SessionCacheKb() = Kb; }
  ~TSessionCache() { SessionCacheKb() = Saved; }
  const int32_t Saved = SessionCacheKb();
};

class TSession {
 public:
  TSession(TkqFileSystem& DataFs, uint16_t Hdl, uint32_t Station) : FServices(Hdl), FHdl(Hdl) {
    FServices.SetDataFileSystem(&DataFs);
    FServices.SetOSFileSystem(&DataFs);
    FServices.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
    FServices.SetStationId(Station);
    GetPageManager().RegisterClient(Hdl, FCacheKb);
  }
  ~TSession() {
    Table.reset();
    GetPageManager().UnregisterClient(FHdl, FCacheKb);
  }
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // 0, or the engine's result with its message in Error().
  int16_t Open(const TTableKind& K) {
    Table = std::make_unique<TCvxBaseTable>(&FServices);
    Table->SetFileName(TableFile(K));
    Table->SetKey(K.Key);
    Table->SetRights(kAllRights);
    int16_t R = Table->Open(false);
    if (R == 0) R = Table->Setup(false);
    return R;
  }
  std::string Error() { return Utf16ToUtf8(FServices.LastErrorMsg()); }
  TCvxServices& Services() { return FServices; }

  int32_t Find(const std::string& Name) {
    for (int32_t No = Table->GetFirstRecordNo(); No > 0; No = Table->GetNextRecordNo(No))
      if (NameOf(No) == Name) return No;
    return -1;
  }
  std::string NameOf(int32_t RecNo) {
    std::vector<uint8_t> Rec(static_cast<size_t>(Table->RecordSize()));
    if (Table->ReadRecord(RecNo, Rec.data()) < 0) return "<unreadable>";
    std::string S;
    Table->GetAnsiString(Rec.data(), kName, S);
    return S;
  }

  // One operation as the cursor layer writes it; its result.
  int32_t Write(const TOp& Op, bool Wide) {
    std::vector<uint8_t> Old(static_cast<size_t>(Table->RecordSize()));
    // A rename alone ('R') writes no memo or blob value: they stay as stored.
    TCvxBlobDataList Values;
    if (Op.Kind != 'R') Values.push_back({kNote, Op.Row.Note, u""});
    if (Op.Kind != 'R' && Wide) Values.push_back({kWide, "", Op.Row.Wide});
    if (Op.Kind == 'A') {
      if (int16_t R = Table->InitRecord(Old.data(), true); R < 0) return R;
      Table->SetAnsiString(Old.data(), kName, Op.Name, false);
      return Table->AppendRecord(Old.data(), Values);
    }
    const int32_t RecNo = Find(Op.Target);
    if (RecNo < 0 || Table->ReadRecord(RecNo, Old.data()) < 0) return -19;
    if (Op.Kind == 'D') return Table->DeleteRecord(Old.data(), RecNo);
    std::vector<uint8_t> New = Old;
    Table->SetAnsiString(New.data(), kName, Op.Name, false);
    return Table->ReplaceRecord(New.data(), Old.data(), Values, RecNo);
  }

  // The transaction between the catalog's begin and end; true when it
  // committed.
  bool Run(const TTransaction& T, bool Wide, bool Commit = true) {
    FServices.SetIsolationLevel(tilReadCommited);
    bool Written = true;
    for (const TOp& Op : T) Written = Written && Write(Op, Wide) >= 0;
    FServices.SetIsolationLevel(tilNone);
    const int16_t Ended = Written && Commit ? Table->CommitModifications() : Table->UndoModifications();
    while (Table->CountWriteLocks() > 0) Table->EndWrite();
    return Written && Commit && Ended == 0;
  }

  // The table's content; an empty message when it is consistent: unique
  // names, and every index holding exactly one key per record in order.
  std::string Read(TModel& Content, bool Wide) {
    Content.clear();
    std::vector<int32_t> RecNos;
    for (int32_t No = Table->GetFirstRecordNo(); No > 0; No = Table->GetNextRecordNo(No)) {
      std::vector<uint8_t> Rec(static_cast<size_t>(Table->RecordSize()));
      if (Table->ReadRecord(No, Rec.data()) < 0) return "record " + std::to_string(No) + " unreadable";
      std::string Name;
      Table->GetAnsiString(Rec.data(), kName, Name);
      TRow Row;
      int32_t Block = 0;
      Table->GetBlockIdx(Rec.data(), kNote, Block);
      if (Block && Table->ReadMemoString(kNote, Block, -1, false, Row.Note) < 0) return "memo of " + Name + " unreadable";
      for (char& C : Row.Note) C = C == '\n' ? '\0' : C;
      std::erase(Row.Note, '\0');
      Block = 0;
      if (Wide) Table->GetBlockIdx(Rec.data(), kWide, Block);
      if (Block && Table->ReadBlobDataWide(kWide, Block, Row.Wide) < 0) return "wide memo of " + Name + " unreadable";
      if (!Content.emplace(Name, Row).second) return "duplicate " + Name;
      RecNos.push_back(No);
    }
    if (static_cast<int32_t>(RecNos.size()) != Table->RecordCount()) return "record count differs";
    std::sort(RecNos.begin(), RecNos.end());
    for (int16_t No = 0; No <= Table->LastIndexNo(); ++No) {
      const auto IndexNo = static_cast<TCvxIndexNo>(No);
      if (!Table->GetIndexFile(IndexNo)) continue;
      std::vector<int32_t> Refs;
      std::vector<std::string> Names;
      auto Key = std::make_unique<TCvxLongIndexInfo>();
      for (int16_t R = Table->FindFirstIndexInfo(IndexNo, *Key); R == 0 && Refs.size() <= RecNos.size();
           R = Table->FindNextIndexInfo(IndexNo, *Key)) {
        Refs.push_back(Key->DateiVerweis);
        Names.push_back(NameOf(Key->DateiVerweis));
      }
      if (No == FByName && !std::is_sorted(Names.begin(), Names.end())) return "name index out of order";
      std::sort(Refs.begin(), Refs.end());
      if (Refs != RecNos) return "index " + std::to_string(No) + " disagrees with the records";
    }
    return "";
  }

  std::unique_ptr<TCvxBaseTable> Table;
  int16_t FByName = -1;

 private:
  TCvxServices FServices;
  uint16_t FHdl;
  int32_t FCacheKb = SessionCacheKb();
};

// A folder with the table, its unique name index and a few records.
struct TCrashFolder {
  explicit TCrashFolder(const TTableKind& K, TTempMedium Medium = TTempMedium::Disk)
      : Kind(K), Folder("cvxcrash", Medium) {
    Fs.SetBaseDirectory(Folder.Dir());
    TSession S(Fs, 1, 100);
    auto T = std::make_unique<TCvxBaseTable>(&S.Services());
    T->SetLevel(K.Level);
    T->SetFileName(TableFile(K));
    T->SetEncryptionMethod(K.Method);
    T->SetKey(K.Key);
    EXPECT_EQ(T->AddColumn(K.IdName, ctRecordId, 1, 0, u"", u""), 0);
    EXPECT_EQ(T->AddColumn(u"Name", ctString, 20, 0, u"", u""), 0);
    EXPECT_EQ(T->AddColumn(u"Note", ctMemo, 0, 0, u"", u""), 0);
    if (K.Wide) {
      EXPECT_EQ(T->AddColumn(u"Wide", ctWideMemo, 0, 0, u"", u""), 0);
    }
    TCvxNamedDefs None;
    EXPECT_EQ(T->NewFile(Fs, None, None, None), 0) << S.Error();
    T->Close();
    EXPECT_EQ(S.Open(K), 0) << S.Error();
    EXPECT_GE(S.Table->CreateUserIndex(u"ByName", u"Name", true, 0, nullptr), 0) << S.Error();
  }

  // Runs Setup in a session of its own, closed again: the start that the
  // crash runs copy.
  ::testing::AssertionResult Fill(const TTransaction& Setup) {
    TSession S(Fs, 3, 300);
    if (S.Open(Kind) != 0) return ::testing::AssertionFailure() << S.Error();
    if (!S.Run(Setup, Kind.Wide)) return ::testing::AssertionFailure() << S.Error();
    return ::testing::AssertionSuccess();
  }

  // The content after N transactions of the workload.
  std::vector<TModel> Models(uint32_t Seed, size_t N) {
    TWorkload W(Seed, Kind.Wide);
    std::vector<TModel> M(1, Start);
    while (M.size() <= N) {
      M.push_back(M.back());
      TWorkload::Apply(M.back(), W.Next(M[M.size() - 2]));
    }
    return M;
  }

  // Opens the table as the next session; empty when it holds one of the
  // contents given and is consistent, else what is wrong.
  std::string Check(const std::vector<const TModel*>& Allowed) {
    TSession S(Fs, 2, 200);
    if (int16_t R = S.Open(Kind); R != 0) return "reopening failed (" + std::to_string(R) + "): " + S.Error();
    S.FByName = GetIndexNo(*S.Table, u"ByName");
    TModel Content;
    if (std::string Wrong = S.Read(Content, Kind.Wide); !Wrong.empty()) return Wrong;
    for (const TModel* M : Allowed)
      if (Content == *M) return "";
    return "content is neither before nor after the transaction (" + std::to_string(Content.size()) + " records)";
  }

  // The files of an enciphered table that hold the marker, as the writer
  // left them (as text or UTF-16); empty for a table without a cipher.
  std::string Leaks() const {
    std::string Found;
    if (Kind.Method != temNone)
      for (const std::string& File : FilesHolding(kMarker, {Folder.Path()})) Found += File + " ";
    return Found;
  }

  // The next session renames every tenth record in a transaction and reads
  // the table before it rolls the renames back: an index that holds a key
  // twice or misses one may look right until its keys change. Empty when
  // the table stays consistent.
  std::string RenameEveryTenth() {
    TSession S(Fs, 3, 300);
    if (int16_t R = S.Open(Kind); R != 0) return "reopening failed (" + std::to_string(R) + "): " + S.Error();
    S.FByName = GetIndexNo(*S.Table, u"ByName");
    TModel Content;
    if (std::string Wrong = S.Read(Content, Kind.Wide); !Wrong.empty()) return Wrong;
    TTransaction Renames;
    int No = 0;
    for (const auto& [Name, Row] : Content)
      if (No++ % 10 == 0) Renames.push_back({'U', Name, "r" + Name, Row});
    S.Services().SetIsolationLevel(tilReadCommited);
    std::string Wrong;
    for (const TOp& Op : Renames)
      if (Wrong.empty() && S.Write(Op, Kind.Wide) < 0) Wrong = "renaming failed: " + S.Error();
    TWorkload::Apply(Content, Renames);
    TModel After;
    if (Wrong.empty()) Wrong = S.Read(After, Kind.Wide);
    if (Wrong.empty() && After != Content) Wrong = "renaming changed other records";
    S.Services().SetIsolationLevel(tilNone);
    S.Table->UndoModifications();
    while (S.Table->CountWriteLocks() > 0) S.Table->EndWrite();
    return Wrong.empty() ? "" : "after renaming: " + Wrong;
  }

  // The folder's files as those of Source, a folder of the same kind.
  void CopyFrom(const TCrashFolder& Source) {
    for (const auto& Entry : std::filesystem::directory_iterator(Source.Folder.Path()))
      std::filesystem::copy_file(Entry.path(), Folder / Entry.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    Start = Source.Start;
  }

  // Commits Count appends and then deletes the first Deleted of them, so
  // that the record numbers of a B+ tree start above 1 and have gaps; the
  // workload starts from what is left.
  void Prefill(int Count, int Deleted) {
    TSession S(Fs, 1, 100);
    ASSERT_EQ(S.Open(Kind), 0) << S.Error();
    TTransaction Appends, Deletes;
    for (int No = 1; No <= Count; ++No) {
      const std::string Name = "p" + std::to_string(100 + No);
      Appends.push_back({'A', "", Name, {Name + " note", Kind.Wide ? u"wide ő" : u""}});
      if (No <= Deleted) Deletes.push_back({'D', Name, "", {}});
    }
    ASSERT_TRUE(S.Run(Appends, Kind.Wide)) << S.Error();
    ASSERT_TRUE(S.Run(Deletes, Kind.Wide)) << S.Error();
    TWorkload::Apply(Start, Appends);
    TWorkload::Apply(Start, Deletes);
  }

  TTableKind Kind;
  TTempFolder Folder;
  TkqOSFileSystem Fs;
  TModel Start;  // the content before the workload
};

// Writes transactions until it dies, sending the number of each committed
// one; a failing write ends it after Failed (the power loss).
// Opened runs once the table is open, before the first transaction.
struct TWriterHooks {
  std::function<void()> Failed, Opened;
  int32_t Transactions = kMaxTransactions;
};

[[noreturn]] void WriterChild(TCrashFolder& F, TkqFileSystem& DataFs, uint32_t Seed, int AckFd,
                              const TWriterHooks& Hooks) {
  TSession S(DataFs, 7, 700);
  if (S.Open(F.Kind) != 0) _exit(3);
  if (Hooks.Opened) Hooks.Opened();
  const std::function<void()>& Failed = Hooks.Failed;
  TWorkload W(Seed, F.Kind.Wide);
  TModel M = F.Start;
  for (int32_t No = 1; No <= Hooks.Transactions; ++No) {
    const TTransaction T = W.Next(M);
    if (!S.Run(T, F.Kind.Wide)) {
      if (Failed) Failed();
      _exit(0);
    }
    TWorkload::Apply(M, T);
    if (::write(AckFd, &No, sizeof No) != sizeof No) _exit(4);
  }
  _exit(0);
}

// Runs WriterChild in a child process; Stop kills it (or waits for it) and
// the answer is the number of commits it reported.
int32_t RunWriter(TCrashFolder& F, uint32_t Seed, const std::function<void(pid_t, int)>& Stop,
                  TkqFileSystem* DataFs = nullptr, const TWriterHooks& Hooks = {}) {
  int Pipe[2];
  if (::pipe(Pipe) != 0) return -1;
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::close(Pipe[0]);
    WriterChild(F, DataFs ? *DataFs : F.Fs, Seed, Pipe[1], Hooks);
  }
  ::close(Pipe[1]);
  Stop(Child, Pipe[0]);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  int32_t Acked = 0, No = 0;
  while (::read(Pipe[0], &No, sizeof No) == sizeof No) Acked = No;
  ::close(Pipe[0]);
  return Acked;
}

struct TFigures {
  int Runs = 0;
  int64_t Transactions = 0;
  int Losses = 0;
};

void Report(const char* What, const TFigures& F) {
  std::printf("%s: %d runs, %lld acknowledged transactions checked, %d losses\n", What, F.Runs,
              static_cast<long long>(F.Transactions), F.Losses);
}

// A table kind's label as a part of a test's name.
std::string KindName(size_t KindNo) { return TestNamePart(kKinds[KindNo].Label); }

// One case per table kind, so that the kinds run side by side. A test that
// draws its runs from one generator over all kinds skips the draws of the
// kinds before its own, so every kind meets the runs it always met.
class CvxBaseTableCrashTest : public ::testing::TestWithParam<size_t> {
 protected:
  const TTableKind& Kind() const { return kKinds[GetParam()]; }
  // Rng as it stands when this kind's runs start, each run drawing Draws.
  void SkipEarlierKinds(std::mt19937& Rng, int Draws) const {
    Rng.discard(static_cast<unsigned long long>(GetParam()) * static_cast<unsigned long long>(RunsPerKind(8) * Draws));
  }
};

}  // namespace

// A writer killed with SIGKILL at a random moment.
TEST_P(CvxBaseTableCrashTest, KilledWriterLosesNoAcknowledgedTransaction) {
  std::mt19937 Rng(20261219);
  SkipEarlierKinds(Rng, 2);
  TFigures Figures;
  const TTableKind& K = Kind();
  for (int Run = 0; Run < RunsPerKind(8); ++Run) {
    SCOPED_TRACE(std::string(K.Label) + " run " + std::to_string(Run));
    TCrashFolder F(K);
    const uint32_t Seed = Rng();
    const uint32_t Delay = 2 + Rng() % 60;  // ms
    const int32_t Acked = RunWriter(F, Seed, [&](pid_t Child, int) {
      OsSleep(Delay);
      ::kill(Child, SIGKILL);
    });
    EXPECT_EQ(F.Leaks(), "");
    const std::vector<TModel> M = F.Models(Seed, static_cast<size_t>(Acked) + 1);
    const std::string Wrong = F.Check({&M[static_cast<size_t>(Acked)], &M[static_cast<size_t>(Acked) + 1]});
    EXPECT_EQ(Wrong, "") << "killed after " << Delay << " ms, " << Acked << " commits";
    ++Figures.Runs;
    Figures.Transactions += Acked;
    Figures.Losses += Wrong.empty() ? 0 : 1;
  }
  Report("SIGKILL", Figures);
}

// The writer dies at each write of a few transactions in turn, the writes
// of its commits included: a kill at every moment that matters. Three
// transactions of one workload; the long form (CVX_CRASH_RUNS set) six of
// two. The next session also leaves no page images behind. One case per
// table kind and shard of the positions (every kKillShards-th write), so
// that they run side by side.
constexpr int kKillShards = 3;
class CvxBaseTableKilledAtEveryWriteTest : public ::testing::TestWithParam<std::tuple<size_t, int>> {};

TEST_P(CvxBaseTableKilledAtEveryWriteTest, WriterKilledAtEveryWriteLosesNoAcknowledgedTransaction) {
  const bool Long = std::getenv("CVX_CRASH_RUNS") != nullptr;
  const int32_t kTransactions = Long ? 6 : 3;
  const std::vector<uint32_t> Seeds = Long ? std::vector<uint32_t>{20261219, 4711} : std::vector<uint32_t>{20261219};
  int Positions = 0;
  const auto [KindNo, Shard] = GetParam();
  const TTableKind& K = kKinds[KindNo];
  for (const uint32_t Seed : Seeds) {
    // The writes of the whole run without a kill.
    int64_t Writes = 0;
    {
      TCrashFolder F(K);
      TFaultFileSystem Counting(F.Folder.Dir());
      TSession S(Counting, 5, 500);
      ASSERT_EQ(S.Open(K), 0) << S.Error();
      Counting.ResetCounts();
      TWorkload W(Seed, K.Wide);
      TModel M;
      for (int32_t No = 1; No <= kTransactions; ++No) {
        const TTransaction T = W.Next(M);
        ASSERT_TRUE(S.Run(T, K.Wide));
        TWorkload::Apply(M, T);
      }
      Writes = Counting.Writes();
    }
    for (int64_t Nth = 1 + Shard; Nth <= Writes; Nth += kKillShards, ++Positions) {
      SCOPED_TRACE(std::string(K.Label) + " seed " + std::to_string(Seed) + ", killed at write " +
                   std::to_string(Nth));
      TCrashFolder F(K);
      TFaultFileSystem Faulty(F.Folder.Dir());
      const int32_t Acked = RunWriter(F, Seed, [](pid_t, int) {}, &Faulty,
                                      {{}, [&] { Faulty.KillAtWrite(Nth); }, kTransactions});
      EXPECT_EQ(F.Leaks(), "");
      const std::vector<TModel> M = F.Models(Seed, static_cast<size_t>(Acked) + 1);
      EXPECT_EQ(F.Check({&M[static_cast<size_t>(Acked)], &M[static_cast<size_t>(Acked) + 1]}), "")
          << Acked << " commits";
      EXPECT_FALSE(std::filesystem::exists(F.Folder / (K.Level >= 6 ? "crash.cvxp" : "crash.tpi")));
    }
  }
  std::printf("killed at %d writes\n", Positions);
}

INSTANTIATE_TEST_SUITE_P(TableKindsAndShards, CvxBaseTableKilledAtEveryWriteTest,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kKinds)),
                                            ::testing::Range(0, kKillShards)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, int>>& Info) {
                           return KindName(std::get<0>(Info.param)) + "_shard" +
                                  std::to_string(std::get<1>(Info.param));
                         });

// The power fails at a random write: every write since the last sync is
// lost, as the disk never had it (closing a file is no sync), and so is
// every file made since its folder's last sync; nothing after that write
// is made, or, every other run, the writes fail from it on and the writer's
// deletions still go through before the power fails.
TEST_P(CvxBaseTableCrashTest, PowerLossLosesNoAcknowledgedTransaction) {
  std::mt19937 Rng(4711);
  SkipEarlierKinds(Rng, 2);
  TFigures Figures;
  const TTableKind& K = Kind();
  for (int Run = 0; Run < RunsPerKind(8); ++Run) {
    SCOPED_TRACE(std::string(K.Label) + " run " + std::to_string(Run));
    TCrashFolder F(K);
    const uint32_t Seed = Rng();
    const int64_t Cut = 1 + Rng() % 400;
    TFaultFileSystem Faulty(F.Folder.Dir());
    Faulty.SetNamesNeedFolderSync(true);
    Faulty.SetSyncOnClose(false);
    // Every other run the writes fail from the cut on first, and what the
    // writer does about it goes through until the power fails.
    const bool FailingFirst = Run % 2 == 1;
    Faulty.PowerLossOrFailingWritesAt(Cut, FailingFirst);
    const int32_t Acked = RunWriter(
        F, Seed, [](pid_t, int) {}, &Faulty, {[&] { Faulty.PowerLoss(0); }, {}, kMaxTransactions});
    EXPECT_EQ(F.Leaks(), "");
    const std::vector<TModel> M = F.Models(Seed, static_cast<size_t>(Acked) + 1);
    const std::string Wrong = F.Check({&M[static_cast<size_t>(Acked)], &M[static_cast<size_t>(Acked) + 1]});
    EXPECT_EQ(Wrong, "") << "power lost at write " << Cut << (FailingFirst ? " failing onward" : "") << ", " << Acked
                         << " commits";
    ++Figures.Runs;
    Figures.Transactions += Acked;
    Figures.Losses += Wrong.empty() ? 0 : 1;
  }
  Report("power loss", Figures);
}

namespace {

// Check of the folder's table by a fresh process, as the next program
// that opens it after a failure would see it.
std::string CheckInFreshProcess(TCrashFolder& F, const TModel& Expected) {
  int Pipe[2];
  if (::pipe(Pipe) != 0) return "no pipe";
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::close(Pipe[0]);
    const std::string Wrong = F.Check({&Expected});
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
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return "checking process failed: " + Wrong;
  return Wrong;
}

struct TFault {
  const char* Label;
  bool Read;
  int32_t Error;     // Windows error of the failure; 0: a short write
};
const TFault kFaults[] = {{"failed write", false, 29}, {"disk full", false, 112}, {"short write", false, 0},
                          {"failed read", true, 30}};

// Each read and each write of Mixed, run after Setup, fails in turn; the
// transaction is then committed or rolled back and a fresh process finds
// the table as the outcome reported. Counts the positions and the failures
// absorbed without an error.
void FailEachReadAndWrite(const TTableKind& K, const TTransaction& Setup, const TTransaction& Mixed,
                          const std::vector<TFault>& Faults, int& Positions, int& Silent) {
  TModel Before;
  TWorkload::Apply(Before, Setup);
  TModel After = Before;
  TWorkload::Apply(After, Mixed);
  // Reads and writes of the transaction without faults.
  int64_t Reads = 0, Writes = 0;
  {
    TCrashFolder F(K, TTempMedium::Memory);
    TSession S(F.Fs, 3, 300);
    ASSERT_EQ(S.Open(K), 0) << S.Error();
    ASSERT_TRUE(S.Run(Setup, K.Wide));
    S.Table.reset();
    TFaultFileSystem Counting(F.Folder.Dir());
    TSession C(Counting, 4, 400);
    ASSERT_EQ(C.Open(K), 0) << C.Error();
    Counting.ResetCounts();
    ASSERT_TRUE(C.Run(Mixed, K.Wide));
    Reads = Counting.Reads();
    Writes = Counting.Writes();
  }
  for (const TFault& Fault : Faults) {
    for (int64_t Nth = 1; Nth <= (Fault.Read ? Reads : Writes); ++Nth, ++Positions) {
      SCOPED_TRACE(std::string(K.Label) + ", " + Fault.Label + " " + std::to_string(Nth));
      TCrashFolder F(K, TTempMedium::Memory);
      {
        TSession S(F.Fs, 3, 300);
        ASSERT_EQ(S.Open(K), 0) << S.Error();
        ASSERT_TRUE(S.Run(Setup, K.Wide));
      }
      TFaultFileSystem Faulty(F.Folder.Dir());
      TSession S(Faulty, 4, 400);
      ASSERT_EQ(S.Open(K), 0) << S.Error();
      Faulty.ResetCounts();
      if (Fault.Read) {
        Faulty.FailRead(Nth, Fault.Error);
      } else if (Fault.Error) {
        Faulty.FailWrite(Nth, Fault.Error);
      } else {
        Faulty.ShortWrite(Nth, 3);
      }
      const bool Commit = Nth % 2 == 1;
      const bool Committed = S.Run(Mixed, K.Wide, Commit);
      const bool Hit = Fault.Read ? Faulty.Reads() >= Nth : Faulty.Writes() >= Nth;
      if (Commit && Hit && Committed) ++Silent;
      if (Commit && !Committed) {
        EXPECT_FALSE(S.Error().empty());
      }
      S.Table.reset();
      EXPECT_EQ(F.Leaks(), "");
      EXPECT_EQ(CheckInFreshProcess(F, Committed ? After : Before), "");
    }
  }
}

}  // namespace

// Each read and each write of a mixed transaction fails in turn. What
// reaches the disk plays no part here, so the folders are in memory.
TEST_P(CvxBaseTableCrashTest, FailingReadOrWriteLeavesAConsistentTable) {
  int Positions = 0, Silent = 0;
  const TTableKind& K = Kind();
  const std::u16string Wide = K.Wide ? u"Ő wide" : u"";
  const std::string Long = kMarker + std::string(600, 'm');
  const TTransaction Setup = {{'A', "", "a", {"a " + Long, Wide}}, {'A', "", "b", {"b", Wide}},
                              {'A', "", "c", {"c " + Long, Wide}}};
  const TTransaction Mixed = {{'U', "a", "a", {"a changed", u""}},
                              {'A', "", "d", {"d " + Long, Wide}},
                              {'D', "b", "", {}},
                              {'U', "d", "e", {"e " + Long + Long, Wide + Wide}}};
  FailEachReadAndWrite(K, Setup, Mixed, {std::begin(kFaults), std::end(kFaults)}, Positions, Silent);
  std::printf("I/O failures: %d positions, %d absorbed without an error (the table as committed)\n", Positions,
              Silent);
}

namespace {

// The head block of each record's memo and blob value, by name.
std::map<std::string, std::pair<int32_t, int32_t>> HeadBlocks(TSession& S, bool Wide) {
  std::map<std::string, std::pair<int32_t, int32_t>> Heads;
  std::vector<uint8_t> Rec(static_cast<size_t>(S.Table->RecordSize()));
  for (int32_t No = S.Table->GetFirstRecordNo(); No > 0; No = S.Table->GetNextRecordNo(No)) {
    if (S.Table->ReadRecord(No, Rec.data()) < 0) continue;
    std::pair<int32_t, int32_t> Head{0, 0};
    S.Table->GetBlockIdx(Rec.data(), kNote, Head.first);
    if (Wide) S.Table->GetBlockIdx(Rec.data(), kWide, Head.second);
    Heads[S.NameOf(No)] = Head;
  }
  return Heads;
}

// Runs T in a child process on Fs whose power fails at the Nth write (of
// those after the table is open and First, when given, is committed),
// keeping Keep of the unsynced writes (or, with Behind, every unsynced write
// but those of the files named so), or once the transaction is over.
// Whether the commit reported success before.
bool CommitUntilPowerLoss(TCrashFolder& F, TFaultFileSystem& Fs, const TTransaction& T, int64_t Nth, int64_t Keep,
                          const TTransaction* First = nullptr, const std::u16string& Behind = u"") {
  int Pipe[2];
  if (::pipe(Pipe) != 0) return false;
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::close(Pipe[0]);
    TSession S(Fs, 7, 700);
    if (S.Open(F.Kind) != 0) _exit(3);
    if (First && !S.Run(*First, F.Kind.Wide)) _exit(5);
    Fs.ResetCounts();
    Fs.PowerLossAtWrite(Nth, Keep, Behind);
    const char Committed = S.Run(T, F.Kind.Wide) ? 1 : 0;
    Fs.PowerLoss(Keep, Behind);
    _exit(::write(Pipe[1], &Committed, 1) == 1 ? 0 : 4);
  }
  ::close(Pipe[1]);
  char Committed = 0;
  const bool Told = ::read(Pipe[0], &Committed, 1) == 1;
  ::close(Pipe[0]);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == (Told ? 0 : 9)) << "the writer died otherwise";
  return Told && Committed == 1;
}

// The writes T makes on a copy of Template's files, committed after First
// when given.
int64_t WritesOf(TCrashFolder& Template, const TTransaction& T, const TTransaction* First = nullptr) {
  TCrashFolder Counted(Template.Kind, TTempMedium::Memory);
  Counted.CopyFrom(Template);
  TFaultFileSystem Counting(Counted.Folder.Dir());
  TSession C(Counting, 4, 400);
  const bool Ready = C.Open(Template.Kind) == 0 && (!First || C.Run(*First, Template.Kind.Wide));
  Counting.ResetCounts();
  if (!Ready || !C.Run(T, Template.Kind.Wide)) ADD_FAILURE() << C.Error();
  return Counting.Writes();
}

// Second, run on a copy of Template's files by a session that has just run
// First, with each of its Writes writes failing in turn (a failed write, a
// full disk, a short write): a fresh process finds After when the commit
// reported success, else Before. Adds the runs to Positions.
void FailEachWriteOfASecondCommit(const TTableKind& K, TCrashFolder& Template, const TTransaction& First,
                                  const TTransaction& Second, int64_t Writes, const TModel& Before,
                                  const TModel& After, int& Positions) {
  for (int64_t Nth = 1; Nth <= Writes + 1; ++Nth)
    for (const TFault& Fault : kFaults) {
      if (Fault.Read) continue;
      ++Positions;
      SCOPED_TRACE(std::string(K.Label) + ", " + Fault.Label + " " + std::to_string(Nth));
      TCrashFolder F(K, TTempMedium::Memory);
      F.CopyFrom(Template);
      TFaultFileSystem Faulty(F.Folder.Dir());
      bool Committed = false;
      {
        TSession S(Faulty, 4, 400);
        ASSERT_EQ(S.Open(K), 0) << S.Error();
        ASSERT_TRUE(S.Run(First, K.Wide)) << S.Error();
        Faulty.ResetCounts();
        if (Fault.Error)
          Faulty.FailWrite(Nth, Fault.Error);
        else
          Faulty.ShortWrite(Nth, 3);
        Committed = S.Run(Second, K.Wide);
        S.Table.reset();
      }
      EXPECT_EQ(CheckInFreshProcess(F, Committed ? After : Before), "");
    }
}

// The same with the power failing at each write of Second's commit and once
// it is over: a commit that reported success is After, else Before or After.
// Where names the case in the failures' trace.
void LosePowerAtEachWriteOfASecondCommit(const TTableKind& K, TCrashFolder& Template, const TTransaction& First,
                                         const TTransaction& Second, int64_t Writes, const TModel& Before,
                                         const TModel& After, const std::string& Where, int& Positions) {
  for (int64_t Nth = 1; Nth <= Writes + 1; ++Nth, ++Positions) {
    SCOPED_TRACE(Where + ", power lost at write " + std::to_string(Nth));
    TCrashFolder F(K, TTempMedium::Memory);
    F.CopyFrom(Template);
    TFaultFileSystem Faulty(F.Folder.Dir());
    Faulty.SetNamesNeedFolderSync(true);
    Faulty.SetSyncOnClose(false);
    if (CommitUntilPowerLoss(F, Faulty, Second, Nth, 0, &First)) {
      EXPECT_EQ(F.Check({&After}), "") << "committed";
    } else {
      EXPECT_EQ(F.Check({&Before, &After}), "") << "commit cut short";
    }
  }
}

// The suffixes of the files a commit orders one after another: the page
// images, the log, the table and its memo file; with All the index and blob
// files too.
std::vector<std::u16string> FilesBehind(const TTableKind& K, bool All) {
  std::vector<std::u16string> Suffixes;
  for (const TCvxFileKind File : {TCvxFileKind::PageImages, TCvxFileKind::RedoLog, TCvxFileKind::Table,
                                  TCvxFileKind::Memo, TCvxFileKind::Index, TCvxFileKind::Blob})
    if (All || (File != TCvxFileKind::Index && File != TCvxFileKind::Blob))
      Suffixes.push_back(CvxFileExt(File, K.Level));
  return Suffixes;
}

// T, run on a copy of Template's files, with the power failing at each of
// its Writes writes in turn and once it is over: keeping each of Keeps of the
// unsynced writes, then with each of Behinds behind the other files. The
// next session finds After when the commit reported success, else Before or
// After. Answers the number of runs.
int PowerLossAtEachWrite(const TTableKind& K, TCrashFolder& Template, const TTransaction& T, int64_t Writes,
                         const TModel& Before, const TModel& After, const std::vector<int64_t>& Keeps,
                         const std::vector<std::u16string>& Behinds) {
  int Runs = 0;
  for (int64_t Nth = 1; Nth <= Writes + 1; ++Nth)
    for (size_t Way = 0; Way < Keeps.size() + Behinds.size(); ++Way, ++Runs) {
      const bool Keeping = Way < Keeps.size();
      const int64_t Keep = Keeping ? Keeps[Way] : 0;
      const std::u16string Behind = Keeping ? u"" : Behinds[Way - Keeps.size()];
      SCOPED_TRACE(std::string(K.Label) + ", power lost at write " + std::to_string(Nth) +
                   (Keeping ? " keeping " + std::to_string(Keep) : " with " + Utf16ToUtf8(Behind) + " behind"));
      TCrashFolder F(K, TTempMedium::Memory);
      F.CopyFrom(Template);
      TFaultFileSystem Faulty(F.Folder.Dir());
      Faulty.SetNamesNeedFolderSync(true);
      Faulty.SetSyncOnClose(false);
      if (CommitUntilPowerLoss(F, Faulty, T, Nth, Keep, nullptr, Behind)) {
        EXPECT_EQ(F.Check({&After}), "") << "committed";
      } else {
        EXPECT_EQ(F.Check({&Before, &After}), "") << "commit cut short";
      }
    }
  return Runs;
}

}  // namespace

// A commit whose delete and update free memo and blob blocks that its new
// values then take: the power fails at each of its writes in turn, and
// once it is over (nothing unsynced kept, a close no sync, nothing after the
// write made). The next session finds every record with its old values or
// every record with its new ones: page images that came back after the
// blocks were written would give old records blocks that hold new values.
// At each write the power also fails with one file behind the others: every
// unsynced write reached the disk but those of the page images, the log,
// the table or the memo file (the long form adds the index and blob files),
// as a disk that writes files back in any order, so that each sync that
// orders one file's writes before another's is needed.
// The long form keeps the first one or two unsynced writes too, and adds a
// transaction that replaces every value of a larger table.
TEST_P(CvxBaseTableCrashTest, PowerLossAfterFreedBlocksAreReusedKeepsOldOrNewValues) {
  const TTableKind& K = Kind();
  const auto Note = [](const std::string& Name, char Fill) { return kMarker + Name + std::string(700, Fill); };
  const auto Wide = [&K](char16_t Fill) { return K.Wide ? std::u16string(300, Fill) : u""; };
  struct TCase {
    TTransaction Setup, Mixed;
  };
  std::vector<TCase> Cases = {{{{'A', "", "a", {Note("a", 'a'), Wide(u'á')}},
                                {'A', "", "b", {Note("b", 'b'), Wide(u'b')}},
                                {'A', "", "c", {Note("c", 'c'), Wide(u'c')}}},
                               {{'D', "a", "", {}},
                                {'U', "b", "b", {Note("b", 'B'), Wide(u'B')}},
                                {'A', "", "d", {Note("d", 'd'), Wide(u'ő')}}}}};
  const bool Long = std::getenv("CVX_CRASH_RUNS") != nullptr;
  const std::vector<int64_t> Keeps = Long ? std::vector<int64_t>{0, 1, 2} : std::vector<int64_t>{0};
  if (Long) {
    TCase Every;
    for (char Name = 'e'; Name <= 'p'; ++Name) {
      const std::string N(1, Name);
      Every.Setup.push_back({'A', "", N, {Note(N, Name), Wide(static_cast<char16_t>(Name))}});
      const auto NewWide = Wide(static_cast<char16_t>(u'Ő' + (Name - 'e')));
      Every.Mixed.push_back({'U', N, N, {Note(N, static_cast<char>(Name - 32)), NewWide}});
    }
    Cases.push_back(Every);
  }
  int Positions = 0;
  for (const TCase& Case : Cases) {
    TModel Before, After;
    TWorkload::Apply(Before, Case.Setup);
    After = Before;
    TWorkload::Apply(After, Case.Mixed);
    TCrashFolder Template(K, TTempMedium::Memory);
    int64_t Writes = 0;
    {
      TSession S(Template.Fs, 3, 300);
      ASSERT_EQ(S.Open(K), 0) << S.Error();
      ASSERT_TRUE(S.Run(Case.Setup, K.Wide)) << S.Error();
      Template.Start = Before;
      // The commit takes freed blocks again: neither file grows, and a new
      // value starts where an old one did.
      TCrashFolder Counted(K, TTempMedium::Memory);
      Counted.CopyFrom(Template);
      TFaultFileSystem Counting(Counted.Folder.Dir());
      TSession C(Counting, 4, 400);
      ASSERT_EQ(C.Open(K), 0) << C.Error();
      const int64_t MemoSize = C.Table->GetMemoStorageSize(), BlobSize = C.Table->GetBlobStorageSize();
      const auto Old = HeadBlocks(C, K.Wide);
      Counting.ResetCounts();
      ASSERT_TRUE(C.Run(Case.Mixed, K.Wide)) << C.Error();
      Writes = Counting.Writes();
      EXPECT_EQ(C.Table->GetMemoStorageSize(), MemoSize);
      EXPECT_EQ(C.Table->GetBlobStorageSize(), BlobSize);
      std::set<int32_t> FreedMemo, FreedBlob;
      for (const TOp& Op : Case.Mixed)
        if (Op.Kind != 'A') {
          FreedMemo.insert(Old.at(Op.Target).first);
          FreedBlob.insert(Old.at(Op.Target).second);
        }
      const auto New = HeadBlocks(C, K.Wide);
      int Reused = 0, ReusedBlob = 0;
      for (const TOp& Op : Case.Mixed)
        if (Op.Kind != 'D') {
          Reused += static_cast<int>(FreedMemo.count(New.at(Op.Name).first));
          ReusedBlob += static_cast<int>(FreedBlob.count(New.at(Op.Name).second));
        }
      if (K.Wide) {
        EXPECT_GT(ReusedBlob, 0);
      }
      EXPECT_GT(Reused, 0);
    }
    Positions += PowerLossAtEachWrite(K, Template, Case.Mixed, Writes, Before, After, Keeps, FilesBehind(K, Long));
  }
  std::printf("power lost %d times in commits that reuse freed blocks\n", Positions);
}

// A delete near the start of a table of several pages, whose last record
// moves into the freed place as the file is cut, beside an update and an
// insert: the power fails at each write of the commit, keeping no unsynced
// write or with one file behind the others. Page images that are not on the
// disk when the log is armed leave table pages written ahead of the others
// that no undo of the log takes back.
TEST_P(CvxBaseTableCrashTest, PowerLossWithOneFileBehindKeepsOldOrNewValues) {
  const TTableKind& K = Kind();
  TTransaction Setup;
  for (int No = 0; No < 600; ++No) Setup.push_back({'A', "", "r" + std::to_string(No), {}});
  Setup.push_back({'A', "", "m", {kMarker + std::string(600, 'm'), K.Wide ? u"m" : u""}});
  const TTransaction Mixed = {{'D', "r1", "", {}},
                              {'U', "m", "m", {kMarker + std::string(300, 'M'), K.Wide ? u"M" : u""}},
                              {'A', "", "n", {kMarker + "n", u""}}};
  TModel Before, After;
  TWorkload::Apply(Before, Setup);
  After = Before;
  TWorkload::Apply(After, Mixed);
  TCrashFolder Template(K, TTempMedium::Memory);
  ASSERT_TRUE(Template.Fill(Setup));
  Template.Start = Before;
  const int64_t Writes = WritesOf(Template, Mixed);
  const int Runs = PowerLossAtEachWrite(K, Template, Mixed, Writes, Before, After, {0}, FilesBehind(K, false));
  std::printf("power lost %d times in a commit of %lld writes\n", Runs, static_cast<long long>(Writes));
}

// A transaction larger than the cache, which holds two tiles: its updates
// free the blocks of the values they replace and take them again, inside
// the memo file's committed tiles, and its appends add tiles past them. The
// power fails at each of its writes, keeping no unsynced write, every one
// (as a kill leaves them) or with one file behind the others (the long form
// also keeps the first one or two, and puts the index and blob files behind). New tiles may
// wait in the memo file's tail before the commit; a committed tile written
// there early would give the updated records new values after a failed
// commit.
TEST_P(CvxBaseTableCrashTest, PowerLossInATransactionLargerThanTheCacheKeepsOldOrNewValues) {
  const TTableKind& K = Kind();
  const auto Note = [](const std::string& Name, char Fill) { return kMarker + Name + std::string(700, Fill); };
  TTransaction Setup, Mixed;
  for (int No = 0; No < 24; ++No) {
    const std::string Name = "s" + std::to_string(No);
    Setup.push_back({'A', "", Name, {Note(Name, static_cast<char>('a' + No)), K.Wide ? u"w" : u""}});
    // Values past the header's tile, which stays held.
    if (No >= 12 && No % 3 == 0) Mixed.push_back({'U', Name, Name, {Note(Name, static_cast<char>('A' + No)), K.Wide ? u"W" : u""}});
  }
  for (int No = 0; No < 12; ++No) {
    const std::string Name = "n" + std::to_string(No);
    Mixed.push_back({'A', "", Name, {Note(Name, static_cast<char>('n' + No)), u""}});
  }
  TModel Before, After;
  TWorkload::Apply(Before, Setup);
  After = Before;
  TWorkload::Apply(After, Mixed);
  // Writers die with pages in their spill files.
  const TOwnPrivateFolder Private;
  const TSessionCache Small(16);
  TCrashFolder Template(K, TTempMedium::Memory);
  ASSERT_TRUE(Template.Fill(Setup));
  Template.Start = Before;
  const int64_t Writes = WritesOf(Template, Mixed);
  const bool Long = std::getenv("CVX_CRASH_RUNS") != nullptr;
  const std::vector<int64_t> Keeps = Long ? std::vector<int64_t>{0, 1, 2, Writes} : std::vector<int64_t>{0, Writes};
  const int Runs = PowerLossAtEachWrite(K, Template, Mixed, Writes, Before, After, Keeps, FilesBehind(K, Long));
  std::printf("power lost %d times in a commit of %lld writes\n", Runs, static_cast<long long>(Writes));
}

// A session commits one transaction, which writes every file, then a second
// that leaves the index files alone (new values under the same name, or the
// record written again without values) or changes them too (a rename with or
// without values, a delete), and the power fails at each write
// of the second in turn and once it is over. A file written by the second
// commit whose sync it skipped as if nothing had been written since the
// first would lose that write: the next session finds the old values or
// the new ones, every index agreeing.
TEST_P(CvxBaseTableCrashTest, PowerLossInACommitThatLeavesFilesAloneKeepsOldOrNewValues) {
  const TTableKind& K = Kind();
  const auto Row = [&K](const std::string& Note, char16_t Fill) {
    return TRow{kMarker + Note, K.Wide ? std::u16string(40, Fill) : u""};
  };
  const TTransaction Setup = {{'A', "", "a", Row("a", u'a')}, {'A', "", "b", Row("b", u'b')}};
  const TTransaction First = {{'A', "", "c", Row("c", u'c')}, {'U', "a", "a", Row("a first", u'á')}};
  struct TCase {
    const char* Label;
    TTransaction Second;
  };
  const TCase Cases[] = {{"values only", {{'U', "b", "b", Row("b second", u'ő')}}},
                         {"a rename", {{'U', "c", "d", Row("c", u'c')}}},
                         {"a rewrite without values", {{'R', "b", "b", Row("b", u'b')}}},
                         {"a rename without values", {{'R', "c", "d", Row("c", u'c')}}},
                         {"a delete", {{'D', "a", "", {}}}}};
  int Positions = 0;
  for (const TCase& Case : Cases) {
    TModel Before, After;
    TWorkload::Apply(Before, Setup);
    TWorkload::Apply(Before, First);
    After = Before;
    TWorkload::Apply(After, Case.Second);
    TCrashFolder Template(K, TTempMedium::Memory);
    ASSERT_TRUE(Template.Fill(Setup));
    const int64_t Writes = WritesOf(Template, Case.Second, &First);
    LosePowerAtEachWriteOfASecondCommit(K, Template, First, Case.Second, Writes, Before, After,
                                        std::string(K.Label) + ", " + Case.Label, Positions);
  }
  std::printf("power lost at %d writes of second commits\n", Positions);
}

// A first transaction of one session, larger than the second, leaves the
// room its log entries took to the second's log. Each write of the second
// commit fails in turn, and the power fails at each: the next session finds
// the first transaction whole and the second whole or not at all (an entry
// of the first carried into the second's log would undo what the first
// made, or break the log).
TEST_P(CvxBaseTableCrashTest, ASecondCommitAfterALargerOneKeepsOldOrNewValues) {
  const TTableKind& K = Kind();
  const auto Row = [&K](const std::string& Note, char16_t Fill) {
    return TRow{kMarker + Note + std::string(600, 'r'), K.Wide ? std::u16string(40, Fill) : u""};
  };
  TTransaction Setup, First;
  for (int No = 0; No < 12; ++No) Setup.push_back({'A', "", "s" + std::to_string(No), Row("s", u's')});
  // Deletes of rows that are not last move the last ones into their places.
  for (int No = 0; No < 8; ++No) First.push_back({'D', "s" + std::to_string(No), "", {}});
  for (int No = 0; No < 40; ++No) First.push_back({'A', "", "f" + std::to_string(No), Row("f", u'f')});
  const TTransaction Second = {{'D', "s9", "", {}}, {'U', "f3", "f3", Row("f3 second", u'ő')}, {'D', "f0", "", {}}};
  TModel Before, After;
  TWorkload::Apply(Before, Setup);
  TWorkload::Apply(Before, First);
  After = Before;
  TWorkload::Apply(After, Second);
  TCrashFolder Template(K, TTempMedium::Memory);
  ASSERT_TRUE(Template.Fill(Setup));
  const int64_t Writes = WritesOf(Template, Second, &First);
  int Positions = 0;
  ASSERT_NO_FATAL_FAILURE(FailEachWriteOfASecondCommit(K, Template, First, Second, Writes, Before, After, Positions));
  LosePowerAtEachWriteOfASecondCommit(K, Template, First, Second, Writes, Before, After, K.Label, Positions);
  std::printf("%d faults at writes of second commits\n", Positions);
}

// One session commits a transaction whose page images fill many pages (every
// row renamed), then smaller ones, while the table keeps the room its last
// images took in memory for the next commit. Each write of a smaller commit
// fails in turn, and the power fails at each: the next session finds the
// larger transaction whole and the smaller one whole or not at all. Then a
// writer running them all is killed at a random moment after the larger
// one: the next session finds every acknowledged transaction whole, the one
// the kill cut short whole or not at all, and nothing of any after it.
TEST_P(CvxBaseTableCrashTest, SmallerCommitsAfterOneWithMorePageImagesKeepOldOrNewValues) {
  const TTableKind& K = Kind();
  const auto Row = [&K](const std::string& Note) {
    return TRow{kMarker + Note + std::string(100, 'r'), K.Wide ? u"wide ő " + Utf8ToUtf16(Note) : u""};
  };
  constexpr int kRows = 900;
  TTransaction Setup, Large;
  for (int No = 0; No < kRows; ++No) {
    const std::string Name = std::to_string(No);
    Setup.push_back({'A', "", "s" + Name, Row("s")});
    Large.push_back({'R', "s" + Name, "t" + Name, Row("s")});
  }
  // Smaller ones, taking turns: a delete (which moves the last record into
  // its place), an update and an append; two renames alone. The faults meet
  // the first.
  std::vector<TTransaction> Smaller;
  for (int No = 0; No < 12; ++No) {
    const std::string Name = std::to_string(No);
    const auto Old = [No](int Part) { return "t" + std::to_string(10 * No + Part); };
    Smaller.push_back({{'D', Old(0), "", {}}, {'U', Old(1), Old(1), Row("later " + Name)}, {'A', "", "n" + Name, Row("n")}});
    Smaller.push_back({{'R', Old(2), "v" + Name, Row("s")}, {'R', Old(3), "w" + Name, Row("s")}});
  }
  // The content after the larger one and the first N smaller ones.
  std::vector<TModel> Models(1);
  TWorkload::Apply(Models[0], Setup);
  TWorkload::Apply(Models[0], Large);
  for (const TTransaction& T : Smaller) {
    Models.push_back(Models.back());
    TWorkload::Apply(Models.back(), T);
  }
  TCrashFolder Template(K, TTempMedium::Memory);
  ASSERT_TRUE(Template.Fill(Setup));
  const std::string Images = std::string("crash") + (K.Level >= 6 ? ".cvxp" : ".tpi");
  {
    // The larger one's images take more room than the smaller ones need.
    TCrashFolder F(K, TTempMedium::Memory);
    F.CopyFrom(Template);
    TSession S(F.Fs, 4, 400);
    ASSERT_EQ(S.Open(K), 0) << S.Error();
    ASSERT_TRUE(S.Run(Large, K.Wide)) << S.Error();
    const uintmax_t LargeImages = std::filesystem::file_size(F.Folder / Images);
    for (size_t No = 0; No < 2; ++No) {
      ASSERT_TRUE(S.Run(Smaller[No], K.Wide)) << S.Error();
      EXPECT_GT(LargeImages, std::filesystem::file_size(F.Folder / Images));
    }
  }
  int Positions = 0;
  {
    const TTransaction& Second = Smaller[0];
    const TModel& Before = Models[0];
    TModel After = Before;
    TWorkload::Apply(After, Second);
    const int64_t Writes = WritesOf(Template, Second, &Large);
    ASSERT_NO_FATAL_FAILURE(
        FailEachWriteOfASecondCommit(K, Template, Large, Second, Writes, Before, After, Positions));
    LosePowerAtEachWriteOfASecondCommit(K, Template, Large, Second, Writes, Before, After, K.Label, Positions);
  }
  std::printf("%d faults at writes of smaller commits\n", Positions);

  // The writer acknowledges each commit on the pipe, the larger one first.
  std::mt19937 Rng(20261221);
  SkipEarlierKinds(Rng, 1);
  TFigures Figures;
  for (int Run = 0; Run < RunsPerKind(8); ++Run) {
    const uint32_t Delay = Rng() % 40;  // ms after the larger commit
    SCOPED_TRACE(std::string(K.Label) + " run " + std::to_string(Run) + ", killed " + std::to_string(Delay) +
                 " ms after the larger commit");
    TCrashFolder F(K);
    F.CopyFrom(Template);
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    const pid_t Child = ::fork();
    if (Child == 0) {
      ::close(Pipe[0]);
      TSession S(F.Fs, 7, 700);
      if (S.Open(K) != 0) _exit(3);
      int32_t Acked = 0;
      if (!S.Run(Large, K.Wide) || ::write(Pipe[1], &Acked, sizeof Acked) != sizeof Acked) _exit(4);
      for (const TTransaction& T : Smaller)
        if (!S.Run(T, K.Wide) || (++Acked, ::write(Pipe[1], &Acked, sizeof Acked)) != sizeof Acked) _exit(4);
      _exit(0);
    }
    ::close(Pipe[1]);
    int32_t No = -1, Acked = -1;
    if (::read(Pipe[0], &No, sizeof No) == sizeof No) Acked = No;
    OsSleep(Delay);
    ::kill(Child, SIGKILL);
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    while (::read(Pipe[0], &No, sizeof No) == sizeof No) Acked = No;
    ::close(Pipe[0]);
    ASSERT_GE(Acked, 0) << "the larger commit was not acknowledged";
    EXPECT_EQ(F.Leaks(), "");
    const size_t Done = static_cast<size_t>(Acked);
    std::vector<const TModel*> Allowed = {&Models[Done]};
    if (Done + 1 < Models.size()) Allowed.push_back(&Models[Done + 1]);
    const std::string Wrong = F.Check(Allowed);
    EXPECT_EQ(Wrong, "") << Acked << " smaller commits";
    ++Figures.Runs;
    Figures.Transactions += Acked + 1;
    Figures.Losses += Wrong.empty() ? 0 : 1;
  }
  Report("SIGKILL after a larger commit", Figures);
}

INSTANTIATE_TEST_SUITE_P(TableKinds, CvxBaseTableCrashTest, ::testing::Range<size_t>(0, std::size(kKinds)),
                         [](const ::testing::TestParamInfo<size_t>& Info) { return KindName(Info.param); });

// Old values large enough to go to the redo log, and back in a rollback, in
// pieces: one replaced, one deleted. The enciphered table (whose log values
// are read back unit by unit) with failed writes and reads; the long form
// adds the plain table and the other faults.
TEST(CvxBaseTableLargeValueCrashTest, FailingReadOrWriteAroundLargeOldValuesLeavesAConsistentTable) {
  int Positions = 0, Silent = 0;
  const bool Long = RunsPerKind(1) > 1;
  std::vector<TTableKind> Kinds = {kKinds[3]};
  std::vector<TFault> Faults = {kFaults[0], kFaults[3]};
  if (Long) {
    Kinds.push_back(kKinds[1]);
    Faults.assign(std::begin(kFaults), std::end(kFaults));
  }
  for (const TTableKind& K : Kinds) {
    const std::string Large = kMarker + std::string(CVX_VALUE_SOURCE_SIZE, 'v');
    const TTransaction Setup = {{'A', "", "a", {"a " + Large, u""}}, {'A', "", "b", {"b " + Large, u""}}};
    const TTransaction Mixed = {{'U', "a", "a", {"a changed", u""}}, {'D', "b", "", {}}};
    FailEachReadAndWrite(K, Setup, Mixed, Faults, Positions, Silent);
  }
  std::printf("I/O failures: %d positions, %d absorbed without an error\n", Positions, Silent);
}

// Deleted memo values whose read length (a stored CR reads as CR LF) lies
// around the size from which an old value goes to the log in pieces, a pair
// straddling the cut among them: every read and write of the deleting
// transaction fails in turn, and the recovery must give them back whole.
TEST(CvxBaseTableLargeValueCrashTest, FailingReadOrWriteAroundDeletedMemosOfTheStreamingSize) {
  int Positions = 0, Silent = 0;
  const size_t N = CVX_VALUE_SOURCE_SIZE - kMarker.size();
  const std::string Notes[] = {std::string(N - 2, 'm'), std::string(N - 4, 'm') + "\r",
                               std::string(N - 1, 'm') + "\r", std::string(N - 1, 'm')};
  TTransaction Setup, Deletes;
  for (size_t I = 0; I < std::size(Notes); ++I) {
    const std::string Name = "n" + std::to_string(I);
    Setup.push_back({'A', "", Name, {kMarker + Notes[I], u""}});
    Deletes.push_back({'D', Name, "", {}});
  }
  Setup.push_back({'A', "", "kept", {kMarker + "kept", u""}});
  FailEachReadAndWrite(kKinds[0], Setup, Deletes, {kFaults[0]}, Positions, Silent);
  std::printf("I/O failures: %d positions, %d absorbed without an error\n", Positions, Silent);
}

// A B+ tree table whose record numbers start above 1 and have gaps (the
// lowest records deleted before the writer starts): the writer is killed at
// every write of its first transaction (the long form: five), commits
// included, and at random moments; the recovery that undoes a commit in
// flight rebuilds every index, which must hold one key per record.
TEST(CvxBaseTableCrashTest, BPlusTreeWithDeletedRecordsRecoversWithIndexesAgreeing) {
  const TTableKind& K = kKinds[2];
  const bool Long = std::getenv("CVX_CRASH_RUNS") != nullptr;
  const int32_t kTransactions = Long ? 5 : 1;
  const uint32_t Seed = 20261220;
  TCrashFolder Template(K);
  Template.Prefill(200, 30);
  ASSERT_FALSE(HasFatalFailure());
  auto Prepared = [&](TCrashFolder& F) {
    F.CopyFrom(Template);
    return true;
  };
  // Whether the dead writer left an armed log, which the check undoes.
  auto Armed = [](TCrashFolder& F) {
    std::ifstream In(F.Folder / "crash.cvxr", std::ios::binary);
    char Magic[4] = {};
    In.read(Magic, sizeof Magic);
    return In.gcount() == 4 && static_cast<uint32_t>(TkqMemory::ReadInt32(Magic, 0)) == CVX_REDO_LOG_MAGIC;
  };
  int Recoveries = 0;
  int64_t Writes = 0;
  {
    TCrashFolder F(K);
    ASSERT_TRUE(Prepared(F));
    TFaultFileSystem Counting(F.Folder.Dir());
    TSession S(Counting, 5, 500);
    ASSERT_EQ(S.Open(K), 0) << S.Error();
    Counting.ResetCounts();
    TWorkload W(Seed, K.Wide);
    TModel M = F.Start;
    for (int32_t No = 1; No <= kTransactions; ++No) {
      const TTransaction T = W.Next(M);
      ASSERT_TRUE(S.Run(T, K.Wide));
      TWorkload::Apply(M, T);
    }
    Writes = Counting.Writes();
  }
  for (int64_t Nth = 1; Nth <= Writes; ++Nth) {
    SCOPED_TRACE("killed at write " + std::to_string(Nth));
    TCrashFolder F(K);
    ASSERT_TRUE(Prepared(F));
    TFaultFileSystem Faulty(F.Folder.Dir());
    const int32_t Acked =
        RunWriter(F, Seed, [](pid_t, int) {}, &Faulty, {{}, [&] { Faulty.KillAtWrite(Nth); }, kTransactions});
    Recoveries += Armed(F) ? 1 : 0;
    const std::vector<TModel> M = F.Models(Seed, static_cast<size_t>(Acked) + 1);
    EXPECT_EQ(F.Check({&M[static_cast<size_t>(Acked)], &M[static_cast<size_t>(Acked) + 1]}), "")
        << Acked << " commits";
    EXPECT_EQ(F.RenameEveryTenth(), "");
  }
  EXPECT_GT(Recoveries, 0);
  std::mt19937 Rng(20261220);
  TFigures Figures;
  for (int Run = 0; Run < RunsPerKind(3); ++Run) {
    SCOPED_TRACE("random kill, run " + std::to_string(Run));
    TCrashFolder F(K);
    ASSERT_TRUE(Prepared(F));
    const uint32_t RunSeed = Rng();
    // The kill comes a random time after a random number of commits, so
    // that it falls anywhere in a transaction however fast the machine is.
    const int32_t After = 1 + static_cast<int32_t>(Rng() % (Long ? 12 : 3));
    const uint32_t Delay = Rng() % 4000;  // microseconds
    int32_t Seen = 0;
    const int32_t Rest = RunWriter(F, RunSeed, [&](pid_t Child, int AckFd) {
      for (int32_t No = 0; Seen < After && ::read(AckFd, &No, sizeof No) == sizeof No;) Seen = No;
      ::usleep(Delay);
      ::kill(Child, SIGKILL);
    });
    const int32_t Acked = std::max(Seen, Rest);
    Recoveries += Armed(F) ? 1 : 0;
    const std::vector<TModel> M = F.Models(RunSeed, static_cast<size_t>(Acked) + 1);
    std::string Wrong = F.Check({&M[static_cast<size_t>(Acked)], &M[static_cast<size_t>(Acked) + 1]});
    EXPECT_EQ(Wrong, "") << "killed " << Delay << " us after commit " << After << ", " << Acked << " commits";
    if (Wrong.empty()) Wrong = F.RenameEveryTenth();
    EXPECT_EQ(Wrong, "");
    ++Figures.Runs;
    Figures.Transactions += Acked;
    Figures.Losses += Wrong.empty() ? 0 : 1;
  }
  std::printf("B+ tree with deleted records: killed at %lld writes, %d armed logs left in all\n",
              static_cast<long long>(Writes), Recoveries);
  Report("SIGKILL, B+ tree with deleted records", Figures);
}
