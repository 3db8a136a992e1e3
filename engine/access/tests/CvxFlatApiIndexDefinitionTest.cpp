// Index definitions through the flat interface inside a transaction: a user
// index made, a full-text index made or dropped is refused with the call's
// code and last error -183, the row the transaction inserted is kept or
// taken back by its end and the indexes stay as they were; outside the
// transaction each goes through.
#include <functional>

#include "engine/access/tests/CvxFlatApiTestUtil.h"

namespace {

using namespace CvxFlatApiTest;

TEST(FlatApiIndexDefinition, DefinitionsInsideATransactionAreRefusedWithTheirCodes) {
  TApiDatabase Db;
  const int16_t People = Db.People();
  ASSERT_NO_FATAL_FAILURE(CreateWordsDictionary(Db.Sess));
  ASSERT_EQ(CvxRltnCreateFullTextIndex2(People, u"first", u"Name", u"words", u"", nullptr, nullptr), 0)
      << LastError(Db.Sess);
  const int16_t Table = CvxTableCreate(People, u"people");
  ASSERT_GT(Table, 0);
  ASSERT_EQ(AppendPerson(Table, u"Anna", 31), 0) << LastError(Db.Sess);
  // The index names and the full-text index count.
  const auto State = [&] {
    TCvxChar Names[400] = {0};
    EXPECT_EQ(CvxRltnGetIndexNames(People, Names, 399), 0);
    return Utf16ToUtf8(Names) + " / " + std::to_string(CvxRltnGetFullTextIndexCount(People));
  };
  struct TCase {
    const char* What;
    std::function<int16_t()> Call;
    int16_t Refused;
  } Cases[] = {
      {"user index", [&] { return CvxRltnCreateIndex(People, u"ByAge", u"Age", 0, 0, nullptr); }, -18},
      {"full-text index",
       [&] { return CvxRltnCreateFullTextIndex2(People, u"second", u"Name", u"words", u"", nullptr, nullptr); }, -18},
      {"full-text drop", [&] { return CvxRltnDeleteFulltextIndex(People, u"first"); }, -48},
  };
  int32_t Rows = 1, Appended = 0;
  for (const TCase& C : Cases) {
    for (const bool Commit : {false, true}) {
      SCOPED_TRACE(std::string(C.What) + (Commit ? ", committed" : ", rolled back"));
      const std::string Before = State();
      ASSERT_EQ(CvxSessBeginTransaction(Db.Sess), 0) << LastError(Db.Sess);
      ASSERT_EQ(AppendPerson(Table, Utf8ToUtf16("Held" + std::to_string(++Appended)), 40), 0) << LastError(Db.Sess);
      EXPECT_EQ(C.Call(), C.Refused);
      EXPECT_EQ(LastError(Db.Sess).substr(0, 5), "-183:") << LastError(Db.Sess);
      EXPECT_EQ(State(), Before);
      ASSERT_EQ(Commit ? CvxSessEndTransaction(Db.Sess) : CvxSessCancelTransaction(Db.Sess), 0) << LastError(Db.Sess);
      Rows += Commit;
      EXPECT_EQ(CvxRltnRecordCount(People), Rows);
      EXPECT_EQ(State(), Before);
    }
    EXPECT_EQ(C.Call(), 0) << LastError(Db.Sess);
  }
  EXPECT_EQ(State(), "sys_Inr,ByName,ByAge / 1");
  CvxTableDelete(Table);
}

}  // namespace
