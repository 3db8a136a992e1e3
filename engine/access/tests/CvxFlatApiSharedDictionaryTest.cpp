// Full-text indexes of one table and of two tables over one dictionary: a
// full-text index made or refreshed keeps the words the other indexes'
// items refer to, so every index finds each word of its rows, in this
// session and in another process.
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "testing/InAnotherProcess.h"

namespace {

using namespace CvxFlatApiTest;

// A full-text index's column: the table, the column searched and the column
// that tells the rows apart, and the rows (id, text).
struct TIndexed {
  const char16_t* Table;
  const char16_t* Column;
  const char16_t* IdColumn;
  std::vector<std::pair<int32_t, std::string>> Rows;
};

const TIndexed kNames{u"people", u"Name", u"Age", {{1, "red fox"}, {2, "blue bird"}, {3, "green wine"}}};
const TIndexed kTitles{u"notes", u"Title", u"Id", {{1, "sky lark"}, {2, "wine cellar"}}};
const TIndexed kBodies{u"notes", u"Body", u"Id", {{1, "old rose garden"}, {2, "red brick wall"}}};

// The ids of the rows CONTAINS finds for Word in the column; {-1} when the
// query fails.
std::vector<int32_t> Found(int16_t Sess, const TIndexed& In, const std::string& Word) {
  const std::u16string Sql = std::u16string(u"SELECT ") + In.IdColumn + u" FROM " + In.Table + u" WHERE CONTAINS('" +
                             Utf8ToUtf16(Word) + u"' IN " + In.Column + u")";
  return SortedIds(Sess, Sql);
}

// Each word of each row searched in its index against the model: empty when
// every search finds its rows.
std::string SearchFault(int16_t Sess, const std::vector<const TIndexed*>& Indexed) {
  std::string Fault;
  for (const TIndexed* In : Indexed) {
    std::map<std::string, std::vector<int32_t>> Model;
    for (const auto& [Id, Text] : In->Rows) {
      std::istringstream Words(Text);
      for (std::string W; Words >> W;) Model[W].push_back(Id);
    }
    for (const auto& [Word, Ids] : Model)
      if (const std::vector<int32_t> Got = Found(Sess, *In, Word); Got != Ids) {
        Fault += " " + Utf16ToUtf8(In->Column) + " " + Word + ":";
        for (int32_t Id : Got) Fault += " " + std::to_string(Id);
      }
  }
  return Fault;
}

TEST(FlatApiSharedDictionary, MakingOrRefreshingAnIndexKeepsTheOthersWords) {
  TApiDatabase Db;
  const int16_t People = Db.People();
  ASSERT_NO_FATAL_FAILURE(CreateWordsDictionary(Db.Sess));
  const int16_t Cursor = CvxTableCreate(People, u"people");
  for (const auto& [Age, Name] : kNames.Rows) ASSERT_EQ(AppendPerson(Cursor, Utf8ToUtf16(Name), Age), 0);
  CvxTableDelete(Cursor);
  std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Title", 18, 30), Field(u"Body", 7)};
  TCvxTableInfo T = Info(u"notes");
  ASSERT_EQ(CvxSessCreateTable(Db.Sess, &T, u"", F.data(), 3, nullptr, 0, nullptr, 0, nullptr, 0), 0)
      << LastError(Db.Sess);
  const int16_t Notes = CvxSessOpenTable(Db.Sess, u"notes", u"", 15, 0, 0);
  ASSERT_GT(Notes, 0) << LastError(Db.Sess);
  for (size_t I = 0; I < kTitles.Rows.size(); ++I) {
    const int16_t St = CvxSessCreateStatement(Db.Sess);
    const std::u16string Sql = u"INSERT INTO notes (Title, Body) VALUES ('" + Utf8ToUtf16(kTitles.Rows[I].second) +
                               u"', '" + Utf8ToUtf16(kBodies.Rows[I].second) + u"')";
    ASSERT_EQ(CvxStmtSetSqlText(St, Sql.c_str()), 0);
    ASSERT_EQ(CvxStmtPrepare(St, 0), 0) << LastError(Db.Sess);
    ASSERT_EQ(CvxStmtExecute(St), 1) << LastError(Db.Sess);
    CvxStmtDelete(St);
  }
  ASSERT_EQ(CvxRltnCreateFullTextIndex2(People, u"names", u"Name", u"words", u"", nullptr, nullptr), 0)
      << LastError(Db.Sess);
  const struct {
    const char* What;
    std::function<int16_t()> Step;
    std::vector<const TIndexed*> Indexed;
  } Steps[] = {
      {"another table's index made",
       [&] { return CvxRltnCreateFullTextIndex2(Notes, u"titles", u"Title", u"words", u"", nullptr, nullptr); },
       {&kNames, &kTitles}},
      {"a second index of the table made",
       [&] { return CvxRltnCreateFullTextIndex2(Notes, u"bodies", u"Body", u"words", u"", nullptr, nullptr); },
       {&kNames, &kTitles, &kBodies}},
      {"the first table's index refreshed",
       [&] { return CvxRltnRefreshFullTextIndex(People, u"names", nullptr, nullptr); },
       {&kNames, &kTitles, &kBodies}},
      {"an index of the second table refreshed",
       [&] { return CvxRltnRefreshFullTextIndex(Notes, u"titles", nullptr, nullptr); },
       {&kNames, &kTitles, &kBodies}},
  };
  for (const auto& S : Steps) {
    SCOPED_TRACE(S.What);
    ASSERT_EQ(S.Step(), 0) << LastError(Db.Sess);
    EXPECT_EQ(SearchFault(Db.Sess, S.Indexed), "");
    const auto Search = [&](int16_t Sess) { return SearchFault(Sess, S.Indexed); };
    EXPECT_EQ(InAnotherProcess([&] { return InNewSession(Db.Db, Search); }), "") << "another process";
  }
}

}  // namespace
