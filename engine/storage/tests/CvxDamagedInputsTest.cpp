// Storage files that once corrupted memory or exhausted it, kept under
// tests/data/damaged: each is refused or read within its bounds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/storage/CvxServices.h"
#include "engine/storage/CvxIndexFile.h"
#include "engine/storage/kqCompoundFile.h"
#include "platform/rtl/Unicode.h"
#include "testing/CvxTreeTestStorage.h"

using namespace cvxtest;

namespace {

namespace fs = std::filesystem;

fs::path DataFile(const char* Name) { return fs::path(CVX_TEST_DATA) / "damaged" / Name; }

// An index file without magic whose calculated sort vector claims 255
// source characters: the source is cut where the vector ends.
TEST(CvxDamagedInputs, SortVectorLengthBeyondTheVectorIsCut) {
  for (uint16_t Level : {5, 6}) {
    TTestFolder Folder;
    fs::copy_file(DataFile("sort-vector-255.ind"), Folder.Path / "idx.ind");
    TCvxServices Services(1);
    TCvxIndexFile File(Services, Level, Folder.MakeStorage(u"idx.ind"));
    File.SetName(u"idx");
    File.SetFileName(u"idx.ind");
    File.SetCompareFunction(LessByKey);
    ASSERT_EQ(File.Open(), 0) << Level;
    ASSERT_TRUE(File.IndexDef()->IsCalculated);
    EXPECT_EQ(File.IndexDef()->Source(), std::u16string(44, u'A')) << Level;
    File.Close(false);
  }
}

// A container whose root directory claims about 2 GB: refused at open
// instead of caching tiles until memory runs out.
TEST(CvxDamagedInputs, ContainerDirectoryLargerThanTheContainerIsRefused) {
  TTestFolder Folder;
  fs::copy_file(DataFile("root-size-2g.cvxd"), Folder.Path / "db.cvxd");
  TkqCompoundFileIntf Container;
  Container.SetFileName(Utf8ToUtf16((Folder.Path / "db.cvxd").string()));
  try {
    Container.Open();
    FAIL() << "opened";
  } catch (const std::exception& E) {
    EXPECT_NE(std::string(E.what()).find("is not a valid kelbrow Compound file"), std::string::npos) << E.what();
  }
}

}  // namespace
