// Two writers on one table through the lock file, each with its own catalog
// (and so its own unlock thread): two sessions on two threads of one
// process, and two processes. They take turns at every operation, so every
// operation follows a lock handover: locate the counter row, Edit, +1,
// Post, then Append an own row. Afterwards the counter and the row count
// are exact and every row whose Post answered success is there.
// The normal run is short; CVX_STRESS_LONG=1 runs 1000 rounds per writer,
// 50 times per case or CVX_STRESS_RUNS times (scripts/stress-writers).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqUtils.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/tests/CvxTableFolder.h"
#include "platform/os/OsTime.h"
#include "testing/TestNames.h"

namespace {

using namespace cvxtest;

constexpr int32_t kLockingTimeoutMs = 10000;

bool LongForm() {
  const char* Value = std::getenv("CVX_STRESS_LONG");
  return Value && *Value && *Value != '0';
}

struct TWritersCase {
  const char* Label;
  int16_t Level;
  const char16_t* IdName;  // "_XXX" at level 6: a B+ tree data file
};

// The label stands for the case in test names and messages.
void PrintTo(const TWritersCase& C, std::ostream* Os) { *Os << C.Label; }

const TWritersCase kCases[] = {
    {"level 5", 5, u"Id"},
    {"level 6", 6, u"Id"},
    {"B+ tree", 6, u"_XXX"},
};

std::u16string CounterFile(int16_t Level) { return Level >= 6 ? u"counter.cvxt" : u"counter.dat"; }

// counter(Id, Name String(20), Value LongInt) with a unique index on Name
// and the row "counter" at 0.
void CreateCounterTable(TTableFolder& F, const TWritersCase& C) {
  TCvxServices& S = F.NewSession();
  ASSERT_TRUE(CreateTable(F, S, CounterFile(C.Level), C.Level,
                          {{C.IdName, ctRecordId, 1}, {u"Name", ctString, 20}, {u"Value", ctLongInt}}))
      << Utf16ToUtf8(S.LastErrorMsg());
  auto T = TryOpen(S, CounterFile(C.Level));
  ASSERT_NE(T, nullptr);
  ASSERT_GE(T->CreateUserIndex(u"ByName", u"Name", true, 0, nullptr), 0);
  ASSERT_GT(Append(*T, "counter"), 0);
}

// Whose turn it is, in memory that threads and forked processes share. A
// writer that has finished no longer takes turns.
class TTurns {
 public:
  TTurns() {
    void* Memory = mmap(nullptr, sizeof(TState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    FState = new (Memory) TState();
  }
  ~TTurns() { munmap(FState, sizeof(TState)); }
  TTurns(const TTurns&) = delete;
  TTurns& operator=(const TTurns&) = delete;

  void Wait(int Me) {
    while (FState->Next.load() != Me && !FState->Done[1 - Me].load()) usleep(20);
  }
  void Pass(int Me) { FState->Next.store(1 - Me); }
  bool Finished(int Me) const { return FState->Done[Me].load(); }
  void Finish(int Me) {
    FState->Done[Me].store(true);
    Pass(Me);
  }
  // Results a writer hands back: successful Posts and the first failure.
  std::atomic<int32_t>& Posted(int Me) { return FState->Posted[Me]; }
  std::atomic<int32_t>& FailureCode(int Me) { return FState->FailureCode[Me]; }

 private:
  struct TState {
    std::atomic<int32_t> Next{0};
    std::atomic<bool> Done[2]{false, false};
    std::atomic<int32_t> Posted[2]{0, 0};
    std::atomic<int32_t> FailureCode[2]{0, 0};
  };
  TState* FState;
};

std::string RowName(int Me, int32_t Round) { return "w" + std::to_string(Me) + "-" + std::to_string(Round); }

// One writer: its own session and catalog over the folder. Returns after
// Rounds rounds or at the first failure, which it records.
void SetUpSession(TCvxServices& S, TTableFolder& F, int Me) {
  S.SetDataFileSystem(&F.FileSystem);
  S.SetOSFileSystem(&F.FileSystem);
  S.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
  S.SetStationId(static_cast<uint32_t>(5000 + Me));
  S.SetLockingTimeout(kLockingTimeoutMs);
}

void RunWriter(TTableFolder& F, int Me, int32_t Rounds, TTurns& Turns) {
  TCvxServices S(static_cast<uint16_t>(50 + Me));
  SetUpSession(S, F, Me);
  auto Fail = [&](int32_t Code) {
    Turns.FailureCode(Me).store(Code != 0 ? Code : -1);
    Turns.Finish(Me);
  };
  TCvxCatalog Catalog(&S);
  Catalog.SetLocation(Utf8ToUtf16(F.Path.string()));
  Catalog.Open();
  {
    const TCvxRltnIdx Idx = Catalog.TryOpenTable(u"counter", u"", kAllRights, true, false);
    if (Idx <= 0) return Fail(S.LastErrorCode());
    TCvxAccessor A(Catalog.GetRelation(Idx), u"writer");
    const TCvxIndexNo ByName = static_cast<TCvxIndexNo>(GetIndexNo(*Catalog.GetRelation(Idx), u"ByName"));
    for (int32_t Round = 0; Round < Rounds; ++Round) {
      Turns.Wait(Me);
      int32_t Value = 0;
      if (A.LocateRecord(ByName, u"counter", u',') != 1 || A.Edit() != 0 || !A.ReadInt32(3, Value))
        return Fail(S.LastErrorCode());
      A.WriteInt32(3, Value + 1, false);
      if (A.Post() != 0) return Fail(S.LastErrorCode());
      ++Turns.Posted(Me);
      Turns.Pass(Me);
      Turns.Wait(Me);
      if (A.Append() != 0 || A.SetAsStringA(2, RowName(Me, Round), false) != 0 || A.Post() != 0)
        return Fail(S.LastErrorCode());
      ++Turns.Posted(Me);
      Turns.Pass(Me);
    }
  }
  Catalog.Close();
  Turns.Finish(Me);
}

// The counter equals the edits that answered success, and every appended
// row that answered success is there once.
void ExpectNothingLost(TTableFolder& F, const TWritersCase& C, TTurns& Turns, int32_t Rounds) {
  for (int Me = 0; Me < 2; ++Me) {
    EXPECT_EQ(Turns.FailureCode(Me).load(), 0) << "writer " << Me;
    EXPECT_EQ(Turns.Posted(Me).load(), 2 * Rounds) << "writer " << Me;
  }
  TCvxServices& S = F.NewSession();
  auto T = TryOpen(S, CounterFile(C.Level));
  ASSERT_NE(T, nullptr) << Utf16ToUtf8(S.LastErrorMsg());
  std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
  std::multiset<std::string> Rows;
  int32_t Counter = -1;
  for (int32_t No = T->GetFirstRecordNo(); No > 0; No = T->GetNextRecordNo(No)) {
    ASSERT_EQ(T->ReadRecord(No, Rec.data()), 0);
    std::string Name;
    T->GetAnsiString(Rec.data(), 2, Name);
    if (Name == "counter") T->GetInt32(Rec.data(), 3, Counter);
    Rows.insert(Name);
  }
  const int32_t Edits = Turns.Posted(0).load() / 2 + Turns.Posted(1).load() / 2;
  EXPECT_EQ(Counter, Edits) << "increments lost";
  EXPECT_EQ(T->RecordCount(), 1 + 2 * Rounds) << "appends lost";
  for (int Me = 0; Me < 2; ++Me)
    for (int32_t Round = 0; Round < (Turns.Posted(Me).load() + 1) / 2; ++Round)
      EXPECT_EQ(Rows.count(RowName(Me, Round)), 1u) << RowName(Me, Round);
}

int32_t Rounds() { return LongForm() ? 1000 : 40; }
// CVX_STRESS_RUNS overrides the number of runs of the long form.
int32_t Repeats() {
  const char* Runs = std::getenv("CVX_STRESS_RUNS");
  if (!LongForm()) return 1;
  return Runs && std::atoi(Runs) > 0 ? std::atoi(Runs) : 50;
}

// The case, Repeats() times: a fresh table, two writers started by
// StartWriters, which returns once both are done, then the check.
template <class F>
void ForEveryRun(const TWritersCase& C, F StartWriters) {
  for (int32_t Run = 0; Run < Repeats(); ++Run) {
    SCOPED_TRACE(std::string(C.Label) + " run " + std::to_string(Run));
    TTableFolder Folder;
    CreateCounterTable(Folder, C);
    TTurns Turns;
    StartWriters(Folder, Turns);
    ExpectNothingLost(Folder, C, Turns, Rounds());
    if (::testing::Test::HasFailure()) return;
  }
}

// One case per table kind, so that the kinds run side by side.
class CvxBaseTableWritersKindTest : public ::testing::TestWithParam<TWritersCase> {};

TEST_P(CvxBaseTableWritersKindTest, TwoThreadsTakingTurnsLoseNothing) {
  ForEveryRun(GetParam(), [](TTableFolder& F, TTurns& Turns) {
    std::thread Other([&] { RunWriter(F, 1, Rounds(), Turns); });
    RunWriter(F, 0, Rounds(), Turns);
    Other.join();
  });
}

TEST_P(CvxBaseTableWritersKindTest, TwoProcessesTakingTurnsLoseNothing) {
  ForEveryRun(GetParam(), [](TTableFolder& F, TTurns& Turns) {
    pid_t Children[2];
    for (int Me = 0; Me < 2; ++Me) {
      Children[Me] = fork();
      ASSERT_GE(Children[Me], 0);
      if (Children[Me] == 0) {
        RunWriter(F, Me, Rounds(), Turns);
        _exit(0);
      }
    }
    for (pid_t Child : Children) {
      int Status = 0;
      ASSERT_EQ(waitpid(Child, &Status, 0), Child);
      EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(TableKinds, CvxBaseTableWritersKindTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TWritersCase>& Info) {
                           return TestNamePart(Info.param.Label);
                         });

// A reader walks the range "b".."b" of a text index, one step per turn,
// while another session's writer commits between every two steps: rows
// appended as "b" (after every "b" in the index, so ahead of the walk) are
// met, rows beyond the range and a row ahead renamed out of it are not, and
// the walk keeps the index order (equal keys by record number) while rows
// before it split the leaves it stands in.
// Ends a side's turns however its function is left, so that the other
// never waits for it.
struct TFinishAtEnd {
  TTurns& Turns;
  int Me;
  ~TFinishAtEnd() { Turns.Finish(Me); }
};

void RunRangeReader(TTableFolder& F, const std::u16string& File, TTurns& Turns, std::vector<int32_t>& Seen) {
  const TFinishAtEnd Finish{Turns, 0};
  TCvxServices S(50);
  SetUpSession(S, F, 0);
  TCvxCatalog Catalog(&S);
  Catalog.SetLocation(Utf8ToUtf16(F.Path.string()));
  Catalog.Open();
  {
    const TCvxRltnIdx Idx = Catalog.TryOpenTable(File, u"", kAllRights, true, false);
    ASSERT_GT(Idx, 0);
    TCvxAccessor A(Catalog.GetRelation(Idx), u"reader");
    const TCvxIndexNo ByName = static_cast<TCvxIndexNo>(GetIndexNo(*Catalog.GetRelation(Idx), u"ByName"));
    A.SetAccess(tatIndex, ByName, false);
    ASSERT_EQ(A.SetRange(ByName, u"b", u"b", u','), 0);
    Turns.Wait(0);
    for (int16_t R = A.First(); R == 0; R = A.Next()) {
      std::string Name;
      A.GetAsString(2, Name);
      EXPECT_EQ(Name, "b") << "record " << A.RecordNo();
      Seen.push_back(A.RecordNo());
      Turns.Pass(0);
      Turns.Wait(0);
    }
  }
  Catalog.Close();
}

void RunRangeWriter(TTableFolder& F, const std::u16string& File, TTurns& Turns, int32_t RenamedRecordNo) {
  const TFinishAtEnd Finish{Turns, 1};
  TCvxServices S(51);
  SetUpSession(S, F, 1);
  TCvxCatalog Catalog(&S);
  Catalog.SetLocation(Utf8ToUtf16(F.Path.string()));
  Catalog.Open();
  {
    const TCvxRltnIdx Idx = Catalog.TryOpenTable(File, u"", kAllRights, true, false);
    ASSERT_GT(Idx, 0);
    TCvxAccessor A(Catalog.GetRelation(Idx), u"writer");
    for (int32_t Round = 0; Round < 40; ++Round) {
      Turns.Wait(1);
      if (Turns.Finished(0)) break;
      if (Round == 1) {
        ASSERT_EQ(A.GotoRecord(RenamedRecordNo), 0);
        ASSERT_EQ(A.Edit(), 0);
        A.SetAsStringA(2, "c", false);
      } else {
        ASSERT_EQ(A.Append(), 0);
        A.SetAsStringA(2, Round % 2 == 0 ? "b" : Round % 4 == 1 ? "a" : "c", false);
      }
      ASSERT_EQ(A.Post(), 0) << Utf16ToUtf8(S.LastErrorMsg());
      // Rows before the walk's position split the leaves it stands in.
      for (int32_t I = 0; Round < 6 && I < 40; ++I) {
        ASSERT_EQ(A.Append(), 0);
        A.SetAsStringA(2, "a", false);
        ASSERT_EQ(A.Post(), 0) << Utf16ToUtf8(S.LastErrorMsg());
      }
      Turns.Pass(1);
    }
  }
  Catalog.Close();
}

TEST(CvxBaseTableWritersTest, RangeWalkMeetsCommitsBetweenItsSteps) {
  for (const TWritersCase& C : kCases) {
    SCOPED_TRACE(C.Label);
    TTableFolder F;
    const std::u16string File = CounterFile(C.Level);
    TCvxServices& S = F.NewSession();
    ASSERT_TRUE(CreateTable(F, S, File, C.Level, {{C.IdName, ctRecordId, 1}, {u"Name", ctString, 20}}));
    int32_t LastSeed = 0;
    {
      auto T = TryOpen(S, File);
      ASSERT_NE(T, nullptr);
      ASSERT_GE(T->CreateUserIndex(u"ByName", u"Name", false, 0, nullptr), 0);
      for (const char* Name : {"a", "b", "b", "c", "b", "b", "a", "b"}) {
        const int32_t No = Append(*T, Name);
        ASSERT_GT(No, 0);
        if (std::string(Name) == "b") LastSeed = No;
      }
    }
    TTurns Turns;
    std::vector<int32_t> Seen;
    std::thread Writer([&] { RunRangeWriter(F, File, Turns, LastSeed); });
    RunRangeReader(F, File, Turns, Seen);
    Writer.join();
    EXPECT_TRUE(std::is_sorted(Seen.begin(), Seen.end()) && std::adjacent_find(Seen.begin(), Seen.end()) == Seen.end());
    // What the walk met is every row named "b" once the writer is done.
    auto T = TryOpen(F.NewSession(), File);
    ASSERT_NE(T, nullptr);
    std::vector<int32_t> Named;
    for (int32_t No = T->GetFirstRecordNo(); No > 0; No = T->GetNextRecordNo(No))
      if (NameOf(*T, No) == "b") Named.push_back(No);
    std::sort(Named.begin(), Named.end());
    EXPECT_EQ(Seen, Named);
    EXPECT_GT(Seen.size(), 6u) << "no appended row met";
  }
}

// Two sessions take turns at every step, each step a read of the counter or
// a committed increment: every read meets the last commit exactly, the
// other session's just before it and its own after a commit alike.
struct TSharedCounter {
  std::atomic<int32_t> Expected{0};
  std::atomic<int32_t> Mismatches{0};
  std::atomic<bool> ReaderIn{false};
  std::atomic<bool> Walking{false};
  std::atomic<int64_t> Steps{0};
  std::atomic<int32_t> Seen{0};
};

template <class T>
T* SharedMemory() {
  void* Memory = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return new (Memory) T();
}

// A session with its own catalog on the counter table, for one side.
struct TCounterSession {
  TCvxServices S;
  TCvxCatalog Catalog;
  std::unique_ptr<TCvxAccessor> A;
  TCvxIndexNo ByName = 0;
  TCounterSession(TTableFolder& F, const TWritersCase& C, int Me) : S(static_cast<uint16_t>(50 + Me)), Catalog(&S) {
    SetUpSession(S, F, Me);
    Catalog.SetLocation(Utf8ToUtf16(F.Path.string()));
    Catalog.Open();
    const TCvxRltnIdx Idx = Catalog.TryOpenTable(CounterFile(C.Level), u"", kAllRights, true, false);
    if (Idx <= 0) return;
    A = std::make_unique<TCvxAccessor>(Catalog.GetRelation(Idx), u"side");
    ByName = static_cast<TCvxIndexNo>(GetIndexNo(*Catalog.GetRelation(Idx), u"ByName"));
  }
  ~TCounterSession() {
    A.reset();
    Catalog.Close();
  }
  // The counter's value, -1 when it cannot be read.
  int32_t Read() {
    int32_t Value = -1;
    if (A->LocateRecord(ByName, u"counter", u',') != 1 || !A->ReadInt32(3, Value)) return -1;
    return Value;
  }
  bool CommitIncrement() {
    if (Catalog.BeginTransaction() != 0) return false;
    int32_t Value = 0;
    const bool Done = A->LocateRecord(ByName, u"counter", u',') == 1 && A->Edit() == 0 && A->ReadInt32(3, Value) &&
                      (A->WriteInt32(3, Value + 1, false), A->Post() == 0);
    return Catalog.EndTransaction(Done) == 0 && Done;
  }
  // Appends Count rows and sets Value of every row but the counter to Value
  // (a new one each time), so that the commit changes every page of the data
  // file.
  bool CommitEveryRow(int32_t Count, int32_t Value) {
    if (Catalog.BeginTransaction() != 0) return false;
    bool Done = true;
    for (int32_t No = 0; No < Count && Done; ++No)
      Done = A->Append() == 0 && A->SetAsStringA(2, "r" + std::to_string(Value) + "." + std::to_string(No), false) == 0 &&
             A->Post() == 0;
    std::string Name;
    for (int16_t Step = Done ? A->First() : -1; Step == 0 && Done; Step = A->Next())
      Done = A->GetAsString(2, Name) >= 0 &&
             (Name == "counter" || (A->Edit() == 0 && (A->WriteInt32(3, Value, false), A->Post() == 0)));
    return Catalog.EndTransaction(Done) == 0 && Done;
  }
};

// Each round is a synced commit per side.
int32_t TurnRounds() { return LongForm() ? 200 : 8; }

void RunTurnTaker(TTableFolder& F, const TWritersCase& C, int Me, TTurns& Turns, TSharedCounter& Shared) {
  const TFinishAtEnd Finish{Turns, Me};
  TCounterSession Side(F, C, Me);
  if (!Side.A) return Turns.FailureCode(Me).store(Side.S.LastErrorCode() ? Side.S.LastErrorCode() : -1);
  // Reads and commits in a cycle of three, the sides a step apart.
  for (int32_t Step = 0; Step < 3 * TurnRounds(); ++Step) {
    Turns.Wait(Me);
    if ((Step + Me) % 3 == 1) {
      if (!Side.CommitIncrement()) return Turns.FailureCode(Me).store(Side.S.LastErrorCode() ? Side.S.LastErrorCode() : -1);
      ++Shared.Expected;
      ++Turns.Posted(Me);
    } else if (Side.Read() != Shared.Expected.load()) {
      ++Shared.Mismatches;
    }
    Turns.Pass(Me);
  }
}

class CvxBaseTableTurnsKindTest : public ::testing::TestWithParam<TWritersCase> {};

// Side 1 in a forked process, side 0 in this one; then every side must have
// run all its rounds without a failure.
template <class F>
void TakeTurnsInTwoProcesses(TTurns& Turns, F Side) {
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    Side(1);
    _exit(0);
  }
  Side(0);
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  for (int Me = 0; Me < 2; ++Me) {
    EXPECT_EQ(Turns.FailureCode(Me).load(), 0) << "side " << Me;
    EXPECT_EQ(Turns.Posted(Me).load(), TurnRounds()) << "side " << Me;
  }
}

TEST_P(CvxBaseTableTurnsKindTest, ReadsMeetEveryCommitOfEitherSide) {
  const TWritersCase& C = GetParam();
  TTableFolder Folder;
  CreateCounterTable(Folder, C);
  TTurns Turns;
  TSharedCounter* Shared = SharedMemory<TSharedCounter>();
  TakeTurnsInTwoProcesses(Turns, [&](int Me) { RunTurnTaker(Folder, C, Me, Turns, *Shared); });
  EXPECT_EQ(Shared->Mismatches.load(), 0);
  EXPECT_EQ(Shared->Expected.load(), 2 * TurnRounds());
  munmap(Shared, sizeof(TSharedCounter));
}

namespace {
// What is wrong with the page images file at Path as a commit left it: its
// images not ending where the trailer starts, another CRC, or the mark not
// cleared; empty when it is right or gone.
std::string ImagesFault(const std::filesystem::path& Path) {
  if (!std::filesystem::exists(Path)) return "";
  std::ifstream In(Path, std::ios::binary);
  const std::vector<uint8_t> B((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (B.size() < 32) return "a file of " + std::to_string(B.size()) + " bytes";
  const int32_t TrailerAt = static_cast<int32_t>(B.size() - 8);
  int32_t At = 24;
  for (int32_t No = 0, Count = TkqMemory::ReadInt32(B.data(), 8); No < Count && At + 12 <= TrailerAt; ++No) {
    const int32_t Size = TkqMemory::ReadInt32(B.data(), At + 8);
    if (Size <= 0) return "image " + std::to_string(No) + " of " + std::to_string(Size) + " bytes";
    At += 12 + Size;
  }
  if (At != TrailerAt) return "the images end at " + std::to_string(At) + ", the trailer at " + std::to_string(TrailerAt);
  if (static_cast<uint32_t>(TkqMemory::ReadInt32(B.data(), TrailerAt)) != Crc32(0, B.data(), static_cast<size_t>(TrailerAt)))
    return "another CRC";
  if (TkqMemory::ReadInt32(B.data(), TrailerAt + 4) != 0) return "the mark stands";
  return "";
}

// Side 0 commits an increment, side 1 rows and a change of every row, so
// that their page images differ in size; every other round a side commits
// twice, the second time on the files its first commit kept, and every third
// round it first deletes the log and images files the other kept (as a
// recovery that finds them void does). After each commit the log is void and
// the images file whole, its mark cleared, whichever side wrote it last.
void RunKeptFilesSide(TTableFolder& F, const TWritersCase& C, int Me, TTurns& Turns, TSharedCounter& Shared) {
  const TFinishAtEnd Finish{Turns, Me};
  TCounterSession Side(F, C, Me);
  if (!Side.A) return Turns.FailureCode(Me).store(Side.S.LastErrorCode() ? Side.S.LastErrorCode() : -1);
  const std::string Log = C.Level >= 6 ? "counter.cvxr" : "counter.tra";
  const std::string Images = C.Level >= 6 ? "counter.cvxp" : "counter.tpi";
  for (int32_t Round = 0; Round < TurnRounds(); ++Round) {
    Turns.Wait(Me);
    if (Round % 3 == 2) {
      std::error_code Ignored;
      std::filesystem::remove(F.Path / Log, Ignored);
      std::filesystem::remove(F.Path / Images, Ignored);
    }
    for (int32_t Commit = 0; Commit <= Round % 2; ++Commit) {
      if (!(Me == 0 ? Side.CommitIncrement() : Side.CommitEveryRow(20, 2 * Round + Commit)))
        return Turns.FailureCode(Me).store(Side.S.LastErrorCode() ? Side.S.LastErrorCode() : -1);
      if (Me == 0) ++Shared.Expected;
      if (!F.LogIsVoid(Log) || !ImagesFault(F.Path / Images).empty() || Side.Read() != Shared.Expected.load()) {
        std::fprintf(stderr, "side %d round %d: log void %d, images: %s\n", Me, Round, F.LogIsVoid(Log) ? 1 : 0,
                     ImagesFault(F.Path / Images).c_str());
        ++Shared.Mismatches;
      }
    }
    ++Turns.Posted(Me);
    Turns.Pass(Me);
  }
}
}  // namespace

TEST_P(CvxBaseTableTurnsKindTest, CommitsByTurnsLeaveTheKeptFilesWhole) {
  const TWritersCase& C = GetParam();
  TTableFolder Folder;
  CreateCounterTable(Folder, C);
  TTurns Turns;
  TSharedCounter* Shared = SharedMemory<TSharedCounter>();
  TakeTurnsInTwoProcesses(Turns, [&](int Me) { RunKeptFilesSide(Folder, C, Me, Turns, *Shared); });
  EXPECT_EQ(Shared->Mismatches.load(), 0);
  EXPECT_EQ(Shared->Expected.load(), TurnRounds() + TurnRounds() / 2);
  munmap(Shared, sizeof(TSharedCounter));
}

// A session that goes on reading after its own commit holds the table's
// lock at read level once the delayed lowering is due: another process's
// read gets in while the walk goes on, which a write lock kept up by every
// read's end would hold off for the whole walk.
TEST_P(CvxBaseTableTurnsKindTest, ReadsAfterAnOwnCommitLetOtherReadersIn) {
  const TWritersCase& C = GetParam();
  TTableFolder Folder;
  CreateCounterTable(Folder, C);
  TSharedCounter* Shared = SharedMemory<TSharedCounter>();
  // The delayed lowering comes within some ten thousand steps of the walk;
  // a write lock kept up by the walk's reads held the other reader off for
  // hundreds of thousands, until one of the random early releases.
  constexpr int64_t kMaxSteps = 100000;
  pid_t Walker = fork();
  ASSERT_GE(Walker, 0);
  if (Walker == 0) {
    TCounterSession Side(Folder, C, 0);
    if (!Side.A || !Side.CommitIncrement()) _exit(2);
    Shared->Walking.store(true);
    int64_t Step = 0;
    while (!Shared->ReaderIn.load() && Step < 50 * kMaxSteps) {
      if (Side.Read() != 1) ++Shared->Mismatches;
      ++Step;
    }
    Shared->Steps.store(Step);
    _exit(0);
  }
  {
    TCounterSession Side(Folder, C, 1);
    ASSERT_NE(Side.A, nullptr);
    while (!Shared->Walking.load()) usleep(20);
    EXPECT_EQ(Side.Read(), 1) << Utf16ToUtf8(Side.S.LastErrorMsg());
    Shared->ReaderIn.store(true);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Walker, &Status, 0), Walker);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  EXPECT_LT(Shared->Steps.load(), kMaxSteps) << "the other reader was held off by the walk";
  EXPECT_EQ(Shared->Mismatches.load(), 0);
  munmap(Shared, sizeof(TSharedCounter));
}

// A process that reads without pause from the moment it had the table to
// itself gives way to a writer that came later, at once and at every commit
// (the writer's time-out is short, which a reader that never asks whether
// anybody waits runs out), and each of its reads, a search of the index for
// the row, meets every commit that ended before the read began. The sides
// take turns at every commit: the writer waits until the reader has met it.
TEST_P(CvxBaseTableTurnsKindTest, ASteadyReaderGivesWayToALaterWriter) {
  const TWritersCase& C = GetParam();
  TTableFolder Folder;
  CreateCounterTable(Folder, C);
  TSharedCounter* Shared = SharedMemory<TSharedCounter>();
  constexpr int32_t kCommits = 6;
  pid_t Reader = fork();
  ASSERT_GE(Reader, 0);
  if (Reader == 0) {
    TCounterSession Side(Folder, C, 0);
    if (!Side.A) _exit(2);
    int64_t Step = 0;
    while (!Shared->ReaderIn.load() && ++Step < 3000000) {
      const int32_t Before = Shared->Expected.load();
      const int32_t Value = Side.Read();
      if (Value < Before) ++Shared->Mismatches;
      Shared->Seen.store(Value);
      Shared->Walking.store(true);
      if (Value >= kCommits) break;
    }
    Shared->Steps.store(Step);
    _exit(0);
  }
  {
    while (!Shared->Walking.load() && Shared->Steps.load() == 0) usleep(20);
    TCounterSession Side(Folder, C, 1);
    EXPECT_NE(Side.A, nullptr);
    Side.S.SetLockingTimeout(2000);
    for (int32_t Commit = 1; Side.A && Commit <= kCommits; ++Commit) {
      if (!Side.CommitIncrement()) {
        ADD_FAILURE() << "commit " << Commit << ": " << Utf16ToUtf8(Side.S.LastErrorMsg());
        break;
      }
      Shared->Expected.store(Commit);
      while (Shared->Seen.load() < Commit && Shared->Steps.load() == 0) usleep(20);
    }
  }
  Shared->ReaderIn.store(true);
  int Status = 0;
  ASSERT_EQ(waitpid(Reader, &Status, 0), Reader);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  EXPECT_EQ(Shared->Mismatches.load(), 0);
  EXPECT_EQ(Shared->Seen.load(), kCommits);
  munmap(Shared, sizeof(TSharedCounter));
}

// Two processes take turns at every step over a table of many pages: each
// step reads every row, then commits a new value into one row, so that each
// read follows the other's commit. The rows changed lie anywhere in the
// data file's tiles, while the rest of each tile stays as the reader cached
// it: every row must read as the last commit left it, none as a cached tile
// or half of one held it before.
constexpr int32_t kSpreadRows = 1500;

struct TSpreadModel {
  std::atomic<int32_t> Values[kSpreadRows];
  std::atomic<int32_t> Mismatches{0};
  std::atomic<int32_t> RowsRead{0};
};

std::string SpreadName(int32_t Row) { return "r" + std::to_string(10000 + Row); }

void RunSpreadSide(TTableFolder& F, const TWritersCase& C, int Me, TTurns& Turns, TSpreadModel& Model) {
  const TFinishAtEnd Finish{Turns, Me};
  TCounterSession Side(F, C, Me);
  if (!Side.A) return Turns.FailureCode(Me).store(Side.S.LastErrorCode() ? Side.S.LastErrorCode() : -1);
  for (int32_t Step = 0; Step < TurnRounds(); ++Step) {
    Turns.Wait(Me);
    for (int16_t At = Side.A->First(); At == 0; At = Side.A->Next()) {
      std::string Name;
      int32_t Value = 0;  // a row never written holds no value
      if (Side.A->GetAsString(2, Name) != 1 || Name.size() != 6) continue;
      if (!Side.A->ReadInt32(3, Value)) Value = 0;
      ++Model.RowsRead;
      if (Model.Values[std::stoi(Name.substr(1)) - 10000].load() != Value) ++Model.Mismatches;
    }
    const int32_t Row = (Step * 7919 + Me * 104729) % kSpreadRows;
    const int32_t Value = 2 * Step + Me + 1;
    const bool Done = Side.Catalog.BeginTransaction() == 0 &&
                      Side.A->LocateRecord(Side.ByName, Utf8ToUtf16(SpreadName(Row)), u',') == 1 &&
                      Side.A->Edit() == 0 && (Side.A->WriteInt32(3, Value, false), Side.A->Post() == 0);
    if (Side.Catalog.EndTransaction(Done) != 0 || !Done)
      return Turns.FailureCode(Me).store(Side.S.LastErrorCode() ? Side.S.LastErrorCode() : -1);
    Model.Values[Row].store(Value);
    ++Turns.Posted(Me);
    Turns.Pass(Me);
  }
}

TEST_P(CvxBaseTableTurnsKindTest, ReadsOfManyPagesMeetEveryChangeOfTheOther) {
  const TWritersCase& C = GetParam();
  TTableFolder Folder;
  CreateCounterTable(Folder, C);
  {
    auto T = TryOpen(Folder.NewSession(), CounterFile(C.Level));
    ASSERT_NE(T, nullptr);
    for (int32_t Row = 0; Row < kSpreadRows; ++Row) ASSERT_GT(Append(*T, SpreadName(Row)), 0);
  }
  TTurns Turns;
  TSpreadModel* Model = SharedMemory<TSpreadModel>();
  TakeTurnsInTwoProcesses(Turns, [&](int Me) { RunSpreadSide(Folder, C, Me, Turns, *Model); });
  EXPECT_EQ(Model->RowsRead.load(), 2 * TurnRounds() * kSpreadRows);
  EXPECT_EQ(Model->Mismatches.load(), 0);
  munmap(Model, sizeof(TSpreadModel));
}

INSTANTIATE_TEST_SUITE_P(TableKinds, CvxBaseTableTurnsKindTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TWritersCase>& Info) {
                           return TestNamePart(Info.param.Label);
                         });

// A session that waits for a lock gives up when its locking time-out has
// passed, not after the lock file's full count of retries (about 20 s).
TEST(CvxBaseTableWritersTest, WaitingEndsWithTheLockingTimeout) {
  TTableFolder F;
  TCvxServices& A = F.NewSession();
  TCvxServices& B = F.NewSession();
  ASSERT_NE(Create(F, A, 6), nullptr);
  auto TA = TryOpen(A, PeopleFile(6));
  auto TB = TryOpen(B, PeopleFile(6));
  ASSERT_TRUE(TA && TB);
  TB->CheckUnlock(0);
  ASSERT_EQ(TA->BeginUpgrade(true), 0);
  ASSERT_EQ(TA->BeginWrite(true), 0);
  B.SetLockingTimeout(300);
  const uint32_t Start = OsTickCount();
  EXPECT_EQ(TB->BeginRead(true), -104);
  const uint32_t Waited = OsTickCount() - Start;
  EXPECT_GE(Waited, 300u);
  EXPECT_LT(Waited, 5000u);
  TA->EndWrite();
  TA->EndUpgrade();
  TA->CheckUnlock(0);
  EXPECT_EQ(TB->BeginRead(true), 0);
  TB->EndRead();
}

}  // namespace
