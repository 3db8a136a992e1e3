/*
 * Tests the common behaviour of a relation through a test subclass whose storage results can be
 * set: notifications, table names, opening and closing, column lookup, error results and the
 * description of fields. A second group covers the registry that maps handles, made of a session
 * and an index, to relations. Most tests add columns first and then call Open, because standard
 * names and the column summary are only set up there. Listeners log their events as text, so both
 * content and order can be compared.
 */
#include <gtest/gtest.h>

#include "testing/CvxTestRelation.h"

namespace {

const CvxData::TCvxDataType* Type(TCvxColumnType Code, bool Nullable = false, int16_t Level = 6) {
  return CvxData::TCvxDataType::GetDataType(Code, Nullable, Level);
}

// Services is declared before Rel, which is given its address, so Rel is also destroyed first.
class RelationTest : public ::testing::Test {
 protected:
  TCvxServices Services{3};
  TTestRelation Rel{&Services, u"/data/Kunden.cvxt", 6};
};

// Disabling is counted. Two calls need two enables, and whatever was reported in between, here a
// changed record and an emptied relation, arrives as a single "changed" for each listener.
TEST_F(RelationTest, NestedDisablingSendsOneChangeAfterTheLastEnable) {
  TTestListener A, B;
  Rel.AddAccessor(&A);
  Rel.AddAccessor(&B);
  Rel.EnableNotifications(false);
  Rel.EnableNotifications(false);
  Rel.NotifyRecordChanged(4);
  Rel.NotifyRelationEmptied();
  Rel.EnableNotifications(true);
  EXPECT_TRUE(A.Events.empty());
  Rel.EnableNotifications(true);
  EXPECT_EQ(A.Events, std::vector<std::string>{"changed"});
  EXPECT_EQ(B.Events, std::vector<std::string>{"changed"});
  Rel.EnableNotifications(true);  // count already 0: nothing
  EXPECT_EQ(A.Events.size(), 1u);
}

TEST_F(RelationTest, NotificationsReachListenersInRegistrationOrder) {
  std::vector<std::string> Order;
  // Both listeners write to one shared log, which shows the order between them; record 3 with
  // second value 0 gives "a30" for the first.
  struct TOrdered : TTestListener {
    std::vector<std::string>* Log;
    std::string Id;
    void RecordDeleted(int32_t D, int32_t M) override { Log->push_back(Id + std::to_string(D) + std::to_string(M)); }
  } First, Second;
  First.Log = Second.Log = &Order;
  First.Id = "a";
  Second.Id = "b";
  Rel.AddAccessor(&First);
  Rel.AddAccessor(&Second);
  EXPECT_EQ(Rel.GetCountAccessors(), 2);
  Rel.NotifyRecordDeleted(3, 0);
  EXPECT_EQ(Order, (std::vector<std::string>{"a30", "b30"}));
  Rel.RemoveAccessor(&First);
  Rel.NotifyRecordDeleted(2, 7);
  EXPECT_EQ(Order.back(), "b27");
  EXPECT_EQ(Rel.GetCountAccessors(), 1);
}

TEST_F(RelationTest, NotifyKinds) {
  TTestListener L;
  Rel.AddAccessor(&L);
  Rel.NotifyRelationChanged();
  Rel.NotifyRelationEmptied();
  Rel.NotifyRecordChanged(5);
  Rel.NotifyRecordDeleted(9, 12);
  EXPECT_EQ(L.Events, (std::vector<std::string>{"changed", "emptied", "rewritten 5", "deleted 9 12"}));
}

TEST(RelationNames, CalcStdTableName) {
  // The folder goes with either separator, and the extension only if it is .cvxt or .dat in any
  // case. Another ending such as .rel stays, and .dat inside a.dat.bak is not the last extension,
  // so nothing is cut there.
  const std::pair<std::u16string, std::u16string> Cases[] = {
      {u"C:\\db\\Kunden.CVXT", u"Kunden"},
      {u"/db/Kunden.cvxt", u"Kunden"},
      {u"db/Orte.Dat", u"Orte"},
      {u"/db/Orte.rel", u"Orte.rel"},
      {u"Orte", u"Orte"},
      {u"a.dat.bak", u"a.dat.bak"},
  };
  for (const auto& [In, Out] : Cases) EXPECT_EQ(TCvxRelation::CalcStdTableName(In), Out);
}

// Level 6 joins table and column name, while levels 5 and 1 use the column name alone, so there
// the table name has no influence on the file.
TEST(RelationNames, CalcRelTableFileName) {
  EXPECT_EQ(TCvxRelation::CalcRelTableFileName(u"T", u"C", 6), u"T!rel_C.cvxt");
  EXPECT_EQ(TCvxRelation::CalcRelTableFileName(u"T", u"C", 5), u"C.rel");
  EXPECT_EQ(TCvxRelation::CalcRelTableFileName(u"T", u"C", 1), u"C.rel");
}

// Open reduces the link's path to the bare name Orte. IsSameTableName does the same to its
// argument and ignores case, but a mere prefix like Kunde does not match.
TEST_F(RelationTest, OpenSetsStandardNamesAndIsSameTableName) {
  Rel.AddColumn(std::make_unique<TCvxAdlColumnDef>(u"Ort", Type(ctLink), 0, u"/x/Orte.cvxt"));
  ASSERT_EQ(Rel.Open(false), 0);
  EXPECT_EQ(Rel.StdName(), u"Kunden");
  EXPECT_EQ(Rel.GetLinkedTableName(1), u"Orte");
  EXPECT_TRUE(Rel.IsSameTableName(u"other/dir/KUNDEN.cvxt"));
  EXPECT_FALSE(Rel.IsSameTableName(u"Kunde"));
  EXPECT_EQ(Rel.CalcRelTableFileName(u"Tags"), u"Kunden!rel_Tags.cvxt");
}

// A failed Open also discards the columns added before it, so a caller has to define them again
// before another attempt.
TEST_F(RelationTest, FailedOpenLeavesTheRelationClosed) {
  Rel.AddColumn(u"A", Type(ctInt16));
  Rel.OpenResult = -37;
  EXPECT_EQ(Rel.Open(false), -37);
  EXPECT_EQ(Rel.ColumnCount(), 0);
  EXPECT_EQ(Rel.RecBuffer(), nullptr);
  EXPECT_FALSE(Rel.Active());
}

// A refused close must leave columns and record buffer in place, since the relation is still in
// use and Close can be called again, as the second half does.
TEST_F(RelationTest, CloseKeepsEverythingWhenTheStorageRefuses) {
  Rel.AddColumn(u"A", Type(ctInt16));
  ASSERT_EQ(Rel.Open(false), 0);
  Rel.CloseResult = -5;
  EXPECT_EQ(Rel.Close(), -5);
  EXPECT_EQ(Rel.ColumnCount(), 1);
  EXPECT_NE(Rel.RecBuffer(), nullptr);
  Rel.CloseResult = 0;
  EXPECT_EQ(Rel.Close(), 0);
  EXPECT_EQ(Rel.ColumnCount(), 0);
  EXPECT_EQ(Rel.RecBuffer(), nullptr);
}

TEST_F(RelationTest, ScanColumnDefsSummarisesTheColumns) {
  Rel.AddColumn(u"Id1", Type(ctRecordId));
  Rel.AddColumn(u"Text", Type(ctMemo));
  Rel.AddColumn(u"Id2", Type(ctRecordId));
  ASSERT_EQ(Rel.Open(false), 0);
  EXPECT_EQ(Rel.RecordIdFieldNo(), 3);  // the last one wins
  EXPECT_TRUE(Rel.HasRecordId());
  EXPECT_TRUE(Rel.HasMemo());
  EXPECT_FALSE(Rel.HasBlob());

  // ScanColumnDefs is called directly here, without Open; a wide memo column counts as a blob.
  TTestRelation Other(&Services, u"B", 6);
  Other.AddColumn(u"W", Type(ctWideMemo));
  Other.ScanColumnDefs();
  EXPECT_TRUE(Other.HasBlob());
  EXPECT_FALSE(Other.HasAuto());
}

// Field numbers start at 1 and 0 means not found. Ignoring case, the first of two matching columns
// wins; the exact search passes over Name and finds NAME at 2.
TEST_F(RelationTest, FindColumn) {
  Rel.AddColumn(u"Name", Type(ctInt16));
  Rel.AddColumn(u"NAME", Type(ctInt16));
  Rel.AddColumn(u"Ort", Type(ctInt16));
  EXPECT_EQ(Rel.FindColumn(u"name", false), 1);
  EXPECT_EQ(Rel.FindColumn(u"NAME", true), 2);
  EXPECT_EQ(Rel.FindColumn(u"ort", true), 0);
  EXPECT_EQ(Rel.FindColumn(u"Plz", false), 0);
  EXPECT_EQ(Rel.GetPhysicalColumnName(3), u"Ort");
}

TEST_F(RelationTest, BaseBodies) {
  TCvxLongIndexInfo Info{};
  // The refusal comes back only as a result code; the session's last error stays 0.
  EXPECT_EQ(Rel.GetNativeSortInfo(1, Info), -187);
  EXPECT_EQ(Services.LastErrorCode(), 0);
  EXPECT_EQ(Rel.IndexCount(), 0);
  EXPECT_EQ(Rel.LastIndexNo(), -1);
  EXPECT_EQ(Rel.FirstIndexNo(), 0);
  EXPECT_EQ(Rel.GetDirectory(tikUser), u"");
  EXPECT_EQ(Rel.Encryption(), nullptr);
  EXPECT_TRUE(Rel.UseEditLocks());
  EXPECT_EQ(Rel.ActivateEditLocks(false), 0);
  EXPECT_FALSE(Rel.UseEditLocks());
}

// The caller gets the fixed result -9999, while the real code 88 and the message with its argument
// are kept in the services. RaiseEngineError returns the exception object here instead of throwing
// it.
TEST_F(RelationTest, SetErrorResultRecordsAndAnswers9999) {
  EXPECT_EQ(Rel.SetErrorResult(88, {u"Orte"}), -9999);
  EXPECT_EQ(Services.LastErrorCode(), 88);
  EXPECT_NE(Services.LastErrorMsg().find(u"Orte"), std::u16string::npos);
  ECvxEngine E = TCvxRelation::RaiseEngineError(64, {u"T"});
  EXPECT_EQ(E.Code(), 64);
}

// The counter goes up before the throw, so a count of 2 proves that Setup went on to the second
// constraint after the first had failed, and still returned 0.
TEST_F(RelationTest, SetupSwallowsConstraintsThatCannotBePrepared) {
  struct TFailingCondition : TCvxCondition {
    TFailingCondition() : TCvxCondition(u"x") {}
    int* Prepared;
    TCvxExpressionSyntax Syntax() const override { return tesCorvoSQL; }
    std::unique_ptr<TCvxCondition> Clone() const override { return nullptr; }
    void Prepare(const TCvxRltnIdxSet&, TCvxRltnIdx, TCvxPrepareOptions) override {
      ++*Prepared;
      throw ECvxEngine(7, TkqFormatArgs{u"x"});
    }
    void Unprepare() override {}
    bool Evaluate(TCvxRltnIdxSet&) override { return true; }
    bool Evaluate(TCvxRltnIdx, uint8_t*) override { return true; }
    TCvxIndexNo FindBestIndexAndBounds(TCvxRltnIdx, TCvxLongIndexInfo*, TCvxLongIndexInfo*) override { return 0; }
  };
  int Prepared = 0;
  for (int i = 0; i < 2; ++i) {
    auto C = std::make_unique<TFailingCondition>();
    C->Prepared = &Prepared;
    Rel.Constraints.push_back(std::make_unique<TCvxCheckDef>(u"c", std::move(C)));
  }
  EXPECT_EQ(Rel.Setup(false), 0);
  EXPECT_EQ(Prepared, 2);
}

// ---- registry

TEST(RelationList, HandleArithmetic) {
  // A handle is (session - 1) * 256 + index: session 100 with index 254 gives 99 * 256 + 254 =
  // 25598. An index of 0 or below is returned unchanged, whatever the session. The temporary
  // handle uses index 254, so session 3 gives 2 * 256 + 254 = 766.
  struct {
    int16_t Sess, Idx, Hdl;
  } Cases[] = {{1, 1, 1}, {2, 1, 257}, {100, 254, 25598}, {5, 0, 0}, {5, -1, -1}};
  for (const auto& C : Cases) EXPECT_EQ(TRelationList::CalcRltnHdl(C.Sess, C.Idx), C.Hdl);
  EXPECT_EQ(TRelationList::GetRltnIdx(25598), 254);
  EXPECT_EQ(TRelationList::GetSessionHandle(25598), 100);
  EXPECT_EQ(TRelationList::GetSessionHandle(256), 2);
  EXPECT_EQ(TRelationList::GetTemporaryHandle(3), 766);
}

// A relation is registered under its handle before it is opened. Lookup finds it at once, but
// IsValidRelation also demands that it is active.
TEST(RelationList, ValidityAndLookup) {
  TCvxServices Services(100);
  TTestRelation Rel(&Services, u"T", 6);
  Rel.SetRltnIdx(254);
  const int16_t Hdl = Rel.GetRltnHdl();
  EXPECT_EQ(Hdl, 25598);
  EXPECT_FALSE(RelationList.IsValidRltnHdl(Hdl));  // empty slot
  RelationList.SetRelation(Hdl, &Rel);
  EXPECT_EQ(RelationList.GetSessionRelation(100, 254), &Rel);
  EXPECT_FALSE(RelationList.IsValidRelation(100, 254));  // not active
  ASSERT_EQ(Rel.Open(false), 0);
  EXPECT_TRUE(RelationList.IsValidRelation(100, 254));
  // 25599 would be index 255 of session 100, and 25602 index 2 of session 101. For handles out of
  // range, GetRelation answers null whereas SetRelation throws.
  for (int16_t Bad : {0, -1, -300, 25599, 25602, 30000}) EXPECT_FALSE(RelationList.IsValidRltnHdl(Bad)) << Bad;
  EXPECT_EQ(RelationList.GetRelation(-5), nullptr);
  EXPECT_EQ(RelationList.GetRelation(30000), nullptr);
  EXPECT_THROW(RelationList.SetRelation(30000, &Rel), ECvxEngine);
  // The registry outlives this test and holds a plain pointer to the local Rel, so the entry has
  // to go before Rel does.
  RelationList.RemoveRelation(Hdl);
  EXPECT_EQ(RelationList.GetRelation(Hdl), nullptr);
}

}  // namespace

namespace {

// Carries just a source text and its kind, which is what the field description reads; preparing
// and calculating do nothing.
struct TFakeCalculation : TCvxCalculation {
  TFakeCalculation(std::u16string Source, TCvxExpressionSyntax AKind) : TCvxCalculation(std::move(Source)), K(AKind) {}
  TCvxExpressionSyntax K;
  TCvxExpressionSyntax Kind() const override { return K; }
  std::unique_ptr<TCvxCalculation> Clone() const override { return std::make_unique<TFakeCalculation>(FSource, K); }
  void Prepare(TCvxRltnIdx, TCvxPrepareOptions) override {}
  void Unprepare() override {}
  bool IsSame(const TCvxCalculation&) const override { return false; }
  void Calculate(TCvxDataValue&) override {}
  void Calculate(TCvxRltnIdx, uint8_t*, TCvxDataValue&) override {}
};

std::u16string Str(const char16_t* Buf) { return std::u16string(Buf); }

TEST(RelationFieldSpec, ConvertColumnDefToFieldSpec) {
  TCvxServices Services(1);
  TTestRelation Rel(&Services, u"T", 6);
  Rel.AddColumn(u"C", Type(ctChar, true));
  Rel.AddColumn(std::make_unique<TCvxTextColumnDef>(
      u"S", CvxData::TCvxDataType::GetStringType(ctString, true, 30, u"", 6), CVX_COL_NULLABLE, u"German"));
  Rel.AddColumn(u"F", CvxData::TCvxDataType::GetFloatType(ctFloat, false, 3, 6));
  Rel.AddColumn(u"E", CvxData::TCvxDataType::GetEnumType(false, u"Rot,Blau", u',', 0, 6));
  Rel.AddColumn(std::make_unique<TCvxRecordIdColumnDef>(u"Id", Type(ctRecordId), 0, u"Name, Ort"));
  Rel.AddColumn(std::make_unique<TCvxAdlColumnDef>(u"L", Type(ctLink), 0, u"Orte"));
  Rel.AddColumn(u"T", CvxData::TCvxDataType::GetDateTimeType(ctTime, false, 3, 6));
  Rel.AddColumn(u"M", Type(ctMemo)).SetCalculation(std::make_unique<TFakeCalculation>(u"x+1", tesCorvoPL));
  Rel.AddColumn(u"Q", Type(ctInt16)).SetCalculation(std::make_unique<TFakeCalculation>(u"y", tesCorvoSQL));
  Rel.AddColumn(std::u16string(50, u'n'), Type(ctInt16));
  Rel.GetColumnDef(9)->Options |= CVX_COL_CALC_ON_STORE | CVX_COL_CALC_ON_APPEND;

  // A Char column is described as a String of size 1. Param holds the length or the decimals where
  // the type has them, and the procedural formula gets a leading "@" that the SQL one does not.
  struct {
    int16_t FieldNo, FldType;
    int32_t Param;
    std::u16string Select, Formula;
  } Cases[] = {
      {1, ctString, 1, u"", u""},       {2, ctString, 30, u"German", u""},     {3, ctFloat, 3, u"", u""},
      {4, ctEnum, 0, u"Rot,Blau", u""}, {5, ctRecordId, 1, u"Name, Ort", u""}, {6, ctLink, 0, u"Orte", u""},
      {7, ctTime, 3, u"", u""},         {8, ctMemo, 0, u"", u"@x+1"},          {9, ctInt16, 0, u"", u"y"},
  };
  // One Spec serves all rows, so a text left over from the field before would show up where an
  // empty one is expected.
  TCvxFieldSpec Spec;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.FieldNo);
    Rel.GetFieldSpec(C.FieldNo, Spec);
    EXPECT_EQ(Spec.No, C.FieldNo);
    EXPECT_EQ(Str(Spec.Name), Rel.GetFieldName(C.FieldNo));
    EXPECT_EQ(Spec.FldType, C.FldType);
    EXPECT_EQ(Spec.Param, C.Param);
    EXPECT_EQ(Str(Spec.SelectOrLink), C.Select);
    EXPECT_EQ(Str(Spec.RangeOrFormula), C.Formula);
    EXPECT_EQ(Spec.InternalPosition, Rel.GetFieldPos(C.FieldNo));
    EXPECT_EQ(Spec.InternalSize, Rel.GetFieldSize(C.FieldNo));
  }
  // Below level 5 the procedural source goes without "@".
  TCvxRelation::ConvertColumnDefToFieldSpec(8, *Rel.GetColumnDef(8), 4, Spec);
  EXPECT_EQ(Str(Spec.RangeOrFormula), u"x+1");
  // Option bit 2 is reported once, then cleared in the definition.
  Rel.GetColumnDef(9)->Options |= CVX_COL_CALC_ON_APPEND;
  // The loop above has already fetched field 9 and used up the append flag, so it was set again
  // for this pair of calls.
  Rel.GetFieldSpec(9, Spec);
  EXPECT_EQ(Spec.Options, CVX_COL_CALC_ON_STORE | CVX_COL_CALC_ON_APPEND);
  Rel.GetFieldSpec(9, Spec);
  EXPECT_EQ(Spec.Options, CVX_COL_CALC_ON_STORE);
  // Only the low byte of the options reaches the description; 0x1200 lies wholly above it.
  Rel.GetColumnDef(1)->Options |= 0x1200;
  Rel.GetFieldSpec(1, Spec);
  EXPECT_EQ(Spec.Options, (Rel.GetColumnDef(1)->Options & 0xFF));
  // The name of 50 characters is cut to 40.
  Rel.GetFieldSpec(10, Spec);
  EXPECT_EQ(Str(Spec.Name).size(), 40u);
}

TEST(RelationProperties, RecordIdColumn) {
  TCvxServices Services(1);
  TTestRelation Rel(&Services, u"T", 6);
  Rel.AddColumn(std::make_unique<TCvxRecordIdColumnDef>(u"Id", Type(ctRecordId), CVX_COL_UNIQUE_ID_INFO, u"Name"));
  // The expression of the record id column is empty until Open has scanned the columns.
  EXPECT_EQ(Rel.IdIndexExpression(), u"");
  ASSERT_EQ(Rel.Open(false), 0);
  EXPECT_EQ(Rel.IdIndexExpression(), u"Name");
  EXPECT_TRUE(Rel.IdUnique());
  EXPECT_EQ(Rel.GetIndexFileSystem(tikUser), Services.LockFileSystem());
}

}  // namespace
