// The flat interface's table functions over real tables: cursor life,
// navigation, records through caller buffers, columns, access orders,
// bookmarks, marks, blobs, relation-table entries and locks, with the exact
// results for bad handles, short buffers and out-of-range arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "engine/access/tests/CvxFlatApiTestUtil.h"

using namespace CvxFlatApi;
using namespace CvxFlatApiTest;

namespace {

// The rows are chosen so that three orders differ: by record number Zoltán, Anna, Béla; by name
// records 2, 3, 1; by age records 3, 2, 1. A test can thus tell from the record number which order
// the cursor walks.
class FlatApiTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Rltn = D.People();
    Table = CvxTableCreate(Rltn, u"people");
    ASSERT_GT(Table, 0);
    // The order of this list gives the record numbers 1 to 3 that the tests rely on. A fatal
    // failure here ends SetUp before a test runs on half the rows.
    for (auto [Name, Age] :
         std::vector<std::pair<std::u16string, int32_t>>{{u"Zoltán", 40}, {u"Anna", 31}, {u"Béla", 25}})
      ASSERT_EQ(AppendPerson(Table, Name, Age), 0) << LastError(D.Sess);
  }
  // Runs before D is destroyed, so the cursor is given back while its session still lives.
  void TearDown() override { CvxTableDelete(Table); }

  // Moves the cursor to RecNo and leaves it there. The buffer takes its size from the cursor's
  // record, and field 2 is Name.
  std::u16string NameAt(int32_t RecNo) {
    EXPECT_EQ(CvxTableSetRecNo(Table, RecNo), RecNo);
    TRecord R(Table);
    EXPECT_EQ(R.Read(), 0);
    return R.Text(2);
  }
  // TextLen counts characters without the terminator, so it must stay below the 64 of Buffer.
  std::u16string Access(int16_t TextLen = 40) {
    TCvxChar Buffer[64];
    EXPECT_EQ(CvxTableGetAccess(Table, Buffer, TextLen), 0);
    return Buffer;
  }

  TApiDatabase D;
  int16_t Rltn = 0;
  int16_t Table = 0;
};

TEST_F(FlatApiTableTest, NavigationAndRecordsThroughCallerBuffers) {
  EXPECT_EQ(CvxTableGetRowCount(Table), 3);
  EXPECT_EQ(CvxTableFirst(Table), 1);
  EXPECT_EQ(CvxTableGetRecordNo(Table), 1);
  EXPECT_EQ(CvxTableMoveBy(Table, 1), 0);
  EXPECT_EQ(CvxTableGetRecordNo(Table), 2);
  // From record 2 of 3 a move by 5 would pass the end, which gives -11 instead of stopping at the
  // last row.
  EXPECT_EQ(CvxTableMoveBy(Table, 5), -11);
  EXPECT_EQ(CvxTableLast(Table), 1);
  // -1 is accepted and answers 0, while -2 and the 9 beyond the three rows are out of range.
  EXPECT_EQ(CvxTableSetRecNo(Table, -1), 0);
  EXPECT_EQ(CvxTableSetRecNo(Table, -2), -11);
  EXPECT_EQ(CvxTableSetRecNo(Table, 9), -11);
  EXPECT_EQ(CvxTableSetSequenceNo(Table, 2), 2);
  EXPECT_EQ(CvxTableIsSequenced(Table), 1);
  EXPECT_EQ(NameAt(1), u"Zoltán");
  EXPECT_EQ(NameAt(3), u"Béla");

  // Buffers shorter than the record are refused and left untouched.
  const int32_t Size = CvxTableGetRecordSize(Table);
  ASSERT_GT(Size, 8);
  // The fill of 0xEE would show a partial copy: one byte short must mean nothing is written, not a
  // cut record.
  std::vector<uint8_t> Short(static_cast<size_t>(Size - 1), 0xEE);
  EXPECT_EQ(CvxTableGetRecord(Table, Short.data(), Size - 1), -103);
  EXPECT_EQ(Short, std::vector<uint8_t>(static_cast<size_t>(Size - 1), 0xEE));
  EXPECT_EQ(CvxTableGetRecord(Table, nullptr, Size), -103);
  EXPECT_EQ(CvxTableSetRecord(Table, Short.data(), Size - 1), -103);
  EXPECT_EQ(CvxTableSetRecord(Table, nullptr, Size), -103);

  // Edit, confirm and read back; confirming outside edit mode is refused.
  EXPECT_EQ(CvxTableEditConfirm(Table), -57);
  EXPECT_EQ(CvxTableAppendConfirm(Table), -57);
  // The reads by NameAt left the cursor on record 3, so it is placed on Anna again before the
  // edit.
  ASSERT_EQ(CvxTableSetRecNo(Table, 2), 2);
  ASSERT_EQ(CvxTableEdit(Table), 0);
  TRecord R(Table);
  // Reading first fills the buffer with the whole record, so that Write changes the age and hands
  // back the other fields as they were.
  ASSERT_EQ(R.Read(), 0);
  R.SetInt32(3, 32);
  ASSERT_EQ(R.Write(), 0);
  ASSERT_EQ(CvxTableEditConfirm(Table), 0) << LastError(D.Sess);
  ASSERT_EQ(CvxTableSetRecNo(Table, 2), 2);
  ASSERT_EQ(R.Read(), 0);
  EXPECT_EQ(R.Int32(3), 32);
  // The automatic number is the record id in field 1 of the current record, so both ways of
  // reading it must agree.
  EXPECT_EQ(CvxTableGetAutoNo(Table), R.Int32(1));
  EXPECT_GT(CvxTableGetAutoNo(Table), 0);

  // Deletes the current record, number 2; the cursor's count and the relation's both go from 3 to
  // 2.
  EXPECT_EQ(CvxTableDeleteRecord(Table), 0);
  EXPECT_EQ(CvxTableGetRowCount(Table), 2);
  EXPECT_EQ(CvxRltnRecordCount(Rltn), 2);
}

TEST_F(FlatApiTableTest, ColumnsAndTheCursorsRelation) {
  EXPECT_EQ(CvxTableGetNumFields(Table), 3);
  // The lookup ignores case, but a name qualified with the table is not found. A miss is answered
  // with 0, which is not a field number, rather than with an error code.
  struct {
    std::u16string Name;
    int16_t No;
  } Names[] = {{u"Name", 2}, {u"name", 2}, {u"people.Name", 0}, {u"Nope", 0}};
  for (const auto& N : Names) EXPECT_EQ(CvxTableGetFieldNo(Table, N.Name.c_str()), N.No) << Utf16ToUtf8(N.Name);
  EXPECT_EQ(CvxTableGetDataType(Table, 2), 18);
  TCvxFieldSpec Spec{};
  // Field numbers run from 1 to 3, so 0 and 4 are the nearest values outside on either side.
  for (int16_t Bad : {0, 4, -1}) {
    EXPECT_EQ(CvxTableGetDataType(Table, Bad), -10) << Bad;
    EXPECT_EQ(CvxTableGetFieldSpec(Table, Bad, &Spec), -10) << Bad;
  }
  EXPECT_EQ(CvxTableGetFieldSpec(Table, 2, nullptr), -103);
  ASSERT_EQ(CvxTableGetFieldSpec(Table, 2, &Spec), 0);
  EXPECT_EQ(std::u16string(Spec.Name), u"Name");
  EXPECT_EQ(Spec.FldType, 18);
  EXPECT_EQ(CvxTableGetRltnHdl(Table), Rltn);
  EXPECT_EQ(CvxTableGetRltnVersion(Table), 6);
  TCvxChar Name[16];
  // The limit of 3 cuts "people" to "peo" and adds a terminator; the cut is not reported, the
  // result stays 0.
  EXPECT_EQ(CvxTableGetRltnName(Table, Name, 3, 0), 0);
  EXPECT_EQ(std::u16string(Name), u"peo");
  EXPECT_EQ(CvxTableCanModify(Table), 1);
}

// A cursor placed on ByAge, the index in the slot after ByName: a drop of
// ByName inside a transaction is refused (last error -183) and leaves it
// whole; the drop after the transaction goes through, and the cursor keeps
// walking by age from where it stood.
TEST_F(FlatApiTableTest, ACursorKeepsItsIndexWhenTheOneBeforeItIsDropped) {
  ASSERT_EQ(CvxRltnCreateIndex(Rltn, u"ByAge", u"Age", 0, 0, nullptr), 0) << LastError(D.Sess);
  ASSERT_EQ(CvxTableSetIndex(Table, u"ByAge", 0), 0) << LastError(D.Sess);
  // By age: Béla (3) < Anna (2) < Zoltán (1).
  CvxTableFirst(Table);
  ASSERT_EQ(CvxTableMoveBy(Table, 1), 0);
  ASSERT_EQ(CvxTableGetRecordNo(Table), 2);
  // Asks the relation anew at each call, so that it shows the indexes as they are at that moment.
  // The limit of 199 leaves one place for the terminator.
  const auto Names = [&] {
    TCvxChar Buffer[200];
    EXPECT_EQ(CvxRltnGetIndexNames(Rltn, Buffer, 199), 0);
    return std::u16string(Buffer);
  };
  ASSERT_NE(Names().find(u"ByName"), std::u16string::npos);
  // The transaction is cancelled in the first round and committed in the second; the refused drop
  // must have no effect either way.
  for (const bool Commit : {false, true}) {
    ASSERT_EQ(CvxSessBeginTransaction(D.Sess), 0) << LastError(D.Sess);
    // The call itself answers -48, while the reason, -183, is found in the session's last error.
    EXPECT_EQ(CvxRltnDeleteIndex(Rltn, u"ByName"), -48);
    EXPECT_EQ(LastError(D.Sess).substr(0, 5), "-183:") << LastError(D.Sess);
    ASSERT_EQ(Commit ? CvxSessEndTransaction(D.Sess) : CvxSessCancelTransaction(D.Sess), 0) << LastError(D.Sess);
    EXPECT_NE(Names().find(u"ByName"), std::u16string::npos);
  }
  EXPECT_EQ(CvxRltnDeleteIndex(Rltn, u"ByName"), 0) << LastError(D.Sess);
  EXPECT_EQ(Names().find(u"ByName"), std::u16string::npos);
  EXPECT_EQ(Access(), u"ByAge");
  EXPECT_EQ(CvxTableGetRecordNo(Table), 2);
  // From Anna (31) one step on is Zoltán (40), record 1; two steps back from there is Béla (25),
  // record 3.
  EXPECT_EQ(CvxTableMoveBy(Table, 1), 0);
  EXPECT_EQ(CvxTableGetRecordNo(Table), 1);
  EXPECT_EQ(CvxTableMoveBy(Table, -2), 0);
  EXPECT_EQ(CvxTableGetRecordNo(Table), 3);
  CvxTableLast(Table);
  EXPECT_EQ(CvxTableGetRecordNo(Table), 1);
  // Age 28 falls between Béla's 25 and Anna's 31, so the new row must come second. This shows that
  // ByAge is still maintained after its neighbour is gone.
  ASSERT_EQ(AppendPerson(Table, u"Ödön", 28), 0) << LastError(D.Sess);
  CvxTableFirst(Table);
  EXPECT_EQ(CvxTableMoveBy(Table, 1), 0);
  EXPECT_EQ(NameAt(CvxTableGetRecordNo(Table)), u"Ödön");
}

TEST_F(FlatApiTableTest, AccessOrdersBookmarksAndLocating) {
  EXPECT_EQ(Access(), u"Nummer");
  EXPECT_EQ(Access(3), u"Num");
  // The result is 0 when the first bookmark comes before the second, 1 when they are equal and 2
  // when it comes after. Without an index the numbers themselves are compared, so 7 and 9 need not
  // be records.
  struct {
    int32_t B1, B2;
    int16_t Result;
  } ByNumber[] = {{7, 7, 1}, {5, 9, 0}, {9, 5, 2}};
  for (const auto& C : ByNumber) EXPECT_EQ(CvxTableCompareBookmarks(Table, u"", C.B1, C.B2), C.Result);

  EXPECT_EQ(CvxTableSetIndex(Table, u"Nope", 0), -16);
  ASSERT_EQ(CvxTableSetIndex(Table, u"ByName", 0), 0) << LastError(D.Sess);
  EXPECT_EQ(Access(), u"ByName");
  ASSERT_EQ(CvxTableSetRecNo(Table, 2), 2);
  // By name: Anna (2) < Béla (3) < Zoltán (1); the position is kept.
  struct {
    int32_t B1, B2;
    int16_t Result;
  } ByName[] = {{2, 1, 0}, {1, 3, 2}, {3, 3, 1}, {99, 1, 0}, {1, 99, 2}};
  // Record 99 does not exist and sorts before an existing one from either side: (99, 1) gives 0
  // and (1, 99) gives 2.
  for (const auto& C : ByName) EXPECT_EQ(CvxTableCompareBookmarks(Table, u"ByName", C.B1, C.B2), C.Result);
  EXPECT_EQ(CvxTableCompareBookmarks(Table, u"Nope", 1, 2), -16);
  // Comparing and the failed lookup of an index must not move the cursor.
  EXPECT_EQ(CvxTableGetRecordNo(Table), 2);
  // The 1 is a success answer and not a record number: the first row by name is Anna, record 2.
  EXPECT_EQ(CvxTableFirst(Table), 1);
  EXPECT_EQ(CvxTableGetRecordNo(Table), 2);

  // Only the name is set in the key buffer. The locate call gets no length with the pointer, so
  // the buffer must have the full record size that TRecord gives it.
  TRecord Key(Table);
  Key.SetText(2, u"Béla");
  TCvxBool Exact = 1;
  EXPECT_EQ(CvxTableLocateRec2(Table, u"ByName", Key.Bytes().data(), 1, &Exact), 3);
  EXPECT_EQ(Exact, 1);
  EXPECT_EQ(CvxTableLocateRec2(Table, u"Nope", Key.Bytes().data(), 1, &Exact), -16);
  EXPECT_EQ(CvxTableLocateRec2(Table, u"ByName", nullptr, 1, &Exact), -103);
  // An empty sort order takes the cursor off ByName and back to record number order.
  EXPECT_EQ(CvxTableSetSortOrder(Table, u""), 0);
  EXPECT_EQ(Access(), u"Nummer");
}

TEST_F(FlatApiTableTest, MarksTheirRangeAndWalk) {
  // With three rows, 0, 4 and -1 are out of range. Record 3 is marked before record 1, so the walk
  // below also shows that marks are visited in row order and not in the order they were added.
  struct {
    int32_t RecNo;
    int16_t Result;
  } Adds[] = {{0, -100}, {4, -100}, {-1, -100}, {3, 0}, {1, 0}};
  for (const auto& C : Adds) {
    EXPECT_EQ(CvxTableAddMark(Table, C.RecNo), C.Result) << C.RecNo;
    if (C.Result < 0) {
      EXPECT_EQ(LastError(D.Sess).substr(0, 4), "-19:") << LastError(D.Sess);
    }
  }
  // Unlike adding a mark, asking about record 0 is no error; it is simply not marked.
  EXPECT_EQ(CvxTableIsMarked(Table, 0), 0);
  EXPECT_EQ(CvxTableIsMarked(Table, 2), 0);
  EXPECT_EQ(CvxTableIsMarked(Table, 3), 1);
  EXPECT_EQ(CvxTableGotoMark(Table, 1, 1), 1);
  EXPECT_EQ(CvxTableGetRecordNo(Table), 1);
  // From record 1 only the mark on record 3 lies ahead: asked for 5, the walk stops there and
  // answers 1. The next call has nowhere to go and gives -11.
  EXPECT_EQ(CvxTableGotoMark(Table, 5, 0), 1);
  EXPECT_EQ(CvxTableGetRecordNo(Table), 3);
  EXPECT_EQ(CvxTableGotoMark(Table, 1, 0), -11);
  EXPECT_EQ(CvxTableRemoveMark(Table, 3), 0);
  EXPECT_EQ(CvxTableIsMarked(Table, 3), 0);
  // Record 1 still has its mark at this point; after clearing, even a walk from the start finds
  // nothing.
  EXPECT_EQ(CvxTableUnmark(Table), 0);
  EXPECT_EQ(CvxTableGotoMark(Table, 1, 1), -11);
}

TEST_F(FlatApiTableTest, LocksEmptyingAndLinkWithoutParent) {
  // Unlocking a record that was not locked is no error.
  EXPECT_EQ(CvxTableUnlock(Table, 1), 0);
  EXPECT_EQ(CvxTableUnlock(Table, 2), 0);
  EXPECT_EQ(CvxTableLock(Table, 1, 0), 0);
  EXPECT_EQ(CvxTableUnlock(Table, 1), 0);
  EXPECT_EQ(CvxTableLock(Table, 2, 100), 0);
  EXPECT_EQ(CvxTableUnlock(Table, 2), 0);

  // A link to itself without a link text finds no parent in the link model:
  // every row stays.
  TCvxFullTextSearch Search{};
  EXPECT_EQ(CvxTableLink(Table, Table, 1, u"", u""), 0) << LastError(D.Sess);
  EXPECT_EQ(CvxTableLink(Table, 0, 0, u"", u""), 0) << LastError(D.Sess);
  EXPECT_EQ(CvxTableGetRowCount(Table), 3);

  // Marking by full text needs a full-text index; without one nothing is
  // marked and the search's error is the last error.
  SetField(Search.Expression, u"Anna");
  EXPECT_EQ(CvxTableMarkFullText(Table, &Search, 0, nullptr), -44);
  EXPECT_EQ(LastError(D.Sess).substr(0, 3), "-6:") << LastError(D.Sess);
  // Record 2 is Anna, the row the expression would have matched.
  EXPECT_EQ(CvxTableIsMarked(Table, 2), 0);
  EXPECT_EQ(CvxTableMarkFullText(Table, nullptr, 0, nullptr), -103);

  EXPECT_EQ(CvxTableEmpty(Table), 0);
  EXPECT_EQ(CvxRltnRecordCount(Rltn), 0);
}

TEST_F(FlatApiTableTest, EmptyingAReadOnlyTableIsRefused) {
  std::vector<TCvxFieldSpec> F = {Field(u"N", 16)};
  TCvxTableInfo T = Info(u"fixed");
  ASSERT_EQ(CvxSessCreateTable(D.Sess, &T, u"", F.data(), 1, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  // Opened with 0 where the fixture's table gets 15, which makes the cursor below refuse changes.
  const int16_t R = CvxSessOpenTable(D.Sess, u"fixed", u"", 0, 0, 0);
  ASSERT_GT(R, 0) << LastError(D.Sess);
  const int16_t C = CvxTableCreate(R, u"ro");
  ASSERT_GT(C, 0);
  EXPECT_EQ(CvxTableCanModify(C), 0);
  EXPECT_EQ(CvxTableEmpty(C), -30);
  EXPECT_EQ(CvxTableDelete(C), 0);
}

TEST_F(FlatApiTableTest, BadTableHandlesAreRefusedAndChangeNothing) {
  TRecord R(Table);
  TCvxFieldSpec Spec{};
  int16_t BlobType;
  TCvxChar Text[8];
  TCvxTableUsage* Usage = nullptr;
  // Each call takes just the handle, and its result is widened to 32 bits, so calls with different
  // return types can share one expected code.
  const std::vector<std::function<int32_t(int16_t)>> Calls = {
      [](int16_t H) { return CvxTableDelete(H); },
      [](int16_t H) { return CvxTableFirst(H); },
      [](int16_t H) { return CvxTableLast(H); },
      [](int16_t H) { return CvxTableMoveBy(H, 1); },
      [](int16_t H) { return CvxTableGetRecordNo(H); },
      [](int16_t H) { return CvxTableSetRecNo(H, 1); },
      [](int16_t H) { return CvxTableGetRowCount(H); },
      [](int16_t H) { return CvxTableGotoMark(H, 1, 1); },
      [](int16_t H) { return CvxTableRefresh(H, 0); },
      [](int16_t H) { return CvxTableGetRecordSize(H); },
      [&](int16_t H) { return CvxTableGetRecord(H, R.Bytes().data(), 1000); },
      [&](int16_t H) { return CvxTableSetRecord(H, R.Bytes().data(), 1000); },
      [](int16_t H) { return CvxTableAppend(H); },
      [](int16_t H) { return CvxTableAppendConfirm(H); },
      [](int16_t H) { return CvxTableEdit(H); },
      [](int16_t H) { return CvxTableDeleteRecord(H); },
      [](int16_t H) { return CvxTableEmpty(H); },
      [](int16_t H) { return CvxTableSetAutoNo(H, 1); },
      [](int16_t H) { return CvxTableGetNumFields(H); },
      [&](int16_t H) { return CvxTableGetFieldSpec(H, 1, &Spec); },
      [](int16_t H) { return CvxTableGetFieldNo(H, u"Name"); },
      [&](int16_t H) { return CvxTableInitGetBlob(H, 1, 10, &BlobType); },
      [&](int16_t H) { return CvxTableGetAccess(H, Text, 7); },
      [](int16_t H) { return CvxTableSetIndex(H, u"ByName", 0); },
      [](int16_t H) { return CvxTableAddMark(H, 1); },
      [](int16_t H) { return CvxTableIsMarked(H, 1); },
      [](int16_t H) { return CvxTableLock(H, 1, 0); },
      [](int16_t H) { return CvxTableUnlock(H, 1); },
      [](int16_t H) { return CvxTableSetChangeCallback(H, nullptr); },
      [&](int16_t H) { return CvxTableGetUsage(H, Usage); },
      [](int16_t H) { return CvxTableCheckReplacement(H, u""); },
  };
  // The slot after the fixture's cursor, which no cursor holds here.
  const int16_t Empty = static_cast<int16_t>(Table + 1);
  // The fifth handle carries the valid table number in its low byte and the session above it:
  // session 1 and table 1 give 257. It must be refused, not cut down to 1.
  for (size_t i = 0; i < Calls.size(); ++i)
    for (int16_t Bad : {int16_t(0), int16_t(-1), Empty, int16_t(255), int16_t(D.Sess * 256 + Table), int16_t(30000)})
      EXPECT_EQ(Calls[i](Bad), -101) << "call " << i << " handle " << Bad;
  // Delete, empty and record deletion were among the calls, so the cursor and its three rows must
  // still be there.
  EXPECT_EQ(CvxTableGetRowCount(Table), 3);
  EXPECT_EQ(CvxTableCreate(0, u"x"), -17);
  EXPECT_EQ(CvxTableCreate(static_cast<int16_t>(Rltn + 1), u"x"), -17);
}

TEST_F(FlatApiTableTest, AllCursorSlotsTakenGivesOutOfMemory) {
  std::vector<int16_t> Handles;
  // Creates cursors until the slots run out; the bound of 255 keeps the loop from running on if
  // the refusal does not come.
  for (;;) {
    const int16_t H = CvxTableCreate(Rltn, u"many");
    if (H < 0) {
      EXPECT_EQ(H, -2);
      break;
    }
    Handles.push_back(H);
    ASSERT_LE(Handles.size(), 255u);
  }
  // The fixture's own cursor takes one of the 255 slots, which leaves 254 for this loop. A cursor
  // left open elsewhere in the process would make the count fall short.
  EXPECT_EQ(Handles.size() + 1, 255u);
  for (int16_t H : Handles) EXPECT_EQ(CvxTableDelete(H), 0);
  const int16_t Again = CvxTableCreate(Rltn, u"again");
  EXPECT_GT(Again, 0);
  CvxTableDelete(Again);
}

TEST(FlatApiBlobTest, MemoValuesInChunks) {
  TApiDatabase D;
  std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Note", 7), Field(u"Text", 19)};
  TCvxTableInfo T = Info(u"notes");
  ASSERT_EQ(CvxSessCreateTable(D.Sess, &T, u"", F.data(), 3, nullptr, 0, nullptr, 0, nullptr, 0), 0)
      << LastError(D.Sess);
  const int16_t R = CvxSessOpenTable(D.Sess, u"notes", u"", 15, 0, 0);
  const int16_t C = CvxTableCreate(R, u"notes");
  ASSERT_GT(C, 0);
  const std::string Note(3000, 'n');
  // A blob can be set only while a record is being appended or edited; before the append the
  // answer is -57.
  EXPECT_EQ(CvxTableSetBlob(C, 2, Note.data(), 3000), -57);
  ASSERT_EQ(CvxTableAppend(C), 0);
  EXPECT_EQ(CvxTableSetBlob(C, 2, Note.data(), 3000), 0) << LastError(D.Sess);
  // Seven bytes would end in the middle of a 16-bit character. Field 1 is no blob and field 4 does
  // not exist, and both give the same -10.
  EXPECT_EQ(CvxTableSetBlob(C, 3, u"abc", 7), -10);
  EXPECT_EQ(CvxTableSetBlob(C, 1, Note.data(), 4), -10);
  EXPECT_EQ(CvxTableSetBlob(C, 4, Note.data(), 4), -10);
  EXPECT_EQ(CvxTableSetBlob(C, 2, nullptr, 4), -103);
  // The refused calls above must neither end the append nor harm the 3000 bytes already set.
  ASSERT_EQ(CvxTableAppendConfirm(C), 0) << LastError(D.Sess);
  ASSERT_EQ(CvxTableFirst(C), 1);
  int16_t Type = -1;
  // Answers the value's real length, 3000, although 100000 was asked for. It must come before the
  // fetch below, which names no field and reads what was prepared here.
  ASSERT_EQ(CvxTableInitGetBlob(C, 2, 100000, &Type), 3000);
  std::string Back(3000, '\0');
  EXPECT_EQ(CvxTablePerformGetBlob(C, Back.data(), 3000), 0) << LastError(D.Sess);
  EXPECT_EQ(Back, Note);
  EXPECT_EQ(CvxTableInitGetBlob(C, 0, 10, &Type), -10);
  EXPECT_EQ(CvxTablePerformGetBlob(C, nullptr, 10), -103);
  CvxTableDelete(C);
}

}  // namespace

namespace {

TEST(FlatApiCursorLifeTest, ClosingADatabaseOrDeletingASessionFreesOnlyItsCursors) {
  // A second session that stays open through both rounds; its cursor must outlive the closing of
  // the others.
  TApiDatabase Other;
  const int16_t OtherCursor = CvxTableCreate(Other.People(), u"other");
  ASSERT_GT(OtherCursor, 0);
  // The first round closes the database, the second deletes the whole session.
  for (bool DeleteSession : {false, true}) {
    auto D = std::make_unique<TApiDatabase>();
    const int16_t R = D->People();
    std::vector<int16_t> Cursors;
    for (int i = 0; i < 3; ++i) Cursors.push_back(CvxTableCreate(R, u"c"));
    for (int16_t C : Cursors) ASSERT_EQ(TableHandleKind(C), 1);
    if (DeleteSession) {
      ASSERT_EQ(CvxSessDelete(D->Sess), 0);
      // The destructor of D deletes whatever handle Sess holds, so it must no longer name the
      // session just deleted.
      D->Sess = 0;
    } else {
      ASSERT_EQ(CvxSessCloseDb(D->Sess), 0);
      EXPECT_EQ(RelationHandleKind(R), -1);
    }
    for (int16_t C : Cursors) EXPECT_EQ(TableHandleKind(C), -1) << DeleteSession;
    EXPECT_EQ(TableHandleKind(OtherCursor), 1);
  }
  // The surviving cursor still works: its table was created without rows, hence 0.
  EXPECT_EQ(CvxTableGetRowCount(OtherCursor), 0);
  EXPECT_EQ(CvxTableDelete(OtherCursor), 0);
}

// Threads with a session each create and delete cursors at the same time:
// every live handle names its own thread's cursor.
TEST(FlatApiCursorLifeTest, CursorsCreatedFromSeveralThreadsGetTheirOwnSlots) {
  // A thread holds at most 21 cursors at once, so four need 84 of the 255 slots and running out
  // cannot be the cause of a failure.
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::unique_ptr<TApiDatabase>> Dbs;
  std::vector<int16_t> Relations;
  // Sessions and tables are made before a thread starts, so the threads only read these vectors
  // and compete for cursor slots alone.
  for (int t = 0; t < kThreads; ++t) {
    Dbs.push_back(std::make_unique<TApiDatabase>());
    Relations.push_back(Dbs.back()->People());
  }
  // The threads count failures here, and the main thread checks the sum once they have ended.
  std::atomic<int> Wrong{0};
  std::vector<std::thread> Threads;
  // The number t is captured by value because the loop changes it while the threads run.
  for (int t = 0; t < kThreads; ++t)
    Threads.emplace_back([&, t] {
      std::vector<int16_t> Mine;
      for (int i = 0; i < kRounds; ++i) {
        const int16_t H = CvxTableCreate(Relations[t], u"mt");
        if (H <= 0) {
          ++Wrong;
          continue;
        }
        Mine.push_back(H);
        // If two threads were given the same slot, one of them would see the other's relation
        // here.
        if (CvxTableGetRltnHdl(H) != Relations[t]) ++Wrong;
        if (Mine.size() > 20) {
          // Deleting the oldest cursor while others are being created makes slots free up and be
          // taken again across the threads.
          if (CvxTableDelete(Mine.front()) != 0) ++Wrong;
          Mine.erase(Mine.begin());
        }
      }
      for (int16_t H : Mine)
        if (CvxTableDelete(H) != 0) ++Wrong;
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Wrong.load(), 0);
  // After the join no slot may be in use, neither by these threads nor by an earlier test in the
  // same process.
  for (int H = 1; H <= 255; ++H) EXPECT_EQ(TableHandleKind(static_cast<int16_t>(H)), -1) << H;
}

}  // namespace
