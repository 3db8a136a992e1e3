// Record numbers and stored record counts outside what a heap data file
// holds: reads outside 1 .. count find no record, and a count beyond the
// file's records is a damaged header.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "CvxDataFileTestSupport.h"
#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxHeapDataFile.h"

using cvxfiletest::EngineErrorOf;
using cvxfiletest::TSchema;

namespace {

constexpr int32_t kCountOffset = 7;

class CvxHeapDataFileRangeTest : public cvxfiletest::TDataFileFixture {
 protected:
  void SetUp() override {
    AddRecordId(u"Id");
    AddString(u"Name", 35);
  }
  std::unique_ptr<TCvxHeapDataFile> NewTable() {
    int16_t Result = -1;
    auto File = Create<TCvxHeapDataFile>(u"T.cvxt", 6, &Result);
    EXPECT_EQ(Result, 0);
    std::vector<uint8_t> R(40, 0);
    for (int32_t Id = 1; Id <= 4; ++Id) {
      TkqMemory::WriteInt32(R.data(), 0, Id);
      EXPECT_EQ(File->InsertRecord(R.data()), Id);
    }
    EXPECT_EQ(File->DeleteRecord(4), 0);  // the fourth record's bytes stay behind the count
    return File;
  }
};

TEST_F(CvxHeapDataFileRangeTest, ReadsOutsideOneToTheCountFindNoRecord) {
  auto File = NewTable();
  std::vector<uint8_t> R(40);
  for (int32_t RecNo : {0, -1, 4, 5, INT_MIN, INT_MAX}) {
    EXPECT_EQ(File->ReadRecord(RecNo, R.data()), CVX_RECORD_NOT_FOUND) << RecNo;
  }
  for (int32_t RecNo : {1, 3}) {
    ASSERT_EQ(File->ReadRecord(RecNo, R.data()), 0) << RecNo;
    EXPECT_EQ(TkqMemory::ReadInt32(R.data(), 0), RecNo);
  }
}

TEST_F(CvxHeapDataFileRangeTest, StoredCountBeyondTheRecordsIsADamagedHeader) {
  NewTable()->Flush();
  const std::vector<uint8_t> Valid = Folder.FileBytes("T.cvxt");
  for (int32_t Count : {-1, 1000, INT_MAX, INT_MIN}) {
    std::vector<uint8_t> Bytes = Valid;
    TkqMemory::WriteInt32(Bytes.data(), kCountOffset, Count);
    Folder.WriteFileBytes("T.cvxt", Bytes);
    TSchema Schema;
    EXPECT_EQ(EngineErrorOf([&] { OpenFile<TCvxHeapDataFile>(u"T.cvxt", Schema); }), 134) << Count;
  }
}

}  // namespace
