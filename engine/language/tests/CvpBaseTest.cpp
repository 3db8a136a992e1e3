/*
 * Exercises the runtime data structures beneath the language: the value stack, classes with their
 * object values, arrays, procedures with variables, and modules and jobs. The stack is the common
 * ground: entries are addressed by negative positions from the top, and array calls read their
 * bounds and indexes from it and leave them for the caller to pop. Object cells hold plain
 * pointers, so the tests keep each object in a unique_ptr beside the cells that refer to it.
 * Lookups by name ignore case and answer -1 when nothing matches.
 */
#include "engine/language/CvpBase.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/CvxDataTestUtil.h"

namespace {

TType Int64T() { return TCvxDataType::GetCorvoPLDataType(ctInt64); }
TType WideT() { return TCvxDataType::GetCorvoPLDataType(ctWideString); }

// Delta counts back from the top, so -1 is the newest entry. The entry's own type does the
// reading, which means it must be an integer type.
int64_t IntAt(TCvpValueStack& S, int32_t Delta) { return S.GetStackDataType(Delta)->GetInteger(*S.GetStackDataValue(Delta)); }

// ---- value stack ----

TEST(CvpValueStackTest, PushGrowAndPop) {
  TCvpValueStack S;
  EXPECT_EQ(S.Height(), 0);
  S.Reset();
  // The pushed values equal their push order: after 250 pushes the top (-1) holds 249 and the
  // bottom (-250) holds 0, so a growth step that lost or moved entries would show here.
  for (int64_t I = 0; I < 250; ++I) S.PushInteger(I);
  EXPECT_EQ(S.Height(), 250);
  EXPECT_EQ(IntAt(S, -1), 249);
  EXPECT_EQ(IntAt(S, -250), 0);
  EXPECT_EQ(S.GetStackDataType(-1), Int64T());
  // Popping nothing is allowed and changes nothing. The next pop of 248 leaves the values 0 and 1,
  // hence 1 on top.
  S.Pop(0);
  EXPECT_EQ(S.Height(), 250);
  S.Pop(248);
  EXPECT_EQ(S.Height(), 2);
  EXPECT_EQ(IntAt(S, -1), 1);
  S.Reset();
  EXPECT_EQ(S.Height(), 0);
}

TEST(CvpValueStackTest, PopReleasesStringsAndRefusesTooMany) {
  TCvpValueStack S;
  S.Reset();
  // Push hands back the cell of the new entry, already typed, and the caller fills it in place.
  for (int I = 0; I < 5; ++I) WideT()->SetWideString(*S.Push(WideT()), std::u16string(200, u'x'));
  S.Pop(3);  // the sanitizer build reports any buffer that is not released
  // Two entries are left of the five, so a pop of three must be refused as a whole: the height is
  // still 2 afterwards, not 0.
  EXPECT_THROW(S.Pop(3), EkqPreconditionFailed);
  EXPECT_EQ(S.Height(), 2);
}

TEST(CvpValueStackTest, EntriesAndPositions) {
  TCvpValueStack S;
  S.Reset();
  S.PushEmpty();
  // An empty entry still carries a type, so emptiness has to be asked of the cell with IsEmpty and
  // cannot be read from the type alone.
  EXPECT_EQ(S.GetStackDataType(-1), TCvxDataType::GetDataType(ctGuid, false, 6));
  EXPECT_TRUE(TCvxDataType::IsEmpty(*S.GetStackDataValue(-1)));
  // With one entry on the stack -1 is the sole valid position: 0 lies above the top and -2 below
  // the bottom.
  EXPECT_THROW(S.GetStackDataValue(0), EkqPreconditionFailed);
  EXPECT_THROW(S.GetStackDataValue(-2), EkqPreconditionFailed);

  // The empty entry is retyped where it stands and its cell returned for filling. This is how a
  // call can put its result under its arguments without moving them.
  TCvxDataValue* Cell = S.ReplaceEmptyStackItem(-1, WideT());
  WideT()->SetWideString(*Cell, u"abc");
  EXPECT_EQ(S.GetStackDataType(-1), WideT());
  // Clearing empties the cell but keeps the entry, so the height stays 1. SetStackDataType can
  // then give the same entry another type.
  S.ClearStackItem(-1);
  EXPECT_EQ(S.Height(), 1);
  EXPECT_TRUE(TCvxDataType::IsEmpty(*S.GetStackDataValue(-1)));
  S.SetStackDataType(-1, Int64T());
  EXPECT_EQ(S.GetStackDataType(-1), Int64T());
}

TEST(CvpValueStackTest, ReferencesWriteThrough) {
  TCvpValueStack S;
  S.Reset();
  uint8_t Field[9] = {};
  // The entry refers to Field instead of holding a value, so the 42 lands in Field. It is read
  // back through a second reference after the first was popped, which a private copy in the stack
  // would not survive.
  S.PushValueReference(Int64T(), Field);
  Int64T()->SetInteger(*S.GetStackDataValue(-1), 42);
  TValue Copy(Int64T());
  Int64T()->Assign(Copy.V, *S.GetStackDataValue(-1), Int64T());
  S.Pop(1);
  S.PushValueReference(Int64T(), Field);
  EXPECT_EQ(IntAt(S, -1), 42);

  TCvpVariable Var(u"X", Int64T());
  Int64T()->SetInteger(*Var.DataValuePtr(), 5);
  // This overload takes a variable's cell first and the type second, the reverse of the raw field
  // form. The reference to Field is still below it, which is why two entries are popped at the
  // end.
  S.PushValueReference(Var.DataValuePtr(), Int64T());
  Int64T()->SetInteger(*S.GetStackDataValue(-1), 6);
  S.Pop(2);
  EXPECT_EQ(Int64T()->GetInteger(*Var.DataValuePtr()), 6);
}

// ---- classes and objects ----

std::unique_ptr<TCvpProcedure> Proc(const char16_t* Name, int16_t Id = 0) {
  // Builds a bare procedure without result type, parameters or attributes. The Id is what lets the
  // inheritance test tell equally named members apart.
  return std::make_unique<TCvpProcedure>(Id, Name, nullptr, TCvpProcedureAttributes{}, u"");
}

TEST(CvpClassTest, MembersAlongTheInheritanceChain) {
  TCvpClass Base(u"Base", u"Basis", nullptr, false);
  Base.AddProcedure(Proc(u"A", 1));
  Base.AddProcedure(Proc(u"B", 2));
  // Members are numbered from the base class downwards: A and B of Base get 0 and 1, C and a of
  // Derived get 2 and 3. The base must therefore be complete before numbers of the derived class
  // are relied on.
  TCvpClass Derived(u"Derived", u"Abgeleitet", &Base, true);
  Derived.AddProcedure(Proc(u"C", 3));
  Derived.AddProcedure(Proc(u"a", 4));
  EXPECT_EQ(Derived.MemberCount(), 4);
  struct TFind {
    const char16_t* Name;
    int32_t Index;
  };
  // The search ignores case and meets the base first, so "A" answers 0 although Derived has its
  // own "a" at 3.
  for (const TFind& F : {TFind{u"A", 0}, TFind{u"b", 1}, TFind{u"c", 2}, TFind{u"Z", -1}}) {
    SCOPED_TRACE(Utf16ToUtf8(F.Name));
    EXPECT_EQ(Derived.FindMember(F.Name), F.Index);
  }
  EXPECT_EQ(Derived.GetMember(1)->Id(), 2);
  EXPECT_EQ(Derived.GetMember(3)->Id(), 4);  // the shadowed own member stays reachable by number
  EXPECT_EQ(Derived.GetProcedure(2)->Id(), 3);
  // Numbers outside 0 to MemberCount() - 1 answer nullptr instead of throwing, so a caller has to
  // test the result.
  EXPECT_EQ(Derived.GetMember(4), nullptr);
  EXPECT_EQ(Derived.GetMember(-1), nullptr);
  EXPECT_EQ(Base.FindMember(u"C"), -1);
  // Both names come from the first constructor argument; the second one, "Abgeleitet", shows up in
  // neither.
  EXPECT_EQ(Derived.CvpName(), u"Derived");
  EXPECT_EQ(Derived.SqlName(), u"Derived");
  EXPECT_EQ(Derived.ColumnType(), 99);
  // A value of a class type takes the room of one pointer, as the cell stores the object's address
  // and not its contents.
  EXPECT_EQ(Derived.DataSize(), static_cast<int16_t>(sizeof(void*)));
  EXPECT_TRUE(Derived.IsDefault());
}

TEST(CvpClassTest, ObjectValuesInlineAndByReference) {
  TCvpClass Class(u"Thing", u"Ding", nullptr, false);
  std::unique_ptr<TCvpObject> Obj = Class.CreateObject();
  EXPECT_EQ(Obj->MyClass(), &Class);

  TCvxDataValue Held, Ref, Other;
  // The cells are raw memory until InitValue has run, and must not be handed to the class before
  // that.
  TCvxDataType::InitValue(Held);
  TCvxDataType::InitValue(Ref);
  TCvxDataType::InitValue(Other);
  Class.SetObject(Held, Obj.get());
  EXPECT_TRUE(Class.IsValueOfType(Held));
  EXPECT_FALSE(Class.IsNull(Held));

  // Ref now refers to the cell Held and not to the object. The marker word in ColumnType tells
  // such a cell apart: IsValueOfType denies it, while GetObject follows it to the object.
  Class.SetReference(Ref, Held, &Class);
  EXPECT_EQ(static_cast<uint16_t>(Ref.ColumnType), CVP_CLASS_REFERENCE_WORD);
  EXPECT_FALSE(Class.IsValueOfType(Ref));
  EXPECT_EQ(Class.GetObject(Ref), Obj.get());
  Class.SetObject(Ref, nullptr);  // stored where the reference refers to
  EXPECT_TRUE(Class.IsNull(Held));
  // Held is null at this moment. It gets its object back on the next line so that DoneValue on the
  // reference has something it could wrongly clear.
  Class.Assign(Ref, Held, &Class);
  Class.SetObject(Held, Obj.get());
  Class.DoneValue(Ref);  // the referenced cell keeps its object
  EXPECT_EQ(Class.GetObject(Held), Obj.get());

  // CopyTo takes the source first and the target second, while Assign takes the target first.
  Class.CopyTo(Held, Other);
  EXPECT_EQ(Class.GetObject(Other), Obj.get());
  // The source type decides here: with the null type the target becomes null, although the cell
  // Held still contains an object.
  Class.Assign(Other, Held, TCvxDataType::GetNullType(6));
  EXPECT_TRUE(Class.IsNull(Other));
  Class.GetDefault(Held);
  EXPECT_TRUE(Class.IsNull(Held));
}

TEST(CvpValueStackTest, PoppingAReferenceKeepsTheVariablesObject) {
  TCvpClass Class(u"Thing", u"Ding", nullptr, false);
  std::unique_ptr<TCvpObject> Obj = Class.CreateObject();
  TCvpVariable Var(u"V", &Class);
  Class.SetObject(*Var.DataValuePtr(), Obj.get());
  TCvpValueStack S;
  S.Reset();
  S.PushValueReference(Var.DataValuePtr(), &Class);
  // PushObject needs no type argument; the entry's type comes out as the object's own class. Below
  // it lies a reference to the variable's cell, and popping both must leave that cell unchanged.
  S.PushObject(Obj.get());
  EXPECT_EQ(S.GetStackDataType(-1), &Class);
  EXPECT_EQ(Class.GetObject(*S.GetStackDataValue(-1)), Obj.get());
  S.Pop(2);
  EXPECT_EQ(Class.GetObject(*Var.DataValuePtr()), Obj.get());
}

// ---- arrays ----

class CvpArrayTest : public ::testing::Test {
 protected:
  // The array calls find their bounds and indexes on this stack, so it is reset before each test
  // uses it.
  CvpArrayTest() : Ints(u"__IntegerArray", Int64T()) { S.Reset(); }

  // The bounds go on in order, the last dimension on top. Array Redim reads them without removing
  // them, so the helper pops. When Redim throws, the pop is skipped and the bounds stay; later
  // calls still work because they count from the top.
  void Redim(TCvpArrayObject& A, std::vector<int64_t> Bounds) {
    for (int64_t B : Bounds) S.PushInteger(B);
    A.Redim(S, static_cast<int32_t>(Bounds.size()));
    S.Pop(static_cast<int32_t>(Bounds.size()));
  }
  void Set(TCvpArrayObject& A, std::vector<int64_t> Indexes, int64_t X) {
    for (int64_t I : Indexes) S.PushInteger(I);
    TValue V(Int64T());
    V.Int(X);
    // The 0 says that the indexes end at the very top of the stack. GetElement below passes -1
    // because a result cell lies above them.
    A.SetElement(S, 0, static_cast<int32_t>(Indexes.size()), V.V, V.Type);
    S.Pop(static_cast<int32_t>(Indexes.size()));
  }
  // The element as text ("null" for a null one), read by value.
  std::u16string Get(TCvpArrayObject& A, std::vector<int64_t> Indexes) {
    for (int64_t I : Indexes) S.PushInteger(I);
    // The result cell is pushed after the indexes, so one more entry than there are indexes has to
    // be popped at the end.
    TCvxDataValue* Cell = S.Push(Int64T());
    A.GetElement(S, -1, static_cast<int32_t>(Indexes.size()), *Cell);
    const std::u16string Text = Int64T()->IsNull(*Cell) ? u"null" : Utf8ToUtf16(std::to_string(IntAt(S, -1)));
    S.Pop(static_cast<int32_t>(Indexes.size()) + 1);
    return Text;
  }
  // Answers the distance of an element from the all-zero element, counted in elements. Both
  // addresses are taken without a Redim in between, so they point into the same block and may be
  // subtracted.
  int64_t Offset(TCvpArrayObject& A, std::vector<int64_t> Indexes) {
    for (int64_t I : Indexes) S.PushInteger(I);
    uint8_t* P = A.GetElementPtr(S, 0, static_cast<int32_t>(Indexes.size()));
    S.Pop(static_cast<int32_t>(Indexes.size()));
    for (size_t I = 0; I < Indexes.size(); ++I) S.PushInteger(0);
    uint8_t* First = A.GetElementPtr(S, 0, static_cast<int32_t>(Indexes.size()));
    S.Pop(static_cast<int32_t>(Indexes.size()));
    return (P - First) / Int64T()->DataSize();
  }

  TCvpValueStack S;
  TCvpArrayClass Ints;
};

TEST_F(CvpArrayTest, FreshArrayHasNoElement) {
  TCvpArrayObject A(&Ints);
  EXPECT_EQ(A.Dimension(), 1);
  EXPECT_EQ(A.ElementCount(), 0);
  // A new array has one dimension but no elements, so even index 0 is refused, with the engine
  // code 81 that bad bounds give too.
  EXPECT_EQ(EngineCode([&] { Get(A, {0}); }), 81);
  EXPECT_EQ(A.MyArrayClass(), &Ints);
}

TEST_F(CvpArrayTest, RowMajorPositions) {
  TCvpArrayObject A(&Ints);
  // Bounds are the highest valid index, not a count: {2, 3} makes (2+1) * (3+1) = 12 elements.
  // Position {1, 3} is 1*4 + 3 = 7 and {2, 0} is 2*4 + 0 = 8.
  Redim(A, {2, 3});
  EXPECT_EQ(A.Dimension(), 2);
  EXPECT_EQ(A.ElementCount(), 12);
  EXPECT_EQ(Offset(A, {1, 3}), 7);
  EXPECT_EQ(Offset(A, {2, 0}), 8);
  Set(A, {1, 3}, 13);
  Set(A, {2, 0}, 20);
  EXPECT_EQ(Get(A, {1, 3}), u"13");
  EXPECT_EQ(Get(A, {2, 0}), u"20");
  // Position 0*4 + 8 = 8 is the element {2, 0}; what is checked is the final position and not each
  // index.
  EXPECT_EQ(Get(A, {0, 8}), u"20");  // single indexes are not held to their bounds
  struct TBad {
    const char* Label;
    std::vector<int64_t> Indexes;
  };
  // {2, 4} gives 12, one behind the last position 11, and {-1, 0} gives -4. {5} would lie inside
  // the 12 elements but has too few indexes. The huge indexes must be refused and not wrap round
  // to a valid position.
  for (const TBad& B : {TBad{"position 12", {2, 4}}, TBad{"negative position", {-1, 0}},
                        TBad{"one index too few", {5}}, TBad{"huge index", {INT64_MAX, INT64_MAX}}}) {
    SCOPED_TRACE(B.Label);
    EXPECT_EQ(EngineCode([&] { Get(A, B.Indexes); }), 81);
  }
}

TEST_F(CvpArrayTest, ShrinkReleasesAndGrowZeroFills) {
  TCvpArrayObject A(&Ints);
  Redim(A, {9});
  for (int64_t I = 0; I < 10; ++I) Set(A, {I}, 100 + I);
  // Four elements remain, 100 to 103. After growing again, 4 to 9 must be null and not the old 104
  // to 109, while element 3 still has its 103.
  Redim(A, {3});
  EXPECT_EQ(A.ElementCount(), 4);
  EXPECT_EQ(EngineCode([&] { Get(A, {4}); }), 81);
  Redim(A, {9});
  EXPECT_EQ(Get(A, {3}), u"103");
  for (int64_t I = 4; I < 10; ++I) EXPECT_EQ(Get(A, {I}), u"null") << I;
  Redim(A, {1, 4});  // a new shape keeps the bytes of the first elements
  EXPECT_EQ(Get(A, {0, 3}), u"103");
}

TEST_F(CvpArrayTest, BadBounds) {
  TCvpArrayObject A(&Ints);
  EXPECT_EQ(EngineCode([&] { Redim(A, {-2}); }), 81);
  // Over ten thousand million elements are refused before the array changes, as the count is still
  // 0 afterwards. A bound of -1 is legal and means no elements, and no bounds at all give one
  // element.
  EXPECT_EQ(EngineCode([&] { Redim(A, {100000, 100000}); }), 81);
  EXPECT_EQ(A.ElementCount(), 0);
  Redim(A, {-1});
  EXPECT_EQ(A.ElementCount(), 0);
  Redim(A, {});
  EXPECT_EQ(A.ElementCount(), 1);
}

TEST_F(CvpArrayTest, GetElementCopiesTheValue) {
  TCvpArrayObject A(&Ints);
  Redim(A, {1});
  Set(A, {1}, 7);
  S.PushInteger(1);
  TCvxDataValue* Cell = S.Push(Int64T());
  A.GetElement(S, -1, 1, *Cell);
  // Writing 8 into the fetched cell must not reach the element, unlike a write through
  // GetElementPtr or a reference entry.
  Int64T()->SetInteger(*Cell, 8);
  S.Pop(2);
  EXPECT_EQ(Get(A, {1}), u"7");
}

TEST_F(CvpArrayTest, StringAndObjectElements) {
  TCvpArrayClass Strings(u"__StringArray", TCvxDataType::GetCorvoPLDataType(ctString));
  TCvpArrayObject A(&Strings);
  Redim(A, {2});
  TValue Text(Strings.ElementType());
  Text.Text(u"Vicc");
  // This one index serves both calls: SetElement finds it on top, and GetElement finds it below
  // the result cell through -1. The final pop takes the cell and the index together.
  S.PushInteger(2);
  A.SetElement(S, 0, 1, Text.V, Text.Type);
  TCvxDataValue* Cell = S.Push(Strings.ElementType());
  A.GetElement(S, -1, 1, *Cell);
  EXPECT_EQ(Strings.ElementType()->GetWideString(*Cell), u"Vicc");
  S.Pop(2);

  TCvpClass Class(u"Thing", u"Ding", nullptr, false);
  TCvpArrayClass Things(u"Things", &Class);
  TCvpArrayObject B(&Things);
  Redim(B, {0});
  std::unique_ptr<TCvpObject> Obj = Class.CreateObject();
  S.PushInteger(0);
  TValue ObjValue(&Class);
  Class.SetObject(ObjValue.V, Obj.get());
  B.SetElement(S, 0, 1, ObjValue.V, &Class);
  // A stack entry referring to the element leaves it holding its object.
  S.PushValueReference(&Class, B.GetElementPtr(S, 0, 1));
  S.Pop(1);
  TCvxDataValue* Got = S.Push(&Class);
  B.GetElement(S, -1, 1, *Got);
  EXPECT_EQ(Class.GetObject(*Got), Obj.get());
  S.Pop(2);
}

// ---- procedures and variables ----

TEST(CvpProcedureTest, SignatureAndParameters) {
  TCvpProcedure P(7, u"Calc", Int64T(), {cmaStatic}, u"Calculates.");
  EXPECT_EQ(P.Signature(), u"");
  EXPECT_EQ(P.ParameterCount(), 0);
  auto Params = std::make_unique<TkqObjectList<TCvpParameter>>(true);
  Params->Add(std::make_unique<TCvpParameter>(u"A", Int64T(), tppIn));
  Params->Add(std::make_unique<TCvpParameter>(u"Count", Int64T(), tppOut));
  Params->Add(std::make_unique<TCvpParameter>(u"Text", WideT(), tppInOut));
  P.SetParameters(std::move(Params));
  // Value parameters have no prefix, while tppOut and tppInOut both read "var", so the two cannot
  // be told apart in a signature.
  EXPECT_EQ(P.Signature(), u"A:Integer; var Count:Integer; var Text:String");
  EXPECT_EQ(P.FindParameter(u"count"), 1);
  EXPECT_EQ(P.FindParameter(u"B"), -1);
  EXPECT_EQ(P.GetParameter(2)->PassType(), tppInOut);
  EXPECT_EQ(P.GetParameter(3), nullptr);
  // A count above the three parameters is accepted and makes none of them optional. With 1,
  // parameter 0 stays mandatory and those behind it become optional.
  P.SetMandatoryParamCount(5);
  EXPECT_FALSE(P.GetParameter(2)->IsOptional());
  P.SetMandatoryParamCount(1);
  EXPECT_FALSE(P.GetParameter(0)->IsOptional());
  EXPECT_TRUE(P.GetParameter(1)->IsOptional());
  EXPECT_TRUE(P.GetParameter(2)->IsOptional());
  EXPECT_TRUE(P.Attributes().Contains(cmaStatic));
  EXPECT_FALSE(P.Attributes().Contains(cmaProperty));
  EXPECT_TRUE(P.Languages().Empty());
  P.SetLanguages({tlnEnglish});
  EXPECT_TRUE(P.Languages().Contains(tlnEnglish));
  // A null list is valid and means no parameters; the lookups then answer -1 and nullptr as for an
  // unknown name.
  P.SetParameters(nullptr);
  EXPECT_EQ(P.ParameterCount(), 0);
  EXPECT_EQ(P.FindParameter(u"A"), -1);
  EXPECT_EQ(P.GetParameter(0), nullptr);
}

TEST(CvpProcedureTest, LocalVariablesAreReinitializedButArraysKept) {
  TCvpArrayClass Ints(u"__IntegerArray", Int64T());
  TCvpProcedure P(1, u"Run", nullptr, {}, u"");
  P.AddLocalVariable(std::make_unique<TCvpVariable>(u"N", Int64T()));
  P.AddLocalVariable(std::make_unique<TCvpVariable>(u"Arr", &Ints));
  EXPECT_EQ(P.LocalVariableCount(), 2);
  EXPECT_EQ(P.FindLocalVariable(u"arr"), 1);
  EXPECT_EQ(P.GetLocalVariable(2), nullptr);

  // The first run sets N to 0 and gives the array variable its object. The second sets N back from
  // 5 to 0 but keeps the same array with its 5 elements (upper bound 4), so sizes survive from one
  // run to the next.
  P.InitLocalVariables();
  TCvpVariable* N = P.GetLocalVariable(0);
  TCvpVariable* Arr = P.GetLocalVariable(1);
  EXPECT_EQ(Int64T()->GetInteger(*N->DataValuePtr()), 0);
  auto* Array = static_cast<TCvpArrayObject*>(Ints.GetObject(*Arr->DataValuePtr()));
  ASSERT_NE(Array, nullptr);
  Int64T()->SetInteger(*N->DataValuePtr(), 5);
  TCvpValueStack S;
  S.Reset();
  S.PushInteger(4);
  Array->Redim(S, 1);
  S.Pop(1);

  P.InitLocalVariables();
  EXPECT_EQ(Int64T()->GetInteger(*N->DataValuePtr()), 0);
  EXPECT_EQ(Ints.GetObject(*Arr->DataValuePtr()), Array);
  EXPECT_EQ(Array->ElementCount(), 5);
}

// ---- units ----

TEST(CvpUnitTest, ModulesAndJobs) {
  TCvpModule M(u"Main", u"/tmp/main.cvp");
  EXPECT_EQ(M.Name(), u"Main");
  EXPECT_EQ(M.FilePath(), u"/tmp/main.cvp");
  M.AddGlobalVariable(std::make_unique<TCvpVariable>(u"Total", Int64T()));
  M.AddProcedure(Proc(u"First"));
  M.AddProcedure(Proc(u"Second"));
  EXPECT_EQ(M.FindGlobalVariable(u"TOTAL"), 0);
  EXPECT_EQ(M.FindProcedure(u"second"), 1);
  EXPECT_EQ(M.FindProcedure(u"Third"), -1);
  EXPECT_EQ(M.ProcedureCount(), 2);
  EXPECT_EQ(M.GetProcedure(1)->Name(), u"Second");
  EXPECT_EQ(M.GetVariable(1), nullptr);

  TCvpJob J(u"Report", u"");
  // The address serves as the mark to tell bands of the same kind apart: of the two takData bands,
  // the one added first, 10, must be found and not 30.
  auto Band = [](TCvpBandKind Kind, int32_t Address) {
    auto B = std::make_unique<TCvpBand>(Kind);
    B->SetAddress(Address);
    return B;
  };
  J.AddBand(Band(takData, 10));
  J.AddBand(Band(takPageHeader, 20));
  J.AddBand(Band(takData, 30));
  EXPECT_EQ(J.GetFirstBand(takData)->Address(), 10);
  EXPECT_EQ(J.GetFirstBand(takPageHeader)->AreaKind(), takPageHeader);
  EXPECT_EQ(J.GetFirstBand(takEpilogue), nullptr);
}

}  // namespace
