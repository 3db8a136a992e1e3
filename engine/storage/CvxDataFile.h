// The table data file interface: records, schema and index names of one table
// in one page file of the page cache (4096-byte pages, 64-bit byte positions).
// The base class holds what the heap and the B+ tree data files share: byte
// ranges split at page ends with per-call encryption, the index-name block,
// the schema block of table levels 5 and 6, the next-record-id counter and
// the building of columns from their stored form. A data file belongs to one
// table object and is used by one thread at a time under the table's locks.
// Failures: record operations answer 0 or a record number, or a negative code
// with the last error set; opening, creating and schema reads raise ECvxEngine
// with the file name.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxDefinitions.h"
#include "platform/rtl/Format.h"

class TCvxClientStorage;
class TCvxEncryption;
class TCvxServices;
class TCvxStoragePageSite;
class TkqCryptor;
class TkqFileSystem;

constexpr int32_t CVX_DATA_PAGE_SIZE = 4096;
// The index-name block: a count, then 50 entries of 90 bytes, each a length
// and up to 44 UTF-16 characters.
constexpr int32_t CVX_INDEX_NAMES_SIZE = 4502;
constexpr int32_t CVX_MAX_INDEX_NAMES = 50;
constexpr int32_t CVX_INDEX_NAME_ENTRY_SIZE = 90;
constexpr int32_t CVX_MAX_INDEX_NAME_LENGTH = 44;
// Records start at a multiple of this behind the schema block.
constexpr int32_t CVX_SCHEMA_ALIGNMENT = 8192;
constexpr int32_t CVX_MAX_COLUMN_COUNT = 1000;
// The longest column name, as a field spec of the flat interface holds it.
constexpr size_t CVX_MAX_COLUMN_NAME_LENGTH = 40;
constexpr int32_t CVX_MAX_RECORD_SIZE = 32767;
// The result of a navigation that finds no record.
constexpr int16_t CVX_RECORD_NOT_FOUND = -19;

// The check string that opens the schema stream; files depend on these
// values, which must never change.
namespace CvxSchemaConstants {
constexpr int32_t CheckStringLength = 40;
constexpr int32_t MarkerPositions[3] = {3, 17, 29};
constexpr char16_t MarkerLetters[3] = {u'k', u'v', u'q'};
// The scrambled pass phrase's fixed width in characters.
constexpr int32_t PassPhraseWidth = 40;
// Marks the insert actions of the foreign keys, one byte each, written
// after the foreign-key list (in what is otherwise zero padding) when one
// differs from its key's update action.
constexpr uint16_t InsertActionsMarker = 0x4149;
}  // namespace CvxSchemaConstants

class TCvxDataFile {
 public:
  // Level -1, no index names; takes the named, not yet open storage.
  TCvxDataFile(TCvxServices& Services, std::unique_ptr<TCvxClientStorage> Storage);
  // Subclasses close in their own destructors; this one frees the storage.
  virtual ~TCvxDataFile();
  TCvxDataFile(const TCvxDataFile&) = delete;
  TCvxDataFile& operator=(const TCvxDataFile&) = delete;

  // Results are 16-bit unless said: 0, or the negated engine code.
  virtual bool CanDelete() = 0;
  virtual bool GetIsOpen() = 0;
  virtual int64_t StorageSize() = 0;
  virtual int32_t RecordCount() = 0;
  virtual int32_t GetIndexNamesOffset() = 0;
  virtual int32_t GetIndexNamesSize() { return CVX_INDEX_NAMES_SIZE; }
  virtual int32_t GetRecordCountOffset() = 0;
  virtual int64_t GetNextRecordIdOffset() = 0;
  // Reads the header of a storage the caller has opened and fills the lists,
  // Capacity and CollationName. Engine errors are raised, the file closed.
  virtual int16_t Open(bool ReadOnly, bool Exclusive, TkqCryptor* Cryptor, int32_t& Capacity,
                       std::u16string& CollationName, TCvxNamedDefs& Types, TCvxColumnDefs& ColumnDefs,
                       TCvxNamedDefs& CheckDefs, TCvxNamedDefs& KeyDefs, TCvxNamedDefs& ForeignKeyDefs) = 0;
  // Creates the storage and writes the header with the schema.
  virtual int16_t NewFile(int16_t Level, TkqCryptor* Cryptor, int32_t Capacity, const std::u16string& CollationName,
                          const TCvxNamedDefs& Types, const TCvxColumnDefs& ColumnDefs, const TCvxNamedDefs& CheckDefs,
                          const TCvxNamedDefs& KeyDefs, const TCvxNamedDefs& ForeignKeyDefs) = 0;
  // Clears the index names, frees the page cursor and closes the storage.
  virtual int16_t Close();
  virtual int16_t Clear() = 0;
  virtual int16_t Truncate() { return 0; }
  // Writes the modified pages; a page-cache failure gives last error 3 and -3.
  virtual int16_t Flush();
  // Starts writing the flushed pages to the disk, for a Sync beside others'.
  void StartSync();
  // Waits until the flushed pages are on the disk; 0 or the write error.
  int16_t Sync();
  virtual int16_t Undo();
  // Rereads what other processes change.
  virtual int16_t Invalidate() = 0;
  virtual int16_t UpdateDir();
  virtual bool CanAppend() = 0;
  // Record numbers, or -19 when there is no such record.
  virtual int32_t GetFirstRecordNo() = 0;
  virtual int32_t GetNextRecordNo(int32_t RecNo) = 0;
  virtual int32_t GetPrevRecordNo(int32_t RecNo) = 0;
  virtual int32_t GetLastRecordNo() = 0;
  // Buffers hold a whole record (RecordSize bytes).
  virtual int16_t ReadRecord(int32_t RecNo, void* Buffer) = 0;
  virtual int16_t WriteRecord(int32_t RecNo, const void* Buffer) = 0;
  // The new record's number, or a negative code.
  virtual int32_t InsertRecord(const void* RecBuffer) = 0;
  // The number InsertRecord will give this record, known before it is
  // inserted so that index keys can name it; a negative code (last error
  // set) when the file cannot take it.
  virtual int32_t NewRecordNo(const void* RecBuffer) = 0;
  // Whether record RecNo exists.
  virtual bool HasRecord(int32_t RecNo) = 0;
  // The first record number from RecNo on, or -19.
  virtual int32_t RecordNoFrom(int32_t RecNo) = 0;
  virtual int16_t DeleteRecord(int32_t RecNo) = 0;
  virtual int16_t ReadIndexNames() = 0;
  virtual int16_t WriteIndexNames() = 0;
  // Removes name IndexNo (1-based) from the list, where the file keeps one.
  virtual int16_t DeleteIndexName(TCvxIndexNo IndexNo) = 0;

  // The int32 at GetNextRecordIdOffset, or a negative code.
  int32_t ReadNextRecordId();
  int16_t WriteNextRecordId(int32_t RecordId);
  // Reads the counter and stores it plus one; the value read. Call under
  // the table's write lock: the two steps are not atomic.
  int32_t ObtainNewRecordId();
  // Sets the counter back to RecordId when RecordId was the last id issued.
  int16_t RevokeRecordId(int32_t RecordId);
  // The counter that NewFile writes into a new header.
  int16_t SetNextRecordId(int32_t RecordId);
  TkqFileSystem& GetFileSystem() const;

  bool IsOpen() { return GetIsOpen(); }
  int16_t Version() const { return FLevel; }
  void SetVersion(int16_t Value) { FLevel = Value; }
  TkqFileSystem& FileSystem() const { return GetFileSystem(); }
  std::vector<std::u16string>& IndexNames() { return FIndexNames; }
  uint16_t RecordSize() const { return FRecordSize; }
  int64_t RecordIdPosition() const { return FRecordIdPosition; }
  TCvxClientStorage& Storage() const { return *FStorage; }
  // While set, Open takes a stored record count beyond the file's records as
  // none: a writer killed in a commit's flush can leave the header ahead of
  // the records, until its page images are put back and Invalidate reads
  // the count again.
  void AllowCountBeyondRecords(bool Allowed) { FCountBeyondRecordsAllowed = Allowed; }

 protected:
  // Count bytes from Position on, page by page, then decrypted as one unit
  // when Decrypt. Any failure: last error 2 with the file name, -2.
  int16_t ReadBytes(void* Buffer, int32_t Count, bool Decrypt, int64_t Position);
  // ReadBytes through the last record's site (see FTailPage).
  int16_t ReadTailBytes(void* Buffer, int32_t Count, bool Decrypt, int64_t Position);
  // Count bytes written at Position (encrypted as one unit when Encrypt);
  // pages beyond the end are created. Buffer keeps its plain bytes; -3 on failure.
  int16_t WriteBytes(const void* Buffer, int32_t Count, bool Encrypt, int64_t Position);
  // A new storage of 4096-byte pages: -72 when the file exists, -3 on failure.
  int16_t CreateStorage();
  // Frees the cursor, drops the changes, closes and deletes a new file.
  void DeleteNewStorage();
  // Sets the cryptor's method from a header's cipher byte and initialises
  // it; a cipher that cannot work raises 38 with the file name.
  void UseStoredCipher(TkqCryptor* Cryptor, uint8_t CipherByte);
  // Sets the session's last error and returns -Code.
  int16_t ReportError(int16_t Code, const TkqFormatArgs& Args);
  // Raises the engine error Code with the file name.
  [[noreturn]] void RaiseFileError(int16_t Code);
  int16_t ReadIndexNameBlock();
  int16_t WriteIndexNameBlock();
  // Removes name IndexNo (1-based) from the list; other numbers change nothing.
  void RemoveIndexName(TCvxIndexNo IndexNo);
  // The schema block at Position; Position then lies behind it, where the
  // records start. Errors 38 (credentials), 134 (damage) and 2 are raised.
  void ReadSchemaBlock(int64_t& Position, int32_t& Capacity, TCvxNamedDefs& Types, TCvxColumnDefs& ColumnDefs,
                       TCvxNamedDefs& CheckDefs, TCvxNamedDefs& KeyDefs, TCvxNamedDefs& ForeignKeyDefs,
                       std::u16string& CollationName);
  // Write failures raise engine error 3 with the file name.
  void WriteSchemaBlock(int64_t& Position, int32_t Capacity, const TCvxNamedDefs& Types,
                        const TCvxColumnDefs& ColumnDefs, const TCvxNamedDefs& CheckDefs, const TCvxNamedDefs& KeyDefs,
                        const TCvxNamedDefs& ForeignKeyDefs, const std::u16string& CollationName);
  // A column from its stored form; Extra is the column's collation (text
  // types), linked table (Link, Relation) or item names split by line feeds
  // (Enum). Raises 134 for a type without a column class.
  std::unique_ptr<TCvxColumnDef> CreateStoredColumnDef(const std::u16string& Name, TCvxColumnType ColumnType,
                                                       const std::u16string& TableCollation, int16_t Level,
                                                       const std::u16string& Extra, uint32_t Options,
                                                       int16_t Precision, int16_t Size);
  // Resolves a link to "@" (the table itself) and adds the column; a
  // record-id column's position is kept.
  void AddStoredColumnDef(TCvxColumnDefs& ColumnDefs, std::unique_ptr<TCvxColumnDef> ColumnDef);
  // The pass phrase as the schema block stores it, scrambled.
  std::u16string ScrambledPassPhrase() const;
  // Encryption of the cryptor, or nil.
  TCvxEncryption* Encryption() const;
  const std::u16string& FileName() const;
  // The site that writes page PageNo, created at or beyond the end.
  TCvxStoragePageSite& WriteSite(int32_t PageNo);
  int16_t ReadBytesThrough(TCvxStoragePageSite& Site, void* Buffer, int32_t Count, bool Decrypt, int64_t Position);
  void ReleasePageSites();

  TCvxServices* FServices;
  int16_t FLevel = -1;
  std::unique_ptr<TCvxClientStorage> FStorage;
  std::unique_ptr<TCvxStoragePageSite> FPage;
  // Page 0, whose header counters change with every appended record: a site
  // of its own leaves FPage on the record's page. Made on first use, freed
  // with FPage.
  std::unique_ptr<TCvxStoragePageSite> FHeaderPage;
  // The last record's page: a delete that moves the last record into the
  // deleted one's place reads it here, so FPage stays on the place it
  // writes, and the next delete finds the record before it on this page.
  // Made on first use, freed with FPage.
  std::unique_ptr<TCvxStoragePageSite> FTailPage;
  TkqCryptor* FCryptor = nullptr;
  std::string FPassword;
  std::vector<std::u16string> FIndexNames;
  int32_t FNextRecordId = 0;
  int32_t FFileSize = 0;
  uint16_t FRecordSize = 0;
  int64_t FRecordIdPosition = -1;
  bool FCountBeyondRecordsAllowed = false;

 private:
  void CheckPassPhrase(const std::u16string& Stored) const;
};

// The stored form of a linked table "@" inside the table file FileName: the
// file's name without directory and without a ".cvxt" or ".dat" extension.
std::u16string OwnTableName(const std::u16string& FileName);
