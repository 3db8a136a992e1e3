// The mark a client leaves on a cached page it checked: it stays while the
// content stays, and is gone once the content is modified, read again from
// the file or dropped. Pages sharing one tile memory each keep their own.
#include <gtest/gtest.h>

#include <memory>

#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "testing/TempFolder.h"

namespace {

constexpr int32_t kClient = 1;
constexpr uint8_t kMark = 7;

class PageCheckedMarkTest : public ::testing::Test {
 protected:
  void SetUp() override { FileSystem.SetBaseDirectory(Folder.Dir()); }
  void TearDown() override {
    if (Storage) Storage->Close();
  }
  void Create(int32_t PageSize, int32_t Pages) {
    Storage = std::make_unique<TCvxClientStorage>(Manager, FileSystem, kClient, nullptr);
    Storage->SetName(u"marks.dat");
    Storage->SetPageSize(PageSize);
    Storage->NewStorage();
    for (int32_t P = 0; P < Pages; ++P) Storage->NewPage(P)->WriteInt8(0, static_cast<uint8_t>(P));
    Storage->Flush();
  }
  uint8_t MarkAfterCheck(int32_t PageNo) {
    auto Site = Storage->ReadPage(PageNo);
    Site->SetCheckedMark(kMark);
    return Storage->ReadPage(PageNo)->CheckedMark();
  }

  TTempFolder Folder{"pagemarks"};
  TkqOSFileSystem FileSystem;
  TCvxPageManager Manager;
  std::unique_ptr<TCvxClientStorage> Storage;
};

TEST_F(PageCheckedMarkTest, StaysWhileTheContentStaysAndGoesWhenItChanges) {
  Create(FileSystem.PageSize(), 4);
  auto Held = Storage->ReadPage(1);
  EXPECT_EQ(MarkAfterCheck(1), kMark);
  EXPECT_EQ(Storage->ReadPage(2)->CheckedMark(), 0);

  Storage->ReadPage(1)->WriteInt8(5, 9);  // modified through another site
  EXPECT_EQ(Held->CheckedMark(), 0);

  EXPECT_EQ(MarkAfterCheck(2), kMark);
  Storage->Invalidate();  // dropped: read again from the file
  EXPECT_EQ(Storage->ReadPage(2)->CheckedMark(), 0);
}

TEST_F(PageCheckedMarkTest, AnEvictedPageComesBackUnchecked) {
  Create(FileSystem.PageSize(), 64);
  Manager.RegisterClient(kClient, 4 * FileSystem.PageSize() / 1024);
  EXPECT_EQ(MarkAfterCheck(0), kMark);
  for (int32_t P = 1; P < 64; ++P) Storage->ReadPage(P);
  EXPECT_EQ(Storage->ReadPage(0)->CheckedMark(), 0);
  Manager.UnregisterClient(kClient, 4 * FileSystem.PageSize() / 1024);
}

TEST_F(PageCheckedMarkTest, PagesSharingOneTileKeepTheirOwnMarks) {
  Create(FileSystem.PageSize() / 4, 8);
  EXPECT_EQ(MarkAfterCheck(1), kMark);
  EXPECT_EQ(Storage->ReadPage(0)->CheckedMark(), 0);  // same tile, not checked
  EXPECT_EQ(MarkAfterCheck(0), kMark);

  Storage->ReadPage(2)->WriteInt8(5, 9);  // a change to the tile may touch any of its pages
  EXPECT_EQ(Storage->ReadPage(0)->CheckedMark(), 0);
  EXPECT_EQ(Storage->ReadPage(1)->CheckedMark(), 0);
  EXPECT_EQ(MarkAfterCheck(5), kMark);  // the second tile keeps its own
  EXPECT_EQ(Storage->ReadPage(4)->CheckedMark(), 0);

  EXPECT_EQ(MarkAfterCheck(1), kMark);
  Storage->SetPageSize(FileSystem.PageSize() / 8);  // slot 1 now stands for other bytes
  EXPECT_EQ(Storage->ReadPage(1)->CheckedMark(), 0);
}

// A change its writer knows stayed within one page drops that page's mark
// only; where the page has no slot, every mark of the tile goes.
TEST_F(PageCheckedMarkTest, AChangeWithinOnePageLeavesTheOtherMarks) {
  Create(FileSystem.PageSize() / 16, 16);
  EXPECT_EQ(MarkAfterCheck(0), kMark);
  EXPECT_EQ(MarkAfterCheck(1), kMark);
  EXPECT_EQ(MarkAfterCheck(7), kMark);
  Storage->ReadPage(1)->ModifyWithinPage();
  EXPECT_EQ(Storage->ReadPage(1)->CheckedMark(), 0);
  EXPECT_EQ(Storage->ReadPage(0)->CheckedMark(), kMark);
  EXPECT_EQ(Storage->ReadPage(7)->CheckedMark(), kMark);
  Storage->ReadPage(8)->ModifyWithinPage();  // beyond the slots
  EXPECT_EQ(Storage->ReadPage(0)->CheckedMark(), 0);
  EXPECT_EQ(Storage->ReadPage(7)->CheckedMark(), 0);
}

TEST_F(PageCheckedMarkTest, PagesBeyondTheSlotsOfATileKeepNoMark) {
  Create(FileSystem.PageSize() / 16, 16);
  EXPECT_EQ(MarkAfterCheck(7), kMark);
  EXPECT_EQ(MarkAfterCheck(8), 0);
}

}  // namespace
