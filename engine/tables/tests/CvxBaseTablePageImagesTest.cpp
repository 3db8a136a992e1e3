// A commit's page images, the old bytes of the data file that its flush
// overwrites, kept beside the table while the flush runs: a failure while
// they are saved refuses the commit before any page is written; images left
// behind are put back by the next session only when complete and sound, and
// never sized or placed by damaged contents; a rollback by recovery leaves
// every memo and blob block that no record holds on the free list.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqUtils.h"
#include "engine/tables/CvxRelationIndex.h"
#include "platform/rtl/Unicode.h"
#include "testing/TestDatabase.h"
#include "testing/TestNames.h"

namespace {

constexpr uint16_t kAllRights = 15;
constexpr int32_t kName = 2, kNote = 3, kWide = 4;

struct TKind {
  const char* Label;
  int16_t Level;
  const char16_t* IdName;  // "_XXX" first makes a level-6 table a B+ tree
  const char* Images;      // the page images file's extension
};
const TKind kKinds[] = {{"level 5", 5, u"_XXX", ".tpi"}, {"level 6", 6, u"Id", ".cvxp"}, {"B+ tree", 6, u"_XXX", ".cvxp"}};

// The label stands for the kind in test names and messages.
void PrintTo(const TKind& K, std::ostream* Os) { *Os << K.Label; }

// One case per table kind, so that the kinds run side by side.
class CvxBaseTablePageImagesKindTest : public ::testing::TestWithParam<TKind> {};

std::vector<uint8_t> ReadFile(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// A database with the table "t": name, memo and (level 6) a wide memo, and
// a unique index on the name.
class TImagesDb {
 public:
  explicit TImagesDb(const TKind& K) : Kind(K) {
    std::vector<TTestColumn> Columns = {{K.IdName, ctRecordId, 1, u""}, {u"Name", ctString, 20, u""}, {u"Note", ctMemo, 0, u""}};
    if (Wide()) Columns.push_back({u"Wide", ctWideMemo, 0, u""});
    EXPECT_EQ(Db.CreateTable(DataName(), K.Level, Columns), 0);
    Open();
    EXPECT_GE(Table().CreateUserIndex(u"ByName", u"Name", true, 0, nullptr), 0) << Error();
  }

  bool Wide() const { return Kind.Level >= 6; }
  std::u16string DataName() const { return Kind.Level >= 6 ? u"t.cvxt" : u"t.dat"; }
  std::filesystem::path Path(const std::string& Ext) const { return Db.Folder / ("t" + Ext); }
  std::filesystem::path DataPath() const { return Db.Folder / Utf16ToUtf8(DataName()); }
  std::string Error() const { return Utf16ToUtf8(Db.Services.LastErrorMsg()); }

  // The relation index, or the failing open's result.
  TCvxRltnIdx Open() {
    Idx = Db.OpenCatalog().TryOpenTable(u"t", u"", kAllRights, true, false);
    return Idx;
  }
  void Close() { Db.CloseCatalog(); }
  TCvxBaseTable& Table() { return dynamic_cast<TCvxBaseTable&>(*Db.Catalog->GetRelation(Idx)); }

  int32_t Find(const std::string& Name) {
    std::vector<uint8_t> Rec(static_cast<size_t>(Table().RecordSize()));
    for (int32_t No = Table().GetFirstRecordNo(); No > 0; No = Table().GetNextRecordNo(No)) {
      std::string S;
      if (Table().ReadRecord(No, Rec.data()) >= 0 && Table().GetAnsiString(Rec.data(), kName, S) && S == Name)
        return No;
    }
    return -1;
  }
  TCvxBlobDataList Values(const std::string& Note) const {
    TCvxBlobDataList V{{kNote, Note, u""}};
    if (Wide()) V.push_back({kWide, "", Utf8ToUtf16(Note)});
    return V;
  }
  bool Append(const std::string& Name, const std::string& Note) {
    std::vector<uint8_t> Rec(static_cast<size_t>(Table().RecordSize()));
    if (Table().InitRecord(Rec.data(), true) < 0) return false;
    Table().SetAnsiString(Rec.data(), kName, Name, false);
    return Table().AppendRecord(Rec.data(), Values(Note)) > 0;
  }
  bool Update(const std::string& Name, const std::string& Note) {
    const int32_t No = Find(Name);
    std::vector<uint8_t> Old(static_cast<size_t>(Table().RecordSize()));
    if (No < 0 || Table().ReadRecord(No, Old.data()) < 0) return false;
    const std::vector<uint8_t> New = Old;
    return Table().ReplaceRecord(New.data(), Old.data(), Values(Note), No) >= 0;
  }
  bool Delete(const std::string& Name) {
    const int32_t No = Find(Name);
    std::vector<uint8_t> Old(static_cast<size_t>(Table().RecordSize()));
    return No > 0 && Table().ReadRecord(No, Old.data()) >= 0 && Table().DeleteRecord(Old.data(), No) >= 0;
  }
  // Runs Body inside a transaction; the commit's result.
  template <class F>
  int16_t Commit(F Body) {
    if (Db.Catalog->BeginTransaction() != 0) return -1;
    const bool Written = Body();
    const int16_t Ended = Db.Catalog->EndTransaction(Written);
    return Written ? Ended : -1;
  }

  // The highest block number in use of the memo file and of the blob file,
  // from their headers on the disk.
  std::vector<int32_t> LastBlocks() const {
    std::vector<int32_t> Last;
    for (const char* Ext : {Kind.Level >= 6 ? ".cvxm" : ".mmo", ".cvxb"}) {
      const std::vector<uint8_t> File = ReadFile(Path(Ext));
      Last.push_back(File.size() >= 8 ? TkqMemory::ReadInt32(File.data(), 4) : -1);
    }
    return Last;
  }

  // Whether the images file is gone or holds no complete images (a commit
  // keeps it, its mark cleared, for the next one).
  bool NoImages() const {
    const std::vector<uint8_t> File = std::filesystem::exists(Path(Kind.Images)) ? ReadFile(Path(Kind.Images))
                                                                                 : std::vector<uint8_t>();
    return File.size() < 8 || static_cast<uint32_t>(TkqMemory::ReadInt32(File.data(), static_cast<int32_t>(File.size() - 4))) != 0x4A504444;
  }

  // The bytes of the data, memo, blob and index files.
  std::map<std::string, std::vector<uint8_t>> TableFiles() const {
    std::map<std::string, std::vector<uint8_t>> Files;
    for (const auto& Entry : std::filesystem::directory_iterator(Db.Folder.Path())) {
      const std::string Ext = Entry.path().extension().string();
      for (const char* Kept : {".dat", ".mmo", ".ind", ".cvxt", ".cvxm", ".cvxb", ".cvxi"})
        if (Ext == Kept) Files[Entry.path().filename().string()] = ReadFile(Entry.path());
    }
    return Files;
  }

  TKind Kind;
  TTestDatabase Db;
  TCvxRltnIdx Idx = 0;
};

const std::string kLong(600, 'm');

// The writes of Mixed after Setup on a fresh database of kind K, without
// faults.
template <class FSetup, class FMixed>
int64_t WritesOf(const TKind& K, FSetup Setup, FMixed Mixed) {
  TImagesDb D(K);
  Setup(D);
  D.Db.FileSystem.ResetCounts();
  EXPECT_EQ(Mixed(D), 0) << D.Error();
  return D.Db.FileSystem.Writes();
}

}  // namespace

// Each step of saving the images fails in turn (the create, the write of
// the images, the write of the trailer, the sync): the commit fails naming
// the images file, no table file has changed, the transaction is gone from
// memory and the next commit works and leaves no images. The create comes
// when no file is kept from the commit before.
TEST_P(CvxBaseTablePageImagesKindTest, AFailureWhileSavingImagesRefusesTheCommitBeforeAnyPageIsWritten) {
  const TKind& K = GetParam();
  for (int Step = 0; Step <= 3; ++Step) {
    SCOPED_TRACE(std::string(K.Label) + ", step " + std::to_string(Step));
    TImagesDb D(K);
    ASSERT_EQ(D.Commit([&] { return D.Append("a", "a " + kLong) && D.Append("b", "b") && D.Append("c", "c"); }), 0)
        << D.Error();
    const auto Before = D.TableFiles();
    const std::u16string Ext = Utf8ToUtf16(K.Images);
    if (Step == 0) {
      std::filesystem::remove(D.Path(K.Images));
      D.Db.FileSystem.FailCreate(112, Ext, 1);
    } else {
      D.Db.FileSystem.FailChangeOf(Ext, Step);
    }
    EXPECT_LT(D.Commit([&] { return D.Update("a", "a2 " + kLong) && D.Append("d", kLong) && D.Delete("b"); }), 0);
    EXPECT_EQ(D.Db.Services.LastErrorCode(), 3);
    EXPECT_NE(D.Error().find(std::string("t") + K.Images), std::string::npos) << D.Error();
    D.Db.FileSystem.ClearFaults();
    EXPECT_TRUE(D.TableFiles() == Before);
    EXPECT_FALSE(D.Table().HasRedoLog());
    EXPECT_EQ(D.Table().CountWriteLocks(), 0);
    EXPECT_EQ(D.Table().RecordCount(), 3);
    EXPECT_GT(D.Find("b"), 0);
    EXPECT_FALSE(std::filesystem::exists(D.Path(K.Images)));

    ASSERT_EQ(D.Commit([&] { return D.Append("e", "e " + kLong); }), 0) << D.Error();
    EXPECT_EQ(D.Table().RecordCount(), 4);
    EXPECT_TRUE(D.NoImages());
  }
}

// A commit keeps its log and images file for the next one, which then needs
// no folder sync; once another file takes either name (as another session's
// would), the next commit syncs the folder again, as the new name may not
// be on the disk yet. The files go with the table.
TEST(CvxBaseTablePageImagesTest, ACommitSyncsTheFolderOnlyForFilesItDidNotKeep) {
  for (const TKind& K : kKinds) {
    SCOPED_TRACE(K.Label);
    TImagesDb D(K);
    const std::string Log = K.Level >= 6 ? ".cvxr" : ".tra";
    int32_t No = 0;
    auto FolderSyncs = [&] {
      D.Db.FileSystem.ResetCounts();
      const std::string Name = "k" + std::to_string(++No);
      EXPECT_EQ(D.Commit([&] { return D.Append(Name, Name); }), 0) << D.Error();
      return D.Db.FileSystem.FolderSyncs();
    };
    // Another file in the place of the one kept, its bytes the same.
    auto Replace = [&](const std::string& Ext) {
      const std::vector<uint8_t> Bytes = ReadFile(D.Path(Ext));
      WriteFile(D.Path(Ext + ".new"), Bytes);
      std::filesystem::rename(D.Path(Ext + ".new"), D.Path(Ext));
    };
    EXPECT_EQ(FolderSyncs(), 1);
    EXPECT_EQ(FolderSyncs(), 0);
    for (const std::string& Ext : {Log, std::string(K.Images)}) {
      SCOPED_TRACE(Ext);
      ASSERT_TRUE(std::filesystem::exists(D.Path(Ext)));
      Replace(Ext);
      EXPECT_EQ(FolderSyncs(), 1);
      EXPECT_EQ(FolderSyncs(), 0);
    }
    EXPECT_TRUE(D.NoImages());
    D.Close();
    EXPECT_FALSE(std::filesystem::exists(D.Path(Log)));
    EXPECT_FALSE(std::filesystem::exists(D.Path(K.Images)));
  }
}

// A commit starts the writeback of its files side by side only where two or
// more of one batch were written since their last sync: a lone one only
// waits, which starts it as well, and a file not written is never started.
// A rewrite of a record as it is writes the data file alone; a new name
// writes the data file and the name index, not the index of the record ids;
// an append writes the data file and both indexes, then the memo (and the
// blob file).
TEST(CvxBaseTablePageImagesTest, ACommitStartsTheWritebackOnlyOfFilesWrittenBesideOthers) {
  for (const TKind& K : kKinds) {
    SCOPED_TRACE(K.Label);
    TImagesDb D(K);
    ASSERT_GE(D.Table().CreateUserIndex(u"ById", K.IdName, false, 0, nullptr), 0) << D.Error();
    ASSERT_EQ(D.Commit([&] { return D.Append("a", "a"); }), 0) << D.Error();
    TFaultFileSystem& Fs = D.Db.FileSystem;
    const auto Rewrite = [&](const std::string& Name, const std::string& NewName) {
      const int32_t No = D.Find(Name);
      std::vector<uint8_t> Old(static_cast<size_t>(D.Table().RecordSize()));
      if (No < 0 || D.Table().ReadRecord(No, Old.data()) < 0) return false;
      std::vector<uint8_t> New = Old;
      D.Table().SetAnsiString(New.data(), kName, NewName, false);
      return D.Table().ReplaceRecord(New.data(), Old.data(), {}, No) >= 0;
    };
    Fs.ResetCounts();
    ASSERT_EQ(D.Commit([&] { return Rewrite("a", "a"); }), 0) << D.Error();
    EXPECT_EQ(Fs.SyncStarts(), 0);
    Fs.ResetCounts();
    ASSERT_EQ(D.Commit([&] { return Rewrite("a", "c"); }), 0) << D.Error();
    EXPECT_EQ(Fs.SyncStarts(), 2);
    EXPECT_EQ(Fs.IdleSyncStarts(), 0);
    Fs.ResetCounts();
    ASSERT_EQ(D.Commit([&] { return D.Append("b", "b"); }), 0) << D.Error();
    EXPECT_GE(Fs.SyncStarts(), 3);
    EXPECT_EQ(Fs.IdleSyncStarts(), 0);
    D.Close();
    ASSERT_GT(D.Open(), 0);
    EXPECT_GT(D.Find("c"), 0);
    EXPECT_GT(D.Find("b"), 0);
  }
}

namespace {

// An images file as a flush would leave it, built from its parts.
struct TImagesFile {
  int64_t OldSize = 0;
  std::optional<int32_t> Count;  // none: the number of images
  int64_t LogEnd = 0;            // the armed log the images belong to
  uint32_t LogCheck = 0;
  struct TImage {
    int64_t Place;
    int32_t Size;  // stored; the bytes follow as given
    std::vector<uint8_t> Bytes;
  };
  std::vector<TImage> Images;
  int Extra = 0;              // bytes between the images and the trailer
  bool Trailer = true;
  uint32_t Mark = 0x4A504444;
  int32_t CrcChange = 0;

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> Out(24);
    TkqMemory::WriteInt64(Out.data(), 0, OldSize);
    TkqMemory::WriteInt32(Out.data(), 8, Count.value_or(static_cast<int32_t>(Images.size())));
    TkqMemory::WriteInt64(Out.data(), 12, LogEnd);
    TkqMemory::WriteInt32(Out.data(), 20, static_cast<int32_t>(LogCheck));
    for (const TImage& I : Images) {
      const size_t At = Out.size();
      Out.resize(At + 12);
      TkqMemory::WriteInt64(Out.data(), static_cast<int32_t>(At), I.Place);
      TkqMemory::WriteInt32(Out.data(), static_cast<int32_t>(At + 8), I.Size);
      Out.insert(Out.end(), I.Bytes.begin(), I.Bytes.end());
    }
    Out.resize(Out.size() + static_cast<size_t>(Extra), 0x55);
    if (!Trailer) return Out;
    const uint32_t Crc = Crc32(0, Out.data(), Out.size()) + static_cast<uint32_t>(CrcChange);
    const size_t At = Out.size();
    Out.resize(At + 8);
    TkqMemory::WriteInt32(Out.data(), static_cast<int32_t>(At), static_cast<int32_t>(Crc));
    TkqMemory::WriteInt32(Out.data(), static_cast<int32_t>(At + 4), static_cast<int32_t>(Mark));
    return Out;
  }
};

// The images file of Bytes as its parts.
TImagesFile ParseImages(const std::vector<uint8_t>& Bytes) {
  TImagesFile F;
  F.OldSize = TkqMemory::ReadInt64(Bytes.data(), 0);
  const int32_t Count = TkqMemory::ReadInt32(Bytes.data(), 8);
  F.LogEnd = TkqMemory::ReadInt64(Bytes.data(), 12);
  F.LogCheck = static_cast<uint32_t>(TkqMemory::ReadInt32(Bytes.data(), 20));
  size_t At = 24;
  for (int32_t No = 0; No < Count; ++No) {
    const int64_t Place = TkqMemory::ReadInt64(Bytes.data(), static_cast<int32_t>(At));
    const int32_t Size = TkqMemory::ReadInt32(Bytes.data(), static_cast<int32_t>(At + 8));
    const auto First = Bytes.begin() + static_cast<std::ptrdiff_t>(At + 12);
    F.Images.push_back({Place, Size, std::vector<uint8_t>(First, First + Size)});
    At += 12 + static_cast<size_t>(Size);
  }
  return F;
}

// A writer that commits an update and two appends, whose disk fails at the
// Nth write or sync of the data file and stays failed, so that its
// rollback fails too; it dies then, in a child process. Its armed log and
// its complete images stay, and the data file holds the flush's first
// Nth - 1 changes.
void DieInAFailingFlush(TImagesDb& D, int64_t Nth) {
  const pid_t Child = ::fork();
  if (Child == 0) {
    if (D.Open() <= 0) _exit(3);
    const std::u16string DataExt = D.Kind.Level >= 6 ? u".cvxt" : u".dat";
    D.Db.FileSystem.FailChangeOf(DataExt, Nth, 112, true);
    const bool Committed =
        D.Commit([&] { return D.Update("a", "a2 " + kLong) && D.Append("c", "c " + kLong) && D.Append("d", "d"); }) == 0;
    _exit(Committed ? 4 : 0);
  }
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "writer ended with " << Status;
}

}  // namespace

// Images found by the next session beside a dead writer's armed log: a
// file without its mark (or with the mark cleared) was never complete, and
// one of another log is an earlier commit's: both are dropped unused; a complete one is put back and removed, and the table
// is as before the dead transaction; a complete file whose contents don't
// add up is refused with the damaged-file error and the data file stays as
// it is. Beside no log (or one whose writer lives) images are left alone.
TEST(CvxBaseTablePageImagesTest, ImagesLeftBehindAreUsedOnlyWhenCompleteAndSound) {
  struct TCase {
    const char* Label;
    int64_t FailAt;  // the data file's first failing change
    void (*Change)(TImagesFile&, int64_t DataSize);
    bool Used;  // the table opens as before the transaction; else refused
  };
  const TCase Cases[] = {
      {"sound", 2, [](TImagesFile&, int64_t) {}, true},
      {"no trailer", 1, [](TImagesFile& F, int64_t) { F.Trailer = false; }, true},
      {"mark cleared", 1, [](TImagesFile& F, int64_t) { F.Mark = 0; }, true},
      {"of another log", 1, [](TImagesFile& F, int64_t) { F.LogCheck ^= 1; }, true},
      {"wrong check value", 2, [](TImagesFile& F, int64_t) { F.CrcChange = 1; }, false},
      {"place past the old end", 2, [](TImagesFile& F, int64_t) { F.Images[0].Place = F.OldSize - 10; }, false},
      {"negative place", 2, [](TImagesFile& F, int64_t) { F.Images[0].Place = -F.Images[0].Size; }, false},
      {"size past the file", 2, [](TImagesFile& F, int64_t) { F.Images[0].Size = 1 << 30; }, false},
      {"size zero", 2, [](TImagesFile& F, int64_t) { F.Images[0].Size = 0; }, false},
      {"count past the file", 2, [](TImagesFile& F, int64_t) { F.Count = 1 << 28; }, false},
      {"negative count", 2, [](TImagesFile& F, int64_t) { F.Count = -2; }, false},
      {"bytes after the images", 2, [](TImagesFile& F, int64_t) { F.Extra = 5; }, false},
      {"old size past the file", 2, [](TImagesFile& F, int64_t Size) { F.OldSize = Size + (int64_t{1} << 40); }, false},
      {"negative old size", 2, [](TImagesFile& F, int64_t) { F.OldSize = -1; }, false},
  };
  for (const TKind& K : kKinds) {
    for (const TCase& C : Cases) {
      SCOPED_TRACE(std::string(K.Label) + ", " + C.Label);
      TImagesDb D(K);
      ASSERT_EQ(D.Commit([&] { return D.Append("a", "a " + kLong) && D.Append("b", "b"); }), 0) << D.Error();
      D.Close();
      DieInAFailingFlush(D, C.FailAt);
      ASSERT_TRUE(std::filesystem::exists(D.Path(K.Images)));
      TImagesFile Images = ParseImages(ReadFile(D.Path(K.Images)));
      const std::vector<uint8_t> Data = ReadFile(D.DataPath());
      C.Change(Images, static_cast<int64_t>(Data.size()));
      WriteFile(D.Path(K.Images), Images.Bytes());
      const TCvxRltnIdx Opened = D.Open();
      if (C.Used) {
        ASSERT_GT(Opened, 0) << D.Error();
        EXPECT_FALSE(std::filesystem::exists(D.Path(K.Images)));
        EXPECT_EQ(D.Table().RecordCount(), 2);
        EXPECT_GT(D.Find("a"), 0);
        EXPECT_GT(D.Find("b"), 0);
        std::string Note;
        std::vector<uint8_t> Rec(static_cast<size_t>(D.Table().RecordSize()));
        int32_t Block = 0;
        ASSERT_GE(D.Table().ReadRecord(D.Find("a"), Rec.data()), 0);
        D.Table().GetBlockIdx(Rec.data(), kNote, Block);
        ASSERT_GE(D.Table().ReadMemoString(kNote, Block, -1, false, Note), 0);
        EXPECT_EQ(Note, "a " + kLong);
      } else {
        EXPECT_LE(Opened, 0);
        EXPECT_EQ(D.Db.Services.LastErrorCode(), 134) << D.Error();
        EXPECT_TRUE(std::filesystem::exists(D.Path(K.Images)));
        EXPECT_TRUE(ReadFile(D.DataPath()) == Data);
      }
      D.Close();
    }
    // Sound images beside no log: the flush they stood for has ended.
    TImagesDb D(K);
    ASSERT_EQ(D.Commit([&] { return D.Append("a", "a " + kLong) && D.Append("b", "b"); }), 0) << D.Error();
    D.Close();
    DieInAFailingFlush(D, 2);
    std::filesystem::remove(D.Path(K.Level >= 6 ? ".cvxr" : ".tra"));
    const std::vector<uint8_t> Data = ReadFile(D.DataPath());
    EXPECT_GT(D.Open(), 0) << D.Error();
    D.Close();
    EXPECT_TRUE(ReadFile(D.DataPath()) == Data);
  }
}

// Each write of a commit that updates, appends and deletes memo values
// fails in turn; the commit is then rolled back (by recovery once pages are
// in the files, which appends the old values). After every record is
// deleted, every block is free again: rows as large as the first ones fit
// in the memo and blob files without a new block.
TEST_P(CvxBaseTablePageImagesKindTest, ARollbackByRecoveryLeavesNoBlockOffTheFreeList) {
  const TKind& K = GetParam();
  auto Setup = [&](TImagesDb& D) {
    ASSERT_EQ(D.Commit([&] {
      for (const char* Name : {"a", "b", "c", "d", "e", "f"})
        if (!D.Append(Name, Name + kLong)) return false;
      return true;
    }),
              0)
        << D.Error();
    ASSERT_EQ(D.Commit([&] { return D.Delete("b") && D.Delete("d") && D.Delete("f"); }), 0) << D.Error();
  };
  auto Mixed = [](TImagesDb& D) {
    return D.Commit([&] { return D.Update("a", "a2" + kLong + kLong) && D.Append("g", "g" + kLong) && D.Delete("c"); });
  };
  const int64_t Writes = WritesOf(K, Setup, Mixed);
  for (int64_t Nth = 1; Nth <= Writes; ++Nth) {
    SCOPED_TRACE(std::string(K.Label) + ", write " + std::to_string(Nth) + " failing");
    TImagesDb D(K);
    Setup(D);
    D.Db.FileSystem.ResetCounts();
    D.Db.FileSystem.FailWrite(Nth);
    const bool Committed = Mixed(D) == 0;
    D.Db.FileSystem.ClearFaults();
    ASSERT_EQ(D.Table().RecordCount(), 3);
    EXPECT_EQ(D.Find("g") > 0, Committed);
    EXPECT_EQ(D.Find("c") > 0, !Committed);
    ASSERT_EQ(D.Commit([&] {
      for (const char* Name : {"a", "c", "e", "g"})
        if (D.Find(Name) > 0 && !D.Delete(Name)) return false;
      return true;
    }),
              0)
        << D.Error();
    const std::vector<int32_t> Blocks = D.LastBlocks();
    ASSERT_EQ(D.Commit([&] {
      for (const char* Name : {"h", "i", "j", "k", "l", "m"})
        if (!D.Append(Name, Name + kLong)) return false;
      return true;
    }),
              0)
        << D.Error();
    EXPECT_EQ(D.LastBlocks(), Blocks);
  }
}

// The disk fails from each write of a commit on, so the rollback that
// follows fails too and leaves the log (and the images) for later. Once the
// disk works again, the session's next transaction first rolls the failed
// one back and then commits; a new session finds exactly the rows before
// it plus the new one, and the index agrees.
TEST_P(CvxBaseTablePageImagesKindTest, ASessionWhoseRollbackFailedRollsBackBeforeItsNextTransaction) {
  const TKind& K = GetParam();
  auto Setup = [&](TImagesDb& D) {
    ASSERT_EQ(D.Commit([&] { return D.Append("a", "a" + kLong) && D.Append("b", "b") && D.Append("c", "c" + kLong); }),
              0)
        << D.Error();
  };
  auto Mixed = [](TImagesDb& D) {
    return D.Commit([&] { return D.Update("a", "a2" + kLong) && D.Append("d", "d" + kLong) && D.Delete("b"); });
  };
  const int64_t Writes = WritesOf(K, Setup, Mixed);
  for (int64_t Nth = 1; Nth <= Writes; ++Nth) {
    SCOPED_TRACE(std::string(K.Label) + ", writes failing from " + std::to_string(Nth));
    TImagesDb D(K);
    Setup(D);
    D.Db.FileSystem.ResetCounts();
    D.Db.FileSystem.FailWrite(Nth, 112, true);
    const bool Committed = Mixed(D) == 0;
    D.Db.FileSystem.ClearFaults();
    auto AppendZ = [&] { return D.Commit([&] { return D.Append("z", "z" + kLong); }); };
    int16_t Appended = AppendZ();
    // A lazy flush of the unlock thread that fell into the failing window
    // reports its write error once, at the next write: the caller is told
    // and tries again (a second "z" would show in the count below).
    if (Appended != 0 && D.Error().rfind("Error while writing to file", 0) == 0) Appended = AppendZ();
    EXPECT_EQ(Appended, 0) << D.Error();
    D.Close();
    ASSERT_GT(D.Open(), 0) << D.Error();
    const std::vector<std::string> Names = Committed ? std::vector<std::string>{"a", "c", "d", "z"}
                                                     : std::vector<std::string>{"a", "b", "c", "z"};
    EXPECT_EQ(D.Table().RecordCount(), 4);
    for (const std::string& Name : Names) EXPECT_GT(D.Find(Name), 0) << Name;
    const auto ByName = static_cast<TCvxIndexNo>(GetIndexNo(D.Table(), u"ByName"));
    int32_t Keys = 0;
    auto Key = std::make_unique<TCvxLongIndexInfo>();
    for (int16_t R = D.Table().FindFirstIndexInfo(ByName, *Key); R == 0 && Keys <= 4;
         R = D.Table().FindNextIndexInfo(ByName, *Key))
      ++Keys;
    EXPECT_EQ(Keys, 4);
  }
}

// The descriptors of this process open on Path, also once it is deleted.
int OpenDescriptors(const std::filesystem::path& Path) {
  const std::string Name = std::filesystem::weakly_canonical(Path).string();
  int Count = 0;
  for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code Failed;
    const std::string Target = std::filesystem::read_symlink(Entry.path(), Failed).string();
    if (!Failed && Target.rfind(Name, 0) == 0) ++Count;
  }
  return Count;
}

// Each write and sync of a commit fails in turn, once or from there on (so
// that its rollback fails too): once the commit has answered, no descriptor
// of the process holds the images file, which a commit keeps open from its
// save to its drop; closed and opened again, the table holds the rows from
// before the commit or from after it, and takes the next commit.
TEST_P(CvxBaseTablePageImagesKindTest, NoFailureOfACommitLeavesTheImagesFileOpen) {
  const TKind& K = GetParam();
  auto Setup = [&](TImagesDb& D) {
    ASSERT_EQ(D.Commit([&] { return D.Append("a", "a" + kLong) && D.Append("b", "b") && D.Append("c", "c" + kLong); }),
              0)
        << D.Error();
  };
  auto Mixed = [](TImagesDb& D) {
    return D.Commit([&] { return D.Update("a", "a2" + kLong) && D.Append("d", "d" + kLong) && D.Delete("b"); });
  };
  int64_t Changes = 0;
  {
    TImagesDb D(K);
    Setup(D);
    D.Db.FileSystem.ResetCounts();
    ASSERT_EQ(Mixed(D), 0) << D.Error();
    Changes = D.Db.FileSystem.Writes() + D.Db.FileSystem.Syncs();
  }
  for (const bool Onward : {false, true})
    for (int64_t Nth = 1; Nth <= Changes; ++Nth) {
      SCOPED_TRACE(std::string(K.Label) + (Onward ? ", changes failing from " : ", failing change ") +
                   std::to_string(Nth));
      TImagesDb D(K);
      Setup(D);
      D.Db.FileSystem.FailChangeOf(u"", Nth, 112, Onward);
      const bool Committed = Mixed(D) == 0;
      EXPECT_EQ(OpenDescriptors(D.Path(K.Images)), 0);
      D.Db.FileSystem.ClearFaults();
      D.Close();
      EXPECT_EQ(OpenDescriptors(D.Path(K.Images)), 0);
      ASSERT_GT(D.Open(), 0) << D.Error();
      EXPECT_EQ(D.Table().RecordCount(), 3);
      for (const std::string& Name : Committed ? std::vector<std::string>{"a", "c", "d"}
                                               : std::vector<std::string>{"a", "b", "c"})
        EXPECT_GT(D.Find(Name), 0) << Name;
      EXPECT_EQ(D.Commit([&] { return D.Append("z", "z" + kLong); }), 0) << D.Error();
      EXPECT_TRUE(D.NoImages());
    }
}

// Sound images (whole, with a valid check value) whose bytes are not the
// pages the flush overwrote: putting them back damages the B+ tree of the
// data file, so the undo that follows meets a damaged tree. The open is
// refused with the damaged-table error and the log stays.
TEST(CvxBaseTablePageImagesTest, ImagesThatDamageABPlusTreeRefuseTheOpenAndKeepTheLog) {
  const TKind& K = kKinds[2];
  const struct {
    const char* Label;
    uint8_t Byte;
  } Cases[] = {{"zeros", 0x00}, {"ones", 0xFF}, {"pattern", 0xA5}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Label);
    TImagesDb D(K);
    ASSERT_EQ(D.Commit([&] { return D.Append("a", "a " + kLong) && D.Append("b", "b"); }), 0) << D.Error();
    D.Close();
    DieInAFailingFlush(D, 2);
    ASSERT_TRUE(std::filesystem::exists(D.Path(K.Images)));
    TImagesFile Images = ParseImages(ReadFile(D.Path(K.Images)));
    ASSERT_FALSE(Images.Images.empty());
    for (auto& Image : Images.Images)
      for (size_t At = 0; At < Image.Bytes.size(); ++At) Image.Bytes[At] = static_cast<uint8_t>(C.Byte ^ (At % 7));
    WriteFile(D.Path(K.Images), Images.Bytes());
    EXPECT_LE(D.Open(), 0);
    EXPECT_EQ(D.Db.Services.LastErrorCode(), 134) << D.Error();
    EXPECT_TRUE(std::filesystem::exists(D.Path(".cvxr")));
    D.Close();
  }
}

namespace {

// The check value one bit at a time, as the polynomial defines it.
uint32_t CrcBitwise(const uint8_t* Data, size_t Size) {
  uint32_t Crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < Size; ++i) {
    Crc ^= Data[i];
    for (int k = 0; k < 8; ++k) Crc = (Crc & 1) ? 0xEDB88320u ^ (Crc >> 1) : Crc >> 1;
  }
  return ~Crc;
}

}  // namespace

// A commit that rewrites every page of a large data file saves more than
// 2 MB of images, so in at least two of the writer's 1 MB writes before the
// trailer's write and the sync: each of the first four failing in turn
// refuses the commit and leaves every table file as it was; the commit that
// then goes through leaves a file holding, for every place, the data file's
// bytes from before it, and the CRC of all before the trailer (the mark is
// cleared once the flush is done).
TEST(CvxBaseTablePageImagesTest, ImagesOverManyWritesAreTheOldBytesOfEveryPlace) {
  const TKind& K = kKinds[1];
  TImagesDb D(K);
  constexpr int32_t kRows = 75000;
  auto AppendAll = [&] {
    for (int32_t No = 0; No < kRows; ++No)
      if (!D.Append("r" + std::to_string(No), "")) return false;
    return true;
  };
  ASSERT_EQ(D.Commit(AppendAll), 0) << D.Error();
  // Every record renamed, so that every page of the data file changes.
  int32_t Round = 0;
  auto RenameAll = [&] {
    ++Round;
    std::vector<uint8_t> Old(static_cast<size_t>(D.Table().RecordSize()));
    int32_t Count = 0;
    for (int32_t No = D.Table().GetFirstRecordNo(); No > 0; No = D.Table().GetNextRecordNo(No)) {
      if (D.Table().ReadRecord(No, Old.data()) < 0) return false;
      std::vector<uint8_t> New = Old;
      D.Table().SetAnsiString(New.data(), kName, "u" + std::to_string(Round) + "." + std::to_string(++Count), false);
      if (D.Table().ReplaceRecord(New.data(), Old.data(), TCvxBlobDataList(), No) < 0) return false;
    }
    return Count == kRows;
  };
  const auto Before = D.TableFiles();
  const std::u16string Ext = Utf8ToUtf16(K.Images);
  for (int Step = 1; Step <= 4; ++Step) {
    SCOPED_TRACE("step " + std::to_string(Step));
    D.Db.FileSystem.FailChangeOf(Ext, Step);
    EXPECT_LT(D.Commit(RenameAll), 0);
    EXPECT_EQ(D.Db.Services.LastErrorCode(), 3);
    EXPECT_NE(D.Error().find(std::string("t") + K.Images), std::string::npos) << D.Error();
    D.Db.FileSystem.ClearFaults();
    EXPECT_TRUE(D.TableFiles() == Before);
    EXPECT_EQ(D.Table().RecordCount(), kRows);
  }

  const std::vector<uint8_t> OldData = ReadFile(D.DataPath());
  ASSERT_EQ(D.Commit(RenameAll), 0) << D.Error();
  ASSERT_FALSE(D.TableFiles() == Before);
  const std::vector<uint8_t> File = ReadFile(D.Path(K.Images));
  ASSERT_GE(File.size(), 32u);
  const TImagesFile Images = ParseImages(File);
  EXPECT_EQ(Images.OldSize, static_cast<int64_t>(OldData.size()));
  size_t End = 24, Saved = 0;
  for (const auto& Image : Images.Images) {
    SCOPED_TRACE(Image.Place);
    ASSERT_GE(Image.Place, 0);
    ASSERT_GT(Image.Size, 0);
    ASSERT_LE(Image.Place + Image.Size, static_cast<int64_t>(OldData.size()));
    const auto From = OldData.begin() + static_cast<std::ptrdiff_t>(Image.Place);
    ASSERT_TRUE(Image.Bytes == std::vector<uint8_t>(From, From + Image.Size));
    End += 12 + Image.Bytes.size();
    Saved += Image.Bytes.size();
  }
  EXPECT_GT(Saved, size_t{2} << 20);
  ASSERT_EQ(File.size(), End + 8);
  EXPECT_EQ(static_cast<uint32_t>(TkqMemory::ReadInt32(File.data(), static_cast<int32_t>(End))), CrcBitwise(File.data(), End));
  EXPECT_EQ(TkqMemory::ReadInt32(File.data(), static_cast<int32_t>(End + 4)), 0);
}

namespace {

// What is wrong with Bytes, the images file a commit left (its mark
// cleared), for the data file that held OldData before it; empty when every
// image holds the old bytes of its place inside the data file, the images
// end where the trailer starts and the trailer's CRC is of all before it.
// Saved counts the bytes of the images.
std::string ImagesMismatch(const std::vector<uint8_t>& Bytes, const std::vector<uint8_t>& OldData, size_t& Saved) {
  Saved = 0;
  if (Bytes.size() < 32) return "a file of " + std::to_string(Bytes.size()) + " bytes";
  const size_t BodyEnd = Bytes.size() - 8;
  if (TkqMemory::ReadInt64(Bytes.data(), 0) != static_cast<int64_t>(OldData.size())) return "another old size";
  const int32_t Count = TkqMemory::ReadInt32(Bytes.data(), 8);
  size_t At = 24;
  for (int32_t No = 0; No < Count; ++No) {
    const std::string Which = "image " + std::to_string(No) + " ";
    if (At + 12 > BodyEnd) return Which + "starts past the images";
    const int64_t Place = TkqMemory::ReadInt64(Bytes.data(), static_cast<int32_t>(At));
    const int32_t Size = TkqMemory::ReadInt32(Bytes.data(), static_cast<int32_t>(At + 8));
    if (Size <= 0 || Place < 0 || Place + Size > static_cast<int64_t>(OldData.size()) ||
        At + 12 + static_cast<size_t>(Size) > BodyEnd)
      return Which + "leaves its file";
    const auto Old = OldData.begin() + static_cast<std::ptrdiff_t>(Place);
    if (!std::equal(Old, Old + Size, Bytes.begin() + static_cast<std::ptrdiff_t>(At + 12)))
      return Which + "is not the old bytes of " + std::to_string(Place);
    At += 12 + static_cast<size_t>(Size);
    Saved += static_cast<size_t>(Size);
  }
  if (At != BodyEnd) return "the images end at " + std::to_string(At) + ", the trailer starts at " + std::to_string(BodyEnd);
  if (static_cast<uint32_t>(TkqMemory::ReadInt32(Bytes.data(), static_cast<int32_t>(At))) != CrcBitwise(Bytes.data(), At))
    return "another CRC";
  if (TkqMemory::ReadInt32(Bytes.data(), static_cast<int32_t>(At + 4)) != 0) return "the mark stands";
  return "";
}

}  // namespace

// One session's commits, the first saving more than 1 MB of images and each
// later one less, while the table keeps the room its last images took in
// memory for the next: every commit's file holds its own images only, the
// old bytes of every place, whatever the commit before left in that room.
// Before each smaller commit goes through, one change of the images file
// while they are saved (the body's write, the trailer's, the sync) fails:
// the commit is refused, every table file stays as it was, and the failed
// attempt's bytes are not in the images of the commit after; each change
// fails so in turn.
TEST(CvxBaseTablePageImagesTest, SmallerCommitsAfterALargerOneSaveOnlyTheirOwnImages) {
  const TKind& K = kKinds[1];
  TImagesDb D(K);
  constexpr int32_t kRows = 40000;
  auto AppendAll = [&] {
    for (int32_t No = 0; No < kRows; ++No)
      if (!D.Append("r" + std::to_string(No), "")) return false;
    return true;
  };
  ASSERT_EQ(D.Commit(AppendAll), 0) << D.Error();
  struct TCase {
    const char* Label;
    int32_t Renamed;  // the first records in record order
    bool Deletes;     // the last record's too
  };
  const TCase Cases[] = {{"every record", kRows, false},
                         {"an eighth", kRows / 8, false},
                         {"ten and a delete", 10, true},
                         {"one", 1, false}};
  int32_t Round = 0;
  const std::u16string Ext = Utf8ToUtf16(K.Images);
  size_t LastSaved = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Label);
    auto Change = [&] {
      ++Round;
      std::vector<uint8_t> Old(static_cast<size_t>(D.Table().RecordSize()));
      int32_t Count = 0, Last = 0;
      for (int32_t No = D.Table().GetFirstRecordNo(); No > 0; No = D.Table().GetNextRecordNo(No)) {
        Last = No;
        if (Count == C.Renamed) continue;
        if (D.Table().ReadRecord(No, Old.data()) < 0) return false;
        std::vector<uint8_t> New = Old;
        D.Table().SetAnsiString(New.data(), kName, "u" + std::to_string(Round) + "." + std::to_string(++Count), false);
        if (D.Table().ReplaceRecord(New.data(), Old.data(), TCvxBlobDataList(), No) < 0) return false;
      }
      return !C.Deletes || (D.Table().ReadRecord(Last, Old.data()) >= 0 && D.Table().DeleteRecord(Old.data(), Last) >= 0);
    };
    // The images of a failed attempt wait in the room: the commit after
    // each failure is checked.
    size_t Saved = 0;
    for (int Step = LastSaved > 0 ? 3 : 0; Step >= 0; --Step) {
      SCOPED_TRACE("after a failure at step " + std::to_string(Step));
      if (Step > 0) {
        const auto Before = D.TableFiles();
        D.Db.FileSystem.FailChangeOf(Ext, Step);
        EXPECT_LT(D.Commit(Change), 0);
        EXPECT_EQ(D.Db.Services.LastErrorCode(), 3);
        EXPECT_NE(D.Error().find(std::string("t") + K.Images), std::string::npos) << D.Error();
        D.Db.FileSystem.ClearFaults();
        EXPECT_TRUE(D.TableFiles() == Before);
      }
      const std::vector<uint8_t> OldData = ReadFile(D.DataPath());
      const int32_t Records = D.Table().RecordCount();
      ASSERT_EQ(D.Commit(Change), 0) << D.Error();
      EXPECT_EQ(D.Table().RecordCount(), Records - (C.Deletes ? 1 : 0));
      EXPECT_EQ(ImagesMismatch(ReadFile(D.Path(K.Images)), OldData, Saved), "");
      if (LastSaved == 0)
        EXPECT_GT(Saved, size_t{1} << 20);
      else
        EXPECT_LT(Saved, LastSaved);
    }
    LastSaved = Saved;
  }
}

INSTANTIATE_TEST_SUITE_P(TableKinds, CvxBaseTablePageImagesKindTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<TKind>& Info) { return TestNamePart(Info.param.Label); });
