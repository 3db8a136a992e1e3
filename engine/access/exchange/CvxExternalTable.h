// The one contract under which import and export see a foreign file: a row
// stream with named, typed columns whose field values are exchanged as text,
// and the exception by which every such file reports a failure. One object
// serves one transfer on one thread; it takes no lock.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/CvxData.h"
#include "platform/os/RtlException.h"
#include "platform/text/Format.h"

// The code page of a foreign file: the engine's ANSI one, or OEM 850 passed
// through the engine's conversion to and from Windows-1252.
// tcsUtf8 keeps every character of a wide text.
enum TCvxCharSet : uint8_t { tcsAnsi = 0, tcsOem = 1, tcsUtf8 = 2 };

// A refusal of a foreign file, with a 16-bit code (an engine or stream code,
// 0 for a refused mode).
class ETable : public ERtlException {
 public:
  ETable(const std::u16string& Msg, int16_t ErrorCode) : ERtlException(Msg), FErrorCode(ErrorCode) {}
  static ETable CreateFmt(const std::u16string& Msg, const TkqFormatArgs& Args, int16_t ErrorCode) {
    return ETable(kqFormat(Msg, Args), ErrorCode);
  }

  int16_t ErrorCode() const { return FErrorCode; }

 private:
  int16_t FErrorCode;
};

// Text in an 8-bit code page; a character the code page cannot hold raises
// ETable with CODE_PAGE_REFUSED naming the text, never a replacement.
inline constexpr char16_t CODE_PAGE_REFUSED[] = u"The text \"%s\" cannot be written in code page %d";
std::string TextInCodePage(const std::u16string& Text, uint32_t CodePage);

// Column indexes are 0-based. Every failure raises ETable.
class TExternalTable {
 public:
  TExternalTable() = default;
  TExternalTable(const TExternalTable&) = delete;
  TExternalTable& operator=(const TExternalTable&) = delete;
  virtual ~TExternalTable() = default;

  const std::u16string& TableName() const { return FTableName; }
  // The file or table name; the base stores it unchanged.
  virtual void SetTableName(const std::u16string& Value) { FTableName = Value; }
  virtual int32_t ColumnCount() = 0;
  virtual std::u16string GetColumnName(int32_t Index) = 0;
  virtual TCvxColumnType GetColumnType(int32_t Index) = 0;
  virtual int32_t GetColumnWidth(int32_t Index) = 0;
  // Total and done amount for progress, in the file's own unit.
  virtual int64_t Size() = 0;
  virtual int64_t Position() = 0;
  // The field of the current row as text.
  virtual std::u16string GetFieldString(int32_t ColumnIdx) = 0;
  // The field of the row being built.
  virtual void SetFieldString(int32_t ColumnIdx, const std::u16string& Str) = 0;
  // Opens for reading, or creates for writing when Writing is set.
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void First() = 0;
  virtual void Next() = 0;
  // Starts a new row; Post writes it.
  virtual void Append() = 0;
  virtual void Post() = 0;
  virtual void Flush() = 0;
  // No current row.
  virtual bool Eof() = 0;
  // Declares a column before a file is created.
  virtual void AddColumn(const std::u16string& Name, TCvxColumnType DataType, int32_t Width) = 0;

  bool Writing() const { return FWriting; }
  void SetWriting(bool Value) { FWriting = Value; }
  std::u16string ColumnNames(int32_t Index) { return GetColumnName(Index); }
  TCvxColumnType ColumnTypes(int32_t Index) { return GetColumnType(Index); }
  int32_t ColumnWidths(int32_t Index) { return GetColumnWidth(Index); }
  std::u16string FieldStrings(int32_t Index) { return GetFieldString(Index); }

 protected:
  std::u16string FTableName;
  bool FWriting = false;
};
