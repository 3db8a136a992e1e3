/*
 * Keeps the parts of a table file that are not records: the next record id, the index names and
 * the schema block. Data goes through ReadBytes and WriteBytes, which cut a byte range into pages
 * and apply the cipher if asked. The schema is built in memory by TSchemaWriter and read back by
 * TSchemaReader field by field, so writer and reader must keep the same order and the same
 * conditions on FLevel. FPage must exist before bytes are read, and cipher and level must be
 * settled before a schema block is handled. Byte routines return negative codes, while the schema
 * routines throw ECvxEngine.
 */
#include "engine/storage/CvxDataFile.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxData.h"
#include "engine/foundation/CvxDataDateTime.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/storage/CvxServices.h"
#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxFileNames.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqCrypt.h"
#include "engine/storage/kqFileSystem.h"
#include "platform/os/OsRandom.h"
#include "platform/text/CodePage.h"

using CvxData::TCvxDataType;

namespace {

// The codes are positive here, as ECvxEngine and ReportError take them. WriteBytes negates its
// code itself, because callers test for a result below 0.
constexpr int16_t kErrRead = 2;
constexpr int16_t kErrWrite = 3;
constexpr int16_t kErrCredentials = 38;
constexpr int16_t kErrExists = 72;
constexpr int16_t kErrDamaged = 134;
// Separates the values of an enum column in its stored string. WriteColumn joins with it and
// CreateStoredColumnDef splits with it, so both must use the same character.
constexpr char16_t kLineFeed = 10;

// The schema stream as it is built in memory.
class TSchemaWriter {
 public:
  void U8(uint8_t V) { FBytes.push_back(V); }
  void I16(int16_t V) { Put(&V, 2); }
  void U16(uint16_t V) { Put(&V, 2); }
  void I32(int32_t V) { Put(&V, 4); }
  // Str16: a character count, then the characters.
  void Str(const std::u16string& S) {
    // Count and characters are cut at the same limit, so they agree even for an overlong string:
    // 70000 characters give a count of 65535 and 65535 characters.
    U16(static_cast<uint16_t>(std::min<size_t>(S.size(), 0xFFFF)));
    Chars(S.substr(0, 0xFFFF));
  }
  // Writes no count, so it suits fields whose width the reader knows beforehand, such as the pass
  // phrase.
  void Chars(const std::u16string& S) {
    for (char16_t C : S) U16(C);
  }
  std::vector<uint8_t>& Bytes() { return FBytes; }

 private:
  // Copies the value's bytes as they lie in memory, so the stream has the byte order of the
  // machine.
  void Put(const void* V, size_t N) {
    const auto* P = static_cast<const uint8_t*>(V);
    FBytes.insert(FBytes.end(), P, P + N);
  }
  std::vector<uint8_t> FBytes;
};

// Reads the decrypted stream; running past its end means a damaged schema.
class TSchemaReader {
 public:
  explicit TSchemaReader(const std::vector<uint8_t>& Bytes) : FBytes(Bytes) {}
  // Lets ReadInsertActions test for its optional data without running into the exception of Take.
  size_t Remaining() const { return FBytes.size() - FPos; }
  uint8_t U8() { return TkqMemory::ReadUInt8(Take(1), 0); }
  int16_t I16() { return TkqMemory::ReadInt16(Take(2), 0); }
  // The cast restores the unsigned value from the same 16 bits: 0xFFFF arrives as -1 and leaves as
  // 65535.
  uint16_t U16() { return static_cast<uint16_t>(I16()); }
  int32_t I32() { return TkqMemory::ReadInt32(Take(4), 0); }
  std::u16string Str() { return Chars(U16()); }
  std::u16string Chars(size_t Count) {
    // Take checks the length before the string is allocated, so a damaged count ends in the
    // exception and not in an access past the stream.
    const uint8_t* P = Take(Count * 2);
    std::u16string S(Count, u'\0');
    for (size_t i = 0; i < Count; ++i) S[i] = static_cast<char16_t>(TkqMemory::ReadInt16(P, static_cast<int32_t>(2 * i)));
    return S;
  }

 private:
  const uint8_t* Take(size_t N) {
    // Compares with what is left instead of adding N to FPos, so a large N cannot overflow the
    // sum. FPos never exceeds the size, hence the subtraction cannot wrap either.
    if (FBytes.size() - FPos < N) throw ECvxEngine(kErrDamaged, TkqFormatArgs{});
    const uint8_t* P = FBytes.data() + FPos;
    FPos += N;
    return P;
  }
  // A reference, not a copy: the vector must outlive the reader and must not be resized while it
  // is in use.
  const std::vector<uint8_t>& FBytes;
  size_t FPos = 0;
};

[[noreturn]] void RaiseDamaged() { throw ECvxEngine(kErrDamaged, TkqFormatArgs{}); }

// Letters drawn by OsRandom surround three markers at fixed positions. The reader tests the
// markers alone, so the other letters may differ from one write to the next.
std::u16string CheckString() {
  std::u16string S(CvxSchemaConstants::CheckStringLength, u'a');
  for (char16_t& C : S) C = static_cast<char16_t>(u'a' + OsRandom(26));
  for (int i = 0; i < 3; ++i) S[CvxSchemaConstants::MarkerPositions[i]] = CvxSchemaConstants::MarkerLetters[i];
  return S;
}

// Indexes without a length test, so the string must have CheckStringLength characters.
// ReadSchemaBlock compares the stored count first.
bool HasMarkers(const std::u16string& S) {
  for (int i = 0; i < 3; ++i)
    if (S[CvxSchemaConstants::MarkerPositions[i]] != CvxSchemaConstants::MarkerLetters[i]) return false;
  return true;
}

// Widens bytes one to one (the level 5 pass-phrase form).
std::u16string Widen(const std::string& S) {
  std::u16string W(S.size(), u'\0');
  // The cast to uint8_t keeps a byte such as 0xE4 at 0x00E4. Where char is signed, a direct
  // conversion would extend the sign and give 0xFFE4.
  for (size_t i = 0; i < S.size(); ++i) W[i] = static_cast<uint8_t>(S[i]);
  return W;
}

bool IsTextType(TCvxColumnType T) { return T == ctString || T == ctMemo || T == ctWideString || T == ctWideMemo; }
bool IsLinkType(TCvxColumnType T) { return T == ctLink || T == ctRelation; }

// Every column starts with the same five fields, and the type byte then tells the reader which
// extra fields follow. Each branch writes its fields even when the cast finds no matching class,
// because a missing field would shift everything behind it. A change here needs the same change in
// the column loop of ReadSchemaBlock.
void WriteColumn(TSchemaWriter& W, const TCvxColumnDef& Column, int16_t Level) {
  const TCvxColumnType Type = Column.ColumnType();
  W.U8(static_cast<uint8_t>(Type));
  W.Str(Column.Name);
  W.I32(static_cast<int32_t>(Column.Options));
  W.I16(Column.Size);
  W.Str(Column.Calculation() ? TCvxServices::GetCalculationDef(*Column.Calculation(), Level) : std::u16string());
  const auto* Text = dynamic_cast<const TCvxTextColumnDef*>(&Column);
  if (Type == ctString || Type == ctWideString) {
    W.Str(Text ? Text->CollationName() : std::u16string());
    // ReadSchemaBlock reads past this length and works it out again from Size, but the two bytes
    // must stay in place.
    W.I16(static_cast<int16_t>(Text ? Text->MaxLen() : 0));
  } else if (Type == ctMemo || Type == ctWideMemo) {
    W.Str(Text ? Text->CollationName() : std::u16string());
  } else if (Type == ctFloat) {
    const auto* Number = dynamic_cast<const TCvxNumberColumnDef*>(&Column);
    W.U8(static_cast<uint8_t>(Number ? Number->Scale() : 0));
  } else if (Type == ctEnum) {
    const auto* Enum = dynamic_cast<const TCvxEnumColumnDef*>(&Column);
    W.Str(Enum ? Enum->CalcEnumValueList(kLineFeed) : std::u16string());
  } else if (IsLinkType(Type)) {
    const auto* Link = dynamic_cast<const TCvxAdlColumnDef*>(&Column);
    W.Str(Link ? Link->LinkedTable : std::u16string());
  } else if (Type == ctTime) {
    const auto* Time = dynamic_cast<const TCvxTimeColumnDef*>(&Column);
    W.U8(static_cast<uint8_t>(Time ? Time->Precision() : 0));
  }
}

// Readers of the format stop after the foreign keys; the padding they skip
// carries the insert actions when one of them tells more than the update
// action, so tables without such a key stay byte for byte as they were.
void WriteInsertActions(TSchemaWriter& W, const TCvxNamedDefs& ForeignKeyDefs) {
  bool Needed = false;
  for (int32_t i = 0; i < ForeignKeyDefs.Count(); ++i) {
    const auto& Key = dynamic_cast<const TCvxForeignKeyDef&>(*ForeignKeyDefs.GetNamedDef(i));
    Needed = Needed || Key.InsertAction() != Key.UpdateAction();
  }
  // Without the marker the reader leaves each key's insert action as CreateStr set it up.
  if (!Needed) return;
  W.U16(CvxSchemaConstants::InsertActionsMarker);
  for (int32_t i = 0; i < ForeignKeyDefs.Count(); ++i)
    W.U8(dynamic_cast<const TCvxForeignKeyDef&>(*ForeignKeyDefs.GetNamedDef(i)).InsertAction());
}

void ReadInsertActions(TSchemaReader& R, TCvxNamedDefs& ForeignKeyDefs) {
  // Needs two bytes for the marker and one per key, so 5 bytes for three keys. A shorter rest
  // means there are no stored insert actions, not a damaged schema.
  if (ForeignKeyDefs.Count() == 0 || R.Remaining() < 2 + static_cast<size_t>(ForeignKeyDefs.Count())) return;
  if (R.U16() != CvxSchemaConstants::InsertActionsMarker) return;
  for (int32_t i = 0; i < ForeignKeyDefs.Count(); ++i) {
    const uint8_t Action = R.U8();
    // Tested before the cast, so that no number above the last known action gets into the key.
    if (Action > traCascade) RaiseDamaged();
    dynamic_cast<TCvxForeignKeyDef&>(*ForeignKeyDefs.GetNamedDef(i)).SetInsertAction(static_cast<TCvxReferentialAction>(Action));
  }
}

// Writes candidate keys, checks and foreign keys, each group led by a 16-bit count. The insert
// actions must come last, since they take the place where the padding would otherwise begin.
void WriteConstraints(TSchemaWriter& W, const TCvxNamedDefs& KeyDefs, const TCvxNamedDefs& CheckDefs,
                      const TCvxNamedDefs& ForeignKeyDefs, int16_t Level) {
  W.I16(static_cast<int16_t>(KeyDefs.Count()));
  for (int32_t i = 0; i < KeyDefs.Count(); ++i) {
    const auto& Key = dynamic_cast<const TCvxCandidateKeyDef&>(*KeyDefs.GetNamedDef(i));
    W.U8(Key.IsPrimaryKey() ? 1 : 0);
    W.Str(Key.Name());
    W.Str(Key.ColumnNamesStr());
  }
  W.I16(static_cast<int16_t>(CheckDefs.Count()));
  for (int32_t i = 0; i < CheckDefs.Count(); ++i) {
    const auto& Check = dynamic_cast<const TCvxCheckDef&>(*CheckDefs.GetNamedDef(i));
    W.Str(Check.Name());
    W.Str(Check.Condition() ? TCvxServices::GetConditionDef(*Check.Condition(), Level) : std::u16string());
    // A third string per check, which ReadSchemaBlock reads and drops. Leaving it out would make
    // the reader take the next check's name for it.
    W.Str(std::u16string());
  }
  W.I16(static_cast<int16_t>(ForeignKeyDefs.Count()));
  for (int32_t i = 0; i < ForeignKeyDefs.Count(); ++i) {
    const auto& Key = dynamic_cast<const TCvxForeignKeyDef&>(*ForeignKeyDefs.GetNamedDef(i));
    W.Str(Key.Name());
    W.Str(Key.ColumnNamesStr());
    W.Str(Key.ParentTableName());
    W.Str(Key.ParentColumnNamesStr());
    W.U8(Key.UpdateAction());
    W.U8(Key.DeleteAction());
  }
  WriteInsertActions(W, ForeignKeyDefs);
}

}  // namespace

// Strips the folder and then the extension, but the latter just when it is the table extension of
// level 6 or 5. Any other ending after a dot counts as part of the table name and stays.
// AddStoredColumnDef uses the result for links of a table to itself.
std::u16string OwnTableName(const std::u16string& FileName) {
  const size_t Slash = FileName.find_last_of(u"/\\");
  std::u16string Name = Slash == std::u16string::npos ? FileName : FileName.substr(Slash + 1);
  const size_t Dot = Name.rfind(u'.');
  if (Dot != std::u16string::npos) {
    const std::u16string Ext = Name.substr(Dot);
    if (CompareIdentifiers(Ext, CvxFileExt(TCvxFileKind::Table, 6)) == 0 || CompareIdentifiers(Ext, CvxFileExt(TCvxFileKind::Table, 5)) == 0) Name.resize(Dot);
  }
  return Name;
}

// ---------------------------------------------------------------------------
// Construction, storage and byte ranges

TCvxDataFile::TCvxDataFile(TCvxServices& Services, std::unique_ptr<TCvxClientStorage> Storage)
    : FServices(&Services), FStorage(std::move(Storage)) {}

TCvxDataFile::~TCvxDataFile() = default;

TkqFileSystem& TCvxDataFile::GetFileSystem() const { return FStorage->FileSystem(); }

const std::u16string& TCvxDataFile::FileName() const { return FStorage->Name(); }

// Null without a cryptor; ReadBytesThrough and WriteBytes then move the bytes unchanged even when
// asked to use the cipher.
TCvxEncryption* TCvxDataFile::Encryption() const { return FCryptor ? FCryptor->Encryption() : nullptr; }

int16_t TCvxDataFile::ReportError(int16_t Code, const TkqFormatArgs& Args) { return FServices->SetLastError(Code, Args); }

void TCvxDataFile::RaiseFileError(int16_t Code) { throw ECvxEngine(Code, TkqFormatArgs{FileName()}); }

// Reads through FPage, the site that WriteBytes also moves for pages other than 0. FPage must have
// been created before.
int16_t TCvxDataFile::ReadBytes(void* Buffer, int32_t Count, bool Decrypt, int64_t Position) {
  return ReadBytesThrough(*FPage, Buffer, Count, Decrypt, Position);
}

int16_t TCvxDataFile::ReadTailBytes(void* Buffer, int32_t Count, bool Decrypt, int64_t Position) {
  try {
    // The tail has its own site, made at the first use, so reading there does not move FPage off
    // the page it is on.
    if (!FTailPage) FTailPage = FStorage->CreatePageSite();
  } catch (const std::exception&) {
    return ReportError(kErrRead, {FileName()});
  }
  return ReadBytesThrough(*FTailPage, Buffer, Count, Decrypt, Position);
}

int16_t TCvxDataFile::ReadBytesThrough(TCvxStoragePageSite& Site, void* Buffer, int32_t Count, bool Decrypt,
                                       int64_t Position) {
  try {
    auto* Dest = static_cast<uint8_t*>(Buffer);
    int32_t Done = 0;
    while (Done < Count) {
      const int64_t Pos = Position + Done;
      const int32_t Offset = static_cast<int32_t>(Pos % CVX_DATA_PAGE_SIZE);
      // Takes no more than the rest of the current page. A range of 100 bytes that starts 30 bytes
      // before a page end is read as 30 bytes, then 70 from offset 0 of the next page.
      const int32_t Step = std::min(Count - Done, CVX_DATA_PAGE_SIZE - Offset);
      // Records read one after another mostly share a page: the site stays
      // on it without the page manager's lock, and a page that went stale
      // meanwhile is bound again by the copy. A record looked up in a tile
      // not cached is read alone the first time.
      const int32_t PageNo = static_cast<int32_t>(Pos / CVX_DATA_PAGE_SIZE);
      if (Site.PageNo() != PageNo)
        Site.ReadPageBytes(PageNo, Offset, Dest + Done, Step);
      else
        Site.CopyTo(Offset, Dest, Done, Step);
      Done += Step;
    }
    // A cipher that leaves the bytes as they are has nothing to undo.
    if (TCvxEncryption* Cryptor = Decrypt ? Encryption() : nullptr; Cryptor && Cryptor->ChangesData())
      Cryptor->DecryptBlock(Buffer, Count);
  } catch (const std::exception&) {
    // After a failure the buffer may be partly filled or still encrypted, so callers must not use
    // its content.
    return ReportError(kErrRead, {FileName()});
  }
  return 0;
}

int16_t TCvxDataFile::WriteBytes(const void* Buffer, int32_t Count, bool Encrypt, int64_t Position) {
  try {
    const auto* Source = static_cast<const uint8_t*>(Buffer);
    std::vector<uint8_t> Cipher;
    if (TCvxEncryption* Cryptor = Encrypt ? Encryption() : nullptr; Cryptor && Cryptor->ChangesData()) {
      // Encrypts a copy, because the caller's buffer is const and must keep its plain content. The
      // whole range is encrypted at once, before it is cut into pages, and ReadBytesThrough
      // likewise decrypts after joining the pieces.
      Cipher.assign(Source, Source + Count);
      Cryptor->EncryptBlock(Cipher.data(), Count);
      Source = Cipher.data();
    }
    int32_t Done = 0;
    while (Done < Count) {
      const int64_t Pos = Position + Done;
      const int32_t PageNo = static_cast<int32_t>(Pos / CVX_DATA_PAGE_SIZE);
      const int32_t Offset = static_cast<int32_t>(Pos % CVX_DATA_PAGE_SIZE);
      const int32_t Step = std::min(Count - Done, CVX_DATA_PAGE_SIZE - Offset);
      WriteSite(PageNo).CopyFrom(Source, Done, Offset, Step);
      Done += Step;
    }
  } catch (const std::exception&) {
    // No last error is set here, unlike in the readers; callers that need one report it
    // themselves, as WriteSchemaBlock does by throwing. Pages before the failing one have already
    // been changed.
    return -kErrWrite;
  }
  return 0;
}

// A page inside the file is read, one beyond its end created, as InitPage
// does. Page 0 never lies beyond the end, so its site, once on it, stays:
// a page that went stale meanwhile is bound again at the next access.
TCvxStoragePageSite& TCvxDataFile::WriteSite(int32_t PageNo) {
  if (PageNo != 0) {
    FPage->InitPage(PageNo);
    return *FPage;
  }
  // Page 0 gets a separate site, so a write to it leaves FPage where it is.
  if (!FHeaderPage) FHeaderPage = FStorage->CreatePageSite();
  if (FHeaderPage->PageNo() != 0) FHeaderPage->InitPage(0);
  return *FHeaderPage;
}

// Close and DeleteNewStorage call this before they touch the storage, so no site is left on a
// closed one. The tail and header sites come back on demand, but FPage does not: it must be
// created again before the next ReadBytes.
void TCvxDataFile::ReleasePageSites() {
  FTailPage.reset();
  FHeaderPage.reset();
  FPage.reset();
}

int16_t TCvxDataFile::CreateStorage() {
  // An existing file is refused before anything is created, so its content is not overwritten.
  if (FStorage->FileSystem().FileExists(FileName())) return ReportError(kErrExists, {FileName()});
  try {
    FStorage->SetPageSize(CVX_DATA_PAGE_SIZE);
    FStorage->NewStorage();
    FPage = FStorage->CreatePageSite();
  } catch (const std::exception&) {
    return ReportError(kErrWrite, {FileName()});
  }
  return 0;
}

// The order matters: the sites let go of their pages, pending changes are undone, the storage
// closes the file, and only then is the file deleted.
void TCvxDataFile::DeleteNewStorage() {
  ReleasePageSites();
  FStorage->Undo();
  FStorage->Close();
  FStorage->FileSystem().DeleteFile(FileName());
}

// The method comes from the file, so a cryptor set to another one is switched over before it is
// initialized. A null cryptor is accepted just for a file stored without encryption.
void TCvxDataFile::UseStoredCipher(TkqCryptor* Cryptor, uint8_t CipherByte) {
  const TkqEncryptionMethod Method = EncryptionMethodToCryptor(static_cast<TCvxEncryptionMethod>(CipherByte));
  if (Cryptor) {
    Cryptor->SetEncryptionMethod(Method);
    if (!Cryptor->Initialize()) RaiseFileError(kErrCredentials);
  } else if (Method != emNone) {
    RaiseFileError(kErrCredentials);
  }
  // Reached only when the cipher is usable; after an exception the previous cryptor is still in
  // place.
  FCryptor = Cryptor;
}

// May be called on a closed file: the sites are then already empty and IsOpen keeps the storage
// from being closed twice.
int16_t TCvxDataFile::Close() {
  FIndexNames.clear();
  ReleasePageSites();
  if (FStorage->IsOpen()) FStorage->Close();
  return 0;
}

int16_t TCvxDataFile::Flush() {
  try {
    FStorage->Flush();
  } catch (const std::exception&) {
    return ReportError(kErrWrite, {FileName()});
  }
  return 0;
}

// Exceptions pass through to the caller here, as in Undo and UpdateDir, whereas Flush and Sync
// turn them into a result code.
void TCvxDataFile::StartSync() { FStorage->StartSync(); }

int16_t TCvxDataFile::Sync() {
  try {
    FStorage->Sync();
  } catch (const std::exception&) {
    return ReportError(kErrWrite, {FileName()});
  }
  return 0;
}

int16_t TCvxDataFile::Undo() {
  FStorage->Undo();
  return 0;
}

int16_t TCvxDataFile::UpdateDir() {
  FStorage->UpdateDir();
  return 0;
}

// ---------------------------------------------------------------------------
// Next record id

int32_t TCvxDataFile::ReadNextRecordId() {
  // Id and error share one return value, so a negative number is an error and valid ids start at
  // 0. The counter is stored unencrypted, and WriteNextRecordId must keep it so.
  int32_t Value = 0;
  int16_t Result = ReadBytes(&Value, 4, false, GetNextRecordIdOffset());
  return Result < 0 ? Result : Value;
}

int16_t TCvxDataFile::WriteNextRecordId(int32_t RecordId) {
  return WriteBytes(&RecordId, 4, false, GetNextRecordIdOffset());
}

// Hands out the stored number and stores the next: with 41 in the file it returns 41 and leaves
// 42. Reading and writing are two steps with no lock taken here, so callers must keep other
// writers out. If the write fails, the caller gets the error and no id.
int32_t TCvxDataFile::ObtainNewRecordId() {
  int32_t Value = ReadNextRecordId();
  if (Value < 0) return Value;
  int16_t Result = WriteNextRecordId(Value + 1);
  return Result < 0 ? Result : Value;
}

int16_t TCvxDataFile::RevokeRecordId(int32_t RecordId) {
  int32_t Value = ReadNextRecordId();
  if (Value < 0) return static_cast<int16_t>(Value);
  // Takes back just the id given out last. With 42 stored, revoking 41 stores 41 again; revoking
  // 40 changes nothing and leaves a gap, since 41 may be in use.
  if (Value == RecordId + 1) return WriteNextRecordId(RecordId);
  return 0;
}

int16_t TCvxDataFile::SetNextRecordId(int32_t RecordId) {
  // Sets the member alone; the counter in the file, which ObtainNewRecordId reads, stays as it is.
  FNextRecordId = RecordId;
  return 0;
}

// ---------------------------------------------------------------------------
// Index names

int16_t TCvxDataFile::ReadIndexNameBlock() {
  std::vector<uint8_t> Block(CVX_INDEX_NAMES_SIZE);
  int16_t Result = ReadBytes(Block.data(), CVX_INDEX_NAMES_SIZE, false, GetIndexNamesOffset());
  if (Result < 0) return Result;
  // Cleared after the read has succeeded, so a failed read leaves the names known so far.
  FIndexNames.clear();
  // Limits a count that is too large, while a negative one lets the loop end at once and gives an
  // empty list.
  const int32_t Count = std::min<int32_t>(TkqMemory::ReadInt16(Block.data(), 0), CVX_MAX_INDEX_NAMES);
  for (int32_t i = 0; i < Count; ++i) {
    // The block holds a 16-bit count and then entries of fixed size, each with a 16-bit length
    // before its characters. Entry 0 thus starts at byte 2, and its first character at byte 4.
    const int32_t Entry = 2 + CVX_INDEX_NAME_ENTRY_SIZE * i;
    const int32_t Length =
        std::clamp<int32_t>(TkqMemory::ReadInt16(Block.data(), Entry), 0, CVX_MAX_INDEX_NAME_LENGTH);
    std::u16string Name(Length, u'\0');
    for (int32_t k = 0; k < Length; ++k)
      Name[k] = static_cast<char16_t>(TkqMemory::ReadInt16(Block.data(), Entry + 2 + 2 * k));
    FIndexNames.push_back(Name);
  }
  return 0;
}

int16_t TCvxDataFile::WriteIndexNameBlock() {
  // The block is always written in full and starts out as zeros, so names removed since the last
  // write leave no remains in the unused entries.
  std::vector<uint8_t> Block(CVX_INDEX_NAMES_SIZE, 0);
  const int32_t Count = std::min<int32_t>(static_cast<int32_t>(FIndexNames.size()), CVX_MAX_INDEX_NAMES);
  TkqMemory::WriteInt16(Block.data(), 0, static_cast<int16_t>(Count));
  for (int32_t i = 0; i < Count; ++i)
    TkqMemory::WriteWPWideString(Block.data(), 2 + CVX_INDEX_NAME_ENTRY_SIZE * i, FIndexNames[i],
                                 CVX_MAX_INDEX_NAME_LENGTH);
  return WriteBytes(Block.data(), CVX_INDEX_NAMES_SIZE, false, GetIndexNamesOffset());
}

// Index numbers start at 1: removing number 3 erases element 2, and later indexes move down by
// one. Numbers out of range are ignored. The file changes only with the next WriteIndexNameBlock.
void TCvxDataFile::RemoveIndexName(TCvxIndexNo IndexNo) {
  if (IndexNo >= 1 && IndexNo <= static_cast<int32_t>(FIndexNames.size()))
    FIndexNames.erase(FIndexNames.begin() + (IndexNo - 1));
}

// ---------------------------------------------------------------------------
// Columns from their stored form

std::unique_ptr<TCvxColumnDef> TCvxDataFile::CreateStoredColumnDef(const std::u16string& Name,
                                                                   TCvxColumnType ColumnType,
                                                                   const std::u16string& TableCollation, int16_t Level,
                                                                   const std::u16string& Extra, uint32_t Options,
                                                                   int16_t Precision, int16_t Size) {
  // What Extra means depends on the type: the collation of a text column, the value list of an
  // enum, or the linked table of a link.
  const bool Nullable = (Options & CVX_COL_NULLABLE) != 0;
  std::unique_ptr<TCvxColumnDef> Column;
  if (IsTextType(ColumnType)) {
    const bool Bounded = ColumnType == ctString || ColumnType == ctWideString;
    // The stored size is turned into a character limit that depends on type, null option and
    // level. Memo types have no limit and pass 0, so the test for at least one character applies
    // to the bounded types alone.
    const int32_t MaxLength = Bounded ? TCvxStringType::CalcMaxLength(ColumnType, Nullable, Size, Level) : 0;
    if (Bounded && MaxLength < 1) RaiseDamaged();
    // A text column without its own collation is typed with the table's, yet the column definition
    // below still receives Extra as stored.
    const TCvxStringType* Type = TCvxDataType::GetStringType(ColumnType, Nullable, MaxLength,
                                                             Extra.empty() ? TableCollation : Extra, Level);
    Column = TCvxColumnDef::CreateStringColumnDef(Name, Type, Options, Extra);
  } else {
    const TCvxDataType* Type = nullptr;
    if (ColumnType == ctFloat)
      Type = TCvxDataType::GetFloatType(ctFloat, Nullable, Precision, Level);
    else if (ColumnType == ctDate || ColumnType == ctTime || ColumnType == ctDateTime)
      Type = TCvxDataType::GetDateTimeType(ColumnType, Nullable, Precision, (Options & CVX_COL_NULL_BYTE) != 0, Level);
    else if (ColumnType == ctEnum)
      Type = TCvxDataType::GetEnumType(Nullable, Extra, kLineFeed, 0, Level);
    else
      Type = TCvxDataType::GetDataType(ColumnType, Nullable, Level);
    // The type code comes straight from the file, so a code without a matching type is treated as
    // damage.
    if (!Type) RaiseDamaged();
    // The cast passes on just the low 16 option bits; the full set is put back further down.
    Column = TCvxColumnDef::CreateColumnDef(Name, Type, static_cast<uint16_t>(Options));
  }
  if (!Column) RaiseDamaged();
  // The type decides the null byte; every other stored bit is kept.
  Column->Options = (Options & ~CVX_COL_NULL_BYTE) | (Column->Options & CVX_COL_NULL_BYTE);
  if (auto* Link = dynamic_cast<TCvxAdlColumnDef*>(Column.get())) Link->LinkedTable = Extra;
  return Column;
}

void TCvxDataFile::AddStoredColumnDef(TCvxColumnDefs& ColumnDefs, std::unique_ptr<TCvxColumnDef> ColumnDef) {
  // "@" stands for the table itself. It is replaced by the name taken from the current file name,
  // so such a link still fits after the file has been renamed.
  if (auto* Link = dynamic_cast<TCvxAdlColumnDef*>(ColumnDef.get()); Link && Link->LinkedTable == u"@")
    Link->LinkedTable = OwnTableName(FileName());
  // The plain pointer is taken before the move empties ColumnDef, because the column is needed
  // again once the list owns it.
  TCvxColumnDef* Column = ColumnDef.get();
  ColumnDefs.Add(std::move(ColumnDef));
  if (Column->ColumnType() == ctRecordId) FRecordIdPosition = Column->Position;
}

// ---------------------------------------------------------------------------
// Schema block

std::u16string TCvxDataFile::ScrambledPassPhrase() const {
  // Gives the form in which the pass phrase is stored. Writing and checking both go through here,
  // so the stored text is compared and never turned back. FLevel selects the form and must be
  // known by then; without a cryptor the key is empty.
  const std::u16string Key =
      FCryptor ? FCryptor->Key().substr(0, CvxSchemaConstants::PassPhraseWidth) : std::u16string();
  if (FLevel >= 6) return ReverseComplement(Key);
  std::string Ansi = Utf16ToAnsi(Key);
  // Cut a second time, since one UTF-16 character can become several bytes in a multi-byte code
  // page.
  Ansi.resize(std::min<size_t>(Ansi.size(), CvxSchemaConstants::PassPhraseWidth));
  return Widen(ReverseComplementAnsi(Ansi));
}

void TCvxDataFile::CheckPassPhrase(const std::u16string& Stored) const {
  if (Stored != ScrambledPassPhrase()) throw ECvxEngine(kErrCredentials, TkqFormatArgs{});
}

// Writes a plain 4-byte length and then the stream, encrypted as a whole. Position is the block's
// start on entry and the first byte behind it on return. ReadSchemaBlock depends on the exact
// order of the fields.
void TCvxDataFile::WriteSchemaBlock(int64_t& Position, int32_t Capacity, const TCvxNamedDefs& Types,
                                    const TCvxColumnDefs& ColumnDefs, const TCvxNamedDefs& CheckDefs,
                                    const TCvxNamedDefs& KeyDefs, const TCvxNamedDefs& ForeignKeyDefs,
                                    const std::u16string& CollationName) {
  TSchemaWriter W;
  W.Str(CheckString());
  std::u16string PassPhrase = ScrambledPassPhrase();
  // The real length must be taken before the resize below pads the text to its fixed width; the
  // reader uses it to cut the padding off.
  W.U16(static_cast<uint16_t>(PassPhrase.size()));
  PassPhrase.resize(CvxSchemaConstants::PassPhraseWidth, u'\0');
  W.Chars(PassPhrase);
  W.Str(CollationName);
  W.I32(Capacity);
  // This zero and the 16-bit one below hold places that the reader skips; they must stay to keep
  // the later fields aligned.
  W.I32(0);
  W.U16(static_cast<uint16_t>(ColumnDefs.Count() > 0 ? ColumnDefs.RecordSize() : 0));
  W.U16(0);
  const auto* RecordId = dynamic_cast<const TCvxRecordIdColumnDef*>(ColumnDefs.FindFirst(ctRecordId));
  const std::u16string IndexSpec = RecordId ? RecordId->IndexSpec : std::u16string();
  W.Str(IndexSpec);
  // The flag is present only along with an index specification, and the reader applies the same
  // test. A specification that is not empty also implies that RecordId is not null.
  if (!IndexSpec.empty()) W.U8(RecordId->UniqueIdInfo() ? 1 : 0);
  // Levels below 6 have no type list, not even a count, and the reader branches in the same way.
  if (FLevel >= 6) {
    W.U16(static_cast<uint16_t>(Types.Count()));
    for (int32_t i = 0; i < Types.Count(); ++i) {
      const auto& Type = dynamic_cast<const TCvxTypeDef&>(*Types.GetNamedDef(i));
      W.Str(Type.Name());
      W.I16(Type.TypeCode);
      W.I16(Type.SuperTypeCode);
    }
  }
  W.U16(static_cast<uint16_t>(ColumnDefs.Count()));
  for (int32_t i = 0; i < ColumnDefs.Count(); ++i) WriteColumn(W, *ColumnDefs.GetColumnDef(i), FLevel);
  WriteConstraints(W, KeyDefs, CheckDefs, ForeignKeyDefs, FLevel);

  // Between 8193 and 16384 zero bytes follow, so the records start at a multiple of 8192.
  std::vector<uint8_t>& Stream = W.Bytes();
  // Worked example: a block at 512 with a stream of 3000 bytes gives 512 + 4 + 3000 + 16384 =
  // 19900, which rounds down to 16384. Length is then 16384 - 512 - 4 = 15868.
  const int64_t End = (Position + 4 + static_cast<int64_t>(Stream.size()) + 2 * CVX_SCHEMA_ALIGNMENT) /
                      CVX_SCHEMA_ALIGNMENT * CVX_SCHEMA_ALIGNMENT;
  const int32_t Length = static_cast<int32_t>(End - Position - 4);
  Stream.resize(Length, 0);
  // The length stays unencrypted, because the reader must know how much to read before it can
  // decrypt the stream.
  if (WriteBytes(&Length, 4, false, Position) < 0 || WriteBytes(Stream.data(), Length, true, Position + 4) < 0)
    RaiseFileError(kErrWrite);
  Position = End;
}

void TCvxDataFile::ReadSchemaBlock(int64_t& Position, int32_t& Capacity, TCvxNamedDefs& Types,
                                   TCvxColumnDefs& ColumnDefs, TCvxNamedDefs& CheckDefs, TCvxNamedDefs& KeyDefs,
                                   TCvxNamedDefs& ForeignKeyDefs, std::u16string& CollationName) {
  int32_t Length = 0;
  if (ReadBytes(&Length, 4, false, Position) < 0) RaiseFileError(kErrRead);
  // Checked before the buffer is allocated, so a damaged length, whether negative or reaching past
  // the end of the file, cannot ask for a huge block.
  if (Length < 4 || Length > FStorage->Size() - Position - 4) RaiseDamaged();
  std::vector<uint8_t> Stream(Length);
  if (ReadBytes(Stream.data(), Length, true, Position + 4) < 0) RaiseFileError(kErrRead);
  TSchemaReader R(Stream);

  // A wrong pass phrase decrypts the check string into noise.
  if (R.U16() != CvxSchemaConstants::CheckStringLength || !HasMarkers(R.Chars(CvxSchemaConstants::CheckStringLength)))
    throw ECvxEngine(kErrCredentials, TkqFormatArgs{});
  // A length above the fixed width does no harm to the cut below, as substr stops at the end of
  // the string.
  const uint16_t PassLength = R.U16();
  std::u16string PassPhrase = R.Chars(CvxSchemaConstants::PassPhraseWidth);
  // Needed besides the markers: with a cipher that leaves the bytes unchanged, the markers are
  // readable under any pass phrase, and this comparison alone rejects a wrong one.
  CheckPassPhrase(PassPhrase.substr(0, PassLength));

  CollationName = R.Str();
  Capacity = R.I32();
  R.I32();
  const uint16_t StoredRecordSize = R.U16();
  R.U16();
  const std::u16string IndexSpec = R.Str();
  // The && keeps the flag byte from being read when the specification is empty, as none was
  // written then.
  const bool UniqueIdInfo = !IndexSpec.empty() && R.U8() != 0;
  Types.Clear();
  if (FLevel >= 6) {
    const uint16_t TypeCount = R.U16();
    for (uint16_t i = 0; i < TypeCount; ++i) {
      std::u16string Name = R.Str();
      // Name and code are read into variables first, because C++ does not fix the order in which
      // arguments are evaluated. At most one read may stand inside the call; the keys below follow
      // the same rule.
      const int16_t Code = R.I16();
      Types.Add(std::make_unique<TCvxTypeDef>(Name, Code, R.I16()));
    }
  }
  const uint16_t ColumnCount = R.U16();
  // These limits are tested before a column is built, so the loop below runs on plausible numbers.
  if (ColumnCount == 0 || ColumnCount > CVX_MAX_COLUMN_COUNT || StoredRecordSize == 0 ||
      StoredRecordSize > CVX_MAX_RECORD_SIZE || Capacity < 1)
    RaiseDamaged();

  ColumnDefs.Clear();
  // Stays -1 unless AddStoredColumnDef meets a record id column.
  FRecordIdPosition = -1;
  for (uint16_t i = 0; i < ColumnCount; ++i) {
    // The step through int8_t brings back negative type codes, which WriteColumn stored as one
    // byte: 0xFF becomes -1 again, not 255.
    const auto Type = static_cast<TCvxColumnType>(static_cast<int8_t>(R.U8()));
    const std::u16string Name = R.Str();
    const auto Options = static_cast<uint32_t>(R.I32());
    const int16_t Size = R.I16();
    const std::u16string Source = R.Str();
    std::u16string Extra;
    // Passed on for types that store no precision of their own, such as ctDate and ctDateTime.
    int16_t Precision = 4;
    // The types tested here and in the next two lines must match the branches of WriteColumn, or
    // the stream is read out of step.
    if (IsTextType(Type) || IsLinkType(Type) || Type == ctEnum) Extra = R.Str();
    if (Type == ctString || Type == ctWideString) R.I16();
    if (Type == ctFloat || Type == ctTime) Precision = R.U8();
    auto Column = CreateStoredColumnDef(Name, Type, CollationName, FLevel, Extra, Options, Precision, Size);
    if (!Source.empty()) Column->SetCalculation(FServices->CreateCalculation(Source, FLevel));
    AddStoredColumnDef(ColumnDefs, std::move(Column));
  }
  // The size worked out from the columns must equal the stored one; otherwise the column offsets
  // would not fit the records in the file.
  if (ColumnDefs.RecordSize() != StoredRecordSize) RaiseDamaged();

  auto* RecordId = dynamic_cast<TCvxRecordIdColumnDef*>(ColumnDefs.FindFirst(ctRecordId));
  if (!IndexSpec.empty()) {
    // The specification is kept in the record id column, so one without such a column can only
    // come from a damaged schema.
    if (!RecordId) RaiseDamaged();
    RecordId->SetIndexSpec(IndexSpec);
    RecordId->SetUniqueIdInfo(UniqueIdInfo);
  }

  KeyDefs.Clear();
  // The counts of keys, checks and foreign keys are signed; a negative one reads no entries.
  const int16_t KeyCount = R.I16();
  for (int16_t i = 0; i < KeyCount; ++i) {
    const bool Primary = R.U8() != 0;
    std::u16string Name = R.Str();
    KeyDefs.Add(std::make_unique<TCvxCandidateKeyDef>(Name, R.Str(), Primary));
  }
  CheckDefs.Clear();
  const int16_t CheckCount = R.I16();
  for (int16_t i = 0; i < CheckCount; ++i) {
    std::u16string Name = R.Str();
    std::u16string Condition = R.Str();
    R.Str();
    CheckDefs.Add(std::make_unique<TCvxCheckDef>(Name, FServices->CreateCondition(Condition, FLevel)));
  }
  ForeignKeyDefs.Clear();
  const int16_t ForeignKeyCount = R.I16();
  for (int16_t i = 0; i < ForeignKeyCount; ++i) {
    std::u16string Name = R.Str();
    std::u16string Columns = R.Str();
    std::u16string ParentTable = R.Str();
    std::u16string ParentColumns = R.Str();
    const auto UpdateAction = static_cast<TCvxReferentialAction>(R.U8());
    const auto DeleteAction = static_cast<TCvxReferentialAction>(R.U8());
    ForeignKeyDefs.Add(
        TCvxForeignKeyDef::CreateStr(Name, Columns, ParentTable, ParentColumns, UpdateAction, DeleteAction));
  }
  // Must follow the loop above: the keys have to be in the list to receive their actions, and the
  // reader now stands right behind the last key, where the marker would be.
  ReadInsertActions(R, ForeignKeyDefs);
  FRecordSize = StoredRecordSize;
  // Lands where WriteSchemaBlock ended: in its example, 512 + 4 + 15868 = 16384. Like FRecordSize,
  // it is set only after the whole block has been read.
  Position += 4 + Length;
}
