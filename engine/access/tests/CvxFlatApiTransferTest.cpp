// Transfers through the flat interface beyond plain appends: rows exchanged
// with another engine table (an encrypted source staying encrypted), the
// keyed import modes update, append-or-update and delete, and exports that a
// progress answer stops, reported as cancelled with the rows written. Local
// sessions only: a remote one offers none of the imports.
#include <fstream>
#include <iterator>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/foundation/CvxCommon.h"

namespace {

using namespace CvxFlatApiTest;

// The rows of a people-shaped cursor as "id|name|age" in cursor order.
std::vector<std::string> Rows(int16_t Table) {
  std::vector<std::string> Out;
  for (int32_t r = CvxTableFirst(Table); r >= 0; r = CvxTableMoveBy(Table, 1)) {
    TRecord R(Table);
    R.Read();
    Out.push_back(std::to_string(R.Int32(1)) + "|" + Utf16ToUtf8(R.Text(2)) + "|" + std::to_string(R.Int32(3)));
  }
  return Out;
}

std::string FileBytes(const std::filesystem::path& P) {
  std::ifstream In(P, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// Whether any file of the folder holds the UTF-16 form of Text.
bool AnyFileHolds(const std::filesystem::path& Dir, const std::u16string& Text) {
  const std::string Needle(reinterpret_cast<const char*>(Text.data()), Text.size() * 2);
  for (const auto& E : std::filesystem::directory_iterator(Dir))
    if (E.is_regular_file() && FileBytes(E.path()).find(Needle) != std::string::npos) return true;
  return false;
}

int16_t CreatePeopleLike(int16_t Sess, const std::u16string& Name, uint8_t Method = 0, const char16_t* Key = u"") {
  std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Name", 18, 30), Field(u"Age", 16)};
  TCvxTableInfo T = Info(Name);
  T.EncryptionMethod = Method;
  return CvxSessCreateTable(Sess, &T, Key, F.data(), 3, nullptr, 0, nullptr, 0, nullptr, 0);
}

// The Blowfish table "secret" (pass phrase "Geheim") with one person; a
// cursor on it.
int16_t SecretPerson(TApiDatabase& Db) {
  EXPECT_EQ(CreatePeopleLike(Db.Sess, u"secret", temBlowfish, u"Geheim"), 0) << LastError(Db.Sess);
  const int16_t S = CvxTableCreate(CvxSessOpenTable(Db.Sess, u"secret", u"Geheim", 15, 0, 0), u"s");
  EXPECT_GT(S, 0) << LastError(Db.Sess);
  EXPECT_EQ(AppendPerson(S, u"Titkosnév", 77), 0);
  return S;
}

const int16_t kAll[] = {1, 2, 3};

TEST(TransferTest, EngineTableOutAndBackFieldByField) {
  TApiDatabase Db;
  const int16_t T = CvxTableCreate(Db.People(), u"t");
  for (const auto& [Name, Age] : std::vector<std::pair<std::u16string, int32_t>>{
           {u"Kovács", 40}, {u"Anna", 25}, {u"Cili", 31}})
    ASSERT_EQ(AppendPerson(T, Name, Age), 0);
  const std::u16string Copy = Db.Db + u"/copy";
  EXPECT_EQ(CvxTableExportToCvx(T, Copy.c_str(), kAll, 3, u"Age > 26", nullptr), 2) << LastError(Db.Sess);
  EXPECT_EQ(CvxSessFindRltnHdl(Db.Sess, u"copy"), 0);  // closed again
  const int16_t C = CvxTableCreate(CvxSessOpenTable(Db.Sess, u"copy", u"", 15, 0, 0), u"c");
  ASSERT_GT(C, 0) << LastError(Db.Sess);
  EXPECT_EQ(Rows(C), (std::vector<std::string>{"1|Kovács|40", "2|Cili|31"}));
  CvxTableDelete(C);
  CvxRltnClose(CvxSessFindRltnHdl(Db.Sess, u"copy"));

  ASSERT_EQ(CreatePeopleLike(Db.Sess, u"again"), 0);
  const int16_t A = CvxTableCreate(CvxSessOpenTable(Db.Sess, u"again", u"", 15, 0, 0), u"a");
  int32_t Errors = -1;
  const int16_t Map[] = {0, 2, 3};
  EXPECT_EQ(CvxTableImportFromCvx(A, Copy.c_str(), u"", 0, 0, Map, 3, u"", 0, 0, nullptr, &Errors), 2)
      << LastError(Db.Sess);
  EXPECT_EQ(Errors, 0);
  EXPECT_EQ(Rows(A), (std::vector<std::string>{"1|Kovács|40", "2|Cili|31"}));
  // A table into itself is refused, and nothing is added.
  EXPECT_EQ(CvxTableImportFromCvx(A, (Db.Db + u"/again").c_str(), u"", 0, 0, Map, 3, u"", 0, 0, nullptr, &Errors),
            -205);
  EXPECT_EQ(CvxTableGetRowCount(A), 2);
  // A table that is not there: -205, the source's name in the last error.
  EXPECT_EQ(CvxTableImportFromCvx(A, (Db.Db + u"/none").c_str(), u"", 0, 0, Map, 3, u"", 0, 0, nullptr, &Errors),
            -205);
  EXPECT_NE(LastError(Db.Sess).find("none"), std::string::npos) << LastError(Db.Sess);
}

// A grouped result over an encrypted table lives in a temporary table
// enciphered under a key of the session alone; its export opens without a
// key, as the export of a result always did.
TEST(TransferTest, ExportOfAGroupedResultOverAnEncryptedTableOpensWithoutAKey) {
  TApiDatabase Db;
  const int16_t S = SecretPerson(Db);
  ASSERT_GT(S, 0);
  const int16_t St = CvxSessCreateStatement(Db.Sess);
  ASSERT_EQ(CvxStmtSetSqlText(St, u"SELECT Age, COUNT(*) FROM secret GROUP BY Age"), 0);
  ASSERT_EQ(CvxStmtPrepare(St, 0), 0) << LastError(Db.Sess);
  ASSERT_EQ(CvxStmtExecute(St), 0) << LastError(Db.Sess);
  const int16_t T = CvxStmtCreateResultTableHdl(St);
  ASSERT_GT(T, 0) << LastError(Db.Sess);
  TCvxTableInfo Info{};
  ASSERT_EQ(CvxRltnGetTableInfo(CvxTableGetRltnHdl(T), &Info), 0);
  EXPECT_EQ(Info.EncryptionMethod, temRijndael);
  const std::u16string Copy = Db.Db + u"/grouped";
  const int16_t Columns[] = {1, 2};
  ASSERT_EQ(CvxTableExportToCvx(T, Copy.c_str(), Columns, 2, u"", nullptr), 1) << LastError(Db.Sess);
  const int16_t R = CvxSessOpenTable(Db.Sess, Copy.c_str(), u"", 15, 0, 0);
  EXPECT_GT(R, 0) << LastError(Db.Sess);
  CvxRltnClose(R);
  CvxTableDelete(T);
  CvxStmtDelete(St);
}

TEST(TransferTest, ExportOfAnEncryptedTableStaysEncrypted) {
  TApiDatabase Db;
  const int16_t S = SecretPerson(Db);
  ASSERT_GT(S, 0);
  const std::filesystem::path Out = Db.Folder / "out";
  std::filesystem::create_directories(Out);
  const std::u16string Copy = U((Out / "copy").string());
  ASSERT_EQ(CvxTableExportToCvx(S, Copy.c_str(), kAll, 3, u"", nullptr), 1) << LastError(Db.Sess);
  EXPECT_FALSE(AnyFileHolds(Out, u"Titkosnév"));
  EXPECT_EQ(CvxSessOpenTable(Db.Sess, Copy.c_str(), u"Falsch", 15, 0, 0), -12);
  const int16_t R = CvxSessOpenTable(Db.Sess, Copy.c_str(), u"Geheim", 15, 0, 0);
  ASSERT_GT(R, 0) << LastError(Db.Sess);
  TCvxTableInfo Info{};
  ASSERT_EQ(CvxRltnGetTableInfo(R, &Info), 0);
  EXPECT_EQ(Info.EncryptionMethod, temBlowfish);
  const int16_t C = CvxTableCreate(R, u"c");
  EXPECT_EQ(Rows(C), std::vector<std::string>{"1|Titkosnév|77"});
  CvxTableDelete(C);
  CvxRltnClose(R);
  // The import opens it with the pass phrase it is given.
  ASSERT_EQ(CreatePeopleLike(Db.Sess, u"plain"), 0);
  const int16_t P = CvxTableCreate(CvxSessOpenTable(Db.Sess, u"plain", u"", 15, 0, 0), u"p");
  int32_t Errors = 0;
  EXPECT_EQ(CvxTableImportFromCvx(P, Copy.c_str(), u"Falsch", 0, 0, kAll, 3, u"", 0, 0, nullptr, &Errors), -205);
  EXPECT_EQ(CvxTableImportFromCvx(P, Copy.c_str(), u"Geheim", 0, 0, kAll, 3, u"", 0, 0, nullptr, &Errors), 1)
      << LastError(Db.Sess);
  EXPECT_EQ(Rows(P), std::vector<std::string>{"1|Titkosnév|77"});
}

TEST(TransferTest, KeyedImportModesFollowTheCursorsIndex) {
  TApiDatabase Db;
  const int16_t T = CvxTableCreate(Db.People(), u"t");
  ASSERT_EQ(AppendPerson(T, u"Anna", 30), 0);
  ASSERT_EQ(AppendPerson(T, u"Béla", 40), 0);
  const std::filesystem::path File = Db.Folder / "in.txt";
  std::ofstream(File, std::ios::binary) << "Name;Age\r\nAnna;31\r\nCili;50\r\n";
  const std::u16string In = U(File.string());
  const int16_t Map[] = {0, 1, 2};
  int32_t Errors = -1;
  const auto Import = [&](int16_t Mode) {
    return CvxTableImportFromSdf(T, In.c_str(), Mode, '"', ';', 1, 2, Map, 3, u"", 0, 0, nullptr, &Errors);
  };
  // In record order there is no key: update and delete find nothing.
  EXPECT_EQ(Import(1), 0) << LastError(Db.Sess);
  EXPECT_EQ(Import(4), 0);
  EXPECT_EQ(Errors, 0);
  ASSERT_EQ(CvxTableSetIndex(T, u"ByName", 0), 0) << LastError(Db.Sess);
  // Update: Anna changes and keeps her id; Cili has no record and is left.
  EXPECT_EQ(Import(1), 1) << LastError(Db.Sess);
  EXPECT_EQ(Errors, 0);
  EXPECT_EQ(Rows(T), (std::vector<std::string>{"1|Anna|31", "2|Béla|40"}));
  // Append or update: Anna again, Cili appended with a new id.
  EXPECT_EQ(Import(2), 2) << LastError(Db.Sess);
  const std::vector<std::string> After = Rows(T);
  ASSERT_EQ(After.size(), 3u);
  EXPECT_EQ(After[0], "1|Anna|31");
  EXPECT_EQ(After[1], "2|Béla|40");
  EXPECT_EQ(After[2].substr(After[2].find('|')), "|Cili|50");
  EXPECT_GT(std::stoi(After[2]), 2) << After[2];
  // Delete: both records of the file go.
  EXPECT_EQ(Import(4), 2) << LastError(Db.Sess);
  EXPECT_EQ(Rows(T), std::vector<std::string>{"2|Béla|40"});
}

int32_t GStopAfter = 0;
int16_t StopAt(int32_t Achieved, int32_t) { return Achieved >= GStopAfter ? 1 : 0; }

TEST(TransferTest, StoppedExportsAreReportedAsCancelledWithTheRowsWritten) {
  TApiDatabase Db;
  const int16_t T = CvxTableCreate(Db.People(), u"t");
  // One commit for the fill: each append alone would be a durable commit.
  ASSERT_EQ(CvxSessBeginTransaction(Db.Sess), 0);
  for (int32_t i = 0; i < 250; ++i) ASSERT_EQ(AppendPerson(T, u"P" + U(std::to_string(i)), i), 0);
  ASSERT_EQ(CvxSessEndTransaction(Db.Sess), 0);
  const std::filesystem::path Dir = Db.Folder / "stop";
  std::filesystem::create_directories(Dir);
  struct {
    const char* What;
    std::function<int32_t(TCvxProgressFuncPtr)> Export;
  } Cases[] = {
      {"text", [&](TCvxProgressFuncPtr P) {
         return CvxTableExportToSdf(T, U((Dir / "s.txt").string()).c_str(), '"', ';', 0, 2, kAll, 3, u"", P);
       }},
      {"xml", [&](TCvxProgressFuncPtr P) {
         return CvxTableExportToXml(T, U((Dir / "s.xml").string()).c_str(), kAll, 3, u"", P);
       }},
      {"dbase", [&](TCvxProgressFuncPtr P) {
         return CvxTableExportToDBase(T, U((Dir / "s.dbf").string()).c_str(), 0, kAll, 3, u"", P);
       }},
      {"engine", [&](TCvxProgressFuncPtr P) {
         static int N = 0;
         return CvxTableExportToCvx(T, U((Dir / ("c" + std::to_string(N++))).string()).c_str(), kAll, 3, u"", P);
       }},
  };
  for (const auto& Case : Cases) {
    for (const int32_t Stop : {2, 100, 248}) {
      GStopAfter = Stop;
      // Progress comes every 2 rows read (a hundredth of 250, rounded).
      EXPECT_EQ(Case.Export(StopAt), Stop) << Case.What << " " << Stop;
      EXPECT_EQ(LastError(Db.Sess).rfind("-114: Operation canceled", 0), 0u) << Case.What << LastError(Db.Sess);
    }
    // A whole export afterwards leaves no cancellation behind.
    EXPECT_EQ(Case.Export(nullptr), 250) << Case.What;
    EXPECT_EQ(LastError(Db.Sess).rfind("0:", 0), 0u) << Case.What << LastError(Db.Sess);
  }
  // The text file of the last stop holds exactly the rows reported.
  GStopAfter = 100;
  ASSERT_EQ(Cases[0].Export(StopAt), 100);
  const std::string Text = FileBytes(Dir / "s.txt");
  EXPECT_EQ(std::count(Text.begin(), Text.end(), '\n'), 100);
}

}  // namespace
