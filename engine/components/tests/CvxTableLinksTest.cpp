// Master/detail by field values, the link text of the engine's link model,
// the word filter over a full-text index, full-text index upkeep and
// restructuring a table, over real tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "CvxComponentTestUtil.h"
#include "engine/components/CvxQuery.h"
#include "platform/rtl/Unicode.h"
#include "testing/TestFiles.h"

using namespace CvxComponentTest;

namespace {

// Walks the whole data set as it is currently filtered and leaves the cursor at the end. A set
// drops order and duplicates, so tests that care about the number check RecordCount too.
std::set<std::string> Titles(TCvxDataSet& T) {
  std::set<std::string> S;
  for (T.First(); !T.Eof(); T.Next()) S.insert(Utf16ToUtf8(T.FieldByName(u"Title").AsString()));
  return S;
}

// A null Category pointer leaves the field unset, so the record is stored with a null category.
void AddJoke(TCvxTable& T, const std::u16string& Title, const int32_t* Category) {
  T.Append();
  T.FieldByName(u"Title").SetAsString(Title);
  if (Category) T.FieldByName(u"Category").SetAsInteger(*Category);
  T.Post();
}

// Every file under Folder with its bytes, but for the lock files.
std::map<std::string, std::string> FilesUnder(const std::filesystem::path& Folder) {
  // Keys are paths relative to Folder, so two snapshots of the same folder can be compared file by
  // file.
  std::map<std::string, std::string> Files;
  for (const auto& Entry : std::filesystem::recursive_directory_iterator(Folder))
    if (Entry.is_regular_file() && Entry.path().extension() != ".cvxl")
      Files[Entry.path().lexically_relative(Folder).string()] = ReadTestFile(Entry.path());
  return Files;
}

}  // namespace

TEST(CvxTableLinks, DetailFiltersOnEveryMasterFieldAndQuotesTheValues) {
  TJokeDb D;
  auto Jokes = D.Table();
  DefineJokes(*Jokes);
  Jokes->CreateTable();
  Jokes->Open();
  const int32_t One = 1, Two = 2;
  AddJoke(*Jokes, u"O'Brien", &One);
  AddJoke(*Jokes, u"O'Brien", &Two);
  AddJoke(*Jokes, u"Plain", &One);
  AddJoke(*Jokes, u"Nobody", nullptr);
  Jokes->Close();
  // The master is a query: no engine link, so the detail filters by fields.
  auto Master = std::make_unique<TCvxQuery>();
  Master->SetDatabaseName(D.Db.DatabaseName());
  Master->SetSQL({u"SELECT Id, Category, Title FROM Datas ORDER BY Id"});
  Master->Open();
  TDataSource Source;
  Source.SetDataSet(Master.get());
  // No detail fields are named, so the same names are used on both sides. The space after the
  // semicolon must not become part of the field name.
  Jokes->MasterFields = u"Category; Title";
  Jokes->SetMasterSource(&Source);
  Jokes->Open();
  // One entry for each master record in Id order. The first two show the same title, so only the
  // count of 1 proves that Category is compared too: by title alone both would find 2. The last
  // has a null category, which must match the detail's null.
  const struct {
    std::set<std::string> Titles;
    int32_t Count;
  } Rows[] = {{{"O'Brien"}, 1}, {{"O'Brien"}, 1}, {{"Plain"}, 1}, {{"Nobody"}, 1}};
  for (const auto& R : Rows) {
    EXPECT_EQ(Titles(*Jokes), R.Titles);
    EXPECT_EQ(Jokes->RecordCount(), R.Count);
    // The step to the next master record filters the detail anew for the next round of the loop.
    Master->Next();
  }
  EXPECT_EQ(Jokes->GetMasterFields(), u"Category; Title");
  // Without a master the filter is lifted and all four rows are back.
  Jokes->SetMasterSource(nullptr);
  EXPECT_EQ(Jokes->RecordCount(), 4);
  // A source showing the detail itself would make the table its own master, which is refused.
  TDataSource Own;
  Own.SetDataSet(Jokes.get());
  EXPECT_THROW(Jokes->SetMasterSource(&Own), EDatabaseError);
}

TEST(CvxTableLinks, LinkTextNamesTablesAndDollarFields) {
  // The folder and the extension fall away from the table name, the quotes from the field name,
  // each name gets a dollar sign, and the semicolons turn into commas.
  EXPECT_EQ(TCvxTable::LinkText(u"data/Jokes.dat", u"Cat; \"Kind\"", u"Cats", u"No;Sub"),
            u"$Jokes[$Cat,$Kind]=$Cats[$No,$Sub]");
  // The extension is recognized in capitals too. Without master fields the brackets stay, but
  // empty.
  EXPECT_EQ(TCvxTable::LinkText(u"Jokes", u"Rel", u"Keys.DAT", u""), u"$Jokes[$Rel]=$Keys[]");
}

TEST(CvxTableLinks, WordFilterAloneAndWithAConditionFilter) {
  TJokeDb D;
  auto T = D.Table();
  DefineJokes(*T);
  T->CreateTable();
  T->Open();
  const int32_t One = 1, Two = 2;
  AddJoke(*T, u"piros alma", &One);
  AddJoke(*T, u"zöld alma", &Two);
  AddJoke(*T, u"piros körte", &One);
  auto Words = D.Table(u"WordList");  // the dictionary of the index
  Words->FieldDefsCvx().Add(u"Word", CvxDataSet::dtWideString, 40);
  Words->FieldDefsCvx().Add(u"Id", CvxDataSet::dtAutoInc);
  Words->IndexDefs().push_back({u"ByWord", u"Word", u"", u"", 0});
  Words->CreateTable();
  // The dictionary table must exist before this call, which names the index, the indexed field and
  // the dictionary in that order.
  T->AddFulltextIndex2(u"words", u"Title", u"WordList", u"");
  ASSERT_EQ(T->FulltextIndexDefs().Count(), 1);
  T->FulltextIndexName = u"words";
  // The word filter works together with Filtered: the first list is read only after both have been
  // set.
  T->SetWordFilter(u"alma");
  T->SetFiltered(true);
  EXPECT_EQ(Titles(*T), (std::set<std::string>{"piros alma", "zöld alma"}));
  // Both filters must pass. The word leaves the first two jokes, and the condition keeps only the
  // one with category 1.
  T->SetFilterText(u"Category = 1");
  EXPECT_EQ(Titles(*T), (std::set<std::string>{"piros alma"}));
  // An empty word removes the word filter alone. The condition stays in force and now lets both
  // jokes of category 1 through.
  T->SetWordFilter(u"");
  EXPECT_EQ(Titles(*T), (std::set<std::string>{"piros alma", "piros körte"}));
  T->SetFiltered(false);
  EXPECT_EQ(Titles(*T).size(), 3u);
  T->UpdateFulltextIndex(u"words");
  // An unknown name raises and leaves the real index alone, which the next line then deletes.
  EXPECT_THROW(T->DeleteFulltextIndex(u"nope"), EDatabaseError);
  T->DeleteFulltextIndex(u"words");
  // Reopening reads the definitions from the table again, so -1 shows that the index is gone from
  // the table and not just from the list in memory.
  T->Close();
  T->Open();
  EXPECT_EQ(T->FulltextIndexDefs().IndexOf(u"words"), -1);
}

TEST(CvxTableLinks, AlterTableAddsAColumnAndKeepsTheRows) {
  TJokeDb D;
  auto T = D.Jokes(5);
  // The definitions of the open table already describe its present columns. Adding one to them
  // asks for the old columns plus Stars.
  T->FieldDefsCvx().Add(u"Stars", CvxDataSet::dtSmallInt);
  T->AlterTable();
  ASSERT_TRUE(T->Active());
  ASSERT_NE(T->FindField(u"Stars"), nullptr);
  EXPECT_EQ(T->RecordCount(), 5);
  // Writing into the new column and reading it after a reopen shows that it was really stored, and
  // the title shows that the old data still stands in its own column.
  T->Last();
  T->Edit();
  T->FieldByName(u"Stars").SetAsInteger(4);
  T->Post();
  T->Close();
  T->Open();
  T->Last();
  EXPECT_EQ(T->FieldByName(u"Stars").AsInteger(), 4);
  EXPECT_EQ(Utf16ToUtf8(T->FieldByName(u"Title").AsString()), "Joke 5");
  // A definition the engine cannot take is refused before the table changes.
  T->FieldDefsCvx().Add(u"Mood", CvxDataSet::dtEnum).SetSpecification(u"");
  EXPECT_THROW(T->AlterTable(), EDatabaseError);
  // After the refusal the table is still open with its five rows.
  EXPECT_TRUE(T->Active());
  EXPECT_EQ(T->RecordCount(), 5);
  T->Close();
  EXPECT_THROW(T->RepairTable(), EDatabaseError);
}

struct TModelCase {
  const char* Name;
  const char16_t* DetailFields;
};

TEST(CvxTableLinks, LinkModelBetweenTwoEngineTablesWithAndWithoutNamedFields) {
  // Both cases expect the same rows. With empty DetailFields the table has to find the link to
  // Cats on its own, and in the other the link field is named.
  for (const TModelCase& C : {TModelCase{"link model", u""}, TModelCase{"named link field", u"Cat"}}) {
    SCOPED_TRACE(C.Name);
    TJokeDb D;
    auto Cats = D.Table(u"Cats");
    Cats->FieldDefsCvx().Add(u"Id", CvxDataSet::dtAutoInc);
    Cats->FieldDefsCvx().Add(u"Name", CvxDataSet::dtWideString, 20);
    Cats->CreateTable();
    auto Jokes = D.Table();
    Jokes->FieldDefsCvx().Add(u"Title", CvxDataSet::dtWideString, 20);
    // The specification of a link field names the table it points to, which is why Cats is created
    // first.
    Jokes->FieldDefsCvx().Add(u"Cat", CvxDataSet::dtLink).SetSpecification(u"Cats");
    Jokes->CreateTable();
    Cats->Open();
    for (const char16_t* N : {u"vicc", u"anekdota"}) {
      Cats->Append();
      Cats->FieldByName(u"Name").SetAsString(N);
      Cats->Post();
    }
    Jokes->Open();
    for (int32_t i = 1; i <= 5; ++i) {
      Jokes->Append();
      Jokes->FieldByName(u"Title").SetAsString(u"j" + Utf8ToUtf16(std::to_string(i)));
      // Links the joke to a row of Cats by number: jokes 1 to 3 to vicc, the first, and jokes 4
      // and 5 to anekdota, the second.
      Jokes->SetLinkData(Jokes->FieldByName(u"Cat"), i <= 3 ? 1 : 2);
      Jokes->Post();
    }
    TDataSource Source;
    Source.SetDataSet(Cats.get());
    Jokes->DetailFields = C.DetailFields;
    Jokes->SetMasterSource(&Source);
    Cats->First();
    EXPECT_EQ(Jokes->RecordCount(), 3);
    // The rows are linked by the engine and not by comparing field values, so no master fields are
    // reported.
    EXPECT_EQ(Jokes->GetMasterFields(), u"");
    Cats->Next();
    EXPECT_EQ(Titles(*Jokes), (std::set<std::string>{"j4", "j5"}));
    // Only the title is set. The new joke still belongs to the master's current row, because the
    // link is filled in while the detail is linked.
    Jokes->Append();
    Jokes->FieldByName(u"Title").SetAsString(u"új");
    Jokes->Post();
    EXPECT_EQ(Titles(*Jokes), (std::set<std::string>{"j4", "j5", "új"}));  // linked by the engine
    Jokes->SetMasterSource(nullptr);
    EXPECT_EQ(Jokes->RecordCount(), 6);
    // With the master gone all rows show again, so the new joke must be found before its link can
    // be read. The 2 is the number of anekdota.
    ASSERT_TRUE(Jokes->Locate(u"Title", {std::u16string(u"új")}, 0));
    EXPECT_EQ(Jokes->GetLinkData(Jokes->FieldByName(u"Cat")), 2);
  }
}

TEST(CvxTableLinks, AddFulltextIndexMakesTheKeywordTableAndTheGivenRelationColumn) {
  TJokeDb D;
  auto T = D.Table();
  T->SetTableLevel(4);
  T->FieldDefsCvx().Add(u"Id", CvxDataSet::dtAutoInc);
  T->FieldDefsCvx().Add(u"Title", CvxDataSet::dtString, 40);
  T->CreateTable();
  T->Open();
  for (const char16_t* Title : {u"piros alma", u"zold alma", u"piros korte"}) {
    T->Append();
    T->FieldByName(u"Title").SetAsString(Title);
    T->Post();
  }
  T->Close();
  // The keyword table's name is left empty, so one is made and called after the table:
  // Datas_Keywords. The index is added while the table is closed.
  T->AddFulltextIndex(u"Title", u"Words", u"", 0);
  EXPECT_FALSE(T->Active());  // the open state is kept
  auto Keywords = D.Table(u"Datas_Keywords");
  EXPECT_TRUE(Keywords->Exists());
  T->Open();
  TCvxFieldDef* Words = T->FieldDefsCvx().Find(u"Words");
  ASSERT_NE(Words, nullptr);
  EXPECT_EQ(Words->DataTypeCvx(), CvxDataSet::dtRelation);
  // The relation column was named Words by the caller, so no column called RelationField may
  // appear beside it.
  EXPECT_EQ(T->FieldDefsCvx().Find(u"RelationField"), nullptr);
  EXPECT_EQ(T->RecordCount(), 3);
  Keywords->Open();
  // The rows that existed before the index was added have been indexed as well.
  EXPECT_GT(Keywords->RecordCount(), 0);
}

TEST(CvxTableLinks, KeywordTableSchemeFiltersByWords) {
  TJokeDb D;
  // Here the keyword table is made by hand. It comes before the main table because the relation
  // field Words names it in its specification.
  auto Keywords = D.Table(u"Datas_Keywords");
  Keywords->SetTableLevel(3);
  Keywords->FieldDefsCvx().Add(u"Keyword", CvxDataSet::dtString, 40, true);
  Keywords->FieldDefsCvx().Add(u"Frequency", CvxDataSet::dtSmallInt);
  Keywords->FieldDefsCvx().Add(u"RecordId", CvxDataSet::dtAutoInc, 0, true);
  Keywords->CreateTable();
  auto T = D.Table();
  T->SetTableLevel(3);
  T->FieldDefsCvx().Add(u"Id", CvxDataSet::dtAutoInc);
  T->FieldDefsCvx().Add(u"Category", CvxDataSet::dtInteger);
  T->FieldDefsCvx().Add(u"Title", CvxDataSet::dtString, 40);
  T->FieldDefsCvx().Add(u"Words", CvxDataSet::dtRelation).SetSpecification(u"Datas_Keywords");
  T->CreateTable();
  T->Open();
  const int32_t One = 1, Two = 2;
  AddJoke(*T, u"piros alma", &One);
  AddJoke(*T, u"zold alma", &Two);
  AddJoke(*T, u"piros korte", &One);
  Keywords->Open();
  // The link is a plain pointer and Keywords keeps the ownership, so the table must stay alive as
  // long as it is set here.
  T->FullTextTable = Keywords.get();
  // Fills the keyword table from the titles. The jokes were added before the two tables were
  // connected, so the words are gathered by this call.
  T->UpdateFulltextIndex(u"Title", u"Words", u"", 0);
  EXPECT_GT(Keywords->RecordCount(), 0);
  T->SetWordFilter(u"alma");
  T->SetFiltered(true);
  EXPECT_EQ(Titles(*T), (std::set<std::string>{"piros alma", "zold alma"}));
  T->SetFilterText(u"Category = 1");
  EXPECT_EQ(Titles(*T), (std::set<std::string>{"piros alma"}));
  // In this scheme the words are looked up in the keyword table. Without one, setting a word
  // filter raises at once and does not quietly pass every row.
  T->FullTextTable = nullptr;
  EXPECT_THROW(T->SetWordFilter(u"piros"), EDatabaseError);  // no keyword table
}

// A full-text refresh inside a transaction is refused with the engine's
// error 183, through the table's call and through an SQL statement alike,
// before it touches a file: every file keeps its bytes, and after the
// rollback the rows and the word filter's answer are those from before.
TEST(CvxTableLinks, AFullTextRefreshInsideATransactionIsRefusedAndChangesNoFile) {
  const struct {
    const char* Name;
    std::function<void(TJokeDb&, TCvxTable&)> Refresh;
  } Cases[] = {
      {"the table's call", [](TJokeDb&, TCvxTable& T) { T.UpdateFulltextIndex(u"words"); }},
      {"an SQL statement", [](TJokeDb& D, TCvxTable&) { D.Db.Execute(u"UPDATE FULLTEXTINDEX Datas.words"); }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TJokeDb D;
    auto T = D.Table();
    DefineJokes(*T);
    T->CreateTable();
    T->Open();
    const int32_t One = 1, Two = 2;
    AddJoke(*T, u"piros alma", &One);
    AddJoke(*T, u"zöld körte", &Two);
    auto Words = D.Table(u"WordList");
    Words->FieldDefsCvx().Add(u"Word", CvxDataSet::dtWideString, 40);
    Words->FieldDefsCvx().Add(u"Id", CvxDataSet::dtAutoInc);
    Words->IndexDefs().push_back({u"ByWord", u"Word", u"", u"", 0});
    Words->CreateTable();
    T->AddFulltextIndex2(u"words", u"Title", u"WordList", u"");
    T->FulltextIndexName = u"words";
    // Asks the index for alma and then takes the filter off again, so the plain listings after it
    // see every row.
    const auto Found = [&] {
      T->SetWordFilter(u"alma");
      T->SetFiltered(true);
      const std::set<std::string> S = Titles(*T);
      T->SetFiltered(false);
      T->SetWordFilter(u"");
      return S;
    };
    // The rows before the transaction, which the rollback at the end has to bring back.
    const std::set<std::string> Rows = Titles(*T);
    ASSERT_EQ(Found(), (std::set<std::string>{"piros alma"}));
    D.Db.StartTransaction();
    // The insert comes before the snapshot on purpose: whatever it writes is already in Before, so
    // a difference later can only come from the refresh.
    AddJoke(*T, u"sárga alma", &One);
    const auto Before = FilesUnder(D.Folder.Path());
    try {
      C.Refresh(D, *T);
      // ADD_FAILURE notes the failure and goes on, so the transaction is still rolled back below.
      ADD_FAILURE() << "the refresh ran";
    } catch (const ECorvoDBError& E) {
      // The reason is compared without its sign.
      EXPECT_EQ(std::abs(E.Reason), 183) << E.what();
    }
    // An empty text means that no file differs between the two snapshots.
    EXPECT_EQ(ChangedFiles(Before, FilesUnder(D.Folder.Path())), "");
    D.Db.Rollback();
    // The open table has to read its records again after the rollback, which took back sárga alma.
    T->Refresh();
    EXPECT_EQ(Titles(*T), Rows);
    // A leftover of the rolled back joke in the index would add sárga alma to this answer.
    EXPECT_EQ(Found(), (std::set<std::string>{"piros alma"}));
  }
}
