// The dBase layer under TDBaseTable: the table file with its header, field
// descriptors and records, and its memo file. Written in the dBase III
// layout (version 03, or 83 with a ".dbt" memo file of 512-byte blocks);
// read in the variants 03, 83, 8B and F5 with "DBT" or "FPT" memo files.
// Texts here are 8-bit; results are 0 or a negative code. One owner, no lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxData.h"
#include "engine/storage/CvxStream.h"

class TCvxColumnDef;
class TkqFileSystem;

// Version bytes.
constexpr uint8_t DBF_VERSION_DBASE3 = 0x03;
constexpr uint8_t DBF_VERSION_DBASE3_MEMO = 0x83;
constexpr uint8_t DBF_VERSION_DBASE4_MEMO = 0x8B;
constexpr uint8_t DBF_VERSION_FOXPRO_MEMO = 0xF5;
constexpr int32_t DBF_HEADER_SIZE = 32;
constexpr int32_t DBF_DESCRIPTOR_SIZE = 32;
constexpr uint8_t DBF_HEADER_END = 0x0D;
constexpr uint8_t DBF_END_MARKER = 0x1A;
constexpr uint8_t DBF_RECORD_PRESENT = ' ';
constexpr uint8_t DBF_RECORD_DELETED = '*';
constexpr int32_t DBF_MEMO_BLOCK_SIZE = 512;
// The memo field: the first block number right-aligned in this width.
constexpr int32_t DBF_MEMO_FIELD_WIDTH = 10;
// A refused file: an unknown version byte, or a header whose fields do not
// fit its record size.
constexpr int16_t DBF_REFUSED = 200;

// The 32-byte file header. RecZahl is not stored: the reader keeps the field
// count there in memory.
struct TDbfHeader {
  uint8_t Version = DBF_VERSION_DBASE3;
  uint8_t Jahr = 0;  // year - 1900
  uint8_t Monat = 0;
  uint8_t Tag = 0;
  int32_t Anzahl = 0;     // record count
  uint16_t Offset = 0;    // header size
  uint16_t RecSize = 0;   // record size
  int32_t RecZahl = 0;
};

// One field descriptor; in memory linked to the next one.
struct TDbfColumnDefinition {
  char LabelString[11] = {};  // name, zero-padded
  char Typ = 0;               // type letter
  int32_t RecOfs = 0;         // offset in the record, the first field at 1
  uint8_t Len = 0;
  uint8_t Dezimal = 0;
  uint8_t Rest[14] = {};
  // Not in the file: a written number field takes the general form of its
  // value (a float without a scale) instead of fixed decimals.
  bool General = false;
  std::unique_ptr<TDbfColumnDefinition> Next;
};

// The descriptors in file order: an owning chain with an index beside it.
class TDbfColumnDefinitionList {
 public:
  TDbfColumnDefinitionList() = default;
  TDbfColumnDefinitionList(const TDbfColumnDefinitionList&) = delete;
  TDbfColumnDefinitionList& operator=(const TDbfColumnDefinitionList&) = delete;
  ~TDbfColumnDefinitionList() { Clear(); }

  void Add(std::unique_ptr<TDbfColumnDefinition> Def);
  // Unlinks one by one, so a long chain frees without deep recursion.
  void Clear();
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // 1-based; nullptr out of range.
  TDbfColumnDefinition* Field(int32_t FieldNo) const;

 private:
  std::unique_ptr<TDbfColumnDefinition> FFirst;
  std::vector<TDbfColumnDefinition*> FItems;
};

struct TDBaseFile {
  std::u16string FileName;
  std::unique_ptr<TkqFileSystemCvxStream> m_f;
  std::unique_ptr<TkqFileSystemCvxStream> MemoFile;
  bool MemoOffen = false;  // a memo file was looked for
  bool IsDBT = true;       // "DBT", not "FPT"
  int32_t CurrentMemoBlockNo = 0;
  int32_t MemoBlockSize = DBF_MEMO_BLOCK_SIZE;
  int16_t DBFRec = 0;  // number of fields
  TDbfHeader Struktur;
  TDbfColumnDefinitionList Labels;
  std::vector<uint8_t> E;  // the record buffer
};

// The position of the extension's "." (after the last "\" or "/"); npos
// when the name has none.
size_t DbfExtensionPos(const std::u16string& Name);
// The field name written for an engine column name: umlauts spelled out,
// "-" removed, cut to 10 characters, upper-cased.
std::string DbfFieldName(const std::u16string& ColumnName);
// Header and descriptors for these columns (the date and version bytes set,
// record count 0); names that meet after the cut to ten characters are made
// unique. -43 when they do not fit the 16-bit header or record size.
int16_t CopyDbfStructure(TDBaseFile& F, const std::vector<const TCvxColumnDef*>& Columns);
int16_t CreateDBaseFile(TDBaseFile& F, TkqFileSystem& FileSystem, const std::u16string& Name);
int16_t OpenDBaseFile(TDBaseFile& F, TkqFileSystem& FileSystem, const std::u16string& Name);
// Frees descriptors and record buffer, closes both files.
void CloseDBaseFile(TDBaseFile& F);
// True when the file holds every record its header counts.
bool DBaseRecordsPresent(TDBaseFile& F);
// Record RecNo (from 1) into the record buffer; negative on a short read.
int16_t ReadDBaseRecord(TDBaseFile& F, int32_t RecNo);
// Field FieldNo (from 1) of the record buffer as text into Text; empty out
// of range, and for a null logical ("?" or blank) or an empty date. -137 for
// a date that is no day of the calendar.
int16_t GetDBaseField(TDBaseFile& F, int32_t FieldNo, std::string& Text);
// Stores Text into field FieldNo of the record buffer: -43 out of range, a
// number or text too wide for the field, or a date with a time of day; -46
// for text that is no number, -137 for one that is no date DD.MM.YYYY.
int16_t SetDBaseField(TDBaseFile& F, int32_t FieldNo, const std::string& Text);
// Appends the record buffer and updates the record count and end marker.
int16_t AppendDBaseRecord(TDBaseFile& F);
// The memo text from block BlockNo; empty for block 0 or without memo file.
std::string ReadDBaseMemo(TDBaseFile& F, int32_t BlockNo);
// Writes a memo at the next free block; BlockNo 0 for an empty text.
int16_t WriteDBaseMemo(TDBaseFile& F, const std::string& Text, int32_t& BlockNo);
