// Delimited text files and XML data packets as foreign tables.
#include "engine/access/exchange/CvxFileTables.h"

#include <algorithm>

#include "engine/tables/CvxCatalog.h"
#include "platform/rtl/Unicode.h"
#include "platform/text/CodePage.h"

namespace {

constexpr uint32_t kOpenRead = 0;
constexpr size_t kReadChunk = 65536;

std::string PathOf(const std::u16string& Name) { return Utf16ToUtf8(Name); }

// Name plus Ext when Name has no extension of its own.
std::u16string WithExtension(const std::u16string& Name, const std::u16string& Ext) {
  // Only a dot after the last slash counts as an extension: "C:\data.v2\list" with ".txt" becomes
  // "C:\data.v2\list.txt", while "list.csv" stays as it is.
  const size_t Slash = Name.find_last_of(u"/\\");
  const size_t Dot = Name.find_last_of(u'.');
  if (Dot != std::u16string::npos && (Slash == std::u16string::npos || Dot > Slash)) return Name;
  return Name + Ext;
}

// Every value but tcsOem yields the ANSI page, so Encode and Decode handle tcsUtf8 before they ask
// here.
uint32_t CodePageOf(TCvxCharSet CharSet) { return CharSet == tcsOem ? CP_OEM_850 : EngineAnsiCodePage(); }

}  // namespace

std::string TextInCodePage(const std::u16string& Text, uint32_t CodePage) {
  std::string Bytes;
  for (char16_t C : Text) {
    uint8_t Byte = 0;
    if (!Utf16CharToCodePage(C, CodePage, Byte))
      throw ETable::CreateFmt(CODE_PAGE_REFUSED, {Text, static_cast<int32_t>(CodePage)}, 0);
    Bytes += static_cast<char>(Byte);
  }
  return Bytes;
}

// ---- TFileTable

void TFileTable::AddColumn(const std::u16string& Name, TCvxColumnType DataType, int32_t Width) {
  // Names, types and widths are parallel vectors under one index and must grow together.
  FColumnNames.push_back(Name);
  FColumnTypes.push_back(DataType);
  FColumnWidths.push_back(Width);
}

std::u16string TFileTable::GetFieldString(int32_t Index) {
  // A row may hold fewer fields than there are columns, so an index beyond it reads as empty text
  // instead of failing.
  if (Index < 0 || static_cast<size_t>(Index) >= FFieldStrings.size()) return u"";
  return FFieldStrings[static_cast<size_t>(Index)];
}

void TFileTable::SetFieldString(int32_t Index, const std::u16string& Str) {
  if (Index < 0) return;
  // Grows the row up to the index; fields skipped on the way become empty texts.
  if (FFieldStrings.size() <= static_cast<size_t>(Index)) FFieldStrings.resize(static_cast<size_t>(Index) + 1);
  FFieldStrings[static_cast<size_t>(Index)] = Str;
}

void TFileTable::Append() {
  if (!FWriting) throw ETable(u"Must be in writing mode to append", 0);
  // Replaces the whole row with one empty text per column, so no value of the row before carries
  // over into a column left unset.
  FFieldStrings.assign(FColumnNames.size(), std::u16string());
}

// Pads a short row to the column count and never cuts a long one. TXmlTable::Post relies on this
// when it indexes the fields by column.
void TFileTable::ExtendFields() {
  if (FFieldStrings.size() < FColumnNames.size()) FFieldStrings.resize(FColumnNames.size());
}

// ---- TTextFileParser

TTextFileParser::TTextFileParser(uint32_t Mode) : FMode(Mode) {}

TTextFileParser::~TTextFileParser() { Close(); }

void TTextFileParser::SetSeparator(char Value) {
  // NextChar is 0 at the end of the data. With 0 as separator, the loop in ReadOneLine would take
  // that end for another separator and add empty fields forever.
  if (Value == 0) throw ETextFileParser(u"Null-character is not allowed as a separator");
  FSeparator = Value;
}

void TTextFileParser::Open() {
  // A mode other than 0 is used for writing, where neither the read buffer nor the look-ahead
  // character is needed.
  if (FMode != 0) {
    FFile = std::make_unique<TFileStream>(PathOf(FFileName), FMode);
    return;
  }
  FFile = std::make_unique<TFileStream>(PathOf(FFileName), kOpenRead);
  FFileSize = FFile->GetSize();
  Restart();
}

void TTextFileParser::Close() { FFile.reset(); }

// Rewinds and drops the buffer, then reads one character ahead. ReadField and ReadOneLine expect
// NextChar to hold the first character not yet consumed.
void TTextFileParser::Restart() {
  FFile->SetPosition(0);
  FRow = 0;
  FBuffer.clear();
  FBufferPos = 0;
  FBufferStart = 0;
  Error = 0;
  ReadChar();
}

void TTextFileParser::ReadChar() {
  if (FBufferPos >= FBuffer.size()) {
    // Moves the start on by the size of the used-up chunk before refilling. For a file of 70000
    // bytes read in full chunks, it goes from 0 to 65536 and then to 70000, where the empty buffer
    // marks the end. Further calls add 0, so reading at the end is harmless to the position.
    FBufferStart += static_cast<int64_t>(FBuffer.size());
    FBuffer.resize(kReadChunk);
    const int32_t Got = FFile->Read(FBuffer.data(), static_cast<int32_t>(kReadChunk));
    FBuffer.resize(static_cast<size_t>(std::max(Got, 0)));
    FBufferPos = 0;
    if (FBuffer.empty()) {
      NextChar = 0;
      return;
    }
  }
  const char Ch = static_cast<char>(FBuffer[FBufferPos++]);
  // A zero byte in the file reads as a blank; 0 is the end of the data.
  NextChar = Ch == 0 ? ' ' : Ch;
}

int64_t TTextFileParser::GetFilePos() {
  if (!FFile) return 0;
  if (FMode != 0) return FFile->Position();
  // Counts the look-ahead character as read, so the position is 1 right after Restart on a file
  // that is not empty.
  return FBufferStart + static_cast<int64_t>(FBufferPos);
}

int64_t TTextFileParser::GetFileSize() {
  if (!FFile) return 0;
  return FMode == 0 ? FFileSize : FFile->GetSize();
}

// Reads one field and stops on the separator, line break or end that follows it, leaving that
// character for ReadOneLine. Quoted text keeps its blanks and line breaks; unquoted text is
// trimmed at both ends. Whatever stands between a closing quote and the next separator is dropped.
std::string TTextFileParser::ReadField() {
  std::string Field;
  if (FQuote != 0 && NextChar == FQuote) {
    ReadChar();
    bool Closed = false;
    while (NextChar != 0) {
      if (NextChar == FQuote) {
        ReadChar();
        // Only the character after a quote tells whether it closes the field. In "a""b" the second
        // quote is followed by another, so one quote is kept and reading goes on, giving a"b. A
        // closing quote as the last character of the file counts as closed, because NextChar is
        // then 0.
        Closed = NextChar != FQuote;
        if (Closed) break;
      }
      Field += NextChar;
      ReadChar();
    }
    // A file cut inside a quoted field has lost the rest of its row.
    if (!Closed) RefuseRow(u"Row %d of \"%s\" ends inside a quoted field.");
  } else {
    while (NextChar != 0 && NextChar != FSeparator && NextChar != '\r' && NextChar != '\n') {
      Field += NextChar;
      ReadChar();
    }
    const auto Blank = [](char C) { return static_cast<unsigned char>(C) <= 32; };
    while (!Field.empty() && Blank(Field.back())) Field.pop_back();
    size_t Lead = 0;
    while (Lead < Field.size() && Blank(Field[Lead])) ++Lead;
    Field.erase(0, Lead);
  }
  while (NextChar != 0 && NextChar != FSeparator && NextChar != '\r' && NextChar != '\n') ReadChar();
  return Field;
}

// Returns 0 for a row, 1 at the end of the data and 255 when reading fails, and keeps the same
// value in Error. An ETable, such as the refusal of a badly encoded row, passes through to the
// caller with its own message.
int32_t TTextFileParser::ReadOneLine(std::vector<std::u16string>& Fields) {
  Fields.clear();
  try {
    if (NextChar == 0) return Error = 1;
    // Counted before the fields are read, so a refusal names the row it happened in. A row of
    // column names counts too.
    ++FRow;
    Fields.push_back(Decode(ReadField()));
    while (NextChar == FSeparator) {
      ReadChar();
      // With a line break as separator, a run of breaks counts as one: for '\n', "a\n\nb" is a
      // single row with the fields a and b.
      if (FSeparator == '\r' || FSeparator == '\n')
        while (NextChar == '\r' || NextChar == '\n') ReadChar();
      Fields.push_back(Decode(ReadField()));
    }
    while (NextChar == '\r' || NextChar == '\n') ReadChar();
    return Error = 0;
  } catch (const ETable&) {
    throw;
  } catch (...) {
    return Error = 255;
  }
}

void TTextFileParser::RefuseRow(const std::u16string& Format) const {
  throw ETable::CreateFmt(Format, {FRow, FFileName}, 0);
}

std::u16string TTextFileParser::Decode(const std::string& Bytes) const {
  if (FCharSet != tcsUtf8) return AnsiToUtf16(Bytes, CodePageOf(FCharSet));
  // Ill-formed bytes would come back as U+FFFD: what decodes must encode
  // to the same bytes again.
  std::u16string Text = Utf8ToUtf16(Bytes);
  // A lone byte FF decodes to U+FFFD, which encodes to EF BF BD and so differs. A U+FFFD properly
  // encoded in the file comes back as the same bytes and is accepted.
  if (Utf16ToUtf8(Text) != Bytes) RefuseRow(u"Row %d of \"%s\" holds bytes that are not UTF-8.");
  return Text;
}

std::string TTextFileParser::Encode(const std::u16string& Text) const {
  if (FCharSet == tcsUtf8) return Utf16ToUtf8(Text);
  return TextInCodePage(Text, CodePageOf(FCharSet));
}

void TTextFileParser::WriteOneLine(const std::vector<std::u16string>& Fields) {
  // The row is collected in full before it is written, so a character refused by Encode leaves no
  // partial row in the file.
  std::string Line;
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (i > 0) Line += FSeparator;
    // An empty field gets no quotes: a, empty and b with ';' and '"' are written as "a";;"b".
    if (Fields[i].empty()) continue;
    const std::string Bytes = Encode(Fields[i]);
    if (FQuote == 0) {
      Line += Bytes;
      continue;
    }
    Line += FQuote;
    for (char C : Bytes) {
      // A quote inside the text is doubled, which ReadField turns back into one.
      if (C == FQuote) Line += FQuote;
      Line += C;
    }
    Line += FQuote;
  }
  Line += "\r\n";
  FFile->WriteBuffer(Line.data(), static_cast<int32_t>(Line.size()));
}

// ---- TPlainTextTable

TPlainTextTable::~TPlainTextTable() { Close(); }

// Settings are handed to the parser here, so a separator, quote or character set changed on the
// table later has no effect until the next Open.
void TPlainTextTable::Open() {
  FParser = std::make_unique<TTextFileParser>(FWriting ? fmCreate : 0);
  FParser->SetFileName(WithExtension(FTableName, u".txt"));
  FParser->SetQuote(FQuote);
  FParser->SetSeparator(FSeparator);
  FParser->SetCharSet(FCharSet);
  FParser->Open();
  if (FWriting) {
    // The column names go out as the first row, so AddColumn calls have to come before Open when
    // writing.
    if (FColumnRow) FParser->WriteOneLine(FColumnNames);
    return;
  }
  std::vector<std::u16string> Line;
  // This first row serves only to find the columns; First rewinds and reads it again as data, or
  // skips it when it holds the names.
  ReadLine(Line);
  // Columns declared before Open win over those in the file. Otherwise the first row sets their
  // number, and without a name row they are called Column1, Column2 and so on.
  if (FColumnNames.empty()) {
    for (size_t i = 0; i < Line.size(); ++i) {
      const std::u16string Name = FColumnRow ? Line[i] : kqFormat(u"Column%d", {static_cast<int32_t>(i + 1)});
      AddColumn(Name, ctWideString, 0);
    }
  }
  First();
}

void TPlainTextTable::Close() { FParser.reset(); }

void TPlainTextTable::ReadLine(std::vector<std::u16string>& Fields) {
  // Only 255 is a failure. At the end of the data the parser returns 1 with no fields, which
  // ReadRow pads to a row of empty texts.
  if (FParser->ReadOneLine(Fields) == 255)
    throw ETable::CreateFmt(u"Row %d of \"%s\" could not be read.", {FParser->Row(), FParser->FileName()}, 0);
}

void TPlainTextTable::ReadRow() {
  ReadLine(FFieldStrings);
  ExtendFields();
}

void TPlainTextTable::First() {
  if (!FParser || FWriting) return;
  // The restart also resets the row count, so row numbers in messages begin at the top of the file
  // again.
  FParser->Restart();
  if (FColumnRow) {
    std::vector<std::u16string> Names;
    ReadLine(Names);
  }
  ReadRow();
}

void TPlainTextTable::Next() {
  if (FParser && !FWriting) ReadRow();
}

void TPlainTextTable::Post() {
  if (!FWriting || !FParser) throw ETable(u"Cannot post in non-writing mode", 0);
  FParser->WriteOneLine(FFieldStrings);
}

// ---- TXmlTable

namespace {

bool IsNameStart(char16_t C) { return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || C == u'_' || C >= 0xC0; }
bool IsNameChar(char16_t C) { return IsNameStart(C) || (C >= u'0' && C <= u'9') || C == u'-' || C == u'.'; }

// An empty result marks a type without an XML counterpart; RowValue then writes an empty value for
// it.
std::u16string FieldType(int32_t Type) {
  switch (Type) {
    case ctString:
    case ctWideString:
    case ctEnum:
      return u"string";
    case ctInt16:
    case ctByte:
      return u"i2";
    case ctFloat:
      return u"r8";
    case ctBoolean:
      return u"boolean";
    case ctDate:
      return u"date";
    case ctMemo:
    case ctWideMemo:
    case ctBlob:
      return u"bin.hex";
    case ctRecordId:
    case ctLongInt:
    case ctLink:
      return u"i4";
    case ctTime:
      return u"time";
    case ctDateTime:
      return u"dateTime";
    case ctInt64:
      return u"i8";
    default:
      return u"";
  }
}

// DD.MM.YYYY to YYYYMMDD; other texts unchanged.
std::u16string XmlDate(const std::u16string& T) {
  // Checks only the length and the two points: "05.03.2024" becomes "20240305", while an empty
  // text passes through unchanged.
  if (T.size() < 10 || T[2] != u'.' || T[5] != u'.') return T;
  return T.substr(6, 4) + T.substr(3, 2) + T.substr(0, 2);
}

// A time of day as hh:mm:ss with an optional fraction: a valid XML time.
std::u16string XmlTime(const std::u16string& T) {
  // Only the short form is completed: "14:30" becomes "14:30:00".
  if (T.size() == 5 && T[2] == u':') return T + u":00";
  return T;
}

// Turns the engine's text of a value into the form its declared field type takes in the packet.
// Post escapes the result afterwards, so nothing is escaped here.
std::u16string RowValue(int32_t Type, const std::u16string& T) {
  switch (Type) {
    case ctFloat: {
      std::u16string V = T;
      // A decimal comma becomes a point: "3,14" is written as "3.14".
      std::replace(V.begin(), V.end(), u',', u'.');
      return V;
    }
    case ctBoolean:
      // Only the first letter decides; any text that does not begin with T or t, an empty one
      // included, is written as FALSE.
      return !T.empty() && (T[0] == u'T' || T[0] == u't') ? u"TRUE" : u"FALSE";
    case ctDate:
      return XmlDate(T);
    case ctTime:
      return XmlTime(T);
    case ctDateTime: {
      if (T.size() < 19) return T;
      // "05.03.2024 14:30:15.123" becomes "20240305T14:30:15.123". The fraction is added only when
      // all three of its digits are there, and a text under 19 characters is passed on as it is.
      std::u16string V = XmlDate(T.substr(0, 10)) + u"T" + T.substr(11, 8);
      if (T.size() >= 23) V += u"." + T.substr(20, 3);
      return V;
    }
    case ctLink:
    case ctBlob:
      // The column stays declared in the metadata, but its content is not exported.
      return u"";
    default:
      return FieldType(Type).empty() ? u"" : T;
  }
}

std::u16string Attribute(const std::u16string& Name, const std::u16string& Value) {
  return u" " + Name + u"=\"" + TXmlTable::XmlEscape(Value) + u"\"";
}

}  // namespace

// Makes a usable attribute name by replacing characters rather than refusing them: "2nd Col" first
// becomes "2nd_Col" and then "_2nd_Col", as a name may not begin with a digit.
std::u16string TXmlTable::XmlName(const std::u16string& Name) {
  std::u16string N;
  for (char16_t C : Name) N += IsNameChar(C) ? C : u'_';
  if (N.empty() || !IsNameStart(N[0])) N = u"_" + N;
  // "xml" in any case starts the names XML keeps for itself.
  if (N.size() >= 3 && (N[0] | 0x20) == u'x' && (N[1] | 0x20) == u'm' && (N[2] | 0x20) == u'l') N = u"_" + N;
  return N;
}

std::u16string TXmlTable::XmlEscape(const std::u16string& Text) {
  std::u16string E;
  for (char16_t C : Text) {
    switch (C) {
      case u'&':
        E += u"&amp;";
        break;
      case u'<':
        E += u"&lt;";
        break;
      case u'>':
        E += u"&gt;";
        break;
      case u'"':
        E += u"&quot;";
        break;
      default:
        // A line break is written as "&#10;", because an XML reader would turn a bare one inside
        // an attribute into a blank.
        if (C < 0x20)
          E += kqFormat(u"&#%d;", {static_cast<int32_t>(C)});
        else
          E += C;
    }
  }
  return E;
}

TXmlTable::~TXmlTable() {
  // Close writes the closing tags and can fail, and an exception leaving a destructor would end
  // the program. A caller who needs to learn of that failure has to call Close itself.
  try {
    Close();
  } catch (...) {
  }
}

void TXmlTable::WriteLine(const std::u16string& Line) {
  const std::string Bytes = Utf16ToUtf8(Line) + "\r\n";
  FFile->WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
}

void TXmlTable::Open() {
  const std::u16string Name = WithExtension(FTableName, u".xml");
  if (!FWriting) {
    FFile = std::make_unique<TFileStream>(PathOf(Name), kOpenRead);
    ExtendFields();
    return;
  }
  FFile = std::make_unique<TFileStream>(PathOf(Name), fmCreate);
  WriteLine(u"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>");
  if (!FComment.empty()) {
    // "--" may not stand inside a comment.
    std::u16string C = XmlEscape(FComment);
    // The search starts over after each replacement, since hyphens can meet again: "---" becomes
    // "- --" and then "- - -".
    for (size_t P = C.find(u"--"); P != std::u16string::npos; P = C.find(u"--")) C.replace(P, 2, u"- -");
    WriteLine(u"<!-- " + C + u" -->");
  }
  WriteLine(u"<DATAPACKET Version=\"2.0\">");
  WriteLine(u"  <METADATA>");
  WriteLine(u"    <FIELDS>");
  for (size_t i = 0; i < FColumnNames.size(); ++i) {
    const int32_t Type = FColumnTypes[i];
    // GUID columns are left out here and in Post alike, so the declared fields and the row
    // attributes stay in step.
    if (Type == ctGuid) continue;
    std::u16string Line = u"      <FIELD" + Attribute(u"attrname", FColumnNames[i]) + Attribute(u"fieldtype", FieldType(Type));
    if (Type == ctString || Type == ctWideString)
      Line += Attribute(u"WIDTH", kqFormat(u"%d", {FColumnWidths[i]}));
    else if (Type == ctEnum)
      Line += Attribute(u"WIDTH", u"40");
    else if (Type == ctMemo || Type == ctWideMemo)
      Line += Attribute(u"SUBTYPE", u"Text");
    else if (Type == ctBlob)
      Line += Attribute(u"SUBTYPE", u"Binary");
    WriteLine(Line + u" />");
  }
  WriteLine(u"    </FIELDS>");
  WriteLine(u"  </METADATA>");
  // ROWDATA stays open from here on: Post adds the rows and Close writes the two end tags, so the
  // document is complete only after Close.
  WriteLine(u"  <ROWDATA>");
  ExtendFields();
}

void TXmlTable::Post() {
  if (!FWriting || !FFile) throw ETable(u"Cannot post in non-writing mode", 0);
  ExtendFields();
  std::u16string Line = u"    <ROW" + Attribute(u"RowState", u"4");
  for (size_t i = 0; i < FColumnNames.size(); ++i) {
    if (FColumnTypes[i] == ctGuid) continue;
    Line += Attribute(XmlName(FColumnNames[i]), RowValue(FColumnTypes[i], FFieldStrings[i]));
  }
  WriteLine(Line + u" />");
}

void TXmlTable::Close() {
  if (!FFile) return;
  // The end tags belong to a written file only. With FFile released afterwards, a second Close
  // does nothing.
  if (FWriting) {
    WriteLine(u"  </ROWDATA>");
    WriteLine(u"</DATAPACKET>");
  }
  FFile.reset();
}

bool TXmlTable::Eof() { return !FFile || FFile->Position() >= FFile->GetSize(); }

// ---- TExtCvxTable

namespace {

constexpr uint16_t kAllRights = 15;
constexpr int32_t kExportCapacity = 10000000;

}  // namespace

TExtCvxTable::TExtCvxTable(TCvxCatalog& Catalog)
    : FCatalog(Catalog), FColumnDefs(std::make_unique<TCvxColumnDefs>()) {}

TExtCvxTable::~TExtCvxTable() {
  try {
    Close();
  } catch (...) {
  }
}

void TExtCvxTable::AddColumnDef(std::unique_ptr<TCvxColumnDef> ColumnDef) { FColumnDefs->Add(std::move(ColumnDef)); }

void TExtCvxTable::Refuse(const std::u16string& Format, int16_t Code) const {
  throw ETable::CreateFmt(Format, TkqFormatArgs{FTableName}, Code);
}

// Looks the relation up by its index on each call instead of keeping a pointer, and raises ETable
// when the table is not open or the catalog no longer knows the index.
TCvxRelation& TExtCvxTable::Relation() const {
  TCvxRelation* R = FRltnIdx > 0 ? FCatalog.GetRelation(FRltnIdx) : nullptr;
  if (!R) Refuse(u"Could not open CorvoDB table \"%s\".", 0);
  return *R;
}

TCvxAccessor& TExtCvxTable::Accessor() const {
  if (!FAccessor) Refuse(u"Could not open CorvoDB table \"%s\".", 0);
  return *FAccessor;
}

// For writing, the table is first created from the collected column definitions and then goes
// through the same steps as one to be read. It therefore does not matter whether the creation left
// it open.
void TExtCvxTable::Open() {
  if (FWriting) {
    const std::u16string Key = FEncryptionMethod != temNone ? FKey : FCatalog.GetKey();
    const int16_t r = FCatalog.CreateTable(FTableName, FCollation, FEncryptionMethod, Key, FTableLevel, kExportCapacity,
                                           FColumnDefs.get(), nullptr, nullptr, nullptr, nullptr, rfmList, nullptr);
    if (r < 0) Refuse(u"Could not create CorvoDB table \"%s\".", r);
  }
  // A table the session has open under this name is read where it stands;
  // another one of the same name keeps the name taken (the catalog refuses).
  FRltnIdx = FCatalog.FindRltnIdx(FTableName);
  // Index 0 means that the session does not have the table open. Only a relation opened here is
  // closed again by Close; a borrowed one stays open for its other users.
  FOwnsRelation = FRltnIdx == 0;
  if (FOwnsRelation) {
    // Without a key of its own the table is opened with the catalog's key.
    const std::u16string Key = FKey.empty() ? FCatalog.GetKey() : FKey;
    const TCvxRltnIdx r = FCatalog.OpenTable(FTableName, Key, kAllRights, true, false, false);
    if (r <= 0) Refuse(u"Could not open CorvoDB table \"%s\".", r);
    FRltnIdx = r;
  }
  FAccessor = FCatalog.GetAccessor(FRltnIdx);
  if (!FAccessor) Refuse(u"Could not open CorvoDB table \"%s\".", 0);
}

void TExtCvxTable::Close() {
  if (FRltnIdx <= 0) return;
  if (TCvxRelation* R = FCatalog.GetRelation(FRltnIdx)) {
    // Flushes even a relation that stays open, so the imported rows do not depend on someone else
    // closing it.
    if (FWriting) R->Flush(true);
    if (FOwnsRelation) FCatalog.CloseRelation(FRltnIdx, true, true);
  }
  FRltnIdx = 0;
  FAccessor = nullptr;
  FOwnsRelation = false;
  // The definitions are gone after this, so writing another table with the same object needs new
  // AddColumnDef calls.
  FColumnDefs->Clear();
}

void TExtCvxTable::First() {
  // When there is no record to move to, the accessor is put before the first one. Eof tests for a
  // record number below 1, so this is how the end of the rows is reported.
  if (Accessor().First() != 0) Accessor().ToBoT();
}

void TExtCvxTable::Next() {
  if (Accessor().Next() != 0) Accessor().ToBoT();
}

bool TExtCvxTable::Eof() { return !FAccessor || FAccessor->RecordNo() < 1; }

void TExtCvxTable::Append() {
  if (const int16_t r = Accessor().Append(); r < 0) Refuse(u"Could not append to table \"%s\".", r);
}

void TExtCvxTable::Post() {
  if (const int16_t r = Accessor().Post(); r < 0) {
    // Cancels the refused record so the accessor is not left with it. The code to report was taken
    // before, so Cancel cannot change it.
    Accessor().Cancel();
    Refuse(u"Could not post to table \"%s\".", r);
  }
}

void TExtCvxTable::Flush() { Relation().Flush(false); }

// Before Open only the collected definitions can be counted; afterwards the relation itself
// answers.
int32_t TExtCvxTable::ColumnCount() { return FRltnIdx > 0 ? Relation().ColumnCount() : FColumnDefs->Count(); }

std::u16string TExtCvxTable::GetColumnName(int32_t Index) { return Relation().GetFieldName(Index + 1); }

TCvxColumnType TExtCvxTable::GetColumnType(int32_t Index) {
  return static_cast<TCvxColumnType>(Relation().GetDataType(Index + 1));
}

int32_t TExtCvxTable::GetColumnWidth(int32_t Index) { return Relation().GetFieldSize(Index + 1); }

int64_t TExtCvxTable::Size() { return FAccessor ? FAccessor->RecordCount() : 0; }

// Counts the records already done: with record 3 current, 2 are behind it, in the same unit as
// Size.
int64_t TExtCvxTable::Position() { return FAccessor ? FAccessor->RecordNo() - 1 : 0; }

std::u16string TExtCvxTable::GetFieldString(int32_t Index) {
  std::u16string Text;
  // A field that cannot be given as text reads as empty and does not stop the transfer.
  if (Accessor().GetAsString(Index + 1, Text) < 0) Text.clear();
  return Text;
}

void TExtCvxTable::SetFieldString(int32_t Index, const std::u16string& Str) {
  TCvxRelation& R = Relation();
  // Surplus fields of a source row are ignored, so a source may have more columns than this table.
  if (Index < 0 || Index >= R.ColumnCount()) return;
  const int32_t Type = R.GetDataType(Index + 1);
  // Blobs are not exchanged as text; their columns stay empty.
  if (Type == ctRecordId || Type == ctBlob) return;
  if (const int16_t r = Accessor().SetAsStringW(Index + 1, Str, false); r < 0)
    throw ETable::CreateFmt(u"Value \"%s\" not accepted by column \"%s\".", TkqFormatArgs{Str, R.GetFieldName(Index + 1)},
                            r);
}
