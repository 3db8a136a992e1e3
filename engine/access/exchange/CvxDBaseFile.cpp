/*
 * Reads and writes dBase tables: a header, field descriptors, fixed-length records and an optional
 * memo file beside them. For writing, CopyDbfStructure turns column definitions into a header and
 * field list, which CreateDBaseFile then writes, so it has to run first. After that SetDBaseField
 * fills the record buffer F.E and AppendDBaseRecord stores it. For reading, OpenDBaseFile rebuilds
 * the field list from the file, ReadDBaseRecord loads F.E and GetDBaseField turns a field into
 * text. All state lives in the TDBaseFile passed along, and failures come back as negative codes.
 */
#include "CvxDBaseFile.h"

#include <algorithm>
#include <string_view>

#include "engine/foundation/CvxDateTime.h"
#include "engine/foundation/CvxDefinitions.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/storage/kqFileSystem.h"
#include "platform/os/OsFile.h"
#include "platform/text/CodePage.h"
#include "platform/text/Unicode.h"

namespace {

// Engine codes: a value outside the allowed range, a text that is no number.
constexpr int16_t DBF_OUT_OF_RANGE = 43;
constexpr int16_t DBF_NOT_A_NUMBER = 46;
constexpr int16_t DBF_NOT_A_DATE = 137;
// The descriptor has 11 bytes for the name, the last of them for the closing zero.
constexpr size_t DBF_NAME_LEN = 10;
// Fills the rest of a memo's last block when writing, and ends the text when reading.
constexpr uint8_t DBF_MEMO_FILL = 0x1A;
// dBase IV and FoxPro memo blocks start with 8 bytes holding the length.
constexpr int32_t DBF_MEMO_BLOCK_HEADER = 8;
constexpr int32_t DBF_FPT_HEADER = 8;
// New files carry this fixed date in their header, not the day they were written.
constexpr uint8_t DBF_WRITTEN_YEAR = 90;
constexpr uint8_t DBF_WRITTEN_MONTH = 6;
constexpr uint8_t DBF_WRITTEN_DAY = 26;
// The longest float field with fixed decimals.
constexpr int32_t DBF_MAX_FLOAT_LEN = 15;
// The longest general form of a double, 15 significant digits with sign and
// exponent: "-1.23456789012345E-100".
constexpr int32_t DBF_GENERAL_NUMBER_LEN = 22;
// The descriptor's length is one byte.
constexpr int32_t DBF_MAX_FIELD_LEN = 255;

struct TDbfType {
  char Typ;
  int32_t Len;
  int32_t Dezimal;
  bool General = false;  // a number in its general form, not fixed decimals
};

// Gives the dBase field for a column, wide enough for the longest text of its type. A column type
// without a counterpart gets type 0 and length 0: it still takes a place in the field list, but no
// bytes in the record.
TDbfType DbfTypeOf(const TCvxColumnDef& Column) {
  switch (Column.ColumnType()) {
    case ctChar: return {'C', 1, 0};
    case ctString:
    case ctWideString: {
      const auto* Text = dynamic_cast<const TCvxTextColumnDef*>(&Column);
      const int32_t MaxLen = Text ? Text->MaxLen() : 1;
      // A column of up to 400 characters gets a field of 255, one without a text definition a
      // field of 1. SetDBaseField refuses longer values instead of cutting them.
      return {'C', std::clamp(MaxLen, 1, DBF_MAX_FIELD_LEN), 0};
    }
    // Six characters hold "-32768". The other integer widths follow the same rule: 3 for "255", 11
    // for "-2147483648", 20 for the smallest 64-bit number.
    case ctInt16: return {'N', 6, 0};
    case ctFloat: {
      const auto* Number = dynamic_cast<const TCvxNumberColumnDef*>(&Column);
      const int32_t Precision = Number ? Number->Precision() : 0;
      const int32_t Scale = Number ? Number->Scale() : 0;
      // Without a scale the field can hold (none: negative, stored as 255)
      // the number keeps its general form, in a field as wide as its
      // longest text.
      if (Scale < 0 || Scale > DBF_MAX_FLOAT_LEN - 2) return {'N', DBF_GENERAL_NUMBER_LEN, 0, true};
      // Two more than the precision, for sign and decimal point: precision 10 gives a width of 12,
      // precision 18 is limited to 15.
      return {'N', std::min(Precision + 2, DBF_MAX_FLOAT_LEN), Scale};
    }
    case ctByte: return {'N', 3, 0};
    case ctBoolean: return {'L', 1, 0};
    case ctDate:
    case ctDateTime: return {'D', 8, 0};
    case ctMemo:
    case ctWideMemo: return {'M', DBF_MEMO_FIELD_WIDTH, 0};
    case ctEnum: return {'C', 40, 0};
    case ctRecordId:
    case ctLink: return {'N', 10, 0};
    case ctBlob: return {'C', 9, 0};
    case ctRelation: return {'C', 255, 0};
    case ctTime: return {'C', 5, 0};
    case ctLongInt: return {'N', 11, 0};
    case ctInt64: return {'N', 20, 0};
    // 32 hexadecimal digits, four hyphens and two braces.
    case ctGuid: return {'C', 38, 0};
    default: return {0, 0, 0};
  }
}


uint32_t ReadBigEndian32(const uint8_t* P) {
  // FoxPro memo files store their numbers with the high byte first: 00 00 01 00 is 256.
  return (uint32_t{P[0]} << 24) | (uint32_t{P[1]} << 16) | (uint32_t{P[2]} << 8) | uint32_t{P[3]};
}

// Text cut or padded with blanks on the right to Len bytes.
std::string FitRight(std::string Text, int32_t Len) {
  Text.resize(static_cast<size_t>(Len), ' ');
  return Text;
}

std::string Trimmed(const std::string& S) {
  // Control bytes count as blanks too. The comparison is unsigned, since bytes above 127, such as
  // umlauts, could be negative as char and would be trimmed away.
  size_t B = 0, E = S.size();
  while (B < E && static_cast<uint8_t>(S[B]) <= ' ') ++B;
  while (E > B && static_cast<uint8_t>(S[E - 1]) <= ' ') --E;
  return S.substr(B, E - B);
}

// Widens byte by byte without a code page, which is right for ASCII only. It is used here for the
// text of numbers.
std::u16string Widened(const std::string& S) { return std::u16string(S.begin(), S.end()); }

std::string RightAligned(const std::string& Text, int32_t Width) {
  const size_t W = static_cast<size_t>(Width);
  // A text that is too long comes back uncut, so the length has to be checked elsewhere, as
  // NumberText does.
  return Text.size() >= W ? Text : std::string(W - Text.size(), ' ') + Text;
}

std::string FieldBytes(const TDBaseFile& F, const TDbfColumnDefinition& D) {
  // RecOfs and Len must lie inside the record buffer. ReadDescriptors ensures this for files that
  // are opened, by refusing fields that reach beyond the record.
  return std::string(reinterpret_cast<const char*>(F.E.data()) + D.RecOfs, D.Len);
}

int32_t ParseBlockNo(const std::string& Text) {
  int64_t N = 0;
  // Blanks, other text, negative numbers and numbers beyond 32 bits all give 0, which
  // ReadDBaseMemo takes as "no memo".
  return TryStrToBigInt(Widened(Trimmed(Text)), N) && N > 0 && N <= INT32_MAX ? static_cast<int32_t>(N) : 0;
}

bool AllDigits(std::string_view S) {
  return std::all_of(S.begin(), S.end(), [](char Ch) { return Ch >= '0' && Ch <= '9'; });
}

int32_t Digits(std::string_view S) {
  int32_t N = 0;
  // Neither the characters nor an overflow are checked: ValidDate calls this only after AllDigits,
  // with at most four digits.
  for (char Ch : S) N = N * 10 + (Ch - '0');
  return N;
}

// True when the digits name a day of the calendar.
bool ValidDate(std::string_view Year, std::string_view Month, std::string_view Day) {
  return AllDigits(Year) && AllDigits(Month) && AllDigits(Day) &&
         EncodePackedDateChecked(Digits(Year), Digits(Month), Digits(Day)) > 0;
}

// DD.MM.YYYY from the stored YYYYMMDD; empty for blanks or zeros, the
// usual spellings of an empty date.
int16_t DateText(const std::string& Bytes, std::string& Text) {
  Text.clear();
  // Padding to 8 bytes makes the fixed positions below exist even if the file declares a shorter
  // date field.
  const std::string S = FitRight(Bytes, 8);
  if (S.find_first_not_of(" 0") == std::string::npos) return 0;
  if (!ValidDate(std::string_view(S).substr(0, 4), std::string_view(S).substr(4, 2), std::string_view(S).substr(6, 2)))
    return -DBF_NOT_A_DATE;
  // "20240315" becomes "15.03.2024".
  Text = S.substr(6, 2) + "." + S.substr(4, 2) + "." + S.substr(0, 4);
  return 0;
}

bool IsTrueLetter(char Ch) { return Ch == 'T' || Ch == 't' || Ch == 'J' || Ch == 'j'; }

// "True" for T, Y and J ("Ja"), "False" for F, N and any other byte, empty
// (null) for "?" and blank; either case.
std::string LogicalText(char Ch) {
  switch (Ch) {
    case 'T': case 't': case 'Y': case 'y': case 'J': case 'j': return "True";
    case '?': case ' ': return std::string();
    default: return "False";
  }
}

// A number right-aligned in Len with Dezimal decimals; integers without
// decimals keep all their digits.
int16_t NumberText(const std::string& Text, const TDbfColumnDefinition& D, std::string& Out) {
  const std::string T = Trimmed(Text);
  if (T.empty()) {
    Out = std::string(D.Len, ' ');
    return 0;
  }
  int64_t N = 0;
  double X = 0;
  // Whole numbers do not pass through a double, which would lose digits beyond 2^53:
  // 9007199254740993 would end in 2. Other numbers are written with the field's decimals, so
  // 3.14159 with two decimals becomes "3.14".
  if (D.Dezimal == 0 && TryStrToBigInt(Widened(T), N))
    Out = std::to_string(N);
  else if (!TryStrToFloatPoint(Widened(T), X))
    return -DBF_NOT_A_NUMBER;
  else
    Out = FloatToAnsiStr(D.General ? -1 : D.Dezimal, X);
  // A number wider than the field is refused; cutting it would store a different value.
  if (Out.size() > D.Len) return -DBF_OUT_OF_RANGE;
  Out = RightAligned(Out, D.Len);
  return 0;
}

// YYYYMMDD from DD.MM.YYYY, blanks from an empty text. A time after the
// date must be midnight: a date field holds no time of day.
int16_t DateBytes(const std::string& Text, std::string& Bytes) {
  if (Text.empty()) {
    Bytes = std::string(8, ' ');
    return 0;
  }
  const std::string_view S(Text);
  // The length is tested first, since the fixed positions exist only from 10 characters on.
  if (S.size() < 10 || S[2] != '.' || S[5] != '.' || !ValidDate(S.substr(6, 4), S.substr(3, 2), S.substr(0, 2)))
    return -DBF_NOT_A_DATE;
  const std::string_view Time = S.substr(10);
  // The rest must begin with a blank and may hold only zeros and separators: " 00:00:00" passes, "
  // 12:30:00" is refused.
  if (!Time.empty() && (Time[0] != ' ' || Time.find_first_not_of(" 0:.") != std::string_view::npos))
    return -DBF_OUT_OF_RANGE;
  Bytes = Text.substr(6, 4) + Text.substr(3, 2) + Text.substr(0, 2);
  return 0;
}

// The field name of a column, made unique among Used: a name taken before
// gives up its last characters for "_" and a number.
std::string UniqueFieldName(const std::string& Name, std::vector<std::string>& Used) {
  std::string Result = Name;
  for (int32_t n = 1; std::find(Used.begin(), Used.end(), Result) != Used.end(); ++n) {
    const std::string Suffix = "_" + std::to_string(n);
    // Each try starts from the full name again, so suffixes do not pile up. If KUNDENNUMM is
    // taken, the next name is KUNDENNU_1, still 10 characters long.
    Result = Name.substr(0, DBF_NAME_LEN - Suffix.size()) + Suffix;
  }
  Used.push_back(Result);
  return Result;
}

void EncodeHeader(const TDbfHeader& H, uint8_t* B) {
  // Bytes not set below are written as zero.
  std::fill(B, B + DBF_HEADER_SIZE, 0);
  B[0] = H.Version;
  B[1] = H.Jahr;
  B[2] = H.Monat;
  B[3] = H.Tag;
  TkqMemory::WriteInt32(B, 4, H.Anzahl);
  // The cast to a signed type keeps the 16 bits as they are. OpenDBaseFile casts them back, so
  // sizes above 32767 survive.
  TkqMemory::WriteInt16(B, 8, static_cast<int16_t>(H.Offset));
  TkqMemory::WriteInt16(B, 10, static_cast<int16_t>(H.RecSize));
}

void EncodeDescriptor(const TDbfColumnDefinition& D, uint8_t* B) {
  std::copy(D.LabelString, D.LabelString + 11, B);
  B[11] = static_cast<uint8_t>(D.Typ);
  TkqMemory::WriteInt32(B, 12, D.RecOfs);
  B[16] = D.Len;
  B[17] = D.Dezimal;
  std::copy(D.Rest, D.Rest + 14, B + 18);
}

// The stream keeps its handle until closed.
void CloseStream(std::unique_ptr<TkqFileSystemCvxStream>& Stream) {
  if (Stream) Stream->Close();
  Stream.reset();
}

std::unique_ptr<TkqFileSystemCvxStream> OpenStream(TkqFileSystem& FileSystem, const std::u16string& Name) {
  auto Stream = std::make_unique<TkqFileSystemCvxStream>(FileSystem);
  // A file that cannot be opened gives a null pointer, so callers need to test only that.
  if (Stream->Reset(Name, OS_OPEN_READ | OS_SHARE_DENY_WRITE) < 0) CloseStream(Stream);
  return Stream;
}

// The first memo field opens the memo file: the "DBT" one, else the "FPT"
// one with its block size; without either, memos read as empty.
void OpenMemoFile(TDBaseFile& F, TkqFileSystem& FileSystem, const std::u16string& DbtName) {
  // Set before the attempt and kept even if no file is found, so that further memo fields do not
  // search again.
  F.MemoOffen = true;
  F.MemoFile = OpenStream(FileSystem, DbtName);
  if (F.MemoFile) return;
  const std::u16string FptName = DbtName.substr(0, DbtName.size() - 3) + u"FPT";
  F.MemoFile = OpenStream(FileSystem, FptName);
  if (!F.MemoFile) return;
  // Tells ReadDBaseMemo to expect a length before each memo, high byte first.
  F.IsDBT = false;
  uint8_t Header[DBF_FPT_HEADER];
  if (F.MemoFile->ReadNBytes(0, DBF_FPT_HEADER, Header, false) < 0) {
    CloseStream(F.MemoFile);
    return;
  }
  // The block size has its high byte first: 0x00 0x40 means 64. With 0 the default size stays.
  const int32_t BlockSize = (Header[6] << 8) | Header[7];
  if (BlockSize > 0) F.MemoBlockSize = BlockSize;
}

int16_t ReadDescriptors(TDBaseFile& F, TkqFileSystem& FileSystem, const std::u16string& DbtName) {
  // The header length gives only an upper limit for the number of descriptors; the loop may end
  // earlier at the terminator.
  const int32_t Count = std::max(0, (F.Struktur.Offset - DBF_HEADER_SIZE) / DBF_DESCRIPTOR_SIZE);
  // Byte 0 of each record is the deletion flag, so the first field starts at 1.
  int32_t RecOfs = 1;
  int32_t Fields = 0;
  for (int32_t i = 1; i <= Count; ++i) {
    uint8_t B[18];
    // The header may hold more than the descriptors (a back link, a
    // reserve): the list ends at the terminator byte.
    int16_t R = F.m_f->ReadNBytes(int64_t{DBF_DESCRIPTOR_SIZE} * i, 1, B, false);
    if (R < 0) return R;
    if (B[0] == DBF_HEADER_END) break;
    R = F.m_f->ReadNBytes(int64_t{DBF_DESCRIPTOR_SIZE} * i, 18, B, false);
    if (R < 0) return R;
    ++Fields;
    auto D = std::make_unique<TDbfColumnDefinition>();
    std::copy(B, B + 11, D->LabelString);
    D->Typ = static_cast<char>(B[11]);
    D->Len = B[16];
    D->Dezimal = B[17];
    // The offset is added up from the field lengths, not taken from the descriptor. Lengths of 5
    // and 8 put the fields at 1 and 6, and a third at 14.
    D->RecOfs = RecOfs;
    RecOfs += D->Len;
    if (D->Typ == 'M' && !F.MemoOffen) OpenMemoFile(F, FileSystem, DbtName);
    F.Labels.Add(std::move(D));
  }
  // Fields reaching beyond the record would be read outside the buffer.
  if (RecOfs > F.Struktur.RecSize) return -DBF_REFUSED;
  // Despite its name, RecZahl holds the number of fields here; the number of records is in Anzahl.
  F.Struktur.RecZahl = Fields;
  F.DBFRec = static_cast<int16_t>(Fields);
  return 0;
}

}  // namespace

void TDbfColumnDefinitionList::Add(std::unique_ptr<TDbfColumnDefinition> Def) {
  // The definitions own each other in a chain through Next, and FItems only points at them for
  // access by number. The raw pointer has to be taken first, as Def is empty after the move.
  TDbfColumnDefinition* Raw = Def.get();
  if (FItems.empty())
    FFirst = std::move(Def);
  else
    FItems.back()->Next = std::move(Def);
  FItems.push_back(Raw);
}

// Releases the chain from the front, one definition at a time. Dropping FFirst alone would destroy
// the rest by nested destructor calls, one level per field.
void TDbfColumnDefinitionList::Clear() {
  while (FFirst) FFirst = std::move(FFirst->Next);
  FItems.clear();
}

TDbfColumnDefinition* TDbfColumnDefinitionList::Field(int32_t FieldNo) const {
  // Fields count from 1; any other number outside the list gives null.
  return FieldNo >= 1 && FieldNo <= Count() ? FItems[static_cast<size_t>(FieldNo - 1)] : nullptr;
}

size_t DbfExtensionPos(const std::u16string& Name) {
  const size_t Dot = Name.find_last_of(u'.');
  const size_t Delim = Name.find_last_of(u"\\/");
  // A dot counts only behind the last path separator: for "data.old\list" there is no extension.
  return Dot != std::u16string::npos && (Delim == std::u16string::npos || Dot > Delim) ? Dot : std::u16string::npos;
}

std::string DbfFieldName(const std::u16string& ColumnName) {
  std::u16string Name = ColumnName;
  UmlautsToAscii(Name);
  // The name is cut once before the conversion and once after it, since a character may take more
  // than one byte in the code page.
  std::string Result = Utf16ToAnsi(Name.substr(0, 10)).substr(0, 10);
  std::transform(Result.begin(), Result.end(), Result.begin(), [](char c) { return AsciiUpper(c); });
  return Result;
}

int16_t CopyDbfStructure(TDBaseFile& F, const std::vector<const TCvxColumnDef*>& Columns) {
  // Replaces the field list at once, but the header only at the end, when all sizes have been
  // checked.
  F.Labels.Clear();
  TDbfHeader H;
  H.Jahr = DBF_WRITTEN_YEAR;
  H.Monat = DBF_WRITTEN_MONTH;
  H.Tag = DBF_WRITTEN_DAY;
  // One descriptor per column, the header and the terminator byte. The sum must fit the header's
  // two-byte field.
  const int32_t HeaderSize = DBF_DESCRIPTOR_SIZE * static_cast<int32_t>(Columns.size()) + DBF_HEADER_SIZE + 1;
  if (HeaderSize > UINT16_MAX) return -DBF_OUT_OF_RANGE;
  // The deletion flag takes the first byte of the record.
  int32_t RecSize = 1;
  std::vector<std::string> Used;
  for (const TCvxColumnDef* Column : Columns) {
    const TDbfType T = DbfTypeOf(*Column);
    auto D = std::make_unique<TDbfColumnDefinition>();
    const std::string Name = UniqueFieldName(DbfFieldName(Column->Name), Used);
    std::copy(Name.begin(), Name.end(), D->LabelString);
    D->Typ = T.Typ;
    D->RecOfs = RecSize;
    D->Len = static_cast<uint8_t>(T.Len);
    D->Dezimal = static_cast<uint8_t>(T.Dezimal);
    D->General = T.General;
    // One memo column is enough to change the version, which in turn makes CreateDBaseFile create
    // the memo file.
    if (T.Typ == 'M') H.Version = DBF_VERSION_DBASE3_MEMO;
    RecSize += T.Len;
    F.Labels.Add(std::move(D));
  }
  if (RecSize > UINT16_MAX) {
    // The list is emptied again, so that no fields remain without a matching header.
    F.Labels.Clear();
    return -DBF_OUT_OF_RANGE;
  }
  H.Offset = static_cast<uint16_t>(HeaderSize);
  H.RecSize = static_cast<uint16_t>(RecSize);
  H.RecZahl = static_cast<int32_t>(Columns.size());
  F.Struktur = H;
  F.DBFRec = static_cast<int16_t>(Columns.size());
  return 0;
}

int16_t CreateDBaseFile(TDBaseFile& F, TkqFileSystem& FileSystem, const std::u16string& Name) {
  // Files still open in F are closed first, as their streams are replaced below.
  CloseStream(F.m_f);
  CloseStream(F.MemoFile);
  F.FileName = Name;
  F.MemoBlockSize = DBF_MEMO_BLOCK_SIZE;
  F.m_f = std::make_unique<TkqFileSystemCvxStream>(FileSystem);
  int16_t R = F.m_f->Rewrite(Name, OS_OPEN_READ_WRITE | OS_SHARE_EXCLUSIVE, TCvxLowFileRights());
  if (R < 0) return R;
  uint8_t Header[DBF_HEADER_SIZE];
  EncodeHeader(F.Struktur, Header);
  if ((R = F.m_f->WriteNBytes(0, DBF_HEADER_SIZE, Header, false)) < 0) return R;
  if (F.Struktur.Version == DBF_VERSION_DBASE3_MEMO) {
    F.MemoOffen = true;
    F.IsDBT = true;
    F.MemoFile = std::make_unique<TkqFileSystemCvxStream>(FileSystem);
    // Without an extension DbfExtensionPos returns npos, and substr then keeps the whole name.
    R = F.MemoFile->Rewrite(Name.substr(0, DbfExtensionPos(Name)) + u".dbt", OS_OPEN_READ_WRITE | OS_SHARE_EXCLUSIVE,
                            TCvxLowFileRights());
    if (R < 0) return R;
    // Block 0 is the memo file's own header and starts with the number of the next free block. The
    // first memo therefore goes to block 1, and 0 stays free to mean "no memo".
    F.CurrentMemoBlockNo = 1;
    std::vector<uint8_t> Block0(DBF_MEMO_BLOCK_SIZE, 0);
    TkqMemory::WriteInt32(Block0.data(), 0, F.CurrentMemoBlockNo);
    if ((R = F.MemoFile->WriteNBytes(0, DBF_MEMO_BLOCK_SIZE, Block0.data(), false)) < 0) return R;
  }
  for (int32_t i = 1; i <= F.Labels.Count(); ++i) {
    uint8_t B[DBF_DESCRIPTOR_SIZE];
    EncodeDescriptor(*F.Labels.Field(i), B);
    if ((R = F.m_f->WriteNBytes(int64_t{DBF_DESCRIPTOR_SIZE} * i, DBF_DESCRIPTOR_SIZE, B, false)) < 0) return R;
  }
  const uint8_t Ends[2] = {DBF_HEADER_END, DBF_END_MARKER};
  // The terminator takes the last header byte and the end marker the place of the first record.
  // Appending a record overwrites the marker and sets a new one behind it.
  if ((R = F.m_f->WriteNBytes(F.Struktur.Offset - 1, 2, Ends, false)) < 0) return R;
  // Blank fields: a field left unset reads as empty.
  F.E.assign(F.Struktur.RecSize, ' ');
  return 0;
}

int16_t OpenDBaseFile(TDBaseFile& F, TkqFileSystem& FileSystem, const std::u16string& Name) {
  CloseDBaseFile(F);
  F.FileName = Name;
  // The last three characters are taken as the extension: "list.dbf" gives "list.DBT". The minimum
  // keeps the subtraction from going below zero for shorter names.
  const std::u16string DbtName = Name.substr(0, Name.size() - std::min<size_t>(3, Name.size())) + u"DBT";
  F.IsDBT = true;
  F.MemoBlockSize = DBF_MEMO_BLOCK_SIZE;
  F.MemoOffen = false;
  F.m_f = std::make_unique<TkqFileSystemCvxStream>(FileSystem);
  int16_t R = F.m_f->Reset(Name, OS_OPEN_READ | OS_SHARE_DENY_WRITE);
  if (R < 0) return R;
  uint8_t B[12];
  if ((R = F.m_f->ReadNBytes(0, 12, B, false)) < 0) return R;
  F.Struktur = TDbfHeader();
  F.Struktur.Version = B[0];
  F.Struktur.Jahr = B[1];
  F.Struktur.Monat = B[2];
  F.Struktur.Tag = B[3];
  F.Struktur.Anzahl = TkqMemory::ReadInt32(B, 4);
  // Both sizes are unsigned in the file; without the cast, values above 32767 would turn negative.
  F.Struktur.Offset = static_cast<uint16_t>(TkqMemory::ReadInt16(B, 8));
  F.Struktur.RecSize = static_cast<uint16_t>(TkqMemory::ReadInt16(B, 10));
  const uint8_t V = F.Struktur.Version;
  if (V != DBF_VERSION_DBASE3 && V != DBF_VERSION_DBASE3_MEMO && V != DBF_VERSION_DBASE4_MEMO &&
      V != DBF_VERSION_FOXPRO_MEMO) {
    CloseDBaseFile(F);
    return -DBF_REFUSED;
  }
  if ((R = ReadDescriptors(F, FileSystem, DbtName)) < 0) {
    // The descriptors may already have been read in part and a memo file opened, so everything is
    // given up together.
    CloseDBaseFile(F);
    return R;
  }
  F.E.assign(F.Struktur.RecSize, ' ');
  return 0;
}

void CloseDBaseFile(TDBaseFile& F) {
  F.Labels.Clear();
  F.E.clear();
  // Streams that were never opened are accepted, so closing twice does no harm.
  CloseStream(F.m_f);
  CloseStream(F.MemoFile);
  F.MemoOffen = false;
  F.DBFRec = 0;
}

bool DBaseRecordsPresent(TDBaseFile& F) {
  if (!F.m_f || F.Struktur.Anzahl < 0) return false;
  // Checks that the file is as long as its header says. With an offset of 97 and 10 records of 20
  // bytes it needs 297; the end marker is not demanded. The product is formed in 64 bits, so that
  // a large record count cannot overflow.
  return F.Struktur.Offset + int64_t{F.Struktur.Anzahl} * F.Struktur.RecSize <= F.m_f->Size();
}

int16_t ReadDBaseRecord(TDBaseFile& F, int32_t RecNo) {
  if (!F.m_f || RecNo < 1 || F.E.empty()) return -CVX_STREAM_SHORT_READ;
  // Records count from 1, so record 1 starts right behind the header.
  const int64_t Pos = F.Struktur.Offset + int64_t{RecNo - 1} * F.Struktur.RecSize;
  return F.m_f->ReadNBytes(Pos, F.Struktur.RecSize, F.E.data(), false);
}

int16_t GetDBaseField(TDBaseFile& F, int32_t FieldNo, std::string& Text) {
  Text.clear();
  const TDbfColumnDefinition* D = F.Labels.Field(FieldNo);
  // An unknown field number or a missing record buffer gives an empty text and no error.
  if (!D || F.E.empty()) return 0;
  const std::string Bytes = FieldBytes(F, *D);
  switch (D->Typ) {
    case 'C':
    case 'F':
    case 'N': Text = Trimmed(Bytes); return 0;
    case 'D': return DateText(Bytes, Text);
    case 'L': Text = Bytes.empty() ? std::string() : LogicalText(Bytes[0]); return 0;
    // The record holds only the block number; the text comes from the memo file.
    case 'M': Text = ReadDBaseMemo(F, ParseBlockNo(Bytes)); return 0;
    default: return 0;
  }
}

int16_t SetDBaseField(TDBaseFile& F, int32_t FieldNo, const std::string& Text) {
  const TDbfColumnDefinition* D = F.Labels.Field(FieldNo);
  if (!D || F.E.empty()) return -DBF_OUT_OF_RANGE;
  std::string Bytes;
  switch (D->Typ) {
    case 'C':
      // Text that is too long is refused, not cut, and the buffer keeps its former content.
      if (Text.size() > D->Len) return -DBF_OUT_OF_RANGE;
      Bytes = Text;
      break;
    case 'D':
      if (const int16_t R = DateBytes(Text, Bytes); R < 0) return R;
      break;
    case 'L': Bytes = !Text.empty() && IsTrueLetter(Text[0]) ? "T" : "F"; break;
    case 'M': {
      int32_t BlockNo = 0;
      // The memo goes to its file at once, before the record is appended. Its blocks stay used
      // even if the record is never written.
      if (const int16_t R = WriteDBaseMemo(F, Text, BlockNo); R < 0) return R;
      // An empty memo takes no block and leaves the field blank.
      Bytes = BlockNo ? RightAligned(std::to_string(BlockNo), DBF_MEMO_FIELD_WIDTH) : std::string();
      break;
    }
    case 'F':
    case 'N':
      if (const int16_t R = NumberText(Text, *D, Bytes); R < 0) return R;
      break;
    default: return 0;
  }
  // Padding to the full width overwrites whatever a previous value left in the field.
  const std::string Field = FitRight(Bytes, D->Len);
  std::copy(Field.begin(), Field.end(), F.E.begin() + D->RecOfs);
  return 0;
}

int16_t AppendDBaseRecord(TDBaseFile& F) {
  // The buffer is not cleared after writing, so a field not set again carries its value into the
  // next record.
  if (!F.m_f || F.E.empty()) return -CVX_STREAM_WRITE_FAILED;
  const int32_t RecNo = F.Struktur.Anzahl + 1;
  const int64_t Pos = F.Struktur.Offset + int64_t{RecNo - 1} * F.Struktur.RecSize;
  int16_t R = F.m_f->WriteNBytes(Pos, F.Struktur.RecSize, F.E.data(), false);
  if (R < 0) return R;
  uint8_t Count[4];
  TkqMemory::WriteInt32(Count, 0, RecNo);
  // The count at byte 4 is written only after the record itself. If the record cannot be written,
  // the header still describes the file as it was.
  if ((R = F.m_f->WriteNBytes(4, 4, Count, false)) < 0) return R;
  F.Struktur.Anzahl = RecNo;
  const uint8_t End = DBF_END_MARKER;
  return F.m_f->WriteNBytes(Pos + F.Struktur.RecSize, 1, &End, false);
}

std::string ReadDBaseMemo(TDBaseFile& F, int32_t BlockNo) {
  std::string Text;
  if (BlockNo <= 0 || !F.MemoFile) return Text;
  const int64_t FileSize = F.MemoFile->Size();
  int64_t Pos = int64_t{BlockNo} * F.MemoBlockSize;
  int64_t Limit = INT64_MAX;
  // dBase III memos have no length and run to the fill byte. The other two kinds begin with an
  // 8-byte block header with the length in its second half, and only the byte order differs.
  if (!F.IsDBT || F.Struktur.Version == DBF_VERSION_DBASE4_MEMO) {
    uint8_t H[DBF_MEMO_BLOCK_HEADER];
    if (Pos + DBF_MEMO_BLOCK_HEADER > FileSize || F.MemoFile->ReadNBytes(Pos, DBF_MEMO_BLOCK_HEADER, H, false) < 0)
      return Text;
    Limit = F.IsDBT ? static_cast<uint32_t>(TkqMemory::ReadInt32(H, 4)) : ReadBigEndian32(H + 4);
    Pos += DBF_MEMO_BLOCK_HEADER;
  }
  std::vector<uint8_t> Block(static_cast<size_t>(F.MemoBlockSize));
  while (Pos < FileSize && static_cast<int64_t>(Text.size()) < Limit) {
    // The read stops at the end of the file as well as at the stored length, so a length that is
    // too large yields only what is there.
    const int64_t Left = std::min(FileSize - Pos, Limit - static_cast<int64_t>(Text.size()));
    const int32_t N = static_cast<int32_t>(std::min<int64_t>(F.MemoBlockSize, Left));
    if (F.MemoFile->ReadNBytes(Pos, N, Block.data(), false) < 0) break;
    for (int32_t i = 0; i < N; ++i) {
      // A zero or fill byte ends the text in every format, even before the stored length is
      // reached.
      if (Block[i] == 0 || Block[i] == DBF_MEMO_FILL) return Text;
      Text.push_back(static_cast<char>(Block[i]));
    }
    Pos += N;
  }
  return Text;
}

int16_t WriteDBaseMemo(TDBaseFile& F, const std::string& Text, int32_t& BlockNo) {
  BlockNo = 0;
  // Tested before the empty text, so a missing memo file is reported even if there is nothing to
  // write.
  if (!F.MemoFile) return -CVX_STREAM_OPEN_FAILED;
  if (Text.empty()) return 0;
  const int32_t First = F.CurrentMemoBlockNo;
  const size_t Size = static_cast<size_t>(F.MemoBlockSize);
  // At least one fill byte ends the text, so a reader stops before the next memo.
  const size_t Blocks = Text.size() / Size + 1;
  std::vector<uint8_t> Block(Size);
  for (size_t k = 0; k < Blocks; ++k) {
    std::fill(Block.begin(), Block.end(), DBF_MEMO_FILL);
    const size_t From = k * Size;
    // In that extra block From equals the text length, so N is 0 and nothing is copied.
    const size_t N = std::min(Size, Text.size() - std::min(From, Text.size()));
    std::copy_n(Text.begin() + static_cast<ptrdiff_t>(From), N, Block.begin());
    const int64_t Pos = (int64_t{First} + static_cast<int64_t>(k)) * F.MemoBlockSize;
    if (const int16_t R = F.MemoFile->WriteNBytes(Pos, F.MemoBlockSize, Block.data(), false); R < 0) return R;
  }
  // The counter moves on only when all blocks are written. After a failure the next memo starts at
  // the same block again.
  F.CurrentMemoBlockNo = First + static_cast<int32_t>(Blocks);
  uint8_t Next[4];
  TkqMemory::WriteInt32(Next, 0, F.CurrentMemoBlockNo);
  if (const int16_t R = F.MemoFile->WriteNBytes(0, 4, Next, false); R < 0) return R;
  // Set last, so a caller gets a block number only for a memo that was stored completely.
  BlockNo = First;
  return 0;
}
