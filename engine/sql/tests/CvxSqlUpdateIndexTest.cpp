// UPDATE INDEX and UPDATE FULLTEXTINDEX on a table with several indexes and
// a full-text index: a regenerate answers success and leaves each index
// holding every row in its order, for lookups and walks of this session and
// another process, and for the rows written after it; inside a transaction
// the statements are refused (last error 183) before they change a file,
// and the transaction's rows commit or roll back as asked.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/tests/CvxSqlExecTestDb.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelationIndex.h"
#include "testing/TestFiles.h"

namespace {

// A row of t: every key distinct, so that each index has one order.
struct TRow {
  int32_t Id;
  int32_t A() const { return Id * 7 % 101; }
  std::string S() const { return "w" + std::to_string(Id * 13 % 101 + 100); }
  std::string Line() const { return std::to_string(Id) + "|" + std::to_string(A()) + "|" + S(); }
  std::string Insert() const {
    return "INSERT INTO t VALUES (" + std::to_string(Id) + ", " + std::to_string(A()) + ", '" + S() + "')";
  }
};
using TModel = std::vector<TRow>;

int32_t RunOn(TCvxCatalog& Catalog, const std::string& Sql) {
  TCvxStatement Statement(&Catalog);
  if (const int16_t R = Statement.SetText(Utf8ToUtf16(Sql)); R < 0) return R;
  if (const int16_t R = Statement.Prepare(); R < 0) return R;
  return Statement.Execute();
}

TRows QueryOn(TCvxCatalog& Catalog, const std::string& Sql) {
  TCvxStatement Statement(&Catalog);
  Statement.RequestedCursorType = tctStatic;
  int32_t R = Statement.SetText(Utf8ToUtf16(Sql));
  if (R >= 0) R = Statement.Prepare();
  if (R >= 0) R = Statement.Execute();
  if (R < 0) return {"error " + std::to_string(R)};
  TCvxRelation* Result = Catalog.GetRelation(Statement.ResultRltnIdx());
  return Result ? TSqlTestDb::ReadRows(*Result, Statement.ResultIndexNo()) : TRows{"no result"};
}

// What Catalog reads of t against the model: each index walked from first
// to last in its order, each row found by its keys through the indexes and
// by a word of the full-text index, a missing key found by none. Empty when
// all agree.
std::string Differences(TCvxCatalog& Catalog, TModel Model) {
  std::string Fault;
  if (RunOn(Catalog, "SELECT id FROM t WHERE id = 0") < 0) return "t does not open";
  auto* Table = dynamic_cast<TCvxBaseTable*>(Catalog.FindRelation(u"t"));
  if (!Table) return "t does not open";
  const auto Walk = [&](const char16_t* Index, const std::function<bool(const TRow&, const TRow&)>& Before) {
    std::sort(Model.begin(), Model.end(), Before);
    TRows Wanted;
    for (const TRow& Row : Model) Wanted.push_back(Row.Line());
    const int16_t No = GetIndexNo(*Table, Index);
    if (No < 0 || TSqlTestDb::ReadRows(*Table, static_cast<uint8_t>(No)) != Wanted)
      Fault += "walk of " + Utf16ToUtf8(Index) + "; ";
  };
  Walk(u"ta", [](const TRow& L, const TRow& R) { return L.A() < R.A(); });
  Walk(u"ts", [](const TRow& L, const TRow& R) { return L.S() > R.S(); });
  Walk(u"tas", [](const TRow& L, const TRow& R) { return L.A() < R.A(); });
  for (const TRow& Row : Model) {
    const TRows Id{std::to_string(Row.Id)};
    const std::string A = std::to_string(Row.A());
    if (QueryOn(Catalog, "SELECT id FROM t WHERE a = " + A) != Id) Fault += "a = " + A + "; ";
    if (QueryOn(Catalog, "SELECT id FROM t WHERE s = '" + Row.S() + "'") != Id) Fault += "s = " + Row.S() + "; ";
    if (QueryOn(Catalog, "SELECT id FROM t WHERE a = " + A + " AND s = '" + Row.S() + "'") != Id)
      Fault += "a, s = " + A + "; ";
    if (Row.Id % 5 == 0 && QueryOn(Catalog, "SELECT id FROM t WHERE CONTAINS('" + Row.S() + "' IN s)") != Id)
      Fault += "word " + Row.S() + "; ";
  }
  if (!QueryOn(Catalog, "SELECT id FROM t WHERE a = 100 OR s = 'w99'").empty()) Fault += "a missing key found; ";
  return Fault;
}

class SqlUpdateIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* Sql : {"CREATE TABLE td (Word VARWCHAR(40), Id AUTOINC)", "CREATE INDEX ByWord ON td (Word)",
                            "CREATE TABLE t (id INTEGER, a INTEGER, s VARCHAR(20))", "CREATE INDEX ta ON t (a)",
                            "CREATE INDEX ts ON t (s DESC)", "CREATE INDEX tas ON t (a, s)"})
      ASSERT_EQ(Db.Run(Sql), 0) << Sql << ": " << Db.Error();
    for (int32_t Id = 1; Id <= 30; ++Id) Write(TRow{Id});
    ASSERT_EQ(Db.Run("CREATE FULLTEXTINDEX tf ON t (s) DICTIONARY td"), 0) << Db.Error();
    // Gaps among the records: the rebuild must skip the deleted ones.
    ASSERT_EQ(Db.Run("DELETE FROM t WHERE id >= 10 AND id < 14"), 4) << Db.Error();
    std::erase_if(Model, [](const TRow& Row) { return Row.Id >= 10 && Row.Id < 14; });
  }
  void Write(const TRow& Row) {
    ASSERT_EQ(Db.Run(Row.Insert()), 1) << Db.Error();
    Model.push_back(Row);
  }
  // Every file of the database but the lock files and redo logs.
  std::map<std::string, std::string> Files() const {
    return FolderFileBytes(Utf16ToUtf8(Db.Location), {".cvxl", ".cvxr"});
  }
  TSqlTestDb Db;
  TModel Model;
};

// Each statement run by this session, another session or another process
// twice in a row (the second on the file the first build left closed), and
// that once more after a row written by another process: each run answers
// success, and this session and another process read every row through
// every index.
TEST_F(SqlUpdateIndex, ARegenerateRebuildsTheIndexWithEveryRow) {
  for (const char* Sql : {"UPDATE INDEX t.ta", "UPDATE INDEX t.ts", "UPDATE INDEX t.tas", "UPDATE INDEX t.*",
                          "UPDATE FULLTEXTINDEX t.tf", "UPDATE FULLTEXTINDEX t.*"})
    for (const char* Who : {"session", "other session", "other process"}) {
      SCOPED_TRACE(std::string(Sql) + " by " + Who);
      Db.Run("DROP TABLE t");
      Db.Run("DROP TABLE td");
      Model.clear();
      SetUp();
      for (int32_t Id : {40, 41}) {
        EXPECT_EQ(InSessionOf(Who, *Db.Catalog, Db.Location,
                              [&](TCvxCatalog& Catalog) {
                                std::string Fault;
                                for (int32_t Turn = 0; Turn < 2; ++Turn)
                                  if (const int32_t R = RunOn(Catalog, Sql); R != 0)
                                    Fault += "answered " + std::to_string(R) + "; ";
                                return Fault;
                              }),
                  "");
        RunInAnotherProcess(Db.Location, TRow{Id}.Insert(), 1);
        Model.push_back(TRow{Id});
        EXPECT_EQ(Differences(*Db.Catalog, Model), "");
      }
      // Rows written after the rebuild reach it, and the files hold it.
      Write(TRow{42});
      ASSERT_EQ(Db.Run("DELETE FROM t WHERE id = 3"), 1) << Db.Error();
      std::erase_if(Model, [](const TRow& Row) { return Row.Id == 3; });
      EXPECT_EQ(Differences(*Db.Catalog, Model), "");
      EXPECT_EQ(InAnotherProcess([&] {
                  TOtherSession Other(Db.Location);
                  return Differences(*Other.Session()->Catalog(), Model);
                }),
                "");
      Db.Reopen();
      EXPECT_EQ(Differences(*Db.Catalog, Model), "");
    }
}

// Inside a transaction of this session, another session or another process,
// which inserted a row: each statement answers an error with last error 183
// and changes no file; the transaction then commits or rolls back its row,
// read by this session and another process, and the statement outside a
// transaction goes through.
TEST_F(SqlUpdateIndex, InsideATransactionTheStatementsAreRefusedAndChangeNoFile) {
  for (const char* Sql : {"UPDATE INDEX t.ta", "UPDATE INDEX t.*", "UPDATE FULLTEXTINDEX t.tf",
                          "UPDATE FULLTEXTINDEX t.*"})
    for (const char* Who : {"session", "other session", "other process"})
      for (const bool Commit : {true, false}) {
        SCOPED_TRACE(std::string(Sql) + " by " + Who + (Commit ? ", committed" : ", rolled back"));
        Db.Run("DROP TABLE t");
        Db.Run("DROP TABLE td");
        Model.clear();
        SetUp();
        const TRow Held{50};
        EXPECT_EQ(InSessionOf(Who, *Db.Catalog, Db.Location,
                              [&](TCvxCatalog& Catalog) {
                                if (Catalog.BeginTransaction() != 0) return std::string("no transaction");
                                if (RunOn(Catalog, Held.Insert()) != 1) return std::string("no row");
                                const auto Before = Files();
                                std::string Fault;
                                if (const int32_t R = RunOn(Catalog, Sql); R >= 0)
                                  Fault += "answered " + std::to_string(R) + "; ";
                                if (Catalog.Services()->LastErrorCode() != 183)
                                  Fault += "last error " + std::to_string(Catalog.Services()->LastErrorCode()) + "; ";
                                if (const std::string Changed = ChangedFiles(Before, Files()); !Changed.empty())
                                  Fault += "changed" + Changed + "; ";
                                if (Catalog.EndTransaction(Commit) != 0) Fault += "the transaction did not end; ";
                                return Fault;
                              }),
                  "");
        if (Commit) Model.push_back(Held);
        EXPECT_EQ(Differences(*Db.Catalog, Model), "");
        EXPECT_EQ(InAnotherProcess([&] {
                    TOtherSession Other(Db.Location);
                    return Differences(*Other.Session()->Catalog(), Model);
                  }),
                  "");
        EXPECT_EQ(Db.Run(Sql), 0) << Db.Error();
        EXPECT_EQ(Differences(*Db.Catalog, Model), "");
      }
}

}  // namespace
