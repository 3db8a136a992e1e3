// The full-text index through real base tables in a temporary folder: the
// item layout, upkeep on insert, update and delete, the search texts and
// their operators, and the errors.
#include "engine/tables/CvxFTIndex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/CvxServices.h"
#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxFulltextResult.h"
#include "platform/rtl/Unicode.h"
#include "testing/TestDatabase.h"

namespace {

// Each test starts from an empty temporary folder, and most build the two tables through
// MakeIndexedTable and change rows only through accessors, so that the index is kept up by the
// table itself. What it then holds is read in two ways: Hits runs a search and returns record
// numbers, while ItemsOf walks the stored items of one word. The session finds the dictionary by
// name through callbacks set in SetUp, so it must be registered in RelationList before the index
// is created. Tests of layout and settings use Unopened and need no table.
constexpr TCvxRltnIdx kDictionaryIdx = 7;

// One session over a temporary folder with a dictionary words(Word, Id)
// indexed on Word, and a table jokes(Id, Title, Text) of the given level.
class FTIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetPageManager().RegisterClient(Services.SessionHdl(), 4 * 1024);
    // An unknown name gives 0, and "words" gives the index from which the second callback
    // calculates the handle that MakeDictionary registers.
    Services.SetOnFindRltnIdx([](const std::u16string& Name) { return Name == u"words" ? kDictionaryIdx : 0; });
    Services.SetOnCalcRltnHdl(
        [this](TCvxRltnIdx Idx) { return TRelationList::CalcRltnHdl(Services.SessionHdl(), Idx); });
  }
  void TearDown() override {
    // The table goes first, because its full-text index works with the dictionary.
    Table.reset();
    // The list was given a bare pointer, so the entry is removed before the dictionary is
    // destroyed. Tests that made no dictionary have no entry to remove.
    if (Dictionary) RelationList.RemoveRelation(TRelationList::CalcRltnHdl(Services.SessionHdl(), kDictionaryIdx));
    Dictionary.reset();
    // The amount matches the one registered in SetUp, and both tables are gone by now.
    GetPageManager().UnregisterClient(Services.SessionHdl(), 4 * 1024);
  }

  std::unique_ptr<TCvxBaseTable> MakeTable(const std::u16string& FileName, int16_t Level,
                                           const std::vector<std::pair<std::u16string, int8_t>>& Columns) {
    {
      // This object only writes the new file. It is closed and destroyed at the end of the block,
      // before a second object opens the same file.
      TCvxBaseTable Definition(&Services);
      Definition.SetLevel(Level);
      Definition.SetFileName(FileName);
      // The checks here are EXPECT, because ASSERT needs a function that returns void.
      for (const auto& [Name, Type] : Columns) EXPECT_EQ(Definition.AddColumn(Name, Type, 40, 0, u"", u""), 0);
      TCvxNamedDefs None;
      EXPECT_EQ(Definition.NewFile(FileSystem, None, None, None), 0) << Utf16ToUtf8(Services.LastErrorMsg());
      Definition.Close();
    }
    auto T = std::make_unique<TCvxBaseTable>(&Services);
    T->SetFileName(FileName);
    T->SetRights(15);
    EXPECT_EQ(T->Open(false), 0) << Utf16ToUtf8(Services.LastErrorMsg());
    EXPECT_EQ(T->Setup(false), 0);
    return T;
  }

  // The dictionary, registered as the session's relation "words".
  void MakeDictionary(int8_t WordType, bool Indexed) {
    // Every dictionary has level 6, whatever the level of the indexed table, so a test of level 5
    // varies only the index.
    Dictionary = MakeTable(u"words.cvxt", 6, {{u"Word", WordType}, {u"Id", ctRecordId}});
    if (Indexed) {
      ASSERT_GE(Dictionary->CreateUserIndex(u"ByWord", u"Word", false, 0, nullptr), 0);
    }
    RelationList.SetRelation(TRelationList::CalcRltnHdl(Services.SessionHdl(), kDictionaryIdx), Dictionary.get());
  }

  // jokes with a full-text index over Title and Text.
  void MakeIndexedTable(int16_t Level, int8_t WordType = ctWideString) {
    // The dictionary comes first, since the index names it and it must be found by then. In jokes
    // the columns are numbered Id 1, Title 2, Text 3, so in the index Title has mask bit 1 and
    // Text mask bit 2.
    MakeDictionary(WordType, true);
    Table = MakeTable(u"jokes.cvxt", Level, {{u"Id", ctRecordId}, {u"Title", ctString}, {u"Text", ctString}});
    ASSERT_EQ(Table->CreateFullTextIndex(u"ft", u"Title,Text", u"words", u"", nullptr, 0), 0)
        << Utf16ToUtf8(Services.LastErrorMsg());
  }

  TCvxFulltextIndex& Index() {
    // Full-text indexes are counted from 1. The cast to a reference throws std::bad_cast if the
    // index is of another class.
    return dynamic_cast<TCvxFulltextIndex&>(*Table->GetFullTextIndex(1)->Index);
  }

  void Append(const std::string& Title, const std::string& Text) {
    // The accessor lives for this one row. A failed ASSERT leaves only this helper, and the test
    // goes on.
    TCvxAccessor A(Table.get(), u"t");
    ASSERT_EQ(A.Append(), 0);
    A.SetAsStringA(2, Title, false);
    A.SetAsStringA(3, Text, false);
    ASSERT_EQ(A.Post(), 0) << Utf16ToUtf8(Services.LastErrorMsg());
  }
  void Edit(int32_t RecNo, const std::string& Title, const std::string& Text) {
    TCvxAccessor A(Table.get(), u"t");
    ASSERT_EQ(A.GotoRecord(RecNo), 0);
    ASSERT_EQ(A.Edit(), 0);
    A.SetAsStringA(2, Title, false);
    A.SetAsStringA(3, Text, false);
    ASSERT_EQ(A.Post(), 0) << Utf16ToUtf8(Services.LastErrorMsg());
  }
  // Record numbers are not stable across this call: the last row takes the number of the deleted
  // one.
  void Delete(int32_t RecNo) {
    TCvxAccessor A(Table.get(), u"t");
    ASSERT_EQ(A.GotoRecord(RecNo), 0);
    ASSERT_EQ(A.DeleteRecord(), 0);
  }

  // The records found, or the negative result.
  std::vector<int32_t> Hits(const std::u16string& Text, const TCvxColumnNoList& Columns = {}) {
    // The result starts with room for 0 records, so the loop below asks it for its size after the
    // search.
    TCvxFulltextResult Result(0);
    const int16_t R = Table->SearchFullText(Columns, Text, &Result, 0, nullptr);
    // An error becomes a list of one negative number, such as {-128}. Record numbers start at 1,
    // so it can't be mistaken for a hit.
    if (R < 0) return {R};
    std::vector<int32_t> Found;
    for (int32_t RecNo = 1; RecNo <= Result.MaxRecordCount(); ++RecNo)
      if (Result.IsIncluded(RecNo)) Found.push_back(RecNo);
    return Found;
  }

  struct TItem {
    int32_t RecNo, WordId, Count;
    uint64_t Mask;
    // Lets EXPECT_EQ compare whole lists of items.
    bool operator==(const TItem&) const = default;
  };
  // Every item of the word, in record order.
  std::vector<TItem> ItemsOf(const std::u16string& Word) {
    std::u16string Found;
    int32_t RecNo = 0;
    const int32_t WordId = Index().FindWord(Word, Found, RecNo);
    std::vector<TItem> All;
    std::vector<uint8_t> Item(Index().ItemSize(), 0);
    // The start key is record 0 of the word, which sorts before its first real item. NextItem then
    // overwrites the key with the next item until another word's id turns up. An unknown word has
    // no positive id and gives an empty list.
    TkqMemory::WriteInt32(Item.data(), 4, WordId);
    while (WordId > 0 && Index().NextItem(Item) && TkqMemory::ReadInt32(Item.data(), 4) == WordId) {
      // The count follows the record number and the word id, 4 bytes each. It is read as one byte
      // in items of 10 bytes and as two bytes in longer ones.
      const int32_t Count = Index().ItemSize() == 10 ? Item[8] : TkqMemory::ReadInt16(Item.data(), 8);
      All.push_back({TkqMemory::ReadInt32(Item.data(), 0), WordId, Count, Index().ItemMask(Item)});
    }
    return All;
  }
  int32_t DictionaryCount() { return Dictionary->RecordCount(); }

  // Declared before the tables, so it is destroyed after them; the references below point into it.
  TTestDatabase Db{1, 100, "cvxftindex"};
  const std::filesystem::path Path = Db.Folder.Path();
  TFaultFileSystem& FileSystem = Db.FileSystem;
  TCvxServices& Services = Db.Services;
  std::unique_ptr<TCvxBaseTable> Dictionary;
  std::unique_ptr<TCvxBaseTable> Table;
};

// The index has its storage and file name but is not opened, which is enough for its column,
// separator and mask settings.
std::unique_ptr<TCvxFulltextIndex> Unopened(TkqFileSystem& FS, TCvxServices& Services, int16_t Level) {
  auto Storage = std::make_unique<TCvxClientStorage>(GetPageManager(), FS, Services.SessionHdl(), nullptr);
  Storage->SetName(u"x!ft.cvxf");
  return std::make_unique<TCvxFulltextIndex>(u"ft", std::move(Storage), Level, &Services);
}

TEST_F(FTIndexTest, ItemSizeFollowsLevelAndColumnCount) {
  // At level 6 the mask grows with the columns: 8 fit in one byte, 8+1+1 = 10. From 9 on the count
  // takes two bytes, so 9 columns give 8+2+2 = 12, 17 give 8+2+4 = 14 and 33 give 8+2+8 = 18. At
  // level 5 the size stays 10.
  const struct {
    int16_t Level;
    int Columns;
    uint16_t ItemSize;
  } Cases[] = {{5, 9, 10}, {5, 64, 10}, {6, 1, 10}, {6, 8, 10}, {6, 9, 12}, {6, 16, 12}, {6, 17, 14}, {6, 33, 18},
               {6, 64, 18}};
  for (const auto& C : Cases) {
    auto Index = Unopened(FileSystem, Services, C.Level);
    // The list repeats column 1, as only its length matters for the size.
    Index->SetColumns(TCvxColumnNoList(static_cast<size_t>(C.Columns), 1));
    EXPECT_EQ(Index->ItemSize(), C.ItemSize) << C.Level << "/" << C.Columns;
  }
}

TEST_F(FTIndexTest, ColumnsAndSeparatorsOutsideTheLevelRaise117) {
  auto Index = Unopened(FileSystem, Services, 6);
  EXPECT_NO_THROW(Index->SetColumns(TCvxColumnNoList(64, 1)));
  try {
    Index->SetColumns(TCvxColumnNoList(65, 1));
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 117);
    EXPECT_NE(E.Message().find(u"Full-text > 64 columns"), std::u16string::npos);
  }
  // The refused list of 65 left the earlier one of 64 in place.
  EXPECT_EQ(Index->ColumnCount(), 64);
  auto Legacy = Unopened(FileSystem, Services, 5);
  try {
    Legacy->SetSeparators(u"abc");
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 117);
    EXPECT_NE(E.Message().find(u"Configurable separators"), std::u16string::npos);
  }
  EXPECT_EQ(Legacy->Separators(), CVX_FT_SEPARATORS_LEGACY);
  EXPECT_EQ(CVX_FT_SEPARATORS_LEGACY.size(), 34u);
  EXPECT_EQ(Index->SeparatorsW().size(), 73u);
  // The control character is dropped. SeparatorsW puts the fixed prefix before the rest, while
  // Separators returns the rest alone.
  Index->SetSeparators(u"abc\x05");
  EXPECT_EQ(Index->SeparatorsW(), CVX_FT_SEPARATOR_PREFIX + u"abc");
  EXPECT_EQ(Index->Separators(), u"abc");
}

TEST_F(FTIndexTest, MaskOfColumns) {
  auto Index = Unopened(FileSystem, Services, 6);
  // No columns means no limit, so all 64 bits are set and an item of any column matches.
  EXPECT_EQ(Index->CalcColumnMask({}), ~uint64_t{0});
}

TEST_F(FTIndexTest, InsertCountsEachWordOncePerRowWithItsColumnBit) {
  MakeIndexedTable(6);
  for (int i = 1; i <= 6; ++i) Append("title", "");
  Append("x", "apple, pear");
  // The word id is taken from the item itself, because the test doesn't fix which id a word gets.
  // Mask 2 is the second indexed column, Text.
  EXPECT_EQ(ItemsOf(u"apple"), (std::vector<TItem>{{7, ItemsOf(u"apple")[0].WordId, 1, 2}}));
  EXPECT_EQ(ItemsOf(u"pear"), (std::vector<TItem>{{7, ItemsOf(u"pear")[0].WordId, 1, 2}}));
  EXPECT_EQ(ItemsOf(u"title").size(), 6u);
  EXPECT_EQ(DictionaryCount(), 4);  // title, x, apple, pear
  EXPECT_EQ(Index().CalcColumnMask({3}), 2u);
  int32_t Count = 0, Wrong = 0;
  Index().CheckTree(Count, Wrong);
  // Six items for title, and one each for x, apple and pear: one per word and row.
  EXPECT_EQ(Count, 9);
  EXPECT_EQ(Wrong, 0);
}

TEST_F(FTIndexTest, UpdatesAndDeletesKeepTheItems) {
  MakeIndexedTable(6);
  Append("a", "apple apple banana");
  Append("b", "apple");
  Edit(1, "a", "apple banana");
  ASSERT_EQ(ItemsOf(u"apple").size(), 2u);
  // The count was 2 before the edit, so an edit that keeps the word still has to rewrite its item.
  EXPECT_EQ(ItemsOf(u"apple")[0].Count, 1);
  EXPECT_EQ(ItemsOf(u"banana")[0].Count, 1);
  Edit(1, "banana", "cherry");
  EXPECT_EQ(ItemsOf(u"banana")[0].Mask, 1u);  // moved to the first column
  EXPECT_EQ(ItemsOf(u"apple").size(), 1u);
  // Record 2 held the last remaining apple.
  Delete(2);
  EXPECT_TRUE(ItemsOf(u"apple").empty());
  std::u16string Word;
  int32_t RecNo = 0;
  EXPECT_GT(Index().FindWord(u"apple", Word, RecNo), 0);  // the dictionary keeps the word
  EXPECT_EQ(Hits(u"cherry"), std::vector<int32_t>{1});
}

TEST_F(FTIndexTest, DeletingMovesTheLastRowsWords) {
  MakeIndexedTable(6);
  Append("one", "apple");
  Append("two", "pear");
  Append("three", "plum");
  // Row 3 moves into the gap, so the item of plum must change its record number from 3 to 1, while
  // pear keeps 2.
  Delete(1);
  EXPECT_EQ(Hits(u"plum"), std::vector<int32_t>{1});
  EXPECT_EQ(Hits(u"pear"), std::vector<int32_t>{2});
  EXPECT_EQ(Hits(u"apple"), std::vector<int32_t>{});
}

TEST_F(FTIndexTest, SearchTexts) {
  MakeIndexedTable(6);
  Append("apple", "pear");   // 1
  Append("apple", "");       // 2
  Append("", "pear peer");   // 3
  Append("pearl", "apples");  // 4
  Append("plum", "");        // 5
  // A space or comma asks for both words, + or / for either, and - excludes. A text with
  // exclusions alone starts from all rows: -apple gives 3, 4 and 5, since apples in row 4 is
  // another word. The * also stands for no letter, so p?ar* finds pear and pearl, while ? stands
  // for exactly one.
  const struct {
    const char16_t* Text;
    std::vector<int32_t> Hits;
  } Cases[] = {
      {u"apple pear", {1}},
      {u"apple,pear", {1}},
      {u"apple+pear", {1, 2, 3}},
      {u"apple/pear", {1, 2, 3}},
      {u"+apple", {1, 2}},
      {u"-apple", {3, 4, 5}},
      {u"-apple -plum", {3, 4}},
      {u"pear -apple", {3}},
      {u"app*", {1, 2, 4}},
      {u"p?ar", {1, 3}},
      {u"p?ar*", {1, 3, 4}},
      {u"APPLE", {1, 2}},
      {u"p??r", {1, 3}},
      {u"p*", {1, 3, 4, 5}},
      {u"nothing", {}},
      {u"", {}},
      {u"  ", {}},
  };
  for (const auto& C : Cases) EXPECT_EQ(Hits(C.Text), C.Hits) << Utf16ToUtf8(C.Text);
}

TEST_F(FTIndexTest, SearchTextWithoutItsWordIsCode128) {
  MakeIndexedTable(6);
  Append("apple", "");
  // A leading + before a word is allowed, but each operator here lacks a word it needs. The result
  // is the negated error code.
  for (const char16_t* Text : {u"-", u"apple -", u"apple+", u"+", u",apple", u"apple,,pear", u"--apple"}) {
    EXPECT_EQ(Hits(Text), std::vector<int32_t>{-128}) << Utf16ToUtf8(Text);
    EXPECT_EQ(Services.LastErrorCode(), 128);
  }
}

TEST_F(FTIndexTest, ColumnsLimitTheSearchFromLevelSix) {
  MakeIndexedTable(6);
  Append("apple", "pear");
  // Column 3 is the table's number for Text, and apple stands only in Title.
  EXPECT_EQ(Hits(u"apple", {3}), std::vector<int32_t>{});
  EXPECT_EQ(Hits(u"pear", {3}), std::vector<int32_t>{1});
  EXPECT_EQ(Hits(u"apple", {2, 3}), std::vector<int32_t>{1});
}

TEST_F(FTIndexTest, LevelFiveCountsEveryColumn) {
  MakeIndexedTable(5);
  Append("apple", "pear");
  EXPECT_EQ(Index().ItemSize(), 10);
  EXPECT_EQ(ItemsOf(u"apple")[0].Mask, ~uint64_t{0});
  EXPECT_EQ(Hits(u"apple pear"), std::vector<int32_t>{1});
  // Level 5 items don't record the column, so a search limited to columns is refused instead of
  // answered too widely.
  EXPECT_EQ(Hits(u"apple", {3}), std::vector<int32_t>{-117});
}

TEST_F(FTIndexTest, BookmarkFormListsEachRecordOnce) {
  MakeIndexedTable(6);
  Append("apple", "pear");
  Append("pear", "");
  Append("plum", "");
  std::vector<int32_t> Bookmarks;
  std::vector<int16_t> Ranks;
  Index().Search(u"apple+pear", 0, Bookmarks, &Ranks);
  // Record 1 has both words and is still listed once.
  EXPECT_EQ(Bookmarks, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(Ranks, (std::vector<int16_t>{1, 1}));
  Bookmarks.clear();
  Index().Search(u"pear apple", 0, Bookmarks, nullptr);
  EXPECT_EQ(Bookmarks, std::vector<int32_t>{1});
}

TEST_F(FTIndexTest, WithoutAutoInsertUnknownWordsAreNotIndexed) {
  MakeIndexedTable(6);
  Append("apple", "");
  Index().SetAutoInsert(false);
  // apple is already in the dictionary and gets its item, while pear is neither added nor indexed.
  Append("apple", "pear");
  EXPECT_EQ(Hits(u"apple"), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(Hits(u"pear"), std::vector<int32_t>{});
  EXPECT_EQ(DictionaryCount(), 1);
}

TEST_F(FTIndexTest, AnsiDictionaryWorksAlike) {
  MakeIndexedTable(6, ctString);
  Append("apple", "pear");
  Append("peer", "");
  // Matches pear in row 1 and peer in row 2.
  EXPECT_EQ(Hits(u"p??r"), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(Hits(u"p?ar"), std::vector<int32_t>{1});
  EXPECT_EQ(Hits(u"apple -peer"), std::vector<int32_t>{1});
}

TEST_F(FTIndexTest, ReopenedFileKeepsItsDefinitionAndItems) {
  MakeIndexedTable(6);
  // Set before the first row, so that "apple,pear" is stored as one word. The search at the end
  // finds it only if the separators were read back from the file.
  Index().SetSeparators(u" ;");
  Append("apple,pear", "");
  Index().Flush();
  Index().Close();
  ASSERT_TRUE(Table->CheckFullTextIndexOpen(1)) << Utf16ToUtf8(Services.LastErrorMsg());
  EXPECT_EQ(Index().Separators(), u" ;");
  EXPECT_EQ(Index().DictionaryName(), u"words");
  EXPECT_EQ(Index().Columns(), (TCvxColumnNoList{2, 3}));
  EXPECT_EQ(Hits(u"apple,pear"), std::vector<int32_t>{1});  // "," is no separator now
}

TEST_F(FTIndexTest, RebuildIndexesEveryRow) {
  MakeIndexedTable(6);
  Append("apple", "");
  Append("pear", "apple");
  ASSERT_EQ(Table->RefreshFullTextIndex(1, nullptr, 0), 0);
  EXPECT_EQ(Hits(u"apple"), (std::vector<int32_t>{1, 2}));
  // The rebuild reuses the words already in the dictionary, so their number stays 2.
  EXPECT_EQ(DictionaryCount(), 2);
}

TEST_F(FTIndexTest, DamagedFileIsCode28) {
  std::filesystem::path File = Path / "bad.cvxf";
  { std::FILE* F = std::fopen(File.c_str(), "wb"); std::fputs("not an index", F); std::fclose(F); }
  auto Storage = std::make_unique<TCvxClientStorage>(GetPageManager(), FileSystem, Services.SessionHdl(), nullptr);
  Storage->SetName(u"bad.cvxf");
  TCvxFulltextIndex Index(u"ft", std::move(Storage), 6, &Services);
  // Open reports the damage by its return value and the session's last error, not by an exception.
  EXPECT_EQ(Index.Open(), -28);
  EXPECT_FALSE(Index.IsOpen());
  EXPECT_NE(Services.LastErrorMsg().find(u"bad.cvxf"), std::u16string::npos);
}

TEST_F(FTIndexTest, DictionaryWithoutWordIndexIsRefused) {
  MakeDictionary(ctWideString, false);
  auto Index = Unopened(FileSystem, Services, 6);
  try {
    // The index takes ownership of the accessor. This refusal is a std::runtime_error, unlike the
    // ECvxEngine raised for bad columns.
    Index->SetDictionaryAccessor(std::make_unique<TCvxAccessor>(Dictionary.get(), u"d"));
    FAIL();
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "Full-text index needs index on keyword column in dictionary table");
  }
}

}  // namespace
