// Export of a cursor's rows to delimited text and XML through the flat
// interface, read back by Python's csv and ElementTree, and the import of
// the text file into another table, compared field by field.
#include <cstdio>
#include <fstream>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/foundation/CvxData.h"
#include "testing/CvxDBaseTestFiles.h"

namespace {

using namespace CvxFlatApiTest;

std::string RunPython(const std::filesystem::path& Dir, const std::string& Script, const std::filesystem::path& File) {
  std::ofstream(Dir / "check.py") << Script;
  const std::string Cmd = "/usr/bin/python3 '" + (Dir / "check.py").string() + "' '" + File.string() + "'";
  std::string Out;
  FILE* P = popen(Cmd.c_str(), "r");
  if (!P) return "no python";
  char Buf[4096];
  for (size_t N; (N = fread(Buf, 1, sizeof Buf, P)) > 0;) Out.append(Buf, N);
  pclose(P);
  return Out;
}

int32_t GCalls = 0;
int16_t Count(int32_t, int32_t) {
  ++GCalls;
  return 0;
}

TEST(FlatApiExchange, ExportReadBackAndImport) {
  TApiDatabase Db;
  const int16_t T = CvxTableCreate(Db.People(), u"t");
  for (const auto& [Name, Age] : std::vector<std::pair<std::u16string, int32_t>>{
           {u"Kovács \"Béla\"", 40}, {u"Anna; & <Őz>", 25}, {u"Cili", 31}})
    ASSERT_EQ(AppendPerson(T, Name, Age), 0);
  const std::filesystem::path Dir = Db.Folder / "x";
  std::filesystem::create_directories(Dir);
  const std::u16string Sdf = U((Dir / "people.txt").string());
  const int16_t Targets[] = {0, 1, 2};  // Name to column 1, Age to column 2
  GCalls = 0;
  EXPECT_EQ(CvxTableExportToSdf(T, Sdf.c_str(), '"', ';', 1, 2, Targets, 3, u"", Count), 3) << LastError(Db.Sess);
  EXPECT_GE(GCalls, 2);
  EXPECT_EQ(RunPython(Dir,
                      "import csv, sys\n"
                      "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8'), delimiter=';'))\n"
                      "sys.stdout.buffer.write('\\n'.join('|'.join(r) for r in rows).encode())\n",
                      Dir / "people.txt"),
            "Name|Age\nKovács \"Béla\"|40\nAnna; & <Őz>|25\nCili|31");
  // A condition chooses the rows; "@" text stays SQL and fails.
  const std::u16string Some = U((Dir / "some.txt").string());
  EXPECT_EQ(CvxTableExportToSdf(T, Some.c_str(), '"', ';', 1, 2, Targets, 3, u"Age > 30", nullptr), 2);
  EXPECT_EQ(CvxTableExportToSdf(T, Some.c_str(), '"', ';', 1, 2, Targets, 3, u"@Age > 30", nullptr), -204);
  // The ANSI code page cannot hold every text: a clear failure.
  std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Name", 18, 30), Field(u"Age", 16)};
  ASSERT_EQ(AppendPerson(T, u"名前", 1), 0);
  EXPECT_EQ(CvxTableExportToSdf(T, Some.c_str(), '"', ';', 1, 0, Targets, 3, u"", nullptr), -204);
  EXPECT_NE(LastError(Db.Sess).find("cannot be written in code page"), std::string::npos) << LastError(Db.Sess);

  const std::u16string Xml = U((Dir / "people.xml").string());
  // Every column is in the packet; the targets name the packet's columns.
  const int16_t XmlTargets[] = {0, 2, 3};
  EXPECT_EQ(CvxTableExportToXml(T, Xml.c_str(), XmlTargets, 3, u"Age > 20", nullptr), 3) << LastError(Db.Sess);
  EXPECT_EQ(RunPython(Dir,
                      "import sys, xml.etree.ElementTree as ET\n"
                      "r = ET.parse(sys.argv[1]).getroot()\n"
                      "out = [f.get('attrname') + ':' + f.get('fieldtype') for f in r.iter('FIELD')]\n"
                      "out += [x.get('Name') + '|' + x.get('Age') for x in r.iter('ROW')]\n"
                      "sys.stdout.buffer.write('\\n'.join(out).encode())\n",
                      Dir / "people.xml"),
            "Id:i4\nName:string\nAge:i4\nKovács \"Béla\"|40\nAnna; & <Őz>|25\nCili|31");

  // The text file back into a table of its own: field by field.
  TCvxTableInfo Info2 = Info(u"again");
  ASSERT_EQ(CvxSessCreateTable(Db.Sess, &Info2, u"", F.data(), 3, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  const int16_t Again = CvxTableCreate(CvxSessOpenTable(Db.Sess, u"again", u"", 15, 0, 0), u"a");
  const int16_t Map[] = {0, 1, 2};
  int32_t Errors = -1;
  EXPECT_EQ(CvxTableImportFromSdf(Again, Sdf.c_str(), 0, '"', ';', 1, 2, Map, 3, u"", 0, 0, nullptr, &Errors), 3)
      << LastError(Db.Sess);
  EXPECT_EQ(Errors, 0);
  std::vector<std::string> Rows;
  for (int32_t r = CvxTableFirst(Again); r >= 0; r = CvxTableMoveBy(Again, 1)) {
    TRecord R(Again);
    R.Read();
    Rows.push_back(Utf16ToUtf8(R.Text(2)) + "|" + std::to_string(R.Int32(3)));
  }
  EXPECT_EQ(Rows, (std::vector<std::string>{"Kovács \"Béla\"|40", "Anna; & <Őz>|25", "Cili|31"}));
  // Mode 3 empties first; a condition filters; a mode beyond 4 is refused.
  EXPECT_EQ(CvxTableImportFromSdf(Again, Sdf.c_str(), 3, '"', ';', 1, 2, Map, 3, u"Age < 35", 0, 0, nullptr, &Errors), 2);
  EXPECT_EQ(CvxTableGetRowCount(Again), 2);
  EXPECT_EQ(CvxTableImportFromSdf(Again, Sdf.c_str(), 5, '"', ';', 1, 2, Map, 3, u"", 0, 0, nullptr, &Errors), -205);
  // dBase: out and back in, field by field (ANSI texts only).
  const std::u16string Dbf = U((Dir / "people.dbf").string());
  const int16_t All[] = {1, 2, 3};
  EXPECT_EQ(CvxTableExportToDBase(T, Dbf.c_str(), 0, All, 3, u"Name = 'Cili'", nullptr), 1) << LastError(Db.Sess);
  EXPECT_EQ(CvxTableImportFromDBase(Again, Dbf.c_str(), 3, 0, All, 3, u"", 0, 0, nullptr, &Errors), 1)
      << LastError(Db.Sess);
  ASSERT_EQ(CvxTableFirst(Again), 1);
  TRecord Back(Again);
  Back.Read();
  EXPECT_EQ(Back.Text(2), u"Cili");
  EXPECT_EQ(Back.Int32(3), 31);
  const std::u16string Missing = U((Dir / "missing.txt").string());
  EXPECT_EQ(CvxTableImportFromSdf(Again, Missing.c_str(), 0, '"', ';', 1, 2, Map, 3, u"", 0, 0, nullptr, &Errors), -205);
}

// A table of these field specs, open under a cursor; its table handle.
int16_t MakeTable(TApiDatabase& Db, const std::u16string& Name, std::vector<TCvxFieldSpec> F) {
  TCvxTableInfo Info1 = Info(Name);
  EXPECT_EQ(CvxSessCreateTable(Db.Sess, &Info1, u"", F.data(), static_cast<int16_t>(F.size()), nullptr, 0, nullptr, 0,
                               nullptr, 0),
            0)
      << LastError(Db.Sess);
  return CvxTableCreate(CvxSessOpenTable(Db.Sess, Name.c_str(), u"", 15, 0, 0), Name.c_str());
}

// Rows of quoted UTF-8 fields separated by ";", the first the names.
void WriteSdf(const std::filesystem::path& File, const std::vector<std::vector<std::string>>& Rows) {
  std::ofstream Out(File, std::ios::binary);
  for (const auto& Row : Rows) {
    for (size_t i = 0; i < Row.size(); ++i) {
      if (i > 0) Out << ';';
      if (Row[i].empty()) continue;
      Out << '"';
      for (char C : Row[i]) Out << (C == '"' ? "\"\"" : std::string(1, C));
      Out << '"';
    }
    Out << "\r\n";
  }
}

// The identity map of Count columns.
std::vector<int16_t> AllColumns(int16_t Count) {
  std::vector<int16_t> Map(static_cast<size_t>(Count));
  for (int16_t i = 0; i < Count; ++i) Map[static_cast<size_t>(i)] = static_cast<int16_t>(i + 1);
  return Map;
}

// The table's rows as Python's csv reads its UTF-8 text export: fields
// joined by "|", rows by newlines, the column row first.
std::string AsCsv(TApiDatabase& Db, int16_t T, const std::filesystem::path& File) {
  const std::vector<int16_t> All = AllColumns(CvxTableGetNumFields(T));
  const std::u16string Name = U(File.string());
  EXPECT_GE(CvxTableExportToSdf(T, Name.c_str(), '"', ';', 1, 2, All.data(), static_cast<int16_t>(All.size()), u"",
                                nullptr),
            0)
      << LastError(Db.Sess);
  return RunPython(File.parent_path(),
                   "import csv, sys\n"
                   "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8'), delimiter=';'))\n"
                   "sys.stdout.buffer.write(''.join('|'.join(r) + '\\n' for r in rows).encode())\n",
                   File);
}

std::string Letters(size_t Len) {
  std::string S;
  for (size_t i = 0; i < Len; ++i) S += static_cast<char>('a' + i % 26);
  return S;
}

// Every column type a dBase file takes, filled from a text file: out to
// dBase, read there by dbfread, and back into a table of the same columns.
// Time fields keep hours and minutes, date fields the date of a time stamp;
// a float without a scale keeps its digits in a number field. (The columns
// take no null: an empty value is their zero.)
TEST(FlatApiExchange, DBaseTakesEveryColumnTypeAndGivesItBack) {
  TApiDatabase Db;
  const std::vector<TCvxFieldSpec> F = {
      Field(u"S", 1, 20),  Field(u"W", 18, 20), Field(u"I", 2),  Field(u"F2", 3, 2), Field(u"FG", 3, -1),
      Field(u"B", 4),      Field(u"L", 5),      Field(u"D", 6),  Field(u"T", 13, 3), Field(u"DT", 17),
      Field(u"M", 7),      Field(u"WM", 19),    Field(u"LI", 16), Field(u"I64", 20)};
  const int16_t T = MakeTable(Db, u"alle", F);
  const int16_t Back = MakeTable(Db, u"zurueck", F);
  ASSERT_GT(T, 0);
  ASSERT_GT(Back, 0);
  const std::filesystem::path Dir = Db.Folder / "typen";
  std::filesystem::create_directories(Dir);
  const std::string Memo = Letters(600);
  WriteSdf(Dir / "in.txt",
           {{"S", "W", "I", "F2", "FG", "B", "L", "D", "T", "DT", "M", "WM", "LI", "I64"},
            {"Größe", "Őz", "-32768", "1234.57", "3.14159265358979", "255", "True", "31.12.2017", "12:30:15",
             "31.12.2017 12:30:15", Memo, "Őrült", "2147483647", "9007199254740993"},
            {"x", "", "7", "-0.5", "-1.5E-7", "0", "False", "29.02.2000", "00:00:00", "29.02.2000 23:59:59", "", "",
             "-1", "-9007199254740993"},
            {"leer", "", "", "", "", "", "", "", "", "", "", "", "", ""}});
  const std::vector<int16_t> All = AllColumns(static_cast<int16_t>(F.size()));
  const int16_t N = static_cast<int16_t>(All.size());
  const std::u16string In = U((Dir / "in.txt").string());
  int32_t Errors = -1;
  ASSERT_EQ(CvxTableImportFromSdf(T, In.c_str(), 0, '"', ';', 1, 2, All.data(), N, u"", 0, 0, nullptr, &Errors), 3)
      << LastError(Db.Sess);
  const std::u16string Dbf = U((Dir / "alle.dbf").string());
  ASSERT_EQ(CvxTableExportToDBase(T, Dbf.c_str(), 0, All.data(), N, u"", nullptr), 3) << LastError(Db.Sess);
  EXPECT_EQ(DbfReadRecords((Dir / "alle.dbf").string(), "cp1250"),
            "S,W,I,F2,FG,B,L,D,T,DT,M,WM,LI,I64\n"
            "'Größe'|'Őz'|-32768|1234.57|3.14159265358979|255|True|datetime.date(2017, 12, 31)|'12:30'|"
            "datetime.date(2017, 12, 31)|'" + Memo + "'|'Őrült'|2147483647|9007199254740993\n"
            "'x'|''|7|-0.5|-1.5e-07|0|False|datetime.date(2000, 2, 29)|'00:00'|datetime.date(2000, 2, 29)|None|None|"
            "-1|-9007199254740993\n"
            "'leer'|''|0|0.0|0|0|False|None|'00:00'|None|None|None|0|0\n");
  ASSERT_EQ(CvxTableImportFromDBase(Back, Dbf.c_str(), 0, 0, All.data(), N, u"", 0, 0, nullptr, &Errors), 3)
      << LastError(Db.Sess);
  EXPECT_EQ(AsCsv(Db, Back, Dir / "zurueck.txt"),
            "S|W|I|F2|FG|B|L|D|T|DT|M|WM|LI|I64\n"
            "Größe|Őz|-32768|1234.57|3.14159265358979|255|True|31.12.2017|12:30:00|31.12.2017_00:00:00.000|" +
                Memo + "|Őrült|2147483647|9007199254740993\n"
                "x||7|-0.5|-1.5E-7|0|False|29.02.2000|00:00:00|29.02.2000_00:00:00.000|||-1|-9007199254740993\n"
                "leer||0|0|0|0|False||00:00:00||||0|0\n");
}

// A character the file's code page cannot hold fails the dBase export as
// it fails the text export: the value named, the rows before it whole, and
// nothing of the refused row in the table file or the memo file.
TEST(FlatApiExchange, DBaseRefusesACharacterItsCodePageCannotHold) {
  TApiDatabase Db;
  const int16_t T = MakeTable(Db, u"notizen", {Field(u"Notiz", 7), Field(u"Name", 18, 20)});
  const std::filesystem::path Dir = Db.Folder / "cp";
  std::filesystem::create_directories(Dir);
  const std::vector<int16_t> All = AllColumns(2);
  const struct {
    int16_t CharSet;
    const char* Refused;
    const char* CodePage;
    const char* Encoding;
  } Cases[] = {{0, "名前", "1250", "cp1250"}, {1, "Ő", "1252", "cp850"}, {1, "‰", "850", "cp850"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Refused);
    ASSERT_EQ(CvxTableEmpty(T), 0);
    WriteSdf(Dir / "in.txt", {{"Notiz", "Name"}, {Letters(600), "Äpfel"}, {"kurz", std::string("x") + C.Refused}});
    const std::u16string In = U((Dir / "in.txt").string());
    int32_t Errors = -1;
    ASSERT_EQ(CvxTableImportFromSdf(T, In.c_str(), 0, '"', ';', 1, 2, All.data(), 2, u"", 0, 0, nullptr, &Errors), 2)
        << LastError(Db.Sess);
    const std::u16string Dbf = U((Dir / "notizen.dbf").string());
    EXPECT_EQ(CvxTableExportToDBase(T, Dbf.c_str(), C.CharSet, All.data(), 2, u"", nullptr), -204);
    const std::string Error = LastError(Db.Sess);
    EXPECT_NE(Error.find(std::string("The text \"x") + C.Refused + "\" cannot be written in code page " + C.CodePage),
              std::string::npos)
        << Error;
    EXPECT_EQ(DbfReadRecords((Dir / "notizen.dbf").string(), C.Encoding),
              "NOTIZ,NAME\n'" + Letters(600) + "'|'Äpfel'\n");
    // Block 0 and the two blocks of the first memo.
    EXPECT_EQ(std::filesystem::file_size(Dir / "notizen.dbt"), 3u * 512);
    // The text export refuses the same value the same way.
    const std::u16string Sdf = U((Dir / "notizen.txt").string());
    EXPECT_EQ(CvxTableExportToSdf(T, Sdf.c_str(), '"', ';', 1, C.CharSet, All.data(), 2, u"", nullptr), -204);
    EXPECT_NE(LastError(Db.Sess).find("cannot be written in code page"), std::string::npos) << LastError(Db.Sess);
  }
}

// The largest and smallest doubles, written with their 15 digits, come
// back through every file that takes them: delimited text, an engine table
// and a dBase file.
TEST(FlatApiExchange, FloatsAtTheirLimitsComeBack) {
  TApiDatabase Db;
  const std::vector<TCvxFieldSpec> F = {Field(u"Name", 18, 10), Field(u"X", 3, -1)};
  const int16_t T = MakeTable(Db, u"grenzen", F);
  const std::filesystem::path Dir = Db.Folder / "grenzen";
  std::filesystem::create_directories(Dir);
  WriteSdf(Dir / "in.txt", {{"Name", "X"},
                            {"max", "1.7976931348623157E308"},
                            {"min", "-1.7976931348623157E308"},
                            {"tiny", "4.9406564584124654E-324"},
                            {"small", "2.2250738585072014E-308"},
                            {"tenth", "-0.1"}});
  const std::vector<int16_t> All = AllColumns(2);
  const std::u16string In = U((Dir / "in.txt").string());
  int32_t Errors = -1;
  ASSERT_EQ(CvxTableImportFromSdf(T, In.c_str(), 0, '"', ';', 1, 2, All.data(), 2, u"", 0, 0, nullptr, &Errors), 5)
      << LastError(Db.Sess);
  const std::string Written = AsCsv(Db, T, Dir / "out.txt");
  EXPECT_EQ(Written,
            "Name|X\nmax|1.79769313486232E308\nmin|-1.79769313486232E308\ntiny|4.94065645841247E-324\n"
            "small|2.2250738585072E-308\ntenth|-0.1\n");
  // What the text export wrote, read by the text import.
  const int16_t FromText = MakeTable(Db, u"ausText", F);
  const std::u16string Out = U((Dir / "out.txt").string());
  EXPECT_EQ(CvxTableImportFromSdf(FromText, Out.c_str(), 0, '"', ';', 1, 2, All.data(), 2, u"", 0, 0, nullptr, &Errors),
            5)
      << LastError(Db.Sess);
  EXPECT_EQ(AsCsv(Db, FromText, Dir / "ausText.txt"), Written);
  // Into another engine table and back.
  const std::u16string Copy = Db.Db + u"/kopie";
  ASSERT_EQ(CvxTableExportToCvx(T, Copy.c_str(), All.data(), 2, u"", nullptr), 5) << LastError(Db.Sess);
  const int16_t FromCvx = MakeTable(Db, u"ausCvx", F);
  EXPECT_EQ(CvxTableImportFromCvx(FromCvx, Copy.c_str(), u"", 0, 0, All.data(), 2, u"", 0, 0, nullptr, &Errors), 5)
      << LastError(Db.Sess);
  EXPECT_EQ(AsCsv(Db, FromCvx, Dir / "ausCvx.txt"), Written);
  // Through a dBase number field.
  const std::u16string Dbf = U((Dir / "grenzen.dbf").string());
  ASSERT_EQ(CvxTableExportToDBase(T, Dbf.c_str(), 0, All.data(), 2, u"", nullptr), 5) << LastError(Db.Sess);
  const int16_t FromDbf = MakeTable(Db, u"ausDbf", F);
  EXPECT_EQ(CvxTableImportFromDBase(FromDbf, Dbf.c_str(), 0, 0, All.data(), 2, u"", 0, 0, nullptr, &Errors), 5)
      << LastError(Db.Sess);
  EXPECT_EQ(AsCsv(Db, FromDbf, Dir / "ausDbf.txt"), Written);
}

// A text file that breaks off inside a quoted field, or holds bytes that
// are no UTF-8, fails the import with the row named; the rows before it
// stay imported.
TEST(FlatApiExchange, TextImportNamesTheRowItCannotRead) {
  TApiDatabase Db;
  const int16_t T = MakeTable(Db, u"leute", {Field(u"Name", 18, 30), Field(u"Age", 16)});
  const std::filesystem::path File = Db.Folder / "kaputt.txt";
  const std::vector<int16_t> All = AllColumns(2);
  const struct {
    std::string Bytes;
    int32_t Before;  // rows read before the broken one
    const char* Error;
  } Cases[] = {
      {"Name;Age\r\n\"ok\";1\r\n\"cut off;2", 1, "Row 3 of \"%s\" ends inside a quoted field."},
      {"Name;Age\r\n\"cut off;2\r\n", 0, "Row 2 of \"%s\" ends inside a quoted field."},
      {"\"Name;Age\r\nx;1\r\n", 0, "Row 1 of \"%s\" ends inside a quoted field."},
      {"Name;Age\r\n\"ok\";1\r\n\"bad \xC3\x28\";2\r\n", 1, "Row 3 of \"%s\" holds bytes that are not UTF-8."},
      {"Name;Age\r\n\xFF;1\r\n", 0, "Row 2 of \"%s\" holds bytes that are not UTF-8."},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Bytes);
    ASSERT_EQ(CvxTableEmpty(T), 0);
    std::ofstream(File, std::ios::binary) << C.Bytes;
    const std::u16string Name = U(File.string());
    int32_t Errors = -1;
    EXPECT_EQ(CvxTableImportFromSdf(T, Name.c_str(), 0, '"', ';', 1, 2, All.data(), 2, u"", 0, 0, nullptr, &Errors),
              -205);
    std::string Want = C.Error;
    Want.replace(Want.find("%s"), 2, File.string());
    EXPECT_NE(LastError(Db.Sess).find(Want), std::string::npos) << LastError(Db.Sess);
    EXPECT_EQ(CvxTableGetRowCount(T), C.Before);
  }
  // Without a column row the same rows count from the first line.
  std::ofstream(File, std::ios::binary) << "\"ok\";1\r\n\"cut";
  const std::u16string Name = U(File.string());
  int32_t Errors = -1;
  ASSERT_EQ(CvxTableEmpty(T), 0);
  EXPECT_EQ(CvxTableImportFromSdf(T, Name.c_str(), 0, '"', ';', 0, 2, All.data(), 2, u"", 0, 0, nullptr, &Errors), -205);
  EXPECT_NE(LastError(Db.Sess).find("Row 2 of"), std::string::npos) << LastError(Db.Sess);
}

}  // namespace
