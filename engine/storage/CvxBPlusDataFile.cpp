/*
 * Keeps the records of a table as items of a B+ tree, ordered by the record id in the first four
 * bytes of each record. A header area with fixed fields, index names and schema comes first in the
 * file, and the pages of the tree follow it. NewFile or Open must succeed before records are used,
 * since they set the record size and the one-record buffer FTempItemPtr. Lookups and navigation
 * share that buffer, so its content lasts only until the next of them. Record operations run
 * inside Guarded, which turns unexpected exceptions into an error result.
 */
#include "engine/storage/CvxBPlusDataFile.h"

#include <cstring>
#include <exception>

#include "engine/foundation/CvxData.h"
#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxBPlusTree.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqCrypt.h"
#include "engine/storage/kqFileSystem.h"

namespace {

constexpr int16_t kErrRead = 2;
constexpr int16_t kErrWrite = 3;
constexpr int16_t kErrDuplicate = 30;
constexpr int16_t kErrFeature = 117;
constexpr int16_t kErrDamaged = 134;
constexpr int16_t kErrPassword = 186;
// The highest level ReadHeader accepts; the tree is constructed with the same limit.
constexpr int16_t kLastLevel = 6;
// The field block ends where the header of the tree begins, so writing it never touches the tree's
// own fields.
constexpr int32_t kHeaderFieldsSize = CVX_BPLUS_TREE_OFFSET;

int32_t IdOf(const void* Record) { return TkqMemory::ReadInt32(Record, 0); }

// Compares the signed ids and nothing else. This is why a bare four-byte key can be passed to the
// tree where the stored items are whole records.
bool IdBefore(const void* X, const void* Y, const void*, uint16_t, bool&) { return IdOf(X) < IdOf(Y); }

}  // namespace

// The base class is constructed first and takes the storage over; only then can the tree be bound
// to *FStorage.
TCvxBPlusDataFile::TCvxBPlusDataFile(TCvxServices& Services, std::unique_ptr<TCvxClientStorage> Storage)
    : TCvxDataFile(Services, std::move(Storage)),
      FTree(std::make_unique<TCvxBPlusTree>(*FStorage, kLastLevel, CVX_BPLUS_TREE_OFFSET, IdBefore)) {}

// Close may already have run, for instance after a failed Open, so it has to bear a second call.
TCvxBPlusDataFile::~TCvxBPlusDataFile() { Close(); }

bool TCvxBPlusDataFile::GetIsOpen() { return FTree->IsOpen(); }

int64_t TCvxBPlusDataFile::StorageSize() {
  const uint32_t Product = static_cast<uint32_t>(FTree->PageSize()) * static_cast<uint32_t>(FTree->PageCount()) + 1u;
  return static_cast<int32_t>(Product);
}

int32_t TCvxBPlusDataFile::RecordCount() { return FTree->ItemCount(); }

// ---------------------------------------------------------------------------
// Creating and opening

int16_t TCvxBPlusDataFile::NewFile(int16_t Level, TkqCryptor* Cryptor, int32_t Capacity,
                                   const std::u16string& CollationName, const TCvxNamedDefs& Types,
                                   const TCvxColumnDefs& ColumnDefs, const TCvxNamedDefs& CheckDefs,
                                   const TCvxNamedDefs& KeyDefs, const TCvxNamedDefs& ForeignKeyDefs) {
  FLevel = Level;
  // IdOf reads the id from the start of the record, so no other column may come first. The check
  // precedes CreateStorage and leaves no file behind.
  if (ColumnDefs.Count() == 0 || ColumnDefs.GetColumnDef(0)->ColumnType() != ctRecordId) {
    ReportError(kErrFeature, {FileName(), u"First column must be a record id"});
    return -CVX_INTERNAL_EXCEPTION;
  }
  // Checked before the file exists, so that a refused pass phrase leaves none.
  if (Cryptor && !Cryptor->Initialize()) throw ECvxEngine(kErrPassword, TkqFormatArgs{});
  // Set before anything is written, because WriteNewFile takes the cipher byte of the header from
  // it.
  FCryptor = Cryptor;
  int16_t Result = CreateStorage();
  // Nothing has been created for this object to discard yet, unlike in the failures below.
  if (Result < 0) return Result;
  // A failure reaches this point either as an exception or as a negative result, as for records
  // that are too large. Both must remove the partly written file.
  try {
    Result = WriteNewFile(Capacity, CollationName, Types, ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs);
  } catch (...) {
    DiscardNewFile();
    throw;
  }
  if (Result < 0) DiscardNewFile();
  return Result;
}

int16_t TCvxBPlusDataFile::WriteNewFile(int32_t Capacity, const std::u16string& CollationName,
                                        const TCvxNamedDefs& Types, const TCvxColumnDefs& ColumnDefs,
                                        const TCvxNamedDefs& CheckDefs, const TCvxNamedDefs& KeyDefs,
                                        const TCvxNamedDefs& ForeignKeyDefs) {
  // Cleared first, so that bytes between the fields reach the file as zeros.
  uint8_t Fields[kHeaderFieldsSize] = {};
  TkqMemory::WriteInt32(Fields, 0, CVX_BPLUS_MAGIC);
  TkqMemory::WriteInt16(Fields, CVX_BPLUS_LEVEL_OFFSET, FLevel);
  // Holds 0 only until the start value of the record id column is stored at the end of this
  // method.
  TkqMemory::WriteInt32(Fields, CVX_BPLUS_NEXT_RECORD_ID_OFFSET, 0);
  TkqMemory::WriteUInt8(Fields, CVX_BPLUS_CIPHER_OFFSET,
                        CryptorToEncryptionMethod(FCryptor ? FCryptor->EncryptionMethod() : emNone));
  if (WriteBytes(Fields, kHeaderFieldsSize, false, 0) < 0 || WriteIndexNameBlock() < 0) RaiseFileError(kErrWrite);
  int64_t Position = CVX_BPLUS_SCHEMA_OFFSET;
  WriteSchemaBlock(Position, Capacity, Types, ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs, CollationName);
  // The tree starts on the page where the schema block ends. If pages had 4096 bytes, a Position
  // of 12288 would give page 3, with pages 0 to 2 kept for the header area. A remainder is
  // dropped, so the block has to end on a page boundary.
  FFirstTreePage = static_cast<int32_t>(Position / CVX_DATA_PAGE_SIZE);
  FRecordSize = static_cast<uint16_t>(ColumnDefs.RecordSize());
  FRecordIdPosition = 0;

  FTree->New(CVX_DATA_PAGE_SIZE, nullptr);
  // The limit can be asked only after New has given the tree its page size. The negative result
  // makes NewFile delete the file.
  if (FRecordSize > FTree->MaxItemSize())
    return ReportError(kErrFeature,
                       {FileName(), kqFormat(u"Records larger than %d bytes", {FTree->MaxItemSize()})});
  StartTreeBehindHeader();
  FTempItemPtr.assign(FRecordSize, 0);
  if (const auto* RecordId = dynamic_cast<const TCvxRecordIdColumnDef*>(ColumnDefs.GetColumnDef(0))) {
    int16_t Result = WriteNextRecordId(RecordId->StartValue);
    if (Result < 0) RaiseFileError(kErrWrite);
  }
  return 0;
}

// Makes the tree count the header area as pages already in use. With FFirstTreePage 3 the count
// becomes 3, and the next page added is page 3 instead of one that holds the schema. It has to
// follow each FTree->New and FTree->Clear.
void TCvxBPlusDataFile::StartTreeBehindHeader() {
  const int32_t PageCount = FFirstTreePage;
  if (WriteBytes(&PageCount, 4, false, CVX_BPLUS_TREE_OFFSET) < 0) RaiseFileError(kErrWrite);
  // The storage keeps a count of its own, which must agree with the one just written to the file.
  FStorage->SetPageCount(PageCount);
}

void TCvxBPlusDataFile::DiscardNewFile() {
  // The tree works on the storage, so it is closed before the storage is deleted.
  FTree->Close();
  FTempItemPtr.clear();
  DeleteNewStorage();
}

int16_t TCvxBPlusDataFile::Open(bool /*ReadOnly*/, bool /*Exclusive*/, TkqCryptor* Cryptor, int32_t& Capacity,
                                std::u16string& CollationName, TCvxNamedDefs& Types, TCvxColumnDefs& ColumnDefs,
                                TCvxNamedDefs& CheckDefs, TCvxNamedDefs& KeyDefs, TCvxNamedDefs& ForeignKeyDefs) {
  // Failures while opening arrive as exceptions. Closing before passing them on keeps a half-read
  // file from staying open.
  try {
    FStorage->SetPageSize(CVX_DATA_PAGE_SIZE);
    FPage = FStorage->CreatePageSite();
    ReadHeader(Cryptor, Capacity, CollationName, Types, ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs);
  } catch (...) {
    Close();
    throw;
  }
  return 0;
}

void TCvxBPlusDataFile::ReadHeader(TkqCryptor* Cryptor, int32_t& Capacity, std::u16string& CollationName,
                                   TCvxNamedDefs& Types, TCvxColumnDefs& ColumnDefs, TCvxNamedDefs& CheckDefs,
                                   TCvxNamedDefs& KeyDefs, TCvxNamedDefs& ForeignKeyDefs) {
  uint8_t Fields[kHeaderFieldsSize] = {};
  // Tested before reading, so that a file too short for the header area counts as damaged and not
  // as a read error.
  if (FStorage->Size() < CVX_BPLUS_SCHEMA_OFFSET) RaiseFileError(kErrDamaged);
  if (ReadBytes(Fields, kHeaderFieldsSize, false, 0) < 0) RaiseFileError(kErrRead);
  FLevel = TkqMemory::ReadInt16(Fields, CVX_BPLUS_LEVEL_OFFSET);
  // Levels 1 to 6 are accepted; 0 and 7 are refused like a wrong magic number.
  if (TkqMemory::ReadInt32(Fields, 0) != CVX_BPLUS_MAGIC || FLevel > kLastLevel || FLevel < 1)
    RaiseFileError(kErrDamaged);
  FNextRecordId = TkqMemory::ReadInt32(Fields, CVX_BPLUS_NEXT_RECORD_ID_OFFSET);
  // The cipher must be settled before the index names and the schema are read, just as NewFile
  // sets FCryptor before they are written.
  UseStoredCipher(Cryptor, TkqMemory::ReadUInt8(Fields, CVX_BPLUS_CIPHER_OFFSET));
  if (ReadIndexNameBlock() < 0) RaiseFileError(kErrRead);
  int64_t Position = CVX_BPLUS_SCHEMA_OFFSET;
  ReadSchemaBlock(Position, Capacity, Types, ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs, CollationName);
  // The same rule as in NewFile: without a leading record id, IdOf would take other data for the
  // key.
  if (ColumnDefs.GetColumnDef(0)->ColumnType() != ctRecordId) RaiseFileError(kErrDamaged);
  FFirstTreePage = static_cast<int32_t>(Position / CVX_DATA_PAGE_SIZE);
  try {
    FTree->Open(nullptr);
  } catch (const std::runtime_error&) {
    // A tree that cannot be opened is reported like the other damage found here, with the file
    // named.
    RaiseFileError(kErrDamaged);
  }
  // A tree whose pages would overlap the header area, or whose pages cannot
  // hold a record, belongs to a damaged file.
  if (FTree->PageSize() != CVX_DATA_PAGE_SIZE || FTree->PageCount() < FFirstTreePage ||
      FRecordSize > FTree->MaxItemSize())
    RaiseFileError(kErrDamaged);
  FTempItemPtr.assign(FRecordSize, 0);
}

int16_t TCvxBPlusDataFile::Close() {
  // The tree goes first, because the base class closes the storage it works on.
  FTree->Close();
  FTempItemPtr.clear();
  return TCvxDataFile::Close();
}

// ---------------------------------------------------------------------------
// Whole-file operations

int16_t TCvxBPlusDataFile::Clear() {
  FTree->Clear();
  // Sets the page count back to the end of the header area. Schema and index names stay, and
  // nothing here restarts the record ids.
  StartTreeBehindHeader();
  return 0;
}

// The tree is flushed before the base class. If that fails, the base class is not called and the
// caller gets a write error, not the damaged-file error of Guarded.
int16_t TCvxBPlusDataFile::Flush() {
  try {
    FTree->Flush();
  } catch (const std::exception&) {
    return ReportError(kErrWrite, {FileName()});
  }
  return TCvxDataFile::Flush();
}

int16_t TCvxBPlusDataFile::Undo() {
  FTree->Undo();
  return 0;
}

int16_t TCvxBPlusDataFile::Invalidate() {
  FTree->Update();
  return 0;
}

int16_t TCvxBPlusDataFile::UpdateDir() {
  FTree->UpdateDir();
  return 0;
}

int16_t TCvxBPlusDataFile::DeleteIndexName(TCvxIndexNo IndexNo) {
  // Only the name is removed; the tree of this file holds records and no index entries.
  RemoveIndexName(IndexNo);
  return 0;
}

// ---------------------------------------------------------------------------
// Records

bool TCvxBPlusDataFile::FindRecord(int32_t RecNo) {
  uint8_t Key[4];
  TkqMemory::WriteInt32(Key, 0, RecNo);
  // FOUND alone is not enough, since the tree may end on a record with another id, so the id is
  // compared as well. On success the whole record is left in FTempItemPtr, which ReadRecord relies
  // on.
  return FTree->Find(Key, FTempItemPtr.data(), FRecordSize) == TCvxTreeBase::FOUND && IdOf(FTempItemPtr.data()) == RecNo;
}

// Buffer must have room for FRecordSize bytes and stays untouched when the record is missing.
int16_t TCvxBPlusDataFile::ReadRecord(int32_t RecNo, void* Buffer) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    if (!FindRecord(RecNo)) return CVX_RECORD_NOT_FOUND;
    std::memcpy(Buffer, FTempItemPtr.data(), FRecordSize);
    return 0;
  }));
}

// Replaces a record by deleting and inserting it, because a changed id also changes its place in
// the tree.
int16_t TCvxBPlusDataFile::WriteRecord(int32_t RecNo, const void* Buffer) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    if (!FindRecord(RecNo)) return CVX_RECORD_NOT_FOUND;
    const int32_t NewId = IdOf(Buffer);
    // Checked before the deletion, so a refused change loses nothing. Writing a record with id 8
    // over record 5 fails if 8 exists, and 5 stays as it was.
    if (NewId != RecNo && FindRecord(NewId)) return ReportError(kErrDuplicate, {FileName()});
    uint8_t Key[4];
    TkqMemory::WriteInt32(Key, 0, RecNo);
    FTree->Delete(Key);
    FTree->Insert(Buffer, FRecordSize);
    return 0;
  }));
}

// Generates no number: the caller has already put the id into the record, and this only confirms
// that it is free.
int32_t TCvxBPlusDataFile::NewRecordNo(const void* RecBuffer) {
  return Guarded([&]() -> int32_t {
    const int32_t Id = IdOf(RecBuffer);
    if (FindRecord(Id)) return ReportError(kErrDuplicate, {FileName()});
    return Id;
  });
}

int32_t TCvxBPlusDataFile::InsertRecord(const void* RecBuffer) {
  const int32_t Id = NewRecordNo(RecBuffer);
  // Errors and ids share the return value, so a negative number counts as an error and ids have to
  // be zero or above.
  if (Id < 0) return Id;
  return Guarded([&]() -> int32_t {
    FTree->Insert(RecBuffer, FRecordSize);
    return Id;
  });
}

int16_t TCvxBPlusDataFile::DeleteRecord(int32_t RecNo) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    uint8_t Key[4];
    TkqMemory::WriteInt32(Key, 0, RecNo);
    // No lookup is needed beforehand; the tree itself tells whether the key was there.
    return FTree->Delete(Key) ? 0 : CVX_RECORD_NOT_FOUND;
  }));
}

// Uses the shared buffer both as key and as target: RecNo goes into its first four bytes, and Find
// overwrites it with the record it reaches, whose id is the result. With ids 2, 5 and 9, the next
// after 5 is 9, and after 9 the answer is CVX_RECORD_NOT_FOUND.
template <class F>
int32_t TCvxBPlusDataFile::Navigate(int32_t RecNo, F Find) {
  return Guarded([&]() -> int32_t {
    uint8_t* Item = FTempItemPtr.data();
    TkqMemory::WriteInt32(Item, 0, RecNo);
    return Find(Item) == TCvxTreeBase::FOUND ? IdOf(Item) : CVX_RECORD_NOT_FOUND;
  });
}

// Page-cache failures and tree damage of a record operation become the
// damaged-file error; engine errors pass on.
template <class F>
int32_t TCvxBPlusDataFile::Guarded(F Body) {
  try {
    return Body();
  } catch (const ECvxEngine&) {
    throw;
  } catch (const std::exception&) {
    return ReportError(kErrDamaged, {FileName()});
  }
}

// Returns the id on which Find ends without comparing it to RecNo, which is the difference from
// FindRecord.
int32_t TCvxBPlusDataFile::RecordNoFrom(int32_t RecNo) {
  return Navigate(RecNo, [&](uint8_t* Item) { return FTree->Find(Item, Item, FRecordSize); });
}

// The 0 only fills the key bytes; FindFirst and FindLast are given no key to start from.
int32_t TCvxBPlusDataFile::GetFirstRecordNo() {
  return Navigate(0, [&](uint8_t* Item) { return FTree->FindFirst(Item, FRecordSize); });
}

int32_t TCvxBPlusDataFile::GetLastRecordNo() {
  return Navigate(0, [&](uint8_t* Item) { return FTree->FindLast(Item, FRecordSize); });
}

int32_t TCvxBPlusDataFile::GetNextRecordNo(int32_t RecNo) {
  return Navigate(RecNo, [&](uint8_t* Item) { return FTree->FindNext(Item, Item, FRecordSize); });
}

int32_t TCvxBPlusDataFile::GetPrevRecordNo(int32_t RecNo) {
  return Navigate(RecNo, [&](uint8_t* Item) { return FTree->FindPrev(Item, Item, FRecordSize); });
}
