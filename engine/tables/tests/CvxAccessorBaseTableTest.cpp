// The accessor over a real base table of level 6 in a temporary folder:
// appending with memos, walking an index, editing and deleting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/CvxServices.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelationIndex.h"
#include "platform/rtl/Unicode.h"
#include "testing/TestDatabase.h"

namespace {

// One session over a temporary folder, with a table people(Id, Name, Note memo).
class AccessorBaseTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetPageManager().RegisterClient(Services.SessionHdl(), 4 * 1024);
    TCvxBaseTable Definition(&Services);
    Definition.SetLevel(6);
    Definition.SetFileName(u"people.cvxt");
    ASSERT_EQ(Definition.AddColumn(u"Id", ctRecordId, 1, 0, u"", u""), 0);
    ASSERT_EQ(Definition.AddColumn(u"Name", ctString, 20, 0, u"", u""), 0);
    ASSERT_EQ(Definition.AddColumn(u"Note", ctMemo, 0, 0, u"", u""), 0);
    TCvxNamedDefs None;
    ASSERT_EQ(Definition.NewFile(FileSystem, None, None, None), 0) << Utf16ToUtf8(Services.LastErrorMsg());
    Definition.Close();
    Table = std::make_unique<TCvxBaseTable>(&Services);
    Table->SetFileName(u"people.cvxt");
    Table->SetRights(15);
    ASSERT_EQ(Table->Open(false), 0) << Utf16ToUtf8(Services.LastErrorMsg());
    ASSERT_EQ(Table->Setup(false), 0);
  }
  void TearDown() override {
    Table.reset();
    GetPageManager().UnregisterClient(Services.SessionHdl(), 4 * 1024);
  }
  static std::vector<std::string> Names(TCvxAccessor& A) {
    std::vector<std::string> All;
    for (int16_t R = A.First(); R == 0; R = A.Next()) {
      std::string S;
      A.GetAsString(2, S);
      All.push_back(S);
    }
    return All;
  }

  TTestDatabase Db{1, 100, "cvxaccessor"};
  const std::filesystem::path Path = Db.Folder.Path();
  TFaultFileSystem& FileSystem = Db.FileSystem;
  TCvxServices& Services = Db.Services;
  std::unique_ptr<TCvxBaseTable> Table;
};

TEST_F(AccessorBaseTableTest, AppendsWalksEditsAndDeletesThroughTheTable) {
  TCvxAccessor A(Table.get(), u"t");
  for (const char* Name : {"dora", "anna", "carl"}) {
    ASSERT_EQ(A.Append(), 0);
    ASSERT_EQ(A.SetAsStringA(2, Name, false), 0);
    ASSERT_EQ(A.SetMemo(3, std::string("note of ") + Name), 0);
    ASSERT_EQ(A.Post(), 0) << Utf16ToUtf8(Services.LastErrorMsg());
  }
  EXPECT_EQ(A.RecordCount(), 3);
  const int16_t ByName = Table->CreateUserIndex(u"ByName", u"Name", false, 0, nullptr);
  ASSERT_GE(ByName, 0);
  A.SetAccess(static_cast<TCvxSortNo>(ByName), false);
  EXPECT_EQ(Names(A), (std::vector<std::string>{"anna", "carl", "dora"}));
  ASSERT_EQ(A.LocateRecord(static_cast<TCvxIndexNo>(ByName), u"carl", u','), 1);
  std::string Memo;
  EXPECT_EQ(A.GetMemo(3, Memo, -1), 0);
  EXPECT_EQ(Memo, "note of carl");
  ASSERT_EQ(A.Edit(), 0) << Utf16ToUtf8(Services.LastErrorMsg());
  A.SetAsStringA(2, "bert", false);
  ASSERT_EQ(A.Post(), 0) << Utf16ToUtf8(Services.LastErrorMsg());
  EXPECT_EQ(Names(A), (std::vector<std::string>{"anna", "bert", "dora"}));
  A.First();
  ASSERT_EQ(A.DeleteRecord(), 0);
  std::string Name;
  A.GetAsString(2, Name);
  EXPECT_EQ(Name, "bert");  // the next key
  EXPECT_EQ(Names(A), (std::vector<std::string>{"bert", "dora"}));
  EXPECT_EQ(A.GetMemo(3, Memo, -1), 0);
  EXPECT_EQ(Memo, "note of dora");
}

}  // namespace
