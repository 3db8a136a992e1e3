// TCvxStatement: one or more SQL statements with their declared parameters,
// prepared into executable commands and executed under the relation locks
// of the catalog (write set first, then read set; released read set first).
// Owned by its caller (a statement handle, the interpreter); used by one
// thread at a time; it holds no lock of its own.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/language/CvxSqlVariable.h"
#include "engine/sql/CvxCommand.h"
#include "engine/sql/CvxSqlExecContext.h"

class TCvxStatement {
 public:
  explicit TCvxStatement(TCvxCatalog* Catalog);
  ~TCvxStatement();
  TCvxStatement(const TCvxStatement&) = delete;
  TCvxStatement& operator=(const TCvxStatement&) = delete;

  int16_t SetCompat(int16_t Value);
  // Replaces the commands by those of the text: 0, or -59 for a text that
  // does not parse (no command of it is kept).
  int16_t SetText(const std::u16string& Text);
  // One command from a ready tree, which the statement owns from now on.
  int16_t SetSqlCommand(std::unique_ptr<TCvxSqlCommand> SqlCommand);
  // 0, or -71 for a name declared before (the last error stays untouched).
  int16_t AddParameter(const std::u16string& ParamName, int8_t ParamType, int32_t ParamSpec);
  void ClearParams();
  // A typed value: 0, or -50 for an unknown name; a value the parameter
  // cannot take is refused (-100 with the engine's error, else -43, message 44).
  int16_t SetParamValue(const std::u16string& Name, const TCvxDataValue& DataValue,
                        const CvxData::TCvxDataType* DataType);
  // Bytes (blob parameters) or a zero-terminated wide text; ParamSize -1
  // gives null: 0, -43 or -100. A memo parameter takes a text whole; a text
  // longer than a string parameter's length is refused (-43, message 44),
  // and so (-100, message 44) beyond the longest wide string for an untyped
  // one; nothing is thrown.
  int16_t SetParamValue(const std::u16string& Name, const void* ParamValue, int32_t ParamSize);
  int16_t Prepare();
  void Unprepare();
  bool IsPrepared() const { return Prepared; }
  // The affected rows, or -46, -47, -60.
  int32_t Execute();

  // The result of the last SELECT command: its relation index (0: none)
  // and its live index (255: none; 0 without a SELECT command).
  TCvxRltnIdx ResultRltnIdx() const;
  uint8_t ResultIndexNo() const;

  TCvxCatalog* Catalog;  // not owned
  TCvxCursorType RequestedCursorType = tctUnspecified;
  int16_t Compat = 0;
  std::unique_ptr<TCvxSqlVariableList> Parameters;
  std::unique_ptr<TCvxCommandList> Commands;
  int32_t LastErrorRow = 0;
  int32_t LastErrorCol = 0;
  bool Prepared = false;

 private:
  TCvxSqlVariable* FindParameter(const std::u16string& Name) const;
  // The text or bytes into the parameter; may throw.
  int16_t SetParamText(TCvxSqlVariable& Param, const void* ParamValue, int32_t ParamSize);
  TCvxSqlCatalogView FView;
  std::u16string FParamText;  // the text of the parameter being set, its buffer kept
  mutable int32_t FNextParameter = 0;  // the parameter after the one found last by its spelling
  // The literal type a text of an integer column type was read as: one per
  // type, so a parameter set again and again does not look it up each time.
  std::array<const CvxData::TCvxDataType*, 32> FIntegerTextTypes{};
  // The relations of the run, kept blank between runs (a run within a run
  // makes its own).
  TCvxTouchedRelations FTouched;
  bool FTouchedInUse = false;
};
