// TDBaseTable: the external table over a dBase table file with its memo
// file, for import and export. Field texts pass through the engine's ANSI
// code page, or with tcsOem through OEM 850 and Windows-1252; a character
// the code page cannot hold is refused, never replaced. The file system is
// the caller's and outlives the table; one thread, no lock.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CvxDBaseFile.h"
#include "CvxExternalTable.h"

class TCvxRelation;
class TkqFileSystem;

inline constexpr char16_t DBASE_CANNOT_COPY_STRUCTURE[] = u"Cannot copy structure to dBase table %s.";
inline constexpr char16_t DBASE_CANNOT_CREATE[] = u"Cannot create dBase file \"%s\".";
inline constexpr char16_t DBASE_CANNOT_OPEN[] = u"Cannot open dBase file \"%s\".";
inline constexpr char16_t DBASE_CANNOT_SET_FIELD[] = u"Error while setting dBase field value.";
inline constexpr char16_t DBASE_CANNOT_APPEND[] = u"Error while appending to dBase file.";
inline constexpr char16_t DBASE_RECORDS_MISSING[] = u"dBase file \"%s\" holds fewer records than its header counts.";
inline constexpr char16_t DBASE_INVALID_DATE[] = u"dBase file \"%s\" holds an invalid date in field %s.";
inline constexpr char16_t DBASE_NO_COLUMN_TYPE[] = u"TDBaseTable.GetColumnType is not implemented.";
inline constexpr char16_t DBASE_NO_COLUMN_WIDTH[] = u"TDBaseTable.GetColumnWidth is not implemented.";
// What a time field keeps of its text (hh:mm), and a date field of a time
// stamp's (DD.MM.YYYY).
inline constexpr size_t DBASE_TIME_LEN = 5;
inline constexpr size_t DBASE_DATE_LEN = 10;

class TDBaseTable : public TExternalTable {
 public:
  // Create (FileSystem): the table file is opened through FileSystem.
  explicit TDBaseTable(TkqFileSystem& FileSystem);
  ~TDBaseTable() override;

  // A name without extension gets ".dbf".
  void SetTableName(const std::u16string& Value) override;
  // Header and descriptors from the first ColumnCount columns of Relation
  // (all of them when ColumnCount is <= 0 or above the relation's count).
  void CopyCvxStructure(TCvxRelation& Relation, int32_t ColumnCount);

  // The field count of the header.
  int32_t ColumnCount() override;
  std::u16string GetColumnName(int32_t Index) override;
  // Not offered: raise ERtlException.
  TCvxColumnType GetColumnType(int32_t Index) override;
  int32_t GetColumnWidth(int32_t Index) override;
  // The table file's size and the bytes up to the current record.
  int64_t Size() override;
  int64_t Position() override;
  // A logical "?" or blank and an empty date read as empty text; an invalid
  // date raises ETable (DBASE_INVALID_DATE).
  std::u16string GetFieldString(int32_t ColumnIdx) override;
  // Raises ETable for a text the field or the code page cannot hold. A
  // memo's text waits for Post, so a refused row leaves nothing in either
  // file.
  void SetFieldString(int32_t ColumnIdx, const std::u16string& Str) override;
  // Reading: a file that holds fewer records than its header counts is
  // refused (DBASE_RECORDS_MISSING).
  void Open() override;
  void Close() override;
  // The rows are the counted records, less those flagged deleted.
  void First() override;
  void Next() override;
  void Append() override;
  void Post() override;
  void Flush() override {}
  bool Eof() override { return FEof; }
  void AddColumn(const std::u16string&, TCvxColumnType, int32_t) override {}

  TCvxCharSet CharSet() const { return FCharSet; }
  void SetCharSet(TCvxCharSet Value) { FCharSet = Value; }

 private:
  void ReadRecord();
  std::u16string FieldText(int32_t ColumnIdx, const std::u16string& Str) const;
  std::string ToFileText(const std::u16string& Text) const;
  std::u16string FromFileText(std::string Text) const;

  TkqFileSystem* FFileSystem;
  TDBaseFile FDBaseFile;
  int32_t FRecordNo = 0;
  bool FEof = true;
  TCvxCharSet FCharSet = tcsAnsi;
  // The engine types of the columns CopyCvxStructure took.
  std::vector<TCvxColumnType> FColumnTypes;
  // The memo texts of the row being built, by field number.
  std::map<int32_t, std::string> FPendingMemos;
};
