// The foreign files that import and export exchange rows with as texts:
// delimited text files (TPlainTextTable, read and written through the line
// parser TTextFileParser) and XML data packets (TXmlTable, written only),
// both over the column and field lists of TFileTable, and another engine
// table of the session's catalog (TExtCvxTable). Text in an 8-bit code page
// that cannot hold a character is refused, never replaced. One object serves
// one transfer on one thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/access/exchange/CvxExternalTable.h"
#include "engine/foundation/CvxDefinitions.h"
#include "platform/os/Stream.h"

// The parser's failure.
class ETextFileParser : public ERtlException {
 public:
  using ERtlException::ERtlException;
};

class TFileTable : public TExternalTable {
 public:
  void AddColumn(const std::u16string& Name, TCvxColumnType DataType, int32_t Width) override;
  int32_t ColumnCount() override { return static_cast<int32_t>(FColumnNames.size()); }
  std::u16string GetColumnName(int32_t Index) override { return FColumnNames.at(static_cast<size_t>(Index)); }
  TCvxColumnType GetColumnType(int32_t Index) override {
    return static_cast<TCvxColumnType>(FColumnTypes.at(static_cast<size_t>(Index)));
  }
  int32_t GetColumnWidth(int32_t Index) override { return FColumnWidths.at(static_cast<size_t>(Index)); }
  std::u16string GetFieldString(int32_t Index) override;
  // Extends the field list with empty entries up to Index.
  void SetFieldString(int32_t Index, const std::u16string& Str) override;
  // Writing only: one empty field per column.
  void Append() override;

 protected:
  void ExtendFields();

  std::vector<std::u16string> FColumnNames;
  std::vector<int32_t> FColumnTypes;
  std::vector<int32_t> FColumnWidths;
  std::vector<std::u16string> FFieldStrings;
};

// Lines of fields in a file: read (Mode 0) or written (Mode: the create
// mode). Fields are separated by Separator and, when Quote is not 0, quoted
// with every quote inside doubled; lines end with CR LF.
class TTextFileParser {
 public:
  explicit TTextFileParser(uint32_t Mode);
  ~TTextFileParser();
  TTextFileParser(const TTextFileParser&) = delete;
  TTextFileParser& operator=(const TTextFileParser&) = delete;

  void Open();
  void Close();
  // 0 a row read, 1 no more rows, 255 the line could not be read. Raises
  // ETable naming the row for a quoted field the file ends in and, in UTF-8,
  // for bytes that are no UTF-8 text.
  int32_t ReadOneLine(std::vector<std::u16string>& Fields);
  // Raises ETable for a character the file's code page cannot hold.
  void WriteOneLine(const std::vector<std::u16string>& Fields);
  int32_t GetError() const { return Error; }
  int64_t GetFilePos();
  int64_t GetFileSize();
  // Back to the first character of the file (reading).
  void Restart();
  // The row last read, counted from the file's first (a column row too).
  int32_t Row() const { return FRow; }

  const std::u16string& FileName() const { return FFileName; }
  void SetFileName(const std::u16string& Value) { FFileName = Value; }
  char Quote() const { return FQuote; }
  void SetQuote(char Value) { FQuote = Value; }
  char Separator() const { return FSeparator; }
  // Raises ETextFileParser "Null-character is not allowed as a separator".
  void SetSeparator(char Value);
  TCvxCharSet CharSet() const { return FCharSet; }
  void SetCharSet(TCvxCharSet Value) { FCharSet = Value; }

  // The look-ahead character; 0 at the end of the data.
  char NextChar = 0;
  int32_t Error = 0;

 private:
  void ReadChar();
  std::string ReadField();
  // Raises ETable with Format filled with the row and the file name.
  [[noreturn]] void RefuseRow(const std::u16string& Format) const;
  std::u16string Decode(const std::string& Bytes) const;
  std::string Encode(const std::u16string& Text) const;

  std::u16string FFileName;
  std::unique_ptr<TFileStream> FFile;
  std::vector<uint8_t> FBuffer;
  size_t FBufferPos = 0;
  int64_t FBufferStart = 0;
  char FSeparator = ';';
  char FQuote = '"';
  TCvxCharSet FCharSet = tcsAnsi;
  uint32_t FMode;
  int64_t FFileSize = 0;
  int32_t FRow = 0;
};

// A row that cannot be read whole (a read error, a quoted field cut off by
// the end of the file, bytes that are no UTF-8 text) raises ETable naming
// the row, from Open, First or Next.
class TPlainTextTable : public TFileTable {
 public:
  ~TPlainTextTable() override;
  void Open() override;
  void Close() override;
  void First() override;
  void Next() override;
  void Post() override;
  void Flush() override {}
  bool Eof() override { return FParser && FParser->Error == 1; }
  int64_t Size() override { return FParser ? FParser->GetFileSize() : 0; }
  int64_t Position() override { return FParser ? FParser->GetFilePos() : 0; }

  TCvxCharSet CharSet() const { return FCharSet; }
  void SetCharSet(TCvxCharSet Value) { FCharSet = Value; }
  bool ColumnRow() const { return FColumnRow; }
  void SetColumnRow(bool Value) { FColumnRow = Value; }
  char Quote() const { return FQuote; }
  void SetQuote(char Value) { FQuote = Value; }
  char Separator() const { return FSeparator; }
  void SetSeparator(char Value) { FSeparator = Value; }

 private:
  // Raises ETable naming the row when it cannot be read.
  void ReadLine(std::vector<std::u16string>& Fields);
  void ReadRow();

  std::unique_ptr<TTextFileParser> FParser;
  TCvxCharSet FCharSet = tcsAnsi;
  bool FColumnRow = true;
  char FQuote = '"';
  char FSeparator = ';';
};

// An XML data packet in UTF-8: the FIELDS of the columns, then one ROW per
// posted row. Attribute names that are no XML names are mapped to ones that
// are; every attribute value is escaped.
class TXmlTable : public TFileTable {
 public:
  ~TXmlTable() override;
  void Open() override;
  void Close() override;
  void First() override {}
  void Next() override {}
  void Post() override;
  void Flush() override {}
  bool Eof() override;
  int64_t Size() override { return FFile ? FFile->GetSize() : 0; }
  int64_t Position() override { return FFile ? FFile->Position() : 0; }

  const std::u16string& Comment() const { return FComment; }
  void SetComment(const std::u16string& Value) { FComment = Value; }

  // The attribute name a column name is written under.
  static std::u16string XmlName(const std::u16string& Name);
  // Text with &, <, >, " and control characters as references.
  static std::u16string XmlEscape(const std::u16string& Text);

 private:
  void WriteLine(const std::u16string& Line);

  std::unique_ptr<TFileStream> FFile;
  std::u16string FComment;
};

class TCvxCatalog;
class TCvxAccessor;
class TCvxRelation;

// Another engine table as a foreign table: created from copied column
// definitions and written (export), or opened and read (import), through
// the catalog's accessor of its relation. Field values go through the
// accessor as Unicode texts. The catalog is not owned; the relation is
// closed again by Close unless it was open before.
class TExtCvxTable : public TExternalTable {
 public:
  explicit TExtCvxTable(TCvxCatalog& Catalog);
  ~TExtCvxTable() override;

  // A column of the table to create (export); the copy is the table's.
  void AddColumnDef(std::unique_ptr<TCvxColumnDef> ColumnDef);
  void AddColumn(const std::u16string&, TCvxColumnType, int32_t) override {}
  void CopyCvxStructure() {}

  int32_t ColumnCount() override;
  std::u16string GetColumnName(int32_t Index) override;
  TCvxColumnType GetColumnType(int32_t Index) override;
  int32_t GetColumnWidth(int32_t Index) override;
  int64_t Size() override;
  int64_t Position() override;
  std::u16string GetFieldString(int32_t Index) override;
  // Record-id columns keep the id the new record got.
  void SetFieldString(int32_t Index, const std::u16string& Str) override;
  // Writing creates the table first; ETable when it cannot be created or
  // opened.
  void Open() override;
  void Close() override;
  void First() override;
  void Next() override;
  void Append() override;
  void Post() override;
  void Flush() override;
  bool Eof() override;

  int16_t TableLevel() const { return FTableLevel; }
  void SetTableLevel(int16_t Value) { FTableLevel = Value; }
  // The table's pass phrase: the one it is created with and opened by.
  const std::u16string& Key() const { return FKey; }
  void SetKey(const std::u16string& Value) { FKey = Value; }
  // The encryption the table is created with (temNone: none).
  TCvxEncryptionMethod EncryptionMethod() const { return FEncryptionMethod; }
  void SetEncryptionMethod(TCvxEncryptionMethod Value) { FEncryptionMethod = Value; }
  // The collation the table is created with ("*": the built-in one).
  void SetCollation(const std::u16string& Value) { FCollation = Value; }

 private:
  TCvxRelation& Relation() const;
  TCvxAccessor& Accessor() const;
  [[noreturn]] void Refuse(const std::u16string& Format, int16_t Code) const;

  TCvxCatalog& FCatalog;
  TCvxRltnIdx FRltnIdx = 0;
  TCvxAccessor* FAccessor = nullptr;  // the catalog's
  bool FOwnsRelation = false;
  std::u16string FKey;
  int16_t FTableLevel = 6;
  TCvxEncryptionMethod FEncryptionMethod = temNone;
  std::u16string FCollation = u"*";
  std::unique_ptr<TCvxColumnDefs> FColumnDefs;
};
