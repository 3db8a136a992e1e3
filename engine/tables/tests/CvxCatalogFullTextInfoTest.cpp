// The information tables of indexes list a table's full-text indexes
// whether the session reading them has searched the table yet or not, in
// this process and in another; a table whose full-text index does not open
// makes them answer the open's error, as a write to the table does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/tables/CvxFulltextResult.h"
#include "engine/tables/tests/CvxFullTextTestDb.h"
#include "testing/InAnotherProcess.h"

namespace {

using namespace CvxSessionTest;
namespace fs = std::filesystem;

const char16_t* const kInfoTables[] = {u"sys_UserIndexes", u"sys_UserIndexColumns"};

// people(Id, Name, Notes) with the index ByName and the full-text indexes
// ft over Name and Notes and notes over Notes, over the dictionary words.
class FullTextInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TCvxBaseTable* Table = nullptr;
    ASSERT_NO_FATAL_FAILURE(MakePeopleWithFullText(S, Db, Table));
    ASSERT_EQ(Table->CreateFullTextIndex(u"notes", u"Notes", u"words", u"", nullptr, 0), 0) << S.Error();
    S->CloseDb();
  }

  std::unique_ptr<TTempFolder> Folder = std::make_unique<TTempFolder>("cvxftinfo");
  std::u16string Db = U16(*Folder, "shop");
  TSession S;
};

// The rows of both information tables read in a new session of the
// database, after a search of people when Search says; each table's rows
// follow its name.
std::vector<std::string> InfoRows(const std::u16string& Db, bool Search) {
  TSession S;
  if (S.Open(Db) != 0) return {"the database does not open: " + S.Error()};
  if (Search) {
    const TCvxRltnIdx Idx = S.OpenTable(u"people");
    if (Idx <= 0) return {"people does not open: " + S.Error()};
    TCvxRelation& R = *S.Catalog().GetRelation(Idx);
    TCvxFulltextResult Result(R.RecordCount());
    if (R.SearchFullText({}, u"fox", &Result, 1, nullptr) != 0) return {"no search: " + S.Error()};
  }
  std::vector<std::string> Rows;
  for (const char16_t* Name : kInfoTables) {
    Rows.push_back(Utf16ToUtf8(Name));
    const TCvxRltnIdx Info = S.OpenTable(Name);
    if (Info <= 0) return {Utf16ToUtf8(Name) + " answers " + std::to_string(Info) + ": " + S.Error()};
    std::vector<std::string> Got = S.Rows(Info);
    std::sort(Got.begin(), Got.end());
    Rows.insert(Rows.end(), Got.begin(), Got.end());
  }
  S->CloseDb();
  return Rows;
}

std::string Joined(const std::vector<std::string>& Rows) {
  std::string Text;
  for (const std::string& Row : Rows) Text += Row + "\n";
  return Text;
}

TEST_F(FullTextInfoTest, ListEveryFullTextIndexInASessionThatHasNotSearched) {
  const std::vector<std::string> Searched = InfoRows(Db, true);
  // A full-text index is of the kind FullText and has no direction.
  for (const std::string Row : {"people|ft|FullText|False", "people|notes|FullText|False", "people|ft|Name|1|null",
                                 "people|ft|Notes|2|null", "people|notes|Notes|1|null"})
    EXPECT_NE(std::find(Searched.begin(), Searched.end(), Row), Searched.end()) << Row << "\n" << Joined(Searched);
  EXPECT_EQ(Joined(InfoRows(Db, false)), Joined(Searched)) << "a new session";
  EXPECT_EQ(InAnotherProcess([&] { return Joined(InfoRows(Db, false)); }), Joined(Searched)) << "another process";
}

// Without its dictionary the full-text index does not open: the information
// tables answer what a write to the table answers, in a new session and in
// another process, and open again once the dictionary is back.
TEST_F(FullTextInfoTest, AnswerTheOpensErrorOfAnIndexThatDoesNotOpen) {
  const std::vector<std::string> Before = InfoRows(Db, true);
  const fs::path Words = fs::path(Utf16ToUtf8(Db)) / "words.cvxt";
  const fs::path Away = fs::path(Utf16ToUtf8(Db)) / "words.away";
  fs::rename(Words, Away);
  std::string Written;
  {
    TSession W;
    ASSERT_EQ(W.Open(Db), 0) << W.Error();
    const TCvxRltnIdx Idx = W.OpenTable(u"people");
    ASSERT_GT(Idx, 0) << W.Error();
    const int16_t R = W.Append(Idx, {u"", u"Bela", u"blue bird"});
    ASSERT_LT(R, 0);
    Written = std::to_string(W->Services()->LastErrorCode()) + ": " + W.Error();
    W->CloseDb();
  }
  const auto Answers = [&]() {
    TSession Reader;
    if (Reader.Open(Db) != 0) return "the database does not open: " + Reader.Error();
    std::string Got;
    for (const char16_t* Name : kInfoTables) {
      const TCvxRltnIdx Info = Reader.OpenTable(Name);
      if (Info > 0) return Utf16ToUtf8(Name) + " opens";
      Got += std::to_string(Reader->Services()->LastErrorCode()) + ": " + Reader.Error() + "\n";
      if (Reader.Catalog().FindRltnIdx(Name) != 0) return Utf16ToUtf8(Name) + " stays open";
    }
    Reader->CloseDb();
    return Got;
  };
  const std::string Wanted = Written + "\n" + Written + "\n";
  EXPECT_EQ(Answers(), Wanted) << "a new session";
  EXPECT_EQ(InAnotherProcess(Answers), Wanted) << "another process";
  fs::rename(Away, Words);
  EXPECT_EQ(Joined(InfoRows(Db, false)), Joined(Before));
}

}  // namespace
