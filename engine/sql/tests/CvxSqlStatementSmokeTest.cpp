/*
 * Runs one table through creation, two inserts and two selects, checking Run's row counts and
 * Query's rows, whose columns are joined with '|'.
 */
#include "engine/sql/tests/CvxSqlExecTestDb.h"

TEST(SqlStatementSmoke, CreateInsertSelect) {
  TSqlTestDb Db;
  EXPECT_EQ(Db.Run("CREATE TABLE t (a INTEGER, b VARCHAR(20))"), 0) << Db.Error();
  EXPECT_EQ(Db.Run("INSERT INTO t VALUES (1, 'x')"), 1) << Db.Error();
  EXPECT_EQ(Db.Run("INSERT INTO t VALUES (2, 'y')"), 1) << Db.Error();
  EXPECT_EQ(Db.Query("SELECT a, b FROM t WHERE a = 2"), (TRows{"2|y"}));
  EXPECT_EQ(Db.Query("SELECT * FROM t"), (TRows{"1|x", "2|y"}));
}
