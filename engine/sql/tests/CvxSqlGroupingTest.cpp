// Grouping and sorting of a result whose keys repeat: rows whose keys differ
// only in letter case fall into one run, in the order they were read; NULL
// keys make a run of their own; memo columns come along with their rows.
#include "engine/sql/tests/CvxSqlExecTestDb.h"

namespace {

class SqlGrouping : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Db.Run("CREATE TABLE t (id INTEGER, tip VARCHAR(20), memo LONGVARCHAR, n INTEGER)"), 0) << Db.Error();
    // Case variants of one word interleave with other words and NULLs.
    const char* const Rows[] = {
        "(1, 'alma', 'egy', 10)",  "(2, 'korte', NULL, 20)", "(3, 'ALMA', NULL, 30)", "(4, NULL, 'negy', 40)",
        "(5, 'Alma', 'ot', NULL)", "(6, 'korte', 'hat', 60)", "(7, NULL, NULL, 70)",  "(8, 'alma', 'nyolc', 80)",
    };
    for (const char* Values : Rows) ASSERT_EQ(Db.Run(std::string("INSERT INTO t VALUES ") + Values), 1) << Db.Error();
  }
  TSqlTestDb Db;
};

struct TCase {
  const char* Sql;
  TRows Expected;
};

// Each run shows the key of its last row; ties of a sort keep the read order
// (1, 3, 5, 8), also where the keys differ in case and only compare equal.
TEST_F(SqlGrouping, RunsOfEqualKeysKeepTheirReadOrder) {
  const TCase Cases[] = {
      {"SELECT tip, COUNT(*), SUM(n), MIN(id), MAX(id) FROM t GROUP BY tip",
       {"null|2|110|4|7", "alma|4|120|1|8", "korte|2|80|2|6"}},
      {"SELECT id, tip, memo FROM t ORDER BY tip",
       {"4|null|negy", "7|null|null", "1|alma|egy", "3|ALMA|null", "5|Alma|ot", "8|alma|nyolc", "2|korte|null",
        "6|korte|hat"}},
      {"SELECT id, tip FROM t ORDER BY tip DESC",
       {"2|korte", "6|korte", "1|alma", "3|ALMA", "5|Alma", "8|alma", "4|null", "7|null"}},
      {"SELECT tip, COUNT(*) FROM t GROUP BY tip HAVING COUNT(*) > 2", {"alma|4"}},
      {"SELECT TOP 2 tip, COUNT(*) FROM t GROUP BY tip", {"null|2", "alma|4"}},
      {"SELECT tip, SUM(n) FROM t WHERE id > 100 GROUP BY tip", {}},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(Db.Query(Case.Sql), Case.Expected) << Case.Sql;
}

// Walked through an index on the key, the rows come in key order already:
// the case variants still make one run.
TEST_F(SqlGrouping, AnIndexWalkGivesTheSameRuns) {
  ASSERT_EQ(Db.Run("CREATE INDEX tip ON t (tip)"), 0) << Db.Error();
  const TCase Cases[] = {
      {"SELECT tip, COUNT(tip), SUM(n), MIN(id), MAX(id) FROM t WHERE tip > '' GROUP BY tip",
       {"alma|4|120|1|8", "korte|2|80|2|6"}},
      {"SELECT id, tip FROM t WHERE tip > '' ORDER BY tip",
       {"1|alma", "3|ALMA", "5|Alma", "8|alma", "2|korte", "6|korte"}},
      {"SELECT TOP 1 tip, COUNT(tip) FROM t WHERE tip > '' GROUP BY tip", {"alma|4"}},
      // The rows of one key differ in the other field the WHERE reads.
      {"SELECT tip, COUNT(*) FROM t WHERE tip > '' AND n > 25 GROUP BY tip", {"alma|2", "korte|1"}},
      {"SELECT tip, COUNT(*) FROM t WHERE tip > '' AND (n < 25 OR id = 3) GROUP BY tip", {"ALMA|2", "korte|1"}},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(Db.Query(Case.Sql), Case.Expected) << Case.Sql;
}

// Read in record order, the keys of n rise for four rows and then fall (the
// NULL): the groups already put out give way to the sorted ones, TOP too.
TEST_F(SqlGrouping, AWalkThatLeavesKeyOrderGivesTheSortedGroups) {
  const TCase Cases[] = {
      {"SELECT n, COUNT(*), MIN(id) FROM t GROUP BY n",
       {"null|1|5", "10|1|1", "20|1|2", "30|1|3", "40|1|4", "60|1|6", "70|1|7", "80|1|8"}},
      {"SELECT TOP 3 n, COUNT(*) FROM t GROUP BY n", {"null|1", "10|1", "20|1"}},
      {"SELECT COUNT(*), SUM(n) FROM t WHERE id > 2", {"6|280"}},
      {"SELECT COUNT(*), SUM(n) FROM t WHERE id > 100", {"0|null"}},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(Db.Query(Case.Sql), Case.Expected) << Case.Sql;
}

// Rows of a group that repeat the value before them (NULLs too) each count,
// walked through the index or sorted.
TEST_F(SqlGrouping, RepeatedValuesInAGroupCountEveryRow) {
  for (const char* Values : {"(9, 'korte', NULL, 60)", "(10, 'korte', NULL, 60)", "(11, 'korte', NULL, NULL)",
                             "(12, 'korte', NULL, NULL)"})
    ASSERT_EQ(Db.Run(std::string("INSERT INTO t VALUES ") + Values), 1) << Db.Error();
  // The last ones read only the indexed key: a repeated key is taken from
  // the index, also where the WHERE turns it down.
  const TCase Cases[] = {
      {"SELECT tip, COUNT(n), SUM(n), MIN(n), MAX(n), COUNT(*) FROM t WHERE tip > '' GROUP BY tip",
       {"alma|3|120|10|80|4", "korte|4|200|20|60|6"}},
      {"SELECT tip, COUNT(tip), COUNT(*) FROM t WHERE tip > '' GROUP BY tip", {"alma|4|4", "korte|6|6"}},
      {"SELECT tip, COUNT(*) FROM t WHERE tip > '' AND tip <> 'korte' GROUP BY tip", {"alma|4"}},
      {"SELECT MIN(tip), MAX(tip), COUNT(tip) FROM t WHERE tip > ''", {"alma|korte|10"}},
      {"SELECT tip, AVG(n), AVG(id) FROM t WHERE tip > '' GROUP BY tip", {"alma|40|4.25", "korte|50|8.33333333333333"}},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(Db.Query(Case.Sql), Case.Expected) << Case.Sql;
  ASSERT_EQ(Db.Run("CREATE INDEX tip ON t (tip)"), 0) << Db.Error();
  for (const TCase& Case : Cases) EXPECT_EQ(Db.Query(Case.Sql), Case.Expected) << "indexed: " << Case.Sql;
}

}  // namespace

namespace {

// Long runs of one key fill many index leaves; a walk passes the keys of
// one run at once. Read through the index or sorted from a table without
// one, the groups are alike: with bounds that a run reaches, keys equal only
// in the collation ('b', 'B'), NULLs, and after deletions moved records.
TEST(SqlGroupingRuns, AnIndexWalkOverLongRunsCountsAsTheSort) {
  TSqlTestDb Db;
  for (const char* Table : {"g", "u"})
    ASSERT_EQ(Db.Run(std::string("CREATE TABLE ") + Table + " (id INTEGER, tip VARCHAR(20), n INTEGER)"), 0)
        << Db.Error();
  // Blocks of 300 rows of one key, mostly in key order, so that the last
  // record of a key's run is followed in the index by a higher record number.
  const char* const Tips[] = {"'a'", "'b'", "'B'", "'c'", "'d'", "NULL", "'a'"};
  for (int32_t I = 0; I < 2100; ++I) {
    const std::string Values = " VALUES (" + std::to_string(I) + ", " + Tips[I / 300] + ", " +
                               (I % 9 == 0 ? std::string("NULL") : std::to_string(I % 13)) + ")";
    for (const char* Table : {"g", "u"}) ASSERT_EQ(Db.Run(std::string("INSERT INTO ") + Table + Values), 1) << Db.Error();
  }
  ASSERT_EQ(Db.Run("CREATE INDEX g_tip ON g (tip)"), 0) << Db.Error();
  const char* const Queries[] = {
      "SELECT tip, COUNT(tip), COUNT(*) FROM % WHERE tip > '' GROUP BY tip",
      "SELECT tip, COUNT(*), MIN(tip), MAX(tip) FROM % WHERE tip > '' AND tip <= 'b' GROUP BY tip",
      "SELECT tip, COUNT(tip) FROM % WHERE tip = 'B' GROUP BY tip",
      "SELECT tip, COUNT(*) FROM % WHERE tip BETWEEN 'a' AND 'c' GROUP BY tip",
      "SELECT TOP 2 tip, COUNT(*) FROM % WHERE tip > 'a' GROUP BY tip",
      "SELECT COUNT(tip), COUNT(*) FROM % WHERE tip > ''",
  };
  const auto On = [](std::string Sql, const char* Table) { return Sql.replace(Sql.find('%'), 1, Table); };
  for (int Round = 0; Round < 2; ++Round) {
    for (const char* Sql : Queries) EXPECT_EQ(Db.Query(On(Sql, "g")), Db.Query(On(Sql, "u"))) << Round << ": " << Sql;
    EXPECT_EQ(Db.Query(On(Queries[0], "g")).front(), Round == 0 ? "a|600|600" : "a|559|559");
    // Deleting moves the last records into the holes, out of their runs.
    for (const char* Table : {"g", "u"}) {
      if (Round == 0) {
        ASSERT_GT(Db.Run(std::string("DELETE FROM ") + Table + " WHERE n = 3"), 0) << Db.Error();
      }
    }
  }
}

}  // namespace
