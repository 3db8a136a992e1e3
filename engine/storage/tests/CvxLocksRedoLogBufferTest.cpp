// The redo log's pending entries: a log far larger than the in-memory
// buffer reaches the file in several writes, and a failed or short write at
// any of them loses only the action that could not be logged.
#include <gtest/gtest.h>

#include "CvxLocks.h"
#include "CvxLocksFixture.h"
#include "testing/FaultFileSystem.h"

using namespace cvxlocks_test;

namespace {

constexpr int32_t kRecordSize = 4;
constexpr int32_t kActions = 24;
constexpr size_t kValueSize = 200000;  // a few actions fill the buffer

std::string ValueOf(int32_t RecNo) { return std::string(kValueSize, static_cast<char>('a' + RecNo % 26)); }

class RedoLogBufferTest : public LockFileFixture {
 protected:
  // Logs kActions updates through Fs and arms the log (a second try when the
  // first fails); the record numbers logged, oldest first.
  std::vector<int32_t> LogActions(TkqFileSystem& Fs) {
    TCvxRedoLog log(Fs, u"t", 6, false, kRecordSize);
    EXPECT_EQ(log.NewFile(), 0);
    std::vector<int32_t> logged;
    for (int32_t RecNo = 1; RecNo <= kActions; ++RecNo)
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
        EXPECT_TRUE(log.LastActionBlobs()[0].AnsiData == ValueOf(RecNo)) << RecNo;
      }
      found.insert(found.begin(), RecNo);
    }
    return found;
  }
};

}  // namespace

TEST_F(RedoLogBufferTest, AFailedWriteAtAnyPointLosesOnlyTheActionNotLogged) {
  TFaultFileSystem clean(osfs.BaseDirectory());
  const std::vector<int32_t> all = LogActions(clean);
  ASSERT_EQ(all.size(), static_cast<size_t>(kActions));
  ASSERT_EQ(ReadActions(), all);
  const int64_t writes = clean.Writes();
  ASSERT_GT(writes, 4);  // header, several buffer writes, magic
  ASSERT_LT(writes, kActions);

  enum TFault { Fail, Short };
  for (TFault Fault : {Fail, Short})
    for (int64_t Nth = 2; Nth <= writes; ++Nth) {
      SCOPED_TRACE(testing::Message() << (Fault == Fail ? "failed" : "short") << " write " << Nth);
      TFaultFileSystem faulty(osfs.BaseDirectory());
      if (Fault == Fail)
        faulty.FailWrite(Nth);
      else
        faulty.ShortWrite(Nth, 100);
      const std::vector<int32_t> logged = LogActions(faulty);
      EXPECT_GE(logged.size(), static_cast<size_t>(kActions - 1));
      EXPECT_EQ(ReadActions(), logged);
    }
}
