// The catalog over a directory database in a temporary folder with real
// level-5 and level-6 tables: lookup, opening and closing with rights, the
// slot limit, temporary tables, lock groups, transactions and the unlock
// thread.
#include "engine/tables/CvxCatalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/CvxData.h"
#include "engine/storage/kqFileSystem.h"
#include "platform/rtl/Unicode.h"
#include "testing/CvxTestRelation.h"
#include "testing/TestDatabase.h"

namespace {

// Counts the relations on which the catalog installs the integrity events.
class TFakeTableOps : public ICvxCatalogTableOps {
 public:
  // Leaves the relation untouched and just counts the call, so a test can compare Bound with the
  // number of tables it opened.
  void BindIntegrityEvents(TCvxRelation&) override { ++Bound; }
  int Bound = 0;
};

// A directory database in a temporary folder with one open catalog.
class CatalogTest : public ::testing::Test {
 protected:
  // The tables are written before the catalog exists, one file per level. The catalog gets its
  // table operations and location but stays closed, so that a test can set flags or add files
  // before it calls Open.
  void SetUp() override {
    CreateTable(u"people.cvxt", 6);
    CreateTable(u"orders.dat", 5);
    Catalog = std::make_unique<TCvxCatalog>(&Services);
    Catalog->SetTableOps(&Ops);
    Catalog->SetLocation(Db.Folder.Dir());
  }
  // Accessors go first: they point to relations that the catalog holds, and a relation in use
  // refuses to close.
  void TearDown() override {
    Extra.clear();
    Catalog->Close();
    Catalog.reset();
  }

  // Writes an empty table without indexes, Id as column 1 and Name as column 2. The level is set
  // before the columns are added. The table is closed at the end so that the catalog can open the
  // file itself.
  void CreateTable(const std::u16string& FileName, int16_t Level) {
    TCvxBaseTable T(&Services);
    T.SetLevel(Level);
    T.SetFileName(FileName);
    ASSERT_EQ(T.AddColumn(u"Id", ctRecordId, 1, 0, u"", u""), 0);
    ASSERT_EQ(T.AddColumn(u"Name", ctString, 20, 0, u"", u""), 0);
    TCvxNamedDefs None;
    ASSERT_EQ(T.NewFile(FileSystem, None, None, None), 0) << Utf16ToUtf8(Services.LastErrorMsg());
    T.Close();
  }
  // Gives the slot, counted from 1, or a negative error code, so callers check for a result above
  // 0.
  TCvxRltnIdx Open(const std::u16string& Name, uint16_t Rights = 15) {
    return Catalog->TryOpenTable(Name, u"", Rights, true, false);
  }
  // The slot must hold a table: GetRelation gives null for an empty slot, and the cast throws for
  // a relation that is not a base table.
  TCvxBaseTable& Table(TCvxRltnIdx Idx) { return dynamic_cast<TCvxBaseTable&>(*Catalog->GetRelation(Idx)); }
  // The buffer is sized from the table itself, since the two levels may differ in record size. A
  // result above 0 means that the record was added.
  int32_t Append(TCvxRltnIdx Idx, const std::string& Name) {
    TCvxBaseTable& T = Table(Idx);
    std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
    T.InitRecord(Rec.data(), true);
    T.SetAnsiString(Rec.data(), 2, Name, false);
    return T.AppendRecord(Rec.data(), {});
  }
  // Keeps the relation in use, as a cursor of the session would.
  void HoldAccessor(TCvxRltnIdx Idx) {
    Extra.push_back(std::make_unique<TCvxAccessor>(Catalog->GetRelation(Idx), u"Test"));
  }
  // Positions behind the given items keep the filling of the empty vector. Entries of 0 and -1 are
  // allowed, which the lock tests use.
  static TCvxRltnIdxVector Vector(std::initializer_list<TCvxRltnIdx> Items) {
    TCvxRltnIdxVector V = EmptyRltnIdxVector();
    std::copy(Items.begin(), Items.end(), V.begin());
    return V;
  }

  // Comes first because Path, FileSystem and Services are taken from it, and so that it outlives
  // the catalog working on them. Ops is declared before Catalog for the same reason: the catalog
  // is given its address.
  TTestDatabase Db{7, 4711, "cvxcatalog"};
  const std::filesystem::path Path = Db.Folder.Path();
  TFaultFileSystem& FileSystem = Db.FileSystem;
  TCvxServices& Services = Db.Services;
  TFakeTableOps Ops;
  std::unique_ptr<TCvxCatalog> Catalog;
  // Declared after Catalog and therefore destroyed before it, in the order that TearDown also
  // keeps.
  std::vector<std::unique_ptr<TCvxAccessor>> Extra;
};

TEST(CatalogLocationTest, RelativePathsAreRefused) {
  TCvxServices S(3);
  TCvxCatalog C(&S);
  const struct {
    std::u16string Location;
    bool Accepted;
  } Cases[] = {
      {u"", true},          {u"/data/shop", true}, {u"\\\\server\\share\\db", true}, {u"C:db", true},
      {u"C:\\db", true},    {u"shop", false},       {u"data/shop", false},           {u"  ", true},
  };
  for (const auto& Case : Cases) {
    // Puts a known value in place, so that a refused location can be seen to leave the earlier one
    // standing.
    C.SetLocation(u"/before");
    try {
      C.SetLocation(Case.Location);
      EXPECT_TRUE(Case.Accepted) << Utf16ToUtf8(Case.Location);
      EXPECT_EQ(C.Location(), Case.Location);
    } catch (const ECvxEngine& E) {
      EXPECT_FALSE(Case.Accepted) << Utf16ToUtf8(Case.Location);
      EXPECT_EQ(E.Code(), 191);
      EXPECT_EQ(C.Location(), u"/before");
    }
  }
}

TEST_F(CatalogTest, OpensFindsAndClosesTablesInSlots) {
  Catalog->Open();
  ASSERT_TRUE(Catalog->IsOpen());
  EXPECT_EQ(Catalog->DbManagementLevel(), tmlUnmanaged);
  std::vector<std::u16string> Names;
  Catalog->GetTableNames(Names);
  // The test does not rely on the order in which the folder is listed.
  std::sort(Names.begin(), Names.end());
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"orders", u"people"}));

  const TCvxRltnIdx People = Open(u"people");
  // Slots are given out from 1 upwards, the lowest free one first.
  ASSERT_EQ(People, 1) << Utf16ToUtf8(Services.LastErrorMsg());
  const TCvxRltnIdx Orders = Open(u"orders");
  ASSERT_EQ(Orders, 2) << Utf16ToUtf8(Services.LastErrorMsg());
  EXPECT_EQ(Ops.Bound, 2);
  // Names are matched without regard to case, and with or without the file extension.
  EXPECT_EQ(Catalog->FindRltnIdx(u"PEOPLE"), People);
  EXPECT_EQ(Catalog->FindRltnIdx(u"Orders.dat"), Orders);
  EXPECT_EQ(Catalog->FindRltnIdx(u"nobody"), 0);
  // The two ways of opening differ for a table that is already open: TryOpenTable returns its
  // slot, while OpenTable, called with one more argument, refuses with -35.
  EXPECT_EQ(Catalog->TryOpenTable(u"People", u"", 15, true, false), People);
  EXPECT_EQ(Catalog->OpenTable(u"People", u"", 15, true, false, false), -35);
  EXPECT_EQ(Services.LastErrorCode(), 35);
  EXPECT_EQ(Catalog->RelationCount(), 2);
  EXPECT_EQ(Catalog->MaxRltnIdx(), 2);
  EXPECT_EQ(Catalog->GetFreeRltnIdx(), 3);
  EXPECT_TRUE(RltnIdxInSet(Catalog->LegalFiles(), Orders));
  // The handle leads to the same object through the global RelationList, so a relation can be
  // found without its catalog.
  EXPECT_EQ(RelationList.GetRelation(Catalog->CalcRltnHdl(Orders)), Catalog->GetRelation(Orders));
  // Opening a table also gives it a default accessor. That one does not count as a use that blocks
  // closing, as the close further down shows.
  ASSERT_NE(Catalog->GetAccessor(People), nullptr);
  EXPECT_EQ(Catalog->GetAccessor(People)->GetTag(), u"Session_Default");
  EXPECT_EQ(Table(People).Rights(), 15);

  TCvxRltnIdx FieldRltn = 0;
  int16_t FieldNo = 0;
  EXPECT_TRUE(Catalog->FindField(u"orders.name", Catalog->GetCurrentRltnSet(), false, FieldRltn, FieldNo));
  EXPECT_EQ(FieldRltn, Orders);
  EXPECT_EQ(FieldNo, 2);
  // The field exists, but the search is limited to the given set, and orders is not in it.
  EXPECT_FALSE(Catalog->FindField(u"orders.Name", SingleRltnIdxSet(People), false, FieldRltn, FieldNo));
  // A free name is returned unchanged; a name already taken is replaced by another.
  EXPECT_EQ(Catalog->CalcTemporaryTableName(u"temp"), u"temp");
  EXPECT_NE(Catalog->CalcTemporaryTableName(u"people"), u"people");
  EXPECT_TRUE(Catalog->ExistsTable(u"people"));
  // With an extension the exact file is meant, and people was created as a .cvxt file.
  EXPECT_FALSE(Catalog->ExistsTable(u"people.dat"));

  EXPECT_EQ(Catalog->TryCloseRelation(People, true, true), 0);
  EXPECT_EQ(Catalog->GetRelation(People), nullptr);
  // The handle can still be computed for an empty slot, but the list no longer has a relation
  // under it.
  EXPECT_EQ(RelationList.GetRelation(Catalog->CalcRltnHdl(People)), nullptr);
  EXPECT_FALSE(RltnIdxInSet(Catalog->LegalFiles(), People));
  EXPECT_EQ(Catalog->RelationCount(), 1);

  Catalog->Close();
  EXPECT_FALSE(Catalog->IsOpen());
  EXPECT_EQ(Catalog->MaxRltnIdx(), 0);
  EXPECT_EQ(RelationList.GetRelation(Catalog->CalcRltnHdl(Orders)), nullptr);
  Catalog->Open();
  // Numbering starts again after closing: orders held slot 2 before and now gets 1.
  EXPECT_EQ(Open(u"orders"), 1);
}

TEST_F(CatalogTest, ManagedDatabaseOpensItsCatalogTablesFirst) {
  // The presence of these two files is what makes the catalog treat the database as managed, so
  // they are created before Open.
  CreateTable(u"sys_UserTables.cvxt", 6);
  CreateTable(u"sys_UserColumns.cvxt", 6);
  Catalog->SetKey(u"");
  Catalog->Open();
  EXPECT_EQ(Catalog->DbManagementLevel(), tmlManaged);
  EXPECT_EQ(Catalog->FindRltnIdx(u"sys_UserTables"), 1);
  EXPECT_EQ(Catalog->FindRltnIdx(u"sys_UserColumns"), 2);
  EXPECT_EQ(Catalog->GetKey(), Table(1).Key());
  EXPECT_EQ(Catalog->DbEncryptionMethod(), temNone);
  // A managed database lists only what sys_UserTables holds.
  std::vector<std::u16string> Names;
  Catalog->GetTableNames(Names);
  // The files of people and orders are in the folder, but neither has been entered yet.
  EXPECT_TRUE(Names.empty());
  EXPECT_EQ(Open(u"sys_UserIndexes"), -37);
  // AddTable opens the table and also enters it in the list, so people appears below while orders
  // does not.
  EXPECT_GT(Catalog->AddTable(u"people", u"", 15, false), 0);
  Names.clear();
  Catalog->GetTableNames(Names);
  EXPECT_EQ(Names, std::vector<std::u16string>{u"people"});
}

// Open asks for 15 in each case, and the flags of the database change what is granted. Read only
// takes the rights away, leaving 0, or 1024 when shared read only is set as well; shared read only
// alone changes nothing. Exclusive adds 256, giving 271, and deep flush adds 512, giving 527.
TEST_F(CatalogTest, RightsFollowTheDatabaseFlags) {
  const struct {
    bool ReadOnly, Exclusive, SharedReadOnly, DeepFlush;
    uint16_t Expected;
  } Cases[] = {
      {false, false, false, false, 15},     {true, false, false, false, 0},
      {true, false, true, false, 1024},     {false, true, false, false, 256 | 15},
      {false, false, true, false, 15},      {false, false, false, true, 512 | 15},
  };
  for (const auto& Case : Cases) {
    // The flags are set while the catalog is closed and all four are set each time, so nothing
    // carries over from the case before.
    Catalog->SetReadOnly(Case.ReadOnly);
    Catalog->SetExclusive(Case.Exclusive);
    Catalog->SetSharedReadOnly(Case.SharedReadOnly);
    Catalog->SetDeepFlush(Case.DeepFlush);
    Catalog->Open();
    const TCvxRltnIdx Idx = Open(u"people");
    ASSERT_GT(Idx, 0) << Utf16ToUtf8(Services.LastErrorMsg());
    EXPECT_EQ(Table(Idx).Rights(), Case.Expected);
    Catalog->Close();
  }
}

TEST_F(CatalogTest, MissingTablesAndInformationTables) {
  Catalog->Open();
  EXPECT_EQ(Open(u"nothing"), -37);
  // The service keeps the code as a positive number, while the call returns it negated.
  EXPECT_EQ(Services.LastErrorCode(), 37);
  EXPECT_EQ(Open(u"sys_Other"), -37);
  // The computed information table is a temporary table; closing deletes it.
  Services.SetPrivateDir(Utf8ToUtf16(Path.string()));
  const TCvxRltnIdx Info = Open(u"SYS_USERINDEXES");
  ASSERT_GT(Info, 0) << Utf16ToUtf8(Services.LastErrorMsg());
  EXPECT_TRUE(Catalog->GetRelation(Info)->Temporary);
  EXPECT_EQ(Catalog->TryCloseRelation(Info, true, true), 0);
  EXPECT_EQ(Catalog->RelationCount(), 0);
}

TEST_F(CatalogTest, AddTableInUseAndTemporaryTables) {
  Catalog->Open();
  const TCvxRltnIdx People = Catalog->AddTable(u"people", u"", 15, false);
  ASSERT_EQ(People, 1);
  HoldAccessor(People);
  // The additional accessor makes the close fail with -175, and the relation stays in its slot.
  EXPECT_EQ(Catalog->TryCloseRelation(People, true, true), -175);
  EXPECT_EQ(Services.LastErrorCode(), 175);
  EXPECT_NE(Catalog->GetRelation(People), nullptr);
  Extra.clear();

  const TCvxRltnIdx Orders = Open(u"orders");
  // The flag alone decides: an ordinary table marked this way loses its file when it is closed.
  Catalog->GetRelation(Orders)->Temporary = true;
  EXPECT_EQ(Catalog->CloseRelation(Orders, true, true), 0);
  EXPECT_FALSE(std::filesystem::exists(Path / "orders.dat"));
  EXPECT_EQ(Catalog->GetRelation(Orders), nullptr);
}

TEST_F(CatalogTest, VirtualRelationsAndTheSlotLimit) {
  Catalog->Open();
  const TCvxRltnIdx People = Open(u"people");
  ASSERT_EQ(People, 1);
  // People holds slot 1 and an alias goes into each slot above it. The accessors are needed
  // because an alias that nobody uses would be closed to make room, and the limit would not be
  // reached.
  for (int i = 2; i <= CVX_MAX_RLTN_IDX; ++i) {
    const TCvxRltnIdx Idx = Catalog->OpenVirtualRelation(u"alias" + Utf8ToUtf16(std::to_string(i)),
                                                         Catalog->GetRelation(People));
    ASSERT_EQ(Idx, i);
    HoldAccessor(Idx);
  }
  EXPECT_EQ(Catalog->CountVirtualRelations(People), CVX_MAX_RLTN_IDX - 1);
  // 0 means that no slot is free, which makes the next two attempts fail with -94.
  EXPECT_EQ(Catalog->GetFreeRltnIdx(), 0);
  EXPECT_EQ(Open(u"orders"), -94);
  EXPECT_EQ(Services.LastErrorCode(), 94);
  EXPECT_EQ(Catalog->OpenVirtualRelation(u"one_more", Catalog->GetRelation(People)), -94);
  // Released virtual relations are unneeded and make room.
  Extra.clear();
  // Needs one slot, yet the clearing removes every unused alias, so the count below is 0.
  EXPECT_GT(Open(u"orders"), 0);
  EXPECT_EQ(Catalog->CountVirtualRelations(People), 0);
}

TEST_F(CatalogTest, LockGroupsAreAllOrNothing) {
  Catalog->Open();
  const TCvxRltnIdx People = Open(u"people");
  const TCvxRltnIdx Orders = Open(u"orders");
  TCvxRelation& P = *Catalog->GetRelation(People);
  TCvxRelation& O = *Catalog->GetRelation(Orders);

  // The 0 between the two slots is passed over: orders, which follows it, gets its lock as well.
  EXPECT_EQ(Catalog->AcquireWriteLocks(Vector({People, 0, Orders})), 0);
  EXPECT_EQ(P.CountWriteLocks(), 1);
  EXPECT_EQ(O.CountWriteLocks(), 1);
  EXPECT_EQ(Catalog->ReleaseWriteLocks(Vector({People, 0, Orders})), 0);
  EXPECT_EQ(O.CountWriteLocks(), 0);

  // A read lock on orders refuses the write lock; people gives its lock back.
  ASSERT_EQ(O.BeginRead(true), 0);
  // People comes first and is locked before orders refuses, so its count of 0 shows that the lock
  // was given back.
  EXPECT_LT(Catalog->AcquireWriteLocks(Vector({People, 0, Orders})), 0);
  EXPECT_EQ(P.CountWriteLocks(), 0);
  EXPECT_EQ(O.CountWriteLocks(), 0);
  // The same holds when the tables are named by a set instead of a vector.
  EXPECT_LT(Catalog->WaitWriteFiles(Catalog->GetCurrentRltnSet()), 0);
  EXPECT_EQ(P.CountWriteLocks(), 0);
  O.EndRead();

  // Here -1 ends the list: the call succeeds, but people behind it is not locked.
  EXPECT_EQ(Catalog->AcquireReadLocks(Vector({-1, People})), 0);
  EXPECT_EQ(P.CountReadLocks(), 0);
  EXPECT_EQ(Catalog->WaitReadFiles(Catalog->GetCurrentRltnSet()), 0);
  EXPECT_EQ(P.CountReadLocks(), 1);
  EXPECT_EQ(O.CountReadLocks(), 1);
  EXPECT_EQ(Catalog->EndReadFiles(Catalog->GetCurrentRltnSet()), 0);
  EXPECT_EQ(O.CountReadLocks(), 0);
}

// A relation whose read take raises, before or after counting its lock,
// as a take that reads in another's change and meets a failing read.
class TRaisingRelation : public TTestRelation {
 public:
  // CountFirst picks the moment of the failure: with true the base class has already counted the
  // lock when the exception leaves, with false it has not.
  TRaisingRelation(TCvxServices* Services, bool CountFirst)
      : TTestRelation(Services, u"raising", 7), FCountFirst(CountFirst) {}
  int16_t BeginRead(bool Wait) override {
    if (FCountFirst) TTestRelation::BeginRead(Wait);
    throw ECvxEngine(23, TkqFormatArgs{});
  }

 private:
  bool FCountFirst;
};

TEST_F(CatalogTest, ALockGroupWhoseTakeRaisesKeepsNoLockOfIt) {
  Catalog->Open();
  const TCvxRltnIdx People = Open(u"people");
  const TCvxRltnIdx Orders = Open(u"orders");
  for (const bool CountFirst : {false, true}) {
    SCOPED_TRACE(CountFirst ? "counted, then raised" : "raised");
    // The catalog takes ownership below; the reference stays valid until FreeRelation at the end
    // of the round.
    auto Owned = std::make_unique<TRaisingRelation>(&Services, CountFirst);
    TRaisingRelation& Raising = *Owned;
    const TCvxRltnIdx Raises = Catalog->AddRelation(std::move(Owned));
    ASSERT_GT(Raises, 0);
    // The raising relation is last, so people and orders already hold their locks when the
    // exception comes.
    EXPECT_THROW(Catalog->AcquireReadLocks(Vector({People, Orders, Raises})), ECvxEngine);
    EXPECT_EQ(Catalog->GetRelation(People)->CountReadLocks(), 0);
    EXPECT_EQ(Catalog->GetRelation(Orders)->CountReadLocks(), 0);
    // Must be 0 in both rounds: a counted lock has to be given back, and one that was not counted
    // must not be subtracted.
    EXPECT_EQ(Raising.CountReadLocks(), 0);
    // The tables take their locks again and give them back.
    EXPECT_EQ(Catalog->AcquireReadLocks(Vector({People, Orders})), 0);
    EXPECT_EQ(Catalog->ReleaseReadLocks(Vector({People, Orders})), 0);
    EXPECT_EQ(Catalog->GetRelation(People)->CountReadLocks(), 0);
    Catalog->FreeRelation(Raises);
  }
}

TEST_F(CatalogTest, TransactionsCommitAndUndoEveryTable) {
  Catalog->Open();
  const TCvxRltnIdx People = Open(u"people");
  const TCvxRltnIdx Orders = Open(u"orders");
  const TCvxRltnIdxVector Both = Vector({People, Orders});

  // Ending without an open transaction is accepted and does nothing.
  EXPECT_EQ(Catalog->EndTransaction(true), 0);
  ASSERT_EQ(Catalog->BeginTransaction(), 0);
  // Transactions do not nest. The refusal leaves the first one running, and the appends below
  // belong to it.
  EXPECT_EQ(Catalog->BeginTransaction(), -183);
  EXPECT_EQ(Services.LastErrorCode(), 183);
  ASSERT_EQ(Catalog->AcquireWriteLocks(Both), 0);
  EXPECT_GT(Append(People, "Ann"), 0);
  EXPECT_GT(Append(Orders, "Pen"), 0);

  // A read in progress on one table refuses the rollback with -170. The isolation level shows that
  // the transaction is still open, so it can be ended again after EndRead.
  ASSERT_EQ(Table(People).BeginRead(true), 0);
  EXPECT_EQ(Catalog->EndTransaction(false), -170);
  EXPECT_EQ(Services.LastErrorCode(), 170);
  EXPECT_EQ(Services.IsolationLevel(), tilReadCommited);
  Table(People).EndRead();

  EXPECT_EQ(Catalog->EndTransaction(false), 0);
  EXPECT_EQ(Services.IsolationLevel(), tilNone);
  EXPECT_EQ(Table(People).RecordCount(), 0);
  EXPECT_EQ(Table(Orders).RecordCount(), 0);
  // The test releases no write lock itself; ending the transaction does so for both tables.
  EXPECT_EQ(Table(People).CountWriteLocks(), 0);
  EXPECT_EQ(Table(Orders).CountWriteLocks(), 0);

  ASSERT_EQ(Catalog->BeginTransaction(), 0);
  ASSERT_EQ(Catalog->AcquireWriteLocks(Both), 0);
  EXPECT_GT(Append(People, "Bob"), 0);
  EXPECT_EQ(Catalog->EndTransaction(true), 0);
  // Exactly one record: Bob was kept, and nothing of Ann has come back.
  EXPECT_EQ(Table(People).RecordCount(), 1);
  EXPECT_EQ(Table(Orders).CountWriteLocks(), 0);
}

TEST_F(CatalogTest, UnlockThreadLowersIdleLocks) {
  Catalog->Open();
  const TCvxRltnIdx People = Open(u"people");
  TCvxBaseTable& T = Table(People);
  ASSERT_EQ(Catalog->AcquireReadLocks(Vector({People})), 0);
  // UnlockAction tells which physical lock the thread still has to lower, here the read lock just
  // taken.
  EXPECT_EQ(T.UnlockAction(), tltRead);
  Catalog->ReleaseReadLocks(Vector({People}));
  // The physical lock outlives the logical one until the thread lowers it.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (T.UnlockAction() != tltNone && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(T.UnlockAction(), tltNone);
}

}  // namespace

TEST_F(CatalogTest, StaticLinksJoinOpenTablesAndWalkThroughTheDefaultAccessors) {
  Catalog->Open();
  const TCvxRltnIdx People = Open(u"people");
  const TCvxRltnIdx Orders = Open(u"orders");
  ASSERT_GT(Orders, 0) << Utf16ToUtf8(Services.LastErrorMsg());
  // The record numbers matter below: people gets anna as 1, bert as 2 and anna as 3, while orders
  // gets bert as 1 and anna as 2.
  for (const char* Name : {"anna", "bert", "anna"}) ASSERT_GT(Append(People, Name), 0);
  for (const char* Name : {"bert", "anna"}) ASSERT_GT(Append(Orders, Name), 0);

  TCvxAdlModel& Model = *Catalog->AdlModel();
  // Orders is made the starting table, so the link that follows hangs people below it as its
  // child.
  ASSERT_EQ(Model.SetPrimaryRltnIdx(Orders), 0);
  ASSERT_EQ(Model.SetStaticLink(u"people[Name]=orders[Name]", false), 0) << Utf16ToUtf8(Services.LastErrorMsg());
  EXPECT_EQ(Model.GetParentRltnIdx(People), Orders);
  EXPECT_EQ(Model.GetLinkType(People), ltJoin);
  // The set holds people alone, and AllFiles adds the parent that it is linked to.
  EXPECT_TRUE(RltnIdxInSet(TCvxCatalog::AllFiles(Model, SingleRltnIdxSet(People)), Orders));

  // From the second order to the people of its name, along the join index.
  TCvxAccessor& Order = *Catalog->AccessorSet()->GetAccessor(Orders);
  TCvxAccessor& Person = *Catalog->AccessorSet()->GetAccessor(People);
  ASSERT_EQ(Order.GotoRecord(2), 0);
  std::u16string Name;
  ASSERT_GE(Order.GetAsString(2, Name), 0);
  ASSERT_EQ(Name, u"anna");
  // The link has an index of people on Name to walk along; a negative number would mean that there
  // is none.
  const TCvxIndexNo Join = Model.GetOwnLinkIndexNo(People);
  ASSERT_GE(Join, 0);
  Person.SetAccess(Join, false);
  // Lower and upper bound are the same name, so the range holds exactly the people called anna.
  ASSERT_EQ(Person.SetRange(Join, Name, Name, u','), 0);
  std::vector<int32_t> Found;
  // First and Next return 0 as long as they stand on a record. The walk meets records 1 and 3 and
  // leaves out bert, record 2.
  for (int16_t r = Person.First(); r == 0; r = Person.Next()) Found.push_back(Person.RecordNo());
  EXPECT_EQ(Found, (std::vector<int32_t>{1, 3}));

  // Closing a linked table takes its accessor and its links along.
  Person.ClearRange();
  // Person refers to the accessor that this call destroys, so it must not be used from here on.
  ASSERT_EQ(Catalog->TryCloseRelation(People, true, true), 0);
  EXPECT_EQ(Catalog->AccessorSet()->GetAccessor(People), nullptr);
  // The accessor that remains is that of orders, which stays open without a link.
  EXPECT_EQ(Catalog->AccessorSet()->AccessorCount(), 1);
  EXPECT_EQ(Model.LastLink(), 0);
  EXPECT_EQ(Model.GetParentRltnIdx(People), 0);
}
