// The buffer window over a cursor of numbered records held in memory: moves
// keep the window consecutive, fetches stay near the window, edits and
// deletes land on the right record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/dataset/DataSet.h"

namespace {

// One record buffer. Pos is the row's index in Rows when it was fetched and doubles as its
// bookmark; Flag holds the bookmark flag.
struct TRec { int32_t Value; int32_t Pos; uint8_t Flag; };

// A data set over a vector of integers with a single field. Its cursor is a plain row index, which
// the base class moves through GetRecord and the Internal methods.
class TMemDataSet : public TDataSet {
 public:
  std::vector<int32_t> Rows;
  int32_t Cursor = -1;  // -1 before the first, Rows.size() after the last
  // Counts GetRecord calls, including those that run into either end, so tests can put a limit on
  // them.
  int32_t Fetches = 0;
  // Close must run here: once this destructor is done, virtual calls no longer reach the overrides
  // of this class.
  ~TMemDataSet() override { Close(); }

  bool GetFieldData(TField&, void* Buffer) override {
    if (!ActiveBuffer()) return false;
    std::memcpy(Buffer, &Rec(ActiveBuffer())->Value, 4);
    return true;
  }
  void SetFieldData(TField& F, const void* Buffer) override {
    std::memcpy(&Rec(ActiveBuffer())->Value, Buffer, 4);
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&F));
  }

 protected:
  static TRec* Rec(TRecordBuffer B) { return reinterpret_cast<TRec*>(B); }
  TRecordBuffer AllocRecordBuffer() override { return reinterpret_cast<TRecordBuffer>(new TRec{}); }
  void FreeRecordBuffer(TRecordBuffer& B) override { delete Rec(B); B = nullptr; }
  // Pos -1 marks a buffer that belongs to no stored row yet.
  void InternalInitRecord(TRecordBuffer B) override { *Rec(B) = TRec{0, -1, bfEOF}; }
  TGetResult GetRecord(TRecordBuffer B, TGetMode Mode, bool) override {
    ++Fetches;
    const int32_t N = static_cast<int32_t>(Rows.size());
    // The cursor steps before the read, so from -1 gmNext reads row 0, and from Rows.size()
    // gmPrior reads the last row. Clamping keeps repeated reads at an end from drifting further
    // out. Other modes read the row under the cursor.
    if (Mode == gmNext) Cursor = std::min(Cursor + 1, N);
    if (Mode == gmPrior) Cursor = std::max(Cursor - 1, -1);
    if (Cursor < 0) return grBOF;
    if (Cursor >= N) return grEOF;
    *Rec(B) = TRec{Rows[Cursor], Cursor, bfCurrent};
    return grOK;
  }
  void InternalOpen() override {
    // The bookmark is the 32-bit Pos, which the bookmark methods copy as 4 bytes.
    BookmarkSize = 4;
    InitFieldDefs();
    CreateFields();
    FOpen = true;
  }
  void InternalClose() override { DestroyFields(); FOpen = false; }
  bool IsCursorOpen() override { return FOpen; }
  void InternalInitFieldDefs() override { FieldDefs().Add(u"V", ftInteger); }
  void InternalFirst() override { Cursor = -1; }
  void InternalLast() override { Cursor = static_cast<int32_t>(Rows.size()); }
  void InternalSetToRecord(TRecordBuffer B) override { Cursor = Rec(B)->Pos; }
  // A bookmark names a row index, so it leads to another record once rows in front of it are
  // inserted or deleted.
  void InternalGotoBookmark(const TBookmark& Bm) override { std::memcpy(&Cursor, Bm.data(), 4); }
  void InternalPost() override {
    if (State() == dsInsert) {
      // A cursor before the first row inserts at 0 and one past the end appends. Either way the
      // cursor ends up on the new row.
      Cursor = std::max(0, Cursor);
      Rows.insert(Rows.begin() + std::min<size_t>(Cursor, Rows.size()), Rec(ActiveBuffer())->Value);
    } else {
      Rows[Rec(ActiveBuffer())->Pos] = Rec(ActiveBuffer())->Value;
      Cursor = Rec(ActiveBuffer())->Pos;
    }
  }
  // Takes the position of the record behind the active one in the window, so that InternalPost
  // inserts in front of it. With none behind, the cursor stays where it is.
  void InternalInsert() override { if (ActiveRecord() + 1 < BufferedRecordCount()) Cursor = Rec(Buffer(ActiveRecord() + 1))->Pos; }
  void InternalEdit() override { Cursor = Rec(ActiveBuffer())->Pos; }
  // After the erase the cursor already names the following row, or equals Rows.size() when the
  // last row went.
  void InternalDelete() override { Cursor = Rec(ActiveBuffer())->Pos; Rows.erase(Rows.begin() + Cursor); }
  void InternalAddRecord(TRecordBuffer, bool) override {}
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer B) override { return static_cast<TBookmarkFlag>(Rec(B)->Flag); }
  void SetBookmarkFlag(TRecordBuffer B, TBookmarkFlag F) override { Rec(B)->Flag = F; }
  void GetBookmarkData(TRecordBuffer B, uint8_t* D) override { std::memcpy(D, &Rec(B)->Pos, 4); }
  void SetBookmarkData(TRecordBuffer B, const uint8_t* D) override { std::memcpy(&Rec(B)->Pos, D, 4); }

 private:
  bool FOpen = false;
};

class TWindowLink : public TDataLink {
 public:
  int32_t Changes = 0;
 protected:
  void DataSetChanged() override { ++Changes; }
};

// Reads the buffered records by pointing the active index at each in turn, then restores it, so
// the caller's position is unchanged.
std::vector<int32_t> Window(TMemDataSet& D) {
  std::vector<int32_t> Out;
  const int32_t Keep = D.ActiveRecord();
  for (int32_t i = 0; i < D.BufferedRecordCount(); ++i) {
    D.SetActiveRecordIndex(i);
    Out.push_back(D.Fields().Items(0).AsInteger());
  }
  D.SetActiveRecordIndex(Keep);
  return Out;
}

struct TFixture {
  TMemDataSet D;
  TDataSource S;
  TWindowLink L;
  explicit TFixture(int32_t Rows, int32_t Buffers) {
    // Values are ten times the row index, so an expected window shows directly which rows it
    // holds.
    for (int32_t i = 0; i < Rows; ++i) D.Rows.push_back(i * 10);
    S.SetDataSet(&D);
    L.SetDataSource(&S);
    // The link is attached and sized before Open, so that the first window already has the
    // requested length.
    L.SetBufferCount(Buffers);
    D.Open();
  }
};

}  // namespace

TEST(DataSetWindow, MovesKeepTheWindowConsecutiveAndFetchOnlyNearIt) {
  TFixture F(1000, 4);
  EXPECT_EQ(Window(F.D), (std::vector<int32_t>{0, 10, 20, 30}));
  EXPECT_LE(F.D.Fetches, 5);
  EXPECT_TRUE(F.D.Bof());
  // The cases run in sequence, each from where the last one ended. From row 2, a move by 3 reaches
  // row 5, so the window scrolls by two to 20..50 with the active record in its last slot. At row
  // 0 a move by -1 moves nothing.
  struct { int32_t By, Moved, Active; std::vector<int32_t> Win; } Cases[] = {
      {2, 2, 2, {0, 10, 20, 30}},
      {3, 3, 3, {20, 30, 40, 50}},
      {-5, -5, 0, {0, 10, 20, 30}},
      {-1, 0, 0, {0, 10, 20, 30}},
  };
  for (const auto& C : Cases) {
    F.D.Fetches = 0;
    EXPECT_EQ(F.D.MoveBy(C.By), C.Moved);
    EXPECT_EQ(F.D.ActiveRecord(), C.Active);
    EXPECT_EQ(Window(F.D), C.Win);
    // The cost may grow with the distance but not with the 1000 rows: a move by 3 may fetch at
    // most 4 times.
    EXPECT_LE(F.D.Fetches, std::abs(C.By) + 1);
  }
  F.D.Last();
  EXPECT_TRUE(F.D.Eof());
  EXPECT_EQ(Window(F.D), (std::vector<int32_t>{9960, 9970, 9980, 9990}));
  EXPECT_EQ(F.D.MoveBy(1), 0);
  EXPECT_GT(F.L.Changes, 0);
}

TEST(DataSetWindow, EditInsertAndDeleteLandOnTheirRecord) {
  TFixture F(5, 3);
  F.D.MoveBy(1);
  F.D.Edit();
  F.D.Fields().Items(0).SetAsInteger(11);
  F.D.Post();
  EXPECT_EQ(F.D.Rows[1], 11);
  EXPECT_EQ(F.D.Fields().Items(0).AsInteger(), 11);
  // Inserts in front of the active record 11, so the new value 5 lands at index 1.
  F.D.Insert();
  EXPECT_EQ(F.D.State(), dsInsert);
  F.D.Fields().Items(0).SetAsInteger(5);
  F.D.Post();
  EXPECT_EQ(F.D.Rows, (std::vector<int32_t>{0, 5, 11, 20, 30, 40}));
  EXPECT_EQ(F.D.Fields().Items(0).AsInteger(), 5);
  // Deleting the last row shifts nothing in front of it, so this bookmark still leads to the value
  // 5 afterwards.
  const TBookmark B = F.D.GetBookmark();
  F.D.Last();
  F.D.Delete();
  EXPECT_EQ(F.D.Rows.size(), 5u);
  // No row follows the deleted 40, so the one before it becomes current.
  EXPECT_EQ(F.D.Fields().Items(0).AsInteger(), 30);
  F.D.GotoBookmark(B);
  EXPECT_EQ(F.D.Fields().Items(0).AsInteger(), 5);
  F.D.Edit();
  F.D.Fields().Items(0).SetAsInteger(99);
  // The edit changed just the buffer; after Cancel the field must show the stored 5 again.
  F.D.Cancel();
  EXPECT_EQ(F.D.Fields().Items(0).AsInteger(), 5);
  F.D.Close();
  EXPECT_THROW(F.D.Edit(), EDatabaseError);
}
