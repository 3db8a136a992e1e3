/*
 * Checks an alias relation that is opened over an already open base relation and serves the same
 * records under a second name. The alias has its own column definitions and record buffer, while
 * records, locks and indexes are reached through either object with the same result. Notifications
 * raised on the base travel through the alias to the listeners registered on it. The fixture opens
 * the base first and the alias second, and the last tests cover closing and freeing the alias
 * while the base stays open.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/tables/CvxAliasRelation.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationLocks.h"
#include "engine/tables/tests/CvxIndexedTestRelation.h"

using namespace cvxtest;

namespace {

// A listener that is editing one record and answers CanRemoveIndex with no.
struct TEditingListener : TTestListener {
  int32_t Editing = 0;
  // Counts the questions received, which shows whether the alias stopped asking after an earlier
  // yes.
  int32_t Asked = 0;
  bool IsEditingRecord(int32_t RecNo) override {
    ++Asked;
    return RecNo == Editing;
  }
  // Logs before refusing, so the event lists prove that a refusal by the first listener does not
  // keep the second from being asked.
  void CanRemoveIndex(TCvxIndexNo IndexNo, bool& Allowed) override {
    Events.push_back("can remove " + std::to_string(IndexNo));
    Allowed = false;
  }
  void IndexRemoved(TCvxIndexNo IndexNo) override { Events.push_back("removed " + std::to_string(IndexNo)); }
};

class AliasTest : public IndexedRelationTest {
 protected:
  // The index numbers and rights are set on the base before the alias opens; the schema test
  // expects to find 3, 4, 5 and 9 on the alias.
  void SetUp() override {
    Rel.AddColumn(u"Name", StringType(10, true, 6), CVX_COL_NULLABLE);
    Rel.AddColumn(u"Id", PlainType(ctRecordId, false, 6));
    Open();
    Rel.SetSystemIndexes(3, 4, 5);
    Rel.SetRights(9);
    Alias = std::make_unique<TCvxVirtualRelation>(&Services, u"Kunden2", &Rel);
    ASSERT_EQ(Alias->Open(false), 0);
  }
  // Fills the buffer of the relation it is given, so one helper writes through the alias or the
  // base; the result is the new record number.
  int32_t Append(TCvxRelation& Through, const std::string& Name) {
    uint8_t* B = Through.RecBuffer();
    Through.InitRecord(B, false);
    Through.SetAnsiString(B, 1, Name, false);
    return Through.AppendRecord(B, {});
  }

  // Destroyed before the inherited fixture members, so the base relation is still there when the
  // alias unregisters from it.
  std::unique_ptr<TCvxVirtualRelation> Alias;
};

TEST_F(AliasTest, OpensWithAClonedSchema) {
  EXPECT_TRUE(Alias->Active());
  EXPECT_EQ(Alias->Name(), u"Kunden2");
  EXPECT_EQ(Alias->FullName(), u"Kunden2");
  EXPECT_EQ(Alias->StdName(), u"Kunden2");
  EXPECT_EQ(Alias->GetTag(), u"VirtualRelation_Kunden2");
  EXPECT_EQ(Alias->BaseRelation(), &Rel);
  EXPECT_EQ(Alias->ColumnCount(), 2);
  EXPECT_NE(Alias->GetColumnDef(1), Rel.GetColumnDef(1));
  EXPECT_EQ(Alias->GetFieldName(2), u"Id");
  EXPECT_EQ(Alias->RecordIdFieldNo(), 2);
  EXPECT_EQ(Alias->Rights(), 9);
  EXPECT_EQ(Alias->InrIndexNo(), 3);
  EXPECT_EQ(Alias->IdIndexNo(), 4);
  EXPECT_EQ(Alias->PrimIndexNo(), 5);
  EXPECT_EQ(Alias->RecordSize(), Rel.RecordSize());
  EXPECT_NE(Alias->RecBuffer(), Rel.RecBuffer());
  EXPECT_EQ(Alias->Level(), 6);
  EXPECT_EQ(Alias->Setup(false), 0);
}

TEST_F(AliasTest, SharesRecordsLocksAndIndexes) {
  EXPECT_EQ(Append(*Alias, "anna"), 1);
  EXPECT_EQ(Rel.RecordCount(), 1);
  EXPECT_EQ(Alias->RecordCount(), 1);
  EXPECT_EQ(Append(Rel, "bert"), 2);
  // A buffer sized by the base fits a read through the alias because both report the same record
  // size.
  auto B = Rel.NewBuffer();
  ASSERT_EQ(Alias->ReadRecord(2, B.data()), 0);
  std::string Name;
  Alias->GetAnsiString(B.data(), 1, Name);
  EXPECT_EQ(Name, "bert");

  // Each lock is taken through one object and released through the other, which balances only if
  // both use the base's counters.
  EXPECT_EQ(WaitRead(*Alias), 0);
  EXPECT_EQ(Rel.ReadLocks, 1);
  Rel.EndRead();
  EXPECT_EQ(Alias->CountReadLocks(), 0);
  EXPECT_EQ(WaitWrite(Rel), 0);
  Alias->EndWrite();
  EXPECT_EQ(Rel.WriteLocks, 0);

  // Calling InitIndex on the alias is refused with -82 and adds nothing to the base, while the
  // CreateIndex helper given the alias creates index 0 there.
  EXPECT_EQ(Alias->InitIndex(u"Own", nullptr), -82);
  EXPECT_EQ(Rel.IndexCount(), 0);
  const int16_t No = CreateIndex(*Alias, u"ByName", u"Name", false, 0, nullptr);
  ASSERT_EQ(No, 0);
  EXPECT_EQ(Rel.GetIndexFile(0)->Name(), u"ByName");
  EXPECT_EQ(Alias->GetIndexFile(0), Rel.GetIndexFile(0));
  EXPECT_EQ(Alias->IndexCount(), 1);
  TCvxLongIndexInfo* Key = Alias->GetIndexWorkInfo(0, 0);
  ASSERT_EQ(Alias->FindFirstIndexInfo(0, *Key), 0);
  // "anna" sorts before "bert", so the first key refers to record 1.
  EXPECT_EQ(Key->DateiVerweis, 1);

  std::u16string Link = u"stale";
  EXPECT_EQ(Alias->DoGetLinkString(3, Link), 0);
  EXPECT_EQ(Link, u"linked#3");
}

TEST_F(AliasTest, RelaysTheBaseRelationsNotifications) {
  TEditingListener Own, Other;
  Alias->AddAccessor(&Own);
  Alias->AddAccessor(&Other);
  Rel.NotifyRelationChanged();
  Rel.NotifyRecordDeleted(2, 5);
  Rel.NotifyRecordChanged(4);
  Rel.NotifyRelationEmptied();
  Alias->EnableNotifications(false);  // the relay does not consult the alias's own counter
  static_cast<IRelationListener&>(*Alias).IndexRemoved(1);
  bool Allowed = true;
  Alias->CanRemoveIndex(2, Allowed);
  EXPECT_FALSE(Allowed);
  const std::vector<std::string> Expected{"changed", "deleted 2 5", "rewritten 4",
                                          "emptied", "removed 1",   "can remove 2"};
  EXPECT_EQ(Own.Events, Expected);
  EXPECT_EQ(Other.Events, Expected);

  // Both listeners would claim record 7, but the first yes ends the search and Other is not asked.
  // For record 8 Own says no, so Other is asked once.
  Own.Editing = 7;
  Other.Editing = 7;
  EXPECT_TRUE(Alias->IsEditingRecord(7));
  EXPECT_EQ(Other.Asked, 0);
  EXPECT_FALSE(Alias->IsEditingRecord(8));
  EXPECT_EQ(Other.Asked, 1);
  // The listeners are locals that end before the alias does, so they must leave its list first.
  Alias->RemoveAccessor(&Own);
  Alias->RemoveAccessor(&Other);
}

// A relayed note reaches the relay's listeners as the list stood when the
// relay was told, also where one of them, the last or the only one, leaves
// the list while it is told; a later note no longer reaches it.
TEST_F(AliasTest, ARelayedDeletionReachesListenersThatLeaveWhileTold) {
  struct TLeaving : TTestListener {
    TCvxRelation* Relay = nullptr;
    void RecordDeleted(int32_t DeletedRecNo, int32_t MovedRecNo) override {
      TTestListener::RecordDeleted(DeletedRecNo, MovedRecNo);
      Relay->RemoveAccessor(this);
    }
  };
  for (const size_t Count : {1, 2, 3}) {
    SCOPED_TRACE(Count);
    // Sized once and never grown, since the alias keeps pointers to the elements.
    std::vector<TLeaving> Listeners(Count);
    for (TLeaving& L : Listeners) {
      L.Relay = Alias.get();
      Alias->AddAccessor(&L);
    }
    Rel.NotifyRecordDeleted(2, 5);
    // By now the list is empty, so "deleted 3 0" must appear in no listener's events.
    Rel.NotifyRecordDeleted(3, 0);
    for (const TLeaving& L : Listeners) EXPECT_EQ(L.Events, std::vector<std::string>{"deleted 2 5"});
    EXPECT_EQ(Alias->GetCountAccessors(), 0);
  }
}

TEST_F(AliasTest, ClosingLeavesTheBaseOpenAndFreeingUnregisters) {
  // The one accessor is the alias itself, registered on the base to receive its notifications.
  EXPECT_EQ(Rel.GetCountAccessors(), 1);
  EXPECT_EQ(Alias->Close(), 0);
  EXPECT_FALSE(Alias->Active());
  EXPECT_EQ(Alias->ColumnCount(), 0);
  EXPECT_EQ(Alias->RecBuffer(), nullptr);
  EXPECT_TRUE(Rel.Active());
  Alias.reset();
  EXPECT_EQ(Rel.GetCountAccessors(), 0);
}

TEST_F(AliasTest, TheInterfaceIsNotReferenceCounted) {
  // The constant -1 means that holding the interface does not prolong the alias's life; its
  // unique_ptr alone decides that.
  EXPECT_EQ(Alias->_AddRef(), -1);
  EXPECT_EQ(Alias->_Release(), -1);
  EXPECT_EQ(Alias->QueryInterface<IRelationListener>(), static_cast<IRelationListener*>(Alias.get()));
}

}  // namespace
