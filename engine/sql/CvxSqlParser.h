// The reader of the engine's SQL dialect CorvoSQL: the token vocabulary and the fixed
// tables of the dialect's words (keywords, token texts, data-type names,
// encryption names), the scanner with its row and column bookkeeping, and
// the parse-error exceptions. One parser object reads one text at a time and
// belongs to the statement or adapter that created it; it is never shared
// between threads. The tables are constant.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxFieldCodec.h"

class ICvxSqlCatalog;
class TCvxBooleanFactor;
class TCvxBooleanTerm;
class TCvxExpression;
class TCvxFactor;
class TCvxSearchCondition;
class TCvxSimpleFactor;
class TCvxSqlAlterTableCommand;
class TCvxSqlColumnDefinition;
class TCvxSqlCommand;
class TCvxSqlQuery;
class TCvxSqlSelectExpression;
class TCvxSqlSortSpecification;
class TCvxSqlTableDefinitionCommand;
class TCvxSqlTablePrimitive;
class TCvxSqlTableReference;
class TCvxSqlTableTerm;
class TCvxTerm;
class ICvxSqlTableExpression;

enum TSqlTokenType : uint8_t {
  sqltAction,
  sqltAdd,
  sqltAll,
  sqltAlter,
  sqltAnd,
  sqltAny,
  sqltAs,
  sqltAsc,
  sqltAsterisk,
  sqltAt,
  sqltBetween,
  sqltBoth,
  sqltBy,
  sqltCascade,
  sqltCase,
  sqltCheck,
  sqltCollate,
  sqltColumn,
  sqltComma,
  sqltConstraint,
  sqltContains,
  sqltContaining,
  sqltCorresponding,
  sqltCreate,
  sqltCross,
  sqltDat,
  sqltDataType,
  sqltDefault,
  sqltDelete,
  sqltDesc,
  sqltDictionary,
  sqltDistinct,
  sqltDiv,
  sqltDivisor,
  sqltDot,
  sqltDrop,
  sqltElse,
  sqltEncryption,
  sqltEnd,
  sqltEndOfStatement,
  sqltEqual,
  sqltEqualOrGreater,
  sqltEqualOrLess,
  sqltEscape,
  sqltExcept,
  sqltExclamationMark,
  sqltExists,
  sqltFalse,
  sqltFor,
  sqltForeign,
  sqltFrom,
  sqltFull,
  sqltFulltextIndex,
  sqltGroup,
  sqltGreater,
  sqltHas,
  sqltHaving,
  sqltIdentifier,
  sqltIn,
  sqltIndex,
  sqltInner,
  sqltInsert,
  sqltIntersect,
  sqltInto,
  sqltIs,
  sqltJoin,
  sqltKey,
  sqltLeading,
  sqltLeftParenthesis,
  sqltLeft,
  sqltLess,
  sqltLevel,
  sqltLike,
  sqltMinus,
  sqltMod,
  sqltModify,
  sqltNo,
  sqltNot,
  sqltNotEqual,
  sqltNull,
  sqltNumber,
  sqltOn,
  sqltOr,
  sqltOrder,
  sqltOuter,
  sqltParameter,
  sqltPassword,
  sqltPipe,
  sqltPlus,
  sqltPrecision,
  sqltPrimary,
  sqltReference,
  sqltReferences,
  sqltRename,
  sqltRight,
  sqltRightParenthesis,
  sqltSelect,
  sqltSemicolon,
  sqltSet,
  sqltSome,
  sqltString,
  sqltTable,
  sqltThen,
  sqltTo,
  sqltTop,
  sqltTrailing,
  sqltTrue,
  sqltUnion,
  sqltUnique,
  sqltUpdate,
  sqltValues,
  sqltWhen,
  sqltWhere,
};

// The SQL column types of the dialect.
enum TCvxSqlType : uint8_t {
  sqlNone,
  sqlInteger,
  sqlSmallInt,
  sqlByte,
  sqlDouble,
  sqlChar,
  sqlVarChar,
  sqlTime,
  sqlDate,
  sqlTimeStamp,
  sqlBoolean,
  sqlAutoInc,
  sqlLongVarChar,
  sqlLongVarBinary,
  sqlWChar,
  sqlVarWChar,
  sqlLongVarWChar,
  sqlBigInt,
  sqlLink,
  sqlRelation,
  sqlEnum,
  sqlGuid,
};

struct TSqlKeyword {
  std::u16string_view Text;  // upper case
  TSqlTokenType Token;
};
struct TSqlTokenText {
  TSqlTokenType Token;
  std::u16string_view Text;
};
struct TSqlDataTypeName {
  std::u16string_view Name;
  TCvxSqlType SqlType;
};
struct TSqlEncryptionName {
  std::u16string_view Name;
  TCvxEncryptionMethod Method;
};

// "NUMERIC" reads as the NULL literal: the dialect reserves the word but
// builds no statement form on it.
extern const std::array<TSqlKeyword, 92> SqlKeywordTable;
// The six descriptive texts, then the nineteen symbols.
extern const std::array<TSqlTokenText, 25> SqlTokenTextTable;
extern const std::array<TSqlDataTypeName, 24> SqlDataTypeTable;
// The engine column type of every TCvxSqlType.
extern const std::array<TCvxColumnType, 22> SqlColumnTypes;
extern const std::array<TSqlEncryptionName, 8> SqlEncryptionNameTable;

inline constexpr std::u16string_view SqlWhitespaceChars = u" \t\n\r";
inline constexpr std::u16string_view SqlNumberChars = u"0123456789_.:";
inline constexpr std::u16string_view SqlIdentifierStartChars =
    u"abcdefghijklmnopqrstuvwxyzäöüABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÜ";
inline constexpr std::u16string_view SqlIdentifierChars =
    u"abcdefghijklmnopqrstuvwxyzäöüABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÜß0123456789-_";

// A parse error: the unit name is "SQL command", the line number and column
// are the row and column of the offending token.
class ESqlParser : public ECvxCompilerError {
 public:
  // The message of Code formatted with Desc.
  ESqlParser(int16_t Code, int32_t Row, int32_t Column, const std::u16string& ADesc, const std::u16string& Line);
  // The message of Code formatted with Args; Desc stays empty.
  ESqlParser(int16_t Code, int32_t Row, int32_t Column, const std::u16string& Line, const TkqFormatArgs& Args);

  std::u16string Desc;
};

// "%s expected but %s found": keeps the found text.
class ECvxSqlUnexpectedToken : public ESqlParser {
 public:
  ECvxSqlUnexpectedToken(int16_t Code, int32_t Row, int32_t Column, const std::u16string& TokenExpected,
                         const std::u16string& Line, const std::u16string& ATokenFound);

  std::u16string TokenFound;
};

class TSqlParser {
 public:
  TSqlParser() = default;
  TSqlParser(const TSqlParser&) = delete;
  TSqlParser& operator=(const TSqlParser&) = delete;

  // Entry operations; the caller owns every tree returned, and a failed
  // parse leaves none behind. StatementText is set beforehand.
  // From the start of the text: one statement, then its ";" or the end.
  std::unique_ptr<TCvxSqlCommand> ParseFirstStatement(ICvxSqlCatalog* ACatalog);
  // The next statement; nil at the end of the text.
  std::unique_ptr<TCvxSqlCommand> ParseNextStatement(ICvxSqlCatalog* ACatalog);
  // Sets Catalog, goes to the start and scans the first token.
  void InitParsing(ICvxSqlCatalog* ACatalog);
  // InitParsing, then one search condition; what follows it is not examined.
  std::unique_ptr<TCvxSearchCondition> ParseCondition(ICvxSqlCatalog* ACatalog);
  // One expression from the current token.
  std::unique_ptr<TCvxExpression> ParseExpression();
  // The current token must be the end of the text.
  void ParseEnd();
  // From the start of the text: one factor.
  std::unique_ptr<TCvxFactor> ParseParameter();

  // Rules that the function-call syntax reads its arguments with; each
  // starts on the current token and stops on the token after what it read.
  std::unique_ptr<TCvxSearchCondition> ParseSearchCondition();
  std::unique_ptr<TCvxSqlColumnDefinition> ParseDataType();

  // Scans the next token from StatementPos into LastTokenType,
  // LastTokenString and LastTokenPos. Raises ESqlParser 45 for a character
  // that starts no token here, ECvxSqlUnexpectedToken 56 for an unterminated
  // string or quoted name.
  void NextToken();
  // One level of back-tracking: a second SavePosition overwrites the first.
  void SavePosition();
  void RestorePosition();
  // The current token must be Token (else the unexpected-token error); then NextToken.
  void Expect(TSqlTokenType Token);
  // The same test, without advancing.
  void CheckToken(TSqlTokenType Token) const;
  // The current token must be a name: an identifier, a quoted name or a string.
  void ExpectName() const;

  // Row and column (1-based) of the current token, and the text of its line.
  int32_t LastTokenRow() const;
  int32_t LastTokenColumn() const;
  std::u16string CurrentStatementLine() const;

  // How messages name a token kind; empty when it has no text.
  static std::u16string TokenText(TSqlTokenType Token);
  // The type of a data-type name (any case of ASCII letters), sqlNone if unknown.
  static TCvxSqlType FindSqlType(std::u16string_view Name);
  // Name as SQL text that scans back as that one name: as it stands when it
  // is a plain identifier, else quoted.
  static std::u16string NameSqlText(const std::u16string& Name);
  // The first name of SqlType in SqlDataTypeTable, empty for none.
  static std::u16string GetSqlTypeName(TCvxSqlType SqlType);
  static TCvxColumnType GetCvxType(TCvxSqlType SqlType);
  // The method of an encryption name (CompareIdentifiers); false if unknown.
  static bool FindSqlEncryption(std::u16string_view Name, TCvxEncryptionMethod& Method);

  // Raise at the current token: 56 naming Token, 25 with the token text,
  // 50 with Name; RaiseParseError with the given values.
  [[noreturn]] void RaiseUnexpected(TSqlTokenType Token) const;
  [[noreturn]] void RaiseSyntaxError() const;
  [[noreturn]] void RaiseUnknownIdentifier(const std::u16string& Name) const;
  [[noreturn]] static void RaiseParseError(int16_t Code, int32_t Row, int32_t Column, const std::u16string& Desc,
                                           const std::u16string& Line);

  ICvxSqlCatalog* Catalog = nullptr;  // not owned
  // ODBC mode: "?" parameters, no ":name" parameters.
  bool IsOdbcCompatible = false;
  // Numbers may use the decimal separator of the user's regional settings.
  bool AllowLocalFormats = false;
  std::u16string StatementText;
  // "?" parameters met so far, through every statement of this parser.
  int32_t ParameterCount = 0;
  int32_t StatementPos = 1;  // 1-based, in UTF-16 code units
  std::u16string LastTokenString;
  int32_t LastTokenPos = 1;
  TSqlTokenType LastTokenType = sqltEndOfStatement;
  int32_t SavedStatementPos = 1;
  TSqlTokenType SavedLastTokenType = sqltEndOfStatement;
  std::u16string SavedLastTokenString;
  int32_t SavedLastTokenPos = 1;
  int32_t SavedParameterCount = 0;

 private:
  char16_t CharAt(int32_t Pos) const;
  bool AtEnd(int32_t Pos) const { return Pos > static_cast<int32_t>(StatementText.size()); }
  // Skips white space and comments; false at a token's first character.
  bool SkipComment();
  void SkipWhiteSpace();
  void ReadOperator(char16_t C);
  void ReadNumber();
  void ReadIdentifier();
  void ReadDelimited(char16_t Open);
  void ReadParameter();
  int32_t TakeWhile(int32_t Pos, std::u16string_view Chars) const;
  void SetToken(TSqlTokenType Type, int32_t End);
  [[noreturn]] void RaiseCharacter(char16_t C) const;
  // The statement with the value of every PASSWORD clause starred out, so
  // that no error line shows a key; and the current token as errors show it.
  std::u16string MaskedStatementText() const;
  std::u16string VisibleTokenString() const;

  // The four scanner fields, for a back-track that nested ones cannot spoil.
  struct TScanPosition {
    int32_t StatementPos;
    TSqlTokenType TokenType;
    std::u16string TokenString;
    int32_t TokenPos;
    int32_t ParameterCount;
  };
  TScanPosition CurrentPosition() const;
  void GotoPosition(const TScanPosition& Position);
  bool IsName() const;

  // Rules that nest (brackets, operator chains, joins) hold one of these
  // while they run; past a fixed depth the text is refused with the syntax
  // error, so that no text can exhaust the stack.
  class TNestingGuard;
  int32_t FNesting = 0;
  // A list that ends with Close must not run past the end of the statement.
  void CheckListGoesOn(TSqlTokenType Close) const;

  std::unique_ptr<TCvxSqlCommand> ParseStatement();
  std::unique_ptr<TCvxSqlCommand> ParseOneStatement();
  // Queries.
  std::unique_ptr<TCvxSqlQuery> ParseQuery();
  std::unique_ptr<TCvxBooleanFactor> ParseSubQueryPredicate(TSqlTokenType Operator,
                                                            std::unique_ptr<TCvxExpression>& Left, bool IsNot);
  std::unique_ptr<TCvxBooleanFactor> RestoreAndGiveUp(const TScanPosition& Start);
  std::unique_ptr<TCvxBooleanFactor> ParseContains(bool IsNot);
  std::unique_ptr<ICvxSqlTableExpression> ParseTableExpression();
  std::unique_ptr<TCvxSqlTableTerm> ParseTableTerm();
  std::unique_ptr<TCvxSqlTablePrimitive> ParseTablePrimitive();
  std::unique_ptr<TCvxSqlSelectExpression> ParseSelectBlock();
  void ParseTopCount(TCvxSqlSelectExpression& Block);
  void ParseSelectItem(TCvxSqlSelectExpression& Block);
  std::u16string ParseLabel();
  std::u16string ParseQualifiedName();
  std::u16string ParseTableName();
  std::unique_ptr<TCvxSqlTableReference> ParseTableReference();
  std::unique_ptr<TCvxSqlTableReference> ParseJoins(std::unique_ptr<TCvxSqlTableReference> Left);
  std::unique_ptr<TCvxSqlSortSpecification> ParseSortSpecification();
  std::vector<std::u16string> ParseNameList();
  // Skips the separator "," of a list and a second "," directly after it;
  // false when no "," follows.
  bool NextListItem();
  // Search conditions.
  std::unique_ptr<TCvxBooleanTerm> ParseBooleanTerm();
  std::unique_ptr<TCvxBooleanFactor> ParseBooleanFactor();
  std::unique_ptr<TCvxBooleanFactor> ParsePredicate(bool IsNot);
  void ParseComparison(TCvxBooleanFactor& Factor, TSqlTokenType Operator);
  void ParseInList(TCvxBooleanFactor& Factor);
  // Expressions.
  std::unique_ptr<TCvxTerm> ParseTerm();
  std::unique_ptr<TCvxFactor> ParseFactor();
  std::unique_ptr<TCvxFactor> ParseFactorBody();
  void ParseIdentifierFactor(TCvxSimpleFactor& Factor);
  void ParseColumnReference(TCvxSimpleFactor& Factor);
  void ParseNumber(TCvxSimpleFactor& Factor);
  // Data definition and data change statements.
  std::unique_ptr<TCvxSqlCommand> ParseCreate();
  std::unique_ptr<TCvxSqlCommand> ParseCreateTable();
  std::unique_ptr<TCvxSqlCommand> ParseCreateIndex(bool Unique);
  std::unique_ptr<TCvxSqlCommand> ParseCreateFulltextIndex();
  std::unique_ptr<TCvxSqlCommand> ParseAlterTable();
  void ParseAlterAction(TCvxSqlAlterTableCommand& Command);
  std::unique_ptr<TCvxSqlCommand> ParseDrop();
  std::unique_ptr<TCvxSqlCommand> ParseDelete();
  std::unique_ptr<TCvxSqlCommand> ParseUpdate();
  std::unique_ptr<TCvxSqlCommand> ParseUpdateIndex();
  std::unique_ptr<TCvxSqlCommand> ParseInsert();
  std::unique_ptr<TCvxExpression> ParseColumnTarget();
  std::unique_ptr<TCvxSqlColumnDefinition> ParseColumnDefinition();
  void ParseTypeParameters(TCvxSqlColumnDefinition& Definition);
  void ParseAutoIncParameters(TCvxSqlColumnDefinition& Definition);
  int32_t ParseParenthesisedInteger();
  // The current number token as a 32-bit integer; the syntax error otherwise.
  int32_t IntegerToken() const;
  void ParseTableOptions(TCvxSqlTableDefinitionCommand& Command, TCvxEncryptionMethod& Method);
  // A constraint after its optional name; false when the token starts none.
  bool ParseConstraint(TCvxSqlTableDefinitionCommand& Command, const std::u16string& Name);
  void ParseCandidateKey(TCvxSqlTableDefinitionCommand& Command, const std::u16string& Name);
  void ParseForeignKey(TCvxSqlTableDefinitionCommand& Command, const std::u16string& Name);
  std::vector<std::u16string> ParseColumnNameList();
  std::u16string ParseIdentifierOrQuoted();
};
