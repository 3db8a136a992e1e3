/*
 * Runs a grouping query over the jokes and copies its rows into a plain vector, so the result
 * outlives the query.
 */
#include "JokeStatistics.h"

#include "JokeTables.h"
#include "engine/components/CvxQuery.h"

std::vector<TCategoryCount> CountJokesPerCategory(const std::u16string& DatabaseName) {
  TCvxQuery query;
  query.Name = "Query1";
  query.SetDatabaseName(DatabaseName);
  // The comparison drops empty categories, and null ones too, since a comparison with null is not
  // true.
  query.SetSQL({u"SELECT TIP,  COUNT(TIP)", u"FROM Datas", u"WHERE TIP > ''", u"GROUP BY TIP"});
  query.SetRequestLive(true);
  query.SetRequestStable(false);
  query.SetUniDirectional(false);
  query.Open();
  std::vector<TCategoryCount> counts;
  for (query.First(); !query.Eof(); query.Next())
    counts.push_back({Q(query.Fields().Items(0).AsString()), query.Fields().Items(1).AsInteger()});
  query.Close();
  return counts;
}
