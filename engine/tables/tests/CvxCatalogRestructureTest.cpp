// Restructuring through the session: columns added, dropped, renamed and
// retyped, level and encryption changed, with every row, index and memo
// found again after reopening; what stops or blocks a restructure; a kill
// at a random moment of one; copying rows, renaming, backing up,
// compacting and checking.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "engine/tables/CvxFulltextResult.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/tests/CvxLocSessTestDb.h"

namespace {

using namespace CvxSessionTest;
namespace fs = std::filesystem;

// Fills a small people table with rows computed from their number, restructures, copies, renames
// or backs it up, and recomputes the rows to see that nothing was lost. The fixture shares one
// temporary folder, one session and the slot Idx. MakeDatabase must come first, because Alter,
// Reopen and ExpectAllRows work through the Idx it sets. Reopen closes the database in between, so
// that later checks read what reached the disk. The kill test runs the RestructureHelper test in a
// second process, which works on the same database while the fixture's session is closed.
constexpr int kRows = 40;

// Gives kRows distinct names in an order unlike that of the ids, so that an index order check
// means something. 7919 leaves 39 when divided by 40, so i = 0, 1, 2 give 1000, 1039, 1038. The
// numbers keep four digits, hence text order equals number order.
std::u16string NameOf(int i) { return u"Név" + Utf8ToUtf16(std::to_string(1000 + (i * 7919) % kRows)); }
// The letters ő and ű lie outside Latin-1, so a memo that passes through a narrower character set
// comes back different.
std::u16string NotesOf(int i) { return u"jegyzet " + Utf8ToUtf16(std::to_string(i)) + u" őű"; }

// people(Id, Name, Age, Notes) with the index ByName, in a database of the
// given kind.
class RestructureTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros leave the function with a plain return. On success Idx
  // holds the slot of people with kRows rows in it.
  void MakeDatabase(CvxServices::TCvxDatabaseType Type, TCvxManagementLevel Level = tmlUnmanaged,
                    TCvxEncryptionMethod Method = temDefault, const std::u16string& Key = u"") {
    ASSERT_EQ(S->CreateDatabase(Type, Db, Level, temNone, u""), 0);
    ASSERT_EQ(S.Open(Db), 0) << S.Error();
    TColumns C;
    // The tests name columns by position: Id is 1, Name 2, Age 3 and Notes 4.
    C.Id().Text(u"Name", 30).Typed(u"Age", ctInt16).Memo(u"Notes");
    TCvxNamedDefs Indexes;
    Indexes.Add(std::make_unique<TCvxSortDef>(u"ByName", u"Name", false, false));
    ASSERT_EQ(S.Create(u"people", C.Defs, 6, Method, Key, nullptr, nullptr, &Indexes), 0) << S.Error();
    // In a managed database the table is entered with AddTable, so that it is listed there;
    // otherwise opening the file is enough.
    Idx = Level == tmlManaged ? S.Catalog().AddTable(u"people", Key, 15, false) : S.OpenTable(u"people", Key);
    ASSERT_GT(Idx, 0) << S.Error();
    // The id is left blank for the table to fill; row i gets id i + 1, which ExpectAllRows relies
    // on. With 40 rows the ages run from 20 to 59.
    for (int i = 0; i < kRows; ++i)
      ASSERT_EQ(S.Append(Idx, {u"", NameOf(i), Utf8ToUtf16(std::to_string(20 + i % 50)), NotesOf(i)}), 0) << S.Error();
  }
  // The vector of pairs (source column, target column).
  static TCvxTransferVector Pairs(std::initializer_list<std::pair<int16_t, int16_t>> Items) {
    TCvxTransferVector V;
    for (const auto& [From, To] : Items) {
      // Size doubles as the next free position, so both halves of a pair land at the same place.
      V.FieldNos[0][static_cast<size_t>(V.Size)] = From;
      V.FieldNos[1][static_cast<size_t>(V.Size)] = To;
      ++V.Size;
    }
    return V;
  }
  // C is the complete new column list, not a list of changes. V says which old column feeds which
  // new one: a new column without a pair starts without old data, and an old column missing from
  // both is dropped.
  int16_t Alter(TColumns& C, const TCvxTransferVector& V, int16_t Level = 6, TCvxEncryptionMethod Method = temDefault,
                const std::u16string& Key = u"", TCvxStopProgressFunc Progress = nullptr) {
    return S.Catalog().AlterTable(Idx, u"", Method, Key, Level, 100, &C.Defs, nullptr, nullptr, nullptr, V, Progress);
  }
  // Closing first makes the following checks read the files instead of objects still in memory.
  // Slots are handed out anew on opening, so Idx is set again. An encrypted table needs its key
  // here.
  void Reopen(const std::u16string& Key = u"") {
    S->CloseDb();
    ASSERT_EQ(S.Open(Db), 0) << S.Error();
    Idx = S.OpenTable(u"people", Key);
    ASSERT_GT(Idx, 0) << S.Error();
  }
  // The rows in ByName order, checked against the rows written: the id,
  // the name, the memo, and the columns' texts.
  void ExpectAllRows(int NameField, int NotesField) {
    // Fetched anew through Idx on each call, since a restructure or a reopening may put another
    // object in the slot.
    TCvxRelation& R = *S.Catalog().GetRelation(Idx);
    // A negative number means that the index is missing, so a restructure that loses ByName ends
    // here.
    const TCvxSortNo ByName = GetIndexNo(R, u"ByName");
    ASSERT_GE(ByName, 0);
    const std::vector<std::string> Rows = S.Rows(Idx, ByName);
    ASSERT_EQ(Rows.size(), static_cast<size_t>(kRows));
    std::string Last;
    for (const std::string& Row : Rows) {
      std::vector<std::string> Cells;
      // Splits at the bars. The last cell has no bar behind it and ends at Row.size(), after which
      // p is one past the size and the loop stops. For "a|" the second pass starts at p = 2, finds
      // nothing and still adds an empty cell.
      for (size_t p = 0, q; p <= Row.size(); p = q + 1) {
        q = Row.find('|', p);
        if (q == std::string::npos) q = Row.size();
        Cells.push_back(Row.substr(p, q - p));
      }
      // The id leads back to the row number that produced the texts: id 2 is row 1, with the name
      // Név1039.
      const int Id = std::stoi(Cells[0]);
      EXPECT_EQ(Cells[static_cast<size_t>(NameField - 1)], Utf16ToUtf8(NameOf(Id - 1)));
      EXPECT_EQ(Cells[static_cast<size_t>(NotesField - 1)], Utf16ToUtf8(NotesOf(Id - 1)));
      // Compares bytes, which suits these names because they differ only in their four digits. The
      // empty Last lets the first row pass.
      EXPECT_LE(Last, Cells[static_cast<size_t>(NameField - 1)]) << "index order";
      Last = Cells[static_cast<size_t>(NameField - 1)];
    }
  }
  // Needs Db to be a folder, so it serves directory databases only. Sorted because a directory
  // iterator promises no order.
  std::vector<std::string> Files() const {
    std::vector<std::string> Names;
    for (const auto& E : fs::directory_iterator(*Folder / "shop")) Names.push_back(E.path().filename().string());
    std::sort(Names.begin(), Names.end());
    return Names;
  }

  // A new, empty database folder; the session closed.
  void Fresh() {
    // The session lets go of the old database before its folder object is replaced. Db is derived
    // from the folder and has to change with it.
    S->CloseDb();
    Folder = std::make_unique<TTempFolder>("cvxalter");
    Db = U16(*Folder, "shop");
  }

  // The member order matters: Db is computed from Folder, and S, declared later, is destroyed
  // before the folder its files are in.
  std::unique_ptr<TTempFolder> Folder = std::make_unique<TTempFolder>("cvxalter");
  std::u16string Db = U16(*Folder, "shop");
  TSession S;
  TCvxRltnIdx Idx = 0;
};

// The blocks build on each other: each one restructures the table that the block before it left
// behind, so their order cannot be changed.
TEST_F(RestructureTest, ColumnsLevelsAndEncryptionChangeWithEveryRowIndexAndMemoKept) {
  for (const auto Type : {CvxServices::dbtDbDirectory, CvxServices::dbtSingleFile}) {
    SCOPED_TRACE(Type);
    Fresh();
    MakeDatabase(Type);
    const TCvxRltnIdx Before = Idx;
    // Taken before the first restructure, to show afterwards that the table came back in the same
    // slot under the same handle.
    const int16_t Handle = S.Catalog().CalcRltnHdl(Idx);
    {  // A column added.
      TColumns C;
      C.Id().Text(u"Name", 30).Typed(u"Age", ctInt16).Memo(u"Notes").Text(u"City", 20);
      // City is column 5 and has no pair, so the four old columns keep their data and their
      // positions.
      ASSERT_EQ(Alter(C, Pairs({{1, 1}, {2, 2}, {3, 3}, {4, 4}})), 0) << S.Error();
      // Has to be checked before Reopen, which assigns Idx anew.
      EXPECT_EQ(S.Catalog().FindRltnIdx(u"people"), Before);
      EXPECT_EQ(S.Catalog().CalcRltnHdl(Idx), Handle);
      Reopen();
      EXPECT_EQ(S.Catalog().GetRelation(Idx)->ColumnCount(), 5);
      ExpectAllRows(2, 4);
    }
    {  // A column dropped, one renamed (the index follows it) and one retyped.
      TColumns C;
      C.Id().Text(u"FullName", 30).Int(u"Age").Memo(u"Notes");
      // Data follows the pairs and not the names: old column 2 feeds FullName, although no old
      // column has that name. City appears in neither list and is dropped.
      ASSERT_EQ(Alter(C, Pairs({{1, 1}, {2, 2}, {3, 3}, {4, 4}})), 0) << S.Error();
      Reopen();
      TCvxRelation& R = *S.Catalog().GetRelation(Idx);
      // FindColumn gives the 1-based position, or 0 when there is no such column, as for City
      // below.
      EXPECT_EQ(R.FindColumn(u"FullName", false), 2);
      EXPECT_EQ(R.GetDataType(3), ctLongInt);
      EXPECT_EQ(R.FindColumn(u"City", false), 0);
      ExpectAllRows(2, 4);
    }
    {  // Down to level 5 and encrypted.
      TColumns C;
      C.Id(u"Id", 5).Text(u"FullName", 30, 5).Int(u"Age", 5).Memo(u"Notes", 5);
      ASSERT_EQ(Alter(C, Pairs({{1, 1}, {2, 2}, {3, 3}, {4, 4}}), 5, temBlowfish, u"titok"), 0) << S.Error();
      // Reopen would report a failed opening as a test failure, so the refusal without a key is
      // tried by hand first. Error codes come back negative; here -38 is expected.
      S->CloseDb();
      ASSERT_EQ(S.Open(Db), 0);
      EXPECT_EQ(S.OpenTable(u"people"), -38);
      Reopen(u"titok");
      EXPECT_EQ(S.Catalog().GetRelation(Idx)->Level(), 5);
      ExpectAllRows(2, 4);
    }
    {  // Without a new method or key the table stays encrypted as it was.
      TColumns C;
      C.Id(u"Id", 5).Text(u"FullName", 30, 5).Int(u"Age", 5).Memo(u"Notes", 5);
      ASSERT_EQ(Alter(C, Pairs({{1, 1}, {2, 2}, {3, 3}, {4, 4}}), 5), 0) << S.Error();
      S->CloseDb();
      ASSERT_EQ(S.Open(Db), 0);
      EXPECT_EQ(S.OpenTable(u"people"), -38);
      Reopen(u"titok");
      // The refused opening shows that the table is still encrypted; this shows that the method is
      // also the earlier one.
      EXPECT_EQ(dynamic_cast<TCvxBaseTable&>(*S.Catalog().GetRelation(Idx)).EncryptionMethod(), temBlowfish);
      ExpectAllRows(2, 4);
    }
    // A single file database has no folder to list. In a directory database no file with a tilde
    // in its name may remain after the four restructures.
    if (Type == CvxServices::dbtDbDirectory) {
      for (const std::string& F : Files()) EXPECT_EQ(F.find('~'), std::string::npos) << F;
    }
  }
}

TEST_F(RestructureTest, FullTextIndexesFollowRenamedColumnsAndStayBehindAtLevel3) {
  MakeDatabase(CvxServices::dbtDbDirectory);
  TColumns Words;
  // This table serves as the dictionary of the full-text index created below, which refers to it
  // by its name.
  Words.Text(u"Word", 40).Id();
  TCvxNamedDefs ByWord;
  ByWord.Add(std::make_unique<TCvxSortDef>(u"ByWord", u"Word", false, false));
  ASSERT_EQ(S.Create(u"words", Words.Defs, 6, temDefault, u"", nullptr, nullptr, &ByWord), 0) << S.Error();
  ASSERT_GT(S.OpenTable(u"words"), 0);
  auto& Table = dynamic_cast<TCvxBaseTable&>(*S.Catalog().GetRelation(Idx));
  ASSERT_EQ(Table.CreateFullTextIndex(u"ft", u"Name,Notes", u"words", u"", nullptr, 0), 0) << S.Error();
  // Counts the records that a search marks. The relation is looked up on each call because Alter
  // and Reopen come between the calls, and the result is sized for the current record count.
  // Record numbers start at 1.
  const auto Hits = [&](const std::u16string& Text) {
    TCvxRelation& R = *S.Catalog().GetRelation(Idx);
    TCvxFulltextResult Result(R.RecordCount());
    EXPECT_EQ(R.SearchFullText({}, Text, &Result, 1, nullptr), 0) << S.Error();
    int Count = 0;
    for (int32_t RecNo = 1; RecNo <= R.RecordCount(); ++RecNo) Count += Result.IsIncluded(RecNo) ? 1 : 0;
    return Count;
  };
  // Reopened, the table finds its dictionary through the catalog.
  S->CloseDb();
  ASSERT_EQ(S.Open(Db), 0);
  Idx = S.OpenTable(u"people");
  ASSERT_GT(Idx, 0) << S.Error();
  // The memo of each row begins with this word, so a complete index finds all 40.
  EXPECT_EQ(Hits(u"jegyzet"), kRows);

  TColumns Renamed;
  // Only the memo changes its name, so the index on Name,Notes has one column name to replace and
  // one to keep.
  Renamed.Id().Text(u"Name", 30).Typed(u"Age", ctInt16).Memo(u"Remarks");
  ASSERT_EQ(Alter(Renamed, Pairs({{1, 1}, {2, 2}, {3, 3}, {4, 4}})), 0) << S.Error();
  Reopen();
  auto& After = dynamic_cast<TCvxBaseTable&>(*S.Catalog().GetRelation(Idx));
  ASSERT_EQ(After.FullTextIndexCount(), 1);
  // Asked before the definition is read in the next check. Full-text indexes are numbered from 1
  // here.
  ASSERT_TRUE(After.CheckFullTextIndexOpen(1));
  EXPECT_EQ(After.GetFullTextIndex(1)->FieldNames, u"Name,Remarks");
  EXPECT_EQ(Hits(u"jegyzet"), kRows);

  TColumns Legacy;
  Legacy.Id(u"Id", 3).Text(u"Name", 30, 3, ctString).Memo(u"Remarks", 3);
  // Age is left out, so old column 4 moves to position 3; the row check below therefore looks for
  // the memo in column 3. ByName has to survive the change of level, as that check walks it.
  ASSERT_EQ(Alter(Legacy, Pairs({{1, 1}, {2, 2}, {4, 3}}), 3), 0) << S.Error();
  Reopen();
  EXPECT_EQ(S.Catalog().GetRelation(Idx)->Level(), 3);
  EXPECT_EQ(dynamic_cast<TCvxBaseTable&>(*S.Catalog().GetRelation(Idx)).FullTextIndexCount(), 0);
  ExpectAllRows(2, 3);
}

TEST_F(RestructureTest, AStoppedOrBlockedRestructureChangesNothing) {
  MakeDatabase(CvxServices::dbtDbDirectory, tmlManaged);
  TColumns C;
  C.Id().Text(u"Name", 30).Memo(u"Notes");
  // The new layout lacks Age. Had a refused restructure gone through after all, the column count
  // would be 3 instead of 4.
  const TCvxTransferVector V = Pairs({{1, 1}, {2, 2}, {4, 3}});
  int Calls = 0;
  // A result other than 0 from the progress function stops the work. The first call returns 0 and
  // the second 1, so the stop falls after the restructure has begun.
  EXPECT_EQ(Alter(C, V, 6, temDefault, u"", [&](int32_t, int32_t) -> int16_t { return ++Calls > 1 ? 1 : 0; }), -114);
  EXPECT_GT(Calls, 1);
  EXPECT_EQ(S.Catalog().GetRelation(Idx)->ColumnCount(), 4);
  ExpectAllRows(2, 4);

  {  // A cursor of the session on the table.
    // The accessor keeps the relation in use, which blocks the restructure with -175. The inner
    // scope ends it before Reopen closes the database.
    TCvxAccessor Cursor(S.Catalog().GetRelation(Idx), u"Cursor");
    EXPECT_EQ(Alter(C, V), -175);
    // The refusal must leave the cursor usable on the old table.
    EXPECT_EQ(Cursor.First(), 0);
  }
  Reopen();
  EXPECT_EQ(S.Catalog().GetRelation(Idx)->ColumnCount(), 4);
  ExpectAllRows(2, 4);

  // A managed table stays listed after a restructure.
  ASSERT_EQ(Alter(C, V), 0) << S.Error();
  S->CloseDb();
  ASSERT_EQ(S.Open(Db), 0);
  // The table is looked up and not opened: FindRltnIdx gives 0 for a table that is not open, so a
  // slot here means that opening the database brought it in. Slots 1 and 2 belong to the catalog's
  // own tables.
  Idx = S.Catalog().FindRltnIdx(u"people");
  ASSERT_GT(Idx, 2) << "opened from the catalog tables";
  ExpectAllRows(2, 3);

  // Read only, and virtual relations, cannot be restructured.
  S.Catalog().GetRelation(Idx)->SetRights(0);
  EXPECT_EQ(Alter(C, V), -66);
  // The rights are given back first, so that the next refusal with the same code comes from the
  // relation being virtual.
  S.Catalog().GetRelation(Idx)->SetRights(15);
  const TCvxRltnIdx Alias = S.Catalog().OpenVirtualRelation(u"folks", S.Catalog().GetRelation(Idx));
  ASSERT_GT(Alias, 0);
  EXPECT_EQ(S.Catalog().AlterTable(Alias, u"", temDefault, u"", 6, 100, &C.Defs, nullptr, nullptr, nullptr, V, nullptr),
            -66);
}

TEST_F(RestructureTest, TransferRelationFiltersSkipsDuplicatesAndStops) {
  MakeDatabase(CvxServices::dbtDbDirectory);
  TColumns C;
  C.Id().Text(u"Name", 30);
  TCvxNamedDefs Keys;
  // The unique key on Name is what turns a repeated name into an error or a skipped row below.
  Keys.Add(std::make_unique<TCvxCandidateKeyDef>(u"", u"Name", false));
  ASSERT_EQ(S.Create(u"names", C.Defs, 6, temDefault, u"", &Keys), 0) << S.Error();
  const TCvxRltnIdx Names = S.OpenTable(u"names");
  ASSERT_GT(Names, 0) << S.Error();
  // Name 3 is already in the target, so copying people in row order meets its first duplicate at
  // the fourth row.
  ASSERT_EQ(S.Append(Names, {u"", NameOf(3)}), 0);
  const TCvxTransferVector V = Pairs({{2, 2}});
  // A duplicate ends the copy; the three rows before it stay.
  EXPECT_LT(S.Catalog().TransferRelation(Idx, Names, V, nullptr, false, nullptr), 0);
  // One row from before plus rows 0, 1 and 2 make four.
  EXPECT_EQ(S.Rows(Names).size(), 4u);
  auto Young = S->Services()->CreateCondition(tesCorvoPL, u"Age < 30");
  Young->Prepare(SingleRltnIdxSet(Idx), Idx, 0);
  int32_t Expected = 0;
  // Age is under 30 for i = 0 to 9. Names 0 to 2 came over in the first copy and name 3 was there
  // before, so only 4 to 9 are new and 6 is expected. The return value counts the copied rows, not
  // the skipped ones.
  for (int i = 3; i < kRows; ++i) Expected += (20 + i % 50 < 30 && i != 3) ? 1 : 0;
  EXPECT_EQ(S.Catalog().TransferRelation(Idx, Names, V, Young.get(), true, nullptr), Expected);

  TCvxTransferVector Ids;
  // The last argument decides whether the id column is paired too: the two tables share Id and
  // Name, giving one pair without it and two with it.
  S.Catalog().GetTakeOver(Idx, Names, Ids, false);
  EXPECT_EQ(Ids.Size, 1);
  S.Catalog().GetTakeOver(Idx, Names, Ids, true);
  EXPECT_EQ(Ids.Size, 2);
  ASSERT_EQ(S.Catalog().CloneRelation(Idx, u"copy", 0, 0), 0) << S.Error();
  const TCvxRltnIdx Copy = S.OpenTable(u"copy");
  ASSERT_GT(Copy, 0);
  S.Catalog().GetTakeOver(Idx, Copy, Ids, true);
  // A stopped copy returns 0, yet rows are already in the target, so 0 does not tell that nothing
  // was written.
  EXPECT_EQ(S.Catalog().TransferRelation(Idx, Copy, Ids, nullptr, false,
                                         [](int32_t Pos, int32_t) -> int16_t { return Pos >= 1 ? 1 : 0; }),
            0);
  EXPECT_GT(S.Rows(Copy).size(), 0u) << "the rows copied before the stop stay";
  EXPECT_LT(S.Rows(Copy).size(), static_cast<size_t>(kRows));
}

TEST_F(RestructureTest, ASkippedDuplicateBringsNoRelationRows) {
  ASSERT_EQ(S->CreateDatabase(CvxServices::dbtDbDirectory, Db, tmlUnmanaged, temNone, u""), 0);
  ASSERT_EQ(S.Open(Db), 0);
  TColumns Tags;
  Tags.Id().Text(u"Tag", 20);
  ASSERT_EQ(S.Create(u"tags", Tags.Defs), 0);
  const TCvxRltnIdx TagsIdx = S.OpenTable(u"tags");
  for (const char16_t* T : {u"piros", u"zöld"}) ASSERT_EQ(S.Append(TagsIdx, {u"", T}), 0);
  TCvxNamedDefs Unique;
  Unique.Add(std::make_unique<TCvxCandidateKeyDef>(u"", u"Name", false));
  for (const char16_t* Name : {u"src", u"dst"}) {
    TColumns C;
    C.Id().Text(u"Name", 20).Relation(u"Tagged", u"tags");
    // Both tables have the same columns, but only dst refuses a repeated name. The comparison
    // builds a string because two char16_t pointers would compare addresses.
    ASSERT_EQ(S.Create(Name, C.Defs, 6, temDefault, u"", Name == std::u16string(u"dst") ? &Unique : nullptr), 0)
        << S.Error();
  }
  const TCvxRltnIdx Src = S.OpenTable(u"src"), Dst = S.OpenTable(u"dst");
  ASSERT_GT(Src, 0);
  ASSERT_GT(Dst, 0);
  // Gives the slot of the table that holds the links of column 3. Its column 1 is the id of the
  // owning row and its column 2 the id of the tag.
  const auto RelTable = [&](TCvxRltnIdx Idx) {
    return dynamic_cast<TCvxAdlColumnDef&>(*S.Catalog().GetRelation(Idx)->GetColumnDef(3)).LinkedRltnIdx;
  };
  // The second anna gets id 3. It is a row like any other in src and a duplicate in dst.
  for (const char16_t* Name : {u"anna", u"bela", u"anna"}) ASSERT_EQ(S.Append(Src, {u"", Name}), 0);
  TCvxAccessor Links(S.Catalog().GetRelation(RelTable(Src)), u"Links");
  // Row 3 has two links of its own, 3|1 and 3|2, which must stay behind when the row is skipped.
  for (const auto& [Owner, Tag] : std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {2, 2}, {3, 1}, {3, 2}}) {
    ASSERT_EQ(Links.InitRecord(false), 0);
    Links.WriteInt32(1, Owner, false);
    Links.WriteInt32(2, Tag, false);
    ASSERT_EQ(Links.AppendRecord(), 0) << S.Error();
  }
  TCvxTransferVector V;
  S.Catalog().GetTakeOver(Src, Dst, V, false);
  // Two of three rows are copied. They get ids 1 and 2 in dst, so links brought along by row 3
  // would show up as additional rows in the next check.
  EXPECT_EQ(S.Catalog().TransferRelation(Src, Dst, V, nullptr, true, nullptr), 2) << S.Error();
  EXPECT_EQ(S.Rows(RelTable(Dst)), (std::vector<std::string>{"1|1", "2|2"}));
}

TEST_F(RestructureTest, RenameBackupCompressAndCheck) {
  MakeDatabase(CvxServices::dbtDbDirectory);
  TColumns C;
  C.Id().Text(u"Tag", 20);
  ASSERT_EQ(S.Create(u"tags", C.Defs), 0);
  ASSERT_GT(S.OpenTable(u"tags"), 0);
  // The new name belongs to another table, so the rename is refused with -35 and people keeps its
  // name for the next attempt.
  EXPECT_EQ(S.Catalog().RenameTable(u"people", u"tags", u""), -35);
  S.Catalog().GetRelation(Idx)->SetRights(15);
  ASSERT_EQ(S.Catalog().RenameTable(u"people", u"persons", u""), 0) << S.Error();
  // Looked up by the new name, because the test does not count on the table keeping its slot. The
  // rights must have come along.
  Idx = S.Catalog().FindRltnIdx(u"persons");
  ASSERT_GT(Idx, 0);
  EXPECT_EQ(S.Catalog().GetRelation(Idx)->Rights(), 15);
  EXPECT_TRUE(fs::exists(*Folder / "shop/persons.cvxt"));
  EXPECT_FALSE(fs::exists(*Folder / "shop/people.cvxt"));
  EXPECT_EQ(S.Rows(Idx).size(), static_cast<size_t>(kRows));

  fs::create_directories(*Folder / "taken");
  // BackupDatabase reports a refusal by raising an exception, not by a negative result, so
  // reaching ADD_FAILURE means that the existing folder was accepted.
  try {
    S.Catalog().BackupDatabase(CvxServices::dbtDbDirectory, U16(*Folder, "taken"));
    ADD_FAILURE() << "an existing folder was accepted";
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 72);
  }
  EXPECT_TRUE(fs::is_empty(*Folder / "taken"));
  for (const auto Type : {CvxServices::dbtDbDirectory, CvxServices::dbtSingleFile}) {
    // Each kind needs a name of its own, since a target that exists is refused.
    const std::u16string Target = U16(*Folder, Type == CvxServices::dbtDbDirectory ? "copy" : "copy1");
    S.Catalog().BackupDatabase(Type, Target);
    // A second session reads the backup while the first still has the source open, so the rows of
    // both can be compared directly.
    TSession Other;
    ASSERT_EQ(Other.Open(Target), 0) << Other.Error();
    const TCvxRltnIdx Copied = Other.OpenTable(u"persons");
    ASSERT_GT(Copied, 0) << Other.Error();
    EXPECT_EQ(Other.Rows(Copied), S.Rows(Idx));
    if (Type == CvxServices::dbtSingleFile) {
      // Reopened so that the compacting starts with persons not opened in that session.
      Other->CloseDb();
      ASSERT_EQ(Other.Open(Target), 0);
      EXPECT_EQ(Other.Catalog().CompressDatabase(), 0) << Other.Error();
    }
  }
  EXPECT_EQ(S.Catalog().CompressDatabase(), 0);

  // The result is the slot of a new relation holding the report. For a slot without a table, such
  // as 250 below, it is 0.
  const TCvxRltnIdx Report = S.Catalog().CheckTable(Idx, nullptr);
  ASSERT_GT(Report, 0) << S.Error();
  EXPECT_EQ(S.Catalog().GetRelation(Report)->ColumnCount(), 5);
  EXPECT_EQ(S.Catalog().CheckTable(250, nullptr), 0);
}

TEST_F(RestructureTest, CompressKeepsTheManagedCatalogTablesOpen) {
  Db = U16(*Folder, "single");
  ASSERT_EQ(S->CreateDatabase(CvxServices::dbtSingleFile, Db, tmlManaged, temNone, u""), 0);
  ASSERT_EQ(S.Open(Db), 0);
  EXPECT_EQ(S.Catalog().CompressDatabase(), 0) << S.Error();
  // Slots 1 and 2 are where opening a managed database puts these tables. A table that was closed
  // and not reopened would give 0.
  EXPECT_EQ(S.Catalog().FindRltnIdx(u"sys_UserTables"), 1);
  EXPECT_EQ(S.Catalog().FindRltnIdx(u"sys_UserColumns"), 2);
}

// The second process of the kill test: restructures people, touching the
// file CVX_COPIED when every row is copied, so that the test can aim its
// kill at the replacement.
TEST(RestructureHelper, Alter) {
  // In an ordinary run of the test program this test is skipped; it does its work only in the
  // process that the kill test starts.
  if (!IsHelper()) GTEST_SKIP();
  TSession S;
  ASSERT_EQ(S.Open(Utf8ToUtf16(HelperArg("CVX_DB"))), 0);
  const TCvxRltnIdx Idx = S.OpenTable(u"people");
  ASSERT_GT(Idx, 0);
  TColumns C;
  C.Id().Text(u"Name", 30).Typed(u"Age", ctInt16).Memo(u"Notes").Text(u"City", 20);
  TCvxTransferVector V;
  // Pairs columns 1 to 4 and leaves City out. This also fits a later round, when people already
  // has five columns from a restructure that got through.
  for (int16_t c = 1; c <= 4; ++c) {
    V.FieldNos[0][static_cast<size_t>(c - 1)] = c;
    V.FieldNos[1][static_cast<size_t>(c - 1)] = c;
  }
  V.Size = 4;
  const std::string Copied = HelperArg("CVX_COPIED");
  ASSERT_EQ(S.Catalog().AlterTable(Idx, u"", temDefault, u"", 6, 100, &C.Defs, nullptr, nullptr, nullptr, V,
                                   [&](int32_t Pos, int32_t Total) -> int16_t {
                                     // Pos reaches Total with the last row. The temporary stream
                                     // closes at the end of the statement, so the marker is on
                                     // disk before the restructure goes on.
                                     if (Pos == Total) std::ofstream(Copied) << "copied";
                                     return 0;
                                   }),
            0);
}

TEST_F(RestructureTest, AKillDuringARestructureLeavesTheTableCompleteUnderItsName) {
  MakeDatabase(CvxServices::dbtDbDirectory);
  // The helper opens the same database, so this session has to let go of it first.
  S->CloseDb();
  std::mt19937 Random(std::random_device{}());
  const fs::path Copied = *Folder / "copied";
  for (int Round = 0; Round < 12; ++Round) {
    // A marker left from the round before would end the wait at once and aim the kill too early.
    fs::remove(Copied);
    {
      THelperProcess Helper("RestructureHelper.Alter",
                            {{"CVX_DB", Utf16ToUtf8(Db)}, {"CVX_COPIED", Copied.string()}});
      // Rounds 0, 3, 6 and 9 kill after 0 to 60 ms, wherever the helper then is; the other eight
      // wait for the marker.
      if (Round % 3 == 0) {
        // Anywhere in the copy.
        std::this_thread::sleep_for(std::chrono::microseconds(Random() % 60000));
      } else {
        // Aimed at the replacement of the files.
        for (int Wait = 0; Wait < 2000 && !fs::exists(Copied); ++Wait)
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        std::this_thread::sleep_for(std::chrono::microseconds(Random() % 3000));
      }
      Helper.Kill();
      // The process must be gone before this session opens the files it was working on.
      Helper.Wait();
    }
    ASSERT_EQ(S.Open(Db), 0) << S.Error();
    Idx = S.OpenTable(u"people");
    // Collected before the assertion, so that a failure shows which files the kill left in the
    // folder.
    std::string Listing;
    for (const std::string& F : Files()) Listing += F + " ";
    ASSERT_GT(Idx, 0) << "round " << Round << ": " << S.Error() << " in " << Listing;
    const int32_t Columns = S.Catalog().GetRelation(Idx)->ColumnCount();
    // Four columns is the old table, five the new one. Once a round has completed, later rounds
    // start from five. Name and Notes are columns 2 and 4 in both, so one row check fits either.
    EXPECT_TRUE(Columns == 4 || Columns == 5) << Columns;
    ExpectAllRows(2, 4);
    S->CloseDb();
  }
}

}  // namespace
