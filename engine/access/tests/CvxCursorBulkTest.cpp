// Bulk operations of a cursor under failure and at size: a transaction asked
// for makes a search-and-replace or an export into another table all or
// nothing when a record is refused midway, an export stopped by the break
// flag reports the rows it wrote, progress past 10,000 records keeps
// counting, and rows written by Python's csv module come in field by field.
#include <cstdio>
#include <fstream>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/language/CvxLocSess.h"

namespace {

using namespace CvxFlatApiTest;

// A people-shaped table whose rows must keep Age below Limit.
int16_t CreateChecked(int16_t Sess, const std::u16string& Name, const std::u16string& Column, int32_t Limit) {
  // The checked column is the third whatever it is called, which is why the tests read field 3 and
  // map onto position 3.
  std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Name", 18, 30), Field(Column, 16)};
  TCvxCheckSpec Check{};
  SetField(Check.Name, u"Limit");
  // With Column Age and Limit 50 the condition reads "Age < 50", so 50 itself is refused.
  SetField(Check.SearchCondition, Column + u" < " + U(std::to_string(Limit)));
  TCvxTableInfo T = Info(Name);
  // The 3 and the 1 are the lengths of F and of the check list and must follow any change to them.
  // A failed creation answers -1, which the callers' comparison with 0 catches.
  if (CvxSessCreateTable(Sess, &T, u"", F.data(), 3, nullptr, 0, &Check, 1, nullptr, 0) != 0) return -1;
  return CvxTableCreate(CvxSessOpenTable(Sess, Name.c_str(), u"", 15, 0, 0), u"c");
}

// Walks by single steps until a move answers below 0, reading each record afresh. The ages
// therefore come in the cursor's own order, and the cursor is left past its last record.
std::vector<int32_t> Ages(int16_t Table) {
  std::vector<int32_t> Out;
  for (int32_t r = CvxTableFirst(Table); r >= 0; r = CvxTableMoveBy(Table, 1)) {
    TRecord R(Table);
    R.Read();
    Out.push_back(R.Int32(3));
  }
  return Out;
}

// A failing set or prepare is recorded but does not stop the call. The answer is Execute's, which
// for the INSERT below has to be above 0.
int32_t RunSql(int16_t Sess, const std::u16string& Sql) {
  const int16_t St = CvxSessCreateStatement(Sess);
  EXPECT_EQ(CvxStmtSetSqlText(St, Sql.c_str()), 0) << LastError(Sess);
  EXPECT_EQ(CvxStmtPrepare(St, 0), 0) << LastError(Sess);
  const int32_t r = CvxStmtExecute(St);
  CvxStmtDelete(St);
  return r;
}

TEST(BulkOperationTest, TransactionMakesAFailedReplaceAllOrNothing) {
  for (const TCvxBool Transaction : {0, 1}) {
    // Each round has its own database, so what a failed replace leaves behind cannot reach the
    // other round.
    TApiDatabase Db;
    const int16_t T = CreateChecked(Db.Sess, u"people", u"Age", 50);
    ASSERT_GT(T, 0) << LastError(Db.Sess);
    for (const auto& [Name, Age] : std::vector<std::pair<std::u16string, int32_t>>{
             {u"Anna", 25}, {u"Béla", 40}, {u"Cili", 31}})
      ASSERT_EQ(AppendPerson(T, Name, Age), 0);
    // Béla's new age breaks the check after Anna's record was changed.
    EXPECT_LT(CvxTableReplace(T, u"", u"Age := Age + 15;", nullptr, Transaction), 0);
    // Anna goes from 25 to 40, Béla's 40 + 15 = 55 breaks the limit of 50, and Cili is not
    // changed. Without a transaction Anna's 40 stays; with one she is back at 25.
    const std::vector<int32_t> Want =
        Transaction ? std::vector<int32_t>{25, 40, 31} : std::vector<int32_t>{40, 40, 31};
    EXPECT_EQ(Ages(T), Want) << "transaction " << int(Transaction);
    // The table is free again for the next writer.
    EXPECT_EQ(CvxTableReplace(T, u"", u"Age := Age + 1;", nullptr, Transaction), 3) << LastError(Db.Sess);
  }
}

TEST(BulkOperationTest, TransactionMakesAFailedExportIntoAllOrNothing) {
  for (const bool Transaction : {false, true}) {
    TApiDatabase Db;
    const int16_t T = CvxTableCreate(Db.People(), u"t");
    for (const auto& [Name, Age] : std::vector<std::pair<std::u16string, int32_t>>{
             {u"Anna", 25}, {u"Béla", 40}, {u"Cili", 31}})
      ASSERT_EQ(AppendPerson(T, Name, Age), 0);
    // The limit of 35 sits on the target only: Anna's 25 goes in and Béla's 40 is refused. One row
    // is left without a transaction, none with it.
    const int16_t Copy = CreateChecked(Db.Sess, u"young", u"Years", 35);
    ASSERT_GT(Copy, 0) << LastError(Db.Sess);
    // The map's entries line up with the target's columns: 0 leaves Id without a source, 2 and 3
    // feed Name and Years.
    EXPECT_LT(GetCursor(T)->ExportInto(*GetCursor(Copy), u"", {0, 2, 3}, 1, Transaction, nullptr), 0);
    EXPECT_EQ(CvxTableGetRowCount(Copy), Transaction ? 0 : 1) << "transaction " << Transaction;
  }
}

// The progress callback receives two counts and no context, so the test sets this cursor before it
// starts the export.
int16_t GBreakTable = 0;
// At the export's start: the user breaks (as Ctrl+U would).
int16_t BreakAtStart(int32_t Achieved, int32_t) {
  // Only the call with nothing achieved sets the flag. The callback still answers 0, so it is the
  // flag on the session that stops the export, not the callback's result.
  if (Achieved == 0) dynamic_cast<TCvxLocalSession*>(GetCursor(GBreakTable)->Session())->CtrlU = true;
  return 0;
}

TEST(BulkOperationTest, ExportIntoStoppedByABreakReportsTheRowsWritten) {
  TApiDatabase Db;
  const int16_t T = CvxTableCreate(Db.People(), u"t");
  for (int32_t i = 0; i < 5; ++i) ASSERT_EQ(AppendPerson(T, u"P" + U(std::to_string(i)), i), 0);
  // The ages 0 to 4 stay far below 1000, so the check cannot be what ends this export.
  const int16_t Copy = CreateChecked(Db.Sess, u"copy", u"Years", 1000);
  GBreakTable = T;
  // A break answers with the rows already written, here 1, where a refused record gives a negative
  // result. The cause is found in the session's last error.
  EXPECT_EQ(GetCursor(T)->ExportInto(*GetCursor(Copy), u"", {0, 2, 3}, 1, false, BreakAtStart), 1);
  EXPECT_EQ(LastError(Db.Sess).rfind("-114:", 0), 0u) << LastError(Db.Sess);
  EXPECT_EQ(CvxTableGetRowCount(Copy), 1);
  // The break request is used up by the export it stopped and does not carry over to the cursor's
  // next operation.
  EXPECT_FALSE(GetCursor(T)->BreakRequested());
}

std::vector<std::pair<int32_t, int32_t>> GProgress;
int16_t Record(int32_t Achieved, int32_t Total) {
  GProgress.emplace_back(Achieved, Total);
  return 0;
}

TEST(BulkOperationTest, ReplaceProgressKeepsCountingPastTenThousand) {
  TApiDatabase Db;
  const int16_t T = CreateChecked(Db.Sess, u"many", u"Age", 1000000);
  ASSERT_GT(T, 0) << LastError(Db.Sess);
  for (int32_t i = 0; i < 11; ++i) ASSERT_EQ(AppendPerson(T, u"P" + U(std::to_string(i)), i), 0);
  // Each pass inserts the table into itself and doubles it: 11 rows after ten passes are 11 * 1024
  // = 11264.
  for (int32_t i = 0; i < 10; ++i)
    ASSERT_GT(RunSql(Db.Sess, u"INSERT INTO many (Name, Age) SELECT Name, Age FROM many"), 0) << LastError(Db.Sess);
  ASSERT_EQ(CvxTableGetRowCount(T), 11264);
  GProgress.clear();
  ASSERT_EQ(CvxTableReplace(T, u"", u"Age := Age + 1;", Record, 0), 11264) << LastError(Db.Sess);
  // Eleven full thousands and the closing call at 11264 make twelve reports.
  ASSERT_GE(GProgress.size(), 12u);
  // The last report is left out because it is no multiple of 1000. Index 9 must hold 10000 and
  // index 10 must hold 11000, so the step stays the same past ten thousand.
  for (size_t i = 0; i + 1 < GProgress.size(); ++i) {
    EXPECT_EQ(GProgress[i].first, static_cast<int32_t>((i + 1) * 1000));
    EXPECT_EQ(GProgress[i].second, 11264);
  }
  EXPECT_EQ(GProgress.back(), std::make_pair(11264, 11264));
}

TEST(BulkOperationTest, RowsWrittenByPythonsCsvComeInFieldByField) {
  TApiDatabase Db;
  const int16_t T = CvxTableCreate(Db.People(), u"t");
  const std::filesystem::path Script = Db.Folder / "write.py";
  const std::filesystem::path File = Db.Folder / "people.csv";
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before Python runs it. The doubled backslash leaves the \n for Python to turn into a line
  // break.
  std::ofstream(Script) << "import csv, sys\n"
                           "with open(sys.argv[1], 'w', newline='', encoding='utf-8') as f:\n"
                           "    w = csv.writer(f, delimiter=';', quoting=csv.QUOTE_MINIMAL)\n"
                           "    w.writerow(['Name', 'Age'])\n"
                           "    w.writerow(['Kovács \"Béla\"', 40])\n"
                           "    w.writerow(['Anna; & <Őz>', 25])\n"
                           "    w.writerow(['két\\nsor', 7])\n"
                           "    w.writerow(['', 0])\n";
  const std::string Cmd = "/usr/bin/python3 '" + Script.string() + "' '" + File.string() + "'";
  ASSERT_EQ(std::system(Cmd.c_str()), 0);
  // One entry per table column: Id gets nothing, Name the file's first field and Age its second.
  const int16_t Map[] = {0, 1, 2};
  // Starts at -1 so that a 0 afterwards must have come from the import.
  int32_t Errors = -1;
  // Four rows are counted: the heading is not among them, and the record with a line break inside
  // its name counts once.
  EXPECT_EQ(CvxTableImportFromSdf(T, U(File.string()).c_str(), 0, '"', ';', 1, 2, Map, 3, u"", 0, 0, nullptr, &Errors),
            4)
      << LastError(Db.Sess);
  EXPECT_EQ(Errors, 0);
  std::vector<std::pair<std::u16string, int32_t>> Rows;
  for (int32_t r = CvxTableFirst(T); r >= 0; r = CvxTableMoveBy(T, 1)) {
    TRecord R(T);
    R.Read();
    Rows.emplace_back(R.Text(2), R.Int32(3));
  }
  // Covers a doubled quote, a separator inside quotes, a quoted line break and an empty name.
  EXPECT_EQ(Rows, (std::vector<std::pair<std::u16string, int32_t>>{
                      {u"Kovács \"Béla\"", 40}, {u"Anna; & <Őz>", 25}, {u"két\nsor", 7}, {u"", 0}}));
}

}  // namespace
