/*
 * Checks how index specifications turn into sort definitions and how indexes are named,
 * classified, built, opened, found and dropped, along with the codes and messages that failures
 * leave. All tests but one run on a fixture that opens a four-column table and fills it with six
 * records whose names fall as their record numbers rise, so key order can be told from record
 * order. Its helpers parse a specification, walk an index into a list of record numbers and look
 * for index files on disk. Derived fixtures repeat this at lower table levels, where names, sizes
 * and limits differ.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/tests/CvxIndexedTestRelation.h"
#include "platform/rtl/Unicode.h"

using namespace cvxtest;

namespace {

std::string Utf8(const std::u16string& S) { return Utf16ToUtf8(S); }

// Kunden at a level: Name String(20), Nr LongInt, Ort Link, Id RecordId.
class IndexTest : public IndexedRelationTest {
 protected:
  // Name and Nr are nullable from level 4 on, so a derived fixture at level 3 gets non-null
  // columns. Column numbers follow the order of these calls and start at 1: Name 1, Nr 2, Ort 3,
  // Id 4. The tests rely on them.
  explicit IndexTest(int16_t Level = 6) : IndexedRelationTest(Level) {
    const bool Nullable = Level >= 4;
    const uint32_t Options = Nullable ? CVX_COL_NULLABLE : 0;
    Rel.AddColumn(u"Name", StringType(20, Nullable, Level), Options);
    Rel.AddColumn(u"Nr", PlainType(ctLongInt, Nullable, Level), Options);
    Rel.AddColumn(std::make_unique<TCvxAdlColumnDef>(u"Ort", PlainType(ctLink, false, Level), 0, u"Orte"));
    Rel.AddColumn(std::make_unique<TCvxRecordIdColumnDef>(u"Id", PlainType(ctRecordId, false, Level), 0, u"Nr"));
  }
  // Record 1 is ("f", 0) and record 6 is ("a", 50). Ascending Name therefore visits the records
  // backwards, while ascending Nr or Id visits them forwards.
  void SetUp() override {
    Open();
    for (int32_t i = 0; i < 6; ++i) AddRecord(std::string(1, static_cast<char>('f' - i)), 10 * i);
  }
  // Ort stays unset. Id is taken from the record count plus one inside the callback, and an index
  // over Id is expected to list the records as 1 to 6.
  int32_t AddRecord(const std::string& Name, int32_t Nr) {
    return Rel.Add([&](uint8_t* B) {
      Rel.SetAnsiString(B, 1, Name, false);
      Rel.SetInt32(B, 2, Nr, false);
      Rel.SetInt32(B, 4, Rel.RecordCount() + 1, false);
    });
  }
  // Collects record numbers in key order, from the first entry until a call returns something
  // other than 0. An error ends the loop just like the end of the index, so a failure shows up as
  // a list that is too short.
  std::vector<int32_t> Walk(TCvxIndexNo No) {
    std::vector<int32_t> Order;
    TCvxLongIndexInfo* K = Rel.GetIndexWorkInfo(No, 2);
    for (int16_t R = Rel.FindFirstIndexInfo(No, *K); R == 0; R = Rel.FindNextIndexInfo(No, *K))
      Order.push_back(K->DateiVerweis);
    return Order;
  }
  // A negative code must come with a null definition and any other code with a filled one. Callers
  // that expect success may therefore dereference the result directly.
  std::unique_ptr<TCvxSortDef> Def(const std::u16string& Spec, int16_t Expected = 0) {
    std::unique_ptr<TCvxSortDef> D;
    EXPECT_EQ(CalcIndexDefinition(Rel, Spec, false, D), Expected) << Utf8(Spec);
    EXPECT_EQ(D == nullptr, Expected < 0);
    return D;
  }
  bool FileExists(const std::u16string& Name) { return std::filesystem::exists(Folder.Path / Utf8(Name)); }
};

// At this level system and temporary indexes are told apart by file extension, and the table has
// 15 index slots.
class Level3IndexTest : public IndexTest {
 protected:
  Level3IndexTest() : IndexTest(3) {}
};

class Level5IndexTest : public IndexTest {
 protected:
  Level5IndexTest() : IndexTest(5) {}
};

// ---- definitions

TEST_F(IndexTest, SpecificationsBecomeDefinitions) {
  // A minus sign makes a level descending, and a column may be given by name or by number; the
  // specification calculated back uses the name for both.
  auto D = Def(u"-Name, 2");
  ASSERT_EQ(D->LevelCount, 2);
  EXPECT_EQ(D->Items[0].FieldNo, 1);
  EXPECT_TRUE(D->Items[0].Descending);
  EXPECT_EQ(D->Items[0].Size, 22);
  EXPECT_EQ(D->Items[1].FieldNo, 2);
  EXPECT_FALSE(D->Items[1].Descending);
  EXPECT_TRUE(D->IsVarSize);
  // The entry size is the 4-byte record number plus the key levels: 4 + 22 for Name + 5 for Nr =
  // 31.
  EXPECT_EQ(D->Size(), 4 + 22 + 5);
  EXPECT_EQ(CalcIndexSpecification(Rel, *D, true, false, 0, false), u"-Name, Nr");

  // A length suffix leaves the size of the level at the full 22 bytes of the column.
  EXPECT_EQ(Def(u"Name:10")->Items[0].Size, 22);
  EXPECT_FALSE(Def(u"Nr")->IsVarSize);
  // Parentheses make the key an expression. Its level has field number 0 because no column stands
  // behind it, while type and size come from the result of the expression.
  auto Calculated = Def(u"( Name )");
  EXPECT_TRUE(Calculated->IsCalculated);
  EXPECT_EQ(Calculated->Items[0].ColumnType, ctString);
  EXPECT_EQ(Calculated->Items[0].FieldNo, 0);
  EXPECT_EQ(Calculated->Items[0].Size, 22);
  EXPECT_TRUE(Calculated->IsVarSize);
  EXPECT_EQ(Calculated->Calculation()->ResultType(), nullptr);  // unprepared again
}

// The message quotes the whole specification, except for an expression that parses but names an
// unknown column: "(Plz)" is reported without its parentheses.
TEST_F(IndexTest, BadSpecificationsAreRecorded) {
  struct Case {
    const char16_t* Spec;
    int16_t Code;
    const char16_t* Message;
  } Cases[] = {
      {u"(Name", -98, u"Invalid index specification \"(Name\""},
      {u"", -98, u"Invalid index specification \"\""},
      {u"Name, Plz", -98, u"Invalid index specification \"Name, Plz\""},
      {u"(Plz)", -98, u"Invalid index specification \"Plz\""},
      {u"Name, , Nr", -98, u"Invalid index specification \"Name, , Nr\""},
  };
  for (const Case& C : Cases) {
    // Cleared for each case, so that a message left by the previous one cannot satisfy the check.
    Services.ClearLastError();
    Def(C.Spec, C.Code);
    EXPECT_EQ(Services.LastErrorMsg(), C.Message);
  }
}

TEST_F(Level3IndexTest, TooManyLevelsAndTooLargeKeys) {
  // Eleven levels are one too many. The function returns the code negated, while the services
  // object keeps it as positive 61.
  Def(u"1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1", -61);
  EXPECT_EQ(Services.LastErrorCode(), 61);
  TCvxSortDef Long(u"long");
  // CreateIndex checks a ready-made definition by itself, so the level limit also holds for
  // callers that skip the parser. Only the count is set here; no level is filled in.
  Long.LevelCount = 11;
  EXPECT_EQ(CreateIndex(Rel, Long, 0, nullptr), -61);
  TCvxSortDef Wide(u"wide");
  Wide.LevelCount = 3;
  // Three levels of 200 bytes make 600 bytes of key, more than this level accepts, although the
  // level count is fine.
  for (int k = 0; k < 3; ++k) Wide.Items[k] = TCvxSortLevel{static_cast<int8_t>(ctString), 0, 1, 200, false, 0};
  EXPECT_EQ(CreateIndex(Rel, Wide, 0, nullptr), -11);
  EXPECT_EQ(Services.LastErrorMsg().rfind(u"Index data too large: ", 0), 0u);
}

// Each row is one level: column type, field number third, size fourth, descending flag fifth. The
// type must fit the column and the size must match, except that a string level may be shorter than
// its column, such as 7 of 22 bytes. An unknown field number has no column name to report, so the
// message says "Level 1" instead.
TEST_F(IndexTest, DefinitionChecks) {
  TCvxSortDef D(u"Check");
  D.LevelCount = 1;
  struct Case {
    TCvxSortLevel Level;
    bool VarSize;
    bool Valid;
    const char16_t* Message;
  } Cases[] = {
      {{static_cast<int8_t>(ctLongInt), 0, 2, 5, false, 0}, false, true, u""},
      {{static_cast<int8_t>(ctString), 0, 1, 7, false, 0}, true, true, u""},  // a prefix level
      {{static_cast<int8_t>(ctLongInt), 0, 9, 5, false, 0}, false, false, u"Invalid index specification \"Level 1\""},
      {{static_cast<int8_t>(ctInt16), 0, 2, 5, false, 0}, false, false, u"Invalid index specification \"Nr\""},
      {{static_cast<int8_t>(ctLongInt), 0, 2, 4, false, 0}, false, false, u"Invalid index specification \"Nr\""},
      {{25, 0, 3, 4, false, 0}, false, true, u""},
      {{25, 0, 3, 8, false, 0}, false, false, u"Invalid index specification \"Ort\""},
  };
  for (const Case& C : Cases) {
    Services.ClearLastError();
    D.Items[0] = C.Level;
    D.IsVarSize = C.VarSize;
    EXPECT_EQ(CheckIndexDefinition(Rel, D), C.Valid) << Utf8(C.Message);
    EXPECT_EQ(Services.LastErrorMsg(), C.Message);
  }
  // A definition without levels is refused as well, here with code 11.
  D.LevelCount = 0;
  EXPECT_FALSE(CheckIndexDefinition(Rel, D));
  EXPECT_EQ(Services.LastErrorCode(), 11);
}

TEST_F(Level5IndexTest, VariableSizeNeedsLevel6) {
  // The definition is made for a level 6 table, where a string key has variable size, and then
  // checked against the level 5 fixture table. The error lands in the services object of the table
  // being checked, not of the one that produced the definition.
  TCvxServices Services6(2);
  TIndexedRelation Rel6(&Services6, u"Kunden", 6, Folder);
  Rel6.AddColumn(u"Name", StringType(20, true, 6), CVX_COL_NULLABLE);
  std::unique_ptr<TCvxSortDef> D;
  ASSERT_EQ(CalcIndexDefinition(Rel6, u"Name", false, D), 0);
  ASSERT_TRUE(D->IsVarSize);
  EXPECT_FALSE(CheckIndexDefinition(Rel, *D));
  EXPECT_EQ(Services.LastErrorMsg(),
            u"\"\" uses a feature that is not supported by tables of this level: Variable size");
}

// An expression result is adjusted before it can serve as a key. At level 6 it becomes nullable,
// and strings, memos and wide strings are capped at 257 bytes. Below 6 it becomes non-nullable,
// strings take 256 bytes and integers widen to 8-byte ctInt64.
TEST(RelationIndex, CalculatedResultTypes) {
  TCvxServices Services(1);
  struct Case {
    const char* Name;
    int16_t Level;
    const CvxData::TCvxDataType* Result;
    bool Indexable;
    TCvxColumnType Type;
    int16_t DataSize;
    bool Nullable;
  } Cases[] = {
      {"short string kept", 6, StringType(20, false, 6), true, ctString, 22, true},
      {"long string", 6, StringType(300, true, 6), true, ctString, 257, true},
      {"string below 6", 5, StringType(20, true, 5), true, ctString, 256, false},
      {"memo", 6, TCvxDataType::GetStringType(ctMemo, true, 0, u"", 6), true, ctString, 257, true},
      {"wide string", 6, WideType(200, true, 6), true, ctWideString, 257, true},
      {"float below 6", 5, PlainType(ctFloat, true, 5), true, ctFloat, 8, false},
      {"integer below 6", 4, PlainType(ctLongInt, true, 4), true, ctInt64, 8, false},
      {"integer kept", 6, PlainType(ctLongInt, false, 6), true, ctLongInt, 5, true},
      {"date", 6, PlainType(ctDate, true, 6), false, ctDate, 4, true},
  };
  for (const Case& C : Cases) {
    TTestRelation Rel(&Services, u"T", C.Level);
    TColumnCalculation Calculation(Rel, u"x");
    // The type is forced, so the text of the expression plays no part in the outcome.
    Calculation.ForceResultType(C.Result);
    EXPECT_EQ(AdjustCalcIndexType(Rel, Calculation), C.Indexable) << C.Name;
    // The type, size and nullability in a refused row are not compared; for the date row only the
    // refusal counts.
    if (!C.Indexable) continue;
    const CvxData::TCvxDataType* T = Calculation.ResultType();
    EXPECT_EQ(T->ColumnType(), C.Type) << C.Name;
    EXPECT_EQ(T->DataSize(), C.DataSize) << C.Name;
    EXPECT_EQ(T->Nullable(), C.Nullable) << C.Name;
  }
}

TEST_F(IndexTest, SystemIndexDefinitions) {
  // Own becomes column 5 and Land column 6, behind the four columns of the fixture.
  Rel.AddColumn(std::make_unique<TCvxAdlColumnDef>(u"Own", PlainType(ctLink, false, 6), CVX_COL_UNIQUE_ID_INFO, u"X"));
  Rel.AddColumn(std::make_unique<TCvxAdlColumnDef>(u"Land", PlainType(ctLink, false, 6), 0, u"Laender"));
  auto Inr = CreateSysIndexDef(Rel, -1);
  ASSERT_TRUE(Inr);
  EXPECT_EQ(Inr->Name(), u"sys_Inr");
  EXPECT_EQ(Inr->Items[0].FieldNo, 4);
  EXPECT_EQ(Inr->Items[0].ColumnType, ctRecordId);
  // 4 bytes of record number plus 4 bytes of record id.
  EXPECT_EQ(Inr->Size(), 8);
  auto Id = CreateSysIndexDef(Rel, -2);
  ASSERT_TRUE(Id);
  // The key is Nr because the Id column was declared with "Nr" as its last argument.
  EXPECT_EQ(Id->Items[0].FieldNo, 2);
  // Positive numbers count link columns: Ort is the first and Land the second, since Own carries
  // the unique id flag. A third does not exist, so number 3 yields null, as does -3.
  auto Link2 = CreateSysIndexDef(Rel, 2);  // Own does not count
  ASSERT_TRUE(Link2);
  EXPECT_EQ(Link2->Items[0].FieldNo, 6);
  EXPECT_EQ(Link2->Items[0].ColumnType, ctLink);
  EXPECT_EQ(CreateSysIndexDef(Rel, 3), nullptr);
  EXPECT_EQ(CreateSysIndexDef(Rel, -3), nullptr);
}

// ---- names and kinds

TEST_F(IndexTest, IndexKindsAtLevel6) {
  // The case of a system name does not matter, but "tmp" must be lower case. An extension turns a
  // system name into a user name.
  struct Case {
    const char16_t* Name;
    TCvxIndexKind Kind;
  } Cases[] = {{u"sys_In3", tikAdl},
               {u"SYS_id", tikAdl},
               {u"sys_Inr", tikAdl},
               {u"sys_In0", tikConstraint},
               {u"sys_Unique", tikConstraint},
               {u"sys_Primary", tikConstraint},
               {u"tmp007", tikTemporary},
               {u"Tmp007", tikUser},
               {u"Ort", tikUser},
               {u"sys_Id.ind", tikUser}};
  for (const Case& C : Cases) EXPECT_EQ(GetIndexKind(Rel, C.Name), C.Kind) << Utf8(C.Name);
}

TEST_F(Level3IndexTest, IndexKindsAtLevel3) {
  // The table name with a special extension marks an engine index here. The table name with any
  // other extension tried is unknown, whereas "Ort" counts as a user index with or without one.
  struct Case {
    const char16_t* Name;
    TCvxIndexKind Kind;
  } Cases[] = {
      {u"Ort", tikUser},          {u"Ort.IND", tikUser},  {u"Ort.$$i", tikUser},   {u"Kunden.$07", tikTemporary},
      {u"Kunden.inr", tikAdl},    {u"Kunden.Id", tikAdl}, {u"Kunden.in4", tikAdl}, {u"Kunden.in0", tikUnknown},
      {u"Kunden.txt", tikUnknown}};
  for (const Case& C : Cases) EXPECT_EQ(GetIndexKind(Rel, C.Name), C.Kind) << Utf8(C.Name);
}

TEST_F(IndexTest, IndexFileNames) {
  // From level 5 on the file name joins table and index with "!", and level 6 uses its own
  // extension. At level 3 the index name stands alone and keeps an extension it already has; a
  // table whose name starts with "~" gets another default.
  Rel.Directory = u"/data/";
  EXPECT_EQ(Rel.CalcIndexFileName(u"Ort"), u"/data/Kunden!Ort.cvxi");
  TCvxServices Services5(2);
  TIndexedRelation Rel5(&Services5, u"Kunden", 5, Folder);
  EXPECT_EQ(Rel5.CalcIndexFileName(u"Ort"), u"Kunden!Ort.ind");
  TIndexedRelation Rel3(&Services5, u"Kunden", 3, Folder);
  EXPECT_EQ(Rel3.CalcIndexFileName(u"Ort"), u"Ort.ind");
  EXPECT_EQ(Rel3.CalcIndexFileName(u"Ort.xyz"), u"Ort.xyz");
  TIndexedRelation Temp3(&Services5, u"~Kunden", 3, Folder);
  EXPECT_EQ(Temp3.CalcIndexFileName(u"Ort"), u"Ort.$$i");
}

TEST_F(IndexTest, SystemAndTemporaryNames) {
  // Numbers and names must convert both ways. Link indexes have a single digit, so "sys_In10" is
  // no system name and gives -9999, the value for names that do not match.
  struct Case {
    int16_t No;
    const char16_t* Name;
  } Cases[] = {{-3, u"sys_Primary"}, {-2, u"sys_Id"}, {-1, u"sys_Inr"}, {1, u"sys_In1"}, {9, u"sys_In9"}};
  for (const Case& C : Cases) {
    EXPECT_EQ(CalcSysIndexName(Rel, C.No), C.Name);
    EXPECT_EQ(SysIndexNoOfName(Rel, C.Name), C.No);
  }
  EXPECT_EQ(SysIndexNoOfName(Rel, u"SYS_INR"), -1);
  EXPECT_EQ(SysIndexNoOfName(Rel, u"sys_In10"), -9999);
  EXPECT_EQ(SysIndexNoOfName(Rel, u"Ort"), -9999);
  EXPECT_EQ(CalcTempIndexName(Rel, 7), u"tmp007");
  EXPECT_EQ(TempIndexNoOfName(Rel, u"tmp042"), 42);
}

TEST_F(Level3IndexTest, SystemAndTemporaryNamesBelowLevel4) {
  // The name for -3 is just the table name and does not convert back: "Kunden" gives -9999 below.
  // Temporary names have two digits at this level, against three at level 6.
  EXPECT_EQ(CalcSysIndexName(Rel, -3), u"Kunden");
  EXPECT_EQ(CalcSysIndexName(Rel, -2), u"Kunden.id");
  EXPECT_EQ(CalcSysIndexName(Rel, -1), u"Kunden.inr");
  EXPECT_EQ(CalcSysIndexName(Rel, 4), u"Kunden.in4");
  EXPECT_EQ(SysIndexNoOfName(Rel, u"Kunden.INR"), -1);
  EXPECT_EQ(SysIndexNoOfName(Rel, u"Kunden.in4"), 4);
  EXPECT_EQ(SysIndexNoOfName(Rel, u"Kunden"), -9999);
  EXPECT_EQ(CalcTempIndexName(Rel, 7), u"Kunden.$07");
  EXPECT_EQ(TempIndexNoOfName(Rel, u"Kunden.$07"), 7);
}

TEST_F(IndexTest, IndexNumbersOfNames) {
  const TCvxIndexNo Ort = Index(u"Ort", u"Ort");
  const TCvxIndexNo Inr = Index(u"sys_Inr", u"Id");
  // The arguments are the slots for sys_Inr, sys_Id and sys_Primary. "sys_Primary" thus resolves
  // to the index named "Ort", and "sys_Id" fails with -36 because its slot is -1.
  Rel.SetSystemIndexes(Inr, -1, Ort);
  EXPECT_EQ(GetIndexNo(Rel, u"ORT"), Ort);
  EXPECT_EQ(GetIndexNo(Rel, u"Ort.cvxi"), Ort);
  EXPECT_EQ(GetIndexNo(Rel, u"sys_Inr"), Inr);
  EXPECT_EQ(GetIndexNo(Rel, u"sys_Primary"), Ort);
  EXPECT_EQ(GetIndexNo(Rel, u"sys_Id"), -36);
  EXPECT_EQ(GetIndexNo(Rel, u"Plz"), -36);
  EXPECT_EQ(Services.LastErrorMsg(), u"Index \"Plz\" was not found or is invalid");
}

TEST_F(Level3IndexTest, FreeSlotsEndAt14) {
  // The slots are 0 to 14. Each round takes the slot just reported as free, so the next round must
  // report the following one.
  for (int16_t n = 0; n < 15; ++n) {
    EXPECT_EQ(FindFreeIndexSlot(Rel), n);
    ASSERT_EQ(Rel.InitIndex(u"I" + std::u16string(1, static_cast<char16_t>(u'a' + n)), nullptr), n);
  }
  EXPECT_EQ(FindFreeIndexSlot(Rel), NO_FREE_INDEX_SLOT);
}

// ---- building and opening

TEST_F(IndexTest, BuildsAnIndexFromAllRecords) {
  // The progress callback must end at the record count, 6. Read locks have to be back at 0 once
  // the build is over.
  std::vector<int> Progress;
  const int16_t No =
      CreateIndex(Rel, u"ByName", u"Name", false, 0, [&](int32_t Current, int32_t) { Progress.push_back(Current); });
  ASSERT_GE(No, 0);
  EXPECT_TRUE(FileExists(u"Kunden!ByName.cvxi"));
  EXPECT_FALSE(Rel.GetIndexFile(static_cast<TCvxIndexNo>(No))->IsOpen);  // the build closes its file
  EXPECT_EQ(Rel.ReadLocks, 0);
  EXPECT_EQ(Progress.back(), 6);
  EXPECT_EQ(Walk(static_cast<TCvxIndexNo>(No)), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(GetIndexSpecification(Rel, static_cast<TCvxIndexNo>(No), true, false, 0, false), u"Name");
  // A number without an index gives an empty specification instead of an error.
  EXPECT_EQ(GetIndexSpecification(Rel, 9, true, false, 0, false), u"");

  // Record 7 repeats the key of record 6. After the rebuild the two stand together in record
  // order, giving 6, 7, 5 and so on.
  AddRecord("a", 1);
  ASSERT_EQ(ErzeugeIndexFile(Rel, static_cast<TCvxIndexNo>(No), 0, true, nullptr), 0);
  EXPECT_EQ(Rel.WriteLocks, 0);
  EXPECT_EQ(Walk(static_cast<TCvxIndexNo>(No)), (std::vector<int32_t>{6, 7, 5, 4, 3, 2, 1}));
}

TEST_F(IndexTest, TemporaryIndexesTakeTheNextFreeName) {
  // Occupies the first temporary name, so the next index created has to become tmp002.
  ASSERT_GE(Index(u"tmp001", u"Nr"), 0);
  std::unique_ptr<TCvxSortDef> D;
  ASSERT_EQ(CalcIndexDefinition(Rel, u"Name", false, D), 0);
  const int16_t No = CreateTempIndex(Rel, std::move(D));
  ASSERT_GE(No, 0);
  EXPECT_EQ(Rel.GetIndexFile(static_cast<TCvxIndexNo>(No))->Name(), u"tmp002");
  // A name whose file exists without a registered index is skipped too.
  std::ofstream(Folder.Path / "Kunden!tmp003.cvxi") << "x";
  // The earlier call moved D away and left it null; it has to be filled again before the next
  // index can be created.
  ASSERT_EQ(CalcIndexDefinition(Rel, u"Nr", false, D), 0);
  const int16_t Next = CreateTempIndex(Rel, std::move(D));
  ASSERT_GE(Next, 0);
  EXPECT_EQ(Rel.GetIndexFile(static_cast<TCvxIndexNo>(Next))->Name(), u"tmp004");
  EXPECT_EQ(GetIndexKind(Rel, u"tmp004"), tikTemporary);
}

TEST_F(IndexTest, MissingFilesOfEngineIndexesAreRebuilt) {
  const TCvxIndexNo Inr = Index(u"sys_Inr", u"Id");
  const TCvxIndexNo User = Index(u"ByName", u"Name");
  // Both files vanish, but only the engine's index can come back on its own: opening it builds it
  // anew from the records. The user index stays missing.
  std::filesystem::remove(Folder.Path / "Kunden!sys_Inr.cvxi");
  std::filesystem::remove(Folder.Path / "Kunden!ByName.cvxi");
  EXPECT_TRUE(CheckIndexOpen(Rel, Inr, true));
  EXPECT_EQ(Walk(Inr), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  // The first attempt fails because the file is missing and leaves the index marked as corrupt, so
  // the second attempt reports that state with another code.
  EXPECT_EQ(OpenIndex(Rel, User), -37);
  EXPECT_EQ(OpenIndex(Rel, User), -95);
  EXPECT_EQ(Services.LastErrorMsg(), u"Index \"ByName\" is corrupt and must be deleted");
  // With true as the last argument a failure is returned as false; without it the same failure
  // throws.
  EXPECT_FALSE(CheckIndexOpen(Rel, User, true));
  EXPECT_THROW(CheckIndexOpen(Rel, User), ECvxEngine);
  EXPECT_THROW(Rel.GetIndexWorkInfo(User, 0), ECvxEngine);
}

TEST_F(IndexTest, InconsistentDefinitionsMarkTheIndexLost) {
  const TCvxIndexNo User = Index(u"ByNr", u"Nr");
  const TCvxIndexNo Link = Index(u"sys_In1", u"Ort");
  // The column changes its type under both index files.
  Rel.ColumnDefs().Replace(1, TCvxColumnDef::CreateColumnDef(u"Nr", PlainType(ctInt16, true, 6), CVX_COL_NULLABLE));
  // Replace counts from 0, so positions 1 and 2 are columns 2 and 3. Ort is now a plain integer,
  // which leaves the table without a link column.
  Rel.ColumnDefs().Replace(2, TCvxColumnDef::CreateColumnDef(u"Ort", PlainType(ctInt16, false, 6), 0));
  Rel.Add([&](uint8_t* B) { Rel.SetInt16(B, 2, 1, false); });
  EXPECT_EQ(OpenIndex(Rel, User), -28);
  EXPECT_EQ(Services.LastErrorMsg(), u"Inconsistent definition for index \"ByNr\"");
  EXPECT_TRUE(Rel.GetIndexFile(User)->IsLost);
  // The engine's own index finds no link column to rebuild over and stays lost.
  EXPECT_LT(OpenIndex(Rel, Link), 0);
  EXPECT_TRUE(Rel.GetIndexFile(Link)->IsLost);
  // The cleanup also removes the lost engine index, but a lost user index stays registered.
  EXPECT_TRUE(DropTemporaryIndexes(Rel));
  EXPECT_EQ(Rel.GetIndexFile(Link), nullptr);
  EXPECT_NE(Rel.GetIndexFile(User), nullptr);
}

// Reads the items as a bulk insert would. A batch closes with the key that passes 41943040 bytes:
// 1398 keys take 41942796 bytes and still fit, the 1399th brings the sum to 41972798. The last
// three records form a second batch.
TEST_F(Level5IndexTest, BulkItemsComeInSortedBatchesOf40MiB) {
  TCvxServices Services5(3);
  TIndexedRelation Big(&Services5, u"Big", 5, Folder);
  Big.AddColumn(u"Text", StringType(30000, false, 5));
  ASSERT_EQ(Big.Open(false), 0);
  const int32_t Count = 1402;  // 1399 keys of 30002 bytes pass 41943040 bytes
  // The numbers run from 900000 down to 898599. All have six digits, so their text order equals
  // their numeric order.
  for (int32_t i = 0; i < Count; ++i)
    Big.Add([&](uint8_t* B) { Big.SetAnsiString(B, 1, std::to_string(900000 - i), false); });
  std::unique_ptr<TCvxSortDef> D;
  ASSERT_EQ(CalcIndexDefinition(Big, u"Text", false, D), 0);
  ASSERT_EQ(Big.InitIndex(u"ByText", D.get()), 0);
  TBulkInsertInfo Info;
  Info.IndexNo = 0;
  Info.Sorter = std::make_unique<TCvxSorter>(nullptr);
  // An item is 4 bytes of record number followed by the 30002-byte key, 30006 in all, so the
  // buffer has room to spare.
  std::vector<uint8_t> Item(30008);
  std::vector<int32_t> Unordered, RecNos;
  uint16_t Size = 0;
  bool Ordered = false;
  while (GetBulkIndexItem(Big, &Info, Item.data(), Size, Ordered)) {
    const int32_t RecNo = TkqMemory::ReadInt32(Item.data(), 0);
    // Ordered turns false when an item may sort before its predecessor, which happens where a new
    // batch starts. The only such position is 1399, counted from 0.
    if (!Ordered) Unordered.push_back(static_cast<int32_t>(RecNos.size()));
    RecNos.push_back(RecNo);
    EXPECT_EQ(Size, 30006);
  }
  EXPECT_EQ(Info.RecNo, Count);
  EXPECT_EQ(Unordered, std::vector<int32_t>{1399});
  // Each batch is in key order: the texts fall as the record numbers rise.
  EXPECT_EQ(RecNos.front(), 1399);
  EXPECT_EQ(RecNos[1398], 1);
  // The second batch holds records 1400 to 1402 and is sorted by itself, so it starts with 1402
  // and ends with 1400.
  EXPECT_EQ(RecNos[1399], Count);
  EXPECT_EQ(RecNos.back(), 1400);
}

// ---- finding

TEST_F(IndexTest, FindsTheNativeOrder) {
  // The table has no index files here, so 100 can only mean its native order.
  Rel.NativeDef = Def(u"Nr");
  auto Wanted = Def(u"Nr");
  auto Backwards = Def(u"-Nr");
  // Starts as true so that the next check proves the call sets it to false.
  bool Reverse = true;
  EXPECT_EQ(Rel.FindIndex(*Wanted, tifoIncludeSpecial, Reverse), 100);
  EXPECT_FALSE(Reverse);
  EXPECT_EQ(Rel.FindIndex(*Backwards, tifoIncludeSpecial, Reverse), 100);
  EXPECT_TRUE(Reverse);
  // A descending request matches the ascending order only by reading it backwards; forbidding that
  // leaves no match. Without tifoIncludeSpecial the native order is not considered at all.
  EXPECT_EQ(Rel.FindIndex(*Backwards, tifoIncludeSpecial | tifoNoReverse, Reverse), -1);
  EXPECT_EQ(FindIndex(Rel, *Wanted, 0), -1);
  EXPECT_EQ(FindIndex(Rel, u"Nr", tifoIncludeSpecial), 100);
  // This overload keeps the reason apart: -6 for no matching index, -98 for a bad specification.
  // The other two give -1 for both.
  EXPECT_EQ(FindIndex(Rel, u"Name", tifoIncludeSpecial, false, Reverse), -6);
  EXPECT_EQ(FindIndex(Rel, u"Name", tifoIncludeSpecial), -1);
  EXPECT_EQ(FindIndex(Rel, u"Plz", tifoIncludeSpecial, false, Reverse), -98);
  EXPECT_EQ(FindIndex(Rel, u"Plz", tifoIncludeSpecial, Reverse), -1);
}

// ---- dropping

struct TBusyListener : TTestListener {
  // Vetoes every removal, as an accessor that still uses the index would.
  void CanRemoveIndex(TCvxIndexNo, bool& Allowed) override { Allowed = false; }
};

TEST_F(IndexTest, RemovabilityOfIndexes) {
  const TCvxIndexNo User = Index(u"ByName", u"Name");
  const TCvxIndexNo Inr = Index(u"sys_Inr", u"Id");
  std::unique_ptr<TCvxSortDef> D;
  CalcIndexDefinition(Rel, u"Nr", false, D);
  const TCvxIndexNo Temp = static_cast<TCvxIndexNo>(CreateTempIndex(Rel, std::move(D)));
  EXPECT_EQ(CheckIndexRemovable(Rel, User), 0);
  EXPECT_EQ(CheckIndexRemovable(Rel, Inr), -34);
  // With these rights the user index can no longer be removed, but the temporary one still can.
  Rel.SetRights(7);
  EXPECT_EQ(CheckIndexRemovable(Rel, User), -34);
  EXPECT_EQ(CheckIndexRemovable(Rel, Temp), 0);
  TBusyListener Busy;
  Rel.AddAccessor(&Busy);
  EXPECT_EQ(CheckIndexRemovable(Rel, Temp), -116);
  EXPECT_FALSE(DropTemporaryIndexes(Rel));
  // The veto has to go before the drop can succeed, and the listener is a local object that ends
  // before the table does.
  Rel.RemoveAccessor(&Busy);
  // Now the exclusive lock is refused, which must stop the drop too.
  Rel.BeginExclusiveResult = -30;
  EXPECT_FALSE(DropTemporaryIndexes(Rel));
  Rel.BeginExclusiveResult = 0;
  EXPECT_TRUE(DropTemporaryIndexes(Rel));
  EXPECT_EQ(Rel.ExclusiveLocks, 0);
  // Only the successful call removed anything; the two failed attempts left no trace in this list.
  EXPECT_EQ(Rel.RemovedIndexes, std::vector<TCvxIndexNo>{Temp});
  EXPECT_EQ(Rel.GetIndexFile(Temp), nullptr);
  EXPECT_FALSE(FileExists(u"Kunden!tmp001.cvxi"));
  // Nothing temporary is left, and that also counts as false.
  EXPECT_FALSE(DropTemporaryIndexes(Rel));

  // Deletes directly, without the rights check that refused this index above.
  DeleteIndexFile(Rel, User);
  EXPECT_EQ(Rel.GetIndexFile(User), nullptr);
  EXPECT_FALSE(FileExists(u"Kunden!ByName.cvxi"));
  // The remaining index keeps its number, as numbers do not move up when a lower one becomes free.
  EXPECT_EQ(Rel.LastIndexNo(), Inr);
}

}  // namespace
