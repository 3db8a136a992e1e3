// Deleting a full-text index through the flat interface: the index leaves
// the relation's list, the others keep their definitions under the numbers
// that remain, and the list (with the user indexes) is the same after the
// database is reopened.
#include "engine/access/tests/CvxFlatApiTestUtil.h"

namespace {

using namespace CvxFlatApiTest;

// The names of the full-text indexes 1 to the count, as the specs give them.
std::vector<std::u16string> FullTextNames(int16_t RltnHdl) {
  std::vector<std::u16string> Names;
  const int16_t Count = CvxRltnGetFullTextIndexCount(RltnHdl);
  for (int16_t No = 1; No <= Count; ++No) {
    TCvxFullTextIndexSpec Spec{};
    if (CvxRltnGetFulltextIndexSpec(RltnHdl, No, &Spec) < 0) {
      Names.push_back(u"<failed>");
      continue;
    }
    Names.push_back(std::u16string(Spec.Name) + u":" + Spec.Fields);
  }
  return Names;
}

TEST(FlatApiFullTextDelete, ADeletedIndexLeavesTheListAndTheOthersKeepTheirDefinitions) {
  TApiDatabase Db;
  int16_t People = Db.People();
  ASSERT_NO_FATAL_FAILURE(CreateWordsDictionary(Db.Sess));
  for (const char16_t* Name : {u"first", u"second", u"third"})
    ASSERT_EQ(CvxRltnCreateFullTextIndex2(People, Name, u"Name", u"words", u"", nullptr, nullptr), 0)
        << LastError(Db.Sess);
  ASSERT_EQ(FullTextNames(People), (std::vector<std::u16string>{u"first:Name", u"second:Name", u"third:Name"}));

  // The middle one, then the last: no gap and no stale entry stays.
  EXPECT_EQ(CvxRltnDeleteFulltextIndex(People, u"second"), 0) << LastError(Db.Sess);
  EXPECT_EQ(FullTextNames(People), (std::vector<std::u16string>{u"first:Name", u"third:Name"}));
  EXPECT_EQ(CvxRltnDeleteFulltextIndex(People, u"second"), -16);
  EXPECT_EQ(CvxRltnDeleteFulltextIndex(People, u"third"), 0) << LastError(Db.Sess);
  EXPECT_EQ(FullTextNames(People), (std::vector<std::u16string>{u"first:Name"}));
  // A new index takes the next number.
  ASSERT_EQ(CvxRltnCreateFullTextIndex2(People, u"fourth", u"Name", u"words", u"", nullptr, nullptr), 0)
      << LastError(Db.Sess);
  EXPECT_EQ(FullTextNames(People), (std::vector<std::u16string>{u"first:Name", u"fourth:Name"}));


  // Two full-text indexes and a user index are all there after a reopen.
  ASSERT_EQ(CvxSessCloseDb(Db.Sess), 0);
  ASSERT_EQ(CvxSessOpenDb(Db.Sess, Db.Db.c_str(), u"", u"", 0, 0), 0) << LastError(Db.Sess);
  People = CvxSessOpenTable(Db.Sess, u"people", u"", 15, 0, 0);
  ASSERT_GT(People, 0) << LastError(Db.Sess);
  EXPECT_EQ(FullTextNames(People), (std::vector<std::u16string>{u"first:Name", u"fourth:Name"}));
  TCvxChar Desc[256] = {0};
  EXPECT_GE(CvxRltnGetIndexDesc(People, u"ByName", Desc, 255, 0, 0), 0) << LastError(Db.Sess);
  EXPECT_EQ(CvxRltnDeleteFulltextIndex(People, u"first"), 0) << LastError(Db.Sess);
  EXPECT_EQ(FullTextNames(People), (std::vector<std::u16string>{u"fourth:Name"}));
}

}  // namespace
