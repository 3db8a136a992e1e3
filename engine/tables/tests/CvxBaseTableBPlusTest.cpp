// Base tables on a B+ tree data file, where a record's number is its id:
// index keys, deletes, rollback and memo and blob chains follow the ids
// after deletes and appends, checked against a model after every phase of
// random writes through the accessor and after reopening.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/CvxBPlusDataFile.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/tests/CvxTableFolder.h"

namespace {

using namespace cvxtest;

const std::u16string kFile = u"items.cvxt";

struct TItem {
  std::string Name, Note, Data;
  bool operator==(const TItem&) const = default;
};
using TModel = std::map<int32_t, TItem>;

// items(_XXX record id, Name String(20), Note Memo, Data Blob), with a
// unique user index on Name.
std::unique_ptr<TCvxBaseTable> CreateItems(TTableFolder& F, TCvxServices& S) {
  EXPECT_TRUE(CreateTable(F, S, kFile, 6,
                          {{u"_XXX", ctRecordId, 1}, {u"Name", ctString, 20}, {u"Note", ctMemo}, {u"Data", ctBlob}}))
      << Utf16ToUtf8(S.LastErrorMsg());
  auto Opened = TryOpen(S, kFile);
  EXPECT_NE(Opened, nullptr) << Utf16ToUtf8(S.LastErrorMsg());
  if (Opened) {
    EXPECT_NE(dynamic_cast<TCvxBPlusDataFile*>(Opened->DataFile()), nullptr);
    EXPECT_GE(Opened->CreateUserIndex(u"ByName", u"Name", true, 0, nullptr), 0);
  }
  return Opened;
}

TItem ReadItem(TCvxBaseTable& T, const uint8_t* Rec) {
  TItem Item;
  T.GetAnsiString(Rec, 2, Item.Name);
  int32_t Block = 0;
  T.GetBlockIdx(Rec, 3, Block);
  if (Block) T.ReadMemoString(3, Block, -1, false, Item.Note);
  T.GetBlockIdx(Rec, 4, Block);
  if (Block) T.ReadBlobData(4, Block, Item.Data);
  return Item;
}

// The table as the data file walks it, by record number.
TModel Stored(TCvxBaseTable& T) {
  TModel All;
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  for (int32_t No = T.GetFirstRecordNo(); No > 0; No = T.GetNextRecordNo(No)) {
    if (T.ReadRecord(No, Rec.data()) != 0) {
      ADD_FAILURE() << "record " << No << " unreadable";
      break;
    }
    int32_t Id = 0;
    T.GetRecordId(Rec.data(), Id);
    EXPECT_EQ(Id, No) << "a record's number is its id";
    All[No] = ReadItem(T, Rec.data());
  }
  return All;
}

// Every key of an index names the record it was made of, in key order;
// the walk ends within the record count.
std::vector<int32_t> IndexWalk(TCvxBaseTable& T, TCvxIndexNo IndexNo) {
  std::vector<int32_t> RecNos;
  auto Key = std::make_unique<TCvxLongIndexInfo>();
  for (int16_t R = T.FindFirstIndexInfo(IndexNo, *Key); R == 0; R = T.FindNextIndexInfo(IndexNo, *Key)) {
    RecNos.push_back(Key->DateiVerweis);
    if (static_cast<int32_t>(RecNos.size()) > T.RecordCount()) {
      ADD_FAILURE() << "index walk runs past the record count";
      break;
    }
  }
  return RecNos;
}

// A report table for the analysis; its rows are the findings.
std::unique_ptr<TCvxBaseTable> CreateReport(TTableFolder& F, TCvxServices& S) {
  EXPECT_TRUE(CreateTable(F, S, u"report.cvxt", 6,
                          {{u"TableName", ctString, 60}, {u"Kind", ctByte}, {u"Object", ctString, 60},
                           {u"Severity", ctLongInt}, {u"Text", ctString, 120}}));
  return TryOpen(S, u"report.cvxt");
}

std::vector<std::string> Findings(TCvxBaseTable& Report) {
  std::vector<std::string> Rows;
  std::vector<uint8_t> Rec(static_cast<size_t>(Report.RecordSize()));
  for (int32_t No = 1; No <= Report.RecordCount(); ++No) {
    Report.ReadRecord(No, Rec.data());
    std::string Object, Text;
    Report.GetAnsiString(Rec.data(), 3, Object);
    Report.GetAnsiString(Rec.data(), 5, Text);
    Rows.push_back(Object + ": " + Text);
  }
  return Rows;
}

void ExpectMatchesModel(TTableFolder& F, TCvxServices& S, TCvxBaseTable& T, const TModel& Model,
                        const std::string& When) {
  SCOPED_TRACE(When);
  EXPECT_EQ(T.RecordCount(), static_cast<int32_t>(Model.size()));
  EXPECT_EQ(Stored(T), Model);
  const TCvxIndexNo ByName = static_cast<TCvxIndexNo>(GetIndexNo(T, u"ByName"));
  std::map<std::string, int32_t> ByNames;
  for (const auto& [Id, Item] : Model) ByNames[Item.Name] = Id;
  std::vector<int32_t> Expected;
  for (const auto& [Name, Id] : ByNames) Expected.push_back(Id);
  EXPECT_EQ(IndexWalk(T, ByName), Expected);
  std::vector<int32_t> Ids;
  for (const auto& [Id, Item] : Model) Ids.push_back(Id);
  EXPECT_EQ(IndexWalk(T, T.InrIndexNo()), Ids);
  EXPECT_FALSE(T.IsMemoDamaged());
  EXPECT_FALSE(T.IsBlobDamaged());
  auto Report = CreateReport(F, S);
  ASSERT_NE(Report, nullptr);
  EXPECT_EQ(T.Check(Report.get(), nullptr), 0);
  EXPECT_EQ(Findings(*Report), std::vector<std::string>{});
  Report.reset();
  std::filesystem::remove(F.Path / "report.cvxt");
}

int32_t AppendItem(TCvxAccessor& A, const TItem& Item) {
  if (A.Append() != 0) return -1;
  A.SetAsStringA(2, Item.Name, false);
  A.SetMemo(3, Item.Note);
  A.SetBlob(4, Item.Data);
  const int32_t Id = A.GetRecordId();
  if (A.Post() != 0) {
    A.Cancel();
    return -1;
  }
  return Id;
}

// One item per name, with a note and data of its own.
void AppendNamed(TCvxAccessor& A, TModel& Model, std::initializer_list<const char*> Names) {
  for (const char* N : Names) {
    const TItem Item{N, std::string("note ") + N, std::string("data ") + N};
    Model[AppendItem(A, Item)] = Item;
  }
}

// One items table with an accessor on it and the model of its rows.
class BPlusItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    T = CreateItems(F, S);
    ASSERT_NE(T, nullptr);
    A = std::make_unique<TCvxAccessor>(T.get(), u"t");
  }
  void TearDown() override { A.reset(); }

  TTableFolder F;
  TCvxServices& S = F.NewSession();
  std::unique_ptr<TCvxBaseTable> T;
  std::unique_ptr<TCvxAccessor> A;
  TModel Model;
};

TEST_F(BPlusItemsTest, DeleteThenAppendKeysEveryIndexByRecordId) {
  AppendNamed(*A, Model, {"a", "b", "c", "d", "e"});
  ASSERT_EQ(A->GotoRecord(3), 0);
  ASSERT_EQ(A->DeleteRecord(), 0);
  Model.erase(3);
  const TItem F6{"f", "note f", "data f"};
  ASSERT_EQ(AppendItem(*A, F6), 6);
  Model[6] = F6;
  // Id 5 lies above the record count now.
  ASSERT_EQ(A->GotoRecord(5), 0);
  ASSERT_EQ(A->Edit(), 0);
  A->SetAsStringA(2, "ee", false);
  ASSERT_EQ(A->Post(), 0) << Utf16ToUtf8(S.LastErrorMsg());
  Model[5].Name = "ee";
  ASSERT_EQ(A->GotoRecord(6), 0);
  ASSERT_EQ(A->DeleteRecord(), 0) << Utf16ToUtf8(S.LastErrorMsg());
  Model.erase(6);
  ExpectMatchesModel(F, S, *T, Model, "after the writes");
  // A duplicate name is refused by the unique index, not by a stale key.
  EXPECT_EQ(AppendItem(*A, TItem{"ee", "", ""}), -1);
  EXPECT_EQ(S.LastErrorCode(), 30);
  EXPECT_EQ(AppendItem(*A, TItem{"f", "again", "again"}), 7);
  Model[7] = TItem{"f", "again", "again"};
  ExpectMatchesModel(F, S, *T, Model, "after the refusal");
}

// In record order a delete leaves the accessor on the next record, and the
// steps from a number whose record is gone reach the ids around it.
TEST_F(BPlusItemsTest, RecordOrderStepsPastDeletedIds) {
  AppendNamed(*A, Model, {"a", "b", "c", "d", "e"});
  const struct {
    int32_t Delete;
    int32_t Current;      // after the delete
    int32_t BeforeGone;   // the id before the deleted one
    int32_t Prior;        // one step back from the current record
  } Cases[] = {{4, 5, 3, 3}, {3, 5, 2, 2}, {5, 2, 2, 1}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Delete);
    ASSERT_EQ(A->GotoRecord(C.Delete), 0);
    ASSERT_EQ(A->DeleteRecord(), 0);
    EXPECT_EQ(A->RecordNo(), C.Current);
    EXPECT_EQ(T->GetPrevRecordNo(C.Delete), C.BeforeGone);
    EXPECT_EQ(T->GetNextRecordNo(C.Delete), C.Delete < 5 ? 5 : -19);
    EXPECT_EQ(A->Prior(), 0);
    EXPECT_EQ(A->RecordNo(), C.Prior);
  }
}

TEST_F(BPlusItemsTest, RollbackRestoresIdsKeysAndChains) {
  AppendNamed(*A, Model, {"a", "b", "c", "d"});
  A->GotoRecord(1);
  A->DeleteRecord();
  Model.erase(1);
  S.SetIsolationLevel(tilReadCommited);
  ASSERT_EQ(A->GotoRecord(2), 0);
  ASSERT_EQ(A->DeleteRecord(), 0);
  ASSERT_EQ(A->GotoRecord(4), 0);
  ASSERT_EQ(A->Edit(), 0);
  A->SetAsStringA(2, "z", false);
  A->SetMemo(3, "changed");
  ASSERT_EQ(A->Post(), 0) << Utf16ToUtf8(S.LastErrorMsg());
  ASSERT_EQ(AppendItem(*A, TItem{"b", "new b", "new b"}), 5);
  S.SetIsolationLevel(tilNone);
  EXPECT_EQ(T->UndoModifications(), 0) << Utf16ToUtf8(S.LastErrorMsg());
  T->EndWrite();
  ExpectMatchesModel(F, S, *T, Model, "after the rollback");
}

// The rebuild that recovery runs, over ids that no longer start at 1: each
// record gets one key, so later renames leave no stale key behind.
TEST_F(BPlusItemsTest, IndexRebuildAfterDeletesKeysEveryRecordOnce) {
  for (int32_t No = 1; No <= 400; ++No) {
    const TItem Item{"n" + std::to_string(1000 + No), "", ""};
    ASSERT_EQ(AppendItem(*A, Item), No) << Utf16ToUtf8(S.LastErrorMsg());
    Model[No] = Item;
  }
  for (int32_t No = 1; No <= 50; ++No) {
    ASSERT_EQ(A->GotoRecord(No), 0);
    ASSERT_EQ(A->DeleteRecord(), 0) << Utf16ToUtf8(S.LastErrorMsg());
    Model.erase(No);
  }
  A.reset();
  const auto ByName = static_cast<TCvxIndexNo>(GetIndexNo(*T, u"ByName"));
  ASSERT_EQ(ErzeugeIndexFile(*T, ByName, 0, true, nullptr), 0) << Utf16ToUtf8(S.LastErrorMsg());
  T.reset();
  T = TryOpen(S, kFile);
  ASSERT_NE(T, nullptr);
  A = std::make_unique<TCvxAccessor>(T.get(), u"t");
  for (int32_t No = 51; No <= 400; No += 3) {
    ASSERT_EQ(A->GotoRecord(No), 0);
    ASSERT_EQ(A->Edit(), 0);
    Model[No].Name = "r" + std::to_string(No);
    A->SetAsStringA(2, Model[No].Name, false);
    ASSERT_EQ(A->Post(), 0) << Utf16ToUtf8(S.LastErrorMsg());
  }
  A.reset();
  ExpectMatchesModel(F, S, *T, Model, "after the rebuild and the renames");
}

// Random appends, edits and deletes through an accessor, the model checked
// after every phase and after reopening.
TEST(CvxBaseTableBPlusTest, RandomWritesMatchAModel) {
  for (uint32_t Seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(Seed);
    TTableFolder F;
    TCvxServices& S = F.NewSession();
    auto T = CreateItems(F, S);
    ASSERT_NE(T, nullptr);
    std::mt19937 Random(Seed);
    auto Pick = [&](int32_t N) { return static_cast<int32_t>(Random() % static_cast<uint32_t>(N)); };
    auto Text = [&](int32_t MaxLen) {
      std::string S(static_cast<size_t>(Pick(MaxLen + 1)), 'x');
      for (char& C : S) C = static_cast<char>('a' + Pick(26));
      return S;
    };
    auto Names = [&](const TModel& M) {
      std::set<std::string> All;
      for (const auto& [Id, Item] : M) All.insert(Item.Name);
      return All;
    };
    TModel Model;
    for (int Phase = 0; Phase < 6; ++Phase) {
      auto A = std::make_unique<TCvxAccessor>(T.get(), u"t");
      for (int Op = 0; Op < 120; ++Op) {
        const int32_t Kind = Model.empty() ? 0 : Pick(3);
        const TItem Item{"n" + std::to_string(Pick(150)), Text(600), Text(1500)};
        const bool Duplicate = Names(Model).count(Item.Name) > 0;
        if (Kind == 0) {
          const int32_t Id = AppendItem(*A, Item);
          ASSERT_EQ(Id < 0, Duplicate) << Utf16ToUtf8(S.LastErrorMsg());
          if (Id > 0) Model[Id] = Item;
          continue;
        }
        auto It = Model.begin();
        std::advance(It, Pick(static_cast<int32_t>(Model.size())));
        ASSERT_EQ(A->GotoRecord(It->first), 0);
        if (Kind == 1) {
          ASSERT_EQ(A->DeleteRecord(), 0) << Utf16ToUtf8(S.LastErrorMsg());
          Model.erase(It);
          continue;
        }
        ASSERT_EQ(A->Edit(), 0);
        A->SetAsStringA(2, Item.Name, false);
        A->SetMemo(3, Item.Note);
        A->SetBlob(4, Item.Data);
        const bool Clash = Duplicate && It->second.Name != Item.Name;
        const int16_t Posted = A->Post();
        ASSERT_EQ(Posted < 0, Clash) << Utf16ToUtf8(S.LastErrorMsg());
        if (Posted < 0)
          A->Cancel();
        else
          It->second = Item;
      }
      A.reset();
      ExpectMatchesModel(F, S, *T, Model, "phase " + std::to_string(Phase));
      if (HasFailure()) return;
    }
    T.reset();
    T = TryOpen(S, kFile);
    ASSERT_NE(T, nullptr);
    ExpectMatchesModel(F, S, *T, Model, "after reopening");
  }
}

}  // namespace
