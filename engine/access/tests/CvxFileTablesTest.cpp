// Delimited text and XML data packets as another program reads them: files
// written here are read back by Python's csv and xml.etree and compared
// field by field, and files in those forms are read back here.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "engine/access/exchange/CvxFileTables.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace {

// Binary mode keeps CR LF pairs as they are on disk, which the exact byte comparisons below need.
// A file that does not open gives an empty string.
std::string ReadBytes(const std::filesystem::path& P) {
  std::ifstream In(P, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// Runs a Python script on a file; its standard output.
std::string Python(const std::filesystem::path& Folder, const std::string& Script, const std::filesystem::path& File) {
  // The script goes into the folder under one fixed name, so each call overwrites the one before.
  const std::filesystem::path S = Folder / "read.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before popen starts the interpreter.
  std::ofstream(S) << Script;
  // Single quotes protect spaces in the paths from the shell; a path that itself holds a single
  // quote would break the command.
  const std::string Cmd = "/usr/bin/python3 '" + S.string() + "' '" + File.string() + "'";
  std::string Out;
  FILE* P = popen(Cmd.c_str(), "r");
  if (!P) return "no python";
  char Buf[4096];
  // Only standard output is collected. A script that raises therefore shows up as missing text in
  // the caller's comparison, with its traceback on the test's stderr.
  for (size_t N; (N = fread(Buf, 1, sizeof Buf, P)) > 0;) Out.append(Buf, N);
  pclose(P);
  return Out;
}

using TRows = std::vector<std::vector<std::u16string>>;

// The rows hold what needs quoting or escaping: the separator and quotes inside a field, markup
// characters, an empty field and a line break within a field. Their letters all exist in cp1250
// too, so the same rows serve both character sets.
const TRows kRows = {
    {u"Kovács Béla", u"42", u"says \"hi\"; bye"},
    {u"Őzike & <Ű>", u"7", u""},
    {u"line\r\nbreak", u"-1", u"x"},
};

// Name, mode, character set and columns are set before Open; each row is then an Append, its
// fields set as text by zero-based index, and a Post.
void WriteText(const std::u16string& Name, TCvxCharSet CharSet, const TRows& Rows) {
  TPlainTextTable T;
  T.SetTableName(Name);
  T.SetWriting(true);
  T.SetCharSet(CharSet);
  T.AddColumn(u"Name", ctWideString, 40);
  T.AddColumn(u"Age", ctLongInt, 4);
  T.AddColumn(u"Note", ctWideString, 40);
  T.Open();
  for (const auto& Row : Rows) {
    T.Append();
    for (size_t i = 0; i < Row.size(); ++i) T.SetFieldString(static_cast<int32_t>(i), Row[i]);
    T.Post();
  }
  T.Close();
}

// No columns are declared here: their number and names come from the opened table. With ColumnRow
// the first line supplies the names, without it they are numbered from Column1. Names may be null.
TRows ReadText(const std::u16string& Name, TCvxCharSet CharSet, bool ColumnRow, std::vector<std::u16string>* Names) {
  TPlainTextTable T;
  T.SetTableName(Name);
  T.SetCharSet(CharSet);
  T.SetColumnRow(ColumnRow);
  T.Open();
  if (Names)
    for (int32_t i = 0; i < T.ColumnCount(); ++i) Names->push_back(T.GetColumnName(i));
  TRows Rows;
  for (; !T.Eof(); T.Next()) {
    Rows.emplace_back();
    for (int32_t i = 0; i < T.ColumnCount(); ++i) Rows.back().push_back(T.GetFieldString(i));
  }
  return Rows;
}

// Every field as its UTF-8 text, one per line, rows ended by "--".
std::string Listing(const std::vector<std::u16string>& Header, const TRows& Rows) {
  std::string L;
  for (const auto& N : Header) L += Utf16ToUtf8(N) + "\n";
  L += "--\n";
  for (const auto& Row : Rows) {
    for (const auto& F : Row) L += Utf16ToUtf8(F) + "\n";
    L += "--\n";
  }
  return L;
}

TEST(FileTablesTest, DelimitedTextRoundTripsThroughPythonCsv) {
  TTempFolder Folder("filetables");
  for (TCvxCharSet CharSet : {tcsUtf8, tcsAnsi}) {
    // The name carries no extension; the file is looked for below as u.txt or a.txt.
    const std::u16string Name = Utf8ToUtf16((Folder.Path() / (CharSet == tcsUtf8 ? "u" : "a")).string());
    WriteText(Name, CharSet, kRows);
    const std::string Encoding = CharSet == tcsUtf8 ? "utf-8" : "cp1250";
    // newline='' stops Python from translating the CR LF inside a quoted field. It is then written
    // as <CRLF>, so that each field stays on one output line.
    const std::string Script =
        "import csv, sys\n"
        "with open(sys.argv[1], newline='', encoding='" + Encoding + "') as f:\n"
        "    for row in csv.reader(f, delimiter=';', quotechar='\"'):\n"
        "        for x in row: sys.stdout.buffer.write((x.replace('\\r\\n', '<CRLF>') + '\\n').encode())\n"
        "        sys.stdout.buffer.write(b'--\\n')\n";
    std::string Expected;
    for (const auto& F : std::vector<std::u16string>{u"Name", u"Age", u"Note"}) Expected += Utf16ToUtf8(F) + "\n";
    Expected += "--\n";
    for (const auto& Row : kRows) {
      for (const auto& F : Row) {
        std::string U = Utf16ToUtf8(F);
        // The replacement contains no CR LF itself, so searching from the start again comes to an
        // end.
        for (size_t P = U.find("\r\n"); P != std::string::npos; P = U.find("\r\n")) U.replace(P, 2, "<CRLF>");
        Expected += U + "\n";
      }
      Expected += "--\n";
    }
    EXPECT_EQ(Python(Folder.Path(), Script, Folder.Path() / ((CharSet == tcsUtf8 ? "u" : "a") + std::string(".txt"))),
              Expected);
    std::vector<std::u16string> Names;
    // Listing takes Names by reference and its body starts only after ReadText has returned, so it
    // sees the names filled in by the second argument.
    EXPECT_EQ(Listing(Names, ReadText(Name, CharSet, true, &Names)),
              Listing({u"Name", u"Age", u"Note"}, kRows));
  }
  // What the code page cannot hold is refused, not replaced.
  EXPECT_THROW(WriteText(Utf8ToUtf16((Folder.Path() / "bad").string()), tcsAnsi, {{u"中文", u"1", u""}}), ETable);
}

TEST(FileTablesTest, LineFormsOfTheParser) {
  TTempFolder Folder("filetables");
  const std::u16string Name = Utf8ToUtf16((Folder.Path() / "lines.txt").string());
  {
    TTextFileParser W(fmCreate);
    W.SetFileName(Name);
    W.Open();
    W.WriteOneLine({u"a\"b", u"", u"x"});
  }
  // A quote inside a field is doubled, an empty field is written without quotes, and the line ends
  // in CR LF.
  EXPECT_EQ(ReadBytes(Folder.Path() / "lines.txt"), "\"a\"\"b\";;\"x\"\r\n");
  // Covers blanks around an unquoted field, which are dropped, a separator within quotes, an empty
  // line, which gives no row, and a short line, whose three absent fields read as empty.
  std::ofstream(Folder.Path() / "in.txt", std::ios::binary) << "  x  ;\"y;z\";w;q;r\r\n\r\n1;2\r\n";
  std::vector<std::u16string> Names;
  const TRows Rows = ReadText(Utf8ToUtf16((Folder.Path() / "in.txt").string()), tcsAnsi, false, &Names);
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"Column1", u"Column2", u"Column3", u"Column4", u"Column5"}));
  EXPECT_EQ(Rows, (TRows{{u"x", u"y;z", u"w", u"q", u"r"}, {u"1", u"2", u"", u"", u""}}));
  TTextFileParser P(0);
  EXPECT_THROW(P.SetSeparator(0), ETextFileParser);
}

TEST(FileTablesTest, XmlPacketReadByElementTree) {
  TTempFolder Folder("filetables");
  const std::u16string Name = Utf8ToUtf16((Folder.Path() / "packet").string());
  TXmlTable T;
  T.SetTableName(Name);
  T.SetWriting(true);
  // XML forbids a double hyphen inside a comment, so ElementTree could not parse the packet if
  // this text were written unchanged.
  T.SetComment(u"export -- of <people>");
  T.AddColumn(u"Name", ctWideString, 40);
  // A space cannot stand in an XML attribute name: the rows are expected to use first_name, while
  // the field's attrname keeps the space.
  T.AddColumn(u"first name", ctString, 20);
  // The Guid column is expected to be left out of the packet, both from the field list and from
  // the rows.
  T.AddColumn(u"Id", ctGuid, 16);
  T.AddColumn(u"Born", ctDate, 4);
  T.AddColumn(u"At", ctTime, 8);
  T.AddColumn(u"Paid", ctFloat, 8);
  T.Open();
  // Values go in as local text and come out in the packet's form: 02.01.2020 as 20200102, 1,5 as
  // 1.5 and 08:30 as 08:30:00.
  const TRows Rows = {{u"Kovács \"Béla\" & <co>", u"Béla", u"{guid}", u"02.01.2020", u"10:11:12", u"1,5"},
                      {u"ä", u"", u"", u"", u"08:30", u"2"}};
  for (const auto& Row : Rows) {
    T.Append();
    for (size_t i = 0; i < Row.size(); ++i) T.SetFieldString(static_cast<int32_t>(i), Row[i]);
    T.Post();
  }
  T.Close();
  // get answers None for an absent attribute and an empty string for an empty one, which tells the
  // omitted Id from the empty first_name of the second row.
  const std::string Script =
      "import sys, xml.etree.ElementTree as ET\n"
      "root = ET.parse(sys.argv[1]).getroot()\n"
      "out = []\n"
      "for f in root.iter('FIELD'): out.append(f.get('attrname') + '|' + f.get('fieldtype'))\n"
      "out.append('--')\n"
      "for r in root.iter('ROW'):\n"
      "    for k in ['RowState', 'Name', 'first_name', 'Id', 'Born', 'At', 'Paid']: out.append(k + '=' + str(r.get(k)))\n"
      "sys.stdout.buffer.write('\\n'.join(out).encode())\n";
  EXPECT_EQ(Python(Folder.Path(), Script, Folder.Path() / "packet.xml"),
            "Name|string\nfirst name|string\nBorn|date\nAt|time\nPaid|r8\n--\n"
            "RowState=4\nName=Kovács \"Béla\" & <co>\nfirst_name=Béla\nId=None\nBorn=20200102\nAt=10:11:12\nPaid=1.5\n"
            "RowState=4\nName=ä\nfirst_name=\nId=None\nBorn=\nAt=08:30:00\nPaid=2");
  // The parser would decode a character reference to the same letter, so the raw bytes are
  // searched to show that ä is stored as UTF-8.
  EXPECT_NE(ReadBytes(Folder.Path() / "packet.xml").find("\xC3\xA4"), std::string::npos);
  TXmlTable Reader;
  Reader.SetTableName(Name);
  // Reader was neither switched to writing nor opened, and a Post in that state must throw.
  EXPECT_THROW(Reader.Post(), ETable);
}

}  // namespace
