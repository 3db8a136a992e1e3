/*
 * Stores a table as a header followed by fixed-size records addressed by number, so a record's
 * place follows from its number, the record size and the position of record 1. Opening or creating
 * a file fixes level, cipher, record size and data start; record calls depend on these values.
 * Levels 1 to 4 hand their header work to TCvxLegacyHeader, while levels 5 and 6 use the fields,
 * index-name block and schema block written here. Inserting and deleting both end in
 * StoreRecordCount, which keeps the header count, FFileSize and the storage length in step.
 */
#include "engine/storage/CvxHeapDataFile.h"

#include <exception>

#include "engine/foundation/CvxData.h"
#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxLegacyHeader.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqCrypt.h"
#include "engine/storage/kqFileSystem.h"

namespace {

constexpr int16_t kErrRead = 2;
constexpr int16_t kErrWrite = 3;
constexpr int16_t kErrFeature = 117;
constexpr int16_t kErrOldVersion = 124;
constexpr int16_t kErrDamaged = 134;
constexpr int16_t kErrPassword = 186;
// The fixed fields fill the 23 bytes before the index names, so writing them leaves the name block
// untouched.
constexpr int32_t kHeaderFieldsSize = CVX_HEAP_INDEX_NAMES_OFFSET;

constexpr int16_t kFirstLevel = 1;
constexpr int16_t kLastLevel = 6;

}  // namespace

// Inside a destructor the virtual call resolves to this class's Close, so it must run here, before
// the base part is destroyed.
TCvxHeapDataFile::~TCvxHeapDataFile() { Close(); }

bool TCvxHeapDataFile::GetIsOpen() { return FStorage && FStorage->IsOpen(); }

int32_t TCvxHeapDataFile::GetIndexNamesOffset() {
  return IsLegacy() ? LegacyIndexNamesOffset(FLevel) : CVX_HEAP_INDEX_NAMES_OFFSET;
}

int32_t TCvxHeapDataFile::GetIndexNamesSize() {
  return IsLegacy() ? LegacyIndexNamesSize(FLevel) : CVX_INDEX_NAMES_SIZE;
}

int32_t TCvxHeapDataFile::GetRecordCountOffset() {
  return IsLegacy() ? LegacyRecordCountOffset(FLevel) : CVX_HEAP_RECORD_COUNT_OFFSET;
}

// In the older levels the counter sits just before record 1, so the answer is right only once
// FFileOffset is set: with records starting at 2048 it is 2044.
int64_t TCvxHeapDataFile::GetNextRecordIdOffset() {
  return IsLegacy() ? FFileOffset - 4 : CVX_HEAP_NEXT_RECORD_ID_OFFSET;
}

// The end of the last record, not of its page. The cast comes before the multiplication because
// 3,000,000 records of 1,000 bytes already exceed 32 bits.
int64_t TCvxHeapDataFile::StorageSize() { return FFileOffset + static_cast<int64_t>(FFileSize) * FRecordSize; }

int16_t TCvxHeapDataFile::NewFile(int16_t Level, TkqCryptor* Cryptor, int32_t Capacity,
                                  const std::u16string& CollationName, const TCvxNamedDefs& Types,
                                  const TCvxColumnDefs& ColumnDefs, const TCvxNamedDefs& CheckDefs,
                                  const TCvxNamedDefs& KeyDefs, const TCvxNamedDefs& ForeignKeyDefs) {
  // The level is set first because IsLegacy and the header positions depend on it. Every refusal
  // of level, cipher or pass phrase comes before CreateStorage, so a refused call creates no file.
  FLevel = Level;
  const TkqEncryptionMethod Method = Cryptor ? Cryptor->EncryptionMethod() : emNone;
  if (Level <= 3 && (Method == emClassic5 || Method == emFast || Method == emBlowfish || Method == emRijndael))
    return ReportError(kErrFeature, {FileName(), u"Strong encryption"});
  if (Level >= 4 && (Method == emClassic1 || Method == emClassic5))
    return ReportError(kErrFeature, {FileName(), u"Classic encryption"});
  if (Level < kFirstLevel || Level > kLastLevel) return ReportError(kErrFeature, {FileName(), u"Table level"});
  if (Cryptor && !Cryptor->Initialize()) return ReportError(kErrPassword, {});
  FCryptor = Cryptor;
  int16_t Result = CreateStorage();
  if (Result < 0) return Result;
  // WriteHeader stores this counter, so it must be set before the header is written. Without a
  // record-id column it keeps the value it had.
  if (const auto* RecordId = dynamic_cast<const TCvxRecordIdColumnDef*>(ColumnDefs.FindFirst(ctRecordId)))
    FNextRecordId = RecordId->StartValue;
  try {
    if (IsLegacy())
      TCvxLegacyHeader(*this).Write(Capacity, CollationName, ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs);
    else
      WriteHeader(Capacity, CollationName, Types, ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs);
  } catch (const ECvxEngine& E) {
    // The storage already exists here; it is deleted so that no file with half a header remains,
    // and the raised code becomes a negative result.
    DeleteNewStorage();
    return static_cast<int16_t>(-E.Code());
  }
  return 0;
}

void TCvxHeapDataFile::WriteHeader(int32_t Capacity, const std::u16string& CollationName, const TCvxNamedDefs& Types,
                                   const TCvxColumnDefs& ColumnDefs, const TCvxNamedDefs& CheckDefs,
                                   const TCvxNamedDefs& KeyDefs, const TCvxNamedDefs& ForeignKeyDefs) {
  // The zeroed array also supplies the record count of 0 and the bytes between the named fields.
  uint8_t Fields[kHeaderFieldsSize] = {};
  TkqMemory::WriteInt32(Fields, 0, static_cast<int32_t>(CVX_HEAP_MAGIC));
  TkqMemory::WriteInt16(Fields, CVX_HEAP_LEVEL_OFFSET, FLevel);
  TkqMemory::WriteUInt8(Fields, CVX_HEAP_CIPHER_OFFSET,
                        CryptorToEncryptionMethod(FCryptor ? FCryptor->EncryptionMethod() : emNone));
  TkqMemory::WriteInt32(Fields, CVX_HEAP_NEXT_RECORD_ID_OFFSET, FNextRecordId);
  FFileSize = 0;
  if (WriteBytes(Fields, kHeaderFieldsSize, false, 0) < 0 || WriteIndexNameBlock() < 0) RaiseFileError(kErrWrite);
  // WriteSchemaBlock takes this position by reference: it goes in as the start of the schema, 23 +
  // 4502 = 4525, and comes back as the position of record 1.
  FFileOffset = CVX_HEAP_SCHEMA_OFFSET;
  WriteSchemaBlock(FFileOffset, Capacity, Types, ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs, CollationName);
  FRecordSize = static_cast<uint16_t>(ColumnDefs.Count() > 0 ? ColumnDefs.RecordSize() : 0);
  FRecordIdPosition = -1;
  if (const TCvxColumnDef* RecordId = ColumnDefs.FindFirst(ctRecordId)) FRecordIdPosition = RecordId->Position;
}

int16_t TCvxHeapDataFile::Open(bool /*ReadOnly*/, bool /*Exclusive*/, TkqCryptor* Cryptor, int32_t& Capacity,
                               std::u16string& CollationName, TCvxNamedDefs& Types, TCvxColumnDefs& ColumnDefs,
                               TCvxNamedDefs& CheckDefs, TCvxNamedDefs& KeyDefs, TCvxNamedDefs& ForeignKeyDefs) {
  // The storage must already be open. Any exception while the header is read closes the file again
  // before it passes on, so a failed Open leaves nothing half open.
  try {
    FStorage->SetPageSize(CVX_DATA_PAGE_SIZE);
    FPage = FStorage->CreatePageSite();
    FCryptor = Cryptor;
    ReadHeader(Capacity, CollationName, Types, ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs);
  } catch (...) {
    Close();
    throw;
  }
  return 0;
}

void TCvxHeapDataFile::ReadHeader(int32_t& Capacity, std::u16string& CollationName, TCvxNamedDefs& Types,
                                  TCvxColumnDefs& ColumnDefs, TCvxNamedDefs& CheckDefs, TCvxNamedDefs& KeyDefs,
                                  TCvxNamedDefs& ForeignKeyDefs) {
  uint8_t Fields[kHeaderFieldsSize] = {};
  const int64_t Size = FStorage->Size();
  // Only magic and level, 6 bytes, are read at first, because the layout of the rest depends on
  // the level. A shorter file cannot hold them and counts as an old version.
  if (Size < CVX_HEAP_LEVEL_OFFSET + 2) RaiseFileError(kErrOldVersion);
  if (ReadBytes(Fields, CVX_HEAP_LEVEL_OFFSET + 2, false, 0) < 0) RaiseFileError(kErrRead);
  if (static_cast<uint32_t>(TkqMemory::ReadInt32(Fields, 0)) != CVX_HEAP_MAGIC) RaiseFileError(kErrOldVersion);
  FLevel = TkqMemory::ReadInt16(Fields, CVX_HEAP_LEVEL_OFFSET);
  if (FLevel > kLastLevel || FLevel < kFirstLevel) RaiseFileError(kErrDamaged);
  if (IsLegacy()) {
    TCvxLegacyHeader(*this).Read(Capacity, CollationName, Types, ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs);
    CheckRecordCount(FFileSize);
    return;
  }
  // A level 5 or 6 file must at least reach the schema start at 4525.
  if (Size < CVX_HEAP_SCHEMA_OFFSET) RaiseFileError(kErrDamaged);
  if (ReadBytes(Fields, kHeaderFieldsSize, false, 0) < 0) RaiseFileError(kErrRead);
  // The cipher must be set up before ReadSchemaBlock, which checks the credentials.
  UseStoredCipher(FCryptor, TkqMemory::ReadUInt8(Fields, CVX_HEAP_CIPHER_OFFSET));
  FFileSize = TkqMemory::ReadInt32(Fields, CVX_HEAP_RECORD_COUNT_OFFSET);
  FNextRecordId = TkqMemory::ReadInt32(Fields, CVX_HEAP_NEXT_RECORD_ID_OFFSET);
  if (ReadIndexNameBlock() < 0) RaiseFileError(kErrRead);
  FFileOffset = CVX_HEAP_SCHEMA_OFFSET;
  ReadSchemaBlock(FFileOffset, Capacity, Types, ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs, CollationName);
  // Only a count that is too high is taken as none; a negative one skips this branch and is still
  // raised as damage below.
  if (FCountBeyondRecordsAllowed && FFileSize > 0) {
    try {
      CheckRecordCount(FFileSize);
    } catch (const ECvxEngine&) {
      FFileSize = 0;
    }
    return;
  }
  CheckRecordCount(FFileSize);
}

// A stored count bounds every record loop: more records than the file holds
// is a damaged header.
void TCvxHeapDataFile::CheckRecordCount(int32_t Count) {
  // Needs FRecordSize and FFileOffset, so it runs after the schema is read. With 20480 bytes, data
  // from 8192 and 100-byte records, Room is 12288 / 100 = 122: a count of 122 passes, 123 raises.
  // A record size of 0 leaves room for none.
  const int64_t Room = FRecordSize > 0 ? (FStorage->Size() - FFileOffset) / FRecordSize : 0;
  if (Count < 0 || Count > Room) RaiseFileError(kErrDamaged);
}

int16_t TCvxHeapDataFile::Close() {
  FBerList.clear();
  return TCvxDataFile::Close();
}

// The header count is written first; if that fails, FFileSize and the storage length stay as they
// were.
int16_t TCvxHeapDataFile::StoreRecordCount(int32_t Count) {
  int16_t Result = WriteBytes(&Count, 4, false, GetRecordCountOffset());
  if (Result < 0) return Result;
  FFileSize = Count;
  const int64_t End = FFileOffset + (Count < 0 ? 0 : static_cast<int64_t>(Count) * FRecordSize);
  try {
    // Rounds the end up to whole pages. With data from 8192 and 100-byte records, 40 records end
    // at 12192 and need 3 pages, 41 end at 12292 and need 4. Subtracting 1 keeps an end exactly on
    // a page boundary from adding an empty page.
    FStorage->SetPageCount(static_cast<int32_t>((End - 1) / CVX_DATA_PAGE_SIZE + 1));
  } catch (const std::exception&) {
    return -kErrWrite;
  }
  return 0;
}

// The cached pages are dropped before the count is read, or the old count could come back. The new
// count is checked before it replaces FFileSize, so a failure keeps the previous one. Schema and
// record size are not read again.
int16_t TCvxHeapDataFile::Invalidate() {
  try {
    FStorage->Invalidate();
  } catch (const std::exception&) {
    return ReportError(kErrRead, {FileName()});
  }
  int32_t Count = 0;
  int16_t Result = ReadBytes(&Count, 4, false, GetRecordCountOffset());
  if (Result < 0) return Result;
  try {
    CheckRecordCount(Count);
  } catch (const ECvxEngine& E) {
    return ReportError(E.Code(), {FileName()});
  }
  FFileSize = Count;
  return 0;
}

int32_t TCvxHeapDataFile::GetFirstRecordNo() { return FFileSize > 0 ? 1 : CVX_RECORD_NOT_FOUND; }

int32_t TCvxHeapDataFile::GetLastRecordNo() { return FFileSize > 0 ? FFileSize : CVX_RECORD_NOT_FOUND; }

// RecNo 0 is accepted and leads to record 1, so a walk can start from 0; the last record gives
// -19.
int32_t TCvxHeapDataFile::GetNextRecordNo(int32_t RecNo) {
  return RecNo >= 0 && RecNo < FFileSize ? RecNo + 1 : CVX_RECORD_NOT_FOUND;
}

int32_t TCvxHeapDataFile::GetPrevRecordNo(int32_t RecNo) { return RecNo >= 2 ? RecNo - 1 : CVX_RECORD_NOT_FOUND; }

int16_t TCvxHeapDataFile::ReadRecord(int32_t RecNo, void* Buffer) {
  // Outside 1 .. count lie deleted records and the header.
  if (RecNo < 1 || RecNo > FFileSize) return CVX_RECORD_NOT_FOUND;
  // The last record, which a delete moves, comes through a site of its own.
  if (RecNo == FFileSize) return ReadTailBytes(Buffer, FRecordSize, true, RecordPosition(RecNo));
  return ReadBytes(Buffer, FRecordSize, true, RecordPosition(RecNo));
}

// Number 0 or less would land in the header. A number beyond the count is allowed and leaves
// FFileSize alone, which InsertRecord relies on. The record is encrypted as one unit, so it must
// be read back with the same position and size.
int16_t TCvxHeapDataFile::WriteRecord(int32_t RecNo, const void* Buffer) {
  if (RecNo < 1) return -kErrWrite;
  return WriteBytes(Buffer, FRecordSize, true, RecordPosition(RecNo));
}

int32_t TCvxHeapDataFile::InsertRecord(const void* RecBuffer) {
  const int32_t Count = FFileSize;
  // The record is written before the count, so a failed write leaves the count without a record
  // that was never stored.
  int16_t Result = WriteRecord(Count + 1, RecBuffer);
  if (Result < 0) return Result;
  Result = StoreRecordCount(Count + 1);
  if (Result < 0) {
    // StoreRecordCount may have raised FFileSize before the resizing failed, so the old value is
    // put back.
    FFileSize = Count;
    return Result;
  }
  return Count + 1;
}

int16_t TCvxHeapDataFile::DeleteRecord(int32_t /*RecNo*/) {
  // An empty file has no record to drop; its count must not go negative.
  if (FFileSize <= 0) return CVX_RECORD_NOT_FOUND;
  // With 5 records, deleting number 2 means the table layer has already copied record 5 into place
  // 2; storing 4 then drops the surplus copy and any page it alone occupied.
  return StoreRecordCount(FFileSize - 1);
}

int16_t TCvxHeapDataFile::ReadIndexNames() {
  return IsLegacy() ? TCvxLegacyHeader(*this).ReadIndexNames() : ReadIndexNameBlock();
}

int16_t TCvxHeapDataFile::WriteIndexNames() {
  return IsLegacy() ? TCvxLegacyHeader(*this).WriteIndexNames() : WriteIndexNameBlock();
}

// Changes the list of names only; WriteIndexNames is the call that stores it in the header. A
// number outside the list changes nothing and still gives 0.
int16_t TCvxHeapDataFile::DeleteIndexName(TCvxIndexNo IndexNo) {
  RemoveIndexName(IndexNo);
  return 0;
}
