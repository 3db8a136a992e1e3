// The temporary folder and the test database: the folder goes away with
// everything in it, and a table made in the database opens through its
// catalog on the fault file system.
#include "testing/TestDatabase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

TEST(TestDatabaseTest, FolderGoesAwayAndTablesOpenThroughTheCatalog) {
  std::filesystem::path Path;
  {
    TTestDatabase Db;
    Path = Db.Folder.Path();
    ASSERT_EQ(Db.CreateTable(u"jokes.cvxt", 6, {{u"Id", ctRecordId, 1, u""}, {u"Name", ctString, 20, u""}}), 0);
    std::ofstream(Db.Folder / "sub.txt") << "x";
    TCvxCatalog& Catalog = Db.OpenCatalog();
    EXPECT_GT(Catalog.TryOpenTable(u"jokes", u"", 15, true, false), 0);
    EXPECT_TRUE(std::filesystem::is_directory(Path));
  }
  EXPECT_FALSE(std::filesystem::exists(Path));
}
