// Set operations and DISTINCT: the column types of the result, and rows
// that differ only in a long column.
#include "engine/sql/tests/CvxSqlExecTestDb.h"
#include "engine/foundation/CvxDataString.h"

namespace {

// Two tables whose columns pair up by position with different types or lengths, and a helper that
// runs a query and hands out its result relation, so that tests can look at column types as well
// as rows.
class SqlSetOperation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rows of a differ only in id and m, and the row of b shares s, w and m with the first of
    // them. The INSERTs into a leave out id, which becomes 1 and 2.
    for (const char* Sql : {"CREATE TABLE a (id AUTOINC, s VARCHAR(10), w VARWCHAR(5), n INTEGER, m LONGVARCHAR)",
                            "CREATE TABLE b (k SMALLINT, s VARCHAR(30), w VARCHAR(8), f DOUBLE, m LONGVARCHAR)",
                            "INSERT INTO a (s, w, n, m) VALUES ('x', 'p', 1, 'first memo')",
                            "INSERT INTO a (s, w, n, m) VALUES ('x', 'p', 1, 'second memo')",
                            "INSERT INTO b VALUES (1, 'x', 'p', 1.5, 'first memo')"})
      ASSERT_GE(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
  }
  // The result relation of a prepared and executed query.
  TCvxRelation* Result(TCvxStatement& Statement, const char* Sql) {
    // The steps must run in this order, and the first negative code stops them; the caller sees
    // nullptr.
    if (Statement.SetText(Utf8ToUtf16(Sql)) < 0 || Statement.Prepare() < 0 || Statement.Execute() < 0) return nullptr;
    return Db.Catalog->GetRelation(Statement.ResultRltnIdx());
  }
  TSqlTestDb Db;
};

TEST_F(SqlSetOperation, ColumnsKeepTheWiderType) {
  TCvxStatement Statement(Db.Catalog);
  TCvxRelation* R = Result(Statement, "SELECT id, s, w, n FROM a UNION SELECT k, s, w, f FROM b");
  ASSERT_NE(R, nullptr) << Db.Error();
  // AUTOINC with SMALLINT gives a plain long integer.
  EXPECT_EQ(R->GetDataType(1), ctLongInt);
  EXPECT_EQ(R->GetDataType(2), ctString);
  // The longer of VARCHAR(10) and VARCHAR(30) wins.
  EXPECT_EQ(static_cast<const TCvxStringType*>(R->GetColumnDef(2)->DataType)->MaxLength(), 30);
  // One wide operand makes the result wide, and the length is the larger of 5 and 8, even though 8
  // comes from the narrow column.
  EXPECT_EQ(R->GetDataType(3), ctWideString);
  EXPECT_EQ(static_cast<const TCvxStringType*>(R->GetColumnDef(3)->DataType)->MaxLength(), 8);
  EXPECT_EQ(R->GetDataType(4), ctFloat);
  // The 1.5 keeps the row of b apart from row 1 of a; narrowed to an integer the two would merge.
  EXPECT_EQ(Sorted(TSqlTestDb::ReadRows(*R, 255)), (TRows{"1|x|p|1", "1|x|p|1.5", "2|x|p|1"}));
}

TEST_F(SqlSetOperation, RowsThatDifferInALongColumnStayApart) {
  // Were m ignored, the first three counts would be 1, 1 and 0. EXCEPT leaves only 'second memo',
  // INTERSECT only 'first memo'.
  EXPECT_EQ(Db.Query("SELECT DISTINCT s, m FROM a").size(), 2u);
  EXPECT_EQ(Db.Query("SELECT s, m FROM a UNION SELECT s, m FROM b").size(), 2u);
  EXPECT_EQ(Db.Query("SELECT s, m FROM a EXCEPT SELECT s, m FROM b").size(), 1u);
  EXPECT_EQ(Db.Query("SELECT s, m FROM a INTERSECT SELECT s, m FROM b").size(), 1u);
}

TEST_F(SqlSetOperation, MismatchedOperandsAreRefused) {
  TCvxStatement Statement(Db.Catalog);
  // The text parses; the differing column counts come to light only in Prepare.
  ASSERT_EQ(Statement.SetText(u"SELECT s FROM a UNION SELECT k, s FROM b"), 0);
  // This error arrives as an exception, not as a negative code, so a normal return from Prepare is
  // itself a failure.
  try {
    Statement.Prepare();
    ADD_FAILURE() << "prepared";
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 57);
  }
  EXPECT_FALSE(Statement.IsPrepared());
}

}  // namespace
