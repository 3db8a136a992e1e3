/*
 * Damages closed containers in known places and pins which defects PerformCheck reports, with
 * their texts, order and count. MakeFiles lays out files through the container itself, the Patch
 * helpers then overwrite single directory or FAT fields in the file on disk, and Check collects
 * what is found.
 */
#include "kqCompoundFileCheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/kqMemory.h"
#include "kqCompoundFile.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

using TDefects = std::vector<std::pair<std::u16string, std::u16string>>;

class kqCompoundFileCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = FTemp.Path();
    disk = root / "db.cvxd";
    name = Utf8ToUtf16(disk.string());
    WriteNewCompoundFile(name);
  }

  // Files of the given sizes in the root, in this order.
  void MakeFiles(const std::vector<std::pair<std::u16string, int32_t>>& Files) {
    // The tests patch by tile number, so the order of Files matters: in a new container, a with
    // two tiles gets 2 and 3, and b after it gets 4.
    TkqCompoundFileIntf c;
    c.SetFileName(name);
    c.Open();
    for (const auto& [file, size] : Files) {
      const int32_t h = c.CreateFile(file);
      const std::vector<uint8_t> data(static_cast<size_t>(size), 0x5A);
      c.FileWrite(h, 0, data.data(), size);
      c.CloseFile(h);
    }
    c.Close();
  }
  void Patch(int64_t Pos, int64_t Value, int32_t Width) {
    uint8_t bytes[8];
    TkqMemory::WriteInt64(bytes, 0, Value);
    // Opening for in and out keeps the rest of the file; out alone would truncate it. The low
    // bytes come first, so a Width of 4 still writes a whole 32-bit value.
    std::fstream f(disk, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(Pos);
    f.write(reinterpret_cast<const char*>(bytes), Width);
  }
  // Entry counts from 0 in the order of creation; the directory begins at tile 1, hence the offset
  // of one CF_TILE_SIZE.
  void PatchEntrySize(int32_t Entry, int64_t Size) { Patch(CF_TILE_SIZE + Entry * CF_ENTRY_SIZE + CF_ENTRY_SIZE_FIELD, Size, 8); }
  void PatchEntryStart(int32_t Entry, int32_t Tile) { Patch(CF_TILE_SIZE + Entry * CF_ENTRY_SIZE + CF_ENTRY_FIRST_TILE, Tile, 4); }
  void PatchFat(int32_t Tile, int32_t Next) { Patch(FatEntryPos(Tile), Next, 4); }

  int32_t Check(TDefects& Defects, bool WithHandler = true) {
    TkqCompoundFileIntf c;
    c.SetFileName(name);
    if (!WithHandler) return c.PerformCheck(nullptr);
    return c.PerformCheck([&](const std::u16string& FilePath, const std::u16string& Msg) {
      Defects.emplace_back(FilePath, Msg);
    });
  }

  TTempFolder FTemp{"kqccheck"};
  fs::path root, disk;
  std::u16string name;
};

}  // namespace

TEST_F(kqCompoundFileCheckTest, SoundContainersHaveNoDefect) {
  TDefects defects;
  EXPECT_EQ(Check(defects), 0);
  MakeFiles({{u"a", 100}, {u"b", 3 * CF_TILE_SIZE}, {u"c", 0}});
  EXPECT_EQ(Check(defects), 0);
  EXPECT_TRUE(defects.empty());
}

TEST_F(kqCompoundFileCheckTest, ASizeBeyondItsChainIsReportedOnce) {
  MakeFiles({{u"a", 100}});
  // 100 bytes take one tile of 8192 bytes; 9000 would need a second that the chain lacks.
  PatchEntrySize(0, 9000);
  TDefects defects;
  EXPECT_EQ(Check(defects), 1);
  EXPECT_EQ(defects, (TDefects{{u"\\a", u"File size is different for directory (9000) and FAT (8192)."}}));
}

TEST_F(kqCompoundFileCheckTest, ChainsWithoutEntriesAndSharedStarts) {
  MakeFiles({{u"a", 100}, {u"b", 100}});
  PatchEntryStart(1, 2);  // b claims a's tile; tile 3 belongs to nobody
  TDefects defects;
  // The lost chain counts twice: it has no entry, and its directory size of -1 does not match its
  // 8192 bytes.
  EXPECT_EQ(Check(defects), 3);
  EXPECT_EQ(defects, (TDefects{
                         {u"", u"Two directory entries use the same start page."},
                         {u"<UnassignedFile1>", u"Tile chain starting at tile no 3 has no corresponding directory entry."},
                         {u"<UnassignedFile1>", u"File size is different for directory (-1) and FAT (8192)."},
                     }));
}

TEST_F(kqCompoundFileCheckTest, SharedTiles) {
  MakeFiles({{u"a", 2 * CF_TILE_SIZE}, {u"b", 100}});
  PatchFat(4, 3);  // b's chain runs on into a's second tile
  // The shared tile counts for a alone, which leaves b 8192 bytes. If it counted for b too, 10000
  // would fit into 16384 and the second defect would not appear.
  PatchEntrySize(1, 10000);
  TDefects defects;
  EXPECT_EQ(Check(defects), 2);
  EXPECT_EQ(defects, (TDefects{
                         {u"\\b", u"File shares tile 3 with file \\a."},
                         {u"\\b", u"File size is different for directory (10000) and FAT (8192)."},
                     }));
}

TEST_F(kqCompoundFileCheckTest, AFileStartingInsideAnotherCountsOnlyWithAHandler) {
  MakeFiles({{u"a", 2 * CF_TILE_SIZE}, {u"b", 100}});
  // Tile 3 is a's second, and b's own tile 4 loses its entry, which gives two defects. The start
  // within a is the third, and is not counted without a handler.
  PatchEntryStart(1, 3);
  TDefects defects;
  EXPECT_EQ(Check(defects), 3);
  EXPECT_EQ(defects.back(), std::make_pair(std::u16string(u"\\b"), std::u16string(u"File starts within file \\a.")));
  EXPECT_EQ(Check(defects, false), 2);
}

TEST_F(kqCompoundFileCheckTest, RefusesAnOpenContainer) {
  TkqCompoundFileIntf open;
  open.SetFileName(name);
  open.Open();
  TkqCompoundFileIntf checker;
  checker.SetFileName(name);
  try {
    checker.PerformCheck(nullptr);
    FAIL();
  } catch (const EkqCompoundFileError& e) {
    EXPECT_EQ(e.Message(), u"Compound file " + name + u" must not be open in order to perform check.");
  }
  // The object that holds the container open is refused too, not just a second one.
  EXPECT_THROW(open.PerformCheck(nullptr), EkqCompoundFileError);
}
