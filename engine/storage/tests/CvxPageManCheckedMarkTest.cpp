// The mark a client leaves on a cached page it checked: it stays while the
// content stays, and is gone once the content is modified, read again from
// the file or dropped. Pages sharing one tile memory each keep their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/kqMemory.h"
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
  uint8_t MarkAfterCheck(int32_t PageNo) { return MarkAfterCheck(*Storage, PageNo); }
  static uint8_t MarkAfterCheck(TCvxClientStorage& Of, int32_t PageNo) {
    auto Site = Of.ReadPage(PageNo);
    Site->SetCheckedMark(kMark);
    return Of.ReadPage(PageNo)->CheckedMark();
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

// Bytes written in place through WriteSpanWithinPage leave every page's mark,
// the storage's change count and the file as reading the bytes, writing them
// through GetAddress and calling ModifyWithinPage leave them: for pages alone
// in their tile, larger than a tile, sharing one with a slot of their own
// and beyond the slots, at the page's first and last bytes.
TEST_F(PageCheckedMarkTest, AWriteSpanWithinOnePageLeavesWhatModifyWithinPageLeaves) {
  const int32_t Tile = FileSystem.PageSize();
  constexpr int32_t kCacheKB = 4096;  // every page of both twins stays cached
  Manager.RegisterClient(kClient, kCacheKB);
  struct TCase {
    int32_t PageSize, Pages, PageNo, Offset;
  };
  const TCase Cases[] = {{Tile, 3, 1, 0},          {Tile, 3, 2, Tile - 4},    {2 * Tile, 3, 1, Tile + 2},
                         {Tile / 4, 8, 0, 100},    {Tile / 4, 8, 3, Tile / 4 - 4}, {Tile / 16, 16, 1, 8},
                         {Tile / 16, 16, 7, 0},    {Tile / 16, 16, 8, 12},    {Tile / 16, 32, 21, 4}};
  int32_t MarksKept = 0;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE("page size " + std::to_string(Case.PageSize) + ", page " + std::to_string(Case.PageNo));
    std::unique_ptr<TCvxClientStorage> Twins[2];
    std::vector<uint8_t> Marks[2], Files[2];
    for (int Way = 0; Way < 2; ++Way) {
      auto& Twin = Twins[Way];
      Twin = std::make_unique<TCvxClientStorage>(Manager, FileSystem, kClient, nullptr);
      Twin->SetName(Way == 0 ? u"through-modify.dat" : u"through-span.dat");
      Twin->SetPageSize(Case.PageSize);
      Twin->NewStorage();
      for (int32_t P = 0; P < Case.Pages; ++P) Twin->NewPage(P)->WriteInt32(Case.Offset, 1000 + P);
      Twin->Flush();
      for (int32_t P = 0; P < Case.Pages; ++P) MarkAfterCheck(*Twin, P);  // pages beyond the slots keep none
      auto Site = Twin->ReadPage(Case.PageNo);
      const uint64_t Changes = Twin->ChangeCount();
      if (Way == 0) {
        const int32_t Count = TkqMemory::ReadInt32(Site->View(Case.Offset, 4), 0) + 7;
        TkqMemory::WriteInt32(Site->GetAddress(Case.Offset), 0, Count);
        Site->ModifyWithinPage();
      } else {
        uint8_t* Bytes = Site->WriteSpanWithinPage(Case.Offset, 4);
        TkqMemory::WriteInt32(Bytes, 0, TkqMemory::ReadInt32(Bytes, 0) + 7);
      }
      EXPECT_GT(Twin->ChangeCount(), Changes);
      EXPECT_TRUE(Twin->HasUnwrittenChanges());
      for (int32_t P = 0; P < Case.Pages; ++P) Marks[Way].push_back(Twin->ReadPage(P)->CheckedMark());
      EXPECT_EQ(Marks[Way][static_cast<size_t>(Case.PageNo)], 0);
      EXPECT_EQ(Twin->ReadPage(Case.PageNo)->ReadInt32(Case.Offset), 1007 + Case.PageNo);
    }
    EXPECT_EQ(Marks[1], Marks[0]);
    MarksKept += static_cast<int32_t>(std::count(Marks[0].begin(), Marks[0].end(), kMark));
    for (int Way = 0; Way < 2; ++Way) {
      Twins[Way]->Flush();
      Files[Way].resize(static_cast<size_t>(Twins[Way]->FileSizeDirect()));
      ASSERT_EQ(Twins[Way]->ReadDirect(0, Files[Way].data(), static_cast<int32_t>(Files[Way].size())),
                static_cast<int32_t>(Files[Way].size()));
      Twins[Way]->Close();
    }
    EXPECT_EQ(Files[1], Files[0]);
    EXPECT_EQ(TkqMemory::ReadInt32(Files[1].data(), Case.PageNo * Case.PageSize + Case.Offset), 1007 + Case.PageNo);
  }
  // Pages beside the written one kept their marks (the comparison above is
  // not one of marks all gone).
  EXPECT_GT(MarksKept, 40);
  Manager.UnregisterClient(kClient, kCacheKB);
}

// A site whose page went stale binds it again before it hands out the bytes,
// so the write lands on what the file holds now; bytes reaching outside the
// page raise with nothing marked or counted.
TEST_F(PageCheckedMarkTest, AWriteSpanWithinOnePageBindsAStalePageAndRefusesBytesOutsideIt) {
  const int32_t PageSize = FileSystem.PageSize() / 4;
  Create(PageSize, 8);
  auto Held = Storage->ReadPage(2);
  const uint8_t Other[4] = {9, 8, 7, 6};
  ASSERT_EQ(Storage->WriteDirect(2 * PageSize + 40, Other, 4), 4);  // another process's write
  Storage->Invalidate();
  TkqMemory::WriteInt32(Held->WriteSpanWithinPage(20, 4), 0, 424242);
  Storage->Flush();
  uint8_t Bytes[48] = {};
  ASSERT_EQ(Storage->ReadDirect(2 * PageSize, Bytes, 48), 48);
  EXPECT_EQ(TkqMemory::ReadInt32(Bytes, 20), 424242);
  EXPECT_EQ(std::memcmp(Bytes + 40, Other, 4), 0);

  EXPECT_EQ(MarkAfterCheck(2), kMark);
  EXPECT_EQ(MarkAfterCheck(3), kMark);
  const uint64_t Changes = Storage->ChangeCount();
  EXPECT_THROW(Held->WriteSpanWithinPage(PageSize - 2, 4), ECvxPageManager);
  EXPECT_THROW(Held->WriteSpanWithinPage(-1, 4), ECvxPageManager);
  EXPECT_EQ(Storage->ChangeCount(), Changes);
  EXPECT_FALSE(Storage->HasUnwrittenChanges());
  EXPECT_EQ(Storage->ReadPage(2)->CheckedMark(), kMark);
  EXPECT_EQ(Storage->ReadPage(3)->CheckedMark(), kMark);
}

// A change within one page whose writer read the page's mark and keeps what
// it tells leaves every mark of the tile as it was, the page's own too, and is
// counted, noted unwritten and flushed as any change: for pages alone in their
// tile, larger than a tile, sharing one with a slot of their own and beyond
// the slots (none to keep there). A stale page is bound again first, read
// again with its marks gone, and the change is noted on it.
TEST_F(PageCheckedMarkTest, AChangeWithinOnePageThatKeepsItsMarkLeavesEveryMark) {
  const int32_t Tile = FileSystem.PageSize();
  constexpr int32_t kCacheKB = 4096;  // every page stays cached
  Manager.RegisterClient(kClient, kCacheKB);
  struct TCase {
    int32_t PageSize, Pages, PageNo, Offset;
  };
  const TCase Cases[] = {{Tile, 3, 1, 0},        {2 * Tile, 3, 1, Tile + 2}, {Tile / 4, 8, 0, 100},
                         {Tile / 4, 8, 3, Tile / 4 - 4}, {Tile / 16, 16, 7, 0}, {Tile / 16, 16, 8, 12}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE("page size " + std::to_string(Case.PageSize) + ", page " + std::to_string(Case.PageNo));
    Create(Case.PageSize, Case.Pages);
    for (int32_t P = 0; P < Case.Pages; ++P)
      if (P != 2) MarkAfterCheck(P);  // page 2 unchecked: a 0 beside the marks
    std::vector<uint8_t> Before, After;
    for (int32_t P = 0; P < Case.Pages; ++P) Before.push_back(Storage->ReadPage(P)->CheckedMark());
    auto Site = Storage->ReadPage(Case.PageNo);
    EXPECT_EQ(Site->CheckedMark(), Case.PageNo < 8 ? kMark : 0);
    const uint64_t Changes = Storage->ChangeCount();
    TkqMemory::WriteInt32(Site->GetAddress(Case.Offset), 0, 5150 + Case.PageNo);
    Site->ModifyWithinPage(true);
    EXPECT_GT(Storage->ChangeCount(), Changes);
    EXPECT_TRUE(Storage->HasUnwrittenChanges());
    for (int32_t P = 0; P < Case.Pages; ++P) After.push_back(Storage->ReadPage(P)->CheckedMark());
    EXPECT_EQ(After, Before);
    Storage->Flush();
    EXPECT_FALSE(Storage->HasUnwrittenChanges());
    uint8_t Bytes[4] = {};
    ASSERT_EQ(Storage->ReadDirect(int64_t{Case.PageNo} * Case.PageSize + Case.Offset, Bytes, 4), 4);
    EXPECT_EQ(TkqMemory::ReadInt32(Bytes, 0), 5150 + Case.PageNo);

    // Another process writes the page; the cached copy goes stale while held.
    EXPECT_EQ(MarkAfterCheck(Case.PageNo), Case.PageNo < 8 ? kMark : 0);
    const uint8_t Other[4] = {9, 8, 7, 6};
    const int32_t OtherAt = Case.Offset == 0 ? 4 : 0;
    ASSERT_EQ(Storage->WriteDirect(int64_t{Case.PageNo} * Case.PageSize + OtherAt, Other, 4), 4);
    Storage->Invalidate();
    Site->ModifyWithinPage(true);
    EXPECT_TRUE(Storage->HasUnwrittenChanges());
    EXPECT_EQ(Site->CheckedMark(), 0);
    EXPECT_EQ(std::memcmp(Site->View(OtherAt, 4), Other, 4), 0);
    Storage->Flush();
    EXPECT_FALSE(Storage->HasUnwrittenChanges());
    Site.reset();
    Storage->Close();
    Storage.reset();
  }
  Manager.UnregisterClient(kClient, kCacheKB);
}

TEST_F(PageCheckedMarkTest, PagesBeyondTheSlotsOfATileKeepNoMark) {
  Create(FileSystem.PageSize() / 16, 16);
  EXPECT_EQ(MarkAfterCheck(7), kMark);
  EXPECT_EQ(MarkAfterCheck(8), 0);
}

}  // namespace
