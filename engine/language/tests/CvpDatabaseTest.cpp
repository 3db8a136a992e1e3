/*
 * Runs the cursor and database classes of the language on a value stack, with a fake accessor in
 * place of real records. CallMember and Assign push the operands and execute a built-in member by
 * its id; the call goes through the cursor object to the accessor, whose position, edit count and
 * recorded writes the tests then inspect. The helpers share one stack and expect it to be empty at
 * the start, so they clear it after a call that succeeds.
 */
#include "engine/language/CvpDatabase.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/language/CvpLibrary.h"
#include "engine/language/tests/CvpTestDb.h"

using CvxData::TCvxDataType;

namespace {

const TCvxDataType* IntType() { return TCvxDataType::GetCorvoPLDataType(ctInt64); }

// An accessor over one integer column held in a vector.
class TFakeAccessor : public ICvpCursorAccessor {
 public:
  explicit TFakeAccessor(TCvxRelation* Relation) : FRelation(Relation) {}

  TCvxRelation* Relation() override { return FRelation; }
  // Position counts from 0, and -1 means before the first record, so the next step lands on record
  // 0.
  void ToBoT() override { Position = -1; }
  int16_t Next() override {
    // A forced result comes first and leaves the position unchanged.
    if (NextResult != 0) return NextResult;
    // -19 reports the end: with one value and Position 0, 0 + 1 >= 1 holds and the position stays.
    if (Position + 1 >= static_cast<int32_t>(Values.size())) return -19;
    ++Position;
    return 0;
  }
  // Record numbers count from 1, so record 2 sets Position 1. Record 0 would be accepted here, so
  // the error that the ReadRec test expects for it has to arise before this call.
  int16_t GotoRecord(int32_t RecordNo) override {
    if (RecordNo > static_cast<int32_t>(Values.size())) return -19;
    Position = RecordNo - 1;
    return 0;
  }
  uint8_t CurrentEditState() override { return EditState; }
  // Changing the state lets a second assignment find the cursor already in edit; Edits counts how
  // often that was started.
  int16_t Edit() override {
    ++Edits;
    EditState = 2;
    return 0;
  }
  int16_t GetFieldValue(int32_t, int16_t, TCvxDataValue& Value) override {
    // The field number is ignored, so any column reads the same value. Reading before the first
    // record makes at() throw, since -1 becomes a huge index.
    IntType()->SetInteger(Value, Values.at(static_cast<size_t>(Position)));
    return 1;
  }
  const TCvxDataType* GetDataType(int16_t) override { return IntType(); }
  int16_t PutFieldValue(int16_t FieldNo, const TCvxDataValue& Value, const TCvxDataType* DataType) override {
    // The write is recorded before PutResult is returned, so a refused write appears in Puts as
    // well.
    Puts.push_back({FieldNo, DataType->GetInteger(Value)});
    return PutResult;
  }

  std::vector<int64_t> Values;
  int32_t Position = -1;
  int16_t NextResult = 0;
  int16_t PutResult = 0;
  uint8_t EditState = CVP_EDIT_STATE_BROWSE;
  int Edits = 0;
  std::vector<std::pair<int16_t, int64_t>> Puts;

 private:
  TCvxRelation* FRelation;
};

class CvpDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TTestRelation& Jokes = Catalog.Open(1, u"Jokes");
    Jokes.AddColumn(u"Nr", TCvxDataType::GetDataType(ctLongInt, true, 6));
    Jokes.AddColumn(u"Len", TCvxDataType::GetDataType(ctLongInt, true, 6));
    ASSERT_EQ(Jokes.Open(false), 0);
    // The cursor takes a raw pointer to the accessor, so the accessor is made first. It is also
    // declared first and therefore destroyed after the cursor.
    Accessor = std::make_unique<TFakeAccessor>(&Jokes);
    Cursor = std::make_unique<TCvpCursorObject>(&CursorClass, Accessor.get());
  }

  // Calls a member as the interpreter does: result slot, object, call.
  int64_t CallMember(int16_t Id) {
    TCvpBuiltInProcedure Member(Id, u"m", nullptr, {}, u"");
    // The result slot lies below the object. The call removes the object, which leaves exactly one
    // value to read at -1.
    Stack.PushEmpty();
    Stack.PushObject(Cursor.get());
    Member.ExecuteNonStatic(nullptr, Stack);
    EXPECT_EQ(Stack.Height(), 1);
    const TCvxDataType* Type = Stack.GetStackDataType(-1);
    // -999 stands for a slot left empty, so no result can be told from a result of 0 or false.
    const int64_t Result = TCvxDataType::IsEmpty(*Stack.GetStackDataValue(-1)) ? -999
                                                                               : Type->GetInteger(*Stack.GetStackDataValue(-1));
    Stack.Pop(1);
    return Result;
  }

  // An assignment has no result slot: the object is pushed first, then the value. Popping the full
  // height clears whatever the call leaves.
  void Assign(int16_t Id, int64_t Value) {
    TCvpBuiltInProcedure Member(Id, u"m", nullptr, {}, u"");
    Stack.PushObject(Cursor.get());
    Stack.PushInteger(Value);
    Member.ExecuteSetProperty(nullptr, Stack);
    Stack.Pop(Stack.Height());
  }

  TTestCatalog Catalog;
  TCvpCursorClass CursorClass;
  std::unique_ptr<TFakeAccessor> Accessor;
  std::unique_ptr<TCvpCursorObject> Cursor;
  TCvpValueStack Stack;
};

TEST_F(CvpDatabaseTest, CursorClassHasBeginAndNext) {
  EXPECT_EQ(CursorClass.EnglishName(), u"Cursor");
  EXPECT_EQ(CursorClass.GermanName(), u"Kursor");
  EXPECT_FALSE(CursorClass.IsDefault());
  ASSERT_EQ(CursorClass.MemberCount(), 2);
  EXPECT_EQ(CursorClass.GetMember(CursorClass.FindMember(u"Begin"))->Id(), CVP_CURSOR_BEGIN_ID);
  const TCvpProcedure* Next = CursorClass.GetMember(CursorClass.FindMember(u"Next"));
  EXPECT_EQ(Next->Id(), CVP_CURSOR_NEXT_ID);
  EXPECT_EQ(Next->ResultType(), TCvxDataType::GetCorvoPLDataType(ctBoolean));
  auto Object = CursorClass.CreateObject();
  // An object made by the class itself has no accessor yet.
  EXPECT_EQ(dynamic_cast<TCvpCursorObject&>(*Object).Accessor(), nullptr);
}

// Begin yields 0 whether or not there are records, so the walk depends on Next: 1 while a record
// is reached, 0 at the end. Id 1 reads the first column, here 42.
TEST_F(CvpDatabaseTest, WalksTableWithBeginAndNext) {
  EXPECT_EQ(CallMember(CVP_CURSOR_BEGIN_ID), 0);
  EXPECT_EQ(CallMember(CVP_CURSOR_NEXT_ID), 0) << "empty table";
  Accessor->Values = {42};
  EXPECT_EQ(CallMember(CVP_CURSOR_BEGIN_ID), 0);
  EXPECT_EQ(CallMember(CVP_CURSOR_NEXT_ID), 1);
  EXPECT_EQ(CallMember(1), 42);
  EXPECT_EQ(CallMember(CVP_CURSOR_NEXT_ID), 0);
}

TEST_F(CvpDatabaseTest, NextFailureIsInternalError) {
  // -5 is not the end code -19, so Next must throw instead of returning false. The exception skips
  // the Pop in CallMember, so no further stack helper may follow in this test.
  Accessor->NextResult = -5;
  try {
    CallMember(CVP_CURSOR_NEXT_ID);
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), CVX_INTERNAL_EXCEPTION);
  }
}

TEST_F(CvpDatabaseTest, OtherIdsDoNothing) {
  // The table has columns 1 and 2, so these ids match neither a column nor Begin or Next. The
  // result slot stays empty, and assigning does not even start an edit.
  for (int16_t Id : {0, 3, 99, 102}) {
    EXPECT_EQ(CallMember(Id), -999) << Id;
    Assign(Id, 7);
  }
  EXPECT_TRUE(Accessor->Puts.empty());
  EXPECT_EQ(Accessor->Edits, 0);
}

// The member id serves as the field number. The first assignment starts the edit and the second
// reuses it, so two writes need one Edit. A negative result of the write becomes an exception.
TEST_F(CvpDatabaseTest, AssigningColumnsEditsOnce) {
  Accessor->Values = {1};
  Assign(1, 10);
  Assign(2, 20);
  EXPECT_EQ(Accessor->Edits, 1);
  EXPECT_EQ(Accessor->Puts, (std::vector<std::pair<int16_t, int64_t>>{{1, 10}, {2, 20}}));
  Accessor->PutResult = -47;
  EXPECT_THROW(Assign(1, 5), ECvxEngine);
}

TEST_F(CvpDatabaseTest, CursorWithoutAccessorNeedsOne) {
  Cursor = std::make_unique<TCvpCursorObject>(&CursorClass, nullptr);
  try {
    CallMember(CVP_CURSOR_BEGIN_ID);
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 126);
  }
}

// Member ids run from 101 by position, not by table number: table 1 gets 101 and table 3 gets 102.
// These members are not built-in procedures, so they are run through the database object.
TEST_F(CvpDatabaseTest, DatabaseClassHasOneMemberPerTable) {
  ASSERT_EQ(Catalog.Open(3, u"Authors").Open(false), 0);
  TCvpDatabaseClass Database(&Catalog);
  EXPECT_EQ(Database.EnglishName(), u"Database");
  EXPECT_EQ(Database.GermanName(), u"Datenbank");
  EXPECT_FALSE(Database.IsDefault());
  ASSERT_EQ(Database.MemberCount(), 2);
  const TCvpProcedure* Jokes = Database.GetMember(0);
  EXPECT_EQ(Jokes->Name(), Catalog.Relations[1]->StdName());
  EXPECT_EQ(Jokes->Id(), 101);
  EXPECT_EQ(Database.GetMember(1)->Id(), 102);
  EXPECT_EQ(dynamic_cast<const TCvpBuiltInProcedure*>(Jokes), nullptr);

  // The member at position p delivers the cursor at position p.
  auto Object = Database.CreateObject();
  auto& DbObject = dynamic_cast<TCvpDatabaseObject&>(*Object);
  // Two members but one cursor: position 0 delivers it, and position 1 has none and raises 126.
  DbObject.AddCursorObject(Cursor.get());
  Stack.PushEmpty();
  Stack.PushObject(&DbObject);
  DbObject.ExecuteProcedure(Jokes, Stack);
  // The object is still on top at -1 after this call, so the result is read at -2, unlike in
  // CallMember.
  EXPECT_EQ(Stack.GetStackDataType(-2), &CursorClass);
  EXPECT_EQ(CursorClass.GetObject(*Stack.GetStackDataValue(-2)), Cursor.get());
  try {
    DbObject.ExecuteProcedure(Database.GetMember(1), Stack);
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 126);
  }
}

TEST_F(CvpDatabaseTest, ReadRecPositionsTheCursor) {
  TCvpDatabaseClass Database(u"Database", u"Datenbank", nullptr, true);
  TCvpBuiltInProcedure ReadRec(CVP_DATABASE_READREC_ID, u"ReadRec", nullptr, {cmaStatic}, u"");
  Accessor->Values = {5, 6, 7};
  Stack.PushEmpty();
  Stack.PushObject(Cursor.get());
  Stack.PushInteger(2);
  ReadRec.ExecuteStatic(nullptr, &Database, Stack);
  // The call removes the cursor and the record number; what remains is the result slot.
  EXPECT_EQ(Stack.Height(), 1);
  EXPECT_EQ(Accessor->Position, 1);
  // With three records, both ends are tried: 0 lies below the first record and 9 beyond the last.
  // Both must give the same code.
  for (int64_t RecNo : {0, 9}) {
    Stack.PushObject(Cursor.get());
    Stack.PushInteger(RecNo);
    try {
      ReadRec.ExecuteStatic(nullptr, &Database, Stack);
      FAIL();
    } catch (const ECvxEngine& E) {
      EXPECT_EQ(E.Code(), 19);
    }
    // A failed call leaves its two operands on the stack, so they are removed here before the next
    // round.
    Stack.Pop(2);
  }
}

}  // namespace
