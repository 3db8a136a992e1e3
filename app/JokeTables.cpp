/*
 * Holds the category list in its three orders and creates, sets up, reads and fills the joke
 * tables. One constant array feeds the three list functions, so a category is entered once with
 * its menu item and its filter place. EnsureJokeTables needs an open database and runs
 * CreateIfMissing for both tables; AppendJoke then writes records through the same field names.
 */
#include "JokeTables.h"

namespace {

struct TCategory {
  const char* Name;
  const char* Item;  // the maintenance window's menu item
  // The places must be a permutation of 1 to CATEGORY_COUNT: a repeated one would overwrite a name
  // and leave another entry empty, and one outside the range would index past the list.
  int FilterPlace;  // 1-based place in the filter window's combo box
};

// Row order is the menu order, and names and items share it, so an index into one list fits the
// other. A new category also needs a higher CATEGORY_COUNT, or the array does not compile.
constexpr TCategory CATEGORIES[CATEGORY_COUNT] = {
    {"Abszolút viccek", "Abszoltviccek1", 1},
    {"Anyós viccek", "Anysviccek1", 4},
    {"Arisztokrata viccek", "Arisztokrataviccek1", 5},
    {"Állatos viccek", "llatosviccek1", 2},
    {"Általános viccek", "ltalnosviccek1", 3},
    {"Blőd viccek", "Bldviccek1", 6},
    {"Bolond viccek", "Bolondviccek1", 7},
    {"Bűnözők", "Bnzk1", 8},
    {"Diák - Gyerek viccek", "DikGyerekviccek1", 9},
    {"Faviccek", "Faviccek1", 10},
    {"Feminista viccek", "Feministaviccek1", 11},
    {"Horgász - Vadász viccek", "HorgszVadszviccek1", 12},
    {"Kannibál viccek", "Kanniblviccek1", 13},
    {"Katona viccek", "Katonaviccek1", 14},
    {"Közlekedési viccek", "Kzlekedsiviccek1", 15},
    {"Művész viccek", "Mvszviccek1", 16},
    {"Orvos viccek", "Orvosviccek1", 17},
    {"Párkapcsolat", "Prkapcsolat1", 18},
    {"Politikai viccek", "Politikaiviccek1", 19},
    {"Rendőr viccek", "Rendrviccek1", 20},
    {"Részeges viccek", "Rszegesviccek1", 21},
    {"Roma viccek", "Romaviccek1", 22},
    {"Skót viccek", "Sktviccek1", 23},
    {"Székely viccek", "Szkelyviccek1", 24},
    {"Szójátékok", "Szjtkok1", 25},
    {"Szőke nős viccek", "Szkensviccek1", 26},
    {"Vallás viccek", "Vallsviccek1", 27},
    {"Zsidó viccek", "Zsidviccek1", 28},
    {"Egyéb", "Egyb1", 29},
};

void DefineJokeFields(TCvxTable& Table) {
  Table.FieldDefsCvx().Add(FIELD_TIP, CvxDataSet::dtString, TIP_SIZE);
  Table.FieldDefsCvx().Add(FIELD_SZOV, CvxDataSet::dtMemo);
}

void CreateIfMissing(TCvxDatabase& Database, const std::u16string& Name, bool Indexed) {
  TCvxTable table;
  SetUpJokeTable(table, Database.DatabaseName(), Name);
  // An existing table is left before any definition is added, so its records and structure stay
  // untouched.
  if (table.Exists()) return;
  DefineJokeFields(table);
  if (Indexed) table.IndexDefs().push_back({JOKE_INDEX, FIELD_TIP, u"", u"", 0});
  table.CreateTable();
}

}  // namespace

const QStringList& JokeCategories() {
  static const QStringList names = [] {
    QStringList list;
    for (const TCategory& c : CATEGORIES) list << QString::fromUtf8(c.Name);
    return list;
  }();
  return names;
}

const QStringList& JokeCategoryItems() {
  static const QStringList names = [] {
    QStringList list;
    for (const TCategory& c : CATEGORIES) list << QString::fromLatin1(c.Item);
    return list;
  }();
  return names;
}

const QStringList& FilterCategories() {
  static const QStringList names = [] {
    // Created at full length because the loop fills it by index, not in order. The fourth row,
    // Állatos viccek with place 2, lands at index 1.
    QStringList list(CATEGORY_COUNT);
    for (const TCategory& c : CATEGORIES) list[c.FilterPlace - 1] = QString::fromUtf8(c.Name);
    return list;
  }();
  return names;
}

void SetUpJokeTable(TCvxTable& Table, const std::u16string& DatabaseName, const std::u16string& Name) {
  Table.SetDatabaseName(DatabaseName);
  Table.SetTableName(Name);
}

void EnsureJokeTables(TCvxDatabase& Database) {
  CreateIfMissing(Database, JOKE_TABLE, true);
  CreateIfMissing(Database, JOKE_TMP_TABLE, false);
}

QString JokeTip(TDataSet& Table) { return Q(Table.FieldByName(FIELD_TIP).AsString()); }
QString JokeText(TDataSet& Table) { return Q(Table.FieldByName(FIELD_SZOV).AsString()); }

void AppendJoke(TDataSet& Table, const QString& Tip, const QString& Text) {
  // Starts a new record that is stored by Post; if setting a field or posting fails, Cancel
  // discards it and the caller still gets the exception.
  Table.Append();
  try {
    Table.FieldByName(FIELD_TIP).SetAsString(U(Tip));
    Table.FieldByName(FIELD_SZOV).SetAsString(U(Text));
    Table.Post();
  } catch (...) {
    Table.Cancel();  // the table stays in browse state
    throw;
  }
}
