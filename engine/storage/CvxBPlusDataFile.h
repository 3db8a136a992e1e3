// The B+ tree table data file: the records of a level-6 table whose first
// column is its record id are the items of a B+ tree ordered by that id, so
// records are deleted in place and record numbers are record ids. The tree's
// pages lie behind the header, the index names and the schema block; the
// tree's page count starts at the first page after them. One table object
// owns a file and uses it under the table's locks.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/CvxDataFile.h"

class TCvxBPlusTree;

constexpr int32_t CVX_BPLUS_MAGIC = 20012002;
constexpr int32_t CVX_BPLUS_LEVEL_OFFSET = 4;
constexpr int32_t CVX_BPLUS_NEXT_RECORD_ID_OFFSET = 6;
constexpr int32_t CVX_BPLUS_CIPHER_OFFSET = 10;
constexpr int32_t CVX_BPLUS_TREE_OFFSET = 11;
constexpr int32_t CVX_BPLUS_INDEX_NAMES_OFFSET = 33;
constexpr int32_t CVX_BPLUS_SCHEMA_OFFSET = CVX_BPLUS_INDEX_NAMES_OFFSET + CVX_INDEX_NAMES_SIZE;

class TCvxBPlusDataFile : public TCvxDataFile {
 public:
  TCvxBPlusDataFile(TCvxServices& Services, std::unique_ptr<TCvxClientStorage> Storage);
  ~TCvxBPlusDataFile() override;

  bool CanDelete() override { return true; }
  bool GetIsOpen() override;
  // Page size × page count + 1, computed in 32 bits.
  int64_t StorageSize() override;
  int32_t RecordCount() override;
  int32_t GetIndexNamesOffset() override { return CVX_BPLUS_INDEX_NAMES_OFFSET; }
  int32_t GetRecordCountOffset() override { return 0; }
  int64_t GetNextRecordIdOffset() override { return CVX_BPLUS_NEXT_RECORD_ID_OFFSET; }
  // Engine errors: 134 for a wrong magic, a level above 6 or a damaged
  // header or schema, 38 for a cipher or pass phrase that does not fit.
  int16_t Open(bool ReadOnly, bool Exclusive, TkqCryptor* Cryptor, int32_t& Capacity, std::u16string& CollationName,
               TCvxNamedDefs& Types, TCvxColumnDefs& ColumnDefs, TCvxNamedDefs& CheckDefs, TCvxNamedDefs& KeyDefs,
               TCvxNamedDefs& ForeignKeyDefs) override;
  // -9999 (last error 117) when the first column is no record id, -117 for
  // records too large for a tree page, -72 when the file exists; 186 is
  // raised for a pass phrase the cipher refuses. A failure leaves no file.
  int16_t NewFile(int16_t Level, TkqCryptor* Cryptor, int32_t Capacity, const std::u16string& CollationName,
                  const TCvxNamedDefs& Types, const TCvxColumnDefs& ColumnDefs, const TCvxNamedDefs& CheckDefs,
                  const TCvxNamedDefs& KeyDefs, const TCvxNamedDefs& ForeignKeyDefs) override;
  int16_t Close() override;
  // Empties the tree; the header area stays.
  int16_t Clear() override;
  int16_t Truncate() override { return 0; }
  int16_t Flush() override;
  int16_t Undo() override;
  int16_t Invalidate() override;
  int16_t UpdateDir() override;
  bool CanAppend() override { return true; }
  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t RecNo) override;
  int32_t GetPrevRecordNo(int32_t RecNo) override;
  int32_t GetLastRecordNo() override;
  // The record with id RecNo; -19 when there is none.
  int16_t ReadRecord(int32_t RecNo, void* Buffer) override;
  // Replaces record RecNo: -19 when it is missing, -30 when the buffer
  // carries another id that a record has already.
  int16_t WriteRecord(int32_t RecNo, const void* Buffer) override;
  // The record's id, or -30 when a record has that id already.
  int32_t InsertRecord(const void* RecBuffer) override;
  // The record's id, or -30 when a record has that id already.
  int32_t NewRecordNo(const void* RecBuffer) override;
  bool HasRecord(int32_t RecNo) override { return FindRecord(RecNo); }
  int32_t RecordNoFrom(int32_t RecNo) override;
  // -19 when there is no record with id RecNo.
  int16_t DeleteRecord(int32_t RecNo) override;
  int16_t ReadIndexNames() override { return ReadIndexNameBlock(); }
  int16_t WriteIndexNames() override { return WriteIndexNameBlock(); }
  // Removes the name like the heap file: the table writes the list afterwards.
  int16_t DeleteIndexName(TCvxIndexNo IndexNo) override;

  // The first page the tree may use: the header area ends before it.
  int32_t FirstTreePage() const { return FFirstTreePage; }
  TCvxBPlusTree& Tree() const { return *FTree; }

 private:
  // Writes the header, names, schema and an empty tree of a new file.
  int16_t WriteNewFile(int32_t Capacity, const std::u16string& CollationName, const TCvxNamedDefs& Types,
                       const TCvxColumnDefs& ColumnDefs, const TCvxNamedDefs& CheckDefs, const TCvxNamedDefs& KeyDefs,
                       const TCvxNamedDefs& ForeignKeyDefs);
  void ReadHeader(TkqCryptor* Cryptor, int32_t& Capacity, std::u16string& CollationName, TCvxNamedDefs& Types,
                  TCvxColumnDefs& ColumnDefs, TCvxNamedDefs& CheckDefs, TCvxNamedDefs& KeyDefs,
                  TCvxNamedDefs& ForeignKeyDefs);
  // Moves the tree's page count behind the header area.
  void StartTreeBehindHeader();
  void DiscardNewFile();
  // Whether a record with this id exists; the record lands in FTempItemPtr.
  bool FindRecord(int32_t RecNo);
  template <class F>
  int32_t Guarded(F Body);
  // Key RecNo in FTempItemPtr, then a tree navigation; the id found or -19.
  template <class F>
  int32_t Navigate(int32_t RecNo, F Find);

  std::unique_ptr<TCvxBPlusTree> FTree;
  std::vector<uint8_t> FTempItemPtr;
  int32_t FFirstTreePage = 0;
};
