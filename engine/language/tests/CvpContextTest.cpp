/*
 * Checks a context that keeps objects under integer ids, and an environment that resolves names
 * against a class library and a table catalog. The first fixture starts from an empty library. The
 * second fills its library and catalog in SetUp, so the class ids, member indexes and table
 * numbers expected later follow from the order and numbers used there. Both tested objects receive
 * plain addresses of their fixture's library, and the environment is already built when SetUp
 * runs, so it has to see what is added afterwards.
 */
#include "CvpContext.h"

#include <gtest/gtest.h>

#include "CvpTestDb.h"
#include "testing/CvxDataTestUtil.h"
#include "engine/language/CvpLibrary.h"

namespace {

// Members made here share the number 1, so the tests tell them apart by name and by position in
// their class.
std::unique_ptr<TCvpProcedure> NewMember(const std::u16string& Name, TCvpProcedureAttributes Attributes) {
  return std::make_unique<TCvpProcedure>(1, Name, nullptr, Attributes, u"");
}

class CvpContextTest : public ::testing::Test {
 protected:
  // Library and Accessors stand before Context because members are built in this order and
  // destroyed in reverse: both exist when Context gets their addresses and outlive it.
  TCvpLibrary Library;
  TTestAccessorSet Accessors;
  TCvpContext Context{&Library, &Accessors};
  TCvpClass Class{u"File", u"Datei", nullptr, false};
};

// A library with a root class, a default class and a plain one, and a
// catalog with two open tables.
class CvpEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Class ids count from 1 in the order of adding: Object is 1, System 2, File 3. Inserting a
    // class before these shifts the ids the tests expect.
    Library.AddClass(std::make_unique<TCvpClass>(u"Object", u"Objekt", nullptr, false));
    auto System = std::make_unique<TCvpClass>(u"System", u"System", nullptr, true);
    System->AddProcedure(NewMember(u"Abs", {cmaStatic}));
    Library.AddClass(std::move(System));
    auto File = std::make_unique<TCvpClass>(u"File", u"Datei", nullptr, false);
    // Within a class, members count from 0: Open has index 0 and Exists index 1.
    File->AddProcedure(NewMember(u"Open", {}));
    File->AddProcedure(NewMember(u"Exists", {cmaStatic}));
    Library.AddClass(std::move(File));
    Library.AddEnumeration(std::make_unique<TCvxEnumType>(u"FileType", false, false,
                                                          std::vector<TCvxEnumItem>{{u"Oem", 1}}, 6));

    // The table numbers 2 and 5 leave gaps, so a look-up that returned a position instead of the
    // number would fail. Columns count from 1: Name is 1, Nr is 2.
    TTestRelation& Kunden = Catalog.Open(2, u"Kunden");
    Kunden.AddColumn(u"Name", TCvxDataType::GetStringType(ctString, true, 30, u"", 6));
    Kunden.AddColumn(u"Nr", Plain(ctLongInt, true));
    TTestRelation& Orte = Catalog.Open(5, u"Orte");
    Orte.AddColumn(u"Plz", Plain(ctInt16));
  }

  TCvpLibrary Library;
  TTestCatalog Catalog;
  TCvpDbEnvironment Environment{&Library, &Catalog};
};

}  // namespace

// Ids start at 1 and are not reused: after object 1 is removed, the next object gets 3. Removing
// it must not move the other object, whose address is compared again.
TEST_F(CvpContextTest, ObjectIdsAndSlots) {
  EXPECT_EQ(Context.AddObject(std::make_unique<TCvpObject>(&Class)), 1);
  EXPECT_EQ(Context.AddObject(std::make_unique<TCvpObject>(&Class)), 2);
  TCvpObject* Second = Context.GetObject(2);
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(Second->MyClass(), &Class);

  EXPECT_TRUE(Context.RemoveObject(1));
  // 0 and -1 lie below the first id, 1 has just been removed and 3 has not been given out yet.
  for (int Id : {0, 1, 3, -1}) {
    EXPECT_EQ(Context.GetObject(Id), nullptr) << Id;
    EXPECT_FALSE(Context.RemoveObject(Id)) << Id;
  }
  EXPECT_EQ(Context.GetObject(2), Second);
  EXPECT_EQ(Context.AddObject(std::make_unique<TCvpObject>(&Class)), 3);
}

// Without this clearing, the active object would be a pointer to a destroyed object.
TEST_F(CvpContextTest, RemovingTheActiveObjectClearsIt) {
  Context.AddObject(std::make_unique<TCvpObject>(&Class));
  Context.SetActiveObject(Context.GetObject(1));
  EXPECT_TRUE(Context.RemoveObject(1));
  EXPECT_EQ(Context.ActiveObject(), nullptr);
}

// The copy starts with no objects and its own id count, so its first object is 1 again. Its active
// object still points to the one owned by the original. Replacing the accessor set in the copy
// leaves the original's pointer alone.
TEST_F(CvpContextTest, CloneSharesAllButTheObjects) {
  Context.AddObject(std::make_unique<TCvpObject>(&Class));
  Context.SetActiveObject(Context.GetObject(1));
  auto Copy = Context.Clone();
  EXPECT_EQ(Copy->CvpLibrary(), &Library);
  EXPECT_EQ(Copy->AccessorSet(), &Accessors);
  EXPECT_EQ(Copy->ActiveObject(), Context.GetObject(1));
  EXPECT_EQ(Copy->GetObject(1), nullptr);
  EXPECT_EQ(Copy->AddObject(std::make_unique<TCvpObject>(&Class)), 1);
  EXPECT_NE(Copy->GetObject(1), Context.GetObject(1));

  TTestAccessorSet Other;
  Copy->SetAccessors(&Other);
  EXPECT_EQ(Context.AccessorSet(), &Accessors);
}

TEST_F(CvpEnvironmentTest, LibraryLookUpsFollowTheLanguages) {
  EXPECT_EQ(Environment.Languages(), TCvpLanguages{tlnEnglish});
  // Class id 0 means not found: the German name is unknown while English is the one language set.
  EXPECT_EQ(Environment.FindClass(u"Datei"), 0);
  Environment.SetLanguages({tlnGerman});
  EXPECT_EQ(Environment.FindClass(u"Datei"), 3);
  EXPECT_EQ(Environment.FindEnumeration(u"filetype"), 1);

  // The default classes are searched in English whatever the languages.
  int16_t ClassId = 0;
  int32_t ProcedureIdx = -1;
  // System is the class built with the last argument true, hence class id 2, and Abs is its first
  // member, hence index 0.
  EXPECT_TRUE(Environment.FindStaticDefaultProcedure(u"abs", ClassId, ProcedureIdx));
  EXPECT_EQ(ClassId, 2);
  EXPECT_EQ(ProcedureIdx, 0);
}

// FindMember returns true for non-static members, yet it sets the index for a static one too:
// Exists gives false with index 1. An unknown name or class gives -1. FindStaticProcedure answers
// the other way round, with -1 for the non-static Open.
TEST_F(CvpEnvironmentTest, MembersAndStaticProcedures) {
  struct TCase {
    int32_t ClassId;
    std::u16string Name;
    bool Member;
    int32_t MemberIdx;
    int32_t StaticIdx;
  } Cases[] = {
      {3, u"open", true, 0, -1},    {3, u"Exists", false, 1, 1}, {3, u"Close", false, -1, -1},
      {2, u"Abs", false, 0, 0},     {9, u"Open", false, -1, -1}, {0, u"Open", false, -1, -1},
  };
  for (const TCase& C : Cases) {
    // 99 is no expected index, so a call that left Idx untouched would fail.
    int32_t Idx = 99;
    EXPECT_EQ(Environment.FindMember(C.ClassId, C.Name, Idx), C.Member) << Utf16ToUtf8(C.Name);
    EXPECT_EQ(Idx, C.MemberIdx) << Utf16ToUtf8(C.Name);
    EXPECT_EQ(Environment.FindStaticProcedure(C.ClassId, C.Name), C.StaticIdx) << Utf16ToUtf8(C.Name);
  }
}

TEST_F(CvpEnvironmentTest, GetStaticProcedureSkipsReservedClassIds) {
  EXPECT_NE(Environment.GetStaticProcedure(2, 0), nullptr);
  EXPECT_NE(Environment.GetStaticProcedure(3, 1), nullptr);
  // Id 1 is the class Object, which has no members, so index 0 finds nothing. The other ids belong
  // to no class added in SetUp.
  for (int32_t Id : {1, 2001, 2500, 9999, 10000}) EXPECT_EQ(Environment.GetStaticProcedure(Id, 0), nullptr) << Id;
}

TEST_F(CvpEnvironmentTest, CursorsAndColumnsOfTheCatalog) {
  TCvxRltnIdx RltnIdx = -1;
  EXPECT_TRUE(Environment.FindCursor(u"orte", RltnIdx));
  EXPECT_EQ(RltnIdx, 5);
  EXPECT_FALSE(Environment.FindCursor(u"Missing", RltnIdx));

  int16_t ColumnNo = 0;
  const CvxData::TCvxDataType* Type = nullptr;
  EXPECT_TRUE(Environment.FindTableColumn(2, u"NR", ColumnNo, Type));
  EXPECT_EQ(ColumnNo, 2);
  EXPECT_EQ(Type, Plain(ctLongInt, true));
  // Plz is a column of table 5, not of table 2, and table 7 was not opened.
  EXPECT_FALSE(Environment.FindTableColumn(2, u"Plz", ColumnNo, Type));
  EXPECT_FALSE(Environment.FindTableColumn(7, u"Plz", ColumnNo, Type));

  // By name only among the available relations, without case.
  RltnIdx = 0;
  // No relation has been made available yet, so the search by name finds nothing although table 5
  // has the column.
  EXPECT_FALSE(Environment.FindTableColumn(u"Plz", RltnIdx, ColumnNo, Type));
  // This makes the catalog's own set differ from the available one, so the LastSet check below
  // proves that the environment passes on its own set.
  IncludeRltnIdx(Catalog.Legal, 9);
  TCvxRltnIdxSet Available = SingleRltnIdxSet(5);
  Environment.SetAvailableRltnIdxs(Available);
  Type = nullptr;
  EXPECT_TRUE(Environment.FindTableColumn(u"plz", RltnIdx, ColumnNo, Type));
  EXPECT_EQ(RltnIdx, 5);
  EXPECT_EQ(ColumnNo, 1);
  EXPECT_EQ(Type, Plain(ctInt16));
  EXPECT_EQ(Catalog.LastSet, Available);
  EXPECT_FALSE(Catalog.LastCaseSensitive);
}

TEST_F(CvpEnvironmentTest, DatabaseEnumerationValues) {
  Catalog.EnumValues = {{u"Rot", 2}, {u"Leer", 0}};
  // The primary table 5 is not in the available set {2}, so mixing up the two arguments would
  // show.
  Environment.SetPrimaryRltnIdx(5);
  Environment.SetAvailableRltnIdxs(SingleRltnIdxSet(2));
  int32_t Value = -1;
  EXPECT_TRUE(Environment.FindDbEnumValue(u"Rot", Value));
  EXPECT_EQ(Value, 2);
  EXPECT_EQ(Catalog.LastPrimary, 5);
  EXPECT_EQ(Catalog.LastSet, SingleRltnIdxSet(2));
  // Leer is in the catalog with the value 0, but 0 counts as not found, just as for the unknown
  // Blau.
  EXPECT_FALSE(Environment.FindDbEnumValue(u"Leer", Value));
  EXPECT_FALSE(Environment.FindDbEnumValue(u"Blau", Value));

  // Done resets the primary table to 0 and empties the available set, so neither carries over to
  // later look-ups.
  Environment.Done();
  EXPECT_EQ(Environment.PrimaryRltnIdx(), 0);
  EXPECT_TRUE(IsEmptyRltnIdxSet(Environment.AvailableRltnIdxs()));
}

// With a null catalog the database look-ups return false instead of using the pointer, while class
// look-ups still go to the library.
TEST(CvpDbEnvironment, WithoutCatalogNothingOfTheDatabaseIsFound) {
  TCvpLibrary Library;
  TCvpDbEnvironment Environment(&Library, nullptr);
  // A non-empty set makes sure that the search by column name fails for want of a catalog and not
  // for want of available tables.
  Environment.SetAvailableRltnIdxs(SingleRltnIdxSet(1));
  TCvxRltnIdx RltnIdx = 0;
  int16_t ColumnNo = 0;
  int32_t Value = 0;
  const CvxData::TCvxDataType* Type = nullptr;
  EXPECT_FALSE(Environment.FindCursor(u"T", RltnIdx));
  EXPECT_FALSE(Environment.FindTableColumn(1, u"A", ColumnNo, Type));
  EXPECT_FALSE(Environment.FindTableColumn(u"A", RltnIdx, ColumnNo, Type));
  EXPECT_FALSE(Environment.FindDbEnumValue(u"A", Value));
  EXPECT_EQ(Environment.FindClass(u"Object"), 0);
}
