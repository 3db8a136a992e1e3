// An engine index whose file is missing or damaged is built anew when it
// opens. A build that meets a passing failure (a failed read, write or
// create, a full disk, a failing read of the lock file) answers it and leaves
// the index to be built at the next call: once the fault is lifted, this
// session and another process find every record under it, another process's
// record added before the build too. The same holds for the build that the
// table's open makes of an engine index whose file is missing, and for one
// removed while the table opens. A whole file is never built anew: a failed
// read, open or allocation of its open leaves it as it was to the next call.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/CvxIndexFile.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/tests/CvxTableFolder.h"
#include "testing/CvxIndexFault.h"
#include "testing/FailingAllocation.h"
#include "testing/FaultFileSystem.h"
#include "testing/InAnotherProcess.h"
#include "testing/RemovingFileSystem.h"

namespace {

using namespace cvxtest;

constexpr int32_t kRecords = 300;

void SetUpSession(TCvxServices& S, TkqFileSystem& Fs, std::unique_ptr<TkqFileSystem> Locks, uint32_t Station) {
  S.SetDataFileSystem(&Fs);
  S.SetOSFileSystem(&Fs);
  S.SetLockFileSystem(std::move(Locks));
  S.SetStationId(Station);
}

// The names in record order, or what failed; what is wrong with the
// indexes comes first.
std::string Names(TCvxBaseTable& T) {
  std::string Text = IndexFault(T);
  T.CheckUnlock(0);
  if (!Text.empty()) return Text;
  if (T.BeginRead(true) != 0) return "no read lock";
  for (int32_t RecNo = 1; RecNo <= T.RecordCount(); ++RecNo) Text += NameOf(T, RecNo) + ";";
  T.EndRead();
  T.CheckUnlock(0);
  return Text;
}

std::string NamesInAnotherProcess(TTableFolder& F) {
  return InAnotherProcess([&] {
    TCvxServices CS(9);
    SetUpSession(CS, F.FileSystem, std::make_unique<TkqOSFileSystem>(), 999);
    GetPageManager().RegisterClient(9, kSessionCacheKB);
    auto T = TryOpen(CS, PeopleFile(6));
    const std::string Text = T ? Names(*T) : "the table does not open";
    if (T) T->Close();
    return Text;
  });
}

// What the index file holds before it opens: nothing, or a header that
// does not parse.
enum class TDamage { Missing, Garbled };

void Damage(const std::filesystem::path& Path, TDamage Kind) {
  if (Kind == TDamage::Missing) {
    std::filesystem::remove(Path);
    return;
  }
  std::fstream File(Path, std::ios::binary | std::ios::in | std::ios::out);
  const std::string Garble(64, '\xA5');
  File.write(Garble.data(), static_cast<std::streamsize>(Garble.size()));
}

// A fault of the Nth call of its kind, on the table's file system or on the
// lock file's; Calls answers how many calls of that kind were made.
struct TRebuildFault {
  const char* Name;
  bool OnLockFile;
  std::function<void(TFaultFileSystem&, int64_t Nth)> Plant;
  std::function<int64_t(TFaultFileSystem&)> Calls;
};

int64_t ReadCalls(TFaultFileSystem& Fs) { return Fs.Reads(); }
int64_t WriteCalls(TFaultFileSystem& Fs) { return Fs.Writes(); }

std::vector<TRebuildFault> RebuildFaults() {
  return {
      {"a read", false, [](TFaultFileSystem& Fs, int64_t Nth) { Fs.FailRead(Nth); }, ReadCalls},
      {"reads from one on", false, [](TFaultFileSystem& Fs, int64_t Nth) { Fs.FailReads(Nth, 0); }, ReadCalls},
      {"a write", false, [](TFaultFileSystem& Fs, int64_t Nth) { Fs.FailWrite(Nth); }, WriteCalls},
      {"a full disk", false, [](TFaultFileSystem& Fs, int64_t Nth) { Fs.FailWrite(Nth, 112, true); }, WriteCalls},
      {"the index file's create", false,
       [](TFaultFileSystem& Fs, int64_t Nth) {
         if (Nth == 1) Fs.FailCreate(4, u".cvxi", 1);
       },
       [](TFaultFileSystem&) { return int64_t{1}; }},
      {"a read of the lock file", true, [](TFaultFileSystem& Fs, int64_t Nth) { Fs.FailRead(Nth); }, ReadCalls},
  };
}

// The people table of level 6 made in F with kRecords rows and opened
// again in a session of its own; Expected is its rows then.
std::unique_ptr<TCvxBaseTable> MakePeople(TTableFolder& F, std::string& Expected) {
  TCvxServices& S = F.NewSession();
  auto T = Create(F, S, 6);
  if (!T) return nullptr;
  T.reset();
  T = TryOpen(S, PeopleFile(6));
  for (int32_t k = 0; T && k < kRecords; ++k)
    if (Append(*T, "n" + std::to_string(k * 7 % 1000)) <= 0) return nullptr;
  if (T) Expected = Names(*T);
  return T;
}

TEST(CvxBaseTableIndexRebuild, AFailedRebuildOfAnEngineIndexLeavesItToTheNextCall) {
  TTableFolder F;
  std::string Expected;
  {
    auto T = MakePeople(F, Expected);
    ASSERT_NE(T, nullptr);
    T->Close();
  }
  const std::vector<TRebuildFault> Faults = RebuildFaults();
  for (const TDamage Kind : {TDamage::Missing, TDamage::Garbled})
    for (const TRebuildFault& Fault : Faults) {
      SCOPED_TRACE(std::string(Kind == TDamage::Missing ? "missing, " : "garbled, ") + Fault.Name);
      int64_t Failed = 0;
      for (int64_t Nth = 1;; ++Nth) {
        SCOPED_TRACE(Nth);
        TFaultFileSystem Faulty(F.Temp.Dir());
        auto LockFs = std::make_unique<TFaultFileSystem>();
        TFaultFileSystem& Failing = Fault.OnLockFile ? *LockFs : Faulty;
        TCvxServices& S = F.NewSession();
        SetUpSession(S, Faulty, std::move(LockFs), 400);
        auto T = TryOpen(S, PeopleFile(6));
        ASSERT_NE(T, nullptr);
        const TCvxIndexNo No = T->InrIndexNo();
        ASSERT_GE(No, 0);
        TCvxIndexFile& File = *T->GetIndexFile(No);
        File.Close(false);
        T->CheckUnlock(0);
        // Another process adds a record first, so that the lock of the rebuild reads its change.
        const std::string Added = InAnotherProcess([&] {
          TCvxServices CS(9);
          SetUpSession(CS, F.FileSystem, std::make_unique<TkqOSFileSystem>(), 999);
          GetPageManager().RegisterClient(9, kSessionCacheKB);
          auto Other = TryOpen(CS, PeopleFile(6));
          const bool Done = Other && Append(*Other, "o" + std::to_string(Nth)) > 0;
          if (Other) Other->Close();
          return std::string(Done ? "" : "no record added");
        });
        ASSERT_EQ(Added, "");
        Expected += "o" + std::to_string(Nth) + ";";
        const std::u16string Path = File.FileName();
        Damage(F.Path / Utf16ToUtf8(Path.substr(Path.find_last_of(u"/\\") + 1)), Kind);
        Failing.ResetCounts();
        Fault.Plant(Failing, Nth);
        const int16_t Opened = OpenIndex(*T, No);
        const int64_t Calls = Fault.Calls(Failing);
        Failing.ClearFaults();
        T->CheckUnlock(0);
        if (!File.IsOpen) {
          ++Failed;
          EXPECT_LT(Opened, 0);
          EXPECT_FALSE(File.IsLost);
          EXPECT_EQ(OpenIndex(*T, No), 0) << Utf16ToUtf8(S.LastErrorMsg());
          T->CheckUnlock(0);
        }
        EXPECT_EQ(Names(*T), Expected);
        T->Close();
        T.reset();
        EXPECT_EQ(NamesInAnotherProcess(F), Expected);
        if (Calls < Nth) {
          EXPECT_EQ(Opened, 0);
          break;
        }
      }
      EXPECT_GT(Failed, 0);
    }
}

// The table's open builds an engine index whose file is missing. An open
// whose build meets a failure answers it and leaves no file behind that the
// next open would take for the index.
TEST(CvxBaseTableIndexRebuild, AFailedBuildAtTheOpenLeavesTheIndexToTheNextOpen) {
  TTableFolder F;
  std::string Expected;
  std::filesystem::path IndexPath;
  {
    auto T = MakePeople(F, Expected);
    ASSERT_NE(T, nullptr);
    const std::u16string Path = T->GetIndexFile(T->InrIndexNo())->FileName();
    IndexPath = F.Path / Utf16ToUtf8(Path.substr(Path.find_last_of(u"/\\") + 1));
    T->Close();
  }
  for (const TRebuildFault& Fault : RebuildFaults()) {
    SCOPED_TRACE(Fault.Name);
    int64_t Failed = 0;
    for (int64_t Nth = 1;; ++Nth) {
      SCOPED_TRACE(Nth);
      ASSERT_TRUE(std::filesystem::remove(IndexPath));
      TFaultFileSystem Faulty(F.Temp.Dir());
      auto LockFs = std::make_unique<TFaultFileSystem>();
      TFaultFileSystem& Failing = Fault.OnLockFile ? *LockFs : Faulty;
      TCvxServices& S = F.NewSession();
      SetUpSession(S, Faulty, std::move(LockFs), 400);
      Failing.ResetCounts();
      Fault.Plant(Failing, Nth);
      auto T = TryOpen(S, PeopleFile(6));
      const int64_t Calls = Fault.Calls(Failing);
      Failing.ClearFaults();
      if (!T) {
        ++Failed;
        T = TryOpen(S, PeopleFile(6));
        ASSERT_NE(T, nullptr) << Utf16ToUtf8(S.LastErrorMsg());
      }
      EXPECT_EQ(Names(*T), Expected);
      T->Close();
      T.reset();
      EXPECT_EQ(NamesInAnotherProcess(F), Expected);
      if (Calls < Nth) break;
    }
    EXPECT_GT(Failed, 0);
  }
}

// The file's bytes, empty when it cannot be read.
std::string FileBytes(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

std::filesystem::path InrIndexPath(TTableFolder& F, TCvxBaseTable& T) {
  const std::u16string Path = T.GetIndexFile(T.InrIndexNo())->FileName();
  return F.Path / Utf16ToUtf8(Path.substr(Path.find_last_of(u"/\\") + 1));
}

// A whole engine index file is never built anew for a passing failure of
// its open (a read, the file's open, an allocation, a read of the lock
// file), whether the index opens by itself or with the table: the open
// answers it, nothing is written, and the next call opens the file.
TEST(CvxBaseTableIndexRebuild, APassingFailureOfAWholeEngineIndexLeavesItsFileToTheNextCall) {
  TTableFolder F;
  std::string Expected;
  std::filesystem::path IndexPath;
  {
    auto T = MakePeople(F, Expected);
    ASSERT_NE(T, nullptr);
    IndexPath = InrIndexPath(F, *T);
    T->Close();
  }
  const auto Once = [](TFaultFileSystem&) { return int64_t{1}; };
  const std::vector<TRebuildFault> Faults = {
      {"a read", false, [](TFaultFileSystem& Fs, int64_t Nth) { Fs.FailRead(Nth); }, ReadCalls},
      {"reads from one on", false, [](TFaultFileSystem& Fs, int64_t Nth) { Fs.FailReads(Nth, 0); }, ReadCalls},
      {"the index file's open", false,
       [](TFaultFileSystem& Fs, int64_t Nth) {
         if (Nth == 1) Fs.FailOpen(4, u".cvxi", 1);
       },
       Once},
      {"an allocation", false, [](TFaultFileSystem&, int64_t Nth) { FailAllocation(Nth); },
       [](TFaultFileSystem&) {
         const int64_t Calls = Allocations();
         FailAllocation(0);
         return Calls;
       }},
      {"a read of the lock file", true, [](TFaultFileSystem& Fs, int64_t Nth) { Fs.FailRead(Nth); }, ReadCalls},
  };
  const std::string Whole = FileBytes(IndexPath);
  for (const bool WithTable : {false, true})
    for (const TRebuildFault& Fault : Faults) {
      // The table's open takes memory in more places than the index's open.
      if (WithTable && std::string(Fault.Name) == "an allocation") continue;
      SCOPED_TRACE(std::string(WithTable ? "the table's open, " : "the index's open, ") + Fault.Name);
      int64_t Failed = 0;
      for (int64_t Nth = 1;; ++Nth) {
        SCOPED_TRACE(Nth);
        TFaultFileSystem Faulty(F.Temp.Dir());
        auto LockFs = std::make_unique<TFaultFileSystem>();
        TFaultFileSystem& Failing = Fault.OnLockFile ? *LockFs : Faulty;
        TCvxServices& S = F.NewSession();
        SetUpSession(S, Faulty, std::move(LockFs), 400);
        const auto Plant = [&] {
          Faulty.ResetCounts();
          Failing.ResetCounts();
          Fault.Plant(Failing, Nth);
        };
        std::unique_ptr<TCvxBaseTable> T;
        TCvxIndexNo No = 0;
        int16_t Opened = 0;
        if (WithTable) {
          Plant();
          T = TryOpen(S, PeopleFile(6));
          Opened = T ? 0 : -1;
        } else {
          T = TryOpen(S, PeopleFile(6));
          ASSERT_NE(T, nullptr);
          No = T->InrIndexNo();
          T->GetIndexFile(No)->Close(false);
          T->CheckUnlock(0);
          Plant();
          Opened = OpenIndex(*T, No);
        }
        const int64_t Calls = Fault.Calls(Failing);
        Failing.ClearFaults();
        // Not built anew: nothing written, the file as it was.
        EXPECT_EQ(Faulty.Writes(), 0);
        EXPECT_EQ(FileBytes(IndexPath), Whole);
        if (Opened < 0) {
          ++Failed;
          if (WithTable) {
            // The failure met is answered, not that of a build begun over the file.
            EXPECT_NE(S.LastErrorCode(), 4) << Utf16ToUtf8(S.LastErrorMsg());
            T = TryOpen(S, PeopleFile(6));
            ASSERT_NE(T, nullptr) << Utf16ToUtf8(S.LastErrorMsg());
          } else {
            TCvxIndexFile& File = *T->GetIndexFile(No);
            EXPECT_FALSE(File.IsOpen);
            EXPECT_FALSE(File.IsLost);
            T->CheckUnlock(0);
            EXPECT_EQ(OpenIndex(*T, No), 0) << Utf16ToUtf8(S.LastErrorMsg());
          }
        }
        T->CheckUnlock(0);
        EXPECT_EQ(Names(*T), Expected);
        T->Close();
        T.reset();
        EXPECT_EQ(NamesInAnotherProcess(F), Expected);
        if (Calls < Nth) {
          EXPECT_EQ(Opened, 0);
          break;
        }
      }
      EXPECT_GT(Failed, 0);
    }
}

// Another process removes the engine index's file at any moment of the
// table's open: between a check and the next, before or after the open of
// the file. A file gone before it is open is missing and built anew.
TEST(CvxBaseTableIndexRebuild, AnEngineIndexFileRemovedWhileTheTableOpensIsBuiltAnew) {
  TTableFolder F;
  std::string Expected;
  std::filesystem::path IndexPath;
  {
    auto T = MakePeople(F, Expected);
    ASSERT_NE(T, nullptr);
    IndexPath = InrIndexPath(F, *T);
    T->Close();
  }
  const std::u16string Name = Utf8ToUtf16(IndexPath.filename().string());
  int64_t Built = 0;
  for (int64_t Nth = 1;; ++Nth) {
    SCOPED_TRACE(Nth);
    TRemovingFileSystem Removing(F.Temp.Dir());
    TCvxServices& S = F.NewSession();
    SetUpSession(S, Removing, std::make_unique<TkqOSFileSystem>(), 400);
    Removing.RemoveAfter(Name, Nth);
    std::unique_ptr<TCvxBaseTable> T;
    EXPECT_NO_THROW(T = TryOpen(S, PeopleFile(6)));
    const int64_t Calls = Removing.Calls();
    Removing.RemoveAfter(u"", 0);
    ASSERT_NE(T, nullptr) << Utf16ToUtf8(S.LastErrorMsg());
    if (Calls >= Nth && std::filesystem::exists(IndexPath)) ++Built;
    EXPECT_EQ(Names(*T), Expected);
    T->Close();
    T.reset();
    EXPECT_EQ(NamesInAnotherProcess(F), Expected);
    if (Calls < Nth) break;
  }
  EXPECT_GE(Built, 2);
}

}  // namespace
