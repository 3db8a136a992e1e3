// Writes through SQL and through a table cursor to a table with a full-text
// index, by a session that opened the database anew or by another process,
// neither of which searched first: CONTAINS then finds the rows the writes
// left, in this process and in another, outside a transaction and inside
// one ended by commit or by rollback.

#include <algorithm>
#include <functional>
#include <map>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "testing/InAnotherProcess.h"

namespace {

using namespace CvxFlatApiTest;

int32_t RunSql(int16_t Sess, const std::u16string& Sql) {
  const int16_t St = CvxSessCreateStatement(Sess);
  if (St <= 0) return St;
  int32_t R = CvxStmtSetSqlText(St, Sql.c_str());
  if (R >= 0) R = CvxStmtPrepare(St, 0);
  if (R >= 0) R = CvxStmtExecute(St);
  CvxStmtDelete(St);
  return R;
}

// The ids of the rows CONTAINS finds for Word, in order; {-1} when the
// query fails.
std::vector<int32_t> Found(int16_t Sess, const std::u16string& Word) {
  const std::u16string Sql = u"SELECT Age FROM people WHERE CONTAINS('" + Word + u"' IN *)";
  return SortedIds(Sess, Sql);
}

using TFinds = std::map<std::u16string, std::vector<int32_t>>;

const TFinds kBefore = {{u"red", {1}},   {u"fox", {1}},  {u"blue", {2}}, {u"bird", {2}},
                        {u"green", {3}}, {u"wine", {3}}, {u"sky", {}},   {u"rose", {}}};
const TFinds kAfter = {{u"red", {4, 5}}, {u"fox", {}},   {u"blue", {}},  {u"bird", {1}},
                       {u"green", {1, 3}}, {u"wine", {3}}, {u"sky", {4}}, {u"rose", {5}}};

// What the searches of the session find against Finds: empty when each
// finds its rows.
std::string FindsFault(int16_t Sess, const TFinds& Finds) {
  std::string Fault;
  for (const auto& [Word, Ids] : Finds)
    if (const std::vector<int32_t> Got = Found(Sess, Word); Got != Ids) {
      Fault += " " + Utf16ToUtf8(Word) + ":";
      for (int32_t Id : Got) Fault += " " + std::to_string(Id);
    }
  return Fault;
}

enum TEnd { teNone, teCommit, teRollback };

// Through SQL an insert, an update and a delete, then an append through a
// cursor, inside a transaction ended as End says; the first failure.
std::string WriteAll(int16_t Sess, TEnd End) {
  if (End != teNone && CvxSessBeginTransaction(Sess) != 0) return "no transaction: " + LastError(Sess);
  for (const char16_t* Sql : {u"INSERT INTO people (Name, Age) VALUES ('red sky', 4)",
                              u"UPDATE people SET Name = 'green bird' WHERE Age = 1",
                              u"DELETE FROM people WHERE Age = 2"})
    if (RunSql(Sess, Sql) != 1) return Utf16ToUtf8(Sql) + ": " + LastError(Sess);
  int16_t Rltn = CvxSessFindRltnHdl(Sess, u"people");
  if (Rltn <= 0) Rltn = CvxSessOpenTable(Sess, u"people", u"", 15, 0, 0);
  if (Rltn <= 0) return "people does not open: " + LastError(Sess);
  const int16_t Cursor = CvxTableCreate(Rltn, u"people");
  if (Cursor <= 0) return "no cursor: " + LastError(Sess);
  const int16_t Appended = AppendPerson(Cursor, u"red rose", 5);
  CvxTableDelete(Cursor);
  if (Appended < 0) return "the append failed: " + LastError(Sess);
  if (End == teCommit && CvxSessEndTransaction(Sess) != 0) return "no commit: " + LastError(Sess);
  if (End == teRollback && CvxSessCancelTransaction(Sess) != 0) return "no rollback: " + LastError(Sess);
  return "";
}

struct TCase {
  const char* Name;
  bool OtherProcess;
  TEnd End;
};

class FlatApiFullTextWrites : public ::testing::TestWithParam<TCase> {};

TEST_P(FlatApiFullTextWrites, OfASessionThatHasNotSearchedAreFound) {
  const TCase& Case = GetParam();
  TApiDatabase Db;
  const int16_t People = Db.People();
  ASSERT_NO_FATAL_FAILURE(CreateWordsDictionary(Db.Sess));
  const int16_t Cursor = CvxTableCreate(People, u"people");
  ASSERT_GT(Cursor, 0);
  for (const auto& [Name, Age] : {std::pair{u"red fox", 1}, std::pair{u"blue bird", 2}, std::pair{u"green wine", 3}})
    ASSERT_EQ(AppendPerson(Cursor, Name, Age), 0) << LastError(Db.Sess);
  CvxTableDelete(Cursor);
  ASSERT_EQ(CvxRltnCreateFullTextIndex2(People, u"ft", u"Name", u"words", u"", nullptr, nullptr), 0)
      << LastError(Db.Sess);
  // The database opened anew: no table and no full-text index is open.
  ASSERT_EQ(CvxSessCloseDb(Db.Sess), 0);
  ASSERT_EQ(CvxSessOpenDb(Db.Sess, Db.Db.c_str(), u"", u"", 0, 0), 0) << LastError(Db.Sess);
  if (Case.OtherProcess) {
    // This session has searched; the writer has not.
    ASSERT_EQ(FindsFault(Db.Sess, kBefore), "");
    const auto Write = [&](int16_t Sess) { return WriteAll(Sess, Case.End); };
    ASSERT_EQ(InAnotherProcess([&] { return InNewSession(Db.Db, Write); }), "");
  } else {
    ASSERT_EQ(WriteAll(Db.Sess, Case.End), "");
  }
  const TFinds& Finds = Case.End == teRollback ? kBefore : kAfter;
  EXPECT_EQ(FindsFault(Db.Sess, Finds), "") << "this session";
  const auto Search = [&](int16_t Sess) { return FindsFault(Sess, Finds); };
  EXPECT_EQ(InAnotherProcess([&] { return InNewSession(Db.Db, Search); }), "") << "another process";
}

INSTANTIATE_TEST_SUITE_P(Writers, FlatApiFullTextWrites,
                         ::testing::Values(TCase{"ReopenedSession", false, teNone},
                                           TCase{"ReopenedSessionCommitted", false, teCommit},
                                           TCase{"ReopenedSessionRolledBack", false, teRollback},
                                           TCase{"OtherProcess", true, teNone},
                                           TCase{"OtherProcessCommitted", true, teCommit},
                                           TCase{"OtherProcessRolledBack", true, teRollback}),
                         [](const ::testing::TestParamInfo<TCase>& I) { return std::string(I.param.Name); });

}  // namespace
