// Another process reads through an index, by a walk over all its keys and a
// lookup of each, while this one builds that index anew, both with small page
// caches. The builder is held at every change of the index file (its
// creation, each write and each size change), and the reader reads there
// without waiting: it reads nothing (its lock or its open refused, a read
// failed) or it finds every key where the records put it, never a key
// missing or out of place. Once the build is done the reader, its pages of
// the index cached from before, reads every key right.
// An engine index found missing inside a read lock of the session's is built
// there while no other session reads; while another process reads, the open
// is refused at once, the file left as it is, and the next open builds it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/CvxIndexFile.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/tests/CvxTableFolder.h"
#include "testing/CvxIndexFault.h"

namespace {

using namespace cvxtest;

const char16_t* const kFile = u"cards.cvxt";
constexpr int32_t kRecords = 20000;
// The page cache of each process while the build runs: small, so that the
// build writes pages out as it goes and the reader reads some pages from the
// file while it holds others.
constexpr int32_t kSmallCacheKB = 32;

char Receive(int Fd) {
  char C = 0;
  return read(Fd, &C, 1) == 1 ? C : 0;
}
void Send(int Fd, const std::string& Text) { (void)!write(Fd, Text.data(), Text.size()); }
std::string ReceiveLine(int Fd) {
  std::string Line;
  for (char C = Receive(Fd); C != 0 && C != '\n'; C = Receive(Fd)) Line += C;
  return Line;
}

// The operating system's file system that calls the hold set before every
// change of a file whose name ends in Suffix: its creation (after it), each
// write and each size change. Engine threads may write too.
class THoldingFileSystem : public TkqOSFileSystem {
 public:
  THoldingFileSystem(const std::u16string& BaseDir, std::u16string Suffix) : FSuffix(std::move(Suffix)) {
    SetBaseDirectory(BaseDir);
  }
  void SetHold(std::function<void()> Hold) {
    std::lock_guard<std::mutex> Guard(FMutex);
    FHold = std::move(Hold);
  }

  int32_t CreateFile(const std::u16string& FilePath) override {
    const int32_t Handle = TkqOSFileSystem::CreateFile(FilePath);
    Note(Handle, FilePath);
    Pause(Handle);
    return Handle;
  }
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override {
    const int32_t Handle = TkqOSFileSystem::OpenFile(FilePath, Mode);
    Note(Handle, FilePath);
    return Handle;
  }
  void CloseFile(int32_t Handle) override {
    Note(Handle, u"");
    TkqOSFileSystem::CloseFile(Handle);
  }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    Pause(Handle);
    return TkqOSFileSystem::FileWrite(Handle, Pos, Data, Count);
  }
  bool FileWritePieces(int32_t Handle, const TkqWritePiece* Pieces, int32_t Count) override {
    Pause(Handle);
    return TkqOSFileSystem::FileWritePieces(Handle, Pieces, Count);
  }
  void SetFileSize(int32_t Handle, int64_t Size) override {
    Pause(Handle);
    TkqOSFileSystem::SetFileSize(Handle, Size);
  }

 private:
  void Note(int32_t Handle, const std::u16string& FilePath) {
    if (Handle < 0) return;
    const bool Held = FilePath.size() >= FSuffix.size() && !FSuffix.empty() &&
                      std::equal(FSuffix.rbegin(), FSuffix.rend(), FilePath.rbegin(),
                                 [](char16_t A, char16_t B) { return std::towlower(A) == std::towlower(B); });
    std::lock_guard<std::mutex> Guard(FMutex);
    if (Held) FHeld.insert(Handle);
    else FHeld.erase(Handle);
  }
  void Pause(int32_t Handle) {
    std::function<void()> Hold;
    {
      std::lock_guard<std::mutex> Guard(FMutex);
      if (FHeld.count(Handle) > 0) Hold = FHold;
    }
    if (Hold) Hold();
  }

  std::u16string FSuffix;
  std::mutex FMutex;
  std::function<void()> FHold;
  std::set<int32_t> FHeld;
};

// This process's page cache shrunk to about KB kilobytes for a scope.
class TSmallCache {
 public:
  explicit TSmallCache(int32_t KB) : FShrunk(std::max(0, GetPageManager().CacheLimit() / 1024 - KB)) {
    GetPageManager().UnregisterClient(0, FShrunk);
  }
  ~TSmallCache() { GetPageManager().RegisterClient(0, FShrunk); }
  TSmallCache(const TSmallCache&) = delete;
  TSmallCache& operator=(const TSmallCache&) = delete;

 private:
  int32_t FShrunk;
};

void SetUpSession(TCvxServices& S, TkqFileSystem& Fs, uint32_t Station) {
  S.SetDataFileSystem(&Fs);
  S.SetOSFileSystem(&Fs);
  S.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
  S.SetStationId(Station);
}

// The number of card K: all different, not in record order.
int32_t NrOf(int32_t K) { return (K * 7919) % 100003; }

// The cards table with its ByNr index, made before its records, so that the
// index's pages are those of single inserts and a build lays them out anew.
void CreateCards(TTableFolder& F) {
  TCvxServices& S = F.NewSession();
  ASSERT_TRUE(CreateTable(F, S, kFile, 6, {{u"Nr", ctLongInt}, {u"Kind", ctString, 8}}));
  auto T = TryOpen(S, kFile);
  ASSERT_NE(T, nullptr);
  ASSERT_GE(T->CreateUserIndex(u"ByNr", u"Nr", false, 0, nullptr), 0);
  for (int32_t K = 0; K < kRecords; ++K) ASSERT_GT(AppendCard(*T, NrOf(K), K % 2 == 0 ? "a" : "b"), 0);
  T->Close();
}

TCvxIndexNo ByNrIndexNo(TCvxBaseTable& T) {
  for (int16_t No = 0; No < T.IndexCount(); ++No)
    if (TCvxIndexFile* File = T.GetIndexFile(static_cast<TCvxIndexNo>(No)); File && File->IsSameName(u"ByNr"))
      return static_cast<TCvxIndexNo>(No);
  return -2;
}

// The reader of the other process, on the table it opens at its first read.
// Model holds the record numbers in the index's order. A read walks all keys
// and looks every one up.
class TReader {
 public:
  TReader(TCvxServices& S, std::vector<int32_t> Model) : FS(S), FModel(std::move(Model)) {}
  ~TReader() {
    if (FT) FT->Close();
  }

  // Empty when every key was where the records put it. A step asks for its
  // lock without waiting: "locked" when it was refused.
  std::string Read(bool Wait) {
    if (std::string Refused = Open(); !Refused.empty()) return Refused;
    if (FT->BeginRead(Wait) != 0) return Wait ? "no read lock" : "locked";
    std::string Fault = Guarded([&] {
      FPos = -1;
      std::string Text;
      for (size_t k = 0; k < FModel.size() && Text.empty(); ++k) Text = WalkOn();
      TCvxIndexFile& File = *FT->GetIndexFile(FNo);
      if (Text.empty() && File.Naechster_Index(FWalked.get()) != 1) Text = "a key after the last";
      for (size_t k = 0; k < FModel.size() && Text.empty(); ++k) Text = LookUp(k);
      if (Text.empty() && File.ItemCount() != static_cast<int32_t>(FModel.size()))
        Text = "count " + std::to_string(File.ItemCount());
      return Text;
    });
    FT->EndRead();
    FT->CheckUnlock(0);
    return Fault;
  }

 private:
  // Empty once the table is open; "locked" when a lock its open needs was refused.
  std::string Open() {
    if (FT) return "";
    FS.ClearLastError();
    FT = TryOpen(FS, kFile);
    if (!FT) return std::abs(FS.LastErrorCode()) == 104 ? "locked" : "no table: " + Utf16ToUtf8(FS.LastErrorMsg());
    FT->CheckUnlock(0);
    FNo = ByNrIndexNo(*FT);
    FRec.resize(static_cast<size_t>(FT->RecordSize()));
    return "";
  }
  template <typename F>
  std::string Guarded(F&& Body) {
    try {
      if (!CheckIndexOpen(*FT, FNo, true)) return "the index does not open: " + Utf16ToUtf8(FS.LastErrorMsg());
      if (!FWalked) {
        FWalked = std::make_unique<TCvxLongIndexInfo>();
        FMade = std::make_unique<TCvxLongIndexInfo>();
      }
      return Body();
    } catch (const ECvxEngine& E) {
      return "raised " + std::to_string(E.Code());
    }
  }
  // The key of record RecNo in FMade: its size, negative when unreadable.
  int16_t MakeKey(int32_t RecNo) {
    if (FT->ReadRecord(RecNo, FRec.data()) != 0) return -1;
    return CalcIndexInfo(*FT, FRec.data(), *FT->GetIndexFile(FNo)->IndexDef(), RecNo, *FMade);
  }
  std::string WalkOn() {
    TCvxIndexFile& File = *FT->GetIndexFile(FNo);
    const bool First = FPos < 0;
    const int16_t R = First ? File.Erster_Index(FWalked.get()) : File.Naechster_Index(FWalked.get());
    const int32_t At = First ? 0 : FPos + 1;
    const std::string Where = "walk at " + std::to_string(At) + ": ";
    if (R != 0) return Where + "answer " + std::to_string(R);
    const int32_t RecNo = FModel[static_cast<size_t>(At)];
    if (FWalked->DateiVerweis != RecNo) return Where + "record " + std::to_string(FWalked->DateiVerweis);
    const int16_t Size = MakeKey(RecNo);
    if (Size < 0 || std::memcmp(FWalked.get(), FMade.get(), sizeof(int32_t) + static_cast<size_t>(Size)) != 0)
      return Where + "not its record's key";
    FPos = At;
    return "";
  }
  std::string LookUp(size_t At) {
    const int32_t RecNo = FModel[At];
    const std::string Where = "lookup of record " + std::to_string(RecNo) + ": ";
    if (MakeKey(RecNo) < 0) return Where + "unreadable";
    const int16_t R = FT->GetIndexFile(FNo)->Suche_Index(FMade.get());
    if (R != 0) return Where + "answer " + std::to_string(R);
    if (FMade->DateiVerweis != RecNo) return Where + "record " + std::to_string(FMade->DateiVerweis);
    return "";
  }

  TCvxServices& FS;
  std::unique_ptr<TCvxBaseTable> FT;
  TCvxIndexNo FNo = -2;
  std::vector<int32_t> FModel;
  std::vector<uint8_t> FRec;
  std::unique_ptr<TCvxLongIndexInfo> FWalked, FMade;
  int32_t FPos = -1;
};

// The other process: answers a line for every 's' (a step, which does not
// wait for its lock) and 'c' (a check, which does),
// "=" and the fault, if any, and a first one when it is ready. A lock it
// cannot have is refused at once, as the builder waits for the answer.
int RunReader(TTableFolder& F, int In, int Out) {
  TCvxServices CS(9);
  SetUpSession(CS, F.FileSystem, 999);
  CS.SetLockingTimeout(1);
  GetPageManager().RegisterClient(9, kSessionCacheKB);
  const TSmallCache Small(kSmallCacheKB);
  std::vector<std::pair<int32_t, int32_t>> Order;
  for (int32_t K = 0; K < kRecords; ++K) Order.emplace_back(NrOf(K), K + 1);
  std::sort(Order.begin(), Order.end());
  std::vector<int32_t> Model;
  for (const auto& [Nr, RecNo] : Order) Model.push_back(RecNo);
  TReader Reader(CS, Model);
  Send(Out, "=\n");
  for (char C = Receive(In); C == 's' || C == 'c'; C = Receive(In))
    Send(Out, "=" + Reader.Read(C == 'c') + "\n");
  return 0;
}

struct TReaderProcess {
  int ToChild[2] = {-1, -1}, ToParent[2] = {-1, -1};
  pid_t Pid = -1;

  // Empty once the reader is ready.
  std::string Start(TTableFolder& F) {
    if (pipe(ToChild) != 0 || pipe(ToParent) != 0) return "no pipe";
    Pid = fork();
    if (Pid < 0) return "no fork";
    if (Pid == 0) {
      close(ToChild[1]);
      close(ToParent[0]);
      _exit(RunReader(F, ToChild[0], ToParent[1]));
    }
    close(ToChild[0]);
    close(ToParent[1]);
    return Answer();
  }
  std::string Ask(char What) {
    Send(ToChild[1], std::string(1, What));
    return Answer();
  }
  std::string Answer() {
    const std::string Line = ReceiveLine(ToParent[0]);
    return Line.empty() || Line[0] != '=' ? "no answer" : Line.substr(1);
  }
  bool End() {
    close(ToChild[1]);
    int Status = 0;
    const bool Ended = waitpid(Pid, &Status, 0) == Pid && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
    close(ToParent[0]);
    return Ended;
  }
};

// A step's answer that tells it read nothing: its lock refused, the table or
// the index not opened, a read that failed.
bool ClearError(const std::string& Answer) {
  for (const char* Start : {"locked", "no table", "the index does not open", "raised"})
    if (Answer.rfind(Start, 0) == 0) return true;
  return false;
}

// ReaderOpen: the reader has the table open, the index's pages cached, when
// the build starts; else it opens the table at its first step. A new file is
// made only while no other handle has the old one open, so the build of one
// index anew meets a reader that opens the table meanwhile.
struct TBuildCase {
  const char* Name;
  bool ReaderOpen;
  std::function<int16_t(TCvxBaseTable& T, TCvxIndexNo No)> Build;
};

TEST(CvxBaseTableIndexBuildReader, AReaderInAnotherProcessNeverMeetsAHalfBuiltIndex) {
  const std::vector<TBuildCase> Cases = {
      {"the build of one index anew", false,
       [](TCvxBaseTable& T, TCvxIndexNo No) {
         // As a changed definition is built: the file closed, the definition set again.
         TCvxIndexFile& File = *T.GetIndexFile(No);
         auto Def = std::make_unique<TCvxSortDef>(*File.IndexDef());
         File.Close(true);
         File.SetIndexDefinition(std::move(Def));
         return ErzeugeIndexFile(T, No, 0, false, nullptr);
       }},
      {"the rebuild of every index", true, [](TCvxBaseTable& T, TCvxIndexNo) { return T.RegenIndex(nullptr); }},
  };
  for (const TBuildCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTableFolder F;
    CreateCards(F);
    TReaderProcess Reader;
    ASSERT_EQ(Reader.Start(F), "");
    if (Case.ReaderOpen) {
      ASSERT_EQ(Reader.Ask('c'), "");
    }
    THoldingFileSystem Holding(F.Temp.Dir(), u".cvxi");
    TCvxServices S(3);
    SetUpSession(S, Holding, 300);
    GetPageManager().RegisterClient(3, kSessionCacheKB);
    {
      auto T = TryOpen(S, kFile);
      ASSERT_NE(T, nullptr);
      const TCvxIndexNo No = ByNrIndexNo(*T);
      ASSERT_GE(No, 0);
      T->CheckUnlock(0);
      std::vector<std::string> Faults;
      int32_t Holds = 0;
      std::mutex Asking;
      Holding.SetHold([&] {
        std::lock_guard<std::mutex> Guard(Asking);
        ++Holds;
        const std::string Answer = Reader.Ask('s');
        if (!Answer.empty() && !ClearError(Answer)) Faults.push_back("hold " + std::to_string(Holds) + ": " + Answer);
      });
      int16_t Built = 0;
      {
        const TSmallCache Small(kSmallCacheKB);
        Built = Case.Build(*T, No);
        T->CheckUnlock(0);
      }
      Holding.SetHold(nullptr);
      EXPECT_EQ(Built, 0) << Utf16ToUtf8(S.LastErrorMsg());
      EXPECT_GT(Holds, 2);
      EXPECT_EQ(Faults, std::vector<std::string>{});
      EXPECT_EQ(Reader.Ask('c'), "");
      T->Close();
    }
    GetPageManager().UnregisterClient(3, kSessionCacheKB);
    EXPECT_TRUE(Reader.End());
  }
}

TEST(CvxBaseTableIndexBuildReader, AnEngineIndexMissingInsideAReadIsBuiltThereUnlessAnotherProcessReads) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  ASSERT_NE(Create(F, S, 6), nullptr);
  auto T = TryOpen(S, PeopleFile(6));
  ASSERT_NE(T, nullptr);
  for (int32_t K = 0; K < 200; ++K) ASSERT_GT(Append(*T, "n" + std::to_string(K)), 0);
  const TCvxIndexNo No = T->InrIndexNo();
  ASSERT_GE(No, 0);
  TCvxIndexFile& File = *T->GetIndexFile(No);
  const std::u16string Name = File.FileName();
  const std::filesystem::path Path = F.Path / Utf16ToUtf8(Name.substr(Name.find_last_of(u"/\\") + 1));
  for (const bool OtherReads : {false, true}) {
    SCOPED_TRACE(OtherReads ? "another process reads" : "nobody else reads");
    File.Close(false);
    T->CheckUnlock(0);
    int ToChild[2], ToParent[2];
    ASSERT_EQ(pipe(ToChild), 0);
    ASSERT_EQ(pipe(ToParent), 0);
    pid_t Pid = -1;
    // The other process opens the table while the file is there (its open
    // would build it otherwise) and reads once the file is gone.
    if (OtherReads) {
      Pid = fork();
      ASSERT_GE(Pid, 0);
      if (Pid == 0) {
        close(ToChild[1]);
        close(ToParent[0]);
        TCvxServices CS(9);
        SetUpSession(CS, F.FileSystem, 999);
        GetPageManager().RegisterClient(9, kSessionCacheKB);
        auto Other = TryOpen(CS, PeopleFile(6));
        Send(ToParent[1], Other ? "o" : "f");
        const bool Reads = Other && Receive(ToChild[0]) == 'r' && Other->BeginRead(true) == 0;
        Send(ToParent[1], Reads ? "r" : "f");
        Receive(ToChild[0]);
        if (Reads) Other->EndRead();
        if (Other) Other->Close();
        _exit(Reads ? 0 : 1);
      }
      ASSERT_EQ(Receive(ToParent[0]), 'o');
    }
    ASSERT_TRUE(std::filesystem::remove(Path));
    if (OtherReads) {
      Send(ToChild[1], "r");
      ASSERT_EQ(Receive(ToParent[0]), 'r');
    }
    ASSERT_EQ(T->BeginRead(true), 0);
    const int16_t Opened = OpenIndex(*T, No);
    const bool Exists = std::filesystem::exists(Path);
    T->EndRead();
    T->CheckUnlock(0);
    if (OtherReads) {
      Send(ToChild[1], "e");
      int Status = 0;
      EXPECT_EQ(waitpid(Pid, &Status, 0), Pid);
      EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
      EXPECT_LT(Opened, 0);
      EXPECT_FALSE(File.IsOpen);
      EXPECT_FALSE(File.IsLost);
      EXPECT_FALSE(Exists);
      EXPECT_EQ(OpenIndex(*T, No), 0) << Utf16ToUtf8(S.LastErrorMsg());
      T->CheckUnlock(0);
    } else {
      EXPECT_EQ(Opened, 0) << Utf16ToUtf8(S.LastErrorMsg());
    }
    for (int Fd : {ToChild[0], ToChild[1], ToParent[0], ToParent[1]}) close(Fd);
    EXPECT_EQ(IndexFault(*T), "");
    T->CheckUnlock(0);
  }
  T->Close();
}

}  // namespace
