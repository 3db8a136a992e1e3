// Table cursors over real level-6 base tables of a catalog in a temporary
// folder: the cursor table, navigation, fields, editing and posting, blobs,
// marks, access orders, sort orders, ranges and the filter lists.
#include "engine/access/cursor/CvxCursor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxData.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxRelationIndex.h"
#include "platform/text/Unicode.h"
#include "testing/TestDatabase.h"

namespace {

// Gives cursors the one thing this fixture has to supply, the catalog, without the rest of a real
// session.
class TTestSession : public ICvxCursorSession {
 public:
  explicit TTestSession(TCvxCatalog* Catalog) : FCatalog(Catalog) {}
  TCvxCatalog* Catalog() override { return FCatalog; }

 private:
  // Borrowed from the fixture. TearDown frees the catalog while this session still exists, so the
  // session must not use it when it is destroyed.
  TCvxCatalog* FCatalog;
};

struct TChange {
  uint16_t SessHdl, TableHdl;
  int32_t Deleted, Moved;
};
// Global because the change callback is a plain function without context. SetUp empties it, so a
// test sees only its own reports.
std::vector<TChange> Changes;
void RecordChanges(uint16_t SessHdl, uint16_t TableHdl, int32_t Deleted, int32_t Moved) {
  Changes.push_back({SessHdl, TableHdl, Deleted, Moved});
}

// Every test starts with five records whose numbers the expectations rely on: 1 delta, 2 alpha, 3
// echo, 4 charlie, 5 bravo. The names are out of alphabetical order so that a walk by record
// number and a walk by name differ.
class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table file has to be there before the catalog opens it by name further down.
    CreateTable();
    Catalog = std::make_unique<TCvxCatalog>(&Services);
    Catalog->SetLocation(Db.Folder.Dir());
    Catalog->Open();
    Session = std::make_unique<TTestSession>(Catalog.get());
    RltnIdx = Catalog->TryOpenTable(u"jokes", u"", 15, true, false);
    ASSERT_GT(RltnIdx, 0) << Utf16ToUtf8(Services.LastErrorMsg());
    for (const char* Name : {"delta", "alpha", "echo", "charlie", "bravo"}) Append(Name);
    Changes.clear();
  }
  void TearDown() override {
    // Cursors go before the catalog they work on: first the registered ones, then the fixture's
    // own. The catalog is closed before it is freed.
    FreeAllCursors();
    Cursor.reset();
    Catalog->Close();
    Catalog.reset();
  }

  // The order of the columns fixes the field numbers used throughout: Id 1, Name 2, Text 3, Wide
  // 4. The table is closed at the end so that the catalog can open it itself.
  void CreateTable() {
    TCvxBaseTable T(&Services);
    T.SetLevel(6);
    T.SetFileName(u"jokes.cvxt");
    ASSERT_EQ(T.AddColumn(u"Id", ctRecordId, 1, 0, u"", u""), 0);
    ASSERT_EQ(T.AddColumn(u"Name", ctString, 20, 0, u"", u""), 0);
    ASSERT_EQ(T.AddColumn(u"Text", ctMemo, 0, 0, u"", u""), 0);
    ASSERT_EQ(T.AddColumn(u"Wide", ctWideMemo, 0, 0, u"", u""), 0);
    TCvxNamedDefs None;
    ASSERT_EQ(T.NewFile(FileSystem, None, None, None), 0) << Utf16ToUtf8(Services.LastErrorMsg());
    T.Close();
  }
  TCvxRelation& Table() { return *Catalog->GetRelation(RltnIdx); }
  // Writes through the relation and not through a cursor, so it needs no open edit. InitRecord
  // comes first because only Name is set afterwards.
  void Append(const std::string& Name) {
    TCvxRelation& T = Table();
    std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
    T.InitRecord(Rec.data(), true);
    T.SetAnsiString(Rec.data(), 2, Name, false);
    ASSERT_GT(T.AppendRecord(Rec.data(), {}), 0);
  }
  // The cursor gets no handle, so FreeAllCursors does not reach it and the caller owns it.
  // Assigning the result to Cursor frees the previous cursor only after the new one is open.
  std::unique_ptr<TCvxCursor> OpenCursor() {
    auto C = std::make_unique<TCvxCursor>(0, Session.get(), RltnIdx, u"Cursor");
    C->Open();
    return C;
  }
  // Reads the record the cursor stands on, so the caller positions it first.
  std::string Name(TCvxCursor& C) {
    std::string S;
    C.Accessor()->GetAsString(2, S);
    return S;
  }
  // The names of the walk from First to the end.
  std::vector<std::string> Walk(TCvxCursor& C) {
    // Any negative answer ends the walk, and the cursor is then past the end. A test that needs a
    // position afterwards has to set it again.
    std::vector<std::string> Names;
    for (int16_t R = C.First(); R >= 0; R = C.Next()) Names.push_back(Name(C));
    return Names;
  }
  // The tests call this before OpenCursor, so their cursor is opened on a table that already has
  // the index.
  void CreateNameIndex() {
    ASSERT_GE(CreateIndex(Table(), u"ByName", u"Name", false, 0, nullptr), 0) << Utf16ToUtf8(Services.LastErrorMsg());
  }

  // Declared first because the members below refer into it. It is also destroyed last, after the
  // cursor, session and catalog that use its services.
  TTestDatabase Db{9, 4712, "cvxcursor"};
  const std::filesystem::path Path = Db.Folder.Path();
  TFaultFileSystem& FileSystem = Db.FileSystem;
  TCvxServices& Services = Db.Services;
  std::unique_ptr<TCvxCatalog> Catalog;
  std::unique_ptr<TTestSession> Session;
  std::unique_ptr<TCvxCursor> Cursor;
  TCvxRltnIdx RltnIdx = 0;
};

using Strings = std::vector<std::string>;

TEST_F(CursorTest, TheTableHolds255CursorsUnderHandles1To255) {
  std::vector<uint16_t> Handles;
  for (int I = 0; I < 255; ++I) {
    auto C = std::make_unique<TCvxCursor>(0, Session.get(), RltnIdx, u"Cursor");
    TCvxCursor* Raw = C.get();
    // Registration takes the cursor out of the caller's pointer and sets that to null, so Raw is
    // kept to go on reaching it. Handles are given out upwards from 1.
    const uint16_t Hdl = TCvxCursor::RegisterHandle(C);
    ASSERT_EQ(Hdl, I + 1);
    EXPECT_EQ(C, nullptr);
    EXPECT_EQ(Raw->TableHdl(), Hdl);
    Raw->Open();
  }
  // All 255 handles are taken, so the 256th cursor is refused with 0 and stays with the caller,
  // who can try again later.
  auto Extra = std::make_unique<TCvxCursor>(0, Session.get(), RltnIdx, u"Cursor");
  EXPECT_EQ(TCvxCursor::RegisterHandle(Extra), 0);
  EXPECT_NE(Extra, nullptr);
  EXPECT_FALSE(IsValidTableHdl(0));
  EXPECT_TRUE(IsValidTableHdl(255));
  EXPECT_FALSE(IsValidTableHdl(256));
  // A handle up to 255 belongs to session 9, the number Db was given. Above that the session is
  // the high byte: 3 * 256 + 4 = 772 gives 3. Handle 0 has no session.
  EXPECT_EQ(TableHdlToSessionHdl(17), 9);
  EXPECT_EQ(TableHdlToSessionHdl(3 * 256 + 4), 3);
  EXPECT_EQ(TableHdlToSessionHdl(0), 0);

  // Unregistering hands the cursor back to the caller and frees its number. Since 100 is then the
  // only free handle, the cursor refused before must get exactly that one.
  std::unique_ptr<TCvxCursor> Freed = GetCursor(100)->UnregisterHandle();
  ASSERT_NE(Freed, nullptr);
  EXPECT_FALSE(IsValidTableHdl(100));
  EXPECT_EQ(TCvxCursor::RegisterHandle(Extra), 100);
  // Clears the first handle and the reused one alike.
  FreeAllCursors();
  EXPECT_FALSE(IsValidTableHdl(1));
  EXPECT_FALSE(IsValidTableHdl(100));
}

TEST_F(CursorTest, NavigationAnswersTheInterfaceResults) {
  Cursor = OpenCursor();
  // An opened cursor already stands on its first record, without a call to First.
  EXPECT_EQ(Cursor->RecordNo(), 1);
  EXPECT_EQ(Cursor->DFNo(), Catalog->CalcRltnHdl(RltnIdx));
  EXPECT_EQ(Walk(*Cursor), (Strings{"delta", "alpha", "echo", "charlie", "bravo"}));
  // The walk has run off the end, and a further Next gives the same answer again.
  EXPECT_EQ(Cursor->Next(), CVX_CUR_NO_RECORD);
  // Last answers 1 for success and not the number of the record, which is 5.
  EXPECT_EQ(Cursor->Last(), 1);
  EXPECT_EQ(Cursor->RecordNo(), 5);
  // Two back from 5 is 3. Five back from there would be before the first record and is refused.
  EXPECT_EQ(Cursor->MoveBy(-2), 0);
  EXPECT_EQ(Cursor->RecordNo(), 3);
  EXPECT_EQ(Cursor->MoveBy(-5), CVX_CUR_NO_RECORD);
  EXPECT_EQ(Cursor->RecordCount(), 5);
  EXPECT_EQ(Cursor->RowCount(), 5);

  // The cases run in order, since a refused target must leave what the case before set: -1 is
  // accepted and kept, -2 leaves it at -1, then 4 is set and 99 leaves it at 4.
  struct {
    int32_t Target, Result, After;
  } const Cases[] = {{-1, 0, -1}, {-2, CVX_CUR_NO_RECORD, -1}, {4, 4, 4}, {99, CVX_CUR_NO_RECORD, 4}};
  for (const auto& C : Cases) {
    EXPECT_EQ(Cursor->SetRecordNo(C.Target), C.Result) << C.Target;
    EXPECT_EQ(Cursor->RecordNo(), C.After) << C.Target;
  }
  // In record order the sequence number equals the record number, and 9 is beyond the five
  // records.
  EXPECT_EQ(Cursor->SetSequenceNo(2), 2);
  EXPECT_EQ(Cursor->GetPhysicalRecordNo(), 2);
  EXPECT_EQ(Cursor->SetSequenceNo(9), CVX_CUR_NO_RECORD);
}

TEST_F(CursorTest, FieldsAreReadAndWrittenByName) {
  Cursor = OpenCursor();
  EXPECT_EQ(Cursor->GetCountFields(), 4);
  EXPECT_EQ(Cursor->GetFieldName(2), u"Name");
  EXPECT_EQ(Cursor->GetDataType(3), ctMemo);
  TCvxFieldSpec Spec{};
  // Field numbers run from 1 to 4, so 0 and 5 are the nearest wrong ones on either side.
  EXPECT_EQ(Cursor->GetFieldSpec(0, Spec), CVX_CUR_UNKNOWN_COLUMN);
  EXPECT_EQ(Cursor->GetFieldSpec(5, Spec), CVX_CUR_UNKNOWN_COLUMN);
  EXPECT_EQ(Cursor->GetFieldSpec(2, Spec), 0);
  EXPECT_EQ(std::u16string(Spec.Name), u"Name");

  EXPECT_EQ(Cursor->SetFieldAsString(nullptr, u"name", "x"), CVX_CUR_UNKNOWN_COLUMN);
  std::vector<uint8_t> Rec(static_cast<size_t>(Cursor->GetRecordSize()));
  // The write goes into this copy only. Field 2 therefore reads "golf" from Rec, while a null
  // record, which means the cursor's current one, still gives "delta".
  Cursor->GetRecord(Rec.data());
  EXPECT_EQ(Cursor->SetFieldAsStringW(Rec.data(), u"Name", u"golf"), 0);
  char Text[32] = {};
  int32_t Indicator = 0;
  ASSERT_GE(Cursor->GetRecordField(Rec.data(), 2, 3, Text, sizeof Text, Indicator), 0);
  EXPECT_STREQ(Text, "golf");
  ASSERT_GE(Cursor->GetRecordField(nullptr, 2, 3, Text, sizeof Text, Indicator), 0);
  EXPECT_STREQ(Text, "delta");
  EXPECT_TRUE(Cursor->CanModify());
}

TEST_F(CursorTest, EditingChecksTheStateAndKeepsThePosition) {
  Cursor = OpenCursor();
  // Confirming or cancelling with no edit open is refused with its own code and changes nothing.
  EXPECT_EQ(Cursor->AppendConfirm(), CVX_CUR_NOT_EDITING);
  EXPECT_EQ(Cursor->EditConfirm(), CVX_CUR_NOT_EDITING);
  EXPECT_EQ(Cursor->AppendCancel(), CVX_CUR_NOT_EDITING);

  ASSERT_EQ(Cursor->Append(), 0);
  // During an edit a null record stands for the one being edited.
  EXPECT_EQ(Cursor->SetFieldAsString(nullptr, u"Name", "foxtrot"), 0);
  EXPECT_EQ(Cursor->AppendConfirm(), 0);
  EXPECT_EQ(Table().RecordCount(), 6);
  // After the confirm the cursor stands on the appended record, not where it was before.
  EXPECT_EQ(Name(*Cursor), "foxtrot");

  ASSERT_EQ(Cursor->SetRecordNo(2), 2);
  ASSERT_EQ(Cursor->Edit(), 0);
  // The record number counts as well as the table: an edit on 2 does not make 3 appear as edited.
  EXPECT_TRUE(Cursor->IsEditingRecord(RltnIdx, 2));
  EXPECT_FALSE(Cursor->IsEditingRecord(RltnIdx, 3));
  EXPECT_EQ(Cursor->SetFieldAsString(nullptr, u"Name", "ALPHA"), 0);
  EXPECT_EQ(Cursor->EditConfirm(), 0);
  EXPECT_FALSE(Cursor->IsEditingRecord(RltnIdx, 2));
  EXPECT_EQ(Name(*Cursor), "ALPHA");

  // A cancelled append adds no record, so the count stays at 6.
  ASSERT_EQ(Cursor->Append(), 0);
  EXPECT_EQ(Cursor->AppendCancel(), 0);
  EXPECT_EQ(Table().RecordCount(), 6);

  ASSERT_EQ(Cursor->SetRecordNo(1), 1);
  EXPECT_EQ(Cursor->DeleteRecord(), 0);
  EXPECT_EQ(Table().RecordCount(), 5);
}

TEST_F(CursorTest, BlobTransfers) {
  Cursor = OpenCursor();
  EXPECT_EQ(Cursor->InitSetBlob(3, 4), CVX_CUR_NOT_EDITING);
  ASSERT_EQ(Cursor->Edit(), 0);
  // Fields 0 and 5 do not exist and Name is no blob. Field 4 holds UTF-16 text, whose size in
  // bytes must be even, so 7 is refused.
  struct {
    int32_t FieldNo, Size, Result;
  } const Refused[] = {{0, 4, CVX_CUR_UNKNOWN_COLUMN}, {5, 4, CVX_CUR_UNKNOWN_COLUMN},
                       {2, 4, CVX_CUR_UNKNOWN_COLUMN}, {4, 7, CVX_CUR_UNKNOWN_COLUMN}};
  for (const auto& C : Refused) EXPECT_EQ(Cursor->InitSetBlob(C.FieldNo, C.Size), C.Result) << C.FieldNo;

  const std::string Memo = "a joke of some length";
  EXPECT_EQ(Cursor->SetBlob(3, Memo.data(), static_cast<int32_t>(Memo.size())), 0);
  std::vector<uint8_t> Rec(static_cast<size_t>(Cursor->GetRecordSize()));
  Cursor->GetRecord(Rec.data());
  // Before the confirm, a blob that was set shows as -1 in the record, and one not touched still
  // shows 0.
  EXPECT_EQ(TkqMemory::ReadInt32(Rec.data(), Table().GetFieldPos(3)), -1);
  EXPECT_EQ(TkqMemory::ReadInt32(Rec.data(), Table().GetFieldPos(4)), 0);
  const std::u16string Wide = u"őű";
  // Sizes are in bytes: two UTF-16 units are 4.
  EXPECT_EQ(Cursor->SetBlob(4, Wide.data(), 4), 0);
  EXPECT_EQ(Cursor->EditConfirm(), 0);

  int16_t Type = 0;
  // Reading takes two steps in this order: InitGetBlob answers the size, from which the buffer is
  // made, and PerformGetBlob fills it.
  ASSERT_EQ(Cursor->InitGetBlob(3, -1, Type), static_cast<int32_t>(Memo.size()));
  std::string Read(Memo.size(), '\0');
  EXPECT_GE(Cursor->PerformGetBlob(Read.data(), static_cast<int32_t>(Read.size())), 0);
  EXPECT_EQ(Read, Memo);
  ASSERT_EQ(Cursor->InitGetBlob(4, -1, Type), 4);
  std::u16string ReadWide(2, u'\0');
  EXPECT_GE(Cursor->PerformGetBlob(ReadWide.data(), 4), 0);
  EXPECT_EQ(ReadWide, Wide);
  EXPECT_EQ(Cursor->InitGetBlob(9, -1, Type), CVX_CUR_UNKNOWN_COLUMN);

  ASSERT_EQ(Cursor->Edit(), 0);
  // A length of 0 is accepted as a blob too, and the cancel then ends the edit without confirming
  // it.
  EXPECT_EQ(Cursor->SetBlob(3, Memo.data(), 0), 0);
  Cursor->DoneSetBlob();
  EXPECT_EQ(Cursor->EditCancel(), 0);
}

TEST_F(CursorTest, MarksAreWalkedAndKeptInStepWithDeletions) {
  Cursor = OpenCursor();
  Cursor->SetOnChangeProc(RecordChanges);
  // The numbers just outside 1 to 5. AddMark reports them by an exception, not by a result code,
  // so a call that returns is the failure.
  for (int32_t Bad : {0, 6}) {
    try {
      Cursor->AddMark(Bad);
      ADD_FAILURE() << Bad;
    } catch (const ECvxEngine& E) {
      EXPECT_EQ(E.Code(), 19);
      EXPECT_EQ(E.Message(), u"Record not found");
    }
  }
  EXPECT_FALSE(Cursor->IsMarked(0));
  EXPECT_EQ(Cursor->GotoMark(1, true), CVX_CUR_NO_RECORD);
  Cursor->AddMark(2);
  Cursor->AddMark(4);
  EXPECT_EQ(Cursor->UserFilterKind(), tfkBookmarks);
  // Toggling answers 0 both when it sets a mark and when it removes one; only the count, 3 and
  // then 2, tells them apart.
  EXPECT_EQ(Cursor->ToggleMark(5), 0);
  EXPECT_EQ(Cursor->CountMarks(), 3);
  EXPECT_EQ(Cursor->ToggleMark(5), 0);
  EXPECT_EQ(Cursor->CountMarks(), 2);

  // Without the flag the search starts at the current record: from 5 back to 4, then to 2, and
  // nothing lies before that. With the flag the position does not matter: 1 finds the first mark,
  // 2, and -1 the last, 4.
  ASSERT_EQ(Cursor->SetRecordNo(5), 5);
  EXPECT_EQ(Cursor->GotoMark(-5, false), 1);
  EXPECT_EQ(Cursor->RecordNo(), 4);
  EXPECT_EQ(Cursor->GotoMark(-1, false), 1);
  EXPECT_EQ(Cursor->RecordNo(), 2);
  EXPECT_EQ(Cursor->GotoMark(-1, false), CVX_CUR_NO_RECORD);
  EXPECT_EQ(Cursor->GotoMark(1, true), 1);
  EXPECT_EQ(Cursor->RecordNo(), 2);
  EXPECT_EQ(Cursor->GotoMark(-1, true), 1);
  EXPECT_EQ(Cursor->RecordNo(), 4);

  // Deleting record 2 moves record 5 into its slot: mark 2 goes; marking 5
  // first shows that its mark follows the record.
  Cursor->AddMark(5);
  ASSERT_EQ(Cursor->SetRecordNo(2), 2);
  ASSERT_EQ(Cursor->DeleteRecord(), 0);
  // The marks were 2, 4 and 5. Mark 2 goes with its record and 5 becomes 2, so two are left. They
  // are sorted because their order in the list is not the point here.
  std::vector<int32_t> Marks(static_cast<size_t>(Cursor->CountMarks()));
  ASSERT_EQ(Cursor->GetMarks(Marks.data()), 2);
  std::sort(Marks.begin(), Marks.end());
  EXPECT_EQ(Marks, (std::vector<int32_t>{2, 4}));
  // One deletion gives one report, with the slot emptied and the old number of the record that
  // filled it.
  ASSERT_EQ(Changes.size(), 1u);
  EXPECT_EQ(Changes[0].SessHdl, 9);
  EXPECT_EQ(Changes[0].Deleted, 2);
  EXPECT_EQ(Changes[0].Moved, 5);
  // The deletion is reported by the first Refresh only; the second finds nothing new.
  EXPECT_EQ(Cursor->Refresh(false), 1);
  EXPECT_EQ(Cursor->Refresh(false), 0);

  Cursor->RemoveMark(4);
  EXPECT_FALSE(Cursor->IsMarked(4));
  EXPECT_EQ(Cursor->Unmark(), 0);
  EXPECT_EQ(Cursor->CountMarks(), 0);
}

// Deleting record 2 moves record 5 into its slot. However often a record
// was marked, its marks go with it, and no mark is left on the record that
// takes its slot.
TEST_F(CursorTest, MarksMadeTwiceFollowTheirRecordOnDeletion) {
  // Marked lists the marks in the order they are made. In the second case both 2s are dropped and
  // the 5 turns into a 2, which must not be mistaken for a mark of the deleted record. Record 3 is
  // not involved, so its marks stay as they are.
  const struct {
    const char* Name;
    std::vector<int32_t> Marked, Left;
  } Cases[] = {
      {"deleted record marked twice", {2, 2}, {}},
      {"deleted record twice, moved record once", {2, 5, 2}, {2}},
      {"moved record marked twice", {5, 5}, {2, 2}},
      {"neither", {3, 3}, {3, 3}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Cursor = OpenCursor();
    // Each round deletes a record, so from the second on the table is filled up to five again.
    // Otherwise there would be no record 5 to move into slot 2.
    if (Table().RecordCount() < 5) Append("echo");
    for (int32_t RecNo : C.Marked) Cursor->AddMark(RecNo);
    ASSERT_EQ(Cursor->SetRecordNo(2), 2);
    ASSERT_EQ(Cursor->DeleteRecord(), 0);
    std::vector<int32_t> Marks(static_cast<size_t>(Cursor->CountMarks()));
    Cursor->GetMarks(Marks.data());
    std::sort(Marks.begin(), Marks.end());
    EXPECT_EQ(Marks, C.Left);
  }
}

TEST_F(CursorTest, RemovingAMarkMadeTwiceUnmarksTheRecord) {
  Cursor = OpenCursor();
  Cursor->AddMark(3);
  Cursor->AddMark(3);
  // One call removes both entries for the record, not just the first found.
  Cursor->RemoveMark(3);
  EXPECT_FALSE(Cursor->IsMarked(3));
  Cursor->AddMark(4);
  Cursor->AddMark(4);
  // A record marked twice counts as marked, so the toggle clears it completely and does not leave
  // one entry behind.
  EXPECT_EQ(Cursor->ToggleMark(4), 0);
  EXPECT_FALSE(Cursor->IsMarked(4));
  EXPECT_EQ(Cursor->CountMarks(), 0);
}

// A cancel ends whichever edit is open and loses what it held.
TEST_F(CursorTest, CancelEndsAnAppendOrAnEdit) {
  // Pairs each way to begin with a way to cancel. EditCancel has to end an append as well, since
  // both kinds of edit share one state.
  const struct {
    const char* Name;
    int16_t (TCvxCursor::*Begin)();
    int16_t (TCvxCursor::*Cancel)();
  } Cases[] = {
      {"EditCancel during an append", &TCvxCursor::Append, &TCvxCursor::EditCancel},
      {"AppendCancel during an append", &TCvxCursor::Append, &TCvxCursor::AppendCancel},
      {"EditCancel during an edit", &TCvxCursor::Edit, &TCvxCursor::EditCancel},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A new cursor for each case, while the table is shared: that works because no case may change
    // it.
    Cursor = OpenCursor();
    ASSERT_EQ(Cursor->SetRecordNo(2), 2);
    // The outer brackets are needed, since a call binds more tightly than the member pointer
    // operator.
    ASSERT_EQ(((*Cursor).*C.Begin)(), 0);
    EXPECT_EQ(Cursor->SetFieldAsString(nullptr, u"Name", "zulu"), 0);
    EXPECT_EQ(((*Cursor).*C.Cancel)(), 0);
    EXPECT_EQ(Cursor->Accessor()->EditState(), esBrowse);
    // Neither confirm may find anything left to write, so "zulu" cannot reach the table after the
    // cancel.
    EXPECT_EQ(Cursor->AppendConfirm(), CVX_CUR_NOT_EDITING);
    EXPECT_EQ(Cursor->EditConfirm(), CVX_CUR_NOT_EDITING);
    EXPECT_EQ(Table().RecordCount(), 5);
    EXPECT_EQ(Walk(*Cursor), (std::vector<std::string>{"delta", "alpha", "echo", "charlie", "bravo"}));
  }
}

TEST_F(CursorTest, AccessOrdersByNameMarksAndIndex) {
  CreateNameIndex();
  Cursor = OpenCursor();
  EXPECT_EQ(Cursor->SetAccess(u"nosuch", false), CVX_CUR_INVALID_ACCESS);
  // The order by marks is refused while there are none; the same name is accepted below once two
  // are set.
  EXPECT_EQ(Cursor->SetAccess(u"Markierung", false), CVX_CUR_INVALID_ACCESS);
  // Access names are found regardless of case: the index was created as ByName.
  EXPECT_EQ(Cursor->SetAccess(u"byname", false), 0);
  EXPECT_EQ(Walk(*Cursor), (Strings{"alpha", "bravo", "charlie", "delta", "echo"}));

  // Marked 3 before 1, so that the walk "echo", "delta" shows the order of marking and not of
  // record numbers.
  Cursor->AddMark(3);
  Cursor->AddMark(1);
  EXPECT_EQ(Cursor->SetAccess(u"Markierung", true), 0);
  // While the marks serve as the access order they no longer count as the user's. Going back to
  // the record order returns both.
  EXPECT_EQ(Cursor->CountMarks(), 0);
  EXPECT_EQ(Walk(*Cursor), (Strings{"echo", "delta"}));
  EXPECT_EQ(Cursor->SetAccess(u"NUMMER", true), 0);
  EXPECT_EQ(Cursor->CountMarks(), 2);
  EXPECT_EQ(Walk(*Cursor), (Strings{"delta", "alpha", "echo", "charlie", "bravo"}));
  EXPECT_EQ(Cursor->SortMarks(u"Name"), 0);
  std::vector<int32_t> Marks(2);
  Cursor->GetMarks(Marks.data());
  // Sorted by name, delta (1) comes before echo (3), which turns the list 3, 1 around.
  EXPECT_EQ(Marks, (std::vector<int32_t>{1, 3}));
}

TEST_F(CursorTest, SortOrdersAndIndexes) {
  CreateNameIndex();
  Cursor = OpenCursor();
  EXPECT_EQ(Cursor->SetIndex(u"missing", false), CVX_CUR_INDEX_MISSING);
  // The second argument set to true walks the index backwards.
  EXPECT_EQ(Cursor->SetIndex(u"ByName", true), 0);
  EXPECT_FALSE(Cursor->Sorting().empty());
  EXPECT_EQ(Walk(*Cursor), (Strings{"echo", "delta", "charlie", "bravo", "alpha"}));
  EXPECT_EQ(Cursor->SetIndex(u"", false), 0);
  EXPECT_EQ(Walk(*Cursor), (Strings{"delta", "alpha", "echo", "charlie", "bravo"}));
  // A sort order names columns, not an index, and one that names no column of the table is
  // refused.
  EXPECT_EQ(Cursor->SetSortOrder(u"Name"), 0);
  EXPECT_EQ(Walk(*Cursor), (Strings{"alpha", "bravo", "charlie", "delta", "echo"}));
  EXPECT_EQ(Cursor->SetSortOrder(u"Nonsense"), CVX_CUR_INVALID_INDEX_DEF);
  EXPECT_EQ(Cursor->SetSortOrder(u""), 0);
  EXPECT_TRUE(Cursor->Sorting().empty());
}

TEST_F(CursorTest, UserRangesNeedIndexAccess) {
  CreateNameIndex();
  Cursor = OpenCursor();
  std::vector<uint8_t> Low(static_cast<size_t>(Cursor->GetRecordSize()));
  std::vector<uint8_t> High(Low.size());
  // The bounds are whole records of which only Name is set, so both are initialised first.
  Table().InitRecord(Low.data(), true);
  Table().InitRecord(High.data(), true);
  Table().SetAnsiString(Low.data(), 2, "bravo", false);
  Table().SetAnsiString(High.data(), 2, "delta", false);
  // Without an index order in force there is nothing to apply a range to.
  EXPECT_EQ(Cursor->SetUserRange(Low.data(), High.data(), 0, 0), CVX_CUR_INVALID_ACCESS);
  ASSERT_EQ(Cursor->SetSortOrder(u"Name"), 0);
  EXPECT_EQ(Cursor->SetUserRange(Low.data(), High.data(), 0, 0), 0);
  // Both bounds belong to the range.
  EXPECT_EQ(Walk(*Cursor), (Strings{"bravo", "charlie", "delta"}));
  // The range survives a rebuild.
  ASSERT_EQ(Cursor->SetIndex(u"ByName", true), 0);
  // The range is kept under the reversed index without exchanging its low and high records.
  EXPECT_EQ(Walk(*Cursor), (Strings{"delta", "charlie", "bravo"}));
  Cursor->ClearUserRange();
  EXPECT_EQ(Walk(*Cursor).size(), 5u);
}

TEST_F(CursorTest, MarksBecomeTheActiveFilterAndGoBack) {
  Cursor = OpenCursor();
  Cursor->AddMark(4);
  Cursor->AddMark(2);
  // The marks move from the user's list into the active filter, so CountMarks falls to 0 while the
  // walk shows just those two, in the order they were marked.
  EXPECT_EQ(Cursor->ActivateFilter(), 0);
  EXPECT_EQ(Cursor->ActiveFilterKind(), tfkBookmarks);
  EXPECT_EQ(Cursor->CountMarks(), 0);
  EXPECT_EQ(Walk(*Cursor), (Strings{"charlie", "alpha"}));
  // A record appended under a filter of marks joins the list.
  ASSERT_EQ(Cursor->Append(), 0);
  ASSERT_EQ(Cursor->SetFieldAsString(nullptr, u"Name", "golf"), 0);
  ASSERT_EQ(Cursor->AppendConfirm(), 0);
  EXPECT_EQ(Walk(*Cursor), (Strings{"charlie", "alpha", "golf"}));

  // The list comes back as the user's marks, now three with golf's, and the walk covers all six
  // records again.
  Cursor->DeactivateFilter();
  EXPECT_EQ(Cursor->ActiveFilterKind(), tfkNone);
  EXPECT_EQ(Cursor->UserFilterKind(), tfkBookmarks);
  EXPECT_EQ(Cursor->CountMarks(), 3);
  EXPECT_EQ(Walk(*Cursor).size(), 6u);
  // Closing drops the marks and the filter kind with them.
  Cursor->Close();
  EXPECT_EQ(Cursor->CountMarks(), 0);
  EXPECT_EQ(Cursor->UserFilterKind(), tfkNone);
}

TEST_F(CursorTest, MarksInForceSurviveANewSortOrder) {
  CreateNameIndex();
  Cursor = OpenCursor();
  // These are delta, echo and bravo. The new order sorts them by name, but alpha and charlie must
  // stay hidden.
  for (int32_t RecNo : {1, 3, 5}) Cursor->AddMark(RecNo);
  ASSERT_EQ(Cursor->ActivateFilter(), 0);
  ASSERT_EQ(Cursor->SetIndex(u"ByName", false), 0);
  EXPECT_EQ(Walk(*Cursor), (Strings{"bravo", "delta", "echo"}));
}

TEST_F(CursorTest, ClonesAndPositionExchange) {
  Cursor = OpenCursor();
  ASSERT_EQ(Cursor->SetRecordNo(3), 3);
  Cursor->AddMark(1);
  // A clone works on the same table and base files but does not take over the marks.
  auto Clone = TCvxCursor::CreateClone(0, *Cursor);
  Clone->Open();
  EXPECT_EQ(Clone->RltnIdx(), RltnIdx);
  EXPECT_EQ(Clone->CountMarks(), 0);
  EXPECT_TRUE(SameRltnIdxSet(Clone->BaseFiles(), Cursor->BaseFiles()));
  EXPECT_TRUE(RltnIdxInSet(Clone->GetBrowseFiles(), RltnIdx));

  // Moves the catalog's accessor and not the cursor, which still stands on 3 until AttachTable
  // takes over that position.
  TCvxAccessor& Shared = *Catalog->GetAccessor(RltnIdx);
  ASSERT_EQ(Shared.GotoRecord(4), 0);
  Cursor->AttachTable();
  EXPECT_EQ(Cursor->RecordNo(), 4);
}

}  // namespace
