/*
 * Exercises an accessor set over real relations that the fixture creates in a small test database,
 * with the fixture itself passed to each set as its database. Accessors are built one per
 * relation, moved into the set and then looked up by relation index or by position. The tests
 * follow the order and primary relation through changes, copying of positions from the default
 * accessors, field search, and saving and restoring on the session stack. The last test evaluates
 * an expression that reads its column through the set.
 */
#include "engine/tables/CvxAccessorSet.h"

#include <gtest/gtest.h>

#include "engine/foundation/CvxStack.h"
#include "engine/language/CvxExpression.h"
#include "testing/CvxExpressionTestUtil.h"
#include "engine/tables/tests/CvxLinkTestDb.h"

using namespace cvxtest;

namespace {

// Tables a(Name, Num), b(Name, Num), c(Code) with two rows in a.
class AccessorSetTest : public TLinkTestDb {
 protected:
  void SetUp() override {
    TLinkTestDb::SetUp();
    A = AddTable(u"a", {{u"Name", ctString, 20, u""}, {u"Num", ctLongInt, 0, u""}});
    B = AddTable(u"b", {{u"Name", ctString, 20, u""}, {u"Num", ctLongInt, 0, u""}});
    C = AddTable(u"c", {{u"Code", ctString, 10, u""}});
    // The tests rely on this order: First lands on anna with Num 1, Last on bert with Num 2.
    AddRecord(A, {"anna", "1"});
    AddRecord(A, {"bert", "2"});
  }
  std::unique_ptr<TCvxAccessor> NewAccessor(TCvxRltnIdx RltnIdx) {
    return std::make_unique<TCvxAccessor>(GetRelation(RltnIdx), u"t");
  }
  // Reads field 2 because the first declared column has number 2 here, so Name is 2 and Num is 3
  // in a and b.
  static std::string NameOf(TCvxAccessor& Accessor) {
    std::string S;
    Accessor.GetAsString(2, S);
    return S;
  }

  TCvxRltnIdx A = 0, B = 0, C = 0;
};

TEST_F(AccessorSetTest, KeepsAccessorsInOrderWithAPrimary) {
  TCvxAccessorSet Set(this, false);
  EXPECT_FALSE(Set.IsDefault());
  EXPECT_EQ(Set.PrimaryAccessor(), nullptr);
  Set.AddAccessor(NewAccessor(C));
  Set.AddAccessor(NewAccessor(A));
  Set.AddAccessor(NewAccessor(B));
  EXPECT_EQ(Set.AccessorCount(), 3);
  EXPECT_EQ(Set.PrimaryRltnIdx(), C);  // the first one added
  EXPECT_EQ(Set.PrimaryAccessor(), Set.GetAccessor(C));
  EXPECT_EQ(Set.PrimaryRltnHdl(), CalcRltnHdl(C));
  EXPECT_EQ(Set.GetAccessorAt(1)->RltnIdx(), A);
  EXPECT_EQ(Set.RltnPosFromRltnIdx(B), 2);
  EXPECT_EQ(Set.RltnIdxSet(), Legal);

  // A replacement keeps its place; a deletion closes the gap.
  Set.AddAccessor(NewAccessor(A));
  EXPECT_EQ(Set.AccessorCount(), 3);
  Set.DeleteAccessor(A);
  EXPECT_EQ(Set.GetAccessor(A), nullptr);
  EXPECT_EQ(Set.AccessorCount(), 2);
  EXPECT_EQ(Set.RltnIdxVector()[1], B);
  // The order was C, A, B and is now C, B, so the slot behind the last accessor reads 0 again.
  EXPECT_EQ(Set.RltnIdxVector()[2], 0);
  EXPECT_EQ(Set.RltnPosFromRltnIdx(A), 2);  // absent: the count
  EXPECT_EQ(Set.GetAccessorAt(2), nullptr);

  TCvxRltnIdxVector Order{};
  Order[0] = B;
  Order[1] = C;
  Set.SetOrder(Order);
  EXPECT_EQ(Set.GetAccessorAt(0)->RltnIdx(), B);

  // Ownership passes to the returned vector, so the set is empty while both accessors live on.
  auto Forgotten = Set.ForgetAll();
  EXPECT_EQ(Forgotten.size(), 2u);
  EXPECT_EQ(Set.AccessorCount(), 0);
  EXPECT_EQ(Set.GetAccessor(B), nullptr);
  Set.AddAccessor(std::move(Forgotten[0]));
  Set.Clear();
  EXPECT_EQ(Set.AccessorCount(), 0);
  EXPECT_EQ(Set.PrimaryRltnIdx(), 0);
  // Two accessors were made for a, one replaced and one deleted. A count of 1 shows that both have
  // left the relation's list.
  EXPECT_EQ(GetRelation(A)->GetCountAccessors(), 1);  // the default accessor only
}

TEST_F(AccessorSetTest, PopulatesFromTheDefaultsAndTakesOverTheirPositions) {
  auto Set = TCvxAccessorSet::CreateWithAccessor(this, NewAccessor(B));
  EXPECT_EQ(Set->AccessorCount(), 1);
  // B is already in the set, so only A and C are added: the count becomes 3, not 4, and B stays
  // primary.
  Set->Populate(B, u"Stmt");
  EXPECT_EQ(Set->AccessorCount(), 3);
  EXPECT_EQ(Set->PrimaryRltnIdx(), B);
  EXPECT_EQ(Set->GetAccessor(A)->GetTag(), u"Stmt");
  EXPECT_EQ(NameOf(*Set->GetAccessor(A)), "anna");  // on its first row

  TCvxAccessor& Default = *GetAccessor(A);
  // Moves only the default accessor; the set's own one follows when Initialize runs.
  Default.Last();
  Set->Initialize();
  EXPECT_EQ(NameOf(*Set->GetAccessor(A)), "bert");
  EXPECT_NE(Set->GetAccessor(A), &Default);
}

TEST_F(AccessorSetTest, FindsFieldsAmongItsRelations) {
  TCvxAccessorSet Set(this, false);
  Set.AddAccessor(NewAccessor(C));
  TCvxRltnIdx RltnIdx = 0;
  int16_t FieldNo = 0;
  EXPECT_TRUE(Set.FindField(u"Code", false, false, RltnIdx, FieldNo));
  EXPECT_EQ(RltnIdx, C);
  EXPECT_EQ(FieldNo, 2);
  EXPECT_FALSE(Set.FindField(u"Num", true, false, RltnIdx, FieldNo));  // only in a and b
  // A derived column of c made from a.Num answers for it in a deep search.
  GetRelation(C)->GetColumnDef(2)->BaseRltnIdx = A;
  // Field 3 of a is Num, and column 2 of c is Code.
  GetRelation(C)->GetColumnDef(2)->BaseFieldNo = 3;
  EXPECT_FALSE(Set.FindField(u"Num", false, false, RltnIdx, FieldNo));
  EXPECT_TRUE(Set.FindField(u"Num", true, false, RltnIdx, FieldNo));
  // The answer names the derived column, c and 2, not its base, a and 3.
  EXPECT_EQ(RltnIdx, C);
  EXPECT_EQ(FieldNo, 2);
}

TEST_F(AccessorSetTest, PopRestoresWhatPushSavedAcrossAddsAndDeletes) {
  TCvxAccessorSet Set(this, false);
  Set.AddAccessor(NewAccessor(A));
  Set.AddAccessor(NewAccessor(B));
  Set.SetPrimaryRltnIdx(B);
  Set.GetAccessor(A)->First();
  TCvxStack& Stack = Session.Stack();
  // Compared after the pop, to show that it takes off exactly what the push put on.
  const TStackEntry* Mark = Stack.GetStackPosition();
  Set.PushCvpState(Stack);

  Set.GetAccessor(A)->Last();
  // The pop has to undo all of this: bring B back at position 1, drop C, and return A from bert to
  // anna.
  Set.DeleteAccessor(B);
  Set.AddAccessor(NewAccessor(C));
  Set.SetPrimaryRltnIdx(C);
  Set.PopCvpState(Stack);

  EXPECT_EQ(Stack.GetStackPosition(), Mark);
  EXPECT_EQ(Set.PrimaryRltnIdx(), B);
  EXPECT_EQ(Set.AccessorCount(), 2);
  EXPECT_EQ(Set.RltnIdxVector()[0], A);
  EXPECT_EQ(Set.RltnIdxVector()[1], B);
  EXPECT_EQ(NameOf(*Set.GetAccessor(A)), "anna");
}

// The language sees the set and its accessors through its narrow interfaces:
// a column of a real table evaluates through the accessor's column source, on
// the accessor's own record or on a buffer switched in.
TEST_F(AccessorSetTest, ExpressionsReadARealAccessorThroughTheInterfaces) {
  TCvxAccessorSet Set(this, false);
  Set.AddAccessor(NewAccessor(A));
  ICvpAccessorSet& Language = Set;
  ICvpAccessor* Switch = Language.GetAccessor(A);
  ASSERT_NE(Switch, nullptr);
  EXPECT_EQ(Language.GetAccessor(B), nullptr);
  Language.SetPrimaryRltnIdx(A);
  EXPECT_EQ(Language.PrimaryRltnIdx(), A);

  TCvxAccessor& Accessor = *Set.GetAccessor(A);
  class TSetContext : public TCvxExpressionContext {
   public:
    explicit TSetContext(TCvxAccessorSet& S) : FSet(S) {}
    // Resolves a name through the set and hands out that relation's accessor as the source, or
    // null when no relation in the set has the field.
    TCvxFieldSource* FindField(const std::u16string& Name, int16_t& FieldNo) const override {
      TCvxRltnIdx RltnIdx = 0;
      return FSet.FindField(Name, false, false, RltnIdx, FieldNo) ? FSet.GetAccessor(RltnIdx) : nullptr;
    }
    TCvxCatalog* GetCatalog() const override { return nullptr; }
    char16_t GetDecimalChar() const override { return u'.'; }

   private:
    TCvxAccessorSet& FSet;
  } SetContext(Set);

  TExpr E = Sum(V(Col(u"Num"), Int(u"10")), u"+");
  // Prepared once, before a record is read; each later Evaluate picks up whatever the accessor's
  // current buffer holds.
  E->Prepare(SetContext, 0, nullptr);
  ASSERT_EQ(Accessor.First(), 0);
  EXPECT_EQ(Evaluate(*E), u"11");
  std::vector<uint8_t> Second(static_cast<size_t>(GetRelation(A)->RecordSize()));
  ASSERT_EQ(Accessor.Next(), 0);
  Accessor.GetRecord(Second.data());
  // Back on the first row, the accessor's own buffer holds Num 1 while Second keeps the copy with
  // 2, so the sums 11 and 12 tell the buffers apart.
  Accessor.First();
  // The returned pointer is the accessor's own buffer and must be handed back to
  // UnswitchRecBuffer; Second has to stay alive until then.
  uint8_t* Own = Switch->SwitchRecBuffer(Second.data());
  EXPECT_EQ(Evaluate(*E), u"12");
  Switch->UnswitchRecBuffer(Own);
  EXPECT_EQ(Evaluate(*E), u"11");

  // Writing goes through the source as well.
  TCvxFieldSource& Source = Accessor;
  EXPECT_EQ(Source.GetRltnIdx(), A);
  ASSERT_EQ(Accessor.Edit(), 0);
  TValue Forty(Plain(ctInt64));
  Forty.Int(40);
  // Puts a 64-bit 40 into Num, and the expression sees it before any Post: 40 + 10 gives 50.
  EXPECT_GE(Source.PutFieldValue(3, Forty.V, Forty.Type), 0);
  EXPECT_EQ(Evaluate(*E), u"50");
  Accessor.Cancel();
}

}  // namespace
