/*
 * Checks how TCvpLibrary registers and finds classes, enumerations, dot procedures and array
 * classes, and how a built-in procedure passes a call on to a class or an object. Small builders
 * supply the entries, so a test spells out just the names and attributes it depends on. Entries
 * are handed over as unique pointers and are then reached by name, id or index. For the call tests
 * a class and an object write into one shared log, noting the stack height at the moment of the
 * call.
 */
#include "CvpLibrary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/CvxDataTestUtil.h"

namespace {

std::unique_ptr<TCvpClass> NewClass(const std::u16string& English, const std::u16string& German,
                                    bool IsDefault = false) {
  return std::make_unique<TCvpClass>(English, German, nullptr, IsDefault);
}

std::unique_ptr<TCvpBuiltInProcedure> NewProcedure(const std::u16string& Name, TCvpProcedureAttributes Attributes = {},
                                                   int ParameterCount = 0) {
  auto Procedure = std::make_unique<TCvpBuiltInProcedure>(1, Name, nullptr, Attributes, u"");
  // Without parameters no list is set at all. The names are P0, P1 and so on with a single digit,
  // which suits counts up to ten.
  if (ParameterCount > 0) {
    auto Parameters = std::make_unique<TkqObjectList<TCvpParameter>>(true);
    for (int i = 0; i < ParameterCount; ++i)
      Parameters->Add(std::make_unique<TCvpParameter>(u"P" + std::u16string(1, u'0' + i),
                                                      TCvxDataType::GetCorvoPLDataType(ctInt64), tppIn));
    Procedure->SetParameters(std::move(Parameters));
  }
  return Procedure;
}

// A member of a class: a class owns its members as plain procedures.
std::unique_ptr<TCvpProcedure> NewMember(const std::u16string& Name, TCvpProcedureAttributes Attributes = {}) {
  return std::make_unique<TCvpProcedure>(1, Name, nullptr, Attributes, u"");
}

std::unique_ptr<TCvxEnumType> NewEnumeration(const std::u16string& Name) {
  return std::make_unique<TCvxEnumType>(Name, false, false, std::vector<TCvxEnumItem>{{u"Read", 0}, {u"Write", 1}},
                                        6);
}

// Records the calls that reach a class or an object, with the stack height.
struct TCallLog {
  std::vector<std::string> Calls;
};

// The log is held by reference, which lets the const method write to it. The arguments stay on the
// stack, so any change in height comes from the caller.
class TLoggingClass : public TCvpClass {
 public:
  explicit TLoggingClass(TCallLog& Log) : TCvpClass(u"Logger", u"Protokoll", nullptr, false), FLog(Log) {}
  void ExecuteProcedure(const TCvpProcedure* CvpProcedure, TCvpValueStack& Arguments) const override {
    FLog.Calls.push_back("class " + Utf16ToUtf8(CvpProcedure->Name()) + " " + std::to_string(Arguments.Height()));
  }

 private:
  TCallLog& FLog;
};

// Keeps calls and property assignments apart in the log by their first word, and like the class
// leaves the stack as it found it.
class TLoggingObject : public TCvpObject {
 public:
  TLoggingObject(const TCvpClass* MyClass, TCallLog& Log) : TCvpObject(MyClass), FLog(Log) {}
  void ExecuteProcedure(const TCvpProcedure* CvpProcedure, TCvpValueStack& Arguments) override {
    FLog.Calls.push_back("execute " + Utf16ToUtf8(CvpProcedure->Name()) + " " + std::to_string(Arguments.Height()));
  }
  void SetObjectProperty(const TCvpProcedure* Member, TCvpValueStack& Arguments) override {
    FLog.Calls.push_back("set " + Utf16ToUtf8(Member->Name()) + " " + std::to_string(Arguments.Height()));
  }

 private:
  TCallLog& FLog;
};

}  // namespace

TEST(CvpLibrary, ClassIdsSurviveTheRemovalOfOthers) {
  TCvpLibrary Library;
  EXPECT_EQ(Library.AddClass(NewClass(u"Object", u"Objekt")), 1);
  EXPECT_EQ(Library.AddClass(NewClass(u"Cursor", u"Zeiger")), 2);
  EXPECT_EQ(Library.AddClass(NewClass(u"Database", u"Datenbank")), 3);
  EXPECT_EQ(Library.GetClass(3)->Id(), 3);

  // Removing a class from the middle leaves a gap: id 2 answers null and Database keeps id 3. The
  // name is matched without regard to case.
  Library.RemoveClass(u"cursor");
  EXPECT_EQ(Library.MaxClassId(), 3);
  EXPECT_EQ(Library.GetClass(2), nullptr);
  EXPECT_EQ(Library.FindClass(u"Database", {tlnEnglish}), 3);
  EXPECT_EQ(Library.FindClass(u"Cursor", {tlnEnglish}), 0);

  // Removing the last class does shorten the list, but by that one place, although place 2 is
  // empty too. The next class added therefore gets id 3 again.
  Library.RemoveClass(u"Database");
  EXPECT_EQ(Library.MaxClassId(), 2);
  Library.RemoveClass(u"Unknown");
  EXPECT_EQ(Library.MaxClassId(), 2);
  EXPECT_EQ(Library.AddClass(NewClass(u"File", u"Datei")), 3);

  for (int Id : {0, -1, 4}) EXPECT_EQ(Library.GetClass(Id), nullptr) << Id;
}

TEST(CvpLibrary, FindClassByLanguage) {
  TCvpLibrary Library;
  Library.AddClass(NewClass(u"File", u"Datei"));
  Library.AddClass(NewClass(u"Datei", u"Other"));
  struct TCase {
    std::u16string Name;
    TCvpLanguages Languages;
    int16_t Id;
  } Cases[] = {
      {u"FILE", {tlnEnglish}, 1},
      {u"File", {tlnGerman}, 0},
      {u"datei", {tlnGerman}, 1},
      {u"Datei", {tlnEnglish}, 2},
      {u"Datei", {tlnEnglish, tlnGerman}, 1},
      {u"Other", {}, 0},
  };
  // "Datei" is the German name of class 1 and the English name of class 2. With both languages
  // allowed the answer is 1, so the search goes class by class and not language by language. An
  // empty language set finds nothing.
  for (const TCase& C : Cases)
    EXPECT_EQ(Library.FindClass(C.Name, C.Languages), C.Id) << Utf16ToUtf8(C.Name);
}

TEST(CvpLibrary, LastDefaultClassWinsTheStaticDefaultProcedure) {
  TCvpLibrary Library;
  auto First = NewClass(u"System", u"System", true);
  First->AddProcedure(NewMember(u"Abs", {cmaStatic}));
  auto Plain = NewClass(u"File", u"Datei");
  Plain->AddProcedure(NewMember(u"Open"));
  auto Second = NewClass(u"String", u"String", true);
  Second->AddProcedure(NewMember(u"Length", {cmaStatic}));
  Second->AddProcedure(NewMember(u"abs", {cmaStatic}));
  Library.AddClass(std::move(First));
  Library.AddClass(std::move(Plain));
  Library.AddClass(std::move(Second));

  int16_t ClassId = 0;
  int32_t ProcedureIdx = 0;
  // Both default classes have the procedure, and the one added later wins. Class ids count from 1
  // and procedure indexes from 0, so abs behind Length is class 3, index 1.
  ASSERT_TRUE(Library.FindStaticDefaultProcedure(u"ABS", ClassId, ProcedureIdx, {tlnEnglish}));
  EXPECT_EQ(ClassId, 3);
  EXPECT_EQ(ProcedureIdx, 1);
  EXPECT_EQ(Library.GetStaticProcedure(ClassId, ProcedureIdx)->Name(), u"abs");
  // Open is neither static nor in a default class. A failed search leaves the output variables as
  // they were.
  EXPECT_FALSE(Library.FindStaticDefaultProcedure(u"Open", ClassId, ProcedureIdx, {tlnEnglish}));
  EXPECT_EQ(ClassId, 3);

  // This lookup goes by position alone: it returns Open although that is not static. A bad index
  // or class id gives null.
  EXPECT_EQ(Library.GetStaticProcedure(2, 0)->Name(), u"Open");
  EXPECT_EQ(Library.GetStaticProcedure(2, 1), nullptr);
  EXPECT_EQ(Library.GetStaticProcedure(9, 0), nullptr);
}

TEST(CvpLibrary, EnumerationsAndDotProcedures) {
  TCvpLibrary Library;
  Library.AddEnumeration(NewEnumeration(u"FileAccess"));
  Library.AddEnumeration(NewEnumeration(u"DateiZugriff"));
  Library.AddEnumeration(NewEnumeration(u"FileType"));
  EXPECT_EQ(Library.FindEnumeration(u"filetype"), 3);
  Library.RemoveEnumeration(u"DateiZugriff");
  EXPECT_EQ(Library.GetEnumeration(2), nullptr);
  EXPECT_EQ(Library.FindEnumeration(u"FileType"), 3);
  EXPECT_EQ(Library.GetEnumeration(3)->Name(), u"FileType");

  Library.AddDotProcedure(NewProcedure(u"NewPage"));
  Library.AddDotProcedure(NewProcedure(u"Font"));
  // The search answers a position from 1, with 0 for not found, while GetDotProcedure takes an
  // index from 0. Font is thus found as 2 and fetched with 1.
  EXPECT_EQ(Library.FindDotProcedure(u"font", {tlnGerman}), 2);
  EXPECT_EQ(Library.FindDotProcedure(u"Missing", {tlnEnglish}), 0);
  EXPECT_EQ(Library.GetDotProcedure(1)->Name(), u"Font");
  EXPECT_EQ(Library.GetDotProcedure(2), nullptr);

  Library.AddClass(NewClass(u"Object", u"Objekt"));
  Library.Clear();
  EXPECT_EQ(Library.MaxClassId(), 0);
  EXPECT_EQ(Library.DotProcedureCount(), 0);
  // Clear removes classes and dot procedures but keeps the enumerations.
  EXPECT_EQ(Library.FindEnumeration(u"FileAccess"), 1);
}

TEST(CvpLibrary, ArrayClassByElementType) {
  TCvpLibrary Library;
  TType Integer = TCvxDataType::GetCorvoPLDataType(ctInt64);
  TType Real = TCvxDataType::GetCorvoPLDataType(ctFloat);
  Library.AddClass(NewClass(u"Object", u"Objekt"));
  Library.AddClass(std::make_unique<TCvpArrayClass>(u"__IntegerArray", Integer));
  Library.AddClass(std::make_unique<TCvpArrayClass>(u"__RealArray", Real));
  EXPECT_EQ(Library.GetArrayClass(Real), Library.GetClass(3));
  EXPECT_EQ(Library.GetArrayClass(Integer), Library.GetClass(2));
  // The type code alone is not enough: this type is ctInt64 as well, but it is not the one the
  // array class was registered with.
  EXPECT_EQ(Library.GetArrayClass(TCvxDataType::GetDataType(ctInt64, false, 6)), nullptr);
}

TEST(CvpLibrary, GlobalLibraryIsOne) { EXPECT_EQ(&CvpLibrary(), &CvpLibrary()); }

TEST(CvpBuiltInProcedure, CallsReachTheClassOrTheObject) {
  TCallLog Log;
  TLoggingClass Class(Log);
  TLoggingObject Object(&Class, Log);
  TCvpValueStack Stack;
  Stack.Reset();

  NewProcedure(u"Now", {cmaStatic})->ExecuteStatic(nullptr, &Class, Stack);
  // With no class to call, nothing happens and nothing is logged.
  NewProcedure(u"Dot")->ExecuteStatic(nullptr, nullptr, Stack);

  Stack.PushObject(&Object);
  Stack.PushInteger(1);
  Stack.PushInteger(2);
  // The object lies below its two arguments, so the parameter count is needed to find it. The log
  // shows height 3 during the call, and the call itself then drops one value.
  NewProcedure(u"Write", {}, 2)->ExecuteNonStatic(nullptr, Stack);
  EXPECT_EQ(Stack.Height(), 2);

  // This leaves just the object, and the 3 pushed next is the value to assign. The setter sees
  // height 2 and again one value is dropped afterwards.
  Stack.Pop(1);
  Stack.PushInteger(3);
  NewProcedure(u"Name", {cmaProperty})->ExecuteSetProperty(nullptr, Stack);
  EXPECT_EQ(Stack.Height(), 1);

  EXPECT_EQ(Log.Calls, (std::vector<std::string>{"class Now 0", "execute Write 3", "set Name 2"}));
}

TEST(CvpBuiltInProcedure, NilObjectRaises126) {
  TCallLog Log;
  TLoggingClass Class(Log);
  TCvpValueStack Stack;
  Stack.Reset();
  // Pushes a null reference of the class type, in the place where the object of the call is
  // expected.
  Class.SetNull(*Stack.Push(&Class));
  Stack.PushInteger(7);
  EXPECT_EQ(EngineCode([&] { NewProcedure(u"Write", {}, 1)->ExecuteNonStatic(nullptr, Stack); }), 126);
  EXPECT_EQ(EngineCode([&] { NewProcedure(u"Name", {cmaProperty})->ExecuteSetProperty(nullptr, Stack); }), 126);
  // Both calls fail before reaching any object, so the stack keeps its two values and the log
  // stays empty.
  EXPECT_EQ(Stack.Height(), 2);
  EXPECT_TRUE(Log.Calls.empty());
}
