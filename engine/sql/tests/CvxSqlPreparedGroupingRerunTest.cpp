// A prepared grouping statement executed again after another statement has
// changed its table: the second run groups the rows as they are now, with
// and without the catalog's own transaction around the change.
#include "engine/sql/tests/CvxSqlExecTestDb.h"

namespace {

// The parameter says whether the change between the two runs is wrapped in a transaction of the
// catalog.
class SqlPreparedGroupingRerun : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Run answers 0 for the CREATE statements and the number of rows for an INSERT, hence the 1
    // below.
    ASSERT_EQ(Db.Run("CREATE TABLE g (id INTEGER, tip VARCHAR(20), n INTEGER)"), 0) << Db.Error();
    ASSERT_EQ(Db.Run("CREATE INDEX gtip ON g (tip)"), 0) << Db.Error();
    for (const char* Values : {"(1, 'alma', 10)", "(2, 'korte', 20)", "(3, 'alma', 30)", "(4, 'szilva', 40)"})
      ASSERT_EQ(Db.Run(std::string("INSERT INTO g VALUES ") + Values), 1) << Db.Error();
  }
  // Reads the result through the index the statement names. Without a result relation it returns a
  // row "no result", so the comparison fails with a readable text instead of following a null
  // pointer.
  TRows Rows(TCvxStatement& Statement) {
    TCvxRelation* Result = Db.Catalog->GetRelation(Statement.ResultRltnIdx());
    return Result ? TSqlTestDb::ReadRows(*Result, Statement.ResultIndexNo()) : TRows{"no result"};
  }
  TSqlTestDb Db;
};

TEST_P(SqlPreparedGroupingRerun, SecondRunSeesTheChangedRows) {
  const bool InTransaction = GetParam();
  TCvxStatement Grouping(Db.Catalog);
  Grouping.RequestedCursorType = tctStatic;
  ASSERT_EQ(Grouping.SetText(u"SELECT tip, COUNT(*), SUM(n) FROM g GROUP BY tip"), 0) << Db.Error();
  ASSERT_EQ(Grouping.Prepare(), 0) << Db.Error();
  ASSERT_EQ(Grouping.Execute(), 0) << Db.Error();
  // The two alma rows give 10 + 30 = 40.
  EXPECT_EQ(Rows(Grouping), (TRows{"alma|2|40", "korte|1|20", "szilva|1|40"}));

  if (InTransaction) {
    ASSERT_EQ(Db.Catalog->BeginTransaction(), 0) << Db.Error();
  }
  // A statement of its own, so that the prepared grouping stays untouched.
  TCvxStatement Change(Db.Catalog);
  ASSERT_EQ(Change.SetText(u"UPDATE g SET tip = 'alma' WHERE id = 2"), 0) << Db.Error();
  ASSERT_EQ(Change.Prepare(), 0) << Db.Error();
  EXPECT_EQ(Change.Execute(), 1) << Db.Error();
  ASSERT_EQ(Change.SetText(u"DELETE FROM g WHERE id = 4"), 0) << Db.Error();
  ASSERT_EQ(Change.Prepare(), 0) << Db.Error();
  EXPECT_EQ(Change.Execute(), 1) << Db.Error();
  if (InTransaction) {
    ASSERT_EQ(Db.Catalog->EndTransaction(true), 0) << Db.Error();
  }

  // Executed without a new Prepare. Row 2 now counts as alma, 10 + 20 + 30 = 60, and the korte and
  // szilva groups have no rows left.
  ASSERT_EQ(Grouping.Execute(), 0) << Db.Error();
  EXPECT_EQ(Rows(Grouping), (TRows{"alma|3|60"}));
  // A run without any change between must give the same again, so nothing may add up from one run
  // to the next.
  ASSERT_EQ(Grouping.Execute(), 0) << Db.Error();
  EXPECT_EQ(Rows(Grouping), (TRows{"alma|3|60"}));
}

INSTANTIATE_TEST_SUITE_P(Transaction, SqlPreparedGroupingRerun, ::testing::Values(false, true));

}  // namespace
