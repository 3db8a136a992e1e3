#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "CvxLocks.h"
#include "CvxLocksFixture.h"
#include "testing/FaultFileSystem.h"

using namespace cvxlocks_test;

namespace {

constexpr int32_t kRecordSize = 4;

// Header; insert 3; update 3 (old "ABCD") with the old values of columns 1
// ("hi") and 3 (wide "Ő"); delete 2 (old "WXYZ") with an empty value of
// column 2; each entry with its check value (CRC-32 of its position as 8
// bytes and its bytes before the check). The ends of the entries are 21,
// 38, 53, 68, 85 and 98.
const TBytes kGoldenLog = {
    0xB1, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0,                                                         //
    0, 3, 0, 0, 0, 0x01, 0x3A, 0xC2, 0x47, 9, 0, 0, 0,                                          // insert
    1, 3, 0, 0, 0, 'A', 'B', 'C', 'D', 0x55, 0x68, 0xB7, 0x49, 13, 0, 0, 0,                     // update
    3, 1, 0, 0, 0, 'h', 'i', 0xE0, 0x18, 0x12, 0x1E, 11, 0, 0, 0,                               // its memo
    4, 3, 0, 0, 0, 0x50, 0x01, 0xC2, 0x27, 0x94, 0x97, 11, 0, 0, 0,                             // its wide memo
    2, 2, 0, 0, 0, 'W', 'X', 'Y', 'Z', 0x99, 0x8A, 0xC0, 0x5F, 13, 0, 0, 0,                     // delete
    3, 2, 0, 0, 0, 0xBB, 0x70, 0x78, 0xF6, 9, 0, 0, 0,                                          // its empty memo
};

// The same log in the earlier form without check values, as a writer of
// that form left it; the ends of its entries are 17, 30, 41, 52, 65 and 74.
const TBytes kUncheckedLog = {
    0xB0, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0,                       //
    0, 3, 0, 0, 0, 5, 0, 0, 0,                                 // insert
    1, 3, 0, 0, 0, 'A', 'B', 'C', 'D', 9, 0, 0, 0,             // update
    3, 1, 0, 0, 0, 'h', 'i', 7, 0, 0, 0,                       // its memo
    4, 3, 0, 0, 0, 0x50, 0x01, 7, 0, 0, 0,                     // its wide memo
    2, 2, 0, 0, 0, 'W', 'X', 'Y', 'Z', 9, 0, 0, 0,             // delete
    3, 2, 0, 0, 0, 5, 0, 0, 0,                                 // its empty memo
};
const char* const kGoldenActions = "D2[-,2:] U3[1:hi,-,3:Ő] I3[]";

class RedoLogTest : public LockFileFixture {
 protected:
  std::unique_ptr<TCvxRedoLog> Log() { return std::make_unique<TCvxRedoLog>(osfs, u"t", 6, false, kRecordSize); }
  fs::path LogFile() const { return root / "t.cvxr"; }

  void WriteGoldenLog(TCvxRedoLog& Log) {
    ASSERT_EQ(Log.NewFile(), 0);
    ASSERT_EQ(Log.LogInsert(3), 0);
    const TCvxBlobDataList updateValues = {{1, "hi", u""}, {0, "unused", u""}, {3, "", u"Ő"}};
    ASSERT_EQ(Log.LogUpdate(3, "ABCD", updateValues), 0);
    ASSERT_EQ(Log.LogDelete(2, "WXYZ", TCvxBlobDataList{{2, "", u""}}), 0);
    ASSERT_EQ(Log.Arm(), 0);
  }
};

}  // namespace

TEST_F(RedoLogTest, GoldenImageAndReadingNewestFirst) {
  auto log = Log();
  WriteGoldenLog(*log);
  EXPECT_EQ(ReadBytes(LogFile()), kGoldenLog);
  EXPECT_EQ(DescribeActions(*log), kGoldenActions);
  EXPECT_FALSE(log->ReadPriorAction());
  log.reset();

  auto reopened = Log();
  ASSERT_EQ(reopened->Open(), 0);
  EXPECT_EQ(DescribeActions(*reopened), kGoldenActions);
  ASSERT_TRUE(Log()->Open() != 0);  // held exclusively by its reader
}

// The room of a log's pending entries handed on to the next log of the
// table: whatever room the golden log is written into, taken from an ended
// log, holding bytes of its own, given after the header, or left to a log
// that goes on after its room was taken, its file is the golden image.
// Where entries are pending no room is given, and they stay.
TEST_F(RedoLogTest, ARoomHandedOnLeavesTheLogAsWritten) {
  // An ended log (of another table) whose room grew past the first size.
  const auto GrownRoom = [this] {
    auto Earlier = std::make_unique<TCvxRedoLog>(osfs, u"earlier", 6, false, kRecordSize);
    EXPECT_EQ(Earlier->NewFile(), 0);
    for (int32_t RecNo = 1; RecNo <= 40; ++RecNo)
      EXPECT_EQ(Earlier->LogDelete(RecNo, "WXYZ", TCvxBlobDataList{{1, std::string(300, 'x'), u""}}), 0);
    EXPECT_EQ(Earlier->Arm(), 0);
    std::string Stamp;
    EXPECT_EQ(Earlier->End(Stamp), 0);
    TkqByteBuffer Room = Earlier->TakeRoom();
    EXPECT_GT(Room.Room(), size_t{4096});
    return Room;
  };
  struct TCase {
    const char* Label;
    std::function<void(TCvxRedoLog&)> Before, AfterHeader;
  };
  const TCase Cases[] = {
      {"a grown room", [&](TCvxRedoLog& L) { L.UseRoom(GrownRoom()); }, nullptr},
      {"a room holding bytes",
       [&](TCvxRedoLog& L) {
         TkqByteBuffer Room = GrownRoom();
         std::memset(Room.Append(5000), 0xA5, 5000);
         L.UseRoom(std::move(Room));
       },
       nullptr},
      {"a room given after the header", nullptr,
       [&](TCvxRedoLog& L) {
         TkqByteBuffer Room = GrownRoom();
         std::memset(Room.Append(64), 0x5A, 64);
         L.UseRoom(std::move(Room));
       }},
      {"a smaller room", [&](TCvxRedoLog& L) { L.UseRoom(TkqByteBuffer()); }, nullptr},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Label);
    std::error_code Ignored;
    fs::remove(LogFile(), Ignored);
    auto log = Log();
    if (Case.Before) Case.Before(*log);
    ASSERT_EQ(log->NewFile(), 0);
    if (Case.AfterHeader) Case.AfterHeader(*log);
    ASSERT_EQ(log->LogInsert(3), 0);
    const TCvxBlobDataList updateValues = {{1, "hi", u""}, {0, "unused", u""}, {3, "", u"Ő"}};
    ASSERT_EQ(log->LogUpdate(3, "ABCD", updateValues), 0);
    ASSERT_EQ(log->LogDelete(2, "WXYZ", TCvxBlobDataList{{2, "", u""}}), 0);
    ASSERT_EQ(log->Arm(), 0);
    EXPECT_EQ(ReadBytes(LogFile()), kGoldenLog);
    log.reset();
    auto reopened = Log();
    ASSERT_EQ(reopened->Open(), 0);
    EXPECT_EQ(DescribeActions(*reopened), kGoldenActions);
  }
  {
    SCOPED_TRACE("entries pending, then a log that goes on after its room was taken");
    std::error_code Ignored;
    fs::remove(LogFile(), Ignored);
    auto log = Log();
    ASSERT_EQ(log->NewFile(), 0);
    ASSERT_EQ(log->LogInsert(3), 0);
    EXPECT_EQ(log->TakeRoom().Room(), size_t{0});
    const TCvxBlobDataList updateValues = {{1, "hi", u""}, {0, "unused", u""}, {3, "", u"Ő"}};
    ASSERT_EQ(log->LogUpdate(3, "ABCD", updateValues), 0);
    ASSERT_EQ(log->WriteEntries(), 0);
    EXPECT_GT(log->TakeRoom().Room(), size_t{0});
    ASSERT_EQ(log->LogDelete(2, "WXYZ", TCvxBlobDataList{{2, "", u""}}), 0);
    ASSERT_EQ(log->Arm(), 0);
    EXPECT_EQ(ReadBytes(LogFile()), kGoldenLog);
  }
  {
    SCOPED_TRACE("a room larger than one write of pending entries stays with its log");
    auto log = Log();
    ASSERT_EQ(log->NewFile(), 0);
    for (int32_t RecNo = 1; RecNo <= 3; ++RecNo)
      ASSERT_EQ(log->LogDelete(RecNo, "WXYZ", TCvxBlobDataList{{1, std::string(400000, 'y'), u""}}), 0);
    ASSERT_EQ(log->WriteEntries(), 0);
    EXPECT_EQ(log->TakeRoom().Room(), size_t{0});
    log->Erase();
  }
}

// A log of small groups whose pending entries reached one write (a large
// statement's deletes, a bulk insert) keeps every entry whole where its room
// grows in the middle of a group, and hands the room on to the next log,
// which writes the golden image into it.
TEST_F(RedoLogTest, TheRoomOfALogThatReachedOneWriteIsHandedOn) {
  const auto ValueOf = [](int32_t RecNo) { return std::string(300, static_cast<char>('a' + RecNo % 26)); };
  constexpr int32_t kGroups = 4000;
  auto Earlier = std::make_unique<TCvxRedoLog>(osfs, u"earlier", 6, false, kRecordSize);
  ASSERT_EQ(Earlier->NewFile(), 0);
  for (int32_t RecNo = 1; RecNo <= kGroups; ++RecNo)
    ASSERT_EQ(Earlier->LogDelete(RecNo, "WXYZ", TCvxBlobDataList{{1, ValueOf(RecNo), u""}}), 0);
  ASSERT_EQ(Earlier->Arm(), 0);
  int32_t RecNo = kGroups;
  for (; Earlier->ReadPriorAction(); --RecNo) {
    ASSERT_EQ(Earlier->LastActionRecordNo(), RecNo);
    ASSERT_EQ(Earlier->LastActionBlobs().size(), 1u);
    ASSERT_EQ(Earlier->LastActionBlobs()[0].AnsiData, ValueOf(RecNo));
  }
  EXPECT_EQ(RecNo, 0);
  std::string Stamp;
  ASSERT_EQ(Earlier->End(Stamp), 0);
  TkqByteBuffer Room = Earlier->TakeRoom();
  EXPECT_GT(Room.Room(), size_t{1} << 20);
  auto log = Log();
  log->UseRoom(std::move(Room));
  WriteGoldenLog(*log);
  EXPECT_EQ(ReadBytes(LogFile()), kGoldenLog);
}

TEST_F(RedoLogTest, RecordImagesComeBack) {
  auto log = Log();
  WriteGoldenLog(*log);
  ASSERT_TRUE(log->ReadPriorAction());
  EXPECT_EQ(log->LastActionKind(), takDelete);
  EXPECT_EQ(log->LastActionRecBuffer(), (TBytes{'W', 'X', 'Y', 'Z'}));
  ASSERT_TRUE(log->ReadPriorAction());
  EXPECT_EQ(log->LastActionKind(), takUpdate);
  EXPECT_EQ(log->LastActionRecBuffer(), (TBytes{'A', 'B', 'C', 'D'}));
}

TEST_F(RedoLogTest, HeaderOnlyHasNoAction) {
  auto log = Log();
  ASSERT_EQ(log->NewFile(), 0);
  EXPECT_FALSE(log->ReadPriorAction());
  ASSERT_EQ(log->Arm(), 0);
  log.reset();
  auto reopened = Log();
  ASSERT_EQ(reopened->Open(), 0);
  EXPECT_FALSE(reopened->ReadPriorAction());
}

TEST_F(RedoLogTest, OpenFailures) {
  struct TCase {
    const char* Label;
    bool Exists;
    TBytes Image;
    int16_t Result;
  };
  for (const TCase& c : {TCase{"missing", false, {}, -1}, TCase{"wrong magic", true, {0xB2, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0}, -1},
                         TCase{"never armed", true, {0, 0, 0, 0, 0, 0, 0, 0}, -1},
                         TCase{"empty", true, {}, -2}, TCase{"cut header", true, {0xB0, 0xC0, 0xD0, 0xE0, 0}, -1}}) {
    SCOPED_TRACE(c.Label);
    fs::remove(LogFile());
    if (c.Exists) WriteBytes(LogFile(), c.Image);
    EXPECT_EQ(Log()->Open(), c.Result);
  }
}

// A crash while an entry was written leaves its front part, or bytes past
// the last entry; only complete entries of a log in the earlier form are
// read back.
TEST_F(RedoLogTest, IncompleteLastEntryOfAnUncheckedLogIsSkipped) {
  struct TCase {
    const char* Label;
    size_t Keep;   // bytes of the golden log kept
    TBytes Tail;   // bytes appended after them
    int64_t End;   // the log's end after Open
    const char* Actions;
  };
  const TCase cases[] = {
      {"cut in a value", 70, {}, 65, "D2[] U3[1:hi,-,3:Ő] I3[]"},
      {"cut in a record image", 60, {}, 52, "U3[1:hi,-,3:Ő] I3[]"},
      {"cut in a back link", 63, {}, 52, "U3[1:hi,-,3:Ő] I3[]"},
      {"cut in the kind and number", 54, {}, 52, "U3[1:hi,-,3:Ő] I3[]"},
      {"cut in the first entry", 12, {}, 8, ""},
      {"zeros behind", 74, TBytes(7, 0), 74, kGoldenActions},
      {"half an update behind", 74, {1, 9, 0, 0, 0, 'A', 'B'}, 74, kGoldenActions},
      {"a value without its record", 17, {3, 1, 0, 0, 0, 'x', 6, 0, 0, 0}, 17, "I3[]"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TBytes image(kUncheckedLog.begin(), kUncheckedLog.begin() + static_cast<ptrdiff_t>(c.Keep));
    image.insert(image.end(), c.Tail.begin(), c.Tail.end());
    WriteBytes(LogFile(), image);
    auto log = Log();
    ASSERT_EQ(log->Open(), 0);
    EXPECT_EQ(DescribeActions(*log), c.Actions);
    log.reset();
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(LogFile())), c.End);
  }
}

// Bytes of an old value that look like a back link do not end the log there.
TEST_F(RedoLogTest, ValueBytesThatLookLikeALinkDoNotCutTheLog) {
  auto log = Log();
  ASSERT_EQ(log->NewFile(), 0);
  ASSERT_EQ(log->LogInsert(1), 0);
  // The value entry starts at 38, after the update; its data holds, at 47,
  // a 9 that reads as the link of an empty value entry starting at 38.
  const std::string value = std::string("abcd") + std::string("\x09\x00\x00\x00", 4) + "tail";
  ASSERT_EQ(log->LogUpdate(1, "ABCD", TCvxBlobDataList{{1, value, u""}}), 0);
  ASSERT_EQ(log->Arm(), 0);
  log.reset();
  auto reopened = Log();
  ASSERT_EQ(reopened->Open(), 0);
  EXPECT_EQ(DescribeActions(*reopened), "U1[1:" + value + "] I1[]");
}

TEST_F(RedoLogTest, LiveLogIsNeitherOpenedNorEmptiedByAnotherSession) {
  auto writer = Log();
  WriteGoldenLog(*writer);
  auto other = Log();
  EXPECT_NE(other->Open(), 0);
  EXPECT_NE(other->NewFile(), 0);
  EXPECT_EQ(ReadBytes(LogFile()), kGoldenLog);
  writer->Close();
  ASSERT_EQ(other->Open(), 0);
  EXPECT_EQ(DescribeActions(*other), kGoldenActions);
}

TEST_F(RedoLogTest, AnErasedLogIsNeverReplayed) {
  auto log = Log();
  WriteGoldenLog(*log);
  log->Erase();
  EXPECT_FALSE(fs::exists(LogFile()));

  // Refuses to delete, as when another session opened the file in between.
  TFaultFileSystem undeleting(osfs.BaseDirectory());
  undeleting.FailDelete(32);
  TCvxRedoLog kept(undeleting, u"t", 6, false, kRecordSize);
  WriteGoldenLog(kept);
  kept.Erase();
  ASSERT_TRUE(fs::exists(LogFile()));
  auto late = Log();
  ASSERT_EQ(late->Open(), 0);
  EXPECT_FALSE(late->ReadPriorAction());
}

TEST_F(RedoLogTest, FileNamesByLevel) {
  struct TCase {
    const char16_t* Table;
    int16_t Level;
    bool IsRel;
    const char16_t* Name;
  };
  for (const TCase& c : {TCase{u"d/t", 6, false, u"d/t.cvxr"}, TCase{u"d/t.cvxt", 7, true, u"d/t.cvxr"},
                         TCase{u"t.rel", 5, true, u"t.rtr"}, TCase{u"d\\t.dat", 3, false, u"d\\t.tra"}}) {
    EXPECT_EQ(TCvxRedoLog(osfs, c.Table, c.Level, c.IsRel, 1).FileName(), c.Name);
  }
}
