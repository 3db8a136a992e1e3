#include "JokeStatistics.h"

#include "JokeTables.h"

// The query component is not offered yet; until it is, one walk along the
// index TIP counts each run of equal categories, as
// "SELECT TIP, COUNT(TIP) FROM Datas WHERE TIP > '' GROUP BY TIP" would.
std::vector<TCategoryCount> CountJokesPerCategory(const std::u16string& DatabaseName) {
  TCvxTable table;
  SetUpJokeTable(table, DatabaseName, JOKE_TABLE);
  table.SetIndexName(JOKE_INDEX);
  table.SetReadOnly(true);
  table.Open();
  std::vector<TCategoryCount> counts;
  TField& tip = table.FieldByName(FIELD_TIP);
  for (table.First(); !table.Eof(); table.Next()) {
    const QString category = Q(tip.AsString());
    if (category.isEmpty()) continue;
    if (counts.empty() || counts.back().Tip != category) counts.push_back({category, 0});
    ++counts.back().Count;
  }
  table.Close();
  return counts;
}
