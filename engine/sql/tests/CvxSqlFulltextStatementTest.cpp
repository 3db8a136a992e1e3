// CONTAINS in a statement: the search runs before the rows are read.
#include "engine/sql/tests/CvxSqlExecTestDb.h"

namespace {

TEST(SqlFulltextStatement, ContainsSelectsTheRowsTheSearchFound) {
  TSqlTestDb Db;
  // The dictionary: one word and its id per row, indexed by word.
  for (const char* Sql : {"CREATE TABLE jd (Word VARWCHAR(40), Id AUTOINC)", "CREATE INDEX ByWord ON jd (Word)",
                          "CREATE TABLE j (id INTEGER, txt VARCHAR(60))",
                          "INSERT INTO j VALUES (1, 'the red fox')", "INSERT INTO j VALUES (2, 'a blue bird')",
                          "INSERT INTO j VALUES (3, 'red wine')",
                          "CREATE FULLTEXTINDEX jt ON j (txt) DICTIONARY jd"})
    ASSERT_GE(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
  EXPECT_EQ(Sorted(Db.Query("SELECT id FROM j WHERE CONTAINS('red' IN *)")), (TRows{"1", "3"}));
  EXPECT_EQ(Sorted(Db.Query("SELECT id FROM j WHERE NOT CONTAINS('red' IN txt)")), (TRows{"2"}));
  const TRows Unknown = Db.Query("SELECT id FROM j WHERE CONTAINS('red' IN x.txt)");
  ASSERT_EQ(Unknown.size(), 1u);
  EXPECT_NE(Unknown[0].find("\"x\""), std::string::npos) << Unknown[0];
}

}  // namespace
