// The redo log's pending entries: a log far larger than the in-memory
// buffer reaches the file in several writes, a value larger than the buffer
// goes to the file in pieces, and a failed or short write at any of them
// loses only the action that could not be logged.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

#include "CvxLocks.h"
#include "CvxLocksFixture.h"
#include "testing/FaultFileSystem.h"

using namespace cvxlocks_test;

namespace {

constexpr int32_t kRecordSize = 4;

// A few actions of the first form fill the buffer; one of the second is
// larger than it.
struct TForm {
  int32_t Actions;
  size_t ValueSize;
};
constexpr TForm kBuffered{24, 200000};
constexpr TForm kInPieces{2, (size_t{1} << 20) + 70000};

// A value read back, whole: a large one comes as a source reading the log.
std::string WholeValue(const TCvxBlobData& Blob) {
  if (!Blob.Source) return Blob.AnsiData;
  std::string Whole(static_cast<size_t>(Blob.Source->Size()), '\0');
  return Blob.Source->Read(0, Whole.data(), static_cast<int32_t>(Whole.size())) ? Whole : std::string();
}

// A failed write, or a short one.
enum class TFault { Fail, Short };
const char* FaultName(TFault Fault) { return Fault == TFault::Fail ? "failed" : "short"; }
void PrintTo(TFault Fault, std::ostream* Os) { *Os << FaultName(Fault); }

// One case per kind of fault and shard of the writes (every kShards-th), so
// that they run side by side. What reaches the disk plays no part: the
// folder is in memory.
constexpr int kShards = 2;
class RedoLogBufferTest : public LockFileFixture, public ::testing::WithParamInterface<std::tuple<TFault, int>> {
 protected:
  RedoLogBufferTest() : LockFileFixture(TTempMedium::Memory) {}

  std::string ValueOf(int32_t RecNo) const { return std::string(Form.ValueSize, static_cast<char>('a' + RecNo % 26)); }

  // Logs kActions updates through Fs and arms the log (a second try when the
  // first fails); the record numbers logged, oldest first.
  std::vector<int32_t> LogActions(TkqFileSystem& Fs) {
    TCvxRedoLog log(Fs, u"t", 6, false, kRecordSize);
    EXPECT_EQ(log.NewFile(), 0);
    std::vector<int32_t> logged;
    for (int32_t RecNo = 1; RecNo <= Form.Actions; ++RecNo)
      if (log.LogUpdate(RecNo, "ABCD", TCvxBlobDataList{{1, ValueOf(RecNo), u""}}) == 0) logged.push_back(RecNo);
    if (log.Arm() != 0) {
      EXPECT_EQ(log.Arm(), 0);
    }
    log.Close();
    return logged;
  }

  // The record numbers read back, oldest first; each value must be whole.
  std::vector<int32_t> ReadActions() {
    TCvxRedoLog log(osfs, u"t", 6, false, kRecordSize);
    EXPECT_EQ(log.Open(), 0);
    std::vector<int32_t> found;
    while (log.ReadPriorAction()) {
      const int32_t RecNo = log.LastActionRecordNo();
      EXPECT_EQ(log.LastActionBlobs().size(), 1u);
      if (log.LastActionBlobs().size() == 1) {
        EXPECT_TRUE(WholeValue(log.LastActionBlobs()[0]) == ValueOf(RecNo)) << RecNo;
      }
      found.insert(found.begin(), RecNo);
    }
    return found;
  }

  // Every write of a clean run (of the shard) fails or comes out short in
  // turn.
  void ExpectFaultsLoseOneAction(int64_t MinWrites) {
    TFaultFileSystem clean(osfs.BaseDirectory());
    const std::vector<int32_t> all = LogActions(clean);
    ASSERT_EQ(all.size(), static_cast<size_t>(Form.Actions));
    ASSERT_EQ(ReadActions(), all);
    const int64_t writes = clean.Writes();
    ASSERT_GT(writes, MinWrites);
    const auto [Fault, Shard] = GetParam();
    for (int64_t Nth = 2 + Shard; Nth <= writes; Nth += kShards) {
      SCOPED_TRACE(testing::Message() << FaultName(Fault) << " write " << Nth);
      TFaultFileSystem faulty(osfs.BaseDirectory());
      if (Fault == TFault::Fail)
        faulty.FailWrite(Nth);
      else
        faulty.ShortWrite(Nth, 100);
      const std::vector<int32_t> logged = LogActions(faulty);
      EXPECT_GE(logged.size(), static_cast<size_t>(Form.Actions - 1));
      EXPECT_EQ(ReadActions(), logged);
    }
  }

  TForm Form = kBuffered;
};

}  // namespace

TEST_P(RedoLogBufferTest, AFailedWriteAtAnyPointLosesOnlyTheActionNotLogged) {
  // Header, several buffer writes, magic; fewer writes than actions.
  ExpectFaultsLoseOneAction(4);
}

TEST_P(RedoLogBufferTest, ValuesLargerThanTheBufferGoInPiecesAndAFailedPieceLosesOnlyItsAction) {
  Form = kInPieces;
  // Each value takes more than one write.
  ExpectFaultsLoseOneAction(2 * kInPieces.Actions);
}

INSTANTIATE_TEST_SUITE_P(FaultKindsAndShards, RedoLogBufferTest,
                         ::testing::Combine(::testing::Values(TFault::Fail, TFault::Short), ::testing::Range(0, kShards)),
                         [](const ::testing::TestParamInfo<std::tuple<TFault, int>>& Info) {
                           return std::string(FaultName(std::get<0>(Info.param))) + "_shard" +
                                  std::to_string(std::get<1>(Info.param));
                         });
