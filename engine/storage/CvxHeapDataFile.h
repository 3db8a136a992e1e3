// The heap table data file: a header with the schema, then fixed-size
// records numbered 1 to the record count, each encrypted by itself. Levels
// 1 to 4 keep their older header (CvxLegacyHeader). There
// are no deletion marks: deleting drops the last record (the table layer
// moves the last record into the gap first). One table object owns a file
// and uses it under the table's locks.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/storage/CvxDataFile.h"

constexpr uint32_t CVX_HEAP_MAGIC = 0xFF57AA64;
// Header positions of levels 5 and 6.
constexpr int32_t CVX_HEAP_LEVEL_OFFSET = 4;
constexpr int32_t CVX_HEAP_CIPHER_OFFSET = 6;
constexpr int32_t CVX_HEAP_RECORD_COUNT_OFFSET = 7;
constexpr int32_t CVX_HEAP_NEXT_RECORD_ID_OFFSET = 15;
constexpr int32_t CVX_HEAP_INDEX_NAMES_OFFSET = 23;
constexpr int32_t CVX_HEAP_SCHEMA_OFFSET = CVX_HEAP_INDEX_NAMES_OFFSET + CVX_INDEX_NAMES_SIZE;

class TCvxHeapDataFile : public TCvxDataFile {
 public:
  using TCvxDataFile::TCvxDataFile;
  ~TCvxHeapDataFile() override;

  bool CanDelete() override { return false; }
  bool GetIsOpen() override;
  int64_t StorageSize() override;
  int32_t RecordCount() override { return FFileSize; }
  // Header positions by level; levels 1 to 4 keep the next record id in
  // the int32 that ends the header.
  int32_t GetIndexNamesOffset() override;
  int32_t GetIndexNamesSize() override;
  int32_t GetRecordCountOffset() override;
  int64_t GetNextRecordIdOffset() override;
  // Engine errors: 124 without the magic or for an old Memo column, 134 for
  // a level above 6 or a damaged header, 38 for a cipher or pass phrase that
  // does not fit.
  int16_t Open(bool ReadOnly, bool Exclusive, TkqCryptor* Cryptor, int32_t& Capacity, std::u16string& CollationName,
               TCvxNamedDefs& Types, TCvxColumnDefs& ColumnDefs, TCvxNamedDefs& CheckDefs, TCvxNamedDefs& KeyDefs,
               TCvxNamedDefs& ForeignKeyDefs) override;
  // -117 for a cipher the level does not allow, -186 for a pass phrase the
  // cipher refuses, -72 when the file exists; a failed header leaves no file.
  int16_t NewFile(int16_t Level, TkqCryptor* Cryptor, int32_t Capacity, const std::u16string& CollationName,
                  const TCvxNamedDefs& Types, const TCvxColumnDefs& ColumnDefs, const TCvxNamedDefs& CheckDefs,
                  const TCvxNamedDefs& KeyDefs, const TCvxNamedDefs& ForeignKeyDefs) override;
  int16_t Close() override;
  int16_t Clear() override { return StoreRecordCount(0); }
  int16_t Invalidate() override;
  bool CanAppend() override { return FFileSize < INT32_MAX; }
  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t RecNo) override;
  int32_t GetPrevRecordNo(int32_t RecNo) override;
  int32_t GetLastRecordNo() override;
  // RecNo is not checked against the record count.
  int16_t ReadRecord(int32_t RecNo, void* Buffer) override;
  // RecNo below 1 gives -3; a record beyond the end grows the file.
  int16_t WriteRecord(int32_t RecNo, const void* Buffer) override;
  int32_t InsertRecord(const void* RecBuffer) override;
  // The next number behind the last record.
  int32_t NewRecordNo(const void*) override { return FFileSize + 1; }
  bool HasRecord(int32_t RecNo) override { return RecNo >= 1 && RecNo <= FFileSize; }
  int32_t RecordNoFrom(int32_t RecNo) override {
    return RecNo <= FFileSize && FFileSize > 0 ? std::max(RecNo, 1) : CVX_RECORD_NOT_FOUND;
  }
  // Drops the last record, whatever RecNo is; -19 when there is none.
  int16_t DeleteRecord(int32_t RecNo) override;
  int16_t ReadIndexNames() override;
  int16_t WriteIndexNames() override;
  int16_t DeleteIndexName(TCvxIndexNo IndexNo) override;

  // The position of record 1.
  int64_t DataStart() const { return FFileOffset; }

 private:
  friend class TCvxLegacyHeader;
  bool IsLegacy() const { return FLevel >= 1 && FLevel <= 4; }
  int64_t RecordPosition(int32_t RecNo) const { return FFileOffset + static_cast<int64_t>(RecNo - 1) * FRecordSize; }
  // Writes Count into the header and cuts or extends the storage to the end
  // of the records.
  int16_t StoreRecordCount(int32_t Count);
  void WriteHeader(int32_t Capacity, const std::u16string& CollationName, const TCvxNamedDefs& Types,
                   const TCvxColumnDefs& ColumnDefs, const TCvxNamedDefs& CheckDefs, const TCvxNamedDefs& KeyDefs,
                   const TCvxNamedDefs& ForeignKeyDefs);
  void ReadHeader(int32_t& Capacity, std::u16string& CollationName, TCvxNamedDefs& Types, TCvxColumnDefs& ColumnDefs,
                  TCvxNamedDefs& CheckDefs, TCvxNamedDefs& KeyDefs, TCvxNamedDefs& ForeignKeyDefs);
  // Raises 134 for a record count below 0 or beyond the records the file holds.
  void CheckRecordCount(int32_t Count);

  int64_t FFileOffset = 0;
  // The range records of the legacy headers: column number and 16 bytes each.
  std::vector<std::pair<int16_t, std::array<uint8_t, 16>>> FBerList;
};
