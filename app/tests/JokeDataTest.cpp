// The joke tables, the sample database, the category filter and the
// per-category counts, on real tables in a temporary folder.
#include <gtest/gtest.h>

#include <map>

#include "AppTestSupport.h"
#include "app/JokeFilter.h"
#include "app/SampleJokes.h"
#include "testing/QtTestApp.h"

namespace {

// The jokes per category, counted by a walk along the index TIP.
std::map<QString, int32_t> Counted(const std::u16string& DatabaseName) {
  // The table is tied to its database by name alone; the callers keep a TOpenDatabase of that name
  // alive during the walk.
  TCvxTable table;
  SetUpJokeTable(table, DatabaseName, JOKE_TABLE);
  table.SetIndexName(JOKE_INDEX);
  table.Open();
  std::map<QString, int32_t> counts;
  // A category met for the first time starts at 0 in the map, so its first joke makes it 1 and a
  // category without jokes has no entry.
  for (table.First(); !table.Eof(); table.Next()) ++counts[JokeTip(table)];
  return counts;
}

// A database component on a folder, open for its scope.
struct TOpenDatabase {
  explicit TOpenDatabase(const std::u16string& Folder) {
    Db.SetDatabaseName(u"Checked");
    Db.SetLocation(Folder);
    Db.Open();
  }
  TCvxDatabase Db;
};

TEST(JokeData, TheCategoryListsHoldTheSameTwentyNineNames) {
  ASSERT_EQ(JokeCategories().size(), CATEGORY_COUNT);
  EXPECT_EQ(FilterCategories().mid(0, 5), QStringList({"Abszolút viccek", "Állatos viccek", "Általános viccek",
                                                        "Anyós viccek", "Arisztokrata viccek"}));
  // The lists hold the same names in a different order, so copies are sorted before they are
  // compared.
  QStringList a = JokeCategories(), b = FilterCategories();
  a.sort();
  b.sort();
  EXPECT_EQ(a, b);
  EXPECT_EQ(JokeCategoryItems().last(), "Egyb1");
  for (const QString& name : JokeCategories()) EXPECT_LE(name.size(), TIP_SIZE) << name.toStdString();
}

TEST(JokeData, TheSampleJokesNameTheirHeroAndKeepNoPlaceholder) {
  for (const auto& [tip, text] : SampleJokes()) {
    EXPECT_FALSE(text.contains('%')) << text.toStdString();
    // A joke may open with a dialogue dash instead of a capital. Reading at(0) also relies on each
    // text being non-empty.
    EXPECT_TRUE(text.at(0).isUpper() || text.startsWith(QStringLiteral("–"))) << text.toStdString();
  }
  // These two neighbours show both forms of the hero's name: "Az anyós" with a capital article at
  // the start of a sentence, "az anyós" in lower case within one.
  EXPECT_TRUE(SampleJokes()[15].second.startsWith("Az anyós elmegy")) << SampleJokes()[15].second.toStdString();
  EXPECT_TRUE(SampleJokes()[16].second.startsWith("– Miért visz az anyós létrát")) << SampleJokes()[16].second.toStdString();
}

TEST(JokeData, TheSampleDatabaseHoldsEveryCategoryAndOpensAgain) {
  TTempFolder folder("sample");
  const std::u16string where = folder.Dir(u"work");
  const int32_t added = CreateSampleDatabase(where);
  EXPECT_GE(added, 300);
  EXPECT_LE(added, 600);
  EXPECT_EQ(CreateSampleDatabase(where), 0);  // a second start keeps the jokes
  TOpenDatabase open(where);
  const std::map<QString, int32_t> counts = Counted(open.Db.DatabaseName());
  EXPECT_EQ(counts.size(), CATEGORY_COUNT);
  int32_t total = 0;
  for (const QString& name : JokeCategories()) {
    // The count() test turns a missing category into 0, so the failure names it; at() alone would
    // throw and end the test at the first gap.
    EXPECT_GT(counts.count(name) ? counts.at(name) : 0, 0) << name.toStdString();
    total += counts.count(name) ? counts.at(name) : 0;
  }
  // The sum runs over the listed categories only, so it equals the number added just when no joke
  // sits under another name.
  EXPECT_EQ(total, added);
  TCvxTable jokes;
  SetUpJokeTable(jokes, open.Db.DatabaseName(), JOKE_TABLE);
  jokes.SetIndexName(JOKE_INDEX);
  jokes.Open();
  jokes.First();
  EXPECT_EQ(JokeTip(jokes), "Abszolút viccek");  // category order through the index
  EXPECT_FALSE(JokeText(jokes).isEmpty());
  TCvxTable selection;
  // The selection table must exist beside the jokes from the start, and be empty.
  SetUpJokeTable(selection, open.Db.DatabaseName(), JOKE_TMP_TABLE);
  selection.Open();
  EXPECT_EQ(selection.RecordCount(), 0);
}

TEST(JokeData, TheFilterTextQuotesTheCategory) {
  // Blanks around the operator and the category are dropped and single spaces put around the
  // operator. An apostrophe is doubled so that it cannot end the quoted text: O'Brien becomes
  // 'O''Brien'.
  struct {
    const char* Operator;
    const char* Category;
    const char* Text;
  } cases[] = {
      {"=", "Faviccek", "TIP = 'Faviccek'"},
      {" <> ", " Skót viccek ", "TIP <> 'Skót viccek'"},
      {">=", "O'Brien", "TIP >= 'O''Brien'"},
      {"=", "'); DROP", "TIP = '''); DROP'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JokeFilterText(QString::fromUtf8(c.Operator), QString::fromUtf8(c.Category)), QString::fromUtf8(c.Text));
}

TEST(JokeData, TheFilterShowsTheJokesOfItsConditionAndARefusedOneKeepsTheView) {
  TTempFolder folder("filter");
  TJokeList jokes;
  AddJokes(jokes, "Faviccek", 4);
  AddJokes(jokes, "Katona viccek", 3);
  AddJokes(jokes, "Orvos viccek", 2);
  AddJokes(jokes, "O'Brien", 1);
  WriteJokes(folder.Dir(), jokes);
  TOpenDatabase open(folder.Dir());
  TCvxTable table;
  SetUpJokeTable(table, open.Db.DatabaseName(), JOKE_TABLE);
  table.SetIndexName(JOKE_INDEX);
  table.Open();
  TJokeFilter filter(table);
  // In index order the table holds Faviccek 4, Katona 3, O'Brien 1 and Orvos 2, ten in all. So
  // "<=" Katona gives 4 + 3 = 7 and ">" Katona gives 1 + 2 = 3. An unknown category is no error
  // and shows nothing.
  struct {
    const char* Operator;
    const char* Category;
    int32_t Count;
  } cases[] = {{"=", "Faviccek", 4}, {"<>", "Faviccek", 6}, {"<", "Katona viccek", 4}, {"<=", "Katona viccek", 7},
               {">", "Katona viccek", 3}, {">=", "Orvos viccek", 2}, {"=", "O'Brien", 1}, {"=", "Nincs ilyen", 0}};
  for (const auto& c : cases) {
    // Each condition replaces the one before it, with no SwitchOff in between.
    filter.SwitchOn(c.Operator, QString::fromUtf8(c.Category));
    EXPECT_TRUE(filter.On());
    EXPECT_EQ(table.RecordCount(), c.Count) << c.Operator << " " << c.Category;
  }
  filter.SwitchOn("=", "Faviccek");
  // Moves off the first record, so the refusals below meet a view that is already in use.
  table.Next();
  // The third operator would add a condition of its own if it were pasted into the filter text; it
  // has to be refused like the unknown ones and the empty one.
  for (const char* bad : {"==", "LIKE", "= 'x' OR TIP", ""}) {
    EXPECT_THROW(filter.SwitchOn(bad, "Katona viccek"), EDatabaseError) << bad;
    EXPECT_TRUE(filter.On());
    EXPECT_EQ(table.RecordCount(), 4);
    EXPECT_EQ(JokeTip(table), "Faviccek");
  }
  filter.SwitchOff();
  EXPECT_FALSE(filter.On());
  EXPECT_EQ(table.RecordCount(), 10);
}

TEST(JokeData, AFilterTheTableRefusesLeavesItAsItWas) {
  TTempFolder folder("refused");
  TOpenDatabase open(folder.Dir());
  TCvxTable other;  // a table without a category
  SetUpJokeTable(other, open.Db.DatabaseName(), u"Mas");
  other.FieldDefsCvx().Add(u"NEV", CvxDataSet::dtString, 20);
  other.CreateTable();
  other.Open();
  for (const char16_t* name : {u"egy", u"kettő"}) {
    other.Append();
    other.FieldByName(u"NEV").SetAsString(name);
    other.Post();
  }
  TJokeFilter filter(other);
  // The operator is valid here; the refusal comes from the table, which has no TIP field. The
  // filter text must be empty again afterwards and both rows visible.
  EXPECT_THROW(filter.SwitchOn("=", "Faviccek"), EDatabaseError);
  EXPECT_FALSE(filter.On());
  EXPECT_TRUE(other.FilterW().empty());
  EXPECT_EQ(other.RecordCount(), 2);
}

}  // namespace
