/*
 * Runs the built-in classes and procedures of the language library the way a program would,
 * through the value stack. The suite builds one library, with `TTestParser` turning the
 * declaration texts into types and parameter lists, and shares it among the tests, while each test
 * gets its own context and stack. A static call goes through `CallStatic`: an empty result slot,
 * the arguments, then the procedure, which removes the arguments and leaves the slot. The `Result`
 * helpers read that slot and pop it, which has to happen before the next `CallStatic`, because it
 * expects a height of exactly 1.
 */
#include "engine/language/CvpSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/language/CvpContext.h"
#include "engine/language/CvpDatabase.h"
#include "engine/language/CvpFile.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

using CvxData::TCvxDataType;

namespace {

// The declaration texts as the compiler reads them: keyword types, then
// enumerations and classes of the environment.
class TTestParser : public ICvpDeclarationParser {
 public:
  // Only a reference is kept, so the environment has to outlive the parser.
  explicit TTestParser(TCvpDbEnvironment& Environment) : FEnvironment(Environment) {}

  const TCvxDataType* ParseDataType(const std::u16string& SourceCode) override {
    const std::u16string Name = Trimmed(SourceCode);
    const struct {
      const char16_t* Keyword;
      TCvxColumnType Type;
    } Keywords[] = {{u"String", ctWideString}, {u"Boolean", ctBoolean}, {u"Integer", ctInt64}, {u"Real", ctFloat},
                    {u"Time", ctTime},         {u"Date", ctDate},       {u"DateTime", ctDateTime}};
    // The comparison is exact, including case, and a keyword wins over an enumeration or class of
    // the same name.
    for (const auto& Keyword : Keywords)
      if (Name == Keyword.Keyword) return TCvxDataType::GetCorvoPLDataType(Keyword.Type);
    // The ids are tested as conditions, so 0 means not found and the search goes on with the
    // classes.
    if (int16_t Id = FEnvironment.FindEnumeration(Name)) return FEnvironment.CvpLibrary()->GetEnumeration(Id);
    if (int16_t Id = FEnvironment.FindClass(Name)) return FEnvironment.CvpLibrary()->GetClass(Id);
    // An unknown name stops the setup of the library at once instead of leaving a procedure
    // without a type.
    throw std::runtime_error("unknown type " + Utf16ToUtf8(Name));
  }
  // Groups are separated by semicolons, and the names before a colon share the type behind it: "A,
  // B: Integer; C: String" gives A and B as Integer and C as String, in this order. Each group
  // needs its colon, and each parameter becomes an input parameter.
  std::unique_ptr<TkqObjectList<TCvpParameter>> ParseParameterList(const std::u16string& SourceCode) override {
    auto List = std::make_unique<TkqObjectList<TCvpParameter>>(true);
    for (const std::u16string& Group : Split(SourceCode, u';')) {
      const size_t Colon = Group.find(u':');
      const TCvxDataType* Type = ParseDataType(Group.substr(Colon + 1));
      for (const std::u16string& Name : Split(Group.substr(0, Colon), u','))
        List->Add(std::make_unique<TCvpParameter>(Trimmed(Name), Type, tppIn));
    }
    return List;
  }

 private:
  // Only blanks are removed, not tabs or line breaks.
  static std::u16string Trimmed(std::u16string S) {
    TrimLeftChar(S, u' ');
    while (!S.empty() && S.back() == u' ') S.pop_back();
    return S;
  }
  // Gives one part more than there are separators and keeps empty parts: "a,b" gives two parts and
  // "a," gives "a" and an empty one.
  static std::vector<std::u16string> Split(const std::u16string& S, char16_t Separator) {
    std::vector<std::u16string> Parts;
    size_t From = 0;
    // The condition stores the separator's place in `At`, and the step uses it to continue one
    // character behind.
    for (size_t At; (At = S.find(Separator, From)) != std::u16string::npos; From = At + 1)
      Parts.push_back(S.substr(From, At - From));
    // The rest behind the last separator is a part too, so the result has at least one element.
    Parts.push_back(S.substr(From));
    return Parts;
  }
  TCvpDbEnvironment& FEnvironment;
};

class CvpSystemTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The tests share this library, so a test that changed it would
  // affect those that follow.
  static void SetUpTestSuite() {
    Library = new TCvpLibrary;
    SetupCvpLibrary(*Library, [](TCvpDbEnvironment& Env) { return std::make_unique<TTestParser>(Env); });
  }
  static void TearDownTestSuite() {
    // The teardown has to empty the library while it still exists; a highest class id of 0 shows
    // that no class was left registered.
    TeardownCvpLibrary(*Library);
    EXPECT_EQ(Library->MaxClassId(), 0);
    delete Library;
    Library = nullptr;
  }

  // Searches the English names only; the result is dereferenced, so the class has to be
  // registered.
  TCvpClass& Class(const char16_t* Name) { return *Library->GetClass(Library->FindClass(Name, {tlnEnglish})); }
  const TCvpProcedure& Procedure(const char16_t* ClassName, const char16_t* Name) {
    TCvpClass& C = Class(ClassName);
    // Members are found under their English or German name, as with "Today" style pairs such as
    // `Str` and `Heute` in the tests below.
    const int32_t Index = C.FindMember(Name);
    EXPECT_GE(Index, 0) << Utf16ToUtf8(Name);
    return *C.GetMember(Index);
  }

  // A static call: the result slot, the arguments (pushed by Push), the call.
  template <class TPush>
  void CallStatic(const char16_t* ClassName, const char16_t* Name, TPush Push) {
    // Casting to a reference raises `std::bad_cast` if the member is not a built-in procedure.
    const auto& P = dynamic_cast<const TCvpBuiltInProcedure&>(Procedure(ClassName, Name));
    // The result slot has to lie below the arguments, so that it is on top once they are removed.
    Stack.PushEmpty();
    Push();
    P.ExecuteStatic(&Context, &Class(ClassName), Stack);
    // The count covers the whole stack, so a result left over from an earlier call fails here as
    // well.
    ASSERT_EQ(Stack.Height(), 1) << "arguments removed, the result slot stays";
  }
  void PushString(const std::u16string& S) { StringType()->SetWideString(*Stack.Push(StringType()), S); }
  void PushFloat(double V) { FloatType()->SetDouble(*Stack.Push(FloatType()), V); }
  // Even a null needs a type, because each stack cell carries one.
  void PushNull(const TCvxDataType* Type) { Type->SetNull(*Stack.Push(Type)); }

  std::u16string ResultString() {
    // The text is copied out before `Pop` discards the cell; -1 addresses the top of the stack.
    std::u16string S = Stack.GetStackDataType(-1)->GetWideString(*Stack.GetStackDataValue(-1));
    Stack.Pop(1);
    return S;
  }
  double ResultFloat() {
    const double V = Stack.GetStackDataType(-1)->GetDouble(*Stack.GetStackDataValue(-1));
    Stack.Pop(1);
    return V;
  }
  // Also serves for Boolean results, which read as 1 for true.
  int64_t ResultInteger() {
    const int64_t V = Stack.GetStackDataType(-1)->GetInteger(*Stack.GetStackDataValue(-1));
    Stack.Pop(1);
    return V;
  }
  bool ResultIsNull() {
    const bool Null = Stack.GetStackDataType(-1)->IsNull(*Stack.GetStackDataValue(-1));
    Stack.Pop(1);
    return Null;
  }

  static const TCvxDataType* StringType() { return TCvxDataType::GetCorvoPLDataType(ctWideString); }
  static const TCvxDataType* FloatType() { return TCvxDataType::GetCorvoPLDataType(ctFloat); }

  static TCvpLibrary* Library;
  // Built anew for each test, after the suite setup has set `Library`.
  TCvpContext Context{Library, nullptr};
  TCvpValueStack Stack;
};
TCvpLibrary* CvpSystemTest::Library = nullptr;

TEST_F(CvpSystemTest, RegistersClassesInOrder) {
  const char16_t* Names[] = {u"Object", u"Cursor", u"Database", u"File", u"System", u"String", u"IO",
                             u"__IntegerArray", u"__StringArray", u"__RealArray", u"__TimeArray", u"__DateArray",
                             u"__DateTimeArray"};
  // Class ids start at 1 and follow the order of registration, hence the shift by one into the
  // array.
  for (int Id = 1; Id <= 13; ++Id) EXPECT_EQ(Library->GetClass(Id)->EnglishName(), Names[Id - 1]);
  // German and English names lead to the same class: 4 is also the place of "File" above.
  EXPECT_EQ(Library->FindClass(u"Datei", {tlnGerman}), 4);
  EXPECT_NE(dynamic_cast<TCvpCursorClass*>(Library->GetClass(2)), nullptr);
  EXPECT_NE(dynamic_cast<TCvpDatabaseClass*>(Library->GetClass(3)), nullptr);
  for (const char16_t* Default : {u"Database", u"System", u"String", u"IO"}) EXPECT_TRUE(Class(Default).IsDefault());
  EXPECT_FALSE(Class(u"File").IsDefault());

  const auto* Type = Library->GetEnumeration(Library->FindEnumeration(u"DateiTyp"));
  ASSERT_NE(Type, nullptr);
  EXPECT_EQ(Type->FindEnumValue(u"Binär"), 4);
  const auto* Access = Library->GetEnumeration(Library->FindEnumeration(u"FileAccess"));
  EXPECT_EQ(Access->FindEnumValue(u"ReadWrite"), 2);
  EXPECT_EQ(Access->FindEnumValue(u"Read"), 0);

  EXPECT_EQ(Library->DotProcedureCount(), 5);
  // `FindDotProcedure` counts from 1 while `GetDotProcedure` takes an index from 0.
  EXPECT_EQ(Library->GetDotProcedure(Library->FindDotProcedure(u"PO", {}) - 1)->Id(), 1);
  EXPECT_EQ(Library->GetDotProcedure(Library->FindDotProcedure(u"MB", {}) - 1)->Id(), 4);
}

TEST_F(CvpSystemTest, ProceduresCarryTheirDeclarations) {
  const TCvpProcedure& Open = Procedure(u"IO", u"DateiÖffnen");
  EXPECT_EQ(Open.Id(), 101);
  // A procedure whose name differs between the languages carries only the language of that name,
  // while `Abs`, spelled alike in both, carries both.
  EXPECT_EQ(Open.Languages(), TCvpLanguages{tlnGerman});
  EXPECT_EQ(Open.ParameterCount(), 3);
  EXPECT_EQ(Open.GetParameter(2)->Name(), u"Zugriff");
  // Compares addresses: the result type is the registered class object itself, not an equal copy.
  EXPECT_EQ(Open.ResultType(), &Class(u"File"));
  EXPECT_TRUE(Open.Attributes().Contains(cmaStatic));
  EXPECT_EQ(Open.Description(), u"Opens a file and returns the file object.");

  const TCvpProcedure& Exchange = Procedure(u"String", u"Exchange");
  EXPECT_EQ(Exchange.ParameterCount(), 3);
  EXPECT_EQ(Procedure(u"System", u"Heute").Languages(), TCvpLanguages{tlnGerman});
  EXPECT_EQ(Procedure(u"System", u"Abs").Languages(), (TCvpLanguages{tlnEnglish, tlnGerman}));
  // A null result type marks a procedure that returns nothing; the call still leaves its empty
  // slot on the stack.
  EXPECT_EQ(Procedure(u"IO", u"EraseFile").ResultType(), nullptr);
  EXPECT_TRUE(Procedure(u"File", u"Close").Attributes().Empty());
  EXPECT_EQ(Procedure(u"File", u"ZeileSchreiben").GetParameter(0)->Name(), u"Zeile");
  EXPECT_EQ(Procedure(u"Database", u"ReadRec").GetParameter(0)->DataType(), &Class(u"Cursor"));
  EXPECT_TRUE(Procedure(u"__StringArray", u"Clear").Attributes().Empty());
}

TEST_F(CvpSystemTest, Round) {
  const struct {
    double Value;
    int64_t Digits;
    double Expected;
  } Cases[] = {{2.5, 0, 2}, {3.5, 0, 4}, {1.2345, 2, 1.23}, {1250, -2, 1200}};
  for (const auto& Case : Cases) {
    CallStatic(u"System", u"Round", [&] {
      PushFloat(Case.Value);
      Stack.PushInteger(Case.Digits);
    });
    EXPECT_DOUBLE_EQ(ResultFloat(), Case.Expected) << Case.Value;
  }
}

TEST_F(CvpSystemTest, Numbers) {
  CallStatic(u"System", u"Str", [&] { PushFloat(3.7); });
  // The fraction is cut off, not rounded; rounding would give 4.
  EXPECT_EQ(ResultString(), u"3");
  CallStatic(u"System", u"Abs", [&] { PushFloat(-2.5); });
  EXPECT_DOUBLE_EQ(ResultFloat(), 2.5);
  CallStatic(u"System", u"Sqrt", [&] { PushFloat(9); });
  EXPECT_DOUBLE_EQ(ResultFloat(), 3);
  CallStatic(u"System", u"Sin", [&] { PushFloat(0); });
  EXPECT_DOUBLE_EQ(ResultFloat(), 0);
  CallStatic(u"System", u"Month", [&] { PushNull(TCvxDataType::GetCorvoPLDataType(ctDate)); });
  // A null argument gives a null result and no error.
  EXPECT_TRUE(ResultIsNull());
  try {
    CallStatic(u"System", u"Sqrt", [&] { PushFloat(-1); });
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 43);
    // The message has to name the procedure that refused its argument.
    EXPECT_NE(E.Message().find(u"Sqrt"), std::u16string::npos);
  }
}

TEST_F(CvpSystemTest, Strings) {
  CallStatic(u"String", u"FillStr", [&] {
    PushString(u"ab");
    PushString(u"xy");
    Stack.PushInteger(5);
  });
  // The text is filled up to length 5, and the filler may break off in the middle: three more
  // characters from "xy" are x, y, x.
  EXPECT_EQ(ResultString(), u"abxyx");
  CallStatic(u"String", u"HexStr", [&] {
    Stack.PushInteger(255);
    Stack.PushInteger(4);
  });
  EXPECT_EQ(ResultString(), u"00FF");
  CallStatic(u"String", u"Exchange", [&] {
    PushString(u"aaa");
    PushString(u"a");
    PushString(u"ba");
  });
  // Each "a" is replaced once and the inserted text is not searched again, although it contains an
  // "a" itself.
  EXPECT_EQ(ResultString(), u"bababa");
  CallStatic(u"String", u"LTrim", [&] { PushString(u"  x "); });
  EXPECT_EQ(ResultString(), u"x ");
  CallStatic(u"String", u"Groß", [&] { PushString(u"ärger"); });
  // Upper case has to work for letters outside ASCII too.
  EXPECT_EQ(ResultString(), u"ÄRGER");
  CallStatic(u"String", u"Länge", [&] { PushString(u"ärger"); });
  // Counts characters, not the bytes of an encoding; in UTF-8 the same word takes 6.
  EXPECT_EQ(ResultInteger(), 5);
  CallStatic(u"String", u"RightStr", [&] {
    PushString(u"abcdef");
    Stack.PushInteger(2);
  });
  EXPECT_EQ(ResultString(), u"ef");
}

TEST_F(CvpSystemTest, PrintoutProceduresNeedAJob) {
  EXPECT_THROW(CallStatic(u"System", u"Seite", [] {}), ERtlException);
  // The exception leaves the result slot behind, so the stack is emptied before the next call.
  Stack.Pop(Stack.Height());
  // A dot procedure is called without a result slot and without a class, so the argument is all
  // that is pushed.
  Stack.PushInteger(10);
  EXPECT_THROW(Library->GetDotProcedure(0)->ExecuteStatic(&Context, nullptr, Stack), ERtlException);
}

TEST_F(CvpSystemTest, FilesThroughIOAndFile) {
  const TTempFolder Temp("cvpsystem");
  const auto Root = Temp.Path();
  const std::u16string Dir = Utf8ToUtf16((Root / "x/y").string());
  CallStatic(u"IO", u"CreateDirectory", [&] { PushString(Dir); });
  // `CreateDirectory` gives no value, but its slot has to go before the next call.
  Stack.Pop(1);
  CallStatic(u"IO", u"DirectoryExists", [&] { PushString(Dir); });
  EXPECT_EQ(ResultInteger(), 1);

  const std::u16string FilePath = Dir + u"/f.txt";
  CallStatic(u"IO", u"CreateFile", [&] {
    PushString(FilePath);
    Stack.PushInteger(2);  // Ansi
  });
  // Read without popping; the object stays valid after the cell is gone because the context owns
  // it.
  auto* File = static_cast<TCvpObject*>(Class(u"File").GetObject(*Stack.GetStackDataValue(-1)));
  ASSERT_NE(dynamic_cast<TCvpFileObject*>(File), nullptr);
  EXPECT_EQ(Context.GetObject(1), File) << "the context owns the file object";

  // A method call puts the object between the result slot and the arguments. `File` is captured by
  // reference, so the same helper serves the reopened file further down.
  auto CallFile = [&](const char16_t* Name, const std::u16string* Argument) {
    const auto& P = dynamic_cast<const TCvpBuiltInProcedure&>(Procedure(u"File", Name));
    Stack.PushEmpty();
    Stack.PushObject(File);
    if (Argument) PushString(*Argument);
    P.ExecuteNonStatic(&Context, Stack);
  };
  // The letter outside ASCII shows that writing and reading use the same encoding.
  const std::u16string Line = u"szöveg";
  CallFile(u"WriteLine", &Line);
  CallFile(u"Close", nullptr);
  // Three slots have piled up here, from `CreateFile`, `WriteLine` and `Close`.
  Stack.Pop(Stack.Height());

  CallStatic(u"IO", u"OpenFile", [&] {
    PushString(FilePath);
    Stack.PushInteger(2);
    // 0 is the value of `Read` in the `FileAccess` enumeration.
    Stack.PushInteger(0);
  });
  File = static_cast<TCvpObject*>(Class(u"File").GetObject(*Stack.GetStackDataValue(-1)));
  Stack.Pop(1);
  CallFile(u"ReadLine", nullptr);
  EXPECT_EQ(ResultString(), Line);
  CallFile(u"IsEndOfFile", nullptr);
  // The only line has been read, so the end is reported without another read attempt.
  EXPECT_EQ(ResultInteger(), 1);
  CallFile(u"Close", nullptr);
  Stack.Pop(Stack.Height());

  CallStatic(u"IO", u"EraseDirectory", [&] {
    PushString(Utf8ToUtf16(Root.string()));
    // The folder still holds x/y/f.txt, so the call has to remove the contents along with it.
    Stack.PushInteger(1);
  });
  Stack.Pop(1);
  EXPECT_FALSE(std::filesystem::exists(Root));
}

TEST_F(CvpSystemTest, ClearResetsStringArray) {
  auto& ArrayClass = dynamic_cast<TCvpArrayClass&>(Class(u"__StringArray"));
  auto Object = ArrayClass.CreateObject();
  // `Object` owns the array; this reference is valid only as long as it lives.
  auto& Array = dynamic_cast<TCvpArrayObject&>(*Object);
  Stack.PushInteger(1);
  Stack.PushInteger(2);
  // The two numbers are the upper bounds of two dimensions. They count as valid subscripts: the
  // element (1, 2) is set below and (1, 0) to (1, 2) are read.
  Array.Redim(Stack, 2);
  // The array calls leave their subscripts on the stack, so the caller pops them.
  Stack.Pop(2);
  TCvxDataValue Value;
  TCvxDataType::InitValue(Value);
  StringType()->SetWideString(Value, u"full");
  Stack.PushInteger(1);
  Stack.PushInteger(2);
  Array.SetElement(Stack, 0, 2, Value, StringType());
  Stack.Pop(2);
  StringType()->DoneValue(Value);

  const auto& Clear = dynamic_cast<const TCvpBuiltInProcedure&>(Procedure(u"__StringArray", u"Clear"));
  Stack.PushEmpty();
  Stack.PushObject(&Array);
  Clear.ExecuteNonStatic(&Context, Stack);
  EXPECT_EQ(Stack.Height(), 1);
  Stack.Pop(1);
  for (int64_t Last = 0; Last <= 2; ++Last) {
    Stack.PushInteger(1);
    Stack.PushInteger(Last);
    // `DoneValue` released the cell in the round before, so it is initialised again before the
    // next element is fetched.
    StringType()->InitValue(Value);
    Array.GetElement(Stack, 0, 2, Value);
    // The element (1, 2), which held "full", has to read like the two that were never set.
    EXPECT_EQ(StringType()->GetWideString(Value), u"");
    StringType()->DoneValue(Value);
    Stack.Pop(2);
  }
}

}  // namespace
