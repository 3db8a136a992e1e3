// Reads that fail under the flat interface: a table cursor's walk over an
// index of wide keys, with each of the walk's reads failing in turn,
// answers the read error at the step that needed the read, never the end
// of the records with records missing; the walk after it finds every
// record.
#include <cstdio>
#include <memory>
#include <string>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/storage/CvxPageMan.h"
#include "testing/FaultFileSystem.h"

namespace {

using namespace CvxFlatApiTest;

constexpr int32_t kRows = 2000;
constexpr int32_t kNoRecord = -11;
constexpr int32_t kReadError = -201;

int32_t RunSql(int16_t Sess, const std::u16string& Sql) {
  const int16_t St = CvxSessCreateStatement(Sess);
  EXPECT_GT(St, 0);
  EXPECT_EQ(CvxStmtSetSqlText(St, Sql.c_str()), 0) << LastError(Sess);
  EXPECT_EQ(CvxStmtPrepare(St, 0), 0) << LastError(Sess);
  const int32_t R = CvxStmtExecute(St);
  CvxStmtDelete(St);
  return R;
}

// The walk's answers: the records it stood on, and the answer that ended it.
struct TWalk {
  int32_t Records = 0;
  int32_t End = 0;
};

TEST(FlatApiFailedRead, ACursorsNextWhoseIndexReadFailsAnswersTheReadErrorNotTheEnd) {
  if (CvxRemoteTest::SharedServer()) GTEST_SKIP() << "the faulty file system serves this process's sessions only";
  TApiDatabase Db(TTempMedium::Memory);
  ASSERT_EQ(RunSql(Db.Sess, u"CREATE TABLE k (id INTEGER, tip VARCHAR(200))"), 0) << LastError(Db.Sess);
  ASSERT_EQ(CvxSessBeginTransaction(Db.Sess), 0);
  for (int32_t I = kRows; I >= 1; --I) {
    const std::string Tip = std::to_string(100000 + I) + std::string(180, 'x');
    ASSERT_EQ(RunSql(Db.Sess, U("INSERT INTO k VALUES (" + std::to_string(I) + ", '" + Tip + "')")), 1);
  }
  ASSERT_EQ(CvxSessEndTransaction(Db.Sess), 0) << LastError(Db.Sess);
  ASSERT_EQ(RunSql(Db.Sess, u"CREATE INDEX ktip ON k (tip)"), 0) << LastError(Db.Sess);
  ASSERT_EQ(RunSql(Db.Sess, u"CREATE INDEX kid ON k (id)"), 0) << LastError(Db.Sess);
  ASSERT_EQ(CvxSessCloseDb(Db.Sess), 0);
  auto Owned = std::make_unique<TFaultFileSystem>(Db.Db);
  TFaultFileSystem* Fs = Owned.get();
  ASSERT_TRUE(GetPageManager().AddFileSystem(Db.Db, std::move(Owned)));
  // A reference of the test's own, so that closing the database keeps it.
  ASSERT_EQ(GetPageManager().GetFileSystem(Db.Db), Fs);

  // Opened afresh for each walk, so that the walk reads the index from the
  // file; the Nth read after the first record fails.
  const auto WalkFailingAt = [&](const char16_t* Index, int64_t Nth, int64_t& Reads) {
    TWalk Walk;
    EXPECT_EQ(CvxSessOpenDb(Db.Sess, Db.Db.c_str(), u"", u"", 0, 0), 0) << LastError(Db.Sess);
    const int16_t Rltn = CvxSessOpenTable(Db.Sess, u"k", u"", 15, 0, 0);
    EXPECT_GT(Rltn, 0) << LastError(Db.Sess);
    const int16_t Table = CvxTableCreate(Rltn, u"walk");
    EXPECT_GT(Table, 0) << LastError(Db.Sess);
    EXPECT_EQ(CvxTableSetIndex(Table, Index, 0), 0) << LastError(Db.Sess);
    EXPECT_EQ(CvxTableFirst(Table), 1) << LastError(Db.Sess);
    Fs->ResetCounts();
    Fs->FailRead(Nth);
    int32_t Step = 0;
    for (Walk.Records = 1; (Step = CvxTableMoveBy(Table, 1)) == 0;) ++Walk.Records;
    Reads = Fs->Reads();
    Fs->ClearFaults();
    Walk.End = Step;
    CvxTableDelete(Table);
    EXPECT_EQ(CvxSessCloseDb(Db.Sess), 0);
    return Walk;
  };

  // Both kinds of tree: the wide keys' and the integer keys'.
  for (const char16_t* Index : {u"ktip", u"kid"}) {
    SCOPED_TRACE(Utf16ToUtf8(Index));
    int64_t Reads = 0;
    const TWalk Whole = WalkFailingAt(Index, 0, Reads);
    EXPECT_EQ(Whole.Records, kRows);
    EXPECT_EQ(Whole.End, kNoRecord);
    // The index spans many pages: the walk reads it again and again.
    ASSERT_GE(Reads, 2);
    const int64_t WalkReads = Reads;
    int32_t MidWalkErrors = 0;
    for (int64_t Nth = 1; Nth <= WalkReads; ++Nth) {
      SCOPED_TRACE("read " + std::to_string(Nth) + " fails");
      const TWalk Walk = WalkFailingAt(Index, Nth, Reads);
      // A step that needed the read answers its error; a read no step
      // needed leaves the walk whole.
      if (Walk.End == kReadError) {
        EXPECT_LT(Walk.Records, kRows);
        if (Walk.Records > 1) ++MidWalkErrors;
      } else {
        EXPECT_EQ(Walk.End, kNoRecord);
        EXPECT_EQ(Walk.Records, kRows);
      }
      EXPECT_EQ(WalkFailingAt(Index, 0, Reads).Records, kRows);
    }
    EXPECT_GT(MidWalkErrors, 0);
    std::printf("%s: %d of %lld reads failed the walk in its middle\n", Utf16ToUtf8(Index).c_str(), MidWalkErrors,
                static_cast<long long>(WalkReads));
  }
  GetPageManager().ReleaseFileSystem(Fs);
}

}  // namespace
