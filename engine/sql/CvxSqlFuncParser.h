// The call syntax of the SQL functions, of the built-in data functions and of
// CASE, read from the SQL scanner. The parser's factor rule creates a reader
// over its scanner and supplies the rules for expressions, search conditions
// and data types; the reader starts on the function's name (or CASE) and
// returns the node, which the caller then owns. One parse at a time, on the
// parsing thread.
#pragma once
#include <memory>

#include "engine/language/CvxDataFunc.h"
#include "engine/sql/CvxSqlFunctions.h"

// The general error of a CURRENTRECORDID argument that names no table.
inline constexpr std::u16string_view SqlCurrentRecordIdArgumentError =
    u"Argument to CurrentRecordId must be a table name literal";

class TSqlFunctionCallReader {
 public:
  explicit TSqlFunctionCallReader(TSqlParser& Parser) : FParser(Parser) {}
  virtual ~TSqlFunctionCallReader() = default;
  TSqlFunctionCallReader(const TSqlFunctionCallReader&) = delete;
  TSqlFunctionCallReader& operator=(const TSqlFunctionCallReader&) = delete;

  // A call of the SQL function whose name is the current token (the name
  // must be in SqlFunctionTable).
  std::unique_ptr<TSqlStdFunction> ReadSqlFunction();
  // A call of a built-in data function; the current token is its name.
  std::unique_ptr<TCorvoPlFunction> ReadDataFunction(const TCvxDataFunc* DataFunc);
  // CASE ... END; the current token is CASE.
  std::unique_ptr<TCvxSqlCaseOperation> ReadCase();

 protected:
  // The parser's rules, each starting on the current token and leaving the
  // token after what it read as the current one.
  virtual std::unique_ptr<TCvxExpression> ReadExpression() = 0;
  virtual std::unique_ptr<TCvxSearchCondition> ReadSearchCondition() = 0;
  virtual std::unique_ptr<ICvxSqlDataTypeNode> ReadDataType() = 0;

  TSqlParser& FParser;

 private:
  std::unique_ptr<TSqlStdFunction> ReadGeneralCall(TFunctionId Id, int16_t MinArgs, int16_t MaxArgs);
  std::unique_ptr<TSqlStdFunction> ReadExtract();
  std::unique_ptr<TSqlStdFunction> ReadSubString();
  std::unique_ptr<TSqlStdFunction> ReadTrim();
  std::unique_ptr<TSqlStdFunction> ReadCast();
  std::unique_ptr<TSqlStdFunction> ReadCurrentRecordId();
  void ReadSimpleCase(TCvxSqlCaseOperation& Case);
};
