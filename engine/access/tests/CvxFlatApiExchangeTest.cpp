// Export of a cursor's rows to delimited text and XML through the flat
// interface, read back by Python's csv and ElementTree, and the import of
// the text file into another table, compared field by field.
#include <cstdio>
#include <fstream>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/foundation/CvxData.h"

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

}  // namespace
