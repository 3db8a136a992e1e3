// SELECT statements run on the engine and on SQLite over the same data;
// the result rows must agree (in order where the statement orders them).
#include "engine/sql/tests/CvxSqlExecTestDb.h"

namespace {

// The tables tie together only by value: emp.dept holds a dept.id and bonus.emp an emp.id, with no
// constraint declared. That lets Data hold an employee of a department that does not exist and a
// bonus for nobody, which the outer joins and NOT IN cases need.
const char* const Schema[] = {
    "CREATE TABLE emp (id INTEGER, name VARCHAR(20), dept INTEGER, salary INTEGER)",
    "CREATE TABLE dept (id INTEGER, dname VARCHAR(20))",
    "CREATE TABLE bonus (emp INTEGER, amount INTEGER)",
};

// Indexes the chooser may pick; SQLite gets them too.
const char* const Indexes[] = {
    "CREATE INDEX emp_dept ON emp (dept)",    "CREATE INDEX emp_salary ON emp (salary)",
    "CREATE INDEX emp_name ON emp (name)",    "CREATE INDEX dept_id ON dept (id)",
    "CREATE INDEX bonus_emp ON bonus (emp, amount)",
};

// The odd rows are there for the cases: 4 has no dept, 5 has no salary, 7 names dept 9 that is not
// in dept, dept 4 has no employee, and bonus 8 has no emp row. Rows 3 and 6 tie on dept and
// salary, and emp 1 has two bonuses, so joins and EXISTS meet repeated matches. No result rows are
// written down here, but the SQLite texts that replace ALL, SOME and empty sub-queries hold only
// for these values, so check them when a row changes.
const char* const Data[] = {
    "INSERT INTO emp VALUES (1, 'anna', 1, 100)",   "INSERT INTO emp VALUES (2, 'bela', 1, 200)",
    "INSERT INTO emp VALUES (3, 'cili', 2, 150)",   "INSERT INTO emp VALUES (4, 'dani', NULL, 300)",
    "INSERT INTO emp VALUES (5, 'ede', 3, NULL)",   "INSERT INTO emp VALUES (6, 'feri', 2, 150)",
    "INSERT INTO emp VALUES (7, 'anti', 9, 50)",    "INSERT INTO dept VALUES (1, 'sales')",
    "INSERT INTO dept VALUES (2, 'stock')",         "INSERT INTO dept VALUES (3, 'office')",
    "INSERT INTO dept VALUES (4, 'empty')",         "INSERT INTO bonus VALUES (1, 10)",
    "INSERT INTO bonus VALUES (1, 20)",             "INSERT INTO bonus VALUES (3, 5)",
    "INSERT INTO bonus VALUES (8, 99)",
};

// One query for both engines; the reference rows are computed at run time, so a new case needs
// only its text and the right Ordered flag.
struct TCase {
  const char* Name;
  const char* Sql;
  // Needed where the statement uses TOP, ANY, SOME or ALL; it must give the same rows over Data,
  // not for every possible data.
  const char* SqliteSql;  // nullptr: the same text
  // Set it only when the ORDER BY leaves no ties, as "salary DESC, id" does. With ties the two
  // engines may both be right and still list the rows differently.
  bool Ordered;
};

// Some results worth knowing. "null compares unknown" gives 3, 6 and 7: row 5 has dept 3 and a
// NULL salary, so its NOT stays unknown and the row is dropped. "left join keeps rows the on
// condition rejects" gives all seven employees, but only row 2 (dept 1, salary 200) gets a dname.
// "greater than all" compares with 100, 200 and 50, so only row 4 passes. "all of nothing" is true
// for every row because the sub-query is empty; a MAX rewrite would compare with NULL and return
// none, hence the plain SELECT for SQLite.
const TCase Cases[] = {
    {"comparison", "SELECT id, name FROM emp WHERE salary > 100", nullptr, false},
    {"is null", "SELECT id FROM emp WHERE dept IS NULL", nullptr, false},
    {"is not null", "SELECT id FROM emp WHERE salary IS NOT NULL AND dept <> 1", nullptr, false},
    {"null compares unknown", "SELECT id FROM emp WHERE dept > 5 OR NOT (salary <> 150)", nullptr, false},
    {"between", "SELECT id FROM emp WHERE salary BETWEEN 100 AND 200", nullptr, false},
    {"not between", "SELECT id FROM emp WHERE NOT salary BETWEEN 100 AND 200", nullptr, false},
    {"like", "SELECT id FROM emp WHERE name LIKE 'an%'", nullptr, false},
    {"in list", "SELECT id FROM emp WHERE dept IN (1, 3)", nullptr, false},
    {"not in list", "SELECT id FROM emp WHERE dept NOT IN (1, 3)", nullptr, false},
    {"or of two columns", "SELECT id FROM emp WHERE dept = 2 OR salary < 100", nullptr, false},
    {"expression", "SELECT id, salary * 2 + 1 FROM emp WHERE id < 4", nullptr, false},
    {"constant false", "SELECT id FROM emp WHERE 1 = 2", nullptr, false},
    {"order by", "SELECT id, salary FROM emp WHERE salary IS NOT NULL ORDER BY salary DESC, id", nullptr, true},
    {"order by position", "SELECT name, id FROM emp ORDER BY 2 DESC", nullptr, true},
    {"top with order", "SELECT TOP 3 id FROM emp ORDER BY id DESC", "SELECT id FROM emp ORDER BY id DESC LIMIT 3", true},
    {"cross join", "SELECT e.id, d.id FROM emp e, dept d WHERE e.id < 3", nullptr, false},
    {"join in where", "SELECT e.name, d.dname FROM emp e, dept d WHERE e.dept = d.id", nullptr, false},
    {"inner join", "SELECT e.name, d.dname FROM emp e INNER JOIN dept d ON e.dept = d.id", nullptr, false},
    {"left join", "SELECT e.name, d.dname FROM emp e LEFT OUTER JOIN dept d ON e.dept = d.id", nullptr, false},
    {"right join", "SELECT e.name, d.dname FROM emp e RIGHT OUTER JOIN dept d ON e.dept = d.id", nullptr, false},
    {"full join", "SELECT e.name, d.dname FROM emp e FULL OUTER JOIN dept d ON e.dept = d.id", nullptr, false},
    {"left join keeps rows the on condition rejects",
     "SELECT e.id, d.dname FROM emp e LEFT OUTER JOIN dept d ON e.dept = d.id AND e.salary > 150", nullptr, false},
    {"left join filtered in where",
     "SELECT e.id FROM emp e LEFT OUTER JOIN dept d ON e.dept = d.id WHERE d.id IS NULL", nullptr, false},
    {"three tables",
     "SELECT e.name, d.dname, b.amount FROM emp e INNER JOIN dept d ON e.dept = d.id INNER JOIN bonus b ON b.emp = e.id",
     nullptr, false},
    {"asterisk over two tables", "SELECT * FROM emp e, dept d WHERE e.dept = d.id", nullptr, false},
    {"qualified asterisk", "SELECT d.*, e.id FROM emp e INNER JOIN dept d ON e.dept = d.id", nullptr, false},
    {"self join", "SELECT a.id, b.id FROM emp a, emp b WHERE a.salary = b.salary AND a.id < b.id", nullptr, false},
    {"group by", "SELECT dept, COUNT(*), SUM(salary) FROM emp GROUP BY dept", nullptr, false},
    {"group by with where", "SELECT dept, MAX(salary) FROM emp WHERE id > 1 GROUP BY dept", nullptr, false},
    {"aggregate without group", "SELECT COUNT(*), MIN(salary), MAX(salary) FROM emp", nullptr, false},
    {"aggregate of no rows", "SELECT COUNT(*), SUM(salary) FROM emp WHERE id > 100", nullptr, false},
    {"group of no rows", "SELECT dept, COUNT(*) FROM emp WHERE id > 100 GROUP BY dept", nullptr, false},
    {"having", "SELECT dept, COUNT(*) FROM emp GROUP BY dept HAVING COUNT(*) > 1", nullptr, false},
    {"group order", "SELECT dept, SUM(salary) FROM emp WHERE dept IS NOT NULL GROUP BY dept ORDER BY dept DESC",
     nullptr, true},
    {"grouped join", "SELECT d.dname, COUNT(*) FROM emp e INNER JOIN dept d ON e.dept = d.id GROUP BY d.dname",
     nullptr, false},
    {"distinct", "SELECT DISTINCT dept FROM emp", nullptr, false},
    {"distinct pairs", "SELECT DISTINCT dept, salary FROM emp", nullptr, false},
    {"distinct ordered", "SELECT DISTINCT salary FROM emp WHERE salary IS NOT NULL ORDER BY salary", nullptr, true},
    {"top with distinct", "SELECT TOP 2 DISTINCT salary FROM emp WHERE salary IS NOT NULL ORDER BY salary DESC",
     "SELECT DISTINCT salary FROM emp WHERE salary IS NOT NULL ORDER BY salary DESC LIMIT 2", true},
    {"in sub-query", "SELECT id FROM emp WHERE dept IN (SELECT id FROM dept WHERE dname LIKE 's%')", nullptr, false},
    {"not in sub-query", "SELECT id FROM emp WHERE dept NOT IN (SELECT id FROM dept WHERE id < 3)", nullptr, false},
    {"two sub-queries in or",
     "SELECT id FROM emp WHERE dept IN (SELECT id FROM dept WHERE id = 1) OR id IN (SELECT emp FROM bonus)", nullptr,
     false},
    {"exists", "SELECT id FROM emp WHERE EXISTS (SELECT emp FROM bonus WHERE amount > 50)", nullptr, false},
    {"correlated exists", "SELECT id FROM emp WHERE EXISTS (SELECT amount FROM bonus WHERE bonus.emp = emp.id)",
     nullptr, false},
    {"correlated not exists",
     "SELECT id FROM emp WHERE NOT EXISTS (SELECT amount FROM bonus WHERE bonus.emp = emp.id)", nullptr, false},
    {"equal any", "SELECT id FROM emp WHERE dept = ANY (SELECT id FROM dept WHERE id > 1)",
     "SELECT id FROM emp WHERE dept IN (SELECT id FROM dept WHERE id > 1)", false},
    {"greater than all", "SELECT id FROM emp WHERE salary > ALL (SELECT amount * 10 FROM bonus WHERE emp < 4)",
     "SELECT id FROM emp WHERE salary > (SELECT MAX(amount * 10) FROM bonus WHERE emp < 4)", false},
    {"greater than some", "SELECT id FROM emp WHERE salary > SOME (SELECT amount * 10 FROM bonus)",
     "SELECT id FROM emp WHERE salary > (SELECT MIN(amount * 10) FROM bonus)", false},
    {"two columns of one row", "SELECT id FROM emp WHERE dept = id", nullptr, false},
    {"two columns of one row with a range", "SELECT id FROM emp WHERE salary > id * 40 AND dept < id", nullptr, false},
    {"index range and join bound",
     "SELECT e.id, b.amount FROM emp e, bonus b WHERE b.emp = e.id AND b.amount >= 10 AND e.dept = 1", nullptr, false},
    {"in sub-query with repeated values", "SELECT id FROM dept WHERE id IN (SELECT dept FROM emp)", nullptr, false},
    {"like on an indexed column", "SELECT id FROM emp WHERE name LIKE 'an%' AND salary < 200", nullptr, false},
    {"union", "SELECT dept FROM emp UNION SELECT id FROM dept", nullptr, false},
    {"union all", "SELECT dept FROM emp UNION ALL SELECT id FROM dept", nullptr, false},
    {"union of three", "SELECT id FROM emp WHERE id < 3 UNION SELECT id FROM dept UNION SELECT emp FROM bonus",
     nullptr, false},
    {"union ordered", "SELECT salary FROM emp WHERE salary > 100 UNION SELECT amount FROM bonus ORDER BY 1 DESC",
     nullptr, true},
    {"union of a table", "SELECT emp, amount FROM bonus UNION SELECT id, salary FROM emp WHERE id > 5", nullptr,
     false},
    {"except", "SELECT dept FROM emp EXCEPT SELECT id FROM dept WHERE id > 1", nullptr, false},
    {"intersect", "SELECT id FROM emp INTERSECT SELECT emp FROM bonus", nullptr, false},
    {"union of text and number", "SELECT name FROM emp WHERE id < 3 UNION SELECT dname FROM dept", nullptr, false},
    {"all of nothing", "SELECT id FROM emp WHERE id > ALL (SELECT emp FROM bonus WHERE emp > 100)",
     "SELECT id FROM emp", false},
};

class SqlSelectCompare : public ::testing::Test {
 protected:
  // Each statement goes to the engine first and then to SQLite, so both hold the same rows. A
  // failed ASSERT here ends the setup, and GoogleTest then skips the test body instead of
  // comparing half-filled databases.
  void SetUp() override {
    for (const char* Sql : Schema) {
      ASSERT_EQ(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
      Lite.Exec(Sql);
    }
    // Run answers the number of rows changed, so a single-row INSERT must give 1, while the CREATE
    // statements give 0.
    for (const char* Sql : Data) {
      ASSERT_EQ(Db.Run(Sql), 1) << Sql << ": " << Db.Error();
      Lite.Exec(Sql);
    }
    // The indexes come after the rows, so they are built over existing data rather than filled by
    // the INSERTs.
    for (const char* Sql : Indexes) {
      ASSERT_EQ(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
      Lite.Exec(Sql);
    }
  }
  TSqlTestDb Db;
  TSqliteDb Lite;
};

TEST_F(SqlSelectCompare, RowsAgreeWithTheReference) {
  for (const TCase& Case : Cases) {
    // Each case runs once per cursor type, since a static and a live result must hold the same
    // rows.
    for (TCvxCursorType Cursor : {tctStatic, tctLiveResult}) {
      // TRows holds rows as text, so the two Query helpers must spell NULLs and numbers alike for
      // the comparison to mean anything.
      const TRows Expected = Lite.Query(Case.SqliteSql ? Case.SqliteSql : Case.Sql);
      const TRows Actual = Db.Query(Case.Sql, Cursor);
      // Sorting both sides drops the order but keeps duplicates: "union all" must still show 11
      // rows (7 + 4), not just the same set of values. EXPECT lets the remaining cases run after a
      // mismatch, and the name and cursor number tell which one failed.
      if (Case.Ordered)
        EXPECT_EQ(Actual, Expected) << Case.Name << " (cursor " << int(Cursor) << ")";
      else
        EXPECT_EQ(Sorted(Actual), Sorted(Expected)) << Case.Name << " (cursor " << int(Cursor) << ")";
    }
  }
}

}  // namespace

namespace {

// TOP n of an ordered query is the first n rows of the same query without
// TOP, ties included: keys that compare equal (in any case of letters) keep
// the order the rows came in, and an ORDER BY without TOP orders them so too.
TEST(SqlTopRows, TopIsTheHeadOfTheWholeOrder) {
  TSqlTestDb Db;
  ASSERT_EQ(Db.Run("CREATE TABLE r (id INTEGER, t VARCHAR(10), n INTEGER)"), 0) << Db.Error();
  // Three spellings of a and two each of b and c, so that ties under a compare that ignores case
  // differ in the stored text.
  const char* const Texts[] = {"b", "A", "a", "B", "c", "C", "a"};
  for (int32_t I = 0; I < 60; ++I)
    ASSERT_EQ(Db.Run("INSERT INTO r VALUES (" + std::to_string(I) + ", '" + Texts[(I * 5) % 7] + "', " +
                     (I % 11 == 0 ? std::string("NULL") : std::to_string((I * 13) % 7)) + ")"),
              1)
        << Db.Error();
  // When the order is n alone, the smallest group of ties has six rows (the NULLs), so the counts
  // 1, 2, 3 and 5 cut inside the first group. There a TOP that reorders ties shows up. 60 asks for
  // exactly the whole table and 100 for more than it has.
  for (const char* Order : {"n", "n DESC", "t", "t DESC, n", "n, t DESC"})
    for (int32_t Count : {1, 2, 3, 5, 14, 60, 100}) {
      // The id is selected so that tied rows can be told apart. The leading blank lets the text
      // follow both "SELECT" and "SELECT TOP n".
      const std::string Rest = std::string(" id, t, n FROM r ORDER BY ") + Order;
      TRows Whole = Db.Query("SELECT" + Rest);
      ASSERT_EQ(Whole.size(), 60u) << Order;
      // Without the min, resize for 100 would pad the 60 rows with empty strings and the
      // comparison would fail.
      Whole.resize(std::min(Whole.size(), static_cast<size_t>(Count)));
      // The rows are compared unsorted on purpose, since their order is what is tested.
      EXPECT_EQ(Db.Query("SELECT TOP " + std::to_string(Count) + Rest), Whole) << Order << " top " << Count;
    }
}

// The same by one integer column, whose values TOP compares as they stand in
// the record: SMALLINT, INTEGER and BIGINT with negative and large values,
// NULLs and ties, and the inner side of a left outer join, whose missing rows
// have NULL.
TEST(SqlTopRows, IntegerKeysGiveTheHeadOfTheWholeOrder) {
  TSqlTestDb Db;
  ASSERT_EQ(Db.Run("CREATE TABLE v (id INTEGER, s SMALLINT, i INTEGER, b BIGINT)"), 0) << Db.Error();
  ASSERT_EQ(Db.Run("CREATE TABLE w (id INTEGER, k INTEGER)"), 0) << Db.Error();
  // Each list has eight entries, one of them NULL and one value given twice. 65536 has only zeros
  // in its low 16 bits and 4294967296 in its low 32, so a compare that reads too few bytes would
  // take them for 0.
  const char* const Small[] = {"-32768", "32767", "-1", "0", "NULL", "1", "-300", "0"};
  const char* const Middle[] = {"-2147483647", "2147483647", "-1", "NULL", "0", "65536", "-65536", "2147483647"};
  const char* const Big[] = {"-9000000000000000000", "9000000000000000000", "-1", "4294967296", "NULL", "0",
                             "-4294967296", "4294967296"};
  for (int32_t I = 0; I < 40; ++I) {
    const std::string Id = std::to_string(I);
    // The factors 3, 5 and 7 share no divisor with 8, so over 40 rows each list entry is used five
    // times, in a different sequence per column. Row 1, for example, gets Small[3], Middle[5] and
    // Big[7]: 0, 65536 and 4294967296.
    ASSERT_EQ(Db.Run("INSERT INTO v VALUES (" + Id + ", " + Small[(I * 3) % 8] + ", " + Middle[(I * 5) % 8] + ", " +
                     Big[(I * 7) % 8] + ")"),
              1)
        << Db.Error();
    // Ids divisible by 3 get no row in w, which leaves 14 of the 40 joined rows with a NULL k. The
    // others have k from -2 to 2; id 1 gives 7 % 5 - 2 = 0.
    if (I % 3 != 0) {
      ASSERT_EQ(Db.Run("INSERT INTO w VALUES (" + Id + ", " + std::to_string((I * 7) % 5 - 2) + ")"), 1) << Db.Error();
    }
  }
  // The sort column is last so that " DESC" can be appended below.
  const std::string Join = " v.id, w.k FROM v LEFT OUTER JOIN w ON v.id = w.id ORDER BY w.k";
  for (const std::string& Rest : {std::string(" id, s FROM v ORDER BY s"), std::string(" id, s FROM v ORDER BY s DESC"),
                                  std::string(" id, i FROM v ORDER BY i"), std::string(" id, i FROM v ORDER BY i DESC"),
                                  std::string(" id, b FROM v ORDER BY b"), std::string(" id, b FROM v ORDER BY b DESC"),
                                  Join, Join + " DESC"})
    for (int32_t Count : {1, 3, 9, 40, 41}) {
      TRows Whole = Db.Query("SELECT" + Rest);
      // The join gives 40 rows too, because w has at most one row for each v.id and the outer join
      // keeps the unmatched ones.
      ASSERT_EQ(Whole.size(), 40u) << Rest;
      Whole.resize(std::min(Whole.size(), static_cast<size_t>(Count)));
      EXPECT_EQ(Db.Query("SELECT TOP " + std::to_string(Count) + Rest), Whole) << Rest << " top " << Count;
    }
}

}  // namespace
