// The temporary tables of a query over an enciphered table (grouped results,
// set operations) are enciphered too: while the statements are open, no file
// of the private directory or of the database folder shows the values read,
// and the results read as they should. Without an enciphered table the
// temporary tables stay plain.
#include <algorithm>
#include <memory>

#include "engine/sql/tests/CvxSqlExecTestDb.h"
#include "testing/TestFiles.h"

namespace {

// Each test has a marker of its own, as tests running beside it share the
// private directory.
void Fill(TSqlTestDb& Db, const std::string& Options, const std::string& Marker) {
  ASSERT_EQ(Db.Run("CREATE TABLE s " + Options + " (id INTEGER, tip VARCHAR(20))"), 0) << Db.Error();
  for (const std::string& Values : {"(1, '" + Marker + " alma')", "(2, '" + Marker + " korte')",
                                    "(3, '" + Marker + " alma')"})
    ASSERT_EQ(Db.Run("INSERT INTO s VALUES " + Values), 1) << Db.Error();
}

// Executes a grouping and a set operation and keeps the statements (and
// their temporary tables) open; the files holding the marker meanwhile.
std::vector<std::string> LeaksWhileOpen(TSqlTestDb& Db, const std::string& Marker) {
  struct TCase {
    std::string Sql;
    TRows Expected;
  };
  const TCase Cases[] = {
      {"SELECT tip, COUNT(*) FROM s GROUP BY tip", {Marker + " alma|2", Marker + " korte|1"}},
      {"SELECT tip FROM s UNION SELECT tip FROM s", {Marker + " alma", Marker + " korte"}},
  };
  std::vector<std::unique_ptr<TCvxStatement>> Open;
  for (const TCase& Case : Cases) {
    auto Statement = std::make_unique<TCvxStatement>(Db.Catalog);
    Statement->RequestedCursorType = tctStatic;
    EXPECT_EQ(Statement->SetText(Utf8ToUtf16(Case.Sql)), 0);
    EXPECT_EQ(Statement->Prepare(), 0) << Db.Error();
    EXPECT_EQ(Statement->Execute(), 0) << Db.Error();
    TCvxRelation* Result = Db.Catalog->GetRelation(Statement->ResultRltnIdx());
    if (!Result) {
      ADD_FAILURE() << "no result of " << Case.Sql;
      continue;
    }
    EXPECT_EQ(Sorted(TSqlTestDb::ReadRows(*Result, Statement->ResultIndexNo())), Case.Expected) << Case.Sql;
    Result->Flush(true);
    Open.push_back(std::move(Statement));
  }
  return FilesHolding(Marker, {Db.Folder.Path(), Utf16ToUtf8(Db.Session()->Services()->PrivateDir())});
}

}  // namespace

TEST(SqlEncipheredTemp, TemporaryTablesOfAnEncipheredTableAreEnciphered) {
  TSqlTestDb Db;
  Fill(Db, "ENCRYPTION Rijndael PASSWORD 'Titkos'", "Qz7Titok");
  EXPECT_EQ(LeaksWhileOpen(Db, "Qz7Titok"), std::vector<std::string>{});
}

// The check above finds plaintext where it is: a plain table's grouped
// result shows it in the private directory.
TEST(SqlEncipheredTemp, TemporaryTablesOfAPlainTableStayPlain) {
  TSqlTestDb Db;
  Fill(Db, "", "Qz7Nyilt");
  const std::vector<std::string> Found = LeaksWhileOpen(Db, "Qz7Nyilt");
  const std::string Private = Utf16ToUtf8(Db.Session()->Services()->PrivateDir());
  EXPECT_TRUE(std::any_of(Found.begin(), Found.end(), [&](const std::string& F) { return F.rfind(Private, 0) == 0; }));
}
