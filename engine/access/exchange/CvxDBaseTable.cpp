/*
 * Presents a dBase file as a row stream of text fields, on top of functions that share one record
 * buffer inside FDBaseFile. For an export, SetTableName, SetWriting and CopyCvxStructure come
 * before Open, and each row then runs through Append, SetFieldString and Post. For an import,
 * First and Next load a record into the buffer and GetFieldString decodes single fields from it. A
 * negative result from the file layer is raised as ETable. Column indexes are 0-based here and
 * field numbers 1-based below, hence the many + 1.
 */
#include "CvxDBaseTable.h"

#include <algorithm>
#include <vector>

#include "engine/foundation/CvxCollation.h"
#include "engine/tables/CvxRelation.h"
#include "platform/text/CodePage.h"

TDBaseTable::TDBaseTable(TkqFileSystem& FileSystem) : FFileSystem(&FileSystem) {}

TDBaseTable::~TDBaseTable() { Close(); }

void TDBaseTable::SetTableName(const std::u16string& Value) {
  FTableName = DbfExtensionPos(Value) == std::u16string::npos ? Value + u".dbf" : Value;
}

// Has to run before Open in writing mode, because CreateDBaseFile is given no columns of its own.
// FColumnTypes is filled in the same order as the descriptors, so one index fits both.
void TDBaseTable::CopyCvxStructure(TCvxRelation& Relation, int32_t ColumnCount) {
  const int32_t All = Relation.ColumnCount();
  const int32_t Count = ColumnCount <= 0 || ColumnCount > All ? All : ColumnCount;
  std::vector<const TCvxColumnDef*> Columns;
  FColumnTypes.clear();
  for (int32_t i = 1; i <= Count; ++i) {
    Columns.push_back(Relation.GetColumnDef(i));
    FColumnTypes.push_back(Columns.back()->ColumnType());
  }
  if (const int16_t R = CopyDbfStructure(FDBaseFile, Columns); R < 0)
    throw ETable::CreateFmt(DBASE_CANNOT_COPY_STRUCTURE, {FTableName}, static_cast<int16_t>(-R));
}

int32_t TDBaseTable::ColumnCount() { return FDBaseFile.DBFRec; }

std::u16string TDBaseTable::GetColumnName(int32_t Index) {
  const TDbfColumnDefinition* D = FDBaseFile.Labels.Field(Index + 1);
  if (!D) return std::u16string();
  const char* Name = D->LabelString;
  // The search ends at the first zero or at the end of the array, so a label that fills all 11
  // bytes is not read past its end.
  return AnsiToUtf16(std::string(Name, std::find(Name, Name + sizeof D->LabelString, '\0')));
}

TCvxColumnType TDBaseTable::GetColumnType(int32_t) { throw ERtlException(DBASE_NO_COLUMN_TYPE); }

int32_t TDBaseTable::GetColumnWidth(int32_t) { throw ERtlException(DBASE_NO_COLUMN_WIDTH); }

int64_t TDBaseTable::Size() {
  if (!FDBaseFile.m_f) return 0;
  return std::max<int64_t>(0, FDBaseFile.m_f->Size());
}

int64_t TDBaseTable::Position() {
  if (!FDBaseFile.m_f) return 0;
  const TDbfHeader& H = FDBaseFile.Struktur;
  const int64_t Records = FWriting ? H.Anzahl : FRecordNo;
  // With a header of 97 bytes and records of 20, record 3 gives 97 + 3 * 20 = 157. The cap by Size
  // matters at the end of reading, where FRecordNo stands one past the last record.
  return std::min(Size(), H.Offset + Records * H.RecSize);
}

std::u16string TDBaseTable::GetFieldString(int32_t ColumnIdx) {
  std::string Text;
  if (const int16_t R = GetDBaseField(FDBaseFile, ColumnIdx + 1, Text); R < 0)
    throw ETable::CreateFmt(DBASE_INVALID_DATE, {FTableName, GetColumnName(ColumnIdx)}, static_cast<int16_t>(-R));
  return FromFileText(Text);
}

// A time field holds hours and minutes, a date field the date of a time
// stamp: the file's fields for those columns take the start of their text.
std::u16string TDBaseTable::FieldText(int32_t ColumnIdx, const std::u16string& Str) const {
  // An index without a known type counts as ctNull and leaves the text whole. For ctTime
  // "14:30:15" becomes "14:30"; for ctDateTime "05.03.2024 14:30:15" becomes "05.03.2024", since
  // SetDBaseField refuses a date with a time of day.
  const TCvxColumnType Type =
      ColumnIdx >= 0 && static_cast<size_t>(ColumnIdx) < FColumnTypes.size() ? FColumnTypes[ColumnIdx] : ctNull;
  if (Type == ctTime) return Str.substr(0, DBASE_TIME_LEN);
  if (Type == ctDateTime) return Str.substr(0, DBASE_DATE_LEN);
  return Str;
}

void TDBaseTable::SetFieldString(int32_t ColumnIdx, const std::u16string& Str) {
  const std::string Text = ToFileText(FieldText(ColumnIdx, Str));
  const TDbfColumnDefinition* D = FDBaseFile.Labels.Field(ColumnIdx + 1);
  if (D && D->Typ == 'M') {
    // The text is already encoded here, so a code page refusal comes before anything is written.
    // Setting the field again replaces the waiting text.
    FPendingMemos[ColumnIdx + 1] = Text;
    return;
  }
  if (const int16_t R = SetDBaseField(FDBaseFile, ColumnIdx + 1, Text); R < 0)
    throw ETable(DBASE_CANNOT_SET_FIELD, static_cast<int16_t>(-R));
}

void TDBaseTable::Open() {
  FRecordNo = 0;
  FEof = true;
  if (FWriting) {
    if (const int16_t R = CreateDBaseFile(FDBaseFile, *FFileSystem, FTableName); R < 0)
      throw ETable::CreateFmt(DBASE_CANNOT_CREATE, {FTableName}, static_cast<int16_t>(-R));
  } else if (const int16_t R = OpenDBaseFile(FDBaseFile, *FFileSystem, FTableName); R < 0) {
    throw ETable::CreateFmt(DBASE_CANNOT_OPEN, {FTableName}, static_cast<int16_t>(-R));
  } else if (!DBaseRecordsPresent(FDBaseFile)) {
    // A refused file must not stay open behind the exception.
    CloseDBaseFile(FDBaseFile);
    throw ETable::CreateFmt(DBASE_RECORDS_MISSING, {FTableName}, CVX_STREAM_SHORT_READ);
  }
}

void TDBaseTable::Close() {
  FPendingMemos.clear();
  CloseDBaseFile(FDBaseFile);
  FEof = true;
}

void TDBaseTable::ReadRecord() {
  // Skips deleted records: with 3 records and the second deleted, Next moves from 1 to 2, finds
  // the flag, and the loop goes on to 3. The next call reaches 4, which is above the count, and
  // sets FEof. The test for an empty buffer protects the access to E[0].
  for (FEof = !FDBaseFile.m_f || FDBaseFile.E.empty(); !FEof; ++FRecordNo) {
    FEof = FRecordNo > FDBaseFile.Struktur.Anzahl;
    if (FEof) return;
    if (ReadDBaseRecord(FDBaseFile, FRecordNo) < 0)
      throw ETable::CreateFmt(DBASE_RECORDS_MISSING, {FTableName}, CVX_STREAM_SHORT_READ);
    if (FDBaseFile.E[0] != DBF_RECORD_DELETED) return;
  }
}

void TDBaseTable::First() {
  FRecordNo = 1;
  ReadRecord();
}

void TDBaseTable::Next() {
  ++FRecordNo;
  ReadRecord();
}

void TDBaseTable::Append() {
  FPendingMemos.clear();
  if (!FDBaseFile.E.empty()) FDBaseFile.E[0] = DBF_RECORD_PRESENT;
}

void TDBaseTable::Post() {
  // Memo fields are set before the append, so the record is stored with them already in place.
  for (const auto& [FieldNo, Text] : FPendingMemos)
    if (const int16_t R = SetDBaseField(FDBaseFile, FieldNo, Text); R < 0)
      throw ETable(DBASE_CANNOT_SET_FIELD, static_cast<int16_t>(-R));
  FPendingMemos.clear();
  if (const int16_t R = AppendDBaseRecord(FDBaseFile); R < 0) throw ETable(DBASE_CANNOT_APPEND, static_cast<int16_t>(-R));
}

std::string TDBaseTable::ToFileText(const std::u16string& Text) const {
  if (FCharSet != tcsOem) return TextInCodePage(Text, EngineAnsiCodePage());
  std::string Oem = TextInCodePage(Text, CP_WINDOWS_1252);
  for (char& Ch : Oem) {
    // "ä" is E4 in Windows-1252 and 84 in code page 850; it passes because 84 maps back to E4.
    const uint8_t Mapped = AnsiToOemChar(static_cast<uint8_t>(Ch));
    // A character code page 850 lacks maps to "?" or to a look-alike that
    // comes back as another character.
    if (OemToAnsiChar(Mapped) != static_cast<uint8_t>(Ch))
      throw ETable::CreateFmt(CODE_PAGE_REFUSED, {Text, static_cast<int32_t>(CP_OEM_850)}, 0);
    Ch = static_cast<char>(Mapped);
  }
  return Oem;
}

std::u16string TDBaseTable::FromFileText(std::string Text) const {
  if (FCharSet != tcsOem) return AnsiToUtf16(Text);
  for (char& Ch : Text) Ch = static_cast<char>(OemToAnsiChar(static_cast<uint8_t>(Ch)));
  return AnsiToUtf16(Text, CP_WINDOWS_1252);
}
