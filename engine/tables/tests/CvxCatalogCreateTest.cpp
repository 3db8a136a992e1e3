// Creating and deleting tables through the catalog in a directory database
// in a temporary folder, temporary tables, the managed catalog tables and
// the computed information tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxData.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxCatalog.h"
#include "platform/rtl/Unicode.h"
#include "testing/TestDatabase.h"

namespace {

using CvxData::TCvxDataType;

// Column lists built the way callers build them.
struct TColumns {
  // Each builder method appends one definition and returns the same object, so calls chain and
  // their order becomes the field order counted from 1. Id().Text(u"Name", 40).Int(u"Age") makes
  // Name field 2 and Age field 3, and the tests rely on these numbers.
  TColumns& Id(const std::u16string& Name = u"Id") {
    Defs.Add(std::make_unique<TCvxRecordIdColumnDef>(Name, TCvxDataType::GetDataType(ctRecordId, false, 6), 0, u""));
    return *this;
  }
  TColumns& Text(const std::u16string& Name, int32_t Len, int16_t Level = 6) {
    Defs.Add(std::make_unique<TCvxTextColumnDef>(
        Name, TCvxDataType::GetStringType(ctWideString, false, Len, u"", Level), 0));
    return *this;
  }
  // Level goes into the data type only. The level of the table is a separate argument of Create,
  // so a test that varies the table level has to pass a matching one here.
  TColumns& Int(const std::u16string& Name, int16_t Level = 6) {
    Defs.Add(std::make_unique<TCvxColumnDef>(Name, TCvxDataType::GetDataType(ctInt16, false, Level), 0));
    return *this;
  }
  // Linked names the table that the relation points to. With u"@" it points back to the table
  // being created: for people, the two link columns come out as O-people and R-people.
  TColumns& Relation(const std::u16string& Name, const std::u16string& Linked) {
    Defs.Add(std::make_unique<TCvxAdlColumnDef>(Name, TCvxDataType::GetDataType(ctRelation, false, 6), 0, Linked));
    return *this;
  }
  // Owns the definitions. Create passes only the address of this list, so the object must live
  // through the call; several tests use one list for more than one creation.
  TCvxColumnDefs Defs;
};

// Fixture with a catalog over a fresh temporary folder. SetUp gives the catalog its location but
// does not open it; each test calls Open itself.
class CatalogCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The private directory must exist before temporary tables are made, since their files are
    // placed there and not beside the ordinary tables.
    std::filesystem::create_directories(Path / "private");
    Services.SetPrivateDir(Utf8ToUtf16((Path / "private").string()));
    Catalog = std::make_unique<TCvxCatalog>(&Services);
    Catalog->SetLocation(Db.Folder.Dir());
  }
  void TearDown() override {
    // Accessors refer to relations owned by the catalog and keep them in use, so they have to go
    // before the catalog closes and is destroyed.
    Held.clear();
    Catalog->Close();
    Catalog.reset();
  }

  // Shortens CreateTable to the arguments the tests vary. It answers 0 on success and a negative
  // error code otherwise, with the text available from Error(). The definition lists are passed in
  // the order keys, checks, foreign keys, indexes; nullptr means none.
  int16_t Create(const std::u16string& StoragePath, TColumns& Columns, int16_t Level = 6,
                 const TCvxNamedDefs* Keys = nullptr, const TCvxNamedDefs* Checks = nullptr,
                 const TCvxNamedDefs* ForeignKeys = nullptr, const TCvxNamedDefs* Indexes = nullptr,
                 const std::u16string& Collation = u"") {
    return Catalog->CreateTable(StoragePath, Collation, temDefault, u"", Level, 100, &Columns.Defs, Keys, Checks,
                                ForeignKeys, Indexes, rfmAll, nullptr);
  }
  // Joining with an absolute Name yields that name alone, so full file names work here as well as
  // names relative to the database folder.
  bool Exists(const std::string& Name) const { return std::filesystem::exists(Path / Name); }
  std::string Error() const { return Utf16ToUtf8(Services.LastErrorMsg()); }
  // Every row of a relation as its column texts joined by "|".
  std::vector<std::string> Rows(TCvxRltnIdx Idx) {
    std::vector<std::string> Result;
    // The accessor is local, so reading the rows does not leave the relation in use afterwards.
    // Idx must belong to an open relation, which is why callers check the result of TryOpenTable
    // first.
    TCvxAccessor A(Catalog->GetRelation(Idx), u"Rows");
    for (int16_t r = A.First(); r == 0; r = A.Next()) {
      std::u16string Line;
      for (int32_t c = 1; c <= Catalog->GetRelation(Idx)->ColumnCount(); ++c) {
        std::u16string S;
        // A result of 0 marks a null value, written as "null" to keep it apart from an empty text.
        // An empty last column therefore shows as a trailing bar, as in "people|people.cvxt|".
        if (A.GetAsString(c, S) == 0) S = u"null";
        Line += (c > 1 ? u"|" : u"") + S;
      }
      Result.push_back(Utf16ToUtf8(Line));
    }
    return Result;
  }

  // Must stay the first member: Path, FileSystem and Services are initialised from it, in
  // declaration order, and it must outlive the catalog that uses those services.
  TTestDatabase Db{9, 4712, "cvxcreate"};
  const std::filesystem::path Path = Db.Folder.Path();
  TFaultFileSystem& FileSystem = Db.FileSystem;
  TCvxServices& Services = Db.Services;
  std::unique_ptr<TCvxCatalog> Catalog;
  // Accessors that a test wants to keep open across several statements. Declared after Catalog, so
  // they would also be destroyed before it.
  std::vector<std::unique_ptr<TCvxAccessor>> Held;
};

TEST_F(CatalogCreateTest, CreatesByLevelExtensionAndName) {
  Catalog->Open();
  const struct {
    std::u16string StoragePath;
    int16_t Level;
    int16_t Result;
    std::string File;
  } Cases[] = {
      {u"zero", 0, 0, "zero.cvxt"},   {u"seven", 7, 0, "seven.cvxt"}, {u"five", 5, 0, "five.dat"},
      {u"a.dat", 6, -58, ""},         {u"b.rel", 5, 0, "b.rel"},      {u"c.cvxt", 5, -58, ""},
      {u"1abc", 3, -173, ""},         {u"~tmp", 3, 0, "~tmp.dat"},    {u"1abc", 4, 0, "1abc.dat"},
  };
  // The level decides the default extension: five at level 5 becomes five.dat, seven at level 7
  // becomes seven.cvxt. An explicit extension must suit the level, so a.dat at 6 and c.cvxt at 5
  // both give -58, while b.rel at 5 is kept as it is. A leading digit is refused at level 3 but
  // accepted at 4.
  for (const auto& Case : Cases) {
    TColumns Columns;
    // The column takes the table's level where that lies in 1 to 6. Levels 0 and 7 fall outside
    // and use 6.
    Columns.Int(u"N", Case.Level >= 1 && Case.Level <= 6 ? Case.Level : 6);
    EXPECT_EQ(Create(Case.StoragePath, Columns, Case.Level), Case.Result)
        << Utf16ToUtf8(Case.StoragePath) << " " << Error();
    if (!Case.File.empty()) {
      EXPECT_TRUE(Exists(Case.File)) << Case.File;
    }
  }
  // The new table is closed; it opens through the catalog.
  EXPECT_EQ(Catalog->FindRltnIdx(u"zero"), 0);
  EXPECT_GT(Catalog->TryOpenTable(u"zero", u"", 15, true, false), 0) << Error();

  TColumns None;
  EXPECT_EQ(Create(u"empty", None), -117);
  EXPECT_EQ(Error(), "\"empty\" uses a feature that is not supported by tables of this level: No columns");
  TColumns Columns;
  Columns.Int(u"N");
  // Differs from the existing zero only in case, which is enough for the name to be refused.
  EXPECT_EQ(Create(u"Zero", Columns), -35);
  EXPECT_EQ(Create(u"coll", Columns, 6, nullptr, nullptr, nullptr, nullptr, u"Klingon_CI"), -138);
  // The services keep the code as a positive number, while the call returns it negated.
  EXPECT_EQ(Services.LastErrorCode(), 138);
}

TEST_F(CatalogCreateTest, KeysChecksForeignKeysAndIndexes) {
  Catalog->Open();
  TColumns Columns;
  Columns.Id().Text(u"Name", 40).Int(u"Age");
  TCvxNamedDefs Keys;
  // The last argument makes this the primary key. That makes Name not nullable and gives the table
  // a primary index, both checked below.
  Keys.Add(std::make_unique<TCvxCandidateKeyDef>(u"", u"Name", true));
  TCvxNamedDefs Indexes;
  Indexes.Add(std::make_unique<TCvxSortDef>(u"ByAge", u"Age", false, false));
  ASSERT_EQ(Create(u"people", Columns, 6, &Keys, nullptr, nullptr, &Indexes), 0) << Error();
  EXPECT_TRUE(Exists("people.cvxt"));

  const TCvxRltnIdx People = Catalog->TryOpenTable(u"people", u"", 15, true, false);
  ASSERT_GT(People, 0) << Error();
  auto& T = dynamic_cast<TCvxBaseTable&>(*Catalog->GetRelation(People));
  EXPECT_FALSE(T.GetColumnDef(2)->Nullable());
  EXPECT_GE(T.PrimIndexNo(), 0);
  std::vector<std::u16string> Files;
  // The names are collected while the table is open, because the relation is gone once the table
  // has been deleted.
  T.GetFileNames(Files);
  EXPECT_GE(Files.size(), 3u);

  TCvxNamedDefs Duplicates;
  Duplicates.Add(std::make_unique<TCvxCandidateKeyDef>(u"K", u"Name", false));
  // K and k count as the same identifier, and the message quotes the second one.
  Duplicates.Add(std::make_unique<TCvxCandidateKeyDef>(u"k", u"Age", false));
  EXPECT_EQ(Create(u"dup", Columns, 6, &Duplicates), -71);
  EXPECT_EQ(Error(), "Duplicate identifier \"k\"");

  TCvxNamedDefs ForeignKeys;
  ForeignKeys.Add(std::make_unique<TCvxForeignKeyDef>(u"", u"Name", u"nowhere", u"Name", traNone, traNone));
  // The refused creation leaves the name orders free, so the same name succeeds below once the
  // foreign key points to an existing table.
  EXPECT_EQ(Create(u"orders", Columns, 6, nullptr, nullptr, &ForeignKeys), -88);
  EXPECT_EQ(Error(), "Table \"nowhere\" not found");
  TCvxNamedDefs ToPeople;
  ToPeople.Add(std::make_unique<TCvxForeignKeyDef>(u"", u"Name", u"people", u"Name", traCascade, traNone));
  ASSERT_EQ(Create(u"orders", Columns, 6, nullptr, nullptr, &ToPeople), 0) << Error();
  EXPECT_TRUE(Exists("orders.cvxt"));

  // Deleting removes every file of the table.
  EXPECT_EQ(Catalog->DeleteTable(People, rfmAll, {}, true), 0) << Error();
  EXPECT_EQ(Catalog->GetRelation(People), nullptr);
  for (const auto& File : Files) EXPECT_FALSE(Exists(Utf16ToUtf8(File))) << Utf16ToUtf8(File);
}

TEST_F(CatalogCreateTest, RelationColumnsGetRelationTables) {
  Catalog->Open();
  TColumns NoId;
  // A relation column needs a record id column in its own table, and this list has none.
  NoId.Text(u"Name", 20).Relation(u"Friends", u"@");
  EXPECT_EQ(Create(u"loners", NoId), -64);
  EXPECT_EQ(Error(), "Table \"loners\" has no record id column");

  TColumns Eleven, Ten;
  Eleven.Id();
  Ten.Id();
  // Builds both sides of the limit in one loop: eleven relation columns are refused with -73, ten
  // are accepted and each gets its own table, up to R10.
  for (int i = 1; i <= 11; ++i) {
    Eleven.Relation(u"R" + Utf8ToUtf16(std::to_string(i)), u"@");
    if (i <= 10) {
      Ten.Relation(u"R" + Utf8ToUtf16(std::to_string(i)), u"@");
    }
  }
  EXPECT_EQ(Create(u"many", Eleven), -73);
  ASSERT_EQ(Create(u"ten", Ten), 0) << Error();
  EXPECT_TRUE(Exists("ten!rel_R10.cvxt"));

  TColumns Columns;
  Columns.Id().Relation(u"Friends", u"@").Relation(u"Rivals", u"@");
  ASSERT_EQ(Create(u"people", Columns), 0) << Error();
  EXPECT_TRUE(Exists("people!rel_Friends.cvxt"));
  // A relation table is an ordinary table to the catalog and opens under its file name without the
  // extension.
  const TCvxRltnIdx Rel = Catalog->TryOpenTable(u"people!rel_Friends", u"", 15, false, false);
  ASSERT_GT(Rel, 0) << Error();
  EXPECT_EQ(Catalog->GetRelation(Rel)->GetFieldName(1), u"O-people");
  EXPECT_EQ(Catalog->GetRelation(Rel)->GetFieldName(2), u"R-people");
  EXPECT_EQ(Catalog->GetRelation(Rel)->GetDataType(1), ctLink);
  EXPECT_EQ(Catalog->TryCloseRelation(Rel, false, true), 0);

  // Field 2 (Friends) is kept.
  EXPECT_EQ(Catalog->DeleteTable(u"people", u"", rfmList, {2}), 0) << Error();
  EXPECT_FALSE(Exists("people.cvxt"));
  EXPECT_TRUE(Exists("people!rel_Friends.cvxt"));
  EXPECT_FALSE(Exists("people!rel_Rivals.cvxt"));
}

TEST_F(CatalogCreateTest, TemporaryTablesAndTablesInUse) {
  Catalog->Open();
  TColumns Columns;
  Columns.Int(u"N");
  // Creates and opens in one step, so the result is a relation index and not 0 as with
  // CreateTable.
  const TCvxRltnIdx Temp = Catalog->CreateAndOpenTempTable(u"result", Columns.Defs);
  ASSERT_GT(Temp, 0) << Error();
  auto& T = dynamic_cast<TCvxBaseTable&>(*Catalog->GetRelation(Temp));
  EXPECT_TRUE(T.Temporary);
  EXPECT_EQ(T.Rights(), 265);
  // Copied before the close, since T is no longer valid after it. The name includes the directory,
  // so it is checked directly and not through Exists.
  const std::string File = Utf16ToUtf8(T.FileName());
  EXPECT_NE(File.find("private/result_"), std::string::npos) << File;
  EXPECT_TRUE(std::filesystem::exists(File));
  // Closing a temporary table also removes its file.
  EXPECT_EQ(Catalog->TryCloseRelation(Temp, true, true), 0);
  EXPECT_FALSE(std::filesystem::exists(File));

  ASSERT_EQ(Create(u"busy", Columns), 0) << Error();
  const TCvxRltnIdx Busy = Catalog->TryOpenTable(u"busy", u"", 15, true, false);
  // Being open does not block deletion, but an accessor does: the first attempt gives -175 and
  // leaves the file, and the same call succeeds once Held is cleared.
  Held.push_back(std::make_unique<TCvxAccessor>(Catalog->GetRelation(Busy), u"Cursor"));
  EXPECT_EQ(Catalog->DeleteTable(u"busy", u"", rfmAll, {}), -175);
  EXPECT_TRUE(Exists("busy.cvxt"));
  Held.clear();
  EXPECT_EQ(Catalog->DeleteTable(u"busy", u"", rfmAll, {}), 0);
  EXPECT_FALSE(Exists("busy.cvxt"));
}

TEST_F(CatalogCreateTest, InformationTablesDescribeTheDatabase) {
  Catalog->Open();
  TColumns Columns;
  Columns.Id(u"Nr").Text(u"Name", 40).Int(u"Age");
  TCvxNamedDefs Keys;
  Keys.Add(std::make_unique<TCvxCandidateKeyDef>(u"", u"Name", true));
  TCvxNamedDefs Indexes;
  // The minus sign asks for descending order, which the index information table reports as
  // "Descending" for Age.
  Indexes.Add(std::make_unique<TCvxSortDef>(u"ByAge", u"-Age", false, false));
  ASSERT_EQ(Create(u"people", Columns, 6, &Keys, nullptr, nullptr, &Indexes), 0) << Error();

  // No table of this name was created here, so the catalog computes its rows from the tables in
  // the folder.
  const TCvxRltnIdx Tables = Catalog->TryOpenTable(u"sys_UserTables", u"", 15, true, false);
  ASSERT_GT(Tables, 0) << Error();
  EXPECT_EQ(Rows(Tables), std::vector<std::string>{"people|people.cvxt|"});
  const TCvxRltnIdx ColumnsInfo = Catalog->TryOpenTable(u"sys_UserColumns", u"", 15, true, false);
  ASSERT_GT(ColumnsInfo, 0) << Error();
  // The third text is the column number and the sixth the length: Name is column 2 with length 40,
  // while Nr and Age have no length and show null.
  EXPECT_EQ(Rows(ColumnsInfo), (std::vector<std::string>{"people|Nr|1|9|False|null|0|null|",
                                                          "people|Name|2|18|False|40|0|null|",
                                                          "people|Age|3|2|False|null|0|null|null"}));
  const TCvxRltnIdx KeyColumns = Catalog->TryOpenTable(u"sys_UserKeyColumns", u"", 15, true, false);
  ASSERT_GT(KeyColumns, 0) << Error();
  const auto KeyRows = Rows(KeyColumns);
  ASSERT_FALSE(KeyRows.empty());
  // No key on Nr was requested; the record id column brings its own, listed as sys_Inr. The
  // unnamed primary key appears as sys_Primary.
  EXPECT_EQ(KeyRows[0], "people|sys_Inr|Nr|1");
  EXPECT_NE(std::find(KeyRows.begin(), KeyRows.end(), "people|sys_Primary|Name|2"), KeyRows.end());
  const TCvxRltnIdx IndexColumns = Catalog->TryOpenTable(u"sys_UserIndexColumns", u"", 15, true, false);
  ASSERT_GT(IndexColumns, 0) << Error();
  const auto IndexRows = Rows(IndexColumns);
  EXPECT_NE(std::find(IndexRows.begin(), IndexRows.end(), "people|ByAge|Age|1|Descending"), IndexRows.end());
  // The source table was opened for the snapshot only.
  EXPECT_EQ(Catalog->FindRltnIdx(u"people"), 0);
}

TEST_F(CatalogCreateTest, ManagedCatalogRowsFollowTheTables) {
  TColumns UserTables, UserColumns;
  // Real tables under the information table names, with fewer columns than the computed ones. The
  // catalog fills just these.
  UserTables.Text(u"Name", 44).Text(u"FileName", 255).Text(u"Key", 40);
  UserColumns.Text(u"Table", 44).Text(u"Name", 40).Int(u"DataType");
  Catalog->Open();
  ASSERT_EQ(Create(u"sys_UserTables", UserTables), 0) << Error();
  ASSERT_EQ(Create(u"sys_UserColumns", UserColumns), 0) << Error();
  TColumns Columns;
  Columns.Int(u"A").Int(u"B");
  ASSERT_EQ(Create(u"Data", Columns), 0) << Error();
  // The management level is checked after a reopen, when both sys_ tables already exist. They then
  // take relation indexes 1 and 2, which Rows(1) and Rows(2) below depend on.
  Catalog->Close();
  Catalog->Open();
  ASSERT_EQ(Catalog->DbManagementLevel(), tmlManaged);

  ASSERT_GT(Catalog->AddTable(u"Data", u"", 15, false), 0) << Error();
  auto& Data = dynamic_cast<TCvxBaseTable&>(*Catalog->FindRelation(u"Data"));
  // Entering a listed table again must not add a second set of rows.
  Catalog->EnterTable(Data);  // listed already
  EXPECT_EQ(Rows(1), std::vector<std::string>{"Data|Data.cvxt|"});
  EXPECT_EQ(Rows(2), (std::vector<std::string>{"Data|A|2", "Data|B|2"}));

  Catalog->RemoveTableRows(u"DATA");  // case-sensitive: nothing removed
  EXPECT_EQ(Rows(1).size(), 1u);
  // Unlike the removal above, renaming ignores case, so DATA finds Data. Only the name in the rows
  // changes; the file name column still says Data.cvxt.
  Catalog->RenameTableRows(u"DATA", u"Facts");
  EXPECT_EQ(Rows(1), std::vector<std::string>{"Facts|Data.cvxt|"});
  EXPECT_EQ(Rows(2), (std::vector<std::string>{"Facts|A|2", "Facts|B|2"}));
  // Restores the listed name so that RemoveTable below finds the rows under Data.
  Catalog->RenameTableRows(u"facts", u"Data");

  // Takes the table out of the catalog and closes it but leaves its file on disk, where
  // DeleteTable would remove it.
  EXPECT_EQ(Catalog->RemoveTable(u"Data"), 0);
  EXPECT_TRUE(Rows(1).empty());
  EXPECT_TRUE(Rows(2).empty());
  EXPECT_EQ(Catalog->FindRltnIdx(u"Data"), 0);
  EXPECT_TRUE(Exists("Data.cvxt"));
}

}  // namespace

// A creation whose write fails, once or from there on, at each write in turn
// answers an error and leaves the process and the catalog working: the
// table's files are closed as the creation gives up, and a close that fails
// there has no caller to tell. With the faults off the same name is made
// again, or the table made opens.
TEST_F(CatalogCreateTest, ACreationFailingAtEveryWriteAnswersAnErrorAndTheCatalogGoesOn) {
  Catalog->Open();
  for (const bool Onward : {false, true}) {
    // Has no upper bound: the loop ends at the first Nth beyond the number of writes a creation
    // makes. With five writes, rounds 1 to 5 meet a fault and round 6 runs undisturbed, must
    // succeed and breaks out.
    for (int64_t Nth = 1;; ++Nth) {
      SCOPED_TRACE((Onward ? "from write " : "write ") + std::to_string(Nth));
      // Every round uses a new name, such as at1 or on1, so files left by one round cannot disturb
      // the next.
      const std::u16string Name = Utf8ToUtf16((Onward ? "on" : "at") + std::to_string(Nth));
      TColumns Columns;
      Columns.Id().Text(u"Name", 40).Int(u"Age");
      TCvxNamedDefs Indexes;
      Indexes.Add(std::make_unique<TCvxSortDef>(u"ByAge", u"Age", false, false));
      // Counting restarts here so that Nth refers to the writes of this creation and not to those
      // of earlier rounds.
      FileSystem.ResetCounts();
      FileSystem.FailWrite(Nth, 112, Onward);
      const int16_t Result = Create(Name, Columns, 6, nullptr, nullptr, nullptr, &Indexes);
      const bool Reached = FileSystem.Writes() >= Nth;
      // Cleared before anything else touches the files, or the open and the second creation below
      // would meet the same fault.
      FileSystem.ClearFaults();
      if (!Reached) {
        ASSERT_EQ(Result, 0) << Error();
        break;
      }
      // A failed write need not fail the creation. If it answers 0, the table has to be usable.
      if (Result == 0) {
        EXPECT_GT(Catalog->TryOpenTable(Name, u"", 15, true, false), 0) << Error();
        continue;
      }
      EXPECT_LT(Result, 0);
      TColumns Again;
      Again.Id().Text(u"Name", 40).Int(u"Age");
      const int16_t Made = Create(Name, Again, 6, nullptr, nullptr, nullptr, &Indexes);
      // The second creation may be refused because the first one left a table under this name.
      // That is accepted only if the table opens.
      EXPECT_TRUE(Made == 0 || Catalog->TryOpenTable(Name, u"", 15, true, false) > 0) << Error();
    }
  }
}
