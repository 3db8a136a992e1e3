// A redo log cut at any byte, as a crash or a power loss may leave it: the
// entries read back are exactly those that lie whole before the cut.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "CvxLocks.h"
#include "CvxLocksFixture.h"

using namespace cvxlocks_test;

namespace {

constexpr int32_t kRecordSize = 4;
// Kind, number, check value and back link around every payload.
constexpr int64_t kEntryOverhead = 13;

// Thousands of logs written and opened: the folder is in memory, as no
// case here depends on what reaches the disk.
class RedoLogCutTest : public LockFileFixture {
 protected:
  RedoLogCutTest() : LockFileFixture(TTempMedium::Memory) {}
  std::unique_ptr<TCvxRedoLog> Log() { return std::make_unique<TCvxRedoLog>(osfs, u"t", 6, false, kRecordSize); }
  fs::path LogFile() const { return root / "t.cvxr"; }

  // Writes a log of inserts, updates and deletes with memo, blob and wide
  // memo values drawn from Seed; answers every entry's end.
  std::vector<int64_t> WriteMixedLog(uint32_t Seed) {
    std::mt19937 Rng(Seed);
    auto Below = [&](int N) { return static_cast<int>(Rng() % static_cast<uint32_t>(N)); };
    auto log = Log();
    EXPECT_EQ(log->NewFile(), 0);
    std::vector<int64_t> Ends{CVX_REDO_LOG_HEADER_SIZE};
    auto Add = [&](int64_t Payload) { Ends.push_back(Ends.back() + kEntryOverhead + Payload); };
    for (int Action = 0; Action < 14; ++Action) {
      const int32_t RecNo = 1 + Below(40);
      if (Below(3) == 0) {
        EXPECT_EQ(log->LogInsert(RecNo), 0);
        Add(0);
        continue;
      }
      std::string Image(kRecordSize, '\0');
      for (char& C : Image) C = static_cast<char>(Below(256));
      TCvxBlobDataList Values;
      for (int32_t Column = 1; Column <= 4; ++Column) {
        if (Below(2) == 0) continue;
        TCvxBlobData Value{Column, "", u""};
        if (Below(2) == 0) {
          Value.WideData.resize(static_cast<size_t>(1 + Below(40)));
          for (char16_t& C : Value.WideData) C = static_cast<char16_t>(Below(0x10000));
        } else {
          Value.AnsiData.resize(static_cast<size_t>(Below(40)));
          for (char& C : Value.AnsiData) C = static_cast<char>(Below(256));
        }
        Values.push_back(Value);
      }
      const int16_t Logged = Below(2) == 0 ? log->LogUpdate(RecNo, Image.data(), Values)
                                           : log->LogDelete(RecNo, Image.data(), Values);
      EXPECT_EQ(Logged, 0);
      Add(kRecordSize);
      for (const TCvxBlobData& V : Values)
        Add(V.WideData.empty() ? static_cast<int64_t>(V.AnsiData.size()) : 2 * static_cast<int64_t>(V.WideData.size()));
    }
    EXPECT_EQ(log->Arm(), 0);
    return Ends;
  }

  // Opens the log image; the actions read back, and the file's size after
  // the open cut off what it did not take.
  std::pair<std::string, int64_t> Reopen(const TBytes& Image) {
    WriteBytes(LogFile(), Image);
    auto log = Log();
    if (log->Open() != 0) return {"<not opened>", -1};
    std::string Actions = DescribeActions(*log);
    log.reset();
    return {Actions, static_cast<int64_t>(fs::file_size(LogFile()))};
  }
};

}  // namespace

TEST_F(RedoLogCutTest, NoCutThroughAnEntryReadsAsOne) {
  int64_t CutsTried = 0;
  for (uint32_t Seed = 1; Seed <= 6; ++Seed) {
    SCOPED_TRACE("seed " + std::to_string(Seed));
    const std::vector<int64_t> Ends = WriteMixedLog(Seed);
    const TBytes Full = ReadBytes(LogFile());
    ASSERT_EQ(static_cast<int64_t>(Full.size()), Ends.back());
    std::map<int64_t, std::string> Whole;  // actions of the log ending at an entry's end
    for (int64_t End : Ends) Whole[End] = Reopen(TBytes(Full.begin(), Full.begin() + End)).first;
    for (int64_t Cut = CVX_REDO_LOG_HEADER_SIZE; Cut <= Ends.back(); ++Cut, ++CutsTried) {
      const int64_t End = *std::prev(std::upper_bound(Ends.begin(), Ends.end(), Cut));
      const auto [Actions, Size] = Reopen(TBytes(Full.begin(), Full.begin() + Cut));
      ASSERT_EQ(Size, End) << "cut at " << Cut;
      ASSERT_EQ(Actions, Whole[End]) << "cut at " << Cut;
    }
  }
  EXPECT_GT(CutsTried, 5000);
}
