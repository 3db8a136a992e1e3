// The scanner of the procedural language CorvoPL: tokens of statements,
// expressions and conditions, the line-oriented format mode of report jobs,
// the back-tracking stack of the compiler, the language's three compiler
// exceptions and the conversion of number, date and time literals.
// A scanner belongs to one owner (the compiler or a catalog routine) and is
// used by one thread at a time; the keyword table is constant.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxData.h"

enum TCvpTokenType : uint8_t {
  tptNone,
  tptBreakingSymbol,
  tptLeftParenthesis,
  tptRightParenthesis,
  tptLeftBracket,
  tptRightBracket,
  tptDot,
  tptComma,
  tptSemicolon,
  tptColon,
  tptPlus,
  tptMinus,
  tptAsterisk,
  tptSlash,
  tptOr,
  tptAnd,
  tptNot,
  tptEqual,
  tptLessThan,
  tptLessOrEqual,
  tptGreaterThan,
  tptGreaterOrEqual,
  tptNotEqual,
  tptIdentifier,
  tptUserIdent,
  tptString,
  tptBoolean,
  tptInteger,
  tptReal,
  tptTime,
  tptDate,
  tptDateTime,
  tptTrue,
  tptFalse,
  tptNumericLiteral,
  tptStringLiteral,
  tptConstant,
  tptAssignment,
  tptDllProcedure,
  tptProcedure,
  tptEndProcedure,
  tptVarDef,
  tptVar,
  tptRecord,
  tptEnd,
  tptIf,
  tptThen,
  tptElse,
  tptElseif,
  tptWhile,
  tptRepeat,
  tptUntil,
  tptFor,
  tptTo,
  tptNext,
  tptTry,
  tptExcept,
  tptFinally,
  tptUpdate,
  tptSelect,
  tptDottedIdentifier,
  tptOutputFormat,
  tptNewLine,
  tptText,
  tptRForm,
  tptLForm,
  tptCForm,
  tptPrologue,
  tptHeader,
  tptGroupHeader,
  tptData,
  tptGroupFooter,
  tptFooter,
  tptEpilogue,
  tptFont,
  tptSetFont,
};

struct TCvpKeyword {
  std::u16string_view Text;
  TCvpTokenType Token;
};

// The statement keywords come first; the report keywords after them are
// recognised only after a dot at the start of a line in format mode.
constexpr int CVP_STATEMENT_KEYWORD_COUNT = 37;
constexpr int CVP_REPORT_KEYWORD_COUNT = 7;
extern const std::array<TCvpKeyword, CVP_STATEMENT_KEYWORD_COUNT + CVP_REPORT_KEYWORD_COUNT> CvpKeywords;

// Engine code 25 with a text of the caller.
class ECvpSyntaxError : public ECvxCompilerError {
 public:
  using ECvxCompilerError::ECvxCompilerError;
};

// Engine code 56 with the expected and the found text.
class ECvpUnexpectedToken : public ECvxCompilerError {
 public:
  using ECvxCompilerError::ECvxCompilerError;
};

// Engine code 136: a member or operand of a class was expected. Code
// completion catches it; the compiler fills ExpectedDataType where an
// argument position decides the type.
class ECvpMemberExpected : public ECvxCompilerError {
 public:
  ECvpMemberExpected(const std::u16string& UnitName, const std::u16string& Line, int32_t LineNo, int32_t CharNo,
                     const std::u16string& Found, const std::u16string& ClassName, bool AIsStatic,
                     int16_t AClassId);

  bool IsStatic;
  int16_t ClassId;
  const CvxData::TCvxDataType* ExpectedDataType = nullptr;  // not owned (types live in the cache)
};

// One back-tracking point. Besides position and token it keeps the line
// bookkeeping, so that a token scanned again is not counted twice.
struct TCvpScannerState {
  int32_t FSourcePos;
  TCvpTokenType FCurrentTokenType;
  std::u16string FCurrentTokenString;
  int32_t FSourceLineNo;
  int32_t FSourceCharNo;
  bool FCurrentIsNewLine;
};

class TCvpScanner {
 public:
  // No text, token tptNone with an empty text, an empty state stack.
  TCvpScanner();
  TCvpScanner(const TCvpScanner&) = delete;
  TCvpScanner& operator=(const TCvpScanner&) = delete;

  // A new text: position 1, line 1; the current token stays as it was.
  void Initialize(const std::u16string& SourceCode, const std::u16string& UnitName);

  bool CurrentIsNewLine() const { return FCurrentIsNewLine; }
  TCvpTokenType CurrentTokenType() const { return FCurrentTokenType; }
  const std::u16string& CurrentTokenString() const { return FCurrentTokenString; }
  // The scan position less the length of the token text.
  int32_t CurrentTokenPosition() const;
  int32_t SourceLineNo() const { return FSourceLineNo; }
  int32_t SourceCharNo() const { return FSourceCharNo; }

  // Statement mode. With LineBreakIsToken a line break is the token
  // tptNewLine instead of white space. Raises ECvpUnexpectedToken for a
  // character that starts no token and ERtlException "Unterminated string".
  void ReadNextToken(bool LineBreakIsToken);
  // Format mode of report jobs: text, "$" marks, line breaks and the dotted
  // band keywords at line starts.
  void ReadNextFormat();
  // The rest of the line up to, not including, Ch, a line break or the end
  // becomes one tptText token.
  void ReadToChar(char16_t Ch);
  // Skips the rest of the line and every line break character after it;
  // neither the token nor the line number changes.
  void ReadToNewLine();
  // The token texts from the current token up to, not including, the first
  // of type TokenType (or the end), each non-empty one followed by a blank.
  void ReadToToken(TCvpTokenType TokenType, std::u16string& Text);

  // CheckTokenType, then ReadNextToken (false) / ReadNextFormat.
  void SkipToken(TCvpTokenType TokenType);
  void SkipFormat(TCvpTokenType TokenType);
  // The current token must be the identifier Identifier; then ReadNextToken (false).
  void SkipIdentifier(const std::u16string& Identifier);
  // Raises the unexpected-token error unless the current token has TokenType.
  void CheckTokenType(TCvpTokenType TokenType) const;
  // The current token is tptIdentifier with that text (CompareIdentifiers).
  bool IsIdentifier(const std::u16string& Identifier) const;

  // Moves back by the length of the token text, so that it is read again.
  void StepBack();
  // Every SaveState is balanced by one RestoreState or ClearState; an
  // unbalanced pop raises EkqPreconditionFailed.
  void SaveState();
  void RestoreState();
  void ClearState();
  // The code-completion point; (0, 0) clears it. A token that reaches past
  // it is reported as tptBreakingSymbol.
  void SetBreakingSymbol(int32_t LineNo, int32_t CharNo);

  // The value of the current integer literal; otherwise engine error 56
  // expecting "Integer".
  int64_t GetCurrentInteger() const;

  // The exceptions at the current position, built but not raised.
  ECvpSyntaxError CreateSyntaxError(const std::u16string& Msg, const TkqFormatArgs& Args) const;
  ECvpUnexpectedToken CreateUnexpectedTokenException(const std::u16string& StringFound,
                                                     TCvpTokenType ExpectedTokenType) const;
  ECvpUnexpectedToken CreateUnexpectedTokenException(const std::u16string& ExpectedIdentifier) const;
  ECvpMemberExpected MemberExpected(const std::u16string& ClassName, bool IsStatic, int16_t ClassId) const;
  [[noreturn]] void UnexpectedToken(const std::u16string& StringFound, TCvpTokenType ExpectedTokenType) const;

  // How "expected" messages name a token type: "End of input", "Identifier",
  // "Number", "String", else the first statement keyword of the type, or empty.
  static std::u16string TokenTypeText(TCvpTokenType TokenType);
  // 1 to 40 characters, an identifier start and identifier continuations.
  static bool IsValidIdentifier(const std::u16string& Text);
  // An invalid first character gets "I_" before it; invalid later ones become "_".
  static std::u16string MakeValidIdentifier(const std::u16string& Text);
  // Text rebuilt from its tokens joined by single blanks, with Ident2 in
  // place of every identifier equal to Ident1. Comments and line breaks are
  // dropped; string literals are quoted again and identifiers that are no
  // plain identifier are written between braces, so the result scans to the
  // same tokens.
  static std::u16string ReplaceIdentifier(const std::u16string& Text, const std::u16string& Ident1,
                                          const std::u16string& Ident2);

 private:
  char16_t CharAt(int32_t Pos) const;
  bool AtEnd() const { return FSourcePos > static_cast<int32_t>(FSourceCode.size()); }
  int32_t LineStartOf(int32_t Pos) const;
  std::u16string CurrentLineText() const;
  void SkipWhiteSpace(bool LineBreakIsToken);
  std::u16string ReadLineBreak();
  void ReadNumber(std::u16string& Text);
  void ReadStringLiteral(std::u16string& Text);
  std::u16string ReadIdentifierText();
  void ReadText(std::u16string& Text);
  ECvpUnexpectedToken UnexpectedText(const std::u16string& Expected, const std::u16string& Found) const;
  [[noreturn]] void RaiseBadCharacter(int32_t Pos, const std::u16string& Expected, const std::u16string& Found);
  void SetToken(TCvpTokenType Type, std::u16string Text, int32_t Start);
  bool PassesBreakingSymbol() const;

  std::u16string FSourceCode;
  std::u16string FSourceUnitName;
  int32_t FSourcePos = 1;
  int32_t FSourceLineNo = 1;
  int32_t FSourceCharNo = 1;
  std::u16string FCurrentTokenString;
  TCvpTokenType FCurrentTokenType = tptNone;
  bool FCurrentIsNewLine = false;
  int32_t FBreakingSymbolLineNo = 0;
  int32_t FBreakingSymbolCharNo = 0;
  std::vector<TCvpScannerState> FStateStack;
};

// Converts the text of a number, date, time or Boolean literal: a text with
// "_" is a date and time, with two "." a date, with ":" a time, "true" and
// "false" Booleans, else a 64-bit integer or a float. Raises ECvxEngine 158
// for a bad date or time, 41 for three or more ".", 46 for a bad number.
// DataType is the cached type of the value.
void LiteralToValue(const std::u16string& Text, TCvxDataValue& Value, const CvxData::TCvxDataType*& DataType);
