// Tables whose files are damaged: a valid table's data, index, memo or blob
// file is replaced by mutated bytes, and the table is then opened, read,
// scanned by index and written. Every step must end in a result code or an
// engine error, never in a crash, a hang or a sanitizer report; the inputs
// that once broke the engine are kept under tests/data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/storage/CvxServices.h"
#include "engine/storage/CvxDataFile.h"
#include "engine/storage/CvxLocks.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelationIndex.h"
#include "platform/rtl/Unicode.h"
#include "testing/MutatedBytes.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

using TBytes = std::vector<uint8_t>;
constexpr uint16_t kAllRights = 15;

// A folder with one session; the table files are written into it afresh for
// every case, so it lives in memory.
class TDamageFolder {
 public:
  TDamageFolder() : Folder("cvxdamage", TTempMedium::Memory) {
    FileSystem.SetBaseDirectory(Folder.Dir());
    Session = std::make_unique<TCvxServices>(static_cast<uint16_t>(1));
    Session->SetDataFileSystem(&FileSystem);
    Session->SetOSFileSystem(&FileSystem);
    Session->SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
    Session->SetStationId(100);
    GetPageManager().RegisterClient(Session->SessionHdl(), 4 * 1024);
  }
  ~TDamageFolder() { GetPageManager().UnregisterClient(Session->SessionHdl(), 4 * 1024); }
  TDamageFolder(const TDamageFolder&) = delete;
  TDamageFolder& operator=(const TDamageFolder&) = delete;

  const fs::path& Path() const { return Folder.Path(); }
  // Replaces the folder's content by Files.
  void Restore(const std::map<std::string, TBytes>& Files) {
    for (const auto& Entry : fs::directory_iterator(Path())) fs::remove(Entry.path());
    for (const auto& [Name, Bytes] : Files) WriteFileBytes(Path() / Name, Bytes);
  }
  std::map<std::string, TBytes> Snapshot() const {
    std::map<std::string, TBytes> Files;
    for (const auto& Entry : fs::directory_iterator(Path()))
      Files[Entry.path().filename().string()] = ReadFileBytes(Entry.path());
    return Files;
  }

  TTempFolder Folder;
  TkqOSFileSystem FileSystem;
  std::unique_ptr<TCvxServices> Session;
};

// Columns: Id (record id, its name picks the data file class at level 6),
// Name String(20), Note Memo, Pic Blob, Num Int32; indexes on Name and Num.
struct TTableShape {
  const char* Label;
  const char* Tag;  // in the test's name
  int16_t Level;
  const char16_t* IdName;
};

const TTableShape kShapes[] = {{"level 6, B+ tree data", "Level6Tree", 6, u"_XXX"},
                               {"level 6, heap data", "Level6Heap", 6, u"Id"},
                               {"level 5, heap data", "Level5Heap", 5, u"Id"},
                               {"level 4, legacy header", "Level4Legacy", 4, u"Id"}};

// The labels stand for the cases in test names and messages.
void PrintTo(const TTableShape& Shape, std::ostream* Os) { *Os << Shape.Label; }

std::u16string TableName(const TTableShape& Shape) { return Shape.Level >= 6 ? u"people.cvxt" : u"people.dat"; }

std::string NoteText(int No) { return std::string(static_cast<size_t>(20 + No * 37 % 600), static_cast<char>('a' + No % 26)); }

int32_t AppendRow(TCvxBaseTable& T, int No) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  T.InitRecord(Rec.data(), true);
  T.SetAnsiString(Rec.data(), 2, "name" + std::to_string(No * 7919 % 1000), false);
  T.SetInt32(Rec.data(), 5, No * 31 % 97, false);
  TCvxBlobDataList Blobs;
  Blobs.push_back(TCvxBlobData{3, NoteText(No), u""});
  Blobs.push_back(TCvxBlobData{4, std::string(static_cast<size_t>(No * 53 % 400), '\x01'), u""});
  return T.AppendRecord(Rec.data(), Blobs);
}

// The valid files of a table of Shape with some records, some deleted.
std::map<std::string, TBytes> MakeTemplate(TDamageFolder& F, const TTableShape& Shape) {
  auto T = std::make_unique<TCvxBaseTable>(F.Session.get());
  T->SetLevel(Shape.Level);
  T->SetFileName(TableName(Shape));
  EXPECT_EQ(T->AddColumn(Shape.IdName, ctRecordId, 1, 0, u"", u""), 0);
  EXPECT_EQ(T->AddColumn(u"Name", ctString, 20, 0, u"", u""), 0);
  EXPECT_EQ(T->AddColumn(u"Note", ctMemo, 0, 0, u"", u""), 0);
  EXPECT_EQ(T->AddColumn(u"Pic", ctBlob, 0, 0, u"", u""), 0);
  EXPECT_EQ(T->AddColumn(u"Num", ctLongInt, 0, 0, u"", u""), 0);
  TCvxNamedDefs None;
  EXPECT_EQ(T->NewFile(F.FileSystem, None, None, None), 0) << Utf16ToUtf8(F.Session->LastErrorMsg());
  EXPECT_GE(T->CreateUserIndex(u"ByName", u"Name", false, 0, nullptr), 0);
  EXPECT_GE(T->CreateUserIndex(u"ByNum", u"Num", false, 0, nullptr), 0);
  for (int No = 1; No <= 40; ++No) EXPECT_GT(AppendRow(*T, No), 0);
  std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
  for (int32_t No : {7, 30, 55}) {
    if (T->ReadRecord(No, Rec.data()) == 0) T->DeleteRecord(Rec.data(), No);
  }
  T->Close();
  return F.Snapshot();
}

// Everything a user does with a table, each step allowed to fail; the
// engine error codes that the steps left.
std::set<int16_t> Exercise(TDamageFolder& F, const TTableShape& Shape) {
  TCvxServices& S = *F.Session;
  std::set<int16_t> Codes;
  auto Note = [&] {
    if (S.LastErrorCode() != 0) Codes.insert(S.LastErrorCode());
    S.ClearLastError();
  };
  auto T = std::make_unique<TCvxBaseTable>(&S);
  T->SetFileName(TableName(Shape));
  T->SetRights(kAllRights);
  const bool Opened = T->Open(false) == 0;
  Note();
  if (Opened && T->Setup(false) == 0 && T->RecordSize() > 0 && T->RecordSize() < 65536) {
    std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
    const int32_t Count = std::min<int32_t>(T->RecordCount(), 400);
    for (int32_t No = 0; No <= Count + 1; ++No) {
      if (T->ReadRecord(No, Rec.data()) != 0) continue;
      int32_t Block = 0;
      std::string Text;
      if (T->GetBlockIdx(Rec.data(), 3, Block) >= 0 && Block) T->ReadMemoString(3, Block, -1, false, Text);
      if (T->GetBlockIdx(Rec.data(), 4, Block) >= 0 && Block) T->ReadBlobData(4, Block, Text);
    }
    Note();
    for (const char16_t* Index : {u"ByName", u"ByNum"}) {
      const int16_t IndexNo = GetIndexNo(*T, Index);
      if (IndexNo < 0) continue;
      auto Key = std::make_unique<TCvxLongIndexInfo>();
      int Steps = 0;
      for (int16_t R = T->FindFirstIndexInfo(IndexNo, *Key); R == 0 && Steps < 1000;
           R = T->FindNextIndexInfo(IndexNo, *Key))
        ++Steps;
      Note();
    }
    AppendRow(*T, 500);
    Note();
    const int32_t First = std::max(T->DataFile()->GetFirstRecordNo(), 1);
    if (T->ReadRecord(First, Rec.data()) == 0) {
      const std::vector<uint8_t> Old = Rec;
      T->ReplaceRecord(Rec.data(), Old.data(), {TCvxBlobData{3, "replaced", u""}}, First);
      Note();
      if (T->ReadRecord(First, Rec.data()) == 0) T->DeleteRecord(Rec.data(), First);
    }
    Note();
    AppendRow(*T, 501);
  }
  Note();
  T->Close();
  Note();
  return Codes;
}

// Which of the table's files a case damages.
struct TFileKind {
  const char* Label;
  const char* Level6Ext;
  const char* Level5Ext;
};

void PrintTo(const TFileKind& Kind, std::ostream* Os) { *Os << Kind.Label; }

const TFileKind kKinds[] = {{"data", ".cvxt", ".dat"}, {"index", ".cvxi", ".ind"},
                            {"memo", ".cvxm", ".mmo"}, {"blob", ".cvxb", ".blb"}};

constexpr int kCasesPerShape = 450;

// Lock waits are cut short: a damaged file must not be waited for. One case
// per file kind and table shape, so that they run side by side.
class CvxBaseTableDamagedFilesTest : public ::testing::TestWithParam<std::tuple<TFileKind, TTableShape>> {
 protected:
  void SetUp() override {
    SavedCount = LockRetryCount;
    SavedDelay = LockRetryDelay;
    LockRetryCount = 1;
    LockRetryDelay = 1;
  }
  void TearDown() override {
    LockRetryCount = SavedCount;
    LockRetryDelay = SavedDelay;
  }
  int32_t SavedCount = 0;
  int32_t SavedDelay = 0;
};

// Every file of the kind (both indexes for "index") is damaged in turn.
TEST_P(CvxBaseTableDamagedFilesTest, MutatedFileGivesResultCodesOnly) {
  const auto& [Kind, Shape] = GetParam();
  int Refused = 0, Cases = 0;
  TDamageFolder F;
  const auto Template = MakeTemplate(F, Shape);
  std::vector<std::string> Targets;
  const std::string Ext = Shape.Level >= 6 ? Kind.Level6Ext : Kind.Level5Ext;
  for (const auto& [Name, Bytes] : Template)
    if (Name.size() > Ext.size() && Name.compare(Name.size() - Ext.size(), Ext.size(), Ext) == 0)
      Targets.push_back(Name);
  ASSERT_FALSE(Targets.empty()) << Shape.Label << " has no " << Ext << " file";
  std::mt19937 Rng(static_cast<uint32_t>(Shape.Level * 1000 + (Kind.Label[0] << 8) + Targets.size()));
  for (int Case = 0; Case < kCasesPerShape; ++Case) {
    auto Files = Template;
    const std::string& Target = Targets[static_cast<size_t>(Case) % Targets.size()];
    Files[Target] = MutateBytes(Template.at(Target), Rng);
    F.Restore(Files);
    // To keep a case that fails: the folder of the last case survives a crash.
    if (const char* Keep = std::getenv("CVX_DAMAGE_KEEP")) {
      fs::remove_all(Keep);
      fs::copy(F.Path(), Keep);
    }
    F.Session->ClearLastError();
    if (!Exercise(F, Shape).empty()) ++Refused;
    ++Cases;
  }
  EXPECT_GT(Refused, 0) << "no case of " << Cases << " was refused";
}

// Inputs that once corrupted memory or hung: each gives its damaged-file error.
struct TKnownInput {
  const char* DataFile;  // under tests/data/damaged
  const char* Replaces;  // the file of the level 6 B+ tree table it replaces
  int16_t Code;
};

TEST(CvxBaseTableDamagedInputs, KnownInputsGiveTheDamagedFileError) {
  const TKnownInput Inputs[] = {
      {"keysize-below-parts.cvxi", "people!ByNum.cvxi", 28},  // key size below its key parts
      {"leaf-count-32767.cvxi", "people!ByName.cvxi", 95},    // a leaf's item count beyond its page
      {"memo-last-block-max.cvxm", "people.cvxm", 113},       // last block int32 max, a looping chain
  };
  for (const TKnownInput& Input : Inputs) {
    TDamageFolder F;
    auto Files = MakeTemplate(F, kShapes[0]);
    ASSERT_EQ(Files.count(Input.Replaces), 1u) << Input.Replaces;
    Files[Input.Replaces] = ReadFileBytes(fs::path(CVX_TEST_DATA) / "damaged" / Input.DataFile);
    ASSERT_FALSE(Files[Input.Replaces].empty()) << Input.DataFile;
    F.Restore(Files);
    const std::set<int16_t> Codes = Exercise(F, kShapes[0]);
    EXPECT_EQ(Codes.count(Input.Code), 1u) << Input.DataFile;
  }
}

// Record numbers outside 1 .. count name a deleted record's bytes or the
// header: the table finds no record there.
TEST(CvxBaseTableRecordLimits, ReadOutsideTheCountFindsNoRecord) {
  for (const TTableShape& Shape : {kShapes[1], kShapes[2]}) {
    TDamageFolder F;
    F.Restore(MakeTemplate(F, Shape));
    TCvxBaseTable T(F.Session.get());
    T.SetFileName(TableName(Shape));
    T.SetRights(kAllRights);
    ASSERT_EQ(T.Open(false), 0) << Shape.Label;
    std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
    const int32_t Count = T.RecordCount();
    for (int32_t No : {0, -1, Count + 1, Count + 3, INT32_MAX}) {
      EXPECT_EQ(T.ReadRecord(No, Rec.data()), CVX_RECORD_NOT_FOUND) << Shape.Label << ", record " << No;
    }
    EXPECT_EQ(T.ReadRecord(Count, Rec.data()), 0) << Shape.Label;
    T.Close();
  }
}

// A memo text with a byte that ends stored texts cannot be stored whole: the
// write is refused, the record is not added, and other texts are kept whole.
TEST(CvxBaseTableRecordLimits, MemoTextWithAnEndByteIsRefused) {
  struct TMemoCase {
    std::string Text;
    bool Stored;
  };
  const TMemoCase Cases[] = {{std::string("before\0after", 12), false},
                             {"before\x1A" "after", false},
                             {"line\r\nnext", true},
                             {std::string(700, 'm'), true}};
  TDamageFolder F;
  F.Restore(MakeTemplate(F, kShapes[1]));
  TCvxBaseTable T(F.Session.get());
  T.SetFileName(TableName(kShapes[1]));
  T.SetRights(kAllRights);
  ASSERT_EQ(T.Open(false), 0);
  for (const TMemoCase& C : Cases) {
    const int32_t Before = T.RecordCount();
    std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
    T.InitRecord(Rec.data(), true);
    F.Session->ClearLastError();
    const int32_t RecNo = T.AppendRecord(Rec.data(), {TCvxBlobData{3, C.Text, u""}});
    if (!C.Stored) {
      EXPECT_LT(RecNo, 0);
      EXPECT_EQ(F.Session->LastErrorCode(), 43);
      EXPECT_EQ(T.RecordCount(), Before);
      continue;
    }
    ASSERT_GT(RecNo, 0);
    ASSERT_EQ(T.ReadRecord(RecNo, Rec.data()), 0);
    int32_t Block = 0;
    std::string Back;
    ASSERT_GE(T.GetBlockIdx(Rec.data(), 3, Block), 0);
    EXPECT_EQ(T.ReadMemoString(3, Block, -1, false, Back), 0);
    EXPECT_EQ(Back, C.Text);
  }
  T.Close();
}

INSTANTIATE_TEST_SUITE_P(FileKinds, CvxBaseTableDamagedFilesTest,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(kShapes)),
                         [](const ::testing::TestParamInfo<std::tuple<TFileKind, TTableShape>>& Info) {
                           return std::string(std::get<0>(Info.param).Label) + "_" + std::get<1>(Info.param).Tag;
                         });

}  // namespace
