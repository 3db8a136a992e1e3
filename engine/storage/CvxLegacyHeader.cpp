/*
 * Reads and writes the header of heap data files at storage levels 1 to 4. Writing refuses columns
 * that the level cannot hold, builds the header in a memory buffer, stores it at offset 0 and then
 * fills in the index names. Reading walks the same fields in the same order with a bounds-checked
 * cursor, so a change on one side needs its counterpart on the other. The fields carry no tags:
 * column types and option bits decide which enumeration names, calculations, ranges and sort
 * vector follow. Both directions leave the record count, record size and start of the records in
 * the shared FFile object.
 */
#include "engine/storage/CvxLegacyHeader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxData.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/storage/CvxServices.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/storage/CvxHeapDataFile.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqCrypt.h"
#include "platform/os/OsRandom.h"
#include "platform/text/CodePage.h"
#include "platform/rtl/Unicode.h"

using namespace CvxLegacyConstants;

namespace {

constexpr int16_t kErrRead = 2;
constexpr int16_t kErrWrite = 3;
constexpr int16_t kErrCredentials = 38;
constexpr int16_t kErrFeature = 117;
constexpr int16_t kErrOldVersion = 124;
constexpr int16_t kErrDamaged = 134;
constexpr int16_t kErrPassword = 186;
constexpr char16_t kLineFeed = 10;

// For header fields that contradict each other or run past the end of the file; a pass-phrase or
// check string that does not match goes to RaiseCredentials.
[[noreturn]] void RaiseDamaged() { throw ECvxEngine(kErrDamaged, TkqFormatArgs{}); }
[[noreturn]] void RaiseCredentials() { throw ECvxEngine(kErrCredentials, TkqFormatArgs{}); }

// Both types name a linked table, which sits inside the descriptor name below level 4 and in a
// string of its own at level 4.
bool IsLinkType(TCvxColumnType T) { return T == ctLink || T == ctRelation; }

// Converts in place: source and target are one buffer and both lengths are n, so the string keeps
// its length.
std::u16string UpperCase(std::u16string S) {
  const auto n = static_cast<int32_t>(S.size());
  UpperCaseStrLocale(S.data(), S.data(), n, CVX_LOCALE_BUILTIN, n);
  return S;
}

// The cut comes after the conversion, so MaxLength counts stored 8-bit bytes and not UTF-16
// characters.
std::string Ansi(const std::u16string& S, size_t MaxLength) {
  std::string A = Utf16ToAnsi(S);
  if (A.size() > MaxLength) A.resize(MaxLength);
  return A;
}

}  // namespace

namespace CvxLegacyDetail {

// The header as it is built in memory before it is written in one piece.
class TLegacyWriter {
 public:
  void U8(uint8_t V) { FBytes.push_back(V); }
  // The bytes go out in the machine's own order, and TLegacyReader::Take copies them back the same
  // way.
  void I16(int16_t V) { Put(&V, 2); }
  void I32(int32_t V) { Put(&V, 4); }
  void Zeros(size_t N) { FBytes.resize(FBytes.size() + N, 0); }
  // ShortString[N]: a length byte and N bytes.
  void ShortStr(const std::string& S, int32_t N) {
    // The field takes N + 1 bytes whatever the text: with N = 5, "ABC" becomes 3, A, B, C, 0, 0.
    // Longer text is cut to N.
    const size_t Length = std::min<size_t>(S.size(), N);
    U8(static_cast<uint8_t>(Length));
    Put(S.data(), Length);
    Zeros(N - Length);
  }
  // AStr16: an int16 length and 8-bit characters.
  void AStr16(const std::u16string& S) {
    // The cut at 32767 bytes keeps the length a positive int16, since the reader treats a negative
    // length as damage.
    const std::string A = Ansi(S, INT16_MAX);
    I16(static_cast<int16_t>(A.size()));
    Put(A.data(), A.size());
  }
  // Str16: an int16 length and UTF-16 characters.
  void Str16(const std::u16string& S) {
    // The prefix counts characters, so twice that many bytes follow it.
    const size_t Length = std::min<size_t>(S.size(), INT16_MAX);
    I16(static_cast<int16_t>(Length));
    for (size_t i = 0; i < Length; ++i) I16(static_cast<int16_t>(S[i]));
  }
  size_t Size() const { return FBytes.size(); }
  // The pointer holds until the next append, which may move the buffer.
  uint8_t* At(size_t Position) { return FBytes.data() + Position; }

 private:
  void Put(const void* V, size_t N) {
    const auto* P = static_cast<const uint8_t*>(V);
    FBytes.insert(FBytes.end(), P, P + N);
  }
  std::vector<uint8_t> FBytes;
};

// Reads the header field by field; a field beyond the file's end means a
// damaged header.
class TLegacyReader {
 public:
  // Reads Count bytes at Position or raises.
  using TReadProc = std::function<void(void* Buffer, int32_t Count, int64_t Position)>;
  // Size is the limit that fields are checked against, and Position is the file offset of the
  // first field.
  TLegacyReader(TReadProc Read, int64_t Size, int64_t Position) : FRead(std::move(Read)), FSize(Size), FPos(Position) {}

  uint8_t U8() { return Take<uint8_t>(); }
  int16_t I16() { return Take<int16_t>(); }
  int32_t I32() { return Take<int32_t>(); }
  void Bytes(void* Buffer, int32_t Count) {
    // The bound is tested before the callback runs, so a damaged length raises instead of starting
    // a read beyond the end. FPos is 64 bits wide, and so is the sum.
    if (Count < 0 || FPos + Count > FSize) RaiseDamaged();
    if (Count > 0) FRead(Buffer, Count, FPos);
    FPos += Count;
  }
  void Skip(int64_t Count) {
    if (FPos + Count > FSize) RaiseDamaged();
    FPos += Count;
  }
  std::string ShortStr(int32_t N) {
    std::vector<char> Buffer(N + 1);
    Bytes(Buffer.data(), N + 1);
    // The cast matters where char is signed: a length byte of 200 would turn negative and then
    // into a huge size_t. The minimum holds a damaged length to the field, which has been consumed
    // in full by now.
    const size_t Length = std::min<size_t>(static_cast<uint8_t>(Buffer[0]), N);
    return std::string(Buffer.data() + 1, Length);
  }
  std::u16string AStr16() {
    // Length() runs first and moves the cursor past the int16 prefix, so Bytes starts at the first
    // character.
    std::string A(Length(), '\0');
    Bytes(A.data(), static_cast<int32_t>(A.size()));
    return AnsiToUtf16(A);
  }
  std::u16string Str16() {
    // A stored length of 5 reads 10 bytes and yields 5 characters.
    std::vector<uint8_t> Buffer(2 * Length());
    Bytes(Buffer.data(), static_cast<int32_t>(Buffer.size()));
    std::u16string S(Buffer.size() / 2, u'\0');
    for (size_t i = 0; i < S.size(); ++i)
      S[i] = static_cast<char16_t>(TkqMemory::ReadInt16(Buffer.data(), static_cast<int32_t>(2 * i)));
    return S;
  }
  int64_t Position() const { return FPos; }

 private:
  template <class T>
  T Take() {
    uint8_t Buffer[sizeof(T)];
    Bytes(Buffer, sizeof(T));
    T V;
    std::memcpy(&V, Buffer, sizeof(T));
    return V;
  }
  size_t Length() {
    const int16_t N = I16();
    // Has to come before the conversion to size_t, where -1 would ask for an enormous buffer.
    if (N < 0) RaiseDamaged();
    return static_cast<size_t>(N);
  }
  TReadProc FRead;
  int64_t FSize;
  int64_t FPos;
};

}  // namespace CvxLegacyDetail

using CvxLegacyDetail::TLegacyReader;
using CvxLegacyDetail::TLegacyWriter;

namespace {

// The column name inside a stored descriptor name: the leading run of word
// characters and dots, trailing "_" removed.
std::u16string StoredColumnName(const std::u16string& Stored) {
  // "Ref(Orders)" stops at the parenthesis and gives "Ref". The result can be empty, in which case
  // ReadColumns makes up a name.
  size_t n = 0;
  while (n < Stored.size() && (IsWordChar(Stored[n]) || Stored[n] == u'.')) ++n;
  std::u16string Name = Stored.substr(0, n);
  while (!Name.empty() && Name.back() == u'_') Name.pop_back();
  return Name;
}

// The linked table of a descriptor name "Name(Table)".
std::u16string StoredLinkedTable(const std::u16string& Stored) {
  const size_t Open = Stored.find(u'(');
  if (Open == std::u16string::npos) return std::u16string();
  const size_t Close = Stored.find(u')', Open + 1);
  // The closing parenthesis can be missing because DescriptorName cuts long texts. The rest is
  // taken then, so "Ref(Ord" gives "Ord".
  return Stored.substr(Open + 1, Close == std::u16string::npos ? std::u16string::npos : Close - Open - 1);
}

// What the column's descriptor keeps besides name, size, type and options.
int16_t ColumnDetail(const TCvxColumnDef& Column) {
  // Scale, time precision or number of enumeration items, depending on the type. If the object is
  // not of the class expected for its type, the result is 0 and not an error.
  switch (Column.ColumnType()) {
    case ctFloat: {
      const auto* Number = dynamic_cast<const TCvxNumberColumnDef*>(&Column);
      return Number ? Number->Scale() : 0;
    }
    case ctTime: {
      const auto* Time = dynamic_cast<const TCvxTimeColumnDef*>(&Column);
      return Time ? Time->Precision() : 0;
    }
    case ctEnum: {
      const auto* Enum = dynamic_cast<const TCvxEnumType*>(Column.DataType);
      return static_cast<int16_t>(Enum ? Enum->ItemCount() : 0);
    }
    default: return 0;
  }
}

std::vector<std::u16string> EnumNames(const TCvxColumnDef& Column) {
  std::vector<std::u16string> Names;
  if (const auto* Enum = dynamic_cast<const TCvxEnumType*>(Column.DataType))
    for (const TCvxEnumItem& Item : Enum->Items()) Names.push_back(Item.Name);
  return Names;
}

std::u16string LinkedTable(const TCvxColumnDef& Column) {
  const auto* Link = dynamic_cast<const TCvxAdlColumnDef*>(&Column);
  return Link ? Link->LinkedTable : std::u16string();
}

// The stored size byte of levels 1 to 3.
uint8_t SizeByte(const TCvxColumnDef& Column) {
  // Sizes 1 to 256 are stored as 0 to 255. A relation stores 0, which is why FitsLegacyDescriptor
  // exempts it from the size test.
  return Column.ColumnType() == ctRelation ? 0 : static_cast<uint8_t>(Column.Size - 1);
}

uint8_t DetailByte(const TCvxColumnDef& Column) {
  switch (Column.ColumnType()) {
    // The reader keeps the low four bits, so a scale of 2 is stored as 0xF2 and comes back as 2.
    case ctFloat: return static_cast<uint8_t>(ColumnDetail(Column) + 0xF0);
    // ReadDescriptor does not use this byte for a time column; it derives the precision from the
    // stored size.
    case ctTime: return 5;
    case ctEnum: return static_cast<uint8_t>(ColumnDetail(Column));
    default: return 0;
  }
}

// The name field of levels 1 to 3; a link carries its table in parentheses.
std::string DescriptorName(const TCvxColumnDef& Column, int16_t Level) {
  if (!IsLinkType(Column.ColumnType())) return Ansi(Column.Name, DescriptorNameLength);
  // The limit applies to the combined text, so a long column name shortens or removes the table
  // part.
  return Ansi(Column.Name + u"(" + LinkedTable(Column) + u")",
              Level <= 2 ? LinkNameLength12 : DescriptorNameLength);
}

// Levels 1 to 3 keep the type in 4 (levels 1, 2) or 8 bits, the size in a
// byte and at most 15 enumeration items: what does not fit is refused.
bool FitsLegacyDescriptor(const TCvxColumnDef& Column, int16_t Level) {
  if (Level >= 4) return true;
  const TCvxColumnType Type = Column.ColumnType();
  // Type and options share one byte at these levels, so a type above 15 would lose its upper bits
  // in WriteDescriptor.
  if (Level <= 2 && (Type < 0 || Type > 15)) return false;
  if (Type != ctRelation && (Column.Size < 1 || Column.Size > 256)) return false;
  // The count comes back from four bits in these descriptors: 15 survives, while 16 would read as
  // 0.
  return Type != ctEnum || ColumnDetail(Column) <= 15;
}

void WriteDescriptor(TLegacyWriter& W, const TCvxColumnDef& Column, int16_t Level) {
  const TCvxColumnType Type = Column.ColumnType();
  // Level 4 descriptors vary in length, as the linked table and the detail follow just for the
  // types that have them. The type goes before them because ReadDescriptor needs it to know what
  // to expect.
  if (Level == 4) {
    W.AStr16(Column.Name);
    W.I16(static_cast<int16_t>(Column.Size - 1));
    W.U8(static_cast<uint8_t>(Type));
    // OptionFullForm tells the reader that the 32 bits hold the complete option set; without it
    // the value is taken as an option nibble.
    W.I32(static_cast<int32_t>(Column.Options | OptionFullForm));
    if (IsLinkType(Type)) W.AStr16(LinkedTable(Column));
    if (Type == ctFloat || Type == ctTime || Type == ctEnum) W.I16(ColumnDetail(Column));
    return;
  }
  // Levels 1 to 3 have a fixed layout whose byte positions ReadDescriptor repeats as plain
  // numbers. Two zero bytes, a length byte and a 40-byte name put the size at 2 + 1 + 40 = 43.
  W.Zeros(2);
  W.ShortStr(DescriptorName(Column, Level), DescriptorNameLength);
  W.U8(SizeByte(Column));
  if (Level <= 2) {
    W.U8(DetailByte(Column));
    // Options take the high half and the type the low half: options 3 with type 5 give 3 * 16 + 5
    // = 53, or 0x35.
    W.U8(static_cast<uint8_t>(OptionNibble(Column.Options) * 16 + (Type & 15)));
    return;
  }
  // At level 3 the detail is byte 45, the type byte 47 and the options byte 48. The zero bytes
  // between them keep those positions.
  W.Zeros(1);
  W.U8(DetailByte(Column));
  W.Zeros(1);
  W.U8(static_cast<uint8_t>(Type));
  W.U8(OptionNibble(Column.Options));
  W.Zeros(5);
}

// One descriptor as read, before the column is built.
struct TStoredColumn {
  std::u16string StoredName;
  std::u16string Linked;
  TCvxColumnType Type = 0;
  uint32_t Options = 0;
  int16_t StoredSize = 0;  // size - 1
  int16_t Detail = 0;
};

TStoredColumn ReadDescriptor(TLegacyReader& R, int16_t Level) {
  TStoredColumn C;
  if (Level == 4) {
    C.StoredName = R.AStr16();
    C.StoredSize = R.I16();
    C.Type = static_cast<TCvxColumnType>(R.U8());
    const auto Options = static_cast<uint32_t>(R.I32());
    // With the full-form flag set, the flag is stripped and the rest used as it is. Otherwise the
    // value goes through the same nibble conversion as at the lower levels.
    C.Options = (Options & OptionFullForm) ? Options & ~OptionFullForm
                                           : OptionsOfNibble(static_cast<uint8_t>(Options), C.Type, Level);
    if (IsLinkType(C.Type)) C.Linked = R.AStr16();
    if (C.Type == ctFloat || C.Type == ctTime || C.Type == ctEnum) C.Detail = static_cast<int16_t>(R.I16() & 15);
    return C;
  }
  const int32_t Size = Level <= 2 ? DescriptorSize12 : DescriptorSize3;
  // Sized for level 3, whose descriptor is the longer one, so one array serves both layouts.
  uint8_t D[DescriptorSize3] = {};
  R.Bytes(D, Size);
  // Limits a damaged length byte to the name field, so that the name cannot run into the size and
  // type bytes behind it.
  const uint8_t Length = std::min<uint8_t>(D[2], DescriptorNameLength);
  C.StoredName = AnsiToUtf16(std::string(reinterpret_cast<const char*>(D) + 3, Length));
  C.Linked = StoredLinkedTable(C.StoredName);
  C.StoredSize = D[43];
  const uint8_t Detail = Level <= 2 ? D[44] : D[45];
  const uint8_t Nibble = Level <= 2 ? D[45] >> 4 : D[48] & 15;
  C.Type = static_cast<TCvxColumnType>(Level <= 2 ? D[45] & 15 : D[47]);
  C.Options = OptionsOfNibble(Nibble, C.Type, Level);
  // A time's precision follows from its size: a stored size of 0 to 2, meaning 1 to 3 bytes, gives
  // 2 and a larger one gives 3. For other types the mask strips the 0xF0 that DetailByte adds to a
  // scale.
  C.Detail = C.Type == ctTime ? (C.StoredSize < 3 ? 2 : 3) : static_cast<int16_t>(Detail & 15);
  return C;
}

// The text of the pass-phrase field before scrambling.
std::u16string PassPhraseText(const TkqCryptor* Cryptor, int16_t Level) {
  std::u16string Text;
  // No cryptor counts as emNone and leaves the text empty, which UsePassPhrase takes as not
  // encrypted. For the last three methods the text is a fixed marker that tells the reader which
  // method to set.
  switch (Cryptor ? Cryptor->EncryptionMethod() : emNone) {
    case emProtection: Text = Cryptor->Key(); break;
    case emClassic1:
      // An empty password would store an empty field, and that reads back as no encryption.
      if (!Cryptor->CanBeClassic() || Cryptor->Password().empty()) throw ECvxEngine(kErrPassword, TkqFormatArgs{});
      Text = Cryptor->Password();
      break;
    case emFast: Text = Utf8ToUtf16(FastMarker); break;
    case emBlowfish: Text = Utf8ToUtf16(BlowfishMarker); break;
    case emRijndael: Text = Utf8ToUtf16(RijndaelMarker); break;
    default: break;
  }
  if (Level < 4) Text = UpperCase(Text);
  return Text.substr(0, PassPhraseLength);
}

// Letters are random except at two fixed positions, which hold the record size and column count as
// raw 16-bit units. Write encrypts the text if the file has an encryption; UsePassPhrase decrypts
// it and compares both numbers with the plain header fields to see whether the key fits.
std::u16string CheckString(uint16_t RecordSize, uint16_t ColumnCount) {
  std::u16string S(CheckStringLength, u'a');
  for (char16_t& C : S) C = static_cast<char16_t>(u'a' + OsRandom(26));
  S[CheckRecordSizePosition] = static_cast<char16_t>(RecordSize);
  S[CheckColumnCountPosition] = static_cast<char16_t>(ColumnCount);
  return S;
}

// The name Name_N with the smallest N from 2 on that no column has, cut to
// at most 40 characters.
std::u16string UniqueColumnName(const TCvxColumnDefs& ColumnDefs, const std::u16string& Name) {
  // The suffix stays whole and the name gives way: a 40-character name keeps its first 38
  // characters in front of "_2". A longer suffix such as "_10" leaves 37.
  for (int32_t n = 2;; ++n) {
    const std::u16string Suffix = Utf8ToUtf16("_" + std::to_string(n));
    const std::u16string Candidate =
        Name.substr(0, DescriptorNameLength - std::min<size_t>(Suffix.size(), DescriptorNameLength)) + Suffix;
    if (ColumnDefs.Find(Candidate) < 0) return Candidate;
  }
}

// The first of several equal names stays and later ones change: A, A, A becomes A, A_2, A_3, since
// A_2 is taken by the time the third column is handled.
void RenameDuplicateColumns(TCvxColumnDefs& ColumnDefs) {
  for (int32_t i = 1; i < ColumnDefs.Count(); ++i) {
    TCvxColumnDef* Column = ColumnDefs.GetColumnDef(i);
    if (ColumnDefs.Find(Column->Name) < i) Column->Name = UniqueColumnName(ColumnDefs, Column->Name);
  }
}

// The sort definition of a record-id column's index specification.
std::unique_ptr<TCvxSortDef> RecordIdIndexDef(const std::u16string& Spec, const TCvxColumnDefs& ColumnDefs,
                                              const TCvxServices& Services, int16_t Level) {
  // A leading parenthesis marks a calculated index. The text inside becomes the source of one
  // calculation, and the definition gets a single level of string type.
  if (!Spec.empty() && Spec[0] == u'(') {
    std::u16string Source = Spec.substr(1);
    if (!Source.empty() && Source.back() == u')') Source.pop_back();
    auto Def = std::make_unique<TCvxSortDef>(u"", Source, false, true);
    Def->SetCalculation(Services.CreateCalculation(Source, Level));
    Def->LevelCount = 1;
    Def->Items[0].ColumnType = static_cast<int8_t>(ctString);
    Def->Items[0].Size = CalcIndexInfoSize(*Def, Level) - 4;
    return Def;
  }
  auto Def = std::make_unique<TCvxSortDef>(u"");
  int Pos = 1, Size = 0;
  bool Descending = false;
  std::u16string Item;
  // The loop also ends when the sort vector is full, so further fields in the specification are
  // dropped.
  while (Def->LevelCount < CVX_SORT_VECTOR_ENTRIES && ExtractIndexFieldItem(Spec, Pos, Item, Size, Descending)) {
    int32_t Index = ColumnDefs.Find(Item);
    int64_t Number = 0;
    // An item that matches no column name may be a column number counted from 1: "3" selects index
    // 2 and is stored as field number 3. The name search goes first, so a column that is itself
    // named "3" wins.
    if (Index < 0 && TryStrToBigInt(Item, Number) && Number >= 1 && Number <= ColumnDefs.Count())
      Index = static_cast<int32_t>(Number - 1);
    // An unknown item is passed over without an error and takes up no level.
    if (Index < 0) continue;
    const TCvxColumnDef* Column = ColumnDefs.GetColumnDef(Index);
    TCvxSortLevel& L = Def->Items[Def->LevelCount++];
    L.FieldNo = static_cast<int16_t>(Index + 1);
    // A size given in the specification goes before the column's own size.
    L.Size = static_cast<int16_t>(Size > 0 ? Size : Column->Size);
    L.ColumnType = static_cast<int8_t>(Column->ColumnType());
    L.Descending = Descending;
  }
  return Def;
}

std::u16string CalculationSource(const TCvxColumnDef& Column, int16_t Level) {
  return Column.Calculation() ? TCvxServices::GetCalculationDef(*Column.Calculation(), Level) : std::u16string();
}

// The sources of the calculated columns: ShortStrings in column order below
// level 4, numbered Str16 texts at level 4.
void WriteCalculations(TLegacyWriter& W, const TCvxColumnDefs& ColumnDefs, int16_t Level) {
  // The option flag decides which columns get an entry, not the presence of a calculation, because
  // below level 4 the reader has just the flag to go by. A flagged column without a source writes
  // an empty text, which keeps the later entries in step.
  std::vector<int32_t> Calculated;
  for (int32_t i = 0; i < ColumnDefs.Count(); ++i)
    if (ColumnDefs.GetColumnDef(i)->Options & OptionCalculated) Calculated.push_back(i);
  if (Level < 4) {
    for (int32_t i : Calculated)
      W.ShortStr(Ansi(CalculationSource(*ColumnDefs.GetColumnDef(i), Level), CalculationLength), CalculationLength);
    return;
  }
  W.I16(static_cast<int16_t>(Calculated.size()));
  for (int32_t i : Calculated) {
    // Column numbers count from 1 in the file; ReadCalculations subtracts 1 again and refuses
    // numbers out of range.
    W.I16(static_cast<int16_t>(i + 1));
    W.Str16(CalculationSource(*ColumnDefs.GetColumnDef(i), Level));
  }
}

void WriteConstraints(TLegacyWriter& W, const TCvxNamedDefs& KeyDefs, const TCvxNamedDefs& CheckDefs,
                      const TCvxNamedDefs& ForeignKeyDefs, int16_t Level) {
  // Three lists follow one another, each behind its own int16 count: candidate keys, checks and
  // foreign keys. ReadConstraints relies on this order and on the mix of 8-bit and UTF-16 strings.
  W.I16(static_cast<int16_t>(KeyDefs.Count()));
  for (int32_t i = 0; i < KeyDefs.Count(); ++i) {
    // A cast to a reference throws std::bad_cast if the list holds another kind of definition,
    // here and in the two loops below.
    const auto& Key = dynamic_cast<const TCvxCandidateKeyDef&>(*KeyDefs.GetNamedDef(i));
    W.U8(Key.IsPrimaryKey() ? 1 : 0);
    W.AStr16(Key.Name());
    W.AStr16(Key.ColumnNamesCvx());
  }
  W.I16(static_cast<int16_t>(CheckDefs.Count()));
  for (int32_t i = 0; i < CheckDefs.Count(); ++i) {
    const auto& Check = dynamic_cast<const TCvxCheckDef&>(*CheckDefs.GetNamedDef(i));
    W.AStr16(Check.Name());
    W.Str16(Check.Condition() ? TCvxServices::GetConditionDef(*Check.Condition(), Level) : std::u16string());
  }
  W.I16(static_cast<int16_t>(ForeignKeyDefs.Count()));
  for (int32_t i = 0; i < ForeignKeyDefs.Count(); ++i) {
    const auto& Key = dynamic_cast<const TCvxForeignKeyDef&>(*ForeignKeyDefs.GetNamedDef(i));
    W.AStr16(Key.Name());
    W.AStr16(Key.ParentTableName());
    W.Str16(Key.ParentColumnNamesCvx());
    W.Str16(Key.ColumnNamesCvx());
    W.U8(Key.InsertAction());
    W.U8(Key.UpdateAction());
    W.U8(Key.DeleteAction());
  }
}

}  // namespace

// The magic number takes 4 bytes and the level 2, which gives 6. From level 3 on, the collation
// field adds another 4 bytes.
int32_t LegacyRecordCountOffset(int16_t Level) { return Level <= 2 ? 6 : 10; }

// After the count (4 bytes) come record size and column count (2 each), so 8 bytes; level 4 adds a
// 4-byte capacity. This gives 14 for levels 1 and 2, 18 for level 3 and 22 for level 4.
int32_t LegacyIndexNamesOffset(int16_t Level) { return LegacyRecordCountOffset(Level) + (Level == 4 ? 12 : 8); }

// The area has a fixed size per level, whatever the number of names, so WriteIndexNames can
// rewrite it without moving the fields behind it.
int32_t LegacyIndexNamesSize(int16_t Level) {
  if (Level <= 1) return 67;
  return 2 + LegacyIndexNameCapacity(Level) * IndexNameEntrySize;
}

int32_t LegacyIndexNameCapacity(int16_t Level) {
  if (Level <= 1) return 1;
  return Level == 4 ? 50 : 15;
}

uint8_t OptionNibble(uint32_t Options) {
  // Bit 8 does double duty: it stands for the unique-id option when that is set and otherwise for
  // the option of value 8 itself. OptionsOfNibble uses the column type to tell the two apart.
  if (Options & CVX_COL_UNIQUE_ID_INFO) return static_cast<uint8_t>((Options & 7) | 8);
  return static_cast<uint8_t>(Options & 15);
}

uint32_t OptionsOfNibble(uint8_t Nibble, TCvxColumnType ColumnType, int16_t Level) {
  uint32_t Options = Nibble & 15;
  const bool Bit8 = (Options & CVX_COL_NULL_BYTE) != 0;
  // Nullability has no bit of its own in the nibble. It follows from the null byte, or from a type
  // that may be null at this level without having such a byte.
  if (Bit8 || (ColumnTypeMayBeNullable(ColumnType, Level) && !ColumnTypeHasNullByte(ColumnType, Level)))
    Options |= CVX_COL_NULLABLE;
  // For record-id and link columns the bit means the unique-id option, so it is moved there and
  // the null-byte option is cleared. A link column stored with 9 keeps bit 1 and gets the
  // unique-id and nullable options.
  if (Bit8 && (ColumnType == ctRecordId || ColumnType == ctLink))
    Options = (Options | CVX_COL_UNIQUE_ID_INFO) & ~CVX_COL_NULL_BYTE;
  return Options;
}

// ---------------------------------------------------------------------------
// Index-name area

int16_t TCvxLegacyHeader::ReadIndexNames() {
  const int16_t Level = FFile.FLevel;
  std::vector<uint8_t> Area(LegacyIndexNamesSize(Level));
  const int16_t Result =
      FFile.ReadBytes(Area.data(), static_cast<int32_t>(Area.size()), false, LegacyIndexNamesOffset(Level));
  // Leaves before the list is cleared, so a failed read keeps the names already in memory.
  if (Result < 0) return Result;
  FFile.FIndexNames.clear();
  // A count above the capacity is cut to it, and a negative count yields no names.
  const int32_t Count = std::min<int32_t>(TkqMemory::ReadInt16(Area.data(), 0), LegacyIndexNameCapacity(Level));
  for (int32_t i = 0; i < Count; ++i) {
    const uint8_t* Entry = Area.data() + 2 + IndexNameEntrySize * i;
    const uint8_t Length = std::min<uint8_t>(Entry[0], IndexNameLength);
    FFile.FIndexNames.push_back(AnsiToUtf16(std::string(reinterpret_cast<const char*>(Entry) + 1, Length)));
  }
  return 0;
}

int16_t TCvxLegacyHeader::WriteIndexNames() {
  const int16_t Level = FFile.FLevel;
  std::vector<uint8_t> Area(LegacyIndexNamesSize(Level), 0);
  // Names beyond the level's capacity are left out of the file but stay in FIndexNames. Unused
  // entries remain zero.
  const auto Count =
      std::min<int32_t>(static_cast<int32_t>(FFile.FIndexNames.size()), LegacyIndexNameCapacity(Level));
  TkqMemory::WriteInt16(Area.data(), 0, static_cast<int16_t>(Count));
  for (int32_t i = 0; i < Count; ++i)
    TkqMemory::WriteBPAnsiString(Area.data(), 2 + IndexNameEntrySize * i, Ansi(FFile.FIndexNames[i], IndexNameLength),
                                 IndexNameLength);
  return FFile.WriteBytes(Area.data(), static_cast<int32_t>(Area.size()), false, LegacyIndexNamesOffset(Level));
}

// ---------------------------------------------------------------------------
// Writing

void TCvxLegacyHeader::Write(int32_t Capacity, const std::u16string& CollationName, const TCvxColumnDefs& ColumnDefs,
                             const TCvxNamedDefs& CheckDefs, const TCvxNamedDefs& KeyDefs,
                             const TCvxNamedDefs& ForeignKeyDefs) {
  const int16_t Level = FFile.FLevel;
  const auto RecordSize = static_cast<uint16_t>(ColumnDefs.Count() > 0 ? ColumnDefs.RecordSize() : 0);
  const auto ColumnCount = static_cast<uint16_t>(ColumnDefs.Count());
  // The whole column list is tested before the buffer is built, so an unsuitable column raises
  // while this method has written nothing.
  for (int32_t i = 0; i < ColumnDefs.Count(); ++i) {
    const TCvxColumnDef& Column = *ColumnDefs.GetColumnDef(i);
    if (!FitsLegacyDescriptor(Column, Level)) throw ECvxEngine(kErrFeature, TkqFormatArgs{FFile.FileName(), Column.Name});
  }
  TLegacyWriter W;
  W.I32(static_cast<int32_t>(CVX_HEAP_MAGIC));
  W.I16(Level);
  if (Level >= 3) W.ShortStr(Ansi(CollationName, CollationLength), CollationLength);
  // This is the record count. FFileSize is set to 0 below to agree with it.
  W.I32(0);
  W.I16(static_cast<int16_t>(RecordSize));
  W.I16(static_cast<int16_t>(ColumnCount));
  if (Level == 4) W.I32(Capacity);
  W.Zeros(LegacyIndexNamesSize(Level));  // written by WriteIndexNames below
  for (int32_t i = 0; i < ColumnDefs.Count(); ++i) WriteDescriptor(W, *ColumnDefs.GetColumnDef(i), Level);
  // UsePassPhrase applies ReverseComplementAnsi again to get the text back.
  W.ShortStr(ReverseComplementAnsi(Ansi(PassPhraseText(FFile.FCryptor, Level), PassPhraseLength)), PassPhraseLength);
  if (Level == 4) {
    W.Str16(CheckString(RecordSize, ColumnCount));
    // Has to run right after Str16, while the check string is still the end of the buffer. Its
    // int16 length prefix stays unencrypted, as Read tests it before a key is set up.
    if (TCvxEncryption* Encryption = FFile.Encryption())
      Encryption->EncryptBlock(W.At(W.Size() - 2 * CheckStringLength), 2 * CheckStringLength);
  }
  for (int32_t i = 0; i < ColumnDefs.Count(); ++i)
    for (const std::u16string& Name : EnumNames(*ColumnDefs.GetColumnDef(i)))
      W.ShortStr(Ansi(Name, EnumNameLength), EnumNameLength);
  WriteCalculations(W, ColumnDefs, Level);
  for (int32_t i = 0; i < ColumnDefs.Count(); ++i) {
    if (!(ColumnDefs.GetColumnDef(i)->Options & OptionRange)) continue;
    // A column with the range option writes a record even if FBerList has none for it; the record
    // is then zeros. Leaving it out would shift the fields that follow, because ReadRanges expects
    // one for the flag.
    std::array<uint8_t, RangeRecordSize> Range{};
    for (const auto& [ColumnNo, Stored] : FFile.FBerList)
      if (ColumnNo == i + 1) Range = Stored;
    for (uint8_t B : Range) W.U8(B);
  }
  if (Level == 4) WriteConstraints(W, KeyDefs, CheckDefs, ForeignKeyDefs, Level);
  // Stays -1 when the table has no record-id column, and the sort vector and next record id are
  // then missing from the header too.
  FFile.FRecordIdPosition = -1;
  if (const auto* RecordId = dynamic_cast<const TCvxRecordIdColumnDef*>(ColumnDefs.FindFirst(ctRecordId))) {
    uint8_t Vector[CVX_SORT_VECTOR_SIZE];
    RecordIdIndexDef(RecordId->IndexSpec, ColumnDefs, *FFile.FServices, Level)->GetVectorData(Vector);
    for (uint8_t B : Vector) W.U8(B);
    W.I32(FFile.FNextRecordId);
    FFile.FRecordIdPosition = RecordId->Position;
  }
  FFile.FFileSize = 0;
  FFile.FRecordSize = RecordSize;
  // The records begin right behind the header, so its length is their offset.
  FFile.FFileOffset = static_cast<int64_t>(W.Size());
  // The order matters: the main block covers the index-name area with zeros, and WriteIndexNames
  // then fills it.
  if (FFile.WriteBytes(W.At(0), static_cast<int32_t>(W.Size()), false, 0) < 0 || WriteIndexNames() < 0)
    throw ECvxEngine(kErrWrite, TkqFormatArgs{u"Internal file creation error"});
}

// ---------------------------------------------------------------------------
// Reading

void TCvxLegacyHeader::Read(int32_t& Capacity, std::u16string& CollationName, TCvxNamedDefs& Types,
                            TCvxColumnDefs& ColumnDefs, TCvxNamedDefs& CheckDefs, TCvxNamedDefs& KeyDefs,
                            TCvxNamedDefs& ForeignKeyDefs) {
  const int16_t Level = FFile.FLevel;
  const int64_t FileSize = FFile.FStorage->Size();
  // The cursor starts behind the magic number and the level. FFile.FLevel must be set before this
  // call, since the layout depends on it.
  TLegacyReader R(
      [this](void* Buffer, int32_t Count, int64_t Position) {
        if (FFile.ReadBytes(Buffer, Count, false, Position) < 0) FFile.RaiseFileError(kErrRead);
      },
      FileSize, CVX_HEAP_LEVEL_OFFSET + 2);
  CollationName = Level >= 3 ? AnsiToUtf16(R.ShortStr(CollationLength)) : std::u16string();
  FFile.FFileSize = R.I32();
  const auto RecordSize = static_cast<uint16_t>(R.I16());
  // The top bit is masked off, so 0x8005 means 5 columns.
  const auto ColumnCount = static_cast<uint16_t>(R.I16() & 0x7FFF);
  Capacity = Level == 4 ? R.I32() : DefaultCapacity;
  // Refusing a record size of 0 also protects the division in RepairRecordCount.
  if (ColumnCount == 0 || ColumnCount > CVX_MAX_COLUMN_COUNT || RecordSize == 0 || RecordSize > CVX_MAX_RECORD_SIZE ||
      Capacity < 1)
    RaiseDamaged();
  // Negative results carry an error code with its sign reversed. The names are read at their own
  // offset without moving R, hence the Skip that follows.
  if (const int16_t Result = ReadIndexNames(); Result < 0) FFile.RaiseFileError(static_cast<int16_t>(-Result));
  R.Skip(LegacyIndexNamesSize(Level));
  // The item counts must be carried along, because the enumeration names are stored behind the
  // pass-phrase and check string and have no count of their own.
  const std::vector<int16_t> EnumCounts = ReadColumns(R, ColumnCount, RecordSize, CollationName, ColumnDefs);
  const std::string PassPhraseField = R.ShortStr(PassPhraseLength);
  std::vector<uint8_t> Check;
  if (Level == 4) {
    if (R.I16() != CheckStringLength) RaiseDamaged();
    Check.resize(2 * CheckStringLength);
    R.Bytes(Check.data(), 2 * CheckStringLength);
  }
  // Must come before ReadCalculations: it replaces enumeration columns by new objects, and a
  // calculation attached earlier would go with the old ones.
  ReadEnumNames(R, ColumnDefs, EnumCounts);
  ReadCalculations(R, ColumnDefs);
  ReadRanges(R, ColumnDefs);
  KeyDefs.Clear();
  CheckDefs.Clear();
  ForeignKeyDefs.Clear();
  if (Level == 4) ReadConstraints(R, KeyDefs, CheckDefs, ForeignKeyDefs);
  ReadRecordIdIndex(R, ColumnDefs);
  // No type definitions are read from these headers, so the list ends up empty.
  Types.Clear();
  FFile.FRecordSize = RecordSize;
  // The cursor now stands behind the last header field, where the records begin. RepairRecordCount
  // needs this offset and FRecordSize, so both are set first.
  FFile.FFileOffset = R.Position();
  RepairRecordCount(FileSize);
  RenameDuplicateColumns(ColumnDefs);
  UsePassPhrase(PassPhraseField, Check, RecordSize, ColumnCount);
}

std::vector<int16_t> TCvxLegacyHeader::ReadColumns(TLegacyReader& R, uint16_t ColumnCount, uint16_t RecordSize,
                                                   const std::u16string& CollationName, TCvxColumnDefs& ColumnDefs) {
  const int16_t Level = FFile.FLevel;
  std::vector<int16_t> EnumCounts;
  ColumnDefs.Clear();
  FFile.FRecordIdPosition = -1;
  int32_t Expected = ColumnCount;
  for (int32_t i = 0; i < ColumnCount; ++i) {
    const TStoredColumn C = ReadDescriptor(R, Level);
    // Descriptors of types 14 and 15 are read to move the cursor but produce no column, so the
    // expected count drops with them.
    if (C.Type == 14 || C.Type == 15) {
      --Expected;
      continue;
    }
    std::u16string Name = StoredColumnName(C.StoredName);
    if (Name.empty()) Name = kqFormat(u"Column%d", {i + 2});
    const bool NoSize = C.Type == ctRelation && Level != 3;
    const auto Size = static_cast<int16_t>(NoSize ? 0 : C.StoredSize + 1);
    // A memo column must take 4 bytes in the record, a stored size of 3. Another size is reported
    // as an old version and not as damage.
    if (C.Type == ctMemo && Size != 4) FFile.RaiseFileError(kErrOldVersion);
    std::u16string Extra;
    if (IsLinkType(C.Type)) Extra = Level == 4 ? C.Linked : StoredLinkedTable(C.StoredName);
    if (C.Type == ctEnum) {
      // Default names stand in until ReadEnumNames reaches the real ones further on in the header.
      Extra = TCvxEnumType::CalcDefaultEnumNames(C.Detail, kLineFeed, 0);
      EnumCounts.push_back(C.Detail);
    }
    const int16_t Precision = C.Type == ctFloat || C.Type == ctTime ? C.Detail : 4;
    FFile.AddStoredColumnDef(
        ColumnDefs, FFile.CreateStoredColumnDef(Name, C.Type, CollationName, Level, Extra, C.Options, Precision, Size));
  }
  // The size added up from the columns has to equal the stored one; otherwise field positions
  // would not match the records in the file.
  if (ColumnDefs.Count() == 0 || ColumnDefs.Count() != Expected || ColumnDefs.RecordSize() != RecordSize)
    RaiseDamaged();
  return EnumCounts;
}

void TCvxLegacyHeader::ReadEnumNames(TLegacyReader& R, TCvxColumnDefs& ColumnDefs,
                                     const std::vector<int16_t>& EnumCounts) {
  // Counts enumeration columns, not all columns, and so steps through EnumCounts in the order in
  // which ReadColumns filled it.
  size_t EnumNo = 0;
  for (int32_t i = 0; i < ColumnDefs.Count(); ++i) {
    const TCvxColumnDef& Column = *ColumnDefs.GetColumnDef(i);
    if (Column.ColumnType() != ctEnum) continue;
    std::u16string Names;
    for (int16_t k = 0; k < EnumCounts[EnumNo]; ++k) {
      if (k > 0) Names += u',';
      Names += AnsiToUtf16(R.ShortStr(EnumNameLength));
    }
    ++EnumNo;
    // The new column takes over name and options, and its items come from the comma-separated
    // list.
    ColumnDefs.Replace(i, std::make_unique<TCvxEnumColumnDef>(Column.Name, Names, Column.Options, FFile.FLevel));
  }
}

void TCvxLegacyHeader::ReadCalculations(TLegacyReader& R, TCvxColumnDefs& ColumnDefs) {
  const int16_t Level = FFile.FLevel;
  // An empty source is valid and leaves the column without a calculation.
  auto Attach = [&](TCvxColumnDef& Column, const std::u16string& Source) {
    if (!Source.empty()) Column.SetCalculation(FFile.FServices->CreateCalculation(Source, Level));
  };
  if (Level < 4) {
    // No column numbers are stored here. The flags read with the descriptors tell which columns
    // have a text, in column order.
    for (int32_t i = 0; i < ColumnDefs.Count(); ++i)
      if (ColumnDefs.GetColumnDef(i)->Options & OptionCalculated)
        Attach(*ColumnDefs.GetColumnDef(i), AnsiToUtf16(R.ShortStr(CalculationLength)));
    return;
  }
  const int16_t Count = R.I16();
  for (int16_t k = 0; k < Count; ++k) {
    const int16_t ColumnNo = R.I16();
    const std::u16string Source = R.Str16();
    if (ColumnNo < 1 || ColumnNo > ColumnDefs.Count()) RaiseDamaged();
    Attach(*ColumnDefs.GetColumnDef(ColumnNo - 1), Source);
  }
}

void TCvxLegacyHeader::ReadRanges(TLegacyReader& R, const TCvxColumnDefs& ColumnDefs) {
  FFile.FBerList.clear();
  for (int32_t i = 0; i < ColumnDefs.Count(); ++i) {
    if (!(ColumnDefs.GetColumnDef(i)->Options & OptionRange)) continue;
    std::array<uint8_t, RangeRecordSize> Range{};
    // The bytes are kept as they are under the 1-based column number, so Write can put them back
    // unchanged.
    R.Bytes(Range.data(), RangeRecordSize);
    FFile.FBerList.emplace_back(static_cast<int16_t>(i + 1), Range);
  }
}

void TCvxLegacyHeader::ReadConstraints(TLegacyReader& R, TCvxNamedDefs& KeyDefs, TCvxNamedDefs& CheckDefs,
                                       TCvxNamedDefs& ForeignKeyDefs) {
  const int16_t KeyCount = R.I16();
  for (int16_t i = 0; i < KeyCount; ++i) {
    const bool Primary = R.U8() != 0;
    const std::u16string Name = R.AStr16();
    KeyDefs.Add(std::make_unique<TCvxCandidateKeyDef>(Name, R.AStr16(), Primary));
  }
  const int16_t CheckCount = R.I16();
  for (int16_t i = 0; i < CheckCount; ++i) {
    const std::u16string Name = R.AStr16();
    const std::u16string Condition = R.Str16();
    CheckDefs.Add(std::make_unique<TCvxCheckDef>(Name, FFile.FServices->CreateCondition(Condition, FFile.FLevel)));
  }
  const int16_t ForeignKeyCount = R.I16();
  for (int16_t i = 0; i < ForeignKeyCount; ++i) {
    const std::u16string Name = R.AStr16();
    const std::u16string ParentTable = R.AStr16();
    const std::u16string ParentColumns = R.Str16();
    const std::u16string Columns = R.Str16();
    const uint8_t InsertAction = R.U8();
    const auto UpdateAction = static_cast<TCvxReferentialAction>(R.U8());
    const auto DeleteAction = static_cast<TCvxReferentialAction>(R.U8());
    // The fields are read into locals first because C++ does not fix the order in which arguments
    // are evaluated. The constructor also takes them in another order than the file has them.
    auto Key = std::make_unique<TCvxForeignKeyDef>(Name, Columns, ParentTable, ParentColumns, UpdateAction, DeleteAction);
    // Files written before the insert action was kept hold the update action here.
    if (InsertAction <= traCascade) Key->SetInsertAction(static_cast<TCvxReferentialAction>(InsertAction));
    ForeignKeyDefs.Add(std::move(Key));
  }
}

void TCvxLegacyHeader::ReadRecordIdIndex(TLegacyReader& R, const TCvxColumnDefs& ColumnDefs) {
  // Files without a record-id column have neither vector nor counter, so the value stays 0.
  FFile.FNextRecordId = 0;
  auto* RecordId = dynamic_cast<TCvxRecordIdColumnDef*>(ColumnDefs.FindFirst(ctRecordId));
  if (!RecordId) return;
  uint8_t Vector[CVX_SORT_VECTOR_SIZE];
  R.Bytes(Vector, CVX_SORT_VECTOR_SIZE);
  FFile.FNextRecordId = R.I32();
  TCvxSortDef Def(u"");
  const TCvxServices& Services = *FFile.FServices;
  Def.SetVectorData(
      Vector,
      [&Services](const std::u16string& Source, int16_t Level) { return Services.CreateCalculation(Source, Level); },
      FFile.FLevel);
  // Field numbers count from 1 and must not go past the column list, which CalcSpecification uses
  // below. A calculated definition is exempt from the test.
  for (int16_t k = 0; !Def.IsCalculated && k < Def.LevelCount; ++k)
    if (Def.Items[k].FieldNo > ColumnDefs.Count()) RaiseDamaged();
  // Turns the vector back into specification text, the form from which RecordIdIndexDef builds a
  // vector again on writing.
  RecordId->SetIndexSpec(Def.CalcSpecification(ColumnDefs, true, false, 1, false));
}

void TCvxLegacyHeader::RepairRecordCount(int64_t FileSize) {
  // Whole records that fit behind the header: 950 bytes with a record size of 100 hold 9. A stored
  // count of 10 is lowered to 9, while a stored count of 8 is kept.
  const int64_t Held = (FileSize - FFile.FFileOffset) / FFile.FRecordSize;
  if (Held >= FFile.FFileSize) return;
  FFile.FFileSize = static_cast<int32_t>(std::max<int64_t>(Held, 0));
  // A read-only opener keeps the lower count in memory only.
  FFile.WriteBytes(&FFile.FFileSize, 4, false, LegacyRecordCountOffset(FFile.FLevel));
}

void TCvxLegacyHeader::UsePassPhrase(const std::string& Field, const std::vector<uint8_t>& Check,
                                     uint16_t RecordSize, uint16_t ColumnCount) {
  TkqCryptor* Cryptor = FFile.FCryptor;
  const std::u16string Stored = AnsiToUtf16(ReverseComplementAnsi(Field));
  TkqEncryptionMethod Method = emNone;
  bool Accepted = true;
  // The markers are compared first, so a key or password equal to one of them is taken as the
  // marker.
  if (Stored == Utf8ToUtf16(FastMarker)) {
    Method = emFast;
  } else if (Stored == Utf8ToUtf16(BlowfishMarker)) {
    Method = emBlowfish;
  } else if (Stored == Utf8ToUtf16(RijndaelMarker)) {
    Method = emRijndael;
  } else if (!Stored.empty()) {
    // Text that is no marker needs a cryptor to compare with. An empty field skips this branch and
    // leaves the method at emNone.
    Accepted = Cryptor != nullptr;
    if (Cryptor && FFile.FLevel == 4) {
      Method = emProtection;
      // The field holds at most PassPhraseLength characters, so the key is cut the same way before
      // comparing. Below level 4 the key is also put in upper case, as PassPhraseText does on
      // writing.
      Accepted = Stored == Cryptor->Key().substr(0, PassPhraseLength);
    } else if (Cryptor && Cryptor->CanBeClassic()) {
      Method = emClassic1;
      Cryptor->SetEncryptionMethod(Method);
      Accepted = Stored == Cryptor->Password();
    } else if (Cryptor) {
      Method = emProtection;
      Accepted = Stored == UpperCase(Cryptor->Key()).substr(0, PassPhraseLength);
    }
  }
  // A marker leaves Accepted true even without a cryptor, so the second test is what refuses an
  // encrypted file opened without one.
  if (!Accepted || (!Cryptor && Method != emNone)) RaiseCredentials();
  if (Cryptor) {
    // Runs for emNone too, so a cryptor passed in for an unencrypted file is switched to no
    // encryption.
    Cryptor->SetEncryptionMethod(Method);
    if (!Cryptor->Initialize()) RaiseCredentials();
  }
  // Below level 4 there is no check string, and the pass-phrase comparison is the whole test.
  if (Check.empty()) return;
  std::vector<uint8_t> Plain = Check;
  if (TCvxEncryption* Encryption = FFile.Encryption()) Encryption->DecryptBlock(Plain.data(), 2 * CheckStringLength);
  // Positions count UTF-16 characters, hence the factor 2 for byte offsets. Both sides are
  // compared as int16, so sizes above 32767 still match bit for bit. A mismatch is reported as
  // wrong credentials, since a wrong key yields other numbers here.
  if (TkqMemory::ReadInt16(Plain.data(), 2 * CheckRecordSizePosition) != static_cast<int16_t>(RecordSize) ||
      TkqMemory::ReadInt16(Plain.data(), 2 * CheckColumnCountPosition) != static_cast<int16_t>(ColumnCount))
    RaiseCredentials();
}
