// Rows and their order for the query shapes around ORDER BY over DISTINCT,
// grouping, set operations and joins, joins restricted by IN and OR lists
// in every FROM order, predicates over sub-queries in OR chains, CASE with
// null branches, IN lists with NULL items and UPDATE or DELETE with
// correlated sub-queries: read through the statement's result cursor and
// compared with SQLite.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/access/tests/CvxSqlCompareUtil.h"

namespace {

using namespace CvxSqlCompare;

// Builds the same small tables in the engine and in SQLite and holds the engine to the rows SQLite
// returns, so no expected rows are written down. The fixture runs this list on both sides before
// each test. Five tests pass their queries to Check, which compares row sets; the last one applies
// its changes to both sides itself, because later statements build on earlier ones. The rows carry
// the edge cases: 'bb' occurs twice in t, row 6 has a null s, and t and u share the ids 2 and 4.
const char* const Statements[] = {
    "CREATE TABLE t (a INTEGER, s VARCHAR(8))",
    "INSERT INTO t VALUES (1, 'bb')",
    "INSERT INTO t VALUES (2, 'aa')",
    "INSERT INTO t VALUES (3, 'cc')",
    "INSERT INTO t VALUES (4, 'ab')",
    "INSERT INTO t VALUES (5, 'bb')",
    "INSERT INTO t VALUES (6, NULL)",
    "CREATE TABLE u (a INTEGER, s VARCHAR(8))",
    "INSERT INTO u VALUES (2, 'aa')",
    "INSERT INTO u VALUES (4, 'xx')",
    "INSERT INTO u VALUES (8, 'bb')",
    "CREATE TABLE t2 (a2 INTEGER, d2 INTEGER)",
    "CREATE TABLE t3 (a3 INTEGER, b3 INTEGER)",
    "CREATE TABLE t7 (a7 INTEGER, e7 INTEGER)",
    "CREATE TABLE t8 (d8 INTEGER, e8 INTEGER)",
    "INSERT INTO t2 VALUES (245, 860)",
    "INSERT INTO t2 VALUES (457, 663)",
    "INSERT INTO t3 VALUES (12, 203)",
    "INSERT INTO t7 VALUES (744, 663)",
    "INSERT INTO t7 VALUES (982, 860)",
    "INSERT INTO t8 VALUES (456, 866)",
    "INSERT INTO t8 VALUES (511, 203)",
    "CREATE TABLE a (y INTEGER)",
    "CREATE TABLE b (x INTEGER)",
    "CREATE TABLE s (z INTEGER)",
    "INSERT INTO a VALUES (1)",
    "INSERT INTO a VALUES (2)",
    "INSERT INTO b VALUES (1)",
    "INSERT INTO b VALUES (5)",
    "INSERT INTO b VALUES (NULL)",
    "INSERT INTO s VALUES (1)",
};

struct TCase {
  const char* Sql;
  const char* SqliteSql;  // nullptr: the same text
  // True makes the order of the rows count as well. Set it only when ORDER BY leaves no tie
  // between differing rows, since SQL leaves the order within a tie open and the two sides could
  // then differ rightly.
  bool Ordered;
};

class SqlResultShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list runs in order, as each table has to exist before its inserts. A failed assertion in
    // SetUp keeps the test body from running, so no query is compared over half-filled tables.
    for (const char* Sql : Statements) {
      const TOutcome E = Engine.Run(Sql, 0);
      ASSERT_FALSE(E.Failed) << Sql << ": " << E.Error;
      ASSERT_FALSE(Lite.Run(Sql).Failed) << Sql;
    }
  }
  // Each case through a static and a live result cursor.
  void Check(const std::vector<TCase>& Cases) {
    for (const TCase& Case : Cases) {
      const TOutcome Expected = Lite.Run(Case.SqliteSql ? Case.SqliteSql : Case.Sql);
      // Without SQLite's rows there is nothing to compare with, so this ends the whole Check call.
      // The engine's own failures below are only recorded, and the remaining cases still run.
      ASSERT_FALSE(Expected.Failed) << Case.Sql << ": " << Expected.Error;
      // SQLite is asked once per case; both cursor kinds have to match that one answer.
      for (const int16_t Cursor : {0, 3}) {
        const TOutcome Actual = Engine.Run(Case.Sql, Cursor);
        EXPECT_FALSE(Actual.Failed) << Case.Sql << ": " << Actual.Error;
        EXPECT_TRUE(SameRows(Actual.Rows, Expected.Rows, Case.Ordered))
            << Case.Sql << " (cursor " << Cursor << ")\n  engine: " << Joined(Actual.Rows)
            << "\n  sqlite: " << Joined(Expected.Rows);
      }
    }
  }
  TEngineSide Engine;
  TSqliteSide Lite;
};

// SQLite sorts null below every other value, so the null s of row 6 also pins where the engine
// puts nulls. Grouping t by s with ORDER BY 2 DESC, 1 gives bb with 2 first, then null, aa, ab and
// cc with 1 each.
TEST_F(SqlResultShapes, OrderByHoldsOverDistinctGroupingSetOperationsAndJoins) {
  Check({
      {"SELECT DISTINCT s FROM t ORDER BY 1", nullptr, true},
      {"SELECT DISTINCT s FROM t ORDER BY 1 DESC", nullptr, true},
      {"SELECT DISTINCT s FROM t ORDER BY s", nullptr, true},
      {"SELECT DISTINCT s, a FROM t ORDER BY 1 DESC, 2", nullptr, true},
      {"SELECT DISTINCT a, s FROM t ORDER BY 2, 1 DESC", nullptr, true},
      {"SELECT s, COUNT(*) FROM t GROUP BY s ORDER BY 2 DESC, 1", nullptr, true},
      {"SELECT s, COUNT(*) FROM t GROUP BY s ORDER BY 1 DESC", nullptr, true},
      {"SELECT s, MAX(a) FROM t GROUP BY s ORDER BY 2", nullptr, true},
      {"SELECT s, SUM(a) FROM t GROUP BY s HAVING COUNT(*) > 0 ORDER BY 2 DESC, 1", nullptr, true},
      {"SELECT a FROM t UNION SELECT a FROM t ORDER BY 1 DESC", nullptr, true},
      {"SELECT a, s FROM t UNION SELECT a, s FROM u ORDER BY 2, 1", nullptr, true},
      {"SELECT a FROM t UNION ALL SELECT a FROM u ORDER BY 1 DESC", nullptr, true},
      {"SELECT s FROM t UNION SELECT s FROM u ORDER BY 1", nullptr, true},
      {"SELECT a FROM t EXCEPT SELECT a FROM u ORDER BY 1 DESC", nullptr, true},
      {"SELECT s FROM t EXCEPT SELECT s FROM u ORDER BY 1", nullptr, true},
      {"SELECT a FROM t INTERSECT SELECT a FROM u ORDER BY 1 DESC", nullptr, true},
      {"SELECT a, s FROM u INTERSECT SELECT a, s FROM t ORDER BY 2 DESC, 1", nullptr, true},
      {"SELECT t.a, u.s FROM t, u WHERE t.s = u.s ORDER BY 1 DESC", nullptr, true},
      {"SELECT t.s, u.a FROM t, u WHERE t.a < u.a ORDER BY 2 DESC, 1", nullptr, true},
      {"SELECT DISTINCT t.s FROM t, u WHERE t.a < u.a ORDER BY 1 DESC", nullptr, true},
      {"SELECT u.s, COUNT(*) FROM t, u WHERE t.a < u.a GROUP BY u.s ORDER BY 2 DESC, 1", nullptr, true},
  });
}

// Every FROM order of a four-table join restricted by an IN list or an OR
// list on one table gives the same rows.
TEST_F(SqlResultShapes, JoinsKeepTheirRowsInEveryFromOrder) {
  // No row of t2 has a2 = 901, so all four spellings select the single row (245, 860). Following
  // d2 = 860 to t7 and b3 = 203 to t8 gives one result row, a7 = 982 and d8 = 511.
  const char* const Restrictions[] = {"a2 IN (245, 901)", "(a2 = 245 OR a2 = 901)", "a2 IN (901, 245)",
                                      "a2 = 245"};
  // Has to start sorted: next_permutation stops after the highest order, so only a start from the
  // lowest one visits all 24.
  std::vector<std::string> Tables = {"t2", "t3", "t7", "t8"};
  std::vector<TCase> Cases;
  // Owns the query texts. TCase keeps bare pointers, so the cases are built only after the last
  // push_back; a growing vector moves its strings and could leave earlier pointers dangling.
  std::vector<std::string> Texts;
  do {
    const std::string From = Tables[0] + ", " + Tables[1] + ", " + Tables[2] + ", " + Tables[3];
    for (const char* Restriction : Restrictions)
      Texts.push_back("SELECT a7, d8 FROM " + From + " WHERE " + Restriction + " AND e7 = d2 AND e8 = b3");
    // Here t2 is not restricted, so both of its rows join and the result is (744, 511) and (982,
    // 511). The t8 row with d8 = 456 passes the IN list but finds no b3 equal to 866.
    Texts.push_back("SELECT a7, d8 FROM " + From + " WHERE e7 = d2 AND e8 = b3 AND d8 IN (456, 511) AND " +
                    "(a7 = 744 OR a7 = 982)");
  } while (std::next_permutation(Tables.begin(), Tables.end()));
  for (const std::string& Text : Texts) Cases.push_back({Text.c_str(), nullptr, false});
  Check(Cases);
}

// The null x separates the predicates. NULL NOT IN (1) is unknown, so that row survives only
// through the other OR branch: the first query gives (5, 1), (5, 2), (1, 2) and (NULL, 2). NOT
// EXISTS is true for the same x, because z = NULL matches nothing, and so keeps it with both
// values of y.
TEST_F(SqlResultShapes, SubQueryPredicatesInOrChainsKeepTheirRowsInEveryFromOrder) {
  Check({
      {"SELECT x, y FROM b, a WHERE x NOT IN (SELECT z FROM s) OR y <> 1", nullptr, false},
      {"SELECT x, y FROM a, b WHERE x NOT IN (SELECT z FROM s) OR y <> 1", nullptr, false},
      {"SELECT x, y FROM b, a WHERE y <> 1 OR x NOT IN (SELECT z FROM s)", nullptr, false},
      {"SELECT x, y FROM a, b WHERE y <> 1 OR x NOT IN (SELECT z FROM s)", nullptr, false},
      {"SELECT x, y FROM b, a WHERE x IN (SELECT z FROM s) OR y = 2", nullptr, false},
      {"SELECT x, y FROM a, b WHERE x IN (SELECT z FROM s) OR y = 2", nullptr, false},
      {"SELECT x, y FROM a, b WHERE EXISTS (SELECT z FROM s WHERE z = b.x) OR y = 2", nullptr, false},
      {"SELECT x, y FROM b, a WHERE NOT EXISTS (SELECT z FROM s WHERE z = b.x) OR y = 1", nullptr, false},
  });
}

// Row 6 supplies a null through s, from THEN, from ELSE and from a nested CASE; a missing ELSE
// supplies one for rows 1 to 3. The IS NULL case must return row 6 alone.
TEST_F(SqlResultShapes, CaseYieldsNullFromAnyBranch) {
  Check({
      {"SELECT a, CASE WHEN a > 5 THEN 'ba' ELSE s END FROM t", nullptr, false},
      {"SELECT a, CASE WHEN a < 6 THEN 'ba' ELSE s END FROM t", nullptr, false},
      {"SELECT a, CASE WHEN a > 3 THEN s ELSE 'ba' END FROM t", nullptr, false},
      {"SELECT a, CASE WHEN a > 3 THEN 'ba' END FROM t", nullptr, false},
      {"SELECT a, CASE a WHEN 6 THEN s WHEN 1 THEN 'one' ELSE 'other' END FROM t", nullptr, false},
      {"SELECT a, CASE WHEN a > 2 THEN CASE WHEN a > 4 THEN s ELSE 'mid' END ELSE 'low' END FROM t", nullptr, false},
      {"SELECT a, CASE WHEN a > 2 THEN 10 ELSE NULL END FROM t", nullptr, false},
      {"SELECT a FROM t WHERE CASE WHEN a > 5 THEN 'ba' ELSE s END = 'bb'", nullptr, false},
      {"SELECT a FROM t WHERE CASE WHEN a > 4 THEN s ELSE 'x' END IS NULL", nullptr, false},
      {"SELECT a, CASE WHEN a > 5 THEN 'ba' ELSE s END FROM t ORDER BY 2, 1", nullptr, true},
  });
}

// x IN (list) is true at the first equal item, else the outcome of the last
// comparison: SQLite's side is written out that way.
TEST_F(SqlResultShapes, InListsGiveTheLastComparisonsOutcome) {
  // For a NOT IN (NULL, 1) the last comparison is a = 1, so rows 2 to 6 are expected, where
  // SQLite's own NOT IN would return none; hence the second text. With the NULL last, as in (1,
  // NULL), both readings return no row and one text serves both sides.
  Check({
      {"SELECT a FROM t WHERE a IN (NULL, 1)", nullptr, false},
      {"SELECT a FROM t WHERE a NOT IN (NULL, 1)", "SELECT a FROM t WHERE NOT (a = 1)", false},
      {"SELECT a FROM t WHERE a NOT IN (1, NULL)", nullptr, false},
      {"SELECT a FROM t WHERE a IN (1, NULL, 3)", nullptr, false},
      {"SELECT a FROM t WHERE a NOT IN (1, NULL, 3)", "SELECT a FROM t WHERE NOT (a = 3) AND NOT (a = 1)", false},
      {"SELECT a FROM t WHERE NOT (a IN (NULL, 2)) OR a = 2", "SELECT a FROM t WHERE a IS NOT NULL", false},
      {"SELECT s FROM t WHERE s NOT IN (NULL, 'bb')", "SELECT s FROM t WHERE s <> 'bb'", false},
  });
}

// The changed table read back, and the number of changed rows.
TEST_F(SqlResultShapes, UpdateAndDeleteTestCorrelatedSubQueriesRowByRow) {
  // The order matters, as each change works on what the earlier ones left. The third turns the ids
  // 1, 2 and 4 into 11, 12 and 14, and the DELETE then finds 12 and 14 through t.a - 10.
  const char* const Changes[] = {
      "UPDATE t SET s = 'in' WHERE EXISTS (SELECT u.a FROM u WHERE u.a = t.a)",
      "UPDATE t SET s = 'out' WHERE NOT EXISTS (SELECT u.a FROM u WHERE u.s = t.s)",
      "UPDATE t SET a = a + 10 WHERE a IN (SELECT u.a FROM u WHERE u.a >= t.a) OR a = 1",
      "UPDATE t SET s = (SELECT u.s FROM u WHERE u.a = t.a) WHERE EXISTS (SELECT u.a FROM u WHERE u.a = t.a)",
      "DELETE FROM t WHERE EXISTS (SELECT u.a FROM u WHERE u.a = t.a - 10)",
      "UPDATE u SET a = 0 WHERE EXISTS (SELECT t.a FROM t WHERE t.s = u.s) AND a > 2",
  };
  for (const char* Change : Changes) {
    const TOutcome Expected = Lite.Run(Change);
    // Both failure checks end the test, since one side missing a change would make each later
    // comparison meaningless.
    ASSERT_FALSE(Expected.Failed) << Change << ": " << Expected.Error;
    const TOutcome Actual = Engine.Run(Change, 0);
    ASSERT_FALSE(Actual.Failed) << Change << ": " << Actual.Error;
    EXPECT_EQ(Actual.Affected, Expected.Affected) << Change;
    // Both tables are read after each change, so a statement that also altered the table it only
    // queries would show up.
    for (const char* Read : {"SELECT a, s FROM t", "SELECT a, s FROM u"})
      EXPECT_TRUE(SameRows(Engine.Run(Read, 0).Rows, Lite.Run(Read).Rows, false)) << Change << " then " << Read;
  }
}

}  // namespace
